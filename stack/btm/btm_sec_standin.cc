// STAND-IN until the pairing is built: the PIN type the bring-up sets,
// recording its call.
#include "btm_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"BTM_SetPinType"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void BTM_SetPinType(uint8_t pin_type, const uint8_t *pin_code, uint8_t pin_code_len) {
  (void)pin_code;
  (void)pin_code_len;
  STANDIN_RECORD(pin_type);
}
