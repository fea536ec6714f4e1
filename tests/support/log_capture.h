// Captures every line the library writes through its log sink, and every
// diagnostic code it raises, for the lifetime of the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qxtest {

struct LogLine {
  int priority;
  std::string text;
};

class LogCapture {
 public:
  // Turns the log switch on (restored afterwards) unless told otherwise.
  explicit LogCapture(bool log_on = true);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogLine> lines() const;
  // Lines containing `needle`.
  size_t count(const std::string &needle) const;
  bool contains(const std::string &needle) const { return count(needle) > 0; }
  // Waits until a line holding `needle` is logged; false after `limit`.
  bool wait_for(const std::string &needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear();
  std::string dump() const;

 private:
  static void sink(int priority, const char *text);
  int saved_switch_;
};

struct DiagEvent {
  uint32_t code;
  intptr_t argument;
};

// Registers a callback record whose diagnostic slot records every code.
class DiagRecorder {
 public:
  DiagRecorder();
  ~DiagRecorder();
  DiagRecorder(const DiagRecorder &) = delete;
  DiagRecorder &operator=(const DiagRecorder &) = delete;

  std::vector<DiagEvent> events() const;
  size_t count(uint32_t code) const;
  void clear();
};

}  // namespace qxtest
