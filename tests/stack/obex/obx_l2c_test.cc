// ctest: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,RFCOMM_RemoveServer,PORT_SetEventCallback,PORT_SetEventMask
// ctest: WRAP=PORT_ReadData,PORT_WriteData,PORT_FlowControl,PORT_CheckConnection,GKI_send_msg,GKI_getbuf_debug
// ctest: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp
// ctest: WRAP=L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_FlowControl,btm_sec_mx_access_request
// OBEX over an L2CAP channel in enhanced retransmission mode, on the stack
// task over a scripted L2CAP: the client's channel set-up (connect confirm,
// security check, both configurations, the readiness check releasing a
// waiting CONNECT), the MTU rules, the failures that close the channel,
// congestion, received SDUs checked against their OBEX length, flow control
// of a held queue, SDUs no message could carry, and the server's incoming
// channels.
#include <string>

#include "obx_l2c_fake.h"
#include "obx_packets.h"
#include "obx_port_fake.h"
#include "obx_world.h"

namespace obxtest {
namespace {

using obxfake::deliver_msgs;
using obxfake::g_msgs;
using obxfake::g_no_evt_buf;

// One event as an application callback saw it. The packet is kept as a copy of its bytes, so a
// report stays valid after the GKI buffer is freed.
struct Report {
  uint8_t event;
  uint8_t rsp;
  Bytes pkt;
};
std::vector<Report> g_reports;

// The callback owns p_pkt: it copies the bytes out and then frees the buffer. An event without a
// packet is stored with empty bytes, so a test can tell it from one that carried data.
void record(obx_handle_t, uint8_t event, uint8_t rsp_code, obx_evt_param_t, obx_packet_t *p_pkt) {
  g_reports.push_back({event, rsp_code, p_pkt != nullptr ? obex_bytes(p_pkt) : Bytes{}});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

std::vector<Report> g_sr_reports;
obx_handle_t g_sr_handle = 0;
// Written on GET requests alone, because param.get is the member of the parameter that such an
// event fills. Other events leave the last value standing.
uint8_t g_sr_ssn = 0;
// The server's counterpart of record, with the same ownership of p_pkt. It also keeps the handle
// of the latest event, which the tests need to answer a session with OBX_ConnectRsp, OBX_GetRsp or
// OBX_SessionRsp.
void sr_record(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt) {
  g_sr_handle = handle;
  if (event == OBX_GET_REQ_EVT) g_sr_ssn = param.get.ssn;
  g_sr_reports.push_back({event, 0, p_pkt != nullptr ? obex_bytes(p_pkt) : Bytes{}});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// Builds an OBEX packet whose length field counts its own three header bytes, high byte first.
// With an empty rest, pkt(0x90, {}) is 90 00 03; with four bytes behind it the length is 00 07.
Bytes pkt(uint8_t code, const Bytes &rest) {
  const size_t len = 3 + rest.size();
  return cat({{code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, rest});
}

// A successful CONNECT response: version 1.0, no flags, largest packet 0x1F83 (8067), then a
// connection id header with the value 1. Nine bytes follow the header, so its length field is 00
// 0C.
const Bytes kConnectOk = pkt(0xA0, {0x10, 0x00, 0x1F, 0x83, 0xCB, 0x00, 0x00, 0x00, 0x01});
const BD_ADDR kPhone = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
constexpr uint16_t kPhonePsm = 0x1005;

// Plays the L2CAP side by calling the callbacks the code under test registered. Those calls may
// only post messages, so the helpers follow them with deliver_msgs() to run the rest, and on_stack
// keeps all of it on the stack task.
class ObxL2cTest : public ObxWorld {
 protected:
  // The fakes and the report lists are globals that outlive a test, so each one is put back to its
  // initial state before the next test looks at counts or indexes.
  void SetUp() override {
    ObxWorld::SetUp();
    obxl2c::reset();
    obxfake::g_port = obxfake::ScriptedPort{};
    obxfake::g_servers_removed.clear();
    g_reports.clear();
    g_sr_reports.clear();
    g_msgs.clear();
    g_no_evt_buf = false;
  }
  // Pending messages are delivered first, while the control blocks they refer to still exist. What
  // is left in g_msgs is freed and the list cleared before the base class takes the world down.
  void TearDown() override {
    on_stack([] {
      deliver_msgs();
      for (BT_HDR *p : g_msgs) GKI_freebuf(p);
      g_msgs.clear();
    });
    ObxWorld::TearDown();
  }

  // Looked up afresh on each call, since the control block goes away when the client closes. A
  // null result is how the failure test recognises a closed client.
  obx_client_cb_t *cb() { return obx_cl_get_cb(handle_); }
  const tL2CAP_APP_CBACKS *cl() { return obxl2c::cbacks(kPhonePsm); }

  // A client whose CONNECT waits for the channel.
  void open_client() {
    on_stack([&] {
      // psm_ goes in as the phone's PSM and comes back as the registered one, so it has to be set
      // again whenever a test opens another client.
      psm_ = kPhonePsm;
      ASSERT_EQ(OBX_AllocSession(nullptr, 0, &psm_, record, &handle_), OBX_STATUS_OK);
      ASSERT_EQ(OBX_CreateSession(kPhone, OBX_MAX_MTU, false, 0, handle_, nullptr), OBX_STATUS_OK);
    });
  }
  // Every step of the set-up but the security check's answer.
  void configure(const tL2CAP_CHNL_CFG &peer) {
    // Needs open_client() first. The peer's configuration is copied because config_ind takes a
    // pointer to a writable structure, and the zeroed confirm means that the peer accepted ours.
    on_stack([&] {
      cl()->connect_cfm(0x40, L2CAP_CONN_OK);
      tL2CAP_CHNL_CFG c = peer;
      cl()->config_ind(0x40, &c);
      tL2CAP_CHNL_CFG ok{};
      cl()->config_cfm(0x40, &ok);
      deliver_msgs();
    });
  }
  // Answers the request that connect_cfm raised, so configure() has to come first. p_ref is handed
  // back unchanged, because the callback gets its context from it.
  void secure(tBTM_RESULT result) {
    on_stack([&] {
      ASSERT_EQ(obxl2c::g_sec.size(), 1u);
      obxl2c::g_sec[0].p_cb(kPhone, 0, obxl2c::g_sec[0].p_ref, result);
      deliver_msgs();
    });
  }
  // A client connected over the channel.
  void connected_client() {
    open_client();
    configure(tL2CAP_CHNL_CFG{});
    secure(BTM_SUCCESS);
    phone_sends(kConnectOk);
    ASSERT_EQ(g_reports.size(), 1u);
    ASSERT_EQ(g_reports[0].event, OBX_CONNECT_RSP_EVT);
    g_reports.clear();
    obxl2c::g_sdus.clear();
  }
  // Delivers one SDU as L2CAP would, handing the buffer over to data_ind. Without p_cb it goes to
  // the client's callbacks; the server tests pass sr() and their own channel id.
  void phone_sends(const Bytes &b, uint16_t lcid = 0x40, const tL2CAP_APP_CBACKS *p_cb = nullptr) {
    on_stack([&] {
      (p_cb != nullptr ? p_cb : cl())->data_ind(lcid, obxl2c::sdu(b));
      deliver_msgs();
    });
  }

  uint16_t psm_ = 0;
  obx_handle_t handle_ = 0;
};

// The CONNECT has to wait for the channel, both configurations and the security answer. Security
// is left until last here, so an empty g_sdus before it and one SDU after it show that this answer
// releases the packet.
TEST_F(ObxL2cTest, TheClientOpensAnErtmChannelAndItsConnectWaitsForTheReadinessCheck) {
  open_client();
  // The registered, virtual PSM is written back; the phone's goes on the air.
  EXPECT_EQ(obxl2c::g_regs.size(), 1u);
  EXPECT_EQ(obxl2c::g_regs[0].psm, kPhonePsm);
  EXPECT_NE(psm_, kPhonePsm);
  ASSERT_EQ(obxl2c::g_setups.size(), 1u);
  const tL2CAP_ERTM_SETUP s = obxl2c::g_setups[0];
  EXPECT_EQ(s.preferred_mode, 3);
  // The allowed modes are a bit mask: mode 3, enhanced retransmission, is 1 << 3 = 0x08. No other
  // bit is set, so there is no fallback to basic mode.
  EXPECT_EQ(s.allowed_modes, 0x08);
  EXPECT_EQ(s.user_rx_pool_id, 4);
  EXPECT_EQ(s.user_tx_pool_id, 4);
  EXPECT_EQ(s.fcr_rx_pool_id, 3);
  EXPECT_EQ(s.fcr_tx_pool_id, 3);
  EXPECT_TRUE(obxl2c::g_sdus.empty());

  configure(tL2CAP_CHNL_CFG{});
  ASSERT_EQ(obxl2c::g_sec.size(), 1u);
  // The security request names the registered PSM that was written back to psm_, not the phone's
  // 0x1005.
  EXPECT_EQ(obxl2c::g_sec[0].psm, psm_);
  EXPECT_TRUE(obxl2c::g_sec[0].orig);
  ASSERT_EQ(obxl2c::g_cfg_reqs.size(), 1u);
  const tL2CAP_CHNL_CFG &req = obxl2c::g_cfg_reqs[0].second;
  EXPECT_TRUE(req.mtu_present);
  EXPECT_EQ(req.mtu, OBX_MAX_MTU);
  EXPECT_TRUE(req.fcr_present);
  EXPECT_EQ(req.fcr.mode, 3);
  EXPECT_EQ(req.fcr.tx_win_sz, 20);
  EXPECT_EQ(req.fcr.max_transmit, 20);
  EXPECT_EQ(req.fcr.rtrans_tout, 2000);
  EXPECT_EQ(req.fcr.mon_tout, 12000);
  EXPECT_EQ(req.fcr.mps, 0);
  // Both configurations done, security not yet: nothing goes out.
  EXPECT_TRUE(obxl2c::g_sdus.empty());

  secure(BTM_SUCCESS);
  ASSERT_EQ(obxl2c::g_sdus.size(), 1u);
  // 0x80 is the CONNECT opcode, which always has its final bit set.
  EXPECT_EQ(obxl2c::g_sdus[0][0], 0x80);
  phone_sends(kConnectOk);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(g_reports[0].pkt, kConnectOk);
}

// The peer's MTU limits what the client may send. Without the option L2CAP's default of 672
// applies; 10000 is cut to 8067 and the answer says so; 500 and 8067 are taken as they are, and
// the answer leaves the option out.
TEST_F(ObxL2cTest, ThePeersMtuSetsTxMtu) {
  struct Case {
    const char *name;
    bool present;
    uint16_t mtu;
    uint16_t tx_mtu;
    bool answer_has_mtu;
  } cases[] = {{"no MTU option", false, 0, 672, false},
               {"above the largest", true, 10000, 8067, true},
               {"below it", true, 500, 500, false},
               {"the largest", true, 8067, 8067, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    obxl2c::reset();
    open_client();
    tL2CAP_CHNL_CFG peer{};
    peer.mtu_present = c.present;
    peer.mtu = c.mtu;
    // QoS and flush timeout are offered just to show that the answer does not echo them.
    peer.qos_present = true;
    peer.flush_tout_present = true;
    configure(peer);
    ASSERT_EQ(obxl2c::g_cfg_rsps.size(), 1u);
    const tL2CAP_CHNL_CFG &rsp = obxl2c::g_cfg_rsps[0].second;
    EXPECT_EQ(rsp.result, L2CAP_CFG_OK);
    EXPECT_EQ(rsp.mtu_present, c.answer_has_mtu);
    if (c.answer_has_mtu) {
      EXPECT_EQ(rsp.mtu, 8067);
    }
    EXPECT_FALSE(rsp.qos_present);
    EXPECT_FALSE(rsp.flush_tout_present);
    on_stack([&] { EXPECT_EQ(cb()->ll.tx_mtu, c.tx_mtu); });
    // Frees the client directly, without a disconnect, so that the next case can open its own.
    on_stack([&] { obx_cl_free_cb(cb()); });
  }
}

// Each step fails the set-up at a different point. A refused connection ends the client at once,
// as there is no channel to take down; the later failures first send a disconnect request and wait
// for its confirm.
TEST_F(ObxL2cTest, FailuresOfTheSetUpCloseTheClient) {
  enum Step { kConnectCfm, kSecurity, kConfig };
  for (Step step : {kConnectCfm, kSecurity, kConfig}) {
    SCOPED_TRACE(step);
    obxl2c::reset();
    g_reports.clear();
    open_client();
    on_stack([&] {
      if (step == kConnectCfm) {
        cl()->connect_cfm(0x40, 4);
      } else {
        cl()->connect_cfm(0x40, L2CAP_CONN_OK);
        if (step == kSecurity) {
          // The request is already in g_sec when connect_cfm returns, so the refusal can be given
          // in the same stack call, before any configuration.
          obxl2c::g_sec[0].p_cb(kPhone, 0, obxl2c::g_sec[0].p_ref, BTM_MODE_UNSUPPORTED);
        } else {
          tL2CAP_CHNL_CFG refused{};
          refused.result = 1;
          cl()->config_cfm(0x40, &refused);
        }
      }
      deliver_msgs();
    });
    if (step == kConnectCfm) {
      EXPECT_TRUE(obxl2c::g_disc_reqs.empty());
    } else {
      // Disconnected; L2CAP's confirm ends the client.
      ASSERT_EQ(obxl2c::g_disc_reqs, std::vector<uint16_t>{0x40});
      // The control block has to outlive the disconnect request, because the confirm for channel
      // 0x40 is still to be matched to it.
      EXPECT_NE(cb(), nullptr);
      on_stack([&] {
        cl()->disconnect_cfm(0x40, 0);
        deliver_msgs();
      });
    }
    EXPECT_TRUE(obxl2c::g_sdus.empty());
    EXPECT_EQ(cb(), nullptr);
    ASSERT_FALSE(g_reports.empty());
    // The close is checked as the last event, which leaves room for others reported before it.
    EXPECT_EQ(g_reports.back().event, OBX_CLOSE_IND_EVT);
  }
}

TEST_F(ObxL2cTest, ACongestedChannelHoldsTheNextPacketUntilCongestionEnds) {
  connected_client();
  // The write that returns this result has still taken its SDU: the first GET is counted as sent,
  // and what the result changes is the cong flag.
  obxl2c::g_dw_result = L2CAP_DW_CONGESTED;
  on_stack([&] { ASSERT_EQ(OBX_GetReq(handle_, true, nullptr), OBX_STATUS_OK); });
  ASSERT_EQ(obxl2c::g_sdus.size(), 1u);
  on_stack([&] { EXPECT_TRUE(cb()->ll.cong); });
  // The continue response completes the first GET so that a second may be asked for. Receiving
  // goes on while sending is congested.
  phone_sends(pkt(0x90, {}));
  on_stack([&] { ASSERT_EQ(OBX_GetReq(handle_, true, nullptr), OBX_STATUS_OK); });
  // OBX_GetReq accepted the second request, yet the count stays at 1: the packet is held until
  // congestion_status reports false, and then goes out as 0x83, a GET with the final bit.
  EXPECT_EQ(obxl2c::g_sdus.size(), 1u);
  obxl2c::g_dw_result = L2CAP_DW_SUCCESS;
  on_stack([&] {
    cl()->congestion_status(0x40, false);
    deliver_msgs();
  });
  ASSERT_EQ(obxl2c::g_sdus.size(), 2u);
  EXPECT_EQ(obxl2c::g_sdus[1][0], 0x83);
}

// SDUs whose OBEX length does not describe them.
const std::vector<std::pair<const char *, Bytes>> kBadSdus = {
    {"length above the SDU", {0xA0, 0x1F, 0x40, 0x10, 0x00, 0x1F, 0x83}},
    {"length below the SDU", {0xA0, 0x00, 0x03, 0xCB, 0x00, 0x00, 0x00, 0x01}},
    {"length 0", {0xA0, 0x00, 0x00}},
    {"length 1", {0xA0, 0x00, 0x01}},
    {"length 2", {0xA0, 0x00, 0x02}},
    {"length 4", {0xA0, 0x00, 0x04, 0xCB}},
    {"two bytes", {0xA0, 0x00}},
};

// A GET stays outstanding throughout, so a response let through by mistake would show up as a
// report. The good response at the end still answers that GET, which shows that the bad ones
// neither used it up nor closed the channel.
TEST_F(ObxL2cTest, TheClientFreesSdusWhoseObexLengthIsWrongAndStillTakesAGoodOne) {
  connected_client();
  on_stack([&] { ASSERT_EQ(OBX_GetReq(handle_, true, nullptr), OBX_STATUS_OK); });
  auto bad = kBadSdus;
  // The length field here matches the SDU exactly, so its size, one byte above the largest packet,
  // is all that can get it refused.
  Bytes over(OBX_MAX_MTU + 1, 0);
  over[0] = 0xA0;
  over[1] = static_cast<uint8_t>((OBX_MAX_MTU + 1) >> 8);
  over[2] = static_cast<uint8_t>(OBX_MAX_MTU + 1);
  bad.push_back({"rx_mtu + 1", over});
  bad.push_back({"unknown response code", pkt(0x05, {})});
  for (const auto &[name, sdu] : bad) {
    SCOPED_TRACE(name);
    // Cleared for each case, so that a match belongs to this SDU and not to an earlier one.
    log_.clear();
    phone_sends(sdu);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_TRUE(log_.contains("bad SM event"));
  }
  EXPECT_TRUE(obxl2c::g_disc_reqs.empty());
  phone_sends(pkt(0xA0, {}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].event, OBX_GET_RSP_EVT);
}

// At debug level a received packet's dump shows its opcode and length, never
// the headers behind them, where an authentication digest or nonce travels.
TEST_F(ObxL2cTest, TheDumpOfAReceivedPacketStopsAtItsLength) {
  connected_client();
  on_stack([&] { ASSERT_EQ(OBX_GetReq(handle_, true, nullptr), OBX_STATUS_OK); });
  log_.clear();
  // Six bytes of header make a packet of 9, so the dump may show a0 00 09. The header's own start,
  // 48 00 06, and its data, 5a c3 7e, must not appear.
  phone_sends(pkt(0xA0, {0x48, 0x00, 0x06, 0x5A, 0xC3, 0x7E}));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_TRUE(log_.contains("a0 00 09")) << log_.dump();
  EXPECT_FALSE(log_.contains("5a c3 7e")) << log_.dump();
  EXPECT_FALSE(log_.contains("48 00 06")) << log_.dump();
}

// With the hold flag set, received SDUs stay queued. The first three cause no flow control call;
// the fourth passes the limit and stops the peer once.
TEST_F(ObxL2cTest, MoreThanThreeSdusHeldStopThePeerAndLettingThemGoStartsItAgain) {
  connected_client();
  on_stack([&] { cb()->srm |= OBX_SRM_HOLD; });
  for (int i = 0; i < 4; ++i) {
    phone_sends(pkt(0x90, {}));
    EXPECT_EQ(obxl2c::g_flow.size(), i < 3 ? 0u : 1u) << i;
  }
  ASSERT_EQ(obxl2c::g_flow.size(), 1u);
  EXPECT_EQ(obxl2c::g_flow[0], (std::pair<uint16_t, bool>{0x40, false}));
  EXPECT_TRUE(g_reports.empty());
  // The hold is lifted and the buffer released before obx_flow_control runs, since it judges the
  // queue as it stands at that moment. The cast is needed because ~ yields an int.
  on_stack([&] {
    cb()->srm &= static_cast<uint8_t>(~OBX_SRM_HOLD);
    obx_free_buf(&cb()->ll);
    obx_flow_control(&cb()->ll);
  });
  ASSERT_EQ(obxl2c::g_flow.size(), 2u);
  EXPECT_EQ(obxl2c::g_flow[1], (std::pair<uint16_t, bool>{0x40, true}));
}

TEST_F(ObxL2cTest, DataOfAnUnknownChannelIsFreed) {
  connected_client();
  // The client's channel is 0x40. These ids lie on both sides of it, and 0x3F is also below
  // L2CAP's dynamic range, so a lookup that used an id as an index unchecked would go wrong here.
  for (uint16_t lcid : {0x41, 0x4F, 0x50, 0x3F}) {
    SCOPED_TRACE(lcid);
    phone_sends(pkt(0xA0, {}), lcid);
  }
  EXPECT_TRUE(g_reports.empty());
}

// When no event buffer can be had, the SDU goes to l2c_wait_q. The second SDU could have had a
// message, but has to queue behind the first or it would overtake it, hence the count of 2 before
// anything is delivered.
TEST_F(ObxL2cTest, SdusNoMessageCouldCarryReachTheLinkInOrderLater) {
  connected_client();
  on_stack([&] { ASSERT_EQ(OBX_GetReq(handle_, false, nullptr), OBX_STATUS_OK); });
  const Bytes first = pkt(0x90, {0x48, 0x00, 0x04, 'a'});
  const Bytes second = pkt(0xA0, {0x49, 0x00, 0x04, 'b'});
  on_stack([&] {
    g_no_evt_buf = true;
    cl()->data_ind(0x40, obxl2c::sdu(first));
    g_no_evt_buf = false;
    cl()->data_ind(0x40, obxl2c::sdu(second));
    EXPECT_EQ(cb()->ll.l2c_wait_q.count, 2);
    deliver_msgs();
  });
  // The waiting one first; the one behind it did not overtake it.
  ASSERT_GE(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].pkt, first);
  on_stack([&] { EXPECT_EQ(cb()->ll.l2c_wait_q.count, 0); });
}

// No second SDU follows to move the waiting one along, so the client's response timer has to do
// it. The application then gets the response itself and not a timeout.
TEST_F(ObxL2cTest, AnSduWaitingAloneIsDeliveredAtTheResponseTimer) {
  connected_client();
  on_stack([&] { ASSERT_EQ(OBX_GetReq(handle_, true, nullptr), OBX_STATUS_OK); });
  const Bytes rsp = pkt(0xA0, {0x49, 0x00, 0x04, 'b'});
  on_stack([&] {
    g_no_evt_buf = true;
    cl()->data_ind(0x40, obxl2c::sdu(rsp));
    g_no_evt_buf = false;
  });
  EXPECT_TRUE(g_reports.empty());
  // Stops at the first report; the bound of 60 turns a timer that never fires into a failure
  // instead of an endless loop.
  for (int i = 0; i < 60 && g_reports.empty(); ++i) tick(1);
  ASSERT_FALSE(g_reports.empty());
  EXPECT_EQ(g_reports[0].event, OBX_GET_RSP_EVT);
  EXPECT_EQ(g_reports[0].pkt, rsp);
}

// Adds a server to the same scripted channel. Its callbacks are registered under PSM 0x1001, so
// sr() takes the place of cl(), and no client is opened.
class ObxL2cServerTest : public ObxL2cTest {
 protected:
  // A non-zero scn makes the server listen on RFCOMM as well, which the takeover test at the end
  // relies on. sessions sets how many channels can be served at a time.
  void start(uint8_t scn, uint8_t sessions) {
    on_stack([&] {
      obx_start_params_t p{};
      p.p_cback = sr_record;
      p.mtu = OBX_MAX_MTU;
      p.scn = scn;
      p.psm = 0x1001;
      p.max_sessions = sessions;
      ASSERT_EQ(OBX_StartServer(&p, &server_), OBX_STATUS_OK);
    });
  }
  const tL2CAP_APP_CBACKS *sr() { return obxl2c::cbacks(0x1001); }
  // The connect indication is delivered before the configuration, because a session must have
  // taken the channel before events for that lcid can find it.
  void incoming(uint16_t lcid) {
    on_stack([&] {
      sr()->connect_ind(kPhone, lcid, 0x1001, 7);
      deliver_msgs();
      tL2CAP_CHNL_CFG peer{};
      sr()->config_ind(lcid, &peer);
      tL2CAP_CHNL_CFG ok{};
      sr()->config_cfm(lcid, &ok);
      deliver_msgs();
    });
  }
  obx_handle_t server_ = 0;
};

TEST_F(ObxL2cServerTest, AnIncomingChannelIsAcceptedAndItsConnectAnswered) {
  start(0, 1);
  incoming(0x4F);
  ASSERT_EQ(obxl2c::g_conn_rsps.size(), 1u);
  EXPECT_EQ(obxl2c::g_conn_rsps[0].cid, 0x4F);
  EXPECT_EQ(obxl2c::g_conn_rsps[0].result, L2CAP_CONN_OK);
  ASSERT_EQ(obxl2c::g_cfg_reqs.size(), 1u);
  EXPECT_EQ(obxl2c::g_cfg_reqs[0].first, 0x4F);
  // Unlike the client, the server raises no security request of its own here.
  EXPECT_TRUE(obxl2c::g_sec.empty());
  phone_sends(pkt(0x80, {0x10, 0x00, 0x1F, 0x83}), 0x4F, sr());
  ASSERT_EQ(g_sr_reports.size(), 1u);
  EXPECT_EQ(g_sr_reports[0].event, OBX_CONNECT_REQ_EVT);
  // A second channel finds no free session.
  on_stack([&] {
    sr()->connect_ind(kPhone, 0x41, 0x1001, 8);
    deliver_msgs();
  });
  ASSERT_EQ(obxl2c::g_conn_rsps.size(), 2u);
  EXPECT_EQ(obxl2c::g_conn_rsps[1].result, L2CAP_CONN_NO_RESOURCES);
}

TEST_F(ObxL2cServerTest, EachBadSduDisconnectsTheServersChannel) {
  // A copy, since an opcode case is added for the server alone. The same lengths that the client
  // ignores make the server give up its channel.
  auto bad = kBadSdus;
  bad.push_back({"unknown opcode", pkt(0x0F, {})});
  for (auto &[name, sdu] : bad) {
    SCOPED_TRACE(name);
    on_stack([&] {
      // Frees every server slot so that start() finds one in each round. The fakes are reset
      // afterwards, which also wipes whatever the freeing recorded.
      for (uint8_t i = 1; i <= OBX_NUM_SERVERS; ++i) obx_sr_free_cb(i);
    });
    obxl2c::reset();
    g_sr_reports.clear();
    start(0, 1);
    incoming(0x40);
    Bytes req = sdu;
    // The shared SDUs are written as responses. Turning 0xA0 into the CONNECT opcode leaves the
    // length as the sole fault; 0x0F is kept, because there the opcode is what is being tested.
    if (req[0] == 0xA0) req[0] = 0x80;  // CONNECT
    phone_sends(req, 0x40, sr());
    EXPECT_EQ(obxl2c::g_disc_reqs, std::vector<uint16_t>{0x40});
    EXPECT_TRUE(g_sr_reports.empty());
  }
}

// A CONNECT of 5 bytes is whole as an SDU but has no room for its packet
// size: the server refuses it as on RFCOMM, keeps
// the channel and takes a proper CONNECT next.
TEST_F(ObxL2cServerTest, AFiveByteConnectIsRefusedAndTheChannelStays) {
  start(0, 1);
  incoming(0x40);
  obxl2c::g_sdus.clear();
  // The length of 5 matches the SDU and covers version and flags. A whole CONNECT needs 7 bytes,
  // two more for the packet size.
  phone_sends({0x80, 0x00, 0x05, 0x10, 0x00}, 0x40, sr());
  EXPECT_TRUE(g_sr_reports.empty());
  ASSERT_EQ(obxl2c::g_sdus.size(), 1u);
  EXPECT_EQ(obxl2c::g_sdus[0], (Bytes{0xD3, 0x00, 0x03})) << "refused as the state table has a bad request";
  EXPECT_TRUE(obxl2c::g_disc_reqs.empty());
  phone_sends(pkt(0x80, {0x10, 0x00, 0x1F, 0x83}), 0x40, sr());
  ASSERT_EQ(g_sr_reports.size(), 1u);
  EXPECT_EQ(g_sr_reports[0].event, OBX_CONNECT_REQ_EVT);
}

// A reliable session suspended while the server streams a GET in single
// response mode and resumed on a new channel goes back to GET_S, and the
// application is asked for the next part at once (no request comes for it).
TEST_F(ObxL2cServerTest, AResumedStreamedGetAsksTheApplicationForItsNextPart) {
  namespace ob = qxtest::obex;
  on_stack([&] {
    obx_start_params_t p{};
    p.p_cback = sr_record;
    p.mtu = OBX_MAX_MTU;
    p.psm = 0x1001;
    p.max_sessions = 1;
    p.srm = true;
    // The nonce is sent high byte first, so 0x100 is the 00 00 01 00 in snonce below. The two must
    // be changed together or the session id will not match.
    p.nonce = 0x100;
    p.max_suspend = 1;
    ASSERT_EQ(OBX_StartServer(&p, &server_), OBX_STATUS_OK);
  });
  const Bytes peer(kPhone, kPhone + 6);
  const Bytes cnonce = {0x0A, 0x0B, 0x0C, 0x0D};
  // Wraps triplets in a session parameters header (0x52) of a SESSION command (0x87). Triplet 5 is
  // the session opcode: 0 creates, 2 suspends and 3 resumes. Triplets 0 to 3 carry address, nonce,
  // session id and next sequence number.
  auto session = [](const Bytes &items) { return pkt(0x87, ob::hdr(0x52, items)); };
  incoming(0x40);
  phone_sends(session(cat({ob::triplet(5, {0}), ob::triplet(0, peer), ob::triplet(1, cnonce)})), 0x40, sr());
  // Within a reliable session each request carries its sequence number in header 0x93: 0 for this
  // CONNECT, 1 for the GET after it. Header 0x97 with the value 1 asks for single response mode.
  phone_sends(pkt(0x80, cat({{0x10, 0x00, 0x1F, 0x83}, ob::hdr_u8(0x93, 0)})), 0x40, sr());
  on_stack([&] { ASSERT_EQ(OBX_ConnectRsp(g_sr_handle, OBX_RSP_OK, nullptr), OBX_STATUS_OK); });
  phone_sends(pkt(0x83, cat({ob::hdr_u8(0x93, 1), ob::hdr_u8(0x97, 0x01)})), 0x40, sr());
  ASSERT_FALSE(g_sr_reports.empty());
  ASSERT_EQ(g_sr_reports.back().event, OBX_GET_REQ_EVT);
  on_stack([&] { ASSERT_EQ(OBX_GetRsp(g_sr_handle, OBX_RSP_CONTINUE, nullptr), OBX_STATUS_OK); });
  // After a continue response the session stays in GET_S instead of waiting for another request,
  // as single response mode lets the server go on sending.
  on_stack([&] { EXPECT_EQ(obx_cb.sr_sess[0].state, OBX_SS_GET_S); });
  // Suspended in the middle of the stream.
  phone_sends(session(ob::triplet(5, {2})), 0x40, sr());
  ASSERT_EQ(g_sr_reports.back().event, OBX_SESSION_REQ_EVT);
  on_stack([&] { ASSERT_EQ(OBX_SessionRsp(g_sr_handle, OBX_RSP_OK, 3, 0, nullptr), OBX_STATUS_OK); });
  on_stack([&] {
    // The channel is dropped after the suspend was answered, so the session is kept for a later
    // resume.
    sr()->disconnect_ind(0x40, false);
    deliver_msgs();
  });
  g_sr_reports.clear();
  incoming(0x41);
  BD_ADDR local;
  on_stack([&] { BTM_GetLocalDeviceAddr(local); });
  uint8_t id[16];
  const uint8_t snonce[4] = {0, 0, 1, 0};
  // Computes the id the server should hold, from the client's address and nonce followed by the
  // local ones. A different order would give another id and the resume would not match.
  obx_session_id(id, kPhone, cnonce.data(), 4, local, snonce, 4);
  phone_sends(session(cat({ob::triplet(5, {3}), ob::triplet(0, peer), ob::triplet(1, cnonce),
                           ob::triplet(2, Bytes(id, id + 16)), ob::triplet(3, {3})})),
              0x41, sr());
  std::vector<uint8_t> events;
  for (const Report &r : g_sr_reports) events.push_back(r.event);
  // The resume is reported in this order: session request, connect request, then the GET request
  // that asks for more data although the peer sent no GET.
  ASSERT_EQ(events, (std::vector<uint8_t>{OBX_SESSION_REQ_EVT, OBX_CONNECT_REQ_EVT, OBX_GET_REQ_EVT}));
  EXPECT_TRUE(g_sr_reports.back().pkt.empty()) << "asked, not sent a request";
  on_stack([&] {
    EXPECT_EQ(obx_cb.sr_sess[0].state, OBX_SS_GET_S);
    EXPECT_EQ(g_sr_ssn, obx_cb.sr_sess[0].ssn) << "the parameter carries the session's sequence number";
  });
}

// With a single session, the RFCOMM listener holds it, as the non-zero ll.id shows. The incoming
// channel removes that listener and takes the session, and ll.id becomes the channel id 0x40.
TEST_F(ObxL2cServerTest, AnIncomingChannelTakesOverTheOnlySessionListeningOnRfcomm) {
  start(5, 1);
  on_stack([&] { EXPECT_NE(obx_cb.sr_sess[0].ll.id, 0); });
  incoming(0x40);
  EXPECT_EQ(obxfake::g_servers_removed.size(), 1u);
  EXPECT_EQ(obxl2c::g_conn_rsps.size(), 1u);
  EXPECT_EQ(obxl2c::g_conn_rsps[0].result, L2CAP_CONN_OK);
  on_stack([&] { EXPECT_EQ(obx_cb.sr_sess[0].ll.id, 0x40); });
}

// A server on a PSM and a channel whose RFCOMM server cannot be made fails
// to start, and gives its PSM back to L2CAP: nothing answers on it.
TEST_F(ObxL2cServerTest, AServerWhoseChannelCannotOpenDeregistersItsPsm) {
  obxfake::g_next_handles.clear();
  obxfake::g_port.create_rc = PORT_NO_RESOURCES;
  on_stack([&] {
    obx_start_params_t p{};
    p.p_cback = sr_record;
    p.mtu = OBX_MAX_MTU;
    p.scn = 5;
    p.psm = 0x1001;
    p.max_sessions = 1;
    EXPECT_EQ(OBX_StartServer(&p, &server_), OBX_STATUS_NO_RESOURCES);
  });
  obxfake::g_port.create_rc = PORT_SUCCESS;
  ASSERT_EQ(obxl2c::g_regs.size(), 1u) << "the PSM was registered";
  EXPECT_EQ(obxl2c::g_deregs, std::vector<uint16_t>{0x1001}) << "and given back";
  // The PSM serves a server started afterwards.
  start(5, 1);
  incoming(0x40);
  ASSERT_EQ(obxl2c::g_conn_rsps.size(), 1u);
  EXPECT_EQ(obxl2c::g_conn_rsps[0].result, L2CAP_CONN_OK);
}

}  // namespace
}  // namespace obxtest
