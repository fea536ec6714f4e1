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

// Raw parameters of a fixed layout.
void record_raw(const char *name, const uint8_t *p, size_t len) {
  hcif_standin_record("%s(%s)", name, hcif_standin_hex(p, len).c_str());
}

}  // namespace

// ---- Security ----

extern "C" void btm_sec_disconnect_failed(uint16_t handle, uint8_t status) {
  hcif_standin_record("btm_sec_disconnect_failed(0x%04x, 0x%02x)", handle, status);
}

extern "C" void btm_sec_auth_complete(uint16_t handle, uint8_t status) {
  hcif_standin_record("btm_sec_auth_complete(0x%04x, 0x%02x)", handle, status);
}

extern "C" void btm_sec_rmt_name_request_complete(const uint8_t *bd_addr, const uint8_t *bd_name, uint8_t status) {
  std::string a;
  hcif_standin_record("btm_sec_rmt_name_request_complete(%s, \"%s\", 0x%02x)", addr(bd_addr, a),
                      bd_name != nullptr ? reinterpret_cast<const char *>(bd_name) : "null", status);
}

extern "C" void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable) {
  hcif_standin_record("btm_sec_encrypt_change(0x%04x, 0x%02x, %u)", handle, status, encr_enable);
}

extern "C" void btm_sec_mkey_comp_event(uint16_t handle, uint8_t status, uint8_t key_flg) {
  hcif_standin_record("btm_sec_mkey_comp_event(0x%04x, 0x%02x, %u)", handle, status, key_flg);
}

extern "C" void btm_sec_pin_code_request(const uint8_t *bda) {
  std::string a;
  hcif_standin_record("btm_sec_pin_code_request(%s)", addr(bda, a));
}

extern "C" void btm_sec_link_key_request(const uint8_t *bda) {
  std::string a;
  hcif_standin_record("btm_sec_link_key_request(%s)", addr(bda, a));
}

extern "C" void btm_sec_link_key_notification(const uint8_t *bda, const uint8_t *key, uint8_t key_type) {
  std::string a;
  hcif_standin_record("btm_sec_link_key_notification(%s, %s, %u)", addr(bda, a),
                      hcif_standin_hex(key, LINK_KEY_LEN).c_str(), key_type);
}

extern "C" void btm_sec_update_clock_offset(uint16_t handle, uint16_t clock_offset) {
  hcif_standin_record("btm_sec_update_clock_offset(0x%04x, 0x%04x)", handle, clock_offset);
}

extern "C" void btm_sec_rmt_host_support_feat_evt(uint8_t *p) {
  record_raw("btm_sec_rmt_host_support_feat_evt", p, BD_ADDR_LEN + 8);
}

extern "C" void btm_io_capabilities_req(uint8_t *p) { record_raw("btm_io_capabilities_req", p, BD_ADDR_LEN); }

extern "C" void btm_io_capabilities_rsp(uint8_t *p) { record_raw("btm_io_capabilities_rsp", p, BD_ADDR_LEN + 3); }

extern "C" void btm_proc_sp_req_evt(uint8_t event, uint8_t *p) {
  // Confirmation and notification carry a 4-byte value after the address.
  const size_t len = event == 4 ? BD_ADDR_LEN : BD_ADDR_LEN + 4;
  hcif_standin_record("btm_proc_sp_req_evt(%u, %s)", event, hcif_standin_hex(p, len).c_str());
}

extern "C" void btm_keypress_notif_evt(uint8_t *p, uint8_t evt_len) { record_raw("btm_keypress_notif_evt", p, evt_len); }

extern "C" void btm_simple_pair_complete(uint8_t *p) { record_raw("btm_simple_pair_complete", p, 1 + BD_ADDR_LEN); }

extern "C" void btm_create_conn_cancel_complete(uint8_t *p) {
  hcif_standin_record_result("btm_create_conn_cancel_complete", p, 1 + BD_ADDR_LEN);
}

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
