// The product's adapter and device managers on the HAL world's scripted
// controller (hal_dm_world.h): the stack brought up by the product itself
// (QXMAM_Init and QXMAM_Enable, with the product's own adapter callback
// table) under a recording application record, the played devices answering
// as in the HAL world, and the inquiry's commands answered too. The test
// sends what the devices say: links, pairing events, inquiry results.
//
//   class MyTest : public qxtest::ProductDmWorld {};
//   TEST_F(MyTest, X) {
//     peer_link(kPeer);
//     addr_event(0x34, kPeer);  // User Passkey Request
//     ASSERT_TRUE(app_.wait_event("SspRequest", {}).has_value());
//     ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_record.h"
#include "boot_root.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "hal_dm_world.h"
#include "qx_cbk.h"
#include "qx_paths.h"
#include "qxm_am.h"
#include "upio.h"

namespace qxtest {

class ProductDmWorld : public HalDmWorld {
 protected:
  void SetUp() override {
    std::unique_ptr<ScriptedController> script = playing_controller();
    // Inquiry: status only, the results and the end are the test's; its
    // cancel: status(1).
    script->answer_always(0x0401, std::vector<Bytes>{h4::command_status(0x0401, 0)});
    script->answer_always(0x0402, std::vector<Bytes>{h4::command_complete(0x0402, {0x00})});
    std::string error;
    front_ = start_boot_root(std::move(script), root_, "BCM43241B0", &error);
    ASSERT_NE(front_, nullptr) << error;
    memset(btif_default_local_name, 0, sizeof(btif_default_local_name));
    QX_CBK_Init(app_.record());
    ASSERT_EQ(QXMAM_Init(), 0);
    before_enable();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(QXMAM_Enable(), 0);
    ASSERT_TRUE(app_.wait_event("BtEnableState", {0}, std::chrono::seconds(30)).has_value()) << log_.dump();
    ASSERT_TRUE(wait_until([] {
      int32_t on = 0;
      QXMAM_GetLocalUserPower(&on);
      return on == 1;
    })) << log_.dump();
    settle();
    app_.clear();
    mark_ = sc_->received().size();
  }
  // What a case keeps in the store before the stack starts (bonds among
  // it: the stack loads them at its enable).
  virtual void before_enable() {}
  // The links still up are lost first; then the product powers off and lets
  // the stack go.
  void TearDown() override {
    std::set<uint16_t> links;
    {
      std::lock_guard<std::mutex> lock(peers_->mu);
      links = peers_->links;
    }
    for (uint16_t h : links) hci_event(0x05, {0x00, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 0x13});
    settle();
    EXPECT_EQ(QXMAM_Deinit(), 0);
    QX_CBK_Init(nullptr);
    front_.reset();
    btif_config_reset();
    upio_forget_rfkill();
    qx_set_root_prefix(nullptr);
    memset(&pairing_cb, 0, sizeof(pairing_cb));
  }

  // The device pages the head unit; the link is up once the controller
  // answered the stack's acceptance.
  void peer_link(const uint8_t *addr, uint32_t cod = 0x5A020C) {
    addr_event(0x04, addr, {static_cast<uint8_t>(cod), static_cast<uint8_t>(cod >> 8), static_cast<uint8_t>(cod >> 16),
                            0x01});
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(peers_->mu);
      return peers_->links.count(handle_of(addr)) > 0;
    })) << commands_text();
    settle();
  }
  // The device's pairing over its link up to the question the test asks
  // next: its IO capability (event 0x32: io(1) oob(1) auth(1)), then the
  // question for this side's, answered.
  void peer_io_exchange(const uint8_t *addr, uint8_t peer_io, uint8_t peer_auth) {
    const size_t replies = count_opcode(0x042B);
    addr_event(0x32, addr, {peer_io, 0x00, peer_auth});
    addr_event(0x31, addr);
    ASSERT_TRUE(wait_opcode(0x042B, replies + 1)) << commands_text();
  }

  // Inquiry results. Inquiry Result with RSSI (0x22): num(1) bd_addr(6)
  // page scan repetition mode(1) reserved(1) class(3) clock offset(2) rssi(1).
  void inquiry_result(const uint8_t *addr, uint32_t cod, int8_t rssi) {
    Bytes p{0x01};
    put_addr(p, addr);
    p.insert(p.end(), {0x01, 0x00, static_cast<uint8_t>(cod), static_cast<uint8_t>(cod >> 8),
                       static_cast<uint8_t>(cod >> 16), 0x00, 0x00, static_cast<uint8_t>(rssi)});
    hci_event(0x22, p);
  }
  // Extended Inquiry Result (0x2F): num(1) bd_addr(6) page scan repetition
  // mode(1) reserved(1) class(3) clock offset(2) rssi(1) eir(240), the EIR
  // holding the complete name: length(1) type 0x09(1) name.
  void extended_inquiry_result(const uint8_t *addr, uint32_t cod, int8_t rssi, const std::string &name) {
    Bytes p{0x01};
    put_addr(p, addr);
    p.insert(p.end(), {0x01, 0x00, static_cast<uint8_t>(cod), static_cast<uint8_t>(cod >> 8),
                       static_cast<uint8_t>(cod >> 16), 0x00, 0x00, static_cast<uint8_t>(rssi)});
    Bytes eir(240, 0);
    eir[0] = static_cast<uint8_t>(name.size() + 1);
    eir[1] = 0x09;
    memcpy(eir.data() + 2, name.data(), name.size());
    p.insert(p.end(), eir.begin(), eir.end());
    hci_event(0x2F, p);
  }
  // Inquiry Complete (0x01): status(1).
  void inquiry_complete() { hci_event(0x01, {0x00}); }

  AppRecord app_;
};

}  // namespace qxtest
