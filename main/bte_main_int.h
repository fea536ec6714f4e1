// What the stack boot (bte_main.cc) and the stack's binding to the HCI
// library (bte_hci.cc) share.
#pragma once

#include "bt_hci_lib.h"
#include "bte_trace.h"

// The boot's lines: trace type 0x05<level> (layer 0), at the application
// layer's trace level.
#define BTE_TRACE(level, ...)                                                    \
  do {                                                                           \
    if (appl_trace_level > (level)) LogMsg(0x0500u | (level), __VA_ARGS__);      \
  } while (0)
#define BTE_TRACE_ENTRY() BTE_TRACE(TRACE_TYPE_DEBUG, "%s", __func__)

namespace bte {

// The HCI library's interface, none when there is no library.
extern const BtHostControllerInterface *bt_hc_if;

// Clears the preload watchdog's state; at boot, before any enable.
void preload_reset();
// Deletes the preload watchdog, if any; no expiry reports afterwards.
void preload_stop_wait_timer();
// Lets the stack task start the transport again; at every enable, before
// the stack task is created.
void hci_allow_start();
// Whether the HCI packet log is asked for (adapter API or bt_stack.conf).
bool hci_logging_wanted();

}  // namespace bte
