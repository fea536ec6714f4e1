// A controller front back end that plays a script: a list of steps, each
// "expect this packet from the stack, then answer with these bytes". Answers
// may come at once, after a delay, only when the test releases them, or
// never, and may be any bytes at all (malformed ones included). Packets that
// do not match the next step are recorded as unexpected.
//
// The front answers the vendor bring-up (and the bring-up's Reset, Read Local
// Name and Read BD_ADDR) in front of the script, so a script starts with the
// stack's own first command.
//
//   auto script = std::make_unique<ScriptedController>();
//   ScriptedController &sc = *script;
//   sc.add(ScriptStep::command(0x0C03).reply(h4::command_complete(0x0C03, {0})));
//   sc.add(ScriptStep::command(0x1005).reply_after(300ms, ...));   // late
//   sc.add(ScriptStep::command(0x1001));                            // never answered
//   ControllerFront front(std::move(script));
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_front.h"
#include "controller_profile.h"
#include "h4_stream.h"

namespace qxtest {

class ScriptStep {
 public:
  using Matcher = std::function<bool(const Bytes &)>;

  // Any command with this opcode.
  static ScriptStep command(uint16_t opcode);
  // Exactly these H4 bytes (type byte first).
  static ScriptStep bytes(Bytes exact);
  // Any ACL packet on this handle.
  static ScriptStep acl(uint16_t handle);
  static ScriptStep matching(std::string description, Matcher matcher);

  // Answers are sent in order, each `delay` after the one before it (the
  // first after the matching packet).
  ScriptStep &reply(Bytes bytes) { return reply_after(std::chrono::milliseconds(0), std::move(bytes)); }
  ScriptStep &reply_after(std::chrono::milliseconds delay, Bytes bytes);
  // This answer, and those after it in the step, wait for release().
  ScriptStep &reply_on_release(Bytes bytes);

  const std::string &description() const { return description_; }

 private:
  friend class ScriptedController;
  struct Reply {
    std::chrono::milliseconds delay;
    Bytes bytes;
    bool held;
  };
  ScriptStep(std::string description, Matcher matcher)
      : description_(std::move(description)), matcher_(std::move(matcher)) {}

  std::string description_;
  Matcher matcher_;
  std::vector<Reply> replies_;
};

class ScriptedController : public ControllerBackend {
 public:
  using Answer = std::function<std::vector<Bytes>(const Bytes &command)>;

  ScriptedController() = default;
  ~ScriptedController() override;

  bool start(BackendHooks hooks, std::string *error) override;
  void stop() override;
  void send(const Bytes &packet) override;
  bool emulates_controller() const override { return false; }

  // Appends a step; steps may be added while the script runs.
  void add(ScriptStep step);
  // A standing answer: a command with this opcode that does not match the
  // next step is answered with what `answer` returns instead of counting as
  // unexpected. `answer` runs under the script's lock and must not call it.
  void answer_always(uint16_t opcode, Answer answer);
  void answer_always(uint16_t opcode, std::vector<Bytes> replies);
  // Standing answers for the commands of a stack bring-up (Reset, buffer
  // sizes, version, address, features, event masks, modes, names, scans),
  // from `profile`.
  void answer_bringup(const ControllerProfile &profile = chip_profile());

  // ACL packets from the stack go to `sink` (on the front's thread, the
  // script unlocked) instead of the steps; nullptr matches them as steps
  // again. Returns once no packet is in the old sink. L2capPeer uses it.
  void on_acl(std::function<void(const Bytes &)> sink);

  // Sends the held answers (reply_on_release) of the steps matched so far.
  void release();
  // Sends bytes to the stack now.
  void send_now(Bytes bytes);

  // True once every step has been matched and every answer not held has
  // been delivered.
  bool wait_done(std::chrono::milliseconds timeout);
  // Waits until `count` packets have reached the script.
  bool wait_received(size_t count, std::chrono::milliseconds timeout);
  size_t steps_left() const;
  size_t held_count() const;
  // "unexpected <hex> (next step: <description>)" per unmatched packet.
  std::vector<std::string> unexpected() const;
  // Every packet the front passed to the script, in order.
  std::vector<Bytes> received() const;

 private:
  struct Scheduled {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    Bytes bytes;
  };
  void schedule_locked(std::vector<ScriptStep::Reply> replies);
  void timer_thread();

  BackendHooks hooks_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::deque<ScriptStep> steps_;
  std::map<uint16_t, Answer> standing_;
  std::function<void(const Bytes &)> acl_sink_;
  int acl_sink_calls_ = 0;
  std::vector<Scheduled> scheduled_;
  std::vector<std::vector<ScriptStep::Reply>> held_;
  uint64_t seq_ = 0;
  size_t delivering_ = 0;  // answers taken off the schedule, not yet handed over
  std::vector<std::string> unexpected_;
  std::vector<Bytes> received_;
};

}  // namespace qxtest
