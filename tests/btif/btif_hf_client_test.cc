// ctest: WRAP=btif_transfer_context,btif_enable_service,btif_disable_service,btif_queue_connect,btif_queue_advance,btif_queue_skip_advance,bta_dmexecutecallback,BTA_HfClientEnable,BTA_HfClientDisable,BTA_HfClientOpen,BTA_HfClientClose,BTA_HfClientAudioOpen,BTA_HfClientAudioClose,BTA_HfClientSendAT
// The hands-free unit HAL on its own: the slots' guards and the commands
// they post, the call-action table, the connect queue's request, the
// application layer's events copied at the hand-over and turned into calls
// of the product's table, and the enable and disable run on the stack task.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "bt_adapter.h"
#include "bt_hf_client.h"
#include "bta_api.h"
#include "bta_hf_client_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_trace.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hf_client_recorder.h"
#include "log_capture.h"
#include "text_format.h"

// Drives the hands-free HAL on one thread, with the calls below it replaced by stubs that write
// text lines to g_log, while HfClientRecorder collects the calls made through the product's table.
// Work meant for another task is parked in two queues: run_stack drains g_stack_calls and run_btif
// drains g_handovers, so a test decides when each task gets its turn. A typical case connects,
// feeds in events through event(), then compares take() and callbacks() with exact lists. Both
// empty what they return, so the order of reads matters. The fixture resets the shared globals and
// checks that the buffer pools end where they began.
extern "C" void bta_hf_client_evt(tBTA_HF_CLIENT_EVT event, tBTA_HF_CLIENT_EVT_REC *p_data);
extern "C" int btif_hf_client_call_action(int action, int index, uint16_t peer_feat, uint16_t chld_feat,
                                          uint8_t *p_cmd, uint32_t *p_val1, uint32_t *p_val2);

namespace {

using qxtest::fmt;
using qxtest::HfClientRecorder;
using Log = std::vector<std::string>;

Log g_log;  // calls into the layers below
// One message on its way to the BTIF task. The entry owns p_buf, a GKI buffer, until run_btif has
// passed it to cb and freed it.
struct HandOver {
  tBTIF_CBACK *cb;
  uint16_t event;
  char *p_buf;
};
std::deque<HandOver> g_handovers;
// One call waiting for the stack task. The pointer p is handed back to cb as it came; run_stack
// does not free it.
struct StackCall {
  tBTA_DM_EXEC_CBACK *cb;
  void *p;
};
std::deque<StackCall> g_stack_calls;
// What the btif_queue_connect stub returns. Zero also makes the stub run the connect callback at
// once; another value means the callback is not run at all.
int g_queue_result = 0;
bool g_queue_skip = false;  // the queue skips the request
// Result of the BTA_HfClientOpen stub. The handle is written on 0 and left alone otherwise.
int g_open_result = 0;
// Handle the next successful BTA_HfClientOpen gives out. It does not advance by itself, so a test
// that wants distinct handles sets it before each connect.
uint16_t g_next_handle = 1;

// The two addresses differ in the last byte, which is the byte the stubs print: 01 in a log line
// is kPhone, 02 is kOther.
const BD_ADDR kPhone = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x01};
const BD_ADDR kOther = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x02};
// The text form in which the recorder prints an address, so expected callback lines can be built
// from it.
const char kPhoneStr[] = "00:1b:dc:00:00:01";
const char kOtherStr[] = "00:1b:dc:00:00:02";

// Stands in the adapter's table so that a link state reported through bt_hal_cbacks lands in
// g_log, in order with the stubbed calls.
void acl_state_changed(int status, BD_ADDR bd, int state) {
  g_log.push_back(fmt("acl_state_changed_cb(%d, %02x, %d)", status, bd[5], state));
}

}  // namespace

extern "C" {
// Does the copying half of a hand-over at once and leaves the delivery for run_btif. The
// parameters are copied into a GKI buffer here, through p_copy if given, so the caller's record
// may go out of scope before the callback runs, as the local record in event() shows.
int __wrap_btif_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                 tBTIF_COPY_CBACK *p_copy) {
  g_log.push_back(fmt("hand-over 0x%x (%d bytes)", event, param_len));
  auto *p = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(param_len)));
  if (p_copy != nullptr)
    p_copy(event, p, p_params);
  else if (param_len > 0)
    memcpy(p, p_params, static_cast<size_t>(param_len));
  g_handovers.push_back({p_cback, event, p});
  return 0;
}
int __wrap_btif_enable_service(uint8_t id) {
  g_log.push_back(fmt("btif_enable_service(%d)", id));
  return 0;
}
int __wrap_btif_disable_service(uint8_t id) {
  g_log.push_back(fmt("btif_disable_service(%d)", id));
  return 0;
}
// Acts as a queue whose turn comes immediately: the callback runs inside the connect call. Its
// result is only logged, as "connect_int -> r", and the caller gets g_queue_result, which is why
// connect can return 0 in a test whose log shows "connect_int -> 4".
int __wrap_btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t cb) {
  g_log.push_back(fmt("btif_queue_connect(%04x, %02x)", uuid, bda[5]));
  if (g_queue_result == 0) {
    BD_ADDR copy;
    memcpy(copy, bda, BD_ADDR_LEN);
    // g_queue_skip goes in as the callback's last argument, telling it that its request was passed
    // over.
    int r = cb(copy, uuid, g_queue_skip);
    g_log.push_back(fmt("connect_int -> %d", r));
  }
  return g_queue_result;
}
int __wrap_btif_queue_advance(const BD_ADDR bda, uint16_t uuid) {
  g_log.push_back(fmt("btif_queue_advance(%02x, %04x)", bda[5], uuid));
  return 0;
}
int __wrap_btif_queue_skip_advance(const BD_ADDR bda, uint16_t uuid) {
  g_log.push_back(fmt("btif_queue_skip_advance(%02x, %04x)", bda[5], uuid));
  return 0;
}
// Parks the call instead of making it, so a test can show that nothing reaches the application
// layer until the stack task runs.
void __wrap_bta_dmexecutecallback(tBTA_DM_EXEC_CBACK *cb, void *p) {
  g_log.push_back("bta_dmexecutecallback");
  g_stack_calls.push_back({cb, p});
}
// Prints whether the callback passed is bta_hf_client_evt rather than its address, which would
// differ from run to run. It sends no enable event, so tests post BTA_HF_CLIENT_ENABLE_EVT
// themselves.
int __wrap_BTA_HfClientEnable(tBTA_HF_CLIENT_CBACK *cb, uint8_t sec, uint32_t feat, const char *name, int max) {
  g_log.push_back(fmt("BTA_HfClientEnable(%s, 0x%02x, 0x%02x, %s, %d)",
                      cb == bta_hf_client_evt ? "bta_hf_client_evt" : "?", sec, feat, name, max));
  return 0;
}
void __wrap_BTA_HfClientDisable(void) { g_log.push_back("BTA_HfClientDisable"); }
// Logs before looking at the result, so a refused open still shows up in g_log.
int __wrap_BTA_HfClientOpen(const BD_ADDR bda, uint8_t sec, uint16_t *p_handle) {
  g_log.push_back(fmt("BTA_HfClientOpen(%02x, 0x%02x)", bda[5], sec));
  if (g_open_result == 0) *p_handle = g_next_handle;
  return g_open_result;
}
void __wrap_BTA_HfClientClose(uint16_t h) { g_log.push_back(fmt("BTA_HfClientClose(%d)", h)); }
void __wrap_BTA_HfClientAudioOpen(uint16_t h) { g_log.push_back(fmt("BTA_HfClientAudioOpen(%d)", h)); }
void __wrap_BTA_HfClientAudioClose(uint16_t h) { g_log.push_back(fmt("BTA_HfClientAudioClose(%d)", h)); }
// Writes a null text as "null", which keeps a missing string apart from an empty one in the
// expected lines.
void __wrap_BTA_HfClientSendAT(uint16_t h, tBTA_HF_CLIENT_API_CMD at, uint32_t v1, uint32_t v2, const char *s) {
  g_log.push_back(fmt("SendAT(%d, %d, %u, %u, %s)", h, at, v1, v2, s == nullptr ? "null" : s));
}
}

namespace {

class BtifHfClientTest : public ::testing::Test {
 protected:
  // Starts GKI first because the hand-over stub takes its buffers from it, then clears what the
  // previous case left in the globals. The pool baseline is read last, so buffers in use by then
  // are not counted against the test.
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    g_log.clear();
    g_handovers.clear();
    g_stack_calls.clear();
    g_queue_result = 0;
    g_queue_skip = false;
    g_open_result = 0;
    g_next_handle = 1;
    HfClientRecorder::clear();
    saved_level_ = btif_trace_level;
    btif_trace_level = BT_TRACE_LEVEL_DEBUG;
    // The product's adapter table is swapped for one whose filled slot is acl_state_changed, and
    // put back in TearDown.
    saved_hal_ = bt_hal_cbacks;
    adapter_ = bt_adapter_callbacks_t{};
    adapter_.size = sizeof(adapter_);
    adapter_.acl_state_changed_cb = acl_state_changed;
    bt_hal_cbacks = &adapter_;
    hf_ = static_cast<const bt_handsfree_unit_interface_t *>(btif_hf_client_get_interface());
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    // The entries outlive a cleanup; an init clears them for the next case.
    hf_->init(HfClientRecorder::table(), 1);
    hf_->cleanup();
    // The stack calls go first because a pending disable posts a hand-over when it runs. Drained
    // the other way round, that hand-over's buffer would still be out when the pools are compared.
    run_stack();
    run_btif();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    bt_hal_cbacks = saved_hal_;
    btif_trace_level = saved_level_;
    GKI_shutdown();
  }
  // The calls made below and the product's callbacks, in that order; the
  // test has no BTIF task, so the callbacks' off-task mark is dropped.
  static Log take() {
    Log out;
    out.swap(g_log);
    return out;
  }
  // Takes the recorded callbacks and cuts the trailing mark from lines that end with it. Lines
  // without the mark pass through unchanged, so tests can compare against the bare call text.
  static Log callbacks() {
    Log out;
    const std::string mark = " off the BTIF task";
    for (std::string l : HfClientRecorder::take()) {
      if (l.size() > mark.size() && l.compare(l.size() - mark.size(), mark.size(), mark) == 0)
        l.resize(l.size() - mark.size());
      out.push_back(l);
    }
    return out;
  }
  // Plays the BTIF task, first in, first out. The entry is removed before its callback runs, so a
  // hand-over posted by that callback joins the end and is handled in the same drain. The buffer
  // is freed here after the callback, which therefore must not free it.
  static void run_btif() {
    while (!g_handovers.empty()) {
      HandOver h = g_handovers.front();
      g_handovers.pop_front();
      h.cb(h.event, h.p_buf);
      GKI_freebuf(h.p_buf);
    }
  }
  // Plays the stack task in posting order. What these calls hand over to the BTIF task stays
  // queued until run_btif.
  static void run_stack() {
    while (!g_stack_calls.empty()) {
      StackCall c = g_stack_calls.front();
      g_stack_calls.pop_front();
      c.cb(c.p);
    }
  }
  // Posts an event as the module would and delivers it straight away, together with hand-overs
  // already waiting ahead of it. Tests that need an event to stay pending call bta_hf_client_evt
  // directly.
  static void event(tBTA_HF_CLIENT_EVT ev, tBTA_HF_CLIENT_EVT_REC rec) {
    bta_hf_client_evt(ev, &rec);
    run_btif();
  }
  // Builds a zeroed record with the address filled in, so fields a test does not set read as 0.
  // The address decides which entry an event belongs to.
  static tBTA_HF_CLIENT_EVT_REC rec_of(const BD_ADDR bd = kPhone) {
    tBTA_HF_CLIENT_EVT_REC r{};
    memcpy(r.bd_addr, bd, BD_ADDR_LEN);
    return r;
  }
  // Reports an open's outcome. The default handle 1 matches the initial g_next_handle, so an
  // outgoing connect and its event agree without extra set-up.
  static void open_evt(uint8_t status, const BD_ADDR bd = kPhone, uint16_t handle = 1) {
    tBTA_HF_CLIENT_EVT_REC r = rec_of(bd);
    r.open.handle = handle;
    r.open.status = status;
    event(BTA_HF_CLIENT_OPEN_EVT, r);
  }
  // Reports the service level with the phone's two feature masks. It can be sent again on a live
  // connection to change the masks, as the ring tone and codec tests do.
  static void conn_evt(uint16_t peer, uint16_t chld, const BD_ADDR bd = kPhone) {
    tBTA_HF_CLIENT_EVT_REC r = rec_of(bd);
    r.conn.peer_feat = peer;
    r.conn.chld_feat = chld;
    event(BTA_HF_CLIENT_CONN_EVT, r);
  }
  // Brings the HAL to the enabled state: init, the enable on the stack task, then the enable event
  // the stub does not send. The lines this produces are thrown away, so a test starts with empty
  // logs.
  void initialised(int count = 1) {
    ASSERT_EQ(hf_->size, sizeof(bt_handsfree_unit_interface_t));
    ASSERT_EQ(hf_->init(HfClientRecorder::table(), count), 0);
    btif_hf_client_execute_service(true);
    run_stack();
    bta_hf_client_evt(BTA_HF_CLIENT_ENABLE_EVT, nullptr);
    run_btif();
    take();
    callbacks();
  }
  // The phone connected by the product, its service level up.
  void slc(uint16_t peer = 0x3FF, uint16_t chld = 0x7F, const BD_ADDR bd = kPhone, uint16_t handle = 1) {
    // Set before connect, because the queue stub runs the open inside that call and the handle is
    // read there. The open event then carries the same handle.
    g_next_handle = handle;
    ASSERT_EQ(hf_->connect(bd), 0);
    open_evt(BTA_HF_CLIENT_SUCCESS, bd, handle);
    conn_evt(peer, chld, bd);
    take();
    callbacks();
  }

  const bt_handsfree_unit_interface_t *hf_ = nullptr;
  bt_adapter_callbacks_t adapter_{};
  const bt_adapter_callbacks_t *saved_hal_ = nullptr;
  uint8_t saved_level_ = 0;
  // Pool use at the end of SetUp, compared again once TearDown has drained both queues.
  qxtest::PoolUse baseline_{};
};

// Follows the service from init to a repeated cleanup, reading the log after each step so that a
// call made too early appears in the wrong comparison and fails.
TEST_F(BtifHfClientTest, InitEnablesTheServiceWhoseEnableAndDisableRunOnTheStackTask) {
  ASSERT_EQ(hf_->init(HfClientRecorder::table(), 2), 0);
  EXPECT_EQ(take(), (Log{"btif_enable_service(24)"}));
  EXPECT_EQ(btif_hf_client_execute_service(true), 0);
  // Nothing reaches the application layer from the BTIF task itself.
  EXPECT_EQ(take(), (Log{"bta_dmexecutecallback"}));
  run_stack();
  // The last argument is the count given to init, here 2.
  EXPECT_EQ(take(), (Log{"BTA_HfClientEnable(bta_hf_client_evt, 0x36, 0xff, Handsfree, 2)"}));
  EXPECT_EQ(btif_hf_client_execute_service(false), 0);
  EXPECT_EQ(take(), (Log{"bta_dmexecutecallback"}));
  run_stack();
  EXPECT_EQ(take(), (Log{"BTA_HfClientDisable", "hand-over 0x0 (2 bytes)"}))
      << "the entries end on the BTIF task after the disable";
  // Runs the end of the entries before the cleanup. With no phone connected it advances no queue:
  // the next comparison finds just the service's disable.
  run_btif();
  hf_->cleanup();
  EXPECT_EQ(take(), (Log{"btif_disable_service(24)"}));
  hf_->cleanup();
  EXPECT_EQ(take(), Log{}) << "a second cleanup has no table to forget";
}

// Walks one connection through the states 1 at the request, 2 at the open event and 3 once the
// service level is up, with the feature masks 0 until state 3.
TEST_F(BtifHfClientTest, ConnectGoesThroughTheQueueAndReportsTheStates) {
  initialised();
  ASSERT_EQ(hf_->connect(kPhone), 0);
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111e, 01)", "BTA_HfClientOpen(01, 0x36)", "connect_int -> 0"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 1, 0x0, 0x0, 0)", kPhoneStr)}));
  open_evt(BTA_HF_CLIENT_SUCCESS);
  // A successful open logs nothing but its own hand-over. The queue is not advanced at this point,
  // unlike after the failures in OpenOutcomes.
  EXPECT_EQ(take(), (Log{"hand-over 0x2 (" + std::to_string(sizeof(tBTA_HF_CLIENT_EVT_REC)) + " bytes)"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 2, 0x0, 0x0, 0)", kPhoneStr)}));
  // 0x3EF contains the bit 0x08 and 0x3E7 further down does not. That bit is the only difference
  // between the two masks, and it decides whether in_band_ring_tone_cb follows the state callback.
  conn_evt(0x3EF, 0x7F);
  take();
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 3, 0x3ef, 0x7f, 0)", kPhoneStr),
                              fmt("in_band_ring_tone_cb(%s, 1)", kPhoneStr)}));
  // Connected already: the queue moves on, nothing else happens.
  ASSERT_EQ(hf_->connect(kPhone), 0);
  // The callback's 4 stays in the log; the product still sees connect return 0, since the request
  // itself was accepted.
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111e, 01)", "btif_queue_advance(01, 111e)", "connect_int -> 4"}));
  EXPECT_EQ(callbacks(), Log{});
  // Without in-band ring tone no such call.
  conn_evt(0x3E7, 0x7F);
  take();
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 3, 0x3e7, 0x7f, 0)", kPhoneStr)}));
}

TEST_F(BtifHfClientTest, ConnectBeforeTheEnableWaitsForIt) {
  ASSERT_EQ(hf_->init(HfClientRecorder::table(), 1), 0);
  take();
  // The request is remembered and the queue released at once, with no open and no state callback.
  // Holding the queue instead would block it until the enable arrived.
  ASSERT_EQ(hf_->connect(kPhone), 0);
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111e, 01)", "btif_queue_advance(01, 111e)", "connect_int -> 0"}));
  EXPECT_EQ(callbacks(), Log{});
  bta_hf_client_evt(BTA_HF_CLIENT_ENABLE_EVT, nullptr);
  run_btif();
  // The remembered address is opened directly from the enable event, without a second trip through
  // btif_queue_connect, and state 1 is reported now rather than at the connect.
  EXPECT_EQ(take(), (Log{"hand-over 0x0 (" + std::to_string(sizeof(tBTA_HF_CLIENT_EVT_REC)) + " bytes)",
                         "BTA_HfClientOpen(01, 0x36)"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 1, 0x0, 0x0, 0)", kPhoneStr)}));
  // The address is used once.
  bta_hf_client_evt(BTA_HF_CLIENT_ENABLE_EVT, nullptr);
  run_btif();
  // The one line is the hand-over itself, so the second enable opened nothing.
  EXPECT_EQ(take().size(), 1u);
}

// Separates the ways a connect can fail: before init (2), refused by the queue (the queue's own
// result), skipped by the queue, and refused by the module. In the last two connect returns 0 and
// the failure comes through the state callback.
TEST_F(BtifHfClientTest, QueueRefusalsAndModuleRefusals) {
  // Not initialised.
  EXPECT_EQ(hf_->connect(kPhone), 2);
  EXPECT_EQ(hf_->disconnect(kPhone), 2);
  EXPECT_EQ(take(), Log{});
  initialised();
  // The queue's own result comes back.
  g_queue_result = 1;
  EXPECT_EQ(hf_->connect(kPhone), 1);
  take();
  g_queue_result = 0;
  // A skipped request.
  g_queue_skip = true;
  EXPECT_EQ(hf_->connect(kPhone), 0);
  // A skipped request never reaches the module, yet the product is told state 0 with reason 19, so
  // it is not left waiting for an answer.
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 0, 0x0, 0x0, 19)", kPhoneStr)}));
  g_queue_skip = false;
  take();
  // The module refuses: the attempt has ended, so the queue moves on at
  // once (it would otherwise hold every other profile's connect until its
  // time-out), and a retry reaches the module again.
  g_open_result = 4;
  EXPECT_EQ(hf_->connect(kPhone), 0);
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111e, 01)", "BTA_HfClientOpen(01, 0x36)", "btif_queue_advance(01, 111e)",
                         "connect_int -> 4"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 0, 0x0, 0x0, 4)", kPhoneStr)}));
  g_open_result = 0;
  EXPECT_EQ(hf_->connect(kPhone), 0);
  // The retry opens again instead of taking the already connected path, which shows that the
  // refused attempt left no entry in use.
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111e, 01)", "BTA_HfClientOpen(01, 0x36)", "connect_int -> 0"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 1, 0x0, 0x0, 0)", kPhoneStr)}));
  // Ends the attempt just started, so the disconnect below finds no entry.
  open_evt(BTA_HF_CLIENT_FAIL_SDP);
  take();
  callbacks();
  // Disconnect without an entry drops the queued requests.
  EXPECT_EQ(hf_->disconnect(kPhone), 4);
  EXPECT_EQ(take(), (Log{"btif_queue_skip_advance(01, 111e)"}));
}

// Fills all ten entries, then asks for one more. The refusal must still release the queue, or
// requests behind it would wait for a connection that was not started.
TEST_F(BtifHfClientTest, NoFreeEntryAdvancesTheQueue) {
  initialised(10);
  for (uint8_t i = 0; i < 10; ++i) {
    // The fifth byte is 1 here and 0 in kPhone, so none of the ten equals kPhone, not even the one
    // whose last byte is also 1.
    BD_ADDR bd = {0x00, 0x1B, 0xDC, 0x00, 0x01, i};
    ASSERT_EQ(hf_->connect(bd), 0);
  }
  take();
  EXPECT_EQ(hf_->connect(kPhone), 0);
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111e, 01)", "btif_queue_advance(01, 111e)", "connect_int -> 4"}));
}

// OPEN's outcomes: the state reported, the reason, what happens to the queue.
TEST_F(BtifHfClientTest, OpenOutcomes) {
  // One open status with the state and reason the product should see, and the calls expected below
  // once the hand-over line is removed.
  struct Case {
    uint8_t status;
    int state;
    int reason;
    Log below;
  };
  // A page failure differs from the other failures: it skips the phone's queued requests with the
  // uuid 0000 instead of advancing past one, and also reports a link state to the adapter's table.
  // Status 2 ends in state 0 with reason 0.
  const Case cases[] = {
      {BTA_HF_CLIENT_SUCCESS, 2, 0, {}},
      {BTA_HF_CLIENT_FAIL_SDP_PAGE, 0, 9, {"btif_queue_skip_advance(01, 0000)", "acl_state_changed_cb(0, 01, 3)"}},
      {BTA_HF_CLIENT_FAIL_SDP, 0, 15, {"btif_queue_advance(01, 111e)"}},
      {BTA_HF_CLIENT_FAIL_RFCOMM, 0, 16, {"btif_queue_advance(01, 111e)"}},
      {2, 0, 0, {"btif_queue_advance(01, 111e)"}},
  };
  initialised();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(hf_->connect(kPhone), 0);
    take();
    callbacks();
    open_evt(c.status);
    Log below = take();
    // The hand-over is logged when the event is posted, before its handler runs, so it is the
    // first line and erase has something to remove.
    below.erase(below.begin());  // the hand-over
    EXPECT_EQ(below, c.below);
    EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, %d, 0x0, 0x0, %d)", kPhoneStr, c.state, c.reason)}));
    // A success leaves the entry connected, so it is closed by hand. Otherwise the next round's
    // connect would take the already connected path and no open would be made.
    if (c.status == BTA_HF_CLIENT_SUCCESS) {
      tBTA_HF_CLIENT_EVT_REC r = rec_of();
      r.close.reason = BTA_HF_CLIENT_CLOSE_LOCAL;
      event(BTA_HF_CLIENT_CLOSE_EVT, r);
      take();
      callbacks();
    }
    // The entry is free again: a disconnect finds none.
    EXPECT_EQ(hf_->disconnect(kPhone), 4);
    take();
  }
}

// No connect comes first, so the open event has to claim an entry itself. The product gets state 1
// before state 2, the same sequence as for a connection it asked for.
TEST_F(BtifHfClientTest, AnIncomingConnectionIsConnectingThenConnectedInOneOpen) {
  initialised();
  open_evt(BTA_HF_CLIENT_SUCCESS, kPhone, 3);
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 1, 0x0, 0x0, 0)", kPhoneStr),
                              fmt("connection_state_cb(%s, 2, 0x0, 0x0, 0)", kPhoneStr)}));
  // The module's handle is the one used.
  take();
  // Handle 3 came from the open event alone; the stub's default is 1, so a close with 3 shows
  // where the handle was taken from.
  EXPECT_EQ(hf_->disconnect(kPhone), 0);
  EXPECT_EQ(take(), (Log{"BTA_HfClientClose(3)"}));
}

// A late failure for a phone already in state 3 must not tear the connection down: it is logged,
// the product hears nothing, and a dial still goes out.
TEST_F(BtifHfClientTest, AnOpenFailureForAConnectedEntryLeavesItUntouched) {
  initialised();
  slc(0x3FF, 0x7F);
  qxtest::LogCapture logs;
  open_evt(BTA_HF_CLIENT_FAIL_RFCOMM, kPhone, 1);
  EXPECT_EQ(callbacks(), Log{});
  EXPECT_TRUE(logs.contains("HF CLient open failed, but another device connected. status=4 state=3")) << logs.dump();
  take();
  EXPECT_EQ(hf_->dial(kPhone, "1"), 0) << "still SLC_CONNECTED";
}

// Checks the reason given to the product for each close reason of the module; a remote close and
// BTA_HF_CLIENT_CLOSE_LINK_UP both become 17.
TEST_F(BtifHfClientTest, CloseReasons) {
  const std::pair<uint8_t, int> cases[] = {{BTA_HF_CLIENT_CLOSE_LOCAL, 18},   {BTA_HF_CLIENT_CLOSE_LINK_LOSS, 10},
                                           {BTA_HF_CLIENT_CLOSE_AUTH_FAIL, 11}, {BTA_HF_CLIENT_CLOSE_REMOTE, 17},
                                           {BTA_HF_CLIENT_CLOSE_LINK_UP, 17}};
  initialised();
  for (const auto &[reason, expected] : cases) {
    SCOPED_TRACE(reason);
    // Connects afresh in each round, since the close at the end of the previous one freed the
    // entry.
    slc();
    tBTA_HF_CLIENT_EVT_REC r = rec_of();
    r.close.reason = reason;
    event(BTA_HF_CLIENT_CLOSE_EVT, r);
    Log below = take();
    // Looks at the last line because the event's hand-over is logged ahead of it.
    EXPECT_EQ(below.back(), "btif_queue_advance(01, 111e)");
    EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 0, 0x0, 0x0, %d)", kPhoneStr, expected)}));
    // Result 1 means there is no usable entry, so the close removed it.
    EXPECT_EQ(hf_->dial(kPhone, "1"), 1);
  }
}

// The service's disable (the adapter going off, the product's cleanup): the
// module clears its blocks without a close, so each phone's connection ends
// here as a local close, its audio first, and the queue moves on; once the
// service is back the product's connect to the phone goes to the module
// again.
TEST_F(BtifHfClientTest, TheServicesDisableEndsThePhonesConnections) {
  initialised(2);
  slc();
  event(BTA_HF_CLIENT_AUDIO_MSBC_OPEN_EVT, rec_of());
  // A second phone with its own handle, left in state 1: the disable has to end connections still
  // being set up as well as finished ones.
  g_next_handle = 2;
  ASSERT_EQ(hf_->connect(kOther), 0);
  take();
  callbacks();
  EXPECT_EQ(btif_hf_client_execute_service(false), 0);
  EXPECT_EQ(take(), (Log{"bta_dmexecutecallback"}));
  EXPECT_EQ(callbacks(), Log{}) << "the entries end after the module's disable";
  run_stack();
  run_btif();
  // The queue advances once for each phone, in entry order, after the module's disable.
  EXPECT_EQ(take(), (Log{"BTA_HfClientDisable", "hand-over 0x0 (2 bytes)", "btif_queue_advance(01, 111e)",
                         "btif_queue_advance(02, 111e)"}));
  // The audio callback appears for kPhone alone, as kOther had no audio open. Reason 18 is the
  // same one CloseReasons expects for BTA_HF_CLIENT_CLOSE_LOCAL.
  EXPECT_EQ(callbacks(), (Log{fmt("audio_state_cb(%s, 0)", kPhoneStr),
                              fmt("connection_state_cb(%s, 0, 0x0, 0x0, 18)", kPhoneStr),
                              fmt("connection_state_cb(%s, 0, 0x0, 0x0, 18)", kOtherStr)}));
  EXPECT_EQ(hf_->dial(kPhone, "1"), 1) << "no entry left";
  // Only the service is enabled again, without a new init: the product's table is still in place,
  // and the entries must be free for the connect that follows.
  btif_hf_client_execute_service(true);
  run_stack();
  bta_hf_client_evt(BTA_HF_CLIENT_ENABLE_EVT, nullptr);
  run_btif();
  take();
  g_next_handle = 1;
  ASSERT_EQ(hf_->connect(kPhone), 0);
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111e, 01)", "BTA_HfClientOpen(01, 0x36)", "connect_int -> 0"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 1, 0x0, 0x0, 0)", kPhoneStr)}));
}

// Events the module posted before its disable ran reach the HAL before the
// entries end: an open that raced with the disable leaves nothing connected.
TEST_F(BtifHfClientTest, AnOpenPostedBeforeTheDisableRunsEndsWithTheEntries) {
  initialised();
  ASSERT_EQ(hf_->connect(kPhone), 0);
  take();
  callbacks();
  // The stack task reports the open, then the BTIF task asks for the disable.
  tBTA_HF_CLIENT_EVT_REC r = rec_of();
  r.open.handle = 1;
  r.open.status = BTA_HF_CLIENT_SUCCESS;
  // Posted directly rather than through event(), so the open stays in g_handovers while the
  // disable is requested.
  bta_hf_client_evt(BTA_HF_CLIENT_OPEN_EVT, &r);
  EXPECT_EQ(btif_hf_client_execute_service(false), 0);
  // The disable's hand-over is added behind the waiting open. The drain then reports state 2 first
  // and state 0 second; in the opposite order the open would leave a connected entry after the
  // disable.
  run_stack();
  run_btif();
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 2, 0x0, 0x0, 0)", kPhoneStr),
                              fmt("connection_state_cb(%s, 0, 0x0, 0x0, 18)", kPhoneStr)}));
  take();
  EXPECT_EQ(hf_->disconnect(kPhone), 4) << "no entry left";
}

// The product cleans up and initialises again before the stack task ran the
// old session's disable: its late end of the entries must leave the new
// session's connection alone.
TEST_F(BtifHfClientTest, ALateDisableLeavesTheNextSessionsConnection) {
  initialised();
  slc();
  hf_->cleanup();
  btif_hf_client_execute_service(false);  // the old session's disable, not run yet
  ASSERT_EQ(hf_->init(HfClientRecorder::table(), 1), 0);
  ASSERT_EQ(hf_->connect(kPhone), 0);
  open_evt(BTA_HF_CLIENT_SUCCESS);
  take();
  callbacks();
  run_stack();
  run_btif();
  // Checks for state callbacks alone, so other calls the late disable might cause would not fail
  // the test here.
  for (const std::string &l : callbacks())
    EXPECT_EQ(l.find("connection_state_cb"), std::string::npos) << "the new connection was ended: " << l;
  take();
  EXPECT_EQ(hf_->disconnect(kPhone), 0) << "the new session's entry is still there";
}

// Closes the connection while audio is up. The entry has to survive until the audio close event,
// because that event is matched to the phone through it; freed earlier, the product would not hear
// that the audio ended.
TEST_F(BtifHfClientTest, AudioOutlivesTheConnection) {
  initialised();
  slc();
  event(BTA_HF_CLIENT_AUDIO_MSBC_OPEN_EVT, rec_of());
  tBTA_HF_CLIENT_EVT_REC r = rec_of();
  r.close.reason = BTA_HF_CLIENT_CLOSE_REMOTE;
  event(BTA_HF_CLIENT_CLOSE_EVT, r);
  event(BTA_HF_CLIENT_AUDIO_CLOSE_EVT, rec_of());
  // BTA_HF_CLIENT_AUDIO_MSBC_OPEN_EVT is reported as audio state 3, where the plain audio open in
  // EventTable gives 2.
  EXPECT_EQ(callbacks(), (Log{fmt("audio_state_cb(%s, 3)", kPhoneStr),
                              fmt("connection_state_cb(%s, 0, 0x0, 0x0, 17)", kPhoneStr),
                              fmt("audio_state_cb(%s, 0)", kPhoneStr)}));
  take();
  EXPECT_EQ(hf_->disconnect(kPhone), 4) << "the entry is free after the audio went";
}

// Every event of the application layer with the calls it becomes, for a
// phone whose service level is up.
TEST_F(BtifHfClientTest, EventTable) {
  // One event, a function that fills its record, and the callbacks expected. An empty list means
  // the event must reach the HAL without a call to the product.
  struct Case {
    const char *name;
    tBTA_HF_CLIENT_EVT event;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*fill)(tBTA_HF_CLIENT_EVT_REC &);
    Log expected;
  };
  auto val = [](uint16_t v) { return v; };
  (void)val;
  const std::string a = kPhoneStr;
  // The cases share one connection and run in order. Audio is opened and then closed at the start,
  // and the entry stays because the service level is still up, so the later cases find it.
  const Case cases[] = {
      {"audio open", BTA_HF_CLIENT_AUDIO_OPEN_EVT, [](tBTA_HF_CLIENT_EVT_REC &) {}, {"audio_state_cb(" + a + ", 2)"}},
      {"audio close", BTA_HF_CLIENT_AUDIO_CLOSE_EVT, [](tBTA_HF_CLIENT_EVT_REC &) {}, {"audio_state_cb(" + a + ", 0)"}},
      {"spk", BTA_HF_CLIENT_SPK_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.val.value = 7; },
       {"volume_change_cb(" + a + ", 0, 7)"}},
      {"mic", BTA_HF_CLIENT_MIC_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.val.value = 9; },
       {"volume_change_cb(" + a + ", 1, 9)"}},
      {"ind 0", BTA_HF_CLIENT_IND_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.ind = {{}, 0, 5}; },
       {"battery_level_cb(" + a + ", 5)"}},
      {"ind 1", BTA_HF_CLIENT_IND_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.ind = {{}, 1, 4}; },
       {"network_signal_cb(" + a + ", 4)"}},
      {"ind 2", BTA_HF_CLIENT_IND_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.ind = {{}, 2, 1}; },
       {"network_state_cb(" + a + ", 1)"}},
      {"ind 3", BTA_HF_CLIENT_IND_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.ind = {{}, 3, 1}; }, {"call_cb(" + a + ", 1)"}},
      {"ind 4", BTA_HF_CLIENT_IND_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.ind = {{}, 4, 1}; },
       {"network_roaming_cb(" + a + ", 1)"}},
      {"ind 5", BTA_HF_CLIENT_IND_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.ind = {{}, 5, 2}; },
       {"callsetup_cb(" + a + ", 2)"}},
      {"ind 6", BTA_HF_CLIENT_IND_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.ind = {{}, 6, 1}; },
       {"callheld_cb(" + a + ", 1)"}},
      {"ind 7", BTA_HF_CLIENT_IND_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.ind = {{}, 7, 1}; }, {}},
      {"voice rec", BTA_HF_CLIENT_VOICE_REC_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.val.value = 1; },
       {"vr_cmd_cb(" + a + ", 1)"}},
      {"operator", BTA_HF_CLIENT_OPERATOR_NAME_EVT,
       [](tBTA_HF_CLIENT_EVT_REC &r) { strcpy(r.operator_name.name, "Carrier"); },
       {"current_operator_cb(" + a + ", \"Carrier\")"}},
      {"clip", BTA_HF_CLIENT_CLIP_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { strcpy(r.number.number, "555"); },
       {"clip_cb(" + a + ", \"555\")"}},
      {"ccwa", BTA_HF_CLIENT_CCWA_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { strcpy(r.number.number, "556"); },
       {"call_waiting_cb(" + a + ", \"556\")"}},
      {"binp", BTA_HF_CLIENT_BINP_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { strcpy(r.number.number, "557"); },
       {"last_voice_tag_number_callback(" + a + ", \"557\")"}},
      {"at result", BTA_HF_CLIENT_AT_RESULT_EVT,
       [](tBTA_HF_CLIENT_EVT_REC &r) {
         // Three different values, so a swap of the type, the error or the command on the way to
         // the callback would show.
         r.result.type = 7;
         r.result.cme = 30;
         r.result.cmd = 16;
       },
       {"cmd_complete_cb(" + a + ", 7, 30, 16)"}},
      {"clcc with number", BTA_HF_CLIENT_CLCC_EVT,
       [](tBTA_HF_CLIENT_EVT_REC &r) {
         r.clcc.idx = 1;
         r.clcc.inc = 1;
         r.clcc.status = 4;
         r.clcc.mpty = 0;
         // This flag, not the text, decides whether the callback gets the number; the next case
         // leaves it at 0.
         r.clcc.number_present = 1;
         strcpy(r.clcc.number, "123");
       },
       {"current_calls_cb(" + a + ", 1, 1, 4, 0, \"123\")"}},
      {"clcc without number", BTA_HF_CLIENT_CLCC_EVT,
       [](tBTA_HF_CLIENT_EVT_REC &r) {
         r.clcc.idx = 2;
         r.clcc.status = 1;
         r.clcc.mpty = 1;
         // Text is present but number_present is 0 from rec_of, so the product must get null and
         // not this leftover string. The unset inc likewise arrives as 0.
         strcpy(r.clcc.number, "stale");
       },
       {"current_calls_cb(" + a + ", 2, 0, 1, 1, null)"}},
      {"cnum 4", BTA_HF_CLIENT_CNUM_EVT,
       [](tBTA_HF_CLIENT_EVT_REC &r) {
         // The service number is translated for the product: 4 becomes 1, 5 becomes 2 and 6
         // becomes 0.
         r.cnum.service = 4;
         strcpy(r.cnum.number, "100");
       },
       {"subscriber_info_cb(" + a + ", \"100\", 1)"}},
      {"cnum 5", BTA_HF_CLIENT_CNUM_EVT,
       [](tBTA_HF_CLIENT_EVT_REC &r) {
         r.cnum.service = 5;
         strcpy(r.cnum.number, "101");
       },
       {"subscriber_info_cb(" + a + ", \"101\", 2)"}},
      {"cnum 6", BTA_HF_CLIENT_CNUM_EVT,
       [](tBTA_HF_CLIENT_EVT_REC &r) {
         r.cnum.service = 6;
         strcpy(r.cnum.number, "102");
       },
       {"subscriber_info_cb(" + a + ", \"102\", 0)"}},
      {"btrh 0", BTA_HF_CLIENT_BTRH_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.val.value = 0; },
       {"resp_and_hold_cb(" + a + ", 0)"}},
      {"btrh 2", BTA_HF_CLIENT_BTRH_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.val.value = 2; },
       {"resp_and_hold_cb(" + a + ", 2)"}},
      {"btrh 3", BTA_HF_CLIENT_BTRH_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.val.value = 3; }, {}},
      {"bsir 1", BTA_HF_CLIENT_BSIR_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.val.value = 1; },
       {"in_band_ring_tone_cb(" + a + ", 1)"}},
      {"bsir 0", BTA_HF_CLIENT_BSIR_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { r.val.value = 0; },
       {"in_band_ring_tone_cb(" + a + ", 0)"}},
      {"ring", BTA_HF_CLIENT_RING_INDICATION, [](tBTA_HF_CLIENT_EVT_REC &) {}, {"ring_indication_cb(" + a + ")"}},
      {"xapl", BTA_HF_CLIENT_XAPL, [](tBTA_HF_CLIENT_EVT_REC &r) { r.val.value = 6; },
       {"set_xapl_cmd_cb(" + a + ", 6)"}},
      {"cgmi", BTA_HF_CLIENT_CGMI_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { strcpy(r.cgmi.text, "Maker"); },
       {"manufacturer_id_cmd_cb(" + a + ", \"Maker\")"}},
      {"cgmm", BTA_HF_CLIENT_CGMM_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { strcpy(r.cgmm.text, "Model"); },
       {"manufacturer_model_id_cmd_cb(" + a + ", \"Model\")"}},
      {"cgsn", BTA_HF_CLIENT_CGSN_EVT, [](tBTA_HF_CLIENT_EVT_REC &r) { strcpy(r.cgsn.text, "3569"); },
       {"get_dev_imei_cmd_cb(" + a + ", \"3569\")"}},
      {"v460", BTA_HF_CLIENT_V460_EVT,
       [](tBTA_HF_CLIENT_EVT_REC &r) {
         r.v460.id = 3;
         strcpy(r.v460.text, "ind");
       },
       {"v460_indication_cb(" + a + ", 3, \"ind\")"}},
      {"disable", BTA_HF_CLIENT_DISABLE_EVT, [](tBTA_HF_CLIENT_EVT_REC &) {}, {}},
  };
  initialised();
  slc();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tBTA_HF_CLIENT_EVT_REC r = rec_of();
    c.fill(r);
    // Puts the address back after the fill. An assignment such as r.ind = {{}, 0, 5} replaces the
    // whole member, its leading address field included, and an event with a zero address would
    // match no entry.
    memcpy(r.bd_addr, kPhone, BD_ADDR_LEN);
    event(c.event, r);
    EXPECT_EQ(callbacks(), c.expected);
    // The handlers here call nothing in the layers below, so an extra line would mean an
    // unexpected command or queue move.
    EXPECT_EQ(take().size(), 1u) << "only the hand-over";
  }
  // An event for an address without an entry is dropped.
  tBTA_HF_CLIENT_EVT_REC r = rec_of(kOther);
  r.val.value = 3;
  event(BTA_HF_CLIENT_SPK_EVT, r);
  EXPECT_EQ(callbacks(), Log{});
  // An unknown event is logged.
  qxtest::LogCapture logs;
  event(29, rec_of());
  EXPECT_EQ(callbacks(), Log{});
  EXPECT_TRUE(logs.contains("Unhandled event: 29")) << logs.dump();
  take();
}

// Sends the same battery indicator in state 1, where it is dropped, and in state 2, where it is
// passed on. The service level need not be up for it.
TEST_F(BtifHfClientTest, IndicatorsOnlyOnceConnected) {
  initialised();
  ASSERT_EQ(hf_->connect(kPhone), 0);
  callbacks();
  tBTA_HF_CLIENT_EVT_REC r = rec_of();
  r.ind = {{}, 0, 5};
  memcpy(r.bd_addr, kPhone, BD_ADDR_LEN);
  event(BTA_HF_CLIENT_IND_EVT, r);
  EXPECT_EQ(callbacks(), Log{}) << "CONNECTING";
  open_evt(BTA_HF_CLIENT_SUCCESS);
  callbacks();
  event(BTA_HF_CLIENT_IND_EVT, r);
  EXPECT_EQ(callbacks(), (Log{fmt("battery_level_cb(%s, 5)", kPhoneStr)})) << "CONNECTED";
  take();
}

// The guarded commands' checks, in their order.
TEST_F(BtifHfClientTest, Guards) {
  // No entry, even before init.
  EXPECT_EQ(hf_->dial(kPhone, "1"), 1);
  // Init alone does not change the result: with no entry for the phone, dial still gives 1.
  initialised();
  EXPECT_EQ(hf_->dial(kPhone, "1"), 1);
  ASSERT_EQ(hf_->connect(kPhone), 0);
  EXPECT_EQ(hf_->dial(kPhone, "1"), 1) << "CONNECTING";
  // The entry is now found, but without the service level the result changes from 1 to 2.
  open_evt(BTA_HF_CLIENT_SUCCESS);
  EXPECT_EQ(hf_->dial(kPhone, "1"), 2) << "CONNECTED, no SLC";
  EXPECT_EQ(hf_->connect_audio(kPhone), 2);
  // Both masks are 0, so the service level is up and the feature checks are what remains to refuse
  // a command.
  conn_evt(0, 0);
  take();
  // Features the phone lacks.
  EXPECT_EQ(hf_->start_voice_recognition(kPhone), 6);
  EXPECT_EQ(hf_->stop_voice_recognition(kPhone), 6);
  EXPECT_EQ(hf_->query_current_calls(kPhone), 6);
  EXPECT_EQ(hf_->request_last_voice_tag_number(kPhone), 6);
  EXPECT_EQ(hf_->disable_nrec(kPhone), 6);
  // Index 1 is a valid call index, so actions 5 and 6 are refused for the missing feature (6) and
  // not for the index (1).
  for (int action = 0; action <= 6; ++action) EXPECT_EQ(hf_->handle_call_action(kPhone, action, 1), 6) << action;
  EXPECT_EQ(hf_->volume_control(kPhone, 2, 5), 6);
  EXPECT_EQ(hf_->handle_call_action(kPhone, 12, 0), 1);
  EXPECT_EQ(hf_->handle_call_action(kPhone, -1, 0), 1);
  EXPECT_EQ(take(), Log{}) << "nothing was posted";
  // The callback table gone: 2.
  hf_->cleanup();
  take();
  // The entry outlives the cleanup, so this 2 comes from the missing table. The first dial of this
  // test had neither table nor entry and gave 1, which places the entry check before the table
  // check.
  EXPECT_EQ(hf_->dial(kPhone, "1"), 2);
  EXPECT_EQ(take(), Log{});
}

// Every slot's command, for a phone with every feature.
TEST_F(BtifHfClientTest, SlotCommands) {
  initialised();
  // Handle 5 instead of the default 1, so each expected line shows that the entry's own handle is
  // used.
  slc(0x3FF, 0x7F, kPhone, 5);
  struct Case {
    const char *name;
    // Takes the interface as an argument because a function pointer cannot carry hf_ along.
    int (*call)(const bt_handsfree_unit_interface_t *);
    std::string expected;
  };
  // A null or empty number turns dial into command 14, while dial_memory shares command 8 with an
  // ordinary dial and puts the memory place in the first value with no text. The DTMF digit
  // travels as its character code, so '5' becomes 53. Disconnect stands last since it asks for the
  // connection's end.
  const Case cases[] = {
      {"dial", [](auto *hf) { return hf->dial(kPhone, "123"); }, "SendAT(5, 8, 0, 0, 123)"},
      {"dial empty", [](auto *hf) { return hf->dial(kPhone, ""); }, "SendAT(5, 14, 0, 0, null)"},
      {"dial null", [](auto *hf) { return hf->dial(kPhone, nullptr); }, "SendAT(5, 14, 0, 0, null)"},
      {"dial memory", [](auto *hf) { return hf->dial_memory(kPhone, 5); }, "SendAT(5, 8, 5, 0, null)"},
      {"bvra 1", [](auto *hf) { return hf->start_voice_recognition(kPhone); }, "SendAT(5, 11, 1, 0, null)"},
      {"bvra 0", [](auto *hf) { return hf->stop_voice_recognition(kPhone); }, "SendAT(5, 11, 0, 0, null)"},
      {"vgs", [](auto *hf) { return hf->volume_control(kPhone, 0, 8); }, "SendAT(5, 10, 8, 0, null)"},
      {"vgm", [](auto *hf) { return hf->volume_control(kPhone, 1, 5); }, "SendAT(5, 9, 5, 0, null)"},
      {"clcc", [](auto *hf) { return hf->query_current_calls(kPhone); }, "SendAT(5, 12, 0, 0, null)"},
      {"cops", [](auto *hf) { return hf->query_current_operator_name(kPhone); }, "SendAT(5, 7, 0, 0, null)"},
      {"cnum", [](auto *hf) { return hf->retrieve_subscriber_info(kPhone); }, "SendAT(5, 5, 0, 0, null)"},
      {"vts", [](auto *hf) { return hf->send_dtmf(kPhone, '5'); }, "SendAT(5, 0, 53, 0, null)"},
      {"binp", [](auto *hf) { return hf->request_last_voice_tag_number(kPhone); }, "SendAT(5, 13, 1, 0, null)"},
      {"at", [](auto *hf) { return hf->send_at_cmd(kPhone, 3, 2, 1, "x"); }, "SendAT(5, 3, 2, 1, x)"},
      {"nrec", [](auto *hf) { return hf->disable_nrec(kPhone); }, "SendAT(5, 15, 0, 0, null)"},
      {"xapl", [](auto *hf) { return hf->set_xapl(kPhone, "ABCD-1234-0100,10"); },
       "SendAT(5, 16, 0, 0, ABCD-1234-0100,10)"},
      {"aplefm", [](auto *hf) { return hf->set_aplefm(kPhone, 1); }, "SendAT(5, 17, 1, 0, null)"},
      {"cgmi", [](auto *hf) { return hf->request_manufacturer_identification(kPhone); }, "SendAT(5, 18, 0, 0, null)"},
      {"cgmm", [](auto *hf) { return hf->request_manufacturer_model_identification(kPhone); },
       "SendAT(5, 19, 0, 0, null)"},
      {"cgsn", [](auto *hf) { return hf->request_imei_number(kPhone); }, "SendAT(5, 20, 0, 0, null)"},
      {"audio close", [](auto *hf) { return hf->disconnect_audio(kPhone); }, "BTA_HfClientAudioClose(5)"},
      {"disconnect", [](auto *hf) { return hf->disconnect(kPhone); }, "BTA_HfClientClose(5)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(hf_), 0);
    EXPECT_EQ(take(), (Log{c.expected}));
  }
  // None of the slots reports anything by itself, not even disconnect: the state change comes
  // later with the module's close event.
  EXPECT_EQ(callbacks(), Log{});
}

// Runs connect_audio with and without the codec bit. 0x3FF contains 0x200, so command 4 is sent
// and the audio is not opened directly; 0x1FF lacks it, so BTA_HfClientAudioOpen is called.
TEST_F(BtifHfClientTest, ConnectAudioNegotiatesTheCodecWhenThePhoneCan) {
  initialised();
  slc(0x3FF, 0x7F);  // codec negotiation 0x200
  EXPECT_EQ(hf_->connect_audio(kPhone), 0);
  // The connecting state is handed over to the BTIF task rather than reported from the caller's
  // thread; the 6 bytes are the length of a Bluetooth address.
  EXPECT_EQ(take(), (Log{"SendAT(1, 4, 0, 0, null)", "hand-over 0x8501 (6 bytes)"}));
  EXPECT_EQ(callbacks(), Log{}) << "on the BTIF task";
  run_btif();
  EXPECT_EQ(callbacks(), (Log{fmt("audio_state_cb(%s, 1)", kPhoneStr)}));
  // Sends the service level event again on the same connection to take the codec bit away, without
  // a reconnect.
  conn_evt(0x1FF, 0x7F);
  take();
  callbacks();
  EXPECT_EQ(hf_->connect_audio(kPhone), 0);
  EXPECT_EQ(take(), (Log{"BTA_HfClientAudioOpen(1)", "hand-over 0x8501 (6 bytes)"}));
  run_btif();
  EXPECT_EQ(callbacks(), (Log{fmt("audio_state_cb(%s, 1)", kPhoneStr)}));
}

// The call actions: the feature each needs and the command it becomes.
TEST(BtifHfClientCallAction, Table) {
  // Input and expected output of one lookup. The function is called directly with its arguments,
  // so these cases need neither the fixture nor a connection.
  struct Case {
    int action;
    int index;
    uint16_t peer;
    uint16_t chld;
    int result;
    uint8_t cmd;
    uint32_t v1;
    uint32_t v2;
  };
  // Refusals use masks with just the needed bit cleared: action 0 passes with chld 0x01 and fails
  // with 0x7E, even when every peer bit is set. Actions 5 and 6 carry the index in the second
  // value, so action 5 with index 2 gives command 3 with values 1 and 2. An index of 0 or -1 gives
  // 1 although the feature bit 0x80 is there.
  const Case cases[] = {
      {0, 0, 0, 0x01, 0, 3, 0, 0}, {0, 0, 0xFFFF, 0x7E, 6, 0, 0, 0},
      {1, 0, 0x01, 0, 0, 3, 1, 0}, {1, 0, 0xFFFE, 0x7F, 6, 0, 0, 0},
      {2, 0, 0x01, 0, 0, 3, 2, 0}, {2, 0, 0xFFFE, 0x7F, 6, 0, 0, 0},
      {3, 0, 0, 0x20, 0, 3, 3, 0}, {3, 0, 0xFFFF, 0x5F, 6, 0, 0, 0},
      {4, 0, 0, 0x40, 0, 3, 4, 0}, {4, 0, 0xFFFF, 0x3F, 6, 0, 0, 0},
      {5, 2, 0x80, 0, 0, 3, 1, 2}, {5, 2, 0xFF7F, 0x7F, 6, 0, 0, 0}, {5, 0, 0x80, 0, 1, 0, 0, 0},
      {6, 3, 0x80, 0, 0, 3, 2, 3}, {6, 3, 0xFF7F, 0x7F, 6, 0, 0, 0}, {6, -1, 0x80, 0, 1, 0, 0, 0},
      {7, 0, 0, 0, 0, 6, 0, 0},    {8, 0, 0, 0, 0, 2, 0, 0},
      {9, 0, 0, 0, 0, 1, 0, 0},    {10, 0, 0, 0, 0, 1, 1, 0},  {11, 0, 0, 0, 0, 1, 2, 0},
      {12, 0, 0xFFFF, 0xFF, 1, 0, 0, 0}, {-1, 0, 0xFFFF, 0xFF, 1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(fmt("action %d index %d", c.action, c.index));
    // Start at 0 because the refused cases expect 0 in all three, so a refusal that wrote a
    // command or value would be noticed.
    uint8_t cmd = 0;
    uint32_t v1 = 0;
    uint32_t v2 = 0;
    EXPECT_EQ(btif_hf_client_call_action(c.action, c.index, c.peer, c.chld, &cmd, &v1, &v2), c.result);
    EXPECT_EQ(cmd, c.cmd);
    EXPECT_EQ(v1, c.v1);
    EXPECT_EQ(v2, c.v2);
  }
}

// Uses a copy of the recorder's table with one slot emptied. An event for that slot must leave a
// log line and not crash, and must not disturb the events after it.
TEST_F(BtifHfClientTest, ANullSlotIsSkippedWithItsAssertionLine) {
  bt_handsfree_unit_callbacks_t table = *HfClientRecorder::table();
  table.battery_level_cb = nullptr;
  ASSERT_EQ(hf_->init(&table, 1), 0);
  // The enable event is posted without running the service's enable first; the HAL acts on the
  // event, and the connect in slc() then opens at once.
  bta_hf_client_evt(BTA_HF_CLIENT_ENABLE_EVT, nullptr);
  run_btif();
  slc();
  qxtest::LogCapture logs;
  tBTA_HF_CLIENT_EVT_REC r = rec_of();
  r.ind = {{}, 0, 5};
  memcpy(r.bd_addr, kPhone, BD_ADDR_LEN);
  event(BTA_HF_CLIENT_IND_EVT, r);
  EXPECT_EQ(callbacks(), Log{});
  EXPECT_TRUE(logs.contains("BTIF_HF_CLIENT btif_hf_client_upstreams_evt(")) << logs.dump();
  EXPECT_TRUE(logs.contains("ASSERT: (0) Callback is NULL(")) << logs.dump();
  // The same event with indicator 1 goes to a slot that is filled, so the gap concerns that slot
  // alone.
  r.ind = {{}, 1, 4};
  memcpy(r.bd_addr, kPhone, BD_ADDR_LEN);
  event(BTA_HF_CLIENT_IND_EVT, r);
  EXPECT_EQ(callbacks(), (Log{fmt("network_signal_cb(%s, 4)", kPhoneStr)})) << "the others still reach their slots";
  take();
}

}  // namespace
