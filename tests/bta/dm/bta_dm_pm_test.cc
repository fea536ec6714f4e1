// The device manager's power-mode policy on a scripted controller: the
// profiles report through the system manager's fan-out, the device manager
// runs on the stack task with its messages and timers, and what it decides
// is read from the Sniff Mode, Exit Sniff Mode and Write Link Policy
// Settings commands the controller receives. The controller's Mode Change
// events are sent by the test; the delays are run through by hand.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "btm_int.h"
#include "dm_world.h"

namespace acltest {
namespace {

constexpr int kMaxLinks = 4;
constexpr uint8_t kRefused = 0x1A;  // unsupported remote feature

// The commands a power-mode decision can lead to: hold, sniff, exit sniff,
// park, exit park, write link policy.
bool is_power_command(uint16_t opcode) { return opcode >= 0x0801 && (opcode <= 0x0806 || opcode == 0x080D); }

// Sniff Mode with parameter set 0: max 150, min 50, 4 attempts, timeout 1.
std::string sniff0(int link) { return "0803: " + dm_handle_text(link) + " 96 00 32 00 04 00 01 00"; }
std::string exit_sniff(int link) { return "0804: " + dm_handle_text(link); }
std::string link_policy(int link, uint8_t policy) {
  char t[8];
  snprintf(t, sizeof t, " %02x 00", policy);
  return "080d: " + dm_handle_text(link) + t;
}

class DmPowerModeTest : public DmWorld {
 public:
  void clear_sniff_policy(int link) {
    rig_.run([=] {
      BD_ADDR peer;
      memcpy(peer, dm_peer(link), BD_ADDR_LEN);
      bta_sys_clear_policy(BTA_ID_AV, BTM_LINK_POLICY_SNIFF, peer);
    });
  }
  void local_version(uint16_t manufacturer, uint8_t hci_version) {
    rig_.run([=] {
      btm_cb.devcb.local_version.manufacturer = manufacturer;
      btm_cb.devcb.local_version.hci_version = hci_version;
    });
  }
  void disable_pm() { rig_.run([] { bta_dm_disable_pm(); }); }
  // The power-mode and link-policy commands the controller receives.
  std::vector<std::string> settle() { return DmWorld::settle(is_power_command); }
};

// One step of a scenario and the commands the controller receives for it.
struct Step {
  std::string what;
  std::function<void(DmPowerModeTest &)> act;
  std::vector<std::string> want;
  bool any_order = false;  // delays that end together run out in no fixed order
};

struct Scenario {
  const char *name;
  int links;
  std::vector<Step> steps;
};
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

Step report(const char *what, tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, int link,
            std::vector<std::string> want = {}) {
  return {what, [=](DmPowerModeTest &t) { t.report(status, id, app_id, link); }, std::move(want)};
}
Step after(int ms, std::vector<std::string> want = {}) {
  return {std::to_string(ms) + " ms pass", [=](DmPowerModeTest &t) { t.after(ms); }, std::move(want)};
}
Step in_sniff(int link) {
  return {"the controller reports sniff", [=](DmPowerModeTest &t) { t.mode_change_to(link, BTM_PM_MD_SNIFF); }, {}};
}
Step in_active(int link, uint8_t hci_status = 0, std::vector<std::string> want = {}) {
  return {hci_status == 0 ? "the controller reports active" : "the controller reports the sniff refused",
          [=](DmPowerModeTest &t) { t.mode_change_to(link, BTM_PM_MD_ACTIVE, hci_status); }, std::move(want)};
}

constexpr uint8_t kHf = BTA_ID_HF_CLIENT;
constexpr uint8_t kAv = BTA_ID_AV;

// The hands-free unit connected on link 0, in sniff after its 7,700 ms.
std::vector<Step> hf_in_sniff(int link = 0) {
  return {report("the hands-free unit connects", BTA_SYS_CONN_OPEN, kHf, 0, link), after(7600),
          after(100, {sniff0(link)}), in_sniff(link)};
}

template <typename... Parts>
std::vector<Step> join(Parts... parts) {
  std::vector<Step> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  out.push_back({"HandsFreeSniffsAfterItsDelayScoMakesItActive", 1,
                 join(hf_in_sniff(), std::vector<Step>{
                                         report("SCO opens", BTA_SYS_SCO_OPEN, kHf, 0, 0, {exit_sniff(0)}),
                                         in_active(0),
                                         report("SCO closes", BTA_SYS_SCO_CLOSE, kHf, 0, 0),
                                         after(7600),
                                         after(100, {sniff0(0)}),
                                     })});
  out.push_back({"AvAndHandsFreeTakeTheLongerDelayBusyIsActiveAtOnce", 1,
                 {
                     report("A/V connects", BTA_SYS_CONN_OPEN, kAv, 0, 0),
                     report("the hands-free unit connects", BTA_SYS_CONN_OPEN, kHf, 0, 0),
                     after(5500),
                     after(2200, {sniff0(0)}),
                     in_sniff(0),
                     report("A/V streams", BTA_SYS_CONN_BUSY, kAv, 0, 0, {exit_sniff(0)}),
                 }});
  out.push_back({"ARefusedSniffWaitsForTheNextReport", 1,
                 join(std::vector<Step>{report("the hands-free unit connects", BTA_SYS_CONN_OPEN, kHf, 0, 0),
                                        after(7700, {sniff0(0)}), in_active(0, kRefused), after(10000),
                                        report("the hands-free unit idles", BTA_SYS_CONN_IDLE, kHf, 0, 0),
                                        after(7600), after(100, {sniff0(0)})})});
  // Without hold and park in the local features the policy keeps role
  // switch and sniff; without sniff, role switch alone.
  out.push_back({"NoSniffInTheLinkPolicyNoSniffRequest", 1,
                 {
                     {"A/V clears sniff from the link policy", [](DmPowerModeTest &t) { t.clear_sniff_policy(0); },
                      {link_policy(0, 0x01)}},
                     report("the hands-free unit connects", BTA_SYS_CONN_OPEN, kHf, 0, 0),
                     after(7700),
                     after(30000),
                 }});
  {
    std::vector<Step> steps;
    for (int link = 0; link < kMaxLinks; ++link)
      steps.push_back(report("the hands-free unit connects", BTA_SYS_CONN_OPEN, kHf, 0, link));
    steps.push_back(after(7700, {sniff0(0), sniff0(1), sniff0(2)}));
    steps.back().any_order = true;
    steps.push_back(report("the fourth link's unit idles", BTA_SYS_CONN_IDLE, kHf, 0, 3));
    steps.push_back(after(7700, {sniff0(3)}));
    out.push_back({"AFourthDelayedLinkGetsNoTimer", kMaxLinks, steps});
  }
  {
    // Ten socket services fill the table; they want active when connected
    // and sniff after 7 s of idle.
    std::vector<Step> steps;
    for (uint8_t app = 2; app < 2 + BTA_DM_NUM_CONN_SRVS; ++app)
      steps.push_back(report("a socket service connects", BTA_SYS_CONN_OPEN, BTA_ID_JV, app, 0));
    for (uint8_t app = 2; app < 2 + BTA_DM_NUM_CONN_SRVS; ++app)
      steps.push_back(report("a socket service idles", BTA_SYS_CONN_IDLE, BTA_ID_JV, app, 0));
    steps.push_back(after(7000, {sniff0(0)}));
    steps.push_back(in_sniff(0));
    steps.push_back(report("an eleventh service, wanting active, is ignored", BTA_SYS_CONN_OPEN, BTA_ID_PBC, 0, 0));
    steps.push_back(report("a socket service closes", BTA_SYS_CONN_CLOSE, BTA_ID_JV, 2, 0));
    steps.push_back(report("now it has room", BTA_SYS_CONN_OPEN, BTA_ID_PBC, 0, 0, {exit_sniff(0)}));
    out.push_back({"AnEleventhServiceIsIgnored", 1, steps});
  }
  out.push_back({"DisablingStopsTheDelayedChanges", 2,
                 {
                     report("the hands-free unit connects", BTA_SYS_CONN_OPEN, kHf, 0, 0),
                     report("the hands-free unit connects", BTA_SYS_CONN_OPEN, kHf, 0, 1),
                     {"the power manager is disabled", [](DmPowerModeTest &t) { t.disable_pm(); }, {}},
                     after(30000),
                     report("no longer heard", BTA_SYS_CONN_IDLE, kHf, 0, 0),
                     after(30000),
                 }});
  return out;
}

class DmPowerModeScenario : public DmPowerModeTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(DmPowerModeScenario, CommandsAtTheController) {
  const Scenario &s = GetParam();
  connect(s.links);
  for (const Step &step : s.steps) {
    step.act(*this);
    std::vector<std::string> got = settle();
    std::vector<std::string> want = step.want;
    if (step.any_order) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << step.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DmPowerModeScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return info.param.name; });

// Controllers of manufacturer 15 up to HCI version 2 get sniff out of the
// link policy while SCO is open; others keep it.
struct VersionCase {
  const char *name;
  uint16_t manufacturer;
  uint8_t hci_version;
  bool workaround;
};
void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }

class DmScoSniffWorkaround : public DmPowerModeTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(DmScoSniffWorkaround, LinkPolicyFollowsSco) {
  const VersionCase &c = GetParam();
  local_version(c.manufacturer, c.hci_version);
  connect(1);
  for (const Step &step : hf_in_sniff()) {
    step.act(*this);
    EXPECT_EQ(settle(), step.want) << step.what;
  }
  report(BTA_SYS_SCO_OPEN, kHf, 0, 0);
  if (c.workaround)
    EXPECT_EQ(settle(), (std::vector<std::string>{exit_sniff(0), link_policy(0, 0x01)}))
        << "active first, then sniff out of the policy";
  else
    EXPECT_EQ(settle(), (std::vector<std::string>{exit_sniff(0)}));
  mode_change_to(0, BTM_PM_MD_ACTIVE);
  EXPECT_EQ(settle(), std::vector<std::string>{});
  report(BTA_SYS_CONN_IDLE, kHf, 0, 0);
  after(7700);
  if (c.workaround)
    EXPECT_EQ(settle(), std::vector<std::string>{}) << "no sniff while SCO is open";
  else
    EXPECT_EQ(settle(), (std::vector<std::string>{sniff0(0)}));
  if (!c.workaround) mode_change_to(0, BTM_PM_MD_SNIFF);
  report(BTA_SYS_SCO_CLOSE, kHf, 0, 0);
  if (c.workaround)
    EXPECT_EQ(settle(), (std::vector<std::string>{link_policy(0, 0x05)})) << "the default policy back";
  else
    EXPECT_EQ(settle(), std::vector<std::string>{});
  if (c.workaround) {
    after(7700);
    EXPECT_EQ(settle(), (std::vector<std::string>{sniff0(0)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, DmScoSniffWorkaround,
                         ::testing::Values(VersionCase{"Manufacturer15Version2", 15, 2, true},
                                           VersionCase{"Manufacturer15Version1", 15, 1, true},
                                           VersionCase{"Manufacturer15Version3", 15, 3, false},
                                           VersionCase{"Manufacturer10Version2", 10, 2, false}),
                         [](const ::testing::TestParamInfo<VersionCase> &info) { return info.param.name; });

}  // namespace
}  // namespace acltest
