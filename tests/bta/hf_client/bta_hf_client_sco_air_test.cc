// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,set_audio_state
// The hands-free unit's SCO audio against the scripted phone, the service
// level up: the phone's plain SCO and eSCO requests answered with their
// parameter sets, the link's coming up and going down as the call-out and
// the events show them, the link made active for audio, audio opened by
// the unit towards gateways of each version with the retry as plain SCO,
// the crossing requests of the SCO table, two phones, the request timer,
// and the connection closed while audio is open. The commands are read off
// what the controller got; the application layer's timers move by hand.
// Every scene ends with every pool at its baseline and an HCI log that
// passes tshark.
#include <algorithm>
#include <mutex>

#include "hf_air_scene.h"
#include "sco_events.h"

namespace hfair {
namespace {

std::mutex g_audio_mu;
Lines g_audio;  // "audio <handle> <codec> <state>"

Lines take_audio() {
  std::lock_guard<std::mutex> lock(g_audio_mu);
  Lines out;
  out.swap(g_audio);
  return out;
}

}  // namespace
}  // namespace hfair

// The vendor glue's codec path, recorded (the scene has no vendor library).
extern "C" int __wrap_set_audio_state(uint16_t sco_handle, uint16_t codec, uint16_t state, void *) {
  char line[48];
  snprintf(line, sizeof line, "audio 0x%04x %u %u", sco_handle, codec, state);
  std::lock_guard<std::mutex> lock(hfair::g_audio_mu);
  hfair::g_audio.push_back(line);
  return 0;
}

namespace hfair {
namespace {

namespace sco = qxtest::sco;

constexpr uint16_t kScoHandle = 0x0101;
constexpr uint16_t kNoCodecFeatures = 0x0000;

class HfScoAir : public HfAirScene {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HfAirScene::SetUp());
    for (uint16_t op : {sco::kAcceptSync, sco::kRejectSync, sco::kSetupSync})
      script_.answer_always(op, {h4::command_status(op, 0x00)});
    // Exit Sniff Mode: the link is active again.
    script_.answer_always(0x0804, [](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      const uint16_t handle = static_cast<uint16_t>(p.at(0) | p.at(1) << 8);
      return std::vector<Bytes>{h4::command_status(0x0804, 0x00), sco::mode_change(handle, 0x00, 0)};
    });
    // The controller as the link manager read it at bring-up: HCI 4.0,
    // eSCO with every SCO and EV type and every EDR rate.
    run([] {
      btm_cb.devcb.local_version.hci_version = 6;
      btm_cb.devcb.btm_sco_pkt_types_supported = BTM_SCO_LINK_ALL_PKT_MASK;
      btm_cb.sco_cb.esco_supported = 1;
    });
    take_audio();
  }
  void TearDown() override {
    EXPECT_EQ(take_audio(), Lines{}) << "call-outs not looked at";
    HfAirScene::TearDown();
  }

  // The unit opens to a gateway of `version` and the service level comes
  // up; the phone offers no codec negotiation, so the codec path is set up.
  void connected(uint16_t version = 0x0106) {
    open_and_search({gateway_record(0x00010001, kGatewayScn, version, 0x0000)});
    ASSERT_NO_FATAL_FAILURE(opened());
    serve_slc(kNoCodecFeatures);
    const Lines got = lines();
    EXPECT_EQ(std::count(got.begin(), got.end(), "CONN features 0x0000 chld 0x0000"), 1) << ::testing::PrintToString(got);
    EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 3"});
    rig_.take_sent();
  }
  // The SCO commands the controller got since the last look (opcode
  // first), the others passed over.
  std::vector<Bytes> sco_commands() {
    return commands_among({sco::kAcceptSync, sco::kRejectSync, sco::kSetupSync, 0x0804, 0x0406});
  }
  static uint16_t opcode(const Bytes &c) { return static_cast<uint16_t>(c.at(0) | c.at(1) << 8); }
  static Bytes params(const Bytes &c) { return Bytes(c.begin() + 3, c.end()); }

  void phone_requests(uint8_t link_type, const qxtest::BdAddr &a = rfcair::kPeerAddr) {
    script_.send_now(sco::connection_request(a, link_type));
    flush();
  }
  void sco_up(uint8_t link_type, uint16_t handle = kScoHandle, const qxtest::BdAddr &a = rfcair::kPeerAddr) {
    script_.send_now(sco::sync_conn_complete(0x00, handle, a, link_type));
    flush();
  }
  void sco_fails(uint8_t status, const qxtest::BdAddr &a = rfcair::kPeerAddr) {
    script_.send_now(sco::sync_conn_complete(status, 0x0000, a, sco::kLinkEsco));
    flush();
  }
  void sco_down(uint16_t handle = kScoHandle, uint8_t reason = 0x13) {
    peer_->disconnection_complete(handle, reason);
    flush();
  }
  // The accepted request's settings.
  sco::SyncSettings accepted() {
    const std::vector<Bytes> cmds = sco_commands();
    EXPECT_EQ(cmds.size(), 1u);
    if (cmds.size() != 1 || opcode(cmds[0]) != sco::kAcceptSync) {
      ADD_FAILURE() << "no Accept Synchronous Connection Request";
      return {};
    }
    const auto s = sco::accept_settings(params(cmds[0]));
    EXPECT_TRUE(s);
    return s.value_or(sco::SyncSettings{});
  }
  void audio_open(uint16_t handle = 1) {
    run([=] { BTA_HfClientAudioOpen(handle); });
    flush();
  }
  void audio_close(uint16_t handle = 1) {
    run([=] { BTA_HfClientAudioClose(handle); });
    flush();
  }
  // The one SCO command sent since the last look, with this opcode; its
  // parameters.
  Bytes only_command(uint16_t op) {
    const std::vector<Bytes> cmds = sco_commands();
    EXPECT_EQ(cmds.size(), 1u);
    if (cmds.size() != 1 || opcode(cmds[0]) != op) {
      ADD_FAILURE() << "not the one command 0x" << std::hex << op;
      return {};
    }
    return params(cmds[0]);
  }
  sco::SyncSettings set_up() {
    const Bytes p = only_command(sco::kSetupSync);
    if (p.size() < 2) return {};
    EXPECT_EQ(p[0] | p[1] << 8, rfcair::kHandle) << "on the phone's link";
    return sco::setup_settings(p).value_or(sco::SyncSettings{});
  }
  // The unit's Disconnect of the SCO link.
  void sco_disconnect_sent(uint16_t handle = kScoHandle) {
    EXPECT_EQ(only_command(0x0406), (Bytes{static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), 0x13}));
  }
  // The phone's audio: requested, accepted, up.
  void phone_audio_up(uint8_t link_type = sco::kLinkEsco) {
    phone_requests(link_type);
    accepted();
    sco_up(link_type);
    EXPECT_EQ(lines(), Lines{"AUDIO_OPEN"});
    EXPECT_EQ(take_audio(), Lines{"audio 0x0101 1 2"});
    sco_commands();
  }
  // The accepted link comes up and goes again, the request timer runs out,
  // and the unit closes everything.
  void link_up_then_all_closes(uint8_t link_type) {
    sco_up(link_type);
    EXPECT_EQ(lines(), Lines{"AUDIO_OPEN"});
    EXPECT_EQ(take_audio(), Lines{"audio 0x0101 1 2"});
    sco_down();
    audio_went_down();
    after_ms(1300);
    unit_closes_all();
  }
  // The link went down: the events of its going and a slot listening again.
  void audio_went_down() {
    EXPECT_EQ(lines(), Lines{"AUDIO_CLOSE"});
    EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 0"});
    EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_LISTEN_ST);
  }
};

// ---- The phone's requests -------------------------------------------------------

TEST_F(HfScoAir, APlainScoRequestIsAcceptedWithSet0AndTheLinkOpensAndCloses) {
  ASSERT_NO_FATAL_FAILURE(connected());
  // The phone's link is in sniff mode when the call audio comes.
  script_.send_now(sco::mode_change(rfcair::kHandle, 0x02, 0x0320));
  flush();
  phone_requests(sco::kLinkSco);
  const sco::SyncSettings s = accepted();
  EXPECT_EQ(s.tx_bw, 8000u);
  EXPECT_EQ(s.rx_bw, 8000u);
  EXPECT_EQ(s.max_latency, 0xFFFF);
  EXPECT_EQ(s.voice, 0x0060);
  EXPECT_EQ(s.retrans_effort, 0xFF);
  EXPECT_EQ(s.packet_types, 0x03C7);
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_OPENING_ST);

  sco_up(sco::kLinkSco);
  EXPECT_EQ(lines(), Lines{"AUDIO_OPEN"});
  EXPECT_EQ(take_audio(), Lines{"audio 0x0101 1 2"});
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_OPEN_ST);
  const std::vector<Bytes> cmds = sco_commands();
  ASSERT_EQ(cmds.size(), 1u) << "the link leaves sniff for audio";
  EXPECT_EQ(opcode(cmds[0]), 0x0804);
  EXPECT_EQ(params(cmds[0]), (Bytes{0x01, 0x00}));

  sco_down();
  EXPECT_EQ(lines(), Lines{"AUDIO_CLOSE"});
  EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 0"});
  const tBTA_HF_CLIENT_CB cb = device(1);
  EXPECT_EQ(cb.sco_state, BTA_HF_CLIENT_SCO_LISTEN_ST);
  EXPECT_NE(cb.sco_idx, BTA_HF_CLIENT_NO_SCO_IDX) << "a new slot listens";
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "listening sends nothing";
  after_ms(600);
  unit_closes_all();
}

TEST_F(HfScoAir, AnEscoRequestForCvsdIsAcceptedWithSet1) {
  ASSERT_NO_FATAL_FAILURE(connected());
  phone_requests(sco::kLinkEsco);
  const sco::SyncSettings s = accepted();
  EXPECT_EQ(s.max_latency, 0xFFFF);
  EXPECT_EQ(s.voice, 0x0060);
  EXPECT_EQ(s.retrans_effort, 0xFF);
  EXPECT_EQ(s.packet_types & 0x003F, 0x003F) << std::hex << s.packet_types;
  EXPECT_EQ(s.packet_types, 0x033F) << std::hex << s.packet_types;
  sco_up(sco::kLinkEsco);
  EXPECT_EQ(lines(), Lines{"AUDIO_OPEN"});
  EXPECT_EQ(take_audio(), Lines{"audio 0x0101 1 2"});
  sco_down();
  EXPECT_EQ(lines(), Lines{"AUDIO_CLOSE"});
  EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 0"});
  after_ms(600);
  unit_closes_all();
}

// ---- Audio opened by the unit ---------------------------------------------------

// Towards a gateway above 0x0104 the unit sets up eSCO with set 1 (its EDR
// types forbidden by the link manager for a phone without EDR eSCO);
// towards 0x0104 the link manager's plain SCO mode with set 1's HV types.
TEST_F(HfScoAir, TheUnitOpensEscoTowards0106AndPlainScoTowards0104) {
  struct Case {
    uint16_t version;
    uint16_t types;
    uint16_t latency;
    uint8_t effort;
    uint8_t link_type;
  };
  for (const Case &c : {Case{0x0106, 0x03FF, 10, 1, sco::kLinkEsco}, Case{0x0104, 0x03C7, 10, 0, sco::kLinkSco}}) {
    SCOPED_TRACE(c.version);
    ASSERT_NO_FATAL_FAILURE(connected(c.version));
    audio_open();
    const sco::SyncSettings s = set_up();
    EXPECT_EQ(s.tx_bw, 8000u);
    EXPECT_EQ(s.voice, 0x0060);
    EXPECT_EQ(s.max_latency, c.latency);
    EXPECT_EQ(s.retrans_effort, c.effort);
    EXPECT_EQ(s.packet_types, c.types) << std::hex << s.packet_types;
    EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_OPENING_ST);
    sco_up(c.link_type);
    EXPECT_EQ(lines(), Lines{"AUDIO_OPEN"});
    EXPECT_EQ(take_audio(), Lines{"audio 0x0101 1 2"});
    EXPECT_FALSE(device(1).retry_with_sco_only);
    audio_close();
    sco_disconnect_sent();
    EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_CLOSING_ST);
    sco_down();
    audio_went_down();
    after_ms(600);
    unit_closes_all();
  }
}

// An eSCO attempt that fails is tried once more as plain SCO; when that
// fails too, the slot listens again and the audio is closed.
TEST_F(HfScoAir, AFailedEscoAttemptIsRetriedOnceAsPlainScoThenListens) {
  ASSERT_NO_FATAL_FAILURE(connected());
  audio_open();
  EXPECT_EQ(set_up().packet_types, 0x03FF);
  EXPECT_TRUE(device(1).retry_with_sco_only);
  sco_fails(0x1A);  // unsupported remote feature
  EXPECT_EQ(lines(), Lines{}) << "no event for the first attempt";
  EXPECT_EQ(set_up().packet_types, 0x03C7) << "plain SCO";
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_OPENING_ST);
  sco_fails(0x1A);
  audio_went_down();
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{});
  after_ms(600);
  unit_closes_all();
}

// The link manager takes no outgoing link once the phone's link is lost,
// and no link callback follows: the attempt ends at once as a link-down
// ends it, with the audio closed and the codec path switched off, and the
// slot shut when the connection goes. For the unit's own open (the loss
// reported just after it) and for the retry as plain SCO (the eSCO
// attempt failing as the link is lost).
TEST_F(HfScoAir, AnOutgoingLinkRefusedForALostPhoneEndsTheAttempt) {
  enum class Attempt { kOpen, kRetry };
  for (const Attempt attempt : {Attempt::kOpen, Attempt::kRetry}) {
    SCOPED_TRACE(attempt == Attempt::kOpen ? "open" : "retry");
    ASSERT_NO_FATAL_FAILURE(connected());
    if (attempt == Attempt::kOpen) {
      link_lost_behind([] { BTA_HfClientAudioOpen(1); });
    } else {
      audio_open();
      EXPECT_EQ(set_up().packet_types, 0x03FF);
      EXPECT_TRUE(device(1).retry_with_sco_only);
      sync_attempt_lost_with_link();
    }
    EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "no link asked for";
    EXPECT_EQ(lines(), (Lines{"AUDIO_CLOSE", "CLOSE reason 7"}));
    EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 0"});
    const tBTA_HF_CLIENT_CB cb = device(1);
    EXPECT_EQ(cb.sco_state, BTA_HF_CLIENT_SCO_SHUTDOWN_ST);
    EXPECT_EQ(cb.sco_idx, BTA_HF_CLIENT_NO_SCO_IDX);
    EXPECT_FALSE(cb.sco_req_tmr_on);
    EXPECT_FALSE(cb.is_allocated);
  }
}

// ---- Crossing requests ------------------------------------------------------------

// Audio closed while the link is being set up: the link is removed as soon
// as it is up.
TEST_F(HfScoAir, AudioClosedWhileOpeningRemovesTheLinkOnceUp) {
  ASSERT_NO_FATAL_FAILURE(connected());
  audio_open();
  set_up();
  audio_close();
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_OPEN_CL_ST);
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "nothing to remove yet";
  sco_up(sco::kLinkEsco);
  sco_disconnect_sent();
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_CLOSING_ST);
  lines();
  take_audio();
  sco_down();
  audio_went_down();
  after_ms(600);
  unit_closes_all();
}

// Audio opened again while the link is being removed: a new link is set up
// once the old one is down.
TEST_F(HfScoAir, AudioOpenedWhileClosingOpensANewLinkAfterTheOldOneIsDown) {
  ASSERT_NO_FATAL_FAILURE(connected());
  phone_audio_up();
  audio_close();
  sco_disconnect_sent();
  audio_open();
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_CLOSE_OP_ST);
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "the old link is still there";
  sco_down();
  EXPECT_EQ(set_up().packet_types, 0x03FF) << "a new link";
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_OPENING_ST);
  EXPECT_EQ(lines(), Lines{"AUDIO_CLOSE"});
  EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 0"});
  sco_up(sco::kLinkEsco, 0x0102);
  EXPECT_EQ(lines(), Lines{"AUDIO_OPEN"});
  take_audio();
  audio_close();
  sco_disconnect_sent(0x0102);
  sco_down(0x0102);
  audio_went_down();
  after_ms(1300);
  unit_closes_all();
}

// A link that comes up on the device's slot for an address that is no
// longer the device's (the block was taken over for another phone) is
// removed at once and not reported.
TEST_F(HfScoAir, ALinkForAnotherAddressIsRemovedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(connected());
  phone_requests(sco::kLinkEsco);
  accepted();
  BD_ADDR own;
  run([&] {
    memcpy(own, bta_hf_client_cb_arr.cb[0].peer_addr, BD_ADDR_LEN);
    bta_hf_client_cb_arr.cb[0].peer_addr[5] ^= 0x01;
  });
  sco_up(sco::kLinkEsco);
  sco_disconnect_sent();
  EXPECT_EQ(lines(), Lines{});
  EXPECT_EQ(take_audio(), Lines{});
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_SHUTDOWN_ST);
  run([&] { memcpy(bta_hf_client_cb_arr.cb[0].peer_addr, own, BD_ADDR_LEN); });
  sco_down();
  EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 0"});
  EXPECT_EQ(lines(), Lines{"AUDIO_CLOSE"});
  after_ms(1300);
  unit_closes_all();
}

// ---- Closing the connection ---------------------------------------------------------

// With audio open the SCO link goes first; RFCOMM closes once its
// Disconnection Complete has come.
TEST_F(HfScoAir, ClosingWithAudioOpenRemovesScoFirstThenRfcomm) {
  ASSERT_NO_FATAL_FAILURE(connected());
  phone_audio_up();
  close_phone(1);
  sco_disconnect_sent();
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_SHUTTING_ST);
  EXPECT_EQ(next_rfcomm(300ms), "") << "RFCOMM waits for the SCO link";
  sco_down();
  ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
  EXPECT_EQ(lines(), (Lines{"AUDIO_CLOSE", "CLOSE reason 6"}));
  EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 0"});
  ASSERT_NO_FATAL_FAILURE(mux_released());
  link_dropped_by_unit();
}

// A phone's request the unit holds back is refused by the link manager
// when the connection closes and the slot goes.
TEST_F(HfScoAir, AHeldRequestIsRejectedWhenTheSlotGoes) {
  ASSERT_NO_FATAL_FAILURE(connected());
  phone_audio_up();
  after_ms(1300);
  sco_down();
  audio_went_down();
  phone_requests(sco::kLinkEsco);  // within 600 ms of the link's going
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "held";
  close_phone(1);
  const Bytes reject = only_command(sco::kRejectSync);
  Bytes want;
  sco::put_addr(want, rfcair::kPeerAddr);
  want.push_back(0x0D);
  EXPECT_EQ(reject, want);
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_SHUTDOWN_ST);
  ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
  EXPECT_EQ(lines(), (Lines{"CLOSE reason 6"}));
  ASSERT_NO_FATAL_FAILURE(mux_released());
  link_dropped_by_unit();
}

// Closing while the unit's link is being set up: the slot is shutting,
// and a link that comes up now is neither raised nor kept by the unit (the
// connection is closing); it goes with the phone's link.
TEST_F(HfScoAir, ClosingWhileOpeningShutsTheSlot) {
  ASSERT_NO_FATAL_FAILURE(connected());
  audio_open();
  set_up();
  close_phone(1);
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_SHUTTING_ST);
  ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
  EXPECT_EQ(lines(), (Lines{"CLOSE reason 6"}));
  sco_up(sco::kLinkEsco);
  EXPECT_EQ(lines(), Lines{});
  EXPECT_EQ(take_audio(), Lines{});
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{});
  ASSERT_NO_FATAL_FAILURE(mux_released());
  const auto disc = peer_->wait_hci_command(0x0406, 5s);
  ASSERT_TRUE(disc) << "the link was not dropped";
  sco_down(kScoHandle, 0x16);
  link_down(0x16);
  EXPECT_EQ(lines(), Lines{});
}

// ---- The request timer ----------------------------------------------------------------

// Within 1300 ms of an accepted request, a request on the slot listening
// again is answered only when the timer expires; one more meanwhile finds
// no slot listening and the link manager refuses it.
TEST_F(HfScoAir, ARequestSoonAfterAnAcceptedOneIsAnsweredWhenTheTimerExpires) {
  ASSERT_NO_FATAL_FAILURE(connected());
  phone_requests(sco::kLinkEsco);
  accepted();
  sco_fails(0x10);  // the accepted link never came
  audio_went_down();
  after_ms(500);
  phone_requests(sco::kLinkSco);
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "held";
  phone_requests(sco::kLinkEsco);
  Bytes want;
  sco::put_addr(want, rfcair::kPeerAddr);
  want.push_back(0x0D);
  EXPECT_EQ(only_command(sco::kRejectSync), want) << "refused by the link manager";
  after_ms(790);
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{});
  after_ms(10);
  EXPECT_EQ(accepted().packet_types, 0x03C7) << "the held plain SCO request";
  ASSERT_NO_FATAL_FAILURE(link_up_then_all_closes(sco::kLinkSco));
}

// After a link went down, a request waits until 600 ms have passed.
TEST_F(HfScoAir, ARequestAfterALinkWentDownWaits600Ms) {
  ASSERT_NO_FATAL_FAILURE(connected());
  phone_audio_up();
  after_ms(1300);
  sco_down();
  audio_went_down();
  after_ms(300);
  phone_requests(sco::kLinkEsco);
  after_ms(290);
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{});
  after_ms(10);
  EXPECT_EQ(accepted().packet_types, 0x033F);
  ASSERT_NO_FATAL_FAILURE(link_up_then_all_closes(sco::kLinkEsco));
}

// ---- Two phones -------------------------------------------------------------------

constexpr qxtest::BdAddr kSecondAddr = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint16_t kSecondLink = 0x0002;

// With two phones connected, the second's request while the first has
// audio is refused with 0x0F and the second keeps listening; once the
// first's audio is closed, the second's next request is accepted.
TEST_F(HfScoAir, TwoPhonesOnlyOneHasAudio) {
  ASSERT_NO_FATAL_FAILURE(enable_unit(2));
  settle();
  lines();
  ASSERT_NO_FATAL_FAILURE(connected());
  const uint16_t first_cid = local_cid_;
  use_link(kSecondAddr, kSecondLink, 0, rfcair::kPeerCid);
  open_and_search({gateway_record(0x00010001, kGatewayScn, 0x0106, 0x0000)}, 2);
  ASSERT_NO_FATAL_FAILURE(opened(kGatewayScn, 2));
  serve_slc(kNoCodecFeatures, 2);
  lines();
  EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 3"});
  sco_commands();

  phone_audio_up();
  phone_requests(sco::kLinkEsco, kSecondAddr);
  Bytes want;
  sco::put_addr(want, kSecondAddr);
  want.push_back(0x0F);
  EXPECT_EQ(only_command(sco::kRejectSync), want);
  EXPECT_EQ(device(2).sco_state, BTA_HF_CLIENT_SCO_LISTEN_ST);
  EXPECT_EQ(lines(), Lines{});

  sco_down();
  audio_went_down();
  phone_requests(sco::kLinkEsco, kSecondAddr);
  const Bytes accept = only_command(sco::kAcceptSync);
  ASSERT_GE(accept.size(), 6u);
  EXPECT_EQ(Bytes(accept.begin(), accept.begin() + 6), Bytes(want.begin(), want.begin() + 6)) << "the second phone";
  EXPECT_EQ(device(2).sco_state, BTA_HF_CLIENT_SCO_OPENING_ST);
  sco_up(sco::kLinkEsco, 0x0102, kSecondAddr);
  EXPECT_EQ(lines(), Lines{"AUDIO_OPEN"});
  EXPECT_EQ(take_audio(), Lines{"audio 0x0102 1 2"});
  EXPECT_EQ(device(1).sco_state, BTA_HF_CLIENT_SCO_LISTEN_ST);
  sco_down(0x0102);
  EXPECT_EQ(lines(), Lines{"AUDIO_CLOSE"});
  EXPECT_EQ(take_audio(), Lines{"audio 0x0000 1 0"});
  after_ms(1300);

  unit_closes_all(2);
  use_link(rfcair::kPeerAddr, rfcair::kHandle, first_cid, rfcair::kPeerCid);
  unit_closes_all(1);
}

}  // namespace
}  // namespace hfair
