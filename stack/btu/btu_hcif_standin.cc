// STAND-IN until the HCI command flow and event decoding are built: the
// entries the stack task dispatches HCI messages and the command-timeout and
// liveness-probe timers to, recording their calls. To be deleted when the
// real btu_hcif and hcic modules land.
#include "btu.h"
#include "btu_hcif_standin.h"
#include "standin_calls.h"

STANDIN_NAMES("btu_hcif_process_event", "btu_hcif_send_cmd", "btu_hcif_cmd_timeout", "btsnd_hcic_nop");

// The caller frees the buffer.
extern "C" void btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_buf) {
  (void)controller_id;
  STANDIN_RECORD(p_buf);
}

// The command queue owns the buffer; with nothing to send it to, it is freed.
extern "C" void btu_hcif_send_cmd(uint8_t controller_id, BT_HDR *p_buf) {
  (void)controller_id;
  STANDIN_RECORD(p_buf);
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}

extern "C" void btu_hcif_cmd_timeout(uint8_t controller_id) { STANDIN_RECORD(controller_id); }

extern "C" uint8_t btsnd_hcic_nop(void) {
  STANDIN_RECORD(0);
  return 1;
}
