// The multiplexer state machine: the start-up of the control channel
// (DLCI 0) in both roles, its shutdown, the restart of a multiplexer asked
// for while it closes, and the collision of two connection attempts.
#include <array>
#include <string.h>

#include "btu.h"
#include "rfc_int.h"

namespace {

enum Action : uint8_t {
  kIgnore,          // "RFCOMM MX ignored"
  kError,           // "Mx error state"
  kDrop,            // dropped without a trace
  kStartReq,
  kConnInd,
  kSendDmF,
  kConnCnf,
  kAnswerConfInd,
  kWaitConnTimeout,
  kCloseAll,
  kConfCnf,
  kConfIndCheck,
  kStartFailed,
  kStopStartFailed,
  kUaReceived,
  kSabme,
  kStartRsp,
  kDiscCloseAll,
  kPeerDisc,
  kSendDisc,
  kClosed,
  kSendUa,
  kRestartRequired,
};

constexpr uint8_t kKeep = 0xFF;  // the action chooses the next state

struct Row {
  Action action;
  uint8_t next;
};

constexpr uint8_t kStates = 7;
constexpr uint8_t kEvents = 13;

// The events in column order.
int rfc_mx_column(uint16_t event) {
  switch (event) {
    case RFC_EVENT_SABME: return 0;
    case RFC_EVENT_UA: return 1;
    case RFC_EVENT_DM: return 2;
    case RFC_EVENT_DISC: return 3;
    case RFC_EVENT_TIMEOUT: return 4;
    case RFC_MX_EVENT_START_REQ: return 5;
    case RFC_MX_EVENT_START_RSP: return 6;
    case RFC_MX_EVENT_CLOSE_REQ: return 7;
    case RFC_MX_EVENT_CONN_CNF: return 8;
    case RFC_MX_EVENT_CONN_IND: return 9;
    case RFC_MX_EVENT_CONF_CNF: return 10;
    case RFC_MX_EVENT_CONF_IND: return 11;
    case RFC_MX_EVENT_DISC_IND: return 12;
    default: return -1;
  }
}

constexpr uint8_t IDLE = RFC_MX_STATE_IDLE;
constexpr uint8_t CONNECTED = RFC_MX_STATE_CONNECTED;
constexpr uint8_t DISC_WAIT_UA = RFC_MX_STATE_DISC_WAIT_UA;
constexpr Row I{kIgnore, kKeep};
constexpr Row E{kError, kKeep};

// clang-format off
constexpr std::array<std::array<Row, kEvents>, kStates> kMxTable{{
  // SABME               UA                     DM                        DISC                        TIMEOUT                     START_REQ                  START_RSP           CLOSE_REQ                  CONN_CNF           CONN_IND           CONF_CNF                  CONF_IND                  DISC_IND
  /* idle */
  {{ I,                  {kDrop, kKeep},        {kDrop, kKeep},           {kSendDmF, kKeep},          I,                          {kStartReq, kKeep},        E,                  I,                         E,                 {kConnInd, kKeep}, E,                        E,                        I }},
  /* wait_conn_cnf */
  {{ I,                  I,                     I,                        I,                          {kWaitConnTimeout, kKeep},  E,                         I,                  I,                         {kConnCnf, kKeep}, I,                 I,                        {kAnswerConfInd, kKeep},  {kCloseAll, IDLE} }},
  /* configure */
  {{ I,                  I,                     I,                        I,                          {kStartFailed, IDLE},       E,                         I,                  I,                         E,                 I,                 {kConfCnf, kKeep},        {kConfIndCheck, kKeep},   {kCloseAll, IDLE} }},
  /* sabme_wait_ua */
  {{ I,                  {kUaReceived, CONNECTED}, {kStopStartFailed, IDLE}, I,                         {kStartFailed, IDLE},       E,                         I,                  I,                         E,                 I,                 {kStartFailed, IDLE},     {kStartFailed, IDLE},     {kCloseAll, IDLE} }},
  /* wait_sabme */
  {{ {kSabme, kKeep},    I,                     I,                        I,                          {kDiscCloseAll, IDLE},      I,                         {kStartRsp, kKeep}, I,                         I,                 I,                 {kDiscCloseAll, IDLE},    {kDiscCloseAll, IDLE},    {kCloseAll, IDLE} }},
  /* connected */
  {{ I,                  I,                     I,                        {kPeerDisc, IDLE},          {kSendDisc, DISC_WAIT_UA},  I,                         I,                  {kSendDisc, DISC_WAIT_UA}, I,                 I,                 I,                        {kAnswerConfInd, kKeep},  {kCloseAll, IDLE} }},
  /* disc_wait_ua */
  {{ I,                  {kClosed, kKeep},      {kClosed, kKeep},         {kSendUa, kKeep},           {kClosed, kKeep},           {kRestartRequired, kKeep}, I,                  {kDrop, kKeep},            I,                 I,                 I,                        I,                        {kCloseAll, IDLE} }},
}};
// clang-format on

uint16_t rfc_result(const void *p_data) { return p_data != nullptr ? *static_cast<const uint16_t *>(p_data) : 0; }

// Our configuration: MTU 1691, nothing else.
void rfc_mx_send_config_req(tRFC_MUX_CB *p_mcb) {
  tL2CAP_CHNL_CFG cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.mtu_present = true;
  cfg.mtu = RFCOMM_L2CAP_MTU;
  L2CA_ConfigReq(p_mcb->lcid, &cfg);
}

// Answers the peer's configuration with its MTU, flush timeout and QoS
// options removed. A peer that names no MTU has the default, unless it
// configured the channel before: a reconfiguration without an MTU keeps
// the one it has.
void rfc_mx_conf_ind(tRFC_MUX_CB *p_mcb, tL2CAP_CHNL_CFG *p_cfg) {
  if (p_cfg == nullptr) return;
  if (p_cfg->mtu_present)
    p_mcb->peer_l2cap_mtu = static_cast<uint16_t>(p_cfg->mtu - RFCOMM_L2CAP_MTU_OVERHEAD);
  else if (!p_mcb->peer_cfg_rcvd)
    p_mcb->peer_l2cap_mtu = RFCOMM_DEFAULT_MTU;
  p_cfg->mtu_present = false;
  p_cfg->flush_tout_present = false;
  p_cfg->qos_present = false;
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(p_mcb->lcid, p_cfg);
  p_mcb->peer_cfg_rcvd = true;
}

// Once both configurations are done: the initiator opens DLCI 0, the
// acceptor waits for the peer to.
void rfc_mx_conf_check(tRFC_MUX_CB *p_mcb) {
  if (p_mcb->state != RFC_MX_STATE_CONFIGURE || !p_mcb->local_cfg_sent || !p_mcb->peer_cfg_rcvd) return;
  if (p_mcb->is_initiator) {
    p_mcb->state = RFC_MX_STATE_SABME_WAIT_UA;
    rfc_send_sabme(p_mcb, 0);
    rfc_timer_start(p_mcb, RFC_T1_TIMEOUT);
  } else {
    p_mcb->state = RFC_MX_STATE_WAIT_SABME;
    rfc_timer_start(p_mcb, RFC_MCB_ACCEPTOR_WAIT_SABME);
  }
}

// Asks L2CAP for a channel; a refusal reaches the waiting ports.
void rfc_mx_connect(tRFC_MUX_CB *p_mcb) {
  const uint16_t old_lcid = p_mcb->lcid;
  p_mcb->lcid = L2CA_ConnectReq(BT_PSM_RFCOMM, p_mcb->bd_addr);
  if (p_mcb->lcid == 0) {
    rfc_save_lcid_mcb(nullptr, old_lcid);
    p_mcb->state = RFC_MX_STATE_IDLE;
    PORT_StartCnf(p_mcb, PORT_UNKNOWN_ERROR);
    return;
  }
  if (old_lcid != 0 && old_lcid != p_mcb->lcid) rfc_save_lcid_mcb(nullptr, old_lcid);
  rfc_save_lcid_mcb(p_mcb, p_mcb->lcid);
  p_mcb->state = RFC_MX_STATE_WAIT_CONN_CNF;
}

void rfc_mx_up(tRFC_MUX_CB *p_mcb) {
  p_mcb->state = RFC_MX_STATE_CONNECTED;
  p_mcb->peer_ready = true;
  PORT_StartCnf(p_mcb, PORT_SUCCESS);
}

void rfc_mx_start_failed(tRFC_MUX_CB *p_mcb) {
  p_mcb->state = RFC_MX_STATE_IDLE;
  L2CA_DisconnectReq(p_mcb->lcid);
  PORT_StartCnf(p_mcb, PORT_UNKNOWN_ERROR);
}

// Closes the channel beneath a multiplexer that is closing, then releases
// it, or reopens it on a fresh channel when a start came meanwhile.
void rfc_mx_closed(tRFC_MUX_CB *p_mcb) {
  L2CA_DisconnectReq(p_mcb->lcid);
  if (!p_mcb->restart_required) {
    rfc_release_multiplexer_channel(p_mcb);
    return;
  }
  rfc_mx_connect(p_mcb);
  if (p_mcb->lcid == 0) return;
  while (void *p_buf = GKI_dequeue(&p_mcb->cmd_q)) GKI_freebuf(p_buf);
  rfc_timer_start(p_mcb, RFC_MCB_INIT_INACT_TIMER);
  p_mcb->restart_required = false;
  p_mcb->local_cfg_sent = false;
  p_mcb->peer_cfg_rcvd = false;
  p_mcb->is_initiator = true;
  rfc_mx_claim_client_ports(p_mcb);
}

void rfc_mx_execute(tRFC_MUX_CB *p_mcb, Action action, uint16_t event, void *p_data) {
  switch (action) {
    case kIgnore:
      RFCOMM_TRACE_DEBUG("RFCOMM MX ignored - evt:%d in state:%d", event, p_mcb->state);
      break;
    case kError:
      RFCOMM_TRACE_ERROR("Mx error state %d event %d", p_mcb->state, event);
      break;
    case kDrop:
      break;
    case kStartReq:
      p_mcb->peer_l2cap_mtu = RFCOMM_DEFAULT_MTU;
      rfc_mx_connect(p_mcb);
      break;
    case kConnInd:
      rfc_timer_start(p_mcb, RFC_MCB_ACCEPTOR_WAIT_SABME);
      L2CA_ConnectRsp(p_mcb->bd_addr, p_data != nullptr ? *static_cast<uint8_t *>(p_data) : 0, p_mcb->lcid,
                      L2CAP_CONN_OK, 0);
      rfc_mx_send_config_req(p_mcb);
      p_mcb->state = RFC_MX_STATE_CONFIGURE;
      break;
    case kSendDmF:
      rfc_send_dm(p_mcb, 0, true);
      break;
    case kConnCnf: {
      const uint16_t result = rfc_result(p_data);
      if (result != L2CAP_CONN_OK) {
        p_mcb->state = RFC_MX_STATE_IDLE;
        PORT_StartCnf(p_mcb, result);
        break;
      }
      p_mcb->state = RFC_MX_STATE_CONFIGURE;
      rfc_mx_send_config_req(p_mcb);
      break;
    }
    case kAnswerConfInd:
      rfc_mx_conf_ind(p_mcb, static_cast<tL2CAP_CHNL_CFG *>(p_data));
      break;
    case kWaitConnTimeout:
      p_mcb->state = RFC_MX_STATE_IDLE;
      L2CA_DisconnectReq(p_mcb->lcid);
      if (p_mcb->pending_lcid == 0) {
        PORT_CloseInd(p_mcb);
        break;
      }
      // The collision timer ran out before our channel came up: this side
      // becomes the acceptor on the peer's channel.
      RFCOMM_TRACE_DEBUG("RFCOMM MX retry as acceptor in collision case - evt:%d in state:%d", event,
                         RFC_MX_STATE_WAIT_CONN_CNF);
      rfc_save_lcid_mcb(nullptr, p_mcb->lcid);
      p_mcb->lcid = p_mcb->pending_lcid;
      rfc_save_lcid_mcb(p_mcb, p_mcb->lcid);
      p_mcb->is_initiator = false;
      rfc_mx_move_ports(p_mcb);
      rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CONN_IND, &p_mcb->pending_id);
      break;
    case kCloseAll:
      PORT_CloseInd(p_mcb);
      break;
    case kConfCnf: {
      auto *p_cfg = static_cast<tL2CAP_CHNL_CFG *>(p_data);
      if (p_cfg != nullptr && p_cfg->result == L2CAP_CFG_OK) {
        p_mcb->local_cfg_sent = true;
        rfc_mx_conf_check(p_mcb);
        break;
      }
      const uint16_t lcid = p_mcb->lcid;
      p_mcb->state = RFC_MX_STATE_IDLE;
      if (p_mcb->is_initiator) {
        PORT_StartCnf(p_mcb, p_cfg != nullptr ? p_cfg->result : PORT_UNKNOWN_ERROR);
        L2CA_DisconnectReq(lcid);
      }
      rfc_release_multiplexer_channel(p_mcb);
      break;
    }
    case kConfIndCheck:
      rfc_mx_conf_ind(p_mcb, static_cast<tL2CAP_CHNL_CFG *>(p_data));
      rfc_mx_conf_check(p_mcb);
      break;
    case kStopStartFailed:
      rfc_timer_stop(p_mcb);
      rfc_mx_start_failed(p_mcb);
      break;
    case kStartFailed:
      rfc_mx_start_failed(p_mcb);
      break;
    case kUaReceived:
      rfc_timer_stop(p_mcb);
      rfc_mx_up(p_mcb);
      break;
    case kSabme:
      if (p_mcb->pending_lcid != 0) {
        // This side became the acceptor in a collision: its ports are
        // waiting for the multiplexer, no new link is asked for.
        p_mcb->pending_lcid = 0;
        rfc_send_ua(p_mcb, 0);
        rfc_timer_stop(p_mcb);
        rfc_mx_up(p_mcb);
      } else {
        rfc_timer_stop(p_mcb);
        PORT_StartInd(p_mcb);
      }
      break;
    case kStartRsp:
      if (rfc_result(p_data) != PORT_SUCCESS) {
        rfc_send_dm(p_mcb, 0, true);
        break;
      }
      rfc_send_ua(p_mcb, 0);
      rfc_mx_up(p_mcb);
      break;
    case kDiscCloseAll:
      L2CA_DisconnectReq(p_mcb->lcid);
      PORT_CloseInd(p_mcb);
      break;
    case kPeerDisc:
      rfc_send_ua(p_mcb, 0);
      if (p_mcb->is_initiator) L2CA_DisconnectReq(p_mcb->lcid);
      PORT_CloseInd(p_mcb);
      break;
    case kSendDisc:
      rfc_timer_start(p_mcb, RFC_DISC_TIMEOUT);
      rfc_send_disc(p_mcb, 0);
      break;
    case kClosed:
      rfc_mx_closed(p_mcb);
      break;
    case kSendUa:
      rfc_send_ua(p_mcb, 0);
      break;
    case kRestartRequired:
      p_mcb->restart_required = true;
      break;
  }
}

}  // namespace

namespace {

// Moves the port on DLCI `from` to DLCI `to`, in the table and in its record.
void rfc_mx_move_port(tRFC_MUX_CB *p_mcb, uint8_t from, uint8_t to) {
  const uint8_t handle = p_mcb->port_inx[from];
  p_mcb->port_inx[to] = handle;
  p_mcb->port_inx[from] = 0;
  if (handle <= MAX_RFC_PORTS) rfc_cb.port.port[handle - 1].dlci = to;
  RFCOMM_TRACE_DEBUG("RFCOMM MX - DLCI:%d -> %d", from, to);
}

}  // namespace

// The acceptor of a multiplexer reaches the peer's servers on odd DLCIs:
// each port waiting on an even DLCI moves to the odd one above it.
extern "C" void rfc_mx_move_ports(tRFC_MUX_CB *p_mcb) {
  for (uint8_t dlci = 0; dlci < RFCOMM_MAX_DLCI; dlci += 2)
    if (p_mcb->port_inx[dlci] != 0) rfc_mx_move_port(p_mcb, dlci, static_cast<uint8_t>(dlci + 1));
}

// The initiator reaches the peer's servers on even DLCIs: a client port
// that took the odd DLCI of the acceptor's role moves to the even one
// below it (when that is free).
extern "C" void rfc_mx_claim_client_ports(tRFC_MUX_CB *p_mcb) {
  for (uint8_t dlci = 3; dlci <= RFCOMM_MAX_DLCI; dlci += 2) {
    const uint8_t handle = p_mcb->port_inx[dlci];
    if (handle == 0 || handle > MAX_RFC_PORTS || rfc_cb.port.port[handle - 1].is_server) continue;
    if (p_mcb->port_inx[dlci - 1] == 0) rfc_mx_move_port(p_mcb, dlci, static_cast<uint8_t>(dlci - 1));
  }
}

extern "C" void rfc_mx_sm_execute(tRFC_MUX_CB *p_mcb, uint16_t event, void *p_data) {
  const int column = rfc_mx_column(event);
  if (p_mcb == nullptr || p_mcb->state >= kStates || column < 0) {
    RFCOMM_TRACE_ERROR("Mx error state %d event %d", p_mcb != nullptr ? p_mcb->state : -1, event);
    return;
  }
  RFCOMM_TRACE_EVENT("RFCOMM MX state:%d event:%d", p_mcb->state, event);
  const Row &row = kMxTable[p_mcb->state][static_cast<size_t>(column)];
  if (row.next != kKeep) p_mcb->state = row.next;
  rfc_mx_execute(p_mcb, row.action, event, p_data);
}

extern "C" void RFCOMM_StartReq(tRFC_MUX_CB *p_mcb) { rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_START_REQ, nullptr); }

extern "C" void RFCOMM_StartRsp(tRFC_MUX_CB *p_mcb, uint16_t result) {
  rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_START_RSP, &result);
}
