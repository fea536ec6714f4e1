// The data channel state machine, its actions, and the data channel
// blocks: four per control channel, taken per MDEP.
#include <string.h>

#include "mca_int.h"

namespace {

// The state is already MCA_DCB_OPEN_ST when this runs. The control channel gets its event first,
// and only then does the application hear of the open. A nonzero param means we initiated the
// channel, so the report is a confirm instead of an indication.
void mca_dcb_tc_open(tMCA_MDL_BLOCK *p_dcb, tMCA_EVT_DATA data) {
  p_dcb->cong = false;
  tMCA_MCL_BLOCK *p_ccb = p_dcb->p_ccb;
  mca_ccb_event(p_ccb, MCA_CCB_DL_OPEN_EVT, tMCA_EVT_DATA{});
  tMCA_CTRL evt{};
  evt.open_ind.mdl_id = p_dcb->mdl_id;
  evt.open_ind.mdl = mca_dcb_to_hdl(p_dcb);
  evt.open_ind.mtu = data.p_tc->peer_mtu;
  mca_ccb_report_event(p_ccb, data.p_tc->param ? MCA_OPEN_CFM_EVT : MCA_OPEN_IND_EVT, &evt);
}

// Also called directly by mca_dcb_snd_data, so a write that congests the channel is reported just
// like a congestion event from L2CAP.
void mca_dcb_cong(tMCA_MDL_BLOCK *p_dcb, tMCA_EVT_DATA data) {
  p_dcb->cong = data.cong;
  tMCA_CTRL evt{};
  evt.cong_chg.mdl_id = p_dcb->mdl_id;
  evt.cong_chg.mdl = mca_dcb_to_hdl(p_dcb);
  evt.cong_chg.cong = data.cong;
  mca_ccb_report_event(p_dcb->p_ccb, MCA_CONG_CHG_EVT, &evt);
}

void mca_dcb_free_data(tMCA_MDL_BLOCK *, tMCA_EVT_DATA data) { mca_free_buf(reinterpret_cast<void **>(&data.p_hdr)); }

// If L2CAP accepts the request, the block waits in MCA_DCB_CLOSING_ST until the transport reports
// the close. Otherwise the close event is raised here with lcid left at 0, which is what makes
// mca_dcb_dealloc skip the report.
void mca_dcb_do_disconn(tMCA_MDL_BLOCK *p_dcb, tMCA_EVT_DATA) {
  if (p_dcb->lcid != 0 && L2CA_DisconnectReq(p_dcb->lcid)) return;
  // Nothing to disconnect: the block goes at once, unreported.
  tMCA_TC_EVT close{};
  close.param = 1;
  tMCA_EVT_DATA data;
  data.p_tc = &close;
  mca_dcb_event(p_dcb, MCA_DCB_TC_CLOSE_EVT, data);
}

void mca_dcb_snd_data(tMCA_MDL_BLOCK *p_dcb, tMCA_EVT_DATA data) {
  if (L2CA_DataWrite(p_dcb->lcid, data.p_hdr) != L2CAP_DW_CONGESTED) return;
  tMCA_EVT_DATA cong;
  cong.cong = true;
  mca_dcb_cong(p_dcb, cong);
}

// The data callback takes over the buffer; it is freed here only when there is no callback to take
// it.
void mca_dcb_hdl_data(tMCA_MDL_BLOCK *p_dcb, tMCA_EVT_DATA data) {
  if (p_dcb->p_cs != nullptr && p_dcb->p_cs->p_data_cback != nullptr)
    p_dcb->p_cs->p_data_cback(mca_dcb_to_hdl(p_dcb), data.p_hdr);
  else
    GKI_freebuf(data.p_hdr);
}

using tMCA_DCB_ACTION = void (*)(tMCA_MDL_BLOCK *, tMCA_EVT_DATA);

// The values index mca_dcb_action, so both lists must keep the same order. MCA_DCB_IGNORE lies one
// past the last action and must be tested for before indexing.
enum : uint8_t {
  MCA_DCB_TC_OPEN,
  MCA_DCB_CONG,
  MCA_DCB_FREE_DATA,
  MCA_DCB_DEALLOC,
  MCA_DCB_DO_DISCONN,
  MCA_DCB_SND_DATA,
  MCA_DCB_HDL_DATA,
  MCA_DCB_NUM_ACTIONS,
  MCA_DCB_IGNORE = MCA_DCB_NUM_ACTIONS,
  MCA_DCB_DROP = MCA_DCB_FREE_DATA,  // a write that is not sent
};

constexpr tMCA_DCB_ACTION mca_dcb_action[MCA_DCB_NUM_ACTIONS] = {
    mca_dcb_tc_open, mca_dcb_cong, mca_dcb_free_data, mca_dcb_dealloc, mca_dcb_do_disconn, mca_dcb_snd_data,
    mca_dcb_hdl_data,
};

struct Row {
  uint8_t action;
  uint8_t next;
};
constexpr uint8_t kNumEvents = MCA_DCB_TC_DATA_EVT + 1;

// clang-format off
constexpr Row mca_dcb_st_opening[kNumEvents] = {
    {MCA_DCB_DO_DISCONN, MCA_DCB_CLOSING_ST},  // API close
    {MCA_DCB_DROP,       MCA_DCB_OPENING_ST},  // API write
    {MCA_DCB_TC_OPEN,    MCA_DCB_OPEN_ST},     // channel open
    {MCA_DCB_DEALLOC,    MCA_DCB_NULL_ST},     // channel close
    {MCA_DCB_CONG,       MCA_DCB_OPENING_ST},  // channel congestion
    {MCA_DCB_FREE_DATA,  MCA_DCB_OPENING_ST},  // channel data
};
constexpr Row mca_dcb_st_open[kNumEvents] = {
    {MCA_DCB_DO_DISCONN, MCA_DCB_CLOSING_ST},
    {MCA_DCB_SND_DATA,   MCA_DCB_OPEN_ST},
    {MCA_DCB_IGNORE,     MCA_DCB_OPEN_ST},
    {MCA_DCB_DEALLOC,    MCA_DCB_NULL_ST},
    {MCA_DCB_CONG,       MCA_DCB_OPEN_ST},
    {MCA_DCB_HDL_DATA,   MCA_DCB_OPEN_ST},
};
// While closing, data is freed in both directions and a second close request does nothing; the
// block goes when the channel close arrives.
constexpr Row mca_dcb_st_closing[kNumEvents] = {
    {MCA_DCB_IGNORE,     MCA_DCB_CLOSING_ST},
    {MCA_DCB_DROP,       MCA_DCB_CLOSING_ST},
    {MCA_DCB_TC_OPEN,    MCA_DCB_OPEN_ST},
    {MCA_DCB_DEALLOC,    MCA_DCB_NULL_ST},
    {MCA_DCB_IGNORE,     MCA_DCB_CLOSING_ST},
    {MCA_DCB_FREE_DATA,  MCA_DCB_CLOSING_ST},
};
// clang-format on

constexpr const Row *mca_dcb_st_tbl[] = {mca_dcb_st_opening, mca_dcb_st_open, mca_dcb_st_closing};

}  // namespace

void mca_dcb_event(tMCA_MDL_BLOCK *p_dcb, uint8_t event, tMCA_EVT_DATA data) {
  if (p_dcb == nullptr || event >= kNumEvents) return;
  // An idle block has no table row. Writes and received data carry a buffer that no action would
  // release, so it is freed here.
  if (p_dcb->state == MCA_DCB_NULL_ST || p_dcb->state > MCA_DCB_CLOSING_ST) {
    if (event == MCA_DCB_API_WRITE_EVT || event == MCA_DCB_TC_DATA_EVT)
      mca_free_buf(reinterpret_cast<void **>(&data.p_hdr));
    return;
  }
  MCA_TRACE_EVENT("DCB dcb=%d event=%d state=%d", mca_dcb_to_hdl(p_dcb), event, p_dcb->state);
  // MCA_DCB_NULL_ST is 0 and has no table, hence the minus 1: MCA_DCB_OPENING_ST (1) uses entry 0.
  const Row row = mca_dcb_st_tbl[p_dcb->state - 1][event];
  // The new state must be stored before the action runs. mca_dcb_do_disconn can re-enter this
  // function and free the block, and a later store would mark the cleared block as closing.
  p_dcb->state = row.next;
  if (row.action != MCA_DCB_IGNORE) mca_dcb_action[row.action](p_dcb, data);
}

// The data blocks lie in one array, grouped by control channel: with four per channel, ccb[2] owns
// dcb[8] to dcb[11].
tMCA_MDL_BLOCK *mca_dcb_first(const tMCA_MCL_BLOCK *p_ccb) {
  return &mca_cb.dcb[(p_ccb - mca_cb.ccb) * MCA_NUM_MDLS];
}

namespace {

// The first idle block among the MDEP's first max_mdl blocks of the
// control channel.
tMCA_MDL_BLOCK *mca_dcb_idle_for(const tMCA_MCL_BLOCK *p_ccb, tMCA_DEP dep) {
  if (dep >= MCA_NUM_MDEPS) return nullptr;
  const tMCA_MDEP_CFG &cs = p_ccb->p_rcb->dep[dep];
  // The cap keeps the search from running into the next control channel's blocks when max_mdl is
  // larger than the group.
  const uint8_t max = cs.max_mdl < MCA_NUM_MDLS ? cs.max_mdl : MCA_NUM_MDLS;
  tMCA_MDL_BLOCK *p_dcb = mca_dcb_first(p_ccb);
  for (uint8_t i = 0; i < max; ++i)
    if (p_dcb[i].state == MCA_DCB_NULL_ST) return &p_dcb[i];
  return nullptr;
}

}  // namespace

bool mca_dcb_can_alloc(const tMCA_MCL_BLOCK *p_ccb, tMCA_DEP dep) { return mca_dcb_idle_for(p_ccb, dep) != nullptr; }

tMCA_MDL_BLOCK *mca_dcb_alloc(tMCA_MCL_BLOCK *p_ccb, tMCA_DEP dep) {
  tMCA_MDL_BLOCK *p_dcb = mca_dcb_idle_for(p_ccb, dep);
  if (p_dcb == nullptr) return nullptr;
  *p_dcb = tMCA_MDL_BLOCK{};
  p_dcb->p_ccb = p_ccb;
  p_dcb->state = MCA_DCB_OPENING_ST;
  p_dcb->p_cs = &p_ccb->p_rcb->dep[dep];
  // A new block counts as congested until mca_dcb_tc_open clears the flag.
  p_dcb->cong = true;
  return p_dcb;
}

// Blocks belong to an MDEP when their p_cs points to its configuration. With max_mdl 3 and two
// such blocks in use the result is 1; at or over the limit it is 0 and never wraps.
uint8_t mca_dep_free_mdl(const tMCA_MCL_BLOCK *p_ccb, tMCA_DEP dep) {
  if (dep >= MCA_NUM_MDEPS) {
    MCA_TRACE_ERROR("Invalid Dep ID");
    return 0;
  }
  const tMCA_MDEP_CFG *p_cs = &p_ccb->p_rcb->dep[dep];
  const tMCA_MDL_BLOCK *p_dcb = mca_dcb_first(p_ccb);
  int used = 0;
  for (int i = 0; i < MCA_NUM_MDLS; ++i)
    if (p_dcb[i].state != MCA_DCB_NULL_ST && p_dcb[i].p_cs == p_cs) ++used;
  return p_cs->max_mdl > used ? static_cast<uint8_t>(p_cs->max_mdl - used) : 0;
}

// Handles are the array index plus 1, so 0 can mean none: handle 5 is dcb[4]. An idle block gives
// NULL, even for a handle in range.
tMCA_MDL_BLOCK *mca_dcb_by_hdl(tMCA_DL mdl) {
  if (mdl == 0 || mdl > MCA_NUM_DCBS) return nullptr;
  tMCA_MDL_BLOCK *p_dcb = &mca_cb.dcb[mdl - 1];
  return p_dcb->state != MCA_DCB_NULL_ST ? p_dcb : nullptr;
}

tMCA_DL mca_dcb_to_hdl(const tMCA_MDL_BLOCK *p_dcb) {
  return p_dcb != nullptr ? static_cast<tMCA_DL>(p_dcb - mca_cb.dcb + 1) : 0;
}

void mca_dcb_dealloc(tMCA_MDL_BLOCK *p_dcb, tMCA_EVT_DATA data) {
  // A close with lcid 0 comes from mca_dcb_do_disconn and is not reported. The report has to
  // precede the clearing below, which wipes the MDL id.
  if (data.p_tc != nullptr && data.p_tc->lcid != 0) {
    tMCA_CTRL evt{};
    evt.close_ind.mdl_id = p_dcb->mdl_id;
    evt.close_ind.mdl = mca_dcb_to_hdl(p_dcb);
    evt.close_ind.reason = data.p_tc->reason;
    mca_ccb_report_event(p_dcb->p_ccb, data.p_tc->param ? MCA_CLOSE_CFM_EVT : MCA_CLOSE_IND_EVT, &evt);
  }
  // After mca_tc_close_ind the entry is already unused and this finds nothing; it matters when the
  // disconnect request failed and the entry is still in use.
  if (p_dcb->lcid != 0) mca_free_tc_tbl_by_lcid(p_dcb->lcid);
  *p_dcb = tMCA_MDL_BLOCK{};
}

// MCA_ALL_MDL_ID closes every block in use; any other id stops at the first match. Blocks without
// a channel are freed during the call, the others once L2CAP confirms.
void mca_dcb_close_by_mdl_id(tMCA_MCL_BLOCK *p_ccb, uint16_t mdl_id) {
  tMCA_MDL_BLOCK *p_dcb = mca_dcb_first(p_ccb);
  for (int i = 0; i < MCA_NUM_MDLS; ++i) {
    if (p_dcb[i].state == MCA_DCB_NULL_ST) continue;
    if (mdl_id == MCA_ALL_MDL_ID) {
      mca_dcb_event(&p_dcb[i], MCA_DCB_API_CLOSE_EVT, tMCA_EVT_DATA{});
    } else if (p_dcb[i].mdl_id == mdl_id) {
      mca_dcb_event(&p_dcb[i], MCA_DCB_API_CLOSE_EVT, tMCA_EVT_DATA{});
      return;
    }
  }
}
