// The link manager's power-mode area: the power-mode records.
//
// PLACEHOLDER: the power-mode module fills this header (it owns it).
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t placeholder_;
} tBTM_PM_CB;

// PLACEHOLDER (from the SCO module, for the power-mode module to replace):
// the two power-mode calls BTM_CreateSco makes.
#define BTM_PM_MD_ACTIVE 0x00
#define BTM_PM_MD_HOLD 0x01
#define BTM_PM_MD_SNIFF 0x02
#define BTM_PM_MD_PARK 0x03
#define BTM_PM_SET_ONLY_ID 0x80

// A power-mode request.
typedef struct {
  uint16_t max;
  uint16_t min;
  uint16_t attempt;
  uint16_t timeout;
  uint8_t mode;  // BTM_PM_MD_*, bit 0x10 forces it
  uint8_t spare;
} tBTM_PM_SETTINGS;

// BTM_SUCCESS with the link's power-mode state, or BTM_UNKNOWN_ADDR.
uint8_t BTM_ReadPowerMode(const BD_ADDR remote_bda, uint8_t *p_mode);
// BTM_SUCCESS (nothing to change), BTM_CMD_STARTED, BTM_CMD_STORED, or an
// error.
uint8_t BTM_SetPowerMode(uint8_t pm_id, const BD_ADDR remote_bda, const tBTM_PM_SETTINGS *p_mode);

// Frees the power-mode registrations and forgets the pending command
// (controller reset).
void btm_pm_reset(void);
// A new ACL link at index `ind` of the ACL records: its power-mode record
// starts cleared (active mode).
void btm_pm_sm_alloc(uint8_t ind);

#ifdef __cplusplus
}
#endif
