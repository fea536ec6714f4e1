// ctest: WRAP=BTM_SwitchRole,L2CA_SetDesireRole,BTM_SetLinkPolicy,BTM_SetDefaultLinkPolicy,BTM_ReadRemoteVersion,BTM_ReadLocalFeatures,BTM_ReadRemoteFeatures,BTM_GetNumAclLinks,bta_sys_start_timer,bta_sys_stop_timer,bta_sys_sendmsg,BTM_SecDeleteDevice,BTM_IsAclConnectionUp,BTM_ReadRemoteDeviceName,btm_remove_acl,btm_get_acl_disc_reason_code,L2CA_SetIdleTimeoutByBdAddr,BTM_SetDiscoverability,BTM_SetConnectability,bta_sys_disable,bta_sys_notify_role_chg,bta_sys_notify_collision,bta_sys_remove_uuid,BTM_SetPowerMode,BTM_PmRegister
// The device manager's core, each decision against the link manager calls
// it makes: the device list and its link events, the role manager, the
// modules' link policy, the disable timings, and the security upcalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_inq_api.h"
#include "btm_link_api.h"
#include "btm_sec_api.h"
#include "gki.h"
#include "log_capture.h"
#include "standin_calls.h"

namespace {

// What the device manager did, in order: "SwitchRole aa", "DesireRole 0", ...
std::vector<std::string> g_log;

struct Link {
  uint8_t lmp_version = 0;
  uint16_t manufacturer = 0;
  uint16_t sub_version = 0;
  bool up = true;
  uint8_t features[8] = {};
};
std::map<uint8_t, Link> g_links;  // by the last address byte
uint16_t g_num_acl = 0;
uint8_t g_disc_reason = 0x13;
bool g_delete_ok = true;
uint8_t g_name_result = BTM_CMD_STARTED;
tBTM_REPLY_CB *g_name_cb = nullptr;
uint8_t g_local_features[8] = {};

struct Timer {
  GKI_TIMER_ENTRY *tle;
  int32_t ms;
};
std::vector<Timer> g_timers;  // running ones
std::vector<BT_HDR *> g_posted;

std::string hex(uint8_t v) {
  char t[8];
  snprintf(t, sizeof t, "%02x", v);
  return t;
}

}  // namespace

extern "C" {
tBTM_RESULT __wrap_BTM_SwitchRole(const BD_ADDR a, uint8_t role, tBTM_REPLY_CB *) {
  g_log.push_back("SwitchRole " + hex(a[5]) + " " + std::to_string(role));
  return BTM_CMD_STARTED;
}
uint8_t __wrap_L2CA_SetDesireRole(uint8_t role) {
  g_log.push_back("DesireRole " + std::to_string(role));
  return role;
}
tBTM_RESULT __wrap_BTM_SetLinkPolicy(const BD_ADDR a, uint16_t *settings) {
  g_log.push_back("SetLinkPolicy " + hex(a[5]) + " " + std::to_string(*settings));
  return BTM_CMD_STARTED;
}
void __wrap_BTM_SetDefaultLinkPolicy(uint16_t settings) { g_log.push_back("SetDefaultLinkPolicy " + std::to_string(settings)); }
tBTM_RESULT __wrap_BTM_ReadRemoteVersion(const BD_ADDR a, uint8_t *v, uint16_t *m, uint16_t *s) {
  auto it = g_links.find(a[5]);
  if (it == g_links.end()) return BTM_UNKNOWN_ADDR;
  *v = it->second.lmp_version;
  *m = it->second.manufacturer;
  *s = it->second.sub_version;
  return BTM_SUCCESS;
}
uint8_t *__wrap_BTM_ReadLocalFeatures(void) { return g_local_features; }
uint8_t *__wrap_BTM_ReadRemoteFeatures(const BD_ADDR a) {
  auto it = g_links.find(a[5]);
  return it == g_links.end() ? nullptr : it->second.features;
}
uint16_t __wrap_BTM_GetNumAclLinks(void) { return g_num_acl; }
void __wrap_bta_sys_start_timer(GKI_TIMER_ENTRY *tle, uint16_t, int32_t ms) {
  for (Timer &t : g_timers)
    if (t.tle == tle) {
      t.ms = ms;
      return;
    }
  g_timers.push_back({tle, ms});
}
void __wrap_bta_sys_stop_timer(GKI_TIMER_ENTRY *tle) {
  std::erase_if(g_timers, [tle](const Timer &t) { return t.tle == tle; });
}
void __wrap_bta_sys_sendmsg(void *p_msg) { g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }
bool __wrap_BTM_SecDeleteDevice(const BD_ADDR a) {
  g_log.push_back("SecDeleteDevice " + hex(a[5]));
  return g_delete_ok;
}
bool __wrap_BTM_IsAclConnectionUp(const BD_ADDR a, uint8_t transport) {
  auto it = g_links.find(a[5]);
  return transport == BT_TRANSPORT_BR_EDR && it != g_links.end() && it->second.up;
}
tBTM_RESULT __wrap_BTM_ReadRemoteDeviceName(const uint8_t *a, tBTM_REPLY_CB *cb, uint8_t) {
  g_log.push_back("ReadRemoteDeviceName " + hex(a[5]));
  if (g_name_result == BTM_CMD_STARTED) g_name_cb = cb;
  return g_name_result;
}
tBTM_RESULT __wrap_btm_remove_acl(const BD_ADDR a, uint8_t) {
  g_log.push_back("remove_acl " + hex(a[5]));
  return BTM_CMD_STARTED;
}
uint8_t __wrap_btm_get_acl_disc_reason_code(void) { return g_disc_reason; }
bool __wrap_L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR, uint16_t timeout, uint8_t transport) {
  g_log.push_back("SetIdleTimeout " + std::to_string(timeout) + " " + std::to_string(transport));
  return true;
}
tBTM_RESULT __wrap_BTM_SetDiscoverability(uint16_t mode, uint16_t, uint16_t) {
  g_log.push_back("SetDiscoverability " + std::to_string(mode));
  return BTM_SUCCESS;
}
tBTM_RESULT __wrap_BTM_SetConnectability(uint16_t mode, uint16_t, uint16_t) {
  g_log.push_back("SetConnectability " + std::to_string(mode));
  return BTM_SUCCESS;
}
void __wrap_bta_sys_disable(tBTA_SYS_HW_MODULE module) { g_log.push_back("sys_disable " + std::to_string(module)); }
void __wrap_bta_sys_notify_role_chg(BD_ADDR a, uint8_t role, uint8_t status) {
  g_log.push_back("notify_role_chg " + hex(a[5]) + " " + std::to_string(role) + " " + std::to_string(status));
}
void __wrap_bta_sys_notify_collision(BD_ADDR a) { g_log.push_back("notify_collision " + hex(a[5])); }
void __wrap_bta_sys_remove_uuid(uint16_t uuid) { g_log.push_back("remove_uuid " + std::to_string(uuid)); }
tBTM_RESULT __wrap_BTM_SetPowerMode(uint8_t, const BD_ADDR a, const tBTM_PM_SETTINGS *p_mode) {
  g_log.push_back("SetPowerMode " + hex(a[5]) + " " + std::to_string(p_mode->mode));
  return BTM_CMD_STARTED;
}
tBTM_RESULT __wrap_BTM_PmRegister(uint8_t mask, uint8_t *p_pm_id, tBTM_PM_NOTIFY *) {
  g_log.push_back("PmRegister " + std::to_string(mask) + " " + std::to_string(*p_pm_id));
  return BTM_SUCCESS;
}
}

namespace {

// One event the security callback received, with the fields that tell it.
struct Sec {
  uint8_t event;
  tBTA_DM_SEC data;
};
std::vector<Sec> g_sec;
void sec_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  Sec s{event, {}};
  if (p_data != nullptr) s.data = *p_data;
  g_sec.push_back(s);
}
std::vector<uint8_t> sec_events() {
  std::vector<uint8_t> out;
  for (const Sec &s : g_sec) out.push_back(s.event);
  return out;
}

void addr(BD_ADDR a, uint8_t last) {
  const BD_ADDR base = {0x00, 0x1A, 0x7D, 0xDA, 0x71, last};
  memcpy(a, base, BD_ADDR_LEN);
}

const tBTM_SEC_APP_CBACKS &test_sec() { return bta_security; }

class DmCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    reset();
  }
  void reset() {
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
    bta_dm_cb = tBTA_DM_CB{};
    bta_dm_search_cb = tBTA_DM_SEARCH_CB{};
    bta_dm_conn_srvcs = tBTA_DM_CONNECTED_SRVCS{};
    bta_dm_cb.p_sec_cback = sec_cback;
    bta_dm_cb.cur_policy = p_bta_dm_cfg->policy_settings;
    g_log.clear();
    g_links.clear();
    g_timers.clear();
    g_sec.clear();
    g_num_acl = 0;
    g_delete_ok = true;
    g_name_result = BTM_CMD_STARTED;
    g_name_cb = nullptr;
    memset(g_local_features, 0, sizeof g_local_features);
    standin_calls_clear();
  }
  void TearDown() override {
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
    GKI_shutdown();
  }

  // A link event as the link manager reports it, through the device
  // manager's own message.
  void link_event(const tBTM_LINK_EVENT &e) {
    bta_dm_bl_change_cback(&e);
    ASSERT_FALSE(g_posted.empty());
    BT_HDR *p = g_posted.back();
    g_posted.pop_back();
    ASSERT_EQ(p->event, BTA_DM_ACL_CHANGE_EVT);
    bta_dm_sm_execute(p);
    GKI_freebuf(p);
  }
  void link_up(uint8_t last) {
    BD_ADDR a;
    addr(a, last);
    g_links.try_emplace(last);
    ++g_num_acl;
    tBTM_LINK_EVENT e{};
    e.conn.event = BTM_BL_CONN_EVT;
    e.conn.p_bda = a;
    link_event(e);
  }
  void link_down(uint8_t last) {
    BD_ADDR a;
    addr(a, last);
    g_links.erase(last);
    --g_num_acl;
    tBTM_LINK_EVENT e{};
    e.discn.event = BTM_BL_DISCN_EVT;
    e.discn.p_bda = a;
    link_event(e);
  }
  // Runs the timer entry's expiry as the system manager does.
  void expire(GKI_TIMER_ENTRY *tle) {
    __wrap_bta_sys_stop_timer(tle);
    tle->p_cback(tle);
  }
  int32_t timer_ms(const GKI_TIMER_ENTRY *tle) const {
    for (const Timer &t : g_timers)
      if (t.tle == tle) return t.ms;
    return -1;
  }
  std::vector<uint16_t> posted_events() const {
    std::vector<uint16_t> out;
    for (const BT_HDR *p : g_posted) out.push_back(p->event);
    return out;
  }
};

/* ---- Device list and link events ---- */

TEST_F(DmCore, LinkUpAndDownFollowTheListAndReportTheReason) {
  g_local_features[5] = 0x02;
  g_links[0x01].features[5] = 0x02;  // both sides support sniff subrating
  link_up(0x01);
  link_up(0x02);
  BD_ADDR a1, a2;
  addr(a1, 0x01);
  addr(a2, 0x02);
  ASSERT_EQ(bta_dm_cb.device_list.count, 2);
  EXPECT_TRUE(BTA_DmGetConnectionState(a1));
  EXPECT_TRUE(BTA_DmUseSsr(a1));
  EXPECT_FALSE(BTA_DmUseSsr(a2));
  EXPECT_EQ(bta_dm_find_peer_device(a2)->link_policy, p_bta_dm_cfg->policy_settings);
  g_disc_reason = 0x13;
  link_down(0x01);
  EXPECT_FALSE(BTA_DmGetConnectionState(a1));
  EXPECT_TRUE(BTA_DmGetConnectionState(a2));
  ASSERT_EQ(bta_dm_cb.device_list.count, 1);
  EXPECT_EQ(memcmp(bta_dm_cb.device_list.peer_device[0].peer_bdaddr, a2, BD_ADDR_LEN), 0) << "later record moved down";
  EXPECT_EQ(sec_events(), (std::vector<uint8_t>{BTA_DM_LINK_UP_EVT, BTA_DM_LINK_UP_EVT, BTA_DM_LINK_DOWN_EVT}));
  EXPECT_EQ(g_sec.back().data.link_down.status, 0x13);
  EXPECT_EQ(memcmp(g_sec.back().data.link_down.bd_addr, a1, BD_ADDR_LEN), 0);
}

TEST_F(DmCore, LinkDownOfAnUnpairingPeerReportsTheUnpairing) {
  link_up(0x01);
  BD_ADDR a;
  addr(a, 0x01);
  bta_dm_find_peer_device(a)->conn_state = BTA_DM_UNPAIRING;
  link_down(0x01);
  EXPECT_EQ(sec_events(), (std::vector<uint8_t>{BTA_DM_LINK_UP_EVT, BTA_DM_LINK_DOWN_EVT, BTA_DM_DEV_UNPAIRED_EVT}));
  EXPECT_NE(std::find(g_log.begin(), g_log.end(), "SecDeleteDevice 01"), g_log.end());
}

TEST_F(DmCore, AclChangeKinds) {
  link_up(0x01);
  g_sec.clear();
  g_log.clear();
  BD_ADDR listed, unlisted;
  addr(listed, 0x01);
  addr(unlisted, 0x09);
  tBTM_LINK_EVENT e{};
  e.update = {BTM_BL_UPDATE_EVT, 3, BTM_BL_INQUIRY_STARTED};
  link_event(e);
  ASSERT_EQ(sec_events(), (std::vector<uint8_t>{BTA_DM_BUSY_LEVEL_EVT}));
  EXPECT_EQ(g_sec[0].data.busy_level.level, 3);
  EXPECT_EQ(g_sec[0].data.busy_level.level_flags, BTM_BL_INQUIRY_STARTED);

  // A role change is reported for a listed peer only.
  e.role_chg = {BTM_BL_ROLE_CHG_EVT, unlisted, BTM_ROLE_MASTER, 0};
  link_event(e);
  EXPECT_EQ(g_sec.size(), 1u);
  e.role_chg = {BTM_BL_ROLE_CHG_EVT, listed, BTM_ROLE_MASTER, 0};
  link_event(e);
  ASSERT_EQ(sec_events(), (std::vector<uint8_t>{BTA_DM_BUSY_LEVEL_EVT, BTA_DM_ROLE_CHG_EVT}));
  EXPECT_EQ(g_sec[1].data.role_chg.new_role, BTM_ROLE_MASTER);

  e.conn_collision = {BTM_BL_COLLISION_EVT, unlisted};
  link_event(e);
  EXPECT_EQ(g_log, (std::vector<std::string>{"notify_role_chg 01 0 0", "notify_collision 09"}));
  EXPECT_EQ(g_sec.size(), 2u);
}

TEST_F(DmCore, ALostLinkDownThenSevenNewLinksWritesNothingPastTheList) {
  for (uint8_t i = 1; i <= BTA_DM_NUM_PEER_DEVICE; ++i) link_up(i);
  // Every link drops, but the link-down of peer 1 is lost for want of a
  // buffer: its record stays.
  g_links.erase(1);
  --g_num_acl;
  for (uint8_t i = 2; i <= BTA_DM_NUM_PEER_DEVICE; ++i) link_down(i);
  ASSERT_EQ(bta_dm_cb.device_list.count, 1);
  g_sec.clear();
  for (uint8_t i = 0x11; i < 0x11 + BTA_DM_NUM_PEER_DEVICE; ++i) link_up(i);
  EXPECT_EQ(bta_dm_cb.device_list.count, BTA_DM_NUM_PEER_DEVICE);
  EXPECT_EQ(bta_dm_cb.p_sec_cback, &sec_cback) << "the list overran into the control block";
  BD_ADDR last;
  addr(last, 0x11 + BTA_DM_NUM_PEER_DEVICE - 1);
  EXPECT_FALSE(BTA_DmGetConnectionState(last)) << "the peer that found no room stays unlisted";
  EXPECT_EQ(g_sec.size(), static_cast<size_t>(BTA_DM_NUM_PEER_DEVICE)) << "each link up is still reported";
}

/* ---- Role manager ---- */

struct RoleCase {
  const char *name;
  int peers;
  bool av_busy;
  std::vector<std::string> want;  // after the last step
};

TEST_F(DmCore, RoleTable) {
  const RoleCase cases[] = {
      {"three peers with a busy A2DP stream are switched to master", 3, true,
       {"DesireRole 0", "SwitchRole 01 0", "SwitchRole 02 0", "SwitchRole 03 0"}},
      {"two peers with a busy stream are not", 2, true, {"DesireRole 1"}},
      {"three peers without a stream: full scatternet still switches each", 3, false,
       {"SwitchRole 01 0", "SwitchRole 02 0", "SwitchRole 03 0", "DesireRole 1"}},
  };
  for (const RoleCase &c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (int i = 1; i <= c.peers; ++i) link_up(static_cast<uint8_t>(i));
    BD_ADDR a;
    addr(a, 1);
    if (c.av_busy) {
      // One A2DP stream open on peer 1 and busy.
      bta_dm_conn_srvcs.count = 1;
      bta_dm_conn_srvcs.conn_srvc[0].id = BTA_ID_AV;
    }
    g_log.clear();
    bta_dm_rm_cback(c.av_busy ? BTA_SYS_CONN_BUSY : BTA_SYS_CONN_OPEN, c.av_busy ? BTA_ID_AV : BTA_ID_DM, 0, a);
    EXPECT_EQ(g_log, c.want);
  }
}

TEST_F(DmCore, NoPeerLeftAsksForSlave) {
  link_up(1);
  g_log.clear();
  link_down(1);
  EXPECT_EQ(g_log, (std::vector<std::string>{"DesireRole 1"}));
}

TEST_F(DmCore, ABlacklistedPeerIsSwitchedAfterTheDelayNotAtOnce) {
  link_up(1);
  link_up(2);
  g_links[3] = Link{4, 15, 0x2345};  // LMP version 4, manufacturer 15, sub-version bit 0x2000
  g_log.clear();
  link_up(3);
  EXPECT_EQ(g_log, (std::vector<std::string>{"SwitchRole 01 0", "SwitchRole 02 0", "DesireRole 1"}));
  ASSERT_EQ(timer_ms(&bta_dm_cb.switch_delay_timer), 500);
  g_log.clear();
  expire(&bta_dm_cb.switch_delay_timer);
  EXPECT_EQ(g_log,
            (std::vector<std::string>{"SwitchRole 01 0", "SwitchRole 02 0", "SwitchRole 03 0", "DesireRole 1"}));

  // Another sub-version without bit 0x2000 is switched at once.
  reset();
  link_up(1);
  link_up(2);
  g_links[3] = Link{4, 15, 0x1FFF};
  g_log.clear();
  link_up(3);
  EXPECT_EQ(g_log,
            (std::vector<std::string>{"SwitchRole 01 0", "SwitchRole 02 0", "SwitchRole 03 0", "DesireRole 1"}));
  EXPECT_EQ(timer_ms(&bta_dm_cb.switch_delay_timer), -1);
}

TEST_F(DmCore, APanPeerIsAlwaysMadeMaster) {
  link_up(1);
  BD_ADDR a;
  addr(a, 1);
  g_log.clear();
  bta_dm_rm_cback(BTA_SYS_CONN_OPEN, 14, 1, a);  // PAN user: master only
  EXPECT_EQ(bta_dm_find_peer_device(a)->pref_role, BTA_MASTER_ROLE_ONLY);
  EXPECT_EQ(g_log, (std::vector<std::string>{"SwitchRole 01 0", "DesireRole 1"}));
  // A data-flow change of another module does no role work.
  g_log.clear();
  bta_dm_rm_cback(BTA_SYS_CONN_BUSY, 14, 1, a);
  EXPECT_TRUE(g_log.empty());
}

/* ---- Link policy of the modules ---- */

TEST_F(DmCore, PolicySetAndClearReachTheLink) {
  link_up(1);
  BD_ADDR a;
  addr(a, 1);
  g_log.clear();
  bta_sys_policy_register(bta_dm_policy_cback);
  bta_dm_policy_cback(BTA_SYS_PLCY_CLR, BTA_ID_AV, BTM_LINK_POLICY_SNIFF, a);
  EXPECT_EQ(g_log, (std::vector<std::string>{"SetLinkPolicy 01 11", "SetPowerMode 01 0"}))
      << "clearing sniff makes the link active";
  g_log.clear();
  bta_dm_policy_cback(BTA_SYS_PLCY_SET, BTA_ID_AV, BTM_LINK_POLICY_SNIFF, a);
  EXPECT_EQ(g_log, (std::vector<std::string>{"SetLinkPolicy 01 15"}));
  g_log.clear();
  bta_dm_policy_cback(BTA_SYS_PLCY_CLR, BTA_ID_AV, BTM_LINK_POLICY_HOLD, a);
  EXPECT_EQ(g_log, (std::vector<std::string>{"SetLinkPolicy 01 13"})) << "hold is no power mode";
  // An unlisted peer is ignored.
  BD_ADDR other;
  addr(other, 9);
  g_log.clear();
  bta_dm_policy_cback(BTA_SYS_PLCY_SET, BTA_ID_AV, BTM_LINK_POLICY_SNIFF, other);
  EXPECT_TRUE(g_log.empty());
}

TEST_F(DmCore, RoleSwitchComesBackOnlyWhenBothModulesWithdrew) {
  bta_dm_policy_cback(BTA_SYS_PLCY_DEF_CLR, BTA_ID_AV, BTM_LINK_POLICY_SWITCH, nullptr);
  bta_dm_policy_cback(BTA_SYS_PLCY_DEF_CLR, BTA_ID_HF_CLIENT, BTM_LINK_POLICY_SWITCH, nullptr);
  bta_dm_policy_cback(BTA_SYS_PLCY_DEF_SET, BTA_ID_AV, BTM_LINK_POLICY_SWITCH, nullptr);
  bta_dm_policy_cback(BTA_SYS_PLCY_DEF_SET, BTA_ID_HF_CLIENT, BTM_LINK_POLICY_SWITCH, nullptr);
  EXPECT_EQ(g_log, (std::vector<std::string>{"SetDefaultLinkPolicy 14", "SetDefaultLinkPolicy 14",
                                             "SetDefaultLinkPolicy 15"}));
}

/* ---- Disable ---- */

struct DisableCase {
  const char *name;
  uint16_t links;           // when the disable starts
  bool listed;              // the links are in the device list
  int drop_at_ms;           // -1: never
  std::vector<std::pair<int, std::string>> want;  // time, what happened
};

TEST_F(DmCore, DisableTimingTable) {
  const DisableCase cases[] = {
      {"no links: hardware off after 200 ms", 0, false, -1, {{200, "hw disable"}}},
      {"a link dropping at 2 s: 1000 ms from the drop", 1, true, 2000, {{2000, "link down"}, {3000, "hw disable"}}},
      {"a link that never drops: removal at 5 s, the event at 6.5 s", 1, true, -1,
       {{5000, "remove_acl 01"}, {6500, "remove_uuid 4608"}, {6500, "DISABLE_EVT"}}},
      {"links the list does not know: the event at 5 s", 1, false, -1,
       {{5000, "remove_uuid 4608"}, {5000, "DISABLE_EVT"}}},
  };
  for (const DisableCase &c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.listed) link_up(1);
    g_num_acl = c.links;
    g_sec.clear();
    g_log.clear();
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
    bta_dm_disable(nullptr);
    EXPECT_TRUE(bta_dm_cb.disabling);
    std::vector<std::pair<int, std::string>> got;
    // Steps the clock in 100-ms ticks, as the system manager does.
    bool dropped = false;
    for (int now = 0; now <= 8000; now += 100) {
      for (size_t i = 0; i < g_timers.size(); ++i) {
        g_timers[i].ms -= now == 0 ? 0 : 100;
      }
      while (true) {
        auto it = std::find_if(g_timers.begin(), g_timers.end(), [](const Timer &t) { return t.ms <= 0; });
        if (it == g_timers.end()) break;
        GKI_TIMER_ENTRY *tle = it->tle;
        g_log.clear();
        g_sec.clear();
        expire(tle);
        for (const std::string &l : g_log)
          if (l.rfind("remove_", 0) == 0) got.push_back({now, l});
        for (const Sec &s : g_sec)
          if (s.event == BTA_DM_DISABLE_EVT) got.push_back({now, "DISABLE_EVT"});
        for (BT_HDR *p : g_posted)
          if (p->event == BTA_SYS_API_DISABLE_EVT) got.push_back({now, "hw disable"});
        for (BT_HDR *p : g_posted) GKI_freebuf(p);
        g_posted.clear();
      }
      if (!dropped && c.drop_at_ms == now) {
        dropped = true;
        link_down(1);
        got.push_back({now, "link down"});
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(bta_dm_cb.disabling, c.want.back().second == "hw disable") << "the direct end clears the flag";
  }
}

TEST_F(DmCore, DisableStepsBeforeTheTimer) {
  bta_dm_cb.pm_id = 1;
  bta_dm_disable(nullptr);
  EXPECT_EQ(g_log, (std::vector<std::string>{"SetIdleTimeout 0 1", "SetIdleTimeout 0 2", "sys_disable 0",
                                             "SetDiscoverability 0", "SetConnectability 0", "PmRegister 4 1"}))
      << "the power manager deregisters its own record";
}

/* ---- Security upcalls ---- */

TEST_F(DmCore, SecurityUpcallTable) {
  BD_ADDR a;
  addr(a, 1);
  const uint8_t dc[3] = {0x0C, 0x02, 0x5A};
  const uint8_t name[] = "phone";
  const uint8_t empty[] = "";
  const uint8_t key[16] = {0xA5, 0x5A, 0x11};

  struct Case {
    const char *name;
    std::function<uint8_t()> call;
    uint8_t result;
    std::vector<uint8_t> events;
  };
  const Case cases[] = {
      {"authorisation of a known service starts",
       [&] { return test_sec().p_authorize_callback(a, dc, name, "svc", 28, false); }, BTM_CMD_STARTED,
       {BTA_DM_AUTHORIZE_EVT}},
      {"authorisation of an unknown service is refused",
       [&] { return test_sec().p_authorize_callback(a, dc, name, "svc", 66, false); }, BTM_NOT_AUTHORIZED, {}},
      {"a PIN request with a name goes out at once", [&] { return test_sec().p_pin_callback(a, dc, name); },
       BTM_CMD_STARTED, {BTA_DM_PIN_REQ_EVT}},
      {"a PIN request without a name waits for it", [&] { return test_sec().p_pin_callback(a, dc, empty); },
       BTM_CMD_STARTED, {}},
      {"a new link key is reported with the key",
       [&] { return test_sec().p_link_key_callback(a, dc, name, key, 5); }, BTM_CMD_STARTED,
       {BTA_DM_AUTH_CMPL_EVT}},
      {"key type 0x80 sends nothing", [&] { return test_sec().p_link_key_callback(a, dc, name, key, 0x80); },
       BTM_CMD_STARTED, {}},
      {"key type 0x81 sends nothing", [&] { return test_sec().p_link_key_callback(a, dc, name, key, 0x81); },
       BTM_CMD_STARTED, {}},
      {"no link key is supplied from above", [&] {
         uint8_t k[16];
         return test_sec().p_link_key_req_callback(a, k);
       },
       BTM_NOT_AUTHORIZED, {}},
      {"a successful authentication sends nothing",
       [&] { return test_sec().p_auth_complete_callback(a, dc, name, 0); }, 0, {}},
      {"a failed authentication is reported",
       [&] { return test_sec().p_auth_complete_callback(a, dc, name, 0x05); }, 0, {BTA_DM_AUTH_CMPL_EVT}},
      {"a keypress notification", [&] {
         tBTM_SP_KEYPRESS kp{};
         memcpy(kp.bd_addr, a, BD_ADDR_LEN);
         return test_sec().p_sp_callback(BTM_SP_KEYPRESS_EVT, &kp);
       },
       BTM_CMD_STARTED, {BTA_DM_SP_KEYPRESS_EVT}},
      {"a passkey request", [&] {
         tBTM_SP_KEY_REQ kr{};
         memcpy(kr.bd_addr, a, BD_ADDR_LEN);
         return test_sec().p_sp_callback(BTM_SP_KEY_REQ_EVT, &kr);
       },
       BTM_CMD_STARTED, {BTA_DM_SP_PASSKEY_REQ_EVT}},
      {"pairing complete sends nothing", [&] {
         tBTM_SP_COMPLT c{};
         return test_sec().p_sp_callback(BTM_SP_COMPLT_EVT, &c);
       },
       BTM_CMD_STARTED, {}},
      {"an out-of-band event is refused", [&] { return test_sec().p_sp_callback(7, nullptr); }, BTM_NOT_AUTHORIZED,
       {}},
      {"a bond cancel result", [&] {
         test_sec().p_bond_cancel_cmpl_callback(BTM_SUCCESS);
         return uint8_t{0};
       },
       0, {BTA_DM_BOND_CANCEL_CMPL_EVT}},
      {"a missing link key asks to bond again", [&] {
         test_sec().p_key_missing_callback(a);
         return uint8_t{0};
       },
       0, {BTA_DM_RECREATE_BOND_EVT}},
  };
  appl_trace_level = BT_TRACE_LEVEL_DEBUG;
  qxtest::LogCapture log;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_sec.clear();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(sec_events(), c.events);
  }
  EXPECT_EQ(test_sec().p_abort_callback, nullptr);
  appl_trace_level = BT_TRACE_LEVEL_WARNING;
  for (const char *secret : {"a5", "A5", "a55a", "165"}) EXPECT_FALSE(log.contains(secret)) << secret << log.dump();
}

TEST_F(DmCore, NamesFetchedForPinAndConfirmation) {
  BD_ADDR a;
  addr(a, 1);
  const uint8_t dc[3] = {0x0C, 0x02, 0x5A};
  const uint8_t empty[] = "";
  // A PIN request without a name goes out when the name request answers.
  EXPECT_EQ(test_sec().p_pin_callback(a, dc, empty), BTM_CMD_STARTED);
  ASSERT_NE(g_name_cb, nullptr);
  EXPECT_TRUE(g_sec.empty());
  tBTM_REMOTE_DEV_NAME name{};
  name.status = BTM_SUCCESS;
  strcpy(reinterpret_cast<char *>(name.remote_bd_name), "car kit");
  g_name_cb(&name);
  ASSERT_EQ(sec_events(), (std::vector<uint8_t>{BTA_DM_PIN_REQ_EVT}));
  EXPECT_STREQ(g_sec[0].data.pin_req.bd_name, "car kit");
  EXPECT_EQ(memcmp(g_sec[0].data.pin_req.dev_class, dc, 3), 0);

  // A confirmation request without a name carries its values after the
  // name; a failed name request gives an empty name.
  g_sec.clear();
  tBTM_SP_CFM_REQ cfm{};
  memcpy(cfm.bd_addr, a, BD_ADDR_LEN);
  cfm.num_val = 123456;
  cfm.loc_io_caps = 1;
  cfm.rmt_io_caps = 1;
  cfm.rmt_auth_req = 3;
  EXPECT_EQ(test_sec().p_sp_callback(BTM_SP_CFM_REQ_EVT, &cfm), BTM_CMD_STARTED);
  EXPECT_TRUE(g_sec.empty());
  name.status = BTM_ERR_PROCESSING;
  g_name_cb(&name);
  ASSERT_EQ(sec_events(), (std::vector<uint8_t>{BTA_DM_SP_CFM_REQ_EVT}));
  EXPECT_EQ(g_sec[0].data.cfm_req.num_val, 123456u);
  EXPECT_EQ(g_sec[0].data.cfm_req.rmt_auth_req, 3);
  EXPECT_STREQ(g_sec[0].data.cfm_req.bd_name, "");

  // With a known name it goes out at once; when the name request cannot
  // start, at once without a name.
  g_sec.clear();
  strcpy(reinterpret_cast<char *>(cfm.bd_name), "phone");
  EXPECT_EQ(test_sec().p_sp_callback(BTM_SP_CFM_REQ_EVT, &cfm), BTM_CMD_STARTED);
  ASSERT_EQ(sec_events(), (std::vector<uint8_t>{BTA_DM_SP_CFM_REQ_EVT}));
  EXPECT_STREQ(g_sec[0].data.cfm_req.bd_name, "phone");
  g_sec.clear();
  g_name_result = BTM_BUSY;
  EXPECT_EQ(test_sec().p_pin_callback(a, dc, empty), BTM_CMD_STARTED);
  EXPECT_EQ(sec_events(), (std::vector<uint8_t>{BTA_DM_PIN_REQ_EVT}));
}

TEST_F(DmCore, AFailedAuthenticationRemovesTheRecordOrMarksItWhileTheLinkIsUp) {
  BD_ADDR a;
  addr(a, 1);
  const uint8_t name[] = "phone";
  EXPECT_EQ(test_sec().p_auth_complete_callback(a, nullptr, name, 0x05), 0);
  EXPECT_EQ(g_log, (std::vector<std::string>{"SecDeleteDevice 01"}));
  ASSERT_EQ(sec_events(), (std::vector<uint8_t>{BTA_DM_AUTH_CMPL_EVT}));
  EXPECT_FALSE(g_sec[0].data.auth_cmpl.success);
  EXPECT_FALSE(g_sec[0].data.auth_cmpl.key_present);
  EXPECT_EQ(g_sec[0].data.auth_cmpl.fail_reason, 0x05);

  link_up(1);
  g_log.clear();
  EXPECT_EQ(test_sec().p_auth_complete_callback(a, nullptr, name, 0x05), 0);
  EXPECT_TRUE(std::find(g_log.begin(), g_log.end(), "SecDeleteDevice 01") == g_log.end());
  EXPECT_TRUE(bta_dm_find_peer_device(a)->remove_dev_pending);
  g_log.clear();
  link_down(1);
  EXPECT_NE(std::find(g_log.begin(), g_log.end(), "SecDeleteDevice 01"), g_log.end()) << "removed once the link is down";
}

TEST_F(DmCore, WithoutACallbackTheUpcallsRefuse) {
  bta_dm_cb.p_sec_cback = nullptr;
  BD_ADDR a;
  addr(a, 1);
  const uint8_t name[] = "phone";
  tBTM_SP_IO_REQ io{};
  EXPECT_EQ(test_sec().p_authorize_callback(a, nullptr, name, "svc", 28, false), BTM_NOT_AUTHORIZED);
  EXPECT_EQ(test_sec().p_pin_callback(a, nullptr, name), BTM_NOT_AUTHORIZED);
  EXPECT_EQ(test_sec().p_sp_callback(BTM_SP_IO_REQ_EVT, &io), BTM_NOT_AUTHORIZED);
  bta_dm_cb.p_sec_cback = sec_cback;
  EXPECT_EQ(test_sec().p_sp_callback(BTM_SP_IO_REQ_EVT, &io), BTM_SUCCESS) << "answered at once";
}

}  // namespace
