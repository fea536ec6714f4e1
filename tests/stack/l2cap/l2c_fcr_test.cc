// ctest: WRAP=l2c_link_check_send_pkts,btm_sec_l2cap_access_req
// The frame path of the enhanced retransmission and streaming modes on one
// open channel: what the peer's I- and S-frames do to what we send and to
// what the user hears, segmentation, the timers on injected ticks, and a
// channel disconnected while a frame is received.
#include "l2c_fcr_world.h"

namespace l2cfcr {
namespace {

// The bitwise routine is first pinned to a fixed value, so that it can then serve as the reference
// for l2c_fcr_calc_fcs() on a longer input.
TEST(FcrCrc, MatchesTheBitwiseRuleOnItsVector) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(crc16_bitwise(abc, sizeof(abc)), 0x9738);
  EXPECT_EQ(l2c_fcr_calc_fcs(abc, sizeof(abc)), 0x9738);
  // The step 7 is odd, so the first 256 of these 300 bytes take each byte value once before the
  // pattern repeats.
  Bytes all(300);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(l2c_fcr_calc_fcs(all.data(), static_cast<uint16_t>(all.size())), crc16_bitwise(all.data(), all.size()));
}

using FcrSend = FcrWorld;

TEST_F(FcrSend, AnSduLargerThanTheMpsLeavesAsStartContinuationAndEnd) {
  open();
  EXPECT_EQ(write(2500), L2CAP_DW_SUCCESS);
  // With segments of 1000 data bytes, 2500 splits into 1000 + 1000 + 500. The start frame shows
  // 1002 because the two bytes of the SDU length travel in its information field. In the strings
  // sar=1 is a start, 3 a continuation and 2 an end.
  EXPECT_EQ(take_sent(), (Strings{"I tx=0 req=0 sar=1 len=1002", "I tx=1 req=0 sar=3 len=1000",
                                  "I tx=2 req=0 sar=2 len=500"}));
  const Bytes &start = sent_frames_[0].info;
  // The length is little-endian: 2500 is 0x09C4, so the bytes are 0xC4 and 0x09, and 196 + 9 * 256
  // gives 2500 again.
  EXPECT_EQ(start[0] | (start[1] << 8), 2500) << "the SDU length leads the start frame";
  Bytes joined(start.begin() + 2, start.end());
  joined.insert(joined.end(), sent_frames_[1].info.begin(), sent_frames_[1].info.end());
  joined.insert(joined.end(), sent_frames_[2].info.begin(), sent_frames_[2].info.end());
  EXPECT_EQ(joined, payload(2500));
  // Sent frames stay on unacked_q until the peer's ReqSeq passes them, since they may have to go
  // again.
  EXPECT_EQ(fcrb().unacked_q.count, 3);

  // The peer acknowledges all three: nothing is left to send.
  receive(s_frame(L2CAP_FCR_SUP_RR, 3));
  // ReqSeq 3 names the next frame the peer expects and so acknowledges 0, 1 and 2. The value 65535
  // stands for "both queues are empty" and is not a count of SDUs.
  EXPECT_EQ(take_heard(), Strings{"tx_complete 65535"});
  EXPECT_EQ(fcrb().unacked_q.count, 0);
}

TEST_F(FcrSend, SequenceNumbersWrapAfter63) {
  ChannelSetup s;
  s.peer_window = 63;
  s.our_window = 63;
  open(s);
  // 70 frames go past the wrap by six: frame 63 is acknowledged with ReqSeq (63 + 1) & 0x3F = 0,
  // and frames 64 to 69 use TxSeq 0 to 5 again.
  for (int i = 0; i < 70; ++i) {
    write(10, static_cast<uint8_t>(i));
    // Acknowledged one by one, so the window never closes.
    receive(s_frame(L2CAP_FCR_SUP_RR, static_cast<uint8_t>((i + 1) & 0x3F)));
  }
  // This has to be fatal, because the loop below indexes 70 entries. The exact count also shows
  // that the acknowledgements drew no extra frames from us.
  ASSERT_EQ(g_wire.sent.size(), 70u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(g_wire.sent[i].tx_seq(), i & 0x3F);
  take_sent();
  take_heard();
}

// tx_complete counts SDUs and not frames: the three frames carry 1500 bytes in two segments and
// 100 bytes in one, which makes 2. With nothing left to send or to be acknowledged, the user gets
// 65535 instead.
TEST_F(FcrSend, AnAcknowledgementOfThreeFramesCountsTheSdusItCompletes) {
  struct Row {
    const char *name;
    bool more_queued;
    const char *heard;
  };
  for (const Row &row : {Row{"an SDU still waits", true, "tx_complete 2"},
                         Row{"both queues empty", false, "tx_complete 65535"}}) {
    SCOPED_TRACE(row.name);
    // Each row opens its own link and channel, so the record of the previous row's wire is cleared
    // first.
    g_wire = Wire{};
    ChannelSetup s;
    s.peer_window = 3;
    open(s);
    write(1500);  // start and end
    write(100);   // unsegmented
    if (row.more_queued) write(50);  // held: the peer's window of 3 is full
    EXPECT_EQ(take_sent().size(), 3u);
    receive(s_frame(L2CAP_FCR_SUP_RR, 3));
    EXPECT_EQ(take_heard(), Strings{row.heard});
    // The channel is released before the link it belongs to. In the first row the acknowledgement
    // has also opened the window for the held 50-byte SDU, and the take_sent() below discards that
    // frame.
    run([&] { l2cu_release_ccb(p_ccb_); l2cu_release_lcb(p_lcb_); });
    take_sent();
  }
}

// With both retransmissions and a new SDU waiting, the pool is filled before the link opens.
// Retransmissions must still go, as they are what lets the peer acknowledge frames and buffers
// come free; cutting new segments would take more buffers.
TEST_F(FcrSend, PoolThreeNearlyFullHoldsBackNewSegmentsButNotRetransmissions) {
  open();
  write(1500);
  take_sent();  // start and end wait for acknowledgement
  run([&] {
    // With the link shut, frames stay in the queues, so the test decides when they go and how full
    // the pool is at that moment.
    g_wire.link_open = false;
    // The peer's REJ queues both again; the link does not send them yet.
    ASSERT_TRUE(l2c_fcr_retransmit_i_frames(p_ccb_, L2C_FCR_RETX_ALL_PKTS));
    // A fatal assertion inside the lambda leaves the lambda, not the test body.
    ASSERT_EQ(p_ccb_->fcrb.resend_q.count, 2);
  });
  write(1500);  // a new SDU waits to be segmented
  std::vector<void *> taken;
  run([&] {
    // Well above 90 %: the retransmissions freed once sent leave it there.
    while (GKI_poolutilization(L2CAP_DEFAULT_POOL_ID) <= 95) taken.push_back(GKI_getpoolbuf(L2CAP_DEFAULT_POOL_ID));
    g_wire.link_open = true;
    // Opening the link sends nothing by itself; this call makes the stack look at its queues.
    l2c_link_check_send_pkts(p_lcb_, nullptr, nullptr);
  });
  // The retransmissions keep TxSeq 0 and 1 and their SAR values.
  EXPECT_EQ(take_sent(), (Strings{"I tx=0 req=0 sar=1 len=1002", "I tx=1 req=0 sar=2 len=500"}))
      << "no new segment while pool 3 is above 90 %";
  // Freeing buffers does not restart sending either, so the link is checked again by hand.
  run([&] {
    for (void *p : taken) GKI_freebuf(p);
    l2c_link_check_send_pkts(p_lcb_, nullptr, nullptr);
  });
  // The new SDU continues at TxSeq 2: retransmitting used up no sequence numbers.
  EXPECT_EQ(take_sent(), (Strings{"I tx=2 req=0 sar=1 len=1002", "I tx=3 req=0 sar=2 len=500"}))
      << "segmentation goes on once the pool has room";
}

TEST_F(FcrSend, AnSduFillingItsBufferIsCopiedForTheFcsAndWaitsWhileNoCopyCanBeMade) {
  ChannelSetup s;
  // The segment size is raised so that the SDU goes out in one piece. Were it segmented, the
  // frames would not test the buffer that has no room behind its data.
  s.tx_mps = 4200;
  s.peer_mtu = 5000;
  open(s);
  run([&] {
    // The shut link makes L2CA_DataWrite() queue the SDU, so that the test can fetch the segment
    // itself below.
    g_wire.link_open = false;
    auto *p = static_cast<BT_HDR *>(GKI_getpoolbuf(L2CAP_DEFAULT_POOL_ID));
    // The largest segment a pool-3 buffer allows, ending at the buffer's
    // end: no room for the FCS.
    p->len = static_cast<uint16_t>(GKI_get_buf_size(p) - 25);
    // Header, offset and data add up to the buffer size exactly. With 25 bytes not used for data,
    // the offset comes to 25 - sizeof(BT_HDR), and the last data byte is the last byte of the
    // buffer.
    p->offset = static_cast<uint16_t>(GKI_get_buf_size(p) - sizeof(BT_HDR) - p->len);
    p->event = 0;
    p->layer_specific = 0;
    const Bytes data = payload(p->len, 3);
    memcpy(reinterpret_cast<uint8_t *>(p + 1) + p->offset, data.data(), p->len);
    // Once written, the buffer belongs to the stack; the test does not free p.
    ASSERT_EQ(L2CA_DataWrite(lcid_, p), L2CAP_DW_SUCCESS);

    std::vector<void *> taken;
    while (GKI_poolutilization(L2CAP_DEFAULT_POOL_ID) <= 90) taken.push_back(GKI_getpoolbuf(L2CAP_DEFAULT_POOL_ID));
    // A failed copy must not lose the SDU: the call returns null and leaves it on xmit_hold_q,
    // where the same call finds it after the pool has room.
    EXPECT_EQ(l2c_fcr_get_next_xmit_sdu_seg(p_ccb_, 0), nullptr);
    EXPECT_EQ(p_ccb_->xmit_hold_q.count, 1) << "the SDU waits for a copy";
    for (void *b : taken) GKI_freebuf(b);

    BT_HDR *p_frame = l2c_fcr_get_next_xmit_sdu_seg(p_ccb_, 0);
    ASSERT_NE(p_frame, nullptr);
    // These steps stand in for the link: complete the HCI header, note the frame, then free it,
    // since the returned frame belongs to the caller.
    l2cu_set_acl_hci_header(p_frame, p_ccb_);
    record(p_frame);
    GKI_freebuf(p_frame);
    ASSERT_EQ(g_wire.sent.size(), 1u);
    EXPECT_EQ(g_wire.sent[0].info, data);
    EXPECT_EQ(p_ccb_->xmit_hold_q.count, 0);
  });
  take_sent();
}

TEST_F(FcrSend, PeerBusyHoldsSendingBackUntilItsReadyAgain) {
  open();
  write(20);
  EXPECT_EQ(take_sent(), Strings{"I tx=0 req=0 sar=0 len=20"});
  // ReqSeq 0 acknowledges nothing, so the frame already sent stays unacknowledged while the peer
  // is busy.
  receive(s_frame(L2CAP_FCR_SUP_RNR, 0));
  write(20);
  EXPECT_TRUE(take_sent().empty()) << "nothing goes to a busy peer";
  // Ready again: what it has not acknowledged goes again, then the new SDU.
  receive(s_frame(L2CAP_FCR_SUP_RR, 0));
  EXPECT_EQ(take_sent(), (Strings{"I tx=0 req=0 sar=0 len=20", "I tx=1 req=0 sar=0 len=20"}));
}

// A burst of four lost frames, asked for one by one: each goes again once,
// so none comes near MaxTransmit (3) and the channel stays.
TEST_F(FcrSend, SeveralSrejsRecoverALostBurstWithinMaxTransmit) {
  open();
  // The index seeds the payload, so a retransmitted frame can be told from its neighbours by
  // content as well as by TxSeq.
  for (uint8_t i = 0; i < 5; ++i) write(20, i);
  EXPECT_EQ(take_sent().size(), 5u);
  for (uint8_t tx = 0; tx < 4; ++tx) {
    receive(s_frame(L2CAP_FCR_SUP_SREJ, tx));
    EXPECT_EQ(take_sent(), Strings{fmt("I tx=%u req=0 sar=0 len=20", tx)}) << "SREJ " << int{tx};
    EXPECT_EQ(sent_frames_.back().info, payload(20, tx));
  }
  // The first of them is lost again: it is its second retransmission.
  receive(s_frame(L2CAP_FCR_SUP_SREJ, 0));
  // The retransmission count belongs to the frame. Frame 0 is at two of its three here, although
  // the channel has now made five retransmissions; a count kept for the whole channel would have
  // passed the limit.
  EXPECT_EQ(take_sent(), Strings{"I tx=0 req=0 sar=0 len=20"});
  EXPECT_TRUE(take_heard().empty()) << "the channel was disconnected";
  receive(s_frame(L2CAP_FCR_SUP_RR, 5));
  EXPECT_EQ(take_heard(), Strings{"tx_complete 65535"});
}

// One frame asked for again and again, by REJ or by SREJ: it goes again
// MaxTransmit (3) times; asked for once more, the channel is disconnected.
TEST_F(FcrSend, AFrameAskedForMoreThanMaxTransmitTimesDisconnects) {
  for (uint8_t function : {L2CAP_FCR_SUP_REJ, L2CAP_FCR_SUP_SREJ}) {
    SCOPED_TRACE(function == L2CAP_FCR_SUP_REJ ? "REJ" : "SREJ");
    g_wire = Wire{};
    open();
    write(20);
    // The second frame tells the two requests apart: REJ with ReqSeq 0 brings back frames 0 and 1,
    // SREJ just frame 0.
    write(20, 1);
    EXPECT_EQ(take_sent().size(), 2u);
    const Strings again = function == L2CAP_FCR_SUP_REJ
                              ? Strings{"I tx=0 req=0 sar=0 len=20", "I tx=1 req=0 sar=0 len=20"}
                              : Strings{"I tx=0 req=0 sar=0 len=20"};
    for (int round = 1; round <= 3; ++round) {
      receive(s_frame(function, 0));
      EXPECT_EQ(take_sent(), again) << "round " << round;
    }
    EXPECT_TRUE(take_heard().empty());
    // This fourth request exceeds the limit of three. No frame goes again; the disconnect shows as
    // "sig 06" on the wire and as disconnect_ind to the user.
    receive(s_frame(function, 0));
    EXPECT_EQ(take_sent(), Strings{"sig 06"});
    EXPECT_EQ(take_heard(), Strings{fmt("disconnect_ind 0x%04x 0", lcid_)});
    // The disconnect has already released the channel, so just the link is left to release.
    run([&] { l2cu_release_lcb(p_lcb_); });
  }
}

// The peer's window is full and it asks for its frames again: they go,
// the SDU the window holds back does not.
TEST_F(FcrSend, RetransmissionsGoThroughAFullWindow) {
  ChannelSetup s;
  s.peer_window = 3;
  open(s);
  for (uint8_t i = 0; i < 4; ++i) write(20, i);
  // The fourth SDU is held, as three unacknowledged frames fill the window.
  EXPECT_EQ(take_sent(), (Strings{"I tx=0 req=0 sar=0 len=20", "I tx=1 req=0 sar=0 len=20",
                                  "I tx=2 req=0 sar=0 len=20"}));
  receive(s_frame(L2CAP_FCR_SUP_REJ, 0));
  EXPECT_EQ(take_sent(), (Strings{"I tx=0 req=0 sar=0 len=20", "I tx=1 req=0 sar=0 len=20",
                                  "I tx=2 req=0 sar=0 len=20"}));
  receive(s_frame(L2CAP_FCR_SUP_SREJ, 1));
  EXPECT_EQ(take_sent(), Strings{"I tx=1 req=0 sar=0 len=20"});
  receive(s_frame(L2CAP_FCR_SUP_RR, 3));
  EXPECT_EQ(take_sent(), Strings{"I tx=3 req=0 sar=0 len=20"});
  // The count is 3 and not 65535, because frame 3 has just taken the place of the acknowledged
  // ones.
  EXPECT_EQ(take_heard(), Strings{"tx_complete 3"});
}

// The first poll follows the retransmission timeout, the later ones the monitor timeout. Three
// polls go out, at 2, 14 and 26 s, and the expiry at 38 s disconnects instead of sending a fourth.
TEST_F(FcrSend, APeerThatNeverAnswersOurPollsIsDisconnectedAfterMaxTransmit) {
  open();
  write(20);
  take_sent();
  // One tick is 100 ms, so 20 ticks make 2 s.
  advance_quick(20);  // the retransmission timeout, 2 s
  EXPECT_EQ(take_sent(), Strings{"S RR req=0 P"});
  for (int poll = 2; poll <= 3; ++poll) {
    advance_quick(120);  // the monitor timeout, 12 s
    EXPECT_EQ(take_sent(), Strings{"S RR req=0 P"}) << "poll " << poll;
  }
  EXPECT_TRUE(take_heard().empty());
  advance_quick(120);
  EXPECT_EQ(take_sent(), Strings{"sig 06"});
  EXPECT_EQ(take_heard(), Strings{fmt("disconnect_ind 0x%04x 0", lcid_)});
}

TEST_F(FcrSend, WhileWaitingForFFramesWithoutItAreDroppedAndAPollIsAnswered) {
  open();
  write(20);
  advance_quick(20);
  EXPECT_EQ(take_sent(), (Strings{"I tx=0 req=0 sar=0 len=20", "S RR req=0 P"}));
  // This frame is in sequence and would be delivered in normal operation; the missing F bit alone
  // keeps it out during the wait.
  receive(i_frame(0, L2CAP_FCR_UNSEG_SDU, payload(5)));
  EXPECT_TRUE(take_heard().empty()) << "an I-frame without F is dropped";
  EXPECT_EQ(fcrb().expected_seq, 0);
  receive(s_frame(L2CAP_FCR_SUP_RR, 0, true));
  EXPECT_EQ(take_sent(), Strings{"S RR req=0 F"});
  // The peer's poll is answered, but it is not the answer to ours, so the wait goes on.
  EXPECT_TRUE(fcrb().wait_ack);
  // The answer with F ends the wait; its ReqSeq acknowledges our frame.
  receive(s_frame(L2CAP_FCR_SUP_RR, 1, false, true));
  EXPECT_FALSE(fcrb().wait_ack);
  EXPECT_EQ(take_heard(), Strings{"tx_complete 65535"});
  // The poll count starts afresh, so a later timeout has its full number of tries.
  EXPECT_EQ(fcrb().num_tries, 0);
}

TEST_F(FcrSend, LocalBusySendsRnrThenRrWithPoll) {
  open();
  run([&] { EXPECT_TRUE(L2CA_FlowControl(lcid_, false)); });
  EXPECT_EQ(take_sent(), Strings{"S RNR req=0"});
  // The poll bit makes the peer answer, which tells us that it has seen the end of the busy state.
  run([&] { EXPECT_TRUE(L2CA_FlowControl(lcid_, true)); });
  EXPECT_EQ(take_sent(), Strings{"S RR req=0 P"});
}

using FcrReceive = FcrWorld;

// The channel has taken TxSeq 0-2 and acknowledged them.
class FcrExpectingThree : public FcrWorld {
 protected:
  void SetUp() override {
    FcrWorld::SetUp();
    open();
    for (uint8_t tx = 0; tx < 3; ++tx) receive(i_frame(tx, L2CAP_FCR_UNSEG_SDU, payload(3, tx)));
    // Three frames reach the limit of held acknowledgements, so one RR covers them and none is
    // owed when a test starts. A failure here is fatal and keeps the test body from running.
    ASSERT_EQ(take_sent(), Strings{"S RR req=3"});
    take_heard();
    // The SDUs of the setup are dropped so that tests can compare the list with their own frames.
    g_user.sdus.clear();
  }
};

TEST_F(FcrExpectingThree, TwoMissingSendsRejAndDropsTheFrame) {
  // TxSeq 5 against the expected 3 leaves frames 3 and 4 missing. One SREJ asks for a single
  // frame, so the gap is answered with a REJ from 3 on.
  receive(i_frame(5, L2CAP_FCR_UNSEG_SDU, payload(3)));
  EXPECT_EQ(take_sent(), Strings{"S REJ req=3"});
  EXPECT_TRUE(take_heard().empty());
  // Further frames out of sequence are dropped while the REJ is out.
  receive(i_frame(6, L2CAP_FCR_UNSEG_SDU, payload(3)));
  EXPECT_TRUE(take_sent().empty());
  receive(i_frame(3, L2CAP_FCR_UNSEG_SDU, payload(3, 3)));
  // A single data_ind shows that 5 and 6 were dropped, not held; the peer has to send them again.
  EXPECT_EQ(take_heard(), Strings{"data_ind 3"});
  EXPECT_FALSE(fcrb().rej_sent);
}

TEST_F(FcrExpectingThree, OneMissingIsHeldWithSrejAndReleasedByTheMissingFrame) {
  // TxSeq 4 against the expected 3 leaves one frame missing, so the new frame is kept and an SREJ
  // asks for 3 alone.
  receive(i_frame(4, L2CAP_FCR_UNSEG_SDU, payload(3, 4)));
  EXPECT_EQ(take_sent(), Strings{"S SREJ req=3"});
  EXPECT_TRUE(take_heard().empty());
  EXPECT_EQ(fcrb().srej_hold_q.count, 1);
  receive(i_frame(3, L2CAP_FCR_UNSEG_SDU, payload(3, 3)));
  EXPECT_EQ(take_heard(), (Strings{"data_ind 3", "data_ind 3"}));
  // Both SDUs are 3 bytes long, so the heard strings cannot show their order; the contents can.
  EXPECT_EQ(g_user.sdus, (std::vector<Bytes>{payload(3, 3), payload(3, 4)})) << "in sequence";
  // One RR covers the missing frame and the held one, and it goes at once, although two frames
  // would otherwise wait for a third or for the timer.
  EXPECT_EQ(take_sent(), Strings{"S RR req=5"});
  EXPECT_EQ(fcrb().srej_hold_q.count, 0);
}

TEST_F(FcrExpectingThree, AFrameBeyondOurWindowIsADuplicate) {
  // Our window of 10 covers TxSeq 3 to 12, so 13 is the first value outside it. The old frame 2
  // lies outside too: its distance from 3 is (2 - 3) & 0x3F = 63.
  receive(i_frame(3 + 10, L2CAP_FCR_UNSEG_SDU, payload(3)));
  receive(i_frame(2, L2CAP_FCR_UNSEG_SDU, payload(3)));  // one we have
  EXPECT_TRUE(take_sent().empty());
  EXPECT_TRUE(take_heard().empty());
  EXPECT_EQ(fcrb().expected_seq, 3);
}

TEST_F(FcrExpectingThree, AReqSeqAcknowledgingMoreThanWasSentDisconnects) {
  // The last argument is the ReqSeq. We have sent no I-frame, so 0 is the one valid value and 1
  // acknowledges a frame that does not exist. The frame's data is not delivered.
  receive(i_frame(3, L2CAP_FCR_UNSEG_SDU, payload(3), 1));
  EXPECT_EQ(take_sent(), Strings{"sig 06"});
  EXPECT_EQ(take_heard(), Strings{fmt("disconnect_ind 0x%04x 0", lcid_)});
}

TEST_F(FcrExpectingThree, AFlippedBitIsDroppedAndChangesNoSequenceState) {
  Bytes spoilt = i_frame(3, L2CAP_FCR_UNSEG_SDU, payload(8), 0);
  // Four bytes of ACL header, four of L2CAP header and two of control field come first, so index
  // 12 is the third information byte. It changes from 2 to 6 while the FCS stays that of the
  // intact frame.
  spoilt[12] ^= 0x04;
  const tL2C_FCRB before = fcrb();
  receive(spoilt);
  const tL2C_FCRB after = fcrb();
  EXPECT_EQ(after.expected_seq, before.expected_seq);
  EXPECT_EQ(after.last_ack, before.last_ack);
  EXPECT_EQ(after.last_rx_ack, before.last_rx_ack);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_TRUE(take_heard().empty());
  // The intact frame with the same TxSeq is accepted, as the spoilt one was not counted as
  // received.
  receive(i_frame(3, L2CAP_FCR_UNSEG_SDU, payload(8), 0));
  EXPECT_EQ(take_heard(), Strings{"data_ind 8"});
}

// The test aid steps our expected sequence number back and sends the
// S-frame its type names: function type & 3, P and F from type & 0x90.
TEST_F(FcrExpectingThree, ATestSFrameStepsTheExpectedSequenceBack) {
  struct Row {
    uint8_t type;
    uint8_t back_track;
    const char *sent;
  };
  // The rows build on each other, as the channel stays open: the expected number goes 3, 3, 2, 2
  // and then 2 - 3, which wraps to 63.
  const Row rows[] = {
      {L2CAP_FCR_SUP_RR, 0, "S RR req=3"},
      {0x80 | L2CAP_FCR_SUP_REJ, 1, "S REJ req=2 F"},
      {0x2C | L2CAP_FCR_SUP_RNR, 0, "S RNR req=2"},  // the other bits count for nothing
      {0x10 | L2CAP_FCR_SUP_SREJ, 3, "S SREJ req=63 P"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.sent);
    run([&] { EXPECT_TRUE(L2CA_SendTestSFrame(lcid_, row.type, row.back_track)); });
    EXPECT_EQ(take_sent(), Strings{row.sent});
  }
  EXPECT_EQ(fcrb().expected_seq, 63);
  EXPECT_TRUE(fcrb().wait_ack) << "the poll waits for its answer";
}

TEST_F(FcrSend, ATestSFrameNeedsAnOpenErtmChannel) {
  ChannelSetup s;
  s.mode = L2CAP_FCR_STREAM_MODE;
  open(s);
  tL2C_CCB *p_stream = p_ccb_;
  run([&] {
    tL2C_CCB *p_basic = l2cu_allocate_ccb(p_lcb_, 0);
    set_open(p_basic, ChannelSetup{});
    // set_open() is given the default setup, so the mode is changed to basic afterwards.
    p_basic->peer_cfg.fcr.mode = L2CAP_FCR_BASIC_MODE;
    tL2C_CCB *p_config = open_channel(p_lcb_, ChannelSetup{});
    // This channel has the right mode but is not open, so its refusal depends on the state alone.
    p_config->chnl_state = CST_CONFIG;
    EXPECT_FALSE(L2CA_SendTestSFrame(p_stream->local_cid, L2CAP_FCR_SUP_RR, 0));
    EXPECT_FALSE(L2CA_SendTestSFrame(p_basic->local_cid, L2CAP_FCR_SUP_RR, 0));
    EXPECT_FALSE(L2CA_SendTestSFrame(p_config->local_cid, L2CAP_FCR_SUP_RR, 0));
    EXPECT_FALSE(L2CA_SendTestSFrame(0x004F, L2CAP_FCR_SUP_RR, 0));
    EXPECT_EQ(p_config->fcrb.expected_seq, 0);
  });
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(FcrReceive, AcknowledgementsAreHeldOrRideOnOurFrames) {
  open();  // our window 10: at most 3 held
  receive(i_frame(0, L2CAP_FCR_UNSEG_SDU, payload(4)));
  receive(i_frame(1, L2CAP_FCR_UNSEG_SDU, payload(4)));
  EXPECT_TRUE(take_sent().empty()) << "two frames are held";
  receive(i_frame(2, L2CAP_FCR_UNSEG_SDU, payload(4)));
  EXPECT_EQ(take_sent(), Strings{"S RR req=3"});

  receive(i_frame(3, L2CAP_FCR_UNSEG_SDU, payload(4)));
  // The acknowledgement timer takes two ticks; after one, nothing may go yet.
  advance_quick(1);
  EXPECT_TRUE(take_sent().empty());
  advance_quick(1);
  EXPECT_EQ(take_sent(), Strings{"S RR req=4"}) << "the held acknowledgement goes after 200 ms";

  receive(i_frame(4, L2CAP_FCR_UNSEG_SDU, payload(4)));
  write(10);
  // req=5 acknowledges the received frame 4, so no RR of its own is needed.
  EXPECT_EQ(take_sent(), Strings{"I tx=0 req=5 sar=0 len=10"});
  // Five ticks are well past the 200 ms, so a timer left running would have sent an RR by now.
  advance_quick(5);
  EXPECT_TRUE(take_sent().empty()) << "the acknowledgement rode on the I-frame";
  take_heard();
}

TEST_F(FcrReceive, SegmentsAreReassembledInBothModes) {
  for (uint8_t mode : {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_STREAM_MODE}) {
    SCOPED_TRACE(mode);
    g_user = User{};
    ChannelSetup s;
    s.mode = mode;
    open(s);
    const Bytes sdu = payload(2500, 9);
    receive(i_frame(0, L2CAP_FCR_START_SDU, with_sdu_len(2500, Bytes(sdu.begin(), sdu.begin() + 1000))));
    receive(i_frame(1, L2CAP_FCR_CONT_SDU, Bytes(sdu.begin() + 1000, sdu.begin() + 2000)));
    receive(i_frame(2, L2CAP_FCR_END_SDU, Bytes(sdu.begin() + 2000, sdu.end())));
    EXPECT_EQ(take_heard(), Strings{"data_ind 2500"});
    EXPECT_EQ(g_user.sdus, std::vector<Bytes>{sdu});
    run([&] { l2cu_release_ccb(p_ccb_); l2cu_release_lcb(p_lcb_); });
    // In retransmission mode the three frames have drawn an RR, which is not what this test is
    // about.
    take_sent();
  }
}

TEST_F(FcrReceive, AReassemblyErrorDisconnectsAnErtmChannel) {
  uint16_t limit = 0;
  // The limit is the SDU room of a default pool buffer, so that limit + 1 in the table is the
  // smallest length that must be refused.
  run([&] { limit = static_cast<uint16_t>(GKI_get_pool_bufsize(L2CAP_DEFAULT_POOL_ID) - L2CAP_MAX_SDU_OVERHEAD); });
  for (const SarRow &row : sar_rows(static_cast<uint16_t>(limit + 1))) {
    SCOPED_TRACE(row.name);
    g_user = User{};
    open();
    run([&] { p_ccb_->rx_mtu_limit = limit; });
    uint8_t tx = 0;
    for (const auto &[sar, info] : row.frames) receive(i_frame(tx++, sar, info));
    // No row has more than two frames, too few to force an RR, so the disconnect is all that is
    // sent.
    EXPECT_EQ(take_sent(), Strings{"sig 06"});
    EXPECT_EQ(take_heard(), Strings{fmt("disconnect_ind 0x%04x 0", lcid_)});
    run([&] { EXPECT_FALSE(p_ccb_->in_use); l2cu_release_lcb(p_lcb_); });
  }
}

TEST_F(FcrReceive, AReassemblyErrorDropsOnlyThePartialSduInStreamingMode) {
  uint16_t limit = 0;
  run([&] { limit = static_cast<uint16_t>(GKI_get_pool_bufsize(L2CAP_DEFAULT_POOL_ID) - L2CAP_MAX_SDU_OVERHEAD); });
  for (const SarRow &row : sar_rows(static_cast<uint16_t>(limit + 1))) {
    SCOPED_TRACE(row.name);
    g_user = User{};
    ChannelSetup s;
    s.mode = L2CAP_FCR_STREAM_MODE;
    open(s);
    run([&] { p_ccb_->rx_mtu_limit = limit; });
    uint8_t tx = 0;
    for (const auto &[sar, info] : row.frames) receive(i_frame(tx++, sar, info));
    // The frame that breaks the sequence is lost with the partial SDU: a second start opens no new
    // reassembly, and an unsegmented frame in between is not delivered.
    EXPECT_EQ(fcrb().p_rx_sdu, nullptr);
    // Reception goes on with the next SDU.
    receive(i_frame(tx++, L2CAP_FCR_UNSEG_SDU, payload(7)));
    EXPECT_EQ(take_heard(), Strings{"data_ind 7"});
    EXPECT_TRUE(take_sent().empty()) << "streaming mode sends nothing back";
    run([&] { EXPECT_TRUE(p_ccb_->in_use); l2cu_release_ccb(p_ccb_); l2cu_release_lcb(p_lcb_); });
  }
}

TEST_F(FcrReceive, AGapInStreamingModeDiscardsThePartialSduAndGoesOn) {
  ChannelSetup s;
  s.mode = L2CAP_FCR_STREAM_MODE;
  open(s);
  receive(i_frame(0, L2CAP_FCR_START_SDU, with_sdu_len(300, payload(100))));
  EXPECT_NE(fcrb().p_rx_sdu, nullptr);
  // TxSeq 1 is missing. Streaming mode has no retransmission, so the started SDU can no longer be
  // completed; frame 2 is taken and the expected number moves on to 3.
  receive(i_frame(2, L2CAP_FCR_UNSEG_SDU, payload(9)));
  EXPECT_EQ(take_heard(), Strings{"data_ind 9"});
  EXPECT_EQ(fcrb().expected_seq, 3);
  receive(s_frame(L2CAP_FCR_SUP_RR, 0));
  EXPECT_TRUE(take_heard().empty()) << "S-frames are dropped in streaming mode";
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(FcrReceive, ShortFramesAreDropped) {
  for (bool fcs : {true, false}) {
    SCOPED_TRACE(fcs);
    ChannelSetup s;
    s.fcs = fcs;
    open(s);
    // A basic header whose length covers less than a control field and FCS.
    const size_t len = fcs ? 3 : 1;
    Bytes l2cap = {static_cast<uint8_t>(len), 0, static_cast<uint8_t>(lcid_), static_cast<uint8_t>(lcid_ >> 8)};
    l2cap.insert(l2cap.end(), len, 0);
    // The 0x20 marks the packet as the start of an L2CAP frame. Both headers state their true
    // lengths, so the frame is short but well formed and reaches the check of the channel's mode.
    Bytes acl = {static_cast<uint8_t>(kHandle), static_cast<uint8_t>((kHandle >> 8) | 0x20),
                 static_cast<uint8_t>(l2cap.size()), 0};
    acl.insert(acl.end(), l2cap.begin(), l2cap.end());
    receive(acl);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_TRUE(take_heard().empty());
    run([&] { l2cu_release_ccb(p_ccb_); l2cu_release_lcb(p_lcb_); });
  }
}

// The user's disconnect_ind opens a new channel that gets the record just
// released, with state of its own. Nothing more is sent on it or changed
// in it once the callback returns.
class FcrDisconnectedMidFrame : public FcrWorld {
 protected:
  void SetUp() override {
    FcrWorld::SetUp();
    open();
    // This runs inside the receive path, while the frame that caused the disconnect is still being
    // handled. Code that goes on using its old channel pointer would then work on the new channel.
    g_user.on_disconnect_ind = [this](uint16_t, bool) {
      tL2C_CCB *const p_old = p_ccb_;
      // Records that are not the wanted one are kept until the search ends, otherwise the
      // allocator could hand out the same one again.
      std::vector<tL2C_CCB *> others;
      tL2C_CCB *p_new = nullptr;
      while ((p_new = l2cu_allocate_ccb(p_lcb_, 0)) != nullptr && p_new != p_old) others.push_back(p_new);
      for (tL2C_CCB *p : others) l2cu_release_ccb(p);
      ASSERT_EQ(p_new, p_old);
      set_open(p_new, ChannelSetup{});
      // A channel owing acknowledgements and with an SDU to send.
      p_new->fcrb.expected_seq = 5;
      // With no acknowledgement allowed to be held, a leftover acknowledgement step would send an
      // RR at once and be seen.
      p_new->fcrb.max_held_acks = 0;
      auto *p_sdu = static_cast<BT_HDR *>(GKI_getpoolbuf(L2CAP_DEFAULT_POOL_ID));
      p_sdu->offset = L2CAP_MIN_OFFSET;
      p_sdu->len = 10;
      p_sdu->event = 0;
      p_sdu->layer_specific = 0;
      // Queued directly and not through L2CA_DataWrite(), which could send it. A later send on
      // this channel would empty the queue.
      GKI_enqueue(&p_new->xmit_hold_q, p_sdu);
      // Taken last, so that it holds the prepared state; changes after the callback show up as
      // differences.
      snapshot_ = p_new->fcrb;
      sent_at_callback_ = g_wire.sent.size();
    };
  }
  // `heard` is what the user hears before the disconnect_ind. Call it after the receive() that
  // disconnects; p_ccb_ then points to the new channel in the old record.
  void expect_untouched(Strings heard = {}) {
    run([&] {
      ASSERT_TRUE(p_ccb_->in_use);
      // Compared before take_sent() collects the frames, as the callback noted the size of this
      // same list.
      EXPECT_EQ(g_wire.sent.size(), sent_at_callback_) << "something was sent on the new channel";
      EXPECT_EQ(p_ccb_->xmit_hold_q.count, 1);
      const tL2C_FCRB &now = p_ccb_->fcrb;
      EXPECT_EQ(now.expected_seq, snapshot_.expected_seq);
      EXPECT_EQ(now.last_ack, snapshot_.last_ack);
      EXPECT_EQ(now.tx_seq_next, snapshot_.tx_seq_next);
      EXPECT_EQ(now.srej_sent, snapshot_.srej_sent);
      EXPECT_EQ(now.rej_sent, snapshot_.rej_sent);
      EXPECT_EQ(now.p_rx_sdu, nullptr);
      EXPECT_EQ(now.unacked_q.count, 0);
      EXPECT_EQ(now.srej_hold_q.count, 0);
      // A timer started on the new channel would act later, when the sent frames have already been
      // compared.
      EXPECT_FALSE(now.ack_timer.in_use);
      EXPECT_FALSE(now.rtx_mon_timer.in_use);
    });
    EXPECT_EQ(take_sent(), Strings{"sig 06"});
    heard.push_back(fmt("disconnect_ind 0x%04x 0", lcid_));
    EXPECT_EQ(take_heard(), heard);
  }
  tL2C_FCRB snapshot_{};
  size_t sent_at_callback_ = 0;
};

TEST_F(FcrDisconnectedMidFrame, ABadReqSeqStopsTheReceivePath) {
  // ReqSeq 4 is invalid as nothing was sent. Going on would hand the frame's data to the new
  // channel.
  receive(i_frame(0, L2CAP_FCR_UNSEG_SDU, payload(3), 4));
  expect_untouched();
}

TEST_F(FcrDisconnectedMidFrame, AReassemblyFailureStopsTheReceivePath) {
  // TxSeq 0 is in sequence, so the frame passes the sequence check and fails in reassembly.
  receive(i_frame(0, L2CAP_FCR_END_SDU, payload(3)));
  expect_untouched();
}

TEST_F(FcrDisconnectedMidFrame, AHeldFrameWhoseReassemblyFailsStopsTheReceivePath) {
  // Frame 1 (an end without a start) is held for an SREJ; frame 0 releases it.
  receive(i_frame(1, L2CAP_FCR_END_SDU, payload(3)));
  EXPECT_EQ(take_sent(), Strings{"S SREJ req=0"});
  receive(i_frame(0, L2CAP_FCR_UNSEG_SDU, payload(3)));
  // Frame 0 is delivered first, then the held frame fails. The loop over held frames must stop
  // there, since the hold queue it would read next belongs to the new channel.
  expect_untouched({"data_ind 3"});
}

}  // namespace
}  // namespace l2cfcr
