// AVRCP's internals: its control block, its trace calls and the checks and
// body builders the codec's two directions share.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "avrc_api.h"
#include "bt_trace.h"
#include "bt_types.h"
#include "gki.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVRC_DEFAULT_TRACE_LEVEL BT_TRACE_LEVEL_WARNING

#define AVRC_NUM_CONN 3

// An outgoing response being sent in fragments: the rest of it, waiting for
// the peer's continuation requests.
typedef struct {
  BT_HDR *p_fmsg;
  uint8_t frag_pdu;
  bool frag_enabled;
} tAVRC_FRAG_CB;

// An incoming fragmented response being put together, with the label of
// its START fragment.
typedef struct {
  BT_HDR *p_rmsg;
  uint16_t rasm_offset;
  uint8_t rasm_pdu;
  uint8_t start_label;
} tAVRC_RASM_CB;

typedef struct {
  tAVRC_CONN_CB ccb[AVRC_NUM_CONN];
  tAVRC_FRAG_CB fcb[AVRC_NUM_CONN];
  tAVRC_RASM_CB rcb[AVRC_NUM_CONN];
  // The one service search of the stack.
  tAVRC_FIND_CBACK *p_cback;
  tSDP_DISC_DB *p_db;
  uint16_t service_uuid;
  uint8_t trace_level;
} tAVRC_CB;

extern tAVRC_CB avrc_cb;

// Error lines are written at any level but 0, api lines above 2, debug lines
// above 4.
#define AVRC_TRACE_ERROR(...) BT_TRACE(avrc_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_ERROR, __VA_ARGS__)
#define AVRC_TRACE_WARNING(...) BT_TRACE(avrc_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_WARNING, __VA_ARGS__)
#define AVRC_TRACE_API(...) BT_TRACE(avrc_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_API, __VA_ARGS__)
#define AVRC_TRACE_DEBUG(...) BT_TRACE(avrc_cb.trace_level, TRACE_LAYER_AVP, TRACE_TYPE_DEBUG, __VA_ARGS__)

// The value fits the attribute: equaliser 1-2, repeat 1-4, shuffle 1-3,
// scan 1-3, any value for 0x80-0xFF.
bool avrc_is_valid_player_attrib_value(uint8_t attrib, uint8_t value);

// AVRC_STS_NO_ERROR and the navigation id (0 next, 1 previous group) for a
// group-navigation pass-through; AVRC_STS_BAD_CMD for anything else.
tAVRC_STS avrc_pars_pass_thru(const tAVRC_MSG_PASS *p_msg, uint16_t *p_vendor_unique_id);

// AVRC_OP_PASS_THRU for the group-navigation ids 0 and 1, else
// AVRC_OP_VENDOR (browsing PDUs too: their packets are built in the
// vendor-dependent layout and marked as browsing by the caller).
uint8_t avrc_opcode_from_pdu(uint8_t pdu);

// Vendor-dependent, pass-through or browsing.
bool avrc_is_valid_opcode(uint8_t opcode);

// Readies a packet the builders took: event = opcode, layer_specific 1, and
// by opcode the vendor-dependent header (offset 23, length 4), nothing
// (pass-through, offset 25) or the PDU id (browsing, offset 25, length 1).
void avrc_init_pkt(BT_HDR *p_pkt, uint8_t opcode, uint8_t pdu);

// The bytes a GKI packet holds from its data offset to its end.
size_t avrc_pkt_room(BT_HDR *p_pkt);

// The bodies of PDUs 0x15/0x16 and 0x00/0x01 for AVRC_BldResponse.
tAVRC_STS avrc_bld_app_setting_text_rsp(tAVRC_GET_APP_ATTR_TXT_RSP *p_rsp, BT_HDR *p_pkt);
tAVRC_STS avrc_bld_group_navigation_rsp(uint16_t navi_id, BT_HDR *p_pkt);

#ifdef __cplusplus
}
#endif
