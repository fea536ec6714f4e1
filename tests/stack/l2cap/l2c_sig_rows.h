// The malformed-signalling table: signalling and ACL packets a peer may
// send on a connected link, each with exactly the answer it gets (the
// commands L2CAP sends back, in hex, and what the test user hears). The
// direct tests hand the packets to L2CAP's reception, the on-air tests send
// them from the scripted peer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl_packet.h"
#include "l2c_int.h"
#include "l2c_sig_user.h"

namespace l2csig {

using qxtest::acl_frame;

// The link of every row: one channel waits for its Connection Response,
// one is in configuration.
struct Scene {
  tL2C_LCB *lcb;
  tL2C_CCB *w4rsp;   // 0x0040, remote CID unknown, our identifier 3
  tL2C_CCB *config;  // 0x0041, remote CID 0x0050, our identifier 4
  uint8_t types_rx;  // the information types the link had received before
};

struct Row {
  const char *name;
  Bytes packet;  // the whole ACL packet, handle word first
  std::vector<std::string> sent;
  std::vector<std::string> heard = {};
  void (*prep)(Scene &) = nullptr;
  void (*check)(const Scene &) = nullptr;
};

inline Bytes sig(const Bytes &commands) { return acl_frame(kHandle, L2CAP_SIGNALLING_CID, commands); }
inline Bytes cfg_req(uint8_t id, const Bytes &options) { return sig(cmd(0x04, id, cat({{0x41, 0x00, 0x00, 0x00}, options}))); }

inline const Bytes kQosTail = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                        0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14};
inline const std::string kQosTailHex = "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14";
inline const std::string kRejected = "05 30 06 00 50 00 00 00 03 00";

inline void info_awaited(Scene &s) { s.lcb->info_rsp_wait = true; }
inline void still_awaited(const Scene &s) {
  EXPECT_TRUE(s.lcb->info_rsp_wait);
  EXPECT_EQ(s.lcb->peer_ext_features, static_cast<uint32_t>(L2CAP_EXTFEA_SUPPORTED_MASK));
}
inline void w4rsp_kept(const Scene &s) { EXPECT_TRUE(s.w4rsp->in_use); }
inline void config_kept(const Scene &s) {
  EXPECT_TRUE(s.config->in_use);
  EXPECT_EQ(s.config->chnl_state, CST_CONFIG);
  EXPECT_EQ(s.config->peer_cfg_mask, 0);
}
inline void no_type_recorded(const Scene &s) { EXPECT_EQ(s.lcb->info_types_rx, s.types_rx); }

// clang-format off
inline const Row kRows[] = {
  // Dropped before any command is read.
  {"ContinuingFragment", {0x42, 0x10, 0x08, 0x00, 0x04, 0x00, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00}, {}},
  {"HciLengthTwo", {0x42, 0x20, 0x02, 0x00, 0x01, 0x00}, {}},
  {"OneByte", {0x42}, {}},
  {"L2capLengthNotHciLengthLessFour", {0x42, 0x20, 0x08, 0x00, 0x05, 0x00, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00}, {}},
  {"HciLengthPastTheBytes", {0x42, 0x20, 0x20, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x08, 0x01, 0x00, 0x00}, {}},
  {"UnknownCid", acl_frame(kHandle, 0x004F, {0x01, 0x02, 0x03}), {}},
  {"CommandRunsPastThePacket", sig({0x08, 0x01, 0x09, 0x00, 0x00}), {}},
  // Above the signalling MTU only the first request is answered.
  {"SevenHundredBytes", sig(cat({cmd(0x05, 0x09, Bytes(688, 0)), cmd(0x02, 0x0A, {0x01, 0x10, 0x60, 0x00})})),
   {"01 0a 04 00 01 00 a0 02"}},
  // Not understood: rejected, and the rest of the packet dropped.
  {"UnknownCode", sig(cat({cmd(0x0C, 0x21, {}), cmd(0x08, 0x22, {})})), {"01 21 02 00 00 00"}},
  {"ConnectionRequestOfLengthTwo", sig(cat({cmd(0x02, 0x23, {0x01, 0x10}), cmd(0x08, 0x24, {})})),
   {"01 23 02 00 00 00"}},
  {"InformationRequestOfLengthZero", sig(cmd(0x0A, 0x25, {})), {"01 25 02 00 00 00"}},
  {"ConfigurationRequestOfLengthTwo", sig(cmd(0x04, 0x26, {0x41, 0x00})), {"01 26 02 00 00 00"}, {}, nullptr, config_kept},
  {"DisconnectionRequestOfLengthTwo", sig(cmd(0x06, 0x27, {0x41, 0x00})), {"01 27 02 00 00 00"}, {}, nullptr, config_kept},
  // A short response gets nothing, and the rest is dropped.
  {"ExtendedFeaturesWithoutMask", sig(cat({cmd(0x0B, 0x26, {0x02, 0x00, 0x00, 0x00}), cmd(0x08, 0x27, {})})), {}, {},
   info_awaited, still_awaited},
  {"FixedChannelsWithoutMask", sig(cmd(0x0B, 0x28, {0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00})), {}, {},
   info_awaited, still_awaited},
  {"ConnectionResponseOfLengthSix", sig(cmd(0x03, 0x03, {0x60, 0x00, 0x40, 0x00, 0x00, 0x00})), {}, {}, nullptr, w4rsp_kept},
  {"CommandRejectInvalidCidWithOneCid", sig(cmd(0x01, 0x03, {0x02, 0x00, 0x00, 0x00})), {}, {}, nullptr, w4rsp_kept},
  {"CommandRejectOfLengthOne", sig(cmd(0x01, 0x03, {0x02})), {}, {}, nullptr, w4rsp_kept},
  {"CommandRejectInvalidCidNamingWaitingChannel", sig(cmd(0x01, 0x03, {0x02, 0x00, 0x00, 0x00, 0x40, 0x00})), {},
   {"disconnect_ind 0x0040 0"}},
  // Configuration Requests.
  {"UnknownOption", cfg_req(0x30, {0x07, 0x02, 0xAA, 0xBB}), {"05 30 0a 00 50 00 00 00 03 00 07 02 aa bb"}},
  {"UnknownOptionsAroundKnownOnes", cfg_req(0x30, {0x01, 0x02, 0xA0, 0x02, 0x07, 0x02, 0xAA, 0xBB, 0x04, 0x09, 3, 10, 3, 0, 0, 0, 0, 0xF2, 0x03, 0x7F, 0x00}),
   {"05 30 0c 00 50 00 00 00 03 00 07 02 aa bb 7f 00"}, {}, nullptr, config_kept},
  {"HintOption", cfg_req(0x30, {0x87, 0x02, 0xAA, 0xBB}), {}, {"config_ind 0x0041 mtu -1 255"}},
  {"Mtu47", cfg_req(0x30, {0x01, 0x02, 0x2F, 0x00}), {"05 30 0a 00 50 00 00 00 01 00 01 02 30 00"}},
  {"BasicMtu4000", cfg_req(0x30, {0x01, 0x02, 0xA0, 0x0F}), {}, {"config_ind 0x0041 mtu 1691 255"}},
  {"FlushTimeoutZero", cfg_req(0x30, {0x02, 0x02, 0x00, 0x00}), {"05 30 0a 00 50 00 00 00 01 00 02 02 ff ff"}},
  {"QosServiceType3", cfg_req(0x30, cat({{0x03, 0x16, 0x00, 0x03}, kQosTail})),
   {"05 30 1e 00 50 00 00 00 01 00 03 16 00 01 " + kQosTailHex}},
  {"QosLengthZeroAtTheEnd", cfg_req(0x30, {0x01, 0x02, 0xA0, 0x02, 0x03, 0x00}), {kRejected}, {}, nullptr, config_kept},
  {"MtuOfLengthFour", cfg_req(0x30, {0x01, 0x04, 0xA0, 0x02, 0x00, 0x00}), {kRejected}, {}, nullptr, config_kept},
  {"OptionHeaderCutShort", cfg_req(0x30, {0x01, 0x02, 0xA0, 0x02, 0x07}), {kRejected}, {}, nullptr, config_kept},
  // A known option is taken at its own length only. Each of these lies
  // wholly inside the request, and read at its fixed length it would leave
  // (or swallow) an empty hint option, 80 00, and be accepted.
  {"MtuLongerThanItsLength", cfg_req(0x30, {0x01, 0x04, 0xA0, 0x02, 0x80, 0x00}), {kRejected}, {}, nullptr, config_kept},
  {"MtuShorterThanItsLength", cfg_req(0x30, {0x01, 0x00, 0x80, 0x00}), {kRejected}, {}, nullptr, config_kept},
  {"FlushTimeoutLongerThanItsLength", cfg_req(0x30, {0x02, 0x04, 0xFF, 0xFF, 0x80, 0x00}), {kRejected}, {}, nullptr,
   config_kept},
  {"QosLongerThanItsLength", cfg_req(0x30, cat({{0x03, 0x18, 0x00, 0x01}, kQosTail, {0x80, 0x00}})), {kRejected}, {},
   nullptr, config_kept},
  {"FcrShorterThanItsLength", cfg_req(0x30, {0x04, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00}), {kRejected}, {}, nullptr,
   config_kept},
  {"FcsLongerThanItsLength", cfg_req(0x30, {0x05, 0x03, 0x01, 0x80, 0x00}), {kRejected}, {}, nullptr, config_kept},
  {"ExtendedFlowShorterThanItsLength", cfg_req(0x30, cat({{0x06, 0x0E}, Bytes(14, 0), {0x80, 0x00}})), {kRejected}, {},
   nullptr, config_kept},
  {"OptionPastTheCommand", cfg_req(0x30, {0x07, 0x02, 0xAA, 0xBB, 0x09, 0x05, 0x01}),
   {"05 30 0a 00 50 00 00 00 03 00 07 02 aa bb"}, {}, nullptr, config_kept},
  {"UnknownChannel", sig(cmd(0x04, 0x31, {0x4F, 0x00, 0x00, 0x00})), {"01 31 06 00 02 00 00 00 00 00"}},
  // Configuration Responses: a truncated option drops the response.
  {"ResponseWithTruncatedOption", sig(cmd(0x05, 0x04, {0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0xA0})), {}, {},
   nullptr, config_kept},
  {"ResponseWithWholeOption", sig(cmd(0x05, 0x04, {0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0xA0, 0x02})), {},
   {"config_cfm 0x0041 0"}},
  // Information Requests and Responses.
  {"ExtendedFeatures", sig(cmd(0x0A, 0x40, {0x02, 0x00})), {"0b 40 08 00 02 00 00 00 b8 00 00 00"}},
  {"FixedChannels", sig(cmd(0x0A, 0x41, {0x03, 0x00})), {"0b 41 0c 00 03 00 00 00 02 00 00 00 00 00 00 00"}},
  {"ConnectionlessMtu", sig(cmd(0x0A, 0x42, {0x01, 0x00})), {"0b 42 06 00 01 00 00 00 9b 06"}},
  {"UnknownInformationType", sig(cmd(0x0A, 0x43, {0x09, 0x00})), {"0b 43 04 00 09 00 01 00"}},
  {"InformationResponseOfType200", sig(cmd(0x0B, 0x44, {0xC8, 0x00, 0x00, 0x00})), {}, {}, nullptr, no_type_recorded},
  {"InformationResponseOfType9", sig(cmd(0x0B, 0x44, {0x09, 0x00, 0x00, 0x00})), {}, {}, nullptr, no_type_recorded},
  // Echo.
  {"EchoIdentifierZero", sig(cmd(0x08, 0x00, {0x55})), {}},
  {"EchoTwiceWithOneIdentifier", sig(cat({cmd(0x08, 0x05, {0x55}), cmd(0x08, 0x05, {})})), {"09 05 00 00"}},
};
// clang-format on

// The row's link on the stack task: its two channels made, then the row's
// own preparation.
inline Scene make_scene(tL2C_LCB *p_lcb, const Row &row) {
  Scene scene{};
  scene.lcb = p_lcb;
  scene.w4rsp = channel_in(p_lcb, CST_W4_L2CAP_CON_RSP, 0);
  scene.w4rsp->our_id = 3;
  scene.config = channel_in(p_lcb, CST_CONFIG);
  scene.config->our_id = 4;
  scene.types_rx = p_lcb->info_types_rx;
  if (row.prep != nullptr) row.prep(scene);
  return scene;
}

inline void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

}  // namespace l2csig
