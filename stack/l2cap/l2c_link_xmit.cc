// L2CAP's transmit scheduling: the split of the controller's ACL buffers
// between links, choosing each link's next packet, its HCI header, handing
// packets to the controller, the credits completed packets give back, and
// the vendor ACL-priority command.
#include <string.h>

#include "bte_main.h"
#include "btm_int.h"
#include "btu.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_int.h"

namespace {

// Packets leave through l2c_link_check_send_pkts, which serves a link from its own quota or, when
// its xmit_quota is 0, from a shared round-robin pool. Both ways end in l2c_link_send_to_lower,
// which charges the controller window ctrl_tx_window and the link's sent_unacked.
// l2c_link_process_num_completed_pkts gives those credits back and starts sending again, so the
// counters must stay in step. l2c_link_adjust_allocation sets the quotas from the number of links
// and their priorities, and a priority change runs it again. A packet needs its HCI header before
// it is queued on tx_q, because the flush bits are cleared there.
constexpr uint16_t kHciHandleMask = 0x0FFF;
// Company identifiers of the controllers that take the vendor ACL-priority command.
constexpr uint16_t kAclPriorityVendorA = 0x000F;
constexpr uint16_t kAclPriorityVendorB = 0x0131;
constexpr uint16_t kOcfSetAclPriority = 0x011A;  // vendor opcode 0xFD1A
// l2cu_set_acl_priority refills this count and l2cu_set_acl_priority_cb takes one off for a
// repeated QoS request, so a controller that keeps answering with the wrong service type is not
// asked forever.
constexpr uint8_t kAclPriorityRetries = 3;
constexpr uint8_t kServiceBestEffort = 1;
constexpr uint8_t kServiceGuaranteed = 2;
constexpr uint32_t kNoLatency = 0xFFFFFFFF;
constexpr uint8_t kPoolHighUsePercent = 90;

// Packets a priority group may send per turn: 15 for priority 0, 10 for 1 and 5 for 2. A priority
// of 3 would get 0 and never be served.
uint8_t rr_group_quota(uint8_t priority) { return static_cast<uint8_t>(15 - 5 * priority); }

// The controller's packet size counts the HCI header, so this is the room left for data. It must
// not be 0: l2c_link_send_to_lower divides by it.
uint16_t acl_data_size() { return static_cast<uint16_t>(btu_cb.hcit_acl_pkt_size - HCI_DATA_PREAMBLE_SIZE); }

bool is_round_robin(const tL2C_LCB *p_lcb) { return p_lcb->xmit_quota == 0; }

// Whether the link or one of its channels has packets waiting.
bool has_queued(const tL2C_LCB *p_lcb) {
  if (p_lcb->tx_q.count != 0) return true;
  for (const tL2C_CCB *p_ccb : p_lcb->fixed_chnls)
    if (p_ccb != nullptr && p_ccb->xmit_hold_q.count != 0) return true;
  for (const tL2C_CCB *p_ccb = p_lcb->chnl_q.p_first_ccb; p_ccb != nullptr; p_ccb = p_ccb->next)
    if (p_ccb->xmit_hold_q.count != 0) return true;
  return false;
}

// Packets wait while the link still has quota: another link used the
// window. Nothing else would start this link again (its channels may be
// congested and write no more), so its timer kicks it shortly; an echo
// timer is left running, as its expiry means the ping failed.
void kick_later(tL2C_LCB *p_lcb) {
  // A link at its quota needs no timer, as its own completed packets restart it. A link with quota
  // 0 also returns here, since its sent_unacked can't be below 0.
  if (p_lcb->ping_cb != nullptr || !has_queued(p_lcb) || p_lcb->sent_unacked >= p_lcb->xmit_quota) return;
  btu_start_timer(&p_lcb->timer, BTU_TTYPE_L2CAP_LINK, L2CAP_LINK_FLOW_CONTROL_TOUT);
}

// Whether a channel not in basic mode may give a frame now. Nothing holds
// back a retransmission; a new segment waits for the peer's F-bit, for ERTM
// flow control, and, drawn from pool 3, while that pool is nearly used up.
bool fcr_chnl_ready(const tL2C_CCB *p_ccb) {
  if (p_ccb->fcrb.resend_q.count != 0) return true;
  if (p_ccb->xmit_hold_q.count == 0 || p_ccb->fcrb.wait_ack || l2c_fcr_is_flow_controlled(p_ccb)) return false;
  if (p_ccb->ertm.fcr_tx_pool_id == L2CAP_DEFAULT_POOL_ID) {
    const uint32_t used = GKI_poolutilization(L2CAP_DEFAULT_POOL_ID);
    // A use of exactly 90 percent still passes; from 91 the segment stays queued.
    if (used > kPoolHighUsePercent) {
      L2CAP_TRACE_WARNING("GKI_buffer High usage %d%% ", used);
      return false;
    }
  }
  return true;
}

// In basic mode a queued packet is enough. In the other modes a channel with queued data can still
// be passed over, and one with an empty hold queue can be ready because of a retransmission.
bool chnl_has_data(const tL2C_CCB *p_ccb) {
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE) return p_ccb->xmit_hold_q.count != 0;
  return fcr_chnl_ready(p_ccb);
}

// The channel's next packet, without its HCI header.
BT_HDR *take_from_chnl(tL2C_CCB *p_ccb) {
  if (p_ccb->peer_cfg.fcr.mode != L2CAP_FCR_BASIC_MODE) return l2c_fcr_get_next_xmit_sdu_seg(p_ccb, 0);
  return static_cast<BT_HDR *>(GKI_dequeue(&p_ccb->xmit_hold_q));
}

// A round-robin pass over every link (no link given), or starting at the
// link (single write) or after it.
void send_round_robin(tL2C_LCB *p_lcb, bool single_write) {
  int index = 0;
  // Starting after the link puts it last in the pass: with 4 links and link 2 given, the order is
  // 3, 0, 1, 2. A single write starts at 2 itself, where the new packet was just queued.
  if (p_lcb != nullptr) index = static_cast<int>(p_lcb - l2cb.links) + (single_write ? 0 : 1);
  // One step sends at most one packet for one link, so a busy link can't take the whole pool in a
  // pass. Both limits are read again before each step because l2c_link_send_to_lower changes them.
  for (int n = 0; n < MAX_L2CAP_LINKS && l2cb.ctrl_tx_window > 0 && l2cb.rr_unacked < l2cb.round_robin_quota;
       ++n, ++index) {
    tL2C_LCB &lcb = l2cb.links[index % MAX_L2CAP_LINKS];
    // A link with a partial packet out must wait for the remainder to come back, or another packet
    // would land between its segments.
    if (!lcb.in_use || lcb.partial_seg_out || lcb.link_state != LST_CONNECTED || !is_round_robin(&lcb) ||
        l2c_link_check_power_mode(&lcb))
      continue;
    // The link's own queue goes before its channels; it also holds the remainder that
    // l2c_link_segments_xmitted put back.
    BT_HDR *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&lcb.tx_q));
    if (p_buf == nullptr) {
      // A single write does not poll channels: the first eligible link with an empty tx_q ends the
      // pass.
      if (single_write) break;
      p_buf = l2cu_get_next_buffer_to_send(&lcb);
      if (p_buf == nullptr) continue;
    }
    l2c_link_send_to_lower(&lcb, p_buf);
  }
  // If credits ran out, the flag stays set, and l2c_link_process_num_completed_pkts starts another
  // pass when a high-priority link gets credits back.
  if (l2cb.ctrl_tx_window > 0 && l2cb.rr_unacked < l2cb.round_robin_quota) l2cb.rr_check_due = false;
}

// A link with a quota of its own sends while the window and its quota last.
void send_own_quota(tL2C_LCB *p_lcb, bool single_write) {
  // No timer is started on this way out for a partial packet; l2c_link_segments_xmitted restarts
  // the link when the remainder returns.
  if (p_lcb->partial_seg_out || p_lcb->link_state != LST_CONNECTED || l2c_link_check_power_mode(p_lcb)) return;
  // Evaluated before each packet. A partial send uses up either the window or the quota, so this
  // also turns false after one and keeps later packets behind the remainder.
  auto open = [p_lcb] { return l2cb.ctrl_tx_window > 0 && p_lcb->sent_unacked < p_lcb->xmit_quota; };
  while (open()) {
    BT_HDR *p_buf = static_cast<BT_HDR *>(GKI_dequeue(&p_lcb->tx_q));
    if (p_buf == nullptr) break;
    l2c_link_send_to_lower(p_lcb, p_buf);
  }
  // After a single write the channels are not drained here; kick_later covers what they still
  // hold.
  if (!single_write) {
    while (open()) {
      BT_HDR *p_buf = l2cu_get_next_buffer_to_send(p_lcb);
      if (p_buf == nullptr) break;
      l2c_link_send_to_lower(p_lcb, p_buf);
    }
  }
  kick_later(p_lcb);
}

// Builds the flow specification for BTM_SetQoS. The service type matters beyond the request:
// l2cu_set_acl_priority_cb compares the one in the answer with the link's priority. Normal
// priority leaves the rates at zero.
tBTM_QOS_SPEC acl_priority_flow(uint8_t priority, uint32_t latency) {
  tBTM_QOS_SPEC flow = {};
  flow.qos_flags = 0;
  flow.latency = latency;
  flow.delay_variation = kNoLatency;
  if (priority == L2CAP_PRIORITY_HIGH) {
    flow.service_type = kServiceGuaranteed;
    flow.token_rate = 44000;
    flow.token_bucket_size = 1008;
    flow.peak_bandwidth = 80000;
  } else {
    flow.service_type = kServiceBestEffort;
  }
  return flow;
}

}  // namespace

/* ---- Link quotas ---- */

extern "C" void l2c_link_adjust_allocation(void) {
  if (l2cb.active_links == 0) {
    l2cb.ctrl_tx_window = l2cb.ctrl_acl_bufs;
    l2cb.round_robin_quota = l2cb.rr_unacked = 0;
    return;
  }
  uint16_t num_hipri = 0;
  uint16_t num_lowpri = 0;
  for (const tL2C_LCB &lcb : l2cb.links) {
    if (!lcb.in_use) continue;
    if (lcb.acl_priority == L2CAP_PRIORITY_HIGH)
      ++num_hipri;
    else
      ++num_lowpri;
  }
  const uint32_t bufs = l2cb.ctrl_acl_bufs;
  uint32_t hi_quota = bufs;
  // A high link keeps at least one buffer of its own: at 0 it would be a
  // round-robin link in a pool the low links leave empty, and never send.
  // The controller's window still gates every packet.
  while (hi_quota > 1 && hi_quota * num_hipri + (num_lowpri > 0 ? 1 : 0) > bufs) --hi_quota;
  const int32_t rest = static_cast<int32_t>(bufs) - static_cast<int32_t>(hi_quota * num_hipri);
  const uint32_t low_quota = rest > 0 ? static_cast<uint32_t>(rest) : 1;

  uint32_t qq = 1;
  uint32_t remainder = 1;
  if (low_quota < num_lowpri) {
    // The low links share a round-robin pool, yet each keeps a quota of
    // its own (1, the first in pool order 2).
    l2cb.round_robin_quota = static_cast<uint16_t>(low_quota);
  } else if (num_lowpri > 0) {
    l2cb.round_robin_quota = l2cb.rr_unacked = 0;
    qq = low_quota / num_lowpri;
    remainder = low_quota % num_lowpri;
  } else {
    l2cb.round_robin_quota = l2cb.rr_unacked = 0;
  }
  L2CAP_TRACE_EVENT("l2c_link_adjust_allocation  num_hipri: %u  num_lowpri: %u  low_quota: %u  round_robin_quota: %u  qq: %u",
                    num_hipri, num_lowpri, low_quota, l2cb.round_robin_quota, qq);

  for (int i = 0; i < MAX_L2CAP_LINKS; ++i) {
    tL2C_LCB &lcb = l2cb.links[i];
    if (!lcb.in_use) continue;
    if (lcb.acl_priority == L2CAP_PRIORITY_HIGH) {
      lcb.xmit_quota = static_cast<uint16_t>(hi_quota);
    } else {
      if (qq == 0 && lcb.xmit_quota != 0) l2cb.rr_unacked = static_cast<uint16_t>(l2cb.rr_unacked + lcb.sent_unacked);
      lcb.xmit_quota = static_cast<uint16_t>(qq);
      if (remainder > 0) {
        ++lcb.xmit_quota;
        --remainder;
      }
    }
    L2CAP_TRACE_EVENT("l2c_link_adjust_allocation LCB %d   Priority: %d  XmitQuota: %d", i, lcb.acl_priority,
                      lcb.xmit_quota);
    L2CAP_TRACE_EVENT("        SentNotAcked: %d  RRUnacked: %d", lcb.sent_unacked, l2cb.rr_unacked);
    if (lcb.link_state == LST_CONNECTED) kick_later(&lcb);
  }
}

/* ---- A link's next packet ---- */

extern "C" BT_HDR *l2cu_get_next_buffer_to_send(tL2C_LCB *p_lcb) {
  // Fixed channels come before the priority groups and use no group quota; the lowest array index
  // with data wins. If a ready channel yields no packet after all, the search moves on.
  for (tL2C_CCB *p_ccb : p_lcb->fixed_chnls) {
    if (p_ccb == nullptr || !chnl_has_data(p_ccb)) continue;
    BT_HDR *p_buf = take_from_chnl(p_ccb);
    if (p_buf == nullptr) continue;
    // Runs after the packet has left, so the check sees the shortened queue.
    l2cu_check_channel_congestion(p_ccb);
    l2cu_set_acl_hci_header(p_buf, p_ccb);
    return p_buf;
  }

  // Weighted round robin: the group at rr_pri keeps its turn over successive calls until its quota
  // is spent or none of its channels is ready. The pass count lets each priority be tried once
  // before giving up.
  tL2C_CCB *p_served = nullptr;
  for (int pass = 0; pass < L2CAP_NUM_CHNL_PRIORITY && p_served == nullptr; ++pass) {
    tL2C_RR_GROUP &group = p_lcb->rr_groups[p_lcb->rr_pri];
    if (group.quota > 0) {
      for (uint8_t n = 0; n < group.chnl_count; ++n) {
        tL2C_CCB *p_ccb = group.p_serve_ccb;
        if (p_ccb == nullptr) {
          L2CAP_TRACE_ERROR("p_serve_ccb is NULL, rr_pri=%d", p_lcb->rr_pri);
          return nullptr;
        }
        tL2C_CCB *p_next = p_ccb->next;
        // The cursor moves before the channel is tested, so a served channel goes to the back of
        // its group. The wrap to p_first_ccb relies on channels of one priority standing next to
        // each other in the list.
        group.p_serve_ccb =
            p_next != nullptr && p_next->priority == p_ccb->priority ? p_next : group.p_first_ccb;
        if (p_ccb->chnl_state != CST_OPEN || !chnl_has_data(p_ccb)) continue;
        p_served = p_ccb;
        --group.quota;
        break;
      }
    }
    // The quota is refilled on entering a group, so what a group left unused is lost. After the
    // 15th packet of priority 0, the turn passes to priority 1 with a fresh 10.
    if (p_served == nullptr || group.quota == 0) {
      p_lcb->rr_pri = static_cast<uint8_t>((p_lcb->rr_pri + 1) % L2CAP_NUM_CHNL_PRIORITY);
      p_lcb->rr_groups[p_lcb->rr_pri].quota = rr_group_quota(p_lcb->rr_pri);
    }
  }
  if (p_served == nullptr) return nullptr;

  L2CAP_TRACE_DEBUG("RR service pri=%d, quota=%d, lcid=0x%04x", p_served->priority,
                    p_lcb->rr_groups[p_served->priority].quota, p_served->local_cid);
  BT_HDR *p_buf = take_from_chnl(p_served);
  // The group's quota has already been charged, so an empty result still costs the group one
  // packet of its turn.
  if (p_buf == nullptr) {
    if (p_served->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE)
      L2CAP_TRACE_ERROR("l2cu_get_buffer_to_send() #2: No data to be sent");
    return nullptr;
  }
  // The user hears of the packet when it leaves the channel, before the controller gets it. ERTM
  // channels are not reported here.
  if (p_served->p_rcb != nullptr && p_served->p_rcb->cbacks.tx_complete != nullptr &&
      p_served->peer_cfg.fcr.mode != L2CAP_FCR_ERTM_MODE)
    p_served->p_rcb->cbacks.tx_complete(p_served->local_cid, 1);
  l2cu_check_channel_congestion(p_served);
  l2cu_set_acl_hci_header(p_buf, p_served);
  return p_buf;
}

// Writes the header into the bytes just before the L2CAP data, so the buffer's offset must leave
// at least HCI_DATA_PREAMBLE_SIZE free. The offset and length then cover the header too.
extern "C" void l2cu_set_acl_hci_header(BT_HDR *p_buf, tL2C_CCB *p_ccb) {
  const uint16_t l2cap_len = p_buf->len;
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - HCI_DATA_PREAMBLE_SIZE);
  p_buf->len = static_cast<uint16_t>(p_buf->len + HCI_DATA_PREAMBLE_SIZE);
  // Read here because l2c_link_send_to_lower later uses layer_specific as a segment count. A mark
  // on the packet overrides the channel's setting; with no mark, is_flushable decides.
  const uint16_t flush_bits = p_buf->layer_specific & L2CAP_FLUSHABLE_MASK;
  const bool flushable = flush_bits == L2CAP_FLUSHABLE_PKT || (flush_bits == 0 && p_ccb->is_flushable);
  const uint16_t handle = p_ccb->p_lcb->handle;
  const uint16_t word = static_cast<uint16_t>(handle | (flushable ? L2CAP_PKT_START : l2cb.nonflush_pb_bits));
  const uint16_t size = acl_data_size();
  // A packet too big for one controller buffer carries the length of its first segment: 1500 bytes
  // with a data size of 1021 give 1021.
  const uint16_t hci_len = l2cap_len < size ? l2cap_len : size;
  uint8_t *p = reinterpret_cast<uint8_t *>(p_buf + 1) + p_buf->offset;
  p[0] = static_cast<uint8_t>(word);
  p[1] = static_cast<uint8_t>(word >> 8);
  p[2] = static_cast<uint8_t>(hci_len);
  p[3] = static_cast<uint8_t>(hci_len >> 8);
}

// True means the link must not send now, because a power mode change is pending. A link with
// nothing waiting is not asked about, and a failed read counts as not pending.
extern "C" bool l2c_link_check_power_mode(tL2C_LCB *p_lcb) {
  if (!has_queued(p_lcb)) return false;
  uint8_t mode = 0;
  if (BTM_ReadPowerMode(p_lcb->peer_addr, &mode) == BTM_SUCCESS && mode == BTM_PM_STS_PENDING) {
    L2CAP_TRACE_DEBUG("LCB(0x%x) is in PM pending state", p_lcb->handle);
    return true;
  }
  return false;
}

/* ---- Transmission ---- */

extern "C" void l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *p_ccb, BT_HDR *p_buf) {
  // There are three ways to call this: with a packet, to queue and send it; with a link alone, to
  // send what waits there; with nothing, to run a pass over the round-robin links. The packet
  // belongs to this function from the call on, and is freed if there is no link.
  bool single_write = false;
  if (p_buf != nullptr) {
    if (p_lcb == nullptr) {
      GKI_freebuf(p_buf);
      return;
    }
    p_buf->event = p_ccb != nullptr ? p_ccb->local_cid : 0;
    // A packet without a channel is not a single write, so the channels are polled after it.
    single_write = p_ccb != nullptr;
    p_buf->layer_specific = 0;
    GKI_enqueue(&p_lcb->tx_q, p_buf);
    if (is_round_robin(p_lcb)) l2cb.rr_check_due = true;
  }
  // A user's uncongested callback writes at once; its data goes on the next
  // credit or timer instead of recursing.
  if (l2cb.in_cong_callback) return;
  if (p_lcb == nullptr || is_round_robin(p_lcb))
    send_round_robin(p_lcb, single_write);
  else
    send_own_quota(p_lcb, single_write);
}

// Takes credits for the packet and hands it down. The caller must have checked that the window and
// the quota have room, or the unsigned counters would wrap.
extern "C" bool l2c_link_send_to_lower(tL2C_LCB *p_lcb, BT_HDR *p_buf) {
  const uint16_t size = acl_data_size();
  if (p_buf->len <= btu_cb.hcit_acl_pkt_size) {
    if (is_round_robin(p_lcb)) ++l2cb.rr_unacked;
    ++p_lcb->sent_unacked;
    p_buf->layer_specific = 0;
    --l2cb.ctrl_tx_window;
  } else {
    // Rounds up: 2500 data bytes at 1021 per segment give (2500 + 1020) / 1021 = 3.
    uint16_t segments = static_cast<uint16_t>((p_buf->len - HCI_DATA_PREAMBLE_SIZE + size - 1) / size);
    // A link in the shared pool sends one segment at a time, so other links get a turn before the
    // remainder.
    if (is_round_robin(p_lcb)) {
      segments = 1;
      p_lcb->partial_seg_out = true;
      ++l2cb.rr_unacked;
    } else {
      // The smaller limit wins: 3 segments with a window of 2 and a quota of 1 left send 1, and
      // the packet is marked partial.
      const uint16_t quota_left = static_cast<uint16_t>(p_lcb->xmit_quota - p_lcb->sent_unacked);
      if (segments > l2cb.ctrl_tx_window) {
        segments = l2cb.ctrl_tx_window;
        p_lcb->partial_seg_out = true;
      }
      if (segments > quota_left) {
        segments = quota_left;
        p_lcb->partial_seg_out = true;
      }
    }
    // Tells the lower layer how many segments it may send now; a packet that fits whole carries 0.
    p_buf->layer_specific = segments;
    l2cb.ctrl_tx_window = static_cast<uint16_t>(l2cb.ctrl_tx_window - segments);
    p_lcb->sent_unacked = static_cast<uint16_t>(p_lcb->sent_unacked + segments);
  }
  bte_main_hci_send(p_buf, BT_EVT_TO_LM_HCI_ACL);
  return true;
}

// Takes back a packet whose allowed segments have gone out but which has data left. No credits
// change here, as they return with the completed packets. The remainder is freed if its link is
// unknown or no longer connected.
extern "C" void l2c_link_segments_xmitted(BT_HDR *p_msg) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_msg + 1) + p_msg->offset;
  const uint16_t handle = static_cast<uint16_t>((p[0] | (p[1] << 8)) & kHciHandleMask);
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(handle);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - rcvd segment complete, unknown handle: %d", handle);
    GKI_freebuf(p_msg);
    return;
  }
  if (p_lcb->link_state != LST_CONNECTED) {
    GKI_freebuf(p_msg);
    return;
  }
  // The rest goes first, before anything queued after it.
  GKI_enqueue_head(&p_lcb->tx_q, p_msg);
  // Must be cleared before the next call, which otherwise skips the link.
  p_lcb->partial_seg_out = false;
  l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
}

/* ---- Credits ---- */

extern "C" void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs) {
  L2CAP_TRACE_EVENT("Adapter acl_bufs %d", num_lm_acl_bufs);
  // The quotas are not recomputed here; they follow the new count at the next
  // l2c_link_adjust_allocation.
  l2cb.ctrl_tx_window = l2cb.ctrl_acl_bufs = num_lm_acl_bufs;
}

extern "C" void l2c_link_process_num_completed_pkts(uint8_t *p, uint8_t len) {
  if (p == nullptr || len == 0) return;
  const uint8_t num_handles = p[0];
  // Entries are four bytes, the handle and then the count, low byte first, so two entries need a
  // len of 9.
  const uint8_t *q = p + 1;
  for (uint8_t i = 0; i < num_handles; ++i, q += 4) {
    if (q + 4 > p + len) break;  // nothing past the parameters
    const uint16_t handle = static_cast<uint16_t>((q[0] | (q[1] << 8)) & kHciHandleMask);
    const uint16_t count = static_cast<uint16_t>(q[2] | (q[3] << 8));
    tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(handle);
    if (p_lcb == nullptr) continue;
    if (p_lcb->nocp_cb != nullptr) {
      L2CAP_TRACE_DEBUG("L2CAP - calling NoCP callback");
      p_lcb->nocp_cb(p_lcb->peer_addr);
    }
    // Only what the link had outstanding comes back, and never more than
    // the controller has.
    const uint16_t done = count < p_lcb->sent_unacked ? count : p_lcb->sent_unacked;
    l2cb.ctrl_tx_window = static_cast<uint16_t>(l2cb.ctrl_tx_window + done);
    if (l2cb.ctrl_tx_window > l2cb.ctrl_acl_bufs) l2cb.ctrl_tx_window = l2cb.ctrl_acl_bufs;
    // l2c_link_adjust_allocation may have reset rr_unacked while packets were out, so the
    // subtraction stops at 0.
    if (is_round_robin(p_lcb)) l2cb.rr_unacked = static_cast<uint16_t>(l2cb.rr_unacked > done ? l2cb.rr_unacked - done : 0);
    p_lcb->sent_unacked = static_cast<uint16_t>(p_lcb->sent_unacked - done);
    // Waiting packets get the new credits before the disconnect check looks at the link.
    l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
    l2cu_check_disc_after_tx(p_lcb);
    // in_use is read again because the disconnect check may have released the link. The send call
    // above served this link's own quota, so the round-robin links need a pass of their own.
    if (p_lcb->in_use && p_lcb->acl_priority == L2CAP_PRIORITY_HIGH && l2cb.rr_check_due &&
        l2cb.rr_unacked < l2cb.round_robin_quota)
      l2c_link_check_send_pkts(nullptr, nullptr, nullptr);
  }
}

// Host flow control is not used: nothing is reported.
extern "C" uint8_t l2c_link_pkts_rcvd(uint16_t *num_pkts, uint16_t *handles) {
  (void)num_pkts;
  (void)handles;
  return 0;
}

/* ---- ACL priority ---- */

extern "C" bool l2cu_set_acl_priority(const BD_ADDR bd_addr, uint8_t priority, bool reset_after_rs) {
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr, BT_TRANSPORT_BR_EDR);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no LCB for L2CA_SetAclPriority");
    return false;
  }
  L2CAP_TRACE_DEBUG("Remote %02X:%02X:%02X:%02X:%02X:%02X SET ACL PRIORITY %d", bd_addr[0], bd_addr[1], bd_addr[2],
                    bd_addr[3], bd_addr[4], bd_addr[5], priority);
  tBTM_LOCAL_VERSION vers = {};
  BTM_ReadLocalVersion(&vers);
  if (vers.manufacturer == kAclPriorityVendorA || vers.manufacturer == kAclPriorityVendorB) {
    if (!reset_after_rs && priority == p_lcb->acl_priority) return true;
    // After a reset the command is sent even if the stored priority is unchanged, but only for
    // high priority.
    if (!reset_after_rs || priority == L2CAP_PRIORITY_HIGH) {
      const uint8_t params[4] = {static_cast<uint8_t>(p_lcb->handle), static_cast<uint8_t>(p_lcb->handle >> 8),
                                 static_cast<uint8_t>(priority == L2CAP_PRIORITY_HIGH ? 1 : 0), 1};
      BTM_VendorSpecificCommand(HCI_GRP_VENDOR_SPECIFIC | kOcfSetAclPriority, sizeof(params), params, nullptr);
    }
  } else if (!reset_after_rs && priority == p_lcb->acl_priority) {
    return true;
  }
  p_lcb->acl_priority_retries = kAclPriorityRetries;
  if (btm_bda_to_acl(bd_addr, BT_TRANSPORT_BR_EDR) != nullptr) {
    const tBTM_QOS_SPEC flow = acl_priority_flow(priority, priority == L2CAP_PRIORITY_HIGH ? 10000 : 25000);
    BTM_SetQoS(bd_addr, &flow, l2cu_set_acl_priority_cb);
  }
  // Stored without waiting for the QoS answer, so the new quotas apply at once; the callback
  // corrects the stored priority if the request fails.
  p_lcb->acl_priority = priority;
  l2c_link_adjust_allocation();
  return true;
}

extern "C" void l2cu_set_acl_priority_cb(void *p_result) {
  const auto *r = static_cast<const tBTM_QOS_SETUP_RESULT *>(p_result);
  if (r == nullptr) return;
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(r->handle);
  if (p_lcb == nullptr) {
    L2CAP_TRACE_WARNING("L2CAP - no LCB for l2cu_set_acl_priority_cb");
    return;
  }
  // On failure the stored priority follows the service type in the answer. The two then agree and
  // the check below asks for no repeat; repeats come from a successful answer with the other
  // service type.
  if (r->status != HCI_SUCCESS) {
    if (r->flow.service_type == kServiceBestEffort) {
      p_lcb->acl_priority = L2CAP_PRIORITY_NORMAL;
      L2CAP_TRACE_ERROR("Set ACL high priority ERROR (%d)", r->status);
    } else if (r->flow.service_type == kServiceGuaranteed) {
      p_lcb->acl_priority = L2CAP_PRIORITY_HIGH;
      L2CAP_TRACE_ERROR("Set ACL normal priority ERROR (%d)", r->status);
    }
  }
  if (p_lcb->acl_priority_retries == 0) return;
  const bool high = p_lcb->acl_priority == L2CAP_PRIORITY_HIGH;
  if ((high && r->flow.service_type == kServiceBestEffort) || (!high && r->flow.service_type == kServiceGuaranteed)) {
    --p_lcb->acl_priority_retries;
    tBTM_QOS_SPEC flow = acl_priority_flow(p_lcb->acl_priority, kNoLatency);
    flow.service_type = kServiceGuaranteed;
    BTM_SetQoS(p_lcb->peer_addr, &flow, l2cu_set_acl_priority_cb);
  }
}

/* ---- Fragment reassembly (nothing calls these in this build) ---- */

extern "C" BT_HDR *l2cap_link_chk_pkt_start(BT_HDR *p_frag) {
  // Returns the buffer to go on with: the fragment itself, or the packet it was appended to. Null
  // means the buffers were freed. reasm_link stays null for a short fragment or an unknown handle,
  // and l2cap_link_chk_pkt_end then reports the buffer as complete.
  p_frag->layer_specific = 0;
  l2cb.reasm_link = nullptr;
  if (p_frag->len < HCI_DATA_PREAMBLE_SIZE) return p_frag;
  uint8_t *p = reinterpret_cast<uint8_t *>(p_frag + 1) + p_frag->offset;
  const uint16_t word = static_cast<uint16_t>(p[0] | (p[1] << 8));
  tL2C_LCB *p_lcb = l2cu_find_lcb_by_handle(word & kHciHandleMask);
  if (p_lcb == nullptr) return p_frag;
  const bool continuation = (word & 0x3000) == 0x1000;
  if (!continuation) {
    // A new start means the earlier packet can't be finished any more, so its buffer is released.
    if (p_lcb->reasm_buf != nullptr) {
      L2CAP_TRACE_WARNING("L2CAP - dropping incomplete pkt");
      GKI_freebuf(p_lcb->reasm_buf);
    }
    p_lcb->reasm_buf = p_frag;
    l2cb.reasm_link = p_lcb;
    return p_frag;
  }
  BT_HDR *p_whole = p_lcb->reasm_buf;
  if (p_whole == nullptr) {
    GKI_freebuf(p_frag);
    return nullptr;
  }
  uint8_t *pw = reinterpret_cast<uint8_t *>(p_whole + 1) + p_whole->offset;
  const uint16_t hci_len = static_cast<uint16_t>(pw[2] | (pw[3] << 8));
  // Can't wrap, as fragments shorter than the header have already returned.
  const uint16_t frag_len = static_cast<uint16_t>(p_frag->len - HCI_DATA_PREAMBLE_SIZE);
  const uint32_t total = static_cast<uint32_t>(hci_len) + frag_len;
  // The bytes still free behind the data collected so far; the copy below must not go past them.
  const uint32_t room = GKI_get_buf_size(p_whole) - sizeof(BT_HDR) - p_whole->offset - p_whole->len;
  if (total >= L2CAP_MAX_REASM_HCI_LEN || frag_len > room) {
    L2CAP_TRACE_WARNING("L2CAP - dropping too long pkt BufLen: %d  total_len: %d  hci_len: %d", p_whole->len, total,
                        hci_len);
    GKI_freebuf(p_frag);
    GKI_freebuf(p_whole);
    p_lcb->reasm_buf = nullptr;
    return nullptr;
  }
  memcpy(pw + p_whole->len, p + HCI_DATA_PREAMBLE_SIZE, frag_len);
  p_whole->len = static_cast<uint16_t>(p_whole->len + frag_len);
  // The header's length grows with the data, 27 + 13 = 40 for example, so the result reads as one
  // unfragmented packet.
  pw[2] = static_cast<uint8_t>(total);
  pw[3] = static_cast<uint8_t>(total >> 8);
  GKI_freebuf(p_frag);
  l2cb.reasm_link = p_lcb;
  return p_whole;
}

// Tells whether the buffer from l2cap_link_chk_pkt_start can be processed; false means more
// fragments are needed and the link keeps it.
extern "C" bool l2cap_link_chk_pkt_end(void) {
  tL2C_LCB *p_lcb = l2cb.reasm_link;
  if (p_lcb == nullptr || p_lcb->reasm_buf == nullptr) return true;
  BT_HDR *p_buf = p_lcb->reasm_buf;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
  if (p_buf->len < HCI_DATA_PREAMBLE_SIZE + 2) return false;
  const uint16_t l2cap_len = static_cast<uint16_t>(p[4] | (p[5] << 8));
  // The 8 bytes are the HCI and L2CAP headers: an L2CAP length of 100 needs 108 bytes in the
  // buffer.
  if (static_cast<uint32_t>(l2cap_len) + 8 > p_buf->len) return false;
  // The caller owns the packet now. If the link kept the pointer, the next start fragment would
  // free it a second time.
  p_lcb->reasm_buf = nullptr;
  l2cb.reasm_link = nullptr;
  return true;
}
