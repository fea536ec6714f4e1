// OBEX over L2CAP in enhanced retransmission mode: client and server PSMs,
// channel set-up with its configuration and security check, L2CAP's
// call-backs turned into stack-task messages, whole packets sent as SDUs,
// and received SDUs delivered to the client and server machinery.
#include <string.h>

#include <algorithm>

#include "btm_int.h"
#include "btu.h"
#include "gki.h"
#include "l2c_api.h"
#include "obx_cb.h"
#include "obx_int.h"
#include "port_api.h"

namespace {

constexpr uint16_t kObxL2cDefMtu = L2CAP_DEFAULT_MTU;  // a peer without MTU option
// A received packet's dump shows its opcode and length only: the headers
// behind them may carry an authentication digest or nonce.
constexpr uint8_t kObxL2cHexDump = 3;

// Every channel: ERTM only, user pools 4, FCR pools 3.
const tL2CAP_ERTM_SETUP obx_l2c_fcr_opts_def = {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_CHAN_OPT_ERTM, 4, 4, 3, 3};

// While obx_open_l2c asks L2CAP for a channel: whether L2CAP refused it
// at once, in a connect confirm that came before the channel was mapped.
bool obx_l2c_opening = false;
// obx_open_l2c clears this before each request, so a refusal from an earlier attempt cannot fail a
// new one.
bool obx_l2c_open_refused = false;

// obx_l2c_snd_evt picks the client or server message by this test. The connect indication goes out
// on obx_cb.l2c_ind with OBX_HANDLE_NULL and must reach the server, so that value may not carry a
// bit of the mask.
bool obx_lcb_is_client(const obx_link_cb_t *p_lcb) { return (p_lcb->handle & OBX_CL_HANDLE_MASK) != 0; }

void obx_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
void obx_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result);
void obx_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
void obx_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg);
void obx_l2c_disconnect_ind_cback(uint16_t lcid, bool ack_needed);
void obx_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result);
void obx_l2c_data_ind_cback(uint16_t lcid, BT_HDR *p_buf);
void obx_l2c_congestion_ind_cback(uint16_t lcid, bool is_congested);

// The entries are positional and must follow the order of tL2CAP_APP_CBACKS. A server waits for
// peers and does not connect itself, so its connect confirm slot is null.
const tL2CAP_APP_CBACKS obx_l2c_sr_appl = {obx_l2c_connect_ind_cback,
                                           nullptr,
                                           nullptr,
                                           obx_l2c_config_ind_cback,
                                           obx_l2c_config_cfm_cback,
                                           obx_l2c_disconnect_ind_cback,
                                           obx_l2c_disconnect_cfm_cback,
                                           nullptr,
                                           obx_l2c_data_ind_cback,
                                           obx_l2c_congestion_ind_cback,
                                           nullptr};

// This mirrors the server's table: the connect confirm is filled in and the connect indication is
// null, since a client link begins with obx_open_l2c. The other handlers are shared, because they
// find their link by channel id.
const tL2CAP_APP_CBACKS obx_l2c_cl_appl = {nullptr,
                                           obx_l2c_connect_cfm_cback,
                                           nullptr,
                                           obx_l2c_config_ind_cback,
                                           obx_l2c_config_cfm_cback,
                                           obx_l2c_disconnect_ind_cback,
                                           obx_l2c_disconnect_cfm_cback,
                                           nullptr,
                                           obx_l2c_data_ind_cback,
                                           obx_l2c_congestion_ind_cback,
                                           nullptr};

// Sends our configuration request on the link's channel.
void obx_l2c_send_cfg(obx_link_cb_t *p_lcb) {
  // Zeroing leaves the options not set below, such as QoS and flush timeout, marked as absent from
  // the request.
  tL2CAP_CHNL_CFG cfg = {};
  cfg.mtu_present = true;
  // Both callers' paths clamp rx_mtu to OBX_MIN_MTU..OBX_MAX_MTU before this point.
  // obx_l2c_sdu_len_ok later rejects packets above the same value, so it must not change once it
  // has been offered.
  cfg.mtu = p_lcb->rx_mtu;
  cfg.fcr_present = true;
  cfg.fcr.mode = L2CAP_FCR_ERTM_MODE;
  // These are the ERTM parameters offered to the peer: a window of 20 frames, at most 20
  // transmissions of one frame, and the retransmission and monitor timeouts in milliseconds.
  cfg.fcr.tx_win_sz = 20;
  cfg.fcr.max_transmit = 20;
  cfg.fcr.rtrans_tout = 2000;
  cfg.fcr.mon_tout = 12000;
  cfg.fcr.mps = 0;
  L2CA_ConfigReq(p_lcb->id, &cfg);
}

// The readiness check: with both configurations and security done the
// channel is open and the stack task may send.
void obx_l2c_checks_ch_flags(obx_link_cb_t *p_lcb) {
  OBX_TRACE_DEBUG("obx_l2c_checks_ch_flags ch_flags:0x%x ", p_lcb->ch_flags);
  constexpr uint8_t kAll = OBX_CH_FL_PEER_CFG | OBX_CH_FL_OUR_CFG | OBX_CH_FL_SEC_DONE;
  // The three flags may arrive in any order, and each setter calls here, so the last one opens the
  // channel. A server link starts with OBX_CH_FL_SEC_DONE and needs just the two configurations.
  // The test for OBX_CH_OPEN keeps a repeated call from starting the timer and posting again.
  if ((p_lcb->ch_flags & kAll) != kAll || p_lcb->ch_state == OBX_CH_OPEN) return;
  p_lcb->ch_state = OBX_CH_OPEN;
  obx_start_timer(p_lcb);
  // The zeroed data reads as cong 0. Handling this message therefore clears the congestion that
  // was set when the channel was created, and gives the state machine its flow control event.
  obx_l2c_snd_evt(p_lcb, obx_l2c_evt_data_t{}, OBX_L2C_EVT_CONG);
}

// Whether a received SDU is a whole OBEX packet: its length field equals
// the SDU's length, within 3 and the receive MTU (4 cannot be a packet).
bool obx_l2c_sdu_len_ok(const obx_link_cb_t *p_lcb, const obx_packet_t *p_pkt) {
  // The opcode and the two length bytes must be there before p[1] and p[2] are read.
  if (p_pkt->len < 3) return false;
  const uint8_t *p = p_pkt->data + p_pkt->offset;
  // The length is big-endian and counts the whole packet: bytes 0x01 0x05 give 261, so the SDU
  // must be 261 bytes long.
  const uint16_t pkt_len = static_cast<uint16_t>((p[1] << 8) | p[2]);
  // A length of 4 would leave one byte after the opcode and length, which is too short for an OBEX
  // header with its identifier and a value.
  return pkt_len == p_pkt->len && pkt_len != 4 && pkt_len <= p_lcb->rx_mtu;
}

// The room a received packet's buffer has after its bytes.
uint16_t obx_l2c_room_left(obx_packet_t *p_pkt) {
  // The sums are kept in 32 bits so that offset plus length cannot wrap before the comparison.
  const uint32_t size = GKI_get_buf_size(p_pkt);
  const uint32_t used = BT_HDR_SIZE + p_pkt->offset + p_pkt->len;
  // With a 660-byte buffer and 600 bytes used the result is 60. A buffer that is full gives 0
  // instead of a wrapped difference, and larger rooms are capped at 0xFFFF to fit the 16-bit
  // result.
  return static_cast<uint16_t>(size > used ? std::min<uint32_t>(size - used, 0xFFFF) : 0);
}

void obx_l2c_post(obx_link_cb_t *p_lcb, obx_l2c_evt_data_t data, uint8_t type);

// Queues a received packet behind others; past the queue's limit the peer
// is stopped.
void obx_l2c_hold(obx_link_cb_t *p_lcb, obx_packet_t *p_pkt) {
  GKI_enqueue(&p_lcb->rx_q, p_pkt);
  // The packet that crosses the limit is kept: with a limit of 4, the fifth packet is queued and
  // then the peer is stopped. The stopped flag keeps later packets, which may already be under
  // way, from repeating the call.
  if (p_lcb->rx_q.count > obx_cb.max_rx_qcount && !p_lcb->stopped) {
    p_lcb->stopped = true;
    L2CA_FlowControl(p_lcb->id, false);
  }
}

/* ---- The client's messages ---- */

void obx_cl_l2c_data(obx_client_cb_t *p_cb, obx_packet_t *p_pkt) {
  *obx_rx_hdr(p_pkt) = obx_rx_hdr_t{};
  // An empty SDU has no opcode byte to read, so 0 stands in for it; the length check below then
  // rejects the packet.
  const uint8_t code = p_pkt->len > 0 ? p_pkt->data[p_pkt->offset] : 0;
  const uint8_t sm_evt = obx_verify_response(code, obx_rx_hdr(p_pkt));
  OBX_TRACE_DEBUG("obx_cl_proc_l2c_evt event:0x%x/0x%x state:%d srm:0x%x", code, sm_evt, p_cb->state, p_cb->srm);
  // A bad response is freed and the channel stays up, whereas obx_sr_l2c_data disconnects on a bad
  // request.
  if (sm_evt == OBX_BAD_SM_EVT || !obx_l2c_sdu_len_ok(&p_cb->ll, p_pkt)) {
    OBX_TRACE_ERROR("bad SM event");
    GKI_freebuf(p_pkt);
    return;
  }
  obx_rx_hdr(p_pkt)->pkt_len = p_pkt->len;
  // A packet goes straight to the state machine only when nothing is queued before it and SRM is
  // not on hold. Skipping the queue test would let it overtake earlier packets.
  if (p_cb->ll.rx_q.count == 0 && (p_cb->srm & OBX_SRM_HOLD) == 0) {
    // The packet belongs to obx_cl_proc_pkt from here on and must not be touched afterwards.
    obx_cl_proc_pkt(p_cb, p_pkt);
    return;
  }
  obx_l2c_hold(&p_cb->ll, p_pkt);
  OBX_TRACE_DEBUG("obx_cl_proc_l2c_evt rx_q.count:%d, stopped:%d state:%d", p_cb->ll.rx_q.count, p_cb->ll.stopped,
                  p_cb->state);
}

// One message of a client link; false when the client is gone.
bool obx_cl_l2c_msg(obx_client_cb_t *p_cb, obx_l2c_evt_data_t data, uint8_t type) {
  // The handle is saved first because an event may end the client. If the link's handle has
  // changed afterwards, the caller must stop using the client.
  const obx_handle_t handle = p_cb->ll.handle;
  switch (type) {
    case OBX_L2C_EVT_CLOSE:
      obx_csm_event(p_cb, OBX_CEVT_PORT_CLS, nullptr);
      break;
    case OBX_L2C_EVT_CONG:
      // The new state is stored before the event runs, because obx_l2c_snd_msg refuses to send
      // while cong is set.
      p_cb->ll.cong = data.cong;
      obx_csm_event(p_cb, OBX_CEVT_FCS_SET, nullptr);
      break;
    case OBX_L2C_EVT_DATA:
      obx_cl_l2c_data(p_cb, data.p_pkt);
      break;
    // OBX_L2C_EVT_KICK ends here with nothing to do: it is posted so that the stack task runs the
    // drain that comes before each message.
    default:
      break;
  }
  return p_cb->ll.handle == handle;
}

/* ---- The server's messages ---- */

void obx_sr_l2c_data(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt) {
  obx_link_cb_t *p_lcb = &p_scb->ll;
  OBX_TRACE_DEBUG("obx_sr_proc_l2c_evt len:%d, offset:%d", p_pkt->len, p_pkt->offset);
  obxu_dump_hex(p_pkt->data + p_pkt->offset, "rsp evt", std::min<uint16_t>(p_pkt->len, kObxL2cHexDump));
  *obx_rx_hdr(p_pkt) = obx_rx_hdr_t{};
  const uint8_t code = p_pkt->len > 0 ? p_pkt->data[p_pkt->offset] : 0;
  const uint8_t sm_evt = obx_verify_request(code, obx_rx_hdr(p_pkt));
  if (sm_evt == OBX_BAD_SM_EVT || !obx_l2c_sdu_len_ok(p_lcb, p_pkt)) {
    OBX_TRACE_ERROR("bad opcode:0x%x disconnect now", code);
    GKI_freebuf(p_pkt);
    // The session is not torn down here. The disconnect confirm posts OBX_L2C_EVT_CLOSE, and that
    // message brings the state machine its close event.
    L2CA_DisconnectReq(p_lcb->id);
    return;
  }
  obx_rx_hdr(p_pkt)->pkt_len = p_pkt->len;
  p_pkt->event = obx_sm_evt_to_api_evt(sm_evt);
  // From here layer_specific holds the free room behind the packet's bytes, so it must be computed
  // while offset and len still describe the packet as received.
  p_pkt->layer_specific = obx_l2c_room_left(p_pkt);
  OBX_TRACE_DEBUG("opcode:0x%x event:%d sm_evt:%d", code, p_pkt->event, sm_evt);
  // The same rule as on the client side: direct delivery needs an empty queue and no SRM hold, or
  // packets would change order.
  if (p_lcb->rx_q.count == 0 && (p_scb->srm & OBX_SRM_HOLD) == 0) {
    obx_sr_proc_pkt(p_scb, p_pkt);
    return;
  }
  obx_l2c_hold(p_lcb, p_pkt);
  OBX_TRACE_DEBUG("obx_sr_proc_l2c_evt stopped:%d state:%d rx_q.count:%d, srm:0x%x", p_lcb->stopped, p_scb->state,
                  p_lcb->rx_q.count, p_scb->srm);
}

// One message of a server session's link; false when the session is gone.
bool obx_sr_l2c_msg(obx_server_sess_cb_t *p_scb, obx_l2c_evt_data_t data, uint8_t type) {
  const obx_handle_t handle = p_scb->ll.handle;
  switch (type) {
    case OBX_L2C_EVT_CLOSE:
      obx_ssm_event(p_scb, OBX_SEVT_PORT_CLS, nullptr);
      break;
    case OBX_L2C_EVT_CONG:
      p_scb->ll.cong = data.cong;
      obx_ssm_event(p_scb, OBX_SEVT_FCS_SET, nullptr);
      break;
    case OBX_L2C_EVT_DATA:
      obx_sr_l2c_data(p_scb, data.p_pkt);
      break;
    case OBX_L2C_EVT_NEXT_GET: {
      // The GET is reported from the session's own ssn and with no packet, since this message
      // carries none.
      obx_evt_param_t param = {};
      param.get.ssn = p_scb->ssn;
      obx_sr_report(p_scb, OBX_GET_REQ_EVT, param, nullptr);
      break;
    }
    default:
      break;
  }
  // The saved handle is looked up again instead of being read from the session, so a session that
  // was freed during the event is noticed.
  return obx_sr_get_scb(handle) == p_scb;
}

// What no message could carry, in the order it came: the marks, then the
// data packets. false when the link's owner went away.
template <typename Cb, typename Fn>
bool obx_l2c_drain(Cb *p_cb, Fn msg) {
  obx_link_cb_t *p_lcb = &p_cb->ll;
  // Each round handles a close alone, or else at most one packet, then congestion, then the next
  // GET. With two packets waiting and a congestion mark, the first packet is delivered, then the
  // congestion state, and the second packet in the next round. The condition is read again each
  // time because a handler may leave new work.
  while (p_lcb->pending_evts != 0 || p_lcb->l2c_wait_q.count != 0) {
    const uint32_t marks = p_lcb->pending_evts;
    // The marks are taken and cleared before any handler runs, so a mark set during handling
    // survives for the next round.
    p_lcb->pending_evts = 0;
    if (marks & OBX_L2C_MARK_CLOSE) {
      if (!msg(p_cb, obx_l2c_evt_data_t{}, OBX_L2C_EVT_CLOSE)) return false;
      // The other marks taken in this round are dropped with the close. Packets still waiting are
      // handled in later rounds if the owner is still there.
      continue;
    }
    if (auto *p_pkt = static_cast<obx_packet_t *>(GKI_dequeue(&p_lcb->l2c_wait_q))) {
      obx_l2c_evt_data_t data{};
      data.p_pkt = p_pkt;
      if (!msg(p_cb, data, OBX_L2C_EVT_DATA)) return false;
    }
    if (marks & OBX_L2C_MARK_CONG) {
      obx_l2c_evt_data_t data{};
      data.cong = (marks & OBX_L2C_MARK_CONG_ON) ? 1 : 0;
      if (!msg(p_cb, data, OBX_L2C_EVT_CONG)) return false;
    }
    if (marks & OBX_L2C_MARK_NEXT_GET) {
      if (!msg(p_cb, obx_l2c_evt_data_t{}, OBX_L2C_EVT_NEXT_GET)) return false;
    }
  }
  return true;
}

/* ---- L2CAP's call-backs: only a message is posted ---- */

void obx_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id) {
  obx_l2c_evt_data_t data{};
  // The address is copied into the message because the stack task handles the indication after
  // this call-back has returned.
  memcpy(data.ind.bd_addr, bd_addr, BD_ADDR_LEN);
  data.ind.lcid = lcid;
  data.ind.psm = psm;
  data.ind.id = id;
  // No session has been chosen yet, so a placeholder link carries the message; obx_sr_l2c_conn_ind
  // picks the session by PSM.
  obx_cb.l2c_ind.handle = OBX_HANDLE_NULL;
  if (!obx_l2c_snd_evt(&obx_cb.l2c_ind, data, OBX_L2C_EVT_CONN_IND)) {
    // The peer's request cannot wait for a message: it is refused now.
    L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0, &obx_l2c_fcr_opts_def);
  }
}

void obx_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  obx_link_cb_t *p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr) {
    // obx_open_l2c maps the channel id after its request returns, so a refusal from inside the
    // request finds no link and is passed back through this flag.
    if (obx_l2c_opening && result != L2CAP_CONN_OK) obx_l2c_open_refused = true;
    return;
  }
  OBX_TRACE_EVENT("obx_l2c_connect_cfm_cback ch_state:%d", p_lcb->ch_state);
  // A repeated or late confirm finds the link in another state and is ignored, so security and
  // configuration are not started twice.
  if (p_lcb->ch_state != OBX_CH_CONN_WAIT) return;
  if (result != L2CAP_CONN_OK) {
    // This failure comes after obx_open_l2c has reported success, so the client learns of it
    // through a close message.
    obx_l2c_post(p_lcb, obx_l2c_evt_data_t{}, OBX_L2C_EVT_CLOSE);
    return;
  }
  obx_client_cb_t *p_cb = obx_lcb_2_clcb(p_lcb);
  if (p_cb == nullptr) return;
  // The state changes before the security request, because its answer may come before that call
  // returns.
  p_lcb->ch_state = OBX_CH_CFG;
  btm_sec_mx_access_request(p_cb->peer_addr, p_cb->psm, true, 0, 0, obx_l2c_sec_check_complete, p_lcb);
  // A check refused at once has disconnected the channel.
  if (p_lcb->ch_state == OBX_CH_IDLE) return;
  // Configuration does not wait for the security answer; obx_l2c_checks_ch_flags brings the two
  // together.
  obx_l2c_send_cfg(p_lcb);
}

void obx_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  obx_link_cb_t *p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr || p_cfg == nullptr) return;
  p_cfg->qos_present = false;
  p_cfg->flush_tout_present = false;
  // The peer's MTU limits what we send. A value within OBX_MAX_MTU becomes tx_mtu as it is, and
  // the option is left out of the response. A larger one is cut to OBX_MAX_MTU in both tx_mtu and
  // the response.
  if (p_cfg->mtu_present) {
    p_lcb->tx_mtu = p_cfg->mtu;
    if (p_cfg->mtu > OBX_MAX_MTU) {
      p_cfg->mtu = OBX_MAX_MTU;
      p_lcb->tx_mtu = OBX_MAX_MTU;
    } else {
      p_cfg->mtu_present = false;
    }
  } else {
    p_lcb->tx_mtu = kObxL2cDefMtu;
  }
  OBX_TRACE_DEBUG("obx_l2c_config_ind_cback tx_mtu:%d use:%d", p_lcb->tx_mtu, OBX_MAX_MTU);
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(lcid, p_cfg);
  // The flag is set once, so a repeated configuration request updates tx_mtu but does not run the
  // readiness check again.
  if (p_cfg->result == L2CAP_CFG_OK && (p_lcb->ch_flags & OBX_CH_FL_PEER_CFG) == 0) {
    p_lcb->ch_flags |= OBX_CH_FL_PEER_CFG;
    obx_l2c_checks_ch_flags(p_lcb);
  }
}

void obx_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
  obx_link_cb_t *p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr || p_cfg == nullptr || p_lcb->ch_state != OBX_CH_CFG) return;
  // Our request is not renegotiated: any result other than OK ends the channel, and the disconnect
  // confirm then posts the close.
  if (p_cfg->result != L2CAP_CFG_OK) {
    L2CA_DisconnectReq(lcid);
    return;
  }
  p_lcb->ch_flags |= OBX_CH_FL_OUR_CFG;
  obx_l2c_checks_ch_flags(p_lcb);
}

void obx_l2c_disconnect_ind_cback(uint16_t lcid, bool ack_needed) {
  obx_link_cb_t *p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr) return;
  // The peer is answered at once, without waiting for the stack task to handle the close.
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  obx_l2c_post(p_lcb, obx_l2c_evt_data_t{}, OBX_L2C_EVT_CLOSE);
}

void obx_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t /*result*/) {
  obx_link_cb_t *p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr) return;
  // A disconnect we asked for ends with the same close message as one from the peer, so the state
  // machines have a single path for both.
  obx_l2c_post(p_lcb, obx_l2c_evt_data_t{}, OBX_L2C_EVT_CLOSE);
}

void obx_l2c_data_ind_cback(uint16_t lcid, BT_HDR *p_buf) {
  obx_link_cb_t *p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr) {
    // The call-back owns the buffer, so a packet for an unmapped channel has to be freed here.
    GKI_freebuf(p_buf);
    return;
  }
  OBX_TRACE_DEBUG("obx_l2c_data_ind_cback 0x%x, len:%d, offset:%d", lcid, p_buf->len, p_buf->offset);
  obxu_dump_hex(p_buf->data + p_buf->offset, "rsp cback", std::min<uint16_t>(p_buf->len, kObxL2cHexDump));
  obx_l2c_evt_data_t data{};
  data.p_pkt = p_buf;
  obx_l2c_post(p_lcb, data, OBX_L2C_EVT_DATA);
}

void obx_l2c_congestion_ind_cback(uint16_t lcid, bool is_congested) {
  obx_link_cb_t *p_lcb = obx_lcid_2lcb(lcid);
  if (p_lcb == nullptr) return;
  OBX_TRACE_DEBUG("obx_l2c_congestion_ind_cback lcid:%d, is_congested:%d", lcid, is_congested);
  obx_l2c_evt_data_t data{};
  data.cong = is_congested ? 1 : 0;
  obx_l2c_post(p_lcb, data, OBX_L2C_EVT_CONG);
}

// Posts the message; what cannot be posted waits in the link: data in its
// own queue, anything else as a mark.
void obx_l2c_post(obx_link_cb_t *p_lcb, obx_l2c_evt_data_t data, uint8_t type) {
  // Data behind waiting data waits too, so that order holds.
  if (type == OBX_L2C_EVT_DATA && p_lcb->l2c_wait_q.count != 0) {
    GKI_enqueue(&p_lcb->l2c_wait_q, data.p_pkt);
    // The packet now belongs to the wait queue. The message must not carry the pointer too, or the
    // packet would have two owners.
    data = obx_l2c_evt_data_t{};
    type = OBX_L2C_EVT_KICK;
  }
  if (obx_l2c_snd_evt(p_lcb, data, type)) return;
  OBX_TRACE_ERROR("obx_l2c_snd_evt: no buffer; event %d waits in the link", type);
  switch (type) {
    case OBX_L2C_EVT_DATA:
      GKI_enqueue(&p_lcb->l2c_wait_q, data.p_pkt);
      break;
    case OBX_L2C_EVT_CLOSE:
      p_lcb->pending_evts |= OBX_L2C_MARK_CLOSE;
      break;
    case OBX_L2C_EVT_CONG:
      // Only the newest congestion state is kept: on followed by off leaves OBX_L2C_MARK_CONG
      // without OBX_L2C_MARK_CONG_ON, which the drain delivers as cong 0.
      p_lcb->pending_evts = (p_lcb->pending_evts & ~OBX_L2C_MARK_CONG_ON) | OBX_L2C_MARK_CONG |
                            (data.cong ? OBX_L2C_MARK_CONG_ON : 0);
      break;
    case OBX_L2C_EVT_NEXT_GET:
      p_lcb->pending_evts |= OBX_L2C_MARK_NEXT_GET;
      break;
    // A kick that could not be posted needs no mark, since its packet is already in the wait queue
    // and the next drain finds it.
    default:
      break;
  }
}

}  // namespace

/* ---- Registration and channels ---- */

extern "C" uint16_t obx_register_l2c(obx_client_cb_t * /*p_cb*/, uint16_t psm) {
  // The result is 0 when L2CAP refuses the registration; obx_open_l2c in turn rejects a PSM of 0.
  return L2CA_Register(psm, &obx_l2c_cl_appl);
}

extern "C" obx_status_t obx_l2c_sr_register(obx_server_cb_t *p_srv) {
  return L2CA_Register(p_srv->psm, &obx_l2c_sr_appl) != 0 ? OBX_STATUS_OK : OBX_STATUS_NO_RESOURCES;
}

extern "C" obx_status_t obx_open_l2c(obx_client_cb_t *p_cb, const BD_ADDR bd_addr) {
  obx_link_cb_t *p_lcb = &p_cb->ll;
  OBX_TRACE_DEBUG("obx_open_l2c rxmtu:%d, cbmtu:%d", p_lcb->rx_mtu, OBX_MAX_MTU);
  // Buffers left on the link from earlier use are released before it gets a new channel.
  obx_free_buf(p_lcb);
  p_lcb->rx_mtu = std::clamp<uint16_t>(p_lcb->rx_mtu, OBX_MIN_MTU, OBX_MAX_MTU);
  if (p_cb->psm == 0) return OBX_STATUS_NO_RESOURCES;
  // The address is stored before the request because obx_l2c_connect_cfm_cback needs it for the
  // security check.
  memcpy(p_cb->peer_addr, bd_addr, BD_ADDR_LEN);
  obx_l2c_opening = true;
  obx_l2c_open_refused = false;
  const uint16_t lcid = L2CA_ErtmConnectReq(p_cb->psm, bd_addr, &obx_l2c_fcr_opts_def);
  obx_l2c_opening = false;
  // Refused inside the request (L2CAP has released the channel): no
  // confirm is coming.
  if (lcid == 0 || obx_l2c_open_refused) return OBX_STATUS_NO_RESOURCES;
  if (!obx_map_lcid(lcid, p_lcb->handle)) {
    OBX_TRACE_ERROR("obx_open_l2c: channel id 0x%x out of range", lcid);
    // Without a mapping no call-back could find this link, so the channel is given up.
    L2CA_DisconnectReq(lcid);
    return OBX_STATUS_NO_RESOURCES;
  }
  p_lcb->id = lcid;
  p_lcb->ch_flags = 0;
  p_lcb->ch_state = OBX_CH_CONN_WAIT;
  // Sending is blocked until the channel opens; the message from obx_l2c_checks_ch_flags lifts
  // this.
  p_lcb->cong = 1;
  // The link carries its transport's send and close functions, so its users need not know whether
  // it runs over L2CAP.
  p_lcb->p_send_fn = obx_l2c_snd_msg;
  p_lcb->p_close_fn = obx_close_l2c;
  OBX_TRACE_DEBUG("obx_open_l2c rxmtu:%d, lcid:%d, l2c.handle:0x%x", p_lcb->rx_mtu, lcid, p_lcb->handle);
  return OBX_STATUS_OK;
}

extern "C" void obx_close_l2c(uint16_t lcid) { L2CA_DisconnectReq(lcid); }

extern "C" void obx_l2c_sec_check_complete(const BD_ADDR /*bd_addr*/, tBT_TRANSPORT /*transport*/, void *p_ref_data,
                                           tBTM_RESULT status) {
  auto *p_lcb = static_cast<obx_link_cb_t *>(p_ref_data);
  // The link may have been freed or reused: only a client link still
  // setting up its channel takes the answer.
  obx_client_cb_t *p_cb = p_lcb != nullptr ? obx_lcb_2_clcb(p_lcb) : nullptr;
  if (p_cb == nullptr) return;
  OBX_TRACE_DEBUG("obx_l2c_sec_check_complete ch_state:%d, ch_flags:0x%x, status:%d", p_lcb->ch_state,
                  p_lcb->ch_flags, status);
  // An idle link has no set-up left to finish, so a late answer must not set a flag or disconnect.
  if (p_lcb->ch_state == OBX_CH_IDLE) return;
  if (status != BTM_SUCCESS) {
    L2CA_DisconnectReq(p_lcb->id);
    return;
  }
  p_lcb->ch_flags |= OBX_CH_FL_SEC_DONE;
  obx_l2c_checks_ch_flags(p_lcb);
}

extern "C" bool obx_l2c_snd_msg(obx_link_cb_t *p_lcb) {
  // False means that the packet stays in p_txmsg for a later try. With nothing to send the result
  // is true.
  if (p_lcb->cong) return false;
  obx_packet_t *p_pkt = p_lcb->p_txmsg;
  if (p_pkt == nullptr) return true;
  OBX_TRACE_DEBUG("obx_l2c_snd_msg len:%d, offset:0x%x", p_pkt->len, p_pkt->offset);
  obx_stop_timer(&p_lcb->tle);
  // The buffer passes to L2CAP with the write, so the link drops its pointer first.
  p_lcb->p_txmsg = nullptr;
  if (L2CA_DataWrite(p_lcb->id, p_pkt) == L2CAP_DW_CONGESTED) {
    OBX_TRACE_DEBUG("obx_l2c_snd_msg congested");
    // A congested result means that L2CAP took this packet but wants no more yet. Sending stays
    // blocked until the congestion call-back reports otherwise.
    p_lcb->cong = 1;
  }
  obx_start_timer(p_lcb);
  return true;
}

extern "C" bool obx_l2c_snd_evt(obx_link_cb_t *p_lcb, obx_l2c_evt_data_t data, uint8_t type) {
  if (p_lcb == nullptr) return true;
  auto *p_msg =
      static_cast<BT_HDR *>(GKI_getbuf_debug(BT_HDR_SIZE + sizeof(obx_l2c_evt_msg_t), "obx_l2c_snd_evt", __LINE__));
  // False leaves everything in data with the caller, which must keep or free any packet;
  // obx_l2c_post keeps it in the wait queue.
  if (p_msg == nullptr) return false;
  p_msg->event = obx_lcb_is_client(p_lcb) ? BT_EVT_TO_OBX_CL_L2C_MSG : BT_EVT_TO_OBX_SR_L2C_MSG;
  p_msg->len = sizeof(obx_l2c_evt_msg_t);
  p_msg->offset = 0;
  p_msg->layer_specific = 0;
  obx_l2c_evt_msg_t evt = {p_lcb, data, type};
  // The payload is copied in right after the header and copied out again by the receiver, so
  // neither side depends on its alignment.
  memcpy(p_msg + 1, &evt, sizeof(evt));
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
  return true;
}

/* ---- The stack task's side ---- */

extern "C" void obx_cl_proc_l2c_evt(void *p_evt) {
  obx_l2c_evt_msg_t evt;
  memcpy(&evt, p_evt, sizeof(evt));
  // The client may have gone between posting and handling, so the link is looked up again. A
  // packet in the message then has no other owner and is freed here.
  obx_client_cb_t *p_cb = evt.p_lcb != nullptr ? obx_lcb_2_clcb(evt.p_lcb) : nullptr;
  if (p_cb == nullptr) {
    if (evt.type == OBX_L2C_EVT_DATA) GKI_freebuf(evt.data.p_pkt);
    return;
  }
  // Work waiting in the link is handled before this message. If that ends the client, the message
  // is dropped and its packet freed.
  if (!obx_l2c_drain(p_cb, obx_cl_l2c_msg)) {
    if (evt.type == OBX_L2C_EVT_DATA) GKI_freebuf(evt.data.p_pkt);
    return;
  }
  obx_cl_l2c_msg(p_cb, evt.data, evt.type);
}

// This is more than a lookup: when no session is free it takes one from RFCOMM, so it should be
// called only for a channel that is about to use the session.
extern "C" obx_server_sess_cb_t *obx_sr_scb_by_psm(uint16_t psm) {
  for (obx_server_cb_t &srv : obx_cb.servers) {
    if (srv.psm != psm || !obx_l2c_psm_valid(psm)) continue;
    obx_server_sess_cb_t *p_listener = nullptr;
    for (uint8_t j = 0; j < srv.num_sess && j < OBX_MAX_SR_SESSION; ++j) {
      // Entries are session numbers counted from 1, and 0 means none: an entry of 3 refers to
      // sr_sess[2].
      if (srv.sess[j] == 0) continue;
      obx_server_sess_cb_t *p_scb = &obx_cb.sr_sess[srv.sess[j] - 1];
      if (p_scb->ll.id == 0) return p_scb;
      // The first idle RFCOMM listener is only remembered, since a later session without any
      // channel is preferred.
      if (p_listener == nullptr && obx_link_is_rfc(&p_scb->ll) && p_scb->state == OBX_SS_NOT_CONN) p_listener = p_scb;
    }
    if (p_listener == nullptr) return nullptr;
    // The idle RFCOMM listener gives its session to the channel.
    const uint16_t port_handle = p_listener->ll.id;
    RFCOMM_RemoveServer(port_handle);
    // With the mapping gone, the old port handle no longer leads to the session that L2CAP is
    // about to use.
    obx_map_port_handle(port_handle, OBX_HANDLE_NULL);
    obx_sr_free_scb(p_listener);
    p_listener->ll.id = 0;
    return p_listener;
  }
  return nullptr;
}

namespace {

void obx_sr_l2c_conn_ind(const obx_l2c_evt_data_t &data) {
  const auto &ind = data.ind;
  obx_server_sess_cb_t *p_scb = obx_sr_scb_by_psm(ind.psm);
  // The channel id is mapped before the connection is accepted, so L2CAP's later call-backs can
  // find the link.
  if (p_scb == nullptr || !obx_map_lcid(ind.lcid, p_scb->ll.handle)) {
    L2CA_ErtmConnectRsp(ind.bd_addr, ind.id, ind.lcid, L2CAP_CONN_NO_RESOURCES, 0, &obx_l2c_fcr_opts_def);
    return;
  }
  obx_link_cb_t *p_lcb = &p_scb->ll;
  memcpy(p_scb->peer_addr, ind.bd_addr, BD_ADDR_LEN);
  memcpy(p_scb->param.conn.peer_addr, ind.bd_addr, BD_ADDR_LEN);
  p_lcb->p_send_fn = obx_l2c_snd_msg;
  p_lcb->p_close_fn = obx_close_l2c;
  p_lcb->rx_mtu = std::clamp<uint16_t>(p_lcb->rx_mtu, OBX_MIN_MTU, OBX_MAX_MTU);
  L2CA_ErtmConnectRsp(ind.bd_addr, ind.id, ind.lcid, L2CAP_CONN_OK, 0, &obx_l2c_fcr_opts_def);
  p_lcb->id = ind.lcid;
  OBX_TRACE_DEBUG("l2c_map[%d]=0x%x", ind.lcid - OBX_FIRST_LCID, p_lcb->handle);
  p_lcb->ch_state = OBX_CH_CFG;
  // No security request is made on this path, so the flag is set in advance; without it the
  // readiness check could not be met.
  p_lcb->ch_flags = OBX_CH_FL_SEC_DONE;
  p_lcb->cong = 1;
  if (p_scb->state == OBX_SS_NULL) p_scb->state = OBX_SS_NOT_CONN;
  p_scb->cur_op = 0x7F;
  obx_l2c_send_cfg(p_lcb);
}

}  // namespace

extern "C" void obx_sr_proc_l2c_evt(void *p_evt) {
  obx_l2c_evt_msg_t evt;
  memcpy(&evt, p_evt, sizeof(evt));
  // This comes before the link lookup because a connect indication carries the placeholder link,
  // which belongs to no session.
  if (evt.type == OBX_L2C_EVT_CONN_IND) {
    obx_sr_l2c_conn_ind(evt.data);
    return;
  }
  obx_server_sess_cb_t *p_scb = evt.p_lcb != nullptr ? obx_lcb_2_sr_sess_cb(evt.p_lcb) : nullptr;
  // The session may have ended or moved to RFCOMM since the message was posted, and an L2CAP
  // message must not act on it then.
  if (p_scb == nullptr || obx_link_is_rfc(&p_scb->ll)) {
    if (evt.type == OBX_L2C_EVT_DATA) GKI_freebuf(evt.data.p_pkt);
    return;
  }
  if (!obx_l2c_drain(p_scb, obx_sr_l2c_msg)) {
    if (evt.type == OBX_L2C_EVT_DATA) GKI_freebuf(evt.data.p_pkt);
    return;
  }
  obx_sr_l2c_msg(p_scb, evt.data, evt.type);
}

// This runs the link's waiting work without a message. On false the client is gone and the caller
// must not use p_cb again.
extern "C" bool obx_l2c_cl_drain(obx_client_cb_t *p_cb) { return obx_l2c_drain(p_cb, obx_cl_l2c_msg); }

// The server's counterpart follows the same rule: false means that p_scb no longer belongs to the
// session it was called for.
extern "C" bool obx_l2c_sr_drain(obx_server_sess_cb_t *p_scb) { return obx_l2c_drain(p_scb, obx_sr_l2c_msg); }
