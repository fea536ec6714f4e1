// STAND-IN until the security manager is built: the calls the link
// manager's initialisation and bring-up make into it, recording their calls.
#include "btm_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"btm_sec_init", "btm_sec_dev_reset", "BTM_SetPinType"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void btm_sec_init(uint8_t sec_mode) { STANDIN_RECORD(sec_mode); }

extern "C" void btm_sec_dev_reset(void) { STANDIN_RECORD(0); }

extern "C" void BTM_SetPinType(uint8_t pin_type, const uint8_t *pin_code, uint8_t pin_code_len) {
  (void)pin_code;
  (void)pin_code_len;
  STANDIN_RECORD(pin_type);
}
