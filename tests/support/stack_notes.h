// Event lines that callbacks note in a stack's process (StackPair,
// StackGroup), and the calls that read them from the test's process:
//   "notes_count"        args: a line           -> how often it was noted(1)
//   "notes_count_prefix" args: a line's start   -> how many lines start so(1)
//   "notes_all"                                 -> every line, newline-separated
//   "notes_clear"                               -> 1, every line forgotten
// A test binary includes this in one file.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "stack_pair.h"

namespace qxtest {

inline std::mutex g_notes_mu;
inline std::vector<std::string> g_notes;

inline void note(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_notes_mu);
  g_notes.push_back(line);
}

inline uint8_t notes_matching(const std::string &want, bool prefix) {
  std::lock_guard<std::mutex> lock(g_notes_mu);
  uint8_t n = 0;
  for (const std::string &e : g_notes) {
    n = static_cast<uint8_t>(n + (prefix ? e.compare(0, want.size(), want) == 0 : e == want));
  }
  return n;
}

QXTEST_STACK_CALL(notes_count) { return Bytes{notes_matching(std::string(args.begin(), args.end()), false)}; }

QXTEST_STACK_CALL(notes_count_prefix) {
  return Bytes{notes_matching(std::string(args.begin(), args.end()), true)};
}

QXTEST_STACK_CALL(notes_clear) {
  std::lock_guard<std::mutex> lock(g_notes_mu);
  g_notes.clear();
  return Bytes{1};
}

QXTEST_STACK_CALL(notes_all) {
  std::lock_guard<std::mutex> lock(g_notes_mu);
  std::string all;
  for (const std::string &e : g_notes) all += e + "\n";
  return Bytes(all.begin(), all.end());
}

}  // namespace qxtest
