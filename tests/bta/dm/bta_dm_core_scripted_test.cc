// The device manager's core on a scripted controller, its decisions read
// from the commands the controller receives: the disable timings, the role
// manager's Switch Role commands and desired role, the modules' link
// policy, the link-event kinds, and a lost link-down followed by a full
// list of new links.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "btm_int.h"
#include "dm_world.h"
#include "l2c_int.h"

namespace acltest {
namespace {

std::string addr_params(int i) {
  Bytes b;
  put_addr(b, dm_peer(i));
  return hex(b);
}
std::string switch_to_master(int i) { return "080b: " + addr_params(i) + " 00"; }

std::vector<uint8_t> events_of(const std::vector<DmSecEvent> &log) {
  std::vector<uint8_t> out;
  for (const DmSecEvent &e : log) out.push_back(e.event);
  return out;
}

bool is_opcode(uint16_t op, std::initializer_list<uint16_t> ops) {
  for (uint16_t o : ops)
    if (o == op) return true;
  return false;
}

class DmCoreScripted : public DmWorld {
 protected:
  uint8_t desired_role() {
    uint8_t role = 0xFF;
    rig_.run([&] { role = l2cb.preferred_role; });
    return role;
  }
  bool listed(int i) {
    bool up = false;
    rig_.run([&] { up = BTA_DmGetConnectionState(dm_peer(i)); });
    return up;
  }
  void policy(uint8_t status, uint8_t id, uint8_t bits, int i) {
    rig_.run([=] {
      BD_ADDR peer;
      memcpy(peer, dm_peer(i), BD_ADDR_LEN);
      if (status == BTA_SYS_PLCY_SET)
        bta_sys_set_policy(id, bits, peer);
      else
        bta_sys_clear_policy(id, bits, peer);
    });
  }
};

/* ---- Disable ---- */

struct DisableCase {
  const char *name;
  int links;      // heard by the device manager
  bool unheard;   // one link the device list does not know
  int drop_at_ms; // -1: never
  std::vector<std::pair<int, std::string>> want;  // time, what happened
};

void PrintTo(const DisableCase &c, std::ostream *os) { *os << c.name; }

class DmDisableTiming : public DmCoreScripted, public ::testing::WithParamInterface<DisableCase> {};

TEST_P(DmDisableTiming, Timeline) {
  const DisableCase &c = GetParam();
  connect(c.links);
  if (c.unheard) connect_unheard(1);
  DmSecRecord::take();
  take_messages();
  rig_.run([] { ASSERT_EQ(BTA_DisableBluetooth(), BTA_SUCCESS); });
  const auto keep = [](uint16_t op) { return op == 0x0406; };  // Disconnect
  settle(keep);
  std::vector<std::pair<int, std::string>> got;
  for (int now = 100; now <= 8000; now += 100) {
    after(100);
    if (now == c.drop_at_ms) {
      disconnected(0);
      got.push_back({now, "link down"});
    }
    for (const std::string &cmd : settle(keep)) got.push_back({now, cmd});
    for (uint16_t m : take_messages())
      if (m == BTA_SYS_API_DISABLE_EVT) got.push_back({now, "hardware off asked"});
    for (const DmSecEvent &e : DmSecRecord::take())
      if (e.event == BTA_DM_DISABLE_EVT) got.push_back({now, "BTA_DM_DISABLE_EVT"});
  }
  EXPECT_EQ(got, c.want);
  bool disabling = true;
  rig_.run([&] { disabling = bta_dm_cb.disabling; });
  EXPECT_FALSE(disabling) << "no disable left pending";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DmDisableTiming,
    ::testing::Values(
        DisableCase{"NoLinksHardwareOffAfter200ms", 0, false, -1,
                    {{200, "hardware off asked"}, {200, "BTA_DM_DISABLE_EVT"}}},
        DisableCase{"ALinkDroppingAt2sEndsAfter1000msFromTheDrop", 1, false, 2000,
                    {{2000, "link down"}, {3000, "hardware off asked"}, {3000, "BTA_DM_DISABLE_EVT"}}},
        DisableCase{"ALinkThatNeverDropsIsRemovedAt5sTheEventAt6500ms", 1, false, -1,
                    {{5000, "0406: 42 00 13"}, {6500, "BTA_DM_DISABLE_EVT"}}},
        DisableCase{"LinksTheListDoesNotKnowEndAt5s", 0, true, -1, {{5000, "BTA_DM_DISABLE_EVT"}}}),
    [](const ::testing::TestParamInfo<DisableCase> &info) { return info.param.name; });

/* ---- Roles ---- */

struct RoleCase {
  const char *name;
  int peers;
  bool av_busy;  // an A2DP stream on peer 0 streams before the last link comes up
  // When the last link comes up; the first peer is the one link this side
  // took as slave, the later ones were accepted as master.
  std::vector<std::string> switches;
  uint8_t desired;
};

void PrintTo(const RoleCase &c, std::ostream *os) { *os << c.name; }

class DmRoleTable : public DmCoreScripted, public ::testing::WithParamInterface<RoleCase> {};

TEST_P(DmRoleTable, SwitchRoleCommands) {
  const RoleCase &c = GetParam();
  const auto keep = [](uint16_t op) { return op == 0x080B; };
  std::vector<std::string> before;
  for (int i = 0; i + 1 < c.peers; ++i) {
    bring_up_incoming(dm_peer(i), dm_handle(i));
    for (const std::string &cmd : settle(keep)) before.push_back(cmd);
  }
  if (c.av_busy) {
    report(BTA_SYS_CONN_OPEN, BTA_ID_AV, 0, 0);
    report(BTA_SYS_CONN_BUSY, BTA_ID_AV, 0, 0);
  }
  for (const std::string &cmd : settle(keep)) before.push_back(cmd);
  EXPECT_EQ(before, std::vector<std::string>{}) << "fewer peers: nobody is switched";
  bring_up_incoming(dm_peer(c.peers - 1), dm_handle(c.peers - 1));
  EXPECT_EQ(settle(keep), c.switches);
  EXPECT_EQ(desired_role(), c.desired);
  uint8_t role = 0xFF;
  rig_.run([&] { BTM_GetRole(dm_peer(0), &role); });
  EXPECT_EQ(role, c.peers > 2 ? BTM_ROLE_MASTER : BTM_ROLE_SLAVE) << "the first peer's link";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DmRoleTable,
    ::testing::Values(
        RoleCase{"ThreePeersWithABusyStreamAreSwitchedToMaster", 3, true,
                 {switch_to_master(0)}, BTM_ROLE_MASTER},
        RoleCase{"TwoPeersWithABusyStreamAreNot", 2, true, {}, BTM_ROLE_SLAVE},
        RoleCase{"ThreePeersWithoutAStreamAreSwitchedTheDesiredRoleStaysSlave", 3, false,
                 {switch_to_master(0)}, BTM_ROLE_SLAVE}),
    [](const ::testing::TestParamInfo<RoleCase> &info) { return info.param.name; });

// The first peer is the one link this side took as slave; the later ones
// were accepted as master already.
struct VersionCase {
  const char *name;
  uint16_t sub_version;
  bool delayed;
};
void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

class DmRoleSwitchBlacklist : public DmCoreScripted, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(DmRoleSwitchBlacklist, SwitchedAfter500msOrAtOnce) {
  const VersionCase &c = GetParam();
  const auto keep = [](uint16_t op) { return op == 0x080B; };
  bring_up_incoming(dm_peer(0), dm_handle(0));
  // LMP version 4, manufacturer 15.
  rig_.event(version_complete(0x00, dm_handle(0), 4, 15, c.sub_version));
  settle();
  bring_up_incoming(dm_peer(1), dm_handle(1));
  EXPECT_EQ(settle(keep), std::vector<std::string>{});
  bring_up_incoming(dm_peer(2), dm_handle(2));
  const std::vector<std::string> at_link_up = settle(keep);
  after(400);
  const std::vector<std::string> at_400ms = settle(keep);
  after(100);
  const std::vector<std::string> at_500ms = settle(keep);
  const std::vector<std::string> none, switched = {switch_to_master(0)};
  EXPECT_EQ(at_link_up, c.delayed ? none : switched);
  EXPECT_EQ(at_400ms, none);
  EXPECT_EQ(at_500ms, c.delayed ? switched : none);
}

INSTANTIATE_TEST_SUITE_P(Cases, DmRoleSwitchBlacklist,
                         ::testing::Values(VersionCase{"SubVersionWithBit0x2000", 0x2345, true},
                                           VersionCase{"SubVersionWithoutIt", 0x1FFF, false}),
                         [](const ::testing::TestParamInfo<VersionCase> &info) { return info.param.name; });

TEST_F(DmCoreScripted, NoPeerLeftDesiresSlave) {
  connect(3);
  report(BTA_SYS_CONN_OPEN, BTA_ID_AV, 0, 0);
  report(BTA_SYS_CONN_BUSY, BTA_ID_AV, 0, 0);
  settle();
  ASSERT_EQ(desired_role(), BTM_ROLE_MASTER);
  for (int i = 0; i < 3; ++i) {
    disconnected(i);
    settle();
  }
  EXPECT_EQ(desired_role(), BTM_ROLE_SLAVE);
}

/* ---- Link policy of the modules ---- */

TEST_F(DmCoreScripted, PolicySetAndClearReachTheLinkClearingSniffMakesItActive) {
  const auto keep = [](uint16_t op) { return is_opcode(op, {0x080D, 0x0803, 0x0804}); };
  connect(1);
  report(BTA_SYS_CONN_OPEN, BTA_ID_HF_CLIENT, 0, 0);
  after(7700);
  ASSERT_EQ(settle(keep).size(), 1u) << "sniff asked";
  mode_change_to(0, BTM_PM_MD_SNIFF);
  settle();
  // The controller has no hold or park: the policy keeps role switch and
  // sniff at most.
  policy(BTA_SYS_PLCY_CLR, BTA_ID_AV, BTM_LINK_POLICY_HOLD, 0);
  EXPECT_EQ(settle(keep), (std::vector<std::string>{"080d: " + dm_handle_text(0) + " 05 00"}))
      << "hold is no power mode: the link stays in sniff";
  policy(BTA_SYS_PLCY_CLR, BTA_ID_AV, BTM_LINK_POLICY_SNIFF, 0);
  EXPECT_EQ(settle(keep),
            (std::vector<std::string>{"080d: " + dm_handle_text(0) + " 01 00", "0804: " + dm_handle_text(0)}));
  mode_change_to(0, BTM_PM_MD_ACTIVE);
  settle();
  policy(BTA_SYS_PLCY_SET, BTA_ID_AV, BTM_LINK_POLICY_SNIFF, 0);
  EXPECT_EQ(settle(keep), (std::vector<std::string>{"080d: " + dm_handle_text(0) + " 05 00"}));
  connect_unheard(1);
  policy(BTA_SYS_PLCY_SET, BTA_ID_AV, BTM_LINK_POLICY_SNIFF, 1);
  EXPECT_EQ(settle(keep), std::vector<std::string>{}) << "a peer the list does not know";
}

TEST_F(DmCoreScripted, RoleSwitchComesBackToTheDefaultPolicyOnlyWhenBothModulesWithdrew) {
  const auto keep = [](uint16_t op) { return op == 0x080F; };
  rig_.run([] {
    bta_sys_clear_default_policy(BTA_ID_AV, BTM_LINK_POLICY_SWITCH);
    bta_sys_clear_default_policy(BTA_ID_HF_CLIENT, BTM_LINK_POLICY_SWITCH);
    bta_sys_set_default_policy(BTA_ID_AV, BTM_LINK_POLICY_SWITCH);
  });
  EXPECT_EQ(settle(keep), (std::vector<std::string>{"080f: 04 00", "080f: 04 00"}));
  rig_.run([] { bta_sys_set_default_policy(BTA_ID_HF_CLIENT, BTM_LINK_POLICY_SWITCH); });
  EXPECT_EQ(settle(keep), (std::vector<std::string>{"080f: 05 00"}));
}

/* ---- Link events ---- */

BD_ADDR g_collision;
int g_collisions = 0;
void on_collision(tBTA_SYS_CONN_STATUS, uint8_t, uint8_t, BD_ADDR peer) {
  memcpy(g_collision, peer, BD_ADDR_LEN);
  ++g_collisions;
}

TEST_F(DmCoreScripted, LinkEventKinds) {
  connect(1);
  std::vector<DmSecEvent> log = DmSecRecord::take();
  ASSERT_EQ(events_of(log), (std::vector<uint8_t>{BTA_DM_LINK_UP_EVT, BTA_DM_BUSY_LEVEL_EVT}));
  EXPECT_EQ(memcmp(log[0].data.link_up.bd_addr, dm_peer(0), BD_ADDR_LEN), 0);
  EXPECT_EQ(log[1].data.busy_level.level, 1);

  // A role change is reported for a listed peer only.
  connect_unheard(1);
  DmSecRecord::take();
  rig_.event(role_change(0x00, dm_peer(1), BTM_ROLE_MASTER));
  settle();
  EXPECT_EQ(events_of(DmSecRecord::take()), std::vector<uint8_t>{});
  rig_.event(role_change(0x00, dm_peer(0), BTM_ROLE_MASTER));
  settle();
  log = DmSecRecord::take();
  ASSERT_EQ(events_of(log), (std::vector<uint8_t>{BTA_DM_ROLE_CHG_EVT}));
  EXPECT_EQ(log[0].data.role_chg.new_role, BTM_ROLE_MASTER);

  // A collision reaches the modules registered for it.
  g_collisions = 0;
  rig_.run([] {
    bta_sys_collision_register(BTA_ID_AV, on_collision);
    btm_acl_notif_conn_collision(dm_peer(1));
  });
  settle();
  EXPECT_EQ(g_collisions, 1);
  EXPECT_EQ(memcmp(g_collision, dm_peer(1), BD_ADDR_LEN), 0);

  disconnected(0, 0x16);
  settle();
  log = DmSecRecord::take();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].event, BTA_DM_LINK_DOWN_EVT);
  EXPECT_EQ(log[0].data.link_down.status, 0x16);
  EXPECT_FALSE(listed(0));
}

TEST_F(DmCoreScripted, ALinkDownLostForWantOfABufferThenSevenNewLinks) {
  connect(BTA_DM_NUM_PEER_DEVICE);
  // Peer 0's link-down finds no buffer for its message: every buffer is
  // taken but one, which the controller's event itself takes.
  std::vector<void *> hoard;
  while (void *p = GKI_getbuf(1)) hoard.push_back(p);
  ASSERT_FALSE(hoard.empty());
  GKI_freebuf(hoard.front());
  hoard.erase(hoard.begin());
  disconnected(0);
  for (void *p : hoard) GKI_freebuf(p);
  settle();
  EXPECT_TRUE(listed(0)) << "the device manager never heard of the drop";
  for (int i = 1; i < BTA_DM_NUM_PEER_DEVICE; ++i) {
    disconnected(i);
    settle();
  }
  DmSecRecord::take();
  for (int i = 0; i < BTA_DM_NUM_PEER_DEVICE; ++i) {
    const int peer = BTA_DM_NUM_PEER_DEVICE + i;
    bring_up_incoming(dm_peer(peer), dm_handle(peer));
    settle();
  }
  int link_ups = 0;
  for (const DmSecEvent &e : DmSecRecord::take()) link_ups += e.event == BTA_DM_LINK_UP_EVT;
  EXPECT_EQ(link_ups, BTA_DM_NUM_PEER_DEVICE) << "each new link is reported through the intact callback";
  for (int i = 0; i + 1 < BTA_DM_NUM_PEER_DEVICE; ++i) EXPECT_TRUE(listed(BTA_DM_NUM_PEER_DEVICE + i));
  EXPECT_FALSE(listed(2 * BTA_DM_NUM_PEER_DEVICE - 1)) << "no room left for the last one";
  bool intact = false;
  rig_.run([&] { intact = bta_dm_cb.p_sec_cback == DmSecRecord::callback; });
  EXPECT_TRUE(intact) << "nothing written past the list";
}

}  // namespace
}  // namespace acltest
