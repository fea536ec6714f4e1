// STAND-IN until BNEP is built: its initialisation and timer expiry,
// recording their calls.
#include "bnep_api.h"
#include "bnep_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"BNEP_Init", "bnep_process_timeout"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void BNEP_Init(void) { STANDIN_RECORD(0); }

extern "C" void bnep_process_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }
