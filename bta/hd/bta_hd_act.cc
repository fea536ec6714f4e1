// The HID device module's actions, the report-descriptor scan and the
// protocol callback that turns the protocol's events into messages.
#include <string.h>

#include "bta_hd_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "byte_cursor.h"
#include "gki.h"
#include "hidd_api.h"
#include "sdp_api.h"
#include "utl.h"

namespace {

// Carries out the HID device module's work between its user, the HID protocol layer, SDP and the
// system manager. Protocol events enter through bta_hd_cback, which posts them as messages; the
// actions then update bta_hd_cb, call the HID_Dev functions and report through the user's
// callback. Enable has to come first, since it clears the control block and stores that callback.
// Registration then scans the report descriptor for report ids, and that result, together with the
// protocol mode set by the host, decides how later reports are parsed and sent.
constexpr uint8_t kAppId = 1;
constexpr uint8_t kSecurity = 0x36;  // authentication and encryption, both directions
// The HID short item Report ID with one data byte: the low two bits, 01, are the size code. The
// scan compares the whole byte.
constexpr uint8_t kItemReportId = 0x85;
constexpr uint8_t kItemLong = 0xFE;

void bta_hd_call(tBTA_HD_EVT event, tBTA_HD *p_data) {
  // The control block is zeroed on disable, so events that arrive afterwards find no callback and
  // are dropped.
  if (bta_hd_cb.p_cback != nullptr) bta_hd_cb.p_cback(event, p_data);
}

void bta_hd_status_evt(tBTA_HD_EVT event, tBTA_HD_STATUS status) {
  tBTA_HD data{};
  data.status = status;
  bta_hd_call(event, &data);
}

void bta_hd_conn_evt(tBTA_HD_EVT event, const BD_ADDR addr) {
  tBTA_HD data{};
  bdcpy(data.conn.bda, addr);
  data.conn.status = BTA_HD_OK;
  bta_hd_call(event, &data);
}

void bta_hd_delete_record(void) {
  // A handle of 0 means nothing is published, which makes repeated calls harmless: registering,
  // unregistering and disabling all come through here. The service UUID is added and removed
  // together with the record.
  if (bta_hd_cb.sdp_handle == 0) return;
  SDP_DeleteRecord(bta_hd_cb.sdp_handle);
  bta_hd_cb.sdp_handle = 0;
  bta_sys_remove_uuid(HID_UUID_SERVCLASS);
}

void bta_hd_busy_idle(void) {
  // A report is a moment of activity, so the link is marked busy and straight away idle again.
  bta_sys_busy(BTA_ID_HD, kAppId, bta_hd_cb.bd_addr);
  bta_sys_idle(BTA_ID_HD, kAppId, bta_hd_cb.bd_addr);
}

// The host's request as handed over: (bytes, length), empty without one.
qx::ByteReader bta_hd_request(const tBTA_HD_DATA *p_data) {
  // The reader borrows the protocol's buffer and copies nothing. Data pointers that the actions
  // hand to the user point into it.
  const BT_HDR *p_buf = p_data->cback_data.p_data;
  if (p_buf == nullptr) return qx::ByteReader(nullptr, 0);
  return qx::ByteReader(p_buf->data + p_buf->offset, p_buf->len);
}

}  // namespace

extern "C" {

// A short item: tag byte, then 0, 1, 2 or 4 data bytes by the size code in
// bits 0-1. A long item: 0xFE, data size(1), long tag(1), data.
bool bta_hd_desc_has_report_id(const uint8_t *p_desc, uint16_t len) {
  static constexpr uint8_t kShortSize[4] = {0, 1, 2, 4};
  qx::ByteReader r(p_desc, len);
  uint8_t tag = 0;
  // Steps from item to item, so a data byte of 0x85 is not taken for a tag. In 05 01 09 02 A1 01
  // 85 01 the first three tags each skip one byte, and the fourth is the report id.
  while (r.read_u8(&tag)) {
    size_t skip = 0;
    // Tested before the size code is used: 0xFE ends in binary 10 and would otherwise pass for a
    // short item with 2 data bytes.
    if (tag == kItemLong) {
      uint8_t size = 0;
      if (!r.read_u8(&size)) return false;
      skip = 1u + size;  // the long tag, then the data
    } else {
      skip = kShortSize[tag & 0x03];
    }
    // Comes before the match, so a final 0x85 without its id byte does not count as a report id.
    if (!r.has(skip)) return false;  // cut off at the end
    if (tag == kItemReportId) return true;
    r.skip(skip);
  }
  return false;
}

void bta_hd_api_enable(tBTA_HD_DATA *p_data) {
  HID_DevInit();
  memset(&bta_hd_cb, 0, sizeof(bta_hd_cb));
  HID_DevSetSecurityLevel(kSecurity);
  // Stored after the memset, which would erase it, and before the status event, which needs it. It
  // stays in place even when registration with the protocol fails.
  bta_hd_cb.p_cback = p_data->api_enable.p_cback;
  const tHID_STATUS ret = HID_DevRegister(bta_hd_cback);
  tBTA_HD_STATUS status = BTA_HD_OK;
  if (ret != HID_SUCCESS) {
    APPL_TRACE_ERROR("%s: Failed to register HID device (%d)", __func__, ret);
    status = BTA_HD_ERROR;
  }
  bta_hd_status_evt(BTA_HD_ENABLE_EVT, status);
}

void bta_hd_api_disable(void) {
  // The callback doubles as the enabled mark, so a second disable does nothing and reports
  // nothing.
  if (bta_hd_cb.p_cback == nullptr) return;
  bta_hd_delete_record();
  tBTA_HD_STATUS status = BTA_HD_OK;
  const tHID_STATUS ret = HID_DevDeregister();
  if (ret != HID_SUCCESS) {
    APPL_TRACE_ERROR("%s: Failed to deregister HID device (%d)", __func__, ret);
    status = BTA_HD_ERROR;
  }
  bta_hd_status_evt(BTA_HD_DISABLE_EVT, status);
  // Cleared last, because the status event above still needs the callback.
  memset(&bta_hd_cb, 0, sizeof(bta_hd_cb));
}

// A record that cannot be created or filled is deleted: nothing is
// published, no connection accepted, and the registration fails.
void bta_hd_register_act(tBTA_HD_DATA *p_data) {
  const tBTA_HD_REGISTER_APP &app = p_data->register_app;
  tBTA_HD data{};
  // Error is the starting value, so each early return below reports a failure without setting it
  // again.
  data.reg_status.status = BTA_HD_ERROR;
  // Checked before the scan reads d_len bytes, and before the old record goes. A descriptor that
  // is too long leaves the earlier registration published, while the later failures leave none.
  if (app.d_len > BTA_HD_APP_DESCRIPTOR_LEN) {
    APPL_TRACE_ERROR("%s: descriptor too long (%d)", __func__, app.d_len);
    bta_hd_call(BTA_HD_REGISTER_APP_EVT, &data);
    return;
  }
  bta_hd_delete_record();
  bta_hd_cb.use_report_id = bta_hd_desc_has_report_id(app.d_data, app.d_len) ? 1 : 0;
  const uint32_t handle = SDP_CreateRecord();
  if (handle == 0) {
    APPL_TRACE_ERROR("%s: could not create a record", __func__);
    bta_hd_call(BTA_HD_REGISTER_APP_EVT, &data);
    return;
  }
  if (HID_DevAddRecord(handle, app.name, app.description, app.provider, app.subclass, app.d_len, app.d_data) !=
      HID_SUCCESS) {
    // The new handle is not in the control block yet and the UUID is not added, so
    // bta_hd_delete_record would not remove this record.
    SDP_DeleteRecord(handle);
    bta_hd_call(BTA_HD_REGISTER_APP_EVT, &data);
    return;
  }
  bta_hd_cb.sdp_handle = handle;
  bta_sys_add_uuid(HID_UUID_SERVCLASS);
  HID_DevSetIncomingQos(app.in_qos.service_type, app.in_qos.token_rate, app.in_qos.token_bucket_size,
                        app.in_qos.peak_bandwidth, app.in_qos.access_latency, app.in_qos.delay_variation);
  HID_DevSetOutgoingQos(app.out_qos.service_type, app.out_qos.token_rate, app.out_qos.token_bucket_size,
                        app.out_qos.peak_bandwidth, app.out_qos.access_latency, app.out_qos.delay_variation);
  // Connections are let in only once the record and both QoS settings are in place.
  HID_DevSetIncomingPolicy(true);
  data.reg_status.status = BTA_HD_OK;
  // Tells the user whether a host is already plugged, and which one. Without one the address is
  // zeroed, so nothing left in it by the call reaches the user.
  data.reg_status.in_use = HID_DevGetDevice(data.reg_status.bda) == HID_SUCCESS;
  if (!data.reg_status.in_use) memset(data.reg_status.bda, 0, BD_ADDR_LEN);
  bta_hd_call(BTA_HD_REGISTER_APP_EVT, &data);
}

void bta_hd_unregister_act(tBTA_HD_DATA *) {
  // New connections are shut off before the record disappears.
  HID_DevSetIncomingPolicy(false);
  bta_hd_delete_record();
  bta_hd_status_evt(BTA_HD_UNREGISTER_APP_EVT, BTA_HD_OK);
}

void bta_hd_unregister2_act(tBTA_HD_DATA *p_data) {
  // Runs when an unregister had to wait for the link to close, so the user gets the close event
  // before the unregister event. The message must be one from bta_hd_cback, as the close action
  // reads the host's address from it.
  bta_hd_close_act(p_data);
  bta_hd_unregister_act(p_data);
  // A disable that was also waiting runs last; it clears the whole control block, this flag
  // included.
  if (bta_hd_cb.disable_w4_close) bta_hd_api_disable();
}

void bta_hd_connect_act(tBTA_HD_DATA *) {
  const tHID_STATUS ret = HID_DevConnect();
  // A refused request is only logged. The user learns of success later, from the open event sent
  // by bta_hd_open_act.
  if (ret != HID_SUCCESS) APPL_TRACE_WARNING("%s: HID_DevConnect returned %d", __func__, ret);
}

void bta_hd_disconnect_act(tBTA_HD_DATA *) {
  const tHID_STATUS ret = HID_DevDisconnect();
  if (ret != HID_SUCCESS) APPL_TRACE_WARNING("%s: HID_DevDisconnect returned %d", __func__, ret);
}

void bta_hd_add_device_act(tBTA_HD_DATA *p_data) { HID_DevPlugDevice(p_data->device_ctrl.addr); }
void bta_hd_remove_device_act(tBTA_HD_DATA *p_data) { HID_DevUnplugDevice(p_data->device_ctrl.addr); }

void bta_hd_send_report_act(tBTA_HD_DATA *p_data) {
  const tBTA_HD_SEND_REPORT &rpt = p_data->send_report;
  const uint8_t channel = rpt.use_intr ? HID_CHANNEL_INTR : HID_CHANNEL_CTRL;
  // The caller's id counts only when the descriptor has report ids or boot mode is on. Otherwise
  // an id of 3 is sent as 0.
  const uint8_t id = (bta_hd_cb.use_report_id || bta_hd_cb.boot_mode) ? rpt.id : 0;
  const tHID_STATUS ret = HID_DevSendReport(channel, rpt.type, id, rpt.len, rpt.data);
  if (ret != HID_SUCCESS) APPL_TRACE_WARNING("%s: HID_DevSendReport returned %d", __func__, ret);
  bta_hd_busy_idle();
}

void bta_hd_report_error_act(tBTA_HD_DATA *p_data) {
  const tHID_STATUS ret = HID_DevReportError(p_data->report_err.error);
  if (ret != HID_SUCCESS) APPL_TRACE_WARNING("%s: HID_DevReportError returned %d", __func__, ret);
}

void bta_hd_vc_unplug_act(tBTA_HD_DATA *) {
  // Makes bta_hd_close_act treat the coming close as an unplug rather than an ordinary one.
  bta_hd_cb.vc_unplug = 1;
  const tHID_STATUS ret = HID_DevVirtualCableUnplug();
  if (ret != HID_SUCCESS) APPL_TRACE_WARNING("%s: HID_DevVirtualCableUnplug returned %d", __func__, ret);
  bta_hd_busy_idle();
}

void bta_hd_open_act(tBTA_HD_DATA *p_data) {
  BD_ADDR host;
  bdcpy(host, p_data->cback_data.addr);
  HID_DevPlugDevice(host);
  bta_sys_conn_open(BTA_ID_HD, kAppId, host);
  // Kept for the later busy and idle reports, which carry no address of their own.
  bdcpy(bta_hd_cb.bd_addr, host);
  bta_hd_conn_evt(BTA_HD_OPEN_EVT, host);
}

void bta_hd_close_act(tBTA_HD_DATA *p_data) {
  BD_ADDR host;
  bdcpy(host, p_data->cback_data.addr);
  bta_sys_conn_close(BTA_ID_HD, kAppId, host);
  tBTA_HD_EVT event = BTA_HD_CLOSE_EVT;
  if (bta_hd_cb.vc_unplug) {
    // Used up here, so the next ordinary close is reported as a close again.
    bta_hd_cb.vc_unplug = 0;
    HID_DevUnplugDevice(host);
    event = BTA_HD_VC_UNPLUG_EVT;
  }
  memset(bta_hd_cb.bd_addr, 0, BD_ADDR_LEN);
  bta_hd_conn_evt(event, host);
}

void bta_hd_vc_unplug_done_act(tBTA_HD_DATA *p_data) {
  BD_ADDR host;
  bdcpy(host, p_data->cback_data.addr);
  bta_sys_conn_close(BTA_ID_HD, kAppId, host);
  HID_DevUnplugDevice(host);
  // Reports the unplug without looking at the vc_unplug flag, which bta_hd_close_act depends on.
  bta_hd_conn_evt(BTA_HD_VC_UNPLUG_EVT, host);
}

// payload: report id(1, with report ids or boot mode) data
void bta_hd_intr_data_act(tBTA_HD_DATA *p_data) {
  qx::ByteReader r = bta_hd_request(p_data);
  tBTA_HD data{};
  // With ids, the payload 01 05 gives report id 1 and one data byte; without them the id stays 0
  // and both bytes are data. An empty payload is dropped in the first case and reported with
  // length 0 in the second.
  if (bta_hd_cb.use_report_id || bta_hd_cb.boot_mode) {
    if (!r.read_u8(&data.intr_data.report_id)) {
      APPL_TRACE_WARNING("%s: interrupt data without a report id", __func__);
      return;
    }
  }
  data.intr_data.len = static_cast<uint16_t>(r.remaining());
  data.intr_data.p_data = const_cast<uint8_t *>(r.ptr());
  bta_hd_call(BTA_HD_INTR_DATA_EVT, &data);
}

// GET_REPORT: header(1) [report id(1)] [buffer size(2, when it follows)].
// A request shorter than its fields is refused with an invalid-parameter
// handshake.
void bta_hd_get_report_act(tBTA_HD_DATA *p_data) {
  qx::ByteReader r = bta_hd_request(p_data);
  const size_t len = r.remaining();
  const bool size_follows = p_data->cback_data.data != 0;
  // With report ids and a size the request needs 1 + 1 + 2 = 4 bytes, so 3 are refused; with
  // neither, the header alone is enough. Checking the total first is why the reads below ignore
  // their results.
  const size_t need = 1u + (bta_hd_cb.use_report_id ? 1u : 0u) + (size_follows ? 2u : 0u);
  if (len < need) {
    APPL_TRACE_WARNING("%s: short GET_REPORT: %zu < %zu", __func__, len, need);
    HID_DevReportError(HID_PAR_HANDSHAKE_RSP_ERR_INVALID_PARAM);
    return;
  }
  uint8_t header = 0;
  tBTA_HD data{};
  r.read_u8(&header);
  // The rest of the header byte names the transaction, so only the report type bits are kept.
  data.get_report.report_type = header & HID_PAR_REP_TYPE_MASK;
  if (bta_hd_cb.use_report_id) r.read_u8(&data.get_report.report_id);
  // The size arrives low byte first: 40 00 is 64. When the host sent none, buffer_size stays 0.
  if (size_follows) r.read_le16(&data.get_report.buffer_size);
  bta_hd_call(BTA_HD_GET_REPORT_EVT, &data);
}

// SET_REPORT: header(1) [report id(1), with report ids or boot mode] data
void bta_hd_set_report_act(tBTA_HD_DATA *p_data) {
  qx::ByteReader r = bta_hd_request(p_data);
  const size_t len = r.remaining();
  const bool with_id = bta_hd_cb.use_report_id || bta_hd_cb.boot_mode;
  // The minimum leaves out the data, so a request of just header and id is accepted and reported
  // with length 0.
  const size_t need = with_id ? 2u : 1u;
  if (len < need) {
    APPL_TRACE_WARNING("%s: short SET_REPORT: %zu < %zu", __func__, len, need);
    HID_DevReportError(HID_PAR_HANDSHAKE_RSP_ERR_INVALID_PARAM);
    return;
  }
  uint8_t header = 0;
  tBTA_HD data{};
  r.read_u8(&header);
  data.set_report.report_type = header & HID_PAR_REP_TYPE_MASK;
  if (with_id) r.read_u8(&data.set_report.report_id);
  data.set_report.len = static_cast<uint16_t>(r.remaining());
  data.set_report.p_data = const_cast<uint8_t *>(r.ptr());
  bta_hd_call(BTA_HD_SET_REPORT_EVT, &data);
}

void bta_hd_set_protocol_act(tBTA_HD_DATA *p_data) {
  const uint32_t value = p_data->cback_data.data;
  // Any value other than boot mode switches back to report mode. The flag decides whether
  // interrupt data and SET_REPORT carry an id byte, and which id bta_hd_send_report_act passes on.
  bta_hd_cb.boot_mode = value == BTA_HD_PROTOCOL_BOOT_MODE ? 1 : 0;
  tBTA_HD data{};
  data.set_protocol = static_cast<uint8_t>(value);
  bta_hd_call(BTA_HD_SET_PROTOCOL_EVT, &data);
}

void bta_hd_suspend_act(tBTA_HD_DATA *) { bta_sys_idle(BTA_ID_HD, kAppId, bta_hd_cb.bd_addr); }
void bta_hd_exit_suspend_act(tBTA_HD_DATA *) { bta_hd_busy_idle(); }

void bta_hd_cback(const BD_ADDR bd_addr, uint8_t event, uint32_t data, BT_HDR *p_buf) {
  // Indexed by the protocol's event number, so the order must follow that numbering. The nine
  // entries cover events 0 to 8, and 9 or more is rejected below.
  static constexpr uint16_t kMsgOf[] = {
      BTA_HD_INT_OPEN_EVT,      BTA_HD_INT_CLOSE_EVT,         BTA_HD_INT_GET_REPORT_EVT,
      BTA_HD_INT_SET_REPORT_EVT, BTA_HD_INT_SET_PROTOCOL_EVT, BTA_HD_INT_INTR_DATA_EVT,
      BTA_HD_INT_VC_UNPLUG_EVT, BTA_HD_INT_SUSPEND_EVT,       BTA_HD_INT_EXIT_SUSPEND_EVT,
  };
  if (event >= sizeof(kMsgOf) / sizeof(kMsgOf[0])) {
    APPL_TRACE_WARNING("%s: unknown event (%d)", __func__, event);
    // This callback owns the buffer, so each way out that sends no message has to free it.
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return;
  }
  auto *p_msg = static_cast<tBTA_HD_CBACK_DATA *>(GKI_getbuf(sizeof(tBTA_HD_CBACK_DATA)));
  if (p_msg == nullptr) {
    APPL_TRACE_ERROR("%s: no buffer for event %d", __func__, event);
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return;
  }
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = kMsgOf[event];
  // Without an address the message keeps the zeros from the memset.
  if (bd_addr != nullptr) bdcpy(p_msg->addr, bd_addr);
  p_msg->data = data;
  p_msg->p_data = p_buf;
  bta_sys_sendmsg(p_msg);
}

}  // extern "C"
