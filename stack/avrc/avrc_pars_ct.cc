// AVRCP responses of the controller direction, parsed into a response
// record. Every field is read only where it lies inside the parameters the
// phone sent; texts, pairs, entries and item records go into the caller's
// buffer, entry arrays first and texts packed after them, and the record's
// counts say what was stored.

#include "avrc_int.h"
#include "avrc_pars_util.h"
#include "byte_cursor.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
// The units in which the head unit's parse buffer is reserved (its HAL
// counts on 204 item records in 8192 bytes).
static_assert(sizeof(avrc_attr_entry) == 12 && sizeof(avrc_folder_name_entry) == 8 &&
                  sizeof(avrc_item_record) == 40,
              "AVRCP entry sizes of the 32-bit build");
#endif

namespace {

using qx::ByteReader;

// What a parser of a list of entries ended with.
enum class tAVRC_LIST_END {
  kDone,    // all of them
  kShort,   // an entry runs past the message: nothing more is read
  kNoRoom,  // the caller's buffer is full: the last entry's text was cut
};

// Where a text was cut: the entry's index, its length and the room left.
struct tAVRC_CUT {
  unsigned index = 0;
  unsigned orig_len = 0;
  // Measured before the cut text is stored, so it is also the number of bytes that were kept.
  unsigned left = 0;
};

// `count` attribute entries: attribute id(4) character set(2) length(2)
// text, into `p_entries`; texts into the area. A text not shorter than the
// room left is cut to it. *p_stored counts the entries stored.
tAVRC_LIST_END avrc_pars_attr_list(ByteReader &r, uint8_t count, avrc_attr_entry *p_entries, AvrcArea &area,
                                   uint8_t *p_stored, tAVRC_CUT *p_cut) {
  *p_stored = 0;
  // The count goes up after an entry has been filled, so a caller can use the first *p_stored
  // entries whatever the list ended with.
  for (uint8_t i = 0; i < count; ++i) {
    uint32_t attr_id;
    uint16_t charset, len;
    const uint8_t *p_text;
    // The whole entry, text included, is read before anything is stored. A short entry therefore
    // takes no room in the area and is not counted.
    if (!r.read_be32(&attr_id) || !r.read_be16(&charset) || !r.read_be16(&len) || !avrc_read_span(r, len, &p_text))
      return tAVRC_LIST_END::kShort;
    avrc_attr_entry &e = p_entries[i];
    e.attr_id = attr_id;
    e.charset_id = charset;
    const size_t left = area.left();
    // An exact fit counts as cut. With 10 bytes left a 9-byte text passes, while a 10-byte text is
    // stored in full and still ends the list with kNoRoom; with nothing left even an empty text
    // does.
    const bool cut = len >= left;
    // The narrowing loses nothing: when the text is cut, left is at most len, which is a 16-bit
    // value.
    e.str_len = cut ? static_cast<uint16_t>(left) : len;
    e.p_str = area.put(p_text, e.str_len);
    *p_stored = static_cast<uint8_t>(i + 1);
    // The cut entry has been counted by now, so its shortened text stays visible to the caller.
    if (cut) {
      *p_cut = {i, len, static_cast<unsigned>(left)};
      return tAVRC_LIST_END::kNoRoom;
    }
  }
  return tAVRC_LIST_END::kDone;
}

// A name of `len` bytes at p_name into the area; cut to the room left when
// it is longer (`or_equal`: not shorter). True when it was cut.
bool avrc_pars_name(const uint8_t *p_name, uint16_t len, bool or_equal, AvrcArea &area, uint16_t *p_len,
                    const uint8_t **pp_name, tAVRC_CUT *p_cut, unsigned index) {
  const size_t left = area.left();
  // With 20 bytes left, a 20-byte name is reported as cut when or_equal is set and passes when it
  // is not; a 21-byte name is cut to 20 either way.
  const bool cut = or_equal ? len >= left : len > left;
  *p_len = cut ? static_cast<uint16_t>(left) : len;
  *pp_name = area.put(p_name, *p_len);
  // Filled for a cut name alone, so a caller may read p_cut only after a true result.
  if (cut) *p_cut = {index, len, static_cast<unsigned>(left)};
  return cut;
}

// The name of GetFolderItems item `index` of `orig_count`; a cut one ends
// the parse.
tAVRC_LIST_END avrc_pars_item_name(const uint8_t *p_name, uint16_t len, bool or_equal, AvrcArea &area,
                                   uint16_t *p_len, const uint8_t **pp_name, const char *kind, unsigned index,
                                   uint16_t orig_count) {
  tAVRC_CUT cut;
  // Turns the yes or no of avrc_pars_name into a list end. kShort cannot come from here, because
  // the caller has already checked that the name lies inside the item.
  if (!avrc_pars_name(p_name, len, or_equal, area, p_len, pp_name, &cut, index)) return tAVRC_LIST_END::kDone;
  AVRC_TRACE_ERROR("GET_FOLDER_ITEMS %s not enough room:[%u] len orig/left: %u/%u, orig item count:%d", kind,
                   cut.index, cut.orig_len, cut.left, orig_count);
  return tAVRC_LIST_END::kNoRoom;
}

// ---- Vendor-dependent responses: each handler reads the parameters ----

using tAVRC_RSP_PARSER = tAVRC_STS (*)(ByteReader &r, size_t param_len, tAVRC_RSP_REC *p_result, AvrcArea &area);

// capability id(1) count(1) company ids(3 each) | event ids(1 each)
tAVRC_STS avrc_pars_get_caps_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &) {
  tAVRC_GET_CAPS_RSP &rsp = p_result->get_caps;
  uint8_t count;
  // The capability id decides how wide the following ids are, three bytes or one, so an unknown
  // one has to stop the parse before the list is read.
  if (!r.read_u8(&rsp.capability_id)) return AVRC_STS_INTERNAL_ERR;
  if (rsp.capability_id != AVRC_CAP_COMPANY_ID && rsp.capability_id != AVRC_CAP_EVENTS_SUPPORTED)
    return AVRC_STS_BAD_PARAM;
  rsp.count = 0;
  if (!r.read_u8(&count)) return AVRC_STS_INTERNAL_ERR;
  // Every announced id must be there; those beyond the arrays are not kept.
  for (uint8_t i = 0; i < count; ++i) {
    if (rsp.capability_id == AVRC_CAP_COMPANY_ID) {
      uint8_t id[3];
      // The three bytes are joined high byte first: 00 19 58 becomes 0x001958.
      if (!r.read_bytes(id, sizeof(id))) return AVRC_STS_INTERNAL_ERR;
      if (rsp.count < AVRC_CAP_MAX_NUM_COMP_ID)
        rsp.param.company_id[rsp.count++] = (static_cast<uint32_t>(id[0]) << 16) | (id[1] << 8) | id[2];
    } else {
      uint8_t id;
      if (!r.read_u8(&id)) return AVRC_STS_INTERNAL_ERR;
      if (rsp.count < AVRC_CAP_MAX_NUM_EVT_ID) rsp.param.event_id[rsp.count++] = id;
    }
  }
  return AVRC_STS_NO_ERROR;
}

// number(1) attribute ids(1 each)
tAVRC_STS avrc_pars_list_app_attr_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &) {
  tAVRC_LIST_APP_ATTR_RSP &rsp = p_result->list_app_attr;
  uint8_t number = 0;
  rsp.num_attr = 0;
  if (!r.read_u8(&number)) return AVRC_STS_INTERNAL_ERR;
  for (uint8_t i = 0; i < number; ++i) {
    uint8_t attr;
    if (!r.read_u8(&attr)) return AVRC_STS_INTERNAL_ERR;
    // An id that AVRC_IsValidPlayerAttr refuses is dropped without failing the response, as is one
    // beyond the array. num_attr can thus be lower than the announced number, and attrs has no
    // gaps.
    if (AVRC_IsValidPlayerAttr(attr) && rsp.num_attr < AVRC_MAX_APP_ATTR_SIZE) rsp.attrs[rsp.num_attr++] = attr;
  }
  return AVRC_STS_NO_ERROR;
}

// number(1) values(1 each)
tAVRC_STS avrc_pars_list_app_values_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &) {
  tAVRC_LIST_APP_VALUES_RSP &rsp = p_result->list_app_values;
  uint8_t number = 0;
  rsp.num_val = 0;
  if (!r.read_u8(&number)) return AVRC_STS_INTERNAL_ERR;
  for (uint8_t i = 0; i < number; ++i) {
    uint8_t val;
    if (!r.read_u8(&val)) return AVRC_STS_INTERNAL_ERR;
    // Values are kept unchecked, because this response does not say which attribute they belong
    // to. Those beyond the array are read and dropped, so a list shorter than announced is still
    // an error.
    if (rsp.num_val < AVRC_MAX_APP_ATTR_SIZE) rsp.vals[rsp.num_val++] = val;
  }
  return AVRC_STS_NO_ERROR;
}

// number(1) pairs: attribute id(1) value(1)
tAVRC_STS avrc_pars_get_cur_app_value_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &area) {
  tAVRC_GET_CUR_APP_VALUE_RSP &rsp = p_result->get_cur_app_val;
  uint8_t number = 0;
  rsp.num_val = 0;
  rsp.p_vals = nullptr;
  if (!r.read_u8(&number)) return AVRC_STS_INTERNAL_ERR;
  // An area of size 0 fails here even when the phone announced no pairs.
  if (area.size() == 0) {
    AVRC_TRACE_ERROR("GET_CUR_PLAYER_APP_VALUE not enough room:len: %u needed for struct: %u",
                     static_cast<unsigned>(area.size()), static_cast<unsigned>(sizeof(tAVRC_APP_SETTING)));
    return AVRC_STS_INTERNAL_ERR;
  }
  for (uint8_t i = 0; i < number; ++i) {
    tAVRC_APP_SETTING pair;
    if (!r.read_u8(&pair.attr_id) || !r.read_u8(&pair.attr_val)) return AVRC_STS_INTERNAL_ERR;
    // A pair is kept while more than its 2 bytes are left.
    tAVRC_APP_SETTING *p_pair = area.left() > sizeof(pair) ? area.reserve<tAVRC_APP_SETTING>(1, 0) : nullptr;
    // Running out of room is no error for this PDU, unlike the text lists: the pairs that fit are
    // returned with AVRC_STS_NO_ERROR. A 5-byte buffer takes two pairs (5 and then 3 bytes left)
    // and stops at 1. Pairs after that point are not read, so a message that ends early there goes
    // unnoticed.
    if (p_pair == nullptr) {
      AVRC_TRACE_ERROR("GET_CUR_PLAYER_APP_VALUE not enough room:%u orig num_val:%d",
                       static_cast<unsigned>(area.left()), number);
      break;
    }
    *p_pair = pair;
    // Nothing else is taken from the area between pairs, so the first one's address serves as the
    // start of the array. It stays null when no pair was stored.
    if (rsp.p_vals == nullptr) rsp.p_vals = p_pair;
    ++rsp.num_val;
  }
  return AVRC_STS_NO_ERROR;
}

// (no parameters)
tAVRC_STS avrc_pars_set_app_value_rsp(ByteReader &, size_t param_len, tAVRC_RSP_REC *, AvrcArea &) {
  // The reply is a bare acknowledgement, so a single parameter byte already makes it malformed.
  return param_len == 0 ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// number(1) entries: attribute id(4) character set(2) length(2) text
tAVRC_STS avrc_pars_get_elem_attrs_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &area) {
  tAVRC_GET_ELEM_ATTRS_RSP &rsp = p_result->get_elem_attrs;
  uint8_t number = 0;
  // The count and the pointer are cleared before the first read, so an early error return leaves
  // an empty list in the record and not stale values.
  rsp.num_attr = 0;
  rsp.p_attrs = nullptr;
  if (!r.read_u8(&number)) return AVRC_STS_INTERNAL_ERR;
  // The entry array is reserved for the full announced number before any text is stored; otherwise
  // texts would land between entries and break the array. A number of 0 has no early return here,
  // unlike in avrc_pars_get_item_attrs_rsp.
  avrc_attr_entry *p_entries = area.reserve<avrc_attr_entry>(number, 1);
  if (p_entries == nullptr) {
    AVRC_TRACE_ERROR("GET_ELEMENT_ATTR not enough room:len: %u needed for struct: %u",
                     static_cast<unsigned>(area.size()), static_cast<unsigned>(number * sizeof(avrc_attr_entry)));
    return AVRC_STS_INTERNAL_ERR;
  }
  // Set before the entries are parsed, so that after an error the first num_attr entries can still
  // be reached.
  rsp.p_attrs = p_entries;
  tAVRC_CUT cut;
  switch (avrc_pars_attr_list(r, number, p_entries, area, &rsp.num_attr, &cut)) {
    case tAVRC_LIST_END::kDone:
      return AVRC_STS_NO_ERROR;
    // The status is an error although entries were stored. The record then holds the list up to
    // and including the cut text.
    case tAVRC_LIST_END::kNoRoom:
      AVRC_TRACE_ERROR("GET_ELEMENT_ATTR not enough room:[%u] len orig/left: %u/%u, orig num_attr:%d", cut.index,
                       cut.orig_len, cut.left, number);
      return AVRC_STS_INTERNAL_ERR;
    case tAVRC_LIST_END::kShort:
      break;
  }
  return AVRC_STS_INTERNAL_ERR;
}

// song length(4) song position(4) play status(1)
tAVRC_STS avrc_pars_get_play_status_rsp(ByteReader &r, size_t param_len, tAVRC_RSP_REC *p_result, AvrcArea &) {
  tAVRC_GET_PLAY_STATUS_RSP &rsp = p_result->get_play_status;
  // The reads run in wire order and stop at the first that fails, so fields after a missing one
  // are not written.
  const bool whole = r.read_be32(&rsp.song_len) && r.read_be32(&rsp.song_pos) && r.read_u8(&rsp.play_status);
  // The length has to be exactly 4 + 4 + 1 = 9. A longer reply fails too, although its three
  // fields have been filled by then.
  return whole && param_len == 9 ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// event id(1) value (by event)
tAVRC_STS avrc_pars_notif_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &) {
  tAVRC_REG_NOTIF_RSP &rsp = p_result->reg_notif;
  tAVRC_NOTIF_RSP_PARAM &v = rsp.param;
  if (!r.read_u8(&rsp.event_id)) return AVRC_STS_INTERNAL_ERR;
  switch (rsp.event_id) {
    case AVRC_EVT_PLAY_STATUS_CHANGE:
      if (!r.read_u8(&v.play_status)) return AVRC_STS_INTERNAL_ERR;
      // Accepted are the states up to AVRC_PLAYSTATE_REV_SEEK and the separate error value; the
      // gap between them is refused. The value is already in the record when that happens, so the
      // status has to be checked first.
      if (v.play_status > AVRC_PLAYSTATE_REV_SEEK && v.play_status != AVRC_PLAYSTATE_ERROR) return AVRC_STS_BAD_PARAM;
      return AVRC_STS_NO_ERROR;
    case AVRC_EVT_TRACK_CHANGE:
      // The track's UID is copied as bytes in the order received, not turned into a number.
      return r.read_bytes(v.track, AVRC_UID_SIZE) ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
    case AVRC_EVT_PLAY_POS_CHANGED:
      return r.read_be32(&v.play_pos) ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
    case AVRC_EVT_BATTERY_STATUS_CHANGE:
      if (!r.read_u8(&v.battery_status)) return AVRC_STS_INTERNAL_ERR;
      return v.battery_status <= AVRC_BATTERY_STATUS_FULL_CHARGE ? AVRC_STS_NO_ERROR : AVRC_STS_BAD_PARAM;
    case AVRC_EVT_APP_SETTING_CHANGE: {
      // number(1) pairs: attribute id(1) value(1); at most 8 are read
      tAVRC_PLAYER_APP_PARAM &s = v.player_setting;
      uint8_t number;
      s.num_attr = 0;
      if (!r.read_u8(&number)) return AVRC_STS_INTERNAL_ERR;
      // The clamp keeps the loop inside the attr_id and attr_value arrays. If 10 pairs are
      // announced, 8 are read and the other two are ignored, whether or not they are there.
      if (number > AVRC_MAX_APP_SETTINGS) number = AVRC_MAX_APP_SETTINGS;
      for (uint8_t i = 0; i < number; ++i) {
        uint8_t attr, val;
        if (!r.read_u8(&attr) || !r.read_u8(&val)) return AVRC_STS_INTERNAL_ERR;
        // One bad pair fails the whole event, for example a repeat value of 5 where 1 to 4 are
        // allowed. num_attr then counts the good pairs before it.
        if (!avrc_is_valid_player_attrib_value(attr, val)) return AVRC_STS_BAD_PARAM;
        s.attr_id[s.num_attr] = attr;
        s.attr_value[s.num_attr] = val;
        ++s.num_attr;
      }
      return AVRC_STS_NO_ERROR;
    }
    // These two events carry no value, so the event id alone is a complete response.
    case AVRC_EVT_NOW_PLAYING_CHANGE:
    case AVRC_EVT_AVAL_PLAYERS_CHANGE:
      return AVRC_STS_NO_ERROR;
    case AVRC_EVT_ADDR_PLAYER_CHANGE:
      // Two 16-bit values, player id and then UID counter; if the second is missing the response
      // fails with the player id already written.
      return r.read_be16(&v.addr_player.player_id) && r.read_be16(&v.addr_player.uid_counter)
                 ? AVRC_STS_NO_ERROR
                 : AVRC_STS_INTERNAL_ERR;
    case AVRC_EVT_UIDS_CHANGE:
      return r.read_be16(&v.uid_counter) ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
    case AVRC_EVT_VOLUME_CHANGE:
      return r.read_u8(&v.volume) ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
    default:  // 3, 4, 7 and unknown ids
      return AVRC_STS_BAD_PARAM;
  }
}

// volume(1)
tAVRC_STS avrc_pars_set_volume_rsp(ByteReader &r, size_t param_len, tAVRC_RSP_REC *p_result, AvrcArea &) {
  // The volume byte is stored as received, without masking or a range check.
  return r.read_u8(&p_result->volume.volume) && param_len == 1 ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// the PDU's own status(1)
tAVRC_STS avrc_pars_pdu_status_rsp(ByteReader &r, size_t param_len, tAVRC_RSP_REC *p_result, AvrcArea &) {
  // AVRC_STS_NO_ERROR says no more than that the reply was well formed. The phone's verdict is in
  // pdu_status, which the caller has to look at separately. Both PDUs routed here leave it in
  // addr_player.
  return r.read_u8(&p_result->addr_player.pdu_status) && param_len == 1 ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// One table row: a PDU id and the handler that reads its parameters.
struct tAVRC_RSP_ROUTE {
  uint8_t pdu;
  tAVRC_RSP_PARSER parse;
};

// A PDU without a row here is answered with AVRC_STS_BAD_CMD, so a new vendor-dependent response
// needs both a handler and a row. The order of the rows does not matter as long as the ids are
// distinct.
constexpr tAVRC_RSP_ROUTE kVendorRsp[] = {
    // pdu                                  parser
    {AVRC_PDU_GET_CAPABILITIES,             avrc_pars_get_caps_rsp},
    {AVRC_PDU_LIST_PLAYER_APP_ATTR,         avrc_pars_list_app_attr_rsp},
    {AVRC_PDU_LIST_PLAYER_APP_VALUES,       avrc_pars_list_app_values_rsp},
    {AVRC_PDU_GET_CUR_PLAYER_APP_VALUE,     avrc_pars_get_cur_app_value_rsp},
    {AVRC_PDU_SET_PLAYER_APP_VALUE,         avrc_pars_set_app_value_rsp},
    {AVRC_PDU_GET_ELEMENT_ATTR,             avrc_pars_get_elem_attrs_rsp},
    {AVRC_PDU_GET_PLAY_STATUS,              avrc_pars_get_play_status_rsp},
    {AVRC_PDU_REGISTER_NOTIFICATION,        avrc_pars_notif_rsp},
    {AVRC_PDU_SET_ABSOLUTE_VOLUME,          avrc_pars_set_volume_rsp},
    {AVRC_PDU_SET_ADDRESSED_PLAYER,         avrc_pars_pdu_status_rsp},
    {AVRC_PDU_PLAY_ITEM,                    avrc_pars_pdu_status_rsp},
};

// ---- Browsing responses: each handler reads after the status byte ----

// UID counter(2) items(4) character set(2) depth(1) names: length(2) bytes
tAVRC_STS avrc_pars_set_browsed_player_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &area) {
  tAVRC_SET_BR_PLAYER_RSP &rsp = p_result->br_player;
  uint8_t depth;
  rsp.folder_depth = 0;
  rsp.p_folders = nullptr;
  if (!r.read_be16(&rsp.uid_counter) || !r.read_be32(&rsp.num_items) || !r.read_be16(&rsp.charset_id) ||
      !r.read_u8(&depth))
    return AVRC_STS_INTERNAL_ERR;
  // No folder names follow, so this succeeds without touching the area, even if the caller gave no
  // room.
  if (depth == 0) return AVRC_STS_NO_ERROR;
  // Reserved for the whole depth ahead of the names, so the entries stay one array and the names
  // are packed behind it.
  auto *p_names = area.reserve<avrc_folder_name_entry>(depth, 1);
  if (p_names == nullptr) {
    AVRC_TRACE_ERROR("SET_BROWSED_PLAYER not enough room:len: %u needed for struct: %u",
                     static_cast<unsigned>(area.size()),
                     static_cast<unsigned>(depth * sizeof(avrc_folder_name_entry)));
    return AVRC_STS_INTERNAL_ERR;
  }
  rsp.p_folders = p_names;
  for (uint8_t i = 0; i < depth; ++i) {
    uint16_t len;
    const uint8_t *p_name;
    // Both the length field and the bytes it announces have to be inside the message. A short name
    // ends the parse with folder_depth still at the number of names before it.
    if (!r.read_be16(&len) || !avrc_read_span(r, len, &p_name)) return AVRC_STS_INTERNAL_ERR;
    tAVRC_CUT cut;
    // An exact fit is treated as cut here: with 28 bytes left, a 28-byte name is stored whole, yet
    // the response ends with an error.
    const bool was_cut = avrc_pars_name(p_name, len, true, area, &p_names[i].str_len, &p_names[i].p_str, &cut, i);
    // Raised before the cut is acted on, so the shortened last name is counted as well.
    rsp.folder_depth = static_cast<uint8_t>(i + 1);
    if (was_cut) {
      AVRC_TRACE_ERROR("SET_BROWSED_PLAYER not enough room:[%u] len orig/left: %u/%u, orig depth:%d", cut.index,
                       cut.orig_len, cut.left, depth);
      return AVRC_STS_INTERNAL_ERR;
    }
  }
  return AVRC_STS_NO_ERROR;
}

// player id(2) major type(1) sub type(4) play status(1) features(16)
// character set(2) name length(2) name
tAVRC_LIST_END avrc_pars_player_item(ByteReader &r, avrc_item_record &item, AvrcArea &area, unsigned index,
                                     uint16_t orig_count) {
  tAVRC_ITEM_PLAYER &p = item.u.player;
  uint16_t len;
  const uint8_t *p_name;
  // The fixed part is 2 + 1 + 4 + 1 + 16 + 2 + 2 = 28 bytes, so an item body under 28 bytes is
  // short. The name is stored after all of this has been read, which keeps a short item from using
  // up room.
  if (!r.read_be16(&p.player_id) || !r.read_u8(&p.major_type) || !r.read_be32(&p.sub_type) ||
      !r.read_u8(&p.play_status) || !r.read_bytes(p.features, AVRC_FEATURE_MASK_SIZE) ||
      !r.read_be16(&p.charset_id) || !r.read_be16(&len) || !avrc_read_span(r, len, &p_name))
    return tAVRC_LIST_END::kShort;
  return avrc_pars_item_name(p_name, len, true, area, &p.name_len, &p.p_name, "player", index, orig_count);
}

// folder UID(8) folder type(1) playable(1) character set(2) name length(2)
// name
tAVRC_LIST_END avrc_pars_folder_item(ByteReader &r, avrc_item_record &item, AvrcArea &area, unsigned index,
                                     uint16_t orig_count) {
  tAVRC_ITEM_FOLDER &f = item.u.folder;
  uint8_t playable;
  uint16_t len;
  const uint8_t *p_name;
  // Fourteen bytes (8 + 1 + 1 + 2 + 2) come before the name; a body that ends inside them or
  // inside the name is short.
  if (!r.read_bytes(f.uid, AVRC_UID_SIZE) || !r.read_u8(&f.type) || !r.read_u8(&playable) ||
      !r.read_be16(&f.charset_id) || !r.read_be16(&len) || !avrc_read_span(r, len, &p_name))
    return tAVRC_LIST_END::kShort;
  // Any nonzero byte from the phone becomes 1, so 0x02 also means playable.
  f.playable = playable != 0 ? 1 : 0;
  return avrc_pars_item_name(p_name, len, true, area, &f.name_len, &f.p_name, "folder", index, orig_count);
}

// UID(8) media type(1) character set(2) name length(2) name attribute
// count(1) attribute entries; the entries go right after the name.
tAVRC_LIST_END avrc_pars_media_item(ByteReader &r, avrc_item_record &item, AvrcArea &area, unsigned index,
                                    uint16_t orig_count) {
  tAVRC_ITEM_MEDIA &m = item.u.media;
  uint16_t len;
  const uint8_t *p_name;
  uint8_t count;
  // The attribute list is emptied first because several returns below come before it is filled,
  // and the item may still be counted with just its name.
  m.attr_count = 0;
  m.p_attr_list = nullptr;
  // The attribute count behind the name is read before the name is stored, so a body that stops
  // right after its name is short and leaves the area as it was.
  if (!r.read_bytes(m.uid, AVRC_UID_SIZE) || !r.read_u8(&m.type) || !r.read_be16(&m.charset_id) ||
      !r.read_be16(&len) || !avrc_read_span(r, len, &p_name) || !r.read_u8(&count))
    return tAVRC_LIST_END::kShort;
  // A media name may take all the room left.
  if (avrc_pars_item_name(p_name, len, false, area, &m.name_len, &m.p_name, "media", index, orig_count) ==
      tAVRC_LIST_END::kNoRoom)
    return tAVRC_LIST_END::kNoRoom;
  if (count == 0) return tAVRC_LIST_END::kDone;
  // The number of attributes is known once the item itself is reached, so this array cannot be
  // reserved up front with the item records. It is taken after the item's name and before its
  // attribute texts.
  avrc_attr_entry *p_entries = area.reserve<avrc_attr_entry>(count, 0);
  // Giving up here still leaves a usable item: it has its name and an attr_count of 0, and the
  // caller counts it because the end is kNoRoom.
  if (p_entries == nullptr) {
    AVRC_TRACE_ERROR("GET_FOLDER_ITEMS media not enough room:[%u] attr_count orig/left: %d/%u, orig item count:%d",
                     index, count, static_cast<unsigned>(area.left()), orig_count);
    return tAVRC_LIST_END::kNoRoom;
  }
  m.p_attr_list = p_entries;
  tAVRC_CUT cut;
  // attr_count goes straight into the item, so a cut list keeps what was stored. If the list is
  // short, the end is handed up and the caller does not count this item at all.
  const tAVRC_LIST_END end = avrc_pars_attr_list(r, count, p_entries, area, &m.attr_count, &cut);
  if (end == tAVRC_LIST_END::kNoRoom)
    AVRC_TRACE_ERROR("GET_FOLDER_ITEMS media not enough room:[%u] attr name len orig/left: %u/%u, orig item count:%d",
                     index, cut.orig_len, cut.left, orig_count);
  return end;
}

// UID counter(2) number of items(2) items: type(1) item length(2) body
tAVRC_STS avrc_pars_get_folder_items_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &area) {
  tAVRC_GET_ITEMS_RSP &rsp = p_result->get_items;
  uint16_t number;
  rsp.item_count = 0;
  rsp.p_item_list = nullptr;
  if (!r.read_be16(&rsp.uid_counter) || !r.read_be16(&number)) return AVRC_STS_INTERNAL_ERR;
  // An empty folder is a success and needs no buffer.
  if (number == 0) return AVRC_STS_NO_ERROR;
  // Records that do not all fit leave nothing to walk: too little room.
  auto *p_items = area.reserve<avrc_item_record>(number, 1);
  // All records must fit before a single item is read. In the 32-bit build an 8192-byte buffer
  // takes 204 records of 40 bytes (8160), with 32 bytes left for texts; 205 would need 8200, and
  // the response fails with item_count 0.
  if (p_items == nullptr) {
    AVRC_TRACE_ERROR("GET_FOLDER_ITEMS not enough room:len: %u needed for struct: %u",
                     static_cast<unsigned>(area.size()), static_cast<unsigned>(number * sizeof(avrc_item_record)));
    return AVRC_STS_INTERNAL_ERR;
  }
  rsp.p_item_list = p_items;
  for (uint16_t i = 0; i < number; ++i) {
    uint8_t type;
    uint16_t item_len;
    const uint8_t *p_item;
    // The full item is taken off the outer reader at once, so the next item starts in the right
    // place however much of this one its handler reads. A folder with a 5-byte name needs 14 + 5 =
    // 19 bytes: a length of 21 leaves two ignored, one of 18 makes the item short even if more
    // items follow.
    if (!r.read_u8(&type) || !r.read_be16(&item_len) || !avrc_read_span(r, item_len, &p_item))
      return AVRC_STS_INTERNAL_ERR;
    AVRC_TRACE_DEBUG("[%u] type:%d len left:%u", i, type, static_cast<unsigned>(r.remaining()));
    // The body is read inside its own length; the walk moves on by it.
    ByteReader body(p_item, item_len);
    avrc_item_record &item = p_items[i];
    // The type has to be stored for every item, as it tells the reader which part of u was filled.
    // For a type not handled below, u is not written here and must not be read.
    item.item_type = type;
    tAVRC_LIST_END end = tAVRC_LIST_END::kDone;
    switch (type) {
      case AVRC_ITEM_PLAYER:
        end = avrc_pars_player_item(body, item, area, i, number);
        break;
      case AVRC_ITEM_FOLDER:
        end = avrc_pars_folder_item(body, item, area, i, number);
        break;
      case AVRC_ITEM_MEDIA:
        end = avrc_pars_media_item(body, item, area, i, number);
        break;
      default:  // only the type is kept
        break;
    }
    // This check has to precede the count: a short item's record is incomplete, so item_count
    // stays at the items before it.
    if (end == tAVRC_LIST_END::kShort) return AVRC_STS_INTERNAL_ERR;
    // Raised before the kNoRoom return, so an item whose text was cut is still handed over. The
    // caller sees an error status together with the items that were stored.
    rsp.item_count = static_cast<uint16_t>(i + 1);
    if (end == tAVRC_LIST_END::kNoRoom) return AVRC_STS_INTERNAL_ERR;
  }
  return AVRC_STS_NO_ERROR;
}

// number of items(4)
tAVRC_STS avrc_pars_change_path_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &) {
  // Bytes after the four of the number are ignored; the length is not compared as it is for the
  // fixed-size vendor-dependent replies.
  return r.read_be32(&p_result->chg_path.num_items) ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// number(1) entries: attribute id(4) character set(2) length(2) text
tAVRC_STS avrc_pars_get_item_attrs_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &area) {
  tAVRC_GET_ATTRS_RSP &rsp = p_result->get_attrs;
  uint8_t number = 0;
  rsp.attr_count = 0;
  rsp.p_attr_list = nullptr;
  if (!r.read_u8(&number)) return AVRC_STS_INTERNAL_ERR;
  // No attributes is a valid answer and returns before the area is asked for room.
  if (number == 0) return AVRC_STS_NO_ERROR;
  avrc_attr_entry *p_entries = area.reserve<avrc_attr_entry>(number, 1);
  if (p_entries == nullptr) {
    AVRC_TRACE_ERROR("GET_ITEM_ATTRIBUTES not enough room:len: %u needed for struct: %u",
                     static_cast<unsigned>(area.size()), static_cast<unsigned>(number * sizeof(avrc_attr_entry)));
    return AVRC_STS_INTERNAL_ERR;
  }
  rsp.p_attr_list = p_entries;
  tAVRC_CUT cut;
  // Entries are filled as for GET_ELEMENT_ATTR. A cut or short list gives the same status, but the
  // trace line is written for a cut one alone; attr_count tells how many entries can be used.
  switch (avrc_pars_attr_list(r, number, p_entries, area, &rsp.attr_count, &cut)) {
    case tAVRC_LIST_END::kDone:
      return AVRC_STS_NO_ERROR;
    case tAVRC_LIST_END::kNoRoom:
      AVRC_TRACE_ERROR("GET_ITEM_ATTRIBUTES not enough room:[%u] len orig/left: %u/%u, orig attr_count:%d",
                       cut.index, cut.orig_len, cut.left, number);
      return AVRC_STS_INTERNAL_ERR;
    case tAVRC_LIST_END::kShort:
      break;
  }
  return AVRC_STS_INTERNAL_ERR;
}

// UID counter(2) number of items(4)
tAVRC_STS avrc_pars_uid_items_rsp(ByteReader &r, size_t, tAVRC_RSP_REC *p_result, AvrcArea &) {
  tAVRC_UID_ITEMS_RSP &rsp = p_result->uid_items;
  // If the item number is missing, the response fails with uid_counter already written.
  return r.read_be16(&rsp.uid_counter) && r.read_be32(&rsp.num_items) ? AVRC_STS_NO_ERROR : AVRC_STS_INTERNAL_ERR;
}

// Kept apart from kVendorRsp because these handlers start after the status byte. A
// vendor-dependent PDU arriving as a browsing message finds no row here and gets AVRC_STS_BAD_CMD.
constexpr tAVRC_RSP_ROUTE kBrowsingRsp[] = {
    // pdu                                  parser
    {AVRC_PDU_SET_BROWSED_PLAYER,           avrc_pars_set_browsed_player_rsp},
    {AVRC_PDU_GET_FOLDER_ITEMS,             avrc_pars_get_folder_items_rsp},
    {AVRC_PDU_CHANGE_PATH,                  avrc_pars_change_path_rsp},
    {AVRC_PDU_GET_ITEM_ATTRIBUTES,          avrc_pars_get_item_attrs_rsp},
    {AVRC_PDU_UID_COUNTER_ITEMS,            avrc_pars_uid_items_rsp},
};

// The table's size is deduced from the argument, so both tables share this search without an end
// marker. Null means that the PDU has no row, and callers must test for it before the call.
template <size_t N>
tAVRC_RSP_PARSER avrc_rsp_parser(const tAVRC_RSP_ROUTE (&table)[N], uint8_t pdu) {
  for (const tAVRC_RSP_ROUTE &route : table)
    if (route.pdu == pdu) return route.parse;
  return nullptr;
}

// pdu(1) packet type(1) parameter length(2) parameters
tAVRC_STS avrc_pars_vendor_rsp(const tAVRC_MSG_VENDOR *p_msg, tAVRC_RSP_REC *p_result, uint8_t *p_buf,
                               uint16_t buf_len) {
  ByteReader msg(p_msg->p_vendor_data, p_msg->vendor_len);
  uint8_t pdu, packet_type;
  uint16_t param_len;
  if (!msg.read_u8(&pdu)) return AVRC_STS_INTERNAL_ERR;
  // Stored as soon as it is known, so the record names the PDU even when the rest of the message
  // is refused.
  p_result->rsp.pdu = pdu;
  // The packet type is read just to step over it; fragments are not joined here, so the parameters
  // have to be complete in this message.
  if (!msg.read_u8(&packet_type) || !msg.read_be16(&param_len)) return AVRC_STS_INTERNAL_ERR;
  AVRC_TRACE_DEBUG("avrc_pars_vendor_rsp() ctype:0x%x pdu:0x%x, len:%d/0x%x", p_msg->hdr.ctype, pdu, param_len,
                   param_len);
  // A length beyond the received bytes is refused, a smaller one is allowed. With vendor_len 13
  // there are 9 bytes after the 4-byte header: a param_len of 9 passes and 10 fails.
  if (param_len > msg.remaining()) {
    AVRC_TRACE_ERROR("avrc_pars_vendor_rsp() parameter length %d > %u received", param_len,
                     static_cast<unsigned>(msg.remaining()));
    return AVRC_STS_INTERNAL_ERR;
  }
  // The handlers get a reader that ends at param_len, so bytes behind the parameters cannot be
  // taken for fields.
  ByteReader r(msg.ptr(), param_len);
  const uint8_t code = p_msg->hdr.ctype;
  // A refusal carries the phone's status in place of the PDU's parameters, so it must not reach a
  // handler. Being tested before the table lookup, it returns that status even for a PDU without a
  // row.
  if (code == AVRC_RSP_NOT_IMPL || code == AVRC_RSP_REJ || code == AVRC_RSP_IN_TRANS) {
    uint8_t peer_status;
    return r.read_u8(&peer_status) ? peer_status : AVRC_STS_INTERNAL_ERR;
  }
  const tAVRC_RSP_PARSER parse = avrc_rsp_parser(kVendorRsp, pdu);
  if (parse == nullptr) return AVRC_STS_BAD_CMD;
  // The area lies over the caller's buffer, and the record's pointers lead into it, so the buffer
  // has to stay unchanged for as long as the record is used.
  AvrcArea area(p_buf, buf_len);
  return parse(r, param_len, p_result, area);
}

// pdu(1) parameter length(2) parameters: status(1) ...
tAVRC_STS avrc_pars_browsing_rsp(const tAVRC_MSG_BROWSE *p_msg, tAVRC_RSP_REC *p_result, uint8_t *p_buf,
                                 uint16_t buf_len) {
  ByteReader msg(p_msg->p_browse_data, p_msg->browse_len);
  uint8_t pdu, status = 0;
  uint16_t param_len;
  if (!msg.read_u8(&pdu)) return AVRC_STS_INTERNAL_ERR;
  p_result->rsp.pdu = pdu;
  // Refusing a length of 0 guarantees that a status byte is there, which is why the result of
  // reading it below is not checked.
  if (!msg.read_be16(&param_len) || param_len > msg.remaining() || param_len == 0) {
    AVRC_TRACE_ERROR("avrc_pars_browsing_rsp() pdu:0x%x without its header and status (%d bytes)", pdu,
                     p_msg->browse_len);
    return AVRC_STS_INTERNAL_ERR;
  }
  ByteReader r(msg.ptr(), param_len);
  r.read_u8(&status);
  AVRC_TRACE_DEBUG("avrc_pars_browsing_rsp() pdu:0x%x, len:%d/0x%x, status:0x%x", pdu, param_len, param_len, status);
  // A failed request carries no body to parse, so the phone's own status goes back to the caller
  // before the PDU is looked up.
  if (status != AVRC_STS_NO_ERROR) return status;
  const tAVRC_RSP_PARSER parse = avrc_rsp_parser(kBrowsingRsp, pdu);
  if (parse == nullptr) return AVRC_STS_BAD_CMD;
  AvrcArea area(p_buf, buf_len);
  // param_len still includes the status byte that has been read, so a handler here that wants an
  // exact length must allow for that one byte.
  return parse(r, param_len, p_result, area);
}

}  // namespace

// Passes both parsers to avrc_pars_msg with the record they fill. An error status does not mean an
// empty record: lists keep the entries stored before the error, and their counts say how many.
extern "C" tAVRC_STS AVRC_ParsResponse(const tAVRC_MSG_REC *p_msg, tAVRC_RSP_REC *p_result, uint8_t *p_buf,
                                       uint16_t buf_len) {
  if (p_msg == nullptr || p_result == nullptr) return AVRC_STS_INTERNAL_ERR;
  return avrc_pars_msg(p_msg, p_result, &p_result->rsp, avrc_pars_vendor_rsp, avrc_pars_browsing_rsp, p_buf, buf_len,
                       "AVRC_ParsResponse");
}
