// STAND-IN until AVRCP is built: its initialisation, recording its calls.
#include "avrc_api.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"AVRC_Init"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void AVRC_Init(void) { STANDIN_RECORD(0); }
