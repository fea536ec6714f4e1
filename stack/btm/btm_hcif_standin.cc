// STAND-IN, to be replaced function by function by the link manager
// (inquiry, names, ACL links, security, power modes). Each receiver of
// the HCI layer records its call with the arguments as the decoder converted
// them; receivers that get raw parameters read exactly the bytes the real one
// reads, so a decoder that passes a short event shows up under the address
// sanitizer.
#include <string.h>

#include "btm_int.h"
#include "btu_hcif.h"
#include "hcif_standin_log.h"

namespace {

// Writes a log entry for each HCI event or command result it is handed and takes no other action.
// Receivers with decoded arguments format them directly; those given a raw parameter pointer pass
// it on with the number of bytes to read. No receiver keeps state of its own, so none depends on
// an earlier call. The addr helper stores the formatted address in the string its caller supplies
// and returns a pointer into it, so that string must outlive the record call and can serve only
// one address at a time.
const char *addr(const uint8_t *bda, std::string &keep) { return (keep = hcif_standin_addr(bda)).c_str(); }

// Raw parameters of a fixed layout.
void record_raw(const char *name, const uint8_t *p, size_t len) {
  // The temporary hex string lives until the end of the full expression, so its c_str() stays
  // valid throughout the call.
  hcif_standin_record("%s(%s)", name, hcif_standin_hex(p, len).c_str());
}

}  // namespace

// ---- ACL link policy and role switch ----

extern "C" void btm_acl_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable) {
  // Handle comes before status here, while btm_qos_setup_complete takes the status first. Swapped
  // integer arguments would still compile, so the order needs checking at each call.
  hcif_standin_record("btm_acl_encrypt_change(0x%04x, 0x%02x, %u)", handle, status, encr_enable);
}

extern "C" void btm_acl_link_key_change(uint16_t handle, uint8_t status) {
  hcif_standin_record("btm_acl_link_key_change(0x%04x, 0x%02x)", handle, status);
}

extern "C" void btm_acl_role_changed(uint8_t hci_status, const uint8_t *bd_addr, uint8_t new_role) {
  std::string a;
  hcif_standin_record("btm_acl_role_changed(0x%02x, %s, 0x%02x)", hci_status, addr(bd_addr, a), new_role);
}

extern "C" void btm_qos_setup_complete(uint8_t status, uint16_t handle, tBTM_QOS_SPEC *p_flow) {
  // A null flow specification is accepted and logged as such, since the full entry below
  // dereferences every field.
  if (p_flow == nullptr) {
    hcif_standin_record("btm_qos_setup_complete(0x%02x, 0x%04x, null)", status, handle);
    return;
  }
  hcif_standin_record(
      "btm_qos_setup_complete(0x%02x, 0x%04x, flags 0x%02x dir %u type %u rate %u bucket %u peak %u latency %u "
      "var %u)",
      status, handle, p_flow->qos_flags, p_flow->flow_direction, p_flow->service_type, p_flow->token_rate,
      p_flow->token_bucket_size, p_flow->peak_bandwidth, p_flow->latency, p_flow->delay_variation);
}

extern "C" void btm_read_link_policy_complete(uint8_t *p) {
  // Five bytes make up the HCI return parameters: status 1, connection handle 2, policy settings
  // 2.
  hcif_standin_record_result("btm_read_link_policy_complete", p, 5);
}

extern "C" void btm_read_tx_power_complete(uint8_t *p, bool is_ble) {
  // The suffix in the logged name is what tells the LE reading from the BR/EDR one.
  hcif_standin_record_result(is_ble ? "btm_read_tx_power_complete[ble]" : "btm_read_tx_power_complete", p, 4);
}

extern "C" void btm_read_link_quality_complete(uint8_t *p) {
  // Four bytes: status 1, connection handle 2, link quality 1.
  hcif_standin_record_result("btm_read_link_quality_complete", p, 4);
}

extern "C" void btm_read_rssi_complete(uint8_t *p) { hcif_standin_record_result("btm_read_rssi_complete", p, 4); }

extern "C" void btm_proc_lsto_evt(uint16_t handle, uint16_t timeout) {
  hcif_standin_record("btm_proc_lsto_evt(0x%04x, 0x%04x)", handle, timeout);
}

// ---- Security ----

extern "C" void btm_sec_disconnect_failed(uint16_t handle, uint8_t status) {
  hcif_standin_record("btm_sec_disconnect_failed(0x%04x, 0x%02x)", handle, status);
}

extern "C" void btm_sec_auth_complete(uint16_t handle, uint8_t status) {
  hcif_standin_record("btm_sec_auth_complete(0x%04x, 0x%02x)", handle, status);
}

extern "C" void btm_sec_rmt_name_request_complete(const uint8_t *bd_addr, const uint8_t *bd_name, uint8_t status) {
  std::string a;
  // A null name is replaced by text because %s needs a valid string. A non-null name must be
  // NUL-terminated, as no length comes with it.
  hcif_standin_record("btm_sec_rmt_name_request_complete(%s, \"%s\", 0x%02x)", addr(bd_addr, a),
                      bd_name != nullptr ? reinterpret_cast<const char *>(bd_name) : "null", status);
}

extern "C" void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable) {
  // Takes the same arguments as btm_acl_encrypt_change; the separate name keeps the two
  // notifications apart in the log.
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
  // The key carries no length, so the pointer must cover LINK_KEY_LEN bytes.
  hcif_standin_record("btm_sec_link_key_notification(%s, %s, %u)", addr(bda, a),
                      hcif_standin_hex(key, LINK_KEY_LEN).c_str(), key_type);
}

extern "C" void btm_sec_update_clock_offset(uint16_t handle, uint16_t clock_offset) {
  hcif_standin_record("btm_sec_update_clock_offset(0x%04x, 0x%04x)", handle, clock_offset);
}

extern "C" void btm_sec_rmt_host_support_feat_evt(uint8_t *p) {
  // The address is followed by one 8-byte feature page, 14 bytes in all.
  record_raw("btm_sec_rmt_host_support_feat_evt", p, BD_ADDR_LEN + 8);
}

extern "C" void btm_io_capabilities_req(uint8_t *p) { record_raw("btm_io_capabilities_req", p, BD_ADDR_LEN); }

// Three single-byte fields follow the address: IO capability, OOB data present and authentication
// requirements, making 9 bytes.
extern "C" void btm_io_capabilities_rsp(uint8_t *p) { record_raw("btm_io_capabilities_rsp", p, BD_ADDR_LEN + 3); }

// The event decides how much is read: 4 means the 6 address bytes alone, and any other value means
// 10. Another event without the 4-byte value would have to join the test, or the read would run
// past its parameters.
extern "C" void btm_proc_sp_req_evt(uint8_t event, uint8_t *p) {
  // Confirmation and notification carry a 4-byte value after the address.
  const size_t len = event == 4 ? BD_ADDR_LEN : BD_ADDR_LEN + 4;
  hcif_standin_record("btm_proc_sp_req_evt(%u, %s)", event, hcif_standin_hex(p, len).c_str());
}

// The length comes from the caller here, so evt_len must not exceed the bytes available at p.
extern "C" void btm_keypress_notif_evt(uint8_t *p, uint8_t evt_len) { record_raw("btm_keypress_notif_evt", p, evt_len); }

// The status byte precedes the address, giving 7 bytes.
extern "C" void btm_simple_pair_complete(uint8_t *p) { record_raw("btm_simple_pair_complete", p, 1 + BD_ADDR_LEN); }

extern "C" void btm_create_conn_cancel_complete(uint8_t *p) {
  // Same 7-byte layout as btm_simple_pair_complete, but logged as a command result.
  hcif_standin_record_result("btm_create_conn_cancel_complete", p, 1 + BD_ADDR_LEN);
}

// ---- Power modes ----

extern "C" void btm_pm_proc_cmd_status(uint8_t status) { hcif_standin_record("btm_pm_proc_cmd_status(0x%02x)", status); }

extern "C" void btm_pm_proc_mode_change(uint8_t hci_status, uint16_t hci_handle, uint8_t mode, uint16_t interval) {
  // Status and handle are logged in hex, mode and interval in decimal.
  hcif_standin_record("btm_pm_proc_mode_change(0x%02x, 0x%04x, %u, %u)", hci_status, hci_handle, mode, interval);
}
