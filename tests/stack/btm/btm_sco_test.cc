// ctest: LABELS=tsan
// SCO and eSCO links on a scripted controller: outgoing links set up and
// removed, the packet types both sides allow, incoming requests shown to
// their owner, accepted, rejected or refused, failures and retries of an
// outgoing request, a link removed while its connection is under way, a
// request that waited for a Mode Change which never came, changed
// parameters, the loss of the ACL link, and SCO data dropped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acl_world.h"
#include "btm_int.h"
#include "btm_sco_owner.h"
#include "gki.h"
#include "hcif_standin_log.h"
#include "standin_calls.h"

namespace acltest {
namespace {

using qxtest::kBtvirtScoTypes;

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kOther = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint8_t kHeadsetClass[3] = {0x20, 0x04, 0x04};
constexpr uint16_t kAcl = 0x0042;
constexpr uint16_t kSco = 0x0101;
const char kPeerWire[] = "42 00 01 01 aa 00";

// Synchronous Connection Complete: status handle(2) bd_addr(6) link_type
// tx_interval retrans_window rx_len(2) tx_len(2) air_mode
Bytes sync_conn_complete(uint8_t status, uint16_t handle, const uint8_t *bda, uint8_t link_type = 2) {
  Bytes p = {status};
  put_le16(p, handle);
  put_addr(p, bda);
  p.insert(p.end(), {link_type, 0x0C, 0x06});
  put_le16(p, 60);
  put_le16(p, 60);
  p.push_back(0x02);
  return qxtest::hci_event(0x2C, p);
}

// Connection Request: bd_addr(6) class(3) link_type
Bytes sco_conn_request(const uint8_t *bda, uint8_t link_type) {
  Bytes p;
  put_addr(p, bda);
  for (int i = 2; i >= 0; --i) p.push_back(kHeadsetClass[i]);
  p.push_back(link_type);
  return qxtest::hci_event(0x04, p);
}

// Synchronous Connection Changed: status handle(2) tx_interval
// retrans_window rx_len(2) tx_len(2)
Bytes sync_conn_changed(uint16_t handle) {
  Bytes p = {0x00};
  put_le16(p, handle);
  p.insert(p.end(), {0x18, 0x04});
  put_le16(p, 90);
  put_le16(p, 90);
  return qxtest::hci_event(0x2D, p);
}

// The parameters of Setup Synchronous Connection on `handle` with the
// default bandwidths and voice setting: latency, effort, types.
std::string setup_params(const char *handle, const char *latency, const char *effort, const char *types) {
  return std::string(handle) + " 40 1f 00 00 40 1f 00 00 " + latency + " 60 00 " + effort + " " + types;
}

class ScoTest : public AclWorld {
 protected:
  void SetUp() override {
    AclWorld::SetUp();
    rig_.run([] { qxtest::sco_owner_local_esco(); });
    bring_up_incoming(kPeer, kAcl);
    LinkEvents::take();
    hcif_standin_reset();
  }

  // What the slots' owners were told, in order, since the last call.
  std::vector<std::string> told() {
    std::vector<std::string> out;
    for (const std::string &c : hcif_standin_calls())
      if (c.rfind("sco ", 0) == 0 || c.rfind("esco ", 0) == 0) out.push_back(c);
    hcif_standin_reset();
    return out;
  }

  tBTM_RESULT create(const uint8_t *bda, bool orig, uint16_t types = 0, uint16_t *p_inx = nullptr) {
    tBTM_RESULT r = 0;
    rig_.run([&] {
      uint16_t inx = 0;
      r = BTM_CreateSco(bda, orig, types, &inx, qxtest::sco_owner_connected, qxtest::sco_owner_disconnected);
      if (p_inx != nullptr) *p_inx = inx;
    });
    return r;
  }

  template <typename T>
  T on_stack(const std::function<T()> &fn) {
    T out{};
    rig_.run([&] { out = fn(); });
    return out;
  }

  uint8_t num_links() {
    return on_stack<uint8_t>([] { return BTM_GetNumScoLinks(); });
  }
  uint16_t handle_of(uint16_t inx) {
    return on_stack<uint16_t>([inx] { return BTM_ReadScoHandle(inx); });
  }

  // An outgoing eSCO link on slot 0, up on handle kSco.
  void outgoing_link_up() {
    ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
    pump();
    rig_.event(sync_conn_complete(0x00, kSco, kPeer));
    ASSERT_EQ(told(), (std::vector<std::string>{"sco connected(0)"}));
  }
};

TEST_F(ScoTest, OutgoingEscoLinkIsSetUpAndRemoved) {
  uint16_t inx = 0xABCD;
  ASSERT_EQ(create(kPeer, true, 0, &inx), BTM_CMD_STARTED);
  EXPECT_EQ(inx, 0);
  // The defaults: 8000 bytes/s both ways, 12 ms, CVSD, effort 2; EV3 and HV1
  // with every EDR type forbidden (neither side has EDR eSCO).
  auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0428}));
  EXPECT_EQ(hex(cmds[0].params), setup_params("42 00", "0c 00", "02", "c9 03"));
  EXPECT_EQ(num_links(), 1);
  EXPECT_EQ(handle_of(0), 0xFFFF);

  rig_.event(sync_conn_complete(0x00, kSco, kPeer));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco connected(0)"}));
  rig_.run([] {
    EXPECT_EQ(BTM_ReadScoHandle(0), kSco);
    EXPECT_TRUE(btm_is_sco_active(kSco));
    EXPECT_TRUE(btm_is_sco_active_by_bdaddr(kPeer));
    EXPECT_FALSE(btm_is_sco_active_by_bdaddr(kOther));
    EXPECT_EQ(memcmp(BTM_ReadScoBdAddr(0), kPeer, BD_ADDR_LEN), 0);
    EXPECT_EQ(BTM_ReadScoPacketTypes(0), kBtvirtScoTypes);
    EXPECT_EQ(qxtest::sco_owner_links(),
              (std::vector<std::string>{"sco 0: handle 0x0101 00:aa:01:01:00:42 type 2 int 12 win 6 rx 60 tx 60 air 2"}));
  });

  rig_.run([] { EXPECT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED); });
  cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0406}));
  EXPECT_EQ(hex(cmds[0].params), "01 01 13");
  EXPECT_TRUE(told().empty());
  rig_.event(disconnection_complete(kSco, 0x16));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco disconnected(0)"}));
  rig_.run([] {
    EXPECT_EQ(BTM_ReadScoHandle(0), 0xFFFF);
    EXPECT_EQ(BTM_GetNumScoLinks(), 0);
    EXPECT_FALSE(btm_is_sco_active_by_bdaddr(kPeer));
    EXPECT_EQ(BTM_ReadScoDiscReason(), 0x16);
    EXPECT_EQ(BTM_ReadScoDiscReason(), 0xFFFF);
    // The ACL link stays.
    EXPECT_TRUE(BTM_IsAclConnectionUp(kPeer, BT_TRANSPORT_BR_EDR));
    EXPECT_EQ(BTM_RemoveSco(0), BTM_UNKNOWN_ADDR);
  });
}

TEST_F(ScoTest, RequestsAreRefusedWithoutALinkASlotOrWhileOneIsPending) {
  EXPECT_EQ(create(kOther, true), BTM_UNKNOWN_ADDR);
  EXPECT_EQ(create(nullptr, true), BTM_UNKNOWN_ADDR);
  uint16_t inx = 0;
  ASSERT_EQ(create(kPeer, true, 0, &inx), BTM_CMD_STARTED);
  // A second request for the same peer while the first connects.
  EXPECT_EQ(create(kPeer, true, 0, &inx), BTM_BUSY);
  EXPECT_EQ(create(kPeer, false, 0, &inx), BTM_BUSY);
  EXPECT_EQ(inx, 0xFFFF);
  ASSERT_EQ(create(nullptr, false), BTM_CMD_STARTED);
  EXPECT_EQ(create(nullptr, false), BTM_BUSY);  // one slot listens for any peer
  ASSERT_EQ(create(kOther, false), BTM_CMD_STARTED);
  static constexpr BD_ADDR kThird = {0x00, 0xAA, 0x01, 0x03, 0x00, 0x42};
  EXPECT_EQ(create(kThird, false, 0, &inx), BTM_NO_RESOURCES);
  EXPECT_EQ(inx, 0xFFFF);
  // Listening slots are not counted.
  EXPECT_EQ(num_links(), 1);
}

struct TypesCase {
  const char *name;
  uint8_t peer_byte5;      // the peer's EDR eSCO features
  uint16_t local_types;    // the local controller's SCO packet types
  uint8_t hci_version;
  const char *types;       // sent
};

class ScoTypesTest : public ScoTest, public ::testing::WithParamInterface<TypesCase> {};

TEST_P(ScoTypesTest, SetupCarriesTheTypesBothSidesAllow) {
  const TypesCase &c = GetParam();
  rig_.run([&] {
    btm_cb.devcb.btm_sco_pkt_types_supported = c.local_types;
    btm_cb.devcb.local_version.hci_version = c.hci_version;
    btm_cb.acl_cb.acl_db[btm_handle_to_acl_index(kAcl)].peer_lmp_features[0][5] = c.peer_byte5;
  });
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0428}));
  EXPECT_EQ(hex(cmds[0].params), setup_params("42 00", "0c 00", "02", c.types));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ScoTypesTest,
    ::testing::Values(
        // EV3 and HV1, no EDR anywhere: every EDR type forbidden.
        TypesCase{"EmulatedControllers", 0x1E, kBtvirtScoTypes, 5, "c9 03"},
        // Both sides with EDR eSCO: nothing forbidden.
        TypesCase{"BothEdr", 0x60, 0x0009, 5, "09 00"},
        TypesCase{"PeerWithout3Mbps", 0x20, 0x0009, 5, "89 02"},
        TypesCase{"PeerWithout2Mbps", 0x40, 0x0009, 5, "49 01"},
        // The local controller forbids 2-EV3/2-EV5 itself.
        TypesCase{"LocalWithout2Mbps", 0x60, 0x0149, 5, "49 01"},
        // HCI 1.2 knows no EDR bits of its own; the peer's are still added.
        TypesCase{"Hci12", 0x60, 0x0149, 2, "09 00"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScoTest, ControllerWithoutEscoAddsAScoConnection) {
  rig_.run([] {
    btm_cb.sco_cb.esco_supported = 0;
    btm_cb.devcb.btm_sco_pkt_types_supported = 0x0007;
    EXPECT_EQ(BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, nullptr), BTM_SUCCESS);
    uint8_t mode = 0xFF;
    tBTM_ESCO_SETTINGS def{};
    mode = btm_read_def_esco_mode(&def);
    EXPECT_EQ(mode, BTM_LINK_TYPE_SCO);
    EXPECT_EQ(def.packet_types, 0x0007);
    EXPECT_EQ(def.retrans_effort, 0);
    EXPECT_EQ(BTM_RegForEScoEvts(0, qxtest::sco_owner_esco_event), BTM_MODE_UNSUPPORTED);
  });
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0407}));
  EXPECT_EQ(hex(cmds[0].params), "42 00 e0 00");  // HV1-HV3 in the ACL-style bits
  // The link comes up as SCO (Connection Complete, link type 0).
  Bytes p = {0x00, 0x01, 0x01};
  put_addr(p, kPeer);
  p.insert(p.end(), {0x00, 0x00});
  rig_.event(qxtest::hci_event(0x03, p));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco connected(0)"}));
  // Its packet types change with Change Connection Packet Type.
  rig_.run([] { EXPECT_EQ(BTM_SetScoPacketTypes(0, 0x0004), BTM_CMD_STARTED); });
  const auto change = pump();
  ASSERT_EQ(opcodes(change), (std::vector<uint16_t>{0x040F}));
  EXPECT_EQ(hex(change[0].params), "01 01 80 00");
  rig_.run([] { EXPECT_EQ(BTM_ReadScoPacketTypes(0), 0x0004); });
}

TEST_F(ScoTest, RefusedAddScoConnectionFreesTheSlot) {
  rig_.run([] {
    btm_cb.sco_cb.esco_supported = 0;
    btm_cb.devcb.btm_sco_pkt_types_supported = 0x0007;
    BTM_SetEScoMode(BTM_LINK_TYPE_SCO, nullptr);
  });
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  rig_.take_sent();
  // Removed while under way, it would otherwise be taken for ever.
  rig_.run([] { EXPECT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED); });
  rig_.event(qxtest::hci_command_status(0x0407, 0x0C));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco disconnected(0)"}));
  EXPECT_EQ(num_links(), 0);
}

// ---- Incoming requests ----

TEST_F(ScoTest, IncomingRequestWaitsForTheOwnersAnswerThenConnects) {
  rig_.run([] { qxtest::sco_owner_listen(kPeer, true); });
  rig_.event(sco_conn_request(kPeer, 2));
  EXPECT_EQ(told(), (std::vector<std::string>{"esco request(0, 00:aa:01:01:00:42, class 200404, type 2)"}));
  // Not answered until the owner does.
  EXPECT_TRUE(pump().empty());
  EXPECT_EQ(num_links(), 1);

  rig_.run([] { BTM_EScoConnRsp(0, 0x00, nullptr); });
  auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0429}));
  EXPECT_EQ(hex(cmds[0].params), std::string(kPeerWire) + " 40 1f 00 00 40 1f 00 00 0c 00 60 00 02 c9 03");
  // A second answer finds no request waiting.
  rig_.run([] { BTM_EScoConnRsp(0, 0x00, nullptr); });
  EXPECT_TRUE(pump().empty());

  rig_.event(sync_conn_complete(0x00, kSco, kPeer));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco connected(0)"}));
  EXPECT_EQ(handle_of(0), kSco);
  // The peer changes the link, then drops it.
  rig_.event(sync_conn_changed(kSco));
  EXPECT_EQ(told(),
            (std::vector<std::string>{"esco changed(0, 00:aa:01:01:00:42, status 0x00, int 24 win 4 rx 90 tx 90)"}));
  rig_.event(disconnection_complete(kSco, 0x13));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco disconnected(0)"}));
  EXPECT_EQ(num_links(), 0);
}

TEST_F(ScoTest, RejectedRequestLeavesTheSlotListening) {
  rig_.run([] { qxtest::sco_owner_listen(kPeer, true); });
  rig_.event(sco_conn_request(kPeer, 2));
  told();
  rig_.run([] { BTM_EScoConnRsp(0, 0x0D, nullptr); });
  auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x042A}));
  EXPECT_EQ(hex(cmds[0].params), std::string(kPeerWire) + " 0d");
  EXPECT_EQ(num_links(), 0);
  // The next request is shown again.
  rig_.event(sco_conn_request(kPeer, 2));
  EXPECT_EQ(told(), (std::vector<std::string>{"esco request(0, 00:aa:01:01:00:42, class 200404, type 2)"}));
}

// The owner removing the slot while the peer's request waits on it: the
// request is rejected, not left for the controller to time out.
TEST_F(ScoTest, RemovingASlotShowingARequestRejectsTheRequest) {
  rig_.run([] { qxtest::sco_owner_listen(kPeer, true); });
  rig_.event(sco_conn_request(kPeer, 2));
  told();
  rig_.run([] { EXPECT_EQ(BTM_RemoveSco(0), BTM_SUCCESS); });
  auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x042A}));
  EXPECT_EQ(hex(cmds[0].params), std::string(kPeerWire) + " 0d");
  EXPECT_EQ(num_links(), 0);
  rig_.run([] { EXPECT_EQ(BTM_RemoveSco(0), BTM_UNKNOWN_ADDR); });
  EXPECT_TRUE(told().empty());
}

TEST_F(ScoTest, FailedIncomingConnectionFreesTheAcceptedSlot) {
  rig_.run([] { qxtest::sco_owner_listen(kPeer, true); });
  rig_.event(sco_conn_request(kPeer, 2));
  rig_.run([] { BTM_EScoConnRsp(0, 0x00, nullptr); });
  pump();
  told();
  rig_.event(sync_conn_complete(0x10, 0x0000, kPeer));  // connection accept timeout
  EXPECT_EQ(told(), (std::vector<std::string>{"sco disconnected(0)"}));
  EXPECT_EQ(num_links(), 0);
  EXPECT_EQ(handle_of(0), 0xFFFF);
}

struct AutoAnswerCase {
  const char *name;
  uint16_t default_types;  // BTM_SetEScoMode(eSCO, ...) before the request
  uint8_t link_type;
  uint16_t opcode;
  const char *params;  // after the address
};

class ScoAutoAnswerTest : public ScoTest, public ::testing::WithParamInterface<AutoAnswerCase> {};

// A slot listening for the peer without an eSCO event callback answers by
// itself, by its default packet types.
TEST_P(ScoAutoAnswerTest, AnswersByTheDefaultTypes) {
  const AutoAnswerCase &c = GetParam();
  rig_.run([&] {
    tBTM_ESCO_SETTINGS s = {8000, 8000, 12, 0x0060, c.default_types, 2, 0};
    BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, &s);
    qxtest::sco_owner_listen(kPeer, false);
  });
  rig_.event(sco_conn_request(kPeer, c.link_type));
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{c.opcode}));
  EXPECT_EQ(hex(cmds[0].params), std::string(kPeerWire) + " " + c.params);
  EXPECT_TRUE(told().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ScoAutoAnswerTest,
    ::testing::Values(
        AutoAnswerCase{"EscoWithEv3", 0x003F, 2, 0x0429, "40 1f 00 00 40 1f 00 00 0c 00 60 00 02 c9 03"},
        // No EV type and every EDR type forbidden: nothing eSCO could use.
        AutoAnswerCase{"EscoWithoutAnyEscoType", 0x03C7, 2, 0x042A, "0d"},
        // SCO: the HV types only, EDR forbidden.
        AutoAnswerCase{"ScoWithHv", 0x003F, 0, 0x0429, "40 1f 00 00 40 1f 00 00 0c 00 60 00 02 c1 03"},
        AutoAnswerCase{"ScoWithoutHv", 0x0038, 0, 0x042A, "0d"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScoTest, RequestNobodyWantsIsRejected) {
  // A slot for another peer, and a slot listening for any peer whose owner
  // does not decide on requests: neither takes it.
  create(kOther, false);
  create(nullptr, false);
  rig_.event(sco_conn_request(kPeer, 2));
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x042A}));
  EXPECT_EQ(hex(cmds[0].params), std::string(kPeerWire) + " 0d");
  EXPECT_TRUE(log_.contains("btm_sco_conn_req: No one wants this SCO connection; rejecting it")) << log_.dump();
  EXPECT_EQ(num_links(), 0);
}

TEST_F(ScoTest, OlderControllersGetTheirOwnAnswers) {
  // HCI 1.1 accepts with Accept Connection Request (as master).
  rig_.run([] {
    qxtest::sco_owner_listen(kPeer, false);
    btm_cb.devcb.local_version.hci_version = 1;
  });
  rig_.event(sco_conn_request(kPeer, 0));
  auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0409}));
  EXPECT_EQ(hex(cmds[0].params), std::string(kPeerWire) + " 00");
  // Without eSCO a request nobody wants gets Reject Connection Request.
  rig_.run([] { btm_cb.sco_cb.esco_supported = 0; });
  rig_.event(sco_conn_request(kOther, 0));
  cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x040A}));
  EXPECT_EQ(hex(cmds[0].params), "42 00 02 01 aa 00 0d");
}

TEST_F(ScoTest, SlotListeningForAnyPeerShowsTheRequestToItsOwner) {
  uint16_t inx = 0;
  ASSERT_EQ(create(nullptr, false, 0, &inx), BTM_CMD_STARTED);
  rig_.run([&] {
    EXPECT_EQ(BTM_ReadScoBdAddr(inx), nullptr);
    EXPECT_EQ(BTM_RegForEScoEvts(inx, qxtest::sco_owner_esco_event), BTM_SUCCESS);
    EXPECT_EQ(BTM_RegForEScoEvts(2, qxtest::sco_owner_esco_event), BTM_ILLEGAL_VALUE);  // free
    EXPECT_EQ(BTM_RegForEScoEvts(3, qxtest::sco_owner_esco_event), BTM_ILLEGAL_VALUE);
  });
  rig_.event(sco_conn_request(kPeer, 2));
  EXPECT_EQ(told(), (std::vector<std::string>{"esco request(0, 00:aa:01:01:00:42, class 200404, type 2)"}));
  rig_.run([&] { EXPECT_EQ(memcmp(BTM_ReadScoBdAddr(inx), kPeer, BD_ADDR_LEN), 0); });
}

TEST_F(ScoTest, IndicationCallbackGetsAFreeSlotListeningForThePeer) {
  static uint16_t s_shown;
  s_shown = 0xFFFF;
  rig_.run([] { btm_set_sco_ind_cback([](uint16_t inx) { s_shown = inx; }); });
  create(kOther, false);
  rig_.event(sco_conn_request(kPeer, 2));
  EXPECT_TRUE(pump().empty());
  EXPECT_EQ(s_shown, 1);
  rig_.run([] {
    EXPECT_EQ(memcmp(BTM_ReadScoBdAddr(1), kPeer, BD_ADDR_LEN), 0);
    // The owner accepts it.
    btm_accept_sco_link(1, nullptr, qxtest::sco_owner_connected, qxtest::sco_owner_disconnected);
  });
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0429}));
  rig_.event(sync_conn_complete(0x00, kSco, kPeer));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco connected(1)"}));
}

// ---- Outgoing failures and waits ----

TEST_F(ScoTest, RoleSwitchPendingWaitsAndSendsAgainAfterTheRoleChange) {
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  pump();
  rig_.event(sync_conn_complete(0x32, 0x0000, kPeer));
  EXPECT_TRUE(told().empty());
  EXPECT_TRUE(pump().empty());
  EXPECT_EQ(num_links(), 0);  // waiting for the role switch
  // A role change on another link does not move it.
  rig_.run([] { btm_sco_chk_pend_rolechange(0x0050); });
  EXPECT_TRUE(pump().empty());
  rig_.run([] { btm_sco_chk_pend_rolechange(kAcl); });
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0428}));
  EXPECT_EQ(hex(cmds[0].params), setup_params("42 00", "0c 00", "02", "c9 03"));
  rig_.event(sync_conn_complete(0x00, kSco, kPeer));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco connected(0)"}));
}

TEST_F(ScoTest, RequestWaitsForARunningRoleSwitch) {
  rig_.run([] { btm_cb.acl_cb.acl_db[btm_handle_to_acl_index(kAcl)].rs_st = 5; });
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  EXPECT_TRUE(pump().empty());
  rig_.run([] {
    btm_cb.acl_cb.acl_db[btm_handle_to_acl_index(kAcl)].rs_st = 0;
    btm_sco_chk_pend_rolechange(kAcl);
  });
  ASSERT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x0428}));
  EXPECT_EQ(num_links(), 1);
}

TEST_F(ScoTest, RequestWaitingForARoleSwitchThatEndsWithoutARoleChangeGoesAhead) {
  // The switch waits for the link to leave sniff; Exit Sniff is accepted.
  rig_.event(qxtest::hci_event(0x14, {0x00, 0x42, 0x00, 0x02, 0x20, 0x03}));
  pump();
  rig_.run([] { EXPECT_EQ(BTM_SwitchRole(kPeer, BTM_ROLE_MASTER, nullptr), BTM_CMD_STARTED); });
  ASSERT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x0804}));
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  EXPECT_TRUE(pump().empty());  // waits for the switch
  // No Mode Change comes: the switch ends without a Role Change, and the
  // voice link goes ahead.
  rig_.advance_main_list(8);
  ASSERT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x0428}));
  rig_.event(sync_conn_complete(0x00, kSco, kPeer));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco connected(0)"}));
}

TEST_F(ScoTest, CollisionLeavesTheRequestWaitingAndOtherFailuresFreeTheSlot) {
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  pump();
  rig_.event(sync_conn_complete(0x23, 0x0000, kPeer));
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(num_links(), 1);
  rig_.event(sync_conn_complete(0x0D, 0x0000, kPeer));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco disconnected(0)"}));
  EXPECT_EQ(num_links(), 0);
}

TEST_F(ScoTest, RefusedSetupFreesOnlyTheSlotOfThatLink) {
  // Slot 0 listens for the peer; slot 1 connects to a second peer.
  static constexpr uint16_t kAcl2 = 0x0043;
  bring_up_incoming(kOther, kAcl2);
  hcif_standin_reset();
  create(kPeer, false);
  ASSERT_EQ(create(kOther, true), BTM_CMD_STARTED);
  rig_.take_sent();
  // The controller refuses the second link's Setup Synchronous Connection.
  rig_.event(qxtest::hci_command_status(0x0428, 0x0D));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco disconnected(1)"}));
  // The listening slot still takes its peer's request.
  rig_.event(sco_conn_request(kPeer, 2));
  ASSERT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x0429}));
}

// ---- A slot removed while its link is being set up ----

TEST_F(ScoTest, LinkOfASlotRemovedWhileConnectingIsDroppedWhenItComesUp) {
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  pump();
  rig_.run([] { EXPECT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED); });
  EXPECT_TRUE(pump().empty());
  // The peer's request is not taken by the slot being dropped.
  rig_.event(sco_conn_request(kPeer, 2));
  ASSERT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x042A}));

  rig_.event(sync_conn_complete(0x00, kSco, kPeer));
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0406}));
  EXPECT_EQ(hex(cmds[0].params), "01 01 13");
  EXPECT_TRUE(told().empty());  // never reported up
  EXPECT_FALSE(on_stack<bool>([] { return btm_is_sco_active_by_bdaddr(kPeer); }));
  rig_.event(disconnection_complete(kSco, 0x16));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco disconnected(0)"}));
  EXPECT_EQ(num_links(), 0);
}

class ScoRemovedFailureTest : public ScoTest, public ::testing::WithParamInterface<uint8_t> {};

// Whatever the failure (a role switch pending, which is otherwise retried;
// a collision, which otherwise keeps waiting; any other), the slot is free
// again and its owner told.
TEST_P(ScoRemovedFailureTest, SlotRemovedWhileConnectingIsFreedWhenTheConnectionFails) {
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  pump();
  rig_.run([] { EXPECT_EQ(BTM_RemoveSco(0), BTM_CMD_STARTED); });
  rig_.event(sync_conn_complete(GetParam(), 0x0000, kPeer));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco disconnected(0)"}));
  EXPECT_EQ(num_links(), 0);
  EXPECT_TRUE(pump().empty());
  uint16_t inx = 0xFFFF;
  EXPECT_EQ(create(kPeer, true, 0, &inx), BTM_CMD_STARTED);
  EXPECT_EQ(inx, 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ScoRemovedFailureTest, ::testing::Values(0x32, 0x23, 0x0D),
                         [](const auto &info) {
                           char t[16];
                           snprintf(t, sizeof t, "Status%02X", info.param);
                           return std::string(t);
                         });

TEST_F(ScoTest, SlotsWithoutALinkAreFreedAtOnce) {
  create(kPeer, false);
  rig_.event(sco_conn_request(kPeer, 2));  // auto-accepted: connecting
  pump();
  create(kOther, false);
  rig_.run([] {
    EXPECT_EQ(BTM_RemoveSco(1), BTM_SUCCESS);
    EXPECT_EQ(BTM_RemoveSco(1), BTM_UNKNOWN_ADDR);
    EXPECT_EQ(BTM_RemoveSco(3), BTM_UNKNOWN_ADDR);
  });
  EXPECT_TRUE(pump().empty());
  EXPECT_TRUE(told().empty());
}

// ---- Settings and changes ----

TEST_F(ScoTest, ScoModeSettingsAreUsedForTheNextLink) {
  rig_.run([] {
    tBTM_ESCO_SETTINGS s = {};
    s.packet_types = 0x0007;
    EXPECT_EQ(BTM_SetEScoMode(BTM_LINK_TYPE_SCO, &s), BTM_SUCCESS);
    tBTM_ESCO_SETTINGS def{};
    EXPECT_EQ(btm_read_def_esco_mode(&def), BTM_LINK_TYPE_SCO);
    EXPECT_EQ(def.tx_bw, 8000u);
    EXPECT_EQ(def.max_latency, 10);
    EXPECT_EQ(def.packet_types, 0x03C7);
    EXPECT_EQ(def.retrans_effort, 0);
  });
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0428}));
  EXPECT_EQ(hex(cmds[0].params), setup_params("42 00", "0a 00", "00", "c1 03"));

  // eSCO settings of the caller's own.
  rig_.event(sync_conn_complete(0x0D, 0x0000, kPeer));
  rig_.run([] {
    tBTM_ESCO_SETTINGS s = {16000, 16000, 8, 0x0063, 0x0008, 1, 0};
    BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, &s);
  });
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0428}));
  EXPECT_EQ(hex(cmds[0].params), "42 00 80 3e 00 00 80 3e 00 00 08 00 63 00 01 c8 03");
}

TEST_F(ScoTest, ConnectedEscoLinkChangesItsParameters) {
  tBTM_CHG_ESCO_PARAMS parms = {20, 0x0008, 1};
  EXPECT_EQ(on_stack<tBTM_RESULT>([&] { return BTM_ChangeEScoLinkParms(0, &parms); }), BTM_WRONG_MODE);
  outgoing_link_up();
  EXPECT_EQ(on_stack<tBTM_RESULT>([&] { return BTM_ChangeEScoLinkParms(0, &parms); }), BTM_CMD_STARTED);
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0428}));
  EXPECT_EQ(hex(cmds[0].params), setup_params("01 01", "14 00", "01", "c8 03"));
  EXPECT_EQ(parms.packet_types, 0x03C8);  // the types sent, written back
  EXPECT_EQ(on_stack<uint16_t>([] { return BTM_ReadScoPacketTypes(0); }), 0x03C8);
  EXPECT_EQ(on_stack<tBTM_RESULT>([&] { return BTM_ChangeEScoLinkParms(3, &parms); }), BTM_WRONG_MODE);
  EXPECT_EQ(on_stack<tBTM_RESULT>([] { return BTM_SetScoPacketTypes(3, 0x0008); }), BTM_UNKNOWN_ADDR);
}

TEST_F(ScoTest, LinkParametersOfAConnectedSlot) {
  tBTM_ESCO_DATA d;
  memset(&d, 0xEE, sizeof d);
  EXPECT_EQ(on_stack<tBTM_RESULT>([&] { return BTM_ReadEScoLinkParms(3, &d); }), BTM_WRONG_MODE);
  EXPECT_EQ(d.rx_pkt_len, 0);
  EXPECT_TRUE(log_.contains("BTM_ReadEScoLinkParms cannot find the SCO index!")) << log_.dump();
  outgoing_link_up();
  // Slot 3 means the first connected slot.
  EXPECT_EQ(on_stack<tBTM_RESULT>([&] { return BTM_ReadEScoLinkParms(3, &d); }), BTM_SUCCESS);
  EXPECT_EQ(d.rx_pkt_len, 60);
  EXPECT_EQ(d.air_mode, 2);
  EXPECT_EQ(on_stack<uint16_t>([] { return btm_find_scb_by_handle(kSco); }), 0);
  EXPECT_EQ(on_stack<uint16_t>([] { return btm_find_scb_by_handle(kAcl); }), BTM_MAX_SCO_LINKS);
}

// ---- The ACL link ----

TEST_F(ScoTest, LossOfTheAclLinkFreesThePeersSlots) {
  outgoing_link_up();
  create(kPeer, false);
  create(kOther, false);
  rig_.event(disconnection_complete(kAcl, 0x08));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco disconnected(0)", "sco disconnected(1)"}));
  // The other peer's slot still listens.
  EXPECT_EQ(create(kOther, false), BTM_BUSY);
}

TEST_F(ScoTest, DroppingTheAclLinkRemovesThePeersVoiceLinks) {
  outgoing_link_up();
  rig_.run([] { btm_remove_sco_links(kPeer); });
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0406}));
  EXPECT_EQ(hex(cmds[0].params), "01 01 13");
}

// ---- Power modes ----

TEST_F(ScoTest, LinkInSniffIsMadeActiveBeforeTheRequest) {
  // The controller put the link into sniff.
  rig_.event(qxtest::hci_event(0x14, {0x00, 0x42, 0x00, 0x02, 0x20, 0x03}));
  pump();
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0804}));  // Exit Sniff Mode
  EXPECT_EQ(num_links(), 1);
  rig_.event(qxtest::hci_event(0x14, {0x00, 0x42, 0x00, 0x00, 0x00, 0x00}));
  cmds = pump();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds[0].opcode, 0x0428);
}

TEST_F(ScoTest, RequestWaitingForAMissingModeChangeGoesAheadAfterTheCommandTimeout) {
  rig_.event(qxtest::hci_event(0x14, {0x00, 0x42, 0x00, 0x02, 0x20, 0x03}));
  pump();
  ASSERT_EQ(create(kPeer, true), BTM_CMD_STARTED);
  ASSERT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x0804}));
  rig_.event(qxtest::hci_command_status(0x0804, 0x00));  // no Mode Change follows
  rig_.advance_main_list(7);
  EXPECT_TRUE(pump().empty());
  rig_.advance_main_list(1);
  ASSERT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x0428}));
  rig_.event(sync_conn_complete(0x00, kSco, kPeer));
  EXPECT_EQ(told(), (std::vector<std::string>{"sco connected(0)"}));
}

// ---- Voice data ----

TEST_F(ScoTest, ScoDataIsDroppedAndRefused) {
  const auto in_use = [] {
    unsigned n = 0;
    for (uint8_t i = 0; i < GKI_NUM_TOTAL_BUF_POOLS; ++i)
      n += static_cast<unsigned>(GKI_poolcount(i) - GKI_poolfreecount(i));
    return n;
  };
  unsigned before = 0, after = 0;
  rig_.run([&] {
    before = in_use();
    auto *p = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR) + 64));
    ASSERT_NE(p, nullptr);
    p->event = 0x1200;  // SCO data in
    btm_route_sco_data(p);
    auto *q = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR) + 64));
    EXPECT_EQ(BTM_WriteScoData(0, q), BTM_NO_RESOURCES);
    EXPECT_EQ(BTM_ConfigScoPath(0, nullptr, nullptr, false), BTM_NO_RESOURCES);
    after = in_use();
  });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace acltest
