// The link state machine, which drives control links and browse blocks
// alike with an action table of each, and the lookup and allocation of
// link, browse and connection blocks.
#include <string.h>

#include "avct_int.h"

namespace {

// Runs one machine of four states (idle, opening, open, closing) for control links and browse
// blocks alike, and manages the fixed arrays of blocks in avct_cb. State and event pick a row, the
// row gives the next state and up to two actions, and the actions come from the table for that
// kind of block. Link block n and browse block n belong together by index, and a block is in use
// while its allocated field is not zero. Connections point at their blocks, so whether a block is
// still needed is found by scanning the connections.
constexpr uint8_t kIgnore = AVCT_LCB_IGNORE;

// Per state, a row per event: two actions and the next state.
struct Row {
  // kIgnore ends the list, so a single action has to stand first.
  uint8_t action[2];
  uint8_t next;
};
using StateTable = Row[AVCT_LCB_NUM_EVT];

// Rows are found by position and must keep the order of the event enum. Idle also covers a channel
// that the peer opened and that is still being configured, which is why an open event leads
// straight to open and a close event frees the block.
constexpr StateTable kIdle = {
    /* UL_BIND */ {{AVCT_LCB_CHNL_OPEN, kIgnore}, AVCT_LCB_OPENING_ST},
    /* UL_UNBIND */ {{AVCT_LCB_UNBIND_DISC, kIgnore}, AVCT_LCB_IDLE_ST},
    /* UL_MSG */ {{AVCT_LCB_DISCARD_MSG, kIgnore}, AVCT_LCB_IDLE_ST},
    /* INT_CLOSE */ {{kIgnore, kIgnore}, AVCT_LCB_IDLE_ST},
    /* LL_OPEN */ {{AVCT_LCB_OPEN_IND, kIgnore}, AVCT_LCB_OPEN_ST},
    /* LL_CLOSE */ {{AVCT_LCB_CLOSE_IND, AVCT_LCB_DEALLOC}, AVCT_LCB_IDLE_ST},
    /* LL_MSG */ {{AVCT_LCB_FREE_MSG_IND, kIgnore}, AVCT_LCB_IDLE_ST},
    /* LL_CONG */ {{kIgnore, kIgnore}, AVCT_LCB_IDLE_ST},
};
// An unbind releases the connection but lets the control channel come up; if nobody takes the link
// then, OPEN_IND closes it.
constexpr StateTable kOpening = {
    /* UL_BIND */ {{kIgnore, kIgnore}, AVCT_LCB_OPENING_ST},
    /* UL_UNBIND */ {{AVCT_LCB_UNBIND_DISC, kIgnore}, AVCT_LCB_OPENING_ST},
    /* UL_MSG */ {{AVCT_LCB_DISCARD_MSG, kIgnore}, AVCT_LCB_OPENING_ST},
    /* INT_CLOSE */ {{AVCT_LCB_CHNL_DISC, kIgnore}, AVCT_LCB_CLOSING_ST},
    /* LL_OPEN */ {{AVCT_LCB_OPEN_IND, kIgnore}, AVCT_LCB_OPEN_ST},
    /* LL_CLOSE */ {{AVCT_LCB_OPEN_FAIL, AVCT_LCB_DEALLOC}, AVCT_LCB_IDLE_ST},
    /* LL_MSG */ {{AVCT_LCB_FREE_MSG_IND, kIgnore}, AVCT_LCB_OPENING_ST},
    /* LL_CONG */ {{AVCT_LCB_CONG_IND, kIgnore}, AVCT_LCB_OPENING_ST},
};
// An unbind names open as the next state, because CHK_DISC itself raises INT_CLOSE when the whole
// link has to go.
constexpr StateTable kOpen = {
    /* UL_BIND */ {{AVCT_LCB_BIND_CONN, kIgnore}, AVCT_LCB_OPEN_ST},
    /* UL_UNBIND */ {{AVCT_LCB_CHK_DISC, kIgnore}, AVCT_LCB_OPEN_ST},
    /* UL_MSG */ {{AVCT_LCB_SEND_MSG, kIgnore}, AVCT_LCB_OPEN_ST},
    /* INT_CLOSE */ {{AVCT_LCB_CHNL_DISC, kIgnore}, AVCT_LCB_CLOSING_ST},
    /* LL_OPEN */ {{kIgnore, kIgnore}, AVCT_LCB_OPEN_ST},
    /* LL_CLOSE */ {{AVCT_LCB_CLOSE_IND, AVCT_LCB_DEALLOC}, AVCT_LCB_IDLE_ST},
    /* LL_MSG */ {{AVCT_LCB_MSG_IND, kIgnore}, AVCT_LCB_OPEN_ST},
    /* LL_CONG */ {{AVCT_LCB_CONG_IND, kIgnore}, AVCT_LCB_OPEN_ST},
};
// Only the close event leads out of this state. Until then new binds fail and messages are
// dropped.
constexpr StateTable kClosing = {
    /* UL_BIND */ {{AVCT_LCB_BIND_FAIL, kIgnore}, AVCT_LCB_CLOSING_ST},
    /* UL_UNBIND */ {{kIgnore, kIgnore}, AVCT_LCB_CLOSING_ST},
    /* UL_MSG */ {{AVCT_LCB_DISCARD_MSG, kIgnore}, AVCT_LCB_CLOSING_ST},
    /* INT_CLOSE */ {{kIgnore, kIgnore}, AVCT_LCB_CLOSING_ST},
    /* LL_OPEN */ {{kIgnore, kIgnore}, AVCT_LCB_CLOSING_ST},
    /* LL_CLOSE */ {{AVCT_LCB_CLOSE_CFM, AVCT_LCB_DEALLOC}, AVCT_LCB_IDLE_ST},
    /* LL_MSG */ {{AVCT_LCB_FREE_MSG_IND, kIgnore}, AVCT_LCB_CLOSING_ST},
    /* LL_CONG */ {{kIgnore, kIgnore}, AVCT_LCB_CLOSING_ST},
};

// Indexed by state, in the order of the state enum.
constexpr const StateTable *kStateTables[AVCT_LCB_NUM_ST] = {&kIdle, &kOpening, &kOpen, &kClosing};

uint8_t lcb_idx(const tAVCT_LCB *p_lcb) { return static_cast<uint8_t>(p_lcb - avct_cb.lcb); }
uint8_t bcb_idx(const tAVCT_BCB *p_bcb) { return static_cast<uint8_t>(p_bcb - avct_cb.bcb); }

}  // namespace

void avct_lcb_event(tAVCT_LCB *p_lcb, uint8_t event, tAVCT_LCB_EVT *p_data) {
  AVCT_TRACE_EVENT("LCB lcb=%d event=%d state=%d", p_lcb->allocated, event, p_lcb->state);
  const Row &row = (*kStateTables[p_lcb->state])[event];
  // Stored before the actions run, because they can raise events of their own. When a connect
  // request fails at once, CHNL_OPEN raises LL_CLOSE from inside the bind event, and the link must
  // already be in opening for OPEN_FAIL to run. Storing it afterwards would also overwrite the
  // state set by the inner event.
  p_lcb->state = row.next;
  for (uint8_t action : row.action) {
    if (action == kIgnore) break;
    avct_lcb_action[action](p_lcb, p_data);
  }
}

void avct_bcb_event(tAVCT_BCB *p_bcb, uint8_t event, tAVCT_LCB_EVT *p_data) {
  AVCT_TRACE_EVENT("BCB lcb=%d event=%d state=%d", p_bcb->allocated, event, p_bcb->state);
  const Row &row = (*kStateTables[p_bcb->state])[event];
  p_bcb->state = row.next;
  for (uint8_t action : row.action) {
    if (action == kIgnore) break;
    avct_bcb_action[action](p_bcb, p_data);
  }
}

tAVCT_LCB *avct_lcb_by_bd(const BD_ADDR bd_addr) {
  for (tAVCT_LCB &lcb : avct_cb.lcb) {
    if (lcb.allocated != 0 && memcmp(lcb.peer_addr, bd_addr, BD_ADDR_LEN) == 0) return &lcb;
  }
  return nullptr;
}

// Takes the first free block. Only the number and the address are written; the rest relies on the
// cleared block that avct_lcb_dealloc leaves, where state 0 is idle. The number is the index plus
// one, so the first block gets 1 and 0 can mean free.
tAVCT_LCB *avct_lcb_alloc(const BD_ADDR bd_addr) {
  for (tAVCT_LCB &lcb : avct_cb.lcb) {
    if (lcb.allocated != 0) continue;
    lcb.allocated = static_cast<uint8_t>(lcb_idx(&lcb) + 1);
    memcpy(lcb.peer_addr, bd_addr, BD_ADDR_LEN);
    AVCT_TRACE_DEBUG("avct_lcb_alloc %d", lcb.allocated);
    return &lcb;
  }
  AVCT_TRACE_WARNING("Out of lcbs");
  return nullptr;
}

// Runs as the second action of the close rows, after the first has taken the connections off the
// link; a connection still bound keeps the block. The partial message and the queued packets are
// freed before the clearing, which would lose their pointers.
void avct_lcb_dealloc(tAVCT_LCB *p_lcb, tAVCT_LCB_EVT *) {
  for (const tAVCT_CCB &ccb : avct_cb.ccb) {
    if ((ccb.allocated & AVCT_ALOC_LCB) != 0 && ccb.p_lcb == p_lcb) {
      AVCT_TRACE_DEBUG("avct_lcb_dealloc used by ccb: %d", static_cast<int>(&ccb - avct_cb.ccb));
      return;
    }
  }
  AVCT_TRACE_DEBUG("avct_lcb_dealloc now");
  if (p_lcb->p_rx_msg != nullptr) GKI_freebuf(p_lcb->p_rx_msg);
  while (void *p_buf = GKI_dequeue(&p_lcb->tx_q)) GKI_freebuf(p_buf);
  *p_lcb = tAVCT_LCB{};
  // The clearing wiped the queue as well, so it is set up again for the block's next use.
  GKI_init_q(&p_lcb->tx_q);
}

// Matches either id, so a channel given up in a collision still leads to its link. Callers compare
// ch_lcid to learn which of the two it was.
tAVCT_LCB *avct_lcb_by_lcid(uint16_t lcid) {
  for (tAVCT_LCB &lcb : avct_cb.lcb) {
    if (lcb.allocated != 0 && (lcb.ch_lcid == lcid || lcb.conflict_lcid == lcid)) return &lcb;
  }
  AVCT_TRACE_WARNING("No lcb for lcid %x", lcid);
  return nullptr;
}

tAVCT_CCB *avct_lcb_has_pid(const tAVCT_LCB *p_lcb, uint16_t pid) {
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if ((ccb.allocated & AVCT_ALOC_LCB) != 0 && ccb.p_lcb == p_lcb && ccb.cc.pid == pid) return &ccb;
  }
  return nullptr;
}

bool avct_lcb_last_ccb(const tAVCT_LCB *p_lcb, const tAVCT_CCB *p_ccb_last) {
  for (const tAVCT_CCB &ccb : avct_cb.ccb) {
    if ((ccb.allocated & AVCT_ALOC_LCB) != 0 && ccb.p_lcb == p_lcb && &ccb != p_ccb_last) return false;
  }
  return true;
}

tAVCT_BCB *avct_bcb_by_lcid(uint16_t lcid) {
  for (tAVCT_BCB &bcb : avct_cb.bcb) {
    if (bcb.allocated != 0 && bcb.ch_lcid == lcid) return &bcb;
  }
  AVCT_TRACE_WARNING("No bcb for lcid %x", lcid);
  return nullptr;
}

// Pairs by index alone, so the result may be a free block; callers look at allocated themselves.
tAVCT_BCB *avct_bcb_by_lcb(const tAVCT_LCB *p_lcb) { return &avct_cb.bcb[lcb_idx(p_lcb)]; }

tAVCT_LCB *avct_lcb_by_bcb(const tAVCT_BCB *p_bcb) { return &avct_cb.lcb[bcb_idx(p_bcb)]; }

bool avct_bcb_last_ccb(const tAVCT_BCB *p_bcb, const tAVCT_CCB *p_ccb_last) {
  for (const tAVCT_CCB &ccb : avct_cb.ccb) {
    if ((ccb.allocated & AVCT_ALOC_BCB) != 0 && ccb.p_bcb == p_bcb && &ccb != p_ccb_last) return false;
  }
  return true;
}

tAVCT_CCB *avct_ccb_alloc(const tAVCT_CC *p_cc) {
  for (tAVCT_CCB &ccb : avct_cb.ccb) {
    if (ccb.allocated != 0) continue;
    // The link bit is set while p_lcb is still null. An acceptor waits in just this condition
    // until avct_lcb_open_ind gives it a link.
    ccb.allocated = AVCT_ALOC_LCB;
    ccb.cc = *p_cc;
    AVCT_TRACE_DEBUG("avct_ccb_alloc %d", avct_ccb_to_idx(&ccb));
    return &ccb;
  }
  AVCT_TRACE_WARNING("Out of ccbs");
  return nullptr;
}

void avct_ccb_dealloc(tAVCT_CCB *p_ccb, uint8_t event, uint16_t result, const BD_ADDR bd_addr) {
  // Copied now, because clearing the connection wipes its cc too.
  tAVCT_CTRL_CBACK *p_cback = p_ccb->cc.p_ctrl_cback;
  AVCT_TRACE_DEBUG("avct_ccb_dealloc %d", avct_ccb_to_idx(p_ccb));
  if (p_ccb->p_bcb == nullptr) {
    *p_ccb = tAVCT_CCB{};
  } else {
    // Its browsing goes first; the block, off its link from now on, stays
    // until the browse block lets it go (avct_bcb_unbind_ccb).
    p_ccb->p_lcb = nullptr;
    // Without the link bit the scans for the link no longer count this connection, yet its slot is
    // not handed out again while the browse bit is set.
    p_ccb->allocated = AVCT_ALOC_BCB;
    tAVCT_LCB_EVT data{};
    data.p_ccb = p_ccb;
    avct_bcb_event(p_ccb->p_bcb, AVCT_LCB_UL_UNBIND_EVT, &data);
  }
  if (event != AVCT_NO_EVT && p_cback != nullptr) p_cback(avct_ccb_to_idx(p_ccb), event, result, bd_addr);
}

uint8_t avct_ccb_to_idx(const tAVCT_CCB *p_ccb) { return static_cast<uint8_t>(p_ccb - avct_cb.ccb); }

tAVCT_CCB *avct_ccb_by_idx(uint8_t idx) {
  if (idx >= AVCT_NUM_CONN) {
    AVCT_TRACE_WARNING("No ccb for idx %d", idx);
    return nullptr;
  }
  tAVCT_CCB *p_ccb = &avct_cb.ccb[idx];
  if (p_ccb->allocated == 0) {
    AVCT_TRACE_WARNING("ccb %d not allocated", idx);
    return nullptr;
  }
  return p_ccb;
}

void avct_bcb_unbind_ccb(tAVCT_CCB *p_ccb) {
  p_ccb->p_bcb = nullptr;
  // The browse bit alone (0x02) marks a connection already released from its link; with the link
  // bit as well (0x03) it lives on without browsing.
  if (p_ccb->allocated == AVCT_ALOC_BCB) *p_ccb = tAVCT_CCB{};
}
