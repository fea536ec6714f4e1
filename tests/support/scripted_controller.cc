/*
 * Plays the script on two sides that meet at one mutex. send() takes each packet from the stack,
 * picks the sink, the front step or a standing answer for it, and turns the answers into timed
 * entries. The timer thread, which runs from start() to stop(), hands those entries to the deliver
 * hook as they fall due. One condition variable serves the timer thread and the wait calls alike,
 * so state changes they depend on notify all waiters, and each waiter checks its own condition
 * again.
 */
#include "scripted_controller.h"

#include <algorithm>
#include <cstdio>
#include <memory>


namespace qxtest {

ScriptStep ScriptStep::command(uint16_t opcode) {
  char text[32];
  snprintf(text, sizeof text, "command 0x%04x", opcode);
  // command_opcode() yields an optional, so a packet without an opcode compares unequal to any
  // value, 0 included.
  return ScriptStep(text, [opcode](const Bytes &p) { return h4::command_opcode(p) == opcode; });
}

ScriptStep ScriptStep::bytes(Bytes exact) {
  // The text is built first, because the capture below moves `exact` away.
  std::string text = "bytes " + hex(exact);
  return ScriptStep(std::move(text), [exact = std::move(exact)](const Bytes &p) { return p == exact; });
}

ScriptStep ScriptStep::acl(uint16_t handle) {
  char text[32];
  snprintf(text, sizeof text, "ACL on handle 0x%03x", handle);
  return ScriptStep(text, [handle](const Bytes &p) { return h4::acl_handle(p) == handle; });
}

ScriptStep ScriptStep::matching(std::string description, Matcher matcher) {
  return ScriptStep(std::move(description), std::move(matcher));
}

ScriptStep &ScriptStep::reply_after(std::chrono::milliseconds delay, Bytes bytes) {
  replies_.push_back(Reply{delay, std::move(bytes), false});
  return *this;
}

ScriptStep &ScriptStep::reply_on_release(Bytes bytes) {
  // The zero delay counts from release(), so the answer goes out at once then; answers behind it
  // keep their own delays after it.
  replies_.push_back(Reply{std::chrono::milliseconds(0), std::move(bytes), true});
  return *this;
}

ScriptedController::~ScriptedController() { stop(); }

bool ScriptedController::start(BackendHooks hooks, std::string *) {
  std::lock_guard<std::mutex> lock(mu_);
  hooks_ = std::move(hooks);
  running_ = true;
  stopping_ = false;
  thread_ = std::thread(&ScriptedController::timer_thread, this);
  return true;
}

// Does nothing unless running, so the destructor may follow an explicit stop(). The lock is
// dropped before the join because the timer thread needs it to see stopping_ and leave. Answers
// still scheduled at that point are not delivered.
void ScriptedController::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
}

void ScriptedController::add(ScriptStep step) {
  std::lock_guard<std::mutex> lock(mu_);
  steps_.push_back(std::move(step));
  cv_.notify_all();
}

void ScriptedController::answer_always(uint16_t opcode, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  standing_[opcode] = std::move(answer);
}

void ScriptedController::answer_always(uint16_t opcode, std::vector<Bytes> replies) {
  answer_always(opcode, [replies = std::move(replies)](const Bytes &) { return replies; });
}

// The order of the branches is the precedence: a sink takes ACL packets even if the front step
// would match them, and a matching step wins over a standing answer for the same opcode. Only the
// front step is tried, so a packet meant for a later step does not skip ahead. A step is used up
// by its match, while a standing answer stays.
void ScriptedController::send(const Bytes &packet) {
  std::unique_lock<std::mutex> lock(mu_);
  received_.push_back(packet);
  if (acl_sink_ && !packet.empty() && packet[0] == h4::kAcl) {
    // Called unlocked so that the sink may answer through send_now().
    auto sink = acl_sink_;
    // Counted while the lock is still held, so on_acl() cannot miss a call that is about to begin.
    ++acl_sink_calls_;
    lock.unlock();
    sink(packet);
    lock.lock();
    --acl_sink_calls_;
  } else if (!steps_.empty() && steps_.front().matcher_(packet)) {
    // Taken out before pop_front() destroys the step that owns them.
    std::vector<ScriptStep::Reply> replies = std::move(steps_.front().replies_);
    steps_.pop_front();
    schedule_locked(std::move(replies));
  } else if (auto op = h4::command_opcode(packet); op && standing_.count(*op)) {
    std::vector<ScriptStep::Reply> replies;
    for (auto &bytes : standing_[*op](packet))
      replies.push_back(ScriptStep::Reply{std::chrono::milliseconds(0), std::move(bytes), false});
    schedule_locked(std::move(replies));
  } else {
    std::string text = "unexpected " + hex(packet) + " (next step: " +
                       (steps_.empty() ? std::string("none") : steps_.front().description_) + ")";
    unexpected_.push_back(std::move(text));
  }
  cv_.notify_all();
}

// Answers of one step go out in order, each after the previous one; a held
// answer parks it and the rest of its step until release().
void ScriptedController::schedule_locked(std::vector<ScriptStep::Reply> replies) {
  // Delays add up. With replies after 0 ms and 300 ms, then a held one, then one after 50 ms, the
  // first two are due at 0 and 300 ms; the other two are parked, and on release go out at once and
  // 50 ms later.
  auto at = std::chrono::steady_clock::now();
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].held) {
      std::vector<ScriptStep::Reply> rest(std::make_move_iterator(replies.begin() + static_cast<ptrdiff_t>(i)),
                                          std::make_move_iterator(replies.end()));
      // Without this, release() would park the group again. A second held answer further back
      // keeps its mark and waits for another release().
      rest.front().held = false;
      held_.push_back(std::move(rest));
      break;
    }
    at += replies[i].delay;
    scheduled_.push_back(Scheduled{at, seq_++, std::move(replies[i].bytes)});
  }
  cv_.notify_all();
}

void ScriptedController::release() {
  std::lock_guard<std::mutex> lock(mu_);
  // Emptied before the loop, since schedule_locked() may append to held_ while the groups are
  // being walked.
  auto held = std::move(held_);
  held_.clear();
  for (auto &group : held) schedule_locked(std::move(group));
}

// A sink must not call this from inside its own call: it would wait for itself to return.
void ScriptedController::on_acl(std::function<void(const Bytes &)> sink) {
  std::unique_lock<std::mutex> lock(mu_);
  // The sink's owner may go once this returns: no call may still be in it.
  cv_.wait(lock, [&] { return acl_sink_calls_ == 0; });
  acl_sink_ = std::move(sink);
}

void ScriptedController::send_now(Bytes bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  scheduled_.push_back(Scheduled{std::chrono::steady_clock::now(), seq_++, std::move(bytes)});
  cv_.notify_all();
}

void ScriptedController::timer_thread() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (scheduled_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // Answers due at the same instant go out in the order they were queued, by seq.
    auto next = std::min_element(scheduled_.begin(), scheduled_.end(), [](const Scheduled &a, const Scheduled &b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    if (next->due > std::chrono::steady_clock::now()) {
      // A notify ends this wait early, and the loop then picks again, as a newly queued answer may
      // be due sooner.
      cv_.wait_until(lock, next->due);
      continue;
    }
    // The entry leaves the vector before the unlock, because other threads may add to scheduled_
    // during delivery and invalidate `next`.
    Bytes bytes = std::move(next->bytes);
    scheduled_.erase(next);
    ++delivering_;
    lock.unlock();
    hooks_.deliver(std::move(bytes));
    lock.lock();
    --delivering_;
    cv_.notify_all();
  }
}

// Held answers and unexpected packets do not keep this from returning true; check held_count() and
// unexpected() for those.
bool ScriptedController::wait_done(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return steps_.empty() && scheduled_.empty() && delivering_ == 0; });
}

// `count` is the total since construction, not the number of further packets.
bool ScriptedController::wait_received(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

size_t ScriptedController::steps_left() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steps_.size();
}

// Counts single answers, including those parked behind a held one, not groups.
size_t ScriptedController::held_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto &group : held_) n += group.size();
  return n;
}

std::vector<std::string> ScriptedController::unexpected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unexpected_;
}

std::vector<Bytes> ScriptedController::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void ScriptedController::answer_bringup(const ControllerProfile &profile) {
  auto ok = [](uint16_t opcode) { return std::vector<Bytes>{h4::command_complete(opcode, {0x00})}; };
  for (uint16_t opcode : {0x0C03, 0x0C33, 0x0C56, 0x0C01, 0x0C45, 0x0C47, 0x0C43, 0x0C24, 0x0C18, 0x0C1A, 0x0C3F,
                          0x080F, 0x0C26, 0x0C52, 0x0C05})
    answer_always(static_cast<uint16_t>(opcode), ok(static_cast<uint16_t>(opcode)));
  for (uint16_t opcode : {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1009}) {
    // The profile is captured by value because the handler outlives this call.
    answer_always(opcode, [profile, opcode](const Bytes &cmd) {
      return std::vector<Bytes>{h4::command_complete(opcode, *profile_return(profile, opcode, h4::command_params(cmd)))};
    });
  }
  // status(1) le_acl_len(2) le_acl_num(1): no LE buffers of its own
  answer_always(0x2002, {h4::command_complete(0x2002, {0x00, 0x00, 0x00, 0x00})});
  // Read Local Name answers the last name written, or the chip's own.
  auto name = std::make_shared<std::string>(profile.local_name);
  // Both handlers share one string, kept alive by the shared_ptr. They run under the script's
  // lock, so it needs no lock of its own.
  answer_always(0x0C13, [name](const Bytes &cmd) {
    Bytes params = h4::command_params(cmd);
    // The name ends at the first zero octet, or fills all the parameters if there is none.
    auto nul = std::find(params.begin(), params.end(), 0);
    name->assign(params.begin(), nul);
    return std::vector<Bytes>{h4::command_complete(0x0C13, {0x00})};
  });
  answer_always(0x0C14,
                [name](const Bytes &) { return std::vector<Bytes>{h4::read_local_name_complete(*name)}; });
}

}  // namespace qxtest
