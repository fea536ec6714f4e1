// A world for direct tests of L2CAP's channels on the stack task: the HCI
// rig (its commands are recorded), connected link records, one user's
// registration whose callbacks are recorded, and the seams around what
// L2CAP does not build yet. Include it in one test file per executable;
// that file's ctest lines wrap every function defined below as __wrap_.
//
// The security seam stands in front of the link manager's check: the test
// grants it inside the call, keeps it pending and answers later, or refuses
// it. The senders record what they were asked to send; the configuration
// processing and the retransmission negotiation return what the test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btm_int.h"
#include "btu.h"
#include "hcidefs.h"
#include "gki_task_kit.h"
#include "stack_rig.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2c_test_basics.h"

namespace l2ctest {

using qxtest::Bytes;

using namespace l2cbasics;
constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint16_t kHandle2 = 0x0043;
constexpr uint8_t kPeerId = 5;

// ---- What the seams saw and answer --------------------------------------

enum class Sec { kGrant, kPending, kRefuse };

struct Seams {
  std::vector<std::string> sent;   // signalling asked for, security requests, transmission starts
  std::vector<std::string> calls;  // configuration processing and retransmission calls
  std::vector<tL2CAP_CHNL_CFG> cfg_reqs;  // what each Configuration Request carried
  Sec sec = Sec::kGrant;
  tBTM_RESULT sec_refusal = 3;
  void *sec_ref = nullptr;  // the pending check's channel
  uint8_t peer_cfg_answer = 1;
  uint8_t chan_modes = L2CAP_FCR_CHAN_OPT_BASIC;
  bool our_req_ok = true;
  bool renegotiated = false;
};
inline Seams g_seams;

}  // namespace l2ctest

extern "C" {

tBTM_RESULT __wrap_btm_sec_l2cap_access_req(const BD_ADDR bd_addr, uint16_t psm, uint16_t handle, bool is_originator,
                                            tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  using namespace l2ctest;
  (void)handle;
  g_seams.sent.push_back(fmt("sec %s 0x%04x", is_originator ? "orig" : "term", psm));
  switch (g_seams.sec) {
    case Sec::kGrant:
      p_callback(bd_addr, BT_TRANSPORT_BR_EDR, p_ref_data, BTM_SUCCESS);
      return BTM_SUCCESS;
    case Sec::kPending:
      g_seams.sec_ref = p_ref_data;
      return BTM_CMD_STARTED;
    case Sec::kRefuse:
      p_callback(bd_addr, BT_TRANSPORT_BR_EDR, p_ref_data, g_seams.sec_refusal);
      return g_seams.sec_refusal;
  }
  return BTM_SUCCESS;
}
void __wrap_btm_sec_abort_access_req(const BD_ADDR) { l2ctest::g_seams.sent.push_back("sec abort"); }
void __wrap_l2cu_send_peer_connect_req(tL2C_CCB *) { l2ctest::g_seams.sent.push_back("conn_req"); }
void __wrap_l2cu_send_peer_connect_rsp(tL2C_CCB *, uint16_t result, uint16_t status) {
  l2ctest::g_seams.sent.push_back(l2ctest::fmt("conn_rsp %u %u", result, status));
}
void __wrap_l2cu_send_peer_config_req(tL2C_CCB *, tL2CAP_CHNL_CFG *p_cfg) {
  l2ctest::g_seams.sent.push_back("cfg_req");
  l2ctest::g_seams.cfg_reqs.push_back(*p_cfg);
}
void __wrap_l2cu_send_peer_config_rsp(tL2C_CCB *, tL2CAP_CHNL_CFG *p_cfg) {
  l2ctest::g_seams.sent.push_back(l2ctest::fmt("cfg_rsp %u", p_cfg->result));
}
void __wrap_l2cu_send_peer_disc_req(tL2C_CCB *) { l2ctest::g_seams.sent.push_back("disc_req"); }
void __wrap_l2cu_send_peer_disc_rsp(tL2C_LCB *, uint8_t remote_id, uint16_t local_cid, uint16_t remote_cid) {
  l2ctest::g_seams.sent.push_back(l2ctest::fmt("disc_rsp %u 0x%04x 0x%04x", remote_id, local_cid, remote_cid));
}
void __wrap_l2cu_send_peer_echo_req(tL2C_LCB *, const uint8_t *, uint16_t data_len) {
  l2ctest::g_seams.sent.push_back(l2ctest::fmt("echo_req %u", data_len));
}
uint8_t __wrap_l2cu_process_peer_cfg_req(tL2C_CCB *, tL2CAP_CHNL_CFG *) {
  l2ctest::g_seams.calls.push_back("peer_cfg_req");
  return l2ctest::g_seams.peer_cfg_answer;
}
void __wrap_l2cu_process_peer_cfg_rsp(tL2C_CCB *, tL2CAP_CHNL_CFG *) { l2ctest::g_seams.calls.push_back("peer_cfg_rsp"); }
void __wrap_l2cu_process_our_cfg_req(tL2C_CCB *, tL2CAP_CHNL_CFG *) { l2ctest::g_seams.calls.push_back("our_cfg_req"); }
void __wrap_l2cu_process_our_cfg_rsp(tL2C_CCB *, tL2CAP_CHNL_CFG *) { l2ctest::g_seams.calls.push_back("our_cfg_rsp"); }
uint8_t __wrap_l2c_fcr_chk_chan_modes(tL2C_CCB *) { return l2ctest::g_seams.chan_modes; }
bool __wrap_l2c_fcr_adj_our_req_options(tL2C_CCB *, tL2CAP_CHNL_CFG *) { return l2ctest::g_seams.our_req_ok; }
bool __wrap_l2c_fcr_renegotiate_chan(tL2C_CCB *, tL2CAP_CHNL_CFG *) {
  l2ctest::g_seams.calls.push_back("renegotiate");
  return l2ctest::g_seams.renegotiated;
}
void __wrap_l2c_fcr_proc_tout(tL2C_CCB *) { l2ctest::g_seams.calls.push_back("fcr_tout"); }
void __wrap_l2c_fcr_proc_ack_tout(tL2C_CCB *) { l2ctest::g_seams.calls.push_back("fcr_ack_tout"); }
void __wrap_l2c_link_check_send_pkts(tL2C_LCB *, tL2C_CCB *, BT_HDR *p_buf) {
  l2ctest::g_seams.sent.push_back("xmit");
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}
bool __real_l2cu_create_conn(tL2C_LCB *p_lcb, uint8_t transport);
bool __wrap_l2cu_create_conn(tL2C_LCB *p_lcb, uint8_t transport) {
  l2ctest::g_seams.sent.push_back("create_conn");
  return __real_l2cu_create_conn(p_lcb, transport);
}

}  // extern "C"

namespace l2ctest {

// ---- One user's callbacks -------------------------------------------------

struct User {
  std::vector<std::string> heard;
  // Re-entrant steps a test hangs on a callback.
  std::function<void(uint16_t, uint16_t)> on_connect_cfm;
  std::function<void(uint16_t, bool)> on_disconnect_ind;
  std::function<void(uint16_t, bool)> on_congestion;
};
inline User g_user_a;
inline User g_user_b;

template <User *U>
struct Callbacks {
  static void connect_ind(const BD_ADDR, uint16_t lcid, uint16_t psm, uint8_t id) {
    U->heard.push_back(fmt("connect_ind 0x%04x 0x%04x %u", lcid, psm, id));
  }
  static void connect_cfm(uint16_t lcid, uint16_t result) {
    U->heard.push_back(fmt("connect_cfm 0x%04x 0x%04x", lcid, result));
    if (U->on_connect_cfm) U->on_connect_cfm(lcid, result);
  }
  static void connect_pnd(uint16_t lcid) { U->heard.push_back(fmt("connect_pnd 0x%04x", lcid)); }
  static void config_ind(uint16_t lcid, tL2CAP_CHNL_CFG *) { U->heard.push_back(fmt("config_ind 0x%04x", lcid)); }
  static void config_cfm(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
    U->heard.push_back(fmt("config_cfm 0x%04x %u", lcid, p_cfg->result));
  }
  static void disconnect_ind(uint16_t lcid, bool ack) {
    U->heard.push_back(fmt("disconnect_ind 0x%04x %d", lcid, ack));
    if (U->on_disconnect_ind) U->on_disconnect_ind(lcid, ack);
  }
  static void disconnect_cfm(uint16_t lcid, uint16_t result) {
    U->heard.push_back(fmt("disconnect_cfm 0x%04x 0x%04x", lcid, result));
  }
  static void qos_violation_ind(const BD_ADDR) { U->heard.push_back("qos_violation"); }
  // The receiver owns the buffer.
  static void data_ind(uint16_t lcid, BT_HDR *p_buf) {
    U->heard.push_back(fmt("data_ind 0x%04x %u", lcid, p_buf->len));
    GKI_freebuf(p_buf);
  }
  static void congestion_status(uint16_t lcid, bool congested) {
    U->heard.push_back(fmt("congestion 0x%04x %d", lcid, congested));
    if (U->on_congestion) U->on_congestion(lcid, congested);
  }
  static void tx_complete(uint16_t lcid, uint16_t count) { U->heard.push_back(fmt("tx_complete 0x%04x %u", lcid, count)); }
  static constexpr tL2CAP_APP_CBACKS kAll = {connect_ind, connect_cfm,      connect_pnd,       config_ind,
                                            config_cfm,  disconnect_ind,   disconnect_cfm,    qos_violation_ind,
                                            data_ind,    congestion_status, tx_complete};
};

// An SDU of `len` bytes with the room L2CAP needs in front.
inline BT_HDR *sdu(uint16_t len) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + len)));
  p->event = 0;
  p->offset = L2CAP_MIN_OFFSET;
  p->len = len;
  p->layer_specific = 0;
  memset(reinterpret_cast<uint8_t *>(p + 1) + p->offset, 0x5A, len);
  return p;
}

// ---- The world ------------------------------------------------------------

class L2capWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seams = Seams{};
    g_user_a = User{};
    g_user_b = User{};
    rig_.run([] { l2c_init(); });
    rig_.take_sent();
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    clean();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
  }

  // Releases every channel and link on the stack task and forgets what the
  // seams saw.
  void clean() {
    rig_.run([] {
      for (tL2C_CCB &ccb : l2cb.channels) l2cu_release_ccb(&ccb);
      for (tL2C_LCB &lcb : l2cb.links)
        if (lcb.in_use) l2cu_release_lcb(&lcb);
    });
    hci();
    const Sec sec = g_seams.sec;
    g_seams = Seams{};
    g_seams.sec = sec;
    g_user_a.heard.clear();
    g_user_b.heard.clear();
  }

  void run(const std::function<void()> &fn) { rig_.run(fn); }

  static uint16_t register_a(uint16_t psm = kPsm) { return L2CA_Register(psm, &Callbacks<&g_user_a>::kAll); }
  static uint16_t register_b(uint16_t psm) { return L2CA_Register(psm, &Callbacks<&g_user_b>::kAll); }

  // A link record that is up, as link control leaves it (stack task).
  static tL2C_LCB *connected_link(const uint8_t *bda = kPeer, uint16_t handle = kHandle) {
    tL2C_LCB *p_lcb = l2cu_allocate_lcb(bda, false, BT_TRANSPORT_BR_EDR);
    p_lcb->link_state = LST_CONNECTED;
    p_lcb->handle = handle;
    return p_lcb;
  }
  // A channel of the PSM's registration put into `state` (stack task).
  static tL2C_CCB *channel_in(tL2C_LCB *p_lcb, uint8_t state, uint16_t psm = kPsm) {
    tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
    p_ccb->p_rcb = l2cu_find_rcb_by_psm(psm);
    p_ccb->chnl_state = state;
    p_ccb->remote_cid = kRemoteCid;
    p_ccb->peer_id = kPeerId;
    return p_ccb;
  }
  // Seconds left on the channel's timer; 0 when it does not run.
  static int32_t timer_left(tL2C_CCB *p_ccb) {
    if (!p_ccb->in_use || !p_ccb->timer.in_use) return 0;
    EXPECT_EQ(p_ccb->timer.event, BTU_TTYPE_L2CAP_CHNL);
    return btu_remaining_time(&p_ccb->timer);
  }
  // The HCI commands sent since the last look, as "opcode params"; each is
  // answered, so the command window gives its buffer back.
  std::vector<std::string> hci() {
    std::vector<std::string> out;
    for (const Bytes &c : rig_.take_sent()) {
      std::string line = fmt("%04x", qxtest::cmd_opcode(c));
      for (size_t i = 3; i < c.size(); ++i) line += fmt(" %02x", c[i]);
      out.push_back(line);
      rig_.event(qxtest::hci_command_status(qxtest::cmd_opcode(c), 0));
    }
    return out;
  }

  qxtest::StackRig rig_;
  qxtest::PoolUse baseline_{};
};

}  // namespace l2ctest
