// ctest: WRAP=BTM_SetSecurityLevel,L2CA_Register
// SDP's start-up: its control block's start values, the security service and
// PSM 1 registered with SDP's callbacks, what each failing registration
// leaves out, and the database cleared by a new start.
#include <string>
#include <vector>

#include "btm_api.h"
#include "l2c_int.h"
#include "sdp_world.h"

namespace sdptest {
namespace {

// Checks SDP's start-up by intercepting the two registration functions it calls. Each wrapper
// appends a text line to one shared log, then either reports failure, if the matching flag is set,
// or forwards to the real function. The fixture resets that shared state around each test and can
// run sdp_init again with a fresh log. The tests then compare the logged calls, the control block
// and the trace output with what a complete or cut-short start should leave.
struct Registrations {
  std::vector<std::string> calls;
  bool fail_server = false;
  bool fail_client = false;
  bool fail_l2cap = false;
};
Registrations g_reg;

}  // namespace
}  // namespace sdptest

extern "C" {

// The linker's wrap option sends calls of BTM_SetSecurityLevel to the __wrap_ function and binds
// the __real_ name to the original. Both need C linkage, since a mangled name would not match.
bool __real_BTM_SetSecurityLevel(bool is_originator, const char *p_name, uint8_t service_id, uint16_t sec_level,
                                 uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id);
bool __wrap_BTM_SetSecurityLevel(bool is_originator, const char *p_name, uint8_t service_id, uint16_t sec_level,
                                 uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id) {
  using sdptest::g_reg;
  char line[128];
  snprintf(line, sizeof(line), "sec %s \"%s\" id %u level 0x%x psm 0x%04x mx %u/%u", is_originator ? "orig" : "acpt",
           p_name, service_id, sec_level, psm, mx_proto_id, mx_chan_id);
  // Logged before the failure decision, so a refused call still appears in the list.
  g_reg.calls.push_back(line);
  // The direction picks the flag: an originator call looks at fail_client, an acceptor call at
  // fail_server. A forced failure returns without reaching the real function, so nothing is
  // registered.
  if (is_originator ? g_reg.fail_client : g_reg.fail_server) return false;
  return __real_BTM_SetSecurityLevel(is_originator, p_name, service_id, sec_level, psm, mx_proto_id, mx_chan_id);
}

uint16_t __real_L2CA_Register(uint16_t psm, const tL2CAP_APP_CBACKS *p_cb_info);
uint16_t __wrap_L2CA_Register(uint16_t psm, const tL2CAP_APP_CBACKS *p_cb_info) {
  sdptest::g_reg.calls.push_back("l2cap 0x" + std::to_string(psm));
  // 0 is the failure result here; a successful registration returns a nonzero value.
  if (sdptest::g_reg.fail_l2cap) return 0;
  return __real_L2CA_Register(psm, p_cb_info);
}

}  // extern "C"

namespace sdptest {
namespace {

const std::string kServer = "sec acpt \"Service Discovery\" id 0 level 0x0 psm 0x0001 mx 0/0";
const std::string kClient = "sec orig \"Service Discovery\" id 0 level 0x0 psm 0x0001 mx 0/0";
// std::to_string adds no padding, so PSM 1 gives "0x1" here but "0x0001" in the security lines.
const std::string kL2cap = "l2cap 0x1";

class SdpInitTest : public SdpWorld {
 protected:
  void SetUp() override {
    // Reset before the base set-up, so that a failure flag left set cannot affect registrations
    // made there.
    g_reg = {};
    SdpWorld::SetUp();
  }
  void TearDown() override {
    g_reg = {};
    SdpWorld::TearDown();
  }
  // Clears the logged calls but keeps the failure flags, so a test sets its flags first and then
  // calls this.
  void start_again() {
    g_reg.calls.clear();
    log_.clear();
    sdp_init();
  }
};

TEST_F(SdpInitTest, StartValues) {
  start_again();
  const tL2CAP_CHNL_CFG &cfg = sdp_cb.l2cap_my_cfg;
  EXPECT_TRUE(cfg.mtu_present);
  EXPECT_EQ(cfg.mtu, 672);
  EXPECT_TRUE(cfg.flush_tout_present);
  EXPECT_EQ(cfg.flush_tout, 0xFFFF);
  EXPECT_FALSE(cfg.qos_present);
  EXPECT_FALSE(cfg.fcr_present);  // basic mode
  EXPECT_FALSE(cfg.fcs_present);
  EXPECT_FALSE(cfg.ext_fs_present);
  // 16 below the MTU of 672 checked above.
  EXPECT_EQ(sdp_cb.max_attr_list_size, 656);
  EXPECT_EQ(sdp_cb.max_recs_per_search, 21);
  EXPECT_EQ(SDP_SetTraceLevel(BT_TRACE_LEVEL_READ), 2);
  for (const tSDP_CONN &ccb : sdp_cb.ccb) {
    EXPECT_EQ(ccb.con_state, SDP_STATE_IDLE);
    EXPECT_EQ(ccb.connection_id, 0);
  }
  EXPECT_EQ(record_count(), 0);
}

TEST_F(SdpInitTest, RegistersTheSecurityServiceBothWaysThenPsm1WithItsCallbacks) {
  start_again();
  // Vector equality also checks order and count, so a repeated, missing or swapped registration
  // fails.
  EXPECT_EQ(g_reg.calls, (std::vector<std::string>{kServer, kClient, kL2cap}));
  const tL2C_REG *p_rcb = l2cu_find_rcb_by_psm(SDP_PSM);
  ASSERT_NE(p_rcb, nullptr);
  const tL2CAP_APP_CBACKS &cb = p_rcb->cbacks;
  EXPECT_EQ(cb.connect_ind, sdp_connect_ind);
  EXPECT_EQ(cb.connect_cfm, sdp_connect_cfm);
  EXPECT_EQ(cb.connect_pnd, nullptr);
  EXPECT_EQ(cb.config_ind, sdp_config_ind);
  EXPECT_EQ(cb.config_cfm, sdp_config_cfm);
  EXPECT_EQ(cb.disconnect_ind, sdp_disconnect_ind);
  EXPECT_EQ(cb.disconnect_cfm, sdp_disconnect_cfm);
  EXPECT_EQ(cb.qos_violation_ind, nullptr);
  EXPECT_EQ(cb.data_ind, sdp_data_ind);
  EXPECT_EQ(cb.congestion_status, nullptr);
  EXPECT_EQ(cb.tx_complete, nullptr);
  EXPECT_EQ(p_rcb->user_psm, SDP_PSM);
}

TEST_F(SdpInitTest, AFailingRegistrationEndsTheStartThere) {
  struct Case {
    const char *name;
    bool fail_server, fail_client, fail_l2cap;
    std::vector<std::string> calls;
    uint8_t trace_level;
    const char *logged;  // nullptr: nothing of SDP's
  };
  // The failing call is itself the last one expected: with fail_client set, kServer and kClient
  // are logged but kL2cap is not. Level 2 in the last row shows that the trace level is set after
  // both security calls and before the PSM is registered.
  const Case cases[] = {
      // The trace level is still 0 when security fails: nothing is printed.
      {"server security", true, false, false, {kServer}, 0, nullptr},
      {"client security", false, true, false, {kServer, kClient}, 0, nullptr},
      {"PSM 1", false, false, true, {kServer, kClient, kL2cap}, 2, "SDP Registration failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All three flags are assigned on every pass, so the previous row's failure does not carry
    // over.
    g_reg.fail_server = c.fail_server;
    g_reg.fail_client = c.fail_client;
    g_reg.fail_l2cap = c.fail_l2cap;
    start_again();
    EXPECT_EQ(g_reg.calls, c.calls);
    EXPECT_EQ(SDP_SetTraceLevel(BT_TRACE_LEVEL_READ), c.trace_level);
    EXPECT_EQ(log_.count("bt-sdp"), c.logged == nullptr ? 0u : 1u) << log_.dump();
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.contains(c.logged));
    }
    // Our configuration is set before the registrations.
    EXPECT_EQ(sdp_cb.l2cap_my_cfg.mtu, 672);
  }
}

TEST_F(SdpInitTest, AStartClearsTheDatabase) {
  ASSERT_NE(SDP_CreateRecord(), 0u);
  tSDP_DEV_ID_INFO di{};
  // Marked primary so that the di_primary_handle check below has a value to see cleared.
  di.primary_record = 1;
  uint32_t handle = 0;
  ASSERT_EQ(SDP_SetLocalDiRecord(&di, &handle), SDP_SUCCESS);
  start_again();
  EXPECT_EQ(record_count(), 0);
  EXPECT_EQ(sdp_cb.server_db.di_primary_handle, 0u);
  // Handle numbering restarts too: the first record after a start gets 0x00010000 again.
  EXPECT_EQ(SDP_CreateRecord(), 0x00010000u);
}

TEST_F(SdpInitTest, AttributeByteCountIsBoundByOurMtu) {
  // A request above the limit is cut, not refused: 1000 gives 656, while 100 is taken as it is.
  // The return value is the size now in force.
  EXPECT_EQ(sdp_set_max_attr_list_size(1000), 656);
  EXPECT_EQ(sdp_cb.max_attr_list_size, 656);
  EXPECT_EQ(sdp_set_max_attr_list_size(100), 100);
  EXPECT_EQ(sdp_cb.max_attr_list_size, 100);
}

TEST_F(SdpInitTest, DataOnAChannelWithoutAConnectionIsFreed) {
  BT_HDR *p_buf = qxtest::make_msg(0, 16);
  // Calls the handler through the stored callback table, as L2CAP would. The handler takes over
  // p_buf, so the test must not use or free it afterwards.
  sdp_cb.reg_info.data_ind(0x0040, p_buf);
  // The world's teardown checks that every pool is back at its baseline.
}

}  // namespace
}  // namespace sdptest
