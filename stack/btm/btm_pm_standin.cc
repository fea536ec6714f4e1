// STAND-IN until the power-mode manager is built: the call the controller
// bring-up makes into it, recording it.
#include "btm_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"btm_pm_reset"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void btm_pm_reset(void) { STANDIN_RECORD(0); }
