/*
 * Builds, reads and cuts H4 packets. The readers take fields in wire order and give nothing at the
 * first one that is missing or of the wrong kind; the packet builders size the buffer exactly,
 * then write header and payload into it, and the answer builders wrap their parameters with
 * event(). H4Parser::feed() turns a byte stream into packets and junk runs, holding an unfinished
 * packet in partial_ between calls and asking wanted_length() how long it will be.
 */
#include "h4_stream.h"

#include <cctype>
#include <cstdio>

#include "byte_cursor.h"
#include "controller_profile.h"

namespace qxtest {
namespace h4 {

std::optional<uint16_t> command_opcode(const Bytes &packet) {
  qx::ByteReader r(packet.data(), packet.size());
  uint8_t type = 0;
  uint16_t opcode = 0;
  if (!r.read_u8(&type) || type != kCommand || !r.read_le16(&opcode)) return std::nullopt;
  return opcode;
}

Bytes command_params(const Bytes &packet) {
  // command_opcode() is content with 3 bytes, so the size check keeps begin() + 4 within the
  // packet. The length byte is not compared with what follows.
  if (!command_opcode(packet) || packet.size() < 4) return {};
  return Bytes(packet.begin() + 4, packet.end());
}

std::optional<uint8_t> event_code(const Bytes &packet) {
  qx::ByteReader r(packet.data(), packet.size());
  uint8_t type = 0;
  uint8_t code = 0;
  if (!r.read_u8(&type) || type != kEvent || !r.read_u8(&code)) return std::nullopt;
  return code;
}

Bytes event_params(const Bytes &packet) {
  if (!event_code(packet) || packet.size() < 3) return {};
  return Bytes(packet.begin() + 3, packet.end());
}

std::optional<uint16_t> answered_opcode(const Bytes &packet) {
  auto code = event_code(packet);
  if (!code) return std::nullopt;
  Bytes params = event_params(packet);
  qx::ByteReader r(params.data(), params.size());
  uint16_t opcode = 0;
  if (*code == kEventCommandComplete) {
    // num(1) opcode(2) status(1) ...
    if (!r.skip(1) || !r.read_le16(&opcode)) return std::nullopt;
    return opcode;
  }
  if (*code == kEventCommandStatus) {
    // status(1) num(1) opcode(2)
    if (!r.skip(2) || !r.read_le16(&opcode)) return std::nullopt;
    return opcode;
  }
  return std::nullopt;
}

std::optional<uint8_t> answer_status(const Bytes &packet) {
  auto code = event_code(packet);
  if (!code) return std::nullopt;
  Bytes params = event_params(packet);
  qx::ByteReader r(params.data(), params.size());
  uint8_t status = 0;
  if (*code == kEventCommandComplete) {
    // Skips num(1) and opcode(2) to reach the status; a Command Complete without return parameters
    // has none and gives nothing.
    if (!r.skip(3) || !r.read_u8(&status)) return std::nullopt;
    return status;
  }
  if (*code == kEventCommandStatus) {
    if (!r.read_u8(&status)) return std::nullopt;
    return status;
  }
  return std::nullopt;
}

std::optional<uint16_t> acl_handle(const Bytes &packet) {
  qx::ByteReader r(packet.data(), packet.size());
  uint8_t type = 0;
  uint16_t word = 0;
  if (!r.read_u8(&type) || type != kAcl || !r.read_le16(&word)) return std::nullopt;
  // The top four bits are flags: 0x2042 gives handle 0x042.
  return static_cast<uint16_t>(word & 0x0FFF);
}

Bytes command(uint16_t opcode, const Bytes &params) {
  Bytes out(4 + params.size());
  qx::ByteWriter w(out.data(), out.size());
  w.write_u8(kCommand);
  w.write_le16(opcode);
  w.write_u8(static_cast<uint8_t>(params.size()));
  w.write_bytes(params.data(), params.size());
  return out;
}

Bytes event(uint8_t code, const Bytes &params) {
  Bytes out(3 + params.size());
  qx::ByteWriter w(out.data(), out.size());
  w.write_u8(kEvent);
  w.write_u8(code);
  // The length field holds one byte, so params may have at most 255; a 248-byte name takes 3 + 1 +
  // 248 = 252.
  w.write_u8(static_cast<uint8_t>(params.size()));
  w.write_bytes(params.data(), params.size());
  return out;
}

Bytes command_complete(uint16_t opcode, const Bytes &return_params, uint8_t num) {
  Bytes params(3 + return_params.size());
  qx::ByteWriter w(params.data(), params.size());
  w.write_u8(num);
  w.write_le16(opcode);
  w.write_bytes(return_params.data(), return_params.size());
  return event(kEventCommandComplete, params);
}

Bytes command_status(uint16_t opcode, uint8_t status, uint8_t num) {
  Bytes params(4);
  qx::ByteWriter w(params.data(), params.size());
  w.write_u8(status);
  w.write_u8(num);
  w.write_le16(opcode);
  return event(kEventCommandStatus, params);
}

Bytes read_bd_addr_complete(const BdAddr &address) { return command_complete(0x1009, read_bd_addr_return(address)); }

Bytes read_local_name_complete(std::string_view name) { return command_complete(0x0C14, read_local_name_return(name)); }

Bytes hardware_error(uint8_t code) { return event(kEventHardwareError, {code}); }

Bytes acl(uint16_t handle, uint8_t pb_flag, const Bytes &payload, std::optional<uint16_t> length_field) {
  Bytes out(5 + payload.size());
  qx::ByteWriter w(out.data(), out.size());
  w.write_u8(kAcl);
  // Handle 0x042 with pb_flag 2 gives 0x2042; the two broadcast bits stay 0.
  w.write_le16(static_cast<uint16_t>((handle & 0x0FFF) | ((pb_flag & 0x3) << 12)));
  // An override changes only this field, not the bytes written: with 6 over a 4-byte payload, the
  // parser waits for two more bytes.
  w.write_le16(length_field ? *length_field : static_cast<uint16_t>(payload.size()));
  w.write_bytes(payload.data(), payload.size());
  return out;
}

Bytes l2cap_frame(uint16_t cid, const Bytes &payload, std::optional<uint16_t> length_field) {
  Bytes out(4 + payload.size());
  qx::ByteWriter w(out.data(), out.size());
  w.write_le16(length_field ? *length_field : static_cast<uint16_t>(payload.size()));
  w.write_le16(cid);
  w.write_bytes(payload.data(), payload.size());
  return out;
}

// A fill of 1 to 4 would read as a type byte and start a packet in the parser.
Bytes junk(size_t count, uint8_t fill) { return Bytes(count, fill); }

}  // namespace h4

std::string hex(const uint8_t *data, size_t len) {
  std::string out;
  out.reserve(len * 3);
  char buf[4];
  for (size_t i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, i ? " %02x" : "%02x", data[i]);
    out += buf;
  }
  return out;
}

std::string hex(const Bytes &bytes) { return hex(bytes.data(), bytes.size()); }

Bytes from_hex(const std::string &text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) break;
    int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    // high is -1 between pairs. For "1f" it holds 1, then (1 << 4) | 15 gives 0x1f; a last digit
    // without a partner is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  return out;
}

// Header sizes after the type byte: command 3, ACL 4, SCO 3, event 2.
size_t H4Parser::wanted_length() const {
  // An empty partial_ has to give 0, which sends feed() down its byte-by-byte header path.
  qx::ByteReader r(partial_.data(), partial_.size());
  uint8_t type = 0;
  r.read_u8(&type);
  switch (type) {
    case h4::kCommand:
    case h4::kSco: {
      // type(1) opcode-or-handle(2) len(1)
      uint8_t len = 0;
      if (!r.skip(2) || !r.read_u8(&len)) return 0;
      return 4u + len;
    }
    case h4::kAcl: {
      // type(1) handle(2) len(2)
      uint16_t len = 0;
      if (!r.skip(2) || !r.read_le16(&len)) return 0;
      // The header 02 42 20 04 00 gives 5 + 4 = 9.
      return 5u + len;
    }
    case h4::kEvent: {
      // type(1) code(1) len(1)
      uint8_t len = 0;
      if (!r.skip(1) || !r.read_u8(&len)) return 0;
      return 3u + len;
    }
    default:
      return 0;
  }
}

void H4Parser::feed(const uint8_t *data, size_t len, std::vector<H4Item> &out) {
  H4Item junk_run{true, {}};
  auto flush_junk = [&] {
    if (!junk_run.bytes.empty()) out.push_back(std::move(junk_run));
    junk_run = H4Item{true, {}};
  };
  size_t i = 0;
  while (i < len) {
    // Only a byte at a packet boundary is checked as a type; within a packet any value is data.
    if (partial_.empty()) {
      uint8_t type = data[i];
      if (type < h4::kCommand || type > h4::kEvent) {
        junk_run.bytes.push_back(type);
        ++i;
        continue;
      }
      flush_junk();
    }
    size_t want = wanted_length();
    if (want == 0) {
      // Still in the header: take one byte at a time until the length is known.
      partial_.push_back(data[i++]);
      want = wanted_length();
      if (want == 0) continue;
    }
    // The length becomes known at the header's last byte, so want is never below partial_.size().
    // For 01 03 0c 00 both are 4, take is 0 and the packet is emitted in this same pass.
    size_t take = want - partial_.size();
    if (take > len - i) take = len - i;
    partial_.insert(partial_.end(), data + i, data + i + take);
    i += take;
    if (partial_.size() == want) {
      out.push_back(H4Item{false, std::move(partial_)});
      // A moved-from vector has no promised content, and an empty partial_ is what marks a packet
      // boundary.
      partial_.clear();
    }
  }
  // Junk is not carried over, so a run split across two calls comes out as two items.
  flush_junk();
}

}  // namespace qxtest
