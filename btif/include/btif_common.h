// What the HAL layer keeps for the stack beneath it, and the hand-over of
// work to the BTIF task (GKI task 1), on whose thread the HAL layer runs and
// every upward callback is made.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The local device address taken from the persistent store before the stack
// is enabled; the boot hands it to the HCI library. All zero: none stored.
extern BD_ADDR btif_local_bd_addr;

// The event of every hand-over message.
#define BT_EVT_CONTEXT_SWITCH_EVT 0xA001

// A hand-over's handler, run on the BTIF task with the caller's event and a
// pointer to the copied payload.
typedef void(tBTIF_CBACK)(uint16_t event, char *p_param);
// Copies a payload that holds pointers (a deep copy): (event, destination,
// source).
typedef void(tBTIF_COPY_CBACK)(uint16_t event, char *p_dest, char *p_src);

// Copies `param_len` bytes of `p_params` (through `p_copy_cback` when given)
// into a message for mailbox 1 of the BTIF task, to be handled within 2 s.
// 0, or 3 when no buffer is left (nothing is posted then). Any thread.
int btif_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                          tBTIF_COPY_CBACK *p_copy_cback);
// The same into a dynamic buffer for mailbox 2, without a deadline: the
// phonebook's contacts, handled one per wake-up behind the hand-overs.
int contact_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                             tBTIF_COPY_CBACK *p_copy_cback);

// The BTIF task's entry (GKI task 1).
int btif_task(void *param);

// Called on the BTIF task by the HAL device management when the device
// manager reports the adapter enabled (status 0 and the controller's
// address) or failed, and when it reports the adapter disabled.
void btif_enable_bluetooth_evt(uint8_t status, const BD_ADDR local_bd);
void btif_disable_bluetooth_evt(void);

bool btif_is_enabled(void);  // enabled and not in DUT mode
bool btif_is_dut_mode(void);

#ifdef __cplusplus
}
#endif
