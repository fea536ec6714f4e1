// ctest: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer,BTM_GetLocalDeviceAddr,BTM_IsDeviceUp,BTM_ReadLocalDeviceAddr,BTM_SetDiscoverability,BTM_SetConnectability
// PAN on BNEP against peers played by the test: the roles and their SDP
// records, the role rules of incoming and outgoing connections, the
// reduction of the peers' UUIDs, the restoring of a refused role change,
// and a NAP bridging frames between its peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bnep_world.h"
#include "bta_sys.h"
#include "pan_api.h"
#include "pan_int.h"
#include "sdp_api.h"
#include "sdp_int.h"

extern "C" {
// These two stubs take the place of the BTM calls through the linker's wrap list above, so they
// need C linkage for their names to match. Both report success whatever they are given.
tBTM_RESULT __wrap_BTM_SetDiscoverability(uint16_t, uint16_t, uint16_t) { return BTM_SUCCESS; }
tBTM_RESULT __wrap_BTM_SetConnectability(uint16_t, uint16_t, uint16_t) { return BTM_SUCCESS; }
}

namespace bneptest {
namespace {

namespace f = qxtest::bnep;

// Two channels let a case hold two peers at once: peer_asks pairs kCid with kPeer by default, and
// cases pass kCid2 together with kPeer2.
constexpr uint16_t kCid = 0x0041, kCid2 = 0x0042;
const BD_ADDR kPeer2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};

// One connection state report. The peer's address is dropped, so a case tells connections apart by
// handle; equality lets whole vectors of reports be compared, order included.
struct PanState {
  uint16_t handle;
  uint8_t result;
  bool role_change;
  uint8_t src_role, dst_role;
  bool operator==(const PanState &o) const {
    return handle == o.handle && result == o.result && role_change == o.role_change && src_role == o.src_role &&
           dst_role == o.dst_role;
  }
};
// One frame handed up by PAN. Both byte fields are copies, because the buffer they came from is
// freed before the callback returns.
struct PanUp {
  uint16_t handle;
  Bytes dst;
  Bytes data;
  bool forward;
  bool operator==(const PanUp &o) const {
    return handle == o.handle && dst == o.dst && data == o.data && forward == o.forward;
  }
};
// PAN's callbacks are plain functions with no context argument, so what they record has to live in
// a global. SetUp empties it, and a case clears parts of it before a step to see just what that
// step reports.
struct {
  std::vector<PanState> states;
  std::vector<std::pair<Bytes, bool>> bridges;
  std::vector<PanUp> up;
  std::vector<std::pair<uint16_t, bool>> eir;
} g_pan;

void on_state(uint16_t handle, const BD_ADDR, tPAN_RESULT r, bool rc, uint8_t src, uint8_t dst) {
  g_pan.states.push_back({handle, r, rc, src, dst});
}
void on_bridge(const BD_ADDR bda, bool create) { g_pan.bridges.emplace_back(addr(bda), create); }
// The frame arrives in a GKI buffer that is this callback's to free, so its bytes must be copied
// out first. Source address and protocol are not recorded: a case that cares about them has to
// look at the frames written below.
void on_data_buf(uint16_t handle, const uint8_t *, const uint8_t *dst, uint16_t, BT_HDR *p_buf, bool, bool fwd) {
  g_pan.up.push_back({handle, addr(dst), hidtest::sdu_of(p_buf), fwd});
  GKI_freebuf(p_buf);
}
void on_eir(uint16_t uuid, bool adding) { g_pan.eir.emplace_back(uuid, adding); }

// The entries are positional. The null ones are events these cases do not observe, among them the
// two filter reports.
const tPAN_REGISTER kReg = {on_state, on_bridge, nullptr, on_data_buf, nullptr, nullptr, nullptr};

class PanTest : public BnepWorld {
 protected:
  // The world below comes first, then the SDP database and the EIR hook, since PAN_SetRole adds
  // records to the one and reports UUIDs to the other. PAN registers last, on top of an
  // initialised BNEP.
  void SetUp() override {
    BnepWorld::SetUp();
    g_pan = {};
    sdp_init();
    bta_sys_eir_register(on_eir);
    BNEP_Init();
    PAN_Init();
    PAN_Register(&kReg);
  }
  void TearDown() override {
    PAN_Deregister();
    SDP_DeleteRecord(0);
    bta_sys_eir_register(nullptr);
    BnepWorld::TearDown();
  }
  // A peer's setup request on `cid` as a fresh connection; the setup
  // response BNEP wrote for it.
  Bytes peer_asks(uint16_t cid, const Bytes &request, const uint8_t *peer = kPeer) {
    // Opening the channel may produce writes of its own, so only the last one counts as the
    // response. Taking the writes also empties the list, which lets a case count later frames from
    // zero. If BNEP wrote nothing, the empty result differs from any expected response and the
    // comparison fails cleanly.
    peer_opens(cid, peer);
    receive(cid, f::control_frame(request));
    const std::vector<Bytes> w = take_writes();
    return w.empty() ? Bytes{} : w.back();
  }
  // The setup response codes used here are 0 for accepted, 1 for a bad destination (our) UUID, 2
  // for a bad source (the peer's) UUID and 3 for a bad UUID size.
  static Bytes rsp(uint16_t code) { return f::control_frame(f::setup_rsp(code)); }
  // The attributes of a record in the order they were added.
  static std::vector<std::pair<uint16_t, Bytes>> record(uint32_t handle) {
    // An unknown handle gives an empty list, which fails a comparison with expected attributes
    // instead of crashing.
    std::vector<std::pair<uint16_t, Bytes>> out;
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
    if (p_rec == nullptr) return out;
    std::vector<const tSDP_LOCAL_ATTR *> attrs;
    for (uint16_t i = 0; i < p_rec->num_attributes; i++) attrs.push_back(&p_rec->attribute[i]);
    // Values lie one behind another in the record's storage as they are added, so sorting by value
    // address recovers the order of adding, which the position in the attribute array need not
    // show.
    std::sort(attrs.begin(), attrs.end(),
              [](const tSDP_LOCAL_ATTR *a, const tSDP_LOCAL_ATTR *b) { return a->value_ptr < b->value_ptr; });
    for (const tSDP_LOCAL_ATTR *a : attrs) {
      // The record handle is assigned when the record is created, so it is no fixed byte string to
      // compare with.
      if (a->id == ATTR_ID_SERVICE_RECORD_HDL) continue;
      out.emplace_back(a->id, Bytes(a->value_ptr, a->value_ptr + a->len));
    }
    return out;
  }
};

TEST_F(PanTest, SetRoleRules) {
  // 0x08 is none of the three role bits, so the call is refused before any role is set.
  EXPECT_EQ(PAN_SetRole(0x08, nullptr, nullptr, nullptr, nullptr), PAN_FAILURE);
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER | PAN_ROLE_CLIENT, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  // Kept to tell later whether a call left the records alone or replaced them.
  const uint32_t nap = pan_cb.pan_nap_sdp_handle, panu = pan_cb.pan_user_sdp_handle;
  EXPECT_NE(nap, 0u);
  EXPECT_NE(panu, 0u);
  EXPECT_EQ(pan_cb.pan_gn_sdp_handle, 0u);
  EXPECT_EQ(g_pan.eir, (std::vector<std::pair<uint16_t, bool>>{{UUID_SERVCLASS_NAP, true}, {UUID_SERVCLASS_PANU, true}}));
  // The same role again: nothing new.
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER | PAN_ROLE_CLIENT, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  // An unchanged role must not rebuild the records: the handle is the same and the EIR list still
  // has its two entries, so no UUID was added twice.
  EXPECT_EQ(pan_cb.pan_nap_sdp_handle, nap);
  EXPECT_EQ(g_pan.eir.size(), 2u);
  // NAP alone: the PANU record goes.
  g_pan.eir.clear();
  // Any real change of role rebuilds the records that stay. The NAP's old handle is dead
  // afterwards and its UUID is reported as added again, so the handle has to be read from pan_cb
  // anew.
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  EXPECT_EQ(sdp_db_find_record(panu), nullptr);
  EXPECT_EQ(sdp_db_find_record(nap), nullptr);  // made afresh
  EXPECT_NE(sdp_db_find_record(pan_cb.pan_nap_sdp_handle), nullptr);
  EXPECT_EQ(g_pan.eir, (std::vector<std::pair<uint16_t, bool>>{{UUID_SERVCLASS_NAP, true}, {UUID_SERVCLASS_PANU, false}}));

  // Role 0 deletes every record and closes every connection.
  EXPECT_EQ(peer_asks(kCid, f::setup_req16(UUID_SERVCLASS_NAP, UUID_SERVCLASS_PANU)), rsp(0));
  EXPECT_EQ(peer_asks(kCid2, f::setup_req16(UUID_SERVCLASS_NAP, UUID_SERVCLASS_PANU), kPeer2), rsp(0));
  EXPECT_EQ(pan_cb.num_conns, 2);
  g_pan.eir.clear();
  const uint32_t nap2 = pan_cb.pan_nap_sdp_handle;
  // Both channels are asked to close in the order they were opened, and the count falls to 0
  // within the call, without waiting for L2CAP to confirm.
  ASSERT_EQ(PAN_SetRole(0, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  EXPECT_EQ(sdp_db_find_record(nap2), nullptr);
  EXPECT_EQ(pan_cb.pan_nap_sdp_handle, 0u);
  EXPECT_EQ(g_pan.eir, (std::vector<std::pair<uint16_t, bool>>{{UUID_SERVCLASS_NAP, false}}));
  EXPECT_EQ(g_lower.disconnect_reqs, (std::vector<uint16_t>{kCid, kCid2}));
  EXPECT_EQ(pan_cb.num_conns, 0);
}

TEST_F(PanTest, EachRolesRecordByteForByte) {
  const uint8_t masks[3] = {0x00, 0x12, 0x36};
  // The null names select the built-in service names, while "Group" replaces the GN's. The masks
  // are not copied into the records: attribute 0x030A is 0x0000 for the PANU and 0x0001 for the GN
  // and the NAP.
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_CLIENT | PAN_ROLE_GN_SERVER | PAN_ROLE_NAP_SERVER, masks, nullptr, "Group", nullptr),
            PAN_SUCCESS);
  const Bytes proto = {0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x0F, 0x35, 0x0E, 0x19, 0x00,
                       0x0F, 0x09, 0x01, 0x00, 0x35, 0x06, 0x09, 0x08, 0x00, 0x09, 0x08, 0x06};
  const Bytes lang = {0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00};
  // The stored strings include their terminating zero, hence the length plus one: "GN" takes three
  // bytes.
  auto text = [](const char *s) { return Bytes(s, s + strlen(s) + 1); };
  // The UUID goes high byte first after its type byte: 0x1115 becomes 19 11 15.
  auto uuid = [](uint16_t u) { return Bytes{0x19, static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)}; };
  auto profile = [&](uint16_t u) { return f::cat({{0x35, 0x06}, uuid(u), {0x09, 0x01, 0x00}}); };
  using Attrs = std::vector<std::pair<uint16_t, Bytes>>;
  // Attributes are listed in the order of adding, so 0x0005 stands last despite its low id. The
  // handles are read while the table is built, so the table must come after PAN_SetRole.
  struct Case {
    const char *name;
    uint32_t handle;
    Attrs attrs;
  } cases[] = {
      {"PANU", pan_cb.pan_user_sdp_handle,
       {{0x0001, uuid(0x1115)}, {0x0004, proto}, {0x0006, lang}, {0x0009, profile(0x1115)},
        {0x0100, text("PAN User Service")}, {0x0101, text("PANU")}, {0x030A, {0x00, 0x00}},
        {0x0005, uuid(0x1002)}}},
      {"GN", pan_cb.pan_gn_sdp_handle,
       {{0x0001, uuid(0x1117)}, {0x0004, proto}, {0x0006, lang}, {0x0009, profile(0x1117)}, {0x0100, text("Group")},
        {0x0101, text("GN")}, {0x030A, {0x00, 0x01}}, {0x0005, uuid(0x1002)}}},
      {"NAP", pan_cb.pan_nap_sdp_handle,
       {{0x0001, uuid(0x1116)}, {0x0004, proto}, {0x0006, lang}, {0x0009, profile(0x1116)},
        {0x0100, text("Network Access Point Service")}, {0x0101, text("NAP")}, {0x030A, {0x00, 0x01}},
        {0x030B, {0x00, 0x05}}, {0x030C, {0x00, 0x13, 0x12, 0xD0}}, {0x0005, uuid(0x1002)}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record(c.handle), c.attrs);
  }
}

TEST_F(PanTest, IncomingRoleRulesAndUuidReduction) {
  auto u32 = [](uint32_t v) {
    return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v)};
  };
  const Bytes base_tail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  // The 16-bit value sits in bytes 2 and 3 before the 12-byte tail: 0x1116 gives 00 00 11 16 and
  // then the tail. A nonzero `first` spoils the leading byte, as off_base spoils the last one, so
  // both ends of the comparison with the base are tested.
  auto u128 = [&](uint16_t v, uint8_t first = 0) {
    return f::cat({{first, 0x00, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}, base_tail});
  };
  Bytes off_base = u128(0x1115);
  off_base[15] = 0xFC;
  // Values above 0xFFFF are chosen so that plain truncation would accept them: 0x11116 cut to 16
  // bits is 0x1116, our NAP. The last case has valid values and is still refused with 3, for its
  // 32-bit size, while out-of-range values get 1 or 2.
  struct Case {
    const char *name;
    Bytes request;  // destination (ours) first, then the peer's
    uint16_t code;
  } cases[] = {
      {"our NAP asked", f::setup_req16(0x1116, 0x1115), 0},
      {"our PANU asked of a NAP", f::setup_req16(0x1115, 0x1116), 1},
      {"our GN asked of a NAP", f::setup_req16(0x1117, 0x1115), 1},
      {"a remote UUID outside PAN", f::setup_req16(0x1116, 0x1200), 2},
      {"a local UUID outside PAN", f::setup_req16(0x1105, 0x1115), 1},
      {"a 32-bit remote UUID above 0xFFFF", f::setup_req(4, u32(0x1116), u32(0x11115)), 2},
      {"a 32-bit local UUID above 0xFFFF", f::setup_req(4, u32(0x11116), u32(0x1115)), 1},
      {"a 128-bit remote UUID off the base", f::setup_req(16, u128(0x1116), off_base), 2},
      {"a 128-bit local UUID off the base", f::setup_req(16, u128(0x1116, 1), u128(0x1115)), 1},
      {"a reducible 32-bit pair", f::setup_req(4, u32(0x1116), u32(0x1115)), 3},
  };
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peer_asks(kCid, c.request), rsp(c.code));
    if (c.code == 0) {
      EXPECT_EQ(g_pan.states, (std::vector<PanState>{{1, 0, false, PAN_ROLE_NAP_SERVER, PAN_ROLE_CLIENT}}));
      EXPECT_EQ(g_pan.bridges, (std::vector<std::pair<Bytes, bool>>{{addr(kPeer), true}}));
    }
    // Every case reuses the same channel and peer, so the link is dropped and the records cleared
    // before the next one, whether the request was accepted or not.
    l2cap().disconnect_ind(kCid, true);
    g_pan.states.clear();
    g_pan.bridges.clear();
  }
  EXPECT_EQ(pan_cb.num_conns, 0);
}

TEST_F(PanTest, OutgoingRoleRules) {
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_CLIENT | PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  uint16_t h = 0;
  EXPECT_EQ(PAN_Connect(kPeer, PAN_ROLE_GN_SERVER, PAN_ROLE_CLIENT, &h), PAN_FAILURE);  // not our role
  // A failed call still writes the handle: it was 0 before and now holds the invalid value.
  EXPECT_EQ(h, PAN_INVALID_HANDLE);
  // 0x03 sets two bits where a single role is expected.
  EXPECT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, 0x03, &h), PAN_FAILURE);
  EXPECT_EQ(PAN_Connect(kPeer, PAN_ROLE_NAP_SERVER, PAN_ROLE_NAP_SERVER, &h), PAN_FAILURE);
  // Nothing answers this connection, so it stays in setup and is what the next three calls run
  // into.
  ASSERT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), PAN_SUCCESS);
  EXPECT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), BNEP_WRONG_STATE);  // connecting
  // With one connection as PANU under way, a second peer is refused in either role, and the
  // refused calls leave the connection count at 1.
  EXPECT_EQ(PAN_Connect(kPeer2, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), BNEP_CONN_FAILED_SRC_UUID);
  EXPECT_EQ(PAN_Connect(kPeer2, PAN_ROLE_NAP_SERVER, PAN_ROLE_CLIENT, &h), BNEP_CONN_FAILED_SRC_UUID);
  EXPECT_EQ(pan_cb.num_conns, 1);
}

TEST_F(PanTest, ARefusedRoleChangeIsRestored) {
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_CLIENT | PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  ASSERT_EQ(peer_asks(kCid, f::setup_req16(0x1116, 0x1115)), rsp(0));
  g_pan = {};
  // Our role change fails its security check: back to NAP, with its bridge.
  g_lower.sec_answer = BTM_ERR_PROCESSING;
  uint16_t h = 0;
  // The call itself succeeds. The security refusal comes back during it through the state
  // callback, marked as a role change.
  ASSERT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), PAN_SUCCESS);
  EXPECT_EQ(g_pan.states, (std::vector<PanState>{{1, BNEP_SECURITY_FAIL, true, 0, 0}}));
  const tPAN_CONN &pcb = *pan_get_pcb_by_handle(1);
  EXPECT_EQ(pcb.con_state, PAN_STATE_CONNECTED);
  EXPECT_EQ(pcb.src_uuid, UUID_SERVCLASS_NAP);
  EXPECT_EQ(pcb.dst_uuid, UUID_SERVCLASS_PANU);
  EXPECT_EQ(pan_cb.active_role, PAN_ROLE_NAP_SERVER);
  // The bridge is reported as created a second time, with no removal before it, so an application
  // has to accept a repeated create for the same peer.
  EXPECT_EQ(g_pan.bridges, (std::vector<std::pair<Bytes, bool>>{{addr(kPeer), true}}));
  // BNEP itself refuses while the peer changes roles: the block stays as it was.
  g_lower.sec_answer = BTM_CMD_STARTED;
  // The security check stays pending with this answer, so BNEP is still busy with the peer's
  // change when PAN_Connect is called.
  receive(kCid, f::control_frame(f::setup_req16(0x1116, 0x1117)));
  EXPECT_EQ(PAN_Connect(kPeer, PAN_ROLE_CLIENT, PAN_ROLE_NAP_SERVER, &h), BNEP_WRONG_STATE);
  EXPECT_EQ(pcb.con_state, PAN_STATE_CONNECTED);
  EXPECT_EQ(pcb.src_uuid, UUID_SERVCLASS_NAP);
  // A flag left set here would make a later event look like the end of a role change that never
  // began.
  EXPECT_EQ(pcb.con_flags & UUID_CHANGING_FLAG, 0);
  EXPECT_EQ(pan_cb.num_conns, 1);
  EXPECT_EQ(pan_cb.active_role, PAN_ROLE_NAP_SERVER);
}

TEST_F(PanTest, ANapBridgesBetweenItsPeers) {
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  ASSERT_EQ(peer_asks(kCid, f::setup_req16(0x1116, 0x1115)), rsp(0));
  ASSERT_EQ(peer_asks(kCid2, f::setup_req16(0x1116, 0x1115), kPeer2), rsp(0));
  const Bytes bcast(6, 0xFF);
  // A broadcast from the first peer: to the second and up, never back.
  receive(kCid, f::general(bcast, addr(kPeer), f::kExperimental, {1, 2, 3}));
  // Exactly one write shows that the frame went to the other peer and was not echoed to its
  // sender.
  ASSERT_EQ(g_lower.writes.size(), 1u);
  EXPECT_EQ(g_lower.writes[0].cid, kCid2);
  EXPECT_EQ(g_lower.writes[0].sdu, f::general(bcast, addr(kPeer), f::kExperimental, {1, 2, 3}));
  EXPECT_EQ(g_pan.up, (std::vector<PanUp>{{1, bcast, {1, 2, 3}, true}}));
  g_lower.writes.clear();
  g_pan.up.clear();
  // A unicast to the second peer, sent in the buffer it came in (sized to
  // the frame): on to it, not up.
  receive(kCid, f::general(addr(kPeer2), addr(kPeer), f::kExperimental, {4, 5}));
  ASSERT_EQ(g_lower.writes.size(), 1u);
  EXPECT_EQ(g_lower.writes[0].cid, kCid2);
  // The destination is left out because the receiver is the destination; the source must stay,
  // since the frame comes from the first peer and not from us.
  EXPECT_EQ(g_lower.writes[0].sdu, f::compressed_src(addr(kPeer), f::kExperimental, {4, 5}));
  EXPECT_TRUE(g_pan.up.empty());
  // A unicast to us goes up.
  receive(kCid2, f::compressed(f::kExperimental, {6}));
  // The compressed frame carries no addresses, so our own address is filled in as its destination.
  EXPECT_EQ(g_pan.up, (std::vector<PanUp>{{2, addr(kLocal), {6}, true}}));
  // A link loss: result 1 and the bridge goes.
  g_pan.bridges.clear();
  // The false argument means L2CAP wants no answer, as when the link is already gone.
  l2cap().disconnect_ind(kCid, false);
  EXPECT_EQ(g_pan.states.back(), (PanState{1, BNEP_CONN_DISCONNECTED, false, 0, 0}));
  EXPECT_EQ(g_pan.bridges, (std::vector<std::pair<Bytes, bool>>{{addr(kPeer), false}}));
  EXPECT_EQ(pan_cb.num_conns, 1);
}

// The peer reconfigures the open channel of a connection and L2CAP's own
// request is confirmed again: the connection stays as it was, carrying
// frames, with no state report and no setup timer that would end it.
TEST_F(PanTest, AReconfiguredConnectionStaysUp) {
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  ASSERT_EQ(peer_asks(kCid, f::setup_req16(0x1116, 0x1115)), rsp(0));
  g_pan.states.clear();
  // Setting up the connection may have started timers, so the list is emptied to leave only those
  // the reconfiguration starts.
  g_lower.timers_started.clear();
  tL2CAP_CHNL_CFG mtu = hidtest::cfg_with_mtu(BNEP_MTU_SIZE), ok = hidtest::cfg_result(0);
  l2cap().config_ind(kCid, &mtu);
  l2cap().config_cfm(kCid, &ok);
  const uint8_t d[2] = {1, 2};
  // With no source given and the peer itself as destination, neither address needs to be sent, so
  // the compressed form is expected.
  EXPECT_EQ(PAN_Write(1, kPeer, nullptr, 0x0800, d, 2, false), PAN_SUCCESS);
  EXPECT_EQ(take_writes(), std::vector<Bytes>{f::compressed(0x0800, {1, 2})});
  EXPECT_EQ(g_pan.states, std::vector<PanState>{});
  EXPECT_TRUE(g_lower.timers_started.empty()) << "a timer started";
}

TEST_F(PanTest, WritesNeedAnActiveConnection) {
  const uint8_t d[2] = {1, 2};
  EXPECT_EQ(PAN_Write(1, kPeer, nullptr, 0x0800, d, 2, false), PAN_FAILURE);
  ASSERT_EQ(PAN_SetRole(PAN_ROLE_NAP_SERVER, nullptr, nullptr, nullptr, nullptr), PAN_SUCCESS);
  ASSERT_EQ(peer_asks(kCid, f::setup_req16(0x1116, 0x1115)), rsp(0));
  // Here a connection exists, but handle 5 does not name it.
  EXPECT_EQ(PAN_Write(5, kPeer, nullptr, 0x0800, d, 2, false), PAN_FAILURE);
  // Up to the MTU of 1691 a frame goes out; one byte more is refused with 3.
  for (const size_t n : {BNEP_MTU_SIZE + 100, BNEP_MTU_SIZE + 1}) {
    Bytes big(n, 0);
    EXPECT_EQ(PAN_Write(1, kPeer, nullptr, 0x0800, big.data(), static_cast<uint16_t>(big.size()), false),
              BNEP_MTU_EXCEDED)
        << n;
    EXPECT_EQ(take_writes(), std::vector<Bytes>{}) << n;
  }
  // The limit applies to the payload alone: 1691 bytes pass although the BNEP header comes on top.
  // The nonzero filler would reveal a frame cut short or padded with zeros.
  Bytes full(BNEP_MTU_SIZE, 0x5A);
  ASSERT_EQ(PAN_Write(1, kPeer, nullptr, 0x0800, full.data(), static_cast<uint16_t>(full.size()), false),
            PAN_SUCCESS);
  EXPECT_EQ(take_writes(), std::vector<Bytes>{f::compressed(0x0800, full)});
  ASSERT_EQ(PAN_Write(1, kPeer, nullptr, 0x0800, d, 2, false), PAN_SUCCESS);
  EXPECT_EQ(take_writes(), std::vector<Bytes>{f::compressed(0x0800, {1, 2})});
  EXPECT_EQ(PAN_Disconnect(1), PAN_SUCCESS);
  // The first call already released the connection, so the handle no longer names one.
  EXPECT_EQ(PAN_Disconnect(1), PAN_FAILURE);
}

}  // namespace
}  // namespace bneptest
