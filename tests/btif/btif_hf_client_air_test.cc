// ctest: TIMEOUT=300
// The hands-free unit's HAL with the stack up on the scripted controller and
// a scripted phone as the gateway (hf_hal_world.h): what only a controller
// and a phone that the test plays can show at the product's table. The
// link's loss and its other ends as close reasons, the phone's eSCO link up
// and down as audio states, the product's audio request towards a gateway
// without codec negotiation setting up the synchronous link itself, a
// connect that the queue skips, and the service back after the adapter's
// off and on. Every case ends with every pool back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "btif_api.h"
#include "hf_hal_world.h"

namespace {

using namespace qxtest;
using Lines = std::vector<std::string>;

const BD_ADDR kOther = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0D};

class HfClientAir : public HfHalWorld {};

// The link goes while the service level is up: its reason, as the
// controller gives it, is the reason the product reads.
TEST_F(HfClientAir, TheLinksEndIsTheConnectionsCloseReason) {
  struct Case {
    const char *name;
    uint8_t hci_reason;
    int reason;
  };
  const Case kCases[] = {
      {"link loss", 0x08, 10},
      {"authentication failure", 0x05, 11},
      {"the phone's user", 0x13, 17},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(phone_connects(0x0000));
    const Lines up = take_lines();
    ASSERT_GE(up.size(), 3u) << ::testing::PrintToString(up);
    EXPECT_EQ(up[0], state_line(1, 0)) << "the phone's open: connecting, then connected";
    EXPECT_EQ(up[1], state_line(2, 0));
    phone_link_lost(c.hci_reason);
    ASSERT_TRUE(wait_line(state_line(0, c.reason))) << ::testing::PrintToString(HfClientRecorder::lines());
    EXPECT_EQ(take_lines(), Lines{state_line(0, c.reason)});
    expect_pools_back();
  }
}

// The link is lost while the unit still waits for the channel of its
// search of the phone's records: the close is reported and the search's
// database goes with the connection.
TEST_F(HfClientAir, ALinkLostDuringTheUnitsSearchLeavesNothingBehind) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(phone_connects(0x0000, false));
    take_lines();
    phone_link_lost(0x08);
    ASSERT_TRUE(wait_line(state_line(0, 10)));
    EXPECT_EQ(take_lines(), Lines{state_line(0, 10)});
    expect_pools_back();
  }
}

// The phone's eSCO link is accepted and reported as it comes and goes; the
// product's own request towards a phone without codec negotiation sets up
// the link on the phone's ACL link, reports 1 at once and 2 once it is up,
// and its close disconnects the synchronous link.
TEST_F(HfClientAir, AudioLinksUpAndDownReachTheProductAndItsRequestSetsOneUp) {
  ASSERT_NO_FATAL_FAILURE(phone_connects(0x0000));
  take_lines();

  phone_requests_audio();
  ASSERT_TRUE(wait_opcode(sco::kAcceptSync)) << commands_text();
  audio_link_up();
  ASSERT_TRUE(wait_line(audio_line(2)));
  audio_link_down();
  ASSERT_TRUE(wait_line(audio_line(0)));
  EXPECT_EQ(take_lines(), (Lines{audio_line(2), audio_line(0)}));

  forget_commands();
  ASSERT_EQ(hf_->connect_audio(kPhone), 0);
  ASSERT_TRUE(wait_line(audio_line(1)));
  ASSERT_TRUE(wait_opcode(sco::kSetupSync)) << commands_text();
  const std::vector<std::string> sent = commands();
  const auto setup = std::find_if(sent.begin(), sent.end(), [](const std::string &c) { return c.rfind("0428: ", 0) == 0; });
  ASSERT_NE(setup, sent.end());
  EXPECT_EQ(setup->substr(0, 11), "0428: " + wire_handle(kPhone)) << "on the phone's link";
  EXPECT_EQ(gateway_->unit_at(std::chrono::milliseconds(300)), "") << "no AT+BCC without codec negotiation";
  audio_link_up();
  ASSERT_TRUE(wait_line(audio_line(2)));
  EXPECT_EQ(take_lines(), (Lines{audio_line(1), audio_line(2)}));

  forget_commands();
  ASSERT_EQ(hf_->disconnect_audio(kPhone), 0);
  ASSERT_TRUE(wait_command(fmt("0406: %02x %02x 13", kScoHandle & 0xFF, kScoHandle >> 8))) << commands_text();
  ASSERT_TRUE(wait_line(audio_line(0)));
  EXPECT_EQ(take_lines(), Lines{audio_line(0)});

  phone_link_lost(0x13);
  ASSERT_TRUE(wait_line(state_line(0, 17)));
  take_lines();
  expect_pools_back();
}

class HfClientAirTwoPhones : public HfHalWorld {
 protected:
  int phones() const override { return 2; }
};

// A connect waiting behind another in the queue, dropped by the product's
// disconnect of its phone, is reported as skipped (19) and never made; the
// connect ahead of it goes on to its own end (the page's time-out: 9).
TEST_F(HfClientAirTwoPhones, AQueuedConnectThatIsDroppedIsReportedAsSkipped) {
  // Pages stay open until the case ends them.
  sc_->answer_always(0x0405, {h4::command_status(0x0405, 0x00)});
  ASSERT_EQ(hf_->connect(kPhone), 0);
  ASSERT_TRUE(wait_line(state_line(1, 0)));
  ASSERT_TRUE(wait_opcode(0x0405)) << commands_text();
  ASSERT_EQ(hf_->connect(kOther), 0);
  settle();
  EXPECT_EQ(count_opcode(0x0405), 1u) << "the second connect waits in the queue";
  EXPECT_EQ(hf_->disconnect(kOther), 4) << "no entry for the waiting phone";
  ASSERT_TRUE(wait_line(state_line(0, 19, 0, 0, kOther)));

  // The page times out, and so does every page after it: Connection
  // Complete: status(1) handle(2) bd_addr(6) link type(1) encryption(1).
  Bytes failed{0x04, 0x00, 0x00};
  put_addr(failed, kPhone);
  failed.push_back(0x01);
  failed.push_back(0x00);
  sc_->answer_always(0x0405, {h4::command_status(0x0405, 0x00), h4::event(0x03, failed)});
  hci_event(0x03, failed);
  ASSERT_TRUE(wait_line(state_line(0, 9))) << ::testing::PrintToString(HfClientRecorder::lines()) << commands_text();
  settle();
  EXPECT_EQ(take_lines(), (Lines{state_line(1, 0), state_line(0, 19, 0, 0, kOther), state_line(0, 9)}));
  const Lines sent = commands();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string &c) { return c.rfind("0405: " + wire(kOther), 0) == 0; }),
            0)
      << "the skipped connect never paged";
  expect_pools_back();
}

class HfClientAirAdapter : public HfHalWorld {};

// The adapter goes off and on with the phone connected: its connection ends
// with the adapter as a local close (18); the service comes back with the
// adapter, the phone connects to it again, and so does the product's own
// connect, which pages the phone (its search refused: 15).
TEST_F(HfClientAirAdapter, TheServiceComesBackWithTheAdapter) {
  ASSERT_NO_FATAL_FAILURE(phone_connects(0x0000));
  take_lines();
  HalRecorder::disable_stack(kWaitMs);
  gateway_->forget_channel();
  ASSERT_EQ(HalRecorder::state_count(BT_STATE_OFF), 1u) << log_.dump();
  EXPECT_TRUE(wait_line(state_line(0, 18))) << ::testing::PrintToString(HfClientRecorder::lines());
  EXPECT_EQ(take_lines(), Lines{state_line(0, 18)});
  ASSERT_EQ(btif_enable_bluetooth(), 0);
  ASSERT_TRUE(HalRecorder::wait_for_state(BT_STATE_ON, 1, 30000)) << log_.dump();
  ASSERT_TRUE(wait_until([] { return unit_scn() != 0; })) << "the unit's service did not come back";
  settle();
  ASSERT_NO_FATAL_FAILURE(phone_connects(0x0000));
  phone_link_lost(0x08);
  ASSERT_TRUE(wait_line(state_line(0, 10)));
  take_lines();

  forget_commands();
  ASSERT_EQ(hf_->connect(kPhone), 0);
  ASSERT_TRUE(wait_opcode(0x0405)) << "the product's connect did not page\n" << commands_text();
  ASSERT_NO_FATAL_FAILURE(refuse_service_search());
  ASSERT_TRUE(wait_line(state_line(0, 15))) << ::testing::PrintToString(HfClientRecorder::lines());
  EXPECT_EQ(take_lines(), (Lines{state_line(1, 0), state_line(0, 15)}));
  expect_pools_back();
}

}  // namespace
