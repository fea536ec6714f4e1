// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,set_audio_state,btif_transfer_context,btif_enable_service,btif_disable_service,btif_queue_connect,btif_queue_advance
// The "handsfree" HAL over the real audio gateway on the scripted
// controller, the peer playing a hands-free unit: the phone's call state
// that opens audio, read on the lines the unit receives and the gateway's
// SCO commands. A call set up (dialling, alerting, connected), an incoming
// call answered and an active call without a setup raise SCO; a waiting
// call held and swapped; ending the call closes audio before the call
// indicator; the product's disconnect with audio open closes SCO before
// RFCOMM; the product's own audio request. The scene has no BTIF task:
// each hand-over runs at once on the caller's thread, the event copied at
// its size as the hand-over would. Every scene ends with every pool at
// its baseline and an HCI log that passes tshark.
#include "ag_air_scene.h"
#include "bt_hf.h"
#include "btif_common.h"
#include "btif_handover_copy.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "callback_lines.h"
#include "gki.h"
#include "hf_ag_recorder.h"
#include "log_capture.h"

extern "C" {
int __wrap_set_audio_state(uint16_t sco_handle, uint16_t codec, uint16_t state, void *) {
  agair::note_audio_state(sco_handle, codec, state);
  return 0;
}
int __wrap_btif_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                 tBTIF_COPY_CBACK *p_copy) {
  char *p = qxtest::btif_handover_copy(event, p_params, param_len, p_copy);
  p_cback(event, p);
  if (p != nullptr) GKI_freebuf(p);
  return 0;
}
// The adapter is on: the gateway's service follows the HAL's enable.
int __wrap_btif_enable_service(uint8_t id) { return id == BTA_HFP_SERVICE_ID ? btif_hf_execute_service(true) : 0; }
int __wrap_btif_disable_service(uint8_t id) { return id == BTA_HFP_SERVICE_ID ? btif_hf_execute_service(false) : 0; }
int __wrap_btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t cb) {
  BD_ADDR copy;
  memcpy(copy, bda, BD_ADDR_LEN);
  return cb(copy, uuid, false);
}
int __wrap_btif_queue_advance(const BD_ADDR, uint16_t) { return 0; }
}

namespace agair {
namespace {

using qxtest::HfAgRecorder;

class AgHalAir : public AgScoScene {
 protected:
  void enable_profile() override {
    run([] {
      if (!bta_sys_is_register(BTA_ID_AG)) memset(&bta_ag_cb, 0, sizeof bta_ag_cb);
    });
    hf_ = static_cast<const bt_audio_gateway_interface_t *>(btif_hf_get_interface());
    ASSERT_EQ(hf_->init(HfAgRecorder::table(), 1), 0);
    flush();
  }
  void disable_profile() override {
    hf_->cleanup();
    flush();
  }
  void TearDown() override {
    EXPECT_EQ(product(), Lines{}) << "callbacks not looked at";
    AgScoScene::TearDown();
  }

  // The product's callbacks since the last look (the scene has no BTIF
  // task, so the off-task mark is dropped).
  Lines product() {
    flush();
    return qxtest::without_off_task_mark(HfAgRecorder::take());
  }
  const uint8_t *unit() const { return peer_addr_.data(); }
  // A state callback's line for the unit.
  std::string cb(const std::string &slot, int state) const {
    return slot + "(" + peer() + ", " + std::to_string(state) + ")";
  }

  // The unit connects and brings its service level up; the product
  // answers "AT+CIND?" with no call.
  void unit_up() {
    ASSERT_NO_FATAL_FAILURE(unit_connects({unit_record(0x00010001, kUnitScn, 0x0106, 0x0000)}));
    peer_sends("AT+BRSF=0\r");
    EXPECT_EQ(gateway_says(2), (Lines{"+BRSF: " + std::to_string(features_ & 0x7FF), "OK"}));
    peer_sends("AT+CIND=?\r");
    EXPECT_EQ(gateway_says(2).size(), 2u);
    peer_sends("AT+CIND?\r");
    EXPECT_EQ(product(), (Lines{cb("connection_state_cb", 2), "cind_cmd_cb(" + peer() + ")"}));
    EXPECT_EQ(hf_->cind_response(1, 0, 0, BTHF_CALL_STATE_IDLE, 4, 0, 3, unit()), BTHF_OK);
    EXPECT_EQ(gateway_says(2), (Lines{"+CIND: 0,0,1,4,0,3,0", "OK"}));
    peer_sends("AT+CMER=3,0,0,1\r");
    EXPECT_EQ(gateway_says(1), Lines{"OK"});
    EXPECT_EQ(product(), Lines{cb("connection_state_cb", 3)});
    // Room for the call's results, whose lines the unit does not answer.
    peer_grants_credits(8);
    rig_.take_sent();
  }
  void phone(int active, int held, int state, const char *number = "", int type = 0) {
    EXPECT_EQ(hf_->phone_state_change(active, held, state, number, type), BTHF_OK);
    flush();
  }
  // The gateway's audio, opened for the call, comes up.
  void call_audio_up() {
    EXPECT_EQ(set_up().packet_types, 0x03CF) << "eSCO with the configured types";
    sco_up(sco::kLinkEsco);
    EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 3", "audio 0x0001 1 2"}));
    EXPECT_EQ(product(), Lines{cb("audio_state_cb", 2)});
  }
  // The call ends: the audio closes first, then the call indicator goes.
  void call_ends() {
    phone(0, 0, BTHF_CALL_STATE_IDLE);
    EXPECT_EQ(only_command(0x0406), (Bytes{0x01, 0x01, 0x13})) << "the SCO link's Disconnect";
    EXPECT_EQ(gateway_says(1, 300ms), Lines{}) << "the call indicator waits for the audio";
    sco_down();
    EXPECT_EQ(lines(), Lines{"audio 0x0001 1 0"});
    EXPECT_EQ(product(), Lines{cb("audio_state_cb", 0)});
    EXPECT_EQ(gateway_says(1), Lines{"+CIEV: 1,0"});
  }
  // The product disconnects the unit: the channel, the multiplexer and
  // the link go.
  void product_disconnects() {
    EXPECT_EQ(hf_->disconnect(unit()), BTHF_OK);
    ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
    ASSERT_NO_FATAL_FAILURE(mux_released());
    EXPECT_EQ(product(), Lines{cb("connection_state_cb", 0)});
    link_dropped_by_unit();
  }

  const bt_audio_gateway_interface_t *hf_ = nullptr;
};

// The product dials: call setup 2 with the audio opened for this record's
// link, then 3 when the far end rings, and call 1 with setup 0 once it
// answers; the call's end closes the audio, then call 0.
TEST_F(AgHalAir, ADialledCallOpensAudioAndItsEndClosesItFirst) {
  ASSERT_NO_FATAL_FAILURE(unit_up());
  phone(0, 0, BTHF_CALL_STATE_DIALING);
  EXPECT_EQ(gateway_says(1), Lines{"+CIEV: 2,2"});
  call_audio_up();
  phone(0, 0, BTHF_CALL_STATE_ALERTING);
  EXPECT_EQ(gateway_says(1), Lines{"+CIEV: 2,3"});
  phone(1, 0, BTHF_CALL_STATE_IDLE);
  EXPECT_EQ(gateway_says(2), (Lines{"+CIEV: 1,1", "+CIEV: 2,0"}));
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "the audio already up";
  call_ends();
  product_disconnects();
}

// An incoming call rings with the caller's number (the unit asked for
// it); the unit's ATA reaches
// the product, whose answer opens the audio, then gives call 1 and setup 0.
TEST_F(AgHalAir, AnIncomingCallAnsweredOpensAudio) {
  ASSERT_NO_FATAL_FAILURE(unit_up());
  peer_sends("AT+CLIP=1\r");
  EXPECT_EQ(gateway_says(1), Lines{"OK"});
  phone(0, 0, BTHF_CALL_STATE_INCOMING, "123", 129);
  EXPECT_EQ(gateway_says(3), (Lines{"+CIEV: 2,1", "RING", "+CLIP: \"123\",129"}));
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "no in-band ring";
  peer_sends("ATA\r");
  EXPECT_EQ(gateway_says(1), Lines{"OK"});
  EXPECT_EQ(product(), Lines{"answer_call_cmd_cb(" + peer() + ")"});
  phone(1, 0, BTHF_CALL_STATE_IDLE);
  call_audio_up();
  EXPECT_EQ(gateway_says(2), (Lines{"+CIEV: 1,1", "+CIEV: 2,0"}));
  call_ends();
  product_disconnects();
}

// The product disconnects during a call with audio open: the SCO link goes
// first, and RFCOMM closes once its Disconnection Complete has come.
TEST_F(AgHalAir, DisconnectingWithAudioOpenClosesScoBeforeRfcomm) {
  ASSERT_NO_FATAL_FAILURE(unit_up());
  phone(0, 0, BTHF_CALL_STATE_DIALING);
  EXPECT_EQ(gateway_says(1), Lines{"+CIEV: 2,2"});
  call_audio_up();
  phone(1, 0, BTHF_CALL_STATE_IDLE);
  EXPECT_EQ(gateway_says(2), (Lines{"+CIEV: 1,1", "+CIEV: 2,0"}));
  EXPECT_EQ(hf_->disconnect(unit()), BTHF_OK);
  flush();
  EXPECT_EQ(only_command(0x0406), (Bytes{0x01, 0x01, 0x13})) << "the SCO link's Disconnect";
  EXPECT_EQ(next_rfcomm(300ms), "") << "RFCOMM waits for the SCO link";
  sco_down();
  ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
  EXPECT_EQ(lines(), Lines{"audio 0x0001 1 0"});
  ASSERT_NO_FATAL_FAILURE(mux_released());
  EXPECT_EQ(product(), (Lines{cb("audio_state_cb", 0), cb("connection_state_cb", 0)}));
  link_dropped_by_unit();
}

// An active call the phone reports without a setup opens audio; a second
// call coming in meanwhile is a waiting call; holding the first to take it
// and swapping the two give call held 1; a setup state no transition
// leads to is logged and sends nothing; on hook closes the audio before
// the call indicator goes (the held call's end goes at once).
TEST_F(AgHalAir, AWaitingCallIsHeldSwappedAndEnded) {
  ASSERT_NO_FATAL_FAILURE(unit_up());
  peer_sends("AT+CCWA=1\r");
  EXPECT_EQ(gateway_says(1), Lines{"OK"});
  phone(1, 0, BTHF_CALL_STATE_IDLE);
  EXPECT_EQ(gateway_says(1), Lines{"+CIEV: 1,1"});
  call_audio_up();
  phone(1, 0, BTHF_CALL_STATE_INCOMING, "456", 129);
  EXPECT_EQ(gateway_says(2), (Lines{"+CCWA: \"456\",129", "+CIEV: 2,1"}));
  // Held to take the waiting one: setup 0, then call held 1 both for the
  // setup's end with calls active and held and for the held count's change.
  phone(1, 1, BTHF_CALL_STATE_IDLE);
  EXPECT_EQ(gateway_says(9, 500ms), (Lines{"+CIEV: 2,0", "+CIEV: 7,1", "+CIEV: 7,1"}));
  phone(1, 1, BTHF_CALL_STATE_IDLE);
  EXPECT_EQ(gateway_says(9, 500ms), Lines{"+CIEV: 7,1"});
  {
    qxtest::LogCapture log;
    phone(1, 1, BTHF_CALL_STATE_ACTIVE);
    EXPECT_TRUE(log.contains("Incorrect new ringing call state")) << log.dump();
    EXPECT_EQ(gateway_says(1, 300ms), Lines{});
  }
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "the audio stays";
  phone(0, 0, BTHF_CALL_STATE_IDLE);
  EXPECT_EQ(only_command(0x0406), (Bytes{0x01, 0x01, 0x13})) << "the SCO link's Disconnect";
  EXPECT_EQ(gateway_says(9, 300ms), Lines{"+CIEV: 7,0"}) << "the held call's end at once, the call's after the audio";
  sco_down();
  EXPECT_EQ(lines(), Lines{"audio 0x0001 1 0"});
  EXPECT_EQ(product(), Lines{cb("audio_state_cb", 0)});
  EXPECT_EQ(gateway_says(9, 500ms), (Lines{"+CIEV: 1,0"}));
  product_disconnects();
}

// The product's own audio request: connecting reported at once, eSCO set
// up on the unit's link with the configured types (the EDR types the link
// manager forbids added), connected once it is up; its close request
// removes the link, and disconnected follows its going.
TEST_F(AgHalAir, TheProductsAudioRequestOpensAndClosesSco) {
  ASSERT_NO_FATAL_FAILURE(unit_up());
  EXPECT_EQ(hf_->connect_audio(unit()), BTHF_OK);
  flush();
  EXPECT_EQ(product(), Lines{cb("audio_state_cb", 1)});
  const sco::SyncSettings s = set_up();
  EXPECT_EQ(s.packet_types, 0x03CF) << std::hex << s.packet_types;
  EXPECT_EQ(s.retrans_effort, 1);
  EXPECT_EQ(s.voice, 0x0060);
  sco_up(sco::kLinkEsco);
  EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 3", "audio 0x0001 1 2"}));
  EXPECT_EQ(product(), Lines{cb("audio_state_cb", 2)});
  EXPECT_EQ(hf_->disconnect_audio(unit()), BTHF_OK);
  flush();
  EXPECT_EQ(only_command(0x0406), (Bytes{0x01, 0x01, 0x13})) << "the SCO link's Disconnect";
  sco_down();
  EXPECT_EQ(lines(), Lines{"audio 0x0001 1 0"});
  EXPECT_EQ(product(), Lines{cb("audio_state_cb", 0)});
  product_disconnects();
}

}  // namespace
}  // namespace agair
