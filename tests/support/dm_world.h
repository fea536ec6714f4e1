// A world for the device manager on a scripted controller: the ACL world
// (stack rig, real link manager and L2CAP) with the application layer's
// system manager and the device manager registered on the stack task, the
// device manager brought up by its own hardware-on callback and reporting to
// a recording security callback. The test reads the device manager's
// messages (mailbox 2) and lets the controller accept the commands with
// settle(); the application layer's delays run only when the test moves
// them (after()). The controller answers Switch Role with the role changed.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "acl_world.h"
#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "btm_int.h"
#include "gki_task_kit.h"

namespace acltest {

constexpr int kDmMaxPeers = 16;
// Peer i is 00:1a:7d:da:71:<i+1> on handle 0x0042 + i.
inline const uint8_t *dm_peer(int i) {
  static const auto kAll = [] {
    std::array<std::array<uint8_t, BD_ADDR_LEN>, kDmMaxPeers> a{};
    for (int j = 0; j < kDmMaxPeers; ++j) a[j] = {0x00, 0x1A, 0x7D, 0xDA, 0x71, static_cast<uint8_t>(j + 1)};
    return a;
  }();
  return kAll[i].data();
}
inline uint16_t dm_handle(int i) { return static_cast<uint16_t>(0x0042 + i); }
// The handle as a command carries it: "42 00".
inline std::string dm_handle_text(int i) {
  char t[8];
  snprintf(t, sizeof t, "%02x 00", dm_handle(i));
  return t;
}

// What the security callback received: the event and its data.
struct DmSecEvent {
  uint8_t event;
  tBTA_DM_SEC data;
};
class DmSecRecord {
 public:
  static void callback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
    DmSecEvent e{event, {}};
    if (p_data != nullptr) e.data = *p_data;
    std::lock_guard<std::mutex> lock(mu());
    log().push_back(e);
  }
  static std::vector<DmSecEvent> take() {
    std::lock_guard<std::mutex> lock(mu());
    std::vector<DmSecEvent> out;
    out.swap(log());
    return out;
  }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<DmSecEvent> &log() {
    static std::vector<DmSecEvent> l;
    return l;
  }
};

class DmWorld : public AclWorld {
 public:
  // Brings up incoming links to peers first..first+count-1; each reaches
  // the device manager through its own link event.
  void connect(int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
      bring_up_incoming(dm_peer(i), dm_handle(i));
      settle();
    }
  }
  // A link the device manager never hears of.
  void connect_unheard(int i) {
    rig_.run([] { BTM_RegBusyLevelNotif(nullptr, nullptr, 0); });
    bring_up_incoming(dm_peer(i), dm_handle(i));
    rig_.run([] { BTM_RegBusyLevelNotif(bta_dm_bl_change_cback, nullptr, BTM_BL_UPDATE_MASK | BTM_BL_ROLE_CHG_MASK); });
    settle();
  }
  void disconnected(int i, uint8_t reason = 0x13) {
    rig_.event(disconnection_complete(dm_handle(i), reason));
  }

  // A profile's report through the system manager's fan-out.
  void report(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, int i) {
    rig_.run([=] {
      BD_ADDR peer;
      memcpy(peer, dm_peer(i), BD_ADDR_LEN);
      switch (status) {
        case BTA_SYS_CONN_OPEN:
          bta_sys_conn_open(id, app_id, peer);
          break;
        case BTA_SYS_CONN_CLOSE:
          bta_sys_conn_close(id, app_id, peer);
          break;
        case BTA_SYS_SCO_OPEN:
          bta_sys_sco_open(id, app_id, peer);
          break;
        case BTA_SYS_SCO_CLOSE:
          bta_sys_sco_close(id, app_id, peer);
          break;
        case BTA_SYS_CONN_IDLE:
          bta_sys_idle(id, app_id, peer);
          break;
        case BTA_SYS_CONN_BUSY:
          bta_sys_busy(id, app_id, peer);
          break;
        default:
          FAIL() << "no such report " << int(status);
      }
    });
  }
  // `ms` pass on the application layer's timer list.
  void after(int ms) {
    rig_.run([ms] {
      bta_sys_cb.ptim_cb.last_gki_ticks = GKI_get_tick_count() - static_cast<uint32_t>(ms / GKI_TICK_MS);
      bta_sys_timer_update();
    });
  }
  // The controller's Mode Change for the link's outstanding command.
  void mode_change_to(int i, uint8_t mode, uint8_t hci_status = 0) {
    rig_.event(mode_change(hci_status, dm_handle(i), mode, mode == BTM_PM_MD_SNIFF ? 50 : 0));
  }

  // Lets the device manager read its messages and the controller accept
  // every command, until nothing is left; the commands sent meanwhile whose
  // opcode `keep` accepts, as "<opcode>: <parameters>", in order.
  std::vector<std::string> settle(const std::function<bool(uint16_t)> &keep = [](uint16_t) { return false; }) {
    std::vector<std::string> out;
    for (;;) {
      bool read = false;
      rig_.run([this, &read] {
        while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) {
          read = true;
          messages_.push_back(p_msg->event);
          bta_sys_event(p_msg);
        }
      });
      bool sent = false;
      for (const Bytes &c : rig_.take_sent()) {
        sent = true;
        const uint16_t op = qxtest::cmd_opcode(c);
        const Bytes params(c.begin() + 3, c.end());
        if (keep(op)) {
          char t[8];
          snprintf(t, sizeof t, "%04x: ", op);
          out.push_back(t + hex(params));
        }
        rig_.event(qxtest::hci_command_status(op, 0x00));
        // Switch Role: bd_addr(6) role(1)
        if (op == 0x080B && params.size() >= 7) {
          BD_ADDR bda;
          for (int k = 0; k < BD_ADDR_LEN; ++k) bda[k] = params[5 - k];
          rig_.event(role_change(0x00, bda, params[6]));
        }
      }
      if (!read && !sent) return out;
    }
  }
  // The events of the messages the device manager read since the last call.
  std::vector<uint16_t> take_messages() {
    std::vector<uint16_t> out;
    out.swap(messages_);
    return out;
  }

 protected:
  void SetUp() override {
    AclWorld::SetUp();
    DmSecRecord::take();
    rig_.run([] {
      memset(&bta_dm_cb, 0, sizeof bta_dm_cb);
      bta_dm_cb.p_sec_cback = DmSecRecord::callback;
      bta_sys_init();
      bta_sys_register(BTA_ID_DM, &bta_dm_reg);
      // The device manager takes the link events over.
      BTM_RegBusyLevelNotif(nullptr, nullptr, 0);
      btm_cb.devcb.local_version.manufacturer = 10;
      btm_cb.devcb.local_version.hci_version = 5;
      bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
      bta_dm_sys_hw_cback(BTA_SYS_HW_ON_EVT);
    });
    settle();
    take_messages();
    DmSecRecord::take();
    baseline_ = qxtest::pools_in_use();
  }
  // Every link left is dropped first: the pools are then back where they
  // were before the first link.
  void TearDown() override {
    std::vector<uint16_t> handles;
    rig_.run([&] {
      for (const tBTM_ACL_LINK &acl : btm_cb.acl_cb.acl_db)
        if (acl.in_use) handles.push_back(acl.hci_handle);
    });
    for (uint16_t h : handles) rig_.event(disconnection_complete(h, 0x16));
    settle();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "every message and command buffer back in its pool";
    rig_.run([] {
      bta_dm_disable_pm();
      for (tBTA_PM_TIMER &t : bta_dm_cb.pm_timer) bta_sys_stop_timer(&t.timer);
      bta_sys_stop_timer(&bta_dm_cb.disable_timer);
      bta_sys_stop_timer(&bta_dm_cb.switch_delay_timer);
      memset(&bta_dm_cb, 0, sizeof bta_dm_cb);
      memset(&bta_dm_conn_srvcs, 0, sizeof bta_dm_conn_srvcs);
    });
  }

  std::vector<uint16_t> messages_;
  qxtest::PoolUse baseline_{};
};

}  // namespace acltest
