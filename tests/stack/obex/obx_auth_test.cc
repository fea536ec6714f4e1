// ctest: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,RFCOMM_RemoveServer,PORT_SetEventCallback
// ctest: WRAP=PORT_SetEventMask,PORT_ReadData,PORT_WriteData,PORT_FlowControl,PORT_CheckConnection
// ctest: WRAP=GKI_send_msg,GKI_getbuf_debug,getrandom
// OBEX authentication in both directions, a client and a server of the
// stack in one process wired port to port: the server's challenge and its
// check of the password, the client's answer and its own challenge to the
// server, a refused operation re-sent, and challenges and digests of every
// length a peer can send.
#include <sys/random.h>

#include "btm_api.h"
#include "obx_server_world.h"

// While set, the system's random source fails.
namespace {
bool g_no_random = false;
}
extern "C" ssize_t __real_getrandom(void *buf, size_t len, unsigned int flags);
// The test is linked with getrandom wrapped, so the stack's calls land here and __real_getrandom
// reaches the C library. A failing call returns -1 and leaves the buffer as it was.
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
using ob::hdr_u8;

constexpr uint16_t kClientPort = 9;
const std::string kPassword = "S3cr3tPw";
const Bytes kPw(kPassword.begin(), kPassword.end());
const std::string kUser = "carkit";
const Bytes kUid(kUser.begin(), kUser.end());

// One callback of the client, with the packet's bytes copied out so that a test can still read
// them after the packet has gone back to its pool.
struct ClRep {
  uint8_t event;
  uint8_t rsp;
  Bytes pkt;
};
std::vector<ClRep> g_cl;
// The callback owns the packet it is given, so the bytes are copied first and the buffer freed
// after. A callback without a packet is recorded with empty bytes.
void record_cl(obx_handle_t, uint8_t event, uint8_t rsp_code, obx_evt_param_t, obx_packet_t *p_pkt) {
  g_cl.push_back({event, rsp_code, p_pkt != nullptr ? obex_bytes(p_pkt) : Bytes{}});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// The items of the first header `id` of a packet's bytes (headers from
// `start`): tag -> value.
std::vector<std::pair<uint8_t, Bytes>> items_of(const Bytes &p, size_t start, uint8_t id) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  for (size_t at = start; at + 3 <= p.size();) {
    // The top two bits of a header id give its size: 0x80 is an id and one byte, 0xC0 an id and
    // four bytes, and the others carry a big-endian length that counts its own three-byte prefix.
    // A 0x4E header holding one 16-byte digest reads 4E 00 15, which is 3 + 2 + 16 = 21 bytes.
    size_t len = (p[at] & 0xC0) == 0x80 ? 2 : (p[at] & 0xC0) == 0xC0 ? 5 : static_cast<size_t>(p[at + 1] << 8 | p[at + 2]);
    // A length below 2 ends the walk, as a length of 0 would never move `at` forward. So does a
    // header that claims more than the packet holds.
    if (len < 2 || at + len > p.size()) break;
    if (p[at] == id) {
      // Items are a tag, a length byte and the value, packed one after another behind the
      // three-byte header prefix.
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
// Gives the first value under the tag. A missing item and an item of no bytes both come back
// empty, so the tests check for 16 bytes before they compute with a nonce.
Bytes item(const std::vector<std::pair<uint8_t, Bytes>> &items, uint8_t tag) {
  for (const auto &[t, v] : items)
    if (t == tag) return v;
  return {};
}

// OBX_MD5 gets the nonce without a length and takes 16 bytes from it, so the caller must pass at
// least that many. The password length goes through one byte and must stay within 255.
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
    // These are defaults for a server that challenges on CONNECT. Tests that need other values
    // change params_ after this and before start(), where the server is set up.
    params_.authenticate = 1;
    // Bit 0 makes the challenge ask for a user id, so a client's answer without one is turned down
    // unless the test clears the option.
    params_.auth_option = 0x01;
    params_.realm_charset = 0;
    params_.p_realm = realm_;
    params_.realm_len = 5;
  }
  void TearDown() override {
    g_no_random = false;
    ObxServerWorld::TearDown();
    // Checked after the base teardown, so that whatever closing the server logs is covered too.
    // Tests of the derived fixtures get the same check.
    EXPECT_FALSE(log_.contains(kPassword)) << "a password reached the log";
  }

  // The client connects to the server through wired ports.
  void client_connects(obx_packet_t *(*headers)(obx_handle_t) = nullptr) {
    // The fake hands out port handles in this order, so the client's port is 9 and can be told
    // apart from the server's kPort.
    obxfake::g_next_handles = {kClientPort, 4, 5, 6};
    on_stack([&] {
      BD_ADDR peer = {1, 2, 3, 4, 5, 6};
      obx_packet_t *p = nullptr;
      // An ASSERT in here leaves the lambda and not the test, which then goes on to its own checks
      // of what was sent and reported.
      ASSERT_EQ(OBX_AllocSession(nullptr, kScn, nullptr, record_cl, &client_), OBX_STATUS_OK);
      // The headers are built between the two calls because they need the handle that
      // OBX_AllocSession has just filled in.
      if (headers != nullptr) p = headers(client_);
      ASSERT_EQ(OBX_CreateSession(peer, OBX_MAX_MTU, false, 0, client_, p), OBX_STATUS_OK);
      // The ports must be joined before the queued messages run, so that what one side writes
      // while they are handled reaches the other side.
      obxfake::wire(kClientPort, kPort);
      obxfake::deliver_msgs();
    });
  }
  static void deliver() { on_stack([] { obxfake::deliver_msgs(); }); }
  // Answers the challenge as the client's application would. Empty bytes are passed as a null
  // pointer with length 0, meaning not given. Messages are delivered before it returns, so the
  // server has already seen the answer when the caller looks at g_inds.
  obx_status_t auth_response(const Bytes &pw, const Bytes &uid, bool authenticate) {
    obx_status_t st = 0;
    on_stack([&] {
      st = OBX_AuthResponse(client_, pw.empty() ? nullptr : pw.data(), static_cast<uint8_t>(pw.size()),
                            uid.empty() ? nullptr : uid.data(), static_cast<uint8_t>(uid.size()), authenticate);
      obxfake::deliver_msgs();
    });
    return st;
  }
  // The server application's reply to OBX_PASSWORD_EVT. Delivery runs here as well, so a new
  // challenge or the accepted CONNECT has reached the client by the time this returns.
  obx_status_t password(const Bytes &pw, const Bytes &uid = {}) {
    obx_status_t st = 0;
    on_stack([&] {
      st = OBX_Password(handle_, pw.empty() ? nullptr : pw.data(), static_cast<uint8_t>(pw.size()),
                        uid.empty() ? nullptr : uid.data(), static_cast<uint8_t>(uid.size()));
      obxfake::deliver_msgs();
    });
    return st;
  }
  // Gives 0 when the client has no control block any more. The lookup runs on the stack's task,
  // which is where the block changes.
  uint8_t client_state() {
    uint8_t st = 0;
    on_stack([&] { st = obx_cl_get_cb(client_) != nullptr ? obx_cl_get_cb(client_)->state : 0; });
    return st;
  }

  // Five characters without a terminator, matching the realm_len of 5 set above.
  uint8_t realm_[5] = {'p', 'h', 'o', 'n', 'e'};
  obx_handle_t client_ = 0;
};

// The other tests take their expected digests from md5_digest, which calls the stack's own
// OBX_MD5. Two ends sharing one mistake would still agree, so this known value ties the function
// to real MD5. The braced password has no terminator, and counting one would change the digest.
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
  // Headers of a CONNECT packet start at byte 7: the code, two length bytes, version, flags and
  // two bytes of MTU come first.
  const auto ch = items_of(srv[0], 7, ob::kAuthChallenge);
  const Bytes nonce = item(ch, 0);
  ASSERT_EQ(nonce.size(), 16u);
  EXPECT_EQ(item(ch, 1), Bytes{0x01});
  // The first byte of the realm item is the character set, and the text follows it.
  EXPECT_EQ(item(ch, 2), (Bytes{0x00, 'p', 'h', 'o', 'n', 'e'}));
  EXPECT_EQ(state(), OBX_SS_WAIT_AUTH);
  ASSERT_EQ(g_cl.size(), 1u);
  EXPECT_EQ(g_cl[0].event, OBX_PASSWORD_EVT);
  // The server application has heard nothing yet: the challenge was made by the stack, and the
  // application is asked for the password once an answer is in.
  EXPECT_TRUE(g_inds.empty());

  // The client's answer carries the digest and the user id asked for.
  ASSERT_EQ(auth_response(kPw, kUid, false), OBX_STATUS_OK);
  const std::vector<Bytes> cl = sent(kClientPort);
  // The first packet is the plain CONNECT and the second is the same request sent again with the
  // answer in it.
  ASSERT_EQ(cl.size(), 2u);
  const auto rsp = items_of(cl[1], 7, 0x4E);
  EXPECT_EQ(item(rsp, 0), md5_digest(nonce, kPw));
  EXPECT_EQ(item(rsp, 1), kUid);
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(g_inds[0].event, OBX_PASSWORD_EVT);
  uint8_t *p_uid = nullptr;
  uint8_t uid_len = 0;
  // This and the option start at values the reader should not return, so the checks below fail if
  // OBX_ReadAuthParams leaves them unwritten.
  bool challenged = true;
  uint8_t option = 9;
  on_stack([&] {
    // Only the bytes were recorded, so a packet is built around them again. Its event is set by
    // hand to say that it is a CONNECT request.
    obx_packet_t *p = rsp_pkt({});
    memcpy(p->data + p->offset, g_inds[0].pkt.data(), g_inds[0].pkt.size());
    p->len = static_cast<uint16_t>(g_inds[0].pkt.size());
    p->event = OBX_CONNECT_REQ_EVT;
    EXPECT_TRUE(OBX_ReadAuthParams(p, &p_uid, &uid_len, &challenged, &option));
    // The user id pointer leads into the packet, so it is compared before the buffer is freed.
    EXPECT_EQ(Bytes(p_uid, p_uid + uid_len), kUid);
    GKI_freebuf(p);
  });
  EXPECT_FALSE(challenged);
  EXPECT_EQ(option, 0);

  ASSERT_EQ(password(kPw), OBX_STATUS_OK);
  // The CONNECT itself reaches the application as a second indication, after the digest has
  // matched.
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
  // OBX_Password returns OK although the digest does not match: the status says that the password
  // was taken, and the mismatch shows in the new challenge sent to the client.
  ASSERT_EQ(password(kPw), OBX_STATUS_OK);
  const std::vector<Bytes> srv = sent(kPort);
  ASSERT_EQ(srv.size(), 2u);
  EXPECT_EQ(srv[1][0], 0xC1);
  const Bytes second = item(items_of(srv[1], 7, ob::kAuthChallenge), 0);
  ASSERT_EQ(second.size(), 16u);
  // A fresh nonce makes the earlier answer useless, since its digest was computed over the first
  // one.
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
  // Drops the CONNECT already sent, so that anything found in tx below comes from the refused
  // answer.
  obxfake::port_of(kClientPort).tx.clear();
  EXPECT_EQ(auth_response(kPw, {}, false), OBX_STATUS_BAD_PARAMS);
  EXPECT_TRUE(obxfake::port_of(kClientPort).tx.empty());
  // The client stays unauthenticated and is not closed, so the application can answer once more
  // with a user id.
  EXPECT_EQ(client_state(), OBX_CS_UNAUTH);
}

TEST_F(ObxAuthTest, TheClientChallengesTheServerAndTakesItsDigest) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  client_connects();
  // With `authenticate` set, the client puts its own challenge into the very request that carries
  // its answer, so both directions are settled in one exchange.
  ASSERT_EQ(auth_response(kPw, kUid, true), OBX_STATUS_OK);
  const Bytes req = sent(kClientPort).back();
  const Bytes nonce = item(items_of(req, 7, ob::kAuthChallenge), 0);
  ASSERT_EQ(nonce.size(), 16u);
  ASSERT_EQ(g_inds.size(), 1u);
  EXPECT_EQ(password(kPw), OBX_STATUS_OK);
  const Bytes ok = sent(kPort).back();
  EXPECT_EQ(ok[0], 0xA0);
  // The server proves that it knows the password by a digest over the client's nonce, not over its
  // own.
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
      // From the header id at i there are two length bytes, the item's tag and the item's length,
      // so the first digest byte is at i + 5. Flipping one bit keeps the packet well formed and
      // the digest wrong.
      ok[i + 5] ^= 0x01;
      break;
    }
  obxfake::port_of(kClientPort).rx.assign(ok.begin(), ok.end());
  port_event(kClientPort, PORT_EV_RXCHAR);
  ASSERT_EQ(g_cl.size(), 2u);
  EXPECT_EQ(g_cl[1].event, OBX_CONNECT_RSP_EVT);
  // The peer's response code was a success, 0xA0. The 8 comes from the client's own check of the
  // digest.
  EXPECT_EQ(g_cl[1].rsp, 8);
  EXPECT_EQ(sent(kClientPort), std::vector<Bytes>{pkt(0x81, {})}) << "a DISCONNECT, not a dropped channel";
}

TEST_F(ObxAuthTest, AFailingRandomSourceSendsNoChallenge) {
  ASSERT_EQ(start(), OBX_STATUS_OK);
  // Set after start(), so the failure hits the making of the challenge and not the registration of
  // the server.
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
  // The server's challenge needs random bytes too, so the source may fail only once that challenge
  // has been received.
  g_no_random = true;
  EXPECT_EQ(auth_response(kPw, kUid, true), OBX_STATUS_NO_RESOURCES);
  EXPECT_TRUE(obxfake::port_of(kClientPort).tx.empty());
}

TEST_F(ObxAuthTest, ChallengesMadeWithinOneTickAreAllDifferent) {
  std::vector<Bytes> nonces;
  // All eight are made in one run on the stack's task, so a nonce drawn from the clock alone could
  // repeat. The loops below then compare the 28 pairs.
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

// ---- Bytes a peer can send ------------------------------------------------

// A client without a server: the phone's challenges fed to it by hand.
class ObxAuthClientTest : public ObxAuthTest {
 protected:
  void client_alone() {
    obxfake::g_next_handles = {kClientPort};
    on_stack([&] {
      BD_ADDR peer = {1, 2, 3, 4, 5, 6};
      ASSERT_EQ(OBX_AllocSession(nullptr, kScn, nullptr, record_cl, &client_), OBX_STATUS_OK);
      ASSERT_EQ(OBX_CreateSession(peer, OBX_MAX_MTU, false, 0, client_, nullptr), OBX_STATUS_OK);
      // Plays RFCOMM's part by calling the port's management callback with success, as if the
      // channel had opened. The CONNECT that follows is cleared below, leaving tx empty for the
      // test.
      obxfake::port_of(kClientPort).p_mgmt(PORT_SUCCESS, kClientPort);
      obxfake::deliver_msgs();
    });
    obxfake::port_of(kClientPort).tx.clear();
  }
  void phone_challenges(const Bytes &items) {
    const Bytes rsp = ob::connect_rsp(0xC1, 0x400, hdr(ob::kAuthChallenge, items));
    obxfake::port_of(kClientPort).rx.assign(rsp.begin(), rsp.end());
    // The copy the client keeps sits in a buffer whose bytes past the
    // challenge are those of an earlier use.
    on_stack([] {
      // Every free buffer is taken before one is filled and freed, as a buffer freed early could
      // be handed out again and others missed. This has to come before the port event, which makes
      // the client allocate its copy. A 15-byte nonce read as 16 then picks up 0x5A.
      std::vector<void *> all;
      while (GKI_poolfreecount(3) != 0) all.push_back(GKI_getpoolbuf(3));
      for (void *p : all) {
        memset(p, 0x5A, GKI_get_buf_size(p));
        GKI_freebuf(p);
      }
    });
    port_event(kClientPort, PORT_EV_RXCHAR);
  }
};

TEST_F(ObxAuthClientTest, ANonceIsUsedOnlyAtItsSixteenBytes) {
  const Bytes n16(16, 0x31);
  const struct {
    const char *what;
    Bytes items;
    bool answered;
  } cases[] = {
      {"16 bytes", triplet(0, n16), true},
      {"no nonce", triplet(1, {0x00}), false},
      {"0 bytes", triplet(0, {}), false},
      {"15 bytes", triplet(0, Bytes(15, 0x31)), false},
      {"17 bytes", triplet(0, Bytes(17, 0x31)), false},
      {"15 bytes, the challenge's last", cat({triplet(2, {0x00, 'r'}), triplet(0, Bytes(15, 0x31))}), false},
  };
  for (const auto &c : cases) {
    // Each row runs a new client, and its control block is freed at the end of the row so that the
    // next one starts without leftovers.
    g_cl.clear();
    client_alone();
    phone_challenges(c.items);
    ASSERT_EQ(g_cl.size(), 1u) << c.what;
    // Even a challenge without a usable nonce is reported to the application. The refusal comes
    // when the application answers.
    ASSERT_EQ(g_cl[0].event, OBX_PASSWORD_EVT) << c.what;
    // A challenge that cannot be answered is a failure the caller hears
    // of, and what was kept for the answer is released: a second try has
    // nothing to answer with.
    EXPECT_EQ(auth_response(kPw, {}, false), c.answered ? OBX_STATUS_OK : OBX_STATUS_BAD_PARAMS) << c.what;
    const std::vector<Bytes> out = sent(kClientPort);
    if (c.answered) {
      ASSERT_EQ(out.size(), 1u) << c.what;
      EXPECT_EQ(item(items_of(out[0], 7, 0x4E), 0), md5_digest(n16, kPw));
    } else {
      EXPECT_TRUE(out.empty()) << c.what << ": an answer over bytes that are not the nonce";
      on_stack([&] {
        const obx_client_cb_t *p_cb = obx_cl_get_cb(client_);
        ASSERT_NE(p_cb, nullptr);
        EXPECT_EQ(p_cb->p_saved_req, nullptr) << c.what << ": the refused request is still kept";
        EXPECT_EQ(p_cb->p_auth, nullptr) << c.what << ": the challenge is still kept";
      });
      EXPECT_EQ(auth_response(kPw, {}, false), OBX_STATUS_NO_RESOURCES) << c.what;
      EXPECT_TRUE(sent(kClientPort).empty()) << c.what;
    }
    on_stack([&] {
      obx_cl_free_cb(obx_cl_get_cb(client_));
    });
  }
}

TEST_F(ObxAuthClientTest, TheRealmAndOptionsAreReadAtTheirOwnLengths) {
  // The character set is split off the realm item, so {0x00, 'c', 'a', 'r'} reads as set 0 and a
  // length of 3, while {0xFF} alone is set 0xFF and a length of 0. Items that are empty or absent
  // must read as 0.
  const struct {
    const char *what;
    Bytes items;
    uint8_t charset, option;
    Bytes realm;
  } cases[] = {
      {"a realm", cat({triplet(1, {0x01}), triplet(2, {0x00, 'c', 'a', 'r'})}), 0, 1, {'c', 'a', 'r'}},
      {"an empty realm", triplet(2, {}), 0, 0, {}},
      {"a character set alone", triplet(2, {0xFF}), 0xFF, 0, {}},
      {"an empty options item", triplet(1, {}), 0, 0, {}},
  };
  for (const auto &c : cases) {
    on_stack([&] {
      obx_packet_t *p = rsp_pkt({});
      const Bytes bytes = ob::connect_rsp(0xC1, 0x400, hdr(ob::kAuthChallenge, c.items));
      memcpy(p->data + p->offset, bytes.data(), bytes.size());
      p->len = static_cast<uint16_t>(bytes.size());
      p->event = OBX_CONNECT_RSP_EVT;
      uint8_t charset = 9, len = 9, option = 9;
      // A pointer no reader would return, so that one left unwritten is noticed. With a length of
      // 0 the range built from it below is empty and is not read.
      uint8_t *realm = reinterpret_cast<uint8_t *>(1);
      EXPECT_TRUE(OBX_ReadChallenge(p, &charset, &realm, &len, &option)) << c.what;
      EXPECT_EQ(charset, c.charset) << c.what;
      EXPECT_EQ(option, c.option) << c.what;
      EXPECT_EQ(len, c.realm.size()) << c.what;
      EXPECT_EQ(realm != nullptr ? Bytes(realm, realm + len) : Bytes{}, c.realm) << c.what;
      GKI_freebuf(p);
    });
  }
}

TEST_F(ObxAuthClientTest, AChallengeAskingForAUserIdGetsOne) {
  client_alone();
  // 0x03 has bit 0 set, which asks for the user id. Unlike a bad nonce, a missing user id leaves
  // the kept request in place, so the second call can still send it.
  phone_challenges(cat({triplet(0, Bytes(16, 7)), triplet(1, {0x03})}));
  EXPECT_EQ(auth_response(kPw, {}, false), OBX_STATUS_BAD_PARAMS);
  EXPECT_TRUE(sent(kClientPort).empty());
  ASSERT_EQ(auth_response(kPw, kUid, false), OBX_STATUS_OK);
  ASSERT_EQ(sent(kClientPort).size(), 1u);
  EXPECT_EQ(item(items_of(sent(kClientPort)[0], 7, 0x4E), 1), kUid);
}

// The server takes a digest only at its 16 bytes: one of 15 followed by the
// expected last byte, or one of 17 that begins with the expected 16, is
// refused.
TEST_F(ObxAuthTest, TheServerTakesADigestOnlyAtItsSixteenBytes) {
  // Without the user id option the digest alone decides each row.
  params_.auth_option = 0;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  port_up();
  client_sends(ob::connect_req(0x400, {}));
  const Bytes nonce = item(items_of(last_sent(), 7, ob::kAuthChallenge), 0);
  ASSERT_EQ(nonce.size(), 16u);
  // The rows are built on the digest of the first nonce, which serves as a pattern: the loop
  // replaces it with the digest that fits the challenge of the moment.
  const Bytes d = md5_digest(nonce, kPw);
  const Bytes d15(d.begin(), d.begin() + 15);
  // The accepted row stands last because it connects the server. In the first row the sixteenth
  // byte lies behind an item of 15, where it reads as the tag of an item of length 0, so the
  // header is still well formed.
  const struct {
    const char *what;
    Bytes items;
    bool accepted;
  } cases[] = {
      {"15 bytes", cat({triplet(0, d15), Bytes{d[15], 0x00}}), false},
      {"17 bytes", triplet(0, cat({d, {0x00}})), false},
      {"no digest", triplet(1, kUid), false},
      {"16 bytes", triplet(0, d), true},
  };
  for (const auto &c : cases) {
    // Each answer goes to the challenge sent last.
    g_inds.clear();
    const Bytes n = item(items_of(last_sent(), 7, ob::kAuthChallenge), 0);
    const Bytes dn = md5_digest(n, kPw);
    Bytes items = c.items;
    // Finds the pattern by its first 15 bytes, which the 15, 16 and 17 byte rows share. Behind a
    // tag and a length it starts at 2, so bytes 2 to 16 are replaced and byte 17 gets the
    // sixteenth. The row without a digest has 8 bytes and is passed over.
    for (size_t i = 0; i + 15 <= items.size(); ++i)
      if (std::equal(d.begin(), d.begin() + 15, items.begin() + static_cast<long>(i))) {
        std::copy(dn.begin(), dn.begin() + 15, items.begin() + static_cast<long>(i));
        if (i + 15 < items.size()) items[i + 15] = dn[15];
        break;
      }
    client_sends(ob::connect_req(0x400, hdr(0x4E, items)));
    ASSERT_EQ(g_inds.size(), 1u) << c.what;
    ASSERT_EQ(g_inds[0].event, OBX_PASSWORD_EVT) << c.what;
    ASSERT_EQ(password(kPw), OBX_STATUS_OK) << c.what;
    if (c.accepted) {
      EXPECT_EQ(last_sent()[0], 0xA0) << c.what;
      EXPECT_EQ(state(), OBX_SS_CONN) << c.what;
    } else {
      EXPECT_EQ(last_sent()[0], 0xC1) << c.what << ": challenged again";
      EXPECT_EQ(state(), OBX_SS_WAIT_AUTH) << c.what;
    }
  }
}

// Only CONNECT may challenge the server: any other request carrying a
// challenge is answered 0xC0 by the server itself.
TEST_F(ObxAuthTest, AChallengeInAnOperationIsABadRequestTheApplicationNeverHears) {
  params_.authenticate = 0;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  connect();
  const Bytes ch = hdr(ob::kAuthChallenge, triplet(0, Bytes(16, 1)));
  // 0x82 is a PUT, 0x83 a GET, 0x85 a SETPATH and 0x86 an ACTION. SETPATH has two fixed bytes
  // before its headers, hence the {0x02, 0x00}.
  const struct {
    Bytes req;
    uint8_t state;
  } cases[] = {
      {pkt(0x82, cat({ob::name_hdr("a"), ch})), OBX_SS_CONN},
      {pkt(0x83, cat({ob::name_hdr("a"), ch})), OBX_SS_CONN},
      {pkt(0x85, cat({{0x02, 0x00}, ch})), OBX_SS_CONN},
      {pkt(0x86, cat({hdr_u8(0x94, 0), ch})), OBX_SS_CONN},
  };
  for (const auto &c : cases) {
    clear_sent();
    client_sends(c.req);
    EXPECT_TRUE(g_inds.empty());
    EXPECT_EQ(sent(), std::vector<Bytes>{Bytes({0xC0, 0x00, 0x03})});
    // The connection outlives the refusal, which is what lets the next row be sent on it.
    EXPECT_EQ(state(), c.state);
  }
}

// ---- A refused operation re-sent -------------------------------------------

class ObxAuthOpTest : public ObxAuthClientTest {
 protected:
  // Brings the client to a finished connection with connection id 5 and forgets the traffic so
  // far, so the tests see just their own operation.
  void SetUp() override {
    ObxAuthClientTest::SetUp();
    client_alone();
    const Bytes ok = ob::connect_rsp(0xA0, 0x400, ob::conn_id_hdr(5));
    obxfake::port_of(kClientPort).rx.assign(ok.begin(), ok.end());
    port_event(kClientPort, PORT_EV_RXCHAR);
    obxfake::port_of(kClientPort).tx.clear();
    g_cl.clear();
  }
  void phone_refuses(const Bytes &items) {
    // A response to an operation has no version, flags or MTU, so the challenge starts right after
    // the three-byte prefix, unlike in phone_challenges.
    const Bytes rsp = pkt(0xC1, hdr(ob::kAuthChallenge, items));
    obxfake::port_of(kClientPort).rx.assign(rsp.begin(), rsp.end());
    port_event(kClientPort, PORT_EV_RXCHAR);
  }
};

TEST_F(ObxAuthOpTest, ARefusedNonFinalPutIsSentAgainNonFinalWithTheSameHeaders) {
  const Bytes headers = cat({ob::name_hdr("a.vcf"), hdr(ob::kType, {'t', 0}), ob::body_hdr({1, 2, 3})});
  on_stack([&] { ASSERT_EQ(OBX_PutReq(client_, false, rsp_pkt(headers, client_)), OBX_STATUS_OK); });
  const Bytes first = sent(kClientPort).back();
  // 0x02 is PUT without the final bit 0x80. The client has put the connection id in front of the
  // caller's headers.
  EXPECT_EQ(first, pkt(0x02, cat({ob::conn_id_hdr(5), headers})));
  phone_refuses(triplet(0, Bytes(16, 3)));
  ASSERT_EQ(g_cl.size(), 1u);
  EXPECT_EQ(g_cl[0].event, OBX_PASSWORD_EVT);
  ASSERT_EQ(auth_response(kPw, {}, false), OBX_STATUS_OK);
  const Bytes again = sent(kClientPort).back();
  const Bytes auth = hdr(0x4E, triplet(0, md5_digest(Bytes(16, 3), kPw)));
  // The answer goes between the connection id and the other headers, and the final bit stays
  // clear. A final PUT here would end the object after its first piece.
  EXPECT_EQ(again, pkt(0x02, cat({ob::conn_id_hdr(5), auth, headers})));
}

TEST_F(ObxAuthOpTest, TheCopyWithoutAuthenticationHeadersLeavesOutExactlyThose) {
  on_stack([&] {
    const Bytes src = pkt(0x82, cat({ob::conn_id_hdr(5), hdr(ob::kTarget, {1, 2}), ob::name_hdr("n"),
                                     hdr(0x4D, triplet(0, Bytes(16, 1))), hdr(0x4E, triplet(0, Bytes(16, 2))),
                                     ob::hdr_u8(0x93, 4), ob::body_hdr({9})}));
    obx_packet_t *p_src = rsp_pkt({}, client_);
    memcpy(p_src->data + p_src->offset, src.data(), src.size());
    p_src->len = static_cast<uint16_t>(src.size());
    p_src->event = OBX_PUT_REQ_EVT;
    obx_packet_t *p_dst = OBX_HdrInit(client_, 255);
    // The destination already holds a header, which shows that the copy appends to what is there.
    ASSERT_TRUE(OBX_Add1ByteHdr(p_dst, 0x97, 1));
    // The ids to leave out, ended by 0. What is dropped depends on this list, so the connection
    // id, target and sequence number go along with the two authentication headers.
    const uint8_t skip[] = {0xCB, 0x46, 0x4D, 0x4E, 0x93, 0};
    EXPECT_EQ(obx_copy_and_rm_auth_hdrs(p_src, p_dst, skip), OBX_STATUS_OK);
    EXPECT_EQ(obex_bytes(p_dst), cat({{0x97, 0x01}, ob::name_hdr("n"), ob::body_hdr({9})}));
    GKI_freebuf(p_dst);
    // No room: nothing more than what fits.
    p_dst = OBX_HdrInit(client_, 255);
    ASSERT_TRUE(OBX_Add1ByteHdr(p_dst, 0x97, 1));
    // Six bytes are too few for the name header behind the one already in place, so the copy stops
    // with an error.
    p_dst->layer_specific = 6;
    EXPECT_EQ(obx_copy_and_rm_auth_hdrs(p_src, p_dst, skip), OBX_STATUS_NO_RESOURCES);
    GKI_freebuf(p_dst);
    GKI_freebuf(p_src);
  });
}

TEST_F(ObxAuthOpTest, ARefusedRequestOfAnotherKindIsNotSentAgain) {
  on_stack([&] { ASSERT_EQ(OBX_ActionReq(client_, OBX_ACT_COPY, rsp_pkt(cat({ob::name_hdr("a"), hdr(0x15, {0, 'b', 0, 0})}), client_)), OBX_STATUS_OK); });
  // The application is still asked for a password after a refused ACTION, but its answer finds no
  // request to repeat: nothing is sent and the call fails.
  phone_refuses(triplet(0, Bytes(16, 3)));
  ASSERT_EQ(g_cl.size(), 1u);
  ASSERT_EQ(g_cl[0].event, OBX_PASSWORD_EVT);
  obxfake::port_of(kClientPort).tx.clear();
  EXPECT_EQ(auth_response(kPw, {}, false), OBX_STATUS_NO_RESOURCES);
  EXPECT_TRUE(sent(kClientPort).empty());
  EXPECT_TRUE(log_.contains("Authenticate on bad request: 8"));
}

// Within a reliable session the re-sent request takes the next sequence
// number: a PUT the server refuses with a challenge.
TEST_F(ObxAuthTest, ARefusedPutInASessionIsSentAgainWithTheNextSequenceNumber) {
  params_.authenticate = 0;
  params_.nonce = 0x100;
  ASSERT_EQ(start(), OBX_STATUS_OK);
  // Both ends run on one device, so each has that device's own address as its peer. An OBEX
  // session id is derived from both addresses and both nonces, and the two ends must arrive at the
  // same one.
  on_stack([] { BTM_GetLocalDeviceAddr(obxfake::g_port.peer); });
  obxfake::g_next_handles = {kClientPort, 4, 5, 6};
  on_stack([&] {
    ASSERT_EQ(OBX_AllocSession(nullptr, kScn, nullptr, record_cl, &client_), OBX_STATUS_OK);
    // The non-zero nonce asks for a reliable session.
    ASSERT_EQ(OBX_CreateSession(obxfake::g_port.peer, OBX_MAX_MTU, false, 0x11223344, client_, nullptr),
              OBX_STATUS_OK);
    obxfake::wire(kClientPort, kPort);
    obxfake::deliver_msgs();
  });
  ASSERT_EQ(g_inds.size(), 3u) << "create, then the session and the CONNECT";
  ASSERT_EQ(g_inds[2].event, OBX_CONNECT_REQ_EVT);
  ASSERT_EQ(call([&] { return OBX_ConnectRsp(handle_, OBX_RSP_OK, nullptr); }), OBX_STATUS_OK);
  deliver();
  ASSERT_EQ(client_state(), OBX_CS_CONN);
  g_cl.clear();
  g_inds.clear();
  obxfake::port_of(kClientPort).tx.clear();

  const Bytes headers = cat({ob::name_hdr("a"), ob::body_hdr({1, 2})});
  on_stack([&] {
    ASSERT_EQ(OBX_PutReq(client_, false, rsp_pkt(headers, client_)), OBX_STATUS_OK);
    obxfake::deliver_msgs();
  });
  ASSERT_EQ(g_inds.size(), 1u);
  const Bytes challenge = hdr(ob::kAuthChallenge, triplet(0, Bytes(16, 0x21)));
  ASSERT_EQ(call([&] {
              // The server was started without authentication, so here the application refuses the
              // PUT and brings a challenge of its own.
              const obx_status_t st = OBX_PutRsp(handle_, OBX_RSP_UNAUTHORIZED, rsp_pkt(challenge));
              obxfake::deliver_msgs();
              return st;
            }),
            OBX_STATUS_OK);
  ASSERT_EQ(g_cl.size(), 1u);
  ASSERT_EQ(g_cl[0].event, OBX_PASSWORD_EVT);
  ASSERT_EQ(auth_response(kPw, {}, false), OBX_STATUS_OK);
  const std::vector<Bytes> puts = sent(kClientPort);
  ASSERT_EQ(puts.size(), 2u);
  ASSERT_GE(puts[0].size(), 5u);
  ASSERT_GE(puts[1].size(), 5u);
  EXPECT_EQ(puts[0][0], 0x02);
  EXPECT_EQ(puts[1][0], 0x02) << "still not final";
  // In a session the sequence number is the first header: its id is at byte 3 and its value at
  // byte 4.
  ASSERT_EQ(puts[0][3], 0x93);
  ASSERT_EQ(puts[1][3], 0x93);
  // The number is one byte and wraps, so the cast makes 255 go on to 0.
  EXPECT_EQ(puts[1][4], static_cast<uint8_t>(puts[0][4] + 1));
  EXPECT_EQ(item(items_of(puts[1], 3, 0x4E), 0), md5_digest(Bytes(16, 0x21), kPw));
  // The server takes it in sequence.
  ASSERT_EQ(g_inds.size(), 2u);
  EXPECT_EQ(g_inds[1].event, OBX_PUT_REQ_EVT);
}

}  // namespace
}  // namespace obxtest
