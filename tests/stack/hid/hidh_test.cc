// ctest: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer
// The HID host against devices played by the test: segmentation of long
// reports, the receive table, the send refusals and the repage loop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "btu.h"
#include "hid_world.h"
#include "hidh_api.h"
#include "hidh_int.h"

namespace hidtest {
namespace {

using namespace qxtest::hidp;

// The device that SetUp and fresh_host add. The strangers used further down differ from it in the
// fourth or fifth address byte, so none of them can be taken for it.
const BD_ADDR kDevice = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
// Channel ids of the two connections of one open. The control channel is requested first and gets
// the lower id, the interrupt channel the next one. The repage test reads the latest id as
// next_cid - 1 instead, because each new page gets a new one.
constexpr uint16_t kCtrl = 0x0041;
constexpr uint16_t kIntr = 0x0042;

// The callback given to HID_HostRegister. It stores events in g_lower.events, where take_events
// finds them, and leaves out the address because the handle already names the device.
void host_event(uint8_t handle, const BD_ADDR, uint8_t event, uint32_t data, BT_HDR *p_buf) {
  Event e{handle, event, data, {}};
  if (p_buf != nullptr) {
    // The payload is copied out before the buffer is freed: the callback owns p_buf, and the
    // stored event must outlive it.
    e.buf = sdu_of(p_buf);
    GKI_freebuf(p_buf);
  }
  g_lower.events.push_back(e);
}

// A caller's report: `n` bytes counting up, at offset 0 (no headroom).
BT_HDR *report_buf(uint16_t n) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + n)));
  p->offset = 0;
  p->len = n;
  p->event = 0;
  p->layer_specific = 0;
  // The cast makes the pattern wrap, so byte 256 is 0 again. The segmentation test compares with
  // the same cast.
  for (uint16_t i = 0; i < n; i++) p->data[i] = static_cast<uint8_t>(i);
  return p;
}

// Fixture with one registered host and one added, unconnected device. Tests drive the host through
// its L2CAP callbacks, cb(0x11) for control and cb(0x13) for interrupt, and read what it did from
// g_lower.
class HidHostTest : public HidWorld {
 protected:
  void SetUp() override {
    // The base world is set up before the first host call and torn down after the last one.
    // Registration comes before adding the device, whose handle the tests then use.
    HidWorld::SetUp();
    HID_HostInit();
    ASSERT_EQ(HID_HostRegister(host_event), HID_SUCCESS);
    ASSERT_EQ(HID_HostSetSecurityLevel("", 0x36), HID_SUCCESS);
    ASSERT_EQ(HID_HostAddDev(kDevice, HID_SEC_REQUIRED | HID_VIRTUAL_CABLE, &handle_), HID_SUCCESS);
  }
  void TearDown() override {
    HID_HostDeregister();
    HidWorld::TearDown();
  }

  // The host opens the device; the device configures with `device_mtu`.
  void open(uint16_t device_mtu) {
    // The order matters: the host asks for the interrupt channel only once the control channel has
    // passed security and is configured in both directions, so confirming 0x13 earlier would
    // answer a request not yet made. A failed ASSERT here leaves only this helper; the calling
    // test runs on.
    ASSERT_EQ(HID_HostOpenDev(handle_), HID_SUCCESS);
    cb(0x11).connect_cfm(kCtrl, L2CAP_CONN_OK);
    complete_security(BTM_SUCCESS);
    tL2CAP_CHNL_CFG peer = cfg_with_mtu(device_mtu), ok = cfg_result(0);
    cb(0x11).config_ind(kCtrl, &peer);
    cb(0x11).config_cfm(kCtrl, &ok);
    cb(0x13).connect_cfm(kIntr, L2CAP_CONN_OK);
    cb(0x13).config_ind(kIntr, &peer);
    cb(0x13).config_cfm(kIntr, &ok);
    // The open event is reported once, after the second channel is configured. Taking it here also
    // empties the list, so callers see only events that come later.
    ASSERT_EQ(take_events(), (std::vector<Event>{{handle_, HID_HDEV_EVT_OPEN, 0, {}}}));
  }
  // A fresh host with the device added (`mask`) and nothing else seen.
  void fresh_host(uint16_t mask = HID_SEC_REQUIRED) {
    // Clears the recorded calls and the played link state, so that nothing from an earlier table
    // row is counted. Unlike SetUp, this sets no security level.
    g_lower = Lower{};
    HID_HostInit();
    ASSERT_EQ(HID_HostRegister(host_event), HID_SUCCESS);
    // In a fresh host the first device gets handle 0, which is why the receive table can write 0
    // in its expected events.
    ASSERT_EQ(HID_HostAddDev(kDevice, mask, &handle_), HID_SUCCESS);
  }
  // The sizes and headers of what was written.
  static std::vector<std::pair<uint8_t, size_t>> shapes(const std::vector<Written> &w) {
    std::vector<std::pair<uint8_t, size_t>> out;
    // Each write becomes its header byte and the number of bytes after it. An empty write would
    // show as 0xFF with a wrapped size, which matches no expected row.
    for (const Written &x : w) out.emplace_back(x.sdu.empty() ? 0xFF : x.sdu[0], x.sdu.size() - 1);
    return out;
  }

  // Starts at a value other than the 0 the first device gets, so a handle that was never filled in
  // shows up.
  uint8_t handle_ = 0xFF;
};

// A packet holds the header and up to MTU - 1 report bytes. One that is exactly full means more
// follows, so a report that fills its last packet is closed by an empty DATC: at MTU 640, 1278
// bytes leave as 639, 639 and 0, while 638 bytes fit in one short DATA packet.
TEST_F(HidHostTest, LongReportsLeaveAsDataThenDatcOfMtuMinusOne) {
  struct Case {
    uint16_t mtu;
    uint16_t len;
    std::vector<std::pair<uint8_t, size_t>> packets;  // header, data bytes
  } cases[] = {
      {640, 1000, {{0xA2, 639}, {0xB2, 361}}},
      {640, 639, {{0xA2, 639}, {0xB2, 0}}},
      {640, 638, {{0xA2, 638}}},
      {640, 1278, {{0xA2, 639}, {0xB2, 639}, {0xB2, 0}}},
      {64, 63, {{0xA2, 63}, {0xB2, 0}}},
      {64, 64, {{0xA2, 63}, {0xB2, 1}}},
      {64, 10, {{0xA2, 10}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "mtu " << c.mtu << " len " << c.len);
    fresh_host();
    open(c.mtu);
    // The test keeps no pointer to the report buffer and does not free it after the call, here or
    // in the refusal tests.
    EXPECT_EQ(HID_HostWriteDev(handle_, HID_TRANS_DATA, HID_PAR_REP_TYPE_OUTPUT, 0, 0, report_buf(c.len)),
              HID_SUCCESS);
    const std::vector<Written> w = take_writes();
    EXPECT_EQ(shapes(w), c.packets);
    // The bytes arrive in order.
    Bytes joined;
    for (const Written &x : w) {
      EXPECT_EQ(x.cid, kIntr);
      // Skips the header byte, so that joined holds report bytes only.
      joined.insert(joined.end(), x.sdu.begin() + 1, x.sdu.end());
    }
    // An ASSERT, because the loop below indexes joined up to c.len.
    ASSERT_EQ(joined.size(), c.len);
    for (uint16_t i = 0; i < c.len; i++) ASSERT_EQ(joined[i], static_cast<uint8_t>(i));
    HID_HostDeregister();
  }
}

// These requests go out on the control channel, with the type in the header's high four bits and
// the parameter in the low four. GET_REPORT with parameter 0x09 gives 0x49, then report id 3, then
// 0x0140 low byte first. With parameter 0x01 and id 0, neither id nor size follows and the message
// is the single byte 0x41.
TEST_F(HidHostTest, RequestsCarryTheirTrailingBytes) {
  open(640);
  EXPECT_EQ(HID_HostWriteDev(handle_, HID_TRANS_SET_IDLE, 0, 0x7F, 0, nullptr), HID_SUCCESS);
  EXPECT_EQ(HID_HostWriteDev(handle_, HID_TRANS_GET_REPORT, 0x09, 0x0140, 3, nullptr), HID_SUCCESS);
  EXPECT_EQ(HID_HostWriteDev(handle_, HID_TRANS_GET_REPORT, 0x01, 0, 0, nullptr), HID_SUCCESS);
  EXPECT_EQ(HID_HostWriteDev(handle_, HID_TRANS_SET_PROTOCOL, 0, 0, 0, nullptr), HID_SUCCESS);
  EXPECT_EQ(HID_HostWriteDev(handle_, HID_TRANS_CONTROL, 5, 0, 0, nullptr), HID_SUCCESS);
  EXPECT_EQ(take_writes(), (std::vector<Written>{{kCtrl, {0x90, 0x7F}},
                                                 {kCtrl, {0x49, 0x03, 0x40, 0x01}},
                                                 {kCtrl, {0x41}},
                                                 {kCtrl, {0x70}},
                                                 {kCtrl, {0x15}}}));
}

TEST_F(HidHostTest, SendRefusals) {
  // Not connected.
  EXPECT_EQ(HID_HostWriteDev(handle_, HID_TRANS_DATA, 2, 0, 0, report_buf(4)), HID_ERR_NO_CONNECTION);
  // Only one device has been added, so 7 is a handle nobody was given. That is a parameter error,
  // unlike the known but unconnected device above.
  EXPECT_EQ(HID_HostWriteDev(7, HID_TRANS_DATA, 2, 0, 0, report_buf(4)), HID_ERR_INVALID_PARAM);
  open(640);
  // The rows share one open connection, so a refusal must not close it: later rows still expect
  // errors other than HID_ERR_NO_CONNECTION. A write that L2CAP refuses is reported to the caller
  // as congestion.
  struct Case {
    const char *name;
    uint8_t type;
    bool acl_up;
    bool congested;
    uint8_t write_result;
    tHID_STATUS expected;
  } cases[] = {
      {"link down", HID_TRANS_DATA, false, false, L2CAP_DW_SUCCESS, HID_ERR_NO_CONNECTION},
      {"congested", HID_TRANS_DATA, true, true, L2CAP_DW_SUCCESS, HID_ERR_CONGESTED},
      {"HANDSHAKE is no host message", HID_TRANS_HANDSHAKE, true, false, L2CAP_DW_SUCCESS, HID_ERR_INVALID_PARAM},
      {"DATC", HID_TRANS_DATAC, true, false, L2CAP_DW_SUCCESS, HID_ERR_INVALID_PARAM},
      {"reserved", 12, true, false, L2CAP_DW_SUCCESS, HID_ERR_INVALID_PARAM},
      {"refused write", HID_TRANS_DATA, true, false, L2CAP_DW_FAILED, HID_ERR_CONGESTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_lower.acl_up = c.acl_up;
    g_lower.write_result = c.write_result;
    // Called for each row, also with false, because the host remembers congestion between calls.
    // Without it the row after "congested" would still be refused for that reason.
    cb(0x13).congestion_status(kIntr, c.congested);
    // 700 bytes do not fit in one packet of MTU 640, so the report would need segmentation if it
    // were accepted.
    EXPECT_EQ(HID_HostWriteDev(handle_, c.type, 2, 0, 0, report_buf(700)), c.expected);
  }
}

// The channel decides between the INTR and CTRL events, and the event's data carries the header
// parameter, such as report type 1 or handshake result 3. HANDSHAKE is taken on either channel. Of
// the messages listed, only the virtual cable unplug makes the host disconnect.
TEST_F(HidHostTest, ReceiveTable) {
  struct Case {
    const char *name;
    uint16_t cid;
    Bytes sdu;
    std::vector<Event> events;
    bool disconnects;
  } cases[] = {
      {"HANDSHAKE 3", kCtrl, handshake(3), {{0, HID_HDEV_EVT_HANDSHAKE, 3, {}}}, false},
      {"HANDSHAKE on interrupt", kIntr, handshake(0), {{0, HID_HDEV_EVT_HANDSHAKE, 0, {}}}, false},
      {"DATA on interrupt", kIntr, data(1, {1, 0, 4}), {{0, HID_HDEV_EVT_INTR_DATA, 1, {1, 0, 4}}}, false},
      {"DATC on interrupt", kIntr, datc(1, {9}), {{0, HID_HDEV_EVT_INTR_DATC, 1, {9}}}, false},
      {"DATA on control", kCtrl, data(3, {7}), {{0, HID_HDEV_EVT_CTRL_DATA, 3, {7}}}, false},
      {"DATC on control", kCtrl, datc(2, {}), {{0, HID_HDEV_EVT_CTRL_DATC, 2, {}}}, false},
      {"virtual cable unplug", kCtrl, control(5), {{0, HID_HDEV_EVT_VC_UNPLUG, 0, {}}}, true},
      {"suspend is dropped", kCtrl, control(3), {}, false},
      {"GET_REPORT is dropped", kCtrl, get_report(1, 1), {}, false},
      {"SET_IDLE is dropped", kCtrl, set_idle(0), {}, false},
      {"type 2 is dropped", kCtrl, message(2, 0), {}, false},
      {"type 12 is dropped", kIntr, message(12, 1, {1}), {}, false},
      {"type 15 is dropped", kCtrl, message(15, 15), {}, false},
      {"empty SDU on control", kCtrl, {}, {}, false},
      {"empty SDU on interrupt", kIntr, {}, {}, false},
      {"unknown channel", 0x0070, data(1, {1}), {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_host();
    open(64);
    receive(c.cid, c.sdu);
    EXPECT_EQ(take_events(), c.events);
    EXPECT_EQ(!g_lower.disconnect_reqs.empty(), c.disconnects);
    // Dropped messages are dropped silently: the host does not answer a request such as GET_REPORT
    // with a HANDSHAKE.
    EXPECT_TRUE(g_lower.writes.empty());
    HID_HostDeregister();
  }
}

// A reconfiguration of a channel that is open, by the device or through
// our own request that L2CAP sends again after answering it, is answered
// and opens nothing: no second interrupt channel, no second open event.
// The device's request names no MTU, so its MTU stays: reports still leave
// on the interrupt channel the connection has, in packets of that MTU. The
// same while the interrupt channel is still being set up.
TEST_F(HidHostTest, AReconfigurationOfAnOpenChannelOpensNothingAgain) {
  for (const Reconfiguration &c : kReconfigurations) {
    SCOPED_TRACE(c.name);
    fresh_host();
    open(64);
    // open() left the requests for 0x11 and 0x13 here. After clearing them, whatever appears was
    // caused by the reconfiguration.
    g_lower.connect_reqs.clear();
    reconfigure(c.control ? 0x11 : 0x13, c.control ? kCtrl : kIntr, c.ours);
    EXPECT_EQ(g_lower.connect_reqs, std::vector<uint16_t>{}) << "a second interrupt channel";
    EXPECT_EQ(take_events(), std::vector<Event>{});
    EXPECT_EQ(hh_cb.devices[handle_].conn.conn_state, HID_CONN_STATE_CONNECTED);
    EXPECT_EQ(HID_HostWriteDev(handle_, HID_TRANS_DATA, HID_PAR_REP_TYPE_OUTPUT, 0, 0, report_buf(64)), HID_SUCCESS);
    const std::vector<Written> w = take_writes();
    // Shows that the MTU is still 64: the 64-byte report needs 63 + 1 bytes, while any larger MTU
    // would have let it leave in one packet.
    EXPECT_EQ(shapes(w), (std::vector<std::pair<uint8_t, size_t>>{{0xA2, 63}, {0xB2, 1}}));
    for (const Written &x : w) EXPECT_EQ(x.cid, kIntr);
    HID_HostDeregister();
  }

  // The device reconfigures the control channel while the interrupt
  // channel is being set up: that channel stays the only one.
  fresh_host();
  // Steps through the first half of open() by hand, to stop where the interrupt channel has been
  // requested but not yet confirmed.
  ASSERT_EQ(HID_HostOpenDev(handle_), HID_SUCCESS);
  cb(0x11).connect_cfm(kCtrl, L2CAP_CONN_OK);
  complete_security(BTM_SUCCESS);
  tL2CAP_CHNL_CFG peer = cfg_with_mtu(200), ok = cfg_result(0);
  cb(0x11).config_ind(kCtrl, &peer);
  cb(0x11).config_cfm(kCtrl, &ok);
  ASSERT_EQ(g_lower.connect_reqs, (std::vector<uint16_t>{0x11, 0x13}));
  // Both kinds of reconfiguration arrive in that state, first the device's, then our own. Either
  // could be mistaken for the control channel's first configuration and ask for 0x13 again.
  reconfigure(0x11, kCtrl, false);
  reconfigure(0x11, kCtrl, true);
  channel_up(cb(0x13), kIntr, 200);
  EXPECT_EQ(g_lower.connect_reqs, (std::vector<uint16_t>{0x11, 0x13}));
  EXPECT_EQ(take_events(), (std::vector<Event>{{handle_, HID_HDEV_EVT_OPEN, 0, {}}}));
}

// One open makes at most four attempts: the first and three repages. The RETRYING event carries
// the number of the attempt now starting, hence 2 to 4, and only the failure of the fourth is
// reported as a close.
TEST_F(HidHostTest, RefusedConnectionsAreRepagedThreeTimesTwoSecondsApart) {
  for (uint16_t result : {4, 8, 31}) {
    SCOPED_TRACE(result);
    // The timer and request counts below are totals, so they must start from zero for each result.
    // Opening again also starts a new count of retries.
    clear_lower();
    ASSERT_EQ(HID_HostOpenDev(handle_), HID_SUCCESS);
    std::vector<Event> expected;
    for (uint32_t retry = 2; retry <= 4; retry++) {
      // Fails the latest attempt, whose channel id is one below the next to be given out. Each
      // failure starts one timer, so when attempt `retry` is due, retry - 1 timers have been
      // started.
      cb(0x11).connect_cfm(g_lower.next_cid - 1, result);
      ASSERT_EQ(g_lower.timers_started.size(), retry - 1);
      const Timer t = g_lower.timers_started.back();
      EXPECT_EQ(t.type, BTU_TTYPE_HID_HOST_REPAGE_TO);
      EXPECT_EQ(t.timeout, 2u);
      // No clock runs in this test; the expiry is delivered by hand, and it makes the host page
      // again and report the retry.
      hidh_proc_repage_timeout(t.tle);
      expected.push_back({handle_, HID_HDEV_EVT_RETRYING, retry, {}});
    }
    EXPECT_EQ(g_lower.connect_reqs.size(), 4u);
    cb(0x11).connect_cfm(g_lower.next_cid - 1, result);
    EXPECT_EQ(g_lower.timers_started.size(), 3u) << "a fourth repage";
    // The close reason is the L2CAP result with 0x0100 added: result 4 gives 0x0104 and 31 gives
    // 0x011F.
    expected.push_back({handle_, HID_HDEV_EVT_CLOSE, static_cast<uint32_t>(0x0100 | result), {}});
    EXPECT_EQ(take_events(), expected);
  }
  // Other results close at once.
  clear_lower();
  ASSERT_EQ(HID_HostOpenDev(handle_), HID_SUCCESS);
  cb(0x11).connect_cfm(kCtrl, L2CAP_CONN_NO_PSM);
  EXPECT_TRUE(g_lower.timers_started.empty());
  EXPECT_EQ(take_events(), (std::vector<Event>{{handle_, HID_HDEV_EVT_CLOSE, 0x0102, {}}}));
}

TEST_F(HidHostTest, CloseDevStopsRepages) {
  ASSERT_EQ(HID_HostOpenDev(handle_), HID_SUCCESS);
  cb(0x11).connect_cfm(kCtrl, L2CAP_CONN_NO_RESOURCES);
  ASSERT_EQ(g_lower.timers_started.size(), 1u);
  // Nothing is connected, so the call reports HID_ERR_NO_CONNECTION, yet it still has to stop the
  // waiting repage timer. The return value does not mean that nothing was done.
  EXPECT_EQ(HID_HostCloseDev(handle_), HID_ERR_NO_CONNECTION);
  EXPECT_EQ(g_lower.timers_stopped, (std::vector<GKI_TIMER_ENTRY *>{g_lower.timers_started[0].tle}));
  // A late expiry still opens once, but its failure is not repaged.
  hidh_proc_repage_timeout(g_lower.timers_started[0].tle);
  // The events of the late attempt are discarded unchecked; what counts here is that its failure
  // starts no second timer.
  take_events();
  cb(0x11).connect_cfm(g_lower.next_cid - 1, L2CAP_CONN_NO_RESOURCES);
  EXPECT_EQ(g_lower.timers_started.size(), 1u);
}

// A repage needs all three: a timeout reason (0x08 or 0x1F), a normally connectable device, and
// one that does not reconnect by itself. The raw HCI reason is then passed on in the close event.
// Security reasons become HID_ERR_AUTH_FAILED whatever the mask, and the other rows report 0.
TEST_F(HidHostTest, LinkLossTable) {
  struct Case {
    const char *name;
    uint16_t mask;
    uint8_t hci_reason;
    bool repages;
    uint32_t close_reason;
  } cases[] = {
      {"timeout, normally connectable", HID_NORMALLY_CONNECTABLE, 0x08, true, 0x08},
      {"LMP timeout, normally connectable", HID_NORMALLY_CONNECTABLE, 0x1F, true, 0x1F},
      {"timeout, device reconnects itself", HID_NORMALLY_CONNECTABLE | HID_RECONN_INIT, 0x08, false, 0},
      {"timeout, not connectable", HID_VIRTUAL_CABLE, 0x08, false, 0},
      {"authentication failure", HID_NORMALLY_CONNECTABLE, 0x05, false, HID_ERR_AUTH_FAILED},
      {"PIN missing", 0, 0x06, false, HID_ERR_AUTH_FAILED},
      {"pairing not allowed", 0, 0x18, false, HID_ERR_AUTH_FAILED},
      {"encryption not acceptable", 0, 0x25, false, HID_ERR_AUTH_FAILED},
      {"unit key", 0, 0x26, false, HID_ERR_AUTH_FAILED},
      {"pairing with unit key", 0, 0x29, false, HID_ERR_AUTH_FAILED},
      {"rejected, security", 0, 0x0E, false, HID_ERR_AUTH_FAILED},
      {"repeated attempts", 0, 0x17, false, HID_ERR_AUTH_FAILED},
      {"remote user ended", 0, 0x13, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A mask of 0 in the table means that the mask does not matter for the row; HID_VIRTUAL_CABLE
    // is used in its place.
    fresh_host(c.mask != 0 ? c.mask : HID_VIRTUAL_CABLE);
    open(64);
    // Set before the channels go down, since the host asks for the link's disconnect reason while
    // handling that.
    g_lower.disc_reason = c.hci_reason;
    cb(0x13).disconnect_ind(kIntr, false);
    cb(0x11).disconnect_ind(kCtrl, false);
    EXPECT_EQ(g_lower.timers_started.size(), c.repages ? 1u : 0u);
    // Losing both channels gives a single close event, and it is reported even when a repage has
    // been scheduled.
    EXPECT_EQ(take_events(), (std::vector<Event>{{handle_, HID_HDEV_EVT_CLOSE, c.close_reason, {}}}));
    HID_HostDeregister();
  }
}

TEST_F(HidHostTest, AnIncomingDeviceIsCheckedAtTheGivenLevel) {
  const BD_ADDR other = {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42};
  cb(0x11).connect_ind(other, kCtrl, 0x11, 3);
  ASSERT_EQ(g_lower.sec_checks.size(), 1u);
  EXPECT_EQ(g_lower.sec_checks[0].chan, 1u);
  // The device is told to wait while the security check runs; the final answer follows when
  // complete_security ends the check.
  EXPECT_EQ(g_lower.connect_rsps, (std::vector<ConnRsp>{{kCtrl, L2CAP_CONN_PENDING}}));
  complete_security(BTM_NOT_AUTHORIZED);
  EXPECT_EQ(g_lower.connect_rsps.back(), (ConnRsp{kCtrl, L2CAP_CONN_SECURITY_BLOCK}));
  // The interrupt channel needs a control channel.
  cb(0x13).connect_ind(other, kIntr, 0x13, 4);
  EXPECT_EQ(g_lower.connect_rsps.back(), (ConnRsp{kIntr, L2CAP_CONN_NO_RESOURCES}));
  EXPECT_FALSE(hid_known_hid_device(other)) << "a refused stranger is not kept";
}

// Strangers in range that knock on the HID PSMs and are refused leave no
// slot taken: the application can still add its keyboard. A device the
// application added stays known when its connection is refused, and one
// whose check passes is kept.
TEST_F(HidHostTest, RefusedStrangersLeaveTheirSlotsFree) {
  // Even rounds are refused by the security check, odd ones for lack of a control channel. Twice
  // the table size gives each path as many strangers as there are slots, so a leak in either one
  // alone would fill the table.
  for (uint8_t i = 0; i < 2 * HID_HOST_MAX_DEVICES; i++) {
    SCOPED_TRACE(static_cast<int>(i));
    // The round number is part of the address, so each stranger is a new device and cannot reuse
    // the slot of an earlier one.
    const BD_ADDR stranger = {0x00, 0xAA, 0x01, 0x10, i, 0x42};
    if (i % 2 == 0) {
      cb(0x11).connect_ind(stranger, kCtrl, 0x11, static_cast<uint8_t>(i + 1));
      EXPECT_EQ(g_lower.connect_rsps.back(), (ConnRsp{kCtrl, L2CAP_CONN_PENDING}));
      complete_security(BTM_NOT_AUTHORIZED);
      EXPECT_EQ(g_lower.connect_rsps.back(), (ConnRsp{kCtrl, L2CAP_CONN_SECURITY_BLOCK}));
    } else {
      cb(0x13).connect_ind(stranger, kIntr, 0x13, static_cast<uint8_t>(i + 1));
      EXPECT_EQ(g_lower.connect_rsps.back(), (ConnRsp{kIntr, L2CAP_CONN_NO_RESOURCES}));
    }
    EXPECT_FALSE(hid_known_hid_device(stranger));
  }
  const BD_ADDR keyboard = {0x00, 0xAA, 0x01, 0x20, 0x00, 0x42};
  uint8_t kb = 0xFF;
  EXPECT_EQ(HID_HostAddDev(keyboard, HID_SEC_REQUIRED, &kb), HID_SUCCESS);

  // Our own device, refused: still known, under the same handle.
  cb(0x11).connect_ind(kDevice, kCtrl, 0x11, 20);
  complete_security(BTM_NOT_AUTHORIZED);
  EXPECT_TRUE(hid_known_hid_device(kDevice));
  uint8_t again = 0xFF;
  // Adding a known address again succeeds and returns its existing handle instead of taking a
  // second slot. The slot count below relies on this.
  EXPECT_EQ(HID_HostAddDev(kDevice, 0, &again), HID_SUCCESS);
  EXPECT_EQ(again, handle_);

  // A stranger whose check passes is a known device from then on.
  const BD_ADDR accepted = {0x00, 0xAA, 0x01, 0x30, 0x00, 0x42};
  cb(0x11).connect_ind(accepted, kCtrl, 0x11, 21);
  complete_security(BTM_SUCCESS);
  EXPECT_EQ(g_lower.connect_rsps.back(), (ConnRsp{kCtrl, L2CAP_CONN_OK}));
  EXPECT_TRUE(hid_known_hid_device(accepted));
  // Three slots are taken now (our device, the keyboard, the accepted
  // stranger): four devices more fill the table.
  for (uint8_t i = 0; i < 4; i++) {
    const BD_ADDR more = {0x00, 0xAA, 0x01, 0x40, i, 0x42};
    uint8_t h = 0xFF;
    EXPECT_EQ(HID_HostAddDev(more, 0, &h), HID_SUCCESS) << static_cast<int>(i);
  }
  const BD_ADDR one_too_many = {0x00, 0xAA, 0x01, 0x50, 0x00, 0x42};
  // 3 + 4 = 7 slots are taken, so the next new address is refused. This also shows that the
  // refused strangers and the repeated add were not counted.
  EXPECT_EQ(HID_HostAddDev(one_too_many, 0, &kb), HID_ERR_NO_RESOURCES);
}

}  // namespace
}  // namespace hidtest
