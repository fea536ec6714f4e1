#include "fuzz_stack.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <deque>

#include "bt_hci_lib.h"
#include "bta_dm_sec_standin.h"
#include "bte_main.h"
#include "btm_int.h"
#include "btu.h"
#include "controller_profile.h"
#include "fuzz_input.h"
#include "gki.h"
#include "gki_common.h"
#include "hcimsgs.h"
#include "l2c_int.h"

// Stand-in parts the harness resets while they exist; once their real
// layers replace them these are null and the real layer is reset by its own
// initialisation.
void hcif_standin_reset() __attribute__((weak));
extern "C" void standin_calls_clear(void) __attribute__((weak));

namespace qxfuzz {

namespace {

// A bring-up longer than this is not one the built-in controller answers.
constexpr int kMostBringUpAnswers = 64;

StackRecord g_record;
bool g_answering = false;
bool g_plain = false;
std::deque<Bytes> g_answers;
std::array<uint16_t, GKI_NUM_TOTAL_BUF_POOLS> g_free_at_start;
const uint8_t *g_event_at = nullptr;
size_t g_event_len = 0;

void le16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Command Complete: num(1) opcode(2) return parameters.
Bytes complete(uint16_t opcode, const Bytes &ret) {
  Bytes e = {0x0E, static_cast<uint8_t>(3 + ret.size()), 0x01};
  le16(e, opcode);
  e.insert(e.end(), ret.begin(), ret.end());
  return e;
}

// The built-in controller: the emulated controller's profile under a name of
// its own; a plain one has no RSSI or extended inquiry results, no Simple
// Pairing and no extended features (page 0 byte 3 bit 6, bytes 6 and 7), so
// page 0 is its last.
qxtest::ControllerProfile built_in_profile(bool plain) {
  qxtest::ControllerProfile p = qxtest::emulated_controller_profile();
  p.local_name = "fuzz";
  if (plain) {
    p.pages[0][3] &= static_cast<uint8_t>(~0x40);
    p.pages[0][6] = 0x00;
    p.pages[0][7] = 0x00;
    p.max_page = 0;
  }
  return p;
}

// The built-in controller's answer to a bring-up command.
Bytes answer(uint16_t opcode, const uint8_t *params, size_t len) {
  static const qxtest::ControllerProfile kFull = built_in_profile(false);
  static const qxtest::ControllerProfile kPlain = built_in_profile(true);
  const auto ret = qxtest::profile_return(g_plain ? kPlain : kFull, opcode, Bytes(params, params + len));
  return complete(opcode, ret ? *ret : Bytes{0x00});
}

// The transport's end: every command is recorded and freed as the worker
// would once written.
int sink_transmit(TRANSAC transaction, char *data, int length) {
  auto *p = static_cast<BT_HDR *>(transaction);
  const uint16_t event = p->event & BT_EVT_MASK;
  fuzz_check(length >= 0 && p->len == length, "a packet whose length is not its header's");
  if (event == BT_EVT_TO_LM_HCI_CMD) {
    const auto *d = reinterpret_cast<const uint8_t *>(data);
    // opcode(2) len(1) params
    fuzz_check(length >= 3 && length == 3 + d[2], "the stack sent other than a whole command");
    Bytes cmd(d, d + length);
    const uint16_t opcode = static_cast<uint16_t>(d[0] | (d[1] << 8));
    if (g_answering) g_answers.push_back(answer(opcode, d + 3, static_cast<size_t>(length - 3)));
    g_record.commands.push_back(std::move(cmd));
  } else {
    ++g_record.acl_packets;
  }
  GKI_freebuf(p);
  return 0;
}

int sink_init(const BtHostControllerCallbacks *, const uint8_t *) { return 0; }
void sink_set_power(int) {}
int sink_lpm(int) { return 0; }
void sink_load(TRANSAC) {}
int sink_logging(int, const char *, int) { return 0; }
void sink_cleanup() {}
int sink_tx_hc_cmd(TRANSAC transaction, char *, int) {
  GKI_freebuf(transaction);
  return 0;
}
const BtHostControllerInterface kSink = {sizeof(BtHostControllerInterface), sink_init, sink_set_power, sink_lpm,
                                         sink_load, sink_load, sink_transmit, sink_logging, sink_cleanup,
                                         sink_tx_hc_cmd};

// The calling thread becomes the stack task, so the stack's own checks of
// its context hold and nothing is handed to another thread.
void adopt_as_stack_task() {
  tGKI_TASK &task = gki_cb.task[BTU_TASK];
  GKI_disable();
  pthread_mutex_init(&task.evt_mutex, nullptr);
  pthread_cond_init(&task.evt_cond, nullptr);
  task.sync_valid = true;
  task.name = "BTU";
  task.thread_id = pthread_self();
  task.thread_started = true;
  gki_set_task_state(BTU_TASK, GKI_TASK_READY);
  GKI_enable();
  fuzz_check(GKI_get_taskid() == BTU_TASK, "the fuzzer's thread is not the stack task");
}

// What reached mailbox 0, as the stack task reads it.
void read_mbox0() {
  while (auto *p = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_0))) {
    const auto controller_id = static_cast<uint8_t>(p->event & BT_SUB_EVT_MASK);
    switch (p->event & BT_EVT_MASK) {
      case BT_EVT_TO_BTU_HCI_CMD:
        btu_hcif_send_cmd(controller_id, p);
        break;
      default:
        btu_process_timer_ctrl_msg(p);
        GKI_freebuf(p);
        break;
    }
  }
}

void deliver_answers() {
  for (int n = 0; !g_answers.empty(); ++n) {
    fuzz_check(n < kMostBringUpAnswers, "the bring-up never ends");
    Bytes evt = std::move(g_answers.front());
    g_answers.pop_front();
    stack_fuzz_event(evt.data(), evt.size());
  }
}

void check_list(const GKI_TIMER_LIST &list) {
  const GKI_TIMER_ENTRY *prev = nullptr;
  int n = 0;
  for (const GKI_TIMER_ENTRY *p = list.p_first; p != nullptr; p = p->p_next) {
    fuzz_check(++n <= 1024, "a timer list without an end");
    fuzz_check(p->p_prev == prev, "a timer entry whose back link is not its predecessor");
    fuzz_check(p->in_use != 0, "a timer list holding an entry not in use");
    fuzz_check(p->ticks >= 0, "a timer entry due before its predecessor");
    prev = p;
  }
  fuzz_check(list.p_last == prev, "a timer list whose last entry is not its end");
}

// Where every buffer still taken was taken, for the report of a leak.
void print_taken_buffers() {
  GKI_disable();
  for (uint8_t i = 0; i < gki_cb.curr_total_no_of_pools; ++i) {
    const uint8_t *start = gki_cb.pool_start[i];
    if (start == nullptr) continue;
    for (uint16_t b = 0; b < gki_cb.pool[i].total; ++b) {
      const auto *hdr = reinterpret_cast<const GKI_BUF_HDR *>(start + b * gki_cb.pool_stride[i]);
      if (hdr->status == BUF_STATUS_FREE) continue;
      fprintf(stderr, "taken: pool %u by %.*s line %u\n", i, static_cast<int>(sizeof(hdr->debug_name)),
              hdr->debug_name, static_cast<unsigned>(hdr->debug_line));
    }
  }
  GKI_enable();
}

}  // namespace

void stack_fuzz_setup() {
  fuzz_gki_setup();
  adopt_as_stack_task();
  bte_main_set_hc_interface(&kSink);
  for (uint8_t pool = 0; pool < GKI_NUM_TOTAL_BUF_POOLS; ++pool) g_free_at_start[pool] = GKI_poolfreecount(pool);
}

StackRecord &stack_fuzz_begin(bool bring_up, bool plain) {
  g_record = StackRecord{};
  g_plain = plain;
  g_answers.clear();
  if (hcif_standin_reset != nullptr) hcif_standin_reset();
  if (standin_calls_clear != nullptr) standin_calls_clear();
  l2c_init();
  bta_dm_sec_standin_set_replies(nullptr);
  BTE_Init();
  g_answering = bring_up;
  btm_init();
  deliver_answers();
  g_answering = false;
  if (bring_up) {
    fuzz_check(BTM_IsDeviceUp() == 1, "the built-in controller did not bring the device up");
    g_record.brought_up = true;
  }
  return g_record;
}

bool stack_fuzz_event(const uint8_t *bytes, size_t len) {
  // Poisoned past the event's bytes for as long as the decoder holds it.
  const size_t size = sizeof(BT_HDR) + len;
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (p == nullptr) return false;
  const size_t room = GKI_get_buf_size(p);
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<uint8_t *>(p) + size, room - size);
  p->event = BT_EVT_TO_BTU_HCI_EVT;
  p->len = static_cast<uint16_t>(len);
  p->offset = 0;
  p->layer_specific = 0;
  if (len != 0) memcpy(p->data, bytes, len);
  const uint8_t *outer_at = g_event_at;
  const size_t outer_len = g_event_len;
  g_event_at = p->data;
  g_event_len = len;
  btu_hcif_process_event(LOCAL_BR_EDR_CONTROLLER_ID, p);
  g_event_at = outer_at;
  g_event_len = outer_len;
  ASAN_UNPOISON_MEMORY_REGION(p, room);
  GKI_freebuf(p);
  read_mbox0();
  return true;
}

bool stack_fuzz_in_event(const void *p, size_t len) {
  const auto *at = static_cast<const uint8_t *>(p);
  return g_event_at != nullptr && at >= g_event_at && len <= g_event_len &&
         static_cast<size_t>(at - g_event_at) <= g_event_len - len;
}

void stack_fuzz_advance(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    btu_process_timer_evt();
    read_mbox0();
  }
}

void stack_fuzz_fire_oneshot() {
  btu_process_oneshot_timer_evt();
  read_mbox0();
}

void stack_fuzz_check_timers() {
  check_list(btu_cb.timer_queue);
  check_list(btu_cb.quick_timer_queue);
  check_list(btu_cb.timer_queue_oneshot);
}

void stack_fuzz_end() {
  stack_fuzz_check_timers();
  // The device reset's steps, also when the input's own reset still waits
  // (which refuses another caller's).
  btm_acl_device_down();
  // L2CAP's links still paging or held go with their timers and packets.
  for (tL2C_LCB &lcb : l2cb.links)
    if (lcb.in_use) l2cu_release_lcb(&lcb);
  btm_db_reset();
  btm_dev_reset();
  read_mbox0();
  btu_hcif_flush_cmd_queue();
  // What the stack task's end gives back: held-back checks among them.
  btm_free_buffers();
  l2c_init();
  stack_fuzz_check_timers();
  fuzz_check(GKI_read_mbox(TASK_MBOX_0) == nullptr, "a message left in the stack task's mailbox");
  for (uint8_t pool = 0; pool < GKI_NUM_TOTAL_BUF_POOLS; ++pool) {
    if (GKI_poolfreecount(pool) == g_free_at_start[pool]) continue;
    print_taken_buffers();
    fuzz_check(false, "a buffer was never given back");
  }
}

}  // namespace qxfuzz
