// Two whole stacks on two emulated controllers of one btvirt, each in a
// process of its own (this test binary run again) with its own root
// directory and btsnoop log. The test's process runs neither stack: it
// calls functions on either stack's task and gets their results back.
//
// A call is a function registered by name in the test file (both processes
// run the same binary, so both know it); in the stack's process it runs on
// the stack task, through the stack's own hand-over, with the caller's
// argument bytes, and its result bytes travel back:
//
//   QXTEST_STACK_CALL(connect_to) {            // Bytes connect_to(const Bytes &args)
//     BD_ADDR peer;  memcpy(peer, args.data(), 6);
//     tL2C_LCB *lcb = l2cu_allocate_lcb(peer, false, BT_TRANSPORT_BR_EDR);
//     return Bytes{lcb != nullptr && l2cu_create_conn(lcb, BT_TRANSPORT_BR_EDR)};
//   }
//   StackPair pair;
//   ASSERT_TRUE(pair.start(&error)) << error;          // A is 00:AA:01:00:00:42, B 00:AA:01:01:00:42
//   auto r = pair.b().call("connect_to", addr_bytes(pair.a().address()));
//   ASSERT_TRUE(pair.a().wait_for("link_count", {}, Bytes{1}, 20s));
//   ...
//   ASSERT_TRUE(pair.finish());                        // clean exit of both
//   EXPECT_EQ(tshark_problems(pair.a().btsnoop_path()), std::vector<std::string>{});
//
// Built-in calls: "local_addr" (the address as text), the test L2CAP
// user's calls (l2cap_test_user.h), and for a stack started through the top
// HAL table the product calls of top_table_calls.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "btvirt_server.h"
#include "h4_stream.h"
#include "stack_host.h"
#include "temp_dir.h"

namespace qxtest {

using StackCall = Bytes (*)(const Bytes &args);

// Registers `fn` under `name` for both processes; true (for a static).
bool register_stack_call(const char *name, StackCall fn);
// The same for a call that runs, in the stack's process, on the thread that
// serves the calls instead of the stack task: the product's own thread, for
// calls through the top HAL table.
bool register_product_call(const char *name, StackCall fn);

#define QXTEST_STACK_CALL(name)                                                              \
  static ::qxtest::Bytes name(const ::qxtest::Bytes &args);                                  \
  [[maybe_unused]] static const bool name##_registered = ::qxtest::register_stack_call(#name, name); \
  static ::qxtest::Bytes name([[maybe_unused]] const ::qxtest::Bytes &args)

#define QXTEST_PRODUCT_CALL(name)                                                              \
  static ::qxtest::Bytes name(const ::qxtest::Bytes &args);                                    \
  [[maybe_unused]] static const bool name##_registered = ::qxtest::register_product_call(#name, name); \
  static ::qxtest::Bytes name([[maybe_unused]] const ::qxtest::Bytes &args)

// For a program other than a test binary that starts a RemoteStack (the
// demo): RemoteStack runs the program again as the stack's process, so its
// main calls this first. In that process it serves the stack and gives the
// exit status; elsewhere nothing.
std::optional<int> serve_if_stack_process(int argc, char **argv);

// In a stack's process, the stack it serves (for calls that reach its
// controller front, e.g. to power-cycle the chip before an enable); nullptr
// elsewhere.
StackHost *serving_stack_host();

// A BD_ADDR as call argument bytes, and back.
Bytes addr_bytes(const uint8_t *addr);

// One stack in a process of its own.
class RemoteStack {
 public:
  RemoteStack() = default;
  ~RemoteStack();
  RemoteStack(const RemoteStack &) = delete;
  RemoteStack &operator=(const RemoteStack &) = delete;

  // Starts the process and waits until its stack is up (`limit`). Once the
  // process is gone (kill_process), it starts again with the same root.
  bool spawn(const std::string &btvirt_socket, const StackHost::Options &options, std::string *error,
             std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Runs the call on the stack's task; its result, or nothing when the call
  // is unknown, did not run, or the process is gone (`*error` says which).
  std::optional<Bytes> call(const std::string &name, const Bytes &args = {}, std::string *error = nullptr,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Repeats the call until its result equals `want` (true) or `limit` passes.
  bool wait_for(const std::string &name, const Bytes &args, const Bytes &want,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Stops the stack and waits for the process; true when it shut down
  // cleanly and its controller front saw no violation (`*report` lists them).
  bool finish(std::string *report = nullptr);
  // Ends the process at once with SIGKILL, as a power cut would, and waits
  // for it: nothing of the stack runs to its end.
  void kill_process();

  const uint8_t *address() const { return address_; }
  std::string address_text() const { return addr_text(address_); }
  // Its root directory (kept until this object goes) and HCI log.
  const std::string &root() const { return root_.path(); }
  std::string btsnoop_path() const { return root_.file("btsnoop_hci.log"); }

 private:
  bool exchange(const Bytes &request, Bytes *answer, std::chrono::milliseconds limit);
  void kill_child();

  TempDir root_;
  pid_t pid_ = -1;
  int request_fd_ = -1;
  int answer_fd_ = -1;
  BD_ADDR address_ = {};
  std::mutex mu_;
};

// btvirt and `count` stacks on it, started in order: stack i has the
// controller address 00:AA:01:0i:00:42.
class StackGroup {
 public:
  explicit StackGroup(size_t count);
  bool start(std::string *error, const StackHost::Options &options = StackHost::Options{});
  // Finishes every stack; true when all shut down cleanly.
  bool finish(std::string *report = nullptr);
  // Ends the process at once with SIGKILL, as a power cut would, and waits
  // for it: nothing of the stack runs to its end.
  void kill_process();
  RemoteStack &at(size_t i) { return *stacks_.at(i); }
  size_t size() const { return stacks_.size(); }
  BtvirtServer &btvirt() { return btvirt_; }

 private:
  BtvirtServer btvirt_;
  std::vector<std::unique_ptr<RemoteStack>> stacks_;
};

// btvirt and two stacks on it, A started first.
class StackPair {
 public:
  bool start(std::string *error, const StackHost::Options &options = StackHost::Options{}) {
    return group_.start(error, options);
  }
  bool finish(std::string *report = nullptr) { return group_.finish(report); }
  RemoteStack &a() { return group_.at(0); }
  RemoteStack &b() { return group_.at(1); }
  BtvirtServer &btvirt() { return group_.btvirt(); }

 private:
  StackGroup group_{2};
};

}  // namespace qxtest
