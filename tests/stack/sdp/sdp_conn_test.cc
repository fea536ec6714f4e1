// ctest: WRAP=L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite
// SDP's connections against L2CAP's calls: the connect-result table with its
// retries on one shared count, configuration both ways, the inactivity
// timer, the four shared blocks, data on a connection, and exactly one
// completion for every way a search ends.
#include "sdp_conn_world.h"

namespace sdpconntest {
namespace {

using Strings = std::vector<std::string>;

// The fixture adds nothing of its own. Its base restarts SDP before each test and, afterwards,
// fails the test if a block is not idle, a timer still runs or a buffer pool is off its baseline.
// So each test must bring down every connection it opens, which is why many end with a
// disconnection whose calls are not checked.
class SdpConnTest : public SdpConnWorld {};

// ---- Set-up ----------------------------------------------------------------

TEST_F(SdpConnTest, ASearchOpensPsm1AndConfiguresBeforeItsSearchStarts) {
  ASSERT_TRUE(search());
  // Reading the calls also empties the record, so each check covers just what SDP sent since the
  // previous look. The id is 0x0040 because the queue of prepared ids is empty and the stub's
  // counter starts there.
  EXPECT_EQ(l2(), Strings{"connect_req 0x0001 -> 0x0040"});
  EXPECT_TRUE(log_.contains("SDP - Originate started"));
  EXPECT_EQ(state_of(0x0040), SDP_STATE_CONN_SETUP);

  connect_cfm(0x0040, L2CAP_CONN_OK);
  EXPECT_EQ(l2(), Strings{"config_req 0x0040"});
  ASSERT_EQ(g_l2.cfg_reqs.size(), 1u);
  const tL2CAP_CHNL_CFG &ours = g_l2.cfg_reqs[0];
  EXPECT_TRUE(ours.mtu_present);
  EXPECT_EQ(ours.mtu, 672);
  EXPECT_TRUE(ours.flush_tout_present);
  EXPECT_EQ(ours.flush_tout, 0xFFFF);
  EXPECT_FALSE(ours.fcr_present);
  EXPECT_FALSE(ours.qos_present);

  // Our side accepted first, then the peer's: the search starts once.
  config_cfm(0x0040);
  EXPECT_TRUE(l2().empty());
  // The second half of the configuration completes the set-up, so the answer to the peer and the
  // first search PDU leave within this one callback. The answer must come first in the list.
  config_ind(0x0040);
  EXPECT_EQ(l2(), (Strings{"config_rsp 0x0040 0", "data_write 0x0040 pdu 0x02"}));
  EXPECT_EQ(state_of(0x0040), SDP_STATE_CONNECTED);
  EXPECT_TRUE(done().empty());

  // A configuration the peer sends again does not start the search again.
  config_ind(0x0040);
  // The peer asks for an acknowledgement here, so a disconnect response is expected. The list
  // checked next covers both the repeated configuration and this disconnection; a restarted search
  // would show up in it as an extra data_write.
  disconnect_ind(0x0040, true);
  EXPECT_EQ(l2(), (Strings{"config_rsp 0x0040 0", "disconnect_rsp 0x0040"}));
  EXPECT_EQ(done(), Strings{"done 0x0000"});
}

// Starts one search through each request form and cancels them all, to show that a block remembers
// which kind of callback it owes and with what user data.
TEST_F(SdpConnTest, EachSearchFormKeepsItsCompletion) {
  // The searches start in one run on an idle SDP, so they take blocks 0 to 3 in order and can be
  // looked up by index.
  run([&] {
    EXPECT_TRUE(SDP_ServiceSearchRequest(kPeer, db(0), done_plain));
    EXPECT_TRUE(SDP_ServiceSearchAttributeRequest(kPeer, db(1), done_plain));
    EXPECT_TRUE(SDP_ServiceSearchAttributeRequest2(kPeer, db(2), done_ud, 77));
    EXPECT_TRUE(SDP_ServiceSearchAttributeRequest3(kPeer2, db(3), done_addr, 88));
    EXPECT_EQ(sdp_cb.ccb[0].is_attr_search, false);
    EXPECT_EQ(sdp_cb.ccb[1].is_attr_search, true);
    EXPECT_EQ(sdp_cb.ccb[2].is_attr_search, true);
    EXPECT_EQ(sdp_cb.ccb[3].is_attr_search, true);
  });
  // None of the channels has been confirmed yet, so each cancel completes at once and no
  // disconnect confirmation is needed. The address form prints bytes 3 and 5 of the peer's
  // address, which for kPeer2 gives 02:42.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(cancel(db(i)));
  EXPECT_EQ(done(), (Strings{"done 0xfff8", "done 0xfff8", "done_ud 0xfff8 77", "done_addr 0xfff8 02:42 88"}));
}

// Searches and incoming connections draw on the same four blocks: one server channel plus three
// searches fills them.
TEST_F(SdpConnTest, FourBlocksAreSharedAndAFifthSearchDoesNotStart) {
  connected_server(0x0060);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(search(kPeer, db(i)));
  EXPECT_EQ(blocks_in_use(), 4);
  l2();

  // The refusal is reported by the return value alone. The four completions counted at the end
  // belong to databases 0, 1, 2 and 4, so an extra one for database 3 would fail that check.
  EXPECT_FALSE(search(kPeer, db(3)));
  EXPECT_TRUE(log_.contains("SDP - no spare CCB for orig"));
  EXPECT_TRUE(l2().empty());

  // An incoming channel while all four are busy is left unanswered.
  connect_ind(0x0070);
  EXPECT_TRUE(l2().empty());
  EXPECT_EQ(blocks_in_use(), 4);

  // A completion may start the next search at once: its block is free.
  bool restarted = false;
  // This runs inside the completion, while the cancel call is still on the stack. The new search
  // can start only if the block was released before the callback was called, since the other three
  // are still taken.
  g_on_done = [&](uint16_t) { restarted = SDP_ServiceSearchRequest(kPeer, db(4), done_plain); };
  EXPECT_TRUE(cancel(db(0)));
  EXPECT_TRUE(restarted);
  // Cleared before the remaining cancels, because each of their completions would otherwise start
  // yet another search on database 4.
  g_on_done = nullptr;
  EXPECT_EQ(blocks_in_use(), 4);

  for (int i : {1, 2, 4}) EXPECT_TRUE(cancel(db(i)));
  disconnect_ind(0x0060, false);
  l2();
  EXPECT_EQ(done(), Strings(4, "done 0xfff8"));
}

TEST_F(SdpConnTest, ARefusedConnectRequestStartsNothing) {
  // A queued id of 0 makes the stub return 0 from the connect request, which is how L2CAP reports
  // that it could not start one.
  g_l2.cids.push_back(0);
  EXPECT_FALSE(search());
  EXPECT_TRUE(log_.contains("SDP - Originate failed"));
  EXPECT_EQ(blocks_in_use(), 0);
  EXPECT_TRUE(done().empty());
  // No block holds the database after the failed start, so there is nothing to cancel.
  EXPECT_FALSE(cancel());
}

TEST_F(SdpConnTest, AnIncomingChannelIsAcceptedAndConfigured) {
  // The signalling id 9 differs from the helper's default of 7, so the response shows that SDP
  // hands back the id it was given.
  connect_ind(0x0060, 9);
  EXPECT_EQ(l2(), (Strings{"connect_rsp 9 0x0060 0 0", "config_req 0x0060"}));
  EXPECT_EQ(state_of(0x0060), SDP_STATE_CFG_SETUP);
  // The peer's configuration comes before the acceptance of ours, the reverse of the order in the
  // search test above. Either order must end in the connected state.
  config_ind(0x0060);
  config_cfm(0x0060);
  EXPECT_EQ(state_of(0x0060), SDP_STATE_CONNECTED);
  disconnect_ind(0x0060, true);
  // A server connection sends no request of its own.
  EXPECT_EQ(l2(), (Strings{"config_rsp 0x0060 0", "disconnect_rsp 0x0060"}));
  EXPECT_TRUE(done().empty());  // a server connection has no completion
}

// ---- The connect-result table ------------------------------------------------

TEST_F(SdpConnTest, AFailedConnectConfirmationEndsTheSearchByResult) {
  struct Case {
    uint16_t result;
    uint16_t status;
  };
  // Several results share a status, and the last two rows, 0xEEEE and 0x01, end as a plain
  // connection failure like the three before them. None of these results may lead to a retry.
  const Case cases[] = {
      {0x05, SDP_SECURITY_ERR}, {0x06, SDP_SECURITY_ERR},   {0x0E, SDP_SECURITY_ERR},
      {0x18, SDP_SECURITY_ERR}, {0x29, SDP_SECURITY_ERR},   {0x0F, SDP_CONN_REJECTED},
      {0x02, SDP_CONN_FAILED},  {0x03, SDP_CONN_FAILED},    {0xFF, SDP_CONN_FAILED},
      {0xEEEE, SDP_CONN_FAILED}, {0x01, SDP_CONN_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(fmt("result 0x%04x", c.result));
    ASSERT_TRUE(search());
    // The stub raises its counter after handing out an id, so one less is the id this search got:
    // 0x0040 in the first pass, 0x0041 in the second.
    const uint16_t cid = static_cast<uint16_t>(g_l2.next_cid - 1);
    l2();
    connect_cfm(cid, c.result);
    EXPECT_EQ(done(), Strings{fmt("done 0x%04x", c.status)});
    EXPECT_TRUE(l2().empty()) << "nothing more goes to L2CAP";
    EXPECT_EQ(blocks_in_use(), 0);
    EXPECT_TRUE(log_.contains(fmt("SDP - Rcvd conn cnf with error: 0x%x  CID 0x%x", c.result, cid)));
    // Ten units are one second, longer than either retry delay (300 ms and 200 ms), so a retry
    // started by mistake would have sent its request by now.
    quick_units(10);
    EXPECT_TRUE(l2().empty());
  }
}

TEST_F(SdpConnTest, ASuccessfulConfirmationOutsideSetUpEndsTheSearch) {
  ASSERT_TRUE(search());
  connect_cfm(0x0040, L2CAP_CONN_OK);
  l2();
  // The first confirmation moved the block on to configuration. A second one no longer fits its
  // state and ends the search with the connection-failed status, without a disconnect request.
  connect_cfm(0x0040, L2CAP_CONN_OK);
  EXPECT_EQ(done(), Strings{"done 0xfff1"});
  EXPECT_TRUE(l2().empty());
}

// The results of the attempts in turn; each attempt after the first comes
// from a retry timer of the delay of the result before it.
struct RetryCase {
  const char *name;
  std::vector<uint16_t> results;
  // The status the search must end with. 0 marks the row whose last attempt connects; that search
  // is then cancelled.
  uint16_t status;
};

TEST_F(SdpConnTest, PageTimeoutsAndRefusalsRetryOnOneCount) {
  // The rows pin two limits on one shared count. A page timeout is retried while fewer than two
  // retries have been made, a refusal while fewer than five. So 4, 4, 0xCCCC ends at the third
  // result, because the two refusals already used up what a page timeout may have, while 0xCCCC,
  // 0xCCCC, 4, 4, 4, 4 reaches five retries and ends at the sixth result.
  const RetryCase cases[] = {
      {"page timeouts", {0xCCCC, 0xCCCC, 0xCCCC}, SDP_PAGE_TIMEOUT},
      {"refusals for resources", {4, 4, 4, 4, 4, 4}, SDP_CONN_FAILED},
      {"two pages use up resource retries", {0xCCCC, 0xCCCC, 4, 4, 4, 4}, SDP_CONN_FAILED},
      {"refusals use up page retries", {4, 4, 0xCCCC}, SDP_PAGE_TIMEOUT},
      {"a refusal then a page", {4, 0xCCCC, 0xCCCC}, SDP_PAGE_TIMEOUT},
      {"a retry that succeeds", {0xCCCC, 4, 0}, 0},
  };
  for (const RetryCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each search must begin with a fresh count: the second row gets its full five retries
    // although the row before it used two.
    ASSERT_TRUE(search());
    l2();
    for (size_t i = 0; i < c.results.size(); ++i) {
      // Read anew in each pass, because a retry opens a new channel with a new id and the next
      // result must be reported on that one.
      const uint16_t cid = static_cast<uint16_t>(g_l2.next_cid - 1);
      connect_cfm(cid, c.results[i]);
      if (c.results[i] == 0) break;
      // The last result gets no retry; its completion is checked after the loop.
      if (i + 1 == c.results.size()) break;
      const int32_t delay = c.results[i] == 0xCCCC ? 3 : 2;
      EXPECT_EQ(retry_units(), delay);
      EXPECT_TRUE(done().empty());
      // Stops one unit short of the delay, then lets the last unit pass on its own. For 0xCCCC
      // that is 200 ms of silence and a request at 300 ms.
      quick_units(delay - 1);
      EXPECT_TRUE(l2().empty()) << "no request before " << delay * 100 << " ms";
      quick_units(1);
      EXPECT_EQ(l2(), Strings{fmt("connect_req 0x0001 -> 0x%04x", g_l2.next_cid - 1)});
      EXPECT_TRUE(log_.contains(fmt("SDP - Retry New CID: 0x%x", g_l2.next_cid - 1)));
    }
    if (c.status == 0) {
      EXPECT_EQ(l2(), Strings{fmt("config_req 0x%04x", g_l2.next_cid - 1)});
      EXPECT_TRUE(cancel());
      l2();
      // This search has got past the connect stage, so the disconnection is confirmed before the
      // completion and the free block are checked.
      disconnect_cfm(static_cast<uint16_t>(g_l2.next_cid - 1));
      EXPECT_EQ(done(), Strings{"done 0xfff8"});
    } else {
      EXPECT_EQ(done(), Strings{fmt("done 0x%04x", c.status)});
      EXPECT_TRUE(l2().empty());
    }
    EXPECT_EQ(retry_units(), 0);
    EXPECT_EQ(blocks_in_use(), 0);
  }
}

TEST_F(SdpConnTest, ACancelWhileWaitingToRetryEndsAtOnceAndSendsNothing) {
  for (uint16_t result : {uint16_t{0xCCCC}, uint16_t{4}}) {
    SCOPED_TRACE(fmt("result 0x%04x", result));
    ASSERT_TRUE(search());
    const uint16_t cid = static_cast<uint16_t>(g_l2.next_cid - 1);
    l2();
    connect_cfm(cid, result);
    // Makes sure the search really is waiting between attempts; otherwise the cancel would
    // exercise a different path.
    ASSERT_NE(retry_units(), 0);
    EXPECT_TRUE(cancel());
    EXPECT_EQ(done(), Strings{"done 0xfff8"});
    EXPECT_EQ(retry_units(), 0);
    quick_units(10);
    EXPECT_TRUE(l2().empty()) << "no Disconnection Request and no further Connection Request";
    EXPECT_EQ(blocks_in_use(), 0);
  }
}

TEST_F(SdpConnTest, AChannelIdReleasedByL2capIsNotClaimedByTheRetryingSearch) {
  ASSERT_TRUE(search());
  // The page timeout leaves the search in its block with a retry pending but no live channel. No
  // quick-list time passes in this test, so it stays in that state while the peer's channel comes
  // up under the old id.
  connect_cfm(0x0040, 0xCCCC);
  l2();
  // L2CAP gives the released id to a peer's channel.
  connect_ind(0x0040);
  config_ind(0x0040);
  config_cfm(0x0040);
  EXPECT_EQ(state_of(0x0040), SDP_STATE_CONNECTED);
  data_ind(0x0040);
  // The server answers the 12 zero bytes (parameter length 0 of 7); the
  // retrying search neither started on the channel nor took its data.
  EXPECT_EQ(log_.count("SDP - sdpu_build_n_send_error  code: 0x4  CID: 0x40"), 1u);
  EXPECT_EQ(l2(), (Strings{"connect_rsp 7 0x0040 0 0", "config_req 0x0040", "config_rsp 0x0040 0",
                           "data_write 0x0040 pdu 0x01"}));

  // The cancel is matched by database, so it ends the waiting search and must not touch the block
  // that now owns id 0x0040.
  EXPECT_TRUE(cancel());
  EXPECT_EQ(done(), Strings{"done 0xfff8"});
  EXPECT_TRUE(l2().empty()) << "the peer's channel stays up";
  EXPECT_EQ(state_of(0x0040), SDP_STATE_CONNECTED);
  disconnect_ind(0x0040, true);
  l2();
}

TEST_F(SdpConnTest, TheRetryHandlerChecksItsEntryAndItsState) {
  run([] { sdp_connect_cfm_retry_hdlr(nullptr); });
  EXPECT_TRUE(log_.contains("SDP - timer list null"));
  // A zeroed entry that belongs to no block, so the handler's search for the owner fails and it
  // must return without sending anything.
  GKI_TIMER_ENTRY stray{};
  run([&] { sdp_connect_cfm_retry_hdlr(&stray); });
  EXPECT_TRUE(log_.contains("SDP - ccb unknown"));
  EXPECT_TRUE(l2().empty());

  // L2CAP refuses the retry's request at once.
  ASSERT_TRUE(search());
  connect_cfm(0x0040, 4);
  l2();
  // Queued only after the first attempt, so that the retry's request, not the original one, gets
  // the id 0. The stub records the call before returning, hence the line ending in 0x0000.
  g_l2.cids.push_back(0);
  quick_units(2);
  EXPECT_EQ(l2(), Strings{"connect_req 0x0001 -> 0x0000"});
  EXPECT_TRUE(log_.contains("SDP - Retry Failed"));
  EXPECT_EQ(done(), Strings{"done 0xfff1"});
}

// ---- Configuration ---------------------------------------------------------

TEST_F(SdpConnTest, ThePeersConfigurationIsAnsweredWithoutMtuOrFlushTimeout) {
  struct Case {
    const char *name;
    tL2CAP_CHNL_CFG peer;
    uint16_t result;
    uint16_t rem_mtu;
  };
  // This row covers two options at once. The MTU of 1000 is above our own 672 and is cut to it,
  // and the flush timeout must not be echoed in the answer.
  tL2CAP_CHNL_CFG with_flush = peer_cfg(true, 1000);
  with_flush.flush_tout_present = true;
  with_flush.flush_tout = 500;
  const Case cases[] = {
      {"MTU 1000 kept as 672", with_flush, L2CAP_CFG_OK, 672},
      {"MTU 48 kept", peer_cfg(true, 48), L2CAP_CFG_OK, 48},
      {"no MTU", peer_cfg(false), L2CAP_CFG_OK, 672},
      {"basic mode asked for", peer_cfg(true, 672, L2CAP_FCR_BASIC_MODE), L2CAP_CFG_OK, 672},
      {"ERTM asked for", peer_cfg(true, 672, L2CAP_FCR_ERTM_MODE), L2CAP_CFG_UNACCEPTABLE_PARAMS, 672},
      {"streaming asked for", peer_cfg(true, 672, L2CAP_FCR_STREAM_MODE), L2CAP_CFG_UNACCEPTABLE_PARAMS, 672},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The answers pile up across rows, so they are cleared for the size check and index 0 to refer
    // to this row's answer.
    g_l2.cfg_rsps.clear();
    connect_ind(0x0060);
    l2();
    // Our side is accepted first, so the peer's request alone decides whether the channel becomes
    // connected or stays in configuration.
    config_cfm(0x0060);
    config_ind(0x0060, c.peer);
    EXPECT_EQ(l2(), Strings{fmt("config_rsp 0x0060 %u", c.result)});
    ASSERT_EQ(g_l2.cfg_rsps.size(), 1u);
    const tL2CAP_CHNL_CFG &rsp = g_l2.cfg_rsps[0];
    EXPECT_FALSE(rsp.mtu_present);
    EXPECT_FALSE(rsp.flush_tout_present);
    uint16_t rem_mtu = 0;
    run([&] { rem_mtu = sdpu_find_ccb_by_cid(0x0060)->rem_mtu_size; });
    EXPECT_EQ(rem_mtu, c.rem_mtu);
    if (c.result == L2CAP_CFG_OK) {
      EXPECT_FALSE(rsp.fcr_present) << "basic mode is left out of the answer";
      EXPECT_EQ(state_of(0x0060), SDP_STATE_CONNECTED);
    } else {
      EXPECT_TRUE(rsp.fcr_present);
      // A refusal carries the mode SDP would accept, so the peer can ask again with basic mode.
      EXPECT_EQ(rsp.fcr.mode, L2CAP_FCR_BASIC_MODE);
      EXPECT_TRUE(log_.contains("SDP - Rcvd cfg ind, Unacceptable Parameters sent cfg cfm, CID: 0x60"));
      EXPECT_EQ(state_of(0x0060), SDP_STATE_CFG_SETUP) << "waits for the peer's next request";
    }
    // Also frees the block in the refused rows, where the channel is still being configured. The
    // next row opens the same id again and must not find an old block under it.
    disconnect_ind(0x0060, false);
    l2();
  }
}

// The peer reconfigures the open channel: each request is answered as
// accepted and the channel stays connected; an MTU it names is taken, and
// one that names none keeps the MTU agreed (not the default a first
// configuration without one gets), so that no answer overruns the peer.
TEST_F(SdpConnTest, AReconfigurationWithoutAnMtuKeepsThePeers) {
  connect_ind(0x0060);
  config_cfm(0x0060);
  config_ind(0x0060, peer_cfg(true, 48));
  l2();
  // The order of the steps matters. The last one names no MTU and expects 100, the value from the
  // step before, which tells keeping the latest MTU apart from going back to the first 48 or to
  // the default 672.
  const struct {
    const char *name;
    tL2CAP_CHNL_CFG peer;
    uint16_t rem_mtu;
  } steps[] = {
      {"no MTU", peer_cfg(false), 48},
      {"MTU 100", peer_cfg(true, 100), 100},
      {"no MTU again", peer_cfg(false), 100},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    config_ind(0x0060, step.peer);
    EXPECT_EQ(l2(), Strings{"config_rsp 0x0060 0"});
    // A confirmation that arrives on a channel already connected must leave its state alone.
    config_cfm(0x0060);
    EXPECT_EQ(state_of(0x0060), SDP_STATE_CONNECTED);
    uint16_t rem_mtu = 0;
    run([&] { rem_mtu = sdpu_find_ccb_by_cid(0x0060)->rem_mtu_size; });
    EXPECT_EQ(rem_mtu, step.rem_mtu);
  }
  disconnect_ind(0x0060, false);
  l2();
}

TEST_F(SdpConnTest, ARefusedConfigurationEndsTheSearchWithCfgFailed) {
  ASSERT_TRUE(search());
  connect_cfm(0x0040, L2CAP_CONN_OK);
  l2();
  // A refusal that names the retransmission option: ours goes again.
  config_cfm(0x0040, L2CAP_CFG_UNACCEPTABLE_PARAMS, true);
  EXPECT_EQ(l2(), Strings{"config_req 0x0040"});
  // Two requests in all: the first one and the repeat, which again carries no retransmission
  // option.
  ASSERT_EQ(g_l2.cfg_reqs.size(), 2u);
  EXPECT_FALSE(g_l2.cfg_reqs[1].fcr_present);
  EXPECT_EQ(g_l2.cfg_reqs[1].mtu, 672);
  EXPECT_EQ(state_of(0x0040), SDP_STATE_CFG_SETUP);

  // This refusal does not name the retransmission option, so there is nothing to send again and
  // SDP gives up the channel.
  config_cfm(0x0040, L2CAP_CFG_FAILED_NO_REASON);
  EXPECT_EQ(l2(), Strings{"disconnect_req 0x0040"});
  EXPECT_TRUE(done().empty()) << "the callback waits for the disconnection";
  // The block keeps the reason for the failure while the disconnection is under way and hands it
  // to the callback here.
  disconnect_cfm(0x0040);
  EXPECT_EQ(done(), Strings{"done 0xfff2"});
}

// ---- Endings -----------------------------------------------------------------

TEST_F(SdpConnTest, EveryEndingCompletesExactlyOnce) {
  // In each row the completion is expected in exactly one place: in early, when the ending itself
  // reports it, or in status, when it comes with L2CAP's confirmation.
  struct Case {
    const char *name;
    std::function<void(SdpConnTest &)> bring_up;  // to the state the ending needs
    std::function<void(SdpConnTest &)> end;
    Strings sent;   // to L2CAP by the ending
    Strings early;  // completions before L2CAP confirms
    std::function<void(SdpConnTest &)> confirm;  // L2CAP's confirmation, if any
    const char *status;
  };
  // Queues the id 0x0040 so that each row runs on the same channel and the strings and late
  // callbacks below can name it outright.
  auto in_setup = [](SdpConnTest &t) {
    g_l2.cids.push_back(0x0040);
    ASSERT_TRUE(t.search());
  };
  auto in_config = [](SdpConnTest &t) {
    g_l2.cids.push_back(0x0040);
    ASSERT_TRUE(t.search());
    t.connect_cfm(0x0040, L2CAP_CONN_OK);
  };
  auto connected = [](SdpConnTest &t) { t.connected_search(0x0040); };
  auto confirm = [](SdpConnTest &t) { t.disconnect_cfm(0x0040); };
  const Case cases[] = {
      {"connect failure", in_setup, [](SdpConnTest &t) { t.connect_cfm(0x0040, 0x0F); }, {}, {"done 0xfff7"},
       nullptr, nullptr},
      {"configuration failure", in_config, [](SdpConnTest &t) { t.config_cfm(0x0040, L2CAP_CFG_FAILED_NO_REASON); },
       {"disconnect_req 0x0040"}, {}, confirm, "done 0xfff2"},
      {"inactivity", connected,
       [](SdpConnTest &t) { t.run([] { sdp_conn_timeout(sdpu_find_ccb_by_cid(0x0040)); }); },
       {"disconnect_req 0x0040"}, {"done 0xfff1"}, confirm, nullptr},
      {"peer disconnect while configuring", in_config, [](SdpConnTest &t) { t.disconnect_ind(0x0040, true); },
       {"disconnect_rsp 0x0040"}, {"done 0xfff1"}, nullptr, nullptr},
      {"peer disconnect when connected", connected, [](SdpConnTest &t) { t.disconnect_ind(0x0040, true); },
       {"disconnect_rsp 0x0040"}, {"done 0x0000"}, nullptr, nullptr},
      {"our own disconnect", connected,
       [](SdpConnTest &t) { t.run([] { sdp_disconnect(sdpu_find_ccb_by_cid(0x0040), 0x1234); }); },
       {"disconnect_req 0x0040"}, {}, confirm, "done 0x1234"},
      {"cancel while the channel is set up", in_setup, [](SdpConnTest &t) { EXPECT_TRUE(t.cancel()); },
       {"disconnect_req 0x0040"}, {"done 0xfff8"}, nullptr, nullptr},
      {"cancel when connected", connected, [](SdpConnTest &t) { EXPECT_TRUE(t.cancel()); },
       {"disconnect_req 0x0040"}, {}, confirm, "done 0xfff8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.bring_up(*this);
    // Drops what the bring-up sent, so that the next check sees just the calls made by the ending.
    l2();
    c.end(*this);
    EXPECT_EQ(l2(), c.sent);
    // Checked before the confirmation, which separates endings that complete at once from those
    // that wait.
    EXPECT_EQ(done(), c.early);
    if (c.confirm) c.confirm(*this);
    // Whatever L2CAP reports afterwards finds no block.
    connect_cfm(0x0040, L2CAP_CONN_OK);
    config_cfm(0x0040);
    disconnect_ind(0x0040, false);
    disconnect_cfm(0x0040);
    data_ind(0x0040);
    // The database belongs to no block any more, so the cancel must be refused instead of
    // completing the search a second time.
    EXPECT_FALSE(cancel());
    // Gathered after the confirmation and all the late callbacks, so a duplicate completion from
    // any of them would make this list too long.
    const Strings late = done();
    if (c.status != nullptr) {
      EXPECT_EQ(late, Strings{c.status});
    } else {
      EXPECT_TRUE(late.empty());
    }
    EXPECT_TRUE(l2().empty());
    EXPECT_EQ(blocks_in_use(), 0);
  }
}

TEST_F(SdpConnTest, AServerConnectionEndsAfterTwentySecondsWithoutRequests) {
  connected_server(0x0060);
  // Stops one second before the limit to show that the timer does not fire early; the next step
  // reaches the full twenty seconds.
  rig_.advance_main_list(19);
  EXPECT_TRUE(l2().empty());
  rig_.advance_main_list(1);
  EXPECT_EQ(l2(), Strings{"disconnect_req 0x0060"});
  EXPECT_TRUE(log_.contains("SDP - CCB timeout in state: 3  CID: 0x60"));
  // The timeout frees the block without waiting for L2CAP, which is why the confirmation that
  // follows is logged as being for an unknown channel.
  EXPECT_EQ(blocks_in_use(), 0);
  disconnect_cfm(0x0060);
  EXPECT_TRUE(log_.contains("SDP - Rcvd L2CAP disc cfm, unknown CID: 0x60"));
  EXPECT_TRUE(done().empty());
}

TEST_F(SdpConnTest, DataReachesTheClientOrTheServerOnlyWhenConnected) {
  connected_search(0x0040);
  connected_server(0x0060);
  // This channel is accepted but not configured, so it has a block that is not yet connected. The
  // id 0x0099 used below has no block at all.
  connect_ind(0x0070);
  l2();
  data_ind(0x0040);
  data_ind(0x0060);
  data_ind(0x0070);
  data_ind(0x0099);
  // The search's channel got a response (a PDU it does not expect), the
  // server's a request (too short: ErrorResponse 4); the others nothing.
  EXPECT_TRUE(log_.contains("SDP - Unexp. PDU: 0 in state: 1"));
  EXPECT_EQ(log_.count("SDP - sdpu_build_n_send_error"), 1u);
  EXPECT_EQ(log_.count("SDP - sdpu_build_n_send_error  code: 0x4  CID: 0x60"), 1u);
  // The client gives up its channel on the unexpected PDU, while the server answers with an error
  // and stays connected.
  EXPECT_EQ(l2(), (Strings{"disconnect_req 0x0040", "data_write 0x0060 pdu 0x01"}));
  EXPECT_TRUE(log_.contains("SDP - Ignored L2CAP data while in state: 2, CID: 0x70"));
  EXPECT_TRUE(log_.contains("SDP - Rcvd L2CAP data, unknown CID: 0x99"));
  // Every buffer was freed after its handler (the world checks the pools).
  for (uint16_t cid : {0x0040, 0x0060, 0x0070}) disconnect_ind(cid, false);
  // The two server channels closed alongside the search add no completion.
  EXPECT_EQ(done(), Strings{"done 0x0000"});
}

// ---- The discovery database ------------------------------------------------

TEST_F(SdpConnTest, InitDiscoveryDbRefusesBadParametersAndSortsTheFilters) {
  // Both arrays hold as many entries as the largest count passed below, four UUIDs and sixteen
  // ids, so even the refused calls describe real memory.
  tSDP_UUID_VAL uuids[4] = {};
  uint16_t ids[16] = {0x0200, 0x0009, 0x0001, 0x0100, 0x0004};
  struct Case {
    const char *name;
    tSDP_DISC_DB *p_db;
    uint32_t len;
    uint16_t num_uuid, num_attr;
  };
  // Each row breaks one rule and keeps the other arguments acceptable. A length equal to the
  // header leaves no room for records and is refused too.
  const Case refusals[] = {
      {"no memory", nullptr, 512, 1, 1},
      {"length of the header only", db(), sizeof(tSDP_DISC_DB), 1, 1},
      {"four UUIDs", db(), 512, 4, 1},
      {"sixteen ids", db(), 512, 1, 16},
  };
  for (const Case &c : refusals) {
    SCOPED_TRACE(c.name);
    // All rows expect the same message, so the log is emptied to keep one row from passing on the
    // message of another.
    log_.clear();
    EXPECT_FALSE(SDP_InitDiscoveryDb(c.p_db, c.len, c.num_uuid, uuids, c.num_attr, ids));
    EXPECT_TRUE(log_.contains("SDP_InitDiscoveryDb Illegal param"));
  }

  uuids[0].len = 2;
  uuids[0].uu.uuid16 = 0x1200;
  // Fills the memory with a non-zero pattern first. The fixture's memory starts as zeros, so
  // without this the check of the last byte would prove nothing.
  memset(db_mem_[0], 0xEE, sizeof(db_mem_[0]));
  ASSERT_TRUE(SDP_InitDiscoveryDb(db(), 512, 1, uuids, 5, ids));
  const tSDP_DISC_DB &d = *db();
  // The space for records is what remains of the 512 bytes after the header, and it begins
  // directly behind the header.
  EXPECT_EQ(d.mem_size, 512 - sizeof(tSDP_DISC_DB));
  EXPECT_EQ(d.mem_free, d.mem_size);
  EXPECT_EQ(d.p_first_rec, nullptr);
  EXPECT_EQ(d.p_free_mem, db_mem_[0] + sizeof(tSDP_DISC_DB));
  EXPECT_EQ(d.raw_data, nullptr);
  EXPECT_EQ(d.num_uuid_filters, 1);
  EXPECT_EQ(d.uuid_filters[0].uu.uuid16, 0x1200);
  EXPECT_EQ(d.num_attr_filters, 5);
  EXPECT_EQ(std::vector<uint16_t>(d.attr_filters, d.attr_filters + 5),
            (std::vector<uint16_t>{0x0001, 0x0004, 0x0009, 0x0100, 0x0200}));
  EXPECT_EQ(db_mem_[0][511], 0) << "the whole memory is cleared";
}

}  // namespace
}  // namespace sdpconntest
