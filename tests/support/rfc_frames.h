// RFCOMM frames as a remote device builds them, for tests that hand them to
// the stack or compare them with what it sent: SABME/UA/DM/DISC, UIH frames
// (with a credit octet when asked), MX messages and their values, each
// with its FCS computed from the CRC's definition rather than the stack's
// table; and the stack's UIH frames taken apart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qxtest::rfcomm {

using Bytes = std::vector<uint8_t>;

// Control octets with P/F as they are sent.
constexpr uint8_t kSabme = 0x3F, kUa = 0x73, kDm = 0x0F, kDmF = 0x1F, kDisc = 0x53, kDiscNoP = 0x43;
// MX types (the type octet & 0xFC).
constexpr uint8_t kPn = 0x80, kRpn = 0x90, kMsc = 0xE0, kRls = 0x50;

// The TS 07.10 CRC computed bit by bit (reflected x^8 + x^2 + x + 1,
// preset 0xFF, ones' complement sent).
inline uint8_t crc_fcs(const uint8_t *p, size_t n) {
  uint8_t reg = 0xFF;
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int b = 0; b < 8; ++b) reg = (reg & 1) ? static_cast<uint8_t>((reg >> 1) ^ 0xE0) : static_cast<uint8_t>(reg >> 1);
  }
  return static_cast<uint8_t>(0xFF - reg);
}

inline uint8_t addr(uint8_t dlci, bool cr) { return static_cast<uint8_t>((dlci << 2) | (cr ? 2 : 0) | 1); }

// A length indicator: one octet up to 127 (EA set), else two.
inline void put_length(Bytes &b, size_t n) {
  if (n < 128) {
    b.push_back(static_cast<uint8_t>((n << 1) | 1));
  } else {
    b.push_back(static_cast<uint8_t>((n << 1) & 0xFE));
    b.push_back(static_cast<uint8_t>(n >> 7));
  }
}

// SABME, UA, DM, DISC: address control length(0) fcs over 3.
inline Bytes ctrl_frame(uint8_t dlci, bool cr, uint8_t control) {
  Bytes f = {addr(dlci, cr), control, 0x01};
  f.push_back(crc_fcs(f.data(), 3));
  return f;
}

// A UIH frame with `info`, the FCS over 2 octets; `credit` >= 0 adds the
// credit octet (and P/F).
inline Bytes uih_frame(uint8_t dlci, bool cr, const Bytes &info, int credit = -1) {
  Bytes f = {addr(dlci, cr), static_cast<uint8_t>(credit >= 0 ? 0xFF : 0xEF)};
  put_length(f, info.size());
  if (credit >= 0) f.push_back(static_cast<uint8_t>(credit));
  f.insert(f.end(), info.begin(), info.end());
  f.push_back(crc_fcs(f.data(), 2));
  return f;
}

// An MX message: type(1) length(1 or 2) value.
inline Bytes mx(uint8_t type, bool is_command, const Bytes &value) {
  Bytes m = {static_cast<uint8_t>(type | (is_command ? 2 : 0) | 1)};
  put_length(m, value.size());
  m.insert(m.end(), value.begin(), value.end());
  return m;
}

// The DLCI octet of RPN, MSC and RLS; a PN value (frame type 0, priority,
// T1 and N2 0).
inline uint8_t dlci_octet(uint8_t dlci) { return static_cast<uint8_t>((dlci << 2) | 0x03); }
inline Bytes pn_value(uint8_t dlci, uint8_t cl, uint16_t n1, uint8_t k) {
  return {dlci, cl, 0, 0, static_cast<uint8_t>(n1), static_cast<uint8_t>(n1 >> 8), 0, k};
}

// Frames as the side in `initiator`'s role sends them: its commands carry
// C/R = 1 when it opened the multiplexer, its responses the inverse, and
// its UIH frames its role's C/R whatever the MX message inside.
inline Bytes command_from(bool initiator, uint8_t dlci, uint8_t control) { return ctrl_frame(dlci, initiator, control); }
inline Bytes response_from(bool initiator, uint8_t dlci, uint8_t control) {
  return ctrl_frame(dlci, !initiator, control);
}
inline Bytes mx_from(bool initiator, uint8_t type, bool is_command, const Bytes &value) {
  return uih_frame(0, initiator, mx(type, is_command, value));
}

// A UIH frame taken apart: its DLCI, the credits it carries (0 without a
// credit octet) and its information field. False for any other frame, or
// one whose length does not match what it holds.
struct Uih {
  uint8_t dlci = 0;
  uint8_t credits = 0;
  Bytes info;
};
inline bool parse_uih(const Bytes &f, Uih *out) {
  if (f.size() < 4 || (f[1] & 0xEF) != 0xEF) return false;
  size_t at = 2;
  size_t len = f[at] >> 1;
  if ((f[at++] & 1) == 0) {
    if (at >= f.size()) return false;
    len |= static_cast<size_t>(f[at++]) << 7;
  }
  out->credits = 0;
  if (f[1] == 0xFF) {
    if (at >= f.size()) return false;
    out->credits = f[at++];
  }
  if (at + len + 1 != f.size()) return false;
  out->dlci = static_cast<uint8_t>(f[0] >> 2);
  out->info.assign(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + len));
  return true;
}

inline std::string hex(const Bytes &b) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(two, sizeof(two), i ? " %02x" : "%02x", b[i]);
    s += two;
  }
  return s;
}

}  // namespace qxtest::rfcomm
