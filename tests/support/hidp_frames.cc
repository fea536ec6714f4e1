/*
 * Builds HIDP messages as byte vectors and splits received ones. The builders all go through
 * message(), which puts one header byte ahead of the body, and parse() cuts at that same byte.
 */
#include "hidp_frames.h"

#include <algorithm>

namespace qxtest::hidp {

Bytes message(uint8_t type, uint8_t param, const Bytes &bytes) {
  Bytes out(bytes.size() + 1);
  out[0] = header(type, param);
  std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  return out;
}

Bytes handshake(uint8_t result) { return message(kHandshake, result); }
Bytes control(uint8_t param) { return message(kControl, param); }
Bytes set_idle(uint8_t rate) { return message(kSetIdle, 0, {rate}); }
Bytes get_idle() { return message(kGetIdle, 0); }
Bytes set_protocol(uint8_t protocol) { return message(kSetProtocol, protocol & 0x01); }
Bytes get_protocol() { return message(kGetProtocol, 0); }

Bytes get_report(uint8_t report_type, uint8_t report_id, bool with_size, uint16_t size) {
  Bytes body;
  // Report ID 0 means no ID byte is sent, so the size can directly follow the header:
  // get_report(1, 0, true, 0x0102) gives 49 02 01, where parameter 9 is type 1 plus the size flag
  // 0x08.
  if (report_id != 0) body.push_back(report_id);
  if (with_size) {
    body.push_back(static_cast<uint8_t>(size));
    body.push_back(static_cast<uint8_t>(size >> 8));
  }
  return message(kGetReport, static_cast<uint8_t>((report_type & 0x03) | (with_size ? 0x08 : 0)), body);
}

Bytes data(uint8_t report_type, const Bytes &report) { return message(kData, report_type & 0x03, report); }
Bytes datc(uint8_t report_type, const Bytes &report) { return message(kDatc, report_type & 0x03, report); }

Message parse(const Bytes &sdu) {
  Message m;
  if (sdu.empty()) return m;
  m.valid = true;
  m.type = static_cast<uint8_t>(sdu[0] >> 4);
  m.param = static_cast<uint8_t>(sdu[0] & 0x0F);
  m.data.assign(sdu.begin() + 1, sdu.end());
  return m;
}

}  // namespace qxtest::hidp
