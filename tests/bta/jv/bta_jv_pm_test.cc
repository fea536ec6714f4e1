// ctest: WRAP=bta_sys_sendmsg,PORT_CheckConnection,GAP_ConnGetRemoteAddr,PORT_WriteDataCO
// The socket service layer's power-mode profiles: five blocks linked to
// RFCOMM and L2CAP connections, and what they report through the system
// manager's power-manager notification (module 26, the block's application
// id and peer) as connections are linked, written, and released.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "jv_direct_world.h"
#include "log_capture.h"
#include "port_api.h"

QXTEST_JV_POSTED_WATCH()

namespace {

constexpr BD_ADDR kPeerA = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0A};
constexpr BD_ADDR kPeerB = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0B};
constexpr BD_ADDR kPeerC = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0C};

// The peers of connected RFCOMM ports and GAP handles.
std::map<uint16_t, const uint8_t *> g_port_peer;
std::map<uint16_t, const uint8_t *> g_gap_peer;
int g_writes = 0;

}  // namespace

extern "C" {
int __wrap_PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t *) {
  auto it = g_port_peer.find(handle);
  if (it == g_port_peer.end()) return PORT_LINE_ERR;
  memcpy(bd_addr, it->second, BD_ADDR_LEN);
  return PORT_SUCCESS;
}
uint8_t *__wrap_GAP_ConnGetRemoteAddr(uint16_t gap_handle) {
  auto it = g_gap_peer.find(gap_handle);
  return it == g_gap_peer.end() ? nullptr : const_cast<uint8_t *>(it->second);
}
int __wrap_PORT_WriteDataCO(uint16_t, int *p_len) {
  ++g_writes;
  *p_len = 0;
  return PORT_SUCCESS;
}
}

namespace jvtest {
namespace {

// One notification the power manager got.
struct Report {
  uint8_t code, id, app_id, peer_last;
  bool operator==(const Report &o) const {
    return code == o.code && id == o.id && app_id == o.app_id && peer_last == o.peer_last;
  }
};
void PrintTo(const Report &r, std::ostream *os) {
  *os << "{code " << int(r.code) << ", id " << int(r.id) << ", app " << int(r.app_id) << ", peer .." << std::hex
      << int(r.peer_last) << "}";
}
std::vector<Report> g_reports;
void pm_cback(tBTA_SYS_CONN_STATUS code, uint8_t id, uint8_t app_id, BD_ADDR peer) {
  g_reports.push_back({code, id, app_id, peer != nullptr ? peer[5] : uint8_t{0}});
}

constexpr uint8_t kOpen = BTA_SYS_CONN_OPEN, kClose = BTA_SYS_CONN_CLOSE, kIdle = BTA_SYS_CONN_IDLE,
                  kBusy = BTA_SYS_CONN_BUSY;

class JvPmTest : public JvDirectWorld {
 protected:
  void SetUp() override {
    JvDirectWorld::SetUp();
    g_port_peer = {{3, kPeerA}, {4, kPeerB}};
    g_gap_peer = {{2, kPeerC}};
    g_reports.clear();
    g_writes = 0;
    enable();
    bta_sys_pm_register(pm_cback);
    // A server in block 0: connection 0 on port 3 (peer A), 1 on port 4
    // (peer B), 2 on port 5 (not connected). L2CAP block 2 with handle 2.
    tBTA_JV_RFC_CB &b = bta_jv_cb.rfc_cb[0];
    b.p_cback = rfc_cback;
    b.handle = 0x81;
    b.max_sess = 7;
    b.curr_sess = 3;
    for (uint16_t si = 0; si < 3; ++si) {
      b.rfc_hdl[si] = static_cast<uint16_t>(3 + si);
      tBTA_JV_PCB &p = bta_jv_cb.port_cb[2 + si];
      p.handle = 0x81u | static_cast<uint32_t>(si << 8);
      p.port_handle = static_cast<uint16_t>(3 + si);
      p.state = BTA_JV_ST_SR_OPEN;
    }
    bta_jv_cb.l2c_cb[2].handle = 2;
    for (int i = 0; i < BTA_JV_MAX_L2C_CONN; ++i)
      if (i != 2) bta_jv_cb.l2c_cb[i].handle = 0xFFFF;  // nothing matches
  }
  void TearDown() override {
    bta_sys_pm_register(nullptr);
    JvDirectWorld::TearDown();
  }

  void set_pm(uint32_t handle, tBTA_JV_PM_ID app_id, tBTA_JV_CONN_STATE init_st = BTA_JV_CONN_OPEN) {
    ASSERT_EQ(BTA_JvSetPmProfile(handle, app_id, init_st), BTA_JV_SUCCESS);
    run_posted();
  }
  std::vector<Report> reports() {
    std::vector<Report> out;
    out.swap(g_reports);
    return out;
  }
  tBTA_JV_PM_CB *pm(int i) { return &bta_jv_cb.pm_cb[i]; }
  tBTA_JV_PM_CB *link_of_port(uint16_t port) { return bta_jv_cb.port_cb[port - 1].p_pm_cb; }
};

// Links go to the first free block: an RFCOMM connection's peer from its
// port, an L2CAP connection's from GAP; a handle that has one gets a
// second; a connection that is not up, and a sixth link, get none.
TEST_F(JvPmTest, LinksTakeTheFirstFreeBlockAndReportTheirInitialState) {
  qxtest::LogCapture log;
  set_pm(0x81, 1);
  EXPECT_EQ(reports(), (std::vector<Report>{{kOpen, BTA_ID_JV, 1, 0x0A}}));
  EXPECT_EQ(pm(0)->handle, 0x81u);
  EXPECT_EQ(pm(0)->state, BTA_JV_PM_IDLE_ST);
  EXPECT_EQ(pm(0)->app_id, 1);
  EXPECT_EQ(memcmp(pm(0)->peer_bd_addr, kPeerA, 6), 0);
  EXPECT_EQ(link_of_port(3), pm(0));

  set_pm(2, 2, BTA_JV_APP_OPEN);
  EXPECT_EQ(reports(), (std::vector<Report>{{BTA_SYS_APP_OPEN, BTA_ID_JV, 2, 0x0C}})) << "an L2CAP handle";
  EXPECT_EQ(bta_jv_cb.l2c_cb[2].p_pm_cb, pm(1));

  set_pm(0x81, 255);
  EXPECT_EQ(reports(), (std::vector<Report>{{kOpen, BTA_ID_JV, 255, 0x0A}})) << "a second block for one handle";
  EXPECT_EQ(link_of_port(3), pm(2));

  set_pm(0x281, 1);
  EXPECT_EQ(reports(), std::vector<Report>{}) << "port 5 is not connected";
  EXPECT_TRUE(log.contains("bta_jv_alloc_set_pm_profile_cb(jv_handle: 0x281, app_id: 1) return NULL"));
  EXPECT_TRUE(log.contains("bta_jv_alloc_set_pm_profile_cb() failed"));
  EXPECT_EQ(pm(3)->state, BTA_JV_PM_FREE_ST);

  set_pm(0x181, 1);
  set_pm(0x181, 3, BTA_JV_CONN_BUSY);
  EXPECT_EQ(reports(), (std::vector<Report>{{kOpen, BTA_ID_JV, 1, 0x0B}, {kBusy, BTA_ID_JV, 3, 0x0B}}))
      << "the fourth and fifth links";
  EXPECT_EQ(pm(4)->state, BTA_JV_PM_BUSY_ST);
  log.clear();
  set_pm(0x81, 4);
  EXPECT_EQ(reports(), std::vector<Report>{}) << "a sixth link: no block left";
  EXPECT_TRUE(log.contains("return NULL"));
}

// Release, for each block of the handle: idle when another block has the
// peer (and this one is not idle), close unless the peer and the
// application id both have other blocks; the connection's link goes.
TEST_F(JvPmTest, ReleaseReportsIdleOrCloseByTheCountsOfPeersAndApplicationIds) {
  qxtest::LogCapture log;
  set_pm(0x81, 1);     // block 0: peer A, app 1
  set_pm(0x181, 1);    // block 1: peer B, app 1
  set_pm(0x81, 255);   // block 2: peer A, app 255
  set_pm(2, 1);        // block 3: peer C, app 1
  reports();
  ASSERT_EQ(bta_jv_set_pm_conn_state(pm(0), BTA_JV_CONN_BUSY), BTA_JV_SUCCESS);
  EXPECT_EQ(bta_jv_set_pm_conn_state(nullptr, BTA_JV_CONN_BUSY), BTA_JV_FAILURE);
  run_posted();
  EXPECT_EQ(reports(), (std::vector<Report>{{kBusy, BTA_ID_JV, 1, 0x0A}}));

  set_pm(0x81, BTA_JV_PM_ID_CLEAR);
  EXPECT_EQ(reports(), (std::vector<Report>{
                           {kIdle, BTA_ID_JV, 1, 0x0A},    // block 0: peer A twice, app 1 three times: idle only
                           {kClose, BTA_ID_JV, 255, 0x0A}  // block 2: peer A once left: close
                       }));
  for (int i : {0, 2}) {
    EXPECT_EQ(pm(i)->state, BTA_JV_PM_FREE_ST);
    EXPECT_EQ(pm(i)->handle, 0xFFu);
    EXPECT_EQ(pm(i)->app_id, 0xFF);
  }
  EXPECT_EQ(link_of_port(3), nullptr);
  EXPECT_TRUE(log.contains("no link to clear")) << "the second block found the link gone";

  set_pm(0x181, BTA_JV_PM_ID_CLEAR);
  EXPECT_EQ(reports(), (std::vector<Report>{{kClose, BTA_ID_JV, 1, 0x0B}})) << "peer B alone: close";
  set_pm(2, BTA_JV_PM_ID_CLEAR);
  EXPECT_EQ(reports(), (std::vector<Report>{{kClose, BTA_ID_JV, 1, 0x0C}}));
  EXPECT_EQ(bta_jv_cb.l2c_cb[2].p_pm_cb, nullptr);

  log.clear();
  set_pm(0x181, BTA_JV_PM_ID_CLEAR);
  EXPECT_EQ(reports(), std::vector<Report>{});
  EXPECT_TRUE(log.contains("bta_jv_set_pm_profile() free pm cb failed: reason 1"));
}

// A write makes an idle linked block busy; every report state maps to its
// notification, and another value reports nothing.
TEST_F(JvPmTest, WritesReportBusyAndEveryStateMapsToItsNotification) {
  set_pm(0x181, 7);
  reports();
  ASSERT_EQ(BTA_JvRfcommWrite(0x181, 1), BTA_JV_SUCCESS);
  ASSERT_EQ(BTA_JvRfcommWrite(0x181, 2), BTA_JV_SUCCESS);
  run_posted();
  EXPECT_EQ(reports(), (std::vector<Report>{{kBusy, BTA_ID_JV, 7, 0x0B}})) << "busy once";
  EXPECT_EQ(g_writes, 2);
  std::vector<JvEvent> events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, BTA_JV_RFCOMM_WRITE_EVT);
  EXPECT_EQ(events[0].data.rfc_write.status, BTA_JV_SUCCESS);
  EXPECT_EQ(events[0].data.rfc_write.handle, 0x81u) << "the block's handle";
  EXPECT_EQ(events[0].data.rfc_write.req_id, 1u);

  qxtest::LogCapture log;
  const struct {
    tBTA_JV_CONN_STATE state;
    uint8_t code;
  } cases[] = {{BTA_JV_CONN_OPEN, BTA_SYS_CONN_OPEN}, {BTA_JV_CONN_CLOSE, BTA_SYS_CONN_CLOSE},
               {BTA_JV_APP_OPEN, BTA_SYS_APP_OPEN},   {BTA_JV_APP_CLOSE, BTA_SYS_APP_CLOSE},
               {BTA_JV_SCO_OPEN, BTA_SYS_SCO_OPEN},   {BTA_JV_SCO_CLOSE, BTA_SYS_SCO_CLOSE},
               {BTA_JV_CONN_IDLE, BTA_SYS_CONN_IDLE}, {BTA_JV_CONN_BUSY, BTA_SYS_CONN_BUSY}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.state));
    ASSERT_EQ(bta_jv_set_pm_conn_state(pm(0), c.state), BTA_JV_SUCCESS);
    run_posted();
    EXPECT_EQ(reports(), (std::vector<Report>{{c.code, BTA_ID_JV, 7, 0x0B}}));
  }
  EXPECT_EQ(pm(0)->state, BTA_JV_PM_BUSY_ST);
  ASSERT_EQ(bta_jv_set_pm_conn_state(pm(0), 8), BTA_JV_SUCCESS);
  run_posted();
  EXPECT_EQ(reports(), std::vector<Report>{});
  EXPECT_TRUE(log.contains("bta_jv_pm_state_change(state: 8): Invalid state"));
}

}  // namespace
}  // namespace jvtest
