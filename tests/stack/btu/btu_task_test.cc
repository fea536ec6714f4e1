// ctest: LABELS=tsan
// ctest: WRAP=l2c_init,sdp_init,RFCOMM_Init,OBX_Init,BNEP_Init,A2D_Init,AVRC_Init,GAP_Init,HID_HostInit,bta_sys_event,bta_sys_timer_update,bta_ar_init
// The stack task: its wait for the preload, the building of the stack, the
// order of work within one wake-up and the receivers of mailbox-0 messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bt_trace.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btu_harness.h"
#include "btu_route.h"
#include "event_journal.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "hidh_api.h"
#include "l2c_link_api.h"
#include "log_capture.h"
#include "obx_int.h"
#include "l2c_int.h"
#include "sdp_int.h"
#include "l2c_call_watch.h"

// L2CAP's, SDP's, RFCOMM's, OBEX's, BNEP's, A2DP's, AVRCP's, GAP's, the HID host's and the shared A/V registration's start-ups are recorded on their way in, beside the other layers' stand-ins.
QXTEST_WATCH_CALL(void, l2c_init, (void), 0, ())
QXTEST_WATCH_CALL(void, sdp_init, (void), 0, ())
QXTEST_WATCH_CALL(void, RFCOMM_Init, (void), 0, ())
QXTEST_WATCH_CALL(void, OBX_Init, (void), 0, ())
QXTEST_WATCH_CALL(void, BNEP_Init, (void), 0, ())
QXTEST_WATCH_CALL(void, A2D_Init, (void), 0, ())
QXTEST_WATCH_CALL(void, AVRC_Init, (void), 0, ())
QXTEST_WATCH_CALL(void, GAP_Init, (void), 0, ())
QXTEST_WATCH_CALL(void, HID_HostInit, (void), 0, ())
QXTEST_WATCH_CALL(void, bta_ar_init, (void), 0, ())
// And what the stack task hands to the system manager.
QXTEST_WATCH_CALL(void, bta_sys_event, (BT_HDR * p_msg), p_msg, (p_msg))
QXTEST_WATCH_CALL(void, bta_sys_timer_update, (void), 0, ())

namespace {

using namespace btutest;

// The calls that build the stack, in their order.
const std::vector<std::string> kBuildCalls = {
    "bte_hci_enable", "btm_init", "l2c_init",   "sdp_init", "RFCOMM_Init",  "OBX_Init",
    "BNEP_Init",      "A2D_Init", "AVRC_Init", "GAP_Init", "HID_HostInit", "bta_ar_init",
};
const std::vector<std::string> kInitCalls(kBuildCalls.begin() + 1, kBuildCalls.end());
// Those that reach the placeholders of layers not built yet, which report
// their calls; the system manager's start shows through the shared A/V
// registration's start it makes.
const std::vector<std::string> kPlaceholderBuildCalls(kBuildCalls.begin() + 2, kBuildCalls.end());

class BtuTaskTest : public StackTaskTest {
 protected:
  bool logged_within(const std::string &needle) { return log_.wait_for(needle); }

  qxtest::LogCapture log_;
};

TEST_F(BtuTaskTest, BuildsTheStackOnceTheMomentThePreloadCompletes) {
  // An event while the preload runs is dropped, and builds nothing.
  GKI_send_event(BTU_TASK, TIMER_1_EVT_MASK);
  ASSERT_TRUE(logged_within("btu_task ignore evt 0020 while pending for preload complete"));
  EXPECT_TRUE(calls_among(kInitCalls).empty());
  EXPECT_EQ(hal_event_count(BT_EVT_TRIGGER_STACK_INIT), 0u);

  ASSERT_TRUE(build());
  EXPECT_EQ(calls_among(kBuildCalls), kPlaceholderBuildCalls);
  EXPECT_TRUE(log_.contains("[bttrc] using compile default trace settings"));  // trace levels applied
  EXPECT_EQ(calls_among({"bta_sys_timer_update"}).size(), 0u) << "the dropped timer-1 event ran";

  // A second preload event is no new start.
  GKI_send_event(BTU_TASK, BT_EVT_PRELOAD_CMPL);
  settle();
  EXPECT_EQ(hal_event_count(BT_EVT_TRIGGER_STACK_INIT), 1u);
  EXPECT_EQ(calls_among(kInitCalls), kPlaceholderBuildCalls);
}

TEST_F(BtuTaskTest, ShutdownDuringThePreloadWaitBuildsNothing) {
  GKI_destroy_task(BTU_TASK);  // returns once the task has ended
  EXPECT_TRUE(log_.contains("btu_task start abort!"));
  EXPECT_TRUE(calls_among(kInitCalls).empty());
  EXPECT_EQ(hal_event_count(BT_EVT_TRIGGER_STACK_INIT), 0u);
}

TEST_F(BtuTaskTest, MessagesPostedDuringThePreloadAreHandledOnceBuilt) {
  const PoolUse baseline = pools_in_use();
  // The preload wait takes each mailbox's event bit; nothing posts again.
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, make_msg(0x7700));
  ASSERT_TRUE(logged_within("btu_task ignore evt 0001"));
  BT_HDR *p_bta = make_msg(0x2D00);
  GKI_send_msg(BTU_TASK, TASK_MBOX_2, p_bta);
  ASSERT_TRUE(logged_within("btu_task ignore evt 0005"));  // mailbox 0 is still marked
  ASSERT_NE(pools_in_use(), baseline);

  ASSERT_TRUE(build());
  EXPECT_TRUE(pools_back_to(baseline)) << "a message posted during the preload was left in its mailbox";
  EXPECT_EQ(calls().back(), (Call{"bta_sys_event", reinterpret_cast<uintptr_t>(p_bta)}));
  EXPECT_TRUE(log_.contains("BTA got unregistered event id 45"));
}

// Who handles each message of mailbox 0, with what, and who frees it. The
// route is checked by the receiver the stack task's lookup gives; the
// delivery by the buffer: the receivers of HCI commands, ACL and SCO data and
// sent segments own theirs (a second free by the loop would be reported as a
// GKI exception), every other message is freed by the loop.
struct MboxCase {
  const char *name;
  uint16_t event;
  std::optional<BtuMboxReceiver> receiver;  // none: freed unread
  bool owns;                                // the receiver owns the buffer
  bool via_uipc;                            // posted through btu_uipc_rx_cback
};

const MboxCase kMboxCases[] = {
    // name                    event   receiver                   owns   via_uipc
    {"HciEvent",               0x1000, btu_hcif_process_event,    false, false},
    {"HciEventOfController1",  0x1001, btu_hcif_process_event,    false, false},
    {"AclData",                0x1100, l2c_rcv_acl_data,          true,  false},
    {"AclDataThroughUipc",     0x1100, l2c_rcv_acl_data,          true,  true},
    {"ScoData",                0x1200, btm_route_sco_data,        true,  false},
    {"HciCommandToQueue",      0x1600, btu_hcif_send_cmd,         true,  false},
    {"AclSegmentsSent",        0x1900, l2c_link_segments_xmitted, true,  false},
    {"ObexClientEvent",        0x3100, obx_cl_proc_evt,           false, false},
    {"ObexServerEvent",        0x3200, obx_sr_proc_evt,           false, false},
    {"ObexClientL2capEvent",   0x3400, obx_cl_proc_l2c_evt,       false, false},
    {"ObexServerL2capEvent",   0x3500, obx_sr_proc_l2c_evt,       false, false},
    {"StartMainTimer",         0x3C00, std::nullopt,              false, false},
    {"StopMainTimer",          0x3D00, std::nullopt,              false, false},
    {"StartQuickTimer",        0x3E00, std::nullopt,              false, false},
    {"StartOneshotTimer",      0x4C00, std::nullopt,              false, false},
    {"StopOneshotTimer",       0x4D00, std::nullopt,              false, false},
    {"OutgoingHciCommand",     0x2000, std::nullopt,              false, false},
    {"Unknown",                0x7700, std::nullopt,              false, false},
};

void PrintTo(const MboxCase &c, std::ostream *os) { *os << c.name; }

class BtuMailboxTest : public BtuTaskTest, public ::testing::WithParamInterface<MboxCase> {};

TEST_P(BtuMailboxTest, ReachesItsReceiverAndIsFreedOnce) {
  const MboxCase &c = GetParam();
  const BtuMboxRoute *route = btu_mbox_route(c.event);
  if (c.receiver.has_value()) {
    ASSERT_NE(route, nullptr);
    EXPECT_TRUE(route->receiver == *c.receiver) << "routed to another receiver";
    EXPECT_EQ(route->owns, c.owns);
  } else {
    EXPECT_EQ(route, nullptr);
  }

  ASSERT_TRUE(build());
  settle();
  const PoolUse baseline = pools_in_use();
  log_.clear();

  BT_HDR *p_msg = make_msg(c.event);
  if (c.via_uipc)
    btu_uipc_rx_cback(p_msg);
  else
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
  settle();

  // A receiver that owns the buffer may keep it.
  if (!c.owns) {
    EXPECT_EQ(pools_in_use(), baseline);
  }
  EXPECT_FALSE(log_.contains("GKI_exception")) << log_.dump();
}

INSTANTIATE_TEST_SUITE_P(Codes, BtuMailboxTest, ::testing::ValuesIn(kMboxCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The mailbox work is an HCI event whose decoding reaches a callback of the
// test's own: a vendor-specific event.
void vendor_event_seen(uint8_t, uint8_t *) { standin_record("mailbox entry", 0); }

TEST_F(BtuTaskTest, OneWakeUpRunsMailboxThenMainListThenQuickList) {
  ASSERT_TRUE(build());
  ASSERT_EQ(BTM_RegisterForVSEvents(vendor_event_seen, true), BTM_SUCCESS);
  FuncTimer &main_entry = timers_.func([](FuncTimer &) { standin_record("main list entry", 0); });
  FuncTimer &quick_entry = timers_.func([](FuncTimer &) { standin_record("quick list entry", 0); });
  btu_start_timer(&main_entry.tle, BTU_TTYPE_USER_FUNC, 1);
  settle();

  // The three kinds of work arrive while the task is busy, so one wait
  // returns them together.
  BT_HDR *p_event = make_msg(BT_EVT_TO_BTU_HCI_EVT, 3);
  p_event->data[0] = HCI_VENDOR_SPECIFIC_EVT;
  p_event->data[1] = 1;
  p_event->data[2] = 0x5A;
  while_stack_task_held([&] {
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_event);
    btu_start_quick_timer(&quick_entry.tle, BTU_TTYPE_USER_FUNC, 1);
    GKI_send_event(BTU_TASK, TIMER_0_EVT_MASK | TIMER_2_EVT_MASK);
  });

  ASSERT_TRUE(standin_wait_for("quick list entry", 1, kLimitMs));
  EXPECT_EQ(calls_among({"mailbox entry", "main list entry", "quick list entry"}),
            (std::vector<std::string>{"mailbox entry", "main list entry", "quick list entry"}));
  BTM_RegisterForVSEvents(vendor_event_seen, false);
}

// The stack task's end (a disable) gives back what the link manager holds in
// GKI buffers, which the next enable's btm_init would wipe unfreed: a
// running inquiry's seen-address list, a page held behind another, a
// security check held back while another device pairs.
TEST_F(BtuTaskTest, EndReturnsWhatTheLinkManagerHoldsToThePools) {
  static constexpr BD_ADDR kPhone = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  static constexpr BD_ADDR kPhone2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  ASSERT_TRUE(build());
  PoolUse baseline{};
  run_on_stack_task([&] {
    btu_hcif_flush_cmd_queue();  // the bring-up's Reset: nothing answers it here
    btm_cb.devcb.state = BTM_DEV_STATE_READY;
    baseline = pools_in_use();
    tBTM_INQ_PARMS parms{};
    parms.mode = BTM_GENERAL_INQUIRY;
    parms.duration = 4;
    EXPECT_EQ(BTM_StartInquiry(&parms, nullptr, nullptr), BTM_CMD_STARTED);
    btsnd_hcic_create_conn(kPhone, 0x0018, 2, 0, 0, 1);
    btsnd_hcic_create_conn(kPhone2, 0x0018, 2, 0, 0, 1);
    BTM_SetSecurityLevel(false, "Handsfree", 28, 0x0036, 3, BTM_SEC_PROTO_RFCOMM, 2);
    btm_cb.sec_cb.pairing_state = BTM_PAIR_STATE_WAIT_PIN_REQUEST;
    EXPECT_EQ(btm_sec_mx_access_request(kPhone, 3, false, BTM_SEC_PROTO_RFCOMM, 2, nullptr, nullptr),
              BTM_CMD_STARTED);
  });
  // The inquiry filter is set: the inquiry itself starts.
  BT_HDR *p_evt = make_msg(BT_EVT_TO_BTU_HCI_EVT, 6);
  const uint8_t filter_done[] = {HCI_COMMAND_COMPLETE_EVT, 4, 1, 0x05, 0x0C, 0x00};
  memcpy(p_evt->data, filter_done, sizeof filter_done);
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_evt);
  run_on_stack_task([] {
    EXPECT_NE(btm_cb.btm_inq_vars.p_bd_db, nullptr);
    EXPECT_EQ(btm_cb.page_cb.page_queue.count, 1u);
    EXPECT_EQ(btm_cb.sec_cb.pending_mx_queue.count, 1u);
  });
  GKI_destroy_task(BTU_TASK);
  EXPECT_EQ(pools_in_use(), baseline);
}

// The stack task's end also gives back what L2CAP's links and channels and
// SDP's blocks hold, which the next enable's l2c_init and sdp_init would
// wipe unfreed: a busy ERTM channel's unacknowledged frames, queued SDUs,
// frames held for an SREJ and a half-reassembled SDU, the link's packets
// waiting for the controller, a packet held for a handle not yet known, and
// a search's collection buffer and a server's scratch buffer. Their timers
// stop with them.
TEST_F(BtuTaskTest, EndReturnsWhatL2capAndSdpHoldToThePools) {
  static constexpr BD_ADDR kPhone = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  ASSERT_TRUE(build());
  PoolUse baseline{};
  run_on_stack_task([&] {
    btu_hcif_flush_cmd_queue();  // the bring-up's Reset: nothing answers it here
    baseline = pools_in_use();
    auto buf = [](uint8_t pool) {
      auto *p = static_cast<BT_HDR *>(GKI_getpoolbuf(pool));
      p->offset = 0;
      p->len = 0;
      p->layer_specific = 0;
      return p;
    };
    tL2C_LCB *p_lcb = l2cu_allocate_lcb(kPhone, false, BT_TRANSPORT_BR_EDR);
    ASSERT_NE(p_lcb, nullptr);
    p_lcb->link_state = LST_CONNECTED;
    p_lcb->handle = 0x0042;
    GKI_enqueue(&p_lcb->tx_q, buf(3));
    btu_start_timer(&p_lcb->timer, BTU_TTYPE_L2CAP_LINK, 6);
    tL2C_CCB *p_ccb = l2cu_allocate_ccb(p_lcb, 0);
    ASSERT_NE(p_ccb, nullptr);
    p_ccb->chnl_state = CST_OPEN;
    p_ccb->peer_cfg.fcr.mode = L2CAP_FCR_ERTM_MODE;
    GKI_enqueue(&p_ccb->xmit_hold_q, buf(3));
    GKI_enqueue(&p_ccb->fcrb.unacked_q, buf(3));
    GKI_enqueue(&p_ccb->fcrb.unacked_q, buf(3));
    GKI_enqueue(&p_ccb->fcrb.srej_hold_q, buf(3));
    GKI_enqueue(&p_ccb->fcrb.resend_q, buf(3));
    p_ccb->fcrb.p_rx_sdu = buf(3);
    btu_start_quick_timer(&p_ccb->fcrb.rtx_mon_timer, BTU_TTYPE_L2CAP_CHNL, 20);
    GKI_enqueue(&l2cb.held_rx_q, buf(3));
    btu_start_timer(&l2cb.held_rx_timer, BTU_TTYPE_L2CAP_HOLD, 2);

    tSDP_CONN *p_search = sdpu_allocate_ccb();
    ASSERT_NE(p_search, nullptr);
    p_search->con_state = SDP_STATE_CONNECTED;
    p_search->rsp_list = static_cast<uint8_t *>(GKI_getbuf(4096));
    btu_start_timer(&p_search->timer_entry, BTU_TTYPE_SDP, 20);
    tSDP_CONN *p_server = sdpu_allocate_ccb();
    ASSERT_NE(p_server, nullptr);
    p_server->con_state = SDP_STATE_CONNECTED;
    p_server->cont_info.p_scratch = static_cast<uint8_t *>(GKI_getbuf(600));
    EXPECT_NE(pools_in_use(), baseline);
  });
  GKI_destroy_task(BTU_TASK);
  EXPECT_EQ(pools_in_use(), baseline);
  const GKI_TIMER_ENTRY *timers[] = {&l2cb.links[0].timer, &l2cb.channels[0].fcrb.rtx_mon_timer, &l2cb.held_rx_timer,
                                     &sdp_cb.ccb[0].timer_entry};
  for (const GKI_TIMER_ENTRY *p : timers) EXPECT_FALSE(p->in_use) << "a timer of a released record still runs";
  EXPECT_FALSE(l2cb.links[0].in_use);
  EXPECT_FALSE(l2cb.channels[0].in_use);
  EXPECT_EQ(sdp_cb.ccb[0].con_state, SDP_STATE_IDLE);
  EXPECT_EQ(sdp_cb.ccb[1].con_state, SDP_STATE_IDLE);
}

TEST(BtuInitTest, BteInitRestoresTheStartValues) {
  ASSERT_EQ(GKI_init(), 0);
  GKI_TIMER_ENTRY entry{};
  entry.ticks = 3;
  GKI_add_to_timer_list(&btu_cb.timer_queue, &entry);
  btu_cb.hcit_acl_pkt_size = 100;
  BTU_SetTraceLevel(5);

  BTE_Init();
  EXPECT_EQ(BTU_AclPktSize(), 676);
  EXPECT_EQ(BTU_BleAclPktSize(), 0);
  EXPECT_EQ(BTU_SetTraceLevel(BT_TRACE_LEVEL_READ), 2);
  EXPECT_TRUE(GKI_timer_queue_is_empty(&btu_cb.timer_queue));
  EXPECT_TRUE(GKI_timer_queue_is_empty(&btu_cb.quick_timer_queue));
  EXPECT_TRUE(GKI_timer_queue_is_empty(&btu_cb.timer_queue_oneshot));
  GKI_shutdown();
}

}  // namespace
