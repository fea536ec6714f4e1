// ctest: WRAP=BTA_AvRemoteCmd,BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvCloseRc,BTM_SecReadDevName
// The AVRCP controller HAL on the stack brought up through the HAL on the
// scripted controller: the A/V layer's remote-control events are played into
// the HAL on the BTIF task, and what it asks of the A/V layer and reports to
// the product is read back in order. Label timers move with the test's clock.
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
}

TEST_F(RcHalTest, AnUnansweredKeyTimesOutAfterFiveSecondsAndFreesItsLabel) {
  freeze_clock();
  connect_a(0x0001);
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x4B, 0));
  take();
  pass_ms(4500);
  EXPECT_EQ(Log{}, take());
  pass_ms(1000);
  EXPECT_EQ(Log{"pass 0a 4b 0 0"}, take());
  ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x4C, 0));
  EXPECT_EQ(Log{"RemoteCmd 0 0 4c 0"}, take());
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
  connect_a(0x0041);
  ASSERT_EQ(0, ctrl()->register_notification(kA, 2, 0));
  EXPECT_EQ(Log{"MetaCmd 0 0 3 31 00 00 05 02 00 00 00 00"}, take());
  pass_ms(4500);
  EXPECT_EQ(Log{}, take());
  pass_ms(1000);
  EXPECT_EQ(Log{"error 0a 31 2 3 0"}, take());
  ASSERT_EQ(0, ctrl()->register_notification(kA, 2, 0)) << "the label is free again";
}

TEST_F(RcHalTest, InterimAndChangedReachTheProductAndChangedRenewsTheRegistration) {
  connect_a(0x0041);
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

}  // namespace
