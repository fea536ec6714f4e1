// The OBEX layer's internals: its control block with the clients, servers
// and server sessions, the transport link each of them owns, the states and
// events of the client and server state machines, and the functions the
// layer's files share. Everything runs on the stack task, unlocked.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "btm_api.h"
#include "gki.h"
#include "obx_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Sizes, pools, times ----

#define OBX_NUM_CLIENTS 8
#define OBX_NUM_SERVERS 12
#define OBX_NUM_SR_SESSIONS 26
// hdl_map: port handles 1 to 30 at index port - 1; l2c_map: channel ids
// 0x40 to 0x50 at index lcid - 0x40. Nothing else is stored or looked up.
#define OBX_NUM_PORT_HANDLES 30
#define OBX_FIRST_LCID 0x40
#define OBX_NUM_LCIDS 17

// Where a new packet's first header goes: room for the lower layers' headers
// and the OBEX prefix the client or server puts in front.
#define OBX_HDR_OFFSET 31
// Headers count from there; room is the MTU less this.
#define OBX_HDR_ROOM_RESERVE 33
// Packets of this size or more come from the large pool.
#define OBX_LRG_DATA_POOL_SIZE 4160
#define OBX_LRG_DATA_POOL_ID 4
// The size of the layer's own small responses.
#define OBX_CMD_POOL_SIZE 2176

#define OBX_DEFAULT_TIMEOUT 40       // s, the response timer
#define OBX_DISC_TOUT_VALUE 5        // s, while a DISCONNECT request or response goes out
#define OBX_SESS_TIMEOUT_VALUE 600   // s, a reliable session's default
#define OBX_MAX_RX_QUEUE_COUNT 3     // received packets queued before flow stops
#define OBX_INITIAL_TRACE_LEVEL BT_TRACE_LEVEL_WARNING

// Timer types of the stack task's main list.
#define OBX_CL_TIMER_TYPE 51
#define OBX_SR_TIMER_TYPE 52
#define OBX_SR_SESS_TIMER_TYPE 53

#define OBX_NO_CONN_ID 0xFFFFFFFFu  // a client's conn_id when the server gave none
#define OBX_DIGEST_FAILED 2         // a client's digest_state: the server's digest did not verify

// ---- Client states and events ----

#define OBX_CS_NULL 0
#define OBX_CS_NOT_CONN 1
#define OBX_CS_SESS_RS 2
#define OBX_CS_CONN_RS 3
#define OBX_CS_UNAUTH 4
#define OBX_CS_CONN 5
#define OBX_CS_DISCNT_RS 6
#define OBX_CS_OP_UNAUTH 7
#define OBX_CS_SETPATH_RS 8
#define OBX_CS_ACT_RS 9
#define OBX_CS_ABORT_RS 10
#define OBX_CS_PUT_RS 11
#define OBX_CS_GET_RS 12
#define OBX_CS_PUT 13
#define OBX_CS_GET 14
#define OBX_CS_PUT_S 15
#define OBX_CS_GET_S 16
#define OBX_CS_PART 17
#define OBX_CS_MAX 18

#define OBX_CEVT_CONN_R 0
#define OBX_CEVT_SESS_R 1
#define OBX_CEVT_DISCNT_R 2
#define OBX_CEVT_PUT_R 3
#define OBX_CEVT_GET_R 4
#define OBX_CEVT_SETPATH_R 5
#define OBX_CEVT_ACT_R 6
#define OBX_CEVT_ABORT_R 7
#define OBX_CEVT_OK_C 8
#define OBX_CEVT_CONT_C 9
#define OBX_CEVT_FAIL_C 10
#define OBX_CEVT_PORT_CLS 11
#define OBX_CEVT_TX_EMPTY 12
#define OBX_CEVT_FCS_SET 13
#define OBX_CEVT_STATE 14
#define OBX_CEVT_TIMEOUT 15
#define OBX_CEVT_MAX 16

// ---- Server states and events ----

#define OBX_SS_NULL 0
#define OBX_SS_NOT_CONN 1
#define OBX_SS_SESS_I 2
#define OBX_SS_CONN_I 3
#define OBX_SS_WAIT_AUTH 4
#define OBX_SS_AUTH_I 5
#define OBX_SS_CONN 6
#define OBX_SS_DISCNT_I 7
#define OBX_SS_SETPATH_I 8
#define OBX_SS_ACT_I 9
#define OBX_SS_ABORT_I 10
#define OBX_SS_PUT_I 11
#define OBX_SS_GET_I 12
#define OBX_SS_PUT 13
#define OBX_SS_GET 14
#define OBX_SS_PUT_S 15
#define OBX_SS_GET_S 16
#define OBX_SS_PART 17
#define OBX_SS_WAIT_CLS 18
#define OBX_SS_MAX 19

#define OBX_SEVT_CONN_R 0
#define OBX_SEVT_SESS_R 1
#define OBX_SEVT_DISCNT_R 2
#define OBX_SEVT_PUT_R 3
#define OBX_SEVT_GET_R 4
#define OBX_SEVT_SETPATH_R 5
#define OBX_SEVT_ACT_R 6
#define OBX_SEVT_ABORT_R 7
#define OBX_SEVT_CONN_C 8
#define OBX_SEVT_SESS_C 9
#define OBX_SEVT_DISCNT_C 10
#define OBX_SEVT_PUT_C 11
#define OBX_SEVT_GET_C 12
#define OBX_SEVT_SETPATH_C 13
#define OBX_SEVT_ACT_C 14
#define OBX_SEVT_ABORT_C 15
#define OBX_SEVT_PORT_CLS 16
#define OBX_SEVT_FCS_SET 17
#define OBX_SEVT_STATE 18
#define OBX_SEVT_TIMEOUT 19
#define OBX_SEVT_BAD_REQ 20
#define OBX_SEVT_TX_EMPTY 21
#define OBX_SEVT_MAX 22

// An opcode or response code the verify functions refuse.
#define OBX_BAD_SM_EVT 0xFF

// ---- Single response mode flags ----

// srm of a client and of a server session.
#define OBX_SRM_ENABLE 0x01   // allowed on this connection
#define OBX_SRM_WAIT 0x02     // the other side's wait is in effect
#define OBX_SRM_REQING 0x04   // the request carried the SRM header
#define OBX_SRM_ABORT 0x08    // server: after an error, drop PUT packets that only continue the body
#define OBX_SRM_ENGAGE 0x10   // engaged
#define OBX_SRM_NEXT 0x20     // server: the next PUT response must be sent
#define OBX_SRM_WAIT_RSP 0x40 // client: a response is expected for the PUT just sent
#define OBX_SRM_HOLD 0x80     // client in GET_S: a response is with the application; server: hold rx_q
// The client's srmp and the server's flags: the other side asked to wait.
#define OBX_SRMP_WAIT 0x40
// The client's srmp: a session just resumed without SRM.
#define OBX_SRMP_SESS_FST 0x01

// A server session's flags.
#define OBX_SR_FLAG_RESUMED 0x01  // a request one sequence number behind is accepted once
#define OBX_SR_FLAG_NONF_GET 0x20 // non-final GET requests go to the application
#define OBX_SR_FLAG_COLLECT 0x80  // a multi-packet GET request is being collected

// L2CAP links' ch_state and ch_flags.
#define OBX_CH_IDLE 0
#define OBX_CH_CONN_WAIT 1
#define OBX_CH_CFG 2
#define OBX_CH_OPEN 3
#define OBX_CH_FL_PEER_CFG 0x01
#define OBX_CH_FL_OUR_CFG 0x02
#define OBX_CH_FL_SEC_DONE 0x04

// ---- The working fields of a received packet ----

// The first four bytes of a received packet's data area, ahead of offset.
typedef struct {
  uint16_t pkt_len;  // expected packet length, 0 until its length field arrived
  uint8_t code;      // the opcode or response code, 0 until validated
  uint8_t sm_evt;    // its state-machine event, OBX_BAD_SM_EVT when invalid
} obx_rx_hdr_t;

static inline obx_rx_hdr_t *obx_rx_hdr(obx_packet_t *p_pkt) { return (obx_rx_hdr_t *)(void *)p_pkt->data; }

// ---- Control blocks ----

struct obx_link_cb;
// Closes the transport with that id.
typedef void(obx_close_fn_t)(uint16_t id);
// Sends the link's p_txmsg; true when all of it went out.
typedef bool(obx_send_fn_t)(struct obx_link_cb *p_lcb);

// The transport part of every client and server session.
typedef struct obx_link_cb {
  obx_handle_t handle;
  uint16_t id;      // RFCOMM port handle or L2CAP channel id, 0 without transport
  uint16_t tx_mtu;  // the largest packet the peer takes
  uint16_t rx_mtu;  // the largest packet this side takes
  GKI_TIMER_ENTRY tle;  // param: the owning control block
  obx_close_fn_t *p_close_fn;
  obx_send_fn_t *p_send_fn;
  obx_packet_t *p_txmsg;  // being sent
  BUFFER_Q rx_q;          // received, waiting to be processed
  uint8_t stopped;        // flow towards this side stopped because rx_q grew
  uint8_t ch_state;       // L2CAP only
  uint8_t ch_flags;       // L2CAP only
  uint8_t cong;           // congested, or a new L2CAP channel not yet able to send
  obx_packet_t *p_rxmsg;  // being reassembled, RFCOMM only
  // RFCOMM events not yet handled, and whether a message of the link's own
  // waits in the stack task's mailbox to carry them: events are never lost,
  // and a link has at most one such message.
  uint32_t pending_evts;
  uint8_t evt_posted;
  // L2CAP: received packets no message could carry, in order.
  BUFFER_Q l2c_wait_q;
} obx_link_cb_t;

typedef struct {
  obx_client_cback_t *p_cback;
  obx_packet_t *p_next_req;   // issued while the previous packet was still going out
  obx_packet_t *p_saved_req;  // copy of the last request sent
  obx_packet_t *p_auth;       // copy of a response with a challenge, or the expected digest
  obx_link_cb_t ll;
  uint32_t conn_id;  // OBX_NO_CONN_ID when none
  uint32_t nonce;
  BD_ADDR peer_addr;
  obx_evt_param_t param;
  obx_sess_info_t sess_info;
  uint8_t api_evt;
  uint8_t state;
  uint8_t next_state;
  uint8_t prev_state;
  uint16_t psm;  // registered for this client, 0 for RFCOMM
  uint8_t srm;
  uint8_t srmp;
  uint8_t ssn;
  uint8_t sess_st;
  uint8_t rsp_code;  // before the transport opens: the RFCOMM server channel
  uint8_t final;
  uint8_t wait_digest;
  uint8_t digest_state;
  uint8_t pre_sess_state;  // the state a set-timeout exchange returns to
  uint32_t sess_tout_req;  // the time-out the outstanding SESSION request asked for
} obx_client_cb_t;

// A server's authentication record (a GKI buffer).
#define OBX_NONCE_SIZE 16
typedef struct {
  uint8_t nonce[OBX_NONCE_SIZE];  // of the last challenge sent
  uint8_t auth_option;
  uint8_t realm_len;  // at most 30
  uint8_t realm_charset;
  uint8_t realm[OBX_MAX_REALM_LEN];
} obx_auth_rec_t;

// A suspended reliable session a server keeps.
typedef struct {
  GKI_TIMER_ENTRY tle;  // param: the entry itself, or 0 when kept without time-out
  BD_ADDR peer_addr;
  obx_sess_info_t sess_info;
  uint32_t offset;
  uint8_t state;  // the saved state; 0 marks the entry free
  uint8_t ssn;
} obx_suspend_entry_t;

typedef struct {
  obx_server_cback_t *p_cback;
  uint16_t target_len;  // 0 no target, 0xFF any target
  uint8_t target[OBX_MAX_TARGET_LEN];
  obx_auth_rec_t *p_auth;  // NULL when the server does not authenticate
  uint8_t sess[OBX_MAX_SR_SESSION];  // positions + 1 of its sessions in sr_sess
  obx_suspend_entry_t *p_suspend;    // max_suspend entries, made on first use
  uint32_t nonce;  // non-zero: reliable sessions supported
  uint16_t psm;
  uint8_t max_suspend;
  uint8_t scn;
  uint8_t num_sess;
} obx_server_cb_t;

typedef struct {
  obx_packet_t *p_saved_msg;  // the CONNECT kept while authenticating, or the GET being collected
  obx_packet_t *p_next_req;   // arrived while a response was still going out
  obx_link_cb_t ll;
  uint32_t conn_id;  // 0 none
  BD_ADDR peer_addr;
  obx_sess_info_t sess_info;
  uint8_t state;
  uint8_t prev_state;
  uint8_t next_state;
  uint16_t server_idx;  // 1 to 12
  uint8_t api_evt;
  obx_evt_param_t param;
  uint8_t flags;
  uint8_t srm;
  uint8_t sess_st;
  uint8_t ssn;
  uint8_t cur_op;  // opcode (bit 7 final) whose response is owed; 0x7F none
  uint8_t tx_rsp_code;  // the code of the response last given to the transport
} obx_server_sess_cb_t;

typedef struct {
  obx_server_cb_t servers[OBX_NUM_SERVERS];  // free when psm and scn are both 0
  uint32_t next_conn_id;
  obx_server_sess_cb_t sr_sess[OBX_NUM_SR_SESSIONS];  // free when the handle is 0
  obx_link_cb_t l2c_ind;  // carries an incoming L2CAP connection before a session is chosen
  obx_client_cb_t clients[OBX_NUM_CLIENTS];  // free when the handle is 0
  obx_link_cb_t *p_temp_lcb;  // the client link RFCOMM is opening
  uint8_t next_client;
  obx_handle_t hdl_map[OBX_NUM_PORT_HANDLES];
  obx_handle_t l2c_map[OBX_NUM_LCIDS];
  uint32_t timeout_val;
  uint32_t sess_tout_val;
  uint8_t trace_level;
  uint8_t num_client;
  uint8_t num_server;
  uint8_t num_sr_sess;
  uint8_t max_rx_qcount;
} obx_cb_t;

extern obx_cb_t obx_cb;

#define OBX_TRACE_ERROR(...) BT_TRACE(obx_cb.trace_level, TRACE_LAYER_OBEX, TRACE_TYPE_ERROR, __VA_ARGS__)
#define OBX_TRACE_WARNING(...) BT_TRACE(obx_cb.trace_level, TRACE_LAYER_OBEX, TRACE_TYPE_WARNING, __VA_ARGS__)
#define OBX_TRACE_API(...) BT_TRACE(obx_cb.trace_level, TRACE_LAYER_OBEX, TRACE_TYPE_API, __VA_ARGS__)
#define OBX_TRACE_EVENT(...) BT_TRACE(obx_cb.trace_level, TRACE_LAYER_OBEX, TRACE_TYPE_EVENT, __VA_ARGS__)
#define OBX_TRACE_DEBUG(...) BT_TRACE(obx_cb.trace_level, TRACE_LAYER_OBEX, TRACE_TYPE_DEBUG, __VA_ARGS__)

// ---- Tables of the packet format ----

// The response codes (bits 0-6) the layer accepts.
extern const uint8_t obx_rsp_code[];
extern const uint8_t obx_rsp_code_count;
// Where the headers start, by a packet's event (1 to 16; index 0 unused).
extern const uint8_t obx_hdr_start_offset[];
// The bytes of a packet of events 1 to 16 that lie inside both its length
// field and its len (0 when it holds no length field).
uint16_t obx_pkt_len(const obx_packet_t *p_pkt);
// The total length of the header at p of which `remain` bytes are in the
// packet, or 0 when it does not lie wholly inside them.
uint16_t obx_read_header_len(const uint8_t *p, size_t remain);

// An L2CAP PSM a server or client can register: odd low byte, even high byte.
static inline bool obx_l2c_psm_valid(uint16_t psm) { return (psm & 0x0101) == 0x0001; }

// ---- Control blocks, handles, maps (obx_main.cc) ----

obx_client_cb_t *obx_cl_alloc_cb(void);
obx_client_cb_t *obx_cl_get_cb(obx_handle_t handle);
// The client `*p_handle` names when it holds this suspended session, else a
// new client holding it (its handle written back); NULL when none is free.
obx_client_cb_t *obx_cl_get_suspended_cb(obx_handle_t *p_handle, const obx_sess_info_t *p_sess_info);
void obx_cl_free_cb(obx_client_cb_t *p_cb);
// Takes a server slot and its sessions (and registers a valid PSM with
// L2CAP); the server index, or 0 after releasing what it took.
obx_handle_t obx_sr_alloc_cb(const obx_start_params_t *p_params);
obx_server_cb_t *obx_sr_get_cb(obx_handle_t handle);
obx_server_sess_cb_t *obx_sr_get_scb(obx_handle_t handle);
void obx_sr_free_scb(obx_server_sess_cb_t *p_scb);
void obx_sr_free_cb(obx_handle_t handle);
uint32_t obx_sr_get_next_conn_id(void);
obx_link_cb_t *obx_port_handle_2cb(uint16_t port_handle);
obx_link_cb_t *obx_lcid_2lcb(uint16_t lcid);
obx_client_cb_t *obx_lcb_2_clcb(const obx_link_cb_t *p_lcb);
obx_server_sess_cb_t *obx_lcb_2_sr_sess_cb(const obx_link_cb_t *p_lcb);
// Stores or clears (handle 0) the map entry of a port handle or channel id;
// false for one outside the maps.
bool obx_map_port_handle(uint16_t port_handle, obx_handle_t handle);
bool obx_map_lcid(uint16_t lcid, obx_handle_t handle);
// Whether the link sends through RFCOMM.
bool obx_link_is_rfc(const obx_link_cb_t *p_lcb);

const char *obx_cl_get_state_name(uint8_t state);
const char *obx_cl_get_event_name(uint8_t event);
const char *obx_sr_get_state_name(uint8_t state);
const char *obx_sr_get_event_name(uint8_t event);

// The response timer of a link: from the last packet sent.
void obx_start_timer(obx_link_cb_t *p_lcb);
void obx_stop_timer(GKI_TIMER_ENTRY *p_tle);

// ---- Verification, single response mode, utilities (obx_utils.cc) ----

// The client state-machine event of a response code (OK_C, CONT_C, FAIL_C,
// or OBX_BAD_SM_EVT), also written into the working fields.
uint8_t obx_verify_response(uint8_t rsp_code, obx_rx_hdr_t *p_rxh);
// The server state-machine event of a request opcode, likewise.
uint8_t obx_verify_request(uint8_t opcode, obx_rx_hdr_t *p_rxh);
// Puts `len` prefix bytes in front of the packet (a new empty one when
// p_pkt is NULL) and writes the packet's length into bytes 1-2. NULL, the
// packet untouched, when the prefix does not fit in front of it.
obx_packet_t *obx_cl_prepend_msg(obx_client_cb_t *p_cb, obx_packet_t *p_pkt, const uint8_t *p_prefix, uint16_t len);
obx_packet_t *obx_sr_prepend_msg(obx_packet_t *p_pkt, const uint8_t *p_prefix, uint16_t len);
// Writes a non-zero *p_code as the packet's first byte, else reads it.
void obx_access_rsp_code(obx_packet_t *p_pkt, uint8_t *p_code);
void obx_adjust_packet_len(obx_packet_t *p_pkt);
obx_packet_t *obx_dup_pkt(const obx_packet_t *p_pkt);
// Frees what the link holds: the packet being reassembled, the queued
// received packets and the packet being sent.
void obx_free_buf(obx_link_cb_t *p_lcb);
// Lets the peer send again when flow was stopped.
void obx_flow_control(obx_link_cb_t *p_lcb);
// The index of the first item with `tag`, or num.
uint8_t obx_read_triplet(const obx_triplet_t *p_trip, uint8_t num, uint8_t tag);
uint32_t obx_read_obj_offset(const obx_triplet_t *p_trip, uint8_t num);
// Fills a Timeout item (its p_array: 4 bytes of the caller's) unless the
// time-out is infinite; the parameter's time-out is set in both cases.
bool obx_add_timeout(obx_triplet_t *p_trip, uint32_t timeout, obx_evt_param_t *p_param);
// Agrees the time-out with a Timeout item and writes it into p_sess_tout
// (4 bytes big-endian).
void obx_read_timeout(const obx_triplet_t *p_trip, uint8_t num, uint32_t *p_timeout, uint8_t *p_sess_tout);
// Applies the SRM and SRM Parameters headers; OBX_SRMP_WAIT when a wait is
// in effect, else 0.
uint8_t obx_read_srm(uint8_t *p_srm, bool is_client, obx_packet_t *p_pkt);
// The connect parameter of a CONNECT packet: the peer's MTU and address.
void obx_read_mtu(obx_packet_t *p_pkt, obx_handle_t handle, obx_evt_param_t *p_param);
bool obx_is_get_or_put_cont(const obx_server_sess_cb_t *p_scb, uint8_t req_code);
// At debug level only: a hex and text dump, 16 bytes a line.
void obxu_dump_hex(const uint8_t *p, const char *p_title, uint16_t len);

// Big-endian 32-bit numbers in packets and session information.
uint32_t obx_read_be32(const uint8_t *p);
void obx_write_be32(uint8_t *p, uint32_t v);
// Writes the Session Sequence Number header (with an active session) and,
// when with_conn_id and the client has one, the Connection Id header into
// p (room for 7 bytes): the bytes written.
uint8_t obx_cl_add_ids(const obx_client_cb_t *p_cb, uint8_t *p, bool with_conn_id);

// The API event of a request's state-machine event (CONN_R to ABORT_R, the
// same numbers for client and server), and back; 0 and OBX_BAD_SM_EVT for
// none.
uint8_t obx_sm_evt_to_api_evt(uint8_t sm_evt);
uint8_t obx_api_evt_to_sm_evt(uint8_t api_evt);

// ---- The client (obx_csm.cc, obx_cact.cc, obx_capi.cc) ----

// The client state machine's only entry; actions may feed it again.
void obx_csm_event(obx_client_cb_t *p_cb, uint8_t event, obx_packet_t *p_pkt);
// Whether the state machine ignores `event` in `state`.
bool obx_csm_is_ignored(uint8_t state, uint8_t event);
// Builds a CONNECT request in front of p_pkt's headers (a new packet when
// NULL) and feeds it.
obx_status_t obx_ca_connect_req(obx_client_cb_t *p_cb, obx_packet_t *p_pkt);
// Builds the SESSION request that closes the reliable session and feeds it.
void obx_ca_close_sess_req(obx_client_cb_t *p_cb);
// Classifies a complete response and feeds it to the state machine.
void obx_cl_proc_pkt(obx_client_cb_t *p_cb, obx_packet_t *p_pkt);
// The client's callback, or the packet freed when there is none.
void obx_cl_report(obx_client_cb_t *p_cb, uint8_t event, uint8_t rsp_code, obx_evt_param_t param,
                   obx_packet_t *p_pkt);

// ---- RFCOMM (obx_rfc.cc) ----

// OBEX's own event bits, besides RFCOMM's.
#define OBX_PORT_EVT_CONNECTED 0x200
#define OBX_PORT_EVT_CLOSED 0x8000
// The events OBEX asks RFCOMM for: data, transmit empty, flow changed and on.
#define OBX_PORT_EVT_MASK 0x30005
#define OBX_PORT_EVT_FLOW_ON 0x30000

// The payload of the stack-task messages 0x3100 and 0x3200 (after their
// BT_HDR): the link; the events are those the link keeps pending, these
// the ones that made the message.
typedef struct {
  obx_link_cb_t *p_lcb;
  uint32_t events;
} obx_port_evt_msg_t;

// Opens a client (handle bit 0x80) or server port for the link: 0, or
// OBX_STATUS_NO_RESOURCES with nothing registered.
obx_status_t obx_open_port(obx_link_cb_t *p_lcb, const BD_ADDR bd_addr, uint8_t scn);
void obx_close_port(uint16_t port_handle);
void obx_rfc_mgmt_cback(uint32_t code, uint16_t port_handle);
void obx_rfc_cback(uint32_t events, uint16_t port_handle);
// Adds events to the link's pending ones and, unless one waits already,
// posts a message to carry them.
void obx_rfc_snd_evt(obx_link_cb_t *p_lcb, uint32_t events);
// RFCOMM's send function: sends p_txmsg, true when all of it went out.
bool obx_rfc_snd_msg(obx_link_cb_t *p_lcb);
// The next complete packet read from the link's port, or NULL.
typedef uint8_t(obx_verify_fn_t)(uint8_t code, obx_rx_hdr_t *p_rxh);
obx_packet_t *obx_read_data(obx_link_cb_t *p_lcb, obx_verify_fn_t *p_verify);
// Handles every event a client link keeps pending.
void obx_cl_proc_link_evts(obx_client_cb_t *p_cb);

// ---- L2CAP ----

// Registers a client's PSM with L2CAP; the PSM, or 0.
uint16_t obx_register_l2c(obx_client_cb_t *p_cb, uint16_t psm);
// Opens a client's channel to bd_addr; 0, or OBX_STATUS_NO_RESOURCES.
obx_status_t obx_open_l2c(obx_client_cb_t *p_cb, const BD_ADDR bd_addr);
// Registers a server's PSM with L2CAP: OBX_STATUS_OK, or
// OBX_STATUS_NO_RESOURCES when L2CAP refused it.
obx_status_t obx_l2c_sr_register(obx_server_cb_t *p_scb);
void obx_close_l2c(uint16_t lcid);
// L2CAP's send function: hands p_txmsg over unless the channel is congested.
bool obx_l2c_snd_msg(obx_link_cb_t *p_lcb);
void obx_l2c_sec_check_complete(const BD_ADDR bd_addr, tBT_TRANSPORT transport, void *p_ref_data,
                                tBTM_RESULT status);
// The session of the server registered with the PSM that takes a new
// channel (an idle RFCOMM listener given up for it), or NULL.
obx_server_sess_cb_t *obx_sr_scb_by_psm(uint16_t psm);

// The message types of an L2CAP link (event 0x3400 client, 0x3500 server).
#define OBX_L2C_EVT_CONG 0       // congestion changed / channel ready
#define OBX_L2C_EVT_CLOSE 1      // channel closed or failed
#define OBX_L2C_EVT_CONN_IND 2   // incoming channel (server)
#define OBX_L2C_EVT_DATA 3       // a received SDU
#define OBX_L2C_EVT_NEXT_GET 4   // ask the server application for the next GET response
#define OBX_L2C_EVT_KICK 5       // only delivers what waits in the link
// What waits in pending_evts of an L2CAP link when no message could be had.
#define OBX_L2C_MARK_CONG 0x01
#define OBX_L2C_MARK_CONG_ON 0x02
#define OBX_L2C_MARK_CLOSE 0x04
#define OBX_L2C_MARK_NEXT_GET 0x08

typedef union {
  uint8_t cong;
  obx_packet_t *p_pkt;
  struct {
    BD_ADDR bd_addr;
    uint16_t lcid;
    uint16_t psm;
    uint8_t id;
  } ind;
} obx_l2c_evt_data_t;

typedef struct {
  obx_link_cb_t *p_lcb;
  obx_l2c_evt_data_t data;
  uint8_t type;
} obx_l2c_evt_msg_t;

// Posts a message of the link to the stack task; false without a buffer.
bool obx_l2c_snd_evt(obx_link_cb_t *p_lcb, obx_l2c_evt_data_t data, uint8_t type);
// Delivers what waits in an L2CAP link (its response timer calls these);
// false when the client or session went away.
bool obx_l2c_cl_drain(obx_client_cb_t *p_cb);
bool obx_l2c_sr_drain(obx_server_sess_cb_t *p_scb);

// ---- The server (obx_ssm.cc, obx_sact.cc, obx_sapi.cc) ----

// The server state machine's only entry; actions may feed it again.
void obx_ssm_event(obx_server_sess_cb_t *p_scb, uint8_t event, obx_packet_t *p_pkt);
// Whether the state machine ignores `event` in `state`.
bool obx_ssm_is_ignored(uint8_t state, uint8_t event);
// The session's server callback, or the packet freed when there is none.
void obx_sr_report(obx_server_sess_cb_t *p_scb, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt);
// A response the server makes itself: rsp_code | 0x80, with the session's
// Connection Id when it has one; event OBX_PUT_RSP_EVT.
obx_packet_t *obx_build_dummy_rsp(obx_server_sess_cb_t *p_scb, uint8_t rsp_code);
// Classifies a complete request and feeds it to the state machine: 1 when
// it was dropped (a body-only PUT after an error in single response mode),
// else 0.
uint8_t obx_sr_proc_pkt(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt);
// The CONNECT response of a session: prefix, the session's ids, the Who of
// a one-target server; event OBX_CONNECT_RSP_EVT. NULL when it cannot be
// made (p_pkt freed).
obx_packet_t *obx_conn_rsp(obx_server_cb_t *p_srv, obx_server_sess_cb_t *p_scb, uint8_t rsp_code, obx_packet_t *p_pkt);
// Appends the headers of p_new (freed) to the GET request being collected;
// the collected request, in a larger buffer when needed.
obx_packet_t *obx_merge_get_req(obx_packet_t *p_kept, obx_packet_t *p_new);
// The response code a CONNECT gets from the server's target rules.
uint8_t obx_verify_target(obx_server_cb_t *p_srv, obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt);
// Keeps one listening RFCOMM port for the server.
void obx_add_port(obx_handle_t handle);

// ---- Authentication (obx_auth.cc) ----

// A fresh 16-byte nonce from the system's random source; false, with the
// nonce zeroed, when it failed.
bool obx_make_nonce(uint8_t *p_nonce);
// The unauthorized response (0xC1 with a challenge) to a CONNECT, built in
// place of the request (which it takes); NULL when it cannot be made.
obx_packet_t *obx_unauthorize_rsp(obx_server_cb_t *p_srv, obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt);
// Copies src's headers into dst except those whose identifiers are in the
// zero-terminated list.
obx_status_t obx_copy_and_rm_auth_hdrs(obx_packet_t *p_src, obx_packet_t *p_dest, const uint8_t *p_ids);
// The reliable session's id from a CREATE's items: 0, or 1 when the items
// do not allow it.
uint8_t obx_sa_make_sess_id(obx_server_sess_cb_t *p_scb, uint8_t *p_sess_id, const obx_triplet_t *p_items,
                            uint8_t num);
// The parameter of the session events of a server session.
obx_evt_param_t obx_sr_sess_param(obx_server_sess_cb_t *p_scb, uint8_t sess_op, uint32_t timeout, uint32_t offset);
// The first item with `tag` whose length is in [min, max], or num.
uint8_t obx_sized_item(const obx_triplet_t *p_items, uint8_t num, uint8_t tag, uint8_t min, uint8_t max);
// Whether the digest of an Authenticate Response's first tag-0 item is 16
// bytes equal to `p_expected`.
bool obx_digest_matches(obx_packet_t *p_pkt, const uint8_t *p_expected);

// ---- MD5 and session ids (obx_md5.cc) ----

typedef struct {
  uint32_t state[4];
  uint32_t count[2];  // bits, low word first
  uint8_t buffer[64];
} obx_md5_ctx_t;

void obx_md5_init(obx_md5_ctx_t *p_ctx);
void obx_md5_update(obx_md5_ctx_t *p_ctx, const uint8_t *p_data, uint32_t len);
void obx_md5_final(uint8_t *p_digest, obx_md5_ctx_t *p_ctx);
void obx_md5_transform(uint32_t *p_state, const uint8_t *p_block);
// MD5 over addr1 (6 bytes), nonce1, addr2 (6 bytes), nonce2: the client's
// address and nonce first, then the server's.
void obx_session_id(uint8_t *p_sess_id, const uint8_t *p_addr1, const uint8_t *p_nonce1, uint8_t len1,
                    const uint8_t *p_addr2, const uint8_t *p_nonce2, uint8_t len2);

#ifdef __cplusplus
}
#endif
