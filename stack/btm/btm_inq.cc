// Device discovery: single and periodic inquiry with an optional event
// filter, the three kinds of inquiry result, the database of the 40 most
// recently seen devices, duplicate suppression within one inquiry, the
// RSSI-ordered result list, cancellation and the inquiry transmit power.
#include <string.h>

#include "btm_int.h"
#include "btu.h"
#include "byte_cursor.h"
#include "gki.h"
#include "hcidefs.h"
#include "hcimsgs.h"

namespace {

// The bytes run most significant first: 0x9E8B00 is the limited inquiry access code and 0x9E8B33
// the general one. btm_inq_start_after_filter picks between them from the mode bits kept in
// inq_active.
constexpr LAP kLiac = {0x9E, 0x8B, 0x00};
constexpr LAP kGiac = {0x9E, 0x8B, 0x33};
constexpr uint32_t kInqTxPowerTimeoutS = 3;
// A response takes 14 bytes in either layout. Standard: address 6, repetition mode 1, period mode
// 1, scan mode 1, class 3, clock offset 2. With RSSI: the scan mode byte is absent and one RSSI
// byte follows the clock offset.
constexpr size_t kInqResponseLen = 14;
// Set Event Filter's filter type for inquiry results.
constexpr uint8_t kFilterInquiryResult = 0x01;
constexpr int8_t kWriteInqTxPowerMin = -70;
constexpr int8_t kWriteInqTxPowerMax = 20;
// RSSI with inquiry results: features page 0 byte 3 bit 6.
constexpr uint8_t kRssiFeatureByte = 3;
constexpr uint8_t kRssiFeatureMask = 0x40;

tBTM_INQUIRY_VAR_ST &inq() { return btm_cb.btm_inq_vars; }

bool local_has_inq_rssi() {
  return (btm_cb.devcb.local_lmp_features[0][kRssiFeatureByte] & kRssiFeatureMask) != 0;
}

// Both counts drop to 0 with the buffer, so if the next GKI_getbuf fails the list reads as empty
// with no room instead of keeping the old capacity.
void free_seen_list() {
  tBTM_INQUIRY_VAR_ST &p = inq();
  if (p.p_bd_db != nullptr) {
    GKI_freebuf(p.p_bd_db);
    p.p_bd_db = nullptr;
  }
  p.num_bd_entries = 0;
  p.max_bd_entries = 0;
}

void report_change(tINQ_DB_ENT *ent, bool added) {
  if (inq().p_inq_change_cb != nullptr) inq().p_inq_change_cb(&ent->inq_info, added);
}

// The observer is told before the wipe, because it is handed a pointer to the entry itself and
// must still find the address in it.
void clear_entry(tINQ_DB_ENT *ent) {
  report_change(ent, false);
  memset(ent, 0, sizeof(*ent));
}

// Abandons a filter setup still waiting for its Set Event Filter completion:
// that late completion is swallowed.
void abandon_filter_setup() {
  // Each abandoned command adds one to the count, and btm_event_filter_complete takes one off per
  // completion before it looks at any state. A new start may therefore send its own filter command
  // at once: with one abandoned, the first completion is dropped and the second belongs to the new
  // start.
  tBTM_INQUIRY_VAR_ST &p = inq();
  if (p.inqfilt_active) {
    p.inqfilt_active = 0;
    p.pending_filt_complete_event++;
  }
}

// A start the stack refused itself: nothing stays marked active.
tBTM_RESULT refuse_start(tBTM_RESULT result) {
  // The counter is not advanced here, because no inquiry ran and no entry carries its number.
  tBTM_INQUIRY_VAR_ST &p = inq();
  p.inq_active = 0;
  p.state = BTM_INQ_INACTIVE_STATE;
  p.p_inq_results_cb = nullptr;
  p.p_inq_cmpl_cb = nullptr;
  if (p.scan_type == BTM_SCAN_TYPE_BR_INQ) p.scan_type = BTM_SCAN_TYPE_NONE;
  return result;
}

// Set Event Filter for inquiry results: type 0 none, 1 class of device
// (class, mask), 2 address.
tBTM_RESULT btm_set_inq_event_filter(uint8_t filter_cond_type, const uint8_t *p_filt_cond) {
  // Both filter kinds carry six bytes: class 3 plus mask 3, or one address. Clearing sends no
  // condition at all, so the pointer stays null and the length 0.
  const uint8_t *cond = nullptr;
  uint8_t cond_len = 0;
  switch (filter_cond_type) {
    case BTM_FILTER_COND_DEVICE_CLASS:
    case BTM_FILTER_COND_BD_ADDR:
      cond = p_filt_cond;
      cond_len = 6;
      break;
    case BTM_CLR_INQUIRY_FILTER:
      break;
    default:
      return BTM_ILLEGAL_VALUE;
  }
  inq().inqfilt_active = 1;
  if (!btsnd_hcic_set_event_filter(kFilterInquiryResult, filter_cond_type, cond, cond_len)) {
    inq().inqfilt_active = 0;
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

// The first Set Event Filter of a start: a filter of a kind is set after
// all filters are cleared. A refused command leaves nothing active.
tBTM_RESULT start_filter_setup(const tBTM_INQ_PARMS &req) {
  // With filter type 1 the type is set to 0 for the first command and put back to 1 afterwards.
  // The first completion then finds the clearing state and sends type 1, and the second starts the
  // inquiry. With type 0 the clearing command is the only one, so the state skips ahead and its
  // completion starts the inquiry.
  tBTM_INQUIRY_VAR_ST &p = inq();
  if (req.filter_cond_type != BTM_CLR_INQUIRY_FILTER) {
    p.state = BTM_INQ_CLR_FILT_STATE;
    p.inqparms.filter_cond_type = BTM_CLR_INQUIRY_FILTER;
  } else {
    p.state = BTM_INQ_SET_FILT_STATE;
  }
  const tBTM_RESULT status = btm_set_inq_event_filter(p.inqparms.filter_cond_type, req.filter_cond);
  if (status != BTM_CMD_STARTED) return refuse_start(status);
  // The caller's filter follows the clearing one.
  p.inqparms.filter_cond_type = req.filter_cond_type;
  return status;
}

// A periodic inquiry the controller refused (or that could not be sent)
// ends, so that later inquiries can start; its caller hears of the end
// through the busy level.
void periodic_inquiry_failed(uint8_t status) {
  // Reached both from a command that could not be sent and from btm_periodic_inq_complete.
  // Advancing the counter closes this inquiry, so entries it collected count as results of the
  // last finished one.
  tBTM_INQUIRY_VAR_ST &p = inq();
  BTM_TRACE_WARNING("periodic inquiry failed, status 0x%02x", status);
  p.inq_active = 0;
  p.state = BTM_INQ_INACTIVE_STATE;
  p.p_inq_results_cb = nullptr;
  p.inqparms.mode &= static_cast<uint8_t>(~BTM_BR_INQUIRY_MASK);
  p.inq_counter++;
  btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
}

// The filter is in place: the inquiry itself starts.
void btm_inq_start_after_filter() {
  tBTM_INQUIRY_VAR_ST &p = inq();
  p.inqfilt_active = 0;
  p.state = BTM_INQ_ACTIVE_STATE;
  // Raised before the early exits, because each of them ends in a path that reports
  // BTM_BLI_INQ_DONE_EVT.
  btm_acl_update_busy_level(BTM_BLI_INQ_EVT);
  if (p.inq_active & BTM_SSP_INQUIRY_ACTIVE) {
    btm_process_inq_complete(BTM_NO_RESOURCES, p.inqparms.mode & BTM_BR_INQUIRY_MASK);
    return;
  }
  // The limit cannot exceed the 40 database slots. A value of 0 stays 0 and means no limit.
  if (p.inqparms.max_resps > BTM_INQ_DB_SIZE) p.inqparms.max_resps = BTM_INQ_DB_SIZE;
  const uint8_t *lap = (p.inq_active & BTM_LIMITED_INQUIRY) ? kLiac : kGiac;
  bool sent;
  if (p.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) {
    sent = btsnd_hcic_per_inq_mode(p.per_max_delay, p.per_min_delay, lap, p.inqparms.duration,
                                   p.inqparms.max_resps) != 0;
  } else {
    // A single inquiry gets a fresh list. A periodic one uses none, and its repeats are recognised
    // by the inquiry number in the database entry.
    free_seen_list();
    p.p_bd_db = static_cast<tINQ_BDADDR *>(GKI_getbuf(BTM_INQ_SEEN_BUF_SIZE));
    if (p.p_bd_db != nullptr) {
      memset(p.p_bd_db, 0, BTM_INQ_SEEN_BUF_SIZE);
      // An entry takes 12 bytes (count 4, address 6, padding 2), so 4160 / 12 gives room for 346
      // addresses, with 8 bytes left over. Without a buffer the inquiry still runs.
      p.max_bd_entries = static_cast<uint16_t>(BTM_INQ_SEEN_BUF_SIZE / sizeof(tINQ_BDADDR));
    }
    // Responses are counted here, so the controller is never asked to stop.
    sent = btsnd_hcic_inquiry(lap, p.inqparms.duration, 0) != 0;
  }
  if (sent) return;
  if (p.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE)
    periodic_inquiry_failed(BTM_NO_RESOURCES);
  else
    btm_process_inq_complete(BTM_NO_RESOURCES, p.inqparms.mode & BTM_BR_INQUIRY_MASK);
}

// Whether the address already answered this inquiry; records it when not.
bool btm_inq_find_bdaddr(const uint8_t *p_bda) {
  // Answers false for a periodic inquiry, without a list, and for an unrecorded address once the
  // list is full. The caller then falls back on comparing the entry's inq_count with inq_counter.
  tBTM_INQUIRY_VAR_ST &p = inq();
  if (p.p_bd_db == nullptr || (p.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE)) return false;
  for (uint16_t i = 0; i < p.num_bd_entries; ++i) {
    const tINQ_BDADDR &e = p.p_bd_db[i];
    if (e.inq_count == p.inq_counter && memcmp(e.bd_addr, p_bda, BD_ADDR_LEN) == 0) return true;
  }
  if (p.num_bd_entries < p.max_bd_entries) {
    tINQ_BDADDR &e = p.p_bd_db[p.num_bd_entries++];
    e.inq_count = p.inq_counter;
    memcpy(e.bd_addr, p_bda, BD_ADDR_LEN);
  }
  return false;
}

// The first unused entry, else the one answered longest ago.
tINQ_DB_ENT *btm_inq_db_new(const uint8_t *p_bda) {
  tBTM_INQUIRY_VAR_ST &p = inq();
  tINQ_DB_ENT *ent = nullptr;
  for (tINQ_DB_ENT &e : p.inq_db) {
    if (!e.in_use) {
      ent = &e;
      break;
    }
  }
  if (ent == nullptr) {
    ent = &p.inq_db[0];
    // The strict comparison keeps the lowest slot when two entries have the same tick count. The
    // evicted device is reported as removed before its slot is wiped, while the observer can still
    // read it.
    for (tINQ_DB_ENT &e : p.inq_db)
      if (e.time_of_resp < ent->time_of_resp) ent = &e;
    report_change(ent, false);
  }
  memset(ent, 0, sizeof(*ent));
  memcpy(ent->inq_info.remote_bd_addr, p_bda, BD_ADDR_LEN);
  ent->in_use = 1;
  return ent;
}

// Orders this inquiry's entries by RSSI, strongest first. Only the entries
// that answered it are moved, so older ones never mix in.
void btm_sort_inq_result() {
  // Must run after btm_process_inq_complete has advanced the counter: with inq_counter now 8, the
  // entries of the inquiry just finished carry 7.
  tBTM_INQUIRY_VAR_ST &p = inq();
  const uint32_t finished = p.inq_counter - 1;
  tINQ_DB_ENT *mine[BTM_INQ_DB_SIZE];
  size_t n = 0;
  for (tINQ_DB_ENT &e : p.inq_db)
    if (e.in_use && e.inq_count == finished) mine[n++] = &e;
  // Each pass brings the strongest remaining entry to position i: -70, -40, -55 becomes -40, -70,
  // -55 and then -40, -55, -70. Writing the bound as i + 1 < n keeps an empty list out of the
  // loop, where n - 1 would wrap around.
  for (size_t i = 0; i + 1 < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (mine[i]->inq_info.rssi < mine[j]->inq_info.rssi) {
        // Whole entries change places, so a result pointer obtained before the sort may afterwards
        // show a different device.
        tINQ_DB_ENT tmp = *mine[i];
        *mine[i] = *mine[j];
        *mine[j] = tmp;
      }
    }
  }
}

// Selects the last inquiry that ended, since the end of an inquiry advances the counter. While a
// new one runs, a device that answers it takes the new number and drops out of this set.
bool is_this_inquiry(const tINQ_DB_ENT &e) { return e.in_use && e.inq_count == inq().inq_counter - 1; }

// Compares addresses, not contents: the caller must pass a pointer that came from the database,
// and a copy of a result yields null.
tINQ_DB_ENT *entry_of(tBTM_INQ_RESULTS *p_cur) {
  for (tINQ_DB_ENT &e : inq().inq_db)
    if (&e.inq_info == p_cur) return &e;
  return nullptr;
}

}  // namespace

extern "C" void btm_inq_db_init(void) { inq().no_inc_ssp = 0; }

extern "C" tINQ_DB_ENT *btm_inq_db_find(const uint8_t *p_bda) {
  for (tINQ_DB_ENT &e : inq().inq_db)
    if (e.in_use && memcmp(e.inq_info.remote_bd_addr, p_bda, BD_ADDR_LEN) == 0) return &e;
  return nullptr;
}

// Returning BTM_CMD_STARTED means only that the first filter command went out. The Inquiry command
// follows from btm_event_filter_complete, and p_cmpl_cb is called when the inquiry completes but
// not after BTM_CancelInquiry.
extern "C" tBTM_RESULT BTM_StartInquiry(const tBTM_INQ_PARMS *p_inqparms, tBTM_INQ_RESULTS_CB *p_results_cb,
                                        tBTM_REPLY_CB *p_cmpl_cb) {
  tBTM_INQUIRY_VAR_ST &p = inq();
  if (p_inqparms == nullptr) return BTM_ILLEGAL_VALUE;
  BTM_TRACE_API("BTM_StartInquiry: mode: %d, dur: %d, rsps: %d, flt: %d", p_inqparms->mode, p_inqparms->duration,
                p_inqparms->max_resps, p_inqparms->filter_cond_type);
  if (p.inq_active || p.inqfilt_active) return BTM_BUSY;
  // Every check comes before the inquiry is marked active: a refused start
  // leaves nothing behind that would make later starts busy.
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  const uint8_t mode = p_inqparms->mode & BTM_BR_INQUIRY_MASK;
  if (mode != BTM_GENERAL_INQUIRY && mode != BTM_LIMITED_INQUIRY) return BTM_ILLEGAL_VALUE;
  if (p_inqparms->filter_cond_type > BTM_FILTER_COND_BD_ADDR) return BTM_ILLEGAL_VALUE;

  p.scan_type = BTM_SCAN_TYPE_BR_INQ;
  p.inqparms = *p_inqparms;
  p.p_inq_results_cb = p_results_cb;
  p.p_inq_cmpl_cb = p_cmpl_cb;
  p.inq_cmpl_info.num_resp = 0;
  p.state = BTM_INQ_ACTIVE_STATE;
  // The mode bits double as the active flag: any nonzero value makes later starts busy, and the
  // limited bit later selects the access code.
  p.inq_active = p_inqparms->mode;
  BTM_TRACE_DEBUG("BTM_StartInquiry: p_inq->inq_active = 0x%02x", p.inq_active);

  return start_filter_setup(*p_inqparms);
}

extern "C" tBTM_RESULT BTM_SetPeriodicInquiryMode(const tBTM_INQ_PARMS *p_inqparms, uint16_t max_delay,
                                                  uint16_t min_delay, tBTM_INQ_RESULTS_CB *p_results_cb) {
  tBTM_INQUIRY_VAR_ST &p = inq();
  if (p_inqparms == nullptr) return BTM_ILLEGAL_VALUE;
  BTM_TRACE_API("BTM_SetPeriodicInquiryMode: mode: %d, dur: %d, rsps: %d, flt: %d, min: %d, max: %d",
                p_inqparms->mode, p_inqparms->duration, p_inqparms->max_resps, p_inqparms->filter_cond_type,
                min_delay, max_delay);
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (p.inq_active || p.inqfilt_active) return BTM_BUSY;
  const uint8_t mode = p_inqparms->mode & BTM_BR_INQUIRY_MASK;
  // The delays must satisfy duration < min_delay < max_delay. For a duration of 4, a minimum of 4
  // is refused while 5 with a maximum of 6 passes. The smallest accepted set is duration 1,
  // minimum 2, maximum 3.
  if ((mode != BTM_GENERAL_INQUIRY && mode != BTM_LIMITED_INQUIRY) || p_inqparms->duration < 1 ||
      p_inqparms->duration > BTM_INQ_MAX_DURATION || min_delay <= p_inqparms->duration || min_delay == 0xFFFF ||
      max_delay <= min_delay || max_delay < 3 || p_inqparms->filter_cond_type > BTM_FILTER_COND_BD_ADDR)
    return BTM_ILLEGAL_VALUE;

  p.inqparms = *p_inqparms;
  p.p_inq_results_cb = p_results_cb;
  p.inq_cmpl_info.num_resp = 0;
  p.per_min_delay = min_delay;
  p.per_max_delay = max_delay;
  // The periodic flag joins the mode bits, so the later steps can tell both the kind of inquiry
  // and its access code from this one field.
  p.inq_active = static_cast<uint8_t>(BTM_PERIODIC_INQUIRY_ACTIVE | p_inqparms->mode);
  return start_filter_setup(*p_inqparms);
}

extern "C" tBTM_RESULT BTM_CancelInquiry(void) {
  tBTM_INQUIRY_VAR_ST &p = inq();
  BTM_TRACE_API("BTM_CancelInquiry called");
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if ((p.inq_active & BTM_INQUIRY_ACTIVE_MASK) == 0) return BTM_SUCCESS;
  // A periodic inquiry is left running, as BTM_CancelPeriodicInquiry is the call that ends it.
  if (p.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) return BTM_SUCCESS;
  tBTM_RESULT status = BTM_SUCCESS;
  p.inq_active = 0;
  p.state = BTM_INQ_INACTIVE_STATE;
  p.p_inq_results_cb = nullptr;
  p.p_inq_cmpl_cb = nullptr;
  // During filter setup no Inquiry command has been sent yet, so there is nothing to cancel in the
  // controller; only the late filter completion has to be ignored.
  if (p.inqfilt_active) {
    abandon_filter_setup();
  } else if ((p.inqparms.mode & BTM_BR_INQUIRY_MASK) != 0) {
    // The cancelled inquiry is over here; its Inquiry Cancel completion
    // must not end an inquiry started before it arrives.
    if (btsnd_hcic_inq_cancel())
      p.pending_cancel_complete++;
    else
      status = BTM_NO_RESOURCES;
    p.inqparms.mode &= static_cast<uint8_t>(~BTM_BR_INQUIRY_MASK);
    if (p.scan_type == BTM_SCAN_TYPE_BR_INQ) p.scan_type = BTM_SCAN_TYPE_NONE;
  }
  // Closes the inquiry's number, so what it found up to here can be read through
  // BTM_InqFirstResult.
  p.inq_counter++;
  free_seen_list();
  return status;
}

// status
extern "C" void btm_periodic_inq_complete(uint8_t *p) {
  // On success nothing changes and results simply arrive. A failure that comes after
  // BTM_CancelPeriodicInquiry is ignored, because the periodic flag is already gone.
  if (p[0] != HCI_SUCCESS && (inq().inq_active & BTM_PERIODIC_INQUIRY_ACTIVE)) periodic_inquiry_failed(p[0]);
}

extern "C" tBTM_RESULT BTM_CancelPeriodicInquiry(void) {
  tBTM_INQUIRY_VAR_ST &p = inq();
  BTM_TRACE_API("BTM_CancelPeriodicInquiry called");
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if ((p.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) == 0) return BTM_SUCCESS;
  p.inq_active = 0;
  p.p_inq_results_cb = nullptr;
  const tBTM_RESULT status = btsnd_hcic_exit_per_inq() ? BTM_SUCCESS : BTM_NO_RESOURCES;
  // If the filter setup is still waiting, its completion would otherwise go on to start the
  // inquiry just cancelled. With no setup waiting this does nothing.
  abandon_filter_setup();
  p.inq_counter++;
  return status;
}

extern "C" uint16_t BTM_IsInquiryActive(void) { return inq().inq_active; }

// A null address clears the whole database. Each removed device is reported to the change
// callback, and the call is refused while an inquiry or filter setup is under way.
extern "C" tBTM_RESULT BTM_ClearInqDb(const uint8_t *p_bda) {
  tBTM_INQUIRY_VAR_ST &p = inq();
  if (p.inq_active || p.inqfilt_active) return BTM_BUSY;
  for (tINQ_DB_ENT &e : p.inq_db) {
    if (!e.in_use) continue;
    if (p_bda == nullptr || memcmp(e.inq_info.remote_bd_addr, p_bda, BD_ADDR_LEN) == 0) clear_entry(&e);
  }
  return BTM_SUCCESS;
}

// The result points into the database slot, not to a copy, so it holds this device only until the
// entry is cleared, evicted or moved by the sort.
extern "C" tBTM_INQ_RESULTS *BTM_InqDbRead(const uint8_t *p_bda) {
  if (p_bda == nullptr) return nullptr;
  BTM_TRACE_API("BTM_InqDbRead: bd addr [%02x%02x%02x%02x%02x%02x]", p_bda[0], p_bda[1], p_bda[2], p_bda[3],
                p_bda[4], p_bda[5]);
  tINQ_DB_ENT *e = btm_inq_db_find(p_bda);
  return e != nullptr ? &e->inq_info : nullptr;
}

extern "C" tBTM_INQ_RESULTS *BTM_InqDbFirst(void) {
  for (tINQ_DB_ENT &e : inq().inq_db)
    if (e.in_use) return &e.inq_info;
  return nullptr;
}

// Null starts from the beginning; a pointer from outside the database ends the walk with null. The
// order is that of the slots.
extern "C" tBTM_INQ_RESULTS *BTM_InqDbNext(tBTM_INQ_RESULTS *p_cur) {
  if (p_cur == nullptr) return BTM_InqDbFirst();
  tINQ_DB_ENT *cur = entry_of(p_cur);
  if (cur == nullptr) return nullptr;
  for (tINQ_DB_ENT *e = cur + 1; e < inq().inq_db + BTM_INQ_DB_SIZE; ++e)
    if (e->in_use) return &e->inq_info;
  return nullptr;
}

extern "C" uint16_t BTM_ReadNumInqDbEntries(void) {
  uint16_t n = 0;
  for (const tINQ_DB_ENT &e : inq().inq_db) n = static_cast<uint16_t>(n + (e.in_use ? 1 : 0));
  return n;
}

extern "C" tBTM_INQ_RESULTS *BTM_InqFirstResult(void) {
  for (tINQ_DB_ENT &e : inq().inq_db)
    if (is_this_inquiry(e)) return &e.inq_info;
  return nullptr;
}

extern "C" tBTM_INQ_RESULTS *BTM_InqNextResult(tBTM_INQ_RESULTS *p_cur) {
  if (p_cur == nullptr) return BTM_InqDbFirst();
  tINQ_DB_ENT *cur = entry_of(p_cur);
  if (cur == nullptr) return nullptr;
  for (tINQ_DB_ENT *e = cur + 1; e < inq().inq_db + BTM_INQ_DB_SIZE; ++e)
    if (is_this_inquiry(*e)) return &e->inq_info;
  return nullptr;
}

// There is room for one observer. Null removes it, and replacing one takes two calls, null first,
// because a second registration gets BTM_BUSY.
extern "C" tBTM_RESULT BTM_InquiryRegisterForChanges(tBTM_INQ_DB_CHANGE_CB *p_cb) {
  if (p_cb != nullptr && inq().p_inq_change_cb != nullptr) return BTM_BUSY;
  inq().p_inq_change_cb = p_cb;
  return BTM_SUCCESS;
}

// The callback sees the address and class of a response and rejects the device by returning 0.
// Null lets every device through.
extern "C" void BTM_SetInquiryFilterCallback(tBTM_INQ_FILTER_CB *p_callback) { inq().p_inq_filter_cb = p_callback; }

extern "C" tBTM_RESULT BTM_ReadInquiryRspTxPower(tBTM_REPLY_CB *p_cb) {
  tBTM_INQUIRY_VAR_ST &p = inq();
  if (p.p_inq_tx_power_cb != nullptr) return BTM_BUSY;
  // The timer starts before the command is sent, so a failed send has to stop it again and release
  // the callback slot that marks a read as outstanding.
  btu_start_timer(&p.inq_tx_power_timer, BTU_TTYPE_BTM_ACL, kInqTxPowerTimeoutS);
  p.p_inq_tx_power_cb = p_cb;
  if (!btsnd_hcic_read_inq_tx_power()) {
    p.p_inq_tx_power_cb = nullptr;
    btu_stop_timer(&p.inq_tx_power_timer);
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

// status tx_power(1)
extern "C" void btm_read_linq_tx_power_complete(uint8_t *p) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  tBTM_REPLY_CB *cb = v.p_inq_tx_power_cb;
  btu_stop_timer(&v.inq_tx_power_timer);
  // The slot is freed before the callback runs, so the callback can start another read without
  // getting BTM_BUSY.
  v.p_inq_tx_power_cb = nullptr;
  if (cb == nullptr) return;
  tBTM_INQ_TXPWR_RESULTS results = {};
  results.hci_status = p[0];
  if (results.hci_status == HCI_SUCCESS) {
    // A failing status may come alone; the power byte is read only on success.
    results.tx_power = static_cast<int8_t>(p[1]);
    results.status = BTM_SUCCESS;
    BTM_TRACE_EVENT("BTM INQ TX POWER Complete: tx_power %d, hci status 0x%02x", results.tx_power,
                    results.hci_status);
  } else {
    results.status = BTM_ERR_PROCESSING;
  }
  cb(&results);
}

// Both limits are accepted. BTM_SUCCESS says the command was sent, not that the controller applied
// the value.
extern "C" tBTM_RESULT BTM_WriteInquiryTxPower(int8_t tx_power) {
  if (tx_power < kWriteInqTxPowerMin || tx_power > kWriteInqTxPowerMax) return BTM_ILLEGAL_VALUE;
  return btsnd_hcic_write_inq_tx_power(tx_power) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

// status
extern "C" void btm_event_filter_complete(uint8_t *p) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  // Checked first because completions come back in the order of their commands, so those of
  // abandoned setups precede the one for a newer start.
  if (v.pending_filt_complete_event > 0) {
    v.pending_filt_complete_event--;
    return;
  }
  if (!v.inqfilt_active) return;
  const uint8_t hci_status = p[0];
  tBTM_REPLY_CB *cb = v.p_inqfilter_cmpl_cb;
  const uint8_t running = v.inqparms.mode & BTM_BR_INQUIRY_MASK;
  if (hci_status != HCI_SUCCESS) {
    BTM_TRACE_WARNING("BTM Warning: Set Event Filter Failed (HCI returned 0x%x)", hci_status);
    if (v.state != BTM_INQ_INACTIVE_STATE) {
      // The filter flag is still set while this runs, so a BTM_StartInquiry from the completion
      // callback gets BTM_BUSY and the resets below cannot wipe a new start. For a periodic setup
      // the call only records the status and clears the mode bits; the resets end it.
      btm_process_inq_complete(BTM_ERR_PROCESSING, running);
      v.inqfilt_active = 0;
      v.inq_active = 0;
      v.state = BTM_INQ_INACTIVE_STATE;
    } else {
      v.inqfilt_active = 0;
      uint8_t st = BTM_ERR_PROCESSING;
      if (cb != nullptr) cb(&st);
    }
    return;
  }
  switch (v.state) {
    case BTM_INQ_INACTIVE_STATE: {
      v.inqfilt_active = 0;
      uint8_t st = BTM_SUCCESS;
      if (cb != nullptr) cb(&st);
      break;
    }
    case BTM_INQ_CLR_FILT_STATE:
      // The clearing command is done and filter_cond_type holds the caller's type again, so this
      // sends the real filter. Its completion takes the default branch and starts the inquiry.
      if (btm_set_inq_event_filter(v.inqparms.filter_cond_type, v.inqparms.filter_cond) == BTM_CMD_STARTED) {
        v.state = BTM_INQ_SET_FILT_STATE;
      } else {
        v.inqfilt_active = 0;
        btm_process_inq_complete(BTM_ERR_PROCESSING, running);
      }
      break;
    default:
      btm_inq_start_after_filter();
      break;
  }
}

extern "C" void btm_process_inq_results(uint8_t *p, uint8_t inq_res_mode) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  // Results still on their way when an inquiry was cancelled find these bits cleared and are
  // dropped.
  if ((v.inq_active & (BTM_BR_INQUIRY_MASK | BTM_PERIODIC_INQUIRY_ACTIVE)) == 0) return;
  // The results callback of the moment: a cancel from inside it clears it.
  tBTM_INQ_RESULTS_CB *p_results_cb = v.p_inq_results_cb;
  const uint8_t num_resp = p[0];
  // The decoder checked that the responses (and an extended result's EIR)
  // lie within the event.
  qx::ByteReader r(p + 1, num_resp * kInqResponseLen);
  // An extended result event holds one response, so its EIR data begins right after those 14
  // bytes.
  uint8_t *p_eir = inq_res_mode == BTM_INQ_RESULT_EXTENDED ? p + 1 + kInqResponseLen : nullptr;
  for (uint8_t i = 0; i < num_resp; ++i) {
    // Decided for each response: an earlier one of the event says nothing
    // about this one.
    uint8_t is_new = 1;
    BD_ADDR bda = {};
    BT_DEVICE_CLASS dc = {};
    uint8_t rep_mode = 0, per_mode = 0, scan_mode = 0, rssi_byte = 0;
    uint16_t clock_offset = 0;
    r.read_reversed(bda, BD_ADDR_LEN);
    r.read_u8(&rep_mode);
    r.read_u8(&per_mode);
    if (inq_res_mode == BTM_INQ_RESULT_STANDARD) r.read_u8(&scan_mode);
    r.read_reversed(dc, DEV_CLASS_LEN);
    r.read_le16(&clock_offset);
    if (inq_res_mode != BTM_INQ_RESULT_STANDARD) r.read_u8(&rssi_byte);
    const int8_t rssi = static_cast<int8_t>(rssi_byte);

    tINQ_DB_ENT *ent = btm_inq_db_find(bda);
    // Once the limit is reached the rest of the event is dropped, including updates for devices
    // already listed. This catches responses that arrive between the cancel sent below and its
    // completion.
    if (v.inqparms.max_resps != 0 && v.inq_cmpl_info.num_resp >= v.inqparms.max_resps) return;

    bool update = false;
    // The address is recorded here, before the filter callback is asked. When a rejected device
    // without an entry answers again, it is skipped without a second call.
    if (btm_inq_find_bdaddr(bda)) {
      // A repeat is reported again only for a stronger signal: with -60 stored, -50 passes and -70
      // does not. A stored 0 counts as no reading and gives way to any real one. Standard results
      // leave rssi at 0 and never qualify.
      if (v.inqparms.report_dup && rssi != 0 && ent != nullptr &&
          (rssi > ent->inq_info.rssi || ent->inq_info.rssi == 0)) {
        BTM_TRACE_DEBUG("update RSSI new:%d, old:%d", rssi, ent->inq_info.rssi);
        ent->inq_info.rssi = rssi;
        update = true;
      } else if (inq_res_mode == BTM_INQ_RESULT_EXTENDED && ent != nullptr) {
        update = true;
      } else {
        continue;
      }
    }
    if (v.p_inq_filter_cb != nullptr && v.p_inq_filter_cb(bda, dc) == 0) continue;

    if (ent != nullptr) {
      // An entry left from an earlier inquiry carries an older number and counts as new, so its
      // fields are refreshed and it is reported again. An equal number marks a repeat, which is
      // how periodic inquiries avoid reporting a device twice.
      if (ent->inq_count == v.inq_counter) is_new = 0;
    } else {
      ent = btm_inq_db_new(bda);
      is_new = 1;
    }
    tBTM_INQ_RESULTS &res = ent->inq_info;
    res.rssi = inq_res_mode == BTM_INQ_RESULT_STANDARD ? BTM_INQ_RES_IGNORE_RSSI : rssi;

    if (is_new) {
      res.page_scan_rep_mode = rep_mode;
      res.page_scan_per_mode = per_mode;
      res.page_scan_mode = scan_mode;
      memcpy(res.dev_class, dc, DEV_CLASS_LEN);
      res.clock_offset = clock_offset | BTM_CLOCK_OFFSET_VALID;
      ent->time_of_resp = GKI_get_tick_count();
      // The comparison must precede the assignment below it; once the numbers match, the device
      // would not be counted.
      if (ent->inq_count != v.inq_counter) v.inq_cmpl_info.num_resp++;
      ent->inq_count = v.inq_counter;
      if (!(v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) && v.inqparms.max_resps != 0 &&
          v.inq_cmpl_info.num_resp == v.inqparms.max_resps) {
        // With a limit of 5, the fifth new device triggers this cancel. It is not added to
        // pending_cancel_complete, so its completion goes through to btm_process_inq_complete and
        // ends the inquiry normally.
        btsnd_hcic_inq_cancel();
        btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
      }
      res.appl_knows_rem_name = 0;
    }
    if (is_new || update) {
      if (p_eir != nullptr) {
        btm_set_eir_uuid(p_eir, &res);
      }
      if (p_results_cb != nullptr) p_results_cb(&res, p_eir);
      report_change(ent, true);
    }
  }
}

extern "C" void btm_process_inq_complete(uint8_t status, uint8_t mode) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  v.inqparms.mode &= static_cast<uint8_t>(~mode);
  btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
  if (v.inq_active) {
    // Callers see only success or BTM_ERR_PROCESSING; a BTM_NO_RESOURCES passed in from a failed
    // send is reported as the latter.
    v.inq_cmpl_info.status = status != HCI_SUCCESS ? BTM_ERR_PROCESSING : BTM_SUCCESS;
    if (!(v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE) && (v.inqparms.mode & BTM_BR_INQUIRY_MASK) == 0) {
      v.state = BTM_INQ_INACTIVE_STATE;
      // Advanced before the sort, which looks for entries numbered inq_counter - 1.
      v.inq_counter++;
      free_seen_list();
      if (v.inq_cmpl_info.status == BTM_SUCCESS && local_has_inq_rssi()) btm_sort_inq_result();
      // The callback is copied and the state cleared before the call, so the callback can start
      // the next inquiry.
      tBTM_REPLY_CB *cb = v.p_inq_cmpl_cb;
      v.p_inq_results_cb = nullptr;
      v.p_inq_cmpl_cb = nullptr;
      v.inq_active = 0;
      BTM_TRACE_DEBUG("BTM Inq Compl Callback: status 0x%02x, num results %d", v.inq_cmpl_info.status,
                      v.inq_cmpl_info.num_resp);
      if (cb != nullptr) cb(&v.inq_cmpl_info);
    }
  }
  // Tested after the callback: if that started another inquiry, inqparms.mode has its bits again
  // and the scan type stays.
  if ((v.inqparms.mode & BTM_BR_INQUIRY_MASK) == 0 && v.scan_type == BTM_SCAN_TYPE_BR_INQ)
    v.scan_type = BTM_SCAN_TYPE_NONE;
}

extern "C" void btm_process_cancel_complete(uint8_t status, uint8_t mode) {
  // Done for ignored completions too, because BTM_CancelInquiry does not touch the busy level
  // itself.
  btm_acl_update_busy_level(BTM_BLI_INQ_CANCEL_EVT);
  if (inq().pending_cancel_complete > 0) {
    inq().pending_cancel_complete--;
    return;
  }
  btm_process_inq_complete(status, mode);
}

extern "C" void btm_inq_stop_on_ssp(void) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  if (!v.no_inc_ssp) return;
  if (v.state == BTM_INQ_ACTIVE_STATE) {
    if (v.inq_active & BTM_PERIODIC_INQUIRY_ACTIVE)
      BTM_CancelPeriodicInquiry();
    else if (v.inq_active & BTM_BR_INQUIRY_MASK)
      btsnd_hcic_inq_cancel();
  }
  v.inq_active |= BTM_SSP_INQUIRY_ACTIVE;
}

// While this bit is set inq_active is nonzero, which makes new starts and BTM_ClearInqDb answer
// BTM_BUSY.
extern "C" void btm_inq_clear_ssp(void) { inq().inq_active &= static_cast<uint8_t>(~BTM_SSP_INQUIRY_ACTIVE); }

extern "C" void btm_inq_db_reset(void) {
  tBTM_INQUIRY_VAR_ST &v = inq();
  if (v.inq_timer_ent.in_use) btu_stop_timer(&v.inq_timer_ent);
  btu_stop_timer(&v.inq_tx_power_timer);
  if (tBTM_REPLY_CB *cb = v.p_inq_tx_power_cb) {
    // The waiting caller is released with BTM_DEV_RESET, since the reset controller will not
    // answer the read.
    v.p_inq_tx_power_cb = nullptr;
    tBTM_INQ_TXPWR_RESULTS results = {};
    results.status = BTM_DEV_RESET;
    cb(&results);
  }
  if (v.inq_active != 0) {
    const uint8_t was = v.inq_active;
    // The busy level no longer shows an inquiry.
    if (was & (BTM_BR_INQUIRY_MASK | BTM_PERIODIC_INQUIRY_ACTIVE)) btm_acl_update_busy_level(BTM_BLI_INQ_DONE_EVT);
    v.inq_active = 0;
    tBTM_REPLY_CB *cb = v.p_inq_cmpl_cb;
    v.p_inq_cmpl_cb = nullptr;
    // Only a single inquiry has a completion callback to satisfy; it hears of success with 0
    // responses.
    if (!(was & BTM_PERIODIC_INQUIRY_ACTIVE) && (was & BTM_BR_INQUIRY_MASK) && cb != nullptr) {
      tBTM_INQUIRY_CMPL done = {BTM_SUCCESS, 0};
      cb(&done);
    }
  }
  btm_inq_rmt_name_reset();
  if (v.inqfilt_active) {
    v.inqfilt_active = 0;
    uint8_t st = BTM_DEV_RESET;
    if (v.p_inqfilter_cmpl_cb != nullptr) v.p_inqfilter_cmpl_cb(&st);
  }
  v.p_inq_results_cb = nullptr;
  v.state = BTM_INQ_INACTIVE_STATE;
  // Commands outstanding before the reset get no completion. A count left at 1 would swallow the
  // first genuine completion afterwards, and the next inquiry would hang in its filter setup.
  v.pending_filt_complete_event = 0;
  v.pending_cancel_complete = 0;
  // Every removed device is reported to the change callback, which stays registered across the
  // reset.
  for (tINQ_DB_ENT &e : v.inq_db)
    if (e.in_use) clear_entry(&e);
  free_seen_list();
  v.discoverable_mode = BTM_NON_DISCOVERABLE;
  v.connectable_mode = BTM_NON_CONNECTABLE;
  v.inq_scan_type = BTM_SCAN_TYPE_STANDARD;
  v.page_scan_type = BTM_SCAN_TYPE_STANDARD;
}
