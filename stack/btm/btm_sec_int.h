// The link manager's security area: security control, the service records
// and the device records (tBTM_SEC_DEV).
//
// PLACEHOLDER: the security device-record module fills this header (it owns
// it). The fields below are the ones other areas of the link manager use
// today.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTM_SEC_MAX_DEVICE_RECORDS 100

// A security device record (placeholder).
typedef struct {
  uint8_t sec_state;  // security procedure running: 0 idle
} tBTM_SEC_DEV;

typedef struct {
  tBTM_SEC_DEV sec_dev_rec[BTM_SEC_MAX_DEVICE_RECORDS];
} tBTM_SEC_CB;

#define BTM_SEC_MODE_SP 4

// Security mode and pairing defaults (from btm_init).
void btm_sec_init(uint8_t sec_mode);
// After a controller reset, once its features are known.
void btm_sec_dev_reset(void);

#ifdef __cplusplus
}
#endif
