// ctest: WRAP=bta_sys_sendmsg,HID_DevInit,HID_DevRegister,HID_DevDeregister,HID_DevSetSecurityLevel,HID_DevSendReport,HID_DevVirtualCableUnplug,HID_DevPlugDevice,HID_DevUnplugDevice,HID_DevConnect,HID_DevDisconnect,HID_DevSetIncomingPolicy,HID_DevReportError,HID_DevGetDevice,HID_DevSetIncomingQos,HID_DevSetOutgoingQos,SDP_CreateRecord,bta_sys_add_uuid,bta_sys_remove_uuid,bta_sys_busy,bta_sys_idle,bta_sys_conn_open,bta_sys_conn_close
// The HID device module on its own: every cell of its state table, the
// deferred disable, the unplug sent by the device, the registration and
// its failures with the real SDP database, the reading of the host's
// requests (short ones refused), the report ids of sent reports and the
// descriptor scan.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "hd_direct_world.h"

QXTEST_HD_DIRECT_WRAPS()

namespace hdtest {
namespace {

using Bytes = std::vector<uint8_t>;

// The helpers climb the state table one state at a time: registered() goes from INIT to IDLE, and
// connected() builds on it to reach CONN. The state check in each catches a step that was dropped
// or failed, since a refused registration stays in INIT. Both end with take(), so the first log a
// test reads holds its own calls and none from the set-up.
class BtaHdTest : public HdDirectWorld {
 protected:
  // Enabled, then a keyboard registered and its log taken.
  void registered(bool with_ids = false) {
    enable();
    register_app(with_ids);
    ASSERT_EQ(bta_hd_cb.sm_state, BTA_HD_IDLE_ST);
    take();
  }
  void connected(bool with_ids = false) {
    registered(with_ids);
    protocol(HID_DHOST_EVT_OPEN);
    ASSERT_EQ(bta_hd_cb.sm_state, BTA_HD_CONN_ST);
    take();
  }
};

/* ---- The state table ---- */

// The action each row of the table runs, as the log shows it (from a
// block with no record, no stored host and no report ids).
const std::map<std::string, Log> kActionLogs = {
    {"register",
     {"add_uuid 1124", "HID_DevSetIncomingQos", "HID_DevSetOutgoingQos", "HID_DevSetIncomingPolicy(1)",
      "evt 2 {0, in use 0, 00}"}},
    {"unregister", {"HID_DevSetIncomingPolicy(0)", "evt 3 {0}"}},
    {"unregister after close",
     {"conn_close(20, 1, 42)", "evt 5 {42}", "HID_DevSetIncomingPolicy(0)", "evt 3 {0}"}},
    {"connect", {"HID_DevConnect"}},
    {"disconnect", {"HID_DevDisconnect"}},
    {"add device", {"HID_DevPlugDevice(42)"}},
    {"remove device", {"HID_DevUnplugDevice(42)"}},
    {"send report", {"HID_DevSendReport(1, 2, 0, 3)", "busy(20, 1)", "idle(20, 1)"}},
    {"report error", {"HID_DevReportError(3)"}},
    {"virtual-cable unplug", {"HID_DevVirtualCableUnplug", "busy(20, 1)", "idle(20, 1)"}},
    {"open", {"HID_DevPlugDevice(42)", "conn_open(20, 1, 42)", "evt 4 {42}"}},
    {"close", {"conn_close(20, 1, 42)", "evt 5 {42}"}},
    {"interrupt data", {"evt 9 {id 0, len 2}"}},
    {"get report", {"evt 6 {type 3, id 0, size 0}"}},
    {"set report", {"evt 7 {type 2, id 0, len 1}"}},
    {"set protocol", {"evt 8 {1}"}},
    {"unplug done", {"conn_close(20, 1, 42)", "HID_DevUnplugDevice(42)", "evt 10 {42}"}},
    {"suspend", {"idle(20, 1)"}},
    {"exit suspend", {"busy(20, 1)", "idle(20, 1)"}},
};

// One cell of the table. The action is a key into kActionLogs, so several rows can share one
// expected log; a key missing there makes at() throw in the sweep. Where an action leaves the
// state alone, next repeats state.
struct Row {
  uint8_t state;
  uint16_t event;
  const char *action;
  uint8_t next;
};
// The rows the module lists; every other cell drops its event.
const Row kRows[] = {
    {BTA_HD_INIT_ST, BTA_HD_API_REGISTER_APP_EVT, "register", BTA_HD_IDLE_ST},
    {BTA_HD_INIT_ST, BTA_HD_API_ADD_DEVICE_EVT, "add device", BTA_HD_INIT_ST},
    {BTA_HD_INIT_ST, BTA_HD_API_REMOVE_DEVICE_EVT, "remove device", BTA_HD_INIT_ST},
    {BTA_HD_IDLE_ST, BTA_HD_API_UNREGISTER_APP_EVT, "unregister", BTA_HD_INIT_ST},
    {BTA_HD_IDLE_ST, BTA_HD_API_CONNECT_EVT, "connect", BTA_HD_IDLE_ST},
    {BTA_HD_IDLE_ST, BTA_HD_API_ADD_DEVICE_EVT, "add device", BTA_HD_IDLE_ST},
    {BTA_HD_IDLE_ST, BTA_HD_API_REMOVE_DEVICE_EVT, "remove device", BTA_HD_IDLE_ST},
    {BTA_HD_IDLE_ST, BTA_HD_API_SEND_REPORT_EVT, "send report", BTA_HD_IDLE_ST},
    {BTA_HD_IDLE_ST, BTA_HD_INT_OPEN_EVT, "open", BTA_HD_CONN_ST},
    {BTA_HD_IDLE_ST, BTA_HD_INT_CLOSE_EVT, "close", BTA_HD_IDLE_ST},
    {BTA_HD_CONN_ST, BTA_HD_API_UNREGISTER_APP_EVT, "disconnect", BTA_HD_TRANSIENT_TO_INIT_ST},
    {BTA_HD_CONN_ST, BTA_HD_API_DISCONNECT_EVT, "disconnect", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_API_ADD_DEVICE_EVT, "add device", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_API_REMOVE_DEVICE_EVT, "remove device", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_API_SEND_REPORT_EVT, "send report", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_API_REPORT_ERROR_EVT, "report error", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_API_VC_UNPLUG_EVT, "virtual-cable unplug", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_INT_CLOSE_EVT, "close", BTA_HD_IDLE_ST},
    {BTA_HD_CONN_ST, BTA_HD_INT_INTR_DATA_EVT, "interrupt data", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_INT_GET_REPORT_EVT, "get report", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_INT_SET_REPORT_EVT, "set report", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_INT_SET_PROTOCOL_EVT, "set protocol", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_INT_VC_UNPLUG_EVT, "unplug done", BTA_HD_IDLE_ST},
    {BTA_HD_CONN_ST, BTA_HD_INT_SUSPEND_EVT, "suspend", BTA_HD_CONN_ST},
    {BTA_HD_CONN_ST, BTA_HD_INT_EXIT_SUSPEND_EVT, "exit suspend", BTA_HD_CONN_ST},
    {BTA_HD_TRANSIENT_TO_INIT_ST, BTA_HD_INT_CLOSE_EVT, "unregister after close", BTA_HD_INIT_ST},
    {BTA_HD_TRANSIENT_TO_INIT_ST, BTA_HD_INT_VC_UNPLUG_EVT, "unregister after close", BTA_HD_INIT_ST},
};

// Posts the message of `event` as its own sender would, with data that
// each action reads without fault.
void post_event(uint16_t event) {
  // These payloads give the values in kActionLogs. The low two bits of a request's first byte are
  // the report type: 0x43 gives type 3, and 0x52 gives type 2 with 0xAA as its one data byte. The
  // block has no report ids, so both interrupt bytes count as data: id 0, len 2.
  static const Bytes kIntr = {0x01, 0x02};
  static const Bytes kGet = {0x43};
  static const Bytes kSet = {0x52, 0xAA};
  static const uint8_t kReport[3] = {1, 2, 3};
  switch (event) {
    case BTA_HD_API_REGISTER_APP_EVT: {
      // The descriptor, app and qos are locals that are gone before run_hd_posted() handles the
      // message, so the call has to take what it needs from them before it returns.
      const uint8_t desc[] = {0x05, 0x01, 0xC0};
      tBTA_HD_APP_INFO app{"K", "D", "P", 0x40, sizeof(desc), desc};
      tBTA_HD_QOS_INFO qos{};
      BTA_HdRegisterApp(&app, &qos, &qos);
      return;
    }
    case BTA_HD_API_UNREGISTER_APP_EVT: return BTA_HdUnregisterApp();
    case BTA_HD_API_CONNECT_EVT: return BTA_HdConnect();
    case BTA_HD_API_DISCONNECT_EVT: return BTA_HdDisconnect();
    case BTA_HD_API_ADD_DEVICE_EVT: return BTA_HdAddDevice(kHost);
    case BTA_HD_API_REMOVE_DEVICE_EVT: return BTA_HdRemoveDevice(kHost);
    case BTA_HD_API_SEND_REPORT_EVT: {
      // Logged as HID_DevSendReport(1, 2, 0, 3): the false flag gives channel 1, type 2 and length
      // 3 go through, and id 7 turns into 0 because the cleared block has neither report ids nor
      // boot mode.
      tBTA_HD_REPORT rpt{false, 2, 7, 3, kReport};
      return BTA_HdSendReport(&rpt);
    }
    case BTA_HD_API_REPORT_ERROR_EVT: return BTA_HdReportError(3);
    case BTA_HD_API_VC_UNPLUG_EVT: return BTA_HdVirtualCableUnplug();
    // From here on the events come from the protocol layer, so they enter through its callback and
    // not through an API call. Events that carry no bytes pass a null buffer; the set protocol
    // event has its value in the data argument, and that 1 comes back in "evt 8 {1}".
    case BTA_HD_INT_OPEN_EVT: return bta_hd_cback(kHost, HID_DHOST_EVT_OPEN, 0, nullptr);
    case BTA_HD_INT_CLOSE_EVT: return bta_hd_cback(kHost, HID_DHOST_EVT_CLOSE, 0, nullptr);
    case BTA_HD_INT_INTR_DATA_EVT: return bta_hd_cback(kHost, HID_DHOST_EVT_DATA, 0, hd_buf(kIntr));
    case BTA_HD_INT_GET_REPORT_EVT: return bta_hd_cback(kHost, HID_DHOST_EVT_GET_REPORT, 0, hd_buf(kGet));
    case BTA_HD_INT_SET_REPORT_EVT: return bta_hd_cback(kHost, HID_DHOST_EVT_SET_REPORT, 0, hd_buf(kSet));
    case BTA_HD_INT_SET_PROTOCOL_EVT: return bta_hd_cback(kHost, HID_DHOST_EVT_SET_PROTOCOL, 1, nullptr);
    case BTA_HD_INT_VC_UNPLUG_EVT: return bta_hd_cback(kHost, HID_DHOST_EVT_VC_UNPLUG, 0, nullptr);
    case BTA_HD_INT_SUSPEND_EVT: return bta_hd_cback(kHost, HID_DHOST_EVT_SUSPEND, 0, nullptr);
    case BTA_HD_INT_EXIT_SUSPEND_EVT: return bta_hd_cback(kHost, HID_DHOST_EVT_EXIT_SUSPEND, 0, nullptr);
    // Nothing is posted for an event without a sender here, and the sweep's check for exactly one
    // posted message then fails. A new event in the swept range needs a case above.
    default: break;
  }
}

// Sweeps each state against each event. A pair found in kRows must log its action and store the
// next state; a pair not found must log nothing and keep its state.
TEST_F(BtaHdTest, EveryCellRunsItsActionAndStoresItsStateOthersDropTheirEvent) {
  for (uint8_t state = 0; state < BTA_HD_NUM_STATES; ++state) {
    // Relies on the event numbers running without a gap from register to disable, with enable and
    // disable as the last ones; the branch on BTA_HD_API_ENABLE_EVT below depends on the same
    // order.
    for (uint16_t event = BTA_HD_API_REGISTER_APP_EVT; event <= BTA_HD_API_DISABLE_EVT; ++event) {
      const Row *row = nullptr;
      for (const Row &r : kRows)
        if (r.state == state && r.event == event) row = &r;
      // Every cell starts from a zeroed block, so a record handle, stored host or pending flag
      // left by the cell before cannot alter the log. The callback and the state have to be set
      // after the clearing; without the callback there would be no "evt" lines to compare.
      memset(&bta_hd_cb, 0, sizeof(bta_hd_cb));
      bta_hd_cb.p_cback = hd_cback;
      bta_hd_cb.sm_state = state;
      // Handle 0 deletes all records. The handle that an earlier register cell stored went with
      // the memset, so its record can no longer be deleted by number.
      SDP_DeleteRecord(0);
      take();
      if (event >= BTA_HD_API_ENABLE_EVT) {
        // The handler takes these; the table has nothing for them.
        tBTA_HD_DATA msg{};
        msg.hdr.event = event;
        bta_hd_sm_execute(event, &msg);
      } else {
        post_event(event);
        // A sender posts its one message whatever the state. Whether the event is dropped is
        // decided when the message runs, not when it is sent.
        ASSERT_EQ(g_posted.size(), 1u) << event;
        run_hd_posted();
      }
      const Log want = row != nullptr ? kActionLogs.at(row->action) : Log{};
      // The low byte is the event's number within the module; the high byte holds the module's id
      // and would only blur the message.
      EXPECT_EQ(take(), want) << "state " << int(state) << " event " << (event & 0xFF);
      EXPECT_EQ(bta_hd_cb.sm_state, row != nullptr ? row->next : state)
          << "state " << int(state) << " event " << (event & 0xFF);
    }
  }
}

// An unknown protocol event is stopped in the callback, before the queue. This differs from a
// known event in the wrong state, which is posted and then dropped by the table. The values are 9,
// the first number past exit suspend, and 0xFF, the largest that fits a byte.
TEST_F(BtaHdTest, ProtocolEventsBeyondExitSuspendAreDroppedWithTheirBuffer) {
  connected();
  const Bytes bytes = {0x01};
  bta_hd_cback(kHost, 9, 0, hd_buf(bytes));
  bta_hd_cback(kHost, 0xFF, 0, hd_buf(bytes));
  EXPECT_TRUE(g_posted.empty());
  EXPECT_EQ(take(), Log{});
}

/* ---- Enable, disable ---- */

TEST_F(BtaHdTest, EnableAndDisableReportTheProtocolsAnswers) {
  // The protocol's result is handed on unchanged: 1 from HID_DevRegister becomes "evt 0 {1}". The
  // second enable below follows this failed one with no disable between them.
  g_register_result = 1;
  BTA_HdEnable(hd_cback);
  run_hd_posted();
  EXPECT_EQ(take(), (Log{"HID_DevInit", "HID_DevSetSecurityLevel(0x36)", "HID_DevRegister", "evt 0 {1}"}));
  g_register_result = HID_SUCCESS;
  enable();
  register_app(false);
  take();
  g_deregister_result = 1;
  BTA_HdDisable();
  run_hd_posted();
  // Disabling from IDLE withdraws the UUID and the record without running the unregister action,
  // so there is no policy call and no "evt 3". A failing HID_DevDeregister is reported but stops
  // nothing: the record and the callback are gone all the same.
  EXPECT_EQ(take(), (Log{"remove_uuid 1124", "HID_DevDeregister", "evt 1 {1}"}));
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(bta_hd_cb.p_cback, nullptr);
}

// While a host is connected, disable can only ask for the disconnect and wait in the transient
// state; the close event then finishes the work. The callback has to last until "evt 1" is out and
// is cleared after it.
TEST_F(BtaHdTest, DisableWhileConnectedClosesThenUnregistersThenDisables) {
  connected();
  BTA_HdDisable();
  run_hd_posted();
  EXPECT_EQ(take(), (Log{"HID_DevDisconnect"}));
  EXPECT_EQ(bta_hd_cb.sm_state, BTA_HD_TRANSIENT_TO_INIT_ST);
  protocol(HID_DHOST_EVT_CLOSE);
  // "remove_uuid 1124" appears here but not in kActionLogs, because here a real registration left
  // a record to withdraw, while the sweep runs on a block without one.
  EXPECT_EQ(take(), (Log{"conn_close(20, 1, 42)", "evt 5 {42}", "HID_DevSetIncomingPolicy(0)", "remove_uuid 1124",
                         "evt 3 {0}", "HID_DevDeregister", "evt 1 {0}"}));
  EXPECT_EQ(bta_hd_cb.sm_state, BTA_HD_INIT_ST);
  EXPECT_EQ(bta_hd_cb.p_cback, nullptr);
  EXPECT_EQ(records(), 0u);
}

// The protocol layer reports a plain close even when the device itself sent the unplug. The module
// remembers its own request and turns that close into "unplug done": the host is unplugged and
// event 10 takes the place of event 5.
TEST_F(BtaHdTest, AnUnplugSentByTheDeviceMakesTheCloseAnUnplug) {
  connected();
  BTA_HdVirtualCableUnplug();
  run_hd_posted();
  take();
  protocol(HID_DHOST_EVT_CLOSE);
  EXPECT_EQ(take(), (Log{"conn_close(20, 1, 42)", "HID_DevUnplugDevice(42)", "evt 10 {42}"}));
  // Only that close: the next one is a close again.
  protocol(HID_DHOST_EVT_OPEN);
  take();
  protocol(HID_DHOST_EVT_CLOSE);
  EXPECT_EQ(take(), (Log{"conn_close(20, 1, 42)", "evt 5 {42}"}));
}

/* ---- Registration ---- */

TEST_F(BtaHdTest, RegistrationPublishesTheRecordAndASecondOneIsIgnored) {
  enable();
  // Makes the protocol layer report a stored host, which the registration event passes on as "in
  // use 1, 42"; without one it reads "in use 0, 00".
  g_plugged = true;
  register_app(true);
  EXPECT_EQ(take(), (Log{"add_uuid 1124", "HID_DevSetIncomingQos", "HID_DevSetOutgoingQos",
                         "HID_DevSetIncomingPolicy(1)", "evt 2 {0, in use 1, 42}"}));
  EXPECT_EQ(records(), 1u);
  // The first registration moved the module to IDLE, which has no row for this event. The message
  // is dropped, and the application gets no event, not even a failure.
  register_app(true);
  EXPECT_EQ(take(), Log{});
  EXPECT_EQ(records(), 1u);
}

// Each failure must leave the module in INIT with no handle, since that is the state in which a
// registration is accepted. The cases follow one another on a single enable, so each is also a
// retry after the one before.
TEST_F(BtaHdTest, ARegistrationWithoutARecordFailsLeavesNothingAndCanBeRetried) {
  enable();
  // Status 1 is the whole log: a failed registration adds no UUID and sets neither QoS nor
  // incoming policy.
  const Log failed = {"evt 2 {1, in use 0, 00}"};
  struct Case {
    const char *name;
    uint16_t desc_len;
    bool fail_create;
  };
  const Case cases[] = {
      {"descriptor of 2049 bytes, not copied", 2049, false},
      {"descriptor of 252 bytes, refused by the protocol", 252, false},
      {"no record to be had", 0, true},
  };
  for (const Case &c : cases) {
    g_fail_create = c.fail_create;
    register_app(false, c.desc_len);
    EXPECT_EQ(take(), failed) << c.name;
    EXPECT_EQ(records(), 0u) << c.name;
    EXPECT_EQ(bta_hd_cb.sdp_handle, 0u) << c.name;
    EXPECT_EQ(bta_hd_cb.sm_state, BTA_HD_INIT_ST) << c.name;
  }
  g_fail_create = false;
  // 251 bytes is the longest descriptor that still gets a record, one less than the 252 refused
  // above. The create failure has to be switched off first, or this would fail for that reason
  // instead.
  register_app(false, 251);
  EXPECT_EQ(take().back(), "evt 2 {0, in use 0, 00}");
  EXPECT_EQ(records(), 1u);
}

/* ---- The host's requests ---- */

enum Mode { kPlain, kIds, kBoot };

// The header byte and the data field are kept in step: 0x4B is 0x43 with bit 3 set, the bit that
// announces a buffer size, and it goes with data 1.
struct RequestCase {
  const char *name;
  Mode mode;
  uint8_t event;  // HID_DHOST_EVT_GET_REPORT or _SET_REPORT
  uint32_t data;  // 1: a buffer size follows
  Bytes bytes;
  Log want;
  // Stays empty for get reports, refused requests and set reports of length 0.
  Bytes data_bytes = {};  // a set report's data as the event carried it
};

// 4 is the HANDSHAKE result for an invalid parameter. It is sent in place of the event, so the
// application hears nothing of the request.
const std::string kRefused = "HID_DevReportError(4)";

TEST_F(BtaHdTest, RequestsAreReadWithinTheirLengthAndShortOnesRefused) {
  // A get report needs 1 byte, plus 1 for an id when the descriptor has ids, plus 2 when a size
  // follows; boot mode adds no id. A set report needs 1, plus 1 for an id with ids or in boot
  // mode. The size is little-endian: 0x40, 0x01 is 0x40 + 256 = 320. With ids, {0x4B, 0x05, 0x40}
  // is refused because 0x05 is the id and half the size is missing.
  const RequestCase cases[] = {
      {"get, 1 byte", kPlain, HID_DHOST_EVT_GET_REPORT, 0, {0x43}, {"evt 6 {type 3, id 0, size 0}"}},
      {"get, size bit, 1 byte", kPlain, HID_DHOST_EVT_GET_REPORT, 1, {0x4B}, {kRefused}},
      {"get, size bit, 2 bytes", kPlain, HID_DHOST_EVT_GET_REPORT, 1, {0x4B, 0x40}, {kRefused}},
      {"get, size bit, 3 bytes", kPlain, HID_DHOST_EVT_GET_REPORT, 1, {0x4B, 0x40, 0x01},
       {"evt 6 {type 3, id 0, size 320}"}},
      {"get, ids, 1 byte", kIds, HID_DHOST_EVT_GET_REPORT, 0, {0x43}, {kRefused}},
      {"get, ids, 2 bytes", kIds, HID_DHOST_EVT_GET_REPORT, 0, {0x43, 0x05}, {"evt 6 {type 3, id 5, size 0}"}},
      {"get, ids, size bit, 2 bytes", kIds, HID_DHOST_EVT_GET_REPORT, 1, {0x4B, 0x05}, {kRefused}},
      {"get, ids, size bit, 3 bytes", kIds, HID_DHOST_EVT_GET_REPORT, 1, {0x4B, 0x05, 0x40}, {kRefused}},
      {"get, ids, size bit, 4 bytes", kIds, HID_DHOST_EVT_GET_REPORT, 1, {0x4B, 0x05, 0x40, 0x00},
       {"evt 6 {type 3, id 5, size 64}"}},
      {"get, boot, 1 byte", kBoot, HID_DHOST_EVT_GET_REPORT, 0, {0x41}, {"evt 6 {type 1, id 0, size 0}"}},
      {"set, 1 byte", kPlain, HID_DHOST_EVT_SET_REPORT, 0, {0x52}, {"evt 7 {type 2, id 0, len 0}"}},
      {"set, 2 bytes", kPlain, HID_DHOST_EVT_SET_REPORT, 0, {0x52, 0xAA}, {"evt 7 {type 2, id 0, len 1}"}, {0xAA}},
      {"set, ids, 1 byte", kIds, HID_DHOST_EVT_SET_REPORT, 0, {0x52}, {kRefused}},
      {"set, ids, 2 bytes", kIds, HID_DHOST_EVT_SET_REPORT, 0, {0x52, 0x05}, {"evt 7 {type 2, id 5, len 0}"}},
      {"set, ids, 4 bytes", kIds, HID_DHOST_EVT_SET_REPORT, 0, {0x53, 0x05, 0xAA, 0xBB},
       {"evt 7 {type 3, id 5, len 2}"}, {0xAA, 0xBB}},
      {"set, boot, 1 byte", kBoot, HID_DHOST_EVT_SET_REPORT, 0, {0x52}, {kRefused}},
      {"set, boot, 2 bytes", kBoot, HID_DHOST_EVT_SET_REPORT, 0, {0x52, 0x01}, {"evt 7 {type 2, id 1, len 0}"}},
  };
  for (const RequestCase &c : cases) {
    // Boot cases register the descriptor without ids, so an id read in them comes from the mode
    // alone.
    connected(c.mode == kIds);
    if (c.mode == kBoot) {
      protocol(HID_DHOST_EVT_SET_PROTOCOL, BTA_HD_PROTOCOL_BOOT_MODE);
      ASSERT_EQ(take(), (Log{"evt 8 {0}"}));
    }
    // A refused request brings no event to overwrite these bytes, so those of the case before
    // would be compared.
    g_event_bytes.clear();
    protocol(c.event, c.data, &c.bytes);
    EXPECT_EQ(take(), c.want) << c.name;
    EXPECT_EQ(g_event_bytes, c.data_bytes) << c.name;
    // Disabling a connected module waits for the close, so the close has to be played before the
    // next round can enable and register again.
    BTA_HdDisable();
    run_hd_posted();
    protocol(HID_DHOST_EVT_CLOSE);
    take();
  }
}

// Unlike the requests, interrupt data arrives without a header byte. 07 10 20 is therefore id 0
// with three bytes in report mode and id 7 with two in boot mode, and going back to report mode
// restores the first reading.
TEST_F(BtaHdTest, InterruptDataTakesItsFirstByteAsTheIdWithIdsOrInBootMode) {
  const Bytes bytes = {0x07, 0x10, 0x20};
  connected(false);
  protocol(HID_DHOST_EVT_DATA, 0, &bytes);
  EXPECT_EQ(take(), (Log{"evt 9 {id 0, len 3}"}));
  EXPECT_EQ(g_event_bytes, bytes);
  protocol(HID_DHOST_EVT_SET_PROTOCOL, BTA_HD_PROTOCOL_BOOT_MODE);
  take();
  protocol(HID_DHOST_EVT_DATA, 0, &bytes);
  EXPECT_EQ(take(), (Log{"evt 9 {id 7, len 2}"}));
  EXPECT_EQ(g_event_bytes, (Bytes{0x10, 0x20}));
  protocol(HID_DHOST_EVT_SET_PROTOCOL, BTA_HD_PROTOCOL_REPORT_MODE);
  take();
  protocol(HID_DHOST_EVT_DATA, 0, &bytes);
  EXPECT_EQ(take(), (Log{"evt 9 {id 0, len 3}"}));
}

/* ---- Sent reports ---- */

TEST_F(BtaHdTest, ASentReportCarriesItsIdOnlyWithIdsOrInBootMode) {
  const uint8_t data[64] = {};
  struct Case {
    bool with_ids;
    bool boot;
    tBTA_HD_REPORT report;
    std::string want;
  };
  // The leading flag picks the channel, the first number logged: true gives 2, false gives 1. Id 5
  // is replaced by 0 in the first case, which has neither ids nor boot mode. The last case also
  // sends 64 bytes, the longest report accepted.
  const Case cases[] = {
      {false, false, {true, 1, 5, 8, data}, "HID_DevSendReport(2, 1, 0, 8)"},
      {true, false, {true, 1, 5, 8, data}, "HID_DevSendReport(2, 1, 5, 8)"},
      {false, true, {false, 3, 5, 64, data}, "HID_DevSendReport(1, 3, 5, 64)"},
  };
  for (const Case &c : cases) {
    connected(c.with_ids);
    if (c.boot) protocol(HID_DHOST_EVT_SET_PROTOCOL, BTA_HD_PROTOCOL_BOOT_MODE);
    take();
    BTA_HdSendReport(&c.report);
    run_hd_posted();
    EXPECT_EQ(take(), (Log{c.want, "busy(20, 1)", "idle(20, 1)"}));
    BTA_HdDisable();
    run_hd_posted();
    protocol(HID_DHOST_EVT_CLOSE);
    take();
  }
}

TEST_F(BtaHdTest, AReportLongerThan64BytesIsNotPosted) {
  const uint8_t data[65] = {};
  // One byte over the limit. The length is checked in the API call itself, before anything is
  // posted, so the test needs neither an enabled module nor a connection.
  tBTA_HD_REPORT report{true, 1, 0, 65, data};
  BTA_HdSendReport(&report);
  EXPECT_TRUE(g_posted.empty());
}

/* ---- The descriptor scan ---- */

TEST(BtaHdDescriptorScan, FindsReportIdItemsOnlyAsTagsAndNeverReadsPastTheEnd) {
  struct Case {
    const char *name;
    Bytes desc;
    bool found;
  };
  // The low two bits of a short item's first byte give its data size, 0, 1, 2 or 4 bytes, so 0x87
  // skips four and 0x86 two. A long item is 0xFE, a size, a tag, then the data: {0xFE, 0x02, 0x10,
  // 0x85, 0x85} takes 3 + 2 = 5 bytes, and a 0x85 at index 5 is a tag again. A 0x85 counts only if
  // its own data byte is there too.
  const Case cases[] = {
      {"empty", {}, false},
      {"a Report ID item", {0x05, 0x01, 0x85, 0x03, 0xC0}, true},
      {"0x85 as data of a 4-byte item", {0x87, 0x85, 0x85, 0x85, 0x85, 0xC0}, false},
      {"0x85 as data of a 2-byte item", {0x86, 0x85, 0x85}, false},
      {"a tag after a 4-byte item", {0x87, 0x00, 0x00, 0x00, 0x00, 0x85, 0x02}, true},
      {"0x85 inside a long item", {0xFE, 0x02, 0x10, 0x85, 0x85}, false},
      {"a tag after a long item", {0xFE, 0x02, 0x10, 0x85, 0x85, 0x85, 0x04}, true},
      {"a Report ID item cut off at the end", {0x05, 0x01, 0x85}, false},
      {"a 2-byte item cut off, 0x85 past the end", {0x06, 0x85}, false},
      {"a long item without its size", {0xA1, 0x01, 0xFE}, false},
      {"a long item cut off", {0xFE, 0x05, 0x00, 0x85}, false},
  };
  // The empty case passes a null pointer with length 0, so the scan has to test the length before
  // it reads a byte.
  for (const Case &c : cases) {
    // The vector holds exactly the descriptor: a read past it is seen.
    EXPECT_EQ(bta_hd_desc_has_report_id(c.desc.empty() ? nullptr : c.desc.data(),
                                        static_cast<uint16_t>(c.desc.size())),
              c.found)
        << c.name;
  }
}

}  // namespace
}  // namespace hdtest
