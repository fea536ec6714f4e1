// A world for the HID device module in one process without a stack task:
// the module's messages caught where they are posted (the test program
// names bta_sys_sendmsg and the protocol's calls in its "// ctest: WRAP="
// line and expands QXTEST_HD_DIRECT_WRAPS()), run on the test's thread as
// the stack task runs them; the protocol's calls, the power-manager and EIR
// notifications and the module's events all go to one log, in order. The
// SDP database is the real one. Every case ends with every pool back at its
// baseline.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bta_hd_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hidd_api.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "text_format.h"

namespace hdtest {

using Log = std::vector<std::string>;

// Holds messages in the order they were posted, filled by __wrap_bta_sys_sendmsg. A pointer here
// owns its GKI buffer until run_hd_posted takes it out; what a case leaves behind is freed in
// TearDown.
inline std::deque<BT_HDR *> g_posted;
// Shared by hd_cback and the wrapped calls, so one comparison checks both what was called and in
// which order. It lives outside the fixture because the wraps are plain C functions with no
// fixture to reach.
inline Log g_log;
// What the protocol's steered calls answer.
inline tHID_STATUS g_register_result = HID_SUCCESS;
// The wrap logs the call before it returns this value, so a refused call still shows in g_log.
inline tHID_STATUS g_deregister_result = HID_SUCCESS;
// While false, __wrap_HID_DevGetDevice returns 1 and leaves the caller's address untouched; while
// true it copies kHost there.
inline bool g_plugged = false;  // HID_DevGetDevice finds a host
// When set, the wrap returns 0 without entering the real SDP_CreateRecord, so records() does not
// grow.
inline bool g_fail_create = false;  // SDP_CreateRecord gives no record
// The last event's report bytes, copied while the event ran.
inline std::vector<uint8_t> g_event_bytes;

using qxtest::fmt;

// Turns each module event into exactly one log line that starts with its number. Where the number
// is written into the format (2, 6, 7, 8, 9), it has to match the enum value by hand. Addresses
// are cut to their last byte in hex, so kHost shows as 42.
inline void hd_cback(tBTA_HD_EVT event, tBTA_HD *p) {
  switch (event) {
    // These events are read through the status member alone; an enable with status 0 becomes "evt
    // 0 {0}", the line enable() waits for.
    case BTA_HD_ENABLE_EVT:
    case BTA_HD_DISABLE_EVT:
    case BTA_HD_UNREGISTER_APP_EVT:
      g_log.push_back(fmt("evt %d {%d}", event, p->status));
      break;
    // Status 0, in use 1 and an address ending in 0x42 would read "evt 2 {0, in use 1, 42}".
    case BTA_HD_REGISTER_APP_EVT:
      g_log.push_back(fmt("evt 2 {%d, in use %d, %02x}", p->reg_status.status, p->reg_status.in_use,
                             p->reg_status.bda[5]));
      break;
    case BTA_HD_OPEN_EVT:
    case BTA_HD_CLOSE_EVT:
    case BTA_HD_VC_UNPLUG_EVT:
      g_log.push_back(fmt("evt %d {%02x}", event, p->conn.bda[5]));
      break;
    case BTA_HD_GET_REPORT_EVT:
      g_log.push_back(fmt("evt 6 {type %d, id %d, size %d}", p->get_report.report_type,
                             p->get_report.report_id, p->get_report.buffer_size));
      break;
    case BTA_HD_SET_REPORT_EVT:
      // The bytes are copied because p_data is only borrowed: run_hd_posted may free the message
      // behind it as soon as the handler returns. The log line carries just the length, so a test
      // checks the content through g_event_bytes.
      g_event_bytes.assign(p->set_report.p_data, p->set_report.p_data + p->set_report.len);
      g_log.push_back(fmt("evt 7 {type %d, id %d, len %d}", p->set_report.report_type, p->set_report.report_id,
                             p->set_report.len));
      break;
    case BTA_HD_SET_PROTOCOL_EVT:
      g_log.push_back(fmt("evt 8 {%d}", p->set_protocol));
      break;
    case BTA_HD_INTR_DATA_EVT:
      // assign replaces what an earlier event left, so after several reports in one run only the
      // last one's bytes remain, and a report of length 0 leaves the vector empty.
      g_event_bytes.assign(p->intr_data.p_data, p->intr_data.p_data + p->intr_data.len);
      g_log.push_back(fmt("evt 9 {id %d, len %d}", p->intr_data.report_id, p->intr_data.len));
      break;
    // An event without a case of its own is still logged by number, so one that a test did not
    // expect breaks an exact comparison of the log.
    default:
      g_log.push_back(fmt("evt %d", event));
      break;
  }
}

// Every message posted so far runs on this thread, as the stack task runs
// it; also those posted meanwhile.
inline void run_hd_posted() {
  // The queue is tested again after each message, which is what picks up messages a handler posts
  // while it runs.
  while (!g_posted.empty()) {
    BT_HDR *p_msg = g_posted.front();
    // Taken out before the handler runs, so a message that gets freed is no longer in the queue
    // for TearDown to free a second time.
    g_posted.pop_front();
    // A true result means the handler is done with the buffer and it is freed here; on false the
    // buffer stays the module's business, and freeing it here could release it twice.
    if (bta_hd_hdl_event(p_msg)) GKI_freebuf(p_msg);
  }
}

// A buffer as the protocol hands it over: the bytes at an offset.
inline BT_HDR *hd_buf(const std::vector<uint8_t> &bytes) {
  // Room for the header, 8 bytes of offset and the payload: 3 bytes of payload ask for
  // sizeof(BT_HDR) + 11. The sum must fit in 16 bits.
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + bytes.size())));
  // Only offset and len are filled in; the other header fields stay as GKI_getbuf left them.
  p->offset = 8;
  p->len = static_cast<uint16_t>(bytes.size());
  // An empty vector may give a null data(), which memcpy does not allow even for a length of 0.
  if (!bytes.empty()) memcpy(p->data + p->offset, bytes.data(), bytes.size());
  return p;
}

// The one peer of this world: protocol() raises its events for it, and __wrap_HID_DevGetDevice
// reports it. Log lines name it by the final 0x42.
inline const BD_ADDR kHost = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

// The usual path of a case is enable(), register_app(), then protocol() for what the peer does,
// with take() between the steps to compare the log. The helpers are static because the state they
// touch is global, which also means only one world can exist at a time.
class HdDirectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    // GKI comes first because the buffers depend on it; a failed assertion leaves SetUp at once.
    ASSERT_EQ(GKI_init(), 0);
    sdp_init();
    // The module's control block is global and would otherwise carry the previous case's state
    // into this one.
    memset(&bta_hd_cb, 0, sizeof(bta_hd_cb));
    g_posted.clear();
    g_log.clear();
    g_event_bytes.clear();
    // The steered answers return to success here, so a case that sets a failure does not affect
    // the next one.
    g_register_result = HID_SUCCESS;
    g_deregister_result = HID_SUCCESS;
    g_plugged = false;
    g_fail_create = false;
    saved_level_ = appl_trace_level;
    // At debug level the module's trace statements are carried out too, not skipped by the level
    // check.
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    // Measured last, so that whatever the initialisation above holds belongs to the baseline and
    // is not taken for a leak in TearDown.
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    // Messages posted but never run still hold buffers and would count against the baseline below.
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
    appl_trace_level = saved_level_;
    bta_sys_deregister(BTA_ID_HD);
    // Handle 0 stands for all records, so those a case did not remove go too.
    SDP_DeleteRecord(0);
    // An expectation and not an assertion, so that GKI_shutdown still runs when the pools differ.
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    GKI_shutdown();
  }
  static Log take() {
    // Swapping empties g_log in the same step, so each take() returns only the lines since the one
    // before.
    Log out;
    out.swap(g_log);
    return out;
  }
  static void enable() {
    // The comparison below is exact and covers the whole log, so call this with the log empty. A
    // mismatch ends only this helper; a caller that must stop as well has to check for the fatal
    // failure itself.
    BTA_HdEnable(hd_cback);
    run_hd_posted();
    ASSERT_EQ(take(), (Log{"HID_DevInit", "HID_DevSetSecurityLevel(0x36)", "HID_DevRegister", "evt 0 {0}"}));
  }
  // A keyboard whose descriptor has or lacks a Report ID item.
  static void register_app(bool with_ids, uint16_t desc_len = 0) {
    // The two lists differ only in the pair 0x85, 0x05, which makes 9 bytes with IDs and 7
    // without.
    std::vector<uint8_t> desc = with_ids ? std::vector<uint8_t>{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x05, 0xC0}
                                         : std::vector<uint8_t>{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};
    // 0 keeps the natural length. A larger value pads with zero bytes, so 600 with IDs gives the 9
    // bytes and 591 zeros; a value below the natural length cuts the descriptor short.
    if (desc_len != 0) desc.resize(desc_len, 0x00);
    // app points into the local desc, which stays alive while the posted registration is run
    // below.
    tBTA_HD_APP_INFO app{"Keyboard", "Head unit keys", "Maker", 0x40, static_cast<uint16_t>(desc.size()),
                         desc.data()};
    tBTA_HD_QOS_INFO qos{1, 800, 9, 0, 11250, 0xFFFFFFFF};
    // The same QoS values serve both directions. Unlike enable(), the log is left for the caller
    // to take and judge.
    BTA_HdRegisterApp(&app, &qos, &qos);
    run_hd_posted();
  }
  // A protocol event as the protocol raises it.
  static void protocol(uint8_t event, uint32_t data = 0, const std::vector<uint8_t> *bytes = nullptr) {
    // No bytes means a null buffer, while an empty vector means a real buffer with len 0; the two
    // reach the module as different cases. The buffer is handed over and not freed here, so one
    // that is never released shows up in the pool check.
    bta_hd_cback(kHost, event, data, bytes != nullptr ? hd_buf(*bytes) : nullptr);
    run_hd_posted();
  }
  // Counts the real SDP server's records, so a test can see a record come and go without a log
  // line for it.
  static size_t records() { return sdp_cb.server_db.num_records; }

  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

}  // namespace hdtest

// Expand once per test program, at global scope, since it defines functions. The linker sends
// calls of a wrapped name to its __wrap_ version, and __real_ reaches the original, used here just
// for SDP_CreateRecord. The wrapped HID calls raise no event by themselves: after HID_DevConnect
// nothing follows until the test calls protocol(). Arguments without a name, such as the report
// bytes and the QoS values, are not logged, and HID_DevGetDevice, SDP_CreateRecord and
// bta_sys_sendmsg leave no line at all.
#define QXTEST_HD_DIRECT_WRAPS()                                                                               \
  extern "C" {                                                                                                 \
  void __wrap_bta_sys_sendmsg(void *p_msg) { hdtest::g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }       \
  void __wrap_HID_DevInit(void) { hdtest::g_log.push_back("HID_DevInit"); }                                    \
  tHID_STATUS __wrap_HID_DevRegister(tHID_DEV_CBACK *) {                                                       \
    hdtest::g_log.push_back("HID_DevRegister");                                                                \
    return hdtest::g_register_result;                                                                          \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevDeregister(void) {                                                                 \
    hdtest::g_log.push_back("HID_DevDeregister");                                                              \
    return hdtest::g_deregister_result;                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevSetSecurityLevel(uint8_t lvl) {                                                    \
    hdtest::g_log.push_back(hdtest::fmt("HID_DevSetSecurityLevel(0x%02x)", lvl));                           \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevSendReport(uint8_t ch, uint8_t type, uint8_t id, uint16_t len, const uint8_t *) {  \
    hdtest::g_log.push_back(hdtest::fmt("HID_DevSendReport(%d, %d, %d, %d)", ch, type, id, len));           \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevVirtualCableUnplug(void) {                                                         \
    hdtest::g_log.push_back("HID_DevVirtualCableUnplug");                                                      \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevPlugDevice(const BD_ADDR a) {                                                      \
    hdtest::g_log.push_back(hdtest::fmt("HID_DevPlugDevice(%02x)", a[5]));                                  \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevUnplugDevice(const BD_ADDR a) {                                                    \
    hdtest::g_log.push_back(hdtest::fmt("HID_DevUnplugDevice(%02x)", a[5]));                                \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevConnect(void) {                                                                    \
    hdtest::g_log.push_back("HID_DevConnect");                                                                 \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevDisconnect(void) {                                                                 \
    hdtest::g_log.push_back("HID_DevDisconnect");                                                              \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevSetIncomingPolicy(bool allow) {                                                    \
    hdtest::g_log.push_back(hdtest::fmt("HID_DevSetIncomingPolicy(%d)", allow));                            \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevReportError(uint8_t e) {                                                           \
    hdtest::g_log.push_back(hdtest::fmt("HID_DevReportError(%d)", e));                                      \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevGetDevice(BD_ADDR a) {                                                             \
    if (!hdtest::g_plugged) return 1;                                                                          \
    memcpy(a, hdtest::kHost, BD_ADDR_LEN);                                                                     \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevSetIncomingQos(uint8_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {        \
    hdtest::g_log.push_back("HID_DevSetIncomingQos");                                                          \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  tHID_STATUS __wrap_HID_DevSetOutgoingQos(uint8_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {        \
    hdtest::g_log.push_back("HID_DevSetOutgoingQos");                                                          \
    return HID_SUCCESS;                                                                                        \
  }                                                                                                            \
  uint32_t __real_SDP_CreateRecord(void);                                                                      \
  uint32_t __wrap_SDP_CreateRecord(void) { return hdtest::g_fail_create ? 0 : __real_SDP_CreateRecord(); }     \
  void __wrap_bta_sys_add_uuid(uint16_t u) { hdtest::g_log.push_back(hdtest::fmt("add_uuid %04x", u)); }    \
  void __wrap_bta_sys_remove_uuid(uint16_t u) { hdtest::g_log.push_back(hdtest::fmt("remove_uuid %04x", u)); } \
  void __wrap_bta_sys_busy(uint8_t id, uint8_t app, BD_ADDR) {                                                 \
    hdtest::g_log.push_back(hdtest::fmt("busy(%d, %d)", id, app));                                          \
  }                                                                                                            \
  void __wrap_bta_sys_idle(uint8_t id, uint8_t app, BD_ADDR) {                                                 \
    hdtest::g_log.push_back(hdtest::fmt("idle(%d, %d)", id, app));                                          \
  }                                                                                                            \
  void __wrap_bta_sys_conn_open(uint8_t id, uint8_t app, BD_ADDR a) {                                          \
    hdtest::g_log.push_back(hdtest::fmt("conn_open(%d, %d, %02x)", id, app, a[5]));                         \
  }                                                                                                            \
  void __wrap_bta_sys_conn_close(uint8_t id, uint8_t app, BD_ADDR a) {                                         \
    hdtest::g_log.push_back(hdtest::fmt("conn_close(%d, %d, %02x)", id, app, a[5]));                        \
  }                                                                                                            \
  }
