// The head unit's test application (tests/install/head_unit_app.c) in a
// process of its own, on a controller front over btvirt that stays in the
// test's hands: the test writes the application's root (boot files and
// bt_stack.conf with its HCI log), starts the program with QXBT_ROOT naming
// that root, sends it script lines and reads the lines it writes back
// ("ret <call> <status> ...", "cb <slot> <app|stack> ...").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller_front.h"
#include "temp_dir.h"

namespace qxtest {

class HeadUnitApp {
 public:
  HeadUnitApp() = default;
  ~HeadUnitApp();
  HeadUnitApp(const HeadUnitApp &) = delete;
  HeadUnitApp &operator=(const HeadUnitApp &) = delete;

  // Starts the front on a new controller of the btvirt at `socket`, writes
  // the root and starts the program `program` with the library directory
  // `libdir`; false with `*error` when any step fails.
  bool start(const std::string &program, const std::string &libdir, const std::string &socket, std::string *error);
  // Ends the program's input and waits for it; its exit status (-1 when
  // it had to be killed).
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Sends one script line and waits for its "ret <call> " line; the words
  // after the call's name ("" when none came in `limit`).
  std::string call(const std::string &line, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The status of a call's answer, or -1.
  int status(const std::string &line, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for a line starting with `prefix` among those not yet taken by
  // an earlier wait; the line, or nothing after `limit`.
  std::optional<std::string> wait_line(const std::string &prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<std::string> lines() const;
  std::string dump() const;

  ControllerFront &front() { return *front_; }
  const TempDir &root() const { return root_; }
  std::string btsnoop_path() const { return root_.file("btsnoop_hci.log"); }

 private:
  void reader(int fd);

  TempDir root_;
  std::unique_ptr<ControllerFront> front_;
  pid_t pid_ = -1;
  int to_app_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace qxtest
