// ctest: WRAP=BTA_AvRemoteCmd,BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvCloseRc,BTM_SecReadDevName,BTA_AvMetaRsp,btif_av_is_connected,check_cod
// The phone's PLAY and PAUSE right after a call, with the audio gateway
// HAL's own answer: its call state comes from the product's
// phone_state_change over a service level the gateway's events put up.
#include <gtest/gtest.h>

#include <linux/input.h>

#include <chrono>
#include <thread>

#include "bt_hf.h"
#include "bta_ag_api.h"
#include "btif_dm_profiles.h"
#include "btif_rc_tg.h"
#include "rc_tg_world.h"
#include "uinput_recorder.h"

extern "C" void bte_hf_evt(tBTA_AG_EVT event, tBTA_AG *p_data);

namespace {

using namespace rc_world;
using qxtest::UinputRecorder;

constexpr BD_ADDR kUnit = {0x00, 0x1B, 0xDC, 0x0E, 0x0F, 0x10};
// The product's table with no slot filled: the HAL skips each call.
bt_audio_gateway_callbacks_t ag_callbacks() {
  bt_audio_gateway_callbacks_t t;
  memset(&t, 0, sizeof t);
  t.size = sizeof t;
  return t;
}
const bt_audio_gateway_callbacks_t kAgCallbacks = ag_callbacks();

class BtifRcCallEnd : public RcTgWorld {
 protected:
  void TearDown() override {
    if (ag_ != nullptr) {
      tBTA_AG r{};
      r.hdr.handle = 1;
      bte_hf_evt(BTA_AG_CLOSE_EVT, &r);
      sync_btif();
      ag_->cleanup();
      sync_btif();
    }
    RcTgWorld::TearDown();
  }
  // The gateway HAL up with one unit's service level on record 0.
  void gateway_with_a_unit() {
    ag_ = static_cast<const bt_audio_gateway_interface_t *>(btif_hf_get_interface());
    ASSERT_NE(ag_, nullptr);
    ASSERT_EQ(ag_->init(&kAgCallbacks, 1), 0);
    sync_btif();
    tBTA_AG r{};
    r.reg.hdr.handle = 1;
    r.reg.hdr.app_id = 0;
    r.reg.status = BTA_SUCCESS;
    bte_hf_evt(BTA_AG_REGISTER_EVT, &r);
    r = tBTA_AG{};
    r.conn.hdr.handle = 1;
    r.conn.peer_feat = 0xFF;
    memcpy(r.conn.bd_addr, kUnit, BD_ADDR_LEN);
    bte_hf_evt(BTA_AG_CONN_EVT, &r);
    sync_btif();
  }
  const bt_audio_gateway_interface_t *ag_ = nullptr;
};

TEST_F(BtifRcCallEnd, PlayAndPauseRightAfterACallAreDroppedAndLaterPassed) {
  UinputRecorder rec({"/dev/uinput"}, 0);
  install_target();
  rc_open(kA, 0, kTargetBrowse);
  take();
  ASSERT_NO_FATAL_FAILURE(gateway_with_a_unit());
  freeze_clock();
  ASSERT_FALSE(btif_hf_call_terminated_recently());
  // No call has ended yet: the PLAY reaches the key device.
  phone_key(0, 0x44, 0);
  pass_ms(40);
  const size_t played = rec.events().size();
  ASSERT_GT(played, 0u);
  // A call rings and ends: PLAY and PAUSE just after are dropped.
  ASSERT_EQ(ag_->phone_state_change(0, 0, BTHF_CALL_STATE_INCOMING, "123", 129), 0);
  ASSERT_EQ(ag_->phone_state_change(0, 0, BTHF_CALL_STATE_IDLE, "", 0), 0);
  sync_btif();
  phone_key(0, 0x44, 0);
  phone_key(0, 0x46, 0);
  pass_ms(40);
  EXPECT_EQ(rec.events().size(), played);
  // Past the gateway's window they pass again.
  std::this_thread::sleep_for(std::chrono::milliseconds(5200));
  phone_key(0, 0x44, 0);
  pass_ms(40);
  EXPECT_EQ(rec.events().size(), 2 * played);
  rc_close(kA, 0, 8);
  take();
}

}  // namespace
