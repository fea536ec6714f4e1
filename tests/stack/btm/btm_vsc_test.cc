// ctest: LABELS=tsan
// Vendor-specific commands through the link manager (their results, their
// failures and timeouts, the sizes they take) and the distribution of
// vendor-specific events to their receivers and the vendor library.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_test_controller.h"
#include "h4_stream.h"
#include "log_capture.h"
#include "vendor.h"

namespace btmtest {
namespace {

using qxtest::hex;
using qxtest::LogCapture;

// Callbacks registered with the link manager and a small vendor library turn what they receive
// into text lines in g_calls, and each test compares that list with the lines it expects. Commands
// and registrations run on the stack task through on_stack(), while TestController scripts the
// answer, so the callbacks write on one thread and the test reads on another; g_mu guards the
// list. Answers are only posted, so a test has to sync, advance the clock or use rig_.event()
// before it reads the lines.
std::mutex g_mu;
std::vector<std::string> g_calls;
void record(std::string line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_calls.push_back(std::move(line));
}
// Returns a copy, so the caller can compare it without holding the lock.
std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_calls;
}

// Formats the return parameters inside the callback, so nothing depends on p_param_buf once it
// returns.
void vsc_cb(tBTM_VENDOR_CMD_RESULT *r) {
  record("vsc " + std::to_string(r->opcode) + " len " + std::to_string(r->param_len) + ": " +
         hex(r->p_param_buf, r->param_len));
}

// Each N makes a separate function with its own address, which lets one template stand for several
// distinct receivers.
template <int N>
void vse_cb(uint8_t len, uint8_t *p) {
  record("vse" + std::to_string(N) + ": " + hex(p, len));
}

// The vendor library's end of the vendor-specific events.
int vendor_op(int opcode, void *parameter) {
  // The event arrives without a length, so a fixed three bytes are logged. Tests that open this
  // library must send events of at least three parameter bytes.
  if (opcode == BT_VND_OP_VSC_EVENT) {
    const auto *p = static_cast<const uint8_t *>(parameter);
    record("vendor op 13: " + hex(p, 3));
  }
  return 0;
}
int vendor_init(const BtVendorCallbacks *, const uint8_t *) { return 0; }
const BtVendorInterface kVendorLib = {sizeof(BtVendorInterface), vendor_init, vendor_op, nullptr};

class VendorTest : public ReadyDeviceTest {
 protected:
  void SetUp() override {
    {
      // g_calls is global and outlives the fixture, so lines left by an earlier test are dropped
      // first.
      std::lock_guard<std::mutex> lock(g_mu);
      g_calls.clear();
    }
    ReadyDeviceTest::SetUp();
  }
  tBTM_RESULT send(uint16_t ocf, const Bytes &params, tBTM_VSC_CMPL_CB cb) {
    return on_stack([&] {
      return BTM_VendorSpecificCommand(ocf, static_cast<uint16_t>(params.size()), params.data(), cb);
    });
  }
};

TEST_F(VendorTest, CompleteGivesTheCallbackTheOpcodeAndReturnParameters) {
  // Occurrence 1 means the next arrival, counted from the commands already seen. The opcode is
  // 0xFC00 plus the OCF: 0x004E gives 0xFC4E, which the callback logs as 64590.
  ctl_.replace(0xFC4E, TestController::complete(0xFC4E, {0x00, 0xAA, 0xBB}), 1);
  EXPECT_EQ(send(0x004E, {0x01, 0x02, 0x03}, vsc_cb), BTM_CMD_STARTED);
  // The controller's answer is posted without waiting, so the callback may not have run before
  // this.
  rig_.sync();
  const auto sent = ctl_.sent_with(0xFC4E);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"vsc 64590 len 3: 00 aa bb"}));
}

// The emulated controller answers every vendor opcode this way.
TEST_F(VendorTest, FailingStatusGivesTheCallbackTheStatusAlone) {
  ctl_.fail_status(0xFC27, 0x01, 1);
  EXPECT_EQ(send(0x0027, {0x01}, vsc_cb), BTM_CMD_STARTED);
  rig_.sync();
  EXPECT_EQ(calls(), (std::vector<std::string>{"vsc 64551 len 1: 01"}));
}

TEST_F(VendorTest, TimeoutGivesTheCallbackStatus1F) {
  ctl_.silence(0xFC1A, 1);
  EXPECT_EQ(send(0x001A, {}, vsc_cb), BTM_CMD_STARTED);
  // Seven seconds leave the 8-second command timeout one second short; the next step fires it.
  advance(7);
  EXPECT_TRUE(calls().empty());
  advance(1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"vsc 64538 len 1: 1f"}));
}

TEST_F(VendorTest, ParameterLengthFitsTheCommandsLengthByte) {
  // 255 is the most a one-byte length can hold; 256 is refused before anything is sent.
  const Bytes largest(255, 0x5A);
  EXPECT_EQ(send(0x0001, largest, nullptr), BTM_SUCCESS);  // no callback: 0
  // No sync is needed: the controller records a command as it leaves, inside the send() call.
  ASSERT_EQ(ctl_.sent_with(0xFC01).size(), 1u);
  EXPECT_EQ(ctl_.sent_with(0xFC01)[0].params, largest);
  EXPECT_EQ(send(0x0002, Bytes(256, 0x5A), vsc_cb), BTM_ILLEGAL_VALUE);
  EXPECT_TRUE(ctl_.sent_with(0xFC02).empty());
}

TEST_F(VendorTest, EventReachesTheReceiversInSlotOrderThenTheVendorLibrary) {
  vendor_set_interface(&kVendorLib);
  ASSERT_TRUE(vendor_open(nullptr));
  // Slots fill from the highest free one: vse1 in slot 2, vse3 in slot 0.
  EXPECT_EQ(on_stack([] { return BTM_RegisterForVSEvents(vse_cb<1>, 1); }), BTM_SUCCESS);
  EXPECT_EQ(on_stack([] { return BTM_RegisterForVSEvents(vse_cb<2>, 1); }), BTM_SUCCESS);
  EXPECT_EQ(on_stack([] { return BTM_RegisterForVSEvents(vse_cb<3>, 1); }), BTM_SUCCESS);
  rig_.event(qxtest::hci_event(0xFF, {0x22, 0x01, 0x02}));
  // rig_.event() has waited for the handling, so the library can be closed and detached before the
  // next test.
  vendor_close();
  vendor_set_interface(nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{"vse3: 22 01 02", "vse2: 22 01 02", "vse1: 22 01 02",
                                               "vendor op 13: 22 01 02"}));
}

TEST_F(VendorTest, ThreeSlotsAtMostAndARegisteredReceiverOnce) {
  LogCapture log;
  for (auto *cb : {vse_cb<1>, vse_cb<2>, vse_cb<3>}) {
    EXPECT_EQ(on_stack([cb] { return BTM_RegisterForVSEvents(cb, 1); }), BTM_SUCCESS);
  }
  // All three slots are taken here, so success shows that a repeated registration needs no new
  // slot.
  EXPECT_EQ(on_stack([] { return BTM_RegisterForVSEvents(vse_cb<2>, 1); }), BTM_SUCCESS);
  EXPECT_EQ(on_stack([] { return BTM_RegisterForVSEvents(vse_cb<4>, 1); }), BTM_NO_RESOURCES);
  EXPECT_TRUE(log.contains("BTM_RegisterForVSEvents: too many callbacks registered")) << log.dump();
  // A freed slot takes the next one.
  EXPECT_EQ(on_stack([] { return BTM_RegisterForVSEvents(vse_cb<2>, 0); }), BTM_SUCCESS);
  // Removing a receiver that was never registered succeeds and frees nothing.
  EXPECT_EQ(on_stack([] { return BTM_RegisterForVSEvents(vse_cb<9>, 0); }), BTM_SUCCESS);  // unknown
  EXPECT_EQ(on_stack([] { return BTM_RegisterForVSEvents(vse_cb<4>, 1); }), BTM_SUCCESS);
  // One byte is enough here, because no vendor library is open to read three.
  rig_.event(qxtest::hci_event(0xFF, {0x07}));
  // vse4 took slot 1, which vse2 had left, so it is called between vse3 and vse1.
  EXPECT_EQ(calls(), (std::vector<std::string>{"vse3: 07", "vse4: 07", "vse1: 07"}));
}

TEST_F(VendorTest, EventWithoutReceiversGoesToTheVendorLibraryOnly) {
  vendor_set_interface(&kVendorLib);
  ASSERT_TRUE(vendor_open(nullptr));
  // Four bytes are sent, but vendor_op() logs just the first three.
  rig_.event(qxtest::hci_event(0xFF, {0x30, 0x31, 0x32, 0x33}));
  vendor_close();
  vendor_set_interface(nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{"vendor op 13: 30 31 32"}));
}

}  // namespace
}  // namespace btmtest
