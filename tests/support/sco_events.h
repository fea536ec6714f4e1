// The controller's side of SCO and eSCO links, as a scripted controller
// plays a phone: the phone's Connection Request for a synchronous link,
// Synchronous Connection Complete, and the parameters of the stack's
// Accept Synchronous Connection Request and Setup Synchronous Connection
// taken apart.
#pragma once

#include <cstdint>
#include <optional>

#include "h4_stream.h"

namespace qxtest::sco {

constexpr uint8_t kLinkSco = 0x00;
constexpr uint8_t kLinkEsco = 0x02;
constexpr uint16_t kAcceptSync = 0x0429;
constexpr uint16_t kRejectSync = 0x042A;
constexpr uint16_t kSetupSync = 0x0428;

// The address as HCI carries it (least significant octet first).
inline void put_addr(Bytes &b, const BdAddr &a) {
  for (auto it = a.rbegin(); it != a.rend(); ++it) b.push_back(*it);
}

// Connection Request (H4): bd_addr(6) class(3) link_type(1)
inline Bytes connection_request(const BdAddr &a, uint8_t link_type) {
  Bytes p;
  put_addr(p, a);
  for (uint8_t b : {uint8_t{0x0C}, uint8_t{0x02}, uint8_t{0x5A}, link_type}) p.push_back(b);  // a phone's class
  return h4::event(0x04, p);
}

// Synchronous Connection Complete (H4): status handle(2) bd_addr(6)
// link_type tx_interval retrans_window rx_len(2) tx_len(2) air_mode
inline Bytes sync_conn_complete(uint8_t status, uint16_t handle, const BdAddr &a, uint8_t link_type) {
  Bytes p;
  for (uint8_t b : {status, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8)}) p.push_back(b);
  put_addr(p, a);
  const bool esco = link_type == kLinkEsco;
  for (uint8_t b : {link_type, static_cast<uint8_t>(esco ? 0x0C : 0x00), static_cast<uint8_t>(esco ? 0x06 : 0x00),
                    uint8_t{60}, uint8_t{0}, uint8_t{60}, uint8_t{0}, uint8_t{0x02}})
    p.push_back(b);
  return h4::event(0x2C, p);
}

// Mode Change (H4): status handle(2) mode interval(2)
inline Bytes mode_change(uint16_t handle, uint8_t mode, uint16_t interval) {
  return h4::event(0x14, {0x00, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), mode,
                          static_cast<uint8_t>(interval), static_cast<uint8_t>(interval >> 8)});
}

// The settings a synchronous command carries.
struct SyncSettings {
  uint32_t tx_bw = 0;
  uint32_t rx_bw = 0;
  uint16_t max_latency = 0;
  uint16_t voice = 0;
  uint8_t retrans_effort = 0;
  uint16_t packet_types = 0;
};

// tx_bw(4) rx_bw(4) max_latency(2) voice(2) retrans_effort(1) packet_types(2)
inline std::optional<SyncSettings> settings_at(const Bytes &p, size_t at) {
  if (p.size() != at + 15) return std::nullopt;
  auto le = [&](size_t i, int n) {
    uint32_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = v << 8 | p[at + i + static_cast<size_t>(k)];
    return v;
  };
  SyncSettings s;
  s.tx_bw = le(0, 4);
  s.rx_bw = le(4, 4);
  s.max_latency = static_cast<uint16_t>(le(8, 2));
  s.voice = static_cast<uint16_t>(le(10, 2));
  s.retrans_effort = static_cast<uint8_t>(le(12, 1));
  s.packet_types = static_cast<uint16_t>(le(13, 2));
  return s;
}
// Accept Synchronous Connection Request: bd_addr(6) then the settings.
inline std::optional<SyncSettings> accept_settings(const Bytes &params) { return settings_at(params, 6); }
// Setup Synchronous Connection: acl_handle(2) then the settings.
inline std::optional<SyncSettings> setup_settings(const Bytes &params) { return settings_at(params, 2); }

}  // namespace qxtest::sco
