// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,obx_sr_proc_pkt,GKI_freebuf
// The OBEX server on the air: the real server, RFCOMM and L2CAP on the
// scripted controller against a remote device whose RFCOMM peer speaks
// OBEX as a client with bytes the test writes. Hostile requests (an opcode
// outside the set, a non-final CONNECT or DISCONNECT, bad lengths, a header
// overrunning its packet, session items of wrong lengths, an Authenticate
// Response with a short digest) are answered or close the link, and every
// request the server classifies has the rest of its buffer poisoned for
// AddressSanitizer, so nothing is read past the bytes received.
#include <string>
#include <vector>

#include "gki_poison.h"
#include "obx_api.h"
#include "obx_cb.h"
#include "obx_packets.h"
#include "rfc_air_world.h"

namespace {
int g_classified = 0;
}  // namespace

extern "C" {
uint8_t __real_obx_sr_proc_pkt(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt);
void __real_GKI_freebuf(void *p_buf);

uint8_t __wrap_obx_sr_proc_pkt(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) {
    qxtest::gki_poison_past(p_pkt);
    ++g_classified;
  }
  return __real_obx_sr_proc_pkt(p_scb, p_pkt);
}
void __wrap_GKI_freebuf(void *p_buf) {
  qxtest::gki_unpoison(p_buf);
  __real_GKI_freebuf(p_buf);
}
}

namespace rfcair {
namespace {

namespace ob = qxtest::obex;

constexpr uint8_t kScn = 3;
constexpr uint8_t kDlci = kScn * 2;  // our server channel, opened by the peer
constexpr uint16_t kPeerL2capMtu = 1000;
constexpr uint16_t kPeerN1 = 500;

std::vector<uint8_t> g_inds;  // stack task
void on_server(obx_handle_t handle, uint8_t event, obx_evt_param_t, obx_packet_t *p_pkt) {
  g_inds.push_back(event);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (event == OBX_CONNECT_REQ_EVT) OBX_ConnectRsp(handle, OBX_RSP_OK, nullptr);
  if (event == OBX_PASSWORD_EVT) {
    static const uint8_t kPw[] = {'p', 'w'};
    OBX_Password(handle, kPw, sizeof(kPw), nullptr, 0);
  }
}

bool one_packet(const Bytes &b) { return b.size() >= 3 && b.size() >= static_cast<size_t>(b[1] << 8 | b[2]); }

class ObxServerAirTest : public RfcAirWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RfcAirWorld::SetUp());
    // The log holds only what the stack sent: without the client's requests
    // tshark cannot read the server's responses as OBEX (the btvirt logs
    // hold both and are read so), so here RFCOMM is decoded.
    log_rules_ = {"btl2cap.cid==" + std::to_string(kPeerCid) + ",btrfcomm"};
    log_among_ = "hci_h4.direction == 0x00";
    g_classified = 0;
  }
  void TearDown() override {
    flush();
    run([&] {
      if (obx_sr_get_cb(handle_) != nullptr) OBX_StopServer(handle_);
    });
    flush();
    RfcAirWorld::TearDown();
  }
  void start(bool authenticate = false, uint32_t nonce = 0) {
    run([&] {
      OBX_Init();
      OBX_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
      ASSERT_TRUE(BTM_SetSecurityLevel(false, "obexsr", 50, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, kScn));
      obx_start_params_t p{};
      p.p_cback = on_server;
      p.mtu = 1000;
      p.scn = kScn;
      p.authenticate = authenticate;
      p.nonce = nonce;
      p.max_suspend = 1;
      g_inds.clear();
      ASSERT_EQ(OBX_StartServer(&p, &handle_), OBX_STATUS_OK);
    });
  }
  // The peer opens the multiplexer and our server's link.
  void peer_opens() { ASSERT_NO_FATAL_FAILURE(peer_opens_link(kDlci, kPeerL2capMtu, kPeerN1)); }
  // What the server answered: its next whole response, or nothing.
  Bytes answer() {
    const Bytes got = data_sent(kDlci, one_packet, 500ms);
    const auto p = ob::packets_of(got);
    return p.empty() ? Bytes{} : p[0];
  }
  // Whether the server closed the link: our DISC on it, answered.
  bool closed() {
    bool disc = false;
    for (std::string f; !disc && !(f = next_control(500ms)).empty();) disc = f == ours_cmd(kDlci, kDisc);
    for (const std::string &f : other_frames_) disc = disc || f == ours_cmd(kDlci, kDisc);
    other_frames_.clear();
    if (disc) peer_rsp(kDlci, kUa);
    flush();
    return disc;
  }
  // The server goes: its link closed, then the unused multiplexer and the
  // channel.
  void server_stops(bool link_open) {
    run([&] { EXPECT_EQ(OBX_StopServer(handle_), OBX_STATUS_OK); });
    if (link_open) {
      EXPECT_TRUE(closed());
    }
    unused_mux_closes();
  }
  std::vector<uint8_t> inds() {
    flush();
    std::vector<uint8_t> out;
    run([&] { out.swap(g_inds); });
    return out;
  }

  obx_handle_t handle_ = 0;
};

const Bytes kConnect = ob::connect_req(0x0400, {});

TEST_F(ObxServerAirTest, AConnectCutAtAnyFrameIsAnswered) {
  start();
  peer_opens();
  send_split(kDlci, kConnect, {1, 2, 3, 5});
  EXPECT_EQ(answer(), ob::connect_rsp(0xA0, 1000, {}));
  EXPECT_EQ(inds(), std::vector<uint8_t>{OBX_CONNECT_REQ_EVT});
  EXPECT_EQ(g_classified, 1);
  server_stops(true);
}

// Each hostile request on a connected session, each in a scene of its own:
// answered with the code, or the link closed; nothing is indicated.
struct Hostile {
  const char *what;
  Bytes req;
  int code;  // the answer's code, -1: the link closes
};
void PrintTo(const Hostile &h, std::ostream *os) { *os << h.what; }

class ObxServerHostileAirTest : public ObxServerAirTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(ObxServerHostileAirTest, IsAnsweredOrClosesTheLinkWithNothingReadPastIt) {
  const Hostile &c = GetParam();
  start(false, 0x10);
  peer_opens();
  send_split(kDlci, kConnect, {});
  ASSERT_EQ(answer(), ob::connect_rsp(0xA0, 1000, {}));
  inds();
  send_split(kDlci, c.req, {});
  if (c.code < 0) {
    EXPECT_TRUE(closed());
  } else {
    const Bytes a = answer();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0], c.code);
  }
  const auto heard = inds();
  EXPECT_TRUE(heard.empty() || heard == std::vector<uint8_t>{OBX_CLOSE_IND_EVT}) << heard.size();
  server_stops(c.code >= 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ObxServerHostileAirTest,
    ::testing::Values(
        Hostile{"an opcode outside the set", ob::pkt(0x84, {}), -1},
        Hostile{"a non-final CONNECT", ob::pkt(0x00, {0x10, 0x00, 0x04, 0x00}), -1},
        Hostile{"a non-final DISCONNECT", ob::pkt(0x01, {}), -1},
        Hostile{"a length of 4", {0x82, 0x00, 0x04, 0x00}, -1},
        Hostile{"a length above the MTU", {0x82, 0x03, 0xE9}, -1},
        Hostile{"a header overrunning the packet", ob::pkt(0xFF, {0x01, 0x00, 0x20, 0x00, 0x61}), 0xD3},
        Hostile{"a short SETPATH", {0x85, 0x00, 0x03}, 0xD3},
        Hostile{"a CONNECT again, short", {0x80, 0x00, 0x05, 0x10, 0x00}, 0xD3},
        Hostile{"session items of wrong lengths", ob::pkt(0x87, ob::hdr(0x52, {0x05, 0x02, 0x02, 0x00})), 0xC3},
        Hostile{"an Authenticate Challenge in a PUT", ob::pkt(0x82, ob::hdr(0x4D, {0x00, 0x03, 1, 2, 3})), 0xC0}));

}  // namespace
}  // namespace rfcair
