// STAND-IN until the pairing is built: the PIN type the bring-up sets,
// recording its call.
#include "btm_int.h"
#include "standin_calls.h"

STANDIN_NAMES("BTM_SetPinType");

extern "C" void BTM_SetPinType(uint8_t pin_type, const uint8_t *pin_code, uint8_t pin_code_len) {
  (void)pin_code;
  (void)pin_code_len;
  STANDIN_RECORD(pin_type);
}
