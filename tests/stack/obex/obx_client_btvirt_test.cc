// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The OBEX client between two whole stacks on btvirt, each in a process of
// its own: the device's client against the OBEX test responder on an
// RFCOMM channel that asks for authentication and encryption. CONNECT with
// a Target, a 64 KB GET in many packets, a 64 KB PUT in packets of the
// negotiated size, SETPATH, an ABORT in the middle of a GET and DISCONNECT;
// a responder that drops its port, and one that answers with a bad length.
// Every request the responder receives matches its script byte for byte,
// and tshark decodes the OBEX packets in both logs without a problem.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki.h"
#include "obx_api.h"
#include "obx_btvirt_world.h"
#include "obx_cb.h"
#include "obx_test_client.h"
#include "obx_test_responder.h"
#include "rfc_btvirt_calls.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;
using obxr::Step;

// ---- Packets as the script has them --------------------------------------

Bytes pkt(uint8_t code, const Bytes &rest) {
  const size_t len = 3 + rest.size();
  Bytes out = {code, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes hdr(uint8_t id, const Bytes &value) {
  const size_t len = 3 + value.size();
  return cat({{id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, value});
}
// A name as OBEX carries it: UTF-16 big-endian with its NUL.
Bytes name_hdr(const std::string &name) {
  Bytes v;
  for (char c : name) v.insert(v.end(), {0x00, static_cast<uint8_t>(c)});
  v.insert(v.end(), {0x00, 0x00});
  return hdr(0x01, v);
}
Bytes object(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

const Bytes kConnId = {0xCB, 0x00, 0x00, 0x00, 0x01};
constexpr uint16_t kPeerMtu = 0x0800;
constexpr uint8_t kScn = 5;

const Step kConnect = {pkt(0x80, cat({{0x10, 0x00, 0x1F, 0x83}, hdr(0x46, kTarget)})),
                       pkt(0xA0, cat({{0x10, 0x00, kPeerMtu >> 8, kPeerMtu & 0xFF}, kConnId, hdr(0x4A, kTarget)}))};

// A GET of "pb" answered in packets of `chunk` body bytes.
std::vector<Step> get_steps(const Bytes &obj, size_t chunk) {
  std::vector<Step> steps;
  for (size_t at = 0; at < obj.size(); at += chunk) {
    const size_t n = std::min(chunk, obj.size() - at);
    const bool last = at + n == obj.size();
    const Bytes req = at == 0 ? pkt(0x83, cat({kConnId, name_hdr("pb")})) : pkt(0x83, {});
    const Bytes body(obj.begin() + at, obj.begin() + at + n);
    steps.push_back({req, pkt(last ? 0xA0 : 0x90, hdr(last ? 0x49 : 0x48, body))});
  }
  return steps;
}

// A PUT of "pb" in packets of the peer's size.
std::vector<Step> put_steps(const Bytes &obj) {
  std::vector<Step> steps;
  for (size_t at = 0; at < obj.size();) {
    const bool first = at == 0;
    const size_t room = kPeerMtu - (first ? kFirstPutOverhead : kPutOverhead);
    const size_t n = std::min(room, obj.size() - at);
    const bool last = at + n == obj.size();
    const Bytes body(obj.begin() + at, obj.begin() + at + n);
    const Bytes b = hdr(last ? 0x49 : 0x48, body);
    steps.push_back({pkt(last ? 0x82 : 0x02, first ? cat({kConnId, name_hdr("pb"), b}) : b),
                     pkt(last ? 0xA0 : 0x90, {})});
    at += n;
  }
  return steps;
}

using Rows = std::vector<std::vector<std::string>>;

class ObxClientOverBtvirt : public ObxPairWorld {
 protected:
  void SetUp() override {
    ObxPairWorld::SetUp();
    if (HasFatalFailure()) return;
    const auto r = pair_.b().call("obxr_listen", {kScn});
    ASSERT_TRUE(r && r->size() == 3 && (*r)[0] == PORT_SUCCESS);
  }
  void script(const std::vector<Step> &steps) {
    for (const Bytes &a : obxr::script_args(steps)) ASSERT_TRUE(pair_.b().call("obxr_script", a));
    expected_steps_ += steps.size();
  }
  Bytes status() { return pair_.b().call("obxr_status").value_or(Bytes{}); }
  // Waits until the responder has matched every step scripted so far.
  bool all_matched() {
    const uint16_t n = static_cast<uint16_t>(expected_steps_);
    return pair_.b().wait_for("obxr_status", {}, Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0, 1, 0},
                              30s);
  }
  bool events_are(const Bytes &want) { return pair_.a().wait_for("obxc_events", {}, want, 30s); }
  void connect() {
    script({kConnect});
    ASSERT_EQ(pair_.a().call("obxc_connect", cat({addr_bytes(pair_.b().address()), {kScn}})), Bytes{OBX_STATUS_OK});
    ASSERT_TRUE(all_matched()) << "responder: " << testing::PrintToString(status());
    ASSERT_TRUE(events_are({OBX_CONNECT_RSP_EVT, 0x20}));
  }
  // Both logs: the OBEX packets on the channel decode without a problem.
  void check_logs() {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&pair_.a(), &pair_.b()}) {
      SCOPED_TRACE(side->address_text());
      const std::string log = side->btsnoop_path();
      const std::vector<std::string> rules = {"btrfcomm.dlci==10,obex"};
      EXPECT_EQ(tshark_problems(log, rules), std::vector<std::string>{});
      const Rows connects = tshark_fields(log, "obex.opcode == 0x00", {"obex.version"}, rules);
      EXPECT_EQ(connects.size(), 1u) << "the CONNECT is decoded as OBEX";
    }
  }

  size_t expected_steps_ = 0;
};

TEST_F(ObxClientOverBtvirt, ConnectGetPutSetpathAbortAndDisconnect) {
  RemoteStack &a = pair_.a();
  connect();
  Bytes want = {OBX_CONNECT_RSP_EVT, 0x20};

  // GET of 64 KB in many packets.
  const Bytes got = object(65536, 3);
  const auto gets = get_steps(got, 8000);
  script(gets);
  ASSERT_EQ(a.call("obxc_get", {1}), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(all_matched()) << "responder: " << testing::PrintToString(status());
  for (size_t i = 0; i + 1 < gets.size(); ++i) want.insert(want.end(), {OBX_GET_RSP_EVT, 0x10});
  want.insert(want.end(), {OBX_GET_RSP_EVT, 0x20});
  ASSERT_TRUE(events_are(want));
  EXPECT_EQ(a.call("obxc_body"), got) << "the object came whole";

  // PUT of 64 KB in packets of the negotiated size.
  const Bytes put = object(65536, 9);
  const auto puts = put_steps(put);
  script(puts);
  ASSERT_EQ(a.call("obxc_put", put), Bytes{1});
  ASSERT_TRUE(all_matched()) << "responder: " << testing::PrintToString(status());
  for (size_t i = 0; i + 1 < puts.size(); ++i) want.insert(want.end(), {OBX_PUT_RSP_EVT, 0x10});
  want.insert(want.end(), {OBX_PUT_RSP_EVT, 0x20});
  ASSERT_TRUE(events_are(want));

  // SETPATH into "sub", not creating it.
  script({{pkt(0x85, cat({{0x02, 0x00}, kConnId, name_hdr("sub")})), pkt(0xA0, {})}});
  ASSERT_EQ(a.call("obxc_setpath", {0x02}), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(all_matched());
  want.insert(want.end(), {OBX_SETPATH_RSP_EVT, 0x20});
  ASSERT_TRUE(events_are(want));

  // An ABORT in the middle of a GET.
  script({get_steps(got, 8000)[0], {pkt(0xFF, kConnId), pkt(0xA0, {})}});
  ASSERT_EQ(a.call("obxc_get", {0}), Bytes{OBX_STATUS_OK});
  want.insert(want.end(), {OBX_GET_RSP_EVT, 0x10});
  ASSERT_TRUE(events_are(want));
  ASSERT_EQ(a.call("obxc_abort"), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(all_matched());
  want.insert(want.end(), {OBX_ABORT_RSP_EVT, 0x20});
  ASSERT_TRUE(events_are(want));

  // DISCONNECT: its answer closes the port.
  script({{pkt(0x81, kConnId), pkt(0xA0, {})}});
  ASSERT_EQ(a.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  want.insert(want.end(), {OBX_DISCONNECT_RSP_EVT, 0x20, OBX_CLOSE_IND_EVT, 0x00});
  ASSERT_TRUE(events_are(want));
  const uint16_t n = static_cast<uint16_t>(expected_steps_);
  EXPECT_TRUE(pair_.b().wait_for("obxr_status", {}, Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0, 0, 1},
                                 30s))
      << "the responder saw its DLC close";
  EXPECT_TRUE(a.wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  check_logs();
}

TEST_F(ObxClientOverBtvirt, AResponderThatDropsItsPortEndsTheClient) {
  connect();
  script(get_steps(object(20000, 1), 8000));
  ASSERT_EQ(pair_.a().call("obxc_get", {0}), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_CONNECT_RSP_EVT, 0x20, OBX_GET_RSP_EVT, 0x10}));
  ASSERT_EQ(pair_.b().call("obxr_close"), Bytes{PORT_SUCCESS});
  ASSERT_TRUE(events_are({OBX_CONNECT_RSP_EVT, 0x20, OBX_GET_RSP_EVT, 0x10, OBX_CLOSE_IND_EVT, 0x00}));
  EXPECT_EQ(pair_.a().call("obxc_alive"), Bytes{0});
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s));
  check_logs();
}

TEST_F(ObxClientOverBtvirt, ABadLengthOrCodeFromTheResponderRemovesThePort) {
  connect();
  // A response whose length is 4, then one of an unknown code.
  script({{pkt(0x83, cat({kConnId, name_hdr("pb")})), {0xA0, 0x00, 0x04, 0x00}}});
  ASSERT_EQ(pair_.a().call("obxc_get", {0}), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_CONNECT_RSP_EVT, 0x20, OBX_CLOSE_IND_EVT, 0x00}));
  EXPECT_TRUE(pair_.b().wait_for("obxr_status", {}, Bytes{0, 2, 0, 0, 0, 1}, 30s)) << "the responder saw its DLC close";
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s));
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  // The responder's bytes are malformed on purpose: only the device's frames
  // are checked.
  EXPECT_EQ(tshark_problems(pair_.a().btsnoop_path(), {"btrfcomm.dlci==10,obex"}, "hci_h4.direction == 0x00"),
            std::vector<std::string>{});
}

// Session Parameters: tag(1) len(1) value per item.
Bytes sess_params(std::initializer_list<Bytes> items) { return hdr(0x52, cat(items)); }
Bytes item(uint8_t tag, const Bytes &v) { return cat({{tag, static_cast<uint8_t>(v.size())}, v}); }

TEST_F(ObxClientOverBtvirt, AReliableSessionIsCreatedSuspendedAndResumed) {
  RemoteStack &a = pair_.a(), &b = pair_.b();
  const Bytes addr_a = addr_bytes(a.address()), addr_b = addr_bytes(b.address());
  const Bytes nonce_a = {0x11, 0x22, 0x33, 0x44}, nonce_b = {0x55, 0x66, 0x77, 0x88};
  uint8_t id[16];
  obx_session_id(id, addr_a.data(), nonce_a.data(), 4, addr_b.data(), nonce_b.data(), 4);
  const Bytes sess_id(id, id + 16);
  const Bytes tout = {0x00, 0x00, 0x02, 0x58};

  script({{pkt(0x87, sess_params({item(5, {0x00}), item(0, addr_a), item(1, nonce_a), item(4, tout)})),
           pkt(0xA0, sess_params({item(0, addr_b), item(1, nonce_b), item(2, sess_id), item(4, tout)}))},
          {pkt(0x80, cat({{0x10, 0x00, 0x1F, 0x83, 0x93, 0x00}, hdr(0x46, kTarget)})),
           pkt(0xA0, cat({{0x10, 0x00, kPeerMtu >> 8, kPeerMtu & 0xFF, 0x93, 0x00}, kConnId}))},
          {pkt(0x87, sess_params({item(5, {0x02}), item(4, tout)})), pkt(0xA0, {})}});
  ASSERT_EQ(a.call("obxc_create", cat({addr_b, {kScn}, nonce_a})), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20}))
      << "responder: " << testing::PrintToString(status());
  ASSERT_EQ(a.call("obxc_suspend"), Bytes{OBX_STATUS_OK});
  // The suspension closes the transport.
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20, OBX_SESSION_RSP_EVT, 0x20,
                          OBX_CLOSE_IND_EVT, 0x00}));
  ASSERT_TRUE(b.wait_for("obxr_status", {}, Bytes{0, 3, 0, 0, 0, 1}, 30s)) << "the responder saw its DLC close";

  // Resumed on a new connection with the kept session: no CONNECT.
  script({{pkt(0x87, sess_params({item(5, {0x03}), item(0, addr_a), item(1, nonce_a), item(2, sess_id)})),
           pkt(0xA0, sess_params({item(3, {0x01})}))}});
  ASSERT_EQ(a.call("obxc_resume", cat({addr_b, {kScn}})), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20}))
      << "responder: " << testing::PrintToString(status());
  EXPECT_EQ(b.call("obxr_status"), (Bytes{0, 4, 0, 0, 1, 1}));

  // The responder drops its port while the session is active.
  ASSERT_EQ(b.call("obxr_close"), Bytes{PORT_SUCCESS});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20, OBX_SESSION_INFO_EVT, 0x20,
                          OBX_CLOSE_IND_EVT, 0x00}));
  EXPECT_TRUE(a.wait_for("pools_in_use", {}, pools_a_, 20s));
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  for (RemoteStack *side : {&a, &b}) {
    SCOPED_TRACE(side->address_text());
    EXPECT_EQ(tshark_problems(side->btsnoop_path(), {"btrfcomm.dlci==10,obex"}), std::vector<std::string>{});
  }
}

// Two of the device's clients at once, to two responders.
class ObxTwoClientsOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(group_.start(&error)) << error;
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(group_.at(i).call("port_security", {0}), Bytes{1});
    pools_ = dev.call("pools_in_use").value_or(Bytes{});
    for (RemoteStack *ph : {&ph1, &ph2}) {
      const auto r = ph->call("obxr_listen", {kScn});
      ASSERT_TRUE(r && r->size() == 3 && (*r)[0] == PORT_SUCCESS);
    }
  }
  void script(RemoteStack &ph, const std::vector<Step> &steps) {
    for (const Bytes &a : obxr::script_args(steps)) ASSERT_TRUE(ph.call("obxr_script", a));
  }
  void use(uint8_t k) { ASSERT_EQ(dev.call("obxc_use", {k}), Bytes{1}); }
  bool events_are(uint8_t k, const Bytes &want) {
    use(k);
    return dev.wait_for("obxc_events", {}, want, 30s);
  }
  void connect(uint8_t k, RemoteStack &ph) {
    script(ph, {kConnect});
    use(k);
    ASSERT_EQ(dev.call("obxc_connect", cat({addr_bytes(ph.address()), {kScn}})), Bytes{OBX_STATUS_OK});
    ASSERT_TRUE(events_are(k, {OBX_CONNECT_RSP_EVT, 0x20}));
  }
  // Each controller numbers its links from 0x002A: the device's second link
  // is 0x002B, so the second phone's must be too.
  void take_first_handle(RemoteStack &s) {
    ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
    ASSERT_EQ(spare_.page(s.address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  }

  StackGroup group_{3};
  BtvirtPeer spare_;
  RemoteStack &dev = group_.at(0);
  RemoteStack &ph1 = group_.at(1);
  RemoteStack &ph2 = group_.at(2);
  Bytes pools_;
};

TEST_F(ObxTwoClientsOverBtvirt, GetsAndPutsMoveAtOnceAndOneLossEndsOnlyItsClient) {
  ASSERT_NO_FATAL_FAILURE(connect(0, ph1));
  ASSERT_NO_FATAL_FAILURE(take_first_handle(ph2));
  ASSERT_NO_FATAL_FAILURE(connect(1, ph2));
  Bytes want[2] = {{OBX_CONNECT_RSP_EVT, 0x20}, {OBX_CONNECT_RSP_EVT, 0x20}};

  // A GET on each at once, each of its own object.
  const Bytes got[2] = {object(65536, 21), object(40000, 77)};
  RemoteStack *phones[2] = {&ph1, &ph2};
  for (uint8_t k = 0; k < 2; ++k) {
    const auto steps = get_steps(got[k], 8000);
    script(*phones[k], steps);
    for (size_t i = 0; i + 1 < steps.size(); ++i) want[k].insert(want[k].end(), {OBX_GET_RSP_EVT, 0x10});
    want[k].insert(want[k].end(), {OBX_GET_RSP_EVT, 0x20});
  }
  for (uint8_t k = 0; k < 2; ++k) {
    use(k);
    ASSERT_EQ(dev.call("obxc_get", {1}), Bytes{OBX_STATUS_OK});
  }
  for (uint8_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(events_are(k, want[k]));
    EXPECT_EQ(dev.call("obxc_body"), got[k]) << "each object whole, and its own";
  }

  // A PUT on each at once.
  const Bytes put[2] = {object(65536, 5), object(30000, 6)};
  for (uint8_t k = 0; k < 2; ++k) {
    const auto steps = put_steps(put[k]);
    script(*phones[k], steps);
    for (size_t i = 0; i + 1 < steps.size(); ++i) want[k].insert(want[k].end(), {OBX_PUT_RSP_EVT, 0x10});
    want[k].insert(want[k].end(), {OBX_PUT_RSP_EVT, 0x20});
  }
  for (uint8_t k = 0; k < 2; ++k) {
    use(k);
    ASSERT_EQ(dev.call("obxc_put", put[k]), Bytes{1});
  }
  for (uint8_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(events_are(k, want[k]));
  }
  for (RemoteStack *ph : phones) EXPECT_EQ(ph->call("obxr_status").value_or(Bytes{}).at(3), 0) << "no request mismatched";

  // The second phone drops its port in the middle of a GET: only its client ends.
  script(ph2, get_steps(got[1], 8000));
  use(1);
  ASSERT_EQ(dev.call("obxc_get", {0}), Bytes{OBX_STATUS_OK});
  want[1].insert(want[1].end(), {OBX_GET_RSP_EVT, 0x10});
  ASSERT_TRUE(events_are(1, want[1]));
  ASSERT_EQ(ph2.call("obxr_close"), Bytes{PORT_SUCCESS});
  want[1].insert(want[1].end(), {OBX_CLOSE_IND_EVT, 0x00});
  ASSERT_TRUE(events_are(1, want[1]));
  use(0);
  EXPECT_EQ(dev.call("obxc_alive"), Bytes{1});
  script(ph1, {{pkt(0x85, cat({{0x02, 0x00}, kConnId, name_hdr("sub")})), pkt(0xA0, {})}});
  ASSERT_EQ(dev.call("obxc_setpath", {0x02}), Bytes{OBX_STATUS_OK});
  want[0].insert(want[0].end(), {OBX_SETPATH_RSP_EVT, 0x20});
  ASSERT_TRUE(events_are(0, want[0])) << "the other client goes on";

  script(ph1, {{pkt(0x81, kConnId), pkt(0xA0, {})}});
  ASSERT_EQ(dev.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  want[0].insert(want[0].end(), {OBX_DISCONNECT_RSP_EVT, 0x20, OBX_CLOSE_IND_EVT, 0x00});
  ASSERT_TRUE(events_are(0, want[0]));
  EXPECT_TRUE(dev.wait_for("pools_in_use", {}, pools_, 20s)) << "a pool of the device is not back at its baseline";
  std::string report;
  ASSERT_TRUE(group_.finish(&report)) << report;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(group_.at(i).address_text());
    EXPECT_EQ(tshark_problems(group_.at(i).btsnoop_path(), {"btrfcomm.dlci==10,obex"}), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qxtest
