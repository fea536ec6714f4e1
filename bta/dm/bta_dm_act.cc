// The device manager's core on the stack task: enable and disable with the
// hardware state machine, the security upcalls, the device list with its
// link events, the role manager and the link policy of the modules.
#include <string.h>

#include <array>
#include <mutex>

#include "btm_acl_int.h"
#include "bta_dm_co.h"
#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "hcidefs.h"
#include "bta_ft_api.h"
#include "bte_main.h"
#include "btm_inq_api.h"
#include "btm_link_api.h"
#include "btm_sec_api.h"
#include "l2c_api.h"

namespace {

constexpr int32_t kDisableConnDownMs = 1000;  // after the last link dropped
constexpr int32_t kDisableDelayMs = 200;      // no link at all
constexpr int32_t kDisableLinksMs = 5000;     // links before the forced removal
// Wait after the links were removed by force; the same timer then runs bta_dm_disable_timer_cback
// a second time with param 1.
constexpr int32_t kDisableSecondTrialMs = 1500;
// Grace period for peers on the role switch blacklist: their switch is put off this long after a
// link change.
constexpr int32_t kSwitchDelayMs = 500;
constexpr uint8_t kSniffSubrFeatureByte = 5;
constexpr uint8_t kSniffSubrFeatureBit = 0x02;
constexpr uint8_t kAmpKeyTypeFirst = 0x80;  // 0x80 and 0x81: keys of another controller
constexpr uint8_t kAmpKeyTypeLast = 0x81;
constexpr uint8_t kIdAvRc = BTA_ID_AV + 1;  // the A/V module's second id
// Taking either of these modes away from a peer also makes the power manager bring it back to
// active, see bta_dm_peer_link_policy.
constexpr uint16_t kSniffOrPark = BTM_LINK_POLICY_SNIFF | BTM_LINK_POLICY_PARK;

// The connected peers of the device list as the stack task last published
// them; read under its own lock, never from the list itself.
struct ConnectedPeers {
  // Guards addr and count together, so a reader cannot pair a new count with old addresses.
  std::mutex mutex;
  std::array<std::array<uint8_t, BD_ADDR_LEN>, BTA_DM_NUM_PEER_DEVICE> addr{};
  // The first `count` rows of addr are valid; the rows after them are zero.
  size_t count = 0;
};
ConnectedPeers g_connected_peers;

// Without a registered callback the event is dropped. The data lives on the stack of the sender,
// so a callback that needs it later has to copy it.
void send(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  if (bta_dm_cb.p_sec_cback != nullptr) bta_dm_cb.p_sec_cback(event, p_data);
}

// Copies a NUL-terminated name into `dst` of `dst_size` bytes: at most
// dst_size - 1 bytes, terminated. A NULL name gives an empty one.
void copy_name(char *dst, size_t dst_size, const uint8_t *p_name) {
  dst[0] = '\0';
  if (p_name == nullptr) return;
  // The bound is tested before the byte is read, so a source without a terminator is not read
  // beyond dst_size - 1 bytes. With dst_size 5 and the name "Speaker", n stops at 4, "Spea" is
  // copied and dst[4] takes the terminator.
  size_t n = 0;
  while (n + 1 < dst_size && p_name[n] != 0) ++n;
  memcpy(dst, p_name, n);
  dst[n] = '\0';
}

// The names of PIN, authorisation and confirmation events: 247 bytes at most.
constexpr size_t kReqNameSize = BD_NAME_LEN;

// A missing class of device becomes all zeros, so the receiver gets a defined value.
void copy_dev_class(BT_DEVICE_CLASS dst, const uint8_t *p_dc) {
  if (p_dc != nullptr)
    memcpy(dst, p_dc, DEV_CLASS_LEN);
  else
    memset(dst, 0, DEV_CLASS_LEN);
}

// Queues a request for the hardware state machine; the outcome comes back later through
// bta_dm_sys_hw_cback. False means that no buffer was available and nothing was sent. The buffer
// belongs to the message system once bta_sys_sendmsg has it.
bool post_sys_hw(uint16_t event) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(BTA_SYS_HW_MSG_SIZE));
  if (p_msg == nullptr) return false;
  p_msg->event = event;
  p_msg->len = sizeof(tBTA_SYS_HW_MODULE);
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  bta_sys_hw_msg_set_module(p_msg, BTA_SYS_HW_BLUETOOTH);
  bta_sys_sendmsg(p_msg);
  return true;
}

// Arms or re-arms a one-shot timer. The entry is stopped before its callback and param are
// rewritten, so starting a running timer replaces the old deadline, which the disable sequence
// relies on.
void start_timer(GKI_TIMER_ENTRY *p_tle, void (*p_cback)(GKI_TIMER_ENTRY *), uintptr_t param, int32_t ms) {
  bta_sys_stop_timer(p_tle);
  p_tle->p_cback = p_cback;
  p_tle->param = param;
  bta_sys_start_timer(p_tle, 0, ms);
}

// The timers embedded in the control blocks leave the list before the
// blocks holding them are zeroed.
void stop_embedded_timers() {
  // Any further timer placed in bta_dm_cb or bta_dm_search_cb has to be stopped here too: a queued
  // entry is linked through its own fields, and zeroing it would break the timer list.
  bta_sys_stop_timer(&bta_dm_cb.signal_strength_timer);
  bta_sys_stop_timer(&bta_dm_cb.disable_timer);
  for (tBTA_PM_TIMER &t : bta_dm_cb.pm_timer) bta_sys_stop_timer(&t.timer);
  bta_sys_stop_timer(&bta_dm_cb.switch_delay_timer);
  bta_sys_stop_timer(&bta_dm_search_cb.search_timer);
}

// Last step of enabling: the name read started on the hardware-on event has been answered, so the
// controller responds and the user can be told. The name itself is not used; the event carries the
// local address.
void bta_dm_local_name_cback(void *) {
  tBTA_DM_SEC data{};
  BTM_GetLocalDeviceAddr(data.enable.bd_addr);
  data.enable.status = BTA_SUCCESS;
  send(BTA_DM_ENABLE_EVT, &data);
}

// Ends a disable whose links did not go away in time. The ordinary way runs through
// bta_dm_disable_conn_down_timer_cback and the hardware-off event, which sends BTA_DM_DISABLE_EVT
// itself.
void bta_dm_disable_complete() {
  bta_dm_cb.disabling = false;
  bta_sys_remove_uuid(UUID_SERVCLASS_PNP_INFORMATION);
  send(BTA_DM_DISABLE_EVT, nullptr);
}

/* ---- Security upcalls ---- */

uint8_t bta_dm_authorize_cback(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name,
                               const char *, uint8_t service_id, bool) {
  // The table maps this layer's service index to the security manager's id, so the reverse mapping
  // is a search. Index 0 is skipped, and reaching BTA_MAX_SERVICE_ID means the id was not found,
  // which refuses the request. The bound is checked first to keep the read inside the table.
  uint8_t index = 1;
  while (index < BTA_MAX_SERVICE_ID && bta_service_id_to_btm_srv_id_lkup_tbl[index] != service_id) ++index;
  if (index == BTA_MAX_SERVICE_ID || bta_dm_cb.p_sec_cback == nullptr) return BTM_NOT_AUTHORIZED;
  tBTA_DM_SEC data{};
  memcpy(data.authorize.bd_addr, bd_addr, BD_ADDR_LEN);
  copy_name(data.authorize.bd_name, kReqNameSize, bd_name);
  copy_dev_class(data.authorize.dev_class, dev_class);
  data.authorize.service = index;
  send(BTA_DM_AUTHORIZE_EVT, &data);
  // Tells the security manager that the answer follows later, once the user has decided.
  return BTM_CMD_STARTED;
}

// The event a PIN or Simple Pairing request waited for its name with.
void bta_dm_pinname_cback(void *p_data) {
  // Rebuilds the event from the fields saved in bta_dm_cb, because the request that started the
  // name fetch has long returned. The result only supplies the name: when it is NULL or failed,
  // the event still goes out, with an empty name.
  const auto *p_result = static_cast<const tBTM_REMOTE_DEV_NAME *>(p_data);
  tBTA_DM_SEC data{};
  // Points at the name field of whichever event is being built, so the copy after the branches
  // serves all three.
  char *p_name;
  if (bta_dm_cb.pin_evt == BTA_DM_PIN_REQ_EVT) {
    memcpy(data.pin_req.bd_addr, bta_dm_cb.pin_bd_addr, BD_ADDR_LEN);
    memcpy(data.pin_req.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
    p_name = data.pin_req.bd_name;
  } else if (bta_dm_cb.pin_evt == BTA_DM_SP_CFM_REQ_EVT) {
    tBTA_DM_SP_CFM_REQ &cfm = data.cfm_req;
    memcpy(cfm.bd_addr, bta_dm_cb.pin_bd_addr, BD_ADDR_LEN);
    memcpy(cfm.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
    cfm.num_val = bta_dm_cb.num_val;
    cfm.just_works = bta_dm_cb.just_works;
    cfm.loc_auth_req = bta_dm_cb.loc_auth_req;
    cfm.rmt_auth_req = bta_dm_cb.rmt_auth_req;
    cfm.loc_io_caps = bta_dm_cb.loc_io_caps;
    cfm.rmt_io_caps = bta_dm_cb.rmt_io_caps;
    p_name = cfm.bd_name;
  } else {
    tBTA_DM_SP_KEY_NOTIF &notif = data.key_notif;
    memcpy(notif.bd_addr, bta_dm_cb.pin_bd_addr, BD_ADDR_LEN);
    memcpy(notif.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
    // num_val holds the passkey here: bta_dm_sp_cback stores it there for notifications, and the
    // comparison number for confirmations.
    notif.passkey = bta_dm_cb.num_val;
    p_name = notif.bd_name;
  }
  if (p_result != nullptr && p_result->status == BTM_SUCCESS)
    copy_name(p_name, kReqNameSize, p_result->remote_bd_name);
  send(bta_dm_cb.pin_evt, &data);
}

// Fetches the peer's name for a request saved in the control block: true
// when the name request started.
bool fetch_name_for(const BD_ADDR bd_addr, const uint8_t *dev_class, tBTA_DM_SEC_EVT event) {
  // The address, class and event are saved before the request starts, since bta_dm_pinname_cback
  // reads them. On false no callback will come, and the caller has to send the event itself.
  memcpy(bta_dm_cb.pin_bd_addr, bd_addr, BD_ADDR_LEN);
  copy_dev_class(bta_dm_cb.pin_dev_class, dev_class);
  bta_dm_cb.pin_evt = event;
  return BTM_ReadRemoteDeviceName(bd_addr, bta_dm_pinname_cback, BT_TRANSPORT_BR_EDR) == BTM_CMD_STARTED;
}

// An empty name counts as unknown, just like a NULL one, and leads to a name request.
bool name_known(const uint8_t *bd_name) { return bd_name != nullptr && bd_name[0] != 0; }

// Asks the user for a PIN. With an unknown name the event waits for the name request; if that
// cannot start, the code goes on and sends it with an empty name, so the peer's request still
// reaches the user.
uint8_t bta_dm_pin_cback(const BD_ADDR bd_addr, const uint8_t *dev_class, const uint8_t *bd_name) {
  if (bta_dm_cb.p_sec_cback == nullptr) return BTM_NOT_AUTHORIZED;
  if (!name_known(bd_name)) {
    if (fetch_name_for(bd_addr, dev_class, BTA_DM_PIN_REQ_EVT)) return BTM_CMD_STARTED;
    APPL_TRACE_WARNING(" bta_dm_pin_cback() -> Failed to start Remote Name Request  ");
  }
  tBTA_DM_SEC data{};
  memcpy(data.pin_req.bd_addr, bd_addr, BD_ADDR_LEN);
  copy_dev_class(data.pin_req.dev_class, dev_class);
  copy_name(data.pin_req.bd_name, kReqNameSize, bd_name);
  send(BTA_DM_PIN_REQ_EVT, &data);
  return BTM_CMD_STARTED;
}

uint8_t bta_dm_new_link_key_cback(const BD_ADDR bd_addr, const uint8_t *, const uint8_t *bd_name,
                                  const uint8_t *key, uint8_t key_type) {
  // Keys of types 0x80 and 0x81 are acknowledged without an event, so the user does not store them
  // as the link key of this peer.
  if (key_type >= kAmpKeyTypeFirst && key_type <= kAmpKeyTypeLast) {
    APPL_TRACE_WARNING(" bta_dm_new_link_key_cback() Received AMP Key??  ");
    return BTM_CMD_STARTED;
  }
  tBTA_DM_SEC data{};
  tBTA_DM_AUTH_CMPL &cmpl = data.auth_cmpl;
  memcpy(cmpl.bd_addr, bd_addr, BD_ADDR_LEN);
  copy_name(cmpl.bd_name, sizeof(cmpl.bd_name), bd_name);
  // A new key is what reports a successful pairing; bta_dm_authentication_complete_cback sends the
  // same event for failures.
  cmpl.key_present = true;
  memcpy(cmpl.key, key, LINK_KEY_LEN);
  cmpl.key_type = key_type;
  cmpl.success = true;
  send(BTA_DM_AUTH_CMPL_EVT, &data);
  return BTM_CMD_STARTED;
}

// No stored key is handed out from here: the request is refused and the key buffer stays
// untouched.
uint8_t bta_dm_link_key_request_cback(const BD_ADDR, uint8_t *) { return BTM_NOT_AUTHORIZED; }

uint8_t bta_dm_authentication_complete_cback(const BD_ADDR bd_addr, const uint8_t *, const uint8_t *bd_name,
                                             uint8_t hci_status) {
  // Success is not reported here, because bta_dm_new_link_key_cback has its own event with the
  // key. From this callback the user hears of failures alone.
  if (hci_status == HCI_SUCCESS) return BTM_SUCCESS;
  // The security record goes at once when no link is up, else it is marked for removal at
  // link-down.
  bta_dm_remove_sec_dev_entry(bd_addr);
  tBTA_DM_SEC data{};
  tBTA_DM_AUTH_CMPL &cmpl = data.auth_cmpl;
  memcpy(cmpl.bd_addr, bd_addr, BD_ADDR_LEN);
  copy_name(cmpl.bd_name, sizeof(cmpl.bd_name), bd_name);
  // The zeroed event already says success false and key_present false, so the HCI code is all that
  // has to be added.
  cmpl.fail_reason = hci_status;
  send(BTA_DM_AUTH_CMPL_EVT, &data);
  return BTM_SUCCESS;
}

void bta_dm_bond_cancel_complete_cback(tBTM_RESULT result) {
  tBTA_DM_SEC data{};
  // The stack's result codes are reduced to two values; anything other than BTM_SUCCESS is a
  // failure.
  data.bond_cancel_cmpl.result = result == BTM_SUCCESS ? BTA_SUCCESS : BTA_FAILURE;
  send(BTA_DM_BOND_CANCEL_CMPL_EVT, &data);
}

// A confirmation or passkey notification: sent with the name when it is
// known, else after the name request (or at once without a name when that
// cannot start).
void send_with_name(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data, char *p_name, const BD_ADDR bd_addr,
                    const uint8_t *dev_class, const uint8_t *bd_name) {
  // p_name has to point into *p_data. When the name is fetched, *p_data is discarded and
  // bta_dm_pinname_cback builds the event anew from bta_dm_cb, so the caller must have saved its
  // values there before calling.
  if (!name_known(bd_name)) {
    if (fetch_name_for(bd_addr, dev_class, event)) return;
    APPL_TRACE_WARNING(" bta_dm_sp_cback() -> Failed to start Remote Name Request  ");
  }
  copy_name(p_name, kReqNameSize, bd_name);
  send(event, p_data);
}

// Handles the Simple Pairing events. The return value steers the security manager: BTM_SUCCESS
// says the answer is already filled in, BTM_CMD_STARTED that it follows or that none is needed,
// BTM_NOT_AUTHORIZED refuses.
uint8_t bta_dm_sp_cback(uint8_t event, void *p_data) {
  APPL_TRACE_EVENT("bta_dm_sp_cback: %d", event);
  if (bta_dm_cb.p_sec_cback == nullptr) return BTM_NOT_AUTHORIZED;
  uint8_t status = BTM_CMD_STARTED;
  tBTA_DM_SEC sec{};
  switch (event) {
    case BTM_SP_IO_REQ_EVT: {
      auto *p = static_cast<tBTM_SP_IO_REQ *>(p_data);
      // The call-out gets pointers into the stack's own structure and can change the capability,
      // out-of-band and authentication values in place, hence the immediate BTM_SUCCESS.
      bta_dm_co_io_req(p->bd_addr, &p->io_cap, &p->oob_data, &p->auth_req, p->is_orig);
      APPL_TRACE_EVENT("io mitm: %d oob_data:%d", p->auth_req, p->oob_data);
      status = BTM_SUCCESS;
      break;
    }
    case BTM_SP_IO_RSP_EVT: {
      auto *p = static_cast<tBTM_SP_IO_RSP *>(p_data);
      bta_dm_co_io_rsp(p->bd_addr, p->io_cap, p->oob_data, p->auth_req);
      break;
    }
    case BTM_SP_CFM_REQ_EVT: {
      const auto *p = static_cast<const tBTM_SP_CFM_REQ *>(p_data);
      tBTA_DM_SP_CFM_REQ &cfm = sec.cfm_req;
      memcpy(cfm.bd_addr, p->bd_addr, BD_ADDR_LEN);
      copy_dev_class(cfm.dev_class, p->dev_class);
      cfm.num_val = p->num_val;
      cfm.just_works = p->just_works != 0;
      cfm.loc_auth_req = p->loc_auth_req;
      cfm.rmt_auth_req = p->rmt_auth_req;
      cfm.loc_io_caps = p->loc_io_caps;
      cfm.rmt_io_caps = p->rmt_io_caps;
      // Second copy of the values for bta_dm_pinname_cback, in case the name has to be fetched
      // first. A field added to the confirmation event needs saving here and restoring there.
      bta_dm_cb.num_val = p->num_val;
      bta_dm_cb.just_works = cfm.just_works;
      bta_dm_cb.loc_auth_req = p->loc_auth_req;
      bta_dm_cb.rmt_auth_req = p->rmt_auth_req;
      bta_dm_cb.loc_io_caps = p->loc_io_caps;
      bta_dm_cb.rmt_io_caps = p->rmt_io_caps;
      send_with_name(BTA_DM_SP_CFM_REQ_EVT, &sec, cfm.bd_name, p->bd_addr, p->dev_class, p->bd_name);
      break;
    }
    case BTM_SP_KEY_NOTIF_EVT: {
      const auto *p = static_cast<const tBTM_SP_KEY_NOTIF *>(p_data);
      tBTA_DM_SP_KEY_NOTIF &notif = sec.key_notif;
      memcpy(notif.bd_addr, p->bd_addr, BD_ADDR_LEN);
      copy_dev_class(notif.dev_class, p->dev_class);
      notif.passkey = p->passkey;
      // Saved before send_with_name, which may return with the event still waiting for the name.
      bta_dm_cb.num_val = p->passkey;
      send_with_name(BTA_DM_SP_KEY_NOTIF_EVT, &sec, notif.bd_name, p->bd_addr, p->dev_class, p->bd_name);
      break;
    }
    case BTM_SP_KEY_REQ_EVT: {
      const auto *p = static_cast<const tBTM_SP_KEY_REQ *>(p_data);
      // The passkey request reuses the layout of the PIN request. It goes out at once with
      // whatever name is known and starts no name request.
      memcpy(sec.pin_req.bd_addr, p->bd_addr, BD_ADDR_LEN);
      copy_dev_class(sec.pin_req.dev_class, p->dev_class);
      copy_name(sec.pin_req.bd_name, kReqNameSize, p->bd_name);
      send(BTA_DM_SP_PASSKEY_REQ_EVT, &sec);
      break;
    }
    case BTM_SP_KEYPRESS_EVT: {
      const auto *p = static_cast<const tBTM_SP_KEYPRESS *>(p_data);
      memcpy(sec.key_press.bd_addr, p->bd_addr, BD_ADDR_LEN);
      sec.key_press.notif_type = p->notif_type;
      send(BTA_DM_SP_KEYPRESS_EVT, &sec);
      break;
    }
    case BTM_SP_COMPLT_EVT:
      break;
    case BTM_SP_UPGRADE_EVT: {
      auto *p = static_cast<tBTM_SP_UPGRADE *>(p_data);
      // The call-out receives the address of the upgrade flag, so its decision goes straight back
      // to the stack.
      bta_dm_co_lk_upgrade(p->bd_addr, &p->upgrade);
      break;
    }
    default:  // the out-of-band events
      status = BTM_NOT_AUTHORIZED;
      break;
  }
  APPL_TRACE_EVENT("dm status: %d", status);
  return status;
}

void bta_dm_recreate_bond_cback(const BD_ADDR bd_addr) {
  tBTA_DM_SEC data{};
  memcpy(data.recreate_bond.bd_addr, bd_addr, BD_ADDR_LEN);
  send(BTA_DM_RECREATE_BOND_EVT, &data);
}

/* ---- Roles ---- */

bool role_switch_blacklisted(const BD_ADDR bd_addr) {
  // Tells whether the peer's controller is listed as one whose role switch has to wait. If its
  // version cannot be read, it counts as not listed and the switch is made without delay.
  uint8_t lmp_version = 0;
  uint16_t manufacturer = 0;
  uint16_t lmp_sub_version = 0;
  if (BTM_ReadRemoteVersion(bd_addr, &lmp_version, &manufacturer, &lmp_sub_version) != BTM_SUCCESS) return false;
  for (const tBTA_DM_LMP_VER_INFO &row : bta_role_switch_blacklist) {
    // All-zero rows are unused places in the table; without this test such a row would match a
    // peer that reports zeros for version and manufacturer.
    if (row.lmp_version == 0 && row.manufacturer == 0 && row.lmp_sub_version == 0) continue;
    // The row's sub-version is a bit mask: all of its bits must be set in the peer's value. A row
    // with 0x2100 matches 0x2104, but not 0x2004, where bit 0x0100 is clear. A row with 0 matches
    // each sub-version of that version and manufacturer.
    if (row.lmp_version == lmp_version && row.manufacturer == manufacturer &&
        (lmp_sub_version & row.lmp_sub_version) == row.lmp_sub_version)
      return true;
  }
  return false;
}

// Row 0 of the role table is a header: its cfg holds the scatternet policy and its app_id the
// number of rows that follow, as bta_dm_rm_cback uses it.
uint8_t scatternet_policy() { return p_bta_dm_rm_cfg[0].cfg; }

}  // namespace

extern "C" {

// The slot order is the security manager's; the abort slot stays empty.
const tBTM_SEC_APP_CBACKS bta_security = {
    bta_dm_authorize_cback,
    bta_dm_pin_cback,
    bta_dm_new_link_key_cback,
    bta_dm_link_key_request_cback,
    bta_dm_authentication_complete_cback,
    nullptr,
    bta_dm_bond_cancel_complete_cback,
    bta_dm_sp_cback,
    bta_dm_recreate_bond_cback,
};

/* ---- Enable and disable ---- */

void bta_dm_enable(tBTA_DM_MSG *p_data) {
  tBTA_DM_SEC_CBACK *p_cback = p_data->enable.p_sec_cback;
  // A second enable leaves the running instance and its callback alone; the failure goes to the
  // new caller's own callback.
  if (bta_dm_cb.is_bta_dm_active) {
    APPL_TRACE_WARNING("bta_dm_enable - device already started by another application");
    if (p_cback != nullptr) {
      tBTA_DM_SEC data{};
      data.enable.status = BTA_FAILURE;
      p_cback(BTA_DM_ENABLE_EVT, &data);
    }
    return;
  }
  // Registration comes before the request is posted, so that the hardware-on event finds its
  // receiver. A NULL callback in the message keeps the one already set.
  bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
  if (p_cback != nullptr) bta_dm_cb.p_sec_cback = p_cback;
  // Set before the hardware is up, so another enable arriving in the meantime is refused.
  bta_dm_cb.is_bta_dm_active = true;
  post_sys_hw(BTA_SYS_API_ENABLE_EVT);
}

void bta_dm_sys_hw_cback(tBTA_SYS_HW_EVT status) {
  switch (status) {
    case BTA_SYS_HW_ON_EVT: {
      // The control block is about to be zeroed; the callback is the one value carried across, and
      // without it the enable event could not be delivered.
      tBTA_DM_SEC_CBACK *p_sec_cback = bta_dm_cb.p_sec_cback;
      stop_embedded_timers();
      memset(&bta_dm_cb, 0, sizeof(bta_dm_cb));
      // The device list is empty after the memset, and the copy read by other threads has to
      // follow it.
      bta_dm_publish_connected_peers();
      bta_dm_cb.is_bta_dm_active = true;
      bta_dm_cb.p_sec_cback = p_sec_cback;
      memset(&bta_dm_search_cb, 0, sizeof(bta_dm_search_cb));
      memset(&bta_dm_conn_srvcs, 0, sizeof(bta_dm_conn_srvcs));
      memset(&bta_dm_di_cb, 0, sizeof(bta_dm_di_cb));
      BTM_SetDeviceClass(p_bta_dm_cfg->dev_cod);
      BTM_SecRegister(&bta_security);
      BTM_SetDefaultLinkSuperTout(p_bta_dm_cfg->link_timeout);
      BTM_WritePageTimeout(p_bta_dm_cfg->page_timeout);
      // The default policy starts from the configuration. It is copied into each newly listed
      // peer, and bta_dm_policy_cback changes it when modules allow or forbid role switches.
      bta_dm_cb.cur_policy = p_bta_dm_cfg->policy_settings;
      BTM_SetDefaultLinkPolicy(bta_dm_cb.cur_policy);
      // From here on link events reach bta_dm_bl_change_cback, which turns them into messages for
      // bta_dm_acl_change.
      BTM_RegBusyLevelNotif(bta_dm_bl_change_cback, nullptr, BTM_BL_UPDATE_MASK | BTM_BL_ROLE_CHG_MASK);
      // Asynchronous: its callback sends BTA_DM_ENABLE_EVT, so the user hears of the enable after
      // the controller's answer and not at this point.
      BTM_ReadLocalDeviceNameFromController(bta_dm_local_name_cback);
      bta_sys_rm_register(bta_dm_rm_cback);
      bta_dm_init_pm();
      bta_sys_policy_register(bta_dm_policy_cback);
      break;
    }
    case BTA_SYS_HW_OFF_EVT:
      // Sent before the memset, which clears the callback pointer.
      send(BTA_DM_DISABLE_EVT, nullptr);
      stop_embedded_timers();
      memset(&bta_dm_cb, 0, sizeof(bta_dm_cb));
      bta_dm_publish_connected_peers();
      bta_sys_hw_unregister(BTA_SYS_HW_BLUETOOTH);
      bta_dm_cb.is_bta_dm_active = false;
      bta_dm_cb.disabling = false;
      break;
    case BTA_SYS_HW_ERROR_EVT:
      // Clearing both flags lets a later enable start afresh. The control block is kept and the
      // user gets no event from here.
      bta_dm_cb.is_bta_dm_active = false;
      bta_dm_cb.disabling = false;
      break;
    default:
      APPL_TRACE_DEBUG(" --- ignored event");
      break;
  }
}

// Starts the shutdown and leaves its end to a timer. With no link the hardware is switched off
// after 200 ms. With links the timer runs for 5000 ms, and bta_dm_acl_change shortens the wait
// when the last one drops.
void bta_dm_disable(tBTA_DM_MSG *) {
  // The all-ones address stands for every link; an idle timeout of 0 lets a link go as soon as
  // nothing uses it.
  static const BD_ADDR kAnyAddress = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  L2CA_SetIdleTimeoutByBdAddr(kAnyAddress, 0, BT_TRANSPORT_BR_EDR);
  L2CA_SetIdleTimeoutByBdAddr(kAnyAddress, 0, BT_TRANSPORT_LE);
  bta_sys_disable(BTA_SYS_HW_BLUETOOTH);
  BTM_SetDiscoverability(0, 0, 0);
  BTM_SetConnectability(0, 0, 0);
  bta_dm_disable_pm();
  if (bta_dm_search_cb.state != BTA_DM_SEARCH_IDLE) bta_dm_search_cancel(nullptr);
  if (bta_dm_di_cb.p_di_db != nullptr) {
    // Cleared before the callback runs, so the discovery is already over from this side. The
    // failed completion event frees a user who would otherwise wait for a result.
    bta_dm_di_cb.p_di_db = nullptr;
    tBTA_DM_SEARCH result{};
    memcpy(result.di_disc.bd_addr, bta_dm_search_cb.peer_bdaddr, BD_ADDR_LEN);
    result.di_disc.result = BTA_FAILURE;
    if (bta_dm_search_cb.p_search_cback != nullptr)
      bta_dm_search_cb.p_search_cback(BTA_DM_DI_DISC_CMPL_EVT, &result);
  }
  // Makes bta_dm_acl_change watch for the last link-down and re-arm disable_timer with the shorter
  // delay.
  bta_dm_cb.disabling = true;
  if (BTM_GetNumAclLinks() != 0) {
    start_timer(&bta_dm_cb.disable_timer, bta_dm_disable_timer_cback, 0, kDisableLinksMs);
  } else {
    APPL_TRACE_WARNING("%s BTA_DISABLE_DELAY set to %d ms", "bta_dm_disable", kDisableDelayMs);
    start_timer(&bta_dm_cb.disable_timer, bta_dm_disable_conn_down_timer_cback, 0, kDisableDelayMs);
  }
}

// param is the trial number. Links that refuse to drop are removed by force after 5000 ms and
// given 1500 ms more, so the disable ends after 6500 ms at the latest on this path. If no link is
// left, or this is the second trial, it completes directly.
void bta_dm_disable_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  APPL_TRACE_EVENT(" bta_dm_disable_timer_cback trial %d ", static_cast<int>(p_tle->param));
  if (BTM_GetNumAclLinks() != 0 && p_tle->param == 0) {
    // Link-downs come back as messages, so the list does not shrink while this loop walks it.
    for (uint8_t i = 0; i < bta_dm_cb.device_list.count; ++i)
      btm_remove_acl(bta_dm_cb.device_list.peer_device[i].peer_bdaddr, BT_TRANSPORT_BR_EDR);
    if (bta_dm_cb.device_list.count != 0) {
      start_timer(&bta_dm_cb.disable_timer, bta_dm_disable_timer_cback, 1, kDisableSecondTrialMs);
      return;
    }
    // Links the list does not know: nothing can be waited for, so the
    // disable ends as the second trial does.
  }
  bta_dm_disable_complete();
}

void bta_dm_disable_conn_down_timer_cback(GKI_TIMER_ENTRY *) {
  bta_dm_disable_pm();
  bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
  // Normally the hardware-off event clears the control block. If the request could not be queued
  // that event will not come, so the flag is cleared here.
  if (!post_sys_hw(BTA_SYS_API_DISABLE_EVT)) bta_dm_cb.disabling = false;
}

/* ---- Simple requests ---- */

void bta_dm_set_dev_name(tBTA_DM_MSG *p_data) {
  BTM_SetLocalDeviceName(p_data->set_name.name);
  // The extended inquiry response carries the device name as well and has to be rebuilt with the
  // new one.
  bta_dm_set_eir(p_data->set_name.name);
}

void bta_dm_set_afhchannels(tBTA_DM_MSG *p_data) {
  BTM_SetAfhChannels(p_data->set_afhchannels.first, p_data->set_afhchannels.last);
}

void bta_dm_vendor_spec_command(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_VENDOR_SPECIFIC_COMMAND &m = p_data->vendor_command;
  BTM_VendorSpecificCommand(m.opcode, m.param_len, m.p_param_buf, m.p_cback);
}

void bta_dm_tx_inqpower(tBTA_DM_MSG *p_data) {
  if (BTM_WriteInquiryTxPower(p_data->tx_inq_pwr.tx_power) == BTM_ILLEGAL_VALUE)
    APPL_TRACE_ERROR("Invalid Inquiry Tx Power: %d", p_data->tx_inq_pwr.tx_power);
}

void bta_dm_confirm(tBTA_DM_MSG *p_data) {
  BTM_ConfirmReqReply(p_data->confirm.accept ? BTM_SUCCESS : BTM_NOT_AUTHORIZED, p_data->confirm.bd_addr);
}

void bta_dm_passkey_cancel(tBTA_DM_MSG *p_data) {
  // Cancelling is a refused passkey reply; the passkey of 0 is a filler beside the refusal.
  BTM_PasskeyReqReply(BTM_NOT_AUTHORIZED, p_data->passkey_cancel.bd_addr, 0);
}

void bta_dm_passkey_reply(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_PASSKEY_REPLY &m = p_data->passkey_reply;
  BTM_PasskeyReqReply(m.accept ? BTM_SUCCESS : BTM_NOT_AUTHORIZED, m.bd_addr, m.passkey);
}

void bta_dm_enable_test_mode(tBTA_DM_MSG *) { BTM_EnableTestMode(); }

// Test mode is left by resetting the controller.
void bta_dm_disable_test_mode(tBTA_DM_MSG *) { BTM_DeviceReset(nullptr, 0); }

void bta_dm_execute_callback(tBTA_DM_MSG *p_data) {
  // Runs a caller's function on the stack task, where it can use the stack's data without a lock.
  if (p_data->exec_cback.p_exec_cback != nullptr) p_data->exec_cback.p_exec_cback(p_data->exec_cback.p_param);
}

void bta_dm_set_afh_channel_assesment(tBTA_DM_MSG *p_data) {
  BTM_SetAfhChannelAssessment(p_data->set_afh_channel_assessment.enable_or_disable);
}

void bta_dm_set_rf_test_mode(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_SET_RF_TEST_MODE &m = p_data->set_rf_test_mode;
  set_rf_test_mode(m.frequency, m.mode, m.power, m.data_type, m.modulation);
}

/* ---- Links ---- */

tBTA_DM_PEER_DEVICE *bta_dm_find_peer_device(const BD_ADDR peer_addr) {
  // The returned pointer leads into the list itself. A link-down moves later entries forward, so
  // it must not be kept beyond the current event.
  for (uint8_t i = 0; i < bta_dm_cb.device_list.count && i < BTA_DM_NUM_PEER_DEVICE; ++i) {
    tBTA_DM_PEER_DEVICE &peer = bta_dm_cb.device_list.peer_device[i];
    if (memcmp(peer.peer_bdaddr, peer_addr, BD_ADDR_LEN) == 0) return &peer;
  }
  return nullptr;
}

// Has to follow each change to the list's membership or to a conn_state, or
// bta_dm_is_peer_connected answers from old data. The copy is built first and the lock taken just
// for the assignment, so readers wait briefly.
void bta_dm_publish_connected_peers(void) {
  std::array<std::array<uint8_t, BD_ADDR_LEN>, BTA_DM_NUM_PEER_DEVICE> addr{};
  size_t count = 0;
  const tBTA_DM_ACTIVE_LINK &list = bta_dm_cb.device_list;
  for (uint8_t i = 0; i < list.count && i < BTA_DM_NUM_PEER_DEVICE; ++i) {
    // Peers being unpaired are left out. With three entries of which the second is unpairing, addr
    // holds the first and third and count is 2.
    if (list.peer_device[i].conn_state != BTA_DM_CONNECTED) continue;
    memcpy(addr[count++].data(), list.peer_device[i].peer_bdaddr, BD_ADDR_LEN);
  }
  std::lock_guard<std::mutex> lock(g_connected_peers.mutex);
  g_connected_peers.addr = addr;
  g_connected_peers.count = count;
}

// Answers from the published copy under its lock, so other threads can call it without touching
// the device list. A NULL address is not connected.
bool bta_dm_is_peer_connected(const BD_ADDR peer_addr) {
  if (peer_addr == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_connected_peers.mutex);
  for (size_t i = 0; i < g_connected_peers.count; ++i)
    if (memcmp(g_connected_peers.addr[i].data(), peer_addr, BD_ADDR_LEN) == 0) return true;
  return false;
}

// Counts open A/V connections, not peers or streams: two entries with BTA_ID_AV give 2, whatever
// their state.
uint8_t bta_dm_get_av_count(void) {
  uint8_t count = 0;
  for (uint8_t i = 0; i < bta_dm_conn_srvcs.count && i < BTA_DM_NUM_CONN_SRVS; ++i)
    if (bta_dm_conn_srvcs.conn_srvc[i].id == BTA_ID_AV) ++count;
  return count;
}

void bta_dm_bl_change_cback(const tBTM_LINK_EVENT *p_data) {
  // The event is copied by value into a message, since the addresses it points to belong to the
  // caller. Without a buffer the event is lost.
  auto *p_msg = static_cast<tBTA_DM_ACL_CHANGE *>(GKI_getbuf(sizeof(tBTA_DM_ACL_CHANGE)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_ACL_CHANGE_EVT;
  p_msg->event = p_data->event;
  switch (p_data->event) {
    case BTM_BL_CONN_EVT:
      // Marks a link-up; a link-down leaves the zero from the memset, and bta_dm_acl_change tells
      // the two apart by this flag.
      p_msg->is_new = true;
      memcpy(p_msg->bd_addr, p_data->conn.p_bda, BD_ADDR_LEN);
      break;
    case BTM_BL_DISCN_EVT:
      memcpy(p_msg->bd_addr, p_data->discn.p_bda, BD_ADDR_LEN);
      break;
    case BTM_BL_UPDATE_EVT:
      p_msg->busy_level = p_data->update.busy_level;
      p_msg->busy_level_flags = p_data->update.busy_level_flags;
      break;
    case BTM_BL_ROLE_CHG_EVT:
      p_msg->new_role = p_data->role_chg.new_role;
      p_msg->hci_status = p_data->role_chg.hci_status;
      memcpy(p_msg->bd_addr, p_data->role_chg.p_bda, BD_ADDR_LEN);
      break;
    case BTM_BL_COLLISION_EVT:
      memcpy(p_msg->bd_addr, p_data->conn_collision.p_bda, BD_ADDR_LEN);
      break;
    default:
      break;
  }
  bta_sys_sendmsg(p_msg);
}

// Applies a link event on the stack task. Busy level, role change and collision are passed on and
// return early; link-up and link-down continue below, where the device list changes.
void bta_dm_acl_change(tBTA_DM_MSG *p_data) {
  const tBTA_DM_ACL_CHANGE &m = p_data->acl_change;
  tBTA_DM_SEC data{};
  switch (m.event) {
    case BTM_BL_UPDATE_EVT:
      data.busy_level.level = m.busy_level;
      data.busy_level.level_flags = m.busy_level_flags;
      send(BTA_DM_BUSY_LEVEL_EVT, &data);
      return;
    case BTM_BL_ROLE_CHG_EVT: {
      tBTA_DM_PEER_DEVICE *p_peer = bta_dm_find_peer_device(m.bd_addr);
      // A role change for a peer not in the list is ignored.
      if (p_peer == nullptr) return;
      APPL_TRACE_DEBUG("bta_dm_acl_change role chg info:x%x new_role:%d dev count:%d", p_peer->info, m.new_role,
                       bta_dm_cb.device_list.count);
      BD_ADDR addr;
      memcpy(addr, m.bd_addr, BD_ADDR_LEN);
      bta_sys_notify_role_chg(addr, m.new_role, m.hci_status);
      memcpy(data.role_chg.bd_addr, m.bd_addr, BD_ADDR_LEN);
      data.role_chg.new_role = m.new_role;
      send(BTA_DM_ROLE_CHG_EVT, &data);
      return;
    }
    case BTM_BL_COLLISION_EVT: {
      BD_ADDR addr;
      memcpy(addr, m.bd_addr, BD_ADDR_LEN);
      bta_sys_notify_collision(addr);
      return;
    }
    default:
      break;
  }

  tBTA_DM_ACTIVE_LINK &list = bta_dm_cb.device_list;
  if (m.is_new) {
    tBTA_DM_PEER_DEVICE *p_peer = bta_dm_find_peer_device(m.bd_addr);
    // A peer that is still listed keeps its entry and link policy, so the list holds no duplicate.
    // A new one is appended with the current default policy.
    if (p_peer == nullptr) {
      if (list.count >= BTA_DM_NUM_PEER_DEVICE) {
        // A lost link-down left a stale entry: the new peer stays unlisted.
        APPL_TRACE_ERROR("bta_dm_acl_change device list full, peer not listed");
      } else {
        p_peer = &list.peer_device[list.count++];
        memcpy(p_peer->peer_bdaddr, m.bd_addr, BD_ADDR_LEN);
        p_peer->link_policy = bta_dm_cb.cur_policy;
      }
    }
    if (p_peer != nullptr) {
      p_peer->conn_state = BTA_DM_CONNECTED;
      p_peer->pref_role = BTA_ANY_ROLE;
      p_peer->info = BTA_DM_DI_NONE;
      const uint8_t *p_local = BTM_ReadLocalFeatures();
      const uint8_t *p_remote = BTM_ReadRemoteFeatures(m.bd_addr);
      // Sniff subrating needs support on both sides. A local byte of 0x02 with a remote byte of
      // 0x00 leaves BTA_DM_DI_NONE; unread features count as no support.
      if (p_local != nullptr && p_remote != nullptr && (p_local[kSniffSubrFeatureByte] & kSniffSubrFeatureBit) &&
          (p_remote[kSniffSubrFeatureByte] & kSniffSubrFeatureBit))
        p_peer->info = BTA_DM_DI_USE_SSR;
      APPL_TRACE_WARNING("info:x%x", p_peer->info);
    }
    // Published before the user is told, so a callback that asks bta_dm_is_peer_connected already
    // finds the peer.
    bta_dm_publish_connected_peers();
    memcpy(data.link_up.bd_addr, m.bd_addr, BD_ADDR_LEN);
    send(BTA_DM_LINK_UP_EVT, &data);
    // true puts off the role switch of blacklisted peers, whose link has only just come up.
    bta_dm_adjust_roles(true);
    return;
  }

  bool is_unpaired = false;
  bool remove_pending = false;
  for (uint8_t i = 0; i < list.count; ++i) {
    tBTA_DM_PEER_DEVICE &peer = list.peer_device[i];
    if (memcmp(peer.peer_bdaddr, m.bd_addr, BD_ADDR_LEN) != 0) continue;
    // The unpairing was waiting for this link to close. The result decides whether
    // BTA_DM_DEV_UNPAIRED_EVT follows the link-down event.
    if (peer.conn_state == BTA_DM_UNPAIRING) is_unpaired = BTM_SecDeleteDevice(m.bd_addr);
    // Read before the shift below, which overwrites this entry.
    remove_pending = peer.remove_dev_pending;
    // Closes the gap and keeps the order: with A, B, C and B gone, C moves to slot 1, count
    // becomes 2 and slot 2 is zeroed.
    for (uint8_t j = i; j + 1 < list.count; ++j) list.peer_device[j] = list.peer_device[j + 1];
    --list.count;
    memset(&list.peer_device[list.count], 0, sizeof(tBTA_DM_PEER_DEVICE));
    break;
  }
  bta_dm_publish_connected_peers();
  // A device search may be holding back until this very peer is gone. It moves on here if its
  // service results are already in; the timer is stopped first so that it cannot also fire for the
  // same wait.
  if (bta_dm_search_cb.wait_disc && memcmp(bta_dm_search_cb.peer_bdaddr, m.bd_addr, BD_ADDR_LEN) == 0) {
    bta_dm_search_cb.wait_disc = false;
    if (bta_dm_search_cb.sdp_results) {
      bta_sys_stop_timer(&bta_dm_search_cb.search_timer);
      bta_dm_discover_next_device();
    }
  }
  // The last link is gone during a disable: this replaces the running 5000 ms timer with a 1000 ms
  // one that switches the hardware off.
  if (bta_dm_cb.disabling && BTM_GetNumAclLinks() == 0)
    start_timer(&bta_dm_cb.disable_timer, bta_dm_disable_conn_down_timer_cback, 0, kDisableConnDownMs);
  // Carries out the removal that bta_dm_remove_sec_dev_entry postponed while the link was up.
  if (remove_pending) BTM_SecDeleteDevice(m.bd_addr);
  memcpy(data.link_down.bd_addr, m.bd_addr, BD_ADDR_LEN);
  data.link_down.status = btm_get_acl_disc_reason_code();
  send(BTA_DM_LINK_DOWN_EVT, &data);
  if (is_unpaired) {
    tBTA_DM_SEC unpaired{};
    memcpy(unpaired.link_down.bd_addr, m.bd_addr, BD_ADDR_LEN);
    send(BTA_DM_DEV_UNPAIRED_EVT, &unpaired);
  }
  bta_dm_adjust_roles(true);
}

void bta_dm_remove_sec_dev_entry(const BD_ADDR remote_bd_addr) {
  // A link on either transport postpones the deletion: the entry is marked and bta_dm_acl_change
  // deletes the record at link-down.
  if (BTM_IsAclConnectionUp(remote_bd_addr, BT_TRANSPORT_LE) ||
      BTM_IsAclConnectionUp(remote_bd_addr, BT_TRANSPORT_BR_EDR)) {
    APPL_TRACE_DEBUG("%s ACL is not down. Schedule for  Dev Removal when ACL closes", __func__);
    tBTA_DM_PEER_DEVICE *p_peer = bta_dm_find_peer_device(remote_bd_addr);
    if (p_peer != nullptr)
      p_peer->remove_dev_pending = true;
    else
      APPL_TRACE_ERROR(" %s Device does not exist in DB", __func__);
  } else {
    BTM_SecDeleteDevice(remote_bd_addr);
  }
}

/* ---- Role manager ---- */

void bta_dm_rm_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR peer_addr) {
  // The address may be NULL for events that concern no particular peer; the steps that need an
  // entry are then skipped.
  tBTA_DM_PEER_DEVICE *p_peer = peer_addr != nullptr ? bta_dm_find_peer_device(peer_addr) : nullptr;
  if (status == BTA_SYS_CONN_OPEN && p_peer != nullptr) {
    // A service opening late must not cancel an unpairing, or the link-down would no longer delete
    // the device.
    if (p_peer->conn_state != BTA_DM_UNPAIRING) {
      p_peer->conn_state = BTA_DM_CONNECTED;
      bta_dm_publish_connected_peers();
    }
    const uint8_t rows = p_bta_dm_rm_cfg[0].app_id;
    // Row 0 is the header, so rows 1 to `rows` are searched and the first match ends the search; a
    // specific app_id therefore has to stand before a BTA_ALL_APP_ID row of the same module. The
    // preferred role is only raised, so the strongest demand among the services stays.
    for (uint8_t j = 1; j <= rows; ++j) {
      const tBTA_DM_RM &row = p_bta_dm_rm_cfg[j];
      if (row.id == id && (row.app_id == BTA_ALL_APP_ID || row.app_id == app_id)) {
        if (row.cfg > p_peer->pref_role) p_peer->pref_role = row.cfg;
        break;
      }
    }
  }
  if (id == BTA_ID_AV || id == kIdAvRc) {
    if (status == BTA_SYS_CONN_BUSY) {
      if (p_peer != nullptr) p_peer->info |= BTA_DM_DI_AV_ACTIVE;
      BTA_FtcSetA2DPState(peer_addr, 1);
      // Both ids of the A/V module set the peer's activity flag, but the count is refreshed for
      // BTA_ID_AV alone. It must be current before bta_dm_adjust_roles below reads it.
      if (id == BTA_ID_AV) bta_dm_cb.cur_av_count = bta_dm_get_av_count();
    } else if (status == BTA_SYS_CONN_IDLE) {
      if (p_peer != nullptr) p_peer->info &= static_cast<uint8_t>(~BTA_DM_DI_AV_ACTIVE);
      BTA_FtcSetA2DPState(peer_addr, 0);
      if (id == BTA_ID_AV) bta_dm_cb.cur_av_count = bta_dm_get_av_count();
    }
    APPL_TRACE_WARNING("bta_dm_rm_cback:%d, status:%d", bta_dm_cb.cur_av_count, status);
  } else if (status == BTA_SYS_CONN_BUSY || status == BTA_SYS_CONN_IDLE) {
    // Activity of other modules has no bearing on the roles.
    return;
  }
  bta_dm_adjust_roles(false);
}

void bta_dm_delay_role_switch_cback(GKI_TIMER_ENTRY *) { bta_dm_adjust_roles(false); }

// Sets the role wanted for new links and asks for master on existing ones where needed. With a
// true argument, blacklisted peers are left for switch_delay_timer, whose callback runs this again
// with false and so switches them.
void bta_dm_adjust_roles(bool delay_role_switch) {
  tBTA_DM_ACTIVE_LINK &list = bta_dm_cb.device_list;
  if (list.count == 0) {
    L2CA_SetDesireRole(BTM_ROLE_SLAVE);
    return;
  }
  bool set_master_role = false;
  const uint8_t policy = scatternet_policy();
  // Master is wanted when scatternet is ruled out, or when A/V is open with more than two links.
  // With cur_av_count 1, three links meet this and two do not.
  if (policy == BTA_DM_NO_SCATTERNET || (bta_dm_cb.cur_av_count != 0 && list.count > 2)) {
    L2CA_SetDesireRole(BTM_ROLE_MASTER);
    set_master_role = true;
  }
  for (uint8_t i = 0; i < list.count; ++i) {
    tBTA_DM_PEER_DEVICE &peer = list.peer_device[i];
    if (peer.conn_state != BTA_DM_CONNECTED) continue;
    if (!set_master_role && peer.pref_role != BTA_ANY_ROLE && policy == BTA_DM_PARTIAL_SCATTERNET) {
      L2CA_SetDesireRole(BTM_ROLE_MASTER);
      set_master_role = true;
    }
    // From three links on, each connected peer is asked to switch. With one or two, only a peer
    // whose service insists on BTA_MASTER_ROLE_ONLY is.
    if (list.count > 2 || peer.pref_role == BTA_MASTER_ROLE_ONLY) {
      if (delay_role_switch && role_switch_blacklisted(peer.peer_bdaddr)) {
        APPL_TRACE_DEBUG("Black list F/W version matches.. Delay Role Switch...");
        start_timer(&bta_dm_cb.switch_delay_timer, bta_dm_delay_role_switch_cback, 0, kSwitchDelayMs);
      } else {
        BTM_SwitchRole(peer.peer_bdaddr, BTM_ROLE_MASTER, nullptr);
      }
    }
  }
  // Decided after the loop, because any peer with a preferred role can still have asked for master
  // under partial scatternet.
  if (!set_master_role) L2CA_SetDesireRole(BTM_ROLE_SLAVE);
}

/* ---- Link policy of the modules ---- */

void bta_dm_peer_link_policy(tBTA_DM_PEER_DEVICE *p_peer, uint16_t policy, bool set) {
  // Adds or removes the given bits and sends the peer's whole policy. Clearing 0x0004 from 0x0007,
  // for example, leaves 0x0003.
  if (set) {
    p_peer->link_policy |= policy;
    BTM_SetLinkPolicy(p_peer->peer_bdaddr, &p_peer->link_policy);
    return;
  }
  p_peer->link_policy &= static_cast<uint16_t>(~policy);
  BTM_SetLinkPolicy(p_peer->peer_bdaddr, &p_peer->link_policy);
  // The peer may be in the mode just forbidden, so it is brought back to active.
  if (policy & kSniffOrPark) bta_dm_pm_active(p_peer->peer_bdaddr);
}

void bta_dm_policy_cback(tBTA_SYS_CONN_STATUS status, uint8_t app_id, uint8_t policy_bits, BD_ADDR peer_addr) {
  const uint16_t policy = policy_bits;
  // Each app_id below 32 has its own bit; larger ones get an empty mask, since shifting a 32-bit
  // value that far is undefined.
  const uint32_t mask = app_id < 32 ? (1u << app_id) : 0;
  tBTA_DM_PEER_DEVICE *p_peer = peer_addr != nullptr ? bta_dm_find_peer_device(peer_addr) : nullptr;
  switch (status) {
    case BTA_SYS_PLCY_SET:
    case BTA_SYS_PLCY_CLR:
      if (p_peer != nullptr) bta_dm_peer_link_policy(p_peer, policy, status == BTA_SYS_PLCY_SET);
      break;
    case BTA_SYS_PLCY_DEF_SET:
      // A set bit means that module forbids role switches, and the default allows them again when
      // no bit is left. If ids 2 and 5 object, the mask is 0x24; after 2 withdraws it is 0x20 and
      // switching stays off, after 5 it is 0 and switching returns.
      bta_dm_cb.role_policy_mask &= ~mask;
      if (bta_dm_cb.role_policy_mask == 0) {
        bta_dm_cb.cur_policy |= BTM_LINK_POLICY_SWITCH;
        BTM_SetDefaultLinkPolicy(bta_dm_cb.cur_policy);
      }
      break;
    case BTA_SYS_PLCY_DEF_CLR:
      bta_dm_cb.role_policy_mask |= mask;
      // One objection is enough to turn role switches off in the default. Peers already listed
      // keep their own link_policy; those listed later copy the new default.
      bta_dm_cb.cur_policy &= static_cast<uint16_t>(~BTM_LINK_POLICY_SWITCH);
      BTM_SetDefaultLinkPolicy(bta_dm_cb.cur_policy);
      break;
    default:
      break;
  }
}

}  // extern "C"
