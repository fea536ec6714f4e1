// AVRCP commands of the controller direction, built from a command record.
#include "avrc_int.h"
#include "byte_cursor.h"
#include "gki.h"

namespace {

using qx::ByteWriter;

// Turns a filled command record into a packet. AVRC_BldCommand derives the opcode from the PDU,
// allocates a buffer when the caller brought none, and hands both to avrc_bld_frame. That function
// looks the PDU up in kCmdBodies, lets the row's body write its parameters straight into the
// packet behind a gap left for the header, and fills in the header last, once the parameter length
// is known. A body may reject a field value, but buffer overruns are caught by the frame through
// the ByteWriter. A failed frame leaves the packet's length as it was.
constexpr uint32_t kCmdBufLine = 486;  // the allocation's line in the buffer debug record

// Each body writes the PDU's parameters; avrc_bld_frame names the body in
// the api trace and puts the header before them. `w` ends where the buffer
// does.
using tAVRC_BLD_BODY = tAVRC_STS (*)(tAVRC_CMD_REC *p_cmd, ByteWriter &w);

// (no parameters)
tAVRC_STS avrc_bld_list_app_settings_attr_cmd(tAVRC_CMD_REC *, ByteWriter &) {
  return AVRC_STS_NO_ERROR;
}

// attribute id(1)
tAVRC_STS avrc_bld_list_app_settings_values_cmd(tAVRC_CMD_REC *p_cmd, ByteWriter &w) {
  const uint8_t attr = p_cmd->list_app_values.attr_id;
  // Rejecting before the first write makes avrc_bld_frame return at once, so neither the header
  // nor the packet length is touched.
  if (!AVRC_IsValidPlayerAttr(attr)) {
    AVRC_TRACE_ERROR("avrc_bld_list_app_settings_values_cmd bad attr:0x%x", attr);
    return AVRC_STS_BAD_PARAM;
  }
  w.write_u8(attr);
  return AVRC_STS_NO_ERROR;
}

// event id(1) playback interval(4)
tAVRC_STS avrc_bld_notify_cmd(tAVRC_CMD_REC *p_cmd, ByteWriter &w) {
  const tAVRC_REG_NOTIF_CMD &c = p_cmd->reg_notif;
  if (c.event_id < AVRC_EVT_PLAY_STATUS_CHANGE || c.event_id > AVRC_NUM_NOTIF_EVENTS) {
    AVRC_TRACE_ERROR("avrc_bld_notify_cmd bad event_id:0x%x", c.event_id);
    return AVRC_STS_BAD_PARAM;
  }
  w.write_u8(c.event_id);
  // The interval is written whatever the event, so the parameters are a fixed 5 bytes and the
  // packet comes to 4 + 5 = 9.
  w.write_be32(c.param);
  return AVRC_STS_NO_ERROR;
}

// target PDU id(1)
tAVRC_STS avrc_bld_next_cmd(tAVRC_CMD_REC *p_cmd, ByteWriter &w) {
  w.write_u8(p_cmd->continuation.target_pdu);
  return AVRC_STS_NO_ERROR;
}

// volume(1), 7 bits
tAVRC_STS avrc_bld_set_abs_volume_cmd(tAVRC_CMD_REC *p_cmd, ByteWriter &w) {
  // The top bit is dropped rather than rejected: 0x85 goes out as 0x05.
  w.write_u8(p_cmd->volume.volume & 0x7F);
  return AVRC_STS_NO_ERROR;
}

// player id(2) (0x60 and 0x70)
tAVRC_STS avrc_bld_player_id_cmd(tAVRC_CMD_REC *p_cmd, ByteWriter &w) {
  // Two rows of kCmdBodies share this body; they differ in the header kind and in the name traced.
  w.write_be16(p_cmd->addr_player.player_id);
  return AVRC_STS_NO_ERROR;
}

// scope(1) start(4) end(4) attribute count(1) attribute ids(4 each)
tAVRC_STS avrc_bld_get_folder_items_cmd(tAVRC_CMD_REC *p_cmd, ByteWriter &w) {
  tAVRC_GET_ITEMS_CMD &c = p_cmd->get_items;
  // Equal start and end pass and ask for a single item; only a reversed range fails.
  if (c.scope > AVRC_SCOPE_NOW_PLAYING || c.start_item > c.end_item) {
    AVRC_TRACE_ERROR("bad scope:0x%x or range (%u-%u)", c.scope, static_cast<unsigned>(c.start_item),
                     static_cast<unsigned>(c.end_item));
    return AVRC_STS_BAD_PARAM;
  }
  // The player list has no attributes.
  if (c.scope == AVRC_SCOPE_PLAYER_LIST) c.attr_count = 0;
  // Counts of 0 and 0xFF stand alone with no ids behind them, so p_attr_list may be null for both.
  // A count of 2 needs the list and gives 1 + 4 + 4 + 1 + 8 = 18 parameter bytes. The player list
  // case has to come first: it clears the count in the caller's record, which also drops the list.
  const bool with_list = c.attr_count != 0 && c.attr_count != 0xFF;
  if (with_list && c.p_attr_list == nullptr) {
    AVRC_TRACE_ERROR("attr_count:%d but NULL p_attr_list", c.attr_count);
    return AVRC_STS_BAD_PARAM;
  }
  w.write_u8(c.scope);
  w.write_be32(c.start_item);
  w.write_be32(c.end_item);
  w.write_u8(c.attr_count);
  if (with_list)
    for (uint8_t i = 0; i < c.attr_count; ++i) w.write_be32(c.p_attr_list[i]);
  return AVRC_STS_NO_ERROR;
}

// UID counter(2) direction(1) folder UID(8)
tAVRC_STS avrc_bld_change_path_cmd(tAVRC_CMD_REC *p_cmd, ByteWriter &w) {
  const tAVRC_CHG_PATH_CMD &c = p_cmd->chg_path;
  if (c.direction != AVRC_DIR_UP && c.direction != AVRC_DIR_DOWN) {
    AVRC_TRACE_ERROR("AVRC_BldChangePathCmd bad direction:%d", c.direction);
    return AVRC_STS_BAD_PARAM;
  }
  w.write_be16(c.uid_counter);
  w.write_u8(c.direction);
  // The UID is copied in the byte order the record holds, unlike the counter, which is written as
  // a big-endian number.
  w.write_bytes(c.folder_uid, AVRC_UID_SIZE);
  return AVRC_STS_NO_ERROR;
}

// scope(1) UID(8) UID counter(2) attribute count(1) attribute ids(4 each)
tAVRC_STS avrc_bld_get_item_attrs_cmd(tAVRC_CMD_REC *p_cmd, ByteWriter &w) {
  const tAVRC_GET_ATTRS_CMD &c = p_cmd->get_attrs;
  if (c.scope > AVRC_SCOPE_NOW_PLAYING) {
    AVRC_TRACE_ERROR("bad scope:%d", c.scope);
    return AVRC_STS_BAD_PARAM;
  }
  w.write_u8(c.scope);
  w.write_bytes(c.uid, AVRC_UID_SIZE);
  w.write_be16(c.uid_counter);
  // The count precedes the ids but is known only after they are filtered, so a 0 holds its place
  // and the address is kept for later.
  uint8_t *p_count = w.ptr();
  w.write_u8(0);
  if (c.attr_count != 0 && c.p_attr_list == nullptr) {
    AVRC_TRACE_ERROR("attr_count:%d, NULL p_attr_list", c.attr_count);
    return AVRC_STS_NO_ERROR;
  }
  uint8_t written = 0;
  for (uint8_t i = 0; i < c.attr_count; ++i) {
    const uint32_t id = c.p_attr_list[i];
    // An id out of range is left out and the build goes on: three ids with a bad one in the middle
    // give a count of 2 and 8 bytes of ids.
    if (id < AVRC_MEDIA_ATTR_ID_TITLE || id > AVRC_MEDIA_ATTR_ID_PLAYING_TIME) {
      AVRC_TRACE_ERROR("invalid attr id:%u", static_cast<unsigned>(id));
      continue;
    }
    if (w.write_be32(id)) ++written;
  }
  // With a full buffer p_count may point at its end, not at a written byte, so the count is stored
  // only if the writes succeeded. The failure itself is reported by avrc_bld_frame.
  if (w.ok()) *p_count = written;
  return AVRC_STS_NO_ERROR;
}

// scope(1) UID(8) UID counter(2)
tAVRC_STS avrc_bld_play_item_cmd(tAVRC_CMD_REC *p_cmd, ByteWriter &w) {
  const tAVRC_PLAY_ITEM_CMD &c = p_cmd->play_item;
  w.write_u8(c.scope);
  w.write_bytes(c.uid, AVRC_UID_SIZE);
  w.write_be16(c.uid_counter);
  return AVRC_STS_NO_ERROR;
}

// The name is kept apart from the body because one body can serve several PDUs under different
// trace names.
struct tAVRC_BLD_CMD_ROUTE {
  uint8_t pdu;
  bool browsing;  // header pdu(1) len(2), else pdu(1) packet type(1) len(2)
  const char *name;
  tAVRC_BLD_BODY body;
};

// The first matching row wins, so a PDU should appear once. The browsing flag alone decides the
// header layout; a wrong flag would shift the parameters by one byte.
constexpr tAVRC_BLD_CMD_ROUTE kCmdBodies[] = {
    // pdu                               browsing  name                                     body
    {AVRC_PDU_LIST_PLAYER_APP_ATTR,      false,    "avrc_bld_list_app_settings_attr_cmd",   avrc_bld_list_app_settings_attr_cmd},
    {AVRC_PDU_LIST_PLAYER_APP_VALUES,    false,    "avrc_bld_list_app_settings_values_cmd", avrc_bld_list_app_settings_values_cmd},
    {AVRC_PDU_REGISTER_NOTIFICATION,     false,    "avrc_bld_notify_cmd",                   avrc_bld_notify_cmd},
    {AVRC_PDU_REQUEST_CONTINUATION_RSP,  false,    "avrc_bld_next_cmd",                     avrc_bld_next_cmd},
    {AVRC_PDU_ABORT_CONTINUATION_RSP,    false,    "avrc_bld_next_cmd",                     avrc_bld_next_cmd},
    {AVRC_PDU_SET_ABSOLUTE_VOLUME,       false,    "avrc_bld_set_abs_volume_cmd",           avrc_bld_set_abs_volume_cmd},
    {AVRC_PDU_SET_ADDRESSED_PLAYER,      false,    "avrc_bld_set_addr_player_cmd",          avrc_bld_player_id_cmd},
    {AVRC_PDU_SET_BROWSED_PLAYER,        true,     "avrc_bld_set_browsed_player_cmd",       avrc_bld_player_id_cmd},
    {AVRC_PDU_GET_FOLDER_ITEMS,          true,     "avrc_bld_get_folder_items_cmd",         avrc_bld_get_folder_items_cmd},
    {AVRC_PDU_CHANGE_PATH,               true,     "avrc_bld_change_path_cmd",              avrc_bld_change_path_cmd},
    {AVRC_PDU_GET_ITEM_ATTRIBUTES,       true,     "avrc_bld_get_item_attrs_cmd",           avrc_bld_get_item_attrs_cmd},
    {AVRC_PDU_PLAY_ITEM,                 false,    "avrc_bld_play_item_cmd",                avrc_bld_play_item_cmd},
};

const tAVRC_BLD_CMD_ROUTE *avrc_bld_cmd_route(uint8_t pdu) {
  for (const tAVRC_BLD_CMD_ROUTE &r : kCmdBodies)
    if (r.pdu == pdu) return &r;
  return nullptr;
}

// Writes the PDU at the packet's offset: its header and, for a PDU of the
// table, its body; sets the packet's length. A pass-through PDU (group
// navigation) has no bytes of its own.
tAVRC_STS avrc_bld_frame(tAVRC_CMD_REC *p_cmd, uint8_t opcode, BT_HDR *p_pkt) {
  const uint8_t pdu = p_cmd->cmd.pdu;
  // Returns before the room check because nothing is written here; only the length is set.
  if (opcode == AVRC_OP_PASS_THRU) {
    p_pkt->len = 0;
    return AVRC_STS_NO_ERROR;
  }
  const tAVRC_BLD_CMD_ROUTE *p_route = avrc_bld_cmd_route(pdu);
  // A PDU without a row gets the vendor header.
  const size_t hdr = (p_route != nullptr && p_route->browsing) ? AVRC_BROWSE_HDR_SIZE : AVRC_VENDOR_HDR_SIZE;
  uint8_t *p = p_pkt->data + p_pkt->offset;
  const size_t room = avrc_pkt_room(p_pkt);
  // Has to come before the writer is made: room - hdr is unsigned and would wrap to a huge size in
  // a smaller buffer.
  if (room < hdr) return AVRC_STS_INTERNAL_ERR;
  ByteWriter w(p + hdr, room - hdr);
  if (p_route != nullptr) {
    AVRC_TRACE_API("%s", p_route->name);
    // The body's status is looked at before the writer's, so a bad parameter is reported as such
    // even if the buffer was short as well.
    const tAVRC_STS status = p_route->body(p_cmd, w);
    if (status != AVRC_STS_NO_ERROR) return status;
  }
  if (!w.ok()) return AVRC_STS_INTERNAL_ERR;  // a caller's buffer too small
  // Counted from what the body wrote. A volume command has 1 parameter byte, so the length field
  // is 1 and the packet length 4 + 1 = 5.
  const size_t param_len = static_cast<size_t>(w.ptr() - (p + hdr));
  ByteWriter h(p, hdr);
  h.write_u8(pdu);
  // The header size tells the two layouts apart; a browsing header has no packet type byte.
  if (hdr == AVRC_VENDOR_HDR_SIZE) h.write_u8(AVRC_PKT_SINGLE);
  h.write_be16(static_cast<uint16_t>(param_len));
  p_pkt->len = static_cast<uint16_t>(hdr + param_len);
  return AVRC_STS_NO_ERROR;
}

}  // namespace

// Entry point. With *pp_pkt null a packet is allocated, and on success it belongs to the caller. A
// packet passed in is written at its own offset and stays the caller's, also on failure.
extern "C" tAVRC_STS AVRC_BldCommand(tAVRC_CMD_REC *p_cmd, BT_HDR **pp_pkt) {
  if (p_cmd == nullptr || pp_pkt == nullptr) {
    AVRC_TRACE_API("AVRC_BldCommand. Invalid parameters passed. p_cmd=%p, pp_pkt=%p", static_cast<void *>(p_cmd),
                   static_cast<void *>(pp_pkt));
    return AVRC_STS_BAD_PARAM;
  }
  const uint8_t opcode = avrc_opcode_from_pdu(p_cmd->cmd.pdu);
  bool allocated = false;
  if (*pp_pkt == nullptr) {
    AVRC_TRACE_API("avrc_bld_init_cmd_buffer: pdu=%x, opcode=%x", p_cmd->cmd.pdu, opcode);
    auto *p_pkt = static_cast<BT_HDR *>(GKI_getbuf_debug(AVRC_CMD_BUF_SIZE, "avrc_bld_init_cmd_buffer", kCmdBufLine));
    if (p_pkt == nullptr) {
      AVRC_TRACE_API("AVRC_BldCommand: Failed to initialize command buffer");
      return AVRC_STS_INTERNAL_ERR;
    }
    // Has to run before avrc_bld_frame, which reads the new packet's offset.
    avrc_init_pkt(p_pkt, opcode, p_cmd->cmd.pdu);
    *pp_pkt = p_pkt;
    allocated = true;
  }
  // The opcode is reported back in the record for a supplied packet too, and even if the framing
  // below fails.
  p_cmd->cmd.opcode = opcode;
  const tAVRC_STS status = avrc_bld_frame(p_cmd, opcode, *pp_pkt);
  // Only a buffer allocated in this call is freed; resetting the pointer keeps the caller from
  // using or freeing it again.
  if (status != AVRC_STS_NO_ERROR && allocated) {
    GKI_freebuf(*pp_pkt);
    *pp_pkt = nullptr;
  }
  return status;
}
