// The device manager's requests on the stack task: visibility and
// pairability, the link policy of one link, bonding and the answers to the
// security upcalls, the security database, the encryption of one link and
// the signal-strength reads.
#include <string.h>

#include "btm_acl_int.h"
#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_inq_api.h"
#include "btm_link_api.h"
#include "btm_sec_api.h"

namespace {

// A visibility field with this value leaves its setting as it is.
constexpr uint8_t kIgnore = BTA_DM_IGNORE;
// Any transport: the link manager has BR/EDR links only.
constexpr tBT_TRANSPORT kAnyTransport = 0;

// Events are dropped while no security callback is registered. The callers pass data from their
// own stack, so the receiver must copy whatever it wants to keep.
void send(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  if (bta_dm_cb.p_sec_cback != nullptr) bta_dm_cb.p_sec_cback(event, p_data);
}

// The device's trusted-services mask, zero when it has no record.
void read_trusted_mask(const BD_ADDR bd_addr, uint32_t mask[BTM_SEC_SERVICE_ARRAY_SIZE]) {
  // The mask is written whole in both cases, so callers may hand in an uninitialised array.
  const uint32_t *p_mask = BTM_ReadTrustedMask(bd_addr);
  if (p_mask != nullptr)
    memcpy(mask, p_mask, BTM_SEC_SERVICE_ARRAY_SIZE * sizeof(uint32_t));
  else
    memset(mask, 0, BTM_SEC_SERVICE_ARRAY_SIZE * sizeof(uint32_t));
}

// Sets the bit of a security service id in a link manager mask.
void set_btm_service(uint32_t mask[BTM_SEC_SERVICE_ARRAY_SIZE], uint8_t btm_id) {
  // The upper bits of the id choose the word and the low five the bit: id 37 becomes bit 5 of word
  // 1. An id past the array is ignored.
  const uint8_t word = btm_id >> 5;
  if (word < BTM_SEC_SERVICE_ARRAY_SIZE) mask[word] |= 1u << (btm_id & 31);
}

/* ---- Signal strength ---- */

enum SigKind : uint8_t { kRssi = 0, kLinkQuality = 1 };

// Declared ahead because the chain is circular: start_read names these callbacks, and they lead
// back to it through read_done and read_next.
void bta_dm_rssi_cback(void *p_result);
void bta_dm_link_quality_cback(void *p_result);

tBTM_RESULT start_read(SigKind kind, const BD_ADDR bd_addr) {
  return kind == kRssi ? BTM_ReadRSSI(bd_addr, bta_dm_rssi_cback)
                       : BTM_ReadLinkQuality(bd_addr, bta_dm_link_quality_cback);
}

// Reads the next listed peer of the round that has a link; a refused read
// passes on to the one after it.
void read_next(SigKind kind) {
  tBTA_DM_SIG_ROUND &round = bta_dm_cb.signal_strength_round[kind];
  const tBTA_DM_ACTIVE_LINK &list = bta_dm_cb.device_list;
  // One read is out at a time; read_done calls back here for the next. Both bounds are checked,
  // the list's count and the size of its array.
  while (round.running && round.next < list.count && round.next < BTA_DM_NUM_PEER_DEVICE) {
    // Advanced before the read is tried, so a peer that refuses is passed over and not tried again
    // in this round.
    const tBTA_DM_PEER_DEVICE &peer = list.peer_device[round.next++];
    if (start_read(kind, peer.peer_bdaddr) == BTM_CMD_STARTED) {
      round.pending = true;
      return;
    }
  }
  // Reached when the list is exhausted or the round was stopped; an answer arriving later starts
  // no further read.
  round.running = false;
}

// A new round over every listed peer; while a read is still out, the round
// starts when it is answered.
void start_round(SigKind kind) {
  tBTA_DM_SIG_ROUND &round = bta_dm_cb.signal_strength_round[kind];
  round.running = true;
  // If a read of the old round is still out, its answer is reported first and read_next then
  // begins at peer 0.
  round.next = 0;
  if (!round.pending) read_next(kind);
}

// pending is left alone, since a read already out will still be answered. read_done then clears it
// and reports the value, and read_next finds the round stopped.
void end_rounds() {
  for (tBTA_DM_SIG_ROUND &round : bta_dm_cb.signal_strength_round) round.running = false;
}

// A read was answered (or failed): reported when it succeeded, then the
// round goes on.
void read_done(SigKind kind, const tBTM_LINK_READING *p_result) {
  // Cleared first, because read_next at the end sets it again when it starts another read.
  bta_dm_cb.signal_strength_round[kind].pending = false;
  // A missing or failed result produces no event, but the round still moves on to the next peer.
  if (p_result != nullptr && p_result->status == BTM_SUCCESS) {
    tBTA_DM_SEC data{};
    tBTA_DM_SIG_STRENGTH &sig = data.sig_strength;
    memcpy(sig.bd_addr, p_result->rem_bda, BD_ADDR_LEN);
    if (kind == kRssi) {
      sig.mask = BTA_SIG_STRENGTH_RSSI_MASK;
      // RSSI is signed: a value of 0xC4 is reported as -60. Link quality below stays unsigned.
      sig.rssi_value = static_cast<int8_t>(p_result->value);
    } else {
      sig.mask = BTA_SIG_STRENGTH_LINK_QUALITY_MASK;
      sig.link_quality_value = p_result->value;
    }
    send(BTA_DM_SIG_STRENGTH_EVT, &data);
  }
  // After a single read made outside a round, running is false and this ends at once.
  read_next(kind);
}

void bta_dm_rssi_cback(void *p_result) { read_done(kRssi, static_cast<const tBTM_LINK_READING *>(p_result)); }

void bta_dm_link_quality_cback(void *p_result) {
  read_done(kLinkQuality, static_cast<const tBTM_LINK_READING *>(p_result));
}

// Runs on expiry and is also called directly by bta_dm_signal_strength for the first round. The
// two kinds have separate rounds, so an RSSI read and a link quality read may be out together.
void bta_dm_signal_strength_timer_cback(GKI_TIMER_ENTRY *p_tle) {
  if (bta_dm_cb.signal_strength_mask & BTA_SIG_STRENGTH_RSSI_MASK) start_round(kRssi);
  if (bta_dm_cb.signal_strength_mask & BTA_SIG_STRENGTH_LINK_QUALITY_MASK) start_round(kLinkQuality);
  // The period is in seconds, so 5 gives 5000 ms. Zero means one round and no restart.
  if (bta_dm_cb.signal_strength_period != 0) {
    // Set here because on the direct first call the entry need not have a callback yet.
    p_tle->p_cback = bta_dm_signal_strength_timer_cback;
    bta_sys_start_timer(p_tle, 0, static_cast<int32_t>(bta_dm_cb.signal_strength_period) * 1000);
  }
}

// A single read of one peer.
void read_one(SigKind kind, const BD_ADDR bd_addr) {
  // Marked pending only when it started, because otherwise no answer would come to clear the mark
  // and later rounds would wait for good. The answer takes the same path through read_done.
  if (start_read(kind, bd_addr) == BTM_CMD_STARTED) bta_dm_cb.signal_strength_round[kind].pending = true;
}

// Copies a record's name of at most 247 bytes, terminated.
void copy_dev_name(char *dst, const char *p_name) {
  dst[0] = '\0';
  if (p_name == nullptr) return;
  // Longer names are cut, which leaves room for the terminator; dst must hold BD_NAME_LEN bytes. A
  // missing name gives an empty string.
  const size_t n = strnlen(p_name, BD_NAME_LEN - 1);
  memcpy(dst, p_name, n);
  dst[n] = '\0';
}

}  // namespace

extern "C" {

/* ---- Visibility ---- */

void bta_dm_set_visibility(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_SET_VISIBILITY &m = p_data->set_visibility;
  // Filled by the reads below but not used: the scan parameters that get set come from the control
  // block.
  uint16_t window = 0;
  uint16_t interval = 0;
  const uint16_t disc = BTM_ReadDiscoverability(&window, &interval);
  const uint16_t conn = BTM_ReadConnectability(&window, &interval);
  // Asked for only when the mode really changes; a request for the current mode leaves the scan
  // settings alone.
  if (m.disc_mode != kIgnore && m.disc_mode != disc)
    BTM_SetDiscoverability(m.disc_mode, bta_dm_cb.inquiry_scan_window, bta_dm_cb.inquiry_scan_interval);
  if (m.conn_mode != kIgnore && m.conn_mode != conn)
    BTM_SetConnectability(m.conn_mode, bta_dm_cb.page_scan_window, bta_dm_cb.page_scan_interval);
  // The stored flag is the reverse of the request: pair_mode 0 sets disable_pair_mode.
  if (m.pair_mode != kIgnore) bta_dm_cb.disable_pair_mode = m.pair_mode == 0;
  if (m.conn_paired_only != kIgnore) bta_dm_cb.conn_paired_only = m.conn_paired_only != 0;
  // The link manager takes both flags in one call, so the stored value stands in for one that was
  // not given. If only conn_paired_only is set to 1, the pairable state from before goes along
  // with it.
  if (m.pair_mode != kIgnore || m.conn_paired_only != kIgnore)
    BTM_SetPairableMode(!bta_dm_cb.disable_pair_mode, bta_dm_cb.conn_paired_only);
}

/* ---- Link policy of one link ---- */

void bta_dm_link_policy(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_LINK_POLICY &m = p_data->link_policy;
  tBTA_DM_PEER_DEVICE *p_peer = bta_dm_find_peer_device(m.bd_addr);
  if (p_peer == nullptr) return;
  APPL_TRACE_DEBUG(" bta_dm_link_policy set:%d, policy:0x%x", m.set, m.policy_mask);
  bta_dm_peer_link_policy(p_peer, m.policy_mask, m.set);
}

/* ---- Bonding and the replies ---- */

void bta_dm_bond(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_BOND &m = p_data->bond;
  // Transport 0 names none and leaves the choice to BTM_SecBond.
  const tBTM_RESULT status = m.transport == 0
                                 ? BTM_SecBond(m.bd_addr, 0, nullptr, nullptr)
                                 : BTM_SecBondByTransport(m.bd_addr, m.transport, 0, nullptr, nullptr);
  // A started bond is not reported from here; only an immediate outcome goes on below, and only
  // when someone is registered to hear it.
  if (status == BTM_CMD_STARTED || bta_dm_cb.p_sec_cback == nullptr) return;
  // Wrong mode: another device pairs and this one was not even tried, so
  // its record and key stay.
  if (status != BTM_SUCCESS && status != BTM_WRONG_MODE) bta_dm_remove_sec_dev_entry(m.bd_addr);
  tBTA_DM_SEC data{};
  tBTA_DM_AUTH_CMPL &cmpl = data.auth_cmpl;
  memcpy(cmpl.bd_addr, m.bd_addr, BD_ADDR_LEN);
  copy_dev_name(cmpl.bd_name, BTM_SecReadDevName(m.bd_addr));
  // Filled with 1 on success as well, so a receiver must look at success before reading the
  // reason.
  cmpl.fail_reason = 1;
  cmpl.success = status == BTM_SUCCESS;
  send(BTA_DM_AUTH_CMPL_EVT, &data);
}

void bta_dm_bond_cancel(tBTA_DM_MSG *p_data) {
  APPL_TRACE_EVENT(" bta_dm_bond_cancel ");
  const tBTM_RESULT status = BTM_SecBondCancel(p_data->bond_cancel.bd_addr);
  // An accepted cancel sends nothing from here; only an immediate refusal is reported, as a
  // failure.
  if (status == BTM_SUCCESS || status == BTM_CMD_STARTED) return;
  tBTA_DM_SEC data{};
  data.bond_cancel_cmpl.result = BTA_FAILURE;
  send(BTA_DM_BOND_CANCEL_CMPL_EVT, &data);
}

void bta_dm_pin_reply(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_PIN_REPLY &m = p_data->pin_reply;
  uint32_t mask[BTM_SEC_SERVICE_ARRAY_SIZE];
  // Both answers carry the mask already held for the device, so replying to a PIN request adds no
  // trusted service.
  read_trusted_mask(m.bd_addr, mask);
  if (m.accept) {
    // A length larger than the message's PIN array is cut to the array's size, so the reply does
    // not read past it.
    const uint8_t len = m.pin_len < sizeof(m.p_pin) ? m.pin_len : sizeof(m.p_pin);
    BTM_PINCodeReply(m.bd_addr, BTM_SUCCESS, len, m.p_pin, mask);
  } else {
    BTM_PINCodeReply(m.bd_addr, BTM_NOT_AUTHORIZED, 0, nullptr, mask);
  }
}

void bta_dm_auth_reply(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_AUTH_REPLY &m = p_data->auth_reply;
  uint32_t mask[BTM_SEC_SERVICE_ARRAY_SIZE];
  read_trusted_mask(m.bd_addr, mask);
  // Only a permanent grant adds the service to the trusted mask. The range check comes first
  // because the service id indexes the lookup table.
  if (m.response == BTA_DM_AUTH_PERM && m.service < BTA_MAX_SERVICE_ID)
    set_btm_service(mask, bta_service_id_to_btm_srv_id_lkup_tbl[m.service]);
  // Any response other than the explicit failure authorizes the request; a one-time grant passes
  // the mask unchanged.
  const uint8_t answer = m.response == BTA_DM_AUTH_FAIL ? BTM_NOT_AUTHORIZED : BTM_SUCCESS;
  BTM_DeviceAuthorized(m.bd_addr, answer, mask);
}

/* ---- The security database ---- */

void bta_dm_add_device(tBTA_DM_MSG *p_data) {
  tBTA_DM_API_ADD_DEVICE &m = p_data->add_dev;
  uint32_t btm_mask[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
  // Bit i of tm stands for service id i, which the table translates to the link manager's own id.
  // A tm of 0x5 thus looks up services 0 and 2.
  for (uint8_t i = 0; i < BTA_MAX_SERVICE_ID; ++i)
    if (m.tm & (1u << i)) set_btm_service(btm_mask, bta_service_id_to_btm_srv_id_lkup_tbl[i]);
  // Written into the message itself, so that a name filling the field still ends before it is read
  // as a string.
  m.bd_name[BD_NAME_LEN] = 0;
  // An unknown device class or link key is passed as nullptr, so the message's unset bytes are not
  // taken for real values.
  if (!BTM_SecAddDevice(m.bd_addr, m.dc_known ? m.dc : nullptr, m.bd_name, m.features, btm_mask,
                        m.link_key_known ? m.link_key : nullptr, m.key_type, m.io_cap)) {
    // The six address bytes are printed in two groups, four and then two, to make one run of
    // twelve hex digits.
    const uint8_t *a = m.bd_addr;
    APPL_TRACE_ERROR("BTA_DM: Error adding device %08x%04x",
                     static_cast<unsigned>((a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]),
                     static_cast<unsigned>((a[4] << 8) | a[5]));
  }
}

void bta_dm_remove_device(tBTA_DM_MSG *p_data) {
  const uint8_t *bd_addr = p_data->remove_dev.bd_addr;
  // Without a link there is no disconnection to wait for, so the record is deleted and the
  // unpaired event sent right away.
  if (!BTM_IsAclConnectionUp(bd_addr, BT_TRANSPORT_BR_EDR)) {
    BTM_SecDeleteDevice(bd_addr);
    tBTA_DM_SEC data{};
    memcpy(data.link_down.bd_addr, bd_addr, BD_ADDR_LEN);
    send(BTA_DM_DEV_UNPAIRED_EVT, &data);
    return;
  }
  // The record goes, and the unpaired event is sent, once the link is down.
  APPL_TRACE_DEBUG("%s: ACL Up count  %d", __func__, BTM_GetNumAclLinks());
  tBTA_DM_PEER_DEVICE *p_peer = bta_dm_find_peer_device(bd_addr);
  if (p_peer != nullptr) {
    // Set before the link is taken down, so the state is in place when the disconnection is
    // handled. From here on bta_dm_set_encryption also passes over this peer, as it accepts
    // connected ones only.
    p_peer->conn_state = BTA_DM_UNPAIRING;
    bta_dm_publish_connected_peers();
  }
  APPL_TRACE_DEBUG("%s:transport = %d", __func__, kAnyTransport);
  btm_remove_acl(bd_addr, kAnyTransport);
}

void bta_dm_close_acl(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_REMOVE_ACL &m = p_data->remove_acl;
  APPL_TRACE_DEBUG("bta_dm_close_acl");
  if (!BTM_IsAclConnectionUp(m.bd_addr, BT_TRANSPORT_BR_EDR)) {
    // With the link already down, just the record is left to deal with, and it is deleted only if
    // the request says so.
    if (m.remove_dev && !BTM_SecDeleteDevice(m.bd_addr))
      APPL_TRACE_ERROR("delete device from security database failed.");
    return;
  }
  tBTA_DM_PEER_DEVICE *p_peer = bta_dm_find_peer_device(m.bd_addr);
  if (p_peer == nullptr)
    APPL_TRACE_ERROR("unknown device, remove ACL failed");
  else if (m.remove_dev)
    p_peer->remove_dev_pending = true;
  // The mark above must be set before this call, so that it stands when the link goes down. The
  // link is closed even when no peer record was found.
  btm_remove_acl(m.bd_addr, BT_TRANSPORT_BR_EDR);
}

/* ---- Encryption of one link ---- */

void bta_dm_set_encryption(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_SET_ENCRYPTION &m = p_data->set_encryption;
  // The callback is the sole way to give the result back, so a request without one is not started.
  if (m.p_callback == nullptr) {
    APPL_TRACE_ERROR("bta_dm_set_encryption callback is not provided");
    return;
  }
  tBTA_DM_ACTIVE_LINK &list = bta_dm_cb.device_list;
  for (uint8_t i = 0; i < list.count && i < BTA_DM_NUM_PEER_DEVICE; ++i) {
    tBTA_DM_PEER_DEVICE &peer = list.peer_device[i];
    if (memcmp(peer.peer_bdaddr, m.bd_addr, BD_ADDR_LEN) != 0 || peer.conn_state != BTA_DM_CONNECTED) continue;
    // One request per peer may be open. A second is answered busy at once through its own
    // callback, and the first one's callback stays in place.
    if (peer.p_encrypt_cback != nullptr) {
      APPL_TRACE_ERROR("earlier enc was not done for same device");
      m.p_callback(m.bd_addr, m.transport, BTA_BUSY);
      return;
    }
    // Kept before the call: a link already encrypted, or a refusal, is
    // answered from within it. The reference data serves LE links only,
    // and this request's copy would not outlive the call.
    peer.p_encrypt_cback = m.p_callback;
    // When nothing was started, no later answer will clear the entry; left set, it would make the
    // peer's next request look busy.
    if (BTM_SetEncryption(m.bd_addr, m.transport, bta_dm_encrypt_cback, nullptr) != BTM_CMD_STARTED)
      peer.p_encrypt_cback = nullptr;
    return;
  }
  APPL_TRACE_ERROR(" %s Device not found/not connected", __func__);
}

void bta_dm_encrypt_cback(const BD_ADDR bd_addr, tBT_TRANSPORT transport, void *, tBTM_RESULT result) {
  // By the link manager's result: success, started, busy, no resources,
  // (4, 5), wrong mode.
  static constexpr tBTA_STATUS kStatus[] = {BTA_SUCCESS, BTA_FAILURE, BTA_BUSY,      BTA_NO_RESOURCES,
                                            BTA_FAILURE, BTA_FAILURE, BTA_WRONG_MODE};
  // Result 2 gives busy and 6 wrong mode, while 9 lies past the table and gives failure. sizeof
  // equals the number of entries only as long as tBTA_STATUS is one byte wide.
  const tBTA_STATUS status = result < sizeof(kStatus) ? kStatus[result] : BTA_FAILURE;
  tBTA_DM_ENCRYPT_CBACK *p_callback = nullptr;
  tBTA_DM_ACTIVE_LINK &list = bta_dm_cb.device_list;
  for (uint8_t i = 0; i < list.count && i < BTA_DM_NUM_PEER_DEVICE; ++i) {
    tBTA_DM_PEER_DEVICE &peer = list.peer_device[i];
    if (memcmp(peer.peer_bdaddr, bd_addr, BD_ADDR_LEN) == 0 && peer.conn_state == BTA_DM_CONNECTED) {
      p_callback = peer.p_encrypt_cback;
      // Cleared before the callback runs, so the callback may ask for encryption again without
      // being told busy.
      peer.p_encrypt_cback = nullptr;
      break;
    }
  }
  APPL_TRACE_DEBUG("bta_dm_encrypt_cback status =%d p_callback=0x%x", status,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_callback)));
  // Called after the search is over, since the callback may change the device list. It stays
  // nullptr when the peer is no longer listed as connected or no request was open.
  if (p_callback != nullptr) p_callback(bd_addr, transport, status);
}

/* ---- Signal strength ---- */

void bta_dm_signal_strength(tBTA_DM_MSG *p_data) {
  const tBTA_DM_API_SIG_STRENGTH &m = p_data->sig_strength;
  if (!m.start) {
    APPL_TRACE_DEBUG(" stop signal_strength_timer");
    bta_sys_stop_timer(&bta_dm_cb.signal_strength_timer);
    // Stopping the timer prevents new rounds only; this ends those under way. A read already out
    // may still deliver one last event.
    end_rounds();
    return;
  }
  // Mask and period must be stored before the direct call below, which reads both. They replace
  // the values of an earlier start.
  bta_dm_cb.signal_strength_mask = m.mask;
  bta_dm_cb.signal_strength_period = m.period;
  APPL_TRACE_DEBUG(" period %d", m.period);
  // A timer left from an earlier start is stopped first, so that the new period counts from now.
  bta_sys_stop_timer(&bta_dm_cb.signal_strength_timer);
  // Called directly so that the first readings are requested now and not after one full period.
  bta_dm_signal_strength_timer_cback(&bta_dm_cb.signal_strength_timer);
}

void bta_dm_signal_strength_rssi(tBTA_DM_MSG *p_data) {
  memcpy(bta_dm_cb.signal_strength_rssi_bd_addr, p_data->rssi_link.bd_addr, BD_ADDR_LEN);
  // The value arrives as the same signal-strength event the rounds send, with the RSSI bit in its
  // mask.
  read_one(kRssi, p_data->rssi_link.bd_addr);
}

void bta_dm_signal_strength_link(tBTA_DM_MSG *p_data) {
  // The link quality request uses the same message layout as the RSSI one, hence rssi_link here.
  memcpy(bta_dm_cb.signal_strength_link_bd_addr, p_data->rssi_link.bd_addr, BD_ADDR_LEN);
  read_one(kLinkQuality, p_data->rssi_link.bd_addr);
}

}  // extern "C"
