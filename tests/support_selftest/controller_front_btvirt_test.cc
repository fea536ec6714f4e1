// ctest: LABELS=tsan RESOURCE_LOCK=btvirt TIMEOUT=120
// The controller front with the emulated controller behind it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bringup_dialogue.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "h4_client.h"
#include "hcd_file.h"

namespace qxtest {
namespace {

// One front (and its stack-side client) on a btvirt link.
struct FrontOnBtvirt {
  BtvirtLink *link = nullptr;
  std::unique_ptr<ControllerFront> front;
  H4Client host;

  bool start(const BtvirtServer &server, ControllerFront::Options options = ControllerFront::Options()) {
    auto backend = std::make_unique<BtvirtLink>(server.socket_path());
    link = backend.get();
    front = std::make_unique<ControllerFront>(std::move(backend), options);
    std::string error;
    if (!front->start(&error)) {
      ADD_FAILURE() << error;
      return false;
    }
    return host.open(front->slave_path(), 115200);
  }
  // The stack's bring-up without a patch, to get past the vendor phase.
  void skip_bringup() {
    play_bringup(host, {from_hex("01 03 0c 00"), update_baudrate_3m(), from_hex("01 09 10 00")});
  }
  ~FrontOnBtvirt() {
    host.close();
    front.reset();
  }
};

class BtvirtFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
  }
  BtvirtServer server_;
};

TEST_F(BtvirtFrontTest, ResetAndReadBdAddrReachTheEmulatedController) {
  FrontOnBtvirt a;
  ASSERT_TRUE(a.start(server_));
  auto reset = a.host.command(0x0C03, {}, kAnswerWait);
  ASSERT_TRUE(reset);
  EXPECT_EQ(hex(*reset), "04 0e 04 01 03 0c 00");
  auto addr = a.host.command(0x1009, {}, kAnswerWait);
  ASSERT_TRUE(addr);
  EXPECT_EQ(hex(*addr), "04 0e 0a 01 09 10 00 42 00 00 01 aa 00");  // 00:AA:01:00:00:42
  auto records = a.front->records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].origin, Origin::kBackend);
  EXPECT_EQ(records[3].origin, Origin::kBackend);
  EXPECT_FALSE(a.front->in_vendor_phase());  // the chip has an address of its own
  EXPECT_TRUE(a.front->violations().empty()) << a.front->violations().front();
}

TEST_F(BtvirtFrontTest, BringupWithAPatchMixesFrontAndEmulatorAnswers) {
  FrontOnBtvirt a;
  ASSERT_TRUE(a.start(server_));
  auto patch = sample_patch(2);
  auto commands = bringup_commands(patch);
  auto answers = play_bringup(a.host, commands);
  ASSERT_EQ(answers.size(), commands.size());
  EXPECT_EQ(hex(answers.back()), "04 0e 0a 01 09 10 00 42 00 00 01 aa 00");
  EXPECT_EQ(a.front->from_host(), commands);

  std::vector<Origin> origins;
  for (const auto &r : a.front->records())
    if (r.direction == Direction::kToHost) origins.push_back(r.origin);
  // Reset and Read BD_ADDR come from the emulator, the rest from the chip.
  std::vector<Origin> want = {Origin::kBackend, Origin::kFront,   Origin::kFront, Origin::kFront,
                              Origin::kFront,   Origin::kFront,   Origin::kFront, Origin::kBackend,
                              Origin::kFront,   Origin::kBackend};
  EXPECT_EQ(origins, want);
  EXPECT_TRUE(a.front->violations().empty()) << a.front->violations().front();
  EXPECT_EQ(a.front->chip_speed(), 3000000u);

  // After the bring-up Read Local Name is the emulator's (its name is empty).
  auto name = a.host.command(0x0C14, {}, kAnswerWait);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, h4::command_complete(0x0C14, Bytes(249, 0)));
}

TEST_F(BtvirtFrontTest, CommandsTheEmulatorDoesNotKnowAreFlaggedUnlessAllowed) {
  FrontOnBtvirt a;
  ASSERT_TRUE(a.start(server_));
  a.skip_bringup();
  // Role Discovery, which btvirt cannot emulate.
  auto answer = a.host.command(0x0809, {0x01, 0x00}, kAnswerWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(hex(*answer), "04 0f 04 01 01 09 08");
  auto violations = a.front->violations();
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0], "btvirt does not know command 0x0809 (Unknown HCI Command)");

  a.link->allow_unknown(0x0809);
  ASSERT_TRUE(a.host.command(0x0809, {0x01, 0x00}, kAnswerWait));
  EXPECT_EQ(a.front->violations().size(), 1u);
}

TEST_F(BtvirtFrontTest, LeReadBufferSizeIsAnsweredWithACommandComplete) {
  FrontOnBtvirt a;
  ASSERT_TRUE(a.start(server_));
  a.skip_bringup();
  auto answer = a.host.command(0x2002, {}, kAnswerWait);
  ASSERT_TRUE(answer);
  EXPECT_EQ(hex(*answer), "04 0e 07 01 02 20 00 00 00 00");
  EXPECT_TRUE(a.front->violations().empty()) << a.front->violations().front();
}

TEST_F(BtvirtFrontTest, TwoFrontsOnOneServerFindEachOther) {
  FrontOnBtvirt a, b;
  ASSERT_TRUE(a.start(server_));
  ASSERT_TRUE(b.start(server_));
  a.skip_bringup();
  b.skip_bringup();
  auto scan = b.host.command(0x0C1A, {0x03}, kAnswerWait);
  ASSERT_TRUE(scan);
  EXPECT_EQ(hex(*scan), "04 0e 04 01 1a 0c 00");
  // Inquiry: GIAC, 1.28 s, no limit.
  auto status = a.host.command(0x0401, from_hex("33 8b 9e 01 00"), kAnswerWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(h4::answer_status(*status), 0x00);
  auto result = a.host.wait_packet([](const Bytes &p) { return h4::event_code(p) == 0x02; }, kAnswerWait);
  ASSERT_TRUE(result);
  // num(1) bd_addr(6): the second client's address 00:AA:01:01:00:42.
  Bytes params = h4::event_params(*result);
  ASSERT_GE(params.size(), 7u);
  EXPECT_EQ(hex(Bytes(params.begin() + 1, params.begin() + 7)), "42 00 01 01 aa 00");
  auto cancel = a.host.command(0x0402, {}, kAnswerWait);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(hex(*cancel), "04 0e 04 01 02 04 00");
  EXPECT_TRUE(a.front->violations().empty()) << a.front->violations().front();
  EXPECT_TRUE(b.front->violations().empty()) << b.front->violations().front();
}

// btvirt dies when the length timer of an inquiry and its next result
// timer are due at one wake-up (btvirt_server.cc). A thread of a lower
// real-time priority holds btvirt's processor across the end of an inquiry,
// as a busy machine would delay an ordinary process: btvirt still ends the
// inquiry and lives on.
TEST_F(BtvirtFrontTest, AnInquiryEndsWhileTheMachineIsBusyAndTheServerLivesOn) {
  // The busy thread: real-time, one below btvirt, on btvirt's processor.
  cpu_set_t cpu;
  CPU_ZERO(&cpu);
  CPU_SET(sched_getcpu(), &cpu);
  const auto make_busy = [&cpu] {
    sched_param low{};
    low.sched_priority = BtvirtServer::kRealtimePriority - 1;
    return pthread_setaffinity_np(pthread_self(), sizeof cpu, &cpu) == 0 &&
           pthread_setschedparam(pthread_self(), SCHED_FIFO, &low) == 0;
  };
  bool allowed = false;
  std::thread([&] { allowed = make_busy(); }).join();
  if (!allowed) GTEST_SKIP() << "no right to real-time priorities here";
  FrontOnBtvirt a, b;
  ASSERT_TRUE(a.start(server_));
  ASSERT_TRUE(b.start(server_));
  a.skip_bringup();
  b.skip_bringup();
  ASSERT_TRUE(b.host.command(0x0C1A, {0x03}, kAnswerWait));
  ASSERT_EQ(sched_setaffinity(server_.pid(), sizeof cpu, &cpu), 0);

  // Inquiry: GIAC, 1.28 s, no limit. btvirt's result timer runs every
  // 100 ms from the command on; its length timer ends the inquiry 80 ms
  // after the twelfth. The busy thread holds the processor from 20 ms
  // after that one until the fourteenth is due.
  auto status = a.host.command(0x0401, from_hex("33 8b 9e 01 00"), kAnswerWait);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(status);
  ASSERT_EQ(h4::answer_status(*status), 0x00);
  std::thread([&] {
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1220));
    if (!make_busy()) return;
    while (std::chrono::steady_clock::now() < started + std::chrono::milliseconds(1420)) {
    }
  }).join();
  EXPECT_TRUE(a.host.wait_packet([](const Bytes &p) { return h4::event_code(p) == 0x01; }, kAnswerWait))
      << "no Inquiry Complete";
  auto addr = a.host.command(0x1009, {}, kAnswerWait);
  EXPECT_TRUE(addr) << "btvirt is gone";
  EXPECT_EQ(kill(server_.pid(), 0), 0);
  int status_word = 0;
  EXPECT_EQ(waitpid(server_.pid(), &status_word, WNOHANG), 0) << "btvirt ended: status 0x" << std::hex << status_word;
}

TEST(BtvirtServerTest, StopsTheServerAndFreesItsSocket) {
  BtvirtServer server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  std::string path = server.socket_path();
  pid_t pid = server.pid();
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  server.stop();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_NE(kill(pid, 0), 0);  // reaped, gone
  // A second server starts cleanly after it.
  BtvirtServer again;
  ASSERT_TRUE(again.start(&error)) << error;
}

}  // namespace
}  // namespace qxtest
