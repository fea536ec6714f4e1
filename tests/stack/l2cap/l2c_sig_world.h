// A world for direct tests of L2CAP's reception and signalling on the stack
// task: a link record put into the connected state with a handle, ACL
// packets handed to l2c_rcv_acl_data as the HCI layer delivers them, and
// what L2CAP sends caught where it enters the link's transmit path
// (l2c_link_check_send_pkts, wrapped). The security check stays pending
// unless a test answers it. Include it in one test file per executable whose
// ctest lines wrap l2c_link_check_send_pkts and btm_sec_l2cap_access_req.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "acl_packet.h"
#include "btm_int.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2c_test_basics.h"
#include "stack_rig.h"

namespace l2csig {

using namespace l2cbasics;

// What reached the transmit path: each signalling command as "code id len
// data" in hex, each other packet as "data cid <n> <len>". A packet whose
// headers disagree with its length is recorded as "bad header".
struct Wire {
  std::vector<std::string> sent;
  std::vector<std::string> sec;  // security checks asked for
  void *sec_ref = nullptr;
};
inline Wire g_wire;

// The test user: what it heard, and what it does on a configuration
// request.
struct User {
  std::vector<std::string> heard;
  std::function<void(uint16_t, tL2CAP_CHNL_CFG *)> on_config_ind;
  std::function<void(uint16_t, uint16_t)> on_connect_cfm;
};
inline User g_user;

struct Callbacks {
  static void connect_ind(const BD_ADDR, uint16_t lcid, uint16_t psm, uint8_t id) {
    g_user.heard.push_back(fmt("connect_ind 0x%04x 0x%04x %u", lcid, psm, id));
  }
  static void connect_cfm(uint16_t lcid, uint16_t result) {
    g_user.heard.push_back(fmt("connect_cfm 0x%04x 0x%04x", lcid, result));
    if (g_user.on_connect_cfm) g_user.on_connect_cfm(lcid, result);
  }
  static void config_ind(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
    g_user.heard.push_back(fmt("config_ind 0x%04x mtu %d %u", lcid, p_cfg->mtu_present ? p_cfg->mtu : -1,
                               p_cfg->fcr_present ? p_cfg->fcr.mode : 0xFF));
    if (g_user.on_config_ind) g_user.on_config_ind(lcid, p_cfg);
  }
  static void config_cfm(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
    g_user.heard.push_back(fmt("config_cfm 0x%04x %u", lcid, p_cfg->result));
  }
  static void disconnect_ind(uint16_t lcid, bool ack) {
    g_user.heard.push_back(fmt("disconnect_ind 0x%04x %d", lcid, ack));
  }
  static void data_ind(uint16_t lcid, BT_HDR *p_buf) {
    g_user.heard.push_back(fmt("data_ind 0x%04x %u", lcid, p_buf->len));
    GKI_freebuf(p_buf);
  }
  static constexpr tL2CAP_APP_CBACKS kAll = {connect_ind, connect_cfm,    nullptr, config_ind, config_cfm,
                                            disconnect_ind, nullptr,     nullptr, data_ind,   nullptr,
                                            nullptr};
};

}  // namespace l2csig

extern "C" {

void __wrap_l2c_link_check_send_pkts(tL2C_LCB *, tL2C_CCB *, BT_HDR *p_buf) {
  using namespace l2csig;
  if (p_buf == nullptr) return;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
  const uint16_t len = p_buf->len;
  auto le16 = [p](int at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); };
  // handle(2) hci_len(2) l2cap_len(2) cid(2) payload
  if (len < 8 || le16(2) != len - 4 || le16(4) != len - 8) {
    g_wire.sent.push_back("bad header");
  } else if (le16(6) == L2CAP_SIGNALLING_CID) {
    // code(1) id(1) cmd_len(2) data
    if (len < 12 || le16(10) != len - 12)
      g_wire.sent.push_back("bad command length");
    else
      g_wire.sent.push_back(hex(Bytes(p + 8, p + len)));
  } else {
    g_wire.sent.push_back(fmt("data cid 0x%04x %u", le16(6), len - 8));
  }
  GKI_freebuf(p_buf);
}

tBTM_RESULT __wrap_btm_sec_l2cap_access_req(const BD_ADDR, uint16_t psm, uint16_t, bool is_originator,
                                            tBTM_SEC_DONE_CB *, void *p_ref_data) {
  l2csig::g_wire.sec.push_back(l2csig::fmt("sec %s 0x%04x", is_originator ? "orig" : "term", psm));
  l2csig::g_wire.sec_ref = p_ref_data;
  return BTM_CMD_STARTED;
}

}  // extern "C"

namespace l2csig {

class SigWorld : public ::testing::Test {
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
    answer_hci();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
  }

  void run(const std::function<void()> &fn) { rig_.run(fn); }

  // HCI commands are answered so the command window gives its buffer back.
  std::vector<uint16_t> answer_hci() {
    std::vector<uint16_t> ops;
    for (const qxtest::Bytes &c : rig_.take_sent()) {
      ops.push_back(qxtest::cmd_opcode(c));
      rig_.event(qxtest::hci_command_status(qxtest::cmd_opcode(c), 0));
    }
    return ops;
  }

  // A link record that is up, as link control leaves it (stack task).
  static tL2C_LCB *connected_link(uint16_t handle = kHandle) {
    tL2C_LCB *p_lcb = l2cu_allocate_lcb(kPeer, false, BT_TRANSPORT_BR_EDR);
    p_lcb->link_state = LST_CONNECTED;
    p_lcb->handle = handle;
    p_lcb->peer_ext_features = L2CAP_EXTFEA_SUPPORTED_MASK;
    return p_lcb;
  }
  // A channel of the test user put into `state` (stack task).
  static tL2C_CCB *channel_in(tL2C_LCB *p_lcb, uint8_t state, uint16_t remote_cid = kRemoteCid) {
    tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
    p_ccb->p_rcb = l2cu_find_rcb_by_psm(kPsm);
    p_ccb->chnl_state = state;
    p_ccb->remote_cid = remote_cid;
    return p_ccb;
  }

  // Hands the packet to L2CAP on the stack task, as the HCI layer does.
  void receive(const Bytes &packet) {
    run([&] {
      BT_HDR *p = qxtest::acl_packet_buffer(packet.data(), packet.size());
      ASSERT_NE(p, nullptr);
      l2c_rcv_acl_data(p);
    });
  }
  // A signalling packet of the given commands on the test link.
  void receive_sig(const Bytes &commands, uint16_t handle = kHandle) {
    receive(qxtest::acl_frame(handle, L2CAP_SIGNALLING_CID, commands));
  }

  std::vector<std::string> take_sent() {
    std::vector<std::string> out;
    out.swap(g_wire.sent);
    return out;
  }
  std::vector<std::string> take_heard() {
    std::vector<std::string> out;
    out.swap(g_user.heard);
    return out;
  }

  qxtest::StackRig rig_;
  qxtest::PoolUse baseline_{};
};

// code(1) id(1) len(2) data
inline Bytes cmd(uint8_t code, uint8_t id, const Bytes &data) {
  Bytes b = {code, id, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace l2csig
