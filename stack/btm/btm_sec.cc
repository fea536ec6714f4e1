// Service security: the service records and their levels, the access checks
// of L2CAP and the multiplexers, the security procedure that satisfies them
// (name, authentication, encryption, authorization), the completion and the
// checks held back while a pairing runs; the security mode, pairable
// settings and the device manager's upcalls.
#include <string.h>

#include "btm_int.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"

namespace {

// PSM 1 is exempt in two places: its L2CAP check is granted without running the procedure, and
// BTM_SecClrService leaves its records alone. A record for it must still be registered, or the
// check is refused like that of an unknown PSM.
constexpr uint16_t kSdpPsm = 1;
constexpr uint16_t kRfcommPsm = 3;
// An outgoing L2CAP request at or above this PSM is granted at once, unless the local mode and the
// peer both use Simple Pairing.
constexpr uint16_t kFirstDynamicPsm = 0x1001;
constexpr uint8_t kSecModeSpDebug = 5;
constexpr uint16_t kMaxCollisionDelay = 500;  // GKI ticks
constexpr uint8_t kIoCapDisplayYesNo = 1;
constexpr uint8_t kIoCapNoIo = 3;
constexpr uint8_t kLinkKeyUnauthCombination = 4;
constexpr uint8_t kSspHostSupportByte = 6;  // LMP features page 0
// Mask 0x08 in byte 6 is feature bit 51 (6 * 8 + 3). btm_sec_dev_reset and BTM_SetSecurityMode
// send the Simple Pairing commands only when it is set.
constexpr uint8_t kSspHostSupportMask = 0x08;

// Each direction has its own level bits, so one record can hold an outgoing and an incoming level
// side by side.
constexpr uint16_t kOutLevels = BTM_SEC_OUT_AUTHORIZE | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;
constexpr uint16_t kInLevels = BTM_SEC_IN_AUTHORIZE | BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
constexpr uint16_t kOutBits = kOutLevels | BTM_SEC_OUT_MITM;
constexpr uint16_t kInBits = kInLevels | BTM_SEC_IN_MITM;
// Shared by both directions: registering either one replaces these bits for the whole record.
constexpr uint16_t kRoleBits = 0x0F00;
// What a granted check clears of the required flags: the levels and role
// wishes; the record marks and man-in-the-middle bits stay.
constexpr uint16_t kGrantedClear = 0x0F3F;

// Set Event Mask after the reset of a Simple Pairing controller, most
// significant byte first.
constexpr uint8_t kSspEventMask[8] = {0x1D, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Whether a pairing with the peer's IO capability (row) and the local one
// (column) gives an authenticated key.
constexpr uint8_t kSecIoMap[4][4] = {{0, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 1, 0}, {0, 0, 0, 0}};

tBTM_SEC_CB &sec_cb() { return btm_cb.sec_cb; }

// This flag alone tells a used slot from a free one, so zeroing security_flags frees the record.
bool serv_in_use(const tBTM_SEC_SERVICE &s) { return (s.security_flags & BTM_SEC_SERV_IN_USE) != 0; }

// Compares with the whole constant instead of testing for non-zero, so a peer that has only some
// of its bits does not count as a Simple Pairing peer.
bool is_sp_peer(const tBTM_SEC_DEV *p) { return (p->sm4 & BTM_SM4_TRUE) == BTM_SM4_TRUE; }

// There is one pairing state for the whole security block, not one per device: a pairing with one
// peer also holds back checks for the others.
bool pairing_running() { return sec_cb().pairing_state != BTM_PAIR_STATE_IDLE; }

bool link_up(const tBTM_SEC_DEV *p) { return p->hci_handle != BTM_INVALID_HCI_HANDLE; }

// An ACL connection to the device is being made: an incoming one waits for
// its Connection Complete, or the device is being paged.
bool link_coming_up(const tBTM_SEC_DEV *p) {
  if ((p->sm4 & BTM_SM4_CONN_PEND) != 0) return true;
  const tBTM_PAGE_CB &pg = btm_cb.page_cb;
  return pg.paging && memcmp(pg.connecting_bda, p->bd_addr, BD_ADDR_LEN) == 0;
}

// Copies at most 21 characters, always NUL-terminated.
void copy_name(char (&dst)[BTM_SEC_SERVICE_NAME_LEN + 1], const char *src) {
  // Zeroing the whole array first supplies the terminator, since at most 21 of its 22 bytes are
  // copied. A null source leaves an empty name.
  memset(dst, 0, sizeof dst);
  if (src != nullptr) memcpy(dst, src, strnlen(src, BTM_SEC_SERVICE_NAME_LEN));
}

// Compares no more characters than copy_name stores, so a 30-character name still matches its own
// truncated copy. A null name matches an empty stored one.
bool name_matches(const char (&stored)[BTM_SEC_SERVICE_NAME_LEN + 1], const char *name) {
  const char *n = name != nullptr ? name : "";
  return strncmp(stored, n, BTM_SEC_SERVICE_NAME_LEN) == 0;
}

// Puts `to` into the first remote-name slot holding `from`; false for none.
bool replace_name_slot(tBTM_RMT_NAME_NOTIFY_CB *from, tBTM_RMT_NAME_NOTIFY_CB *to) {
  // Free slots hold null, so the same walk adds a callback (null to callback) and removes one
  // (callback to null). Only the first match changes: a callback added twice needs two removals.
  for (tBTM_RMT_NAME_NOTIFY_CB *&slot : sec_cb().p_rmt_name_callback) {
    if (slot == from) {
      slot = to;
      return true;
    }
  }
  return false;
}

// Frees the in-use records `which` accepts; their number.
template <typename Pred>
uint8_t free_services(Pred which) {
  uint8_t freed = 0;
  for (tBTM_SEC_SERVICE &s : sec_cb().sec_serv_rec) {
    if (serv_in_use(s) && which(s)) {
      // Drops the levels and the in-use mark together. The other fields keep their old values
      // until registration zeroes the slot for reuse.
      s.security_flags = 0;
      ++freed;
    }
  }
  return freed;
}

// Table order decides: of several records on one PSM the first in use wins, whatever its service
// id or channel.
tBTM_SEC_SERVICE *find_first_serv_by_psm(uint16_t psm) {
  for (tBTM_SEC_SERVICE &s : sec_cb().sec_serv_rec)
    if (serv_in_use(s) && s.psm == psm) return &s;
  return nullptr;
}

// Another record on the same PSM: a multiplexer checks per channel.
bool other_serv_on_psm(const tBTM_SEC_SERVICE *p_serv) {
  for (const tBTM_SEC_SERVICE &s : sec_cb().sec_serv_rec)
    if (&s != p_serv && serv_in_use(s) && s.psm == p_serv->psm) return true;
  return false;
}

// A record keeps separate channels for the two directions, so only the one for the direction asked
// is compared.
bool mx_matches(const tBTM_SEC_SERVICE &s, uint16_t psm, uint32_t proto, uint32_t chan, bool is_originator) {
  return serv_in_use(s) && s.psm == psm && s.mx_proto_id == proto &&
         (is_originator ? s.orig_chan_id : s.acpt_chan_id) == chan;
}

const tBTM_SEC_SERVICE *find_mx_serv(uint16_t psm, bool is_originator, uint32_t proto, uint32_t chan) {
  // The record last registered as originator, or picked by BTM_SetOutService, goes before table
  // order. When two records share PSM, protocol and channel, the caller so gets the one it has
  // just set up.
  const tBTM_SEC_SERVICE *p_out = sec_cb().p_out_serv;
  if (is_originator && p_out != nullptr && mx_matches(*p_out, psm, proto, chan, true)) return p_out;
  for (const tBTM_SEC_SERVICE &s : sec_cb().sec_serv_rec)
    if (mx_matches(s, psm, proto, chan, is_originator)) return &s;
  return nullptr;
}

// 0 stands for no current service; last_author_service_id uses 0 for none as well.
uint8_t cur_service_id(const tBTM_SEC_DEV *p) { return p->p_cur_service != nullptr ? p->p_cur_service->service_id : 0; }

bool authorized_or_trusted(const tBTM_SEC_DEV *p, const tBTM_SEC_SERVICE *p_serv) {
  return (p->sec_flags & BTM_SEC_AUTHORIZED) != 0 || btm_sec_is_service_trusted(p->trusted_mask, p_serv->service_id);
}

// The decision on the flags the link has earned while another check or a
// pairing runs: true granted, false held back. The multiplexers hold back
// more (`mx`): an originator's 0x0038 and an acceptor's 0x7.
bool earned_flags_grant(const tBTM_SEC_DEV *p, const tBTM_SEC_SERVICE *p_serv, bool is_originator, bool mx) {
  // Reads only what is already earned and starts nothing, so it can be used while a pairing owns
  // the link. False means not yet rather than refused: the request is run again later.
  const uint16_t f = p->sec_flags;
  const bool authed = (f & BTM_SEC_AUTHENTICATED) != 0;
  const bool encr = (f & BTM_SEC_ENCRYPTED) != 0;
  if (is_originator) {
    switch (p_serv->security_flags & kOutLevels) {
      case 0:
        return true;
      case BTM_SEC_OUT_AUTHENTICATE:
        return authed;
      // Only the encrypted flag counts here. A link that is authenticated but not yet encrypted is
      // held back.
      case BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT:
        return encr;
      case kOutLevels:
        return !mx && (f & BTM_SEC_AUTHORIZED) != 0 && encr;
      // Other combinations, such as authorization alone, are held back and go through the full
      // procedure when the request is run again.
      default:
        return false;
    }
  }
  const bool author = authorized_or_trusted(p, p_serv);
  switch (p_serv->security_flags & kInLevels) {
    case 0:
      return true;
    case BTM_SEC_IN_AUTHORIZE:
      return author;
    case BTM_SEC_IN_AUTHENTICATE:
      return authed;
    // For example, a trusted service on a link without authentication gives author true and authed
    // false, so the check is held back.
    case BTM_SEC_IN_AUTHORIZE | BTM_SEC_IN_AUTHENTICATE:
      return author && authed;
    case BTM_SEC_IN_AUTHORIZE | BTM_SEC_IN_ENCRYPT:
      return author && encr;
    case BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT:
      return encr;
    case kInLevels:
      return !mx && encr && author;
    default:  // encryption alone
      return false;
  }
}

// Ends the device's stored check with `result` from inside the request
// (transport 0).
void complete_now(tBTM_SEC_DEV *p, tBTM_RESULT result) {
  // The callback is taken out of the record before it is called, because it may start another
  // check of the same device, and a callback still stored would make that one look busy.
  tBTM_SEC_DONE_CB *p_cb = p->p_callback;
  p->p_callback = nullptr;
  if (p_cb != nullptr) p_cb(p->bd_addr, 0, p->p_ref_data, result);
}

// Holds a multiplexer check back until the pairing ends; 3 when no buffer
// can hold it (the caller refuses the check then).
tBTM_RESULT queue_mx_request(const BD_ADDR bd_addr, uint16_t psm, bool is_orig, uint32_t proto, uint32_t chan,
                             tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  auto *p = static_cast<tBTM_SEC_MX_REQUEST *>(GKI_getbuf(sizeof(tBTM_SEC_MX_REQUEST)));
  if (p == nullptr) {
    BTM_TRACE_ERROR("btm_sec_queue_mx_request: no buffer for PSM:%d Proto:%d SCN:%d", psm, proto, chan);
    return BTM_NO_RESOURCES;
  }
  // The request keeps its own copy of the address, as it outlives this call.
  // btm_sec_check_pending_reqs frees the buffer after the rerun.
  memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->psm = psm;
  p->is_orig = is_orig ? 1 : 0;
  p->p_callback = p_callback;
  p->p_ref_data = p_ref_data;
  p->mx_proto_id = proto;
  p->mx_chan_id = chan;
  GKI_enqueue(&sec_cb().pending_mx_queue, p);
  return BTM_CMD_STARTED;
}

// While the state is GETTING_NAME, further runs of the procedure return as started. If the request
// is not taken, the old state is put back; otherwise later checks of the device would wait for a
// name that was never asked for.
tBTM_RESULT start_get_name(tBTM_SEC_DEV *p) {
  const uint8_t old_state = p->sec_state;
  p->sec_state = BTM_SEC_STATE_GETTING_NAME;
  if (btm_initiate_rem_name(p->bd_addr, nullptr, BTM_RMT_NAME_SEC, 0, nullptr) != BTM_CMD_STARTED) {
    p->sec_state = old_state;
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

// The state changes only once the command is sent, so a failure leaves it as it was and the check
// can end with BTM_NO_RESOURCES.
tBTM_RESULT start_encryption(tBTM_SEC_DEV *p) {
  if (!btsnd_hcic_set_conn_encrypt(p->hci_handle, 1)) return BTM_NO_RESOURCES;
  p->sec_state = BTM_SEC_STATE_ENCRYPTING;
  return BTM_CMD_STARTED;
}

// A step that needs the link, without one: while the link comes up the
// check waits for Connection Complete; otherwise it is refused, never
// granted.
tBTM_RESULT no_link(const tBTM_SEC_DEV *p) {
  // Nothing is sent and the state stays idle, with the callback still stored. That is what lets
  // btm_sec_link_up_continue run the procedure again.
  if (link_coming_up(p)) return BTM_CMD_STARTED;
  BTM_TRACE_WARNING("Security Manager: no link to %02x:%02x:%02x:%02x:%02x:%02x for the check", p->bd_addr[0],
                    p->bd_addr[1], p->bd_addr[2], p->bd_addr[3], p->bd_addr[4], p->bd_addr[5]);
  return BTM_WRONG_MODE;
}

// Authorization, when not yet authorized: 0 granted, 1 waiting, else the
// refusal.
tBTM_RESULT authorize(tBTM_SEC_DEV *p) {
  // Passes without asking when the flag is already set, when this direction does not require
  // authorization, or when the service is trusted. Otherwise the registered callback decides, and
  // without one the check is refused.
  const bool orig = p->is_originator != 0;
  if ((p->sec_flags & BTM_SEC_AUTHORIZED) != 0) return BTM_SUCCESS;
  if ((p->security_required & (orig ? BTM_SEC_OUT_AUTHORIZE : BTM_SEC_IN_AUTHORIZE)) == 0) return BTM_SUCCESS;
  const uint8_t service_id = cur_service_id(p);
  if (btm_sec_is_service_trusted(p->trusted_mask, service_id)) return BTM_SUCCESS;
  if ((p->sec_flags & BTM_SEC_NAME_KNOWN) == 0 && link_up(p)) return start_get_name(p);
  if (sec_cb().api.p_authorize_callback == nullptr) return BTM_MODE_UNSUPPORTED;
  // The service authorized last is not asked about again. The test for 0 keeps a missing service
  // from matching the empty marker.
  if (p->last_author_service_id != 0 && p->last_author_service_id == service_id) return BTM_SUCCESS;

  const char *service_name = "";
  if (p->p_cur_service != nullptr) service_name = orig ? p->p_cur_service->orig_name : p->p_cur_service->acpt_name;
  // Set before the upcall because BTM_DeviceAuthorized continues a check only in this state.
  p->sec_state = BTM_SEC_STATE_AUTHORIZING;
  const uint8_t res = sec_cb().api.p_authorize_callback(p->bd_addr, p->dev_class, p->sec_bd_name, service_name,
                                                        service_id, orig);
  if (res == BTM_CMD_STARTED) return res;  // the user answers later
  if (res != BTM_SUCCESS) {
    // Refused at once: nothing is waiting for an answer any more.
    p->sec_state = BTM_SEC_STATE_IDLE;
    return res;
  }
  btm_sec_set_flags(p, BTM_SEC_AUTHORIZED);
  // Only grants to incoming requests are remembered, as in BTM_DeviceAuthorized.
  if (!orig) p->last_author_service_id = service_id;
  p->sec_state = BTM_SEC_STATE_IDLE;
  return BTM_SUCCESS;
}

// The result of a check ended by an answer or a rerun: delivered unless
// the procedure goes on.
void finish_check(tBTM_SEC_DEV *p, tBTM_RESULT result) {
  if (result != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, result, false);
}

}  // namespace

// ---- Start-up ----

extern "C" void btm_sec_init(uint8_t sec_mode) {
  // The mode given here can still change: btm_sec_dev_reset lowers it to BTM_SEC_MODE_SERVICE when
  // the controller lacks the Simple Pairing feature.
  sec_cb().security_mode = sec_mode;
  sec_cb().max_collision_delay = kMaxCollisionDelay;
  memset(sec_cb().pairing_bda, 0xFF, BD_ADDR_LEN);
  GKI_init_q(&sec_cb().pending_mx_queue);
}

extern "C" void btm_sec_dev_reset(void) {
  if ((btm_cb.devcb.local_lmp_features[0][kSspHostSupportByte] & kSspHostSupportMask) == 0) {
    sec_cb().security_mode = BTM_SEC_MODE_SERVICE;
    return;
  }
  btsnd_hcic_write_simple_pairing_mode(1);
  btsnd_hcic_set_event_mask(LOCAL_BR_EDR_CONTROLLER_ID, kSspEventMask);
  btm_cb.devcb.loc_io_caps = kIoCapDisplayYesNo;
  // Gives PSM 3 a record without a level of its own, so that the L2CAP check finds one. The levels
  // of the services above it are checked per channel in btm_sec_mx_access_request.
  BTM_SetSecurityLevel(false, "RFC_MUX", BTM_SEC_SERVICE_RFC_MUX, BTM_SEC_NONE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
}

// ---- Registration and settings ----

extern "C" bool BTM_SetSecurityLevel(bool is_originator, const char *p_name, uint8_t service_id, uint16_t sec_level,
                                     uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id) {
  return btm_sec_set_security_level(is_originator, p_name, service_id, sec_level, psm, mx_proto_id, mx_chan_id);
}

extern "C" bool btm_sec_set_security_level(bool is_originator, const char *p_name, uint8_t service_id,
                                           uint16_t sec_level, uint16_t psm, uint32_t mx_proto_id,
                                           uint32_t mx_chan_id) {
  // A record is found by PSM, protocol, service id and either of its names; the channel is not
  // part of the key. Registering a server and then a client with the same four values therefore
  // fills both directions of one record, and repeating a registration updates it instead of using
  // another slot.
  tBTM_SEC_SERVICE *p_srec = nullptr;
  tBTM_SEC_SERVICE *p_free = nullptr;
  int index = 0;
  for (tBTM_SEC_SERVICE &s : sec_cb().sec_serv_rec) {
    if (serv_in_use(s)) {
      if (s.psm == psm && s.mx_proto_id == mx_proto_id && s.service_id == service_id &&
          (name_matches(s.orig_name, p_name) || name_matches(s.acpt_name, p_name))) {
        p_srec = &s;
        break;
      }
    } else if (p_free == nullptr) {
      // Zeroed so that names and channels of an earlier user do not reach the new record. The scan
      // goes on after the first free slot, because a matching record may still follow.
      memset(&s, 0, sizeof s);
      p_free = &s;
    }
    ++index;
  }
  if (p_srec == nullptr) p_srec = p_free;
  if (p_srec == nullptr) {
    BTM_TRACE_WARNING("BTM_SEC_REG: Out of Service Records (%d)", BTM_SEC_MAX_SERVICE_RECORDS);
    return false;
  }

  p_srec->psm = psm;
  p_srec->mx_proto_id = mx_proto_id;
  p_srec->service_id = service_id;
  const bool mode4 = sec_cb().security_mode == BTM_SEC_MODE_SP;
  // Starts from the present flags so that the level of the other direction survives; each branch
  // then clears only its own direction and the shared role bits.
  uint16_t kept = p_srec->security_flags;
  if (is_originator) {
    p_srec->orig_chan_id = mx_chan_id;
    copy_name(p_srec->orig_name, p_name);
    kept &= static_cast<uint16_t>(~(kOutBits | kRoleBits));
    // Bits of the other direction in the caller's level are dropped, so a registration cannot
    // change the side it is not for.
    sec_level &= static_cast<uint16_t>(~kInBits);
    // The order of these two steps matters. In Simple Pairing mode a level with authentication
    // gains the man-in-the-middle bit, while encryption alone gains authentication on the next
    // line, after this test, and so stays without that bit. The acceptor branch works the same
    // way.
    if (mode4 && (sec_level & BTM_SEC_OUT_AUTHENTICATE)) sec_level |= BTM_SEC_OUT_MITM;
    if (sec_level & BTM_SEC_OUT_ENCRYPT) sec_level |= BTM_SEC_OUT_AUTHENTICATE;
    // Makes this record the preferred one for the next outgoing check, ahead of table order.
    sec_cb().p_out_serv = p_srec;
  } else {
    p_srec->acpt_chan_id = mx_chan_id;
    copy_name(p_srec->acpt_name, p_name);
    kept &= static_cast<uint16_t>(~(kInBits | kRoleBits));
    sec_level &= static_cast<uint16_t>(~kOutBits);
    if (mode4 && (sec_level & BTM_SEC_IN_AUTHENTICATE)) sec_level |= BTM_SEC_IN_MITM;
    if (sec_level & BTM_SEC_IN_ENCRYPT) sec_level |= BTM_SEC_IN_AUTHENTICATE;
  }
  p_srec->security_flags = static_cast<uint16_t>(kept | sec_level | BTM_SEC_SERV_IN_USE);
  BTM_TRACE_API("BTM_SEC_REG[%d]: id %d, is_orig %d, psm 0x%04x, proto_id %d, chan_id %d : sec: 0x%x", index,
                service_id, is_originator, psm, mx_proto_id, mx_chan_id, p_srec->security_flags);
  return true;
}

// Service id 0 clears the records of every service; those on PSM 1 stay in either case. The return
// value is the number freed.
extern "C" uint8_t BTM_SecClrService(uint8_t service_id) {
  return free_services([service_id](const tBTM_SEC_SERVICE &s) {
    return s.psm != kSdpPsm && (service_id == 0 || s.service_id == service_id);
  });
}

// Unlike BTM_SecClrService this makes no exception for PSM 1, and it frees the records of all
// services on the PSM.
extern "C" uint8_t btm_sec_clr_service_by_psm(uint16_t psm) {
  return free_services([psm](const tBTM_SEC_SERVICE &s) { return s.psm == psm; });
}

extern "C" void btm_sec_clr_temp_auth_service(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    BTM_TRACE_WARNING("btm_sec_clr_temp_auth_service() - no dev CB");
    return;
  }
  // Forgetting the last authorized service makes its next check go to the authorization callback
  // again, unless the service is trusted or the link still has its authorized flag.
  if (p->last_author_service_id != 0 && p->p_cur_service != nullptr) p->last_author_service_id = 0;
}

extern "C" void BTM_SetOutService(const BD_ADDR bd_addr, uint8_t service_id, uint32_t mx_chan_id) {
  // Starts at the first record, so the pointer is not null after this call even when nothing
  // matches. The access checks compare the PSM before they use it.
  sec_cb().p_out_serv = &sec_cb().sec_serv_rec[0];
  tBTM_SEC_DEV *p_dev = btm_find_dev(bd_addr);
  for (const tBTM_SEC_SERVICE &s : sec_cb().sec_serv_rec) {
    if (serv_in_use(s) && s.service_id == service_id && s.orig_chan_id == mx_chan_id) {
      sec_cb().p_out_serv = &s;
      if (p_dev != nullptr) p_dev->p_cur_service = &s;
      break;
    }
  }
}

extern "C" void BTM_SetSecurityMode(uint8_t security_mode) {
  if (security_mode != BTM_SEC_MODE_SP && security_mode != kSecModeSpDebug) {
    BTM_TRACE_ERROR("BTM_SetSecurityMode: unknown mode:%d", security_mode);
    return;
  }
  // Debug mode pairs with a published key pair that anyone can use to read
  // or forge the link: it is never switched on.
  if (security_mode == kSecModeSpDebug) BTM_TRACE_WARNING("BTM_SetSecurityMode: Simple Pairing debug mode refused");
  sec_cb().security_mode = security_mode;
  // With the feature present the mode ends as BTM_SEC_MODE_SP whichever of the two accepted modes
  // was asked for, and the controller's debug mode is written as off.
  if (btm_cb.devcb.local_lmp_features[0][kSspHostSupportByte] & kSspHostSupportMask) {
    sec_cb().security_mode = BTM_SEC_MODE_SP;
    btsnd_hcic_write_simple_pairing_mode(1);
    btsnd_hcic_write_simp_pair_debug_mode(0);
  }
}

extern "C" uint8_t BTM_GetSecurityMode(void) { return sec_cb().security_mode; }

extern "C" void BTM_SetPairableMode(bool allow_pairing, bool connect_only_paired) {
  sec_cb().pairing_disabled = allow_pairing ? 0 : 1;
  sec_cb().connect_only_paired = connect_only_paired ? 1 : 0;
}

// Copies the whole table, so the caller's structure need not outlive the call, and a later
// registration replaces all the callbacks at once. The pointer must not be null.
extern "C" bool BTM_SecRegister(const tBTM_SEC_APP_CBACKS *p_cb_info) {
  sec_cb().api = *p_cb_info;
  return true;
}

// False when no slot is free.
extern "C" bool BTM_SecAddRmtNameNotifyCallback(tBTM_RMT_NAME_NOTIFY_CB *p_callback) {
  return replace_name_slot(nullptr, p_callback);
}

// False when the callback is not registered.
extern "C" bool BTM_SecDeleteRmtNameNotifyCallback(tBTM_RMT_NAME_NOTIFY_CB *p_callback) {
  return replace_name_slot(p_callback, nullptr);
}

extern "C" bool BTM_SetUCDSecurityLevel(bool, const char *, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) {
  return false;
}

extern "C" uint8_t BTM_SecClrUCDService(uint8_t) { return 0; }

// ---- Access checks ----

extern "C" tBTM_RESULT btm_sec_l2cap_access_req(const BD_ADDR bd_addr, uint16_t psm, uint16_t handle,
                                                bool is_originator, tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  tBTM_SEC_DEV *p_dev = btm_find_or_alloc_dev(bd_addr);
  // Stored first because link_up tests this handle and the procedure sends its HCI commands on it.
  p_dev->hci_handle = handle;

  const tBTM_SEC_SERVICE *p_serv = nullptr;
  if (is_originator && sec_cb().p_out_serv != nullptr && sec_cb().p_out_serv->psm == psm)
    p_serv = sec_cb().p_out_serv;
  else
    p_serv = find_first_serv_by_psm(psm);
  if (p_serv == nullptr) {
    BTM_TRACE_WARNING("btm_sec_l2cap_access_req()  PSM:%d no application registerd", psm);
    p_callback(bd_addr, 0, p_ref_data, BTM_MODE_UNSUPPORTED);
    return BTM_MODE_UNSUPPORTED;
  }
  // Answered before the busy test below, so service discovery is not held up by a pairing or
  // another check. The callback gets BTM_SUCCESS_NO_SECURITY while the return value is
  // BTM_SUCCESS.
  if (psm == kSdpPsm) {
    p_callback(bd_addr, 0, p_ref_data, BTM_SUCCESS_NO_SECURITY);
    return BTM_SUCCESS;
  }

  const bool mode4 = sec_cb().security_mode == BTM_SEC_MODE_SP;
  // The running check's callback and reference are left untouched here. A request that cannot be
  // granted is not stored either: only l2cap_req_pending is set, and btm_sec_check_pending_reqs
  // later has L2CAP submit it again.
  if (p_dev->p_callback != nullptr || pairing_running()) {
    // In Simple Pairing mode the earned flags settle nothing while the peer's features are unknown
    // or its key may still be upgraded, so such requests wait whatever the link has earned.
    const bool decide_now = !mode4 || p_dev->sm4 == BTM_SM4_KNOWN ||
                            (is_sp_peer(p_dev) && !btm_sec_is_upgrade_possible(p_dev, is_originator));
    if (decide_now && earned_flags_grant(p_dev, p_serv, is_originator, false)) {
      p_callback(bd_addr, 0, p_ref_data, BTM_SUCCESS);
      return BTM_SUCCESS;
    }
    sec_cb().l2cap_req_pending = 1;
    return BTM_CMD_STARTED;
  }

  p_dev->p_cur_service = p_serv;
  uint16_t required = p_serv->security_flags;
  if (mode4) {
    if (is_sp_peer(p_dev)) {
      // Between two Simple Pairing sides authentication and encryption are required even when the
      // record asks for neither. They are added to the local copy, so the service record keeps its
      // registered level.
      required |= is_originator ? (BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT)
                                : (BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT);
    } else if ((p_dev->sm4 & BTM_SM4_KNOWN) == 0) {
      // The peer's features decide; the ACL layer resubmits once it has them.
      p_dev->sm4 |= BTM_SM4_REQ_PEND;
      // The callback and reference are not stored yet; the resubmitted request brings them again.
      return BTM_CMD_STARTED;
    }
  }

  p_dev->p_ref_data = p_ref_data;
  // Saved because the decision below needs the new values, while a grant at this level must leave
  // the device's earlier requirement and direction in place.
  const uint16_t old_required = p_dev->security_required;
  const uint8_t old_is_originator = p_dev->is_originator;
  p_dev->security_required = required;
  p_dev->is_originator = is_originator ? 1 : 0;

  // Two cases pass here. On a PSM with several records, a peer without Simple Pairing is let
  // through and the multiplexer checks each channel. An outgoing request to a dynamic PSM, say
  // 0x1003, passes unless both sides use Simple Pairing. A Simple Pairing peer on PSM 3 in Simple
  // Pairing mode goes on to the procedure.
  const bool grant_at_l2cap = (other_serv_on_psm(p_serv) && !is_sp_peer(p_dev)) ||
                              (is_originator && psm >= kFirstDynamicPsm && !(mode4 && is_sp_peer(p_dev)));
  if (grant_at_l2cap) {
    p_dev->security_required = old_required;
    p_dev->is_originator = old_is_originator;
    p_callback(bd_addr, 0, p_ref_data, BTM_SUCCESS);
    return BTM_SUCCESS;
  }

  // From here on the stored callback marks the device as busy, so later requests are held back
  // until it is taken out.
  p_dev->p_callback = p_callback;
  // Authorization holds per service; authentication and encryption per link.
  if (p_dev->last_author_service_id == 0 || p_dev->last_author_service_id != p_serv->service_id)
    btm_sec_clear_flags(p_dev, BTM_SEC_AUTHORIZED);
  // Must come before the procedure: an accepted upgrade clears the authenticated flag, and that is
  // what makes the procedure authenticate again.
  if (is_sp_peer(p_dev)) btm_sec_check_upgrade(p_dev, is_originator);

  const tBTM_RESULT rc = btm_sec_execute_procedure(p_dev);
  // A started check keeps its callback for btm_sec_dev_rec_cback_event. Any other result is
  // delivered now, so the caller sees it through the callback and the return value.
  if (rc != BTM_CMD_STARTED) complete_now(p_dev, rc);
  return rc;
}

extern "C" tBTM_RESULT btm_sec_mx_access_request(const BD_ADDR bd_addr, uint16_t psm, bool is_originator,
                                                 uint32_t mx_proto_id, uint32_t mx_chan_id,
                                                 tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  tBTM_SEC_DEV *p_dev = btm_find_or_alloc_dev(bd_addr);
  const tBTM_SEC_SERVICE *p_serv = find_mx_serv(psm, is_originator, mx_proto_id, mx_chan_id);
  if (p_serv == nullptr) {
    if (p_callback != nullptr) p_callback(bd_addr, 0, p_ref_data, BTM_MODE_UNSUPPORTED);
    BTM_TRACE_ERROR("Security Manager: MX service not found PSM:%d Proto:%d SCN:%d", psm, mx_proto_id, mx_chan_id);
    return BTM_NO_RESOURCES;
  }

  const bool mode4 = sec_cb().security_mode == BTM_SEC_MODE_SP;
  if (p_dev->p_callback != nullptr || pairing_running()) {
    // Another check of the device runs: this one waits for it instead of
    // taking over its callback and reference.
    const bool hold = p_dev->p_callback != nullptr ||
                      (mode4 && p_dev->sm4 != BTM_SM4_KNOWN &&
                       (!is_sp_peer(p_dev) || btm_sec_is_upgrade_possible(p_dev, is_originator))) ||
                      !earned_flags_grant(p_dev, p_serv, is_originator, true);
    if (hold) {
      const tBTM_RESULT rc =
          queue_mx_request(bd_addr, psm, is_originator, mx_proto_id, mx_chan_id, p_callback, p_ref_data);
      // No buffer: refused rather than left waiting for ever.
      if (rc != BTM_CMD_STARTED && p_callback != nullptr) p_callback(bd_addr, 0, p_ref_data, rc);
      return rc;
    }
  }

  p_dev->p_cur_service = p_serv;
  p_dev->security_required = p_serv->security_flags;
  // Needs security_required to be set already, since btm_sec_is_upgrade_possible reads the
  // man-in-the-middle bit from it.
  if (mode4 && is_sp_peer(p_dev)) btm_sec_check_upgrade(p_dev, is_originator);
  p_dev->is_originator = is_originator ? 1 : 0;
  p_dev->p_callback = p_callback;
  p_dev->p_ref_data = p_ref_data;
  // Each multiplexer check starts without authorization, because the flag may have been earned for
  // another service. A trusted or last authorized service still passes without a question.
  btm_sec_clear_flags(p_dev, BTM_SEC_AUTHORIZED);

  const tBTM_RESULT rc = btm_sec_execute_procedure(p_dev);
  if (rc != BTM_CMD_STARTED) complete_now(p_dev, rc);
  return rc;
}

extern "C" void btm_sec_abort_access_req(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (sec_cb().api.p_abort_callback != nullptr && p != nullptr)
    sec_cb().api.p_abort_callback(bd_addr, p->dev_class, p->sec_bd_name);
  if (p == nullptr) return;
  // In other states the stored check is left to run on. For these two, the callback is dropped
  // below without being called.
  if (p->sec_state != BTM_SEC_STATE_AUTHORIZING && p->sec_state != BTM_SEC_STATE_AUTHENTICATING) return;
  p->sec_state = BTM_SEC_STATE_IDLE;
  p->p_callback = nullptr;
}

// ---- The procedure ----

extern "C" tBTM_RESULT btm_sec_execute_procedure(tBTM_SEC_DEV *p) {
  // Each run starts at most one step, in the order name, authentication, encryption,
  // authorization, and a step under way makes it return as started. Progress lives only in the
  // flags, so whoever ends a step must set the state to idle before the next run. An incoming
  // check needing authentication and encryption, with the name known and no flags earned, sends
  // the authentication request first, encryption on the next run, and reaches authorization on the
  // third.
  if (p->sec_state != BTM_SEC_STATE_IDLE) return BTM_CMD_STARTED;

  // Without a link the name is skipped; the steps after it decide whether the check can go on.
  if ((p->sec_flags & BTM_SEC_NAME_KNOWN) == 0 && link_up(p)) return start_get_name(p);

  const bool orig = p->is_originator != 0;
  const uint16_t need_auth = orig ? BTM_SEC_OUT_AUTHENTICATE : BTM_SEC_IN_AUTHENTICATE;
  const uint16_t need_encr = orig ? BTM_SEC_OUT_ENCRYPT : BTM_SEC_IN_ENCRYPT;
  const bool encrypted = (p->sec_flags & BTM_SEC_ENCRYPTED) != 0;

  // An encrypted link is authenticated again when the key is to be upgraded.
  if ((p->sec_flags & BTM_SEC_AUTHENTICATED) == 0 && (p->security_required & need_auth) != 0) {
    if (!link_up(p)) return no_link(p);
    // The state follows only a request that was sent, so a failure here leaves the device idle.
    if (!btsnd_hcic_auth_request(p->hci_handle)) return BTM_NO_RESOURCES;
    p->sec_state = BTM_SEC_STATE_AUTHENTICATING;
    // A new authentication: its result is reported whatever a timed-out
    // bonding left behind.
    if (sec_cb().timed_out_valid && memcmp(sec_cb().timed_out_bda, p->bd_addr, BD_ADDR_LEN) == 0)
      sec_cb().timed_out_valid = 0;
    return BTM_CMD_STARTED;
  }
  if (!encrypted && (p->security_required & need_encr) != 0) {
    if (!link_up(p)) return no_link(p);
    return start_encryption(p);
  }

  const tBTM_RESULT rc = authorize(p);
  if (rc != BTM_SUCCESS) return rc;

  // Must be read before the next line, which clears the encryption level from the requirement.
  if ((p->security_required & need_encr) != 0 && link_up(p)) p->encrypted_service = 1;
  p->security_required &= static_cast<uint16_t>(~kGrantedClear);
  return BTM_SUCCESS;
}

extern "C" void BTM_DeviceAuthorized(const BD_ADDR bd_addr, uint8_t res, const uint32_t *p_trusted_mask) {
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    BTM_TRACE_WARNING("Security Manager: Attempting Authorization of Unknown Device Address [%02x%02x%02x%02x%02x%02x]",
                      bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3], bd_addr[4], bd_addr[5]);
    return;
  }
  if (res == BTM_SUCCESS) {
    // The grant is recorded even when no check is waiting for it; only the steps after the state
    // test belong to a waiting check.
    btm_sec_set_flags(p, BTM_SEC_AUTHORIZED);
    if (p_trusted_mask != nullptr) memcpy(p->trusted_mask, p_trusted_mask, sizeof(p->trusted_mask));
    if (!p->is_originator) p->last_author_service_id = cur_service_id(p);
    if (p->sec_state != BTM_SEC_STATE_AUTHORIZING) return;
    // Idle first, or the procedure would take the authorization as still under way and return as
    // started.
    p->sec_state = BTM_SEC_STATE_IDLE;
    finish_check(p, btm_sec_execute_procedure(p));
    return;
  }
  // A refusal that comes when nothing is waiting changes nothing.
  if (p->sec_state != BTM_SEC_STATE_AUTHORIZING) return;
  p->sec_state = BTM_SEC_STATE_IDLE;
  btm_sec_dev_rec_cback_event(p, res, false);
}

extern "C" tBTM_RESULT BTM_SetEncryption(const BD_ADDR bd_addr, tBT_TRANSPORT transport,
                                         tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr || (transport == BT_TRANSPORT_BR_EDR && !link_up(p))) {
    BTM_TRACE_WARNING("Security Manager: BTM_SetEncryption not connected");
    if (p_callback != nullptr) p_callback(bd_addr, transport, p_ref_data, BTM_WRONG_MODE);
    return BTM_WRONG_MODE;
  }
  if ((p->sec_flags & BTM_SEC_ENCRYPTED) != 0) {
    p->encrypted_service = 1;
    if (p_callback != nullptr) p_callback(bd_addr, transport, p_ref_data, BTM_SUCCESS);
    return BTM_SUCCESS;
  }
  // The device record holds one callback, so a second request is turned away here rather than
  // overwriting the first; it is not queued.
  if (p->p_callback != nullptr) {
    BTM_TRACE_WARNING("Security Manager: BTM_SetEncryption busy");
    if (p_callback != nullptr) p_callback(bd_addr, transport, p_ref_data, BTM_BUSY);
    return BTM_BUSY;
  }
  p->p_callback = p_callback;
  p->p_ref_data = p_ref_data;
  // The request runs as an incoming one, so the procedure reads the incoming bits set on the next
  // line. They are added to the requirement, and what was already there stays.
  p->is_originator = 0;
  p->security_required |= BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
  const tBTM_RESULT rc = btm_sec_execute_procedure(p);
  if (rc != BTM_CMD_STARTED && rc != BTM_BUSY) {
    // Cleared before the callback runs, so that it can start a new check of the device.
    p->p_callback = nullptr;
    if (p_callback != nullptr) p_callback(bd_addr, transport, p_ref_data, rc);
  }
  return rc;
}

// ---- Link key upgrade ----

extern "C" bool btm_sec_is_upgrade_possible(const tBTM_SEC_DEV *p, bool is_originator) {
  // Without a key, the next pairing can still produce any type, so the answer is yes.
  // btm_sec_check_upgrade tests for the key itself first and so acts only on an existing one.
  if ((p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) == 0) return true;
  const uint16_t mitm = is_originator ? BTM_SEC_OUT_MITM : BTM_SEC_IN_MITM;
  const uint8_t local = btm_cb.devcb.loc_io_caps;
  // Both range tests also keep the table index valid. With an unauthenticated key and the
  // man-in-the-middle bit required, peer capability 1 and local 1 read entry [1][1] = 1, so an
  // upgrade is possible; peer capability 3 reads a row of zeros, so it is not.
  return (p->security_required & mitm) != 0 && p->link_key_type == kLinkKeyUnauthCombination &&
         p->rmt_io_caps <= kIoCapNoIo && local <= kIoCapNoIo && kSecIoMap[p->rmt_io_caps][local] == 1;
}

extern "C" void btm_sec_check_upgrade(tBTM_SEC_DEV *p, bool is_originator) {
  if ((p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) == 0 || !btm_sec_is_upgrade_possible(p, is_originator)) return;
  tBTM_SP_UPGRADE evt{};
  memcpy(evt.bd_addr, p->bd_addr, BD_ADDR_LEN);
  // Upgrading is the default: the callback can veto it by clearing this field, and without a
  // callback the upgrade goes ahead.
  evt.upgrade = true;
  if (sec_cb().api.p_sp_callback != nullptr) sec_cb().api.p_sp_callback(BTM_SP_UPGRADE_EVT, &evt);
  if (!evt.upgrade) return;
  p->sm4 |= BTM_SM4_UPGRADE;
  // Without these two flags the link no longer counts as authenticated, even if it is encrypted,
  // so the next run of the procedure asks for authentication again.
  btm_sec_clear_flags(p, BTM_SEC_AUTHENTICATED | BTM_SEC_LINK_KEY_KNOWN);
}

// ---- Completion and resubmission ----

extern "C" void btm_sec_dev_rec_cback_event(tBTM_SEC_DEV *p, tBTM_RESULT result, bool is_le) {
  tBTM_SEC_DONE_CB *p_cb = p->p_callback;
  if (p_cb != nullptr) {
    p->p_callback = nullptr;
    p_cb(p->bd_addr, is_le ? BT_TRANSPORT_LE : BT_TRANSPORT_BR_EDR, p->p_ref_data, result);
  }
  // Runs even when no callback was stored, as other requests may be waiting. During a pairing they
  // stay held back.
  if (!pairing_running()) btm_sec_check_pending_reqs();
}

extern "C" void btm_sec_check_pending_reqs(void) {
  if (pairing_running()) return;
  if (sec_cb().l2cap_req_pending) {
    // Cleared before the call, because a resubmitted request may be held back again and set it
    // anew.
    sec_cb().l2cap_req_pending = 0;
    l2cu_resubmit_pending_sec_req(nullptr);
  }
  // Taken aside first: a rerun may be held back onto the queue again.
  BUFFER_Q queue = sec_cb().pending_mx_queue;
  GKI_init_q(&sec_cb().pending_mx_queue);
  while (auto *p = static_cast<tBTM_SEC_MX_REQUEST *>(GKI_dequeue(&queue))) {
    // A request whose ACL link has gone is not run again; its buffer is just freed.
    if (btm_bda_to_acl(p->bd_addr, BT_TRANSPORT_BR_EDR) != nullptr)
      btm_sec_mx_access_request(p->bd_addr, p->psm, p->is_orig != 0, p->mx_proto_id, p->mx_chan_id, p->p_callback,
                                p->p_ref_data);
    // Freed only after the rerun, which reads the address from this buffer. If the request is held
    // back again, it is copied into a new one.
    GKI_freebuf(p);
  }
}

// Picks up a check that no_link left waiting for the connection. Without a stored callback there
// is nothing to continue.
extern "C" void btm_sec_link_up_continue(tBTM_SEC_DEV *p) {
  if (p->p_callback == nullptr) return;
  finish_check(p, btm_sec_execute_procedure(p));
}

// ---- Queries ----

extern "C" bool BTM_GetSecurityFlags(const BD_ADDR bd_addr, uint8_t *p_sec_flags) {
  // Only the low byte of the flags fits the result, which is the BR/EDR half;
  // BTM_GetSecurityFlagsByTransport gives the other half from bits 8 to 15.
  const tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    BTM_TRACE_ERROR("BTM_GetSecurityFlags false");
    return false;
  }
  *p_sec_flags = static_cast<uint8_t>(p->sec_flags);
  return true;
}

extern "C" bool BTM_GetSecurityFlagsByTransport(const BD_ADDR bd_addr, uint8_t *p_sec_flags,
                                                tBT_TRANSPORT transport) {
  const tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    BTM_TRACE_ERROR("BTM_GetSecurityFlags false");
    return false;
  }
  *p_sec_flags = static_cast<uint8_t>(transport == BT_TRANSPORT_BR_EDR ? p->sec_flags : p->sec_flags >> 8);
  return true;
}

// Returns the array inside the device record, not a copy, so writing through it changes which
// services are trusted. Null for an unknown device.
extern "C" uint32_t *BTM_ReadTrustedMask(const BD_ADDR bd_addr) {
  tBTM_SEC_DEV *p = btm_find_dev(bd_addr);
  return p != nullptr ? p->trusted_mask : nullptr;
}

extern "C" bool btm_sec_are_all_trusted(const uint32_t p_mask[BTM_SEC_SERVICE_ARRAY_SIZE]) {
  for (int i = 0; i < BTM_SEC_SERVICE_ARRAY_SIZE; ++i)
    if (p_mask[i] != 0xFFFFFFFFu) return false;
  return true;
}

extern "C" bool btm_sec_is_service_trusted(const uint32_t p_mask[BTM_SEC_SERVICE_ARRAY_SIZE], uint8_t service_id) {
  // Ids above the maximum are not trusted even when the whole mask is set; the test also keeps the
  // word index below in range.
  if (service_id > BTM_SEC_MAX_SERVICE_ID) return false;
  if (btm_sec_are_all_trusted(p_mask)) return true;
  // One bit per service id, 32 to a word: id 10 is bit 10 of word 0, and id 32 would be bit 0 of
  // word 1.
  return (p_mask[service_id / 32] & (1u << (service_id % 32))) != 0;
}
