// STAND-IN until the stack boot binds the HCI transport library: the
// controller start the stack task runs first, recording its call. Without a
// transport there is no preload; whoever plays the controller sends the
// stack task the preload-complete event itself.
#include "bte_main.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"bte_hci_enable"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void bte_hci_enable(void) { STANDIN_RECORD(0); }
