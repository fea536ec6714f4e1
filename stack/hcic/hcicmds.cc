// HCI command builders: link control and link policy commands.
#include <string.h>

#include "btm_int.h"
#include "hcic_int.h"
#include "hcidefs.h"
#include "hcimsgs.h"

using hcic::Command;

// ---- Link control ----

// lap(3) duration(1) response_cnt(1)
extern "C" uint8_t btsnd_hcic_inquiry(const LAP inq_lap, uint8_t duration, uint8_t response_cnt) {
  // The length is 3 + 1 + 1 = 5. The LAP is reversed like an address, so 9E8B33 goes out as 33 8B
  // 9E. A return of 1 means the command was queued; the controller's answer arrives later as an
  // event.
  Command c(HCI_INQUIRY, 5, HCIC_HERE);
  if (!c) return 0;
  c.params().write_reversed(inq_lap, LAP_LEN);
  c.params().write_u8(duration);
  c.params().write_u8(response_cnt);
  return c.send();
}

// Stops an inquiry started by btsnd_hcic_inquiry; the periodic mode has its own exit command.
extern "C" uint8_t btsnd_hcic_inq_cancel(void) { return hcic::send_no_params(HCI_INQUIRY_CANCEL, HCIC_HERE); }

// max_period(2) min_period(2) lap(3) duration(1) response_cnt(1)
extern "C" uint8_t btsnd_hcic_per_inq_mode(uint16_t max_period, uint16_t min_period, const LAP inq_lap,
                                           uint8_t duration, uint8_t response_cnt) {
  // Length 2 + 2 + 3 + 1 + 1 = 9. The maximum period precedes the minimum, both in the arguments
  // and on the wire, so swapping them would compile unnoticed.
  Command c(HCI_PERIODIC_INQUIRY_MODE, 9, HCIC_HERE);
  if (!c) return 0;
  c.params().write_le16(max_period);
  c.params().write_le16(min_period);
  c.params().write_reversed(inq_lap, LAP_LEN);
  c.params().write_u8(duration);
  c.params().write_u8(response_cnt);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_exit_per_inq(void) {
  // Ends the repetition begun by btsnd_hcic_per_inq_mode, including an inquiry that is running at
  // that moment.
  return hcic::send_no_params(HCI_EXIT_PERIODIC_INQUIRY_MODE, HCIC_HERE);
}

// bd_addr(6) packet_types(2) page_scan_rep_mode(1) page_scan_mode(1) clock_offset(2) allow_switch(1)
extern "C" uint8_t btsnd_hcic_create_conn(const BD_ADDR dest, uint16_t packet_types, uint8_t page_scan_rep_mode,
                                          uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch) {
  // Length 6 + 2 + 1 + 1 + 2 + 1 = 13. The command is built completely here, since it may leave
  // only later, when its turn to page comes.
  Command c(HCI_CREATE_CONNECTION, 13, HCIC_HERE);
  if (!c) return 0;
  c.params().write_reversed(dest, BD_ADDR_LEN);
  c.params().write_le16(packet_types);
  c.params().write_u8(page_scan_rep_mode);
  c.params().write_u8(page_scan_mode);
  c.params().write_le16(clock_offset);
  c.params().write_u8(allow_switch);
  // Pages are serialised by the link manager, which sends it when no other
  // page is running.
  btm_acl_paging(c.release(), dest);
  // Reports that the command was handed to the link manager, not that paging has begun. After
  // release this function no longer owns the buffer.
  return 1;
}

// handle(2) reason(1)
extern "C" uint8_t btsnd_hcic_disconnect(uint16_t handle, uint8_t reason) {
  // The controller confirms the end of the link with a later event, so the handle stays in use
  // until then.
  return hcic::send_handle_u8(HCI_DISCONNECT, handle, reason, HCIC_HERE);
}

// handle(2) packet_types(2)
extern "C" uint8_t btsnd_hcic_add_SCO_conn(uint16_t handle, uint16_t packet_types) {
  // The handle is that of the existing ACL link over which the SCO channel is to be added.
  return hcic::send_le16_pair(HCI_ADD_SCO_CONNECTION, handle, packet_types, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_create_conn_cancel(const BD_ADDR dest) {
  // Goes by address because a connection still being set up has no handle. It is sent directly and
  // not through btm_acl_paging, so it does not queue behind the page it is meant to stop.
  return hcic::send_bd_addr(HCI_CREATE_CONNECTION_CANCEL, dest, HCIC_HERE);
}

// bd_addr(6) role(1)
extern "C" uint8_t btsnd_hcic_accept_conn(const BD_ADDR dest, uint8_t role) {
  // Role 0 asks to become master of the new link, 1 to stay slave. The address must be that of the
  // device whose connection request is being answered.
  return hcic::send_bd_addr_u8(HCI_ACCEPT_CONNECTION_REQUEST, dest, role, HCIC_HERE);
}

// bd_addr(6) reason(1)
extern "C" uint8_t btsnd_hcic_reject_conn(const BD_ADDR dest, uint8_t reason) {
  // The reason is an HCI error code, which the other device receives as the cause of the failed
  // connection.
  return hcic::send_bd_addr_u8(HCI_REJECT_CONNECTION_REQUEST, dest, reason, HCIC_HERE);
}

// bd_addr(6) link_key(16)
extern "C" uint8_t btsnd_hcic_link_key_req_reply(const BD_ADDR bd_addr, const BT_LINK_KEY link_key) {
  // Length 6 + 16 = 22. Address and key are each reversed on their own; reversing them as one
  // block would also swap their places.
  Command c(HCI_LINK_KEY_REQUEST_REPLY, BD_ADDR_LEN + LINK_KEY_LEN, HCIC_HERE);
  if (!c) return 0;
  c.params().write_reversed(bd_addr, BD_ADDR_LEN);
  c.params().write_reversed(link_key, LINK_KEY_LEN);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_link_key_neg_reply(const BD_ADDR bd_addr) {
  // The answer when no key is stored for the device; the controller then goes on to pairing. A
  // link key request needs either this reply or the one above.
  return hcic::send_bd_addr(HCI_LINK_KEY_REQUEST_NEG_REPLY, bd_addr, HCIC_HERE);
}

// bd_addr(6) pin_len(1) pin(16), zero-filled
extern "C" uint8_t btsnd_hcic_pin_code_req_reply(const BD_ADDR bd_addr, uint8_t pin_code_len,
                                                 const uint8_t *pin_code) {
  // Checked before a buffer is taken: the length must fit the fixed field, and a null pointer is
  // accepted only with length 0.
  if (pin_code_len > HCI_PIN_CODE_LEN || (pin_code_len > 0 && pin_code == nullptr)) return 0;
  Command c(HCI_PIN_CODE_REQUEST_REPLY, BD_ADDR_LEN + 1 + HCI_PIN_CODE_LEN, HCIC_HERE);
  if (!c) return 0;
  // The field has a fixed size, so the code is copied into a zeroed array first. A four-digit PIN
  // gives length 4, the four digits and twelve zero bytes, with no stack leftovers sent.
  uint8_t pin[HCI_PIN_CODE_LEN] = {};
  if (pin_code_len > 0) memcpy(pin, pin_code, pin_code_len);
  c.params().write_reversed(bd_addr, BD_ADDR_LEN);
  c.params().write_u8(pin_code_len);
  // The PIN keeps its order, unlike the address and the link key, which are reversed.
  c.params().write_bytes(pin, sizeof(pin));
  return c.send();
}

extern "C" uint8_t btsnd_hcic_pin_code_neg_reply(const BD_ADDR bd_addr) {
  // Refuses the PIN request, which makes the pairing attempt fail.
  return hcic::send_bd_addr(HCI_PIN_CODE_REQUEST_NEG_REPLY, bd_addr, HCIC_HERE);
}

// handle(2) packet_types(2)
extern "C" uint8_t btsnd_hcic_change_conn_type(uint16_t handle, uint16_t packet_types) {
  // Packet types are a bit mask for an existing link, sent low byte first.
  return hcic::send_le16_pair(HCI_CHANGE_CONN_PACKET_TYPE, handle, packet_types, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_auth_request(uint16_t handle) {
  // Only starts authentication. The controller may ask for a link key or PIN on the way, which the
  // reply builders above answer.
  return hcic::send_le16(HCI_AUTHENTICATION_REQUESTED, handle, HCIC_HERE);
}

// handle(2) enable(1)
extern "C" uint8_t btsnd_hcic_set_conn_encrypt(uint16_t handle, uint8_t enable) {
  // Encryption needs a link that has been authenticated, so this follows a successful
  // btsnd_hcic_auth_request.
  return hcic::send_handle_u8(HCI_SET_CONN_ENCRYPTION, handle, enable, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_change_link_key(uint16_t handle) {
  return hcic::send_le16(HCI_CHANGE_CONN_LINK_KEY, handle, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_master_link_key(uint8_t key_flag) {
  // Flag 0 selects the semi-permanent link keys and 1 the temporary one. There is no handle,
  // because the command applies to all links of the piconet.
  return hcic::send_u8(HCI_MASTER_LINK_KEY, key_flag, HCIC_HERE);
}

// bd_addr(6) page_scan_rep_mode(1) page_scan_mode(1) clock_offset(2)
extern "C" uint8_t btsnd_hcic_rmt_name_req(const BD_ADDR bd_addr, uint8_t page_scan_rep_mode,
                                           uint8_t page_scan_mode, uint16_t clock_offset) {
  // Length 6 + 1 + 1 + 2 = 10. The page scan values and clock offset serve the same purpose as in
  // btsnd_hcic_create_conn: they help the controller reach the device faster.
  Command c(HCI_RMT_NAME_REQUEST, 10, HCIC_HERE);
  if (!c) return 0;
  c.params().write_reversed(bd_addr, BD_ADDR_LEN);
  c.params().write_u8(page_scan_rep_mode);
  c.params().write_u8(page_scan_mode);
  c.params().write_le16(clock_offset);
  // Reading a name can require paging the device, so the request takes its turn with the
  // connection attempts. The address is passed separately in its normal order, as the copy in the
  // command is reversed.
  btm_acl_paging(c.release(), bd_addr);
  return 1;
}

extern "C" uint8_t btsnd_hcic_rmt_name_req_cancel(const BD_ADDR bd_addr) {
  // Sent at once, outside the paging queue, so that it can stop a request already under way.
  return hcic::send_bd_addr(HCI_RMT_NAME_REQUEST_CANCEL, bd_addr, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_rmt_features_req(uint16_t handle) {
  return hcic::send_le16(HCI_READ_RMT_FEATURES, handle, HCIC_HERE);
}

// handle(2) page(1)
extern "C" uint8_t btsnd_hcic_rmt_ext_features(uint16_t handle, uint8_t page_num) {
  // Features beyond the first page are read one page at a time, so a caller wanting several pages
  // issues this once for each.
  return hcic::send_handle_u8(HCI_READ_RMT_EXT_FEATURES, handle, page_num, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_rmt_ver_req(uint16_t handle) {
  return hcic::send_le16(HCI_READ_RMT_VERSION_INFO, handle, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_rmt_clk_offset(uint16_t handle) {
  // The offset read here is the kind of value that btsnd_hcic_create_conn and
  // btsnd_hcic_rmt_name_req take for a later page.
  return hcic::send_le16(HCI_READ_RMT_CLOCK_OFFSET, handle, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_lmp_handle(uint16_t handle) {
  return hcic::send_le16(HCI_READ_LMP_HANDLE, handle, HCIC_HERE);
}

// handle(2) tx_bw(4) rx_bw(4) max_latency(2) voice(2) retrans_effort(1) packet_types(2)
extern "C" uint8_t btsnd_hcic_setup_esco_conn(uint16_t handle, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency,
                                              uint16_t voice, uint8_t retrans_effort, uint16_t packet_types) {
  // Length 2 + 4 + 4 + 2 + 2 + 1 + 2 = 17. The handle names the ACL link when a new channel is
  // opened, or an existing synchronous channel whose parameters are to change.
  Command c(HCI_SETUP_ESCO_CONNECTION, 17, HCIC_HERE);
  if (!c) return 0;
  qx::ByteWriter &w = c.params();
  w.write_le16(handle);
  w.write_le32(tx_bw);
  w.write_le32(rx_bw);
  w.write_le16(max_latency);
  w.write_le16(voice);
  w.write_u8(retrans_effort);
  w.write_le16(packet_types);
  return c.send();
}

// bd_addr(6) tx_bw(4) rx_bw(4) max_latency(2) content_fmt(2) retrans_effort(1) packet_types(2)
extern "C" uint8_t btsnd_hcic_accept_esco_conn(const BD_ADDR bd_addr, uint32_t tx_bw, uint32_t rx_bw,
                                               uint16_t max_latency, uint16_t content_fmt, uint8_t retrans_effort,
                                               uint16_t packet_types) {
  // Length 6 + 4 + 4 + 2 + 2 + 1 + 2 = 21. It has the fields of the setup command, but an address
  // in place of the handle, since the incoming channel has none yet.
  Command c(HCI_ACCEPT_ESCO_CONNECTION, 21, HCIC_HERE);
  if (!c) return 0;
  qx::ByteWriter &w = c.params();
  w.write_reversed(bd_addr, BD_ADDR_LEN);
  w.write_le32(tx_bw);
  w.write_le32(rx_bw);
  w.write_le16(max_latency);
  w.write_le16(content_fmt);
  w.write_u8(retrans_effort);
  w.write_le16(packet_types);
  return c.send();
}

// bd_addr(6) reason(1)
extern "C" uint8_t btsnd_hcic_reject_esco_conn(const BD_ADDR bd_addr, uint8_t reason) {
  // Declines a synchronous channel; an ACL connection request is declined with
  // btsnd_hcic_reject_conn instead.
  return hcic::send_bd_addr_u8(HCI_REJECT_ESCO_CONNECTION, bd_addr, reason, HCIC_HERE);
}

// bd_addr(6) io_cap(1) oob_present(1) auth_req(1)
extern "C" uint8_t btsnd_hcic_io_cap_req_reply(const BD_ADDR bd_addr, uint8_t capability, uint8_t oob_present,
                                               uint8_t auth_req) {
  // The three bytes describe the local device, and together with the peer's they decide which
  // pairing method is used.
  Command c(HCI_IO_CAPABILITY_RESPONSE, BD_ADDR_LEN + 3, HCIC_HERE);
  if (!c) return 0;
  c.params().write_reversed(bd_addr, BD_ADDR_LEN);
  c.params().write_u8(capability);
  c.params().write_u8(oob_present);
  c.params().write_u8(auth_req);
  return c.send();
}

// bd_addr(6) reason(1)
extern "C" uint8_t btsnd_hcic_io_cap_req_neg_reply(const BD_ADDR bd_addr, uint8_t err_code) {
  // Refuses the pairing before any method is chosen; the code tells the controller why.
  return hcic::send_bd_addr_u8(HCI_IO_CAP_REQ_NEG_REPLY, bd_addr, err_code, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_user_conf_reply(const BD_ADDR bd_addr, uint8_t is_yes) {
  // Both answers carry just the address, so the opcode alone holds the decision. Any nonzero
  // is_yes confirms that the numbers match.
  return hcic::send_bd_addr(is_yes ? HCI_USER_CONF_REQUEST_REPLY : HCI_USER_CONF_VALUE_NEG_REPLY, bd_addr,
                            HCIC_HERE);
}

// bd_addr(6) passkey(4)
extern "C" uint8_t btsnd_hcic_user_passkey_reply(const BD_ADDR bd_addr, uint32_t value) {
  // The passkey is sent as a 32-bit number, not as digits: 123456 is 0x0001E240 and goes out as 40
  // E2 01 00.
  Command c(HCI_USER_PASSKEY_REQ_REPLY, BD_ADDR_LEN + 4, HCIC_HERE);
  if (!c) return 0;
  c.params().write_reversed(bd_addr, BD_ADDR_LEN);
  c.params().write_le32(value);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_user_passkey_neg_reply(const BD_ADDR bd_addr) {
  // Used when the user gives no passkey; the controller waits for one of the two replies.
  return hcic::send_bd_addr(HCI_USER_PASSKEY_REQ_NEG_REPLY, bd_addr, HCIC_HERE);
}

// bd_addr(6) c(16) r(16)
extern "C" uint8_t btsnd_hcic_rem_oob_reply(const BD_ADDR bd_addr, const uint8_t *p_c, const uint8_t *p_r) {
  // Length 6 + 2 * 16 = 38. The hash and the randomizer are reversed separately, so c still comes
  // before r. Both pointers must give 16 readable bytes.
  Command c(HCI_REM_OOB_DATA_REQ_REPLY, BD_ADDR_LEN + 2 * HCI_OOB_VALUE_LEN, HCIC_HERE);
  if (!c) return 0;
  c.params().write_reversed(bd_addr, BD_ADDR_LEN);
  c.params().write_reversed(p_c, HCI_OOB_VALUE_LEN);
  c.params().write_reversed(p_r, HCI_OOB_VALUE_LEN);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_rem_oob_neg_reply(const BD_ADDR bd_addr) {
  // Tells the controller that no out-of-band data is at hand for this device.
  return hcic::send_bd_addr(HCI_REM_OOB_DATA_REQ_NEG_REPLY, bd_addr, HCIC_HERE);
}

// ---- Link policy ----

// handle(2) max_interval(2) min_interval(2)
extern "C" uint8_t btsnd_hcic_hold_mode(uint16_t handle, uint16_t max_hold_period, uint16_t min_hold_period) {
  // The periods count baseband slots of 0.625 ms, so 1600 asks for one second. The maximum comes
  // first.
  Command c(HCI_HOLD_MODE, 6, HCIC_HERE);
  if (!c) return 0;
  c.params().write_le16(handle);
  c.params().write_le16(max_hold_period);
  c.params().write_le16(min_hold_period);
  return c.send();
}

// handle(2) max_interval(2) min_interval(2) attempt(2) timeout(2)
extern "C" uint8_t btsnd_hcic_sniff_mode(uint16_t handle, uint16_t max_sniff_period, uint16_t min_sniff_period,
                                         uint16_t sniff_attempt, uint16_t sniff_timeout) {
  // Length five times 2 = 10. The values are in slots, maximum interval first: 800 slots are 500
  // ms. A longer interval saves power but delays traffic.
  Command c(HCI_SNIFF_MODE, 10, HCIC_HERE);
  if (!c) return 0;
  qx::ByteWriter &w = c.params();
  w.write_le16(handle);
  w.write_le16(max_sniff_period);
  w.write_le16(min_sniff_period);
  w.write_le16(sniff_attempt);
  w.write_le16(sniff_timeout);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_exit_sniff_mode(uint16_t handle) {
  // Asks for the return to active mode; a later mode change event tells when the link has got
  // there.
  return hcic::send_le16(HCI_EXIT_SNIFF_MODE, handle, HCIC_HERE);
}

// handle(2) beacon_max(2) beacon_min(2)
extern "C" uint8_t btsnd_hcic_park_mode(uint16_t handle, uint16_t beacon_max_interval,
                                        uint16_t beacon_min_interval) {
  // The two beacon intervals are in slots too, again with the maximum ahead of the minimum.
  Command c(HCI_PARK_MODE, 6, HCIC_HERE);
  if (!c) return 0;
  c.params().write_le16(handle);
  c.params().write_le16(beacon_max_interval);
  c.params().write_le16(beacon_min_interval);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_exit_park_mode(uint16_t handle) {
  return hcic::send_le16(HCI_EXIT_PARK_MODE, handle, HCIC_HERE);
}

// handle(2) flags(1) service_type(1) token_rate(4) peak(4) latency(4) delay_var(4)
extern "C" uint8_t btsnd_hcic_qos_setup(uint16_t handle, uint8_t flags, uint8_t service_type, uint32_t token_rate,
                                        uint32_t peak, uint32_t latency, uint32_t delay_var) {
  // Length 2 + 1 + 1 + 4 * 4 = 20. The four 32-bit values share one type, so their order is all
  // that tells them apart.
  Command c(HCI_QOS_SETUP, 20, HCIC_HERE);
  if (!c) return 0;
  qx::ByteWriter &w = c.params();
  w.write_le16(handle);
  w.write_u8(flags);
  w.write_u8(service_type);
  w.write_le32(token_rate);
  w.write_le32(peak);
  w.write_le32(latency);
  w.write_le32(delay_var);
  return c.send();
}

extern "C" uint8_t btsnd_hcic_role_discovery(uint16_t handle) {
  return hcic::send_le16(HCI_ROLE_DISCOVERY, handle, HCIC_HERE);
}

// bd_addr(6) role(1)
extern "C" uint8_t btsnd_hcic_switch_role(const BD_ADDR bd_addr, uint8_t role) {
  // Names the device by address, whereas btsnd_hcic_role_discovery asks for the current role by
  // handle.
  return hcic::send_bd_addr_u8(HCI_SWITCH_ROLE, bd_addr, role, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_policy_set(uint16_t handle) {
  return hcic::send_le16(HCI_READ_POLICY_SETTINGS, handle, HCIC_HERE);
}

// handle(2) settings(2)
extern "C" uint8_t btsnd_hcic_write_policy_set(uint16_t handle, uint16_t settings) {
  // The settings are a bit mask that replaces the old one as a whole. 0x0005 allows role switch
  // and sniff, and leaves hold and park forbidden.
  return hcic::send_le16_pair(HCI_WRITE_POLICY_SETTINGS, handle, settings, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_read_def_policy_set(void) {
  return hcic::send_no_params(HCI_READ_DEF_POLICY_SETTINGS, HCIC_HERE);
}

extern "C" uint8_t btsnd_hcic_write_def_policy_set(uint16_t settings) {
  // Sets the policy that new links start with; existing links keep theirs until
  // btsnd_hcic_write_policy_set changes it.
  return hcic::send_le16(HCI_WRITE_DEF_POLICY_SETTINGS, settings, HCIC_HERE);
}

// handle(2) flags(1) flow_direction(1) service_type(1) token_rate(4) bucket_size(4) peak(4) latency(4)
extern "C" uint8_t btsnd_hcic_flow_specification(uint16_t handle, uint8_t flags, uint8_t flow_direct,
                                                 uint8_t service_type, uint32_t token_rate,
                                                 uint32_t token_bucket_size, uint32_t peak, uint32_t latency) {
  // Length 2 + 1 + 1 + 1 + 4 * 4 = 21. Unlike btsnd_hcic_qos_setup, it has a direction byte before
  // the service type and a bucket size after the rate, and no delay variation. One command
  // describes one direction, so a link needs two to cover both.
  Command c(HCI_FLOW_SPECIFICATION, 21, HCIC_HERE);
  if (!c) return 0;
  qx::ByteWriter &w = c.params();
  w.write_le16(handle);
  w.write_u8(flags);
  w.write_u8(flow_direct);
  w.write_u8(service_type);
  w.write_le32(token_rate);
  w.write_le32(token_bucket_size);
  w.write_le32(peak);
  w.write_le32(latency);
  return c.send();
}
