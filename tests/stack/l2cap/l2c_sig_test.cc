// ctest: WRAP=l2c_link_check_send_pkts,btm_sec_l2cap_access_req
// Reception and signalling, fed on the stack task as the HCI layer delivers
// ACL data: the malformed-signalling table (each row exactly its answer, in
// buffers poisoned past their bytes), the answers to Information and Echo
// Requests, the information timeout, a late Information Response, and the
// packets held for a handle not yet known.
#include "l2c_sig_world.h"

namespace l2csig {
namespace {

using qxtest::acl_frame;

// The link of every row: one channel waits for its Connection Response,
// one is in configuration.
struct Scene {
  tL2C_LCB *lcb;
  tL2C_CCB *w4rsp;   // 0x0040, remote CID unknown, our identifier 3
  tL2C_CCB *config;  // 0x0041, remote CID 0x0050, our identifier 4
};

struct Row {
  const char *name;
  Bytes packet;  // the whole ACL packet, handle word first
  std::vector<std::string> sent;
  std::vector<std::string> heard = {};
  void (*prep)(Scene &) = nullptr;
  void (*check)(const Scene &) = nullptr;
};

Bytes sig(const Bytes &commands) { return acl_frame(kHandle, L2CAP_SIGNALLING_CID, commands); }
Bytes cfg_req(uint8_t id, const Bytes &options) { return sig(cmd(0x04, id, cat({{0x41, 0x00, 0x00, 0x00}, options}))); }

const Bytes kQosTail = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                        0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14};
const std::string kQosTailHex = "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14";
const std::string kRejected = "05 30 06 00 50 00 00 00 03 00";

void info_awaited(Scene &s) { s.lcb->info_rsp_wait = true; }
void still_awaited(const Scene &s) {
  EXPECT_TRUE(s.lcb->info_rsp_wait);
  EXPECT_EQ(s.lcb->peer_ext_features, static_cast<uint32_t>(L2CAP_EXTFEA_SUPPORTED_MASK));
}
void w4rsp_kept(const Scene &s) { EXPECT_TRUE(s.w4rsp->in_use); }
void config_kept(const Scene &s) {
  EXPECT_TRUE(s.config->in_use);
  EXPECT_EQ(s.config->chnl_state, CST_CONFIG);
  EXPECT_EQ(s.config->peer_cfg_mask, 0);
}
void no_type_recorded(const Scene &s) { EXPECT_EQ(s.lcb->info_types_rx, 0); }

// clang-format off
const Row kRows[] = {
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

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class MalformedSignalling : public SigWorld, public ::testing::WithParamInterface<Row> {};

TEST_P(MalformedSignalling, GetsExactlyItsAnswer) {
  const Row &row = GetParam();
  Scene scene{};
  run([&] {
    scene.lcb = connected_link();
    scene.w4rsp = channel_in(scene.lcb, CST_W4_L2CAP_CON_RSP, 0);
    scene.w4rsp->our_id = 3;
    scene.config = channel_in(scene.lcb, CST_CONFIG);
    scene.config->our_id = 4;
    if (row.prep != nullptr) row.prep(scene);
  });
  receive(row.packet);
  EXPECT_EQ(take_sent(), row.sent);
  EXPECT_EQ(take_heard(), row.heard);
  if (row.check != nullptr) run([&] { row.check(scene); });
}

INSTANTIATE_TEST_SUITE_P(Rows, MalformedSignalling, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A Connection Request for a PSM nobody registered, or one whose user only
// connects out, is refused with result 2; a registered one starts the
// channel's security check and is answered pending.
TEST_F(SigWorld, ConnectionRequestsAreRefusedOrStarted) {
  run([] {
    connected_link();
    tL2CAP_APP_CBACKS outgoing_only = Callbacks::kAll;
    outgoing_only.connect_ind = nullptr;
    ASSERT_EQ(L2CA_Register(0x0011, &outgoing_only), 0x0011);
  });
  receive_sig(cmd(0x02, 0x50, {0x03, 0x00, 0x61, 0x00}));
  receive_sig(cmd(0x02, 0x51, {0x11, 0x00, 0x62, 0x00}));
  receive_sig(cmd(0x02, 0x52, {0x01, 0x10, 0x63, 0x00}));
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"03 50 08 00 00 00 61 00 02 00 00 00",
                                                   "03 51 08 00 00 00 62 00 02 00 00 00",
                                                   "03 52 08 00 40 00 63 00 01 00 00 00"}));
  EXPECT_EQ(g_wire.sec, (std::vector<std::string>{"sec term 0x1001"}));
}

// A Connection Response is matched by our CID (its second field) and our
// identifier; the first field is the peer's CID.
TEST_F(SigWorld, ConnectionResponseFindsOurChannelAndConfigures) {
  tL2C_CCB *p_ccb = nullptr;
  run([&] {
    p_ccb = channel_in(connected_link(), CST_W4_L2CAP_CON_RSP, 0);
    p_ccb->our_id = 7;
  });
  receive_sig(cmd(0x03, 0x06, {0x77, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}));  // another identifier
  EXPECT_TRUE(take_heard().empty());
  receive_sig(cmd(0x03, 0x07, {0x77, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"connect_cfm 0x0040 0x0000"}));
  run([&] {
    EXPECT_EQ(p_ccb->chnl_state, CST_CONFIG);
    EXPECT_EQ(p_ccb->remote_cid, 0x0077);
  });
}

// Disconnection: an unknown channel is answered with the CIDs as received;
// a mismatching source CID is ignored; the right one reaches the channel.
TEST_F(SigWorld, DisconnectionRequests) {
  run([] { channel_in(connected_link(), CST_OPEN); });
  receive_sig(cmd(0x06, 0x60, {0x4E, 0x00, 0x99, 0x00}));
  receive_sig(cmd(0x06, 0x61, {0x40, 0x00, 0x51, 0x00}));
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"07 60 04 00 4e 00 99 00"}));
  EXPECT_TRUE(take_heard().empty());
  receive_sig(cmd(0x06, 0x62, {0x40, 0x00, 0x50, 0x00}));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"disconnect_ind 0x0040 1"}));
  run([] { L2CA_DisconnectRsp(0x0040); });
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"07 62 04 00 40 00 50 00"}));
}

// Basic-mode data reaches the channel's user without its headers.
TEST_F(SigWorld, DataReachesTheOpenChannel) {
  run([] { channel_in(connected_link(), CST_OPEN); });
  receive(acl_frame(kHandle, 0x0040, {1, 2, 3, 4, 5}));
  receive(acl_frame(kHandle, 0x0002, {0x01, 0x10, 7}));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"data_ind 0x0040 5"}));
}

// Our requests take identifiers 1..255, never 0.
TEST_F(SigWorld, RequestIdentifiersSkipZero) {
  run([] {
    tL2C_LCB *p_lcb = connected_link();
    p_lcb->id = 254;
    for (int i = 0; i < 3; ++i) l2cu_send_peer_echo_req(p_lcb, nullptr, 0);
  });
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"08 ff 00 00", "08 01 00 00", "08 02 00 00"}));
}

// ---- The information exchange ----

// An extended-features answer with the fixed-channel bit asks for the
// mask first; without it the channels are told at once.
TEST_F(SigWorld, ExtendedFeaturesTellTheChannelsOnceTheMaskIsIn) {
  run([] {
    tL2C_LCB *p_lcb = connected_link();
    channel_in(p_lcb, CST_W4_L2CAP_CON_RSP, 0);
    p_lcb->peer_ext_features = 0;
    l2cu_send_peer_info_req(p_lcb, L2CAP_INFO_EXT_FEATURES);
  });
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"0a 02 02 00 02 00"}));
  receive_sig(cmd(0x0B, 0x02, {0x02, 0x00, 0x00, 0x00, 0xB8, 0x00, 0x00, 0x00}));
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"0a 03 02 00 03 00"}));
  receive_sig(cmd(0x0B, 0x03, {0x03, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"02 04 04 00 01 10 40 00"}));
  run([] {
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(kHandle);
    EXPECT_EQ(p_lcb->peer_ext_features, 0xB8u);
    EXPECT_EQ(p_lcb->peer_fixed_mask[0], 0x06);
    EXPECT_EQ(p_lcb->info_types_rx, 0x0C);
    EXPECT_FALSE(p_lcb->info_rsp_wait);
  });

  run([] {
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(kHandle);
    l2cu_release_ccb(p_lcb->chnl_q.p_first_ccb);
    channel_in(p_lcb, CST_W4_L2CAP_CON_RSP, 0);
    l2cu_send_peer_info_req(p_lcb, L2CAP_INFO_EXT_FEATURES);
  });
  take_sent();
  receive_sig(cmd(0x0B, 0x05, {0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"02 06 04 00 01 10 41 00"}));
}

// The 3-s timeout tells the channels, but is re-armed while a channel waits
// for its security check; a response after it tells no channel again.
TEST_F(SigWorld, InformationTimeoutWaitsForSecurityAndLateResponseTellsNoOne) {
  tL2C_CCB *p_orig = nullptr;
  run([&] {
    tL2C_LCB *p_lcb = connected_link();
    channel_in(p_lcb, CST_W4_L2CA_CON_RSP);  // a peer's channel held back for the features
    p_orig = channel_in(p_lcb, CST_ORIG_W4_SEC_COMP, 0);
    l2cu_send_peer_info_req(p_lcb, L2CAP_INFO_EXT_FEATURES);
  });
  take_sent();
  rig_.advance_main_list(3);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_TRUE(take_heard().empty());
  run([&] {
    EXPECT_TRUE(p_orig->p_lcb->info_rsp_wait);
    EXPECT_EQ(btu_remaining_time(&p_orig->p_lcb->info_timer), 3);
    // The check passes while the features are awaited: the request waits.
    l2c_link_sec_comp(kPeer, BT_TRANSPORT_BR_EDR, p_orig, BTM_SUCCESS);
    EXPECT_EQ(p_orig->chnl_state, CST_W4_L2CAP_CON_RSP);
  });
  EXPECT_TRUE(take_sent().empty());
  rig_.advance_main_list(2);
  EXPECT_TRUE(take_sent().empty());
  rig_.advance_main_list(1);
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"02 03 04 00 01 10 41 00"}));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"connect_ind 0x0040 0x1001 0"}));

  receive_sig(cmd(0x0B, 0x01, {0x02, 0x00, 0x00, 0x00, 0xB8, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(take_sent().empty()) << "no second Connection Request, no fixed-channel request";
  EXPECT_TRUE(take_heard().empty()) << "no second connect_ind";
  run([] { EXPECT_EQ(l2cu_find_lcb_by_handle(kHandle)->peer_ext_features, 0xB8u); });
}

// A peer that does not know the Information Request rejects it: the
// channels go on.
TEST_F(SigWorld, CommandRejectEndsTheWaitForInformation) {
  run([] {
    tL2C_LCB *p_lcb = connected_link();
    channel_in(p_lcb, CST_W4_L2CAP_CON_RSP, 0);
    l2cu_send_peer_info_req(p_lcb, L2CAP_INFO_EXT_FEATURES);
  });
  take_sent();
  receive_sig(cmd(0x01, 0x02, {0x00, 0x00}));
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"02 03 04 00 01 10 40 00"}));
  receive_sig(cmd(0x01, 0x09, {0x00, 0x00}));
  EXPECT_TRUE(take_sent().empty());
}

// A channel's callback that ends another channel of the link while the
// channels are told of the features: the one gone is not told.
TEST_F(SigWorld, ChannelReleasedByAnotherChannelsCallbackIsNotTold) {
  run([] {
    tL2C_LCB *p_lcb = connected_link();
    p_lcb->peer_ext_features = 0;
    tL2C_CCB *p_ertm = channel_in(p_lcb, CST_W4_L2CAP_CON_RSP, 0);
    p_ertm->ertm.allowed_modes = L2CAP_FCR_CHAN_OPT_ERTM;  // no mode left with this peer
    channel_in(p_lcb, CST_W4_L2CAP_CON_RSP, 0);
    l2cu_send_peer_info_req(p_lcb, L2CAP_INFO_EXT_FEATURES);
  });
  take_sent();
  g_user.on_connect_cfm = [](uint16_t, uint16_t) { L2CA_DisconnectReq(0x0041); };
  receive_sig(cmd(0x0B, 0x02, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"connect_cfm 0x0040 0x00ff"}));
  EXPECT_TRUE(take_sent().empty()) << "no Connection Request for the channel that is gone";
  run([] { EXPECT_EQ(l2cu_find_lcb_by_handle(kHandle)->chnl_q.p_first_ccb, nullptr); });
}

// ---- Held packets ----

// A Connection Request that comes before its Connection Complete is
// processed once the link is up.
TEST_F(SigWorld, HeldConnectionRequestRunsWhenTheLinkComesUp) {
  receive_sig(cmd(0x02, 0x11, {0x01, 0x10, 0x70, 0x00}), 0x0077);
  receive(acl_frame(0x0077, L2CAP_SIGNALLING_CID, cmd(0x08, 0x12, {})));  // not held: dropped
  EXPECT_TRUE(take_sent().empty());
  run([] {
    EXPECT_EQ(l2cb.held_rx_q.count, 1);
    EXPECT_EQ(btu_remaining_time(&l2cb.held_rx_timer), 2);
    connected_link(0x0077);
    l2c_process_held_packets(false);
    EXPECT_EQ(l2cb.held_rx_q.count, 0);
    EXPECT_FALSE(l2cb.held_rx_timer.in_use);
  });
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"03 11 08 00 40 00 70 00 01 00 00 00"}));
}

// Without Connection Complete it is dropped after the second expiry.
TEST_F(SigWorld, HeldConnectionRequestIsDroppedAfterTheSecondExpiry) {
  receive_sig(cmd(0x0A, 0x13, {0x02, 0x00}), 0x0077);
  const qxtest::PoolUse holding = qxtest::pools_in_use();
  rig_.advance_main_list(2);
  run([] { EXPECT_EQ(l2cb.held_rx_q.count, 1); });
  EXPECT_EQ(qxtest::pools_in_use(), holding);
  rig_.advance_main_list(2);
  run([] {
    EXPECT_EQ(l2cb.held_rx_q.count, 0);
    EXPECT_FALSE(l2cb.held_rx_timer.in_use);
  });
  EXPECT_EQ(qxtest::pools_in_use(), baseline_);
  EXPECT_TRUE(take_sent().empty());
}

}  // namespace
}  // namespace l2csig
