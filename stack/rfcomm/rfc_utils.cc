// The multiplexer records: allocation and release, the LCID table, the
// multiplexer timer, the command queue and the activity check.
#include <string.h>

#include "btu.h"
#include "rfc_int.h"

extern "C" {
tRFC_CB rfc_cb;
}

// One record serves a peer: an existing non-idle record is returned as it is, keeping its own
// is_initiator whatever was asked. Returns null when all records are in use.
extern "C" tRFC_MUX_CB *rfc_alloc_multiplexer_channel(const BD_ADDR bd_addr, bool is_initiator) {
  for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) {
    if (mcb.state != RFC_MX_STATE_IDLE && memcmp(mcb.bd_addr, bd_addr, BD_ADDR_LEN) == 0) {
      // A pending release of a connected multiplexer is cancelled.
      if (mcb.state == RFC_MX_STATE_CONNECTED) rfc_timer_stop(&mcb);
      return &mcb;
    }
  }
  // The search starts after the last record allocated (7 at start: index 0).
  uint8_t j = static_cast<uint8_t>(rfc_cb.last_mux + 1);
  for (uint8_t n = 0; n < MAX_BD_CONNECTIONS; ++n, ++j) {
    // Wrapping tries the record taken last after all the others: with last_mux 2 the search runs
    // from 3 to the end, then 0, 1, 2.
    if (j >= MAX_BD_CONNECTIONS) j = 0;
    tRFC_MUX_CB *p_mcb = &rfc_cb.port.rfc_mcb[j];
    if (p_mcb->state != RFC_MX_STATE_IDLE) continue;
    // The timer entry lies inside the record, so it must be stopped before the memset wipes it.
    rfc_timer_stop(p_mcb);
    memset(p_mcb, 0, sizeof(*p_mcb));
    memcpy(p_mcb->bd_addr, bd_addr, BD_ADDR_LEN);
    GKI_init_q(&p_mcb->cmd_q);
    p_mcb->is_initiator = is_initiator;
    rfc_timer_start(p_mcb, RFC_MCB_INIT_INACT_TIMER);
    rfc_cb.last_mux = j;
    RFCOMM_TRACE_DEBUG("rfc_alloc_multiplexer_channel: index %u is_initiator %d", j, is_initiator);
    return p_mcb;
  }
  return nullptr;
}

namespace {

void rfc_free_cmd_queue(tRFC_MUX_CB *p_mcb) {
  while (void *p_buf = GKI_dequeue(&p_mcb->cmd_q)) GKI_freebuf(p_buf);
}

}  // namespace

extern "C" void rfc_release_multiplexer_channel(tRFC_MUX_CB *p_mcb) {
  // The subtraction is unsigned, so an LCID below the base wraps to a large slot and one
  // comparison covers both ends.
  const uint16_t slot = static_cast<uint16_t>(p_mcb->lcid - RFCOMM_LCID_BASE);
  // Cleared only if the slot is still this record's, since another multiplexer may have taken it
  // over.
  if (slot < RFCOMM_LCID_COUNT && rfc_cb.p_rfc_lcid_mcb[slot] == p_mcb) rfc_cb.p_rfc_lcid_mcb[slot] = nullptr;
  // Ports must let go of the record, or they would point at whichever connection is given it next.
  for (tPORT_RECORD &port : rfc_cb.port.port)
    if (port.p_mcb == p_mcb) port.p_mcb = nullptr;
  rfc_timer_stop(p_mcb);
  // Must come before the memset, which would lose the queued buffers.
  rfc_free_cmd_queue(p_mcb);
  memset(p_mcb, 0, sizeof(*p_mcb));
}

extern "C" tRFC_MUX_CB *rfc_find_lcid_mcb(uint16_t lcid) {
  const uint16_t slot = static_cast<uint16_t>(lcid - RFCOMM_LCID_BASE);
  if (slot >= RFCOMM_LCID_COUNT) {
    RFCOMM_TRACE_ERROR("rfc_find_lcid_mcb LCID:0x%x", lcid);
    return nullptr;
  }
  tRFC_MUX_CB *p_mcb = rfc_cb.p_rfc_lcid_mcb[slot];
  // The record must carry the same LCID as the slot, so whoever calls rfc_save_lcid_mcb must also
  // set p_mcb->lcid.
  if (p_mcb != nullptr && p_mcb->lcid != lcid) {
    RFCOMM_TRACE_WARNING("rfc_find_lcid_mcb LCID reused LCID:0x%x current:0x%x", lcid, p_mcb->lcid);
    return nullptr;
  }
  return p_mcb;
}

extern "C" void rfc_save_lcid_mcb(tRFC_MUX_CB *p_mcb, uint16_t lcid) {
  const uint16_t slot = static_cast<uint16_t>(lcid - RFCOMM_LCID_BASE);
  if (slot < RFCOMM_LCID_COUNT) rfc_cb.p_rfc_lcid_mcb[slot] = p_mcb;
}

extern "C" void rfc_timer_start(tRFC_MUX_CB *p_mcb, uint16_t timeout) {
  RFCOMM_TRACE_EVENT("rfc_timer_start - timeout:%d", timeout);
  // rfcomm_process_timeout gets the record back from this parameter.
  p_mcb->tle.param = reinterpret_cast<uintptr_t>(p_mcb);
  btu_start_timer(&p_mcb->tle, BTU_TTYPE_RFCOMM_MFC, timeout);
}

extern "C" void rfc_timer_stop(tRFC_MUX_CB *p_mcb) { btu_stop_timer(&p_mcb->tle); }

extern "C" void rfcomm_process_timeout(GKI_TIMER_ENTRY *p_tle) {
  switch (p_tle->event) {
    case BTU_TTYPE_RFCOMM_MFC:
      if (p_tle->param != 0)
        rfc_mx_sm_execute(reinterpret_cast<tRFC_MUX_CB *>(p_tle->param), RFC_EVENT_TIMEOUT, nullptr);
      break;
    case BTU_TTYPE_RFCOMM_PORT:
      rfc_port_sm_execute(reinterpret_cast<tPORT_RECORD *>(p_tle->param), RFC_EVENT_TIMEOUT, nullptr);
      break;
    default:
      break;
  }
}

extern "C" void rfc_check_send_cmd(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf) {
  // A null buffer only drains the queue. A new one joins at the back, so older commands leave
  // first.
  if (p_buf != nullptr) GKI_enqueue(&p_mcb->cmd_q, p_buf);
  // The flag is read again before each write, so sending stops as soon as it is set.
  while (!p_mcb->l2cap_congested) {
    auto *p = static_cast<BT_HDR *>(GKI_dequeue(&p_mcb->cmd_q));
    if (p == nullptr) break;
    L2CA_DataWrite(p_mcb->lcid, p);
  }
}

extern "C" void rfc_check_mcb_active(tRFC_MUX_CB *p_mcb) {
  // A nonzero handle means that a port still uses the multiplexer, which then stays open.
  for (uint8_t handle : p_mcb->port_inx) {
    if (handle != 0) {
      p_mcb->is_disc_initiator = false;
      return;
    }
  }
  if (p_mcb->is_disc_initiator) {
    // Cleared before the state machine runs, as the close may release the record.
    p_mcb->is_disc_initiator = false;
    rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CLOSE_REQ, nullptr);
    return;
  }
  rfc_timer_start(p_mcb, RFC_MCB_RELEASE_INACT_TIMER);
}
