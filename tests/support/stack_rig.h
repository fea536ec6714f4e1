// A world for the HCI command flow and the event decoder: the GKI kernel
// with a task 0 standing for the stack task (it decodes HCI events and
// queues handed-over commands from mailbox 0, and runs what the test gives
// it), a task 1 standing for the HAL task (it records the event bits it
// gets), and a transport library behind the stack boot's bte_main_hci_send,
// which records every command and may pass it on (to a scripted or emulated
// controller).
//
// Timers never expire by themselves here: the stack task's timer events are
// ignored, and a test advances the main and one-shot lists by hand.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controller_front.h"
#include "h4_stream.h"

namespace qxtest {

class StackRig {
 public:
  StackRig();
  ~StackRig();
  StackRig(const StackRig &) = delete;
  StackRig &operator=(const StackRig &) = delete;

  // Runs `fn` on the stack task and waits for it.
  void run(const std::function<void()> &fn);
  // Hands an HCI event (code, length, parameters; no H4 type byte) to the
  // stack task as the transport does, and waits until it has been handled.
  void event(const Bytes &evt);
  // Posts an HCI event to the stack task without waiting (any thread).
  void post_event(const Bytes &evt);
  // Posts an ACL packet (header first, no H4 type byte) to the stack task
  // as received data. Fragments are joined into one frame as the transport
  // joins them; a continuation with nothing to continue is dropped.
  void post_acl(const Bytes &acl);
  // Waits until everything posted to the stack task has been handled.
  void sync() { run([] {}); }
  // Polls `pred` on the stack task until it holds (true) or `limit` passes
  // (false).
  bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the controller has answered every command the stack has
  // queued so far (none waits for the window, none for its Command Complete
  // or Status). A change the stack has asked of the controller (a scan
  // mode, say) holds there only then; a peer acting before may meet the
  // old state, e.g. page a device that does not page-scan yet.
  bool wait_commands_answered(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Commands that reached the transport (opcode first, no H4 type byte).
  std::vector<Bytes> sent() const;
  // The same, and forgets them.
  std::vector<Bytes> take_sent();
  // ACL packets that reached the transport (header first).
  std::vector<Bytes> sent_acl() const;
  // How many of them came without room in front for their H4 packet type
  // (the H4 transport does not send such a packet). Packets a test cuts
  // itself in place of the transport count too.
  size_t acl_without_headroom() const;
  // The internal commands the vendor library was handed (the event, e.g.
  // BT_HC_INT_CMD_MEDIA_STATE, and the payload), and forgets them.
  std::vector<std::pair<uint16_t, Bytes>> take_internal_commands();
  // Opcodes of sent().
  std::vector<uint16_t> sent_opcodes() const;
  // Every command from now on is also passed to `sink` (on the stack task).
  void forward_commands(std::function<void(const Bytes &)> sink);

  // Starts a controller back end (the emulated controller, a script) behind
  // the transport's end: commands and ACL packets go to it as H4 packets,
  // and its events and ACL packets come back to the stack task (the ACL
  // packets as post_acl() passes them). detach() stops it; what it reported as wrong is
  // kept in violations().
  bool attach(ControllerBackend &backend, std::string *error);
  void detach();
  std::vector<std::string> violations() const;

  // From now on the stack task hands each message of its mailbox 2 to the
  // application layer's system manager (bta_sys_event), as the stack's own
  // task does; until then mailbox 2 is the test's to read.
  void dispatch_app_messages();

  // Event bits the HAL task received, in order.
  std::vector<uint16_t> hal_events() const;

  // Lets `seconds` one-second units pass on the main timer list.
  void advance_main_list(int seconds);
  // The one-shot list's GKI timer fires (its first entry expires).
  void fire_oneshot_list();
  // Seconds left of the command timeout (0 when not running), and GKI ticks
  // left of the liveness probe (-1 when not running).
  int32_t cmd_timeout_left();
  int32_t probe_ticks_left();

  // The device statuses the link manager reported, in order.
  static std::vector<uint8_t> device_statuses();
  // The link manager's device state (2 ready at the start; 0 while the
  // bring-up waits for its Reset).
  void set_device_state(uint8_t state);

 private:
  void post_message(uint16_t event, const Bytes &bytes);
  ControllerBackend *backend_ = nullptr;
  static int stack_task(void *);
  static int hal_task(void *);
};

// Little-endian opcode of a command built by the stack.
uint16_t cmd_opcode(const Bytes &cmd);
// An event: code(1) len(1) params.
Bytes hci_event(uint8_t code, const Bytes &params);
// Command Complete: num(1) opcode(2) return params.
Bytes hci_command_complete(uint16_t opcode, const Bytes &ret, uint8_t num = 1);
// Command Status: status(1) num(1) opcode(2).
Bytes hci_command_status(uint16_t opcode, uint8_t status, uint8_t num = 1);

}  // namespace qxtest
