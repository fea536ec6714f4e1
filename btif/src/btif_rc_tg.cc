// The AVRCP HAL's target side: what the head unit answers to a phone that
// acts as controller towards it.
#include "btif_rc_tg.h"

#include <cstring>

#include "bta_av_api.h"
#include "btif_trace.h"
#include "btif_util.h"

extern "C" tAVRC_STS btif_rc_bld_reject(uint8_t pdu, uint8_t status, BT_HDR **pp_pkt) {
  tAVRC_RSP_REC rsp;
  std::memset(&rsp, 0, sizeof(rsp));
  rsp.rsp.pdu = pdu;
  rsp.rsp.status = status;
  rsp.rsp.opcode = (pdu == AVRC_PDU_NEXT_GROUP || pdu == AVRC_PDU_PREV_GROUP) ? AVRC_OP_PASS_THRU : AVRC_OP_VENDOR;
  return AVRC_BldResponse(0, &rsp, pp_pkt);
}

extern "C" void send_reject_response(uint8_t rc_handle, uint8_t label, uint8_t pdu, uint8_t status) {
  BT_HDR *p_pkt = nullptr;
  BTIF_TRACE_DEBUG("%s:Sending error notification to handle:%d. pdu:%s,status:0x%02x", __func__, rc_handle,
                   dump_rc_pdu(pdu), status);
  if (btif_rc_bld_reject(pdu, status, &p_pkt) != AVRC_STS_NO_ERROR || p_pkt == nullptr) return;
  BTA_AvMetaRsp(rc_handle, label, AVRC_RSP_REJ, p_pkt);
}
