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

  qxtest::PoolUse baseline_{};
};

}  // namespace hidtest

