// The stack task's HCI interface.
//
// Commands: one queue per controller (only controller 0 exists). A command
// leaves only while the command window is open; a copy of it stays pending
// until its Command Complete or Command Status arrives, so that the answer is
// matched to it and a silent controller is noticed (8 s per command, a
// restart after three timeouts in a row, a probe after 12 s of quiet).
//
// Events: each event is checked against the minimum length of its code and
// the counts it carries before anything is read, then decoded into the
// stack's forms (addresses, classes and keys most significant byte first)
// and handed to the link manager or L2CAP.
#include "btu_hcif.h"

#include <string.h>

#include <array>

#include "bt_trace.h"
#include "bte_main.h"
#include "btm_int.h"
#include "btu.h"
#include "byte_cursor.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"
#include "qx_log.h"

#define HCI_TRACE_ERROR(...) BT_TRACE(btu_cb.trace_level, TRACE_LAYER_HCI, TRACE_TYPE_ERROR, __VA_ARGS__)
#define HCI_TRACE_WARNING(...) BT_TRACE(btu_cb.trace_level, TRACE_LAYER_HCI, TRACE_TYPE_WARNING, __VA_ARGS__)

namespace {

// The link manager's device state while it waits for the bring-up's Reset.
constexpr uint8_t kDevStateWaitReset = 0;
// The inquiry mode bits reported with an inquiry's end.
constexpr uint8_t kInqModeBits = 3;
constexpr uint16_t kNoHandle = 0xFFFF;
constexpr uint8_t kNoRole = 0xFF;
constexpr uint8_t kReturnLinkKeysEvt = 1;
constexpr size_t kInqResponseLen = 14;
constexpr size_t kLinkKeyRecordLen = BD_ADDR_LEN + LINK_KEY_LEN;

tHCI_CMD_CB &cmd_cb() { return btu_cb.hci_cmd_cb; }

// Reset and Host Number Of Completed Packets get no answer to match.
bool cmd_is_tracked(uint16_t opcode) { return opcode != HCI_RESET && opcode != HCI_HOST_NUM_PACKETS_DONE; }

// Commands whose completion begins with a Command Status.
bool cmd_completes_with_status(uint16_t opcode) {
  switch (opcode) {
    case HCI_INQUIRY:
    case HCI_CREATE_CONNECTION:
    case HCI_AUTHENTICATION_REQUESTED:
    case HCI_SET_CONN_ENCRYPTION:
    case HCI_CHANGE_CONN_LINK_KEY:
    case HCI_RMT_NAME_REQUEST:
    case HCI_READ_RMT_EXT_FEATURES:
    case HCI_SETUP_ESCO_CONNECTION:
    case HCI_HOLD_MODE:
    case HCI_SNIFF_MODE:
    case HCI_EXIT_SNIFF_MODE:
    case HCI_PARK_MODE:
    case HCI_EXIT_PARK_MODE:
    case HCI_QOS_SETUP:
    case HCI_SWITCH_ROLE:
      return true;
    default:
      return false;
  }
}

// The command of a queued buffer: opcode(2) param_len(1) params.
uint16_t cmd_opcode(const BT_HDR *p_buf) {
  qx::ByteReader r(p_buf->data + p_buf->offset, p_buf->len);
  uint16_t opcode = HCI_COMMAND_NONE;
  r.read_le16(&opcode);
  return opcode;
}

// The stored command from its parameter-length byte on.
uint8_t *cmd_params(BT_HDR *p_buf) {
  return p_buf->len >= HCI_CMD_PREAMBLE_SIZE ? p_buf->data + p_buf->offset + 2 : nullptr;
}

// The caller's callback in front of a vendor-specific command.
tBTM_VSC_CMPL_CB cmd_vsc_cback(const BT_HDR *p_buf) {
  tBTM_VSC_CMPL_CB cback = nullptr;
  if (HCI_IS_VENDOR_OPCODE(cmd_opcode(p_buf)) && p_buf->offset >= HCIC_VSC_CB_SLOT_SIZE)
    memcpy(&cback, p_buf->data, HCIC_VSC_CB_SLOT_SIZE);
  return cback;
}

// Keeps a copy of a command about to be sent; false when no buffer.
bool cmd_store_copy(const BT_HDR *p_buf) {
  const uint16_t size = static_cast<uint16_t>(sizeof(BT_HDR) + p_buf->offset + p_buf->len);
  auto *copy = static_cast<BT_HDR *>(GKI_getbuf_debug(size, __func__, __LINE__));
  if (copy == nullptr) return false;
  // Header, the vendor callback slot in front of the offset, and the command.
  memcpy(copy, p_buf, size);
  GKI_enqueue(&cmd_cb().cmd_cmpl_q, copy);
  btu_start_timer(&cmd_cb().cmd_cmpl_timer, BTU_TTYPE_BTU_CMD_CMPL, BTU_CMD_CMPL_TIMEOUT);
  return true;
}

// Removes the oldest pending copy of `opcode`; NULL when none.
BT_HDR *cmd_take_copy(uint16_t opcode) {
  BUFFER_Q &q = cmd_cb().cmd_cmpl_q;
  for (void *p = GKI_getfirst(&q); p != nullptr; p = GKI_getnext(p)) {
    if (cmd_opcode(static_cast<BT_HDR *>(p)) == opcode) return static_cast<BT_HDR *>(GKI_remove_from_queue(&q, p));
  }
  return nullptr;
}

// The timeout runs while copies are pending.
void cmd_rearm_timeout() {
  if (!GKI_queue_is_empty(&cmd_cb().cmd_cmpl_q))
    btu_start_timer(&cmd_cb().cmd_cmpl_timer, BTU_TTYPE_BTU_CMD_CMPL, BTU_CMD_CMPL_TIMEOUT);
  else
    btu_stop_timer(&cmd_cb().cmd_cmpl_timer);
}

void cmd_restart_probe() {
  btu_start_timer_oneshot(&cmd_cb().cmd_probe_timer, BTU_TTYPE_BTU_LIVENESS_PROBE, BTU_CMD_PROBE_TIMEOUT);
}

// Num_HCI_Command_Packets opens the window to one command at most.
void cmd_set_window(uint8_t num_cmd_pkts) { cmd_cb().cmd_window = num_cmd_pkts != 0 ? 1 : 0; }

// ---- Command Complete: the return parameters each receiver reads ----

// Bytes of return parameters (status included) a receiver reads; shorter
// results reach it as a status-only failure.
uint16_t cmd_complete_min_len(uint16_t opcode) {
  switch (opcode) {
    case HCI_CREATE_CONNECTION_CANCEL: return 1 + BD_ADDR_LEN;      // status bd_addr
    case HCI_READ_POLICY_SETTINGS: return 5;                         // status handle(2) settings(2)
    case HCI_READ_STORED_LINK_KEY: return 5;                         // status max_keys(2) num_read(2)
    case HCI_WRITE_STORED_LINK_KEY: return 2;                        // status num_written
    case HCI_DELETE_STORED_LINK_KEY: return 3;                       // status num_deleted(2)
    case HCI_READ_TRANSMIT_POWER_LEVEL: return 4;                    // status handle(2) level
    case HCI_READ_INQ_TX_POWER_LEVEL: return 2;                      // status level
    case HCI_READ_LOCAL_VERSION_INFO: return 9;                      // status hci(1) rev(2) lmp(1) mfr(2) sub(2)
    case HCI_READ_LOCAL_SUPPORTED_CMDS: return 65;                   // status commands(64)
    case HCI_READ_LOCAL_FEATURES: return 9;                          // status features(8)
    case HCI_READ_LOCAL_EXT_FEATURES: return 11;                     // status page max_page features(8)
    case HCI_READ_BUFFER_SIZE: return 8;                             // status acl(2) sco(1) acl_n(2) sco_n(2)
    case HCI_READ_BD_ADDR: return 1 + BD_ADDR_LEN;                   // status bd_addr
    case HCI_GET_LINK_QUALITY: return 4;                             // status handle(2) quality
    case HCI_READ_RSSI: return 4;                                    // status handle(2) rssi
    case HCI_INQUIRY_CANCEL:
    case HCI_RESET:
    case HCI_COMMAND_NONE:
      return 0;  // the receiver reads nothing
    default:
      return 1;  // status
  }
}

// ---- Event decoding ----

// Minimum parameter length of every decoded event code (0: none needed).
// Events with counts are checked again against their counts.
constexpr std::array<uint8_t, 256> kEventMinLen = [] {
  std::array<uint8_t, 256> t{};
  t[HCI_INQUIRY_COMP_EVT] = 1;                 // status
  t[HCI_INQUIRY_RESULT_EVT] = 1;               // num {14}
  t[HCI_CONNECTION_COMP_EVT] = 11;             // status handle(2) bd_addr link_type enc_mode
  t[HCI_CONNECTION_REQUEST_EVT] = 10;          // bd_addr class(3) link_type
  t[HCI_DISCONNECTION_COMP_EVT] = 4;           // status handle(2) reason
  t[HCI_AUTHENTICATION_COMP_EVT] = 3;          // status handle(2)
  t[HCI_RMT_NAME_REQUEST_COMP_EVT] = 7;        // status bd_addr name(0..248)
  t[HCI_ENCRYPTION_CHANGE_EVT] = 4;            // status handle(2) enabled
  t[HCI_CHANGE_CONN_LINK_KEY_EVT] = 3;         // status handle(2)
  t[HCI_MASTER_LINK_KEY_COMP_EVT] = 4;         // status handle(2) key_flag
  t[HCI_READ_RMT_FEATURES_COMP_EVT] = 11;      // status handle(2) features(8)
  t[HCI_READ_RMT_VERSION_COMP_EVT] = 8;        // status handle(2) version mfr(2) subversion(2)
  t[HCI_QOS_SETUP_COMP_EVT] = 21;              // status handle(2) flags type rate(4) peak(4) lat(4) var(4)
  t[HCI_COMMAND_COMPLETE_EVT] = 3;             // num opcode(2) return_params
  t[HCI_COMMAND_STATUS_EVT] = 4;               // status num opcode(2)
  t[HCI_HARDWARE_ERROR_EVT] = 1;               // code
  t[HCI_ROLE_CHANGE_EVT] = 8;                  // status bd_addr role
  t[HCI_NUM_COMPL_DATA_PKTS_EVT] = 1;          // num {handle(2) count(2)}
  t[HCI_MODE_CHANGE_EVT] = 6;                  // status handle(2) mode interval(2)
  t[HCI_RETURN_LINK_KEYS_EVT] = 1;             // num {bd_addr key(16)}
  t[HCI_PIN_CODE_REQUEST_EVT] = 6;             // bd_addr
  t[HCI_LINK_KEY_REQUEST_EVT] = 6;             // bd_addr
  t[HCI_LINK_KEY_NOTIFICATION_EVT] = 23;       // bd_addr key(16) type
  t[HCI_READ_CLOCK_OFF_COMP_EVT] = 5;          // status handle(2) offset(2)
  t[HCI_QOS_VIOLATION_EVT] = 2;                // handle(2)
  t[HCI_FLOW_SPECIFICATION_COMP_EVT] = 22;     // status handle(2) flags dir type rate(4) bucket(4) peak(4) lat(4)
  t[HCI_INQUIRY_RSSI_RESULT_EVT] = 1;          // num {14}
  t[HCI_READ_RMT_EXT_FEATURES_COMP_EVT] = 13;  // status handle(2) page max_page features(8)
  t[HCI_ESCO_CONNECTION_COMP_EVT] = 17;        // status handle(2) bd_addr type int win rx(2) tx(2) air
  t[HCI_ESCO_CONNECTION_CHANGED_EVT] = 9;      // status handle(2) int win rx(2) tx(2)
  t[HCI_EXTENDED_INQUIRY_RESULT_EVT] = 255;    // num=1 {14} eir(240)
  t[HCI_IO_CAPABILITY_REQUEST_EVT] = 6;        // bd_addr
  t[HCI_IO_CAPABILITY_RESPONSE_EVT] = 9;       // bd_addr io_cap oob auth_req
  t[HCI_USER_CONFIRMATION_REQUEST_EVT] = 10;   // bd_addr value(4)
  t[HCI_USER_PASSKEY_REQUEST_EVT] = 6;         // bd_addr
  t[HCI_SIMPLE_PAIRING_COMPLETE_EVT] = 7;      // status bd_addr
  t[HCI_LINK_SUPER_TOUT_CHANGED_EVT] = 4;      // handle(2) timeout(2)
  t[HCI_USER_PASSKEY_NOTIFY_EVT] = 10;         // bd_addr passkey(4)
  t[HCI_KEYPRESS_NOTIFY_EVT] = 7;              // bd_addr type
  t[HCI_RMT_HOST_SUP_FEAT_NOTIFY_EVT] = 14;    // bd_addr features(8)
  return t;
}();

// One received event's parameters.
struct Event {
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

// status handle(2) reason
void hdl_disconnection_comp(const Event &e) {
  qx::ByteReader r = e.reader();
  StatusHandle sh = read_status_handle(r);
  uint8_t reason = 0;
  r.read_u8(&reason);
  const uint16_t handle = sh.handle & HCI_HANDLE_MASK;
  if (sh.status != HCI_SUCCESS) {
    // The controller refused the Disconnect: the link is still up. Undo the
    // disconnecting states and tear nothing down.
    HCI_TRACE_WARNING("Disconnect of handle 0x%x failed, status 0x%x; link kept", handle, sh.status);
    btm_sco_disconnect_failed(handle, sh.status);
    btm_sec_disconnect_failed(handle, sh.status);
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
    btm_read_remote_ext_features_complete(e.p);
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
void hdl_command_complete_evt(uint8_t controller_id, const Event &e) {
  qx::ByteReader r = e.reader();
  uint8_t num = 0;
  uint16_t opcode = 0;
  r.read_u8(&num);
  r.read_le16(&opcode);
  cmd_set_window(num);
  tBTM_VSC_CMPL_CB cback = nullptr;
  if (cmd_is_tracked(opcode)) {
    BT_HDR *copy = cmd_take_copy(opcode);
    if (copy != nullptr) {
      cback = cmd_vsc_cback(copy);
      GKI_freebuf(copy);
    }
    cmd_rearm_timeout();
  }
  cmd_restart_probe();
  btu_hcif_hdl_command_complete(opcode, e.p + 3, static_cast<uint16_t>(e.len - 3), cback);
  btu_hcif_send_cmd(controller_id, nullptr);
}

// status num opcode(2)
void hdl_command_status_evt(uint8_t controller_id, const Event &e) {
  qx::ByteReader r = e.reader();
  uint8_t status = 0, num = 0;
  uint16_t opcode = 0;
  r.read_u8(&status);
  r.read_u8(&num);
  r.read_le16(&opcode);
  cmd_set_window(num);
  BT_HDR *copy = nullptr;
  if (cmd_is_tracked(opcode)) {
    copy = cmd_take_copy(opcode);
    cmd_rearm_timeout();
  }
  cmd_restart_probe();
  if (copy != nullptr) {
    btu_hcif_hdl_command_status(opcode, status, cmd_params(copy), cmd_vsc_cback(copy));
    GKI_freebuf(copy);
  } else {
    btu_hcif_hdl_command_status(opcode, status, nullptr, nullptr);
    HCI_TRACE_WARNING("No command in queue matching opcode %d", opcode);
  }
  btu_hcif_send_cmd(controller_id, nullptr);
}

void dispatch_event(uint8_t controller_id, const Event &e) {
  BD_ADDR bda = {};
  switch (e.code) {
    case HCI_INQUIRY_COMP_EVT:
      btm_process_inq_complete(e.p[0], kInqModeBits);
      break;
    case HCI_INQUIRY_RESULT_EVT:
      hdl_inquiry_results(e, 0);
      break;
    case HCI_INQUIRY_RSSI_RESULT_EVT:
      hdl_inquiry_results(e, 1);
      break;
    case HCI_EXTENDED_INQUIRY_RESULT_EVT:
      hdl_inquiry_results(e, 2);
      break;
    case HCI_CONNECTION_COMP_EVT:
      hdl_connection_comp(e);
      break;
    case HCI_CONNECTION_REQUEST_EVT:
      hdl_connection_request(e);
      break;
    case HCI_DISCONNECTION_COMP_EVT:
      hdl_disconnection_comp(e);
      break;
    case HCI_AUTHENTICATION_COMP_EVT: {
      qx::ByteReader r = e.reader();
      StatusHandle sh = read_status_handle(r);
      btm_sec_auth_complete(sh.handle, sh.status);
      break;
    }
    case HCI_RMT_NAME_REQUEST_COMP_EVT:
      hdl_rmt_name_request_comp(e);
      break;
    case HCI_ENCRYPTION_CHANGE_EVT:
      hdl_encryption_change(e);
      break;
    case HCI_CHANGE_CONN_LINK_KEY_EVT: {
      qx::ByteReader r = e.reader();
      StatusHandle sh = read_status_handle(r);
      btm_acl_link_key_change(sh.handle, sh.status);
      break;
    }
    case HCI_MASTER_LINK_KEY_COMP_EVT:
      hdl_master_link_key_comp(e);
      break;
    case HCI_READ_RMT_FEATURES_COMP_EVT:
      btm_read_remote_features_complete(e.p, e.len);
      break;
    case HCI_READ_RMT_VERSION_COMP_EVT:
      btm_read_remote_version_complete(e.p, e.len);
      break;
    case HCI_QOS_SETUP_COMP_EVT:
      hdl_qos_setup_comp(e);
      break;
    case HCI_COMMAND_COMPLETE_EVT:
      hdl_command_complete_evt(controller_id, e);
      break;
    case HCI_COMMAND_STATUS_EVT:
      hdl_command_status_evt(controller_id, e);
      break;
    case HCI_HARDWARE_ERROR_EVT:
      hdl_hardware_error(e);
      break;
    case HCI_ROLE_CHANGE_EVT:
      hdl_role_change(e);
      break;
    case HCI_NUM_COMPL_DATA_PKTS_EVT:
      if (counted_records_fit(e, 4, 0)) l2c_link_process_num_completed_pkts(e.p, e.len);
      break;
    case HCI_MODE_CHANGE_EVT:
      hdl_mode_change(e);
      break;
    case HCI_RETURN_LINK_KEYS_EVT:
      hdl_return_link_keys(e);
      break;
    case HCI_PIN_CODE_REQUEST_EVT:
      read_bd_addr(e, bda);
      l2c_pin_code_request(bda);
      btm_sec_pin_code_request(bda);
      break;
    case HCI_LINK_KEY_REQUEST_EVT:
      read_bd_addr(e, bda);
      btm_sec_link_key_request(bda);
      break;
    case HCI_LINK_KEY_NOTIFICATION_EVT:
      hdl_link_key_notification(e);
      break;
    case HCI_READ_CLOCK_OFF_COMP_EVT:
      hdl_read_clock_off_comp(e);
      break;
    case HCI_QOS_VIOLATION_EVT: {
      qx::ByteReader r = e.reader();
      uint16_t handle = 0;
      r.read_le16(&handle);
      l2c_link_hci_qos_violation(handle & HCI_HANDLE_MASK);
      break;
    }
    case HCI_FLOW_SPECIFICATION_COMP_EVT:
      hdl_flow_spec_comp(e);
      break;
    case HCI_READ_RMT_EXT_FEATURES_COMP_EVT:
      hdl_read_rmt_ext_features_comp(e);
      break;
    case HCI_ESCO_CONNECTION_COMP_EVT:
      hdl_esco_connection_comp(e);
      break;
    case HCI_ESCO_CONNECTION_CHANGED_EVT:
      hdl_esco_connection_changed(e);
      break;
    case HCI_IO_CAPABILITY_REQUEST_EVT:
      btm_io_capabilities_req(e.p);
      break;
    case HCI_IO_CAPABILITY_RESPONSE_EVT:
      btm_io_capabilities_rsp(e.p);
      break;
    case HCI_USER_CONFIRMATION_REQUEST_EVT:
      btm_proc_sp_req_evt(2, e.p);
      break;
    case HCI_USER_PASSKEY_REQUEST_EVT:
      btm_proc_sp_req_evt(4, e.p);
      break;
    case HCI_USER_PASSKEY_NOTIFY_EVT:
      btm_proc_sp_req_evt(3, e.p);
      break;
    case HCI_SIMPLE_PAIRING_COMPLETE_EVT:
      btm_simple_pair_complete(e.p);
      break;
    case HCI_LINK_SUPER_TOUT_CHANGED_EVT: {
      qx::ByteReader r = e.reader();
      uint16_t handle = 0, timeout = 0;
      r.read_le16(&handle);
      r.read_le16(&timeout);
      btm_proc_lsto_evt(handle, timeout);
      break;
    }
    case HCI_KEYPRESS_NOTIFY_EVT:
      btm_keypress_notif_evt(e.p, e.len);
      break;
    case HCI_RMT_HOST_SUP_FEAT_NOTIFY_EVT:
      btm_sec_rmt_host_support_feat_evt(e.p);
      break;
    case HCI_VENDOR_SPECIFIC_EVT:
      btm_vendor_specific_evt(e.p, e.len);
      break;
    default:
      break;  // not used by this stack
  }
}

}  // namespace

// ---- Commands ----

extern "C" void btu_hcif_send_cmd(uint8_t controller_id, BT_HDR *p_buf) {
  if (controller_id != LOCAL_BR_EDR_CONTROLLER_ID) {
    HCI_TRACE_WARNING("BTU HCI(ctrl id=%d) controller ID not recognized", controller_id);
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return;
  }
  // The queue, the window and the copies belong to the stack task; a command
  // built on another thread is handed to it.
  if (GKI_get_taskid() != BTU_TASK) {
    if (p_buf != nullptr) {
      p_buf->event = static_cast<uint16_t>(BT_EVT_TO_BTU_HCI_CMD | controller_id);
      GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_buf);
    }
    return;
  }
  tHCI_CMD_CB &cb = cmd_cb();
  // Commands leave in order.
  if (p_buf != nullptr && !GKI_queue_is_empty(&cb.cmd_xmit_q)) {
    GKI_enqueue(&cb.cmd_xmit_q, p_buf);
    p_buf = nullptr;
  }
  if (cb.cmd_window == 0) {
    // While the bring-up waits for its Reset, nothing answers to reopen it.
    if (btm_get_device_state() == kDevStateWaitReset) {
      cb.cmd_window = static_cast<uint16_t>(cb.cmd_xmit_q.count + 1);
    } else {
      if (p_buf != nullptr) GKI_enqueue(&cb.cmd_xmit_q, p_buf);
      return;
    }
  }
  while (cb.cmd_window > 0) {
    if (p_buf == nullptr) p_buf = static_cast<BT_HDR *>(GKI_dequeue(&cb.cmd_xmit_q));
    if (p_buf == nullptr) break;
    // Without a buffer for its copy the command still goes, untracked.
    if (cmd_is_tracked(cmd_opcode(p_buf))) cmd_store_copy(p_buf);
    --cb.cmd_window;
    bte_main_hci_send(p_buf, static_cast<uint16_t>(BT_EVT_TO_LM_HCI_CMD | controller_id));
    p_buf = nullptr;
  }
  // A buffer still in hand here was queued above.
  if (p_buf != nullptr) GKI_enqueue(&cb.cmd_xmit_q, p_buf);
}

extern "C" void btu_hcif_cmd_timeout(uint8_t controller_id) {
  tHCI_CMD_CB &cb = cmd_cb();
  cb.cmd_window = 1;
  auto *copy = static_cast<BT_HDR *>(GKI_dequeue(&cb.cmd_cmpl_q));
  if (copy == nullptr) {
    HCI_TRACE_WARNING("Cmd timeout; no cmd in queue");
    return;
  }
  if (!GKI_queue_is_empty(&cb.cmd_cmpl_q))
    btu_start_timer(&cb.cmd_cmpl_timer, BTU_TTYPE_BTU_CMD_CMPL, BTU_CMD_CMPL_TIMEOUT);

  const uint16_t opcode = cmd_opcode(copy);
  QX_LOGF(LOG_ERR, "DAVU", "######################################################################\n");
  QX_LOGF(LOG_ERR, "DAVU", "#\n");
  QX_LOGF(LOG_ERR, "DAVU", "# WARNING : BTU HCI(id=%d) command timeout. opcode=0x%x\n", controller_id, opcode);
  QX_LOGF(LOG_ERR, "DAVU", "#\n");
  QX_LOGF(LOG_ERR, "DAVU", "######################################################################\n");

  // The owner gets the answer the controller never sent.
  if (cmd_completes_with_status(opcode)) {
    btu_hcif_hdl_command_status(opcode, HCI_ERR_UNSPECIFIED, cmd_params(copy), nullptr);
  } else {
    uint8_t status = HCI_ERR_UNSPECIFIED;
    btu_hcif_hdl_command_complete(opcode, &status, 1, cmd_vsc_cback(copy));
  }
  GKI_freebuf(copy);

  if (++cb.consecutive_timeouts >= BTU_MAX_CONSECUTIVE_CMD_TIMEOUTS) {
    HCI_TRACE_ERROR("Num consecutive HCI Cmd tout =%u Restarting BT process", cb.consecutive_timeouts);
    GKI_delay(10);
    btm_report_device_status(1);
    GKI_send_event(BTIF_TASK, BT_EVT_CMD_TIMEOUT);
    cb.consecutive_timeouts = 0;
    return;
  }
  HCI_TRACE_WARNING("HCI Cmd timeout counter %u", cb.consecutive_timeouts);
  btm_report_device_status(2);
  // Ask the controller at once whether it is still there.
  btu_stop_timer_oneshot(&cb.cmd_probe_timer);
  btsnd_hcic_nop();
  btu_hcif_send_cmd(controller_id, nullptr);
}

extern "C" void btu_hcif_flush_cmd_queue(void) {
  tHCI_CMD_CB &cb = cmd_cb();
  cb.cmd_window = 0;
  while (void *p = GKI_dequeue(&cb.cmd_cmpl_q)) GKI_freebuf(p);
  while (void *p = GKI_dequeue(&cb.cmd_xmit_q)) GKI_freebuf(p);
}

// ---- Events ----

extern "C" void btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_msg) {
  qx::ByteReader r(p_msg->data + p_msg->offset, p_msg->len);
  uint8_t code = 0, len = 0;
  if (!r.read_u8(&code) || !r.read_u8(&len)) {
    HCI_TRACE_WARNING("HCI event dropped: %u bytes", p_msg->len);
  } else if (len > r.remaining()) {
    HCI_TRACE_WARNING("HCI event 0x%02x dropped: parameter length %u > %zu received", code, len, r.remaining());
  } else if (len < kEventMinLen[code]) {
    HCI_TRACE_WARNING("HCI event 0x%02x dropped: %u < %u", code, len, kEventMinLen[code]);
  } else {
    dispatch_event(controller_id, Event{code, p_msg->data + p_msg->offset + HCI_EVENT_PREAMBLE_SIZE, len});
  }
  // Any event, handled or not, shows the controller is alive.
  cmd_cb().consecutive_timeouts = 0;
}

extern "C" void btu_hcif_hdl_command_complete(uint16_t opcode, uint8_t *p, uint16_t len,
                                              tBTM_VSC_CMPL_CB p_cplt_cback) {
  uint8_t status_only = HCI_ERR_UNSPECIFIED;
  if (len < cmd_complete_min_len(opcode)) {
    // Too short for the receiver's fields: it gets a failure, status only.
    if (len >= 1 && p[0] != HCI_SUCCESS) status_only = p[0];
    if (len != 1 || p[0] == HCI_SUCCESS)
      HCI_TRACE_WARNING("short Command Complete of opcode 0x%04x: %u < %u", opcode, len,
                        cmd_complete_min_len(opcode));
    p = &status_only;
    len = 1;
  }
  switch (opcode) {
    case HCI_INQUIRY_CANCEL:
      btm_process_cancel_complete(HCI_SUCCESS, kInqModeBits);
      break;
    case HCI_CREATE_CONNECTION_CANCEL:
      btm_create_conn_cancel_complete(p);
      break;
    case HCI_READ_POLICY_SETTINGS:
      btm_read_link_policy_complete(p);
      break;
    case HCI_RESET:
      btm_reset_complete();
      break;
    case HCI_SET_EVENT_FILTER:
      btm_event_filter_complete(p);
      break;
    case HCI_READ_STORED_LINK_KEY:
      btm_read_stored_link_key_complete(p);
      break;
    case HCI_WRITE_STORED_LINK_KEY:
      btm_write_stored_link_key_complete(p);
      break;
    case HCI_DELETE_STORED_LINK_KEY:
      btm_delete_stored_link_key_complete(p);
      break;
    case HCI_READ_LOCAL_NAME:
      btm_read_local_name_complete(p, len);
      break;
    case HCI_READ_TRANSMIT_POWER_LEVEL:
      btm_read_tx_power_complete(p, false);
      break;
    case HCI_WRITE_SIMPLE_PAIRING_MODE:
      btm_write_simple_paring_mode_complete(p);
      break;
    case HCI_READ_INQ_TX_POWER_LEVEL:
      btm_read_linq_tx_power_complete(p);
      break;
    case HCI_WRITE_LE_HOST_SUPPORTED:
      btm_write_le_host_supported_complete(p);
      break;
    case HCI_READ_LOCAL_VERSION_INFO:
      btm_read_local_version_complete(p, len);
      break;
    case HCI_READ_LOCAL_SUPPORTED_CMDS:
      btm_read_local_supported_cmds_complete(p);
      break;
    case HCI_READ_LOCAL_FEATURES:
      btm_read_local_features_complete(p, len);
      break;
    case HCI_READ_LOCAL_EXT_FEATURES:
      btm_read_local_ext_features_complete(p, len);
      break;
    case HCI_READ_BUFFER_SIZE:
      btm_read_hci_buf_size_complete(p, len);
      break;
    case HCI_READ_BD_ADDR:
      btm_read_local_addr_complete(p, len);
      break;
    case HCI_GET_LINK_QUALITY:
      btm_read_link_quality_complete(p);
      break;
    case HCI_READ_RSSI:
      btm_read_rssi_complete(p);
      break;
    default:
      if (HCI_IS_VENDOR_OPCODE(opcode)) btm_vsc_complete(p, opcode, len, p_cplt_cback);
      break;  // the liveness probe among others: no receiver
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
    case HCI_AUTHENTICATION_REQUESTED:
      btm_sec_auth_complete(kNoHandle, status);
      break;
    case HCI_SET_CONN_ENCRYPTION: {
      // A role switch or key change waiting for the change hears that the
      // encryption stays as it was; it would wait for ever otherwise.
      // handle(2) enable(1)
      qx::ByteReader c(cmd);
      uint8_t enable = 0;
      if (has_handle && c.skip(2) && c.read_u8(&enable)) btm_acl_encrypt_change(handle, status, enable ? 0 : 1);
      btm_sec_encrypt_change(kNoHandle, status, 0);
      break;
    }
    case HCI_CHANGE_CONN_LINK_KEY:
      if (has_handle) btm_acl_link_key_change(handle, status);
      break;
    case HCI_RMT_NAME_REQUEST:
      btm_process_remote_name(nullptr, nullptr, 0, status);
      btm_sec_rmt_name_request_complete(nullptr, nullptr, status);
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
