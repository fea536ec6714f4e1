// AVDTP signalling messages: the builders of every command, response and
// reject, fragmentation to the peer's signalling MTU, reassembly, and the
// parsers that check each received message before it reaches a state
// machine. Every received byte is read through a bounds-checked cursor.
#include <string.h>

#include "avdt_int.h"
#include "btu.h"
#include "byte_cursor.h"

namespace {

// Marks an event as one for the signalling block. avdt_msg_ind tests this bit in the table entry
// and strips it before calling avdt_ccb_event; an unmarked entry goes to a stream's state machine,
// so the bit must stay clear in stream event numbers.
constexpr uint8_t kCcb(uint8_t evt) { return static_cast<uint8_t>(AVDT_CCB_MKR | evt); }

// Minimum length of each packet type: single, start, continue, end.
constexpr uint8_t avdt_msg_pkt_type_len[] = {2, 3, 1, 1};

// Limits of each category's length, and the error when outside (index:
// category).
constexpr uint8_t avdt_msg_ie_len_min[] = {0, 0, 0, 3, 2, 1, 3, 2, 0};
// Example: the element at index 3 must be exactly 3 bytes long, the one at index 6 between 3 and
// 7. avdt_msg_prs_cfg applies these limits before it reads single value bytes, so lowering a
// minimum would let it read beyond the value.
constexpr uint8_t avdt_msg_ie_len_max[] = {0, 0, 0, 3, 255, 1, 7, 255, 0};
// Entry 0 is filler, because avdt_msg_prs_cfg turns away categories below AVDT_CAT_TRANS before
// the lookup. A new category needs an entry in all three tables together with a higher
// AVDT_CAT_MAX_CUR.
constexpr uint8_t avdt_msg_ie_err[] = {0,
                                       AVDT_ERR_MEDIA_TRANS,
                                       AVDT_ERR_LENGTH,
                                       AVDT_ERR_RECOV_FMT,
                                       AVDT_ERR_CP_FMT,
                                       AVDT_ERR_ROHC_FMT,
                                       AVDT_ERR_MUX_FMT,
                                       AVDT_ERR_SERVICE,
                                       AVDT_ERR_SERVICE};

// Room of a message buffer for parameters.
uint16_t msg_room(BT_HDR *p_buf) {
  // The buffer size counts the BT_HDR and the head room, and neither may hold parameters:
  // avdt_msg_send later writes the packet header into the head room.
  return static_cast<uint16_t>(GKI_get_buf_size(p_buf) - sizeof(BT_HDR) - AVDT_MSG_OFFSET);
}

// ---- Builders: each appends its parameters at *pp ----
using tAVDT_MSG_BLD = void (*)(uint8_t **pp, const tAVDT_MSG *p_msg);

// Writes and moves the caller's pointer without a check of its own. avdt_msg_build compares
// avdt_msg_bld_size with the room of the buffer before it runs a builder.
void put8(uint8_t **pp, uint8_t v) { *(*pp)++ = v; }

// Keeps the tables free of null entries, so avdt_msg_build can call through them unconditionally;
// the message then has length 0.
void avdt_msg_bld_none(uint8_t **, const tAVDT_MSG *) {}

// seid(1)
void avdt_msg_bld_single(uint8_t **pp, const tAVDT_MSG *p_msg) { put8(pp, static_cast<uint8_t>(p_msg->single.seid << 2)); }

// acp seid(1) int seid(1) capabilities
void avdt_msg_bld_setconfig_cmd(uint8_t **pp, const tAVDT_MSG *p_msg) {
  // A seid occupies the upper six bits of its byte: seid 5 goes out as 0x14.
  put8(pp, static_cast<uint8_t>(p_msg->config_cmd.hdr.seid << 2));
  put8(pp, static_cast<uint8_t>(p_msg->config_cmd.int_seid << 2));
  avdt_msg_bld_cfg(pp, p_msg->config_cmd.p_cfg);
}

// seid(1) codec and content protection only
void avdt_msg_bld_reconfig_cmd(uint8_t **pp, const tAVDT_MSG *p_msg) {
  put8(pp, static_cast<uint8_t>(p_msg->reconfig_cmd.hdr.seid << 2));
  // Works on a copy so that the caller's configuration keeps its mask. With the mask at 0,
  // avdt_msg_bld_cfg emits just the codec and content protection elements, which depend on their
  // counts and not on the mask.
  tAVDT_CFG cfg = *p_msg->reconfig_cmd.p_cfg;
  cfg.psc_mask = 0;
  avdt_msg_bld_cfg(pp, &cfg);
}

// seid(1) per stream
void avdt_msg_bld_multi(uint8_t **pp, const tAVDT_MSG *p_msg) {
  // The second bound keeps the read inside seid_list even when num_seps is larger than the list.
  for (uint8_t i = 0; i < p_msg->multi.num_seps && i < AVDT_NUM_SEPS; ++i)
    put8(pp, static_cast<uint8_t>(p_msg->multi.seid_list[i] << 2));
}

// seid(1) data
void avdt_msg_bld_security_cmd(uint8_t **pp, const tAVDT_MSG *p_msg) {
  put8(pp, static_cast<uint8_t>(p_msg->security_cmd.hdr.seid << 2));
  // The data is copied without looking into it. avdt_msg_bld_size counts exactly 1 + len bytes for
  // this command, so its size depends on the caller's len and not on the general limit.
  if (p_msg->security_cmd.len) memcpy(*pp, p_msg->security_cmd.p_data, p_msg->security_cmd.len);
  *pp += p_msg->security_cmd.len;
}

// seid(1) delay(2, big-endian)
void avdt_msg_bld_delay_rpt(uint8_t **pp, const tAVDT_MSG *p_msg) {
  put8(pp, static_cast<uint8_t>(p_msg->delay_rpt_cmd.hdr.seid << 2));
  // High byte first: a delay of 1500 (0x05DC) is written as 0x05, 0xDC.
  put8(pp, static_cast<uint8_t>(p_msg->delay_rpt_cmd.delay >> 8));
  put8(pp, static_cast<uint8_t>(p_msg->delay_rpt_cmd.delay));
}

// (seid << 2 | in use << 1, media type << 4 | tsep << 3) per end point
void avdt_msg_bld_discover_rsp(uint8_t **pp, const tAVDT_MSG *p_msg) {
  for (uint8_t i = 0; i < p_msg->discover_rsp.num_seps; ++i) {
    const tAVDT_SEP_INFO &sep = p_msg->discover_rsp.p_sep_info[i];
    // Example: seid 3 in use, media type 0 and tsep 1 give the two bytes 0x0E and 0x08.
    put8(pp, static_cast<uint8_t>((sep.seid << 2) | (sep.in_use ? 0x02 : 0)));
    put8(pp, static_cast<uint8_t>((sep.media_type << 4) | (sep.tsep << 3)));
  }
}

// capabilities
void avdt_msg_bld_svccap(uint8_t **pp, const tAVDT_MSG *p_msg) { avdt_msg_bld_cfg(pp, p_msg->svccap.p_cfg); }

// data
void avdt_msg_bld_security_rsp(uint8_t **pp, const tAVDT_MSG *p_msg) {
  if (p_msg->security_rsp.len) memcpy(*pp, p_msg->security_rsp.p_data, p_msg->security_rsp.len);
  *pp += p_msg->security_rsp.len;
}

// Indexed by signal id - 1, so the order must follow the signal ids. avdt_msg_send_cmd does not
// check the id before the lookup; it has to be 1 to AVDT_SIG_MAX.
constexpr tAVDT_MSG_BLD avdt_msg_bld_cmd[AVDT_SIG_MAX] = {
    avdt_msg_bld_none,          // discover
    avdt_msg_bld_single,        // get capabilities
    avdt_msg_bld_setconfig_cmd, // set configuration
    avdt_msg_bld_single,        // get configuration
    avdt_msg_bld_reconfig_cmd,  // reconfigure
    avdt_msg_bld_single,        // open
    avdt_msg_bld_multi,         // start
    avdt_msg_bld_single,        // close
    avdt_msg_bld_multi,         // suspend
    avdt_msg_bld_single,        // abort
    avdt_msg_bld_security_cmd,  // security control
    avdt_msg_bld_single,        // get all capabilities
    avdt_msg_bld_delay_rpt,     // delay report
};
// Same index as the command table. An accepted command with nothing to report is answered by an
// empty parameter part, hence the many entries that build nothing.
constexpr tAVDT_MSG_BLD avdt_msg_bld_rsp[AVDT_SIG_MAX] = {
    avdt_msg_bld_discover_rsp,  // discover
    avdt_msg_bld_svccap,        // get capabilities
    avdt_msg_bld_none,          // set configuration
    avdt_msg_bld_svccap,        // get configuration
    avdt_msg_bld_none,          // reconfigure
    avdt_msg_bld_none,          // open
    avdt_msg_bld_none,          // start
    avdt_msg_bld_none,          // close
    avdt_msg_bld_none,          // suspend
    avdt_msg_bld_none,          // abort
    avdt_msg_bld_security_rsp,  // security control
    avdt_msg_bld_svccap,        // get all capabilities
    avdt_msg_bld_none,          // delay report
};

// The most parameter bytes a builder may write for a signal's message, so
// that its buffer is checked before the builder runs.
uint32_t avdt_msg_bld_size(uint8_t sig_id, uint8_t msg_type, const tAVDT_MSG *p_msg) {
  // Security data and the end point list have lengths set by the caller, so they are counted
  // exactly. The sum is wider than 16 bits on purpose: 1 + 65535 must not wrap to 0 and pass the
  // check.
  if (msg_type == AVDT_MSG_TYPE_CMD && sig_id == AVDT_SIG_SECURITY) return 1u + p_msg->security_cmd.len;
  if (msg_type == AVDT_MSG_TYPE_RSP && sig_id == AVDT_SIG_SECURITY) return p_msg->security_rsp.len;
  if (msg_type == AVDT_MSG_TYPE_RSP && sig_id == AVDT_SIG_DISCOVER) return 2u * p_msg->discover_rsp.num_seps;
  // An upper bound for the other messages, not their real length: the 2 covers the two seids of
  // set configuration, the rest a whole configuration. If avdt_msg_bld_cfg learns to write more,
  // AVDT_MSG_CFG_MAX must grow with it.
  return 2 + AVDT_MSG_CFG_MAX;
}

// ---- Parsers: each checks and reads the parameters (p, len) ----
using tAVDT_MSG_PRS = uint8_t (*)(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len);

// A local seid is also the handle of its stream block, so this lookup tells whether the peer named
// an existing end point.
bool seid_allocated(uint8_t seid) { return avdt_scb_by_hdl(seid) != nullptr; }

// Accepts whatever follows the header, so surplus bytes in a message without parameters are
// ignored and not rejected.
uint8_t avdt_msg_prs_none(tAVDT_MSG *, const uint8_t *, uint16_t) { return 0; }

// seid(1)
uint8_t avdt_msg_prs_single(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  if (len != 1) {
    AVDT_TRACE_WARNING("single-SEID message: length %u != 1", len);
    return AVDT_ERR_LENGTH;
  }
  // The low two bits are dropped unchecked: both 0x14 and 0x17 name seid 5.
  p_msg->single.seid = p[0] >> 2;
  return seid_allocated(p_msg->single.seid) ? 0 : AVDT_ERR_SEID;
}

// acp seid(1) int seid(1) capabilities
uint8_t avdt_msg_prs_setconfig_cmd(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  // A reject of this command carries err_param as its first byte. It starts at 0 for errors found
  // before any element is read; avdt_msg_prs_cfg later stores the category it is working on.
  p_msg->hdr.err_param = 0;
  if (len < 2) {
    AVDT_TRACE_WARNING("set configuration: length %u < 2", len);
    return AVDT_ERR_LENGTH;
  }
  p_msg->config_cmd.hdr.seid = p[0] >> 2;
  p_msg->config_cmd.int_seid = p[1] >> 2;
  // The first seid is ours and must exist here. The second belongs to the peer, so only its range
  // can be checked.
  if (!seid_allocated(p_msg->config_cmd.hdr.seid) || p_msg->config_cmd.int_seid < AVDT_SEID_MIN ||
      p_msg->config_cmd.int_seid > AVDT_SEID_MAX)
    return AVDT_ERR_SEID;
  tAVDT_CFG *p_cfg = p_msg->config_cmd.p_cfg;
  uint8_t err = avdt_msg_prs_cfg(p_cfg, p + 2, static_cast<uint16_t>(len - 2), &p_msg->hdr.err_param,
                                 AVDT_SIG_SETCONFIG);
  // The codec and content protection bits cannot trip this mask test, because avdt_msg_prs_cfg
  // clears them and reports those elements through num_codec and num_protect. Recovery and header
  // compression do trip it, as does a configuration without a codec.
  if (err == 0 && ((p_cfg->psc_mask & ~(AVDT_PSC_TRANS | AVDT_PSC_REPORT | AVDT_PSC_MUX | AVDT_PSC_DELAY_RPT)) ||
                   p_cfg->num_codec == 0))
    err = AVDT_ERR_INVALID_CAP;
  return err;
}

// seid(1) capabilities
uint8_t avdt_msg_prs_reconfig_cmd(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  p_msg->hdr.err_param = 0;
  if (len < 1) {
    AVDT_TRACE_WARNING("reconfigure: empty");
    return AVDT_ERR_LENGTH;
  }
  p_msg->reconfig_cmd.hdr.seid = p[0] >> 2;
  if (!seid_allocated(p_msg->reconfig_cmd.hdr.seid)) return AVDT_ERR_SEID;
  tAVDT_CFG *p_cfg = p_msg->reconfig_cmd.p_cfg;
  uint8_t err = avdt_msg_prs_cfg(p_cfg, p + 1, static_cast<uint16_t>(len - 1), &p_msg->hdr.err_param,
                                 AVDT_SIG_RECONFIG);
  // Reconfiguring may change codec and content protection alone, so any bit left in the mask means
  // that another service was sent. A codec element is required here too.
  if (err == 0 && (p_cfg->psc_mask != 0 || p_cfg->num_codec == 0)) err = AVDT_ERR_INVALID_CAP;
  return err;
}

// seid(1) per stream, 1 to 4
uint8_t avdt_msg_prs_multi(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  // Each stream takes one byte, so the length is the number of streams. The upper limit also
  // protects seid_list from overflow in the loop below.
  if (len < 1 || len > AVDT_NUM_SEPS) {
    AVDT_TRACE_WARNING("start/suspend: length %u outside 1..%d", len, AVDT_NUM_SEPS);
    return AVDT_ERR_LENGTH;
  }
  p_msg->multi.num_seps = static_cast<uint8_t>(len);
  for (uint16_t i = 0; i < len; ++i) {
    p_msg->multi.seid_list[i] = p[i] >> 2;
    if (!seid_allocated(p_msg->multi.seid_list[i])) {
      // The first unknown seid stops the parse and is returned to the peer. It is kept unshifted,
      // since avdt_msg_send_rej shifts it left by 2 when it writes the reject.
      p_msg->hdr.err_param = p_msg->multi.seid_list[i];
      return AVDT_ERR_SEID;
    }
  }
  return 0;
}

// seid(1) data
uint8_t avdt_msg_prs_security_cmd(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  if (len < 1) return AVDT_ERR_LENGTH;
  p_msg->security_cmd.hdr.seid = p[0] >> 2;
  if (!seid_allocated(p_msg->security_cmd.hdr.seid)) return AVDT_ERR_SEID;
  // Points into the received buffer and copies nothing. avdt_msg_ind frees that buffer after the
  // event, so a handler that needs the data longer must copy it.
  p_msg->security_cmd.p_data = const_cast<uint8_t *>(p + 1);
  p_msg->security_cmd.len = static_cast<uint16_t>(len - 1);
  return 0;
}

// seid(1) delay(2, big-endian)
uint8_t avdt_msg_prs_delay_rpt(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  if (len != 3) {
    AVDT_TRACE_WARNING("avdt_msg_prs_delay_rpt expected len: %u  got: %u", 3u, len);
    return AVDT_ERR_LENGTH;
  }
  p_msg->delay_rpt_cmd.hdr.seid = p[0] >> 2;
  if (!seid_allocated(p_msg->delay_rpt_cmd.hdr.seid)) return AVDT_ERR_SEID;
  // Example: the bytes 0x05, 0xDC give 1500.
  p_msg->delay_rpt_cmd.delay = static_cast<uint16_t>((p[1] << 8) | p[2]);
  return 0;
}

// (seid << 2 | in use << 1, media type << 4 | tsep << 3) per end point, into
// the caller's array
uint8_t avdt_msg_prs_discover_rsp(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  // On entry num_seps is the capacity of the caller's array, on return the number of entries used.
  // With room for 4, a response of 12 bytes describes 6 end points and the first 4 are kept; an
  // odd last byte is ignored.
  const uint8_t n = static_cast<uint8_t>(len / 2 < p_msg->discover_rsp.num_seps ? len / 2 : p_msg->discover_rsp.num_seps);
  p_msg->discover_rsp.num_seps = n;
  for (uint8_t i = 0; i < n; ++i) {
    tAVDT_SEP_INFO &sep = p_msg->discover_rsp.p_sep_info[i];
    sep.seid = p[2 * i] >> 2;
    // The entries before a bad seid are already in the caller's array, so its contents count only
    // when the parse returns 0.
    if (sep.seid < AVDT_SEID_MIN || sep.seid > AVDT_SEID_MAX) return AVDT_ERR_SEID;
    sep.in_use = (p[2 * i] & 0x02) != 0;
    sep.media_type = p[2 * i + 1] >> 4;
    sep.tsep = (p[2 * i + 1] >> 3) & 1;
  }
  return 0;
}

// capabilities, the legacy set
uint8_t avdt_msg_prs_svccap(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  // The signal passed here makes avdt_msg_prs_cfg skip categories it does not know and carry on,
  // so a newer peer's capabilities can still be read.
  const uint8_t err = avdt_msg_prs_cfg(p_msg->svccap.p_cfg, p, len, &p_msg->hdr.err_param, AVDT_SIG_GETCAP);
  // The parser has already refused a null record with an error, but this line runs after errors
  // too and so needs its own test.
  if (p_msg->svccap.p_cfg != nullptr) p_msg->svccap.p_cfg->psc_mask &= (AVDT_PSC_TRANS | AVDT_PSC_REPORT | AVDT_PSC_MUX);
  return err;
}

// capabilities, all of them
uint8_t avdt_msg_prs_all_svccap(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  const uint8_t err = avdt_msg_prs_cfg(p_msg->svccap.p_cfg, p, len, &p_msg->hdr.err_param, AVDT_SIG_GET_ALLCAP);
  if (p_msg->svccap.p_cfg != nullptr) p_msg->svccap.p_cfg->psc_mask &= 0x016E;
  return err;
}

// data
uint8_t avdt_msg_prs_security_rsp(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len) {
  // Like the command's data, this points into the received buffer and is valid until avdt_msg_ind
  // frees it.
  p_msg->security_rsp.p_data = const_cast<uint8_t *>(p);
  p_msg->security_rsp.len = len;
  return 0;
}

// Indexed by signal id - 1; avdt_msg_ind checks the range of the id first. A non-zero result
// becomes the error code of the reject sent to the peer.
constexpr tAVDT_MSG_PRS avdt_msg_prs_cmd[AVDT_SIG_MAX] = {
    avdt_msg_prs_none,           // discover
    avdt_msg_prs_single,         // get capabilities
    avdt_msg_prs_setconfig_cmd,  // set configuration
    avdt_msg_prs_single,         // get configuration
    avdt_msg_prs_reconfig_cmd,   // reconfigure
    avdt_msg_prs_single,         // open
    avdt_msg_prs_multi,          // start
    avdt_msg_prs_single,         // close
    avdt_msg_prs_multi,          // suspend
    avdt_msg_prs_single,         // abort
    avdt_msg_prs_security_cmd,   // security control
    avdt_msg_prs_single,         // get all capabilities
    avdt_msg_prs_delay_rpt,      // delay report
};
// Used once the response is known to match the pending command. A non-zero result here drops the
// response, and nothing is sent back.
constexpr tAVDT_MSG_PRS avdt_msg_prs_rsp[AVDT_SIG_MAX] = {
    avdt_msg_prs_discover_rsp,  // discover
    avdt_msg_prs_svccap,        // get capabilities
    avdt_msg_prs_none,          // set configuration
    avdt_msg_prs_all_svccap,    // get configuration
    avdt_msg_prs_none,          // reconfigure
    avdt_msg_prs_none,          // open
    avdt_msg_prs_none,          // start
    avdt_msg_prs_none,          // close
    avdt_msg_prs_none,          // suspend
    avdt_msg_prs_none,          // abort
    avdt_msg_prs_security_rsp,  // security control
    avdt_msg_prs_all_svccap,    // get all capabilities
    avdt_msg_prs_none,          // delay report
};

// A reject's parameters: (category, error) for set configuration and
// reconfigure, (seid << 2, error) for start and suspend, else (error). A
// reject shorter than its signal's form does not parse.
bool avdt_msg_prs_rej(tAVDT_MSG *p_msg, const uint8_t *p, uint16_t len, uint8_t sig_id) {
  // Uses the same three layouts as avdt_msg_send_rej, so a change to one must be made in the
  // other. Bytes beyond the expected form are ignored.
  switch (sig_id) {
    case AVDT_SIG_SETCONFIG:
    case AVDT_SIG_RECONFIG:
      if (len < 2) return false;
      p_msg->hdr.err_param = p[0];
      p_msg->hdr.err_code = p[1];
      return true;
    case AVDT_SIG_START:
    case AVDT_SIG_SUSPEND:
      if (len < 2) return false;
      p_msg->hdr.err_param = p[0] >> 2;
      p_msg->hdr.err_code = p[1];
      return true;
    default:
      if (len < 1) return false;
      p_msg->hdr.err_code = p[0];
      return true;
  }
}

// A new message buffer with its header fields set; none when no buffer.
BT_HDR *avdt_msg_new(uint8_t sig_id, uint8_t label, uint8_t msg_type) {
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
  if (p_buf == nullptr) return nullptr;
  p_buf->event = sig_id;
  p_buf->offset = AVDT_MSG_OFFSET;
  p_buf->len = 0;
  // Label and message type travel in layer_specific until avdt_msg_send unpacks them: label 5 with
  // type 2 is stored as 0x52. avdt_msg_ind also compares a response's label with the one stored in
  // the pending command.
  p_buf->layer_specific = static_cast<uint16_t>((label << 4) | msg_type);
  // Clears the head room, so that the first handle reads as 0 when avdt_msg_send_cmd stores none.
  memset(p_buf->data, 0, AVDT_MSG_OFFSET);
  return p_buf;
}

// Builds the parameters of a new message with `bld`; none when no buffer or
// the parameters do not fit it.
BT_HDR *avdt_msg_build(uint8_t sig_id, uint8_t label, uint8_t msg_type, tAVDT_MSG_BLD bld, const tAVDT_MSG *p_params) {
  BT_HDR *p_buf = avdt_msg_new(sig_id, label, msg_type);
  if (p_buf == nullptr) return nullptr;
  // Must come before the builder runs, since the builders write without checking the room.
  if (avdt_msg_bld_size(sig_id, msg_type, p_params) > msg_room(p_buf)) {
    AVDT_TRACE_ERROR("avdt message sig=%d too long for its buffer", sig_id);
    GKI_freebuf(p_buf);
    return nullptr;
  }
  uint8_t *p_start = p_buf->data + AVDT_MSG_OFFSET;
  uint8_t *p = p_start;
  bld(&p, p_params);
  // The length comes from how far the builder moved p; the size checked above is a limit and may
  // be larger.
  p_buf->len = static_cast<uint16_t>(p - p_start);
  return p_buf;
}

// A new packet of `hdr` and the next n bytes of the message, which then
// starts after them; none when no buffer.
BT_HDR *avdt_msg_take_fragment(BT_HDR *p_msg, const uint8_t *hdr, uint16_t hdr_len, uint16_t n) {
  auto *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
  // The message is still untouched at this point, so the same fragment can be taken again on a
  // later call.
  if (p_buf == nullptr) return nullptr;
  p_buf->offset = L2CAP_MIN_OFFSET;
  p_buf->len = static_cast<uint16_t>(hdr_len + n);
  p_buf->layer_specific = 0;
  uint8_t *p = p_buf->data + p_buf->offset;
  memcpy(p, hdr, hdr_len);
  memcpy(p + hdr_len, p_msg->data + p_msg->offset, n);
  // Moving the offset also records progress: avdt_msg_send takes a message whose offset is no
  // longer AVDT_MSG_OFFSET as one whose start packet has gone. The caller must keep n within the
  // remaining length.
  p_msg->offset = static_cast<uint16_t>(p_msg->offset + n);
  p_msg->len = static_cast<uint16_t>(p_msg->len - n);
  return p_buf;
}

// Accepts a null buffer so that the senders can pass a failed build straight on; the answer is
// then not sent. Otherwise the queue takes the buffer before the event asks the signalling block
// to send.
void avdt_msg_queue_rsp(tAVDT_CCB *p_ccb, BT_HDR *p_buf) {
  if (p_buf == nullptr) return;
  GKI_enqueue(&p_ccb->rsp_q, p_buf);
  avdt_ccb_event(p_ccb, AVDT_CCB_SENDMSG_EVT, nullptr);
}

}  // namespace

// The event each received message becomes, by signal id - 1.
const uint8_t avdt_msg_cmd_2_evt[AVDT_SIG_MAX] = {
    kCcb(AVDT_CCB_MSG_DISCOVER_CMD_EVT), kCcb(AVDT_CCB_MSG_GETCAP_CMD_EVT), AVDT_SCB_MSG_SETCONFIG_CMD_EVT,
    AVDT_SCB_MSG_GETCONFIG_CMD_EVT,      AVDT_SCB_MSG_RECONFIG_CMD_EVT,     AVDT_SCB_MSG_OPEN_CMD_EVT,
    kCcb(AVDT_CCB_MSG_START_CMD_EVT),    AVDT_SCB_MSG_CLOSE_CMD_EVT,        kCcb(AVDT_CCB_MSG_SUSPEND_CMD_EVT),
    AVDT_SCB_MSG_ABORT_CMD_EVT,          AVDT_SCB_MSG_SECURITY_CMD_EVT,     kCcb(AVDT_CCB_MSG_GETCAP_CMD_EVT),
    AVDT_SCB_MSG_DELAY_RPT_CMD_EVT,
};
// Must list the signals in the same order as the command table. Both capability signals share one
// event, so a handler that has to tell them apart needs hdr.sig_id.
const uint8_t avdt_msg_rsp_2_evt[AVDT_SIG_MAX] = {
    kCcb(AVDT_CCB_MSG_DISCOVER_RSP_EVT), kCcb(AVDT_CCB_MSG_GETCAP_RSP_EVT), AVDT_SCB_MSG_SETCONFIG_RSP_EVT,
    AVDT_SCB_MSG_GETCONFIG_RSP_EVT,      AVDT_SCB_MSG_RECONFIG_RSP_EVT,     AVDT_SCB_MSG_OPEN_RSP_EVT,
    kCcb(AVDT_CCB_MSG_START_RSP_EVT),    AVDT_SCB_MSG_CLOSE_RSP_EVT,        kCcb(AVDT_CCB_MSG_SUSPEND_RSP_EVT),
    AVDT_SCB_MSG_ABORT_RSP_EVT,          AVDT_SCB_MSG_SECURITY_RSP_EVT,     kCcb(AVDT_CCB_MSG_GETCAP_RSP_EVT),
    AVDT_SCB_MSG_DELAY_RPT_RSP_EVT,
};
// Only set configuration and open have reject events of their own. The other rejects arrive as the
// response event and are recognised by hdr.err_code; the 0 for delay report means that no event is
// raised.
const uint8_t avdt_msg_rej_2_evt[AVDT_SIG_MAX] = {
    kCcb(AVDT_CCB_MSG_DISCOVER_RSP_EVT), kCcb(AVDT_CCB_MSG_GETCAP_RSP_EVT), AVDT_SCB_MSG_SETCONFIG_REJ_EVT,
    AVDT_SCB_MSG_GETCONFIG_RSP_EVT,      AVDT_SCB_MSG_RECONFIG_RSP_EVT,     AVDT_SCB_MSG_OPEN_REJ_EVT,
    kCcb(AVDT_CCB_MSG_START_RSP_EVT),    AVDT_SCB_MSG_CLOSE_RSP_EVT,        kCcb(AVDT_CCB_MSG_SUSPEND_RSP_EVT),
    AVDT_SCB_MSG_ABORT_RSP_EVT,          AVDT_SCB_MSG_SECURITY_RSP_EVT,     kCcb(AVDT_CCB_MSG_GETCAP_RSP_EVT),
    0,
};

// Elements in order: media transport, reporting, media codec, content
// protection, multiplexing, delay reporting; each category(1) length(1)
// value.
void avdt_msg_bld_cfg(uint8_t **pp, const tAVDT_CFG *p_cfg) {
  uint8_t *p = *pp;
  if (p_cfg->psc_mask & AVDT_PSC_TRANS) {
    *p++ = AVDT_CAT_TRANS;
    *p++ = 0;
  }
  if (p_cfg->psc_mask & AVDT_PSC_REPORT) {
    *p++ = AVDT_CAT_REPORT;
    *p++ = 0;
  }
  if (p_cfg->num_codec != 0) {
    *p++ = AVDT_CAT_CODEC;
    // codec_info[0] is the length of the value, so length and value together take one byte more: 6
    // means 7 bytes to copy. A length that reaches beyond the array is cut to the array's size.
    const uint8_t n = p_cfg->codec_info[0] < AVDT_CODEC_SIZE ? static_cast<uint8_t>(p_cfg->codec_info[0] + 1) : AVDT_CODEC_SIZE;
    memcpy(p, p_cfg->codec_info, n);
    // Rewrites the length byte to match what was really copied, which matters when the length was
    // cut; the peer would otherwise take following elements for codec data.
    p[0] = static_cast<uint8_t>(n - 1);
    p += n;
  }
  if (p_cfg->num_protect != 0) {
    *p++ = AVDT_CAT_PROTECT;
    // Handled like the codec. Since protect_info[0] sets the size of the copy, the first stored
    // element is the one sent, even if num_protect is larger.
    const uint8_t n = p_cfg->protect_info[0] < AVDT_PROTECT_SIZE ? static_cast<uint8_t>(p_cfg->protect_info[0] + 1)
                                                                  : AVDT_PROTECT_SIZE;
    memcpy(p, p_cfg->protect_info, n);
    p[0] = static_cast<uint8_t>(n - 1);
    p += n;
  }
  if (p_cfg->psc_mask & AVDT_PSC_MUX) {
    *p++ = AVDT_CAT_MUX;
    const bool recov = p_cfg->psc_mask & AVDT_PSC_RECOV;
    const bool report = p_cfg->psc_mask & AVDT_PSC_REPORT;
    *p++ = recov ? 7 : (report ? 5 : 3);
    *p++ = p_cfg->mux_mask & AVDT_MUX_FRAG;
    *p++ = static_cast<uint8_t>(p_cfg->mux_tsid_media << 3);
    *p++ = static_cast<uint8_t>(p_cfg->mux_tcid_media << 3);
    // Each session adds a pair of identifiers in the upper five bits of their bytes. The number of
    // pairs written must agree with the length byte chosen above: one flag byte plus two bytes per
    // pair.
    if (recov || report) {
      *p++ = static_cast<uint8_t>(p_cfg->mux_tsid_report << 3);
      *p++ = static_cast<uint8_t>(p_cfg->mux_tcid_report << 3);
    }
    if (recov) {
      *p++ = static_cast<uint8_t>(p_cfg->mux_tsid_recov << 3);
      *p++ = static_cast<uint8_t>(p_cfg->mux_tcid_recov << 3);
    }
  }
  if (p_cfg->psc_mask & AVDT_PSC_DELAY_RPT) {
    *p++ = AVDT_CAT_DELAY_RPT;
    *p++ = 0;
  }
  *pp = p;
}

// Elements of category(1) length(1) value(length). An element counts only
// when its header and its whole value lie inside the bytes given.
uint8_t avdt_msg_prs_cfg(tAVDT_CFG *p_cfg, const uint8_t *p, uint16_t len, uint8_t *p_elem, uint8_t sig_id) {
  // A response can arrive for which the caller gave no record, so null is an ordinary error here.
  if (p_cfg == nullptr) {
    AVDT_TRACE_ERROR("not expecting this cfg");
    return AVDT_ERR_BAD_STATE;
  }
  // Resets the mask, the counts and the multiplexing flags, nothing else. Other fields keep old
  // values, so a reader must consult the mask or the count before using them.
  p_cfg->psc_mask = 0;
  p_cfg->num_codec = 0;
  p_cfg->num_protect = 0;
  p_cfg->mux_mask = 0;
  qx::ByteReader r(p, len);
  uint16_t protect_used = 0;
  uint8_t err = 0;
  while (err == 0 && r.remaining() > 0) {
    uint8_t cat = 0, elem_len = 0;
    r.read_u8(&cat);
    *p_elem = cat;
    // Example: with the bytes 07 06 and four more, the header claims 6 value bytes but 4 are left,
    // so the element is refused before any of its value is touched. A lone category byte fails in
    // the same way.
    if (!r.read_u8(&elem_len) || !r.has(elem_len)) {
      AVDT_TRACE_WARNING("category %d: element of %d bytes, %zu left", cat, elem_len, r.remaining());
      err = AVDT_ERR_PAYLOAD;
      break;
    }
    const uint8_t *v = r.ptr();
    r.skip(elem_len);
    // In a configuration an unknown category is an error, because accepting it would promise a
    // service that is not provided. In a capability list it is merely skipped; its value has
    // already been stepped over, so the loop goes on at the next element.
    if (cat < AVDT_CAT_TRANS || cat > AVDT_CAT_MAX_CUR) {
      if (sig_id == AVDT_SIG_SETCONFIG || sig_id == AVDT_SIG_RECONFIG) {
        err = AVDT_ERR_CATEGORY;
        break;
      }
      AVDT_TRACE_WARNING("skipping unknown service category=%d len: %d", cat, elem_len);
      continue;
    }
    // Also guards the table lookups' users below: v[0] to v[2] may be read without further checks
    // because the minimum lengths hold from here on.
    if (elem_len < avdt_msg_ie_len_min[cat] || elem_len > avdt_msg_ie_len_max[cat]) {
      err = avdt_msg_ie_err[cat];
      break;
    }
    // The bit number is the category itself. The bit is set before the switch, so the multiplexing
    // case can see which services came earlier; codec and content protection take theirs back.
    p_cfg->psc_mask |= static_cast<uint16_t>(1u << cat);
    switch (cat) {
      case AVDT_CAT_RECOV:
        p_cfg->recov_type = v[0];
        p_cfg->recov_mrws = v[1];
        p_cfg->recov_mnmp = v[2];
        if (p_cfg->recov_type != 1) {
          err = AVDT_ERR_RECOV_TYPE;
        } else if (p_cfg->recov_mrws < 1 || p_cfg->recov_mrws > 24 || p_cfg->recov_mnmp < 1 || p_cfg->recov_mnmp > 24) {
          err = AVDT_ERR_RECOV_FMT;
        }
        break;
      case AVDT_CAT_PROTECT:
        // Content protection is reported by num_protect and the stored elements. Leaving the bit
        // set would make the mask tests of set configuration and reconfigure refuse it.
        p_cfg->psc_mask &= ~AVDT_PSC_PROTECT;
        // An element that would not fit the area is skipped.
        if (elem_len + protect_used <= AVDT_PROTECT_SIZE - 1) {
          // Elements are packed one after the other, each with its length in front: values of 4
          // and 2 bytes start at 0 and 5 and leave protect_used at 8.
          p_cfg->protect_info[protect_used] = elem_len;
          memcpy(&p_cfg->protect_info[protect_used + 1], v, elem_len);
          protect_used = static_cast<uint16_t>(protect_used + elem_len + 1);
          p_cfg->num_protect++;
        }
        break;
      case AVDT_CAT_HDRCMP:
        p_cfg->hdrcmp_mask = v[0];
        break;
      case AVDT_CAT_MUX: {
        // Counts the services already seen, so the result depends on element order: reporting has
        // to precede multiplexing to be counted. With reporting alone the length must be 3 + 2 =
        // 5, one flag byte and two pairs.
        const int before = ((p_cfg->psc_mask & AVDT_PSC_REPORT) ? 1 : 0) + ((p_cfg->psc_mask & AVDT_PSC_RECOV) ? 1 : 0);
        if (elem_len != 3 + 2 * before) {
          err = AVDT_ERR_MUX_FMT;
          break;
        }
        p_cfg->mux_mask = v[0] & AVDT_MUX_FRAG;
        uint8_t *fields[] = {&p_cfg->mux_tsid_media,  &p_cfg->mux_tcid_media, &p_cfg->mux_tsid_report,
                             &p_cfg->mux_tcid_report, &p_cfg->mux_tsid_recov, &p_cfg->mux_tcid_recov};
        // The largest length, 7, fills exactly the six fields. For a length of 5 the loop stores
        // v[1] to v[4] in the media and reporting fields.
        for (uint8_t i = 1; i < elem_len; ++i) *fields[i - 1] = v[i] >> 3;
        break;
      }
      case AVDT_CAT_CODEC: {
        p_cfg->psc_mask &= ~AVDT_PSC_CODEC;
        p_cfg->num_codec++;
        const uint8_t kept = elem_len < AVDT_CODEC_SIZE - 1 ? elem_len : AVDT_CODEC_SIZE - 1;
        // Keeps the length the peer sent, which can exceed the bytes stored. Readers must limit it
        // to the array, as avdt_msg_bld_cfg does. A second codec element overwrites the first and
        // raises num_codec to 2.
        p_cfg->codec_info[0] = elem_len;
        memcpy(&p_cfg->codec_info[1], v, kept);
        break;
      }
      default:  // media transport, reporting, delay reporting carry nothing
        break;
    }
  }
  return err;
}

void avdt_msg_send_cmd(tAVDT_CCB *p_ccb, const void *p_scb, uint8_t sig_id, tAVDT_MSG *p_params) {
  // Lets signals without parameters pass null. Start and suspend cannot, because num_seps is read
  // from p_params below.
  static const tAVDT_MSG kNone{};
  BT_HDR *p_buf = avdt_msg_build(sig_id, p_ccb->label, AVDT_MSG_TYPE_CMD, avdt_msg_bld_cmd[sig_id - 1],
                                 p_params != nullptr ? p_params : &kNone);
  if (p_buf == nullptr) {
    AVDT_TRACE_ERROR("avdt_msg_send_cmd out of buffer!!");
    return;
  }
  // The head room keeps the local handles the command concerns.
  if (sig_id == AVDT_SIG_START || sig_id == AVDT_SIG_SUSPEND) {
    // For these two signals p_scb is not a stream block but an array of num_seps handles, one byte
    // each, which is why the parameter is untyped.
    memcpy(p_buf->data, p_scb, p_params->multi.num_seps);
  } else if (p_scb != nullptr) {
    // avdt_msg_ind reads this byte from the pending command to find the stream a response belongs
    // to, since a response need not name one.
    p_buf->data[0] = avdt_scb_to_hdl(static_cast<const tAVDT_SCB *>(p_scb));
  }
  // The label has four bits in the packet header, so 15 is followed by 0. It advances only after a
  // successful build and is thus not used up by a command that was dropped.
  p_ccb->label = (p_ccb->label + 1) % 16;
  GKI_enqueue(&p_ccb->cmd_q, p_buf);
  avdt_ccb_event(p_ccb, AVDT_CCB_SENDMSG_EVT, nullptr);
}

void avdt_msg_send_rsp(tAVDT_CCB *p_ccb, uint8_t sig_id, tAVDT_MSG *p_params) {
  // The answer repeats the label of the command, which must still be in p_params->hdr; the peer
  // matches the two by it.
  avdt_msg_queue_rsp(p_ccb, avdt_msg_build(sig_id, p_params->hdr.label, AVDT_MSG_TYPE_RSP,
                                           avdt_msg_bld_rsp[sig_id - 1], p_params));
}

// (category, error) for set configuration and reconfigure, (seid << 2,
// error) for start and suspend, else (error); nothing for signal 0.
void avdt_msg_send_rej(tAVDT_CCB *p_ccb, uint8_t sig_id, tAVDT_MSG *p_params) {
  BT_HDR *p_buf = avdt_msg_new(sig_id, p_params->hdr.label, AVDT_MSG_TYPE_REJ);
  if (p_buf == nullptr) return;
  uint8_t *p = p_buf->data + AVDT_MSG_OFFSET;
  if (sig_id == AVDT_SIG_SETCONFIG || sig_id == AVDT_SIG_RECONFIG) {
    *p++ = p_params->hdr.err_param;
    *p++ = p_params->hdr.err_code;
  } else if (sig_id == AVDT_SIG_START || sig_id == AVDT_SIG_SUSPEND) {
    *p++ = static_cast<uint8_t>(p_params->hdr.err_param << 2);
    *p++ = p_params->hdr.err_code;
  } else if (sig_id != 0) {
    *p++ = p_params->hdr.err_code;
  }
  // The length follows from the form written above: 2, 1 or 0 parameter bytes.
  p_buf->len = static_cast<uint16_t>(p - (p_buf->data + AVDT_MSG_OFFSET));
  avdt_msg_queue_rsp(p_ccb, p_buf);
}

// A general reject: no parameters.
void avdt_msg_send_grej(tAVDT_CCB *p_ccb, uint8_t, tAVDT_MSG *p_params) {
  avdt_msg_queue_rsp(p_ccb, avdt_msg_new(0, p_params->hdr.label, AVDT_MSG_TYPE_GRJ));
}

// Sends a new message, or with null goes on with the one held in p_curr_msg. Returns whether the
// channel is congested. A new message replaces the held one, so it may be passed only after the
// previous one has gone out completely.
bool avdt_msg_send(tAVDT_CCB *p_ccb, BT_HDR *p_msg) {
  if (p_msg != nullptr) p_ccb->p_curr_msg = p_msg;
  // The message stays in p_curr_msg; a later call with null sends it once cong has been cleared.
  if (p_ccb->cong) return true;
  const tAVDT_TC_TBL *p_tbl = avdt_ad_tc_tbl_by_type(AVDT_CHAN_SIG, p_ccb, nullptr);
  const uint16_t mtu = p_tbl != nullptr ? p_tbl->peer_mtu : AVDT_DEFAULT_MTU;
  while (!p_ccb->cong && p_ccb->p_curr_msg != nullptr) {
    BT_HDR *p_curr = p_ccb->p_curr_msg;
    const uint8_t label = static_cast<uint8_t>(p_curr->layer_specific >> 4);
    const uint8_t msg_type = p_curr->layer_specific & 0x03;
    const uint8_t sig = static_cast<uint8_t>(p_curr->event);
    BT_HDR *p_buf;
    bool last;
    // An untouched offset means that nothing has been sent yet. The 2 is the header of a single
    // packet: with an MTU of 48, up to 46 parameter bytes go out in one piece.
    if (p_curr->offset == AVDT_MSG_OFFSET && p_curr->len <= mtu - 2) {
      // single: header(1) signal(1) parameters
      p_buf = p_curr;
      // Uses the head room in front of the parameters, so a single packet needs no second buffer
      // and no copy.
      p_buf->offset -= 2;
      p_buf->len += 2;
      uint8_t *p = p_buf->data + p_buf->offset;
      p[0] = static_cast<uint8_t>((label << 4) | (AVDT_PKT_TYPE_SINGLE << 2) | msg_type);
      p[1] = sig;
      last = true;
    } else if (p_curr->offset == AVDT_MSG_OFFSET) {
      // start: header(1) packets(1) signal(1) first MTU - 3 parameter bytes
      const uint32_t rest = static_cast<uint32_t>(p_curr->len) - (mtu - 3);
      // The packet count is the start packet plus the rest divided by MTU - 1, rounded up. With an
      // MTU of 48 and 100 parameter bytes, 45 go in the start packet; the remaining 55 give (55 +
      // 46) / 47 = 2, so the count is 3.
      const uint8_t hdr[3] = {static_cast<uint8_t>((label << 4) | (AVDT_PKT_TYPE_START << 2) | msg_type),
                              static_cast<uint8_t>(1 + (rest + mtu - 2) / (mtu - 1)), sig};
      p_buf = avdt_msg_take_fragment(p_curr, hdr, 3, static_cast<uint16_t>(mtu - 3));
      // Without a buffer the loop ends with the message still held, and a later call repeats this
      // fragment.
      if (p_buf == nullptr) break;
      last = false;
    } else if (p_curr->len >= mtu) {
      // continue: header(1) MTU - 1 bytes
      const uint8_t hdr[1] = {static_cast<uint8_t>((label << 4) | (AVDT_PKT_TYPE_CONT << 2) | msg_type)};
      p_buf = avdt_msg_take_fragment(p_curr, hdr, 1, static_cast<uint16_t>(mtu - 1));
      if (p_buf == nullptr) break;
      last = false;
    } else {
      // end: header(1) the rest, written in front of it
      p_buf = p_curr;
      // The byte overwritten here was already copied into the previous fragment, so the header
      // costs nothing that is still needed.
      p_buf->offset -= 1;
      p_buf->len += 1;
      p_buf->data[p_buf->offset] = static_cast<uint8_t>((label << 4) | (AVDT_PKT_TYPE_END << 2) | msg_type);
      last = true;
    }
    if (last) {
      // Cleared before the write, because the buffer itself is handed over below and must not be
      // reached through p_curr_msg any more.
      p_ccb->p_curr_msg = nullptr;
      if (msg_type == AVDT_MSG_TYPE_CMD) {
        // The timer starts with the last packet of a command, so a fragmented one does not use up
        // its time while it is held back. These signals, and every command when ret_tout is 0, get
        // the plain response timeout.
        if (sig == AVDT_SIG_DISCOVER || sig == AVDT_SIG_GETCAP || sig == AVDT_SIG_SECURITY ||
            avdt_cb.rcb.ret_tout == 0) {
          p_ccb->timer_entry.param = reinterpret_cast<uintptr_t>(p_ccb);
          btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_RSP, avdt_cb.rcb.sig_tout);
        } else if (sig != AVDT_SIG_DELAY_RPT) {
          p_ccb->timer_entry.param = reinterpret_cast<uintptr_t>(p_ccb);
          btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_RET, avdt_cb.rcb.ret_tout);
        }
      }
    }
    AVDT_TRACE_DEBUG("avdt_msg_send label:%d, msg:%d, sig:%d", label, msg_type, sig);
    // Congestion ends the loop after this packet; whatever is left of the message waits in
    // p_curr_msg.
    p_ccb->cong = avdt_ad_write_req(AVDT_CHAN_SIG, p_ccb, nullptr, p_buf) == L2CAP_DW_CONGESTED;
  }
  return p_ccb->cong;
}

// Takes over p_buf. It returns a complete message, which the caller must free, or null when the
// packet was stored or dropped.
BT_HDR *avdt_msg_asmbl(tAVDT_CCB *p_ccb, BT_HDR *p_buf) {
  const uint8_t *p = p_buf->data + p_buf->offset;
  // An empty packet is treated as type 0, whose minimum is 2, and is dropped by the next test
  // without its first byte being read.
  const uint8_t pkt_type = p_buf->len > 0 ? (p[0] >> 2) & 0x03 : 0;
  if (p_buf->len < avdt_msg_pkt_type_len[pkt_type]) {
    AVDT_TRACE_WARNING("Bad length during reassembly");
    GKI_freebuf(p_buf);
    return nullptr;
  }
  if (pkt_type == AVDT_PKT_TYPE_SINGLE) {
    // A new single or start packet means that the peer has given up the unfinished message, so the
    // part gathered so far is discarded.
    if (p_ccb->p_rx_msg != nullptr) {
      AVDT_TRACE_WARNING("Got single during reassembly");
      GKI_freebuf(p_ccb->p_rx_msg);
      p_ccb->p_rx_msg = nullptr;
    }
    return p_buf;
  }
  if (pkt_type == AVDT_PKT_TYPE_START) {
    if (p_ccb->p_rx_msg != nullptr) {
      AVDT_TRACE_WARNING("Got start during reassembly");
      GKI_freebuf(p_ccb->p_rx_msg);
    }
    p_ccb->p_rx_msg = nullptr;
    // The message is gathered in a buffer of the signalling pool, and begins
    // like a single packet: header(1) signal(1), the packet count left out.
    auto *p_rx = static_cast<BT_HDR *>(GKI_getpoolbuf(AVDT_CMD_POOL_ID));
    // A separate buffer is needed because the received one may have no room for the packets that
    // follow. On failure p_rx_msg stays null, so the later fragments are dropped as out of order.
    if (p_rx == nullptr || GKI_get_buf_size(p_rx) < sizeof(BT_HDR) + p_buf->len) {
      if (p_rx != nullptr) GKI_freebuf(p_rx);
      GKI_freebuf(p_buf);
      return nullptr;
    }
    p_rx->event = 0;
    p_rx->offset = 0;
    p_rx->layer_specific = 0;
    p_rx->data[0] = p[0];
    // Copies from the signal byte on, leaving out the count at p[1]. A start packet of 48 bytes
    // becomes a message of 47; the count is not used to check how many packets follow.
    memcpy(p_rx->data + 1, p + 2, p_buf->len - 2);
    p_rx->len = static_cast<uint16_t>(p_buf->len - 1);
    GKI_freebuf(p_buf);
    p_ccb->p_rx_msg = p_rx;
    return nullptr;
  }
  if (p_ccb->p_rx_msg == nullptr) {
    AVDT_TRACE_WARNING("Pkt type=%d out of order", pkt_type);
    GKI_freebuf(p_buf);
    return nullptr;
  }
  BT_HDR *p_rx = p_ccb->p_rx_msg;
  const uint16_t frag = static_cast<uint16_t>(p_buf->len - 1);
  // Checked for each fragment, since the total length is not known in advance. The sum is made in
  // 32 bits so that it cannot wrap; on overflow the whole message is given up, not just this
  // fragment.
  const uint32_t room = GKI_get_buf_size(p_rx) - sizeof(BT_HDR) - p_rx->offset;
  if (static_cast<uint32_t>(p_rx->len) + frag > room) {
    AVDT_TRACE_WARNING("reassembly overflow: %u + %u > %u", p_rx->len, frag, room);
    GKI_freebuf(p_buf);
    GKI_freebuf(p_rx);
    p_ccb->p_rx_msg = nullptr;
    return nullptr;
  }
  memcpy(p_rx->data + p_rx->offset + p_rx->len, p + 1, frag);
  p_rx->len = static_cast<uint16_t>(p_rx->len + frag);
  GKI_freebuf(p_buf);
  // A continue packet leaves the message in p_rx_msg. An end packet detaches it first, so the
  // block no longer refers to the buffer the caller will free.
  if (pkt_type == AVDT_PKT_TYPE_CONT) return nullptr;
  p_ccb->p_rx_msg = nullptr;
  return p_rx;
}

void avdt_msg_ind(tAVDT_CCB *p_ccb, BT_HDR *p_buf) {
  p_buf = avdt_msg_asmbl(p_ccb, p_buf);
  if (p_buf == nullptr) return;
  // The length checks of avdt_msg_asmbl guarantee at least two bytes here, also for a gathered
  // message, whose start packet had at least three. Reading p[0] and p[1] relies on that.
  const uint8_t *p = p_buf->data + p_buf->offset;
  const uint8_t label = p[0] >> 4;
  const uint8_t msg_type = p[0] & 0x03;
  tAVDT_MSG msg{};
  msg.hdr.label = label;
  msg.hdr.ccb_idx = avdt_ccb_to_idx(p_ccb);
  // Lives on the stack. Events carry a pointer to it, so a handler must copy what it wants to
  // keep.
  tAVDT_CFG local_cfg{};

  if (msg_type == AVDT_MSG_TYPE_GRJ) {
    AVDT_TRACE_WARNING("Dropping msg msg_type=%d", msg_type);
    GKI_freebuf(p_buf);
    return;
  }
  const BT_HDR *p_cmd = p_ccb->p_curr_cmd;
  uint8_t sig;
  bool ok = true;
  if (msg_type == AVDT_MSG_TYPE_REJ && p_buf->len == 2) {
    // A reject without parameters: the pending command is not supported.
    if (p_cmd == nullptr) {
      AVDT_TRACE_WARNING("Cmd not found for rsp sig=%d label=%d", p[1] & 0x3F, label);
      GKI_freebuf(p_buf);
      return;
    }
    // Such a reject has no usable error code, so the signal is taken from the pending command. The
    // label must still match in the test below.
    sig = static_cast<uint8_t>(p_cmd->event);
    msg.hdr.err_code = AVDT_ERR_NSC;
    msg.hdr.err_param = 0;
  } else {
    sig = p[1] & 0x3F;
    if (sig < AVDT_SIG_FIRST || sig > AVDT_SIG_MAX) {
      AVDT_TRACE_WARNING("Dropping msg sig=%d msg_type:%d", sig, msg_type);
      // The signal is unknown, so a normal reject has no defined form and a general one is sent.
      // Responses with a bad signal are dropped without an answer, so two peers cannot keep
      // rejecting each other.
      if (msg_type == AVDT_MSG_TYPE_CMD) avdt_msg_send_grej(p_ccb, sig, &msg);
      GKI_freebuf(p_buf);
      return;
    }
  }
  msg.hdr.sig_id = sig;
  const uint8_t *params = p + 2;
  const uint16_t params_len = static_cast<uint16_t>(p_buf->len - 2);

  if (msg_type != AVDT_MSG_TYPE_CMD) {
    // A response fills the caller's record only when it answers the
    // pending command.
    if (p_cmd == nullptr || p_cmd->event != sig || (p_cmd->layer_specific >> 4) != label) {
      AVDT_TRACE_WARNING("Cmd not found for rsp sig=%d label=%d", sig, label);
      GKI_freebuf(p_buf);
      return;
    }
    if (msg_type == AVDT_MSG_TYPE_RSP) {
      if (sig == AVDT_SIG_DISCOVER) {
        // The request left its destination in p_proc_data and the array's capacity in proc_param.
        // The parser writes directly there, which is why the match with the pending command has to
        // come first.
        msg.discover_rsp.p_sep_info = static_cast<tAVDT_SEP_INFO *>(p_ccb->p_proc_data);
        msg.discover_rsp.num_seps = p_ccb->proc_param;
      } else if (sig == AVDT_SIG_GETCAP || sig == AVDT_SIG_GET_ALLCAP) {
        msg.svccap.p_cfg = static_cast<tAVDT_CFG *>(p_ccb->p_proc_data);
      } else if (sig == AVDT_SIG_GETCONFIG) {
        msg.svccap.p_cfg = &local_cfg;
      }
      const uint8_t err = avdt_msg_prs_rsp[sig - 1](&msg, params, params_len);
      ok = err == 0;
      if (!ok) AVDT_TRACE_WARNING("Parsing failed sig=%d err=0x%x", sig, err);
    } else if (p_buf->len > 2) {
      ok = avdt_msg_prs_rej(&msg, params, params_len, sig);
      if (!ok) AVDT_TRACE_WARNING("Parsing failed sig=%d err=0x%x", sig, 0);
    }
    // A response that does not parse leaves the timer running, so the pending command is still
    // ended or repeated by its timeout.
    if (!ok) {
      GKI_freebuf(p_buf);
      return;
    }
    // Reached only by a response or reject that matched and parsed, so a stray packet cannot stop
    // the timer of the pending command.
    btu_stop_timer(&p_ccb->timer_entry);
    p_ccb->ret_count = 0;
  } else {
    if (sig == AVDT_SIG_SETCONFIG) msg.config_cmd.p_cfg = &local_cfg;
    if (sig == AVDT_SIG_RECONFIG) msg.reconfig_cmd.p_cfg = &local_cfg;
    const uint8_t err = avdt_msg_prs_cmd[sig - 1](&msg, params, params_len);
    if (err != 0) {
      AVDT_TRACE_WARNING("Parsing failed sig=%d err=0x%x", sig, err);
      // A faulty abort is dropped without an answer; the other commands are rejected with the
      // parser's error.
      if (sig != AVDT_SIG_ABORT) {
        msg.hdr.err_code = err;
        msg.hdr.label = label;
        avdt_msg_send_rej(p_ccb, sig, &msg);
      }
      GKI_freebuf(p_buf);
      return;
    }
  }

  const uint8_t evt = msg_type == AVDT_MSG_TYPE_CMD   ? avdt_msg_cmd_2_evt[sig - 1]
                      : msg_type == AVDT_MSG_TYPE_RSP ? avdt_msg_rsp_2_evt[sig - 1]
                                                      : avdt_msg_rej_2_evt[sig - 1];
  // The first handle stored with the pending command, read before any
  // event may free it.
  const uint8_t cmd_hdl = p_cmd != nullptr ? p_cmd->data[0] : 0;
  // The signalling block gets a copy of the message record, but the pointers in it still lead to
  // the received buffer, local_cfg or the caller's data.
  if (evt & AVDT_CCB_MKR) {
    tAVDT_CCB_EVT data;
    data.msg = msg;
    avdt_ccb_event(p_ccb, evt & ~AVDT_CCB_MKR, &data);
  } else if (evt != 0) {
    // A command names its stream itself, and the seid is read through `single` whichever parser
    // stored it, so the message records must keep it in the same place. A response goes to the
    // stream whose handle was saved with the command.
    const uint8_t hdl = msg_type == AVDT_MSG_TYPE_CMD ? msg.single.seid : cmd_hdl;
    // The stream may have been released while the command was pending; the event is then left out,
    // but the steps after it still run.
    if (tAVDT_SCB *p_scb = avdt_scb_by_hdl(hdl)) {
      tAVDT_SCB_EVT data;
      data.msg = msg;
      avdt_scb_event(p_scb, evt, &data);
    }
  }
  // Freed after the event, because security data in the message points into this buffer.
  GKI_freebuf(p_buf);
  // Raised after the event of the response itself, and also when that was left out. The event may
  // have released the block, so `allocated` is read again before the block is used.
  if (msg_type != AVDT_MSG_TYPE_CMD && p_ccb->allocated) avdt_ccb_event(p_ccb, AVDT_CCB_RCVRSP_EVT, nullptr);
}
