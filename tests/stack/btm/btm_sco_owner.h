// An owner of SCO slots for the link manager's tests: puts the SCO area
// where an event shows (on the stack task) and records what its callbacks
// are told in the HCI stand-in log, in order with the stand-ins' calls.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "btu.h"
#include "hcif_standin_log.h"

namespace qxtest {

inline void sco_owner_connected(uint16_t inx) { hcif_standin_record("sco connected(%u)", inx); }
inline void sco_owner_disconnected(uint16_t inx) { hcif_standin_record("sco disconnected(%u)", inx); }

inline void sco_owner_esco_event(uint8_t event, tBTM_ESCO_EVENT *p) {
  if (event == BTM_ESCO_CONN_REQ_EVT) {
    const tBTM_ESCO_CONN_REQ_EVT_DATA &r = p->conn_evt;
    hcif_standin_record("esco request(%u, %s, class %02x%02x%02x, type %u)", r.sco_inx,
                        hcif_standin_addr(r.bd_addr).c_str(), r.dev_class[0], r.dev_class[1], r.dev_class[2],
                        r.link_type);
    return;
  }
  const tBTM_CHG_ESCO_EVT_DATA &c = p->chg_evt;
  hcif_standin_record("esco changed(%u, %s, status 0x%02x, int %u win %u rx %u tx %u)", c.sco_inx,
                      hcif_standin_addr(c.bd_addr).c_str(), c.hci_status, c.tx_interval, c.retrans_window,
                      c.rx_pkt_len, c.tx_pkt_len);
}

// The emulated controller's synchronous side: HCI 5, eSCO with HV1 and EV3,
// every EDR type forbidden.
constexpr uint16_t kBtvirtScoTypes = 0x03C9;
inline void sco_owner_local_esco() {
  btm_cb.sco_cb.esco_supported = 1;
  btm_cb.devcb.btm_sco_pkt_types_supported = kBtvirtScoTypes;
  btm_cb.devcb.local_version.hci_version = 5;
}

// Nothing the setup sent stays queued or pending.
inline void sco_owner_drop_commands() {
  btu_hcif_flush_cmd_queue();
  btu_cb.hci_cmd_cb.cmd_window = 1;
}

// No slots in use, the defaults set.
inline void sco_owner_fresh() {
  btm_cb.sco_cb = tSCO_CB{};
  btm_sco_init();
}

// A slot of an acceptor listening for `peer`, with the recording callbacks
// (and the eSCO event callback when `esco_events`).
inline uint16_t sco_owner_listen(const uint8_t *peer, bool esco_events = false) {
  sco_owner_local_esco();
  uint16_t inx = BTM_INVALID_SCO_INDEX;
  BTM_CreateSco(peer, false, 0, &inx, sco_owner_connected, sco_owner_disconnected);
  if (esco_events) BTM_RegForEScoEvts(inx, sco_owner_esco_event);
  return inx;
}

// A connected slot of `handle` to `peer` (an incoming link), its callbacks
// recording.
inline uint16_t sco_owner_connected_slot(const uint8_t *peer, uint16_t handle, bool esco_events = false) {
  const uint16_t inx = sco_owner_listen(peer, esco_events);
  tBTM_ESCO_DATA data = {};
  memcpy(data.bd_addr, peer, BD_ADDR_LEN);
  data.link_type = BTM_LINK_TYPE_ESCO;
  btm_sco_connected(0x00, peer, handle, &data);
  hcif_standin_reset();
  return inx;
}

// An ACL link of `acl_handle` to `peer`, then an outgoing (e)SCO request on
// it: BTM_CreateSco's result.
inline tBTM_RESULT sco_owner_originate(const uint8_t *peer, uint16_t acl_handle, uint16_t *p_inx = nullptr) {
  sco_owner_local_esco();
  btm_acl_created(peer, nullptr, nullptr, acl_handle, 0, BT_TRANSPORT_BR_EDR);
  sco_owner_drop_commands();
  uint16_t inx = BTM_INVALID_SCO_INDEX;
  const tBTM_RESULT r = BTM_CreateSco(peer, true, 0, &inx, sco_owner_connected, sco_owner_disconnected);
  if (p_inx != nullptr) *p_inx = inx;
  return r;
}

// What the slots hold: one line per slot with a link.
inline std::vector<std::string> sco_owner_links() {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < BTM_MAX_SCO_LINKS; ++i) {
    tBTM_ESCO_DATA d = {};
    if (BTM_ReadScoHandle(i) == BTM_INVALID_HCI_HANDLE || BTM_ReadEScoLinkParms(i, &d) != BTM_SUCCESS) continue;
    char line[128];
    snprintf(line, sizeof(line), "sco %u: handle 0x%04x %s type %u int %u win %u rx %u tx %u air %u", i,
             BTM_ReadScoHandle(i), hcif_standin_addr(d.bd_addr).c_str(), d.link_type, d.tx_interval,
             d.retrans_window, d.rx_pkt_len, d.tx_pkt_len, d.air_mode);
    out.push_back(line);
  }
  return out;
}

}  // namespace qxtest
