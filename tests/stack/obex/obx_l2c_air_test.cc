// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,l2c_rcv_acl_data,GKI_getbuf_debug
// OBEX over an enhanced retransmission channel on the air: the real OBEX
// client and server, L2CAP and the security manager on the scripted
// controller, against a remote device (the L2CAP peer) that configures the
// channel and carries OBEX packets in its I-frames. The client's set-up
// (configuration values, the readiness check releasing its CONNECT), the
// peer's MTU, the failures that end a client, congestion, received SDUs
// checked against their OBEX length at both ends, a held queue stopping
// the peer with RNR and starting it with RR, incoming channels a server
// cannot take, the channel ids it maps, and SDUs no message could carry. Timers move only by hand. Every
// scene ends with every pool back at its baseline, and every frame the
// stack sent passes the tshark check with OBEX decoded on the PSMs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gki.h"
#include "hci_snoop_wraps.h"
#include "l2c_ertm_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_frames.h"
#include "l2cap_peer.h"
#include "log_capture.h"
#include "obx_api.h"
#include "obx_cb.h"
#include "obx_int.h"
#include "obx_packets.h"
#include "text_format.h"

namespace {
// Set on the stack task: the OBEX transport's event messages find no buffer.
std::atomic<bool> g_no_evt_buf{false};
}  // namespace

extern "C" {
// The peer's ACL packets go to the log too: tshark learns the mode from
// both sides' configuration.
void __real_l2c_rcv_acl_data(BT_HDR *p_msg);
void __wrap_l2c_rcv_acl_data(BT_HDR *p_msg) {
  btsnoop_capture(p_msg, true);
  __real_l2c_rcv_acl_data(p_msg);
}
void *__real_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line);
void *__wrap_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line) {
  if (g_no_evt_buf && name != nullptr && strcmp(name, "obx_l2c_snd_evt") == 0) return nullptr;
  return __real_GKI_getbuf_debug(size, name, line);
}
}

namespace obxl2cair {
namespace {

using namespace std::chrono_literals;
using qxtest::Bytes;
using qxtest::fmt;
using Strings = std::vector<std::string>;
namespace air = qxtest::l2cap;
namespace ob = qxtest::obex;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kAclSize = 1021;
constexpr uint16_t kPhonePsm = 0x1005;   // the phone's OBEX server
constexpr uint16_t kServerPsm = 0x1003;  // ours
constexpr uint16_t kPeerCid = 0x0070;

// One callback of the client or the server.
struct Report {
  uint8_t event;
  uint8_t rsp;
  Bytes pkt;
  bool operator==(const Report &o) const { return event == o.event && rsp == o.rsp && pkt == o.pkt; }
};
void PrintTo(const Report &r, std::ostream *os) {
  *os << "{event " << int(r.event) << " rsp 0x" << std::hex << int(r.rsp) << std::dec << " [" << qxtest::hex(r.pkt)
      << "]}";
}
std::vector<Report> g_reports;  // stack task
obx_handle_t g_sr_handle = 0;

Bytes bytes_of(obx_packet_t *p_pkt) {
  if (p_pkt == nullptr) return {};
  Bytes b(p_pkt->data + p_pkt->offset, p_pkt->data + p_pkt->offset + p_pkt->len);
  GKI_freebuf(p_pkt);
  return b;
}
void on_client(obx_handle_t, uint8_t event, uint8_t rsp, obx_evt_param_t, obx_packet_t *p_pkt) {
  g_reports.push_back({event, rsp, bytes_of(p_pkt)});
}
void on_server(obx_handle_t handle, uint8_t event, obx_evt_param_t, obx_packet_t *p_pkt) {
  g_sr_handle = handle;
  g_reports.push_back({event, 0, bytes_of(p_pkt)});
}

const Bytes kConnectOk = ob::connect_rsp(0xA0, 0x1000, ob::conn_id_hdr(1));
const Bytes kConnectReq = ob::connect_req(0x1000, {});

class ObxErtmAirTest : public l2cair::ErtmAirScene {
 protected:
  void SetUp() override {
    g_no_evt_buf = false;
    l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_);
    if (HasFatalFailure()) return;
    run([] {
      l2c_init();
      OBX_Init();
      OBX_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
      l2cair::controller_buffers(kAclSize, 8);
      g_reports.clear();
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      g_no_evt_buf = false;
      for (const obx_client_cb_t &cb : obx_cb.clients) EXPECT_EQ(cb.ll.handle, 0) << "a client is left";
      for (uint8_t i = 1; i <= OBX_NUM_SERVERS; ++i) obx_sr_free_cb(i);
      l2cair::release_l2cap();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_, "hci_h4.direction == 0x00", decode());
    // tshark saw both configurations: every frame the stack sent on a
    // channel is an I- or S-frame to it, and OBEX is read inside.
    for (const Strings &row : qxtest::tshark_fields(log_, "hci_h4.direction == 0x00 && btl2cap.cid >= 0x0040",
                                                    {"frame.number", "btl2cap.control_type"}, decode()))
      EXPECT_NE(row[1], "") << "frame " << row[0] << " not decoded as an I- or S-frame";
    if (obex_sent_) {
      EXPECT_FALSE(qxtest::tshark_fields(log_, "hci_h4.direction == 0x00 && obex", {"obex.opcode"}, decode()).empty())
          << "nothing the stack sent decodes as OBEX";
    }
  }
  static Strings decode() {
    return {fmt("btl2cap.psm==0x%04x,obex", kPhonePsm), fmt("btl2cap.psm==0x%04x,obex", kServerPsm)};
  }

  void link_up() {
    ASSERT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
    flush();
    // A legacy peer, known as such: the checks decide at once.
    run([] { btm_find_or_alloc_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
  }
  std::vector<Report> reports() {
    flush();
    std::vector<Report> out;
    run([&] { out.swap(g_reports); });
    return out;
  }
  std::vector<uint8_t> events() {
    std::vector<uint8_t> out;
    for (const Report &r : reports()) out.push_back(r.event);
    return out;
  }
  obx_client_cb_t *client() { return obx_cl_get_cb(handle_); }
  uint8_t client_state() {
    uint8_t st = 0;
    run([&] { st = client() != nullptr ? client()->state : 0; });
    return st;
  }

  // ---- The client ----

  // A client asks for its channel to the phone's PSM; its outgoing
  // security record goes on the PSM written back (or on `record_psm`, for
  // the multiplexer channel `record_chan`). Up to the Connection Request.
  void client_asks(bool srm = false, uint16_t record_chan = 0) {
    run([&] {
      psm_ = kPhonePsm;
      ASSERT_EQ(OBX_AllocSession(nullptr, 0, &psm_, on_client, &handle_), OBX_STATUS_OK);
      ASSERT_TRUE(BTM_SetSecurityLevel(true, "obexcl", 50, BTM_SEC_NONE, psm_, BTM_SEC_PROTO_L2CAP, record_chan));
      ASSERT_EQ(OBX_CreateSession(kPeer, OBX_MAX_MTU, srm, 0, handle_, nullptr), OBX_STATUS_OK);
    });
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    ASSERT_TRUE(req) << "no Connection Request";
    EXPECT_EQ(req->cmd.u16(0), kPhonePsm) << "the phone's PSM on the air";
    lcid_ = req->cmd.u16(2);
    conn_id_ = req->cmd.id;
  }
  // ... and the peer accepts it.
  void peer_accepts() {
    peer_->send_signalling(kHandle, {air::connection_response(conn_id_, peer_cid_, lcid_, L2CAP_CONN_OK)});
  }
  // A client connected over its configured channel.
  void connected(bool srm = false, uint16_t peer_mtu = 0x2000) {
    client_asks(srm);
    ASSERT_FALSE(HasFatalFailure());
    peer_accepts();
    answer_our_config();
    ASSERT_FALSE(HasFatalFailure());
    const auto rsp = peer_configures(peer_mtu);
    ASSERT_TRUE(rsp);
    ASSERT_EQ(rsp->cmd.u16(4), L2CAP_CFG_OK);
    const auto connect = next_sdu();
    ASSERT_TRUE(connect) << "no CONNECT";
    EXPECT_EQ(*connect, ob::connect_req(OBX_MAX_MTU, {}));
    peer_sdu(kConnectOk);
    ASSERT_EQ(reports(), (std::vector<Report>{{OBX_CONNECT_RSP_EVT, 0x20, kConnectOk}}));
    sent();  // the set-up is not what the scenes look at
  }
  obx_status_t get(bool final, const Bytes &headers = {}) {
    obx_status_t st = 0xFF;
    run([&] {
      obx_packet_t *p = OBX_HdrInit(handle_, 255);
      OBX_AddAsciiNameHdr(p, "pb");
      if (!headers.empty()) {
        memcpy(p->data + p->offset + p->len, headers.data(), headers.size());
        p->len = static_cast<uint16_t>(p->len + headers.size());
      }
      st = OBX_GetReq(handle_, final, p);
    });
    return st;
  }
  obx_status_t put(bool final, size_t body) {
    obx_status_t st = 0xFF;
    run([&] {
      obx_packet_t *p = OBX_HdrInit(handle_, 1000);
      OBX_AddAsciiNameHdr(p, "a");
      const Bytes data(body, 0x5A);
      OBX_AddBodyHdr(p, data.data(), static_cast<uint16_t>(data.size()), final);
      st = OBX_PutReq(handle_, final, p);
    });
    return st;
  }
  // DISCONNECT, answered: the client closes the channel and is gone.
  void disconnects() {
    run([&] { EXPECT_EQ(OBX_DisconnectReq(handle_, nullptr), OBX_STATUS_OK); });
    const auto req = next_sdu();
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)[0], 0x81);
    peer_sdu(ob::pkt(0xA0, {}));
    answer_disconnection();
    EXPECT_EQ(events(), (std::vector<uint8_t>{OBX_DISCONNECT_RSP_EVT, OBX_CLOSE_IND_EVT}));
  }

  // ---- The server ----

  // Our server on kServerPsm with `sessions` sessions; its incoming
  // security record.
  void serve(uint8_t sessions) {
    run([&] {
      ASSERT_TRUE(BTM_SetSecurityLevel(false, "obexsr", 51, BTM_SEC_NONE, kServerPsm, BTM_SEC_PROTO_L2CAP, 0));
      obx_start_params_t p{};
      p.p_cback = on_server;
      p.mtu = OBX_MAX_MTU;
      p.psm = kServerPsm;
      p.max_sessions = sessions;
      ASSERT_EQ(OBX_StartServer(&p, &server_), OBX_STATUS_OK);
    });
  }
  // The peer opens a channel to our server from `peer_cid` and both sides
  // configure it: the stack's channel id.
  uint16_t peer_opens(uint16_t peer_cid = kPeerCid) {
    peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), kServerPsm, peer_cid)});
    std::optional<qxtest::L2capPeer::Command> rsp;
    while ((rsp = peer_->wait_command(air::kConnectionResponse, 2s)) && rsp->cmd.u16(4) == L2CAP_CONN_PENDING) {
    }
    EXPECT_TRUE(rsp) << "no Connection Response";
    if (!rsp || rsp->cmd.u16(4) != L2CAP_CONN_OK) return 0;
    lcid_ = rsp->cmd.u16(0);
    peer_cid_ = peer_cid;
    peer_tx_ = ack_ = 0;
    const auto req = peer_->wait_command(air::kConfigurationRequest, 2s);
    EXPECT_TRUE(req) << "no Configuration Request";
    if (!req) return 0;
    EXPECT_EQ(req->cmd.u16(0), peer_cid);
    peer_->send_signalling(kHandle, {air::configuration_response(
                                        req->cmd.id, lcid_, 0, L2CAP_CFG_OK,
                                        air::fcr_option(L2CAP_FCR_ERTM_MODE, 20, 20, 2000, 12000, 1010))});
    const auto ours = peer_configures(0x2000);
    EXPECT_TRUE(ours && ours->cmd.u16(4) == L2CAP_CFG_OK);
    flush();
    return lcid_;
  }
  // The peer's CONNECT on the channel is indicated and accepted.
  void server_connected() {
    peer_sdu(kConnectReq);
    ASSERT_EQ(events(), std::vector<uint8_t>{OBX_CONNECT_REQ_EVT});
    run([&] { ASSERT_EQ(OBX_ConnectRsp(g_sr_handle, OBX_RSP_OK, nullptr), OBX_STATUS_OK); });
    const auto rsp = next_sdu();
    ASSERT_TRUE(rsp);
    EXPECT_EQ((*rsp)[0], 0xA0);
  }

  qxtest::LogCapture lines_;
  bool obex_sent_ = true;  // the scene's stack sent OBEX
  uint16_t psm_ = 0;
  obx_handle_t handle_ = 0;
  obx_handle_t server_ = 0;
  uint8_t conn_id_ = 0;
};

// ---- The client's channel ----

// The client's channel is configured for ERTM (MTU 8067, mode 3, TxWindow
// and MaxTransmit 20, MPS 1010 for its 0); the CONNECT issued with the
// session waits until both configurations are done, then goes as the
// channel's first I-frame; a GET is answered; DISCONNECT closes the
// channel and the client.
TEST_F(ObxErtmAirTest, TheClientsConnectGoesOnceTheChannelIsConfigured) {
  link_up();
  client_asks();
  ASSERT_FALSE(HasFatalFailure());
  peer_accepts();
  answer_our_config();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(channel_sent(), Strings{}) << "nothing before the peer's configuration";
  const auto rsp = peer_configures(0x2000);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CFG_OK);
  const auto connect = next_sdu();
  ASSERT_TRUE(connect) << "no CONNECT";
  EXPECT_EQ(*connect, ob::connect_req(OBX_MAX_MTU, {}));
  peer_sdu(kConnectOk);
  EXPECT_EQ(reports(), (std::vector<Report>{{OBX_CONNECT_RSP_EVT, 0x20, kConnectOk}}));
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  const auto req = next_sdu();
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, ob::pkt(0x83, ob::cat({ob::conn_id_hdr(1), ob::name_hdr("pb")})));
  const Bytes body = ob::pkt(0xA0, ob::body_hdr(Bytes(3000, 0x33), true));
  peer_sdu(body);  // in segments
  EXPECT_EQ(reports(), (std::vector<Report>{{OBX_GET_RSP_EVT, 0x20, body}}));
  disconnects();
}

// The peer's MTU: none gives 672, above 8067 is answered with 8067, one
// within it is answered without an MTU option.
TEST_F(ObxErtmAirTest, ThePeersMtuSetsWhatTheClientSends) {
  struct Row {
    uint16_t mtu;  // 0: no option
    uint16_t tx_mtu;
    std::optional<uint16_t> answered;
  };
  const Row rows[] = {{0, 672, std::nullopt}, {10000, 8067, 8067}, {500, 500, std::nullopt}};
  link_up();
  for (const Row &row : rows) {
    SCOPED_TRACE(fmt("MTU %u", row.mtu));
    client_asks();
    ASSERT_FALSE(HasFatalFailure());
    peer_accepts();
    answer_our_config();
    const auto rsp = peer_configures(row.mtu);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CFG_OK);
    std::optional<uint16_t> answered;
    for (const auto &o : rsp->cmd.options(6))
      if (o.type == 0x01 && o.value.size() == 2) answered = static_cast<uint16_t>(o.value[0] | o.value[1] << 8);
    EXPECT_EQ(answered, row.answered);
    ASSERT_TRUE(next_sdu()) << "no CONNECT";
    run([&] { EXPECT_EQ(client()->ll.tx_mtu, row.tx_mtu); });
    peer_disconnects();
    EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT});
    peer_tx_ = ack_ = 0;
  }
}

// A refused channel, a refused configuration and a refused security check
// each end the client with OBX_CLOSE_IND_EVT; the last two disconnect the
// channel first. Nothing goes on the channel.
TEST_F(ObxErtmAirTest, FailuresOfTheSetUpEndTheClient) {
  enum Step { kRefused, kConfigRefused, kSecurityRefused };
  obex_sent_ = false;
  link_up();
  for (Step step : {kRefused, kConfigRefused, kSecurityRefused}) {
    SCOPED_TRACE(step);
    // The record for another multiplexer channel: L2CAP's own check passes,
    // the client's finds none.
    client_asks(false, step == kSecurityRefused ? 1 : 0);
    ASSERT_FALSE(HasFatalFailure());
    if (step == kRefused) {
      peer_->send_signalling(kHandle,
                             {air::connection_response(conn_id_, 0, lcid_, L2CAP_CONN_NO_RESOURCES)});
    } else {
      peer_accepts();
      if (step == kConfigRefused) {
        answer_our_config(L2CAP_CFG_FAILED_NO_REASON);
      }
      answer_disconnection();
    }
    EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT});
    EXPECT_EQ(client(), nullptr);
    EXPECT_EQ(channel_sent(), Strings{});
  }
}

// The record on the phone's real PSM, not on the one written back: on the
// link already up L2CAP refuses the channel at once, inside the request,
// and the session fails there: the client is freed and nothing waits for a
// confirm that came before the channel was known.
TEST_F(ObxErtmAirTest, ASecurityRecordOnThePhonesPsmFailsTheSession) {
  obex_sent_ = false;
  link_up();
  obx_status_t st = OBX_STATUS_OK;
  run([&] {
    psm_ = kPhonePsm;
    ASSERT_EQ(OBX_AllocSession(nullptr, 0, &psm_, on_client, &handle_), OBX_STATUS_OK);
    ASSERT_TRUE(BTM_SetSecurityLevel(true, "obexcl", 50, BTM_SEC_NONE, kPhonePsm, BTM_SEC_PROTO_L2CAP, 0));
    st = OBX_CreateSession(kPeer, OBX_MAX_MTU, false, 0, handle_, nullptr);
  });
  EXPECT_EQ(st, OBX_STATUS_NO_RESOURCES);
  EXPECT_EQ(client(), nullptr);
  EXPECT_EQ(events(), std::vector<uint8_t>{});
  EXPECT_EQ(channel_sent(), Strings{});
  EXPECT_FALSE(peer_->wait_command(air::kConnectionRequest, 200ms)) << "no channel asked for";
}

// ---- Congestion ----

// The peer is busy: single-response-mode PUTs pile up in L2CAP until
// L2CA_DataWrite answers congested; the next PUT waits (PART); the peer
// ready again takes them all, and the end of congestion sends the waiting
// PUT.
TEST_F(ObxErtmAirTest, ACongestedChannelHoldsThePutUntilCongestionEnds) {
  link_up();
  connected(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(put(false, 100), OBX_STATUS_OK);
  const auto first = next_sdu();
  ASSERT_TRUE(first);
  peer_sdu(ob::pkt(0x90, {0x97, 0x01}));
  peer_s(air::kRnr);
  sent();
  int puts = 0;
  bool cong = false;
  while (!cong && puts < 40) {
    ASSERT_EQ(put(false, 100), OBX_STATUS_OK);
    ++puts;
    run([&] { cong = client()->ll.cong; });
  }
  ASSERT_TRUE(cong) << "never congested";
  EXPECT_EQ(sent(), Strings{}) << "nothing goes to a busy peer";
  ASSERT_EQ(put(false, 100), OBX_STATUS_OK);
  EXPECT_EQ(client_state(), OBX_CS_PART);
  run([&] { EXPECT_NE(client()->ll.p_txmsg, nullptr) << "the PUT waits in the link"; });
  // The peer is ready: every PUT reaches it, the waiting one last.
  peer_s(air::kRr);
  int got = 0;
  while (got <= puts) {
    const auto sdu = next_sdu();
    ASSERT_TRUE(sdu) << "PUT " << got << " of " << puts + 1;
    EXPECT_EQ((*sdu)[0], 0x02);
    ++got;
    peer_s(air::kRr);
  }
  EXPECT_EQ(client_state(), OBX_CS_PUT_S);
  run([&] { EXPECT_FALSE(client()->ll.cong); });
  reports();
  peer_disconnects();
  EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT});
}

// ---- Received SDUs ----

// SDUs whose OBEX length does not describe them (the server's opcode is
// put in place of 0xA0).
struct SduRow {
  const char *name;
  Bytes sdu;
};
std::vector<SduRow> bad_sdus() {
  Bytes over(OBX_MAX_MTU + 1, 0);
  over[0] = 0xA0;
  over[1] = static_cast<uint8_t>((OBX_MAX_MTU + 1) >> 8);
  over[2] = static_cast<uint8_t>(OBX_MAX_MTU + 1);
  return {
      {"length above the SDU", {0xA0, 0x1F, 0x40, 0x10, 0x00, 0x1F, 0x83}},
      {"length below the SDU", {0xA0, 0x00, 0x03, 0xCB, 0x00, 0x00, 0x00, 0x01}},
      {"length 0", {0xA0, 0x00, 0x00}},
      {"length 1", {0xA0, 0x00, 0x01}},
      {"length 2", {0xA0, 0x00, 0x02}},
      {"length 4", {0xA0, 0x00, 0x04, 0xCB}},
      {"rx_mtu + 1", over},
  };
}

// At the client each is freed ("bad SM event") and the GET is still
// answered by a good one.
TEST_F(ObxErtmAirTest, TheClientFreesSdusWhoseObexLengthIsWrong) {
  link_up();
  connected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  ASSERT_TRUE(next_sdu());
  sent();
  for (const SduRow &row : bad_sdus()) {
    SCOPED_TRACE(row.name);
    lines_.clear();
    peer_sdu(row.sdu);
    EXPECT_EQ(reports(), std::vector<Report>{});
    EXPECT_TRUE(lines_.contains("bad SM event"));
  }
  for (const std::string &f : sent()) EXPECT_EQ(f.rfind("S RR", 0), 0u) << "the channel stays: " << f;
  const Bytes good = ob::pkt(0xA0, ob::body_hdr({'o', 'k'}, true));
  peer_sdu(good);
  EXPECT_EQ(reports(), (std::vector<Report>{{OBX_GET_RSP_EVT, 0x20, good}}));
  disconnects();
}

// At the server each disconnects the channel; a CONNECT of 5 bytes is
// whole but too short for its fixed part: refused (0xD3), the channel
// stays. (tshark would take the good CONNECT behind these for a part of
// them: the session's proper CONNECT comes first.)
TEST_F(ObxErtmAirTest, EachBadSduDisconnectsTheServersChannel) {
  link_up();
  serve(1);
  uint16_t peer_cid = kPeerCid;
  ASSERT_NE(peer_opens(peer_cid++), 0);
  server_connected();
  peer_disconnects();
  EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT});
  for (SduRow row : bad_sdus()) {
    SCOPED_TRACE(row.name);
    row.sdu[0] = 0x80;
    ASSERT_NE(peer_opens(peer_cid++), 0);
    peer_sdu(row.sdu);
    answer_disconnection();
    EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT}) << "nothing indicated";
  }
  ASSERT_NE(peer_opens(peer_cid), 0);
  sent();
  peer_sdu({0x80, 0x00, 0x05, 0x10, 0x00});
  const auto refused = next_sdu();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Bytes{0xD3, 0x00, 0x03}));
  EXPECT_EQ(reports(), std::vector<Report>{});
  for (const std::string &f : sent()) EXPECT_NE(f, "sig 06") << "the channel stays";
  peer_disconnects();
  EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT});
}

// An incoming channel the server cannot take is refused with result 4
// (no resources): its only session is on another channel, or no message
// can carry the request to the stack task (the peer cannot be kept
// waiting). The session's own channel goes on.
TEST_F(ObxErtmAirTest, AnIncomingChannelTheServerCannotTakeIsRefused) {
  const bool no_buffer_rows[] = {false, true};
  link_up();
  serve(1);
  ASSERT_NE(peer_opens(kPeerCid), 0);
  server_connected();
  const Channel taken = channel();
  uint16_t peer_cid = kPeerCid + 1;
  for (bool no_buffer : no_buffer_rows) {
    SCOPED_TRACE(no_buffer ? "no message buffer" : "no free session");
    if (no_buffer) run([] { g_no_evt_buf = true; });
    peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), kServerPsm, peer_cid)});
    std::optional<qxtest::L2capPeer::Command> rsp;
    while ((rsp = peer_->wait_command(air::kConnectionResponse, 2s)) && rsp->cmd.u16(4) == L2CAP_CONN_PENDING) {
    }
    run([] { g_no_evt_buf = false; });
    ASSERT_TRUE(rsp) << "no Connection Response";
    EXPECT_EQ(rsp->cmd.u16(2), peer_cid);
    EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CONN_NO_RESOURCES);
    EXPECT_EQ(reports(), std::vector<Report>{});
    ++peer_cid;
  }
  use(taken);
  peer_sdu(ob::pkt(0x85, ob::cat({{0x02, 0x00}, ob::name_hdr("x")})));
  ASSERT_EQ(events(), std::vector<uint8_t>{OBX_SETPATH_REQ_EVT});
  peer_disconnects();
  EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT});
}

// ---- Flow ----

// The server streams a GET the application does not ask on for: above 3
// queued SDUs the device says RNR; the application taking them says RR.
TEST_F(ObxErtmAirTest, AHeldGetStopsThePeerWithRnrAndTakingItStartsItWithRr) {
  link_up();
  connected(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  ASSERT_TRUE(next_sdu());
  peer_sdu(ob::pkt(0x90, ob::cat({{0x97, 0x01}, ob::body_hdr({1})})));
  ASSERT_EQ(events(), std::vector<uint8_t>{OBX_GET_RSP_EVT});
  for (uint8_t part = 2; part <= 5; ++part) {
    peer_sdu(ob::pkt(0x90, ob::body_hdr({part})));
    const Strings s = sent();
    SCOPED_TRACE(part);
    if (part < 5) {
      EXPECT_EQ(std::count(s.begin(), s.end(), fmt("S RNR req=%u", peer_tx_)), 0);
    } else {
      EXPECT_EQ(s, Strings{fmt("S RNR req=%u", peer_tx_)}) << "four queued";
    }
  }
  EXPECT_EQ(reports(), std::vector<Report>{});
  for (uint8_t part = 2; part <= 5; ++part) {
    ASSERT_EQ(get(true), OBX_STATUS_OK);
    const auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pkt, ob::pkt(0x90, ob::body_hdr({part})));
    if (part == 2) {
      EXPECT_EQ(sent(), Strings{fmt("S RR req=%u P", peer_tx_)}) << "ready again";
      peer_s(air::kRr, false, true);
    }
  }
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  const Bytes last = ob::pkt(0xA0, ob::body_hdr({6}, true));
  peer_sdu(last);
  EXPECT_EQ(reports(), (std::vector<Report>{{OBX_GET_RSP_EVT, 0x20, last}}));
  peer_disconnects();
  EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT});
}

// ---- Channel ids ----

// The first and the last channel id L2CAP hands out, 0x40 and 0x4F, each
// map to their session: a CONNECT on each is answered on its own channel.
TEST_F(ObxErtmAirTest, TheFirstAndLastChannelIdsReachTheirSessions) {
  link_up();
  serve(2);
  ASSERT_EQ(peer_opens(kPeerCid), 0x0040);
  server_connected();
  const Channel first = channel();
  // Other users hold the channels between.
  std::vector<tL2C_CCB *> others;
  run([&] {
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR);
    ASSERT_NE(p_lcb, nullptr);
    for (int i = 0; i < 14; ++i) others.push_back(l2cu_allocate_ccb(p_lcb, 0));
  });
  ASSERT_EQ(peer_opens(kPeerCid + 1), 0x004F);
  server_connected();
  const Channel last = channel();
  run([&] {
    EXPECT_EQ(obx_cb.sr_sess[0].ll.id, 0x0040);
    EXPECT_EQ(obx_cb.sr_sess[1].ll.id, 0x004F);
    for (tL2C_CCB *p : others) l2cu_release_ccb(p);
  });
  // Each session answers on its own channel.
  for (const Channel &c : {first, last}) {
    use(c);
    peer_sdu(ob::pkt(0x85, ob::cat({{0x02, 0x00}, ob::name_hdr("x")})));
    ASSERT_EQ(events(), std::vector<uint8_t>{OBX_SETPATH_REQ_EVT});
    run([&] { ASSERT_EQ(OBX_SetPathRsp(g_sr_handle, OBX_RSP_OK, nullptr), OBX_STATUS_OK); });
    const auto rsp = next_sdu();
    ASSERT_TRUE(rsp) << "no answer on channel " << c.lcid;
    EXPECT_EQ((*rsp)[0], 0xA0);
  }
  // A frame on a channel nobody holds is L2CAP's to drop.
  peer_->send_fcr(kHandle, 0x0045, air::i_control(0, 0, air::kUnsegmented), kConnectReq);
  EXPECT_EQ(reports(), std::vector<Report>{});
  for (const Channel &c : {first, last}) {
    use(c);
    peer_disconnects();
  }
  EXPECT_EQ(events(), (std::vector<uint8_t>{OBX_CLOSE_IND_EVT, OBX_CLOSE_IND_EVT}));
}

// ---- No buffer for an event message ----

// The server streams a GET (single response mode). Its first part finds no
// message: it waits in the link, and goes before the next part, which
// finds one; the application's next GET takes that one. Nothing is lost
// or freed unread.
TEST_F(ObxErtmAirTest, SdusNoMessageCouldCarryReachTheClientInOrder) {
  link_up();
  connected(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  ASSERT_TRUE(next_sdu());
  const Bytes first = ob::pkt(0x90, ob::cat({{0x97, 0x01}, ob::body_hdr({'a'})}));
  const Bytes second = ob::pkt(0xA0, ob::body_hdr({'b'}, true));
  run([] { g_no_evt_buf = true; });
  peer_sdu(first);
  flush();
  run([&] {
    g_no_evt_buf = false;
    EXPECT_EQ(client()->ll.l2c_wait_q.count, 1);
  });
  EXPECT_EQ(reports(), std::vector<Report>{});
  peer_sdu(second);
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pkt, first) << "the waiting one first";
  run([&] { EXPECT_EQ(client()->ll.l2c_wait_q.count, 0); });
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (Report{OBX_GET_RSP_EVT, 0x20, second}));
  EXPECT_EQ(client_state(), OBX_CS_CONN);
  peer_disconnects();
  EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT});
}

// An SDU waiting alone is delivered when the response timer runs out.
TEST_F(ObxErtmAirTest, AnSduWaitingAloneReachesTheClientAtTheResponseTimer) {
  link_up();
  connected();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(get(true), OBX_STATUS_OK);
  ASSERT_TRUE(next_sdu());
  const Bytes rsp = ob::pkt(0xA0, ob::body_hdr({'z'}, true));
  run([] { g_no_evt_buf = true; });
  peer_sdu(rsp);
  flush();
  run([] { g_no_evt_buf = false; });
  EXPECT_EQ(reports(), std::vector<Report>{});
  std::vector<Report> r;
  for (int s = 0; s < 60 && r.empty(); ++s) {
    rig_.advance_main_list(1);
    r = reports();
  }
  ASSERT_FALSE(r.empty()) << "never delivered";
  EXPECT_EQ(r[0], (Report{OBX_GET_RSP_EVT, 0x20, rsp}));
  peer_disconnects();
  EXPECT_EQ(events(), std::vector<uint8_t>{OBX_CLOSE_IND_EVT});
}

}  // namespace
}  // namespace obxl2cair
