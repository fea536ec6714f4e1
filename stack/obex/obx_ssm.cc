// The OBEX server state machine: its transitions and their dispatch.
#include <array>
#include <initializer_list>

#include "obx_cb.h"

// The actions, in the order of their indexes in the table. Each takes the
// event's packet (*pp_pkt, or NULL); one that keeps, sends, stores or frees
// it clears *pp_pkt. It returns 0 or the state to take.
extern "C" {
// Besides ending a session on OBX_SEVT_DISCNT_C, this is the table's answer to a request that does
// not fit the state, such as a GET in the middle of a PUT. Such rows lead to NOT_CONN.
uint8_t obx_sa_close_port(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
// Listed for OBX_SEVT_PORT_CLS in every state, so it must cope with a link lost at any point of an
// operation.
uint8_t obx_sa_connection_error(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_state(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_connect_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_wc_conn_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
// Runs in NOT_CONN for both OBX_SEVT_TIMEOUT and OBX_SEVT_TX_EMPTY, and in WAIT_CLS for the
// time-out alone. It cannot assume which of the two events brought it here.
uint8_t obx_sa_nc_to(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
// Also answers OBX_SEVT_SESS_C in AUTH_I, not only the CONNECT confirmations, and each of its rows
// leads to CONN.
uint8_t obx_sa_connect_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_auth_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
// Shared by the confirmations of DISCONNECT, PUT, GET, SETPATH and ACTION. What follows differs by
// row (WAIT_CLS, PUT, GET or CONN), so the next state belongs in the table and not in the action.
uint8_t obx_sa_snd_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
// Used only in PART, where a SESSION, DISCONNECT or ABORT request arrives before the session has
// left that state. The row leaves the state unchanged; OBX_SEVT_FCS_SET then runs obx_sa_snd_part
// there.
uint8_t obx_sa_save_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_snd_part(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
// Its rows leave the state unchanged, so a request refused in CONN does not end the connection.
uint8_t obx_sa_rej_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_abort_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
// Takes a PUT or GET confirmation that comes after the peer's ABORT. The state stays ABORT_I,
// because only OBX_SEVT_ABORT_C leads back to CONN.
uint8_t obx_sa_op_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_get_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_get_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_session_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_sess_conn_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_wc_sess_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_session_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_put_ind(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_srm_put_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_srm_put_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_srm_get_fcs(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_srm_get_rsp(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
uint8_t obx_sa_srm_get_req(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
// Listed where a new PUT, GET, SETPATH or ACTION arrives in DISCNT_I, SETPATH_I, ACT_I, PUT_I or
// GET_I, that is, before the previous request has been confirmed. Other misplaced requests of
// these four kinds get CLOSE_PORT or REJ_REQ.
uint8_t obx_sa_clean_port(obx_server_sess_cb_t *p_scb, obx_packet_t **pp_pkt);
}

namespace {

using ObxSrAction = uint8_t (*)(obx_server_sess_cb_t *, obx_packet_t **);

// Indexes into obx_sr_action, so both lists must change together and NUM_ACTIONS must stay right
// after the last real action. NO_ACTION and IGNORE lie outside the array and have to be tested
// before it is indexed.
enum : uint8_t {
  CLOSE_PORT,
  CONNECTION_ERROR,
  STATE,
  CONNECT_IND,
  WC_CONN_IND,
  NC_TO,
  CONNECT_RSP,
  AUTH_IND,
  SND_RSP,
  SAVE_REQ,
  SND_PART,
  REJ_REQ,
  ABORT_RSP,
  OP_RSP,
  GET_IND,
  GET_REQ,
  SESSION_IND,
  SESS_CONN_IND,
  WC_SESS_IND,
  SESSION_RSP,
  PUT_IND,
  SRM_PUT_REQ,
  SRM_PUT_RSP,
  SRM_GET_FCS,
  SRM_GET_RSP,
  SRM_GET_REQ,
  CLEAN_PORT,
  NUM_ACTIONS,
  NO_ACTION = 0xFE,  // a listed pair without an action: only the next state
  IGNORE = 0xFF,     // a pair the table does not list
};

// Filled by position: a swapped pair still compiles and runs the wrong action. An entry too many
// fails to build, but one too few leaves a null pointer at the end.
constexpr std::array<ObxSrAction, NUM_ACTIONS> obx_sr_action = {
    obx_sa_close_port,   obx_sa_connection_error, obx_sa_state,        obx_sa_connect_ind, obx_sa_wc_conn_ind,
    obx_sa_nc_to,        obx_sa_connect_rsp,      obx_sa_auth_ind,     obx_sa_snd_rsp,     obx_sa_save_req,
    obx_sa_snd_part,     obx_sa_rej_req,          obx_sa_abort_rsp,    obx_sa_op_rsp,      obx_sa_get_ind,
    obx_sa_get_req,      obx_sa_session_ind,      obx_sa_sess_conn_ind, obx_sa_wc_sess_ind, obx_sa_session_rsp,
    obx_sa_put_ind,      obx_sa_srm_put_req,      obx_sa_srm_put_rsp,  obx_sa_srm_get_fcs, obx_sa_srm_get_rsp,
    obx_sa_srm_get_req,  obx_sa_clean_port,
};

using States = uint32_t;
// Builds a set with one bit per state number: in({1, 3}) gives 2 | 8 = 10. Naming a state twice
// changes nothing. State numbers must stay below 32 to fit the mask.
constexpr States in(std::initializer_list<uint8_t> states) {
  States set = 0;
  for (uint8_t s : states) set |= 1u << s;
  return set;
}
// Sets the bits below OBX_SS_MAX and clears bit 0. With a maximum of 4 that is 15 & ~1 = 14, the
// states 1, 2 and 3.
constexpr States kEveryState = ((1u << OBX_SS_MAX) - 1) & ~1u;

// Short names for the table, with the values of the session's own states, so that a cell's next
// can be stored in p_scb->state as it is.
enum : uint8_t {
  NULL_ST = OBX_SS_NULL,  // next state: unchanged
  NOT_CONN = OBX_SS_NOT_CONN,
  SESS_I = OBX_SS_SESS_I,
  CONN_I = OBX_SS_CONN_I,
  WAIT_AUTH = OBX_SS_WAIT_AUTH,
  AUTH_I = OBX_SS_AUTH_I,
  CONN = OBX_SS_CONN,
  DISCNT_I = OBX_SS_DISCNT_I,
  SETPATH_I = OBX_SS_SETPATH_I,
  ACT_I = OBX_SS_ACT_I,
  ABORT_I = OBX_SS_ABORT_I,
  PUT_I = OBX_SS_PUT_I,
  GET_I = OBX_SS_GET_I,
  PUT = OBX_SS_PUT,
  GET = OBX_SS_GET,
  PUT_S = OBX_SS_PUT_S,
  GET_S = OBX_SS_GET_S,
  PART = OBX_SS_PART,
  WAIT_CLS = OBX_SS_WAIT_CLS,
};

// One row covers an event in a whole set of states. For example, OBX_SEVT_PUT_R in CONN moves to
// PUT_I and runs obx_sa_put_ind. No row has WAIT_AUTH or PART as its next state, and PUT_S and
// GET_S are named only by rows that start in them, so entering these four takes something other
// than the table, such as an action's result.
struct Transition {
  uint8_t event;
  States states;
  uint8_t action;
  uint8_t next;  // NULL_ST: unchanged
};

// Every pair not listed is ignored.
// clang-format off
constexpr Transition kObxSrTransitions[] = {
    // event               states                                                             action          next
    {OBX_SEVT_CONN_R,    in({NOT_CONN}),                                                      CONNECT_IND,    CONN_I},
    {OBX_SEVT_CONN_R,    in({SESS_I, CONN_I, AUTH_I, DISCNT_I, SETPATH_I, ACT_I, ABORT_I, PUT_I, GET_I,
                             PUT, GET, PUT_S, GET_S, PART}),                                  CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_CONN_R,    in({WAIT_AUTH}),                                                     AUTH_IND,       AUTH_I},
    {OBX_SEVT_CONN_R,    in({CONN}),                                                          REJ_REQ,        NULL_ST},
    {OBX_SEVT_CONN_R,    in({WAIT_CLS}),                                                      WC_CONN_IND,    CONN_I},
    {OBX_SEVT_SESS_R,    in({NOT_CONN}),                                                      SESS_CONN_IND,  SESS_I},
    {OBX_SEVT_SESS_R,    in({SESS_I, CONN_I, WAIT_AUTH, AUTH_I}),                             CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_SESS_R,    in({CONN, PUT_I, GET_I, PUT, GET, PUT_S, GET_S}),                    SESSION_IND,    SESS_I},
    {OBX_SEVT_SESS_R,    in({DISCNT_I}),                                                      SESSION_IND,    DISCNT_I},
    {OBX_SEVT_SESS_R,    in({SETPATH_I, ACT_I, ABORT_I}),                                     NO_ACTION,      DISCNT_I},
    {OBX_SEVT_SESS_R,    in({PART}),                                                          SAVE_REQ,       NULL_ST},
    {OBX_SEVT_SESS_R,    in({WAIT_CLS}),                                                      WC_SESS_IND,    SESS_I},
    {OBX_SEVT_DISCNT_R,  in({NOT_CONN, WAIT_CLS}),                                            REJ_REQ,        NULL_ST},
    {OBX_SEVT_DISCNT_R,  in({SESS_I, CONN_I, WAIT_AUTH, AUTH_I, DISCNT_I}),                   CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_DISCNT_R,  in({CONN, SETPATH_I, ACT_I, ABORT_I, PUT_I, GET_I, PUT, GET,
                             PUT_S, GET_S}),                                                  NO_ACTION,      DISCNT_I},
    {OBX_SEVT_DISCNT_R,  in({PART}),                                                          SAVE_REQ,       NULL_ST},
    {OBX_SEVT_PUT_R,     in({NOT_CONN, WAIT_CLS}),                                            REJ_REQ,        NULL_ST},
    {OBX_SEVT_PUT_R,     in({SESS_I, CONN_I, WAIT_AUTH, AUTH_I, ABORT_I, GET, GET_S, PART}),  CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_PUT_R,     in({CONN}),                                                          PUT_IND,        PUT_I},
    {OBX_SEVT_PUT_R,     in({DISCNT_I, SETPATH_I, ACT_I, PUT_I, GET_I}),                      CLEAN_PORT,     NOT_CONN},
    {OBX_SEVT_PUT_R,     in({PUT}),                                                           NO_ACTION,      PUT_I},
    {OBX_SEVT_PUT_R,     in({PUT_S}),                                                         SRM_PUT_REQ,    PUT_S},
    {OBX_SEVT_GET_R,     in({NOT_CONN, WAIT_CLS}),                                            REJ_REQ,        NULL_ST},
    {OBX_SEVT_GET_R,     in({SESS_I, CONN_I, WAIT_AUTH, AUTH_I, ABORT_I, PUT, PUT_S, PART}),  CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_GET_R,     in({CONN}),                                                          GET_IND,        GET_I},
    {OBX_SEVT_GET_R,     in({DISCNT_I, SETPATH_I, ACT_I, PUT_I, GET_I}),                      CLEAN_PORT,     NOT_CONN},
    {OBX_SEVT_GET_R,     in({GET}),                                                           GET_REQ,        GET_I},
    {OBX_SEVT_GET_R,     in({GET_S}),                                                         SRM_GET_REQ,    GET_S},
    {OBX_SEVT_SETPATH_R, in({NOT_CONN, WAIT_CLS}),                                            REJ_REQ,        NULL_ST},
    {OBX_SEVT_SETPATH_R, in({SESS_I, CONN_I, WAIT_AUTH, AUTH_I, ABORT_I, PUT, GET, PUT_S,
                             GET_S, PART}),                                                   CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_SETPATH_R, in({CONN}),                                                          NO_ACTION,      SETPATH_I},
    {OBX_SEVT_SETPATH_R, in({DISCNT_I, SETPATH_I, ACT_I, PUT_I, GET_I}),                      CLEAN_PORT,     NOT_CONN},
    {OBX_SEVT_ACT_R,     in({NOT_CONN, WAIT_CLS}),                                            REJ_REQ,        NULL_ST},
    {OBX_SEVT_ACT_R,     in({SESS_I, CONN_I, WAIT_AUTH, AUTH_I, ABORT_I, PUT, GET, PUT_S,
                             GET_S, PART}),                                                   CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_ACT_R,     in({CONN}),                                                          NO_ACTION,      ACT_I},
    {OBX_SEVT_ACT_R,     in({DISCNT_I, SETPATH_I, ACT_I, PUT_I, GET_I}),                      CLEAN_PORT,     NOT_CONN},
    {OBX_SEVT_ABORT_R,   in({NOT_CONN, CONN, WAIT_CLS}),                                      REJ_REQ,        NULL_ST},
    {OBX_SEVT_ABORT_R,   in({SESS_I, CONN_I, WAIT_AUTH, AUTH_I, DISCNT_I, SETPATH_I, ACT_I,
                             ABORT_I}),                                                       CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_ABORT_R,   in({PUT_I, GET_I, PUT, GET, PUT_S, GET_S}),                          NO_ACTION,      ABORT_I},
    {OBX_SEVT_ABORT_R,   in({PART}),                                                          SAVE_REQ,       NULL_ST},
    {OBX_SEVT_CONN_C,    in({CONN_I, AUTH_I}),                                                CONNECT_RSP,    CONN},
    {OBX_SEVT_SESS_C,    in({SESS_I}),                                                        SESSION_RSP,    NOT_CONN},
    {OBX_SEVT_SESS_C,    in({AUTH_I}),                                                        CONNECT_RSP,    CONN},
    {OBX_SEVT_DISCNT_C,  in({SESS_I, CONN_I, WAIT_AUTH, AUTH_I, CONN, SETPATH_I, ACT_I, ABORT_I,
                             PUT_I, GET_I, PUT, GET, PUT_S, GET_S, PART}),                    CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_DISCNT_C,  in({DISCNT_I}),                                                      SND_RSP,        WAIT_CLS},
    {OBX_SEVT_PUT_C,     in({ABORT_I}),                                                       OP_RSP,         ABORT_I},
    {OBX_SEVT_PUT_C,     in({PUT_I}),                                                         SND_RSP,        PUT},
    {OBX_SEVT_PUT_C,     in({PUT_S}),                                                         SRM_PUT_RSP,    PUT_S},
    {OBX_SEVT_GET_C,     in({ABORT_I}),                                                       OP_RSP,         ABORT_I},
    {OBX_SEVT_GET_C,     in({GET_I}),                                                         SND_RSP,        GET},
    {OBX_SEVT_GET_C,     in({GET_S}),                                                         SRM_GET_RSP,    GET_S},
    {OBX_SEVT_SETPATH_C, in({SETPATH_I}),                                                     SND_RSP,        CONN},
    {OBX_SEVT_ACT_C,     in({ACT_I}),                                                         SND_RSP,        CONN},
    {OBX_SEVT_ABORT_C,   in({ABORT_I}),                                                       ABORT_RSP,      CONN},
    {OBX_SEVT_PORT_CLS,  kEveryState,                                                         CONNECTION_ERROR, NOT_CONN},
    {OBX_SEVT_FCS_SET,   in({GET_S}),                                                         SRM_GET_FCS,    GET_S},
    {OBX_SEVT_FCS_SET,   in({PART}),                                                          SND_PART,       NULL_ST},
    {OBX_SEVT_STATE,     kEveryState,                                                         STATE,          NULL_ST},
    {OBX_SEVT_TIMEOUT,   in({NOT_CONN, WAIT_CLS}),                                            NC_TO,          NOT_CONN},
    {OBX_SEVT_TIMEOUT,   in({WAIT_AUTH, DISCNT_I}),                                           CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_BAD_REQ,   in({NOT_CONN, CONN, WAIT_CLS}),                                      REJ_REQ,        NULL_ST},
    {OBX_SEVT_BAD_REQ,   in({SESS_I, CONN_I, WAIT_AUTH, AUTH_I, DISCNT_I, SETPATH_I, ACT_I, ABORT_I,
                             PUT_I, GET_I, PUT, GET, PUT_S, GET_S, PART}),                    CLOSE_PORT,     NOT_CONN},
    {OBX_SEVT_TX_EMPTY,  in({NOT_CONN}),                                                      NC_TO,          NOT_CONN},
};
// clang-format on

struct Cell {
  // The defaults describe an unlisted pair. With IGNORE as the action, next is never looked at.
  uint8_t action = IGNORE;
  uint8_t next = NULL_ST;
};
using Grid = std::array<std::array<Cell, OBX_SEVT_MAX>, OBX_SS_MAX>;

// Spreads the rows over a grid indexed by state and then event, so that dispatch is a single
// lookup instead of a search through the rows.
constexpr Grid obx_sr_grid() {
  Grid grid{};
  // Every cell written (see the client's table).
  for (auto &row : grid)
    for (Cell &cell : row) cell = Cell{IGNORE, NULL_ST};
  // Each row overwrites the cells of its states, so the order of rows would matter if two of them
  // claimed the same pair; obx_sr_pairs_unique rules that out.
  for (const Transition &t : kObxSrTransitions)
    for (uint8_t s = 0; s < OBX_SS_MAX; ++s)
      if (t.states & (1u << s)) grid[s][t.event] = Cell{t.action, t.next};
  return grid;
}
// Computed at compile time: a row whose event is not below OBX_SEVT_MAX would index outside the
// grid and stop the build.
constexpr Grid kObxSrGrid = obx_sr_grid();

// Two rows clash when their events are equal and their state masks share a bit. The
// OBX_SEVT_DISCNT_R rows for {NOT_CONN, WAIT_CLS} and {PART} share none and pass; adding PART to
// the first would fail the assertion below. Without this check the later row would silently win.
constexpr bool obx_sr_pairs_unique() {
  for (size_t i = 0; i < std::size(kObxSrTransitions); ++i)
    for (size_t j = i + 1; j < std::size(kObxSrTransitions); ++j)
      if (kObxSrTransitions[i].event == kObxSrTransitions[j].event &&
          (kObxSrTransitions[i].states & kObxSrTransitions[j].states) != 0)
        return false;
  return true;
}
static_assert(obx_sr_pairs_unique(), "a pair listed twice");

// Guards the grid's first index, and rejects the null state, which the table uses to mean
// "unchanged".
bool obx_sr_state_valid(uint8_t state) { return state != OBX_SS_NULL && state < OBX_SS_MAX; }

// Clears the caller's pointer as well, so a second call for the same packet does nothing.
void obx_free_pkt(obx_packet_t **pp_pkt) {
  if (*pp_pkt != nullptr) GKI_freebuf(*pp_pkt);
  *pp_pkt = nullptr;
}

}  // namespace

// The two range checks must come before the lookup, since they keep it inside the grid. A pair
// listed with NO_ACTION is not ignored: it still changes the state.
extern "C" bool obx_ssm_is_ignored(uint8_t state, uint8_t event) {
  return !obx_sr_state_valid(state) || event >= OBX_SEVT_MAX || kObxSrGrid[state][event].action == IGNORE;
}

// Hands an event and its packet to the server's callback, which then owns the packet. Without a
// server or a callback the packet is freed here, so the caller must not use it afterwards in
// either case.
extern "C" void obx_sr_report(obx_server_sess_cb_t *p_scb, uint8_t event, obx_evt_param_t param,
                              obx_packet_t *p_pkt) {
  obx_server_cb_t *p_srv = obx_sr_get_cb(p_scb->ll.handle);
  if (p_srv != nullptr && p_srv->p_cback != nullptr)
    p_srv->p_cback(p_scb->ll.handle, event, param, p_pkt);
  else if (p_pkt != nullptr)
    GKI_freebuf(p_pkt);
}

// rsp(1) len(2) [Connection Id(5)]
extern "C" obx_packet_t *obx_build_dummy_rsp(obx_server_sess_cb_t *p_scb, uint8_t rsp_code) {
  // The result is the caller's to send or free; it is null when no buffer could be had.
  obx_packet_t *p_pkt = OBX_HdrInit(p_scb->ll.handle, OBX_CMD_POOL_SIZE);
  if (p_pkt == nullptr) return nullptr;
  uint8_t *p = p_pkt->data + p_pkt->offset;
  p[0] = static_cast<uint8_t>(rsp_code | OBX_FINAL);
  uint16_t len = 3;
  // The Connection Id header takes one byte for its identifier and four for the value, so the
  // length goes from 3 to 8. A session whose id is 0 sends none.
  if (p_scb->conn_id != 0) {
    p[3] = OBX_HI_CONN_ID;
    obx_write_be32(p + 4, p_scb->conn_id);
    len = 8;
  }
  // The length counts the whole packet, code and length bytes included, with the high byte first:
  // 8 is written as 00 08.
  p[1] = static_cast<uint8_t>(len >> 8);
  p[2] = static_cast<uint8_t>(len);
  p_pkt->len = len;
  // Takes the bytes just written off layer_specific, stopping at 0 because an unsigned subtraction
  // would wrap to a huge value.
  p_pkt->layer_specific = static_cast<uint16_t>(p_pkt->layer_specific > len ? p_pkt->layer_specific - len : 0);
  p_pkt->event = OBX_PUT_RSP_EVT;
  return p_pkt;
}

// Runs one event through the table: look up the cell, store its next state, run the action, let
// the action's result override that state, then report to the application if api_evt is still set.
// The packet is consumed on every path, whether freed here, kept by the action or passed to the
// callback, so callers must not touch it after the call.
extern "C" void obx_ssm_event(obx_server_sess_cb_t *p_scb, uint8_t event, obx_packet_t *p_pkt) {
  if (p_scb == nullptr || p_scb->ll.handle == OBX_HANDLE_NULL) {
    obx_free_pkt(&p_pkt);
    return;
  }
  const uint8_t state = p_scb->state;
  if (!obx_sr_state_valid(state)) {
    OBX_TRACE_WARNING("Invalid state: %d", state);
    obx_free_pkt(&p_pkt);
    return;
  }
  OBX_TRACE_DEBUG("For Server SHandle 0x%x, State: %s, Event: %s/%d srm:0x%x ssn:%d", p_scb->ll.handle,
                  obx_sr_get_state_name(state), obx_sr_get_event_name(event), event, p_scb->srm, p_scb->ssn);
  if (obx_ssm_is_ignored(state, event)) {
    OBX_TRACE_WARNING("Ignore event %d in state %d", event, state);
    obx_free_pkt(&p_pkt);
    return;
  }
  const Cell cell = kObxSrGrid[state][event];
  const obx_handle_t handle = p_scb->ll.handle;

  // Written on each accepted event, even when the state stays the same, so during the action it
  // holds the state the event arrived in.
  p_scb->prev_state = state;
  // The next state is stored before the action runs, so the action, and any event it raises,
  // already sees the new state and finds the old one in prev_state.
  if (cell.next != NULL_ST) {
    p_scb->state = cell.next;
    OBX_TRACE_DEBUG("possible new state = %s/%s/%d", obx_sr_get_state_name(p_scb->state),
                    obx_sr_get_event_name(event), event);
  }
  if (cell.action != NO_ACTION) {
    const uint8_t result = obx_sr_action[cell.action](p_scb, &p_pkt);
    // An action may end in the whole server being closed. A changed handle shows that the block no
    // longer belongs to this session, so nothing more is written to it or reported from it.
    if (p_scb->ll.handle != handle) {
      // The session went with its server.
      obx_free_pkt(&p_pkt);
      return;
    }
    // A nonzero result replaces the table's next state: after OBX_SEVT_CONN_R in NOT_CONN the
    // state is CONN_I unless obx_sa_connect_ind returns another one.
    if (result != 0) {
      p_scb->state = result;
      OBX_TRACE_DEBUG("new state = %s (action)", obx_sr_get_state_name(p_scb->state));
    }
  }

  if (p_scb->api_evt != 0) {
    const uint8_t api_evt = p_scb->api_evt;
    const obx_evt_param_t param = p_scb->param;
    // Cleared before the callback, which may answer at once and so re-enter this function; the
    // nested event would otherwise report the same request again.
    p_scb->api_evt = 0;
    p_scb->param = obx_evt_param_t{};
    // The range leaves out CONNECT, which may carry a challenge, and ABORT, which is reported
    // without this check.
    if (event >= OBX_SEVT_SESS_R && event <= OBX_SEVT_ACT_R && p_pkt != nullptr &&
        OBX_CheckHdr(p_pkt, OBX_HI_CHALLENGE) != nullptr) {
      // Only CONNECT may challenge the server.
      obx_free_pkt(&p_pkt);
      obx_packet_t *p_rsp = obx_build_dummy_rsp(p_scb, 0x40);
      // Turns the request's event into its confirmation, which works only while requests count
      // from 0 and confirmations follow in the same order. A challenged SETPATH has already moved
      // to SETPATH_I, so its OBX_SEVT_SETPATH_C sends the refusal and returns to CONN without the
      // application hearing of it.
      if (p_rsp != nullptr) obx_ssm_event(p_scb, static_cast<uint8_t>(event + OBX_SEVT_CONN_C), p_rsp);
    } else {
      obx_sr_report(p_scb, api_evt, param, p_pkt);
      // obx_sr_report has passed the packet on or freed it.
      p_pkt = nullptr;
    }
  } else {
    obx_free_pkt(&p_pkt);
  }
  OBX_TRACE_DEBUG("result state = %s ssn:%d", obx_sr_get_state_name(p_scb->state), p_scb->ssn);
}
