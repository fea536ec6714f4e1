// ctest: WRAP=btif_transfer_context,btif_enable_service,btif_disable_service,btif_queue_connect,btif_queue_advance,bta_dmexecutecallback,BTA_AgEnable,BTA_AgDisable,BTA_AgRegister,BTA_AgDeregister,BTA_AgOpen,BTA_AgClose,BTA_AgAudioOpen,BTA_AgAudioClose,BTA_AgResult,BTA_AgSetCodec,clock_gettime
// ctest: LABELS=tsan
// The audio gateway HAL on its own: the slots' checks and the results
// they post, the gateway's events copied at the hand-over and turned into
// calls of the product's table, the phone's call state turned into call
// results and indicators, and the records' bookkeeping of which unit the
// call results concern.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bt_hf.h"
#include "bta_ag_api.h"
#include "bta_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_handover_copy.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_trace.h"
#include "callback_lines.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hf_ag_recorder.h"
#include "log_capture.h"
#include "text_format.h"

// The tests stand in for the stack and feed gateway events to the HAL through this function.
// p_data may be null, as it is for the disable event, and the BTA_AgEnable wrapper compares its
// callback with this address.
extern "C" void bte_hf_evt(tBTA_AG_EVT event, tBTA_AG *p_data);
extern "C" void btif_hf_cind_text(char *buf, size_t size, int svc, int num_active, int num_held,
                                  int call_setup_state, int signal, int roam, int batt_chg);
// Writes at most size bytes, the terminator included: a 600-digit number leaves exactly size - 1
// characters in buf. A null or empty number drops both the number and its type from the text.
extern "C" void btif_hf_clcc_text(char *buf, size_t size, int index, int dir, int state, int mode, int mpty,
                                  const char *number, int type);
// With the linker's wrap option, calls to clock_gettime go to the __wrap_ function below, and this
// name still reaches the C library's own.
extern "C" int __real_clock_gettime(clockid_t clk, timespec *ts);

namespace {

using qxtest::fmt;
using qxtest::HfAgRecorder;
using Log = std::vector<std::string>;

// The calls into the layers below, from any thread.
class CallLog {
 public:
  // The line is built by the caller before the lock is taken, so the lock covers just the append.
  void push_back(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void clear() { take(); }
  // Swapping under the lock empties the log and hands over its lines in one step, so a line pushed
  // by another thread lands either in this result or in the next one. The tests rely on that
  // emptying: each take() shows just what was logged since the one before.
  Log take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Log out;
    out.swap(lines_);
    return out;
  }

 private:
  std::mutex mutex_;
  Log lines_;
};
CallLog g_log;
// One call of btif_transfer_context, held until run_btif() plays the BTIF task. p_buf is the copy
// made at the hand-over, or null; the queue owns it until run_btif() frees it.
struct HandOver {
  tBTIF_CBACK *cb;
  uint16_t event;
  char *p_buf;
};
// Unlike the log, this queue and the next have no lock, so hand-overs must be made and run on one
// thread. The threaded test at the end keeps to this: the three slots its second thread calls make
// no hand-over.
std::deque<HandOver> g_handovers;
struct StackCall {
  tBTA_DM_EXEC_CBACK *cb;
  void *p;
};
// Work posted to the stack task, held until run_stack(), so a test can look at the log between the
// posting and the running.
std::deque<StackCall> g_stack_calls;
// Passed as the last argument of the queue's connect callback; true makes the HAL treat the
// request as skipped.
bool g_queue_skip = false;
// In nanoseconds, so 4900LL * 1000 * 1000 is 4.9 seconds. SetUp() puts it back to 0, and the shift
// applies to every monotonic reading made through the wrapper.
int64_t g_clock_offset_ns = 0;  // added to the monotonic clock

// The three addresses differ just in their last byte, which is what the wrappers log: 01, 02 and
// 09 in the expected lines are these units.
const BD_ADDR kUnit = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x01};
const BD_ADDR kUnit2 = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x02};
const BD_ADDR kStranger = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x09};
const char kUnitStr[] = "00:1b:dc:00:00:01";
const char kUnit2Str[] = "00:1b:dc:00:00:02";

}  // namespace

extern "C" {
int __wrap_clock_gettime(clockid_t clk, timespec *ts) {
  const int r = __real_clock_gettime(clk, ts);
  if (r == 0 && clk == CLOCK_MONOTONIC && g_clock_offset_ns != 0) {
    // The sum is made in whole nanoseconds and split again so that tv_nsec stays below one second:
    // 10 s and 500000000 ns with an offset of 4900000000 gives 15400000000, that is 15 s and
    // 400000000 ns. The split expects a sum that is not negative.
    int64_t ns = static_cast<int64_t>(ts->tv_sec) * 1000000000LL + ts->tv_nsec + g_clock_offset_ns;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
  }
  return r;
}
int __wrap_btif_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                 tBTIF_COPY_CBACK *p_copy) {
  g_log.push_back(fmt("hand-over 0x%x (%d bytes)", event, param_len));
  // The parameters are copied now, while the caller's record still exists, and the callback runs
  // later from run_btif(). Keeping the bare pointer would leave the queue with the address of a
  // local variable of event().
  g_handovers.push_back({p_cback, event, qxtest::btif_handover_copy(event, p_params, param_len, p_copy)});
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
// Runs the connect callback at once instead of queueing it, so what the callback does is logged
// between the "btif_queue_connect" and "connect_int" lines. The callback's result goes to the log
// and not to the caller: connect() returns 0 even where the log shows "connect_int -> 4".
int __wrap_btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t cb) {
  g_log.push_back(fmt("btif_queue_connect(%04x, %02x)", uuid, bda[5]));
  BD_ADDR copy;
  memcpy(copy, bda, BD_ADDR_LEN);
  const int r = cb(copy, uuid, g_queue_skip);
  g_log.push_back(fmt("connect_int -> %d", r));
  return 0;
}
// Records the call and starts no further request, so a test has to make the next connect itself.
int __wrap_btif_queue_advance(const BD_ADDR bda, uint16_t uuid) {
  g_log.push_back(fmt("btif_queue_advance(%02x, %04x)", bda[5], uuid));
  return 0;
}
void __wrap_bta_dmexecutecallback(tBTA_DM_EXEC_CBACK *cb, void *p) {
  g_log.push_back("bta_dmexecutecallback");
  // Queued rather than run, so that anything the HAL did directly on the caller's thread would
  // show up in the log ahead of run_stack().
  g_stack_calls.push_back({cb, p});
}
tBTA_STATUS __wrap_BTA_AgEnable(tBTA_AG_PARSE_MODE mode, tBTA_AG_CBACK *cb) {
  // The callback is logged by name when it is the expected one and as "?" otherwise, which makes a
  // wrong registration fail the text comparison.
  g_log.push_back(fmt("BTA_AgEnable(%d, %s)", mode, cb == bte_hf_evt ? "bte_hf_evt" : "?"));
  return BTA_SUCCESS;
}
void __wrap_BTA_AgDisable(void) { g_log.push_back("BTA_AgDisable"); }
void __wrap_BTA_AgRegister(tBTA_SERVICE_MASK services, uint16_t sec, tBTA_AG_FEAT feat,
                           const char *const names[BTA_AG_NUM_IDX], uint8_t app) {
  // Both names are printed as strings, so neither entry may be null. The last number is the
  // record's index, which comes back as app_id in the register event.
  g_log.push_back(fmt("BTA_AgRegister(0x%x, 0x%x, 0x%x, %s, %s, %d)", services, sec, feat, names[0], names[1], app));
}
void __wrap_BTA_AgDeregister(uint16_t h) { g_log.push_back(fmt("BTA_AgDeregister(%d)", h)); }
void __wrap_BTA_AgOpen(uint16_t h, const BD_ADDR bda, uint16_t sec, tBTA_SERVICE_MASK services) {
  g_log.push_back(fmt("BTA_AgOpen(%d, %02x, 0x%x, 0x%x)", h, bda[5], sec, services));
}
void __wrap_BTA_AgClose(uint16_t h) { g_log.push_back(fmt("BTA_AgClose(%d)", h)); }
void __wrap_BTA_AgAudioOpen(uint16_t h) { g_log.push_back(fmt("BTA_AgAudioOpen(%d)", h)); }
void __wrap_BTA_AgAudioClose(uint16_t h) { g_log.push_back(fmt("BTA_AgAudioClose(%d)", h)); }
void __wrap_BTA_AgSetCodec(uint16_t h, uint16_t codec) { g_log.push_back(fmt("BTA_AgSetCodec(%d, %d)", h, codec)); }
// A result as "result(handle, code)" with the fields that are set.
void __wrap_BTA_AgResult(uint16_t h, tBTA_AG_RES res, const tBTA_AG_RES_DATA *p) {
  // A result for all links is written with handle -1, so "result(-1, 18)" went to every unit and
  // "result(1, 0)" to the one on handle 1.
  std::string line = fmt("result(%d, %d)", h == BTA_AG_HANDLE_ALL ? -1 : h, res);
  // Fields equal to zero are left out, so a zero value looks like an unset one: stopping voice
  // recognition logs "result(1, 6)" while starting it logs "result(1, 6) state=1". An indicator is
  // printed by its id, so its zero value does show, as in "ind=5:0".
  if (p != nullptr) {
    if (p->str[0] != '\0') line += fmt(" str=%s", p->str);
    if (p->ind.id != 0) line += fmt(" ind=%d:%d", p->ind.id, p->ind.value);
    if (p->num != 0) line += fmt(" num=%d", p->num);
    if (p->audio_handle != 0) line += fmt(" audio=%d", p->audio_handle);
    if (p->ok_flag != 0) line += fmt(" ok=%d", p->ok_flag);
    if (p->errcode != 0) line += fmt(" err=%d", p->errcode);
    if (p->state != 0) line += fmt(" state=%d", p->state);
  }
  g_log.push_back(line);
}
}

namespace {

// Plays both tasks by hand on the test's thread. A slot or an event is called, the wrappers log it
// and queue what is meant for another task, and run_stack() and run_btif() then run the queues. A
// test reads take() for the calls to the layers below and callbacks() for the calls of the
// product's table. Both empty what they return, so output a test doesn't care about must be
// drained before the next comparison.
class BtifHfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    g_log.clear();
    g_handovers.clear();
    g_stack_calls.clear();
    g_queue_skip = false;
    g_clock_offset_ns = 0;
    HfAgRecorder::clear();
    saved_level_ = btif_trace_level;
    btif_trace_level = BT_TRACE_LEVEL_DEBUG;
    hf_ = static_cast<const bt_audio_gateway_interface_t *>(btif_hf_get_interface());
    // Taken once the pools exist and before the test allocates anything, so that TearDown() can
    // tell a buffer left behind from those in use at the start.
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    // The order matters. Cleanup comes first because it may still post work; the stack's queue
    // runs before the BTIF one so that hand-overs made by a stack call are run and their buffers
    // freed too. The pools are counted after that, and before GKI_shutdown() takes them away. A
    // test that has already called cleanup() may do so, since a second one changes nothing.
    hf_->cleanup();
    run_stack();
    run_btif();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    btif_trace_level = saved_level_;
    GKI_shutdown();
  }
  static Log take() { return g_log.take(); }
  // The product's callbacks; the test has no BTIF task, so the off-task
  // mark is dropped.
  static Log callbacks() { return qxtest::without_off_task_mark(HfAgRecorder::take()); }
  static void run_btif() {
    while (!g_handovers.empty()) {
      // The entry is copied out and removed before its callback runs, because the callback may
      // hand over again and so change the queue. Such an entry is run by the same loop, so the
      // queue is empty on return.
      HandOver h = g_handovers.front();
      g_handovers.pop_front();
      h.cb(h.event, h.p_buf);
      // The buffer is freed here once the callback has returned, so a callback must neither free
      // it nor keep a pointer to it.
      if (h.p_buf != nullptr) GKI_freebuf(h.p_buf);
    }
  }
  // Runs the posted work in the order it was posted, including whatever a callback posts
  // meanwhile. Hand-overs made on the way stay queued until run_btif().
  static void run_stack() {
    while (!g_stack_calls.empty()) {
      StackCall c = g_stack_calls.front();
      g_stack_calls.pop_front();
      c.cb(c.p);
    }
  }
  // Delivers an event and runs its BTIF half before returning, so its effects on the records and
  // the product's callbacks can be checked straight away. The record is a parameter by value; its
  // address is good for the length of this call.
  static void event(tBTA_AG_EVT ev, tBTA_AG rec) {
    bte_hf_evt(ev, &rec);
    run_btif();
  }
  // The rest of the record is zero. The handle is what leads the HAL to its record, so handle 2
  // must go with the unit that was connected through the second one.
  static tBTA_AG rec_of(uint16_t handle, const BD_ADDR bd = kUnit) {
    tBTA_AG r{};
    r.hdr.handle = handle;
    memcpy(r.val.bd_addr, bd, BD_ADDR_LEN);
    return r;
  }
  // Fills in the address of kUnit whatever the handle is. A command from the second unit is
  // therefore told apart by its handle alone, as the dial on handle 2 in the call results test
  // shows. Text longer than the field is cut.
  static void at_evt(tBTA_AG_EVT ev, uint16_t handle, const char *str = "", uint16_t num = 0) {
    tBTA_AG r = rec_of(handle);
    snprintf(r.val.str, sizeof r.val.str, "%s", str);
    r.val.num = num;
    event(ev, r);
  }
  // The HAL initialised for `count` units, its service enabled and each
  // record registered with handle index + 1.
  void initialised(int count = 2, const bt_audio_gateway_callbacks_t *table = HfAgRecorder::table()) {
    // The table's size field must match the structure this test was built with, or the slots
    // called below would not be the ones meant.
    ASSERT_EQ(hf_->size, sizeof(bt_audio_gateway_interface_t));
    ASSERT_EQ(hf_->init(table, count), 0);
    btif_hf_execute_service(true);
    // The enable is merely posted by btif_hf_execute_service(), so it has to run before the
    // register events that answer it. Those events are what give the records their handles;
    // without them the slots would have no handle to send results to.
    run_stack();
    for (uint8_t i = 0; i < 2; ++i) {
      tBTA_AG r{};
      r.reg.hdr.handle = static_cast<uint16_t>(i + 1);
      r.reg.hdr.app_id = i;
      r.reg.status = BTA_SUCCESS;
      event(BTA_AG_REGISTER_EVT, r);
    }
    // Both logs are emptied so that a test's first comparison doesn't include the set-up.
    take();
    callbacks();
  }
  // With the default status the record's unit becomes connected (state 2) but has no service level
  // yet; conn_evt() brings that. Another status reports a failed open, which frees the record if
  // it was connecting.
  static void open_evt(uint16_t handle, const BD_ADDR bd, uint8_t status = BTA_AG_SUCCESS) {
    tBTA_AG r{};
    r.open.hdr.handle = handle;
    memcpy(r.open.bd_addr, bd, BD_ADDR_LEN);
    r.open.service_id = BTA_HFP_SERVICE_ID;
    r.open.status = status;
    event(BTA_AG_OPEN_EVT, r);
  }
  // Brings the service level up (state 3) and stores the unit's features, which decide for example
  // whether voice recognition is allowed. Sent again for the same handle, it replaces the features
  // and makes the unit the latest connected one.
  static void conn_evt(uint16_t handle, const BD_ADDR bd, uint16_t peer_feat) {
    tBTA_AG r{};
    r.conn.hdr.handle = handle;
    r.conn.peer_feat = peer_feat;
    memcpy(r.conn.bd_addr, bd, BD_ADDR_LEN);
    event(BTA_AG_CONN_EVT, r);
  }
  // A unit connected by the product through record `handle` - 1, its
  // service level up.
  void slc(uint16_t handle = 1, const BD_ADDR bd = kUnit, uint16_t peer_feat = 0xFF) {
    // connect() picks the free record itself, so handle must be the one it will take: the first
    // unit is brought up with 1 and the second with 2. The wrapped queue runs the request at once,
    // so the record is already connecting when the open event arrives.
    ASSERT_EQ(hf_->connect(bd), 0);
    open_evt(handle, bd);
    conn_evt(handle, bd, peer_feat);
    take();
    callbacks();
  }

  const bt_audio_gateway_interface_t *hf_ = nullptr;
  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

TEST_F(BtifHfTest, InitEnablesTheGatewayOnTheStackTaskWithOneRegistrationPerRecord) {
  // Three units asked for: two records.
  ASSERT_EQ(hf_->init(HfAgRecorder::table(), 3), 0);
  EXPECT_EQ(take(), (Log{"btif_enable_service(6)"}));
  // Returns before any BTA call is made; the log holds just the posting until run_stack().
  EXPECT_EQ(btif_hf_execute_service(true), 0);
  EXPECT_EQ(take(), (Log{"bta_dmexecutecallback"}));
  run_stack();
  const std::string reg = "BTA_AgRegister(0x60, 0x36, 0x30167, Headset Gateway, Handsfree Gateway, ";
  EXPECT_EQ(take(), (Log{"BTA_AgEnable(0, bte_hf_evt)", reg + "0)", reg + "1)"}));
  for (uint8_t i = 0; i < 2; ++i) {
    tBTA_AG r{};
    // Handles 4 and 5 differ from the indexes 0 and 1 and from index + 1, so the deregistrations
    // expected below can pass just when the HAL has kept the handles from these events.
    r.reg.hdr.handle = static_cast<uint16_t>(i + 4);
    r.reg.hdr.app_id = i;
    event(BTA_AG_REGISTER_EVT, r);
  }
  EXPECT_EQ(take(), (Log{fmt("hand-over 0x1 (%zu bytes)", sizeof(tBTA_AG_REGISTER)),
                         fmt("hand-over 0x1 (%zu bytes)", sizeof(tBTA_AG_REGISTER))}));
  // The disable deregisters the handles the registrations gave.
  EXPECT_EQ(btif_hf_execute_service(false), 0);
  run_stack();
  EXPECT_EQ(take(), (Log{"bta_dmexecutecallback", "BTA_AgDeregister(4)", "BTA_AgDeregister(5)", "BTA_AgDisable"}));
  hf_->cleanup();
  EXPECT_EQ(take(), (Log{"btif_disable_service(6)"}));
  hf_->cleanup();
  EXPECT_EQ(take(), Log{}) << "a second cleanup has no table to forget";
  // One unit: one registration.
  ASSERT_EQ(hf_->init(HfAgRecorder::table(), 1), 0);
  btif_hf_execute_service(true);
  run_stack();
  EXPECT_EQ(take(), (Log{"btif_enable_service(6)", "bta_dmexecutecallback", "BTA_AgEnable(0, bte_hf_evt)", reg + "0)"}));
}

TEST_F(BtifHfTest, EverySlotBeforeInitAnswersNotReady) {
  const BD_ADDR &u = kUnit;
  // The slots run while this list is built, in the order written. Each must refuse before it
  // reaches the layers below, and connect() before it reaches the connect queue, which the empty
  // log at the end confirms.
  const std::vector<std::pair<const char *, int>> results = {
      {"connect", hf_->connect(u)},
      {"disconnect", hf_->disconnect(u)},
      {"connect_audio", hf_->connect_audio(u)},
      {"disconnect_audio", hf_->disconnect_audio(u)},
      {"start_voice_recognition", hf_->start_voice_recognition(u)},
      {"stop_voice_recognition", hf_->stop_voice_recognition(u)},
      {"volume_control", hf_->volume_control(0, 5, u)},
      {"device_status_notification", hf_->device_status_notification(1, 0, 4, 3)},
      {"cops_response", hf_->cops_response("op", u)},
      {"cind_response", hf_->cind_response(1, 0, 0, 6, 4, 0, 3, u)},
      {"formatted_at_response", hf_->formatted_at_response("+X", u)},
      {"at_response", hf_->at_response(1, 0, u)},
      {"clcc_response", hf_->clcc_response(0, 0, 0, 0, 0, nullptr, 0, u)},
      {"phone_state_change", hf_->phone_state_change(0, 0, 4, "1", 129)},
      {"configure_wbs", hf_->configure_wbs(u, 2)},
  };
  for (const auto &[name, r] : results) EXPECT_EQ(r, BTHF_NOT_READY) << name;
  EXPECT_EQ(take(), Log{});
}

TEST_F(BtifHfTest, SlotsCheckTheRecordAndTheUnitsFeatures) {
  initialised();
  // No record for the address, and the phone's call state with no service level.
  struct Row {
    const char *name;
    int (*call)(const bt_audio_gateway_interface_t *, const uint8_t *);
  };
  // The slots that answer BTHF_FAIL for an address without a record, wrapped to share one
  // signature so that the same list can be run against the stranger and then against a unit that
  // is still connecting.
  const Row rows[] = {
      {"disconnect", [](auto *i, auto *a) { return i->disconnect(a); }},
      {"connect_audio", [](auto *i, auto *a) { return i->connect_audio(a); }},
      {"disconnect_audio", [](auto *i, auto *a) { return i->disconnect_audio(a); }},
      {"start_voice_recognition", [](auto *i, auto *a) { return i->start_voice_recognition(a); }},
      {"volume_control", [](auto *i, auto *a) { return i->volume_control(1, 5, a); }},
      {"cops_response", [](auto *i, auto *a) { return i->cops_response("op", a); }},
      {"cind_response", [](auto *i, auto *a) { return i->cind_response(1, 0, 0, 6, 4, 0, 3, a); }},
      {"formatted_at_response", [](auto *i, auto *a) { return i->formatted_at_response("+X", a); }},
      {"at_response", [](auto *i, auto *a) { return i->at_response(1, 0, a); }},
      {"clcc_response", [](auto *i, auto *a) { return i->clcc_response(0, 0, 0, 0, 0, nullptr, 0, a); }},
  };
  for (const Row &r : rows) EXPECT_EQ(r.call(hf_, kStranger), BTHF_FAIL) << r.name;
  EXPECT_EQ(hf_->phone_state_change(0, 0, BTHF_CALL_STATE_INCOMING, "1", 129), BTHF_NOT_READY);
  // Unlike the slots in the list, this one answers OK for an unknown address, though no codec is
  // set: the log stays empty.
  EXPECT_EQ(hf_->configure_wbs(kStranger, 2), BTHF_OK);
  // Status notifications go nowhere while no unit is connected.
  EXPECT_EQ(hf_->device_status_notification(1, 0, 4, 3), BTHF_OK);
  EXPECT_EQ(take(), Log{});

  // A connecting record is not connected yet.
  ASSERT_EQ(hf_->connect(kUnit), 0);
  take();
  for (const Row &r : rows) {
    // The record now exists but has no service level. Voice recognition tells the two cases apart,
    // with BTHF_FAIL for no record and BTHF_NOT_READY here; the other slots in the list answer
    // BTHF_FAIL for both.
    const int want = strcmp(r.name, "start_voice_recognition") == 0 ? BTHF_NOT_READY : BTHF_FAIL;
    EXPECT_EQ(r.call(hf_, kUnit), want) << r.name;
  }
  EXPECT_EQ(take(), Log{});

  // Connected, the unit without voice recognition: 6, and nothing sent.
  open_evt(1, kUnit);
  conn_evt(1, kUnit, 0xFF & ~BTA_AG_PEER_FEAT_VREC);
  take();
  EXPECT_EQ(hf_->start_voice_recognition(kUnit), BTHF_UNSUPPORTED);
  EXPECT_EQ(hf_->stop_voice_recognition(kUnit), BTHF_UNSUPPORTED);
  EXPECT_EQ(take(), Log{});
  // A second service level event on the same record replaces the features, so the refusals just
  // seen turn into OK without a new connection.
  conn_evt(1, kUnit, 0xFF);
  take();
  callbacks();
  EXPECT_EQ(hf_->start_voice_recognition(kUnit), BTHF_OK);
  EXPECT_EQ(hf_->stop_voice_recognition(kUnit), BTHF_OK);
  EXPECT_EQ(hf_->volume_control(BTHF_VOLUME_TYPE_SPK, 9, kUnit), BTHF_OK);
  EXPECT_EQ(hf_->volume_control(BTHF_VOLUME_TYPE_MIC, 3, kUnit), BTHF_OK);
  EXPECT_EQ(hf_->cops_response("Carrier", kUnit), BTHF_OK);
  EXPECT_EQ(hf_->formatted_at_response("+XAPL=iPhone,6", kUnit), BTHF_OK);
  EXPECT_EQ(hf_->at_response(BTHF_AT_RESPONSE_OK, 0, kUnit), BTHF_OK);
  EXPECT_EQ(hf_->at_response(BTHF_AT_RESPONSE_ERROR, 3, kUnit), BTHF_OK);
  EXPECT_EQ(hf_->device_status_notification(1, 0, 4, 3), BTHF_OK);
  EXPECT_EQ(hf_->device_status_notification(0, 1, 0, 5), BTHF_OK);
  EXPECT_EQ(hf_->configure_wbs(kUnit, 2), BTHF_OK);
  EXPECT_EQ(hf_->configure_wbs(kUnit, 7), BTHF_OK);
  // Each slot in the order called. Volume goes out as code 0 for the speaker and 1 for the
  // microphone. A status notification makes four indicator results for all links: (1, 0, 4, 3)
  // gives 3:1, 5:0, 4:4 and 6:3, so roaming is sent ahead of the signal although its indicator
  // number is higher. Codec 2 is passed on, and the unknown value 7 becomes 0.
  EXPECT_EQ(take(), (Log{"result(1, 6) state=1", "result(1, 6)", "result(1, 0) num=9", "result(1, 1) num=3",
                         "result(1, 10) str=0,0,\"Carrier\" ok=1", "result(1, 20) str=+XAPL=iPhone,6",
                         "result(1, 20) ok=1", "result(1, 20) ok=2 err=3",
                         "result(-1, 5) ind=3:1", "result(-1, 5) ind=5:0", "result(-1, 5) ind=4:4",
                         "result(-1, 5) ind=6:3",
                         "result(-1, 5) ind=3:0", "result(-1, 5) ind=5:1", "result(-1, 5) ind=4:0",
                         "result(-1, 5) ind=6:5", "BTA_AgSetCodec(1, 2)", "BTA_AgSetCodec(1, 0)"}));
  // Audio: the connecting state is reported through the BTIF task.
  EXPECT_EQ(hf_->connect_audio(kUnit), BTHF_OK);
  // The product has had no callback at this point; it comes when the BTIF queue is run.
  EXPECT_EQ(take(), (Log{"BTA_AgAudioOpen(1)", "hand-over 0x8201 (6 bytes)"}));
  run_btif();
  EXPECT_EQ(callbacks(), (Log{fmt("audio_state_cb(%s, 1)", kUnitStr)}));
  EXPECT_EQ(hf_->disconnect_audio(kUnit), BTHF_OK);
  EXPECT_EQ(hf_->disconnect(kUnit), BTHF_OK);
  EXPECT_EQ(take(), (Log{"BTA_AgAudioClose(1)", "BTA_AgClose(1)"}));
}

TEST_F(BtifHfTest, ConnectTakesAFreeRecordAndRefusalsLetTheQueueMoveOn) {
  initialised();
  ASSERT_EQ(hf_->connect(kUnit), 0);
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111f, 01)", "BTA_AgOpen(1, 01, 0x36, 0x60)", "connect_int -> 0"}));
  open_evt(1, kUnit);
  // An open without a service level doesn't advance the queue. That happens at the next event,
  // when the service level is up, or at a failed open or a close.
  EXPECT_EQ(take(), (Log{fmt("hand-over 0x2 (%zu bytes)", sizeof(tBTA_AG_OPEN))}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 2)", kUnitStr)}));
  conn_evt(1, kUnit, 0xFF);
  EXPECT_EQ(take(), (Log{fmt("hand-over 0x4 (%zu bytes)", sizeof(tBTA_AG_CONN)), "btif_queue_advance(01, 111f)"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 3)", kUnitStr)}));
  // Connected already.
  ASSERT_EQ(hf_->connect(kUnit), 0);
  // The refusal is visible in the log alone. The HAL advances the queue itself before it returns
  // 4, because no later event for this request would do it and the requests behind it would stay
  // waiting.
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111f, 01)", "btif_queue_advance(01, 111f)", "connect_int -> 4"}));
  // The second record.
  ASSERT_EQ(hf_->connect(kUnit2), 0);
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111f, 02)", "BTA_AgOpen(2, 02, 0x36, 0x60)", "connect_int -> 0"}));
  open_evt(2, kUnit2);
  take();
  callbacks();
  // No free record.
  ASSERT_EQ(hf_->connect(kStranger), 0);
  // Both records are taken, one with its service level and one merely open, so a third unit is
  // refused in the same way as one that is connected already.
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111f, 09)", "btif_queue_advance(09, 111f)", "connect_int -> 4"}));
  // A skipped request only reports the unit disconnected.
  g_queue_skip = true;
  ASSERT_EQ(hf_->connect(kStranger), 0);
  // With skip set there is no open, no advance and a result of 0. The product's callback is made
  // within the request itself, with no hand-over in between.
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111f, 09)", "connect_int -> 0"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(00:1b:dc:00:00:09, 0)")}));
  g_queue_skip = false;
  // The close frees the record for another unit and moves the queue on.
  event(BTA_AG_CLOSE_EVT, rec_of(2, kUnit2));
  EXPECT_EQ(take(), (Log{fmt("hand-over 0x3 (%zu bytes)", sizeof(tBTA_AG_CLOSE)), "btif_queue_advance(02, 111f)"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 0)", kUnit2Str)}));
  EXPECT_EQ(hf_->volume_control(0, 1, kUnit2), BTHF_FAIL);
  ASSERT_EQ(hf_->connect(kStranger), 0);
  // The stranger refused above now gets handle 2, the record the close has just freed.
  EXPECT_EQ(take(), (Log{"btif_queue_connect(111f, 09)", "BTA_AgOpen(2, 09, 0x36, 0x60)", "connect_int -> 0"}));
}

TEST_F(BtifHfTest, OpenFailures) {
  initialised();
  ASSERT_EQ(hf_->connect(kUnit), 0);
  take();
  open_evt(1, kUnit, BTA_AG_FAIL_RFCOMM);
  // The record was connecting, so the failure ends the request: the queue advances and the product
  // hears state 0 for the unit.
  EXPECT_EQ(take(), (Log{fmt("hand-over 0x2 (%zu bytes)", sizeof(tBTA_AG_OPEN)), "btif_queue_advance(01, 111f)"}));
  EXPECT_EQ(callbacks(), (Log{fmt("connection_state_cb(%s, 0)", kUnitStr)}));
  EXPECT_EQ(hf_->volume_control(0, 1, kUnit), BTHF_FAIL) << "the record is free again";
  // A failure on a record that was not connecting leaves it alone.
  slc(1, kUnit);
  qxtest::LogCapture cap;
  // Names the second unit on handle 1, where the first is connected with its service level up
  // (state 3). A single log line, the hand-over, means the queue was not advanced, and the volume
  // call at the end shows that the first unit kept its record.
  open_evt(1, kUnit2, BTA_AG_FAIL_SDP);
  EXPECT_EQ(take().size(), 1u);
  EXPECT_EQ(callbacks(), Log{});
  EXPECT_TRUE(cap.contains("AG open failed, but another device connected. status=1 state=3 connected device=" +
                           std::string(kUnitStr)))
      << cap.dump();
  EXPECT_EQ(hf_->volume_control(0, 1, kUnit), BTHF_OK);
}

// Each event of an SLC-connected unit on record 1 and what it becomes.
TEST_F(BtifHfTest, EventsBecomeTheProductsCallbacks) {
  initialised();
  slc(1, kUnit);
  struct Row {
    tBTA_AG_EVT event;
    const char *str;
    uint16_t num;
    Log calls;  // the product's callbacks (address filled in)
    Log below;  // what went to the gateway after the hand-over
  };
  const std::string u = kUnitStr;
  // A dial loses its closing semicolon ("+4930123;" becomes "+4930123"), and text without one
  // passes unchanged. A redial reaches the same callback with a null number. The BINP and BTRH
  // commands are answered by the HAL itself with error 4 and no callback. Rows with two empty
  // lists, such as event 29, must be ignored. The rows share one connection, so none of them may
  // end it.
  const std::vector<Row> rows = {
      {BTA_AG_ENABLE_EVT, "", 0, {}, {}},
      {BTA_AG_AT_CBC_EVT, "", 0, {}, {}},
      {BTA_AG_AUDIO_OPEN_EVT, "", 0, {"audio_state_cb(" + u + ", 2)"}, {}},
      {BTA_AG_AUDIO_CLOSE_EVT, "", 0, {"audio_state_cb(" + u + ", 0)"}, {}},
      {BTA_AG_SPK_EVT, "", 11, {"volume_cmd_cb(" + u + ", 0, 11)"}, {}},
      {BTA_AG_MIC_EVT, "", 7, {"volume_cmd_cb(" + u + ", 1, 7)"}, {}},
      {BTA_AG_AT_CKPD_EVT, "", 200, {"key_pressed_cmd_cb(" + u + ")"}, {}},
      {BTA_AG_AT_A_EVT, "", 0, {"answer_call_cmd_cb(" + u + ")"}, {}},
      {BTA_AG_AT_D_EVT, "123", 0, {"dial_call_cmd_cb(" + u + ", \"123\")"}, {}},
      {BTA_AG_AT_D_EVT, "+4930123;", 0, {"dial_call_cmd_cb(" + u + ", \"+4930123\")"}, {}},
      {BTA_AG_AT_D_EVT, ">12;", 0, {"dial_call_cmd_cb(" + u + ", \">12\")"}, {}},
      {BTA_AG_AT_BLDN_EVT, "", 0, {"dial_call_cmd_cb(" + u + ", null)"}, {}},
      {BTA_AG_AT_CHLD_EVT, "12", 0, {"chld_cmd_cb(" + u + ", 12)"}, {}},
      {BTA_AG_AT_CHUP_EVT, "", 0, {"hangup_call_cmd_cb(" + u + ")"}, {}},
      {BTA_AG_AT_CIND_EVT, "", 0, {"cind_cmd_cb(" + u + ")"}, {}},
      {BTA_AG_AT_VTS_EVT, "5", 0, {"dtmf_cmd_cb(" + u + ", '5')"}, {}},
      {BTA_AG_AT_BINP_EVT, "1", 1, {}, {"result(1, 20) ok=2 err=4"}},
      {BTA_AG_AT_BTRH_EVT, "", 3, {}, {"result(1, 20) ok=2 err=4"}},
      {BTA_AG_AT_BVRA_EVT, "", 1, {"vr_cmd_cb(" + u + ", 1)"}, {}},
      {BTA_AG_AT_BVRA_EVT, "", 0, {"vr_cmd_cb(" + u + ", 0)"}, {}},
      {BTA_AG_AT_NREC_EVT, "", 0, {"nrec_cmd_cb(" + u + ", 0)"}, {}},
      {BTA_AG_AT_NREC_EVT, "", 1, {"nrec_cmd_cb(" + u + ", 1)"}, {}},
      {BTA_AG_AT_CNUM_EVT, "", 0, {"cnum_cmd_cb(" + u + ")"}, {}},
      {BTA_AG_AT_CLCC_EVT, "", 0, {"clcc_cmd_cb(" + u + ")"}, {}},
      {BTA_AG_AT_COPS_EVT, "", 0, {"cops_cmd_cb(" + u + ")"}, {}},
      {BTA_AG_AT_UNAT_EVT, "+XAPL=ABCD-1234-0100,10", 0,
       {"unknown_at_cmd_cb(" + u + ", \"+XAPL=ABCD-1234-0100,10\")"}, {}},
      {BTA_AG_AT_BAC_EVT, "", 3, {}, {}},
      {BTA_AG_AT_BCS_EVT, "", 2, {"wbs_cb(" + u + ", 2)"}, {}},
      {BTA_AG_AT_BCS_EVT, "", 1, {"wbs_cb(" + u + ", 1)"}, {}},
      {29, "", 0, {}, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(fmt("event %d num %d", r.event, r.num));
    at_evt(r.event, 1, r.str, r.num);
    Log below = take();
    ASSERT_FALSE(below.empty());
    // The two audio events carry nothing beyond the header, so just that much is copied at the
    // hand-over; the other events in the table are copied as a whole value record.
    const size_t want_len = r.event == BTA_AG_AUDIO_OPEN_EVT || r.event == BTA_AG_AUDIO_CLOSE_EVT
                                ? sizeof(tBTA_AG_HDR)
                                : sizeof(tBTA_AG_VAL);
    EXPECT_EQ(below.front(), fmt("hand-over 0x%x (%zu bytes)", r.event, want_len));
    // The hand-over line, common to all rows, is taken off so that what remains is the HAL's own
    // answer to the unit.
    below.erase(below.begin());
    EXPECT_EQ(below, r.below);
    EXPECT_EQ(callbacks(), r.calls);
  }
  // An event without data, and one for a handle without a record.
  bte_hf_evt(BTA_AG_DISABLE_EVT, nullptr);
  run_btif();
  at_evt(BTA_AG_AT_CHUP_EVT, 9);
  EXPECT_EQ(take(), (Log{"hand-over 0x1e (0 bytes)", fmt("hand-over 0xd (%zu bytes)", sizeof(tBTA_AG_VAL))}));
  EXPECT_EQ(callbacks(), Log{});
}

TEST_F(BtifHfTest, ANullCallbackSlotIsSkipped) {
  bt_audio_gateway_callbacks_t table = *HfAgRecorder::table();
  // One slot is emptied in a copy of the recorder's table. The event must be logged and dropped,
  // and the later CIND event shows that the other slots keep working.
  table.hangup_call_cmd_cb = nullptr;
  initialised(2, &table);
  slc(1, kUnit);
  qxtest::LogCapture cap;
  at_evt(BTA_AG_AT_CHUP_EVT, 1);
  EXPECT_EQ(callbacks(), Log{});
  EXPECT_TRUE(cap.contains("ASSERT: (0) Callback is NULL")) << cap.dump();
  at_evt(BTA_AG_AT_CIND_EVT, 1);
  EXPECT_EQ(callbacks(), (Log{fmt("cind_cmd_cb(%s)", kUnitStr)}));
}

TEST_F(BtifHfTest, IndicatorAndCallListTexts) {
  struct Cind {
    int svc, active, held, setup, signal, roam, batt;
    const char *text;
  };
  // The text lists call, call setup, service, signal, roaming, battery and call held. With no
  // active and one held call, call is still 1 and call held is 2; with one of each, call held is
  // 1. Two active calls also give 1. Setup is 1 for incoming, 2 for dialing and 3 for alerting,
  // while waiting and active give 0.
  const Cind cinds[] = {
      {1, 0, 0, BTHF_CALL_STATE_IDLE, 4, 0, 3, "0,0,1,4,0,3,0"},
      {1, 0, 1, BTHF_CALL_STATE_IDLE, 4, 0, 3, "1,0,1,4,0,3,2"},  // held only: call 1, call held 2
      {1, 1, 1, BTHF_CALL_STATE_IDLE, 5, 1, 2, "1,0,1,5,1,2,1"},
      {0, 1, 0, BTHF_CALL_STATE_INCOMING, 0, 0, 0, "1,1,0,0,0,0,0"},
      {1, 0, 0, BTHF_CALL_STATE_DIALING, 3, 0, 5, "0,2,1,3,0,5,0"},
      {1, 0, 0, BTHF_CALL_STATE_ALERTING, 3, 0, 5, "0,3,1,3,0,5,0"},
      {1, 1, 0, BTHF_CALL_STATE_WAITING, 3, 0, 5, "1,0,1,3,0,5,0"},
      {1, 2, 0, BTHF_CALL_STATE_ACTIVE, 3, 0, 5, "1,0,1,3,0,5,0"},
  };
  char buf[BTA_AG_AT_MAX_LEN + 1];
  for (const Cind &c : cinds) {
    btif_hf_cind_text(buf, sizeof buf, c.svc, c.active, c.held, c.setup, c.signal, c.roam, c.batt);
    EXPECT_STREQ(buf, c.text);
  }
  struct Clcc {
    int index, dir, state, mode, mpty;
    const char *number;
    int type;
    const char *text;
  };
  // Type 145 puts a plus before a number that lacks one, so "4915" and "+4915" give the same text.
  // Type 129 leaves the number as it is, plus included. Without a number the text stops after the
  // fifth field and the type goes too.
  const Clcc clccs[] = {
      {1, 0, 0, 0, 0, "123", 129, "1,0,0,0,0,\"123\",129"},
      {2, 1, 4, 0, 1, "4915", 145, "2,1,4,0,1,\"+4915\",145"},
      {2, 1, 4, 0, 1, "+4915", 145, "2,1,4,0,1,\"+4915\",145"},
      {3, 1, 1, 0, 0, "+4915", 129, "3,1,1,0,0,\"+4915\",129"},
      {1, 0, 0, 0, 0, nullptr, 129, "1,0,0,0,0"},
      {1, 0, 0, 0, 0, "", 129, "1,0,0,0,0"},
  };
  for (const Clcc &c : clccs) {
    btif_hf_clcc_text(buf, sizeof buf, c.index, c.dir, c.state, c.mode, c.mpty, c.number, c.type);
    EXPECT_STREQ(buf, c.text);
  }
  // A number too long for the text is cut, never overrun.
  const std::string long_number(600, '9');
  btif_hf_clcc_text(buf, sizeof buf, 1, 0, 0, 0, 0, long_number.c_str(), 145);
  // The buffer is filled to its last character, with the terminator in the final byte.
  EXPECT_EQ(strlen(buf), sizeof buf - 1);

  // Through the slots: to the unit's own handle; index 0 closes the list.
  initialised();
  slc(1, kUnit);
  slc(2, kUnit2);
  // Both units are connected and the second is addressed, so handle 2 in the results shows that
  // the address chose the record.
  EXPECT_EQ(hf_->cind_response(1, 0, 1, BTHF_CALL_STATE_IDLE, 4, 0, 3, kUnit2), BTHF_OK);
  EXPECT_EQ(hf_->clcc_response(1, 0, 0, 0, 0, "123", 129, kUnit2), BTHF_OK);
  EXPECT_EQ(hf_->clcc_response(0, 0, 0, 0, 0, nullptr, 0, kUnit2), BTHF_OK);
  EXPECT_EQ(take(), (Log{"result(2, 3) str=1,0,1,4,0,3,2", "result(2, 9) str=1,0,0,0,0,\"123\",129",
                         "result(2, 9) ok=1"}));
}

// The phone's call state: each step's results, sent to every link.
TEST_F(BtifHfTest, PhoneStateChangesBecomeCallResultsAndIndicators) {
  // The arguments of one phone_state_change() call and the full list of results it must cause; an
  // empty list means nothing may be sent.
  struct Step {
    int active, held, setup;
    const char *number;
    int type;
    Log results;
  };
  // The steps of a scene build on each other, because what is sent depends on the counts and the
  // setup state of the step before.
  struct Scene {
    const char *name;
    std::vector<Step> steps;
  };
  const int I = BTHF_CALL_STATE_IDLE, IN = BTHF_CALL_STATE_INCOMING, D = BTHF_CALL_STATE_DIALING,
            AL = BTHF_CALL_STATE_ALERTING;
  // Going from a setup to (1, 0, idle) sends 16 after a dial or an alert and 12 after an incoming
  // call. An incoming call sends 11 with the number alone when no call is active, and 13 with
  // number and type when one is. In the swap scene, going from (1, 1) to (0, 1) sends just
  // ind=1:1, as the held call keeps the call indicator at 1; then (0, 0) sends 18 and ind=7:0.
  const std::vector<Scene> scenes = {
      {"dial, alert, connect, end",
       {{0, 0, D, "", 0, {"result(-1, 14) audio=1"}},
        {0, 0, AL, "", 0, {"result(-1, 15)"}},
        {1, 0, I, "", 0, {"result(-1, 16) audio=1", "result(-1, 5) ind=1:1"}},
        {0, 0, I, "", 0, {"result(-1, 18)"}}}},
      {"alert straight from idle carries the audio handle",
       {{0, 0, AL, "", 0, {"result(-1, 15) audio=1"}}, {0, 0, I, "", 0, {"result(-1, 18)"}}}},
      {"incoming, answered",
       {{0, 0, IN, "123", 129, {"result(-1, 11) str=\"123\""}},
        {1, 0, I, "", 0, {"result(-1, 12) audio=1", "result(-1, 5) ind=1:1"}}}},
      {"incoming international, rejected",
       {{0, 0, IN, "4915", 145, {"result(-1, 11) str=\"+4915\""}}, {0, 0, I, "", 0, {"result(-1, 18)"}}}},
      {"dial cancelled before the end",
       {{0, 0, D, "", 0, {"result(-1, 14) audio=1"}}, {0, 0, I, "", 0, {"result(-1, 18)"}}}},
      {"waiting, held, swapped, ended",
       {{1, 0, I, "", 0, {"result(-1, 16) audio=1", "result(-1, 5) ind=1:1"}},
        {1, 0, IN, "+4930", 145, {"result(-1, 13) str=\"+4930\",145"}},
        {1, 1, I, "", 0, {"result(-1, 19)", "result(-1, 5) ind=7:1", "result(-1, 5) ind=1:1",
                          "result(-1, 5) ind=7:1"}},
        {1, 1, I, "", 0, {"result(-1, 5) ind=7:1"}},
        // The held count is unchanged: the call held indicator stays.
        {0, 1, I, "", 0, {"result(-1, 5) ind=1:1"}},
        {0, 0, I, "", 0, {"result(-1, 18)", "result(-1, 5) ind=7:0"}}}},
      {"waiting call cancelled",
       {{1, 0, I, "", 0, {"result(-1, 16) audio=1", "result(-1, 5) ind=1:1"}},
        {1, 0, IN, "5", 129, {"result(-1, 13) str=\"5\",129"}},
        {1, 0, I, "", 0, {"result(-1, 17)"}}}},
      {"alerting call not answered",
       {{0, 0, AL, "", 0, {"result(-1, 15) audio=1"}}, {0, 0, I, "1", 0, {"result(-1, 18)"}}}},
      {"incorrect transitions send nothing",
       {{1, 0, I, "", 0, {"result(-1, 16) audio=1", "result(-1, 5) ind=1:1"}},
        {1, 0, BTHF_CALL_STATE_ACTIVE, "", 0, {}},
        {1, 0, I, "", 0, {}},
        {1, 0, BTHF_CALL_STATE_WAITING, "", 0, {}},
        {1, 0, BTHF_CALL_STATE_HELD, "", 0, {}}}},
  };
  initialised();
  slc(1, kUnit);
  for (const Scene &scene : scenes) {
    SCOPED_TRACE(scene.name);
    for (size_t i = 0; i < scene.steps.size(); ++i) {
      const Step &s = scene.steps[i];
      SCOPED_TRACE(fmt("step %zu", i));
      // The slot answers OK for incorrect transitions too; they are seen in the missing results
      // and in the log messages checked at the end.
      EXPECT_EQ(hf_->phone_state_change(s.active, s.held, s.setup, s.number, s.type), BTHF_OK);
      EXPECT_EQ(take(), s.results);
    }
    // Puts the phone back on hook so that the next scene starts from no calls and an idle setup.
    // What this sends depends on how the scene ended, so it is discarded.
    hf_->phone_state_change(0, 0, I, "", 0);
    take();
  }
  qxtest::LogCapture cap;
  hf_->phone_state_change(1, 0, BTHF_CALL_STATE_ACTIVE, "", 0);
  hf_->phone_state_change(1, 0, I, "", 0);
  EXPECT_TRUE(cap.contains("Incorrect new ringing call state")) << cap.dump();
  EXPECT_TRUE(cap.contains("Incorrect Call setup state transition")) << cap.dump();
}

TEST_F(BtifHfTest, CallResultsConcernTheUnitWithTheCall) {
  initialised();
  slc(1, kUnit);
  slc(2, kUnit2);
  // An index counts from 0 and a handle from 1: index 1 is the second unit, whose service level
  // came up last.
  EXPECT_EQ(btif_hf_latest_connected_idx(), 1);
  // The second unit dials: its record takes the call.
  at_evt(BTA_AG_AT_D_EVT, 2, "555");
  take();
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_DIALING, "", 0);
  // The audio field carries the handle of the unit the call belongs to, and that is how the checks
  // below read the HAL's choice.
  EXPECT_EQ(take(), (Log{"result(-1, 14) audio=2"}));
  hf_->phone_state_change(1, 0, BTHF_CALL_STATE_IDLE, "", 0);
  take();
  // While the call is up a dial or an answer from the first unit changes nothing.
  at_evt(BTA_AG_AT_D_EVT, 1, "777");
  at_evt(BTA_AG_AT_A_EVT, 1);
  at_evt(BTA_AG_AT_BLDN_EVT, 1);
  take();
  // Dialing while one call is active brings out another result with the audio field, which still
  // names handle 2 after the first unit's three commands.
  hf_->phone_state_change(1, 0, BTHF_CALL_STATE_DIALING, "", 0);
  EXPECT_EQ(take(), (Log{"result(-1, 14) audio=2"}));
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_IDLE, "", 0);
  take();
  // On hook: back to the latest connected; an answer from the first unit takes it.
  at_evt(BTA_AG_AT_A_EVT, 1);
  take();
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_DIALING, "", 0);
  EXPECT_EQ(take(), (Log{"result(-1, 14) audio=1"}));
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_IDLE, "", 0);
  take();
  // Audio opened on a unit makes it the one.
  event(BTA_AG_AUDIO_OPEN_EVT, rec_of(2, kUnit2));
  take();
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_DIALING, "", 0);
  EXPECT_EQ(take(), (Log{"result(-1, 14) audio=2"}));
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_IDLE, "", 0);
  take();
  // The latest service level follows the connection times.
  conn_evt(1, kUnit, 0xFF);
  EXPECT_EQ(btif_hf_latest_connected_idx(), 0);
  event(BTA_AG_CLOSE_EVT, rec_of(1, kUnit));
  EXPECT_EQ(btif_hf_latest_connected_idx(), 1);
  event(BTA_AG_CLOSE_EVT, rec_of(2, kUnit2));
  EXPECT_EQ(btif_hf_latest_connected_idx(), -1);
  take();
  // With no service level left on either record, the call state is refused and nothing is sent.
  EXPECT_EQ(hf_->phone_state_change(0, 0, BTHF_CALL_STATE_INCOMING, "1", 129), BTHF_NOT_READY);
  EXPECT_EQ(take(), Log{});
}

TEST_F(BtifHfTest, ACallEndedWithinFiveSecondsIsRecent) {
  initialised();
  EXPECT_FALSE(btif_hf_call_terminated_recently());
  slc(1, kUnit);
  // On hook without a call before: no termination.
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_IDLE, "", 0);
  EXPECT_FALSE(btif_hf_call_terminated_recently());
  // A call that rang and was never answered counts as ended too.
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_INCOMING, "123", 129);
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_IDLE, "", 0);
  EXPECT_TRUE(btif_hf_call_terminated_recently());
  // The clock is shifted instead of waiting. At 4.9 and 5.1 seconds the checks lie 100 ms to
  // either side of the limit, which leaves room for the time the test itself takes to reach them.
  g_clock_offset_ns = 4900LL * 1000 * 1000;
  EXPECT_TRUE(btif_hf_call_terminated_recently());
  g_clock_offset_ns = 5100LL * 1000 * 1000;
  EXPECT_FALSE(btif_hf_call_terminated_recently());
  // Cleared: even a clock moved back finds nothing.
  g_clock_offset_ns = 0;
  // The clock is back near the moment the call ended, where the answer was true before. It is
  // false now because the check past the limit has cleared the mark, so asking changes the state.
  EXPECT_FALSE(btif_hf_call_terminated_recently());
  // A call ended and restarted within the window.
  hf_->phone_state_change(1, 0, BTHF_CALL_STATE_IDLE, "", 0);
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_IDLE, "", 0);
  g_clock_offset_ns = 2000LL * 1000 * 1000;
  // A new call begins two seconds after the last one ended; starting it must not wipe the mark of
  // the earlier end.
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_DIALING, "", 0);
  EXPECT_TRUE(btif_hf_call_terminated_recently());
  take();
}

// The product's thread calls the slots while the BTIF task handles both
// units' connections, commands and closes: the slots read the records as
// they change, and nothing is torn or lost.
TEST_F(BtifHfTest, SlotsRunWhileTheEventsChangeTheRecords) {
  initialised();
  slc(1, kUnit);
  slc(2, kUnit2);
  // Both loops start together, and the event rounds go on until the
  // product thread has made its calls among them: the two overlap.
  constexpr int kCalls = 200;
  // Counts both threads, so neither loop begins until the other is ready to.
  std::latch start(2);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread product([&] {
    start.arrive_and_wait();
    for (int i = 0; !stop.load(); ++i) {
      // Alternates between no active call and one, with an incoming setup on every third pass:
      // pass 0 is a call ringing, pass 1 an active call, pass 3 an incoming call beside an active
      // one. Results are ignored here, since the second unit is closed for part of each round and
      // its calls may then be refused.
      hf_->phone_state_change(i % 2, 0, i % 3 == 0 ? BTHF_CALL_STATE_INCOMING : BTHF_CALL_STATE_IDLE, "5", 129);
      hf_->cind_response(1, i % 2, 0, BTHF_CALL_STATE_IDLE, 4, 0, 3, kUnit);
      hf_->volume_control(BTHF_VOLUME_TYPE_SPK, i % 16, kUnit2);
      calls.fetch_add(1);
    }
  });
  start.arrive_and_wait();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // At least 200 rounds run. If the product thread has made fewer than 200 passes by then, the
  // rounds go on until it has, or until 30 seconds are over so that a stuck thread fails the check
  // below instead of hanging the loop.
  for (int round = 0; round < 200 || (calls.load() < kCalls && std::chrono::steady_clock::now() < until); ++round) {
    conn_evt(1, kUnit, 0xFF);
    at_evt(BTA_AG_AT_D_EVT, 1, "123;");
    at_evt(BTA_AG_SPK_EVT, 2, "", 7);
    // The second unit's record is freed and taken again by an open event that no connect()
    // preceded, so the slots meet it in each of its states.
    event(BTA_AG_CLOSE_EVT, rec_of(2, kUnit2));
    open_evt(2, kUnit2);
    conn_evt(2, kUnit2, 0xFF);
  }
  // Read before the stop is signalled, so passes made after the last event don't count towards the
  // overlap.
  const int during = calls.load();
  stop = true;
  // The thread uses the test's local variables and the log, so it must have ended before the state
  // is settled and the log drained.
  product.join();
  EXPECT_GE(during, kCalls) << "the product thread's calls did not run among the events";
  // Both units connected at the end, the call state on hook.
  hf_->phone_state_change(0, 0, BTHF_CALL_STATE_IDLE, "", 0);
  take();
  callbacks();
  EXPECT_EQ(hf_->volume_control(BTHF_VOLUME_TYPE_SPK, 3, kUnit), BTHF_OK);
  EXPECT_EQ(hf_->volume_control(BTHF_VOLUME_TYPE_SPK, 4, kUnit2), BTHF_OK);
  // Each unit still answers on its own handle after the many closes and opens, so the records were
  // neither mixed up nor lost.
  EXPECT_EQ(take(), (Log{"result(1, 0) num=3", "result(2, 0) num=4"}));
  // The last event of each round brings up the second unit's service level, which makes index 1
  // the latest.
  EXPECT_EQ(btif_hf_latest_connected_idx(), 1);
}

}  // namespace
