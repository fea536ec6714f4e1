// AVDTP's adaptation layer: the transport channel table that maps every
// AVDTP channel (a peer's signalling channel, a stream's media and
// reporting channels) to its L2CAP channel, and the indications that turn
// L2CAP's events into events of the state machines.
#include <string.h>

#include "avdt_int.h"

namespace {

// Marks a free slot of lcid_tbl; avdt_ad_tc_tbl_by_lcid turns it away with the same range test
// that guards the entry index.
constexpr uint8_t kNoEntry = 0xFF;

// An entry holds no stream pointer: the handle that avdt_ad_open_req stored in the routing table
// leads to the stream. Both indexes are tested first because they address that table.
tAVDT_SCB *scb_of(const tAVDT_TC_TBL *p_tbl) {
  if (p_tbl->ccb_idx >= AVDT_NUM_LINKS || p_tbl->tcid >= AVDT_NUM_RT_TBL) return nullptr;
  return avdt_scb_by_hdl(avdt_cb.ad.rt_tbl[p_tbl->ccb_idx][p_tbl->tcid].scb_hdl);
}

// Reverses avdt_ad_type_to_tcid by parity: the stream with handle 3 has tcids 5 (odd, media) and 6
// (even, reporting).
uint8_t chan_type(uint8_t tcid) {
  if (tcid == 0) return AVDT_CHAN_SIG;
  return (tcid & 1) ? AVDT_CHAN_MEDIA : AVDT_CHAN_REPORT;
}

}  // namespace

void avdt_ad_init() {
  memset(&avdt_cb.ad, 0, sizeof(avdt_cb.ad));
  // Zero is a valid entry index, so the slots need kNoEntry after the clearing; left at 0 they
  // would all point to the first entry.
  memset(avdt_cb.ad.lcid_tbl, kNoEntry, sizeof(avdt_cb.ad.lcid_tbl));
  for (tAVDT_TC_TBL &tbl : avdt_cb.ad.tc_tbl) tbl.peer_mtu = AVDT_DEFAULT_MTU;
}

// 0 for signalling; 2h - 1 for the media and 2h for the reporting channel
// of the stream with handle h.
uint8_t avdt_ad_type_to_tcid(uint8_t type, const tAVDT_SCB *p_scb) {
  // Returning before the handle is looked up lets callers pass a null p_scb for signalling, as
  // AVDT_GetSignalChannel does.
  if (type == AVDT_CHAN_SIG) return 0;
  const uint8_t hdl = avdt_scb_to_hdl(p_scb);
  // Handles must start at 1: handle 1 gives 1 and 2, handle 2 gives 3 and 4, but handle 0 would
  // turn the media channel into -1, cast to 255.
  return static_cast<uint8_t>(2 * hdl - 1 + (type == AVDT_CHAN_REPORT ? 1 : 0));
}

// The entry is handed out in state IDLE, so a second call cannot pick it again, and with tcid 0
// until the caller sets it. Returns null when the table is full.
tAVDT_TC_TBL *avdt_ad_tc_tbl_alloc(const tAVDT_CCB *p_ccb) {
  for (tAVDT_TC_TBL &tbl : avdt_cb.ad.tc_tbl) {
    if (tbl.state != AVDT_AD_ST_UNUSED) continue;
    tbl = tAVDT_TC_TBL{};
    tbl.peer_mtu = AVDT_DEFAULT_MTU;
    tbl.ccb_idx = avdt_ccb_to_idx(p_ccb);
    tbl.state = AVDT_AD_ST_IDLE;
    return &tbl;
  }
  return nullptr;
}

// Without a p_ccb the type is ignored and the first signalling entry in that state matches,
// whichever peer it belongs to. With one, media and reporting are not told apart: either type
// matches the first nonzero tcid of that peer.
tAVDT_TC_TBL *avdt_ad_tc_tbl_by_st(uint8_t type, const tAVDT_CCB *p_ccb, uint8_t state) {
  for (tAVDT_TC_TBL &tbl : avdt_cb.ad.tc_tbl) {
    if (tbl.state != state) continue;
    if (p_ccb == nullptr) {
      if (tbl.tcid == 0) return &tbl;
      continue;
    }
    if (tbl.ccb_idx != avdt_ccb_to_idx(p_ccb)) continue;
    if ((type == AVDT_CHAN_SIG) == (tbl.tcid == 0)) return &tbl;
  }
  return nullptr;
}

tAVDT_TC_TBL *avdt_ad_tc_tbl_by_lcid(uint16_t lcid) {
  if (lcid < AVDT_FIRST_LCID || lcid >= AVDT_FIRST_LCID + AVDT_NUM_LCIDS) return nullptr;
  const uint8_t idx = avdt_cb.ad.lcid_tbl[lcid - AVDT_FIRST_LCID];
  if (idx >= AVDT_NUM_TC_TBL) return nullptr;
  tAVDT_TC_TBL *p_tbl = &avdt_cb.ad.tc_tbl[idx];
  // The entry must still carry this id, so a slot that no longer fits its entry yields null.
  return p_tbl->state != AVDT_AD_ST_UNUSED && p_tbl->lcid == lcid ? p_tbl : nullptr;
}

tAVDT_TC_TBL *avdt_ad_tc_tbl_by_type(uint8_t type, const tAVDT_CCB *p_ccb, const tAVDT_SCB *p_scb) {
  const uint8_t tcid = avdt_ad_type_to_tcid(type, p_scb);
  const uint8_t ccb_idx = avdt_ccb_to_idx(p_ccb);
  for (tAVDT_TC_TBL &tbl : avdt_cb.ad.tc_tbl)
    if (tbl.state != AVDT_AD_ST_UNUSED && tbl.tcid == tcid && tbl.ccb_idx == ccb_idx) return &tbl;
  return nullptr;
}

uint8_t avdt_ad_tc_tbl_to_idx(const tAVDT_TC_TBL *p_tbl) {
  const uint8_t idx = static_cast<uint8_t>(p_tbl - avdt_cb.ad.tc_tbl);
  AVDT_TRACE_DEBUG("avdt_ad_tc_tbl_to_idx: %d", idx);
  return idx;
}

// The channel id table and the routing table learn the entry's L2CAP id.
// An id outside the table's range cannot be mapped: the entry then keeps
// the id but receives nothing.
void avdt_ad_map_lcid(tAVDT_TC_TBL *p_tbl, uint16_t lcid) {
  p_tbl->lcid = lcid;
  if (lcid >= AVDT_FIRST_LCID && lcid < AVDT_FIRST_LCID + AVDT_NUM_LCIDS) {
    avdt_cb.ad.lcid_tbl[lcid - AVDT_FIRST_LCID] = avdt_ad_tc_tbl_to_idx(p_tbl);
    AVDT_TRACE_DEBUG("avdt_cb.ad.lcid_tbl[%d] = %d", lcid - AVDT_FIRST_LCID, avdt_ad_tc_tbl_to_idx(p_tbl));
  }
  // The tcid picks the routing slot, so it must be set before this call; avdt_ad_open_req does so
  // right after the allocation.
  if (p_tbl->ccb_idx < AVDT_NUM_LINKS && p_tbl->tcid < AVDT_NUM_RT_TBL) {
    avdt_cb.ad.rt_tbl[p_tbl->ccb_idx][p_tbl->tcid].lcid = lcid;
    AVDT_TRACE_DEBUG("avdt_cb.ad.rt_tbl[%d][%d].lcid = 0x%x", p_tbl->ccb_idx, p_tbl->tcid, lcid);
  }
}

void avdt_ad_open_req(uint8_t type, tAVDT_CCB *p_ccb, tAVDT_SCB *p_scb, uint8_t role) {
  tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_alloc(p_ccb);
  if (p_tbl == nullptr) {
    AVDT_TRACE_ERROR("avdt_ad_open_req: Cannot allocate p_tbl");
    return;
  }
  p_tbl->tcid = avdt_ad_type_to_tcid(type, p_scb);
  if (type == AVDT_CHAN_SIG) {
    p_tbl->my_mtu = avdt_cb.rcb.ctrl_mtu;
    p_tbl->my_flush_to = AVDT_SIG_FLUSH_TO;
  } else {
    p_tbl->my_mtu = p_scb->cs.mtu;
    p_tbl->my_flush_to = p_scb->cs.flush_to;
    // Stored before the connection starts, since scb_of needs the handle to deliver the channel's
    // later events.
    avdt_cb.ad.rt_tbl[p_tbl->ccb_idx][p_tbl->tcid].scb_hdl = avdt_scb_to_hdl(p_scb);
    AVDT_TRACE_DEBUG("avdt_cb.ad.rt_tbl[%d][%d].scb_hdl = %d", p_tbl->ccb_idx, p_tbl->tcid, avdt_scb_to_hdl(p_scb));
  }
  AVDT_TRACE_DEBUG("avdt_ad_open_req: type: %d, role: %d, tcid:%d", type, role, p_tbl->tcid);
  // The acceptor only reserves an entry. It has no L2CAP id yet, but avdt_ad_tc_tbl_by_st can find
  // it by its state.
  if (role == AVDT_ACP) {
    p_tbl->state = AVDT_AD_ST_ACP;
    return;
  }
  p_tbl->state = AVDT_AD_ST_CONN;
  const uint16_t lcid = L2CA_ConnectReq(AVDT_PSM, p_ccb->peer_addr);
  // An id of 0 means that no channel was started. The close indication frees the entry and posts
  // the failure as a close event, so p_tbl must not be used afterwards.
  if (lcid == 0) {
    avdt_ad_tc_close_ind(p_tbl);
    return;
  }
  avdt_ad_map_lcid(p_tbl, lcid);
}

void avdt_ad_close_req(uint8_t type, tAVDT_CCB *p_ccb, tAVDT_SCB *p_scb) {
  tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_type(type, p_ccb, p_scb);
  if (p_tbl == nullptr) return;
  AVDT_TRACE_DEBUG("avdt_ad_close_req state: %d", p_tbl->state);
  // A waiting entry has no L2CAP channel to disconnect, so it is closed on the spot. In other
  // states only the request goes out and the entry stays in use.
  if (p_tbl->state == AVDT_AD_ST_ACP) {
    avdt_ad_tc_close_ind(p_tbl);
  } else {
    L2CA_DisconnectReq(p_tbl->lcid);
  }
}

uint8_t avdt_ad_write_req(uint8_t type, tAVDT_CCB *p_ccb, tAVDT_SCB *p_scb, BT_HDR *p_buf) {
  const tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_type(type, p_ccb, p_scb);
  // The caller gives up p_buf whatever the result: a packet without an open channel is freed here.
  if (p_tbl == nullptr || p_tbl->state != AVDT_AD_ST_OPEN) {
    GKI_freebuf(p_buf);
    return L2CAP_DW_FAILED;
  }
  return L2CA_DataWrite(p_tbl->lcid, p_buf);
}

void avdt_ad_tc_open_ind(tAVDT_TC_TBL *p_tbl) {
  p_tbl->state = AVDT_AD_ST_OPEN;
  if (p_tbl->tcid == 0) {
    L2CA_SetTxPriority(p_tbl->lcid, L2CAP_CHNL_PRIORITY_HIGH);
    tAVDT_CCB *p_ccb = avdt_ccb_by_idx(p_tbl->ccb_idx);
    if (p_ccb == nullptr) return;
    tAVDT_CCB_EVT data{};
    // Reports how the channel came about: 1 when the entry carries AVDT_L2C_CFG_CONN_ACP,
    // otherwise 0.
    data.msg.hdr.err_param = (p_tbl->cfg_flags & AVDT_L2C_CFG_CONN_ACP) ? 1 : 0;
    avdt_ccb_event(p_ccb, AVDT_CCB_LL_OPEN_EVT, &data);
    return;
  }
  if (tAVDT_SCB *p_scb = scb_of(p_tbl)) {
    tAVDT_SCB_EVT data{};
    data.open.peer_mtu = p_tbl->peer_mtu;
    data.open.lcid = p_tbl->lcid;
    data.open.tcid_type = chan_type(p_tbl->tcid);
    avdt_scb_event(p_scb, AVDT_SCB_TC_OPEN_EVT, &data);
  }
}

// Saves what the event needs, clears the entry and only then posts. The stream must be looked up
// before the clearing because scb_of reads the entry, and a state machine that opens a new channel
// in response may already be given this same entry.
void avdt_ad_tc_close_ind(tAVDT_TC_TBL *p_tbl) {
  const uint8_t old_state = p_tbl->state;
  const uint8_t tcid = p_tbl->tcid;
  const uint8_t ccb_idx = p_tbl->ccb_idx;
  AVDT_TRACE_DEBUG("avdt_ad_tc_close_ind tcid: %d, old: %d", tcid, old_state);
  tAVDT_SCB *p_scb = tcid != 0 ? scb_of(p_tbl) : nullptr;
  // The slot is released only while it still points to this entry, so a channel that has since
  // been mapped to the same id keeps its mapping.
  if (p_tbl->lcid >= AVDT_FIRST_LCID && p_tbl->lcid < AVDT_FIRST_LCID + AVDT_NUM_LCIDS &&
      avdt_cb.ad.lcid_tbl[p_tbl->lcid - AVDT_FIRST_LCID] == avdt_ad_tc_tbl_to_idx(p_tbl))
    avdt_cb.ad.lcid_tbl[p_tbl->lcid - AVDT_FIRST_LCID] = kNoEntry;
  *p_tbl = tAVDT_TC_TBL{};
  p_tbl->peer_mtu = AVDT_DEFAULT_MTU;
  if (tcid == 0) {
    if (tAVDT_CCB *p_ccb = avdt_ccb_by_idx(ccb_idx)) avdt_ccb_event(p_ccb, AVDT_CCB_LL_CLOSE_EVT, nullptr);
    return;
  }
  if (p_scb != nullptr) {
    tAVDT_SCB_EVT data{};
    // The header fields are reused here: err_param carries the entry's state before the close, and
    // seid carries the tcid.
    data.open.hdr.err_param = old_state;
    data.open.hdr.seid = tcid;
    data.open.tcid_type = chan_type(tcid);
    avdt_scb_event(p_scb, AVDT_SCB_TC_CLOSE_EVT, &data);
  }
}

void avdt_ad_tc_cong_ind(tAVDT_TC_TBL *p_tbl, bool is_congested) {
  if (p_tbl->tcid == 0) {
    if (tAVDT_CCB *p_ccb = avdt_ccb_by_idx(p_tbl->ccb_idx)) {
      tAVDT_CCB_EVT data{};
      data.llcong = is_congested;
      avdt_ccb_event(p_ccb, AVDT_CCB_LL_CONG_EVT, &data);
    }
    return;
  }
  if (tAVDT_SCB *p_scb = scb_of(p_tbl)) {
    tAVDT_SCB_EVT data{};
    data.llcong = is_congested;
    avdt_scb_event(p_scb, AVDT_SCB_TC_CONG_EVT, &data);
  }
}

// Owns p_buf: it is passed on to the signalling channel or the stream, or it reaches the free at
// the end. Signalling data is accepted only on an allocated ccb whose entry is open.
void avdt_ad_tc_data_ind(tAVDT_TC_TBL *p_tbl, BT_HDR *p_buf) {
  if (p_tbl->tcid == 0) {
    tAVDT_CCB *p_ccb = avdt_ccb_by_idx(p_tbl->ccb_idx);
    p_buf->layer_specific = 0;
    if (p_ccb != nullptr && p_ccb->allocated && p_tbl->state == AVDT_AD_ST_OPEN) {
      avdt_msg_ind(p_ccb, p_buf);
      return;
    }
  } else if (tAVDT_SCB *p_scb = scb_of(p_tbl)) {
    // Lets the stream tell media packets from reporting packets, which arrive as the same event.
    p_buf->layer_specific = chan_type(p_tbl->tcid);
    tAVDT_SCB_EVT data{};
    data.p_pkt = p_buf;
    avdt_scb_event(p_scb, AVDT_SCB_TC_DATA_EVT, &data);  // the stream takes the packet
    return;
  }
  AVDT_TRACE_DEBUG(" avdt_ad_tc_data_ind buffer freed");
  GKI_freebuf(p_buf);
}
