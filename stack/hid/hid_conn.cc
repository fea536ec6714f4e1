// Helpers both HID roles use for their channels.
#include "hid_conn.h"

#include "btm_api.h"
#include "l2c_api.h"

// Provides packet allocation, channel bookkeeping and security registration on the tHID_CONN
// record its caller passes in; it keeps no state itself. Configuration progress is gathered in
// conn_flags, which decides when the interrupt channel may be opened and whether a missing MTU
// means the default or no change. For that reason the peer's MTU has to be taken before its side
// is marked configured.
extern "C" BT_HDR *hid_conn_new_packet(uint16_t len) {
  const uint16_t room = GKI_get_pool_bufsize(2);
  // The sum is made in 32 bits, so a len near 65535 cannot wrap round and appear to fit.
  if (static_cast<uint32_t>(BT_HDR_SIZE) + L2CAP_MIN_OFFSET + len > room) return nullptr;
  BT_HDR *p_buf = static_cast<BT_HDR *>(GKI_getpoolbuf(2));
  if (p_buf == nullptr) return nullptr;
  p_buf->offset = L2CAP_MIN_OFFSET;
  p_buf->len = 0;
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  return p_buf;
}

extern "C" void hid_conn_take_remote_mtu(tHID_CONN *p_hcon, bool ctrl, bool mtu_present, uint16_t mtu,
                                         uint16_t max_mtu) {
  const uint8_t his = ctrl ? HID_CONN_FLAGS_HIS_CTRL_CFG_DONE : HID_CONN_FLAGS_HIS_INTR_CFG_DONE;
  if (!mtu_present && (p_hcon->conn_flags & his) != 0) return;
  p_hcon->rem_mtu_size = (mtu_present && mtu <= max_mtu) ? mtu : max_mtu;
}

extern "C" bool hid_conn_mark_configured(tHID_CONN *p_hcon, bool ctrl, bool ours) {
  if (!ctrl) {
    // The interrupt channel only records its flag, as no further channel waits for it.
    p_hcon->conn_flags |= ours ? HID_CONN_FLAGS_MY_INTR_CFG_DONE : HID_CONN_FLAGS_HIS_INTR_CFG_DONE;
    return false;
  }
  constexpr uint8_t kBoth = HID_CONN_FLAGS_MY_CTRL_CFG_DONE | HID_CONN_FLAGS_HIS_CTRL_CFG_DONE;
  // Configured both ways once, the channel is open: its reconfiguration
  // (the peer's, or our request L2CAP sends again after it) opens nothing.
  if ((p_hcon->conn_flags & kBoth) == kBoth) return false;
  p_hcon->conn_flags |= ours ? HID_CONN_FLAGS_MY_CTRL_CFG_DONE : HID_CONN_FLAGS_HIS_CTRL_CFG_DONE;
  return (p_hcon->conn_flags & HID_CONN_FLAGS_IS_ORIG) && (p_hcon->conn_flags & kBoth) == kBoth;
}

extern "C" void hid_conn_forget(tHID_CONN *p_hcon, uint16_t cid) {
  // A cid that matches neither channel changes nothing.
  if (cid == p_hcon->ctrl_cid) {
    p_hcon->ctrl_cid = 0;
  } else if (cid == p_hcon->intr_cid) {
    p_hcon->intr_cid = 0;
  }
}

extern "C" void hid_conn_set_congested(tHID_CONN *p_hcon, bool congested) {
  if (congested) {
    p_hcon->conn_flags |= HID_CONN_FLAGS_CONGESTED;
  } else {
    p_hcon->conn_flags &= static_cast<uint8_t>(~HID_CONN_FLAGS_CONGESTED);
  }
}

extern "C" int hid_conn_register_security(const char *p_name, uint8_t sec_lvl,
                                          const tHID_SEC_REG regs[HID_SEC_REG_COUNT]) {
  for (int i = 0; i < HID_SEC_REG_COUNT; i++) {
    const tHID_SEC_REG &r = regs[i];
    if (!BTM_SetSecurityLevel(r.is_originator, p_name, r.service_id, r.secure ? sec_lvl : BTM_SEC_NONE, r.psm,
                              BTM_SEC_PROTO_HID, r.chan)) {
      // The index is shifted by one so that 0 can mean success. Registrations made before the
      // failing one stay in place.
      return i + 1;
    }
  }
  return 0;
}
