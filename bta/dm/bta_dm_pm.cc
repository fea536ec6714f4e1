// The device manager's power-mode policy: the profiles' connection events
// (through the system manager's fan-out) become, per ACL link, a wish for
// active, sniff or park after a delay, merged over every service on the
// link and asked of the link manager's power mode manager. Stack task only.
#include <string.h>

#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"

namespace {

// The manufacturer whose controllers up to HCI version 2 lose SCO packets
// in sniff: sniff is left out of the link policy while a SCO link is open.
constexpr uint16_t kScoSniffManufacturer = 15;
// Compared with <=, so HCI versions 0, 1 and 2 qualify and 3 does not.
constexpr uint8_t kScoSniffMaxHciVersion = 2;
// The HID host, which no module of this system is: its links change their
// sniff policy with SCO.
constexpr uint8_t kIdHh = 23;
// These bits record how the link came to sniff: SET while a request of ours is out, INT once sniff
// followed such a request, ACP when it came without one. The code here clears the others before it
// sets one, so at most one of them stands at a time.
constexpr uint8_t kInfoSniffBits = BTA_DM_DI_SET_SNIFF | BTA_DM_DI_INT_SNIFF | BTA_DM_DI_ACP_SNIFF;

bool same_addr(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, BD_ADDR_LEN) == 0; }

// The complement is computed as an int, so the cast brings it back to eight bits; info bits not
// named in `bits` keep their value.
void clear_info(tBTA_DM_PEER_DEVICE *p_dev, uint8_t bits) { p_dev->info &= static_cast<uint8_t>(~bits); }

// The first policy row for the module and app; nullptr when none.
const tBTA_DM_PM_CFG *find_policy_row(uint8_t id, uint8_t app_id) {
  // Row 0 is no policy: its app_id holds the number of rows that follow. With 3 there, rows 1 to 3
  // are searched.
  const uint8_t rows = p_bta_dm_pm_cfg[0].app_id;
  for (uint8_t j = 1; j <= rows; ++j) {
    const tBTA_DM_PM_CFG &row = p_bta_dm_pm_cfg[j];
    // The first match wins, so a row for a particular app must stand before the module's
    // BTA_ALL_APP_ID row, or it is not reached.
    if (row.id == id && (row.app_id == BTA_ALL_APP_ID || row.app_id == app_id)) return &row;
  }
  return nullptr;
}

// Stops the first running timer found for the peer and frees its slot. Having none is a normal
// case and changes nothing.
void bta_dm_pm_stop_timer(const BD_ADDR peer_addr) {
  for (uint8_t i = 0; i < BTA_DM_NUM_PM_TIMER; ++i) {
    tBTA_PM_TIMER &t = bta_dm_cb.pm_timer[i];
    if (t.in_use && same_addr(t.peer_bdaddr, peer_addr)) {
      APPL_TRACE_DEBUG("stop dm_pm_timer:%d", i);
      bta_sys_stop_timer(&t.timer);
      t.in_use = false;
      return;
    }
  }
}

// A delayed mode change for the peer; dropped when all timers are busy.
void bta_dm_pm_start_timer(const BD_ADDR peer_addr, uint16_t timeout_ms) {
  for (uint8_t i = 0; i < BTA_DM_NUM_PM_TIMER; ++i) {
    tBTA_PM_TIMER &t = bta_dm_cb.pm_timer[i];
    if (t.in_use) continue;
    t.in_use = true;
    // The expiry callback gets just the timer entry, so the slot must carry the peer's address for
    // it.
    memcpy(t.peer_bdaddr, peer_addr, BD_ADDR_LEN);
    t.timer.p_cback = bta_dm_pm_timer_cback;
    bta_sys_start_timer(&t.timer, 0, timeout_ms);
    APPL_TRACE_DEBUG("start dm_pm_timer:%d, %d", i, timeout_ms);
    return;
  }
  APPL_TRACE_WARNING("bta_dm_act dm_pm_timer no more");
}

// Sniff with parameter set `index`, unless the link is in sniff already.
void bta_dm_pm_sniff(tBTA_DM_PEER_DEVICE *p_dev, uint8_t index) {
  // The result of the read is not looked at: if the mode is left unwritten, the link counts as
  // active and sniff is asked for.
  uint8_t mode = BTM_PM_MD_ACTIVE;
  BTM_ReadPowerMode(p_dev->peer_bdaddr, &mode);
  APPL_TRACE_DEBUG("bta_dm_pm_sniff cur:%d, idx:%d", mode, index);
  if (mode == BTM_PM_MD_SNIFF) return;
  // A copy, because the force flag below belongs to this one request and must not stay in the
  // shared parameter table.
  tBTM_PM_SETTINGS settings = p_bta_dm_pm_md[index];
  // Sniff entered after our own request before: this request wins over any
  // other party's wish.
  if (p_dev->info & BTA_DM_DI_INT_SNIFF) settings.mode |= BTM_PM_MD_FORCE;
  const tBTM_RESULT status = BTM_SetPowerMode(bta_dm_cb.pm_id, p_dev->peer_bdaddr, &settings);
  if (status == BTM_CMD_STORED || status == BTM_CMD_STARTED) {
    // Stored or started means that the outcome comes later through bta_dm_pm_btm_cback. Until then
    // SET_SNIFF marks the request as ours, and bta_dm_pm_btm_status turns it into INT_SNIFF when
    // sniff is reported.
    clear_info(p_dev, BTA_DM_DI_INT_SNIFF | BTA_DM_DI_ACP_SNIFF);
    p_dev->info |= BTA_DM_DI_SET_SNIFF;
    return;
  }
  if (status == BTM_SUCCESS)
    APPL_TRACE_DEBUG("bta_dm_pm_sniff BTM_SetPowerMode() returns BTM_SUCCESS");
  else
    APPL_TRACE_ERROR("bta_dm_pm_sniff BTM_SetPowerMode() returns ERROR status=%d", status);
  // Nothing is pending after an immediate success or an error, so a later sniff report must not be
  // taken for the answer to this call.
  clear_info(p_dev, kInfoSniffBits);
}

// Merges the wishes of every service on the peer's link and acts on the
// strictest: at once, or after its delay (unless the delay is what ran out).
void bta_dm_pm_set_mode(const BD_ADDR peer_addr, bool timed_out) {
  tBTA_DM_PEER_DEVICE *p_dev = bta_dm_find_peer_device(peer_addr);
  // The link policy, the refused modes and the sniff bits live in the peer record; without one
  // nothing can be decided.
  if (p_dev == nullptr) return;

  tBTA_DM_PM_ACTION pm_action = BTA_DM_PM_NO_ACTION;
  uint16_t timeout = 0;
  uint8_t allowed_modes = 0;
  uint8_t pref_modes = 0;
  // A peer has one entry per service and app, so several may match. The highest power_mode value
  // wins and brings its own timeout; among equal modes the longest timeout counts. Two services
  // wishing the same sniff after 5000 and 7000 ms give 7000, while a higher mode with no delay
  // replaces both and sets the timeout to 0.
  for (uint8_t i = 0; i < bta_dm_conn_srvcs.count; ++i) {
    const tBTA_DM_SRVCS &srvc = bta_dm_conn_srvcs.conn_srvc[i];
    if (!same_addr(srvc.peer_bdaddr, peer_addr)) continue;
    const tBTA_DM_PM_CFG *p_row = find_policy_row(srvc.id, srvc.app_id);
    // The state is the service's last connection event and indexes the action table below, so it
    // must stay under BTA_DM_PM_NUM_EVTS.
    if (p_row == nullptr || srvc.state >= BTA_DM_PM_NUM_EVTS) continue;
    const tBTA_DM_PM_SPEC &spec = p_bta_dm_pm_spec[p_row->spec_idx];
    APPL_TRACE_DEBUG("bta_dm_pm_set_mode: srvcsid: %d, state: %d, j: %d", srvc.id, srvc.state,
                     static_cast<int>(p_row - p_bta_dm_pm_cfg));
    allowed_modes |= spec.allow_mask;
    // A mode the link refused is passed over for the second preference.
    const tBTA_DM_PM_ACTN *p_act = nullptr;
    for (const tBTA_DM_PM_ACTN &pref : spec.actn_tbl[srvc.state]) {
      if ((pref.power_mode & p_dev->pm_mode_failed) == 0) {
        p_act = &pref;
        break;
      }
    }
    // With both preferences refused, the service adds no wish, though its allow mask has already
    // been counted.
    if (p_act == nullptr) continue;
    pref_modes |= p_act->power_mode;
    if (p_act->power_mode > pm_action) {
      pm_action = p_act->power_mode;
      timeout = p_act->timeout;
    } else if (p_act->power_mode == pm_action && p_act->timeout > timeout) {
      timeout = p_act->timeout;
    }
  }

  // allowed_modes is the union of the services' masks, so this applies only when no service on the
  // link permits the winning park or sniff. The choice then falls to a low-power mode that one
  // service allows and one has wished for. It keeps the winner's timeout; if no such mode exists,
  // nothing is asked for.
  if ((pm_action & BTA_DM_PM_PARK_SNIFF) && (pm_action & allowed_modes) == 0) {
    pm_action = allowed_modes & BTA_DM_PM_PARK_SNIFF & pref_modes;
    if (pm_action == BTA_DM_PM_NO_ACTION) timeout = 0;
  }

  // A wish with a delay only starts the timer here. On expiry the merge runs again from the
  // current table with timed_out set and passes this point, so service changes made meanwhile
  // count.
  if (!timed_out && timeout != 0) {
    bta_dm_pm_start_timer(peer_addr, timeout);
    return;
  }

  if (pm_action & BTA_DM_PM_SNIFF) {
    // The policy bit is missing while bta_dm_pm_set_sniff_policy has sniff switched off for SCO;
    // the wish is then dropped, not queued.
    if (p_dev->link_policy & BTM_LINK_POLICY_SNIFF) {
      // Noted before the request, because bta_dm_pm_btm_status turns the attempted mode into a
      // failed one when the link refuses it.
      p_dev->pm_mode_attempted = BTA_DM_PM_SNIFF;
      // The low bits of a sniff action select the parameter set in p_bta_dm_pm_md.
      bta_dm_pm_sniff(p_dev, pm_action & BTA_DM_PM_SNIFF_MASK);
    } else {
      APPL_TRACE_DEBUG("bta_dm_pm_set_mode: Link policy disallows SNIFF, ignore request");
    }
  } else if (pm_action == BTA_DM_PM_PARK) {
    p_dev->pm_mode_attempted = BTA_DM_PM_PARK;
    uint8_t mode = BTM_PM_MD_ACTIVE;
    // An unreadable mode counts as not parked, so the request is still made.
    if (BTM_ReadPowerMode(peer_addr, &mode) != BTM_SUCCESS || mode != BTM_PM_MD_PARK)
      BTM_SetPowerMode(bta_dm_cb.pm_id, peer_addr, &p_bta_dm_pm_md[BTA_DM_PM_PARK_IDX]);
  } else if (pm_action == BTA_DM_PM_ACTIVE) {
    bta_dm_pm_active(peer_addr);
  }
}

// Sniff out of the peer's link policy (the link made active first), or the
// default policy back.
void bta_dm_pm_set_sniff_policy(tBTA_DM_PEER_DEVICE *p_dev, bool disable_sniff) {
  // bta_dm_sco_status_update passes its lookup result on unchecked, so a missing peer must be
  // accepted here.
  if (p_dev == nullptr) return;
  if (disable_sniff) {
    bta_dm_pm_active(p_dev->peer_bdaddr);
    // Built from the device-wide default, not from the peer's present policy: a default of role
    // switch and sniff leaves role switch alone, and a change made earlier for this peer only is
    // not carried over.
    p_dev->link_policy = static_cast<uint16_t>(bta_dm_cb.cur_policy & ~BTM_LINK_POLICY_SNIFF);
  } else {
    p_dev->link_policy = bta_dm_cb.cur_policy;
  }
  BTM_SetLinkPolicy(p_dev->peer_bdaddr, &p_dev->link_policy);
}

// An entry keeps just its last event, so SCO counts as active while an AG entry's latest report is
// SCO open.
bool bta_dm_is_sco_active() {
  bool active = false;
  for (uint8_t i = 0; i < bta_dm_conn_srvcs.count; ++i) {
    const tBTA_DM_SRVCS &srvc = bta_dm_conn_srvcs.conn_srvc[i];
    if (srvc.id == BTA_ID_AG && srvc.state == BTA_SYS_SCO_OPEN) {
      active = true;
      break;
    }
  }
  APPL_TRACE_DEBUG("bta_dm_is_sco_active: SCO active: %d", active);
  return active;
}

// HID links keep sniff out of their policy while SCO is up.
void bta_dm_sco_status_update(bool sco_active) {
  for (uint8_t i = 0; i < bta_dm_conn_srvcs.count; ++i) {
    const tBTA_DM_SRVCS &srvc = bta_dm_conn_srvcs.conn_srvc[i];
    if (srvc.id != kIdHh) continue;
    APPL_TRACE_DEBUG("SCO status change(Active: %d), modify HID link policy. state: %d", sco_active, srvc.state);
    bta_dm_pm_set_sniff_policy(bta_dm_find_peer_device(srvc.peer_bdaddr), sco_active);
    // Sniff wishes were ignored while the policy lacked the bit, so they are merged again now that
    // it is back.
    if (!sco_active) bta_dm_pm_set_mode(srvc.peer_bdaddr, false);
  }
}

// A zeroed GKI message with its event set, or nullptr when no buffer is to be had; the callers
// then drop their report. T must begin with its hdr, since the dispatcher reads the message as a
// BT_HDR.
template <typename T>
T *new_msg(uint16_t event) {
  auto *p_msg = static_cast<T *>(GKI_getbuf(sizeof(T)));
  if (p_msg == nullptr) return nullptr;
  memset(p_msg, 0, sizeof(T));
  p_msg->hdr.event = event;
  return p_msg;
}

}  // namespace

extern "C" {

void bta_dm_init_pm(void) {
  // Emptied before the callbacks are registered, so that the first connection event finds a valid
  // table.
  memset(&bta_dm_conn_srvcs, 0, sizeof(bta_dm_conn_srvcs));
  // A policy table without rows leaves power management off: neither callback is registered.
  if (p_bta_dm_pm_cfg[0].app_id == 0) return;
  bta_sys_pm_register(bta_dm_pm_cback);
  BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &bta_dm_cb.pm_id, bta_dm_pm_btm_cback);
}

void bta_dm_disable_pm(void) {
  // Both sources of new events are cut off before the timers are stopped, so that none of them
  // starts a timer again.
  bta_sys_pm_register(nullptr);
  BTM_PmRegister(BTM_PM_DEREG, &bta_dm_cb.pm_id, nullptr);
  for (uint8_t i = 0; i < BTA_DM_NUM_PM_TIMER; ++i) {
    tBTA_PM_TIMER &t = bta_dm_cb.pm_timer[i];
    if (!t.in_use) continue;
    APPL_TRACE_DEBUG("stop dm_pm_timer:%d", i);
    bta_sys_stop_timer(&t.timer);
    t.in_use = false;
  }
}

void bta_dm_pm_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  APPL_TRACE_DEBUG("bta_dm_pm_cback: st(%d), id(%d), app(%d)", status, id, app_id);
  // The status is used as an index into the action table, so values past its end are turned away
  // along with a missing address.
  if (peer_addr == nullptr || status >= BTA_DM_PM_NUM_EVTS) return;
  const bool sco_event = status == BTA_SYS_SCO_OPEN || status == BTA_SYS_SCO_CLOSE;
  tBTM_LOCAL_VERSION version{};
  const bool version_read = BTM_ReadLocalVersion(&version) == BTM_SUCCESS;
  tBTA_DM_PEER_DEVICE *p_dev = bta_dm_find_peer_device(peer_addr);
  // Placed before the policy lookup, so it also works for a service that reports SCO but has no
  // policy row.
  if (p_dev != nullptr && sco_event && version_read && version.manufacturer == kScoSniffManufacturer &&
      version.hci_version <= kScoSniffMaxHciVersion)
    bta_dm_pm_set_sniff_policy(p_dev, status == BTA_SYS_SCO_OPEN);

  const tBTA_DM_PM_CFG *p_row = find_policy_row(id, app_id);
  if (p_row == nullptr) return;
  // The running delay was worked out from the services' former states. bta_dm_pm_set_mode starts a
  // new one if the merged wish still has a delay.
  bta_dm_pm_stop_timer(peer_addr);
  // The first preference alone decides what becomes of the table entry: no action leaves it as it
  // is, no preference removes it, and another value adds or updates it.
  const tBTA_DM_PM_ACTION action = p_bta_dm_pm_spec[p_row->spec_idx].actn_tbl[status][0].power_mode;
  if (action == BTA_DM_PM_NO_ACTION) return;

  tBTA_DM_CONNECTED_SRVCS &srvcs = bta_dm_conn_srvcs;
  uint8_t i = 0;
  // Id, app and address together make the key; i equals count when no entry has it.
  while (i < srvcs.count && !(srvcs.conn_srvc[i].id == id && srvcs.conn_srvc[i].app_id == app_id &&
                              same_addr(srvcs.conn_srvc[i].peer_bdaddr, peer_addr)))
    ++i;
  if (action == BTA_DM_PM_NO_PREF) {
    if (i == srvcs.count) {
      APPL_TRACE_DEBUG("bta_dm_act no entry for connected service cbs");
      return;
    }
    // Closes the gap so that the used entries stay at the front. Removing entry 0 of 3 moves 1 to
    // 0 and 2 to 1, then count becomes 2 and slot 2 is cleared.
    for (uint8_t j = i; j + 1 < srvcs.count; ++j) srvcs.conn_srvc[j] = srvcs.conn_srvc[j + 1];
    --srvcs.count;
    srvcs.conn_srvc[srvcs.count] = tBTA_DM_SRVCS{};
  } else if (i == srvcs.count) {
    if (srvcs.count == BTA_DM_NUM_CONN_SRVS) {
      APPL_TRACE_WARNING("bta_dm_act no more connected service cbs");
      return;
    }
    tBTA_DM_SRVCS &srvc = srvcs.conn_srvc[srvcs.count++];
    memcpy(srvc.peer_bdaddr, peer_addr, BD_ADDR_LEN);
    srvc.id = id;
    srvc.app_id = app_id;
    srvc.state = status;
    APPL_TRACE_DEBUG("new conn_srvc id:%d, app_id:%d", id, app_id);
  } else {
    srvcs.conn_srvc[i].state = status;
  }

  if (p_dev != nullptr) {
    // A new service event gives modes the link refused earlier another chance.
    p_dev->pm_mode_attempted = 0;
    p_dev->pm_mode_failed = 0;
  }
  if (bta_dm_cb.device_list.count != 0) bta_dm_pm_set_mode(peer_addr, false);

  if (!version_read) return;
  // Unlike the step at the top, this one is for any manufacturer. A HID link opened while SCO is
  // already up is handled too, since no SCO event may follow to take sniff out of its policy.
  if (sco_event)
    bta_dm_sco_status_update(status == BTA_SYS_SCO_OPEN);
  else if (status == BTA_SYS_CONN_OPEN && id == kIdHh && bta_dm_is_sco_active())
    bta_dm_sco_status_update(true);
}

void bta_dm_pm_active(const BD_ADDR peer_addr) {
  tBTM_PM_SETTINGS settings{};
  settings.mode = BTM_PM_MD_ACTIVE;
  BTM_SetPowerMode(bta_dm_cb.pm_id, peer_addr, &settings);
}

// Carries the report over to bta_dm_pm_btm_status as a message, so the reaction, which may ask for
// another mode, runs from the dispatcher and not inside this callback. The address is copied into
// the message.
void bta_dm_pm_btm_cback(const BD_ADDR bd_addr, uint8_t status, uint16_t value, uint8_t hci_status) {
  auto *p_msg = new_msg<tBTA_DM_PM_BTM_STATUS>(BTA_DM_PM_BTM_STATUS_EVT);
  if (p_msg == nullptr) return;
  memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->status = status;
  p_msg->value = value;
  p_msg->hci_status = hci_status;
  bta_sys_sendmsg(p_msg);
}

void bta_dm_pm_btm_status(tBTA_DM_MSG *p_data) {
  const tBTA_DM_PM_BTM_STATUS &m = p_data->pm_status;
  APPL_TRACE_DEBUG("bta_dm_pm_btm_status:%d", m.status);
  tBTA_DM_PEER_DEVICE *p_dev = bta_dm_find_peer_device(m.bd_addr);
  if (p_dev == nullptr) return;
  switch (m.status) {
    case BTM_PM_MD_ACTIVE:
      // Active with an error means that a requested change was refused. Otherwise the link has
      // left its low-power mode, and the merge below starts the services' delays afresh.
      if (m.hci_status != 0) {
        APPL_TRACE_ERROR("bta_dm_pm_btm_status  hci_status=%d", m.hci_status);
        clear_info(p_dev, kInfoSniffBits);
        // The refused mode is not asked for again until a service reports.
        if ((p_dev->pm_mode_attempted & BTA_DM_PM_PARK_SNIFF) == 0) return;
        // With sniff recorded as failed, the next merge skips a service's sniff preference and
        // takes its second one, if that was not refused as well.
        p_dev->pm_mode_failed |= p_dev->pm_mode_attempted & BTA_DM_PM_PARK_SNIFF;
      }
      bta_dm_pm_stop_timer(m.bd_addr);
      bta_dm_pm_set_mode(m.bd_addr, false);
      break;
    case BTM_PM_MD_SNIFF: {
      // The link is already in sniff, so a delayed change still waiting has lost its purpose.
      if (m.hci_status == 0) bta_dm_pm_stop_timer(m.bd_addr);
      const uint8_t who = (p_dev->info & BTA_DM_DI_SET_SNIFF) ? BTA_DM_DI_INT_SNIFF : BTA_DM_DI_ACP_SNIFF;
      clear_info(p_dev, kInfoSniffBits);
      p_dev->info |= who;
      break;
    }
    case BTM_PM_STS_ERROR:
      // Only the pending mark goes; INT and ACP still describe the mode the link is in.
      clear_info(p_dev, BTA_DM_DI_SET_SNIFF);
      break;
    default:
      break;
  }
}

void bta_dm_pm_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  APPL_TRACE_DEBUG("dm_pm_timer expires");
  for (uint8_t i = 0; i < BTA_DM_NUM_PM_TIMER; ++i) {
    tBTA_PM_TIMER &t = bta_dm_cb.pm_timer[i];
    if (!t.in_use || &t.timer != p_tle) continue;
    APPL_TRACE_DEBUG("dm_pm_timer expires %d", i);
    // Freed before the buffer is requested, so a shortage of buffers does not cost a timer slot.
    // The address is still intact for the copy below, as nothing claims the slot in between.
    t.in_use = false;
    auto *p_msg = new_msg<tBTA_DM_PM_TIMER>(BTA_DM_PM_TIMER_EVT);
    if (p_msg == nullptr) return;
    memcpy(p_msg->bd_addr, t.peer_bdaddr, BD_ADDR_LEN);
    bta_sys_sendmsg(p_msg);
    return;
  }
}

void bta_dm_pm_timer(tBTA_DM_MSG *p_data) {
  APPL_TRACE_EVENT("proc dm_pm_timer expires");
  // True makes the merged wish take effect now; with false the same delay would start over and the
  // mode would never change.
  if (bta_dm_cb.device_list.count != 0) bta_dm_pm_set_mode(p_data->pm_timer.bd_addr, true);
}

}  // extern "C"
