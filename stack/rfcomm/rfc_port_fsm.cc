// The data-link state machine: one port's DLCI opened and closed inside
// its multiplexer (SABME/UA/DM/DISC), the security check before a link
// opens, the port timer, and the primitives the port layer drives it with.
#include <array>

#include "btm_int.h"
#include "btu.h"
#include "rfc_int.h"

namespace {

// Indexed by rfc_state, so the order must follow the numeric values of the RFC_STATE constants.
// The index is in range only because rfc_port_sm_execute turns away states of kStates and above.
const char *const kStateNames[] = {"closed", "sabme_wait_ua", "orig_wait_sec_check", "term_wait_sec_check",
                                   "opened", "disc_wait_ua"};

enum Action : uint8_t {
  kIgnore,          // "Port state %s Event ignored %d" (a data buffer freed)
  kError,           // "Port error state %d event %d"
  kNothing,
  kFree,            // the received buffer freed
  kSecCheckTerm,    // the peer's SABME: our multiplexer timer stops, the check as acceptor
  kSecCheckOrig,
  kSendUa,
  kSendDm,          // F = 0
  kSendDmF,         // F = 1
  kFreeSendDm,
  kClosed,          // rfc_port_closed
  kTimeoutCloseMux,
  kUaOpened,
  kDmRefused,
  kDiscRefused,
  kSabmeTimeout,
  kSendDisc,
  kOrigSecResult,
  kOrigAbort,
  kOrigData,
  kTermSecResult,
  kTermEstablishRsp,
  kTermDisc,
  kTermData,
  kOpenedDm,
  kOpenedDisc,
  kDataInd,
  kSendData,
  kDiscUa,
};

// Lies outside the state numbers 0 to 5, so it can't be taken for one. An action under it either
// sets rfc_state itself, as kOrigSecResult does, or leaves the state as it was, as kSendUa does.
constexpr uint8_t kKeep = 0xFF;  // the action chooses the next state

struct Row {
  Action action;
  uint8_t next;
};

constexpr uint8_t kStates = 6;
// Must match the columns rfc_port_column hands out, 0 to 10.
constexpr uint8_t kEvents = 11;

// The events in column order.
int rfc_port_column(uint16_t event) {
  switch (event) {
    case RFC_EVENT_SABME: return 0;
    case RFC_EVENT_UA: return 1;
    case RFC_EVENT_DM: return 2;
    case RFC_EVENT_DISC: return 3;
    case RFC_EVENT_UIH: return 4;
    case RFC_EVENT_TIMEOUT: return 5;
    case RFC_EVENT_OPEN: return 6;
    case RFC_EVENT_ESTABLISH_RSP: return 7;
    case RFC_EVENT_CLOSE: return 8;
    case RFC_EVENT_DATA: return 9;
    case RFC_EVENT_SEC_COMPLETE: return 10;
    default: return -1;
  }
}

// The rows of kPortTable are positional, so each constant has to equal the index of its row: a
// peer's SABME in row 0 stores TERM_WAIT_SEC, which must then select row 3.
constexpr uint8_t CLOSED = RFC_STATE_CLOSED;
constexpr uint8_t SABME_WAIT_UA = RFC_STATE_SABME_WAIT_UA;
constexpr uint8_t ORIG_WAIT_SEC = RFC_STATE_ORIG_WAIT_SEC_CHECK;
constexpr uint8_t TERM_WAIT_SEC = RFC_STATE_TERM_WAIT_SEC_CHECK;
constexpr uint8_t OPENED = RFC_STATE_OPENED;
constexpr uint8_t DISC_WAIT_UA = RFC_STATE_DISC_WAIT_UA;
constexpr Row I{kIgnore, kKeep};
constexpr Row E{kError, kKeep};
constexpr Row N{kNothing, kKeep};
constexpr Row F{kFree, kKeep};

// clang-format off
constexpr std::array<std::array<Row, kEvents>, kStates> kPortTable{{
  // SABME                          UA                        DM                        DISC                         UIH                   TIMEOUT                      OPEN                          ESTABLISH_RSP              CLOSE                          DATA                   SECURITY
  /* closed */
  {{ {kSecCheckTerm, TERM_WAIT_SEC}, N,                        {kClosed, kKeep},         {kSendDm, kKeep},            {kFreeSendDm, kKeep}, {kTimeoutCloseMux, kKeep},   {kSecCheckOrig, ORIG_WAIT_SEC}, I,                        I,                             I,                     I }},
  /* sabme_wait_ua */
  {{ {kSendUa, kKeep},              {kUaOpened, OPENED},      {kDmRefused, kKeep},      {kDiscRefused, kKeep},       F,                    {kSabmeTimeout, CLOSED},     E,                            E,                         {kSendDisc, DISC_WAIT_UA},     I,                     I }},
  /* orig_wait_sec_check */
  {{ E,                             I,                        I,                        I,                           F,                    I,                           E,                            I,                         {kOrigAbort, kKeep},           {kOrigData, kKeep},    {kOrigSecResult, kKeep} }},
  /* term_wait_sec_check */
  {{ N,                             I,                        I,                        {kTermDisc, CLOSED},         F,                    I,                           E,                            {kTermEstablishRsp, kKeep}, E,                            {kTermData, kKeep},    {kTermSecResult, kKeep} }},
  /* opened */
  {{ {kSendUa, kKeep},              N,                        {kOpenedDm, kKeep},       {kOpenedDisc, CLOSED},       {kDataInd, kKeep},    {kTimeoutCloseMux, kKeep},   E,                            I,                         {kSendDisc, DISC_WAIT_UA},     {kSendData, kKeep},    I }},
  /* disc_wait_ua */
  {{ {kSendDmF, kKeep},             {kDiscUa, kKeep},         {kClosed, kKeep},         {kSendDmF, kKeep},           {kFreeSendDm, kKeep}, {kClosed, kKeep},            E,                            E,                         I,                             F,                     I }},
}};
// clang-format on

uint8_t rfc_sec_result(const void *p_data) { return p_data != nullptr ? *static_cast<const uint8_t *>(p_data) : 1; }
// A missing result counts as a refusal. The pointer must lead to a uint16_t here but to a uint8_t
// in rfc_sec_result, so the two can't be swapped.
uint16_t rfc_rsp_result(const void *p_data) {
  return p_data != nullptr ? *static_cast<const uint16_t *>(p_data) : PORT_UNKNOWN_ERROR;
}

// Halving the DLCI drops its direction bit and leaves the server channel: 6 and 7 both give 3. The
// port goes along as the reference rfc_sec_check_complete gets back, and the answer re-enters the
// state machine there as RFC_EVENT_SEC_COMPLETE.
void rfc_port_sec_check(tPORT_RECORD *p_port, bool is_originator) {
  btm_sec_mx_access_request(p_port->p_mcb->bd_addr, BT_PSM_RFCOMM, is_originator, BTM_SEC_PROTO_RFCOMM,
                            static_cast<uint32_t>(p_port->dlci / 2), rfc_sec_check_complete, p_port);
}

// A data frame on an open link: under credit flow it grants the peer the
// credits it lacks when there is room for the octet.
void rfc_port_send_data(tPORT_RECORD *p_port, BT_HDR *p_buf) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  p_buf->layer_specific = 0;
  // The strict comparison keeps one octet free: with a peer_mtu of 127 a frame of 126 can carry
  // credits, one of 127 can't. With credit_rx_max 20 and credit_rx 8, layer_specific becomes 12
  // and credit_rx returns to 20.
  if (p_mcb->flow == PORT_FC_CREDIT && p_buf->len < p_port->peer_mtu && !p_port->rx.user_fc &&
      p_port->credit_rx < p_port->credit_rx_max) {
    p_buf->layer_specific = static_cast<uint16_t>(p_port->credit_rx_max - p_port->credit_rx);
    p_port->credit_rx = p_port->credit_rx_max;
  }
  rfc_send_buf_uih(p_mcb, p_port->dlci, p_buf);
  rfc_dec_credit(p_port);
}

// The peer refused or ended a link we were opening.
void rfc_port_establish_failed(tPORT_RECORD *p_port) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  // Reports the failure and leaves the state to the caller: two actions go on to rfc_port_closed,
  // while for kSabmeTimeout the table has already stored CLOSED.
  PORT_DlcEstablishCnf(p_mcb, p_port->dlci, p_mcb->peer_l2cap_mtu, PORT_UNKNOWN_ERROR);
}

// When the row names a next state, rfc_state already holds it here; under kKeep it is still the
// old one. p_mcb can be null only if the event found the port closed.
void rfc_port_execute(tPORT_RECORD *p_port, Action action, uint16_t event, void *p_data) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  const uint8_t dlci = p_port->dlci;
  switch (action) {
    case kIgnore:
      if (event == RFC_EVENT_DATA && p_data != nullptr) GKI_freebuf(p_data);
      RFCOMM_TRACE_WARNING("Port state %s Event ignored %d", kStateNames[p_port->rfc_state], event);
      break;
    case kError:
      RFCOMM_TRACE_ERROR("Port error state %d event %d", p_port->rfc_state, event);
      break;
    case kNothing:
      break;
    case kFree:
      GKI_freebuf(p_data);
      break;
    case kSecCheckTerm:
      rfc_timer_stop(p_mcb);
      rfc_port_sec_check(p_port, false);
      break;
    case kSecCheckOrig:
      rfc_port_sec_check(p_port, true);
      break;
    case kSendUa:
      rfc_send_ua(p_mcb, dlci);
      break;
    case kSendDm:
      rfc_send_dm(p_mcb, dlci, false);
      break;
    case kSendDmF:
      rfc_send_dm(p_mcb, dlci, true);
      break;
    case kFreeSendDm:
      GKI_freebuf(p_data);
      rfc_send_dm(p_mcb, dlci, false);
      break;
    case kClosed:
      // The cells that lead here keep the state because rfc_port_closed reads it: had the table
      // stored CLOSED first, a close we began would be reported as PORT_CLOSED instead of
      // PORT_LOCAL_CLOSED.
      rfc_port_closed(p_port);
      break;
    case kTimeoutCloseMux:
      RFCOMM_TRACE_ERROR("Port error state %d event %d", p_port->rfc_state, event);
      if (p_mcb != nullptr) Port_TimeOutCloseMux(p_mcb);
      break;
    case kUaOpened:
      // Stopped before the port layer hears of the success, since a command it sends in reply
      // would start this same timer, and a later stop would cancel that.
      rfc_port_timer_stop(p_port);
      PORT_DlcEstablishCnf(p_mcb, dlci, p_mcb->peer_l2cap_mtu, PORT_SUCCESS);
      break;
    case kDmRefused:
      p_mcb->is_disc_initiator = true;
      rfc_port_establish_failed(p_port);
      rfc_port_closed(p_port);
      break;
    case kDiscRefused:
      rfc_send_ua(p_mcb, dlci);
      rfc_port_establish_failed(p_port);
      rfc_port_closed(p_port);
      break;
    case kSabmeTimeout:
      rfc_port_establish_failed(p_port);
      break;
    case kSendDisc:
      rfc_port_timer_start(p_port, RFC_PORT_DISC_TIMEOUT);
      rfc_send_disc(p_mcb, dlci);
      // Forgetting the awaited responses keeps a late PN, MSC or RLS answer from passing
      // rfc_expected, which would stop the timer that now guards the DISC.
      p_port->rfc_expected_rsp = 0;
      break;
    case kOrigSecResult:
      if (rfc_sec_result(p_data) != 0) {
        p_mcb->is_disc_initiator = true;
        PORT_DlcEstablishCnf(p_mcb, dlci, 0, RFCOMM_SECURITY_ERR);
        rfc_port_closed(p_port);
        break;
      }
      rfc_send_sabme(p_mcb, dlci);
      rfc_port_timer_start(p_port, RFC_PORT_T1_TIMEOUT);
      // Set here and not in the table because a failed check ends in CLOSED instead.
      p_port->rfc_state = SABME_WAIT_UA;
      break;
    case kOrigAbort:
      // An answer that still arrives is dropped by rfc_sec_check_complete, as the port is CLOSED
      // by then.
      btm_sec_abort_access_req(p_mcb->bd_addr);
      rfc_port_closed(p_port);
      break;
    case kOrigData:
      RFCOMM_TRACE_ERROR("Port error state Orig Wait Sec event Data");
      GKI_freebuf(p_data);
      break;
    case kTermSecResult:
      if (rfc_sec_result(p_data) != 0) {
        // This DM answers the SABME that has waited since kSecCheckTerm. port_rfc_closed is called
        // directly so that PORT_SEC_FAILED reaches the port layer; rfc_port_closed would report
        // PORT_CLOSED.
        rfc_send_dm(p_mcb, dlci, true);
        p_mcb->is_disc_initiator = true;
        port_rfc_closed(p_port, PORT_SEC_FAILED);
        break;
      }
      // No UA goes out yet: the state stays TERM_WAIT_SEC until RFCOMM_DlcEstablishRsp brings the
      // port layer's decision, and kTermEstablishRsp then sends the UA or a DM.
      PORT_DlcEstablishInd(p_mcb, dlci, p_mcb->peer_l2cap_mtu);
      break;
    case kTermEstablishRsp:
      if (rfc_rsp_result(p_data) != PORT_SUCCESS) {
        rfc_send_dm(p_mcb, dlci, true);
        break;
      }
      rfc_send_ua(p_mcb, dlci);
      p_port->rfc_state = OPENED;
      break;
    case kTermDisc:
      btm_sec_abort_access_req(p_mcb->bd_addr);
      rfc_send_ua(p_mcb, dlci);
      PORT_DlcReleaseInd(p_mcb, dlci);
      break;
    case kTermData:
      RFCOMM_TRACE_ERROR("Port error state Term Wait Sec event Data");
      GKI_freebuf(p_data);
      break;
    case kOpenedDm:
      PORT_DlcReleaseInd(p_mcb, dlci);
      rfc_port_closed(p_port);
      break;
    case kOpenedDisc:
      rfc_send_ua(p_mcb, dlci);
      // The table has already stored CLOSED. With an empty queue the release is reported at once;
      // with data unread no indication is sent here, and a timeout event then meets the closed
      // row's kTimeoutCloseMux.
      if (GKI_queue_is_empty(&p_port->rx.queue)) {
        PORT_DlcReleaseInd(p_mcb, dlci);
      } else {
        // The data received stays readable a little longer.
        RFCOMM_TRACE_DEBUG("port queue is not empty");
        rfc_port_timer_start(p_port, RFC_PORT_DISC_TIMEOUT);
      }
      break;
    case kDataInd:
      PORT_DataInd(p_mcb, dlci, static_cast<BT_HDR *>(p_data));
      break;
    case kSendData:
      rfc_port_send_data(p_port, static_cast<BT_HDR *>(p_data));
      break;
    case kDiscUa:
      p_mcb->is_disc_initiator = true;
      rfc_port_closed(p_port);
      break;
  }
}

}  // namespace

// Picks the cell for the state and event, stores its next state and runs its action. With a null
// port p_data is not freed, so a caller that holds a buffer checks the port first, as
// RFCOMM_DataReq does.
extern "C" void rfc_port_sm_execute(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("NULL port event %d", event);
    return;
  }
  RFCOMM_TRACE_EVENT("rfc_port_sm_execute state:%d event:%d", p_port->rfc_state, event);
  const int column = rfc_port_column(event);
  // Only these two events bring a GKI buffer. ESTABLISH_RSP and SEC_COMPLETE point at a local
  // variable of the caller, which must not reach GKI_freebuf.
  const bool carries_buffer = (event == RFC_EVENT_UIH || event == RFC_EVENT_DATA) && p_data != nullptr;
  if (p_port->rfc_state >= kStates || column < 0) {
    RFCOMM_TRACE_ERROR("Port error state %d event %d", p_port->rfc_state, event);
    if (carries_buffer) GKI_freebuf(p_data);
    return;
  }
  if (p_port->p_mcb == nullptr && p_port->rfc_state != RFC_STATE_CLOSED) {
    // Its multiplexer was released beneath a link that was not closed (a
    // security answer or a timer came late): the link is lost.
    RFCOMM_TRACE_ERROR("Port error state %d event %d: no multiplexer", p_port->rfc_state, event);
    if (carries_buffer) GKI_freebuf(p_data);
    // With no multiplexer to unbind from, the steps of rfc_port_closed are done here, and the port
    // layer gets the reason for the loss.
    rfc_port_timer_stop(p_port);
    p_port->rfc_state = RFC_STATE_CLOSED;
    port_rfc_closed(p_port, PORT_PEER_CONNECTION_FAILED);
    return;
  }
  const Row &row = kPortTable[p_port->rfc_state][static_cast<size_t>(column)];
  // Stored before the action so that a call back into the machine from inside it sees the new
  // state. A security answer given during the request itself would otherwise find CLOSED and be
  // dropped.
  if (row.next != kKeep) p_port->rfc_state = row.next;
  rfc_port_execute(p_port, row.action, event, p_data);
}

// Ends the link from whatever state it is in. Who closed it has to be read before rfc_state is
// overwritten. Without a multiplexer the unbinding and the activity check are skipped, but the
// port layer is still told.
extern "C" void rfc_port_closed(tPORT_RECORD *p_port) {
  const bool we_closed = p_port->rfc_state == RFC_STATE_DISC_WAIT_UA;
  rfc_port_timer_stop(p_port);
  p_port->rfc_state = RFC_STATE_CLOSED;
  if (p_port->p_mcb != nullptr) {
    port_unbind(p_port);
    rfc_check_mcb_active(p_port->p_mcb);
  }
  port_rfc_closed(p_port, we_closed ? PORT_LOCAL_CLOSED : PORT_CLOSED);
}

extern "C" void rfc_sec_check_complete(const BD_ADDR bd_addr, tBT_TRANSPORT transport, void *p_ref_data,
                                       uint8_t result) {
  (void)bd_addr;
  (void)transport;
  auto *p_port = static_cast<tPORT_RECORD *>(p_ref_data);
  // The answer can come after the port was closed or released, so only a port still waiting for a
  // check takes it.
  if (p_port == nullptr || !p_port->in_use ||
      (p_port->rfc_state != RFC_STATE_ORIG_WAIT_SEC_CHECK && p_port->rfc_state != RFC_STATE_TERM_WAIT_SEC_CHECK))
    return;
  rfc_port_sm_execute(p_port, RFC_EVENT_SEC_COMPLETE, &result);
}

// One timer entry per port guards the SABME, the DISC, unread data and the responses awaited in
// negotiation, so starting it for one purpose gives up the deadline of another.
extern "C" void rfc_port_timer_start(tPORT_RECORD *p_port, uint16_t timeout) {
  RFCOMM_TRACE_EVENT("rfc_port_timer_start - timeout:%d", timeout);
  p_port->rfc_tle.param = reinterpret_cast<uintptr_t>(p_port);
  btu_start_timer(&p_port->rfc_tle, BTU_TTYPE_RFCOMM_PORT, timeout);
}

extern "C" void rfc_port_timer_stop(tPORT_RECORD *p_port) { btu_stop_timer(&p_port->rfc_tle); }

namespace {

// The port of the DLCI, or NULL with the primitive's warning.
tPORT_RECORD *rfc_dlci_port(tRFC_MUX_CB *p_mcb, uint8_t dlci, const char *primitive) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) RFCOMM_TRACE_WARNING("%s Unable to find DLCI port dlci:%d", primitive, dlci);
  return p_port;
}

}  // namespace

extern "C" void RFCOMM_DlcEstablishReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu) {
  (void)mtu;
  // Without a connected multiplexer the request is refused at once with an MTU of 0. A DLCI
  // without a port is only logged, with no confirmation.
  if (p_mcb->state != RFC_MX_STATE_CONNECTED) {
    PORT_DlcEstablishCnf(p_mcb, dlci, 0, PORT_UNKNOWN_ERROR);
    return;
  }
  tPORT_RECORD *p_port = rfc_dlci_port(p_mcb, dlci, "RFCOMM_DlcEstablishReq");
  if (p_port != nullptr) rfc_port_sm_execute(p_port, RFC_EVENT_OPEN, nullptr);
}

extern "C" void RFCOMM_DlcEstablishRsp(tRFC_MUX_CB *p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result) {
  (void)mtu;
  // An acceptance can't be carried out without a connected multiplexer, so the port layer is told
  // of a release. A refusal still goes on to the state machine.
  if (p_mcb->state != RFC_MX_STATE_CONNECTED && result == PORT_SUCCESS) {
    PORT_DlcReleaseInd(p_mcb, dlci);
    return;
  }
  tPORT_RECORD *p_port = rfc_dlci_port(p_mcb, dlci, "RFCOMM_DlcEstablishRsp");
  if (p_port != nullptr) rfc_port_sm_execute(p_port, RFC_EVENT_ESTABLISH_RSP, &result);
}

extern "C" void RFCOMM_DlcReleaseReq(tRFC_MUX_CB *p_mcb, uint8_t dlci) {
  rfc_port_sm_execute(port_find_mcb_dlci_port(p_mcb, dlci), RFC_EVENT_CLOSE, nullptr);
}

extern "C" void RFCOMM_DataReq(tRFC_MUX_CB *p_mcb, uint8_t dlci, BT_HDR *p_buf) {
  tPORT_RECORD *p_port = port_find_mcb_dlci_port(p_mcb, dlci);
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("NULL port event %d", RFC_EVENT_DATA);
    GKI_freebuf(p_buf);
    return;
  }
  rfc_port_sm_execute(p_port, RFC_EVENT_DATA, p_buf);
}
