// The device manager double, until its power-mode policy is built: its
// power-mode notification callback, which records each call in the HCI
// receivers' log as "bta_dm_pm_btm_cback(<address>, <status>, <value>,
// 0x<hci status>)".
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registered with BTM_PmRegister and mask 0x03 by the device manager.
void bta_dm_pm_btm_cback(const BD_ADDR bd_addr, uint8_t status, uint16_t value, uint8_t hci_status);

#ifdef __cplusplus
}
#endif
