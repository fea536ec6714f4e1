// The L2CA_ operations: registration, PSMs, channel setup, configuration,
// disconnection and data, pings, and the link and channel settings.
#include <string.h>

#include <initializer_list>

#include "btm_int.h"
#include "btu.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_int.h"

namespace {

// Implements the calls through which users of L2CAP register, open and configure channels, send
// data and tune links. Calls look up a registration by PSM, a link by peer address or a channel by
// CID, check its state, then either change the record directly or hand an event to the channel
// state machine, l2c_csm_execute. The shared state sits in l2cb: registrations, links, the channel
// pool, the fixed channel table and a few global settings. A user registers a PSM first, connects
// with the number that returned, and then uses the returned CID. Fixed channels skip the state
// machine calls and are reached by CID and peer address, once their table entry has a data
// callback.
constexpr uint16_t kFirstVirtualPsm = 0x1002;
constexpr uint16_t kVirtualPsmEnd = 0x8000;
constexpr uint16_t kFirstOutgoingOnlyPsm = 0x1001;
constexpr uint16_t kLastDynPsm = 0xFEFF;
constexpr uint16_t kReservedPsmFirst = 0x5AE1;
constexpr uint16_t kReservedPsmLast = 0x5AFF;
constexpr uint16_t kMaxFlushSlots = 2048;  // 0.625-ms slots; Write Automatic Flush Timeout takes less
constexpr uint8_t kRoleBitsBoth = 0xC0;
constexpr uint8_t kRoleAllowSwitch = 0x80;
constexpr uint8_t kRoleDisallowSwitch = 0x40;
constexpr uint16_t kFixedChnlRemoved = 0x16;  // local host terminated
constexpr BD_ADDR kBdAddrAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The all-0xFF address stands for every link in the calls that test for it; it is not looked up as
// a peer there.
bool is_any_addr(const BD_ADDR bd_addr) { return memcmp(bd_addr, kBdAddrAny, BD_ADDR_LEN) == 0; }

bool is_fixed_cid(uint16_t cid) { return cid >= L2CAP_FIRST_FIXED_CHNL && cid <= L2CAP_LAST_FIXED_CHNL; }

// The index is not checked here, so is_fixed_cid must have accepted the CID first; a smaller CID
// would wrap the subtraction and index outside the table.
tL2C_FIXED_REG &fixed_reg(uint16_t cid) { return l2cb.fixed_regs[cid - L2CAP_FIRST_FIXED_CHNL]; }

// Accepts NULL, so a lookup result can be passed in without a test of its own.
bool is_connected(const tL2C_LCB *p_lcb) { return p_lcb != nullptr && p_lcb->in_use && p_lcb->link_state == LST_CONNECTED; }

// A setup record's pools; 0xFF names pool 3. The receive limit is what the
// user's receive pool really holds, so that reassembly never outgrows it.
void l2c_apply_ertm_setup(tL2C_CCB *p_ccb, const tL2CAP_ERTM_SETUP *p_ertm_info) {
  // The record is copied first and the pool ids are replaced in the copy, so the caller's const
  // setup stays as it was.
  p_ccb->ertm = *p_ertm_info;
  for (uint8_t *pool : {&p_ccb->ertm.user_rx_pool_id, &p_ccb->ertm.user_tx_pool_id, &p_ccb->ertm.fcr_rx_pool_id,
                        &p_ccb->ertm.fcr_tx_pool_id})
    if (*pool == L2CAP_DEFAULT_ERM_POOL_ID) *pool = L2CAP_DEFAULT_POOL_ID;
  p_ccb->rx_mtu_limit =
      static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm.user_rx_pool_id) - L2CAP_MAX_SDU_OVERHEAD);
}

// Converts milliseconds to 0.625-ms slots, which is ms * 8 / 5. Adding 3 before the division
// rounds up once the remainder is 2 or more: 2 ms is 16/5 and gives 3, 3 ms is 24/5 and gives 5, 4
// ms is 32/5 and gives 7. Zero slots means that automatic flushing is off.
uint16_t l2c_flush_slots(uint16_t ms) {
  if (ms == 0 || ms == L2CAP_NO_AUTOMATIC_FLUSH) return 0;
  // The formula would give 11/5 = 2 slots here; 1 ms is held to a single slot.
  if (ms == 1) return 1;
  return static_cast<uint16_t>((static_cast<uint32_t>(ms) * 8 + 3) / 5);
}

bool l2c_write_flush_timeout(tL2C_LCB *p_lcb, uint16_t ms, uint16_t slots) {
  // link_flush_ms remembers the last value set for the link, so repeating it succeeds without
  // another controller command.
  if (p_lcb->link_flush_ms == ms) return true;
  p_lcb->link_flush_ms = ms;
  const uint8_t *a = p_lcb->peer_addr;
  L2CAP_TRACE_API("L2CA_SetFlushTimeout 0x%04x ms for bd_addr [...;%02x%02x%02x]", ms, a[3], a[4], a[5]);
  return btsnd_hcic_write_auto_flush_tout(p_lcb->handle, slots) != 0;
}

// The link to the peer, created when there is none; NULL when it cannot be.
tL2C_LCB *l2c_link_for(const BD_ADDR bd_addr) {
  // An existing link is returned whatever its state, even while it disconnects, so the caller has
  // to look at link_state before it starts a channel.
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb != nullptr) return p_lcb;
  p_lcb = l2cu_allocate_lcb(bd_addr, false, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) return nullptr;
  if (!l2cu_create_conn(p_lcb, BT_TRANSPORT_BR_EDR)) {
    // A failed l2cu_create_conn may leave the record already freed; the in_use test keeps it from
    // being released twice.
    if (p_lcb->in_use) l2cu_release_lcb(p_lcb);
    return nullptr;
  }
  return p_lcb;
}

}  // namespace

/* ---- Registration ---- */

extern "C" uint16_t L2CA_Register(uint16_t psm, const tL2CAP_APP_CBACKS *p_cb_info) {
  // These four callbacks are required. connect_ind may be NULL, and for PSMs from 0x1001 up that
  // marks the user as outgoing-only.
  if (p_cb_info->config_ind == nullptr || p_cb_info->config_cfm == nullptr || p_cb_info->disconnect_ind == nullptr ||
      p_cb_info->data_ind == nullptr) {
    L2CAP_TRACE_ERROR("L2CAP - no cb registering PSM: 0x%04x", psm);
    return 0;
  }
  // A valid PSM has bit 0 set and bit 8 clear. 0x1001 passes, 0x1002 fails for being even, and
  // 0x0101 fails because of bit 8.
  if ((psm & 0x0101) != 0x0001) {
    L2CAP_TRACE_ERROR("L2CAP - invalid PSM value, PSM: 0x%04x", psm);
    return 0;
  }
  uint16_t vpsm = psm;
  // An outgoing-only user gets an even, virtual PSM of its own; the real one
  // goes into its connection requests.
  if (psm >= kFirstOutgoingOnlyPsm && p_cb_info->connect_ind == nullptr) {
    // Starts at 0x1002 and steps by 2, so the candidates stay even. The check above turns even
    // PSMs away, so a virtual number cannot collide with one that a user asked for.
    for (vpsm = kFirstVirtualPsm; vpsm < kVirtualPsmEnd; vpsm += 2)
      if (l2cu_find_rcb_by_psm(vpsm) == nullptr) break;
    L2CAP_TRACE_API("L2CA_Register - Real PSM: 0x%04x  Virtual PSM: 0x%04x", psm, vpsm);
  }
  // Registering a PSM that is already present reuses its record and replaces the callbacks, while
  // its channels stay attached. An outgoing-only user searches for an unused number instead, so
  // several can share one real PSM.
  tL2C_REG *p_rcb = l2cu_find_rcb_by_psm(vpsm);
  if (p_rcb == nullptr) p_rcb = l2cu_allocate_rcb(vpsm);
  if (p_rcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no RCB available, PSM: 0x%04x  vPSM: 0x%04x", psm, vpsm);
    return 0;
  }
  p_rcb->cbacks = *p_cb_info;
  p_rcb->user_psm = psm;
  // Later calls find the record by this number. An outgoing-only user must therefore pass the
  // returned value, not the real PSM, to the connect and deregister calls.
  return vpsm;
}

// Every channel of the registration is disconnected, not just the first of
// each link: none may live on with a record another user gets.
extern "C" void L2CA_Deregister(uint16_t psm) {
  tL2C_REG *p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - PSM: 0x%04x not found for deregistration", psm);
    return;
  }
  // Walks the channel pool and not the queues of the links, so a channel that is released by its
  // own disconnect request does not upset the walk.
  for (tL2C_CCB &ccb : l2cb.channels) {
    if (!ccb.in_use || ccb.p_rcb != p_rcb || ccb.p_lcb == nullptr) continue;
    // On a link that is going down, or for a channel that already waits for its disconnect
    // response, the teardown is under way and no second request is made.
    if (!ccb.p_lcb->in_use || ccb.p_lcb->link_state == LST_DISCONNECTING) continue;
    if (ccb.chnl_state == CST_W4_L2CAP_DISC_RSP) continue;
    l2c_csm_execute(&ccb, EV_API_DISC_REQ, nullptr);
  }
  // Released last, because the loop matches channels against this record and the disconnect events
  // still run with it in place.
  l2cu_release_rcb(p_rcb);
}

// Searches upward from the last number handed out and returns one that has no registration.
// Nothing is reserved: the number is taken only when the caller registers it, but last_dyn_psm
// makes the next call start beyond it.
extern "C" uint16_t L2CA_AllocatePSM(void) {
  uint32_t psm = l2cb.last_dyn_psm;
  for (;;) {
    // Steps of 2 keep an odd number odd. After 0xFEFF the sum 0xFF01 is past the end and the
    // search goes back to 0x1001.
    psm = psm + 2 > kLastDynPsm ? kFirstOutgoingOnlyPsm : psm + 2;
    // From 0x10FF the step gives 0x1101, which has bit 8 set; adding 0x0100 carries it to 0x1201,
    // where the bit is clear again.
    if (psm & 0x0100) psm += 0x0100;  // bit 8 of a PSM stays clear
    // The range is left out of the numbers given away. psm keeps its value across the continue, so
    // the next round steps on from it.
    if (psm >= kReservedPsmFirst && psm <= kReservedPsmLast) continue;
    if (l2cu_find_rcb_by_psm(static_cast<uint16_t>(psm)) == nullptr) break;
  }
  l2cb.last_dyn_psm = static_cast<uint16_t>(psm);
  return l2cb.last_dyn_psm;
}

/* ---- Channels ---- */

extern "C" uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR p_bd_addr) {
  return L2CA_ErtmConnectReq(psm, p_bd_addr, nullptr);
}

// Creates an outgoing channel, and the link too if there is none, and returns the local CID, or 0
// on failure. A CID means only that the attempt has begun; the registration's callbacks carry what
// follows. A NULL p_ertm_info leaves the channel's ERTM settings as allocated.
extern "C" uint16_t L2CA_ErtmConnectReq(uint16_t psm, const BD_ADDR p_bd_addr, const tL2CAP_ERTM_SETUP *p_ertm_info) {
  if (!BTM_IsDeviceUp()) {
    L2CAP_TRACE_WARNING("L2CAP connect req - BTU not ready");
    return 0;
  }
  tL2C_REG *p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no RCB for L2CA_conn_req, PSM: 0x%04x", psm);
    return 0;
  }
  tL2C_LCB *p_lcb = l2c_link_for(p_bd_addr);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - conn not started for PSM: 0x%04x  p_lcb: 0x%08x", psm, 0u);
    return 0;
  }
  tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_conn_req, PSM: 0x%04x", psm);
    return 0;
  }
  // Set before any event runs, because the state machine reaches the user's callbacks and PSM
  // through this record.
  p_ccb->p_rcb = p_rcb;
  if (p_ertm_info != nullptr) l2c_apply_ertm_setup(p_ccb, p_ertm_info);

  // Read before the state machine runs: the event may end with the channel released, and its
  // record must not be read after that.
  const uint16_t lcid = p_ccb->local_cid;
  // Only a link that is already up starts the channel now. While the link is still being set up
  // nothing is sent from here, and the channel waits on it.
  if (p_lcb->link_state == LST_CONNECTED) {
    l2c_csm_execute(p_ccb, EV_API_CONN_REQ, nullptr);
  } else if (p_lcb->link_state == LST_DISCONNECTING) {
    // Started when the link comes back.
    L2CAP_TRACE_DEBUG("L2CAP API - link disconnecting: RETRY LATER");
    p_lcb->pending_chnl = p_ccb;
  }
  return lcid;
}

extern "C" bool L2CA_ConnectRsp(const BD_ADDR p_bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status) {
  return L2CA_ErtmConnectRsp(p_bd_addr, id, lcid, result, status, nullptr);
}

// Answers a peer's connection request. The channel must belong to the link of that peer, and true
// means the answer reached the state machine, not that the channel is open.
extern "C" bool L2CA_ErtmConnectRsp(const BD_ADDR p_bd_addr, uint8_t id, uint16_t lcid, uint16_t result,
                                    uint16_t status, const tL2CAP_ERTM_SETUP *p_ertm_info) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no LCB for L2CA_conn_rsp");
    return false;
  }
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(p_lcb, lcid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_conn_rsp");
    return false;
  }
  // peer_id is the identifier of the request being answered. The comparison stops a late answer to
  // an earlier request from being applied to this one.
  if (p_ccb->peer_id != id) {
    L2CAP_TRACE_WARNING("L2CAP - bad id in L2CA_conn_rsp. Exp: %d  Got: %d", p_ccb->peer_id, id);
    return false;
  }
  if (p_ertm_info != nullptr) l2c_apply_ertm_setup(p_ccb, p_ertm_info);

  tL2C_CONN_INFO ci = {};
  // The result picks the event: OK and pending both use the positive one, told apart by whether a
  // record comes with it, and every other result goes out as a refusal with its codes.
  ci.l2cap_result = result;
  ci.l2cap_status = status;
  if (result == L2CAP_CONN_OK)
    l2c_csm_execute(p_ccb, EV_API_CONN_RSP, nullptr);
  else if (result == L2CAP_CONN_PENDING)
    l2c_csm_execute(p_ccb, EV_API_CONN_RSP, &ci);
  else
    l2c_csm_execute(p_ccb, EV_API_CONN_RSP_NEG, &ci);
  return true;
}

// Sends our configuration for the channel. Unless the mode is being kept, the caller's record
// itself may be changed: options that do not fit basic mode are cleared and an oversized MTU is
// lowered.
extern "C" bool L2CA_ConfigReq(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_cfg_req, CID: %d", cid);
    return false;
  }
  // The retransmission options both sides support; a refusal may also have
  // disconnected the channel.
  if (!l2c_fcr_adj_our_req_options(p_ccb, p_cfg)) return false;
  // A reconfiguration that names no mode keeps the channel's: its option is
  // asked for as agreed (so that no peer takes the absence for basic mode),
  // in a copy that leaves the caller's record as it gave it, and what was
  // derived from it stands.
  tL2CAP_CHNL_CFG kept;
  // All three must hold: the caller names no mode, the channel has been configured before, and its
  // mode is not basic. In a first configuration a missing mode option is simply treated as basic
  // mode below.
  const bool keeps_mode = !p_cfg->fcr_present && (p_ccb->config_done & RECONFIG_FLAG) != 0 &&
                          p_ccb->local_cfg.fcr.mode != L2CAP_FCR_BASIC_MODE;
  // Handling the request can compute this limit anew from the options sent. It is saved here and
  // put back after the event when the mode is kept.
  const uint8_t held_acks = p_ccb->fcrb.max_held_acks;
  if (keeps_mode) {
    kept = *p_cfg;
    kept.fcr_present = true;
    kept.fcr = p_ccb->local_cfg.fcr;
    p_cfg = &kept;
  }
  // FCS and the extended flow specification do not apply to basic mode, so they are not offered. A
  // kept mode does not enter this branch, since its copy now names a mode other than basic.
  if (!p_cfg->fcr_present || p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) {
    p_cfg->fcs_present = false;
    p_cfg->ext_fs_present = false;
    if (p_cfg->mtu_present && p_cfg->mtu > L2CAP_MTU_SIZE) {
      L2CAP_TRACE_WARNING("L2CAP - adjust MTU: %u too large", p_cfg->mtu);
      p_cfg->mtu = L2CAP_MTU_SIZE;
    }
  }
  // Stored after all adjustments, so local_cfg holds what is really requested and a later
  // reconfiguration can take its mode from there.
  p_ccb->local_cfg = *p_cfg;
  l2c_csm_execute(p_ccb, EV_API_CFG_REQ, p_cfg);
  // The event may have released the channel, so the record is written only while it is still in
  // use.
  if (keeps_mode && p_ccb->in_use) p_ccb->fcrb.max_held_acks = held_acks;
  return true;
}

extern "C" bool L2CA_ConfigRsp(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_cfg_rsp, CID: %d", cid);
    return false;
  }
  // OK and pending both count as acceptance. Any other result is a refusal, in which the present
  // flags of p_cfg name the options being refused.
  if (p_cfg->result == L2CAP_CFG_OK || p_cfg->result == L2CAP_CFG_PENDING) {
    l2c_csm_execute(p_ccb, EV_API_CFG_RSP, p_cfg);
    return true;
  }
  // The values refused are negotiated again.
  p_cfg->fcr_present = false;
  // Only the flags are cleared. An option that was not refused stays marked present in peer_cfg
  // and keeps its accepted value.
  if (p_cfg->mtu_present) p_ccb->peer_cfg.mtu_present = false;
  if (p_cfg->flush_tout_present) p_ccb->peer_cfg.flush_tout_present = false;
  if (p_cfg->qos_present) p_ccb->peer_cfg.qos_present = false;
  l2c_csm_execute(p_ccb, EV_API_CFG_RSP_NEG, p_cfg);
  return true;
}

// True means that the channel was found and the request handed over, not that the channel has
// closed.
extern "C" bool L2CA_DisconnectReq(uint16_t cid) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_disc_req, CID: %d", cid);
    return false;
  }
  l2c_csm_execute(p_ccb, EV_API_DISC_REQ, nullptr);
  return true;
}

extern "C" bool L2CA_DisconnectRsp(uint16_t cid) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_disc_rsp, CID: %d", cid);
    return false;
  }
  l2c_csm_execute(p_ccb, EV_API_DISC_RSP, nullptr);
  return true;
}

// A write the channel's state does not queue is freed by the state machine,
// and is reported refused.
extern "C" uint8_t l2c_data_write(uint16_t cid, BT_HDR *p_data, uint16_t flags) {
  // The buffer belongs to this call on every path: refusals here free it, and otherwise the state
  // machine queues or frees it. The caller must not touch it again, whatever is returned.
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_DataWrite, CID: %d", cid);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  // A message of exactly the peer's MTU is still allowed; one byte more is refused.
  if (p_data->len > p_ccb->peer_cfg.mtu) {
    L2CAP_TRACE_WARNING("L2CAP - CID: 0x%04x  cannot send message bigger than peer's mtu size", cid);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  if (p_ccb->congested) {
    L2CAP_TRACE_ERROR("L2CAP - CID: 0x%04x cannot send, already congested  xmit_hold_q.count: %u  buff_quota: %u",
                      cid, p_ccb->xmit_hold_q.count, p_ccb->buff_quota);
    GKI_freebuf(p_data);
    return L2CAP_DW_FAILED;
  }
  // Asked before the event, which may change the channel's state and consume the buffer, so that
  // neither has to be examined afterwards.
  const bool queued = l2c_csm_takes_data(p_ccb);
  p_data->layer_specific = flags;
  l2c_csm_execute(p_ccb, EV_API_DATA_WRITE, p_data);
  // Returns before p_ccb is read again, since a channel that was not taking data may have changed
  // during the event.
  if (!queued) return L2CAP_DW_FAILED;
  // Congested still means accepted. The write that fills the queue returns L2CAP_DW_CONGESTED, and
  // the next one is refused with L2CAP_DW_FAILED and freed unless the congestion has cleared.
  return p_ccb->congested ? L2CAP_DW_CONGESTED : L2CAP_DW_SUCCESS;
}

extern "C" uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR *p_data) { return l2c_data_write(cid, p_data, 0); }

extern "C" uint8_t L2CA_DataWriteEx(uint16_t cid, BT_HDR *p_data, uint16_t flags) {
  return l2c_data_write(cid, p_data, flags);
}

/* ---- Links ---- */

extern "C" bool L2CA_Ping(const BD_ADDR p_bd_addr, tL2CA_ECHO_RSP_CB *p_callback) {
  if (!BTM_IsDeviceUp()) return false;
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb != nullptr) {
    // ping_cb also marks a ping as outstanding, which limits each link to one at a time.
    if (p_lcb->ping_cb != nullptr) {
      L2CAP_TRACE_WARNING("L2CAP - rejected second L2CA_ping");
      return false;
    }
    if (p_lcb->link_state == LST_DISCONNECTING) {
      L2CAP_TRACE_WARNING("L2CAP - L2CA_ping rejected - link disconnecting");
      return false;
    }
    // Stored before the request is sent. On a link still being set up this is all that happens
    // here, and no timer is started.
    p_lcb->ping_cb = p_callback;
    if (p_lcb->link_state == LST_CONNECTED) {
      l2cu_send_peer_echo_req(p_lcb, nullptr, 0);
      // The link's timer bounds the wait for the echo response.
      btu_start_timer(&p_lcb->timer, BTU_TTYPE_L2CAP_LINK, L2CAP_ECHO_RSP_TOUT);
    }
    return true;
  }
  // The echo request goes out when the link comes up.
  p_lcb = l2cu_allocate_lcb(p_bd_addr, false, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no LCB for L2CA_ping");
    return false;
  }
  if (!l2cu_create_conn(p_lcb, BT_TRANSPORT_BR_EDR)) {
    if (p_lcb->in_use) l2cu_release_lcb(p_lcb);
    return false;
  }
  // Attached only once the connection attempt has started, so a call that returns false leaves no
  // callback behind.
  p_lcb->ping_cb = p_callback;
  return true;
}

// Sends an echo request with the caller's data over a link that is already connected; unlike
// L2CA_Ping it creates none. The all-0xFF address without data sends nothing and only installs the
// callback.
extern "C" bool L2CA_Echo(const BD_ADDR p_bd_addr, BT_HDR *p_data, tL2CA_ECHO_DATA_CB *p_callback) {
  if (!BTM_IsDeviceUp()) return false;
  if (is_any_addr(p_bd_addr) && p_data == nullptr) {
    l2cb.echo_data_cb = p_callback;
    return true;
  }
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_ERROR("L2CA_Echo ERROR : link not established");
    return false;
  }
  if (p_lcb->link_state != LST_CONNECTED) {
    L2CAP_TRACE_ERROR("L2CA_Echo ERROR : link is not connected");
    return false;
  }
  // There is one callback for all links, so each successful call replaces the one before it.
  l2cb.echo_data_cb = p_callback;
  // The payload starts offset bytes after the buffer header. p_data is only read, and this
  // function frees it on no path.
  if (p_data != nullptr)
    l2cu_send_peer_echo_req(p_lcb, reinterpret_cast<const uint8_t *>(p_data + 1) + p_data->offset, p_data->len);
  else
    l2cu_send_peer_echo_req(p_lcb, nullptr, 0);
  return true;
}

// With is_global set the CID is ignored and only the default changes; the idle_tout of existing
// links is not touched here.
extern "C" bool L2CA_SetIdleTimeout(uint16_t cid, uint16_t timeout, bool is_global) {
  if (is_global) {
    l2cb.idle_default = timeout;
    return true;
  }
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr || !is_connected(p_ccb->p_lcb)) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_SetIdleTimeout, CID: %d", cid);
    return false;
  }
  // The CID serves only to find the link. The timeout belongs to the link and so affects the other
  // channels on it as well.
  p_ccb->p_lcb->idle_tout = timeout;
  return true;
}

extern "C" bool L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR bd_addr, uint16_t timeout, uint8_t transport) {
  (void)transport;
  auto set = [timeout](tL2C_LCB *p_lcb) {
    p_lcb->idle_tout = timeout;
    // With no dynamic channel open the link may already be idle, so its idle handling is run again
    // to pick up the new value.
    if (p_lcb->chnl_q.p_first_ccb == nullptr) l2cu_no_dynamic_ccbs(p_lcb);
  };
  if (!is_any_addr(bd_addr)) {
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
    if (!is_connected(p_lcb)) return false;
    set(p_lcb);
    return true;
  }
  // For the all-0xFF address, links that are not connected are passed over, and the call succeeds
  // even when none is connected.
  for (tL2C_LCB &lcb : l2cb.links)
    if (is_connected(&lcb)) set(&lcb);
  return true;
}

// One byte carries several kinds of request and the first match wins: 0xC0 only queries, 0x80
// allows role switches, 0x40 forbids them, and 0 or 1 sets the preferred role. 0x81 allows
// switches and ignores its low bit, and 0x05 changes nothing. The preferred role is returned in
// each case.
extern "C" uint8_t L2CA_SetDesireRole(uint8_t new_role) {
  L2CAP_TRACE_API("L2CA_SetDesireRole() new:x%x, disallow_switch:%d", new_role, l2cb.disallow_switch);
  // Has to come first, because a value with both bits set would also satisfy the test for allowing
  // a switch.
  if ((new_role & kRoleBitsBoth) == kRoleBitsBoth) return l2cb.preferred_role;
  if (new_role & kRoleAllowSwitch)
    l2cb.disallow_switch = false;
  else if (new_role & kRoleDisallowSwitch)
    l2cb.disallow_switch = true;
  else if (new_role <= 1)
    l2cb.preferred_role = new_role;
  return l2cb.preferred_role;
}

// Builds a channel that is open at once on a link the caller already has a handle for, with no
// signalling or configuration exchange. Returns the local CID, or 0 on failure.
extern "C" uint16_t L2CA_LocalLoopbackReq(uint16_t psm, uint16_t handle, const BD_ADDR p_bd_addr) {
  if (!BTM_IsDeviceUp()) return 0;
  tL2C_REG *p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) return 0;
  tL2C_LCB *p_lcb = l2cu_allocate_lcb(p_bd_addr, false, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) return 0;
  tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
  if (p_ccb == nullptr) {
    // No link record is kept for a channel that could not be made.
    l2cu_release_lcb(p_lcb);
    return 0;
  }
  p_lcb->link_state = LST_CONNECTED;
  p_lcb->handle = handle;
  p_ccb->p_rcb = p_rcb;
  // With both CIDs equal, a frame sent on this channel and looped back is addressed to the same
  // channel.
  p_ccb->remote_cid = p_ccb->local_cid;
  // Both directions count as configured, to match the open state set next.
  p_ccb->config_done = IB_CFG_DONE | OB_CFG_DONE;
  p_ccb->chnl_state = CST_OPEN;
  return p_ccb->local_cid;
}

extern "C" bool L2CA_SetAclPriority(const BD_ADDR bd_addr, uint8_t priority) {
  return l2cu_set_acl_priority(bd_addr, priority, false);
}

// Tells the peer of an ERTM channel to stop or resume sending. data_enabled false marks this side
// as busy.
extern "C" bool L2CA_FlowControl(uint16_t cid, bool data_enabled) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CA_FlowControl()  no CCB for CID: 0x%04x", cid);
    return false;
  }
  if (p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE) {
    L2CAP_TRACE_EVENT("L2CA_FlowControl()  invalid mode:%d", p_ccb->peer_cfg.fcr.mode);
    return false;
  }
  const bool busy = !data_enabled;
  // Repeating the current state succeeds without sending another frame.
  if (p_ccb->fcrb.local_busy != busy) {
    p_ccb->fcrb.local_busy = busy;
    // If the channel is not open or an acknowledgement is awaited, only the flag is recorded and
    // no frame goes out from here.
    if (p_ccb->chnl_state == CST_OPEN && !p_ccb->fcrb.wait_ack) {
      // kRr reports ready and kRnr not ready. The poll bit sent with ready makes the peer answer
      // with its own state, which gets a stopped exchange going again.
      constexpr uint16_t kRr = 0, kRnr = 2, kPollBit = 0x10;
      if (data_enabled)
        l2c_fcr_send_S_frame(p_ccb, kRr, kPollBit);
      else
        l2c_fcr_send_S_frame(p_ccb, kRnr, 0);
    }
  }
  return true;
}

extern "C" bool L2CA_SendTestSFrame(uint16_t cid, uint8_t sup_type, uint8_t back_track) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr || p_ccb->chnl_state != CST_OPEN || p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE)
    return false;
  // Moves the channel's real receive sequence back, not a copy. Sequence numbers are 6 bits wide,
  // so the mask wraps them: 2 moved back by 3 gives 63.
  p_ccb->fcrb.expected_seq = static_cast<uint8_t>((p_ccb->fcrb.expected_seq - back_track) & 0x3F);
  // The low two bits choose the frame type, while 0x10 and 0x80 pass through as the poll and final
  // bits. A sup_type of 0x12 sends type 2 with poll.
  l2c_fcr_send_S_frame(p_ccb, sup_type & 3, sup_type & 0x90);
  return true;
}

extern "C" bool L2CA_SetTxPriority(uint16_t cid, uint8_t priority) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr || priority >= L2CAP_NUM_CHNL_PRIORITY) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_SetTxPriority, CID: %d", cid);
    return false;
  }
  l2cu_change_pri_ccb(p_ccb, priority);
  return true;
}

extern "C" bool L2CA_SetChnlDataRate(uint16_t cid, uint8_t tx, uint8_t rx) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_SetChnlDataRate, CID: %d", cid);
    return false;
  }
  // Both rates are stored before the allocation is recomputed, because that function takes no
  // arguments and works from the stored state.
  p_ccb->tx_rate = tx;
  p_ccb->rx_rate = rx;
  l2c_link_adjust_chnl_allocation();
  return true;
}

// Sets the automatic flush timeout of one link, or of all connected links for the all-0xFF
// address.
extern "C" bool L2CA_SetFlushTimeout(const BD_ADDR bd_addr, uint16_t flush_tout) {
  const uint16_t slots = l2c_flush_slots(flush_tout);
  // 1279 ms becomes 2047 slots and is accepted; 1280 ms becomes 2048 and is refused.
  if (slots >= kMaxFlushSlots) {
    L2CAP_TRACE_WARNING("WARNING L2CA_SetFlushTimeout timeout(0x%x) is out of range", flush_tout);
    return false;
  }
  // Zero and L2CAP_NO_AUTOMATIC_FLUSH both turn flushing off. Storing a single form lets the
  // comparison in l2c_write_flush_timeout treat them as the same value.
  const uint16_t ms = flush_tout == 0 ? L2CAP_NO_AUTOMATIC_FLUSH : flush_tout;
  if (!is_any_addr(bd_addr)) {
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
    if (!is_connected(p_lcb)) {
      L2CAP_TRACE_WARNING("WARNING L2CA_SetFlushTimeout No lcb for bd_addr [...;%02x%02x%02x]", bd_addr[3],
                          bd_addr[4], bd_addr[5]);
      return false;
    }
    return l2c_write_flush_timeout(p_lcb, ms, slots);
  }
  // Stops at the first link whose command fails; links handled before it keep the new timeout.
  // With no connected link there is nothing to do and the result is true.
  for (tL2C_LCB &lcb : l2cb.links)
    if (is_connected(&lcb) && !l2c_write_flush_timeout(&lcb, ms, slots)) return false;
  return true;
}

extern "C" bool L2CA_SetChnlFlushability(uint16_t cid, bool is_flushable) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no CCB for L2CA_SetChnlFlushability, CID: %d", cid);
    return false;
  }
  p_ccb->is_flushable = is_flushable;
  return true;
}

// Drops up to num_to_flush waiting packets of a channel and returns how many remain; 0 only asks
// for the count. The link's queue is served before the channel's. Asked for 5 with 2 flushable in
// the link queue and 4 held, it drops 2 and 3 and returns 1.
extern "C" uint16_t L2CA_FlushChannel(uint16_t lcid, uint16_t num_to_flush) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
  if (p_ccb == nullptr || p_ccb->p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CA_FlushChannel()  abnormally returning 0  CID: 0x%04x", lcid);
    return 0;
  }
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  if (num_to_flush != 0)
    L2CAP_TRACE_API("L2CA_FlushChannel (FLUSH)  CID: 0x%04x  NumToFlush: %d  QC: %u  pFirst: 0x%08x", lcid,
                    num_to_flush, p_ccb->xmit_hold_q.count,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_ccb->xmit_hold_q.p_first)));
  else
    L2CAP_TRACE_API("L2CA_FlushChannel (QUERY)  CID: 0x%04x", lcid);

  uint16_t flushed_link = 0;
  // Packets of this channel the controller has not been given yet; ERTM
  // segments are numbered and never flushed.
  if (num_to_flush != 0 && p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE) {
    for (auto *p_buf = static_cast<BT_HDR *>(GKI_getfirst(&p_lcb->tx_q)); p_buf != nullptr && num_to_flush != 0;) {
      // Fetched before the buffer may be removed and freed, when it could no longer lead to its
      // successor.
      auto *p_next = static_cast<BT_HDR *>(GKI_getnext(p_buf));
      // In this queue event holds the CID of the packet's channel. A packet whose layer_specific
      // is not zero stays in place, but still counts in the total below.
      if (p_buf->layer_specific == 0 && p_buf->event == lcid) {
        GKI_freebuf(GKI_remove_from_queue(&p_lcb->tx_q, p_buf));
        --num_to_flush;
        ++flushed_link;
      }
      p_buf = p_next;
    }
  }
  uint16_t flushed_hold = 0;
  // Takes what is left of the request. For an ERTM channel that is all of it, since the link queue
  // was passed over.
  while (num_to_flush != 0 && !GKI_queue_is_empty(&p_ccb->xmit_hold_q)) {
    GKI_freebuf(GKI_dequeue(&p_ccb->xmit_hold_q));
    --num_to_flush;
    ++flushed_hold;
  }
  // Only packets from the hold queue are reported here; those removed from the link queue are not
  // part of the number.
  if (flushed_hold != 0 && p_ccb->p_rcb != nullptr && p_ccb->p_rcb->cbacks.tx_complete != nullptr)
    p_ccb->p_rcb->cbacks.tx_complete(lcid, flushed_hold);

  // Counted after the callback, so that anything the user queued from within it is included.
  uint16_t left = p_ccb->xmit_hold_q.count;
  for (auto *p_buf = static_cast<BT_HDR *>(GKI_getfirst(&p_lcb->tx_q)); p_buf != nullptr;
       p_buf = static_cast<BT_HDR *>(GKI_getnext(p_buf)))
    if (p_buf->event == lcid) ++left;
  L2CAP_TRACE_API("L2CA_FlushChannel()  flushed: %u + %u,  num_left: %u", flushed_link, flushed_hold, left);
  // Emptied queues may end the congestion, which would otherwise go on blocking writes.
  l2cu_check_channel_congestion(p_ccb);
  return left;
}

extern "C" bool L2CA_GetPeerFeatures(const BD_ADDR bd_addr, uint32_t *p_ext_feat, uint8_t *p_chnl_mask) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) return false;
  *p_ext_feat = p_lcb->peer_ext_features;
  // Copies the whole mask, so the caller's array must be as large as peer_fixed_mask. The values
  // are those stored for the link so far; no request is sent to the peer.
  memcpy(p_chnl_mask, p_lcb->peer_fixed_mask, sizeof(p_lcb->peer_fixed_mask));
  return true;
}

extern "C" bool L2CA_GetBDAddrbyHandle(uint16_t handle, BD_ADDR bd_addr) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(handle);
  if (p_lcb == nullptr) return false;
  memcpy(bd_addr, p_lcb->peer_addr, BD_ADDR_LEN);
  return true;
}

// An unknown CID also reads as basic mode, so the result does not prove that the channel exists.
extern "C" uint8_t L2CA_GetChnlFcrMode(uint16_t lcid) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
  return p_ccb != nullptr ? p_ccb->peer_cfg.fcr.mode : L2CAP_FCR_BASIC_MODE;
}

// Hands out pointers into the channel record, not copies; they are good only while the channel
// exists and they show later changes.
extern "C" bool L2CA_GetCurrentConfig(uint16_t lcid, tL2CAP_CHNL_CFG **pp_our_cfg, uint16_t *p_our_cfg_bits,
                                      tL2CAP_CHNL_CFG **pp_peer_cfg, uint16_t *p_peer_cfg_bits) {
  tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
  if (p_ccb == nullptr) return false;
  // Our option bits are rebuilt from the present flags on each call, whereas the peer's come from
  // a mask kept in the channel.
  const tL2CAP_CHNL_CFG &ours = p_ccb->local_cfg;
  uint16_t bits = 0;
  if (ours.mtu_present) bits |= L2CAP_CH_CFG_MASK_MTU;
  if (ours.qos_present) bits |= L2CAP_CH_CFG_MASK_QOS;
  if (ours.flush_tout_present) bits |= L2CAP_CH_CFG_MASK_FLUSH_TO;
  if (ours.fcr_present) bits |= L2CAP_CH_CFG_MASK_FCR;
  if (ours.fcs_present) bits |= L2CAP_CH_CFG_MASK_FCS;
  if (ours.ext_fs_present) bits |= L2CAP_CH_CFG_MASK_EXT_FLOW_SPEC;
  *pp_our_cfg = &p_ccb->local_cfg;
  *p_our_cfg_bits = bits;
  *pp_peer_cfg = &p_ccb->peer_cfg;
  *p_peer_cfg_bits = p_ccb->peer_cfg_mask;
  return true;
}

extern "C" bool L2CA_RegForNoCPEvt(tL2CA_NOCP_CB *p_cb, const BD_ADDR p_bda) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(p_bda, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) return false;
  // Each link holds one such callback; a new one replaces it.
  p_lcb->nocp_cb = p_cb;
  return true;
}

/* ---- Fixed channels ---- */

extern "C" bool L2CA_RegisterFixedChannel(uint16_t fixed_cid, const tL2C_FIXED_REG *p_freg) {
  if (!is_fixed_cid(fixed_cid)) {
    L2CAP_TRACE_ERROR("L2CA_RegisterFixedChannel()  Invalid CID: 0x%04x", fixed_cid);
    return false;
  }
  // The record is copied. The other fixed channel calls take a NULL data_cb to mean unregistered,
  // so storing such a record withdraws the channel from connecting and sending.
  fixed_reg(fixed_cid) = *p_freg;
  return true;
}

// Opens a registered fixed channel to a peer, over the existing link or a new one. True on a new
// link means only that the connection was started, and conn_cb is not called from here in that
// case.
extern "C" bool L2CA_ConnectFixedChnl(uint16_t fixed_cid, const BD_ADDR bd_addr) {
  if (!is_fixed_cid(fixed_cid) || fixed_reg(fixed_cid).data_cb == nullptr) {
    L2CAP_TRACE_ERROR("L2CA_ConnectFixedChnl()  Invalid CID: 0x%04x", fixed_cid);
    return false;
  }
  if (!BTM_IsDeviceUp()) {
    L2CAP_TRACE_WARNING("L2CA_ConnectFixedChnl(0x%04x) - BTU not ready", fixed_cid);
    return false;
  }
  const tL2C_FIXED_REG &reg = fixed_reg(fixed_cid);
  const tL2CAP_FCR_PARAMS *p_fcr = reg.fcr.mode != L2CAP_FCR_BASIC_MODE ? &reg.fcr : nullptr;
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb != nullptr) {
    // Bit n of the mask stands for CID n, so CID 3 is tested with 0x08. This is possible only for
    // an existing link; a new one has no answer from the peer yet.
    if ((p_lcb->peer_fixed_mask[0] & (1u << fixed_cid)) == 0) {
      L2CAP_TRACE_EVENT("L2CA_ConnectFixedChnl() CID:0x%04x  BDA: %08x%04x not supported", fixed_cid,
                        (bd_addr[0] << 24) + (bd_addr[1] << 16) + (bd_addr[2] << 8) + bd_addr[3],
                        (bd_addr[4] << 8) + bd_addr[5]);
      return false;
    }
    if (!l2cu_initialize_fixed_ccb(p_lcb, fixed_cid, p_fcr)) {
      L2CAP_TRACE_WARNING("L2CA_ConnectFixedChnl(0x%04x) - LCB but no CCB", fixed_cid);
      return false;
    }
    // On a link that is going down the channel is left in pending_chnl. In any other state the
    // user is told of the connection at once, before this call returns.
    if (p_lcb->link_state == LST_DISCONNECTING)
      p_lcb->pending_chnl = p_lcb->fixed_chnls[fixed_cid - L2CAP_FIRST_FIXED_CHNL];
    else if (reg.conn_cb != nullptr)
      reg.conn_cb(p_lcb->peer_addr, true, 0, BT_TRANSPORT_BR_EDR);
    return true;
  }
  p_lcb = l2cu_allocate_lcb(bd_addr, false, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CA_ConnectFixedChnl(0x%04x) - no LCB", fixed_cid);
    return false;
  }
  // The channel is set up before the connection is started, so that it is already in place when
  // the link comes up.
  if (!l2cu_initialize_fixed_ccb(p_lcb, fixed_cid, p_fcr)) {
    // Written before the release, after which the record is no longer this function's to use.
    p_lcb->disc_reason = L2CAP_CONN_NO_RESOURCES;
    L2CAP_TRACE_WARNING("L2CA_ConnectFixedChnl(0x%04x) - no CCB", fixed_cid);
    l2cu_release_lcb(p_lcb);
    return false;
  }
  if (!l2cu_create_conn(p_lcb, BT_TRANSPORT_BR_EDR)) {
    L2CAP_TRACE_WARNING("L2CA_ConnectFixedChnl create_conn failed");
    if (p_lcb->in_use) l2cu_release_lcb(p_lcb);
    return false;
  }
  return true;
}

// Sends a buffer on a fixed channel of an existing link; it never creates a link, but makes the
// channel if the slot is empty. As with L2CA_DataWrite, the buffer is consumed whatever the
// result.
extern "C" uint16_t L2CA_SendFixedChnlData(uint16_t fixed_cid, const BD_ADDR rem_bda, BT_HDR *p_buf) {
  auto refuse = [p_buf]() -> uint16_t {
    GKI_freebuf(p_buf);
    return L2CAP_DW_FAILED;
  };
  if (!is_fixed_cid(fixed_cid) || fixed_reg(fixed_cid).data_cb == nullptr) {
    L2CAP_TRACE_ERROR("L2CA_SendFixedChnlData()  Invalid CID: 0x%04x", fixed_cid);
    return refuse();
  }
  if (!BTM_IsDeviceUp()) {
    L2CAP_TRACE_WARNING("L2CA_SendFixedChnlData(0x%04x) - BTU not ready", fixed_cid);
    return refuse();
  }
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(rem_bda, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr || p_lcb->link_state == LST_DISCONNECTING) {
    L2CAP_TRACE_WARNING("L2CA_SendFixedChnlData(0x%04x) - no LCB", fixed_cid);
    return refuse();
  }
  if ((p_lcb->peer_fixed_mask[0] & (1u << fixed_cid)) == 0) {
    L2CAP_TRACE_WARNING("L2CA_SendFixedChnlData() - peer does not support fixed chnl: 0x%04x", fixed_cid);
    return refuse();
  }
  // Both fields carry meaning in the transmit queues, such as the CID and the flags, so values
  // left by the caller are cleared before queuing.
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  const tL2C_FIXED_REG &reg = fixed_reg(fixed_cid);
  // A reference to the link's slot, not a copy: when l2cu_initialize_fixed_ccb fills the slot,
  // p_ccb shows the new channel without another lookup.
  tL2C_CCB *&p_ccb = p_lcb->fixed_chnls[fixed_cid - L2CAP_FIRST_FIXED_CHNL];
  if (p_ccb == nullptr &&
      !l2cu_initialize_fixed_ccb(p_lcb, fixed_cid, reg.fcr.mode != L2CAP_FCR_BASIC_MODE ? &reg.fcr : nullptr)) {
    L2CAP_TRACE_WARNING("L2CA_SendFixedChnlData() - no CCB for chnl: 0x%4x", fixed_cid);
    return refuse();
  }
  if (p_ccb->congested) {
    L2CAP_TRACE_ERROR(
        "L2CAP - CID: 0x%04x cannot send, already congested             xmit_hold_q.count: %u buff_quota: %u",
        fixed_cid, p_ccb->xmit_hold_q.count, p_ccb->buff_quota);
    return refuse();
  }
  l2c_enqueue_peer_data(p_ccb, p_buf);
  l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
  // A link without dynamic channels is governed by idle handling, which is run again here after
  // the traffic.
  if (p_lcb->link_state == LST_CONNECTED && p_lcb->chnl_q.p_first_ccb == nullptr) l2cu_no_dynamic_ccbs(p_lcb);
  // The buffer was accepted in both cases; congested asks the user to hold back, as the next send
  // would be refused.
  return p_ccb->congested ? L2CAP_DW_CONGESTED : L2CAP_DW_SUCCESS;
}

extern "C" bool L2CA_RemoveFixedChnl(uint16_t fixed_cid, const BD_ADDR rem_bda) {
  if (!is_fixed_cid(fixed_cid) || fixed_reg(fixed_cid).data_cb == nullptr) {
    L2CAP_TRACE_ERROR("L2CA_RemoveFixedChnl()  Invalid CID: 0x%04x", fixed_cid);
    return false;
  }
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(rem_bda, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) return false;
  tL2C_CCB *&p_ccb = p_lcb->fixed_chnls[fixed_cid - L2CAP_FIRST_FIXED_CHNL];
  if (p_ccb == nullptr) return false;
  // Recorded before the channel is released, so that the reason is in place if the release leads
  // to the link being closed.
  p_lcb->disc_reason = kFixedChnlRemoved;
  tL2C_CCB *p_gone = p_ccb;
  // The slot is emptied before the release, so code that runs during it no longer finds a channel
  // on its way out.
  p_ccb = nullptr;
  l2cu_release_ccb(p_gone);
  return true;
}

extern "C" bool L2CA_SetFixedChannelTout(const BD_ADDR rem_bda, uint16_t fixed_cid, uint16_t idle_tout) {
  if (!is_fixed_cid(fixed_cid)) return false;
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(rem_bda, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) return false;
  tL2C_CCB *p_ccb = p_lcb->fixed_chnls[fixed_cid - L2CAP_FIRST_FIXED_CHNL];
  if (p_ccb == nullptr) return false;
  p_ccb->fixed_idle_tout = idle_tout;
  // The new timeout is applied at once only when no dynamic channel is open; otherwise it is just
  // stored in the channel.
  if (p_lcb->link_state == LST_CONNECTED && p_lcb->chnl_q.p_first_ccb == nullptr) l2cu_no_dynamic_ccbs(p_lcb);
  return true;
}
