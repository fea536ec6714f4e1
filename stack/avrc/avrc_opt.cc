// AV/C frames outside the AVRCP PDUs: UNIT INFO, SUBUNIT INFO and plain
// vendor-dependent commands and responses.
#include <string.h>

#include "avct_api.h"
#include "avrc_int.h"

namespace {

// Both information commands are this long: ctype, subunit byte, opcode and five operand bytes, 3 +
// 5 = 8.
constexpr uint8_t kUnitFrameLen = 8;

// A frame of `len` bytes at the offset AVCTP needs, from pool `pool`.
BT_HDR *avrc_frame_buf(uint8_t pool, const char *who, uint32_t line) {
  // Takes a buffer from the pool and resets its header fields, so a caller only adds the bytes and
  // the length. It returns null when the pool gives none; event stays 0 unless the caller sets it.
  auto *p_pkt = static_cast<BT_HDR *>(GKI_getpoolbuf_debug(pool, who, line));
  if (p_pkt == nullptr) return nullptr;
  p_pkt->offset = AVCT_MSG_OFFSET;
  p_pkt->layer_specific = AVCT_DATA_CTRL;
  p_pkt->event = 0;
  p_pkt->len = 0;
  return p_pkt;
}

// Lays out six header bytes (ctype, subunit, opcode, company id) and the vendor data behind them.
// The result is null for a null message, for a length without data, when no buffer is had, or when
// the frame does not fit.
BT_HDR *avrc_vendor_msg(const tAVRC_MSG_VENDOR *p_msg) {
  if (p_msg == nullptr || (p_msg->vendor_len > 0 && p_msg->p_vendor_data == nullptr)) return nullptr;
  BT_HDR *p_pkt = avrc_frame_buf(2, "avrc_vendor_msg", 58);
  if (p_pkt == nullptr) return nullptr;
  // The sum is done in size_t, so a large vendor_len cannot wrap 16 bits and slip past the check.
  // It has to come before the first write, and the buffer is still owned here, so it is freed.
  if (size_t{p_pkt->offset} + 6 + p_msg->vendor_len > GKI_get_buf_size(p_pkt) - sizeof(BT_HDR)) {
    AVRC_TRACE_ERROR("avrc_vendor_msg: %d bytes do not fit", p_msg->vendor_len);
    GKI_freebuf(p_pkt);
    return nullptr;
  }
  uint8_t *p = p_pkt->data + p_pkt->offset;
  p[0] = p_msg->hdr.ctype & 0x0F;
  // The type takes the upper five bits and the id the lower three: type 9 with id 0 gives 0x48.
  p[1] = static_cast<uint8_t>((p_msg->hdr.subunit_type << 3) | (p_msg->hdr.subunit_id & 7));
  p[2] = AVRC_OP_VENDOR;
  // The company id goes out high byte first: 0x001958 becomes 00 19 58.
  p[3] = static_cast<uint8_t>(p_msg->company_id >> 16);
  p[4] = static_cast<uint8_t>(p_msg->company_id >> 8);
  p[5] = static_cast<uint8_t>(p_msg->company_id);
  if (p_msg->vendor_len > 0) memcpy(p + 6, p_msg->p_vendor_data, p_msg->vendor_len);
  p_pkt->len = static_cast<uint16_t>(6 + p_msg->vendor_len);
  for (uint16_t i = 0; i < p_pkt->len; ++i) AVRC_TRACE_DEBUG("p_cmd[%d] = 0x%2x", i, p[i]);
  return p_pkt;
}

}  // namespace

extern "C" uint16_t AVRC_UnitCmd(uint8_t handle, uint8_t label) {
  BT_HDR *p_pkt = avrc_frame_buf(1, "AVRC_UnitCmd", 111);
  if (p_pkt != nullptr) {
    uint8_t *p = p_pkt->data + p_pkt->offset;
    p[0] = AVRC_CMD_STATUS;
    p[1] = 0xFF;  // unit
    p[2] = AVRC_OP_UNIT_INFO;
    memset(p + 3, 0xFF, 5);
    p_pkt->len = kUnitFrameLen;
    p_pkt->event = AVRC_OP_UNIT_INFO;
  }
  return AVCT_MsgReq(handle, label, AVCT_CMD, p_pkt);
}

extern "C" uint16_t AVRC_SubCmd(uint8_t handle, uint8_t label, uint8_t page) {
  BT_HDR *p_pkt = avrc_frame_buf(1, "AVRC_SubCmd", 156);
  if (p_pkt != nullptr) {
    uint8_t *p = p_pkt->data + p_pkt->offset;
    p[0] = AVRC_CMD_STATUS;
    p[1] = 0xFF;
    p[2] = AVRC_OP_SUB_INFO;
    // The page sits in bits 4 to 6 and the low bits are fixed at 7, so page 2 gives 0x27; a page
    // above 7 is masked.
    p[3] = static_cast<uint8_t>(((page & 7) << 4) | 7);
    memset(p + 4, 0xFF, 4);
    p_pkt->len = kUnitFrameLen;
    p_pkt->event = AVRC_OP_SUB_INFO;
  }
  return AVCT_MsgReq(handle, label, AVCT_CMD, p_pkt);
}

// Differs from AVRC_VendorRsp in the AVCT_CMD type alone. Every failure to build the frame, a bad
// argument included, comes back as AVRC_NO_RESOURCES.
extern "C" uint16_t AVRC_VendorCmd(uint8_t handle, uint8_t label, const tAVRC_MSG_VENDOR *p_msg) {
  BT_HDR *p_pkt = avrc_vendor_msg(p_msg);
  if (p_pkt == nullptr) return AVRC_NO_RESOURCES;
  return AVCT_MsgReq(handle, label, AVCT_CMD, p_pkt);
}

extern "C" uint16_t AVRC_VendorRsp(uint8_t handle, uint8_t label, const tAVRC_MSG_VENDOR *p_msg) {
  BT_HDR *p_pkt = avrc_vendor_msg(p_msg);
  if (p_pkt == nullptr) return AVRC_NO_RESOURCES;
  return AVCT_MsgReq(handle, label, AVCT_RSP, p_pkt);
}
