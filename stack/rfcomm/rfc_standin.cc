// STAND-IN until RFCOMM is built: its initialisation and timer expiry,
// recording their calls.
#include "port_api.h"
#include "rfc_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"RFCOMM_Init", "rfcomm_process_timeout"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void RFCOMM_Init(void) { STANDIN_RECORD(0); }

extern "C" void rfcomm_process_timeout(GKI_TIMER_ENTRY *p_tle) { STANDIN_RECORD(p_tle); }
