// What the HAL layer keeps for the stack beneath it.
#pragma once

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The local device address taken from the persistent store before the stack
// is enabled; the boot hands it to the HCI library. All zero: none stored.
extern BD_ADDR btif_local_bd_addr;

#ifdef __cplusplus
}
#endif
