// The hands-free unit's HAL with the whole stack up on the scripted
// controller (hal_dm_world.h) and a scripted phone playing the gateway on
// its link (hf_scripted_gateway.h): the product's "handsfree_client" table
// initialised with the recording callbacks (hf_client_recorder.h) and the
// unit's service enabled as the product's init enables it; the phone's
// link authenticated and encrypted when asked, its synchronous links
// answered as the test decides. Callbacks come from the real BTIF task.
//
//   class MyTest : public qxtest::HfHalWorld {};
//   TEST_F(MyTest, X) {
//     phone_connects(0x0000);
//     link_lost(kPhone, 0x08);
//     EXPECT_TRUE(wait_line(state_line(0, 10)));
//   }
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bt_hf_client.h"
#include "bta_hf_client_int.h"
#include "btif_dm_profiles.h"
#include "hal_dm_cases.h"
#include "hal_dm_world.h"
#include "hf_client_recorder.h"
#include "hf_scripted_gateway.h"
#include "sco_events.h"
#include "stack_host.h"
#include "text_format.h"

namespace qxtest {

class HfHalWorld : public HalDmWorld {
 public:
  // The phone the world's L2CAP peer plays.
  static constexpr BD_ADDR kPhone = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
  static constexpr uint16_t kScoHandle = 0x0201;

 protected:
  // How many phones the product's init asks for.
  virtual int phones() const { return 1; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HalDmWorld::SetUp());
    // The phone grants authentication at once (it has the key); encryption
    // is granted by the played devices' standing answer.
    sc_->answer_always(0x0411, [](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      return std::vector<Bytes>{h4::command_status(0x0411, 0x00), h4::event(0x06, {0x00, p.at(0), p.at(1)})};
    });
    for (uint16_t op : {sco::kAcceptSync, sco::kRejectSync, sco::kSetupSync})
      sc_->answer_always(op, {h4::command_status(op, 0x00)});
    gateway_ = std::make_unique<HfScriptedGateway>(*acl_, handle_of(kPhone));
    hf_ = static_cast<const bt_handsfree_unit_interface_t *>(btif_hf_client_get_interface());
    ASSERT_NE(hf_, nullptr);
    HfClientRecorder::clear();
    ASSERT_EQ(hf_->init(HfClientRecorder::table(), phones()), 0);
    ASSERT_TRUE(wait_until([this] { return unit_scn() != 0; })) << "the unit's service did not come up";
    settle();
    forget_commands();
    baseline_ = pools_in_use();
  }
  void TearDown() override {
    if (hf_ != nullptr) hf_->cleanup();
    settle();
    gateway_.reset();
    HalDmWorld::TearDown();
  }

  // The unit's RFCOMM server channel, read on the stack task (0: none).
  static uint8_t unit_scn() {
    uint8_t scn = 0;
    run_on_stack([&] { scn = bta_hf_client_cb_arr.scn; });
    return scn;
  }

  // ---- The phone ----
  // The phone's link comes up, it opens its channel to the unit's server
  // and answers the service-level sequence as a gateway with `features`:
  // states 1, 2 and 3 reported. The unit's search of the phone's records
  // meets no SDP server there, so the features are the "+BRSF" ones; with
  // `search_answered` false its channel is left waiting.
  void phone_connects(uint16_t features, bool search_answered = true) {
    ASSERT_NO_FATAL_FAILURE(incoming_link(kPhone));
    ASSERT_TRUE(gateway_->opens_channel(unit_scn())) << commands_text();
    if (search_answered) {
      ASSERT_NO_FATAL_FAILURE(refuse_service_search());
    }
    gateway_->serve_slc(features);
    ASSERT_TRUE(HfClientRecorder::wait_for(fmt("connection_state_cb(%s, 3, 0x%x,", phone_text().c_str(), features)))
        << ::testing::PrintToString(HfClientRecorder::lines());
    settle();
  }
  // The phone's link goes with `reason`; its channel goes with it.
  void phone_link_lost(uint8_t reason) {
    link_lost(kPhone, reason);
    gateway_->forget_channel();
    settle();
  }

  // ---- The phone's synchronous link ----
  void phone_requests_audio(uint8_t link_type = sco::kLinkEsco) {
    sc_->send_now(sco::connection_request(addr(kPhone), link_type));
  }
  void audio_link_up(uint8_t link_type = sco::kLinkEsco) {
    sc_->send_now(sco::sync_conn_complete(0x00, kScoHandle, addr(kPhone), link_type));
  }
  void audio_link_down(uint8_t reason = 0x13) {
    hci_event(0x05, {0x00, static_cast<uint8_t>(kScoHandle), static_cast<uint8_t>(kScoHandle >> 8), reason});
  }

  // ---- The product's callbacks ----
  static std::string phone_text() { return text_of(kPhone); }
  static std::string text_of(const uint8_t *a) {
    return fmt("%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  static std::string state_line(int state, int reason, unsigned features = 0, unsigned chld = 0,
                                const uint8_t *a = kPhone) {
    return fmt("connection_state_cb(%s, %d, 0x%x, 0x%x, %d)", text_of(a).c_str(), state, features, chld, reason);
  }
  static std::string audio_line(int state) { return fmt("audio_state_cb(%s, %d)", phone_text().c_str(), state); }
  // Waits until `line` has been recorded.
  static bool wait_line(const std::string &line, uint32_t limit_ms = kWaitMs) {
    return wait_until(
        [&] {
          const std::vector<std::string> all = HfClientRecorder::lines();
          return std::find(all.begin(), all.end(), line) != all.end();
        },
        limit_ms);
  }
  // The lines since the last look; every one came on the BTIF task.
  static std::vector<std::string> take_lines() {
    sync_btif();
    std::vector<std::string> got = HfClientRecorder::take();
    for (const std::string &l : got) EXPECT_EQ(l.find("off the BTIF task"), std::string::npos) << l;
    return got;
  }
  // Every pool back at the level the case began with.
  void expect_pools_back() {
    settle();
    haltest::expect_pools_within(baseline_);
  }

  static BdAddr addr(const uint8_t *a) { return BdAddr{a[0], a[1], a[2], a[3], a[4], a[5]}; }

  const bt_handsfree_unit_interface_t *hf_ = nullptr;
  std::unique_ptr<HfScriptedGateway> gateway_;
  PoolUse baseline_{};
};

}  // namespace qxtest
