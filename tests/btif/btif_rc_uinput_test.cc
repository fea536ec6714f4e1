// The AVRCP key device on a recording uinput descriptor: how the device is
// created, what each failing step leaves, the key records, and closing.
#include <gtest/gtest.h>

#include <linux/input.h>
#include <linux/uinput.h>

#include <set>

#include "btif_rc_uinput.h"
#include "log_capture.h"
#include "uinput_recorder.h"

namespace {

using qxtest::UinputRecorder;

TEST(BtifRcUinput, KeyMapHoldsTheSevenKeysWithTheirCodesAndQuirks) {
  struct Row {
    uint8_t op;
    const char *name;
    uint16_t code;
    bool quirk;
  };
  const Row rows[] = {
      {0x44, "PLAY", KEY_PLAYCD, true},          {0x45, "STOP", KEY_STOPCD, false},
      {0x46, "PAUSE", KEY_PAUSECD, true},        {0x4B, "FORWARD", KEY_NEXTSONG, false},
      {0x4C, "BACKWARD", KEY_PREVIOUSSONG, false}, {0x48, "REWIND", KEY_REWIND, false},
      {0x49, "FAST FORWARD", KEY_FASTFORWARD, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const tBTIF_RC_KEY_MAP *k = btif_rc_key_map_find(r.op);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->name, r.name);
    EXPECT_EQ(k->mapped_id, r.code);
    EXPECT_EQ(k->release_quirk, r.quirk);
  }
  EXPECT_EQ(KEY_PLAYCD, 200);
  EXPECT_EQ(KEY_FASTFORWARD, 208);
  for (uint8_t op : {0x00, 0x40, 0x41, 0x47, 0x4A, 0x7E, 0xFF}) EXPECT_EQ(btif_rc_key_map_find(op), nullptr) << int(op);
}

TEST(BtifRcUinput, DeviceIsCreatedOnTheFirstPathThatOpensAsAvrcpOnTheBluetoothBus) {
  UinputRecorder rec({"/dev/input/uinput", "/dev/misc/uinput"}, 9);
  const int fd = init_uinput();
  ASSERT_EQ(fd, 9);
  EXPECT_EQ(btif_rc_uinput_fd(), 9);
  // Probed for write access in order until one answers, then opened in order.
  EXPECT_EQ(rec.accessed(), (std::vector<std::string>{"/dev/uinput", "/dev/input/uinput"}));
  EXPECT_EQ(rec.opened(), (std::vector<std::string>{"/dev/uinput", "/dev/input/uinput"}));
  struct uinput_user_dev dev;
  ASSERT_TRUE(rec.device(&dev));
  EXPECT_STREQ(dev.name, "AVRCP");
  EXPECT_EQ(dev.id.bustype, 5);

  EXPECT_EQ(rec.args_of(UI_SET_EVBIT), (std::vector<unsigned long>{EV_KEY, EV_REL, EV_SYN}));
  const std::vector<unsigned long> keys = rec.args_of(UI_SET_KEYBIT);
  std::vector<unsigned long> want = {KEY_PLAYCD, KEY_STOPCD, KEY_PAUSECD, KEY_NEXTSONG,
                                     KEY_PREVIOUSSONG, KEY_REWIND, KEY_FASTFORWARD};
  for (unsigned long k = 0; k <= 510; ++k) want.push_back(k);
  EXPECT_EQ(keys, want);
  // The device is created last, after every bit is set.
  const std::vector<UinputRecorder::Ioctl> all = rec.ioctls();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().request, static_cast<unsigned long>(UI_DEV_CREATE));
  EXPECT_TRUE(rec.closed().empty());

  close_uinput();
  EXPECT_EQ(rec.args_of(UI_DEV_DESTROY).size(), 1u);
  EXPECT_EQ(rec.closed(), std::vector<int>{9});
  EXPECT_EQ(btif_rc_uinput_fd(), -1);
  close_uinput();  // nothing left to close
  EXPECT_EQ(rec.closed(), std::vector<int>{9});
}

TEST(BtifRcUinput, EachFailingStepGivesMinusOneWithItsLineAndLeavesNoDescriptor) {
  struct Case {
    const char *name;
    UinputRecorder::Fail fail;
    std::vector<std::string> present;
    const char *line;
    bool closes;  // the opened descriptor is closed again
  };
  const Case cases[] = {
      {"NoPathPresent", UinputRecorder::Fail::kNone, {}, "uinput device is not in the system", false},
      {"OpenFails", UinputRecorder::Fail::kOpen, {"/dev/uinput"}, "uinput device open failed", false},
      {"DescriptionNotWritten", UinputRecorder::Fail::kWrite, {"/dev/uinput"}, "Unable to write device information",
       true},
      {"CreateRefused", UinputRecorder::Fail::kCreate, {"/dev/uinput"}, "Unable to create uinput device", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::LogCapture log;
    UinputRecorder rec(c.present, 0);
    rec.fail(c.fail);
    EXPECT_EQ(init_uinput(), -1);
    EXPECT_EQ(btif_rc_uinput_fd(), -1);
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
    EXPECT_TRUE(log.contains("AVRCP: Failed to initialize uinput for AVRCP (-1)")) << log.dump();
    EXPECT_EQ(rec.closed(), c.closes ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_TRUE(rec.args_of(UI_DEV_CREATE).size() <= 1u);
  }
}

TEST(BtifRcUinput, KeysAreWrittenAsInputEventsFollowedBySynReports) {
  UinputRecorder rec({"/dev/uinput"}, 0);
  ASSERT_EQ(init_uinput(), 0);
  send_key(btif_rc_uinput_fd(), KEY_STOPCD, 1);
  send_key(btif_rc_uinput_fd(), KEY_STOPCD, 0);
  send_key(-1, KEY_PLAYCD, 1);  // no device: nothing written
  const std::vector<UinputRecorder::Event> ev = rec.events();
  ASSERT_EQ(ev.size(), 4u);
  const struct {
    uint16_t type, code;
    int32_t value;
  } want[] = {{EV_KEY, KEY_STOPCD, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_STOPCD, 0}, {EV_SYN, SYN_REPORT, 0}};
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].type, want[i].type) << i;
    EXPECT_EQ(ev[i].code, want[i].code) << i;
    EXPECT_EQ(ev[i].value, want[i].value) << i;
    EXPECT_EQ(ev[i].size, sizeof(struct input_event)) << i;
  }
  EXPECT_EQ(btif_rc_input_event_size(), sizeof(struct input_event));
  // A descriptor of 0 is open and is closed.
  close_uinput();
  EXPECT_EQ(rec.closed(), std::vector<int>{0});
  EXPECT_EQ(rec.args_of(UI_DEV_DESTROY).size(), 1u);
}

}  // namespace
