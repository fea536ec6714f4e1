// ctest: LABELS=tsan RESOURCE_LOCK=btvirt TIMEOUT=300
// Two stacks bonded across restarts, each in a process and root of its own
// on one btvirt, each driven only through the top HAL table (init with the
// recording adapter table, enable, the bonding calls and pairing replies),
// each serving a test service record. Over a link held up without any
// channel (between two Simple Pairing stacks every channel but SDP's is
// authenticated, so a channel of its own would start a pairing),
// create_bond from one bonds both by Simple Pairing: the link key is in
// bt_config.xml before BONDED, which comes after the service discovery.
// Killed with a save still pending and started again, both find the bond
// at enable and open an authenticated, encrypted channel with the stored
// key and no pairing request; remove_bond forgets it. With Simple Pairing
// hidden from both, a PIN bonds them and its length is stored, and a PIN
// refused without a PIN goes to the controller at once. No log line of
// either stack holds the link key or the PIN.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bt_adapter.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "gki_task_kit.h"
#include "l2cap_test_user.h"
#include "sdp_test_records.h"
#include "stack_pair.h"
#include "store_rig.h"
#include "thread_timers.h"
#include "top_table_calls.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// A service class of this test's own, served on each stack.
constexpr uint8_t kServiceUuid[16] = {0x5A, 0x1E, 0x70, 0x46, 0x0B, 0x0D, 0x4E, 0x2A,
                                      0x9C, 0x11, 0x7E, 0x55, 0x0A, 0x31, 0xB0, 0x9D};
constexpr uint16_t kSecurePsm = 0x1003;  // authentication and encryption both ways
constexpr uint16_t kSecureLevel =
    BTM_SEC_IN_AUTHENTICATE | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_ENCRYPT;
constexpr const char *kLogFile = "stack.log";
constexpr const char *kPin = "739164";

// ---- In the stacks' processes ----------------------------------------------

// -> ok(1): the test service's record, on L2CAP with kSecurePsm.
QXTEST_STACK_CALL(add_test_service) { return Bytes{add_record_128(kServiceUuid, 0, kSecurePsm)}; }

// -> pending(1): a change of the store not yet written to its file.
QXTEST_STACK_CALL(save_pending) { return Bytes{btif_config_cached_change() > 0}; }

PoolUse g_pool_mark{};
// Marks the pools' use now; "pools_back" -> 1 while it is the same again.
QXTEST_STACK_CALL(pools_mark) {
  g_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(pools_back) { return Bytes{pools_in_use() == g_pool_mark}; }

// ---- The test's side ----------------------------------------------------------

Bytes le16(uint16_t v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

std::vector<uint8_t> text_bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string hex_text_to_bytes(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The 16 bytes of each UUID in a UUIDS property.
bool lists_uuid(const std::vector<uint8_t> &list, const uint8_t *uuid) {
  for (size_t at = 0; at + 16 <= list.size(); at += 16)
    if (memcmp(&list[at], uuid, 16) == 0) return true;
  return false;
}

bool lists_address(const std::vector<uint8_t> &list, const uint8_t *addr) {
  for (size_t at = 0; at + BD_ADDR_LEN <= list.size(); at += BD_ADDR_LEN)
    if (memcmp(&list[at], addr, BD_ADDR_LEN) == 0) return true;
  return false;
}

// The lines of a stack's log file.
std::vector<LogLine> log_lines(const RemoteStack &s) {
  std::vector<LogLine> out;
  std::ifstream in(s.root() + "/" + kLogFile);
  for (std::string line; std::getline(in, line);) out.push_back({0, line});
  return out;
}

StackHost::Options top_table_options(bool simple_pairing) {
  StackHost::Options o;
  o.through_top_table = true;
  o.hide_simple_pairing = !simple_pairing;
  o.log_file = kLogFile;
  // The pairing layers log all they have.
  o.extra_conf = "TraceConf=true\nTRC_BTM=5\nTRC_BTIF=5\nTRC_BTAPP=5\nTRC_HCI=5\nTRC_L2CAP=5\n";
  return o;
}

class BondOverBtvirt : public ::testing::Test {
 protected:
  void start(bool simple_pairing) {
    options_ = top_table_options(simple_pairing);
    std::string error;
    ASSERT_TRUE(group_.start(&error, options_)) << error;
    prepare_both();
  }

  // What a new process of each stack needs: a name of its own, the test
  // service's record and its PSM.
  void prepare_both() {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(name(i));
      const std::string own = std::string("Bond stack ") + name(i);
      ASSERT_EQ(top(i).set_adapter_property(BT_PROPERTY_BDNAME, text_bytes(own)), 0);
      ASSERT_EQ(stack(i).call("add_test_service"), Bytes{1});
      add_psm(stack(i), kSecurePsm, kSecureLevel);
    }
  }

  void TearDown() override {
    std::string report;
    EXPECT_TRUE(group_.finish(&report)) << report;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(name(i));
      EXPECT_EQ(tshark_problems(stack(i).btsnoop_path()), std::vector<std::string>{});
      // Neither the key (as the file holds it) nor the PIN in any line.
      std::vector<std::string> secrets;
      if (!key_hex_.empty()) secrets.push_back(hex_text_to_bytes(key_hex_));
      if (pin_used_) secrets.push_back(kPin);
      EXPECT_EQ(storetest::line_with_link_key(log_lines(stack(i)), secrets), "");
      EXPECT_GT(log_lines(stack(i)).size(), 100u) << "the stack's log was captured";
    }
  }

  static const char *name(int i) { return i == 0 ? "A" : "B"; }
  RemoteStack &stack(int i) { return group_.at(static_cast<size_t>(i)); }
  TopTable &top(int i) { return i == 0 ? top_a_ : top_b_; }
  // The other stack's address.
  const uint8_t *peer_of(int i) { return stack(1 - i).address(); }

  void add_psm(RemoteStack &s, uint16_t psm, uint16_t sec_level) {
    // psm(2) sec_level(2) service_id(1) answer(2) mtu(2)
    Bytes args = le16(psm);
    for (const Bytes &part : {le16(sec_level), Bytes{static_cast<uint8_t>(50 + psm % 8)}, le16(0), le16(672)})
      args.insert(args.end(), part.begin(), part.end());
    ASSERT_EQ(s.call("l2u_add", args), le16(psm));
  }

  // Asks for a test channel from stack i to the other; its lcid, 0 when
  // refused at once.
  uint16_t start_channel(int i, uint16_t psm) {
    Bytes args = le16(psm);
    const Bytes to = addr_bytes(peer_of(i));
    args.insert(args.end(), to.begin(), to.end());
    const std::optional<Bytes> r = stack(i).call("l2u_connect", args);
    return r && r->size() == 2 ? static_cast<uint16_t>((*r)[0] | (*r)[1] << 8) : 0;
  }
  // The same, waiting until it is open; its lcid, 0 when it did not open.
  uint16_t open_channel(int i, uint16_t psm) {
    const uint16_t lcid = start_channel(i, psm);
    if (lcid == 0) return 0;
    char want[64];
    snprintf(want, sizeof want, "connect_cfm lcid 0x%04x result 0x0000", lcid);
    for (auto until = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < until;) {
      if (channel_events(i).find(want) != std::string::npos) return lcid;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  std::string channel_events(int i) {
    const std::optional<Bytes> r = stack(i).call("l2u_events");
    return r ? std::string(r->begin(), r->end()) : "";
  }

  // Stack i closes its channel (`lcid`, when not 0) and lets the link go;
  // both report it gone (btvirt reports no link loss, so a stack must not
  // exit while it is up). The channel or the link may have gone already:
  // what counts is that both report the link down.
  void drop_link(int i, uint16_t lcid) {
    if (lcid != 0) stack(i).call("l2u_disconnect", le16(lcid));
    stack(i).call("l2u_drop_idle", addr_bytes(peer_of(i)));
    for (int s = 0; s < 2; ++s) {
      bool down = false;
      for (auto until = std::chrono::steady_clock::now() + 30s; !down && std::chrono::steady_clock::now() < until;) {
        const std::vector<HalEvent> acl = top(s).events_of("acl_state_changed_cb", peer_of(s));
        down = !acl.empty() && acl.back().values == std::vector<int>{0, BT_ACL_STATE_DISCONNECTED};
        if (!down) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(down) << name(s) << ": the link did not go";
    }
  }

  // Stack 0 makes a link to the other that both keep up without a channel;
  // create_bond there. BONDING on stack 0 (its own), and on stack 1 when
  // `both` (it is asked too).
  void start_bond(bool both = true) {
    Bytes page = addr_bytes(peer_of(0));
    page.push_back(1);
    ASSERT_TRUE(stack(0).wait_for("l2u_hold_link", page, Bytes{1}, 30s)) << "the link did not come up";
    Bytes keep = addr_bytes(peer_of(1));
    keep.push_back(0);
    ASSERT_TRUE(stack(1).wait_for("l2u_hold_link", keep, Bytes{1}, 30s));
    ASSERT_EQ(top(0).create_bond(peer_of(0)), 0);
    ASSERT_TRUE(top(0).wait_event("bond_state_changed_cb", peer_of(0), {0, BT_BOND_STATE_BONDING, 1}));
    if (both) {
      ASSERT_TRUE(top(1).wait_event("bond_state_changed_cb", peer_of(1), {0, BT_BOND_STATE_BONDING, 0}));
    }
  }

  // Both stacks bond by Simple Pairing from stack 0, both users confirming.
  void bond_by_simple_pairing() {
    start_bond();
    if (HasFatalFailure()) return;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(name(i));
      const std::optional<HalEvent> ask = top(i).wait_event("ssp_request_cb", peer_of(i));
      ASSERT_TRUE(ask.has_value());
      ASSERT_EQ(ask->values.size(), 3u);
      EXPECT_EQ(ask->values[1], 0) << "numeric comparison";
      peer_class_[i] = ask->values[0];
      ASSERT_EQ(top(i).ssp_reply(peer_of(i), ask->values[1], true, static_cast<uint32_t>(ask->values[2])), 0);
    }
    expect_bonded_after_discovery();
  }

  // BONDED on both, the key in the file by then and the peer's UUIDs
  // reported before; the bonded list names the peer. Keeps the key.
  void expect_bonded_after_discovery() {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(name(i));
      ASSERT_TRUE(top(i).wait_event("bond_state_changed_cb", peer_of(i), {0, BT_BOND_STATE_BONDED}, 60s));
      const std::vector<BondedSnapshot> at = top(i).bonded_snapshots();
      ASSERT_EQ(at.size(), 1u);
      EXPECT_EQ(at[0].address, addr_bytes(peer_of(i)));
      EXPECT_EQ(at[0].key_in_file.size(), 32u) << "the link key in bt_config.xml before BONDED";
      EXPECT_TRUE(at[0].uuids_reported) << "BONDED after the service discovery";
      if (i == 0) key_hex_ = at[0].key_in_file;
      EXPECT_EQ(at[0].key_in_file, key_hex_) << "one key for both sides";
      // The peer's service among the UUIDs reported.
      bool served = false;
      for (const HalPropertiesReport &r : top(i).reports())
        if (r.slot == "remote_device_properties_cb" && r.address == addr_bytes(peer_of(i)))
          if (auto uuids = property_of(r, BT_PROPERTY_UUIDS)) served = served || lists_uuid(*uuids, kServiceUuid);
      EXPECT_TRUE(served) << "the peer's test service in its UUIDs";
      // The bonded list, asked for.
      const size_t before = adapter_reports(i);
      ASSERT_EQ(top(i).get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES), 0);
      ASSERT_TRUE(top(i).wait_reports("adapter_properties_cb", before + 1));
      std::optional<std::vector<uint8_t>> listed;
      for (const HalPropertiesReport &r : top(i).reports())
        if (r.slot == "adapter_properties_cb") listed = property_of(r, BT_PROPERTY_ADAPTER_BONDED_DEVICES);
      ASSERT_TRUE(listed.has_value());
      EXPECT_EQ(*listed, addr_bytes(peer_of(i))) << "the bonded list names the peer alone";
    }
  }
  size_t adapter_reports(int i) {
    size_t n = 0;
    for (const HalPropertiesReport &r : top(i).reports()) n += r.slot == "adapter_properties_cb";
    return n;
  }

  // Kills both while the store of each has a change not yet saved, and
  // starts them again in the same order, so each has its address again.
  void kill_and_restart() {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(name(i));
      ASSERT_EQ(top(i).set_remote_property(peer_of(i), BT_PROPERTY_REMOTE_FRIENDLY_NAME, text_bytes("Rear seat")), 0);
      ASSERT_EQ(stack(i).call("save_pending"), Bytes{1}) << "a debounced save is still to come";
    }
    const Bytes before[2] = {addr_bytes(stack(0).address()), addr_bytes(stack(1).address())};
    for (int i = 0; i < 2; ++i) {
      stack(i).kill_process();
      // Each run's HCI log, kept aside before the next run writes its own.
      EXPECT_EQ(tshark_problems(stack(i).btsnoop_path()), std::vector<std::string>{}) << name(i);
      ASSERT_EQ(rename(stack(i).btsnoop_path().c_str(), (stack(i).btsnoop_path() + ".killed").c_str()), 0);
    }
    for (int i = 0; i < 2; ++i) {
      std::string error;
      ASSERT_TRUE(stack(i).spawn(group_.btvirt().socket_path(), options_, &error)) << name(i) << ": " << error;
      ASSERT_EQ(addr_bytes(stack(i).address()), before[i]) << name(i) << " has its address again";
    }
    prepare_both();
  }

  // The secure service opens with the stored key: no pairing request on
  // either side, the link authenticated and encrypted. Its lcid.
  uint16_t open_with_stored_key() {
    const uint16_t secure = open_channel(0, kSecurePsm);
    EXPECT_NE(secure, 0) << channel_events(0);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(name(i));
      EXPECT_EQ(top(i).events_of("ssp_request_cb", peer_of(i)), std::vector<HalEvent>{});
      EXPECT_EQ(top(i).events_of("pin_request_cb", peer_of(i)), std::vector<HalEvent>{});
      EXPECT_EQ(top(i).connection_state(peer_of(i)), 3) << "connected and encrypted";
    }
    return secure;
  }

  StackGroup group_{2};
  StackHost::Options options_;
  TopTable top_a_{group_.at(0)};
  TopTable top_b_{group_.at(1)};
  int peer_class_[2] = {0, 0};
  std::string key_hex_;
  bool pin_used_ = false;
};

TEST_F(BondOverBtvirt, SimplePairingBondLastsAcrossRestartsUntilRemoved) {
  start(true);
  bond_by_simple_pairing();
  if (HasFatalFailure()) return;
  drop_link(0, 0);
  if (HasFatalFailure()) return;
  kill_and_restart();
  if (HasFatalFailure()) return;

  // Enable reported the bond: the peer in the bonded list, and its name and
  // class as stored with its key.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(name(i));
    bool listed = false, named = false;
    for (const HalPropertiesReport &r : top(i).reports()) {
      if (r.slot == "adapter_properties_cb")
        if (auto bonded = property_of(r, BT_PROPERTY_ADAPTER_BONDED_DEVICES))
          listed = listed || lists_address(*bonded, peer_of(i));
      if (r.slot != "remote_device_properties_cb" || r.address != addr_bytes(peer_of(i))) continue;
      const auto bdname = property_of(r, BT_PROPERTY_BDNAME);
      const auto cod = property_of(r, BT_PROPERTY_CLASS_OF_DEVICE);
      if (!bdname || !cod || cod->size() != 4) continue;
      uint32_t cls = 0;
      memcpy(&cls, cod->data(), 4);
      EXPECT_EQ(std::string(bdname->begin(), bdname->end()).c_str(), std::string("Bond stack ") + name(1 - i));
      EXPECT_EQ(static_cast<int>(cls), peer_class_[i]);
      named = true;
    }
    EXPECT_TRUE(listed) << "enable lists the bonded peer";
    EXPECT_TRUE(named) << "enable reports the peer's stored name and class";
    EXPECT_EQ(stored_value(stack(i).root(), "Remote", addr_text(peer_of(i)), "LinkKey"), key_hex_);
    EXPECT_EQ(stack(i).call("pools_mark"), Bytes{1});
  }

  const uint16_t secure = open_with_stored_key();
  if (HasFatalFailure()) return;

  // remove_bond: NONE, and the key gone from the file.
  ASSERT_EQ(top(0).remove_bond(peer_of(0)), 0);
  ASSERT_TRUE(top(0).wait_event("bond_state_changed_cb", peer_of(0), {0, BT_BOND_STATE_NONE}));
  EXPECT_EQ(stored_value(stack(0).root(), "Remote", addr_text(peer_of(0)), "LinkKey"), std::nullopt);
  drop_link(0, secure);
  if (HasFatalFailure()) return;

  // The next such connection asks for pairing again; refused, the link goes.
  ASSERT_NE(start_channel(0, kSecurePsm), 0);
  const std::optional<HalEvent> ask = top(0).wait_event("ssp_request_cb", peer_of(0));
  ASSERT_TRUE(ask.has_value()) << "pairing asked for again";
  EXPECT_EQ(top(0).ssp_reply(peer_of(0), ask->values[1], false, 0), 0);
  drop_link(0, 0);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(stack(i).wait_for("pools_back", {}, Bytes{1}, 5s)) << name(i);
}

// Simple Pairing hidden from both: stack A's create_bond asks A's user for
// a PIN, then B's once A's reached it; the same PIN bonds both, each stores
// its length with the key, and the key serves again after a restart.
TEST_F(BondOverBtvirt, PinBondStoresThePinLengthWithTheKey) {
  start(false);
  pin_used_ = true;
  start_bond(false);
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(name(i));
    const std::optional<HalEvent> ask = top(i).wait_event("pin_request_cb", peer_of(i));
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ(ask->values[1], 0);
    peer_class_[i] = ask->values[0];
    if (i == 1) {
      EXPECT_TRUE(top(1).wait_event("bond_state_changed_cb", peer_of(1), {0, BT_BOND_STATE_BONDING, 0}));
    }
    ASSERT_EQ(top(i).pin_reply(peer_of(i), true, static_cast<uint8_t>(strlen(kPin)), kPin), 0);
  }
  expect_bonded_after_discovery();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(stored_value(stack(i).root(), "Remote", addr_text(peer_of(i)), "PinLength"), std::to_string(strlen(kPin)))
        << name(i);
    EXPECT_EQ(top(i).events_of("ssp_request_cb", peer_of(i)), std::vector<HalEvent>{}) << name(i);
  }
  drop_link(0, 0);
  if (HasFatalFailure()) return;

  // Across a restart the stored key serves; the PIN length stays with it.
  kill_and_restart();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(stack(i).call("pools_mark"), Bytes{1});
  const uint16_t secure = open_with_stored_key();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(stored_value(stack(i).root(), "Remote", addr_text(peer_of(i)), "PinLength"), std::to_string(strlen(kPin)))
        << name(i);
  drop_link(0, secure);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(stack(i).wait_for("pools_back", {}, Bytes{1}, 5s)) << name(i);
}

// A PIN refused as the product refuses, with no PIN at all: the negative
// reply goes to the controller at once and the pairing ends in NONE well
// before its 20 s supervision would end it.
TEST_F(BondOverBtvirt, APinRefusedWithoutAPinReachesTheControllerAtOnce) {
  start(false);
  start_bond(false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(top(0).wait_event("pin_request_cb", peer_of(0)));
  ASSERT_EQ(top(0).pin_reply(peer_of(0), false, 0, ""), 0);
  const auto none = top(0).wait_event_if(
      "bond_state_changed_cb", peer_of(0), [](const HalEvent &e) { return e.values[1] == BT_BOND_STATE_NONE; }, 10s);
  ASSERT_TRUE(none.has_value()) << "NONE well within the supervision";
  EXPECT_NE(none->values[0], 0) << "a failure";
  EXPECT_EQ(top(0).events_of("bond_state_changed_cb", peer_of(0)).back().values[1], BT_BOND_STATE_NONE);
  EXPECT_EQ(top(1).events_of("pin_request_cb", peer_of(1)), std::vector<HalEvent>{}) << "B was never asked";
  EXPECT_EQ(stored_value(stack(0).root(), "Remote", addr_text(peer_of(0)), "LinkKey"), std::nullopt);

  // In A's HCI log: the PIN Code Request, then its Negative Reply naming B.
  const auto requests = tshark_fields(stack(0).btsnoop_path(), "bthci_evt.code == 0x16", {"frame.number"});
  const auto refusals =
      tshark_fields(stack(0).btsnoop_path(), "bthci_cmd.opcode == 0x040e", {"frame.number", "bthci_cmd.bd_addr"});
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_LT(std::stoi(requests[0][0]), std::stoi(refusals[0][0]));
  EXPECT_EQ(refusals[0][1], stack(1).address_text());
  drop_link(0, 0);
}

}  // namespace
}  // namespace qxtest
