// AVRCP answers of the target direction, built from a response record: a
// rejection carrying a status, or the PDU's parameters. Lists are appended
// to what a given packet already holds; every entry is written whole or not
// at all, within the buffer the packet has.
#include <cstring>

#include "avrc_int.h"
#include "byte_cursor.h"
#include "gki.h"

namespace {

using qx::ByteWriter;

// Writes the answer to a command into a packet that the caller supplies or that is allocated here.
// AVRC_BldResponse settles the message kind, then branches on the record's status: an error goes
// to avrc_bld_rejected_rsp, success to avrc_bld_rsp_body, which picks a builder by PDU. Fixed
// parameters are written between avrc_bld_body_open and avrc_bld_body_close. Lists go through
// open, fits, put, counted and close, with tAVRC_LIST carrying the position between the steps. A
// list packet can be passed in again for more entries, because its own length and count fields
// tell where it stopped.
constexpr uint32_t kRspBufLine = 814;  // the allocation's line in the buffer debug record
// The count travels in one byte, so a 256th entry would wrap it to 0; avrc_bld_list_fits stops
// before that.
constexpr uint8_t kMaxListCount = 0xFF;

uint8_t *avrc_pdu_of(BT_HDR *p_pkt) { return p_pkt->data + p_pkt->offset; }

// ---- Fixed bodies: pdu(1) packet type(1) parameter length(2) parameters ----

struct tAVRC_BODY {
  BT_HDR *p_pkt;
  uint8_t *p;   // the PDU
  size_t room;  // from the PDU to the buffer's end
  ByteWriter w;  // the parameters
};

// Only places the writer behind the header gap. The header bytes and the packet length stay
// untouched until avrc_bld_body_close, so a builder may give up in between by simply returning.
tAVRC_BODY avrc_bld_body_open(BT_HDR *p_pkt) {
  uint8_t *p = avrc_pdu_of(p_pkt);
  const size_t room = avrc_pkt_room(p_pkt);
  // Without room for the header the writer gets no buffer at all, which avoids an unsigned wrap in
  // the size; avrc_bld_body_close tests the room again and reports the error.
  const bool has_hdr = room >= AVRC_VENDOR_HDR_SIZE;
  return {p_pkt, p, room, ByteWriter(has_hdr ? p + AVRC_VENDOR_HDR_SIZE : nullptr,
                                     has_hdr ? room - AVRC_VENDOR_HDR_SIZE : 0)};
}

// Puts the header before the parameters written; AVRC_STS_INTERNAL_ERR when
// the buffer could not take them.
tAVRC_STS avrc_bld_body_close(tAVRC_BODY &b, uint8_t pdu) {
  // The one place where overruns are noticed: the builders ignore the result of their writes and
  // rely on this check.
  if (b.room < AVRC_VENDOR_HDR_SIZE || !b.w.ok()) return AVRC_STS_INTERNAL_ERR;
  // The play status answer writes 4 + 4 + 1 = 9 bytes, so the length field is 9 and the packet
  // length 13.
  const size_t param_len = static_cast<size_t>(b.w.ptr() - (b.p + AVRC_VENDOR_HDR_SIZE));
  ByteWriter h(b.p, AVRC_VENDOR_HDR_SIZE);
  h.write_u8(pdu);
  h.write_u8(AVRC_PKT_SINGLE);
  h.write_be16(static_cast<uint16_t>(param_len));
  b.p_pkt->len = static_cast<uint16_t>(AVRC_VENDOR_HDR_SIZE + param_len);
  return AVRC_STS_NO_ERROR;
}

// ---- List bodies: head bytes, a count, then entries; appendable ----

struct tAVRC_LIST {
  BT_HDR *p_pkt;
  uint8_t *p;        // the PDU
  // Points into the packet, so counting an entry changes the message directly.
  uint8_t *p_count;  // the count byte among the parameters
  // Includes the header, which makes it the offset where the next entry goes.
  size_t used;       // bytes of the PDU so far
  size_t room;       // from the PDU to the buffer's end
  // Starts at 0 on each open, while the count byte in the packet also covers entries from earlier
  // calls.
  uint8_t written;   // entries this call wrote
};

// A packet without parameters gets the head bytes and a count of 0; one
// that holds parameters keeps them, and its count goes on from where it is.
bool avrc_bld_list_open(BT_HDR *p_pkt, uint8_t pdu, const uint8_t *p_head, size_t head_len, tAVRC_LIST *l) {
  uint8_t *p = avrc_pdu_of(p_pkt);
  const size_t room = avrc_pkt_room(p_pkt);
  // The extra 1 is the count byte; even an empty list needs it.
  if (room < AVRC_VENDOR_HDR_SIZE + head_len + 1) return false;
  // The length field already in the packet decides between starting and continuing, so it must be
  // set before a packet gets here, to 0 for a new one. A packet with a capability id, a count of 2
  // and two company ids has a length of 1 + 1 + 6 = 8: the next entry goes to offset 4 + 8 = 12
  // and the count byte is at offset 5.
  size_t param_len = static_cast<size_t>((p[2] << 8) | p[3]);
  if (param_len == 0) {
    p[0] = pdu;
    p[1] = AVRC_PKT_SINGLE;
    // p_head is null for lists without head bytes, and memcpy must not be given a null pointer
    // even for a length of 0.
    if (head_len != 0) memcpy(p + AVRC_VENDOR_HDR_SIZE, p_head, head_len);
    p[AVRC_VENDOR_HDR_SIZE + head_len] = 0;
    param_len = head_len + 1;
  } else if (param_len < head_len + 1 || AVRC_VENDOR_HDR_SIZE + param_len > room) {
    // A stored length that misses the count byte or runs past the buffer cannot be continued.
    // Refusing it also keeps used within room, which the subtraction in avrc_bld_list_fits depends
    // on.
    return false;
  }
  *l = {p_pkt, p, p + AVRC_VENDOR_HDR_SIZE + head_len, AVRC_VENDOR_HDR_SIZE + param_len, room, 0};
  return true;
}

// Room for one more entry of `len` bytes, and for one more in the count.
bool avrc_bld_list_fits(const tAVRC_LIST &l, size_t len) { return *l.p_count < kMaxListCount && l.room - l.used >= len; }

// Does no bounds check of its own: avrc_bld_list_fits must have accepted the whole entry first.
void avrc_bld_list_put(tAVRC_LIST &l, const uint8_t *src, size_t len) {
  // An entry without text arrives with a null src and a length of 0, which memcpy must not see.
  if (len != 0) memcpy(l.p + l.used, src, len);
  l.used += len;
}

// Kept apart from avrc_bld_list_put because a text entry takes two puts, head and text, but counts
// once.
void avrc_bld_list_counted(tAVRC_LIST &l) {
  ++*l.p_count;
  ++l.written;
}

// Needed on every way out after a successful open, running out of room included; otherwise the
// header would not cover the entries already appended.
void avrc_bld_list_close(tAVRC_LIST &l) {
  const size_t param_len = l.used - AVRC_VENDOR_HDR_SIZE;
  // The length is stored high byte first, as avrc_bld_list_open reads it back: 300 becomes 0x01
  // 0x2C.
  l.p[2] = static_cast<uint8_t>(param_len >> 8);
  l.p[3] = static_cast<uint8_t>(param_len);
  l.p_pkt->len = static_cast<uint16_t>(l.used);
}

// Entries of fixed size: each entry's bytes, appended while they fit. On the
// first that does not, *p_count becomes the entries written and the status
// AVRC_STS_INTERNAL_ERR.
template <typename Entry>
tAVRC_STS avrc_bld_fixed_list(BT_HDR *p_pkt, uint8_t pdu, const uint8_t *p_head, size_t head_len, uint8_t *p_count,
                              size_t n, Entry entry) {
  tAVRC_LIST l;
  if (!avrc_bld_list_open(p_pkt, pdu, p_head, head_len, &l)) return AVRC_STS_INTERNAL_ERR;
  tAVRC_STS status = AVRC_STS_NO_ERROR;
  for (size_t i = 0; i < n; ++i) {
    // An entry callback may fill at most these 4 bytes; the longest one here uses 3.
    uint8_t bytes[4];
    const size_t len = entry(i, bytes);  // 0: skipped
    // A skipped entry takes no room and is not counted, so the list stays dense.
    if (len == 0) continue;
    if (!avrc_bld_list_fits(l, len)) {
      AVRC_TRACE_ERROR("AVRC_BldResponse pdu:0x%x out of room after %d entries", pdu, l.written);
      *p_count = l.written;
      status = AVRC_STS_INTERNAL_ERR;
      break;
    }
    avrc_bld_list_put(l, bytes, len);
    avrc_bld_list_counted(l);
  }
  // Also reached after the break, so the entries that did fit remain a well-formed list in the
  // caller's packet despite the error status.
  avrc_bld_list_close(l);
  return status;
}

// capability id(1) count(1) company ids(3 each) | event ids(1 each)
tAVRC_STS avrc_bld_get_capability_rsp(tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  tAVRC_GET_CAPS_RSP &rsp = p_rsp->get_caps;
  AVRC_TRACE_API("avrc_bld_get_capability_rsp");
  const uint8_t id = rsp.capability_id;
  if (id != AVRC_CAP_COMPANY_ID && id != AVRC_CAP_EVENTS_SUPPORTED) {
    AVRC_TRACE_ERROR("avrc_bld_get_capability_rsp bad parameter. p_rsp: %x", id);
    return AVRC_STS_BAD_PARAM;
  }
  if (id == AVRC_CAP_COMPANY_ID) {
    // Caps the index at the table's limit, whatever count the record claims.
    const size_t n = rsp.count < AVRC_CAP_MAX_NUM_COMP_ID ? rsp.count : AVRC_CAP_MAX_NUM_COMP_ID;
    // The count is handed over twice on purpose: n is the fixed loop limit, while the pointer lets
    // the list function report how many entries went in when room runs out.
    return avrc_bld_fixed_list(p_pkt, rsp.pdu, &id, 1, &rsp.count, n, [&rsp](size_t i, uint8_t *b) -> size_t {
      const uint32_t company = rsp.param.company_id[i];
      // Only the low 24 bits are sent, high byte first: 0x123456 becomes 12 34 56.
      b[0] = static_cast<uint8_t>(company >> 16);
      b[1] = static_cast<uint8_t>(company >> 8);
      b[2] = static_cast<uint8_t>(company);
      return 3;
    });
  }
  const size_t n = rsp.count < AVRC_CAP_MAX_NUM_EVT_ID ? rsp.count : AVRC_CAP_MAX_NUM_EVT_ID;
  return avrc_bld_fixed_list(p_pkt, rsp.pdu, &id, 1, &rsp.count, n, [&rsp](size_t i, uint8_t *b) -> size_t {
    const uint8_t event = rsp.param.event_id[i];
    // An event id out of range is dropped from the list without failing the answer.
    if (event < AVRC_EVT_PLAY_STATUS_CHANGE || event > AVRC_NUM_NOTIF_EVENTS) return 0;
    b[0] = event;
    return 1;
  });
}

// number(1) attribute ids(1 each)
tAVRC_STS avrc_bld_list_app_settings_attr_rsp(tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  tAVRC_LIST_APP_ATTR_RSP &rsp = p_rsp->list_app_attr;
  AVRC_TRACE_API("avrc_bld_list_app_settings_attr_rsp");
  const size_t n = rsp.num_attr < AVRC_MAX_APP_ATTR_SIZE ? rsp.num_attr : AVRC_MAX_APP_ATTR_SIZE;
  return avrc_bld_fixed_list(p_pkt, rsp.pdu, nullptr, 0, &rsp.num_attr, n, [&rsp](size_t i, uint8_t *b) -> size_t {
    // An attribute id that is not valid is skipped, so the count sent can be lower than num_attr.
    if (!AVRC_IsValidPlayerAttr(rsp.attrs[i])) return 0;
    b[0] = rsp.attrs[i];
    return 1;
  });
}

// number(1) values(1 each)
tAVRC_STS avrc_bld_list_app_settings_values_rsp(tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  tAVRC_LIST_APP_VALUES_RSP &rsp = p_rsp->list_app_values;
  AVRC_TRACE_API("avrc_bld_list_app_settings_values_rsp");
  const size_t n = rsp.num_val < AVRC_MAX_APP_ATTR_SIZE ? rsp.num_val : AVRC_MAX_APP_ATTR_SIZE;
  return avrc_bld_fixed_list(p_pkt, rsp.pdu, nullptr, 0, &rsp.num_val, n, [&rsp](size_t i, uint8_t *b) -> size_t {
    // Values are copied as given; this callback never returns 0, so none is skipped.
    b[0] = rsp.vals[i];
    return 1;
  });
}

// number(1) pairs: attribute id(1) value(1)
tAVRC_STS avrc_bld_get_cur_app_setting_value_rsp(tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  tAVRC_GET_CUR_APP_VALUE_RSP &rsp = p_rsp->get_cur_app_val;
  AVRC_TRACE_API("avrc_bld_get_cur_app_setting_value_rsp");
  if (rsp.p_vals == nullptr) {
    AVRC_TRACE_ERROR("avrc_bld_get_cur_app_setting_value_rsp NULL parameter");
    return AVRC_STS_BAD_PARAM;
  }
  // No cap applies here, since the pairs are reached through a pointer: p_vals must hold num_val
  // entries.
  return avrc_bld_fixed_list(p_pkt, rsp.pdu, nullptr, 0, &rsp.num_val, rsp.num_val,
                             [&rsp](size_t i, uint8_t *b) -> size_t {
                               const tAVRC_APP_SETTING &s = rsp.p_vals[i];
                               // The value is checked against its attribute; a pair that fails is
                               // left out as a whole.
                               if (!avrc_is_valid_player_attrib_value(s.attr_id, s.attr_val)) return 0;
                               b[0] = s.attr_id;
                               b[1] = s.attr_val;
                               return 2;
                             });
}

// number(1) entries: attribute id(4) character set(2) length(2) text
tAVRC_STS avrc_bld_get_elem_attrs_rsp(tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  tAVRC_GET_ELEM_ATTRS_RSP &rsp = p_rsp->get_elem_attrs;
  AVRC_TRACE_API("avrc_bld_get_elem_attrs_rsp");
  if (rsp.p_attrs == nullptr) {
    AVRC_TRACE_ERROR("avrc_bld_get_elem_attrs_rsp NULL parameter");
    return AVRC_STS_BAD_PARAM;
  }
  tAVRC_LIST l;
  if (!avrc_bld_list_open(p_pkt, rsp.pdu, nullptr, 0, &l)) return AVRC_STS_INTERNAL_ERR;
  tAVRC_STS status = AVRC_STS_NO_ERROR;
  for (uint8_t i = 0; i < rsp.num_attr; ++i) {
    const avrc_attr_entry &e = rsp.p_attrs[i];
    if (e.attr_id < AVRC_MEDIA_ATTR_ID_TITLE || e.attr_id > AVRC_MEDIA_ATTR_ID_PLAYING_TIME) {
      AVRC_TRACE_ERROR("avrc_bld_get_elem_attrs_rsp invalid attr id[%d]: %u", i, static_cast<unsigned>(e.attr_id));
      continue;
    }
    // A null string is sent as an entry with length 0, so the attribute still shows up in the
    // answer. avrc_bld_app_setting_text_rsp skips such entries instead.
    const uint16_t str_len = e.p_str != nullptr ? e.str_len : 0;
    // Head and text are tested together, so an entry is never cut: a text of 5 bytes needs 8 + 5 =
    // 13 bytes free.
    if (!avrc_bld_list_fits(l, 8u + str_len)) {
      AVRC_TRACE_ERROR("avrc_bld_get_elem_attrs_rsp out of room (str_len:%d, left:%u)", str_len,
                       static_cast<unsigned>(l.room - l.used));
      // Tells the caller how many entries this call wrote. Entries skipped for a bad id are not in
      // that number, nor are those already in the packet.
      rsp.num_attr = l.written;
      status = AVRC_STS_INTERNAL_ERR;
      break;
    }
    uint8_t head[8];
    ByteWriter h(head, sizeof(head));
    h.write_be32(e.attr_id);
    h.write_be16(e.charset_id);
    h.write_be16(str_len);
    avrc_bld_list_put(l, head, sizeof(head));
    avrc_bld_list_put(l, e.p_str, str_len);
    avrc_bld_list_counted(l);
  }
  avrc_bld_list_close(l);
  return status;
}

// (no parameters)
tAVRC_STS avrc_bld_no_param_rsp(const char *name, tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  AVRC_TRACE_API("%s", name);
  // Opening and closing with nothing in between yields a bare header: length field 0, packet
  // length 4.
  tAVRC_BODY b = avrc_bld_body_open(p_pkt);
  return avrc_bld_body_close(b, p_rsp->rsp.pdu);
}

// song length(4) song position(4) play status(1)
tAVRC_STS avrc_bld_get_play_status_rsp(tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  const tAVRC_GET_PLAY_STATUS_RSP &rsp = p_rsp->get_play_status;
  AVRC_TRACE_API("avrc_bld_get_play_status_rsp");
  tAVRC_BODY b = avrc_bld_body_open(p_pkt);
  b.w.write_be32(rsp.song_len);
  b.w.write_be32(rsp.song_pos);
  b.w.write_u8(rsp.play_status);
  return avrc_bld_body_close(b, rsp.pdu);
}

// event id(1) value (by event)
tAVRC_STS avrc_bld_notify_rsp(tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  const tAVRC_REG_NOTIF_RSP &rsp = p_rsp->reg_notif;
  const tAVRC_NOTIF_RSP_PARAM &v = rsp.param;
  AVRC_TRACE_API("avrc_bld_notify_rsp event_id:%d", rsp.event_id);
  tAVRC_BODY b = avrc_bld_body_open(p_pkt);
  // Written before the value is checked. That does no harm, because the error returns below leave
  // out avrc_bld_body_close and with it the header and packet length.
  b.w.write_u8(rsp.event_id);
  switch (rsp.event_id) {
    case AVRC_EVT_PLAY_STATUS_CHANGE:
      // The valid states are a range from 0 plus one separate error value, so a single upper bound
      // is not enough.
      if (v.play_status > AVRC_PLAYSTATE_REV_SEEK && v.play_status != AVRC_PLAYSTATE_ERROR) {
        AVRC_TRACE_ERROR("avrc_bld_notify_rsp bad play state");
        return AVRC_STS_BAD_PARAM;
      }
      b.w.write_u8(v.play_status);
      break;
    case AVRC_EVT_TRACK_CHANGE:
      b.w.write_bytes(v.track, AVRC_UID_SIZE);
      break;
    case AVRC_EVT_TRACK_REACHED_END:
    case AVRC_EVT_TRACK_REACHED_START:
      // These events have no value: the parameters are the event id alone, 1 byte.
      break;
    case AVRC_EVT_PLAY_POS_CHANGED:
      b.w.write_be32(v.play_pos);
      break;
    case AVRC_EVT_BATTERY_STATUS_CHANGE:
      if (v.battery_status > AVRC_BATTERY_STATUS_FULL_CHARGE) {
        AVRC_TRACE_ERROR("avrc_bld_notify_rsp bad battery status");
        return AVRC_STS_BAD_PARAM;
      }
      b.w.write_u8(v.battery_status);
      break;
    case AVRC_EVT_SYSTEM_STATUS_CHANGE:
      if (v.system_status > AVRC_SYSTEMSTATUS_UNPLUGGED) {
        AVRC_TRACE_ERROR("avrc_bld_notify_rsp bad system status");
        return AVRC_STS_BAD_PARAM;
      }
      b.w.write_u8(v.system_status);
      break;
    case AVRC_EVT_APP_SETTING_CHANGE: {
      const tAVRC_PLAYER_APP_PARAM &s = v.player_setting;
      const uint8_t number = s.num_attr < AVRC_MAX_APP_SETTINGS ? s.num_attr : AVRC_MAX_APP_SETTINGS;
      // An empty list of settings is an error here, unlike in the list answers, which may go out
      // with a count of 0.
      bool ok = number != 0;
      // Checks every pair before the first is written; one bad pair rejects the whole notification
      // instead of being skipped.
      for (uint8_t i = 0; i < number && ok; ++i) ok = avrc_is_valid_player_attrib_value(s.attr_id[i], s.attr_value[i]);
      if (!ok) {
        AVRC_TRACE_ERROR("avrc_bld_notify_rsp bad player app seeting attribute or value");
        return AVRC_STS_BAD_PARAM;
      }
      // The capped number is sent, not num_attr, so it matches the pairs that follow. Two settings
      // give 1 + 1 + 4 = 6 parameter bytes with the event id.
      b.w.write_u8(number);
      for (uint8_t i = 0; i < number; ++i) {
        b.w.write_u8(s.attr_id[i]);
        b.w.write_u8(s.attr_value[i]);
      }
      break;
    }
    case AVRC_EVT_VOLUME_CHANGE:
      b.w.write_u8(v.volume & 0x7F);
      break;
    default:
      AVRC_TRACE_ERROR("avrc_bld_notify_rsp unknown event_id");
      return AVRC_STS_BAD_PARAM;
  }
  return avrc_bld_body_close(b, rsp.pdu);
}

// volume(1), 7 bits
tAVRC_STS avrc_bld_set_abs_volume_rsp(tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  const tAVRC_SET_VOLUME_RSP &rsp = p_rsp->volume;
  AVRC_TRACE_API("avrc_bld_set_abs_volume_rsp volume:%d, sts:%d", rsp.volume, rsp.status);
  tAVRC_BODY b = avrc_bld_body_open(p_pkt);
  // The top bit is cleared as in the volume command; the trace above still shows the unmasked
  // value.
  b.w.write_u8(rsp.volume & 0x7F);
  return avrc_bld_body_close(b, rsp.pdu);
}

// The parameters a rejection carries: its status. Vendor-dependent:
// pdu(1) packet type(1) length(2) status(1); browsing: pdu(1) length(2)
// status(1); pass-through: the navigation id it answers.
tAVRC_STS avrc_bld_rejected_rsp(const tAVRC_RSP &rsp, BT_HDR *p_pkt) {
  AVRC_TRACE_API("avrc_bld_rejected_rsp: status=%d, pdu:x%x", rsp.status, rsp.pdu);
  // The layout follows the packet's event, not the opcode in the record, so a packet supplied by
  // the caller decides how the rejection looks.
  switch (p_pkt->event) {
    case AVRC_OP_PASS_THRU:
      // Every failure becomes AVRC_STS_INTERNAL_ERR, including the AVRC_STS_BAD_PARAM returned for
      // a navigation id out of range.
      return avrc_bld_group_navigation_rsp(rsp.pdu, p_pkt) == AVRC_STS_NO_ERROR ? AVRC_STS_NO_ERROR
                                                                                  : AVRC_STS_INTERNAL_ERR;
    case AVRC_OP_BROWSE: {
      // Written by hand because avrc_bld_body_open leaves a gap for the vendor header, which is
      // one byte longer.
      ByteWriter w(avrc_pdu_of(p_pkt), avrc_pkt_room(p_pkt));
      w.write_u8(rsp.pdu);
      // The length field covers the status byte only; with the 3 header bytes the packet comes to
      // 4.
      w.write_be16(1);
      w.write_u8(rsp.status);
      if (!w.ok()) return AVRC_STS_INTERNAL_ERR;
      p_pkt->len = AVRC_BROWSE_HDR_SIZE + 1;
      return AVRC_STS_NO_ERROR;
    }
    default: {
      tAVRC_BODY b = avrc_bld_body_open(p_pkt);
      b.w.write_u8(rsp.status);
      return avrc_bld_body_close(b, rsp.pdu);
    }
  }
}

// Reached only when the record's status is AVRC_STS_NO_ERROR. The status returned from here tells
// whether the answer could be built, and is not part of the message.
tAVRC_STS avrc_bld_rsp_body(tAVRC_RSP_REC *p_rsp, BT_HDR *p_pkt) {
  switch (p_rsp->rsp.pdu) {
    case AVRC_PDU_NEXT_GROUP:
    case AVRC_PDU_PREV_GROUP:
      return avrc_bld_group_navigation_rsp(p_rsp->rsp.pdu, p_pkt);
    case AVRC_PDU_GET_CAPABILITIES:
      return avrc_bld_get_capability_rsp(p_rsp, p_pkt);
    case AVRC_PDU_LIST_PLAYER_APP_ATTR:
      return avrc_bld_list_app_settings_attr_rsp(p_rsp, p_pkt);
    case AVRC_PDU_LIST_PLAYER_APP_VALUES:
      return avrc_bld_list_app_settings_values_rsp(p_rsp, p_pkt);
    case AVRC_PDU_GET_CUR_PLAYER_APP_VALUE:
      return avrc_bld_get_cur_app_setting_value_rsp(p_rsp, p_pkt);
    case AVRC_PDU_SET_PLAYER_APP_VALUE:
      // The name only feeds the trace; the PDU in the header is taken from the record.
      return avrc_bld_no_param_rsp("avrc_bld_set_app_setting_value_rsp", p_rsp, p_pkt);
    case AVRC_PDU_GET_PLAYER_APP_ATTR_TEXT:
    case AVRC_PDU_GET_PLAYER_APP_VALUE_TEXT:
      // Both text answers have the same layout and read the same member of the record; the PDU
      // stored there tells them apart in the header.
      return avrc_bld_app_setting_text_rsp(&p_rsp->get_app_attr_txt, p_pkt);
    case AVRC_PDU_INFORM_DISPLAY_CHARSET:
      return avrc_bld_no_param_rsp("avrc_bld_inform_charset_rsp", p_rsp, p_pkt);
    case AVRC_PDU_INFORM_BATTERY_STAT_OF_CT:
      return avrc_bld_no_param_rsp("avrc_bld_inform_battery_status_rsp", p_rsp, p_pkt);
    case AVRC_PDU_GET_ELEMENT_ATTR:
      return avrc_bld_get_elem_attrs_rsp(p_rsp, p_pkt);
    case AVRC_PDU_GET_PLAY_STATUS:
      return avrc_bld_get_play_status_rsp(p_rsp, p_pkt);
    case AVRC_PDU_REGISTER_NOTIFICATION:
      return avrc_bld_notify_rsp(p_rsp, p_pkt);
    case AVRC_PDU_REQUEST_CONTINUATION_RSP:
    case AVRC_PDU_ABORT_CONTINUATION_RSP:
      return avrc_bld_no_param_rsp("avrc_bld_next_rsp", p_rsp, p_pkt);
    case AVRC_PDU_SET_ABSOLUTE_VOLUME:
      return avrc_bld_set_abs_volume_rsp(p_rsp, p_pkt);
    default:  // nothing beyond the header
      return AVRC_STS_NO_ERROR;
  }
}

}  // namespace

// number(1) entries: attribute or value id(1) character set(2) length(1) text
extern "C" tAVRC_STS avrc_bld_app_setting_text_rsp(tAVRC_GET_APP_ATTR_TXT_RSP *p_rsp, BT_HDR *p_pkt) {
  AVRC_TRACE_API("avrc_bld_app_setting_text_rsp");
  if (p_rsp->p_attrs == nullptr) {
    AVRC_TRACE_ERROR("avrc_bld_app_setting_text_rsp NULL parameter");
    return AVRC_STS_BAD_PARAM;
  }
  tAVRC_LIST l;
  if (!avrc_bld_list_open(p_pkt, p_rsp->pdu, nullptr, 0, &l)) return AVRC_STS_INTERNAL_ERR;
  tAVRC_STS status = AVRC_STS_NO_ERROR;
  for (uint8_t i = 0; i < p_rsp->num_attr; ++i) {
    const avrc_text_entry &e = p_rsp->p_attrs[i];
    // Entries without text are left out and not counted; the rest of the list still goes out.
    if (e.p_str == nullptr || e.str_len == 0) {
      AVRC_TRACE_ERROR("avrc_bld_app_setting_text_rsp NULL attr text[%d]", i);
      continue;
    }
    // One test for the 4 head bytes and the text: a text of 10 bytes needs 14 bytes free.
    if (!avrc_bld_list_fits(l, 4u + e.str_len)) {
      AVRC_TRACE_ERROR("avrc_bld_app_setting_text_rsp out of room (str_len:%d, left:%u)", e.str_len,
                       static_cast<unsigned>(l.room - l.used));
      // Hands back the number of entries written by this call; the loop is left right after, so
      // the changed limit is not used again.
      p_rsp->num_attr = l.written;
      status = AVRC_STS_INTERNAL_ERR;
      break;
    }
    // The text length has a single byte in this layout, against two in the element attributes.
    const uint8_t head[4] = {e.attr_id, static_cast<uint8_t>(e.charset_id >> 8), static_cast<uint8_t>(e.charset_id),
                             e.str_len};
    avrc_bld_list_put(l, head, sizeof(head));
    avrc_bld_list_put(l, e.p_str, e.str_len);
    avrc_bld_list_counted(l);
  }
  avrc_bld_list_close(l);
  return status;
}

// navigation id(2), after the pass-through header the channel layer writes
extern "C" tAVRC_STS avrc_bld_group_navigation_rsp(uint16_t navi_id, BT_HDR *p_pkt) {
  if (navi_id > AVRC_GROUP_NAV_PREV) {
    AVRC_TRACE_ERROR("avrc_bld_group_navigation_rsp bad navigation op id: %d", navi_id);
    return AVRC_STS_BAD_PARAM;
  }
  // Starts at the PDU position itself, with no gap, as this message has neither PDU byte nor
  // length field.
  ByteWriter w(avrc_pdu_of(p_pkt), avrc_pkt_room(p_pkt));
  if (!w.write_be16(navi_id)) return AVRC_STS_INTERNAL_ERR;
  p_pkt->len = 2;
  return AVRC_STS_NO_ERROR;
}

// Entry point. A null *pp_pkt asks for a new packet, which belongs to the caller on success. A
// packet passed in stays the caller's even on failure, and for a list it is extended rather than
// overwritten. The record may change too: the opcode on allocation, and a list's count when room
// runs out.
extern "C" tAVRC_STS AVRC_BldResponse(uint8_t handle, tAVRC_RSP_REC *p_rsp, BT_HDR **pp_pkt) {
  (void)handle;
  if (p_rsp == nullptr || pp_pkt == nullptr) {
    AVRC_TRACE_API("AVRC_BldResponse. Invalid parameters passed. p_rsp=%p, pp_pkt=%p", static_cast<void *>(p_rsp),
                   static_cast<void *>(pp_pkt));
    return AVRC_STS_BAD_PARAM;
  }
  tAVRC_RSP &head = p_rsp->rsp;
  bool allocated = false;
  if (*pp_pkt == nullptr) {
    uint8_t opcode = avrc_opcode_from_pdu(head.pdu);
    // A rejection goes out in the kind of message it answers.
    if (head.status != AVRC_STS_NO_ERROR && avrc_is_valid_opcode(head.opcode) && head.opcode != opcode) {
      // Applies to rejections only: if the record names a valid opcode other than the one its PDU
      // maps to, the record's opcode wins.
      opcode = head.opcode;
      AVRC_TRACE_API("opcode=%x", opcode);
    }
    AVRC_TRACE_API("avrc_bld_init_rsp_buffer: pdu=%x, opcode=%x/%x", head.pdu, opcode, head.opcode);
    // The separate size for element attributes applies only to a vendor message; the same PDU
    // rejected under another opcode gets the common size.
    const uint16_t size =
        (opcode == AVRC_OP_VENDOR && head.pdu == AVRC_PDU_GET_ELEMENT_ATTR) ? AVRC_RSP_ELEM_BUF_SIZE : AVRC_RSP_BUF_SIZE;
    auto *p_pkt = static_cast<BT_HDR *>(GKI_getbuf_debug(size, "avrc_bld_init_rsp_buffer", kRspBufLine));
    if (p_pkt == nullptr) {
      AVRC_TRACE_API("AVRC_BldResponse: Failed to initialize response buffer");
      return AVRC_STS_INTERNAL_ERR;
    }
    // Has to come before any builder: they read the packet's offset, the lists its length field
    // and the rejection its event.
    avrc_init_pkt(p_pkt, opcode, head.pdu);
    // Tells the caller which kind of message was chosen. With a supplied packet the opcode in the
    // record is left alone.
    head.opcode = opcode;
    *pp_pkt = p_pkt;
    allocated = true;
  }
  tAVRC_STS status;
  if (head.status != AVRC_STS_NO_ERROR) {
    AVRC_TRACE_API("AVRC_BldResponse: pdu=%x status=%x", head.pdu, head.status);
    status = avrc_bld_rejected_rsp(head, *pp_pkt);
  } else {
    status = avrc_bld_rsp_body(p_rsp, *pp_pkt);
  }
  // A supplied packet is not freed, so after running out of room the caller still holds the list
  // entries that fitted. A packet allocated here is given up along with its partial content.
  if (status != AVRC_STS_NO_ERROR && allocated) {
    GKI_freebuf(*pp_pkt);
    *pp_pkt = nullptr;
  }
  AVRC_TRACE_API("AVRC_BldResponse: returning %d", status);
  return status;
}
