// The channel side of L2CAP's links: each link's channel queue ordered by
// priority with its round-robin groups, queuing an SDU, the split of the
// GKI buffers between channels and the congestion reports.
#include <string.h>

#include "l2c_int.h"

namespace {

// Keeps a link's channels in one doubly linked queue sorted by priority, where a lower number is
// better, with a round-robin group for the channels that share a priority. A group is only a first
// channel, a serving position and a count within that queue, so inserting, removing and changing
// priority must update both together. Outgoing SDUs are put into the channel's hold queue; nothing
// here sends them. The allocation turns pool sizes and data rates into a buffer quota for a
// channel, and the congestion check compares the hold queue with that quota after either of them
// changes.
constexpr uint8_t kSduHeaderLen = 4;  // length(2) cid(2)

// Priorities 0, 1 and 2 give 15, 10 and 5. Priority 3 would give 0, and 4 would wrap to 251 in the
// uint8_t.
uint8_t l2c_rr_group_quota(uint8_t priority) { return static_cast<uint8_t>(15 - 5 * priority); }

}  // namespace

// Inserts the channel before the first channel of a worse priority.
extern "C" void l2cu_enqueue_ccb(tL2C_CCB *p_ccb) {
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  if (p_lcb == nullptr || !p_ccb->in_use) {
    L2CAP_TRACE_ERROR("l2cu_enqueue_ccb  CID: 0x%04x ERROR in_use: %u  p_lcb: 0x%08x", p_ccb->local_cid,
                      p_ccb->in_use, static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_lcb)));
    return;
  }
  L2CAP_TRACE_DEBUG("l2cu_enqueue_ccb CID: 0x%04x  priority: %d", p_ccb->local_cid, p_ccb->priority);
  tL2C_CHNL_Q *p_q = &p_lcb->chnl_q;

  // The first channel of a priority starts the group with a fresh quota; a later one leaves the
  // serving position and the remaining quota alone.
  tL2C_RR_GROUP &group = p_lcb->rr_groups[p_ccb->priority];
  if (group.chnl_count == 0) {
    group.p_first_ccb = p_ccb;
    group.p_serve_ccb = p_ccb;
    group.quota = l2c_rr_group_quota(p_ccb->priority);
  }
  ++group.chnl_count;

  // Equal priorities are passed over, so a new channel goes behind its equals: with 0, 1, 2
  // queued, another 1 lands between 1 and 2. This keeps a group contiguous, which l2cu_dequeue_ccb
  // relies on.
  tL2C_CCB *p_after = p_q->p_first_ccb;
  while (p_after != nullptr && p_after->priority <= p_ccb->priority) p_after = p_after->next;
  if (p_after == nullptr) {
    p_ccb->prev = p_q->p_last_ccb;
    p_ccb->next = nullptr;
    if (p_q->p_last_ccb != nullptr)
      p_q->p_last_ccb->next = p_ccb;
    else
      p_q->p_first_ccb = p_ccb;
    p_q->p_last_ccb = p_ccb;
  } else {
    p_ccb->next = p_after;
    p_ccb->prev = p_after->prev;
    if (p_after->prev != nullptr)
      p_after->prev->next = p_ccb;
    else
      p_q->p_first_ccb = p_ccb;
    p_after->prev = p_ccb;
  }
}

// The channel must still have the priority it was queued with, because that selects the group to
// shrink.
extern "C" void l2cu_dequeue_ccb(tL2C_CCB *p_ccb) {
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  tL2C_CHNL_Q *p_q = p_lcb != nullptr ? &p_lcb->chnl_q : nullptr;
  if (p_lcb == nullptr || !p_ccb->in_use || p_q->p_first_ccb == nullptr) {
    L2CAP_TRACE_ERROR(
        "l2cu_dequeue_ccb  CID: 0x%04x ERROR in_use: %u  p_lcb: 0x%08x  p_q: 0x%08x  p_q->p_first_ccb: 0x%08x",
        p_ccb->local_cid, p_ccb->in_use, static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_lcb)),
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_q)),
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_q != nullptr ? p_q->p_first_ccb : nullptr)));
    return;
  }
  L2CAP_TRACE_DEBUG("l2cu_dequeue_ccb  CID: 0x%04x", p_ccb->local_cid);

  // The group is updated before the unlinking below, while p_ccb->next still leads to the
  // successor.
  tL2C_RR_GROUP &group = p_lcb->rr_groups[p_ccb->priority];
  if (group.chnl_count > 0) --group.chnl_count;
  if (group.chnl_count == 0) {
    group.p_first_ccb = nullptr;
    group.p_serve_ccb = nullptr;
  } else {
    // The group's channels are contiguous: a successor of the same priority
    // takes the first place.
    if (group.p_first_ccb == p_ccb) group.p_first_ccb = p_ccb->next;
    // Serving restarts at the group's first channel, which the line before has already moved on if
    // it was the one leaving.
    if (group.p_serve_ccb == p_ccb) group.p_serve_ccb = group.p_first_ccb;
  }

  if (p_ccb->prev != nullptr)
    p_ccb->prev->next = p_ccb->next;
  else
    p_q->p_first_ccb = p_ccb->next;
  if (p_ccb->next != nullptr)
    p_ccb->next->prev = p_ccb->prev;
  else
    p_q->p_last_ccb = p_ccb->prev;
  p_ccb->next = nullptr;
  p_ccb->prev = nullptr;
}

// Without a link, both queue calls below only log an error, but the new priority is still stored
// for a later enqueue.
extern "C" void l2cu_change_pri_ccb(tL2C_CCB *p_ccb, uint8_t priority) {
  if (p_ccb->priority == priority) return;
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  if (p_lcb != nullptr && p_lcb->chnl_q.p_first_ccb == p_ccb && p_lcb->chnl_q.p_last_ccb == p_ccb) {
    // Alone on its link: its group data moves with it.
    tL2C_RR_GROUP &from = p_lcb->rr_groups[p_ccb->priority];
    // The queue itself needs no change with a single entry; only the group record moves, with a
    // full quota for the new priority.
    tL2C_RR_GROUP &to = p_lcb->rr_groups[priority];
    from = tL2C_RR_GROUP{};
    to.p_first_ccb = to.p_serve_ccb = p_ccb;
    to.chnl_count = 1;
    to.quota = l2c_rr_group_quota(priority);
    p_ccb->priority = priority;
    return;
  }
  L2CAP_TRACE_DEBUG("Update CCB list in logical link");
  // The order matters: removal needs the old priority and insertion the new one. The channel ends
  // up last among its new equals.
  l2cu_dequeue_ccb(p_ccb);
  p_ccb->priority = priority;
  l2cu_enqueue_ccb(p_ccb);
}

// Basic mode gets the 4-byte L2CAP header now; the other modes are framed
// when they are segmented.
extern "C" void l2c_enqueue_peer_data(tL2C_CCB *p_ccb, BT_HDR *p_buf) {
  // The caller must leave at least 4 bytes of offset in front of a basic mode SDU, or the unsigned
  // subtraction wraps.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
    // length(2) cid(2), written into the room in front of the SDU
    p_buf->offset = static_cast<uint16_t>(p_buf->offset - kSduHeaderLen);
    uint8_t *p = reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset;
    // Both fields are little-endian, and the length is written before len grows, so it excludes
    // the header: an SDU of 300 bytes is written as 2C 01 and len becomes 304.
    p[0] = static_cast<uint8_t>(p_buf->len);
    p[1] = static_cast<uint8_t>(p_buf->len >> 8);
    p[2] = static_cast<uint8_t>(p_ccb->remote_cid);
    p[3] = static_cast<uint8_t>(p_ccb->remote_cid >> 8);
    p_buf->len = static_cast<uint16_t>(p_buf->len + kSduHeaderLen);
    p_buf->event = p_ccb->local_cid;
  } else {
    p_buf->event = 0;  // segmentation not started
  }
  GKI_enqueue(&p_ccb->xmit_hold_q, p_buf);
  // Runs after the enqueue so that the count includes this SDU.
  l2cu_check_channel_congestion(p_ccb);

  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  if (p_lcb == nullptr) return;
  // A better priority takes over the link's turn at once, but only while its group has quota left.
  if (p_ccb->priority < p_lcb->rr_pri && p_lcb->rr_groups[p_ccb->priority].quota > 0)
    p_lcb->rr_pri = p_ccb->priority;
  if (p_lcb->xmit_quota == 0) l2cb.rr_check_due = true;
}

// Splits every pool's buffers between the channels drawing from it by their
// data rates; retransmission windows are reserved first.
extern "C" void l2c_link_adjust_chnl_allocation(void) {
  // Three passes: sum the weights and reservations by pool, derive the buffers per unit of weight,
  // then multiply by the channel's transmit rate.
  uint32_t weighted[GKI_NUM_TOTAL_BUF_POOLS] = {};
  uint32_t reserved[GKI_NUM_TOTAL_BUF_POOLS] = {};
  uint16_t unit[GKI_NUM_TOTAL_BUF_POOLS] = {};
  auto pool = [](uint8_t id) { return id < GKI_NUM_TOTAL_BUF_POOLS ? id : static_cast<uint8_t>(L2CAP_DEFAULT_POOL_ID); };

  for (const tL2C_CCB &ccb : l2cb.channels) {
    if (!ccb.in_use) continue;
    if (ccb.peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
      // A basic mode channel uses the default pool in both directions, so both rates weigh on it.
      weighted[L2CAP_DEFAULT_POOL_ID] += ccb.tx_rate + ccb.rx_rate;
    } else {
      weighted[pool(ccb.ertm.user_tx_pool_id)] += ccb.tx_rate;
      weighted[pool(ccb.ertm.user_rx_pool_id)] += ccb.rx_rate;
      if (ccb.ertm.fcr_tx_pool_id == L2CAP_DEFAULT_POOL_ID) reserved[L2CAP_DEFAULT_POOL_ID] += ccb.peer_cfg.fcr.tx_win_sz;
      if (ccb.ertm.fcr_rx_pool_id == L2CAP_DEFAULT_POOL_ID) reserved[L2CAP_DEFAULT_POOL_ID] += ccb.peer_cfg.fcr.tx_win_sz;
    }
  }

  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) {
    // Zero weight would divide by zero below.
    if (weighted[id] == 0) continue;
    const uint32_t count = GKI_poolcount(id);
    // With 100 buffers, 20 reserved and a weight of 6 this is 80 / 6 + 1 = 14, so a tx_rate of 3
    // gets a quota of 42. The + 1 keeps the unit above zero, but the shares can add up to slightly
    // more than the pool.
    unit[id] = static_cast<uint16_t>(count > reserved[id] ? (count - reserved[id]) / weighted[id] + 1 : 1);
    L2CAP_TRACE_EVENT(
        "POOL ID:%d, GKI_poolcount = %d, reserved_buff = %d, weighted_chnls = %d, quota_per_weighted_chnls = %d", id,
        count, reserved[id], weighted[id], unit[id]);
  }

  for (tL2C_CCB &ccb : l2cb.channels) {
    if (!ccb.in_use) continue;
    if (ccb.peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) {
      ccb.buff_quota = static_cast<uint16_t>(unit[L2CAP_DEFAULT_POOL_ID] * ccb.tx_rate);
      L2CAP_TRACE_EVENT("CID:0x%04x Priority:%u TxDataRate:%u Quota:%u", ccb.local_cid, ccb.priority, ccb.tx_rate,
                        ccb.buff_quota);
    } else {
      ccb.buff_quota = static_cast<uint16_t>(unit[pool(ccb.ertm.user_tx_pool_id)] * ccb.tx_rate);
      L2CAP_TRACE_EVENT("CID:0x%04x FCR Mode:%u UserTxPool:%u Priority:%u TxDataRate:%u Quota:%u", ccb.local_cid,
                        ccb.peer_cfg.fcr.mode, ccb.ertm.user_tx_pool_id, ccb.priority, ccb.tx_rate, ccb.buff_quota);
    }
    // A changed quota can make a channel congested or free it without its queue having moved.
    l2cu_check_channel_congestion(&ccb);
  }
}

extern "C" void l2cu_check_channel_congestion(tL2C_CCB *p_ccb) {
  // Quota 0 means no limit has been assigned, so nothing is reported.
  if (p_ccb->buff_quota == 0) return;
  const uint16_t q_count = p_ccb->xmit_hold_q.count;
  tL2C_LCB *p_lcb = p_ccb->p_lcb;
  const bool is_fixed = p_ccb->local_cid >= L2CAP_FIRST_FIXED_CHNL && p_ccb->local_cid <= L2CAP_LAST_FIXED_CHNL;
  auto report = [&](bool congested) {
    if (p_ccb->p_rcb != nullptr && p_ccb->p_rcb->cbacks.congestion_status != nullptr) {
      // The user's uncongested callback usually writes at once; transmission
      // waits for the next credit or timer instead of recursing.
      const bool was = l2cb.in_cong_callback;
      if (!congested) l2cb.in_cong_callback = true;
      p_ccb->p_rcb->cbacks.congestion_status(p_ccb->local_cid, congested);
      l2cb.in_cong_callback = was;
    } else if (is_fixed && p_lcb != nullptr) {
      tL2C_FIXED_REG &reg = l2cb.fixed_regs[p_ccb->local_cid - L2CAP_FIRST_FIXED_CHNL];
      if (reg.cong_cb != nullptr) reg.cong_cb(p_lcb->peer_addr, congested);
    }
  };

  // The two thresholds differ so that the state does not flip with each packet: with a quota of
  // 10, congestion starts at 11 queued and ends at 5. With a quota of 1 it ends only when the
  // queue is empty.
  if (p_ccb->congested) {
    if (q_count <= p_ccb->buff_quota / 2) {
      // Changed before the report, so a callback that queues more data meets the new state.
      p_ccb->congested = false;
      L2CAP_TRACE_EVENT("L2CAP - Calling CongestionStatus_Cb (FALSE), CID: 0x%04x  xmit_hold_q.count: %u  buff_quota: %u",
                        p_ccb->local_cid, q_count, p_ccb->buff_quota);
      report(false);
    }
  } else if (q_count > p_ccb->buff_quota) {
    p_ccb->congested = true;
    L2CAP_TRACE_EVENT("L2CAP - Calling CongestionStatus_Cb (TRUE),CID:0x%04x,XmitQ:%u,Quota:%u", p_ccb->local_cid,
                      q_count, p_ccb->buff_quota);
    report(true);
  }
}
