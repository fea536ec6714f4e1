// The device manager double's power-mode callback (see bta_dm_pm_standin.h).
#include "bta_dm_pm_standin.h"

#include "hcif_standin_log.h"
#include "standin_calls.h"

// Each notification goes into two logs: the call log gets the status alone, the receivers' log a
// text line with every argument.
extern "C" void bta_dm_pm_btm_cback(const BD_ADDR bd_addr, uint8_t status, uint16_t value, uint8_t hci_status) {
  STANDIN_RECORD(status);
  hcif_standin_record("bta_dm_pm_btm_cback(%s, %u, %u, 0x%02x)", hcif_standin_addr(bd_addr).c_str(), status, value,
                      hci_status);
}
