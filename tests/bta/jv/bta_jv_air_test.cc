// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,bta_sys_sendmsg,bta_co_rfc_data_incoming,bta_co_rfc_data_outgoing_size,bta_co_rfc_data_outgoing
// The socket service layer over the real RFCOMM, L2CAP and security
// manager on the scripted controller, whose remote devices' RFCOMM frames
// the test writes: a server of seven connections filled by seven peers,
// each accepted connection leaving the next listening port, the seventh
// naming none and an eighth peer refused; a listening port that is not
// the one that connected; the thirteenth connect or server with no
// security id left; a client whose link fails, one closed while it opens
// and one closed once open; the data call-out of an open connection. Every
// scene ends with no port or block left, every pool back at its baseline,
// and an HCI log that passes tshark.
#include "rfc_air_world.h"
#include "jv_direct_world.h"
#include "port_int.h"
#include "utl.h"

#include <set>
#include "jv_co_standin.h"

QXTEST_JV_POSTED_WATCH()

namespace jvtest {
namespace {

using namespace rfcair;
using S = std::vector<std::string>;

constexpr uint8_t kServerScn = 5;  // DLCI 10 from the peer's side
constexpr uint8_t kServerDlci = 10;
constexpr uint16_t kMtu = 667;
constexpr uint16_t kPeerL2capMtu = 1000;
constexpr uint32_t kServerUser = 1000;

// The devices the peer plays: 00:AA:01:1i:00:42 on handle 0x0010 + i.
qxtest::BdAddr device(int i) { return {0x00, 0xAA, 0x01, static_cast<uint8_t>(0x10 + i), 0x00, 0x42}; }
void device_addr(int i, BD_ADDR out) {
  const qxtest::BdAddr d = device(i);
  std::copy(d.begin(), d.end(), out);
}
uint16_t link_handle(int i) { return static_cast<uint16_t>(0x0010 + i); }
uint16_t peer_cid(int i) { return static_cast<uint16_t>(0x0041 + i); }

// The RFCOMM callback of these scenes: event 33 gets 101, 102, ... in turn.
uint32_t g_next_listen_user = 0;
uint32_t counting_cback(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t user_data) {
  rfc_cback(event, p_data, user_data);
  return event == BTA_JV_RFCOMM_SRV_OPEN_EVT ? ++g_next_listen_user : 0;
}

class JvAirTest : public RfcAirWorld {
 protected:
  void SetUp() override {
    RfcAirWorld::SetUp();
    ini_ = false;
    g_next_listen_user = 100;
    run([] {
      bta_sys_deregister(BTA_ID_JV);
      g_events.clear();
      PORT_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
    });
    ASSERT_EQ(BTA_JvEnable(dm_cback), BTA_JV_SUCCESS);
    jv();
    events();
    standin_calls_clear();
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    jv();
    run([] {
      for (const tBTA_JV_RFC_CB &b : bta_jv_cb.rfc_cb) EXPECT_EQ(b.handle, 0) << "an RFCOMM block is left";
      for (const tBTA_JV_PCB &p : bta_jv_cb.port_cb) EXPECT_EQ(p.handle, 0u) << "a port block is left";
      for (uint8_t id : bta_jv_cb.sec_id) EXPECT_EQ(id, 0) << "a security id is left";
      // What is still closing on the air goes with the links.
      for (tPORT_RECORD &port : rfc_cb.port.port) {
        if (!port.in_use) continue;
        port.keep_port_handle = false;
        port_release_port(&port);
      }
      bta_sys_deregister(BTA_ID_JV);
    });
    RfcAirWorld::TearDown();
  }

  // The requests posted so far run on the stack task, and those they post.
  void jv() { run(run_jv_posted); }
  std::vector<JvEvent> events() {
    flush();
    std::vector<JvEvent> out;
    run([&] { out = take_jv_events(); });
    return out;
  }
  int ports_in_use() {
    int n = 0;
    run([&] {
      for (const tPORT_RECORD &p : rfc_cb.port.port) n += p.in_use;
    });
    return n;
  }
  tBTA_JV_PCB pcb(uint16_t port_handle) {
    tBTA_JV_PCB copy{};
    run([&] { copy = bta_jv_cb.port_cb[port_handle - 1]; });
    return copy;
  }
  uint16_t port_of(uint32_t handle) {
    uint16_t p = 0;
    run([&] { p = BTA_JvRfcommGetPortHdl(handle); });
    return p;
  }

  // Device i links up and opens a multiplexer, then asks for the server's
  // channel: PN, SABME. What the stack answers the SABME with.
  std::string device_opens_server_channel(int i) {
    ini_ = false;
    use_link(device(i), link_handle(i), 0, peer_cid(i));
    link_up();
    EXPECT_EQ(peer_connects(peer_cid(i)), L2CAP_CONN_OK);
    configure(air::mtu_option(kPeerL2capMtu));
    peer_cmd(0, kSabme);
    EXPECT_EQ(next_rfcomm(), ours_rsp(0, kUa));
    peer_mx(kPn, true, pn_value(kServerDlci, 0xF0, kMtu, 7));
    const S pn = sent(1);
    if (pn != S{ours_mx(kPn, false, pn_value(kServerDlci, 0xE0, kMtu, 7))}) return pn.empty() ? "" : pn[0];
    peer_cmd(kServerDlci, kSabme);
    const S answer = sent(1);  // the UA, then our MSC
    return answer.empty() ? "" : answer[0];
  }
  // Device i's link goes: the controller reports it down.
  void device_drops(int i) {
    peer_->disconnection_complete(link_handle(i), 0x13);
    flush();
  }

  // ---- This side's clients, to the peer's own device (kPeer) ----
  // The client's link up to our SABME on its DLCI: the page, the RFCOMM
  // channel, SABME/UA on DLCI 0, the PN exchange.
  void client_link_to_sabme(uint8_t scn) {
    ini_ = true;
    page_answered();
    peer_accepts_our_channel(air::mtu_option(kPeerL2capMtu));
    EXPECT_EQ(next_rfcomm(), ours_cmd(0, kSabme));
    peer_rsp(0, kUa);
    const uint8_t dlci = static_cast<uint8_t>(scn * 2);
    EXPECT_EQ(sent(1), S{ours_mx(kPn, true, pn_value(dlci, 0xF0, kMtu, 7))});
    peer_mx(kPn, false, pn_value(dlci, 0xE0, kMtu, 7));
    EXPECT_EQ(sent(1), S{ours_cmd(dlci, kSabme)});
  }
};

// A server of 7: each accepted connection adds the next listening port,
// block | (next free connection << 8), whose user data is what the callback
// answered; the seventh names none, and the answer is kept nowhere. With
// every connection in use, an eighth device is refused by RFCOMM. Closing
// by user data frees each connection, and the last the block.
TEST_F(JvAirTest, ASevenConnectionServerFilledBySevenDevices) {
  ASSERT_EQ(BTA_JvRfcommStartServer(0, 0, kServerScn, 7, counting_cback, kServerUser), BTA_JV_SUCCESS);
  jv();
  std::vector<JvEvent> e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].event, BTA_JV_RFCOMM_START_EVT);
  EXPECT_EQ(e[0].data.rfc_start.status, BTA_JV_SUCCESS);
  EXPECT_EQ(e[0].data.rfc_start.handle, 0x81u);
  EXPECT_EQ(e[0].data.rfc_start.sec_id, 55);
  EXPECT_EQ(e[0].data.rfc_start.use_co, 1);
  EXPECT_EQ(e[0].user_data, kServerUser);

  std::vector<uint16_t> ports;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE("device " + std::to_string(i));
    const uint32_t handle = 0x81u | static_cast<uint32_t>(i << 8);
    ports.push_back(port_of(handle));
    EXPECT_EQ(device_opens_server_channel(i), ours_rsp(kServerDlci, kUa));
    e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].event, BTA_JV_RFCOMM_SRV_OPEN_EVT);
    const tBTA_JV_RFCOMM_SRV_OPEN &so = e[0].data.rfc_srv_open;
    EXPECT_EQ(so.status, BTA_JV_SUCCESS);
    EXPECT_EQ(so.handle, handle);
    EXPECT_EQ(so.new_listen_handle, i < 6 ? 0x81u | static_cast<uint32_t>((i + 1) << 8) : 0u);
    BD_ADDR want;
    device_addr(i, want);
    EXPECT_EQ(memcmp(so.rem_bda, want, BD_ADDR_LEN), 0);
    EXPECT_EQ(e[0].user_data, i == 0 ? kServerUser : 100u + static_cast<uint32_t>(i)) << "the connection's user data";
    EXPECT_EQ(pcb(ports.back()).state, BTA_JV_ST_SR_OPEN);
    if (i < 6) {
      const uint16_t next = port_of(so.new_listen_handle);
      ASSERT_NE(next, 0xFFFF);
      EXPECT_EQ(pcb(next).state, BTA_JV_ST_SR_LISTEN);
      EXPECT_EQ(pcb(next).user_data, 101u + static_cast<uint32_t>(i)) << "the callback's answer";
    }
  }
  run([] {
    EXPECT_EQ(bta_jv_cb.rfc_cb[0].curr_sess, 7);
    for (const tBTA_JV_PCB &p : bta_jv_cb.port_cb) EXPECT_NE(p.user_data, 107u) << "the last answer is kept nowhere";
  });

  // Device 0 goes: its connection reports the close and keeps its block
  // until its owner frees it; still no connection is free.
  device_drops(0);
  e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].event, BTA_JV_RFCOMM_CLOSE_EVT);
  EXPECT_EQ(e[0].data.rfc_close.status, BTA_JV_FAILURE);
  EXPECT_NE(e[0].data.rfc_close.port_status, 0u);
  EXPECT_EQ(e[0].data.rfc_close.handle, 0x81u) << "the block's handle";
  EXPECT_EQ(e[0].data.rfc_close.async, 1);
  EXPECT_EQ(e[0].user_data, kServerUser);
  EXPECT_EQ(pcb(ports[0]).handle, 0x81u) << "a remote close leaves the port block";
  EXPECT_EQ(pcb(ports[0]).state, BTA_JV_ST_SR_OPEN);

  EXPECT_EQ(device_opens_server_channel(7), ours_rsp(kServerDlci, kDm)) << "an eighth device: no port listens";
  EXPECT_TRUE(events().empty());
  device_drops(7);

  for (uint32_t user : {kServerUser, 101u, 102u, 103u, 104u, 105u, 106u}) {
    ASSERT_EQ(BTA_JvRfcommStopServer(0x81, user), BTA_JV_SUCCESS);
    jv();
  }
  EXPECT_TRUE(events().empty()) << "closes asked for are not reported";
  run([] {
    EXPECT_EQ(bta_jv_cb.rfc_cb[0].handle, 0);
    EXPECT_EQ(bta_jv_cb.rfc_cb[0].curr_sess, -1);
    EXPECT_EQ(bta_jv_cb.rfc_cb[0].p_cback, nullptr);
  });
  for (int i = 1; i < 7; ++i) device_drops(i);
}

// A server whose walk finds a listening port other than the one that
// connected reports the connection with event 26 and adds no port.
TEST_F(JvAirTest, AListeningPortOtherThanTheConnectedOneGivesEvent26) {
  ASSERT_EQ(BTA_JvRfcommStartServer(0, 0, kServerScn, 7, counting_cback, kServerUser), BTA_JV_SUCCESS);
  jv();
  events();
  // A second listening port (on another channel, so that no peer finds it)
  // entered as the server's connection 1.
  uint16_t extra = 0;
  run([&] {
    ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 9, true, kMtu, bd_addr_any, &extra, nullptr), PORT_SUCCESS);
    tBTA_JV_RFC_CB &b = bta_jv_cb.rfc_cb[0];
    b.rfc_hdl[1] = extra;
    ++b.curr_sess;
    tBTA_JV_PCB &p = bta_jv_cb.port_cb[extra - 1];
    p.handle = 0x181;
    p.port_handle = extra;
    p.state = BTA_JV_ST_SR_LISTEN;
    p.user_data = 555;
  });
  EXPECT_EQ(device_opens_server_channel(0), ours_rsp(kServerDlci, kUa));
  std::vector<JvEvent> e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].event, BTA_JV_RFCOMM_CLOSE_EVT);
  EXPECT_EQ(e[0].data.rfc_close.status, BTA_JV_FAILURE);
  EXPECT_EQ(e[0].data.rfc_close.port_status, 0u) << "the connection's own code";
  EXPECT_EQ(e[0].data.rfc_close.handle, 0x81u);
  EXPECT_EQ(e[0].data.rfc_close.async, 1);
  EXPECT_EQ(e[0].user_data, kServerUser);
  run([] { EXPECT_EQ(bta_jv_cb.rfc_cb[0].curr_sess, 2) << "no port added"; });
  for (uint32_t user : {kServerUser, 555u}) {
    ASSERT_EQ(BTA_JvRfcommStopServer(0x81, user), BTA_JV_SUCCESS);
    jv();
  }
  EXPECT_TRUE(events().empty());
  device_drops(0);
}

// Twelve security ids: six servers and six clients take them all; the
// thirteenth of either fails at once and leaves no port.
TEST_F(JvAirTest, TheThirteenthConnectOrServerFails) {
  BD_ADDR peer;
  device_addr(0, peer);
  for (uint8_t i = 0; i < 6; ++i) {
    ASSERT_EQ(BTA_JvRfcommStartServer(0, 0, static_cast<uint8_t>(1 + i), 1, rfc_cback, 200u + i), BTA_JV_SUCCESS);
    ASSERT_EQ(BTA_JvRfcommConnect(0, 0, static_cast<uint8_t>(11 + i), peer, rfc_cback, 300u + i), BTA_JV_SUCCESS);
  }
  jv();
  std::vector<JvEvent> e = events();
  ASSERT_EQ(e.size(), 12u);
  std::set<int> sec_ids;
  for (const JvEvent &ev : e) {
    EXPECT_EQ(ev.data.rfc_start.status, BTA_JV_SUCCESS);
    sec_ids.insert(ev.data.rfc_start.sec_id);
  }
  EXPECT_EQ(sec_ids.size(), 12u);
  EXPECT_EQ(*sec_ids.begin(), 55);
  EXPECT_EQ(*sec_ids.rbegin(), 66);
  EXPECT_EQ(ports_in_use(), 12);

  ASSERT_EQ(BTA_JvRfcommStartServer(0, 0, 20, 1, rfc_cback, 400), BTA_JV_SUCCESS);
  ASSERT_EQ(BTA_JvRfcommConnect(0, 0, 21, peer, rfc_cback, 401), BTA_JV_SUCCESS);
  jv();
  e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].event, BTA_JV_RFCOMM_START_EVT);
  EXPECT_EQ(e[0].user_data, 400u);
  EXPECT_EQ(e[1].event, BTA_JV_RFCOMM_CL_INIT_EVT);
  EXPECT_EQ(e[1].user_data, 401u);
  for (const JvEvent &ev : e) {
    EXPECT_EQ(ev.data.rfc_start.status, BTA_JV_FAILURE);
    EXPECT_EQ(ev.data.rfc_start.handle, 0u);
    EXPECT_EQ(ev.data.rfc_start.sec_id, 0);
  }
  EXPECT_EQ(ports_in_use(), 12) << "no port behind a failure";

  // The clients are still opening: each close is told at once, async 0.
  for (uint8_t i = 0; i < 6; ++i) {
    ASSERT_EQ(BTA_JvRfcommStopServer(0x81, 200u + i), BTA_JV_SUCCESS);
    ASSERT_EQ(BTA_JvRfcommClose(0x81, 300u + i), BTA_JV_SUCCESS);
  }
  jv();
  e = events();
  ASSERT_EQ(e.size(), 6u);
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].event, BTA_JV_RFCOMM_CLOSE_EVT);
    EXPECT_EQ(e[i].data.rfc_close.async, 0) << "a close this side asked for";
    EXPECT_EQ(e[i].user_data, 300u + i);
  }
  EXPECT_EQ(ports_in_use(), 0);
  run([] {
    for (uint8_t id : bta_jv_cb.sec_id) EXPECT_EQ(id, 0);
  });
}

// A client whose link the peer refuses hears event 26 with async 1; one
// that opened hears 25, passes the peer's data to the call-out under its
// user data, and closing it on request tells it nothing.
TEST_F(JvAirTest, ClientsThatFailOpenAndClose) {
  const uint8_t *peer = kPeer;
  ASSERT_EQ(BTA_JvRfcommConnect(0, 0, 3, peer, rfc_cback, 61), BTA_JV_SUCCESS);
  jv();
  std::vector<JvEvent> e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].event, BTA_JV_RFCOMM_CL_INIT_EVT);
  EXPECT_EQ(e[0].data.rfc_cl_init.status, BTA_JV_SUCCESS);
  EXPECT_EQ(e[0].data.rfc_cl_init.handle, 0x81u);
  client_link_to_sabme(3);
  peer_rsp(6, kDmF);
  e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].event, BTA_JV_RFCOMM_CLOSE_EVT);
  EXPECT_EQ(e[0].data.rfc_close.status, BTA_JV_FAILURE);
  EXPECT_EQ(e[0].data.rfc_close.port_status, static_cast<uint32_t>(PORT_START_FAILED));
  EXPECT_EQ(e[0].data.rfc_close.handle, 0x81u);
  EXPECT_EQ(e[0].data.rfc_close.async, 1) << "the peer's doing";
  EXPECT_EQ(e[0].user_data, 61u);
  ASSERT_EQ(BTA_JvRfcommClose(0x81, 61), BTA_JV_SUCCESS) << "its owner frees it";
  jv();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(sent(1), S{ours_cmd(0, kDisc)}) << "the multiplexer, left without links, closes";
  peer_rsp(0, kUa);
  const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
  ASSERT_TRUE(disc);
  peer_->send_signalling(handle_, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
  flush();

  ASSERT_EQ(BTA_JvRfcommConnect(0, 0, 3, peer, rfc_cback, 62), BTA_JV_SUCCESS);
  jv();
  events();
  ini_ = true;
  peer_accepts_our_channel(air::mtu_option(kPeerL2capMtu));
  EXPECT_EQ(next_rfcomm(), ours_cmd(0, kSabme));
  peer_rsp(0, kUa);
  EXPECT_EQ(sent(1), S{ours_mx(kPn, true, pn_value(6, 0xF0, kMtu, 7))});
  peer_mx(kPn, false, pn_value(6, 0xE0, kMtu, 7));
  EXPECT_EQ(sent(1), S{ours_cmd(6, kSabme)});
  peer_rsp(6, kUa);
  sent(1);  // our MSC
  e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].event, BTA_JV_RFCOMM_OPEN_EVT);
  EXPECT_EQ(e[0].data.rfc_open.status, BTA_JV_SUCCESS);
  EXPECT_EQ(e[0].data.rfc_open.handle, 0x81u);
  EXPECT_EQ(memcmp(e[0].data.rfc_open.rem_bda, peer, BD_ADDR_LEN), 0);
  EXPECT_EQ(e[0].user_data, 62u);

  standin_calls_clear();
  send_rfcomm(uih_frame(6, false, {'h', 'e', 'l', 'l', 'o'}));
  send_rfcomm(uih_frame(6, false, {'!'}));
  flush();
  ASSERT_EQ(standin_calls_of("bta_co_rfc_data_incoming"), 2u);
  const char *name = nullptr;
  uintptr_t arg = 0;
  ASSERT_TRUE(standin_call_at(0, &name, &arg));
  EXPECT_EQ(arg, 62u) << "the connection's user data";

  ASSERT_EQ(BTA_JvRfcommClose(0x81, 62), BTA_JV_SUCCESS);
  jv();
  EXPECT_EQ(sent(1), S{ours_cmd(6, kDisc)});
  peer_rsp(6, kUa);
  EXPECT_TRUE(events().empty()) << "the block is free when RFCOMM reports the port down";
  EXPECT_EQ(sent(1), S{ours_cmd(0, kDisc)});
  peer_rsp(0, kUa);
  const auto disc2 = peer_->wait_command(air::kDisconnectionRequest, 2s);
  ASSERT_TRUE(disc2);
  peer_->send_signalling(handle_, {air::disconnection_response(disc2->cmd.id, disc2->cmd.u16(0), disc2->cmd.u16(2))});
  flush();
  EXPECT_EQ(ports_in_use(), 0);
  peer_->disconnection_complete(kHandle, 0x13);
  flush();
}

}  // namespace
}  // namespace jvtest
