// PLACEHOLDER until the device manager is built: its enable and disable run
// the system manager's hardware state machine as the device manager does and
// report through the HAL's callback; the other requests only report their
// calls. Calls whose values matter hand the placeholder observer a pointer
// to them, valid during the call: BTA_DmSetVisibility four uint32_t
// (discoverability, connectability, pairable, filter), BTA_DmSetRfTestMode
// five (mode, frequency, power, data type, modulation).
#include <string.h>

#include <atomic>

#include "bta_api.h"
#include "bta_sys.h"
#include "btm_api.h"
#include "gki.h"
#include "qx_placeholder.h"

namespace {

constexpr uint16_t kDmApiEnableEvt = BTA_SYS_EVT_START(BTA_ID_DM) | 0x00;
constexpr uint16_t kDmApiDisableEvt = BTA_SYS_EVT_START(BTA_ID_DM) | 0x01;

// Set on the BTIF task before the first message is posted; read on the
// stack task.
std::atomic<tBTA_DM_SEC_CBACK *> g_sec_cback{nullptr};

void dm_sys_hw_cback(tBTA_SYS_HW_EVT status) {
  tBTA_DM_SEC_CBACK *cback = g_sec_cback.load();
  if (cback == nullptr) return;
  if (status == BTA_SYS_HW_ON_EVT) {
    tBTA_DM_SEC data{};
    BTM_GetLocalDeviceAddr(data.enable.bd_addr);
    data.enable.status = BTA_SUCCESS;
    cback(BTA_DM_ENABLE_EVT, &data);
  } else if (status == BTA_SYS_HW_OFF_EVT) {
    bta_sys_hw_unregister(BTA_SYS_HW_BLUETOOTH);
    cback(BTA_DM_DISABLE_EVT, nullptr);
  }
}

bool post_hw_msg(uint16_t event) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(BTA_SYS_HW_MSG_SIZE));
  if (p_msg == nullptr) return false;
  p_msg->event = event;
  p_msg->len = sizeof(tBTA_SYS_HW_MODULE);
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  bta_sys_hw_msg_set_module(p_msg, BTA_SYS_HW_BLUETOOTH);
  bta_sys_sendmsg(p_msg);
  return true;
}

// The device manager's messages, on the stack task.
bool dm_sm_execute(BT_HDR *p_msg) {
  if (p_msg->event == kDmApiEnableEvt) {
    bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, dm_sys_hw_cback);
    post_hw_msg(BTA_SYS_API_ENABLE_EVT);
  } else if (p_msg->event == kDmApiDisableEvt) {
    post_hw_msg(BTA_SYS_API_DISABLE_EVT);
  }
  return true;
}

const tBTA_SYS_MODULE_REC kDmReg = {dm_sm_execute, nullptr};

tBTA_STATUS post_dm_msg(uint16_t event) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return BTA_FAILURE;
  p_msg->event = event;
  p_msg->len = 0;
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  bta_sys_sendmsg(p_msg);
  return BTA_SUCCESS;
}

}  // namespace

extern "C" tBTA_STATUS BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback) {
  QX_PLACEHOLDER_CALLED(p_cback);
  g_sec_cback = p_cback;
  bta_sys_register(BTA_ID_DM, &kDmReg);
  return post_dm_msg(kDmApiEnableEvt);
}

extern "C" tBTA_STATUS BTA_DisableBluetooth(void) {
  QX_PLACEHOLDER_CALLED(0);
  return post_dm_msg(kDmApiDisableEvt);
}

extern "C" tBTA_STATUS BTA_EnableTestMode(void) {
  QX_PLACEHOLDER_CALLED(0);
  return BTA_SUCCESS;
}

extern "C" void BTA_DisableTestMode(void) { QX_PLACEHOLDER_CALLED(0); }

extern "C" void BTA_DmSetDeviceName(const char *p_name) { QX_PLACEHOLDER_CALLED(p_name); }

extern "C" void BTA_DmSetVisibility(tBTA_DM_DISC disc_mode, tBTA_DM_CONN conn_mode, uint8_t pairable_mode,
                                    uint8_t conn_filter) {
  const uint32_t values[4] = {disc_mode, conn_mode, pairable_mode, conn_filter};
  QX_PLACEHOLDER_CALLED(values);
}

extern "C" void BTA_DmSetRfTestMode(uint8_t mode, uint16_t frequency, uint8_t power, uint8_t data_type,
                                    uint8_t modulation) {
  const uint32_t values[5] = {mode, frequency, power, data_type, modulation};
  QX_PLACEHOLDER_CALLED(values);
}

extern "C" void BTA_DmEirAddUUID(tBT_UUID *p_uuid) { QX_PLACEHOLDER_CALLED(p_uuid); }

extern "C" void BTA_DmEirRemoveUUID(tBT_UUID *p_uuid) { QX_PLACEHOLDER_CALLED(p_uuid); }
