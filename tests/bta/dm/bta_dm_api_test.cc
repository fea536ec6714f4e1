// ctest: WRAP=bta_sys_sendmsg,BTM_GetEirUuidList,BTM_GetRole
// The device manager's API: what each request carries to the stack task,
// the refusals that post nothing, and the readers that answer at once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_inq_api.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "log_capture.h"

namespace {

std::vector<BT_HDR *> g_posted;
std::vector<uint16_t> g_eir_uuids;

}  // namespace

extern "C" {
void __wrap_bta_sys_sendmsg(void *p_msg) { g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }
uint8_t __wrap_BTM_GetEirUuidList(uint8_t *, uint8_t, uint8_t *p_num_uuid, uint8_t *p_uuid_list, uint8_t max) {
  uint8_t n = 0;
  for (uint16_t u : g_eir_uuids) {
    if (n == max) break;
    memcpy(p_uuid_list + 2 * n, &u, 2);
    ++n;
  }
  *p_num_uuid = n;
  return 0;
}
tBTM_RESULT __wrap_BTM_GetRole(const BD_ADDR a, uint8_t *p_role) {
  *p_role = a[5] == 1 ? BTM_ROLE_MASTER : BTM_ROLE_SLAVE;
  return BTM_SUCCESS;
}
}

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01};

bool peer_is(const BD_ADDR a) { return memcmp(a, kPeer, BD_ADDR_LEN) == 0; }

void search_cb(tBTA_DM_SEARCH_EVT, tBTA_DM_SEARCH *) {}
void vsc_cb(tBTM_VENDOR_CMD_RESULT *) {}
void exec_cb(void *) {}
void enc_cb(const BD_ADDR, uint8_t, tBTA_STATUS) {}
void sec_cb(tBTA_DM_SEC_EVT, tBTA_DM_SEC *) {}

class DmApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    bta_dm_cb = tBTA_DM_CB{};
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    drop();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_);
    GKI_shutdown();
  }
  void drop() {
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
  }
  qxtest::PoolUse baseline_{};
};

struct MsgCase {
  const char *name;
  std::function<void()> call;
  uint16_t event;
  std::function<void(const tBTA_DM_MSG &)> check;
};

TEST_F(DmApi, MessageContentTable) {
  const uint8_t dc[3] = {0x0C, 0x02, 0x5A};
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t pin[20] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7', '8'};
  const std::string long_name(300, 'n');
  tBT_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1101;
  tBT_UUID uuids[2] = {uuid, uuid};
  uuids[1].uu.uuid16 = 0x110A;
  tBTA_SERVICE_MASK_EXT ext{2, uuids};
  tBTA_DM_INQ inq{0, 10, 5, true, 1, {1, 2, 3, 4, 5, 6}};
  const uint8_t vsc_bytes[3] = {0xAA, 0xBB, 0xCC};
  const uint8_t features[24] = {0xF0};
  const uint8_t bd_name[BD_NAME_LEN] = {'c', 'a', 'r'};

  const MsgCase cases[] = {
      {"disable", [] { EXPECT_EQ(BTA_DisableBluetooth(), BTA_SUCCESS); }, BTA_DM_API_DISABLE_EVT, nullptr},
      {"test mode on", [] { EXPECT_EQ(BTA_EnableTestMode(), BTA_SUCCESS); }, BTA_DM_API_ENABLE_TEST_MODE_EVT, nullptr},
      {"test mode off", [] { BTA_DisableTestMode(); }, BTA_DM_API_DISABLE_TEST_MODE_EVT, nullptr},
      {"RF test mode values unchanged", [] { BTA_DmSetRfTestMode(1, 2402, 7, 4, 2); }, BTA_DM_API_SET_RF_TEST_MODE_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.set_rf_test_mode.mode, 1);
         EXPECT_EQ(m.set_rf_test_mode.frequency, 2402);
         EXPECT_EQ(m.set_rf_test_mode.power, 7);
         EXPECT_EQ(m.set_rf_test_mode.data_type, 4);
         EXPECT_EQ(m.set_rf_test_mode.modulation, 2);
       }},
      {"a long name is cut to 247 bytes and terminated", [&] { BTA_DmSetDeviceName(long_name.c_str()); },
       BTA_DM_API_SET_NAME_EVT, [](const tBTA_DM_MSG &m) { EXPECT_EQ(strlen(m.set_name.name), 247u); }},
      {"visibility with 255 meaning no change", [] { BTA_DmSetVisibility(2, 1, BTA_DM_IGNORE, BTA_DM_IGNORE); },
       BTA_DM_API_SET_VISIBILITY_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.set_visibility.disc_mode, 2);
         EXPECT_EQ(m.set_visibility.conn_mode, 1);
         EXPECT_EQ(m.set_visibility.pair_mode, 0xFF);
         EXPECT_EQ(m.set_visibility.conn_paired_only, 0xFF);
       }},
      {"AFH channels", [] { BTA_DmSetAfhChannels(10, 20); }, BTA_DM_API_SET_AFH_CHANNELS_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.set_afhchannels.first, 10);
         EXPECT_EQ(m.set_afhchannels.last, 20);
       }},
      {"AFH assessment", [] { BTA_DmSetAfhChannelAssessment(true); }, BTA_DM_API_SET_AFH_CHANNEL_ASSESMENT_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_EQ(m.set_afh_channel_assessment.enable_or_disable, 1); }},
      {"vendor command bytes behind the message",
       [&] { EXPECT_EQ(BTA_DmVendorSpecificCommand(0x0123, 3, vsc_bytes, vsc_cb), BTA_SUCCESS); },
       BTA_DM_API_VENDOR_SPECIFIC_COMMAND_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.vendor_command.opcode, 0x0123);
         ASSERT_EQ(m.vendor_command.param_len, 3);
         EXPECT_EQ(m.vendor_command.p_param_buf, reinterpret_cast<const uint8_t *>(&m.vendor_command + 1));
         EXPECT_EQ(m.vendor_command.p_param_buf[2], 0xCC);
         EXPECT_EQ(m.vendor_command.p_cback, vsc_cb);
       }},
      {"vendor command without parameters", [] { EXPECT_EQ(BTA_DmVendorSpecificCommand(0x0001, 5, nullptr, vsc_cb), 0); },
       BTA_DM_API_VENDOR_SPECIFIC_COMMAND_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.vendor_command.param_len, 0);
         EXPECT_EQ(m.vendor_command.p_param_buf, nullptr);
       }},
      {"inquiry tx power", [] { BTA_DmWriteInqTxPower(-5); }, BTA_DM_API_TX_INQPWR_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_EQ(m.tx_inq_pwr.tx_power, -5); }},
      {"search, retry flag 0", [&] { BTA_DmSearch(&inq, 0x3FFFFFFF, search_cb); }, BTA_DM_API_SEARCH_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.search.inq_params.duration, 10);
         EXPECT_EQ(m.search.inq_params.filter_cond[5], 6);
         EXPECT_EQ(m.search.services, 0x3FFFFFFFu);
         EXPECT_EQ(m.search.p_cback, search_cb);
         EXPECT_EQ(m.search.rs_res, 0);
       }},
      {"search cancel", [] { BTA_DmSearchCancel(); }, BTA_DM_API_SEARCH_CANCEL_EVT, nullptr},
      {"discover", [] { BTA_DmDiscover(kPeer, 0x21, search_cb, true); }, BTA_DM_API_DISCOVER_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_TRUE(peer_is(m.discover.bd_addr));
         EXPECT_EQ(m.discover.services, 0x21u);
         EXPECT_TRUE(m.discover.sdp_search);
         EXPECT_EQ(m.discover.num_uuid, 0);
       }},
      {"discover one UUID", [&] { BTA_DmDiscoverUUID(kPeer, &uuid, search_cb, false); }, BTA_DM_API_DISCOVER_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.discover.services, 0x40000000u);
         EXPECT_EQ(m.discover.uuid.uu.uuid16, 0x1101);
       }},
      {"discover a UUID list: services stay 0", [&] { BTA_DmDiscoverByTransport(kPeer, &ext, search_cb, true, 1); },
       BTA_DM_API_DISCOVER_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.discover.services, 0u);
         EXPECT_EQ(m.discover.transport, 1);
         ASSERT_EQ(m.discover.num_uuid, 2);
         EXPECT_EQ(m.discover.p_uuid, reinterpret_cast<const tBT_UUID *>(&m.discover + 1));
         EXPECT_EQ(m.discover.p_uuid[1].uu.uuid16, 0x110A);
       }},
      {"discover ext: transport 0", [&] { BTA_DmDiscoverExt(kPeer, &ext, search_cb, true); }, BTA_DM_API_DISCOVER_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_EQ(m.discover.transport, 0); }},
      {"Device ID discovery", [] { BTA_DmDiDiscover(kPeer, nullptr, 1000, search_cb); }, BTA_DM_API_DI_DISCOVER_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.di_disc.len, 1000u);
         EXPECT_TRUE(peer_is(m.di_disc.bd_addr));
       }},
      {"bond by transport", [] { BTA_DmBondByTransport(kPeer, 1); }, BTA_DM_API_BOND_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_TRUE(peer_is(m.bond.bd_addr));
         EXPECT_EQ(m.bond.transport, 1);
       }},
      {"bond: transport 0", [] { BTA_DmBond(kPeer); }, BTA_DM_API_BOND_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_EQ(m.bond.transport, 0); }},
      {"bond cancel", [] { BTA_DmBondCancel(kPeer); }, BTA_DM_API_BOND_CANCEL_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_TRUE(peer_is(m.bond_cancel.bd_addr)); }},
      {"an accepted PIN carries at most 16 bytes", [&] { BTA_DmPinReply(kPeer, true, 18, pin); },
       BTA_DM_API_PIN_REPLY_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_TRUE(m.pin_reply.accept);
         EXPECT_EQ(m.pin_reply.pin_len, 16);
         EXPECT_EQ(m.pin_reply.p_pin[15], '6');
       }},
      {"a refused PIN carries no PIN", [&] { BTA_DmPinReply(kPeer, false, 4, pin); }, BTA_DM_API_PIN_REPLY_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_FALSE(m.pin_reply.accept);
         EXPECT_EQ(m.pin_reply.pin_len, 0);
         for (uint8_t b : m.pin_reply.p_pin) EXPECT_EQ(b, 0);
       }},
      {"link policy", [] { BTA_DmLinkPolicy(kPeer, 0x0004, true); }, BTA_DM_API_LINK_POLICY_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.link_policy.policy_mask, 0x0004);
         EXPECT_TRUE(m.link_policy.set);
       }},
      {"confirm", [] { BTA_DmConfirm(kPeer, true); }, BTA_DM_API_CONFIRM_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_TRUE(peer_is(m.confirm.bd_addr));
         EXPECT_TRUE(m.confirm.accept);
       }},
      {"passkey cancel", [] { BTA_DmPasskeyCancel(kPeer); }, BTA_DM_API_PASKY_CANCEL_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_TRUE(peer_is(m.passkey_cancel.bd_addr)); }},
      {"passkey reply", [] { BTA_DmPasskeyReply(kPeer, true, 999999); }, BTA_DM_API_PASSKEY_REPLY_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_TRUE(m.passkey_reply.accept);
         EXPECT_EQ(m.passkey_reply.passkey, 999999u);
       }},
      {"add device with class and key", [&] { BTA_DmAddDevice(kPeer, dc, key, 0x20, true, 5, 3); },
       BTA_DM_API_ADD_DEVICE_EVT,
       [&](const tBTA_DM_MSG &m) {
         const tBTA_DM_API_ADD_DEVICE &d = m.add_dev;
         EXPECT_TRUE(d.dc_known);
         EXPECT_TRUE(d.link_key_known);
         EXPECT_EQ(d.key_type, 5);
         EXPECT_EQ(memcmp(d.link_key, key, 16), 0);
         EXPECT_EQ(memcmp(d.dc, dc, 3), 0);
         EXPECT_EQ(d.tm, 0x20u);
         EXPECT_TRUE(d.is_trusted);
         EXPECT_EQ(d.io_cap, 3);
         EXPECT_EQ(d.bd_name[0], 0);
         EXPECT_EQ(d.features[0], 0);
       }},
      {"add device without class or key: the key type is not carried",
       [] { BTA_DmAddDevice(kPeer, nullptr, nullptr, 0, false, 5, 0); }, BTA_DM_API_ADD_DEVICE_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_FALSE(m.add_dev.dc_known);
         EXPECT_FALSE(m.add_dev.link_key_known);
         EXPECT_EQ(m.add_dev.key_type, 0);
       }},
      {"add device with name and features",
       [&] { BTA_DmAddDevWithName(kPeer, dc, bd_name, features, key, 0, false, 4, 1); }, BTA_DM_API_ADD_DEVICE_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_STREQ(reinterpret_cast<const char *>(m.add_dev.bd_name), "car");
         EXPECT_EQ(m.add_dev.features[0], 0xF0);
       }},
      {"remove device", [] { EXPECT_EQ(BTA_DmRemoveDevice(kPeer), BTA_SUCCESS); }, BTA_DM_API_REMOVE_DEVICE_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_TRUE(peer_is(m.remove_dev.bd_addr)); }},
      {"authorize reply", [] { BTA_DmAuthorizeReply(kPeer, 24, BTA_DM_AUTH_TEMP); }, BTA_DM_API_AUTH_REPLY_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.auth_reply.service, 24);
         EXPECT_EQ(m.auth_reply.response, BTA_DM_AUTH_TEMP);
       }},
      {"signal strength", [] { BTA_DmSignalStrength(3, 10, true); }, BTA_API_DM_SIG_STRENGTH_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.sig_strength.mask, 3);
         EXPECT_EQ(m.sig_strength.period, 10);
         EXPECT_TRUE(m.sig_strength.start);
       }},
      {"one RSSI read", [] { BTA_DmGetRssi(kPeer); }, BTA_DM_API_SIG_STRENGTH_RSSI_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_TRUE(peer_is(m.rssi_link.bd_addr)); }},
      {"one link-quality read", [] { BTA_DmGetLinkQuality(kPeer); }, BTA_DM_API_SIG_STRENGTH_LINK_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_TRUE(peer_is(m.rssi_link.bd_addr)); }},
      {"EIR UUID added", [&] { BTA_DmEirAddUUID(&uuid); }, BTA_DM_API_UPDATE_EIR_UUID_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_TRUE(m.update_eir_uuid.is_add);
         EXPECT_EQ(m.update_eir_uuid.uuid.uu.uuid16, 0x1101);
       }},
      {"EIR UUID removed", [&] { BTA_DmEirRemoveUUID(&uuid); }, BTA_DM_API_UPDATE_EIR_UUID_EVT,
       [](const tBTA_DM_MSG &m) { EXPECT_FALSE(m.update_eir_uuid.is_add); }},
      {"EIR configuration", [] { BTA_DmSetEIRConfig(nullptr); }, BTA_DM_API_SET_EIR_CONFIG_EVT, nullptr},
      {"work for the stack task", [] { bta_dmexecutecallback(exec_cb, &g_posted); }, BTA_DM_API_EXECUTE_CBACK_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.exec_cback.p_exec_cback, exec_cb);
         EXPECT_EQ(m.exec_cback.p_param, &g_posted);
       }},
      {"encryption", [] { BTA_DmSetEncryption(kPeer, 1, enc_cb, 2); }, BTA_DM_API_SET_ENCRYPTION_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_EQ(m.set_encryption.p_callback, enc_cb);
         EXPECT_EQ(m.set_encryption.sec_act, 2);
       }},
      {"close ACL", [] { BTA_DmCloseACL(kPeer, true, 1); }, BTA_DM_API_REMOVE_ACL_EVT,
       [](const tBTA_DM_MSG &m) {
         EXPECT_TRUE(m.remove_acl.remove_dev);
         EXPECT_EQ(m.remove_acl.transport, 1);
       }},
  };
  appl_trace_level = BT_TRACE_LEVEL_DEBUG;
  qxtest::LogCapture log;
  for (const MsgCase &c : cases) {
    SCOPED_TRACE(c.name);
    drop();
    c.call();
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0]->event, c.event);
    if (c.check) c.check(*reinterpret_cast<const tBTA_DM_MSG *>(g_posted[0]));
  }
  appl_trace_level = BT_TRACE_LEVEL_WARNING;
  for (const char *secret : {"1234567890", "999999"}) EXPECT_FALSE(log.contains(secret)) << log.dump();
}

TEST_F(DmApi, RefusalsPostNothing) {
  EXPECT_EQ(BTA_DmVendorSpecificCommand(0x0001, 0, nullptr, nullptr), BTA_FAILURE);
  EXPECT_TRUE(g_posted.empty());
  bta_dm_cb.disabling = true;
  EXPECT_EQ(BTA_EnableBluetooth(nullptr), BTA_FAILURE);
  EXPECT_TRUE(g_posted.empty());
}

TEST_F(DmApi, WithoutABufferTheStatusSaysSo) {
  // Takes every buffer of the pools the requests come from.
  std::vector<void *> held;
  while (void *p = GKI_getbuf(64)) held.push_back(p);
  const uint8_t bytes[2] = {1, 2};
  EXPECT_EQ(BTA_DmVendorSpecificCommand(0x0001, 2, bytes, vsc_cb), BTA_FAILURE);
  EXPECT_EQ(BTA_DisableBluetooth(), BTA_FAILURE);
  EXPECT_EQ(BTA_DmRemoveDevice(kPeer), BTA_FAILURE);
  EXPECT_EQ(BTA_EnableTestMode(), BTA_FAILURE);
  EXPECT_TRUE(g_posted.empty());
  for (void *p : held) GKI_freebuf(p);
}

TEST_F(DmApi, EnableRegistersAndPostsTheCallback) {
  bta_dm_cb.device_list.count = 3;
  EXPECT_EQ(BTA_EnableBluetooth(sec_cb), BTA_SUCCESS);
  EXPECT_EQ(bta_dm_cb.device_list.count, 0) << "the control block is zeroed";
  EXPECT_TRUE(bta_sys_is_register(BTA_ID_DM));
  EXPECT_TRUE(bta_sys_is_register(BTA_ID_DM_SEARCH));
  EXPECT_EQ(bta_sys_cb.eir_cb, bta_dm_eir_update_uuid);
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_EQ(g_posted[0]->event, BTA_DM_API_ENABLE_EVT);
  EXPECT_EQ(reinterpret_cast<const tBTA_DM_MSG *>(g_posted[0])->enable.p_sec_cback, sec_cb);

  // While the device manager runs, a second enable leaves its control
  // block alone; the stack task refuses it.
  drop();
  ASSERT_TRUE(bta_sys_is_register(BTA_ID_DM));
  bta_dm_cb.is_bta_dm_active = true;
  bta_dm_cb.device_list.count = 2;
  bta_dm_cb.p_sec_cback = sec_cb;
  EXPECT_EQ(BTA_EnableBluetooth(nullptr), BTA_SUCCESS);
  EXPECT_EQ(bta_dm_cb.device_list.count, 2);
  EXPECT_EQ(bta_dm_cb.p_sec_cback, sec_cb);
  ASSERT_EQ(g_posted.size(), 1u);

  // After a restart of the stack (its system manager starts empty) the
  // block of the former run is zeroed.
  drop();
  bta_sys_cb = tBTA_SYS_CB{};
  EXPECT_EQ(BTA_EnableBluetooth(sec_cb), BTA_SUCCESS);
  EXPECT_EQ(bta_dm_cb.device_list.count, 0);
  EXPECT_FALSE(bta_dm_cb.is_bta_dm_active);
}

TEST_F(DmApi, SynchronousReaders) {
  BD_ADDR master = {0, 0, 0, 0, 0, 1};
  BD_ADDR slave = {0, 0, 0, 0, 0, 2};
  EXPECT_TRUE(BTA_DmIsMaster(master));
  EXPECT_FALSE(BTA_DmIsMaster(slave));
  BTA_DmSetScanParam(0x800, 0x12, 0x1000, 0x24);
  EXPECT_EQ(bta_dm_cb.page_scan_interval, 0x800);
  EXPECT_EQ(bta_dm_cb.page_scan_window, 0x12);
  EXPECT_EQ(bta_dm_cb.inquiry_scan_interval, 0x1000);
  EXPECT_EQ(bta_dm_cb.inquiry_scan_window, 0x24);
  BTA_SysFeatures(0x0102);
  EXPECT_EQ(bta_sys_get_sys_features(), 0x0102);
  EXPECT_TRUE(g_posted.empty());
  // The low-energy family does nothing.
  BTA_DmAddBleKey(master, nullptr, 0);
  BTA_DmBleConfigLocalPrivacy(true);
  BTA_DmSearchExt(nullptr, nullptr, nullptr);
  EXPECT_TRUE(g_posted.empty());
}

struct EirCase {
  const char *name;
  std::vector<uint16_t> uuids;
  tBTA_SERVICE_MASK want;
};

TEST_F(DmApi, EirServiceTable) {
  const EirCase cases[] = {
      {"0x1131 alone sets the headset bit", {0x1131}, 0x20},
      {"0x1108 is the headset", {0x1108}, 0x20},
      {"0x1401 and 0x1402 set the health bit", {0x1401}, 0x08000000},
      {"0x1402", {0x1402}, 0x08000000},
      {"a phone: audio gateways, A2DP source, AVRCP target, phonebook, messages",
       {0x111F, 0x1112, 0x110A, 0x110C, 0x112F, 0x1132, 0x1200},
       (1u << 24) | (1u << 23) | (1u << 18) | (1u << 21) | (1u << 28) | (1u << 25) | 1u},
      {"unknown UUIDs add nothing", {0x1800, 0x0000}, 0},
  };
  for (const EirCase &c : cases) {
    SCOPED_TRACE(c.name);
    g_eir_uuids = c.uuids;
    tBTA_SERVICE_MASK mask = 0x80000000;
    uint8_t eir[240] = {};
    BTA_GetEirService(eir, &mask);
    EXPECT_EQ(mask, 0x80000000 | c.want) << "bits are added to the caller's";
  }
}

TEST_F(DmApi, LookupTablesHoldTheServedProfiles) {
  // Every service class a phone is reported with has its index.
  for (uint16_t uuid : {0x111E, 0x111F, 0x1108, 0x1112, 0x110A, 0x110B, 0x110C, 0x110E, 0x112E, 0x112F, 0x1132,
                        0x1133, 0x1105, 0x1106, 0x1101, 0x1124, 0x1115, 0x1116, 0x1117}) {
    bool found = false;
    for (uint16_t u : bta_service_id_to_uuid_lkup_tbl) found = found || u == uuid;
    EXPECT_TRUE(found) << std::hex << uuid;
  }
  EXPECT_EQ(bta_service_id_to_uuid_lkup_tbl[0], 0x1200);
  EXPECT_EQ(bta_service_id_to_uuid_lkup_tbl[5], 0x1108);
  EXPECT_EQ(bta_service_id_to_btm_srv_id_lkup_tbl[5], 12);  // the headset audio gateway's
  EXPECT_EQ(bta_service_id_to_btm_srv_id_lkup_tbl[6], 29);  // the hands-free audio gateway's
  EXPECT_EQ(bta_service_id_to_btm_srv_id_lkup_tbl[24], 28);  // the hands-free unit's
}

}  // namespace
