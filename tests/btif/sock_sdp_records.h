// The records add_rfc_sdp_rec builds for a socket server, as SDP writes
// them (attributes by id, the record handle first): the expectations of
// the record tests in one process and over the air.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdp_elements.h"

namespace socksdp {

using namespace sdpwire;

// A name attribute with its terminating NUL.
inline Bytes name_with_nul(const std::string &s) { return text(std::string(s.c_str(), s.size() + 1)); }
// L2CAP, RFCOMM on `scn`, and OBEX when asked.
inline Bytes proto(uint8_t scn, bool obex) {
  Bytes layers = cat({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(scn)})});
  if (obex) append(layers, seq({uuid16(0x0008)}));
  return seq(layers);
}
inline Bytes browse() { return seq({uuid16(0x1002)}); }
inline Bytes profile(uint16_t uuid, uint16_t version) { return seq({seq({uuid16(uuid), u16(version)})}); }

// Each branch's attributes after the handle.
inline std::vector<Bytes> spp_attrs(uint8_t scn, const std::string &name) {
  return {attr(0x0001, seq({uuid16(0x1101)})), attr(0x0004, proto(scn, false)), attr(0x0005, browse()),
          attr(0x0100, name_with_nul(name))};
}
inline std::vector<Bytes> opp_attrs(uint8_t scn, const std::string &name) {
  return {attr(0x0001, seq({uuid16(0x1105)})),   attr(0x0004, proto(scn, true)),
          attr(0x0005, browse()),                attr(0x0009, profile(0x1105, 0x0100)),
          attr(0x0100, name_with_nul(name)),     attr(0x0303, seq({u8(0x01), u8(0xFF)}))};
}
// An empty name gives no name attribute.
inline std::vector<Bytes> pbap_attrs(uint8_t scn, const std::string &name) {
  std::vector<Bytes> a = {attr(0x0001, seq({uuid16(0x112F)})), attr(0x0004, proto(scn, true)),
                          attr(0x0005, browse()), attr(0x0009, profile(0x1130, 0x0101))};
  if (!name.empty()) a.push_back(attr(0x0100, text(name)));
  a.push_back(attr(0x0314, u8(0x01)));
  return a;
}
inline std::vector<Bytes> mas_attrs(uint8_t scn, uint8_t mas_id, uint8_t msg_types, const std::string &service_name) {
  return {attr(0x0001, seq({uuid16(0x1132)})), attr(0x0004, proto(scn, true)),
          attr(0x0005, browse()),              attr(0x0009, profile(0x1134, 0x0101)),
          attr(0x0100, text(service_name)),    attr(0x0315, u8(mas_id)),
          attr(0x0316, u8(msg_types))};
}
inline std::vector<Bytes> custom_attrs(const uint8_t *uuid, uint8_t scn, const std::string &name) {
  return {attr(0x0001, seq({uuid128(Bytes(uuid, uuid + 16))})), attr(0x0004, proto(scn, false)),
          attr(0x0005, browse()), attr(0x0100, name_with_nul(name))};
}

// The whole record: the handle attribute, then `attrs`; `wide` writes the
// sequence's length in 16 bits, as the SDP server sends each record.
inline Bytes record(uint32_t handle, const std::vector<Bytes> &attrs, bool wide = false) {
  Bytes all = attr(0x0000, u32(handle));
  for (const Bytes &a : attrs) append(all, a);
  return seq(all, wide);
}

}  // namespace socksdp
