// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The OBEX server between whole stacks on btvirt, each in a process of its
// own: the device's client against the OBEX test server on an RFCOMM
// channel that asks for authentication and encryption. CONNECT with the
// server's Target and its Who back, SETPATH with and without creating, an
// ABORT in the middle of a GET, DISCONNECT and a second connection on the
// port the server keeps listening; a 1 MB GET and a 1 MB PUT, each in a
// case of its own; OBEX authentication both ways; a reliable session
// suspended and resumed; two devices served at once by a server of two
// sessions, and a new one once one leaves. The test server's notes
// match what the client sent, and tshark decodes the OBEX packets in every
// log without a problem.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "fcr_log_check.h"
#include "obx_btvirt_world.h"
#include "obx_packets.h"
#include "obx_test_client.h"
#include "obx_test_server.h"
#include "rfc_btvirt_calls.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kScn = 5;
const std::string kPw = "0815";

using obex::cat;
Bytes object(size_t size, uint8_t seed) { return made_object(size, seed); }
Bytes be32(uint32_t v) { return be32_arg(v); }
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class ObxServerOverBtvirt : public ObxPairWorld {
 protected:
  // The test server on the phone: flags as obxs_start takes them.
  void start_server(uint8_t flags, const std::string &password = "") {
    const Bytes args = cat({{kScn, flags, 1, static_cast<uint8_t>(kTarget.size())}, kTarget,
                            {static_cast<uint8_t>(password.size())}, text(password)});
    const auto r = pair_.b().call("obxs_start", args);
    ASSERT_TRUE(r && r->size() == 3 && (*r)[0] == OBX_STATUS_OK);
  }
  bool events_are(const Bytes &want) { return pair_.a().wait_for("obxc_events", {}, want, 60s); }
  bool noted(const std::string &line, uint8_t times = 1) {
    return pair_.b().wait_for("notes_count", text(line), Bytes{times}, 30s);
  }
  void connect() {
    ASSERT_EQ(pair_.a().call("obxc_connect", cat({addr_bytes(pair_.b().address()), {kScn}})), Bytes{OBX_STATUS_OK});
  }
  void check_logs() { check_obex_logs("btrfcomm.dlci==10,obex"); }

};

TEST_F(ObxServerOverBtvirt, ConnectSetpathAbortDisconnectAndASecondConnection) {
  RemoteStack &a = pair_.a();
  start_server(0);
  ASSERT_EQ(pair_.b().call("obxs_object", cat({be32(40000), {1}})), Bytes{1});
  connect();
  Bytes want = {OBX_CONNECT_RSP_EVT, 0x20};
  ASSERT_TRUE(events_are(want));
  EXPECT_TRUE(noted("obxs 0 connect mtu=8067"));

  for (uint8_t flags : {0x02, 0x00}) {
    ASSERT_EQ(a.call("obxc_setpath", {flags}), Bytes{OBX_STATUS_OK});
    want.insert(want.end(), {OBX_SETPATH_RSP_EVT, 0x20});
    ASSERT_TRUE(events_are(want));
    EXPECT_TRUE(noted("obxs 0 setpath " + std::to_string(flags) + " sub"));
  }

  // An ABORT after the first part of a GET.
  ASSERT_EQ(a.call("obxc_get", {0}), Bytes{OBX_STATUS_OK});
  want.insert(want.end(), {OBX_GET_RSP_EVT, 0x10});
  ASSERT_TRUE(events_are(want));
  ASSERT_EQ(a.call("obxc_abort"), Bytes{OBX_STATUS_OK});
  want.insert(want.end(), {OBX_ABORT_RSP_EVT, 0x20});
  ASSERT_TRUE(events_are(want));
  EXPECT_TRUE(noted("obxs 0 abort"));

  ASSERT_EQ(a.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  want.insert(want.end(), {OBX_DISCONNECT_RSP_EVT, 0x20, OBX_CLOSE_IND_EVT, 0x00});
  ASSERT_TRUE(events_are(want));
  EXPECT_TRUE(noted("obxs 0 disconnect"));
  EXPECT_TRUE(noted("obxs 0 close"));

  // The same port takes the next connection.
  connect();
  ASSERT_TRUE(events_are({OBX_CONNECT_RSP_EVT, 0x20}));
  EXPECT_TRUE(noted("obxs 0 connect mtu=8067", 2));
  ASSERT_EQ(a.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_CONNECT_RSP_EVT, 0x20, OBX_DISCONNECT_RSP_EVT, 0x20, OBX_CLOSE_IND_EVT, 0x00}));
  EXPECT_TRUE(a.wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  ASSERT_EQ(pair_.b().call("obxs_stop"), Bytes{OBX_STATUS_OK});
  check_logs();
}

TEST_F(ObxServerOverBtvirt, AOneMegabyteGetComesWhole) {
  start_server(0);
  const size_t size = 1 << 20;
  ASSERT_EQ(pair_.b().call("obxs_object", cat({be32(size), {3}})), Bytes{1});
  connect();
  ASSERT_TRUE(events_are({OBX_CONNECT_RSP_EVT, 0x20}));
  ASSERT_EQ(pair_.a().call("obxc_get", {1}), Bytes{OBX_STATUS_OK});
  // Every part but the last is a continue.
  ASSERT_TRUE(pair_.a().wait_for("obxc_body", {}, object(size, 3), 120s)) << "the object came whole";
  const Bytes ev = pair_.a().call("obxc_events").value_or(Bytes{});
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(Bytes(ev.end() - 2, ev.end()), (Bytes{OBX_GET_RSP_EVT, 0x20}));
  for (size_t i = 2; i + 2 < ev.size(); i += 2) EXPECT_EQ(Bytes(ev.begin() + i, ev.begin() + i + 2), (Bytes{OBX_GET_RSP_EVT, 0x10}));
  EXPECT_TRUE(noted("obxs 0 get"));
  ASSERT_EQ(pair_.a().call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  check_logs();
}

TEST_F(ObxServerOverBtvirt, AOneMegabytePutArrivesWhole) {
  start_server(0);
  const size_t size = 1 << 20;
  connect();
  ASSERT_TRUE(events_are({OBX_CONNECT_RSP_EVT, 0x20}));
  ASSERT_EQ(pair_.a().call("obxc_put_made", cat({be32(size), {9}})), Bytes{1});
  EXPECT_TRUE(noted("obxs 0 put " + std::to_string(size)));
  EXPECT_EQ(pair_.b().call("obxs_put", {0}), object(size, 9)) << "the object arrived whole";
  // Every packet but the last is answered with a continue.
  Bytes ev;
  for (int i = 0; i < 100; ++i) {
    ev = pair_.a().call("obxc_events").value_or(Bytes{});
    if (ev.size() >= 2 && ev[ev.size() - 2] == OBX_PUT_RSP_EVT && ev.back() == 0x20) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(Bytes(ev.end() - 2, ev.end()), (Bytes{OBX_PUT_RSP_EVT, 0x20}));
  for (size_t i = 2; i + 2 < ev.size(); i += 2) EXPECT_EQ(Bytes(ev.begin() + i, ev.begin() + i + 2), (Bytes{OBX_PUT_RSP_EVT, 0x10}));
  ASSERT_EQ(pair_.a().call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  check_logs();
}

TEST_F(ObxServerOverBtvirt, TheServerChallengesAndTheClientChallengesBack) {
  RemoteStack &a = pair_.a();
  start_server(1, kPw);
  connect();
  Bytes want = {OBX_PASSWORD_EVT, 0x41};
  ASSERT_TRUE(events_are(want));
  // A wrong password is challenged again.
  ASSERT_EQ(a.call("obxc_auth", cat({{0, 4}, text("9999"), text("carkit")})), Bytes{OBX_STATUS_OK});
  want.insert(want.end(), {OBX_PASSWORD_EVT, 0x41});
  ASSERT_TRUE(events_are(want));
  EXPECT_TRUE(noted("obxs 0 password"));
  // The right one, and the client asks the server to prove it too.
  ASSERT_EQ(a.call("obxc_auth", cat({{1, 4}, text(kPw), text("carkit")})), Bytes{OBX_STATUS_OK});
  want.insert(want.end(), {OBX_CONNECT_RSP_EVT, 0x20});
  ASSERT_TRUE(events_are(want));
  EXPECT_TRUE(noted("obxs 0 connect mtu=8067"));
  ASSERT_EQ(a.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(noted("obxs 0 close"));
  check_logs();
}

TEST_F(ObxServerOverBtvirt, AReliableSessionIsCreatedSuspendedAndResumedOnANewConnection) {
  RemoteStack &a = pair_.a();
  start_server(4);
  const Bytes addr_b = addr_bytes(pair_.b().address());
  ASSERT_EQ(a.call("obxc_create", cat({addr_b, {kScn}, {0x11, 0x22, 0x33, 0x44}})), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20}));
  EXPECT_TRUE(noted("obxs 0 session 0"));
  EXPECT_TRUE(noted("obxs 0 connect mtu=8067"));
  // Suspended: the server keeps it, the transport goes.
  ASSERT_EQ(a.call("obxc_suspend"), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20, OBX_SESSION_RSP_EVT, 0x20,
                          OBX_CLOSE_IND_EVT, 0x00}));
  EXPECT_TRUE(noted("obxs 0 session 2"));
  EXPECT_TRUE(noted("obxs 0 close"));
  // Resumed with its sequence number on a new connection, without CONNECT.
  ASSERT_EQ(a.call("obxc_resume", cat({addr_b, {kScn}})), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20}));
  EXPECT_TRUE(noted("obxs 0 session 3"));
  EXPECT_TRUE(noted("obxs 0 connect mtu=8067", 2));
  // The session goes on: a SETPATH in sequence is taken.
  ASSERT_EQ(a.call("obxc_setpath", {0x02}), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20, OBX_SETPATH_RSP_EVT, 0x20}));
  EXPECT_TRUE(noted("obxs 0 setpath 2 sub"));
  check_logs();
}

// Two devices at once on one server started with two sessions.
class ObxServerTwoClientsOverBtvirt : public ObxGroupWorld {
 protected:
  void SetUp() override {
    ObxGroupWorld::SetUp();
    if (HasFatalFailure()) return;
    const Bytes args = cat({{kScn, 0, 2, static_cast<uint8_t>(kTarget.size())}, kTarget, {0}});
    const auto r = phone.call("obxs_start", args);
    ASSERT_TRUE(r && r->size() == 3 && (*r)[0] == OBX_STATUS_OK);
  }
  void connect(RemoteStack &dev, uint8_t k) {
    ASSERT_EQ(dev.call("obxc_use", {k}), Bytes{1});
    ASSERT_EQ(dev.call("obxc_connect", cat({addr_bytes(phone.address()), {kScn}})), Bytes{OBX_STATUS_OK});
  }
};

TEST_F(ObxServerTwoClientsOverBtvirt, TwoClientsAreServedAtOnceAndANewOneAfterOneLeaves) {
  const size_t get_size = 200000, put_size = 150000;
  ASSERT_EQ(phone.call("obxs_object", cat({be32(get_size), {5}})), Bytes{1});
  ASSERT_NO_FATAL_FAILURE(connect(dev1, 0));
  ASSERT_TRUE(events_are(dev1, 0, {OBX_CONNECT_RSP_EVT, 0x20}));
  ASSERT_NO_FATAL_FAILURE(take_first_handle(dev2));
  ASSERT_NO_FATAL_FAILURE(connect(dev2, 0));
  ASSERT_TRUE(events_are(dev2, 0, {OBX_CONNECT_RSP_EVT, 0x20}));

  // A GET on one and a PUT on the other at the same time.
  ASSERT_NO_FATAL_FAILURE(get_and_put_together(get_size, put_size));

  EXPECT_EQ(phone.call("notes_count_prefix", text("obxs 0 connect")), Bytes{1});
  EXPECT_EQ(phone.call("notes_count_prefix", text("obxs 1 connect")), Bytes{1});
  // Both go on.
  ASSERT_EQ(dev1.call("obxc_use", {0}), Bytes{1});
  ASSERT_EQ(dev1.call("obxc_setpath", {0x02}), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(phone.wait_for("notes_count", text("obxs 0 setpath 2 sub"), Bytes{1}, 30s));

  // One leaves; a new one is served.
  ASSERT_EQ(dev2.call("obxc_use", {0}), Bytes{1});
  ASSERT_EQ(dev2.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(phone.wait_for("notes_count", text("obxs 1 close"), Bytes{1}, 30s));
  ASSERT_NO_FATAL_FAILURE(connect(dev2, 1));
  EXPECT_TRUE(events_are(dev2, 1, {OBX_CONNECT_RSP_EVT, 0x20}));
  EXPECT_EQ(phone.call("notes_count_prefix", text("obxs 1 connect")), Bytes{2});

  std::string report;
  ASSERT_TRUE(group_.finish(&report)) << report;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(group_.at(i).address_text());
    EXPECT_EQ(tshark_problems(whole_log(group_.at(i)), {"btrfcomm.dlci==10,obex"}), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qxtest
