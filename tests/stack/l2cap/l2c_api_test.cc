// ctest: WRAP=btm_sec_l2cap_access_req,btm_sec_abort_access_req,l2cu_send_peer_connect_req,l2cu_send_peer_connect_rsp
// ctest: WRAP=l2cu_send_peer_config_req,l2cu_send_peer_config_rsp,l2cu_send_peer_disc_req,l2cu_send_peer_disc_rsp
// ctest: WRAP=l2cu_send_peer_echo_req,l2cu_process_peer_cfg_req,l2cu_process_peer_cfg_rsp,l2cu_process_our_cfg_req
// ctest: WRAP=l2cu_process_our_cfg_rsp,l2c_fcr_chk_chan_modes,l2c_fcr_adj_our_req_options,l2c_fcr_renegotiate_chan
// ctest: WRAP=l2c_fcr_proc_tout,l2c_fcr_proc_ack_tout,l2c_link_check_send_pkts,l2cu_create_conn
// The L2CA_ operations and L2CAP's records, driven directly on the stack
// task: registration and PSMs, data writes and their buffers, congestion,
// flushing, flush timeouts, configuration limits, roles, pings, the
// retransmission setup's pools, deregistration with channels open, and the
// hooks the link manager calls.
#include <set>

#include "l2c_world.h"

namespace l2ctest {
namespace {

using ApiTest = L2capWorld;

// ---- Registration ----

TEST_F(ApiTest, RegistrationRules) {
  using CB = Callbacks<&g_user_a>;
  // Each variant starts from a copy of the full callback table and loses one entry, so a refusal
  // in the table below can be put down to that entry alone.
  auto without = [](void (*clear)(tL2CAP_APP_CBACKS &)) {
    tL2CAP_APP_CBACKS cb = CB::kAll;
    clear(cb);
    return cb;
  };
  // The rows share one registration table and build on each other: a record taken by one row is
  // still there for the next. Reordering them changes the results, for example the second virtual
  // PSM is 0x1004 only because 0x1002 is already taken.
  struct Case {
    const char *name;
    uint16_t psm;
    tL2CAP_APP_CBACKS cb;
    uint16_t result;
  };
  const Case cases[] = {
      {"even PSM", 0x0002, CB::kAll, 0},
      {"bit 8 set", 0x0101, CB::kAll, 0},
      {"no config_ind", 0x0003, without([](tL2CAP_APP_CBACKS &c) { c.config_ind = nullptr; }), 0},
      {"no config_cfm", 0x0003, without([](tL2CAP_APP_CBACKS &c) { c.config_cfm = nullptr; }), 0},
      {"no disconnect_ind", 0x0003, without([](tL2CAP_APP_CBACKS &c) { c.disconnect_ind = nullptr; }), 0},
      {"no data_ind", 0x0003, without([](tL2CAP_APP_CBACKS &c) { c.data_ind = nullptr; }), 0},
      {"incoming user keeps its PSM", 0x0003, CB::kAll, 0x0003},
      {"the same PSM again reuses its record", 0x0003, CB::kAll, 0x0003},
      {"outgoing-only user gets a virtual PSM", 0x1001, without([](tL2CAP_APP_CBACKS &c) { c.connect_ind = nullptr; }),
       0x1002},
      {"a second one the next", 0x1001, without([](tL2CAP_APP_CBACKS &c) { c.connect_ind = nullptr; }), 0x1004},
      {"an outgoing-only user below 0x1001 keeps its PSM", 0x0019,
       without([](tL2CAP_APP_CBACKS &c) { c.connect_ind = nullptr; }), 0x0019},
  };
  run([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(L2CA_Register(c.psm, &c.cb), c.result);
    }
    // An outgoing-only user is found under the virtual PSM it was given, not under the 0x1001 it
    // asked for. Two such users can therefore hold separate records for the same real PSM.
    tL2C_REG *p_virtual = l2cu_find_rcb_by_psm(0x1002);
    ASSERT_NE(p_virtual, nullptr);
    EXPECT_EQ(p_virtual->user_psm, 0x1001);  // the real PSM goes into its requests
    // 4 records taken; 11 more fit, the 16th registration does not.
    for (uint16_t psm = 0x0031; psm < 0x0031 + 2 * 11; psm += 2) EXPECT_EQ(register_a(psm), psm);
    // 0x0071 is odd, has bit 8 clear and lies beyond the loop's last PSM, 0x0045, so the full
    // table is the one reason left to refuse it.
    EXPECT_EQ(register_a(0x0071), 0);
    // The stored psm has to be used here, because the outgoing-only users are registered as 0x1002
    // and 0x1004.
    for (const tL2C_REG &r : l2cb.registrations) L2CA_Deregister(r.psm);
  });
}

TEST_F(ApiTest, AllocatedPsmsAreOddKeepBit8ClearSkipTheReservedRangeAndWrap) {
  run([] {
    EXPECT_EQ(L2CA_AllocatePSM(), 0x1001);
    EXPECT_EQ(L2CA_AllocatePSM(), 0x1003);
    // Starts just below a forbidden block. After 0x10FF comes 0x1101, which has bit 8 set like the
    // rest of 0x11xx, so the next usable value is 0x1201.
    l2cb.last_dyn_psm = 0x10FD;
    EXPECT_EQ(L2CA_AllocatePSM(), 0x10FF);
    EXPECT_EQ(L2CA_AllocatePSM(), 0x1201);
    // The next odd value, 0x5AE1, opens the reserved range. That range ends at 0x5AFF, and the
    // 0x5Bxx values after it have bit 8 set, which leaves 0x5C01.
    l2cb.last_dyn_psm = 0x5ADF;
    EXPECT_EQ(L2CA_AllocatePSM(), 0x5C01);
    // After 0xFEFF the count starts again, passing over PSMs in use.
    ASSERT_EQ(register_a(0x1001), 0x1001);
    // With 0x1001 registered above, the wrap after 0xFEFF has to skip it and hand out 0x1003.
    // Allocation itself reserves nothing; a PSM counts as used once it is registered.
    l2cb.last_dyn_psm = 0xFEFD;
    EXPECT_EQ(L2CA_AllocatePSM(), 0xFEFF);
    EXPECT_EQ(L2CA_AllocatePSM(), 0x1003);
    // Frees 0x1001 again, since the full round below expects it as its lowest value.
    L2CA_Deregister(0x1001);

    // One whole round.
    l2cb.last_dyn_psm = 0x0FFF;
    std::set<uint16_t> seen;
    // The loop ends at the first PSM handed out twice, when insert reports that it is already in
    // the set. An allocator that stays within 16 bits must repeat sooner or later, so the loop
    // cannot run forever.
    for (uint16_t psm = L2CA_AllocatePSM(); seen.insert(psm).second; psm = L2CA_AllocatePSM()) {
      // The mask keeps bits 0 and 8. A result of 0x0001 means that the value is odd and that bit 8
      // is clear.
      EXPECT_EQ(psm & 0x0101, 0x0001) << std::hex << psm;
      EXPECT_FALSE(psm >= 0x5AE1 && psm <= 0x5AFF) << std::hex << psm;
    }
    EXPECT_EQ(*seen.begin(), 0x1001);
    EXPECT_EQ(*seen.rbegin(), 0xFEFF);
  });
}

// ---- Data ----

class DataTest : public L2capWorld {
 protected:
  // Gives every test one open, fully configured channel on a connected link. The base set-up runs
  // first, and the PSM is registered before the channel is made for it.
  void SetUp() override {
    L2capWorld::SetUp();
    run([this] {
      register_a();
      p_ccb_ = channel_in(connected_link(), CST_OPEN);
      p_ccb_->config_done = IB_CFG_DONE | OB_CFG_DONE | RECONFIG_FLAG;
      lcid_ = p_ccb_->local_cid;
    });
  }
  // The link and its channel go before the registration does. Deregistering with the channel still
  // there would start a disconnection and keep the record occupied until that finished.
  void TearDown() override {
    clean();
    run([] { L2CA_Deregister(kPsm); });
    L2capWorld::TearDown();
  }
  // A cid of 0 means the fixture's own channel. The buffer from sdu() belongs to L2CA_DataWrite
  // from the call on, whatever it returns, so callers must not free it. The 0xFF start value
  // matches none of the results the tests expect.
  uint8_t write(uint16_t len, uint16_t cid = 0) {
    uint8_t rc = 0xFF;
    run([&] { rc = L2CA_DataWrite(cid != 0 ? cid : lcid_, sdu(len)); });
    return rc;
  }
  tL2C_CCB *p_ccb_ = nullptr;
  uint16_t lcid_ = 0;
};

TEST_F(DataTest, WritesQueuedOrRefusedEachRefusedBufferFreed) {
  struct Case {
    const char *name;
    uint8_t state;
    uint8_t config_done;
    uint16_t len;
    uint8_t result;
    uint16_t queued;
  };
  const Case cases[] = {
      {"open, peer MTU", CST_OPEN, 7, L2CAP_DEFAULT_MTU, L2CAP_DW_SUCCESS, 1},
      {"open, peer MTU + 1", CST_OPEN, 7, L2CAP_DEFAULT_MTU + 1, L2CAP_DW_FAILED, 0},
      {"config before the peer accepted ours", CST_CONFIG, IB_CFG_DONE, 10, L2CAP_DW_FAILED, 0},
      {"config after the peer accepted ours", CST_CONFIG, OB_CFG_DONE, 10, L2CAP_DW_SUCCESS, 1},
      {"waiting for the peer's connection response", CST_W4_L2CAP_CON_RSP, 0, 10, L2CAP_DW_FAILED, 0},
      {"waiting for the security check", CST_ORIG_W4_SEC_COMP, 0, 10, L2CAP_DW_FAILED, 0},
      {"disconnecting", CST_W4_L2CAP_DISC_RSP, 7, 10, L2CAP_DW_FAILED, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot is taken before the write allocates its buffer. A refused write must have freed
    // that buffer itself for the counts to match again at the end of the row.
    const qxtest::PoolUse before = qxtest::pools_in_use();
    run([&] {
      // The state is forced directly on the one shared channel, so each row sets both the state
      // and the configuration flags and inherits neither from the row before.
      p_ccb_->chnl_state = c.state;
      p_ccb_->config_done = c.config_done;
    });
    EXPECT_EQ(write(c.len), c.result);
    run([&] {
      // An accepted SDU is still in the hold queue here. It is then drained by hand, both to
      // balance the pool count and to let the next row start from an empty queue.
      EXPECT_EQ(p_ccb_->xmit_hold_q.count, c.queued);
      while (!GKI_queue_is_empty(&p_ccb_->xmit_hold_q)) GKI_freebuf(GKI_dequeue(&p_ccb_->xmit_hold_q));
    });
    EXPECT_EQ(qxtest::pools_in_use(), before);
  }
  EXPECT_EQ(write(10, 0x004F), L2CAP_DW_FAILED);  // no such channel
}

TEST_F(DataTest, CongestionReportedAboveTheQuotaAndClearedAtHalfOfIt) {
  // Only the end of congestion is reported inside the guard that keeps the
  // user's writes from starting transmission from within the callback.
  std::vector<bool> guarded;
  // Records the guard flag as it stands at the moment of each callback. Reading it after the call
  // would miss it, because it is down again by then.
  g_user_a.on_congestion = [&](uint16_t, bool) { guarded.push_back(l2cb.in_cong_callback); };
  // A quota of 4 sets both thresholds: congestion starts when more than 4 SDUs are queued and ends
  // when no more than 4 / 2 = 2 are left.
  run([&] { p_ccb_->buff_quota = 4; });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(write(10), L2CAP_DW_SUCCESS);
  EXPECT_TRUE(g_user_a.heard.empty());
  // DW_CONGESTED still means accepted: this SDU is queued and makes five. The next write is
  // refused and adds nothing, which is why flushing 2 below leaves 3.
  EXPECT_EQ(write(10), L2CAP_DW_CONGESTED);  // the fifth makes it congested
  EXPECT_EQ(write(10), L2CAP_DW_FAILED);     // refused while congested
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("congestion 0x%04x 1", lcid_)}));
  g_user_a.heard.clear();

  uint16_t left = 0;
  run([&] { left = L2CA_FlushChannel(lcid_, 2); });
  EXPECT_EQ(left, 3);
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("tx_complete 0x%04x 2", lcid_)}));  // 3 > 4 / 2
  run([&] { left = L2CA_FlushChannel(lcid_, 1); });
  // Two left is no longer above half the quota, so congestion ends. The user hears about the
  // completed SDUs first and about the end of congestion after that.
  EXPECT_EQ(left, 2);
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("tx_complete 0x%04x 2", lcid_), fmt("tx_complete 0x%04x 1", lcid_),
                                                      fmt("congestion 0x%04x 0", lcid_)}));
  EXPECT_EQ(write(10), L2CAP_DW_SUCCESS);
  // The first entry belongs to the start of congestion, reported from within the user's own write,
  // and the second to its end, reported from the flush.
  EXPECT_EQ(guarded, (std::vector<bool>{false, true}));
  run([] { EXPECT_FALSE(l2cb.in_cong_callback); });
}

TEST_F(DataTest, FlushChannelCountsWhatIsLeftAndNeverTouchesWhatTheControllerHas) {
  run([&] {
    tL2C_LCB *p_lcb = p_ccb_->p_lcb;
    // Builds a buffer as it waits on the link's shared queue: event names the channel it belongs
    // to, and layer_specific counts the segments already out. L2CA_FlushChannel goes by these two
    // fields to pick what it may remove.
    auto on_link = [&](uint16_t event, uint16_t segments_out) {
      BT_HDR *p = sdu(8);
      p->event = event;
      p->layer_specific = segments_out;
      GKI_enqueue(&p_lcb->tx_q, p);
    };
    on_link(lcid_, 0);
    on_link(0x0041, 0);  // another channel's
    on_link(lcid_, 2);   // partly handed to the controller
    on_link(lcid_, 0);
    for (int i = 0; i < 3; ++i) GKI_enqueue(&p_ccb_->xmit_hold_q, sdu(8));

    // Three of the four buffers on the link queue are this channel's, and three more SDUs wait on
    // the channel itself, so the count is 3 + 3 = 6.
    EXPECT_EQ(L2CA_FlushChannel(lcid_, 0), 6);  // only counts
    EXPECT_EQ(L2CA_FlushChannel(lcid_, 2), 4);  // the two waiting on the link
    // What stays is the other channel's buffer and the one partly handed over. Removing either
    // would disturb another user or cut an SDU off in the middle.
    EXPECT_EQ(p_lcb->tx_q.count, 2);
    // The limit of 10 exceeds what can be removed. The partly sent buffer is passed over again and
    // is the 1 still counted as left.
    EXPECT_EQ(L2CA_FlushChannel(lcid_, 10), 1);  // the channel's three SDUs
    EXPECT_EQ(p_ccb_->xmit_hold_q.count, 0);
    EXPECT_EQ(L2CA_FlushChannel(0x004F, 1), 0);
    while (!GKI_queue_is_empty(&p_lcb->tx_q)) GKI_freebuf(GKI_dequeue(&p_lcb->tx_q));
  });
  // The single report covers the three SDUs taken from the channel's own queue. The two removed
  // from the link's queue earlier gave no tx_complete.
  EXPECT_EQ(g_user_a.heard, (std::vector<std::string>{fmt("tx_complete 0x%04x 3", lcid_)}));
}

TEST_F(DataTest, ChannelQuotasFollowTheDataRates) {
  run([&] {
    EXPECT_EQ(p_ccb_->buff_quota, GKI_poolcount(3) / 2 + 1);  // one channel, tx + rx low
    tL2C_CCB *p_second = channel_in(p_ccb_->p_lcb, CST_OPEN);
    EXPECT_TRUE(L2CA_SetChnlDataRate(p_second->local_cid, L2CAP_CHNL_DATA_RATE_HIGH, L2CAP_CHNL_DATA_RATE_LOW));
    // The pool is divided by the sum of all channels' transmit and receive weights, and a channel
    // gets that unit times its transmit weight. Low counts 1 and high 3, so the sum is (1 + 1) +
    // (3 + 1) = 6. With a pool of 60 buffers the unit would be 60 / 6 + 1 = 11 and the quotas 11
    // and 33, where the first channel alone had 31.
    const uint16_t unit = GKI_poolcount(3) / 6 + 1;  // weights 2 + 4
    EXPECT_EQ(p_ccb_->buff_quota, unit);
    EXPECT_EQ(p_second->buff_quota, 3 * unit);
    EXPECT_FALSE(L2CA_SetChnlDataRate(0x004F, 1, 1));
  });
}

TEST_F(DataTest, TxPriorityOrdersTheLinksChannels) {
  run([&] {
    tL2C_LCB *p_lcb = p_ccb_->p_lcb;
    tL2C_CCB *p_b = channel_in(p_lcb, CST_OPEN);
    tL2C_CCB *p_c = channel_in(p_lcb, CST_OPEN);
    // The channels were added in the order low, b, c. Raising c and then b has to move both ahead
    // of the first one, so the final order comes from priority and not from age.
    EXPECT_TRUE(L2CA_SetTxPriority(p_c->local_cid, L2CAP_CHNL_PRIORITY_HIGH));
    EXPECT_TRUE(L2CA_SetTxPriority(p_b->local_cid, L2CAP_CHNL_PRIORITY_MEDIUM));
    // Only the three priorities exist: anything above low changes nothing.
    for (uint8_t bad : {uint8_t{L2CAP_NUM_CHNL_PRIORITY}, uint8_t{0xFF}})
      EXPECT_FALSE(L2CA_SetTxPriority(p_ccb_->local_cid, bad)) << int{bad};
    EXPECT_EQ(p_ccb_->priority, L2CAP_CHNL_PRIORITY_LOW);
    std::vector<tL2C_CCB *> order;
    for (tL2C_CCB *p = p_lcb->chnl_q.p_first_ccb; p != nullptr; p = p->next) order.push_back(p);
    EXPECT_EQ(order, (std::vector<tL2C_CCB *>{p_c, p_b, p_ccb_}));
    EXPECT_EQ(p_lcb->chnl_q.p_last_ccb, p_ccb_);
    // The priorities count down from high at 0, so the groups' quotas are 15, 10 and 5. With one
    // channel in each, a channel left behind in its old group would show in the counts.
    for (uint8_t pri = 0; pri < L2CAP_NUM_CHNL_PRIORITY; ++pri) {
      EXPECT_EQ(p_lcb->rr_groups[pri].chnl_count, 1);
      EXPECT_EQ(p_lcb->rr_groups[pri].quota, 15 - 5 * pri);
    }
    // Takes the middle channel out, so both neighbours must be joined to each other and the
    // emptied group must drop its pointer to the released record.
    l2cu_release_ccb(p_b);
    EXPECT_EQ(p_lcb->rr_groups[L2CAP_CHNL_PRIORITY_MEDIUM].chnl_count, 0);
    EXPECT_EQ(p_lcb->rr_groups[L2CAP_CHNL_PRIORITY_MEDIUM].p_first_ccb, nullptr);
    EXPECT_EQ(p_c->next, p_ccb_);
    EXPECT_EQ(p_ccb_->prev, p_c);
  });
}

// ---- Configuration ----

TEST_F(DataTest, BasicModeConfigurationLowersTheMtuTo1691) {
  // Every row asks for an MTU of 2000 with the FCS option. Leaving out the retransmission option
  // has to act like naming basic mode: the MTU drops to the limit and the FCS option is removed.
  struct Case {
    const char *name;
    bool fcr_present;
    uint8_t mode;
    uint16_t mtu_sent;
    bool fcs_kept;
  };
  const Case cases[] = {
      {"no retransmission option", false, 0, L2CAP_MTU_SIZE, false},
      {"basic mode", true, L2CAP_FCR_BASIC_MODE, L2CAP_MTU_SIZE, false},
      {"enhanced retransmission", true, L2CAP_FCR_ERTM_MODE, 2000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that the size check below counts this row's request alone.
    g_seams.cfg_reqs.clear();
    run([&] {
      p_ccb_->chnl_state = CST_CONFIG;
      tL2CAP_CHNL_CFG cfg = {};
      cfg.mtu_present = true;
      cfg.mtu = 2000;
      cfg.fcr_present = c.fcr_present;
      cfg.fcr.mode = c.mode;
      cfg.fcs_present = true;
      EXPECT_TRUE(L2CA_ConfigReq(lcid_, &cfg));
      EXPECT_EQ(p_ccb_->local_cfg.mtu, c.mtu_sent);
    });
    ASSERT_EQ(g_seams.cfg_reqs.size(), 1u);
    EXPECT_EQ(g_seams.cfg_reqs[0].mtu, c.mtu_sent);
    EXPECT_EQ(g_seams.cfg_reqs[0].fcs_present, c.fcs_kept);
  }
  g_seams.our_req_ok = false;  // the retransmission options cannot be met
  run([&] {
    tL2CAP_CHNL_CFG cfg = {};
    // The two refusals have different causes: here the channel exists but its options are
    // rejected, while below there is no such channel.
    EXPECT_FALSE(L2CA_ConfigReq(lcid_, &cfg));
    EXPECT_FALSE(L2CA_ConfigReq(0x004F, &cfg));
  });
}

TEST_F(DataTest, ARefusedConfigurationResponseRenegotiatesWhatItNames) {
  run([&] {
    p_ccb_->chnl_state = CST_CONFIG;
    // Three options start out as agreed with the peer. The refusal names just the MTU, so that one
    // must be negotiated afresh while the flush timeout and QoS stay settled.
    p_ccb_->peer_cfg.mtu_present = p_ccb_->peer_cfg.flush_tout_present = p_ccb_->peer_cfg.qos_present = true;
    tL2CAP_CHNL_CFG cfg = {};
    cfg.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    cfg.mtu_present = true;
    cfg.fcr_present = true;
    EXPECT_TRUE(L2CA_ConfigRsp(lcid_, &cfg));
    // L2CA_ConfigRsp changes the caller's own structure: the retransmission option is taken out of
    // it before the response goes out.
    EXPECT_FALSE(cfg.fcr_present);
    EXPECT_FALSE(p_ccb_->peer_cfg.mtu_present);
    EXPECT_TRUE(p_ccb_->peer_cfg.flush_tout_present);
    EXPECT_TRUE(p_ccb_->peer_cfg.qos_present);
  });
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"cfg_rsp 1"}));
}

// ---- Links ----

TEST_F(ApiTest, FlushTimeoutInSlots) {
  // The controller counts in slots of 0.625 ms and takes at most 2047. 1279 ms is 2046.4 slots,
  // rounded up to 2047 = 0x07FF and sent low byte first as ff 07. 1 ms is sent as a single slot,
  // although 1.6 would round up to 2. The stored value stays in milliseconds, and a request equal
  // to it sends no command.
  struct Case {
    const char *name;
    uint16_t stored;
    uint16_t ms;
    bool result;
    std::vector<std::string> hci;
  };
  const Case cases[] = {
      {"0: no automatic flush", 100, 0, true, {"0c28 42 00 00 00"}},
      {"0xFFFF: no automatic flush", 100, 0xFFFF, true, {"0c28 42 00 00 00"}},
      {"1 ms", 100, 1, true, {"0c28 42 00 01 00"}},
      {"1279 ms", 100, 1279, true, {"0c28 42 00 ff 07"}},
      {"1280 ms is 2048 slots: refused", 100, 1280, false, {}},
      {"unchanged", 1279, 1279, true, {}},
      {"0 is stored as 0xFFFF", 0xFFFF, 0, true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool rc = false;
    run([&] {
      connected_link()->link_flush_ms = c.stored;
      rc = L2CA_SetFlushTimeout(kPeer, c.ms);
    });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(hci(), c.hci);
    // Drops the link, so that the next row sets its stored value on a new one.
    clean();
  }
  // Every connected link whose value differs; none for an unknown peer.
  run([&] {
    // This link already has the 20 ms asked for and must stay silent. The second still has its
    // default, so the one command expected below carries handle 0x0043 and 20 / 0.625 = 32 = 0x20
    // slots.
    connected_link(kPeer, kHandle)->link_flush_ms = 20;
    connected_link(kPeer2, kHandle2);
    // The all-ones address stands for every connected link and succeeds even though one of them
    // needs no change.
    EXPECT_TRUE(L2CA_SetFlushTimeout(std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}.data(), 20));
    const BD_ADDR unknown = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(L2CA_SetFlushTimeout(unknown, 20));
  });
  EXPECT_EQ(hci(), (std::vector<std::string>{"0c28 43 00 20 00"}));
}

TEST_F(ApiTest, DesiredRoleBits) {
  run([] {
    // The return value is the preferred role, which starts at 1. Bits 0x40 and 0x80 forbid and
    // allow role switches without touching it, and given together they cancel out, as the checks
    // on either side of 0x40 and 0x80 show.
    EXPECT_EQ(L2CA_SetDesireRole(0xC0), 1);  // both bits: nothing changes
    EXPECT_FALSE(l2cb.disallow_switch);
    EXPECT_EQ(L2CA_SetDesireRole(0x40), 1);
    EXPECT_TRUE(l2cb.disallow_switch);
    EXPECT_EQ(L2CA_SetDesireRole(0xC0), 1);
    EXPECT_TRUE(l2cb.disallow_switch);
    EXPECT_EQ(L2CA_SetDesireRole(0x80), 1);
    EXPECT_FALSE(l2cb.disallow_switch);
    // With neither bit set the value is taken as the role itself, so the stored 1 becomes 0 and
    // the next call reports that.
    EXPECT_EQ(L2CA_SetDesireRole(0), 0);
    EXPECT_EQ(l2cb.preferred_role, 0);
    EXPECT_EQ(L2CA_SetDesireRole(0xC0), 0);
  });
}

// The ping callback is a plain function pointer and cannot capture, so its results go into a
// global, which has to be emptied at the start of the test.
std::vector<uint16_t> g_pings;
void ping_cb(uint16_t result) { g_pings.push_back(result); }

TEST_F(ApiTest, Ping) {
  g_pings.clear();
  run([] {
    tL2C_LCB *p_lcb = connected_link();
    EXPECT_TRUE(L2CA_Ping(kPeer, ping_cb));
    EXPECT_EQ(p_lcb->timer.event, BTU_TTYPE_L2CAP_LINK);
    // The outstanding echo is guarded by the link's own timer, here set to 30 seconds.
    EXPECT_EQ(btu_remaining_time(&p_lcb->timer), 30);
    EXPECT_FALSE(L2CA_Ping(kPeer, ping_cb));  // one at a time
  });
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"echo_req 0"}));
  clean();
  // One result for two calls: the refused second ping must not be reported through its callback.
  EXPECT_EQ(g_pings, (std::vector<uint16_t>{L2CAP_PING_RESULT_NO_LINK}));  // the link went

  run([] {
    connected_link()->link_state = LST_DISCONNECTING;
    EXPECT_FALSE(L2CA_Ping(kPeer, ping_cb));
  });
  clean();
  // Without a link one is created; the request waits for it.
  run([] { EXPECT_TRUE(L2CA_Ping(kPeer2, ping_cb)); });
  // No echo_req is in the list yet, since there is no link to carry it.
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"create_conn"}));
  EXPECT_EQ(hci().size(), 1u);  // Create Connection
}

// ---- The retransmission setup ----

TEST_F(ApiTest, RetransmissionSetupSizesTheReceiveLimitFromTheUsersRealPool) {
  struct Case {
    const char *name;
    uint8_t user_rx_pool;
    uint16_t limit;
  };
  const Case cases[] = {
      {"0xFF names pool 3", L2CAP_DEFAULT_ERM_POOL_ID, 4143},
      {"pool 2", 2, static_cast<uint16_t>(GKI_get_pool_bufsize(2) - 17)},
  };
  // A pending security check holds the requested channel where it is, so its limits can be read
  // before anything else happens to it.
  g_seams.sec = Sec::kPending;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The receive pool is the field that varies. The other three are left at 0xFF, which must
    // resolve to pool 3 before being stored, as the checks on the channel's pool numbers show.
    const tL2CAP_ERTM_SETUP setup = {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_CHAN_OPT_ERTM, c.user_rx_pool, 0xFF, 0xFF, 0xFF};
    run([&] {
      register_a();
      connected_link();
      // Through the request...
      tL2C_CCB *p_req = l2cu_find_ccb_by_cid(nullptr, L2CA_ErtmConnectReq(kPsm, kPeer, &setup));
      ASSERT_NE(p_req, nullptr);
      EXPECT_EQ(p_req->rx_mtu_limit, c.limit);
      EXPECT_EQ(p_req->ertm.user_tx_pool_id, 3);
      EXPECT_EQ(p_req->ertm.fcr_rx_pool_id, 3);
      EXPECT_EQ(p_req->ertm.fcr_tx_pool_id, 3);
      // ... and through the response.
      tL2C_CCB *p_rsp = channel_in(p_req->p_lcb, CST_W4_L2CA_CON_RSP);
      // A response with the wrong identifier must leave the channel untouched, so its receive
      // limit is still the default. The matching one then applies the setup and moves the channel
      // on to configuration.
      EXPECT_FALSE(L2CA_ErtmConnectRsp(kPeer, kPeerId + 1, p_rsp->local_cid, 0, 0, &setup));  // wrong identifier
      EXPECT_EQ(p_rsp->rx_mtu_limit, L2CAP_MTU_SIZE);
      EXPECT_TRUE(L2CA_ErtmConnectRsp(kPeer, kPeerId, p_rsp->local_cid, 0, 0, &setup));
      EXPECT_EQ(p_rsp->rx_mtu_limit, c.limit);
      EXPECT_EQ(p_rsp->chnl_state, CST_CONFIG);
    });
    clean();
    run([] { L2CA_Deregister(kPsm); });
  }
}

// ---- Deregistration ----

TEST_F(ApiTest, DeregisteringDisconnectsEveryChannelOfThePsmAndItsRecordWaitsForThem) {
  std::vector<uint16_t> gone;
  uint16_t other = 0;
  tL2C_REG *p_old = nullptr;
  run([&] {
    register_a();
    ASSERT_EQ(register_b(0x0003), 0x0003);
    tL2C_LCB *p_one = connected_link(kPeer, kHandle);
    tL2C_LCB *p_two = connected_link(kPeer2, kHandle2);
    // Being first on the link, this channel makes the walk step over a foreign entry and carry on
    // to the ones behind it.
    tL2C_CCB *p_other = channel_in(p_one, CST_OPEN, 0x0003);  // another user's, first on the link
    other = p_other->local_cid;
    gone.push_back(channel_in(p_one, CST_OPEN)->local_cid);
    gone.push_back(channel_in(p_one, CST_OPEN)->local_cid);
    gone.push_back(channel_in(p_two, CST_OPEN)->local_cid);
    // Fetched before deregistering, because afterwards the PSM no longer leads to the record,
    // though its channels still use it.
    p_old = l2cu_find_rcb_by_psm(kPsm);
    L2CA_Deregister(kPsm);
    for (uint16_t lcid : gone) EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, lcid)->chnl_state, CST_W4_L2CAP_DISC_RSP);
    EXPECT_EQ(p_other->chnl_state, CST_OPEN);
    EXPECT_EQ(l2cu_find_rcb_by_psm(kPsm), nullptr);

    // A registration made meanwhile gets another record.
    ASSERT_EQ(register_b(0x0005), 0x0005);
    // Reusing the record now would send the old channels' remaining events to the new user's
    // callbacks.
    EXPECT_NE(l2cu_find_rcb_by_psm(0x0005), p_old);
    // Delivers the peer's disconnection responses in the order of gone, which fixes the order of
    // the confirmations compared below.
    for (uint16_t lcid : gone) l2c_csm_execute(l2cu_find_ccb_by_cid(nullptr, lcid), EV_PEER_DISC_RSP, nullptr);
  });
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"disc_req", "disc_req", "disc_req"}));
  std::vector<std::string> cfms;
  for (uint16_t lcid : gone) cfms.push_back(fmt("disconnect_cfm 0x%04x 0xdddd", lcid));
  // The old user still hears every confirmation after it has deregistered, which is why the record
  // has to outlive the call.
  EXPECT_EQ(g_user_a.heard, cfms);
  EXPECT_TRUE(g_user_b.heard.empty());
  run([&] {
    // Once its channels are gone the record is free again.
    EXPECT_EQ(register_a(0x0007), 0x0007);
    EXPECT_EQ(l2cu_find_rcb_by_psm(0x0007), p_old);
    EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, other)->chnl_state, CST_OPEN);
    for (uint16_t psm : {0x0003, 0x0005, 0x0007}) L2CA_Deregister(psm);
  });
}

// ---- Fixed channels ----

std::vector<std::string> g_fixed;
void fixed_conn(const BD_ADDR, bool connected, uint16_t reason, uint8_t transport) {
  g_fixed.push_back(fmt("conn %d 0x%04x %u", connected, reason, transport));
}
// A received buffer belongs to the callback, which must free it.
void fixed_data(const BD_ADDR, BT_HDR *p_buf) { GKI_freebuf(p_buf); }

TEST_F(ApiTest, FixedChannelsRefuseWhatIsNotRegisteredOrNotSupportedAndFreeTheRefusedBuffer) {
  g_fixed.clear();
  const tL2C_FIXED_REG reg = {fixed_conn, fixed_data, nullptr, {}, 0};
  run([&] {
    EXPECT_FALSE(L2CA_RegisterFixedChannel(0x0002, &reg));
    EXPECT_FALSE(L2CA_RegisterFixedChannel(0x0007, &reg));
    tL2C_LCB *p_lcb = connected_link();
    EXPECT_FALSE(L2CA_ConnectFixedChnl(0x0004, kPeer));              // not registered
    EXPECT_EQ(L2CA_SendFixedChnlData(0x0004, kPeer, sdu(8)), 0);     // freed
    EXPECT_TRUE(L2CA_RegisterFixedChannel(0x0004, &reg));
    EXPECT_FALSE(L2CA_ConnectFixedChnl(0x0004, kPeer));              // the peer lacks it
    EXPECT_EQ(L2CA_SendFixedChnlData(0x0004, kPeer, sdu(8)), 0);
    EXPECT_EQ(L2CA_SendFixedChnlData(0x0004, kPeer2, sdu(8)), 0);    // no link
    // The peer's mask has one bit per channel identifier, so bit 4 of the first byte announces
    // channel 0x0004.
    p_lcb->peer_fixed_mask[0] = 1u << 4;
    EXPECT_TRUE(L2CA_ConnectFixedChnl(0x0004, kPeer));
    // Fixed channels sit in an array that begins at identifier 0x0003, so 0x0004 has index 1. The
    // registrations cleared at the end use the same index.
    tL2C_CCB *p_fixed = p_lcb->fixed_chnls[1];
    ASSERT_NE(p_fixed, nullptr);
    EXPECT_EQ(p_fixed->local_cid, 0x0004);
    EXPECT_EQ(p_fixed->chnl_state, CST_OPEN);
    EXPECT_EQ(p_lcb->chnl_q.p_first_ccb, nullptr);  // not among the dynamic channels
    EXPECT_EQ(L2CA_SendFixedChnlData(0x0004, kPeer, sdu(8)), 1);
    EXPECT_EQ(p_fixed->xmit_hold_q.count, 1);
    EXPECT_TRUE(L2CA_RemoveFixedChnl(0x0004, kPeer));
    EXPECT_EQ(p_lcb->disc_reason, 0x16);
    EXPECT_EQ(p_lcb->fixed_chnls[1], nullptr);
    EXPECT_FALSE(p_fixed->in_use);
    // Clears the registration by hand, so that its pointers to this test's callbacks do not stay
    // in the control block.
    l2cb.fixed_regs[1] = tL2C_FIXED_REG{};
  });
  // The connection is reported, but removing the channel locally gives the user no callback.
  EXPECT_EQ(g_fixed, (std::vector<std::string>{"conn 1 0x0000 1"}));
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"xmit"}));
}

// ---- Hooks of the link manager ----

TEST_F(ApiTest, PostBondTimer) {
  // A row's prep changes the new link before the call. The result says whether the link is being
  // let go, and a timer of 0 means that none is running.
  struct Case {
    const char *name;
    void (*prep)(tL2C_LCB *);
    bool result;
    uint8_t state;
    int32_t timer;
    std::vector<std::string> hci;
  };
  const Case cases[] = {
      {"idle link: dropped after 3 s", nullptr, true, LST_CONNECTED, 3, {}},
      {"idle timeout 0: disconnected at once", [](tL2C_LCB *p) { p->idle_tout = 0; }, true, LST_DISCONNECTING, 30,
       {"0406 42 00 13"}},
      {"a channel keeps it", [](tL2C_LCB *p) { channel_in(p, CST_OPEN, 0x0003); }, false, LST_CONNECTED, 0, {}},
      {"not yet connecting", [](tL2C_LCB *p) { p->link_state = LST_DISCONNECTED; }, false, LST_DISCONNECTED, 0, {}},
  };
  run([] { register_b(0x0003); });
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    run([&] {
      tL2C_LCB *p_lcb = connected_link();
      p_lcb->is_bonding = true;
      if (c.prep != nullptr) c.prep(p_lcb);
      EXPECT_EQ(l2cu_start_post_bond_timer(kHandle), c.result);
      // Holds in every row: the bonding mark is taken off even when the link is kept.
      EXPECT_FALSE(p_lcb->is_bonding);
      EXPECT_EQ(p_lcb->link_state, c.state);
      EXPECT_EQ(p_lcb->timer.in_use ? btu_remaining_time(&p_lcb->timer) : 0, c.timer);
      // An unknown handle counts as success, as there is no link left to hold on to.
      EXPECT_TRUE(l2cu_start_post_bond_timer(0x0777));  // unknown handle
    });
    EXPECT_EQ(hci(), c.hci);
    clean();
  }
  run([] { L2CA_Deregister(0x0003); });
}

TEST_F(ApiTest, HeldBackChecksRunAgainForOneLinkOrEvery) {
  // With the checks left pending, both channels stay in their waiting states and can be submitted
  // more than once.
  g_seams.sec = Sec::kPending;
  run([] {
    register_a();
    channel_in(connected_link(kPeer, kHandle), CST_ORIG_W4_SEC_COMP);
    channel_in(connected_link(kPeer2, kHandle2), CST_TERM_W4_SEC_COMP);
    l2cu_resubmit_pending_sec_req(kPeer);
  });
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"sec orig 0x1001"}));
  run([] { l2cu_resubmit_pending_sec_req(nullptr); });
  // The list still holds the entry from the call for one peer. The call with a null address added
  // the other two, one for each link.
  EXPECT_EQ(g_seams.sent, (std::vector<std::string>{"sec orig 0x1001", "sec orig 0x1001", "sec term 0x1001"}));
  clean();
  run([] { L2CA_Deregister(kPsm); });
}

TEST_F(ApiTest, ControllerResetDropsEveryLinkWithAHandle) {
  run([] {
    register_a();
    tL2C_LCB *p_up = connected_link(kPeer, kHandle);
    channel_in(p_up, CST_OPEN);
    // This link is still being set up and has no connection handle, so the reset leaves it in use.
    tL2C_LCB *p_paging = l2cu_allocate_lcb(kPeer2, false, BT_TRANSPORT_BR_EDR);
    l2cu_device_reset();
    EXPECT_FALSE(p_up->in_use);
    EXPECT_TRUE(p_paging->in_use);
    EXPECT_EQ(l2cb.free_chnl_first != nullptr, true);
    l2cu_set_non_flushable_pbf(true);
    // These are the packet boundary bits of an ACL header: 0x0000 starts a packet that may not be
    // flushed automatically, 0x2000 one that may. Without controller support the flushable form
    // has to be used.
    EXPECT_EQ(l2cb.nonflush_pb_bits, 0x0000);
    l2cu_set_non_flushable_pbf(false);
    EXPECT_EQ(l2cb.nonflush_pb_bits, 0x2000);
    L2CA_Deregister(kPsm);
  });
}

TEST_F(ApiTest, StartValues) {
  run([] {
    // Allocation steps by 2 from the last value, so this start makes the first PSM 0x1001.
    EXPECT_EQ(l2cb.last_dyn_psm, 0x0FFF);
    EXPECT_EQ(l2cb.nonflush_pb_bits, 0x2000);
    EXPECT_EQ(l2cb.preferred_role, 1);
    EXPECT_EQ(l2cb.idle_default, 6);
    EXPECT_EQ(L2CA_SetTraceLevel(0xFF), 2);
    register_a();
    tL2C_LCB *p_lcb = connected_link();
    EXPECT_EQ(p_lcb->id, 1);
    EXPECT_EQ(p_lcb->link_role, 1);
    EXPECT_EQ(p_lcb->idle_tout, 6);
    EXPECT_EQ(p_lcb->link_flush_ms, 0xFFFF);
    tL2C_CCB *p_ccb = channel_in(p_lcb, CST_CLOSED);
    EXPECT_EQ(p_ccb->local_cid, 0x0040);
    EXPECT_EQ(p_ccb->local_cfg.mtu, 672);
    EXPECT_EQ(p_ccb->peer_cfg.flush_tout, 0xFFFF);
    EXPECT_EQ(p_ccb->peer_cfg.qos.service_type, 1);
    EXPECT_EQ(p_ccb->rx_mtu_limit, 1691);
    EXPECT_EQ(p_ccb->tx_mps, GKI_get_pool_bufsize(3) - 32);
    EXPECT_EQ(p_ccb->fcr_tries_left, 2);
    EXPECT_EQ(p_ccb->priority, L2CAP_CHNL_PRIORITY_LOW);
    EXPECT_EQ(p_ccb->ertm.allowed_modes, L2CAP_FCR_CHAN_OPT_BASIC);
    // A released record goes to the end of the free list.
    l2cu_release_ccb(p_ccb);
    EXPECT_EQ(l2cb.free_chnl_last, p_ccb);
    EXPECT_EQ(l2cu_allocate_ccb(nullptr, 0x0040), p_ccb);  // by CID, from wherever it sits
    // The identifier is now in use, so a second request for it must fail rather than hand out the
    // same record twice.
    EXPECT_EQ(l2cu_allocate_ccb(nullptr, 0x0040), nullptr);
    l2cu_release_ccb(p_ccb);
    L2CA_Deregister(kPsm);
  });
}

}  // namespace
}  // namespace l2ctest
