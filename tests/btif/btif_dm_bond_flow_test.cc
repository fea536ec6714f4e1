// ctest: LABELS=tsan TIMEOUT=600
// How a bond ends and starts again at the HAL, with the stack up on a
// scripted controller that plays the peers (hal_dm_world.h) and their SDP
// servers: a failed bond that lets the profile connections queued for its
// device go; an incoming bond from a HID peripheral that needs no service
// discovery; the discovery that ends a bond, whatever it finds and also when
// the link drops during it; a failed discovery during a bond tried once
// more; and the recreate window that bonds again with a phone that lost its
// key, opened by the peer's key request and closed by time or by a link.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdp_elements.h"
#include "bt_status.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btif_profile_queue.h"
#include "btif_storage.h"
#include "btif_util.h"
#include "hal_dm_cases.h"
#include "hal_dm_world.h"
#include "hal_recorder.h"
#include "thread_timers.h"

namespace {

using namespace qxtest;
using namespace std::chrono_literals;

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
const BD_ADDR kOther = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0D};
constexpr uint8_t kKey[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                              0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
constexpr uint8_t kKeyAuthenticated = 5;
constexpr uint32_t kCodPhone = 0x5A020C;
constexpr uint32_t kCodKeyboard = 0x002540;  // peripheral, keyboard
constexpr uint16_t kSdpPsm = 0x0001;

// The UUID of a 16-bit service on the Base UUID, as the HAL reports it.
std::vector<uint8_t> uuid128_of(uint16_t uuid16) {
  bt_uuid128_t u;
  uuid16_to_uuid128(uuid16, &u);
  return std::vector<uint8_t>(u.uu, u.uu + 16);
}

// The record of a service of class `uuid16` as an attribute list: its
// handle, its class and an L2CAP protocol entry.
Bytes service_record(uint32_t handle, uint16_t uuid16) {
  using namespace sdpwire;
  return seq({attr(0x0000, u32(handle)), attr(0x0001, seq({sdpwire::uuid16(uuid16)})),
              attr(0x0004, seq({seq({sdpwire::uuid16(0x0100)})}))});
}

class HalBondFlowTest : public HalDmWorld {
 protected:
  void TearDown() override {
    const std::string all = log_.dump();
    for (const char *secret : {"b0 b1 b2", "b0b1b2", "B0B1B2", "bf be bd", "bfbebd", "BFBEBD"})
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " logged";
    HalDmWorld::TearDown();
  }

  static std::vector<HalEvent> bond_states() { return HalRecorder::events_of("bond_state_changed_cb"); }
  static HalEvent bond(const BD_ADDR addr, int status, int state, int local) {
    return HalEvent{"bond_state_changed_cb", addr_vec(addr), {status, state, local}};
  }
  // The product's answer to a numeric comparison, and the controller's
  // reply to the peer.
  void accept_comparison(const BD_ADDR addr) {
    ASSERT_TRUE(HalRecorder::wait_for_slot("ssp_request_cb", 1, kWaitMs)) << commands_text();
    ASSERT_EQ(btif_dm_ssp_reply(addr, 0, 1, 0), BT_STATUS_SUCCESS);
    ASSERT_TRUE(wait_command("042c: " + wire(addr))) << commands_text();
  }
  // The peer pairs with the head unit over its link: numeric comparison,
  // dedicated bonding with MITM protection, accepted by the product; the
  // new key comes in and the authentication ends well.
  void peer_bonds(const BD_ADDR addr) {
    peer_ssp_to_confirmation(addr, 0x01, 0x03, 123456);
    accept_comparison(addr);
    ssp_finish(addr, kKey, kKeyAuthenticated);
  }
  // The head unit bonds with the peer over the link that is up, the same
  // way.
  void bond_over_link(const BD_ADDR addr) {
    ASSERT_EQ(btif_dm_create_bond(addr, 1), BT_STATUS_SUCCESS);
    ASSERT_TRUE(wait_command("0411: " + wire_handle(addr))) << commands_text();
    ssp_to_confirmation(addr, 0x01, 0x03, 123456);
    accept_comparison(addr);
    ssp_finish(addr, kKey, kKeyAuthenticated);
  }

  // The peer's SDP server: each connection on PSM 1 is accepted and
  // configured, each search answered with `records` when it asks for every
  // record using L2CAP (the services of an all-services discovery), with none
  // otherwise, and each disconnection confirmed; until `done` holds.
  // Returns the number of searches answered.
  template <typename Done>
  int serve_sdp(const BD_ADDR peer, const std::vector<Bytes> &records, Done done) {
    using namespace sdpwire;
    constexpr uint16_t kServerCid = 0x0050;
    uint16_t client_cid = 0;
    int searches = 0;
    Bytes all;
    for (const Bytes &r : records) append(all, r);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done() && std::chrono::steady_clock::now() < until) {
      const uint16_t h = handle_of(peer);
      if (auto info = acl_->wait_command(l2cap::kInformationRequest, 2ms))
        acl_->send_signalling(info->handle, {l2cap::information_response(info->cmd.id, info->cmd.u16(0), 0x0001)});
      if (auto req = acl_->wait_command(l2cap::kConnectionRequest, 2ms)) {
        EXPECT_EQ(req->cmd.u16(0), kSdpPsm);
        client_cid = req->cmd.u16(2);
        acl_->send_signalling(h, {l2cap::connection_response(req->cmd.id, kServerCid, client_cid, 0),
                                  l2cap::configuration_request(acl_->next_id(), client_cid, 0)});
      }
      if (auto cfg = acl_->wait_command(l2cap::kConfigurationRequest, 2ms))
        acl_->send_signalling(h, {l2cap::configuration_response(cfg->cmd.id, client_cid, 0, 0)});
      acl_->wait_command(l2cap::kConfigurationResponse, 2ms);
      if (auto disc = acl_->wait_command(l2cap::kDisconnectionRequest, 2ms))
        acl_->send_signalling(h, {l2cap::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
      // ServiceSearchAttributeRequest: pdu(1) tid(2) len(2) pattern(DES) ...
      if (auto f = acl_->wait_frame(kServerCid, 2ms); f && f->payload.size() >= 5 && f->payload[0] == 0x06) {
        const uint16_t tid = static_cast<uint16_t>(f->payload[1] << 8 | f->payload[2]);
        const Bytes l2cap_pattern = seq({sdpwire::uuid16(0x0100)});
        const bool every_record = std::search(f->payload.begin() + 5, f->payload.end(), l2cap_pattern.begin(),
                                              l2cap_pattern.end()) == f->payload.begin() + 5;
        acl_->send_frame(h, client_cid, search_attr_rsp(tid, every_record ? seq(all) : seq(Bytes{}), {}));
        ++searches;
      }
    }
    EXPECT_TRUE(done()) << "served " << searches << " searches: " << commands_text();
    return searches;
  }
  // The SDP connections the stack asked for so far that were not answered;
  // information requests on the way are answered "not supported", so that
  // no connection waits for their timeout.
  size_t service_searches_started() {
    size_t n = 0;
    while (auto info = acl_->wait_command(l2cap::kInformationRequest, 1ms))
      acl_->send_signalling(info->handle, {l2cap::information_response(info->cmd.id, info->cmd.u16(0), 0x0001)});
    while (auto req = acl_->wait_command(l2cap::kConnectionRequest, 1ms)) {
      n += req->cmd.u16(0) == kSdpPsm;
      acl_->send_signalling(req->handle, {l2cap::connection_response(req->cmd.id, 0, req->cmd.u16(2), 0x0002)});
    }
    return n;
  }
};

// ---- The end of a bond ------------------------------------------------------

TEST_F(HalBondFlowTest, ABondThatFailsLetsTheConnectionsQueuedForItsDeviceGo) {
  QueuedConnects::clear();
  incoming_link(kPeer);
  // The hands-free connection runs, the A/V one waits behind it, and one to
  // another device waits behind both.
  ASSERT_EQ(btif_queue_connect(0x111E, kPeer, QueuedConnects::record), 0);
  ASSERT_EQ(btif_queue_connect(0x110B, kPeer, QueuedConnects::record), 0);
  ASSERT_EQ(btif_queue_connect(0x110B, kOther, QueuedConnects::record), 0);
  sync_btif();
  ASSERT_EQ(QueuedConnects::all(), (std::vector<std::pair<uint16_t, bool>>{{0x111E, false}}));

  // The peer asks for a PIN: a bond runs. A NONE for another device while it
  // runs lets nothing go.
  addr_event(0x16, kPeer);
  ASSERT_TRUE(HalRecorder::wait_for_slot("pin_request_cb", 1, kWaitMs)) << commands_text();
  ASSERT_EQ(btif_dm_remove_bond(kOther), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_bond_states(2));
  sync_btif();
  EXPECT_EQ(bond_states(), (std::vector<HalEvent>{bond(kPeer, 0, 1, 0), bond(kOther, 0, 0, 0)}));
  EXPECT_EQ(btif_queue_active_uuid(), 0x111E);
  EXPECT_EQ(QueuedConnects::all().size(), 1u);

  // The bond fails: the running connection and the one waiting for the same
  // device are skipped, the other device's starts.
  authentication_complete(kPeer, 0x05);
  ASSERT_TRUE(wait_bond_states(3));
  sync_btif();
  EXPECT_EQ(bond_states().back(), bond(kPeer, BT_STATUS_AUTH_FAILURE, 0, 0));
  EXPECT_EQ(QueuedConnects::all(), (std::vector<std::pair<uint16_t, bool>>{{0x111E, false}, {0x110B, true}, {0x110B, false}}));
  EXPECT_EQ(btif_queue_active_uuid(), 0x110B);
  btif_queue_advance(kOther, 0x110B);
  sync_btif();
  EXPECT_EQ(btif_queue_active_uuid(), 0);
}

// An incoming bond from a HID peripheral whose version the link's reading
// stored (the SDP skip list) is BONDED at once, with the HID service and no
// service discovery; every other bond discovers the peer's services first
// (here the peer refuses the search: BONDED all the same).
TEST_F(HalBondFlowTest, AnIncomingBondFromAHidPeripheralOnTheSkipListNeedsNoDiscovery) {
  struct Case {
    const char *name;
    const uint8_t *addr;
    uint32_t cod;
    bool version_read;  // before the link is up
    bool local;
    bool skips;
  };
  const BD_ADDR keyboard = {0x00, 0x1B, 0xDC, 0x0A, 0x0C, 0x01};
  const BD_ADDR unread = {0x00, 0x1B, 0xDC, 0x0A, 0x0C, 0x02};
  const BD_ADDR phone = {0x00, 0x1B, 0xDC, 0x0A, 0x0C, 0x03};
  const BD_ADDR ours = {0x00, 0x1B, 0xDC, 0x0A, 0x0C, 0x04};
  const Case cases[] = {
      {"IncomingHidPeripheral", keyboard, kCodKeyboard, true, false, true},
      {"PeripheralWithoutItsVersion", unread, kCodKeyboard, false, false, false},
      {"NotAPeripheral", phone, kCodPhone, true, false, false},
      {"StartedHere", ours, kCodKeyboard, true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    forget_commands();
    if (!c.version_read) sc_->add(ScriptStep::command(0x041D).reply(h4::command_status(0x041D, 0x0C)));
    incoming_link(c.addr, c.cod);
    EXPECT_EQ(haltest::hal_read([&c] { return check_sdp_bl(c.addr); }), c.version_read);
    if (c.local)
      bond_over_link(c.addr);
    else
      peer_bonds(c.addr);
    if (HasFatalFailure()) return;
    if (!c.skips) refuse_service_search();
    ASSERT_TRUE(wait_bond_states(2)) << commands_text();
    sync_btif();
    EXPECT_EQ(bond_states(), (std::vector<HalEvent>{bond(c.addr, 0, 1, c.local), bond(c.addr, 0, 2, c.local)}));
    std::vector<std::vector<uint8_t>> uuid_reports;
    for (const HalPropertiesReport &r : HalRecorder::reports())
      if (r.slot == "remote_device_properties_cb" && r.address == addr_vec(c.addr) && r.props.size() == 1 &&
          r.props[0].type == BT_PROPERTY_UUIDS)
        uuid_reports.push_back(r.props[0].value);
    if (c.skips) {
      EXPECT_EQ(uuid_reports, std::vector<std::vector<uint8_t>>{uuid128_of(0x1124)});
      sync_btif();
      EXPECT_EQ(service_searches_started(), 0u) << "no service discovery";
    } else {
      EXPECT_TRUE(uuid_reports.empty());
    }
    EXPECT_EQ(bond_record().state, 0u);
    link_lost(c.addr, 0x13);
    settle();
  }
}

// The discovery that ends this side's bond ends it BONDED, after the UUIDs
// it found were stored and reported, or without any when it failed or the
// link dropped during it.
TEST_F(HalBondFlowTest, TheBondsOwnDiscoveryEndsItBondedWhateverItFinds) {
  enum class End { kServicesFound, kSearchRefused, kLinkDropped };
  struct Case {
    const char *name;
    End end;
    BD_ADDR peer;
  };
  const Case cases[] = {
      {"ServicesFound", End::kServicesFound, {0x00, 0x1B, 0xDC, 0x0A, 0x0D, 0x01}},
      {"SearchRefused", End::kSearchRefused, {0x00, 0x1B, 0xDC, 0x0A, 0x0D, 0x02}},
      {"LinkDroppedDuringTheSearch", End::kLinkDropped, {0x00, 0x1B, 0xDC, 0x0A, 0x0D, 0x03}},
  };
  // In the order of the device search's service table.
  const std::vector<uint8_t> found = [] {
    std::vector<uint8_t> v = uuid128_of(0x110A);
    const std::vector<uint8_t> ag = uuid128_of(0x111F);
    v.insert(v.end(), ag.begin(), ag.end());
    return v;
  }();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    incoming_link(c.peer);
    bond_over_link(c.peer);
    if (HasFatalFailure()) return;
    switch (c.end) {
      case End::kServicesFound:
        EXPECT_EQ(serve_sdp(c.peer, {service_record(0x10001, 0x111F), service_record(0x10002, 0x110A)},
                            [] { return HalRecorder::events_of("bond_state_changed_cb").size() >= 2; }),
                  2);
        break;
      case End::kSearchRefused:
        refuse_service_search();
        break;
      case End::kLinkDropped: {
        const auto req = acl_->wait_command(l2cap::kConnectionRequest, std::chrono::milliseconds(kWaitMs));
        ASSERT_TRUE(req.has_value()) << commands_text();
        EXPECT_EQ(req->cmd.u16(0), kSdpPsm);
        link_lost(c.peer, 0x08);
        break;
      }
    }
    ASSERT_TRUE(wait_bond_states(2)) << commands_text();
    settle();
    EXPECT_EQ(bond_states(), (std::vector<HalEvent>{bond(c.peer, 0, 1, 1), bond(c.peer, 0, 2, 1)}));
    EXPECT_TRUE(stored_key(c.peer));
    EXPECT_EQ(bond_record().state, 0u) << "the bond's record is cleared";
    // The UUIDs the discovery found come before BONDED, and are stored.
    std::vector<std::string> order;
    for (const Call &call : calls())
      if (call.name == "remote_device_properties_cb" || call.name == "bond_state_changed_cb") order.push_back(call.name);
    std::vector<std::vector<uint8_t>> uuid_reports;
    for (const HalPropertiesReport &r : HalRecorder::reports())
      if (r.slot == "remote_device_properties_cb" && r.props.size() == 1 && r.props[0].type == BT_PROPERTY_UUIDS)
        uuid_reports.push_back(r.props[0].value);
    uint8_t stored[512] = {};
    bt_prop_record_t prop{BT_PROPERTY_UUIDS, sizeof(stored), stored};
    BD_ADDR addr;
    memcpy(addr, c.peer, BD_ADDR_LEN);
    const bool has_stored = btif_storage_get_remote_device_property(addr, &prop) == 0;
    if (c.end == End::kServicesFound) {
      EXPECT_EQ(uuid_reports, std::vector<std::vector<uint8_t>>{found});
      ASSERT_TRUE(has_stored);
      EXPECT_EQ(std::vector<uint8_t>(stored, stored + prop.len), found);
      ASSERT_FALSE(order.empty());
      EXPECT_EQ(order.back(), "bond_state_changed_cb") << "BONDED after the UUIDs";
    } else {
      EXPECT_TRUE(uuid_reports.empty());
    }
    if (c.end != End::kLinkDropped) link_lost(c.peer, 0x13);
    settle();
  }
}

// A discovery the product asked for while a bond runs (not the bond's own)
// that fails is tried once more, and no more than once; it ends no bond,
// which then ends by its pairing's result.
TEST_F(HalBondFlowTest, AFailedDiscoveryDuringABondIsTriedOnceMore) {
  incoming_link(kPeer);
  addr_event(0x16, kPeer);
  ASSERT_TRUE(HalRecorder::wait_for_slot("pin_request_cb", 1, kWaitMs)) << commands_text();
  forget_commands();
  ASSERT_EQ(btif_dm_get_remote_services(const_cast<uint8_t *>(kPeer)), BT_STATUS_SUCCESS);
  // The peer refuses every search.
  size_t searches = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (searches < 2 && std::chrono::steady_clock::now() < until) {
    searches += service_searches_started();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(searches, 2u) << commands_text();
  // The retried discovery ends.
  ASSERT_TRUE(wait_until([] { return bond_record().sdp_attempts == 0; })) << commands_text();
  settle();
  EXPECT_EQ(service_searches_started(), 0u) << "no third try";
  // Two discoveries, each beginning with the peer's name.
  EXPECT_EQ(count_opcode(0x0419), 2u) << commands_text();
  EXPECT_EQ(log_.count("SDP failed after bonding re-attempting"), 1u);
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 0)}) << "nothing paired, nothing BONDED";
  // The pairing fails: that is what the product hears.
  authentication_complete(kPeer, 0x18);
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  settle();
  EXPECT_EQ(bond_states(), (std::vector<HalEvent>{bond(kPeer, 0, 1, 0), bond(kPeer, 12, 0, 0)}));
  EXPECT_EQ(bond_record().state, 0u);
}

// A discovery of another device that fails while a bond runs is not tried
// again (the retry is the bonded peer's), and the bond still ends BONDED by
// its own discovery.
TEST_F(HalBondFlowTest, AFailedDiscoveryOfAnotherDeviceDuringABondIsNotTriedAgain) {
  incoming_link(kOther);
  incoming_link(kPeer);
  ASSERT_EQ(btif_dm_create_bond(kPeer, 1), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_command("0411: " + wire_handle(kPeer))) << commands_text();
  forget_commands();
  ASSERT_EQ(btif_dm_get_remote_services(const_cast<uint8_t *>(kOther)), BT_STATUS_SUCCESS);
  refuse_service_search();
  settle();
  settle();
  EXPECT_EQ(service_searches_started(), 0u) << "the other device's discovery was tried again";
  size_t other_names = 0;
  for (const std::string &c : commands()) other_names += c.rfind("0419: " + wire(kOther), 0) == 0;
  EXPECT_EQ(other_names, 1u) << "one discovery of the other device: " << commands_text();
  EXPECT_EQ(bond_record().sdp_attempts, 0u);

  ssp_to_confirmation(kPeer, 0x01, 0x03, 123456);
  accept_comparison(kPeer);
  ssp_finish(kPeer, kKey, kKeyAuthenticated);
  refuse_service_search();
  ASSERT_TRUE(wait_bond_states(2)) << commands_text();
  settle();
  EXPECT_EQ(bond_states(), (std::vector<HalEvent>{bond(kPeer, 0, 1, 1), bond(kPeer, 0, 2, 1)}));
  EXPECT_TRUE(stored_key(kPeer));
}

// ---- The recreate window ------------------------------------------------------

// The peer asks for a key the head unit does not have: the negative reply
// goes out and the window for bonding again opens. The stack's clock stands
// still from then on: its timers count whole seconds (a wait of n seconds
// ends between n - 1 and n seconds after it starts), so each case passes
// time in steps that leave no doubt which waits are over.
class HalRecreateTest : public HalBondFlowTest {
 protected:
  void key_asked_for(const BD_ADDR addr) {
    freeze_clock();
    addr_event(0x17, addr);
    ASSERT_TRUE(wait_command("040c: " + wire(addr))) << commands_text();
    settle();
  }
};

TEST_F(HalRecreateTest, ALinkDropSoonAfterTheRequestBondsAgainThreeSecondsLater) {
  incoming_link(kPeer);
  key_asked_for(kPeer);
  forget_commands();
  link_lost(kPeer, 0x13);
  settle();
  pass_ms(1999);
  settle();
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{}) << "before the 3-second wait is over";
  EXPECT_EQ(count_opcode(0x0405), 0u) << commands_text();
  pass_ms(1001);
  ASSERT_TRUE(wait_bond_states(1)) << commands_text();
  EXPECT_EQ(bond_states(), std::vector<HalEvent>{bond(kPeer, 0, 1, 1)});
  // Bonding again pages the peer and authenticates its link.
  EXPECT_TRUE(wait_command("0411: " + wire_handle(kPeer))) << commands_text();
  EXPECT_EQ(count_opcode(0x0405), 1u) << commands_text();
}

TEST_F(HalRecreateTest, ALaterDropOrALinkUpClosesTheWindow) {
  struct Case {
    const char *name;
    bool other_link_up;      // after the request, before the drop
    bool drop_after_window;  // the drop comes once the 5-second window is over
  };
  const Case cases[] = {
      {"DropAfterTheWindow", false, true},
      {"LinkUpInBetween", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    incoming_link(kPeer);
    key_asked_for(kPeer);
    if (c.other_link_up) incoming_link(kOther);
    if (c.drop_after_window) pass_ms(5000);
    EXPECT_EQ(bond_record().recreate_flag, 0u) << "the window is closed";
    forget_commands();
    link_lost(kPeer, 0x13);
    settle();
    pass_ms(3000);  // what a drop in an open window starts has started by then
    settle();
    EXPECT_EQ(bond_states(), std::vector<HalEvent>{}) << commands_text();
    EXPECT_EQ(count_opcode(0x0405), 0u) << commands_text();
    if (c.other_link_up) link_lost(kOther, 0x13);
    settle();
    clock_.reset();
  }
}

}  // namespace
