// The control channel state machine: the state table, and the blocks'
// allocation and lookups.
#include <string.h>

#include "mca_int.h"

// The actions, in the order of their indexes in the table.
void mca_ccb_free_msg(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);
void mca_ccb_snd_req(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);
void mca_ccb_snd_rsp(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);
void mca_ccb_do_disconn(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);
void mca_ccb_cong(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);
void mca_ccb_hdl_req(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);
void mca_ccb_hdl_rsp(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);
void mca_ccb_ll_open(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);
void mca_ccb_dl_open(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);

namespace {

using tMCA_CCB_ACTION = void (*)(tMCA_MCL_BLOCK *, tMCA_EVT_DATA);

// Each value is an index into mca_ccb_action, so the two lists must keep the same order. A new
// action goes in before MCA_CCB_NUM_ACTIONS in both.
enum : uint8_t {
  MCA_CCB_FREE_MSG,
  MCA_CCB_SND_REQ,
  MCA_CCB_SND_RSP,
  MCA_CCB_DO_DISCONN,
  MCA_CCB_CONG,
  MCA_CCB_HDL_REQ,
  MCA_CCB_HDL_RSP,
  MCA_CCB_LL_OPEN,
  MCA_CCB_DL_OPEN,
  MCA_CCB_DEALLOC,
  MCA_CCB_RSP_TOUT,
  MCA_CCB_NUM_ACTIONS,
  // Equal to the count and so one past the array's last index: it must be tested for and never
  // looked up.
  MCA_CCB_IGNORE = MCA_CCB_NUM_ACTIONS,
};

constexpr tMCA_CCB_ACTION mca_ccb_action[MCA_CCB_NUM_ACTIONS] = {
    mca_ccb_free_msg, mca_ccb_snd_req, mca_ccb_snd_rsp, mca_ccb_do_disconn, mca_ccb_cong,    mca_ccb_hdl_req,
    mca_ccb_hdl_rsp,  mca_ccb_ll_open, mca_ccb_dl_open, mca_ccb_dealloc,    mca_ccb_rsp_tout,
};

// One table cell: the action to run and the state to enter, the latter stored even when the action
// is MCA_CCB_IGNORE.
struct Row {
  uint8_t action;
  uint8_t next;
};
// The response timeout has to stay the last event, since it sizes the tables. A row left out would
// be zero-filled, which reads as MCA_CCB_FREE_MSG and state 0.
constexpr uint8_t kNumEvents = MCA_CCB_RSP_TOUT_EVT + 1;

// clang-format off
constexpr Row mca_ccb_st_opening[kNumEvents] = {
    {MCA_CCB_IGNORE,     MCA_CCB_OPENING_ST},  // API connect
    {MCA_CCB_DO_DISCONN, MCA_CCB_CLOSING_ST},  // API disconnect
    {MCA_CCB_FREE_MSG,   MCA_CCB_OPENING_ST},  // API request
    {MCA_CCB_IGNORE,     MCA_CCB_OPENING_ST},  // API response
    {MCA_CCB_FREE_MSG,   MCA_CCB_OPENING_ST},  // message request
    {MCA_CCB_FREE_MSG,   MCA_CCB_OPENING_ST},  // message response
    {MCA_CCB_IGNORE,     MCA_CCB_OPENING_ST},  // data channel open
    {MCA_CCB_LL_OPEN,    MCA_CCB_OPEN_ST},     // link open
    {MCA_CCB_DEALLOC,    MCA_CCB_NULL_ST},     // link close
    {MCA_CCB_CONG,       MCA_CCB_OPENING_ST},  // link congestion
    {MCA_CCB_IGNORE,     MCA_CCB_OPENING_ST},  // response timeout
};
// Rows follow the same event order as the opening table. Only in this state are requests and
// responses acted on, in either direction.
constexpr Row mca_ccb_st_open[kNumEvents] = {
    {MCA_CCB_IGNORE,     MCA_CCB_OPEN_ST},
    {MCA_CCB_DO_DISCONN, MCA_CCB_CLOSING_ST},
    {MCA_CCB_SND_REQ,    MCA_CCB_OPEN_ST},
    {MCA_CCB_SND_RSP,    MCA_CCB_OPEN_ST},
    {MCA_CCB_HDL_REQ,    MCA_CCB_OPEN_ST},
    {MCA_CCB_HDL_RSP,    MCA_CCB_OPEN_ST},
    {MCA_CCB_DL_OPEN,    MCA_CCB_OPEN_ST},
    {MCA_CCB_IGNORE,     MCA_CCB_OPEN_ST},
    {MCA_CCB_DEALLOC,    MCA_CCB_NULL_ST},
    {MCA_CCB_CONG,       MCA_CCB_OPEN_ST},
    {MCA_CCB_RSP_TOUT,   MCA_CCB_OPEN_ST},
};
// Waits for the link to close, the one event that leaves this state. Messages that still arrive
// are freed, and a second disconnect is ignored, so L2CA_DisconnectReq is not repeated.
constexpr Row mca_ccb_st_closing[kNumEvents] = {
    {MCA_CCB_IGNORE,     MCA_CCB_CLOSING_ST},
    {MCA_CCB_IGNORE,     MCA_CCB_CLOSING_ST},
    {MCA_CCB_FREE_MSG,   MCA_CCB_CLOSING_ST},
    {MCA_CCB_IGNORE,     MCA_CCB_CLOSING_ST},
    {MCA_CCB_FREE_MSG,   MCA_CCB_CLOSING_ST},
    {MCA_CCB_FREE_MSG,   MCA_CCB_CLOSING_ST},
    {MCA_CCB_IGNORE,     MCA_CCB_CLOSING_ST},
    {MCA_CCB_IGNORE,     MCA_CCB_CLOSING_ST},
    {MCA_CCB_DEALLOC,    MCA_CCB_NULL_ST},
    {MCA_CCB_IGNORE,     MCA_CCB_CLOSING_ST},
    {MCA_CCB_IGNORE,     MCA_CCB_CLOSING_ST},
};
// clang-format on

// By state - 1 (opening, open, closing).
constexpr const Row *mca_ccb_st_tbl[] = {mca_ccb_st_opening, mca_ccb_st_open, mca_ccb_st_closing};

}  // namespace

// Looks up the row for the block's state and the event, then runs its action. A message's buffer
// passes to the action, which frees, keeps or converts it.
void mca_ccb_event(tMCA_MCL_BLOCK *p_ccb, uint8_t event, tMCA_EVT_DATA data) {
  if (p_ccb == nullptr || event >= kNumEvents) return;
  // The tables have no row for an unused block: state - 1 would index outside mca_ccb_st_tbl.
  if (p_ccb->state == MCA_CCB_NULL_ST || p_ccb->state > MCA_CCB_CLOSING_ST) {
    // Only messages carry a buffer that must not be lost.
    if (event == MCA_CCB_API_REQ_EVT || event == MCA_CCB_API_RSP_EVT || event == MCA_CCB_MSG_REQ_EVT ||
        event == MCA_CCB_MSG_RSP_EVT)
      mca_free_buf(reinterpret_cast<void **>(&data.p_hdr));
    return;
  }
  MCA_TRACE_EVENT("CCB ccb=%d event=%d state=%d", mca_ccb_to_hdl(p_ccb), event, p_ccb->state);
  const Row row = mca_ccb_st_tbl[p_ccb->state - 1][event];
  // Stored before the action runs, because actions call back into the application. A request made
  // from the connect callback thus already meets the open state and is not freed as one made while
  // opening.
  p_ccb->state = row.next;
  if (row.action != MCA_CCB_IGNORE) mca_ccb_action[row.action](p_ccb, data);
}

// Each registration owns MCA_NUM_LINKS consecutive blocks: with 3 links, handle 2 would search
// indexes 3 to 5. Returns null for a bad handle or when all of them are taken. It does not look
// for a block the peer already has; mca_ccb_by_bd does.
tMCA_MCL_BLOCK *mca_ccb_alloc(tMCA_HANDLE handle, const BD_ADDR bd_addr) {
  if (handle == 0 || handle > MCA_NUM_REGS) return nullptr;
  tMCA_MCL_BLOCK *p_first = &mca_cb.ccb[(handle - 1) * MCA_NUM_LINKS];
  for (int i = 0; i < MCA_NUM_LINKS; ++i) {
    tMCA_MCL_BLOCK *p_ccb = p_first + i;
    if (p_ccb->state != MCA_CCB_NULL_ST) continue;
    *p_ccb = tMCA_MCL_BLOCK{};
    p_ccb->p_rcb = &mca_cb.rcb[handle - 1];
    p_ccb->state = MCA_CCB_OPENING_ST;
    // Counts as congested until mca_ccb_ll_open clears it; while set, mca_ccb_snd_req holds a
    // request instead of writing it.
    p_ccb->cong = true;
    memcpy(p_ccb->peer_addr, bd_addr, BD_ADDR_LEN);
    // Lets the block be found again from its timer entry.
    p_ccb->timer_entry.param = reinterpret_cast<uintptr_t>(p_ccb);
    return p_ccb;
  }
  return nullptr;
}

// Handles are the array index plus 1, which leaves 0 to mean none. A handle whose block has been
// released gives null.
tMCA_MCL_BLOCK *mca_ccb_by_hdl(tMCA_CL mcl) {
  if (mcl == 0 || mcl > MCA_NUM_CCBS) return nullptr;
  tMCA_MCL_BLOCK *p_ccb = &mca_cb.ccb[mcl - 1];
  return p_ccb->state != MCA_CCB_NULL_ST ? p_ccb : nullptr;
}

// Inverse of mca_ccb_by_hdl, but without its state check: mca_ccb_dealloc reports the disconnect
// when the state is already null, and the handle must still come out right.
tMCA_CL mca_ccb_to_hdl(const tMCA_MCL_BLOCK *p_ccb) {
  return p_ccb != nullptr ? static_cast<tMCA_CL>(p_ccb - mca_cb.ccb + 1) : 0;
}

tMCA_MCL_BLOCK *mca_ccb_by_bd(tMCA_HANDLE handle, const BD_ADDR bd_addr) {
  if (handle == 0 || handle > MCA_NUM_REGS) return nullptr;
  tMCA_MCL_BLOCK *p_first = &mca_cb.ccb[(handle - 1) * MCA_NUM_LINKS];
  for (int i = 0; i < MCA_NUM_LINKS; ++i) {
    tMCA_MCL_BLOCK *p_ccb = p_first + i;
    // The state is tested first, as an unused block's address means nothing.
    if (p_ccb->state != MCA_CCB_NULL_ST && memcmp(p_ccb->peer_addr, bd_addr, BD_ADDR_LEN) == 0) return p_ccb;
  }
  return nullptr;
}

// Calls the application directly, before the action goes on. The actions pass a local tMCA_CTRL,
// so p_data holds only during the callback, and it is null for a response timeout. Received
// messages use their op code as the event.
void mca_ccb_report_event(tMCA_MCL_BLOCK *p_ccb, uint8_t event, tMCA_CTRL *p_data) {
  if (p_ccb != nullptr && p_ccb->p_rcb != nullptr && p_ccb->p_rcb->p_cback != nullptr)
    p_ccb->p_rcb->p_cback(mca_rcb_to_handle(p_ccb->p_rcb), mca_ccb_to_hdl(p_ccb), event, p_data);
}

// Any state but null counts as use, not just an open channel. mca_ccb_hdl_req relies on this to
// close the old channel on a create and to answer busy on a reconnect.
bool mca_ccb_uses_mdl_id(const tMCA_MCL_BLOCK *p_ccb, uint16_t mdl_id) {
  const tMCA_MDL_BLOCK *p_dcb = mca_dcb_first(p_ccb);
  for (int i = 0; i < MCA_NUM_MDLS; ++i)
    if (p_dcb[i].state != MCA_DCB_NULL_ST && p_dcb[i].mdl_id == mdl_id) return true;
  return false;
}
