// The HID device's two channels to its host: set-up with security in both
// directions, configuration, reception per HIDP message and sending.
#include <cstring>
#include <initializer_list>

#include "btm_int.h"
#include "gki.h"
#include "hidd_int.h"

namespace {

// Runs the device end of a HID link over two L2CAP channels, with all progress kept in
// hd_cb.device.conn. hidd_conn_reg comes first, as it fills the configurations and registers this
// table for both PSMs; a callback therefore finds its channel by looking up the cid. An incoming
// link goes through SECURITY, CONNECTING_INTR and CONFIG to CONNECTED. An outgoing one starts at
// CONNECTING_CTRL and configures the control channel before it opens the interrupt channel. When
// this side closes the link, the interrupt channel goes first. One interrupt report can wait in
// hd_cb.pending_data until the link is open.
const tL2CAP_APP_CBACKS dev_reg_info = {
    hidd_l2cif_connect_ind,    hidd_l2cif_connect_cfm,    nullptr, hidd_l2cif_config_ind,
    hidd_l2cif_config_cfm,     hidd_l2cif_disconnect_ind, hidd_l2cif_disconnect_cfm,
    nullptr,                   hidd_l2cif_data_ind,       hidd_l2cif_cong_ind,
    nullptr,
};

// Security channel of the control channel, both directions.
constexpr uint32_t kSecChanCtrl = 3;
constexpr uint8_t kSecServiceHiddSecCtrl = 51;

// There is a single connection record, so the device serves one host at a time.
tHID_CONN &conn() { return hd_cb.device.conn; }

// Ownership of p_buf passes to the application's callback. With no callback set the buffer is
// freed here, so in neither case may the caller touch it afterwards.
void report(uint8_t event, uint32_t data, BT_HDR *p_buf) {
  if (hd_cb.callback != nullptr) {
    hd_cb.callback(hd_cb.device.addr, event, data, p_buf);
  } else if (p_buf != nullptr) {
    GKI_freebuf(p_buf);
  }
}

// Resetting the pointer makes repeated calls harmless; disconnecting and replacing a held report
// both come through here.
void drop_pending_report() {
  if (hd_cb.pending_data != nullptr) {
    GKI_freebuf(hd_cb.pending_data);
    hd_cb.pending_data = nullptr;
  }
}

// Called after configuration steps on either channel, but acts once per link: all configured flags
// must be set while the state is CONFIG. On an incoming link the control channel may be finished
// in CONNECTING_INTR already, and then nothing happens until the interrupt channel is accepted and
// configured too.
void check_config_done() {
  tHID_CONN &c = conn();
  if ((c.conn_flags & HID_CONN_FLAGS_ALL_CONFIGURED) != HID_CONN_FLAGS_ALL_CONFIGURED ||
      c.conn_state != HID_CONN_STATE_CONFIG) {
    return;
  }
  c.conn_state = HID_CONN_STATE_CONNECTED;
  // Set before the OPEN event, so that a send made from inside the callback is written at once
  // instead of being held.
  hd_cb.device.state = 1;
  report(HID_DHOST_EVT_OPEN, 0, nullptr);
  // Read only after the callback has run, since the callback may itself have disconnected and so
  // dropped the report.
  if (hd_cb.pending_data != nullptr) {
    BT_HDR *p_buf = hd_cb.pending_data;
    // The slot is emptied before the write because the buffer then belongs to L2CAP and
    // drop_pending_report must not free it again.
    hd_cb.pending_data = nullptr;
    L2CA_DataWrite(c.intr_cid, p_buf);
  }
}

void open_intr_channel() {
  tHID_CONN &c = conn();
  c.disc_reason = HID_L2CAP_CONN_FAIL;
  c.intr_cid = L2CA_ConnectReq(HID_PSM_INTERRUPT, hd_cb.device.addr);
  // A cid of 0 means that L2CAP could not start the request, so there will be no confirmation to
  // wait for.
  if (c.intr_cid != 0) {
    c.conn_state = HID_CONN_STATE_CONNECTING_INTR;
    return;
  }
  c.conn_state = HID_CONN_STATE_UNUSED;
  // The control channel is still open at this point, so this moves the state on to DISCONNECTING
  // and asks for that channel to be closed.
  hidd_conn_disconnect();
  HIDD_TRACE_WARNING("%s: could not start L2CAP connection for INTR", __func__);
  report(HID_DHOST_EVT_CLOSE, HID_ERR_L2CAP_FAILED, nullptr);
}

// Ends the check begun in hidd_l2cif_connect_ind and gives the host its final answer: a security
// block on failure, or acceptance followed at once by our configuration request.
void hidd_sec_check_complete(const BD_ADDR, tBT_TRANSPORT, void *, tBTM_RESULT res) {
  tHID_CONN &c = conn();
  if (res != BTM_SUCCESS) {
    HIDD_TRACE_WARNING("%s: connection rejected by security", __func__);
    c.disc_reason = HID_ERR_AUTH_FAILED;
    c.conn_state = HID_CONN_STATE_UNUSED;
    // The response needs the stored address, id and cid, so these are cleared only after it.
    L2CA_ConnectRsp(hd_cb.device.addr, c.ctrl_id, c.ctrl_cid, L2CAP_CONN_SECURITY_BLOCK, 0);
    c.ctrl_cid = 0;
    // A caller refused by security never becomes the plugged host.
    if (!hd_cb.device.in_use) memset(hd_cb.device.addr, 0, BD_ADDR_LEN);
    return;
  }
  // A success that comes after the attempt has left SECURITY, for instance because the peer closed
  // the channel meanwhile, must neither plug a host nor answer the old request.
  if (c.conn_state != HID_CONN_STATE_SECURITY) return;
  hd_cb.device.in_use = true;
  c.disc_reason = 0;
  // On an incoming link the host opens the interrupt channel itself, and hidd_l2cif_connect_ind
  // accepts it in this state only.
  c.conn_state = HID_CONN_STATE_CONNECTING_INTR;
  L2CA_ConnectRsp(hd_cb.device.addr, c.ctrl_id, c.ctrl_cid, L2CAP_CONN_OK, 0);
  L2CA_ConfigReq(c.ctrl_cid, &hd_cb.l2cap_cfg);
}

// The outgoing counterpart: the control channel is already connected, so no connect response is
// due and a failed check has to close the channel instead.
void hidd_sec_check_complete_orig(const BD_ADDR, tBT_TRANSPORT, void *, tBTM_RESULT res) {
  tHID_CONN &c = conn();
  if (c.conn_state != HID_CONN_STATE_SECURITY) {
    HIDD_TRACE_WARNING("%s: invalid state (%02x)", __func__, c.conn_state);
    return;
  }
  if (res != BTM_SUCCESS) {
    HIDD_TRACE_WARNING("%s: security check failed (%02x)", __func__, res);
    // Kept in the connection record, so that the CLOSE event sent once the disconnect is confirmed
    // carries this reason.
    c.disc_reason = HID_ERR_AUTH_FAILED;
    hidd_conn_disconnect();
    return;
  }
  c.disc_reason = 0;
  c.conn_state = HID_CONN_STATE_CONFIG;
  L2CA_ConfigReq(c.ctrl_cid, &hd_cb.l2cap_cfg);
}

// Replies go on the control channel whichever channel asked.
void send_handshake(uint8_t result) {
  hidd_conn_send_data(HID_CHANNEL_CTRL, HID_TRANS_HANDSHAKE, result, 0, 0, nullptr);
}

// DATA of type other always carries its data byte: the answer is that byte.
void send_one_byte(uint8_t value) {
  hidd_conn_send_data(HID_CHANNEL_CTRL, HID_TRANS_DATA, HID_PAR_REP_TYPE_OTHER, value, 0, nullptr);
}

// SET_IDLE: header(1) idle rate(1)
void handle_set_idle(const BT_HDR *p_msg) {
  // Exactly the header and one byte are accepted, which keeps the read of the idle rate inside the
  // message.
  if (p_msg->len != 2) {
    HIDD_TRACE_ERROR("%s: invalid len (%d) set idle request received", __func__, p_msg->len);
    send_handshake(HID_PAR_HANDSHAKE_RSP_ERR_INVALID_PARAM);
    return;
  }
  hd_cb.idle_rate = p_msg->data[p_msg->offset + 1];
  HIDD_TRACE_EVENT("%s: idle_time = %d", __func__, hd_cb.idle_rate);
  // Only rate 0 gets a success handshake. The rate counts units of 4 ms, so a request of 125 is
  // logged as 500 ms and refused.
  if (hd_cb.idle_rate != 0) {
    HIDD_TRACE_ERROR("%s: idle_time of %d ms not supported by HID Device", __func__, hd_cb.idle_rate * 4);
    send_handshake(HID_PAR_HANDSHAKE_RSP_ERR_INVALID_PARAM);
    return;
  }
  send_handshake(HID_PAR_HANDSHAKE_RSP_SUCCESS);
}

}  // namespace

// Both configurations start out equal. hidd_l2cif_config_cfm may later add QoS to the interrupt
// one, while the control one stays as set here.
extern "C" tHID_STATUS hidd_conn_reg(void) {
  for (tL2CAP_CHNL_CFG *p_cfg : {&hd_cb.l2cap_cfg, &hd_cb.l2cap_intr_cfg}) {
    memset(p_cfg, 0, sizeof(*p_cfg));
    p_cfg->mtu_present = true;
    p_cfg->mtu = HID_DEV_MTU_SIZE;
    p_cfg->flush_tout_present = true;
    p_cfg->flush_tout = HID_DEV_FLUSH_TO;
  }
  if (!L2CA_Register(HID_PSM_CONTROL, &dev_reg_info)) {
    HIDD_TRACE_ERROR("HID Control (device) registration failed");
    return HID_ERR_L2CAP_FAILED;
  }
  if (!L2CA_Register(HID_PSM_INTERRUPT, &dev_reg_info)) {
    // Undoes the first registration, so that a failed call leaves neither PSM registered.
    L2CA_Deregister(HID_PSM_CONTROL);
    HIDD_TRACE_ERROR("HID Interrupt (device) registration failed");
    return HID_ERR_L2CAP_FAILED;
  }
  return HID_SUCCESS;
}

extern "C" void hidd_conn_dereg(void) {
  L2CA_Deregister(HID_PSM_CONTROL);
  L2CA_Deregister(HID_PSM_INTERRUPT);
}

// Returns HID_SUCCESS even when L2CAP cannot start the request. That failure reaches the
// application as a CLOSE event, and the state stays UNUSED so that a later call can try again.
extern "C" tHID_STATUS hidd_conn_initiate(void) {
  tHID_CONN &c = conn();
  // Connecting out needs the address of a plugged host, which device.addr holds only while in_use
  // is set.
  if (!hd_cb.device.in_use) {
    HIDD_TRACE_WARNING("%s: no virtual cable established", __func__);
    return HID_ERR_NOT_REGISTERED;
  }
  if (c.conn_state != HID_CONN_STATE_UNUSED) {
    HIDD_TRACE_WARNING("%s: connection already in progress", __func__);
    return HID_ERR_CONN_IN_PROCESS;
  }
  c.disc_reason = HID_L2CAP_CONN_FAIL;
  c.ctrl_cid = 0;
  c.intr_cid = 0;
  // The plain assignment also drops configured and congested flags left over from an earlier link.
  c.conn_flags = HID_CONN_FLAGS_IS_ORIG;
  BTM_SetOutService(hd_cb.device.addr, kSecServiceHiddSecCtrl, kSecChanCtrl);
  c.ctrl_cid = L2CA_ConnectReq(HID_PSM_CONTROL, hd_cb.device.addr);
  if (c.ctrl_cid == 0) {
    HIDD_TRACE_WARNING("%s: could not start L2CAP connection", __func__);
    report(HID_DHOST_EVT_CLOSE, HID_ERR_L2CAP_FAILED, nullptr);
  } else {
    c.conn_state = HID_CONN_STATE_CONNECTING_CTRL;
  }
  return HID_SUCCESS;
}

// Starts an ordered close and returns at once; the final event comes from the disconnect
// callbacks. With no channel open the state just becomes UNUSED and no event is sent.
extern "C" tHID_STATUS hidd_conn_disconnect(void) {
  tHID_CONN &c = conn();
  drop_pending_report();
  if (c.ctrl_cid != 0 || c.intr_cid != 0) {
    c.conn_state = HID_CONN_STATE_DISCONNECTING;
    // A timeout of 0 lets the radio link go down as soon as its last channel has closed.
    L2CA_SetIdleTimeoutByBdAddr(hd_cb.device.addr, 0, BT_TRANSPORT_BR_EDR);
    // Only one channel is asked for here. The control channel must outlive the interrupt channel,
    // so its request is made in hidd_l2cif_disconnect_cfm.
    if (c.intr_cid != 0) {
      L2CA_DisconnectReq(c.intr_cid);
    } else {
      L2CA_DisconnectReq(c.ctrl_cid);
    }
  } else {
    HIDD_TRACE_WARNING("%s: already disconnected", __func__);
    c.conn_state = HID_CONN_STATE_UNUSED;
  }
  return HID_SUCCESS;
}

extern "C" void hidd_l2cif_connect_ind(const BD_ADDR bd_addr, uint16_t cid, uint16_t psm, uint8_t id) {
  tHID_CONN &c = conn();
  // A branch that sets this message ends in the common rejection at the bottom; the branches that
  // return early have dealt with the request themselves.
  const char *refusal = nullptr;
  if (!hd_cb.allow_incoming) {
    refusal = "%s: incoming connections not allowed, rejecting";
  } else if (hd_cb.device.in_use && memcmp(bd_addr, hd_cb.device.addr, BD_ADDR_LEN) != 0) {
    // While a host is plugged only its address may connect. With none plugged any address may ask,
    // and the security check decides.
    refusal = "%s: incoming connections from different device, rejecting";
  } else if (psm == HID_PSM_CONTROL) {
    if (c.conn_state != HID_CONN_STATE_UNUSED) {
      HIDD_TRACE_WARNING("%s: incoming CTRL in invalid state (%d), rejecting", __func__, c.conn_state);
      L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_NO_RESOURCES, 0);
      return;
    }
    // The caller is plugged only once its security check succeeds.
    if (!hd_cb.device.in_use) {
      memcpy(hd_cb.device.addr, bd_addr, BD_ADDR_LEN);
      hd_cb.device.state = 0;
    }
    // State, cid and id are stored before the check is requested, because hidd_sec_check_complete
    // depends on them to answer the host.
    c.conn_state = HID_CONN_STATE_SECURITY;
    c.conn_flags = 0;
    c.ctrl_cid = cid;
    c.ctrl_id = id;
    c.disc_reason = HID_L2CAP_CONN_FAIL;
    if (btm_sec_mx_access_request(bd_addr, HID_PSM_CONTROL, false, BTM_SEC_PROTO_HID, kSecChanCtrl,
                                  hidd_sec_check_complete, nullptr) == BTM_CMD_STARTED) {
      // The check is still running, so the host is told to wait; hidd_sec_check_complete sends the
      // final response.
      L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_PENDING, 0);
    }
    return;
  } else if (psm == HID_PSM_INTERRUPT) {
    if (c.ctrl_cid == 0) {
      refusal = "%s: incoming INTR without CTRL, rejecting";
    } else if (c.conn_state != HID_CONN_STATE_CONNECTING_INTR) {
      HIDD_TRACE_WARNING("%s: incoming INTR in invalid state (%d), rejecting", __func__, c.conn_state);
      L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_NO_RESOURCES, 0);
      return;
    } else {
      // CONNECTING_INTR is reached only after the control channel has passed its security check,
      // so the interrupt channel is accepted without another one.
      c.intr_cid = cid;
      c.conn_state = HID_CONN_STATE_CONFIG;
      L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_OK, 0);
      L2CA_ConfigReq(cid, &hd_cb.l2cap_intr_cfg);
      return;
    }
  } else {
    refusal = "%s: received invalid PSM, rejecting";
  }
  HIDD_TRACE_WARNING(refusal, __func__);
  L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_NO_RESOURCES, 0);
}

extern "C" void hidd_l2cif_connect_cfm(uint16_t cid, uint16_t result) {
  tHID_CONN &c = conn();
  const uint8_t chan = hid_conn_channel_of(&c, cid);
  if (chan == 0) {
    HIDD_TRACE_WARNING("%s: unknown cid", __func__);
    return;
  }
  const bool orig = (c.conn_flags & HID_CONN_FLAGS_IS_ORIG) != 0;
  // A confirmation counts only for the channel being waited for: 1 (control) in CONNECTING_CTRL or
  // 2 (interrupt) in CONNECTING_INTR, and only on a link that this side opened.
  const bool expected = orig && ((chan == 1 && c.conn_state == HID_CONN_STATE_CONNECTING_CTRL) ||
                                 (chan == 2 && c.conn_state == HID_CONN_STATE_CONNECTING_INTR));
  if (!expected) {
    HIDD_TRACE_WARNING("%s: unexpected", __func__);
    return;
  }
  if (result != L2CAP_CONN_OK) {
    HIDD_TRACE_WARNING("%s: connection failed, now disconnect", __func__);
    // The failed cid is forgotten first, so that the disconnect asks only for a channel that
    // exists: the control channel if the interrupt one failed, none if the control one did.
    hid_conn_forget(&c, cid);
    hidd_conn_disconnect();
    report(HID_DHOST_EVT_CLOSE, HID_L2CAP_CONN_FAIL | result, nullptr);
    return;
  }
  if (chan == 1) {
    // Changed before the check is requested, since hidd_sec_check_complete_orig ignores a result
    // that arrives in any other state.
    c.conn_state = HID_CONN_STATE_SECURITY;
    c.disc_reason = HID_L2CAP_CONN_FAIL;
    btm_sec_mx_access_request(hd_cb.device.addr, HID_PSM_CONTROL, true, BTM_SEC_PROTO_HID, kSecChanCtrl,
                              hidd_sec_check_complete_orig, nullptr);
  } else {
    c.conn_state = HID_CONN_STATE_CONFIG;
    L2CA_ConfigReq(cid, &hd_cb.l2cap_intr_cfg);
  }
}

extern "C" void hidd_l2cif_config_ind(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  tHID_CONN &c = conn();
  const uint8_t chan = hid_conn_channel_of(&c, cid);
  if (chan == 0) {
    HIDD_TRACE_WARNING("%s: unknown cid", __func__);
    return;
  }
  hid_conn_take_remote_mtu(&c, chan == 1, p_cfg->mtu_present, p_cfg->mtu, HID_DEV_MTU_SIZE);
  tL2CAP_CHNL_CFG rsp = {};
  rsp.result = L2CAP_CFG_OK;
  // Our QoS is proposed only on the interrupt channel and only if the host named none; otherwise
  // the host's request is accepted as it stands.
  if (chan == 2 && hd_cb.use_in_qos && !p_cfg->qos_present) {
    rsp.qos_present = true;
    rsp.qos = hd_cb.in_qos;
  }
  L2CA_ConfigRsp(cid, &rsp);
  // The last argument is false for the host's request and true for the answer to ours, so each
  // direction is recorded separately. A true result means that the interrupt channel is to be
  // opened next.
  if (hid_conn_mark_configured(&c, chan == 1, false)) {
    open_intr_channel();
    return;
  }
  check_config_done();
}

extern "C" void hidd_l2cif_config_cfm(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  tHID_CONN &c = conn();
  const uint8_t chan = hid_conn_channel_of(&c, cid);
  if (chan == 0) {
    HIDD_TRACE_WARNING("%s: unknown cid", __func__);
    return;
  }
  if (p_cfg->result == L2CAP_CFG_OK) {
    if (hid_conn_mark_configured(&c, chan == 1, true)) {
      open_intr_channel();
      return;
    }
    check_config_done();
    return;
  }
  if (chan == 2) {
    if (p_cfg->result == L2CAP_CFG_UNACCEPTABLE_PARAMS && p_cfg->qos_present) {
      HIDD_TRACE_WARNING("%s: config failed, retry", __func__);
      // The host refused our QoS but sent its own values, which are adopted for the second
      // request. They stay in l2cap_intr_cfg for later links until hidd_conn_reg clears it.
      hd_cb.l2cap_intr_cfg.qos_present = true;
      hd_cb.l2cap_intr_cfg.qos = p_cfg->qos;
      L2CA_ConfigReq(cid, &hd_cb.l2cap_intr_cfg);
      return;
    }
    if (p_cfg->result == L2CAP_CFG_UNKNOWN_OPTIONS) {
      HIDD_TRACE_WARNING("%s: config failed, retry without QoS", __func__);
      // l2cap_cfg has the same MTU and flush timeout but no QoS, so it serves as the plain form of
      // the interrupt request.
      L2CA_ConfigReq(cid, &hd_cb.l2cap_cfg);
      return;
    }
  }
  HIDD_TRACE_WARNING("%s: config failed, disconnecting", __func__);
  hidd_conn_disconnect();
  report(HID_DHOST_EVT_CLOSE, HID_L2CAP_CFG_FAIL | p_cfg->result, nullptr);
}

extern "C" void hidd_l2cif_disconnect_ind(uint16_t cid, bool ack_needed) {
  tHID_CONN &c = conn();
  const uint8_t chan = hid_conn_channel_of(&c, cid);
  if (chan == 0) {
    HIDD_TRACE_WARNING("%s: unknown cid", __func__);
    return;
  }
  if (ack_needed) L2CA_DisconnectRsp(cid);
  c.conn_state = HID_CONN_STATE_DISCONNECTING;
  hid_conn_forget(&c, cid);
  // The first channel to go only changes the state. The application hears of the close once
  // neither cid is left.
  if (c.ctrl_cid == 0 && c.intr_cid == 0) {
    HIDD_TRACE_EVENT("%s: INTR and CTRL disconnected", __func__);
    drop_pending_report();
    hd_cb.device.state = 0;
    c.conn_state = HID_CONN_STATE_UNUSED;
    report(HID_DHOST_EVT_CLOSE, c.disc_reason, nullptr);
  }
}

extern "C" void hidd_l2cif_disconnect_cfm(uint16_t cid, uint16_t) {
  tHID_CONN &c = conn();
  const uint8_t chan = hid_conn_channel_of(&c, cid);
  if (chan == 0) {
    HIDD_TRACE_WARNING("%s: unknown cid", __func__);
    return;
  }
  if (chan == 1) {
    c.ctrl_cid = 0;
  } else {
    c.intr_cid = 0;
    // With the interrupt channel gone the control channel may follow; the final event waits for
    // its confirmation.
    if (c.ctrl_cid != 0) L2CA_DisconnectReq(c.ctrl_cid);
  }
  if (c.ctrl_cid == 0 && c.intr_cid == 0) {
    hd_cb.device.state = 0;
    c.conn_state = HID_CONN_STATE_UNUSED;
    // After an unplug request from the host the application gets VC_UNPLUG in place of CLOSE. The
    // flag is reset so that the next link ends with an ordinary CLOSE.
    if (hd_cb.pending_vc_unplug) {
      hd_cb.pending_vc_unplug = false;
      report(HID_DHOST_EVT_VC_UNPLUG, c.disc_reason, nullptr);
    } else {
      report(HID_DHOST_EVT_CLOSE, c.disc_reason, nullptr);
    }
  }
}

extern "C" void hidd_l2cif_cong_ind(uint16_t cid, bool congested) {
  tHID_CONN &c = conn();
  // Both channels share one flag, so congestion on either makes hidd_conn_send_data refuse packets
  // for both.
  if (hid_conn_channel_of(&c, cid) != 0) hid_conn_set_congested(&c, congested);
}

// An SDU from the host: header(1) payload(n)
extern "C" void hidd_l2cif_data_ind(uint16_t cid, BT_HDR *p_msg) {
  // This function owns p_msg: each path either frees it or passes it on through report.
  tHID_CONN &c = conn();
  const uint8_t chan = hid_conn_channel_of(&c, cid);
  if (chan == 0 || c.conn_state == HID_CONN_STATE_UNUSED) {
    HIDD_TRACE_WARNING("%s: unknown cid", __func__);
    GKI_freebuf(p_msg);
    return;
  }
  if (p_msg->len < 1) {
    HIDD_TRACE_WARNING("%s: empty SDU, dropped", __func__);
    GKI_freebuf(p_msg);
    return;
  }
  // The header holds the type in its high four bits and the parameter in its low four, so 0x70
  // splits into type 7 and parameter 0.
  const uint8_t hdr = p_msg->data[p_msg->offset];
  const uint8_t msg_type = HID_GET_TRANS_FROM_HDR(hdr);
  const uint8_t param = HID_GET_PARAM_FROM_HDR(hdr);

  // DATA on the control channel does not match here; it falls to the default case and is answered
  // as unsupported.
  if (msg_type == HID_TRANS_DATA && chan == 2) {
    // Strips the header, so the application gets the bare report. GET_REPORT and SET_REPORT
    // messages are handed on with their header in place.
    p_msg->offset++;
    p_msg->len--;
    if (p_msg->len == 0) {
      HIDD_TRACE_WARNING("%s: got invalid transaction data on Intrpt channel, ignoring...", __func__);
      GKI_freebuf(p_msg);
      return;
    }
    report(HID_DHOST_EVT_DATA, 0, p_msg);
    return;
  }

  switch (msg_type) {
    case HID_TRANS_CONTROL:
      if (param == HID_PAR_CONTROL_SUSPEND) {
        report(HID_DHOST_EVT_SUSPEND, 0, nullptr);
      } else if (param == HID_PAR_CONTROL_EXIT_SUSPEND) {
        report(HID_DHOST_EVT_EXIT_SUSPEND, 0, nullptr);
      } else if (param == HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG) {
        hidd_conn_disconnect();
        // The disconnect has only been started, so the flag is still in time for the confirmation
        // that picks the final event.
        hd_cb.pending_vc_unplug = true;
      }
      break;
    case HID_TRANS_GET_REPORT:
      report(HID_DHOST_EVT_GET_REPORT, (param & HID_PAR_GET_REP_BUFSIZE_FOLLOWS) ? 1 : 0, p_msg);
      // Returns past the free at the end, because the buffer has been handed on.
      return;
    case HID_TRANS_SET_REPORT:
      report(HID_DHOST_EVT_SET_REPORT, 0, p_msg);
      return;
    case HID_TRANS_GET_PROTOCOL:
      send_one_byte(hd_cb.boot_mode ? HID_PAR_PROTOCOL_BOOT_MODE : HID_PAR_PROTOCOL_REPORT);
      break;
    case HID_TRANS_SET_PROTOCOL:
      // A masked value of 0 selects boot mode. GET_PROTOCOL answers from this field later.
      hd_cb.boot_mode = (param & HID_PAR_PROTOCOL_MASK) == 0;
      report(HID_DHOST_EVT_SET_PROTOCOL, param & HID_PAR_PROTOCOL_MASK, nullptr);
      send_handshake(HID_PAR_HANDSHAKE_RSP_SUCCESS);
      break;
    case HID_TRANS_GET_IDLE:
      send_one_byte(hd_cb.idle_rate);
      break;
    case HID_TRANS_SET_IDLE:
      handle_set_idle(p_msg);
      break;
    default:
      HIDD_TRACE_WARNING("%s: got unsupported msg (%d)", __func__, msg_type);
      send_handshake(HID_PAR_HANDSHAKE_RSP_ERR_UNSUPPORTED_REQ);
      break;
  }
  GKI_freebuf(p_msg);
}

// Packet: header(1) [report id(1)] data(len)
extern "C" tHID_STATUS hidd_conn_send_data(uint8_t channel, uint8_t msg_type, uint8_t param, uint8_t data,
                                           uint16_t len, const uint8_t *p_data) {
  tHID_CONN &c = conn();
  HIDD_TRACE_VERBOSE("%s: channel(%d), msg_type(%d), len(%d)", __func__, channel, msg_type, len);
  if (c.conn_flags & HID_CONN_FLAGS_CONGESTED) return HID_ERR_CONGESTED;
  uint16_t cid;
  bool to_intr = false;
  switch (msg_type) {
    case HID_TRANS_HANDSHAKE:
    case HID_TRANS_CONTROL:
      cid = c.ctrl_cid;
      break;
    case HID_TRANS_DATA:
      // Only DATA can choose its channel; handshake and control messages use the control channel
      // whatever the caller passed.
      to_intr = channel != HID_CHANNEL_CTRL;
      cid = to_intr ? c.intr_cid : c.ctrl_cid;
      break;
    default:
      return HID_ERR_INVALID_PARAM;
  }
  // An id of 0 is normally left out, but with parameter 0 the byte is the answer itself and must
  // be sent even when 0: a GET_IDLE reply for rate 0 still has two bytes.
  const bool with_id = msg_type == HID_TRANS_DATA && (data != 0 || param == 0);
  // Summed in 32 bits so that a large len cannot wrap. With an id, len 8 gives 10, while len 65535
  // gives 65537 and is refused.
  const uint32_t total = 1u + (with_id ? 1u : 0u) + len;
  if (total > UINT16_MAX || (len != 0 && p_data == nullptr)) return HID_ERR_INVALID_PARAM;
  const uint16_t pool_room = GKI_get_pool_bufsize(2);
  // Buffer header, L2CAP offset and packet together must fit into one buffer of pool 2.
  if (static_cast<uint32_t>(BT_HDR_SIZE) + L2CAP_MIN_OFFSET + total > pool_room) return HID_ERR_INVALID_PARAM;
  BT_HDR *p_buf = hid_conn_new_packet(static_cast<uint16_t>(total));
  if (p_buf == nullptr) return HID_ERR_NO_RESOURCES;
  uint8_t *p = p_buf->data + p_buf->offset;
  *p++ = HID_BUILD_HDR(msg_type, param);
  if (with_id) *p++ = data;
  if (len != 0) memcpy(p, p_data, len);
  p_buf->len = static_cast<uint16_t>(total);

  if (hd_cb.device.state) {
    HIDD_TRACE_VERBOSE("%s: report sent", __func__);
    // The buffer belongs to L2CAP from this call on, so it is not freed here even when the write
    // fails.
    return L2CA_DataWrite(cid, p_buf) == L2CAP_DW_FAILED ? HID_ERR_CONGESTED : HID_SUCCESS;
  }
  // Without a link only the newest interrupt report is kept, and HID_SUCCESS then means held, not
  // sent. A connection is started only from UNUSED; during a set-up already under way
  // check_config_done sends the report.
  if (msg_type == HID_TRANS_DATA && to_intr) {
    drop_pending_report();
    hd_cb.pending_data = p_buf;
    if (c.conn_state == HID_CONN_STATE_UNUSED) hidd_conn_initiate();
    return HID_SUCCESS;
  }
  GKI_freebuf(p_buf);
  return HID_ERR_NO_CONNECTION;
}
