// STAND-IN until the power-mode manager is built: the calls the controller
// bring-up, the ACL links and the SCO links make into it, recording them.
// Every link reads as active, so a power-mode request is never needed.
#include "btm_int.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_pm_reset", "btm_pm_sm_alloc", "BTM_ReadPowerMode", "BTM_SetPowerMode");

extern "C" void btm_pm_reset(void) { STANDIN_RECORD(0); }

extern "C" void btm_pm_sm_alloc(uint8_t ind) { STANDIN_RECORD(ind); }

extern "C" uint8_t BTM_ReadPowerMode(const BD_ADDR remote_bda, uint8_t *p_mode) {
  STANDIN_RECORD(remote_bda);
  if (btm_bda_to_acl(remote_bda, BT_TRANSPORT_BR_EDR) == nullptr) return BTM_UNKNOWN_ADDR;
  *p_mode = BTM_PM_MD_ACTIVE;
  return BTM_SUCCESS;
}

extern "C" uint8_t BTM_SetPowerMode(uint8_t pm_id, const BD_ADDR remote_bda, const tBTM_PM_SETTINGS *p_mode) {
  STANDIN_RECORD(pm_id);
  (void)remote_bda;
  (void)p_mode;
  return BTM_SUCCESS;
}
