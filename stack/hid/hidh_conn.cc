// The HID host's channels to each device: set-up with security, repaging,
// configuration, reception per HIDP message and segmented sending.
#include <cstring>

#include "btm_int.h"
#include "btu.h"
#include "gki.h"
#include "hidh_int.h"

namespace {

// Carries a HID connection from set-up to close as a state machine in each slot of hh_cb.devices,
// driven by L2CAP callbacks, security results and a repage timer. The control channel comes first,
// then its security check; the interrupt channel follows, opened by whichever side started the
// connection. Once both are configured the application gets an OPEN event. Closing runs the other
// way, interrupt before control. Callbacks find their slot by channel ID, and hidh_conn_reg must
// have registered this table before any of them can arrive.
const tL2CAP_APP_CBACKS hst_reg_info = {
    hidh_l2cif_connect_ind,    hidh_l2cif_connect_cfm,    nullptr, hidh_l2cif_config_ind,
    hidh_l2cif_config_cfm,     hidh_l2cif_disconnect_ind, hidh_l2cif_disconnect_cfm,
    nullptr,                   hidh_l2cif_data_ind,       hidh_l2cif_cong_ind,
    nullptr,
};

constexpr uint8_t kSecServiceHidhSecCtrl = 32;
constexpr uint8_t kSecServiceHidhNoSecCtrl = 33;

// The security service and channel of a device's control channel.
uint8_t sec_service(const tHID_HOST_DEV_CTB &dev) {
  return (dev.attr_mask & HID_SEC_REQUIRED) ? kSecServiceHidhSecCtrl : kSecServiceHidhNoSecCtrl;
}
// The same number goes to BTM_SetOutService and to btm_sec_mx_access_request, so both refer to one
// channel for a given attr_mask.
uint32_t sec_chan(const tHID_HOST_DEV_CTB &dev) { return (dev.attr_mask & HID_SEC_REQUIRED) ? 1 : 2; }

// The device slot holding channel `cid`, or -1.
int find_conn_by_cid(uint16_t cid) {
  // An absent channel is stored as 0 in ctrl_cid and intr_cid, so 0 must not be looked up as if it
  // were a real ID.
  if (cid == 0) return -1;
  for (int i = 0; i < HID_HOST_MAX_DEVICES; i++) {
    const tHID_HOST_DEV_CTB &dev = hh_cb.devices[i];
    // Slots in the unused state are skipped. After start_repage, late callbacks for the old
    // channel therefore find no slot and cannot disturb the next attempt.
    if (dev.in_use && dev.conn.conn_state != HID_CONN_STATE_UNUSED && hid_conn_channel_of(&dev.conn, cid) != 0) {
      return i;
    }
  }
  return -1;
}

// Takes over p_buf: it goes to the application's callback, or is freed here when none is set.
// Callers must not touch or free it afterwards.
void report(uint8_t dhandle, uint8_t event, uint32_t data, BT_HDR *p_buf) {
  if (hh_cb.callback != nullptr) {
    hh_cb.callback(dhandle, hh_cb.devices[dhandle].addr, event, data, p_buf);
  } else if (p_buf != nullptr) {
    GKI_freebuf(p_buf);
  }
}

// Only these results may lead to a repage; any other failure closes the connection at once.
bool repage_result(uint16_t result) { return result == 4 || result == 8 || result == 31; }

// A failed connection that a repage may still mend: back to state 0, the
// next try in 2 seconds.
bool start_repage(uint8_t dhandle) {
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  // On refusal nothing has been changed, so the caller can still disconnect and report. The count
  // rises at each timer expiry and returns to 0 on a completed connection. With a limit of 3,
  // counts 0 to 3 start another try and 4 is refused.
  if (dev.conn_tries > HID_HOST_MAX_CONN_RETRY) return false;
  dev.conn.conn_state = HID_CONN_STATE_UNUSED;
  // Callers that still have an open channel must save its ID before calling, because both IDs are
  // wiped here and nothing is closed.
  dev.conn.ctrl_cid = 0;
  dev.conn.intr_cid = 0;
  dev.conn.timer_entry.param = dhandle;
  btu_start_timer(&dev.conn.timer_entry, BTU_TTYPE_HID_HOST_REPAGE_TO, HID_HOST_REPAGE_WIN);
  return true;
}

// Called after each configuration step in either direction, since any of them may be the last. The
// state test keeps a later reconfiguration from reporting OPEN twice, as the state is then already
// connected.
void check_config_done(uint8_t dhandle) {
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  if ((c.conn_flags & HID_CONN_FLAGS_ALL_CONFIGURED) != HID_CONN_FLAGS_ALL_CONFIGURED ||
      c.conn_state != HID_CONN_STATE_CONFIG) {
    return;
  }
  c.conn_state = HID_CONN_STATE_CONNECTED;
  dev.state = HID_DEV_CONNECTED;
  c.disc_reason = 0;
  dev.conn_tries = 0;
  report(dhandle, HID_HDEV_EVT_OPEN, 0, nullptr);
}

void open_intr_channel(uint8_t dhandle) {
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  c.intr_cid = L2CA_ConnectReq(HID_PSM_INTERRUPT, dev.addr);
  if (c.intr_cid == 0) {
    HIDH_TRACE_WARNING("HID-Host INTR Originate failed");
    // Kept in the slot because the control channel closes later, and hidh_l2cif_disconnect_cfm
    // reports the reason it finds here.
    c.disc_reason = HID_L2CAP_REQ_FAIL;
    hidh_conn_disconnect(dhandle);
    report(dhandle, HID_HDEV_EVT_CLOSE, HID_L2CAP_REQ_FAIL, nullptr);
    return;
  }
  c.conn_state = HID_CONN_STATE_CONNECTING_INTR;
}

// Security result for a connection the device started. p_ref_data is the slot number itself, not a
// pointer to anything.
void hidh_sec_check_complete_term(const BD_ADDR, tBT_TRANSPORT, void *p_ref_data, tBTM_RESULT res) {
  const uint8_t dhandle = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p_ref_data));
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  // A result that comes after the connection has moved on is dropped.
  if (c.conn_state != HID_CONN_STATE_SECURITY) return;
  if (res == BTM_SUCCESS) {
    // A passed check makes the slot permanent; until then a refusal would free it again.
    dev.added_by_peer = false;
    c.disc_reason = 0;
    // On the accepting side this state means waiting for the device to open the interrupt channel;
    // hidh_l2cif_connect_ind accepts that channel in no other state.
    c.conn_state = HID_CONN_STATE_CONNECTING_INTR;
    L2CA_ConnectRsp(dev.addr, c.ctrl_id, c.ctrl_cid, L2CAP_CONN_OK, 0);
    L2CA_ConfigReq(c.ctrl_cid, &hh_cb.l2cap_cfg);
    return;
  }
  c.disc_reason = HID_ERR_AUTH_FAILED;
  c.conn_state = HID_CONN_STATE_UNUSED;
  L2CA_ConnectRsp(dev.addr, c.ctrl_id, c.ctrl_cid, L2CAP_CONN_SECURITY_BLOCK, 0);
  c.ctrl_cid = 0;
  if (dev.added_by_peer) hidh_free_dev(dhandle);
}

// Security result for a connection this host started. The control channel is already open here, so
// success goes straight to configuring it and failure has to close it.
void hidh_sec_check_complete_orig(const BD_ADDR, tBT_TRANSPORT, void *p_ref_data, tBTM_RESULT res) {
  const uint8_t dhandle = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p_ref_data));
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  if (c.conn_state != HID_CONN_STATE_SECURITY) return;
  if (res == BTM_SUCCESS) {
    c.disc_reason = 0;
    c.conn_state = HID_CONN_STATE_CONFIG;
    L2CA_ConfigReq(c.ctrl_cid, &hh_cb.l2cap_cfg);
    return;
  }
  HIDH_TRACE_WARNING("HID-Host security check failed (%d)", res);
  if (res == 8) {
    // Saved first because start_repage clears ctrl_cid. The confirmation of this disconnect then
    // matches no slot, so it brings no CLOSE event while the repage is pending.
    const uint16_t cid = c.ctrl_cid;
    if (start_repage(dhandle)) {
      L2CA_DisconnectReq(cid);
      return;
    }
  }
  c.disc_reason = HID_ERR_AUTH_FAILED;
  hidh_conn_disconnect(dhandle);
}

// The receive table of the host: which event a message type gives.
// DATA and DATC carry the report type; their buffer goes to the callee.
void deliver(uint8_t dhandle, bool on_intr, uint8_t msg_type, uint8_t param, BT_HDR *p_msg) {
  switch (msg_type) {
    case HID_TRANS_HANDSHAKE:
      report(dhandle, HID_HDEV_EVT_HANDSHAKE, param, nullptr);
      break;
    case HID_TRANS_CONTROL:
      // Other control operations are ignored and only their buffer is freed.
      if (param == HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG) {
        hidh_conn_disconnect(dhandle);
        report(dhandle, HID_HDEV_EVT_VC_UNPLUG, 0, nullptr);
      }
      break;
    case HID_TRANS_DATA:
    case HID_TRANS_DATAC: {
      const bool datc = msg_type == HID_TRANS_DATAC;
      // The channel a report came in on, not its header, decides between the INTR and CTRL events.
      const uint8_t event = on_intr ? (datc ? HID_HDEV_EVT_INTR_DATC : HID_HDEV_EVT_INTR_DATA)
                                    : (datc ? HID_HDEV_EVT_CTRL_DATC : HID_HDEV_EVT_CTRL_DATA);
      report(dhandle, event, param & HID_PAR_REP_TYPE_MASK, p_msg);
      // Returns before the free at the end, because report has already passed on or freed the
      // buffer.
      return;
    }
    default:  // 2-9 (requests only a host sends) and 12-15 (reserved)
      break;
  }
  GKI_freebuf(p_msg);
}

}  // namespace

extern "C" tHID_STATUS hidh_conn_reg(void) {
  memset(&hh_cb.l2cap_cfg, 0, sizeof(hh_cb.l2cap_cfg));
  hh_cb.l2cap_cfg.mtu_present = true;
  hh_cb.l2cap_cfg.mtu = HID_HOST_MTU;
  hh_cb.l2cap_cfg.flush_tout_present = true;
  hh_cb.l2cap_cfg.flush_tout = HID_HOST_FLUSH_TO;
  if (!L2CA_Register(HID_PSM_CONTROL, &hst_reg_info)) {
    HIDH_TRACE_ERROR("HID-Host Control Registration failed");
    return HID_ERR_L2CAP_FAILED;
  }
  if (!L2CA_Register(HID_PSM_INTERRUPT, &hst_reg_info)) {
    // Undoes the first registration, so a failure leaves neither PSM registered.
    L2CA_Deregister(HID_PSM_CONTROL);
    HIDH_TRACE_ERROR("HID-Host Interrupt Registration failed");
    return HID_ERR_L2CAP_FAILED;
  }
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; i++) {
    hh_cb.devices[i].conn.conn_state = HID_CONN_STATE_UNUSED;
    // Expiry handling knows its device only from this value.
    hh_cb.devices[i].conn.timer_entry.param = i;
  }
  return HID_SUCCESS;
}

extern "C" void hidh_conn_dereg(void) {
  L2CA_Deregister(HID_PSM_CONTROL);
  L2CA_Deregister(HID_PSM_INTERRUPT);
}

// Starts the control channel; the rest follows from callbacks. HID_SUCCESS means only that the
// attempt was taken up: if L2CAP gives no channel, the state stays unused and the failure arrives
// as a CLOSE event.
extern "C" tHID_STATUS hidh_conn_initiate(uint8_t dhandle) {
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  if (c.conn_state != HID_CONN_STATE_UNUSED) return HID_ERR_CONN_IN_PROCESS;
  c.ctrl_cid = 0;
  c.intr_cid = 0;
  // The default reason, reported if the connection ends before the security check has passed and
  // reset it to 0.
  c.disc_reason = HID_L2CAP_CONN_FAIL;
  // Plain assignment also clears the configured and congested flags of an earlier connection.
  c.conn_flags = HID_CONN_FLAGS_IS_ORIG;
  // Must come before the connect request, so that the security service is in place when the
  // channel is set up.
  BTM_SetOutService(dev.addr, sec_service(dev), sec_chan(dev));
  c.ctrl_cid = L2CA_ConnectReq(HID_PSM_CONTROL, dev.addr);
  if (c.ctrl_cid == 0) {
    HIDH_TRACE_WARNING("HID-Host Originate failed");
    report(dhandle, HID_HDEV_EVT_CLOSE, HID_ERR_L2CAP_FAILED, nullptr);
  } else {
    c.conn_state = HID_CONN_STATE_CONNECTING_CTRL;
  }
  return HID_SUCCESS;
}

// Closes one channel and leaves the other to hidh_l2cif_disconnect_cfm, which asks for control
// once interrupt is gone. With no channel open it only resets the state and no confirmation
// follows, so callers that need a CLOSE event report it themselves.
extern "C" tHID_STATUS hidh_conn_disconnect(uint8_t dhandle) {
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  HIDH_TRACE_EVENT("HID-Host disconnect");
  if (c.ctrl_cid != 0 || c.intr_cid != 0) {
    c.conn_state = HID_CONN_STATE_DISCONNECTING;
    // With a zero idle timeout the link does not linger after its last channel has closed.
    L2CA_SetIdleTimeoutByBdAddr(dev.addr, 0, BT_TRANSPORT_BR_EDR);
    L2CA_DisconnectReq(c.intr_cid != 0 ? c.intr_cid : c.ctrl_cid);
  } else {
    c.conn_state = HID_CONN_STATE_UNUSED;
  }
  return HID_SUCCESS;
}

extern "C" void hidh_proc_repage_timeout(GKI_TIMER_ENTRY *p_tle) {
  const uint8_t dhandle = static_cast<uint8_t>(p_tle->param);
  // The slot may have been freed while the timer was running.
  if (dhandle >= HID_HOST_MAX_DEVICES || !hh_cb.devices[dhandle].in_use) return;
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  hidh_conn_initiate(dhandle);
  dev.conn_tries++;
  // The data is the number of repages so far, so the first one reports 1.
  report(dhandle, HID_HDEV_EVT_RETRYING, dev.conn_tries, nullptr);
}

extern "C" void hidh_l2cif_connect_ind(const BD_ADDR bd_addr, uint16_t cid, uint16_t psm, uint8_t id) {
  uint8_t dhandle = 0;
  bool added = false;
  // Without registration, or with every slot taken, the device is refused before any state is
  // touched.
  if (!hh_cb.reg_flag || hidh_find_or_add_dev(bd_addr, &dhandle, &added) != HID_SUCCESS) {
    L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_SECURITY_BLOCK, 0);
    return;
  }
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  dev.attr_mask = HID_SEC_REQUIRED;
  // A device that only knocks keeps its slot no longer than its own
  // attempt: refused, it is forgotten again.
  if (added) dev.added_by_peer = true;
  tHID_CONN &c = dev.conn;
  if (psm == HID_PSM_INTERRUPT) {
    // The interrupt channel is valid only after control. A slot taken just for this request is
    // given back.
    if (c.ctrl_cid == 0) {
      HIDH_TRACE_WARNING("HID-Host Rcvd INTR L2CAP conn ind, but no CTL channel");
      L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_NO_RESOURCES, 0);
      if (added) hidh_free_dev(dhandle);
      return;
    }
    // This also refuses an interrupt channel that arrives while the control channel's security
    // check is still running.
    if (c.conn_state != HID_CONN_STATE_CONNECTING_INTR) {
      HIDH_TRACE_WARNING("HID-Host Rcvd INTR L2CAP conn ind, wrong state: %d", c.conn_state);
      L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_NO_RESOURCES, 0);
      return;
    }
    c.intr_cid = cid;
    c.conn_state = HID_CONN_STATE_CONFIG;
    L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_OK, 0);
    L2CA_ConfigReq(cid, &hh_cb.l2cap_cfg);
    HIDH_TRACE_EVENT("HID-Host Rcvd L2CAP conn ind, sent config req, PSM: 0x%04x  CID 0x%x", psm, cid);
    return;
  }
  // One connection per device: a control channel is refused while another is being set up, is open
  // or is closing, including one this host is originating.
  if (c.conn_state != HID_CONN_STATE_UNUSED) {
    HIDH_TRACE_WARNING("HID-Host - Rcvd CTL L2CAP conn ind, wrong state: %d", c.conn_state);
    L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_NO_RESOURCES, 0);
    return;
  }
  // State, channel ID and request ID are stored before the security request, because its callback
  // tests the state and answers the device with the other two.
  c.conn_state = HID_CONN_STATE_SECURITY;
  c.conn_flags = 0;
  c.ctrl_cid = cid;
  c.ctrl_id = id;
  c.intr_cid = 0;
  c.disc_reason = HID_L2CAP_CONN_FAIL;
  // Pending is sent only while the check is still running. Otherwise the answer is left to
  // hidh_sec_check_complete_term.
  if (btm_sec_mx_access_request(bd_addr, HID_PSM_CONTROL, false, BTM_SEC_PROTO_HID, sec_chan(dev),
                                hidh_sec_check_complete_term,
                                reinterpret_cast<void *>(static_cast<uintptr_t>(dhandle))) == BTM_CMD_STARTED) {
    L2CA_ConnectRsp(bd_addr, id, cid, L2CAP_CONN_PENDING, 0);
  }
}

extern "C" void hidh_l2cif_connect_cfm(uint16_t cid, uint16_t result) {
  const int slot = find_conn_by_cid(cid);
  if (slot < 0) {
    HIDH_TRACE_WARNING("HID-Host Rcvd conn cnf for unknown CID 0x%x", cid);
    return;
  }
  const uint8_t dhandle = static_cast<uint8_t>(slot);
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  const bool ctrl = cid == c.ctrl_cid;
  const bool orig = (c.conn_flags & HID_CONN_FLAGS_IS_ORIG) != 0;
  // Confirmations count only for connections this host started. Control is expected in one state;
  // interrupt may also be confirmed after a disconnect has begun.
  const bool expected =
      orig && ((ctrl && c.conn_state == HID_CONN_STATE_CONNECTING_CTRL) ||
               (!ctrl && (c.conn_state == HID_CONN_STATE_CONNECTING_INTR ||
                          c.conn_state == HID_CONN_STATE_DISCONNECTING)));
  if (!expected) {
    HIDH_TRACE_WARNING("HID-Host Rcvd unexpected conn cnf, CID 0x%x ", cid);
    return;
  }
  if (result != L2CAP_CONN_OK) {
    // The failed channel is dropped first, so that hidh_conn_disconnect does not try to close it.
    hid_conn_forget(&c, cid);
    // Nonzero when the interrupt channel failed with control still open. It is copied because
    // start_repage clears it, and the open channel must be closed before the device is paged
    // afresh.
    const uint16_t open_ctrl = c.ctrl_cid;
    if (repage_result(result) && start_repage(dhandle)) {
      if (open_ctrl != 0) L2CA_DisconnectReq(open_ctrl);
      return;
    }
    hidh_conn_disconnect(dhandle);
    report(dhandle, HID_HDEV_EVT_CLOSE, HID_L2CAP_CONN_FAIL | result, nullptr);
    return;
  }
  if (ctrl) {
    // Set before the request, since hidh_sec_check_complete_orig ignores results in any other
    // state.
    c.conn_state = HID_CONN_STATE_SECURITY;
    btm_sec_mx_access_request(dev.addr, HID_PSM_CONTROL, true, BTM_SEC_PROTO_HID, sec_chan(dev),
                              hidh_sec_check_complete_orig, reinterpret_cast<void *>(static_cast<uintptr_t>(dhandle)));
    return;
  }
  c.conn_state = HID_CONN_STATE_CONFIG;
  L2CA_ConfigReq(cid, &hh_cb.l2cap_cfg);
  HIDH_TRACE_EVENT("HID-Host got Interrupt conn cnf, sent cfg req, CID: 0x%x", cid);
}

extern "C" void hidh_l2cif_config_ind(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  const int slot = find_conn_by_cid(cid);
  if (slot < 0) {
    HIDH_TRACE_WARNING("HID-Host Rcvd L2CAP cfg ind, unknown CID: 0x%x", cid);
    return;
  }
  const uint8_t dhandle = static_cast<uint8_t>(slot);
  tHID_CONN &c = hh_cb.devices[dhandle].conn;
  // The device's MTU is recorded here; hidh_conn_snd_data later cuts reports to it.
  hid_conn_take_remote_mtu(&c, cid == c.ctrl_cid, p_cfg->mtu_present, p_cfg->mtu, HID_HOST_MTU);
  tL2CAP_CHNL_CFG rsp = {};
  rsp.result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(cid, &rsp);
  // The last argument tells the directions apart: false for the device's request, true for the
  // confirmation of ours. Either can finish last, so both handlers must be ready to open the
  // interrupt channel.
  if (hid_conn_mark_configured(&c, cid == c.ctrl_cid, false)) {
    open_intr_channel(dhandle);
    return;
  }
  check_config_done(dhandle);
}

extern "C" void hidh_l2cif_config_cfm(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  const int slot = find_conn_by_cid(cid);
  if (slot < 0) {
    HIDH_TRACE_WARNING("HID-Host Rcvd L2CAP cfg cfm, unknown CID: 0x%x", cid);
    return;
  }
  const uint8_t dhandle = static_cast<uint8_t>(slot);
  tHID_CONN &c = hh_cb.devices[dhandle].conn;
  // A rejected configuration ends the whole connection, even if the other channel is fine.
  if (p_cfg->result != L2CAP_CFG_OK) {
    hidh_conn_disconnect(dhandle);
    report(dhandle, HID_HDEV_EVT_CLOSE, HID_L2CAP_CFG_FAIL | p_cfg->result, nullptr);
    return;
  }
  if (hid_conn_mark_configured(&c, cid == c.ctrl_cid, true)) {
    open_intr_channel(dhandle);
    return;
  }
  check_config_done(dhandle);
}

// Security reasons of an HCI disconnection.
static bool security_reason(uint8_t reason) {
  switch (reason) {
    case 0x05:
    case 0x06:
    case 0x0E:
    case 0x17:
    case 0x18:
    case 0x25:
    case 0x26:
    case 0x29:
      return true;
    default:
      return false;
  }
}

// Runs once per channel. The first one to go leaves the slot disconnecting; only when both IDs are
// 0 is it reset and CLOSE reported.
extern "C" void hidh_l2cif_disconnect_ind(uint16_t cid, bool ack_needed) {
  const int slot = find_conn_by_cid(cid);
  if (slot < 0) {
    HIDH_TRACE_WARNING("HID-Host Rcvd L2CAP disc, unknown CID: 0x%x", cid);
    return;
  }
  const uint8_t dhandle = static_cast<uint8_t>(slot);
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  if (ack_needed) L2CA_DisconnectRsp(cid);
  c.conn_state = HID_CONN_STATE_DISCONNECTING;
  hid_conn_forget(&c, cid);
  if (c.ctrl_cid != 0 || c.intr_cid != 0) return;
  c.conn_state = HID_CONN_STATE_UNUSED;
  dev.state = HID_DEV_NO_CONN;
  // This is 0 if security had passed and nothing failed since, so a device closing its channels
  // normally gives reason 0.
  uint32_t reason = c.disc_reason;
  if (!ack_needed) {
    // The link went down: its HCI reason decides.
    const uint8_t hci_reason = btm_get_acl_disc_reason_code();
    // Reconnects only to devices that accept connections but do not reconnect by themselves: the
    // first flag must be set and the second clear. With both set, the masked value differs from
    // HID_NORMALLY_CONNECTABLE and no timer starts.
    if ((hci_reason == 0x08 || hci_reason == 0x1F) &&
        (dev.attr_mask & (HID_NORMALLY_CONNECTABLE | HID_RECONN_INIT)) == HID_NORMALLY_CONNECTABLE) {
      // A lost link starts with the full number of tries. CLOSE is still reported below, before
      // the first RETRYING event.
      dev.conn_tries = 0;
      dev.conn.timer_entry.param = dhandle;
      btu_start_timer(&dev.conn.timer_entry, BTU_TTYPE_HID_HOST_REPAGE_TO, HID_HOST_REPAGE_WIN);
      reason = hci_reason;
    } else if (security_reason(hci_reason)) {
      reason = HID_ERR_AUTH_FAILED;
    }
  }
  report(dhandle, HID_HDEV_EVT_CLOSE, reason, nullptr);
}

extern "C" void hidh_l2cif_disconnect_cfm(uint16_t cid, uint16_t) {
  const int slot = find_conn_by_cid(cid);
  if (slot < 0) {
    HIDH_TRACE_WARNING("HID-Host Rcvd L2CAP disc cfm, unknown CID: 0x%x", cid);
    return;
  }
  const uint8_t dhandle = static_cast<uint8_t>(slot);
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  if (cid == c.ctrl_cid) {
    c.ctrl_cid = 0;
  } else {
    c.intr_cid = 0;
    // Second step of closing. With both channels open, the interrupt confirmation requests the
    // control close and returns below; the control confirmation then finds both IDs 0 and reports
    // CLOSE.
    if (c.ctrl_cid != 0) {
      HIDH_TRACE_EVENT("HID-Host Initiating L2CAP Ctrl disconnection");
      L2CA_DisconnectReq(c.ctrl_cid);
    }
  }
  if (c.ctrl_cid != 0 || c.intr_cid != 0) return;
  c.conn_state = HID_CONN_STATE_UNUSED;
  dev.state = HID_DEV_NO_CONN;
  report(dhandle, HID_HDEV_EVT_CLOSE, c.disc_reason, nullptr);
}

extern "C" void hidh_l2cif_cong_ind(uint16_t cid, bool congested) {
  const int slot = find_conn_by_cid(cid);
  if (slot < 0) return;
  // The flag belongs to the connection, not the channel: congestion on either one makes
  // hidh_conn_snd_data refuse all sending.
  hid_conn_set_congested(&hh_cb.devices[slot].conn, congested);
}

// An SDU from a device: header(1) payload(n)
extern "C" void hidh_l2cif_data_ind(uint16_t cid, BT_HDR *p_msg) {
  const int slot = find_conn_by_cid(cid);
  if (slot < 0) {
    HIDH_TRACE_WARNING("HID-Host Rcvd L2CAP data, unknown CID: 0x%x", cid);
    GKI_freebuf(p_msg);
    return;
  }
  // Checked before the header byte is read; an SDU with a header and no payload is still valid.
  if (p_msg->len < 1) {
    HIDH_TRACE_WARNING("HID-Host Rcvd empty SDU, dropped");
    GKI_freebuf(p_msg);
    return;
  }
  const uint8_t dhandle = static_cast<uint8_t>(slot);
  const uint8_t hdr = p_msg->data[p_msg->offset];
  // Moves the start past the header, so the application sees payload only: a 10-byte SDU is
  // delivered as 9 bytes.
  p_msg->offset++;
  p_msg->len--;
  deliver(dhandle, cid == hh_cb.devices[dhandle].conn.intr_cid, HID_GET_TRANS_FROM_HDR(hdr),
          HID_GET_PARAM_FROM_HDR(hdr), p_msg);
}

// Packet: header(1) data; a report longer than the device's MTU leaves as
// DATA (or the given type) and DATC packets of MTU - 1 data bytes each, with
// an empty DATC after a last packet that was exactly full.
extern "C" tHID_STATUS hidh_conn_snd_data(uint8_t dhandle, uint8_t trans_type, uint8_t param, uint16_t data,
                                          uint8_t report_id, BT_HDR *buf) {
  tHID_HOST_DEV_CTB &dev = hh_cb.devices[dhandle];
  tHID_CONN &c = dev.conn;
  // The function owns buf whatever the outcome: each refusal frees it here and the sending path
  // frees it at the end. Callers must not reuse it after an error.
  auto refuse = [buf](tHID_STATUS status) {
    if (buf != nullptr) GKI_freebuf(buf);
    return status;
  };
  if (!BTM_IsAclConnectionUp(dev.addr, BT_TRANSPORT_BR_EDR)) return refuse(HID_ERR_NO_CONNECTION);
  if (c.conn_flags & HID_CONN_FLAGS_CONGESTED) return refuse(HID_ERR_CONGESTED);

  uint16_t cid;
  uint8_t trailer[2];
  uint16_t trailer_len = 0;
  // Requests travel on the control channel and output data on the interrupt channel. Types a host
  // does not send are refused.
  switch (trans_type) {
    case HID_TRANS_CONTROL:
    case HID_TRANS_GET_REPORT:
    case HID_TRANS_SET_REPORT:
    case HID_TRANS_GET_PROTOCOL:
    case HID_TRANS_SET_PROTOCOL:
    case HID_TRANS_GET_IDLE:
    case HID_TRANS_SET_IDLE:
      cid = c.ctrl_cid;
      break;
    case HID_TRANS_DATA:
      cid = c.intr_cid;
      break;
    default:
      return refuse(HID_ERR_INVALID_PARAM);
  }
  if (trans_type == HID_TRANS_SET_IDLE) {
    trailer[0] = static_cast<uint8_t>(data);
    trailer_len = 1;
  } else if (trans_type == HID_TRANS_GET_REPORT && (param & HID_PAR_GET_REP_BUFSIZE_FOLLOWS)) {
    // Low byte first: a buffer size of 320 (0x0140) is sent as 0x40, 0x01.
    trailer[0] = static_cast<uint8_t>(data);
    trailer[1] = static_cast<uint8_t>(data >> 8);
    trailer_len = 2;
  }

  if (buf == nullptr) {
    const bool with_id = trans_type == HID_TRANS_GET_REPORT && report_id != 0;
    // Header, optional report ID and trailer: a GET_REPORT with an ID and a buffer size takes 1 +
    // 1 + 2 = 4 bytes.
    BT_HDR *p_pkt = hid_conn_new_packet(static_cast<uint16_t>(1 + (with_id ? 1 : 0) + trailer_len));
    if (p_pkt == nullptr) return HID_ERR_NO_RESOURCES;
    uint8_t *p = p_pkt->data + p_pkt->offset;
    *p++ = HID_BUILD_HDR(trans_type, param);
    if (with_id) *p++ = report_id;
    memcpy(p, trailer, trailer_len);
    p_pkt->len = static_cast<uint16_t>(p + trailer_len - (p_pkt->data + p_pkt->offset));
    // A congested result still means the packet was accepted, so only an outright failure becomes
    // an error.
    return L2CA_DataWrite(cid, p_pkt) == L2CAP_DW_FAILED ? HID_ERR_CONGESTED : HID_SUCCESS;
  }

  // Every packet is a new buffer, so the caller's buffer needs no headroom.
  const uint16_t chunk = static_cast<uint16_t>((c.rem_mtu_size > 1 ? c.rem_mtu_size : HID_HOST_MTU) - 1);
  const uint8_t *p_src = buf->data + buf->offset;
  uint16_t left = buf->len;
  uint8_t type = trans_type;
  tHID_STATUS status = HID_SUCCESS;
  bool more = true;
  // With an MTU of 48 each packet holds 47 data bytes. A 100-byte report leaves as 47, 47 and 6; a
  // 94-byte one as 47, 47 and an empty DATC. An empty buffer gives one packet with only a header,
  // as 0 is less than the chunk size.
  while (more) {
    const uint16_t n = left < chunk ? left : chunk;
    BT_HDR *p_pkt = hid_conn_new_packet(static_cast<uint16_t>(n + 1));
    if (p_pkt == nullptr) {
      status = HID_ERR_NO_RESOURCES;
      break;
    }
    uint8_t *p = p_pkt->data + p_pkt->offset;
    *p++ = HID_BUILD_HDR(type, param);
    memcpy(p, p_src, n);
    p_pkt->len = static_cast<uint16_t>(n + 1);
    p_src += n;
    left = static_cast<uint16_t>(left - n);
    // A full last packet is followed by an empty DATC that ends the report.
    more = left > 0 || n == chunk;
    type = HID_TRANS_DATAC;
    const uint8_t wr = L2CA_DataWrite(cid, p_pkt);
    // Congestion matters only with packets still to come: the rest is then dropped and the caller
    // told, though earlier packets have already gone out. On the last packet it counts as success.
    if (wr == L2CAP_DW_FAILED || (wr == L2CAP_DW_CONGESTED && more)) {
      status = HID_ERR_CONGESTED;
      break;
    }
  }
  GKI_freebuf(buf);
  return status;
}
