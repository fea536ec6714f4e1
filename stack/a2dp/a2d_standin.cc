// STAND-IN until A2DP is built: its initialisation, recording its calls.
#include "a2d_api.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"A2D_Init"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void A2D_Init(void) { STANDIN_RECORD(0); }
