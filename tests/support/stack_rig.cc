#include "stack_rig.h"

#include <string.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "btm_int.h"
#include "btu.h"
#include "btu_hcif.h"
#include "bt_hci_lib.h"
#include "bta_sys_upcall.h"
#include "bte_main.h"
#include "gki.h"
#include "hcif_standin_log.h"
#include "l2c_link_api.h"
#include "l2c_link_kit.h"
#include "obx_int.h"
#include "standin_calls.h"

namespace qxtest {
namespace {

// Tells the rig's stack task that closures wait for it.
constexpr uint16_t kRunEvt = APPL_EVT_5;
// Asks the rig's HAL task to report that it has seen every bit sent before.
constexpr uint16_t kHalMarkEvt = TASK_MBOX_3_EVT_MASK;

struct RigState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::packaged_task<void()>> work;
  std::vector<Bytes> sent;
  std::vector<Bytes> sent_acl;
  std::vector<std::pair<uint16_t, Bytes>> internal;  // internal commands: event, payload
  size_t acl_without_headroom = 0;
  std::function<void(const Bytes &)> sink;
  std::function<void(const Bytes &)> acl_sink;
  std::map<uint16_t, Bytes> acl_held;  // start fragments waiting for the rest, per handle
  std::vector<uint16_t> hal_events;
  std::vector<uint8_t> device_statuses;
  uint64_t hal_marks = 0;
  uint64_t events_posted = 0;
  uint64_t events_handled = 0;
  std::vector<std::string> violations;
  bool hal_started = false;
  bool dispatch_app = false;  // only the stack task reads it once set
};

std::unique_ptr<RigState> g_rig_owner;
RigState *g_rig = nullptr;

// Mailbox 0 as the stack task reads it: events are decoded and freed,
// handed-over commands queued, OBEX client links' events handled,
// timer-control messages obeyed.
void read_mbox0() {
  while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_0))) {
    const auto controller_id = static_cast<uint8_t>(p_msg->event & BT_SUB_EVT_MASK);
    switch (p_msg->event & BT_EVT_MASK) {
      case BT_EVT_TO_BTU_HCI_EVT: {
        btu_hcif_process_event(controller_id, p_msg);
        GKI_freebuf(p_msg);
        {
          std::lock_guard<std::mutex> lock(g_rig->mu);
          ++g_rig->events_handled;
        }
        g_rig->cv.notify_all();
        break;
      }
      case BT_EVT_TO_BTU_HCI_CMD:
        btu_hcif_send_cmd(controller_id, p_msg);
        break;
      case BT_EVT_TO_BTU_HCI_ACL:
        l2c_rcv_acl_data(p_msg);  // L2CAP owns the buffer
        {
          std::lock_guard<std::mutex> lock(g_rig->mu);
          ++g_rig->events_handled;
        }
        g_rig->cv.notify_all();
        break;
      case BT_EVT_TO_OBX_CL_MSG:  // an OBEX client link's port events
        obx_cl_proc_evt(p_msg + 1);
        GKI_freebuf(p_msg);
        break;
      case BT_EVT_TO_OBX_SR_MSG:  // an OBEX server link's port events
        obx_sr_proc_evt(p_msg + 1);
        GKI_freebuf(p_msg);
        break;
      case BT_EVT_TO_OBX_CL_L2C_MSG:  // an OBEX client channel's L2CAP events
        obx_cl_proc_l2c_evt(p_msg + 1);
        GKI_freebuf(p_msg);
        break;
      case BT_EVT_TO_OBX_SR_L2C_MSG:  // an OBEX server channel's L2CAP events
        obx_sr_proc_l2c_evt(p_msg + 1);
        GKI_freebuf(p_msg);
        break;
      default:
        btu_process_timer_ctrl_msg(p_msg);
        GKI_freebuf(p_msg);
        break;
    }
  }
}

// Mailbox 2 as the stack task reads it when the rig dispatches the
// application layer's messages; otherwise the test reads it itself.
void read_mbox2() {
  if (!g_rig->dispatch_app) return;
  while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) bta_sys_event(p_msg);
}

void record_device_status(uint8_t status) {
  if (g_rig == nullptr) return;
  std::lock_guard<std::mutex> lock(g_rig->mu);
  g_rig->device_statuses.push_back(status);
}

// The transport's end: records the command and frees the buffer.
// Closures run in posting order with the messages: whatever reached mailbox
// 0 before a closure was posted is handled before it runs.
void run_queued_work() {
  for (;;) {
    std::packaged_task<void()> job;
    {
      std::lock_guard<std::mutex> lock(g_rig->mu);
      if (g_rig->work.empty()) return;
      job = std::move(g_rig->work.front());
      g_rig->work.pop_front();
    }
    // Taken after the job was seen, so every message posted before it is read.
    read_mbox0();
    read_mbox2();
    job();
  }
}

// The transport library's transmit slot: records the packet, frees it.
int transport_transmit_buf(TRANSAC transaction, char *data, int length) {
  auto *p_msg = static_cast<BT_HDR *>(transaction);
  const uint16_t event = p_msg->event;
  const uint16_t offset = p_msg->offset;
  Bytes bytes(reinterpret_cast<uint8_t *>(data), reinterpret_cast<uint8_t *>(data) + length);
  GKI_freebuf(p_msg);
  if (g_rig == nullptr) return 0;
  std::function<void(const Bytes &)> sink;
  std::function<void(const Bytes &)> acl_sink;
  {
    std::lock_guard<std::mutex> lock(g_rig->mu);
    if ((event & BT_EVT_MASK) == BT_EVT_TO_LM_HCI_ACL) {
      if (offset < BT_HDR_TX_HEADROOM) ++g_rig->acl_without_headroom;
      g_rig->sent_acl.push_back(bytes);
      acl_sink = g_rig->acl_sink;
    } else {
      g_rig->sent.push_back(bytes);
      sink = g_rig->sink;
    }
  }
  if (sink) sink(bytes);
  if (acl_sink) acl_sink(bytes);
  return 0;
}

int transport_init(const BtHostControllerCallbacks *, const uint8_t *) { return 0; }
void transport_set_power(int) {}
int transport_lpm(int) { return 0; }
void transport_load(TRANSAC) {}
int transport_logging(int, const char *, int) { return 0; }
void transport_cleanup() {}
int transport_tx_hc_cmd(TRANSAC transaction, char *p_data, int len) {
  {
    std::lock_guard<std::mutex> lock(g_rig->mu);
    const auto *p = reinterpret_cast<const uint8_t *>(p_data);
    g_rig->internal.emplace_back(static_cast<BT_HDR *>(transaction)->event, Bytes(p, p + len));
  }
  GKI_freebuf(transaction);
  return 0;
}
const BtHostControllerInterface kTransport = {sizeof(BtHostControllerInterface), transport_init, transport_set_power,
                                              transport_lpm, transport_load, transport_load, transport_transmit_buf,
                                              transport_logging, transport_cleanup, transport_tx_hc_cmd};

}  // namespace

int StackRig::stack_task(void *) {
  for (;;) {
    const uint16_t events = GKI_wait(0xFFFF, 0);
    if (events & TASK_MBOX_0_EVT_MASK) read_mbox0();
    if (events & TASK_MBOX_2_EVT_MASK) read_mbox2();
    if (events & kRunEvt) run_queued_work();
    // Timer events are left alone: tests move the lists themselves.
    if (events & TASK_SHUTDOWN_EVT_MASK) return 0;
  }
}

int StackRig::hal_task(void *) {
  {
    std::lock_guard<std::mutex> lock(g_rig->mu);
    g_rig->hal_started = true;
  }
  g_rig->cv.notify_all();
  for (;;) {
    const uint16_t events = GKI_wait(0xFFFF, 0);
    if (events & TASK_SHUTDOWN_EVT_MASK) return 0;
    {
      std::lock_guard<std::mutex> lock(g_rig->mu);
      const auto bits = static_cast<uint16_t>(events & ~kHalMarkEvt);
      if (bits != 0) g_rig->hal_events.push_back(bits);
      if (events & kHalMarkEvt) ++g_rig->hal_marks;
    }
    g_rig->cv.notify_all();
  }
}

StackRig::StackRig() {
  g_rig_owner = std::make_unique<RigState>();
  g_rig = g_rig_owner.get();
  bte_main_set_hc_interface(&kTransport);
  GKI_init();
  BTE_Init();
  hcif_standin_reset();
  standin_calls_clear();
  // The link manager as a completed bring-up leaves it, with nothing
  // pending, reporting its device statuses to the rig.
  btm_cb.devcb = tBTM_DEVCB{};
  btm_cb.devcb.state = BTM_DEV_STATE_READY;
  // No links, pages, device records, SCO slots or L2CAP links from an
  // earlier rig.
  btm_cb.acl_cb = tBTM_ACL_CB{};
  btm_cb.page_cb = tBTM_PAGE_CB{};
  btm_cb.busy_cb = tBTM_BUSY_CB{};
  btm_cb.sec_cb = tBTM_SEC_CB{};
  btm_cb.sec_cb.security_mode = BTM_SEC_MODE_SP;
  btm_cb.sco_cb = tSCO_CB{};
  btm_acl_init();
  btm_pm_init();
  btm_sco_init();
  l2c_init();
  BTM_RegisterForDeviceStatusNotif(record_device_status);
  GKI_create_task(stack_task, BTU_TASK, "BTU", nullptr);
  GKI_create_task(hal_task, BTIF_TASK, "BTIF", nullptr);
  std::unique_lock<std::mutex> lock(g_rig->mu);
  g_rig->cv.wait(lock, [] { return g_rig->hal_started; });
}

StackRig::~StackRig() {
  detach();
  sync();
  GKI_destroy_task(BTIF_TASK);
  GKI_destroy_task(BTU_TASK);
  // Commands and copies still held go back to the pools before they close.
  btu_hcif_flush_cmd_queue();
  GKI_shutdown();
  BTM_RegisterForDeviceStatusNotif(nullptr);
  bte_main_set_hc_interface(nullptr);
  g_rig = nullptr;
  g_rig_owner.reset();
}

void StackRig::run(const std::function<void()> &fn) {
  std::packaged_task<void()> job(fn);
  std::future<void> done = job.get_future();
  {
    std::lock_guard<std::mutex> lock(g_rig->mu);
    g_rig->work.push_back(std::move(job));
  }
  GKI_send_event(BTU_TASK, kRunEvt);
  done.get();
}

void StackRig::event(const Bytes &evt) {
  uint64_t want = 0;
  {
    std::lock_guard<std::mutex> lock(g_rig->mu);
    want = g_rig->events_posted + 1;
  }
  post_event(evt);
  std::unique_lock<std::mutex> lock(g_rig->mu);
  g_rig->cv.wait(lock, [want] { return g_rig->events_handled >= want; });
}

// A message to the stack task's mailbox 0, as the transport sends one.
void StackRig::post_message(uint16_t event, const Bytes &bytes) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + bytes.size())));
  p->event = event;
  p->len = static_cast<uint16_t>(bytes.size());
  p->offset = 0;
  p->layer_specific = 0;
  if (!bytes.empty()) memcpy(p->data, bytes.data(), bytes.size());
  {
    std::lock_guard<std::mutex> lock(g_rig->mu);
    ++g_rig->events_posted;
  }
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
}

void StackRig::post_event(const Bytes &evt) { post_message(BT_EVT_TO_BTU_HCI_EVT, evt); }

// handle|pb|bc(2) acl_len(2) [l2cap_len(2) ...]
// Joins fragments as the transport does: a start fragment whose L2CAP frame
// runs past it is held per handle, continuations are appended (bytes beyond
// the frame dropped) with the held header's ACL length raised to the total,
// and the whole frame goes to the stack task in one message. A continuation
// with nothing held is dropped; anything else passes as it came.
void StackRig::post_acl(const Bytes &acl) {
  if (acl.size() < 4) return post_message(BT_EVT_TO_BTU_HCI_ACL, acl);
  const uint16_t word = static_cast<uint16_t>(acl[0] | (acl[1] << 8));
  const uint16_t handle = word & 0x0FFF;
  const bool start = ((word >> 12) & 0x3) != 1;
  Bytes whole;
  {
    std::lock_guard<std::mutex> lock(g_rig->mu);
    auto held = g_rig->acl_held.find(handle);
    if (start) {
      if (held != g_rig->acl_held.end()) g_rig->acl_held.erase(held);  // a stale frame is dropped
      const size_t l2cap_total = acl.size() >= 6 ? 4u + static_cast<size_t>(acl[4] | (acl[5] << 8)) : 0;
      if (l2cap_total <= acl.size() - 4) {
        whole = acl;
      } else {
        g_rig->acl_held[handle] = acl;
        return;
      }
    } else {
      if (held == g_rig->acl_held.end()) return;
      Bytes &frame = held->second;
      const size_t want = 4u + 4u + static_cast<size_t>(frame[4] | (frame[5] << 8));
      const size_t take = std::min(acl.size() - 4, want - frame.size());
      frame.insert(frame.end(), acl.begin() + 4, acl.begin() + 4 + static_cast<ptrdiff_t>(take));
      frame[2] = static_cast<uint8_t>(frame.size() - 4);
      frame[3] = static_cast<uint8_t>((frame.size() - 4) >> 8);
      if (frame.size() < want) return;
      whole = std::move(frame);
      g_rig->acl_held.erase(held);
    }
  }
  post_message(BT_EVT_TO_BTU_HCI_ACL, whole);
}

std::vector<std::pair<uint16_t, Bytes>> StackRig::take_internal_commands() {
  std::lock_guard<std::mutex> lock(g_rig->mu);
  std::vector<std::pair<uint16_t, Bytes>> out;
  out.swap(g_rig->internal);
  return out;
}

std::vector<Bytes> StackRig::sent() const {
  std::lock_guard<std::mutex> lock(g_rig->mu);
  return g_rig->sent;
}

std::vector<Bytes> StackRig::take_sent() {
  std::lock_guard<std::mutex> lock(g_rig->mu);
  std::vector<Bytes> out;
  out.swap(g_rig->sent);
  return out;
}

std::vector<Bytes> StackRig::sent_acl() const {
  std::lock_guard<std::mutex> lock(g_rig->mu);
  return g_rig->sent_acl;
}

size_t StackRig::acl_without_headroom() const {
  std::lock_guard<std::mutex> lock(g_rig->mu);
  return g_rig->acl_without_headroom;
}

std::vector<uint16_t> StackRig::sent_opcodes() const {
  std::vector<uint16_t> out;
  for (const Bytes &cmd : sent()) out.push_back(cmd_opcode(cmd));
  return out;
}

void StackRig::forward_commands(std::function<void(const Bytes &)> sink) {
  std::lock_guard<std::mutex> lock(g_rig->mu);
  g_rig->sink = std::move(sink);
}

bool StackRig::attach(ControllerBackend &backend, std::string *error) {
  BackendHooks hooks;
  hooks.deliver = [this](Bytes packet) {
    if (!packet.empty() && packet[0] == h4::kEvent) post_event(Bytes(packet.begin() + 1, packet.end()));
    if (!packet.empty() && packet[0] == h4::kAcl) post_acl(Bytes(packet.begin() + 1, packet.end()));
  };
  hooks.violation = [](std::string text) {
    std::lock_guard<std::mutex> lock(g_rig->mu);
    g_rig->violations.push_back(std::move(text));
  };
  if (!backend.start(hooks, error)) return false;
  backend_ = &backend;
  forward_commands([&backend](const Bytes &cmd) {
    Bytes packet = {h4::kCommand};
    packet.insert(packet.end(), cmd.begin(), cmd.end());
    backend.send(packet);
  });
  std::lock_guard<std::mutex> lock(g_rig->mu);
  g_rig->acl_sink = [&backend](const Bytes &acl) {
    Bytes packet = {h4::kAcl};
    packet.insert(packet.end(), acl.begin(), acl.end());
    backend.send(packet);
  };
  return true;
}

void StackRig::detach() {
  if (backend_ == nullptr) return;
  forward_commands(nullptr);
  {
    std::lock_guard<std::mutex> lock(g_rig->mu);
    g_rig->acl_sink = nullptr;
  }
  backend_->stop();
  backend_ = nullptr;
}

std::vector<std::string> StackRig::violations() const {
  std::lock_guard<std::mutex> lock(g_rig->mu);
  return g_rig->violations;
}

std::vector<uint16_t> StackRig::hal_events() const {
  // Whatever was sent to the HAL task before this call is seen before the
  // mark sent now.
  std::unique_lock<std::mutex> lock(g_rig->mu);
  const uint64_t want = g_rig->hal_marks + 1;
  lock.unlock();
  GKI_send_event(BTIF_TASK, kHalMarkEvt);
  lock.lock();
  g_rig->cv.wait(lock, [want] { return g_rig->hal_marks >= want; });
  return g_rig->hal_events;
}

void StackRig::dispatch_app_messages() {
  run([] {
    g_rig->dispatch_app = true;
    read_mbox2();
  });
}

void StackRig::advance_main_list(int seconds) {
  run([seconds] {
    for (int i = 0; i < seconds; ++i) btu_process_timer_evt();
  });
}

void StackRig::fire_oneshot_list() {
  run([] { btu_process_oneshot_timer_evt(); });
}

int32_t StackRig::cmd_timeout_left() {
  int32_t left = 0;
  run([&] { left = btu_remaining_time(&btu_cb.hci_cmd_cb.cmd_cmpl_timer); });
  return left;
}

int32_t StackRig::probe_ticks_left() {
  int32_t left = -1;
  run([&] {
    GKI_disable();
    for (GKI_TIMER_ENTRY *p = btu_cb.timer_queue_oneshot.p_first; p != nullptr; p = p->p_next) {
      if (p == &btu_cb.hci_cmd_cb.cmd_probe_timer) {
        left = GKI_get_remaining_ticks(&btu_cb.timer_queue_oneshot, p);
        break;
      }
    }
    GKI_enable();
  });
  return left;
}

std::vector<uint8_t> StackRig::device_statuses() {
  std::lock_guard<std::mutex> lock(g_rig->mu);
  return g_rig->device_statuses;
}

void StackRig::set_device_state(uint8_t state) {
  run([state] { btm_cb.devcb.state = state; });
}

uint16_t cmd_opcode(const Bytes &cmd) {
  return cmd.size() >= 2 ? static_cast<uint16_t>(cmd[0] | (cmd[1] << 8)) : 0xFFFF;
}

Bytes hci_event(uint8_t code, const Bytes &params) {
  Bytes out = {code, static_cast<uint8_t>(params.size())};
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

Bytes hci_command_complete(uint16_t opcode, const Bytes &ret, uint8_t num) {
  Bytes params = {num, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
  params.insert(params.end(), ret.begin(), ret.end());
  return hci_event(0x0E, params);
}

Bytes hci_command_status(uint16_t opcode, uint8_t status, uint8_t num) {
  return hci_event(0x0F, {status, num, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)});
}

bool StackRig::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    bool ok = false;
    run([&] { ok = pred(); });
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool StackRig::wait_commands_answered(std::chrono::milliseconds limit) {
  return wait_until(
      [] {
        tHCI_CMD_CB &cb = btu_cb.hci_cmd_cb;
        return GKI_queue_is_empty(&cb.cmd_xmit_q) && GKI_queue_is_empty(&cb.cmd_cmpl_q);
      },
      limit);
}

}  // namespace qxtest
