// Owners of the link manager's inquiry and name receivers for the HCI event
// tests: put the inquiry area where an event shows (on the stack task) and
// record what its callbacks are told in the HCI stand-in log.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>

#include "btm_api.h"
#include "btm_int.h"
#include "gki.h"
#include "hcif_standin_log.h"

namespace qxtest {

inline void inq_owner_result(tBTM_INQ_RESULTS *r, uint8_t *p_eir) {
  char eir[24] = "none";
  if (p_eir != nullptr) {
    unsigned sum = 0;
    for (int i = 0; i < BTM_EIR_DATA_LEN; ++i) sum += p_eir[i];
    snprintf(eir, sizeof(eir), "sum 0x%x", sum);
  }
  hcif_standin_record("inquiry result(%s, rep %u, class %02x%02x%02x, clock 0x%04x, rssi %d, eir %s)",
                      hcif_standin_addr(r->remote_bd_addr).c_str(), r->page_scan_rep_mode, r->dev_class[0],
                      r->dev_class[1], r->dev_class[2], r->clock_offset, r->rssi, eir);
}

inline void inq_owner_done(void *p) {
  const auto *d = static_cast<const tBTM_INQUIRY_CMPL *>(p);
  hcif_standin_record("inquiry done(0x%02x, %u)", d->status, d->num_resp);
}

inline void inq_owner_name(void *p) {
  const auto *n = static_cast<const tBTM_REMOTE_DEV_NAME *>(p);
  hcif_standin_record("remote name(%u, %s, %u, \"%s\")", n->status, hcif_standin_addr(n->bd_addr).c_str(), n->length,
                      reinterpret_cast<const char *>(n->remote_bd_name));
}

inline void inq_owner_tx_power(void *p) {
  const auto *t = static_cast<const tBTM_INQ_TXPWR_RESULTS *>(p);
  hcif_standin_record("inquiry tx power(%u, 0x%02x, %d)", t->status, t->hci_status, t->tx_power);
}

// The inquiry area as after a controller reset. A seen-address list left by
// an earlier test belongs to that test's pools, which are gone.
inline void inq_owner_clear() {
  tBTM_INQUIRY_VAR_ST &v = btm_cb.btm_inq_vars;
  memset(&v, 0, sizeof(v));
  v.inq_counter = 1;
}

// A general inquiry runs (its filter set, or still being set).
inline void inq_owner_inquiry_running(uint8_t state = BTM_INQ_ACTIVE_STATE) {
  inq_owner_clear();
  tBTM_INQUIRY_VAR_ST &v = btm_cb.btm_inq_vars;
  v.inq_active = BTM_GENERAL_INQUIRY;
  v.inqparms.mode = BTM_GENERAL_INQUIRY;
  v.inqparms.duration = 8;
  v.state = state;
  v.inqfilt_active = state == BTM_INQ_ACTIVE_STATE ? 0 : 1;
  v.p_inq_results_cb = inq_owner_result;
  v.p_inq_cmpl_cb = inq_owner_done;
}

// An API name request for `bda` is outstanding.
inline void inq_owner_name_pending(const uint8_t *bda) {
  inq_owner_clear();
  tBTM_INQUIRY_VAR_ST &v = btm_cb.btm_inq_vars;
  v.remname_active = 1;
  memcpy(v.remname_bda, bda, BD_ADDR_LEN);
  v.p_remname_cmpl_cb = inq_owner_name;
}

inline void inq_owner_tx_power_pending() {
  inq_owner_clear();
  btm_cb.btm_inq_vars.p_inq_tx_power_cb = inq_owner_tx_power;
}

}  // namespace qxtest
