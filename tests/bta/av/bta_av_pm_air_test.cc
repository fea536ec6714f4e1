// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// A phone's A/V stream as the device manager sees it, with the whole stack
// up through the HAL on the scripted controller: the phone's link comes up,
// it opens AVDTP's channels and speaks AVDTP as literal bytes, and the
// device manager's own role and power-mode policies act on the stream the
// A/V layer reports. What they decide is read from the link commands the
// controller receives; the stack's time is moved by the test.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "avdt_air_phone.h"
#include "avdt_api.h"
#include "bta_av_api.h"
#include "bta_av_int.h"
#include "bta_dm_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "hal_dm_world.h"
#include "hci_snoop_wraps.h"
#include "l2c_api.h"
#include "stack_host.h"

namespace {

using namespace qxtest;
using namespace qxtest::avdt;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const BD_ADDR kPhone = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};  // the world's L2CAP peer
constexpr uint16_t kSigCid = 0x0070;    // the phone's end of the signalling channel
constexpr uint16_t kMediaCid = 0x0071;  // and of the media channel
constexpr uint8_t kPhoneSeid = 5;

std::mutex g_mu;
Lines g_events;
void av_cback(tBTA_AV_EVT event, tBTA_AV *p) {
  std::string s;
  switch (event) {
    case BTA_AV_OPEN_EVT:
      s = "open " + std::to_string(p->open.status);
      break;
    case BTA_AV_START_EVT:
      s = "start " + std::to_string(p->start.status) + " init " + std::to_string(p->start.initiator);
      break;
    case BTA_AV_SUSPEND_EVT:
      s = "suspend init " + std::to_string(p->suspend.initiator);
      break;
    case BTA_AV_CLOSE_EVT:
      s = "close " + std::to_string(p->close.disc_rsn);
      break;
    default:
      return;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_events.push_back(s);
}
void data_cback(tBTA_AV_EVT, void *, const uint8_t *) {}
Lines take_events() {
  std::lock_guard<std::mutex> lock(g_mu);
  Lines out;
  out.swap(g_events);
  return out;
}

class AvPowerModeOnTheAir : public HalDmWorld {
 protected:
  void SetUp() override {
    btsnoop_open(snoop_.c_str(), false);
    HalDmWorld::SetUp();
    ASSERT_FALSE(HasFailure());
    sig_.emplace(*acl_, handle_of(kPhone), kSigCid);
    // Write Automatic Flush Timeout, which the stream's start and stop set.
    sc_->answer_always(0x0C28, [](const Bytes &cmd) {
      const Bytes params = h4::command_params(cmd);
      return std::vector<Bytes>{h4::command_complete(0x0C28, {0x00, params.at(0), params.at(1)})};
    });
    // QoS Setup, which a role change asks for.
    sc_->answer_always(0x0810, {h4::command_status(0x0810, 0x00)});
    take_events();
    ASSERT_TRUE(run_on_stack([] {
      memset(&bta_av_cb, 0, sizeof(bta_av_cb));
      BTA_AvEnable(0, 0x824A, av_cback);
      BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
    }));
    settle();
    ASSERT_TRUE(run_on_stack([] {}));
    ASSERT_NE(bta_av_published_scb_state(0), BTA_AV_SCB_NONE) << "no stream block";
    take_events();
  }
  void TearDown() override {
    clock_.reset();
    run_on_stack([] { BTA_AvDisable(); });
    settle();
    run_on_stack([] {
      for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_publish_scb_state(i, BTA_AV_SCB_NONE);
    });
    HalDmWorld::TearDown();
    btsnoop_close();
    std::ifstream log(snoop_, std::ios::binary | std::ios::ate);
    EXPECT_GT(static_cast<long long>(log.tellg()), 16) << "the HCI log holds no packet";
    EXPECT_EQ(tshark_problems(snoop_), std::vector<std::string>{});
  }

  // The link commands the controller got since the last call: hold, sniff,
  // exit sniff, park, exit park, switch role, write link policy.
  Lines link_commands() {
    settle();
    Lines out;
    for (const std::string &c : commands()) {
      const unsigned op = std::stoul(c.substr(0, 4), nullptr, 16);
      if (op >= 0x0801 && (op <= 0x0806 || op == 0x080B || op == 0x080D)) out.push_back(c);
    }
    forget_commands();
    return out;
  }
  std::string sniff() const { return "0803: " + wire_handle(kPhone) + " 96 00 32 00 04 00 01 00"; }
  std::string exit_sniff() const { return "0804: " + wire_handle(kPhone); }
  // event 0x14: status(1) handle(2) mode(1) interval(2)
  void mode_change(uint8_t mode) {
    const uint16_t h = handle_of(kPhone);
    hci_event(0x14, {0x00, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), mode, 0x00, 0x00});
    settle();
  }

  // The phone opens an AVDTP channel from `peer_cid`: the channel's
  // security check authenticates the link; the head unit's CID.
  uint16_t open_channel(uint16_t peer_cid) {
    const uint16_t h = handle_of(kPhone);
    acl_->send_signalling(h, {l2cap::connection_request(acl_->next_id(), AVDT_PSM, peer_cid)});
    uint16_t our_cid = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool authed = false;
    while (our_cid == 0 && std::chrono::steady_clock::now() < until) {
      if (auto info = acl_->wait_command(l2cap::kInformationRequest, 5ms))
        acl_->send_signalling(h, {l2cap::information_response(info->cmd.id, info->cmd.u16(0), 0x0001)});
      if (!authed && count_opcode(0x0411) > 0) {
        authentication_complete(kPhone, 0x00);
        authed = true;
      }
      if (auto rsp = acl_->wait_command(l2cap::kConnectionResponse, 5ms)) {
        if (rsp->cmd.u16(4) == L2CAP_CONN_OK) our_cid = rsp->cmd.u16(0);
        EXPECT_TRUE(rsp->cmd.u16(4) == L2CAP_CONN_OK || rsp->cmd.u16(4) == L2CAP_CONN_PENDING);
      }
    }
    EXPECT_NE(our_cid, 0) << "the channel was not accepted\n" << commands_text();
    if (our_cid == 0) return 0;
    const auto ours = acl_->wait_command(l2cap::kConfigurationRequest, 2s);
    EXPECT_TRUE(ours);
    if (!ours) return our_cid;
    acl_->send_signalling(h, {l2cap::configuration_response(ours->cmd.id, our_cid, 0, L2CAP_CFG_OK),
                              l2cap::configuration_request(acl_->next_id(), our_cid, 0, l2cap::mtu_option(895))});
    EXPECT_TRUE(acl_->wait_command(l2cap::kConfigurationResponse, 2s));
    settle();
    return our_cid;
  }
  // The phone's link comes up, it opens the signalling channel, configures
  // SBC on the head unit's end point 1, opens it and its media channel.
  void phone_opens() {
    ASSERT_NO_FATAL_FAILURE(incoming_link(kPhone));
    sig_->set_channel(open_channel(kSigCid));
    ASSERT_NE(sig_->channel(), 0);
    Bytes rest = {static_cast<uint8_t>(kPhoneSeid << 2)};
    rest.insert(rest.end(), kSbcConfigElements.begin(), kSbcConfigElements.end());
    ASSERT_EQ(sig_->command(kSetConfiguration, 1, rest).type, kResponse);
    ASSERT_EQ(sig_->command(kOpen, 1).type, kResponse);
    media_ = open_channel(kMediaCid);
    ASSERT_NE(media_, 0);
  }
  // The device manager's view of the phone: its A/V busy bit and A/V count.
  std::pair<bool, uint8_t> dm_busy() {
    std::pair<bool, uint8_t> out{};
    stack_call([&] {
      tBTA_DM_PEER_DEVICE *p = bta_dm_find_peer_device(kPhone);
      out = {p != nullptr && (p->info & BTA_DM_DI_AV_ACTIVE) != 0, bta_dm_cb.cur_av_count};
    });
    return out;
  }
  // The time, in steps of 100 ms, until the next Sniff Mode for the
  // phone's link (which the controller then carries out), 0 when none
  // came within `limit_ms`; no other link command on the way.
  uint64_t ms_until_sniff(uint64_t limit_ms = 20000) {
    for (uint64_t t = 100; t <= limit_ms; t += 100) {
      pass_ms(100);
      const Lines got = link_commands();
      if (got.empty()) continue;
      EXPECT_EQ(got, Lines{sniff()}) << "at " << t << " ms";
      mode_change(BTM_PM_MD_SNIFF);
      EXPECT_EQ(link_commands(), Lines{});
      return t;
    }
    return 0;
  }

  TempDir snoop_dir_;
  const std::string snoop_ = snoop_dir_.file("btsnoop_hci.log");
  std::optional<AirSignalling> sig_;
  uint16_t media_ = 0;  // the head unit's end of the media channel
};

// Who starts and suspends the stream: the phone, or the head unit with the
// phone accepting; the link commands its start sends.
struct Starter {
  const char *name;
  bool head_unit;
  bool head_unit_policy_first;     // the start takes sniff and role switch off the link first
  size_t policy_writes_at_suspend;  // idle from the stop request on, and again at the answer
};
void PrintTo(const Starter &s, std::ostream *os) { *os << s.name; }
class AvPowerModeScene : public AvPowerModeOnTheAir, public ::testing::WithParamInterface<Starter> {};

// The phone opens a stream: the role manager leaves the link's role alone
// and sniff is asked for 5.5 s later; the stream starts: the link goes
// active and the device manager marks the phone busy, and a busy stream
// stays active; it is suspended: sniff again 5.5 s after; the phone closes
// the stream and goes: no delay is left and no link command follows.
TEST_P(AvPowerModeScene, AStreamsOpenStartSuspendAndCloseReachTheRoleAndPowerModePolicies) {
  const Starter &who = GetParam();
  freeze_clock();
  forget_commands();
  ASSERT_NO_FATAL_FAILURE(phone_opens());
  EXPECT_EQ(take_events(), Lines{"open 0"});
  EXPECT_EQ(bta_av_published_scb_state(0), BTA_AV_OPEN_SST);
  for (const std::string &c : link_commands()) {
    EXPECT_NE(c.substr(0, 4), "0803") << "sniff asked for at the open";
    EXPECT_NE(c.substr(0, 4), "080b") << "a role switch for a stream that takes any role";
  }
  stack_call([] {
    tBTA_DM_PEER_DEVICE *p = bta_dm_find_peer_device(kPhone);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->conn_state, BTA_DM_CONNECTED);
    EXPECT_EQ(p->pref_role, BTA_ANY_ROLE);
  });
  EXPECT_FALSE(dm_busy().first) << "an open stream is not busy";
  EXPECT_EQ(ms_until_sniff(), 5500u) << "sniff after the open";

  if (who.head_unit) {
    BTA_AvStart();
    ASSERT_NO_FATAL_FAILURE(sig_->expect_command(kStart_));
  } else {
    ASSERT_EQ(sig_->command(kStart_, 1).type, kResponse);
  }
  settle();
  EXPECT_EQ(take_events(), (Lines{std::string("start 0 init ") + (who.head_unit ? "1" : "0")}));
  // Hold stays allowed on the link.
  Lines want_at_start;
  if (who.head_unit_policy_first) want_at_start.push_back("080d: " + wire_handle(kPhone) + " 02 00");
  want_at_start.push_back(exit_sniff());
  EXPECT_EQ(link_commands(), want_at_start);
  mode_change(BTM_PM_MD_ACTIVE);
  EXPECT_EQ(dm_busy(), (std::pair<bool, uint8_t>{true, 1}));
  pass_ms(30000);
  EXPECT_EQ(link_commands(), Lines{}) << "a busy stream stays active";

  if (who.head_unit) {
    BTA_AvStop(true);
    ASSERT_NO_FATAL_FAILURE(sig_->expect_command(kSuspend));
  } else {
    ASSERT_EQ(sig_->command(kSuspend, 1).type, kResponse);
  }
  settle();
  EXPECT_EQ(take_events(), (Lines{std::string("suspend init ") + (who.head_unit ? "1" : "0")}));
  EXPECT_EQ(link_commands(), Lines(who.policy_writes_at_suspend, "080d: " + wire_handle(kPhone) + " 07 00"))
      << "sniff and role switch allowed again";
  EXPECT_EQ(dm_busy(), (std::pair<bool, uint8_t>{false, 1}));
  // Sniff follows the suspend, not at once. The delay the busy stream kept
  // running is not restarted by the idle report, so it comes when that
  // delay next ends, within 5.5 s.
  const uint64_t idle_sniff = ms_until_sniff();
  EXPECT_GT(idle_sniff, 0u) << "no sniff after the suspend";
  EXPECT_LE(idle_sniff, 5500u);

  // The phone closes the stream and goes.
  ASSERT_EQ(sig_->command(kClose, 1).type, kResponse);
  acl_->send_signalling(handle_of(kPhone),
                        {l2cap::disconnection_request(acl_->next_id(), media_, kMediaCid)});
  EXPECT_TRUE(acl_->wait_command(l2cap::kDisconnectionResponse, 2s));
  settle();
  EXPECT_EQ(bta_av_published_scb_state(0), BTA_AV_SCB_INIT_ST);
  // The stream's end takes the link out of sniff and allows sniff and
  // role switch on it.
  EXPECT_EQ(link_commands(), (Lines{exit_sniff(), "080d: " + wire_handle(kPhone) + " 07 00"}));
  // The head unit's search of the phone's AVRCP records, asked for after
  // the open: the phone offers none, so no search is left to page it again.
  const auto search = acl_->wait_command(l2cap::kConnectionRequest, 2s);
  ASSERT_TRUE(search) << "no search of the phone's AVRCP records";
  EXPECT_EQ(search->cmd.u16(0), 0x0001);
  acl_->send_signalling(handle_of(kPhone),
                        {l2cap::connection_response(search->cmd.id, 0, search->cmd.u16(2), L2CAP_CONN_NO_PSM)});
  settle();
  link_lost(kPhone, 0x13);
  settle();
  EXPECT_EQ(take_events(), Lines{"close 1"});
  stack_call([] {
    for (const tBTA_PM_TIMER &t : bta_dm_cb.pm_timer) EXPECT_FALSE(t.in_use || t.timer.in_use) << "a power-mode delay";
    EXPECT_EQ(bta_dm_get_av_count(), 0) << "the A/V connection is still in the power-mode table";
  });
  pass_ms(60000);
  EXPECT_EQ(link_commands(), Lines{}) << "a link command after the close";
}

// The controller's Role Change for the phone's link reaches the stream
// through the device manager: a switch that fails while the head unit is
// slave allows role switches on the link again (the started stream had
// taken them off); a switch that succeeds, or fails while master, changes
// nothing.
TEST_F(AvPowerModeOnTheAir, AFailedRoleSwitchAsSlaveAllowsRoleSwitchesAgain) {
  ASSERT_NO_FATAL_FAILURE(phone_opens());
  BTA_AvStart();
  ASSERT_NO_FATAL_FAILURE(sig_->expect_command(kStart_));
  settle();
  take_events();
  link_commands();
  struct Case {
    const char *name;
    uint8_t status;
    uint8_t role;  // 0 master, 1 slave
    Lines want;
  };
  const Case cases[] = {
      {"SwitchedToMaster", 0x00, 0x00, {}},
      {"FailedWhileMaster", 0x23, 0x00, {}},
      {"SwitchedToSlave", 0x00, 0x01, {}},
      {"FailedWhileSlave", 0x23, 0x01, {"080d: " + wire_handle(kPhone) + " 03 00"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // event 0x12: status(1) bd_addr(6) role(1)
    Bytes p{c.status};
    put_addr(p, kPhone);
    p.push_back(c.role);
    hci_event(0x12, p);
    settle();
    EXPECT_EQ(link_commands(), c.want);
  }
  EXPECT_EQ(bta_av_published_scb_state(0), BTA_AV_OPEN_SST) << "the stream goes on";
  EXPECT_EQ(take_events(), Lines{});
  link_lost(kPhone, 0x13);
  settle();
  take_events();
}

INSTANTIATE_TEST_SUITE_P(Starters, AvPowerModeScene,
                         ::testing::Values(Starter{"ThePhone", false, false, 1}, Starter{"TheHeadUnit", true, true, 2}),
                         [](const ::testing::TestParamInfo<Starter> &i) { return std::string(i.param.name); });

}  // namespace
