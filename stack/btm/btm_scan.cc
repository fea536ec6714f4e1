// Scan modes (inquiry scan and page scan, their activities and types, the
// inquiry access codes, the limited-discoverable bit of the class), the
// inquiry mode, and the single outstanding remote name request.
#include <string.h>

#include "btm_features.h"
#include "btm_int.h"
#include "btu.h"
#include "hcidefs.h"
#include "hcimsgs.h"

namespace {

// Turns requests for discoverability, connectability, scan types and inquiry mode into HCI
// commands, and fetches remote names one external request at a time. The state lives in
// btm_cb.btm_inq_vars. Inquiry scan and page scan are switched by one shared HCI command, so each
// of the two mode setters adds the other's bit from the stored mode. An external name request
// occupies the remname_ fields from btm_initiate_rem_name until a matching result, a failure or a
// reset releases them, and its callback runs after that release.
constexpr LAP kIacLaps[2] = {{0x9E, 0x8B, 0x00}, {0x9E, 0x8B, 0x33}};  // LIAC, GIAC
// Both values count baseband slots of 0.625 ms: 0x12 is 18 slots or 11.25 ms, and 0x800 is 2048
// slots or 1.28 s. The mode setters put them in place of a zero argument.
constexpr uint16_t kDefaultWindow = 0x12;
constexpr uint16_t kDefaultInterval = 0x800;
constexpr uint16_t kMinWindow = 0x11;
constexpr uint16_t kMaxWindow = 0x1000;
constexpr uint16_t kMinInterval = 0x12;
constexpr uint16_t kMaxInterval = 0x1000;
constexpr uint8_t kInquiryScanBit = 0x01;
constexpr uint8_t kPageScanBit = 0x02;
constexpr uint16_t kDiscoverableMask = 0x0003;
constexpr uint16_t kConnectableMask = 0x0001;
// Class of device byte 1 bit 5: limited discoverable mode.
constexpr uint8_t kLimitedDiscoverableBit = 0x20;
// Page-scan repetition mode R2 and mode 0 when nothing better is known.
constexpr uint8_t kPageScanRepModeR2 = 0x02;
constexpr uint8_t kPageScanModeMandatory = 0x00;


tBTM_INQUIRY_VAR_ST &inq() { return btm_cb.btm_inq_vars; }

bool local_has(Feature f) { return (btm_cb.devcb.local_lmp_features[0][f.byte] & f.mask) != 0; }

// The window may equal the interval, which means scanning without a pause, but may not exceed it.
// Window 0x12 with interval 0x800 passes; window 0x800 with interval 0x12 fails the last test.
bool scan_values_ok(uint16_t window, uint16_t interval) {
  return window >= kMinWindow && window <= kMaxWindow && interval >= kMinInterval && interval <= kMaxInterval &&
         interval >= window;
}

// A scan-type setter: `stored` is the inquiry-scan or page-scan type.
tBTM_RESULT set_scan_type(uint16_t scan_type, Feature interlaced, uint16_t &stored, uint8_t (*send)(uint8_t)) {
  if (scan_type > BTM_SCAN_TYPE_INTERLACED) return BTM_ILLEGAL_VALUE;
  // Support is tested ahead of the comparison with the stored type, so an interlaced request on a
  // controller without the feature is refused in every case.
  if (scan_type == BTM_SCAN_TYPE_INTERLACED && !local_has(interlaced)) return BTM_MODE_UNSUPPORTED;
  // An unchanged type succeeds without a command, even while the device is down.
  if (scan_type == stored) return BTM_SUCCESS;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (!send(static_cast<uint8_t>(scan_type))) return BTM_NO_RESOURCES;
  // Stored once the command has been accepted for sending. After a failed send the old value
  // stays, so a repeated call does not stop at the equality test above.
  stored = scan_type;
  return BTM_SUCCESS;
}

// Gives the offset to store for the request after this one. Starting from 0, successive requests
// page with 0, 0x8000, 0xC000 and then 0 again.
uint16_t next_name_clock_offset(uint16_t offset) {
  switch (offset) {
    case 0x0000:
      return 0x8000;
    case 0x8000:
      return 0xC000;
    case 0xC000:
      return 0x0000;
    default:
      return offset;
  }
}

// Releases the single request slot. The callback pointer and the address are wiped here, so
// callers copy both first if they still need them.
void clear_name_request() {
  tBTM_INQUIRY_VAR_ST &v = inq();
  btu_stop_timer(&v.rmt_name_timer_ent);
  v.remname_active = 0;
  v.p_remname_cmpl_cb = nullptr;
  memset(v.remname_bda, 0, BD_ADDR_LEN);
}

}  // namespace

extern "C" tBTM_RESULT BTM_SetDiscoverability(uint16_t inq_mode, uint16_t window, uint16_t interval) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  BTM_TRACE_API("BTM_SetDiscoverability");
  if (inq_mode > BTM_GENERAL_DISCOVERABLE) return BTM_ILLEGAL_VALUE;
  if (btm_get_device_state() < BTM_DEV_STATE_READY) return BTM_DEV_RESET;
  // Zero is replaced before the range check and before the comparison with the stored values, so
  // it behaves exactly like passing the defaults.
  if (window == 0) window = kDefaultWindow;
  if (interval == 0) interval = kDefaultInterval;
  BTM_TRACE_API("BTM_SetDiscoverability: mode %d [NonDisc-0, Lim-1, Gen-2], window 0x%04x, interval 0x%04x",
                inq_mode, window, interval);
  uint8_t scan_mode = 0;
  if (inq_mode != BTM_NON_DISCOVERABLE) {
    if (!scan_values_ok(window, interval)) return BTM_ILLEGAL_VALUE;
    // Limited: LIAC then GIAC; general: GIAC alone.
    const bool limited = inq_mode == BTM_LIMITED_DISCOVERABLE;
    // The array holds LIAC first, so kIacLaps + 1 with a count of 1 sends GIAC alone. The access
    // codes go out before scanning is enabled, so that the scan starts with the right ones.
    if (!btsnd_hcic_write_cur_iac_lap(limited ? 2 : 1, limited ? kIacLaps : kIacLaps + 1)) return BTM_NO_RESOURCES;
    scan_mode |= kInquiryScanBit;
  }
  // The scan timing is written only when it differs from the stored pair, and the pair is updated
  // after the command was accepted, so a failed write is attempted again on the next call.
  if (window != v.inq_scan_window || interval != v.inq_scan_period) {
    if (!btsnd_hcic_write_inqscan_cfg(interval, window)) return BTM_NO_RESOURCES;
    v.inq_scan_window = window;
    v.inq_scan_period = interval;
  }
  // Scan enable replaces both scan bits at once. Without this carry-over, changing discoverability
  // would end page scan: general mode on a connectable device must send 0x01 | 0x02 = 0x03.
  if (v.connectable_mode & kConnectableMask) scan_mode |= kPageScanBit;
  if (!btsnd_hcic_write_scan_enable(scan_mode)) return BTM_NO_RESOURCES;
  // The low two bits are replaced and the higher ones kept.
  v.discoverable_mode = static_cast<uint16_t>((v.discoverable_mode & ~kDiscoverableMask) | inq_mode);

  const uint8_t *cls = BTM_ReadDeviceClass();
  const bool limited_bit = (cls[1] & kLimitedDiscoverableBit) != 0;
  // Bit 0 of the mode is set for limited (1) and clear for non-discoverable (0) and general (2).
  // The class is rewritten only when its limited bit disagrees with that.
  if (limited_bit != ((inq_mode & 1) != 0)) {
    BT_DEVICE_CLASS dc;
    memcpy(dc, cls, DEV_CLASS_LEN);
    dc[1] = static_cast<uint8_t>((inq_mode & 1) ? (dc[1] | kLimitedDiscoverableBit) : (dc[1] & ~kLimitedDiscoverableBit));
    // The two lowest bits of the class are its format type, which is 00 for the layout used here.
    dc[2] &= 0xFC;
    BTM_SetDeviceClass(dc);
  }
  return BTM_SUCCESS;
}

extern "C" uint16_t BTM_ReadDiscoverability(uint16_t *p_window, uint16_t *p_interval) {
  BTM_TRACE_API("BTM_ReadDiscoverability");
  // Either pointer may be null when the caller wants just the mode or one of the values.
  if (p_window != nullptr) *p_window = inq().inq_scan_window;
  if (p_interval != nullptr) *p_interval = inq().inq_scan_period;
  return inq().discoverable_mode;
}

extern "C" tBTM_RESULT BTM_SetConnectability(uint16_t page_mode, uint16_t window, uint16_t interval) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  BTM_TRACE_API("BTM_SetConnectability");
  if (page_mode > BTM_CONNECTABLE) return BTM_ILLEGAL_VALUE;
  if (btm_get_device_state() < BTM_DEV_STATE_READY) return BTM_DEV_RESET;
  if (window == 0) window = kDefaultWindow;
  if (interval == 0) interval = kDefaultInterval;
  BTM_TRACE_API("BTM_SetConnectability: mode %d [NonConn-0, Conn-1], window 0x%04x, interval 0x%04x", page_mode,
                window, interval);
  uint8_t scan_mode = 0;
  if (page_mode == BTM_CONNECTABLE) {
    // The range is checked for the connectable mode alone, after the defaults have replaced zeros.
    if (!scan_values_ok(window, interval)) return BTM_ILLEGAL_VALUE;
    scan_mode |= kPageScanBit;
  }
  if (window != v.page_scan_window || interval != v.page_scan_period) {
    v.page_scan_window = window;
    v.page_scan_period = interval;
    if (!btsnd_hcic_write_pagescan_cfg(interval, window)) return BTM_NO_RESOURCES;
  }
  // The counterpart of the carry-over in BTM_SetDiscoverability: without it, a change of
  // connectability would switch inquiry scan off.
  if (v.discoverable_mode & kDiscoverableMask) scan_mode |= kInquiryScanBit;
  if (!btsnd_hcic_write_scan_enable(scan_mode)) return BTM_NO_RESOURCES;
  v.connectable_mode = static_cast<uint16_t>((v.connectable_mode & ~kConnectableMask) | page_mode);
  return BTM_SUCCESS;
}

extern "C" uint16_t BTM_ReadConnectability(uint16_t *p_window, uint16_t *p_interval) {
  BTM_TRACE_API("BTM_ReadConnectability");
  if (p_window != nullptr) *p_window = inq().page_scan_window;
  if (p_interval != nullptr) *p_interval = inq().page_scan_period;
  return inq().connectable_mode;
}

extern "C" tBTM_RESULT BTM_SetInquiryScanType(uint16_t scan_type) {
  BTM_TRACE_API("BTM_SetInquiryScanType");
  // The stored type is passed by reference, so the shared setter updates the inquiry variables
  // directly; the page-scan setter differs in its feature, field and command.
  return set_scan_type(scan_type, kInterlacedInqScan, inq().inq_scan_type, btsnd_hcic_write_inqscan_type);
}

extern "C" tBTM_RESULT BTM_SetPageScanType(uint16_t scan_type) {
  BTM_TRACE_API("BTM_SetPageScanType");
  return set_scan_type(scan_type, kInterlacedPageScan, inq().page_scan_type, btsnd_hcic_write_pagescan_type);
}

extern "C" tBTM_RESULT BTM_SetInquiryMode(uint8_t mode) {
  BTM_TRACE_API("BTM_SetInquiryMode");
  if (mode > BTM_INQ_RESULT_EXTENDED) return BTM_ILLEGAL_VALUE;
  // Modes with RSSI or extended results need their own feature bit; the standard mode needs none
  // and passes both tests.
  if (mode == BTM_INQ_RESULT_WITH_RSSI && !local_has(kInqRssi)) return BTM_MODE_UNSUPPORTED;
  if (mode == BTM_INQ_RESULT_EXTENDED && !local_has(kExtInqRsp)) return BTM_MODE_UNSUPPORTED;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  return btsnd_hcic_write_inquiry_mode(mode) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

// ---- Remote names ----

extern "C" tBTM_RESULT BTM_ReadRemoteDeviceName(const uint8_t *remote_bda, tBTM_REPLY_CB *p_cb, uint8_t transport) {
  (void)transport;
  if (remote_bda == nullptr) return BTM_ILLEGAL_VALUE;
  BTM_TRACE_API("BTM_ReadRemoteDeviceName: bd addr [%02x%02x%02x%02x%02x%02x]", remote_bda[0], remote_bda[1],
                remote_bda[2], remote_bda[3], remote_bda[4], remote_bda[5]);
  // An inquiry record supplies the peer's page-scan modes and clock offset, which lets the
  // controller page it faster. The pointer into the database is used only during the call below.
  const tINQ_DB_ENT *ent = btm_inq_db_find(remote_bda);
  return btm_initiate_rem_name(remote_bda, ent != nullptr ? &ent->inq_info : nullptr, BTM_RMT_NAME_EXT,
                               BTM_EXT_RMT_NAME_TIMEOUT, p_cb);
}

extern "C" tBTM_RESULT btm_initiate_rem_name(const uint8_t *remote_bda, const tBTM_INQ_RESULTS *p_cur,
                                             uint8_t origin, uint32_t timeout, tBTM_REPLY_CB *p_cb) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  // Without inquiry data the stored clock offset is tried in turn as 0,
  // 0x8000 and 0xC000, so that repeated requests page at other offsets;
  // any other stored value is kept. Without a record the offset is 0.
  uint16_t noted_offset = 0;
  if (tBTM_SEC_DEV *dev = btm_find_dev(remote_bda); dev != nullptr) {
    // The request uses the offset as it was before the step; the advanced value waits in the
    // device record for the next call.
    noted_offset = dev->clock_offset;
    dev->clock_offset = next_name_clock_offset(noted_offset);
  }
  // A security request bypasses the single-request slot: it sets no timer, keeps no callback and
  // can go out while an external request is outstanding.
  if (origin == BTM_RMT_NAME_SEC) {
    return btsnd_hcic_rmt_name_req(remote_bda, kPageScanRepModeR2, kPageScanModeMandatory, noted_offset)
               ? BTM_CMD_STARTED
               : BTM_NO_RESOURCES;
  }
  if (origin != BTM_RMT_NAME_EXT) return BTM_ILLEGAL_VALUE;
  if (v.remname_active) return BTM_BUSY;
  v.p_remname_cmpl_cb = p_cb;
  memcpy(v.remname_bda, remote_bda, BD_ADDR_LEN);
  btu_start_timer(&v.rmt_name_timer_ent, BTU_TTYPE_BTM_RMT_NAME, timeout);
  uint8_t sent;
  if (p_cur != nullptr) {
    // The valid flag must accompany the offset, otherwise the controller would disregard it.
    sent = btsnd_hcic_rmt_name_req(remote_bda, p_cur->page_scan_rep_mode, p_cur->page_scan_mode,
                                   static_cast<uint16_t>(p_cur->clock_offset | BTM_CLOCK_OFFSET_VALID));
  } else {
    sent = btsnd_hcic_rmt_name_req(remote_bda, kPageScanRepModeR2, kPageScanModeMandatory, noted_offset);
  }
  // Outstanding even when nothing went out: the timer's expiry then reports
  // the failure (status 9) through the callback, so it is never lost.
  v.remname_active = 1;
  // After BTM_NO_RESOURCES the slot is still taken, so further external requests get BTM_BUSY
  // until the timer reports the failure.
  return sent ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

extern "C" tBTM_RESULT BTM_CancelRemoteDeviceName(void) {
  BTM_TRACE_API("BTM_CancelRemoteDeviceName()");
  if (!inq().remname_active) return BTM_WRONG_MODE;
  // Sending the cancel does not release the slot. That is left to btm_process_remote_name or
  // btm_inq_rmt_name_reset, so the callback still runs.
  return btsnd_hcic_rmt_name_req_cancel(inq().remname_bda) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

extern "C" void btm_process_remote_name(const uint8_t *bda, const uint8_t *name, uint16_t evt_len,
                                        uint8_t hci_status) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  if (bda != nullptr)
    BTM_TRACE_EVENT("BDA %02x:%02x:%02x:%02x:%02x:%02x", bda[0], bda[1], bda[2], bda[3], bda[4], bda[5]);
  BTM_TRACE_EVENT("Inquire BDA %02x:%02x:%02x:%02x:%02x:%02x", v.remname_bda[0], v.remname_bda[1],
                  v.remname_bda[2], v.remname_bda[3], v.remname_bda[4], v.remname_bda[5]);
  if (!v.remname_active) return;
  // A result for another address, such as one asked for by security, leaves the outstanding
  // request alone. A null address is taken to mean the outstanding one.
  if (bda != nullptr && memcmp(bda, v.remname_bda, BD_ADDR_LEN) != 0) return;
  tBTM_REMOTE_DEV_NAME result = {};
  memcpy(result.bd_addr, v.remname_bda, BD_ADDR_LEN);
  if (hci_status == HCI_SUCCESS && name != nullptr) {
    result.status = BTM_SUCCESS;
    // Capping the length leaves the terminator at index BD_NAME_LEN at the latest. A length of 5
    // copies bytes 0 to 4 and puts the zero at index 5.
    result.length = evt_len > BD_NAME_LEN ? BD_NAME_LEN : evt_len;
    memcpy(result.remote_bd_name, name, result.length);
    result.remote_bd_name[result.length] = 0;
  } else {
    result.status = BTM_BAD_VALUE_RET;
  }
  tBTM_REPLY_CB *cb = v.p_remname_cmpl_cb;
  // The slot is released before the callback runs, so the callback may start the next name request
  // without getting BTM_BUSY. The pointer is saved first because the release clears it.
  clear_name_request();
  if (cb != nullptr) cb(&result);
}

extern "C" void btm_inq_rmt_name_reset(void) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  // With no request outstanding there is no one to tell. Otherwise the owner gets BTM_DEV_RESET,
  // in the same order of copying, releasing and calling.
  if (!v.remname_active) return;
  tBTM_REMOTE_DEV_NAME result = {};
  result.status = BTM_DEV_RESET;
  memcpy(result.bd_addr, v.remname_bda, BD_ADDR_LEN);
  tBTM_REPLY_CB *cb = v.p_remname_cmpl_cb;
  clear_name_request();
  if (cb != nullptr) cb(&result);
}

extern "C" void btm_inq_rmt_name_failed(void) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  BTM_TRACE_ERROR("btm_inq_rmt_name_failed()  remname_active=%d", v.remname_active);
  BD_ADDR bda;
  // A local copy is passed on because completing the request zeroes remname_bda.
  memcpy(bda, v.remname_bda, BD_ADDR_LEN);
  btm_process_remote_name(v.remname_active ? bda : nullptr, nullptr, 0, HCI_ERR_UNSPECIFIED);
  // Security has its own pending name requests outside the slot, so it is told of the failure
  // whether or not an external request was active.
  btm_sec_rmt_name_request_complete(nullptr, nullptr, HCI_ERR_UNSPECIFIED);
}
