// A world for direct tests of RFCOMM's multiplexer on the stack task: RFCOMM
// started afresh, L2CAP's calls answered in its place (each call recorded,
// each frame written kept as bytes), frames handed in as L2CAP hands them
// up, the multiplexer's calls into the port layer recorded on their way
// (the port layer still runs), and the main timer list moved by hand.
// Include it in one test file per executable; that file's ctest lines wrap
// the L2CA_ calls and the port-layer entry points defined below.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btu.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "rfc_frames.h"
#include "rfc_int.h"
#include "rfc_port_watch.h"
#include "stack_rig.h"

namespace rfctest {

using Bytes = std::vector<uint8_t>;

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kLcid = 0x0040;
constexpr uint8_t kId = 7;

inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *f, ...) {
  char line[200];
  va_list ap;
  va_start(ap, f);
  vsnprintf(line, sizeof(line), f, ap);
  va_end(ap);
  return line;
}

// What L2CAP was asked and what it answers.
struct L2cap {
  std::vector<std::string> calls;  // every L2CA_ call but the writes
  std::vector<Bytes> written;      // each frame given to L2CA_DataWrite
  std::vector<uint16_t> write_cids;
  std::vector<tL2CAP_CHNL_CFG> cfg_reqs;
  std::vector<tL2CAP_CHNL_CFG> cfg_rsps;
  uint16_t next_lcid = kLcid;  // what L2CA_ConnectReq returns
  const tL2CAP_APP_CBACKS *p_reg = nullptr;
};
inline L2cap g_l2;


}  // namespace rfctest

extern "C" {

uint16_t __wrap_L2CA_Register(uint16_t psm, const tL2CAP_APP_CBACKS *p_cb_info) {
  rfctest::g_l2.calls.push_back(rfctest::fmt("Register 0x%04x", psm));
  rfctest::g_l2.p_reg = p_cb_info;
  return psm;
}
uint16_t __wrap_L2CA_ConnectReq(uint16_t psm, const BD_ADDR) {
  rfctest::g_l2.calls.push_back(rfctest::fmt("ConnectReq 0x%04x -> 0x%04x", psm, rfctest::g_l2.next_lcid));
  return rfctest::g_l2.next_lcid;
}
bool __wrap_L2CA_ConnectRsp(const BD_ADDR, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status) {
  rfctest::g_l2.calls.push_back(rfctest::fmt("ConnectRsp id %u 0x%04x %u %u", id, lcid, result, status));
  return true;
}
bool __wrap_L2CA_ConfigReq(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  rfctest::g_l2.calls.push_back(rfctest::fmt("ConfigReq 0x%04x", cid));
  rfctest::g_l2.cfg_reqs.push_back(*p_cfg);
  return true;
}
bool __wrap_L2CA_ConfigRsp(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  rfctest::g_l2.calls.push_back(rfctest::fmt("ConfigRsp 0x%04x %u", cid, p_cfg->result));
  rfctest::g_l2.cfg_rsps.push_back(*p_cfg);
  return true;
}
bool __wrap_L2CA_DisconnectReq(uint16_t cid) {
  rfctest::g_l2.calls.push_back(rfctest::fmt("DisconnectReq 0x%04x", cid));
  return true;
}
bool __wrap_L2CA_DisconnectRsp(uint16_t cid) {
  rfctest::g_l2.calls.push_back(rfctest::fmt("DisconnectRsp 0x%04x", cid));
  return true;
}
// L2CAP owns the buffer: its bytes are kept, the buffer freed.
uint8_t __wrap_L2CA_DataWrite(uint16_t cid, BT_HDR *p_data) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_data + 1) + p_data->offset;
  rfctest::g_l2.written.emplace_back(p, p + p_data->len);
  rfctest::g_l2.write_cids.push_back(cid);
  GKI_freebuf(p_data);
  return L2CAP_DW_SUCCESS;
}

// The port layer's entry points the multiplexer and the frame decoder call:
// each recorded, then run.
void __real_rfc_port_sm_execute(tPORT_RECORD *p_port, uint16_t event, void *p_data);
void __wrap_rfc_port_sm_execute(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  rfcwatch::seen("rfc_port_sm_execute", event);
  __real_rfc_port_sm_execute(p_port, event, p_data);
}
void __real_rfc_inc_credit(tPORT_RECORD *p_port, uint8_t credit);
void __wrap_rfc_inc_credit(tPORT_RECORD *p_port, uint8_t credit) {
  rfcwatch::seen("rfc_inc_credit", credit);
  __real_rfc_inc_credit(p_port, credit);
}
void __real_rfc_process_pn(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame);
void __wrap_rfc_process_pn(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame) {
  rfcwatch::seen("rfc_process_pn", is_command);
  __real_rfc_process_pn(p_mcb, is_command, p_frame);
}
void __real_rfc_process_rpn(tRFC_MUX_CB *p_mcb, bool is_command, bool is_request, tRFC_RX_FRAME *p_frame);
void __wrap_rfc_process_rpn(tRFC_MUX_CB *p_mcb, bool is_command, bool is_request, tRFC_RX_FRAME *p_frame) {
  rfcwatch::seen("rfc_process_rpn", is_command);
  __real_rfc_process_rpn(p_mcb, is_command, is_request, p_frame);
}
void __real_rfc_process_msc(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame);
void __wrap_rfc_process_msc(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame) {
  rfcwatch::seen("rfc_process_msc", is_command);
  __real_rfc_process_msc(p_mcb, is_command, p_frame);
}
void __real_rfc_process_rls(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame);
void __wrap_rfc_process_rls(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame) {
  rfcwatch::seen("rfc_process_rls", is_command);
  __real_rfc_process_rls(p_mcb, is_command, p_frame);
}
void __real_rfc_process_nsc(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *p_frame);
void __wrap_rfc_process_nsc(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *p_frame) {
  rfcwatch::seen("rfc_process_nsc", 0);
  __real_rfc_process_nsc(p_mcb, p_frame);
}
void __real_rfc_process_test_rsp(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf);
void __wrap_rfc_process_test_rsp(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf) {
  rfcwatch::seen("rfc_process_test_rsp");
  __real_rfc_process_test_rsp(p_mcb, p_buf);
}
void __real_rfc_process_fcon(tRFC_MUX_CB *p_mcb, bool is_command);
void __wrap_rfc_process_fcon(tRFC_MUX_CB *p_mcb, bool is_command) {
  rfcwatch::seen("rfc_process_fcon", is_command);
  __real_rfc_process_fcon(p_mcb, is_command);
}
void __real_rfc_process_fcoff(tRFC_MUX_CB *p_mcb, bool is_command);
void __wrap_rfc_process_fcoff(tRFC_MUX_CB *p_mcb, bool is_command) {
  rfcwatch::seen("rfc_process_fcoff", is_command);
  __real_rfc_process_fcoff(p_mcb, is_command);
}
void __real_rfc_process_l2cap_congestion(tRFC_MUX_CB *p_mcb, bool congested);
void __wrap_rfc_process_l2cap_congestion(tRFC_MUX_CB *p_mcb, bool congested) {
  rfcwatch::seen("rfc_process_l2cap_congestion", congested);
  __real_rfc_process_l2cap_congestion(p_mcb, congested);
}

}  // extern "C"

namespace rfctest {

// ---- Frames as a peer sends them ------------------------------------------

using namespace qxtest::rfcomm;

// A received SDU as L2CAP hands it up: `offset` octets in front (a basic-mode
// channel's headers), in a buffer of `size` user octets (0: just enough).
inline BT_HDR *rx_buf(const Bytes &frame, uint16_t offset = 8, uint16_t size = 0) {
  const uint16_t need = static_cast<uint16_t>(sizeof(BT_HDR) + offset + frame.size());
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(size != 0 ? size : need));
  p->event = 0;
  p->offset = offset;
  p->len = static_cast<uint16_t>(frame.size());
  p->layer_specific = 0;
  if (!frame.empty()) memcpy(reinterpret_cast<uint8_t *>(p + 1) + offset, frame.data(), frame.size());
  return p;
}

// ---- The world --------------------------------------------------------------

class RfcWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    g_l2 = L2cap{};
    run([] {
      RFCOMM_Init();
      PORT_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
    });
    baseline_ = qxtest::pools_in_use();
    g_l2.calls.clear();
    standin_calls_clear();
    rfcwatch::g_seen.clear();
    log_.clear();
  }
  void TearDown() override {
    run([] {
      for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) rfc_release_multiplexer_channel(&mcb);
      for (tPORT_RECORD &port : rfc_cb.port.port) rfc_port_timer_stop(&port);
    });
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
  }

  void run(const std::function<void()> &fn) { rig_.run(fn); }

  // L2CAP's calls since the last look, and forgets them.
  static std::vector<std::string> l2() {
    std::vector<std::string> out;
    out.swap(g_l2.calls);
    return out;
  }
  // The frames written since the last look, as hex, and forgets them.
  static std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const Bytes &f : g_l2.written) out.push_back(hex(f));
    g_l2.written.clear();
    g_l2.write_cids.clear();
    return out;
  }
  // The port layer's entry points the multiplexer called, and forgets them.
  static std::vector<std::string> port_calls() {
    std::vector<std::string> out;
    out.swap(rfcwatch::g_seen);
    return out;
  }
  // Hands a received frame to RFCOMM on `lcid`.
  void receive(const Bytes &frame, uint16_t lcid = kLcid) {
    run([&] { RFCOMM_BufDataInd(lcid, rx_buf(frame)); });
  }
  // Seconds of the multiplexer's timer left; 0 when it does not run.
  int32_t timer_left(tRFC_MUX_CB *p_mcb) {
    int32_t left = 0;
    run([&] {
      if (p_mcb->tle.in_use && p_mcb->tle.event == BTU_TTYPE_RFCOMM_MFC) left = btu_remaining_time(&p_mcb->tle);
    });
    return left;
  }
  void advance(int seconds) { rig_.advance_main_list(seconds); }

  // A multiplexer put into `state` the way the table gets there: an
  // initiator through a start request, an acceptor through the peer's
  // connection; to `peer` on the L2CAP channel `lcid`.
  tRFC_MUX_CB *mux_in(uint8_t state, bool initiator, const uint8_t *peer = kPeer, uint16_t lcid = kLcid) {
    tRFC_MUX_CB *p_mcb = nullptr;
    const uint16_t next_lcid = g_l2.next_lcid;
    g_l2.next_lcid = lcid;
    run([&] {
      if (initiator || state == RFC_MX_STATE_IDLE) {
        p_mcb = rfc_alloc_multiplexer_channel(peer, initiator);
        if (state == RFC_MX_STATE_IDLE) {
          // As a failed start leaves it: still named by its channel.
          p_mcb->lcid = lcid;
          rfc_save_lcid_mcb(p_mcb, lcid);
          return;
        }
        RFCOMM_StartReq(p_mcb);
        if (state == RFC_MX_STATE_WAIT_CONN_CNF) return;
        RFCOMM_ConnectCnf(lcid, 0);
      } else {
        RFCOMM_ConnectInd(peer, lcid, BT_PSM_RFCOMM, kId);
        p_mcb = rfc_find_lcid_mcb(lcid);
      }
      if (state == RFC_MX_STATE_CONFIGURE) return;
      tL2CAP_CHNL_CFG cfg{};
      cfg.mtu_present = true;
      cfg.mtu = 672;
      RFCOMM_ConfigInd(lcid, &cfg);
      tL2CAP_CHNL_CFG ok{};
      RFCOMM_ConfigCnf(lcid, &ok);
      if (state == RFC_MX_STATE_SABME_WAIT_UA || state == RFC_MX_STATE_WAIT_SABME) return;
      // The peer's answer on DLCI 0.
      RFCOMM_BufDataInd(lcid, rx_buf(initiator ? ctrl_frame(0, true, 0x73) : ctrl_frame(0, true, 0x3F)));
      if (state == RFC_MX_STATE_CONNECTED) return;
      rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CLOSE_REQ, nullptr);
    });
    g_l2.next_lcid = next_lcid;
    EXPECT_NE(p_mcb, nullptr);
    if (p_mcb != nullptr) {
      EXPECT_EQ(p_mcb->state, state);
    }
    l2();
    sent();
    port_calls();
    standin_calls_clear();
    log_.clear();
    return p_mcb;
  }

  // A port record placed on `dlci` of the multiplexer, as the port layer
  // binds one: with its link open, or (`open` false) a client port waiting
  // for the multiplexer.
  tPORT_RECORD *place_port(tRFC_MUX_CB *p_mcb, uint8_t handle, uint8_t dlci, bool open = true) {
    tPORT_RECORD *p = &rfc_cb.port.port[handle - 1];
    run([&] {
      memset(p, 0, sizeof(*p));
      p->inx = handle;
      p->in_use = true;
      p->dlci = dlci;
      memcpy(p->bd_addr, p_mcb->bd_addr, BD_ADDR_LEN);
      p->mtu = 667;
      port_select_mtu(p);
      p->peer_mtu = 127;
      p->state = open ? PORT_STATE_OPENED : PORT_STATE_OPENING;
      p->rfc_state = open ? RFC_STATE_OPENED : RFC_STATE_CLOSED;
      p->p_mcb = p_mcb;
      p_mcb->port_inx[dlci] = handle;
    });
    return p;
  }

  qxtest::StackRig rig_;
  qxtest::LogCapture log_;
  qxtest::PoolUse baseline_{};
};

}  // namespace rfctest
