// The OBEX layer's interface: packets and their headers, the text
// conversions of names, the handles, events, status codes and callbacks of
// OBEX clients and servers, and the layer's start-up. Everything runs on the
// stack task; nothing here locks.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Handles, packets, items ----

// A client: 0x80 | index (1 to 8). A server session: server index (1 to 12)
// | session index (0 to 3) << 8; a server's handle is that of its session 0.
// Bit 0x40, given to OBX_HdrInit or OBX_HandleToMtu, asks for the receive MTU.
typedef uint16_t obx_handle_t;
#define OBX_CL_HANDLE_MASK 0x80
#define OBX_HANDLE_RX_MTU_MASK 0x40
#define OBX_HANDLE_NULL 0

// An OBEX packet: one GKI buffer. event: 0 while a profile builds it, else
// the OBEX API event it belongs to (where its headers start follows from
// it); len: the OBEX bytes from offset on; layer_specific: the room left for
// headers.
typedef BT_HDR obx_packet_t;

// One item of a triplet header: tag, length, the value (in a read packet,
// pointing into it).
typedef struct {
  uint8_t tag;
  uint8_t len;
  uint8_t *p_array;
} obx_triplet_t;

// ---- Numbers of the protocol ----

// Request opcodes (bits 0-6); bit 7 is the final bit.
#define OBX_REQ_CONNECT 0x00
#define OBX_REQ_DISCONNECT 0x01
#define OBX_REQ_PUT 0x02
#define OBX_REQ_GET 0x03
#define OBX_REQ_SETPATH 0x05
#define OBX_REQ_ACTION 0x06
#define OBX_REQ_SESSION 0x07
#define OBX_REQ_ABORT 0x7F
#define OBX_FINAL 0x80

// Response codes (bits 0-6): continue, and the first of the success class.
#define OBX_RSP_CONTINUE 0x10
#define OBX_RSP_OK 0x20
#define OBX_RSP_UNAUTHORIZED 0x41
// Reported, never sent: the exchange failed here (a server's digest or
// session id that did not verify).
#define OBX_RSP_FAILED 0x08

#define OBX_VERSION 0x10
// Maximum packet lengths: the least any side takes and the most this side does.
#define OBX_MIN_MTU 255
#define OBX_MAX_MTU 8067

// Header identifiers; the two top bits give the encoding.
#define OBX_HI_NAME 0x01
#define OBX_HI_DESCRIPTION 0x05
#define OBX_HI_DEST_NAME 0x15
#define OBX_HI_TYPE 0x42
#define OBX_HI_TIME 0x44
#define OBX_HI_TARGET 0x46
#define OBX_HI_HTTP 0x47
#define OBX_HI_BODY 0x48
#define OBX_HI_BODY_END 0x49
#define OBX_HI_WHO 0x4A
#define OBX_HI_APP_PARMS 0x4C
#define OBX_HI_CHALLENGE 0x4D
#define OBX_HI_AUTH_RSP 0x4E
#define OBX_HI_SESSION_PARAM 0x52
#define OBX_HI_SESSION_SN 0x93
#define OBX_HI_ACTION_ID 0x94
#define OBX_HI_SRM 0x97
#define OBX_HI_SRM_PARAM 0x98
#define OBX_HI_LENGTH 0xC3
#define OBX_HI_CONN_ID 0xCB
#define OBX_HI_PERMISSION 0xD6

#define OBX_HI_TYPE_MASK 0xC0
#define OBX_HI_TYPE_UNIC 0x00   // 2-byte length, UTF-16 big-endian characters
#define OBX_HI_TYPE_ARRAY 0x40  // 2-byte length, bytes
#define OBX_HI_TYPE_BYTE 0x80   // one byte
#define OBX_HI_TYPE_INT 0xC0    // four bytes, big-endian

// Tags of the Session Parameters header.
#define OBX_TAG_SESS_PARAM_ADDR 0
#define OBX_TAG_SESS_PARAM_NONCE 1
#define OBX_TAG_SESS_PARAM_SESS_ID 2
#define OBX_TAG_SESS_PARAM_NSEQNUM 3
#define OBX_TAG_SESS_PARAM_TOUT 4
#define OBX_TAG_SESS_PARAM_SESS_OP 5
#define OBX_TAG_SESS_PARAM_OBJ_OFF 6

// Action ids (the Action Id header).
#define OBX_ACT_COPY 0
#define OBX_ACT_MOVE 1
#define OBX_ACT_PERMISSION 2

// ---- Events, status codes, sessions ----

// Server events.
#define OBX_CONNECT_REQ_EVT 1
#define OBX_SESSION_REQ_EVT 2
#define OBX_DISCONNECT_REQ_EVT 3
#define OBX_PUT_REQ_EVT 4
#define OBX_GET_REQ_EVT 5
#define OBX_SETPATH_REQ_EVT 6
#define OBX_ABORT_REQ_EVT 7
#define OBX_ACTION_REQ_EVT 8
// Client events.
#define OBX_CONNECT_RSP_EVT 9
#define OBX_SESSION_RSP_EVT 10
#define OBX_DISCONNECT_RSP_EVT 11
#define OBX_PUT_RSP_EVT 12
#define OBX_GET_RSP_EVT 13
#define OBX_SETPATH_RSP_EVT 14
#define OBX_ABORT_RSP_EVT 15
#define OBX_ACTION_RSP_EVT 16
// Both.
#define OBX_SESSION_INFO_EVT 17
#define OBX_CLOSE_IND_EVT 18
#define OBX_TIMEOUT_EVT 19
#define OBX_PASSWORD_EVT 20

typedef uint8_t obx_status_t;
#define OBX_STATUS_OK 0
#define OBX_STATUS_BAD_PARAMS 1
#define OBX_STATUS_NO_RESOURCES 2
#define OBX_STATUS_BAD_HANDLE 3

// Reliable-session states.
#define OBX_SESS_ST_NONE 0
#define OBX_SESS_ST_ACTIVE 1
#define OBX_SESS_ST_SUSPENDED 2
#define OBX_SESS_ST_TIMEOUT_REQ 3
#define OBX_SESS_ST_CREATE_REQ 4
#define OBX_SESS_ST_SUSPEND_REQ 5
#define OBX_SESS_ST_RESUME_REQ 6
#define OBX_SESS_ST_CLOSE_REQ 7
#define OBX_SESS_ST_SUSPEND_PENDING 8  // server: suspend asked while a PUT or GET response is owed

// Session opcodes; OBX_SESS_OP_NONE in a parameter means none.
#define OBX_SESS_OP_CREATE 0
#define OBX_SESS_OP_CLOSE 1
#define OBX_SESS_OP_SUSPEND 2
#define OBX_SESS_OP_RESUME 3
#define OBX_SESS_OP_SET_TIMEOUT 4
#define OBX_SESS_OP_NONE 0xFF

#define OBX_SESSION_ID_SIZE 16
#define OBX_TIMEOUT_INFINITE 0xFFFFFFFFu

// A reliable session as kept and handed to the application; numbers
// big-endian.
typedef struct {
  uint8_t sess_id[OBX_SESSION_ID_SIZE];
  uint8_t nonce[4];
  uint8_t conn_id[4];
  uint8_t timeout[4];  // seconds
  uint8_t peer_mtu[2];
  uint8_t saved_state;  // client: bit 7 set when SRM was not engaged at the suspension
  uint8_t saved_srm;
} obx_sess_info_t;

// The parameter of an event, passed by value; the variant follows from the
// event.
typedef struct {  // OBX_CONNECT_RSP_EVT, OBX_CONNECT_REQ_EVT
  uint8_t ssn;
  BD_ADDR peer_addr;
  uint16_t mtu;         // the peer's maximum packet length, 255 to 8067
  obx_handle_t handle;  // client: the client handle; server: the server index
} obx_conn_evt_t;

typedef struct {  // OBX_SESSION_RSP_EVT, OBX_SESSION_REQ_EVT, OBX_SESSION_INFO_EVT
  uint8_t ssn;
  uint8_t sess_op;
  uint8_t sess_st;
  BD_ADDR peer_addr;
  obx_sess_info_t *p_sess_info;
  uint32_t timeout;  // seconds, OBX_TIMEOUT_INFINITE for none
  uint32_t obj_offset;
  uint8_t nssn;
} obx_sess_evt_t;

// Types of a PUT request.
#define OBX_PT_PUT 0
#define OBX_PT_DELETE 1  // final PUT without Body or End of Body
#define OBX_PT_CREATE 2  // final PUT with an empty End of Body

typedef struct {  // OBX_PUT_REQ_EVT
  uint8_t ssn;
  uint8_t final;
  uint8_t type;
} obx_put_evt_t;

typedef struct {  // OBX_GET_REQ_EVT
  uint8_t ssn;
  uint8_t final;
} obx_get_evt_t;

typedef struct {  // OBX_SETPATH_REQ_EVT
  uint8_t ssn;
  uint8_t flags;  // bit 0 back up a level, bit 1 do not create
} obx_setpath_evt_t;

typedef union {
  uint8_t ssn;  // every other event
  obx_conn_evt_t conn;
  obx_sess_evt_t sess;
  obx_put_evt_t put;
  obx_get_evt_t get;
  obx_setpath_evt_t sp;
} obx_evt_param_t;

// The callbacks of a client and of a server; a packet given belongs to the
// callee, which frees it. rsp_code is bits 0-6 of the response code.
typedef void(obx_client_cback_t)(obx_handle_t handle, uint8_t event, uint8_t rsp_code, obx_evt_param_t param,
                                 obx_packet_t *p_pkt);
typedef void(obx_server_cback_t)(obx_handle_t handle, uint8_t event, obx_evt_param_t param, obx_packet_t *p_pkt);

// ---- Servers' start parameters ----

#define OBX_MAX_TARGET_LEN 16
#define OBX_MAX_REALM_LEN 30
#define OBX_MAX_SR_SESSION 4
#define OBX_MAX_SUSPEND_SESSIONS 4

typedef struct {
  uint16_t len;  // 0: any target
  uint8_t target[OBX_MAX_TARGET_LEN];
} obx_target_t;

typedef struct {
  obx_target_t *p_target;  // NULL: no target
  obx_server_cback_t *p_cback;
  uint16_t mtu;  // the sessions' receive MTU
  uint8_t scn;   // RFCOMM server channel, 0 for none
  uint8_t authenticate;
  uint8_t auth_option;
  uint8_t realm_charset;
  uint8_t *p_realm;
  uint8_t realm_len;     // at most 30 used
  uint8_t max_sessions;  // 1 to 4, 0 meaning 1
  uint8_t get_nonf;      // non-final GET requests go to the application
  uint16_t psm;          // L2CAP PSM, 0 for none
  uint32_t nonce;        // non-zero: reliable sessions supported
  uint8_t srm;           // single response mode allowed
  uint8_t max_suspend;   // suspended sessions kept, at most 4
} obx_start_params_t;

// ---- The layer ----

// Clears the OBEX control block and sets its defaults (trace level 2,
// response time-out 40 s, session time-out 600 s, 8 clients, 12 servers, 26
// server sessions, 3 queued received packets). Called once while the stack
// task builds the protocol layers.
void OBX_Init(void);
// Sets the OBEX trace level and returns it; 255 only reads it.
uint8_t OBX_SetTraceLevel(uint8_t new_level);
// The send MTU (receive MTU with bit 0x40) of a client or server session,
// never below 255; 255 for a handle that names none.
uint16_t OBX_HandleToMtu(obx_handle_t handle);
// The peer's address of a client or server session; the result is non-zero
// while connected (a port handle or channel id), 0 otherwise.
uint16_t OBX_GetPeerAddr(obx_handle_t handle, BD_ADDR bd_addr);

// ---- Clients ----
//
// The request functions put the OBEX prefix in front of the headers the
// caller added (a packet without headers when p_pkt is NULL) and take the
// packet in every case: it is sent, or freed when the call fails. The answers
// come through the client's callback. A request the client's state does not
// take is refused with OBX_STATUS_BAD_HANDLE and nothing is sent.

// Opens an RFCOMM connection to `scn` on bd_addr for a new client (or the
// one *p_handle names, without transport) and sends CONNECT; called again on
// an existing client, repeats the CONNECT.
obx_status_t OBX_ConnectReq(const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, obx_client_cback_t *p_cback,
                            obx_handle_t *p_handle, obx_packet_t *p_pkt);
// Prepares a client without connecting: for the session `p_sess_info` kept
// from an earlier connection (NULL for none), over the L2CAP PSM *p_psm
// (registered; *p_psm takes the registered value) or else the RFCOMM channel
// `scn`.
obx_status_t OBX_AllocSession(const obx_sess_info_t *p_sess_info, uint8_t scn, uint16_t *p_psm,
                              obx_client_cback_t *p_cback, obx_handle_t *p_handle);
// Opens the prepared client's transport and sends CONNECT (nonce 0), or
// first creates a reliable session with that nonce, the CONNECT following.
obx_status_t OBX_CreateSession(const BD_ADDR bd_addr, uint16_t mtu, bool srm, uint32_t nonce, obx_handle_t handle,
                               obx_packet_t *p_pkt);
// Resumes the client's suspended session on a new transport.
obx_status_t OBX_ResumeSession(const BD_ADDR bd_addr, uint8_t ssn, uint32_t offset, obx_handle_t handle);
// Suspends, closes or sets the time-out of the client's reliable session;
// timeout 0 means the default.
obx_status_t OBX_SessionReq(obx_handle_t handle, uint8_t opcode, uint32_t timeout);
obx_status_t OBX_SetPathReq(obx_handle_t handle, uint8_t flags, obx_packet_t *p_pkt);
obx_status_t OBX_PutReq(obx_handle_t handle, bool final, obx_packet_t *p_pkt);
obx_status_t OBX_GetReq(obx_handle_t handle, bool final, obx_packet_t *p_pkt);
obx_status_t OBX_AbortReq(obx_handle_t handle, obx_packet_t *p_pkt);
obx_status_t OBX_DisconnectReq(obx_handle_t handle, obx_packet_t *p_pkt);
// p_pkt must hold Name and Destination Name (copy, move) or Name and
// Permissions (set permissions).
obx_status_t OBX_ActionReq(obx_handle_t handle, uint8_t action_id, obx_packet_t *p_pkt);
// The client's RFCOMM port handle while connected.
obx_status_t OBX_GetPortHandle(obx_handle_t handle, uint16_t *p_port_handle);
// The client's answer to OBX_PASSWORD_EVT, optionally challenging the
// server in turn.
obx_status_t OBX_AuthResponse(obx_handle_t handle, const uint8_t *p_password, uint8_t password_len,
                              const uint8_t *p_userid, uint8_t userid_len, bool authenticate);

// ---- Servers ----
//
// The response functions put the OBEX prefix in front of the headers the
// caller added (none when p_pkt is NULL) and take the packet in every case.

// Registers a server on an RFCOMM channel (and/or an L2CAP PSM) with one to
// four sessions; *p_handle receives the server's handle.
obx_status_t OBX_StartServer(const obx_start_params_t *p_start, obx_handle_t *p_handle);
// Stops the server: every connected session is answered 0xD3 and its
// transport removed.
obx_status_t OBX_StopServer(obx_handle_t handle);
// Keeps a suspended reliable session of bd_addr for `timeout` seconds
// (OBX_TIMEOUT_INFINITE: without time-out) so that it can be resumed.
obx_status_t OBX_AddSuspendedSession(obx_handle_t handle, const BD_ADDR bd_addr, const obx_sess_info_t *p_sess_info,
                                     uint32_t timeout, uint8_t ssn, uint32_t offset);
obx_status_t OBX_ConnectRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt);
obx_status_t OBX_SessionRsp(obx_handle_t handle, uint8_t rsp_code, uint8_t ssn, uint32_t offset, obx_packet_t *p_pkt);
obx_status_t OBX_DisconnectRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt);
obx_status_t OBX_SetPathRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt);
obx_status_t OBX_PutRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt);
obx_status_t OBX_GetRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt);
obx_status_t OBX_AbortRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt);
obx_status_t OBX_ActionRsp(obx_handle_t handle, uint8_t rsp_code, obx_packet_t *p_pkt);
// The server's answer to OBX_PASSWORD_EVT: checks the client's digest
// against the password and, when the client challenged too, answers it.
obx_status_t OBX_Password(obx_handle_t handle, const uint8_t *p_password, uint8_t password_len,
                          const uint8_t *p_userid, uint8_t userid_len);

// ---- Authentication headers ----

// The options, realm and its character set of an Authenticate Challenge
// (all zero or NULL when absent); true when the packet has one.
bool OBX_ReadChallenge(obx_packet_t *p_pkt, uint8_t *p_charset, uint8_t **p_realm, uint8_t *p_realm_len,
                       uint8_t *p_option);
// The user id of an Authenticate Response, and whether (with which
// options) the packet also challenges; true when it has the response.
bool OBX_ReadAuthParams(obx_packet_t *p_pkt, uint8_t **p_userid, uint8_t *p_userid_len, bool *p_is_challenged,
                        uint8_t *p_option);

// The digest of an authentication: MD5 over the 16 nonce bytes, ":" and the
// password.
void OBX_MD5(uint8_t *p_digest, const uint8_t *p_nonce, const uint8_t *p_password, uint8_t password_len);

// ---- Packets ----

// A new packet for `handle` (0 for none; bit 0x40: sized by the receive MTU)
// of about `req_size` bytes counting the BT_HDR, or NULL without a buffer.
obx_packet_t *OBX_HdrInit(obx_handle_t handle, uint16_t req_size);

// Adding headers: each writes at offset + len, accounts what it wrote in len
// and layer_specific, and returns false, leaving the packet unchanged, for
// a NULL packet, an identifier of another encoding, or too little room.
bool OBX_Add1ByteHdr(obx_packet_t *p_pkt, uint8_t id, uint8_t data);
bool OBX_Add4ByteHdr(obx_packet_t *p_pkt, uint8_t id, uint32_t data);
// With p_data NULL the value's bytes are only reserved.
bool OBX_AddByteStrHdr(obx_packet_t *p_pkt, uint8_t id, const uint8_t *p_data, uint16_t len);
// `len` 16-bit characters, written high byte first.
bool OBX_AddUnicodeHdr(obx_packet_t *p_pkt, uint8_t id, const uint16_t *p_data, uint16_t len);
bool OBX_AddTriplet(obx_packet_t *p_pkt, uint8_t id, const obx_triplet_t *p_triplet, uint8_t num);

bool OBX_AddTypeHdr(obx_packet_t *p_pkt, const char *p_type);  // with its NUL
bool OBX_AddLengthHdr(obx_packet_t *p_pkt, uint32_t len);
// Only as the first header, or after a Session Sequence Number header alone.
bool OBX_AddTargetHdr(obx_packet_t *p_pkt, const uint8_t *p_target, uint16_t len);
bool OBX_AddBodyHdr(obx_packet_t *p_pkt, const uint8_t *p_body, uint16_t len, bool end);
bool OBX_AddWhoHdr(obx_packet_t *p_pkt, const uint8_t *p_who, uint16_t len);
bool OBX_AddAppParamHdr(obx_packet_t *p_pkt, const obx_triplet_t *p_triplet, uint8_t num);
bool OBX_AddPermissionHdr(obx_packet_t *p_pkt, uint8_t user, uint8_t group, uint8_t other);
bool OBX_AddTimeHdr(obx_packet_t *p_pkt, const char *p_time);  // without its NUL
bool OBX_AddHttpHdr(obx_packet_t *p_pkt, const uint8_t *p_http, uint16_t len);
bool OBX_AddNameHdr(obx_packet_t *p_pkt, const uint16_t *p_name, uint16_t len);
bool OBX_AddDescrHdr(obx_packet_t *p_pkt, const uint16_t *p_descr, uint16_t len);
bool OBX_AddDestNameHdr(obx_packet_t *p_pkt, const uint16_t *p_dest, uint16_t len);
// From UTF-8 or 8-bit text, with the NUL character. A NULL name adds an
// empty Name header; the Description and Destination Name variants fail.
bool OBX_AddUtf8NameHdr(obx_packet_t *p_pkt, const char *p_name);
bool OBX_AddUtf8DescrHdr(obx_packet_t *p_pkt, const char *p_descr);
bool OBX_AddUtf8DestNameHdr(obx_packet_t *p_pkt, const char *p_dest);
bool OBX_AddAsciiNameHdr(obx_packet_t *p_pkt, const char *p_name);
bool OBX_AddAsciiDescrHdr(obx_packet_t *p_pkt, const char *p_descr);
bool OBX_AddAsciiDestNameHdr(obx_packet_t *p_pkt, const char *p_dest);

// A body written in place: OBX_AddBodyStart gives where its bytes go and
// sets *p_len to the most that fits when it is 0 or more than fits (0 with
// less than 3 bytes of room); OBX_AddBodyEnd then puts the Body (or, with
// `end`, End of Body) header in front of the `len` bytes written at
// `p_start`.
uint8_t *OBX_AddBodyStart(obx_packet_t *p_pkt, uint16_t *p_len);
uint8_t *OBX_AddByteStrStart(obx_packet_t *p_pkt, uint16_t *p_len);
bool OBX_AddBodyEnd(obx_packet_t *p_pkt, const uint8_t *p_start, uint16_t len, bool end);

// Reading headers of a packet of events 1 to 15 (headers from where its
// event says they start, up to its length field) or of one being built
// (event 0: its len bytes from offset). A header that does not lie wholly
// inside the packet ends the search as not found.
uint8_t *OBX_CheckHdr(obx_packet_t *p_pkt, uint8_t id);
// The first header `id` at or after p_start.
uint8_t *OBX_CheckNext(obx_packet_t *p_pkt, const uint8_t *p_start, uint8_t id);
// The total length of the first header `id`, 0xFFFF when absent.
uint16_t OBX_ReadHdrLen(obx_packet_t *p_pkt, uint8_t id);
// The number of headers; *p_num_body: how many of them are Body or End of
// Body.
uint16_t OBX_ReadNumHdrs(obx_packet_t *p_pkt, uint16_t *p_num_body);
bool OBX_Read1ByteHdr(obx_packet_t *p_pkt, uint8_t id, uint8_t *p_data);
bool OBX_Read4ByteHdr(obx_packet_t *p_pkt, uint8_t id, uint32_t *p_data);
// The value of the first header `id`, or with `next` n of the n-th header
// `id` in an unbroken run after it; next 0xFF fails.
bool OBX_ReadByteStrHdr(obx_packet_t *p_pkt, uint8_t id, uint8_t **p_data, uint16_t *p_len, uint8_t next);
// *p_len: capacity in characters on entry, characters copied on return, out
// of every header `id` in turn.
bool OBX_ReadUnicodeHdr(obx_packet_t *p_pkt, uint8_t id, uint16_t *p_data, uint16_t *p_len);
// *p_num: capacity on entry, items on return; an item is taken only when it
// lies wholly inside the header.
bool OBX_ReadTriplet(obx_packet_t *p_pkt, uint8_t id, obx_triplet_t *p_triplet, uint8_t *p_num);
bool OBX_ReadActionIdHdr(obx_packet_t *p_pkt, uint8_t *p_action);

bool OBX_ReadTypeHdr(obx_packet_t *p_pkt, uint8_t **p_type, uint16_t *p_len);
bool OBX_ReadLengthHdr(obx_packet_t *p_pkt, uint32_t *p_len);
bool OBX_ReadTargetHdr(obx_packet_t *p_pkt, uint8_t **p_target, uint16_t *p_len, uint8_t next);
// The Body, else the End of Body (*p_end true); returns how many of the two
// the packet holds.
uint8_t OBX_ReadBodyHdr(obx_packet_t *p_pkt, uint8_t **p_body, uint16_t *p_len, bool *p_end);
bool OBX_ReadWhoHdr(obx_packet_t *p_pkt, uint8_t **p_who, uint16_t *p_len);
// The next-th of the first 3 items of the Application Parameters header.
bool OBX_ReadAppParamHdr(obx_packet_t *p_pkt, uint8_t *p_tag, uint8_t **p_app_param, uint8_t *p_len, uint8_t next);
bool OBX_ReadPermissionHdr(obx_packet_t *p_pkt, uint8_t *p_user, uint8_t *p_group, uint8_t *p_other);
bool OBX_ReadTimeHdr(obx_packet_t *p_pkt, uint8_t **p_time, uint16_t *p_len);
bool OBX_ReadHttpHdr(obx_packet_t *p_pkt, uint8_t **p_http, uint16_t *p_len, uint8_t next);
bool OBX_ReadNameHdr(obx_packet_t *p_pkt, uint16_t *p_name, uint16_t *p_len);
bool OBX_ReadDescrHdr(obx_packet_t *p_pkt, uint16_t *p_descr, uint16_t *p_len);
bool OBX_ReadDestNameHdr(obx_packet_t *p_pkt, uint16_t *p_dest, uint16_t *p_len);
// Into `size` bytes of UTF-8 or 8-bit text, always ended by a NUL (nothing
// is written with size 0); true when the header is there.
bool OBX_ReadUtf8NameHdr(obx_packet_t *p_pkt, char *p_name, uint16_t size);
bool OBX_ReadUtf8DescrHdr(obx_packet_t *p_pkt, char *p_descr, uint16_t size);
bool OBX_ReadUtf8DestNameHdr(obx_packet_t *p_pkt, char *p_dest, uint16_t size);
bool OBX_ReadAsciiNameHdr(obx_packet_t *p_pkt, char *p_name, uint16_t size);
bool OBX_ReadAsciiDescrHdr(obx_packet_t *p_pkt, char *p_descr, uint16_t size);
bool OBX_ReadAsciiDestNameHdr(obx_packet_t *p_pkt, char *p_dest, uint16_t size);

// ---- Text conversions ----

// Widens bytes to 16-bit characters up to a NUL or `len` bytes; writes the
// NUL character only when the NUL was reached. Returns the characters with
// that NUL (len + 1 when len stopped it), 0 for a NULL argument.
uint16_t OBX_CharToWchar(uint16_t *w_str, const char *a_str, uint16_t len);
// Narrows up to a NUL character or `len` characters, writing the NUL byte
// when the NUL character was reached; a first character 0 or any character
// above 0xFF gives the empty text.
void OBX_WcharToChar(char *a_str, const uint16_t *w_str, uint16_t len);
// UTF-8 text to UTF-16 in `capacity` units with the final NUL; returns the
// units written with the NUL.
uint16_t utfc_8_to_16(uint16_t *p_utf16, uint16_t capacity, const uint8_t *p_utf8);
// `count` UTF-16 units to UTF-8 in `capacity` bytes with the final NUL;
// returns the bytes written without the NUL.
uint16_t utfc_16_to_8(uint8_t *p_utf8, uint16_t capacity, const uint16_t *p_utf16, uint16_t count);

#ifdef __cplusplus
}
#endif
