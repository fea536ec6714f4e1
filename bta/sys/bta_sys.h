// The application layer's system manager. What the stack task calls is in
// bta_sys_upcall.h.
#pragma once

#include <stdint.h>

#include "bta_sys_upcall.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// The device-status callback bta_sys_init registers with the link manager.
void bta_sys_hw_btm_cback(uint8_t status);

#ifdef __cplusplus
}
#endif
