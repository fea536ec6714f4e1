// AVDTP's stream end points: the pool of four scbs (handles 1 to 4) and the
// checks the signalling channels make of them. The stream state machine
// itself is not built yet: avdt_scb_event is a silent placeholder.
#include <string.h>

#include "avdt_int.h"
#include "btu.h"
#include "qx_placeholder.h"

// Keeps the stream end points in a fixed array, where a handle is the slot's index plus one, so
// handle 0 is refused. Allocation claims the first free slot and sets up its queue, timer and
// channel ids; freeing empties the slot so that it can be claimed again. Lookup by handle checks
// the range and refuses free slots, and both the list check and the seid translation go through
// it.
void avdt_scb_init() { memset(avdt_cb.scb, 0, sizeof(avdt_cb.scb)); }

tAVDT_SCB *avdt_scb_alloc(const tAVDT_CS *p_cs) {
  for (tAVDT_SCB &scb : avdt_cb.scb) {
    if (scb.allocated) continue;
    // Clearing the slot removes whatever an earlier owner left. The settings are then copied in,
    // so the tcids set below change the slot's copy and not the caller's.
    scb = tAVDT_SCB{};
    scb.allocated = true;
    scb.cs = *p_cs;
    scb.sink_activated = p_cs->tsep == AVDT_TSEP_SNK;
    GKI_init_q(&scb.frag_q);
    scb.timer_entry.param = reinterpret_cast<uintptr_t>(&scb);
    const uint8_t hdl = avdt_scb_to_hdl(&scb);
    if (p_cs->cfg.psc_mask & AVDT_PSC_MUX) {
      scb.cs.cfg.mux_tcid_media = avdt_ad_type_to_tcid(AVDT_CHAN_MEDIA, &scb);
      if (p_cs->cfg.psc_mask & AVDT_PSC_REPORT) scb.cs.cfg.mux_tcid_report = avdt_ad_type_to_tcid(AVDT_CHAN_REPORT, &scb);
    }
    AVDT_TRACE_DEBUG("avdt_scb_alloc hdl=%d, psc_mask:0x%x", hdl, p_cs->cfg.psc_mask);
    return &scb;
  }
  AVDT_TRACE_WARNING("Out of avdt scbs");
  return nullptr;
}

void avdt_scb_dealloc(tAVDT_SCB *p_scb, tAVDT_SCB_EVT *) {
  AVDT_TRACE_DEBUG("avdt_scb_dealloc hdl=%d", avdt_scb_to_hdl(p_scb));
  // Timer and buffers go first: the reset at the end wipes the pointers to them, and a timer still
  // running would carry this slot's address.
  btu_stop_timer(&p_scb->timer_entry);
  while (void *p = GKI_dequeue(&p_scb->frag_q)) GKI_freebuf(p);
  if (p_scb->p_pkt != nullptr) GKI_freebuf(p_scb->p_pkt);
  *p_scb = tAVDT_SCB{};
}

tAVDT_SCB *avdt_scb_by_hdl(uint8_t hdl) {
  if (hdl < 1 || hdl > AVDT_NUM_SEPS) {
    AVDT_TRACE_DEBUG("scb hdl %d out of range", hdl);
    return nullptr;
  }
  tAVDT_SCB *p_scb = &avdt_cb.scb[hdl - 1];
  if (!p_scb->allocated) {
    AVDT_TRACE_DEBUG("scb hdl %d not allocated", hdl);
    return nullptr;
  }
  return p_scb;
}

uint8_t avdt_scb_to_hdl(const tAVDT_SCB *p_scb) { return static_cast<uint8_t>(p_scb - avdt_cb.scb + 1); }

// The first handle that fails the check, with its error; 0 when all pass.
uint8_t avdt_scb_verify(const tAVDT_CCB *p_ccb, uint8_t state, const uint8_t *p_seid, uint16_t num_seid,
                        uint8_t *p_err_code) {
  *p_err_code = 0;
  for (uint16_t i = 0; i < num_seid && i < AVDT_NUM_SEPS; ++i) {
    const tAVDT_SCB *p_scb = avdt_scb_by_hdl(p_seid[i]);
    if (p_scb == nullptr || p_scb->p_ccb != p_ccb) {
      *p_err_code = AVDT_ERR_BAD_STATE;
      return p_seid[i];
    }
    // Tested before the state, so a stream that may not be suspended reports AVDT_ERR_NSC even
    // when it is not streaming.
    if (state == AVDT_VERIFY_STREAMING && (p_scb->cs.nsc_mask & AVDT_NSC_SUSPEND)) {
      *p_err_code = AVDT_ERR_NSC;
      return p_seid[i];
    }
    bool ok;
    switch (state) {
      case AVDT_VERIFY_OPEN:
      case AVDT_VERIFY_START:
        ok = p_scb->state == AVDT_SCB_OPEN_ST || p_scb->state == AVDT_SCB_STREAM_ST;
        break;
      default:
        ok = p_scb->state == AVDT_SCB_STREAM_ST;
        break;
    }
    if (!ok) {
      *p_err_code = AVDT_ERR_BAD_STATE;
      return p_seid[i];
    }
  }
  return 0;
}

// Overwrites local handles with the peer's seids in place, so call it once per list. Entries
// without an allocated stream stay as they are.
void avdt_scb_peer_seid_list(tAVDT_MULTI *p_multi) {
  for (uint8_t i = 0; i < p_multi->num_seps && i < AVDT_NUM_SEPS; ++i)
    if (const tAVDT_SCB *p_scb = avdt_scb_by_hdl(p_multi->seid_list[i])) p_multi->seid_list[i] = p_scb->peer_seid;
}

uint32_t avdt_scb_gen_ssrc(const tAVDT_SCB *p_scb) {
  return static_cast<uint32_t>(p_scb->cs.cfg.codec_info[1] | p_scb->cs.cfg.codec_info[2]);
}

void avdt_scb_event(tAVDT_SCB *p_scb, uint8_t event, tAVDT_SCB_EVT *) {
  (void)event;
  QX_PLACEHOLDER_CALLED(p_scb);
}
