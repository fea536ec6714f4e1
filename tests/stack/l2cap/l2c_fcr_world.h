// A world for direct tests of the enhanced retransmission and streaming
// frame path on the stack task: an open channel in ERTM or streaming mode
// on a connected link, frames from the peer handed to l2c_rcv_acl_data as
// the HCI layer delivers them (with a correct FCS unless a test spoils it),
// and what L2CAP sends caught where it enters the link's transmit path
// (l2c_link_check_send_pkts, wrapped). While the test leaves the link open,
// the wrap also lets the link give what the library's own scheduler
// chooses (l2c_fcr_serve.h), without the controller's credits. Include it
// in one test file per executable whose ctest line wraps
// l2c_link_check_send_pkts and btm_sec_l2cap_access_req.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acl_packet.h"
#include "btm_int.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "l2c_api.h"
#include "l2c_fcr_serve.h"
#include "l2c_int.h"
#include "l2c_fcr_rows.h"
#include "l2c_test_basics.h"
#include "l2cap_frames.h"
#include "stack_rig.h"

namespace l2cfcr {

using namespace l2cbasics;

// The FCS computed bit by bit, independent of the stack's table.
inline uint16_t crc16_bitwise(const uint8_t *p, size_t len) { return qxtest::l2cap::fcs16(p, len); }

// One frame that reached the transmit path.
struct Frame : qxtest::l2cap::FcrFrame {
  uint16_t cid = 0;
  Bytes bytes;  // the whole L2CAP frame
  // "I tx=0 req=0 sar=1 len=1002", "S RR req=3 P", "sig 06" for a
  // signalling command (its code).
  std::string text() const {
    if (cid == L2CAP_SIGNALLING_CID) return fmt("sig %02x", bytes.size() > 4 ? bytes[4] : 0);
    return FcrFrame::text();
  }
};

struct Wire {
  std::vector<Frame> sent;
  bool link_open = true;  // the scheduler serves the channels
  bool with_fcs = true;
  std::vector<std::string> bad;  // packets whose headers disagree with their length
};
inline Wire g_wire;

struct User {
  std::vector<std::string> heard;
  std::vector<Bytes> sdus;
  std::function<void(uint16_t, bool)> on_disconnect_ind;
};
inline User g_user;

struct Callbacks {
  static void connect_ind(const BD_ADDR, uint16_t, uint16_t, uint8_t) {}
  static void config_ind(uint16_t, tL2CAP_CHNL_CFG *) {}
  static void config_cfm(uint16_t, tL2CAP_CHNL_CFG *) {}
  static void disconnect_ind(uint16_t lcid, bool ack) {
    g_user.heard.push_back(fmt("disconnect_ind 0x%04x %d", lcid, ack));
    if (g_user.on_disconnect_ind) g_user.on_disconnect_ind(lcid, ack);
  }
  static void data_ind(uint16_t, BT_HDR *p_buf) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
    g_user.sdus.emplace_back(p, p + p_buf->len);
    g_user.heard.push_back(fmt("data_ind %u", p_buf->len));
    GKI_freebuf(p_buf);
  }
  static void tx_complete(uint16_t, uint16_t count) { g_user.heard.push_back(fmt("tx_complete %u", count)); }
  static constexpr tL2CAP_APP_CBACKS kAll = {connect_ind,    nullptr, nullptr, config_ind, config_cfm,
                                            disconnect_ind, nullptr, nullptr, data_ind,   nullptr,
                                            tx_complete};
};

inline void record(BT_HDR *p_buf) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
  const uint16_t len = p_buf->len;
  auto le16 = [p](int at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); };
  // handle(2) hci_len(2) l2cap_len(2) cid(2) payload; hci_len counts the
  // first ACL fragment only.
  if (len < 8 || le16(2) > len - 4 || le16(4) != len - 8) {
    g_wire.bad.push_back(fmt("bad header, len %u", len));
    return;
  }
  // The transport writes the H4 packet type in front of the HCI header; a
  // packet without that room is never sent.
  if (p_buf->offset < BT_HDR_TX_HEADROOM) g_wire.bad.push_back(fmt("no room for the packet type, len %u", len));
  Frame f;
  f.cid = le16(6);
  f.bytes.assign(p + 4, p + len);
  if (f.cid != L2CAP_SIGNALLING_CID) {
    const std::optional<qxtest::l2cap::FcrFrame> fcr = qxtest::l2cap::parse_fcr(f.bytes, g_wire.with_fcs);
    if (!fcr) {
      g_wire.bad.push_back(fmt("short frame, len %u", len));
      return;
    }
    static_cast<qxtest::l2cap::FcrFrame &>(f) = *fcr;
    if (!f.fcs_ok) g_wire.bad.push_back("bad FCS: " + f.text());
  }
  g_wire.sent.push_back(f);
}

}  // namespace l2cfcr

extern "C" {

void __wrap_l2c_link_check_send_pkts(tL2C_LCB *, tL2C_CCB *, BT_HDR *p_buf) {
  using namespace l2cfcr;
  if (p_buf != nullptr) {
    record(p_buf);
    GKI_freebuf(p_buf);
  }
  if (g_wire.link_open)
    qxtest::l2c_fcr_serve_channels([](BT_HDR *p) {
      record(p);
      GKI_freebuf(p);
    });
}

tBTM_RESULT __wrap_btm_sec_l2cap_access_req(const BD_ADDR, uint16_t, uint16_t, bool, tBTM_SEC_DONE_CB *, void *) {
  return BTM_CMD_STARTED;
}

}  // extern "C"

namespace l2cfcr {

// The channel's negotiated values, as the configuration leaves them.
struct ChannelSetup {
  uint8_t mode = L2CAP_FCR_ERTM_MODE;
  uint8_t our_window = 10;
  uint8_t peer_window = 10;
  uint8_t max_transmit = 3;
  uint16_t tx_mps = 1000;
  uint16_t peer_mtu = 3000;
  bool fcs = true;
};

class FcrWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wire = Wire{};
    g_user = User{};
    rig_.run([] {
      l2c_init();
      ASSERT_EQ(L2CA_Register(kPsm, &Callbacks::kAll), kPsm);
    });
    rig_.take_sent();
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    rig_.run([] {
      for (tL2C_CCB &ccb : l2cb.channels) l2cu_release_ccb(&ccb);
      for (tL2C_LCB &lcb : l2cb.links)
        if (lcb.in_use) l2cu_release_lcb(&lcb);
      while (!GKI_queue_is_empty(&l2cb.held_rx_q)) GKI_freebuf(GKI_dequeue(&l2cb.held_rx_q));
      btu_stop_timer(&l2cb.held_rx_timer);
    });
    for (const qxtest::Bytes &c : rig_.take_sent())
      rig_.event(qxtest::hci_command_status(qxtest::cmd_opcode(c), 0));
    EXPECT_TRUE(g_wire.bad.empty()) << g_wire.bad.front();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
  }

  void run(const std::function<void()> &fn) { rig_.run(fn); }

  // An open channel of the test user on a connected link (stack task).
  static tL2C_CCB *open_channel(tL2C_LCB *p_lcb, const ChannelSetup &s) {
    tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
    set_open(p_ccb, s);
    return p_ccb;
  }
  static void set_open(tL2C_CCB *p_ccb, const ChannelSetup &s) {
    p_ccb->p_rcb = l2cu_find_rcb_by_psm(kPsm);
    p_ccb->chnl_state = CST_OPEN;
    p_ccb->remote_cid = kRemoteCid;
    p_ccb->config_done = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
    p_ccb->local_cfg.fcr = {s.mode, s.our_window, s.max_transmit, 2000, 12000, s.tx_mps};
    p_ccb->local_cfg.fcr_present = true;
    p_ccb->peer_cfg.fcr = {s.mode, s.peer_window, s.max_transmit, 2000, 12000, s.tx_mps};
    p_ccb->peer_cfg.mtu = s.peer_mtu;
    p_ccb->tx_mps = s.tx_mps;
    p_ccb->rx_mtu_limit =
        static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm.user_rx_pool_id) - L2CAP_MAX_SDU_OVERHEAD);
    p_ccb->no_fcs_bits = s.fcs ? 0 : L2CAP_BYPASS_FCS;
    p_ccb->fcrb.max_held_acks = static_cast<uint8_t>(s.our_window / 3);
    p_ccb->buff_quota = 0;  // no congestion reports in these tests
  }
  static tL2C_LCB *connected_link() {
    tL2C_LCB *p_lcb = l2cu_allocate_lcb(kPeer, false, BT_TRANSPORT_BR_EDR);
    p_lcb->link_state = LST_CONNECTED;
    p_lcb->handle = kHandle;
    p_lcb->peer_ext_features = L2CAP_EXTFEA_SUPPORTED_MASK;
    return p_lcb;
  }
  void open(const ChannelSetup &s = {}) {
    setup_ = s;
    g_wire.with_fcs = s.fcs;
    run([&] {
      p_lcb_ = connected_link();
      p_ccb_ = open_channel(p_lcb_, s);
      lcid_ = p_ccb_->local_cid;
    });
  }

  // The peer's frames. control(2) [sdu_len(2)] payload, with the basic
  // header in front and the FCS behind.
  Bytes frame(uint16_t ctrl, const Bytes &info) const {
    namespace air = qxtest::l2cap;
    const Bytes l2cap = air::fcr_frame(lcid_, ctrl, info, setup_.fcs ? air::Fcs::kGood : air::Fcs::kNone);
    // handle(2) hci_len(2)
    Bytes acl(4 + l2cap.size());
    acl[0] = static_cast<uint8_t>(kHandle);
    acl[1] = static_cast<uint8_t>((kHandle >> 8) | 0x20);
    acl[2] = static_cast<uint8_t>(l2cap.size());
    acl[3] = static_cast<uint8_t>(l2cap.size() >> 8);
    std::copy(l2cap.begin(), l2cap.end(), acl.begin() + 4);
    return acl;
  }
  static uint16_t i_ctrl(uint8_t tx, uint8_t req, uint8_t sar, bool f = false) {
    return qxtest::l2cap::i_control(tx, req, sar, f);
  }
  static uint16_t s_ctrl(uint8_t sup, uint8_t req, bool p = false, bool f = false) {
    return qxtest::l2cap::s_control(sup, req, p, f);
  }
  // An I-frame from the peer; ReqSeq 0 acknowledges nothing of ours.
  Bytes i_frame(uint8_t tx, uint8_t sar, const Bytes &info, uint8_t req = 0, bool f = false) const {
    return frame(i_ctrl(tx, req, sar, f), info);
  }
  Bytes s_frame(uint8_t sup, uint8_t req, bool p = false, bool f = false) const {
    return frame(s_ctrl(sup, req, p, f), {});
  }

  void receive(const Bytes &packet) {
    run([&] {
      BT_HDR *p = qxtest::acl_packet_buffer(packet.data(), packet.size());
      ASSERT_NE(p, nullptr);
      l2c_rcv_acl_data(p);
    });
  }
  // The user writes an SDU of `len` bytes (stack task), from a buffer
  // large enough for it.
  uint8_t write(size_t len, uint8_t seed = 0) {
    uint8_t result = 0;
    run([&] {
      BT_HDR *p = sdu_buffer(len, seed);
      ASSERT_NE(p, nullptr);
      result = L2CA_DataWrite(lcid_, p);
    });
    return result;
  }
  // `units` 100-ms units pass on the quick list.
  void advance_quick(int units) {
    run([units] {
      for (int i = 0; i < units; ++i) btu_process_quick_timer_evt();
    });
  }

  std::vector<std::string> take_sent() {
    std::vector<std::string> out;
    for (const Frame &f : g_wire.sent) out.push_back(f.text());
    sent_frames_.insert(sent_frames_.end(), g_wire.sent.begin(), g_wire.sent.end());
    g_wire.sent.clear();
    return out;
  }
  std::vector<std::string> take_heard() {
    std::vector<std::string> out;
    out.swap(g_user.heard);
    return out;
  }
  // A copy of the channel's retransmission state (stack task).
  tL2C_FCRB fcrb() {
    tL2C_FCRB copy{};
    run([&] { copy = p_ccb_->fcrb; });
    return copy;
  }

  qxtest::StackRig rig_;
  qxtest::PoolUse baseline_{};
  ChannelSetup setup_;
  tL2C_LCB *p_lcb_ = nullptr;
  tL2C_CCB *p_ccb_ = nullptr;
  uint16_t lcid_ = 0;
  std::vector<Frame> sent_frames_;
};

using Strings = std::vector<std::string>;

}  // namespace l2cfcr
