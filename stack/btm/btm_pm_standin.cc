// STAND-IN until the power-mode manager is built: the call the controller
// bring-up and the ACL links make into it, recording them.
#include "btm_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"btm_pm_reset", "btm_pm_sm_alloc"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void btm_pm_reset(void) { STANDIN_RECORD(0); }

extern "C" void btm_pm_sm_alloc(uint8_t ind) { STANDIN_RECORD(ind); }
