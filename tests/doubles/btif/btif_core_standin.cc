// The HAL task double: the least of the HAL task that the stack boot
// signals, until the HAL layer is built.
#include "btif_core_standin.h"

#include "bte_main.h"
#include "btu.h"
#include "gki.h"
#include "qx_log.h"
#include "standin_calls.h"

namespace {

constexpr uint16_t kControllerFailures =
    BT_EVT_PRELOAD_TIMEOUT | BT_EVT_HARDWARE_ERROR | BT_EVT_CMD_TIMEOUT | BT_EVT_HCI_INVALID_DATA;

int btif_task(void *) {
  for (;;) {
    const uint16_t events = GKI_wait(0xFFFF, 0);
    if (events & TASK_SHUTDOWN_EVT_MASK) return 0;
    standin_record("btif_task", events);
    if (events & BT_EVT_TRIGGER_STACK_INIT) {
      QX_LOGF(LOG_INFO, "bt-btif", "stack built, controller postload\n");
      bte_main_postload_cfg();
    }
    if (events & kControllerFailures)
      QX_LOGF(LOG_ERR, "bt-btif", "controller failure event 0x%04x from the stack\n", events & kControllerFailures);
  }
}

}  // namespace

extern "C" uint8_t btif_standin_task_start(void) { return GKI_create_task(btif_task, BTIF_TASK, "BTIF", nullptr); }

extern "C" void btif_standin_task_stop(void) { GKI_destroy_task(BTIF_TASK); }
