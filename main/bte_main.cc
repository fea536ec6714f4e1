// The stack boot, above the stack: the GKI kernel and bt_stack.conf at boot,
// the stack task's creation and end, and the HCI packet log's switch.
#include "bte_main.h"

#include <mutex>

#include "bt_hci_lib.h"
#include "bte_conf.h"
#include "bte_main_int.h"
#include "bte_trace.h"
#include "btif_common.h"
#include "btu.h"
#include "gki.h"
#include "qx_paths.h"

using bte::bt_hc_if;

namespace {

bool hci_logging_config = false;

}  // namespace

bool bte::hci_logging_wanted() { return hci_logging_enabled || hci_logging_config; }

/* ---- HAL layer entry points ---- */

extern "C" void bte_main_boot_entry(void) {
  GKI_init();
  bt_hc_if = bt_hc_get_interface();
  if (bt_hc_if == nullptr) BTE_TRACE(TRACE_TYPE_ERROR, "!!! Failed to get BtHostControllerInterface !!!");
  bte::preload_reset();
  char conf[BTE_HCI_LOGFILE_SIZE];
  if (qx_default_path(conf, sizeof(conf), BTE_STACK_CONF_FILE) == 0) bte_load_conf(conf);
}

extern "C" void bte_main_enable(void) {
  BTE_TRACE_ENTRY();
  BTE_Init();
  bte::hci_allow_start();
  if (GKI_create_task(btu_task, BTU_TASK, "BTU", nullptr) != 0) {
    // Without its task the stack never comes up: a start-up failure.
    BTE_TRACE(TRACE_TYPE_ERROR, "stack task not created, start-up failed");
    GKI_send_event(BTIF_TASK, BT_EVT_PRELOAD_TIMEOUT);
    return;
  }
  GKI_run(nullptr);
}

extern "C" void bte_main_disable(void) {
  BTE_TRACE_ENTRY();
  bte::preload_stop_wait_timer();
  bte_hci_disable();
  GKI_destroy_task(BTU_TASK);
}

extern "C" void bte_main_shutdown(void) { GKI_shutdown(); }

extern "C" void bte_main_config_hci_logging(bool enable, bool bt_disabled) {
  const bool old_state = bte::hci_logging_wanted();
  hci_logging_config = enable;
  const bool new_state = bte::hci_logging_wanted();
  if (bt_disabled || old_state == new_state || bt_hc_if == nullptr) return;
  bt_hc_if->logging(new_state ? BT_HC_LOGGING_ON : BT_HC_LOGGING_OFF, hci_logfile, hci_save_log);
}

extern "C" void bte_main_set_hc_interface(const BtHostControllerInterface *hc_if) { bt_hc_if = hc_if; }

extern "C" void bte_main_postload_cfg(void) {
  if (bt_hc_if != nullptr) bt_hc_if->postload(nullptr);
}

