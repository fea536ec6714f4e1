// ctest: WRAP=btif_transfer_context,btif_enable_service,btif_disable_service,btif_queue_connect,btif_queue_advance,BTA_HdEnable,BTA_HdDisable,BTA_HdRegisterApp,BTA_HdUnregisterApp,BTA_HdConnect,BTA_HdDisconnect,BTA_HdAddDevice,BTA_HdRemoveDevice,BTA_HdSendReport,BTA_HdReportError,BTA_HdVirtualCableUnplug
// The HID device HAL on its own: its slots and their refusals, the layer's
// events copied at the hand-over and turned into calls of the caller's
// table (held back here until the source is overwritten, so that a copy
// that still points into the source is seen), the connect queue's call,
// and the table kept until a cleanup's disable has been reported.
#include <gtest/gtest.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "bt_hd.h"
#include "bta_api.h"
#include "bta_hd_api.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_trace.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "text_format.h"

extern "C" void bte_hd_evt(tBTA_HD_EVT event, tBTA_HD *p_data);

namespace {

using qxtest::fmt;
using Log = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

Log g_log;
// One held hand-over. It owns p_buf, a GKI buffer that run_btif frees once the callback has
// returned.
struct HandOver {
  tBTIF_CBACK *cb;
  uint16_t event;
  char *p_buf;
};
std::deque<HandOver> g_handovers;
int g_queue_result = 0;

// Log lines show an address by its last byte alone, so this host appears as 42.
const BD_ADDR kHost = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

// The caller's table.
void app_state(int state) { g_log.push_back(fmt("application_state_cb(%d)", state)); }
void conn_state(const uint8_t *bd, int state) { g_log.push_back(fmt("connection_state_cb(%02x, %d)", bd[5], state)); }
void get_report(uint8_t type, uint8_t id, uint16_t size) {
  g_log.push_back(fmt("get_report_cb(%d, %d, %d)", type, id, size));
}
// The bytes are read through p at the moment of the call, so the line shows what the pointer leads
// to then, not what it held when the event was raised.
void set_report(uint8_t type, uint8_t id, uint16_t len, const uint8_t *p) {
  std::string s = fmt("set_report_cb(%d, %d, %d,", type, id, len);
  for (uint16_t i = 0; i < len; ++i) s += fmt(" %02x", p[i]);
  g_log.push_back(s + ")");
}
void set_protocol(uint8_t protocol) { g_log.push_back(fmt("set_protocol_cb(%d)", protocol)); }
void intr_data(uint8_t id, uint16_t len, const uint8_t *p) {
  std::string s = fmt("intr_data_cb(%d, %d,", id, len);
  for (uint16_t i = 0; i < len; ++i) s += fmt(" %02x", p[i]);
  g_log.push_back(s + ")");
}
void vc_unplug() { g_log.push_back("vc_unplug_cb"); }

// The HAL keeps a pointer to the table it is given, so the table must outlive the case. The
// entries are positional and have to follow the order of the struct, with its size first.
const bt_hid_device_callbacks_t kTable = {sizeof(bt_hid_device_callbacks_t), app_state, conn_state, get_report,
                                          set_report, set_protocol, intr_data, vc_unplug};

}  // namespace

extern "C" {
// The hand-over as the BTIF task's would copy it, run when the test says.
int __wrap_btif_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                 tBTIF_COPY_CBACK *p_copy) {
  // Logged before the copy is made, so this line comes ahead of whatever the held half logs. The
  // size is what the caller asked for, including bytes placed behind the record.
  g_log.push_back(fmt("hand-over %d (%d bytes)", event, param_len));
  auto *p = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(param_len)));
  // An event with a pointer inside needs its own copy function, which takes the destination before
  // the source. A plain memcpy would carry over the pointer and leave it aimed at the caller's
  // bytes.
  if (p_copy != nullptr)
    p_copy(event, p, p_params);
  else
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
// The queue runs the request at once when it answers 0.
int __wrap_btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t cb) {
  g_log.push_back(fmt("btif_queue_connect(%04x, %02x)", uuid, bda[5]));
  // Running the request inside the call puts its lines straight after the queue's own. With any
  // other answer the callback is not run, and only the queue's line is logged.
  if (g_queue_result == 0) {
    BD_ADDR copy;
    memcpy(copy, bda, BD_ADDR_LEN);
    cb(copy, uuid, false);
  }
  return g_queue_result;
}
int __wrap_btif_queue_advance(const BD_ADDR bda, uint16_t uuid) {
  g_log.push_back(fmt("btif_queue_advance(%02x, %04x)", bda[5], uuid));
  return 0;
}
void __wrap_BTA_HdEnable(tBTA_HD_CBACK *cb) { g_log.push_back(cb == bte_hd_evt ? "BTA_HdEnable(bte_hd_evt)" : "BTA_HdEnable"); }
void __wrap_BTA_HdDisable(void) { g_log.push_back("BTA_HdDisable"); }
// One rate is taken from the incoming QoS and one latency from the outgoing, so swapped arguments
// show: register_app gives 800 and 12000, while a swap would log 900 and 11250.
void __wrap_BTA_HdRegisterApp(const tBTA_HD_APP_INFO *a, const tBTA_HD_QOS_INFO *in, const tBTA_HD_QOS_INFO *out) {
  g_log.push_back(fmt("BTA_HdRegisterApp(%s, %s, %s, 0x%02x, %d, %u, %u)", a->p_name, a->p_description,
                      a->p_provider, a->subclass, a->descriptor_len, in->token_rate, out->access_latency));
}
void __wrap_BTA_HdUnregisterApp(void) { g_log.push_back("BTA_HdUnregisterApp"); }
void __wrap_BTA_HdConnect(void) { g_log.push_back("BTA_HdConnect"); }
void __wrap_BTA_HdDisconnect(void) { g_log.push_back("BTA_HdDisconnect"); }
void __wrap_BTA_HdAddDevice(const BD_ADDR a) { g_log.push_back(fmt("BTA_HdAddDevice(%02x)", a[5])); }
void __wrap_BTA_HdRemoveDevice(const BD_ADDR a) { g_log.push_back(fmt("BTA_HdRemoveDevice(%02x)", a[5])); }
void __wrap_BTA_HdSendReport(const tBTA_HD_REPORT *r) {
  g_log.push_back(fmt("BTA_HdSendReport(intr %d, type %d, id %d, len %d)", r->use_intr, r->type, r->id, r->len));
}
void __wrap_BTA_HdReportError(uint8_t e) { g_log.push_back(fmt("BTA_HdReportError(%d)", e)); }
void __wrap_BTA_HdVirtualCableUnplug(void) { g_log.push_back("BTA_HdVirtualCableUnplug"); }
}

namespace {

// Each case starts with fresh pools and an empty log. The helpers build on each other, from
// enabled to registered to connected, and each empties the log at its end, so a case sees only its
// own lines. The HAL's state outlives the fixture, which is why TearDown has to walk it back.
class BtifHdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure here leaves SetUp before hd_ is set, and TearDown then skips the HAL because the
    // pointer is still null.
    ASSERT_EQ(GKI_init(), 0);
    g_log.clear();
    g_handovers.clear();
    g_queue_result = 0;
    saved_level_ = btif_trace_level;
    btif_trace_level = BT_TRACE_LEVEL_DEBUG;
    hd_ = static_cast<const bt_hid_device_interface_t *>(btif_hd_get_interface());
    // Taken before any hand-over, so a held buffer that is not freed shows up as a difference in
    // TearDown.
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    // Leave the HAL without a table for the next case.
    if (hd_ != nullptr) {
      // A case may end in any state. The table is dropped only when the disable that follows a
      // cleanup is reported, so cleanup alone would leave this case's table set for the next one.
      // Each event also drains the queue, so its buffers are back before the pools are compared.
      event_status(BTA_HD_ENABLE_EVT, BTA_HD_OK);
      hd_->cleanup();
      event_status(BTA_HD_DISABLE_EVT, BTA_HD_OK);
    }
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    btif_trace_level = saved_level_;
    GKI_shutdown();
  }
  static Log take() {
    // The swap leaves the log empty, so each look covers only the lines since the last one.
    Log out;
    out.swap(g_log);
    return out;
  }
  // Runs the held hand-overs as the BTIF task would, then frees them.
  static void run_btif() {
    while (!g_handovers.empty()) {
      HandOver h = g_handovers.front();
      // The entry is copied out and removed before its callback runs, so a callback that hands
      // over again only appends, and the loop takes that up too.
      g_handovers.pop_front();
      h.cb(h.event, h.p_buf);
      GKI_freebuf(h.p_buf);
    }
  }
  // The event's own record stays intact until the held half has run, so this helper cannot show a
  // copy that still points into the source. Cases that check this call bte_hd_evt and run_btif
  // themselves.
  static void event(tBTA_HD_EVT ev, tBTA_HD data) {
    bte_hd_evt(ev, &data);
    run_btif();
  }
  static void event_status(tBTA_HD_EVT ev, uint8_t status) {
    tBTA_HD d{};
    d.status = status;
    event(ev, d);
  }
  static tBTA_HD conn() {
    tBTA_HD d{};
    memcpy(d.conn.bda, kHost, BD_ADDR_LEN);
    return d;
  }
  void enabled() {
    ASSERT_EQ(hd_->size, sizeof(bt_hid_device_interface_t));
    ASSERT_EQ(hd_->init(&kTable), 0);
    event_status(BTA_HD_ENABLE_EVT, BTA_HD_OK);
    take();
  }
  int register_app() {
    const uint8_t desc[] = {0x05, 0x01, 0x85, 0x03, 0xC0};
    bthd_app_param_t app{"Keyboard", "Head unit keys", "Maker", 0x40, desc, sizeof(desc)};
    bthd_qos_param_t in{1, 800, 9, 0, 11250, 0xFFFFFFFF};
    bthd_qos_param_t out{1, 900, 9, 0, 12000, 0xFFFFFFFF};
    return hd_->register_app(&app, &in, &out);
  }
  void registered() {
    enabled();
    ASSERT_EQ(register_app(), 0);
    // A zeroed record counts as a successful registration; a failed one needs its status set to
    // BTA_HD_ERROR.
    tBTA_HD d{};
    event(BTA_HD_REGISTER_APP_EVT, d);
    take();
  }
  void connected() {
    registered();
    event(BTA_HD_OPEN_EVT, conn());
    take();
  }

  const bt_hid_device_interface_t *hd_ = nullptr;
  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

TEST_F(BtifHdTest, InitEnablesTheServiceAndItsEventsReportTheApplicationState) {
  ASSERT_EQ(hd_->init(&kTable), 0);
  EXPECT_EQ(take(), (Log{"btif_enable_service(30)"}));
  EXPECT_EQ(register_app(), 2) << "before the service is enabled";
  event_status(BTA_HD_ENABLE_EVT, BTA_HD_ERROR);
  EXPECT_EQ(take(), (Log{"hand-over 0 (1 bytes)", "application_state_cb(3)"}));
  EXPECT_EQ(register_app(), 2) << "after a failed enable";
  event_status(BTA_HD_ENABLE_EVT, BTA_HD_OK);
  EXPECT_EQ(take(), (Log{"hand-over 0 (1 bytes)", "application_state_cb(0)"}));
  EXPECT_EQ(btif_hd_execute_service(true), 0);
  EXPECT_EQ(btif_hd_execute_service(false), 0);
  EXPECT_EQ(take(), (Log{"BTA_HdEnable(bte_hd_evt)", "BTA_HdDisable"}));
}

TEST_F(BtifHdTest, SlotsRefuseWhatTheirStateDoesNotAllow) {
  enabled();
  EXPECT_EQ(hd_->unregister_app(), 2);
  EXPECT_EQ(hd_->connect(kHost), 2);
  EXPECT_EQ(hd_->disconnect(), 2);
  // A null pointer with length 0 gets the state's refusal, 2, not the 7 that a bad report gets
  // once registered.
  EXPECT_EQ(hd_->send_report(1, 0, 0, nullptr), 2);
  EXPECT_EQ(hd_->report_error(1), 2);
  EXPECT_EQ(hd_->virtual_cable_unplug(), 2);
  EXPECT_EQ(take(), Log{});
  EXPECT_EQ(register_app(), 0);
  EXPECT_EQ(take(), (Log{"BTA_HdRegisterApp(Keyboard, Head unit keys, Maker, 0x40, 5, 800, 12000)"}));
  tBTA_HD reg{};
  event(BTA_HD_REGISTER_APP_EVT, reg);
  EXPECT_EQ(take(), (Log{"hand-over 2 (" + std::to_string(sizeof(tBTA_HD_REG_STATUS)) + " bytes)",
                         "application_state_cb(2)"}));
  EXPECT_EQ(register_app(), 4) << "registered twice";
  EXPECT_EQ(hd_->connect(kHost), 0);
  EXPECT_EQ(take(), (Log{"btif_queue_connect(1124, 42)", "BTA_HdAddDevice(42)", "BTA_HdConnect",
                         "connection_state_cb(42, 1)"}));
  // The open ends the queue's attempt while connecting.
  event(BTA_HD_OPEN_EVT, conn());
  // The advance is logged before the hand-over, so it is made in bte_hd_evt itself and not in the
  // held half.
  EXPECT_EQ(take(), (Log{"btif_queue_advance(42, 1124)", "hand-over 4 (7 bytes)", "connection_state_cb(42, 0)"}));
  EXPECT_EQ(hd_->connect(kHost), 5) << "connected";
  event(BTA_HD_CLOSE_EVT, conn());
  EXPECT_EQ(take(), (Log{"hand-over 5 (7 bytes)", "connection_state_cb(42, 2)"}));
  g_queue_result = 4;
  EXPECT_EQ(hd_->connect(kHost), 4) << "the queue's own answer";
  EXPECT_EQ(take(), (Log{"btif_queue_connect(1124, 42)"}));
}

// Type 4 goes out on the interrupt channel as type 1, while 7 goes on control as type 3 and 2 as
// type 2. A registered application is enough; no connection is opened here.
TEST_F(BtifHdTest, ReportsGoOnTheChannelTheirTypeNamesAndLongOnesAreRefused) {
  registered();
  // One byte more than the longest report accepted: 64 passes and 65 answers 7, as does a null
  // pointer with a length of 3. Refused reports leave no line.
  const uint8_t data[65] = {};
  EXPECT_EQ(hd_->send_report(4, 5, 8, data), 0);
  EXPECT_EQ(hd_->send_report(7, 5, 8, data), 0);
  EXPECT_EQ(hd_->send_report(2, 0, 64, data), 0);
  EXPECT_EQ(hd_->send_report(4, 5, 65, data), 7);
  EXPECT_EQ(hd_->send_report(4, 5, 3, nullptr), 7);
  EXPECT_EQ(take(), (Log{"BTA_HdSendReport(intr 1, type 1, id 5, len 8)", "BTA_HdSendReport(intr 0, type 3, id 5, len 8)",
                         "BTA_HdSendReport(intr 0, type 2, id 0, len 64)"}));
  EXPECT_EQ(hd_->report_error(3), 0);
  EXPECT_EQ(hd_->virtual_cable_unplug(), 0);
  EXPECT_EQ(hd_->disconnect(), 0);
  // Still accepted after the unplug and disconnect requests, since the registration ends with the
  // layer's event and not with a request.
  EXPECT_EQ(hd_->unregister_app(), 0);
  EXPECT_EQ(take(), (Log{"BTA_HdReportError(3)", "BTA_HdVirtualCableUnplug", "BTA_HdDisconnect", "BTA_HdUnregisterApp"}));
}

TEST_F(BtifHdTest, EveryEventReachesItsSlotWithCopiedBytes) {
  connected();
  uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
  tBTA_HD d{};
  d.get_report = {3, 5, 64};
  event(BTA_HD_GET_REPORT_EVT, d);
  EXPECT_EQ(take(), (Log{"hand-over 6 (4 bytes)", "get_report_cb(3, 5, 64)"}));

  // The source is overwritten before the BTIF task runs: the slot sees the
  // copy.
  d = {};
  // The length is 3 although the array holds 4 bytes, so the hand-over is the record's size plus 3
  // and the 44 must not appear.
  d.set_report = {2, 6, 3, bytes};
  bte_hd_evt(BTA_HD_SET_REPORT_EVT, &d);
  memset(bytes, 0xEE, sizeof(bytes));
  d = {};
  run_btif();
  EXPECT_EQ(take(), (Log{fmt("hand-over 7 (%zu bytes)", sizeof(tBTA_HD_SET_REPORT) + 3),
                         "set_report_cb(2, 6, 3, 11 22 33)"}));
  uint8_t more[2] = {0x0A, 0x0B};
  d.intr_data = {9, 2, more};
  bte_hd_evt(BTA_HD_INTR_DATA_EVT, &d);
  memset(more, 0xEE, sizeof(more));
  run_btif();
  EXPECT_EQ(take(), (Log{fmt("hand-over 9 (%zu bytes)", sizeof(tBTA_HD_INTR_DATA) + 2),
                         "intr_data_cb(9, 2, 0a 0b)"}));
  d = {};
  d.set_protocol = 0;
  event(BTA_HD_SET_PROTOCOL_EVT, d);
  EXPECT_EQ(take(), (Log{"hand-over 8 (1 bytes)", "set_protocol_cb(0)"}));

  // The device is removed first, then the disconnected state is reported, and the unplug callback
  // comes last.
  event(BTA_HD_VC_UNPLUG_EVT, conn());
  EXPECT_EQ(take(), (Log{"hand-over 10 (7 bytes)", "BTA_HdRemoveDevice(42)", "connection_state_cb(42, 2)",
                         "vc_unplug_cb"}));
  // Disconnected now: a connect goes to the queue again.
  EXPECT_EQ(hd_->connect(kHost), 0);
  take();

  event_status(BTA_HD_UNREGISTER_APP_EVT, BTA_HD_OK);
  EXPECT_EQ(take(), (Log{"hand-over 3 (1 bytes)", "application_state_cb(1)"}));
  EXPECT_EQ(hd_->unregister_app(), 2);
}

// A second register_app answers 0 here, where a successful registration would make it answer 4.
TEST_F(BtifHdTest, AFailedRegistrationReportsNotRegisteredAndCanBeRetried) {
  enabled();
  ASSERT_EQ(register_app(), 0);
  tBTA_HD d{};
  d.reg_status.status = BTA_HD_ERROR;
  event(BTA_HD_REGISTER_APP_EVT, d);
  EXPECT_EQ(take().back(), "application_state_cb(1)");
  EXPECT_EQ(register_app(), 0);
}

TEST_F(BtifHdTest, UnknownEventsAreLoggedAndMissingSlotsSkippedWithAnAssertionLine) {
  enabled();
  qxtest::LogCapture logs;
  event_status(42, 0);
  EXPECT_TRUE(logs.contains("unknown event (42)")) << logs.dump();
  // The HAL keeps the table past this case's body (TearDown uses it).
  static bt_hid_device_callbacks_t holes;
  holes = kTable;
  holes.application_state_cb = nullptr;
  // The old table is held until the disable is reported, so the new one is given only after that.
  hd_->cleanup();
  event_status(BTA_HD_DISABLE_EVT, BTA_HD_OK);
  take();
  ASSERT_EQ(hd_->init(&holes), 0);
  event_status(BTA_HD_ENABLE_EVT, BTA_HD_OK);
  // The enable still crosses the hand-over; only the empty slot's call is missing.
  EXPECT_EQ(take(), (Log{"btif_enable_service(30)", "hand-over 0 (1 bytes)"}));
  EXPECT_TRUE(logs.contains("BTIF_HD btif_hd_upstreams_evt(")) << logs.dump();
  EXPECT_TRUE(logs.contains("ASSERT: (0) Callback is NULL(")) << logs.dump();
  // Others still reach their slots.
  event(BTA_HD_OPEN_EVT, conn());
  EXPECT_EQ(take().back(), "connection_state_cb(42, 0)");
}

TEST_F(BtifHdTest, CleanupKeepsTheTableUntilTheDisableIsReported) {
  // Starting from connected leaves a close and an unregistration to arrive after cleanup, and both
  // must still reach the table.
  connected();
  hd_->cleanup();
  EXPECT_EQ(take(), (Log{"btif_disable_service(30)"}));
  event(BTA_HD_CLOSE_EVT, conn());
  event_status(BTA_HD_UNREGISTER_APP_EVT, BTA_HD_OK);
  event_status(BTA_HD_DISABLE_EVT, BTA_HD_OK);
  EXPECT_EQ(take(), (Log{"hand-over 5 (7 bytes)", "connection_state_cb(42, 2)", "hand-over 3 (1 bytes)",
                         "application_state_cb(1)", "hand-over 1 (1 bytes)", "application_state_cb(3)"}));
  qxtest::LogCapture logs;
  // This enable comes after the disable was reported, so the hand-over happens but finds no table
  // to call.
  event_status(BTA_HD_ENABLE_EVT, BTA_HD_OK);
  EXPECT_EQ(take(), (Log{"hand-over 0 (1 bytes)"})) << "the table is forgotten";
  EXPECT_TRUE(logs.contains("Callback is NULL"));
  // Enabled again after a successful disable, with a table: connect is taken.
  ASSERT_EQ(hd_->init(&kTable), 0);
  event_status(BTA_HD_ENABLE_EVT, BTA_HD_OK);
  ASSERT_EQ(register_app(), 0);
  tBTA_HD reg{};
  event(BTA_HD_REGISTER_APP_EVT, reg);
  take();
  EXPECT_EQ(hd_->connect(kHost), 0);
}

// No init comes before this, so the removal needs neither a table nor an enabled service.
TEST_F(BtifHdTest, RemovingADeviceReachesTheLayer) {
  btif_hd_remove_device(kHost);
  EXPECT_EQ(take(), (Log{"BTA_HdRemoveDevice(42)"}));
}

}  // namespace
