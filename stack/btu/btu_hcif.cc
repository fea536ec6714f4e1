// The stack task's HCI event decoder. Each event is checked against the
// minimum length of its code (kEventRoutes) and the counts it carries before
// anything is read, then decoded into the stack's forms (addresses, classes
// and keys most significant byte first) and handed to the link manager or
// L2CAP. The answers to commands are matched to them by the command flow
// control (btu_hcif_cmd.cc) and dispatched here by opcode.
#include "btu_hcif.h"

#include <string.h>

#include <array>
#include <iterator>

#include "bt_trace.h"
#include "btm_int.h"
#include "btu.h"
#include "btu_hcif_int.h"
#include "byte_cursor.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"
#include "qx_log.h"

namespace {

// The inquiry mode bits reported with an inquiry's end.
constexpr uint8_t kInqModeBits = 3;
constexpr uint16_t kNoHandle = 0xFFFF;
constexpr uint8_t kNoRole = 0xFF;
constexpr uint8_t kReturnLinkKeysEvt = 1;
constexpr size_t kInqResponseLen = 14;
constexpr size_t kLinkKeyRecordLen = BD_ADDR_LEN + LINK_KEY_LEN;
// Read Remote Supported Features Complete: status handle(2) features(8)
constexpr size_t kRmtFeaturesEvtLen = 11;

// ---- Command Complete: the return parameters each receiver reads ----

// A receiver of return parameters: `len` bytes at `p`, status first.
using CmdResultReceiver = void (*)(uint8_t *p, uint16_t len);

template <void (*Receiver)(uint8_t *p)>
void cmd_result(uint8_t *p, uint16_t) {
  Receiver(p);
}
void cmd_result_inquiry_cancel(uint8_t *, uint16_t) { btm_process_cancel_complete(HCI_SUCCESS, kInqModeBits); }
void cmd_result_reset(uint8_t *, uint16_t) { btm_reset_complete(); }
void cmd_result_tx_power(uint8_t *p, uint16_t) { btm_read_tx_power_complete(p, false); }

struct CmdResultRoute {
  uint16_t opcode;
  uint16_t min_len;  // bytes of return parameters (status included) the receiver reads
  CmdResultReceiver receiver;
};

// A result shorter than its row's minimum reaches the receiver as a
// status-only failure. An opcode without a row needs its status; a vendor
// one goes to the vendor-specific command's caller, any other is dropped.
constexpr CmdResultRoute kCmdResultRoutes[] = {
    // opcode                       min_len          receiver                                                return parameters
    {HCI_INQUIRY_CANCEL,            0,               cmd_result_inquiry_cancel},                          // (none read)
    {HCI_PERIODIC_INQUIRY_MODE,     1,               cmd_result<btm_periodic_inq_complete>},              // status
    {HCI_CREATE_CONNECTION_CANCEL,  1 + BD_ADDR_LEN, cmd_result<btm_create_conn_cancel_complete>},        // status bd_addr
    {HCI_READ_POLICY_SETTINGS,      5,               cmd_result<btm_read_link_policy_complete>},          // status handle(2) settings(2)
    {HCI_RESET,                     0,               cmd_result_reset},                                   // (none read)
    {HCI_SET_EVENT_FILTER,          1,               cmd_result<btm_event_filter_complete>},              // status
    {HCI_READ_STORED_LINK_KEY,      5,               cmd_result<btm_read_stored_link_key_complete>},      // status max_keys(2) num_read(2)
    {HCI_WRITE_STORED_LINK_KEY,     2,               cmd_result<btm_write_stored_link_key_complete>},     // status num_written
    {HCI_DELETE_STORED_LINK_KEY,    3,               cmd_result<btm_delete_stored_link_key_complete>},    // status num_deleted(2)
    {HCI_READ_LOCAL_NAME,           1,               btm_read_local_name_complete},                       // status name(248)
    {HCI_READ_TRANSMIT_POWER_LEVEL, 4,               cmd_result_tx_power},                                // status handle(2) level
    {HCI_WRITE_SIMPLE_PAIRING_MODE, 1,               cmd_result<btm_write_simple_paring_mode_complete>},  // status
    {HCI_READ_INQ_TX_POWER_LEVEL,   2,               cmd_result<btm_read_linq_tx_power_complete>},        // status level
    {HCI_WRITE_LE_HOST_SUPPORTED,   1,               cmd_result<btm_write_le_host_supported_complete>},   // status
    {HCI_READ_LOCAL_VERSION_INFO,   9,               btm_read_local_version_complete},                    // status hci rev(2) lmp mfr(2) sub(2)
    {HCI_READ_LOCAL_SUPPORTED_CMDS, 65,              cmd_result<btm_read_local_supported_cmds_complete>}, // status commands(64)
    {HCI_READ_LOCAL_FEATURES,       9,               btm_read_local_features_complete},                   // status features(8)
    {HCI_READ_LOCAL_EXT_FEATURES,   11,              btm_read_local_ext_features_complete},               // status page max_page features(8)
    {HCI_READ_BUFFER_SIZE,          8,               btm_read_hci_buf_size_complete},                     // status acl(2) sco acl_n(2) sco_n(2)
    {HCI_READ_BD_ADDR,              1 + BD_ADDR_LEN, btm_read_local_addr_complete},                       // status bd_addr
    {HCI_GET_LINK_QUALITY,          4,               cmd_result<btm_read_link_quality_complete>},         // status handle(2) quality
    {HCI_READ_RSSI,                 4,               cmd_result<btm_read_rssi_complete>},                 // status handle(2) rssi
    {HCI_COMMAND_NONE,              0,               nullptr},                                            // the liveness probe
};

const CmdResultRoute *cmd_result_route(uint16_t opcode) {
  for (const CmdResultRoute &route : kCmdResultRoutes)
    if (route.opcode == opcode) return &route;
  return nullptr;
}

uint16_t cmd_complete_min_len(const CmdResultRoute *route) { return route != nullptr ? route->min_len : 1; }

// ---- Event decoding ----

// One received event's parameters.
struct Event {
  uint8_t controller_id;
  uint8_t code;
  uint8_t *p;    // the parameters
  uint8_t len;   // their length (all present in the buffer)
  qx::ByteReader reader() const { return qx::ByteReader(p, len); }
};

// The number of records an event announces in its first byte must fit it.
bool counted_records_fit(const Event &e, size_t record_len, size_t trailer_len) {
  const size_t need = 1 + e.p[0] * record_len + trailer_len;
  if (need <= e.len) return true;
  HCI_TRACE_WARNING("HCI event 0x%02x dropped: %u records need %zu bytes, %u received", e.code, e.p[0], need,
                    e.len);
  return false;
}

// status(1) handle(2)
struct StatusHandle {
  uint8_t status = 0;
  uint16_t handle = 0;
};
StatusHandle read_status_handle(qx::ByteReader &r) {
  StatusHandle sh;
  r.read_u8(&sh.status);
  r.read_le16(&sh.handle);
  return sh;
}

// num {response(14)}; an extended result: num=1 {response(14)} eir(240)
void hdl_inquiry_results(const Event &e, uint8_t kind) {
  if (kind == 2) {
    // One response and its EIR block.
    if (e.p[0] != 1 || !counted_records_fit(e, kInqResponseLen, HCI_EXT_INQ_RESPONSE_LEN)) {
      HCI_TRACE_WARNING("Extended Inquiry Result dropped: %u responses, %u bytes", e.p[0], e.len);
      return;
    }
  } else if (!counted_records_fit(e, kInqResponseLen, 0)) {
    return;
  }
  btm_process_inq_results(e.p, kind);
}

// status
void hdl_inquiry_comp(const Event &e) { btm_process_inq_complete(e.p[0], kInqModeBits); }
void hdl_inquiry_result(const Event &e) { hdl_inquiry_results(e, 0); }
void hdl_inquiry_rssi_result(const Event &e) { hdl_inquiry_results(e, 1); }
void hdl_extended_inquiry_result(const Event &e) { hdl_inquiry_results(e, 2); }

// status handle(2) bd_addr(6) link_type enc_mode
void hdl_connection_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  BD_ADDR bda = {};
  uint8_t link_type = 0, enc_mode = 0;
  r.read_reversed(bda, BD_ADDR_LEN);
  r.read_u8(&link_type);
  r.read_u8(&enc_mode);
  const uint16_t handle = sh.handle & HCI_HANDLE_MASK;
  if (link_type == HCI_LINK_TYPE_ACL) {
    btm_sec_connected(bda, handle, sh.status, enc_mode);
    l2c_link_hci_conn_comp(sh.status, handle, bda);
  } else {
    tBTM_ESCO_DATA esco = {};
    memcpy(esco.bd_addr, bda, BD_ADDR_LEN);
    btm_sco_connected(sh.status, bda, handle, &esco);
  }
}

// bd_addr(6) class(3) link_type
void hdl_connection_request(const Event &e) {
  qx::ByteReader r = e.reader();
  BD_ADDR bda = {};
  BT_DEVICE_CLASS dc = {};
  uint8_t link_type = 0;
  r.read_reversed(bda, BD_ADDR_LEN);
  r.read_reversed(dc, DEV_CLASS_LEN);
  r.read_u8(&link_type);
  if (link_type == HCI_LINK_TYPE_ACL)
    btm_sec_conn_req(bda, dc);
  else
    btm_sco_conn_req(bda, dc, link_type);
}

// The controller refused a Disconnect: the link is still up. The
// disconnecting states are undone and nothing is torn down.
void disconnect_failed(uint16_t handle, uint8_t status) {
  HCI_TRACE_WARNING("Disconnect of handle 0x%x failed, status 0x%x; link kept", handle, status);
  btm_sco_disconnect_failed(handle, status);
  btm_sec_disconnect_failed(handle, status);
}

// status handle(2) reason
void hdl_disconnection_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  uint8_t reason = 0;
  r.read_u8(&reason);
  const uint16_t handle = sh.handle & HCI_HANDLE_MASK;
  if (sh.status != HCI_SUCCESS) {
    disconnect_failed(handle, sh.status);
    return;
  }
  if (!l2c_link_hci_disc_comp(handle, reason)) btm_sco_removed(handle, reason);
  btm_sec_disconnected(handle, reason);
}

// status bd_addr(6) name(len - 7)
void hdl_rmt_name_request_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  uint8_t status = 0;
  BD_ADDR bda = {};
  r.read_u8(&status);
  r.read_reversed(bda, BD_ADDR_LEN);
  // The name is copied out and always ends in a NUL within its field.
  uint8_t name[BD_NAME_LEN + 1] = {};
  const uint16_t name_len = static_cast<uint16_t>(r.remaining() < BD_NAME_LEN ? r.remaining() : BD_NAME_LEN);
  r.read_bytes(name, name_len);
  btm_process_remote_name(bda, name, name_len, status);
  btm_sec_rmt_name_request_complete(bda, name, status);
}

// status handle(2) enabled
void hdl_encryption_change(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  uint8_t enabled = 0;
  r.read_u8(&enabled);
  btm_acl_encrypt_change(sh.handle, sh.status, enabled);
  btm_sec_encrypt_change(sh.handle, sh.status, enabled);
}

// status handle(2) key_flag
void hdl_master_link_key_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  uint8_t key_flag = 0;
  r.read_u8(&key_flag);
  btm_sec_mkey_comp_event(sh.handle, sh.status, key_flag);
}

// status handle(2) flags service_type token_rate(4) peak(4) latency(4) delay_var(4)
void hdl_qos_setup_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  tBTM_QOS_SPEC flow = {};
  r.read_u8(&flow.qos_flags);
  r.read_u8(&flow.service_type);
  r.read_le32(&flow.token_rate);
  r.read_le32(&flow.peak_bandwidth);
  r.read_le32(&flow.latency);
  r.read_le32(&flow.delay_variation);
  btm_qos_setup_complete(sh.status, sh.handle, &flow);
}

// status handle(2) flags flow_direction service_type token_rate(4) bucket(4) peak(4) latency(4)
void hdl_flow_spec_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  tBTM_QOS_SPEC flow = {};
  r.read_u8(&flow.qos_flags);
  r.read_u8(&flow.flow_direction);
  r.read_u8(&flow.service_type);
  r.read_le32(&flow.token_rate);
  r.read_le32(&flow.token_bucket_size);
  r.read_le32(&flow.peak_bandwidth);
  r.read_le32(&flow.latency);
  btm_qos_setup_complete(sh.status, sh.handle, &flow);
}

// code
void hdl_hardware_error(const Event &e) {
  HCI_TRACE_ERROR("Ctlr H/w error event - code:0x%x", e.p[0]);
  GKI_delay(10);
  btm_report_device_status(1);
  GKI_send_event(BTIF_TASK, BT_EVT_HARDWARE_ERROR);
}

// status bd_addr(6) new_role
void hdl_role_change(const Event &e) {
  qx::ByteReader r = e.reader();
  uint8_t status = 0, role = 0;
  BD_ADDR bda = {};
  r.read_u8(&status);
  r.read_reversed(bda, BD_ADDR_LEN);
  r.read_u8(&role);
  l2c_link_role_changed(bda, role, status);
  btm_acl_role_changed(status, bda, role);
}

// status handle(2) mode interval(2)
void hdl_mode_change(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  uint8_t mode = 0;
  uint16_t interval = 0;
  r.read_u8(&mode);
  r.read_le16(&interval);
  btm_sco_chk_pend_unpark(sh.status, sh.handle);
  btm_pm_proc_mode_change(sh.status, sh.handle, mode, interval);
}

// num {bd_addr(6) key(16)}
void hdl_return_link_keys(const Event &e) {
  if (!counted_records_fit(e, kLinkKeyRecordLen, 0)) return;
  if (e.p[0] == 0) return;
  // The record the link manager gets starts one byte early, where the length
  // byte stood: event id 1, number of keys, the pairs. It lives in the event
  // buffer for the call.
  uint8_t *record = e.p - 1;
  record[0] = kReturnLinkKeysEvt;
  btm_return_link_keys_evt(record);
}

// bd_addr(6)
void read_bd_addr(const Event &e, BD_ADDR bda) {
  qx::ByteReader r = e.reader();
  r.read_reversed(bda, BD_ADDR_LEN);
}

// bd_addr(6) key(16) type
void hdl_link_key_notification(const Event &e) {
  qx::ByteReader r = e.reader();
  BD_ADDR bda = {};
  BT_LINK_KEY key = {};
  uint8_t key_type = 0;
  r.read_reversed(bda, BD_ADDR_LEN);
  r.read_reversed(key, LINK_KEY_LEN);
  r.read_u8(&key_type);
  btm_sec_link_key_notification(bda, key, key_type);
}

// status handle(2) clock_offset(2)
void hdl_read_clock_off_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  uint16_t offset = 0;
  r.read_le16(&offset);
  if (sh.status != HCI_SUCCESS) return;
  const uint16_t handle = sh.handle & HCI_HANDLE_MASK;
  btm_process_clk_off_comp_evt(handle, offset);
  btm_sec_update_clock_offset(handle, offset);
}

// status handle(2) page max_page features(8)
void hdl_read_rmt_ext_features_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  if (sh.status != HCI_SUCCESS)
    btm_read_remote_ext_features_failed(sh.status, sh.handle);
  else
    btm_read_remote_ext_features_complete(e.p, e.len);
}

// status handle(2) bd_addr(6) link_type tx_interval retrans_window rx_len(2) tx_len(2) air_mode
void hdl_esco_connection_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  tBTM_ESCO_DATA data = {};
  r.read_reversed(data.bd_addr, BD_ADDR_LEN);
  r.read_u8(&data.link_type);
  r.read_u8(&data.tx_interval);
  r.read_u8(&data.retrans_window);
  r.read_le16(&data.rx_pkt_len);
  r.read_le16(&data.tx_pkt_len);
  r.read_u8(&data.air_mode);
  btm_sco_connected(sh.status, data.bd_addr, sh.handle, &data);
}

// status handle(2) tx_interval retrans_window rx_len(2) tx_len(2)
void hdl_esco_connection_changed(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  uint8_t interval = 0, window = 0;
  uint16_t rx_len = 0, tx_len = 0;
  r.read_u8(&interval);
  r.read_u8(&window);
  r.read_le16(&rx_len);
  r.read_le16(&tx_len);
  btm_esco_proc_conn_chg(sh.status, sh.handle, interval, window, rx_len, tx_len);
}

// num opcode(2) return_params
void hdl_command_complete_evt(const Event &e) {
  qx::ByteReader r = e.reader();
  uint8_t num = 0;
  uint16_t opcode = 0;
  r.read_u8(&num);
  r.read_le16(&opcode);
  tBTM_VSC_CMPL_CB cback = nullptr;
  if (BT_HDR *copy = btu_hcif_cmd_answered(opcode, num); copy != nullptr) {
    cback = btu_hcif_cmd_vsc_cback(copy);
    GKI_freebuf(copy);
  }
  btu_hcif_hdl_command_complete(opcode, e.p + 3, static_cast<uint16_t>(e.len - 3), cback);
  btu_hcif_send_cmd(e.controller_id, nullptr);
}

// status num opcode(2)
void hdl_command_status_evt(const Event &e) {
  qx::ByteReader r = e.reader();
  uint8_t status = 0, num = 0;
  uint16_t opcode = 0;
  r.read_u8(&status);
  r.read_u8(&num);
  r.read_le16(&opcode);
  BT_HDR *copy = btu_hcif_cmd_answered(opcode, num);
  if (copy != nullptr) {
    btu_hcif_hdl_command_status(opcode, status, btu_hcif_cmd_params(copy), btu_hcif_cmd_vsc_cback(copy));
    GKI_freebuf(copy);
  } else {
    btu_hcif_hdl_command_status(opcode, status, nullptr, nullptr);
    HCI_TRACE_WARNING("No command in queue matching opcode %d", opcode);
  }
  btu_hcif_send_cmd(e.controller_id, nullptr);
}

// status handle(2)
void hdl_authentication_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  btm_sec_auth_complete(sh.handle, sh.status);
}

// status handle(2)
void hdl_change_conn_link_key(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  btm_acl_link_key_change(sh.handle, sh.status);
}

// num {handle(2) count(2)}
void hdl_num_completed_pkts(const Event &e) {
  if (counted_records_fit(e, 4, 0)) l2c_link_process_num_completed_pkts(e.p, e.len);
}

// bd_addr(6)
void hdl_pin_code_request(const Event &e) {
  BD_ADDR bda = {};
  read_bd_addr(e, bda);
  l2c_pin_code_request(bda);
  btm_sec_pin_code_request(bda);
}

// bd_addr(6)
void hdl_link_key_request(const Event &e) {
  BD_ADDR bda = {};
  read_bd_addr(e, bda);
  btm_sec_link_key_request(bda);
}

// handle(2)
void hdl_qos_violation(const Event &e) {
  qx::ByteReader r = e.reader();
  uint16_t handle = 0;
  r.read_le16(&handle);
  l2c_link_hci_qos_violation(handle & HCI_HANDLE_MASK);
}

void hdl_user_confirmation_request(const Event &e) { btm_proc_sp_req_evt(BTM_SP_CFM_REQ_EVT, e.p, e.len); }
void hdl_user_passkey_request(const Event &e) { btm_proc_sp_req_evt(BTM_SP_KEY_REQ_EVT, e.p, e.len); }
void hdl_user_passkey_notify(const Event &e) { btm_proc_sp_req_evt(BTM_SP_KEY_NOTIF_EVT, e.p, e.len); }

// handle(2) timeout(2)
void hdl_link_super_tout_changed(const Event &e) {
  qx::ByteReader r = e.reader();
  uint16_t handle = 0, timeout = 0;
  r.read_le16(&handle);
  r.read_le16(&timeout);
  btm_proc_lsto_evt(handle, timeout);
}

// A link-manager receiver that reads the parameters itself, through a cursor
// over their length.
template <void (*Receiver)(uint8_t *p, uint8_t len)>
void receive(const Event &e) {
  Receiver(e.p, e.len);
}

struct EventRoute {
  uint8_t code;
  uint8_t min_len;  // parameter bytes the handler reads; events with counts are checked again against them
  void (*handler)(const Event &e);
};

// An event shorter than its row's minimum is dropped; a code without a row is
// not used by this stack.
constexpr EventRoute kEventRoutes[] = {
    // code                              min_len  handler                                         parameters
    {HCI_INQUIRY_COMP_EVT,               1,       hdl_inquiry_comp},                           // status
    {HCI_INQUIRY_RESULT_EVT,             1,       hdl_inquiry_result},                         // num {14}
    {HCI_CONNECTION_COMP_EVT,            11,      hdl_connection_comp},                        // status handle(2) bd_addr link_type enc_mode
    {HCI_CONNECTION_REQUEST_EVT,         10,      hdl_connection_request},                     // bd_addr class(3) link_type
    {HCI_DISCONNECTION_COMP_EVT,         4,       hdl_disconnection_comp},                     // status handle(2) reason
    {HCI_AUTHENTICATION_COMP_EVT,        3,       hdl_authentication_comp},                    // status handle(2)
    {HCI_RMT_NAME_REQUEST_COMP_EVT,      7,       hdl_rmt_name_request_comp},                  // status bd_addr name(0..248)
    {HCI_ENCRYPTION_CHANGE_EVT,          4,       hdl_encryption_change},                      // status handle(2) enabled
    {HCI_CHANGE_CONN_LINK_KEY_EVT,       3,       hdl_change_conn_link_key},                   // status handle(2)
    {HCI_MASTER_LINK_KEY_COMP_EVT,       4,       hdl_master_link_key_comp},                   // status handle(2) key_flag
    {HCI_READ_RMT_FEATURES_COMP_EVT,     11,      receive<btm_read_remote_features_complete>}, // status handle(2) features(8)
    {HCI_READ_RMT_VERSION_COMP_EVT,      8,       receive<btm_read_remote_version_complete>},  // status handle(2) version mfr(2) subversion(2)
    {HCI_QOS_SETUP_COMP_EVT,             21,      hdl_qos_setup_comp},                         // status handle(2) flags type rate(4) peak(4) lat(4) var(4)
    {HCI_COMMAND_COMPLETE_EVT,           3,       hdl_command_complete_evt},                   // num opcode(2) return_params
    {HCI_COMMAND_STATUS_EVT,             4,       hdl_command_status_evt},                     // status num opcode(2)
    {HCI_HARDWARE_ERROR_EVT,             1,       hdl_hardware_error},                         // code
    {HCI_ROLE_CHANGE_EVT,                8,       hdl_role_change},                            // status bd_addr role
    {HCI_NUM_COMPL_DATA_PKTS_EVT,        1,       hdl_num_completed_pkts},                     // num {handle(2) count(2)}
    {HCI_MODE_CHANGE_EVT,                6,       hdl_mode_change},                            // status handle(2) mode interval(2)
    {HCI_RETURN_LINK_KEYS_EVT,           1,       hdl_return_link_keys},                       // num {bd_addr key(16)}
    {HCI_PIN_CODE_REQUEST_EVT,           6,       hdl_pin_code_request},                       // bd_addr
    {HCI_LINK_KEY_REQUEST_EVT,           6,       hdl_link_key_request},                       // bd_addr
    {HCI_LINK_KEY_NOTIFICATION_EVT,      23,      hdl_link_key_notification},                  // bd_addr key(16) type
    {HCI_READ_CLOCK_OFF_COMP_EVT,        5,       hdl_read_clock_off_comp},                    // status handle(2) offset(2)
    {HCI_QOS_VIOLATION_EVT,              2,       hdl_qos_violation},                          // handle(2)
    {HCI_FLOW_SPECIFICATION_COMP_EVT,    22,      hdl_flow_spec_comp},                         // status handle(2) flags dir type rate(4) bucket(4) peak(4) lat(4)
    {HCI_INQUIRY_RSSI_RESULT_EVT,        1,       hdl_inquiry_rssi_result},                    // num {14}
    {HCI_READ_RMT_EXT_FEATURES_COMP_EVT, 13,      hdl_read_rmt_ext_features_comp},             // status handle(2) page max_page features(8)
    {HCI_ESCO_CONNECTION_COMP_EVT,       17,      hdl_esco_connection_comp},                   // status handle(2) bd_addr type int win rx(2) tx(2) air
    {HCI_ESCO_CONNECTION_CHANGED_EVT,    9,       hdl_esco_connection_changed},                // status handle(2) int win rx(2) tx(2)
    {HCI_EXTENDED_INQUIRY_RESULT_EVT,    255,     hdl_extended_inquiry_result},                // num=1 {14} eir(240)
    {HCI_IO_CAPABILITY_REQUEST_EVT,      6,       receive<btm_io_capabilities_req>},           // bd_addr
    {HCI_IO_CAPABILITY_RESPONSE_EVT,     9,       receive<btm_io_capabilities_rsp>},           // bd_addr io_cap oob auth_req
    {HCI_USER_CONFIRMATION_REQUEST_EVT,  10,      hdl_user_confirmation_request},              // bd_addr value(4)
    {HCI_USER_PASSKEY_REQUEST_EVT,       6,       hdl_user_passkey_request},                   // bd_addr
    {HCI_SIMPLE_PAIRING_COMPLETE_EVT,    7,       receive<btm_simple_pair_complete>},          // status bd_addr
    {HCI_LINK_SUPER_TOUT_CHANGED_EVT,    4,       hdl_link_super_tout_changed},                // handle(2) timeout(2)
    {HCI_USER_PASSKEY_NOTIFY_EVT,        10,      hdl_user_passkey_notify},                    // bd_addr passkey(4)
    {HCI_KEYPRESS_NOTIFY_EVT,            7,       receive<btm_keypress_notif_evt>},            // bd_addr type
    {HCI_RMT_HOST_SUP_FEAT_NOTIFY_EVT,   14,      receive<btm_sec_rmt_host_support_feat_evt>}, // bd_addr features(8)
    {HCI_VENDOR_SPECIFIC_EVT,            0,       receive<btm_vendor_specific_evt>},           // the vendor's own
};

// The row of each event code in kEventRoutes, plus one (0: no row).
constexpr std::array<uint8_t, 256> kEventRouteRow = [] {
  std::array<uint8_t, 256> t{};
  for (size_t i = 0; i < std::size(kEventRoutes); ++i) t[kEventRoutes[i].code] = static_cast<uint8_t>(i + 1);
  return t;
}();

constexpr bool event_codes_unique() {
  for (size_t i = 0; i < std::size(kEventRoutes); ++i)
    if (kEventRouteRow[kEventRoutes[i].code] != i + 1) return false;
  return true;
}
static_assert(event_codes_unique(), "one row per event code");

const EventRoute *event_route(uint8_t code) {
  const uint8_t row = kEventRouteRow[code];
  return row != 0 ? &kEventRoutes[row - 1] : nullptr;
}

}  // namespace

// ---- Events ----

extern "C" void btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_msg) {
  qx::ByteReader r(p_msg->data + p_msg->offset, p_msg->len);
  uint8_t code = 0, len = 0;
  if (!r.read_u8(&code) || !r.read_u8(&len)) {
    HCI_TRACE_WARNING("HCI event dropped: %u bytes", p_msg->len);
  } else if (len > r.remaining()) {
    HCI_TRACE_WARNING("HCI event 0x%02x dropped: parameter length %u > %zu received", code, len, r.remaining());
  } else if (const EventRoute *route = event_route(code); route != nullptr && len < route->min_len) {
    HCI_TRACE_WARNING("HCI event 0x%02x dropped: %u < %u", code, len, route->min_len);
  } else if (route != nullptr) {
    route->handler(Event{controller_id, code, p_msg->data + p_msg->offset + HCI_EVENT_PREAMBLE_SIZE, len});
  }
  // Any event, handled or not, shows the controller is alive.
  btu_hcif_cmd_controller_alive();
}

extern "C" void btu_hcif_hdl_command_complete(uint16_t opcode, uint8_t *p, uint16_t len,
                                              tBTM_VSC_CMPL_CB p_cplt_cback) {
  const CmdResultRoute *route = cmd_result_route(opcode);
  const uint16_t min_len = cmd_complete_min_len(route);
  uint8_t status_only = HCI_ERR_UNSPECIFIED;
  if (len < min_len) {
    // Too short for the receiver's fields: it gets a failure, status only.
    if (len >= 1 && p[0] != HCI_SUCCESS) status_only = p[0];
    if (len != 1 || p[0] == HCI_SUCCESS)
      HCI_TRACE_WARNING("short Command Complete of opcode 0x%04x: %u < %u", opcode, len, min_len);
    p = &status_only;
    len = 1;
  }
  if (route != nullptr) {
    if (route->receiver != nullptr) route->receiver(p, len);
  } else if (HCI_IS_VENDOR_OPCODE(opcode)) {
    btm_vsc_complete(p, opcode, len, p_cplt_cback);
  }
}

extern "C" void btu_hcif_hdl_command_status(uint16_t opcode, uint8_t status, uint8_t *p_cmd,
                                            tBTM_VSC_CMPL_CB p_vsc_status_cback) {
  // The sent command's parameters, after their length byte.
  qx::ByteReader cmd = p_cmd != nullptr ? qx::ByteReader(p_cmd + 1, p_cmd[0]) : qx::ByteReader(nullptr, 0);
  uint16_t handle = kNoHandle;
  BD_ADDR bda = {};
  const bool has_handle = qx::ByteReader(cmd).read_le16(&handle);
  const bool has_bda = qx::ByteReader(cmd).read_reversed(bda, BD_ADDR_LEN);
  if (!has_handle) handle = kNoHandle;

  switch (opcode) {
    case HCI_HOLD_MODE:
    case HCI_SNIFF_MODE:
    case HCI_PARK_MODE:
      btm_pm_proc_cmd_status(status);
      return;
    case HCI_EXIT_SNIFF_MODE:
    case HCI_EXIT_PARK_MODE:
      if (status != HCI_SUCCESS && has_handle) btm_sco_chk_pend_unpark(status, handle);
      btm_pm_proc_cmd_status(status);
      return;
    default:
      break;
  }
  if (status == HCI_SUCCESS) {
    if (HCI_IS_VENDOR_OPCODE(opcode)) btm_vsc_complete(&status, opcode, 1, p_vsc_status_cback);
    return;
  }
  switch (opcode) {
    case HCI_INQUIRY:
      btm_process_inq_complete(status, kInqModeBits);
      break;
    case HCI_CREATE_CONNECTION:
      if (has_bda) {
        btm_sec_connected(bda, kNoHandle, status, 0);
        l2c_link_hci_conn_comp(status, kNoHandle, bda);
      }
      break;
    case HCI_DISCONNECT:
      if (has_handle) disconnect_failed(handle & HCI_HANDLE_MASK, status);
      break;
    case HCI_ACCEPT_CONNECTION_REQUEST:
      // bd_addr role: a voice link's request when the peer has an ACL link,
      // otherwise the ACL link's own.
      if (!has_bda) break;
      if (btm_bda_to_acl(bda, BT_TRANSPORT_BR_EDR) != nullptr) {
        btm_sco_connected(status, bda, kNoHandle, nullptr);
      } else {
        btm_sec_connected(bda, kNoHandle, status, 0);
        l2c_link_hci_conn_comp(status, kNoHandle, bda);
      }
      break;
    case HCI_ACCEPT_ESCO_CONNECTION:
      if (has_bda) btm_sco_connected(status, bda, kNoHandle, nullptr);
      break;
    case HCI_MASTER_LINK_KEY: {
      // key_flag
      uint8_t key_flag = 0;
      qx::ByteReader(cmd).read_u8(&key_flag);
      btm_sec_mkey_comp_event(kNoHandle, status, key_flag);
      break;
    }
    case HCI_READ_RMT_FEATURES:
      if (has_handle) {
        // The link goes on with what it has: the failure, no features.
        uint8_t evt[kRmtFeaturesEvtLen] = {status, static_cast<uint8_t>(handle),
                                                 static_cast<uint8_t>(handle >> 8)};
        btm_read_remote_features_complete(evt, sizeof evt);
      }
      break;
    case HCI_REJECT_CONNECTION_REQUEST:
    case HCI_REJECT_ESCO_CONNECTION:
    case HCI_CHANGE_CONN_PACKET_TYPE:
    case HCI_READ_RMT_VERSION_INFO:
    case HCI_READ_RMT_CLOCK_OFFSET:
      // Nothing waits for these: the link goes on as it was.
      HCI_TRACE_WARNING("command 0x%04x failed, status 0x%02x", opcode, status);
      break;
    case HCI_AUTHENTICATION_REQUESTED:
      // The command's handle names the device; two may be authenticating.
      btm_sec_auth_complete(handle, status);
      break;
    case HCI_SET_CONN_ENCRYPTION: {
      // A role switch or key change waiting for the change hears that the
      // encryption stays as it was; it would wait for ever otherwise.
      // handle(2) enable(1)
      qx::ByteReader c(cmd);
      uint8_t enable = 0;
      if (has_handle && c.skip(2) && c.read_u8(&enable)) btm_acl_encrypt_change(handle, status, enable ? 0 : 1);
      btm_sec_encrypt_change(handle, status, 0);
      break;
    }
    case HCI_CHANGE_CONN_LINK_KEY:
      if (has_handle) btm_acl_link_key_change(handle, status);
      break;
    case HCI_RMT_NAME_REQUEST:
      // Only the request for the command's device fails.
      btm_process_remote_name(has_bda ? bda : nullptr, nullptr, 0, status);
      btm_sec_rmt_name_request_complete(has_bda ? bda : nullptr, nullptr, status);
      break;
    case HCI_READ_RMT_EXT_FEATURES:
      btm_read_remote_ext_features_failed(status, handle);
      break;
    case HCI_SETUP_ESCO_CONNECTION:
      if (has_handle) {
        if (btm_is_sco_active(handle)) {
          btm_esco_proc_conn_chg(status, handle, 0, 0, 0, 0);
        } else {
          tBTM_ESCO_DATA esco = {};
          btm_sco_connected(status, nullptr, handle, &esco);
        }
      }
      break;
    case HCI_ADD_SCO_CONNECTION:
      // The slot waiting on this ACL handle fails; it would wait for ever.
      if (has_handle) btm_sco_connected(status, nullptr, handle, nullptr);
      break;
    case HCI_QOS_SETUP:
      btm_qos_setup_complete(status, 0, nullptr);
      break;
    case HCI_SWITCH_ROLE:
      btm_acl_role_changed(status, has_bda ? bda : nullptr, kNoRole);
      l2c_link_role_changed(nullptr, kNoRole, HCI_ERR_COMMAND_DISALLOWED);
      break;
    case HCI_FLOW_SPECIFICATION:
      QX_LOGF(LOG_ERR, "DAVU", "HCI_FLOW_SPECIFICATION status error (%d)\n", status);
      // The caller of the Flow Specification command hears of it now.
      btm_qos_setup_complete(status, has_handle ? handle : kNoHandle, nullptr);
      break;
    case HCI_RESET:
      break;  // the bring-up's own timer deals with a refused Reset
    default:
      if (HCI_IS_VENDOR_OPCODE(opcode)) {
        btm_vsc_complete(&status, opcode, 1, p_vsc_status_cback);
      } else {
        // A command that normally ends in a Command Complete: its owner gets
        // the failure as a one-byte result, or it would wait for ever.
        btu_hcif_hdl_command_complete(opcode, &status, 1, p_vsc_status_cback);
      }
      break;
  }
}

extern "C" void btu_hcif_send_host_rdy_for_data(void) {
  uint16_t num_pkts[HCI_MAX_NUM_HANDLES];
  uint16_t handles[HCI_MAX_NUM_HANDLES];
  uint8_t num_ents = l2c_link_pkts_rcvd(num_pkts, handles);
  if (num_ents > HCI_MAX_NUM_HANDLES) num_ents = HCI_MAX_NUM_HANDLES;
  if (num_ents > 0) btsnd_hcic_host_num_xmitted_pkts(num_ents, handles, num_pkts);
}
