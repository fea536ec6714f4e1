// The fan-out of the profiles' connection events to the callbacks the device
// manager and the A/V module register. Stack task; the slots take no lock.
#include "bta_sys_int.h"
#include "btm_api.h"

namespace {

// Passes the connection, SCO, policy, role and EIR events that profiles report to the callbacks
// held in bta_sys_cb. Each register function fills a slot, and the reporting functions pick the
// slots that hear an event and call them directly, before they return. An event whose slot is
// empty is dropped and not replayed, so a listener has to register before the events it needs. The
// peer address passes through as the caller's own pointer, without a copy here.
void notify(tBTA_SYS_CONN_CBACK *p_cback, tBTA_SYS_CONN_STATUS code, uint8_t a, uint8_t b, BD_ADDR peer) {
  if (p_cback != nullptr) p_cback(code, a, b, peer);
}

// The role manager first, then the power manager.
void notify_rm_pm(tBTA_SYS_CONN_STATUS code, uint8_t id, uint8_t app_id, BD_ADDR peer) {
  notify(bta_sys_cb.prm_cb, code, id, app_id, peer);
  notify(bta_sys_cb.ppm_cb, code, id, app_id, peer);
}

}  // namespace

// Each of these slots holds one callback: a second registration replaces the first, and NULL
// switches its events off.
extern "C" void bta_sys_rm_register(tBTA_SYS_CONN_CBACK *p_cback) { bta_sys_cb.prm_cb = p_cback; }
extern "C" void bta_sys_pm_register(tBTA_SYS_CONN_CBACK *p_cback) { bta_sys_cb.ppm_cb = p_cback; }
extern "C" void bta_sys_policy_register(tBTA_SYS_CONN_CBACK *p_cback) { bta_sys_cb.p_policy_cb = p_cback; }
extern "C" void bta_sys_sco_register(tBTA_SYS_CONN_CBACK *p_cback) { bta_sys_cb.p_sco_cb = p_cback; }
extern "C" void bta_sys_role_chg_register(tBTA_SYS_CONN_CBACK *p_cback) { bta_sys_cb.p_role_cb = p_cback; }
extern "C" void bta_sys_eir_register(tBTA_SYS_EIR_CBACK *p_cback) { bta_sys_cb.eir_cb = p_cback; }

// The first pair that is free or already holds the id; a NULL callback keeps
// the id but silences it. With all pairs taken by other ids: ignored.
extern "C" void bta_sys_collision_register(uint8_t bta_id, tBTA_SYS_CONN_CBACK *p_cback) {
  for (int i = 0; i < BTA_COLLISION_MAX; ++i) {
    // No code in this file sets an id back to 0, so used pairs come before free ones and an id
    // finds its own pair first. Id 0 itself means free, and bta_sys_notify_collision passes over
    // it.
    if (bta_sys_cb.colli_reg_id[i] == bta_id || bta_sys_cb.colli_reg_id[i] == 0) {
      bta_sys_cb.colli_reg_id[i] = bta_id;
      bta_sys_cb.colli_reg_cback[i] = p_cback;
      return;
    }
  }
}

extern "C" void bta_sys_notify_collision(BD_ADDR p_bda) {
  // Code, id and app id are all passed as 0; only the address carries information.
  for (int i = 0; i < BTA_COLLISION_MAX; ++i)
    if (bta_sys_cb.colli_reg_id[i] != 0) notify(bta_sys_cb.colli_reg_cback[i], 0, 0, 0, p_bda);
}

extern "C" void bta_sys_conn_open(uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  notify_rm_pm(BTA_SYS_CONN_OPEN, id, app_id, peer_addr);
}
extern "C" void bta_sys_conn_close(uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  notify_rm_pm(BTA_SYS_CONN_CLOSE, id, app_id, peer_addr);
}
extern "C" void bta_sys_idle(uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  notify_rm_pm(BTA_SYS_CONN_IDLE, id, app_id, peer_addr);
}
extern "C" void bta_sys_busy(uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  notify_rm_pm(BTA_SYS_CONN_BUSY, id, app_id, peer_addr);
}

extern "C" void bta_sys_app_open(uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  notify(bta_sys_cb.ppm_cb, BTA_SYS_APP_OPEN, id, app_id, peer_addr);
}
extern "C" void bta_sys_app_close(uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  notify(bta_sys_cb.ppm_cb, BTA_SYS_APP_CLOSE, id, app_id, peer_addr);
}

// The audio gateway's own SCO links reach only the power manager.
extern "C" void bta_sys_sco_open(uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  // For this listener the second argument is a link count, not the profile id: 1 on opening, and
  // on closing whatever BTM_GetNumScoLinks returns at that moment.
  if (id != BTA_ID_AG) notify(bta_sys_cb.p_sco_cb, BTA_SYS_SCO_OPEN, 1, app_id, peer_addr);
  notify(bta_sys_cb.ppm_cb, BTA_SYS_SCO_OPEN, id, app_id, peer_addr);
}
extern "C" void bta_sys_sco_close(uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  if (id != BTA_ID_AG && bta_sys_cb.p_sco_cb != nullptr)
    bta_sys_cb.p_sco_cb(BTA_SYS_SCO_CLOSE, BTM_GetNumScoLinks(), app_id, peer_addr);
  notify(bta_sys_cb.ppm_cb, BTA_SYS_SCO_CLOSE, id, app_id, peer_addr);
}
// Gives the SCO listener the same event as an opening, whichever id asks, and leaves the power
// manager out.
extern "C" void bta_sys_sco_use(uint8_t, uint8_t app_id, BD_ADDR peer_addr) {
  notify(bta_sys_cb.p_sco_cb, BTA_SYS_SCO_OPEN, 1, app_id, peer_addr);
}
extern "C" void bta_sys_sco_unuse(uint8_t, uint8_t app_id, BD_ADDR peer_addr) {
  if (bta_sys_cb.p_sco_cb != nullptr) bta_sys_cb.p_sco_cb(BTA_SYS_SCO_CLOSE, BTM_GetNumScoLinks(), app_id, peer_addr);
}

extern "C" void bta_sys_set_policy(uint8_t id, uint8_t policy, BD_ADDR peer_addr) {
  notify(bta_sys_cb.p_policy_cb, BTA_SYS_PLCY_SET, id, policy, peer_addr);
}
extern "C" void bta_sys_clear_policy(uint8_t id, uint8_t policy, BD_ADDR peer_addr) {
  notify(bta_sys_cb.p_policy_cb, BTA_SYS_PLCY_CLR, id, policy, peer_addr);
}
// A default policy belongs to no peer, so the listener gets a null address and must check the code
// before reading it.
extern "C" void bta_sys_set_default_policy(uint8_t id, uint8_t policy) {
  notify(bta_sys_cb.p_policy_cb, BTA_SYS_PLCY_DEF_SET, id, policy, nullptr);
}
extern "C" void bta_sys_clear_default_policy(uint8_t id, uint8_t policy) {
  notify(bta_sys_cb.p_policy_cb, BTA_SYS_PLCY_DEF_CLR, id, policy, nullptr);
}

// The new role travels in the id argument and the HCI status in the app id argument.
extern "C" void bta_sys_notify_role_chg(BD_ADDR p_bda, uint8_t new_role, uint8_t hci_status) {
  notify(bta_sys_cb.p_role_cb, BTA_SYS_ROLE_CHANGE, new_role, hci_status, p_bda);
}

extern "C" void bta_sys_add_uuid(uint16_t uuid16) {
  if (bta_sys_cb.eir_cb != nullptr) bta_sys_cb.eir_cb(uuid16, true);
}
extern "C" void bta_sys_remove_uuid(uint16_t uuid16) {
  if (bta_sys_cb.eir_cb != nullptr) bta_sys_cb.eir_cb(uuid16, false);
}
