// Bonding at the HAL: the device manager's pairing events turned into the
// product's bond-state, PIN and SSP requests; the product's create, cancel
// and remove bond, PIN and SSP answers; which link keys are kept; the
// service discovery that ends a bond; the retries after a page timeout; and
// the recreate window for a phone that lost its key. Events run on the BTIF
// task; the HAL calls run on the product's threads and only read pairing_cb
// (the PIN length, and a cancel's clearing of the retries, excepted) and
// post.
#include <string.h>

#include <algorithm>
#include <array>

#include "bt_status.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_dm_int.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_storage.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "btu.h"
#include "gki.h"
#include "hcidefs.h"

extern "C" void btif_dm_create_bond_tmr_handler(GKI_TIMER_ENTRY *p_tle);
extern "C" void btif_dm_cancel_recreate_bond_tmr_handler(GKI_TIMER_ENTRY *p_tle);
extern "C" void btif_dm_bond_retry_tmr_handler(GKI_TIMER_ENTRY *p_tle);

// Stack-task timer entries (type 22: the entry's param is its handler).
GKI_TIMER_ENTRY tle_dm_create_bond = {};
GKI_TIMER_ENTRY tle_dm_cancel_recreate_bond = {};
// The pause before a page-timeout retry, on the stack's quick list.
GKI_TIMER_ENTRY tle_dm_bond_retry = {};

namespace {

constexpr uint32_t kCodUnclassified = 0x1F00;
constexpr uint32_t kCodHidPointing = 0x580;  // under the mask 0x7FF
constexpr uint32_t kCodHidMajor = 0x500;     // under the mask 0x700
constexpr int kDeviceTypeBredr = 1;
constexpr uint8_t kTransportBredr = 1;
constexpr uint32_t kCreateBondDelaySec = 3;
constexpr uint32_t kRecreateWindowSec = 5;
constexpr uint32_t kRetryPauseQuickTicks = 1;  // 100 ms
constexpr uint8_t kMaxPinLen = 16;

constexpr uint8_t kBondTypePersistent = 1;
constexpr uint8_t kBondTypeTemporary = 2;

// Authentication requirement bits of the IO-capability exchange.
constexpr uint8_t kAuthMitm = 0x01;
constexpr uint8_t kAuthBonds = 0x06;
constexpr uint8_t kAuthDedicatedMitm = 0x03;
constexpr uint8_t kAuthGeneralMitm = 0x05;
// IO capabilities.
constexpr uint8_t kIoDisplayOnly = 0;
constexpr uint8_t kIoDisplayYesNo = 1;
constexpr uint8_t kIoNone = 3;
constexpr uint8_t kIoYesNoBit = 0x01;

// SSP request variants of ssp_request_cb.
constexpr int kSspPasskeyConfirmation = 0;
constexpr int kSspPasskeyEntry = 1;
constexpr int kSspConsent = 2;
constexpr int kSspPasskeyNotification = 3;

constexpr uint8_t kHciErrLmpResponseTimeout = 0x22;

// The generic-event codes of the two timers' hand-over to the BTIF task.
constexpr uint16_t kCreateBondTimerEvt = 1;
constexpr uint16_t kCancelRecreateTimerEvt = 2;
constexpr uint16_t kBondRetryTimerEvt = 3;

// A page-timeout retry waits for its pause, for this address; BTIF task
// only. Cleared when the bond ends, so that the pause of an ended bond
// pages nothing, whatever bond runs by the time it is over.
bool g_retry_pending = false;
BD_ADDR g_retry_bd_addr = {};

// Peers that do not take an automatic pairing retry well, by the first three
// address bytes.
constexpr std::array<std::array<uint8_t, 3>, 3> blacklist_pairing_retries = {{
    {0x9C, 0xDF, 0x03},
    {0x38, 0xBC, 0x1A},
    {0x54, 0xDC, 0x1D},
}};

bool same_addr(const BD_ADDR a, const BD_ADDR b) { return memcmp(a, b, BD_ADDR_LEN) == 0; }

bool is_zero_addr(const BD_ADDR a) {
  static const BD_ADDR kZero = {};
  return same_addr(a, kZero);
}

uint32_t bond_state_now() { return __atomic_load_n(&pairing_cb.state, __ATOMIC_ACQUIRE); }

// The page-timeout retries left; a cancel on the product's thread clears
// them while the BTIF task may be taking one.
uint8_t retries_left() { return __atomic_load_n(&pairing_cb.timeout_retries, __ATOMIC_ACQUIRE); }
void set_retries(uint8_t n) { __atomic_store_n(&pairing_cb.timeout_retries, n, __ATOMIC_RELEASE); }
// Takes one retry; false when none is left.
bool take_retry() {
  uint8_t left = retries_left();
  while (left > 0 && !__atomic_compare_exchange_n(&pairing_cb.timeout_retries, &left, static_cast<uint8_t>(left - 1),
                                                  false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  return left > 0;
}

// The address being bonded, or false when no bond runs; for the HAL calls on
// the product's threads.
bool bonding_with(const BD_ADDR bd_addr) {
  return bond_state_now() == BT_BOND_STATE_BONDING && same_addr(bd_addr, pairing_cb.bd_addr);
}

// What the key-storage rule keeps whatever the bond type: legacy keys
// (combination, local unit, remote unit), authenticated keys, changed
// combination keys and authenticated P-256 keys.
bool key_type_always_kept(uint8_t key_type) {
  return key_type <= 2 || key_type == 5 || key_type == 6 || key_type == 8;
}

void remove_stored_bond(const BD_ADDR bd_addr) {
  BD_ADDR addr;
  memcpy(addr, bd_addr, BD_ADDR_LEN);
  btif_storage_remove_bonded_device(addr);
}

uint32_t reported_cod(const BT_DEVICE_CLASS dev_class) {
  const uint32_t cod = devclass2uint(dev_class);
  if (cod != 0) return cod;
  BTIF_TRACE_DEBUG("%s():cod is 0, set as unclassified", __func__);
  return kCodUnclassified;
}

void copy_name(bt_bdname_t *dest, const char *src) {
  memset(dest, 0, sizeof(*dest));
  const size_t len = strnlen(src, BTIF_MAX_NAME_LEN);
  memcpy(dest->name, src, len);
}

// The peer's name, class and type stored and reported, as every pairing
// request does first.
void update_properties(BD_ADDR bd_addr, const char *bd_name, const BT_DEVICE_CLASS dev_class) {
  int dev_type = 0;
  if (!btif_get_device_type(bd_addr, &dev_type)) dev_type = kDeviceTypeBredr;
  bt_bdname_t name;
  copy_name(&name, bd_name);
  btif_update_remote_properties(bd_addr, name.name, dev_class, dev_type);
}

void timer_reset(GKI_TIMER_ENTRY *p_tle, tBTU_TIMER_FUNC handler) {
  btu_stop_timer(p_tle);
  *p_tle = GKI_TIMER_ENTRY{};
  p_tle->param = reinterpret_cast<uintptr_t>(handler);
}

void timer_start(GKI_TIMER_ENTRY *p_tle, tBTU_TIMER_FUNC handler, uint32_t seconds) {
  p_tle->param = reinterpret_cast<uintptr_t>(handler);
  btu_start_timer(p_tle, BTU_TTYPE_USER_FUNC, seconds);
}

void timer_start_quick(GKI_TIMER_ENTRY *p_tle, tBTU_TIMER_FUNC handler, uint32_t ticks) {
  p_tle->param = reinterpret_cast<uintptr_t>(handler);
  btu_start_quick_timer(p_tle, BTU_TTYPE_USER_FUNC, ticks);
}

// The bond's record goes: the bond ended, or the adapter came up.
void clear_bond_record() {
  memset(&pairing_cb, 0, sizeof(pairing_cb));
  g_retry_pending = false;
}

/* ---- Pairing events ---- */

void on_pin_request(tBTA_DM_PIN_REQ &req) {
  update_properties(req.bd_addr, req.bd_name, req.dev_class);
  btif_dm_bond_state_changed(BT_STATUS_SUCCESS, req.bd_addr, BT_BOND_STATE_BONDING);
  bt_bdname_t name;
  copy_name(&name, req.bd_name);
  HAL_CBACK(pin_request_cb, req.bd_addr, &name, reported_cod(req.dev_class), 0);
}

void on_ssp_confirm_request(tBTA_DM_SP_CFM_REQ &req) {
  const bool is_incoming = pairing_cb.state != BT_BOND_STATE_BONDING;
  update_properties(req.bd_addr, req.bd_name, req.dev_class);
  btif_dm_bond_state_changed(BT_STATUS_SUCCESS, req.bd_addr, BT_BOND_STATE_BONDING);
  const bool bonding_asked = (req.loc_auth_req & kAuthBonds) != 0 || (req.rmt_auth_req & kAuthBonds) != 0;
  pairing_cb.bond_type = req.just_works && !bonding_asked && !check_cod(req.bd_addr, kCodHidPointing)
                             ? kBondTypeTemporary
                             : kBondTypePersistent;
  pairing_cb.is_ssp = 1;
  if (req.just_works) {
    const bool consent_needed = is_incoming && pairing_cb.bond_type == kBondTypePersistent &&
                                req.loc_io_caps == kIoDisplayYesNo &&
                                (req.rmt_io_caps == kIoDisplayOnly || req.rmt_io_caps == kIoNone);
    if (!consent_needed) {
      BTIF_TRACE_EVENT("%s: Auto-accept JustWorks pairing", __func__);
      btif_dm_ssp_reply(req.bd_addr, kSspConsent, 1, 0);
      return;
    }
    BTIF_TRACE_EVENT("%s: User consent needed for incoming pairing request. loc_io_caps: %d, rmt_io_caps: %d",
                     __func__, req.loc_io_caps, req.rmt_io_caps);
  }
  pairing_cb.sdp_attempts = 0;
  bt_bdname_t name;
  copy_name(&name, req.bd_name);
  HAL_CBACK(ssp_request_cb, req.bd_addr, &name, reported_cod(req.dev_class),
            req.just_works ? kSspConsent : kSspPasskeyConfirmation, req.num_val);
}

// A passkey shown here (notification) or to be typed here (entry).
void on_ssp_passkey(BD_ADDR bd_addr, const char *bd_name, const BT_DEVICE_CLASS dev_class, int variant,
                    uint32_t passkey) {
  update_properties(bd_addr, bd_name, dev_class);
  btif_dm_bond_state_changed(BT_STATUS_SUCCESS, bd_addr, BT_BOND_STATE_BONDING);
  pairing_cb.is_ssp = 1;
  bt_bdname_t name;
  copy_name(&name, bd_name);
  HAL_CBACK(ssp_request_cb, bd_addr, &name, reported_cod(dev_class), variant, passkey);
}

// The status a failed authentication is reported with, by HCI reason, after
// what the reason asks for is done; false when a retry was started instead.
bool auth_failure_status(BD_ADDR bd_addr, uint8_t reason, int *status) {
  switch (reason) {
    case HCI_ERR_PAGE_TIMEOUT:
      if (retries_left() > 0) {
        // The bond pages again after a pause, unless it ended or was
        // cancelled meanwhile (bond_timer_evt).
        BTIF_TRACE_WARNING("%s() - Pairing timeout; retrying (%d) ...", __func__, retries_left());
        g_retry_pending = true;
        memcpy(g_retry_bd_addr, bd_addr, BD_ADDR_LEN);
        timer_start_quick(&tle_dm_bond_retry, btif_dm_bond_retry_tmr_handler, kRetryPauseQuickTicks);
        return false;
      }
      remove_stored_bond(bd_addr);
      *status = BT_STATUS_RMT_DEV_DOWN;
      return true;
    case HCI_ERR_CONNECTION_TOUT:
      *status = BT_STATUS_RMT_DEV_DOWN;
      return true;
    case HCI_ERR_AUTH_FAILURE:
      remove_stored_bond(bd_addr);
      *status = BT_STATUS_AUTH_FAILURE;
      return true;
    case HCI_ERR_KEY_MISSING:
      remove_stored_bond(bd_addr);
      *status = BT_STATUS_FAIL;
      return true;
    case HCI_ERR_HOST_TIMEOUT:
      BTA_DmCloseACL(bd_addr, true, kTransportBredr);
      *status = BT_STATUS_HOST_TIMEOUT;
      return true;
    case HCI_ERR_PAIRING_NOT_ALLOWED:
      *status = BT_STATUS_AUTH_REJECTED;
      return true;
    case kHciErrLmpResponseTimeout:
      *status = BT_STATUS_AUTH_FAILURE;
      return true;
    default:
      *status = BT_STATUS_FAIL;
      return true;
  }
}

// Keeps the new key when the key-storage rule says so; false when the bond
// was temporary and has been reported over.
bool keep_link_key(tBTA_DM_AUTH_CMPL &a) {
  if (key_type_always_kept(a.key_type) || pairing_cb.bond_type == kBondTypePersistent) {
    BTIF_TRACE_DEBUG("%s: Storing link key. key_type=0x%x, bond_type=%d", __func__, a.key_type, pairing_cb.bond_type);
    const uint8_t pin_len = __atomic_load_n(&pairing_cb.pin_code_len, __ATOMIC_ACQUIRE);
    const int status = btif_storage_add_bonded_device(a.bd_addr, a.key, a.key_type, pin_len);
    BTIF_DM_CHECK(status, "storing link key failed");
    a.bd_name[BD_NAME_LEN] = '\0';
    const size_t len = strlen(a.bd_name);
    if (len > 0) {
      BTIF_TRACE_DEBUG("Storing bonding name %s", a.bd_name);
      bt_prop_record_t prop{BT_PROPERTY_BDNAME, static_cast<int>(len), a.bd_name};
      const int name_status = btif_storage_set_remote_device_property(a.bd_addr, &prop);
      BTIF_DM_CHECK(name_status, "failed to save remote device name");
    }
    return true;
  }
  BTIF_TRACE_DEBUG("%s: Temporary key. Not storing. key_type=0x%x, bond_type=%d", __func__, a.key_type,
                   pairing_cb.bond_type);
  if (pairing_cb.bond_type != kBondTypeTemporary) return true;
  BTIF_TRACE_DEBUG("%s: sending BT_BOND_STATE_NONE for Temp pairing", __func__);
  remove_stored_bond(a.bd_addr);
  btif_dm_bond_state_changed(BT_STATUS_SUCCESS, a.bd_addr, BT_BOND_STATE_NONE);
  return false;
}

// The UUID list a skipped HID peer is reported with: the HID service.
void report_hid_uuid(BD_ADDR bd_addr) {
  constexpr uint16_t kHidServiceUuid = 0x1124;
  bt_uuid128_t uuid;
  uuid16_to_uuid128(kHidServiceUuid, &uuid);
  bt_prop_record_t prop{BT_PROPERTY_UUIDS, sizeof(uuid.uu), uuid.uu};
  HAL_CBACK(remote_device_properties_cb, BT_STATUS_SUCCESS, bd_addr, 1, &prop);
}

void on_auth_complete(tBTA_DM_AUTH_CMPL &a) {
  if (a.success && a.key_present && !keep_link_key(a)) return;
  char bdstr[BD_ADDR_STR_SIZE];
  if (!same_addr(a.bd_addr, pairing_cb.bd_addr)) {
    BTIF_TRACE_DEBUG("%s skipping SDP since we did not initiate pairing to %s.", __func__, bd2str(a.bd_addr, bdstr));
    // A peer that lost its key fails to authenticate: its stale bond goes,
    // so that it can bond again.
    if (is_zero_addr(pairing_cb.bd_addr) && !a.success && a.fail_reason == HCI_ERR_AUTH_FAILURE) {
      remove_stored_bond(a.bd_addr);
      btif_dm_bond_state_changed(BT_STATUS_SUCCESS, a.bd_addr, BT_BOND_STATE_NONE);
    }
    return;
  }
  if (a.success) {
    set_retries(0);
    pairing_cb.paired = 1;
    if (check_sdp_bl(a.bd_addr) && check_cod_hid(a.bd_addr, kCodHidMajor)) {
      BTIF_TRACE_WARNING("%s:skip SDP", __func__);
      if (!pairing_cb.is_local_initiated) {
        btif_dm_bond_state_changed(BT_STATUS_SUCCESS, a.bd_addr, BT_BOND_STATE_BONDED);
        BTIF_TRACE_DEBUG("%s: Incoming HID Connection", __func__);
        report_hid_uuid(a.bd_addr);
        return;
      }
    }
    pairing_cb.sdp_attempts = 1;
    BTA_DmSearchCancel();
    btif_dm_get_remote_services(a.bd_addr);
    btif_get_adapter_property(BT_PROPERTY_ADAPTER_BONDED_DEVICES);
    return;
  }
  BTIF_TRACE_WARNING(" %s() Authentication fail reason %x", __func__, a.fail_reason);
  int status = BT_STATUS_FAIL;
  if (!auth_failure_status(a.bd_addr, a.fail_reason, &status)) return;
  if (check_cod(a.bd_addr, kCodHidPointing)) {
    BTIF_TRACE_DEBUG("%s(): removing hid pointing device from nvram", __func__);
    remove_stored_bond(a.bd_addr);
  }
  btif_dm_bond_state_changed(status, a.bd_addr, BT_BOND_STATE_NONE);
}

void on_bond_cancel_complete(const tBTA_DM_BOND_CANCEL_CMPL &c) {
  if (pairing_cb.state != BT_BOND_STATE_BONDING) return;
  BD_ADDR addr;
  memcpy(addr, pairing_cb.bd_addr, BD_ADDR_LEN);
  btif_dm_bond_state_changed(c.result, addr, BT_BOND_STATE_NONE);
}

void on_unpaired(tBTA_DM_LINK_DOWN &u) {
  btif_hd_remove_device(u.bd_addr);
  btif_storage_remove_bonded_device(u.bd_addr);
  btif_dm_bond_state_changed(BT_STATUS_SUCCESS, u.bd_addr, BT_BOND_STATE_NONE);
}

void on_recreate_bond(const tBTA_DM_RECREATE_BOND &r) {
  BTIF_TRACE_DEBUG("BTA_DM_RECREATE_BOND_EVT");
  if (pairing_cb.recreate_flag != 0) return;
  pairing_cb.recreate_flag = 1;
  timer_start(&tle_dm_cancel_recreate_bond, btif_dm_cancel_recreate_bond_tmr_handler, kRecreateWindowSec);
  memcpy(pairing_cb.recreate_bd_addr, r.bd_addr, BD_ADDR_LEN);
}

// The timers' expiries, on the BTIF task where pairing_cb lives.
void bond_timer_evt(uint16_t event, char *) {
  if (event == kCancelRecreateTimerEvt) {
    pairing_cb.recreate_flag = 0;
    return;
  }
  if (event == kBondRetryTimerEvt) {
    // Only the bond that waited, still under way and not cancelled, pages
    // again.
    const bool pending = g_retry_pending;
    g_retry_pending = false;
    if (!pending || pairing_cb.state != BT_BOND_STATE_BONDING || !same_addr(g_retry_bd_addr, pairing_cb.bd_addr) ||
        !take_retry())
      return;
    btif_dm_cb_create_bond(g_retry_bd_addr, 0);
    return;
  }
  if (pairing_cb.recreate_flag != 0 && !is_zero_addr(pairing_cb.recreate_bd_addr)) {
    BD_ADDR addr;
    memcpy(addr, pairing_cb.recreate_bd_addr, BD_ADDR_LEN);
    btif_dm_create_bond(addr, kTransportBredr);
  }
  pairing_cb.recreate_flag = 0;
}

}  // namespace

/* ---- Bond state ---- */

void btif_dm_bond_state_changed(int status, const BD_ADDR bd_addr, uint32_t state) {
  if (state == BT_BOND_STATE_BONDING && pairing_cb.state == BT_BOND_STATE_BONDING) return;
  const bool recorded = same_addr(bd_addr, pairing_cb.bd_addr);
  if (state == BT_BOND_STATE_NONE && pairing_cb.state == BT_BOND_STATE_BONDING && recorded)
    btif_queue_skip_advance(bd_addr, 0);
  const uint32_t reported = pairing_cb.bond_type == kBondTypeTemporary ? BT_BOND_STATE_NONE : state;
  BTIF_TRACE_DEBUG("%s: state=%u prev_state=%u", __func__, state, pairing_cb.state);
  BD_ADDR addr;
  memcpy(addr, bd_addr, BD_ADDR_LEN);
  HAL_CBACK(bond_state_changed_cb, status, addr, static_cast<int>(reported), pairing_cb.is_local_initiated);
  if (reported == BT_BOND_STATE_BONDING) {
    memcpy(pairing_cb.bd_addr, bd_addr, BD_ADDR_LEN);
    __atomic_store_n(&pairing_cb.state, BT_BOND_STATE_BONDING, __ATOMIC_RELEASE);
    return;
  }
  char bdstr[BD_ADDR_STR_SIZE];
  if (!recorded) {
    BTIF_TRACE_DEBUG("%s maybe unpair other remote %s.", __func__, bd2str(bd_addr, bdstr));
    return;
  }
  // A NONE (a cancel, a removal, a failure) ends the attempt even while its
  // discovery runs: nothing of it is left to report BONDED later.
  if (pairing_cb.sdp_attempts != 0 && state != BT_BOND_STATE_NONE) {
    BTIF_TRACE_DEBUG("%s: BR-EDR service discovery active", __func__);
    return;
  }
  clear_bond_record();
}

/* ---- What device management's own events do to a bond ---- */

void btif_dm_bond_timers_reset() {
  timer_reset(&tle_dm_create_bond, btif_dm_create_bond_tmr_handler);
  timer_reset(&tle_dm_cancel_recreate_bond, btif_dm_cancel_recreate_bond_tmr_handler);
  btu_stop_quick_timer(&tle_dm_bond_retry);
  tle_dm_bond_retry = GKI_TIMER_ENTRY{};
  g_retry_pending = false;
}

void btif_dm_bond_remove_requested(const BD_ADDR bd_addr) {
  if (pairing_cb.state != BT_BOND_STATE_BONDING || !same_addr(bd_addr, pairing_cb.bd_addr)) return;
  // The removal's NONE ends the bond; until it comes, neither the link drop
  // the removal causes nor a late discovery result reports it BONDED, and
  // no retry pages the device again.
  pairing_cb.sdp_attempts = 0;
  set_retries(0);
}

void btif_dm_bond_link_up() {
  if (pairing_cb.recreate_flag == 0) return;
  btu_stop_timer(&tle_dm_create_bond);
  pairing_cb.recreate_flag = 0;
}

void btif_dm_bond_link_down_before(const BD_ADDR) {
  if (pairing_cb.recreate_flag == 0) return;
  timer_start(&tle_dm_create_bond, btif_dm_create_bond_tmr_handler, kCreateBondDelaySec);
}

namespace {

// The discovery counted for the bond ended (with a result or with the
// link): true when the bond is to be reported BONDED, which only this
// attempt's successful pairing allows; a discovery that ended before that
// leaves the bond to end by the pairing's own result.
bool bond_discovery_ended(const BD_ADDR bd_addr) {
  if (pairing_cb.state != BT_BOND_STATE_BONDING || pairing_cb.sdp_attempts == 0 ||
      !same_addr(bd_addr, pairing_cb.bd_addr))
    return false;
  pairing_cb.sdp_attempts = 0;
  if (pairing_cb.paired != 0) return true;
  BTIF_TRACE_DEBUG("%s: discovery ended before the pairing did", __func__);
  return false;
}

}  // namespace

void btif_dm_bond_link_down_after(const BD_ADDR bd_addr) {
  if (!bond_discovery_ended(bd_addr)) return;
  BTIF_TRACE_WARNING("%s Remote Service SDP fail. Call bond_state_changed_cb BONDED", __func__);
  btif_dm_bond_state_changed(BT_STATUS_SUCCESS, bd_addr, BT_BOND_STATE_BONDED);
}

bool btif_dm_bond_retry_discovery(const tBTA_DM_DISC_RES &result) {
  // Only the peer being bonded: a retry marks the bond's own discovery as
  // running, which another peer's result must not leave behind. A bond
  // whose pairing is over (its removal under way) discovers nothing more.
  if (result.result == BTA_SUCCESS || pairing_cb.state != BT_BOND_STATE_BONDING || pairing_cb.sdp_attempts != 0 ||
      pairing_cb.paired != 0 || !same_addr(result.bd_addr, pairing_cb.bd_addr))
    return false;
  BTIF_TRACE_WARNING("%s:SDP failed after bonding re-attempting", __func__);
  pairing_cb.sdp_attempts = 1;
  BD_ADDR addr;
  memcpy(addr, result.bd_addr, BD_ADDR_LEN);
  btif_dm_get_remote_services(addr);
  return true;
}

void btif_dm_bond_discovery_done(const BD_ADDR bd_addr) {
  if (!bond_discovery_ended(bd_addr)) return;
  BTIF_TRACE_DEBUG("%s Remote Service SDP done. Call bond_state_changed_cb BONDED", __func__);
  btif_dm_bond_state_changed(BT_STATUS_SUCCESS, bd_addr, BT_BOND_STATE_BONDED);
}

/* ---- Events on the BTIF task ---- */

extern "C" void btif_dm_sec_evt(uint16_t event, tBTA_DM_SEC *p_data) {
  switch (event) {
    case BTA_DM_PIN_REQ_EVT:
      on_pin_request(p_data->pin_req);
      break;
    case BTA_DM_AUTH_CMPL_EVT:
      on_auth_complete(p_data->auth_cmpl);
      break;
    case BTA_DM_BOND_CANCEL_CMPL_EVT:
      on_bond_cancel_complete(p_data->bond_cancel_cmpl);
      break;
    case BTA_DM_SP_CFM_REQ_EVT:
      on_ssp_confirm_request(p_data->cfm_req);
      break;
    case BTA_DM_SP_KEY_NOTIF_EVT: {
      BTIF_TRACE_DEBUG("%s", "btif_dm_ssp_key_notif_evt");
      tBTA_DM_SP_KEY_NOTIF &n = p_data->key_notif;
      on_ssp_passkey(n.bd_addr, n.bd_name, n.dev_class, kSspPasskeyNotification, n.passkey);
      break;
    }
    case BTA_DM_SP_PASSKEY_REQ_EVT: {
      BTIF_TRACE_DEBUG("%s", "btif_dm_ssp_key_request_evt");
      tBTA_DM_PIN_REQ &r = p_data->pin_req;
      on_ssp_passkey(r.bd_addr, r.bd_name, r.dev_class, kSspPasskeyEntry, 0);
      break;
    }
    case BTA_DM_DEV_UNPAIRED_EVT:
      on_unpaired(p_data->link_down);
      break;
    case BTA_DM_RECREATE_BOND_EVT:
      on_recreate_bond(p_data->recreate_bond);
      break;
    default:
      BTIF_TRACE_WARNING("btif_dm_cback : unhandled event (%d)", event);
      break;
  }
}

extern "C" void btif_dm_cb_create_bond(const BD_ADDR bd_addr, int transport) {
  // Set first, so that the BONDING report already says this side started it.
  pairing_cb.is_local_initiated = 1;
  btif_dm_bond_state_changed(BT_STATUS_SUCCESS, bd_addr, BT_BOND_STATE_BONDING);
  if (check_cod(bd_addr, kCodHidPointing)) {
    // A pointing device bonds through its own profile, which this system
    // lacks: the request ends here rather than staying BONDING.
    btif_dm_bond_state_changed(BT_STATUS_FAIL, bd_addr, BT_BOND_STATE_NONE);
    return;
  }
  BTA_DmBondByTransport(bd_addr, static_cast<uint8_t>(transport));
}

extern "C" void btif_dm_create_bond_tmr_handler(GKI_TIMER_ENTRY *) {
  btif_transfer_context(bond_timer_evt, kCreateBondTimerEvt, nullptr, 0, nullptr);
}

extern "C" void btif_dm_cancel_recreate_bond_tmr_handler(GKI_TIMER_ENTRY *) {
  btif_transfer_context(bond_timer_evt, kCancelRecreateTimerEvt, nullptr, 0, nullptr);
}

extern "C" void btif_dm_bond_retry_tmr_handler(GKI_TIMER_ENTRY *) {
  btif_transfer_context(bond_timer_evt, kBondRetryTimerEvt, nullptr, 0, nullptr);
}

/* ---- HAL calls (product threads) ---- */

extern "C" int btif_dm_create_bond(const BD_ADDR bd_addr, int transport) {
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  char bdstr[BD_ADDR_STR_SIZE];
  BTIF_TRACE_EVENT("%s: bd_addr=%s, transport=%d", __func__, bd2str(bd_addr, bdstr), transport);
  if (bond_state_now() != BT_BOND_STATE_NONE) return BT_STATUS_BUSY;
  btif_dm_create_bond_cb_t req{};
  memcpy(req.bd_addr, bd_addr, BD_ADDR_LEN);
  req.transport = transport;
  btif_transfer_context(btif_dm_generic_evt, BTIF_DM_CB_CREATE_BOND, reinterpret_cast<char *>(&req), sizeof(req),
                        nullptr);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_dm_cancel_bond(const BD_ADDR bd_addr) {
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  char bdstr[BD_ADDR_STR_SIZE];
  BTIF_TRACE_EVENT("%s: bd_addr=%s", __func__, bd2str(bd_addr, bdstr));
  // Another device than the one being bonded keeps its bond and its link.
  if (!bonding_with(bd_addr)) return BT_STATUS_SUCCESS;
  // A page-timeout retry waiting for its pause does not page again.
  set_retries(0);
  if (pairing_cb.is_ssp)
    BTA_DmConfirm(bd_addr, false);
  else
    BTA_DmPinReply(bd_addr, false, 0, nullptr);
  BTA_DmBondCancel(bd_addr);
  remove_stored_bond(bd_addr);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_dm_remove_bond(const BD_ADDR bd_addr) {
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  char bdstr[BD_ADDR_STR_SIZE];
  BTIF_TRACE_EVENT("%s: bd_addr=%s", __func__, bd2str(bd_addr, bdstr));
  BD_ADDR addr;
  memcpy(addr, bd_addr, BD_ADDR_LEN);
  btif_transfer_context(btif_dm_generic_evt, BTIF_DM_CB_REMOVE_BOND, reinterpret_cast<char *>(addr), BD_ADDR_LEN,
                        nullptr);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_dm_pin_reply(const BD_ADDR bd_addr, uint8_t accept, uint8_t pin_len, const uint8_t *p_pin) {
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  BTIF_TRACE_EVENT("%s: accept=%d", __func__, accept);
  if (accept == 0) {
    // A refusal carries no PIN, so none is needed for it.
    BTA_DmPinReply(bd_addr, false, 0, nullptr);
    return BT_STATUS_SUCCESS;
  }
  if (p_pin == nullptr) return BT_STATUS_FAIL;
  const uint8_t len = std::min(pin_len, kMaxPinLen);
  // Kept before the answer goes, so that the key it brings finds it.
  __atomic_store_n(&pairing_cb.pin_code_len, len, __ATOMIC_RELEASE);
  BTA_DmPinReply(bd_addr, true, len, p_pin);
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_dm_ssp_reply(const BD_ADDR bd_addr, int variant, uint8_t accept, uint32_t passkey) {
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  BTIF_TRACE_EVENT("%s: accept=%d", __func__, accept);
  if (variant == kSspPasskeyEntry)
    BTA_DmPasskeyReply(bd_addr, accept != 0, passkey);
  else
    BTA_DmConfirm(bd_addr, accept != 0);
  // A refused pairing drops its link and the device record; a refusal naming
  // another device leaves that device's link and key alone.
  if (accept == 0 && bonding_with(bd_addr)) BTA_DmCloseACL(bd_addr, true, kTransportBredr);
  return BT_STATUS_SUCCESS;
}

extern "C" void btif_dm_on_disable(void) {
  if (bond_state_now() != BT_BOND_STATE_BONDING) return;
  BTIF_TRACE_DEBUG("%s: Cancel pending pairing request", __func__);
  BD_ADDR addr;
  memcpy(addr, pairing_cb.bd_addr, BD_ADDR_LEN);
  btif_dm_cancel_bond(addr);
}

/* ---- IO-capability call-outs (stack task) ---- */

extern "C" void btif_dm_proc_io_req(BD_ADDR, uint8_t *, uint8_t *, uint8_t *p_auth_req, bool is_orig) {
  BTIF_TRACE_DEBUG("+%s: p_auth_req=%d", __func__, *p_auth_req);
  if (pairing_cb.is_local_initiated) {
    *p_auth_req = kAuthDedicatedMitm;
  } else if (is_orig) {
    if (*p_auth_req & kAuthMitm) *p_auth_req = kAuthGeneralMitm;
  } else {
    // The peer started the pairing: take its bonding wish, and ask for MITM
    // protection when either side can confirm a number.
    BTIF_TRACE_DEBUG("%s: setting p_auth_req to peer's: %d", __func__, pairing_cb.auth_req);
    const bool mitm = (*p_auth_req & kAuthMitm) != 0 || (pairing_cb.io_cap & kIoYesNoBit) != 0;
    *p_auth_req = static_cast<uint8_t>((pairing_cb.auth_req & kAuthBonds) | (mitm ? kAuthMitm : 0));
  }
  BTIF_TRACE_DEBUG("-%s: p_auth_req=%d", __func__, *p_auth_req);
}

extern "C" void btif_dm_proc_io_rsp(BD_ADDR, uint8_t io_cap, uint8_t, uint8_t auth_req) {
  if ((auth_req & kAuthBonds) == 0) return;
  BTIF_TRACE_DEBUG("%s auth_req:%d", __func__, auth_req);
  pairing_cb.auth_req = auth_req;
  pairing_cb.io_cap = io_cap;
}

/* ---- Functions nothing in this system calls ---- */

extern "C" void btif_dm_cb_remove_bond(const BD_ADDR bd_addr) { BTA_DmRemoveDevice(bd_addr); }

extern "C" void btif_dm_hh_open_failed(const BD_ADDR bd_addr) {
  if (pairing_cb.state != BT_BOND_STATE_BONDING || !same_addr(bd_addr, pairing_cb.bd_addr)) return;
  btif_dm_bond_state_changed(BT_STATUS_FAIL, bd_addr, BT_BOND_STATE_NONE);
}

extern "C" bool blacklistPairingRetries(const BD_ADDR bd_addr) {
  return std::any_of(blacklist_pairing_retries.begin(), blacklist_pairing_retries.end(),
                     [bd_addr](const std::array<uint8_t, 3> &prefix) { return memcmp(bd_addr, prefix.data(), 3) == 0; });
}
