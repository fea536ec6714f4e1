// STAND-IN until SCO and eSCO are built: the call the link manager's
// initialisation makes into them, recording it.
#include "btm_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"btm_sco_init"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void btm_sco_init(void) { STANDIN_RECORD(0); }
