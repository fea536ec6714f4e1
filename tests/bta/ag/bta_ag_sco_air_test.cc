// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,set_audio_state
// The gateway's SCO audio against the scripted phone turned round: the
// controller plays one or two hands-free units whose search records,
// channels and service-level commands the test decides, and their
// synchronous events. Audio opened as eSCO or SCO only, the units'
// requests accepted or rejected, the retry as SCO only, a close while
// opening, closing with audio open, the channel taken over by the second
// link, and an outgoing SCO the link manager refuses. The gateway's SCO
// commands are read off what the controller got; its events and the
// call-out's states are recorded. Every scene ends with every pool at its
// baseline and an HCI log that passes tshark.
#include "ag_air_scene.h"
#include "log_capture.h"

// The vendor glue's codec path, recorded.
extern "C" int __wrap_set_audio_state(uint16_t sco_handle, uint16_t codec, uint16_t state, void *) {
  agair::note_audio_state(sco_handle, codec, state);
  return 0;
}

namespace agair {
namespace {

class AgScoAir : public AgScoScene {
 protected:
  // The gateway opens to the unit and the unit's service level comes up.
  // The link acted on is the current one of the scene (use_link): the unit
  // at peer_addr_ on handle_, the gateway's link `link`.
  void connected(uint16_t version = 0x0106, uint16_t link = 1) {
    ASSERT_NO_FATAL_FAILURE(gateway_connects_unit(version, link));
  }
  // The gateway closes the connection: its channel, the multiplexer and
  // the link go.
  void all_closes(uint16_t link = 1) {
    ASSERT_NO_FATAL_FAILURE(gateway_closes_all(link));
    link_dropped_by_unit();
  }
};

// The gateway originates eSCO with the configured packet types (0x038F)
// towards a unit above 0x0104, SCO only towards 0x0104; the link's coming
// up and going give the call-out's states 3, 2 and 0 and the audio events.
TEST_F(AgScoAir, AudioOpensAsEscoOrScoOnlyAndCloses) {
  struct Case {
    uint16_t version;
    uint16_t types;  // on the wire
    uint8_t effort;
    uint8_t link_type;
  };
  // eSCO: 0x038F with every EDR type forbidden by the link manager for a
  // unit without EDR eSCO; SCO only: its HV types.
  for (const Case &c : {Case{0x0106, 0x03CF, 1, sco::kLinkEsco}, Case{0x0104, 0x03C7, 0, sco::kLinkSco}}) {
    SCOPED_TRACE(c.version);
    ASSERT_NO_FATAL_FAILURE(connected(c.version));
    audio_open();
    const sco::SyncSettings s = set_up();
    EXPECT_EQ(s.tx_bw, 8000u);
    EXPECT_EQ(s.voice, 0x0060);
    EXPECT_EQ(s.max_latency, 10);
    EXPECT_EQ(s.retrans_effort, c.effort);
    EXPECT_EQ(s.packet_types, c.types) << std::hex << s.packet_types;
    EXPECT_EQ(sco_state(), BTA_AG_SCO_OPENING_ST);
    EXPECT_EQ(lines(), Lines{"audio 0x0001 1 3"});
    sco_up(c.link_type);
    EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 2", "AUDIO_OPEN hdl 1"}));
    EXPECT_EQ(sco_state(), BTA_AG_SCO_OPEN_ST);
    audio_close();
    EXPECT_EQ(only_command(0x0406), (Bytes{0x01, 0x01, 0x13})) << "the link's Disconnect";
    sco_down();
    EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 0", "AUDIO_CLOSE hdl 1"}));
    EXPECT_EQ(sco_state(), BTA_AG_SCO_LISTEN_ST);
    all_closes();
  }
}

// Closing the connection with audio open: the SCO link goes first, and
// RFCOMM closes once its Disconnection Complete has come.
TEST_F(AgScoAir, ClosingWithAudioOpenRemovesScoFirstThenRfcomm) {
  ASSERT_NO_FATAL_FAILURE(connected());
  audio_open();
  set_up();
  sco_up(sco::kLinkEsco);
  EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 3", "audio 0x0001 1 2", "AUDIO_OPEN hdl 1"}));
  run([] { BTA_AgClose(1); });
  EXPECT_EQ(only_command(0x0406), (Bytes{0x01, 0x01, 0x13}));
  EXPECT_EQ(next_rfcomm(300ms), "") << "RFCOMM waits for the SCO link";
  sco_down();
  ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
  EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 0", "AUDIO_CLOSE hdl 1", close_line(1)}));
  ASSERT_NO_FATAL_FAILURE(mux_released());
  link_dropped_by_unit();
}

// Once the unit's link is lost the link manager refuses an outgoing SCO
// and calls nothing back; the gateway ends that attempt on the spot, as
// the channel's closing would (audio state 0, AUDIO_CLOSE for the link),
// and the channel stays usable: the next connection gets audio. Shown for
// an open waiting on a close (the old SCO and the unit's link lost at
// once) and for the SCO-only retry (eSCO failing with the link's loss).
TEST_F(AgScoAir, AnOutgoingScoRefusedForALostUnitFreesTheChannel) {
  for (const bool crossed : {true, false}) {
    SCOPED_TRACE(crossed ? "open crossed with a close" : "retry");
    ASSERT_NO_FATAL_FAILURE(connected());
    audio_open();
    set_up();
    if (crossed) {
      sco_up(sco::kLinkEsco);
      audio_close();
      audio_open();
      EXPECT_EQ(sco_state(), BTA_AG_SCO_CLOSE_OP_ST);
      EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 3", "audio 0x0001 1 2", "AUDIO_OPEN hdl 1"}));
      sco_commands();
      link_lost_behind([&] {
        post_controller_event(h4::event(0x05, {0x00, static_cast<uint8_t>(kScoHandle), kScoHandle >> 8, 0x08}));
      });
    } else {
      EXPECT_EQ(lines(), Lines{"audio 0x0001 1 3"});
      sync_attempt_lost_with_link();
    }
    EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "no link asked for";
    // The old link's closing and the new attempt setting up (the retry's
    // setting up, then the closing), and the audio's end.
    const Lines states = crossed ? Lines{"audio 0x0001 1 0", "audio 0x0001 1 3"}
                                 : Lines{"audio 0x0001 1 3", "audio 0x0001 1 0"};
    EXPECT_EQ(lines(), (Lines{states[0], states[1], "AUDIO_CLOSE hdl 1", close_line(1)}));
    EXPECT_EQ(sco_state(), BTA_AG_SCO_SHUTDOWN_ST);
    EXPECT_EQ(sco_owner(), nullptr) << "the channel has no owner";
  }

  // The next connection opens audio.
  ASSERT_NO_FATAL_FAILURE(connected());
  EXPECT_EQ(sco_state(), BTA_AG_SCO_LISTEN_ST);
  audio_open();
  EXPECT_EQ(set_up().packet_types, 0x03CF);
  sco_up(sco::kLinkEsco);
  EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 3", "audio 0x0001 1 2", "AUDIO_OPEN hdl 1"}));
  audio_close();
  sco_commands();
  sco_down();
  EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 0", "AUDIO_CLOSE hdl 1"}));
  all_closes();
}

// The unit's eSCO request is accepted with 0x033F and its plain SCO request
// with 0x03C7, both at 8000 bandwidth, latency 10, voice 0x0060 and
// retransmission effort 1; the link's coming up and going as the
// call-out's states 3, 2, 0 and the audio events show them.
TEST_F(AgScoAir, TheUnitsRequestsAreAcceptedWithTheirTypes) {
  struct Case {
    uint8_t link_type;
    uint16_t types;
  };
  for (const Case &c : {Case{sco::kLinkEsco, 0x033F}, Case{sco::kLinkSco, 0x03C7}}) {
    SCOPED_TRACE(c.link_type);
    ASSERT_NO_FATAL_FAILURE(connected());
    unit_requests(c.link_type);
    const auto s = sco::accept_settings(only_command(sco::kAcceptSync));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tx_bw, 8000u);
    EXPECT_EQ(s->rx_bw, 8000u);
    EXPECT_EQ(s->max_latency, 10);
    EXPECT_EQ(s->voice, 0x0060);
    EXPECT_EQ(s->retrans_effort, 1);
    EXPECT_EQ(s->packet_types, c.types) << std::hex << s->packet_types;
    EXPECT_EQ(sco_state(), BTA_AG_SCO_OPENING_ST);
    sco_up(c.link_type);
    EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 3", "audio 0x0001 1 2", "AUDIO_OPEN hdl 1"}));
    sco_down();
    EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 0", "AUDIO_CLOSE hdl 1"}));
    EXPECT_EQ(sco_state(), BTA_AG_SCO_LISTEN_ST);
    all_closes();
  }
}

// Before the service level is up the unit's request is rejected with 0x0D
// and nothing is reported.
TEST_F(AgScoAir, ARequestBeforeTheServiceLevelIsRejectedWith13) {
  ASSERT_NO_FATAL_FAILURE(gateway_opens_to_unit());
  rig_.take_sent();
  unit_requests(sco::kLinkEsco);
  Bytes want;
  sco::put_addr(want, rfcair::kPeerAddr);
  want.push_back(0x0D);
  EXPECT_EQ(only_command(sco::kRejectSync), want);
  EXPECT_EQ(lines(), Lines{});
  ASSERT_NO_FATAL_FAILURE(unit_sequence(0x0000));
  EXPECT_EQ(lines(), Lines{conn_line(1)});
  all_closes();
}

// An eSCO attempt that fails is tried once more as SCO only; when that
// fails too, the channel listens again and the audio is closed.
TEST_F(AgScoAir, AFailedEscoAttemptIsRetriedOnceAsScoOnly) {
  ASSERT_NO_FATAL_FAILURE(connected());
  audio_open();
  EXPECT_EQ(set_up().packet_types, 0x03CF);
  sco_fails(0x1A);  // unsupported remote feature
  const sco::SyncSettings retry = set_up();
  EXPECT_EQ(retry.packet_types, 0x03C7) << std::hex << retry.packet_types << ": the SCO types only";
  EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 3", "audio 0x0001 1 3"})) << "no event for the first attempt";
  EXPECT_EQ(sco_state(), BTA_AG_SCO_OPENING_ST);
  sco_fails(0x1A);
  EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 0", "AUDIO_CLOSE hdl 1"}));
  EXPECT_EQ(sco_state(), BTA_AG_SCO_LISTEN_ST);
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{});
  all_closes();
}

// A close asked for while the link is being set up is carried out as soon
// as it is up.
TEST_F(AgScoAir, ACloseWhileOpeningRemovesTheLinkOnceUp) {
  ASSERT_NO_FATAL_FAILURE(connected());
  audio_open();
  set_up();
  audio_close();
  EXPECT_EQ(sco_state(), BTA_AG_SCO_OPEN_CL_ST);
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "nothing to remove yet";
  sco_up(sco::kLinkEsco);
  EXPECT_EQ(only_command(0x0406), (Bytes{0x01, 0x01, 0x13}));
  EXPECT_EQ(sco_state(), BTA_AG_SCO_CLOSING_ST);
  sco_down();
  EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 3", "audio 0x0001 1 2", "AUDIO_OPEN hdl 1", "audio 0x0001 1 0",
                            "AUDIO_CLOSE hdl 1"}));
  EXPECT_EQ(sco_state(), BTA_AG_SCO_LISTEN_ST);
  all_closes();
}

// ---- Two units ---------------------------------------------------------------------

constexpr qxtest::BdAddr kSecondAddr = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint16_t kSecondAcl = 0x0002;
constexpr uint16_t kSecondSco = 0x0102;

class AgScoTwoUnits : public AgScoAir {
 protected:
  // Two registrations, one per link; both units connected with
  // their service levels up (the scene then acts on the first).
  AgScoTwoUnits() { links_ = 2; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AgScoAir::SetUp());
    ASSERT_NO_FATAL_FAILURE(connected());
    first_cid_ = local_cid_;
    second();
    ASSERT_NO_FATAL_FAILURE(connected(0x0106, 2));
    second_cid_ = local_cid_;
    first();
  }
  void TearDown() override {
    if (!HasFatalFailure()) {
      second();
      all_closes(2);
      first();
      if (!first_lost_) all_closes(1);
    }
    AgScoAir::TearDown();
  }
  void first() { use_link(rfcair::kPeerAddr, rfcair::kHandle, first_cid_, rfcair::kPeerCid); }
  void second() { use_link(kSecondAddr, kSecondAcl, second_cid_, rfcair::kPeerCid); }
  // Link 1's audio, opened by the gateway, is up.
  void first_has_audio() {
    audio_open(1);
    set_up();
    sco_up(sco::kLinkEsco);
    EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 3", "audio 0x0001 1 2", "AUDIO_OPEN hdl 1"}));
  }
  static tBTA_AG_SCB *scb_of(uint16_t h) { return &bta_ag_cb.scb[h - 1]; }

  uint16_t first_cid_ = 0;
  uint16_t second_cid_ = 0;
  bool first_lost_ = false;
};

// Audio asked for on link 2 while link 1 holds it: link 1's SCO goes first
// (its close reported to the call-out as state 1, which the vendor glue
// never sees), then link 2 originates on its own link.
TEST_F(AgScoTwoUnits, AudioOnTheSecondLinkTakesTheChannelOverFromTheFirst) {
  first_has_audio();
  audio_open(2);
  EXPECT_EQ(only_command(0x0406), (Bytes{0x01, 0x01, 0x13})) << "link 1's SCO removed";
  EXPECT_EQ(sco_state(), BTA_AG_SCO_CLOSE_XFER_ST);
  qxtest::LogCapture log;
  sco_down();
  EXPECT_TRUE(log.contains("bta_ag_co_audio_state: handle 1, state 1")) << log.dump();
  EXPECT_EQ(lines(), (Lines{"audio 0x0002 1 3", "AUDIO_CLOSE hdl 1"}));
  EXPECT_EQ(sco_state(), BTA_AG_SCO_OPENING_ST);
  EXPECT_EQ(sco_owner(), scb_of(2));
  second();
  EXPECT_EQ(set_up().packet_types, 0x03CF) << "originated on link 2";
  sco_up(sco::kLinkEsco, kSecondSco);
  EXPECT_EQ(lines(), (Lines{"audio 0x0002 1 2", "AUDIO_OPEN hdl 2"}));
  audio_close(2);
  EXPECT_EQ(only_command(0x0406), (Bytes{0x02, 0x01, 0x13}));
  sco_down(kSecondSco);
  EXPECT_EQ(lines(), (Lines{"audio 0x0002 1 0", "AUDIO_CLOSE hdl 2"}));
  EXPECT_EQ(sco_state(), BTA_AG_SCO_LISTEN_ST);
  first();
}

// Unit 2 asks for eSCO while link 1 holds audio: link 1's SCO is removed,
// and unit 2's stored request is accepted once it is down.
TEST_F(AgScoTwoUnits, TheSecondUnitsRequestTakesTheChannelOverOnceTheFirstIsDown) {
  first_has_audio();
  second();
  unit_requests(sco::kLinkEsco);
  EXPECT_EQ(only_command(0x0406), (Bytes{0x01, 0x01, 0x13})) << "link 1's SCO removed";
  EXPECT_EQ(sco_state(), BTA_AG_SCO_OPEN_XFER_ST);
  first();
  sco_down();
  const Bytes accept = only_command(sco::kAcceptSync);
  Bytes addr;
  sco::put_addr(addr, kSecondAddr);
  ASSERT_GE(accept.size(), 6u);
  EXPECT_EQ(Bytes(accept.begin(), accept.begin() + 6), addr) << "unit 2's request";
  EXPECT_EQ(sco::accept_settings(accept).value_or(sco::SyncSettings{}).packet_types, 0x033F);
  EXPECT_EQ(lines(), (Lines{"audio 0x0002 1 3", "AUDIO_CLOSE hdl 1"}));
  EXPECT_EQ(sco_state(), BTA_AG_SCO_OPENING_ST);
  EXPECT_EQ(sco_owner(), scb_of(2));
  second();
  sco_up(sco::kLinkEsco, kSecondSco);
  EXPECT_EQ(lines(), (Lines{"audio 0x0002 1 2", "AUDIO_OPEN hdl 2"}));
  sco_down(kSecondSco);
  EXPECT_EQ(lines(), (Lines{"audio 0x0002 1 0", "AUDIO_CLOSE hdl 2"}));
  first();
}

// Unit 1 is lost while the gateway waits for its old SCO to go with a new
// one asked for: the refused attempt leaves no owner behind, and link 2
// opens audio.
TEST_F(AgScoTwoUnits, AfterARefusedAttemptOnTheFirstLinkTheSecondOpensAudio) {
  first_has_audio();
  audio_close(1);
  audio_open(1);
  EXPECT_EQ(sco_state(), BTA_AG_SCO_CLOSE_OP_ST);
  sco_commands();
  link_lost_behind([&] {
    post_controller_event(h4::event(0x05, {0x00, static_cast<uint8_t>(kScoHandle), kScoHandle >> 8, 0x08}));
  });
  first_lost_ = true;
  EXPECT_EQ(sco_commands(), std::vector<Bytes>{}) << "no link asked for";
  EXPECT_EQ(lines(), (Lines{"audio 0x0001 1 0", "audio 0x0001 1 3", "AUDIO_CLOSE hdl 1", close_line(1)}));
  EXPECT_EQ(sco_state(), BTA_AG_SCO_LISTEN_ST) << "link 2 still listens";
  EXPECT_EQ(sco_owner(), nullptr);

  second();
  audio_open(2);
  EXPECT_EQ(set_up().packet_types, 0x03CF);
  EXPECT_EQ(sco_owner(), scb_of(2));
  sco_up(sco::kLinkEsco, kSecondSco);
  EXPECT_EQ(lines(), (Lines{"audio 0x0002 1 3", "audio 0x0002 1 2", "AUDIO_OPEN hdl 2"}));
  sco_down(kSecondSco);
  EXPECT_EQ(lines(), (Lines{"audio 0x0002 1 0", "AUDIO_CLOSE hdl 2"}));
  first();
}

}  // namespace
}  // namespace agair
