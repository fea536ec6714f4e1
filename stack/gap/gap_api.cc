// GAP's services over the link manager: scan and pairing modes, inquiry and
// its results, remote names, the search for a device by name, and the class
// of device. Requests that complete later hold one of two request records.
#include <string.h>

#include "gap_api.h"
#include "gap_int.h"

// The one control block for all of GAP: both request records, the name search, the inquiry-result
// cursor and the connection pool with its L2CAP callbacks. Nothing in these functions takes a lock
// around the request records or the search.
tGAP_CB gap_cb;

namespace {

// The masks keep class-of-device fields at their bit positions instead of shifting them down. The
// service bits fill the first byte and the top three bits of the second, the major class the low
// five bits of the second, and the minor class bits 2 to 7 of the third.
constexpr uint16_t kCodServiceMask = 0xFFE0;
constexpr uint8_t kCodMajorMask = 0x1F;
constexpr uint8_t kCodMinorMask = 0xFC;

// The first free request record, now in use; NULL when both are taken.
tGAP_INFO *gap_allocate_cb() {
  for (uint8_t i = 0; i < GAP_MAX_BLOCKS; ++i) {
    tGAP_INFO &blk = gap_cb.blk[i];
    if (blk.in_use) continue;
    // Clearing the record drops whatever callbacks and event its last user left; the caller fills
    // in the new ones before it starts the operation.
    blk = tGAP_INFO{};
    blk.in_use = true;
    blk.index = i;
    return &blk;
  }
  return nullptr;
}

// Clearing the whole record also clears in_use, which is what makes it free. NULL is accepted and
// does nothing.
void gap_free_cb(tGAP_INFO *p_cb) {
  if (p_cb != nullptr) *p_cb = tGAP_INFO{};
}

// A link-manager operation of request record `index` completed.
void gap_btm_cback(uint8_t index, void *p_data) {
  tGAP_INFO &blk = gap_cb.blk[index];
  // The record went with a refused start (the link manager may still report
  // a name request it could not send).
  if (!blk.in_use) return;
  // Callback and event are copied out because freeing the record wipes them.
  tGAP_CALLBACK *p_cback = blk.p_cback;
  const uint16_t event = blk.event;
  // Freed first: the user may start the next request from its callback.
  gap_free_cb(&blk);

  // The converted results live on this stack frame, so the user has to copy what it wants to keep
  // before its callback returns.
  tGAP_INQ_CMPL inq_cmpl = {};
  tGAP_REMOTE_DEV_NAME name = {};
  void *p_result = p_data;
  switch (event) {
    case GAP_EVT_INQUIRY_COMPLETE: {
      const auto *p_cmpl = static_cast<const tBTM_INQUIRY_CMPL *>(p_data);
      // The link manager's reason for a failed inquiry is not passed on: whatever is not
      // BTM_SUCCESS reaches the user as GAP_ERR_PROCESSING.
      inq_cmpl.status = p_cmpl->status == BTM_SUCCESS ? GAP_SUCCESS : GAP_ERR_PROCESSING;
      inq_cmpl.num_results = p_cmpl->num_resp;
      p_result = &inq_cmpl;
      break;
    }
    case GAP_EVT_REM_NAME_COMPLETE:
      // The name is copied so that its status can be turned into a GAP code without writing to the
      // link manager's own buffer.
      name = *static_cast<const tBTM_REMOTE_DEV_NAME *>(p_data);
      name.status = gap_convert_btm_status(static_cast<tBTM_RESULT>(name.status));
      p_result = &name;
      break;
    case GAP_EVT_DISCOVERY_COMPLETE:
      GAP_TRACE_EVENT("GAP Discovery Complete");
      break;
    default:
      break;
  }
  if (p_cback != nullptr) p_cback(event, p_result);
}

// The link manager's completion callback carries no request context, so the record's index is
// built into the function: one function for each record. GAP_Init puts them in btm_cback, and a
// larger GAP_MAX_BLOCKS needs more of them.
void gap_btm_cback0(void *p_data) { gap_btm_cback(0, p_data); }
void gap_btm_cback1(void *p_data) { gap_btm_cback(1, p_data); }

// Each response of an inquiry goes to the user of the inquiry's record.
void gap_inq_results_cb(tBTM_INQ_RESULTS *p_results, uint8_t *p_eir) {
  (void)p_eir;
  for (tGAP_INFO &blk : gap_cb.blk)
    if (blk.in_use && blk.event == GAP_EVT_INQUIRY_COMPLETE && blk.p_cb != nullptr)
      blk.p_cb(GAP_EVT_INQUIRY_RESULTS, p_results);
}

// ---- GAP_FindAddrByName ----

void gap_find_addr_done(uint16_t status) {
  // The search is marked free and its results are copied before the user is called, so the
  // callback may start another GAP_FindAddrByName without overwriting the results it is reading.
  tGAP_FINDADDR_CB &f = gap_cb.findaddr_cb;
  f.results.status = status;
  tGAP_CALLBACK *p_cback = f.p_cback;
  tGAP_FINDADDR_RESULTS results = f.results;
  f.in_use = false;
  f.p_cback = nullptr;
  if (p_cback != nullptr) p_cback(GAP_EVT_FIND_ADDR_COMPLETE, &results);
}

void gap_find_addr_name_cb(void *p_data);

// Asks the name of the current inquiry-database entry; the search ends when
// there is none or the request cannot start.
void gap_find_addr_ask_name() {
  tGAP_FINDADDR_CB &f = gap_cb.findaddr_cb;
  if (f.p_cur_inq == nullptr) {
    gap_find_addr_done(GAP_EOINQDB);
    return;
  }
  // The answer arrives in gap_find_addr_name_cb, which either ends the search or moves to the next
  // entry and comes back here. So one name request is outstanding at a time.
  const tBTM_RESULT rc = BTM_ReadRemoteDeviceName(f.p_cur_inq->remote_bd_addr, gap_find_addr_name_cb,
                                                  BT_TRANSPORT_BR_EDR);
  if (rc != BTM_CMD_STARTED) gap_find_addr_done(gap_convert_btm_status(rc));
}

void gap_find_addr_name_cb(void *p_data) {
  tGAP_FINDADDR_CB &f = gap_cb.findaddr_cb;
  if (!f.in_use) return;
  const auto *p_name = static_cast<const tBTM_REMOTE_DEV_NAME *>(p_data);
  if (p_name->status != BTM_SUCCESS) {
    gap_find_addr_done(gap_convert_btm_status(static_cast<tBTM_RESULT>(p_name->status)));
    return;
  }
  const char *wanted = reinterpret_cast<const char *>(f.results.devname);
  const char *got = reinterpret_cast<const char *>(p_name->remote_bd_name);
  // The comparison covers the length of the wanted name, so it matches a prefix: "Head" finds a
  // device called "Headset", while "Headset" does not find "Head". The first match in database
  // order wins.
  if (strncmp(wanted, got, strlen(wanted)) == 0) {
    memcpy(f.results.bd_addr, p_name->bd_addr, BD_ADDR_LEN);
    gap_find_addr_done(GAP_SUCCESS);
    return;
  }
  // No match: step to the next database entry. At the end this is NULL, and gap_find_addr_ask_name
  // then reports GAP_EOINQDB.
  f.p_cur_inq = BTM_InqDbNext(f.p_cur_inq);
  gap_find_addr_ask_name();
}

// The second stage of GAP_FindAddrByName: names are asked after the inquiry has finished, by
// walking the inquiry database from its first entry.
void gap_find_addr_inq_cb(void *p_data) {
  tGAP_FINDADDR_CB &f = gap_cb.findaddr_cb;
  if (!f.in_use) return;
  const auto *p_cmpl = static_cast<const tBTM_INQUIRY_CMPL *>(p_data);
  if (p_cmpl->status != BTM_SUCCESS) {
    gap_find_addr_done(gap_convert_btm_status(p_cmpl->status));
    return;
  }
  f.p_cur_inq = BTM_InqDbFirst();
  gap_find_addr_ask_name();
}

// ---- Class of device ----

struct CodParts {
  // The service bits stay in place within the first two bytes read as a big-endian number, so the
  // low five bits are zero.
  uint16_t service;
  uint8_t major;
  uint8_t minor;
};

// Splits the three class bytes without shifting major or minor. For {0x24, 0x44, 0x18} service is
// 0x2400 | 0x40 = 0x2440, major is 0x44 & 0x1F = 0x04 and minor is 0x18.
CodParts split_cod(const uint8_t *dev_class) {
  return CodParts{static_cast<uint16_t>((dev_class[0] << 8) | (dev_class[1] & 0xE0)),
                  static_cast<uint8_t>(dev_class[1] & kCodMajorMask),
                  static_cast<uint8_t>(dev_class[2] & kCodMinorMask)};
}

}  // namespace

// Several link-manager results share one GAP code, and those not listed become GAP_ERR_PROCESSING,
// so the conversion can't be reversed. Callers that start an operation compare the outcome with
// GAP_CMD_INITIATED, not GAP_SUCCESS.
extern "C" uint16_t gap_convert_btm_status(tBTM_RESULT btm_status) {
  switch (btm_status) {
    case BTM_SUCCESS:
      return GAP_SUCCESS;
    case BTM_CMD_STARTED:
      return GAP_CMD_INITIATED;
    case BTM_BUSY:
      return GAP_ERR_BUSY;
    case BTM_MODE_UNSUPPORTED:
    case BTM_ILLEGAL_VALUE:
      return GAP_ERR_ILL_PARM;
    case BTM_WRONG_MODE:
      return GAP_DEVICE_NOT_UP;
    case BTM_UNKNOWN_ADDR:
      return GAP_BAD_BD_ADDR;
    case BTM_DEVICE_TIMEOUT:
      return GAP_ERR_TIMEOUT;
    default:
      return GAP_ERR_PROCESSING;
  }
}

extern "C" uint8_t GAP_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&gap_cb.trace_level, new_level); }

extern "C" void GAP_Init(void) {
  // The reset comes first because the steps after it, gap_conn_init included, fill in parts of
  // gap_cb. Running this again forgets pending requests and open connections without telling their
  // users.
  gap_cb = tGAP_CB{};
  gap_cb.btm_cback[0] = gap_btm_cback0;
  gap_cb.btm_cback[1] = gap_btm_cback1;
  gap_cb.trace_level = GAP_DEFAULT_TRACE_LEVEL;
  gap_conn_init();
}

// ---- Scan, pairing and security modes ----

extern "C" uint16_t GAP_SetDiscoverableMode(uint16_t mode, uint16_t duration, uint16_t interval) {
  return gap_convert_btm_status(BTM_SetDiscoverability(mode, duration, interval));
}

extern "C" uint16_t GAP_ReadDiscoverableMode(uint16_t *duration, uint16_t *interval) {
  // The link manager's return value goes back unconverted, since it is the current mode and not a
  // status.
  return BTM_ReadDiscoverability(duration, interval);
}

extern "C" uint16_t GAP_SetConnectableMode(uint16_t mode, uint16_t duration, uint16_t interval) {
  return gap_convert_btm_status(BTM_SetConnectability(mode, duration, interval));
}

extern "C" uint16_t GAP_ReadConnectableMode(uint16_t *duration, uint16_t *interval) {
  return BTM_ReadConnectability(duration, interval);
}

extern "C" uint16_t GAP_SetPairableMode(uint16_t mode, bool connect_only_paired) {
  if (mode == GAP_PAIRABLE) {
    // Pairing needs a device that accepts connections, so page scan is turned on first. If that
    // fails, the pairable mode is left as it was and the error is returned.
    const uint16_t status = gap_convert_btm_status(BTM_SetConnectability(BTM_CONNECTABLE, 0, 0));
    if (status == GAP_SUCCESS) BTM_SetPairableMode(true, connect_only_paired);
    return status;
  }
  if (mode == GAP_NON_PAIRABLE) {
    // Connectability is not touched here: leaving pairable mode does not undo the page scan that
    // entering it turned on.
    BTM_SetPairableMode(false, connect_only_paired);
    return GAP_SUCCESS;
  }
  GAP_TRACE_ERROR("GAP_SetPairableMode: illegal mode %d", mode);
  return GAP_ERR_ILL_MODE;
}

extern "C" void GAP_SetSecurityMode(uint8_t sec_mode) { BTM_SetSecurityMode(sec_mode); }

extern "C" tBTM_RESULT GAP_Bond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t *p_pin,
                                const uint32_t *trusted_mask) {
  return BTM_SecBond(bd_addr, pin_len, p_pin, trusted_mask);
}

extern "C" bool GAP_SecRegister(const tBTM_SEC_APP_CBACKS *p_cb_info) { return BTM_SecRegister(p_cb_info); }

extern "C" void GAP_PinRsp(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t *p_pin,
                           const uint32_t *trusted_mask) {
  BTM_PINCodeReply(bd_addr, res, pin_len, p_pin, trusted_mask);
}

extern "C" void GAP_AuthorizeRsp(const BD_ADDR bd_addr, uint8_t res, const uint32_t *trusted_mask) {
  BTM_DeviceAuthorized(bd_addr, res, trusted_mask);
}

// ---- Inquiry ----

extern "C" uint16_t GAP_StartInquiry(const tGAP_INQ_PARMS *p_inq_parms, tGAP_CALLBACK *p_results_cb,
                                     tGAP_CALLBACK *p_cmpl_cb) {
  if (p_inq_parms->mode != BTM_LIMITED_INQUIRY && p_inq_parms->mode != BTM_GENERAL_INQUIRY) return GAP_ERR_ILL_MODE;
  if (p_inq_parms->duration < 1 || p_inq_parms->duration > GAP_INQ_MAX_DURATION) return GAP_ERR_ILL_INQ_TIME;
  tGAP_INFO *p_cb = gap_allocate_cb();
  if (p_cb == nullptr) return GAP_ERR_NO_CTRL_BLK;
  // The record is filled before the inquiry starts, because gap_inq_results_cb finds its user by
  // event and p_cb as responses come in.
  p_cb->p_cback = p_cmpl_cb;
  p_cb->p_cb = p_results_cb;
  p_cb->event = GAP_EVT_INQUIRY_COMPLETE;
  const uint16_t status =
      gap_convert_btm_status(BTM_StartInquiry(p_inq_parms, gap_inq_results_cb, gap_cb.btm_cback[p_cb->index]));
  // A refused start gives the record back, so the returned status is the user's answer and the
  // completion callback is not called.
  if (status != GAP_CMD_INITIATED) gap_free_cb(p_cb);
  return status;
}

extern "C" uint16_t GAP_StartPeriodicInquiry(const tGAP_INQ_PARMS *p_inq_parms, uint16_t min_time, uint16_t max_time,
                                             tGAP_CALLBACK *p_results_cb) {
  if (p_inq_parms->mode != BTM_LIMITED_INQUIRY && p_inq_parms->mode != BTM_GENERAL_INQUIRY) return GAP_ERR_ILL_MODE;
  // The times must satisfy duration < min_time < max_time. With the shortest duration of 1,
  // min_time is at least 2 and max_time at least 3; 10, 20 and 30 pass, while 10, 10 and 30 fail.
  if (p_inq_parms->duration < 1 || p_inq_parms->duration >= min_time || min_time >= max_time ||
      min_time == 0xFFFF || max_time <= 2)
    return GAP_ERR_ILL_INQ_TIME;
  tGAP_INFO *p_cb = gap_allocate_cb();
  if (p_cb == nullptr) return GAP_ERR_NO_CTRL_BLK;
  // No completion callback is set, as a periodic inquiry goes on until it is cancelled. The record
  // stays in use until then and delivers results to p_cb.
  p_cb->p_cb = p_results_cb;
  p_cb->event = GAP_EVT_INQUIRY_COMPLETE;
  const uint16_t status =
      gap_convert_btm_status(BTM_SetPeriodicInquiryMode(p_inq_parms, max_time, min_time, gap_inq_results_cb));
  if (status != GAP_CMD_INITIATED) gap_free_cb(p_cb);
  return status;
}

namespace {

// After a cancel: the inquiry's request record goes.
uint16_t gap_free_inquiry_cb(tBTM_RESULT cancel_result) {
  // When the cancel is refused the record stays, so its user keeps receiving results.
  if (cancel_result != BTM_SUCCESS) return gap_convert_btm_status(cancel_result);
  for (tGAP_INFO &blk : gap_cb.blk) {
    if (blk.in_use && blk.event == GAP_EVT_INQUIRY_COMPLETE) {
      gap_free_cb(&blk);
      return GAP_SUCCESS;
    }
  }
  return GAP_ERR_NO_CTRL_BLK;
}

}  // namespace

// After a successful cancel the user's completion callback does not run, because gap_btm_cback
// ignores a record that is no longer in use.
extern "C" uint16_t GAP_CancelInquiry(void) { return gap_free_inquiry_cb(BTM_CancelInquiry()); }

extern "C" uint16_t GAP_CancelPeriodicInquiry(void) { return gap_free_inquiry_cb(BTM_CancelPeriodicInquiry()); }

namespace {

uint16_t gap_copy_inquiry_result(tBTM_INQ_RESULTS *p_found, tGAP_INQ_RESULTS *p_results) {
  // The cursor moves even when nothing was found; a NULL cursor is what makes the next
  // GAP_GetNextInquiryResult start again.
  gap_cb.cur_inqptr = p_found;
  if (p_found == nullptr) {
    *p_results = tGAP_INQ_RESULTS{};
    return GAP_EOINQDB;
  }
  *p_results = *p_found;
  return GAP_SUCCESS;
}

}  // namespace

extern "C" uint16_t GAP_GetFirstInquiryResult(tGAP_INQ_RESULTS *p_results) {
  return gap_copy_inquiry_result(BTM_InqFirstResult(), p_results);
}

extern "C" uint16_t GAP_GetNextInquiryResult(tGAP_INQ_RESULTS *p_results) {
  // Without a cursor this acts as a first call. That also holds after GAP_EOINQDB, so a loop must
  // stop at that code or it walks the results again from the start.
  tBTM_INQ_RESULTS *p_next = gap_cb.cur_inqptr != nullptr ? BTM_InqNextResult(gap_cb.cur_inqptr) : BTM_InqFirstResult();
  return gap_copy_inquiry_result(p_next, p_results);
}

// ---- Names ----

extern "C" uint16_t GAP_GetRemoteDeviceName(const BD_ADDR addr, tGAP_CALLBACK *callback) {
  tGAP_INFO *p_cb = gap_allocate_cb();
  if (p_cb == nullptr) return GAP_ERR_NO_CTRL_BLK;
  p_cb->p_cback = callback;
  // The event tells gap_btm_cback how to read the link manager's data, so it has to match the
  // operation started below.
  p_cb->event = GAP_EVT_REM_NAME_COMPLETE;
  const uint16_t status =
      gap_convert_btm_status(BTM_ReadRemoteDeviceName(addr, gap_cb.btm_cback[p_cb->index], BT_TRANSPORT_BR_EDR));
  if (status != GAP_CMD_INITIATED) gap_free_cb(p_cb);
  return status;
}

extern "C" uint16_t GAP_FindAddrByName(const char *devname, const tGAP_INQ_PARMS *p_inq_parms,
                                       tGAP_CALLBACK *p_addr_cb, BD_ADDR bd_addr) {
  (void)bd_addr;
  tGAP_FINDADDR_CB &f = gap_cb.findaddr_cb;
  // One search runs at a time, apart from the two request records: it has its own state and
  // doesn't use up a record.
  if (f.in_use) return GAP_ERR_BUSY;
  f.p_cback = p_addr_cb;
  f.p_cur_inq = nullptr;
  f.results = tGAP_FINDADDR_RESULTS{};
  // strncpy adds no terminator when the name has BD_NAME_LEN characters or more, so the byte after
  // it is set by hand. Longer names are cut and searched for by what remains.
  strncpy(reinterpret_cast<char *>(f.results.devname), devname, BD_NAME_LEN);
  f.results.devname[BD_NAME_LEN] = 0;
  const uint16_t status = gap_convert_btm_status(BTM_StartInquiry(p_inq_parms, nullptr, gap_find_addr_inq_cb));
  // The search counts as running once the inquiry has started; after a refused start the next call
  // is free to try again.
  if (status == GAP_CMD_INITIATED) f.in_use = true;
  return status;
}

extern "C" uint16_t GAP_ReadLocalDeviceInfo(void) { return GAP_ERR_NOT_SUPPORTED; }

// ---- Class of device ----

extern "C" uint16_t GAP_SetDeviceClass(const tGAP_COD *p_cod, uint8_t cmd) {
  // The current class is the starting point, so a command that changes one part leaves the others
  // as they are.
  CodParts c = split_cod(BTM_ReadDeviceClass());
  const uint16_t service_bits = p_cod->service & kCodServiceMask;
  const uint8_t major = p_cod->major & kCodMajorMask;
  const uint8_t minor = p_cod->minor & kCodMinorMask;
  switch (cmd) {
    case GAP_SET_COD_MAJOR_MINOR:
      c.major = major;
      c.minor = minor;
      break;
    case GAP_SET_COD_SERVICE_CLASS:
      // Service bits are added to those already set. From 0x2440, setting 0x8000 gives 0xA440, and
      // clearing 0x8000 brings back 0x2440.
      c.service |= service_bits;
      break;
    case GAP_CLR_COD_SERVICE_CLASS:
      c.service &= static_cast<uint16_t>(~service_bits);
      break;
    case GAP_SET_COD_ALL:
      c.major = major;
      c.minor = minor;
      // Despite the command's name the service bits are merged here; GAP_INIT_COD is the one that
      // replaces them.
      c.service |= service_bits;
      break;
    case GAP_INIT_COD:
      c.major = major;
      c.minor = minor;
      c.service = service_bits;
      break;
    default:
      // An unknown command returns before anything is written, so the device class is unchanged.
      return GAP_ERR_ILL_PARM;
  }
  // Reverses split_cod: the second byte joins the low service bits with the major class. Service
  // 0xA440, major 0x04 and minor 0x18 become {0xA4, 0x44, 0x18}. The two lowest bits of the third
  // byte are written as zero.
  const BT_DEVICE_CLASS dev_class = {static_cast<uint8_t>(c.service >> 8),
                                     static_cast<uint8_t>((c.service & 0xE0) | c.major), c.minor};
  return gap_convert_btm_status(BTM_SetDeviceClass(dev_class));
}

extern "C" uint16_t GAP_ReadDeviceClass(tGAP_COD *p_cod) {
  const CodParts c = split_cod(BTM_ReadDeviceClass());
  // The fields keep their masked positions, so what is read here can be passed back to
  // GAP_SetDeviceClass unchanged.
  p_cod->service = c.service;
  p_cod->major = c.major;
  p_cod->minor = c.minor;
  return GAP_SUCCESS;
}
