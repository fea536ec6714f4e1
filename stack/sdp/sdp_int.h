// SDP's internals: its control block with the connection blocks and the
// local service record database, the data element helpers, and the entry
// points the stack task calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "gki.h"
#include "l2c_api.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDP_PSM 0x0001
#define SDP_MTU_SIZE 672
#define SDP_MAX_CONNECTIONS 4
#define SDP_MAX_RECORDS 30
#define SDP_MAX_REC_ATTR 25
#define SDP_MAX_PAD_LEN 600           // bytes of attribute values per record
#define SDP_MAX_ATTR_LEN 400          // scratch of the fixed-size builders; longest built sequence
#define SDP_MAX_UUID_SEQ_LEN 397      // a UUID sequence stops after the UUID that passes this
#define SDP_MAX_RECORDS_PER_SEARCH 21
#define SDP_MAX_ATTR_LIST_SIZE (SDP_MTU_SIZE - 16)
#define SDP_MAX_UUIDS_PER_SEQ 16
#define SDP_MAX_ATTR_ENTRIES 16
#define SDP_MAX_UUID_NEST_LEVEL 3     // sequence levels below an attribute's own one that are searched
#define SDP_FIRST_RECORD_HANDLE 0x00010000
#define SDP_INACT_TIMEOUT 20          // seconds
#define SDP_UUID_BASE_LEN 16

// Connection block states (con_state) and flags (con_flags).
#define SDP_STATE_IDLE 0
#define SDP_STATE_CONN_SETUP 1
#define SDP_STATE_CFG_SETUP 2
#define SDP_STATE_CONNECTED 3
#define SDP_FLAGS_IS_ORIG 0x01
#define SDP_FLAGS_HIS_CFG_DONE 0x02
#define SDP_FLAGS_MY_CFG_DONE 0x04

// A search's discovery state (disc_state).
#define SDP_DISC_WAIT_CONN 0
#define SDP_DISC_WAIT_HANDLES 1
#define SDP_DISC_WAIT_ATTR 2
#define SDP_DISC_WAIT_SEARCH_ATTR 3
#define SDP_DISC_WAIT_CANCEL 5

// Connection retries after a failed connect confirmation; the count is
// shared by both kinds.
#define SDP_MAX_PAGE_RETRIES 2
#define SDP_MAX_RESOURCE_RETRIES 5
#define SDP_PAGE_RETRY_DELAY 3        // quick-list units (300 ms)
#define SDP_RESOURCE_RETRY_DELAY 2    // quick-list units (200 ms)
#define SDP_NO_MORE_RETRIES 100       // set when we end the connection ourselves

// One attribute of a local record.
typedef struct {
  uint32_t len;       // bytes of value
  uint8_t *value_ptr; // into the record's own value area
  uint16_t id;
  uint8_t type;       // data element type
} tSDP_LOCAL_ATTR;

// One local record: attributes sorted by ascending id, their values packed
// from the start of the value area in the order they were added.
typedef struct {
  uint32_t record_handle;
  uint32_t free_pad_ptr;  // bytes of the value area in use
  uint16_t num_attributes;
  tSDP_LOCAL_ATTR attribute[SDP_MAX_REC_ATTR];
  uint8_t attr_pad[SDP_MAX_PAD_LEN];
} tSDP_LOCAL_REC;

// The local database: records in use occupy slots 0 to num_records - 1 in
// creation order.
typedef struct {
  uint32_t di_primary_handle;  // the primary Device ID record, 0 = none
  uint16_t num_records;
  tSDP_LOCAL_REC record[SDP_MAX_RECORDS];
} tSDP_LOCAL_DB;

// A UUID pattern, as a ServiceSearchPattern is parsed.
typedef struct {
  uint16_t len;  // 2, 4 or 16
  uint8_t value[SDP_UUID_BASE_LEN];  // as received, big-endian
} tSDP_UUID_SEQ_ENTRY;
typedef struct {
  uint16_t num_uids;
  tSDP_UUID_SEQ_ENTRY uuid_entry[SDP_MAX_UUIDS_PER_SEQ];
} tSDP_UUID_SEQ;

// An AttributeIDList, as parsed: a single id has start == end.
typedef struct {
  uint16_t start;
  uint16_t end;
} tSDP_ATTR_SEQ_ENTRY;
typedef struct {
  uint16_t num_attr;
  tSDP_ATTR_SEQ_ENTRY attr_entry[SDP_MAX_ATTR_ENTRIES];
} tSDP_ATTR_SEQ;

// The request an answer in progress belongs to. Peers echo our 2-byte
// continuation state back opaque, so what it continues is kept here: a
// continuation is served only with the same kind, record, pattern and ids.
typedef struct {
  uint8_t pdu_id;       // 0: no answer in progress
  uint32_t handle;      // the ServiceAttribute record, 0 for the searches
  tSDP_UUID_SEQ uuids;  // the searches' pattern
  tSDP_ATTR_SEQ attrs;  // the attribute requests' ids, as received
} tSDP_CONT_REQ;

// The server's state of the response in progress on one connection.
typedef struct {
  uint16_t cont_offset;          // handles, or attribute-list bytes, already sent
  uint16_t list_len;             // the full attribute list, outer header included
  uint16_t next_attr_index;      // entry of the attribute-id list to resume at
  uint16_t next_attr_start_id;   // that entry's first id on resumption
  const tSDP_LOCAL_REC *prev_sdp_rec;  // the last record completely sent
  uint8_t last_attr_seq_desc_sent;     // the current record's header went out
  uint32_t cur_rec_handle;       // that record, which a continuation must resume in
  uint16_t attr_offset;          // bytes of a split attribute entry already sent
  uint8_t *p_scratch;            // the response being assembled (a GKI buffer)
  tSDP_CONT_REQ req;             // the request the continuation belongs to
} tSDP_CONT_INFO;

// One connection block, shared by client searches and server connections.
typedef struct {
  uint8_t con_state;                // SDP_STATE_*
  uint8_t con_flags;                // SDP_FLAGS_*
  BD_ADDR device_address;
  GKI_TIMER_ENTRY timer_entry;      // inactivity: main list, type 5, param = this block
  GKI_TIMER_ENTRY retry_timer;      // retries: quick list, type 22, data = this block
  uint16_t rem_mtu_size;
  uint16_t connection_id;           // 0 when none
  uint16_t list_len;
  uint8_t *rsp_list;                // the client's collection buffer (a GKI buffer)
  tSDP_DISC_DB *p_db;
  tSDP_DISC_DONE_CBACK *p_cb;
  tSDP_DISC_DONE_CBACK_UD *p_cb_ud;
  tSDP_DISC_DONE_CBACK_ADDR *p_cb_addr;
  uint32_t user_data;
  uint32_t handles[SDP_MAX_RECORDS_PER_SEARCH];
  uint16_t num_handles;
  uint16_t cur_handle;
  uint16_t transaction_id;
  uint16_t disconnect_reason;
  uint8_t disc_state;
  uint8_t is_attr_search;
  tSDP_CONT_INFO cont_info;
  uint8_t retry_count;
} tSDP_CONN;

typedef struct {
  tL2CAP_CHNL_CFG l2cap_my_cfg;
  tSDP_CONN ccb[SDP_MAX_CONNECTIONS];
  tSDP_LOCAL_DB server_db;
  tL2CAP_APP_CBACKS reg_info;
  uint16_t max_attr_list_size;
  uint16_t max_recs_per_search;
  uint8_t trace_level;
} tSDP_CB;

extern tSDP_CB sdp_cb;

#define SDP_TRACE_ERROR(...) BT_TRACE(sdp_cb.trace_level, TRACE_LAYER_SDP, TRACE_TYPE_ERROR, __VA_ARGS__)
#define SDP_TRACE_WARNING(...) BT_TRACE(sdp_cb.trace_level, TRACE_LAYER_SDP, TRACE_TYPE_WARNING, __VA_ARGS__)
#define SDP_TRACE_API(...) BT_TRACE(sdp_cb.trace_level, TRACE_LAYER_SDP, TRACE_TYPE_API, __VA_ARGS__)
#define SDP_TRACE_EVENT(...) BT_TRACE(sdp_cb.trace_level, TRACE_LAYER_SDP, TRACE_TYPE_EVENT, __VA_ARGS__)
#define SDP_TRACE_DEBUG(...) BT_TRACE(sdp_cb.trace_level, TRACE_LAYER_SDP, TRACE_TYPE_DEBUG, __VA_ARGS__)

// ---- Start-up and the stack task's entry points ----

// Clears the SDP control block (the local database with it), registers
// SDP's security service and PSM 1.
void sdp_init(void);
// The stack task ends: every connection block goes back with its buffers
// and timers; no search is told.
void sdp_release_all(void);
// Sets the maximum attribute byte count of client requests to the smaller
// of `size` and our MTU - 16; returns it.
uint16_t sdp_set_max_attr_list_size(uint16_t size);
// Expiry handler of the timer type 5; the argument is the entry's param
// (the connection block).
void sdp_conn_timeout(void *p_ccb);

// Expiry of a block's retry timer (quick list, type 22): the entry's data
// is the block.
void sdp_connect_cfm_retry_hdlr(GKI_TIMER_ENTRY *p_tle);

// ---- Connections ----

// Starts an outgoing channel to the peer for a search; the block in state
// 1, or none when no block is free or L2CAP refuses at once.
tSDP_CONN *sdp_conn_originate(const BD_ADDR p_bd_addr);
// Ends a connection with `status`: a block still being set up completes at
// once, any other when L2CAP confirms the disconnection.
void sdp_disconnect(tSDP_CONN *p_ccb, uint16_t status);

// The connection table.
// The first idle block, cleared; none when all are in use.
tSDP_CONN *sdpu_allocate_ccb(void);
// Stops the block's timers, frees its response buffer and makes it idle.
void sdpu_release_ccb(tSDP_CONN *p_ccb);
// The block in use with this channel id (never 0), or none.
tSDP_CONN *sdpu_find_ccb_by_cid(uint16_t cid);
// The first block in use whose search fills `p_db`, or none.
tSDP_CONN *sdpu_find_ccb_by_db(const tSDP_DISC_DB *p_db);
// The block's one ending: releases it, then calls its completion callback
// (if any) with `status`.
void sdpu_complete_ccb(tSDP_CONN *p_ccb, uint16_t status);

// The client's and the server's handlers of a configured connection.
// The search's channel is configured: it sends its first request.
void sdp_disc_connected(tSDP_CONN *p_ccb);
// A response on a search's channel; the caller frees the buffer.
void sdp_disc_server_rsp(tSDP_CONN *p_ccb, BT_HDR *p_msg);
// A request on a server connection; the caller frees the buffer.
void sdp_server_handle_client_req(tSDP_CONN *p_ccb, BT_HDR *p_msg);
// Sends an ErrorResponse with `error_code` (SDP_INVALID_*, SDP_NO_RESOURCES)
// for the request `trans_num`.
void sdpu_build_n_send_error(tSDP_CONN *p_ccb, uint16_t trans_num, uint16_t error_code);

// The callbacks registered for PSM 1.
void sdp_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id);
void sdp_connect_cfm(uint16_t l2cap_cid, uint16_t result);
void sdp_config_ind(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg);
void sdp_config_cfm(uint16_t l2cap_cid, tL2CAP_CHNL_CFG *p_cfg);
void sdp_disconnect_ind(uint16_t l2cap_cid, bool ack_needed);
void sdp_disconnect_cfm(uint16_t l2cap_cid, uint16_t result);
void sdp_data_ind(uint16_t l2cap_cid, BT_HDR *p_msg);  // the receiver frees the buffer

// ---- The local database's queries ----

// The next record after `p_rec` (or the first, for none) that holds every
// UUID of the pattern; none when the records are exhausted.
const tSDP_LOCAL_REC *sdp_db_service_search(const tSDP_LOCAL_REC *p_rec, const tSDP_UUID_SEQ *p_seq);
// The record with the handle, or none.
tSDP_LOCAL_REC *sdp_db_find_record(uint32_t handle);
// The record's first attribute whose id lies in [start_id, end_id], or none.
const tSDP_LOCAL_ATTR *sdp_db_find_attr_in_rec(const tSDP_LOCAL_REC *p_rec, uint16_t start_id, uint16_t end_id);

// ---- Data elements and UUIDs ----

// Places a 16-bit UUID on the Base UUID.
void sdpu_uuid16_to_uuid128(uint16_t uuid16, uint8_t p_uuid128[SDP_UUID_BASE_LEN]);
// Whether two UUIDs of 2, 4 or 16 bytes stand for the same 128-bit UUID.
bool sdpu_compare_uuid_arrays(const uint8_t *p_uuid1, uint32_t len1, const uint8_t *p_uuid2, uint16_t len2);
// Whether a UUID element of a discovery database has the same length and
// value as `p_uuid` (no promotion between sizes).
bool sdpu_compare_uuid_with_attr(const tSDP_UUID_VAL *p_uuid, const tSDP_DB_ATTR *p_attr);
// Whether two UUIDs have the same length and value.
bool sdpu_compare_bt_uuids(const tSDP_UUID_VAL *p_uuid1, const tSDP_UUID_VAL *p_uuid2);
// Bytes of the attribute's entry (the 0x09 id header, its id and its value
// element).
uint32_t sdpu_get_attrib_entry_len(const tSDP_LOCAL_ATTR *p_attr);
// Writes the attribute's entry when it fits in `cap` bytes; the bytes
// written, or 0 when it does not fit.
uint32_t sdpu_build_attrib_entry(uint8_t *p_out, size_t cap, const tSDP_LOCAL_ATTR *p_attr);

#ifdef __cplusplus
}

namespace sdp {

// One data element's header as read from a buffer.
struct ElementHeader {
  uint8_t type;        // bits 7-3 of the header byte
  uint8_t size_index;  // bits 2-0
  uint32_t len;        // the data's length
  size_t header_len;   // the header byte and its length bytes
};

// Reads the data element header at the start of `p`/`avail`. Size index 0
// gives length 1, except that a nil element has no data (what follows its
// header is the next element); an explicit 4-byte length keeps its low 16
// bits. False when the header's own bytes, or the data it announces, run
// past `avail`.
bool sdpu_read_element_header(const uint8_t *p, size_t avail, ElementHeader *p_hdr);
// The size index (0-4) of a value of 1, 2, 4, 8 or 16 bytes; -1 for any
// other length.
int sdpu_fixed_size_index(uint32_t len);

}  // namespace sdp
#endif
