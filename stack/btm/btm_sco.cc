// SCO and eSCO links: three voice link slots, each taken by a profile as
// originator on an ACL link or as acceptor of a peer's request; the
// requests, answers and completions of the controller; packet types matched
// to both sides. Voice data does not pass through the host.
#include <string.h>

#include "btm_int.h"
#include "hcidefs.h"
#include "hcimsgs.h"

namespace {

// Runs the voice links as a state machine over the slots in btm_cb.sco_cb, where a slot's position
// is the index its owner uses. BTM_CreateSco claims a slot and then sends a request, waits for the
// ACL link to become ready, or listens. btm_sco_conn_req matches a peer's request to a slot, and
// btm_esco_conn_rsp answers it. btm_sco_connected stores the handle and calls the connect
// callback; later completions find the slot by that handle. Freeing a slot precedes the disconnect
// callback, so the owner may reuse it from there.
constexpr uint8_t kHciVersion12 = 2;  // HCI 1.2: EDR packet-type bits are known above it
constexpr uint8_t kHciVersion11 = 1;
constexpr uint8_t kRoleMaster = 0;
constexpr uint16_t kEscoTypesAllowed = 0x03F8;  // EV3-EV5 and the EDR exclusions

// The peer's LMP features page 0, byte 5: EDR eSCO at 2 and 3 Mb/s.
constexpr uint8_t kPeerFeatureByte = 5;
constexpr uint8_t kPeerEdrEsco2Mbps = 0x20;
constexpr uint8_t kPeerEdrEsco3Mbps = 0x40;

// The defaults of btm_sco_init.
constexpr tBTM_ESCO_SETTINGS btm_esco_defaults = {
    8000, 8000, 12, 0x0060, BTM_SCO_LINK_ALL_PKT_MASK, 2, 0,
};

// The defaults BTM_SetEScoMode sets for a link type other than eSCO.
constexpr uint32_t kScoBandwidth = 8000;
constexpr uint16_t kScoMaxLatency = 10;
constexpr uint16_t kScoVoice = 0x0060;

tSCO_CB &sco() { return btm_cb.sco_cb; }

// The bounds check for indexes coming from outside: one at or beyond BTM_MAX_SCO_LINKS gives null,
// which callers must test for.
tSCO_CONN *slot(uint16_t inx) { return inx < BTM_MAX_SCO_LINKS ? &sco().sco_db[inx] : nullptr; }

// The pointer must point into sco_db, since the index is its distance from the start of that
// array.
uint16_t index_of(const tSCO_CONN *p) { return static_cast<uint16_t>(p - sco().sco_db); }

bool peer_is(const tSCO_CONN &p, const uint8_t *bda) {
  // A freed slot keeps its old address bytes, so rem_bd_known has to be tested before they are
  // compared. A null address matches no slot.
  return bda != nullptr && p.rem_bd_known && memcmp(p.esco_data.bd_addr, bda, BD_ADDR_LEN) == 0;
}

bool local_hci_above_12() { return btm_get_hci_version() > kHciVersion12; }

uint16_t local_sco_types() { return btm_cb.devcb.btm_sco_pkt_types_supported; }

// The slot is free again: no handle, no peer, no callbacks kept.
void free_slot(tSCO_CONN &p) {
  // The address and settings stay in memory; clearing rem_bd_known is what makes peer_is and
  // BTM_ReadScoBdAddr ignore the old peer.
  p.state = SCO_ST_FREE;
  p.hci_handle = BTM_INVALID_HCI_HANDLE;
  p.rem_bd_known = 0;
  p.drop_on_connect = 0;
  p.p_esco_cback = nullptr;
}

// Frees the slot and tells its owner the link is gone.
void free_slot_and_report(tSCO_CONN &p) {
  // The slot is freed before the call, so the owner can create a new link from inside its callback
  // and may even get the same index back.
  tBTM_SCO_CB *p_disc_cb = p.p_disc_cb;
  free_slot(p);
  if (p_disc_cb != nullptr) p_disc_cb(index_of(&p));
}

// The types the controller may use for a link of the desired type: the
// local controller's types only, and with HCI above 1.2 the EDR exclusions
// (for eSCO those the caller or the controller sets, for SCO all of them).
uint16_t filter_types(uint16_t types, uint8_t desired_type) {
  const uint16_t supported = local_sco_types();
  // A set bit here permits a type, so the masks are combined with AND: whatever the caller or the
  // controller lacks drops out.
  const uint16_t basic = types & supported & BTM_SCO_LINK_ALL_PKT_MASK;
  if (!local_hci_above_12()) return basic;
  // An exclusion bit forbids a type when set, so these bits are joined with OR: one side's
  // objection is enough. With exclusions at 0x03C0, an allowed EV3 (0x0008) for a SCO link type
  // gives 0x03C8, which means EV3 without any EDR variant.
  if (desired_type == BTM_LINK_TYPE_ESCO)
    return static_cast<uint16_t>(((types | supported) & BTM_SCO_EXCEPTION_PKTS_MASK) | basic);
  return static_cast<uint16_t>(basic | BTM_SCO_EXCEPTION_PKTS_MASK);
}

// SCO packet types in the ACL-style bits of Add SCO Connection and Change
// Connection Packet Type: HV1-HV3 at 0x0020-0x0080.
uint16_t acl_style_types(uint16_t types) { return static_cast<uint16_t>((types << 5) & 0x00E0); }

// The ACL handle of the slot's peer, 0xFFFF without a link.
uint16_t peer_acl_handle(const tSCO_CONN &p) {
  if (!p.rem_bd_known) return BTM_INVALID_HCI_HANDLE;
  return BTM_GetHCIConnHandle(p.esco_data.bd_addr, BT_TRANSPORT_BR_EDR);
}

// A slot waiting in `state` for its ACL link sends its request now.
void send_pending_request(uint16_t state, uint16_t acl_handle) {
  for (tSCO_CONN &p : sco().sco_db) {
    // The state and the ACL handle must both match, so an event on one link does not release a
    // slot waiting on another.
    if (p.state != state || peer_acl_handle(p) != acl_handle) continue;
    // One slot is served per call. If the request cannot be sent the slot keeps its waiting state,
    // and a later event for the same ACL link tries again.
    if (btm_send_connect_request(acl_handle, &p.esco_settings) == BTM_CMD_STARTED) p.state = SCO_ST_CONNECTING;
    return;
  }
}

// The owner removed the slot while it was connecting: the link that came
// up is disconnected at once. When Disconnect cannot be sent the link stays
// and the owner hears that it is up.
bool drop_connected_link(tSCO_CONN &p) {
  p.drop_on_connect = 0;
  if (btsnd_hcic_disconnect(p.hci_handle, HCI_ERR_PEER_USER)) {
    // The slot stays taken until btm_sco_removed reports the end of the link, which also calls the
    // owner's disconnect callback.
    p.state = SCO_ST_DISCONNECTING;
    return true;
  }
  BTM_TRACE_ERROR("btm_sco_connected: could not drop the removed (e)SCO link 0x%04x", p.hci_handle);
  return false;
}

}  // namespace

extern "C" void btm_sco_init(void) {
  tSCO_CB &cb = sco();
  cb.sco_disc_reason = BTM_INVALID_SCO_DISC_REASON;
  cb.def_esco_parms = btm_esco_defaults;
  cb.desired_sco_mode = BTM_LINK_TYPE_ESCO;
  // Zero is a possible connection handle, so an unused slot needs the invalid value written
  // explicitly.
  for (tSCO_CONN &p : cb.sco_db) p.hci_handle = BTM_INVALID_HCI_HANDLE;
}

// ---- Requests ----

extern "C" tBTM_RESULT btm_send_connect_request(uint16_t acl_handle, tBTM_ESCO_SETTINGS *p_setup) {
  // Controllers without eSCO take the older Add SCO Connection, which carries just HV types in
  // shifted form: 0x0007 becomes 0x00E0, and EV bits such as 0x0008 (shifted to 0x0100) are masked
  // away.
  if (!sco().esco_supported) {
    return btsnd_hcic_add_SCO_conn(acl_handle, acl_style_types(p_setup->packet_types)) ? BTM_CMD_STARTED
                                                                                        : BTM_NO_RESOURCES;
  }
  uint16_t types = filter_types(p_setup->packet_types, BTM_LINK_TYPE_ESCO);
  // An ACL handle that is not found gives an index outside the table; the peer's features then
  // count as 0 and all EDR types are excluded.
  const uint8_t acl_inx = btm_handle_to_acl_index(acl_handle);
  const uint8_t peer = acl_inx < MAX_L2CAP_LINKS ? btm_cb.acl_cb.acl_db[acl_inx].peer_lmp_features[0][kPeerFeatureByte]
                                                 : 0;
  // Missing peer support adds exclusion bits. A feature byte of 0x20 passes this test and fails
  // the next, so 2-EV3 and 2-EV5 remain possible while 3-EV3 and 3-EV5 are ruled out.
  if (!(peer & kPeerEdrEsco2Mbps)) {
    BTM_TRACE_WARNING("BTM Remote does not support 2-EDR eSCO");
    types |= BTM_SCO_PKT_TYPES_MASK_NO_2_EV3 | BTM_SCO_PKT_TYPES_MASK_NO_2_EV5;
  }
  if (!(peer & kPeerEdrEsco3Mbps)) {
    BTM_TRACE_WARNING("BTM Remote does not support 3-EDR eSCO");
    types |= BTM_SCO_PKT_TYPES_MASK_NO_3_EV3 | BTM_SCO_PKT_TYPES_MASK_NO_3_EV5;
  }
  if (!btsnd_hcic_setup_esco_conn(acl_handle, p_setup->tx_bw, p_setup->rx_bw, p_setup->max_latency,
                                  p_setup->voice_contfmt, p_setup->retrans_effort, types))
    return BTM_NO_RESOURCES;
  // The caller's settings take the filtered types once the command is out. After a failed send
  // they still hold the types asked for.
  p_setup->packet_types = types;
  return BTM_CMD_STARTED;
}

extern "C" tBTM_RESULT BTM_CreateSco(const uint8_t *bd_addr, bool is_orig, uint16_t pkt_types, uint16_t *p_sco_inx,
                                     tBTM_SCO_CB *p_conn_cb, tBTM_SCO_CB *p_disc_cb) {
  *p_sco_inx = BTM_INVALID_SCO_INDEX;
  tBTM_ACL_LINK *p_acl = nullptr;
  if (is_orig) {
    if (bd_addr == nullptr) return BTM_UNKNOWN_ADDR;
    // An originator needs an existing ACL link. An acceptor may pass a null address and listen for
    // any peer, and p_acl then stays null.
    p_acl = btm_bda_to_acl(bd_addr, BT_TRANSPORT_BR_EDR);
    if (p_acl == nullptr) return BTM_UNKNOWN_ADDR;
  }

  tSCO_CB &cb = sco();
  for (const tSCO_CONN &p : cb.sco_db) {
    // Completions are matched to slots by peer address, so a second waiting slot for the same peer
    // would be ambiguous. A slot that is already connected does not block another link to that
    // peer.
    const bool waiting = p.state == SCO_ST_LISTENING || p.state == SCO_ST_CONNECTING || p.state == SCO_ST_PEND_UNPARK;
    if (bd_addr != nullptr && waiting && peer_is(p, bd_addr)) return BTM_BUSY;
    // At most one slot may listen for an unspecified peer.
    if (bd_addr == nullptr && !is_orig && p.state == SCO_ST_LISTENING && !p.rem_bd_known) return BTM_BUSY;
  }

  tSCO_CONN *p = nullptr;
  for (tSCO_CONN &c : cb.sco_db) {
    if (c.state == SCO_ST_FREE) {
      p = &c;
      break;
    }
  }
  if (p == nullptr) return BTM_NO_RESOURCES;
  const uint16_t inx = index_of(p);
  *p_sco_inx = inx;
  // Clears what the previous owner left, above all the drop flag and the eSCO callback, which
  // would otherwise act on the new link.
  free_slot(*p);
  if (bd_addr != nullptr) {
    memcpy(p->esco_data.bd_addr, bd_addr, BD_ADDR_LEN);
    p->rem_bd_known = 1;
  }

  // SCO_ST_FREE stands for "nothing to wait for" until the checks below choose a pending state.
  uint16_t next_state = SCO_ST_FREE;
  if (is_orig) {
    uint8_t mode = BTM_PM_MD_ACTIVE;
    if (BTM_ReadPowerMode(bd_addr, &mode) == BTM_SUCCESS) {
      const uint8_t md = mode & 0x7F;  // without the stored-request bit
      if (md == BTM_PM_MD_SNIFF || md == BTM_PM_MD_PARK) {
        tBTM_PM_SETTINGS active = {};
        active.mode = BTM_PM_MD_ACTIVE;
        // Voice needs the ACL link out of sniff or park. A started or stored change means waiting
        // for btm_sco_chk_pend_unpark; BTM_SUCCESS lets the request go out at once.
        const uint8_t r = BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, bd_addr, &active);
        if (r == BTM_CMD_STARTED || r == BTM_CMD_STORED) {
          next_state = SCO_ST_PEND_UNPARK;
        } else if (r != BTM_SUCCESS) {
          // The link cannot be made active: the request would never go out.
          free_slot(*p);
          *p_sco_inx = BTM_INVALID_SCO_INDEX;
          return BTM_NO_RESOURCES;
        }
      }
    }
  }

  // The slot gets its own copy of the defaults, so a later BTM_SetEScoMode does not alter it.
  p->esco_settings = cb.def_esco_parms;
  // Zero packet types means the defaults. When SCO is the desired type, the EV types are removed
  // before filtering.
  uint16_t types = pkt_types != 0 ? pkt_types : cb.def_esco_parms.packet_types;
  if (cb.desired_sco_mode == BTM_LINK_TYPE_SCO) types &= BTM_SCO_LINK_ONLY_MASK;
  p->esco_settings.packet_types = filter_types(types, cb.desired_sco_mode);
  p->is_orig = is_orig ? 1 : 0;
  p->p_conn_cb = p_conn_cb;
  p->p_disc_cb = p_disc_cb;
  p->hci_handle = BTM_INVALID_HCI_HANDLE;

  // A role change in progress holds the request back until btm_sco_chk_pend_rolechange. Waiting
  // for the power mode takes precedence, as a slot has one state at a time.
  if (is_orig && next_state != SCO_ST_PEND_UNPARK && p_acl->rs_st != 0) {
    BTM_TRACE_API("Role Change is in progress for ACL handle 0x%04x", p_acl->hci_handle);
    next_state = SCO_ST_PEND_ROLECHANGE;
  }
  if (next_state != SCO_ST_FREE) {
    p->state = next_state;
    // A waiting request also returns BTM_CMD_STARTED; the caller learns of the link later through
    // p_conn_cb.
    return BTM_CMD_STARTED;
  }
  if (!is_orig) {
    p->state = SCO_ST_LISTENING;
    return BTM_CMD_STARTED;
  }
  BTM_TRACE_WARNING("BTM_CreateSco -> (e)SCO Link for ACL handle 0x%04x, Desired Type %d", p_acl->hci_handle,
                    cb.desired_sco_mode);
  // On failure the slot is released without the disconnect callback, since the caller already
  // learns of it from the result and the invalid index.
  if (btm_send_connect_request(p_acl->hci_handle, &p->esco_settings) != BTM_CMD_STARTED) {
    free_slot(*p);
    *p_sco_inx = BTM_INVALID_SCO_INDEX;
    return BTM_NO_RESOURCES;
  }
  p->state = SCO_ST_CONNECTING;
  return BTM_CMD_STARTED;
}

extern "C" tBTM_RESULT BTM_RemoveSco(uint16_t sco_inx) {
  tSCO_CONN *p = slot(sco_inx);
  if (p == nullptr || p->state == SCO_ST_FREE) return BTM_UNKNOWN_ADDR;
  // There is no handle to disconnect yet, so the slot must stay taken until btm_sco_connected sees
  // the outcome.
  if (p->state == SCO_ST_CONNECTING && p->hci_handle == BTM_INVALID_HCI_HANDLE) {
    // Its request is under way: the link that comes up is dropped then.
    p->drop_on_connect = 1;
    return BTM_CMD_STARTED;
  }
  // No link is up in these cases, so the slot is released at once. BTM_SUCCESS tells the caller
  // that no disconnect callback will follow, unlike BTM_CMD_STARTED.
  if (p->hci_handle == BTM_INVALID_HCI_HANDLE || p->state == SCO_ST_PEND_UNPARK) {
    // A peer's request shown on the slot is answered before the slot goes.
    if (p->state == SCO_ST_W4_CONN_RSP) btm_reject_sco_link(sco_inx);
    free_slot(*p);
    return BTM_SUCCESS;
  }
  const uint16_t old_state = p->state;
  p->state = SCO_ST_DISCONNECTING;
  if (!btsnd_hcic_disconnect(p->hci_handle, HCI_ERR_PEER_USER)) {
    // With no Disconnect sent, no completion will come. Restoring the state keeps the link in use
    // and lets the caller try again.
    p->state = old_state;
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

extern "C" void btm_remove_sco_links(const BD_ADDR bda) {
  for (uint16_t i = 0; i < BTM_MAX_SCO_LINKS; ++i) {
    // Slots do not move when one is removed, so the loop can go on by index. Listening and pending
    // slots of this peer go as well.
    if (peer_is(sco().sco_db[i], bda)) BTM_RemoveSco(i);
  }
}

// ---- Settings and registrations ----

extern "C" tBTM_RESULT BTM_SetEScoMode(uint8_t sco_mode, const tBTM_ESCO_SETTINGS *p_parms) {
  tSCO_CB &cb = sco();
  tBTM_ESCO_SETTINGS &def = cb.def_esco_parms;
  if (cb.esco_supported) {
    // Null parameters change just the desired type and leave the default settings as they were.
    if (p_parms != nullptr) {
      if (sco_mode == BTM_LINK_TYPE_ESCO) {
        def = *p_parms;
      } else {
        uint16_t types = p_parms->packet_types;
        if (local_hci_above_12()) types |= BTM_SCO_EXCEPTION_PKTS_MASK;
        // For a SCO type only the caller's packet types count; bandwidth, latency and voice format
        // are fixed, and the retransmission effort is 0.
        def = tBTM_ESCO_SETTINGS{kScoBandwidth, kScoBandwidth, kScoMaxLatency, kScoVoice, types, 0, 0};
      }
    }
    cb.desired_sco_mode = sco_mode;
  } else {
    // Without eSCO support both arguments are disregarded: the mode is forced to SCO and the
    // defaults to the HV types.
    cb.desired_sco_mode = BTM_LINK_TYPE_SCO;
    def.retrans_effort = 0;
    def.packet_types = BTM_SCO_LINK_ONLY_MASK;
  }
  BTM_TRACE_API("BTM_SetEScoMode: desired type %d, packet types 0x%04x", cb.desired_sco_mode, def.packet_types);
  return BTM_SUCCESS;
}

extern "C" uint8_t btm_read_def_esco_mode(tBTM_ESCO_SETTINGS *p_parms) {
  *p_parms = sco().def_esco_parms;
  return sco().desired_sco_mode;
}

extern "C" tBTM_RESULT BTM_RegForEScoEvts(uint16_t sco_inx, tBTM_ESCO_EVENT_CB *p_esco_cback) {
  tSCO_CONN *p = slot(sco_inx);
  if (!sco().esco_supported) {
    // Clearing the callback leaves incoming requests on this slot to the automatic answer in
    // btm_sco_conn_req.
    if (p != nullptr) p->p_esco_cback = nullptr;
    return BTM_MODE_UNSUPPORTED;
  }
  if (p == nullptr || p->state == SCO_ST_FREE) return BTM_ILLEGAL_VALUE;
  // Registering hands the decision to the owner, who must then answer with BTM_EScoConnRsp. A slot
  // listening for any peer gets no requests until this is set.
  p->p_esco_cback = p_esco_cback;
  return BTM_SUCCESS;
}

// One callback serves the whole stack, and a later call replaces it. With null, requests that
// match no slot are rejected.
extern "C" void btm_set_sco_ind_cback(tBTM_SCO_IND_CBACK *sco_ind_cb) { sco().app_sco_ind_cb = sco_ind_cb; }

// ---- Incoming requests ----

extern "C" void btm_sco_conn_req(const uint8_t *bda, const uint8_t *dev_class, uint8_t link_type) {
  tSCO_CB &cb = sco();
  for (tSCO_CONN &p : cb.sco_db) {
    const bool listening = p.state == SCO_ST_LISTENING;
    // A connecting slot can take the request too: both sides may have asked at the same time, and
    // the peer's request then completes the link.
    const bool connecting = p.state == SCO_ST_CONNECTING && !p.drop_on_connect;
    if (!listening && !connecting) continue;
    // A slot listening for any peer takes a request only when its owner
    // decides on it; nobody else may open a voice link unasked.
    const bool for_this_peer = peer_is(p, bda) || (listening && !p.rem_bd_known && p.p_esco_cback != nullptr);
    if (!for_this_peer) continue;

    p.esco_data.link_type = link_type;
    memcpy(p.esco_data.bd_addr, bda, BD_ADDR_LEN);
    p.rem_bd_known = 1;
    // Set before the callback runs, because BTM_EScoConnRsp ignores a slot in any other state and
    // the owner may answer from inside the callback.
    p.state = SCO_ST_W4_CONN_RSP;
    const uint16_t inx = index_of(&p);
    if (p.p_esco_cback != nullptr) {
      // The event lives on the stack, so the owner must copy what it needs before returning.
      tBTM_ESCO_EVENT evt = {};
      evt.conn_evt.sco_inx = inx;
      memcpy(evt.conn_evt.bd_addr, bda, BD_ADDR_LEN);
      memcpy(evt.conn_evt.dev_class, dev_class, DEV_CLASS_LEN);
      evt.conn_evt.link_type = link_type;
      p.p_esco_cback(BTM_ESCO_CONN_REQ_EVT, &evt);
      return;
    }
    // With no owner callback the default types decide. For eSCO, defaults of 0x03C7 leave 0x03C0
    // after masking, only exclusions, and are rejected; 0x03C8 includes EV3 and is accepted.
    const uint16_t def_types = cb.def_esco_parms.packet_types;
    bool accept = true;
    if (link_type == BTM_LINK_TYPE_ESCO)
      accept = (def_types & kEscoTypesAllowed) != BTM_SCO_EXCEPTION_PKTS_MASK;
    else if (link_type == BTM_LINK_TYPE_SCO)
      accept = (def_types & BTM_SCO_LINK_ONLY_MASK) != 0;
    btm_esco_conn_rsp(inx, accept ? HCI_SUCCESS : HCI_ERR_HOST_REJECT_RESOURCES, bda, nullptr);
    return;
  }

  // No slot wanted the request, so a free one is claimed for the application, which answers with
  // btm_accept_sco_link or btm_reject_sco_link.
  if (cb.app_sco_ind_cb != nullptr) {
    for (tSCO_CONN &p : cb.sco_db) {
      if (p.state != SCO_ST_FREE) continue;
      free_slot(p);
      p.state = SCO_ST_LISTENING;
      p.is_orig = 0;
      memcpy(p.esco_data.bd_addr, bda, BD_ADDR_LEN);
      p.rem_bd_known = 1;
      p.esco_data.link_type = link_type;
      cb.app_sco_ind_cb(index_of(&p));
      return;
    }
  }
  BTM_TRACE_WARNING("btm_sco_conn_req: No one wants this SCO connection; rejecting it");
  // Reached without an application callback or without a free slot. The index past the end makes
  // slot() return null, so a rejection goes out and no slot changes.
  btm_esco_conn_rsp(BTM_MAX_SCO_LINKS, HCI_ERR_HOST_REJECT_RESOURCES, bda, nullptr);
}

extern "C" void btm_esco_conn_rsp(uint16_t sco_inx, uint8_t hci_status, const BD_ADDR bda,
                                  const tBTM_ESCO_SETTINGS *p_parms) {
  tSCO_CB &cb = sco();
  tSCO_CONN *p = slot(sco_inx);
  if (hci_status == HCI_SUCCESS && p != nullptr) {
    p->state = SCO_ST_CONNECTING;
    // Such controllers know the plain Accept Connection Request only, so the voice parameters and
    // packet types are not used.
    if (btm_get_hci_version() <= kHciVersion11) {
      if (!btsnd_hcic_accept_conn(bda, kRoleMaster)) BTM_TRACE_ERROR("Could not accept SCO conn: No Buffer!!!");
      return;
    }
    tBTM_ESCO_SETTINGS &set = p->esco_settings;
    // Without parameters from the caller the defaults current at this moment apply, not those
    // copied when the slot was created.
    set = p_parms != nullptr ? *p_parms : cb.def_esco_parms;
    // A SCO link keeps its HV types only.
    const uint16_t types = p->esco_data.link_type == BTM_LINK_TYPE_SCO
                               ? filter_types(set.packet_types & BTM_SCO_LINK_ONLY_MASK, BTM_LINK_TYPE_SCO)
                               : filter_types(set.packet_types, BTM_LINK_TYPE_ESCO);
    if (!btsnd_hcic_accept_esco_conn(bda, set.tx_bw, set.rx_bw, set.max_latency, set.voice_contfmt,
                                     set.retrans_effort, types)) {
      BTM_TRACE_ERROR("Could not accept SCO conn: No Buffer!!!");
      return;
    }
    set.packet_types = types;
    return;
  }
  // A slot that was asked goes back to listening and can take the next request. One claimed for
  // the application is still in the listening state here, so it is freed.
  if (p != nullptr) p->state = p->state == SCO_ST_W4_CONN_RSP ? SCO_ST_LISTENING : SCO_ST_FREE;
  const bool sent = cb.esco_supported ? btsnd_hcic_reject_esco_conn(bda, hci_status)
                                      : btsnd_hcic_reject_conn(bda, hci_status);
  if (!sent) BTM_TRACE_ERROR("Could not reject (e)SCO conn: No Buffer!!!");
}

extern "C" void BTM_EScoConnRsp(uint16_t sco_inx, uint8_t hci_status, const tBTM_ESCO_SETTINGS *p_parms) {
  tSCO_CONN *p = slot(sco_inx);
  // The state test makes a late or repeated answer harmless: after the first one the slot has left
  // SCO_ST_W4_CONN_RSP.
  if (p != nullptr && p->state == SCO_ST_W4_CONN_RSP) btm_esco_conn_rsp(sco_inx, hci_status, p->esco_data.bd_addr, p_parms);
}

extern "C" void btm_accept_sco_link(uint16_t sco_inx, const tBTM_ESCO_SETTINGS *p_setup, tBTM_SCO_CB *p_conn_cb,
                                    tBTM_SCO_CB *p_disc_cb) {
  tSCO_CONN *p = slot(sco_inx);
  if (p == nullptr) {
    BTM_TRACE_ERROR("btm_accept_sco_link: Invalid sco_inx(%d)", sco_inx);
    return;
  }
  // A slot claimed by btm_sco_conn_req has no callbacks from its new owner yet, so they must be in
  // place before the accept can lead to a completion.
  p->p_conn_cb = p_conn_cb;
  p->p_disc_cb = p_disc_cb;
  p->state = SCO_ST_W4_CONN_RSP;
  btm_esco_conn_rsp(sco_inx, HCI_SUCCESS, p->esco_data.bd_addr, p_setup);
}

extern "C" void btm_reject_sco_link(uint16_t sco_inx) {
  tSCO_CONN *p = slot(sco_inx);
  if (p == nullptr) return;
  // The state the slot is in decides whether btm_esco_conn_rsp returns it to listening or frees
  // it.
  btm_esco_conn_rsp(sco_inx, HCI_ERR_HOST_REJECT_RESOURCES, p->esco_data.bd_addr, nullptr);
}

// ---- Completions ----

extern "C" void btm_sco_connected(uint8_t hci_status, const uint8_t *bda, uint16_t hci_handle,
                                  tBTM_ESCO_DATA *p_esco_data) {
  tSCO_CB &cb = sco();
  cb.sco_disc_reason = hci_status;
  tSCO_CONN *p = nullptr;
  for (tSCO_CONN &c : cb.sco_db) {
    // This relies on the numeric order of the SCO_ST_ values. Slots without a known peer are
    // passed over because nothing could match them.
    if (c.state < SCO_ST_LISTENING || c.state > SCO_ST_CONNECTING || !c.rem_bd_known) continue;
    // Without an address (a failed Setup Synchronous Connection) the
    // command's ACL handle names the peer.
    if (bda != nullptr ? peer_is(c, bda) : peer_acl_handle(c) == hci_handle) {
      p = &c;
      break;
    }
  }
  if (p == nullptr) return;

  if (hci_status != HCI_SUCCESS) {
    if (p->is_orig) {
      // A slot its owner removed waits for nothing more: it takes no
      // request of the peer and is not retried.
      if (p->drop_on_connect) {
        free_slot_and_report(*p);
      } else if (hci_status == HCI_ERR_ROLE_SWITCH_PENDING) {
        BTM_TRACE_API("Role Change pending for HCI handle 0x%04x", hci_handle);
        // The slot waits for btm_sco_chk_pend_rolechange, which sends the request again.
        p->state = SCO_ST_PEND_ROLECHANGE;
      } else if (hci_status != HCI_ERR_LMP_ERR_TRANS_COLLISION) {
        free_slot_and_report(*p);
      }
    } else if (p->state == SCO_ST_CONNECTING) {
      free_slot_and_report(*p);
    } else {
      // The acceptor had not agreed to a link yet, so it goes on listening and its owner is not
      // told.
      p->state = SCO_ST_LISTENING;
    }
    return;
  }

  // Read now because the state is overwritten two steps below.
  const bool was_listening = p->state == SCO_ST_LISTENING;
  p->hci_handle = hci_handle;
  // Handle and state must be set before BTM_ChangeEScoLinkParms, which refuses a slot that is not
  // connected and sends its command on this handle.
  p->state = SCO_ST_CONNECTED;
  if (!cb.esco_supported) {
    p->esco_data.link_type = BTM_LINK_TYPE_SCO;
    if (was_listening) {
      tBTM_CHG_ESCO_PARAMS parms = {p->esco_settings.max_latency, p->esco_settings.packet_types,
                                    p->esco_settings.retrans_effort};
      BTM_ChangeEScoLinkParms(index_of(p), &parms);
    }
  } else if (p_esco_data != nullptr) {
    // This replaces the whole record including the peer address, so the caller must have filled in
    // bd_addr; later peer lookups depend on it.
    p->esco_data = *p_esco_data;
  }
  // A link that is being dropped is not announced as up; its owner hears of the disconnect
  // instead.
  if (p->drop_on_connect && drop_connected_link(*p)) return;
  if (p->p_conn_cb != nullptr) p->p_conn_cb(index_of(p));
}

extern "C" void btm_esco_proc_conn_chg(uint8_t status, uint16_t handle, uint8_t tx_interval, uint8_t retrans_window,
                                       uint16_t rx_pkt_len, uint16_t tx_pkt_len) {
  for (tSCO_CONN &p : sco().sco_db) {
    if (p.state != SCO_ST_CONNECTED || p.hci_handle != handle) continue;
    // The slot is updated before the event goes out, so BTM_ReadEScoLinkParms gives the new values
    // when called from the callback.
    p.esco_data.tx_interval = tx_interval;
    p.esco_data.retrans_window = retrans_window;
    p.esco_data.rx_pkt_len = rx_pkt_len;
    p.esco_data.tx_pkt_len = tx_pkt_len;
    if (p.p_esco_cback != nullptr) {
      tBTM_ESCO_EVENT evt = {};
      tBTM_CHG_ESCO_EVT_DATA &chg = evt.chg_evt;
      chg.sco_inx = index_of(&p);
      chg.rx_pkt_len = rx_pkt_len;
      chg.tx_pkt_len = tx_pkt_len;
      memcpy(chg.bd_addr, p.esco_data.bd_addr, BD_ADDR_LEN);
      chg.hci_status = status;
      chg.tx_interval = tx_interval;
      chg.retrans_window = retrans_window;
      p.p_esco_cback(BTM_ESCO_CHG_EVT, &evt);
    }
    return;
  }
}

extern "C" void btm_sco_removed(uint16_t hci_handle, uint8_t reason) {
  // Recorded before the owner is called, so its disconnect callback can fetch it with
  // BTM_ReadScoDiscReason.
  sco().sco_disc_reason = reason;
  for (tSCO_CONN &p : sco().sco_db) {
    // The handle identifies the link, whichever side ended it; a handle that no slot holds changes
    // nothing but the stored reason.
    if (p.state >= SCO_ST_W4_CONN_RSP && p.hci_handle == hci_handle) {
      free_slot_and_report(p);
      return;
    }
  }
}

extern "C" void btm_sco_disconnect_failed(uint16_t hci_handle, uint8_t status) {
  for (tSCO_CONN &p : sco().sco_db) {
    if (p.state == SCO_ST_DISCONNECTING && p.hci_handle == hci_handle) {
      BTM_TRACE_WARNING("btm_sco_disconnect_failed: (e)SCO link 0x%04x stays up, status 0x%02x", hci_handle, status);
      // The link is usable again and BTM_RemoveSco can be repeated. No callback runs, as the owner
      // has not been told that the link ended.
      p.state = SCO_ST_CONNECTED;
      return;
    }
  }
}

extern "C" void btm_sco_acl_removed(const uint8_t *bda) {
  for (tSCO_CONN &p : sco().sco_db) {
    if (p.state == SCO_ST_FREE) continue;
    // A null address ends every taken slot, including those listening for any peer. No Disconnect
    // is sent for the voice links here.
    if (bda == nullptr || peer_is(p, bda)) free_slot_and_report(p);
  }
}

extern "C" void btm_sco_chk_pend_unpark(uint8_t hci_status, uint16_t hci_handle) {
  (void)hci_status;
  // The status plays no part: the waiting request goes out whatever the result of the mode change
  // was.
  send_pending_request(SCO_ST_PEND_UNPARK, hci_handle);
}

extern "C" void btm_sco_chk_pend_rolechange(uint16_t hci_handle) {
  send_pending_request(SCO_ST_PEND_ROLECHANGE, hci_handle);
}

// ---- Changing a link ----

extern "C" tBTM_RESULT BTM_ChangeEScoLinkParms(uint16_t sco_inx, tBTM_CHG_ESCO_PARAMS *p_parms) {
  tSCO_CONN *p = slot(sco_inx);
  if (p == nullptr || p->state != SCO_ST_CONNECTED) return BTM_WRONG_MODE;
  tBTM_ESCO_SETTINGS &set = p->esco_settings;
  if (p->esco_data.link_type != BTM_LINK_TYPE_SCO && sco().esco_supported) {
    const uint16_t types = filter_types(p_parms->packet_types, BTM_LINK_TYPE_ESCO);
    // An existing eSCO link is renegotiated by the same command that creates one, given the voice
    // link's handle in place of the ACL handle. Bandwidth and voice format keep their values.
    if (!btsnd_hcic_setup_esco_conn(p->hci_handle, set.tx_bw, set.rx_bw, p_parms->max_latency, set.voice_contfmt,
                                    p_parms->retrans_effort, types))
      return BTM_NO_RESOURCES;
    // The caller's structure is updated too, so it shows the types actually requested after
    // filtering.
    p_parms->packet_types = types;
    set.max_latency = p_parms->max_latency;
    set.retrans_effort = p_parms->retrans_effort;
    set.packet_types = types;
    return BTM_CMD_STARTED;
  }
  // A SCO link can change its HV types alone, so the latency and retransmission effort passed in
  // are not used. A request for 0x003F with all types supported keeps 0x0007 and is sent as
  // 0x00E0.
  const uint16_t types = p_parms->packet_types & local_sco_types() & BTM_SCO_LINK_ONLY_MASK;
  if (!btsnd_hcic_change_conn_type(p->hci_handle, acl_style_types(types))) return BTM_NO_RESOURCES;
  p_parms->packet_types = types;
  set.packet_types = types;
  return BTM_CMD_STARTED;
}

extern "C" tBTM_RESULT BTM_SetScoPacketTypes(uint16_t sco_inx, uint16_t pkt_types) {
  tSCO_CONN *p = slot(sco_inx);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  // Latency and retransmission effort repeat the slot's current values, so that only the types
  // change. Whether the link is up is checked by the call below.
  tBTM_CHG_ESCO_PARAMS parms = {p->esco_settings.max_latency, pkt_types, p->esco_settings.retrans_effort};
  return BTM_ChangeEScoLinkParms(sco_inx, &parms);
}

// ---- Queries ----

extern "C" uint16_t BTM_ReadScoHandle(uint16_t sco_inx) {
  const tSCO_CONN *p = slot(sco_inx);
  return p != nullptr && p->state == SCO_ST_CONNECTED ? p->hci_handle : BTM_INVALID_HCI_HANDLE;
}

extern "C" const uint8_t *BTM_ReadScoBdAddr(uint16_t sco_inx) {
  const tSCO_CONN *p = slot(sco_inx);
  // The pointer leads into the slot itself, so its content can change once the slot is freed and
  // taken again.
  return p != nullptr && p->rem_bd_known ? p->esco_data.bd_addr : nullptr;
}

extern "C" uint8_t BTM_GetNumScoLinks(void) {
  uint8_t n = 0;
  for (const tSCO_CONN &p : sco().sco_db) {
    // The count follows the numeric order of the states and takes in links that are still being
    // set up. A new state value must be placed with this range in mind.
    if (p.state >= SCO_ST_W4_CONN_RSP && p.state <= SCO_ST_PEND_UNPARK) ++n;
  }
  return n;
}

extern "C" uint16_t BTM_ReadScoPacketTypes(uint16_t sco_inx) {
  const tSCO_CONN *p = slot(sco_inx);
  return p != nullptr && p->state == SCO_ST_CONNECTED ? p->esco_settings.packet_types : 0;
}

extern "C" uint16_t BTM_ReadScoDiscReason(void) {
  const uint16_t reason = sco().sco_disc_reason;
  // Reading clears the reason, so a second read without a new event in between gives the invalid
  // value.
  sco().sco_disc_reason = BTM_INVALID_SCO_DISC_REASON;
  return reason;
}

extern "C" uint16_t BTM_ReadDeviceScoPacketTypes(void) { return local_sco_types(); }

extern "C" tBTM_RESULT BTM_ReadEScoLinkParms(uint16_t sco_inx, tBTM_ESCO_DATA *p_parms) {
  const tSCO_CONN *found = nullptr;
  // An index equal to BTM_MAX_SCO_LINKS asks for the first link that is up, in slot order, rather
  // than a particular one.
  if (sco_inx == BTM_MAX_SCO_LINKS) {
    for (const tSCO_CONN &p : sco().sco_db) {
      if (p.state >= SCO_ST_CONNECTED) {
        found = &p;
        break;
      }
    }
  } else if (const tSCO_CONN *p = slot(sco_inx); p != nullptr && p->state >= SCO_ST_CONNECTED) {
    found = p;
  }
  if (found == nullptr) {
    BTM_TRACE_WARNING("BTM_ReadEScoLinkParms cannot find the SCO index!");
    // The output is zeroed on failure, so a caller that ignores the result does not read leftover
    // data.
    memset(p_parms, 0, sizeof(*p_parms));
    return BTM_WRONG_MODE;
  }
  *p_parms = found->esco_data;
  return BTM_SUCCESS;
}

extern "C" uint16_t btm_find_scb_by_handle(uint16_t hci_handle) {
  for (uint16_t i = 0; i < BTM_MAX_SCO_LINKS; ++i) {
    const tSCO_CONN &p = sco().sco_db[i];
    if (p.state == SCO_ST_CONNECTED && p.hci_handle == hci_handle) return i;
  }
  // The slot count doubles as "not found", which is what btm_is_sco_active compares against.
  return BTM_MAX_SCO_LINKS;
}

extern "C" bool btm_is_sco_active(uint16_t handle) { return btm_find_scb_by_handle(handle) < BTM_MAX_SCO_LINKS; }

extern "C" bool btm_is_sco_active_by_bdaddr(const BD_ADDR remote_bda) {
  for (const tSCO_CONN &p : sco().sco_db) {
    // The state test matters because a listening or connecting slot also knows its peer without
    // having a link.
    if (p.state == SCO_ST_CONNECTED && peer_is(p, remote_bda)) return true;
  }
  return false;
}

// ---- Voice data (not carried by the host) ----

extern "C" tBTM_RESULT BTM_ConfigScoPath(uint8_t path, void *p_sco_data_cb, const void *p_pcm_parms,
                                         bool err_data_rpt) {
  (void)path;
  (void)p_sco_data_cb;
  (void)p_pcm_parms;
  (void)err_data_rpt;
  return BTM_NO_RESOURCES;
}

extern "C" tBTM_RESULT BTM_WriteScoData(uint16_t sco_inx, BT_HDR *p_buf) {
  (void)sco_inx;
  // The buffer is consumed even though the call reports an error, so the caller must not free it
  // or use it again.
  if (p_buf != nullptr) GKI_freebuf(p_buf);
  return BTM_NO_RESOURCES;
}

extern "C" void btm_sco_flush_sco_data(uint16_t sco_inx) { (void)sco_inx; }

// The receiver of SCO data owns the buffer; voice is not routed through the
// host, so it is dropped.
extern "C" void btm_route_sco_data(BT_HDR *p_msg) { GKI_freebuf(p_msg); }
