// ctest: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer
// The HID device against a host played by the test: connection set-up and
// its security, the answers to every HIDP request, the send refusals, the
// held report and the SDP record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hid_world.h"
#include "hidd_api.h"
#include "hidd_int.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace hidtest {
namespace {

using namespace qxtest::hidp;

// Drives the HID device through the callbacks it registers with L2CAP and checks what it hands
// down and reports up. Calls to L2CAP and the security layer are recorded in the global g_lower,
// and the test supplies each confirmation itself, so nothing advances until a test calls the next
// callback or complete_security. Events from the device land in the same g_lower through
// dev_event. Most tests first bring up a connection with open_from_host or open_to_host, then
// compare the recorded writes and events with exact lists. The last tests read back the SDP record
// through the server's own database.
const BD_ADDR kHost = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
const BD_ADDR kStranger = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
// Channel ids the test picks for the device's two channels. The 0x11 callbacks serve the control
// channel and the 0x13 callbacks the interrupt channel.
constexpr uint16_t kCtrl = 0x0041;
constexpr uint16_t kIntr = 0x0042;

// Application callback given to HID_DevRegister. It owns any buffer it is handed, so the payload
// is copied into the event before the buffer is freed. An event without a buffer is recorded with
// empty bytes, which is why the expected lists use {} there.
void dev_event(const BD_ADDR, uint8_t event, uint32_t data, BT_HDR *p_buf) {
  Event e{0, event, data, {}};
  if (p_buf != nullptr) {
    e.buf = sdu_of(p_buf);
    GKI_freebuf(p_buf);
  }
  g_lower.events.push_back(e);
}

// Fixture with a registered device that accepts incoming connections. Tests that need several
// fresh connections repeat HID_DevInit and HID_DevRegister themselves inside their loops.
class HidDevTest : public HidWorld {
 protected:
  void SetUp() override {
    HidWorld::SetUp();
    // Initialisation has to come before the security level, the registration and the policy, since
    // those fill in the state it sets up.
    HID_DevInit();
    ASSERT_EQ(HID_DevSetSecurityLevel(BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE |
                                      BTM_SEC_OUT_ENCRYPT),
              HID_SUCCESS);
    ASSERT_EQ(HID_DevRegister(dev_event), HID_SUCCESS);
    HID_DevSetIncomingPolicy(true);
  }
  void TearDown() override {
    // A report held for a connection that never opened still owns its buffer. It is freed here,
    // and the pointer cleared, so that the deregistration below finds no stale pointer.
    if (hd_cb.pending_data != nullptr) {
      GKI_freebuf(hd_cb.pending_data);
      hd_cb.pending_data = nullptr;
    }
    HID_DevDeregister();
    HidWorld::TearDown();
  }

  // The host opens both channels and both sides configure.
  void open_from_host(const BD_ADDR host = kHost) {
    cb(0x11).connect_ind(host, kCtrl, 0x11, 5);
    // Only the control channel waits for a security result. The interrupt channel below goes
    // straight on to its configuration.
    complete_security(BTM_SUCCESS);
    tL2CAP_CHNL_CFG peer = cfg_with_mtu(640);
    // A channel is ready only when both directions are settled: the peer's request through
    // config_ind and the answer to our own through config_cfm.
    cb(0x11).config_ind(kCtrl, &peer);
    tL2CAP_CHNL_CFG ok = cfg_result(0);
    cb(0x11).config_cfm(kCtrl, &ok);
    cb(0x13).connect_ind(host, kIntr, 0x13, 6);
    cb(0x13).config_ind(kIntr, &peer);
    cb(0x13).config_cfm(kIntr, &ok);
    // One open event covers both channels. An event sent already for the control channel alone
    // would make this list too long.
    ASSERT_EQ(take_events(), (std::vector<Event>{{0, HID_DHOST_EVT_OPEN, 0, {}}}));
    g_lower.writes.clear();
  }

  // We open both channels to the plugged host and both sides configure.
  void open_to_host() {
    HID_DevPlugDevice(kHost);
    ASSERT_EQ(HID_DevConnect(), HID_SUCCESS);
    cb(0x11).connect_cfm(kCtrl, L2CAP_CONN_OK);
    complete_security(BTM_SUCCESS);
    tL2CAP_CHNL_CFG peer = cfg_with_mtu(48), ok = cfg_result(0);
    cb(0x11).config_ind(kCtrl, &peer);
    cb(0x11).config_cfm(kCtrl, &ok);
    channel_up(cb(0x13), kIntr, 48);
    // The order matters: control is requested first and interrupt second, and each exactly once.
    ASSERT_EQ(g_lower.connect_reqs, (std::vector<uint16_t>{0x11, 0x13}));
    ASSERT_EQ(take_events(), (std::vector<Event>{{0, HID_DHOST_EVT_OPEN, 0, {}}}));
  }
};

TEST_F(HidDevTest, IncomingControlIsCheckedAtTheGivenLevelAndThePeerPluggedOnlyAfterIt) {
  // A stranger whose pairing fails: refused with 3, never plugged.
  cb(0x11).connect_ind(kStranger, kCtrl, 0x11, 5);
  ASSERT_EQ(g_lower.sec_checks.size(), 1u);
  EXPECT_EQ(g_lower.sec_checks[0].chan, 3u) << "incoming control checked on the no-security record";
  EXPECT_FALSE(g_lower.sec_checks[0].originator);
  // The caller is told to wait while security runs. The final answer goes out on the same channel
  // id once the check has ended.
  EXPECT_EQ(g_lower.connect_rsps, (std::vector<ConnRsp>{{kCtrl, L2CAP_CONN_PENDING}}));
  complete_security(BTM_NOT_AUTHORIZED);
  EXPECT_EQ(g_lower.connect_rsps.back(), (ConnRsp{kCtrl, L2CAP_CONN_SECURITY_BLOCK}));
  BD_ADDR got;
  // The address may be stored only after a successful check. If it were stored on arrival, a
  // stranger who failed pairing would occupy the single host place and the real host would then be
  // turned away.
  EXPECT_EQ(HID_DevGetDevice(got), HID_ERR_NOT_REGISTERED) << "the refused caller became the plugged host";

  // The real host then connects and is plugged once its check succeeds.
  g_lower.connect_rsps.clear();
  open_from_host();
  ASSERT_EQ(HID_DevGetDevice(got), HID_SUCCESS);
  EXPECT_EQ(memcmp(got, kHost, 6), 0);
  // Control is answered twice, pending and then accepted, while interrupt is accepted at once
  // because it follows a checked control channel from the same host.
  EXPECT_EQ(g_lower.connect_rsps, (std::vector<ConnRsp>{{kCtrl, L2CAP_CONN_PENDING},
                                                        {kCtrl, L2CAP_CONN_OK},
                                                        {kIntr, L2CAP_CONN_OK}}));
  // A second host is refused with 4 while one is plugged.
  cb(0x11).connect_ind(kStranger, 0x0050, 0x11, 7);
  EXPECT_EQ(g_lower.connect_rsps.back(), (ConnRsp{0x0050, L2CAP_CONN_NO_RESOURCES}));
}

// Requests turned down at once: the answer is a single L2CAP_CONN_NO_RESOURCES with no pending
// answer before it.
TEST_F(HidDevTest, IncomingRefusals) {
  struct Case {
    const char *name;
    bool allow;
    bool with_ctrl;
    uint16_t psm;
  } cases[] = {
      {"not allowed", false, false, 0x11},
      {"interrupt without control", true, false, 0x13},
      {"invalid psm", true, false, 0x15},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_lower.connect_rsps.clear();
    HID_DevSetIncomingPolicy(c.allow);
    // Each request arrives through the 0x11 callbacks, and the PSM argument tells the cases apart.
    // The interrupt case fails because no control channel exists at that moment.
    cb(0x11).connect_ind(kHost, 0x0060, c.psm, 9);
    EXPECT_EQ(g_lower.connect_rsps, (std::vector<ConnRsp>{{0x0060, L2CAP_CONN_NO_RESOURCES}}));
  }
  // Checked after all the cases: a refused request must not start authentication with the caller.
  EXPECT_TRUE(g_lower.sec_checks.empty());
}

// Sends each request over an open connection and compares everything that comes back, so an extra
// answer or event fails a case just as a missing one does.
TEST_F(HidDevTest, RequestAndAnswerTable) {
  struct Case {
    const char *name;
    // Channel id and SDU, delivered in order. Cases with two requests show state carried between
    // them: GET_IDLE returns 1 even though the SET_IDLE 1 before it was answered with handshake 4.
    std::vector<std::pair<uint16_t, Bytes>> received;
    // What the device writes by itself. GET_REPORT and SET_REPORT expect nothing here, since they
    // are passed up as events and the answer is left to the application.
    std::vector<Written> answers;
    // GET_REPORT and SET_REPORT events carry the whole message with its header byte, while DATA on
    // the interrupt channel carries only the payload. The number in a GET_REPORT event is 1 when
    // the request states a size and 0 when it does not.
    std::vector<Event> events;
  } cases[] = {
      {"SET_IDLE 0", {{kCtrl, set_idle(0)}}, {{kCtrl, handshake(0)}}, {}},
      {"SET_IDLE 1", {{kCtrl, set_idle(1)}}, {{kCtrl, handshake(4)}}, {}},
      {"SET_IDLE short", {{kCtrl, message(kSetIdle, 0)}}, {{kCtrl, handshake(4)}}, {}},
      {"SET_IDLE long", {{kCtrl, message(kSetIdle, 0, {0, 0})}}, {{kCtrl, handshake(4)}}, {}},
      {"GET_IDLE after SET_IDLE 1",
       {{kCtrl, set_idle(1)}, {kCtrl, get_idle()}},
       {{kCtrl, handshake(4)}, {kCtrl, data(0, {1})}},
       {}},
      {"GET_PROTOCOL at start", {{kCtrl, get_protocol()}}, {{kCtrl, data(0, {1})}}, {}},
      {"SET_PROTOCOL boot, then GET_PROTOCOL",
       {{kCtrl, set_protocol(0)}, {kCtrl, get_protocol()}},
       {{kCtrl, handshake(0)}, {kCtrl, data(0, {0})}},
       {{0, HID_DHOST_EVT_SET_PROTOCOL, 0, {}}}},
      {"SET_PROTOCOL report", {{kCtrl, set_protocol(1)}}, {{kCtrl, handshake(0)}},
       {{0, HID_DHOST_EVT_SET_PROTOCOL, 1, {}}}},
      {"requests on the interrupt channel answer on control", {{kIntr, get_idle()}}, {{kCtrl, data(0, {0})}}, {}},
      {"HANDSHAKE", {{kCtrl, handshake(0)}}, {{kCtrl, handshake(3)}}, {}},
      {"DATA on control", {{kCtrl, data(2, {1, 2})}}, {{kCtrl, handshake(3)}}, {}},
      {"DATC", {{kCtrl, datc(2, {1})}}, {{kCtrl, handshake(3)}}, {}},
      {"DATC on interrupt", {{kIntr, datc(2, {1})}}, {{kCtrl, handshake(3)}}, {}},
      {"reserved 2", {{kCtrl, message(2, 0)}}, {{kCtrl, handshake(3)}}, {}},
      {"reserved 15", {{kCtrl, message(15, 15, {1, 2, 3})}}, {{kCtrl, handshake(3)}}, {}},
      {"empty DATA on interrupt", {{kIntr, data(2, {})}}, {}, {}},
      {"empty SDU on control", {{kCtrl, {}}}, {}, {}},
      {"empty SDU on interrupt", {{kIntr, {}}}, {}, {}},
      {"unknown channel", {{0x0077, get_idle()}}, {}, {}},
      {"DATA on interrupt", {{kIntr, data(2, {0x01, 0x02})}}, {}, {{0, HID_DHOST_EVT_DATA, 0, {0x01, 0x02}}}},
      {"suspend", {{kCtrl, control(3)}}, {}, {{0, HID_DHOST_EVT_SUSPEND, 0, {}}}},
      {"exit suspend", {{kCtrl, control(4)}}, {}, {{0, HID_DHOST_EVT_EXIT_SUSPEND, 0, {}}}},
      {"other HID_CONTROL", {{kCtrl, control(0)}}, {}, {}},
      {"GET_REPORT with size", {{kCtrl, get_report(1, 1, true, 64)}}, {},
       {{0, HID_DHOST_EVT_GET_REPORT, 1, get_report(1, 1, true, 64)}}},
      {"GET_REPORT", {{kCtrl, get_report(3, 0)}}, {}, {{0, HID_DHOST_EVT_GET_REPORT, 0, get_report(3, 0)}}},
      {"SET_REPORT", {{kCtrl, message(kSetReport, 2, {5, 6})}}, {},
       {{0, HID_DHOST_EVT_SET_REPORT, 0, message(kSetReport, 2, {5, 6})}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from initial state, otherwise the idle rate or protocol set by one case
    // would show up in the next. GET_PROTOCOL at start, for example, expects 1 although other
    // cases select 0.
    HID_DevInit();
    g_lower = Lower{};
    ASSERT_EQ(HID_DevRegister(dev_event), HID_SUCCESS);
    HID_DevSetIncomingPolicy(true);
    open_from_host();
    for (const auto &[cid, sdu] : c.received) receive(cid, sdu);
    EXPECT_EQ(take_writes(), c.answers);
    EXPECT_EQ(take_events(), c.events);
    HID_DevDeregister();
  }
}

TEST_F(HidDevTest, VirtualCableUnplugFromTheHostEndsWithEvent6) {
  open_from_host();
  // The host's unplug request takes the channels down one at a time, interrupt first.
  receive(kCtrl, control(5));
  EXPECT_EQ(g_lower.disconnect_reqs, (std::vector<uint16_t>{kIntr}));
  cb(0x13).disconnect_cfm(kIntr, 0);
  // Control is released only after the interrupt release has been confirmed, so the list grows by
  // one entry per confirmation.
  EXPECT_EQ(g_lower.disconnect_reqs, (std::vector<uint16_t>{kIntr, kCtrl}));
  cb(0x11).disconnect_cfm(kCtrl, 0);
  // The unplug event stands in place of a close event, and it is the only one.
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, HID_DHOST_EVT_VC_UNPLUG, 0, {}}}));
}

TEST_F(HidDevTest, SendRefusals) {
  // Not connected: only interrupt reports are held.
  EXPECT_EQ(HID_DevReportError(0), HID_ERR_NO_CONNECTION);
  // A control report needs a live connection and fails at once. Only reports for the interrupt
  // channel are kept and trigger a connection.
  EXPECT_EQ(HID_DevSendReport(HID_CHANNEL_CTRL, 1, 0, 1, (const uint8_t *)"x"), HID_ERR_NO_CONNECTION);
  open_from_host();
  // Size of a whole buffer in pool 2. The buffer header, the L2CAP offset and the HIDP bytes must
  // fit into it along with the report.
  const uint16_t room = GKI_get_pool_bufsize(2);
  std::vector<uint8_t> big(room, 0x55);
  struct Case {
    const char *name;
    tHID_STATUS expected;
    std::function<tHID_STATUS()> send;
  } cases[] = {
      {"bad type", HID_ERR_INVALID_PARAM, [] { return hidd_conn_send_data(1, HID_TRANS_GET_IDLE, 0, 0, 0, nullptr); }},
      {"longer than the buffer", HID_ERR_INVALID_PARAM,
       [&] {
         // With n = room - sizeof(BT_HDR) - L2CAP_MIN_OFFSET bytes left for the message, one goes
         // to the HIDP header and one to report id 1. A report of n - 1 bytes therefore needs n +
         // 1 and is one byte too long.
         return HID_DevSendReport(HID_CHANNEL_INTR, 1, 1,
                                  static_cast<uint16_t>(room - sizeof(BT_HDR) - L2CAP_MIN_OFFSET - 1), big.data());
       }},
      {"refused write", HID_ERR_CONGESTED,
       [] {
         // This failure setting outlives the case, so the order of the table matters: the next
         // case restores it.
         g_lower.write_result = L2CAP_DW_FAILED;
         return HID_DevSendReport(HID_CHANNEL_INTR, 1, 1, 1, (const uint8_t *)"x");
       }},
      {"congested", HID_ERR_CONGESTED,
       [&] {
         // With writes succeeding again, the expected error can come only from the congestion mark
         // on the interrupt channel.
         g_lower.write_result = L2CAP_DW_SUCCESS;
         cb(0x13).congestion_status(kIntr, true);
         return HID_DevSendReport(HID_CHANNEL_INTR, 1, 1, 1, (const uint8_t *)"x");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), c.expected);
  }
  // The longest report that fits goes out.
  cb(0x13).congestion_status(kIntr, false);
  g_lower.writes.clear();
  // One byte less than the refused length: n - 2 plus the header and id bytes fills the message
  // space exactly.
  EXPECT_EQ(HID_DevSendReport(HID_CHANNEL_INTR, 1, 1,
                              static_cast<uint16_t>(room - sizeof(BT_HDR) - L2CAP_MIN_OFFSET - 2), big.data()),
            HID_SUCCESS);
  EXPECT_EQ(g_lower.writes.size(), 1u);
}

TEST_F(HidDevTest, ReportsAndErrorsAsSent) {
  open_from_host();
  // Error 7 leaves as 0x0E, while 4 in the next call leaves unchanged as 0x04.
  EXPECT_EQ(HID_DevReportError(7), HID_SUCCESS);
  EXPECT_EQ(HID_DevReportError(4), HID_SUCCESS);
  const uint8_t report[] = {0x00, 0x00, 0x04};
  // Report id 0 means no id byte, so the three data bytes follow the header directly. With id 1,
  // as in the next call, the id comes between header and data.
  EXPECT_EQ(HID_DevSendReport(HID_CHANNEL_INTR, 1, 0, 3, report), HID_SUCCESS);
  EXPECT_EQ(HID_DevSendReport(HID_CHANNEL_INTR, 3, 1, 3, report), HID_SUCCESS);  // always input
  // On the control channel the given type is kept, so type 3 makes the header 0xA3. The same type
  // on the interrupt channel became 0xA1.
  EXPECT_EQ(HID_DevSendReport(HID_CHANNEL_CTRL, 3, 0, 3, report), HID_SUCCESS);
  // Sends header 0x15, a HID_CONTROL message with parameter 5, on the control channel. No
  // disconnect is played here; only the message is checked.
  EXPECT_EQ(HID_DevVirtualCableUnplug(), HID_SUCCESS);
  EXPECT_EQ(take_writes(), (std::vector<Written>{{kCtrl, {0x0E}},
                                                 {kCtrl, {0x04}},
                                                 {kIntr, {0xA1, 0x00, 0x00, 0x04}},
                                                 {kIntr, {0xA1, 0x01, 0x00, 0x00, 0x04}},
                                                 {kCtrl, {0xA3, 0x00, 0x00, 0x04}},
                                                 {kCtrl, {0x15}}}));
}

TEST_F(HidDevTest, AReportWhileDisconnectedIsHeldAndLeavesRightAfterTheOpenEvent) {
  HID_DevPlugDevice(kHost);
  const uint8_t first[] = {1}, second[] = {2};
  // Success here means held, not sent: nothing is written yet, and the call itself starts the
  // connection by requesting the control channel.
  EXPECT_EQ(HID_DevSendReport(HID_CHANNEL_INTR, 1, 1, 1, first), HID_SUCCESS);
  EXPECT_EQ(g_lower.connect_reqs, (std::vector<uint16_t>{0x11}));
  EXPECT_EQ(HID_DevSendReport(HID_CHANNEL_INTR, 1, 1, 1, second), HID_SUCCESS);  // replaces the first
  // The second report must not ask for another control channel while the first request is under
  // way.
  EXPECT_EQ(g_lower.connect_reqs.size(), 1u);
  cb(0x11).connect_cfm(kCtrl, L2CAP_CONN_OK);
  ASSERT_EQ(g_lower.sec_checks.size(), 1u);
  EXPECT_TRUE(g_lower.sec_checks[0].originator);
  EXPECT_EQ(g_lower.sec_checks[0].chan, 3u);
  complete_security(BTM_SUCCESS);
  tL2CAP_CHNL_CFG peer = cfg_with_mtu(640), ok = cfg_result(0);
  cb(0x11).config_ind(kCtrl, &peer);
  cb(0x11).config_cfm(kCtrl, &ok);
  // The interrupt channel is requested only when the control channel is configured in both
  // directions.
  EXPECT_EQ(g_lower.connect_reqs, (std::vector<uint16_t>{0x11, 0x13}));
  cb(0x13).connect_cfm(kIntr, L2CAP_CONN_OK);
  cb(0x13).config_ind(kIntr, &peer);
  // One direction of the interrupt channel is still open at this point. A report written now would
  // leave before the channel can carry it.
  EXPECT_TRUE(g_lower.writes.empty());
  cb(0x13).config_cfm(kIntr, &ok);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, HID_DHOST_EVT_OPEN, 0, {}}}));
  // Header 0xA1, report id 1 and data 2: the second report alone, as only the latest one is kept.
  EXPECT_EQ(take_writes(), (std::vector<Written>{{kIntr, {0xA1, 0x01, 0x02}}}));
}

TEST_F(HidDevTest, InterruptConfigurationRetries) {
  HID_DevPlugDevice(kHost);
  // Service type 1 and token rate 100 come first, followed by the other flow values. The values
  // are set before connecting because they go into the interrupt channel's first configuration
  // request.
  HID_DevSetOutgoingQos(1, 100, 200, 300, 400, 500);
  ASSERT_EQ(HID_DevConnect(), HID_SUCCESS);
  cb(0x11).connect_cfm(kCtrl, L2CAP_CONN_OK);
  complete_security(BTM_SUCCESS);
  tL2CAP_CHNL_CFG peer = cfg_with_mtu(48), ok = cfg_result(0);
  cb(0x11).config_ind(kCtrl, &peer);
  cb(0x11).config_cfm(kCtrl, &ok);
  cb(0x13).connect_cfm(kIntr, L2CAP_CONN_OK);
  // Entry 0 is the control channel's request and entry 1 the interrupt channel's. Each retry below
  // adds one more entry.
  ASSERT_EQ(g_lower.config_reqs.size(), 2u);
  EXPECT_TRUE(g_lower.config_reqs[1].second.qos_present);
  EXPECT_EQ(g_lower.config_reqs[1].second.qos.token_rate, 100u);

  // 1 with QoS: retried with the answer's flow spec.
  tL2CAP_CHNL_CFG unacceptable = cfg_result(L2CAP_CFG_UNACCEPTABLE_PARAMS);
  // Values that differ from the ones set above, so the retry shows whether it took the answer's
  // flow spec or repeated its own.
  unacceptable.qos_present = true;
  unacceptable.qos.service_type = 2;
  unacceptable.qos.token_rate = 777;
  cb(0x13).config_cfm(kIntr, &unacceptable);
  ASSERT_EQ(g_lower.config_reqs.size(), 3u);
  EXPECT_EQ(g_lower.config_reqs[2].first, kIntr);
  EXPECT_TRUE(g_lower.config_reqs[2].second.qos_present);
  EXPECT_EQ(g_lower.config_reqs[2].second.qos.token_rate, 777u);
  EXPECT_EQ(g_lower.config_reqs[2].second.qos.service_type, 2);

  // 3: retried without QoS.
  tL2CAP_CHNL_CFG unknown = cfg_result(L2CAP_CFG_UNKNOWN_OPTIONS);
  cb(0x13).config_cfm(kIntr, &unknown);
  ASSERT_EQ(g_lower.config_reqs.size(), 4u);
  EXPECT_EQ(g_lower.config_reqs[3].first, kIntr);
  EXPECT_FALSE(g_lower.config_reqs[3].second.qos_present);
  // Dropping the QoS option leaves the rest of the request in place, so the MTU of 64 is still
  // proposed.
  EXPECT_EQ(g_lower.config_reqs[3].second.mtu, 64);

  // After two rejected requests the channel still opens normally, with a single open event.
  cb(0x13).config_ind(kIntr, &peer);
  cb(0x13).config_cfm(kIntr, &ok);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, HID_DHOST_EVT_OPEN, 0, {}}}));

  // Any other failure closes with 0x0400 | result.
  HID_DevInit();
  g_lower = Lower{};
  ASSERT_EQ(HID_DevRegister(dev_event), HID_SUCCESS);
  HID_DevPlugDevice(kHost);
  ASSERT_EQ(HID_DevConnect(), HID_SUCCESS);
  cb(0x11).connect_cfm(kCtrl, L2CAP_CONN_OK);
  complete_security(BTM_SUCCESS);
  tL2CAP_CHNL_CFG failed = cfg_result(L2CAP_CFG_FAILED_NO_REASON);
  // The failure arrives on the control channel, and our rejected request alone is enough to close,
  // with no configuration from the peer. L2CAP_CFG_FAILED_NO_REASON is 2, which gives 0x0402.
  cb(0x11).config_cfm(kCtrl, &failed);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, HID_DHOST_EVT_CLOSE, 0x0402, {}}}));
}

// On a connection we opened, a reconfiguration of a channel that is open,
// by the host or through our own request that L2CAP sends again after
// answering it, is answered and opens nothing: no second interrupt
// channel, no second open event, and reports still leave on the interrupt
// channel the connection has.
TEST_F(HidDevTest, AReconfigurationOfAnOpenChannelOpensNothingAgain) {
  for (const Reconfiguration &c : kReconfigurations) {
    SCOPED_TRACE(c.name);
    // A case may leave configuration state behind, so each one gets a newly opened connection.
    HID_DevInit();
    g_lower = Lower{};
    ASSERT_EQ(HID_DevRegister(dev_event), HID_SUCCESS);
    open_to_host();
    // Removes the two requests made while opening, so any entry found afterwards comes from the
    // reconfiguration.
    g_lower.connect_reqs.clear();
    reconfigure(c.control ? 0x11 : 0x13, c.control ? kCtrl : kIntr, c.ours);
    EXPECT_EQ(g_lower.connect_reqs, std::vector<uint16_t>{}) << "a second interrupt channel";
    EXPECT_EQ(take_events(), std::vector<Event>{});
    EXPECT_EQ(hd_cb.device.conn.conn_state, HID_CONN_STATE_CONNECTED);
    // A write on kIntr shows that the device still holds the original channel id and still counts
    // the channel as usable.
    EXPECT_EQ(HID_DevSendReport(HID_CHANNEL_INTR, 1, 1, 1, (const uint8_t *)"x"), HID_SUCCESS);
    EXPECT_EQ(take_writes(), (std::vector<Written>{{kIntr, {0xA1, 0x01, 'x'}}}));
    HID_DevDeregister();
  }
}

TEST_F(HidDevTest, OutgoingFailures) {
  EXPECT_EQ(HID_DevConnect(), HID_ERR_INVALID_PARAM);  // no host
  HID_DevPlugDevice(kHost);
  ASSERT_EQ(HID_DevConnect(), HID_SUCCESS);
  EXPECT_EQ(HID_DevConnect(), HID_ERR_CONN_IN_PROCESS);
  // A refused channel closes with 0x0100 | result. L2CAP_CONN_NO_RESOURCES is 4, hence 0x0104, so
  // the high byte separates connection failures from the configuration failures at 0x0400.
  cb(0x11).connect_cfm(kCtrl, L2CAP_CONN_NO_RESOURCES);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, HID_DHOST_EVT_CLOSE, 0x0104, {}}}));

  g_lower.refuse_connect = true;
  // Puts the connection back to unused directly, so the next attempt starts from there whatever
  // the failed one left behind.
  hd_cb.device.conn.conn_state = HID_CONN_STATE_UNUSED;
  // When L2CAP gives no channel at all, the call still returns success and the failure arrives as
  // a close event. A caller has to watch for both.
  ASSERT_EQ(HID_DevConnect(), HID_SUCCESS);
  EXPECT_EQ(take_events(), (std::vector<Event>{{0, HID_DHOST_EVT_CLOSE, HID_ERR_L2CAP_FAILED, {}}}));
}

// Adds the SDP server's database to the device fixture, so that the record built by
// HID_DevAddRecord can be read back attribute by attribute.
class HidDevRecordTest : public HidDevTest {
 protected:
  void SetUp() override {
    HidDevTest::SetUp();
    sdp_init();
  }
  void TearDown() override {
    // Handle 0 removes every record, so the tests need not delete the ones they create.
    SDP_DeleteRecord(0);
    HidDevTest::TearDown();
  }
  // Copies an attribute's stored bytes. A missing record and a missing attribute both give an
  // empty result, which the too-long descriptor test relies on.
  static Bytes value(uint32_t handle, uint16_t attr_id) {
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
    if (p_rec == nullptr) return {};
    const tSDP_LOCAL_ATTR *p_attr = sdp_db_find_attr_in_rec(p_rec, attr_id, attr_id);
    if (p_attr == nullptr) return {};
    return Bytes(p_attr->value_ptr, p_attr->value_ptr + p_attr->len);
  }
};

TEST_F(HidDevRecordTest, RecordHoldsTheHidAttributesAndTheDescriptorAsGiven) {
  const uint32_t handle = SDP_CreateRecord();
  ASSERT_NE(handle, 0u);
  const Bytes desc = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};
  ASSERT_EQ(HID_DevAddRecord(handle, "Keyboard", "Head unit keys", "Maker", 0x40, static_cast<uint16_t>(desc.size()),
                             desc.data()),
            HID_SUCCESS);
  struct Row {
    uint16_t id;
    // Stored bytes start after the attribute's own element header. The service class list is thus
    // just its UUID, and the descriptor list begins with the inner sequence: 0x0B = 2 bytes for
    // the type, 2 for the text header and 7 of descriptor.
    Bytes value;
  } rows[] = {
      {0x0001, {0x19, 0x11, 0x24}},
      {0x0004, {0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x11, 0x35, 0x03, 0x19, 0x00, 0x11}},
      {0x0006, {0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00}},
      {0x000D, {0x35, 0x0D, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x13, 0x35, 0x03, 0x19, 0x00, 0x11}},
      {0x0100, {'K', 'e', 'y', 'b', 'o', 'a', 'r', 'd', 0}},
      {0x0200, {0x01, 0x00}},
      {0x0201, {0x01, 0x11}},
      {0x0202, {0x40}},
      {0x0203, {0x21}},
      {0x0204, {1}},
      {0x0205, {1}},
      {0x0206, {0x35, 0x0B, 0x08, 0x22, 0x25, 0x07, 0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0}},
      {0x0207, {0x35, 0x06, 0x09, 0x04, 0x09, 0x09, 0x01, 0x00}},
      {0x0209, {1}},
      {0x020A, {0}},
      {0x020B, {0x01, 0x00}},
      {0x020D, {1}},
      {0x020E, {1}},
      {0x0005, {0x19, 0x10, 0x02}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(value(handle, r.id), r.value);
  }
}

TEST_F(HidDevRecordTest, DescriptorsUpTo251BytesFit) {
  // One byte more than fits. The first call passes only 251 of these bytes, the second all 252.
  const Bytes desc(252, 0x09);
  const uint32_t fits = SDP_CreateRecord();
  ASSERT_EQ(HID_DevAddRecord(fits, "K", "D", "P", 0x40, 251, desc.data()), HID_SUCCESS);
  const Bytes list = value(fits, 0x0206);
  // 251 descriptor bytes and 6 in front: sequence header 2, descriptor type 2, text header 2. The
  // inner sequence then holds 4 + 251 = 255 bytes, the most a one-byte length can state, so 252
  // would overflow it.
  ASSERT_EQ(list.size(), 257u);
  EXPECT_EQ(list[1], 255);
  EXPECT_EQ(list[5], 251);
  const uint32_t too_long = SDP_CreateRecord();
  EXPECT_EQ(HID_DevAddRecord(too_long, "K", "D", "P", 0x40, 252, desc.data()), HID_ERR_NOT_REGISTERED);
  // A refused descriptor is not stored in part. The browse group is missing too, so the failed
  // record is not offered to browsing clients.
  EXPECT_TRUE(value(too_long, 0x0206).empty());
  EXPECT_TRUE(value(too_long, 0x0005).empty()) << "a failed record got its browse group";
}

}  // namespace
}  // namespace hidtest
