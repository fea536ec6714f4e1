// Inquiry on a scripted controller: the commands a start sends, the results
// and their duplicates, the response limit, the database's eviction, the
// refusals (a refused start leaves nothing active), the filter paths and
// malformed result events.
#include <gtest/gtest.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_test_controller.h"

namespace btmtest {
namespace {

// Each test drives the inquiry API on the stack task against a controller whose answers the test
// scripts. A start goes through start(), which returns only after the commands it caused have been
// exchanged. Controller events are then injected, and the callbacks turn what they hear into short
// text lines in one shared log. A test compares that log, and the commands the controller
// recorded, with exact expectations. Faults and held answers must be set on the controller before
// the call that sends the command, and the log is emptied by reading it, so the order of those
// steps matters.
constexpr uint16_t kInquiry = 0x0401;
constexpr uint16_t kInquiryCancel = 0x0402;
constexpr uint16_t kSetEventFilter = 0x0C05;

// Guards g_log, which the callbacks fill on the stack task while the test body reads it from its
// own thread.
std::mutex g_mu;
std::vector<std::string> g_log;
void note(const std::string &s) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.push_back(s);
}
// Swapping leaves g_log empty, so each call returns just the lines added since the previous one.
// Tests also call it with the result unused, to drop lines from their preparation steps.
std::vector<std::string> take_log() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<std::string> out;
  out.swap(g_log);
  return out;
}

// Index 5 is the device number n: wire_addr puts n first on the wire, and the stack keeps
// addresses most significant byte first. It prints in hex, so device 41 appears as "29".
void on_result(tBTM_INQ_RESULTS *r, uint8_t *p_eir) {
  char line[96];
  snprintf(line, sizeof(line), "result %02x rssi %d%s", r->remote_bd_addr[5], r->rssi, p_eir ? " eir" : "");
  note(line);
}
// Status and count are printed in decimal, so the "done 10 0" expected below is status 10, not
// 0x10.
void on_done(void *p) {
  const auto *d = static_cast<const tBTM_INQUIRY_CMPL *>(p);
  note("done " + std::to_string(d->status) + " " + std::to_string(d->num_resp));
}
void on_change(void *p, bool added) {
  const auto *r = static_cast<const tBTM_INQ_RESULTS *>(p);
  char line[32];
  snprintf(line, sizeof(line), "change %02x %d", r->remote_bd_addr[5], added ? 1 : 0);
  note(line);
}

// Address 00:AA:00:00:00:<n>, least significant byte first on the wire.
Bytes wire_addr(uint8_t n) { return {n, 0x00, 0x00, 0x00, 0xAA, 0x00}; }

// event 0x22: num, {bd_addr(6) rep(1) reserved(1) class(3) clock(2) rssi(1)}
Bytes rssi_result(const std::vector<std::pair<uint8_t, int8_t>> &devices) {
  // One response takes 6 + 1 + 1 + 3 + 2 + 1 = 14 bytes, so a single-device event has 15 parameter
  // bytes with the count. The RSSI is sent as its two's complement byte, for example -60 as 0xC4,
  // and the clock bytes 34 12 are 0x1234.
  Bytes p = {static_cast<uint8_t>(devices.size())};
  for (const auto &[n, rssi] : devices) {
    Bytes a = wire_addr(n);
    p.insert(p.end(), a.begin(), a.end());
    Bytes rest = {0x01, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, static_cast<uint8_t>(rssi)};
    p.insert(p.end(), rest.begin(), rest.end());
  }
  return qxtest::hci_event(0x22, p);
}
// event 0x02: num, {bd_addr(6) rep(1) per(1) mode(1) class(3) clock(2)}
Bytes standard_result(uint8_t n) {
  // Also 14 bytes per response, but with a reserved byte in place of the RSSI, so the stack has no
  // signal strength to report for it.
  Bytes p = {0x01};
  Bytes a = wire_addr(n);
  p.insert(p.end(), a.begin(), a.end());
  Bytes rest = {0x01, 0x00, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12};
  p.insert(p.end(), rest.begin(), rest.end());
  return qxtest::hci_event(0x02, p);
}
// event 0x2F: 1, the response as with RSSI, then 240 bytes of EIR
Bytes extended_result(uint8_t n, int8_t rssi, const Bytes &eir) {
  Bytes e = rssi_result({{n, rssi}});
  // Skips the event code and the length byte but keeps the count of 1. With the 14 response bytes
  // and 240 of EIR the parameters come to 255 bytes, the most one HCI event can carry.
  Bytes p(e.begin() + 2, e.end());
  Bytes data = eir;
  // Zero padding ends the EIR structures early: a zero length byte means that no further field
  // follows.
  data.resize(BTM_EIR_DATA_LEN, 0);
  p.insert(p.end(), data.begin(), data.end());
  return qxtest::hci_event(0x2F, p);
}
Bytes inquiry_complete() { return qxtest::hci_event(0x01, {0x00}); }

// The defaults of 0 mean no response limit and no reporting of repeats. The duration of 4 is in
// units of 1.28 s and is the value the periodic test's delays are measured against.
tBTM_INQ_PARMS general(uint8_t max_resps = 0, uint8_t report_dup = 0) {
  tBTM_INQ_PARMS p = {};
  p.mode = BTM_GENERAL_INQUIRY;
  p.duration = 4;
  p.max_resps = max_resps;
  p.report_dup = report_dup;
  return p;
}

class InquiryTest : public ReadyDeviceTest {
 protected:
  // The log must start empty, and so must the database, since several tests count its entries. A
  // change callback left registered would add "change" lines to logs that are compared exactly.
  void SetUp() override {
    ReadyDeviceTest::SetUp();
    take_log();
    rig_.run([] {
      BTM_InquiryRegisterForChanges(nullptr);
      BTM_ClearInqDb(nullptr);
    });
  }
  tBTM_RESULT start(tBTM_INQ_PARMS parms) {
    // The return value is only the immediate answer. BTM_CMD_STARTED can still be followed by a
    // failure, as when the filter command is refused later.
    const tBTM_RESULT r = on_stack([&] { return BTM_StartInquiry(&parms, on_result, on_done); });
    // Inquiry is sent only once the filter command has been answered. Without this wait a test
    // could look for kInquiry before it was sent.
    rig_.sync();
    return r;
  }
  // The result is a set of mode bits, with 0 meaning idle. Periodic and Simple Pairing inquiries
  // show their own bit beside the general one.
  uint8_t active() {
    return on_stack([] { return static_cast<uint8_t>(BTM_IsInquiryActive()); });
  }
};

TEST_F(InquiryTest, StartClearsTheFilterThenInquiresOnTheGiac) {
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  const auto filter = ctl_.sent_with(kSetEventFilter);
  ASSERT_EQ(filter.size(), 1u);
  EXPECT_EQ(filter[0].params, (Bytes{0x01, 0x00}));  // inquiry results, from every device
  const auto inquiry = ctl_.sent_with(kInquiry);
  ASSERT_EQ(inquiry.size(), 1u);
  // The first three bytes are the general access code 0x9E8B33, least significant first, then the
  // duration 4 and the response limit 0.
  EXPECT_EQ(inquiry[0].params, (Bytes{0x33, 0x8B, 0x9E, 0x04, 0x00}));
  EXPECT_EQ(active(), BTM_GENERAL_INQUIRY);
}

TEST_F(InquiryTest, LimitedInquiryWithAnAddressFilterSetsTheFilterAfterClearing) {
  tBTM_INQ_PARMS p = general();
  p.mode = BTM_LIMITED_INQUIRY;
  p.filter_cond_type = BTM_FILTER_COND_BD_ADDR;
  const BD_ADDR peer = {0x00, 0xAA, 0x00, 0x00, 0x00, 0x07};
  memcpy(p.filter_cond, peer, BD_ADDR_LEN);
  ASSERT_EQ(start(p), BTM_CMD_STARTED);
  const auto filter = ctl_.sent_with(kSetEventFilter);
  ASSERT_EQ(filter.size(), 2u);
  EXPECT_EQ(filter[0].params, (Bytes{0x01, 0x00}));
  // Type 0x01 is an inquiry result filter and 0x02 selects by address. The address follows in wire
  // order, so the 0x07 that ends `peer` comes first here.
  EXPECT_EQ(filter[1].params, (Bytes{0x01, 0x02, 0x07, 0x00, 0x00, 0x00, 0xAA, 0x00}));
  ASSERT_EQ(ctl_.sent_with(kInquiry).size(), 1u);
  EXPECT_EQ(ctl_.sent_with(kInquiry)[0].params, (Bytes{0x00, 0x8B, 0x9E, 0x04, 0x00}));
}

TEST_F(InquiryTest, EachDeviceIsReportedOnceAndTheCompletionCountsThem) {
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  // Four responses arrive in all, but the final count is 3, because the repeat of device 1 is
  // neither reported nor counted.
  rig_.event(rssi_result({{1, -60}, {2, -50}}));
  rig_.event(rssi_result({{1, -40}}));  // a repeat without report duplicates
  rig_.event(extended_result(3, -70, {0x03, 0x03, 0x0B, 0x11}));
  rig_.event(inquiry_complete());
  EXPECT_EQ(take_log(), (std::vector<std::string>{"result 01 rssi -60", "result 02 rssi -50", "result 03 rssi -70 eir",
                                                  "done 0 3"}));
  EXPECT_EQ(active(), 0);
  // The controller reports RSSI: this inquiry's devices come strongest first.
  std::vector<uint8_t> order;
  rig_.run([&] {
    for (tBTM_INQ_RESULTS *r = BTM_InqFirstResult(); r != nullptr; r = BTM_InqNextResult(r))
      order.push_back(r->remote_bd_addr[5]);
  });
  // Device 1 still ranks by its first -60, behind device 2 at -50. Had the unreported repeat's -40
  // replaced it, device 1 would come first.
  EXPECT_EQ(order, (std::vector<uint8_t>{2, 1, 3}));
  // The extended result's EIR gave its services.
  uint8_t has = 9;
  rig_.run([&] {
    const BD_ADDR a = {0x00, 0xAA, 0x00, 0x00, 0x00, 0x03};
    has = BTM_HasInquiryEirService(BTM_InqDbRead(a), 0x110B);
  });
  EXPECT_EQ(has, BTM_EIR_FOUND);
}

TEST_F(InquiryTest, FirstResultWalksOnlyTheLastInquiryWhileTheDatabaseKeepsOlderOnes) {
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  rig_.event(rssi_result({{1, -60}}));
  rig_.event(inquiry_complete());
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  rig_.event(rssi_result({{2, -60}}));
  rig_.event(inquiry_complete());
  uint16_t all = 0, last = 0;
  rig_.run([&] {
    all = BTM_ReadNumInqDbEntries();
    for (tBTM_INQ_RESULTS *r = BTM_InqFirstResult(); r != nullptr; r = BTM_InqNextResult(r)) ++last;
  });
  // Both devices stay stored, but the walk yields only device 2, because device 1 did not answer
  // the second inquiry.
  EXPECT_EQ(all, 2);
  EXPECT_EQ(last, 1);
}

// `name` becomes the suffix of the generated test's name, so it must be unique and made of letters
// and digits.
struct DupCase {
  const char *name;
  uint8_t report_dup;
  std::vector<Bytes> events;
  std::vector<std::string> expected;
};

class DuplicateTest : public InquiryTest, public ::testing::WithParamInterface<DupCase> {};

TEST_P(DuplicateTest, RepeatsInOneInquiry) {
  const DupCase &c = GetParam();
  ASSERT_EQ(start(general(0, c.report_dup)), BTM_CMD_STARTED);
  // No Inquiry Complete is injected, so the inquiry is still running when the log is read and no
  // "done" line belongs in `expected`.
  for (const Bytes &e : c.events) rig_.event(e);
  EXPECT_EQ(take_log(), c.expected);
}

// With repeats allowed, only a stronger one is reported: -70 then -50 gives two lines, -50 then
// -70 gives one. An extended result is reported again even at equal strength and with repeats off,
// since it carries EIR. 127 is the HCI value for an RSSI that is not available.
INSTANTIATE_TEST_SUITE_P(
    Repeats, DuplicateTest,
    ::testing::Values(DupCase{"WeakerRepeatReportedOnce", 1, {rssi_result({{1, -50}}), rssi_result({{1, -70}})},
                              {"result 01 rssi -50"}},
                      DupCase{"StrongerRepeatReportedAgain", 1, {rssi_result({{1, -70}}), rssi_result({{1, -50}})},
                              {"result 01 rssi -70", "result 01 rssi -50"}},
                      DupCase{"StrongerRepeatWithoutReportDuplicatesOnce", 0,
                              {rssi_result({{1, -70}}), rssi_result({{1, -50}})}, {"result 01 rssi -70"}},
                      DupCase{"RepeatedExtendedResultGivesItsEirAgain", 0,
                              {extended_result(1, -70, {}), extended_result(1, -70, {})},
                              {"result 01 rssi -70 eir", "result 01 rssi -70 eir"}},
                      DupCase{"StandardResultStoresRssi127", 0, {standard_result(1)}, {"result 01 rssi 127"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(InquiryTest, EachResponseOfAnEventIsJudgedOnItsOwn) {
  // Device 2 is known from an earlier inquiry.
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  rig_.event(rssi_result({{2, -60}}));
  rig_.event(qxtest::hci_event(0x01, {0x00}));
  take_log();
  // Device 1's stronger repeat comes first in the event; device 2 is new to
  // this inquiry all the same.
  ASSERT_EQ(start(general(0, 1)), BTM_CMD_STARTED);
  rig_.event(rssi_result({{1, -60}}));
  // Device 2's -60 is no stronger than what the first inquiry stored, so it is reported only
  // because it is new to this inquiry. A decision carried over from device 1, which was already
  // seen, would treat it as a repeat.
  rig_.event(rssi_result({{1, -50}, {2, -60}}));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"result 01 rssi -60", "result 01 rssi -50", "result 02 rssi -60"}));
}

// Busy-level updates seen by a registered link-event callback.
std::vector<uint8_t> g_busy_flags;
// The update fields are read only for an update event, and flags are kept in arrival order so that
// tests can check the last one or the whole sequence.
void busy_level_cb(const tBTM_LINK_EVENT *p_data) {
  if (p_data->event == BTM_BL_UPDATE_EVT) g_busy_flags.push_back(p_data->update.busy_level_flags);
}

TEST_F(InquiryTest, MaximumResponsesCancelsAfterTheLastAndIgnoresTheRest) {
  g_busy_flags.clear();
  rig_.run([] { BTM_RegBusyLevelNotif(busy_level_cb, nullptr, BTM_BL_UPDATE_MASK); });
  ASSERT_EQ(start(general(2)), BTM_CMD_STARTED);
  // The limit of 2 is reached in the middle of this event, so device 3 must be skipped although it
  // sits in the same packet.
  rig_.event(rssi_result({{1, -60}, {2, -60}, {3, -60}}));
  rig_.sync();  // the Inquiry Cancel's answer
  EXPECT_EQ(take_log(), (std::vector<std::string>{"result 01 rssi -60", "result 02 rssi -60", "done 0 2"}));
  EXPECT_EQ(ctl_.sent_with(kInquiryCancel).size(), 1u);
  // The busy level is told at once that the inquiry is over.
  rig_.run([] { BTM_RegBusyLevelNotif(nullptr, nullptr, 0); });
  // Stops the test here if nothing was recorded, since back() on an empty vector is undefined.
  ASSERT_FALSE(g_busy_flags.empty());
  EXPECT_EQ(g_busy_flags.back(), BTM_BL_INQUIRY_COMPLETE);
}

TEST_F(InquiryTest, MaximumAbove40IsTreatedAs40) {
  ASSERT_EQ(start(general(100)), BTM_CMD_STARTED);
  // Device 40 reaches the cap and triggers the single cancel. Device 41 then arrives too late to
  // be counted, so the completion says 40.
  for (uint8_t n = 1; n <= 41; ++n) rig_.event(rssi_result({{n, -60}}));
  rig_.sync();
  const auto log = take_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "done 0 40");
  EXPECT_EQ(ctl_.sent_with(kInquiryCancel).size(), 1u);
}

TEST_F(InquiryTest, The41stDeviceEvictsTheOldestEntry) {
  rig_.run([] { BTM_InquiryRegisterForChanges(on_change); });
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  for (uint8_t n = 1; n <= 40; ++n) {
    rig_.event(rssi_result({{n, -60}}));
    rig_.advance_main_list(1);  // later responses are younger
  }
  take_log();
  // The database is full with device 1 as its oldest entry. The log fixes the order: the eviction
  // is announced first ("change 01 0"), then the new device is reported, then its addition is
  // announced. 29 is 41 in hex.
  rig_.event(rssi_result({{41, -60}}));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"change 01 0", "result 29 rssi -60", "change 29 1"}));
  EXPECT_EQ(on_stack([] { return BTM_ReadNumInqDbEntries(); }), 40);
  rig_.run([] { BTM_InquiryRegisterForChanges(nullptr); });
}

TEST_F(InquiryTest, RefusedStartsLeaveNothingActive) {
  tBTM_INQ_PARMS bad_mode = general();
  bad_mode.mode = 3;
  EXPECT_EQ(start(bad_mode), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(active(), 0);
  tBTM_INQ_PARMS bad_filter = general();
  bad_filter.filter_cond_type = 3;
  EXPECT_EQ(start(bad_filter), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(active(), 0);
  // Both refusals come before anything is sent, so there is no controller state to undo.
  EXPECT_TRUE(ctl_.sent_with(kSetEventFilter).empty());
  // The next start is not refused as busy.
  EXPECT_EQ(start(general()), BTM_CMD_STARTED);
  // Busy here confirms that the start just before it is really running.
  EXPECT_EQ(start(general()), BTM_BUSY);
}

TEST_F(InquiryTest, FailedFilterEndsTheInquiryWithStatus10) {
  // Only the next filter command fails, with HCI status 0x12. The start has already returned
  // BTM_CMD_STARTED by then, so the failure can reach the caller only through the completion
  // callback.
  ctl_.fail(kSetEventFilter, 0x12, 1);
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  EXPECT_EQ(take_log(), (std::vector<std::string>{"done 10 0"}));
  EXPECT_EQ(active(), 0);
  EXPECT_TRUE(ctl_.sent_with(kInquiry).empty());
}

TEST_F(InquiryTest, CancelDuringTheFilterSwallowsItsLateCompletion) {
  ctl_.hold(kSetEventFilter, 1);
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  EXPECT_EQ(on_stack([] { return BTM_CancelInquiry(); }), BTM_SUCCESS);
  // The filter's answer now arrives for an inquiry that no longer exists. It must not trigger the
  // Inquiry command, which would leave the controller searching with nobody waiting for it.
  ctl_.release();
  rig_.sync();
  EXPECT_TRUE(ctl_.sent_with(kInquiry).empty());
  EXPECT_TRUE(take_log().empty());  // no completion callback after a cancel
  EXPECT_EQ(start(general()), BTM_CMD_STARTED);
  EXPECT_EQ(ctl_.sent_with(kInquiry).size(), 1u);
}

TEST_F(InquiryTest, TheCancelsLateCompletionLeavesTheNextInquiryRunning) {
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  ASSERT_EQ(ctl_.sent_with(kInquiry).size(), 1u);
  ctl_.hold(kInquiryCancel, 1);
  EXPECT_EQ(on_stack([] { return BTM_CancelInquiry(); }), BTM_SUCCESS);
  // A new inquiry starts before the Inquiry Cancel is answered.
  EXPECT_EQ(start(general()), BTM_CMD_STARTED);
  // The first inquiry's cancel is answered while the second is active. If that answer were taken
  // as the end of the running inquiry, the result injected below would be ignored. The only "done"
  // line comes from the real Inquiry Complete.
  ctl_.release();
  rig_.sync();
  EXPECT_EQ(active(), BTM_GENERAL_INQUIRY) << "the old cancel ended the new inquiry";
  EXPECT_EQ(ctl_.sent_with(kInquiry).size(), 2u);
  rig_.event(rssi_result({{4, -50}}));
  rig_.event(inquiry_complete());
  EXPECT_EQ(take_log(), (std::vector<std::string>{"result 04 rssi -50", "done 0 1"}));
}

TEST_F(InquiryTest, ResultsOutsideAnInquiryAreIgnored) {
  rig_.event(rssi_result({{1, -60}}));
  EXPECT_TRUE(take_log().empty());
  EXPECT_EQ(on_stack([] { return BTM_ReadNumInqDbEntries(); }), 0);
}

TEST_F(InquiryTest, ResultClaiming255ResponsesInA15ByteEventIsDropped) {
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  Bytes e = rssi_result({{1, -60}});
  // Byte 2 is the response count, after the event code and length. 255 responses would need 255 *
  // 14 = 3570 bytes where 14 are present. The whole event is dropped, including the one response
  // that is complete.
  e[2] = 255;
  rig_.event(e);
  EXPECT_TRUE(take_log().empty());
}

TEST_F(InquiryTest, InquiryTxPowerIsBoundedAndReadOnce) {
  // The accepted range starts at -70 and ends at 20, so -71 and 21 are the nearest values outside
  // it.
  EXPECT_EQ(on_stack([] { return BTM_WriteInquiryTxPower(-71); }), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(on_stack([] { return BTM_WriteInquiryTxPower(21); }), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(on_stack([] { return BTM_WriteInquiryTxPower(-70); }), BTM_SUCCESS);
  // Holding the answer keeps the first read outstanding. Otherwise it could complete before the
  // second call, which would then not be busy.
  ctl_.hold(0x0C58, 1);
  EXPECT_EQ(on_stack([] { return BTM_ReadInquiryRspTxPower(on_done); }), BTM_CMD_STARTED);
  EXPECT_EQ(on_stack([] { return BTM_ReadInquiryRspTxPower(on_done); }), BTM_BUSY);
  ctl_.release();
}

TEST_F(InquiryTest, PeriodicInquiryChecksItsDelaysAndIsCancelledByExit) {
  tBTM_INQ_PARMS p = general();
  // The maximum delay comes before the minimum, in the API as in the command. The rule checked is
  // maximum > minimum > duration, so with a duration of 4 the pair (10, 6) passes.
  const auto periodic = [&](uint16_t max_delay, uint16_t min_delay) {
    return on_stack([&] { return BTM_SetPeriodicInquiryMode(&p, max_delay, min_delay, on_result); });
  };
  EXPECT_EQ(periodic(10, 4), BTM_ILLEGAL_VALUE);  // minimum not above the duration
  EXPECT_EQ(periodic(6, 6), BTM_ILLEGAL_VALUE);   // maximum not above the minimum
  EXPECT_EQ(active(), 0);
  ASSERT_EQ(periodic(10, 6), BTM_CMD_STARTED);
  rig_.sync();
  const auto sent = ctl_.sent_with(0x0403);
  ASSERT_EQ(sent.size(), 1u);
  // max(2) min(2) lap(3) duration(1) responses(1)
  EXPECT_EQ(sent[0].params, (Bytes{0x0A, 0x00, 0x06, 0x00, 0x33, 0x8B, 0x9E, 0x04, 0x00}));
  EXPECT_EQ(active(), BTM_PERIODIC_INQUIRY_ACTIVE | BTM_GENERAL_INQUIRY);
  // A single inquiry's cancel leaves a periodic one alone.
  EXPECT_EQ(on_stack([] { return BTM_CancelInquiry(); }), BTM_SUCCESS);
  EXPECT_NE(active(), 0);
  EXPECT_EQ(on_stack([] { return BTM_CancelPeriodicInquiry(); }), BTM_SUCCESS);
  rig_.sync();
  EXPECT_EQ(ctl_.sent_with(0x0404).size(), 1u);
  EXPECT_EQ(active(), 0);
}

// A periodic inquiry the controller refuses ends: a later inquiry starts,
// and the busy level reports the inquiry's end.
struct PeriodicRefusalCase {
  const char *name;
  // Periodic Inquiry Mode is normally answered by a Command Complete, so a refusal in a Command
  // Status reaches the stack by a different path. Both must end the inquiry.
  bool in_status;  // refused in a Command Status (else a failed Command Complete)
  uint8_t status;
};

class PeriodicRefusalTest : public InquiryTest, public ::testing::WithParamInterface<PeriodicRefusalCase> {};

TEST_P(PeriodicRefusalTest, RefusedPeriodicInquiryEnds) {
  const PeriodicRefusalCase &c = GetParam();
  if (c.in_status)
    ctl_.fail_status(0x0403, c.status, 1);
  else
    ctl_.fail(0x0403, c.status, 1);
  rig_.run([] {
    g_busy_flags.clear();
    BTM_RegBusyLevelNotif(busy_level_cb, nullptr, BTM_BL_UPDATE_MASK);
  });
  tBTM_INQ_PARMS p = general();
  ASSERT_EQ(on_stack([&] { return BTM_SetPeriodicInquiryMode(&p, 10, 6, on_result); }), BTM_CMD_STARTED);
  rig_.sync();
  ASSERT_EQ(ctl_.sent_with(0x0403).size(), 1u);
  EXPECT_EQ(active(), 0);
  std::vector<uint8_t> flags;
  // The copy is made on the stack task, where the callback appends. Unregistering in the same turn
  // keeps the later start's updates out of the comparison.
  rig_.run([&] {
    flags = g_busy_flags;
    BTM_RegBusyLevelNotif(nullptr, nullptr, 0);
  });
  // Exactly one start and one end: a missing end would leave listeners believing that an inquiry
  // still runs, and the refusal must not report it twice.
  EXPECT_EQ(flags, (std::vector<uint8_t>{BTM_BL_INQUIRY_STARTED, BTM_BL_INQUIRY_COMPLETE}));
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  EXPECT_EQ(ctl_.sent_with(kInquiry).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Refusals, PeriodicRefusalTest,
                         ::testing::Values(PeriodicRefusalCase{"UnknownCommandInAStatus", true, 0x01},
                                           PeriodicRefusalCase{"DisallowedInAStatus", true, 0x0C},
                                           PeriodicRefusalCase{"FailedCompletion", false, 0x12}),
                         [](const auto &info) { return std::string(info.param.name); });

void on_name(void *p) {
  note("name " + std::to_string(static_cast<const tBTM_REMOTE_DEV_NAME *>(p)->status));
}

TEST_F(InquiryTest, DeviceResetEndsTheInquiryTheNameRequestAndTheDatabase) {
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  rig_.event(rssi_result({{1, -60}}));
  const BD_ADDR peer = {0x00, 0xAA, 0x00, 0x00, 0x00, 0x02};
  ASSERT_EQ(on_stack([&] { return BTM_ReadRemoteDeviceName(peer, on_name, 0); }), BTM_CMD_STARTED);
  take_log();
  rig_.run([] { BTM_DeviceReset(nullptr, 0); });
  rig_.sync();
  // The reset ends both operations through their callbacks, inquiry first. The completion carries
  // a count of 0 although device 1 had been reported, and the name request ends with status 12 in
  // decimal.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"done 0 0", "name 12"}));
  EXPECT_EQ(on_stack([] { return BTM_ReadNumInqDbEntries(); }), 0);
  EXPECT_EQ(active(), 0);
}

TEST_F(InquiryTest, DeviceResetDuringAnInquiryEndsItsBusyLevel) {
  g_busy_flags.clear();
  rig_.run([] { BTM_RegBusyLevelNotif(busy_level_cb, nullptr, BTM_BL_UPDATE_MASK); });
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  rig_.run([] { BTM_DeviceReset(nullptr, 0); });
  rig_.sync();
  rig_.run([] { BTM_RegBusyLevelNotif(nullptr, nullptr, 0); });
  ASSERT_FALSE(g_busy_flags.empty());
  EXPECT_EQ(g_busy_flags.back(), BTM_BL_INQUIRY_COMPLETE);
}

TEST_F(InquiryTest, StopOnSimplePairingDoesNothingSinceNothingAsksForIt) {
  ASSERT_EQ(start(general()), BTM_CMD_STARTED);
  // The mode was started without the Simple Pairing bit and no cancel follows, so the later result
  // and completion are handled as in an undisturbed inquiry.
  rig_.run([] { btm_inq_stop_on_ssp(); });
  rig_.sync();
  EXPECT_TRUE(ctl_.sent_with(kInquiryCancel).empty());
  EXPECT_EQ(active(), BTM_GENERAL_INQUIRY);
  rig_.event(rssi_result({{1, -60}}));
  rig_.event(inquiry_complete());
  EXPECT_EQ(take_log(), (std::vector<std::string>{"result 01 rssi -60", "done 0 1"}));
}

// A start whose mode carries the Simple Pairing bit ends once its filter is
// in place, unless the bit is cleared first.
struct SspCase {
  // `inquiries` is the number of Inquiry commands expected once the filter has been answered, and
  // `log` is what the callbacks have said by then.
  const char *name;
  bool clear;
  size_t inquiries;
  std::vector<std::string> log;
};
class SspBitTest : public InquiryTest, public ::testing::WithParamInterface<SspCase> {};

TEST_P(SspBitTest, ClearingTheBitLetsTheInquiryStart) {
  const SspCase &c = GetParam();
  // Keeps the start waiting between its filter and its Inquiry command, the only window in which
  // clearing the bit can still change the outcome.
  ctl_.hold(kSetEventFilter, 1);
  tBTM_INQ_PARMS p = general();
  p.mode = BTM_GENERAL_INQUIRY | BTM_SSP_INQUIRY_ACTIVE;
  ASSERT_EQ(start(p), BTM_CMD_STARTED);
  EXPECT_EQ(active(), BTM_GENERAL_INQUIRY | BTM_SSP_INQUIRY_ACTIVE);
  if (c.clear) {
    rig_.run([] { btm_inq_clear_ssp(); });
    EXPECT_EQ(active(), BTM_GENERAL_INQUIRY);
  }
  // The filter's answer makes the stack look at the mode. With the bit cleared one Inquiry goes
  // out and nothing is logged yet. With it kept none is sent and the caller gets "done 10 0", the
  // same line as for a failed filter.
  ctl_.release();
  rig_.sync();
  EXPECT_EQ(ctl_.sent_with(kInquiry).size(), c.inquiries);
  EXPECT_EQ(take_log(), c.log);
}

INSTANTIATE_TEST_SUITE_P(Values, SspBitTest,
                         ::testing::Values(SspCase{"Cleared", true, 1, {}},
                                           SspCase{"Kept", false, 0, {"done 10 0"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Built on BtmTest rather than ReadyDeviceTest, so the device is not brought up first. The start()
// and active() helpers belong to InquiryTest, so the test makes those calls directly.
class NotUpTest : public BtmTest {};

TEST_F(NotUpTest, StartBeforeTheDeviceIsUpIsRefused) {
  rig_.run([] { btm_init(); });  // waiting for the bring-up's Reset
  tBTM_INQ_PARMS p = general();
  // The two calls refuse with different codes in the same state: a start gives BTM_WRONG_MODE,
  // while setting discoverability gives BTM_DEV_RESET.
  EXPECT_EQ(on_stack([&] { return BTM_StartInquiry(&p, on_result, on_done); }), BTM_WRONG_MODE);
  EXPECT_EQ(on_stack([] { return static_cast<uint8_t>(BTM_IsInquiryActive()); }), 0);
  EXPECT_EQ(on_stack([] { return BTM_SetDiscoverability(2, 0, 0); }), BTM_DEV_RESET);
}

}  // namespace
}  // namespace btmtest
