// Pairing: one peer at a time, started by a local dedicated bonding or by
// the peer (PIN request, IO capabilities), as legacy PIN pairing or Secure
// Simple Pairing; the pairing state with its supervision timer, the
// application's replies, bond cancellation, and the gate for incoming ACL
// connection requests.
//
// No PIN or passkey is ever written to a log line.
#include <stdio.h>
#include <string.h>

#include "bt_utils.h"
#include "btm_int.h"
#include "btu.h"
#include "byte_cursor.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"

namespace {

// This period covers one step, not the whole pairing, because btm_sec_change_pairing_state
// restarts the timer on each change to a non-idle state, even when the state stays the same.
constexpr uint32_t kPairingTimeoutSec = 20;
constexpr uint32_t kWaitDisconnectSec = 2;
constexpr uint8_t kSspHostSupportByte = 6;  // LMP features page 0
constexpr uint8_t kSspHostSupportMask = 0x08;
constexpr uint8_t kPinTypeFixed = 1;
constexpr uint8_t kPinTypeVariable = 0;
constexpr uint8_t kIoCapDisplayYesNo = 1;
constexpr uint8_t kAuthReqMitm = 0x01;
constexpr uint8_t kAuthReqDedicatedBonding = 0x02;
// Bit 0 asks for MITM protection and the bits above it carry the bonding type, so 0x03 is MITM
// with dedicated bonding and 0x05 is MITM with general bonding.
constexpr uint8_t kAuthReqMitmNoBonding = 0x01;
constexpr uint8_t kAuthReqMitmDedicated = 0x03;
constexpr uint8_t kAuthReqMitmGeneral = 0x05;
constexpr uint8_t kPageScanRepR1 = 1;
constexpr uint8_t kMajorPeripheral = 0x05;
constexpr uint8_t kMajorAudio = 0x04;
constexpr uint8_t kMinorKeyboard = 0x40;
constexpr uint8_t kMinorCarAudio = 0x20;
constexpr uint8_t kMinorHandsFree = 0x08;
constexpr uint8_t kSpDoneFailed = 10;

constexpr uint8_t kErrMaxSlotsPassed = 0x3A;
constexpr uint8_t kErrUnknownAclDisc = 0xFF;

// Stands in for the class when there is no device record, and also serves as the "class not known"
// pattern that btm_sec_pin_code_request compares against.
constexpr uint8_t kNoClass[DEV_CLASS_LEN] = {};
constexpr uint8_t kEmptyName[1] = {0};

// These accessors return references into the global btm_cb, so an assignment such as pair_flags()
// |= x changes the shared state directly.
tBTM_SEC_CB &sec_cb() { return btm_cb.sec_cb; }
uint8_t &pair_state() { return btm_cb.sec_cb.pairing_state; }
uint8_t &pair_flags() { return btm_cb.sec_cb.pairing_flags; }

// A null pointer matches nothing, not even another null.
bool same_addr(const uint8_t *a, const uint8_t *b) {
  return a != nullptr && b != nullptr && memcmp(a, b, BD_ADDR_LEN) == 0;
}

bool local_has_ssp() {
  return (btm_cb.devcb.local_lmp_features[0][kSspHostSupportByte] & kSspHostSupportMask) != 0;
}

bool link_up(const tBTM_SEC_DEV *p) { return p->hci_handle != BTM_INVALID_HCI_HANDLE; }

// The mask drops the top three bits of the middle byte, which hold service bits: 0x25 & 0x1F gives
// 0x05, a peripheral.
uint8_t major_class(const tBTM_SEC_DEV *p) { return p->dev_class[1] & 0x1F; }

// The minor value is tested as a bit, so a combined device with 0xC0 in the last byte also counts
// as a keyboard.
bool is_keyboard(const tBTM_SEC_DEV *p) {
  return major_class(p) == kMajorPeripheral && (p->dev_class[2] & kMinorKeyboard) != 0;
}

// Here the minor class is compared as a whole after the low two bits are masked off: 0x22 & 0xFC
// gives 0x20, a car audio unit.
bool is_car_kit(const tBTM_SEC_DEV *p) {
  const uint8_t minor = p->dev_class[2] & 0xFC;
  return major_class(p) == kMajorAudio && (minor == kMinorCarAudio || minor == kMinorHandsFree);
}

// The numeric text lives in one static buffer that the next call overwrites, so a log statement
// must not use two results at once. Four bytes hold the longest value, "255", with its terminator.
const char *state_name(uint8_t state) {
  static char text[4];
  if (state == BTM_PAIR_STATE_WAIT_DISCONNECT) return "WAIT_DISCONNECT";
  snprintf(text, sizeof text, "%u", state);
  return text;
}

// Records why a link would go down. The reply functions store HCI_SUCCESS when the user accepted
// and HCI_ERR_HOST_REJECT_SECURITY when the user refused, and BTM_PINCodeReply stores 0xFF before
// our own connection is made.
void set_disc_reason(uint8_t reason) { btm_cb.acl_cb.acl_disc_reason = reason; }

// The flag is set before the upcall because the application may answer from inside it. That answer
// can take the pairing to idle and clear the flags, and a flag set afterwards would leak into the
// next pairing.
void ask_pin(tBTM_SEC_DEV *p) {
  pair_flags() |= BTM_PAIR_FLAGS_PIN_REQD;
  if (sec_cb().api.p_pin_callback != nullptr) sec_cb().api.p_pin_callback(p->bd_addr, p->dev_class, p->sec_bd_name);
}

// Restarts the supervision without leaving the state: a row that keeps its
// state gets one more period, after which the pairing ends.
void start_second_period() {
  // Written directly, since btm_sec_change_pairing_state would reset this mark to 0 and the
  // supervision could then repeat without end.
  sec_cb().pairing_second_period = 1;
  // The timer entry carries its handler in param, and btm_sec_pairing_timeout zeroes it on expiry,
  // so it has to be filled in again before each start.
  sec_cb().pairing_tle.param = reinterpret_cast<uintptr_t>(&btm_sec_pairing_timeout);
  btu_start_timer(&sec_cb().pairing_tle, BTU_TTYPE_USER_FUNC, kPairingTimeoutSec);
}

// Goes idle and tells the application the bonding with `bda` failed.
void end_pairing(const uint8_t *bda, uint8_t status) {
  // Going idle fills pairing_bda with 0xFF, so the address is copied first in case bda points
  // there. The report comes after the idle transition, which lets the application start a new
  // bonding from its callback without being refused as busy.
  BD_ADDR addr;
  memcpy(addr, bda, BD_ADDR_LEN);
  tBTM_SEC_DEV *p = btm_find_dev(addr);
  btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  btm_sec_report_auth_complete(addr, p, status);
}

// The supervision ended the bonding: a later result of the same
// authentication is not reported again.
void end_pairing_by_timeout(uint8_t status) {
  BD_ADDR addr;
  memcpy(addr, sec_cb().pairing_bda, BD_ADDR_LEN);
  end_pairing(addr, status);
  // Set only after end_pairing has made its report. Set earlier, btm_sec_report_auth_complete
  // would take that very report for the late one and swallow it.
  sec_cb().timed_out_valid = 1;
  memcpy(sec_cb().timed_out_bda, addr, BD_ADDR_LEN);
  // An authentication given up on holds the device no longer: later checks
  // and disconnections are not refused as busy for ever.
  tBTM_SEC_DEV *p = btm_find_dev(addr);
  if (p != nullptr && p->sec_state == BTM_SEC_STATE_AUTHENTICATING) {
    p->sec_state = BTM_SEC_STATE_IDLE;
    btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING, false);
  }
}

}  // namespace

// ---- State ----

extern "C" bool btm_sec_is_pairing_bda(const uint8_t *bd_addr) {
  // The state is checked as well as the address because pairing_bda is filled in shortly before
  // the state leaves idle.
  return pair_state() != BTM_PAIR_STATE_IDLE && same_addr(bd_addr, sec_cb().pairing_bda);
}

// The one place that assigns pairing_state. A caller leaving idle must have written pairing_bda
// first, because the link is marked as bonding by that address. A caller going idle must first
// copy whatever it still needs, since the flags, the PIN and the address are all wiped. Each
// non-idle call restarts the supervision with a fresh first period.
extern "C" void btm_sec_change_pairing_state(uint8_t new_state) {
  const uint8_t old_state = pair_state();
  // Two separate traces, because state_name may return the same buffer for both states.
  BTM_TRACE_EVENT("btm_sec_change_pairing_state  Old: %s", state_name(old_state));
  BTM_TRACE_EVENT("btm_sec_change_pairing_state  New: %s pairing_flags:0x%x", state_name(new_state), pair_flags());
  pair_state() = new_state;
  sec_cb().pairing_second_period = 0;
  if (new_state == BTM_PAIR_STATE_IDLE) {
    btu_stop_timer(&sec_cb().pairing_tle);
    pair_flags() = 0;
    // The PIN of this pairing goes with it: never given to a later one.
    sec_cb().pin_code_len = 0;
    sec_cb().pin_code_len_saved = 0;
    memset(sec_cb().pin_code, 0, sizeof sec_cb().pin_code);
    // Needs the peer's address, so it must run before pairing_bda is overwritten below.
    l2cu_update_lcb_4_bonding(sec_cb().pairing_bda, false);
    btm_restore_mode();
    btm_sec_check_pending_reqs();
    btm_inq_clear_ssp();
    // A pattern no real peer uses, so functions that compare the address without looking at the
    // state, such as btm_simple_pair_complete and BTM_SecBondCancel, find no match once the
    // pairing is over.
    memset(sec_cb().pairing_bda, 0xFF, BD_ADDR_LEN);
    return;
  }
  // Only the step out of idle marks the link as bonding. It also forgets an earlier timed-out
  // bonding, so that a result of the new pairing is not mistaken for a late one.
  if (old_state == BTM_PAIR_STATE_IDLE) {
    sec_cb().timed_out_valid = 0;
    l2cu_update_lcb_4_bonding(sec_cb().pairing_bda, true);
  }
  sec_cb().pairing_tle.param = reinterpret_cast<uintptr_t>(&btm_sec_pairing_timeout);
  btu_start_timer(&sec_cb().pairing_tle, BTU_TTYPE_USER_FUNC,
                  new_state == BTM_PAIR_STATE_WAIT_DISCONNECT ? kWaitDisconnectSec : kPairingTimeoutSec);
}

// Passes the result to the application, with an all-zero class and an empty name when there is no
// record. The timed-out mark is used up by the first late result for that address, so a second one
// would be reported normally.
extern "C" void btm_sec_report_auth_complete(const uint8_t *bd_addr, const tBTM_SEC_DEV *p, uint8_t status) {
  if (sec_cb().timed_out_valid && same_addr(bd_addr, sec_cb().timed_out_bda)) {
    // The supervision already ended this bonding with its own result.
    sec_cb().timed_out_valid = 0;
    BTM_TRACE_WARNING("btm_sec_report_auth_complete: late result 0x%02x of a timed-out bonding", status);
    return;
  }
  if (sec_cb().api.p_auth_complete_callback == nullptr) return;
  if (p != nullptr)
    sec_cb().api.p_auth_complete_callback(p->bd_addr, p->dev_class, p->sec_bd_name, status);
  else
    sec_cb().api.p_auth_complete_callback(bd_addr, kNoClass, kEmptyName, status);
}

// Undoes the two controller settings a bonding may change for its own duration: authentication
// enable and the PIN type. Each flag is cleared before its command is sent, so a second call sends
// nothing. btm_sec_pair_connected_pairing_bda relies on this when it calls here and then goes
// idle, which calls here again.
extern "C" void btm_restore_mode(void) {
  if (sec_cb().bonding_auth_set) {
    sec_cb().bonding_auth_set = 0;
    // Authentication stays enabled only in link-level security mode, where it was on before the
    // bonding.
    btsnd_hcic_write_auth_enable(sec_cb().security_mode == BTM_SEC_MODE_LINK ? 1 : 0);
  }
  if (sec_cb().pin_type_changed) {
    sec_cb().pin_type_changed = 0;
    btsnd_hcic_write_pin_type(sec_cb().cfg_pin_type);
  }
}

// Ends the pairing without an authentication report to the application.
extern "C" void btm_sec_device_down(void) { btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE); }

// Runs when a pairing step took too long. Some states end at once. Those where the controller
// still owes an event after our negative reply keep their state for one more period. An unanswered
// confirmation, for example, is refused after 20 seconds and the pairing ends after 40 if nothing
// else arrives.
extern "C" void btm_sec_pairing_timeout(GKI_TIMER_ENTRY *p_tle) {
  p_tle->param = 0;
  tBTM_SEC_DEV *p = btm_find_dev(sec_cb().pairing_bda);
  const uint8_t state = pair_state();
  BTM_TRACE_EVENT("btm_sec_pairing_timeout()  State: %s   Flags: %u", state_name(state), pair_flags());

  // Tested before the switch so that a second expiry ends the pairing whatever the state is.
  // btm_simple_pair_complete also starts a second period, and its expiry lands here directly.
  if (sec_cb().pairing_second_period) {
    // The row's answer never came within a second period either.
    BTM_TRACE_WARNING("btm_sec_pairing_timeout() no answer in state: %s", state_name(state));
    end_pairing_by_timeout(HCI_ERR_HOST_TIMEOUT);
    return;
  }
  switch (state) {
    case BTM_PAIR_STATE_GET_NAME:
      end_pairing_by_timeout(kErrMaxSlotsPassed);
      break;
    case BTM_PAIR_STATE_WAIT_PIN_REQUEST:
      // This cancels only when the bonding made or took over the link (DISC_WHEN_DONE); the
      // application then hears through the cancel callback. For a bonding over a link that was
      // already up it returns without effect, the state is still WAIT_PIN_REQUEST, and a second
      // period starts.
      btm_sec_bond_cancel_complete();
      if (pair_state() == BTM_PAIR_STATE_WAIT_PIN_REQUEST) start_second_period();
      break;
    case BTM_PAIR_STATE_WAIT_LOCAL_PIN:
      // The refusal goes out before the pairing ends, because ending it overwrites pairing_bda.
      btsnd_hcic_pin_code_neg_reply(sec_cb().pairing_bda);
      end_pairing_by_timeout(HCI_ERR_HOST_TIMEOUT);
      break;
    case BTM_PAIR_STATE_WAIT_CONFIRM:
      // The 0 refuses the confirmation. The state is kept so that the controller's own failure
      // events can still be matched to this pairing.
      btsnd_hcic_user_conf_reply(sec_cb().pairing_bda, 0);
      start_second_period();
      break;
    case BTM_PAIR_STATE_WAIT_PASSKEY:
      btsnd_hcic_user_passkey_neg_reply(sec_cb().pairing_bda);
      start_second_period();
      break;
    case BTM_PAIR_STATE_WAIT_AUTH_DONE:
      end_pairing_by_timeout(HCI_ERR_HOST_TIMEOUT);
      break;
    case BTM_PAIR_STATE_WAIT_DISCONNECT:
      if (p != nullptr) {
        btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE, p->hci_handle);
      } else {
        const uint8_t *a = sec_cb().pairing_bda;
        BTM_TRACE_ERROR("btm_sec_pairing_timeout() BTM_PAIR_STATE_WAIT_DISCONNECT unknown BDA: %08x%04x",
                        (a[0] << 24) + (a[1] << 16) + (a[2] << 8) + a[3], (a[4] << 8) + a[5]);
      }
      // Without a record nothing is left to drop: idle as well.
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      break;
    // Catches states without a case of their own, among them WAIT_IO_CAPS and PEER_SSP. Only a
    // bonding we started is reported as failed; a peer's attempt is dropped without a report.
    default:
      BTM_TRACE_WARNING("btm_sec_pairing_timeout() not processed state: %s", state_name(state));
      // Our own bonding is told that it ended, and frees the device.
      if (pair_flags() & BTM_PAIR_FLAGS_WE_STARTED_DD)
        end_pairing_by_timeout(HCI_ERR_HOST_TIMEOUT);
      else
        btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      break;
  }
}

// ---- Bonding ----

extern "C" tBTM_RESULT BTM_SecBond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t *p_pin,
                                   const uint32_t *trusted_mask) {
  return BTM_SecBondByTransport(bd_addr, BT_TRANSPORT_BR_EDR, pin_len, p_pin, trusted_mask);
}

extern "C" tBTM_RESULT BTM_SecBondByTransport(const BD_ADDR bd_addr, tBT_TRANSPORT transport, uint8_t pin_len,
                                              const uint8_t *p_pin, const uint32_t *trusted_mask) {
  return btm_sec_bond_by_transport(bd_addr, transport, pin_len, p_pin, trusted_mask);
}

// Starts a dedicated bonding and picks its route: authenticate on an existing link, fetch the PIN
// before paging, ask for the name to learn what the peer supports, or page at once.
// BTM_CMD_STARTED means the outcome comes later through a callback, while BTM_SUCCESS means the
// device was already paired and nothing was started. Errors are given by the return value.
extern "C" tBTM_RESULT btm_sec_bond_by_transport(const BD_ADDR bd_addr, tBT_TRANSPORT transport, uint8_t pin_len,
                                                 const uint8_t *p_pin, const uint32_t *trusted_mask) {
  if (pair_state() != BTM_PAIR_STATE_IDLE) {
    BTM_TRACE_ERROR("BTM_SecBond: already busy in state: %s", state_name(pair_state()));
    // Repeating the request for the device already being bonded is harmless and reported as
    // started; a request for another device is refused.
    return same_addr(bd_addr, sec_cb().pairing_bda) ? BTM_CMD_STARTED : BTM_WRONG_MODE;
  }
  tBTM_SEC_DEV *p = btm_find_or_alloc_dev(bd_addr);
  if (p == nullptr) return BTM_NO_RESOURCES;
  if (transport == BT_TRANSPORT_BR_EDR && link_up(p) && (p->sec_flags & BTM_SEC_AUTHENTICATED) != 0) {
    BTM_TRACE_WARNING("BTM_SecBond -> Already Paired");
    return BTM_SUCCESS;
  }
  // The stored key goes first so that the controller pairs afresh instead of reusing it.
  // BTM_CMD_STARTED is accepted because the deletion may finish later.
  const tBTM_RESULT del = BTM_DeleteStoredLinkKey(bd_addr, nullptr);
  if (del != BTM_SUCCESS && del != BTM_CMD_STARTED) return BTM_NO_RESOURCES;

  // A missing PIN or one of invalid length is not an error; the bonding goes on and the
  // application is asked when a PIN is needed.
  if (pin_len >= 1 && pin_len <= BTM_SEC_PIN_LEN && p_pin != nullptr) {
    sec_cb().pin_code_len = pin_len;
    memcpy(sec_cb().pin_code, p_pin, pin_len);
  }
  memcpy(sec_cb().pairing_bda, bd_addr, BD_ADDR_LEN);
  // A plain assignment, so no flag from an earlier pairing survives.
  pair_flags() = BTM_PAIR_FLAGS_WE_STARTED_DD;
  // btm_sec_pin_code_request reads this to tell a keyboard we are bonding with from one that
  // starts pairing by itself, which it refuses.
  p->is_originator = 1;
  p->security_required = BTM_SEC_OUT_AUTHENTICATE;
  if (trusted_mask != nullptr) memcpy(p->trusted_mask, trusted_mask, sizeof p->trusted_mask);
  // LINK_KEY_KNOWN must be clear from here on, because btm_sec_pair_connected_pairing_bda takes it
  // as proof that this bonding already finished while the link came up.
  btm_sec_clear_flags(p, BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED | BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED |
                             BTM_SEC_ROLE_SWITCHED);

  // The controller's PIN type is switched only for this bonding, and pin_type_changed makes
  // btm_restore_mode put it back. cfg_pin_type keeps its value, so the fixed-PIN branch of
  // btm_sec_pin_code_request is not taken because of this.
  if (!local_has_ssp() && is_keyboard(p) && sec_cb().cfg_pin_type == kPinTypeVariable) {
    sec_cb().pin_type_changed = 1;
    btsnd_hcic_write_pin_type(kPinTypeFixed);
  }

  // The link was there before the bonding, so DISC_WHEN_DONE is left unset and cancelling will not
  // tear it down.
  if (link_up(p)) {
    if (!btsnd_hcic_auth_request(p->hci_handle)) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      return BTM_NO_RESOURCES;
    }
    p->sec_state = BTM_SEC_STATE_AUTHENTICATING;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQUEST);
    l2cu_update_lcb_4_bonding(bd_addr, true);
    return BTM_CMD_STARTED;
  }

  // When either side is limited to legacy pairing, the PIN is fetched before paging. The equality
  // test matters: a record that also has CONN_PEND or the Simple Pairing bit does not match. A
  // false result, as for a car kit, lets the bonding go on below.
  if ((!local_has_ssp() || p->sm4 == BTM_SM4_KNOWN) && btm_sec_check_prefetch_pin(p)) return BTM_CMD_STARTED;

  if (sec_cb().security_mode == BTM_SEC_MODE_SP && (p->sm4 & BTM_SM4_TRUE) == 0) {
    if ((p->sm4 & BTM_SM4_CONN_PEND) != 0) {
      // The peer is already connecting to us, so its link is awaited instead of paging against it.
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQUEST);
    } else {
      // The name request without a link also brings the peer's host
      // features, which tell whether it pairs with Simple Pairing.
      btm_sec_change_pairing_state(BTM_PAIR_STATE_GET_NAME);
      BTM_ReadRemoteDeviceName(bd_addr, nullptr, BT_TRANSPORT_BR_EDR);
    }
    return BTM_CMD_STARTED;
  }

  const tBTM_RESULT rc = btm_sec_dd_create_conn(p);
  // btm_sec_dd_create_conn leaves the state alone when it fails, so the caller cleans up. The
  // failure is told by the return value, without a callback.
  if (rc != BTM_CMD_STARTED) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  return rc;
}

// Gets a link for the bonding, sharing one that is connecting or connected and creating one
// otherwise. On success the state is WAIT_PIN_REQUEST. On failure the pairing state is unchanged
// and each caller has to end the pairing itself.
extern "C" tBTM_RESULT btm_sec_dd_create_conn(tBTM_SEC_DEV *p) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(p->bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb != nullptr) {
    const uint8_t st = l2cu_link_state(p_lcb);
    if (st == LST_CONNECTING || st == LST_CONNECTED) {
      BTM_TRACE_WARNING("Security Manager: Connection already exists");
      // Marks the link as belonging to the bonding, which lets a cancel or a timeout act on it.
      // This applies to a shared link as well as to one created below.
      pair_flags() |= BTM_PAIR_FLAGS_DISC_WHEN_DONE;
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQUEST);
      return BTM_CMD_STARTED;
    }
  }
  const uint8_t *a = p->bd_addr;
  if (p_lcb == nullptr) p_lcb = l2cu_allocate_lcb(a, true, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) {
    BTM_TRACE_WARNING("Security Manager: failed allocate LCB [%02x%02x%02x%02x%02x%02x]", a[0], a[1], a[2], a[3],
                      a[4], a[5]);
    return BTM_NO_RESOURCES;
  }
  pair_flags() |= BTM_PAIR_FLAGS_DISC_WHEN_DONE;
  if (!l2cu_create_conn(p_lcb, BT_TRANSPORT_BR_EDR)) {
    BTM_TRACE_WARNING("Security Manager: failed create  [%02x%02x%02x%02x%02x%02x]", a[0], a[1], a[2], a[3], a[4],
                      a[5]);
    l2cu_release_lcb(p_lcb);
    return BTM_NO_RESOURCES;
  }
  btm_acl_update_busy_level(BTM_BLI_PAGE_EVT);
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQUEST);
  return BTM_CMD_STARTED;
}

// Returns true when the PIN step has taken over and the caller must stop, and false when the
// caller should go on to connect. A PIN given with the bond request is used at once, otherwise the
// application is asked.
extern "C" bool btm_sec_check_prefetch_pin(tBTM_SEC_DEV *p) {
  if (is_car_kit(p)) {
    // A car kit asks for the PIN itself once the link is up.
    if (!sec_cb().bonding_auth_set) {
      sec_cb().bonding_auth_set = 1;
      btsnd_hcic_write_auth_enable(1);
    }
    return false;
  }
  // This must come before the reply or the upcall, because BTM_PINCodeReply ignores answers in any
  // other state.
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  if (sec_cb().pin_code_len != 0) {
    // The PIN buffer itself is passed along, which is why BTM_PINCodeReply stores it with memmove
    // rather than memcpy.
    BTM_PINCodeReply(p->bd_addr, BTM_SUCCESS, sec_cb().pin_code_len, sec_cb().pin_code, p->trusted_mask);
  } else if (sec_cb().api.p_pin_callback != nullptr && (pair_flags() & BTM_PAIR_FLAGS_PIN_REQD) == 0) {
    // With no link yet, the flag records that the application has been asked. It is set before the
    // upcall, which may answer immediately.
    if (btm_bda_to_acl(p->bd_addr, BT_TRANSPORT_BR_EDR) == nullptr) pair_flags() |= BTM_PAIR_FLAGS_PIN_REQD;
    sec_cb().api.p_pin_callback(p->bd_addr, p->dev_class, p->sec_bd_name);
  }
  return true;
}

// How a bonding is cancelled depends on how far it got. BTM_SUCCESS means it is over and the
// cancel callback has already run; BTM_CMD_STARTED means a later event completes it. A pairing
// started by the peer cannot be cancelled here and gives BTM_WRONG_MODE.
extern "C" tBTM_RESULT BTM_SecBondCancel(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr || !same_addr(bd_addr, sec_cb().pairing_bda)) return BTM_UNKNOWN_ADDR;
  if (pair_state() == BTM_PAIR_STATE_WAIT_LOCAL_PIN && (pair_flags() & BTM_PAIR_FLAGS_WE_STARTED_DD)) {
    btm_sec_bond_cancel_complete();
    return BTM_SUCCESS;
  }
  if (pair_state() == BTM_PAIR_STATE_IDLE || (pair_flags() & BTM_PAIR_FLAGS_WE_STARTED_DD) == 0)
    return BTM_WRONG_MODE;
  if (!link_up(p)) {
    // Our own page is still under way, so the controller is told to abandon it;
    // btm_create_conn_cancel_complete receives the answer.
    if (pair_flags() & BTM_PAIR_FLAGS_DISC_WHEN_DONE)
      return btsnd_hcic_create_conn_cancel(bd_addr) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
    if (pair_state() == BTM_PAIR_STATE_GET_NAME) {
      BTM_CancelRemoteDeviceName();
      // Tells btm_sec_pair_name_complete to finish the cancellation when the name request ends,
      // instead of carrying on with the bonding.
      pair_flags() |= BTM_PAIR_FLAGS_WE_CANCEL_DD;
      return BTM_CMD_STARTED;
    }
    return BTM_NOT_AUTHORIZED;
  }
  if (p->sec_state == BTM_SEC_STATE_DISCONNECTING) return BTM_CMD_STARTED;
  if (pair_flags() & BTM_PAIR_FLAGS_DISC_WHEN_DONE) return btm_sec_send_hci_disconnect(p, HCI_ERR_PEER_USER, p->hci_handle);
  // The link existed before the bonding and may serve others, so it stays up and only loses its
  // bonding mark.
  l2cu_update_lcb_4_bonding(bd_addr, false);
  return BTM_NOT_AUTHORIZED;
}

// Ends a cancelled bonding, also on behalf of the supervision timer. It does nothing unless the
// bonding has its own link, waits for the local PIN, or was cancelled during the name request. The
// record is looked up before going idle, which erases the address, and the callback runs last so
// that it may start a new bonding.
extern "C" void btm_sec_bond_cancel_complete(void) {
  const uint8_t flags = pair_flags();
  const uint8_t state = pair_state();
  if ((flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) == 0 &&
      !(state == BTM_PAIR_STATE_WAIT_LOCAL_PIN && (flags & BTM_PAIR_FLAGS_WE_STARTED_DD)) &&
      !(state == BTM_PAIR_STATE_GET_NAME && (flags & BTM_PAIR_FLAGS_WE_CANCEL_DD)))
    return;
  tBTM_SEC_DEV *p = btm_find_dev(sec_cb().pairing_bda);
  if (p != nullptr) p->security_required = 0;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  if (sec_cb().api.p_bond_cancel_cmpl_callback != nullptr) sec_cb().api.p_bond_cancel_cmpl_callback(BTM_SUCCESS);
}

// status(1) bd_addr(6)
extern "C" void btm_create_conn_cancel_complete(uint8_t *p) {
  // If the cancel failed, the pairing state is left as it is and the application only learns that
  // the cancel did not work. The connection may have completed in the meantime.
  const uint8_t status = p[0];
  if (status == HCI_SUCCESS) {
    btm_sec_bond_cancel_complete();
    return;
  }
  if (sec_cb().api.p_bond_cancel_cmpl_callback != nullptr) sec_cb().api.p_bond_cancel_cmpl_callback(BTM_ERR_PROCESSING);
}

// ---- PIN ----

extern "C" void BTM_SetPinType(uint8_t pin_type, const uint8_t *pin_code, uint8_t pin_code_len) {
  const uint8_t type = pin_type != 0 ? kPinTypeFixed : kPinTypeVariable;
  // The controller is told only when the type changes and the device is ready; the configuration
  // is stored in either case.
  if (sec_cb().cfg_pin_type != type && btm_get_device_state() == BTM_DEV_STATE_READY) btsnd_hcic_write_pin_type(type);
  sec_cb().cfg_pin_type = type;
  sec_cb().cfg_pin_code_len = pin_code_len > BTM_SEC_PIN_LEN ? BTM_SEC_PIN_LEN : pin_code_len;
  // Clearing the buffer first keeps the tail of a longer earlier PIN from remaining behind a
  // shorter new one.
  memset(sec_cb().cfg_pin_code, 0, BTM_SEC_PIN_LEN);
  if (pin_code != nullptr) memcpy(sec_cb().cfg_pin_code, pin_code, sec_cb().cfg_pin_code_len);
}

// Answers the controller's PIN request from the first source that applies: the configured fixed
// PIN, the PIN stored for this bonding, then the application. An idle state means the peer started
// the pairing, and the shared pairing fields are set up for it here.
extern "C" void btm_sec_pin_code_request(const uint8_t *p_bda) {
  tBTM_SEC_CB &cb = sec_cb();
  if (pair_state() != BTM_PAIR_STATE_IDLE) {
    // The controller may ask again after a PIN was sent. The same PIN is repeated from the saved
    // copy, without asking the user twice, and with no saved PIN the request is refused.
    if (pair_state() == BTM_PAIR_STATE_WAIT_AUTH_DONE && same_addr(p_bda, cb.pairing_bda)) {
      if (cb.pin_code_len_saved != 0)
        btsnd_hcic_pin_code_req_reply(p_bda, cb.pin_code_len_saved, cb.pin_code);
      else
        btsnd_hcic_pin_code_neg_reply(p_bda);
      return;
    }
    if (pair_state() != BTM_PAIR_STATE_WAIT_PIN_REQUEST || !same_addr(p_bda, cb.pairing_bda)) {
      // Another device, or a request out of turn: never answered with the
      // user's PIN, and the running bonding stays as it is.
      BTM_TRACE_WARNING("btm_sec_pin_code_request() rejected - state: %s", state_name(pair_state()));
      btsnd_hcic_pin_code_neg_reply(p_bda);
      return;
    }
  }

  tBTM_SEC_DEV *p = btm_find_or_alloc_dev(p_bda);
  // An assignment rather than an OR, so it also clears CONN_PEND. btm_sec_pair_connected then no
  // longer treats a failure of this link as a connection that ended without asking for a PIN.
  p->sm4 = BTM_SM4_KNOWN;
  const bool was_idle = pair_state() == BTM_PAIR_STATE_IDLE;
  if (was_idle) {
    memcpy(cb.pairing_bda, p_bda, BD_ADDR_LEN);
    pair_flags() = BTM_PAIR_FLAGS_PEER_STARTED_DD;
    memset(p->trusted_mask, 0, sizeof p->trusted_mask);
  }
  if (!cb.pairing_disabled && cb.cfg_pin_type == kPinTypeFixed) {
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_DONE);
    btsnd_hcic_pin_code_req_reply(p_bda, cb.cfg_pin_code_len, cb.cfg_pin_code);
    return;
  }
  tBTM_PAGE_CB &pg = btm_cb.page_cb;
  // The class from the connection request replaces the stored one unless it is all zero, which
  // would wipe a known class. It has to be current before the keyboard test below.
  if (same_addr(p_bda, pg.connecting_bda) && memcmp(pg.connecting_dc, kNoClass, DEV_CLASS_LEN) != 0)
    memcpy(p->dev_class, pg.connecting_dc, DEV_CLASS_LEN);

  if (cb.pin_code_len != 0) {
    btsnd_hcic_pin_code_req_reply(p_bda, cb.pin_code_len, cb.pin_code);
    // Moving the length to pin_code_len_saved marks the PIN as used while keeping it for a
    // repeated request. A four-digit PIN goes from length 4 and saved 0 to length 0 and saved 4.
    cb.pin_code_len_saved = cb.pin_code_len;
    cb.pin_code_len = 0;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_DONE);
    return;
  }
  // A keyboard that starts pairing by itself is refused, while one we are bonding with passes
  // because is_originator is set. The trace shows only whether a callback exists, not the PIN.
  if (cb.pairing_disabled || cb.api.p_pin_callback == nullptr || (!p->is_originator && is_keyboard(p))) {
    BTM_TRACE_WARNING("btm_sec_pin_code_request(): Pairing disabled:%d; PIN callback:%x, Dev Rec:%x!",
                      cb.pairing_disabled, cb.api.p_pin_callback != nullptr, 1);
    btsnd_hcic_pin_code_neg_reply(p_bda);
    // A refused peer-started pairing leaves nothing behind.
    if (was_idle) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    return;
  }

  // Without this, a repeated request could be answered with the length of an earlier PIN.
  cb.pin_code_len_saved = 0;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  memcpy(pg.connecting_bda, p_bda, BD_ADDR_LEN);
  memcpy(pg.connecting_dc, p->dev_class, DEV_CLASS_LEN);
  // The application is given the device name with the request. When the name is unknown it is
  // fetched first, and for a peer-started pairing btm_sec_pair_name_complete then asks for the
  // PIN.
  if (p->sec_flags & BTM_SEC_NAME_KNOWN) {
    ask_pin(p);
    return;
  }
  if (btsnd_hcic_rmt_name_req(p_bda, kPageScanRepR1, 0, 0)) return;  // the PIN is asked when the name arrives
  BTM_TRACE_ERROR("can not send rmt_name_req?? fake a name and call callback");
  // A placeholder name lets the PIN be asked even though the name request could not be sent;
  // otherwise the controller's request would wait for the supervision timer.
  p->sec_bd_name[0] = 'f';
  p->sec_bd_name[1] = '0';
  p->sec_bd_name[2] = 0;
  btm_sec_set_flags(p, BTM_SEC_NAME_KNOWN);
  ask_pin(p);
}

// Takes the PIN from the application, or from btm_sec_check_prefetch_pin. If the controller is
// waiting, the PIN is passed straight on. If the PIN was fetched before any link, it is stored,
// authentication is enabled and the connection is started; the later PIN request is then answered
// from the stored copy.
extern "C" void BTM_PINCodeReply(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t *p_pin,
                                 const uint32_t *trusted_mask) {
  tBTM_SEC_CB &cb = sec_cb();
  if (pair_state() != BTM_PAIR_STATE_WAIT_LOCAL_PIN) {
    BTM_TRACE_WARNING("BTM_PINCodeReply() - Wrong State: %d", pair_state());
    return;
  }
  if (!same_addr(bd_addr, cb.pairing_bda)) {
    BTM_TRACE_ERROR("BTM_PINCodeReply() - Wrong BD Addr");
    return;
  }
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    BTM_TRACE_ERROR("BTM_PINCodeReply() - no dev CB");
    return;
  }
  // Read once up front, because the state changes below may clear the flags.
  const uint8_t flags = pair_flags();
  if (res != BTM_SUCCESS || p_pin == nullptr || pin_len < 1 || pin_len > BTM_SEC_PIN_LEN) {
    // The controller waits for the answer whenever the PIN request came from
    // it: the peer's pairing, or our bonding over a link (one it created or
    // one already up). A PIN fetched before any link has only the
    // application to tell.
    if ((flags & BTM_PAIR_FLAGS_PEER_STARTED_DD) ||
        ((flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && ((flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) || link_up(p)))) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_DONE);
      set_disc_reason(HCI_ERR_HOST_REJECT_SECURITY);
      btsnd_hcic_pin_code_neg_reply(bd_addr);
    } else {
      // Our bonding asked for the PIN before paging: there is no request to
      // answer, so the refusal ends the bonding here, as failed.
      p->security_required = 0;
      end_pairing(bd_addr, HCI_ERR_HOST_REJECT_SECURITY);
    }
    return;
  }
  if (trusted_mask != nullptr) memcpy(p->trusted_mask, trusted_mask, sizeof p->trusted_mask);
  // Set because the user supplied the PIN. It is taken back below if the connection cannot be
  // started.
  btm_sec_set_flags(p, BTM_SEC_LINK_KEY_AUTHED);

  // With no link handle yet, bonding_auth_set separates two cases. While it is clear, the PIN was
  // fetched ahead of the connection; once it is set, authentication is already on and the PIN
  // answers a request made during connection setup, so it goes to the controller further down.
  if ((flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && !link_up(p) && !cb.bonding_auth_set) {
    cb.pin_code_len = pin_len;
    memmove(cb.pin_code, p_pin, pin_len);
    cb.bonding_auth_set = 1;
    btsnd_hcic_write_auth_enable(1);
    set_disc_reason(kErrUnknownAclDisc);
    // The peer's connection attempt was rejected but its completion event is still due. Paging
    // waits for that event, and btm_sec_pair_connected_pairing_bda starts our connection then.
    if (flags & BTM_PAIR_FLAGS_REJECTED_CONNECT) {
      BTM_TRACE_WARNING("BTM_PINCodeReply(): waiting HCI_Connection_Complete after rejected incoming connection");
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQUEST);
    } else if (p->sm4 & BTM_SM4_CONN_PEND) {
      BTM_TRACE_WARNING("BTM_PINCodeReply(): link is connecting so wait pin code request from peer");
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQUEST);
    } else if (btm_sec_dd_create_conn(p) != BTM_CMD_STARTED) {
      BD_ADDR addr;
      // Copied because bd_addr may point at pairing_bda, which going idle overwrites before the
      // report uses the address.
      memcpy(addr, bd_addr, BD_ADDR_LEN);
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      btm_sec_clear_flags(p, BTM_SEC_LINK_KEY_AUTHED);
      btm_sec_report_auth_complete(addr, p, HCI_ERR_AUTH_FAILURE);
    }
    return;
  }

  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_DONE);
  set_disc_reason(HCI_SUCCESS);
  if (cb.pin_code_len == 0) memmove(cb.pin_code, p_pin, pin_len);
  // Together with the stored bytes, this lets btm_sec_pin_code_request answer a repeated request
  // in WAIT_AUTH_DONE.
  cb.pin_code_len_saved = pin_len;
  btsnd_hcic_pin_code_req_reply(bd_addr, pin_len, p_pin);
}

// ---- Secure Simple Pairing ----

// bd_addr(6)
extern "C" void btm_io_capabilities_req(uint8_t *p, uint8_t evt_len) {
  tBTM_SEC_CB &cb = sec_cb();
  tBTM_SP_IO_REQ evt{};
  qx::ByteReader r(p, evt_len);
  // The event carries the address lowest byte first, while the stack keeps it the other way round.
  // An event too short for an address is ignored.
  if (!r.read_reversed(evt.bd_addr, BD_ADDR_LEN)) return;
  evt.io_cap = btm_cb.devcb.loc_io_caps;
  evt.oob_data = 0;
  evt.auth_req = kAuthReqMitmNoBonding;
  evt.is_orig = true;

  tBTM_SEC_DEV *p_dev = btm_find_or_alloc_dev(evt.bd_addr);
  // An OR, unlike in the PIN request, so CONN_PEND and UPGRADE survive; UPGRADE is read below.
  p_dev->sm4 |= BTM_SM4_TRUE;
  const uint8_t state = pair_state();
  uint8_t err = 0;
  if (state == BTM_PAIR_STATE_PEER_SSP) {
    evt.is_orig = false;
    if (pair_flags() & BTM_PAIR_FLAGS_PEER_STARTED_DD) evt.auth_req = kAuthReqMitmDedicated;
    if (cb.pairing_disabled) err = HCI_ERR_PAIRING_NOT_ALLOWED;
  } else {
    if (state == BTM_PAIR_STATE_WAIT_PIN_REQUEST && same_addr(evt.bd_addr, cb.pairing_bda)) {
      evt.auth_req = kAuthReqMitmDedicated;
    } else if (state != BTM_PAIR_STATE_IDLE) {
      err = cb.pairing_disabled ? HCI_ERR_PAIRING_NOT_ALLOWED : HCI_ERR_HOST_BUSY_PAIRING;
    }
    if (err == 0 && cb.pairing_disabled) err = HCI_ERR_PAIRING_NOT_ALLOWED;
    // For authentication started by one of our services rather than a bonding, the service
    // decides: 0x01 if it demands MITM protection on outgoing connections, 0 if it only demands
    // authentication.
    if (err == 0 && evt.is_orig && (pair_flags() & BTM_PAIR_FLAGS_WE_STARTED_DD) == 0 &&
        p_dev->p_cur_service != nullptr && (p_dev->p_cur_service->security_flags & BTM_SEC_OUT_AUTHENTICATE))
      evt.auth_req = (p_dev->p_cur_service->security_flags & BTM_SEC_OUT_MITM) ? kAuthReqMitm : 0;
  }
  // The refusal happens before any shared pairing field is written, so a pairing with another
  // device goes on undisturbed.
  if (err != 0) {
    btsnd_hcic_io_cap_req_neg_reply(evt.bd_addr, err);
    return;
  }

  l2c_pin_code_request(evt.bd_addr);
  memcpy(cb.pairing_bda, evt.bd_addr, BD_ADDR_LEN);
  if (same_addr(evt.bd_addr, btm_cb.page_cb.connecting_bda))
    memcpy(p_dev->dev_class, btm_cb.page_cb.connecting_dc, DEV_CLASS_LEN);
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_IO_CAPS);

  if (p_dev->sm4 & BTM_SM4_UPGRADE) {
    // The upgrade request is used once. It fixes the requirement at MITM with general bonding and
    // skips the application's callback.
    p_dev->sm4 &= static_cast<uint8_t>(~BTM_SM4_UPGRADE);
    evt.auth_req = kAuthReqMitmGeneral;
  } else if (cb.api.p_sp_callback != nullptr) {
    // The application may change the event in place, and the fields are read back below. On any
    // other result no reply is sent from here, and the pairing stays in WAIT_IO_CAPS under its
    // timer.
    if (cb.api.p_sp_callback(BTM_SP_IO_REQ_EVT, &evt) != BTM_SUCCESS) return;
  }
  btm_cb.devcb.loc_io_caps = evt.io_cap;
  // For our own bonding only the MITM bit of the requirement is kept and dedicated bonding is
  // forced: 0x05 becomes 0x03, and 0x00 becomes 0x02.
  if (pair_flags() & BTM_PAIR_FLAGS_WE_STARTED_DD)
    evt.auth_req = static_cast<uint8_t>((evt.auth_req & kAuthReqMitm) | kAuthReqDedicatedBonding);
  // Kept, like loc_io_caps, so that btm_proc_sp_req_evt can later decide whether the confirmation
  // is a real comparison.
  btm_cb.devcb.loc_auth_req = evt.auth_req;
  btsnd_hcic_io_cap_req_reply(evt.bd_addr, evt.io_cap, evt.oob_data, evt.auth_req);
}

// bd_addr(6) io_cap(1) oob_data(1) auth_req(1)
extern "C" void btm_io_capabilities_rsp(uint8_t *p, uint8_t evt_len) {
  tBTM_SP_IO_RSP evt{};
  qx::ByteReader r(p, evt_len);
  if (!r.read_reversed(evt.bd_addr, BD_ADDR_LEN) || !r.read_u8(&evt.io_cap) || !r.read_u8(&evt.oob_data) ||
      !r.read_u8(&evt.auth_req))
    return;
  tBTM_SEC_DEV *p_dev = btm_find_or_alloc_dev(evt.bd_addr);
  if (pair_state() == BTM_PAIR_STATE_IDLE) {
    memcpy(sec_cb().pairing_bda, evt.bd_addr, BD_ADDR_LEN);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_PEER_SSP);
    memset(p_dev->trusted_mask, 0, sizeof p_dev->trusted_mask);
    btm_inq_stop_on_ssp();
  }
  l2c_pin_code_request(evt.bd_addr);
  if (same_addr(evt.bd_addr, btm_cb.page_cb.connecting_bda))
    memcpy(p_dev->dev_class, btm_cb.page_cb.connecting_dc, DEV_CLASS_LEN);
  // The dedicated bonding bit is 0x02, so 0x03 sets the flag and 0x05, general bonding, does not.
  if (pair_state() == BTM_PAIR_STATE_PEER_SSP && (evt.auth_req & kAuthReqDedicatedBonding))
    pair_flags() |= BTM_PAIR_FLAGS_PEER_STARTED_DD;
  p_dev->rmt_auth_req = evt.auth_req;
  p_dev->rmt_io_caps = evt.io_cap;
  if (sec_cb().api.p_sp_callback != nullptr) sec_cb().api.p_sp_callback(BTM_SP_IO_RSP_EVT, &evt);
}

// bd_addr(6), then value(4) for confirmation and notification
extern "C" void btm_proc_sp_req_evt(uint8_t event, uint8_t *p, uint8_t evt_len) {
  BD_ADDR bda;
  uint32_t value = 0;
  qx::ByteReader r(p, evt_len);
  if (!r.read_reversed(bda, BD_ADDR_LEN)) return;
  // A passkey request carries no number, so the four bytes are required only for the other events.
  if (event != BTM_SP_KEY_REQ_EVT && !r.read_le32(&value)) return;

  tBTM_SEC_DEV *p_dev = btm_find_dev(bda);
  // An event that does not belong to the running pairing is refused in the way its type allows. A
  // passkey notification has no negative reply, so its link is dropped instead.
  if (p_dev == nullptr || pair_state() == BTM_PAIR_STATE_IDLE || !same_addr(bda, sec_cb().pairing_bda)) {
    set_disc_reason(HCI_ERR_HOST_REJECT_SECURITY);
    if (event == BTM_SP_CFM_REQ_EVT)
      btsnd_hcic_user_conf_reply(bda, 0);
    else if (event == BTM_SP_KEY_NOTIF_EVT && p_dev != nullptr)
      btm_sec_disconnect(p_dev->hci_handle, HCI_ERR_AUTH_FAILURE);
    else if (event == BTM_SP_KEY_REQ_EVT)
      btsnd_hcic_user_passkey_neg_reply(bda);
    return;
  }
  tBTM_SP_CALLBACK *sp_cb = sec_cb().api.p_sp_callback;
  if (event == BTM_SP_KEY_NOTIF_EVT) {
    tBTM_SP_KEY_NOTIF evt{};
    memcpy(evt.bd_addr, bda, BD_ADDR_LEN);
    memcpy(evt.dev_class, p_dev->dev_class, DEV_CLASS_LEN);
    strlcpy(reinterpret_cast<char *>(evt.bd_name), reinterpret_cast<const char *>(p_dev->sec_bd_name), sizeof evt.bd_name);
    evt.passkey = value;
    // Showing a passkey needs no answer, so the pairing moves on to waiting for the result. The
    // user can still cancel through BTM_PasskeyReqReply.
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_DONE);
    if (sp_cb != nullptr) sp_cb(BTM_SP_KEY_NOTIF_EVT, &evt);
    return;
  }
  if (event == BTM_SP_KEY_REQ_EVT) {
    tBTM_SP_KEY_REQ evt{};
    memcpy(evt.bd_addr, bda, BD_ADDR_LEN);
    memcpy(evt.dev_class, p_dev->dev_class, DEV_CLASS_LEN);
    strlcpy(reinterpret_cast<char *>(evt.bd_name), reinterpret_cast<const char *>(p_dev->sec_bd_name), sizeof evt.bd_name);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PASSKEY);
    if (sp_cb != nullptr) sp_cb(BTM_SP_KEY_REQ_EVT, &evt);
    return;
  }
  if (event != BTM_SP_CFM_REQ_EVT) return;
  tBTM_SP_CFM_REQ evt{};
  memcpy(evt.bd_addr, bda, BD_ADDR_LEN);
  memcpy(evt.dev_class, p_dev->dev_class, DEV_CLASS_LEN);
  strlcpy(reinterpret_cast<char *>(evt.bd_name), reinterpret_cast<const char *>(p_dev->sec_bd_name), sizeof evt.bd_name);
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_CONFIRM);
  evt.num_val = value;
  const uint8_t loc_io = btm_cb.devcb.loc_io_caps;
  const uint8_t loc_auth = btm_cb.devcb.loc_auth_req;
  // The user truly compares numbers only if both sides have a display with yes/no and at least one
  // asks for MITM. With local requirement 0x03 and remote 0x02 on two such devices, just_works is
  // 0; if either side has another capability it is 1.
  const bool protected_cmp = loc_io == kIoCapDisplayYesNo && p_dev->rmt_io_caps == kIoCapDisplayYesNo &&
                             ((loc_auth & kAuthReqMitm) || (p_dev->rmt_auth_req & kAuthReqMitm));
  evt.just_works = protected_cmp ? 0 : 1;
  evt.loc_auth_req = loc_auth;
  evt.rmt_auth_req = p_dev->rmt_auth_req;
  evt.loc_io_caps = loc_io;
  evt.rmt_io_caps = p_dev->rmt_io_caps;
  if (sp_cb != nullptr) {
    // BTM_NOT_AUTHORIZED refuses at once. After any other result the application is expected to
    // call BTM_ConfirmReqReply.
    if (sp_cb(BTM_SP_CFM_REQ_EVT, &evt) == BTM_NOT_AUTHORIZED) BTM_ConfirmReqReply(BTM_NOT_AUTHORIZED, bda);
    return;
  }
  // With no application to ask, just-works pairing is accepted, while a real comparison is refused
  // because nobody can compare the numbers.
  BTM_ConfirmReqReply(evt.just_works ? BTM_SUCCESS : BTM_ERR_PROCESSING, bda);
}

// Answers from the wrong state or for another address are ignored, so a second answer has no
// effect: the first one moved the state on.
extern "C" void BTM_ConfirmReqReply(tBTM_RESULT res, const BD_ADDR bd_addr) {
  if (pair_state() != BTM_PAIR_STATE_WAIT_CONFIRM || !same_addr(bd_addr, sec_cb().pairing_bda)) return;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_DONE);
  if (res == BTM_SUCCESS || res == BTM_SUCCESS_NO_SECURITY) {
    set_disc_reason(HCI_SUCCESS);
    // BTM_SUCCESS_NO_SECURITY accepts the pairing too, but does not mark the link key as
    // authenticated.
    if (res == BTM_SUCCESS) {
      tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
      if (p != nullptr) btm_sec_set_flags(p, BTM_SEC_LINK_KEY_AUTHED);
    }
    btsnd_hcic_user_conf_reply(bd_addr, 1);
    return;
  }
  set_disc_reason(HCI_ERR_HOST_REJECT_SECURITY);
  btsnd_hcic_user_conf_reply(bd_addr, 0);
}

// Serves two situations: the answer to a passkey request in WAIT_PASSKEY, and a cancel by the user
// while the peer types the passkey we displayed, which arrives in WAIT_AUTH_DONE.
extern "C" void BTM_PasskeyReqReply(tBTM_RESULT res, const BD_ADDR bd_addr, uint32_t passkey) {
  if (pair_state() == BTM_PAIR_STATE_IDLE || !same_addr(bd_addr, sec_cb().pairing_bda)) return;
  if (pair_state() == BTM_PAIR_STATE_WAIT_AUTH_DONE) {
    if (res == BTM_SUCCESS) return;
    // The user cancels after a notification.
    tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
    if (p == nullptr) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_DONE);
      set_disc_reason(HCI_ERR_HOST_REJECT_SECURITY);
      btsnd_hcic_user_passkey_neg_reply(bd_addr);
      return;
    }
    set_disc_reason(HCI_ERR_HOST_REJECT_SECURITY);
    // With a link, dropping it ends the pairing; without one the bonding is cancelled. Both happen
    // before the idle transition below, since BTM_SecBondCancel needs the pairing address and
    // flags.
    if (link_up(p))
      btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE, p->hci_handle);
    else
      BTM_SecBondCancel(bd_addr);
    btm_sec_clear_flags(p, BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    return;
  }
  if (pair_state() != BTM_PAIR_STATE_WAIT_PASSKEY) return;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_DONE);
  // A passkey above the maximum is treated like a refusal, so the controller still gets an answer.
  if (res == BTM_SUCCESS && passkey <= BTM_MAX_PASSKEY_VAL) {
    set_disc_reason(HCI_SUCCESS);
    btsnd_hcic_user_passkey_reply(bd_addr, passkey);
    return;
  }
  set_disc_reason(HCI_ERR_HOST_REJECT_SECURITY);
  btsnd_hcic_user_passkey_neg_reply(bd_addr);
}

extern "C" void BTM_SendKeypressNotif(const BD_ADDR bd_addr, uint8_t type) {
  if (pair_state() == BTM_PAIR_STATE_WAIT_PASSKEY) btsnd_hcic_send_keypress_notif(bd_addr, type);
}

// bd_addr(6) type(1)
extern "C" void btm_keypress_notif_evt(uint8_t *p, uint8_t evt_len) {
  tBTM_SP_KEYPRESS evt{};
  qx::ByteReader r(p, evt_len);
  if (!r.read_reversed(evt.bd_addr, BD_ADDR_LEN) || !r.read_u8(&evt.notif_type)) return;
  if (sec_cb().api.p_sp_callback != nullptr) sec_cb().api.p_sp_callback(BTM_SP_KEYPRESS_EVT, &evt);
}

// status(1) bd_addr(6)
extern "C" void btm_simple_pair_complete(uint8_t *p, uint8_t evt_len) {
  uint8_t status = 0;
  BD_ADDR bda;
  qx::ByteReader r(p, evt_len);
  if (!r.read_u8(&status) || !r.read_reversed(bda, BD_ADDR_LEN)) return;
  tBTM_SEC_DEV *p_dev = btm_find_dev(bda);
  if (p_dev == nullptr) {
    BTM_TRACE_ERROR("btm_simple_pair_complete() with unknown BDA: %08x%04x",
                    (bda[0] << 24) + (bda[1] << 16) + (bda[2] << 8) + bda[3], (bda[4] << 8) + bda[5]);
    return;
  }
  tBTM_SP_COMPLT evt{};
  memcpy(evt.bd_addr, bda, BD_ADDR_LEN);
  memcpy(evt.dev_class, p_dev->dev_class, DEV_CLASS_LEN);
  // The application sees this one failure value or BTM_SUCCESS, not the controller's own status.
  evt.status = kSpDoneFailed;
  bool disc = false;
  if (status == HCI_SUCCESS) {
    evt.status = BTM_SUCCESS;
    btm_sec_set_flags(p_dev, BTM_SEC_AUTHENTICATED);
  } else if (status == HCI_ERR_PAIRING_NOT_ALLOWED) {
    // Gives the peer two seconds to disconnect by itself, after which btm_sec_pairing_timeout
    // drops the link.
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_DISCONNECT);
  } else if (same_addr(bda, sec_cb().pairing_bda)) {
    // Authentication Complete or the link's end finishes the pairing; should
    // neither come, one more supervision period ends it, so the state never
    // sticks.
    if (pair_state() != BTM_PAIR_STATE_IDLE) start_second_period();
    // A side waiting for Authentication Complete drops the link then.
    disc = p_dev->sec_state != BTM_SEC_STATE_AUTHENTICATING;
  } else {
    disc = true;
  }
  if (sec_cb().api.p_sp_callback != nullptr) sec_cb().api.p_sp_callback(BTM_SP_COMPLT_EVT, &evt);
  // These two statuses say that the peer or the local host is already ending the link, so no
  // further disconnect is sent. The callback comes first, so the application learns the result
  // before the link is dropped.
  if (disc && status != HCI_ERR_PEER_USER && status != HCI_ERR_CONN_CAUSE_LOCAL_HOST) btm_sec_disconnect(p_dev->hci_handle, HCI_ERR_AUTH_FAILURE);
}

// ---- Connections ----

extern "C" void btm_sec_conn_req(const uint8_t *bda, const uint8_t *dc) {
  tBTM_SEC_CB &cb = sec_cb();
  if (btm_get_device_state() != BTM_DEV_STATE_READY) {
    BTM_TRACE_EVENT("Security Manager: connect request when device not ready");
    btsnd_hcic_reject_conn(bda, HCI_ERR_HOST_REJECT_DEVICE);
    return;
  }
  tBTM_SEC_DEV *p = btm_find_dev(bda);
  if (cb.connect_only_paired && (p == nullptr || (p->sec_flags & BTM_SEC_LINK_KEY_AUTHED) == 0)) {
    BTM_TRACE_EVENT("Security Manager: connect request from non-paired device");
    btsnd_hcic_reject_conn(bda, HCI_ERR_HOST_REJECT_DEVICE);
    return;
  }
  if (cb.p_conn_filter_cb != nullptr && !cb.p_conn_filter_cb(bda, dc)) {
    BTM_TRACE_EVENT("Security Manager: connect request rejected by the filter");
    btsnd_hcic_reject_conn(bda, HCI_ERR_HOST_REJECT_DEVICE);
    return;
  }
  // While we bond with this device we want to make the connection ourselves. REJECTED_CONNECT
  // remembers that the rejected attempt still produces a completion event, which must not be taken
  // for a failure of the bonding.
  if (btm_sec_is_pairing_bda(bda) && (pair_flags() & BTM_PAIR_FLAGS_WE_STARTED_DD)) {
    BTM_TRACE_EVENT("Security Manager: reject connect request from bonding device");
    pair_flags() |= BTM_PAIR_FLAGS_REJECTED_CONNECT;
    btsnd_hcic_reject_conn(bda, HCI_ERR_HOST_REJECT_DEVICE);
    return;
  }
  memcpy(btm_cb.page_cb.connecting_bda, bda, BD_ADDR_LEN);
  memcpy(btm_cb.page_cb.connecting_dc, dc, DEV_CLASS_LEN);
  // CONN_PEND is set only if L2CAP took the request. It keeps a bonding from paging a device that
  // is already connecting to us.
  if (l2c_link_hci_conn_req(bda)) btm_find_or_alloc_dev(bda)->sm4 |= BTM_SM4_CONN_PEND;
}

// A null callback removes the filter, and requests then pass that check.
extern "C" void BTM_SecSetConnectFilterCallback(tBTM_FILTER_CB *p_callback) {
  sec_cb().p_conn_filter_cb = p_callback;
}

// Starts the connection that connect_ourselves_soon put off. The pending device is taken out of
// its slot first, so the slot is free again whatever the outcome.
extern "C" void btm_sec_connect_after_reject_timeout(GKI_TIMER_ENTRY *p_tle) {
  tBTM_SEC_DEV *p = sec_cb().p_collided_dev;
  p_tle->param = 0;
  sec_cb().p_collided_dev = nullptr;
  if (p == nullptr) return;
  if (btm_sec_dd_create_conn(p) != BTM_CMD_STARTED) {
    BTM_TRACE_WARNING("Security Manager: btm_sec_connect_after_reject_timeout: failed to start connection");
    end_pairing(p->bd_addr, BTM_UNKNOWN_ADDR);
  }
}

namespace {

// A timer of zero length moves the page out of the connection-complete handling that is still
// running. There is a single slot, so a newer call replaces the device waiting in it.
void connect_ourselves_soon(tBTM_SEC_DEV *p) {
  sec_cb().p_collided_dev = p;
  sec_cb().sec_collision_tle.param = reinterpret_cast<uintptr_t>(&btm_sec_connect_after_reject_timeout);
  btu_start_timer(&sec_cb().sec_collision_tle, BTU_TTYPE_USER_FUNC, 0);
}

// The state goes first, because btm_sec_pair_name_complete recognises the answer by GET_NAME.
void read_name_for_bonding(tBTM_SEC_DEV *p) {
  btm_sec_change_pairing_state(BTM_PAIR_STATE_GET_NAME);
  BTM_ReadRemoteDeviceName(p->bd_addr, nullptr, BT_TRANSPORT_BR_EDR);
}

}  // namespace

// First pairing step when a connection completes; true means the event is fully handled. If the
// peer's incoming link fails while our bonding was waiting on it, the bonding survives and we
// connect ourselves.
extern "C" bool btm_sec_pair_connected(tBTM_SEC_DEV *p, bool known, uint8_t status) {
  const bool our_bonding = btm_sec_is_pairing_bda(p->bd_addr) && (pair_flags() & BTM_PAIR_FLAGS_WE_STARTED_DD);
  if (known && (p->sm4 & BTM_SM4_CONN_PEND)) {
    if (our_bonding && status != HCI_SUCCESS && pair_state() == BTM_PAIR_STATE_WAIT_PIN_REQUEST) {
      BTM_TRACE_WARNING("Security Manager: btm_sec_connected: incoming connection failed without asking PIN");
      // Cleared so that the retry no longer waits for the incoming link.
      p->sm4 &= static_cast<uint8_t>(~BTM_SM4_CONN_PEND);
      if (p->sec_flags & BTM_SEC_NAME_KNOWN)
        connect_ourselves_soon(p);
      else
        read_name_for_bonding(p);
      p->rs_disc_pending = BTM_SEC_RS_NOT_PENDING;
      return true;
    }
    if (our_bonding) l2cu_update_lcb_4_bonding(p->bd_addr, true);
  }
  p->sm4 &= static_cast<uint8_t>(~BTM_SM4_CONN_PEND);
  return false;
}

// The pairing steps for the pairing address once the record exists; true
// when they end the handling.
bool btm_sec_pair_connected_pairing_bda(tBTM_SEC_DEV *p, uint8_t status) {
  if (!btm_sec_is_pairing_bda(p->bd_addr)) return false;
  // This is the completion of the attempt btm_sec_conn_req rejected, not a failure. The flag is
  // cleared, and the bonding goes on with the name request if the peer is not known to support
  // Simple Pairing, or with our own connection. While the user is still entering a PIN,
  // BTM_PINCodeReply makes the connection afterwards.
  if (status == HCI_ERR_HOST_REJECT_DEVICE && (pair_flags() & BTM_PAIR_FLAGS_REJECTED_CONNECT)) {
    pair_flags() &= static_cast<uint8_t>(~BTM_PAIR_FLAGS_REJECTED_CONNECT);
    BTM_TRACE_WARNING("Security Manager: btm_sec_connected: HCI_Conn_Comp Flags:0x%04x, sm4: 0x%x", pair_flags(),
                      p->sm4);
    if ((p->sm4 & BTM_SM4_TRUE) == 0)
      read_name_for_bonding(p);
    else if (pair_state() != BTM_PAIR_STATE_WAIT_LOCAL_PIN)
      connect_ourselves_soon(p);
    return true;
  }
  // The peer's connection got there first, so the pairing keeps its state and timer and waits for
  // that link.
  if (status == HCI_ERR_CONNECTION_EXISTS) {
    BTM_TRACE_WARNING("Security Manager: btm_sec_connected: Wait for incoming connection");
    return true;
  }
  if (status == HCI_SUCCESS && (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN)) {
    // The bonding finished while the link came up.
    const bool ours = (pair_flags() & BTM_PAIR_FLAGS_WE_STARTED_DD) != 0;
    if (p->key_not_reported) {
      p->key_not_reported = 0;
      btm_sec_link_key_notify(p);
    }
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    BD_ADDR addr;
    memcpy(addr, p->bd_addr, BD_ADDR_LEN);
    btm_sec_report_auth_complete(addr, p, HCI_SUCCESS);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    // The idle transition has just removed the bonding mark from the link, so it is set again for
    // a bonding we started.
    if (ours) l2cu_update_lcb_4_bonding(addr, true);
    return true;
  }
  // The link is up but no key exists yet, so normal handling continues and the pairing goes on
  // over it.
  if (status == HCI_SUCCESS) return false;
  btm_restore_mode();
  btm_sec_clear_flags(p, BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED);
  p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
  end_pairing(p->bd_addr, status);
  // The failure goes to two listeners: end_pairing gives the bonding result with the raw status,
  // and the callback below gets this simplified one, which separates timeouts from other errors.
  const bool timeout = status == HCI_ERR_PAGE_TIMEOUT || status == 0x08 || status == HCI_ERR_UNSPECIFIED ||
                       status == 0x22;
  btm_sec_dev_rec_cback_event(p, timeout ? BTM_DEVICE_TIMEOUT : BTM_ERR_PROCESSING, false);
  return true;
}

// ---- Names ----

extern "C" bool btm_sec_pair_name_complete(tBTM_SEC_DEV *p, const uint8_t *p_bd_addr, uint8_t status) {
  tBTM_SEC_CB &cb = sec_cb();
  const bool is_pairing_bda = same_addr(p_bd_addr, cb.pairing_bda);
  if (pair_state() == BTM_PAIR_STATE_WAIT_LOCAL_PIN && is_pairing_bda) {
    // Only a peer-started pairing that has not asked yet asks here, so the user is not prompted
    // twice. In the other case setting the same state again just gives the user a full new period.
    if ((pair_flags() & (BTM_PAIR_FLAGS_WE_STARTED_DD | BTM_PAIR_FLAGS_PIN_REQD)) == 0 &&
        cb.api.p_pin_callback != nullptr) {
      // The state is set (and its timer restarted) before the upcall, which
      // may answer at once.
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
      ask_pin(p);
    } else {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
    }
    return true;
  }
  if (pair_state() == BTM_PAIR_STATE_GET_NAME) {
    // The answer belongs to another device's name request, so the name of the pairing device is
    // requested again.
    if (!is_pairing_bda) {
      BTM_TRACE_WARNING("btm_sec_rmt_name_request_complete: wrong BDA, retry with pairing BDA");
      BTM_ReadRemoteDeviceName(cb.pairing_bda, nullptr, BT_TRANSPORT_BR_EDR);
      return true;
    }
    if (pair_flags() & BTM_PAIR_FLAGS_WE_CANCEL_DD) {
      btm_sec_bond_cancel_complete();
      return true;
    }
    if (status != HCI_SUCCESS) {
      end_pairing(p->bd_addr, status);
      return true;
    }
    // The name exchange revealed no Simple Pairing support, so the peer is taken as a legacy
    // device, and the next test then fetches the PIN before paging. While a rejected connection is
    // pending, this conclusion is put off.
    if ((p->sm4 & BTM_SM4_TRUE) == 0 && (pair_flags() & BTM_PAIR_FLAGS_REJECTED_CONNECT) == 0)
      p->sm4 |= BTM_SM4_KNOWN;
    if (p->sm4 == BTM_SM4_KNOWN && btm_sec_check_prefetch_pin(p)) return true;
    if (pair_flags() & BTM_PAIR_FLAGS_REJECTED_CONNECT) {
      BTM_TRACE_WARNING(
          "btm_sec_rmt_name_request_complete: waiting HCI_Connection_Complete after rejecting connection");
      return true;
    }
    if (btm_sec_dd_create_conn(p) != BTM_CMD_STARTED) {
      BTM_TRACE_WARNING("btm_sec_rmt_name_request_complete: failed to start connection");
      end_pairing(p->bd_addr, BTM_UNKNOWN_ADDR);
    }
    return true;
  }
  return false;
}
