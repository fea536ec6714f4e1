// AVRCP commands of the target direction, parsed into a command record: a
// vendor-dependent PDU whose parameter length must match what the phone
// sent, or a group-navigation pass-through. A row reads a parameter only
// when the parameters hold it.
#include "avrc_int.h"
#include "avrc_pars_util.h"
#include "byte_cursor.h"

namespace {

using qx::ByteReader;

// Each row gets the parameters (exactly L bytes) and L.
using tAVRC_CMD_PARSER = tAVRC_STS (*)(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &area);

// capability id(1)
tAVRC_STS avrc_pars_get_caps_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &) {
  // The id is written straight into the record, so it stays there even when the command is
  // refused.
  uint8_t &id = p_result->get_caps.capability_id;
  if (!r.read_u8(&id)) return AVRC_STS_INTERNAL_ERR;
  // The id is checked before the total length, so an unsupported id followed by extra bytes gives
  // AVRC_STS_BAD_PARAM, while a supported id with extra bytes gives AVRC_STS_INTERNAL_ERR.
  if (id != AVRC_CAP_COMPANY_ID && id != AVRC_CAP_EVENTS_SUPPORTED) return AVRC_STS_BAD_PARAM;
  return len == 1 ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// (no parameters)
tAVRC_STS avrc_pars_no_param_cmd(ByteReader &, uint16_t len, tAVRC_CMD_REC *, AvrcArea &) {
  return len == 0 ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// attribute id(1)
tAVRC_STS avrc_pars_list_app_values_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &) {
  uint8_t &attr = p_result->list_app_values.attr_id;
  if (!r.read_u8(&attr)) return AVRC_STS_INTERNAL_ERR;
  // As with the capability id, a bad attribute is reported ahead of a wrong length.
  if (!AVRC_IsValidPlayerAttr(attr)) return AVRC_STS_BAD_PARAM;
  return len == 1 ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// number(1) attribute ids(1 each); only the valid ones are kept (0x13, 0x15)
tAVRC_STS avrc_pars_attr_ids_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &) {
  // Two rows of kVendorCmd lead here, the current values and the attribute texts, and both leave
  // their ids in get_cur_app_val.
  tAVRC_GET_CUR_APP_VALUE_CMD &cmd = p_result->get_cur_app_val;
  uint8_t number = 0;
  cmd.num_attr = 0;
  // Two ids need len 3. The sum is computed as int, so a count of 255 compares with 256 and does
  // not wrap. Once this holds, the reads in the loop cannot run short.
  if (!r.read_u8(&number) || len != number + 1) return AVRC_STS_INTERNAL_ERR;
  if (number == 0) return AVRC_STS_BAD_PARAM;
  for (uint8_t i = 0; i < number; ++i) {
    uint8_t attr = 0;
    r.read_u8(&attr);
    // Ids that are unknown, or that come after AVRC_MAX_APP_ATTR_SIZE valid ones, are skipped
    // without an error; num_attr counts what was stored, not what the phone announced.
    if (AVRC_IsValidPlayerAttr(attr) && cmd.num_attr < AVRC_MAX_APP_ATTR_SIZE) cmd.attrs[cmd.num_attr++] = attr;
  }
  // One valid id is enough for success; the command fails only when none of its ids was kept.
  return cmd.num_attr == 0 ? AVRC_STS_BAD_PARAM : AVRC_STS_NO_ERROR;
}

// number(1) pairs: attribute id(1) value(1), into the caller's buffer
tAVRC_STS avrc_pars_set_app_value_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &area) {
  tAVRC_SET_APP_VALUE_CMD &cmd = p_result->set_app_val;
  uint8_t number = 0;
  // The count and pointer are cleared before the first check, so a refused command shows no pairs.
  cmd.num_val = 0;
  cmd.p_vals = nullptr;
  // Three pairs need len 7. AvrcArea reports size 0 for a null buffer too, so this covers both a
  // missing and an empty one. A count of 0 with len 1 passes and ends in success with p_vals null.
  if (!r.read_u8(&number) || area.size() == 0 || len != 2 * number + 1) {
    AVRC_TRACE_ERROR("AVRC_PDU_SET_PLAYER_APP_VALUE NULL decode buffer or bad len");
    return AVRC_STS_INTERNAL_ERR;
  }
  // The first pair needs a buffer longer than its 2 bytes; each further one
  // the room for a whole pair.
  const bool room_for_first = area.size() > sizeof(tAVRC_APP_SETTING);
  tAVRC_STS status = AVRC_STS_NO_ERROR;
  for (uint8_t i = 0; i < number && room_for_first; ++i) {
    // Successive reservations of the same type follow each other without padding, so p_vals can be
    // indexed as an array of num_val pairs. With a 5-byte buffer and three pairs, two are stored
    // and the third reservation returns null.
    tAVRC_APP_SETTING *p_pair = area.reserve<tAVRC_APP_SETTING>(1, 0);
    if (p_pair == nullptr) break;
    r.read_u8(&p_pair->attr_id);
    r.read_u8(&p_pair->attr_val);
    // An invalid pair is still stored and counted, and the loop goes on; only the final status
    // tells that one of the pairs was bad.
    if (!avrc_is_valid_player_attrib_value(p_pair->attr_id, p_pair->attr_val)) status = AVRC_STS_BAD_PARAM;
    if (cmd.p_vals == nullptr) cmd.p_vals = p_pair;
    ++cmd.num_val;
  }
  // Running out of room is logged and shows in num_val, but does not change the status.
  if (cmd.num_val < number)
    AVRC_TRACE_ERROR("AVRC_PDU_SET_PLAYER_APP_VALUE not enough room:%u orig num_val:%d",
                     static_cast<unsigned>(area.size()), number);
  return status;
}

// attribute id(1) number(1) value ids(1 each)
tAVRC_STS avrc_pars_get_app_val_txt_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &) {
  tAVRC_GET_APP_VAL_TXT_CMD &cmd = p_result->get_app_val_txt;
  uint8_t number = 0;
  cmd.num_val = 0;
  // The shortest command has an attribute, a count and one value, 3 bytes. Together with the
  // length check below this also refuses a count of 0, which would need len 2.
  if (len <= 2) return AVRC_STS_INTERNAL_ERR;
  r.read_u8(&cmd.attr_id);
  // Checked before the count is read, because each value below is judged against this attribute.
  if (!AVRC_IsValidPlayerAttr(cmd.attr_id)) return AVRC_STS_BAD_PARAM;
  r.read_u8(&number);
  if (len != number + 2) return AVRC_STS_INTERNAL_ERR;
  tAVRC_STS status = AVRC_STS_NO_ERROR;
  // Values past AVRC_MAX_APP_ATTR_SIZE are neither stored nor validated, so they cannot turn the
  // status bad.
  for (uint8_t i = 0; i < number && i < AVRC_MAX_APP_ATTR_SIZE; ++i) {
    uint8_t &val = cmd.vals[cmd.num_val++];
    r.read_u8(&val);
    // The bad value stays in the list; the loop finishes and the status reports it.
    if (!avrc_is_valid_player_attrib_value(cmd.attr_id, val)) status = AVRC_STS_BAD_PARAM;
  }
  return status;
}

// number(1) character set ids(2 each)
tAVRC_STS avrc_pars_inform_charset_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &) {
  tAVRC_INFORM_CHARSET_CMD &cmd = p_result->inform_charset;
  uint8_t number = 0;
  cmd.num_id = 0;
  // One count byte and one 2-byte id make 3, so a command with no ids is refused here.
  if (len < 3) return AVRC_STS_INTERNAL_ERR;
  r.read_u8(&number);
  // Two character sets need len 5, four need len 9.
  if (len != 2 * number + 1) return AVRC_STS_INTERNAL_ERR;
  // Ids beyond AVRC_MAX_CHARSET_SIZE are dropped and the command still succeeds with the first
  // ones.
  for (uint8_t i = 0; i < number && i < AVRC_MAX_CHARSET_SIZE; ++i) r.read_be16(&cmd.charsets[cmd.num_id++]);
  return AVRC_STS_NO_ERROR;
}

// battery status(1)
tAVRC_STS avrc_pars_inform_battery_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &) {
  uint8_t &battery = p_result->inform_battery_status.battery_status;
  // The length is tested before the read, so a command of the wrong size leaves battery_status
  // untouched.
  if (len != 1) return AVRC_STS_INTERNAL_ERR;
  r.read_u8(&battery);
  // The statuses run from 0 to full charge, so an unsigned byte needs only the upper bound.
  return battery <= AVRC_BATTERY_STATUS_FULL_CHARGE ? AVRC_STS_NO_ERROR : AVRC_STS_BAD_PARAM;
}

// identifier(8, all zero: the playing item) number(1) attribute ids(4 each)
tAVRC_STS avrc_pars_get_elem_attrs_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &) {
  tAVRC_GET_ELEM_ATTRS_CMD &cmd = p_result->get_elem_attrs;
  uint8_t identifier[AVRC_UID_SIZE];
  uint8_t number = 0;
  cmd.num_attr = 0;
  // With 8 bytes or fewer there is no room for the count after the identifier.
  if (len <= AVRC_UID_SIZE) return AVRC_STS_INTERNAL_ERR;
  r.read_bytes(identifier, sizeof(identifier));
  // One non-zero byte refuses the command, and this happens before the count is compared with the
  // length.
  for (uint8_t b : identifier)
    if (b != 0) return AVRC_STS_PARAM_CONTENT;
  r.read_u8(&number);
  // The 9 is the identifier plus the count byte, so two attributes need len 17. A count of 0 with
  // len 9 is accepted and leaves num_attr at 0.
  if (len != 4 * number + 9) return AVRC_STS_INTERNAL_ERR;
  // Attributes beyond AVRC_MAX_ELEM_ATTR_SIZE are ignored, and num_attr tells how many were taken.
  for (uint8_t i = 0; i < number && i < AVRC_MAX_ELEM_ATTR_SIZE; ++i) r.read_be32(&cmd.attrs[cmd.num_attr++]);
  return AVRC_STS_NO_ERROR;
}

// event id(1) playback interval(4)
tAVRC_STS avrc_pars_reg_notif_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &) {
  tAVRC_REG_NOTIF_CMD &cmd = p_result->reg_notif;
  // The interval must be present whatever the event is; the event id itself is passed on
  // unchecked.
  if (len != 5) return AVRC_STS_INTERNAL_ERR;
  r.read_u8(&cmd.event_id);
  r.read_be32(&cmd.param);
  return AVRC_STS_NO_ERROR;
}

// volume(1)
tAVRC_STS avrc_pars_set_volume_cmd(ByteReader &r, uint16_t len, tAVRC_CMD_REC *p_result, AvrcArea &) {
  // Fails only on empty parameters; the value is stored before the length is compared.
  if (!r.read_u8(&p_result->volume.volume)) return AVRC_STS_INTERNAL_ERR;
  return len == 1 ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// One PDU and the function that reads its parameters.
struct tAVRC_CMD_ROUTE {
  uint8_t pdu;
  tAVRC_CMD_PARSER parse;
};

// Searched from the top for the PDU of a command. A PDU without a row is refused with
// AVRC_STS_BAD_CMD even if AVRC_IsValidAvcType accepts it, as happens to the two continuation
// PDUs. A new command needs both a row here and a case there.
constexpr tAVRC_CMD_ROUTE kVendorCmd[] = {
    // pdu                                  parser
    {AVRC_PDU_GET_CAPABILITIES,             avrc_pars_get_caps_cmd},
    {AVRC_PDU_LIST_PLAYER_APP_ATTR,         avrc_pars_no_param_cmd},
    {AVRC_PDU_LIST_PLAYER_APP_VALUES,       avrc_pars_list_app_values_cmd},
    {AVRC_PDU_GET_CUR_PLAYER_APP_VALUE,     avrc_pars_attr_ids_cmd},
    {AVRC_PDU_SET_PLAYER_APP_VALUE,         avrc_pars_set_app_value_cmd},
    {AVRC_PDU_GET_PLAYER_APP_ATTR_TEXT,     avrc_pars_attr_ids_cmd},
    {AVRC_PDU_GET_PLAYER_APP_VALUE_TEXT,    avrc_pars_get_app_val_txt_cmd},
    {AVRC_PDU_INFORM_DISPLAY_CHARSET,       avrc_pars_inform_charset_cmd},
    {AVRC_PDU_INFORM_BATTERY_STAT_OF_CT,    avrc_pars_inform_battery_cmd},
    {AVRC_PDU_GET_ELEMENT_ATTR,             avrc_pars_get_elem_attrs_cmd},
    {AVRC_PDU_GET_PLAY_STATUS,              avrc_pars_no_param_cmd},
    {AVRC_PDU_REGISTER_NOTIFICATION,        avrc_pars_reg_notif_cmd},
    {AVRC_PDU_SET_ABSOLUTE_VOLUME,          avrc_pars_set_volume_cmd},
};

// pdu(1) packet type(1) parameter length(2) parameters
tAVRC_STS avrc_pars_vendor_cmd(const tAVRC_MSG_VENDOR *p_msg, tAVRC_CMD_REC *p_result, uint8_t *p_buf,
                               uint16_t buf_len) {
  ByteReader msg(p_msg->p_vendor_data, p_msg->vendor_len);
  uint8_t pdu, packet_type;
  uint16_t param_len;
  if (!msg.read_u8(&pdu)) return AVRC_STS_INTERNAL_ERR;
  // Stored before the remaining checks, so the record names the PDU even when the command is then
  // refused.
  p_result->cmd.pdu = pdu;
  AVRC_TRACE_DEBUG("avrc_pars_vendor_cmd() pdu:0x%x", pdu);
  if (!msg.read_u8(&packet_type) || !msg.read_be16(&param_len)) return AVRC_STS_INTERNAL_ERR;
  // The stated length must equal what follows the 4 header bytes: a vendor_len of 9 needs a
  // param_len of 5. Missing and surplus bytes are both refused.
  const bool whole = param_len == msg.remaining();
  if (!AVRC_IsValidAvcType(pdu, p_msg->hdr.ctype)) {
    AVRC_TRACE_DEBUG("avrc_pars_vendor_cmd() detects wrong AV/C type!");
    // A damaged length takes precedence over a wrong type: only a whole message is answered with
    // AVRC_STS_BAD_CMD.
    return whole ? AVRC_STS_BAD_CMD : AVRC_STS_INTERNAL_ERR;
  }
  if (!whole) return AVRC_STS_INTERNAL_ERR;
  for (const tAVRC_CMD_ROUTE &route : kVendorCmd) {
    if (route.pdu != pdu) continue;
    // The parser gets a reader of its own that ends with the parameters, and an area that starts
    // at the beginning of the caller's buffer for each command.
    ByteReader r(msg.ptr(), param_len);
    AvrcArea area(p_buf, buf_len);
    return route.parse(r, param_len, p_result, area);
  }
  return AVRC_STS_BAD_CMD;
}

}  // namespace

// Parses one received command into p_result. The shared avrc_pars_msg chooses by opcode and writes
// opcode and status into p_result->cmd; for a group navigation it also puts the low byte of the
// navigation id into cmd.pdu. With no browse parser given, a browsing message ends in
// AVRC_STS_INTERNAL_ERR.
extern "C" tAVRC_STS AVRC_ParsCommand(const tAVRC_MSG_REC *p_msg, tAVRC_CMD_REC *p_result, uint8_t *p_buf,
                                      uint16_t buf_len) {
  // The one failure that leaves no status in the record, so callers must look at the return value.
  if (p_msg == nullptr || p_result == nullptr) return AVRC_STS_INTERNAL_ERR;
  const tAVRC_STS status = avrc_pars_msg<tAVRC_CMD_REC>(p_msg, p_result, &p_result->cmd, avrc_pars_vendor_cmd, nullptr,
                                                        p_buf, buf_len, "AVRC_ParsCommand");
  AVRC_TRACE_DEBUG("AVRC_ParsCommand() return status:0x%x", status);
  return status;
}
