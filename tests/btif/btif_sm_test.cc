// The generic HAL state machine: what each handler is called with and what
// the engine returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btif_sm.h"

namespace {

// Checks the state machine through three recording handlers, one for each state from 0 to 2. Every
// call a handler gets is appended to g_calls, and its return value is read from g_answer, so a
// test scripts the answers first and then compares the whole call sequence, order included. The
// fixture starts each test in state 1 with cleared calls and all answers true. These globals are
// shared by all tests, as plain function pointers can capture nothing.
struct HandlerCall {
  int state;
  btif_sm_event_t event;
  void *data;
  void *user_data;
  // Compares data and user_data as addresses, not the contents behind them.
  bool operator==(const HandlerCall &) const = default;
};
void PrintTo(const HandlerCall &c, std::ostream *os) {
  *os << "state " << c.state << " event 0x" << std::hex << c.event << std::dec << " data " << c.data << " user "
      << c.user_data;
}

std::vector<HandlerCall> g_calls;
bool g_answer[3] = {true, true, true};  // what each state's handler returns
btif_sm_handle_t g_sm;
constexpr btif_sm_event_t kChangeFromInside = 0x42;

template <int S>
bool handler(btif_sm_event_t event, void *data, void *user_data) {
  // Recorded before any nested change, so the outer event comes ahead of the exit and enter calls
  // it causes.
  g_calls.push_back({S, event, data, user_data});
  // Needs g_sm already assigned, which is not yet so for the enter event sent during init.
  if (event == kChangeFromInside) btif_sm_change_state(g_sm, 2);
  return g_answer[S];
}

const btif_sm_handler_fn kHandlers[] = {handler<0>, handler<1>, handler<2>};

class BtifSmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must precede init, which calls state 1's handler before it returns.
    g_calls.clear();
    g_answer[0] = g_answer[1] = g_answer[2] = true;
    g_sm = btif_sm_init(kHandlers, 1, user_);
    ASSERT_NE(g_sm, nullptr);
  }
  void TearDown() override { btif_sm_shutdown(g_sm); }
  // Only a recognisable address; the handlers record it and never dereference it.
  void *user_ = reinterpret_cast<void *>(0x5EED);
};

TEST_F(BtifSmTest, InitEntersTheInitialStateWithTheUserData) {
  EXPECT_EQ(g_calls, (std::vector<HandlerCall>{{1, BTIF_SM_ENTER_EVT, nullptr, user_}}));
  EXPECT_EQ(btif_sm_get_state(g_sm), 1);
}

TEST_F(BtifSmTest, DispatchGivesTheEventToTheCurrentStateOnly) {
  int payload = 7;
  g_calls.clear();
  EXPECT_EQ(btif_sm_dispatch(g_sm, 5, &payload), BT_STATUS_SUCCESS);
  g_answer[1] = false;
  EXPECT_EQ(btif_sm_dispatch(g_sm, 6, nullptr), BT_STATUS_UNHANDLED);
  EXPECT_EQ(btif_sm_get_state(g_sm), 1) << "an unhandled event changed the state";
  EXPECT_EQ(g_calls, (std::vector<HandlerCall>{{1, 5, &payload, user_}, {1, 6, nullptr, user_}}));
}

TEST_F(BtifSmTest, ChangeRunsExitThenEnterWhateverTheExitReturns) {
  const struct {
    bool exit_answer, enter_answer;
    bt_status_code_t result;
  } cases[] = {
      {true, true, BT_STATUS_SUCCESS},
      {false, true, BT_STATUS_UNHANDLED},
      {true, false, BT_STATUS_UNHANDLED},
  };
  for (const auto &c : cases) {
    // Later rounds start in state 2, left by the round before; this returns to 1 and needs both
    // answers true.
    ASSERT_EQ(btif_sm_change_state(g_sm, 1), BT_STATUS_SUCCESS);
    g_calls.clear();
    g_answer[1] = c.exit_answer;
    g_answer[2] = c.enter_answer;
    // In the second case state 1 answers false to the exit, yet state 2 is still entered and only
    // the result turns to unhandled.
    EXPECT_EQ(btif_sm_change_state(g_sm, 2), c.result);
    EXPECT_EQ(btif_sm_get_state(g_sm), 2);
    EXPECT_EQ(g_calls, (std::vector<HandlerCall>{{1, BTIF_SM_EXIT_EVT, nullptr, user_},
                                                 {2, BTIF_SM_ENTER_EVT, nullptr, user_}}));
    // Otherwise a false answer would make the next round's return to state 1 report unhandled.
    g_answer[1] = g_answer[2] = true;
  }
}

TEST_F(BtifSmTest, AChangeToTheSameStateRunsItsExitAndEnter) {
  g_calls.clear();
  EXPECT_EQ(btif_sm_change_state(g_sm, 1), BT_STATUS_SUCCESS);
  EXPECT_EQ(g_calls, (std::vector<HandlerCall>{{1, BTIF_SM_EXIT_EVT, nullptr, user_},
                                               {1, BTIF_SM_ENTER_EVT, nullptr, user_}}));
}

TEST_F(BtifSmTest, AChangeFromInsideAHandlerIsInForceWhenTheDispatchReturns) {
  g_calls.clear();
  // The result is state 1's own answer, though state 2 is current by then.
  EXPECT_EQ(btif_sm_dispatch(g_sm, kChangeFromInside, nullptr), BT_STATUS_SUCCESS);
  EXPECT_EQ(btif_sm_get_state(g_sm), 2);
  EXPECT_EQ(g_calls, (std::vector<HandlerCall>{{1, kChangeFromInside, nullptr, user_},
                                               {1, BTIF_SM_EXIT_EVT, nullptr, user_},
                                               {2, BTIF_SM_ENTER_EVT, nullptr, user_}}));
  btif_sm_dispatch(g_sm, 9, nullptr);
  EXPECT_EQ(g_calls.back().state, 2);
}

TEST(BtifSmNullTest, NullTablesAndInstancesCallNothing) {
  // No fixture here, so calls left by earlier tests must be dropped.
  g_calls.clear();
  EXPECT_EQ(btif_sm_init(nullptr, 0, nullptr), nullptr);
  // 0 is also a real state's number, so this result alone does not reveal a null instance.
  EXPECT_EQ(btif_sm_get_state(nullptr), 0);
  EXPECT_EQ(btif_sm_dispatch(nullptr, 1, nullptr), BT_STATUS_FAIL);
  EXPECT_EQ(btif_sm_change_state(nullptr, 1), BT_STATUS_FAIL);
  btif_sm_shutdown(nullptr);
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
