// ctest: WRAP=bta_sys_sendmsg,AVDT_Register,AVDT_Deregister,AVDT_CreateStream,AVDT_RemoveStream,AVCT_Register
// ctest: WRAP=AVCT_Deregister,bta_sys_add_uuid,bta_sys_remove_uuid,utl_set_device_class,L2CA_SetAclPriority
// ctest: WRAP=AVDT_SINK_Activate,AVDT_SINK_Deactivate
// The A/V manager on its own: the module handler's dispatch by event range,
// the main state machine's columns, enable, the registration of stream
// handles with their end points, records and protocol registrations,
// deregistration, disable, the sink switch, the focus and the MTU check. The
// SDP database is the real one; AVDTP's and AVCTP's registrations and the
// device manager's EIR and class-of-device calls are recorded.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "a2dp_codec_api.h"
#include "avrc_api.h"
#include "bta_ar_api.h"
#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "l2c_call_watch.h"
#include "log_capture.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "utl.h"

namespace {
// Drives the A/V layer through its public calls on the test's own thread. A wrapped send puts the
// layer's messages in g_posted, and pump() later hands them to bta_sys_event, so a case decides
// when the handler runs and can look at the state before and after. Results come back by four
// ways: the events in g_events, the calls the wraps record, the SDP database, and bta_av_cb
// itself. The fixture resets this shared state before a case and, after it, disables the layer if
// it is still registered and compares the buffer pools with their baseline.
std::deque<BT_HDR *> g_posted;
std::vector<tAVDT_CS> g_streams;  // AVDT_CreateStream's records, in order
// Incremented before use, so the first end point gets handle 1 and 0 stays free to mean an unused
// slot. SetUp puts it back to 0, which the cases expecting handles 1 to 4 depend on.
uint8_t g_next_avdt_handle = 0;
}  // namespace

// The queue owns the buffer from here on. It counts as in use until pump() dispatches it or the
// case frees it, so a message forgotten in g_posted shows up in the pool check.
extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) { g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }
extern "C" uint16_t __wrap_AVDT_CreateStream(uint8_t *p_handle, const tAVDT_CS *p_cs) {
  // Stored by value, so that a case can examine the configuration long after the caller's
  // structure may have gone.
  g_streams.push_back(*p_cs);
  *p_handle = ++g_next_avdt_handle;
  standin_record("AVDT_CreateStream", *p_handle);
  return AVDT_SUCCESS;
}
extern "C" uint16_t __wrap_AVDT_RemoveStream(uint8_t handle) {
  standin_record("AVDT_RemoveStream", handle);
  return AVDT_SUCCESS;
}
extern "C" bool __wrap_utl_set_device_class(tBTA_UTL_COD *p_cod, uint8_t cmd) {
  // Command and service share the one recorded argument: the command sits above bit 15 and the
  // service bits below. One comparison thus checks both.
  standin_record("utl_set_device_class", (static_cast<uintptr_t>(cmd) << 16) | p_cod->service);
  return true;
}
extern "C" bool __wrap_L2CA_SetAclPriority(const BD_ADDR bd_addr, uint8_t priority) {
  // The last address byte identifies the link and the low byte holds the priority: 0x0201 is the
  // peer whose address ends in 02, given priority 1. Peers in a case therefore need different last
  // bytes.
  standin_record("L2CA_SetAclPriority", (static_cast<uintptr_t>(bd_addr[5]) << 8) | priority);
  return true;
}
// The last macro argument is the expression kept as the call's argument, here the control MTU.
// Functions without parameters record 0, so the expected lists pair their names with 0.
QXTEST_RECORD_CALL(AVDT_Register, (const tAVDT_REG *p_reg, tAVDT_CTRL_CBACK *), p_reg->ctrl_mtu)
QXTEST_RECORD_CALL(AVDT_Deregister, (void), 0)
QXTEST_RECORD_CALL(AVCT_Register, (uint16_t mtu, uint16_t, uint8_t), mtu)
QXTEST_RECORD_CALL(AVCT_Deregister, (void), 0)
QXTEST_RECORD_CALL(bta_sys_add_uuid, (uint16_t uuid16), uuid16)
QXTEST_RECORD_CALL(bta_sys_remove_uuid, (uint16_t uuid16), uuid16)
QXTEST_RECORD_CALL(AVDT_SINK_Activate, (void), 0)
QXTEST_RECORD_CALL(AVDT_SINK_Deactivate, (void), 0)

namespace {

using qxtest::Call;

// What the A/V callback was told.
struct AvEvent {
  tBTA_AV_EVT event;
  tBTA_AV data;
};
std::vector<AvEvent> g_events;
// The payload is copied while the callback runs, since the cases read it after pump() has
// returned. An event must come with a non-null p_data.
void av_cback(tBTA_AV_EVT event, tBTA_AV *p_data) { g_events.push_back({event, *p_data}); }
// Does nothing with the data; its address is what counts, compared with the callback stored in the
// stream's first end point.
void data_cback(tBTA_AV_EVT, void *, const uint8_t *) {}

constexpr tBTA_AV_FEAT kHalFeatures = 0x824A;  // what the A2DP HAL enables with
constexpr uint32_t kSdpAttrServiceName = 0x0100;

class AvMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pools must exist before the SDP and AVRC set-up below. g_posted is not cleared in SetUp:
    // it has to be left empty by the case or by TearDown's pump.
    ASSERT_EQ(GKI_init(), 0);
    bta_sys_cb = tBTA_SYS_CB{};
    saved_level_ = appl_trace_level;
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    sdp_init();
    bta_ar_init();
    memset(&bta_av_cb, 0, sizeof(bta_av_cb));
    g_events.clear();
    g_streams.clear();
    g_next_avdt_handle = 0;
    // Taken after sdp_init and bta_ar_init, so buffers those keep belong to the baseline and are
    // not reported as leaks of the A/V layer.
    baseline_ = qxtest::pools_in_use();
    // Cleared last, so that a case's first take() holds nothing recorded during set-up.
    standin_calls_clear();
  }
  void TearDown() override {
    // A case may end with a disable still queued. It is dispatched first, so the registration test
    // below sees its result.
    pump();
    // Whatever a case left registered goes, so that every block is freed.
    if (bta_sys_is_register(BTA_ID_AV)) {
      BTA_AvDisable();
      pump();
    }
    EXPECT_FALSE(bta_sys_is_register(BTA_ID_AV));
    appl_trace_level = saved_level_;
    // The published state is what the open request is checked against, so it is put back
    // explicitly and the next case cannot see a block left by this one.
    for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_publish_scb_state(i, BTA_AV_SCB_NONE);
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    GKI_shutdown();
  }
  // Hands every posted message to the system manager, as the stack task does.
  static void pump() {
    // A message leaves the queue before its handler runs. Anything the handler posts goes to the
    // back and is dispatched in the same call, so on return the whole chain of follow-up messages
    // has been handled.
    while (!g_posted.empty()) {
      BT_HDR *p = g_posted.front();
      g_posted.pop_front();
      bta_sys_event(p);
    }
  }
  // Reading also empties the record, so each check covers just the calls since the previous one. A
  // case calls it without using the result to drop the calls of its own preparation.
  static std::vector<Call> take() {
    std::vector<Call> out = qxtest::calls();
    standin_calls_clear();
    return out;
  }
  // Goes through take(), so calls with other names are discarded too. To check several names from
  // one step, take the full list once and filter that.
  static std::vector<Call> take_named(const std::string &name) {
    std::vector<Call> out;
    for (const Call &c : take())
      if (c.name == name) out.push_back(c);
    return out;
  }
  // Leaves g_events as it is; a case that wants only later events clears the list itself.
  static std::vector<tBTA_AV_EVT> event_codes() {
    std::vector<tBTA_AV_EVT> out;
    for (const AvEvent &e : g_events) out.push_back(e.event);
    return out;
  }
  static void enable_sink(int streams) {
    // The enable and the registrations are queued together and dispatched in that order by the one
    // pump, so the layer is enabled before it handles the first registration.
    BTA_AvEnable(0x12, kHalFeatures, av_cback);
    for (int i = 0; i < streams; ++i) BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
    pump();
  }
  static std::string service_name(uint32_t handle) {
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
    // A missing record or name gives a readable text rather than an empty string, so a failed
    // comparison says which of the two was absent.
    if (p_rec == nullptr) return "<no record>";
    const tSDP_LOCAL_ATTR *p = sdp_db_find_attr_in_rec(p_rec, kSdpAttrServiceName, kSdpAttrServiceName);
    if (p == nullptr) return "<no name>";
    std::string name(reinterpret_cast<const char *>(p->value_ptr), p->len);
    // One trailing NUL is dropped, so the comparison holds whether or not the stored length
    // includes the terminator.
    if (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
  }
  static int features(uint32_t handle) {
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
    if (p_rec == nullptr) return -1;
    const tSDP_LOCAL_ATTR *p = sdp_db_find_attr_in_rec(p_rec, 0x0311, 0x0311);
    // SDP values are big-endian: bytes 00 43 give 0x43. A missing record, a missing attribute or a
    // length other than 2 gives -1, which no 16-bit value can equal.
    if (p == nullptr || p->len != 2) return -1;
    return (p->value_ptr[0] << 8) | p->value_ptr[1];
  }
  static uint16_t records() { return sdp_cb.server_db.num_records; }

  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

TEST_F(AvMainTest, EnableAndTwoSinkRegistrations) {
  const uint16_t before = records();
  enable_sink(2);
  ASSERT_EQ(event_codes(), (std::vector<tBTA_AV_EVT>{BTA_AV_ENABLE_EVT, BTA_AV_REGISTER_EVT, BTA_AV_REGISTER_EVT}));
  EXPECT_EQ(g_events[0].data.enable.features, kHalFeatures);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const tBTA_AV_REGISTER &r = g_events[1 + i].data.registr;
    EXPECT_EQ(r.chnl, BTA_AV_CHNL_AUDIO);
    // Handles follow the block's index: block 0 answers to 0x41 and block 1 to 0x42.
    EXPECT_EQ(r.hndl, 0x41 + i);
    EXPECT_EQ(r.app_id, 0);
    EXPECT_EQ(r.status, BTA_AV_SUCCESS);
  }
  const std::vector<Call> calls = take();
  auto count = [&](const char *name) {
    size_t n = 0;
    for (const Call &c : calls) n += c.name == name;
    return n;
  };
  EXPECT_EQ(count("AVDT_Register"), 1u);
  EXPECT_EQ(qxtest::Call({"AVDT_Register", 672}), *std::find_if(calls.begin(), calls.end(), [](const Call &c) {
              return c.name == "AVDT_Register";
            }));
  EXPECT_EQ(count("AVCT_Register"), 1u);
  EXPECT_EQ(count("AVDT_CreateStream"), 4u) << "an SBC and an AAC sink end point per block";
  // The filter keeps the order of the calls, so the class of device must be set before the two
  // UUIDs. Three entries for two registrations also show that the second stream adds none of its
  // own.
  std::vector<Call> eir;
  for (const Call &c : calls)
    if (c.name == "bta_sys_add_uuid" || c.name == "utl_set_device_class") eir.push_back(c);
  EXPECT_EQ(eir, (std::vector<Call>{{"utl_set_device_class", (BTA_UTL_SET_COD_SERVICE_CLASS << 16) | 0x0400},
                                    {"bta_sys_add_uuid", 0x110B},
                                    {"bta_sys_add_uuid", 0x110E}}));

  // The end points: sinks, media transport only (no reporting, no delay
  // reporting in the features), SBC then AAC.
  ASSERT_EQ(g_streams.size(), 4u);
  for (size_t i = 0; i < g_streams.size(); ++i) {
    SCOPED_TRACE(i);
    const tAVDT_CS &cs = g_streams[i];
    EXPECT_EQ(cs.tsep, AVDT_TSEP_SNK);
    EXPECT_EQ(cs.cfg.psc_mask, AVDT_PSC_TRANS);
    EXPECT_EQ(cs.p_report_cback, nullptr);
    EXPECT_EQ(cs.mtu, 1008);
    EXPECT_EQ(cs.flush_to, 0xFFFF);
    EXPECT_EQ(cs.nsc_mask, AVDT_NSC_RECONFIG | AVDT_NSC_SECURITY);
    EXPECT_EQ(cs.p_data_cback, bta_av_stream_data_cback);
    // Streams were created two per block, so records 0 and 1 belong to block 0 and records 2 and 3
    // to block 1, each pair with its own control callback.
    EXPECT_EQ(cs.p_ctrl_cback, i < 2 ? bta_av_stream0_cback : bta_av_stream1_cback);
    EXPECT_EQ(cs.cfg.num_codec, 1) << "the codec is among the capabilities";
    EXPECT_EQ(cs.cfg.codec_info[2], i % 2 == 0 ? A2DP_MEDIA_CT_SBC : A2DP_MEDIA_CT_AAC);
  }
  for (int b = 0; b < 2; ++b) {
    const tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[b];
    ASSERT_NE(p_scb, nullptr);
    // Handles run on across the blocks: block 0 holds 1 and 2, block 1 holds 3 and 4. The third
    // slot keeps 0 because no end point was created for it.
    EXPECT_EQ(p_scb->seps[0].av_handle, 2 * b + 1);
    EXPECT_EQ(p_scb->seps[1].av_handle, 2 * b + 2);
    EXPECT_EQ(p_scb->seps[0].p_app_data_cback, data_cback);
    EXPECT_EQ(p_scb->seps[2].av_handle, 0);
    EXPECT_EQ(p_scb->p_cos, &bta_av_a2d_cos);
  }

  // One sink record and one controller record, no target record.
  EXPECT_EQ(records(), before + 2);
  EXPECT_NE(bta_av_cb.sdp_a2d_snk_handle, 0u);
  EXPECT_EQ(bta_av_cb.sdp_a2d_handle, 0u);
  EXPECT_EQ(service_name(bta_av_cb.sdp_a2d_snk_handle), "Advanced Audio Sink");
  EXPECT_EQ(features(bta_av_cb.sdp_a2d_snk_handle), 1);
  EXPECT_EQ(bta_ar_cb.sdp_tg_handle, 0u);
  EXPECT_EQ(features(bta_ar_cb.sdp_ct_handle), 0x43);

  // The callers' threads now see both blocks in INIT.
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  // The status comes back at once, before any message is dispatched. 0x41 and 0x42 name the two
  // registered blocks; 0x43 would be a third, so it is refused.
  EXPECT_EQ(BTA_AvReqOpen(peer, 0x41, true, 0x12, 0x110B), BTA_AV_SUCCESS);
  EXPECT_EQ(BTA_AvReqOpen(peer, 0x42, true, 0x12, 0x110B), BTA_AV_SUCCESS);
  EXPECT_EQ(BTA_AvReqOpen(peer, 0x43, true, 0x12, 0x110B), BTA_AV_FAIL_RESOURCES);
  // The queued opens are freed instead of dispatched, so the stream machines never see them. The
  // queue must then be emptied, or TearDown's pump would dispatch freed buffers.
  for (BT_HDR *p : g_posted) GKI_freebuf(p);
  g_posted.clear();
}

TEST_F(AvMainTest, ARegistrationBeyondTwoOrOfAnotherChannelRegistersNothing) {
  enable_sink(2);
  const uint16_t before = records();
  take();
  g_events.clear();
  qxtest::LogCapture log;
  struct Case {
    tBTA_AV_CHNL chnl;
    const char *trace;
  };
  // The three refusals are a third audio stream, the video channel, and a channel value that is
  // neither; the trace prints 0x20 in decimal as 32. Each still gets one register event with the
  // caller's channel and app_id 3, so the caller can tell which request failed.
  for (const Case &c : {Case{BTA_AV_CHNL_AUDIO, "failed to alloc SCB"}, Case{BTA_AV_CHNL_VIDEO, "Video streaming"},
                        Case{0x20, "bad channel: 32"}}) {
    SCOPED_TRACE(c.chnl);
    BTA_AvRegister(c.chnl, "Advanced Audio Sink", 3, data_cback, 0x110B);
    pump();
    ASSERT_EQ(event_codes(), (std::vector<tBTA_AV_EVT>{BTA_AV_REGISTER_EVT}));
    EXPECT_EQ(g_events[0].data.registr.status, BTA_AV_FAIL_RESOURCES);
    EXPECT_EQ(g_events[0].data.registr.chnl, c.chnl);
    EXPECT_EQ(g_events[0].data.registr.app_id, 3);
    EXPECT_TRUE(take_named("AVDT_CreateStream").empty());
    EXPECT_EQ(records(), before);
    EXPECT_TRUE(log.contains(c.trace)) << log.dump();
    g_events.clear();
  }
}

TEST_F(AvMainTest, DeregistrationKeepsTheRecordsUntilTheLastStreamGoes) {
  const uint16_t before = records();
  enable_sink(2);
  // Both handles are saved now because the last deregistration deletes the records, and the
  // lookups afterwards need the old values.
  const uint32_t sink_record = bta_av_cb.sdp_a2d_snk_handle;
  const uint32_t ct_record = bta_ar_cb.sdp_ct_handle;
  take();

  BTA_AvDeregister(0x41);
  pump();
  EXPECT_EQ(take(), (std::vector<Call>{{"AVDT_RemoveStream", 1}, {"AVDT_RemoveStream", 2}}));
  // The remaining stream keeps slot 1 and so its handle 0x42; blocks do not move down when an
  // earlier one goes.
  EXPECT_EQ(bta_av_cb.p_scb[0], nullptr);
  EXPECT_NE(bta_av_cb.p_scb[1], nullptr);
  EXPECT_NE(sdp_db_find_record(sink_record), nullptr);
  EXPECT_NE(sdp_db_find_record(ct_record), nullptr);
  EXPECT_EQ(bta_av_published_scb_state(0), BTA_AV_SCB_NONE);
  EXPECT_EQ(bta_av_published_scb_state(1), BTA_AV_SCB_INIT_ST);

  BTA_AvDeregister(0x42);
  pump();
  // The exact order matters: end points go first, then the UUIDs, then the two protocol
  // registrations. The UUID list is not a mirror of the registration, which added 0x110B and
  // 0x110E but not 0x110A.
  EXPECT_EQ(take(), (std::vector<Call>{{"AVDT_RemoveStream", 3},
                                       {"AVDT_RemoveStream", 4},
                                       {"bta_sys_remove_uuid", 0x110E},
                                       {"bta_sys_remove_uuid", 0x110A},
                                       {"bta_sys_remove_uuid", 0x110B},
                                       {"AVDT_Deregister", 0},
                                       {"AVCT_Deregister", 0},
                                       {"utl_set_device_class", (BTA_UTL_CLR_COD_SERVICE_CLASS << 16) | 0x0400}}))
      << "the rendering bit the sink registration set is cleared";
  EXPECT_EQ(sdp_db_find_record(sink_record), nullptr);
  EXPECT_EQ(sdp_db_find_record(ct_record), nullptr);
  EXPECT_EQ(records(), before);

  // Disable finds nothing left to release.
  BTA_AvDisable();
  pump();
  const std::vector<Call> after = take();
  for (const Call &c : after) EXPECT_TRUE(c.name != "AVDT_Deregister" && c.name != "AVCT_Deregister") << c.name;
  EXPECT_FALSE(bta_sys_is_register(BTA_ID_AV));
}

TEST_F(AvMainTest, DisableReleasesEverythingAndLeavesTheSystemManager) {
  const uint16_t before = records();
  enable_sink(2);
  take();
  BTA_AvDisable();
  // The disable has only been posted at this point; the layer stays registered until pump() lets
  // the handler run.
  EXPECT_TRUE(bta_sys_is_register(BTA_ID_AV));
  pump();
  const std::vector<Call> calls = take();
  size_t avdt = 0, avct = 0, removed = 0;
  for (const Call &c : calls) {
    avdt += c.name == "AVDT_Deregister";
    avct += c.name == "AVCT_Deregister";
    removed += c.name == "AVDT_RemoveStream";
  }
  EXPECT_EQ(avdt, 1u);
  EXPECT_EQ(avct, 1u);
  // Two blocks with two end points each.
  EXPECT_EQ(removed, 4u);
  EXPECT_EQ(bta_av_cb.p_scb[0], nullptr);
  EXPECT_EQ(bta_av_cb.p_scb[1], nullptr);
  EXPECT_EQ(records(), before);
  EXPECT_FALSE(bta_av_cb.disabling);
  EXPECT_EQ(bta_av_cb.features, 0);
  EXPECT_FALSE(bta_sys_is_register(BTA_ID_AV)) << "off the system manager once disabled";
  EXPECT_EQ(bta_av_published_scb_state(0), BTA_AV_SCB_NONE);
  EXPECT_EQ(bta_av_published_scb_state(1), BTA_AV_SCB_NONE);
}

// A message of `event` with `layer_specific`, as the layer's own posts are.
BT_HDR *av_msg(uint16_t event, uint16_t layer_specific, size_t size = sizeof(tBTA_AV_DATA)) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(size)));
  // Zeroed so that fields a case leaves unset read as 0 or null. The default size is that of the
  // whole tBTA_AV_DATA, so the message can be viewed as one of its members.
  memset(p, 0, size);
  p->event = event;
  p->layer_specific = layer_specific;
  return p;
}

TEST_F(AvMainTest, TheHandlerDispatchesByEventRange) {
  enable_sink(1);
  g_events.clear();
  take();
  qxtest::LogCapture log;
  struct Case {
    const char *name;
    uint16_t event;
    uint16_t layer_specific;
    std::vector<std::string> traces;
    size_t unregistered;  // "AV channel not registered" lines
  };
  // Event codes choose the route: 0x1208 goes to the main machine, 0x1209 to 0x120b to the block
  // named by the handle, 0x123c to all blocks, and 0x123e lies past the end. One stream is
  // registered, so 0x42 names an empty block, and the fan-out finds one block present and logs one
  // miss.
  const std::vector<Case> cases = {
      {"above the last event", BTA_AV_LAST_EVT + 1, 0x41, {"AV event 0x123e ignored"}, 0},
      {"stream event, handle without a block", BTA_AV_API_OPEN_EVT, 0x42, {"handle=0x42", "AV event=0x1209(API_OPEN)"}, 1},
      {"stream event, handle outside the blocks", BTA_AV_API_CLOSE_EVT, 0x43, {"AV event=0x120a(API_CLOSE)"}, 1},
      {"stream event, handle 0", BTA_AV_AP_START_EVT, 0x00, {"AV event=0x120b(AP_START)"}, 1},
      {"start fan-out: one block missing", BTA_AV_API_START_EVT, 0, {"AV nsm event=0x123c(API_START)"}, 1},
      {"main machine", BTA_AV_AVRC_NONE_EVT, 0, {"AV sm event=0x1208(AVRC_NONE)", "AV event=0x1208(AVRC_NONE) state=0(INIT)"}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Measured before the message is allocated, so the equality below holds only once that message
    // has been freed.
    const qxtest::PoolUse before = qxtest::pools_in_use();
    bta_sys_event(av_msg(c.event, c.layer_specific));
    for (const std::string &t : c.traces) EXPECT_TRUE(log.contains(t)) << t << "\n" << log.dump();
    EXPECT_EQ(log.count("AV channel not registered"), c.unregistered);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(bta_av_cb.state, BTA_AV_INIT_ST);
    EXPECT_EQ(qxtest::pools_in_use(), before) << "the message is freed after its handler";
  }
}

// A metadata response carrying its packet; an AVRC message carrying a
// browsing packet.
BT_HDR *meta_rsp_msg() {
  BT_HDR *p = av_msg(BTA_AV_API_META_RSP_EVT, 0);
  // The packet is a second pool buffer. Freeing the message alone would leave it in use, which the
  // pool comparison then shows.
  reinterpret_cast<tBTA_AV_API_META_RSP *>(p)->p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_BUF_SIZE));
  return p;
}
BT_HDR *browse_msg() {
  BT_HDR *p = av_msg(BTA_AV_AVRC_MSG_EVT, 0);
  auto *m = reinterpret_cast<tBTA_AV_RC_MSG *>(p);
  // The opcode says which member of msg is in use, so it has to match the browse member filled in
  // next.
  m->opcode = AVRC_OP_BROWSE;
  m->msg.browse.p_browse_pkt = static_cast<BT_HDR *>(GKI_getbuf(256));
  return p;
}

TEST_F(AvMainTest, TheMainMachineFreesWhatItCannotCarryAndDisablesFromEitherState) {
  enable_sink(1);
  const qxtest::PoolUse with_layer = qxtest::pools_in_use();

  // INIT: the packets of a response and of a browsing message are freed.
  bta_sys_event(meta_rsp_msg());
  EXPECT_EQ(qxtest::pools_in_use(), with_layer) << "the response's packet is freed in INIT";
  bta_sys_event(browse_msg());
  EXPECT_EQ(qxtest::pools_in_use(), with_layer) << "the browsing packet is freed in INIT";
  EXPECT_EQ(bta_av_cb.state, BTA_AV_INIT_ST);

  // An RC channel opening moves to OPEN, the last one closing back to INIT.
  bta_sys_event(av_msg(BTA_AV_AVRC_OPEN_EVT, 0));
  EXPECT_EQ(bta_av_cb.state, BTA_AV_OPEN_ST);
  bta_sys_event(meta_rsp_msg());
  bta_sys_event(browse_msg());
  EXPECT_EQ(qxtest::pools_in_use(), with_layer) << "OPEN sends or frees them";
  EXPECT_EQ(bta_av_cb.state, BTA_AV_OPEN_ST);
  bta_sys_event(av_msg(BTA_AV_AVRC_NONE_EVT, 0));
  EXPECT_EQ(bta_av_cb.state, BTA_AV_INIT_ST);

  // Disable from OPEN returns to INIT and releases the stream.
  bta_sys_event(av_msg(BTA_AV_AVRC_OPEN_EVT, 0));
  ASSERT_EQ(bta_av_cb.state, BTA_AV_OPEN_ST);
  // Drops the calls made so far, so the single AVDT_Deregister counted below belongs to this
  // disable.
  take();
  BTA_AvDisable();
  pump();
  EXPECT_EQ(bta_av_cb.state, BTA_AV_INIT_ST);
  EXPECT_EQ(bta_av_cb.p_scb[0], nullptr);
  EXPECT_EQ(take_named("AVDT_Deregister").size(), 1u);
  EXPECT_FALSE(bta_sys_is_register(BTA_ID_AV));
}

TEST_F(AvMainTest, TheSinkSwitchMakesAndDeletesTheSinkRecord) {
  BTA_AvEnable(0x12, kHalFeatures, av_cback);
  pump();
  const uint16_t before = records();
  take();
  BTA_AvEnable_Sink(1);
  pump();
  EXPECT_EQ(take(), (std::vector<Call>{{"AVDT_SINK_Activate", 0}, {"bta_sys_add_uuid", 0x110B}}));
  const uint32_t handle = bta_av_cb.sdp_a2d_snk_handle;
  EXPECT_EQ(records(), before + 1);
  EXPECT_EQ(service_name(handle), "Advanced Audio Sink");
  EXPECT_EQ(features(handle), 1);
  // Switching on twice activates the sink again but adds no second UUID and no second record.
  BTA_AvEnable_Sink(1);
  pump();
  EXPECT_EQ(take(), (std::vector<Call>{{"AVDT_SINK_Activate", 0}})) << "one record only";
  BTA_AvEnable_Sink(0);
  pump();
  EXPECT_EQ(take(), (std::vector<Call>{{"AVDT_SINK_Deactivate", 0}, {"bta_sys_remove_uuid", 0x110B}}));
  EXPECT_EQ(records(), before);
  EXPECT_EQ(bta_av_cb.sdp_a2d_snk_handle, 0u);
}

TEST_F(AvMainTest, ARegistrationAfterTheSinkSwitchLeavesOneSinkRecordThatTheLastStreamDeletes) {
  struct Case {
    const char *name;
    bool switch_off;  // the sink switch turned off after the registration, else disable
  };
  // Both rounds run in one fixture without a new SetUp, so the second starts from whatever the
  // first round's disable left behind.
  for (const Case c : {Case{"disable", false}, Case{"sink switch off, then deregister", true}}) {
    SCOPED_TRACE(c.name);
    BTA_AvEnable(0x12, kHalFeatures, av_cback);
    pump();
    const uint16_t before = records();
    BTA_AvEnable_Sink(1);
    pump();
    const uint32_t switch_record = bta_av_cb.sdp_a2d_snk_handle;
    ASSERT_NE(switch_record, 0u);
    BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
    pump();
    // The registration adds a controller record beside its sink record.
    EXPECT_EQ(records(), before + 2) << "a second sink record";
    // Two outcomes are accepted: the registration keeps the switch's record, or it makes a new one
    // and deletes the old. What must not happen is both records living with only one handle known.
    EXPECT_TRUE(switch_record == bta_av_cb.sdp_a2d_snk_handle || sdp_db_find_record(switch_record) == nullptr)
        << "the switch's record is orphaned";
    take();
    if (c.switch_off) {
      BTA_AvEnable_Sink(0);
      pump();
      EXPECT_EQ(records(), before + 1) << "only the controller record stays";
      BTA_AvDeregister(0x41);
      pump();
    }
    BTA_AvDisable();
    pump();
    EXPECT_EQ(records(), before) << "a sink record is left behind";
    size_t added = 0, removed = 0;
    for (const Call &call : take()) {
      added += call.name == "bta_sys_add_uuid" && call.arg == 0x110B;
      removed += call.name == "bta_sys_remove_uuid" && call.arg == 0x110B;
    }
    EXPECT_EQ(added, 0u);
    // At least one, because the switch-off and the last deregistration may each remove the UUID.
    EXPECT_GE(removed, 1u) << "the sink UUID stays in the extended inquiry response";
  }
}

TEST_F(AvMainTest, FocusMovesTheAclPriority) {
  enable_sink(2);
  const BD_ADDR a = {0, 0x1A, 0x7D, 0xDA, 0x71, 0x01};
  const BD_ADDR b = {0, 0x1A, 0x7D, 0xDA, 0x71, 0x02};
  // No link is opened here, so the peer addresses are written straight into the blocks; the focus
  // request finds its block by address.
  memcpy(bta_av_cb.p_scb[0]->peer_addr, a, BD_ADDR_LEN);
  memcpy(bta_av_cb.p_scb[1]->peer_addr, b, BD_ADDR_LEN);
  take();
  qxtest::LogCapture log;
  BTA_AvFocus(a);
  pump();
  // The other stream is lowered before the focused one is raised: 0x0200 is peer 02 at priority 0,
  // then 0x0101 is peer 01 at priority 1. Moving the focus to b gives the mirror image.
  EXPECT_EQ(take(), (std::vector<Call>{{"L2CA_SetAclPriority", 0x0200}, {"L2CA_SetAclPriority", 0x0101}}));
  BTA_AvFocus(a);
  pump();
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(log.contains("already focus"));
  BTA_AvFocus(b);
  pump();
  EXPECT_EQ(take(), (std::vector<Call>{{"L2CA_SetAclPriority", 0x0100}, {"L2CA_SetAclPriority", 0x0201}}));
  EXPECT_FALSE(bta_av_cb.p_scb[0]->focus);
  EXPECT_TRUE(bta_av_cb.p_scb[1]->focus);
  const BD_ADDR none = {9, 9, 9, 9, 9, 9};
  BTA_AvFocus(none);
  pump();
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(log.contains("no focus p_scb"));
}

TEST_F(AvMainTest, TheMtuOfTwoStreamsIsTheSmallerOne) {
  enable_sink(2);
  tBTA_AV_SCB *p0 = bta_av_cb.p_scb[0];
  tBTA_AV_SCB *p1 = bta_av_cb.p_scb[1];
  p0->stream_mtu = 895;
  p1->stream_mtu = 672;
  // conn_audio has a bit per block: 0x01 is block 0 alone, 0x03 both. It is set together with the
  // open count, since no stream is really opened.
  bta_av_cb.conn_audio = 0x01;
  bta_av_cb.audio_open_cnt = 1;
  EXPECT_EQ(bta_av_chk_mtu(p0), 1008) << "one open stream";
  bta_av_cb.conn_audio = 0x03;
  bta_av_cb.audio_open_cnt = 2;
  // The limit comes from the other open stream: p0 gets p1's 672 and p1 gets p0's 895, both below
  // 1008. The MTU of the stream asked about does not enter, or p1 would get 672.
  EXPECT_EQ(bta_av_chk_mtu(p0), 672);
  EXPECT_EQ(bta_av_chk_mtu(p1), 895);
  bta_av_cb.conn_audio = 0;
  bta_av_cb.audio_open_cnt = 0;
}

}  // namespace

namespace {

TEST_F(AvMainTest, EnableRegistersTheScoCallbackUnlessTheFeaturesSaySo) {
  struct Case {
    tBTA_AV_FEAT features;
    tBTA_SYS_CONN_CBACK *sco_cb;
  };
  for (const Case &c : {Case{kHalFeatures, nullptr}, Case{kHalFeatures & ~BTA_AV_FEAT_NO_SCO_SSPD, bta_av_sco_chg_cback}}) {
    SCOPED_TRACE(c.features);
    // Cleared in each round, so a callback found afterwards was set by this round's enable.
    // kHalFeatures includes the no-SCO-suspend bit and leaves the pointer null; with the bit
    // masked out the callback is registered.
    bta_sys_cb.p_sco_cb = nullptr;
    BTA_AvEnable(0x12, c.features, av_cback);
    pump();
    EXPECT_EQ(bta_sys_cb.p_sco_cb, c.sco_cb);
    BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
    pump();
    EXPECT_EQ(bta_sys_cb.p_role_cb, bta_av_sys_rs_cback) << "registration takes the role changes";
    BTA_AvDisable();
    pump();
  }
}

TEST_F(AvMainTest, ABlockTimerPostsItsEventWithTheBlocksHandle) {
  enable_sink(2);
  tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[1];
  p_scb->timer.event = BTA_AV_AVRC_TIMER_EVT;
  // The callback is called directly instead of waiting for the timer. It finds the block from the
  // entry it is given and posts the entry's event with that block's handle, which is why an entry
  // outside the blocks posts nothing.
  p_scb->timer.p_cback(&p_scb->timer);
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_EQ(g_posted.front()->event, BTA_AV_AVRC_TIMER_EVT);
  EXPECT_EQ(g_posted.front()->layer_specific, 0x42);
  GKI_freebuf(g_posted.front());
  g_posted.clear();
  GKI_TIMER_ENTRY stranger{};
  stranger.event = BTA_AV_API_CLOSE_EVT;
  bta_av_timer_cback(&stranger);
  EXPECT_TRUE(g_posted.empty()) << "an entry of no block posts nothing";
}

TEST_F(AvMainTest, OutgoingAudioIsCopiedToTheOtherStartedStreamUpToTheQueueLimit) {
  enable_sink(2);
  tBTA_AV_SCB *p0 = bta_av_cb.p_scb[0];
  tBTA_AV_SCB *p1 = bta_av_cb.p_scb[1];
  // Block 1 is made to look like a started stream by hand: an empty queue, the stream tag and
  // co_started. Block 0 plays the sender.
  GKI_init_q(&p1->q_info.a2d);
  p1->q_tag = BTA_AV_Q_TAG_STREAM;
  p1->co_started = 2;
  bta_av_cb.conn_audio = 0x03;
  bta_av_cb.audio_open_cnt = 2;
  qxtest::LogCapture log;
  auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(200));
  p_buf->offset = 12;
  p_buf->len = 5;
  memcpy(p_buf->data + 12, "\x01\x02\x03\x04\x05", 5);
  // The same buffer is offered seven times. The queue holds six copies, so the seventh call causes
  // one drop and one log line.
  for (int i = 0; i < 7; ++i) bta_av_dup_audio_buf(p0, p_buf);
  EXPECT_EQ(p1->q_info.a2d.count, 6) << "the oldest copy goes past the limit";
  EXPECT_EQ(log.count("bta_av_co_audio_drop dropped: x42"), 1u) << log.dump();
  const auto *p_copy = static_cast<const BT_HDR *>(GKI_getfirst(&p1->q_info.a2d));
  ASSERT_NE(p_copy, nullptr);
  EXPECT_NE(p_copy, p_buf);
  EXPECT_EQ(p_copy->offset, 12);
  EXPECT_EQ(p_copy->len, 5);
  EXPECT_EQ(memcmp(p_copy->data + 12, "\x01\x02\x03\x04\x05", 5), 0);
  EXPECT_EQ(p0->q_info.a2d.count, 0) << "no copy for the sender";
  // The copying does not take over the source buffer; the case still owns it and must free it.
  GKI_freebuf(p_buf);
  bta_av_cb.conn_audio = 0;
  bta_av_cb.audio_open_cnt = 0;
  // The disable at the end drains the queue (the pool check of TearDown).
}

}  // namespace

namespace {

TEST_F(AvMainTest, AnEnableOverAnEnabledLayerReleasesWhatItHadRegistered) {
  const uint16_t before = records();
  const qxtest::PoolUse pools = qxtest::pools_in_use();
  enable_sink(2);
  take();
  g_events.clear();
  // There is no disable in between, so the second enable itself has to release the streams,
  // records and protocol registrations. The counts taken before the first enable are the ones to
  // return to.
  BTA_AvEnable(0x12, kHalFeatures, av_cback);
  pump();
  EXPECT_EQ(event_codes(), (std::vector<tBTA_AV_EVT>{BTA_AV_ENABLE_EVT}));
  EXPECT_EQ(take_named("AVDT_Deregister").size(), 1u);
  EXPECT_EQ(records(), before) << "no record left behind";
  EXPECT_EQ(qxtest::pools_in_use(), pools) << "no stream block left behind";
  // Registration starts afresh.
  g_events.clear();
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
  pump();
  ASSERT_EQ(event_codes(), (std::vector<tBTA_AV_EVT>{BTA_AV_REGISTER_EVT}));
  EXPECT_EQ(g_events[0].data.registr.hndl, 0x41);
  EXPECT_EQ(g_events[0].data.registr.status, BTA_AV_SUCCESS);
  // The list was emptied by the check above, so this is a new protocol registration, needed
  // because the second enable had released the earlier one.
  EXPECT_EQ(take_named("AVDT_Register").size(), 1u);
}

}  // namespace
