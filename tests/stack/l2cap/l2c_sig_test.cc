// ctest: WRAP=l2c_link_check_send_pkts,btm_sec_l2cap_access_req
// Reception and signalling, fed on the stack task as the HCI layer delivers
// ACL data: the malformed-signalling table (each row exactly its answer, in
// buffers poisoned past their bytes), the answers to Information and Echo
// Requests, the information timeout, a late Information Response, and the
// packets held for a handle not yet known.
#include "l2c_sig_rows.h"
#include "l2c_sig_world.h"

namespace l2csig {
namespace {

class MalformedSignalling : public SigWorld, public ::testing::WithParamInterface<Row> {};

TEST_P(MalformedSignalling, GetsExactlyItsAnswer) {
  const Row &row = GetParam();
  Scene scene{};
  run([&] { scene = make_scene(connected_link(), row); });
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
