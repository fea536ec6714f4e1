// What the audio gateway's tests on the stack task share: the stack rig
// (no controller) with the system manager, a link opened on a recording
// port, the lines the gateway wrote, the events its application got, and
// the pools checked at the end of each case. The test file wraps
// PORT_WriteData into ag_direct_port_write.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bta_ag_api.h"
#include "bta_ag_int.h"
#include "bta_sys.h"
#include "bta_sys_int.h"
#include "gki_task_kit.h"
#include "qx_placeholder.h"
#include "stack_rig.h"

namespace agtest {

using Lines = std::vector<std::string>;

constexpr uint16_t kPort = 7;
constexpr BD_ADDR kPeer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01};

// What the gateway did, in order: "write <line>" and "evt <code> ..." (any thread).
class AgLog {
 public:
  static void add(const std::string &line) {
    std::lock_guard<std::mutex> lock(mu());
    lines().push_back(line);
  }
  static Lines take() {
    std::lock_guard<std::mutex> lock(mu());
    Lines out;
    out.swap(lines());
    return out;
  }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static Lines &lines() {
    static Lines l;
    return l;
  }
};

// A written piece as a line: a framed result "<text>", else the bytes with
// CR and LF spelled out.
inline std::string render_write(const std::string &bytes) {
  if (bytes.size() >= 4 && bytes.compare(0, 2, "\r\n") == 0 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0 &&
      bytes.find("\r\n", 2) == bytes.size() - 2)
    return "<" + bytes.substr(2, bytes.size() - 4) + ">";
  std::string out;
  for (char c : bytes) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

inline void record_event(tBTA_AG_EVT event, tBTA_AG *p_data) {
  std::string line = "evt " + std::to_string(event) + " hdl " + std::to_string(p_data->hdr.handle);
  if (event >= BTA_AG_SPK_EVT && event <= BTA_AG_AT_BCS_EVT) {
    line += " num " + std::to_string(p_data->val.num) + " '" + p_data->val.str + "'";
  } else if (event == BTA_AG_OPEN_EVT) {
    line += " status " + std::to_string(p_data->open.status) + " service " + std::to_string(p_data->open.service_id);
  } else if (event == BTA_AG_REGISTER_EVT) {
    line += " status " + std::to_string(p_data->reg.status);
  } else if (event == BTA_AG_CONN_EVT) {
    line += " peer_feat " + std::to_string(p_data->conn.peer_feat);
  }
  AgLog::add(line);
}

// Only the writes, rendered.
inline Lines writes_of(const Lines &log) {
  Lines out;
  for (const std::string &l : log)
    if (l.compare(0, 6, "write ") == 0) out.push_back(l.substr(6));
  return out;
}
inline Lines events_of(const Lines &log) {
  Lines out;
  for (const std::string &l : log)
    if (l.compare(0, 4, "evt ") == 0) out.push_back(l);
  return out;
}

class AgDirectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.run([] {
      bta_sys_init();
      memset(&bta_ag_cb, 0, sizeof bta_ag_cb);
      bta_ag_cb.p_cback = record_event;
    });
    AgLog::take();
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    rig_.run([] {
      for (tBTA_AG_SCB &scb : bta_ag_cb.scb) {
        if (scb.in_use) bta_ag_scb_dealloc(&scb);
      }
      while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) GKI_freebuf(p_msg);
      bta_ag_cb.p_cback = nullptr;
    });
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
  }

  void run(const std::function<void()> &fn) { rig_.run(fn); }

  // Link `handle` open on the recording port for the service (BTA_AG_HSP or
  // BTA_AG_HFP), its parser set up as an RFCOMM open does.
  tBTA_AG_SCB *open_link(uint8_t service, tBTA_AG_FEAT features, uint16_t peer_features = 0,
                         uint16_t peer_version = 0x0106, uint16_t handle = 1, uint16_t port = kPort) {
    tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[handle - 1];
    run([&] {
      memset(p_scb, 0, sizeof(*p_scb));
      p_scb->in_use = true;
      p_scb->sco_idx = BTA_AG_NO_SCO_IDX;
      p_scb->features = features;
      p_scb->reg_services = service == BTA_AG_HFP ? BTA_AG_HFP_SERVICE_MASK : BTA_AG_HSP_SERVICE_MASK;
      p_scb->conn_service = service;
      p_scb->conn_handle = port;
      p_scb->peer_features = peer_features;
      p_scb->peer_version = peer_version;
      p_scb->hsp_version = BTA_AG_HSP_VERSION_1_2;
      memcpy(p_scb->peer_addr, kPeer, BD_ADDR_LEN);
      p_scb->state = BTA_AG_OPEN_ST;
      bta_ag_rfc_open(p_scb, nullptr);
    });
    AgLog::take();
    return p_scb;
  }

  // The link's bytes through its parser; what the gateway did.
  Lines feed(tBTA_AG_SCB *p_scb, const std::string &bytes) {
    run([&] { bta_ag_at_parse(&p_scb->at_cb, bytes.data(), static_cast<uint16_t>(bytes.size())); });
    return AgLog::take();
  }

  // One application result for the link, as the state machine runs it.
  Lines result(tBTA_AG_SCB *p_scb, tBTA_AG_RES code, const tBTA_AG_RES_DATA &data) {
    run([&] {
      tBTA_AG_DATA msg;
      memset(&msg, 0, sizeof msg);
      msg.hdr.event = BTA_AG_API_RESULT_EVT;
      msg.hdr.layer_specific = bta_ag_scb_to_idx(p_scb);
      msg.api_result.result = code;
      msg.api_result.data = data;
      bta_ag_result(p_scb, &msg);
    });
    return AgLog::take();
  }

  qxtest::StackRig rig_;
  qxtest::PoolUse baseline_{};
};

inline tBTA_AG_RES_DATA res_data(const char *str = "", uint16_t num = 0, uint8_t ok_flag = 0) {
  tBTA_AG_RES_DATA d;
  memset(&d, 0, sizeof d);
  snprintf(d.str, sizeof d.str, "%s", str);
  d.num = num;
  d.ok_flag = ok_flag;
  return d;
}

}  // namespace agtest
