// ctest: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer,BTM_GetLocalDeviceAddr,BTM_IsDeviceUp,BTM_ReadLocalDeviceAddr
// BNEP against peers played by the test: the receive table, the setup
// exchange and its timers, both kinds of filters, header compression,
// 802.1Q, the room for the header, congestion and link loss.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bnep_world.h"
#include "log_capture.h"

namespace bneptest {
namespace {

namespace f = qxtest::bnep;

// Drives BNEP as its peer, its user and the layer below at once. Frames and L2CAP events are fed
// in, and the outcome is read from the frames written, the callbacks recorded in g_seen and the
// connection's control block. Many tests first connect through accept_peer() or we_open(). The
// recorders only append, so table tests reset g_seen between rows, and take_writes() both returns
// and empties what was written.
constexpr uint16_t kCid = 0x0041;
// Setup requests name the destination service first, so setup_req16(kNap, kPanu) from the peer
// asks this side to be the NAP and calls the peer a PANU.
constexpr uint16_t kPanu = 0x1115, kNap = 0x1116;

// One frame as the user received it. Whole vectors of these are compared, so an extra, missing or
// reordered frame fails a test as much as a wrong byte does.
struct Up {
  uint16_t handle;
  Bytes src, dst;
  uint16_t protocol;
  Bytes data;
  // True when extension headers were left at the front of data for the user. A one-byte extension
  // of type 1 before the payload 1, 2 gives data 01 01 EE 01 02.
  bool ext;
  bool operator==(const Up &o) const {
    return handle == o.handle && src == o.src && dst == o.dst && protocol == o.protocol && data == o.data &&
           ext == o.ext;
  }
};
struct State {
  uint16_t handle;
  uint8_t result;
  bool role_change;
  bool operator==(const State &o) const {
    return handle == o.handle && result == o.result && role_change == o.role_change;
  }
};
// One filter callback of either kind. is_ind is true when the peer set filters on us and false
// when the peer answered filters of ours.
struct Filter {
  bool multicast, is_ind;
  uint8_t result;
  Bytes list;
  bool operator==(const Filter &o) const {
    return multicast == o.multicast && is_ind == o.is_ind && result == o.result && list == o.list;
  }
};
// Everything the callbacks reported since the last reset. Assigning Seen{} empties all the lists
// together, so no row inherits reports from the one before.
struct Seen {
  std::vector<Up> up;
  std::vector<State> states;
  std::vector<std::pair<tSDP_UUID_VAL, tSDP_UUID_VAL>> conn_inds;  // remote, local
  std::vector<Filter> filters;
  std::vector<uint8_t> flow;
} g_seen;

// Stores copies of both UUIDs, so the record does not depend on the pointers after the callback
// returns.
void on_conn_ind(uint16_t, const BD_ADDR, const tSDP_UUID_VAL *remote, const tSDP_UUID_VAL *local, bool) {
  g_seen.conn_inds.emplace_back(*remote, *local);
}
void on_state(uint16_t handle, const BD_ADDR, tBNEP_RESULT result, bool role_change) {
  g_seen.states.push_back({handle, result, role_change});
}
// The buffer belongs to this callback. Its payload and the addresses are copied first and the
// buffer freed last, as sdu_of still has to read it.
void on_data_buf(uint16_t handle, const uint8_t *src, const uint8_t *dst, uint16_t protocol, BT_HDR *p_buf,
                 bool ext) {
  g_seen.up.push_back({handle, addr(src), addr(dst), protocol, hidtest::sdu_of(p_buf), ext});
  GKI_freebuf(p_buf);
}
void on_flow(uint16_t, tBNEP_RESULT event) { g_seen.flow.push_back(event); }
// A null list is recorded as empty whatever len says, so that no length is applied to a null
// pointer.
void on_filter(uint16_t, bool is_ind, tBNEP_RESULT result, uint16_t len, const uint8_t *p) {
  g_seen.filters.push_back({false, is_ind, result, p ? Bytes(p, p + len) : Bytes{}});
}
void on_mfilter(uint16_t, bool is_ind, tBNEP_RESULT result, uint16_t len, const uint8_t *p) {
  g_seen.filters.push_back({true, is_ind, result, p ? Bytes(p, p + len) : Bytes{}});
}

// The entries are matched by position. The third is left null, and received frames arrive through
// on_data_buf, which hands over the whole buffer.
const tBNEP_REG_INFO kReg = {on_conn_ind, on_state, nullptr, on_data_buf, on_flow, on_filter, on_mfilter};

// Starts each test with BNEP registered and no connection. Handles count from 1, and the tests
// take the first connection made to be handle 1.
class BnepTest : public BnepWorld {
 protected:
  // The world below is set up before BNEP starts, and g_seen is emptied because it is a global
  // that would otherwise carry reports over from the previous test.
  void SetUp() override {
    BnepWorld::SetUp();
    g_seen = Seen{};
    BNEP_Init();
    ASSERT_EQ(BNEP_Register(&kReg), BNEP_SUCCESS);
  }
  void TearDown() override {
    BNEP_Deregister();
    BnepWorld::TearDown();
  }
  // A peer's NAP-to-PANU connection accepted: handle 1 on kCid.
  void accept_peer() {
    // The whole acceptor path: channel open, setup request, the user asked, the user's yes,
    // response 0, and one success report. A failed ASSERT here leaves only this helper and the
    // calling test still goes on, so later failures may be mere consequences.
    peer_opens(kCid);
    receive(kCid, f::control_frame(f::setup_req16(kNap, kPanu)));
    ASSERT_EQ(g_seen.conn_inds.size(), 1u);
    ASSERT_EQ(BNEP_ConnectResp(1, BNEP_SUCCESS), BNEP_SUCCESS);
    ASSERT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::setup_rsp(0))});
    ASSERT_EQ(g_seen.states, (std::vector<State>{{1, BNEP_SUCCESS, false}}));
    // Drops the reports of the setup itself, so callers count only what happens after it.
    g_seen = Seen{};
  }
  tBNEP_STATUS status(uint16_t handle = 1) {
    tBNEP_STATUS s{};
    EXPECT_EQ(BNEP_GetStatus(handle, &s), BNEP_SUCCESS);
    return s;
  }
  // Reaches into BNEP's own table. Handle 1 is entry 0, so a handle of 0 must not be passed.
  tBNEP_CONN &bcb(uint16_t handle = 1) { return bnep_cb.bcb[handle - 1]; }
};

// ---- Reception ----

TEST_F(BnepTest, TheReceiveTable) {
  const Bytes ctl = f::ext(0x00, f::filter_rsp(0));  // an unexpected answer: only logged
  // The shortest whole general frame: a type byte, two addresses of six and a protocol of two make
  // 15. The "of 14" row cuts off its last byte.
  const Bytes general15 = f::general(addr(kLocal), addr(kPeer), 0x0806, {});
  // A compressed header is three bytes, so 1688 bytes of data make the largest accepted frame,
  // 1691, and one more is dropped. The chain "that never ends" flags a further extension that is
  // not there. In the overlong control packet a filter list claims four bytes, but its extension
  // stops after the length. Control extensions are used up and removed; the first one of another
  // type stops the walk, and from there on everything goes to the user.
  struct Case {
    const char *name;
    Bytes frame;
    std::vector<Up> up;
    std::vector<Bytes> written;
  } cases[] = {
      {"1691 bytes", f::compressed(f::kExperimental, f::counting(1688)),
       {{1, addr(kPeer), addr(kLocal), f::kExperimental, f::counting(1688), false}}, {}},
      {"1692 bytes", f::compressed(f::kExperimental, f::counting(1689)), {}, {}},
      {"general Ethernet of 15", f::general(addr(kLocal), addr(kPeer), 0x0806, {}),
       {{1, addr(kPeer), addr(kLocal), 0x0806, {}, false}}, {}},
      {"general Ethernet of 14", Bytes(general15.begin(), general15.end() - 1), {}, {}},
      {"empty", {}, {}, {}},
      {"control type byte alone", {0x01}, {}, {}},
      {"source only", f::compressed_src({2, 3, 4, 5, 6, 7}, 0x0800, {9}),
       {{1, {2, 3, 4, 5, 6, 7}, addr(kLocal), 0x0800, {9}, false}}, {}},
      {"destination only", f::compressed_dst({1, 3, 4, 5, 6, 7}, 0x0800, {9}),
       {{1, addr(kPeer), {1, 3, 4, 5, 6, 7}, 0x0800, {9}, false}}, {}},
      {"an extension past the frame", f::compressed(f::kExperimental, {}, {0x00, 0x05, 0x00}), {}, {}},
      {"a chain that never ends", f::compressed(f::kExperimental, {}, f::ext(0x00, f::filter_rsp(0), true)), {}, {}},
      {"a control packet longer than its extension",
       f::compressed(f::kExperimental, {1, 2}, f::ext(0x00, {0x03, 0x00, 0x04})), {}, {}},
      {"an unknown control type", f::control_frame({0x07}), {}, {f::control_frame(f::not_understood(0x07))}},
      {"an unknown control type in an extension", f::compressed(f::kExperimental, {1, 2}, f::ext(0x00, {0x09, 0xAA})),
       {{1, addr(kPeer), addr(kLocal), f::kExperimental, {1, 2}, false}},
       {f::control_frame(f::not_understood(0x09))}},
      {"a data extension stops the walk",
       f::compressed(f::kExperimental, {1, 2}, f::exts({f::ext(0x00, f::filter_rsp(0), true), f::ext(0x01, {0xEE})})),
       {{1, addr(kPeer), addr(kLocal), f::kExperimental, {0x01, 0x01, 0xEE, 1, 2}, true}}, {}},
      {"control extensions only", f::compressed(f::kExperimental, {1, 2}, ctl),
       {{1, addr(kPeer), addr(kLocal), f::kExperimental, {1, 2}, false}}, {}},
  };
  // All rows share this one connection. A bad frame that closed it would show up as a failure in
  // the good rows after it.
  accept_peer();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    receive(kCid, c.frame);
    EXPECT_EQ(g_seen.up, c.up);
    EXPECT_EQ(take_writes(), c.written);
    g_seen = Seen{};
  }
}

TEST_F(BnepTest, TypesAbove4AreDroppedBeforeAnyLookup) {
  accept_peer();
  // Each type is tried without and with the extension flag 0x80, first as a lone byte and then
  // with bytes behind it.
  for (int type = 5; type <= 127; type++) {
    for (uint8_t ext : {0x00, 0x80}) {
      SCOPED_TRACE(type | ext);
      receive(kCid, {static_cast<uint8_t>(type | ext)});
      // The bytes after the type can be read as an extension of type 0 and length 2 holding the
      // unknown control type 0x09. Had the frame reached the extension walk, a "not understood"
      // answer could give it away.
      receive(kCid, {static_cast<uint8_t>(type | ext), 0x00, 0x02, 0x09, 0x00, 0x88, 0xB5});
    }
  }
  EXPECT_TRUE(g_seen.up.empty());
  EXPECT_TRUE(take_writes().empty());
}

// An empty frame is dropped before any byte of it is read: the stale
// control type byte behind it in its buffer is not taken for its type.
TEST_F(BnepTest, AnEmptyFrameIsDroppedBeforeItsTypeIsRead) {
  accept_peer();
  qxtest::LogCapture log;
  BT_HDR *p = exact_sdu({0x01, 0x00});  // control, "command not understood"
  // Cut to nothing only after the buffer was filled, so the two bytes stay in memory where a
  // careless read would find them.
  p->len = 0;
  l2cap().data_ind(kCid, p);
  EXPECT_TRUE(log.contains("BNEP - rcvd frame, bad len: 0  type: 0x00")) << log.dump();
  EXPECT_FALSE(log.contains("type: 0x01")) << log.dump();
  EXPECT_TRUE(g_seen.up.empty());
  EXPECT_TRUE(take_writes().empty());
}

// With the channel open but no setup done, the data of a frame is dropped while a control packet
// in its extension is still answered.
TEST_F(BnepTest, BeforeTheSetupOnlyControlIsHandled) {
  peer_opens(kCid);
  receive(kCid, f::compressed(f::kExperimental, {1}, f::ext(0x00, {0x09})));
  EXPECT_TRUE(g_seen.up.empty());
  EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::not_understood(0x09))});
  // A filter set before the connection is up is ignored.
  receive(kCid, f::control_frame(f::filter_set({{0x0800, 0x0800}})));
  EXPECT_TRUE(take_writes().empty());
}

// ---- The setup exchange ----

TEST_F(BnepTest, TheSetupTable) {
  // The three valid sizes write the same pair of services in different widths, so each must come
  // out as kNap and kPanu. Size 3 is refused with response 3 before any security check and without
  // asking the user.
  struct Case {
    const char *name;
    Bytes request;
    uint16_t response;  // 0xFFFF: the user is asked
    uint16_t uuid_len;
  } cases[] = {
      {"16-bit", f::setup_req16(kNap, kPanu), 0xFFFF, 2},
      {"32-bit", f::setup_req(4, {0, 0, 0x11, 0x16}, {0, 0, 0x11, 0x15}), 0xFFFF, 4},
      {"128-bit",
       f::setup_req(16, {0, 0, 0x11, 0x16, 0, 0, 0x10, 0, 0x80, 0, 0, 0x80, 0x5F, 0x9B, 0x34, 0xFB},
                    {0, 0, 0x11, 0x15, 0, 0, 0x10, 0, 0x80, 0, 0, 0x80, 0x5F, 0x9B, 0x34, 0xFB}),
       0xFFFF, 16},
      {"size 3", f::setup_req(3, {0, 0x11, 0x16}, {0, 0x11, 0x15}), 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_lower.sec_checks.clear();
    g_seen = Seen{};
    peer_opens(kCid);
    receive(kCid, f::control_frame(c.request));
    if (c.response != 0xFFFF) {
      EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::setup_rsp(c.response))});
      EXPECT_TRUE(g_lower.sec_checks.empty());
    } else {
      ASSERT_EQ(g_lower.sec_checks.size(), 1u);
      EXPECT_EQ(g_lower.sec_checks[0].chan, kNap);  // the service asked of us
      ASSERT_EQ(g_seen.conn_inds.size(), 1u);
      EXPECT_EQ(g_seen.conn_inds[0].first.len, c.uuid_len);
      // The first UUID reported is the peer's and the second is ours, the reverse of their order
      // in the request.
      EXPECT_EQ(bnepu_uuid_as_chan(&g_seen.conn_inds[0].first), kPanu);
      EXPECT_EQ(bnepu_uuid_as_chan(&g_seen.conn_inds[0].second), kNap);
      // The user's refusal ends the row without a connection; this result goes out as response 1.
      EXPECT_EQ(BNEP_ConnectResp(1, BNEP_CONN_FAILED_DST_UUID), BNEP_SUCCESS);
      EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::setup_rsp(1))});
    }
    // Closes the channel so that the next row can open kCid again and still get handle 1.
    l2cap().disconnect_ind(kCid, true);
  }
}

// connect_ind alone leaves the channel unconfigured. A setup request arriving then is answered
// with 4 and starts no security check.
TEST_F(BnepTest, ARequestBeforeConfigurationIsNotAllowed) {
  l2cap().connect_ind(kPeer, kCid, BNEP_PSM, 1);  // state 2
  receive(kCid, f::control_frame(f::setup_req16(kNap, kPanu)));
  EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::setup_rsp(4))});
  EXPECT_TRUE(g_lower.sec_checks.empty());
}

TEST_F(BnepTest, ADuplicateDuringTheSecurityCheckIsIgnored) {
  // Leaves the check pending, so the second request arrives while the first is undecided. It must
  // start no second check and get no answer.
  g_lower.sec_answer = BTM_CMD_STARTED;
  peer_opens(kCid);
  receive(kCid, f::control_frame(f::setup_req16(kNap, kPanu)));
  receive(kCid, f::control_frame(f::setup_req16(kNap, kPanu)));
  EXPECT_EQ(g_lower.sec_checks.size(), 1u);
  EXPECT_TRUE(take_writes().empty());
  // Finishes the check by hand through the saved callback and its reference. Only now is the user
  // asked, and only once.
  g_lower.sec_checks[0].cb(kPeer, BT_TRANSPORT_BR_EDR, g_lower.sec_checks[0].ref, BTM_SUCCESS);
  EXPECT_EQ(g_seen.conn_inds.size(), 1u);
}

TEST_F(BnepTest, ARefusedRequestLeavesTheUuidsAsTheyWere) {
  accept_peer();
  // Two rows name service 0x1117, which differs from the kNap in use. Had a refused request
  // overwritten the stored UUIDs, the status read afterwards would show it.
  struct Case {
    const char *name;
    Bytes request;
    tBTM_RESULT security;
    uint16_t response;
  } cases[] = {
      {"size 3", f::setup_req(3, {0, 0x11, 0x17}, {0, 0x11, 0x15}), BTM_SUCCESS, 3},
      {"size 0", f::setup_req(0, {}, {}), BTM_SUCCESS, 3},
      {"security refused", f::setup_req16(0x1117, kPanu), BTM_ERR_PROCESSING, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_lower.sec_answer = c.security;
    receive(kCid, f::control_frame(c.request));
    EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::setup_rsp(c.response))});
    const tBNEP_STATUS s = status();
    EXPECT_EQ(s.src_uuid.len, 2);
    EXPECT_EQ(s.src_uuid.uu.uuid16, kNap);
    EXPECT_EQ(s.dst_uuid.uu.uuid16, kPanu);
    // A refused change of role does not cost the connection: it stays up with its old UUIDs.
    EXPECT_EQ(bcb().con_state, BNEP_STATE_CONNECTED);
  }
  // The same UUIDs again are answered at once.
  receive(kCid, f::control_frame(f::setup_req16(kNap, kPanu)));
  // sec_answer still holds the refusal of the last row. A response of 0 instead of 4 therefore
  // shows that no new security check decided this request.
  EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::setup_rsp(0))});
  // A role change the user refuses goes back to the UUIDs it had.
  g_lower.sec_answer = BTM_SUCCESS;
  receive(kCid, f::control_frame(f::setup_req16(0x1117, kPanu)));
  // accept_peer() emptied the reports, so this one is the role change, passed by security and now
  // up to the user.
  ASSERT_EQ(g_seen.conn_inds.size(), 1u);
  EXPECT_EQ(BNEP_ConnectResp(1, BNEP_CONN_FAILED_DST_UUID), BNEP_SUCCESS);
  EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::setup_rsp(1))});
  EXPECT_EQ(status().src_uuid.uu.uuid16, kNap);
}

TEST_F(BnepTest, TheOriginatorSendsItsRequestAndRefusesThePeers) {
  // Our own service comes first here and the peer's second, while the request on the wire names
  // the destination first: kNap, then kPanu.
  const uint16_t handle = we_open(kPanu, kNap);
  ASSERT_EQ(g_lower.sec_checks.size(), 1u);
  EXPECT_TRUE(g_lower.sec_checks[0].originator);
  EXPECT_EQ(g_lower.sec_checks[0].chan, kPanu);
  EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::setup_req16(kNap, kPanu))});
  receive(kCid, f::control_frame(f::setup_req16(kPanu, kNap)));  // state 3: not for an originator
  EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(f::setup_rsp(4))});
  // Refusing the peer's request has not disturbed our own exchange: the awaited response still
  // completes it, with a single success report.
  receive(kCid, f::control_frame(f::setup_rsp(0)));
  EXPECT_EQ(g_seen.states, (std::vector<State>{{handle, BNEP_SUCCESS, false}}));
}

// Each failure code ends the attempt the same way: one report to the user, a disconnect of the
// channel and a free control block. Codes without a result of their own, such as 0x7777, become
// BNEP_CONN_FAILED.
TEST_F(BnepTest, SetupResponsesMapToResults) {
  struct Case {
    uint16_t code;
    uint8_t result;
  } cases[] = {{1, BNEP_CONN_FAILED_DST_UUID}, {2, BNEP_CONN_FAILED_SRC_UUID}, {3, BNEP_CONN_FAILED_UUID_SIZE},
               {4, BNEP_CONN_FAILED},          {0x7777, BNEP_CONN_FAILED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    g_seen = Seen{};
    g_lower.disconnect_reqs.clear();
    // Read before we_open(), which uses up this channel number. Each row gets its own.
    const uint16_t cid = g_lower.next_cid;
    const uint16_t handle = we_open(kPanu, kNap);
    receive(cid, f::control_frame(f::setup_rsp(c.code)));
    EXPECT_EQ(g_seen.states, (std::vector<State>{{handle, c.result, false}}));
    EXPECT_EQ(g_lower.disconnect_reqs, std::vector<uint16_t>{cid});
    EXPECT_EQ(bcb(handle).con_state, BNEP_STATE_IDLE);
  }
}

TEST_F(BnepTest, FourSetupRequestsThenResult5) {
  const uint16_t handle = we_open(kPanu, kNap);
  // The request sent on opening plus one for each of three expiries makes four. The fourth expiry
  // sends nothing more and gives the connection up.
  for (int resend = 0; resend < 3; resend++) {
    ASSERT_TRUE(fire_timer(&bcb(handle).conn_tle, BNEP_CONN_TIMEOUT));
  }
  EXPECT_EQ(take_writes(), std::vector<Bytes>(4, f::control_frame(f::setup_req16(kNap, kPanu))));
  EXPECT_TRUE(g_seen.states.empty());
  ASSERT_TRUE(fire_timer(&bcb(handle).conn_tle, BNEP_CONN_TIMEOUT));
  EXPECT_TRUE(take_writes().empty());
  EXPECT_EQ(g_seen.states, (std::vector<State>{{handle, BNEP_CONN_FAILED, false}}));
  EXPECT_EQ(g_lower.disconnect_reqs, std::vector<uint16_t>{kCid});
}

// A peer that opens the channel but never sends a setup request is disconnected when the host
// timer runs out, and its control block is freed.
TEST_F(BnepTest, TheHostTimerEndsAConnectionWithoutASetup) {
  peer_opens(kCid);
  ASSERT_TRUE(fire_timer(&bcb().conn_tle, BNEP_HOST_TIMEOUT));
  EXPECT_EQ(g_lower.disconnect_reqs, std::vector<uint16_t>{kCid});
  EXPECT_TRUE(g_seen.states.empty());  // not ours: nobody to tell
  EXPECT_EQ(bcb().con_state, BNEP_STATE_IDLE);
}

TEST_F(BnepTest, APeerMtuBelow1691IsRefused) {
  l2cap().connect_ind(kPeer, kCid, BNEP_PSM, 1);
  ASSERT_EQ(g_lower.config_reqs.size(), 1u);
  EXPECT_EQ(g_lower.config_reqs[0].second.mtu, BNEP_MTU_SIZE);
  EXPECT_EQ(g_lower.config_reqs[0].second.flush_tout, 0xFFFF);
  // One byte below the least that is accepted. The refusal has to name the MTU needed, so that the
  // peer can propose it, and leaves out the flush timeout.
  tL2CAP_CHNL_CFG low = hidtest::cfg_with_mtu(1690);
  l2cap().config_ind(kCid, &low);
  ASSERT_EQ(g_lower.config_rsps.size(), 1u);
  EXPECT_EQ(g_lower.config_rsps[0].second.result, L2CAP_CFG_UNACCEPTABLE_PARAMS);
  EXPECT_TRUE(g_lower.config_rsps[0].second.mtu_present);
  EXPECT_EQ(g_lower.config_rsps[0].second.mtu, BNEP_MTU_SIZE);
  EXPECT_FALSE(g_lower.config_rsps[0].second.flush_tout_present);
  // The refusal does not close the channel: it waits in configuration for a better proposal.
  EXPECT_EQ(bcb().con_state, BNEP_STATE_CFG_SETUP);
}

// A reconfiguration of the open channel of a connection, by the peer or
// through our own request that L2CAP sends again after answering it, is
// answered as accepted and changes nothing: the connection stays up and
// carries frames, with no second security check, host timer or state
// report. A peer's request without an MTU keeps the one agreed. Both as
// the acceptor and as the originator.
TEST_F(BnepTest, AReconfigurationOfTheOpenChannelLeavesTheConnectionAsItIs) {
  enum Step { kPeerWithMtu, kPeerWithoutMtu, kOursConfirmed };
  struct Case {
    const char *name;
    bool originator;
    Step step;
  } cases[] = {
      {"acceptor, peer reconfigures", false, kPeerWithMtu},
      {"acceptor, peer reconfigures naming no MTU", false, kPeerWithoutMtu},
      {"acceptor, ours confirmed again", false, kOursConfirmed},
      {"originator, peer reconfigures", true, kPeerWithMtu},
      {"originator, peer reconfigures naming no MTU", true, kPeerWithoutMtu},
      {"originator, ours confirmed again", true, kOursConfirmed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Frees what the previous row left by releasing the blocks directly, with no L2CAP exchange.
    // Every row then starts with an empty table and its connection is handle 1.
    for (tBNEP_CONN &b : bnep_cb.bcb)
      if (b.con_state != BNEP_STATE_IDLE) bnepu_release_bcb(&b);
    g_seen = Seen{};
    // The originator takes its channel number from here. Resetting it puts both roles on kCid, so
    // the steps below serve either.
    g_lower.next_cid = kCid;
    if (c.originator) {
      we_open(kPanu, kNap);
      receive(kCid, f::control_frame(f::setup_rsp(0)));
    } else {
      accept_peer();
    }
    ASSERT_EQ(bcb().con_state, BNEP_STATE_CONNECTED);
    g_seen = Seen{};
    // Removes the frames of the setup, such as the originator's own request, and the lists below
    // are emptied for the same reason: what they hold later comes from the reconfiguration alone.
    take_writes();
    g_lower.sec_checks.clear();
    g_lower.timers_started.clear();
    g_lower.config_rsps.clear();
    if (c.step == kOursConfirmed) {
      tL2CAP_CHNL_CFG ok = hidtest::cfg_result(0);
      l2cap().config_cfm(kCid, &ok);
    } else {
      tL2CAP_CHNL_CFG req = hidtest::cfg_with_mtu(BNEP_MTU_SIZE);
      if (c.step == kPeerWithoutMtu) {
        // A request that changes only the flush timeout. The missing MTU must not be taken as zero
        // and refused as too small.
        req.mtu_present = false;
        req.flush_tout_present = true;
        req.flush_tout = 100;
      }
      l2cap().config_ind(kCid, &req);
      ASSERT_EQ(g_lower.config_rsps.size(), 1u);
      EXPECT_EQ(g_lower.config_rsps[0].second.result, L2CAP_CFG_OK);
    }
    EXPECT_EQ(bcb().con_state, BNEP_STATE_CONNECTED);
    EXPECT_TRUE(g_lower.sec_checks.empty()) << "checked again";
    EXPECT_TRUE(g_lower.timers_started.empty()) << "a timer started";
    EXPECT_EQ(g_seen.states, std::vector<State>{});
    // An unchanged state is not enough: one frame is sent and one received to show that the
    // connection still works both ways.
    const uint8_t d[2] = {1, 2};
    EXPECT_EQ(BNEP_Write(1, kPeer, d, 2, 0x0800, nullptr, false), BNEP_SUCCESS);
    EXPECT_EQ(take_writes(), std::vector<Bytes>{f::compressed(0x0800, {1, 2})});
    receive(kCid, f::compressed(0x0806, {3}));
    EXPECT_EQ(g_seen.up.size(), 1u) << "a frame from the peer was not taken";
  }
}

// ---- Filters ----

TEST_F(BnepTest, ThePeersFilterSetTable) {
  accept_peer();
  const Bytes lo = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x00}, hi = {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF};
  // A protocol range takes 4 bytes and a multicast range 12. So 6 and 13 bytes are no whole number
  // of ranges and get response 2, as does a range that runs backwards, while 24 and 72 bytes are
  // six ranges, one too many, and get 3. The order of rows matters, since they share a connection:
  // refused lists come before the first accepted one of their kind and expect a count of 0, and
  // the empty list then shows that earlier filters are removed.
  struct Case {
    const char *name;
    bool multicast;
    Bytes list;
    uint16_t response;
    uint16_t filters_after;
  } cases[] = {
      {"protocols: 6 bytes", false, {0x08, 0x00, 0x08, 0x00, 0x00, 0x00}, 2, 0},
      {"protocols: 24 bytes", false, f::counting(24), 3, 0},
      {"protocols: an end below its start", false, {0x08, 0x06, 0x08, 0x00}, 2, 0},
      {"protocols: two ranges", false, {0x08, 0x00, 0x08, 0x00, 0x88, 0xB5, 0x88, 0xB5}, 0, 2},
      {"protocols: an empty list", false, {}, 0, 0},
      {"multicast: 13 bytes", true, f::counting(13), 2, 0},
      {"multicast: 72 bytes", true, Bytes(72, 0), 3, 0},
      {"multicast: an end below its start", true, f::cat({hi, lo}), 2, 0},
      {"multicast: one range", true, f::cat({lo, hi}), 0, 1},
      {"multicast: all zeros", true, Bytes(12, 0), 0, BNEP_ALL_MCAST_BLOCKED},
      {"multicast: an empty list", true, {}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_seen = Seen{};
    receive(kCid, f::control_frame(f::filter_set_raw(c.multicast ? 0x05 : 0x03, c.list)));
    const Bytes rsp = c.multicast ? f::mcast_rsp(c.response) : f::filter_rsp(c.response);
    EXPECT_EQ(take_writes(), std::vector<Bytes>{f::control_frame(rsp)});
    EXPECT_EQ(c.multicast ? status().rcvd_mcast_filters : status().rcvd_num_filters, c.filters_after);
    // The user hears only of lists that were accepted, and gets the bytes as the peer sent them. A
    // refused list is a matter between the two stacks.
    const std::vector<Filter> want =
        c.response == 0 ? std::vector<Filter>{{c.multicast, true, 0, c.list}} : std::vector<Filter>{};
    EXPECT_EQ(g_seen.filters, want);
  }
}

TEST_F(BnepTest, OurFiltersTheirAnswersAndRetries) {
  accept_peer();
  const uint16_t start[] = {0x0800, 0x88B5}, end[] = {0x0806, 0x88B5};
  // The arrays hold two entries, so this call counts on the number 6 being refused before they are
  // read.
  EXPECT_EQ(BNEP_SetProtocolFilters(1, 6, start, end), BNEP_TOO_MANY_FILTERS);
  EXPECT_EQ(BNEP_SetProtocolFilters(1, 1, nullptr, end), BNEP_SET_FILTER_FAIL);
  // Handle 8 lies outside the table, while 2 is a valid handle with no connection. The two
  // mistakes give different errors.
  EXPECT_EQ(BNEP_SetProtocolFilters(8, 1, start, end), BNEP_WRONG_HANDLE);
  EXPECT_EQ(BNEP_SetProtocolFilters(2, 1, start, end), BNEP_WRONG_STATE);
  ASSERT_EQ(BNEP_SetProtocolFilters(1, 2, start, end), BNEP_SUCCESS);
  const Bytes set = f::control_frame(f::filter_set({{0x0800, 0x0806}, {0x88B5, 0x88B5}}));
  EXPECT_EQ(take_writes(), std::vector<Bytes>{set});
  // With no answer the same request is sent again, byte for byte. The peer's refusal below then
  // ends the wait and reaches the user as an answer, not as an indication.
  ASSERT_TRUE(fire_timer(&bcb().conn_tle, BNEP_FILTER_SET_TIMEOUT));
  EXPECT_EQ(take_writes(), std::vector<Bytes>{set});
  receive(kCid, f::control_frame(f::filter_rsp(3)));
  EXPECT_EQ(g_seen.filters, (std::vector<Filter>{{false, false, BNEP_SET_FILTER_FAIL, {}}}));
  receive(kCid, f::control_frame(f::filter_rsp(0)));  // not expected any more: dropped
  EXPECT_EQ(g_seen.filters.size(), 1u);

  // Unanswered multicast filters: three more tries, then the connection goes.
  const uint8_t mlo[6] = {0x01, 0, 0x5E, 0, 0, 0}, mhi[6] = {0x01, 0, 0x5E, 0x7F, 0xFF, 0xFF};
  ASSERT_EQ(BNEP_SetMulticastFilters(1, 1, mlo, mhi), BNEP_SUCCESS);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(fire_timer(&bcb().conn_tle, BNEP_FILTER_SET_TIMEOUT));
  EXPECT_EQ(take_writes(), std::vector<Bytes>(4, f::control_frame(f::mcast_set({{addr(mlo), addr(mhi)}}))));
  // The fourth expiry gives up: the first request and three repeats make the four frames above.
  // Unlike a refusal, silence costs the connection.
  ASSERT_TRUE(fire_timer(&bcb().conn_tle, BNEP_FILTER_SET_TIMEOUT));
  EXPECT_EQ(g_seen.states, (std::vector<State>{{1, BNEP_SET_FILTER_FAIL, false}}));
  EXPECT_EQ(g_lower.disconnect_reqs, std::vector<uint16_t>{kCid});
}

TEST_F(BnepTest, WritesMeetThePeersFilters) {
  accept_peer();
  receive(kCid, f::control_frame(f::filter_set({{0x0800, 0x0806}})));
  take_writes();
  const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Tagged payloads: two bytes of tag, the inner type and one byte of data. The filter below must
  // judge 0x8100 frames by the inner type, 0x0800 or 0x86DD.
  const Bytes tag_ip = {0x00, 0x05, 0x08, 0x00, 0x45}, tag_v6 = {0x00, 0x05, 0x86, 0xDD, 0x60};
  const Bytes exthdr = f::ext(0x01, {0xAB});
  // The peer's filter lets 0x0800 to 0x0806 through. A filtered frame is normally refused with
  // BNEP_IGNORE_CMD, but its extensions are still owed to the peer: it then goes out without its
  // payload and with protocol 0, as 82 00 00 01 01 AB. For a tagged frame 0x8100 and the tag stay
  // and the inner type becomes 0. Data too short to find the inner type or the end of the
  // extensions is refused outright.
  struct Case {
    const char *name;
    uint16_t protocol;
    Bytes data;
    bool ext;
    uint8_t result;
    Bytes sent;  // after the header
  } cases[] = {
      {"ARP passes", 0x0806, {1, 2}, false, BNEP_SUCCESS, {0x08, 0x06, 1, 2}},
      {"IPv6 is filtered", 0x86DD, {1, 2}, false, BNEP_IGNORE_CMD, {}},
      {"802.1Q carrying IPv4", 0x8100, tag_ip, false, BNEP_SUCCESS, f::cat({{0x81, 0x00}, tag_ip})},
      {"802.1Q carrying IPv6", 0x8100, tag_v6, false, BNEP_IGNORE_CMD, {}},
      {"802.1Q too short for its inner type", 0x8100, {0x00, 0x05, 0x08}, false, BNEP_IGNORE_CMD, {}},
      {"802.1Q after extensions", 0x8100, f::cat({exthdr, tag_ip}), true, BNEP_SUCCESS,
       f::cat({{0x81, 0x00}, exthdr, tag_ip})},
      {"filtered with extensions: only they go", 0x86DD, f::cat({exthdr, {1, 2}}), true, BNEP_SUCCESS,
       f::cat({{0x00, 0x00}, exthdr})},
      {"filtered 802.1Q with extensions: the tag stays, zeroed", 0x8100, f::cat({exthdr, tag_v6}), true,
       BNEP_SUCCESS, f::cat({{0x81, 0x00}, exthdr, {0x00, 0x05, 0x00, 0x00}})},
      {"extensions that run past the data", 0x86DD, {0x01, 0x09, 0x00}, true, BNEP_IGNORE_CMD, {}},
      {"802.1Q short after its extensions", 0x8100, f::cat({exthdr, {0x00, 0x05, 0x08}}), true, BNEP_IGNORE_CMD,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BNEP_Write(1, kPeer, c.data.data(), static_cast<uint16_t>(c.data.size()), c.protocol, nullptr, c.ext),
              c.result);
    const std::vector<Bytes> w = take_writes();
    if (c.sent.empty()) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(w.size(), 1u);
      // Type 2 is the header with neither address; an extension adds the flag 0x80, giving 0x82.
      EXPECT_EQ(w[0], f::cat({{static_cast<uint8_t>(c.ext ? 0x82 : 0x02)}, c.sent}));
    }
  }
  // All-zero multicast range: every multicast blocked, unicast passes.
  receive(kCid, f::control_frame(f::filter_set_raw(0x05, Bytes(12, 0))));
  take_writes();
  // Protocol 0x0806 passes the protocol filter, so the address alone decides. Broadcast counts as
  // multicast here and is blocked too.
  EXPECT_EQ(BNEP_Write(1, bcast, tag_ip.data(), 2, 0x0806, nullptr, false), BNEP_IGNORE_CMD);
  const uint8_t mcast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  EXPECT_EQ(BNEP_Write(1, mcast, tag_ip.data(), 2, 0x0806, nullptr, false), BNEP_IGNORE_CMD);
  EXPECT_EQ(BNEP_Write(1, kPeer, tag_ip.data(), 2, 0x0806, nullptr, false), BNEP_SUCCESS);
  EXPECT_EQ(take_writes().size(), 1u);
}

// ---- Our frames ----

TEST_F(BnepTest, TheChoiceOfHeaderCompression) {
  accept_peer();
  const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  // An address is left out when the peer can supply it: ours as the source, its own as the
  // destination. This gives type 2 with neither, 3 with the source only, 4 with the destination
  // only and 0 with both, destination first. Naming our own address as the source must give the
  // same header as naming none.
  struct Case {
    const char *name;
    const uint8_t *dst;
    const uint8_t *src;
    bool ext;
    Bytes header;
  } cases[] = {
      {"to the peer from us", kPeer, nullptr, false, {0x02, 0x88, 0xB5}},
      {"to the peer from our own address", kPeer, kLocal, false, {0x02, 0x88, 0xB5}},
      {"to the peer from another", kPeer, other, false, f::cat({{0x03}, addr(other), {0x88, 0xB5}})},
      {"to another from us", other, nullptr, false, f::cat({{0x04}, addr(other), {0x88, 0xB5}})},
      {"to another from another", other, other, false,
       f::cat({{0x00}, addr(other), addr(other), {0x88, 0xB5}})},
      {"extensions flagged", kPeer, nullptr, true, {0x82, 0x88, 0xB5}},
  };
  const Bytes data = {0x00, 0x01, 0xEE};  // an extension of type 0 and length 1 when flagged
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(BNEP_Write(1, c.dst, data.data(), 3, f::kExperimental, c.src, c.ext), BNEP_SUCCESS);
    EXPECT_EQ(take_writes(), std::vector<Bytes>{f::cat({c.header, data})});
  }
}

TEST_F(BnepTest, TheHeaderFindsRoomWithinTheBuffersSize) {
  accept_peer();
  qxtest::DiagRecorder diag;
  // The three-byte header needs space in front of the data. The first buffer has none at either
  // end, the second has 3000 spare bytes behind the data and the third has 30 in front.
  struct Case {
    const char *name;
    uint16_t pool;
    uint16_t offset;
  } cases[] = {{"filled to its pool's size", 1, 0}, {"room to move up", 3, 0}, {"room in front", 1, 30}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto *p = static_cast<BT_HDR *>(GKI_getpoolbuf(static_cast<uint8_t>(c.pool)));
    ASSERT_NE(p, nullptr);
    // Fills the buffer from the offset to the very end of its pool size, apart from the spare
    // bytes of pool 3, so moving the data up in a full buffer would run over its end.
    const uint16_t len = static_cast<uint16_t>(GKI_get_pool_bufsize(static_cast<uint8_t>(c.pool)) - sizeof(BT_HDR) -
                                               c.offset - (c.pool == 3 ? 3000 : 0));
    memset(p, 0, sizeof(BT_HDR));
    p->offset = c.offset;
    p->len = len;
    // A running pattern, so data that was moved by a wrong amount or cut short does not compare
    // equal.
    for (uint16_t i = 0; i < len; i++) p->data[c.offset + i] = static_cast<uint8_t>(i);
    ASSERT_EQ(BNEP_WriteBuf(1, kPeer, p, f::kExperimental, nullptr, false), BNEP_SUCCESS);
    const std::vector<Bytes> w = take_writes();  // the fake frees it, checking its guard
    ASSERT_EQ(w.size(), 1u);
    Bytes want = {0x02, 0x88, 0xB5};
    for (uint16_t i = 0; i < len; i++) want.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(w[0], want);
  }
  EXPECT_EQ(diag.count(0x104), 0u) << "a buffer's guard was overwritten";
}

// While the channel is congested frames are queued, up to twenty. The limit holds for control
// frames as well, so the answer to the peer's filter request is dropped and the depth stays at 20.
TEST_F(BnepTest, CongestionQueuesTwentyAndFlushes) {
  accept_peer();
  l2cap().congestion_status(kCid, true);
  EXPECT_EQ(g_seen.flow, std::vector<uint8_t>{BNEP_TX_FLOW_OFF});
  const uint8_t d[2] = {1, 2};
  for (int i = 0; i < 20; i++) ASSERT_EQ(BNEP_Write(1, kPeer, d, 2, 0x0800, nullptr, false), BNEP_SUCCESS);
  EXPECT_EQ(BNEP_Write(1, kPeer, d, 2, 0x0800, nullptr, false), BNEP_Q_SIZE_EXCEEDED);
  receive(kCid, f::control_frame(f::filter_set({})));  // its answer is the 21st buffer: dropped
  EXPECT_EQ(status().xmit_q_depth, 20);
  EXPECT_TRUE(take_writes().empty());
  // Relief reports the flow as on and sends the whole queue at once. The twenty frames are alike,
  // so this checks their number and content, not their order.
  l2cap().congestion_status(kCid, false);
  EXPECT_EQ(g_seen.flow, (std::vector<uint8_t>{BNEP_TX_FLOW_OFF, BNEP_TX_FLOW_ON}));
  EXPECT_EQ(take_writes(), std::vector<Bytes>(20, Bytes{0x02, 0x08, 0x00, 1, 2}));
  EXPECT_EQ(status().xmit_q_depth, 0);
}

// Handles 0 and 8 fall outside the table and are wrong handles; handle 1 exists but is idle, which
// is a wrong state.
TEST_F(BnepTest, WritesWithoutAConnection) {
  const uint8_t d[2] = {1, 2};
  EXPECT_EQ(BNEP_Write(1, kPeer, d, 2, 0x0800, nullptr, false), BNEP_WRONG_STATE);
  EXPECT_EQ(BNEP_Write(0, kPeer, d, 2, 0x0800, nullptr, false), BNEP_WRONG_HANDLE);
  EXPECT_EQ(BNEP_Write(8, kPeer, d, 2, 0x0800, nullptr, false), BNEP_WRONG_HANDLE);
  accept_peer();
  // One byte more than the largest payload accepted, on a working connection, so that size is the
  // only reason to refuse.
  Bytes big(BNEP_MTU_SIZE + 1, 0);
  EXPECT_EQ(BNEP_Write(1, kPeer, big.data(), static_cast<uint16_t>(big.size()), 0x0800, nullptr, false),
            BNEP_MTU_EXCEDED);
  ASSERT_EQ(BNEP_Disconnect(1), BNEP_SUCCESS);
  // A second disconnect calls the freed handle wrong, whereas a write to it, as below, reports a
  // wrong state.
  EXPECT_EQ(BNEP_Disconnect(1), BNEP_WRONG_HANDLE);
  // The released block still names its old channel: nothing may go there.
  EXPECT_EQ(BNEP_Write(1, kPeer, d, 2, 0x0800, nullptr, false), BNEP_WRONG_STATE);
  EXPECT_EQ(BNEP_SetProtocolFilters(1, 0, nullptr, nullptr), BNEP_WRONG_STATE);
  EXPECT_TRUE(take_writes().empty());
}

TEST_F(BnepTest, LinkLossGivesResult1) {
  accept_peer();
  // False means that L2CAP wants no confirmation, hence no disconnect response below. The user is
  // still told, and the block is freed.
  l2cap().disconnect_ind(kCid, false);
  EXPECT_EQ(g_seen.states, (std::vector<State>{{1, BNEP_CONN_DISCONNECTED, false}}));
  EXPECT_TRUE(g_lower.disconnect_rsps.empty());
  EXPECT_EQ(bcb().con_state, BNEP_STATE_IDLE);
}

// The filter request travels in an extension of the setup request and is held while the user
// decides. Both are answered after the user's yes, the setup first, and the filter is then in
// force.
TEST_F(BnepTest, TheSetupsExtensionsWaitForTheAnswer) {
  peer_opens(kCid);
  receive(kCid, f::control_frame(f::setup_req16(kNap, kPanu), f::ext(0x00, f::filter_set({{0x0800, 0x0806}}))));
  EXPECT_TRUE(take_writes().empty());
  ASSERT_EQ(BNEP_ConnectResp(1, BNEP_SUCCESS), BNEP_SUCCESS);
  EXPECT_EQ(take_writes(), (std::vector<Bytes>{f::control_frame(f::setup_rsp(0)), f::control_frame(f::filter_rsp(0))}));
  EXPECT_EQ(status().rcvd_num_filters, 1);
}

TEST_F(BnepTest, ThePollReadsTheAddressUntilItIsKnown) {
  ASSERT_TRUE(fire_timer(&bnep_cb.bnep_tle, BNEP_POLL_TIMEOUT));  // device down: polled again
  EXPECT_EQ(BNEP_GetMyBdAddr(), nullptr);
  g_device_up = true;
  // Counted from here because earlier rounds have started the timer too. The round that reads the
  // address starts it once more, and the round after finds the address known and lets it stop.
  const size_t started = g_lower.timers_started.size();
  ASSERT_TRUE(fire_timer(&bnep_cb.bnep_tle, BNEP_POLL_TIMEOUT));
  ASSERT_NE(BNEP_GetMyBdAddr(), nullptr);
  EXPECT_EQ(addr(BNEP_GetMyBdAddr()), addr(kLocal));
  EXPECT_EQ(g_lower.timers_started.size(), started + 1);  // one more round, which ends it
  bnep_process_timeout(&bnep_cb.bnep_tle);
  EXPECT_EQ(g_lower.timers_started.size(), started + 1);
}

TEST_F(BnepTest, ConnectRefusals) {
  // a and b4 are valid sizes that differ from each other, 2 and 4; bad has equal sizes on both
  // sides, but 3 is no UUID size. Both pairs are refused for their size.
  const tSDP_UUID_VAL a = uuid16(kPanu), b4 = {4, {}}, bad = {3, {}};
  uint16_t h = 0;
  EXPECT_EQ(BNEP_Connect(kPeer, &a, &b4, &h), BNEP_CONN_FAILED_UUID_SIZE);
  EXPECT_EQ(BNEP_Connect(kPeer, &bad, &bad, &h), BNEP_CONN_FAILED_UUID_SIZE);
  g_lower.refuse_connect = true;
  EXPECT_EQ(BNEP_Connect(kPeer, &a, &a, &h), BNEP_CONN_FAILED);
  // A refused channel is reported through the callback as well as by the return value, with the
  // handle that had been set aside.
  EXPECT_EQ(g_seen.states, (std::vector<State>{{1, BNEP_CONN_FAILED, false}}));
  g_lower.refuse_connect = false;
  ASSERT_EQ(BNEP_Connect(kPeer, &a, &a, &h), BNEP_SUCCESS);
  EXPECT_EQ(BNEP_Connect(kPeer, &a, &a, &h), BNEP_WRONG_STATE);  // connecting
  BNEP_Deregister();
  EXPECT_EQ(BNEP_Connect(kPeer, &a, &a, &h), BNEP_WRONG_STATE);
  // Registers again so that the deregistration in TearDown() has something to undo.
  ASSERT_EQ(BNEP_Register(&kReg), BNEP_SUCCESS);
}

}  // namespace
}  // namespace bneptest
