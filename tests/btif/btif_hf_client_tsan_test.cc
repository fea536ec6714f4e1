// ctest: LABELS=tsan TIMEOUT=600
// The hands-free unit's HAL from the product's threads while the stack and
// the BTIF task work, on the scripted controller with a scripted phone
// (hf_hal_world.h); under ThreadSanitizer any race between them is a
// report. The product's init and cleanup alternate while the phone searches
// the unit's records and opens and closes the unit's channel: every search
// finds no record or the whole one. A product thread calls the guarded
// commands in a loop while the phone's connections open, reach their
// service level and are lost: every result is one the slots give.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hf_hal_world.h"
#include "thread_timers.h"

namespace {

using namespace qxtest;
using namespace std::chrono_literals;

// A thread of the case, stopped and joined however the case ends.
class CaseThread {
 public:
  explicit CaseThread(std::function<void(const std::atomic<bool> &stop)> body)
      : thread_([this, body = std::move(body)] { body(stop_); }) {}
  ~CaseThread() { join(); }
  void join() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HfClientTsan : public HfHalWorld {
 protected:
  // The phone's link, brought up again when the unit dropped it.
  void phone_link_kept() {
    bool up;
    {
      std::lock_guard<std::mutex> lock(peers_->mu);
      up = peers_->links.count(handle_of(kPhone)) != 0;
    }
    if (!up) incoming_link(kPhone);
  }
};

TEST_F(HfClientTsan, InitAndCleanupAlternateWhileThePhoneSearchesAndOpensTheUnitsChannel) {
  ASSERT_NO_FATAL_FAILURE(incoming_link(kPhone));
  const std::optional<Bytes> whole = gateway_->search(0x111E);
  ASSERT_TRUE(whole.has_value());
  ASSERT_GT(whole->size(), 2u) << "the enabled unit's record";
  const Bytes none = sdpwire::seq(Bytes{});

  gateway_->set_reporting(false);
  std::atomic<int> searched{0}, found{0}, opened{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  CaseThread phone([&](const std::atomic<bool> &stop) {
    while (!stop.load()) {
      phone_link_kept();
      gateway_->answer_unit_requests();
      if (const std::optional<Bytes> got = gateway_->search(0x111E, 3s)) {
        ++searched;
        if (got->size() == whole->size()) {
          ++found;
        } else if (*got != none) {
          std::lock_guard<std::mutex> lock(mu);
          wrong.push_back(rfcomm::hex(*got));
        }
      }
      const uint8_t scn = unit_scn();
      if (scn != 0 && gateway_->opens_channel(scn, 3s)) ++opened;
      gateway_->answer_unit_requests();
      gateway_->closes_all(3s);
    }
  });
  for (int round = 0; round < 8; ++round) {
    hf_->cleanup();
    std::this_thread::sleep_for(40ms);
    ASSERT_EQ(hf_->init(HfClientRecorder::table(), 1), 0);
    std::this_thread::sleep_for(40ms);
  }
  phone.join();
  EXPECT_TRUE(wrong.empty()) << "searches that found part of a record: " << ::testing::PrintToString(wrong);
  EXPECT_GT(searched.load(), 0);
  EXPECT_GT(found.load(), 0) << "no search met the unit enabled";

  // The unit is enabled again: its record is whole and the phone connects.
  ASSERT_TRUE(wait_until([] { return unit_scn() != 0; }));
  gateway_->set_reporting(true);
  gateway_->answer_unit_requests();
  settle();
  ASSERT_NO_FATAL_FAILURE(phone_link_kept());
  const std::optional<Bytes> after = gateway_->search(0x111E);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), whole->size());
  take_lines();
  ASSERT_TRUE(gateway_->opens_channel(unit_scn()));
  ASSERT_NO_FATAL_FAILURE(refuse_service_search());
  gateway_->serve_slc(0x0000);
  EXPECT_TRUE(HfClientRecorder::wait_for("connection_state_cb(" + phone_text() + ", 3,"));
  phone_link_lost(0x08);
  EXPECT_TRUE(wait_line(state_line(0, 10)));
  take_lines();
  expect_pools_back();
}

TEST_F(HfClientTsan, GuardedCommandsFromTheProductWhileConnectionsOpenAndClose) {
  std::atomic<int> calls{0}, accepted{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  CaseThread product([&](const std::atomic<bool> &stop) {
    while (!stop.load()) {
      const int results[] = {
          hf_->dial(kPhone, "123"),
          hf_->query_current_calls(kPhone),
          hf_->volume_control(kPhone, 0, 8),
          hf_->handle_call_action(kPhone, 1, 0),
          hf_->send_dtmf(kPhone, '5'),
      };
      for (int r : results) {
        ++calls;
        if (r == 0) ++accepted;
        if (r != 0 && r != 1 && r != 2 && r != 6) {
          std::lock_guard<std::mutex> lock(mu);
          wrong.push_back(std::to_string(r));
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(incoming_link(kPhone));
    ASSERT_TRUE(gateway_->opens_channel(unit_scn()));
    ASSERT_NO_FATAL_FAILURE(refuse_service_search());
    const std::string up = "connection_state_cb(" + phone_text() + ", 3,";
    gateway_->serve_slc(0x03FF, [&] { return HfClientRecorder::count(up) > static_cast<size_t>(round); });
    ASSERT_TRUE(HfClientRecorder::wait_for(up, round + 1));
    // The product's commands meet the service level for a while.
    std::this_thread::sleep_for(50ms);
    phone_link_lost(0x08);
    ASSERT_TRUE(HfClientRecorder::wait_for(state_line(0, 10), round + 1));
  }
  product.join();
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_GT(calls.load(), 0);
  EXPECT_GT(accepted.load(), 0) << "no command met the service level up";
  const std::vector<std::string> got = take_lines();
  EXPECT_EQ(std::count(got.begin(), got.end(), state_line(1, 0)), kRounds);
  EXPECT_EQ(std::count(got.begin(), got.end(), state_line(0, 10)), kRounds);
  expect_pools_back();
}

}  // namespace
