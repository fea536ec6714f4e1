// ctest: WRAP=bte_main_hci_send,btu_hcif_process_event,BTA_FtcSetA2DPState,AVDT_CreateStream,AVDT_RemoveStream
// ctest: WRAP=AVDT_ConfigRsp,AVDT_ConnectReq,AVDT_DiscoverReq,AVDT_GetCapReq,AVDT_GetAllCapReq,AVDT_OpenReq
// ctest: WRAP=AVDT_StartReq,AVDT_SuspendReq,AVDT_CloseReq,AVDT_DisconnectReq,AVDT_SecurityRsp,A2D_FindService
// A phone's A/V stream as the device manager sees it, on the scripted
// controller with a real ACL link to the phone and the device manager's own
// role and power-mode policies: the A/V layer runs on the stack task with
// AVDTP's requests recorded and its callbacks played by the test. What the
// policies decide is read from the link commands the controller receives;
// the delays are moved by the test.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "a2d_api.h"
#include "bta_ar_api.h"
#include "bta_av_api.h"
#include "bta_av_int.h"
#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "btm_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "dm_world.h"
#include "hci_snoop_wraps.h"
#include "temp_dir.h"

namespace {
std::mutex g_mu;
std::vector<std::string> g_avdt;       // AVDTP's requests, "<name> <arg>"
std::vector<std::string> g_a2dp_state;  // BTA_FtcSetA2DPState's calls, "<peer's last byte> <state>"
uint8_t g_next_avdt_handle = 0;

void avdt(const char *name, unsigned arg) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_avdt.push_back(std::string(name) + " " + std::to_string(arg));
}
std::vector<std::string> take(std::vector<std::string> &from) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<std::string> out;
  out.swap(from);
  return out;
}
}  // namespace

extern "C" void __wrap_BTA_FtcSetA2DPState(const BD_ADDR bd_addr, uint8_t state) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_a2dp_state.push_back(std::to_string(bd_addr[5]) + " " + std::to_string(state));
}
extern "C" uint16_t __wrap_AVDT_CreateStream(uint8_t *p_handle, const tAVDT_CS *) {
  *p_handle = ++g_next_avdt_handle;
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_RemoveStream(uint8_t) { return AVDT_SUCCESS; }
extern "C" uint16_t __wrap_AVDT_ConfigRsp(uint8_t, uint8_t, uint8_t error_code, uint8_t) {
  avdt("AVDT_ConfigRsp", error_code);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_ConnectReq(const BD_ADDR, uint8_t, tAVDT_CTRL_CBACK *) {
  avdt("AVDT_ConnectReq", 0);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_DiscoverReq(const BD_ADDR, tAVDT_SEP_INFO *, uint8_t, tAVDT_CTRL_CBACK *) {
  avdt("AVDT_DiscoverReq", 0);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_GetCapReq(const BD_ADDR, uint8_t, tAVDT_CFG *, tAVDT_CTRL_CBACK *) {
  avdt("AVDT_GetCapReq", 0);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_GetAllCapReq(const BD_ADDR, uint8_t, tAVDT_CFG *, tAVDT_CTRL_CBACK *) {
  avdt("AVDT_GetAllCapReq", 0);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_OpenReq(uint8_t handle, const BD_ADDR, uint8_t, const tAVDT_CFG *) {
  avdt("AVDT_OpenReq", handle);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_StartReq(const uint8_t *p_handles, uint8_t) {
  avdt("AVDT_StartReq", p_handles[0]);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_SuspendReq(const uint8_t *p_handles, uint8_t) {
  avdt("AVDT_SuspendReq", p_handles[0]);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_CloseReq(uint8_t handle) {
  avdt("AVDT_CloseReq", handle);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_DisconnectReq(const BD_ADDR, tAVDT_CTRL_CBACK *) {
  avdt("AVDT_DisconnectReq", 0);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_SecurityRsp(uint8_t, uint8_t, uint8_t error_code, const uint8_t *, uint16_t) {
  avdt("AVDT_SecurityRsp", error_code);
  return AVDT_SUCCESS;
}
extern "C" tA2D_STATUS __wrap_A2D_FindService(uint16_t, const BD_ADDR, const tA2D_SDP_DB_PARAMS *,
                                              tA2D_FIND_CBACK *) {
  avdt("A2D_FindService", 0);
  return 0;
}

namespace acltest {
namespace {

std::mutex g_ev_mu;
std::vector<tBTA_AV_EVT> g_events;
void av_cback(tBTA_AV_EVT event, tBTA_AV *) {
  std::lock_guard<std::mutex> lock(g_ev_mu);
  g_events.push_back(event);
}
void data_cback(tBTA_AV_EVT, void *, const uint8_t *) {}
std::vector<tBTA_AV_EVT> take_events() {
  std::lock_guard<std::mutex> lock(g_ev_mu);
  std::vector<tBTA_AV_EVT> out;
  out.swap(g_events);
  return out;
}

constexpr int kPhone = 0;  // the phone's link of the world
constexpr uint8_t kPhoneLastByte = 0x01;

// The link commands: hold, sniff, exit sniff, park, exit park, switch role,
// write link policy.
bool is_link_command(uint16_t opcode) {
  return opcode >= 0x0801 && (opcode <= 0x0806 || opcode == 0x080B || opcode == 0x080D);
}
std::string exit_sniff() { return "0804: " + dm_handle_text(kPhone); }
// Sniff Mode with parameter set 0: max 150, min 50, 4 attempts, timeout 1.
std::string sniff() { return "0803: " + dm_handle_text(kPhone) + " 96 00 32 00 04 00 01 00"; }
bool is_sniff(const std::string &cmd) { return cmd.rfind("0803: ", 0) == 0; }
// Sniff and role switch allowed on the phone's link.
std::string sniff_and_switch_allowed() { return "080d: " + dm_handle_text(kPhone) + " 05 00"; }

class AvPowerModeTest : public DmWorld {
 protected:
  void SetUp() override {
    btsnoop_open(log_.c_str(), false);
    DmWorld::SetUp();
    take(g_avdt);
    take(g_a2dp_state);
    take_events();
    g_next_avdt_handle = 0;
    connect(1);
    rig_.run([] {
      bta_ar_init();
      memset(&bta_av_cb, 0, sizeof(bta_av_cb));
      BTA_AvEnable(0x12, 0x824A, av_cback);
      BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
    });
    settle();
    rig_.run([this] { registered_ = bta_av_cb.p_scb[0] != nullptr; });
    ASSERT_TRUE(registered_);
    take_events();
  }
  void TearDown() override {
    rig_.run([] {
      if (bta_sys_is_register(BTA_ID_AV)) BTA_AvDisable();
    });
    settle();
    bool av_left = true;
    rig_.run([&] { av_left = bta_sys_is_register(BTA_ID_AV); });
    EXPECT_FALSE(av_left) << "the A/V layer did not leave the system manager";
    rig_.run([] {
      for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_publish_scb_state(i, BTA_AV_SCB_NONE);
    });
    DmWorld::TearDown();
    btsnoop_close();
    std::ifstream log(log_, std::ios::binary | std::ios::ate);
    EXPECT_GT(static_cast<long long>(log.tellg()), 16) << "the HCI log holds no packet";
    EXPECT_EQ(qxtest::tshark_problems(log_), std::vector<std::string>{});
  }

  std::vector<std::string> settle() { return DmWorld::settle(is_link_command); }

  // AVDTP's callbacks as the phone's requests reach them.
  void phone(uint8_t event, const std::function<void(tAVDT_CTRL &)> &fill = [](tAVDT_CTRL &) {}) {
    rig_.run([&] {
      tAVDT_CTRL ctrl;
      memset(&ctrl, 0, sizeof(ctrl));
      fill(ctrl);
      BD_ADDR peer;
      memcpy(peer, dm_peer(kPhone), BD_ADDR_LEN);
      if (event == AVDT_CONNECT_IND_EVT || event == AVDT_DISCONNECT_IND_EVT)
        bta_av_conn_cback(0, peer, event, &ctrl);
      else
        bta_av_stream0_cback(bta_av_cb.p_scb[0]->seps[0].av_handle, peer, event, &ctrl);
    });
  }
  // The phone connects its signalling channel, configures SBC 44.1 kHz on
  // the first sink end point and opens the stream.
  void phone_opens() {
    phone(AVDT_CONNECT_IND_EVT, [](tAVDT_CTRL &c) { c.hdr.err_param = 1; });
    settle();
    tAVDT_CFG cfg;
    memset(&cfg, 0, sizeof(cfg));
    memcpy(cfg.codec_info, "\x06\x00\x00\x21\x15\x02\x35", 7);
    cfg.num_codec = 1;
    cfg.psc_mask = AVDT_PSC_TRANS;
    phone(AVDT_CONFIG_IND_EVT, [&](tAVDT_CTRL &c) {
      c.config_ind.p_cfg = &cfg;
      c.config_ind.int_seid = 1;
    });
    settle();
    ASSERT_EQ(take(g_avdt), std::vector<std::string>{"AVDT_ConfigRsp 0"});
    phone(AVDT_OPEN_IND_EVT, [](tAVDT_CTRL &c) {
      c.open_ind.peer_mtu = 895;
      c.open_ind.lcid = 0x0041;
    });
  }
  uint8_t state() {
    uint8_t s = 0;
    rig_.run([&] { s = bta_av_cb.p_scb[0]->state; });
    return s;
  }
  // The device manager's view of the phone: its A/V busy bit, and the A/V
  // count it recomputes at each busy and idle report.
  std::pair<bool, uint8_t> dm_busy() {
    std::pair<bool, uint8_t> out{};
    rig_.run([&] {
      tBTA_DM_PEER_DEVICE *p = bta_dm_find_peer_device(dm_peer(kPhone));
      out = {p != nullptr && (p->info & BTA_DM_DI_AV_ACTIVE) != 0, bta_dm_cb.cur_av_count};
    });
    return out;
  }
  // The delay steps up to `ms`: nothing until its last 100 ms, then one
  // Sniff Mode for the phone's link.
  void sniff_after(int ms) {
    after(ms - 100);
    EXPECT_EQ(settle(), std::vector<std::string>{}) << "sniff asked for before " << ms << " ms";
    after(100);
    ASSERT_EQ(settle(), std::vector<std::string>{sniff()});
    mode_change_to(kPhone, BTM_PM_MD_SNIFF);
    EXPECT_EQ(settle(), std::vector<std::string>{});
  }
  // What still runs for the A/V layer and the power-mode policy.
  std::vector<std::string> running() {
    std::vector<std::string> out;
    rig_.run([&] {
      for (const tBTA_PM_TIMER &t : bta_dm_cb.pm_timer)
        if (t.in_use || t.timer.in_use) out.push_back("power-mode delay");
      if (bta_av_cb.sig_tmr.in_use) out.push_back("signalling timer");
      if (bta_av_cb.acp_sig_tmr.in_use) out.push_back("accept timer");
      for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb)
        if (p_scb != nullptr && p_scb->timer.in_use) out.push_back("stream timer");
    });
    return out;
  }

  qxtest::TempDir dir_;
  const std::string log_ = dir_.file("btsnoop_hci.log");
  bool registered_ = false;
};

// Who starts and suspends the stream: the phone, or the head unit with the
// phone confirming; the link commands each start sends.
struct Starter {
  const char *name;
  bool head_unit;
  std::vector<std::string> at_start;
  std::vector<std::string> busy_told;  // BTA_FtcSetA2DPState's calls at the start
  std::vector<std::string> idle_told;  // and at the suspend
};
void PrintTo(const Starter &s, std::ostream *os) { *os << s.name; }
class AvPowerModeScene : public AvPowerModeTest, public ::testing::WithParamInterface<Starter> {};

// The phone opens a stream: sniff is asked for 5.5 s later; the stream
// starts: the link goes active, the device manager marks the phone busy,
// counts its A/V connection and tells the file-transfer client; it is
// suspended: idle, the file-transfer client told, sniff again 5.5 s later; it closes and the phone goes:
// nothing is left running and no further link command is sent.
TEST_P(AvPowerModeScene, AStreamsOpenStartSuspendAndCloseReachTheRoleAndPowerModePolicies) {
  const Starter &who = GetParam();
  ASSERT_NO_FATAL_FAILURE(phone_opens());
  const std::vector<std::string> at_open = settle();
  EXPECT_EQ(state(), BTA_AV_OPEN_SST);
  const std::vector<tBTA_AV_EVT> events = take_events();
  EXPECT_NE(std::find(events.begin(), events.end(), BTA_AV_OPEN_EVT), events.end());
  for (const std::string &c : at_open) {
    EXPECT_FALSE(is_sniff(c)) << "sniff asked for at the open";
    EXPECT_NE(c.substr(0, 4), "080b") << "a role switch for a stream that takes any role";
  }
  rig_.run([] {
    tBTA_DM_PEER_DEVICE *p = bta_dm_find_peer_device(dm_peer(kPhone));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->conn_state, BTA_DM_CONNECTED);
    EXPECT_EQ(p->pref_role, BTA_ANY_ROLE);
  });
  EXPECT_EQ(take(g_a2dp_state), std::vector<std::string>{}) << "an open stream is not busy";
  ASSERT_NO_FATAL_FAILURE(sniff_after(5500));

  if (who.head_unit) {
    rig_.run([] { BTA_AvStart(); });
    std::vector<std::string> at_start = settle();
    EXPECT_EQ(take(g_avdt), std::vector<std::string>{"AVDT_StartReq 1"});
    phone(AVDT_START_CFM_EVT);
    const std::vector<std::string> more = settle();
    at_start.insert(at_start.end(), more.begin(), more.end());
    EXPECT_EQ(at_start, who.at_start);
  } else {
    phone(AVDT_START_IND_EVT);
    EXPECT_EQ(settle(), who.at_start);
  }
  mode_change_to(kPhone, BTM_PM_MD_ACTIVE);
  settle();
  EXPECT_EQ(take(g_a2dp_state), who.busy_told);
  EXPECT_EQ(dm_busy(), (std::pair<bool, uint8_t>{true, 1}));
  after(30000);
  EXPECT_EQ(settle(), std::vector<std::string>{}) << "a busy stream stays active";

  if (who.head_unit) {
    // The stream is idle from the request on; the phone confirms.
    rig_.run([] { BTA_AvStop(true); });
    EXPECT_EQ(settle(), std::vector<std::string>{sniff_and_switch_allowed()});
    EXPECT_EQ(take(g_avdt), std::vector<std::string>{"AVDT_SuspendReq 1"});
    phone(AVDT_SUSPEND_CFM_EVT);
  } else {
    phone(AVDT_SUSPEND_IND_EVT);
  }
  const std::vector<std::string> at_suspend = settle();
  if (!who.head_unit) {
    EXPECT_EQ(at_suspend, std::vector<std::string>{sniff_and_switch_allowed()});
  }
  for (const std::string &c : at_suspend) EXPECT_FALSE(is_sniff(c)) << "sniff at once on idle";
  EXPECT_EQ(take(g_a2dp_state), who.idle_told);
  // The count is of the A/V connections the power-mode table holds: the
  // suspended stream's connection is still there.
  EXPECT_EQ(dm_busy(), (std::pair<bool, uint8_t>{false, 1}));
  ASSERT_NO_FATAL_FAILURE(sniff_after(5500));

  // The phone closes the stream and goes.
  phone(AVDT_CLOSE_IND_EVT);
  EXPECT_EQ(settle(), std::vector<std::string>{sniff_and_switch_allowed()});
  phone(AVDT_DISCONNECT_IND_EVT);
  settle();
  EXPECT_EQ(state(), BTA_AV_SCB_INIT_ST);
  const std::vector<tBTA_AV_EVT> closing = take_events();
  EXPECT_NE(std::find(closing.begin(), closing.end(), BTA_AV_CLOSE_EVT), closing.end());
  EXPECT_EQ(running(), std::vector<std::string>{});
  rig_.run([] { EXPECT_EQ(bta_dm_get_av_count(), 0) << "the A/V connection is still in the power-mode table"; });
  after(60000);
  EXPECT_EQ(settle(), std::vector<std::string>{}) << "a link command after the close";
  EXPECT_EQ(take(g_a2dp_state), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Starters, AvPowerModeScene,
                         ::testing::Values(Starter{"ThePhone", false, {exit_sniff()}, {"1 1"}, {"1 0"}},
                                           // The head unit's start takes sniff and role switch
                                           // off the link first; it is busy from its request on,
                                           // and idle from its stop request on.
                                           Starter{"TheHeadUnit", true, {"080d: 42 00 00 00", exit_sniff()},
                                                   {"1 1", "1 1"}, {"1 0", "1 0"}}),
                         [](const ::testing::TestParamInfo<Starter> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace acltest
