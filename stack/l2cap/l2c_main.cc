// L2CAP's control block, its start-up and the dispatch of its timers.
#include <string.h>

#include "btu.h"
#include "l2c_int.h"

namespace {

// The trace level holds before l2c_init runs too.
tL2C_CB l2c_initial_cb() {
  tL2C_CB cb{};
  cb.trace_level = BT_TRACE_LEVEL_WARNING;
  return cb;
}

constexpr uint16_t kFirstDynPsmBase = 0x0FFF;  // L2CA_AllocatePSM hands out 0x1001 first
constexpr uint8_t kRoleSlave = 1;
constexpr uint16_t kDefaultIdleTimeout = 6;

}  // namespace

tL2C_CB l2cb = l2c_initial_cb();

extern "C" void l2c_init(void) {
  memset(&l2cb, 0, sizeof(l2cb));
  // The free list of channel records, in index order.
  l2cb.free_chnl_first = &l2cb.channels[0];
  for (int xx = 0; xx < MAX_L2CAP_CHANNELS; ++xx) {
    tL2C_CCB *p_ccb = &l2cb.channels[xx];
    p_ccb->next = xx + 1 < MAX_L2CAP_CHANNELS ? &l2cb.channels[xx + 1] : nullptr;
    p_ccb->local_cid = static_cast<uint16_t>(L2CAP_BASE_APPL_CID + xx);
  }
  l2cb.free_chnl_last = &l2cb.channels[MAX_L2CAP_CHANNELS - 1];
  l2cb.last_dyn_psm = kFirstDynPsmBase;
  l2cb.nonflush_pb_bits = L2CAP_PKT_START;
  l2cb.preferred_role = kRoleSlave;
  l2cb.idle_default = kDefaultIdleTimeout;
  l2cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

extern "C" void l2c_process_timeout(GKI_TIMER_ENTRY *p_tle) {
  switch (p_tle->event) {
    case BTU_TTYPE_L2CAP_LINK:
      l2c_link_timeout(reinterpret_cast<tL2C_LCB *>(p_tle->param));
      break;
    case BTU_TTYPE_L2CAP_CHNL:
      l2c_csm_execute(reinterpret_cast<tL2C_CCB *>(p_tle->param), EV_TIMEOUT, nullptr);
      break;
    case BTU_TTYPE_L2CAP_HOLD:
      l2c_process_held_packets(true);
      break;
    case BTU_TTYPE_L2CAP_FCR_ACK:
      l2c_csm_execute(reinterpret_cast<tL2C_CCB *>(p_tle->param), EV_ACK_TIMEOUT, nullptr);
      break;
    case BTU_TTYPE_L2CAP_INFO:
      l2c_info_timeout(reinterpret_cast<tL2C_LCB *>(p_tle->param));
      break;
    default:
      break;
  }
}

extern "C" uint8_t L2CA_SetTraceLevel(uint8_t new_level) { return bt_trace_level_update(&l2cb.trace_level, new_level); }
