// STAND-IN until AVDTP is built: its timer expiry, recording its calls.
#include "avdt_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"avdt_process_timeout"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void avdt_process_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }
