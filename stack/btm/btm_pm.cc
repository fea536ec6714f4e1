// The power mode manager: each ACL link is active or in hold, sniff or park.
// The parties' wishes for a link (the device manager's policy through its
// registration, one-off requests of the link manager itself) are combined
// into one mode; one mode command is outstanding for all links at a time,
// later requests wait per party and per link and are re-evaluated after the
// Command Status or the Mode Change. An accepted command whose Mode Change
// never comes is given up after the command timeout, so the link's held
// data is not stalled for ever.
#include <string.h>

#include "btm_features.h"
#include "btm_int.h"
#include "btu.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"

namespace {

constexpr uint8_t kModeMask = static_cast<uint8_t>(~BTM_PM_MD_FORCE);

// The local LMP feature each low-power mode needs (hold, sniff, park).
constexpr uint8_t btm_pm_mode_off[] = {kHoldMode.byte, kSniffMode.byte, kParkMode.byte};
constexpr uint8_t btm_pm_mode_msk[] = {kHoldMode.mask, kSniffMode.mask, kParkMode.mask};

// How two low-power requests combine. Row: the first request's mode (hold,
// sniff, park); column: the second's. 1 take the first, 2 the second, 3
// combine the intervals. Sniff wins over park and hold, park over hold.
constexpr uint8_t kTakeFirst = 1;
constexpr uint8_t kTakeSecond = 2;
constexpr uint8_t kCombine = 3;
constexpr uint8_t btm_pm_md_comp_matrix[3][3] = {
    {kCombine, kTakeSecond, kTakeSecond},  // hold
    {kTakeFirst, kCombine, kTakeFirst},    // sniff
    {kTakeFirst, kTakeSecond, kCombine},   // park
};

tBTM_PM_CB &pm_cb() { return btm_cb.pm_cb; }

bool is_low_power(uint8_t mode) { return mode >= BTM_PM_MD_HOLD && mode <= BTM_PM_MD_PARK; }

// The registration slot of a party id (0, 1, or the set-only party).
uint8_t reg_index(uint8_t pm_id) { return pm_id == BTM_PM_SET_ONLY_ID ? BTM_PM_SET_ONLY_IDX : pm_id; }

// Tells a party with status callbacks about a link.
void notify_party(uint8_t pm_id, const BD_ADDR bda, uint8_t status, uint16_t value, uint8_t hci_status) {
  if (pm_id == BTM_PM_SET_ONLY_ID || pm_id >= BTM_PM_NUM_REGS) return;
  const tBTM_PM_RCB &reg = pm_cb().pm_reg_db[pm_id];
  if ((reg.mask & BTM_PM_REG_NOTIF) && reg.cback != nullptr) reg.cback(bda, status, value, hci_status);
}

void stop_mode_change_watch(uint8_t ind) {
  tBTM_PM_WAIT &w = pm_cb().pm_wait[ind];
  if (!w.waiting) return;
  btu_stop_timer(&w.timer);
  w.waiting = 0;
}

// L2CAP sends what it held back for the link while its mode was changing.
void release_held_data(const BD_ADDR bda) {
  if (tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bda, BT_TRANSPORT_BR_EDR)) {
    l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
  }
}

// Combines two requests into *p_res (which may be either of them); returns
// the resulting mode, or active when they are incompatible.
uint8_t btm_pm_compare_modes(const tBTM_PM_SETTINGS *p_md1, const tBTM_PM_SETTINGS *p_md2,
                             tBTM_PM_SETTINGS *p_res) {
  if (p_md1 == nullptr) {
    *p_res = *p_md2;
    p_res->mode &= kModeMask;
    return p_res->mode;
  }
  if ((p_md1->mode & kModeMask) == BTM_PM_MD_ACTIVE || (p_md2->mode & kModeMask) == BTM_PM_MD_ACTIVE)
    return BTM_PM_MD_ACTIVE;
  if (p_md1->mode & BTM_PM_MD_FORCE) {
    *p_res = *p_md1;
    p_res->mode &= kModeMask;
    return p_res->mode;
  }
  if (p_md2->mode & BTM_PM_MD_FORCE) {
    *p_res = *p_md2;
    p_res->mode &= kModeMask;
    return p_res->mode;
  }
  const uint8_t m1 = p_md1->mode, m2 = p_md2->mode;
  if (!is_low_power(m1) || !is_low_power(m2)) return BTM_PM_MD_ACTIVE;
  switch (btm_pm_md_comp_matrix[m1 - 1][m2 - 1]) {
    case kTakeFirst:
      *p_res = *p_md1;
      return p_res->mode;
    case kTakeSecond:
      *p_res = *p_md2;
      return p_res->mode;
    default: {  // kCombine: both in the same mode
      tBTM_PM_SETTINGS res = *p_md1;
      res.max = p_md1->max < p_md2->max ? p_md1->max : p_md2->max;
      res.min = p_md1->min > p_md2->min ? p_md1->min : p_md2->min;
      if (res.max < res.min) return BTM_PM_MD_ACTIVE;
      if (m1 == BTM_PM_MD_SNIFF) {
        res.attempt = p_md1->attempt > p_md2->attempt ? p_md1->attempt : p_md2->attempt;
        res.timeout = p_md1->timeout > p_md2->timeout ? p_md1->timeout : p_md2->timeout;
      }
      *p_res = res;
      return res.mode;
    }
  }
}

// The mode the parties' requests for a link combine into (p_mode null: a
// re-evaluation of what is stored).
void btm_pm_get_set_mode(uint8_t pm_id, const tBTM_PM_MCB *p_cb, const tBTM_PM_SETTINGS *p_mode,
                         tBTM_PM_SETTINGS *p_res) {
  const tBTM_PM_SETTINGS active{};
  const tBTM_PM_SETTINGS *p_md = nullptr;
  tBTM_PM_SETTINGS res{};
  // The set-only party's stored request counts in a re-evaluation, and only
  // until it is served: a one-off request is no standing wish.
  const int last = p_mode == nullptr && p_cb->set_only_stored ? BTM_PM_NUM_REGS : BTM_PM_SET_ONLY_IDX;
  for (int xx = 0; xx < last; ++xx) {
    if (!(pm_cb().pm_reg_db[xx].mask & BTM_PM_REG_SET)) continue;
    const tBTM_PM_SETTINGS *p_req = &p_cb->req_mode[xx];
    if ((p_req->mode & kModeMask) == BTM_PM_MD_ACTIVE) {
      *p_res = active;
      return;
    }
    if (btm_pm_compare_modes(p_md, p_req, &res) == BTM_PM_MD_ACTIVE) {
      *p_res = active;
      return;
    }
    p_md = &res;
  }
  if (p_md == nullptr) {
    *p_res = p_mode != nullptr ? *p_mode : active;
    p_res->mode &= kModeMask;
    return;
  }
  // A one-off request of the set-only party is combined with the rest.
  if (p_mode != nullptr && pm_id == BTM_PM_SET_ONLY_ID &&
      btm_pm_compare_modes(p_md, p_mode, &res) == BTM_PM_MD_ACTIVE) {
    *p_res = active;
    return;
  }
  *p_res = res;
}

// A link in hold or whose command was accepted awaits its Mode Change; it
// is evaluated again after it.
bool awaits_mode_change(const tBTM_PM_MCB &cb) {
  const uint8_t state = cb.state & static_cast<uint8_t>(~BTM_PM_STORED_MASK);
  return state == BTM_PM_MD_HOLD || state == BTM_PM_ST_PENDING;
}

// Chooses the link's mode and sends the command that leads there.
tBTM_RESULT btm_pm_snd_md_req(uint8_t pm_id, uint8_t link_ind, const tBTM_PM_SETTINGS *p_mode) {
  tBTM_PM_MCB *p_cb = &pm_cb().pm_mode_db[link_ind];
  const tBTM_ACL_LINK &acl = btm_cb.acl_cb.acl_db[link_ind];
  tBTM_PM_SETTINGS md_res{};
  if (!acl.in_use) return BTM_UNKNOWN_ADDR;
  if (pm_cb().pm_pend_link != BTM_PM_NO_LINK) {
    // One mode command at a time: a re-evaluation waits for the outstanding one.
    if (pm_cb().pm_pend_link != link_ind) p_cb->state |= BTM_PM_STORED_MASK;
    return BTM_CMD_STORED;
  }
  if (awaits_mode_change(*p_cb)) {
    p_cb->state |= BTM_PM_STORED_MASK;
    return BTM_CMD_STORED;
  }

  if (p_mode != nullptr && (p_mode->mode & BTM_PM_MD_FORCE)) {
    md_res = *p_mode;
    md_res.mode &= kModeMask;
  } else {
    btm_pm_get_set_mode(pm_id, p_cb, p_mode, &md_res);
  }
  BTM_TRACE_DEBUG("btm_pm_snd_md_req link %d state %d mode %d", link_ind, p_cb->state, md_res.mode);

  if (md_res.mode == p_cb->state &&
      (md_res.mode == BTM_PM_MD_ACTIVE || (p_cb->interval >= md_res.min && p_cb->interval <= md_res.max))) {
    p_cb->chg_ind = 0;
    if (p_mode == nullptr) p_cb->set_only_stored = 0;
    return BTM_CMD_STORED;
  }

  uint8_t mode = md_res.mode;
  p_cb->chg_ind = 0;
  if (is_low_power(mode) && is_low_power(p_cb->state)) {
    // No low-power mode is entered from another, nor entered again with
    // other intervals: back to active first, the combined mode follows the
    // Mode Change.
    p_cb->chg_ind = 1;
    mode = BTM_PM_MD_ACTIVE;
  }

  pm_cb().pm_pend_id = pm_id;
  uint8_t sent = 0;
  switch (mode) {
    case BTM_PM_MD_ACTIVE:
      if (p_cb->state == BTM_PM_MD_SNIFF)
        sent = btsnd_hcic_exit_sniff_mode(acl.hci_handle);
      else if (p_cb->state == BTM_PM_MD_PARK)
        sent = btsnd_hcic_exit_park_mode(acl.hci_handle);
      break;
    case BTM_PM_MD_HOLD:
      sent = btsnd_hcic_hold_mode(acl.hci_handle, md_res.max, md_res.min);
      break;
    case BTM_PM_MD_SNIFF:
      sent = btsnd_hcic_sniff_mode(acl.hci_handle, md_res.max, md_res.min, md_res.attempt, md_res.timeout);
      break;
    case BTM_PM_MD_PARK:
      sent = btsnd_hcic_park_mode(acl.hci_handle, md_res.max, md_res.min);
      break;
    default:
      break;
  }
  if (!sent) {
    pm_cb().pm_pend_link = BTM_PM_NO_LINK;
    return BTM_NO_RESOURCES;
  }
  // The combination that counted a stored one-off request is on its way:
  // the request is served.
  if (p_mode == nullptr && p_cb->chg_ind == 0) p_cb->set_only_stored = 0;
  pm_cb().pm_pend_link = link_ind;
  return BTM_CMD_STARTED;
}

// The first link whose request was stored behind another link's command
// (and which does not await its own Mode Change) is evaluated again.
void btm_pm_check_stored() {
  for (uint8_t xx = 0; xx < BTM_PM_MAX_LINKS; ++xx) {
    tBTM_PM_MCB &cb = pm_cb().pm_mode_db[xx];
    if (!(cb.state & BTM_PM_STORED_MASK) || awaits_mode_change(cb)) continue;
    cb.state &= static_cast<uint8_t>(~BTM_PM_STORED_MASK);
    BTM_TRACE_DEBUG("btm_pm_check_stored :%d", xx);
    btm_pm_snd_md_req(BTM_PM_SET_ONLY_ID, xx, nullptr);
    break;
  }
}

}  // namespace

// ---- Registration and requests ----

extern "C" tBTM_RESULT BTM_PmRegister(uint8_t mask, uint8_t *p_pm_id, tBTM_PM_NOTIFY *p_cb) {
  if (p_pm_id == nullptr) return BTM_ILLEGAL_VALUE;
  if (mask & BTM_PM_DEREG) {
    if (*p_pm_id >= BTM_PM_SET_ONLY_IDX) return BTM_ILLEGAL_VALUE;
    pm_cb().pm_reg_db[*p_pm_id].mask = 0;
    return BTM_SUCCESS;
  }
  for (uint8_t xx = 0; xx < BTM_PM_SET_ONLY_IDX; ++xx) {
    tBTM_PM_RCB &reg = pm_cb().pm_reg_db[xx];
    if (reg.mask != 0) continue;
    if ((mask & BTM_PM_REG_NOTIF) && p_cb == nullptr) return BTM_ILLEGAL_VALUE;
    reg.mask = mask;
    reg.cback = p_cb;
    *p_pm_id = xx;
    return BTM_SUCCESS;
  }
  return BTM_NO_RESOURCES;
}

extern "C" tBTM_RESULT BTM_SetPowerMode(uint8_t pm_id, const BD_ADDR remote_bda, const tBTM_PM_SETTINGS *p_mode) {
  if (pm_id >= BTM_PM_SET_ONLY_IDX) pm_id = BTM_PM_SET_ONLY_ID;
  if (p_mode == nullptr) return BTM_ILLEGAL_VALUE;
  BTM_TRACE_API("BTM_SetPowerMode: pm_id %d BDA: %08x mode:0x%x", pm_id,
                (remote_bda[2] << 24) + (remote_bda[3] << 16) + (remote_bda[4] << 8) + remote_bda[5], p_mode->mode);
  const uint8_t acl_ind = btm_pm_find_acl_ind(remote_bda);
  if (acl_ind == BTM_PM_NO_LINK) return BTM_UNKNOWN_ADDR;

  const uint8_t mode = p_mode->mode & kModeMask;
  if (mode != BTM_PM_MD_ACTIVE) {
    if (!is_low_power(mode)) return BTM_ILLEGAL_VALUE;
    const uint8_t *local = btm_cb.devcb.local_lmp_features[0];
    if (!(local[btm_pm_mode_off[mode - 1]] & btm_pm_mode_msk[mode - 1])) return BTM_MODE_UNSUPPORTED;
  }

  tBTM_PM_MCB *p_cb = &pm_cb().pm_mode_db[acl_ind];
  if (mode == p_cb->state) {
    if (mode == BTM_PM_MD_ACTIVE) return BTM_SUCCESS;
    if (p_mode->mode & BTM_PM_MD_FORCE) {
      if (p_mode->min <= p_cb->interval && p_cb->interval <= p_mode->max) return BTM_SUCCESS;
    } else if (p_mode->max >= p_cb->interval) {
      return BTM_SUCCESS;
    }
  }

  const uint8_t idx = reg_index(pm_id);
  const bool store = pm_id == BTM_PM_SET_ONLY_ID ? pm_cb().pm_pend_link != BTM_PM_NO_LINK
                                                 : (pm_cb().pm_reg_db[idx].mask & BTM_PM_REG_SET) != 0;
  if (store) {
    if (pm_id == BTM_PM_SET_ONLY_ID) {
      pm_cb().pm_reg_db[idx].mask = BTM_PM_REG_SET;
      p_cb->set_only_stored = 1;
    }
    p_cb->req_mode[idx] = *p_mode;
    p_cb->chg_ind = 1;
  }

  if (awaits_mode_change(*p_cb) || pm_cb().pm_pend_link != BTM_PM_NO_LINK) {
    if (pm_cb().pm_pend_link != acl_ind) p_cb->state |= BTM_PM_STORED_MASK;
    BTM_TRACE_DEBUG("BTM_SetPowerMode: stored for link %d", acl_ind);
    return BTM_CMD_STORED;
  }
  return btm_pm_snd_md_req(pm_id, acl_ind, p_mode);
}

extern "C" tBTM_RESULT BTM_ReadPowerMode(const BD_ADDR remote_bda, uint8_t *p_mode) {
  const uint8_t acl_ind = btm_pm_find_acl_ind(remote_bda);
  if (acl_ind == BTM_PM_NO_LINK) return BTM_UNKNOWN_ADDR;
  *p_mode = pm_cb().pm_mode_db[acl_ind].state;
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_SetSsrParams(const BD_ADDR remote_bda, uint16_t max_lat, uint16_t min_rmt_to,
                                        uint16_t min_loc_to) {
  (void)remote_bda;
  (void)max_lat;
  (void)min_rmt_to;
  (void)min_loc_to;
  return BTM_ILLEGAL_ACTION;
}

extern "C" bool BTM_IsPowerManagerOn(void) { return true; }

namespace {

bool btm_pm_device_in_active_or_sniff_mode() {
  for (const tBTM_ACL_LINK &p : btm_cb.acl_cb.acl_db)
    if (p.in_use) return true;
  return false;
}

bool btm_pm_device_in_scan_state() {
  constexpr uint8_t kBusyLevelPaging = 20;
  tBTM_PAGE_CB &pg = btm_cb.page_cb;
  if (pg.paging || !GKI_queue_is_empty(&pg.page_queue) || btm_cb.busy_cb.busy_level == kBusyLevelPaging) return true;
  return (btm_cb.btm_inq_vars.inq_active & BTM_INQUIRY_ACTIVE_MASK) != 0;
}

}  // namespace

extern "C" uint8_t BTM_PM_ReadControllerState(void) {
  if (btm_pm_device_in_active_or_sniff_mode()) return BTM_CONTRL_ACTIVE;
  if (btm_pm_device_in_scan_state()) return BTM_CONTRL_SCAN;
  return BTM_CONTRL_IDLE;
}

// ---- Link manager internals ----

extern "C" uint8_t btm_pm_find_acl_ind(const BD_ADDR remote_bda) {
  if (remote_bda == nullptr) return BTM_PM_NO_LINK;
  for (uint8_t xx = 0; xx < MAX_L2CAP_LINKS; ++xx) {
    const tBTM_ACL_LINK &p = btm_cb.acl_cb.acl_db[xx];
    if (p.in_use && memcmp(p.remote_addr, remote_bda, BD_ADDR_LEN) == 0) return xx;
  }
  return BTM_PM_NO_LINK;
}

extern "C" void btm_pm_init(void) {
  memset(&pm_cb(), 0, sizeof(tBTM_PM_CB));
  pm_cb().pm_pend_link = BTM_PM_NO_LINK;
}

extern "C" void btm_pm_sm_alloc(uint8_t ind) {
  if (ind >= BTM_PM_MAX_LINKS) return;
  memset(&pm_cb().pm_mode_db[ind], 0, sizeof(tBTM_PM_MCB));
  stop_mode_change_watch(ind);
}

extern "C" void btm_pm_reset(void) {
  tBTM_PM_CB &cb = pm_cb();
  const uint8_t pend = cb.pm_pend_link;
  if (pend != BTM_PM_NO_LINK && pend < BTM_PM_MAX_LINKS && cb.pm_pend_id != BTM_PM_SET_ONLY_ID)
    notify_party(cb.pm_pend_id, btm_cb.acl_cb.acl_db[pend].remote_addr, BTM_PM_STS_ERROR, BTM_DEV_RESET, 0);
  for (tBTM_PM_RCB &reg : cb.pm_reg_db) reg = tBTM_PM_RCB{};
  cb.pm_pend_link = BTM_PM_NO_LINK;
  for (uint8_t xx = 0; xx < BTM_PM_MAX_LINKS; ++xx) stop_mode_change_watch(xx);
}

extern "C" void btm_pm_proc_cmd_status(uint8_t status) {
  tBTM_PM_CB &cb = pm_cb();
  const uint8_t pend = cb.pm_pend_link;
  if (pend >= BTM_PM_MAX_LINKS) return;
  tBTM_PM_MCB &mcb = cb.pm_mode_db[pend];
  uint8_t pm_status = BTM_PM_STS_ERROR;
  if (status == HCI_SUCCESS) {
    // The Mode Change is awaited for at most the command timeout.
    tBTM_PM_WAIT &w = cb.pm_wait[pend];
    stop_mode_change_watch(pend);
    w.old_state = mcb.state;
    w.id = cb.pm_pend_id;
    w.timer.param = BTM_PM_TIMER_MODE_CHANGE + pend;
    w.waiting = 1;
    btu_start_timer(&w.timer, BTU_TTYPE_BTM_ACL, BTM_PM_MODE_CHANGE_TIMEOUT_S);
    mcb.state = BTM_PM_ST_PENDING;
    pm_status = BTM_PM_STS_PENDING;
  }
  notify_party(cb.pm_pend_id, btm_cb.acl_cb.acl_db[pend].remote_addr, pm_status, 0, status);
  cb.pm_pend_link = BTM_PM_NO_LINK;
  // A role switch or key change waiting for the link to become active would
  // wait for ever.
  if (status != HCI_SUCCESS && btm_cb.acl_cb.acl_db[pend].in_use)
    btm_acl_mode_change_failed(&btm_cb.acl_cb.acl_db[pend], status);
  btm_pm_check_stored();
}

extern "C" void btm_pm_mode_change_timeout(uint8_t xx) {
  tBTM_PM_CB &cb = pm_cb();
  if (xx >= BTM_PM_MAX_LINKS || !cb.pm_wait[xx].waiting) return;
  tBTM_PM_WAIT &w = cb.pm_wait[xx];
  w.waiting = 0;
  const tBTM_ACL_LINK &acl = btm_cb.acl_cb.acl_db[xx];
  if (!acl.in_use) return;
  tBTM_PM_MCB &mcb = cb.pm_mode_db[xx];
  BTM_TRACE_WARNING("btm_pm: no Mode Change for handle 0x%x; state %d restored", acl.hci_handle, w.old_state);
  mcb.state = static_cast<uint8_t>((mcb.state & BTM_PM_STORED_MASK) | w.old_state);
  notify_party(w.id, acl.remote_addr, BTM_PM_STS_ERROR, 0, HCI_ERR_UNSPECIFIED);
  release_held_data(acl.remote_addr);
  btm_acl_mode_change_failed(&btm_cb.acl_cb.acl_db[xx], HCI_ERR_UNSPECIFIED);
  // A voice link waiting for the link to become active goes ahead as after
  // a refused Exit Sniff; it would wait for ever otherwise.
  btm_sco_chk_pend_unpark(HCI_ERR_UNSPECIFIED, acl.hci_handle);
  btm_pm_check_stored();
}

extern "C" void btm_pm_proc_mode_change(uint8_t hci_status, uint16_t hci_handle, uint8_t mode, uint16_t interval) {
  const uint8_t xx = btm_handle_to_acl_index(hci_handle);
  if (xx >= MAX_L2CAP_LINKS) return;
  tBTM_ACL_LINK *p = &btm_cb.acl_cb.acl_db[xx];
  if (mode > BTM_PM_MD_PARK) {
    // Not an HCI mode: the change failed, and the link stays as it was.
    BTM_TRACE_WARNING("btm_pm: Mode Change for handle 0x%x with mode %u ignored", hci_handle, mode);
    btm_pm_mode_change_timeout(xx);
    return;
  }

  if (mode == BTM_PM_MD_ACTIVE && !btm_is_sco_active_by_bdaddr(p->remote_addr) && p->restore_pkt_types) {
    BTM_TRACE_DEBUG("btm mode change AFTER unsniffing; hci hdl 0x%x, types 0x%02x/0x%02x", hci_handle,
                    p->pkt_types_mask, p->restore_pkt_types);
    p->pkt_types_mask = p->restore_pkt_types;
    p->restore_pkt_types = 0;
    btsnd_hcic_change_conn_type(p->hci_handle, p->pkt_types_mask);
  }

  tBTM_PM_CB &cb = pm_cb();
  tBTM_PM_MCB &mcb = cb.pm_mode_db[xx];
  stop_mode_change_watch(xx);
  const uint8_t old_state = mcb.state;
  mcb.state = mode;
  mcb.interval = interval;
  BTM_TRACE_DEBUG("btm_pm_proc_mode_change new state:0x%x (old:0x%x)", mode, old_state);

  if (mode == BTM_PM_MD_ACTIVE || mode == BTM_PM_MD_SNIFF) release_held_data(p->remote_addr);

  if (mode == BTM_PM_MD_ACTIVE) {
    // Hold ends by itself: nobody still wants it.
    for (tBTM_PM_SETTINGS &req : mcb.req_mode)
      if (req.mode == BTM_PM_MD_HOLD) req.mode = BTM_PM_MD_ACTIVE;
  }

  if (old_state & BTM_PM_STORED_MASK) {
    btm_pm_snd_md_req(BTM_PM_SET_ONLY_ID, xx, nullptr);
  } else {
    for (uint8_t zz = 0; zz < BTM_PM_MAX_LINKS; ++zz) {
      if (cb.pm_mode_db[zz].chg_ind) {
        btm_pm_snd_md_req(BTM_PM_SET_ONLY_ID, zz, nullptr);
        break;
      }
    }
  }

  for (uint8_t yy = 0; yy < BTM_PM_SET_ONLY_IDX; ++yy) {
    const tBTM_PM_RCB &reg = cb.pm_reg_db[yy];
    if ((reg.mask & BTM_PM_REG_NOTIF) && reg.cback != nullptr) reg.cback(p->remote_addr, mode, interval, hci_status);
  }

  btm_cont_rswitch_or_chglinkkey(p, btm_find_dev(p->remote_addr), hci_status);
}
