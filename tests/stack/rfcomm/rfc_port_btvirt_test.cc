// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// RFCOMM ports between two whole stacks on btvirt, each in a process of its
// own: a server port on one and a client port on the other come up (PN
// with credits, the security check with Simple Pairing and encryption,
// SABME/UA, both MSCs), close from either side, the server listens again
// and is removed; a serial-port client asks for the settings first; a
// client to a channel without a server, to an absent device, and through a
// pairing the server's user rejects. Both HCI logs pass tshark.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "btm_api.h"
#include "btsnoop_check.h"
#include "rfc_btvirt_calls.h"
#include "rfc_int.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// What this stack's port users were told.
std::vector<uint8_t> g_mgmt;     // codes, in order
std::vector<uint8_t> g_errors;   // the port's error at each code
uint8_t g_connected_after_msc;   // 0x200 events that came with both MSCs done

void on_mgmt(uint32_t code, uint16_t handle) {
  g_mgmt.push_back(static_cast<uint8_t>(code));
  g_errors.push_back(rfc_cb.port.port[handle - 1].error);
}
void on_event(uint32_t events, uint16_t handle) {
  const uint8_t both = PORT_CTRL_REQ_CONFIRMED | PORT_CTRL_IND_RECEIVED;
  if ((events & PORT_EV_CONNECTED) && (rfc_cb.port.port[handle - 1].port_ctrl & both) == both) ++g_connected_after_msc;
}

// args: is_server(1) scn(1) mtu(2) uuid(2) addr(6) -> result(1) handle(2)
QXTEST_STACK_CALL(port_create) {
  if (args.size() != 12) return Bytes{0xFF};
  uint16_t handle = 0;
  const int result =
      RFCOMM_CreateConnection(be16(args, 4), args[1], args[0] != 0, be16(args, 2), &args[6], &handle, on_mgmt);
  if (handle != 0 && result == PORT_SUCCESS) {
    PORT_SetEventCallback(handle, on_event);
    PORT_SetEventMask(handle, 0x3FFFF);
  }
  return Bytes{static_cast<uint8_t>(result), static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle)};
}

// args: handle(2) -> in_use(1) state(1) link state(1) port_ctrl(1) mtu(2) peer_mtu(2) error(1)
QXTEST_STACK_CALL(port_look) {
  const uint16_t h = be16(args, 0);
  if (h == 0 || h > MAX_RFC_PORTS) return Bytes{0xFF};
  const tPORT_RECORD &p = rfc_cb.port.port[h - 1];
  return Bytes{p.in_use,
               p.state,
               p.rfc_state,
               p.port_ctrl,
               static_cast<uint8_t>(p.mtu >> 8),
               static_cast<uint8_t>(p.mtu),
               static_cast<uint8_t>(p.peer_mtu >> 8),
               static_cast<uint8_t>(p.peer_mtu),
               p.error};
}

// -> the management codes so far, in order; and the port errors with them.
QXTEST_STACK_CALL(port_mgmt) { return g_mgmt; }
QXTEST_STACK_CALL(port_errors) { return g_errors; }
// -> how many connected events came once both MSCs were exchanged.
QXTEST_STACK_CALL(port_connected) { return Bytes{g_connected_after_msc}; }

// Forgets what the users were told.
QXTEST_STACK_CALL(port_forget) {
  g_mgmt.clear();
  g_errors.clear();
  g_connected_after_msc = 0;
  return Bytes{1};
}

// args: addr(6) -> the state of the multiplexer to it (0: none).
QXTEST_STACK_CALL(mux_state) {
  const tRFC_MUX_CB *p_mcb = args.size() == 6 ? port_find_mcb(args.data()) : nullptr;
  return Bytes{p_mcb != nullptr ? p_mcb->state : static_cast<uint8_t>(0)};
}

// args: handle(2) server(1) -> result(1)
QXTEST_STACK_CALL(port_close) {
  const uint16_t h = be16(args, 0);
  return Bytes{static_cast<uint8_t>(args[2] ? RFCOMM_RemoveServer(h) : RFCOMM_RemoveConnection(h))};
}

constexpr uint8_t kScn = 5;
const Bytes kNoAddr(6, 0xFF);

Bytes create_args(bool is_server, uint8_t scn, uint16_t mtu, uint16_t uuid, const Bytes &addr) {
  // Built at its full size (a small vector's insert draws a false bounds
  // warning from the armhf compiler).
  Bytes a(12, 0);
  a[0] = static_cast<uint8_t>(is_server);
  a[1] = scn;
  a[2] = static_cast<uint8_t>(mtu >> 8);
  a[3] = static_cast<uint8_t>(mtu);
  a[4] = static_cast<uint8_t>(uuid >> 8);
  a[5] = static_cast<uint8_t>(uuid);
  std::copy(addr.begin(), addr.begin() + std::min<size_t>(addr.size(), 6), a.begin() + 6);
  return a;
}

using Rows = std::vector<std::vector<std::string>>;

class RfcPortOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
  }
  // A port on `side`; its handle (0 on failure, with `*result`).
  static uint16_t create(RemoteStack &side, bool is_server, uint16_t mtu, uint16_t uuid, const Bytes &addr,
                         uint8_t *result = nullptr, uint8_t scn = kScn) {
    const auto r = side.call("port_create", create_args(is_server, scn, mtu, uuid, addr));
    if (!r || r->size() != 3) return 0;
    if (result != nullptr) {
      *result = (*r)[0];
    } else {
      EXPECT_EQ((*r)[0], PORT_SUCCESS);
    }
    return be16(*r, 1);
  }
  static Bytes look(RemoteStack &side, uint16_t h) { return side.call("port_look", two(h)).value_or(Bytes{}); }
  // Waits until `side`'s port has its link open and both MSCs exchanged.
  static bool open(RemoteStack &side, uint16_t h) {
    for (int i = 0; i < 200; ++i) {
      const Bytes b = look(side, h);
      if (b.size() == 9 && b[1] == PORT_STATE_OPENED && b[2] == RFC_STATE_OPENED && b[3] == 0x0F) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void check_logs() {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&pair_.a(), &pair_.b()}) {
      SCOPED_TRACE(side->address_text());
      EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{});
    }
  }
  StackPair pair_;
};

TEST_F(RfcPortOverBtvirt, ServerAndClientComeUpCloseFromEitherSideAndTheServerListensAgain) {
  RemoteStack &a = pair_.a(), &b = pair_.b();
  const Bytes to_a = addr_bytes(a.address());
  ASSERT_EQ(a.call("port_security", {0}), Bytes{1});
  ASSERT_EQ(b.call("port_security", {0}), Bytes{1});
  const uint16_t server = create(a, true, 667, 0x1101, kNoAddr);
  ASSERT_NE(server, 0);

  struct Round {
    const char *name;
    bool server_closes;
  };
  for (const Round &r : {Round{"the client closes", false}, Round{"the server closes", true}}) {
    SCOPED_TRACE(r.name);
    const uint16_t client = create(b, false, 1000, 0x1101, to_a);
    ASSERT_NE(client, 0);
    ASSERT_TRUE(open(b, client));
    ASSERT_TRUE(open(a, server));
    // Both sides size their frames by the smaller N1.
    EXPECT_EQ(look(a, server).size(), 9u);
    EXPECT_EQ(be16(look(a, server), 4), 667);
    EXPECT_EQ(be16(look(a, server), 6), 667);
    EXPECT_EQ(be16(look(b, client), 4), 667);
    EXPECT_EQ(be16(look(b, client), 6), 667);
    EXPECT_EQ(a.call("port_mgmt"), Bytes{0}) << "connected once";
    EXPECT_EQ(b.call("port_mgmt"), Bytes{0});
    EXPECT_TRUE(a.wait_for("port_connected", {}, Bytes{1}, 5s)) << "0x200 once both MSCs are exchanged";
    EXPECT_TRUE(b.wait_for("port_connected", {}, Bytes{1}, 5s));

    RemoteStack &closer = r.server_closes ? a : b;
    RemoteStack &other = r.server_closes ? b : a;
    ASSERT_EQ(closer.call("port_close", {0, static_cast<uint8_t>(r.server_closes ? server : client), 0}),
              Bytes{PORT_SUCCESS});
    EXPECT_TRUE(closer.wait_for("port_mgmt", {}, Bytes{0, PORT_LOCAL_CLOSED}, 10s));
    EXPECT_TRUE(other.wait_for("port_mgmt", {}, Bytes{0, PORT_CLOSED}, 10s));
    // The server waits for the next peer; the client's record is gone.
    EXPECT_TRUE(a.wait_for("port_look", two(server), Bytes{1, PORT_STATE_OPENING, RFC_STATE_CLOSED, 0, 0x02, 0x9B,
                                                            0x00, 0x7F, 0},
                           10s));
    EXPECT_EQ(look(b, client)[0], 0);
    // Both multiplexers close before the next round.
    EXPECT_TRUE(a.wait_for("mux_state", addr_bytes(b.address()), Bytes{0}, 10s));
    EXPECT_TRUE(b.wait_for("mux_state", to_a, Bytes{0}, 10s));
    a.call("port_forget");
    b.call("port_forget");
  }

  // Removed: a client's PN for it gets DM, and the client 19.
  ASSERT_EQ(a.call("port_close", {0, static_cast<uint8_t>(server), 1}), Bytes{PORT_SUCCESS});
  EXPECT_EQ(look(a, server)[0], 0) << "gone";
  const uint16_t late = create(b, false, 1000, 0x1101, to_a);
  EXPECT_TRUE(b.wait_for("port_mgmt", {}, Bytes{PORT_CLOSED}, 20s));
  EXPECT_EQ(look(b, late)[0], 0);
  EXPECT_EQ(a.call("port_mgmt"), Bytes{});

  check_logs();
  for (RemoteStack *side : {&a, &b}) {
    SCOPED_TRACE(side->address_text());
    const std::string log = side->btsnoop_path();
    // The client offers credits (CL 0xF0), the server answers with 0xE0.
    const Rows pn = tshark_fields(log, "btrfcomm.mcc.cmd == 0x20", {"frame.p2p_dir", "btrfcomm.mcc.cr", "btrfcomm.pn.cl"});
    ASSERT_GE(pn.size(), 4u) << testing::PrintToString(pn);
    const bool is_client = side == &b;
    // Our own PN commands and responses.
    for (const auto &row : pn) {
      if (row[0] != "0") continue;
      EXPECT_EQ(row[2], row[1] == "0x01" ? "0x0f" : "0x0e") << testing::PrintToString(row);
      EXPECT_EQ(row[1] == "0x01", is_client) << "only the client sends PN commands";
    }
    // The closer's multiplexer sends DISC on DLCI 0.
    const Rows disc0 = tshark_fields(log, "btrfcomm.dlci == 0 && btrfcomm.frame_type == 0x43 && frame.p2p_dir == 0",
                                     {"frame.number"});
    EXPECT_GE(disc0.size(), 1u);
  }
}

// Frame numbers of the MX commands of `cmd` (tshark's 6-bit type) this
// side sent.
std::vector<int> our_mx_commands(const std::string &log, const char *cmd) {
  std::vector<int> out;
  for (const auto &row : tshark_fields(log, std::string("frame.p2p_dir == 0 && btrfcomm.mcc.cr == 1 && btrfcomm.mcc.cmd == ") + cmd,
                                       {"frame.number"}))
    out.push_back(std::stoi(row[0]));
  return out;
}

TEST_F(RfcPortOverBtvirt, ASerialPortClientAsksForTheSettingsBeforeItsMsc) {
  RemoteStack &a = pair_.a(), &b = pair_.b();
  ASSERT_EQ(a.call("port_security", {0}), Bytes{1});
  ASSERT_EQ(b.call("port_security", {0}), Bytes{1});
  const uint16_t server = create(a, true, 667, 0x1103, kNoAddr);
  const uint16_t client = create(b, false, 667, 0x1103, addr_bytes(a.address()));
  ASSERT_TRUE(open(b, client));
  ASSERT_TRUE(open(a, server));
  EXPECT_EQ(b.call("port_mgmt"), Bytes{0});
  ASSERT_EQ(b.call("port_close", {0, static_cast<uint8_t>(client), 0}), Bytes{PORT_SUCCESS});
  EXPECT_TRUE(a.wait_for("port_mgmt", {}, Bytes{0, PORT_CLOSED}, 10s));
  check_logs();
  const std::vector<int> rpn = our_mx_commands(b.btsnoop_path(), "0x24");
  const std::vector<int> msc = our_mx_commands(b.btsnoop_path(), "0x38");
  ASSERT_FALSE(rpn.empty());
  ASSERT_EQ(msc.size(), 1u);
  EXPECT_LT(rpn.front(), msc.front()) << "RPN before MSC";
}

TEST_F(RfcPortOverBtvirt, AClientToAnAbsentDeviceGetsError24AndManagement12) {
  RemoteStack &b = pair_.b();
  ASSERT_EQ(b.call("port_security", {0}), Bytes{1});
  const Bytes absent = {0x00, 0xAA, 0x01, 0x77, 0x00, 0x42};
  const uint16_t client = create(b, false, 667, 0x1101, absent);
  ASSERT_NE(client, 0);
  EXPECT_TRUE(b.wait_for("port_mgmt", {}, Bytes{PORT_START_FAILED}, 30s));
  EXPECT_EQ(b.call("port_errors"), Bytes{PORT_PAGE_TIMEOUT});
  EXPECT_EQ(look(b, client)[0], 0) << "released";
  EXPECT_EQ(b.call("mux_state", absent), Bytes{0});
  check_logs();
}

// The server's user rejects the pairing. With Simple Pairing on both
// sides the pairing runs when RFCOMM's L2CAP channel is asked for, before
// any RFCOMM frame: the channel is refused, the client gets 12, and the
// server keeps listening without a callback.
TEST_F(RfcPortOverBtvirt, AServerWhoseUserRejectsThePairingKeepsListening) {
  RemoteStack &a = pair_.a(), &b = pair_.b();
  ASSERT_EQ(a.call("port_security", {1}), Bytes{1});
  ASSERT_EQ(b.call("port_security", {0}), Bytes{1});
  const uint16_t server = create(a, true, 667, 0x1101, kNoAddr);
  const uint16_t client = create(b, false, 667, 0x1101, addr_bytes(a.address()));
  EXPECT_TRUE(b.wait_for("port_mgmt", {}, Bytes{PORT_START_FAILED}, 40s));
  EXPECT_EQ(look(b, client)[0], 0);
  EXPECT_EQ(a.call("port_mgmt"), Bytes{}) << "the server's user is not called";
  EXPECT_EQ(look(a, server), (Bytes{1, PORT_STATE_OPENING, RFC_STATE_CLOSED, 0, 0x02, 0x9B, 0x00, 0x7F, 0}));
  check_logs();
  EXPECT_EQ(tshark_fields(a.btsnoop_path(), "btrfcomm.dlci == 10", {"frame.number"}), Rows{});
}

}  // namespace
}  // namespace qxtest
