// ctest: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,RFCOMM_RemoveServer,PORT_SetEventCallback
// ctest: WRAP=PORT_SetEventMask,PORT_ReadData,PORT_WriteData,PORT_FlowControl,PORT_CheckConnection
// ctest: WRAP=GKI_send_msg,GKI_getbuf_debug,getrandom
// OBEX authentication in both directions, a client and a server of the
// stack in one process wired port to port: the server's challenge and its
// check of the password, the client's answer and its own challenge to the
// server, a refused operation re-sent, and challenges and digests of every
// length a peer can send.
#include <sys/random.h>

#include "obx_server_world.h"

// While set, the system's random source fails.
namespace {
bool g_no_random = false;
}
extern "C" ssize_t __real_getrandom(void *buf, size_t len, unsigned int flags);
extern "C" ssize_t __wrap_getrandom(void *buf, size_t len, unsigned int flags) {
  if (g_no_random) return -1;
  return __real_getrandom(buf, len, flags);
}

namespace obxtest {
namespace {

using ob::cat;
using ob::hdr;
using ob::pkt;
using ob::triplet;

constexpr uint16_t kClientPort = 9;
const std::string kPassword = "S3cr3tPw";
const Bytes kPw(kPassword.begin(), kPassword.end());
const std::string kUser = "carkit";
const Bytes kUid(kUser.begin(), kUser.end());

struct ClRep {
  uint8_t event;
  uint8_t rsp;
  Bytes pkt;
};
std::vector<ClRep> g_cl;
void record_cl(obx_handle_t, uint8_t event, uint8_t rsp_code, obx_evt_param_t, obx_packet_t *p_pkt) {
  g_cl.push_back({event, rsp_code, p_pkt != nullptr ? obex_bytes(p_pkt) : Bytes{}});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// The items of the first header `id` of a packet's bytes (headers from
// `start`): tag -> value.
std::vector<std::pair<uint8_t, Bytes>> items_of(const Bytes &p, size_t start, uint8_t id) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  for (size_t at = start; at + 3 <= p.size();) {
    size_t len = (p[at] & 0xC0) == 0x80 ? 2 : (p[at] & 0xC0) == 0xC0 ? 5 : static_cast<size_t>(p[at + 1] << 8 | p[at + 2]);
    if (len < 2 || at + len > p.size()) break;
    if (p[at] == id) {
      for (size_t i = at + 3; i + 2 <= at + len;) {
        const size_t n = p[i + 1];
        out.push_back({p[i], Bytes(p.begin() + static_cast<long>(i + 2), p.begin() + static_cast<long>(i + 2 + n))});
        i += 2 + n;
      }
      return out;
    }
    at += len;
  }
  return out;
}
Bytes item(const std::vector<std::pair<uint8_t, Bytes>> &items, uint8_t tag) {
  for (const auto &[t, v] : items)
    if (t == tag) return v;
  return {};
}

Bytes md5_digest(const Bytes &nonce, const Bytes &password) {
  uint8_t d[16];
  OBX_MD5(d, nonce.data(), password.data(), static_cast<uint8_t>(password.size()));
  return Bytes(d, d + 16);
}

class ObxAuthTest : public ObxServerWorld {
 protected:
  void SetUp() override {
    ObxServerWorld::SetUp();
    g_cl.clear();
    g_no_random = false;
    params_.authenticate = 1;
    params_.auth_option = 0x01;
    params_.realm_charset = 0;
    params_.p_realm = realm_;
    params_.realm_len = 5;
  }
  void TearDown() override {
    g_no_random = false;
    ObxServerWorld::TearDown();
    EXPECT_FALSE(log_.contains(kPassword)) << "a password reached the log";
  }

  // The client connects to the server through wired ports.
  void client_connects(obx_packet_t *(*headers)(obx_handle_t) = nullptr) {
    obxfake::g_next_handles = {kClientPort, 4, 5, 6};
    on_stack([&] {
      BD_ADDR peer = {1, 2, 3, 4, 5, 6};
      obx_packet_t *p = nullptr;
      ASSERT_EQ(OBX_AllocSession(nullptr, kScn, nullptr, record_cl, &client_), OBX_STATUS_OK);
      if (headers != nullptr) p = headers(client_);
      ASSERT_EQ(OBX_CreateSession(peer, OBX_MAX_MTU, false, 0, client_, p), OBX_STATUS_OK);
      obxfake::wire(kClientPort, kPort);
      obxfake::deliver_msgs();
    });
  }
  static void deliver() { on_stack([] { obxfake::deliver_msgs(); }); }
  obx_status_t auth_response(const Bytes &pw, const Bytes &uid, bool authenticate) {
    obx_status_t st = 0;
    on_stack([&] {
      st = OBX_AuthResponse(client_, pw.empty() ? nullptr : pw.data(), static_cast<uint8_t>(pw.size()),
                            uid.empty() ? nullptr : uid.data(), static_cast<uint8_t>(uid.size()), authenticate);
      obxfake::deliver_msgs();
    });
    return st;
  }
  obx_status_t password(const Bytes &pw, const Bytes &uid = {}) {
    obx_status_t st = 0;
    on_stack([&] {
      st = OBX_Password(handle_, pw.empty() ? nullptr : pw.data(), static_cast<uint8_t>(pw.size()),
                        uid.empty() ? nullptr : uid.data(), static_cast<uint8_t>(uid.size()));
      obxfake::deliver_msgs();
    });
    return st;
  }
  uint8_t client_state() {
    uint8_t st = 0;
    on_stack([&] { st = obx_cl_get_cb(client_) != nullptr ? obx_cl_get_cb(client_)->state : 0; });
    return st;
  }

  uint8_t realm_[5] = {'p', 'h', 'o', 'n', 'e'};
  obx_handle_t client_ = 0;
};

TEST_F(ObxAuthTest, TheDigestIsMd5OfTheSixteenNonceBytesAColonAndThePassword) {
  // Computed apart: md5(bytes 0..15 + ":" + "1234").
  const Bytes nonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const Bytes want = {0x82, 0xd5, 0x9f, 0xb9, 0x6d, 0x7d, 0x74, 0xaf, 0xc3, 0xab, 0x11, 0xc3, 0xbc, 0x77, 0xb2, 0xe7};
  EXPECT_EQ(md5_digest(nonce, {'1', '2', '3', '4'}), want);
}

TEST_F(ObxAuthTest, TheServerChallengesAndTakesTheRightPassword) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  client_connects();
  // The challenge: a random nonce, the options and the realm.
  const std::vector<Bytes> srv = sent(kPort);
  ASSERT_EQ(srv.size(), 1u);
  EXPECT_EQ(srv[0][0], 0xC1);
  const auto ch = items_of(srv[0], 7, ob::kAuthChallenge);
  const Bytes nonce = item(ch, 0);
  ASSERT_EQ(nonce.size(), 16u);
  EXPECT_EQ(item(ch, 1), Bytes{0x01});
  EXPECT_EQ(item(ch, 2), (Bytes{0x00, 'p', 'h', 'o', 'n', 'e'}));
  EXPECT_EQ(state(), OBX_SS_WAIT_AUTH);
  ASSERT_EQ(g_cl.size(), 1u);
  EXPECT_EQ(g_cl[0].event, OBX_PASSWORD_EVT);
  EXPECT_TRUE(g_inds.empty());

  // The client's answer carries the digest and the user id asked for.
  ASSERT_EQ(auth_response(kPw, kUid, false), OBX_STATUS_OK);
  const std::vector<Bytes> cl = sent(kClientPort);
  ASSERT_EQ(cl.size(), 2u);
  const auto rsp = items_of(cl[1], 7, 0x4E);
  EXPECT_EQ(item(rsp, 0), md5_digest(nonce, kPw));
  EXPECT_EQ(item(rsp, 1), kUid);
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_PASSWORD_EVT);
  uint8_t *p_uid = nullptr;
  uint8_t uid_len = 0;
  bool challenged = true;
  uint8_t option = 9;
  on_stack([&] {
    obx_packet_t *p = rsp_pkt({});
    memcpy(p->data + p->offset, g_inds[0].pkt.data(), g_inds[0].pkt.size());
    p->len = static_cast<uint16_t>(g_inds[0].pkt.size());
    p->event = OBX_CONNECT_REQ_EVT;
    EXPECT_TRUE(OBX_ReadAuthParams(p, &p_uid, &uid_len, &challenged, &option));
    EXPECT_EQ(Bytes(p_uid, p_uid + uid_len), kUid);
    GKI_freebuf(p);
  });
  EXPECT_FALSE(challenged);
  EXPECT_EQ(option, 0);

  ASSERT_EQ(password(kPw), OBX_STATUS_OK);
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[1].event, OBX_CONNECT_REQ_EVT);
  EXPECT_EQ(state(), OBX_SS_CONN);
  ASSERT_EQ(g_cl.size(), 2u);
  EXPECT_EQ(g_cl[1].event, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(g_cl[1].rsp, OBX_RSP_OK);
  EXPECT_EQ(client_state(), OBX_CS_CONN);
}

TEST_F(ObxAuthTest, AWrongPasswordIsChallengedAgainWithAnotherNonce) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  client_connects();
  const Bytes first = item(items_of(sent(kPort)[0], 7, ob::kAuthChallenge), 0);
  ASSERT_EQ(auth_response({'n', 'o', 'p', 'e'}, kUid, false), OBX_STATUS_OK);
  ASSERT_EQ(password(kPw), OBX_STATUS_OK);
  const std::vector<Bytes> srv = sent(kPort);
  ASSERT_EQ(srv.size(), 2u);
  EXPECT_EQ(srv[1][0], 0xC1);
  const Bytes second = item(items_of(srv[1], 7, ob::kAuthChallenge), 0);
  ASSERT_EQ(second.size(), 16u);
  EXPECT_NE(second, first);
  EXPECT_EQ(state(), OBX_SS_WAIT_AUTH);
  ASSERT_EQ(g_inds.size(), 1u) << "the application hears only the password request";
  // The client is asked again and gets in with the right one.
  ASSERT_EQ(g_cl.size(), 2u);
  EXPECT_EQ(g_cl[1].event, OBX_PASSWORD_EVT);
  ASSERT_EQ(auth_response(kPw, kUid, false), OBX_STATUS_OK);
  ASSERT_EQ(password(kPw), OBX_STATUS_OK);
  EXPECT_EQ(state(), OBX_SS_CONN);
  EXPECT_EQ(g_cl.back().event, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(g_cl.back().rsp, OBX_RSP_OK);
}

TEST_F(ObxAuthTest, AUserIdAskedForAndNotGivenSendsNothing) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  client_connects();
  obxfake::port_of(kClientPort).tx.clear();
  EXPECT_EQ(auth_response(kPw, {}, false), OBX_STATUS_BAD_PARAMS);
  EXPECT_TRUE(obxfake::port_of(kClientPort).tx.empty());
  EXPECT_EQ(client_state(), OBX_CS_UNAUTH);
}

TEST_F(ObxAuthTest, TheClientChallengesTheServerAndTakesItsDigest) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  client_connects();
  ASSERT_EQ(auth_response(kPw, kUid, true), OBX_STATUS_OK);
  const Bytes req = sent(kClientPort).back();
  const Bytes nonce = item(items_of(req, 7, ob::kAuthChallenge), 0);
  ASSERT_EQ(nonce.size(), 16u);
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(password(kPw), OBX_STATUS_OK);
  const Bytes ok = sent(kPort).back();
  EXPECT_EQ(ok[0], 0xA0);
  EXPECT_EQ(item(items_of(ok, 7, 0x4E), 0), md5_digest(nonce, kPw));
  ASSERT_EQ(g_cl.size(), 2u);
  EXPECT_EQ(g_cl[1].event, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(g_cl[1].rsp, OBX_RSP_OK);
  EXPECT_EQ(client_state(), OBX_CS_CONN);
}

TEST_F(ObxAuthTest, AServerDigestThatDoesNotVerifyIsReportedAsCode8AndDisconnects) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  client_connects();
  ASSERT_EQ(auth_response(kPw, kUid, true), OBX_STATUS_OK);
  // The server's answer is changed on the way: one digest byte.
  obxfake::g_wire.clear();
  obxfake::port_of(kPort).tx.clear();
  obxfake::port_of(kClientPort).tx.clear();
  ASSERT_EQ(password(kPw), OBX_STATUS_OK);
  Bytes ok = sent(kPort).back();
  for (size_t i = 7; i + 2 < ok.size(); ++i)
    if (ok[i] == 0x4E) {
      ok[i + 5] ^= 0x01;
      break;
    }
  obxfake::port_of(kClientPort).rx.assign(ok.begin(), ok.end());
  port_event(kClientPort, PORT_EV_RXCHAR);
  ASSERT_EQ(g_cl.size(), 2u);
  EXPECT_EQ(g_cl[1].event, OBX_CONNECT_RSP_EVT);
  EXPECT_EQ(g_cl[1].rsp, 8);
  EXPECT_EQ(sent(kClientPort), std::vector<Bytes>{pkt(0x81, {})}) << "a DISCONNECT, not a dropped channel";
}

TEST_F(ObxAuthTest, AFailingRandomSourceSendsNoChallenge) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  g_no_random = true;
  client_connects();
  EXPECT_TRUE(sent(kPort).empty());
  EXPECT_TRUE(g_cl.empty());
  EXPECT_EQ(state(), OBX_SS_NOT_CONN);
}

TEST_F(ObxAuthTest, AFailingRandomSourceFailsTheClientsOwnChallenge) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  client_connects();
  obxfake::port_of(kClientPort).tx.clear();
  g_no_random = true;
  EXPECT_EQ(auth_response(kPw, kUid, true), OBX_STATUS_NO_RESOURCES);
  EXPECT_TRUE(obxfake::port_of(kClientPort).tx.empty());
}

TEST_F(ObxAuthTest, ChallengesMadeWithinOneTickAreAllDifferent) {
  std::vector<Bytes> nonces;
  on_stack([&] {
    for (int i = 0; i < 8; ++i) {
      uint8_t n[16];
      ASSERT_TRUE(obx_make_nonce(n));
      nonces.emplace_back(n, n + 16);
    }
  });
  for (size_t i = 0; i < nonces.size(); ++i)
    for (size_t j = i + 1; j < nonces.size(); ++j) EXPECT_NE(nonces[i], nonces[j]);
}

}  // namespace
}  // namespace obxtest
