// STAND-IN, to be replaced function by function by the link manager
// (inquiry, names, ACL links, security, SCO, power modes). Each receiver of
// the HCI layer records its call with the arguments as the decoder converted
// them; receivers that get raw parameters read exactly the bytes the real one
// reads, so a decoder that passes a short event shows up under the address
// sanitizer.
#include <string.h>

#include "btm_int.h"
#include "btu_hcif.h"
#include "hcif_standin_log.h"

namespace {

const char *addr(const uint8_t *bda, std::string &keep) { return (keep = hcif_standin_addr(bda)).c_str(); }

}  // namespace

// ---- SCO and eSCO ----

extern "C" void btm_sco_connected(uint8_t hci_status, const uint8_t *bda, uint16_t hci_handle,
                                  tBTM_ESCO_DATA *p_esco_data) {
  std::string a, b;
  if (p_esco_data == nullptr) {
    hcif_standin_record("btm_sco_connected(0x%02x, %s, 0x%04x, null)", hci_status, addr(bda, a), hci_handle);
    return;
  }
  hcif_standin_record("btm_sco_connected(0x%02x, %s, 0x%04x, {%s type %u int %u win %u rx %u tx %u air %u})",
                      hci_status, addr(bda, a), hci_handle, addr(p_esco_data->bd_addr, b), p_esco_data->link_type,
                      p_esco_data->tx_interval, p_esco_data->retrans_window, p_esco_data->rx_pkt_len,
                      p_esco_data->tx_pkt_len, p_esco_data->air_mode);
}

extern "C" void btm_sco_conn_req(const uint8_t *bda, const uint8_t *dev_class, uint8_t link_type) {
  std::string a;
  hcif_standin_record("btm_sco_conn_req(%s, %s, %u)", addr(bda, a), hcif_standin_hex(dev_class, DEV_CLASS_LEN).c_str(),
                      link_type);
}

extern "C" void btm_sco_removed(uint16_t hci_handle, uint8_t reason) {
  hcif_standin_record("btm_sco_removed(0x%04x, 0x%02x)", hci_handle, reason);
}

extern "C" void btm_sco_disconnect_failed(uint16_t hci_handle, uint8_t status) {
  hcif_standin_record("btm_sco_disconnect_failed(0x%04x, 0x%02x)", hci_handle, status);
}

extern "C" void btm_esco_proc_conn_chg(uint8_t status, uint16_t handle, uint8_t tx_interval, uint8_t retrans_window,
                                       uint16_t rx_pkt_len, uint16_t tx_pkt_len) {
  hcif_standin_record("btm_esco_proc_conn_chg(0x%02x, 0x%04x, %u, %u, %u, %u)", status, handle, tx_interval,
                      retrans_window, rx_pkt_len, tx_pkt_len);
}

extern "C" void btm_sco_chk_pend_unpark(uint8_t hci_status, uint16_t hci_handle) {
  hcif_standin_record("btm_sco_chk_pend_unpark(0x%02x, 0x%04x)", hci_status, hci_handle);
}

extern "C" bool btm_is_sco_active(uint16_t handle) {
  hcif_standin_record("btm_is_sco_active(0x%04x)", handle);
  return hcif_standin_sco_active();
}
