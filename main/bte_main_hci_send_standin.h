// STAND-IN support until the stack boot binds the HCI transport library and
// defines bte_main_hci_send: a hook through which tests receive what the
// stack hands to the transport. Delete with bte_main_hci_send_standin.cc.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Gets each packet the stack hands to the transport, and owns its buffer.
// NULL (the default) frees the packets unsent.
typedef void (*tBTE_HCI_SEND_HOOK)(BT_HDR *p_msg, uint16_t event);
void bte_main_hci_send_standin_hook(tBTE_HCI_SEND_HOOK hook);

#ifdef __cplusplus
}
#endif
