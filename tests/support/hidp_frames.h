// HIDP on the wire for tests: builders of the messages a HID host or device
// sends on PSMs 0x11 and 0x13, and a parser of what comes back. Raw
// builders take any header and bytes, for malformed input.
//
//   using namespace qxtest::hidp;
//   Bytes sdu = set_idle(0);                     // 0x90 0x00
//   peer.send_frame(0x0001, ctrl_cid, sdu);      // l2cap_peer.h
//   Message m = parse(frame->payload);           // m.type, m.param, m.data; m.valid
#pragma once

#include <cstdint>
#include <vector>

#include "h4_stream.h"

namespace qxtest::hidp {

// Message types (header bits 7-4).
enum : uint8_t {
  kHandshake = 0,
  kControl = 1,
  kGetReport = 4,
  kSetReport = 5,
  kGetProtocol = 6,
  kSetProtocol = 7,
  kGetIdle = 8,
  kSetIdle = 9,
  kData = 10,
  kDatc = 11,
};

constexpr uint8_t header(uint8_t type, uint8_t param) {
  return static_cast<uint8_t>(((type & 0x0F) << 4) | (param & 0x0F));
}

// header(1) bytes(n)
Bytes message(uint8_t type, uint8_t param, const Bytes &bytes = {});
Bytes handshake(uint8_t result);
Bytes control(uint8_t param);  // 3 suspend, 4 exit suspend, 5 virtual cable unplug
Bytes set_idle(uint8_t rate);  // header(1) rate(1)
Bytes get_idle();
Bytes set_protocol(uint8_t protocol);  // 1 report, 0 boot
Bytes get_protocol();
// header(1) [report id(1)] [buffer size(2, little-endian)]
Bytes get_report(uint8_t report_type, uint8_t report_id, bool with_size = false, uint16_t size = 0);
// header(1) report(n): DATA with the report type in bits 1-0
Bytes data(uint8_t report_type, const Bytes &report);
Bytes datc(uint8_t report_type, const Bytes &report);

// A received SDU split into header and data; valid is false for an empty SDU.
struct Message {
  bool valid = false;
  uint8_t type = 0;
  uint8_t param = 0;
  Bytes data;
};
Message parse(const Bytes &sdu);

}  // namespace qxtest::hidp
