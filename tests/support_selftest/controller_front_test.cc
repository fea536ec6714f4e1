// ctest: LABELS=tsan
// The controller front on its own (a script behind it): the vendor dialogue,
// the speed model and its checks, the vendor command table, faults.
#include "controller_front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bringup_dialogue.h"
#include "emulation.h"
#include "h4_client.h"
#include "hcd_file.h"
#include "scripted_controller.h"

namespace qxtest {
namespace {

using std::chrono::milliseconds;

// Tests start the front themselves rather than in SetUp, so each can set its options first and the
// table tests can start a fresh front per row. What host_ writes goes over the line to front_,
// which answers it itself or hands it to the script behind it.
class FrontTest : public ::testing::Test {
 protected:
  void start(ControllerFront::Options options = ControllerFront::Options()) {
    auto script = std::make_unique<ScriptedController>();
    // The raw pointer is taken before the move, because the unique_ptr is empty afterwards. It may
    // be used only as long as front_ lives.
    script_ = script.get();
    front_ = std::make_unique<ControllerFront>(std::move(script), options);
    std::string error;
    ASSERT_TRUE(front_->start(&error)) << error;
    // 115200 is the speed the chip boots at; a host at another speed would have its first command
    // recorded as a violation.
    ASSERT_TRUE(host_.open(front_->slave_path(), 115200));
  }
  // Skips the dialogue: the vendor phase is already over, so standard commands that the front does
  // not answer itself go to the script from the first one on.
  void start_after_bringup() {
    ControllerFront::Options options;
    options.start_in_vendor_phase = false;
    start(options);
  }
  // The table tests also call this at the end of a row, so it can run twice with no start() in
  // between. Closing a closed host and resetting an empty pointer must both stay harmless.
  void TearDown() override {
    host_.close();
    front_.reset();
  }
  // Sends the commands, then a vendor command the chip does not know, and
  // returns every packet that arrived before the answer to that one. The
  // front answers in order, so anything it was going to say about the
  // commands has been said by then.
  std::vector<Bytes> exchange(const std::vector<Bytes> &commands) {
    // The commands go out back to back, without waiting for answers or credits. That lets a test
    // drop an answer or withhold a credit and still get to the fence.
    for (const auto &c : commands) host_.send(c);
    host_.send(h4::command(kFence));
    std::vector<Bytes> got;
    for (;;) {
      auto p = host_.read_packet(kAnswerWait);
      // A timeout fails the test and ends the loop, but what was collected is still returned for
      // the caller's own checks.
      if (!p) {
        ADD_FAILURE() << "no answer to the fence";
        return got;
      }
      // The whole packet is compared, so an answer to the fence with another status would be
      // collected like any other. An unknown vendor command adds no violation, which keeps the
      // fence out of the counts the tests compare.
      if (*p == h4::command_complete(kFence, {h4::kStatusUnknownCommand})) return got;
      got.push_back(*p);
    }
  }
  // The top six bits, 0x3F, put the opcode in the vendor group. A test must not send it or arm a
  // fault on it, or exchange() would stop early or time out.
  static constexpr uint16_t kFence = 0xFCFF;

  ScriptedController *script_ = nullptr;
  std::unique_ptr<ControllerFront> front_;
  H4Client host_;
};

// The return parameters are a status byte and a 248-byte name field, 249 in all. Zero filling
// gives status 0 and pads the name; the name goes in at offset 1 and must not exceed 248
// characters, as the copy checks no bounds.
Bytes local_name_answer(const std::string &name) {
  Bytes ret(249, 0);
  std::copy(name.begin(), name.end(), ret.begin() + 1);
  return h4::command_complete(0x0C14, ret);
}

// Plays the full dialogue with a three-record patch: eleven commands, each answered once and in
// order. The speed is raised twice, because launching the patch drops the chip back to 115200.
TEST_F(FrontTest, BringupWithAPatchIsAnsweredAndEveryCommandArrivesAtTheChipSpeed) {
  start();
  auto patch = sample_patch(3);
  auto commands = bringup_commands(patch);
  auto answers = play_bringup(host_, commands);

  std::vector<Bytes> expected = {from_hex("04 0e 04 01 03 0c 00"), from_hex("04 0e 04 01 18 fc 00"),
                                 local_name_answer("BCM43241B0"), from_hex("04 0e 04 01 2e fc 00")};
  for (int i = 0; i < 3; ++i) expected.push_back(from_hex("04 0e 04 01 4c fc 00"));
  expected.push_back(from_hex("04 0e 04 01 4e fc 00"));
  expected.push_back(from_hex("04 0e 04 01 03 0c 00"));
  expected.push_back(from_hex("04 0e 04 01 18 fc 00"));
  // The address in the Read BD_ADDR answer is least significant byte first, so these bytes stand
  // for 43:24:1b:00:00:01.
  expected.push_back(from_hex("04 0e 0a 01 09 10 00 01 00 00 1b 24 43"));
  ASSERT_EQ(answers.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(hex(answers[i]), hex(expected[i])) << "answer " << i;
  EXPECT_EQ(answers[2].size(), 255u);  // 248-byte name field

  EXPECT_EQ(front_->from_host(), commands);
  // The chip's speed when each command arrived.
  std::vector<uint32_t> chip_speeds, host_speeds;
  // The records hold both directions, so the answers are skipped to line the speeds up with the
  // commands.
  for (const auto &r : front_->records()) {
    if (r.direction != Direction::kFromHost) continue;
    chip_speeds.push_back(r.chip_speed);
    host_speeds.push_back(r.host_speed);
  }
  // A command that changes the speed still arrives at the old one. Reset and Update Baudrate come
  // at 115200, the next six (name, download, three records, launch) at 3000000, then Reset and
  // Update Baudrate at 115200 again and Read BD_ADDR at 3000000.
  std::vector<uint32_t> want = {115200, 115200, 3000000, 3000000, 3000000, 3000000, 3000000,
                                3000000, 115200, 115200, 3000000};
  EXPECT_EQ(chip_speeds, want);
  EXPECT_EQ(host_speeds, want);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(front_->violations().empty()) << front_->violations().front();

  std::vector<Bytes> records;
  for (const auto &r : patch) records.push_back(hcd_record_packet(r));
  EXPECT_EQ(front_->patch_records(), records);
  EXPECT_EQ(front_->chip_speed(), 3000000u);
  EXPECT_FALSE(front_->in_vendor_phase());
  EXPECT_TRUE(script_->received().empty());  // the script starts after the bring-up
}

TEST_F(FrontTest, CommandsAtAnotherSpeedThanTheChipsAreFlagged) {
  struct Case {
    const char *name;
    // The first flag makes the host follow the chip up after Update Baudrate, the second makes it
    // follow the chip down after the launch.
    HostSpeeds speeds;
    bool raise_early;
    const char *command;  // the first one sent at the wrong speed
    uint32_t line, chip;
  };
  const Case cases[] = {
      {"name read before following the speed up", {false, true}, false, "0x0c14", 115200, 3000000},
      {"reset after launch without following the speed down", {true, false}, false, "0x0c03", 3000000, 115200},
      {"speed raised before the update is answered", {true, true}, true, "0xfc18", 3000000, 115200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    start();
    auto commands = bringup_commands(sample_patch(1));
    // Reset is sent by hand at 115200 and then taken off the list. The dialogue therefore opens
    // with Update Baudrate on a line already at 3000000 while the chip is still at 115200.
    if (c.raise_early) {
      host_.send(commands[0]);
      ASSERT_TRUE(host_.read_packet(kAnswerWait));
      host_.set_speed(3000000);
      commands.erase(commands.begin());
    }
    play_bringup(host_, commands, c.speeds);
    auto violations = front_->violations();
    ASSERT_FALSE(violations.empty());
    // Only the first violation is compared, since later commands sent at the wrong speed may add
    // their own. The line's speed passes through baud_as_read, the chip's is printed as it is.
    EXPECT_EQ(violations.front(), std::string("command ") + c.command + " at " +
                                       std::to_string(qxtest::baud_as_read(c.line)) +
                                       " baud while the controller is at " + std::to_string(c.chip));
    // Each row needs a new front, or the violations and the chip speed of the last row would carry
    // over.
    TearDown();
  }
}

// Without a patch there is no launch, so the chip stays at 3000000 and Write BD_ADDR is what
// closes the vendor phase. The address travels least significant byte first: 66 55 44 33 22 11 is
// adopted as 11:22:33:44:55:66.
TEST_F(FrontTest, NoPatchBringupEndsAtWriteBdAddrAndTheAddressIsAdopted) {
  start();
  std::vector<Bytes> commands = {from_hex("01 03 0c 00"), update_baudrate_3m(), from_hex("01 14 0c 00"),
                                 from_hex("01 01 fc 06 66 55 44 33 22 11")};
  auto answers = play_bringup(host_, commands);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(hex(answers[3]), "04 0e 04 01 01 fc 00");
  EXPECT_FALSE(front_->in_vendor_phase());
  EXPECT_EQ(front_->written_address(), (BdAddr{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(front_->chip_speed(), 3000000u);

  // The stack's later Read BD_ADDR gets the written address from the front.
  auto addr = host_.command(0x1009, {}, kAnswerWait);
  ASSERT_TRUE(addr);
  EXPECT_EQ(hex(*addr), "04 0e 0a 01 09 10 00 66 55 44 33 22 11");
  // Other standard commands now reach the script.
  host_.send(from_hex("01 14 0c 00"));
  // The command crosses to the front's side on its own time, so the test waits before it looks.
  // That this is the first command the script holds also shows that Read BD_ADDR was not passed
  // on.
  ASSERT_TRUE(script_->wait_received(1, kAnswerWait));
  EXPECT_EQ(script_->received().front(), from_hex("01 14 0c 00"));
  EXPECT_TRUE(front_->violations().empty());
}

// Reading an all-zero address does not end the vendor phase, unlike the read of a real one in the
// patch dialogue; the write that follows does.
TEST_F(FrontTest, ChipWithoutAnAddressKeepsTheBringupOpenUntilOneIsWritten) {
  ControllerFront::Options options;
  options.otp_address = {};
  start(options);
  host_.set_speed(115200);
  auto answers = play_bringup(host_, {from_hex("01 03 0c 00"), update_baudrate_3m(), from_hex("01 09 10 00")});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(hex(answers[2]), "04 0e 0a 01 09 10 00 00 00 00 00 00 00");
  EXPECT_TRUE(front_->in_vendor_phase());
  play_bringup(host_, {from_hex("01 01 fc 06 01 02 03 04 05 06")});
  EXPECT_FALSE(front_->in_vendor_phase());
}

TEST_F(FrontTest, PowerCycleReturnsTheChipToItsBootState) {
  start();
  play_bringup(host_, {from_hex("01 03 0c 00"), update_baudrate_3m(), from_hex("01 01 fc 06 01 02 03 04 05 06")});
  // Without this check the test could pass on a chip that had never left its boot speed.
  ASSERT_EQ(front_->chip_speed(), 3000000u);
  front_->power_cycle();
  EXPECT_EQ(front_->chip_speed(), 115200u);
  EXPECT_TRUE(front_->in_vendor_phase());
  EXPECT_FALSE(front_->written_address());
  // The power cycle changes only the chip's side. The host is still at 3000000 and has to come
  // down itself, or the next Reset would be flagged.
  host_.set_speed(115200);
  auto answers = play_bringup(host_, {from_hex("01 03 0c 00"), from_hex("01 14 0c 00")});
  ASSERT_EQ(answers.size(), 2u);
  // An answer from the front to the name read shows the vendor phase is open again; after the
  // bring-up this command would go to the script.
  EXPECT_EQ(answers[1], local_name_answer("BCM43241B0"));
  EXPECT_TRUE(front_->violations().empty()) << front_->violations().front();
}

TEST_F(FrontTest, ChipNameIsConfigurable) {
  ControllerFront::Options options;
  options.chip_name = "BCM4354A2 37.4 MHz";
  start(options);
  auto name = host_.command(0x0C14, {}, kAnswerWait);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, local_name_answer("BCM4354A2 37.4 MHz"));
}

// The order matters: a leading Reset would be answered by the front as part of the dialogue.
// Coming after 0x1005, which has ended the vendor phase, the same Reset reaches the script.
TEST_F(FrontTest, FirstStandardCommandOutsideTheBringupEndsIt) {
  start();
  host_.send(from_hex("01 05 10 00"));
  host_.send(from_hex("01 03 0c 00"));
  ASSERT_TRUE(script_->wait_received(2, kAnswerWait));
  EXPECT_EQ(script_->received(), (std::vector<Bytes>{from_hex("01 05 10 00"), from_hex("01 03 0c 00")}));
  EXPECT_FALSE(front_->in_vendor_phase());
}

// A known command with a wrong parameter count gets status 0x12 and a violation, as with sleep
// mode at 11 bytes instead of 12. An unknown opcode gets status 0x01 and no violation.
TEST_F(FrontTest, VendorCommandsAreAnsweredByTheChip) {
  struct Case {
    const char *name;
    const char *command;
    const char *answer;
    bool violation;
  };
  const Case cases[] = {
      {"I2S/PCM narrowband", "01 6d fc 04 01 01 00 02", "04 0e 04 01 6d fc 00", false},
      {"wideband speech mSBC", "01 7e fc 03 01 02 00", "04 0e 04 01 7e fc 00", false},
      {"wideband speech off", "01 7e fc 01 00", "04 0e 04 01 7e fc 00", false},
      {"sleep mode on", "01 27 fc 0c 01 01 01 01 01 00 00 00 00 00 00 01", "04 0e 04 01 27 fc 00", false},
      {"RF receive test", "01 4b fc 15 00 0a 00 01 66 55 44 33 22 11 27 ff ff ff 00 00 0c 00 00 00 00",
       "04 0e 04 01 4b fc 00", false},
      {"RF carrier", "01 14 fc 07 00 27 01 00 07 00 00", "04 0e 04 01 14 fc 00", false},
      {"RF transmit test", "01 51 fc 10 00 00 00 00 00 00 01 27 01 00 03 11 00 07 00 00", "04 0e 04 01 51 fc 00",
       false},
      {"ACL priority high", "01 1a fd 04 01 00 01 01", "04 0e 04 01 1a fd 00", false},
      {"a vendor command the chip does not know", "01 99 fc 00", "04 0e 04 01 99 fc 01", false},
      {"sleep mode one byte short", "01 27 fc 0b 01 01 01 01 01 00 00 00 00 00 00", "04 0e 04 01 27 fc 12", true},
      {"Write BD_ADDR without an address", "01 01 fc 00", "04 0e 04 01 01 fc 12", true},
  };
  start_after_bringup();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // One front serves all the rows, so its violations add up and a row can only be judged by
    // whether the count grew.
    size_t violations_before = front_->violations().size();
    auto got = exchange({from_hex(c.command)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hex(got[0]), hex(from_hex(c.answer)));
    EXPECT_EQ(front_->violations().size() > violations_before, c.violation);
  }
  EXPECT_TRUE(script_->received().empty());
}

TEST_F(FrontTest, TransmitTestWithALengthByteShortOfItsParametersIsFlagged) {
  start_after_bringup();
  // Length byte 11 in front of 16 parameter bytes: the last 5 begin no packet.
  auto got = exchange({from_hex("01 51 fc 0b 00 00 00 00 00 00 01 27 01 00 03 11 00 07 00 00")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(hex(got[0]), "04 0e 04 01 51 fc 12");
  auto violations = front_->violations();
  // The short command is flagged first, then the leftover bytes 11 00 07 00 00. The fence's
  // leading 01 starts a new packet after them, so the stream is back in step.
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_EQ(violations[0], "RF transmit test 0xfc51 with 11 parameter bytes");
  EXPECT_EQ(violations[1], "5 bytes from the stack that begin no packet");
}

// The answer has three parameter bytes, a credit of 1 and opcode 0x0000, and carries no status
// byte.
TEST_F(FrontTest, LivenessProbeIsAnsweredWithACompleteForOpcodeZero) {
  start_after_bringup();
  auto answer = host_.command(0x0000, {}, kAnswerWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(hex(*answer), "04 0e 03 01 00 00");
  EXPECT_TRUE(script_->received().empty());
}

TEST_F(FrontTest, ArmedFaultsAnswerWithTheBytesAsked) {
  struct Case {
    const char *name;
    std::function<void(ControllerFront &)> arm;
    std::vector<const char *> commands;
    // In order of arrival. Empty means that nothing but the answer to the fence may come.
    std::vector<const char *> answers;
  };
  const Case cases[] = {
      {"non-zero status in a Command Complete", [](ControllerFront &f) { f.fail_command(0xFC2E, 0x0C); },
       {"01 2e fc 00"}, {"04 0e 04 01 2e fc 0c"}},
      {"non-zero status in a Command Status",
       [](ControllerFront &f) { f.fail_command_with_status_event(0xFC6D, 0x0C); }, {"01 6d fc 04 01 01 00 02"},
       {"04 0f 04 0c 01 6d fc"}},
      {"no answer", [](ControllerFront &f) { f.drop_command(0xFC6D); }, {"01 6d fc 04 01 01 00 02"}, {}},
      {"Command Complete of length 0", [](ControllerFront &f) { f.replace_answer(0xFC18, from_hex("04 0e 00")); },
       {"01 18 fc 06 00 00 c0 c6 2d 00"}, {"04 0e 00"}},
      {"withheld credit, then a late credit",
       [](ControllerFront &f) {
         // The answer itself grants 0 credits, and a Command Complete for opcode 0 then grants 1.
         // Both are armed as one run of bytes, which the host reads as two packets.
         Bytes b = h4::command_complete(0xFC6D, {0x00}, 0);
         Bytes credit = from_hex("04 0e 03 01 00 00");
         b.insert(b.end(), credit.begin(), credit.end());
         f.replace_answer(0xFC6D, b);
       },
       {"01 6d fc 04 01 01 00 02"}, {"04 0e 04 00 6d fc 00", "04 0e 03 01 00 00"}},
      {"hardware error after the answer",
       [](ControllerFront &f) { f.append_after_answer(0xFC6D, h4::hardware_error(0x01)); },
       {"01 6d fc 04 01 01 00 02"}, {"04 0e 04 01 6d fc 00", "04 10 01 01"}},
      {"only the second occurrence fails", [](ControllerFront &f) { f.fail_command(0xFC6D, 0x12, 2); },
       {"01 6d fc 04 01 01 00 02", "01 6d fc 04 01 01 00 02", "01 6d fc 04 01 01 00 02"},
       {"04 0e 04 01 6d fc 00", "04 0e 04 01 6d fc 12", "04 0e 04 01 6d fc 00"}},
      {"every occurrence fails", [](ControllerFront &f) { f.fail_command(0xFC6D, 0x03, 0); },
       {"01 6d fc 04 01 01 00 02", "01 6d fc 04 01 01 00 02"}, {"04 0e 04 01 6d fc 03", "04 0e 04 01 6d fc 03"}},
      {"a standard command fails in front of the back end", [](ControllerFront &f) { f.fail_command(0x0C03, 0x1F); },
       {"01 03 0c 00"}, {"04 0e 04 01 03 0c 1f"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are armed on a running front, and a new one per row keeps an armed fault or an
    // occurrence count from reaching the next row.
    start_after_bringup();
    c.arm(*front_);
    std::vector<Bytes> commands, answers;
    for (const char *s : c.commands) commands.push_back(from_hex(s));
    for (const char *s : c.answers) answers.push_back(from_hex(s));
    auto got = exchange(commands);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(got.size(), answers.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(hex(got[i]), hex(answers[i]));
    EXPECT_TRUE(script_->received().empty());
    TearDown();
  }
}

TEST_F(FrontTest, FailedUpdateBaudrateLeavesTheChipAtItsSpeed) {
  start();
  front_->fail_command(0xFC18, 0x0C);
  // The flags keep the host at 115200 after Update Baudrate, in step with a chip that refused the
  // change.
  auto answers = play_bringup(host_, {from_hex("01 03 0c 00"), update_baudrate_3m()}, {false, true});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(hex(answers[1]), "04 0e 04 01 18 fc 0c");
  EXPECT_EQ(front_->chip_speed(), 115200u);
}

TEST_F(FrontTest, SilencedChipAnswersNothingUntilResumed) {
  start_after_bringup();
  // The script is primed to answer Reset, so the silence below can only come from the front.
  script_->answer_always(0x0C03, {h4::command_complete(0x0C03, {0x00})});
  front_->silence_from(0xFC6D);
  host_.send(from_hex("01 6d fc 04 01 01 00 02"));
  host_.send(from_hex("01 00 00 00"));
  host_.send(from_hex("01 03 0c 00"));
  // Waits until the front has taken in the last of the three commands; otherwise the quiet 200 ms
  // could just mean they had not arrived yet. Commands are still recorded during the silence.
  ASSERT_TRUE(front_->wait_for_host_command(0x0C03, kAnswerWait));
  EXPECT_FALSE(host_.read_packet(milliseconds(200)));
  EXPECT_TRUE(script_->received().empty());  // nothing reaches the back end either
  EXPECT_EQ(front_->host_opcodes(), (std::vector<uint16_t>{0xFC6D, 0x0000, 0x0C03}));

  front_->resume();
  auto answer = host_.command(0x0C03, {}, kAnswerWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(hex(*answer), "04 0e 04 01 03 0c 00");
}

TEST_F(FrontTest, InjectedJunkHardwareErrorAndMalformedAclReachTheStackAsBuilt) {
  start_after_bringup();
  // The ACL length, 7, is true; only the L2CAP length inside it claims 0xFFFF bytes where 3
  // follow.
  Bytes bad_acl = h4::acl(0x0001, 2, h4::l2cap_frame(0x0040, {0x01, 0x02, 0x03}, 0xFFFF));
  front_->inject(h4::junk(2049));
  front_->inject(h4::hardware_error(0x42));
  front_->inject(bad_acl);
  auto first = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(*first), "04 10 01 42");
  // read_packet() passes over the junk to reach the hardware error and counts what it skipped.
  EXPECT_EQ(host_.junk_bytes(), 2049u);
  auto second = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(hex(*second), "02 01 20 07 00 ff ff 40 00 01 02 03");

  auto to_host = front_->records();
  // No command was sent, so the records are the three injections, with the junk kept as a single
  // entry.
  ASSERT_EQ(to_host.size(), 3u);
  EXPECT_TRUE(to_host[0].junk);
  EXPECT_EQ(to_host[0].bytes.size(), 2049u);
  EXPECT_EQ(to_host[0].origin, Origin::kInjected);
}

TEST_F(FrontTest, UnpluggedChipEndsTheStacksLine) {
  start_after_bringup();
  // Shows that the line worked before the unplugging, so the missing answer below is due to it.
  ASSERT_TRUE(host_.command(0x0000, {}, kAnswerWait));
  front_->unplug();
  EXPECT_TRUE(front_->unplugged());
  host_.send(from_hex("01 00 00 00"));
  EXPECT_FALSE(host_.read_packet(kAnswerWait));
  // Tells a line that has ended from a chip that is merely silent, which read_packet() alone would
  // not.
  EXPECT_TRUE(host_.line_gone());
}

}  // namespace
}  // namespace qxtest
