// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// Which side of a new bond hears what, between two whole stacks on btvirt,
// each with the device manager's own security upcalls (and a device without
// input or output: NoInputNoOutput, no man-in-the-middle protection, so the
// pairing is just works):
// - a Serial Port client whose channel asks for encryption starts the
//   pairing through its security check. The connecting side hears only the
//   new key from the security manager (its own authentication, not a bond
//   it asked for, ends with the pairing already over); the accepting side
//   hears auth_complete(0) and then the key. The device manager turns each
//   side's new key into one successful BTA_DM_AUTH_CMPL_EVT carrying it.
// - a dedicated bonding (BTM_SecBond over the link it creates): the bonding
//   side hears the key and then auth_complete(0), the peer auth_complete(0)
//   and then the key; again one BTA_DM_AUTH_CMPL_EVT with the key on each
//   side.
// The device manager runs as the HAL started it; the test's security
// callback takes the HAL's place.
// Both HCI logs pass tshark.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bta_dm_int.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btm_sec_api.h"
#include "btsnoop_check.h"
#include "hcidefs.h"
#include "l2c_link_api.h"
#include "port_api.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSerialPortClass = 0x1101;
constexpr uint16_t kRfcommPsm = 3;
constexpr uint8_t kRfcMuxServiceId = 42;
constexpr uint8_t kSerialPortServiceId = 1;
constexpr uint8_t kScn = 1;
constexpr uint16_t kMtu = 640;
constexpr uint8_t kIoCapNoInputNoOutput = 3;
constexpr uint8_t kAuthReqMitmBit = 0x01;
constexpr uint8_t kUnauthenticatedKey = 4;

// In the stack's process: what the security manager and the device manager
// said, one line each, in order; and the key of the device manager's last
// authentication-complete event.
std::vector<std::string> g_said;
BT_LINK_KEY g_dm_key;
uint8_t g_port_up;

void said(const char *format, ...) __attribute__((format(printf, 1, 2)));
void said(const char *format, ...) {
  char line[160];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_said.emplace_back(line);
}

// The device manager's security callback, in the HAL's place: it accepts
// the just-works consent as BTA_DmConfirm would.
void dm_sec_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p) {
  switch (event) {
    case BTA_DM_SP_CFM_REQ_EVT:
      said("dm confirm(%s, just_works %d)", addr_text(p->cfm_req.bd_addr).c_str(), p->cfm_req.just_works);
      BTM_ConfirmReqReply(BTM_SUCCESS, p->cfm_req.bd_addr);
      return;
    case BTA_DM_AUTH_CMPL_EVT: {
      const tBTA_DM_AUTH_CMPL &c = p->auth_cmpl;
      said("dm auth_cmpl(%s, success %d, key %d, type %u, reason 0x%02x)", addr_text(c.bd_addr).c_str(), c.success,
           c.key_present, c.key_type, c.fail_reason);
      memcpy(g_dm_key, c.key, LINK_KEY_LEN);
      return;
    }
    default:
      return;  // links, busy levels
  }
}

// The security manager's upcalls as they reach the device manager.
uint8_t sp_upcall(uint8_t event, void *p_data) {
  if (event == BTM_SP_IO_REQ_EVT) {
    auto *req = static_cast<tBTM_SP_IO_REQ *>(p_data);
    req->io_cap = kIoCapNoInputNoOutput;
    req->auth_req = static_cast<uint8_t>(req->auth_req & ~kAuthReqMitmBit);
  }
  return bta_security.p_sp_callback(event, p_data);
}
uint8_t link_key_upcall(const BD_ADDR a, const uint8_t *dc, const uint8_t *name, const uint8_t *key, uint8_t type) {
  said("link_key_notify(%s, type %u)", addr_text(a).c_str(), type);
  return bta_security.p_link_key_callback(a, dc, name, key, type);
}
uint8_t auth_complete_upcall(const BD_ADDR a, const uint8_t *dc, const uint8_t *name, uint8_t status) {
  said("auth_complete(%s, 0x%02x)", addr_text(a).c_str(), status);
  return bta_security.p_auth_complete_callback(a, dc, name, status);
}

void on_port(uint32_t code, uint16_t) {
  if (code == PORT_SUCCESS) g_port_up = 1;
}

// args: is_originator(1) -> ok(1). The device manager's upcalls, the RFCOMM
// multiplexer without security and the Serial Port channel with encryption.
QXTEST_STACK_CALL(dm_security) {
  const bool orig = !args.empty() && args[0] != 0;
  static tBTM_SEC_APP_CBACKS upcalls;
  upcalls = bta_security;
  upcalls.p_sp_callback = sp_upcall;
  upcalls.p_link_key_callback = link_key_upcall;
  upcalls.p_auth_complete_callback = auth_complete_upcall;
  bta_dm_cb.p_sec_cback = dm_sec_cback;
  const bool ok = BTM_SecRegister(&upcalls) &&
                  BTM_SetSecurityLevel(orig, "RFC_MUX", kRfcMuxServiceId, BTM_SEC_NONE, kRfcommPsm,
                                       BTM_SEC_PROTO_L2CAP, 0) &&
                  BTM_SetSecurityLevel(orig, "Serial Port", kSerialPortServiceId,
                                       orig ? BTM_SEC_OUT_ENCRYPT : BTM_SEC_IN_ENCRYPT, kRfcommPsm,
                                       BTM_SEC_PROTO_RFCOMM, kScn);
  return Bytes{static_cast<uint8_t>(ok)};
}

// args: is_server(1) addr(6) -> result(1)
QXTEST_STACK_CALL(spp_port) {
  if (args.size() != 7) return Bytes{0xFF};
  uint16_t handle = 0;
  return Bytes{static_cast<uint8_t>(
      RFCOMM_CreateConnection(kSerialPortClass, kScn, args[0] != 0, kMtu, &args[1], &handle, on_port))};
}
QXTEST_STACK_CALL(port_up) { return Bytes{g_port_up}; }

// args: addr(6) -> started(1): an ACL link to the peer, without channels.
QXTEST_STACK_CALL(link_to) {
  if (args.size() != 6) return Bytes{0xFF};
  tL2C_LCB *lcb = l2cu_allocate_lcb(args.data(), false, BT_TRANSPORT_BR_EDR);
  return Bytes{static_cast<uint8_t>(lcb != nullptr && l2cu_create_conn(lcb, BT_TRANSPORT_BR_EDR))};
}
// args: addr(6) -> link up(1) sm4(1)
QXTEST_STACK_CALL(link_look) {
  const tBTM_SEC_DEV *p = args.size() == 6 ? btm_find_dev(args.data()) : nullptr;
  return Bytes{static_cast<uint8_t>(args.size() == 6 && BTM_IsAclConnectionUp(args.data(), BT_TRANSPORT_BR_EDR)),
               p != nullptr ? p->sm4 : static_cast<uint8_t>(0)};
}
// args: addr(6) -> result(1): 1 when the link is going or already gone
// (L2CAP drops a link without channels once it is idle).
QXTEST_STACK_CALL(drop_link) {
  const tBTM_SEC_DEV *p = args.size() == 6 ? btm_find_dev(args.data()) : nullptr;
  if (p == nullptr) return Bytes{0xFF};
  if (!BTM_IsAclConnectionUp(p->bd_addr, BT_TRANSPORT_BR_EDR)) return Bytes{BTM_CMD_STARTED};
  return Bytes{btm_sec_disconnect(p->hci_handle, HCI_ERR_PEER_USER)};
}

// args: addr(6) -> result(1)
QXTEST_STACK_CALL(bond) {
  if (args.size() != 6) return Bytes{0xFF};
  return Bytes{static_cast<uint8_t>(BTM_SecBond(args.data(), 0, nullptr, nullptr))};
}

// args: addr(6) -> pairing idle(1) sec_state(1) encrypted(1) key type(1)
QXTEST_STACK_CALL(sec_look) {
  const tBTM_SEC_DEV *p = args.size() == 6 ? btm_find_dev(args.data()) : nullptr;
  if (p == nullptr) return Bytes{0xFF};
  return Bytes{static_cast<uint8_t>(btm_cb.sec_cb.pairing_state == BTM_PAIR_STATE_IDLE), p->sec_state,
               static_cast<uint8_t>((p->sec_flags & BTM_SEC_ENCRYPTED) != 0), p->link_key_type};
}

// Lines as call bytes, each ended by a newline; and back.
Bytes joined(const std::vector<std::string> &text) {
  Bytes out;
  for (const std::string &l : text) {
    out.insert(out.end(), l.begin(), l.end());
    out.push_back('\n');
  }
  return out;
}
std::vector<std::string> lines(const Bytes &b) {
  std::vector<std::string> out;
  std::string cur;
  for (uint8_t c : b) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// -> the lines said so far.
QXTEST_STACK_CALL(said_lines) { return joined(g_said); }
// -> how many device-manager authentication-complete events came.
QXTEST_STACK_CALL(dm_auth_count) {
  uint8_t n = 0;
  for (const std::string &l : g_said) n += l.rfind("dm auth_cmpl(", 0) == 0;
  return Bytes{n};
}
QXTEST_STACK_CALL(dm_key) { return Bytes(g_dm_key, g_dm_key + LINK_KEY_LEN); }

class SecLinkOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
  }
  void TearDown() override {
    std::string report;
    EXPECT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&pair_.a(), &pair_.b()})
      EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{}) << side->btsnoop_path();
  }
  void register_security(RemoteStack &side, bool is_originator) {
    ASSERT_EQ(side.call("dm_security", Bytes{static_cast<uint8_t>(is_originator)}), Bytes{1});
  }
  static std::vector<std::string> said_by(RemoteStack &side) {
    return lines(side.call("said_lines").value_or(Bytes{}));
  }
  // Both sides report the same key, and it is not all zero.
  void both_report_one_key() {
    const Bytes ka = a().call("dm_key").value_or(Bytes{});
    const Bytes kb = b().call("dm_key").value_or(Bytes{});
    ASSERT_EQ(ka.size(), LINK_KEY_LEN);
    EXPECT_EQ(ka, kb);
    EXPECT_NE(ka, Bytes(LINK_KEY_LEN, 0));
  }
  std::string dm_auth_line(const RemoteStack &peer) const {
    return "dm auth_cmpl(" + peer.address_text() + ", success 1, key 1, type 4, reason 0x00)";
  }
  RemoteStack &a() { return pair_.a(); }
  RemoteStack &b() { return pair_.b(); }

  StackPair pair_;
};

TEST_F(SecLinkOverBtvirt, PairingStartedByTheClientsSecurityCheckReportsTheKeyOnBothSides) {
  register_security(a(), true);
  register_security(b(), false);
  Bytes server(7, 0);
  server[0] = 1;
  ASSERT_EQ(b().call("spp_port", server), Bytes{PORT_SUCCESS});
  Bytes client(1, 0);
  const Bytes b_addr = addr_bytes(b().address());
  client.insert(client.end(), b_addr.begin(), b_addr.end());
  ASSERT_EQ(a().call("spp_port", client), Bytes{PORT_SUCCESS});

  for (RemoteStack *side : {&a(), &b()}) ASSERT_TRUE(side->wait_for("port_up", {}, Bytes{1}, 40s));
  // The client's check went on from the authentication to the encryption.
  EXPECT_EQ(a().call("sec_look", b_addr), (Bytes{1, BTM_SEC_STATE_IDLE, 1, kUnauthenticatedKey}));
  EXPECT_EQ(b().call("sec_look", addr_bytes(a().address())), (Bytes{1, BTM_SEC_STATE_IDLE, 1, kUnauthenticatedKey}));

  // The connecting side's authentication was its own, not a bond it asked
  // for: by its Authentication Complete the key has ended the pairing, and
  // success there is not reported again.
  EXPECT_EQ(said_by(a()), (std::vector<std::string>{
                              "dm confirm(" + b().address_text() + ", just_works 1)",
                              "link_key_notify(" + b().address_text() + ", type 4)",
                              dm_auth_line(b()),
                          }));
  // The peer-started side: the key ends the pairing and, since this side
  // asked for no authentication going out, comes with auth_complete(0).
  EXPECT_EQ(said_by(b()), (std::vector<std::string>{
                              "dm confirm(" + a().address_text() + ", just_works 1)",
                              "auth_complete(" + a().address_text() + ", 0x00)",
                              "link_key_notify(" + a().address_text() + ", type 4)",
                              dm_auth_line(a()),
                          }));
  both_report_one_key();
}

// create_bond for a phone met before: its Simple Pairing support is known
// from that earlier link, so the bonding pages it and pairs over the link
// it creates. (A name request without a link, which would tell an unknown
// phone's support, brings no host features from btvirt.)
TEST_F(SecLinkOverBtvirt, DedicatedBondingReportsTheKeyAndTheResultOnBothSides) {
  register_security(a(), true);
  register_security(b(), false);
  const Bytes b_addr = addr_bytes(b().address());
  const Bytes a_addr = addr_bytes(a().address());
  ASSERT_EQ(a().call("link_to", b_addr), Bytes{1});
  ASSERT_TRUE(a().wait_for("link_look", b_addr, Bytes{1, BTM_SM4_TRUE}));
  ASSERT_TRUE(b().wait_for("link_look", a_addr, Bytes{1, BTM_SM4_TRUE}));
  ASSERT_EQ(a().call("drop_link", b_addr), Bytes{BTM_CMD_STARTED});
  ASSERT_TRUE(a().wait_for("link_look", b_addr, Bytes{0, BTM_SM4_TRUE}));
  ASSERT_TRUE(b().wait_for("link_look", a_addr, Bytes{0, BTM_SM4_TRUE}));

  ASSERT_EQ(a().call("bond", b_addr), Bytes{BTM_CMD_STARTED});
  for (RemoteStack *side : {&a(), &b()})
    ASSERT_TRUE(side->wait_for("dm_auth_count", {}, Bytes{1}, 40s)) << ::testing::PrintToString(said_by(*side));
  // The bonding side's result follows its key, once its Authentication
  // Complete is in.
  const std::vector<std::string> bonding_side = {
      "dm confirm(" + b().address_text() + ", just_works 1)",
      "link_key_notify(" + b().address_text() + ", type 4)",
      dm_auth_line(b()),
      "auth_complete(" + b().address_text() + ", 0x00)",
  };
  EXPECT_TRUE(a().wait_for("said_lines", {}, joined(bonding_side))) << ::testing::PrintToString(said_by(a()));
  EXPECT_EQ(said_by(b()), (std::vector<std::string>{
                              "dm confirm(" + a().address_text() + ", just_works 1)",
                              "auth_complete(" + a().address_text() + ", 0x00)",
                              "link_key_notify(" + a().address_text() + ", type 4)",
                              dm_auth_line(a()),
                          }));
  EXPECT_EQ(a().call("sec_look", b_addr).value_or(Bytes{}).at(0), 1) << "the bonding side is idle again";
  both_report_one_key();
}

}  // namespace
}  // namespace qxtest
