// The link manager's power-mode area: the power-mode records.
//
// PLACEHOLDER: the power-mode module fills this header (it owns it).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t placeholder_;
} tBTM_PM_CB;

// Frees the power-mode registrations and forgets the pending command
// (controller reset).
void btm_pm_reset(void);
// A new ACL link at index `ind` of the ACL records: its power-mode record
// starts cleared (active mode).
void btm_pm_sm_alloc(uint8_t ind);

#ifdef __cplusplus
}
#endif
