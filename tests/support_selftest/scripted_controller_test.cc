// ctest: LABELS=tsan
// The scripted back end behind the front: steps matched in order, answers at
// once, late, on release or never, malformed answers, standing answers.
#include "scripted_controller.h"

#include <gtest/gtest.h>

#include <memory>

#include "bringup_dialogue.h"
#include "controller_front.h"
#include "h4_client.h"

namespace qxtest {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Drives a scripted controller through the front that serves it: each test scripts steps or
// standing answers, sends H4 packets from the host side over the front's slave path, and compares
// what comes back. The script's own records (unexpected packets, packets received, answers held)
// then show what the host side alone can't see. A test must set up its script before sending,
// since a packet is judged against the step that is next when it arrives.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto script = std::make_unique<ScriptedController>();
    // The raw pointer is taken before the move, because the front owns the script from then on. It
    // stays valid until TearDown resets the front.
    script_ = script.get();
    ControllerFront::Options options;
    options.start_in_vendor_phase = false;
    front_ = std::make_unique<ControllerFront>(std::move(script), options);
    std::string error;
    ASSERT_TRUE(front_->start(&error)) << error;
    ASSERT_TRUE(host_.open(front_->slave_path(), 115200));
  }
  void TearDown() override {
    // The host lets go of the slave path while the front still exists. Resetting the front also
    // destroys the script, so script_ must not be used after it.
    host_.close();
    front_.reset();
  }
  ScriptedController *script_ = nullptr;
  std::unique_ptr<ControllerFront> front_;
  H4Client host_;
};

// H4 bytes: 01 marks a command, then the opcode low byte first (03 0c is 0x0C03), then the
// parameter length. In the answer, 04 marks an event.
const Bytes kReset = from_hex("01 03 0c 00");
const Bytes kResetDone = from_hex("04 0e 04 01 03 0c 00");
const Bytes kReadBufferSize = from_hex("01 05 10 00");
const Bytes kReadVersion = from_hex("01 01 10 00");

TEST_F(ScriptTest, StepsAnswerInOrderAndTheScriptEnds) {
  script_->add(ScriptStep::bytes(kReset).reply(kResetDone));
  // A command step matches on the opcode alone, so the Inquiry below matches whatever its
  // parameters are. A bytes step, as above, names the whole packet.
  script_->add(ScriptStep::command(0x0401)
                   .reply(h4::command_status(0x0401, 0x00))
                   .reply_after(milliseconds(20), h4::event(0x01, {0x00})));
  host_.send(kReset);
  auto a = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, kResetDone);
  host_.send(h4::command(0x0401, from_hex("33 8b 9e 04 00")));
  auto b = host_.read_packet(kAnswerWait);
  auto c = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(b && c);
  EXPECT_EQ(hex(*b), "04 0f 04 00 01 01 04");
  EXPECT_EQ(hex(*c), "04 01 01 00");
  EXPECT_TRUE(script_->wait_done(kAnswerWait));
  EXPECT_TRUE(script_->unexpected().empty());
  EXPECT_TRUE(front_->violations().empty());
}

TEST_F(ScriptTest, LateAnswerComesNotBeforeItsDelay) {
  // The answer belongs to another command, which doesn't matter here: only its arrival time is
  // checked.
  script_->add(ScriptStep::command(0x1005).reply_after(milliseconds(300), kResetDone));
  // Taken before the send, so the measured wait includes the whole delay and can't come out
  // shorter than it.
  auto sent = Clock::now();
  host_.send(kReadBufferSize);
  auto a = host_.read_packet(milliseconds(10000));
  auto waited = Clock::now() - sent;
  ASSERT_TRUE(a);
  EXPECT_GE(waited, milliseconds(300));
}

TEST_F(ScriptTest, StepWithoutAnswersNeverAnswers) {
  script_->add(ScriptStep::command(0x1001));  // never answered
  script_->add(ScriptStep::command(0x1005).reply(h4::command_complete(0x1005, {0x00})));
  host_.send(kReadVersion);
  host_.send(kReadBufferSize);
  auto a = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(a);
  // Both commands were sent before the first read, so an answer to 0x1001 would have shown up
  // here.
  EXPECT_EQ(h4::answered_opcode(*a), 0x1005);  // the first command got nothing
  EXPECT_TRUE(script_->wait_done(kAnswerWait));
  // The script counts as done although its first step gave no answer; silence is that step's whole
  // result.
  EXPECT_FALSE(host_.read_packet(milliseconds(100)));
}

TEST_F(ScriptTest, HeldAnswerWaitsForRelease) {
  script_->add(ScriptStep::command(0x1001).reply_on_release(h4::command_complete(0x1001, {0x00})));
  script_->add(ScriptStep::command(0x1005).reply(h4::command_complete(0x1005, {0x00})));
  host_.send(kReadVersion);
  host_.send(kReadBufferSize);
  auto a = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(a);
  EXPECT_EQ(h4::answered_opcode(*a), 0x1005);
  // A held answer doesn't block the script: the later step has already answered, and the first
  // answer is still waiting.
  EXPECT_EQ(script_->held_count(), 1u);
  script_->release();
  auto b = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(b);
  EXPECT_EQ(h4::answered_opcode(*b), 0x1001);
  EXPECT_EQ(script_->held_count(), 0u);
}

TEST_F(ScriptTest, UnmatchedPacketsAreReportedAndDoNotAdvanceTheScript) {
  script_->add(ScriptStep::acl(0x0042).reply(h4::event(0x13, from_hex("01 42 00 01 00"))));
  host_.send(kReset);
  // Handle 0x0041 with flags 2 goes out as 0x2041, low byte first, hence the "41 20" in the report
  // below.
  host_.send(h4::acl(0x0041, 2, {0x01}));
  host_.send(h4::acl(0x0042, 2, {0x02}));
  auto a = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(a);
  EXPECT_EQ(hex(*a), "04 13 05 01 42 00 01 00");
  // The answer to the third packet has arrived, so the two before it have already been judged and
  // the list is complete.
  auto unexpected = script_->unexpected();
  ASSERT_EQ(unexpected.size(), 2u);
  EXPECT_EQ(unexpected[0], "unexpected 01 03 0c 00 (next step: ACL on handle 0x042)");
  EXPECT_EQ(unexpected[1], "unexpected 02 41 20 01 00 01 (next step: ACL on handle 0x042)");
  // Received packets are counted whether or not they matched a step.
  EXPECT_EQ(script_->received().size(), 3u);
}

TEST_F(ScriptTest, MalformedAnswersArePassedUnchanged) {
  // A Command Complete cut short, then bytes that begin no packet.
  script_->add(ScriptStep::command(0x1005).reply(from_hex("04 0e 00")).reply(h4::junk(5, 0xEE)));
  script_->add(ScriptStep::command(0x0C03).reply(kResetDone));
  host_.send(kReadBufferSize);
  auto a = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(a);
  // The length byte is 0, so this is still a complete H4 packet to the reader, though too short
  // for a Command Complete.
  EXPECT_EQ(hex(*a), "04 0e 00");
  host_.send(kReset);
  auto b = host_.read_packet(kAnswerWait);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, kResetDone);
  // Checked only after the Reset answer: the five bytes lie ahead of it in the stream, so reading
  // that answer makes the client pass over them.
  EXPECT_EQ(host_.junk_bytes(), 5u);
}

TEST_F(ScriptTest, StandingAnswersServeCommandsOutsideTheSteps) {
  script_->answer_always(0x0C03, {kResetDone});
  script_->add(ScriptStep::command(0x1005).reply(h4::command_complete(0x1005, {0x00})));
  host_.send(kReset);
  host_.send(kReadBufferSize);
  host_.send(kReset);
  // One standing entry serves both Resets, and the first Reset leaves the 0x1005 step in place for
  // the next command.
  for (uint16_t op : {0x0C03, 0x1005, 0x0C03}) {
    auto p = host_.read_packet(kAnswerWait);
    ASSERT_TRUE(p);
    EXPECT_EQ(h4::answered_opcode(*p), op);
  }
  EXPECT_TRUE(script_->unexpected().empty());
}

TEST_F(ScriptTest, BringupPresetAnswersTheStacksBringupCommands) {
  script_->answer_bringup();
  struct Case {
    const char *command;
    const char *answer;
  };
  const Case cases[] = {
      {"01 03 0c 00", "04 0e 04 01 03 0c 00"},
      {"01 05 10 00", "04 0e 0b 01 05 10 00 fd 03 40 08 00 0a 00"},
      {"01 33 0c 07 9b 06 ff 14 00 0a 00", "04 0e 04 01 33 0c 00"},
      {"01 01 10 00", "04 0e 0c 01 01 10 00 06 00 10 06 0f 00 06 41"},
      {"01 09 10 00", "04 0e 0a 01 09 10 00 01 00 00 1b 24 43"},
      {"01 04 10 01 00", "04 0e 0e 01 04 10 00 00 01 ff fe 8f fe d8 3f 5b 87"},
      {"01 04 10 01 01", "04 0e 0e 01 04 10 00 01 01 01 00 00 00 00 00 00 00"},
      {"01 56 0c 01 01", "04 0e 04 01 56 0c 00"},
      {"01 02 20 00", "04 0e 07 01 02 20 00 00 00 00"},
  };
  for (const auto &c : cases) {
    host_.send(from_hex(c.command));
    auto p = host_.read_packet(kAnswerWait);
    ASSERT_TRUE(p) << c.command;
    // Passing the expected text through from_hex and hex gives both sides the same format, so a
    // mismatch prints readable bytes.
    EXPECT_EQ(hex(*p), hex(from_hex(c.answer))) << c.command;
  }
  // Read Local Name gives back the name written last.
  Bytes name(248, 0);
  std::string text = "Head Unit";
  std::copy(text.begin(), text.end(), name.begin());
  host_.send(h4::command(0x0C13, name));
  // The write's own answer is taken off the line before the read command goes out.
  ASSERT_TRUE(host_.read_packet(kAnswerWait));
  auto read = host_.command(0x0C14, {}, kAnswerWait);
  ASSERT_TRUE(read);
  // 249 is one status byte (0) plus the 248-byte name field, so the text starts at index 1 and
  // zeros fill the rest.
  Bytes expected(249, 0);
  std::copy(text.begin(), text.end(), expected.begin() + 1);
  EXPECT_EQ(*read, h4::command_complete(0x0C14, expected));
  EXPECT_TRUE(script_->unexpected().empty());
}

}  // namespace
}  // namespace qxtest
