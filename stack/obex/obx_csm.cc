// The OBEX client state machine: its transitions and their dispatch.
#include <array>
#include <initializer_list>

#include "obx_cb.h"

// The actions, in the order of their indexes in the table. Each takes the
// event's packet (*pp_pkt, or NULL); one that keeps, sends, stores or frees
// it clears *pp_pkt. It returns 0 or the state to take.
extern "C" {
uint8_t obx_ca_snd_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_notify(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_connect_error(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_state(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_close_port(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_connect_fail(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_discnt_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_start_timer(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_fail_rsp(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_snd_part(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_connect_ok(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_session_ok(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_session_cont(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_session_get(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_session_fail(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_abort(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_snd_put_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_snd_get_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_srm_snd_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_srm_put_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_srm_get_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_srm_put_notify(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_srm_get_notify(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_save_rsp(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
uint8_t obx_ca_save_req(obx_client_cb_t *p_cb, obx_packet_t **pp_pkt);
}

namespace {

using ObxClAction = uint8_t (*)(obx_client_cb_t *, obx_packet_t **);

// The values are indexes into obx_cl_action, so both lists must keep the same order: CLOSE_PORT is
// 4 and obx_ca_close_port is the fifth entry there. A new action goes before NUM_ACTIONS, at the
// same place in both. Swapping two entries in one list still compiles, but runs the wrong action.
enum : uint8_t {
  SND_REQ,
  NOTIFY,
  CONNECT_ERROR,
  STATE,
  CLOSE_PORT,
  CONNECT_FAIL,
  DISCNT_REQ,
  START_TIMER,
  FAIL_RSP,
  SND_PART,
  CONNECT_OK,
  SESSION_OK,
  SESSION_CONT,
  SESSION_GET,
  SESSION_FAIL,
  ABORT,
  SND_PUT_REQ,
  SND_GET_REQ,
  SRM_SND_REQ,
  SRM_PUT_REQ,
  SRM_GET_REQ,
  SRM_PUT_NOTIFY,
  SRM_GET_NOTIFY,
  SAVE_RSP,
  SAVE_REQ,
  NUM_ACTIONS,
  // Lies outside the array's indexes, so the dispatch has to test for it before it looks up the
  // function.
  NO_ACTION = 0xFE,  // a listed pair without an action: only the next state
  // Also no index. obx_csm_event returns early on it through obx_csm_is_ignored, so the value
  // never reaches the array lookup.
  IGNORE = 0xFF,     // a pair the table does not list
};

// Sized by NUM_ACTIONS: one entry too many does not compile, but one too few leaves a null pointer
// at the end.
constexpr std::array<ObxClAction, NUM_ACTIONS> obx_cl_action = {
    obx_ca_snd_req,        obx_ca_notify,          obx_ca_connect_error, obx_ca_state,        obx_ca_close_port,
    obx_ca_connect_fail,   obx_ca_discnt_req,      obx_ca_start_timer,   obx_ca_fail_rsp,     obx_ca_snd_part,
    obx_ca_connect_ok,     obx_ca_session_ok,      obx_ca_session_cont,  obx_ca_session_get,  obx_ca_session_fail,
    obx_ca_abort,          obx_ca_snd_put_req,     obx_ca_snd_get_req,   obx_ca_srm_snd_req,  obx_ca_srm_put_req,
    obx_ca_srm_get_req,    obx_ca_srm_put_notify,  obx_ca_srm_get_notify, obx_ca_save_rsp,    obx_ca_save_req,
};

// The states as a set.
using States = uint32_t;
// State n becomes bit n, so states 3 and 5 give 8 | 32 = 0x28. Naming a state twice changes
// nothing. States must stay below 32 to fit the mask; in a constant expression a larger shift is a
// compile error.
constexpr States in(std::initializer_list<uint8_t> states) {
  States set = 0;
  for (uint8_t s : states) set |= 1u << s;
  return set;
}
// Bits 1 to OBX_CS_MAX - 1. If OBX_CS_MAX were 5, this would be 31 with bit 0 cleared, 0x1E, for
// states 1 to 4. A state added below OBX_CS_MAX joins the rows that use this set without an edit
// to them.
constexpr States kEveryState = ((1u << OBX_CS_MAX) - 1) & ~1u;

// Short names for the table, with the values p_cb->state holds, because those values are also the
// row indexes of the grid.
enum : uint8_t {
  NULL_ST = OBX_CS_NULL,  // next state: unchanged
  NOT_CONN = OBX_CS_NOT_CONN,
  SESS_RS = OBX_CS_SESS_RS,
  CONN_RS = OBX_CS_CONN_RS,
  UNAUTH = OBX_CS_UNAUTH,
  CONN = OBX_CS_CONN,
  DISCNT_RS = OBX_CS_DISCNT_RS,
  OP_UNAUTH = OBX_CS_OP_UNAUTH,
  SETPATH_RS = OBX_CS_SETPATH_RS,
  ACT_RS = OBX_CS_ACT_RS,
  ABORT_RS = OBX_CS_ABORT_RS,
  PUT_RS = OBX_CS_PUT_RS,
  GET_RS = OBX_CS_GET_RS,
  PUT = OBX_CS_PUT,
  GET = OBX_CS_GET,
  PUT_S = OBX_CS_PUT_S,
  GET_S = OBX_CS_GET_S,
  PART = OBX_CS_PART,
};

// One event in a set of states. An event may have several rows as long as their sets do not
// overlap. The next state is entered before the action runs, and a non-zero return from the action
// then replaces it. For example, OBX_CEVT_PUT_R in CONN leads to PUT_RS, OBX_CEVT_CONT_C there
// leads to PUT, and another OBX_CEVT_PUT_R leads back to PUT_RS, unless an action returns
// something else.
struct Transition {
  // Must be below OBX_CEVT_MAX, since it is the column index in the grid.
  uint8_t event;
  States states;
  // An index into obx_cl_action, or NO_ACTION.
  uint8_t action;
  uint8_t next;  // NULL_ST: unchanged
};

// Every pair not listed is ignored.
// clang-format off
constexpr Transition kObxClTransitions[] = {
    // event               states                                                       action           next
    {OBX_CEVT_CONN_R,    in({NOT_CONN, UNAUTH}),                                        SND_REQ,         CONN_RS},
    {OBX_CEVT_SESS_R,    in({NOT_CONN, CONN, PUT_RS, GET_RS, PUT, GET, PUT_S, GET_S}),  SND_REQ,         SESS_RS},
    {OBX_CEVT_SESS_R,    in({PART}),                                                    SAVE_REQ,        PART},
    {OBX_CEVT_DISCNT_R,  in({SESS_RS, UNAUTH, DISCNT_RS, OP_UNAUTH, PUT_RS, GET_RS,
                             PUT, GET, PUT_S, GET_S, PART}),                            CLOSE_PORT,      NOT_CONN},
    {OBX_CEVT_DISCNT_R,  in({CONN_RS}),                                                 DISCNT_REQ,      NULL_ST},
    {OBX_CEVT_DISCNT_R,  in({CONN, SETPATH_RS, ACT_RS, ABORT_RS}),                      SND_REQ,         DISCNT_RS},
    {OBX_CEVT_PUT_R,     in({CONN}),                                                    SND_PUT_REQ,     PUT_RS},
    {OBX_CEVT_PUT_R,     in({OP_UNAUTH, PUT}),                                          SND_REQ,         PUT_RS},
    {OBX_CEVT_PUT_R,     in({PUT_S}),                                                   SRM_PUT_REQ,     PUT_S},
    {OBX_CEVT_GET_R,     in({SESS_RS}),                                                 SESSION_GET,     SESS_RS},
    {OBX_CEVT_GET_R,     in({CONN}),                                                    SND_GET_REQ,     GET_RS},
    {OBX_CEVT_GET_R,     in({OP_UNAUTH, GET}),                                          SND_REQ,         GET_RS},
    {OBX_CEVT_GET_R,     in({GET_S}),                                                   SRM_GET_REQ,     GET_S},
    {OBX_CEVT_SETPATH_R, in({CONN, OP_UNAUTH}),                                         SND_REQ,         SETPATH_RS},
    {OBX_CEVT_ACT_R,     in({CONN, OP_UNAUTH}),                                         SND_REQ,         ACT_RS},
    {OBX_CEVT_ACT_R,     in({PUT_RS, GET_RS, PUT, GET}),                                SND_REQ,         ABORT_RS},
    {OBX_CEVT_ACT_R,     in({PUT_S, GET_S}),                                            SRM_SND_REQ,     ABORT_RS},
    {OBX_CEVT_ACT_R,     in({PART}),                                                    SAVE_REQ,        PART},
    {OBX_CEVT_ABORT_R,   in({CONN}),                                                    ABORT,           CONN},
    {OBX_CEVT_ABORT_R,   in({OP_UNAUTH}),                                               NO_ACTION,       CONN},
    {OBX_CEVT_ABORT_R,   in({PUT_RS, GET_RS, PUT, GET}),                                SND_REQ,         ABORT_RS},
    {OBX_CEVT_ABORT_R,   in({PUT_S, GET_S}),                                            SRM_SND_REQ,     ABORT_RS},
    {OBX_CEVT_ABORT_R,   in({PART}),                                                    SAVE_REQ,        PART},
    {OBX_CEVT_OK_C,      in({SESS_RS}),                                                 SESSION_OK,      NOT_CONN},
    {OBX_CEVT_OK_C,      in({CONN_RS}),                                                 CONNECT_OK,      NULL_ST},
    {OBX_CEVT_OK_C,      in({DISCNT_RS}),                                               NOTIFY,          NOT_CONN},
    {OBX_CEVT_OK_C,      in({SETPATH_RS, ACT_RS, ABORT_RS, PUT_RS, GET_RS, PUT_S, GET_S}), NOTIFY,       NULL_ST},
    {OBX_CEVT_OK_C,      in({PART}),                                                    SAVE_RSP,        NULL_ST},
    {OBX_CEVT_CONT_C,    in({SESS_RS}),                                                 SESSION_CONT,    SESS_RS},
    {OBX_CEVT_CONT_C,    in({DISCNT_RS}),                                               START_TIMER,     DISCNT_RS},
    {OBX_CEVT_CONT_C,    in({ABORT_RS}),                                                START_TIMER,     ABORT_RS},
    {OBX_CEVT_CONT_C,    in({PUT_RS}),                                                  NOTIFY,          PUT},
    {OBX_CEVT_CONT_C,    in({GET_RS}),                                                  NOTIFY,          GET},
    {OBX_CEVT_CONT_C,    in({PUT_S}),                                                   SRM_PUT_NOTIFY,  PUT_S},
    {OBX_CEVT_CONT_C,    in({GET_S}),                                                   SRM_GET_NOTIFY,  GET_S},
    {OBX_CEVT_CONT_C,    in({PART}),                                                    SAVE_RSP,        NULL_ST},
    {OBX_CEVT_FAIL_C,    in({SESS_RS}),                                                 SESSION_FAIL,    NOT_CONN},
    {OBX_CEVT_FAIL_C,    in({CONN_RS}),                                                 CONNECT_FAIL,    UNAUTH},
    {OBX_CEVT_FAIL_C,    in({DISCNT_RS}),                                               CLOSE_PORT,      NOT_CONN},
    {OBX_CEVT_FAIL_C,    in({SETPATH_RS, ACT_RS, PUT_RS, GET_RS, PUT_S, GET_S}),        FAIL_RSP,        NULL_ST},
    {OBX_CEVT_FAIL_C,    in({ABORT_RS}),                                                NOTIFY,          CONN},
    {OBX_CEVT_FAIL_C,    in({PART}),                                                    SAVE_RSP,        NULL_ST},
    {OBX_CEVT_PORT_CLS,  kEveryState,                                                   CONNECT_ERROR,   NOT_CONN},
    {OBX_CEVT_TX_EMPTY,  in({NOT_CONN}),                                                CLOSE_PORT,      NOT_CONN},
    {OBX_CEVT_FCS_SET,   in({PART}),                                                    SND_PART,        NULL_ST},
    {OBX_CEVT_STATE,     kEveryState,                                                   STATE,           NULL_ST},
    {OBX_CEVT_TIMEOUT,   in({NOT_CONN}),                                                SESSION_FAIL,    NOT_CONN},
    {OBX_CEVT_TIMEOUT,   in({SESS_RS}),                                                 SESSION_CONT,    SESS_RS},
    {OBX_CEVT_TIMEOUT,   in({CONN_RS, DISCNT_RS}),                                      CLOSE_PORT,      NOT_CONN},
};
// clang-format on

struct Cell {
  // SND_REQ is 0, so zero can't stand for an unlisted pair.
  uint8_t action = IGNORE;
  uint8_t next = NULL_ST;
};
using Grid = std::array<std::array<Cell, OBX_CEVT_MAX>, OBX_CS_MAX>;

// The transitions as a state x event grid.
constexpr Grid obx_cl_grid() {
  Grid grid{};
  // Every cell is written: the compiler emitted cells left to their default
  // member initialisers as zero (an action) once a later cell was assigned.
  for (auto &row : grid)
    for (Cell &cell : row) cell = Cell{IGNORE, NULL_ST};
  // Spreads each row over the states in its mask. The row for OBX_CEVT_PUT_R in OP_UNAUTH and PUT
  // fills two cells, one in each state's row, both with SND_REQ and PUT_RS. A later row would
  // overwrite an earlier one for the same pair, so the result is independent of row order only
  // while each pair is listed once.
  for (const Transition &t : kObxClTransitions)
    for (uint8_t s = 0; s < OBX_CS_MAX; ++s)
      if (t.states & (1u << s)) grid[s][t.event] = Cell{t.action, t.next};
  return grid;
}
// Built at compile time, so a dispatch costs two index steps instead of a search through the rows,
// and a row with an event out of range fails the build.
constexpr Grid kObxClGrid = obx_cl_grid();

// Each listed pair once.
constexpr bool obx_cl_pairs_unique() {
  // Compares each row with those after it. Two rows clash when they share the event and their
  // masks have a common bit. The two OBX_CEVT_SESS_R rows pass because PART is missing from the
  // first one's set.
  for (size_t i = 0; i < std::size(kObxClTransitions); ++i)
    for (size_t j = i + 1; j < std::size(kObxClTransitions); ++j)
      if (kObxClTransitions[i].event == kObxClTransitions[j].event &&
          (kObxClTransitions[i].states & kObxClTransitions[j].states) != 0)
        return false;
  return true;
}
// Without this check the later of two clashing rows would win silently in the grid.
static_assert(obx_cl_pairs_unique(), "a pair listed twice");

// To be asked before a state is used as a grid index, because the array's operator[] does not
// check its bounds.
bool obx_cl_state_valid(uint8_t state) { return state != OBX_CS_NULL && state < OBX_CS_MAX; }

// prev_state is the last state that differed from the current one. A transition to the same state,
// such as PUT_S to PUT_S, returns early and leaves it alone.
void obx_cl_set_state(obx_client_cb_t *p_cb, uint8_t state, const char *p_note) {
  if (state == p_cb->state) return;
  p_cb->prev_state = p_cb->state;
  OBX_TRACE_DEBUG("%s:%s", p_note, obx_cl_get_state_name(p_cb->prev_state));
  p_cb->state = state;
}

// Clears the caller's pointer as well, so a second call on the same variable does nothing.
void obx_free_pkt(obx_packet_t **pp_pkt) {
  if (*pp_pkt != nullptr) GKI_freebuf(*pp_pkt);
  *pp_pkt = nullptr;
}

}  // namespace

// The order of the tests matters: state and event are checked against their limits before they
// index the grid. A pair with NO_ACTION is not ignored, so OBX_CEVT_ABORT_R in OP_UNAUTH gives
// false here and still moves the client to CONN.
extern "C" bool obx_csm_is_ignored(uint8_t state, uint8_t event) {
  return !obx_cl_state_valid(state) || event >= OBX_CEVT_MAX || kObxClGrid[state][event].action == IGNORE;
}

// Takes over p_pkt in either case: it goes to the callback, or is freed when no callback is set.
// The caller must not use it afterwards.
extern "C" void obx_cl_report(obx_client_cb_t *p_cb, uint8_t event, uint8_t rsp_code, obx_evt_param_t param,
                              obx_packet_t *p_pkt) {
  if (p_cb->p_cback != nullptr)
    p_cb->p_cback(p_cb->ll.handle, event, rsp_code, param, p_pkt);
  else if (p_pkt != nullptr)
    GKI_freebuf(p_pkt);
}

// Runs one event through the grid: enter the listed next state, run the action, apply the state it
// returns, then make the report it left in p_cb. It owns p_pkt from the call on, and every path
// hands it on or frees it. It can be entered again for the same client from within an action or
// the callback, which is why pending reports are saved and cleared with care.
extern "C" void obx_csm_event(obx_client_cb_t *p_cb, uint8_t event, obx_packet_t *p_pkt) {
  if (p_cb == nullptr || p_cb->ll.handle == OBX_HANDLE_NULL) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  // The cell is looked up with this copy, the state in which the event arrived.
  const uint8_t state = p_cb->state;
  // Tested apart from obx_csm_is_ignored so that the traces below only look up the name of a valid
  // state.
  if (!obx_cl_state_valid(state)) {
    OBX_TRACE_WARNING("Invalid state: %d", state);
    obx_free_pkt(&p_pkt);
    return;
  }
  OBX_TRACE_DEBUG("Client Handle 0x%x, State: %s, event: %s srm:0x%x", p_cb->ll.handle, obx_cl_get_state_name(state),
                  obx_cl_get_event_name(event), p_cb->srm);
  OBX_TRACE_DEBUG("obx_csm_event csm offset:%d", p_pkt != nullptr ? p_pkt->offset : 0);
  if (obx_csm_is_ignored(state, event)) {
    OBX_TRACE_WARNING("Ignore event %s(%d) in state %s(%d)", obx_cl_get_event_name(event), event,
                      obx_cl_get_state_name(state), state);
    obx_free_pkt(&p_pkt);
    return;
  }
  // From here the action is either NO_ACTION or a valid index.
  const Cell cell = kObxClGrid[state][event];
  // Kept for comparison after the action and the callback, either of which may end the client and
  // change the handle in the control block.
  const obx_handle_t handle = p_cb->ll.handle;

  // A report an outer dispatch left pending is made when that dispatch ends,
  // not by this one.
  const uint8_t outer_evt = p_cb->api_evt;
  // Saved with api_evt because a nested dispatch uses the same three fields for its own report.
  const uint8_t outer_rsp = p_cb->rsp_code;
  const obx_evt_param_t outer_param = p_cb->param;
  // Zero means no report is pending, so a non-zero value after the action was set during this
  // dispatch.
  p_cb->api_evt = 0;

  // Done before the action, so the action and any event it raises see the new state. On
  // OBX_CEVT_FAIL_C in CONN_RS, obx_ca_connect_fail runs with state UNAUTH and prev_state CONN_RS.
  if (cell.next != NULL_ST) obx_cl_set_state(p_cb, cell.next, "saved state1");
  OBX_TRACE_DEBUG("possible new state = %s", obx_cl_get_state_name(p_cb->state));

  if (cell.action != NO_ACTION) {
    // The action gets the address of the local pointer. If it keeps the packet it clears the
    // pointer, and the code below then has nothing to report or free.
    const uint8_t result = obx_cl_action[cell.action](p_cb, &p_pkt);
    if (p_cb->ll.handle != handle) {
      // The action ended the client (its transport closed).
      obx_free_pkt(&p_pkt);
      // Nothing more is written to p_cb, neither a state nor the outer report, since it no longer
      // belongs to this client.
      return;
    }
    // If the listed next state was already entered, prev_state now becomes that state and not the
    // one in which the event arrived.
    if (result != 0) {
      obx_cl_set_state(p_cb, result, "saved state2");
      OBX_TRACE_DEBUG("new state = %s (action)", obx_cl_get_state_name(p_cb->state));
    }
  }

  if (p_cb->api_evt != 0) {
    // Copied and cleared before the callback, which may issue a new request on this client. That
    // nested dispatch would otherwise take this report for a pending one, restore it, and leave it
    // behind after it had been made.
    const uint8_t api_evt = p_cb->api_evt;
    const uint8_t rsp_code = p_cb->rsp_code;
    const obx_evt_param_t param = p_cb->param;
    p_cb->api_evt = 0;
    p_cb->rsp_code = 0;
    p_cb->param = obx_evt_param_t{};
    OBX_TRACE_DEBUG("after csm offset:%d", p_pkt != nullptr ? p_pkt->offset : 0);
    obx_cl_report(p_cb, api_evt, rsp_code, param, p_pkt);
    // obx_cl_report has passed on or freed the packet.
    p_pkt = nullptr;
  } else {
    obx_free_pkt(&p_pkt);
  }
  // The outer report is put back only if the client still has the same handle and no newer report
  // is pending. The outer dispatch then finds it in p_cb once its action returns.
  if (outer_evt != 0 && p_cb->ll.handle == handle && p_cb->api_evt == 0) {
    p_cb->api_evt = outer_evt;
    p_cb->rsp_code = outer_rsp;
    p_cb->param = outer_param;
  }
  OBX_TRACE_DEBUG("result state = %s/%d", obx_cl_get_state_name(p_cb->state), p_cb->state);
}
