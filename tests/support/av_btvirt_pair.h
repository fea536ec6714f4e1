// The rig of the A/V tests between two whole stacks on btvirt: the pair
// started with the links' unanswered commands allowed, stopped with every
// log through the tshark check, and the stacks' notes (stack_notes.h) read
// and awaited.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "btsnoop_check.h"
#include "stack_pair.h"

namespace qxtest {

// `n` bytes as hex digits, two a byte, nothing between them.
inline std::string hex_of(const uint8_t *p, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// Sniff Mode (5.5 s after an A/V connection opens) and Switch Role, which
// btvirt refuses: the links stay as they are.
inline StackHost::Options av_btvirt_options() {
  StackHost::Options o;
  o.allowed_unknown = {0x080D, 0x040F, 0x0000, 0x0803, 0x080B};
  return o;
}

// The stacks' notes (stack_notes.h), read and awaited.
class AvBtvirtNotes : public ::testing::Test {
 protected:
  static std::string notes(RemoteStack &s) {
    const std::optional<Bytes> r = s.call("notes_all");
    return r ? std::string(r->begin(), r->end()) : "";
  }
  // `line` noted `times` times within `limit`.
  static bool noted(RemoteStack &s, const std::string &line, int times = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return s.wait_for("notes_count", Bytes(line.begin(), line.end()), Bytes{static_cast<uint8_t>(times)}, limit);
  }
  // `times` lines starting with `line` within `limit`.
  static bool noted_prefix(RemoteStack &s, const std::string &line, int times = 1,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return s.wait_for("notes_count_prefix", Bytes(line.begin(), line.end()), Bytes{static_cast<uint8_t>(times)},
                      limit);
  }
  // Every stack of the group finished, each log through the tshark check.
  static void finish_all(StackGroup &group) {
    std::string report;
    EXPECT_TRUE(group.finish(&report)) << report;
    for (size_t i = 0; i < group.size(); ++i)
      EXPECT_EQ(tshark_problems(group.at(i).btsnoop_path()), std::vector<std::string>{}) << group.at(i).btsnoop_path();
  }
};

class AvBtvirtPair : public AvBtvirtNotes {
 protected:
  void TearDown() override {
    std::string report;
    EXPECT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *s : {&pair_.a(), &pair_.b()})
      EXPECT_EQ(tshark_problems(s->btsnoop_path()), std::vector<std::string>{}) << s->btsnoop_path();
  }

  StackPair pair_;
};

// The head unit and two phones.
class AvBtvirtTrio : public AvBtvirtNotes {
 protected:
  void TearDown() override { finish_all(group_); }

  StackGroup group_{3};
};

}  // namespace qxtest
