// ctest: WRAP=BTA_AvEnable,BTA_AvDisable,BTA_AvRegister,BTA_AvDeregister,BTA_AvOpen,BTA_AvReqOpen,BTA_AvClose,BTA_AvDisconnect,BTA_AvStart,BTA_AvStop,BTA_AvFocus,BTA_AvOpenRc,BTA_AvCloseRc,btif_a2dp_on_idle,btif_a2dp_on_stopped,btif_a2dp_on_suspended,btif_a2dp_set_rx_flush,btif_reset_decoder,btif_media_sink_enque_buf,btif_a2dp_ack_fail,btif_rc_handler,btif_queue_connect
// The A2DP HAL on the stack brought up through the HAL on the scripted
// controller: the A/V layer's events are played into its callbacks as the
// layer would send them, and what the HAL asks of the A/V layer and the
// media task, and what it reports to the product, is read back in order.
#include "a2dp_hal_world.h"

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

// The HAL's queue callback, kept as the queue is handed it, so a case can
// call it and read what it returns.
static btif_connect_cb_t g_connect_cb = nullptr;
extern "C" int __real_btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t cb);
extern "C" int __wrap_btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t cb) {
  g_connect_cb = cb;
  return __real_btif_queue_connect(uuid, bda, cb);
}

namespace {
// What an AVRCP message handed to the AVRCP HAL held, read while it ran.
struct MetaSeen {
  // Kept only so a test can compare addresses. The HAL frees its copies after dispatch, so this
  // pointer must not be dereferenced once the handler has returned; the bytes to check are in
  // data.
  const uint8_t *p_data = nullptr;
  std::vector<uint8_t> data;
  const void *p_msg = nullptr;
  const uint8_t *p_payload = nullptr;  // vendor or browse data
  std::vector<uint8_t> payload;
  // Messages seen since a test last assigned MetaSeen{}. A count of 1 tells one dispatch from none
  // or several, which the other fields can't show.
  int count = 0;
};
MetaSeen g_meta;
std::vector<int> g_rc_events;  // the events the AVRCP HAL was handed, in order
}  // namespace

extern "C" void __wrap_btif_rc_handler(tBTA_AV_EVT event, tBTA_AV *p_data) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_rc_events.push_back(event);
  }
  if (event == BTA_AV_META_MSG_EVT && p_data != nullptr) {
    std::lock_guard<std::mutex> lock(g_mu);
    const tBTA_AV_META_MSG &m = p_data->meta_msg;
    g_meta.count++;
    g_meta.p_data = m.p_data;
    g_meta.data.assign(m.p_data, m.p_data == nullptr ? m.p_data : m.p_data + m.len);
    g_meta.p_msg = m.p_msg;
    const auto *msg = reinterpret_cast<const tAVRC_MSG_REC *>(m.p_msg);
    g_meta.p_payload = nullptr;
    g_meta.payload.clear();
    if (msg != nullptr && msg->hdr.opcode == AVRC_OP_VENDOR && msg->vendor.p_vendor_data != nullptr) {
      g_meta.p_payload = msg->vendor.p_vendor_data;
      g_meta.payload.assign(msg->vendor.p_vendor_data, msg->vendor.p_vendor_data + msg->vendor.vendor_len);
    } else if (msg != nullptr && msg->hdr.opcode == AVRC_OP_BROWSE && msg->browse.p_browse_data != nullptr) {
      g_meta.p_payload = msg->browse.p_browse_data;
      g_meta.payload.assign(msg->browse.p_browse_data, msg->browse.p_browse_data + msg->browse.browse_len);
    }
  }
}

namespace {

// ---- The interface itself ----

TEST_F(A2dpHalTest, TablesCarryTheirSizesAndGuardTheirSlotsBeforeInit) {
  EXPECT_EQ(sizeof(bt_a2dp_interface_t), sink_table()->size);
  EXPECT_EQ(sizeof(bt_a2dp_interface_t), src_table()->size);
  // The sink and source tables are separate objects, yet before init both refuse with NOT_READY.
  EXPECT_NE(sink_table(), src_table());
  EXPECT_EQ(BT_STATUS_NOT_READY, sink_table()->connect(kA));
  EXPECT_EQ(BT_STATUS_NOT_READY, sink_table()->disconnect(kA));
  EXPECT_EQ(BT_STATUS_NOT_READY, sink_table()->setfocus(kA, 1));
  EXPECT_EQ(BT_STATUS_NOT_READY, src_table()->connect(kA));
  EXPECT_TRUE(log_.contains("BTAV not initialized"));
}

// A count outside 1..10 would run the lookups past the fixed blocks.
TEST_F(A2dpHalTest, InitRefusesPeerCountsOutsideTheBlocksAndASecondInit) {
  for (int count : {0, -1, 11, 100}) {
    EXPECT_EQ(BT_STATUS_PARM_INVALID, sink_table()->init(&kCallbacks, count)) << count;
    // A refused init must leave no trace: connect still answers NOT_READY, and the counter below
    // shows that no stream was registered either.
    EXPECT_EQ(BT_STATUS_NOT_READY, sink_table()->connect(kA)) << "nothing set up for " << count;
  }
  settle();
  EXPECT_EQ(0, g_registers.load());
  // 10 is the largest count accepted. The second init answers DONE and its count of 2 has no
  // effect, which the ten registrations checked at the end confirm.
  EXPECT_EQ(0, sink_table()->init(&kCallbacks, 10));
  EXPECT_EQ(BT_STATUS_DONE, sink_table()->init(&kCallbacks, 2));
  // Waits for the tenth registration and then settles, so that a surplus one from the second init
  // would also be counted before the check for exactly 10.
  ASSERT_TRUE(wait_until([] { return g_registers.load() >= 10; }));
  settle();
  const Log log = take();
  const auto enable = std::find(log.begin(), log.end(), "BTA_AvEnable 12 824a");
  ASSERT_NE(log.end(), enable) << ::testing::PrintToString(log);
  // Guards the dereference below: if the enable were the last entry, enable + 1 would be the end
  // iterator.
  ASSERT_NE(log.end(), enable + 1);
  EXPECT_EQ("BTA_AvRegister 40 Advanced Audio Sink 0 110b", *(enable + 1));
  EXPECT_EQ(10, g_registers.exchange(0));
}

// Each side's init succeeds in its own right, and the service and blocks are shared. They go only
// when the second side cleans up, so the sink's cleanup must not deregister or disable anything.
TEST_F(A2dpHalTest, CleanupWhileTheSourceSideIsUpClearsOnlyTheSinkCallbacks) {
  ASSERT_EQ(0, src_table()->init(&kCallbacks, 2));
  ASSERT_EQ(0, sink_table()->init(&kCallbacks, 2));
  settle();
  take();
  sink_table()->cleanup();
  settle();
  EXPECT_EQ(Log{}, take()) << "the service stays";
  EXPECT_EQ(1, btif_av_set_decoded_data(nullptr, 0)) << "the sink callbacks are gone";
  // Only NOT_READY is ruled out: kA has no connection here, so the request may fail for other
  // reasons, but not because the blocks are gone.
  EXPECT_NE(BT_STATUS_NOT_READY, src_table()->setfocus(kA, 1)) << "the blocks stay";
  src_table()->cleanup();
  settle();
  EXPECT_EQ(BT_STATUS_NOT_READY, src_table()->setfocus(kA, 1));
}

// The pool use is taken after the first init and compared after a teardown, a second init and an
// incoming connection, so a buffer lost in any of those steps shows as a difference.
TEST_F(A2dpHalTest, CleanupStopsTheServiceAndASecondInitBuildsTheBlocksAgain) {
  init();
  const qxtest::PoolUse base = qxtest::pools_in_use();
  sink_table()->cleanup();
  settle();
  const Log log = take();
  // Both streams are deregistered, in handle order, before the service is disabled.
  EXPECT_EQ((Log{"BTA_AvDeregister 41", "BTA_AvDeregister 42", "BTA_AvDisable"}), log);
  EXPECT_EQ(BT_STATUS_NOT_READY, sink_table()->connect(kA));
  init();
  connect_incoming(kA, 0x41);
  EXPECT_EQ(base, qxtest::pools_in_use());
}

// ---- Connections ----

TEST_F(A2dpHalTest, OutgoingConnectStreamsAndDisconnects) {
  init();
  ASSERT_EQ(0, sink_table()->connect(kA));
  sync_btif();
  // The configuration arrives before the OPEN but is reported only when the stream starts and the
  // phone takes the focus, hence "config" comes after "conn 2" in the expected log.
  sink_config(kA, kSbc44);
  feed(BTA_AV_OPEN_EVT, open_rec(kA, 0x41));
  feed(BTA_AV_START_EVT, start_rec(kA, 0x41));
  media(kA, 1);
  media(kA, 2);
  feed(BTA_AV_SUSPEND_EVT, suspend_rec(kA, 0x41, false));
  ASSERT_EQ(0, sink_table()->disconnect(kA));
  sync_btif();
  // Read before the CLOSE is fed, to separate what the disconnect itself causes (the close
  // requests and "conn 3") from what the layer's CLOSE event causes (the final "conn 0").
  const Log before_close = take();
  feed(BTA_AV_CLOSE_EVT, close_rec(kA, 0x41, 8));
  EXPECT_EQ((Log{"BTA_AvReqOpen 0a 41 1 12 110b", "conn 1 0a 0", "conn 2 0a 0", "BTA_AvOpenRc 41", "rx_flush 0",
                 "config 0a 44100 2", "reset_decoder 21 15", "BTA_AvFocus 0a", "audio 3 0a", "enque 1", "enque 2",
                 "on_suspended", "audio 4 0a", "BTA_AvClose 41", "BTA_AvCloseRc ff", "conn 3 0a 0"}),
            before_close);
  EXPECT_EQ((Log{"on_stopped", "conn 0 0a 18", "on_idle"}), take());
  // 0 means that no profile holds the connect queue: the entry taken by connect() has been
  // released.
  EXPECT_EQ(0, btif_queue_active_uuid());
}

// The reported code follows the close's reason and not the state: 8 gives 18, 9 gives 10, 10 gives
// 11, and the others tried, 0 and 1, give 17. Each pass ends in IDLE, which the next one needs to
// start from.
TEST_F(A2dpHalTest, DisconnectedReasons) {
  struct Case {
    const char *name;
    int state;  // where the close finds the block
    int reason;  // the close's reason
    int expected;
  };
  const Case cases[] = {
      {"local close in OPENED", BTIF_AV_STATE_OPENED, 8, 18},
      {"link loss in OPENED", BTIF_AV_STATE_OPENED, 9, 10},
      {"authentication failure in STARTED", BTIF_AV_STATE_STARTED, 10, 11},
      {"another reason in OPENING", BTIF_AV_STATE_OPENING, 1, 17},
      {"reason 0 in STARTED", BTIF_AV_STATE_STARTED, 0, 17},
  };
  init();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    feed(BTA_AV_PENDING_EVT, addr_rec(kA));
    // Relies on the order of the state values: STARTED lies above OPENED, so that case feeds both
    // OPEN and START, while the OPENING case stops after the PENDING.
    if (c.state >= BTIF_AV_STATE_OPENED) feed(BTA_AV_OPEN_EVT, open_rec(kA, 0x41));
    if (c.state == BTIF_AV_STATE_STARTED) feed(BTA_AV_START_EVT, start_rec(kA, 0x41));
    ASSERT_EQ(c.state, btif_av_get_peer_state(0));
    take();
    feed(BTA_AV_CLOSE_EVT, close_rec(kA, 0x41, static_cast<uint8_t>(c.reason)));
    const Log log = take();
    // Searched for instead of comparing the whole log, because the lines around the disconnect
    // differ with the state and only the reason matters here.
    EXPECT_NE(std::find(log.begin(), log.end(), fmt("conn 0 0a %d", c.expected)), log.end()) << ::testing::PrintToString(log);
    EXPECT_EQ(BTIF_AV_STATE_IDLE, btif_av_get_peer_state(0));
  }
}

// Status 7 is reported as 9; status 1 and a reject both give 16. In each case the block must be
// back in IDLE, whether or not it had reached OPENING.
TEST_F(A2dpHalTest, FailedOpensAndRejects) {
  struct Case {
    const char *name;
    bool opening;  // the open follows this side's request
    uint8_t status;
    bool reject;
    Log expected;
  };
  const Case cases[] = {
      {"no record while opening", true, 7, false, {"conn 0 0a 9", "on_idle"}},
      {"another failure while opening", true, 1, false, {"conn 0 0a 16", "on_idle"}},
      {"a failure in IDLE", false, 1, false, {"conn 0 0a 16", "on_idle"}},
      {"a reject while opening", true, 0, true, {"conn 0 0a 16", "on_idle"}},
  };
  init();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.opening) feed(BTA_AV_PENDING_EVT, addr_rec(kA));
    // Cleared after the PENDING, so that the events and log read below come from the failure
    // alone.
    qxtest::HalRecorder::clear();
    take();
    if (c.reject) {
      tBTA_AV rec = {};
      memcpy(rec.reject.bd_addr, kA, BD_ADDR_LEN);
      rec.reject.hndl = 0x41;
      feed(BTA_AV_REJECT_EVT, rec);
    } else {
      // The OPEN in IDLE comes without a PENDING first; its block is the
      // stream's.
      feed(BTA_AV_OPEN_EVT, open_rec(kA, 0x41, c.status));
    }
    EXPECT_EQ(c.expected, take());
    EXPECT_EQ(BTIF_AV_STATE_IDLE, btif_av_get_peer_state(0));
    const std::vector<qxtest::HalEvent> acl = qxtest::HalRecorder::events_of("acl_state_changed_cb");
    // Status 7 alone also raises an ACL state change, with the values 0 and 3. The reject case
    // carries status 0 and so belongs to the branch that expects none.
    if (c.status == 7) {
      ASSERT_EQ(1u, acl.size());
      EXPECT_EQ((std::vector<int>{0, 3}), acl[0].values);
    } else {
      EXPECT_TRUE(acl.empty());
    }
  }
}

TEST_F(A2dpHalTest, ConnectOutcomes) {
  init();
  // A phone that already has a block: the queue moves on, nothing reported.
  connect_incoming(kA, 0x41);
  take();
  // connect() returns 0 because it only queues the request; the outcome shows later, in the log
  // and in whether the queue is free again.
  ASSERT_EQ(0, sink_table()->connect(kA));
  sync_btif();
  EXPECT_EQ(Log{}, take());
  EXPECT_EQ(0, btif_queue_active_uuid());
  // Both blocks in use: busy, and the queue moves on.
  connect_incoming(kB, 0x42);
  take();
  ASSERT_EQ(0, sink_table()->connect(kC));
  sync_btif();
  EXPECT_EQ(Log{"conn 0 0c 4"}, take());
  EXPECT_EQ(0, btif_queue_active_uuid());
}

// The queue's callback itself answers what it did: a phone with a block
// already gives DONE, a full set of blocks gives BUSY, a skipped entry is a
// local cancel that still succeeds.
TEST_F(A2dpHalTest, ConnectCallbackReturnsItsOutcome) {
  init();
  connect_incoming(kA, 0x41);
  connect_incoming(kB, 0x42);
  ASSERT_EQ(0, sink_table()->connect(kA));  // hands the queue its callback
  sync_btif();
  take();
  ASSERT_NE(nullptr, g_connect_cb);
  struct Row {
    const uint8_t *addr;
    bool skip;
    int ret;
    Log log;
  };
  const Row rows[] = {
      {kA, false, BT_STATUS_DONE, Log{}},
      {kC, false, BT_STATUS_BUSY, Log{"conn 0 0c 4"}},
      {kC, true, BT_STATUS_SUCCESS, Log{"conn 0 0c 19"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "skip " << r.skip << " addr " << int(r.addr[5]));
    BD_ADDR a;
    memcpy(a, r.addr, BD_ADDR_LEN);
    EXPECT_EQ(r.ret, g_connect_cb(a, 0x110B, r.skip));
    sync_btif();
    EXPECT_EQ(r.log, take());
  }
}

// The queue's callback run on the BTIF task, as the queue runs it; its
// return value.
int connect_on_btif(const uint8_t *a) {
  static std::atomic<int> ret;
  static std::atomic<bool> done;
  done = false;
  btif_transfer_context(
      [](uint16_t, char *p) {
        BD_ADDR bda;
        memcpy(bda, p, BD_ADDR_LEN);
        ret = g_connect_cb(bda, 0x110B, false);
        done = true;
      },
      0, reinterpret_cast<char *>(const_cast<uint8_t *>(a)), BD_ADDR_LEN, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(done.load()) << "the BTIF task did not run the connect";
  return ret;
}

// A connect before the streams are registered, and one whose open request
// the A/V layer refuses: both report success to the queue, the first with
// nothing asked or told and no block, the second with busy and its block
// freed.
TEST_F(A2dpHalTest, ConnectBeforeTheRegistrationAndARefusedOpenReturnSuccess) {
  ASSERT_EQ(0, sink_table()->init(&kCallbacks, 2));
  ASSERT_TRUE(wait_until([&] { return g_registers.load() >= 2; }));
  g_registers = 0;
  ASSERT_EQ(0, sink_table()->connect(kA));  // hands the queue its callback
  sync_btif();
  ASSERT_NE(nullptr, g_connect_cb);
  take();
  EXPECT_EQ(BT_STATUS_SUCCESS, connect_on_btif(kB));
  sync_btif();
  EXPECT_EQ(Log{}, take());
  EXPECT_EQ(-1, btif_av_bdaddr_to_idx(kB, false));
  for (uint8_t i = 0; i < 2; ++i) {
    tBTA_AV rec = {};
    rec.registr.chnl = BTA_AV_CHNL_AUDIO;
    rec.registr.hndl = static_cast<uint8_t>(0x41 + i);
    feed(BTA_AV_REGISTER_EVT, rec);
  }
  take();
  g_req_open_result = BTA_AV_FAIL_RESOURCES;
  EXPECT_EQ(BT_STATUS_SUCCESS, connect_on_btif(kC));
  sync_btif();
  EXPECT_EQ((Log{"BTA_AvReqOpen 0c 41 1 12 110b", "conn 0 0c 4"}), take());
  EXPECT_EQ(-1, btif_av_bdaddr_to_idx(kC, false));
}

// No REGISTER event is fed here, so no stream handle exists. The connect is accepted and then
// vanishes without a report, but it must still release the queue. A request sent straight to the
// state machine is parked instead, as a later test shows.
TEST_F(A2dpHalTest, ConnectBeforeTheRegistrationIsDropped) {
  ASSERT_EQ(0, sink_table()->init(&kCallbacks, 2));
  settle();
  take();
  ASSERT_EQ(0, sink_table()->connect(kA));
  sync_btif();
  EXPECT_EQ(Log{}, take());
  EXPECT_EQ(0, btif_queue_active_uuid());
}

// A disconnect for a phone whose connect is still waiting removes that entry. No stream exists, so
// the log has no close request, only the report with reason 19; A's running connect is untouched.
TEST_F(A2dpHalTest, SkippedConnectIsReportedAsALocalCancel) {
  init();
  g_req_open_result = BTA_AV_SUCCESS;
  ASSERT_EQ(0, sink_table()->connect(kA));  // runs, holds the queue
  ASSERT_EQ(0, sink_table()->connect(kB));  // waits behind it
  sync_btif();
  take();
  ASSERT_EQ(0, sink_table()->disconnect(kB));  // B has no block yet
  sync_btif();
  EXPECT_EQ(Log{"conn 0 0b 19"}, take());
}

// When the layer refuses the open at once, the product gets "conn 0" with code 4 and no "conn 1"
// before it. The block must be given back, since no CLOSE will follow to free it.
TEST_F(A2dpHalTest, RefusedRequestReportsBusyAndFreesTheBlock) {
  init();
  g_req_open_result = BTA_AV_FAIL_RESOURCES;
  ASSERT_EQ(0, sink_table()->connect(kA));
  sync_btif();
  EXPECT_EQ((Log{"BTA_AvReqOpen 0a 41 1 12 110b", "conn 0 0a 4"}), take());
  EXPECT_EQ(-1, btif_av_bdaddr_to_idx(kA, false));
}

// B's request goes out on handle 41, the one A used, so A's block must be freed before the queue
// starts B. Reason 1 gives 17 here, where a local close gives 18.
TEST_F(A2dpHalTest, CloseWhileOpeningMovesTheQueueOnAtOnce) {
  init();
  ASSERT_EQ(0, sink_table()->connect(kA));
  ASSERT_EQ(0, sink_table()->connect(kB));
  sync_btif();
  EXPECT_EQ((Log{"BTA_AvReqOpen 0a 41 1 12 110b", "conn 1 0a 0"}), take());
  feed(BTA_AV_CLOSE_EVT, close_rec(kA, 0x41, 1));
  sync_btif();
  EXPECT_EQ((Log{"on_stopped", "conn 0 0a 17", "on_idle", "BTA_AvReqOpen 0b 41 1 12 110b", "conn 1 0b 0"}), take());
}

// The product's disconnect while the open is being set up closes it; the
// CLOSE reports the end and the queue moves on.
TEST_F(A2dpHalTest, DisconnectWhileOpeningClosesTheStream) {
  init();
  ASSERT_EQ(0, sink_table()->connect(kA));
  ASSERT_EQ(0, sink_table()->connect(kB));
  sync_btif();
  EXPECT_EQ((Log{"BTA_AvReqOpen 0a 41 1 12 110b", "conn 1 0a 0"}), take());
  ASSERT_EQ(0, sink_table()->disconnect(kA));
  sync_btif();
  EXPECT_EQ(Log{"BTA_AvClose 41"}, take());
  // The close is only a request: the block stays in OPENING and the product hears nothing until
  // the layer's CLOSE arrives. B must not start before that.
  EXPECT_EQ(BTIF_AV_STATE_OPENING, btif_av_get_peer_state(0));
  feed(BTA_AV_CLOSE_EVT, close_rec(kA, 0x41, 8));  // closed locally
  sync_btif();
  EXPECT_EQ((Log{"on_stopped", "conn 0 0a 18", "on_idle", "BTA_AvReqOpen 0b 41 1 12 110b", "conn 1 0b 0"}), take());
}

// Requests that reach the state machine before a handle exists are held in a single place, so B
// replaces A and A is never opened.
TEST_F(A2dpHalTest, ParkedConnectIsReplayedByTheRegistrationTheLastOneWins) {
  ASSERT_EQ(0, sink_table()->init(&kCallbacks, 2));
  settle();
  take();
  // Built by hand and dispatched directly, because a connect() made this early is dropped before
  // it reaches the state machine.
  btif_av_connect_req_t req = {};
  memcpy(req.target_bda, kA, BD_ADDR_LEN);
  req.uuid = 0x110B;
  btif_dispatch_sm_event(BTIF_AV_CONNECT_REQ_EVT, &req, sizeof(req));
  memcpy(req.target_bda, kB, BD_ADDR_LEN);
  btif_dispatch_sm_event(BTIF_AV_CONNECT_REQ_EVT, &req, sizeof(req));
  sync_btif();
  EXPECT_EQ(Log{}, take());
  tBTA_AV rec = {};
  rec.registr.hndl = 0x41;
  feed(BTA_AV_REGISTER_EVT, rec);
  EXPECT_TRUE(log_.contains("AV: Auto Connect"));
  // The replayed open ends in 0000 where a queued connect's ends in 110b, although the parked
  // request carried 0x110B.
  EXPECT_EQ((Log{"BTA_AvReqOpen 0b 41 1 12 0000", "conn 1 0b 0"}), take());
}

// The third phone gets neither a request nor a report, and its connect keeps the queue. It is
// still held after 19000 ms and free after 20500 ms, so the timeout lies between the two.
TEST_F(A2dpHalTest, ConnectOnABlockWithoutAStreamIsLeftToTheQueueTimeout) {
  init(3);
  connect_incoming(kA, 0x41);
  connect_incoming(kB, 0x42);
  // Frozen before the connect, so that the queue's timer runs on the time passed by the test and
  // not on real time.
  freeze_clock();
  take();
  ASSERT_EQ(0, sink_table()->connect(kC));
  sync_btif();
  EXPECT_EQ(Log{}, take());
  EXPECT_EQ(0x110B, btif_queue_active_uuid());
  pass_ms(19000);
  EXPECT_EQ(0x110B, btif_queue_active_uuid());
  pass_ms(1500);
  EXPECT_TRUE(wait_until([] { return btif_queue_active_uuid() == 0; }));
}

// The AVRCP open arms a timer. At 900 ms nothing may have been sent; at 2400 ms the two seconds
// are over and an ordinary outgoing connect follows.
TEST_F(A2dpHalTest, AvrcpWithoutA2dpGetsItsConnectAfterTwoSeconds) {
  init();
  freeze_clock();
  feed(BTA_AV_RC_OPEN_EVT, rc_rec(kA, 3));
  EXPECT_TRUE(log_.contains("BTA_AV_RC_OPEN_EVT received w/o AV"));
  pass_ms(900);
  settle();
  EXPECT_EQ(Log{}, take());
  pass_ms(1500);
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lock(g_mu);
    return !g_log.empty();
  }));
  // The wait above ends with the first log entry; this lets the BTIF task finish, so that "conn 1"
  // is in the log as well.
  sync_btif();
  EXPECT_EQ((Log{"BTA_AvReqOpen 0a 41 1 12 110b", "conn 1 0a 0"}), take());
  EXPECT_TRUE(log_.contains("Issuing connect to the remote RC peer"));
}

// The channel closes at 1000 ms, and the clock then runs to 4000 ms, well past the two seconds, to
// show that the timer is really stopped and not just late.
TEST_F(A2dpHalTest, AvrcpClosedWithinTwoSecondsStopsTheTimerAndFreesTheBlock) {
  init();
  freeze_clock();
  feed(BTA_AV_RC_OPEN_EVT, rc_rec(kA, 3));
  pass_ms(1000);
  tBTA_AV rec = {};
  memcpy(rec.rc_close.peer_addr, kA, BD_ADDR_LEN);
  rec.rc_close.rc_handle = 3;
  feed(BTA_AV_RC_CLOSE_EVT, rec);
  EXPECT_TRUE(log_.contains("BTA_AV_RC_CLOSE_EVT: Stopping AV timer."));
  pass_ms(3000);
  settle();
  EXPECT_EQ(Log{}, take());
  EXPECT_EQ(-1, btif_av_bdaddr_to_idx(kA, false));
}

// With two blocks taken, the third phone is disconnected at the layer and the product is told
// nothing. A refused connect() is different: it reports "conn 0" with code 4.
TEST_F(A2dpHalTest, ThirdIncomingPhoneIsRefusedAtOnce) {
  init();
  connect_incoming(kA, 0x41);
  connect_incoming(kB, 0x42);
  take();
  feed(BTA_AV_PENDING_EVT, addr_rec(kC));
  EXPECT_EQ(Log{"BTA_AvDisconnect 0c"}, take());
}

// ---- Focus ----

TEST_F(A2dpHalTest, FocusMovesOneSecondAfterTheFocusedPhoneSuspends) {
  struct Case {
    const char *name;
    bool resumes;  // A starts again within the second
  };
  for (const Case &c : {Case{"hand-over", false}, Case{"A resumes", true}}) {
    SCOPED_TRACE(c.name);
    // Each pass sets the HAL up and cleans it up at the end, so that focus, blocks and timers from
    // the first case can't leak into the second.
    init();
    freeze_clock();
    streaming(kA, 0x41, kSbc44);
    streaming(kB, 0x42, kSbc48);
    EXPECT_EQ(0, btif_av_get_playing_idx());
    take();
    media(kB, 1);
    EXPECT_EQ(Log{}, take()) << "B's media is not heard";
    feed(BTA_AV_SUSPEND_EVT, suspend_rec(kA, 0x41, false));
    // No BTA_AvFocus yet: A keeps the focus for one second after its suspend, although B is
    // already streaming.
    EXPECT_EQ((Log{"on_suspended", "audio 4 0a"}), take());
    pass_ms(500);
    // A restarts at 500 ms and the clock then runs to 1500 ms, past the point where the focus
    // would have moved. The pending hand-over must have been cancelled by the start.
    if (c.resumes) feed(BTA_AV_START_EVT, start_rec(kA, 0x41));
    pass_ms(1000);
    settle();
    if (c.resumes) {
      // A never lost the focus, so its restart brings no focus request, configuration or decoder
      // reset, unlike the hand-over to B.
      EXPECT_EQ((Log{"rx_flush 0", "audio 3 0a"}), take());
      EXPECT_EQ(0, btif_av_get_playing_idx());
    } else {
      EXPECT_EQ((Log{"rx_flush 0", "BTA_AvFocus 0b", "config 0b 48000 2", "reset_decoder 12 15", "audio 3 0b"}),
                take());
      EXPECT_EQ(1, btif_av_get_playing_idx());
      media(kB, 2);
      EXPECT_EQ(Log{"enque 2"}, take());
    }
    sink_table()->cleanup();
    settle();
    take();
  }
}

// B is connected but not streaming at first, so A's release finds nobody to take over. Once B
// streams, the same call moves the focus.
TEST_F(A2dpHalTest, SetFocusResults) {
  init();
  streaming(kA, 0x41, kSbc44);
  connect_incoming(kB, 0x42, kSbc48);
  take();
  EXPECT_EQ(BT_STATUS_FAIL, sink_table()->setfocus(kA, 1)) << "focused already";
  EXPECT_EQ(BT_STATUS_FAIL, sink_table()->setfocus(kC, 1)) << "unknown";
  EXPECT_EQ(BT_STATUS_FAIL, sink_table()->setfocus(kB, 0)) << "only the focused phone releases";
  // Returns 0 even though nothing moves: the focus stays on index 0 and only a log line tells of
  // it.
  EXPECT_EQ(0, sink_table()->setfocus(kA, 0));
  EXPECT_TRUE(log_.contains("Have no other playing source"));
  EXPECT_EQ(0, btif_av_get_playing_idx());
  EXPECT_EQ(Log{}, take());
  feed(BTA_AV_START_EVT, start_rec(kB, 0x42));
  // A start without the focus is reported as audio 2; 3 is reported when the starting phone has or
  // gets the focus.
  EXPECT_EQ(Log{"audio 2 0b"}, take());
  EXPECT_EQ(0, sink_table()->setfocus(kA, 0));
  EXPECT_EQ((Log{"BTA_AvFocus 0b", "config 0b 48000 2", "reset_decoder 12 15", "audio 3 0b"}), take());
  EXPECT_EQ(0, sink_table()->setfocus(kA, 1));
  EXPECT_EQ((Log{"BTA_AvFocus 0a", "config 0a 44100 2", "reset_decoder 21 15", "audio 3 0a"}), take());
}

// A release looks at every block for another streaming phone, as the
// hand-over after a suspend does, not only at the first two.
TEST_F(A2dpHalTest, ReleaseHandsTheFocusToAStreamingThirdPhone) {
  init(3, 3);
  streaming(kA, 0x41, kSbc44);
  // B sits in the middle block, open but not streaming. The search has to pass over it and go on
  // to index 2.
  connect_incoming(kB, 0x42, kSbc44);
  streaming(kC, 0x43, kSbc48);
  take();
  EXPECT_EQ(0, sink_table()->setfocus(kA, 0));
  EXPECT_EQ((Log{"BTA_AvFocus 0c", "config 0c 48000 2", "reset_decoder 12 15", "audio 3 0c"}), take());
  EXPECT_EQ(2, btif_av_get_playing_idx());
}

// ---- The media path ----

TEST_F(A2dpHalTest, OnlyTheFocusedOpenPeersMediaIsQueued) {
  init();
  media(kA, 1);  // no block
  feed(BTA_AV_PENDING_EVT, addr_rec(kA));
  media(kA, 2);  // OPENING
  // An incoming connection is answered with BTA_AvOpen, while the product's own connect uses
  // BTA_AvReqOpen. The two early packets leave no trace.
  EXPECT_EQ((Log{"BTA_AvOpen 0a 41 1 12 110b", "conn 1 0a 0"}), take());
  feed(BTA_AV_OPEN_EVT, open_rec(kA, 0x41));
  take();
  media(kA, 3);  // OPENED, nobody focused yet
  EXPECT_EQ(Log{}, take());
  feed(BTA_AV_START_EVT, start_rec(kA, 0x41));
  connect_incoming(kB, 0x42);
  feed(BTA_AV_START_EVT, start_rec(kB, 0x42));
  take();
  media(kA, 4);
  media(kB, 1);  // streaming, not focused
  EXPECT_EQ((Log{"enque 4"}), take());
  feed(BTA_AV_SUSPEND_EVT, suspend_rec(kA, 0x41, true));
  // The last argument of suspend_rec decides the report: true gives audio 5 here, false gives
  // audio 4 in the other tests.
  EXPECT_EQ((Log{"on_suspended", "audio 5 0a"}), take());
  // B is streaming, so this packet has to arrive before the one-second hand-over takes the focus
  // from A.
  media(kA, 5);  // OPENED and still focused
  EXPECT_EQ((Log{"enque 5"}), take());
}

// A gap is only logged; the packet is still queued. 2 to 4 and 4 to 65535 are gaps, while 65535 to
// 0 is the normal 16-bit wrap, so six packets give two log lines.
TEST_F(A2dpHalTest, SequenceGapsAreLoggedAndTheCheckRestartsAtEachOpen) {
  init();
  streaming(kA, 0x41);
  take();
  for (uint16_t seq : {1, 2, 4, 65535, 0, 1}) media(kA, seq);
  EXPECT_EQ((Log{"enque 1", "enque 2", "enque 4", "enque 65535", "enque 0", "enque 1"}), take());
  EXPECT_EQ(1u, log_.count("seq: 4 but last seq: 2 on index 0"));
  EXPECT_EQ(1u, log_.count("seq: 65535 but last seq: 4 on index 0"));
  EXPECT_EQ(2u, log_.count("but last seq"));
  feed(BTA_AV_CLOSE_EVT, close_rec(kA, 0x41, 1));
  streaming(kA, 0x41);
  // 100 after the earlier 1 would count as a gap if the last number survived the close.
  media(kA, 100);
  EXPECT_EQ(2u, log_.count("but last seq")) << "the first packet after an open is not checked";
}

// Two failures are told apart: with no sink callbacks the call returns 1, while with callbacks
// whose slot is null it returns 0, logs the missing slot and delivers nothing.
TEST_F(A2dpHalTest, DecodedDataReachesTheProductOnlyThroughItsSlot) {
  EXPECT_EQ(1, btif_av_set_decoded_data(nullptr, 4));
  EXPECT_TRUE(log_.contains("fail: A2DP role incompatible or cannot find bt_av_sink_callbacks"));
  bt_a2dp_callbacks_t no_slot = kCallbacks;
  no_slot.decoded_data_cb = nullptr;
  ASSERT_EQ(0, sink_table()->init(&no_slot, 2));
  uint8_t pcm[8] = {};
  // Counted beforehand, because the log may already hold this text; only the increase of one
  // matters.
  const size_t asserts = log_.count("Callback is NULL");
  EXPECT_EQ(0, btif_av_set_decoded_data(pcm, sizeof(pcm)));
  EXPECT_EQ(asserts + 1, log_.count("Callback is NULL"));
  // Needed between the two inits: without it the second would answer DONE and the table with the
  // null slot would stay in use.
  sink_table()->cleanup();
  ASSERT_EQ(0, sink_table()->init(&kCallbacks, 2));
  g_pcm_bytes = 0;
  EXPECT_EQ(0, btif_av_set_decoded_data(pcm, sizeof(pcm)));
  EXPECT_EQ(sizeof(pcm), g_pcm_bytes.load());
}

TEST_F(A2dpHalTest, BadSinkConfigurationIsDropped) {
  init();
  const tA2DP_CODEC_INFO bad = {0x06, 0x00, 0x00, 0x00, 0x15, 0x02, 0x35};  // no sampling frequency
  sink_config(kA, bad);
  EXPECT_TRUE(log_.contains("ERROR dump_codec_info A2D_ParsSbcInfo fail"));
  // The parse fails before a block is allocated, so a malformed configuration can't use one up.
  EXPECT_EQ(-1, btif_av_bdaddr_to_idx(kA, false));
}

// The stack task only reads the configuration; the block is found or
// allocated on the BTIF task, in order with the connects that allocate there.
TEST_F(A2dpHalTest, SinkConfigurationAllocatesItsBlockOnTheBtifTask) {
  init(3);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  // Static because the lambda is passed as a plain function pointer and so can't capture the
  // future.
  static std::shared_future<void> s_go;
  s_go = go;
  // Holds the BTIF task until release is set. The connect and both configurations queue up behind
  // it, which lets the test look at the blocks before any of them has run.
  btif_transfer_context([](uint16_t, char *) { s_go.wait(); }, 0, nullptr, 0, nullptr);
  ASSERT_EQ(0, sink_table()->connect(kC));
  // The BTIF task is held: no sync here.
  bte_av_media_callback(BTA_AV_MEDIA_SINK_CFG_EVT, const_cast<uint8_t *>(kSbc44), kA);
  bte_av_media_callback(BTA_AV_MEDIA_SINK_CFG_EVT, const_cast<uint8_t *>(kSbc48), kB);
  EXPECT_EQ(-1, btif_av_bdaddr_to_idx(kA, false)) << "allocated on the stack task";
  EXPECT_EQ(-1, btif_av_bdaddr_to_idx(kB, false));
  release.set_value();
  sync_btif();
  sync_btif();
  // The indexes give the order of allocation on the BTIF task: C's connect was posted first and
  // gets 0, then A and B get 1 and 2 in the order of their configurations.
  EXPECT_EQ(0, btif_av_bdaddr_to_idx(kC, false)) << "the connect came first";
  EXPECT_EQ(1, btif_av_bdaddr_to_idx(kA, false));
  EXPECT_EQ(2, btif_av_bdaddr_to_idx(kB, false));
}

// ---- AVRCP messages' copies ----

TEST_F(A2dpHalTest, MetadataCopiesAreFreedAfterDispatchAlsoWhenDropped) {
  init();
  const qxtest::PoolUse base = qxtest::pools_in_use();
  uint8_t data[40] = {1, 2, 3};
  uint8_t vendor[20] = {0x20};
  uint8_t browse[30] = {0x71};
  for (uint8_t opcode : {AVRC_OP_VENDOR, AVRC_OP_BROWSE}) {
    SCOPED_TRACE(opcode);
    tAVRC_MSG_REC msg;
    const bool vend = opcode == AVRC_OP_VENDOR;
    // AVRCP handle 7: no block holds it.
    tBTA_AV rec = meta_rec(7, data, sizeof(data), msg, opcode, vend ? vendor : browse,
                           vend ? sizeof(vendor) : sizeof(browse));
    feed(BTA_AV_META_MSG_EVT, rec);
    // Checked after each opcode, since vendor and browse payloads are copied separately and a leak
    // in one must not be hidden by the other.
    EXPECT_EQ(base, qxtest::pools_in_use());
  }
}

// A block that takes the message hands the AVRCP HAL copies of its own: other
// buffers than the channel layer's, holding the same bytes, freed after.
TEST_F(A2dpHalTest, MetadataTakenByABlockIsADeepCopy) {
  init();
  // The AVRCP open below arms the two-second connect timer; with the clock frozen it can't fire in
  // the middle and disturb the pool counts.
  freeze_clock();
  feed(BTA_AV_RC_OPEN_EVT, rc_rec(kA, 3));
  const qxtest::PoolUse base = qxtest::pools_in_use();
  uint8_t data[40];
  uint8_t payload[30];
  // The two ramps don't overlap: data runs from 0x40 to 0x67 and payload from 0x90 to 0xAD, so a
  // swapped, shifted or shortened copy fails the comparison.
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(0x40 + i);
  for (size_t i = 0; i < sizeof(payload); ++i) payload[i] = static_cast<uint8_t>(0x90 + i);
  for (uint8_t opcode : {AVRC_OP_VENDOR, AVRC_OP_BROWSE}) {
    SCOPED_TRACE(opcode);
    tAVRC_MSG_REC msg;
    tBTA_AV rec = meta_rec(3, data, sizeof(data), msg, opcode, payload, sizeof(payload));
    {
      // The lock is released before the feed, because the wrapped handler takes g_mu itself and
      // would otherwise block.
      std::lock_guard<std::mutex> lock(g_mu);
      g_meta = MetaSeen{};
    }
    feed(BTA_AV_META_MSG_EVT, rec);
    std::lock_guard<std::mutex> lock(g_mu);
    ASSERT_EQ(1, g_meta.count) << "block 0 holds AVRCP handle 3";
    // Only the addresses are compared here: an equal one would mean that the handler was given the
    // channel layer's own buffer.
    EXPECT_NE(static_cast<const uint8_t *>(data), g_meta.p_data);
    EXPECT_EQ(std::vector<uint8_t>(data, data + sizeof(data)), g_meta.data);
    EXPECT_NE(static_cast<const void *>(&msg), g_meta.p_msg);
    EXPECT_NE(static_cast<const uint8_t *>(payload), g_meta.p_payload);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + sizeof(payload)), g_meta.payload);
    EXPECT_EQ(base, qxtest::pools_in_use());
  }
}

// A peer's length of 0xFFFF leaves no room for the copy's terminating byte:
// that copy is dropped with the error line, the rest of the message goes on
// and nothing is written past a buffer.
TEST_F(A2dpHalTest, MetadataOfTheLargestLengthIsNotCopied) {
  init();
  freeze_clock();
  feed(BTA_AV_RC_OPEN_EVT, rc_rec(kA, 3));
  const qxtest::PoolUse base = qxtest::pools_in_use();
  // 0xFFFF plus one terminating byte is 0x10000, which no longer fits in 16 bits. The buffer
  // really has that many bytes, so the length in the record is true.
  std::vector<uint8_t> big(0xFFFF, 0x5A);
  uint8_t vendor[20] = {0x20};
  tAVRC_MSG_REC msg;
  tBTA_AV rec = meta_rec(3, big.data(), 0xFFFF, msg, AVRC_OP_VENDOR, vendor, sizeof(vendor));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_meta = MetaSeen{};
  }
  feed(BTA_AV_META_MSG_EVT, rec);
  EXPECT_TRUE(log_.contains("meta_msg.p_data == NULL"));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // The message is still dispatched once: the data pointer is null, but the vendor payload
    // arrives complete.
    ASSERT_EQ(1, g_meta.count);
    EXPECT_EQ(nullptr, g_meta.p_data);
    EXPECT_EQ(std::vector<uint8_t>(vendor, vendor + sizeof(vendor)), g_meta.payload);
  }
  EXPECT_EQ(base, qxtest::pools_in_use());
}

// ---- Blocks left by AVRCP and early configurations ----

// An AVRCP channel that fails to open from a phone without a block leaves no
// block behind: two such failures with two blocks, then that phone's connect
// goes out.
TEST_F(A2dpHalTest, FailedAvrcpOpensLeaveNoBlock) {
  init(2);
  for (const uint8_t *a : {kA, kB}) {
    // The last address byte picks the handle, 5 for A and 6 for B, so that each failure comes from
    // a channel of its own.
    tBTA_AV rec = rc_rec(a, a[5] == 0x0A ? 5 : 6);  // handles no block holds
    rec.rc_open.status = BTA_AV_FAIL;
    feed(BTA_AV_RC_OPEN_EVT, rec);
  }
  EXPECT_EQ(-1, btif_av_bdaddr_to_idx(kA, false));
  EXPECT_EQ(-1, btif_av_bdaddr_to_idx(kB, false));
  take();
  ASSERT_EQ(0, sink_table()->connect(kB));
  // Both the request and "conn 1" are expected, so the wait is for two entries and not just for a
  // log that isn't empty.
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_log.size() >= 2;
  }));
  sync_btif();
  EXPECT_EQ((Log{"BTA_AvReqOpen 0b 41 1 12 110b", "conn 1 0b 0"}), take());
}

// An incoming open without the signalling's PENDING: the phone's configuration
// arrives while the block is IDLE and is what the product is told at start.
TEST_F(A2dpHalTest, ConfigurationBeforeAnOpenInIdleIsKept) {
  init();
  sink_config(kA, kSbc48);
  feed(BTA_AV_OPEN_EVT, open_rec(kA, 0x41));
  // Without a PENDING the block goes from IDLE straight to OPENED, and entering that state must
  // not discard the configuration stored before.
  ASSERT_EQ(BTIF_AV_STATE_OPENED, btif_av_get_peer_state(0));
  take();
  feed(BTA_AV_START_EVT, start_rec(kA, 0x41));
  const Log got = take();
  EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "config 0a 48000 2"));
  // The absence of 44100 is checked too, so that a start reporting another configuration beside
  // the right one would fail.
  EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), "config 0a 44100 2"));
}

// ---- The state machine's rarer pairs ----

// Each row starts from fresh blocks, brings them where the row begins and
// plays its recorded events; what reached the A/V layer, the media task and
// the product, what the AVRCP HAL was handed, where the block is left and the
// lines the row must (or must not) log are read back, and every pool is back
// at its baseline.
TEST_F(A2dpHalTest, RarerStateEventPairs) {
  constexpr uint8_t kPlay = 0x44;
  constexpr uint8_t kPause = 0x46;
  using Lines = std::vector<std::pair<const char *, size_t>>;
  struct Row {
    const char *name;
    std::function<void()> setup;
    std::function<void()> act;
    Log log;
    std::vector<int> rc;  // events handed to the AVRCP HAL during act
    int block;
    int state;
    Lines lines;  // a line and how often act logs it
  };
  auto start_failing = [](const uint8_t *a, uint8_t hndl) { return start_rec(a, hndl, BTA_AV_FAIL); };
  // A streams with its AVRCP channel up (handle 3).
  auto a_streams_with_rc = [this] {
    streaming(kA, 0x41);
    feed(BTA_AV_RC_OPEN_EVT, rc_rec(kA, 3));
  };
  auto both_stream = [this] {
    streaming(kA, 0x41);
    streaming(kB, 0x42, kSbc48);
  };
  auto a_closing = [this] {
    streaming(kA, 0x41);
    ASSERT_EQ(0, sink_table()->disconnect(kA));
    sync_btif();
  };
  // Block 0 OPENING towards B while A's AVRCP channel holds it: the streams
  // not registered yet, A's channel takes block 0, B's connect is parked, and
  // block 0's registration replays it there.
  auto b_opening_over_a_rc = [this] {
    sink_table()->cleanup();
    settle();
    ASSERT_EQ(0, sink_table()->init(&kCallbacks, 2));
    ASSERT_TRUE(wait_until([&] { return g_registers.load() >= 2; }));
    g_registers = 0;
    sync_btif();
    feed(BTA_AV_RC_OPEN_EVT, rc_rec(kA, 3));
    connect_req(kB);
    tBTA_AV rec = {};
    rec.registr.chnl = BTA_AV_CHNL_AUDIO;
    rec.registr.hndl = 0x41;
    feed(BTA_AV_REGISTER_EVT, rec);
    ASSERT_EQ(BTIF_AV_STATE_OPENING, btif_av_get_peer_state(0));
    ASSERT_EQ(0, btif_av_bdaddr_to_idx(kA, false));
  };
  auto a_opened = [this] { connect_incoming(kA, 0x41); };
  auto a_streams = [this] { streaming(kA, 0x41); };
  const Row rows[] = {
      // STOP
      {"STOP of the focused stream", a_streams, [] { feed(BTA_AV_STOP_EVT, stop_rec(kA, 0x41)); },
       {"on_stopped event", "audio 5 0a"}, {}, 0, BTIF_AV_STATE_OPENED, {}},
      {"STOP that failed leaves the stream started", a_streams,
       [] { feed(BTA_AV_STOP_EVT, stop_rec(kA, 0x41, BTA_AV_FAIL)); }, {"on_stopped event", "audio 5 0a"}, {}, 0,
       BTIF_AV_STATE_STARTED, {}},
      {"STOP of a stream out of focus", both_stream, [] { feed(BTA_AV_STOP_EVT, stop_rec(kB, 0x42)); },
       {"audio 1 0b"}, {}, 1, BTIF_AV_STATE_OPENED, {}},
      {"STOP while closing", a_closing, [] { feed(BTA_AV_STOP_EVT, stop_rec(kA, 0x41)); },
       {"rx_flush 1", "on_stopped", "audio 1 0a"}, {}, 0, BTIF_AV_STATE_CLOSING, {}},
      {"STOP in OPENED", a_opened, [] { feed(BTA_AV_STOP_EVT, stop_rec(kA, 0x41)); }, {}, {}, 0,
       BTIF_AV_STATE_OPENED, {{"unhandled event:BTA_AV_STOP_EVT", 1}}},
      // RECONFIG
      {"RECONFIG without a start of our own", a_opened,
       [] { feed(BTA_AV_RECONFIG_EVT, reconfig_rec(kA, 0x41, BTA_AV_SUCCESS)); }, {}, {}, 0, BTIF_AV_STATE_OPENED,
       {{"reconfig done", 0}}},
      {"RECONFIG after our start starts the stream",
       [this] {
         connect_incoming(kA, 0x41);
         request(BTIF_AV_START_STREAM_REQ_EVT, kA);
       },
       [] { feed(BTA_AV_RECONFIG_EVT, reconfig_rec(kA, 0x41, BTA_AV_SUCCESS)); }, {"BTA_AvStart"}, {}, 0,
       BTIF_AV_STATE_OPENED, {{"reconfig done BTA_AVstart()", 1}}},
      {"RECONFIG failing after our start fails it once",
       [this] {
         connect_incoming(kA, 0x41);
         request(BTIF_AV_START_STREAM_REQ_EVT, kA);
       },
       [] {
         feed(BTA_AV_RECONFIG_EVT, reconfig_rec(kA, 0x41, BTA_AV_FAIL));
         feed(BTA_AV_CLOSE_EVT, close_rec(kA, 0x41, 1));
       },
       {"ack_fail", "on_stopped", "conn 0 0a 17", "on_idle"}, {}, 0, BTIF_AV_STATE_IDLE, {{"reconfig done", 0}}},
      {"RECONFIG while started", a_streams, [] { feed(BTA_AV_RECONFIG_EVT, reconfig_rec(kA, 0x41, 0)); }, {}, {}, 0,
       BTIF_AV_STATE_STARTED, {{"unhandled event:BTA_AV_RECONFIG_EVT", 1}}},
      // REMOTE_CMD
      {"PLAY after the phone suspended clears its suspend once",
       [a_streams_with_rc] {
         a_streams_with_rc();
         feed(BTA_AV_SUSPEND_EVT, suspend_rec(kA, 0x41, false));
       },
       [] {
         feed(BTA_AV_REMOTE_CMD_EVT, remote_cmd_rec(kA, 3, kPlay));
         feed(BTA_AV_REMOTE_CMD_EVT, remote_cmd_rec(kA, 3, kPlay));
       },
       {}, {BTA_AV_REMOTE_CMD_EVT, BTA_AV_REMOTE_CMD_EVT}, 0, BTIF_AV_STATE_OPENED,
       {{"Resetting remote suspend flag on RC PLAY", 1}}},
      {"PAUSE after the phone suspended",
       [a_streams_with_rc] {
         a_streams_with_rc();
         feed(BTA_AV_SUSPEND_EVT, suspend_rec(kA, 0x41, false));
       },
       [] { feed(BTA_AV_REMOTE_CMD_EVT, remote_cmd_rec(kA, 3, kPause)); }, {}, {BTA_AV_REMOTE_CMD_EVT}, 0,
       BTIF_AV_STATE_OPENED, {{"Resetting remote suspend flag", 0}}},
      {"PLAY after a suspend we asked for",
       [a_streams_with_rc] {
         a_streams_with_rc();
         request(BTIF_AV_SUSPEND_STREAM_REQ_EVT, kA);
         feed(BTA_AV_SUSPEND_EVT, suspend_rec(kA, 0x41, false));
       },
       [] { feed(BTA_AV_REMOTE_CMD_EVT, remote_cmd_rec(kA, 3, kPlay)); }, {}, {BTA_AV_REMOTE_CMD_EVT}, 0,
       BTIF_AV_STATE_OPENED, {{"Resetting remote suspend flag", 0}}},
      {"PLAY while streaming", a_streams_with_rc, [] { feed(BTA_AV_REMOTE_CMD_EVT, remote_cmd_rec(kA, 3, kPlay)); },
       {}, {BTA_AV_REMOTE_CMD_EVT}, 0, BTIF_AV_STATE_STARTED, {{"Resetting remote suspend flag", 0}}},
      // ENABLE and REGISTER go to no block when they carry none
      {"ENABLE", [] {}, [] { feed(BTA_AV_ENABLE_EVT, tBTA_AV{}); }, {}, {}, 0, BTIF_AV_STATE_IDLE,
       {{"Event 0, Out Max Dev Connection request", 1}}},
      {"REGISTER of a failed stream, then a phone's connection", [] {},
       [] {
         tBTA_AV rec = {};
         rec.registr.hndl = 0;
         rec.registr.status = BTA_AV_FAIL_RESOURCES;
         feed(BTA_AV_REGISTER_EVT, rec);
         feed(BTA_AV_PENDING_EVT, addr_rec(kA));
       },
       {"BTA_AvOpen 0a 41 1 12 110b", "conn 1 0a 0"}, {}, 0, BTIF_AV_STATE_OPENING,
       {{"Event 1, Out Max Dev Connection request", 1}, {"BTA AV Handle updated", 0}}},
      {"REGISTER beyond the blocks, then two phones' connections", [] {},
       [] {
         tBTA_AV rec = {};
         rec.registr.hndl = 0x43;
         feed(BTA_AV_REGISTER_EVT, rec);
         feed(BTA_AV_PENDING_EVT, addr_rec(kA));
         feed(BTA_AV_PENDING_EVT, addr_rec(kB));
         feed(BTA_AV_PENDING_EVT, addr_rec(kC));
       },
       {"BTA_AvOpen 0a 41 1 12 110b", "conn 1 0a 0", "BTA_AvOpen 0b 42 1 12 110b", "conn 1 0b 0",
        "BTA_AvDisconnect 0c"},
       {}, 1, BTIF_AV_STATE_OPENING, {{"Event 1, Out Max Dev Connection request", 1}, {"BTA AV Handle updated", 0}}},
      // Collisions
      {"OPENING: the same phone's connection again", [] { feed(BTA_AV_PENDING_EVT, addr_rec(kA)); },
       [] { feed(BTA_AV_PENDING_EVT, addr_rec(kA)); }, {}, {}, 0, BTIF_AV_STATE_OPENING,
       {{"Same device moved to Opening state,ignore Pending Req", 1}}},
      {"OPENING: the same phone's connect moves the queue on",
       [] {
         ASSERT_EQ(0, sink_table()->connect(kA));
         ASSERT_EQ(0, sink_table()->connect(kB));
         sync_btif();
       },
       [] {
         connect_req(kA);
         sync_btif();
         feed(BTA_AV_OPEN_EVT, open_rec(kB, 0x42));
       },
       {"BTA_AvReqOpen 0b 42 1 12 110b", "conn 1 0b 0", "conn 2 0b 0", "BTA_AvOpenRc 42"}, {}, 0,
       BTIF_AV_STATE_OPENING, {{"Same device moved to Opening state,ignore Connect Req", 1}}},
      {"OPENED: the same phone's connect", a_opened, [] { connect_req(kA); }, {}, {}, 0, BTIF_AV_STATE_OPENED,
       {{"Ignore BTIF_AV_CONNECT_REQ_EVT for same device", 1}}},
      // A's AVRCP channel took block 0, whose stream then opened with B.
      {"OPENED: another phone's connect through the block's AVRCP peer",
       [] {
         feed(BTA_AV_RC_OPEN_EVT, rc_rec(kA, 3));
         feed(BTA_AV_OPEN_EVT, open_rec(kB, 0x41));
       },
       [] { connect_req(kA); }, {}, {}, 0, BTIF_AV_STATE_OPENED, {{"Moved to opened by Other Incoming Conn req", 1}}},
      // OPENING towards one phone, reached by another's PENDING or connect
      {"OPENING, another phone's PENDING", b_opening_over_a_rc, [] { feed(BTA_AV_PENDING_EVT, addr_rec(kA)); },
       {"BTA_AvDisconnect 0a"}, {}, 0, BTIF_AV_STATE_OPENING,
       {{"Moved from idle by outgoing Connection request", 1}, {"ignore Pending Req", 0}}},
      {"OPENING, another phone's connect", b_opening_over_a_rc, [] { connect_req(kA); }, {}, {}, 0,
       BTIF_AV_STATE_OPENING, {{"Moved from idle by Incoming Connection request", 1}, {"ignore Connect Req", 0}}},
      // START and SUSPEND that did not succeed
      {"START while suspending", a_opened,
       [] {
         tBTA_AV rec = start_rec(kA, 0x41);
         rec.start.suspending = true;
         feed(BTA_AV_START_EVT, rec);
       },
       {}, {}, 0, BTIF_AV_STATE_OPENED, {}},
      {"START failed, nobody focused", a_opened, [start_failing] { feed(BTA_AV_START_EVT, start_failing(kA, 0x41)); },
       {}, {}, 0, BTIF_AV_STATE_OPENED, {}},
      // The phone that never started is no candidate for the focus when the
      // focused one suspends.
      {"START failed out of focus",
       [this] {
         streaming(kA, 0x41);
         connect_incoming(kB, 0x42, kSbc48);
       },
       [this, start_failing] {
         feed(BTA_AV_START_EVT, start_failing(kB, 0x42));
         feed(BTA_AV_SUSPEND_EVT, suspend_rec(kA, 0x41, false));
         pass_ms(1100);
         settle();
       },
       {"on_suspended", "audio 4 0a"}, {}, 1, BTIF_AV_STATE_OPENED, {}},
      {"SUSPEND failed, focused", a_streams,
       [] { feed(BTA_AV_SUSPEND_EVT, suspend_rec(kA, 0x41, false, BTA_AV_FAIL)); }, {"on_suspended"}, {}, 0,
       BTIF_AV_STATE_STARTED, {}},
      {"SUSPEND failed out of focus", both_stream,
       [] { feed(BTA_AV_SUSPEND_EVT, suspend_rec(kB, 0x42, false, BTA_AV_FAIL)); }, {}, {}, 1,
       BTIF_AV_STATE_STARTED, {}},
      // The HAL's own stream requests
      {"START_STREAM_REQ in OPENED, then the close fails our start", a_opened,
       [] {
         request(BTIF_AV_START_STREAM_REQ_EVT, kA);
         feed(BTA_AV_CLOSE_EVT, close_rec(kA, 0x41, 1));
       },
       {"BTA_AvStart", "on_stopped", "ack_fail", "conn 0 0a 17", "on_idle"}, {}, 0, BTIF_AV_STATE_IDLE, {}},
      {"START_STREAM_REQ while started", a_streams, [] { request(BTIF_AV_START_STREAM_REQ_EVT, kA); }, {}, {}, 0,
       BTIF_AV_STATE_STARTED, {}},
      {"STOP_STREAM_REQ of the focused stream", a_streams, [] { request(BTIF_AV_STOP_STREAM_REQ_EVT, kA); },
       {"rx_flush 1", "on_stopped", "BTA_AvStop 1"}, {}, 0, BTIF_AV_STATE_STARTED, {}},
      {"SUSPEND_STREAM_REQ of a stream out of focus", both_stream,
       [] { request(BTIF_AV_SUSPEND_STREAM_REQ_EVT, kB); }, {"BTA_AvStop 1"}, {}, 1, BTIF_AV_STATE_STARTED, {}},
      {"SUSPEND_STREAM_REQ in OPENED", a_opened, [] { request(BTIF_AV_SUSPEND_STREAM_REQ_EVT, kA); }, {}, {}, 0,
       BTIF_AV_STATE_OPENED, {{"unhandled event:BTIF_AV_SUSPEND_STREAM_REQ_EVT", 1}}},
      {"STOP_STREAM_REQ while closing", a_closing, [] { request(BTIF_AV_STOP_STREAM_REQ_EVT, kA); },
       {"rx_flush 1", "on_stopped", "audio 1 0a"}, {}, 0, BTIF_AV_STATE_CLOSING, {}},
      {"START and SUSPEND while closing", a_closing,
       [] {
         feed(BTA_AV_START_EVT, start_rec(kA, 0x41));
         feed(BTA_AV_SUSPEND_EVT, suspend_rec(kA, 0x41, false));
       },
       {}, {}, 0, BTIF_AV_STATE_CLOSING,
       {{"unhandled event:BTA_AV_START_EVT", 1}, {"unhandled event:BTA_AV_SUSPEND_EVT", 1}}},
  };
  init();
  const qxtest::PoolUse base = qxtest::pools_at_rest();
  sink_table()->cleanup();
  settle();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    init();
    freeze_clock();
    r.setup();
    if (HasFatalFailure()) return;
    sync_btif();
    take();
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_rc_events.clear();
    }
    std::vector<size_t> before;
    for (const auto &line : r.lines) before.push_back(log_.count(line.first));
    r.act();
    sync_btif();
    EXPECT_EQ(r.log, take());
    {
      std::lock_guard<std::mutex> lock(g_mu);
      EXPECT_EQ(r.rc, g_rc_events);
    }
    EXPECT_EQ(r.state, btif_av_get_peer_state(r.block)) << "block " << r.block;
    for (size_t i = 0; i < r.lines.size(); ++i)
      EXPECT_EQ(r.lines[i].second, log_.count(r.lines[i].first) - before[i]) << r.lines[i].first;
    EXPECT_TRUE(wait_until([&] { return qxtest::pools_in_use() == base; })) << "the pools are back at their baseline";
    sink_table()->cleanup();
    settle();
    take();
  }
}

// No fixture is needed, as the name functions are called without any setup. The values probe the
// edges: 5 is just past the last state, 10 and 11 are a gap inside the event numbers, and 22
// follows the last named event before the next gap.
TEST(A2dpHalNames, StatesAndEvents) {
  EXPECT_STREQ("BTIF_AV_STATE_IDLE", dump_av_sm_state_name(0));
  EXPECT_STREQ("BTIF_AV_STATE_CLOSING", dump_av_sm_state_name(4));
  EXPECT_STREQ("UNKNOWN_STATE", dump_av_sm_state_name(5));
  EXPECT_STREQ("BTA_AV_RC_FEAT_EVT", dump_av_sm_event_name(21));
  EXPECT_STREQ("UNKNOWN_EVENT", dump_av_sm_event_name(10));
  EXPECT_STREQ("UNKNOWN_EVENT", dump_av_sm_event_name(11));
  EXPECT_STREQ("UNKNOWN_EVENT", dump_av_sm_event_name(22));
  EXPECT_STREQ("BTIF_AV_SINK_CONFIG_REQ_EVT", dump_av_sm_event_name(29));
  EXPECT_STREQ("BTIF_SM_ENTER_EVT", dump_av_sm_event_name(0xFFFF));
}

}  // namespace
