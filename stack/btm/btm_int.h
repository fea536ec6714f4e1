// The link manager's internal entry points: those the stack task calls, and
// the receivers of decoded HCI events and command completions. Addresses,
// classes and keys arrive most significant byte first; handles masked to 12
// bits where the event's handle carries flags. A command result whose status
// is not 0 may hold the status alone.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "btm_acl_int.h"
#include "btm_api.h"
#include "btm_devctl_int.h"
#include "btm_inq_int.h"
#include "btm_pm_int.h"
#include "btm_sco_int.h"
#include "btm_sec_int.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// The link manager's one control block, zeroed only by btm_init. One member
// per area; each area's type lives in the header of the module that owns it.
typedef struct {
  tBTM_CFG cfg;                      // local name and PIN (btm_devctl_int.h)
  tBTM_ACL_CB acl_cb;                // ACL links, link policy (btm_acl_int.h)
  tBTM_PM_CB pm_cb;                  // power-mode records (btm_pm_int.h)
  tBTM_DEVCB devcb;                  // device control (btm_devctl_int.h)
  tBTM_INQUIRY_VAR_ST btm_inq_vars;  // inquiry, scans, names, inquiry database (btm_inq_int.h)
  tSCO_CB sco_cb;                    // SCO and eSCO (btm_sco_int.h)
  tBTM_SEC_CB sec_cb;                // security control, services, device records (btm_sec_int.h)
  tBTM_PAGE_CB page_cb;              // paging queue (btm_acl_int.h)
  uint8_t trace_level;               // the link manager's trace level
  tBTM_BUSY_CB busy_cb;              // busy-level counters (btm_acl_int.h)
} tBTM_CB;

extern tBTM_CB btm_cb;

// Trace call sites of the link manager, gated by its trace level.
#define BTM_TRACE_ERROR(...) BT_TRACE(btm_cb.trace_level, TRACE_LAYER_BTM, TRACE_TYPE_ERROR, __VA_ARGS__)
#define BTM_TRACE_WARNING(...) BT_TRACE(btm_cb.trace_level, TRACE_LAYER_BTM, TRACE_TYPE_WARNING, __VA_ARGS__)
#define BTM_TRACE_API(...) BT_TRACE(btm_cb.trace_level, TRACE_LAYER_BTM, TRACE_TYPE_API, __VA_ARGS__)
#define BTM_TRACE_EVENT(...) BT_TRACE(btm_cb.trace_level, TRACE_LAYER_BTM, TRACE_TYPE_EVENT, __VA_ARGS__)
#define BTM_TRACE_DEBUG(...) BT_TRACE(btm_cb.trace_level, TRACE_LAYER_BTM, TRACE_TYPE_DEBUG, __VA_ARGS__)

// Clears the link manager control block and sets its start values.
void btm_init(void);
// Returns what the control block holds in GKI buffers to the pools (a
// running inquiry's seen-address list, held pages, held-back security
// checks); the stack task calls it as it ends, before a later enable's
// btm_init wipes the block.
void btm_free_buffers(void);
// Reports the device status (0 up, 1 down) to the registered callback.
void btm_report_device_status(uint8_t status);
// Expiry handlers of the timer types 1 (device control), 9 (ACL requests)
// and 10 (remote name request).
void btm_dev_timeout(GKI_TIMER_ENTRY *p_tle);
void btm_acl_timeout(GKI_TIMER_ENTRY *p_tle);
void btm_inq_rmt_name_failed(void);
// Received SCO data; the link manager owns the buffer.
void btm_route_sco_data(BT_HDR *p_msg);

// ---- Device control ----
// 0 waiting for the bring-up's Reset, 1 bring-up running, 2 ready
uint8_t btm_get_device_state(void);
void btm_reset_complete(void);
void btm_read_local_name_complete(uint8_t *p, uint16_t evt_len);
void btm_read_local_version_complete(uint8_t *p, uint16_t evt_len);
void btm_read_local_supported_cmds_complete(uint8_t *p);
void btm_read_local_features_complete(uint8_t *p, uint16_t evt_len);
void btm_read_local_ext_features_complete(uint8_t *p, uint16_t evt_len);
void btm_read_hci_buf_size_complete(uint8_t *p, uint16_t evt_len);
void btm_read_local_addr_complete(uint8_t *p, uint16_t evt_len);
void btm_write_simple_paring_mode_complete(uint8_t *p);
void btm_write_le_host_supported_complete(uint8_t *p);

// ---- Vendor-specific commands and controller-stored keys ----
void btm_vsc_complete(uint8_t *p, uint16_t opcode, uint16_t evt_len, tBTM_VSC_CMPL_CB p_vsc_cplt_cback);
void btm_vendor_specific_evt(uint8_t *p, uint8_t evt_len);
void btm_read_stored_link_key_complete(uint8_t *p);
void btm_write_stored_link_key_complete(uint8_t *p);
void btm_delete_stored_link_key_complete(uint8_t *p);
// record: event id 1, number of keys, {bd_addr(6) link_key(16)} in wire order
void btm_return_link_keys_evt(uint8_t *p_record);

// ---- Inquiry and names ----
void btm_process_inq_complete(uint8_t status, uint8_t mode);
void btm_periodic_inq_complete(uint8_t *p);
void btm_stored_key_reset(void);
// p: num_responses, then the responses (kind 0 standard, 1 with RSSI, 2
// extended with its 240 EIR bytes)
void btm_process_inq_results(uint8_t *p, uint8_t inq_res_mode);
void btm_process_cancel_complete(uint8_t status, uint8_t mode);
void btm_event_filter_complete(uint8_t *p);
void btm_read_linq_tx_power_complete(uint8_t *p);
// name: NUL-terminated within evt_len + 1 bytes
void btm_process_remote_name(const uint8_t *bda, const uint8_t *name, uint16_t evt_len, uint8_t hci_status);

// ---- ACL links ----
void btm_acl_paging(BT_HDR *p, const BD_ADDR dest);
void btm_acl_reset_paging(void);
void btm_acl_set_discing(uint8_t discing);
void btm_acl_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable);
void btm_acl_link_key_change(uint16_t handle, uint8_t status);
void btm_acl_role_changed(uint8_t hci_status, const uint8_t *bd_addr, uint8_t new_role);
void btm_read_remote_features_complete(uint8_t *p, uint8_t evt_len);
void btm_read_remote_version_complete(uint8_t *p, uint8_t evt_len);
void btm_read_remote_ext_features_complete(uint8_t *p, uint8_t evt_len);
void btm_read_remote_ext_features_failed(uint8_t status, uint16_t handle);
void btm_process_clk_off_comp_evt(uint16_t hci_handle, uint16_t clock_offset);
void btm_qos_setup_complete(uint8_t status, uint16_t handle, tBTM_QOS_SPEC *p_flow);
void btm_read_link_policy_complete(uint8_t *p);
void btm_read_tx_power_complete(uint8_t *p, bool is_ble);
void btm_read_link_quality_complete(uint8_t *p);
void btm_read_rssi_complete(uint8_t *p);
void btm_proc_lsto_evt(uint16_t handle, uint16_t timeout);
// A role switch or key change that waited for the link to become active
// goes on (the power-mode manager, after a mode change).
void btm_cont_rswitch_or_chglinkkey(tBTM_ACL_LINK *p, tBTM_SEC_DEV *p_dev, uint8_t hci_status);
// The link could not be made active (mode command refused, or its Mode
// Change never came): a role switch or key change waiting for it ends with
// hci_status.
void btm_acl_mode_change_failed(tBTM_ACL_LINK *p, uint8_t hci_status);

// ---- Security ----
void btm_sec_connected(const uint8_t *bda, uint16_t handle, uint8_t status, uint8_t enc_mode);
void btm_sec_conn_req(const uint8_t *bda, const uint8_t *dc);
void btm_sec_disconnected(uint16_t handle, uint8_t reason);
// A Disconnect the controller refused: the link stays up; the disconnection
// states set for it (the ACL layer's disconnecting flag, held-back pages,
// the device's security state) are cleared.
void btm_sec_disconnect_failed(uint16_t handle, uint8_t status);
void btm_sec_auth_complete(uint16_t handle, uint8_t status);
void btm_sec_rmt_name_request_complete(const uint8_t *bd_addr, const uint8_t *bd_name, uint8_t status);
void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable);
void btm_sec_mkey_comp_event(uint16_t handle, uint8_t status, uint8_t key_flg);
void btm_sec_pin_code_request(const uint8_t *bda);
void btm_sec_link_key_request(const uint8_t *bda);
void btm_sec_link_key_notification(const uint8_t *bda, const uint8_t *key, uint8_t key_type);
void btm_sec_update_clock_offset(uint16_t handle, uint16_t clock_offset);
void btm_sec_rmt_host_support_feat_evt(uint8_t *p, uint8_t evt_len);
void btm_io_capabilities_req(uint8_t *p, uint8_t evt_len);
void btm_io_capabilities_rsp(uint8_t *p, uint8_t evt_len);
void btm_proc_sp_req_evt(uint8_t event, uint8_t *p, uint8_t evt_len);
void btm_keypress_notif_evt(uint8_t *p, uint8_t evt_len);
void btm_simple_pair_complete(uint8_t *p, uint8_t evt_len);
void btm_create_conn_cancel_complete(uint8_t *p);

// ---- SCO and eSCO ----
void btm_sco_connected(uint8_t hci_status, const uint8_t *bda, uint16_t hci_handle, tBTM_ESCO_DATA *p_esco_data);
void btm_sco_conn_req(const uint8_t *bda, const uint8_t *dev_class, uint8_t link_type);
void btm_sco_removed(uint16_t hci_handle, uint8_t reason);
// A Disconnect of a SCO link the controller refused: a slot waiting for the
// disconnection is connected again.
void btm_sco_disconnect_failed(uint16_t hci_handle, uint8_t status);
void btm_esco_proc_conn_chg(uint8_t status, uint16_t handle, uint8_t tx_interval, uint8_t retrans_window,
                            uint16_t rx_pkt_len, uint16_t tx_pkt_len);
void btm_sco_chk_pend_unpark(uint8_t hci_status, uint16_t hci_handle);
bool btm_is_sco_active(uint16_t handle);
// A SCO set-up that waited for a role switch on the ACL link goes on.
void btm_sco_chk_pend_rolechange(uint16_t hci_handle);

// ---- Power modes ----
void btm_pm_proc_cmd_status(uint8_t status);
void btm_pm_proc_mode_change(uint8_t hci_status, uint16_t hci_handle, uint8_t mode, uint16_t interval);

#ifdef __cplusplus
}
#endif
