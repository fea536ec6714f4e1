/*
 * Checks the timer list of GKI on its own, without starting a task or waiting for an expiry. The
 * list is a delta chain: an entry's ticks count from the entry before it, so its remaining time is
 * the sum of the deltas from the front up to it. The fixture holds one list and six entries; tests
 * insert through add or fill, change the list with one GKI call, then read back order, deltas and
 * links. All list calls run between GKI_init and GKI_shutdown.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "emulation.h"
#include "gki.h"
#include "log_capture.h"

namespace {

// (timeout it was added with, ticks now) of each listed entry, first to last.
using Listing = std::vector<std::pair<int32_t, int32_t>>;

class GkiTimerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    GKI_init_timer_list(&list_);
  }
  void TearDown() override { GKI_shutdown(); }

  // Adds entry `i` with `timeout` ticks, as the stack's owners do.
  GKI_TIMER_ENTRY &add(size_t i, int32_t timeout) {
    GKI_TIMER_ENTRY &e = entries_[i];
    e.ticks = timeout;
    // Insertion turns ticks into a delta, so the full timeout is kept here for listing: a 5 placed
    // after a 3 ends with ticks 2 and ticks_initial 5.
    e.ticks_initial = timeout;
    GKI_add_to_timer_list(&list_, &e);
    return e;
  }
  // A fresh list holding entries 0, 1, ... with these timeouts, added in order.
  void fill(const std::vector<int32_t> &timeouts) {
    GKI_init_timer_list(&list_);
    // Entries still carry links and in_use from the previous case, so they are zeroed along with
    // the list. The array has room for six timeouts.
    entries_ = {};
    for (size_t i = 0; i < timeouts.size(); ++i) add(i, timeouts[i]);
  }
  // The second number is the delta, not the remaining time: timeouts 2, 5 and 9 list as {2, 2},
  // {5, 3}, {9, 4}.
  Listing listing() const {
    Listing out;
    for (const GKI_TIMER_ENTRY *e = list_.p_first; e != nullptr; e = e->p_next)
      out.emplace_back(e->ticks_initial, e->ticks);
    return out;
  }
  // The list read backwards must be the same chain.
  bool links_consistent() const {
    // The backward walk is inserted at the front to give the same order as the forward one. It
    // exposes a wrong p_prev or p_last, which walking p_next alone would miss.
    std::vector<const GKI_TIMER_ENTRY *> forward, backward;
    for (const GKI_TIMER_ENTRY *e = list_.p_first; e != nullptr; e = e->p_next) forward.push_back(e);
    for (const GKI_TIMER_ENTRY *e = list_.p_last; e != nullptr; e = e->p_prev) backward.insert(backward.begin(), e);
    return forward == backward;
  }

  GKI_TIMER_LIST list_{};
  std::array<GKI_TIMER_ENTRY, 6> entries_{};
};

// For 5, 3, 5 the 3 goes in front and the first 5 shrinks to delta 2. The later 5 then takes that
// 2 and leaves the earlier one at 0, which gives 3, 2, 0.
TEST_F(GkiTimerListTest, InsertKeepsDeltasAndPutsEqualTimesInFront) {
  const struct {
    const char *name;
    std::vector<int32_t> timeouts;
    std::vector<size_t> order;  // entry indexes, first to last
    std::vector<int32_t> deltas;
  } cases[] = {
      {"one entry", {7}, {0}, {7}},
      {"5, 3, 5: the later 5 goes before the earlier", {5, 3, 5}, {1, 2, 0}, {3, 2, 0}},
      {"ascending", {1, 2, 4}, {0, 1, 2}, {1, 1, 2}},
      {"descending", {9, 6, 2}, {2, 1, 0}, {2, 4, 3}},
      {"zero timeout goes first", {4, 0}, {1, 0}, {0, 4}},
      {"same time three times", {3, 3, 3}, {2, 1, 0}, {3, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.timeouts);
    std::vector<size_t> order;
    std::vector<int32_t> deltas;
    for (const GKI_TIMER_ENTRY *e = list_.p_first; e != nullptr; e = e->p_next) {
      order.push_back(static_cast<size_t>(e - entries_.data()));
      deltas.push_back(e->ticks);
      EXPECT_TRUE(e->in_use);
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(deltas, c.deltas);
    EXPECT_TRUE(links_consistent());
    // Summing the deltas must give back the original timeout, for example 3 + 2 + 0 = 5 for entry
    // 0 of the second case.
    for (size_t i = 0; i < c.timeouts.size(); ++i)
      EXPECT_EQ(GKI_get_remaining_ticks(&list_, &entries_[i]), c.timeouts[i]) << "entry " << i;
  }
}

// The update turns deltas 2, 3 into 0, 3. The new 1 goes behind the expired entry, not in front of
// it, and takes its 1 from the successor: 0, 1, 2, so entry 1 still has 0 + 1 + 2 = 3 ticks left.
TEST_F(GkiTimerListTest, InsertAmongExpiredEntries) {
  add(0, 2);
  add(1, 5);
  EXPECT_EQ(GKI_update_timer_list(&list_, 2), 1);  // entry 0 now at 0, still first
  add(2, 1);
  EXPECT_EQ(listing(), (Listing{{2, 0}, {1, 1}, {5, 2}}));
  EXPECT_EQ(GKI_get_remaining_ticks(&list_, &entries_[1]), 3);
}

// Timeouts 2, 5, 9 are deltas 2, 3, 4. Taking out the middle one must add its 3 to the 4 behind
// it, or the 9 would expire early; the last entry has no successor to adjust.
TEST_F(GkiTimerListTest, RemovalMovesTheDeltaToTheSuccessor) {
  const struct {
    const char *name;
    size_t removed;
    Listing after;
  } cases[] = {
      {"first", 0, {{5, 5}, {9, 4}}},
      {"middle", 1, {{2, 2}, {9, 7}}},
      {"last", 2, {{2, 2}, {5, 3}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fill({2, 5, 9});
    EXPECT_TRUE(GKI_remove_from_timer_list(&list_, &entries_[c.removed]));
    EXPECT_EQ(listing(), c.after);
    EXPECT_TRUE(links_consistent());
    const GKI_TIMER_ENTRY &gone = entries_[c.removed];
    EXPECT_EQ(gone.ticks, 0);
    EXPECT_FALSE(gone.in_use);
    EXPECT_EQ(gone.p_next, nullptr);
    EXPECT_EQ(gone.p_prev, nullptr);
    EXPECT_EQ(GKI_get_remaining_ticks(&list_, &gone), 0);
  }
}

TEST_F(GkiTimerListTest, RemovingTheOnlyEntryEmptiesTheList) {
  add(0, 4);
  EXPECT_TRUE(GKI_remove_from_timer_list(&list_, &entries_[0]));
  EXPECT_TRUE(GKI_timer_queue_is_empty(&list_));
  // p_last has to be reset as well as p_first, since a stale tail would still point at the removed
  // entry.
  EXPECT_EQ(list_.p_last, nullptr);
  EXPECT_FALSE(GKI_remove_from_timer_list(&list_, &entries_[0]));  // empty list
}

TEST_F(GkiTimerListTest, RemovingAnEntryOfAnotherListLeavesThatListIntact) {
  GKI_TIMER_LIST other;
  GKI_init_timer_list(&other);
  add(0, 3);
  // Set by hand because add inserts into list_ only. Entry 1 is in use and linked, so the refused
  // removal depends on which list it belongs to, not on the entry's own state.
  entries_[1].ticks = 4;
  GKI_add_to_timer_list(&other, &entries_[1]);
  entries_[2].ticks = 6;
  GKI_add_to_timer_list(&other, &entries_[2]);
  EXPECT_FALSE(GKI_remove_from_timer_list(&list_, &entries_[1]));
  EXPECT_EQ(list_.p_first, &entries_[0]);
  EXPECT_EQ(list_.p_first->p_next, nullptr);
  // The other list still counts entry 2 from entry 1's place.
  EXPECT_EQ(other.p_first, &entries_[1]);
  EXPECT_EQ(other.p_first->p_next, &entries_[2]);
  EXPECT_EQ(GKI_get_remaining_ticks(&other, &entries_[2]), 6);
}

// Units are used up from the front, and expired entries stay listed at 0. With deltas 3, 2 an
// update by 4 spends 3 on the first and 1 on the second, leaving 0, 1. The result counts the
// entries at 0, including those that were there before the call.
TEST_F(GkiTimerListTest, UpdateAdvancesTheFrontAndCountsExpiredEntries) {
  const struct {
    const char *name;
    std::vector<int32_t> timeouts;
    std::vector<int32_t> expired_first;  // timeouts already advanced to 0 before the update
    int32_t units;
    uint16_t expired;
    std::vector<int32_t> deltas;
  } cases[] = {
      {"one unit off the first", {3, 5}, {}, 1, 0, {2, 2}},
      {"first reaches 0", {3, 5}, {}, 3, 1, {0, 2}},
      {"overshoot runs into the next", {3, 5}, {}, 4, 1, {0, 1}},
      {"both expire", {3, 5}, {}, 5, 2, {0, 0}},
      {"far past every entry", {3, 5}, {}, 50, 2, {0, 0}},
      {"entries due together all count", {3, 3, 6}, {}, 3, 2, {0, 0, 3}},
      {"an expired front entry counts, the next positive one moves", {2, 6}, {2}, 1, 1, {0, 3}},
      {"no units", {3}, {}, 0, 0, {3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.timeouts);
    for (int32_t t : c.expired_first) GKI_update_timer_list(&list_, t);
    EXPECT_EQ(GKI_update_timer_list(&list_, c.units), c.expired);
    std::vector<int32_t> deltas;
    for (const auto &[timeout, ticks] : listing()) deltas.push_back(ticks);
    EXPECT_EQ(deltas, c.deltas);
  }
}

// The refused entry must not be marked in use, and the one already listed keeps its delta.
TEST_F(GkiTimerListTest, NegativeTicksAreIgnored) {
  add(0, 4);
  entries_[1].ticks = -1;
  GKI_add_to_timer_list(&list_, &entries_[1]);
  EXPECT_FALSE(entries_[1].in_use);
  EXPECT_EQ(listing(), (Listing{{4, 4}}));
}

TEST_F(GkiTimerListTest, RestartingAListedEntryMovesItToItsNewTimeout) {
  const struct {
    const char *name;
    size_t restarted;
    int32_t timeout;
    std::vector<size_t> order;
    std::vector<int32_t> remaining;  // per entry index
  } cases[] = {
      {"first to the end", 0, 20, {1, 2, 0}, {20, 5, 9}},
      {"last to the front", 2, 1, {2, 0, 1}, {2, 5, 1}},
      {"middle to the same place", 1, 5, {0, 1, 2}, {2, 5, 9}},
      {"middle onto an equal time goes in front", 1, 9, {0, 1, 2}, {2, 9, 9}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fill({2, 5, 9});
    // add overwrites the entry's ticks while it is still linked, yet the other entries must keep
    // their times: with entry 0 moved to 20, entries 1 and 2 still have 5 and 9 left.
    add(c.restarted, c.timeout);  // no remove first
    std::vector<size_t> order;
    for (const GKI_TIMER_ENTRY *e = list_.p_first; e != nullptr; e = e->p_next)
      order.push_back(static_cast<size_t>(e - entries_.data()));
    EXPECT_EQ(order, c.order);
    EXPECT_TRUE(links_consistent());
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(GKI_get_remaining_ticks(&list_, &entries_[i]), c.remaining[i]) << "entry " << i;
  }
}

TEST_F(GkiTimerListTest, RemainingTicksOfAnEntryNotInUseOrNotListedIsZero) {
  add(0, 4);
  GKI_TIMER_ENTRY stranger{};
  stranger.ticks = 8;
  EXPECT_EQ(GKI_get_remaining_ticks(&list_, &stranger), 0);  // not in use
  // With the mark set by hand, the entry can only be told apart by not being found in the list;
  // its own 8 ticks must not be returned.
  stranger.in_use = 1;
  EXPECT_EQ(GKI_get_remaining_ticks(&list_, &stranger), 0);  // not listed
}

TEST_F(GkiTimerListTest, QueriesOnTheList) {
  EXPECT_TRUE(GKI_timer_queue_is_empty(&list_));
  EXPECT_EQ(GKI_timer_getfirst(&list_), nullptr);
  add(0, 6);
  add(1, 3);
  EXPECT_FALSE(GKI_timer_queue_is_empty(&list_));
  EXPECT_EQ(GKI_timer_getfirst(&list_), &entries_[1]);
  // Entry 0's delta is down to 3 behind the new first entry, while the initial value stays 6.
  EXPECT_EQ(GKI_timer_ticks_getinitial(&entries_[0]), 6);
}

TEST_F(GkiTimerListTest, AddingWithoutListOrEntryIsLoggedAndIgnored) {
  qxtest::LogCapture log;
  GKI_add_to_timer_list(nullptr, &entries_[0]);
  GKI_add_to_timer_list(&list_, nullptr);
  // Both calls log the same text, so the count of two shows that each argument is checked.
  EXPECT_EQ(log.count("ERROR :GKI_add_to_timer_list:either node or List is NULL"), 2u) << log.dump();
  EXPECT_FALSE(entries_[0].in_use);
  EXPECT_TRUE(GKI_timer_queue_is_empty(&list_));
}

TEST(GkiTimerListDeathTest, QueriesRequireTheirArgument) {
  qxtest::threadsafe_death_tests();
  ASSERT_EQ(GKI_init(), 0);
  // The statement runs in a child process that must die with this text on stderr, so the parent
  // goes on to the next check and reaches GKI_shutdown.
  EXPECT_DEATH(GKI_timer_queue_is_empty(nullptr), "timer_q != NULL");
  EXPECT_DEATH(GKI_timer_getfirst(nullptr), "timer_q != NULL");
  EXPECT_DEATH(GKI_timer_ticks_getinitial(nullptr), "tle != NULL");
  GKI_shutdown();
}

}  // namespace
