// The stack boot: the GKI kernel, bt_stack.conf, the stack task's creation
// and the binding to the HCI transport library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Powers the controller and starts its preload under the preload watchdog;
// run by the stack task at its start. The preload's completion reaches the
// stack task as event 0x4000.
void bte_hci_enable(void);

// Initialises the protocol layers the stack task does not initialise itself:
// RFCOMM, OBEX, BNEP, A2DP, AVRCP, GAP and the HID host, in this order.
void BTE_InitStack(void);

// Called by the link manager once the controller's reset is complete: the
// second half of the bring-up (BTM_ContinueReset).
void bte_main_post_reset_init(void);

#ifdef __cplusplus
}
#endif
