// A world for the phonebook and file-transfer client in one process: the
// module's messages (its own, the file call-ins' and the OBEX and SDP
// callbacks') caught where they are posted and run on the test's thread as
// the stack task runs them; the OBEX client requests, the service search,
// the security records, the device manager's notifications and the timers
// go to one log, in order; the clock the pacing reads is the test's. The
// file call-outs are the real ones, on a temporary directory. The test
// program names the wrapped functions in its "// ctest: WRAP=" line and
// expands QXTEST_FTC_DIRECT_WRAPS(). Every case ends with every pool back
// at its baseline.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "bta_ftc_int.h"
#include "bta_sys_int.h"
#include "ftc_events.h"
#include "bte_trace.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "obx_packets.h"
#include "sdp_int.h"
#include "temp_dir.h"
#include "text_format.h"

namespace ftctest {

using Log = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using qxtest::fmt;

inline std::deque<BT_HDR *> g_posted;
inline Log g_log;
// The headers of every request packet the client handed to OBEX, in order.
inline std::vector<Bytes> g_sent;
// Running timers: entry -> (type, ms).
inline std::map<GKI_TIMER_ENTRY *, std::pair<uint16_t, int32_t>> g_timers;
inline struct timespec g_now;
inline obx_status_t g_req_result = OBX_STATUS_OK;
inline obx_status_t g_alloc_result = OBX_STATUS_OK;
inline bool g_sdp_starts = true;
// What the last events carried.
inline std::vector<Bytes> g_pb_data;
inline std::vector<uint8_t> g_auth_realm;

constexpr obx_handle_t kHandle = 0x81;
constexpr uint16_t kVirtualPsm = 0x1001;  // what the OBEX layer writes back over L2CAP
inline const BD_ADDR kPhone = {0x00, 0x1B, 0xDC, 0x0F, 0x22, 0x33};

inline std::string hex(const Bytes &b) {
  std::string s;
  for (uint8_t v : b) s += fmt("%02x", v);
  return s;
}

inline void ftc_cback(tBTA_FTC_EVT event, tBTA_FTC *p) {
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
inline void run_posted() {
  while (!g_posted.empty()) {
    BT_HDR *p_msg = g_posted.front();
    g_posted.pop_front();
    if ((p_msg->event >> 8) != BTA_ID_PBC || bta_ftc_hdl_event(p_msg)) GKI_freebuf(p_msg);
  }
}

// A packet as the OBEX layer hands one to the client: `bytes` (code,
// length, headers) at an offset, marked with its event.
inline BT_HDR *rsp_pkt(uint8_t obx_event, const Bytes &bytes) {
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
  if (p == nullptr) return {};
  return Bytes(p->data + p->offset, p->data + p->offset + p->len);
}

// The value of the first header `id` of a run of headers, or nullopt-like
// {false, {}} when absent.
inline std::pair<bool, Bytes> header_value(const Bytes &hdrs, uint8_t id) {
  size_t at = 0;
  while (at < hdrs.size()) {
    const uint8_t hi = hdrs[at];
    size_t len = 0, head = 0;
    switch (hi & 0xC0) {
      case 0x00:
      case 0x40:
        if (at + 3 > hdrs.size()) return {false, {}};
        len = static_cast<size_t>(hdrs[at + 1] << 8 | hdrs[at + 2]);
        head = 3;
        break;
      case 0x80: len = 2; head = 1; break;
      default: len = 5; head = 1; break;
    }
    if (len < head || at + len > hdrs.size()) return {false, {}};
    if (hi == id) return {true, Bytes(hdrs.begin() + static_cast<long>(at + head), hdrs.begin() + static_cast<long>(at + len))};
    at += len;
  }
  return {false, {}};
}

class FtcDirectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    sdp_init();
    memset(&bta_ftc_cb, 0, sizeof(bta_ftc_cb));
    g_last_pba_get_time = {};
    g_posted.clear();
    g_log.clear();
    g_sent.clear();
    g_timers.clear();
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
    // Whatever a case left open is closed as a disable would.
    if (bta_ftc_cb.fd >= 0) close(bta_ftc_cb.fd);
    bta_ftc_cb.fd = -1;
    ftc_reset_cb(&bta_ftc_cb);
    if (bta_ftc_cb.p_db != nullptr) GKI_freebuf(bta_ftc_cb.p_db);
    bta_ftc_cb.p_db = nullptr;
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
    appl_trace_level = saved_level_;
    bta_sys_deregister(BTA_ID_PBC);
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    GKI_shutdown();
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
    bta_ftc_obx_cback(kHandle, event, rsp_code, param, bytes.empty() ? nullptr : rsp_pkt(pkt_event, bytes));
    run_posted();
  }
  static void post_bare(uint16_t event) {
    bta_sys_sendmsg(qxtest::make_msg(event, 16));
    run_posted();
  }
  // Fires a running timer: a callback entry calls back, another posts its
  // event.
  static bool fire(GKI_TIMER_ENTRY *p_tle) {
    auto it = g_timers.find(p_tle);
    if (it == g_timers.end()) return false;
    const uint16_t type = it->second.first;
    g_timers.erase(it);
    if (p_tle->p_cback != nullptr)
      p_tle->p_cback(p_tle);
    else
      post_bare(type);
    run_posted();
    return true;
  }
  static bool running(GKI_TIMER_ENTRY *p_tle) { return g_timers.count(p_tle) != 0; }
  static size_t records() { return sdp_cb.server_db.num_records; }

  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

}  // namespace ftctest

#define QXTEST_FTC_DIRECT_WRAPS()                                                                              \
  extern "C" {                                                                                                 \
  void __wrap_bta_sys_sendmsg(void *p_msg) { ftctest::g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }      \
  void __wrap_bta_ftc_monotonic_now(struct timespec *p_now) { *p_now = ftctest::g_now; }                       \
  void __wrap_bta_sys_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t type, int32_t ms) {                         \
    ftctest::g_timers[p_tle] = {type, ms};                                                                     \
    ftctest::g_log.push_back(ftctest::fmt("timer %s %d", p_tle == &bta_ftc_cb.dl_timer ? "dl" : "rsp", ms));   \
  }                                                                                                            \
  void __wrap_bta_sys_stop_timer(GKI_TIMER_ENTRY *p_tle) { ftctest::g_timers.erase(p_tle); }                   \
  void __wrap_bta_sys_busy(uint8_t id, uint8_t app_id, BD_ADDR) {                                              \
    ftctest::g_log.push_back(ftctest::fmt("busy(%d, %d)", id, app_id));                                        \
  }                                                                                                            \
  void __wrap_bta_sys_idle(uint8_t id, uint8_t app_id, BD_ADDR) {                                              \
    ftctest::g_log.push_back(ftctest::fmt("idle(%d, %d)", id, app_id));                                        \
  }                                                                                                            \
  void __wrap_bta_sys_conn_open(uint8_t id, uint8_t app_id, BD_ADDR a) {                                       \
    ftctest::g_log.push_back(ftctest::fmt("conn_open(%d, %d, %02x)", id, app_id, a[5]));                       \
  }                                                                                                            \
  void __wrap_bta_sys_conn_close(uint8_t id, uint8_t app_id, BD_ADDR a) {                                      \
    ftctest::g_log.push_back(ftctest::fmt("conn_close(%d, %d, %02x)", id, app_id, a[5]));                      \
  }                                                                                                            \
  void __wrap_bta_sys_add_uuid(uint16_t u) { ftctest::g_log.push_back(ftctest::fmt("add_uuid(%04x)", u)); }    \
  void __wrap_bta_sys_remove_uuid(uint16_t u) {                                                                \
    ftctest::g_log.push_back(ftctest::fmt("remove_uuid(%04x)", u));                                            \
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
