// A world for direct tests of the HID roles: the layer below answered in
// place (hid_lower_fake.h; the test file wraps its functions), every frame
// the role writes kept as bytes, every event
// of either role's callback recorded, and the pools checked at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gki.h"
#include "gki_task_kit.h"
#include "hid_lower_fake.h"
#include "hidp_frames.h"

namespace hidtest {

using qxtest::Bytes;

class HidWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    baseline_ = qxtest::pools_in_use();
    g_lower = Lower{};
  }
  void TearDown() override {
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }
  // Forgets what the fakes saw; the registrations stay.
  static void clear_lower() {
    auto registered = g_lower.registered;
    g_lower = Lower{};
    g_lower.registered = registered;
  }
  const tL2CAP_APP_CBACKS &cb(uint16_t psm) { return *g_lower.registered.at(psm); }
  // The last security check's completion, with `result`.
  void complete_security(tBTM_RESULT result) {
    ASSERT_FALSE(g_lower.sec_checks.empty());
    const SecCheck c = g_lower.sec_checks.back();
    c.cb(nullptr, BT_TRANSPORT_BR_EDR, c.ref, result);
  }
  void receive(uint16_t cid, const Bytes &sdu) { cb(0x11).data_ind(cid, make_sdu(sdu)); }
  std::vector<Written> take_writes() {
    std::vector<Written> w;
    w.swap(g_lower.writes);
    return w;
  }
  std::vector<Event> take_events() {
    std::vector<Event> e;
    e.swap(g_lower.events);
    return e;
  }

  // One step of a reconfiguration of the open channel `cid` of the role
  // registered for `psm`, as L2CAP hands it up: the peer's request, which
  // names no MTU (it keeps the one agreed) and is answered as accepted, or
  // our own request confirmed again.
  void reconfigure(uint16_t psm, uint16_t cid, bool ours) {
    if (ours) {
      tL2CAP_CHNL_CFG ok = cfg_result(0);
      cb(psm).config_cfm(cid, &ok);
      return;
    }
    tL2CAP_CHNL_CFG peer{};
    peer.flush_tout_present = true;
    peer.flush_tout = 100;
    g_lower.config_rsps.clear();
    cb(psm).config_ind(cid, &peer);
    ASSERT_EQ(g_lower.config_rsps.size(), 1u);
    EXPECT_EQ(g_lower.config_rsps[0].second.result, L2CAP_CFG_OK);
  }

  qxtest::PoolUse baseline_{};
};

// The steps of a reconfiguration each role meets on either channel.
struct Reconfiguration {
  const char *name;
  bool control;  // else the interrupt channel
  bool ours;     // our request confirmed, else the peer's request
};
inline constexpr Reconfiguration kReconfigurations[] = {
    {"peer reconfigures control", true, false},
    {"our control request confirmed again", true, true},
    {"peer reconfigures interrupt", false, false},
    {"our interrupt request confirmed again", false, true},
};

}  // namespace hidtest

