// The HID device's interface: registration, security, the SDP record, and
// the calls that drive the one host's connection and reports.
#include <cstring>

#include "btm_api.h"
#include "byte_cursor.h"
#include "gki.h"
#include "hidd_int.h"
#include "sdp_api.h"

// Holds the HID device role's single control block and the calls an application makes on it.
// HID_DevInit clears the block and HID_DevRegister then stores the callback; HID_DevConnect and
// HID_DevDisconnect refuse to run before that. One host at a time is remembered in hd_cb.device,
// set by HID_DevPlugDevice and needed before connecting. Reports, handshakes and the unplug
// request all leave through hidd_conn_send_data, while the SDP record is built separately on a
// handle the caller supplies.
tHID_DEV_CTB hd_cb;

namespace {

constexpr uint16_t kUuidProtocolHidp = 0x0011;
constexpr uint16_t kUuidPublicBrowseGroup = 0x1002;
constexpr uint16_t kAttrBrowseGroupList = 0x0005;
// Size of the temporary buffer in which the descriptor attribute is put together before it goes to
// SDP.
constexpr uint16_t kDescriptorScratchLen = 2048;

// Security services of the device's channels.
constexpr uint8_t kSecServiceHiddSecCtrl = 51;
constexpr uint8_t kSecServiceHiddNoSecCtrl = 52;
constexpr uint8_t kSecServiceHiddIntr = 53;

bool add_uint(uint32_t handle, uint16_t attr_id, uint16_t value, uint8_t size) {
  // Room for the widest value handled here, so size must be 1 or 2. SDP integers are big-endian:
  // 0x0111 with size 2 is stored as 01 11, and with size 1 only the low byte is used.
  uint8_t be[2];
  qx::ByteWriter w(be, sizeof(be));
  if (size == 1) {
    w.write_u8(static_cast<uint8_t>(value));
  } else {
    w.write_be16(value);
  }
  return SDP_AddAttribute(handle, attr_id, UINT_DESC_TYPE, size, be);
}

bool add_bool(uint32_t handle, uint16_t attr_id, bool value) {
  const uint8_t b = value ? 1 : 0;
  return SDP_AddAttribute(handle, attr_id, BOOLEAN_DESC_TYPE, 1, &b);
}

// A text stored with its terminating NUL; an absent text is left out.
bool add_text(uint32_t handle, uint16_t attr_id, const char *p_text) {
  // Returning true lets the caller's chain of && go on, so a missing text does not fail the
  // record.
  if (p_text == nullptr) return true;
  return SDP_AddAttribute(handle, attr_id, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(strlen(p_text) + 1),
                          reinterpret_cast<const uint8_t *>(p_text));
}

// 0x0206: seq(len + 4) { uint8 0x22 (report descriptor), text(len) descriptor }
bool add_descriptor_list(uint32_t handle, uint16_t desc_len, const uint8_t *p_desc_data) {
  uint8_t *p_buf = static_cast<uint8_t *>(GKI_getbuf(kDescriptorScratchLen));
  if (p_buf == nullptr) {
    HIDD_TRACE_ERROR("%s: Buffer allocation failure for size = 2048 ", __func__);
    return false;
  }
  qx::ByteWriter w(p_buf, kDescriptorScratchLen);
  w.write_u8(0x35);
  // The 4 counts the bytes 08 22 25 and the text length. A 50-byte descriptor gives 35 36 08 22 25
  // 32 and then the data, 56 bytes in all. Both lengths are single bytes, so desc_len must not
  // exceed 251; HID_DevAddRecord checks it against its limit first.
  w.write_u8(static_cast<uint8_t>(desc_len + 4));
  w.write_u8(0x08);
  w.write_u8(0x22);
  w.write_u8(0x25);
  w.write_u8(static_cast<uint8_t>(desc_len));
  w.write_bytes(p_desc_data, desc_len);
  // The writer's state is tested before SDP is called, so a list that did not fit the buffer is
  // not registered. The size passed is what was really written.
  const bool ok = w.ok() && SDP_AddAttribute(handle, HID_ATTR_DESCRIPTOR_LIST, DATA_ELE_SEQ_DESC_TYPE,
                                             static_cast<uint32_t>(w.ptr() - p_buf), p_buf);
  // The scratch buffer is released whether or not the attribute was added.
  GKI_freebuf(p_buf);
  return ok;
}

void set_flow_spec(tL2CAP_FLOW_SPEC *p_fs, uint8_t service_type, uint32_t token_rate, uint32_t token_bucket_size,
                   uint32_t peak_bandwidth, uint32_t latency, uint32_t delay_variation) {
  p_fs->qos_flags = 0;
  p_fs->service_type = service_type;
  p_fs->token_rate = token_rate;
  p_fs->token_bucket_size = token_bucket_size;
  p_fs->peak_bandwidth = peak_bandwidth;
  p_fs->latency = latency;
  p_fs->delay_variation = delay_variation;
}

}  // namespace

extern "C" void HID_DevInit(void) {
  // The trace level is the one setting kept across the wipe. Everything else goes, including
  // reg_flag and the plugged host, so this call belongs before HID_DevRegister.
  const uint8_t level = hd_cb.trace_level;
  memset(&hd_cb, 0, sizeof(hd_cb));
  hd_cb.trace_level = level;
}

extern "C" uint8_t HID_DevSetTraceLevel(uint8_t level) { return bt_trace_level_update(&hd_cb.trace_level, level); }

extern "C" tHID_STATUS HID_DevRegister(tHID_DEV_CBACK *p_cback) {
  if (hd_cb.reg_flag) return HID_ERR_ALREADY_REGISTERED;
  if (p_cback == nullptr) return HID_ERR_INVALID_PARAM;
  // The callback and reg_flag are set only after this succeeds, so a failed attempt leaves the
  // device unregistered and can be repeated.
  const tHID_STATUS st = hidd_conn_reg();
  if (st != HID_SUCCESS) return st;
  hd_cb.callback = p_cback;
  hd_cb.reg_flag = true;
  // Data still waiting from before this registration is dropped, and the pointer is cleared so
  // that it cannot be freed twice.
  if (hd_cb.pending_data != nullptr) {
    GKI_freebuf(hd_cb.pending_data);
    hd_cb.pending_data = nullptr;
  }
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_DevDeregister(void) {
  if (!hd_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  // The connection layer is taken down while reg_flag is still set. The plugged host is not
  // cleared in this function.
  hidd_conn_dereg();
  hd_cb.reg_flag = false;
  return HID_SUCCESS;
}

// Incoming control connections are checked at the given level as outgoing
// ones are (service 51, channel 3): a keyboard's reports go to paired,
// encrypted hosts only. The no-security control record stays registered for
// its number's sake.
extern "C" tHID_STATUS HID_DevSetSecurityLevel(uint8_t sec_lvl) {
  static constexpr tHID_SEC_REG kRegistrations[HID_SEC_REG_COUNT] = {
      {false, kSecServiceHiddSecCtrl, true, HID_PSM_CONTROL, 3},
      {true, kSecServiceHiddSecCtrl, true, HID_PSM_CONTROL, 3},
      {false, kSecServiceHiddNoSecCtrl, false, HID_PSM_CONTROL, 4},
      {true, kSecServiceHiddNoSecCtrl, false, HID_PSM_CONTROL, 4},
      {true, kSecServiceHiddIntr, false, HID_PSM_INTERRUPT, 0},
      {false, kSecServiceHiddIntr, false, HID_PSM_INTERRUPT, 0},
  };
  // Registration stops at the first failure, and the number traced is the row counted from 1: a 3
  // means the first row of the no-security control service. Rows whose secure field is false are
  // registered with BTM_SEC_NONE whatever sec_lvl is.
  const int failed = hid_conn_register_security("", sec_lvl, kRegistrations);
  if (failed != 0) {
    HIDD_TRACE_ERROR("Security Registration %d failed", failed);
    return HID_ERR_NO_RESOURCES;
  }
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_DevAddRecord(uint32_t handle, const char *p_name, const char *p_description,
                                        const char *p_provider, uint8_t subclass, uint16_t desc_len,
                                        const uint8_t *p_desc_data) {
  // ok carries the result through the whole function: after the first failure no later step runs.
  // Attributes added up to then are not removed here, so the caller has to deal with a partly
  // filled record. An empty descriptor may come with a null pointer.
  bool ok = desc_len <= HID_DEV_MAX_DESCRIPTOR_LEN && (desc_len == 0 || p_desc_data != nullptr);
  if (ok) {
    const uint16_t service_class = HID_UUID_SERVCLASS;
    ok = SDP_AddServiceClassIdList(handle, 1, &service_class);
  }
  if (ok) {
    // The main protocol list names the control channel's PSM. The interrupt channel goes into the
    // additional list below, so a host needs both lists to open the two channels.
    tSDP_PROTO_ENTRY protocols[2] = {{UUID_PROTOCOL_L2CAP, 1, {HID_PSM_CONTROL, 0}}, {kUuidProtocolHidp, 0, {0, 0}}};
    ok = SDP_AddProtocolList(handle, 2, protocols);
  }
  ok = ok && SDP_AddLanguageBaseAttrIDList(handle, 0x656E, 0x006A, 0x0100);
  if (ok) {
    tSDP_PROTO_LIST list = {};
    list.num_elems = 2;
    list.list_elem[0] = {UUID_PROTOCOL_L2CAP, 1, {HID_PSM_INTERRUPT, 0}};
    list.list_elem[1] = {kUuidProtocolHidp, 0, {0, 0}};
    ok = SDP_AddAdditionProtoLists(handle, 1, &list);
  }
  ok = ok && add_text(handle, HID_ATTR_SERVICE_NAME, p_name) &&
       add_text(handle, HID_ATTR_SERVICE_DESCRIPTION, p_description) &&
       add_text(handle, HID_ATTR_PROVIDER_NAME, p_provider);
  ok = ok && SDP_AddProfileDescriptorList(handle, HID_UUID_SERVCLASS, 0x0100);
  ok = ok && add_uint(handle, HID_ATTR_DEVICE_RELEASE_NUM, 0x0100, 2) &&
       add_uint(handle, HID_ATTR_PARSER_VERSION, 0x0111, 2) && add_uint(handle, HID_ATTR_DEVICE_SUBCLASS, subclass, 1) &&
       add_uint(handle, HID_ATTR_COUNTRY_CODE, 0x21, 1) && add_bool(handle, HID_ATTR_VIRTUAL_CABLE, true) &&
       add_bool(handle, HID_ATTR_RECONNECT_INITIATE, true) && add_descriptor_list(handle, desc_len, p_desc_data);
  if (ok) {
    // seq { seq { uint16 0x0409 (language), uint16 0x0100 (base) } }
    static constexpr uint8_t kLangIdBase[] = {0x35, 0x06, 0x09, 0x04, 0x09, 0x09, 0x01, 0x00};
    // The type passed here stands for the outer sequence, and the array holds only the inner one:
    // 35 06 announces the six bytes of the two 16-bit values with their type bytes.
    ok = SDP_AddAttribute(handle, HID_ATTR_LANGUAGE_ID_BASE, DATA_ELE_SEQ_DESC_TYPE, sizeof(kLangIdBase), kLangIdBase);
  }
  ok = ok && add_bool(handle, HID_ATTR_BATTERY_POWER, true) && add_bool(handle, HID_ATTR_REMOTE_WAKE, false) &&
       add_bool(handle, HID_ATTR_NORMALLY_CONNECTABLE, true) && add_bool(handle, HID_ATTR_BOOT_DEVICE, true) &&
       add_uint(handle, HID_ATTR_PROFILE_VERSION, 0x0100, 2);
  if (ok) {
    // Lists the record in the public browse group, so that hosts browsing for services can find
    // it.
    const uint16_t browse = kUuidPublicBrowseGroup;
    ok = SDP_AddUuidSequence(handle, kAttrBrowseGroupList, 1, &browse);
  }
  if (!ok) {
    HIDD_TRACE_ERROR("%s: failed to complete SDP record", __func__);
    return HID_ERR_NOT_REGISTERED;
  }
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_DevSendReport(uint8_t channel, uint8_t type, uint8_t id, uint16_t len,
                                         const uint8_t *p_data) {
  HIDD_TRACE_VERBOSE("%s: channel=%d type=%d id=%d len=%d", __func__, channel, type, id, len);
  // Only the control channel uses the caller's report type. Any other channel value goes to the
  // interrupt channel as an input report, and type is ignored there.
  if (channel == HID_CHANNEL_CTRL) {
    return hidd_conn_send_data(HID_CHANNEL_CTRL, HID_TRANS_DATA, type, id, len, p_data);
  }
  return hidd_conn_send_data(HID_CHANNEL_INTR, HID_TRANS_DATA, HID_PAR_REP_TYPE_INPUT, id, len, p_data);
}

extern "C" tHID_STATUS HID_DevVirtualCableUnplug(void) {
  // The control operation travels in the argument that holds the report type for data. There is no
  // report id or payload, hence the zeros and the null.
  return hidd_conn_send_data(HID_CHANNEL_CTRL, HID_TRANS_CONTROL, HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG, 0, 0,
                             nullptr);
}

extern "C" tHID_STATUS HID_DevPlugDevice(const BD_ADDR addr) {
  // There is one slot, so plugging a second host replaces the address of the first. The connection
  // fields are not touched.
  hd_cb.device.in_use = true;
  memcpy(hd_cb.device.addr, addr, BD_ADDR_LEN);
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_DevUnplugDevice(const BD_ADDR addr) {
  // An address other than the plugged one changes nothing and still returns success. For a match
  // only the local record is reset; this function sends nothing to the host.
  if (memcmp(hd_cb.device.addr, addr, BD_ADDR_LEN) == 0) {
    hd_cb.device.in_use = false;
    hd_cb.device.conn.conn_state = HID_CONN_STATE_UNUSED;
    hd_cb.device.conn.ctrl_cid = 0;
    hd_cb.device.conn.intr_cid = 0;
  }
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_DevConnect(void) {
  if (!hd_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!hd_cb.device.in_use) return HID_ERR_INVALID_PARAM;
  // Checked last, so a caller without registration or without a plugged host gets that error
  // first. Only a device whose state is 0 starts a connection.
  if (hd_cb.device.state) return HID_ERR_ALREADY_CONN;
  return hidd_conn_initiate();
}

extern "C" tHID_STATUS HID_DevDisconnect(void) {
  if (!hd_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!hd_cb.device.in_use) return HID_ERR_INVALID_PARAM;
  // The mirror of the test in HID_DevConnect: a state of 0 means there is nothing to disconnect.
  if (!hd_cb.device.state) return HID_ERR_NO_CONNECTION;
  hidd_conn_disconnect();
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_DevSetIncomingPolicy(bool allow) {
  hd_cb.allow_incoming = allow;
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_DevReportError(uint8_t error) {
  switch (error) {
    case HID_PAR_HANDSHAKE_RSP_SUCCESS:
    case HID_PAR_HANDSHAKE_RSP_NOT_READY:
    case HID_PAR_HANDSHAKE_RSP_ERR_INVALID_REP_ID:
    case HID_PAR_HANDSHAKE_RSP_ERR_UNSUPPORTED_REQ:
    case HID_PAR_HANDSHAKE_RSP_ERR_INVALID_PARAM:
    case HID_PAR_HANDSHAKE_RSP_ERR_UNKNOWN:
    case HID_PAR_HANDSHAKE_RSP_ERR_FATAL:
      break;
    default:
      // A code outside the list is replaced, not refused, so the host still gets an answer and it
      // is one of the listed handshake results.
      error = HID_PAR_HANDSHAKE_RSP_ERR_UNKNOWN;
      break;
  }
  return hidd_conn_send_data(HID_CHANNEL_CTRL, HID_TRANS_HANDSHAKE, error, 0, 0, nullptr);
}

extern "C" tHID_STATUS HID_DevGetDevice(BD_ADDR addr) {
  // With no host plugged, addr is left unwritten, so the caller must check the status before
  // reading it.
  if (!hd_cb.device.in_use) return HID_ERR_NOT_REGISTERED;
  memcpy(addr, hd_cb.device.addr, BD_ADDR_LEN);
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_DevSetIncomingQos(uint8_t service_type, uint32_t token_rate, uint32_t token_bucket_size,
                                             uint32_t peak_bandwidth, uint32_t latency, uint32_t delay_variation) {
  // Incoming values are stored in a field of their own with a flag that marks them as set. This
  // call only records them.
  hd_cb.use_in_qos = true;
  set_flow_spec(&hd_cb.in_qos, service_type, token_rate, token_bucket_size, peak_bandwidth, latency,
                delay_variation);
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_DevSetOutgoingQos(uint8_t service_type, uint32_t token_rate, uint32_t token_bucket_size,
                                             uint32_t peak_bandwidth, uint32_t latency, uint32_t delay_variation) {
  // Outgoing values go straight into the interrupt channel's L2CAP configuration, and qos_present
  // marks them as part of it. The control channel's configuration is not changed here.
  hd_cb.l2cap_intr_cfg.qos_present = true;
  set_flow_spec(&hd_cb.l2cap_intr_cfg.qos, service_type, token_rate, token_bucket_size, peak_bandwidth, latency,
                delay_variation);
  return HID_SUCCESS;
}
