// The L2CAP link double's receivers of the HCI layer, until L2CAP's link
// control is built: each call is recorded with the arguments as the decoder
// converted them (see l2c_link_standin.cc).
#include "hcif_standin_log.h"
#include "l2c_int.h"

extern "C" void l2c_link_role_changed(const uint8_t *bd_addr, uint8_t new_role, uint8_t hci_status) {
  hcif_standin_record("l2c_link_role_changed(%s, 0x%02x, 0x%02x)", hcif_standin_addr(bd_addr).c_str(), new_role,
                      hci_status);
}

extern "C" void l2c_link_process_num_completed_pkts(uint8_t *p, uint8_t len) {
  hcif_standin_record("l2c_link_process_num_completed_pkts(%s)", hcif_standin_hex(p, len).c_str());
}

extern "C" void l2c_pin_code_request(const uint8_t *bd_addr) {
  hcif_standin_record("l2c_pin_code_request(%s)", hcif_standin_addr(bd_addr).c_str());
}

extern "C" void l2c_link_hci_qos_violation(uint16_t handle) {
  hcif_standin_record("l2c_link_hci_qos_violation(0x%04x)", handle);
}

// No link has received anything yet.
extern "C" uint8_t l2c_link_pkts_rcvd(uint16_t *num_pkts, uint16_t *handles) {
  (void)num_pkts;
  (void)handles;
  hcif_standin_record("l2c_link_pkts_rcvd()");
  return 0;
}
