// ctest: WRAP=BTA_AvRemoteCmd,BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvCloseRc,BTM_SecReadDevName,BTA_AvMetaRsp,btif_av_is_connected,btif_hf_call_terminated_recently,check_cod
// The AVRCP HAL as the phone's target, on the scripted controller with the
// A/V layer played by the case: the phone's VOLUME_CHANGE registrations and
// absolute volume with the report a second later, the head unit's own volume
// change, the phone's other commands, the answers' codes, and the phone's
// keys with the PLAY kept while A2DP is down and the key device.
#include <gtest/gtest.h>

#include <linux/input.h>
#include <linux/uinput.h>

#include "btif_rc_tg.h"
#include "btif_rc_uinput.h"
#include "rc_tg_world.h"
#include "uinput_recorder.h"

namespace {

using namespace rc_world;
using qxtest::avrc::vendor_pdu;
using qxtest::UinputRecorder;

constexpr uint8_t kNotify = AVRC_CMD_NOTIF;
constexpr uint8_t kControl = AVRC_CMD_CTRL;
constexpr uint8_t kStatus = AVRC_CMD_STATUS;

Bytes register_event(uint8_t event) { return vendor_pdu(0x31, {event, 0, 0, 0, 0}); }
Bytes set_volume(uint8_t v) { return vendor_pdu(0x50, {v}); }

class BtifRcTarget : public RcTgWorld {
 protected:
  // The phone A connected on RC handle 0, the records of it taken.
  static void connect_a(uint16_t features = kTargetBrowse) {
    rc_open(kA, 0, features);
    take();
  }
  static Log taken() { return take(); }
  static void phone_vendor(uint8_t handle, uint8_t label, uint8_t ctype, const Bytes &pdu) {
    meta_rsp(handle, label, ctype, pdu);
  }
  // The head unit's CHANGED for an event through send_metamsg_rsp, the
  // value as the volume for VOLUME_CHANGE and as the play status otherwise.
  static void send_changed(uint8_t handle, uint8_t label, uint8_t event, uint8_t value) {
    on_btif([&] {
      tAVRC_RSP_REC rsp{};
      rsp.reg_notif.pdu = 0x31;
      rsp.reg_notif.status = 4;
      rsp.reg_notif.event_id = event;
      if (event == 0x0D)
        rsp.reg_notif.param.volume = value;
      else
        rsp.reg_notif.param.play_status = value;
      send_metamsg_rsp(handle, label, AVRC_RSP_CHANGED, &rsp);
    });
  }
};

TEST_F(BtifRcTarget, VolumeRegistrationIsAnsweredWithTheDefaultAndTheVolumeIsReportedASecondLater) {
  connect_a();
  freeze_clock();
  phone_vendor(0, 5, kNotify, register_event(0x0D));
  EXPECT_EQ(taken(), Log{"MetaRsp 0 5 15 31 00 00 02 0d 66"});  // INTERIM with 102, not 0

  phone_vendor(0, 6, kControl, set_volume(0x40));
  EXPECT_EQ(taken(), Log{"MetaRsp 0 6 9 50 00 00 01 40"});  // ACCEPTED at once
  // The report waits on the stack's one-second timer list, whose ticks
  // fall once a second.
  settle();
  EXPECT_EQ(taken(), Log{});
  pass_ms(2000);
  EXPECT_EQ(taken(), (Log{"MetaRsp 0 5 13 31 00 00 02 0d 40", "volume 0a 64"}));

  // The registration ended with the CHANGED: a new volume is kept, not told.
  phone_vendor(0, 7, kControl, set_volume(0x30));
  EXPECT_EQ(taken(), Log{"MetaRsp 0 7 9 50 00 00 01 30"});
  pass_ms(2100);
  EXPECT_EQ(taken(), Log{});
  // The phone registers again: the kept volume is the INTERIM's.
  phone_vendor(0, 8, kNotify, register_event(0x0D));
  EXPECT_EQ(taken(), Log{"MetaRsp 0 8 15 31 00 00 02 0d 30"});
}

TEST_F(BtifRcTarget, ThePhonesReservedVolumeBitIsNotAVolume) {
  connect_a();
  freeze_clock();
  phone_vendor(0, 2, kNotify, register_event(0x0D));
  take();
  phone_vendor(0, 3, kControl, set_volume(0xC0));
  EXPECT_EQ(taken(), Log{"MetaRsp 0 3 9 50 00 00 01 40"});
  pass_ms(2010);
  EXPECT_EQ(taken(), (Log{"MetaRsp 0 2 13 31 00 00 02 0d 40", "volume 0a 64"}));
  // 0x80 is not taken for "no volume known": it is 0.
  phone_vendor(0, 4, kControl, set_volume(0x80));
  phone_vendor(0, 5, kNotify, register_event(0x0D));
  EXPECT_EQ(taken(), (Log{"MetaRsp 0 4 9 50 00 00 01 00", "MetaRsp 0 5 15 31 00 00 02 0d 00"}));
}

TEST_F(BtifRcTarget, AbsoluteVolumeWithoutARegistrationIsAcceptedAndNotReported) {
  connect_a();
  freeze_clock();
  phone_vendor(0, 9, kControl, set_volume(0x22));
  EXPECT_EQ(taken(), Log{"MetaRsp 0 9 9 50 00 00 01 22"});
  pass_ms(2000);
  EXPECT_EQ(taken(), Log{});
}

TEST_F(BtifRcTarget, TheHeadUnitsVolumeChangeAnswersTheRegistrationAtOnce) {
  connect_a();
  // Not connected: 2, nothing sent.
  EXPECT_EQ(ctrl()->volume_change_rsp(kB, 0x30), 2);
  // Without a registration the volume is kept and nothing is sent.
  EXPECT_EQ(ctrl()->volume_change_rsp(kA, 0x25), 0);
  sync_btif();
  EXPECT_EQ(taken(), Log{});
  phone_vendor(0, 4, kNotify, register_event(0x0D));
  EXPECT_EQ(taken(), Log{"MetaRsp 0 4 15 31 00 00 02 0d 25"});
  EXPECT_EQ(ctrl()->volume_change_rsp(kA, 0xB0), 0);
  sync_btif();
  EXPECT_EQ(taken(), Log{"MetaRsp 0 4 13 31 00 00 02 0d 30"});  // no callback
  // The registration ended with it.
  EXPECT_EQ(ctrl()->volume_change_rsp(kA, 0x10), 0);
  sync_btif();
  EXPECT_EQ(taken(), Log{});
}

TEST_F(BtifRcTarget, ThePhonesOtherCommandsAreRejected) {
  connect_a();
  struct Case {
    const char *name;
    uint8_t ctype;
    Bytes pdu;
    std::string rsp;
  };
  const Case cases[] = {
      {"GetPlayStatusWithoutATargetTable", kStatus, vendor_pdu(0x30, {}), "MetaRsp 0 3 10 30 00 00 01 03"},
      {"GetCapabilities", kStatus, vendor_pdu(0x10, {0x03}), "MetaRsp 0 3 10 10 00 00 01 03"},
      {"RegistrationForPlayStatus", kNotify, register_event(0x01), "MetaRsp 0 3 10 31 00 00 01 03"},
      {"RegistrationAsControlFailsTheTypeCheck", kControl, register_event(0x0D), "MetaRsp 0 3 10 31 00 00 01 00"},
      {"VolumeWithoutItsByte", kControl, vendor_pdu(0x50, {}), "MetaRsp 0 3 10 50 00 00 01 03"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    phone_vendor(0, 3, c.ctype, c.pdu);
    EXPECT_EQ(taken(), Log{c.rsp});
  }
}

// A registration for another event is rejected while no target table is
// installed, but its slot is still recorded: a later CHANGED for that event
// goes out on the registration's label, and only once.
TEST_F(BtifRcTarget, ARejectedRegistrationForAnotherEventIsStillRecorded) {
  connect_a();
  phone_vendor(0, 5, kNotify, register_event(0x01));
  EXPECT_EQ(taken(), Log{"MetaRsp 0 5 10 31 00 00 01 03"});
  phone_vendor(0, 6, kNotify, register_event(0x0D));  // another slot, another label
  take();
  auto changed = [&](uint8_t label) { send_changed(0, label, 0x01, 0x02); };
  changed(9);  // the label given is not the one used
  EXPECT_EQ(taken(), Log{"MetaRsp 0 5 13 31 00 00 02 01 02"});
  changed(5);  // the registration is over
  EXPECT_EQ(taken(), Log{});
}

TEST_F(BtifRcTarget, WithATargetTableOtherCommandsAreLeftToIt) {
  install_target();
  connect_a();
  phone_vendor(0, 3, kStatus, vendor_pdu(0x30, {}));
  phone_vendor(0, 4, kNotify, register_event(0x01));
  EXPECT_EQ(taken(), Log{});
}

// send_metamsg_rsp's codes, and where a CHANGED goes.
TEST_F(BtifRcTarget, AnswersTakeTheirCodeFromTheCommandType) {
  connect_a();
  auto send = [&](uint8_t label, uint8_t code, uint8_t status) {
    on_btif([&] {
      tAVRC_RSP_REC rsp{};
      rsp.volume.pdu = 0x50;
      rsp.volume.status = status;
      rsp.volume.volume = 0x11;
      send_metamsg_rsp(0, label, code, &rsp);
    });
  };
  struct Case {
    const char *name;
    uint8_t code, status;
    std::string line;
  };
  const Case cases[] = {
      {"NotifyIsInterim", AVRC_CMD_NOTIF, 4, "MetaRsp 0 1 15 50 00 00 01 11"},
      {"StatusIsStable", AVRC_CMD_STATUS, 4, "MetaRsp 0 1 12 50 00 00 01 11"},
      {"ControlIsAccepted", AVRC_CMD_CTRL, 4, "MetaRsp 0 1 9 50 00 00 01 11"},
      {"SpecificInquiryIsAccepted", 2, 4, "MetaRsp 0 1 9 50 00 00 01 11"},
      {"AFailedStatusIsRejected", AVRC_CMD_CTRL, 1, "MetaRsp 0 1 10 50 00 00 01 01"},
      {"AnAnswerCodeStays", AVRC_RSP_IMPL_STBL, 4, "MetaRsp 0 1 12 50 00 00 01 11"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    send(1, c.code, c.status);
    EXPECT_EQ(taken(), Log{c.line});
  }
  on_btif([] { send_metamsg_rsp(0, 1, AVRC_RSP_ACCEPT, nullptr); });
  EXPECT_EQ(taken(), Log{});

  auto changed = [&](uint8_t handle, uint8_t label) { send_changed(handle, label, 0x0D, 0x21); };
  changed(0, 1);  // not registered
  EXPECT_EQ(taken(), Log{});
  phone_vendor(0, 9, kNotify, register_event(0x0D));
  take();
  changed(0, 1);  // on the registration's label
  EXPECT_EQ(taken(), Log{"MetaRsp 0 9 13 31 00 00 02 0d 21"});
  changed(0, 9);  // the registration is over
  EXPECT_EQ(taken(), Log{});
  phone_vendor(0, 9, kNotify, register_event(0x0D));
  take();
  rc_close(kA, 0, 8);
  take();
  changed(0, 9);  // no RC connection
  EXPECT_EQ(taken(), Log{});
  changed(7, 9);  // no block of that handle
  changed(200, 9);
  EXPECT_EQ(taken(), Log{});
}

TEST_F(BtifRcTarget, PlayWhileA2dpIsDownIsKeptUntilItComesUpOrAPauseForgetsIt) {
  UinputRecorder rec({"/dev/uinput"}, 5);
  install_target();
  connect_a();
  freeze_clock();
  g_av_connected = false;
  phone_key(0, 0x44, 0);  // remembered
  phone_key(0, 0x44, 1);  // ignored
  pass_ms(500);
  EXPECT_TRUE(rec.events().empty());
  phone_key(0, 0x46, 0);  // the PAUSE forgets the PLAY and goes nowhere
  g_av_connected = true;
  on_btif([] { btif_rc_check_handle_pending_play(kA, true); });
  pass_ms(1000);
  EXPECT_TRUE(rec.events().empty());

  // Remembered, then A2DP opens: the PLAY reaches the key handling 200 ms
  // later, its release 100 ms after that (dropped by the PLAY's quirk).
  g_av_connected = false;
  phone_key(0, 0x44, 0);
  g_av_connected = true;
  on_btif([] { btif_rc_check_handle_pending_play(kB, true); });  // no block: nothing
  on_btif([] { btif_rc_check_handle_pending_play(kA, true); });
  pass_ms(190);
  EXPECT_TRUE(rec.events().empty());
  pass_ms(20);
  ASSERT_EQ(rec.events().size(), 2u);
  EXPECT_EQ(rec.events()[0].code, KEY_PLAYCD);
  EXPECT_EQ(rec.events()[0].value, 1);
  pass_ms(30);
  ASSERT_EQ(rec.events().size(), 4u);
  EXPECT_EQ(rec.events()[2].value, 0);
  pass_ms(500);
  EXPECT_EQ(rec.events().size(), 4u);
  // The mark is gone: another open replays nothing.
  on_btif([] { btif_rc_check_handle_pending_play(kA, true); });
  pass_ms(500);
  EXPECT_EQ(rec.events().size(), 4u);

  // An open that failed only clears the mark.
  g_av_connected = false;
  phone_key(0, 0x44, 0);
  g_av_connected = true;
  on_btif([] { btif_rc_check_handle_pending_play(kA, false); });
  pass_ms(500);
  on_btif([] { btif_rc_check_handle_pending_play(kA, true); });
  pass_ms(500);
  EXPECT_EQ(rec.events().size(), 4u);
}

// A phone that leaves takes its kept PLAY and its replay with it: the next
// phone on the same RC handle gets no key it never pressed.
TEST_F(BtifRcTarget, AClosedPhonesKeptOrReplayedPlayDoesNotReachTheNextPhone) {
  UinputRecorder rec({"/dev/uinput"}, 5);
  install_target();
  freeze_clock();
  const struct {
    const char *what;
    bool replay_started;  // A2DP came up for A before it left
  } cases[] = {{"kept", false}, {"replaying", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    connect_a();
    g_av_connected = false;
    phone_key(0, 0x44, 0);  // kept while A2DP is down
    g_av_connected = true;
    if (c.replay_started) {
      on_btif([] { btif_rc_check_handle_pending_play(kA, true); });
      pass_ms(50);
    }
    rc_close(kA, 0, 8);
    rc_open(kB, 0, kTargetBrowse);
    take();
    const size_t before = rec.events().size();
    on_btif([] { btif_rc_check_handle_pending_play(kB, true); });
    pass_ms(1000);
    EXPECT_EQ(rec.events().size(), before);
    rc_close(kB, 0, 8);
    take();
  }
}

TEST_F(BtifRcTarget, KeysReachTheKeyDeviceAndFastForwardAndRewindTheTargetTable) {
  UinputRecorder rec({"/dev/misc/uinput"}, 0);
  install_target();
  connect_a();
  EXPECT_EQ(rec.opened(), (std::vector<std::string>{"/dev/uinput", "/dev/input/uinput", "/dev/misc/uinput"}));
  EXPECT_EQ(btif_rc_uinput_fd(), 0);
  freeze_clock();

  phone_key(0, 0x49, 0);
  phone_key(0, 0x48, 1);
  EXPECT_EQ(taken(), (Log{"tg pass 49 1", "tg pass 48 0"}));

  // PLAY: down at once, up 30 ms later, the phone's own release dropped.
  phone_key(0, 0x44, 0);
  ASSERT_EQ(rec.events().size(), 2u);
  pass_ms(20);
  phone_key(0, 0x44, 1);
  EXPECT_EQ(rec.events().size(), 2u);
  pass_ms(15);
  // STOP: down and up as the phone sent them.
  phone_key(0, 0x45, 0);
  phone_key(0, 0x45, 1);
  phone_key(0, 0x7E, 0);  // no key
  const std::vector<UinputRecorder::Event> ev = rec.events();
  const struct {
    uint16_t type, code;
    int32_t value;
  } want[] = {{EV_KEY, KEY_PLAYCD, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_PLAYCD, 0}, {EV_SYN, SYN_REPORT, 0},
              {EV_KEY, KEY_STOPCD, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_STOPCD, 0}, {EV_SYN, SYN_REPORT, 0}};
  ASSERT_EQ(ev.size(), std::size(want));
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].type, want[i].type) << i;
    EXPECT_EQ(ev[i].code, want[i].code) << i;
    EXPECT_EQ(ev[i].value, want[i].value) << i;
    EXPECT_EQ(ev[i].size, sizeof(struct input_event)) << i;
  }
  EXPECT_EQ(taken(), Log{});

  // Right after a call PLAY and PAUSE are dropped, unless the phone's class
  // of device says otherwise.
  g_call_ended = true;
  phone_key(0, 0x46, 0);
  EXPECT_EQ(rec.events().size(), ev.size());
  g_cod_matches = true;
  phone_key(0, 0x46, 0);
  EXPECT_EQ(rec.events().size(), ev.size() + 2);
  pass_ms(40);

  rc_close(kA, 0, 8);
  EXPECT_EQ(rec.closed(), std::vector<int>{0});
  EXPECT_EQ(rec.args_of(UI_DEV_DESTROY).size(), 1u);
  EXPECT_EQ(btif_rc_uinput_fd(), -1);
}

TEST_F(BtifRcTarget, TheTargetTableIsSetOnceAndItsCleanupClosesTheDeviceAndClearsTheBlocks) {
  UinputRecorder rec({"/dev/uinput"}, 4);
  install_target();
  EXPECT_EQ(target()->init(&kTargetCallbacks), 5);
  connect_a();
  ASSERT_EQ(btif_rc_uinput_fd(), 4);
  EXPECT_EQ(ctrl()->get_folder_item(kA, 1, 0, 9), 0);
  sync_btif();
  take();
  target()->cleanup();
  EXPECT_EQ(rec.closed(), std::vector<int>{4});
  EXPECT_EQ(btif_rc_uinput_fd(), -1);
  // The blocks are cleared: the peer is not connected any more.
  EXPECT_EQ(ctrl()->get_folder_item(kA, 1, 0, 9), 2);
  EXPECT_EQ(target()->init(&kTargetCallbacks), 0);
  target()->cleanup();
}

TEST_F(BtifRcTarget, TwoPhonesEachGetTheirOwnVolumeAnswersAndShareOneKeyDevice) {
  UinputRecorder rec({"/dev/uinput"}, 6);
  install_target();
  rc_open(kA, 0, kTargetBrowse);
  rc_open(kB, 1, kTargetBrowse);
  take();
  EXPECT_EQ(rec.opened(), std::vector<std::string>{"/dev/uinput"});  // one device, not one per phone
  freeze_clock();
  phone_vendor(0, 3, kNotify, register_event(0x0D));
  phone_vendor(1, 4, kNotify, register_event(0x0D));
  EXPECT_EQ(taken(), (Log{"MetaRsp 0 3 15 31 00 00 02 0d 66", "MetaRsp 1 4 15 31 00 00 02 0d 66"}));
  phone_vendor(1, 5, kControl, set_volume(0x20));
  EXPECT_EQ(taken(), Log{"MetaRsp 1 5 9 50 00 00 01 20"});
  pass_ms(2000);
  EXPECT_EQ(taken(), (Log{"MetaRsp 1 4 13 31 00 00 02 0d 20", "volume 0b 32"}));
  // A's registration still stands and takes the head unit's change.
  EXPECT_EQ(ctrl()->volume_change_rsp(kA, 0x11), 0);
  sync_btif();
  EXPECT_EQ(taken(), Log{"MetaRsp 0 3 13 31 00 00 02 0d 11"});
  phone_key(1, 0x45, 0, kB);
  EXPECT_EQ(rec.events().size(), 2u);
  rc_close(kA, 0, 8);
  rc_close(kB, 1, 8);
  EXPECT_EQ(rec.closed(), std::vector<int>{6});
}

// The key device is shared: it stays while any phone is still connected, so
// that the phone that stays keeps its keys, and goes with the last one.
TEST_F(BtifRcTarget, TheSharedKeyDeviceStaysUntilTheLastPhoneLeaves) {
  const struct {
    const char *what;
    const uint8_t *first;   // the phone that leaves first
    uint8_t first_handle;
    const uint8_t *stays;
    uint8_t stays_handle;
  } cases[] = {{"A leaves first", kA, 0, kB, 1}, {"B leaves first", kB, 1, kA, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    UinputRecorder rec({"/dev/uinput"}, 7);
    install_target();
    rc_open(kA, 0, kTargetBrowse);
    rc_open(kB, 1, kTargetBrowse);
    take();
    rc_close(c.first, c.first_handle, 8);
    EXPECT_TRUE(rec.closed().empty());
    EXPECT_EQ(btif_rc_uinput_fd(), 7);
    phone_key(c.stays_handle, 0x45, 0, c.stays);
    phone_key(c.stays_handle, 0x45, 1, c.stays);
    EXPECT_EQ(rec.events().size(), 4u);
    rc_close(c.stays, c.stays_handle, 8);
    EXPECT_EQ(rec.closed(), std::vector<int>{7});
    EXPECT_EQ(btif_rc_uinput_fd(), -1);
    take();
    target()->cleanup();
  }
}

}  // namespace
