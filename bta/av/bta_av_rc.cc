// The A/V layer's remote control: the RC blocks and their AVRC channels,
// the search of the peer's AVRCP records and the features read from them,
// the main state machine's actions that carry pass-through, vendor-dependent,
// metadata and browsing messages both ways, and the answers the layer gives
// itself (pass-through as target, GetCapabilities, RegisterNotification
// checks). Stack task only.
#include <stddef.h>
#include <string.h>

#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_acl_int.h"
#include "btm_api.h"
#include "gki.h"
#include "hcidefs.h"
#include "l2c_api.h"
#include "sdp_api.h"
#include "utl.h"

namespace {

constexpr uint16_t kUuidTarget = UUID_SERVCLASS_AV_REM_CTRL_TARGET;
constexpr uint16_t kUuidRemoteControl = UUID_SERVCLASS_AV_REMOTE_CONTROL;
constexpr uint32_t kDiscDbSize = 1000;
constexpr uint16_t kAttrServiceClassList = 0x0001;
constexpr uint16_t kAttrProfileDescList = 0x0009;
constexpr uint16_t kAttrSupportedFeatures = 0x0311;
uint16_t g_disc_attrs[] = {kAttrServiceClassList, kAttrProfileDescList, kAttrSupportedFeatures};

constexpr uint16_t kAvrcpRev13 = 0x0103;
// What a peer's record says of it.
constexpr uint16_t kPeerMeta13 = BTA_AV_FEAT_VENDOR | BTA_AV_FEAT_METADATA;  // 0x0048
constexpr uint16_t kPeerMeta14 = kPeerMeta13 | BTA_AV_FEAT_ADV_CTRL;        // 0x0248
constexpr uint16_t kPeerBrowse = 0x0010;
constexpr uint16_t kPeerUnknown = BTA_AV_FEAT_RCTG | BTA_AV_FEAT_RCCT;

constexpr uint8_t kSubunitPanel = 9;
constexpr uint8_t kPassOpPlay = 0x44;
constexpr uint8_t kKeyPressed = 0;
constexpr uint8_t kPduInvalid = 0xFF;

// Close reasons of BTA_AV_RC_CLOSE_EVT.
constexpr uint8_t kRsnOther = 1;
constexpr uint8_t kRsnLocal = 8;
constexpr uint8_t kRsnLinkLoss = 9;
constexpr uint8_t kRsnAuthFail = 10;

void report(tBTA_AV_EVT event, tBTA_AV *p_data) {
  if (bta_av_cb.p_cback != nullptr) bta_av_cb.p_cback(event, p_data);
}

bool same_addr(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, BD_ADDR_LEN) == 0; }

// The RC block a handle names, or null beyond the blocks.
tBTA_AV_RCB *rcb_of(uint8_t handle) { return handle < BTA_AV_NUM_RCB ? &bta_av_cb.rcb[handle] : nullptr; }

bool rcb_connected(const tBTA_AV_RCB *p_rcb) {
  return p_rcb != nullptr && p_rcb->handle != BTA_AV_RC_HANDLE_NONE && (p_rcb->status & BTA_AV_RC_CONN_MASK) != 0;
}

tBTA_AV_SCB *scb_of_shdl(uint8_t shdl) {
  if (shdl == 0 || shdl > BTA_AV_NUM_STRS) return nullptr;
  return bta_av_cb.p_scb[shdl - 1];
}

bool rc_id_set(const uint16_t *p_map, uint8_t op_id) {
  const uint8_t word = static_cast<uint8_t>(op_id >> 4);
  return word < BTA_AV_RC_ID_WORDS && (p_map[word] & (1u << (op_id & 0x0F))) != 0;
}

// company id(3) vendor unique id(2): a group navigation press.
bool group_nav_op(const tAVRC_MSG_PASS &pass, uint16_t *p_op) {
  if (pass.pass_len != AVRC_PASS_THRU_GROUP_LEN || pass.p_pass_data == nullptr) return false;
  const uint8_t *p = pass.p_pass_data;
  const uint32_t company = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  if (company != AVRC_CO_METADATA) return false;
  *p_op = static_cast<uint16_t>((p[3] << 8) | p[4]);
  return true;
}

// The answer to a pass-through command (control or inquiry).
uint8_t pass_answer(const tAVRC_MSG_PASS &pass) {
  const bool inquiry = pass.hdr.ctype != AVRC_CMD_CTRL;
  if (pass.op_id == AVRC_ID_VENDOR) {
    uint16_t op = 0;
    if ((bta_av_cb.features & BTA_AV_FEAT_METADATA) == 0 || !p_bta_av_cfg->avrc_group || !group_nav_op(pass, &op))
      return AVRC_RSP_NOT_IMPL;
    if (op != AVRC_GROUP_NAV_NEXT && op != AVRC_GROUP_NAV_PREV) return AVRC_RSP_REJ;
    return inquiry ? AVRC_RSP_IMPL_STBL : AVRC_RSP_ACCEPT;
  }
  const bool taken = rc_id_set(p_bta_av_rc_id, pass.op_id);
  if (inquiry) return taken ? AVRC_RSP_IMPL_STBL : AVRC_RSP_NOT_IMPL;
  if (taken) return AVRC_RSP_ACCEPT;
  if (p_bta_av_cfg->rc_pass_rsp == AVRC_RSP_INTERIM)
    return rc_id_set(p_bta_av_rc_id_ac, pass.op_id) ? AVRC_RSP_INTERIM : AVRC_RSP_NOT_IMPL;
  return p_bta_av_cfg->rc_pass_rsp;
}

void rc_pass_msg(const tBTA_AV_RC_MSG &m) {
  tAVRC_MSG_PASS pass = m.msg.pass;
  const uint8_t ctype = pass.hdr.ctype;
  if (ctype >= AVRC_RSP_NOT_IMPL) {
    tBTA_AV evt;
    memset(&evt, 0, sizeof(evt));
    evt.remote_rsp.rc_handle = m.handle;
    evt.remote_rsp.rc_id = pass.op_id;
    evt.remote_rsp.key_state = pass.state;
    evt.remote_rsp.rsp_code = ctype;
    evt.remote_rsp.label = m.label;
    report(BTA_AV_REMOTE_RSP_EVT, &evt);
    return;
  }
  if (ctype != AVRC_CMD_CTRL && ctype != 2 && ctype != 4) {
    // Status and notify (and the reserved types) mean nothing for a key.
    pass.hdr.ctype = AVRC_RSP_REJ;
    AVRC_PassRsp(m.handle, m.label, &pass);
    return;
  }
  const uint8_t code = pass_answer(pass);
  APPL_TRACE_DEBUG("ctype %d", code);
  pass.hdr.ctype = code;
  if (code != AVRC_RSP_INTERIM) AVRC_PassRsp(m.handle, m.label, &pass);
  if (code != AVRC_RSP_ACCEPT && code != AVRC_RSP_INTERIM) return;
  tBTA_AV evt;
  memset(&evt, 0, sizeof(evt));
  evt.remote_cmd.rc_handle = m.handle;
  evt.remote_cmd.rc_id = pass.op_id;
  evt.remote_cmd.key_state = pass.state;
  evt.remote_cmd.len = pass.pass_len;
  evt.remote_cmd.p_data = const_cast<uint8_t *>(pass.p_pass_data);
  evt.remote_cmd.hdr[0] = ctype;
  evt.remote_cmd.hdr[1] = pass.hdr.subunit_type;
  evt.remote_cmd.hdr[2] = pass.hdr.subunit_id;
  evt.remote_cmd.hdr[3] = pass.hdr.opcode;
  evt.remote_cmd.label = m.label;
  report(BTA_AV_REMOTE_CMD_EVT, &evt);
}

bool configured_event(uint8_t event_id) {
  for (uint8_t i = 0; i < p_bta_av_cfg->num_evt_ids; ++i)
    if (p_bta_av_cfg->p_meta_evt_ids[i] == event_id) return true;
  return false;
}

// A metadata command the layer answers itself or passes up: the event to
// report, or 0 when it was answered here.
// pdu(1) packet type(1) parameter length(2) parameters
tBTA_AV_EVT bta_av_proc_meta_cmd(const tBTA_AV_RC_MSG &m) {
  const tAVRC_MSG_VENDOR &vendor = m.msg.vendor;
  const uint8_t *p = vendor.p_vendor_data;
  const uint16_t len = p != nullptr ? vendor.vendor_len : 0;
  if (vendor.hdr.subunit_type != kSubunitPanel) {
    APPL_TRACE_DEBUG("SUBUNIT must be PANEL");
    tAVRC_MSG_VENDOR rsp = vendor;
    rsp.hdr.ctype = AVRC_RSP_NOT_IMPL;
    AVRC_VendorRsp(m.handle, m.label, &rsp);
    return 0;
  }
  tAVRC_RSP_REC rsp;
  memset(&rsp, 0, sizeof(rsp));
  const uint8_t pdu = len >= 1 ? p[0] : kPduInvalid;
  const uint16_t param_len = len >= AVRC_VENDOR_HDR_SIZE ? static_cast<uint16_t>((p[2] << 8) | p[3]) : 0xFFFF;
  rsp.rsp.pdu = pdu;
  rsp.rsp.status = AVRC_STS_NO_ERROR;
  rsp.rsp.opcode = AVRC_OP_VENDOR;
  uint8_t ctype = AVRC_RSP_REJ;
  if (!AVRC_IsValidAvcType(pdu, vendor.hdr.ctype)) {
    APPL_TRACE_DEBUG("Invalid pdu/ctype: 0x%x, %d", pdu, vendor.hdr.ctype);
    rsp.rsp.status = AVRC_STS_BAD_CMD;
  } else if (pdu == AVRC_PDU_GET_CAPABILITIES) {
    if (param_len != 1 || len != 5) {
      rsp.rsp.status = AVRC_STS_INTERNAL_ERR;
    } else {
      const uint8_t cap = p[4];
      rsp.get_caps.capability_id = cap;
      if (cap == AVRC_CAP_COMPANY_ID) {
        ctype = AVRC_RSP_IMPL_STBL;
        uint8_t n = p_bta_av_cfg->num_co_ids;
        if (n > AVRC_CAP_MAX_NUM_COMP_ID) n = AVRC_CAP_MAX_NUM_COMP_ID;
        rsp.get_caps.count = n;
        for (uint8_t i = 0; i < n; ++i) rsp.get_caps.param.company_id[i] = p_bta_av_cfg->p_meta_co_ids[i];
      } else if (cap == AVRC_CAP_EVENTS_SUPPORTED) {
        ctype = AVRC_RSP_IMPL_STBL;
        uint8_t n = p_bta_av_cfg->num_evt_ids;
        if (n > AVRC_CAP_MAX_NUM_EVT_ID) n = AVRC_CAP_MAX_NUM_EVT_ID;
        rsp.get_caps.count = n;
        memcpy(rsp.get_caps.param.event_id, p_bta_av_cfg->p_meta_evt_ids, n);
      } else {
        APPL_TRACE_DEBUG("Invalid capability ID: 0x%x", cap);
        rsp.rsp.status = AVRC_STS_BAD_PARAM;
      }
    }
  } else if (pdu == AVRC_PDU_REGISTER_NOTIFICATION) {
    if (param_len != 5 || len != 9) {
      rsp.rsp.status = AVRC_STS_INTERNAL_ERR;
    } else if (configured_event(p[4])) {
      return BTA_AV_META_MSG_EVT;
    } else {
      rsp.rsp.status = AVRC_STS_BAD_PARAM;
    }
  } else {
    return BTA_AV_META_MSG_EVT;
  }
  BT_HDR *p_pkt = nullptr;
  AVRC_BldResponse(0, &rsp, &p_pkt);
  if (p_pkt != nullptr) AVRC_MsgReq(m.handle, m.label, ctype, p_pkt);
  return 0;
}

void rc_vendor_msg(tBTA_AV_RC_MSG &m) {
  tAVRC_MSG_VENDOR &vendor = m.msg.vendor;
  const uint8_t ctype = vendor.hdr.ctype;
  const bool is_cmd = ctype <= 4;
  if ((bta_av_cb.features & BTA_AV_FEAT_VENDOR) == 0) {
    if (!is_cmd) return;
    tAVRC_MSG_VENDOR rsp = vendor;
    // The data is this message's own copy, so its status byte can be set.
    auto *p_data = const_cast<uint8_t *>(vendor.p_vendor_data);
    if (p_data != nullptr && vendor.vendor_len >= 1 && p_data[0] == kPduInvalid) {
      rsp.hdr.ctype = AVRC_RSP_REJ;
      if (vendor.vendor_len >= 5) p_data[4] = AVRC_STS_BAD_CMD;
    } else {
      rsp.hdr.ctype = AVRC_RSP_NOT_IMPL;
    }
    AVRC_VendorRsp(m.handle, m.label, &rsp);
    return;
  }
  const bool meta = vendor.company_id == AVRC_CO_METADATA && (bta_av_cb.features & BTA_AV_FEAT_METADATA) != 0;
  tBTA_AV_EVT event = 0;
  if (is_cmd) {
    event = meta ? bta_av_proc_meta_cmd(m) : BTA_AV_VENDOR_CMD_EVT;
  } else if (ctype >= AVRC_RSP_NOT_IMPL) {
    event = meta ? BTA_AV_META_MSG_EVT : BTA_AV_VENDOR_RSP_EVT;
  }
  if (event == 0) return;
  tBTA_AV evt;
  memset(&evt, 0, sizeof(evt));
  evt.meta_msg.rc_handle = m.handle;
  evt.meta_msg.len = vendor.vendor_len;
  evt.meta_msg.label = m.label;
  evt.meta_msg.code = ctype;
  evt.meta_msg.company_id = vendor.company_id;
  evt.meta_msg.p_data = const_cast<uint8_t *>(vendor.p_vendor_data);
  if (event == BTA_AV_META_MSG_EVT) evt.meta_msg.p_msg = reinterpret_cast<struct tAVRC_MSG *>(&m.msg);
  static_assert(offsetof(tBTA_AV_META_MSG, p_data) == offsetof(tBTA_AV_VENDOR, p_data),
                "a vendor event reads the first fields of a metadata event");
  report(event, &evt);
}

void rc_browse_msg(tBTA_AV_RC_MSG &m) {
  tBTA_AV evt;
  memset(&evt, 0, sizeof(evt));
  evt.meta_msg.rc_handle = m.handle;
  evt.meta_msg.len = m.msg.browse.browse_len;
  evt.meta_msg.label = m.label;
  evt.meta_msg.code = m.msg.browse.hdr.ctype;
  evt.meta_msg.p_data = const_cast<uint8_t *>(m.msg.browse.p_browse_data);
  evt.meta_msg.p_msg = reinterpret_cast<struct tAVRC_MSG *>(&m.msg);
  report(BTA_AV_META_MSG_EVT, &evt);
}

void post_conn_chg(uint16_t event, uint8_t handle, uint16_t result, const BD_ADDR peer_addr) {
  auto *p_msg = static_cast<tBTA_AV_RC_CONN_CHG *>(GKI_getbuf(sizeof(tBTA_AV_RC_CONN_CHG)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = event;
  p_msg->handle = handle;
  p_msg->result = result;
  if (peer_addr != nullptr) memcpy(p_msg->peer_addr, peer_addr, BD_ADDR_LEN);
  bta_sys_sendmsg(p_msg);
}

// The reason a channel closed, from its result and the state of the link.
uint8_t close_reason(const BD_ADDR peer_addr, uint16_t result) {
  if (BTM_IsAclConnectionUp(peer_addr, BT_TRANSPORT_BR_EDR)) return result == L2CAP_CONN_DISC_RSP ? kRsnLocal : kRsnOther;
  const uint8_t acl = btm_get_acl_disc_reason_code();
  if (acl == HCI_ERR_CONNECTION_TOUT) return kRsnLinkLoss;
  if (acl == HCI_ERR_AUTH_FAILURE) return kRsnAuthFail;
  return kRsnOther;
}

}  // namespace

/* ---- AVRC's callbacks (stack task) ---- */

void bta_av_rc_ctrl_cback(uint8_t handle, uint8_t event, uint16_t result, const BD_ADDR peer_addr) {
  APPL_TRACE_EVENT("bta_av_rc_ctrl_cback handle: %d event=0x%x", handle, event);
  switch (event) {
    case AVRC_OPEN_IND_EVT:
      post_conn_chg(BTA_AV_AVRC_OPEN_EVT, handle, result, peer_addr);
      break;
    case AVRC_CLOSE_IND_EVT:
      post_conn_chg(BTA_AV_AVRC_CLOSE_EVT, handle, result, peer_addr);
      break;
    case AVRC_BROWSE_OPEN_IND_EVT:
      post_conn_chg(BTA_AV_AVRC_BROWSE_OPEN_EVT, handle, result, peer_addr);
      break;
    case AVRC_BROWSE_CLOSE_IND_EVT:
      post_conn_chg(BTA_AV_AVRC_BROWSE_CLOSE_EVT, handle, result, peer_addr);
      break;
    default:
      break;
  }
}

// The message is copied with the data it points at behind it; a browsing
// packet changes owner instead.
void bta_av_rc_msg_cback(uint8_t handle, uint8_t label, uint8_t opcode, tAVRC_MSG_REC *p_msg) {
  APPL_TRACE_EVENT("%s handle: %u opcode=0x%x", __func__, handle, opcode);
  if (p_msg == nullptr) return;
  uint16_t data_len = 0;
  const uint8_t *p_src = nullptr;
  if (opcode == AVRC_OP_VENDOR && p_msg->vendor.p_vendor_data != nullptr) {
    data_len = p_msg->vendor.vendor_len;
    p_src = p_msg->vendor.p_vendor_data;
  } else if (opcode == AVRC_OP_PASS_THRU && p_msg->pass.p_pass_data != nullptr) {
    data_len = p_msg->pass.pass_len;
    p_src = p_msg->pass.p_pass_data;
  }
  auto *p_buf = static_cast<tBTA_AV_RC_MSG *>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_AV_RC_MSG) + data_len)));
  if (p_buf == nullptr) return;
  memset(p_buf, 0, sizeof(*p_buf));
  p_buf->hdr.event = BTA_AV_AVRC_MSG_EVT;
  p_buf->handle = handle;
  p_buf->label = label;
  p_buf->opcode = opcode;
  p_buf->msg = *p_msg;
  if (data_len != 0) {
    uint8_t *p_copy = reinterpret_cast<uint8_t *>(p_buf + 1);
    memcpy(p_copy, p_src, data_len);
    if (opcode == AVRC_OP_VENDOR)
      p_buf->msg.vendor.p_vendor_data = p_copy;
    else
      p_buf->msg.pass.p_pass_data = p_copy;
  }
  if (opcode == AVRC_OP_BROWSE) p_msg->browse.p_browse_pkt = nullptr;
  bta_sys_sendmsg(p_buf);
}

void bta_av_avrc_sdp_cback(uint16_t) {
  auto *p_msg = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) return;
  memset(p_msg, 0, sizeof(*p_msg));
  p_msg->event = BTA_AV_SDP_AVRC_DISC_EVT;
  bta_sys_sendmsg(p_msg);
}

/* ---- RC blocks ---- */

uint8_t bta_av_rc_create(tBTA_AV_CB *p_cb, uint8_t role, uint8_t shdl, uint8_t lidx) {
  const uint8_t *p_addr = bd_addr_any;
  if (role == BTA_AV_RC_ROLE_ACP) {
    tBTA_AV_RCB *p_rcb = bta_av_get_rcb_by_shdl(shdl);
    if (p_rcb != nullptr) {
      APPL_TRACE_ERROR("bta_av_rc_create ACP handle exist for shdl:%d", shdl);
      return p_rcb->handle;
    }
  } else {
    tBTA_AV_SCB *p_scb = scb_of_shdl(shdl);
    if (p_scb == nullptr) return BTA_AV_RC_HANDLE_NONE;
    p_addr = p_scb->peer_addr;
  }
  tAVRC_CONN_CB ccb;
  memset(&ccb, 0, sizeof(ccb));
  ccb.p_ctrl_cback = bta_av_rc_ctrl_cback;
  ccb.p_msg_cback = bta_av_rc_msg_cback;
  ccb.company_id = p_bta_av_cfg->company_id;
  ccb.conn = role == BTA_AV_RC_ROLE_ACP ? AVRC_CONN_ACP : AVRC_CONN_INT;
  // Every channel takes the peer's commands too: its UNIT INFO, its keys and
  // its metadata (absolute volume among them) have to reach the layer.
  ccb.control = static_cast<uint8_t>((p_cb->features & 0x07) | AVRC_CT_TARGET);
  uint8_t rc_handle = BTA_AV_RC_HANDLE_NONE;
  if (AVRC_Open(&rc_handle, &ccb, p_addr) != AVRC_SUCCESS) return BTA_AV_RC_HANDLE_NONE;
  tBTA_AV_RCB *p_rcb = rcb_of(rc_handle);
  if (p_rcb == nullptr) {
    AVRC_Close(rc_handle);
    return BTA_AV_RC_HANDLE_NONE;
  }
  if (p_rcb->handle != BTA_AV_RC_HANDLE_NONE) APPL_TRACE_ERROR("bta_av_rc_create found duplicated handle:%d", rc_handle);
  p_rcb->handle = rc_handle;
  p_rcb->status = role;
  p_rcb->shdl = shdl;
  p_rcb->lidx = lidx;
  p_rcb->peer_features = 0;
  if (lidx == BTA_AV_RC_LIDX_ACP) {
    p_cb->rc_acp_handle = rc_handle;
    p_cb->rc_acp_idx = static_cast<uint8_t>(rc_handle + 1);
  }
  APPL_TRACE_DEBUG("create %d, role: %d, shdl:%d, rc_handle:%d, lidx:%d, status:0x%x", rc_handle, role, shdl,
                   rc_handle, lidx, p_rcb->status);
  return rc_handle;
}

tBTA_AV_RCB *bta_av_get_rcb_by_shdl(uint8_t shdl) {
  for (tBTA_AV_RCB &rcb : bta_av_cb.rcb)
    if (rcb.shdl == shdl && rcb.handle != BTA_AV_RC_HANDLE_NONE) return &rcb;
  return nullptr;
}

void bta_av_del_rc(tBTA_AV_RCB *p_rcb) {
  if (p_rcb == nullptr || p_rcb->handle == BTA_AV_RC_HANDLE_NONE) return;
  const uint8_t rc_handle = p_rcb->handle;
  tBTA_AV_SCB *p_scb = scb_of_shdl(p_rcb->shdl);
  if (p_scb != nullptr) {
    APPL_TRACE_DEBUG("bta_av_del_rc shdl:%d, srch:%d rc_handle:%d", p_rcb->shdl, p_scb->rc_handle, rc_handle);
    if (p_scb->rc_handle == rc_handle) p_scb->rc_handle = BTA_AV_RC_HANDLE_NONE;
    bta_sys_stop_timer(&p_scb->timer);
  }
  // A connected acceptor keeps its handle until the close arrives.
  if ((p_rcb->status & (BTA_AV_RC_ROLE_ACP | BTA_AV_RC_CONN_MASK)) != (BTA_AV_RC_ROLE_ACP | BTA_AV_RC_CONN_MASK)) {
    p_rcb->status = 0;
    p_rcb->shdl = 0;
    p_rcb->lidx = 0;
    p_rcb->handle = BTA_AV_RC_HANDLE_NONE;
  }
  AVRC_CloseBrowse(rc_handle);
  AVRC_Close(rc_handle);
  if (bta_av_cb.rc_acp_handle == rc_handle) bta_av_cb.rc_acp_handle = BTA_AV_RC_HANDLE_NONE;
}

void bta_av_close_all_rc(tBTA_AV_CB *p_cb) {
  for (tBTA_AV_RCB &rcb : p_cb->rcb)
    if (p_cb->disabling || rcb.shdl != 0) bta_av_del_rc(&rcb);
}

/* ---- The peer's records ---- */

void bta_av_rc_disc(uint8_t disc) {
  tBTA_AV_CB *p_cb = &bta_av_cb;
  if (p_cb->disc != 0 || disc == 0) return;
  const uint8_t *p_addr = nullptr;
  if ((disc & BTA_AV_RC_DISC_RC_ONLY) == BTA_AV_RC_DISC_RC_ONLY) {
    const tBTA_AV_RCB *p_rcb = rcb_of(disc & BTA_AV_HNDL_MSK);
    if (p_rcb != nullptr && p_rcb->lidx >= 1 && p_rcb->lidx <= BTA_AV_NUM_LINKS + 1)
      p_addr = p_cb->lcb[p_rcb->lidx - 1].addr;
  } else {
    const tBTA_AV_SCB *p_scb = scb_of_shdl(disc & BTA_AV_HNDL_MSK);
    if (p_scb != nullptr) p_addr = p_scb->peer_addr;
  }
  if (p_addr == nullptr) return;
  if (p_cb->p_disc_db == nullptr) p_cb->p_disc_db = GKI_getbuf(kDiscDbSize);
  if (p_cb->p_disc_db == nullptr) return;
  tAVRC_SDP_DB_PARAMS params;
  params.db_len = kDiscDbSize;
  params.p_db = static_cast<tSDP_DISC_DB *>(p_cb->p_disc_db);
  params.num_attr = sizeof(g_disc_attrs) / sizeof(g_disc_attrs[0]);
  params.p_attrs = g_disc_attrs;
  if (AVRC_FindService(kUuidRemoteControl, p_addr, &params, bta_av_avrc_sdp_cback) == AVRC_SUCCESS) {
    p_cb->disc = disc;
    APPL_TRACE_DEBUG("disc %d", disc);
  } else {
    // No search runs on the database: nothing would ever free it.
    utl_freebuf(&p_cb->p_disc_db);
  }
}

uint16_t bta_av_check_peer_features(uint16_t service_uuid) {
  const auto *p_db = static_cast<const tSDP_DISC_DB *>(bta_av_cb.p_disc_db);
  if (p_db == nullptr) return 0;
  uint16_t peer_features = 0;
  const tSDP_DB_REC *p_rec = SDP_FindServiceInDb(p_db, service_uuid, nullptr);
  while (p_rec != nullptr) {
    if (SDP_FindAttributeInRec(p_rec, kAttrServiceClassList) != nullptr) {
      if (SDP_FindServiceInDb(p_db, kUuidRemoteControl, nullptr) != nullptr) peer_features |= BTA_AV_FEAT_RCCT;
      if (SDP_FindServiceInDb(p_db, kUuidTarget, nullptr) != nullptr) peer_features |= BTA_AV_FEAT_RCTG;
    }
    if (SDP_FindAttributeInRec(p_rec, kAttrProfileDescList) != nullptr) {
      uint16_t version = 0;
      SDP_FindProfileVersionInRec(p_rec, kUuidRemoteControl, &version);
      APPL_TRACE_DEBUG("peer_rc_version 0x%x", version);
      if (version == kAvrcpRev13) {
        peer_features |= kPeerMeta13;
      } else if (version > kAvrcpRev13) {
        peer_features |= kPeerMeta14;
        // A target's browsing bit is in its own record, which follows.
        if ((peer_features & BTA_AV_FEAT_RCTG) && p_rec->p_next_rec != nullptr) p_rec = p_rec->p_next_rec;
        const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, kAttrSupportedFeatures);
        if (p_attr != nullptr && SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) == UINT_DESC_TYPE &&
            SDP_DISC_ATTR_LEN(p_attr->attr_len_type) == 2 && (p_attr->attr_value.u16 & AVRC_SUPF_TG_BROWSE))
          peer_features |= kPeerBrowse;
      }
    }
    p_rec = SDP_FindServiceInDb(p_db, service_uuid, p_rec);
  }
  APPL_TRACE_DEBUG("peer_features:x%x", peer_features);
  return peer_features;
}

void bta_av_rc_disc_done(tBTA_AV_DATA *) {
  tBTA_AV_CB *p_cb = &bta_av_cb;
  const uint8_t disc = p_cb->disc;
  if (disc == 0) return;
  tBTA_AV_SCB *p_scb = nullptr;
  uint8_t rc_handle = BTA_AV_RC_HANDLE_NONE;
  if ((disc & BTA_AV_RC_DISC_RC_ONLY) == BTA_AV_RC_DISC_RC_ONLY) {
    rc_handle = disc & BTA_AV_HNDL_MSK;
  } else {
    p_scb = scb_of_shdl(disc & BTA_AV_HNDL_MSK);
    if (p_scb == nullptr) {
      p_cb->disc = 0;
      utl_freebuf(&p_cb->p_disc_db);
      return;
    }
    rc_handle = p_scb->rc_handle;
  }
  uint16_t peer_features = bta_av_check_peer_features(kUuidRemoteControl);
  if ((p_cb->features & BTA_AV_FEAT_ADV_CTRL) && (peer_features & BTA_AV_FEAT_ADV_CTRL) == 0)
    peer_features |= bta_av_check_peer_features(kUuidTarget);
  p_cb->disc = 0;
  utl_freebuf(&p_cb->p_disc_db);
  APPL_TRACE_DEBUG("peer_features 0x%x, features 0x%x", peer_features, p_cb->features);

  if (rc_handle != BTA_AV_RC_HANDLE_NONE) {
    tBTA_AV_RCB *p_rcb = rcb_of(rc_handle);
    if (p_rcb != nullptr) p_rcb->peer_features = peer_features;
    tBTA_AV evt;
    memset(&evt, 0, sizeof(evt));
    memcpy(evt.rc_feat.peer_addr, p_scb != nullptr ? p_scb->peer_addr : p_cb->lcb[BTA_AV_NUM_LINKS].addr,
           BD_ADDR_LEN);
    evt.rc_feat.rc_handle = rc_handle;
    evt.rc_feat.peer_features = peer_features;
    report(BTA_AV_RC_FEAT_EVT, &evt);
    return;
  }
  const bool fits = ((p_cb->features & BTA_AV_FEAT_RCCT) && (peer_features & BTA_AV_FEAT_RCTG)) ||
                    ((p_cb->features & BTA_AV_FEAT_RCTG) && (peer_features & BTA_AV_FEAT_RCCT));
  if (fits) {
    const tBTA_AV_LCB *p_lcb = bta_av_find_lcb(p_scb->peer_addr, BTA_AV_LCB_FIND);
    if (p_lcb == nullptr) {
      APPL_TRACE_ERROR("can not find LCB!!");
      return;
    }
    const uint8_t h = bta_av_rc_create(p_cb, BTA_AV_RC_ROLE_INT, static_cast<uint8_t>(p_scb->hdi + 1), p_lcb->lidx);
    tBTA_AV_RCB *p_rcb = rcb_of(h);
    if (p_rcb != nullptr) p_rcb->peer_features = peer_features;
  } else if (p_scb->use_rc) {
    p_scb->use_rc = false;
    tBTA_AV evt;
    memset(&evt, 0, sizeof(evt));
    memcpy(evt.rc_open.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
    evt.rc_open.rc_handle = BTA_AV_RC_HANDLE_NONE;
    evt.rc_open.peer_features = 0;
    evt.rc_open.status = BTA_AV_FAIL_SDP;
    report(BTA_AV_RC_OPEN_EVT, &evt);
  }
}

/* ---- Channels opening and closing ---- */

void bta_av_rc_opened(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data) {
  const tBTA_AV_RC_CONN_CHG &chg = p_data->rc_conn_chg;
  const uint8_t h = chg.handle;
  tBTA_AV_RCB *p_rcb = rcb_of(h);
  if (p_rcb == nullptr || p_rcb->handle == BTA_AV_RC_HANDLE_NONE) {
    APPL_TRACE_ERROR("not a valid handle:%d any more", h);
    return;
  }
  uint8_t shdl = 0;
  uint8_t disc = 0;
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    tBTA_AV_SCB *p_scb = p_cb->p_scb[i];
    if (p_scb == nullptr || !same_addr(p_scb->peer_addr, chg.peer_addr)) continue;
    p_scb->rc_handle = h;
    APPL_TRACE_DEBUG("bta_av_rc_opened shdl:%d, srch %d", i + 1, p_scb->rc_handle);
    APPL_TRACE_ERROR("use_rc:%d", p_scb->use_rc);
    bta_sys_stop_timer(&p_scb->timer);
    shdl = static_cast<uint8_t>(i + 1);
    disc = p_scb->hndl;
    break;
  }
  if (p_rcb->lidx == BTA_AV_RC_LIDX_ACP && shdl != 0) {
    for (uint8_t i = 0; i < BTA_AV_NUM_RCB; ++i) {
      tBTA_AV_RCB &other = p_cb->rcb[i];
      if (&other == p_rcb || other.shdl != shdl || other.handle == BTA_AV_RC_HANDLE_NONE) continue;
      p_rcb->lidx = other.lidx;
      other.lidx = BTA_AV_RC_LIDX_ACP;
      p_cb->rc_acp_handle = other.handle;
      p_cb->rc_acp_idx = static_cast<uint8_t>(i + 1);
      APPL_TRACE_DEBUG("switching RCB rc_acp_handle:%d idx:%d", p_cb->rc_acp_handle, p_cb->rc_acp_idx);
      break;
    }
  }
  p_rcb->shdl = shdl;
  p_rcb->status |= BTA_AV_RC_CONN_MASK;
  APPL_TRACE_ERROR("bta_av_rc_opened rcb[%d] shdl:%d lidx:%d/%d", h, shdl, p_rcb->lidx,
                   p_cb->lcb[BTA_AV_NUM_LINKS].lidx);
  tBTA_AV_LCB &rc_only = p_cb->lcb[BTA_AV_NUM_LINKS];
  if (shdl == 0 && rc_only.conn_msk == 0) {
    memcpy(rc_only.addr, chg.peer_addr, BD_ADDR_LEN);
    rc_only.lidx = BTA_AV_RC_LIDX_ACP;
    rc_only.conn_msk = 1;
    p_rcb->lidx = BTA_AV_RC_LIDX_ACP;
    const uint8_t *a = chg.peer_addr;
    APPL_TRACE_ERROR("rc_only bd_addr:%02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    APPL_TRACE_DEBUG("rcb[%d].lidx=%d, lcb.conn_msk=x%x", h, p_rcb->lidx, rc_only.conn_msk);
    disc = static_cast<uint8_t>(h | BTA_AV_RC_DISC_RC_ONLY);
  }
  tBTA_AV evt;
  memset(&evt, 0, sizeof(evt));
  memcpy(evt.rc_open.peer_addr, chg.peer_addr, BD_ADDR_LEN);
  evt.rc_open.rc_handle = h;
  evt.rc_open.peer_features = p_rcb->peer_features;
  evt.rc_open.status = BTA_AV_SUCCESS;
  if (evt.rc_open.peer_features == 0) {
    evt.rc_open.peer_features = kPeerUnknown;
    bta_av_rc_disc(disc);
  }
  if (evt.rc_open.peer_features & kPeerBrowse) AVRC_OpenBrowse(h, AVRC_CONN_INT);
  APPL_TRACE_DEBUG("local features:x%x peer_features:x%x", p_cb->features, evt.rc_open.peer_features);
  report(BTA_AV_RC_OPEN_EVT, &evt);
}

void bta_av_rc_closed(tBTA_AV_DATA *p_data) {
  tBTA_AV_CB *p_cb = &bta_av_cb;
  const tBTA_AV_RC_CONN_CHG &chg = p_data->rc_conn_chg;
  const uint8_t h = chg.handle;
  APPL_TRACE_DEBUG("bta_av_rc_closed rc_handle:%d", h);
  tBTA_AV evt;
  memset(&evt, 0, sizeof(evt));
  evt.rc_close.rc_handle = h;
  memcpy(evt.rc_close.peer_addr, chg.peer_addr, BD_ADDR_LEN);
  bool other_connected = false;
  bool relisten = false;
  for (tBTA_AV_RCB &rcb : p_cb->rcb) {
    if (rcb.handle == BTA_AV_RC_HANDLE_NONE) continue;
    if (rcb.handle != h) {
      if (rcb.status & BTA_AV_RC_CONN_MASK) other_connected = true;
      continue;
    }
    rcb.peer_features = 0;
    rcb.status &= static_cast<uint8_t>(~BTA_AV_RC_CONN_MASK);
    tBTA_AV_SCB *p_scb = scb_of_shdl(rcb.shdl);
    if (p_scb != nullptr) {
      memcpy(evt.rc_close.peer_addr, p_scb->peer_addr, BD_ADDR_LEN);
      APPL_TRACE_DEBUG("shdl:%d, srch:%d", rcb.shdl, p_scb->rc_handle);
      if (p_scb->rc_handle == h) p_scb->rc_handle = BTA_AV_RC_HANDLE_NONE;
      rcb.shdl = 0;
    } else if (rcb.lidx == BTA_AV_RC_LIDX_ACP) {
      const uint8_t *a = chg.peer_addr;
      APPL_TRACE_DEBUG("rc_only closed bd_addr:%02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
      memset(&p_cb->lcb[BTA_AV_NUM_LINKS], 0, sizeof(p_cb->lcb[BTA_AV_NUM_LINKS]));
    }
    rcb.shdl = 0;
    rcb.lidx = 0;
    if (rcb.status & BTA_AV_RC_ROLE_ACP) {
      bta_av_del_rc(&rcb);
      relisten = true;
    } else {
      rcb.status = 0;
      rcb.handle = BTA_AV_RC_HANDLE_NONE;
    }
  }
  if (relisten && (p_cb->features & BTA_AV_FEAT_RCTG) && p_cb->rc_acp_handle == BTA_AV_RC_HANDLE_NONE)
    bta_av_rc_create(p_cb, BTA_AV_RC_ROLE_ACP, 0, BTA_AV_RC_LIDX_ACP);
  if (!other_connected) bta_av_sm_execute(p_cb, BTA_AV_AVRC_NONE_EVT, nullptr);
  evt.rc_close.disc_rsn = close_reason(evt.rc_close.peer_addr, chg.result);
  report(BTA_AV_RC_CLOSE_EVT, &evt);
}

void bta_av_rc_browse_opened(tBTA_AV_DATA *p_data) {
  const tBTA_AV_RC_CONN_CHG &chg = p_data->rc_conn_chg;
  tBTA_AV evt;
  memset(&evt, 0, sizeof(evt));
  memcpy(evt.rc_browse_open.peer_addr, chg.peer_addr, BD_ADDR_LEN);
  evt.rc_browse_open.rc_handle = chg.handle;
  evt.rc_browse_open.status = chg.result == 0 ? BTA_AV_SUCCESS : BTA_AV_FAIL;
  report(BTA_AV_RC_BROWSE_OPEN_EVT, &evt);
}

void bta_av_rc_browse_closed(tBTA_AV_DATA *p_data) {
  const tBTA_AV_RC_CONN_CHG &chg = p_data->rc_conn_chg;
  tBTA_AV evt;
  memset(&evt, 0, sizeof(evt));
  memcpy(evt.rc_browse_close.peer_addr, chg.peer_addr, BD_ADDR_LEN);
  evt.rc_browse_close.rc_handle = chg.handle;
  report(BTA_AV_RC_BROWSE_CLOSE_EVT, &evt);
}

/* ---- Outgoing (main state OPEN) ---- */

void bta_av_rc_remote_cmd(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data) {
  tBTA_AV_API_REMOTE_CMD &cmd = p_data->api_remote_cmd;
  const uint8_t h = static_cast<uint8_t>(cmd.hdr.layer_specific);
  if ((p_cb->features & BTA_AV_FEAT_RCCT) == 0 || cmd.hdr.layer_specific >= BTA_AV_NUM_RCB ||
      !rcb_connected(rcb_of(h)))
    return;
  if (cmd.msg.op_id == kPassOpPlay && cmd.msg.state == kKeyPressed) {
    const tBTA_AV_SCB *p_scb = bta_av_addr_to_scb(cmd.bd_addr);
    bta_sys_busy(BTA_ID_AV, p_scb != nullptr ? p_scb->app_id : 0, cmd.bd_addr);
  }
  AVRC_PassCmd(h, cmd.label, &cmd.msg);
}

void bta_av_rc_vendor_cmd(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data) {
  constexpr tBTA_AV_FEAT kNeeded = BTA_AV_FEAT_RCCT | BTA_AV_FEAT_VENDOR;
  if ((p_cb->features & kNeeded) != kNeeded) return;
  tBTA_AV_API_VENDOR &v = p_data->api_vendor;
  AVRC_VendorCmd(static_cast<uint8_t>(v.hdr.layer_specific), v.label, &v.msg);
}

void bta_av_rc_vendor_rsp(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data) {
  constexpr tBTA_AV_FEAT kNeeded = BTA_AV_FEAT_RCTG | BTA_AV_FEAT_VENDOR;
  if ((p_cb->features & kNeeded) != kNeeded) return;
  tBTA_AV_API_VENDOR &v = p_data->api_vendor;
  AVRC_VendorRsp(static_cast<uint8_t>(v.hdr.layer_specific), v.label, &v.msg);
}

// A response goes out whenever metadata is handled, so that the HAL's
// answers (absolute volume among them) reach the peer; a command needs the
// controller role.
void bta_av_rc_meta_rsp(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data) {
  tBTA_AV_API_META_RSP &rsp = p_data->api_meta_rsp;
  const uint16_t h = rsp.hdr.layer_specific;
  const bool allowed = (p_cb->features & BTA_AV_FEAT_METADATA) != 0 && h < BTA_AV_NUM_RCB &&
                       (rsp.is_rsp || (p_cb->features & BTA_AV_FEAT_RCCT) != 0) &&
                       p_cb->rcb[h].handle != BTA_AV_RC_HANDLE_NONE;
  if (!allowed || rsp.p_pkt == nullptr) {
    bta_av_rc_free_rsp(p_cb, p_data);
    return;
  }
  BT_HDR *p_pkt = rsp.p_pkt;
  rsp.p_pkt = nullptr;
  AVRC_MsgReq(static_cast<uint8_t>(h), rsp.label, rsp.rsp_code, p_pkt);
}

void bta_av_rc_close(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data) {
  const uint16_t h = p_data->hdr.layer_specific;
  if (h >= BTA_AV_NUM_RCB || p_cb->rcb[h].handle == BTA_AV_RC_HANDLE_NONE) return;
  tBTA_AV_SCB *p_scb = scb_of_shdl(p_cb->rcb[h].shdl);
  if (p_scb != nullptr) bta_sys_stop_timer(&p_scb->timer);
  AVRC_CloseBrowse(static_cast<uint8_t>(h));
  AVRC_Close(static_cast<uint8_t>(h));
}

/* ---- Incoming (main state OPEN) ---- */

void bta_av_rc_msg(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data) {
  tBTA_AV_RC_MSG &m = p_data->rc_msg;
  if (rcb_connected(rcb_of(m.handle))) {
    switch (m.opcode) {
      case AVRC_OP_PASS_THRU:
        rc_pass_msg(m);
        break;
      case AVRC_OP_VENDOR:
        rc_vendor_msg(m);
        break;
      case AVRC_OP_BROWSE:
        rc_browse_msg(m);
        break;
      default:
        break;
    }
  }
  bta_av_rc_free_msg(p_cb, p_data);
}
