// A world for the phonebook and file-transfer client in one process, on the
// stack task: the stack rig (no controller) with the real system manager,
// which registers the module and hands it every message posted with the
// real bta_sys_sendmsg (the module's own, the file call-ins' and the OBEX
// and SDP callbacks', which the test raises on the stack task as those
// layers do). The OBEX client requests, the service search, the security
// records and the timers started go to one log, in order, with the system
// manager's connection reports (busy, idle, open, close) and UUID changes
// where they land: a role callback and the UUID callback registered with
// it. Timers run on the system manager's list and expire when the test
// moves it; the clock the pacing reads is the test's. The file call-outs
// are the real ones, on a temporary directory; a case may hold their open
// and write answers back and give them later. The test program names the
// wrapped functions in its "// ctest: WRAP=" line and expands
// QXTEST_FTC_DIRECT_WRAPS(). Every case ends with every pool back at its
// baseline, and any event reported off the stack task shows in the log.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bta_fs_ci.h"
#include "bta_ftc_int.h"
#include "bta_sys_int.h"
#include "ftc_events.h"
#include "bte_trace.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "obx_packets.h"
#include "sdp_int.h"
#include "stack_rig.h"
#include "bta_sys.h"
#include "bta_sys_upcall.h"
#include "temp_dir.h"
#include "text_format.h"

namespace ftctest {

using Log = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using qxtest::fmt;

// Messages handed to the system manager so far (any thread).
inline std::atomic<size_t> g_posts{0};
// While set, the file call-ins' open and write answers are kept here
// instead of being posted; release() gives them to the real call-ins.
struct HeldCallIn {
  bool open;
  int fd;
  tBTA_FS_CO_STATUS status;
  uint32_t file_size;
  uint16_t evt;
};
inline std::atomic<bool> g_hold_call_ins{false};
inline std::vector<HeldCallIn> g_held;  // stack task while held; the test after sync
inline Log g_log;
// The headers of every request packet the client handed to OBEX, in order.
inline std::vector<Bytes> g_sent;
// Moves only when a test changes it, so waits can be checked to the exact value without sleeping.
inline struct timespec g_now;
// What the wrapped GET, PUT, SETPATH and ACTION requests return. Setting another value lets a test
// see how the client handles a refused request.
inline obx_status_t g_req_result = OBX_STATUS_OK;
inline obx_status_t g_alloc_result = OBX_STATUS_OK;
// What the wrapped service search returns; false stands for a search that could not be started.
inline bool g_sdp_starts = true;
// What the last events carried.
inline std::vector<Bytes> g_pb_data;
// The realm of the latest challenge, copied by its length because the text need not end in a NUL.
inline std::vector<uint8_t> g_auth_realm;

// The handle the wrapped OBX_AllocSession gives out and obx() reports events for.
constexpr obx_handle_t kHandle = 0x81;
constexpr uint16_t kVirtualPsm = 0x1001;  // what the OBEX layer writes back over L2CAP
// The connection lines in the log print only the last byte, so this phone shows up there as 33.
inline const BD_ADDR kPhone = {0x00, 0x1B, 0xDC, 0x0F, 0x22, 0x33};

// Two digits for each byte, without separators: {0x01, 0xAB} gives "01ab".
inline std::string hex(const Bytes &b) {
  std::string s;
  for (uint8_t v : b) s += fmt("%02x", v);
  return s;
}

inline void ftc_cback(tBTA_FTC_EVT event, tBTA_FTC *p) {
  if (GKI_get_taskid() != BTU_TASK) g_log.push_back("event off the stack task");
  switch (event) {
    case BTA_FTC_ENABLE_EVT:
      g_log.push_back(p == nullptr ? "evt ENABLE" : "evt ENABLE with data");
      break;
    case BTA_FTC_OPEN_EVT:
      g_log.push_back(fmt("evt OPEN {%d, 0x%04x}", p->open.service, p->open.version));
      break;
    case BTA_FTC_AUTH_EVT:
      g_auth_realm.assign(p->auth.p_realm, p->auth.p_realm + p->auth.realm_len);
      g_log.push_back(fmt("evt AUTH {len %d, charset %d, userid %d}", p->auth.realm_len, p->auth.realm_charset,
                          p->auth.userid_required));
      break;
    case BTA_FTC_LIST_EVT:
      g_log.push_back(fmt("evt LIST {param %d, len %d, final %d, status %d}", p->list.p_param != nullptr,
                          p->list.len, p->list.final, p->list.status));
      break;
    case BTA_FTC_PROGRESS_EVT:
      g_log.push_back(fmt("evt PROGRESS {0x%x, %d}", p->prog.file_size, p->prog.bytes));
      break;
    case BTA_FTC_PHONEBOOK_EVT:
      g_log.push_back(fmt("evt PHONEBOOK {%d, %d, %d, %d}", p->pb.pb_size, p->pb.pb_size_exist,
                          p->pb.new_missed_calls, p->pb.nmc_exist));
      break;
    case BTA_FTC_PB_DATA_EVT:
      g_pb_data.emplace_back(p->pb_data.data, p->pb_data.data + p->pb_data.len);
      g_log.push_back(fmt("evt PB_DATA {%d}", p->pb_data.len));
      break;
    default:
      g_log.push_back(fmt("evt %d {%d}", event, p->status));
      break;
  }
}

// Every message posted so far, and those posted meanwhile, as the stack
// task runs them.
inline qxtest::StackRig *g_rig;
inline void run_posted() { g_rig->sync(); }
inline void on_stack(const std::function<void()> &fn) { g_rig->run(fn); }
// Where the system manager's connection reports and UUID changes land: the
// callbacks the device manager registers for them, here the test's.
inline void conn_seen(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR a) {
  switch (status) {
    case BTA_SYS_CONN_BUSY: g_log.push_back(fmt("busy(%d, %d)", id, app_id)); break;
    case BTA_SYS_CONN_IDLE: g_log.push_back(fmt("idle(%d, %d)", id, app_id)); break;
    case BTA_SYS_CONN_OPEN: g_log.push_back(fmt("conn_open(%d, %d, %02x)", id, app_id, a[5])); break;
    case BTA_SYS_CONN_CLOSE: g_log.push_back(fmt("conn_close(%d, %d, %02x)", id, app_id, a[5])); break;
    default: break;
  }
}
inline void eir_seen(uint16_t u, bool adding) { g_log.push_back(fmt("%s_uuid(%04x)", adding ? "add" : "remove", u)); }

// A packet as the OBEX layer hands one to the client: `bytes` (code,
// length, headers) at an offset, marked with its event.
inline BT_HDR *rsp_pkt(uint8_t obx_event, const Bytes &bytes) {
  // The caller gets a pool buffer and passes it on with the event. 16 bytes are left free in front
  // of the data, and the size asked for covers the message header, that gap and the bytes.
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 16 + bytes.size())));
  p->event = obx_event;
  p->offset = 16;
  p->len = static_cast<uint16_t>(bytes.size());
  p->layer_specific = 0;
  memcpy(p->data + p->offset, bytes.data(), bytes.size());
  return p;
}

// The headers of a packet the client built (event 0: len bytes from offset).
inline Bytes built_headers(const BT_HDR *p) {
  // A request without a packet yields an empty entry and not a missing one, so the entries of
  // g_sent still line up with the requests recorded there.
  if (p == nullptr) return {};
  return Bytes(p->data + p->offset, p->data + p->offset + p->len);
}

// The value of the first header `id` of a run of headers, or nullopt-like
// {false, {}} when absent.
inline std::pair<bool, Bytes> header_value(const Bytes &hdrs, uint8_t id) {
  // Walks the headers from the start and returns the first match without its id and length bytes.
  // For 01 00 05 00 61 and id 0x01 the length is 5 and the head 3, so the value is 00 61.
  size_t at = 0;
  while (at < hdrs.size()) {
    const uint8_t hi = hdrs[at];
    size_t len = 0, head = 0;
    // The top two bits of the id tell the form. Text (0x00) and byte sequences (0x40) carry a
    // two-byte length that includes the 3 leading bytes; the other two forms have a fixed total of
    // 2 or 5.
    switch (hi & 0xC0) {
      case 0x00:
      case 0x40:
        // The length field itself must lie inside the data before it is read.
        if (at + 3 > hdrs.size()) return {false, {}};
        len = static_cast<size_t>(hdrs[at + 1] << 8 | hdrs[at + 2]);
        head = 3;
        break;
      case 0x80: len = 2; head = 1; break;
      default: len = 5; head = 1; break;
    }
    // A length shorter than its own head could stop the walk from moving on, and a longer one than
    // the data would read past the end. Both give the "absent" result, even if a header behind
    // them would match.
    if (len < head || at + len > hdrs.size()) return {false, {}};
    if (hi == id) return {true, Bytes(hdrs.begin() + static_cast<long>(at + head), hdrs.begin() + static_cast<long>(at + len))};
    at += len;
  }
  return {false, {}};
}

class FtcDirectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<qxtest::StackRig>();
    g_rig = rig_.get();
    on_stack([] {
      sdp_init();
      bta_sys_init();
      bta_sys_pm_register(conn_seen);
      bta_sys_eir_register(eir_seen);
    });
    rig_->dispatch_app_messages();
    memset(&bta_ftc_cb, 0, sizeof(bta_ftc_cb));
    g_last_pba_get_time = {};
    g_hold_call_ins = false;
    g_held.clear();
    g_log.clear();
    g_sent.clear();
    g_pb_data.clear();
    g_auth_realm.clear();
    g_now = {1000, 0};
    g_req_result = OBX_STATUS_OK;
    g_alloc_result = OBX_STATUS_OK;
    g_sdp_starts = true;
    saved_level_ = appl_trace_level;
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    run_posted();
    on_stack([] {
      // Whatever a case left open is closed as a disable would.
      if (bta_ftc_cb.fd >= 0) close(bta_ftc_cb.fd);
      bta_ftc_cb.fd = -1;
      ftc_reset_cb(&bta_ftc_cb);
      if (bta_ftc_cb.p_db != nullptr) GKI_freebuf(bta_ftc_cb.p_db);
      bta_ftc_cb.p_db = nullptr;
      bta_sys_stop_timer(&bta_ftc_cb.rsp_timer);
      bta_sys_stop_timer(&bta_ftc_cb.dl_timer);
      bta_sys_deregister(BTA_ID_PBC);
    });
    g_hold_call_ins = false;
    for (const HeldCallIn &h : g_held)
      if (h.fd >= 0) close(h.fd);
    g_held.clear();
    appl_trace_level = saved_level_;
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    g_rig = nullptr;
    rig_.reset();
  }
  static Log take() {
    Log out;
    out.swap(g_log);
    return out;
  }
  static void enable() {
    BTA_FtcEnable(ftc_cback, 3);
    run_posted();
  }
  // Enabled, searched, and connected over RFCOMM channel 5 (or, with a PSM,
  // over L2CAP) to the phone's phonebook service.
  static void connect(uint16_t psm = 0, uint16_t version = 0x0100) {
    enable();
    BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 0, 0);
    run_posted();
    sdp_ok(psm == 0 ? 5 : 0, psm, version);
    obx(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, qxtest::obex::connect_rsp(0xA0, 0x1000, {}), 0x1000);
    take();
    g_sent.clear();
  }
  static void sdp_ok(uint8_t scn, uint16_t psm, uint16_t version) {
    qxtest::ftcev::post_search_result(scn, psm, version);
    run_posted();
  }
  // Posts a message and runs what is posted.
  static void post_and_run(void *p) {
    bta_sys_sendmsg(p);
    run_posted();
  }
  // An OBEX event as the OBEX layer raises it, with a packet of `bytes`.
  static void obx(uint8_t event, uint8_t rsp_code, const Bytes &bytes = {}, uint16_t mtu = 0) {
    obx_evt_param_t param;
    memset(&param, 0, sizeof(param));
    if (event == OBX_CONNECT_RSP_EVT) param.conn.mtu = mtu;
    // A challenge comes in the packet of the answer it was in.
    const uint8_t pkt_event = event == OBX_PASSWORD_EVT ? OBX_CONNECT_RSP_EVT : event;
    BT_HDR *p_pkt = bytes.empty() ? nullptr : rsp_pkt(pkt_event, bytes);
    on_stack([&] { bta_ftc_obx_cback(kHandle, event, rsp_code, param, p_pkt); });
    run_posted();
  }
  static void post_bare(uint16_t event) {
    bta_sys_sendmsg(qxtest::make_msg(event, 16));
    run_posted();
  }
  // Fires a running timer: a callback entry calls back, another posts its
  // event.
  // The entry expires on the system manager's list: its time passes at once
  // and the list is updated as the stack task's timer tick updates it.
  static bool fire(GKI_TIMER_ENTRY *p_tle) {
    bool listed = false;
    on_stack([&] {
      listed = p_tle->in_use != 0;
      if (!listed) return;
      // Everything before it on the list has its time too.
      bta_sys_cb.ptim_cb.last_gki_ticks = GKI_get_tick_count() - static_cast<uint32_t>(remaining_ms(p_tle) / GKI_TICK_MS) - 1;
      bta_sys_timer_update();
    });
    run_posted();
    return listed;
  }
  static int32_t remaining_ms(GKI_TIMER_ENTRY *p_tle) {
    int32_t t = 0;
    for (GKI_TIMER_ENTRY *e = bta_sys_cb.ptim_cb.timer_queue.p_first; e != nullptr; e = e->p_next) {
      t += e->ticks;
      if (e == p_tle) break;
    }
    return t;
  }
  static bool running(GKI_TIMER_ENTRY *p_tle) {
    bool r = false;
    on_stack([&] { r = p_tle->in_use != 0; });
    return r;
  }
  // Stops the module's timers, as a row that forces a state leaves them.
  static void stop_timers() {
    on_stack([] {
      bta_sys_stop_timer(&bta_ftc_cb.rsp_timer);
      bta_sys_stop_timer(&bta_ftc_cb.dl_timer);
    });
  }
  // The call-ins kept while held, and holding ended.
  static std::vector<HeldCallIn> take_held() {
    run_posted();
    g_hold_call_ins = false;
    std::vector<HeldCallIn> out;
    out.swap(g_held);
    return out;
  }
  static void release(const HeldCallIn &h);
  static size_t records() { return sdp_cb.server_db.num_records; }

  std::unique_ptr<qxtest::StackRig> rig_;
  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

}  // namespace ftctest

#define QXTEST_FTC_DIRECT_WRAPS()                                                                              \
  extern "C" {                                                                                                 \
  void __real_bta_sys_sendmsg(void *p_msg);                                                                    \
  void __wrap_bta_sys_sendmsg(void *p_msg) {                                                                   \
    ++ftctest::g_posts;                                                                                        \
    __real_bta_sys_sendmsg(p_msg);                                                                             \
  }                                                                                                            \
  void __real_bta_fs_ci_open(int fd, tBTA_FS_CO_STATUS status, uint32_t file_size, uint16_t evt);             \
  void __wrap_bta_fs_ci_open(int fd, tBTA_FS_CO_STATUS status, uint32_t file_size, uint16_t evt) {            \
    if (ftctest::g_hold_call_ins) {                                                                            \
      ftctest::g_held.push_back({true, fd, status, file_size, evt});                                           \
      return;                                                                                                  \
    }                                                                                                          \
    __real_bta_fs_ci_open(fd, status, file_size, evt);                                                         \
  }                                                                                                            \
  void __real_bta_fs_ci_write(int fd, tBTA_FS_CO_STATUS status, uint16_t evt);                                \
  void __wrap_bta_fs_ci_write(int fd, tBTA_FS_CO_STATUS status, uint16_t evt) {                               \
    if (ftctest::g_hold_call_ins) {                                                                            \
      ftctest::g_held.push_back({false, fd, status, 0, evt});                                                  \
      return;                                                                                                  \
    }                                                                                                          \
    __real_bta_fs_ci_write(fd, status, evt);                                                                   \
  }                                                                                                            \
  }                                                                                                            \
  void ftctest::FtcDirectWorld::release(const ftctest::HeldCallIn &h) {                                        \
    if (h.open)                                                                                                \
      __real_bta_fs_ci_open(h.fd, h.status, h.file_size, h.evt);                                               \
    else                                                                                                       \
      __real_bta_fs_ci_write(h.fd, h.status, h.evt);                                                           \
    run_posted();                                                                                              \
  }                                                                                                            \
  extern "C" {                                                                                                 \
  void __wrap_bta_ftc_monotonic_now(struct timespec *p_now) { *p_now = ftctest::g_now; }                       \
  void __real_bta_sys_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, int32_t ms);                         \
  void __wrap_bta_sys_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, int32_t ms) {                         \
    ftctest::g_log.push_back(ftctest::fmt("timer %s %d", p_tle == &bta_ftc_cb.dl_timer ? "dl" : "rsp", ms));   \
    __real_bta_sys_start_timer(p_tle, type, ms);                                                               \
  }                                                                                                            \
  bool __wrap_SDP_ServiceSearchAttributeRequest(const BD_ADDR, tSDP_DISC_DB *p_db, tSDP_DISC_DONE_CBACK *) {   \
    ftctest::g_log.push_back(ftctest::fmt("sdp search %04x, %d attrs", p_db->uuid_filters[0].uu.uuid16,        \
                                          p_db->num_attr_filters));                                            \
    return ftctest::g_sdp_starts;                                                                              \
  }                                                                                                            \
  bool __wrap_BTM_SetSecurityLevel(bool orig, const char *p_name, uint8_t id, uint16_t level, uint16_t psm,    \
                                   uint32_t proto, uint32_t chan) {                                            \
    ftctest::g_log.push_back(ftctest::fmt("sec(%d, %s, %d, 0x%02x, 0x%04x, %u, %u)", orig, p_name, id, level,   \
                                          psm, proto, chan));                                                  \
    return true;                                                                                               \
  }                                                                                                            \
  obx_status_t __wrap_OBX_AllocSession(const obx_sess_info_t *, uint8_t scn, uint16_t *p_psm,                  \
                                       obx_client_cback_t *, obx_handle_t *p_handle) {                         \
    ftctest::g_log.push_back(ftctest::fmt("alloc(scn %d, psm 0x%04x)", scn, p_psm ? *p_psm : 0));              \
    if (p_psm != nullptr && *p_psm != 0) *p_psm = ftctest::kVirtualPsm;                                        \
    *p_handle = ftctest::kHandle;                                                                              \
    return ftctest::g_alloc_result;                                                                            \
  }                                                                                                            \
  obx_status_t __wrap_OBX_CreateSession(const BD_ADDR, uint16_t mtu, bool srm, uint32_t nonce, obx_handle_t,   \
                                        obx_packet_t *p_pkt) {                                                 \
    ftctest::g_sent.push_back(ftctest::built_headers(p_pkt));                                                  \
    ftctest::g_log.push_back(ftctest::fmt("CONNECT(%d, srm %d, nonce %u)", mtu, srm, nonce));                  \
    if (p_pkt) GKI_freebuf(p_pkt);                                                                             \
    return OBX_STATUS_OK;                                                                                      \
  }                                                                                                            \
  obx_status_t __wrap_OBX_GetReq(obx_handle_t, bool final, obx_packet_t *p_pkt) {                              \
    ftctest::g_sent.push_back(ftctest::built_headers(p_pkt));                                                  \
    ftctest::g_log.push_back(ftctest::fmt("GET(%d)", final));                                                  \
    if (p_pkt) GKI_freebuf(p_pkt);                                                                             \
    return ftctest::g_req_result;                                                                              \
  }                                                                                                            \
  obx_status_t __wrap_OBX_PutReq(obx_handle_t, bool final, obx_packet_t *p_pkt) {                              \
    ftctest::g_sent.push_back(ftctest::built_headers(p_pkt));                                                  \
    ftctest::g_log.push_back(ftctest::fmt("PUT(%d)", final));                                                  \
    if (p_pkt) GKI_freebuf(p_pkt);                                                                             \
    return ftctest::g_req_result;                                                                              \
  }                                                                                                            \
  obx_status_t __wrap_OBX_SetPathReq(obx_handle_t, uint8_t flags, obx_packet_t *p_pkt) {                       \
    ftctest::g_sent.push_back(ftctest::built_headers(p_pkt));                                                  \
    ftctest::g_log.push_back(ftctest::fmt("SETPATH(%d)", flags));                                              \
    if (p_pkt) GKI_freebuf(p_pkt);                                                                             \
    return ftctest::g_req_result;                                                                              \
  }                                                                                                            \
  obx_status_t __wrap_OBX_ActionReq(obx_handle_t, uint8_t action, obx_packet_t *p_pkt) {                       \
    ftctest::g_sent.push_back(ftctest::built_headers(p_pkt));                                                  \
    ftctest::g_log.push_back(ftctest::fmt("ACTION(%d)", action));                                              \
    if (p_pkt) GKI_freebuf(p_pkt);                                                                             \
    return ftctest::g_req_result;                                                                              \
  }                                                                                                            \
  obx_status_t __wrap_OBX_AbortReq(obx_handle_t, obx_packet_t *p_pkt) {                                        \
    ftctest::g_log.push_back("ABORT");                                                                         \
    if (p_pkt) GKI_freebuf(p_pkt);                                                                             \
    return OBX_STATUS_OK;                                                                                      \
  }                                                                                                            \
  obx_status_t __wrap_OBX_DisconnectReq(obx_handle_t, obx_packet_t *p_pkt) {                                   \
    ftctest::g_log.push_back("DISCONNECT");                                                                    \
    if (p_pkt) GKI_freebuf(p_pkt);                                                                             \
    return OBX_STATUS_OK;                                                                                      \
  }                                                                                                            \
  obx_status_t __wrap_OBX_SessionReq(obx_handle_t, uint8_t opcode, uint32_t) {                                 \
    ftctest::g_log.push_back(ftctest::fmt("SESSION(%d)", opcode));                                             \
    return OBX_STATUS_OK;                                                                                      \
  }                                                                                                            \
  obx_status_t __wrap_OBX_AuthResponse(obx_handle_t, const uint8_t *p_pw, uint8_t pw_len, const uint8_t *p_uid, \
                                       uint8_t uid_len, bool auth) {                                           \
    ftctest::g_log.push_back(ftctest::fmt("AUTHRSP(%.*s, %.*s, %d)", pw_len, p_pw ? (const char *)p_pw : "",    \
                                          uid_len, p_uid ? (const char *)p_uid : "", auth));                   \
    return OBX_STATUS_OK;                                                                                      \
  }                                                                                                            \
  }
