// STAND-IN until the stack boot binds the HCI transport library: the
// hand-over of HCI commands and ACL data to the transport. It is weak, so
// the boot's own definition replaces it; delete this file with it.
#include <atomic>

#include "bte_main_hci_send_standin.h"
#include "btu_hcif.h"
#include "gki.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"bte_main_hci_send"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
std::atomic<tBTE_HCI_SEND_HOOK> g_hook{nullptr};
}  // namespace

extern "C" void bte_main_hci_send_standin_hook(tBTE_HCI_SEND_HOOK hook) { g_hook = hook; }

// The transport owns the buffer.
extern "C" __attribute__((weak)) void bte_main_hci_send(BT_HDR *p_msg, uint16_t event) {
  p_msg->event = event;
  const tBTE_HCI_SEND_HOOK hook = g_hook;
  if (hook != nullptr) {
    hook(p_msg, event);
    return;
  }
  STANDIN_RECORD(event);
  GKI_freebuf(p_msg);
}
