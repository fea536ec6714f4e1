// The HID host's interface: registration, security, the device slots and
// the calls that open, write to and close a device.
#include <cstring>

#include "btm_int.h"
#include "btu.h"
#include "gki.h"
#include "hidh_int.h"
#include "sdp_api.h"

// Gives an application its HID host calls on top of a table of device slots in hh_cb, leaving the
// channel work to the hidh_conn functions. HID_HostInit clears that block and must come before
// HID_HostRegister, without which the device calls are refused. Adding a device yields a handle,
// the index of its slot, by which it is then opened, written to, closed and removed. Apart from
// the slots, one SDP search at a time can run; its callback turns the HID record found into
// hh_cb.sdp_rec for the application.
tHID_HOST_CB hh_cb;

namespace {

constexpr uint8_t kMajorClassPeripheral = 0x05;

// The range is tested before the slot is read, so an oversized handle never indexes past the
// table. The handle of a freed slot is refused until that slot is given out again.
bool valid_slot(uint8_t dev_handle) {
  return dev_handle < HID_HOST_MAX_DEVICES && hh_cb.devices[dev_handle].in_use;
}

// Major device class: bits 12-8 of the class, most significant byte first.
bool is_peripheral(const uint8_t *dev_class) { return (dev_class[1] & 0x1F) == kMajorClassPeripheral; }

// Copies a text attribute, at most HID_SDP_TEXT_SIZE - 1 bytes, with a NUL.
// Only a text holds its bytes in the database (a sequence holds its first
// child there), so any other type leaves the text empty.
void hidh_copy_text(const tSDP_DB_REC *p_rec, uint16_t attr_id, char (&out)[HID_SDP_TEXT_SIZE]) {
  // If the attribute is missing or is not a text, out stays as it was, which is empty because
  // hidh_search_callback clears the record first.
  const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, attr_id);
  if (p_attr == nullptr || SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) != TEXT_STR_DESC_TYPE) return;
  size_t len = SDP_DISC_ATTR_LEN(p_attr->attr_len_type);
  // The length comes from the remote device's record, so it is cut to leave room for the NUL.
  if (len > HID_SDP_TEXT_SIZE - 1) len = HID_SDP_TEXT_SIZE - 1;
  memcpy(out, p_attr->attr_value.array, len);
  out[len] = '\0';
}

// An absent attribute counts as false.
bool hidh_attr_true(const tSDP_DB_REC *p_rec, uint16_t attr_id) {
  const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, attr_id);
  return p_attr != nullptr && p_attr->attr_value.u8 != 0;
}

// A number attribute into *p_value when present.
template <typename T>
bool hidh_read_number(const tSDP_DB_REC *p_rec, uint16_t attr_id, T *p_value) {
  const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, attr_id);
  // *p_value is left untouched when the attribute is absent, so a value preset by the caller
  // stands.
  if (p_attr == nullptr) return false;
  *p_value = static_cast<T>(sizeof(T) == 1 ? p_attr->attr_value.u8 : p_attr->attr_value.u16);
  return true;
}

// The report descriptor: the text that is the second element of the
// descriptor list's first sequence, seq { seq { type, text descriptor } ... }.
const tSDP_DB_ATTR *hidh_find_descriptor(const tSDP_DB_REC *p_rec) {
  const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, HID_ATTR_DESCRIPTOR_LIST);
  // The type is checked at each level before p_sub_attr is followed, because that union member is
  // a pointer only in a sequence.
  if (p_attr == nullptr || SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) != DATA_ELE_SEQ_DESC_TYPE) return nullptr;
  p_attr = p_attr->attr_value.p_sub_attr;
  if (p_attr == nullptr || SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) != DATA_ELE_SEQ_DESC_TYPE) return nullptr;
  p_attr = p_attr->attr_value.p_sub_attr;
  if (p_attr == nullptr) return nullptr;
  // Steps over the first element, the descriptor type, to the text next to it.
  p_attr = p_attr->p_next_attr;
  if (p_attr == nullptr || SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) != TEXT_STR_DESC_TYPE) return nullptr;
  return p_attr;
}

// Fills the cleared result record and *p_mask from the device's HID record;
// 0, or HID_SDP_BAD_DESCRIPTOR with nothing filled.
uint16_t hidh_parse_record(const tSDP_DB_REC *p_rec, tHID_HOST_SDP_RECORD *p_out, uint16_t *p_mask) {
  // The descriptor is the one part that must be present, so it is looked up before anything is
  // written to the result.
  const tSDP_DB_ATTR *p_desc = hidh_find_descriptor(p_rec);
  if (p_desc == nullptr) return HID_SDP_BAD_DESCRIPTOR;
  p_out->descriptor_len = SDP_DISC_ATTR_LEN(p_desc->attr_len_type);
  // Points into the discovery database and is no copy: p_descriptor and p_sdp_rec last only as
  // long as the caller keeps that database.
  p_out->p_descriptor = p_desc->attr_value.array;

  static constexpr struct {
    uint16_t attr_id;
    uint16_t mask_bit;
  } kFlags[] = {
      {HID_ATTR_VIRTUAL_CABLE,        HID_VIRTUAL_CABLE},
      {HID_ATTR_RECONNECT_INITIATE,   HID_RECONN_INIT},
      {HID_ATTR_NORMALLY_CONNECTABLE, HID_NORMALLY_CONNECTABLE},
      {HID_ATTR_SDP_DISABLE,          HID_SDP_DISABLE},
      {HID_ATTR_BATTERY_POWER,        HID_BATTERY_POWER},
      {HID_ATTR_REMOTE_WAKE,          HID_REMOTE_WAKE},
  };
  uint16_t mask = 0;
  // A bit is set only for an attribute that is present and true: with just virtual cable and
  // remote wake true, the loop gives HID_VIRTUAL_CABLE | HID_REMOTE_WAKE.
  for (const auto &f : kFlags) {
    if (hidh_attr_true(p_rec, f.attr_id)) mask |= f.mask_bit;
  }
  // Here and for the two SSR values the bit tells that the attribute was present, whatever its
  // value, unlike the flags above.
  if (hidh_read_number(p_rec, HID_ATTR_SUPERVISION_TIMEOUT, &p_out->supervision_timeout)) mask |= HID_SUP_TOUT_AVLBL;
  // Preset so that an absent SSR value can be told from a real 0; the reads below overwrite it
  // when the attribute exists.
  p_out->ssr_max_latency = HID_SSR_PARAM_INVALID;
  p_out->ssr_min_tout = HID_SSR_PARAM_INVALID;
  if (hidh_read_number(p_rec, HID_ATTR_SSR_HOST_MAX_LATENCY, &p_out->ssr_max_latency)) mask |= HID_SSR_MAX_LATENCY;
  if (hidh_read_number(p_rec, HID_ATTR_SSR_HOST_MIN_TIMEOUT, &p_out->ssr_min_tout)) mask |= HID_SSR_MIN_TOUT;

  hidh_copy_text(p_rec, HID_ATTR_SERVICE_NAME, p_out->service_name);
  hidh_copy_text(p_rec, HID_ATTR_SERVICE_DESCRIPTION, p_out->service_description);
  hidh_copy_text(p_rec, HID_ATTR_PROVIDER_NAME, p_out->provider_name);
  // For these numbers the result is ignored: an absent one stays 0 from the cleared record and no
  // mask bit shows it.
  hidh_read_number(p_rec, HID_ATTR_DEVICE_RELEASE_NUM, &p_out->release_num);
  hidh_read_number(p_rec, HID_ATTR_COUNTRY_CODE, &p_out->country_code);
  hidh_read_number(p_rec, HID_ATTR_DEVICE_SUBCLASS, &p_out->subclass);
  hidh_read_number(p_rec, HID_ATTR_PARSER_VERSION, &p_out->parser_version);
  p_out->p_sdp_rec = p_rec;
  *p_mask = mask;
  return SDP_SUCCESS;
}

}  // namespace

extern "C" void HID_HostInit(void) {
  // This also wipes the registration and all slots, so it belongs before HID_HostRegister and not
  // in the middle of use.
  memset(&hh_cb, 0, sizeof(hh_cb));
  hh_cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

extern "C" uint8_t HID_HostSetTraceLevel(uint8_t level) { return bt_trace_level_update(&hh_cb.trace_level, level); }

extern "C" tHID_STATUS HID_HostRegister(tHID_HOST_DEV_CALLBACK *dev_cback) {
  if (hh_cb.reg_flag) return HID_ERR_ALREADY_REGISTERED;
  if (dev_cback == nullptr) return HID_ERR_INVALID_PARAM;
  // Done before any field is changed, so that after a failure the host is still unregistered and
  // the call can be repeated.
  const tHID_STATUS st = hidh_conn_reg();
  if (st != HID_SUCCESS) return st;
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; i++) {
    hh_cb.devices[i].in_use = false;
    hh_cb.devices[i].conn.conn_state = HID_CONN_STATE_UNUSED;
  }
  hh_cb.callback = dev_cback;
  hh_cb.reg_flag = true;
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_HostDeregister(void) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  // HID_HostRemoveDev refuses to work once reg_flag is clear, so the flag is reset only after this
  // loop. Its error for unused slots is ignored.
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; i++) HID_HostRemoveDev(i);
  hidh_conn_dereg();
  hh_cb.reg_flag = false;
  return HID_SUCCESS;
}

extern "C" tHID_STATUS hidh_find_or_add_dev(const BD_ADDR addr, uint8_t *handle, bool *p_added) {
  *p_added = false;
  // The whole table is searched for the address before a free slot is taken. With slot 0 free and
  // the device in slot 2, the result is handle 2 and not a second entry in slot 0.
  for (int i = 0; i < HID_HOST_MAX_DEVICES; i++) {
    if (hh_cb.devices[i].in_use && memcmp(addr, hh_cb.devices[i].addr, BD_ADDR_LEN) == 0) {
      *handle = static_cast<uint8_t>(i);
      return HID_SUCCESS;
    }
  }
  for (int i = 0; i < HID_HOST_MAX_DEVICES; i++) {
    tHID_HOST_DEV_CTB &dev = hh_cb.devices[i];
    if (dev.in_use) continue;
    // A reused slot still holds data of its former device, since hidh_free_dev resets only a few
    // fields.
    memset(&dev, 0, sizeof(dev));
    dev.in_use = true;
    memcpy(dev.addr, addr, BD_ADDR_LEN);
    dev.state = HID_DEV_NO_CONN;
    dev.conn_tries = 0;
    *handle = static_cast<uint8_t>(i);
    *p_added = true;
    return HID_SUCCESS;
  }
  // With the table full *handle is not written, so the caller must look at the status first.
  return HID_ERR_NO_RESOURCES;
}

// The index is used unchecked, so the caller must have validated it. The old address remains in
// the slot, but lookups skip it while in_use is false.
extern "C" void hidh_free_dev(uint8_t dhandle) {
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  dev.in_use = false;
  dev.added_by_peer = false;
  dev.conn.conn_state = HID_CONN_STATE_UNUSED;
  dev.conn.ctrl_cid = 0;
  dev.conn.intr_cid = 0;
}

extern "C" tHID_STATUS HID_HostAddDev(const BD_ADDR addr, uint16_t attr_mask, uint8_t *handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  bool added = false;
  const tHID_STATUS status = hidh_find_or_add_dev(addr, handle, &added);
  if (status != HID_SUCCESS) return status;
  // The application knows it now, whatever a connection's check gives.
  hh_cb.devices[*handle].added_by_peer = false;
  // A mask of 0 means no change: a known device keeps its earlier mask, and a new one has 0 from
  // the cleared slot.
  if (attr_mask != 0) hh_cb.devices[*handle].attr_mask = attr_mask;
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_HostRemoveDev(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!valid_slot(dev_handle)) return HID_ERR_INVALID_PARAM;
  // Must come before the slot is freed, as closing needs it in use with its channels still
  // recorded. The result is ignored because an unconnected device is removed as well.
  HID_HostCloseDev(dev_handle);
  hidh_free_dev(dev_handle);
  return HID_SUCCESS;
}

extern "C" tHID_STATUS HID_HostOpenDev(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!valid_slot(dev_handle)) return HID_ERR_INVALID_PARAM;
  if (hh_cb.devices[dev_handle].state == HID_DEV_CONNECTED) return HID_ERR_ALREADY_CONN;
  // Counts this attempt as the first and replaces the value that HID_HostCloseDev leaves behind.
  hh_cb.devices[dev_handle].conn_tries = 1;
  return hidh_conn_initiate(dev_handle);
}

extern "C" tHID_STATUS HID_HostWriteDev(uint8_t dev_handle, uint8_t t_type, uint8_t param, uint16_t data,
                                        uint8_t report_id, BT_HDR *pbuf) {
  // Takes over pbuf whatever the outcome: it is freed here when the call is refused and otherwise
  // passed to hidh_conn_snd_data, so the caller must not free it after an error.
  tHID_STATUS status = HID_SUCCESS;
  if (!hh_cb.reg_flag) {
    HIDH_TRACE_ERROR("HID_ERR_NOT_REGISTERED");
    status = HID_ERR_NOT_REGISTERED;
  } else if (!valid_slot(dev_handle)) {
    HIDH_TRACE_ERROR("HID_ERR_INVALID_PARAM");
    status = HID_ERR_INVALID_PARAM;
  } else if (hh_cb.devices[dev_handle].state != HID_DEV_CONNECTED) {
    HIDH_TRACE_ERROR("HID_ERR_NO_CONNECTION dev_handle %d", dev_handle);
    status = HID_ERR_NO_CONNECTION;
  }
  if (status != HID_SUCCESS) {
    if (pbuf != nullptr) GKI_freebuf(pbuf);
    return status;
  }
  return hidh_conn_snd_data(dev_handle, t_type, param, data, report_id, pbuf);
}

extern "C" tHID_STATUS HID_HostCloseDev(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (!valid_slot(dev_handle)) return HID_ERR_INVALID_PARAM;
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dev_handle];
  // Puts the count past the retry limit. This and stopping the timer come before the state test,
  // so they also take effect on a device that is not connected.
  dev.conn_tries = HID_HOST_MAX_CONN_RETRY + 1;
  btu_stop_timer(&dev.conn.timer_entry);
  if (dev.state != HID_DEV_CONNECTED) return HID_ERR_NO_CONNECTION;
  return hidh_conn_disconnect(dev_handle);
}

extern "C" tHID_STATUS HID_HostGetSDPRecord(const BD_ADDR addr, tSDP_DISC_DB *p_db, uint32_t db_len,
                                            tHID_HOST_SDP_CALLBACK *sdp_cback) {
  // The callback and the database pointer are single fields in hh_cb, so a second search would
  // overwrite those of the first.
  if (hh_cb.sdp_busy) return HID_ERR_SDP_BUSY;
  if (sdp_cback == nullptr) return HID_ERR_INVALID_PARAM;
  // The filter limits the search to the HID service class, given as a 16-bit UUID and hence with
  // length 2.
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = HID_UUID_SERVCLASS;
  if (!SDP_InitDiscoveryDb(p_db, db_len, 1, &uuid, 0, nullptr)) return HID_ERR_NO_RESOURCES;
  hh_cb.sdp_cback = sdp_cback;
  hh_cb.p_sdp_db = p_db;
  hh_cb.sdp_busy = true;
  if (!SDP_ServiceSearchRequest(addr, p_db, hidh_search_callback)) {
    // No callback follows a request that did not start, so without this reset later calls would
    // keep getting HID_ERR_SDP_BUSY.
    hh_cb.sdp_busy = false;
    return HID_ERR_NO_RESOURCES;
  }
  return HID_SUCCESS;
}

// The result record is cleared first, so that a failed read hands on no
// pointer into a database from an earlier one.
extern "C" void hidh_search_callback(tSDP_STATUS sdp_result) {
  // Cleared before the application is called, so that its callback can start the next search
  // itself.
  hh_cb.sdp_busy = false;
  tHID_HOST_SDP_CALLBACK *p_cback = hh_cb.sdp_cback;
  tHID_HOST_SDP_RECORD &rec = hh_cb.sdp_rec;
  memset(&rec, 0, sizeof(rec));
  uint16_t mask = 0;
  uint16_t result = sdp_result;
  if (result == SDP_SUCCESS) {
    const tSDP_DB_REC *p_rec = SDP_FindServiceInDb(hh_cb.p_sdp_db, HID_UUID_SERVCLASS, nullptr);
    result = p_rec == nullptr ? HID_SDP_NO_SERVICE_RECORD : hidh_parse_record(p_rec, &rec, &mask);
  }
  // The record is passed on failure too, all zero and with mask 0. It is shared storage that the
  // next finished search overwrites, so the application must copy what it wants to keep.
  if (p_cback != nullptr) p_cback(result, mask, &rec);
}

extern "C" tHID_STATUS HID_HostSetSecurityLevel(const char *serv_name, uint8_t sec_lvl) {
  // Each service id is listed twice, the two entries differing only in their first field. Two of
  // the ids belong to the control PSM and one to the interrupt PSM.
  static constexpr tHID_SEC_REG kRegistrations[HID_SEC_REG_COUNT] = {
      {false, 32, true, HID_PSM_CONTROL, 1},   {true, 32, true, HID_PSM_CONTROL, 1},
      {false, 33, false, HID_PSM_CONTROL, 2},  {true, 33, false, HID_PSM_CONTROL, 2},
      {true, 34, false, HID_PSM_INTERRUPT, 0}, {false, 34, false, HID_PSM_INTERRUPT, 0},
  };
  // A result of 0 means that all entries were registered; any other value is logged as the number
  // of the failed registration.
  const int failed = hid_conn_register_security(serv_name != nullptr ? serv_name : "", sec_lvl, kRegistrations);
  if (failed != 0) {
    HIDH_TRACE_ERROR("Security Registration %d failed", failed);
    return HID_ERR_NO_RESOURCES;
  }
  return HID_SUCCESS;
}

extern "C" bool hid_known_hid_device(const BD_ADDR bd_addr) {
  if (!hh_cb.reg_flag) return false;
  const tBTM_INQ_RESULTS *p_inq = BTM_InqDbRead(bd_addr);
  // The security record is consulted only when there is no inquiry result. In either, a second
  // class byte of 0x25 gives 0x25 & 0x1F = 5, a peripheral. A device not recognised by its class
  // still counts as known if it holds a slot.
  if (p_inq != nullptr) {
    if (is_peripheral(p_inq->dev_class)) return true;
  } else {
    const tBTM_SEC_DEV *p_dev = btm_find_dev(bd_addr);
    if (p_dev != nullptr && is_peripheral(p_dev->dev_class)) return true;
  }
  for (const tHID_HOST_DEV_CTB &dev : hh_cb.devices) {
    if (dev.in_use && memcmp(bd_addr, dev.addr, BD_ADDR_LEN) == 0) return true;
  }
  return false;
}
