// The checks both directions of the AVRCP codec share.
#include <cstring>

#include "avrc_int.h"
#include "byte_cursor.h"
#include "gki.h"

namespace {

// The company id AVRCP's group navigation carries, big-endian.
constexpr uint8_t kMetadataCompany[3] = {0x00, 0x19, 0x58};

}  // namespace

// Tells whether an AV/C type fits a PDU. Commands must have exactly the type of their group:
// status for queries, control for changes, notify for registrations.
extern "C" bool AVRC_IsValidAvcType(uint8_t pdu_id, uint8_t avc_type) {
  // Responses are not matched against the PDU, so even a PDU the switch does not list passes with
  // a response type.
  if (avc_type >= AVRC_RSP_NOT_IMPL) return avc_type <= 0x0F;  // any response
  switch (pdu_id) {
    case AVRC_PDU_GET_CAPABILITIES:
    case AVRC_PDU_LIST_PLAYER_APP_ATTR:
    case AVRC_PDU_LIST_PLAYER_APP_VALUES:
    case AVRC_PDU_GET_CUR_PLAYER_APP_VALUE:
    case AVRC_PDU_GET_PLAYER_APP_ATTR_TEXT:
    case AVRC_PDU_GET_PLAYER_APP_VALUE_TEXT:
    case AVRC_PDU_GET_ELEMENT_ATTR:
    case AVRC_PDU_GET_PLAY_STATUS:
      return avc_type == AVRC_CMD_STATUS;
    case AVRC_PDU_SET_PLAYER_APP_VALUE:
    case AVRC_PDU_INFORM_DISPLAY_CHARSET:
    case AVRC_PDU_INFORM_BATTERY_STAT_OF_CT:
    case AVRC_PDU_REQUEST_CONTINUATION_RSP:
    case AVRC_PDU_ABORT_CONTINUATION_RSP:
    case AVRC_PDU_SET_ABSOLUTE_VOLUME:
      return avc_type == AVRC_CMD_CTRL;
    case AVRC_PDU_REGISTER_NOTIFICATION:
      return avc_type == AVRC_CMD_NOTIF;
    default:
      // A command with an unlisted PDU is invalid whatever its type.
      return false;
  }
}

// Two ranges are valid: the named settings from equalizer to scan, and everything from
// AVRC_PLAYER_SETTING_LOW_MENU_EXT up to 255. Zero and the gap between them are refused.
extern "C" bool AVRC_IsValidPlayerAttr(uint8_t attr) {
  return (attr >= AVRC_PLAYER_SETTING_EQUALIZER && attr <= AVRC_PLAYER_SETTING_SCAN) ||
         attr >= AVRC_PLAYER_SETTING_LOW_MENU_EXT;
}

// Checks a value against its attribute: 4 is good for repeat but not for shuffle or scan, and 0 is
// refused for all the named settings.
extern "C" bool avrc_is_valid_player_attrib_value(uint8_t attrib, uint8_t value) {
  bool ok;
  switch (attrib) {
    case AVRC_PLAYER_SETTING_EQUALIZER:
      ok = value >= 1 && value <= 2;
      break;
    case AVRC_PLAYER_SETTING_REPEAT:
      ok = value >= 1 && value <= 4;
      break;
    case AVRC_PLAYER_SETTING_SHUFFLE:
    case AVRC_PLAYER_SETTING_SCAN:
      ok = value >= 1 && value <= 3;
      break;
    default:
      // Extension attributes are defined by the player, so any value passes; an unknown attribute
      // fails with every value.
      ok = attrib >= AVRC_PLAYER_SETTING_LOW_MENU_EXT;
      break;
  }
  if (!ok)
    AVRC_TRACE_ERROR("avrc_is_valid_player_attrib_value() found not matching attrib(x%x)-value(x%x) pair!", attrib,
                     value);
  return ok;
}

// op_id(1, 0x7E) data: company id(3) vendor unique id(2)
extern "C" tAVRC_STS avrc_pars_pass_thru(const tAVRC_MSG_PASS *p_msg, uint16_t *p_vendor_unique_id) {
  // The fixed length is checked first, then the company, then the id; every mismatch gives the
  // same AVRC_STS_BAD_CMD.
  if (p_msg == nullptr || p_msg->op_id != AVRC_ID_VENDOR || p_msg->pass_len != AVRC_PASS_THRU_GROUP_LEN)
    return AVRC_STS_BAD_CMD;
  qx::ByteReader r(p_msg->p_pass_data, p_msg->pass_len);
  uint8_t company[sizeof(kMetadataCompany)];
  uint16_t id;
  if (!r.read_bytes(company, sizeof(company)) || !r.read_be16(&id)) return AVRC_STS_BAD_CMD;
  if (memcmp(company, kMetadataCompany, sizeof(company)) != 0) return AVRC_STS_BAD_CMD;
  if (id != AVRC_GROUP_NAV_NEXT && id != AVRC_GROUP_NAV_PREV) return AVRC_STS_BAD_CMD;
  // Written only on success, so a caller may read it only after AVRC_STS_NO_ERROR. Callers that
  // want just the verdict may pass null.
  if (p_vendor_unique_id != nullptr) *p_vendor_unique_id = id;
  return AVRC_STS_NO_ERROR;
}

// Group navigation travels as pass-through; every other PDU, browsing ones included, is reported
// as vendor-dependent.
extern "C" uint8_t avrc_opcode_from_pdu(uint8_t pdu) {
  return (pdu == AVRC_PDU_NEXT_GROUP || pdu == AVRC_PDU_PREV_GROUP) ? AVRC_OP_PASS_THRU : AVRC_OP_VENDOR;
}

extern "C" bool avrc_is_valid_opcode(uint8_t opcode) {
  return opcode == AVRC_OP_VENDOR || opcode == AVRC_OP_PASS_THRU || opcode == AVRC_OP_BROWSE;
}

// Prepares an empty message of the given opcode. The offset keeps space in front of the message,
// and len counts only the bytes from the offset on. The buffer's size is not checked here, so it
// must hold the offset and the header.
extern "C" void avrc_init_pkt(BT_HDR *p_pkt, uint8_t opcode, uint8_t pdu) {
  p_pkt->event = opcode;
  p_pkt->layer_specific = 1;
  uint8_t *p;
  switch (opcode) {
    case AVRC_OP_PASS_THRU:
      p_pkt->offset = AVRC_MSG_PASS_THRU_OFFSET;
      // A pass-through message starts with no bytes at all, and the pdu is not written.
      p_pkt->len = 0;
      break;
    case AVRC_OP_BROWSE:
      p_pkt->offset = AVRC_MSG_BROWSE_OFFSET;
      p_pkt->data[p_pkt->offset] = pdu;
      p_pkt->len = 1;
      break;
    default:
      // pdu(1) packet type(1) parameter length(2)
      p_pkt->offset = AVRC_MSG_VENDOR_OFFSET;
      p = p_pkt->data + p_pkt->offset;
      p[0] = pdu;
      p[1] = AVRC_PKT_SINGLE;
      // The parameter length, high byte first, starts at zero and has to be set once parameters
      // are added.
      p[2] = 0;
      p[3] = 0;
      p_pkt->len = AVRC_VENDOR_HDR_SIZE;
      break;
  }
}

// Counts the bytes from the message's offset to the end of the buffer. Bytes already written there
// are included, so p_pkt->len has to be taken off to get what is still free.
extern "C" size_t avrc_pkt_room(BT_HDR *p_pkt) {
  const size_t size = GKI_get_buf_size(p_pkt);
  const size_t used = sizeof(BT_HDR) + p_pkt->offset;
  // Both are unsigned, so a plain subtraction would wrap to a huge room when the offset lies past
  // the end.
  return size > used ? size - used : 0;
}
