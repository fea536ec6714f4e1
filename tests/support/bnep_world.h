// A world for direct tests of BNEP (and PAN above it), included in exactly
// one file of a program: L2CAP, the security
// manager and the stack timers answered in place (hid_lower_fake.h; the test
// file wraps their functions, and BTM_GetLocalDeviceAddr, BTM_IsDeviceUp and
// BTM_ReadLocalDeviceAddr, which bnep_world_fakes() defines), every frame
// written kept as bytes, and the pools checked at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bnep_api.h"
#include "bnep_frames.h"
#include "bnep_int.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "hid_lower_fake.h"

namespace bneptest {

using hidtest::g_lower;
using qxtest::Bytes;

inline const BD_ADDR kLocal = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
inline const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
inline Bytes addr(const uint8_t *a) { return Bytes(a, a + BD_ADDR_LEN); }

inline BD_ADDR g_controller_addr = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
inline bool g_device_up = false;

// The timer of `type` and `units` started last on entry `tle`, fired.
inline bool fire_timer(GKI_TIMER_ENTRY *tle, uint32_t units) {
  for (auto it = g_lower.timers_started.rbegin(); it != g_lower.timers_started.rend(); ++it) {
    if (it->tle == tle) {
      if (it->timeout != units || it->type != 50) return false;
      tle->in_use = 0;
      bnep_process_timeout(tle);
      return true;
    }
  }
  return false;
}

inline tSDP_UUID_VAL uuid16(uint16_t v) {
  tSDP_UUID_VAL u{};
  u.len = 2;
  u.uu.uuid16 = v;
  return u;
}

// A received SDU sized exactly to its bytes, at offset 0 (AddressSanitizer
// stops any read past it).
inline BT_HDR *exact_sdu(const Bytes &bytes) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + bytes.size())));
  memset(p, 0, sizeof(BT_HDR));
  p->len = static_cast<uint16_t>(bytes.size());
  if (!bytes.empty()) memcpy(p->data, bytes.data(), bytes.size());
  return p;
}

class BnepWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    baseline_ = qxtest::pools_in_use();
    g_lower = hidtest::Lower{};
    g_lower.sec_answer = BTM_SUCCESS;
    g_device_up = false;
  }
  void TearDown() override {
    for (tBNEP_CONN &b : bnep_cb.bcb) {
      if (b.con_state != BNEP_STATE_IDLE) bnepu_release_bcb(&b);
    }
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }
  const tL2CAP_APP_CBACKS &l2cap() { return *g_lower.registered.at(BNEP_PSM); }
  void receive(uint16_t cid, const Bytes &frame) { l2cap().data_ind(cid, exact_sdu(frame)); }
  std::vector<Bytes> take_writes() {
    std::vector<Bytes> out;
    for (const hidtest::Written &w : g_lower.writes) out.push_back(w.sdu);
    g_lower.writes.clear();
    return out;
  }
  // The peer opens the channel `cid` and both directions are configured.
  void peer_opens(uint16_t cid, const uint8_t *peer = kPeer) {
    l2cap().connect_ind(peer, cid, BNEP_PSM, 1);
    tL2CAP_CHNL_CFG mtu = hidtest::cfg_with_mtu(BNEP_MTU_SIZE), ok = hidtest::cfg_result(0);
    l2cap().config_ind(cid, &mtu);
    l2cap().config_cfm(cid, &ok);
  }
  // We open the channel to `peer` and configure it; the security check
  // passes and our setup request goes out.
  uint16_t we_open(uint16_t local, uint16_t remote, const uint8_t *peer = kPeer) {
    uint16_t handle = 0;
    const uint16_t cid = g_lower.next_cid;
    const tSDP_UUID_VAL src = uuid16(local), dst = uuid16(remote);
    EXPECT_EQ(BNEP_Connect(peer, &src, &dst, &handle), BNEP_SUCCESS);
    l2cap().connect_cfm(cid, L2CAP_CONN_OK);
    tL2CAP_CHNL_CFG mtu = hidtest::cfg_with_mtu(BNEP_MTU_SIZE), ok = hidtest::cfg_result(0);
    l2cap().config_ind(cid, &mtu);
    l2cap().config_cfm(cid, &ok);
    return handle;
  }

  qxtest::PoolUse baseline_{};
};

}  // namespace bneptest

// The link manager's address and state, as the test sets them.
extern "C" {
void __wrap_BTM_GetLocalDeviceAddr(BD_ADDR bd_addr) {
  memcpy(bd_addr, bneptest::g_controller_addr, BD_ADDR_LEN);
}
uint8_t __wrap_BTM_IsDeviceUp(void) { return bneptest::g_device_up ? 1 : 0; }
tBTM_RESULT __wrap_BTM_ReadLocalDeviceAddr(tBTM_REPLY_CB *p_cb) {
  if (p_cb != nullptr) p_cb(bneptest::g_controller_addr);
  return BTM_SUCCESS;
}
}
