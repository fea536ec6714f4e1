// A world for direct tests of SDP's connections on the stack task: SDP
// started afresh, the L2CAP calls it makes recorded and answered in L2CAP's
// place, every search completion recorded, and the callbacks of PSM 1 and
// the timer lists driven by the test. Include it in one test file per
// executable whose ctest line wraps the L2CA_ functions defined below.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "btu.h"
#include "gki_task_kit.h"
#include "l2c_api.h"
#include "log_capture.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "stack_rig.h"
#include "text_format.h"

namespace sdpconntest {

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};

using qxtest::fmt;

// What SDP asked of L2CAP, and what L2CAP answers.
struct L2capSeam {
  std::vector<std::string> calls;
  std::vector<tL2CAP_CHNL_CFG> cfg_reqs;
  std::vector<tL2CAP_CHNL_CFG> cfg_rsps;
  std::deque<uint16_t> cids;  // the ids the next connect requests get; 0x40 onwards once empty
  uint16_t next_cid = 0x0040;
  std::vector<std::vector<uint8_t>> sent;  // the SDUs written, in order
  std::vector<uint16_t> sent_cids;         // and their channels
};
inline L2capSeam g_l2;

// Every completion, in order, as "<form> <status> [address] [user data]".
inline std::vector<std::string> g_done;
// Runs inside a completion when set.
inline std::function<void(uint16_t)> g_on_done;

inline void done_plain(tSDP_STATUS status) {
  g_done.push_back(fmt("done 0x%04x", status));
  if (g_on_done) g_on_done(status);
}
inline void done_ud(tSDP_STATUS status, uint32_t user_data) { g_done.push_back(fmt("done_ud 0x%04x %u", status, user_data)); }
inline void done_addr(tSDP_STATUS status, const BD_ADDR bd_addr, uint32_t user_data) {
  g_done.push_back(fmt("done_addr 0x%04x %02x:%02x %u", status, bd_addr[3], bd_addr[5], user_data));
}

}  // namespace sdpconntest

extern "C" {

uint16_t __wrap_L2CA_ConnectReq(uint16_t psm, const BD_ADDR) {
  using sdpconntest::g_l2;
  uint16_t cid = g_l2.next_cid;
  if (!g_l2.cids.empty()) {
    cid = g_l2.cids.front();
    g_l2.cids.pop_front();
  } else {
    ++g_l2.next_cid;
  }
  g_l2.calls.push_back(sdpconntest::fmt("connect_req 0x%04x -> 0x%04x", psm, cid));
  return cid;
}
bool __wrap_L2CA_ConnectRsp(const BD_ADDR, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status) {
  sdpconntest::g_l2.calls.push_back(sdpconntest::fmt("connect_rsp %u 0x%04x %u %u", id, lcid, result, status));
  return true;
}
bool __wrap_L2CA_ConfigReq(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  sdpconntest::g_l2.calls.push_back(sdpconntest::fmt("config_req 0x%04x", cid));
  sdpconntest::g_l2.cfg_reqs.push_back(*p_cfg);
  return true;
}
bool __wrap_L2CA_ConfigRsp(uint16_t cid, tL2CAP_CHNL_CFG *p_cfg) {
  sdpconntest::g_l2.calls.push_back(sdpconntest::fmt("config_rsp 0x%04x %u", cid, p_cfg->result));
  sdpconntest::g_l2.cfg_rsps.push_back(*p_cfg);
  return true;
}
bool __wrap_L2CA_DisconnectReq(uint16_t cid) {
  sdpconntest::g_l2.calls.push_back(sdpconntest::fmt("disconnect_req 0x%04x", cid));
  return true;
}
// Each SDU is kept and listed by its first byte (the SDP PDU id).
uint8_t __wrap_L2CA_DataWrite(uint16_t cid, BT_HDR *p_data) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_data + 1) + p_data->offset;
  EXPECT_EQ(p_data->offset, L2CAP_MIN_OFFSET);
  sdpconntest::g_l2.sent.emplace_back(p, p + p_data->len);
  sdpconntest::g_l2.sent_cids.push_back(cid);
  sdpconntest::g_l2.calls.push_back(
      sdpconntest::fmt("data_write 0x%04x pdu 0x%02x", cid, p_data->len > 0 ? p[0] : 0xFFFFu));
  GKI_freebuf(p_data);
  return L2CAP_DW_SUCCESS;
}
bool __wrap_L2CA_DisconnectRsp(uint16_t cid) {
  sdpconntest::g_l2.calls.push_back(sdpconntest::fmt("disconnect_rsp 0x%04x", cid));
  return true;
}

}  // extern "C"

namespace sdpconntest {

// A peer's configuration: basic mode unless `mode` says otherwise.
inline tL2CAP_CHNL_CFG peer_cfg(bool mtu_present = true, uint16_t mtu = 672, int mode = -1) {
  tL2CAP_CHNL_CFG cfg{};
  cfg.mtu_present = mtu_present;
  cfg.mtu = mtu;
  if (mode >= 0) {
    cfg.fcr_present = true;
    cfg.fcr.mode = static_cast<uint8_t>(mode);
    cfg.fcr.tx_win_sz = 10;
  }
  return cfg;
}

class SdpConnWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    g_l2 = L2capSeam{};
    g_done.clear();
    g_on_done = nullptr;
    run([] {
      sdp_init();
      SDP_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
    });
    log_.clear();
    standin_calls_clear();
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    run([] {
      for (const tSDP_CONN &ccb : sdp_cb.ccb) {
        EXPECT_EQ(ccb.con_state, SDP_STATE_IDLE) << "a block is still in use";
        EXPECT_FALSE(ccb.timer_entry.in_use) << "an inactivity timer still runs";
        EXPECT_FALSE(ccb.retry_timer.in_use) << "a retry timer still runs";
      }
    });
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    g_on_done = nullptr;
  }

 public:
  // The steps a case table drives.
  void run(const std::function<void()> &fn) { rig_.run(fn); }

  // What SDP asked of L2CAP and the completions since the last look.
  std::vector<std::string> l2() { return std::exchange(g_l2.calls, {}); }
  std::vector<std::string> done() { return std::exchange(g_done, {}); }

  bool search(const uint8_t *addr = kPeer, tSDP_DISC_DB *p_db = nullptr) {
    bool started = false;
    run([&] { started = SDP_ServiceSearchRequest(addr, p_db != nullptr ? p_db : db(), done_plain); });
    return started;
  }
  bool cancel(const tSDP_DISC_DB *p_db = nullptr) {
    bool ok = false;
    run([&] { ok = SDP_CancelServiceSearch(p_db != nullptr ? p_db : db()); });
    return ok;
  }

  // The callbacks as L2CAP calls them, on the stack task.
  void connect_ind(uint16_t cid, uint8_t id = 7, const uint8_t *addr = kPeer2) {
    run([&] { sdp_cb.reg_info.connect_ind(addr, cid, SDP_PSM, id); });
  }
  void connect_cfm(uint16_t cid, uint16_t result) { run([&] { sdp_cb.reg_info.connect_cfm(cid, result); }); }
  void config_ind(uint16_t cid, tL2CAP_CHNL_CFG cfg = peer_cfg()) { run([&] { sdp_cb.reg_info.config_ind(cid, &cfg); }); }
  void config_cfm(uint16_t cid, uint16_t result = L2CAP_CFG_OK, bool fcr = false) {
    tL2CAP_CHNL_CFG cfg{};
    cfg.result = result;
    cfg.fcr_present = fcr;
    run([&] { sdp_cb.reg_info.config_cfm(cid, &cfg); });
  }
  void disconnect_ind(uint16_t cid, bool ack) { run([&] { sdp_cb.reg_info.disconnect_ind(cid, ack); }); }
  void disconnect_cfm(uint16_t cid) { run([&] { sdp_cb.reg_info.disconnect_cfm(cid, 0); }); }
  void data_ind(uint16_t cid) {
    BT_HDR *p_buf = qxtest::make_msg(0, 12);
    run([&] { sdp_cb.reg_info.data_ind(cid, p_buf); });
  }
  // `bytes` arrive on the channel, in a buffer of exactly their size.
  void data_ind(uint16_t cid, const std::vector<uint8_t> &bytes) {
    BT_HDR *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + bytes.size())));
    ASSERT_NE(p_buf, nullptr);
    p_buf->offset = 0;
    p_buf->len = static_cast<uint16_t>(bytes.size());
    p_buf->event = 0;
    p_buf->layer_specific = 0;
    if (!bytes.empty()) memcpy(p_buf + 1, bytes.data(), bytes.size());
    run([&] { sdp_cb.reg_info.data_ind(cid, p_buf); });
  }
  // The SDUs written since the last look (and their channels), compared as
  // bytes: their lines leave what l2() lists.
  std::vector<std::vector<uint8_t>> sent(std::vector<uint16_t> *p_cids = nullptr) {
    auto &calls = g_l2.calls;
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const std::string &c) { return c.rfind("data_write", 0) == 0; }),
                calls.end());
    std::vector<uint16_t> cids = std::exchange(g_l2.sent_cids, {});
    if (p_cids != nullptr) *p_cids = cids;
    return std::exchange(g_l2.sent, {});
  }

  // A search whose channel `cid` is configured both ways (state 3).
  void connected_search(uint16_t cid = 0x0040) {
    g_l2.cids.push_back(cid);
    ASSERT_TRUE(search());
    connect_cfm(cid, L2CAP_CONN_OK);
    config_ind(cid);
    config_cfm(cid);
    ASSERT_EQ(state_of(cid), SDP_STATE_CONNECTED);
    l2();
    standin_calls_clear();
  }
  // A server connection on `cid` configured both ways.
  void connected_server(uint16_t cid = 0x0060) {
    connect_ind(cid);
    config_ind(cid);
    config_cfm(cid);
    ASSERT_EQ(state_of(cid), SDP_STATE_CONNECTED);
    l2();
  }

  // The state of the block with the channel id (0 = none).
  uint8_t state_of(uint16_t cid) {
    uint8_t state = SDP_STATE_IDLE;
    run([&] {
      const tSDP_CONN *p_ccb = sdpu_find_ccb_by_cid(cid);
      if (p_ccb != nullptr) state = p_ccb->con_state;
    });
    return state;
  }
  int blocks_in_use() {
    int n = 0;
    run([&] {
      for (const tSDP_CONN &ccb : sdp_cb.ccb) n += ccb.con_state != SDP_STATE_IDLE;
    });
    return n;
  }

  // Lets `units` 100-ms units pass on the quick list.
  void quick_units(int units) {
    run([units] {
      for (int i = 0; i < units; ++i) btu_process_quick_timer_evt();
    });
  }
  // The first block's retry timer: its quick-list units when listed, else 0.
  int32_t retry_units(int block = 0) {
    int32_t units = 0;
    run([&] {
      const GKI_TIMER_ENTRY &t = sdp_cb.ccb[block].retry_timer;
      if (t.in_use) units = t.ticks_initial;
    });
    return units;
  }

  tSDP_DISC_DB *db(int i = 0) { return reinterpret_cast<tSDP_DISC_DB *>(db_mem_[i]); }

  qxtest::StackRig rig_;
  qxtest::LogCapture log_;
  qxtest::PoolUse baseline_{};
  alignas(8) uint8_t db_mem_[6][512] = {};
};

}  // namespace sdpconntest
