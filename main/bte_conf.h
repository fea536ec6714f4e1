// The stack's configuration files: bt_stack.conf (HCI packet log, trace
// levels, the product's log mask), read once at boot, and bt_did.conf (the
// local Device ID records), read each time the stack comes up.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Built-in locations; callers put them under the library's root with
// qx_default_path.
#define BTE_STACK_CONF_FILE "/etc/bluetooth/bt_stack.conf"
#define BTE_DID_CONF_FILE "/etc/bluetooth/bt_did.conf"
#define BTE_DEFAULT_SNOOP_FILE "/etc/zarn/bluetooth/btsnoop_hci.log"

#define BTE_HCI_LOGFILE_SIZE 256

// Values of bt_stack.conf ("BtSnoopFileName", "BtSnoopLogOutput",
// "BtSnoopSaveLog", "TraceConf"; "LogMask" goes to g_tessomar_log_mask).
// Until the file is read hci_logfile holds BTE_DEFAULT_SNOOP_FILE (under the
// library's root once bte_load_conf has started).
extern char hci_logfile[BTE_HCI_LOGFILE_SIZE];
extern bool hci_logging_enabled;
extern bool hci_save_log;
extern bool trace_conf_enabled;

// Reads bt_stack.conf at `path`: 0, or -1 when it cannot be opened (every
// value then keeps what it held).
int bte_load_conf(const char *path);

// Reads bt_did.conf at `p_path` and registers its records (sections "DID1"
// to "DID3", up to the first one missing).
void bte_load_did_conf(const char *p_path);

#ifdef __cplusplus
}
#endif
