// A world for the object push client and server in one process without a
// stack task: their messages (file call-ins included) are caught where they
// are posted and run on the test's thread as the stack task runs them; the
// OBEX, SDP, security and system-manager calls go to one log, in order, with
// scripted answers; the file call-outs are the real ones on a temporary
// folder, except that an open can be refused as the file system refuses
// it. The test program names the calls in its "// ctest: WRAP=" line and
// expands QXTEST_OPP_DIRECT_WRAPS(). Every case ends with every pool back
// at its baseline.
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bta_fs_ci.h"
#include "bta_opc_int.h"
#include "bta_ops_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "obx_packets.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "temp_dir.h"
#include "text_format.h"
#include "utl.h"

namespace opptest {

using Log = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using qxtest::fmt;

inline std::deque<BT_HDR *> g_posted;
inline Log g_log;
// Packets the module sent, as bytes (headers only, from the packet's offset).
inline std::vector<Bytes> g_sent_pkts;
// Scripted answers.
inline obx_status_t g_alloc_status = OBX_STATUS_OK;
inline uint16_t g_alloc_psm = 0;  // written back for an L2CAP session
inline bool g_sdp_start_ok = true;
inline bool g_no_packet = false;
inline std::string g_dev_name = "Phone";
// A path whose open the file system refuses (EACCES), whoever runs the test.
inline std::string g_open_refused;

// The log prints just the last byte of an address, so lines about this peer show 42, as in "SDP
// search(42)".
inline const BD_ADDR kPhone = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x42};

// Copies len bytes starting at offset, which leaves out the room reserved in front for lower
// layers: with offset 20 and len 5 the result is data[20] to data[24]. A null packet gives an
// empty vector.
inline Bytes bytes_of(const obx_packet_t *p) {
  return p != nullptr ? Bytes(p->data + p->offset, p->data + p->offset + p->len) : Bytes{};
}

// The message the module posted first, taken off the queue.
inline BT_HDR *take_posted() {
  // The null for an empty queue is also what ends the loop in run_posted. A message returned from
  // here belongs to the caller.
  if (g_posted.empty()) return nullptr;
  BT_HDR *p = g_posted.front();
  g_posted.pop_front();
  return p;
}

// The high byte of the event is the module id and picks the handler. The result says who owns the
// buffer afterwards: true means the caller frees it, false means the handler kept it. A message
// for another module is not handled, and the true returned for it gets it freed.
inline bool dispatch(BT_HDR *p_msg) {
  const uint8_t id = static_cast<uint8_t>(p_msg->event >> 8);
  if (id == BTA_ID_OPC) return bta_opc_hdl_event(p_msg);
  if (id == BTA_ID_OPS) return bta_ops_hdl_event(p_msg);
  return true;
}

// Every message posted so far runs, also those posted meanwhile.
inline void run_posted() {
  // The front is taken anew on each turn, so a message that a handler posts goes to the back and
  // still runs in this call. The loop ends only once a handler has left the queue empty.
  while (BT_HDR *p_msg = take_posted()) {
    if (dispatch(p_msg)) GKI_freebuf(p_msg);
  }
}

// Runs the posted messages one by one until one of `event` is next; that
// one is taken off the queue, not run (nullptr when none came).
inline BT_HDR *run_until(uint16_t event) {
  while (BT_HDR *p = take_posted()) {
    if (p->event == event) return p;
    if (dispatch(p)) GKI_freebuf(p);
  }
  return nullptr;
}

// One cell of a state table as a case: how a session reaches the state,
// the event fired there, the calls and reports it gives, the next state,
// and (where a case says so) the state once the session has ended.
struct StateCell {
  const char *what;
  std::function<void()> reach;
  std::function<void()> fire;
  Log calls;
  Log reports;
  uint8_t next;
  uint8_t end = 0;
};

// The descriptors this process holds open.
inline int open_fds() {
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
  return n;
}

// A packet as OBEX hands one up: the whole OBEX packet from offset 0.
inline obx_packet_t *rx_pkt(uint8_t obx_event, const Bytes &obex) {
  // Room for the header, the packet and 8 spare bytes: a 7-byte OBEX packet asks for
  // sizeof(BT_HDR) + 15. The caller owns the buffer and normally passes it on to the module under
  // test.
  auto *p = static_cast<obx_packet_t *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + obex.size() + 8)));
  p->event = obx_event;
  p->offset = 0;
  p->len = static_cast<uint16_t>(obex.size());
  p->layer_specific = 0;
  // An empty vector may have a null data pointer, which memcpy must not be given even for a length
  // of zero.
  if (!obex.empty()) memcpy(p->data, obex.data(), obex.size());
  return p;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so use exists() to tell a missing file from an empty one.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Tests for presence alone, so a folder counts as well as a file, and one without read permission
// still exists.
inline bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Names the object push tests use for OBEX headers.
namespace ob = qxtest::obex;

// The terminating zero is part of the header value, as OBEX wants for a type: "text/x-vcard" has
// 12 characters and gives a 13-byte value.
inline Bytes type_hdr(const std::string &type) {
  Bytes v(type.begin(), type.end());
  v.push_back(0);
  return ob::hdr(ob::kType, v);
}
// 0xC3 is the OBEX Length header. Its top two bits are 11, which in OBEX marks a plain four-byte
// value with no length field of its own.
inline Bytes length_hdr(uint32_t len) { return ob::hdr_u32(0xC3, len); }
// Unlike type_hdr this adds no terminator, so the result can be compared directly with file
// contents or a body.
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class OppDirectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    sdp_init();
    memset(&bta_opc_cb, 0, sizeof(bta_opc_cb));
    memset(&bta_ops_cb, 0, sizeof(bta_ops_cb));
    bta_opc_cb.fd = -1;
    bta_ops_cb.fd = -1;
    g_posted.clear();
    g_log.clear();
    g_sent_pkts.clear();
    g_alloc_status = OBX_STATUS_OK;
    g_alloc_psm = 0;
    g_sdp_start_ok = true;
    g_no_packet = false;
    g_dev_name = "Phone";
    g_open_refused.clear();
    saved_level_ = appl_trace_level;
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
    // A case ends with nothing held by the modules (the disable in the
    // cases' own TearDown has run); what is held anyway is a leak, freed
    // only so that the next case starts clean.
    EXPECT_EQ(bta_opc_cb.p_pkt, nullptr);
    EXPECT_EQ(bta_opc_cb.p_name, nullptr);
    EXPECT_EQ(bta_opc_cb.p_db, nullptr);
    EXPECT_EQ(bta_ops_cb.p_pkt, nullptr);
    EXPECT_EQ(bta_ops_cb.p_path, nullptr);
    EXPECT_EQ(bta_ops_cb.p_orphan_path, nullptr);
    EXPECT_LT(bta_opc_cb.fd, 0);
    EXPECT_LT(bta_ops_cb.fd, 0);
    if (bta_ops_cb.p_orphan_path != nullptr) GKI_freebuf(bta_ops_cb.p_orphan_path);
    // Whatever a case left held goes back before the pools are counted.
    if (bta_opc_cb.p_pkt != nullptr) GKI_freebuf(bta_opc_cb.p_pkt);
    if (bta_opc_cb.p_name != nullptr) GKI_freebuf(bta_opc_cb.p_name);
    if (bta_opc_cb.p_db != nullptr) GKI_freebuf(bta_opc_cb.p_db);
    if (bta_ops_cb.p_pkt != nullptr) GKI_freebuf(bta_ops_cb.p_pkt);
    if (bta_ops_cb.p_path != nullptr) GKI_freebuf(bta_ops_cb.p_path);
    if (bta_opc_cb.fd >= 0) close(bta_opc_cb.fd);
    if (bta_ops_cb.fd >= 0) close(bta_ops_cb.fd);
    memset(&bta_opc_cb, 0, sizeof(bta_opc_cb));
    memset(&bta_ops_cb, 0, sizeof(bta_ops_cb));
    appl_trace_level = saved_level_;
    bta_sys_deregister(BTA_ID_OPC);
    bta_sys_deregister(BTA_ID_OPS);
    SDP_DeleteRecord(0);
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    GKI_shutdown();
  }
  static Log take() {
    Log out;
    out.swap(g_log);
    return out;
  }
  // Brings a case to its state, fires its event and checks what it gave;
  // `reports` takes the module's reports, `state` is the module's state.
  static void play(const StateCell &c, const std::function<Log()> &reports, const uint8_t &state) {
    c.reach();
    take();
    reports();
    c.fire();
    EXPECT_EQ(take(), c.calls);
    EXPECT_EQ(reports(), c.reports);
    EXPECT_EQ(state, c.next);
  }
  // The log lines that start with `prefix`.
  static Log only(const Log &log, const std::string &prefix) {
    Log out;
    for (const std::string &l : log)
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }

  // Googletest builds a new fixture object for each test, so each case works in a folder of its
  // own.
  qxtest::TempDir dir_;
  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

}  // namespace opptest

#define QXTEST_OPP_LOG_PKT(name, handle, code, p_pkt)                                      \
  do {                                                                                     \
    opptest::g_log.push_back(opptest::fmt("%s(%d, 0x%02x%s)", name, handle, code,          \
                                          (p_pkt) != nullptr ? ", pkt" : ""));             \
    if ((p_pkt) != nullptr) {                                                              \
      opptest::g_sent_pkts.push_back(opptest::bytes_of(p_pkt));                            \
      GKI_freebuf(p_pkt);                                                                  \
    }                                                                                      \
  } while (0)

#define QXTEST_OPP_RSP_WRAP(fn)                                                           \
  obx_status_t __wrap_##fn(obx_handle_t handle, uint8_t code, obx_packet_t *p_pkt) {     \
    QXTEST_OPP_LOG_PKT(#fn, handle, code, p_pkt);                                         \
    return OBX_STATUS_OK;                                                                 \
  }

#define QXTEST_OPP_DIRECT_WRAPS()                                                                               \
  extern "C" {                                                                                                  \
  void __wrap_bta_sys_sendmsg(void *p_msg) { opptest::g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }      \
  obx_packet_t *__real_OBX_HdrInit(obx_handle_t handle, uint16_t req_size);                                     \
  obx_packet_t *__wrap_OBX_HdrInit(obx_handle_t, uint16_t req_size) {                                           \
    if (opptest::g_no_packet) return nullptr;                                                                   \
    return __real_OBX_HdrInit(OBX_HANDLE_NULL, req_size);                                                       \
  }                                                                                                             \
  obx_status_t __wrap_OBX_AllocSession(const obx_sess_info_t *, uint8_t scn, uint16_t *p_psm,                   \
                                       obx_client_cback_t *, obx_handle_t *p_handle) {                          \
    opptest::g_log.push_back(opptest::fmt("OBX_AllocSession(scn %d, psm 0x%04x)", scn, *p_psm));               \
    if (*p_psm != 0 && opptest::g_alloc_psm != 0) *p_psm = opptest::g_alloc_psm;                                \
    *p_handle = opptest::g_alloc_status == OBX_STATUS_OK ? 0x81 : 0;                                            \
    return opptest::g_alloc_status;                                                                             \
  }                                                                                                             \
  obx_status_t __wrap_OBX_CreateSession(const BD_ADDR, uint16_t mtu, bool srm, uint32_t, obx_handle_t handle,   \
                                        obx_packet_t *p_pkt) {                                                  \
    opptest::g_log.push_back(opptest::fmt("OBX_CreateSession(%d, mtu %d, srm %d)", handle, mtu, srm));         \
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);                                                                   \
    return OBX_STATUS_OK;                                                                                       \
  }                                                                                                             \
  obx_status_t __wrap_OBX_PutReq(obx_handle_t handle, bool final, obx_packet_t *p_pkt) {                       \
    QXTEST_OPP_LOG_PKT("OBX_PutReq", handle, final, p_pkt);                                                     \
    return OBX_STATUS_OK;                                                                                       \
  }                                                                                                             \
  obx_status_t __wrap_OBX_GetReq(obx_handle_t handle, bool final, obx_packet_t *p_pkt) {                       \
    QXTEST_OPP_LOG_PKT("OBX_GetReq", handle, final, p_pkt);                                                     \
    return OBX_STATUS_OK;                                                                                       \
  }                                                                                                             \
  obx_status_t __wrap_OBX_DisconnectReq(obx_handle_t handle, obx_packet_t *p_pkt) {                            \
    QXTEST_OPP_LOG_PKT("OBX_DisconnectReq", handle, 0, p_pkt);                                                  \
    return OBX_STATUS_OK;                                                                                       \
  }                                                                                                             \
  QXTEST_OPP_RSP_WRAP(OBX_ConnectRsp)                                                                           \
  QXTEST_OPP_RSP_WRAP(OBX_PutRsp)                                                                               \
  QXTEST_OPP_RSP_WRAP(OBX_GetRsp)                                                                               \
  QXTEST_OPP_RSP_WRAP(OBX_AbortRsp)                                                                             \
  QXTEST_OPP_RSP_WRAP(OBX_DisconnectRsp)                                                                        \
  QXTEST_OPP_RSP_WRAP(OBX_ActionRsp)                                                                            \
  obx_status_t __wrap_OBX_StartServer(const obx_start_params_t *p, obx_handle_t *p_handle) {                   \
    opptest::g_log.push_back(opptest::fmt("OBX_StartServer(scn %d, psm 0x%04x, mtu %d)", p->scn, p->psm,       \
                                          p->mtu));                                                             \
    *p_handle = 1;                                                                                              \
    return OBX_STATUS_OK;                                                                                       \
  }                                                                                                             \
  obx_status_t __wrap_OBX_StopServer(obx_handle_t handle) {                                                     \
    opptest::g_log.push_back(opptest::fmt("OBX_StopServer(%d)", handle));                                     \
    return OBX_STATUS_OK;                                                                                       \
  }                                                                                                             \
  bool __wrap_SDP_ServiceSearchAttributeRequest(const BD_ADDR a, tSDP_DISC_DB *, tSDP_DISC_DONE_CBACK *) {      \
    opptest::g_log.push_back(opptest::fmt("SDP search(%02x)", a[5]));                                         \
    return opptest::g_sdp_start_ok;                                                                             \
  }                                                                                                             \
  bool __wrap_BTM_SetSecurityLevel(bool orig, const char *name, uint8_t service, uint16_t level, uint16_t psm,  \
                                   uint32_t proto, uint32_t chan) {                                             \
    opptest::g_log.push_back(opptest::fmt("BTM_SetSecurityLevel(%d, \"%s\", %d, 0x%02x, 0x%04x, %u, %u)", orig,  \
                                          name, service, level, psm, proto, chan));                             \
    return true;                                                                                                \
  }                                                                                                             \
  uint8_t __wrap_BTM_SecClrService(uint8_t service) {                                                           \
    opptest::g_log.push_back(opptest::fmt("BTM_SecClrService(%d)", service));                                  \
    return 1;                                                                                                   \
  }                                                                                                             \
  uint8_t __wrap_BTM_AllocateSCN(void) { return 5; }                                                            \
  bool __wrap_BTM_FreeSCN(uint8_t scn) {                                                                        \
    opptest::g_log.push_back(opptest::fmt("BTM_FreeSCN(%d)", scn));                                            \
    return true;                                                                                                \
  }                                                                                                             \
  uint16_t __wrap_L2CA_AllocatePSM(void) { return 0x1003; }                                                     \
  const char *__wrap_BTM_SecReadDevName(const BD_ADDR) { return opptest::g_dev_name.c_str(); }                  \
  bool __wrap_utl_set_device_class(tBTA_UTL_COD *p_cod, uint8_t cmd) {                                          \
    opptest::g_log.push_back(opptest::fmt("cod(0x%04x, %d)", p_cod->service, cmd));                            \
    return true;                                                                                                \
  }                                                                                                             \
  void __real_bta_fs_co_open(const char *p_path, int oflags, uint32_t size, uint16_t evt, uint8_t app_id);        \
  void __wrap_bta_fs_co_open(const char *p_path, int oflags, uint32_t size, uint16_t evt, uint8_t app_id) {       \
    if (p_path != nullptr && !opptest::g_open_refused.empty() && opptest::g_open_refused == p_path) {           \
      bta_fs_ci_open(-1, BTA_FS_CO_EACCES, 0, evt);                                                             \
      return;                                                                                                   \
    }                                                                                                           \
    __real_bta_fs_co_open(p_path, oflags, size, evt, app_id);                                                   \
  }                                                                                                             \
  void __wrap_bta_sys_add_uuid(uint16_t u) { opptest::g_log.push_back(opptest::fmt("add_uuid %04x", u)); }    \
  void __wrap_bta_sys_remove_uuid(uint16_t u) { opptest::g_log.push_back(opptest::fmt("remove_uuid %04x", u)); } \
  void __wrap_bta_sys_conn_open(uint8_t id, uint8_t app, BD_ADDR a) {                                           \
    opptest::g_log.push_back(opptest::fmt("conn_open(%d, %d, %02x)", id, app, a[5]));                          \
  }                                                                                                             \
  void __wrap_bta_sys_conn_close(uint8_t id, uint8_t app, BD_ADDR a) {                                          \
    opptest::g_log.push_back(opptest::fmt("conn_close(%d, %d, %02x)", id, app, a[5]));                         \
  }                                                                                                             \
  void __wrap_bta_sys_busy(uint8_t id, uint8_t app, BD_ADDR) {                                                  \
    opptest::g_log.push_back(opptest::fmt("busy(%d, %d)", id, app));                                           \
  }                                                                                                             \
  void __wrap_bta_sys_idle(uint8_t id, uint8_t app, BD_ADDR) {                                                  \
    opptest::g_log.push_back(opptest::fmt("idle(%d, %d)", id, app));                                           \
  }                                                                                                             \
  }
