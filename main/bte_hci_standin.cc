// STAND-IN until the stack boot binds the HCI transport library: the
// controller start the stack task runs first, recording its call. Without a
// transport there is no preload; whoever plays the controller sends the
// stack task the preload-complete event itself.
#include "bte_main.h"
#include "standin_calls.h"

STANDIN_NAMES("bte_hci_enable");

extern "C" void bte_hci_enable(void) { STANDIN_RECORD(0); }
