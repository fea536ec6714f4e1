// The stack boot (the GKI kernel, bt_stack.conf, the stack task's creation)
// and, in bte_hci.cc, the binding to the HCI transport library (its interface
// table, the stack's upcall table, the preload watchdog).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_hci_lib.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Called by the HAL layer ---- */

// GKI, the HCI library's interface, bt_stack.conf. Once per process.
void bte_main_boot_entry(void);
// Clears the stack task's control block and creates the stack task.
void bte_main_enable(void);
// Drops the preload watchdog, cleans the HCI library up and ends the stack
// task.
void bte_main_disable(void);
void bte_main_shutdown(void);
// The HCI packet log switch asked for through the adapter API; the log runs
// when this or bt_stack.conf's BtSnoopLogOutput is on.
void bte_main_config_hci_logging(bool enable, bool bt_disabled);
// Asks the HCI library for its postload; called once the stack is built.
void bte_main_postload_cfg(void);

/* ---- Called by the stack ---- */

// Powers the controller and starts its preload under the preload watchdog;
// run by the stack task at its start. The preload's completion reaches the
// stack task as event 0x4000.
void bte_hci_enable(void);
void bte_hci_disable(void);
// Hands an HCI command (0x2000) or ACL packet (0x2100) to the HCI library;
// the library owns it from then on.
void bte_main_hci_send(BT_HDR *p_msg, uint16_t event);
// The second half of the controller bring-up, after the reset.
void bte_main_post_reset_init(void);
// Initialises the protocol layers the stack task does not initialise itself:
// RFCOMM, OBEX, BNEP, A2DP, AVRCP, GAP and the HID host, in this order.
void BTE_InitStack(void);

// The HCI library's internal commands. Each returns 0 when the command was
// handed to the library, -1 when not (no library, no buffer, or for the RF
// test a frequency outside 2402-2480 MHz, a power level above 7 or
// modulation 0).
int set_audio_state(uint16_t sco_handle, uint16_t codec, uint16_t state, void *param);
int set_media_state(uint16_t acl_handle, uint16_t channel_id, uint16_t codec, uint16_t value, uint16_t state,
                    void *param);
int set_rf_test_mode(uint16_t frequency, uint8_t mode, uint8_t value1, uint8_t value2, uint8_t value3);

// Test seam: replaces the HCI library's interface that bte_main_boot_entry
// took (NULL: no library). Call it while the stack is disabled.
void bte_main_set_hc_interface(const BtHostControllerInterface *hc_if);

// The preload watchdog's wait and the largest buffer the HCI library may ask
// for.
#define BTE_PRELOAD_WATCHDOG_SEC 10
#define BTE_HCI_MAX_BUF_SIZE 4160

#ifdef __cplusplus
}
#endif
