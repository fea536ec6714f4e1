// Scan modes, remote names and EIR data: the scan commands each setting
// sends, the single outstanding name request with its timer and failures,
// and the EIR parser on well-formed and hostile data (under ASan).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_test_controller.h"
#include "hcimsgs.h"

namespace btmtest {
namespace {

// Drives the stack's scan, name request and EIR calls and checks both their return codes and the
// exact bytes that reach a test controller. Calls go through on_stack or rig_.run, the controller
// double records each command by opcode, and the tests compare the recorded parameters. Controller
// replies are injected with rig_.event or provoked with fail_status, and timeouts are reached with
// advance. Name results come back through on_name into g_names, which outlives a single test and
// so has to be emptied between tests. The EIR parsing tests at the end need no controller and call
// the parser directly on local blocks.
constexpr uint16_t kWriteIacLap = 0x0C3A;
constexpr uint16_t kWriteInqScanActivity = 0x0C1E;
constexpr uint16_t kWriteScanEnable = 0x0C1A;
constexpr uint16_t kRemoteNameRequest = 0x0419;

std::mutex g_mu;
std::vector<tBTM_REMOTE_DEV_NAME> g_names;
// The result is copied by value under the lock, so the stored entry does not depend on the stack's
// object after the callback returns.
void on_name(void *p) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_names.push_back(*static_cast<tBTM_REMOTE_DEV_NAME *>(p));
}
// Swapping hands over the collected results and leaves the list empty, so a later call returns
// just what arrived since this one.
std::vector<tBTM_REMOTE_DEV_NAME> take_names() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<tBTM_REMOTE_DEV_NAME> out;
  out.swap(g_names);
  return out;
}

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};

class ScanTest : public ReadyDeviceTest {
 protected:
  void SetUp() override {
    ReadyDeviceTest::SetUp();
    // g_names is global to the process; without this a result left by an earlier test would be
    // counted in this one.
    take_names();
  }
  tBTM_RESULT discoverable(uint16_t mode, uint16_t window, uint16_t interval) {
    const tBTM_RESULT r = on_stack([&] { return BTM_SetDiscoverability(mode, window, interval); });
    // The sync comes before the return so that callers can inspect the recorded commands straight
    // away.
    rig_.sync();
    return r;
  }
  uint8_t class_byte1() {
    // Byte 1 holds bits 8 to 15 of the class of device. The limited discoverable bit is bit 13,
    // hence the mask 0x20 in the checks.
    return on_stack([] { return BTM_ReadDeviceClass()[1]; });
  }
};

TEST_F(ScanTest, LimitedDiscoverableSendsBothLapsActivityScanEnableAndTheClassBit) {
  ASSERT_EQ(discoverable(BTM_LIMITED_DISCOVERABLE, 0, 0), BTM_SUCCESS);
  const auto laps = ctl_.sent_with(kWriteIacLap);
  ASSERT_EQ(laps.size(), 1u);
  // A count of two, then each LAP with its low byte first: 0x9E8B00 is the limited code and
  // 0x9E8B33 the general one.
  EXPECT_EQ(laps[0].params, (Bytes{0x02, 0x00, 0x8B, 0x9E, 0x33, 0x8B, 0x9E}));
  // The controller's default interval 0x1000 differs from 0x800: written.
  const auto act = ctl_.sent_with(kWriteInqScanActivity);
  ASSERT_EQ(act.size(), 1u);
  // Passing 0 for window and interval selects the defaults: interval 0x0800 goes out first, then
  // window 0x0012, both low byte first.
  EXPECT_EQ(act[0].params, (Bytes{0x00, 0x08, 0x12, 0x00}));
  ASSERT_EQ(ctl_.sent_with(kWriteScanEnable).size(), 1u);
  // 0x01 is inquiry scan alone, because connectability has not been switched on yet.
  EXPECT_EQ(ctl_.sent_with(kWriteScanEnable)[0].params, (Bytes{0x01}));
  EXPECT_NE(class_byte1() & 0x20, 0);

  // The same again: the activity is not written twice.
  ctl_.clear_sent();
  ASSERT_EQ(discoverable(BTM_LIMITED_DISCOVERABLE, 0, 0), BTM_SUCCESS);
  EXPECT_TRUE(ctl_.sent_with(kWriteInqScanActivity).empty());

  // Connectable, then not discoverable: page scan kept, no LAP, bit cleared.
  ASSERT_EQ(on_stack([] { return BTM_SetConnectability(BTM_CONNECTABLE, 0, 0); }), BTM_SUCCESS);
  // Dropping the record here keeps the scan enable sent for connectability out of the count below.
  ctl_.clear_sent();
  ASSERT_EQ(discoverable(BTM_NON_DISCOVERABLE, 0, 0), BTM_SUCCESS);
  EXPECT_TRUE(ctl_.sent_with(kWriteIacLap).empty());
  ASSERT_EQ(ctl_.sent_with(kWriteScanEnable).size(), 1u);
  // 0x02 is page scan alone: the inquiry scan bit goes away and the connectable setting survives.
  EXPECT_EQ(ctl_.sent_with(kWriteScanEnable)[0].params, (Bytes{0x02}));
  EXPECT_EQ(class_byte1() & 0x20, 0);
  uint16_t window = 0, interval = 0;
  EXPECT_EQ(on_stack([&] { return BTM_ReadDiscoverability(&window, &interval); }), BTM_NON_DISCOVERABLE);
  // The read still reports the parameters while discoverability is off, with the same values that
  // the zeros stood for above.
  EXPECT_EQ(window, 0x12);
  EXPECT_EQ(interval, 0x800);
}

TEST_F(ScanTest, GeneralDiscoverableWhileConnectableSendsTheGiacAndBothScans) {
  ASSERT_EQ(on_stack([] { return BTM_SetConnectability(BTM_CONNECTABLE, 0, 0); }), BTM_SUCCESS);
  ctl_.clear_sent();
  ASSERT_EQ(discoverable(BTM_GENERAL_DISCOVERABLE, 0, 0), BTM_SUCCESS);
  EXPECT_EQ(ctl_.sent_with(kWriteIacLap)[0].params, (Bytes{0x01, 0x33, 0x8B, 0x9E}));
  // 0x03 combines inquiry scan (0x01) with the page scan (0x02) that was already on. A value of
  // 0x01 here would mean that becoming discoverable had made the device unconnectable.
  EXPECT_EQ(ctl_.sent_with(kWriteScanEnable)[0].params, (Bytes{0x03}));
  EXPECT_EQ(class_byte1() & 0x20, 0);
}

struct BadScan {
  const char *name;
  uint16_t mode, window, interval;
};

class BadScanTest : public ScanTest, public ::testing::WithParamInterface<BadScan> {};

TEST_P(BadScanTest, IsRefusedWithNothingSent) {
  const BadScan &c = GetParam();
  EXPECT_EQ(discoverable(c.mode, c.window, c.interval), BTM_ILLEGAL_VALUE);
  EXPECT_TRUE(ctl_.sent().empty());
}

// The first three cases each miss a limit by one: interval 0x11 under window 0x12, window 0x10
// under the minimum 0x11, interval 0x1001 over the maximum 0x1000. The last one passes zeros,
// which are accepted with a valid mode, so that the mode 3 is the sole reason for the refusal.
INSTANTIATE_TEST_SUITE_P(Values, BadScanTest,
                         ::testing::Values(BadScan{"IntervalBelowWindow", 2, 0x12, 0x11},
                                           BadScan{"WindowBelow0x11", 2, 0x10, 0x800},
                                           BadScan{"IntervalAbove0x1000", 1, 0x12, 0x1001},
                                           BadScan{"ModeAbove2", 3, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScanTest, ScanTypesAndInquiryModeNeedTheControllersFeatures) {
  // The emulated controller has neither interlaced scan, but extended
  // inquiry response.
  EXPECT_EQ(on_stack([] { return BTM_SetInquiryScanType(1); }), BTM_MODE_UNSUPPORTED);
  // The two refusals differ: type 1 is a valid value the controller lacks support for, while type
  // 2 is no valid scan type at all.
  EXPECT_EQ(on_stack([] { return BTM_SetPageScanType(2); }), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(on_stack([] { return BTM_SetPageScanType(0); }), BTM_SUCCESS);
  EXPECT_EQ(on_stack([] { return BTM_SetInquiryMode(3); }), BTM_ILLEGAL_VALUE);
  EXPECT_EQ(on_stack([] { return BTM_SetInquiryMode(2); }), BTM_SUCCESS);
  rig_.sync();
  // One command for two calls: mode 3 was refused without sending anything, and mode 2 went out.
  ASSERT_EQ(ctl_.sent_with(0x0C45).size(), 1u);
  EXPECT_EQ(ctl_.sent_with(0x0C45)[0].params, (Bytes{0x02}));
}

// event 0x07: status bd_addr(6) name(248)
Bytes name_complete(uint8_t status, const BD_ADDR bda, const std::string &name) {
  Bytes p = {status};
  // BD_ADDR keeps the most significant byte first and HCI sends the least significant first, so
  // kPeer goes out as 42 00 01 01 AA 00.
  for (int i = BD_ADDR_LEN - 1; i >= 0; --i) p.push_back(bda[i]);
  Bytes field(248, 0);
  // At most 248 bytes are copied and the rest of the field stays zero. A name of exactly 248 bytes
  // fills the field and leaves no terminator in the event.
  memcpy(field.data(), name.data(), name.size() < 248 ? name.size() : 248);
  p.insert(p.end(), field.begin(), field.end());
  return qxtest::hci_event(0x07, p);
}

TEST_F(ScanTest, NameRequestDeliversTheWhole248ByteName) {
  ASSERT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_CMD_STARTED);
  EXPECT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_BUSY);
  rig_.sync();
  const auto sent = ctl_.sent_with(kRemoteNameRequest);
  ASSERT_EQ(sent.size(), 1u);
  // No inquiry data: R2, mode 0, offset 0.
  EXPECT_EQ(sent[0].params, (Bytes{0x42, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x02, 0x00, 0x00, 0x00}));
  // The longest name possible, so the event carries no zero byte after it.
  const std::string name(248, 'N');
  rig_.event(name_complete(0x00, kPeer, name));
  const auto names = take_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].status, BTM_SUCCESS);
  EXPECT_EQ(names[0].length, 248);
  // The string is built up to the first zero byte, so equality also requires the stack to have put
  // a terminator behind the 248 characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(names[0].remote_bd_name)), name);
  EXPECT_EQ(memcmp(names[0].bd_addr, kPeer, BD_ADDR_LEN), 0);
  // Over: the next request may go.
  EXPECT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_CMD_STARTED);
}

TEST_F(ScanTest, NameOfAnotherDeviceIsNotTheOutstandingOnes) {
  ASSERT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_CMD_STARTED);
  // Differs from kPeer in the fourth byte alone, so a comparison of just part of the address could
  // let it through.
  const BD_ADDR other = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  rig_.event(name_complete(0x00, other, "Other"));
  EXPECT_TRUE(take_names().empty());
}

TEST_F(ScanTest, UnansweredNameRequestFailsWithStatus9After40Seconds) {
  ASSERT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_CMD_STARTED);
  // Stepping 39 seconds and then 1 pins the limit from both sides: silence before it, one failure
  // on reaching it.
  advance(39);
  EXPECT_TRUE(take_names().empty());
  advance(1);
  const auto names = take_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].status, BTM_BAD_VALUE_RET);
  EXPECT_EQ(names[0].length, 0);
}

TEST_F(ScanTest, FailedNameCommandStatusReportsStatus9AtOnce) {
  // The call below still returns BTM_CMD_STARTED, because the failing command status comes after
  // the command has gone out. The caller learns of it through the callback, without any advance of
  // the clock.
  ctl_.fail_status(kRemoteNameRequest, 0x02, 1);
  ASSERT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_CMD_STARTED);
  rig_.sync();
  const auto names = take_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].status, BTM_BAD_VALUE_RET);
}

TEST_F(ScanTest, NameRequestThatCannotBeSentReturns3AndFailsWithStatus9After40Seconds) {
  tBTM_RESULT r = 0;
  // Taking the buffers, making the request and giving them back happen in one run, so the request
  // is made while the pools are still exhausted.
  rig_.run([&] {
    // Every buffer taken: the command cannot be built.
    std::vector<void *> held;
    // The bound ends the loop even if the pool should keep handing out buffers; normally the null
    // return ends it.
    for (int i = 0; i < 100000; ++i) {
      void *b = GKI_getbuf(16);
      if (b == nullptr) break;
      held.push_back(b);
    }
    r = BTM_ReadRemoteDeviceName(kPeer, on_name, 0);
    // The buffers go back before the run ends, since the later request in this test needs one for
    // its command.
    for (void *b : held) GKI_freebuf(b);
  });
  EXPECT_EQ(r, BTM_NO_RESOURCES);
  EXPECT_TRUE(ctl_.sent_with(kRemoteNameRequest).empty());
  // Despite the BTM_NO_RESOURCES return the request counts as outstanding, and its timer is what
  // ends it. A caller therefore gets both the error code and, 40 seconds later, a callback.
  advance(39);
  EXPECT_TRUE(take_names().empty());
  advance(1);
  const auto names = take_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].status, BTM_BAD_VALUE_RET);
  EXPECT_EQ(memcmp(names[0].bd_addr, kPeer, BD_ADDR_LEN), 0);
  // Over: the next request may go.
  EXPECT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_CMD_STARTED);
}

// Without inquiry data the stored offset of the device record is used and
// stepped 0 -> 0x8000 -> 0xC000 -> 0; another stored value stays.
struct OffsetCase {
  const char *name;
  uint16_t stored;
  std::vector<uint16_t> sent;  // offsets of successive requests
};
class NameClockOffsetTest : public ScanTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(NameClockOffsetTest, RequestsWithoutInquiryDataRotateTheStoredOffset) {
  const OffsetCase &c = GetParam();
  rig_.run([&] {
    const uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
    ASSERT_TRUE(BTM_SecAddDevice(kPeer, nullptr, nullptr, nullptr, trusted, nullptr, 0, 0));
    // Written straight into the device record, which has to exist first; that is why the device is
    // added above.
    btm_find_dev(kPeer)->clock_offset = c.stored;
  });
  for (size_t i = 0; i < c.sent.size(); ++i) {
    ASSERT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_CMD_STARTED);
    // Each request has to be completed before the next, or the next call would return BTM_BUSY.
    // The step between offsets thus shows from one recorded command to the next.
    rig_.event(name_complete(0x00, kPeer, "Peer"));
  }
  const auto sent = ctl_.sent_with(kRemoteNameRequest);
  ASSERT_EQ(sent.size(), c.sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    // bd_addr(6) rep_mode(1) mode(1) offset(2): R2, mode 0.
    ASSERT_EQ(sent[i].params.size(), 10u);
    EXPECT_EQ(sent[i].params[6], 0x02);
    EXPECT_EQ(sent[i].params[7], 0x00);
    // The offset is sent low byte first: bytes 0x00 0x80 read back as 0x8000.
    EXPECT_EQ(sent[i].params[8] | (sent[i].params[9] << 8), c.sent[i]) << "request " << i;
  }
}

// FromZero sends four requests so that the wrap from 0xC000 back to 0 is seen. From8000 enters the
// cycle in the middle, and 0x8123, which is not one of the three steps, is repeated unchanged.
INSTANTIATE_TEST_SUITE_P(Values, NameClockOffsetTest,
                         ::testing::Values(OffsetCase{"FromZero", 0x0000, {0x0000, 0x8000, 0xC000, 0x0000}},
                                           OffsetCase{"From8000", 0x8000, {0x8000, 0xC000, 0x0000}},
                                           OffsetCase{"OtherValueStays", 0x8123, {0x8123, 0x8123}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScanTest, NameRequestWithInquiryDataLeavesTheStoredOffsetAlone) {
  rig_.run([&] {
    const uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
    ASSERT_TRUE(BTM_SecAddDevice(kPeer, nullptr, nullptr, nullptr, trusted, nullptr, 0, 0));
  });
  // Inquiry data given: its modes and its offset with bit 15 set go out,
  // while the record's offset still steps.
  tBTM_INQ_RESULTS cur = {};
  cur.page_scan_rep_mode = 0x01;
  cur.page_scan_mode = 0x00;
  // Sent as 0x1234 | 0x8000 = 0x9234, which appears as 0x34 0x92 in the first command. Bit 15
  // marks the offset as valid.
  cur.clock_offset = 0x1234;
  ASSERT_EQ(on_stack([&] { return btm_initiate_rem_name(kPeer, &cur, BTM_RMT_NAME_EXT, 40, on_name); }),
            BTM_CMD_STARTED);
  rig_.event(name_complete(0x00, kPeer, "Peer"));
  ASSERT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_CMD_STARTED);
  const auto sent = ctl_.sent_with(kRemoteNameRequest);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params, (Bytes{0x42, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x01, 0x00, 0x34, 0x92}));
  // Without inquiry data the repetition mode falls back to 0x02. The offset is 0x8000 and not 0,
  // so the first request moved the record's offset on although it did not send it.
  EXPECT_EQ(sent[1].params, (Bytes{0x42, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x02, 0x00, 0x00, 0x80}));
}

TEST_F(ScanTest, CancelNeedsAnOutstandingRequest) {
  EXPECT_EQ(on_stack([] { return BTM_CancelRemoteDeviceName(); }), BTM_WRONG_MODE);
  ASSERT_EQ(on_stack([] { return BTM_ReadRemoteDeviceName(kPeer, on_name, 0); }), BTM_CMD_STARTED);
  EXPECT_EQ(on_stack([] { return BTM_CancelRemoteDeviceName(); }), BTM_CMD_STARTED);
  rig_.sync();
  // Exactly one cancel command: the first call, made with nothing outstanding, was refused before
  // anything was sent.
  EXPECT_EQ(ctl_.sent_with(0x041A).size(), 1u);
}

// ---- Writing the local EIR ----

uint32_t free_buffers() {
  // Summing over the pools makes the count independent of which pool a buffer was taken from.
  uint32_t n = 0;
  for (uint8_t pool = 0; pool < GKI_NUM_TOTAL_BUF_POOLS; ++pool) n += GKI_poolfreecount(pool);
  return n;
}

// The controller's EIR feature (page 0 byte 6 bit 0) decides whether the
// data goes out (FEC required) or the buffer is freed with result 4.
struct WriteEirCase {
  const char *name;
  bool feature;
  tBTM_RESULT result;
  size_t written;
};
// Built on BtmTest and not on ReadyDeviceTest because the feature bit has to be set in the profile
// before bring_up, when the stack learns the controller's features.
class WriteEirTest : public BtmTest, public ::testing::WithParamInterface<WriteEirCase> {
 protected:
  void SetUp() override {
    BtmTest::SetUp();
    ControllerProfile &p = ctl_.profile();
    // Changes bit 0 alone, so the other features in the byte stay as the emulated profile has
    // them.
    p.pages[0][6] = static_cast<uint8_t>(GetParam().feature ? (p.pages[0][6] | 0x01) : (p.pages[0][6] & ~0x01));
    ctl_.bring_up();
    ASSERT_TRUE(device_up());
    ctl_.clear_sent();
  }
  TestController ctl_{rig_, emulated_controller_profile()};
};

TEST_P(WriteEirTest, SendsTheDataWithFecOrFreesTheBuffer) {
  const WriteEirCase &c = GetParam();
  uint32_t before = 0, after = 0;
  tBTM_RESULT r = 0;
  rig_.run([&] {
    before = free_buffers();
    auto *buf = static_cast<BT_HDR *>(GKI_getbuf(HCIC_EIR_BUF_SIZE));
    ASSERT_NE(buf, nullptr);
    // Clears the whole EIR area, so the bytes after the ten copied below are zero and end the
    // data.
    memset(buf->data, 0, HCIC_EIR_DATA_OFFSET + BTM_EIR_DATA_LEN);
    // Two records, each led by a length that counts the type byte: 5 = type 0x09 plus "QXBT", and
    // 3 = type 0x03 plus the UUID 0x110B, low byte first.
    const uint8_t eir[] = {0x05, 0x09, 'Q', 'X', 'B', 'T', 0x03, 0x03, 0x0B, 0x11};
    memcpy(buf->data + HCIC_EIR_DATA_OFFSET, eir, sizeof(eir));
    // The buffer belongs to the callee from here on, whatever the result, so the test must not
    // free it.
    r = BTM_WriteEIR(buf);
  });
  // With the feature present the buffer is released after the command has been sent, so the pools
  // are counted again after the sync.
  rig_.sync();
  rig_.run([&] { after = free_buffers(); });
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(after, before);  // sent and freed by the transport, or freed at once
  const auto sent = ctl_.sent_with(0x0C52);
  ASSERT_EQ(sent.size(), c.written);
  if (c.written != 0) {
    ASSERT_EQ(sent[0].params.size(), 1u + BTM_EIR_DATA_LEN);
    EXPECT_EQ(sent[0].params[0], 0x01);  // FEC required
    EXPECT_EQ(Bytes(sent[0].params.begin() + 1, sent[0].params.begin() + 11),
              (Bytes{0x05, 0x09, 'Q', 'X', 'B', 'T', 0x03, 0x03, 0x0B, 0x11}));
    // The first byte behind the ten EIR bytes: a zero length, which ends the data.
    EXPECT_EQ(sent[0].params[11], 0x00);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, WriteEirTest,
                         ::testing::Values(WriteEirCase{"WithFeature", true, BTM_SUCCESS, 1},
                                           WriteEirCase{"WithoutFeature", false, BTM_MODE_UNSUPPORTED, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- EIR parsing ----

struct EirCase {
  const char *name;
  Bytes eir;  // padded with zeros to 240 bytes
  std::vector<uint16_t> services;
  uint8_t complete;
};

class EirParseTest : public ::testing::TestWithParam<EirCase> {};

// The EIR lives in a 240-byte heap block, so any read past it shows up under
// the address sanitizer.
TEST_P(EirParseTest, ServiceMaskFromTheUuidLists) {
  const EirCase &c = GetParam();
  std::vector<uint8_t> eir(c.eir);
  // Pads short cases with zeros and cuts longer ones to 240 bytes, which LengthByteAtOffset239
  // relies on.
  eir.resize(BTM_EIR_DATA_LEN, 0);
  // A vector may own spare capacity past its size; this block ends exactly at byte 240.
  auto block = std::make_unique<uint8_t[]>(BTM_EIR_DATA_LEN);
  memcpy(block.get(), eir.data(), BTM_EIR_DATA_LEN);
  tBTM_INQ_RESULTS r = {};
  btm_set_eir_uuid(block.get(), &r);
  // The expected mask is built with BTM_AddEirService, so the cases name UUIDs and need not know
  // which bit stands for which service. A UUID outside the table adds no bit.
  uint32_t expected[BTM_EIR_SERVICE_ARRAY_SIZE] = {};
  for (uint16_t u : c.services) BTM_AddEirService(expected, u);
  EXPECT_EQ(r.eir_uuid[0], expected[0]);
  EXPECT_EQ(r.eir_uuid[1], expected[1]);
  EXPECT_EQ(r.eir_complete_list, c.complete);
}

// Builds filler records that end exactly at `at`, then appends the two bytes under test. For at =
// 239 the fillers have lengths 200 and 37: 201 + 38 = 239. The length byte then sits in the last
// byte, and the type at 240 is cut off by the caller's resize. For at = 236 the padding supplies
// two zero bytes, so the record covers 236 to 239.
Bytes with_tail_record(size_t at, uint8_t len, uint8_t type) {
  Bytes e(at, 0);
  // Filler records of 0xFF-type padding up to `at`.
  for (size_t pos = 0; pos < at;) {
    const size_t room = at - pos;
    const uint8_t l = static_cast<uint8_t>(room - 1 > 200 ? 200 : room - 1);
    e[pos] = l;
    e[pos + 1] = 0xFF;
    pos += 1 + l;
  }
  e.push_back(len);
  e.push_back(type);
  return e;
}

// The expected flag is 1 just for the cases with a 16-bit list of type 0x03 inside the data, even
// where its UUID has no bit in the table. In the 32-bit case 0x0000110E counts and 0x0001110E does
// not. The two 128-bit cases differ in their first byte, 0xFB against 0xFA, which decides whether
// the UUID is built on the Bluetooth base. A length of 255 would need 256 bytes, more than the 240
// there are, so that record is dropped.
INSTANTIATE_TEST_SUITE_P(
    Records, EirParseTest,
    ::testing::Values(
        EirCase{"Complete16BitList", {0x05, 0x03, 0x0B, 0x11, 0x1E, 0x11}, {0x110B, 0x111E}, 1},
        EirCase{"Incomplete16BitList", {0x03, 0x02, 0x0B, 0x11}, {0x110B}, 0},
        EirCase{"ThirtyTwoBitValuesAbove0xFFFFIgnored",
                {0x09, 0x05, 0x0E, 0x11, 0x00, 0x00, 0x0E, 0x11, 0x01, 0x00}, {0x110E}, 0},
        EirCase{"BaseUuid128SetsTheBitOf110B",
                {0x11, 0x07, 0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x0B, 0x11, 0x00,
                 0x00},
                {0x110B}, 0},
        EirCase{"NonBaseUuid128Ignored",
                {0x11, 0x07, 0xFA, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x0B, 0x11, 0x00,
                 0x00},
                {}, 0},
        EirCase{"UuidOutsideTheTableIgnored", {0x03, 0x03, 0x34, 0x12}, {}, 1},
        EirCase{"ZeroTerminatorEndsTheData", {0x00, 0x03, 0x03, 0x0B, 0x11}, {}, 0},
        EirCase{"RecordOfLength255RunningPastTheEnd", {0xFF, 0x03, 0x0B, 0x11}, {}, 0},
        EirCase{"LengthByteAtOffset239", with_tail_record(239, 0x03, 0x03), {}, 0},
        EirCase{"RecordEndingExactlyAt240", with_tail_record(236, 0x03, 0x03), {}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EirDataTest, CheckEirDataNeverPointsPastTheData) {
  // Every length at every position of a block of that byte.
  for (int v = 1; v < 256; ++v) {
    auto block = std::make_unique<uint8_t[]>(BTM_EIR_DATA_LEN);
    memset(block.get(), v, BTM_EIR_DATA_LEN);
    uint8_t len = 0;
    uint8_t *p = BTM_CheckEirData(block.get(), static_cast<uint8_t>(v), &len);
    // A null return is a valid answer for a record that does not fit; the bound applies to a
    // returned pointer.
    if (p != nullptr) {
      EXPECT_LE(p + len, block.get() + BTM_EIR_DATA_LEN) << v;
    }
    // Room for 16 UUIDs of 16 bytes, the larger of the two calls below. Their results are not
    // compared: they run so that a read past the block would show under the address sanitizer.
    uint8_t num = 0, list[16 * 16] = {};
    BTM_GetEirUuidList(block.get(), 16, &num, list, 16);
    BTM_GetEirUuidList(block.get(), 2, &num, list, 16);
  }
}

TEST(EirDataTest, NameInEirAndTheUuidListCopy) {
  Bytes eir = {0x03, 0x09, 'H', 'U', 0x05, 0x03, 0x0B, 0x11, 0x1E, 0x11};
  eir.resize(BTM_EIR_DATA_LEN, 0);
  tBTM_INQ_RESULTS r = {};
  btm_set_eir_uuid(eir.data(), &r);
  EXPECT_EQ(r.name_in_eir, 1);
  uint8_t num = 0;
  uint16_t list[4] = {};
  // Room for one UUID while the record holds two. The return value still says complete, as it
  // describes the record and not how much was copied.
  EXPECT_EQ(BTM_GetEirUuidList(eir.data(), 2, &num, reinterpret_cast<uint8_t *>(list), 1),
            BTM_EIR_COMPLETE_16BITS_UUID_TYPE);
  EXPECT_EQ(num, 1);  // capped at the capacity
  EXPECT_EQ(list[0], 0x110B);
}

TEST(EirDataTest, SupportedServicesAndInquiryServiceAnswers) {
  uint32_t mask[BTM_EIR_SERVICE_ARRAY_SIZE] = {};
  for (uint16_t u : {0x1101, 0x1105, 0x110B, 0x111E, 0x1402}) BTM_AddEirService(mask, u);
  uint8_t out[16] = {};
  uint8_t *p = out;
  uint8_t n = 0;
  // Five services with room for five count as complete. The pointer moves on by 5 * 2 = 10 bytes,
  // and the first UUID, 0x1101, is written low byte first.
  EXPECT_EQ(BTM_GetEirSupportedServices(mask, &p, 5, &n), BTM_EIR_COMPLETE_16BITS_UUID_TYPE);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(p, out + 10);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x11);
  BTM_AddEirService(mask, 0x1112);
  // The call before advanced p, so it is set back to the start. A sixth service no longer fits,
  // and the type changes to the one for an incomplete list while n stays at 5.
  p = out;
  EXPECT_EQ(BTM_GetEirSupportedServices(mask, &p, 5, &n), BTM_EIR_MORE_16BITS_UUID_TYPE);
  EXPECT_EQ(n, 5);
  BTM_RemoveEirService(mask, 0x1112);
  EXPECT_FALSE(BTM_HasEirService(mask, 0x1112));

  tBTM_INQ_RESULTS r = {};
  // No service bit is set in either case. With a complete list the absence is a definite no; with
  // an incomplete one the device might still offer the service, so the answer is unknown.
  r.eir_complete_list = 1;
  EXPECT_EQ(BTM_HasInquiryEirService(&r, 0x1234), BTM_EIR_NOT_FOUND);
  r.eir_complete_list = 0;
  EXPECT_EQ(BTM_HasInquiryEirService(&r, 0x1234), BTM_EIR_UNKNOWN);
}

}  // namespace
}  // namespace btmtest
