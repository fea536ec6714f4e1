// STAND-IN until the stack boot is built: its hook after the controller's
// reset. Like the boot's, it continues the bring-up at once.
#include "bte_main.h"
#include "btm_api.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"bte_main_post_reset_init"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void bte_main_post_reset_init(void) {
  STANDIN_RECORD(0);
  BTM_ContinueReset();
}
