// ctest: WRAP=BTA_AvRemoteCmd,BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvCloseRc,BTM_SecReadDevName
// The AVRCP controller HAL on the stack brought up through the HAL on the
// scripted controller: the A/V layer's remote-control events are played into
// the HAL on the BTIF task, and what it asks of the A/V layer and reports to
// the product is read back in order. Label timers move with the test's clock.
#include <thread>

#include "btif_profile_queue.h"
#include "rc_hal_world.h"

namespace {

using namespace rc_world;

// RegisterNotification(VOLUME_CHANGE) as the head unit sends it.
const std::string kVolumeRegistration = "31 00 00 05 0d 00 00 00 00";

// A notification value left all zero.
const std::string kZeroValue = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

class RcHalTest : public RcHalWorld {};

// ---- The interface ----

TEST_F(RcHalTest, TableCarriesItsSizeAndRequestsWaitForAConnection) {
  const bt_avrcp_ctrl_interface_t *t = ctrl();
  EXPECT_EQ(sizeof(bt_avrcp_ctrl_interface_t), t->size);
  EXPECT_EQ(nullptr, t->reserved5);
  EXPECT_EQ(nullptr, t->reserved21);
  EXPECT_NE(nullptr, t->volume_change_rsp) << "the product calls it without a check";
  EXPECT_EQ(BT_STATUS_DONE, t->init_ctrl(&kCallbacks, 1));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->send_passthrough_cmd(kA, 0x44, 0));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->send_get_capabilities(kA));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->send_get_elementattributes_cmd(kA));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->send_get_pstatus_cmd(kA));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->set_player_app_value(kA, 2, 2));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->get_player_app_value(kA));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->list_player_app_attr(kA));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->list_player_app_value(kA, 2));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->register_notification(kA, 1, 0));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->unregister_notification(kA));
  EXPECT_EQ(BT_STATUS_NOT_READY, t->set_addressed_player(kA, 1));
  EXPECT_EQ(0, t->disconnect(kA));
  sync_btif();
  EXPECT_EQ(Log{}, take());
}

// The control channel follows the A2DP connection: the request only passes
// through the profile connect queue, which then serves the next one.
TEST_F(RcHalTest, ConnectPassesThroughTheProfileQueueAtOnce) {
  qxtest::QueuedConnects::clear();
  ASSERT_EQ(0, ctrl()->connect(kA));
  ASSERT_EQ(0, btif_queue_connect(0x111E, kA, qxtest::QueuedConnects::record));
  EXPECT_TRUE(wait_until([] {
    return qxtest::QueuedConnects::all() == std::vector<qxtest::QueuedConnects::Entry>{{0x111E, false}};
  })) << "the queue was left waiting";
  btif_queue_advance(kA, 0x111E);
  sync_btif();
  EXPECT_EQ(Log{}, take());
}

// ---- Connections and features ----

struct FeatureCase {
  const char *name;
  uint8_t addr[BD_ADDR_LEN];
  const char *peer_name;
  int value;
  bool registers;
};

TEST_F(RcHalTest, FeaturesAreReportedAroundTheConnectionAndAbsoluteVolumeFollowsTheAllowList) {
  const FeatureCase cases[] = {
      {"allowed by name", {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x0A}, "MW600", 7, true},
      {"allowed by other name", {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x0A}, "SBH50", 7, true},
      {"allowed by address", {0x94, 0xCE, 0x2C, 0x00, 0x00, 0x0A}, "Phone", 7, true},
      {"allowed by second address", {0x30, 0x17, 0xC8, 0x00, 0x00, 0x0A}, "Phone", 7, true},
      {"not allowed", {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x0A}, "Phone", 5, false},
  };
  for (const FeatureCase &c : cases) {
    g_peer_name = c.peer_name;
    rc_open(c.addr, 0, kFullFeatures);
    Log expected{fmt("feat 0a %d", c.value)};
    if (c.registers) expected.push_back("MetaCmd 0 0 3 " + kVolumeRegistration);
    expected.push_back("conn 1 0a 0");
    expected.push_back(fmt("feat 0a %d", c.value));
    EXPECT_EQ(expected, take()) << c.name;
    rc_close(c.addr, 0, 0);
    EXPECT_EQ(Log{"conn 0 0a 17"}, take()) << c.name;
  }
}

TEST_F(RcHalTest, PeersThatAreNotTargetsOrOnlyCarryTheBasicBitsReportLess) {
  struct Case {
    const char *name;
    uint16_t features;
    Log open;
    Log close;
  } cases[] = {
      {"controller only", 0x0002, {"feat 0a 0", "feat 0a 0"}, {}},
      {"controller with metadata", 0x0042, {"feat 0a 1", "feat 0a 1"}, {}},
      {"no features", 0x0000, {}, {}},
      {"target and controller bits only", 0x0003, {"conn 1 0a 0"}, {"conn 0 0a 17"}},
  };
  for (const Case &c : cases) {
    rc_open(kA, 0, c.features);
    EXPECT_EQ(c.open, take()) << c.name;
    rc_close(kA, 0, 0);
    EXPECT_EQ(c.close, take()) << c.name;
  }
}

TEST_F(RcHalTest, FailedOpenReportsServiceFailureAndLeavesTheBlocksAlone) {
  rc_open(kB, 1, kFullFeatures);
  take();
  rc_open(kA, BTA_AV_RC_HANDLE_NONE, 0, BTA_AV_FAIL_SDP);
  EXPECT_EQ(Log{"conn 0 0a 16"}, take());
  EXPECT_EQ(BT_STATUS_NOT_READY, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  EXPECT_EQ(0, ctrl()->send_passthrough_cmd(kB, 0x44, 0)) << "the other peer stays served";
}

TEST_F(RcHalTest, CloseReasonsMapToTheProductsStatuses) {
  const std::pair<uint8_t, int> cases[] = {{8, 18}, {9, 10}, {10, 11}, {0, 17}, {1, 17}, {0xFF, 17}};
  for (const auto &[reason, status] : cases) {
    connect_a();
    rc_close(kA, 0, reason);
    EXPECT_EQ(Log{fmt("conn 0 0a %d", status)}, take()) << int(reason);
    EXPECT_EQ(BT_STATUS_NOT_READY, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  }
  rc_close(kA, 0, 8);
  EXPECT_EQ(Log{}, take()) << "a close of no peer reports nothing";
}

TEST_F(RcHalTest, BrowseOpenReportsTheConnectionWhateverItsStatus) {
  connect_a();
  for (uint8_t status : {0, 1}) {
    tBTA_AV rec = {};
    memcpy(rec.rc_browse_open.peer_addr, kA, BD_ADDR_LEN);
    rec.rc_browse_open.rc_handle = 0;
    rec.rc_browse_open.status = status;
    feed(BTA_AV_RC_BROWSE_OPEN_EVT, rec);
    EXPECT_EQ(Log{"conn 1 0a 0"}, take()) << int(status);
  }
  tBTA_AV rec = {};
  rec.rc_browse_open.rc_handle = 1;  // no control channel there
  feed(BTA_AV_RC_BROWSE_OPEN_EVT, rec);
  EXPECT_EQ(Log{}, take());
}

TEST_F(RcHalTest, FeatureEventReplacesTheFeaturesOfItsOwnHandleOnly) {
  connect_a(0x0001);
  tBTA_AV rec = {};
  memcpy(rec.rc_feat.peer_addr, kA, BD_ADDR_LEN);
  rec.rc_feat.rc_handle = 0;
  rec.rc_feat.peer_features = kFullFeatures;
  feed(BTA_AV_RC_FEAT_EVT, rec);
  EXPECT_EQ((Log{"feat 0a 7", "MetaCmd 0 0 3 " + kVolumeRegistration}), take());
  rec.rc_feat.rc_handle = 1;
  feed(BTA_AV_RC_FEAT_EVT, rec);
  EXPECT_EQ(Log{}, take());
}

// A phone the A/V layer gave handle 2 is served although the product asked
// for two peers.
TEST_F(RcHalTest, PeersOnEveryHandleOfTheLayerAreServedApart) {
  rc_open(kA, 0, 0x0001);
  rc_open(kB, 2, 0x0001);
  take();
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kB, 0x46, 0));
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kB, 0x45, 0));
  EXPECT_EQ((Log{"RemoteCmd 0 0 44 0", "RemoteCmd 2 0 46 0", "RemoteCmd 2 1 45 0"}), take());
  passthrough_rsp(2, 0, 0x46, 0, 9);
  passthrough_rsp(0, 0, 0x44, 0, 9);
  EXPECT_EQ((Log{"pass 0b 46 0 9", "pass 0a 44 0 9"}), take());
  rc_close(kB, 2, 9);
  EXPECT_EQ(Log{"conn 0 0b 10"}, take());
  EXPECT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 1));
  EXPECT_EQ(BT_STATUS_NOT_READY, ctrl()->send_passthrough_cmd(kB, 0x44, 1));
}

TEST_F(RcHalTest, EventsOfHandlesBeyondTheBlocksAreDropped) {
  for (uint8_t handle : {10, 11, 0xFE}) {
    rc_open(kA, handle, kFullFeatures);
    passthrough_rsp(handle, 0, 0x44, 1, 9);
    meta_rsp(handle, 0, AVRC_RSP_IMPL_STBL, pdu(0x30, Bytes(9, 0)));
    EXPECT_EQ(Log{}, take()) << int(handle);
  }
}

// ---- Keys ----

TEST_F(RcHalTest, KeysReachThePhoneAndTheirAnswersTheProduct) {
  connect_a(0x0001);
  struct Case {
    uint8_t key, state, code;
    int flag;
  } cases[] = {
      {0x44, 0, 9, 0}, {0x44, 1, 9, 1}, {0x46, 1, 9, 1}, {0x45, 1, 8, 0},
      {0x4B, 1, 10, 0}, {0x4C, 0, 9, 0}, {0x49, 1, 9, 1}, {0x48, 1, 9, 1},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, c.key, c.state));
    EXPECT_EQ(Log{fmt("RemoteCmd 0 0 %02x %d", c.key, c.state)}, take()) << "label 0 is free again";
    passthrough_rsp(0, 0, c.key, c.state, c.code);
    EXPECT_EQ(Log{fmt("pass 0a %02x %d %d", c.key, c.flag, c.code)}, take());
  }
}

TEST_F(RcHalTest, KeysNeedATargetPeer) {
  connect_a(0x0042);
  EXPECT_EQ(BT_STATUS_FAIL, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  EXPECT_EQ(Log{}, take());
}

TEST_F(RcHalTest, TheSixteenthOutstandingCommandIsRefusedAndSendsNothing) {
  connect_a(0x0041);
  const qxtest::PoolUse base = qxtest::pools_in_use();
  for (int i = 0; i < 15; ++i) ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0)) << i;
  take();
  EXPECT_EQ(BT_STATUS_FAIL, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  EXPECT_EQ(BT_STATUS_FAIL, ctrl()->send_get_capabilities(kA));
  EXPECT_EQ(BT_STATUS_FAIL, ctrl()->list_player_app_attr(kA));
  EXPECT_EQ(BT_STATUS_UNSUPPORTED, ctrl()->register_notification(kA, 1, 0));
  EXPECT_EQ(BT_STATUS_PARM_INVALID, ctrl()->register_notification(kA, 14, 0)) << "argument checks come first";
  sync_btif();
  EXPECT_EQ(Log{}, take());
  passthrough_rsp(0, 7, 0x44, 0, 9);
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x45, 1));
  EXPECT_EQ((Log{"pass 0a 44 0 9", "RemoteCmd 0 7 45 1"}), take()) << "the freed label is taken again";
  EXPECT_TRUE(pools_back(base)) << "every pool back at its baseline";
}

TEST_F(RcHalTest, AnUnansweredKeyTimesOutAfterFiveSecondsAndFreesItsLabel) {
  freeze_clock();
  connect_a(0x0001, 1);
  const qxtest::PoolUse base = qxtest::pools_in_use();
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x4B, 0));
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x4C, 0));
  passthrough_rsp(1, 0, 0x4B, 0, 9);
  EXPECT_EQ((Log{"RemoteCmd 1 0 4b 0", "RemoteCmd 1 1 4c 0", "pass 0a 4b 0 9"}), take());
  pass_ms(4500);
  EXPECT_EQ(Log{}, take());
  pass_ms(1000);
  EXPECT_EQ(Log{"pass 0a 4c 0 0"}, take()) << "the expiry finds its own block and label";
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 1));
  EXPECT_EQ((Log{"RemoteCmd 1 0 44 0", "RemoteCmd 1 1 44 1"}), take()) << "both labels are free";
  EXPECT_TRUE(pools_back(base)) << "every pool back at its baseline";
}

// An expiry already handed over when the answer arrives must not touch the
// command that took the freed label meanwhile.
TEST_F(RcHalTest, AnExpiryOvertakenByItsAnswerLeavesTheLabelsNextCommandAlone) {
  freeze_clock();
  connect_a(0x0001);
  const qxtest::PoolUse base = qxtest::pools_in_use();
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  EXPECT_EQ(Log{"RemoteCmd 0 0 44 0"}, take());
  // The BTIF task is held while the answer, the next key (label 0 again)
  // and then the first key's expiry queue up behind one another.
  std::atomic<bool> hold{true};
  post_btif([&] {
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  tBTA_AV rsp = {};
  rsp.remote_rsp.rc_handle = 0;
  rsp.remote_rsp.label = 0;
  rsp.remote_rsp.rc_id = 0x44;
  rsp.remote_rsp.key_state = 0;
  rsp.remote_rsp.rsp_code = AVRC_RSP_ACCEPT;
  post_btif([rsp]() mutable { btif_rc_handler(BTA_AV_REMOTE_RSP_EVT, &rsp); });
  post_btif([] { EXPECT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 1)); });
  pass_ms(5000, false);
  hold = false;
  sync_btif();
  EXPECT_EQ((Log{"pass 0a 44 0 9", "RemoteCmd 0 0 44 1"}), take()) << "the stale expiry reported nothing";
  pass_ms(1000);
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x45, 0));
  EXPECT_EQ(Log{"RemoteCmd 0 1 45 0"}, take()) << "label 0 is still the release's";
  pass_ms(4000);
  EXPECT_EQ(Log{"pass 0a 44 0 0"}, take()) << "the release times out on its own";
  pass_ms(1000);
  EXPECT_EQ(Log{"pass 0a 45 0 0"}, take());
  EXPECT_TRUE(pools_back(base)) << "every pool back at its baseline";
}

TEST_F(RcHalTest, AnsweredCommandsDoNotTimeOutAndLateAnswersAreIgnored) {
  freeze_clock();
  connect_a(0x0041);
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  take();
  passthrough_rsp(0, 0, 0x44, 0, 9);
  take();
  pass_ms(6000);
  EXPECT_EQ(Log{}, take());
  passthrough_rsp(0, 0, 0x44, 0, 9);
  EXPECT_EQ(Log{"pass 0a 44 0 9"}, take()) << "a key answer is still passed on";
  meta_rsp(0, 3, AVRC_RSP_IMPL_STBL, pdu(0x30, {0, 0, 0, 1, 0, 0, 0, 2, 1}));
  EXPECT_EQ(Log{}, take()) << "a metadata answer on a free label is dropped";
}

// ---- Metadata ----

// An element attribute entry: id(4) charset(2) length(2) text.
Bytes attr_entry(uint32_t id, const std::string &text) {
  Bytes b{static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id), 0x00, 0x6A, static_cast<uint8_t>(text.size() >> 8),
          static_cast<uint8_t>(text.size())};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
Bytes element_attrs(const std::vector<std::pair<uint32_t, std::string>> &attrs) {
  Bytes params{static_cast<uint8_t>(attrs.size())};
  for (const auto &[id, text] : attrs) {
    const Bytes e = attr_entry(id, text);
    params.insert(params.end(), e.begin(), e.end());
  }
  return pdu(0x20, params);
}

struct RequestCase {
  const char *name;
  std::function<int()> request;
  std::string sent;  // ctype and bytes
};

TEST_F(RcHalTest, MetadataRequestsSendTheirExactBytes) {
  connect_a(0x0041);
  const RequestCase cases[] = {
      {"capabilities", [] { return ctrl()->send_get_capabilities(kA); }, "1 10 00 00 01 03"},
      {"element attributes", [] { return ctrl()->send_get_elementattributes_cmd(kA); },
       "1 20 00 00 25 00 00 00 00 00 00 00 00 07 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 "
       "00 06 00 00 00 07"},
      {"play status", [] { return ctrl()->send_get_pstatus_cmd(kA); }, "1 30 00 00 00"},
      {"current settings", [] { return ctrl()->get_player_app_value(kA); }, "1 13 00 00 05 04 01 02 03 04"},
      {"set setting", [] { return ctrl()->set_player_app_value(kA, 2, 3); }, "0 14 00 00 03 01 02 03"},
      {"list attributes", [] { return ctrl()->list_player_app_attr(kA); }, "1 11 00 00 00"},
      {"list values", [] { return ctrl()->list_player_app_value(kA, 2); }, "1 12 00 00 01 02"},
      {"addressed player", [] { return ctrl()->set_addressed_player(kA, 0x0105); }, "0 60 00 00 02 01 05"},
  };
  int label = 0;
  for (const RequestCase &c : cases) {
    ASSERT_EQ(0, c.request()) << c.name;
    EXPECT_EQ(Log{fmt("MetaCmd 0 %d ", label) + c.sent}, take()) << c.name;
    ++label;
  }
  EXPECT_EQ(BT_STATUS_UNSUPPORTED, ctrl()->list_player_app_value(kA, 0x20)) << "no such attribute";
  sync_btif();
  EXPECT_EQ(Log{}, take());
  ASSERT_EQ(0, ctrl()->send_get_pstatus_cmd(kA));
  EXPECT_EQ(Log{fmt("MetaCmd 0 %d 1 30 00 00 00", label)}, take()) << "the refused request took no label";
}

struct AnswerCase {
  const char *name;
  std::function<int()> request;
  uint8_t code;
  Bytes answer;
  std::string reported;
};

TEST_F(RcHalTest, AnswersReachTheirCallbacksAndFreeTheirLabels) {
  connect_a(0x0041);
  const qxtest::PoolUse base = qxtest::pools_in_use();
  const AnswerCase cases[] = {
      {"event ids", [] { return ctrl()->send_get_capabilities(kA); }, AVRC_RSP_IMPL_STBL,
       pdu(0x10, {0x03, 0x04, 0x01, 0x02, 0x05, 0x0D}), "caps 0a 4 01 02 05 0d"},
      {"company ids", [] { return ctrl()->send_get_capabilities(kA); }, AVRC_RSP_IMPL_STBL,
       pdu(0x10, {0x02, 0x01, 0x00, 0x19, 0x58}), "caps 0a 1 58"},
      {"attributes in the phone's order", [] { return ctrl()->send_get_elementattributes_cmd(kA); },
       AVRC_RSP_IMPL_STBL, element_attrs({{2, "Artist"}, {1, "Title"}, {7, "180000"}}),
       "attrs 0a 3 2:Artist 1:Title 7:180000"},
      {"play status", [] { return ctrl()->send_get_pstatus_cmd(kA); }, AVRC_RSP_IMPL_STBL,
       pdu(0x30, {0x00, 0x03, 0x0D, 0x40, 0x00, 0x00, 0x27, 0x10, 0x01}), "pstatus 0a 200000 10000 1"},
      {"setting attributes", [] { return ctrl()->list_player_app_attr(kA); }, AVRC_RSP_IMPL_STBL,
       pdu(0x11, {0x04, 0x01, 0x02, 0x20, 0x03}), "listattr 0a 3 1 2 3"},
      {"setting values", [] { return ctrl()->list_player_app_value(kA, 2); }, AVRC_RSP_IMPL_STBL,
       pdu(0x12, {0x03, 0x01, 0x02, 0x03}), "listval 0a 2 3 01 02 03"},
      {"current settings", [] { return ctrl()->get_player_app_value(kA); }, AVRC_RSP_IMPL_STBL,
       pdu(0x13, {0x02, 0x01, 0x01, 0x02, 0x03}), "getval 0a 2 1=1 2=3"},
      {"setting set", [] { return ctrl()->set_player_app_value(kA, 2, 3); }, AVRC_RSP_ACCEPT, pdu(0x14, {}),
       "setval 0a"},
      {"addressed player", [] { return ctrl()->set_addressed_player(kA, 1); }, AVRC_RSP_ACCEPT,
       pdu(0x60, {0x04}), "addressed 0a"},
  };
  for (const AnswerCase &c : cases) {
    ASSERT_EQ(0, c.request()) << c.name;
    const Log sent = take();
    ASSERT_EQ(1u, sent.size()) << c.name;
    const int label = label_of(sent[0]);
    EXPECT_EQ(0, label) << c.name << ": the previous answer freed its label";
    meta_rsp(0, static_cast<uint8_t>(label), c.code, c.answer);
    EXPECT_EQ(Log{c.reported}, take()) << c.name;
    meta_rsp(0, static_cast<uint8_t>(label), c.code, c.answer);
    EXPECT_EQ(Log{}, take()) << c.name << ": a second answer finds its label free";
  }
  EXPECT_TRUE(pools_back(base)) << "every pool back at its baseline";
}

TEST_F(RcHalTest, ElementTextsAreCutAndAtMostEightAttributesArePassed) {
  connect_a(0x0041);
  ASSERT_EQ(0, ctrl()->send_get_elementattributes_cmd(kA));
  take();
  meta_rsp(0, 0, AVRC_RSP_IMPL_STBL, element_attrs({{1, std::string(300, 'T')}, {2, ""}}));
  EXPECT_EQ(Log{"attrs 0a 2 1:" + std::string(254, 'T') + " 2:"}, take());
  ASSERT_EQ(0, ctrl()->send_get_elementattributes_cmd(kA));
  take();
  std::vector<std::pair<uint32_t, std::string>> nine;
  for (uint32_t id = 1; id <= 9; ++id) nine.emplace_back(id, fmt("a%u", id));
  meta_rsp(0, 0, AVRC_RSP_IMPL_STBL, element_attrs(nine));
  EXPECT_EQ(Log{"attrs 0a 8 1:a1 2:a2 3:a3 4:a4 5:a5 6:a6 7:a7 8:a8"}, take());
}

TEST_F(RcHalTest, SettingValuesOfAFreedLabelOrAnotherRequestRaiseNothing) {
  freeze_clock();
  connect_a(0x0041);
  ASSERT_EQ(0, ctrl()->list_player_app_value(kA, 2));
  ASSERT_EQ(0, ctrl()->send_get_capabilities(kA));
  take();
  // Label 1 was taken for GetCapabilities: no attribute is stored there.
  meta_rsp(0, 1, AVRC_RSP_IMPL_STBL, pdu(0x12, {0x01, 0x01}));
  EXPECT_EQ(Log{}, take());
  pass_ms(6000);
  EXPECT_EQ((Log{"error 0a 12 0 3 0"}), take()) << "label 0 timed out; label 1's timer was stopped";
  meta_rsp(0, 0, AVRC_RSP_IMPL_STBL, pdu(0x12, {0x01, 0x01}));
  EXPECT_EQ(Log{}, take());
}

TEST_F(RcHalTest, RejectedAndBrokenAnswersAreReportedWithTheirStatusAndCode) {
  connect_a(0x0041);
  const AnswerCase cases[] = {
      {"rejected capabilities", [] { return ctrl()->send_get_capabilities(kA); }, AVRC_RSP_REJ,
       pdu(0x10, {0x01}), "error 0a 10 0 1 10"},
      {"rejected attributes", [] { return ctrl()->send_get_elementattributes_cmd(kA); }, AVRC_RSP_REJ,
       pdu(0x20, {0x02}), "error 0a 20 0 2 10"},
      {"not implemented without status", [] { return ctrl()->send_get_pstatus_cmd(kA); }, AVRC_RSP_NOT_IMPL,
       pdu(0x30, {}), "error 0a 30 0 3 8"},
      {"rejected setting", [] { return ctrl()->set_player_app_value(kA, 2, 9); }, AVRC_RSP_REJ,
       pdu(0x14, {0x01}), "error 0a 14 0 1 10"},
      {"rejected player", [] { return ctrl()->set_addressed_player(kA, 9); }, AVRC_RSP_REJ, pdu(0x60, {0x11}),
       "error 0a 60 0 17 10"},
      {"attribute text past the end", [] { return ctrl()->send_get_elementattributes_cmd(kA); },
       AVRC_RSP_IMPL_STBL, pdu(0x20, {0x01, 0, 0, 0, 1, 0, 0x6A, 0, 50, 'x'}), "error 0a 20 0 3 12"},
      {"parameter length past the data", [] { return ctrl()->send_get_pstatus_cmd(kA); }, AVRC_RSP_IMPL_STBL,
       Bytes{0x30, 0x00, 0x00, 0x09, 0x00}, "error 0a 30 0 3 12"},
  };
  for (const AnswerCase &c : cases) {
    ASSERT_EQ(0, c.request()) << c.name;
    const Log sent = take();
    ASSERT_EQ(1u, sent.size()) << c.name;
    meta_rsp(0, static_cast<uint8_t>(label_of(sent[0])), c.code, c.answer);
    EXPECT_EQ(Log{c.reported}, take()) << c.name;
    EXPECT_EQ(0, label_of(sent[0])) << c.name << ": the failure freed its label";
  }
}

TEST_F(RcHalTest, TwoPhonesAnsweringAttributesTogetherEachReachTheirOwn) {
  rc_open(kA, 0, 0x0041);
  rc_open(kB, 2, 0x0041);
  take();
  ASSERT_EQ(0, ctrl()->send_get_pstatus_cmd(kB));
  ASSERT_EQ(0, ctrl()->send_get_elementattributes_cmd(kA));
  ASSERT_EQ(0, ctrl()->send_get_elementattributes_cmd(kB));
  const Log sent = take();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(0, label_of(sent[1]));
  EXPECT_EQ(1, label_of(sent[2])) << "B's second label";
  const std::string long_a(400, 'a');
  meta_rsp(2, 1, AVRC_RSP_IMPL_STBL, element_attrs({{1, "Song B"}, {2, "Band B"}}));
  meta_rsp(0, 0, AVRC_RSP_IMPL_STBL, element_attrs({{1, long_a}, {3, "Album A"}}));
  meta_rsp(2, 0, AVRC_RSP_IMPL_STBL, pdu(0x30, {0, 0, 0, 9, 0, 0, 0, 1, 2}));
  EXPECT_EQ((Log{"attrs 0b 2 1:Song B 2:Band B", "attrs 0a 2 1:" + std::string(254, 'a') + " 3:Album A",
                 "pstatus 0b 9 1 2"}),
            take());
  meta_rsp(0, 1, AVRC_RSP_IMPL_STBL, element_attrs({{1, "late"}}));
  EXPECT_EQ(Log{}, take()) << "A never used label 1";
}

TEST_F(RcHalTest, CleanupWithCommandsOutstandingLeavesNoTimerAndInitServesAgain) {
  freeze_clock();
  connect_a();
  const qxtest::PoolUse base = qxtest::pools_in_use();
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  ASSERT_EQ(0, ctrl()->register_notification(kA, 2, 0));
  ASSERT_EQ(0, ctrl()->send_get_capabilities(kA));
  take();
  ctrl()->cleanup_ctrl();
  pass_ms(6000);
  EXPECT_EQ(Log{}, take()) << "no expiry after the cleanup";
  EXPECT_EQ(BT_STATUS_NOT_READY, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  ASSERT_EQ(0, ctrl()->init_ctrl(&kCallbacks, 1));
  connect_a(0x0001);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0)) << i;
  take();
  pass_ms(6000);
  EXPECT_EQ(15u, take().size()) << "each new key times out once";
  EXPECT_TRUE(pools_back(base)) << "every pool back at its baseline";
}

TEST_F(RcHalTest, MessagesThatAreNotVendorAnswersOrTooShortNeverReachALabel) {
  freeze_clock();
  connect_a(0x0041);
  ASSERT_EQ(0, ctrl()->send_get_pstatus_cmd(kA));
  take();
  meta_rsp(0, 0, AVRC_RSP_IMPL_STBL, Bytes{0x30, 0x00});  // two bytes
  on_btif([] {
    Bytes data{0x44, 0x00, 0x00, 0x00};
    tAVRC_MSG_REC msg = {};
    msg.pass.hdr.ctype = AVRC_RSP_IMPL_STBL;
    msg.pass.hdr.opcode = AVRC_OP_PASS_THRU;
    tBTA_AV rec = {};
    rec.meta_msg.len = static_cast<uint16_t>(data.size());
    rec.meta_msg.code = AVRC_RSP_IMPL_STBL;
    rec.meta_msg.p_data = data.data();
    rec.meta_msg.p_msg = reinterpret_cast<struct tAVRC_MSG *>(&msg);
    btif_rc_handler(BTA_AV_META_MSG_EVT, &rec);
  });
  EXPECT_EQ(Log{}, take());
  pass_ms(6000);
  EXPECT_EQ(Log{"error 0a 30 0 3 0"}, take()) << "the label's timer kept running";
}

// Browsing answers come on the browsing channel without an AV/C header.
TEST_F(RcHalTest, BrowsingFailuresAreReportedAfterTheCommonSteps) {
  connect_a(0x0041);
  auto browse = [](uint8_t label, const Bytes &pdu_bytes) {
    on_btif([&] {
      tAVRC_MSG_REC msg = {};
      msg.browse.hdr.ctype = 2;
      msg.browse.hdr.opcode = AVRC_OP_BROWSE;
      msg.browse.p_browse_data = pdu_bytes.data();
      msg.browse.browse_len = static_cast<uint16_t>(pdu_bytes.size());
      tBTA_AV rec = {};
      rec.meta_msg.len = static_cast<uint16_t>(pdu_bytes.size());
      rec.meta_msg.label = label;
      rec.meta_msg.code = 2;
      rec.meta_msg.p_msg = reinterpret_cast<struct tAVRC_MSG *>(&msg);
      btif_rc_handler(BTA_AV_META_MSG_EVT, &rec);
    });
  };
  ASSERT_EQ(0, ctrl()->send_get_pstatus_cmd(kA));
  ASSERT_EQ(0, ctrl()->send_get_pstatus_cmd(kA));
  take();
  // pdu(1) parameter length(2) status(1)
  browse(0, {0x71, 0x00, 0x01, 0x0B});
  browse(1, {0x72, 0x00, 0x01, 0x06});
  browse(5, {0x72, 0x00, 0x01, 0x06});
  EXPECT_EQ((Log{"folderend 0a 11 0", "error 0a 72 0 6 2"}), take()) << "label 5 was never taken";
}

// ---- Notifications ----

TEST_F(RcHalTest, RegisterNotificationRefusesWhatTheHeadUnitDoesNotRegister) {
  connect_a();
  for (uint8_t ev : {0, 3, 4, 7, 13})
    EXPECT_EQ(BT_STATUS_UNSUPPORTED, ctrl()->register_notification(kA, ev, 0)) << int(ev);
  for (uint8_t ev : {14, 0x80, 0xFF})
    EXPECT_EQ(BT_STATUS_PARM_INVALID, ctrl()->register_notification(kA, ev, 0)) << int(ev);
  sync_btif();
  EXPECT_EQ(Log{}, take());
  ASSERT_EQ(0, ctrl()->register_notification(kA, 1, 0));
  EXPECT_EQ(BT_STATUS_BUSY, ctrl()->register_notification(kA, 1, 0));
  ASSERT_EQ(0, ctrl()->register_notification(kA, 5, 2));
  EXPECT_EQ((Log{"MetaCmd 0 1 3 31 00 00 05 01 00 00 00 00", "MetaCmd 0 2 3 31 00 00 05 05 00 00 00 02"}), take());
}

TEST_F(RcHalTest, ARegistrationWhoseInterimNeverComesReportsATimeoutForItsEvent) {
  freeze_clock();
  connect_a(0x0041, 2);
  const qxtest::PoolUse base = qxtest::pools_in_use();
  ASSERT_EQ(0, ctrl()->send_get_pstatus_cmd(kA));
  ASSERT_EQ(0, ctrl()->register_notification(kA, 2, 0));
  meta_rsp(2, 0, AVRC_RSP_IMPL_STBL, pdu(0x30, {0, 0, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ((Log{"MetaCmd 2 0 1 30 00 00 00", "MetaCmd 2 1 3 31 00 00 05 02 00 00 00 00", "pstatus 0a 1 0 1"}),
            take());
  pass_ms(4500);
  EXPECT_EQ(Log{}, take());
  pass_ms(1000);
  EXPECT_EQ(Log{"error 0a 31 2 3 0"}, take());
  ASSERT_EQ(0, ctrl()->register_notification(kA, 2, 0)) << "the label is free again";
  EXPECT_TRUE(pools_back(base)) << "every pool back at its baseline";
}

TEST_F(RcHalTest, InterimAndChangedReachTheProductAndChangedRenewsTheRegistration) {
  connect_a(0x0041);
  const qxtest::PoolUse base = qxtest::pools_in_use();
  struct Case {
    uint8_t event;
    Bytes changed;         // the CHANGED answer's parameters after the event id
    std::string value;     // what notification_cb gets
  } cases[] = {
      {1, {0x01}, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {2, {1, 2, 3, 4, 5, 6, 7, 8}, "01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 00 00"},
      {5, {0x00, 0x01, 0x02, 0x03}, "03 02 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {6, {0x02}, "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {8, {0x02, 0x02, 0x03, 0x03, 0x02}, "02 02 03 00 00 00 00 00 00 03 02 00 00 00 00 00 00"},
      {9, {}, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {10, {}, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {11, {0x00, 0x05, 0x00, 0x07}, "05 00 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {12, {0x12, 0x34}, "34 12 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  uint8_t label = 0;
  for (const Case &c : cases) {
    ASSERT_EQ(0, ctrl()->register_notification(kA, c.event, 1));
    const Log sent = take();
    ASSERT_EQ(1u, sent.size()) << int(c.event);
    EXPECT_EQ(label, label_of(sent[0]));
    Bytes interim{c.event};
    interim.insert(interim.end(), c.changed.begin(), c.changed.end());
    meta_rsp(0, label, AVRC_RSP_INTERIM, pdu(0x31, interim));
    EXPECT_EQ(Log{fmt("notif 0a %d 0 ", c.event) + kZeroValue}, take()) << int(c.event);
    meta_rsp(0, label, AVRC_RSP_CHANGED, pdu(0x31, interim));
    const Log changed = take();
    ASSERT_EQ(2u, changed.size()) << int(c.event);
    EXPECT_EQ(fmt("MetaCmd 0 %d 3 31 00 00 05 %02x 00 00 00 %02x", label, c.event,
                  c.event == AVRC_EVT_PLAY_POS_CHANGED ? 1 : 0),
              changed[0])
        << "a new registration on the same label";
    EXPECT_EQ(fmt("notif 0a %d 1 ", c.event) + c.value, changed[1]);
    ++label;
  }
  EXPECT_TRUE(pools_back(base)) << "every pool back at its baseline";
}

TEST_F(RcHalTest, NotificationsOnOtherLabelsAndUnparsedCodesAreIgnored) {
  freeze_clock();
  connect_a(0x0041);
  ASSERT_EQ(0, ctrl()->register_notification(kA, 1, 0));
  ASSERT_EQ(0, ctrl()->register_notification(kA, 2, 0));
  take();
  // Label 1 is the track registration's, not the play status's.
  meta_rsp(0, 1, AVRC_RSP_CHANGED, pdu(0x31, {0x01, 0x01}));
  EXPECT_EQ(Log{}, take());
  // IN TRANSITION stops the timer, keeps the label, raises nothing.
  meta_rsp(0, 0, AVRC_RSP_IN_TRANS, pdu(0x31, {0x01, 0x01}));
  EXPECT_EQ(Log{}, take());
  pass_ms(6000);
  EXPECT_EQ(Log{}, take()) << "any answer on a label in use stops its timer";
  EXPECT_EQ(BT_STATUS_BUSY, ctrl()->register_notification(kA, 1, 0)) << "the labels stay in use";
  EXPECT_EQ(BT_STATUS_BUSY, ctrl()->register_notification(kA, 2, 0));
  meta_rsp(0, 0, AVRC_RSP_INTERIM, pdu(0x31, {0x01, 0x00}));
  meta_rsp(0, 1, AVRC_RSP_INTERIM, pdu(0x31, {0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ((Log{"notif 0a 1 0 " + kZeroValue, "notif 0a 2 0 " + kZeroValue}), take());
}

TEST_F(RcHalTest, ARejectedRegistrationIsReportedForItsEventAndFreesIt) {
  connect_a(0x0041);
  ASSERT_EQ(0, ctrl()->register_notification(kA, 5, 1));
  take();
  meta_rsp(0, 0, AVRC_RSP_REJ, pdu(0x31, {0x01}));
  EXPECT_EQ(Log{"error 0a 31 5 1 10"}, take());
  ASSERT_EQ(0, ctrl()->register_notification(kA, 5, 1)) << "the registration is gone";
  EXPECT_EQ(Log{"MetaCmd 0 0 3 31 00 00 05 05 00 00 00 01"}, take()) << "on its freed label";
}

// The head unit's own VOLUME_CHANGE registration, rejected, gives its label
// back, so that the next feature report registers again.
TEST_F(RcHalTest, ARejectedVolumeRegistrationFreesItsLabel) {
  connect_a();
  take();
  meta_rsp(0, 0, AVRC_RSP_REJ, pdu(0x31, {0x01}));
  EXPECT_EQ(Log{"error 0a 31 0 1 10"}, take());
  tBTA_AV rec = {};
  memcpy(rec.rc_feat.peer_addr, kA, BD_ADDR_LEN);
  rec.rc_feat.rc_handle = 0;
  rec.rc_feat.peer_features = kFullFeatures;
  feed(BTA_AV_RC_FEAT_EVT, rec);
  Log sent;
  for (const std::string &line : take())
    if (line.rfind("MetaCmd", 0) == 0) sent.push_back(line);
  EXPECT_EQ(Log{"MetaCmd 0 0 3 " + kVolumeRegistration}, sent) << "registered again on the freed label";
}

TEST_F(RcHalTest, UnregisterFreesTheNineRegistrationsAndKeepsVolume) {
  freeze_clock();
  connect_a();
  for (uint8_t ev : {1, 2, 5, 6, 8, 9, 10, 11, 12}) ASSERT_EQ(0, ctrl()->register_notification(kA, ev, 1));
  take();
  ASSERT_EQ(0, ctrl()->unregister_notification(kA));
  sync_btif();
  EXPECT_EQ(Log{}, take()) << "nothing is sent";
  for (int i = 0; i < 14; ++i) ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0)) << i;
  EXPECT_EQ(BT_STATUS_FAIL, ctrl()->send_passthrough_cmd(kA, 0x44, 0)) << "the volume registration keeps its label";
  take();
  meta_rsp(0, 0, AVRC_RSP_CHANGED, pdu(0x31, {0x0D, 0x30}));
  EXPECT_EQ(Log{"MetaCmd 0 0 3 " + kVolumeRegistration}, take()) << "volume registered again";
}

TEST_F(RcHalTest, CloseFreesEveryLabel) {
  connect_a();
  for (int i = 0; i < 14; ++i) ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  rc_close(kA, 0, 0);
  take();
  connect_a(0x0001);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0)) << i;
}

// The BTIF task is held busy: cleanup waits 5 s for it, then clears the
// blocks on the product's thread, and the hand-over the task finds later
// runs nothing and is freed (the sanitizer's leak check sees the rest). The
// table then comes back as before.
TEST_F(RcHalTest, ABusyBtifTaskIsWaitedForThenTheBlocksAreClearedOnTheCaller) {
  connect_a();
  std::atomic<bool> release{false};
  std::atomic<bool> *p_release = &release;
  ASSERT_EQ(0, btif_transfer_context(
                   [](uint16_t, char *p_param) {
                     std::atomic<bool> *p;
                     memcpy(&p, p_param, sizeof(p));
                     while (!p->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   },
                   0, reinterpret_cast<char *>(&p_release), sizeof(p_release), nullptr));
  ctrl()->cleanup_ctrl();
  EXPECT_EQ(BT_STATUS_NOT_READY, ctrl()->send_passthrough_cmd(kA, 0x44, 0)) << "A's block is cleared";
  release = true;
  settle();
  ASSERT_EQ(0, ctrl()->init_ctrl(&kCallbacks, 1));
  connect_a();
  EXPECT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x44, 0));
  take();
}

}  // namespace
