// HCI command builders: one per opcode. Each lays its command out in a GKI
// buffer (BT_HDR, then opcode, parameter length and parameters) and queues
// it on the stack task's command queue. Each returns 1 when the command was
// queued and 0 when it was not (no buffer, or a length the command's fields
// cannot hold); nothing is sent then and nothing is kept.
//
// Addresses, classes of device, LAPs, link keys, OOB values and event masks
// are given most significant byte first and go on the wire reversed; every
// other value is written little-endian.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "btm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// The local BR/EDR controller, the only one.
#define LOCAL_BR_EDR_CONTROLLER_ID 0

// A vendor-specific command buffer starts with a slot holding the caller's
// completion callback; the command starts after it and the transport's room.
#define HCIC_VSC_CB_SLOT_SIZE (sizeof(tBTM_VSC_CMPL_CB))
// Bytes a caller's buffer needs for a vendor-specific command with `len`
// parameter bytes.
#define HCIC_VSC_BUF_SIZE(len) (sizeof(BT_HDR) + HCIC_VSC_CB_SLOT_SIZE + BT_HDR_TX_HEADROOM + 3 + (len))
// Bytes a caller's buffer needs for Write Extended Inquiry Response; the
// 240 EIR bytes go at data[HCIC_EIR_DATA_OFFSET].
#define HCIC_EIR_DATA_OFFSET (BT_HDR_TX_HEADROOM + 4)
#define HCIC_EIR_BUF_SIZE (sizeof(BT_HDR) + HCIC_EIR_DATA_OFFSET + 240)

// ---- Link control ----
uint8_t btsnd_hcic_inquiry(const LAP inq_lap, uint8_t duration, uint8_t response_cnt);
uint8_t btsnd_hcic_inq_cancel(void);
uint8_t btsnd_hcic_per_inq_mode(uint16_t max_period, uint16_t min_period, const LAP inq_lap, uint8_t duration,
                                uint8_t response_cnt);
uint8_t btsnd_hcic_exit_per_inq(void);
// Goes to the link manager's paging queue, not to the command queue.
uint8_t btsnd_hcic_create_conn(const BD_ADDR dest, uint16_t packet_types, uint8_t page_scan_rep_mode,
                               uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch);
uint8_t btsnd_hcic_disconnect(uint16_t handle, uint8_t reason);
uint8_t btsnd_hcic_add_SCO_conn(uint16_t handle, uint16_t packet_types);
uint8_t btsnd_hcic_create_conn_cancel(const BD_ADDR dest);
uint8_t btsnd_hcic_accept_conn(const BD_ADDR dest, uint8_t role);
uint8_t btsnd_hcic_reject_conn(const BD_ADDR dest, uint8_t reason);
uint8_t btsnd_hcic_link_key_req_reply(const BD_ADDR bd_addr, const BT_LINK_KEY link_key);
uint8_t btsnd_hcic_link_key_neg_reply(const BD_ADDR bd_addr);
// Refuses a PIN longer than 16 bytes.
uint8_t btsnd_hcic_pin_code_req_reply(const BD_ADDR bd_addr, uint8_t pin_code_len, const uint8_t *pin_code);
uint8_t btsnd_hcic_pin_code_neg_reply(const BD_ADDR bd_addr);
uint8_t btsnd_hcic_change_conn_type(uint16_t handle, uint16_t packet_types);
uint8_t btsnd_hcic_auth_request(uint16_t handle);
uint8_t btsnd_hcic_set_conn_encrypt(uint16_t handle, uint8_t enable);
uint8_t btsnd_hcic_change_link_key(uint16_t handle);
uint8_t btsnd_hcic_master_link_key(uint8_t key_flag);
// Goes to the link manager's paging queue, not to the command queue.
uint8_t btsnd_hcic_rmt_name_req(const BD_ADDR bd_addr, uint8_t page_scan_rep_mode, uint8_t page_scan_mode,
                                uint16_t clock_offset);
uint8_t btsnd_hcic_rmt_name_req_cancel(const BD_ADDR bd_addr);
uint8_t btsnd_hcic_rmt_features_req(uint16_t handle);
uint8_t btsnd_hcic_rmt_ext_features(uint16_t handle, uint8_t page_num);
uint8_t btsnd_hcic_rmt_ver_req(uint16_t handle);
uint8_t btsnd_hcic_read_rmt_clk_offset(uint16_t handle);
uint8_t btsnd_hcic_read_lmp_handle(uint16_t handle);
uint8_t btsnd_hcic_setup_esco_conn(uint16_t handle, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency,
                                   uint16_t voice, uint8_t retrans_effort, uint16_t packet_types);
uint8_t btsnd_hcic_accept_esco_conn(const BD_ADDR bd_addr, uint32_t tx_bw, uint32_t rx_bw, uint16_t max_latency,
                                    uint16_t content_fmt, uint8_t retrans_effort, uint16_t packet_types);
uint8_t btsnd_hcic_reject_esco_conn(const BD_ADDR bd_addr, uint8_t reason);
uint8_t btsnd_hcic_io_cap_req_reply(const BD_ADDR bd_addr, uint8_t capability, uint8_t oob_present,
                                    uint8_t auth_req);
uint8_t btsnd_hcic_io_cap_req_neg_reply(const BD_ADDR bd_addr, uint8_t err_code);
// Accept (non-zero): User Confirmation Request Reply; else its negative reply.
uint8_t btsnd_hcic_user_conf_reply(const BD_ADDR bd_addr, uint8_t is_yes);
uint8_t btsnd_hcic_user_passkey_reply(const BD_ADDR bd_addr, uint32_t value);
uint8_t btsnd_hcic_user_passkey_neg_reply(const BD_ADDR bd_addr);
uint8_t btsnd_hcic_rem_oob_reply(const BD_ADDR bd_addr, const uint8_t *p_c, const uint8_t *p_r);
uint8_t btsnd_hcic_rem_oob_neg_reply(const BD_ADDR bd_addr);

// ---- Link policy ----
uint8_t btsnd_hcic_hold_mode(uint16_t handle, uint16_t max_hold_period, uint16_t min_hold_period);
uint8_t btsnd_hcic_sniff_mode(uint16_t handle, uint16_t max_sniff_period, uint16_t min_sniff_period,
                              uint16_t sniff_attempt, uint16_t sniff_timeout);
uint8_t btsnd_hcic_exit_sniff_mode(uint16_t handle);
uint8_t btsnd_hcic_park_mode(uint16_t handle, uint16_t beacon_max_interval, uint16_t beacon_min_interval);
uint8_t btsnd_hcic_exit_park_mode(uint16_t handle);
uint8_t btsnd_hcic_qos_setup(uint16_t handle, uint8_t flags, uint8_t service_type, uint32_t token_rate,
                             uint32_t peak, uint32_t latency, uint32_t delay_var);
uint8_t btsnd_hcic_role_discovery(uint16_t handle);
uint8_t btsnd_hcic_switch_role(const BD_ADDR bd_addr, uint8_t role);
uint8_t btsnd_hcic_read_policy_set(uint16_t handle);
uint8_t btsnd_hcic_write_policy_set(uint16_t handle, uint16_t settings);
uint8_t btsnd_hcic_read_def_policy_set(void);
uint8_t btsnd_hcic_write_def_policy_set(uint16_t settings);
uint8_t btsnd_hcic_flow_specification(uint16_t handle, uint8_t flags, uint8_t flow_direct, uint8_t service_type,
                                      uint32_t token_rate, uint32_t token_bucket_size, uint32_t peak,
                                      uint32_t latency);

// ---- Controller and baseband ----
uint8_t btsnd_hcic_set_event_mask(uint8_t local_controller_id, const uint8_t event_mask[8]);
uint8_t btsnd_hcic_set_event_mask_page_2(uint8_t local_controller_id, const uint8_t event_mask[8]);
uint8_t btsnd_hcic_reset(uint8_t local_controller_id);
// Filter type 0 clears all filters (the type alone is sent). Condition type
// 1 (class of device: class and mask) and 2 (address) need a condition of at
// least 6 bytes; a condition must leave room for the two type bytes.
uint8_t btsnd_hcic_set_event_filter(uint8_t filt_type, uint8_t filt_cond_type, const uint8_t *filt_cond,
                                    uint8_t filt_cond_len);
uint8_t btsnd_hcic_flush(uint8_t local_controller_id, uint16_t handle);
uint8_t btsnd_hcic_read_pin_type(void);
uint8_t btsnd_hcic_write_pin_type(uint8_t type);
uint8_t btsnd_hcic_new_unit_key(void);
uint8_t btsnd_hcic_read_stored_key(const BD_ADDR bd_addr, uint8_t read_all_flag);
// At most 11 keys go out; a larger count is cut to 11.
uint8_t btsnd_hcic_write_stored_key(uint8_t num_keys, const BD_ADDR *bd_addr, const BT_LINK_KEY *link_key);
uint8_t btsnd_hcic_delete_stored_key(const BD_ADDR bd_addr, uint8_t delete_all_flag);
// The name up to its NUL (248 bytes at most), zero-filled to 248.
uint8_t btsnd_hcic_change_name(const uint8_t *name);
uint8_t btsnd_hcic_read_name(void);
uint8_t btsnd_hcic_read_conn_acc_tout(uint8_t local_controller_id);
uint8_t btsnd_hcic_write_conn_acc_tout(uint8_t local_controller_id, uint16_t timeout);
uint8_t btsnd_hcic_read_page_tout(void);
uint8_t btsnd_hcic_write_page_tout(uint16_t timeout);
uint8_t btsnd_hcic_read_scan_enable(void);
uint8_t btsnd_hcic_write_scan_enable(uint8_t flag);
uint8_t btsnd_hcic_read_pagescan_cfg(void);
uint8_t btsnd_hcic_write_pagescan_cfg(uint16_t interval, uint16_t window);
uint8_t btsnd_hcic_read_inqscan_cfg(void);
uint8_t btsnd_hcic_write_inqscan_cfg(uint16_t interval, uint16_t window);
uint8_t btsnd_hcic_read_auth_enable(void);
uint8_t btsnd_hcic_write_auth_enable(uint8_t flag);
uint8_t btsnd_hcic_read_encr_mode(void);
uint8_t btsnd_hcic_write_encr_mode(uint8_t mode);
uint8_t btsnd_hcic_read_dev_class(void);
uint8_t btsnd_hcic_write_dev_class(const BT_DEVICE_CLASS dev_class);
uint8_t btsnd_hcic_read_voice_settings(void);
uint8_t btsnd_hcic_write_voice_settings(uint16_t flags);
uint8_t btsnd_hcic_read_auto_flush_tout(uint16_t handle);
uint8_t btsnd_hcic_write_auto_flush_tout(uint16_t handle, uint16_t timeout);
uint8_t btsnd_hcic_read_num_bcast_xmit(void);
uint8_t btsnd_hcic_write_num_bcast_xmit(uint8_t num);
uint8_t btsnd_hcic_read_hold_mode_act(void);
uint8_t btsnd_hcic_write_hold_mode_act(uint8_t flags);
uint8_t btsnd_hcic_read_tx_power(uint16_t handle, uint8_t type);
uint8_t btsnd_hcic_read_sco_flow_enable(void);
uint8_t btsnd_hcic_write_sco_flow_enable(uint8_t flag);
uint8_t btsnd_hcic_set_host_flow_ctrl(uint8_t value);
uint8_t btsnd_hcic_set_host_buf_size(uint16_t acl_len, uint8_t sco_len, uint16_t acl_num, uint16_t sco_num);
// Refuses more than 63 handles (the count must fit the parameter length).
uint8_t btsnd_hcic_host_num_xmitted_pkts(uint8_t num_handles, const uint16_t *handle, const uint16_t *num_pkts);
uint8_t btsnd_hcic_read_link_super_tout(uint8_t local_controller_id, uint16_t handle);
uint8_t btsnd_hcic_write_link_super_tout(uint8_t local_controller_id, uint16_t handle, uint16_t timeout);
uint8_t btsnd_hcic_read_max_iac(void);
uint8_t btsnd_hcic_read_cur_iac_lap(void);
// Refuses more than 84 LAPs (the count must fit the parameter length).
uint8_t btsnd_hcic_write_cur_iac_lap(uint8_t num_cur_iac, const LAP *iac_lap);
uint8_t btsnd_hcic_read_page_scan_per(void);
uint8_t btsnd_hcic_write_page_scan_per(uint8_t mode);
uint8_t btsnd_hcic_read_page_scan_mode(void);
uint8_t btsnd_hcic_write_page_scan_mode(uint8_t mode);
uint8_t btsnd_hcic_read_ext_inquiry_response(void);
// Built in the caller's buffer (at least HCIC_EIR_BUF_SIZE bytes), whose
// data already holds the 240 EIR bytes at HCIC_EIR_DATA_OFFSET. The buffer
// is the builder's from the call on: queued, or freed when refused.
uint8_t btsnd_hcic_write_ext_inquiry_response(void *buffer, uint8_t fec_req);
uint8_t btsnd_hcic_read_simple_pairing_mode(void);
uint8_t btsnd_hcic_write_simple_pairing_mode(uint8_t mode);
uint8_t btsnd_hcic_write_simp_pair_debug_mode(uint8_t debug_mode);
uint8_t btsnd_hcic_read_local_oob_data(void);
uint8_t btsnd_hcic_read_inq_tx_power(void);
uint8_t btsnd_hcic_write_inq_tx_power(int8_t level);
uint8_t btsnd_hcic_write_default_erroneous_data_rpt(uint8_t flag);
uint8_t btsnd_hcic_send_keypress_notif(const BD_ADDR bd_addr, uint8_t notif);
uint8_t btsnd_hcic_enhanced_flush(uint16_t handle, uint8_t packet_type);
uint8_t btsnd_hcic_refresh_encryption_key(uint16_t handle);
uint8_t btsnd_hcic_write_afh_channel_assessment_mode(uint8_t mode);
uint8_t btsnd_hcic_read_afh_channel_assessment_mode(void);
// All 79 channels usable, except channels first..last when first <= last < 79.
uint8_t btsnd_hcic_set_afh_channels(uint8_t first, uint8_t last);
// The caller's 10-byte map, most significant byte first.
uint8_t btsnd_hcic_set_afh_host_channel_class(const uint8_t *p_afhchannelmap);
uint8_t btsnd_hcic_read_inqscan_type(void);
uint8_t btsnd_hcic_write_inqscan_type(uint8_t type);
uint8_t btsnd_hcic_read_inquiry_mode(void);
uint8_t btsnd_hcic_write_inquiry_mode(uint8_t mode);
uint8_t btsnd_hcic_read_pagescan_type(void);
uint8_t btsnd_hcic_write_pagescan_type(uint8_t type);

// ---- Informational, status and testing ----
uint8_t btsnd_hcic_read_local_ver(uint8_t local_controller_id);
uint8_t btsnd_hcic_read_local_supported_cmds(uint8_t local_controller_id);
uint8_t btsnd_hcic_read_local_features(void);
uint8_t btsnd_hcic_read_local_ext_features(uint8_t page_num);
uint8_t btsnd_hcic_read_buffer_size(void);
uint8_t btsnd_hcic_read_country_code(void);
uint8_t btsnd_hcic_read_bd_addr(void);
uint8_t btsnd_hcic_read_fail_contact_count(uint8_t local_controller_id, uint16_t handle);
uint8_t btsnd_hcic_reset_fail_contact_count(uint8_t local_controller_id, uint16_t handle);
uint8_t btsnd_hcic_get_link_quality(uint16_t handle);
uint8_t btsnd_hcic_read_rssi(uint16_t handle);
uint8_t btsnd_hcic_read_afh_channel_map(uint16_t handle);
uint8_t btsnd_hcic_read_clock(uint16_t handle, uint8_t which_clock);
uint8_t btsnd_hcic_read_loopback_mode(void);
uint8_t btsnd_hcic_write_loopback_mode(uint8_t mode);
uint8_t btsnd_hcic_enable_test_mode(void);

// ---- Vendor-specific, data, probe ----
// Built in the caller's buffer (at least HCIC_VSC_BUF_SIZE(len) bytes): the
// callback goes into the slot in front, the command (opcode ocf | 0xFC00)
// after it. Refuses more than 255 parameter bytes. The buffer is the
// builder's from the call on: queued, or freed when refused.
uint8_t btsnd_hcic_vendor_spec_cmd(void *buffer, uint16_t ocf, uint16_t len, const uint8_t *p_data,
                                   tBTM_VSC_CMPL_CB p_cmd_cplt_cback);
// Puts the 4-byte ACL header in front of the buffer's data (its offset must
// leave room) and hands it to the transport as ACL data. Refused (and the
// buffer freed) when the offset is below 4 + BT_HDR_TX_HEADROOM.
uint8_t btsnd_hcic_data(BT_HDR *p_buf, uint16_t len, uint16_t handle, uint8_t boundary, uint8_t broadcast);
// The liveness probe: opcode 0x0000, no parameters.
uint8_t btsnd_hcic_nop(void);

#ifdef __cplusplus
}
#endif
