// A world for direct tests of L2CAP's reception and signalling on the stack
// task: a link record put into the connected state with a handle, ACL
// packets handed to l2c_rcv_acl_data as the HCI layer delivers them, and
// what L2CAP sends caught where it enters the link's transmit path
// (l2c_link_check_send_pkts, wrapped). The security check stays pending
// unless a test answers it. Include it in one test file per executable whose
// ctest lines wrap l2c_link_check_send_pkts and btm_sec_l2cap_access_req.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acl_packet.h"
#include "btm_int.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2c_sig_user.h"
#include "stack_rig.h"

namespace l2csig {

// What reached the transmit path: each signalling command as "code id len
// data" in hex, each other packet as "data cid <n> <len>". A packet whose
// headers disagree with its length is recorded as "bad header".
struct Wire {
  std::vector<std::string> sent;
  std::vector<std::string> sec;  // security checks asked for
  void *sec_ref = nullptr;
};
inline Wire g_wire;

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

}  // namespace l2csig
