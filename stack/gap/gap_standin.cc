// STAND-IN until GAP is built: its initialisation, recording its calls.
#include "gap_api.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"GAP_Init"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void GAP_Init(void) { STANDIN_RECORD(0); }
