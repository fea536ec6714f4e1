// ctest: WRAP=BTM_StartInquiry,BTM_CancelInquiry,BTM_IsInquiryActive,BTM_ClearInqDb,BTM_InqDbFirst,BTM_InqDbNext,BTM_InqDbRead,BTM_ReadRemoteDeviceName,BTM_CancelRemoteDeviceName,BTM_SecAddRmtNameNotifyCallback,BTM_SecDeleteRmtNameNotifyCallback,BTM_IsAclConnectionUp,BTM_SecReadDevName,SDP_ServiceSearchAttributeRequest,SDP_DiDiscover,bta_sys_sendmsg,bta_sys_start_timer,bta_sys_stop_timer,GKI_getbuf_debug,L2CA_SetIdleTimeoutByBdAddr,L2CA_SetDesireRole,bta_sys_disable,BTM_SetDiscoverability,BTM_SetConnectability,BTM_GetNumAclLinks
// The device search against a link manager and an SDP client whose answers
// the test gives: every cell of the state table, the SDP statuses, the EIR
// check, the waits between two devices and what a cancel leaves of them,
// the name step's special paths, allocation and start failures, the queue
// of a request received while cancelling, and Device ID discovery.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bta_dm_search_int.h"
#include "btm_inq_api.h"
#include "btm_sec_api.h"
#include "gki.h"
#include "gki_task_kit.h"

namespace {

// What the search did, in order: "StartInquiry", "ReadName 02", "Sdp 111e",
// "post 0206", "cb 2", "timer 7000", "stop timer", ...
std::vector<std::string> g_log;
// Messages taken by the bta_sys_sendmsg wrap, oldest first. They belong to the test from then on:
// pump() frees each one after running it, and drop_posted() frees those that were never run.
std::deque<BT_HDR *> g_posted;

// The inquiry database the link manager holds.
std::vector<tBTM_INQ_RESULTS> g_inq_db;
// Follows the fake inquiry: 1 once a start was accepted, 0 after a cancel or inquiry_done(). The
// value decides which path a cancel takes, so the state table test sets it back to 0 before each
// cell.
uint16_t g_inq_active = 0;
tBTM_RESULT g_start_inquiry = BTM_CMD_STARTED;
tBTM_RESULT g_cancel_inquiry = BTM_SUCCESS;
tBTM_RESULT g_read_name = BTM_CMD_STARTED;
// The one name notification callback registered at present, null when there is none. A test calls
// it directly to play a name that arrives through the security manager.
tBTM_RMT_NAME_NOTIFY_CB *g_name_notify = nullptr;
bool g_link_up = false;
const char *g_sec_name = nullptr;
bool g_sdp_starts = true;
tSDP_DISC_DONE_CBACK *g_sdp_cb = nullptr;
// The database of the query started last. It is borrowed: the search module owns it and TearDown
// frees it through bta_dm_search_cb, never through this pointer.
tSDP_DISC_DB *g_sdp_db = nullptr;
tSDP_STATUS g_di_start = SDP_SUCCESS;
tSDP_DISC_DONE_CBACK *g_di_cb = nullptr;
int g_fail_db_allocs = 0;  // the next n SDP databases cannot be allocated
uint16_t g_num_acl = 0;

// The search timer as last started. A null tle means that no search timer runs.
struct Timer {
  GKI_TIMER_ENTRY *tle = nullptr;
  int32_t ms = 0;
};
Timer g_timer;

// Lower-case hex padded with zeros to `width`, so that log entries have a fixed form: hex(0x206,
// 4) gives "0206" and hex(5, 2) gives "05".
std::string hex(unsigned v, int width) {
  char t[12];
  snprintf(t, sizeof t, "%0*x", width, v);
  return t;
}

}  // namespace

extern "C" {
// With the linker's --wrap, calls to BTM_StartInquiry land here. The two callbacks are dropped: a
// test reports results and completion itself, through bta_dm_inq_results_cb and inquiry_done(). A
// refused start is logged too but leaves g_inq_active as it was.
tBTM_RESULT __wrap_BTM_StartInquiry(const tBTM_INQ_PARMS *p, tBTM_INQ_RESULTS_CB *, tBTM_REPLY_CB *) {
  g_log.push_back("StartInquiry " + std::to_string(p->duration));
  if (g_start_inquiry == BTM_CMD_STARTED) g_inq_active = 1;
  return g_start_inquiry;
}
tBTM_RESULT __wrap_BTM_CancelInquiry(void) {
  g_log.push_back("CancelInquiry");
  g_inq_active = 0;
  return g_cancel_inquiry;
}
uint16_t __wrap_BTM_IsInquiryActive(void) { return g_inq_active; }
// Leaves g_inq_db as it is, so devices a test added with found() before search() are still there
// when the inquiry completes.
tBTM_RESULT __wrap_BTM_ClearInqDb(const uint8_t *) { return BTM_SUCCESS; }
tBTM_INQ_RESULTS *__wrap_BTM_InqDbFirst(void) { return g_inq_db.empty() ? nullptr : &g_inq_db[0]; }
// The index comes from the pointer's distance to the start of the vector, so `p` has to point into
// g_inq_db as it is now. With two entries, the first leads to index 1 and the second to index 2,
// which is past the end and gives null.
tBTM_INQ_RESULTS *__wrap_BTM_InqDbNext(tBTM_INQ_RESULTS *p) {
  const size_t i = static_cast<size_t>(p - g_inq_db.data()) + 1;
  return i < g_inq_db.size() ? &g_inq_db[i] : nullptr;
}
// Hands out the stored entry itself and not a copy, so a flag the module writes through the
// pointer stays in g_inq_db, where a test can check it.
tBTM_INQ_RESULTS *__wrap_BTM_InqDbRead(const uint8_t *a) {
  for (tBTM_INQ_RESULTS &e : g_inq_db)
    if (memcmp(e.remote_bd_addr, a, BD_ADDR_LEN) == 0) return &e;
  return nullptr;
}
// Logs the last address byte alone, which is enough because addr() varies no other byte. No reply
// comes by itself: the test answers with name_done() or through g_name_notify.
tBTM_RESULT __wrap_BTM_ReadRemoteDeviceName(const uint8_t *a, tBTM_REPLY_CB *, uint8_t) {
  g_log.push_back("ReadName " + hex(a[5], 2));
  return g_read_name;
}
tBTM_RESULT __wrap_BTM_CancelRemoteDeviceName(void) {
  g_log.push_back("CancelName");
  return BTM_CMD_STARTED;
}
bool __wrap_BTM_SecAddRmtNameNotifyCallback(tBTM_RMT_NAME_NOTIFY_CB *cb) {
  g_name_notify = cb;
  return true;
}
// Clears the slot only for the callback that is registered. Removing another one changes nothing,
// so a null g_name_notify proves that the right callback was taken out.
bool __wrap_BTM_SecDeleteRmtNameNotifyCallback(tBTM_RMT_NAME_NOTIFY_CB *cb) {
  if (g_name_notify == cb) g_name_notify = nullptr;
  return true;
}
bool __wrap_BTM_IsAclConnectionUp(const BD_ADDR, uint8_t) { return g_link_up; }
const char *__wrap_BTM_SecReadDevName(const BD_ADDR) { return g_sec_name; }
// Logs before it looks at g_sdp_starts, so a refused query shows in the log like an accepted one.
// Only the first UUID filter is logged, and as 16 bits. On a refusal neither the callback nor the
// database is remembered.
bool __wrap_SDP_ServiceSearchAttributeRequest(const BD_ADDR, tSDP_DISC_DB *db, tSDP_DISC_DONE_CBACK *cb) {
  g_log.push_back("Sdp " + hex(db->uuid_filters[0].uu.uuid16, 4));
  if (!g_sdp_starts) return false;
  g_sdp_cb = cb;
  g_sdp_db = db;
  return true;
}
// The callback is kept only when the start succeeds; after a refusal g_di_cb stays as it was, and
// no completion is expected from SDP.
tSDP_STATUS __wrap_SDP_DiDiscover(const BD_ADDR, tSDP_DISC_DB *, uint32_t, tSDP_DISC_DONE_CBACK *cb) {
  g_log.push_back("DiDiscover");
  if (g_di_start == SDP_SUCCESS) g_di_cb = cb;
  return g_di_start;
}
// Queues the message and does not run it, so a test can look at the state between a request and
// its follow-up. The order of g_posted is the order in which pump() will run them.
void __wrap_bta_sys_sendmsg(void *p) {
  auto *p_msg = static_cast<BT_HDR *>(p);
  g_log.push_back("post " + hex(p_msg->event, 4));
  g_posted.push_back(p_msg);
}
// Other timers of the device manager are ignored, which keeps them out of g_log and g_timer.
// Nothing counts down here; expire_timer() makes the timer fire.
void __wrap_bta_sys_start_timer(GKI_TIMER_ENTRY *tle, uint16_t, int32_t ms) {
  if (tle != &bta_dm_search_cb.search_timer) return;
  g_log.push_back("timer " + std::to_string(ms));
  g_timer = {tle, ms};
}
// A stop with no timer running leaves no log entry. The exact logs of the state table rely on
// this: the cancel cells list no "stop timer".
void __wrap_bta_sys_stop_timer(GKI_TIMER_ENTRY *tle) {
  if (tle != &bta_dm_search_cb.search_timer) return;
  if (g_timer.tle != nullptr) g_log.push_back("stop timer");
  g_timer = {};
}
void *__real_GKI_getbuf_debug(uint16_t size, const char *who, int line);
// Fails by size: requests of exactly BTA_DM_SDP_DB_SIZE are refused while the counter is above 0,
// and the rest reach the real allocator, so messages can still be built. With the counter at 1 the
// first database fails and the second is allocated.
void *__wrap_GKI_getbuf_debug(uint16_t size, const char *who, int line) {
  if (size == BTA_DM_SDP_DB_SIZE && g_fail_db_allocs > 0) {
    --g_fail_db_allocs;
    return nullptr;
  }
  return __real_GKI_getbuf_debug(size, who, line);
}
// From here to the end of the block are answers that let the module go on; they leave nothing in
// the log, so no test can check that these calls were made.
bool __wrap_L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR, uint16_t, uint8_t) { return true; }
uint8_t __wrap_L2CA_SetDesireRole(uint8_t role) { return role; }
void __wrap_bta_sys_disable(tBTA_SYS_HW_MODULE) {}
tBTM_RESULT __wrap_BTM_SetDiscoverability(uint16_t, uint16_t, uint16_t) { return BTM_SUCCESS; }
tBTM_RESULT __wrap_BTM_SetConnectability(uint16_t, uint16_t, uint16_t) { return BTM_SUCCESS; }
uint16_t __wrap_BTM_GetNumAclLinks(void) { return g_num_acl; }
}

namespace qxtest {
namespace {

constexpr uint16_t kHfp = 0x111E;  // the table's UUID of service 6
constexpr tBTA_SERVICE_MASK kHfpMask = 1u << BTA_HFP_SERVICE_ID;
// When both services are asked for, the tests expect this one's query (0x110B) before the
// hands-free one (0x111E). The allocation and start failure tests depend on that order.
constexpr tBTA_SERVICE_MASK kA2dpMask = 1u << BTA_A2DP_SOURCE_SERVICE_ID;  // 0x110B

// Five fixed bytes and `last`, so two devices differ in byte 5 alone and the tests can tell them
// apart by it.
void addr(BD_ADDR a, uint8_t last) {
  const BD_ADDR base = {0x00, 0x1B, 0xDC, 0x07, 0x31, last};
  memcpy(a, base, BD_ADDR_LEN);
}

// One event the search callback received.
struct Event {
  uint8_t event;
  // A shallow copy: the pointers inside it may no longer be valid once the callback has returned.
  // Read the lists from `uuids` and `raw` instead.
  tBTA_DM_SEARCH data;
  std::vector<uint8_t> uuids;  // a copy of the UUID list
  std::vector<uint8_t> raw;    // and of the raw data
};
std::vector<Event> g_events;
// Runs when a result reaches the callback, as a caller's next request would.
std::function<void()> g_on_disc_res;
// Records an event in both g_log, for the order among other actions, and g_events, for its
// contents. The hook g_on_disc_res runs after the log entry and before the event is stored, so
// what the hook posts is queued while the module is still inside its callback.
void search_cb(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p_data) {
  g_log.push_back("cb " + std::to_string(event));
  if (event == BTA_DM_DISC_RES_EVT && g_on_disc_res) g_on_disc_res();
  Event e{event, {}, {}, {}};
  if (p_data != nullptr) e.data = *p_data;
  if (event == BTA_DM_DISC_RES_EVT && p_data != nullptr) {
    const tBTA_DM_DISC_RES &r = p_data->disc_res;
    // The list is a flat run of 16-byte UUIDs, so two UUIDs copy 32 bytes. It is copied here
    // because the module lends it for the length of the call.
    if (r.p_uuid_list != nullptr) e.uuids.assign(r.p_uuid_list, r.p_uuid_list + r.num_uuids * LEN_UUID_128);
    if (r.p_raw_data != nullptr) e.raw.assign(r.p_raw_data, r.p_raw_data + r.raw_data_size);
  }
  g_events.push_back(e);
}
std::vector<Event> events_of(uint8_t event) {
  std::vector<Event> out;
  for (const Event &e : g_events)
    if (e.event == event) out.push_back(e);
  return out;
}

// Runs the real search module on a real GKI, with the test in the place of its neighbours.
// search(), discover() and cancel() hand in a request at once without running what it posts;
// inquiry_done(), name_done(), sdp_done(), expire_timer() and link_down() deliver an answer and
// then pump until the queue is empty. A typical search goes through them in that order: request,
// inquiry, name, SDP, timer.
class DmSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    // Taken after GKI_init and before the first buffer is requested. TearDown compares against it,
    // so a buffer the module keeps makes the test fail.
    baseline_ = pools_in_use();
    // The module's control blocks and the fakes' globals outlive a test, so both are reset here.
    // Otherwise a state or an answer set by one test would carry over into the next.
    bta_dm_cb = tBTA_DM_CB{};
    bta_dm_search_cb = tBTA_DM_SEARCH_CB{};
    bta_dm_di_cb = tBTA_DM_DI_CB{};
    g_log.clear();
    g_events.clear();
    g_inq_db.clear();
    g_inq_active = 0;
    g_start_inquiry = BTM_CMD_STARTED;
    g_cancel_inquiry = BTM_SUCCESS;
    g_read_name = BTM_CMD_STARTED;
    g_name_notify = nullptr;
    g_link_up = false;
    g_sec_name = nullptr;
    g_sdp_starts = true;
    g_sdp_cb = nullptr;
    g_sdp_db = nullptr;
    g_di_start = SDP_SUCCESS;
    g_di_cb = nullptr;
    g_fail_db_allocs = 0;
    g_num_acl = 0;
    g_timer = {};
  }
  void TearDown() override {
    // Unrun messages are pool buffers as well and have to go back before the comparison, or they
    // would count as kept by the module.
    drop_posted();
    // What a search still running holds goes back before the pools are read.
    if (bta_dm_search_cb.p_sdp_db != nullptr) GKI_freebuf(bta_dm_search_cb.p_sdp_db);
    if (bta_dm_search_cb.p_search_queue != nullptr) GKI_freebuf(bta_dm_search_cb.p_search_queue);
    // The order matters: the pools are read after the buffers held are freed, and before
    // GKI_shutdown takes the pools down.
    EXPECT_EQ(pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }
  // Frees the messages without running them. Static and separate from TearDown because the state
  // table test also needs it between two cells.
  static void drop_posted() {
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
  }
  // Runs the posted messages as the system manager would, until none is left.
  void pump() {
    // The queue is read again on each round, so messages that a handler posts run in this same
    // call, behind those already waiting.
    while (!g_posted.empty()) {
      BT_HDR *p = g_posted.front();
      // Taken off the queue before it runs, since the handler may add to g_posted. The high byte
      // of the event selects the module: 0x0206 >> 8 is 0x02.
      g_posted.pop_front();
      if ((p->event >> 8) == BTA_ID_DM_SEARCH) bta_dm_search_sm_execute(p);
      else bta_dm_sm_execute(p);
      // Freed here whatever the handler did with it. A handler that wants to keep a request, as
      // the cancelling state does, has to keep it in a buffer of its own.
      GKI_freebuf(p);
    }
  }
  // A request or completion message of the search module, run at once.
  void execute(BT_HDR *p) {
    // Bypasses g_posted: this message runs before any that are waiting, and what it posts stays
    // queued until pump() is called.
    bta_dm_search_sm_execute(p);
    GKI_freebuf(p);
  }
  template <typename T>
  T *msg(uint16_t event) {
    auto *p = static_cast<T *>(GKI_getbuf(sizeof(T)));
    // A GKI buffer comes with old contents, so it is cleared for the fields a test does not set. T
    // has to begin with a BT_HDR, as the event is written through that cast.
    memset(p, 0, sizeof(T));
    reinterpret_cast<BT_HDR *>(p)->event = event;
    return p;
  }
  void search(tBTA_SERVICE_MASK services) {
    auto *p = msg<tBTA_DM_API_SEARCH>(BTA_DM_API_SEARCH_EVT);
    p->inq_params.mode = BTM_GENERAL_INQUIRY;
    // Shows up in the log as "StartInquiry 10", which tells these searches from the state table's,
    // whose duration is 4.
    p->inq_params.duration = 10;
    p->services = services;
    p->p_cback = search_cb;
    execute(reinterpret_cast<BT_HDR *>(p));
  }
  // With `sdp_search` set, SDP is asked even when the inquiry's EIR could answer. Tests of the SDP
  // path set it so that the result cannot come from g_inq_db.
  void discover(uint8_t last, tBTA_SERVICE_MASK services, bool sdp_search = false) {
    auto *p = msg<tBTA_DM_API_DISCOVER>(BTA_DM_API_DISCOVER_EVT);
    addr(p->bd_addr, last);
    p->services = services;
    p->p_cback = search_cb;
    p->sdp_search = sdp_search;
    execute(reinterpret_cast<BT_HDR *>(p));
  }
  // Queues nothing itself, and the cancel may need a follow-up message to finish: the state can
  // stay BTA_DM_SEARCH_CANCELLING until pump() runs. Tests use that gap to send a second request.
  void cancel() {
    execute(msg<BT_HDR>(BTA_DM_API_SEARCH_CANCEL_EVT));
  }
  // An inquiry result in the link manager's database.
  tBTM_INQ_RESULTS &found(uint8_t last) {
    tBTM_INQ_RESULTS e{};
    addr(e.remote_bd_addr, last);
    g_inq_db.push_back(e);
    // The reference holds until the next found(), since growing the vector can move its entries.
    // Set the fields of one device before adding another.
    return g_inq_db.back();
  }
  // The link manager's inquiry completion.
  void inquiry_done(uint8_t num) {
    // Cleared before the callback, so the module sees no active inquiry while it handles the
    // completion.
    g_inq_active = 0;
    tBTM_INQUIRY_CMPL c{};
    c.num_resp = num;
    bta_dm_inq_cmpl_cb(&c);
    pump();
  }
  // The link manager's name result for the peer.
  void name_done(const char *name, uint16_t status = BTM_SUCCESS) {
    tBTM_REMOTE_DEV_NAME n{};
    n.status = status;
    // The result is addressed to the device the search is at now, so in a walk the caller need not
    // say which one. Call it only while a name is awaited.
    memcpy(n.bd_addr, bta_dm_search_cb.peer_bdaddr, BD_ADDR_LEN);
    n.length = static_cast<uint16_t>(strlen(name));
    // Copies no terminator; the zeroed structure supplies it. The name therefore has to be shorter
    // than the remote_bd_name array. An empty name is allowed and copies nothing.
    memcpy(n.remote_bd_name, name, n.length);
    bta_dm_remname_cback(&n);
    pump();
  }
  void sdp_done(tSDP_STATUS status) {
    ASSERT_NE(g_sdp_cb, nullptr) << "no SDP query runs";
    // The callback is taken out of g_sdp_cb before it is called because pump() may start the next
    // query, which stores its own callback there. Clearing afterwards would lose it, and the next
    // sdp_done() would report that no query runs.
    tSDP_DISC_DONE_CBACK *cb = g_sdp_cb;
    g_sdp_cb = nullptr;
    cb(status);
    pump();
  }
  void expire_timer() {
    ASSERT_NE(g_timer.tle, nullptr) << "no search timer runs";
    GKI_TIMER_ENTRY *tle = g_timer.tle;
    // Cleared before the callback for the same reason as in sdp_done(): the expiry can lead to
    // another device and to a new timer, which must stay recorded.
    g_timer = {};
    tle->p_cback(tle);
    pump();
  }
  // Reports a disconnection whether or not a link was said to be up; g_link_up is not touched. The
  // module has to decide from the address and its own state whether the drop concerns it.
  void link_down(uint8_t last) {
    BD_ADDR a;
    addr(a, last);
    tBTM_LINK_EVENT e{};
    e.discn.event = BTM_BL_DISCN_EVT;
    e.discn.p_bda = a;
    bta_dm_bl_change_cback(&e);
    pump();
  }
  // The entries of the log that start with `prefix`.
  static std::vector<std::string> logged(const std::string &prefix) {
    // Selects by prefix and keeps the order, so "ReadName" gives the name requests in the order of
    // the walk, while "cb" gives the callbacks of every event number.
    std::vector<std::string> out;
    for (const std::string &s : g_log)
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }

  PoolUse baseline_{};
};

/* ---- The state table ---- */

struct Cell {
  const char *name;
  uint16_t state;
  uint16_t event;
  bool named;  // name_discover_done
  // `next` is the state right after the one message, before anything it posted has run. `log` has
  // to match the whole of g_log, so an extra action fails the cell as well as a missing one.
  uint16_t next;
  std::vector<std::string> log;
};

BT_HDR *cell_message(uint16_t event) {
  // Each event gets the full size of the message union, whatever its own structure needs, so a
  // handler reading its member of the union stays within the buffer and finds zeros where nothing
  // was set.
  size_t size = sizeof(tBTA_DM_SEARCH_MSG);
  auto *p = static_cast<tBTA_DM_SEARCH_MSG *>(GKI_getbuf(static_cast<uint16_t>(size)));
  memset(p, 0, size);
  p->hdr.event = event;
  switch (event) {
    case BTA_DM_API_SEARCH_EVT:
      p->search.inq_params.mode = BTM_GENERAL_INQUIRY;
      p->search.inq_params.duration = 4;
      p->search.p_cback = search_cb;
      break;
    case BTA_DM_API_DISCOVER_EVT:
      // The address ends in 07, which is why the idle discover cell expects "ReadName 07".
      addr(p->discover.bd_addr, 0x07);
      p->discover.p_cback = search_cb;
      break;
    case BTA_DM_SEARCH_CMPL_EVT:
      p->hdr.layer_specific = BTA_DM_SEARCH_CMPL_DISC;
      break;
    case BTA_DM_API_DI_DISCOVER_EVT:
      p->di_disc.p_cback = search_cb;
      break;
    default:
      break;
  }
  return reinterpret_cast<BT_HDR *>(p);
}

// Four states by nine events give 36 cells. Each one starts from a cleared control block, runs a
// single message and is compared before any follow-up runs.
TEST_F(DmSearch, EveryCellOfTheStateTable) {
  constexpr uint16_t I = BTA_DM_SEARCH_IDLE, A = BTA_DM_SEARCH_ACTIVE, C = BTA_DM_SEARCH_CANCELLING,
                     D = BTA_DM_DISCOVER_ACTIVE;
  constexpr uint16_t kSearch = BTA_DM_API_SEARCH_EVT, kCancel = BTA_DM_API_SEARCH_CANCEL_EVT,
                     kDisc = BTA_DM_API_DISCOVER_EVT, kInq = BTA_DM_INQUIRY_CMPL_EVT, kName = BTA_DM_REMT_NAME_EVT,
                     kSdp = BTA_DM_SDP_RESULT_EVT, kCmpl = BTA_DM_SEARCH_CMPL_EVT, kRes = BTA_DM_DISCOVERY_RESULT_EVT,
                     kDi = BTA_DM_API_DI_DISCOVER_EVT;
  const std::vector<std::string> none;
  // The caller is told of the cancel first, then the name request is cancelled. Several cells
  // expect exactly this pair.
  const std::vector<std::string> notify = {"cb 6", "CancelName"};
  // Cells link up through the messages they post. A cancel in the active state with no inquiry
  // running posts 0204, the remote name event; the cell "cancelling: remote name" shows that event
  // leading back to idle with the notification. In the discover state the cancel notifies at once
  // instead, although the state still goes to cancelling.
  const std::vector<Cell> cells = {
      {"idle: search starts the inquiry", I, kSearch, false, A, {"StartInquiry 4"}},
      {"idle: cancel only notifies", I, kCancel, false, I, notify},
      {"idle: discover asks for the name", I, kDisc, false, D, {"ReadName 07"}},
      {"idle: inquiry complete", I, kInq, false, I, none},
      {"idle: remote name", I, kName, false, I, none},
      {"idle: SDP result frees the database", I, kSdp, false, I, none},
      {"idle: search complete", I, kCmpl, false, I, none},
      {"idle: discovery result", I, kRes, false, I, none},
      {"idle: Device ID discovery", I, kDi, false, A, {"DiDiscover"}},
      {"active: search", A, kSearch, false, A, none},
      {"active: cancel during the name", A, kCancel, false, C, {"CancelName", "post 0204"}},
      {"active: discover", A, kDisc, false, A, none},
      {"active: inquiry complete walks (no device)", A, kInq, false, A, {"cb 1", "post 0206"}},
      {"active: remote name goes on", A, kName, true, A, {"post 0207"}},
      {"active: SDP result reports", A, kSdp, true, A, {"post 0207"}},
      {"active: search complete", A, kCmpl, false, I, {"cb 4"}},
      {"active: discovery result waits", A, kRes, false, A, {"cb 2", "timer 200"}},
      {"active: Device ID discovery", A, kDi, false, A, none},
      {"cancelling: search queued", C, kSearch, false, C, none},
      {"cancelling: cancel", C, kCancel, false, C, notify},
      {"cancelling: discover queued", C, kDisc, false, C, none},
      {"cancelling: inquiry complete", C, kInq, false, I, none},
      {"cancelling: remote name", C, kName, false, I, notify},
      {"cancelling: SDP result", C, kSdp, false, I, notify},
      {"cancelling: search complete", C, kCmpl, false, I, notify},
      {"cancelling: discovery result", C, kRes, false, I, notify},
      {"cancelling: Device ID discovery", C, kDi, false, C, none},
      {"discover: search", D, kSearch, false, D, none},
      {"discover: cancel", D, kCancel, false, C, notify},
      {"discover: discover", D, kDisc, false, D, none},
      {"discover: inquiry complete", D, kInq, false, D, none},
      {"discover: remote name goes on", D, kName, true, D, {"post 0207"}},
      {"discover: SDP result reports", D, kSdp, true, D, {"post 0207"}},
      {"discover: search complete", D, kCmpl, false, I, {"cb 4"}},
      {"discover: discovery result", D, kRes, false, D, {"post 0206", "cb 2"}},
      {"discover: Device ID discovery", D, kDi, false, D, none},
  };
  for (const Cell &c : cells) {
    SCOPED_TRACE(c.name);
    bta_dm_search_cb = tBTA_DM_SEARCH_CB{};
    bta_dm_search_cb.state = c.state;
    bta_dm_search_cb.p_search_cback = search_cb;
    // Set for the remote name and SDP result cells, where the module then passes on its result
    // (post 0207) without asking for a name first.
    bta_dm_search_cb.name_discover_done = c.named;
    g_log.clear();
    // A search cell that started the inquiry left this at 1. The next cancel cell would then
    // cancel an inquiry, and its log would differ.
    g_inq_active = 0;
    g_timer = {};
    // No pump() follows: the posted messages are part of the expected log, and running them would
    // move the state past `next`.
    execute(cell_message(c.event));
    EXPECT_EQ(bta_dm_search_cb.state, c.next);
    EXPECT_EQ(g_log, c.log);
    drop_posted();
    bta_dm_search_cb.state = BTA_DM_SEARCH_IDLE;
    // A cell may leave a database or a queued request behind. They are freed here because the next
    // round overwrites the control block and with it the last pointers to them.
    if (bta_dm_search_cb.p_sdp_db != nullptr) GKI_freebuf(bta_dm_search_cb.p_sdp_db);
    if (bta_dm_search_cb.p_search_queue != nullptr) GKI_freebuf(bta_dm_search_cb.p_search_queue);
    // After the last cell TearDown looks at these pointers again; left set, they would be freed a
    // second time.
    bta_dm_search_cb.p_sdp_db = nullptr;
    bta_dm_search_cb.p_search_queue = nullptr;
  }
}

/* ---- The SDP statuses ---- */

struct StatusCase {
  tSDP_STATUS status;
  uint16_t result;             // of the discovery
  tBTA_SERVICE_MASK services;  // found
  int32_t wait_ms;             // in a search, on a link the discovery opened
};

// Takes every status through two runs: a discovery of one device, for the reported result and
// services, and then a search that finds the same device, for the length of the wait.
TEST_F(DmSearch, SdpStatusesDecideResultAndWait) {
  // The database is empty throughout, so SDP_SUCCESS finds nothing, while SDP_DB_FULL is taken as
  // found without a look at it. The failures fall into two groups: those listed with 200 ms end
  // without a link worth waiting for, and the other failures wait 7000 ms like a success.
  const std::vector<StatusCase> cases = {
      {SDP_SUCCESS, BTA_SUCCESS, 0, 7000},          // no record in the database
      {SDP_NO_RECS_MATCH, BTA_SUCCESS, 0, 7000},
      {SDP_DB_FULL, BTA_SUCCESS, kHfpMask, 7000},   // counts as found
      {SDP_CONN_FAILED, BTA_FAILURE, 0, 200},       // no link to wait for
      {SDP_PAGE_TIMEOUT, BTA_FAILURE, 0, 200},
      {SDP_SECURITY_ERR, BTA_FAILURE, 0, 200},
      {SDP_CONN_REJECTED, BTA_FAILURE, 0, 200},
      {SDP_CFG_FAILED, BTA_FAILURE, 0, 7000},
      {SDP_GENERIC_ERROR, BTA_FAILURE, 0, 7000},
      {SDP_CANCEL, BTA_FAILURE, 0, 7000},
  };
  for (const StatusCase &c : cases) {
    SCOPED_TRACE("status 0x" + hex(c.status, 4));
    // A discovery: its result and services.
    g_inq_db.clear();
    g_events.clear();
    g_log.clear();
    discover(0x02, kHfpMask, true);
    name_done("Phone");
    EXPECT_EQ(logged("Sdp"), std::vector<std::string>{"Sdp 111e"});
    sdp_done(c.status);
    auto res = events_of(BTA_DM_DISC_RES_EVT);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].data.disc_res.result, c.result);
    EXPECT_EQ(res[0].data.disc_res.services, c.services);
    EXPECT_STREQ(reinterpret_cast<const char *>(res[0].data.disc_res.bd_name), "Phone");
    EXPECT_EQ(events_of(BTA_DM_DISC_CMPL_EVT).size(), 1u);
    EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);

    // The same in a search: how long it waits before the next device.
    g_inq_db.clear();
    // g_link_up is false, so a link present after SDP counts as the discovery's own. That is the
    // condition for the 7000 ms wait; on a link that was already open the wait would be 200 ms.
    found(0x02);
    g_log.clear();
    search(kHfpMask);
    inquiry_done(1);
    name_done("Phone");
    sdp_done(c.status);
    EXPECT_EQ(g_timer.ms, c.wait_ms);
    // The search found one device, so the end of the wait is also the end of the search, and the
    // next status starts from idle.
    expire_timer();
    EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
  }
}

// A caller that asks for the next discovery as soon as it hears a result
// (the product reading one service record after another) has it run once the
// discovery has ended, and hears the first discovery's result and end first.
TEST_F(DmSearch, ADiscoverAskedForOnHearingTheResultRunsAfterTheDiscoveryEnds) {
  // The hook disarms itself first, so it posts one request although a second result follows later
  // in the test.
  g_on_disc_res = [] {
    g_on_disc_res = nullptr;
    auto *p = static_cast<tBTA_DM_API_DISCOVER *>(GKI_getbuf(sizeof(tBTA_DM_API_DISCOVER)));
    memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_DM_API_DISCOVER_EVT;
    addr(p->bd_addr, 0x09);
    p->services = kHfpMask;
    p->p_cback = search_cb;
    p->sdp_search = true;
    // Works because of the posting order. On a discovery result the module posts its completion
    // (0206) before it calls back, as the state table shows, so this request lands behind it and
    // runs in idle. Were it handled before the completion, it would meet the discover state, which
    // ignores a discover.
    bta_sys_sendmsg(p);
  };
  discover(0x02, kHfpMask, true);
  name_done("Phone");
  g_log.clear();
  sdp_done(SDP_SUCCESS);
  g_on_disc_res = nullptr;
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_DISCOVER_ACTIVE) << "the second discovery runs";
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{"ReadName 09"});
  const std::vector<std::string> cbs = logged("cb");
  // Only the first discovery has reported by now: its result, then its end. The second one is
  // still waiting for its name.
  EXPECT_EQ(cbs, (std::vector<std::string>{"cb " + std::to_string(BTA_DM_DISC_RES_EVT),
                                           "cb " + std::to_string(BTA_DM_DISC_CMPL_EVT)}));
  name_done("Other");
  sdp_done(SDP_SUCCESS);
  EXPECT_EQ(events_of(BTA_DM_DISC_RES_EVT).size(), 2u);
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
}

/* ---- The EIR check ---- */

struct EirCase {
  const char *name;
  tBTA_SERVICE_MASK services;
  std::vector<uint16_t> eir;  // the 16-bit UUIDs the inquiry's EIR listed
  bool complete;
  bool sdp_search;
  // The SDP queries expected, in log form; empty when the EIR has to settle the matter alone.
  // `found` is the service mask reported at the end.
  std::vector<std::string> queries;
  tBTA_SERVICE_MASK found;
};

TEST_F(DmSearch, TheInquiryEirAnswersBeforeSdp) {
  // A UUID present answers yes, but its absence counts as no only when the list is complete; with
  // an incomplete list SDP is asked. In the two-service case both answers come from one complete
  // list: the hands-free bit is reported, the A2DP bit is not, and no query runs.
  const std::vector<EirCase> cases = {
      {"found in a complete list", kHfpMask, {0x110B, kHfp}, true, false, {}, kHfpMask},
      {"missing from a complete list", kHfpMask, {0x110B}, true, false, {}, 0},
      {"missing from an incomplete list", kHfpMask, {0x110B}, false, false, {"Sdp 111e"}, 0},
      {"0x1131 answers for the headset", 1u << BTA_HSP_SERVICE_ID, {0x1131}, true, false, {}, 1u << BTA_HSP_SERVICE_ID},
      {"PnP is left to SDP", 1u << BTA_RES_SERVICE_ID, {0x1200}, true, false, {"Sdp 1200"}, 0},
      {"sdp_search forces SDP", kHfpMask, {kHfp}, true, true, {"Sdp 111e"}, 0},
      {"two services: one found, one missing", kHfpMask | kA2dpMask, {kHfp}, true, false, {}, kHfpMask},
  };
  for (const EirCase &c : cases) {
    SCOPED_TRACE(c.name);
    g_inq_db.clear();
    // The reference is used up to the flags below, with no further found() in between.
    tBTM_INQ_RESULTS &e = found(0x03);
    for (uint16_t u : c.eir) BTM_AddEirService(e.eir_uuid, u);
    e.eir_complete_list = c.complete;
    e.appl_knows_rem_name = true;  // no name step
    g_events.clear();
    g_log.clear();
    discover(0x03, c.services, c.sdp_search);
    EXPECT_EQ(logged("ReadName"), std::vector<std::string>{});
    EXPECT_EQ(logged("Sdp"), c.queries);
    // SDP answers that it has no record, so a service bit in the result can only come from the
    // EIR. The forced case shows it: the EIR lists the UUID, yet 0 is reported.
    if (!c.queries.empty()) sdp_done(SDP_NO_RECS_MATCH);
    // Needed for the cases without a query, where nothing else has run the posted result. After
    // sdp_done() the queue is already empty.
    pump();
    auto res = events_of(BTA_DM_DISC_RES_EVT);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].data.disc_res.services, c.found);
    EXPECT_EQ(res[0].data.disc_res.result, BTA_SUCCESS);
  }
}

/* ---- A whole search ---- */

TEST_F(DmSearch, ASearchSkipsEirNamedDevicesAndReportsTheOthers) {
  // Skipped for two reasons together: its name came in the EIR and the search asks for no
  // services. The walk therefore makes its first name request to the device ending in 02.
  found(0x01).name_in_eir = true;
  found(0x02);
  g_sec_name = "Known";
  search(0);
  EXPECT_EQ(logged("StartInquiry"), std::vector<std::string>{"StartInquiry 10"});
  inquiry_done(2);
  ASSERT_EQ(events_of(BTA_DM_INQ_CMPL_EVT).size(), 1u);
  EXPECT_EQ(events_of(BTA_DM_INQ_CMPL_EVT)[0].data.inq_cmpl.num_resps, 2);
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{"ReadName 02"});
  name_done("");
  // No services asked for: the name alone is reported (the security
  // manager's for an empty one), then the short wait.
  auto res = events_of(BTA_DM_DISC_RES_EVT);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].data.disc_res.bd_addr[5], 0x02);
  EXPECT_STREQ(reinterpret_cast<const char *>(res[0].data.disc_res.bd_name), "Known");
  EXPECT_EQ(g_timer.ms, 200);
  expire_timer();
  EXPECT_EQ(events_of(BTA_DM_DISC_CMPL_EVT).size(), 1u);
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
}

// The refused start is turned into a completion with 0 responses. That message is posted, so
// pump() is needed before the caller hears it, and the walk over an empty database then ends the
// search.
TEST_F(DmSearch, AnInquiryThatCannotStartCompletesAtOnce) {
  g_start_inquiry = BTM_BUSY;
  search(kHfpMask);
  pump();
  ASSERT_EQ(events_of(BTA_DM_INQ_CMPL_EVT).size(), 1u);
  EXPECT_EQ(events_of(BTA_DM_INQ_CMPL_EVT)[0].data.inq_cmpl.num_resps, 0);
  EXPECT_EQ(events_of(BTA_DM_DISC_CMPL_EVT).size(), 1u);
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
}

TEST_F(DmSearch, TheInquiryResultsReachTheCallbackAndItsNameFlag) {
  // The caller answers through the event data: it sets the flag in the structure it was given, and
  // the module reads it back after the callback and stores it in the database entry as
  // appl_knows_rem_name.
  bta_dm_search_cb.p_search_cback = [](tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH *p) {
    search_cb(event, p);
    p->inq_res.remt_name_not_required = true;
  };
  tBTM_INQ_RESULTS &e = found(0x04);
  // 0x25 contains bit 0x20 of the middle byte, which is bit 13 of the class of device.
  e.dev_class[1] = 0x25;  // limited discoverable
  e.rssi = -40;
  uint8_t eir[BTM_EIR_DATA_LEN] = {};
  bta_dm_inq_results_cb(&e, eir);
  auto res = events_of(BTA_DM_INQ_RES_EVT);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].data.inq_res.bd_addr[5], 0x04);
  EXPECT_TRUE(res[0].data.inq_res.is_limited);
  EXPECT_EQ(res[0].data.inq_res.rssi, -40);
  // The pointer itself is compared: the caller gets the link manager's EIR buffer, which is valid
  // during the callback.
  EXPECT_EQ(res[0].data.inq_res.p_eir, eir);
  EXPECT_TRUE(g_inq_db[0].appl_knows_rem_name);
}

/* ---- The waits between two devices ---- */

class DmSearchWalk : public DmSearch {
 protected:
  // A search of two devices, up to the wait after the first one's SDP.
  void first_device_reported(bool link_up) {
    found(0x05);
    found(0x06);
    // Set before the search starts, because the module has to know whether the link was there
    // before its own discovery to choose between the two waits.
    g_link_up = link_up;
    search(kHfpMask);
    inquiry_done(2);
    name_done("First");
    // Counts the service as found without building a record, which is enough to get the first
    // device reported and the wait started.
    sdp_done(SDP_DB_FULL);
    ASSERT_EQ(events_of(BTA_DM_DISC_RES_EVT).size(), 1u);
    // Cleared so that the tests see only what happens after the first device; a "ReadName" from
    // here on means that the walk went on.
    g_log.clear();
  }
};

TEST_F(DmSearchWalk, TheDiscoverysOwnLinkIsAwaitedAndItsDropEndsTheWait) {
  first_device_reported(false);
  EXPECT_EQ(g_timer.ms, 7000);
  link_down(0x05);
  // The module has to stop the timer when the drop moves the walk on. A timer left running would
  // later advance the walk a second time.
  EXPECT_EQ(g_timer.tle, nullptr) << "the timer still runs";
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{"ReadName 06"});
}

TEST_F(DmSearchWalk, AnOpenLinkWaitsTheShortTime) {
  first_device_reported(true);
  EXPECT_EQ(g_timer.ms, 200);
  link_down(0x05);  // not the discovery's: no effect on the wait
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{});
  expire_timer();
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{"ReadName 06"});
}

TEST_F(DmSearchWalk, ACancelDuringEitherWaitStartsNothingMoreAndANewSearchWalksEachDeviceOnce) {
  for (bool link_up : {false, true}) {
    SCOPED_TRACE(link_up ? "the short wait" : "the wait for the link");
    // Both rounds share one test, and first_device_reported() expects its two devices and exactly
    // one result, so what the first round left is removed.
    g_inq_db.clear();
    g_events.clear();
    first_device_reported(link_up);
    ASSERT_NE(g_timer.tle, nullptr);
    cancel();
    // The cancel finishes through a posted message, so idle is reached only after this.
    pump();
    EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
    EXPECT_EQ(g_timer.tle, nullptr) << "the cancel left the search timer running";
    // The drop of the link the discovery opened does not walk on either.
    link_down(0x05);
    EXPECT_EQ(logged("ReadName"), std::vector<std::string>{});
    EXPECT_EQ(logged("Sdp"), std::vector<std::string>{});

    // A new search (its inquiry finds both again) walks each device once.
    g_inq_db.clear();
    found(0x05);
    found(0x06);
    g_log.clear();
    search(kHfpMask);
    inquiry_done(2);
    name_done("First");
    sdp_done(SDP_NO_RECS_MATCH);
    expire_timer();
    name_done("Second");
    sdp_done(SDP_NO_RECS_MATCH);
    expire_timer();
    // Two names and two queries, in database order. A leftover timer or link wait from the
    // cancelled search would add a request or skip a device here.
    EXPECT_EQ(logged("ReadName"), (std::vector<std::string>{"ReadName 05", "ReadName 06"}));
    EXPECT_EQ(logged("Sdp"), (std::vector<std::string>{"Sdp 111e", "Sdp 111e"}));
    EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
    g_link_up = false;
  }
}

TEST_F(DmSearch, ACancelDuringTheInquiryEndsItAndReplaysAQueuedSearch) {
  found(0x05);
  search(0);
  g_inq_active = 1;
  cancel();
  EXPECT_EQ(logged("CancelInquiry"), std::vector<std::string>{"CancelInquiry"});
  // The inquiry is cancelled at once, but the message that ends the search is still queued. The
  // state stays here until pump().
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_CANCELLING);
  // A second request meanwhile waits for the way back to idle.
  g_log.clear();
  search(kHfpMask);
  EXPECT_EQ(logged("StartInquiry"), std::vector<std::string>{});
  // Runs the end of the inquiry, which returns the module to idle; the queued search is then taken
  // up again and starts its inquiry. The caller hears of the cancel exactly once in between.
  pump();
  EXPECT_EQ(logged("StartInquiry"), std::vector<std::string>{"StartInquiry 10"});
  EXPECT_EQ(events_of(BTA_DM_SEARCH_CANCEL_CMPL_EVT).size(), 1u);
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_ACTIVE);
  inquiry_done(1);
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{"ReadName 05"});
}

TEST_F(DmSearch, ADiscoverReceivedWhileCancellingRunsAfterTheNameEnds) {
  found(0x05);
  search(0);
  inquiry_done(1);
  cancel();
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_CANCELLING);
  // Removes the first search's "ReadName 05", so the only name request left to see is the queued
  // discovery's.
  g_log.clear();
  discover(0x09, 0);
  pump();  // the cancel's remote name: back to idle, then the discover
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_DISCOVER_ACTIVE);
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{"ReadName 09"});
}

/* ---- The name step ---- */

TEST_F(DmSearch, NoNameRequestsWhileAnA2dpStreamIsBusyOnAListedPeer) {
  // The busy flag sits on the second of two listed peers, so a check that looks at the first entry
  // alone would miss it.
  bta_dm_cb.cur_av_count = 1;
  bta_dm_cb.device_list.count = 2;
  bta_dm_cb.device_list.peer_device[1].info = BTA_DM_DI_AV_ACTIVE;
  found(0x05);
  search(0);
  inquiry_done(1);
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{});
  EXPECT_EQ(events_of(BTA_DM_DISC_RES_EVT).size(), 1u);
  // Without the busy stream the name is asked for.
  bta_dm_cb.device_list.peer_device[1].info = 0;
  // Ends the first search, whose short wait is still running. A search sent before that would be
  // ignored in the active state. cur_av_count stays 1, so the second part shows that the peer's
  // flag makes the difference.
  expire_timer();
  g_log.clear();
  search(0);
  inquiry_done(1);
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{"ReadName 05"});
}

TEST_F(DmSearch, ABusyNameRequestWaitsForTheNameNotification) {
  g_read_name = BTM_BUSY;
  discover(0x05, 0);
  // BTM_BUSY means that another name request is under way; the module registers for its end
  // instead of giving up.
  ASSERT_NE(g_name_notify, nullptr);
  // Another device's name: the peer's own is asked for again.
  BD_ADDR other;
  addr(other, 0x0A);
  // Has to be set before the notification, since the module asks again from inside it. The answer
  // is now a normal start.
  g_read_name = BTM_CMD_STARTED;
  g_log.clear();
  g_name_notify(other, nullptr, reinterpret_cast<const uint8_t *>("Other"));
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{"ReadName 05"});
  EXPECT_TRUE(events_of(BTA_DM_DISC_RES_EVT).empty());
  // The peer's name through the notification ends the name step.
  BD_ADDR peer;
  addr(peer, 0x05);
  g_name_notify(peer, nullptr, reinterpret_cast<const uint8_t *>("Peer"));
  pump();
  auto res = events_of(BTA_DM_DISC_RES_EVT);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char *>(res[0].data.disc_res.bd_name), "Peer");
  EXPECT_EQ(g_name_notify, nullptr) << "the notification stays registered";
}

TEST_F(DmSearch, ANameRequestThatCannotStartLeavesTheDeviceWithoutAName) {
  g_read_name = BTM_NO_RESOURCES;
  discover(0x05, kHfpMask);
  // No name_done() is called: the refused request leads straight to SDP. The test ends with this
  // query open, and TearDown returns its database.
  EXPECT_EQ(logged("Sdp"), std::vector<std::string>{"Sdp 111e"});
}

/* ---- Failures on the way ---- */

TEST_F(DmSearch, ADatabaseThatCannotBeAllocatedSkipsItsService) {
  // One failure hits the first service in order, 0x110B. The next allocation succeeds, so the walk
  // goes on with 0x111E, and the result holds that service alone.
  g_fail_db_allocs = 1;
  discover(0x05, kHfpMask | kA2dpMask, true);
  name_done("Peer");
  EXPECT_EQ(logged("Sdp"), std::vector<std::string>{"Sdp 111e"});  // 0x110B skipped
  sdp_done(SDP_DB_FULL);
  auto res = events_of(BTA_DM_DISC_RES_EVT);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].data.disc_res.services, kHfpMask);
}

TEST_F(DmSearch, AQueryThatCannotStartReportsWhatWasFoundSoFar) {
  discover(0x05, kHfpMask | kA2dpMask, true);
  name_done("Peer");
  // The second query is refused: the result so far, once.
  g_sdp_starts = false;
  // The first query's answer makes the module start the second one, which is refused from inside
  // this call. The refusal does not turn the result into a failure: the first service is still
  // reported with BTA_SUCCESS.
  sdp_done(SDP_DB_FULL);  // 0x110B counts as found
  EXPECT_EQ(logged("Sdp"), (std::vector<std::string>{"Sdp 110b", "Sdp 111e"}));
  auto res = events_of(BTA_DM_DISC_RES_EVT);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].data.disc_res.result, BTA_SUCCESS);
  EXPECT_EQ(res[0].data.disc_res.services, kA2dpMask);
  // The refused query has no completion that could free its database later, so it has to be gone
  // already.
  EXPECT_EQ(bta_dm_search_cb.p_sdp_db, nullptr);
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
}

TEST_F(DmSearch, ACallersUuidOfAnUnknownLengthIsNotQueried) {
  struct UuidCase {
    uint16_t len;
    std::vector<std::string> queries;
  };
  // Lengths 3 and 17 are skipped, while 0 is still sent to SDP and logs as "0000" from the zeroed
  // UUID. In all four cases the discovery succeeds with no service, so the log is what tells them
  // apart.
  for (const UuidCase &c : std::vector<UuidCase>{{3, {}}, {17, {}}, {0, {"Sdp 0000"}}, {2, {"Sdp 1101"}}}) {
    SCOPED_TRACE("length " + std::to_string(c.len));
    g_events.clear();
    g_log.clear();
    auto *p = msg<tBTA_DM_API_DISCOVER>(BTA_DM_API_DISCOVER_EVT);
    addr(p->bd_addr, 0x05);
    p->services = BTA_USER_SERVICE_MASK;
    p->p_cback = search_cb;
    p->uuid.len = c.len;
    if (c.len == 2) p->uuid.uu.uuid16 = 0x1101;
    execute(reinterpret_cast<BT_HDR *>(p));
    name_done("Peer");
    EXPECT_EQ(logged("Sdp"), c.queries);
    if (!c.queries.empty()) sdp_done(SDP_NO_RECS_MATCH);
    auto res = events_of(BTA_DM_DISC_RES_EVT);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].data.disc_res.result, BTA_SUCCESS);
    EXPECT_EQ(res[0].data.disc_res.services, 0u);
    EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
  }
}

/* ---- Device ID ---- */

TEST_F(DmSearch, DeviceIdDiscoveryEndsWithItsCountOrAFailure) {
  // Aligned for the cast to tSDP_DISC_DB, which a plain byte array would not guarantee. The memory
  // is the caller's and not a GKI buffer, so it does not enter the pool comparison.
  alignas(8) static uint8_t db_mem[2048];
  auto *db = reinterpret_cast<tSDP_DISC_DB *>(db_mem);
  struct DiCase {
    const char *name;
    tSDP_STATUS start;
    tSDP_STATUS status;
    tBTA_STATUS result;
  };
  const std::vector<DiCase> cases = {
      {"success", SDP_SUCCESS, SDP_SUCCESS, BTA_SUCCESS},
      {"database full", SDP_SUCCESS, SDP_DB_FULL, BTA_SUCCESS},
      {"connection failed", SDP_SUCCESS, SDP_CONN_FAILED, BTA_FAILURE},
      {"no record", SDP_SUCCESS, SDP_NO_RECS_MATCH, BTA_FAILURE},
      {"cannot start", SDP_NO_RESOURCES, 0, BTA_FAILURE},
  };
  for (const DiCase &c : cases) {
    SCOPED_TRACE(c.name);
    tSDP_UUID_VAL u{};
    u.len = 2;
    u.uu.uuid16 = UUID_SERVCLASS_PNP_INFORMATION;
    // Initialised anew for each case, which leaves no records in it. The count is therefore 0 even
    // where the result is a success: the status decides the result, not the number of records.
    ASSERT_TRUE(SDP_InitDiscoveryDb(db, sizeof(db_mem), 1, &u, 0, nullptr));
    g_events.clear();
    g_di_start = c.start;
    auto *p = msg<tBTA_DM_API_DI_DISC>(BTA_DM_API_DI_DISCOVER_EVT);
    addr(p->bd_addr, 0x0C);
    p->p_sdp_db = db;
    p->len = sizeof(db_mem);
    p->p_cback = search_cb;
    execute(reinterpret_cast<BT_HDR *>(p));
    // When the start fails SDP never calls back, and the module has to report the failure by
    // itself. The status of that case is not used.
    if (c.start == SDP_SUCCESS) {
      ASSERT_NE(g_di_cb, nullptr);
      g_di_cb(c.status);
      // Cleared so that the check above fails in the next round if its discovery never reached
      // SDP.
      g_di_cb = nullptr;
    }
    pump();
    auto res = events_of(BTA_DM_DI_DISC_CMPL_EVT);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].data.di_disc.result, c.result);
    EXPECT_EQ(res[0].data.di_disc.num_record, 0);
    EXPECT_EQ(res[0].data.di_disc.bd_addr[5], 0x0C);
    EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
  }
}

TEST_F(DmSearch, ADisableDuringDeviceIdDiscoveryReportsTheFailure) {
  alignas(8) static uint8_t db_mem[1024];
  auto *p = msg<tBTA_DM_API_DI_DISC>(BTA_DM_API_DI_DISCOVER_EVT);
  addr(p->bd_addr, 0x0C);
  p->p_sdp_db = reinterpret_cast<tSDP_DISC_DB *>(db_mem);
  p->len = sizeof(db_mem);
  p->p_cback = search_cb;
  execute(reinterpret_cast<BT_HDR *>(p));
  ASSERT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_ACTIVE);
  bta_dm_disable(nullptr);
  // The disable reports the failure on its own, without waiting for SDP, whose callback is still
  // held in g_di_cb.
  pump();
  auto res = events_of(BTA_DM_DI_DISC_CMPL_EVT);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].data.di_disc.result, BTA_FAILURE);
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
  // The late completion of SDP changes nothing.
  g_di_cb(SDP_SUCCESS);
  // Runs whatever the late callback may have posted before the events are counted; otherwise a
  // second report could sit unseen in the queue.
  pump();
  EXPECT_EQ(events_of(BTA_DM_DI_DISC_CMPL_EVT).size(), 1u);
}

TEST_F(DmSearch, ADisableDuringASearchCancelsIt) {
  found(0x05);
  search(kHfpMask);
  inquiry_done(1);
  name_done("Peer");
  ASSERT_NE(g_sdp_cb, nullptr);
  // The first query is already in the log; clearing it lets the later checks demand that no
  // further query appears.
  g_log.clear();
  bta_dm_disable(nullptr);
  pump();
  EXPECT_EQ(bta_dm_search_cb.state, BTA_DM_SEARCH_IDLE);
  // The query still running ends without walking on.
  sdp_done(SDP_SUCCESS);
  // The late answer finds the module idle, where the state table has an SDP result change nothing.
  // So no next device is asked, and the caller gets no result for a search that was cancelled.
  EXPECT_EQ(logged("ReadName"), std::vector<std::string>{});
  EXPECT_EQ(logged("Sdp"), std::vector<std::string>{});
  EXPECT_TRUE(events_of(BTA_DM_DISC_RES_EVT).empty());
}

}  // namespace
}  // namespace qxtest
