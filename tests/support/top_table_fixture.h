// A fixture for whole stacks on btvirt, each in a process of its own and
// started through the top HAL table, that drive a profile interface through
// product calls whose callback tables keep note lines (stack_notes.h): the
// stacks with their TopTables, the notes read back, the bonds made, and the
// end of a case (bonds removed, idle links dropped, no link left, every
// pool back at its baseline, both logs clean for tshark).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "btif_dm.h"
#include "btsnoop_check.h"
#include "stack_pair.h"
#include "top_table_calls.h"

namespace qxtest {

class TopTableFixture : public ::testing::Test {
 protected:
  explicit TopTableFixture(size_t stacks) : group_(stacks) {}

  // Starts the stacks and marks each one's pools with `pools_mark` (a stack
  // call answering 1).
  void start_group(const StackHost::Options &options, const std::string &pools_mark) {
    std::string error;
    ASSERT_TRUE(group_.start(&error, options)) << error;
    for (size_t i = 0; i < group_.size(); ++i) {
      tops_.push_back(std::make_unique<TopTable>(group_.at(i)));
      ASSERT_EQ(group_.at(i).call(pools_mark), Bytes{1});
    }
  }
  // The end of a case: the bonds go, idle links are dropped, each stack has
  // no link left and `pools_back` answers 1; the stacks end and their logs
  // pass tshark (with `decode_as`'s rules).
  void end_group(const std::string &pools_back, const std::vector<std::string> &decode_as = {}) {
    if (!HasFatalFailure() && tops_.size() == group_.size()) {
      for (auto [x, y] : bonded_) {
        top(x).remove_bond(at(y).address());
        top(y).remove_bond(at(x).address());
      }
      for (size_t i = 0; i < group_.size(); ++i)
        for (size_t j = 0; j < group_.size(); ++j)
          if (i != j) at(i).call("l2u_drop_idle", addr_bytes(at(j).address()));
      for (size_t i = 0; i < group_.size(); ++i) {
        SCOPED_TRACE(at(i).address_text());
        wait_no_links(i);
        EXPECT_TRUE(at(i).wait_for(pools_back, {}, Bytes{1}, std::chrono::seconds(20)))
            << "a pool is not back at its baseline";
      }
    }
    std::string report;
    EXPECT_TRUE(group_.finish(&report)) << report;
    for (size_t i = 0; i < group_.size(); ++i) {
      SCOPED_TRACE(at(i).address_text());
      EXPECT_EQ(tshark_problems(at(i).btsnoop_path(), decode_as), std::vector<std::string>{});
    }
  }

  RemoteStack &at(size_t i) { return group_.at(i); }
  RemoteStack &a() { return at(0); }
  RemoteStack &b() { return at(1); }
  TopTable &top(size_t i) { return *tops_[i]; }

  static Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
  std::string notes(RemoteStack &s) {
    const std::optional<Bytes> r = s.call("notes_all");
    return r ? std::string(r->begin(), r->end()) : "";
  }
  int count(RemoteStack &s, const std::string &line) {
    const std::optional<Bytes> r = s.call("notes_count", text_bytes(line));
    return r && r->size() == 1 ? (*r)[0] : -1;
  }
  bool noted(RemoteStack &s, const std::string &line, int times,
             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return s.wait_for("notes_count", text_bytes(line), Bytes{static_cast<uint8_t>(times)}, limit);
  }
  bool noted_prefix(RemoteStack &s, const std::string &prefix, int times,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return s.wait_for("notes_count_prefix", text_bytes(prefix), Bytes{static_cast<uint8_t>(times)}, limit);
  }

  // x bonds with y over a bare link both hold up: both users accept the
  // Simple Pairing.
  void bond(size_t x, size_t y) {
    // A link both keep up without a channel, then the bond on it.
    Bytes page = addr_bytes(at(y).address());
    page.push_back(1);
    ASSERT_TRUE(at(x).wait_for("l2u_hold_link", page, Bytes{1}, std::chrono::seconds(30)))
        << "the link did not come up";
    Bytes keep = addr_bytes(at(x).address());
    keep.push_back(0);
    ASSERT_TRUE(at(y).wait_for("l2u_hold_link", keep, Bytes{1}, std::chrono::seconds(30)));
    ASSERT_EQ(top(x).create_bond(at(y).address()), 0);
    for (auto [s, peer] : {std::tuple{x, y}, std::tuple{y, x}}) {
      SCOPED_TRACE(at(s).address_text());
      const uint8_t *addr = at(peer).address();
      const std::optional<HalEvent> ask = top(s).wait_event("ssp_request_cb", addr);
      ASSERT_TRUE(ask.has_value()) << "no pairing request";
      ASSERT_EQ(top(s).ssp_reply(addr, ask->values[1], true, static_cast<uint32_t>(ask->values[2])), 0);
    }
    ASSERT_TRUE(top(x).wait_event("bond_state_changed_cb", at(y).address(), {0, BT_BOND_STATE_BONDED}).has_value());
    bonded_.push_back({x, y});
  }

  bool link_up(size_t i, size_t j) {
    const std::vector<HalEvent> acl = top(i).events_of("acl_state_changed_cb", at(j).address());
    return !acl.empty() && acl.back().values == std::vector<int>{0, BT_ACL_STATE_CONNECTED};
  }
  void wait_no_links(size_t i) {
    for (size_t j = 0; j < group_.size(); ++j) {
      if (j == i) continue;
      bool down = false;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           !down && std::chrono::steady_clock::now() < until;) {
        down = !link_up(i, j);
        if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(down) << at(i).address_text() << " keeps its link to " << at(j).address_text();
    }
  }

  StackGroup group_;
  std::vector<std::unique_ptr<TopTable>> tops_;
  std::vector<std::pair<size_t, size_t>> bonded_;
};

}  // namespace qxtest
