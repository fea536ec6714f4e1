// GAP's services on a scripted controller: the checks of the inquiry calls
// and the two request records, the conversion of link-manager results, the
// class-of-device commands, the pairable modes, and the refusals of
// GAP_ConnOpen with the records they leave.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "btm_test_controller.h"
#include "gap_api.h"
#include "gap_int.h"
#include "gki_task_kit.h"
#include "l2c_int.h"
#include "l2c_link_api.h"

namespace btmtest {
namespace {

// Drives GAP's public calls one at a time against a scripted controller and checks return codes,
// sent HCI commands, callbacks and leftover state. A test calls GAP through gap() or rig_.run(),
// injects controller events with rig_.event(), and reads what users were told from g_calls, which
// both callbacks append to. The fixture sets up L2CAP and GAP afresh for each test, so handles and
// request records start from nothing. The later tests also look into btm_cb and L2CAP's PSM
// registrations, because a return code alone does not show what a refused or closed request left
// behind.
constexpr uint16_t kInquiry = 0x0401;
constexpr uint16_t kRemoteNameRequest = 0x0419;
// Most significant byte first, as the stack's API takes it. In HCI events the same address travels
// reversed: 07 00 00 00 AA 00.
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x00, 0x00, 0x00, 0x07};
constexpr BD_ADDR kOtherPeer = {0x00, 0xAA, 0x00, 0x00, 0x00, 0x08};
// A server passes this to accept any peer; a client passing it is refused like one that passes no
// address.
constexpr BD_ADDR kAnyPeer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One log shared by both callbacks, so comparing the whole vector checks the order and number of
// calls as well as their content.
std::vector<std::string> g_calls;
// The event number decides what p_data is cast to; for other events it is not touched and only the
// number is logged. The remote name is read as a C string, so it must arrive terminated.
void on_done(uint16_t event, void *p_data) {
  std::string line = "event " + std::to_string(event);
  if (event == GAP_EVT_INQUIRY_COMPLETE) {
    const auto *d = static_cast<const tGAP_INQ_CMPL *>(p_data);
    line += " status " + std::to_string(d->status) + " n " + std::to_string(d->num_results);
  } else if (event == GAP_EVT_REM_NAME_COMPLETE) {
    const auto *n = static_cast<const tGAP_REMOTE_DEV_NAME *>(p_data);
    line += " status " + std::to_string(n->status) + " " + reinterpret_cast<const char *>(n->remote_bd_name);
  }
  g_calls.push_back(line);
}
void on_conn(uint16_t handle, uint16_t event) {
  g_calls.push_back("h" + std::to_string(handle) + " " + std::to_string(event));
}

// Fields other than mode and duration stay zero.
tGAP_INQ_PARMS inquiry(uint8_t mode, uint8_t duration) {
  tGAP_INQ_PARMS p = {};
  p.mode = mode;
  p.duration = duration;
  return p;
}

class GapTest : public ReadyDeviceTest {
 protected:
  void SetUp() override {
    ReadyDeviceTest::SetUp();
    g_calls.clear();
    // L2CAP is initialised before GAP, which registers its PSMs there.
    rig_.run([] {
      l2c_init();
      GAP_Init();
    });
    // Taken after both inits, so buffers they may hold count as normal and a later difference is a
    // leak of the test's own calls.
    baseline_ = qxtest::pools_in_use();
  }
  // Runs fn through on_stack and hands its result back. The cast gives GAP's differing return
  // types one type, so the expectations compare plain numbers.
  template <typename F>
  uint16_t gap(F fn) {
    return on_stack([&] { return static_cast<uint16_t>(fn()); });
  }
  qxtest::PoolUse baseline_{};
};

// The level is set to 1 before a second GAP_Init, so reading back 5 shows that the init sets the
// level itself and does not keep the caller's. BT_TRACE_LEVEL_READ asks for the level without
// changing it.
TEST_F(GapTest, InitSetsTheTraceLevelAndTheHooks) {
  rig_.run([] {
    GAP_SetTraceLevel(1);
    GAP_Init();
  });
  EXPECT_EQ(gap([] { return GAP_SetTraceLevel(BT_TRACE_LEVEL_READ); }), 5);
  EXPECT_EQ(gap([] { return GAP_ReadLocalDeviceInfo(); }), GAP_ERR_NOT_SUPPORTED);
}

TEST_F(GapTest, LinkManagerResultsConvert) {
  // The conversion loses detail: five named results and the value 0xFF all become
  // GAP_ERR_PROCESSING. BTM_SUCCESS_NO_SECURITY is among them, so it does not count as a success.
  const std::vector<std::pair<tBTM_RESULT, uint16_t>> cases = {
      {BTM_SUCCESS, GAP_SUCCESS},          {BTM_CMD_STARTED, GAP_CMD_INITIATED},
      {BTM_BUSY, GAP_ERR_BUSY},            {BTM_NO_RESOURCES, GAP_ERR_PROCESSING},
      {BTM_MODE_UNSUPPORTED, GAP_ERR_ILL_PARM}, {BTM_ILLEGAL_VALUE, GAP_ERR_ILL_PARM},
      {BTM_WRONG_MODE, GAP_DEVICE_NOT_UP}, {BTM_UNKNOWN_ADDR, GAP_BAD_BD_ADDR},
      {BTM_DEVICE_TIMEOUT, GAP_ERR_TIMEOUT}, {BTM_BAD_VALUE_RET, GAP_ERR_PROCESSING},
      {BTM_ERR_PROCESSING, GAP_ERR_PROCESSING}, {BTM_DEV_RESET, GAP_ERR_PROCESSING},
      {BTM_SUCCESS_NO_SECURITY, GAP_ERR_PROCESSING}, {0xFF, GAP_ERR_PROCESSING},
  };
  // The unary plus promotes the result to int, so a failure prints a number rather than a
  // character.
  for (const auto &[btm, want] : cases) EXPECT_EQ(gap_convert_btm_status(btm), want) << "link-manager result " << +btm;
}

// The parameters are checked before a request record is taken; nothing is
// sent for a refused start.
TEST_F(GapTest, InquiryParametersAreCheckedFirst) {
  struct Case {
    const char *name;
    uint8_t mode, duration;
    uint16_t want;
  };
  // The durations 0 and 49 sit outside the accepted range and are paired with a valid mode, so
  // only the time can be the reason for the refusal.
  const Case cases[] = {
      {"mode 3", 3, 4, GAP_ERR_ILL_MODE},
      {"mode 0", 0, 4, GAP_ERR_ILL_MODE},
      {"duration 0", BTM_GENERAL_INQUIRY, 0, GAP_ERR_ILL_INQ_TIME},
      {"duration 49", BTM_GENERAL_INQUIRY, 49, GAP_ERR_ILL_INQ_TIME},
  };
  for (const Case &c : cases) {
    const tGAP_INQ_PARMS p = inquiry(c.mode, c.duration);
    EXPECT_EQ(gap([&] { return GAP_StartInquiry(&p, on_done, on_done); }), c.want) << c.name;
  }
  EXPECT_TRUE(ctl_.sent_with(kInquiry).empty());

  struct Periodic {
    const char *name;
    uint8_t mode, duration;
    uint16_t min, max;
    uint16_t want;
  };
  // The limits must rise strictly: duration below minimum, minimum below maximum. 4, 5, 5 fails on
  // the second rule and 5, 5, 6 on the first, while 4, 5, 6 below passes with the smallest
  // possible gaps.
  const Periodic periodic[] = {
      {"mode 3", 3, 4, 5, 6, GAP_ERR_ILL_MODE},
      {"minimum equals maximum", BTM_GENERAL_INQUIRY, 4, 5, 5, GAP_ERR_ILL_INQ_TIME},
      {"duration equals minimum", BTM_GENERAL_INQUIRY, 5, 5, 6, GAP_ERR_ILL_INQ_TIME},
      {"duration 0", BTM_GENERAL_INQUIRY, 0, 5, 6, GAP_ERR_ILL_INQ_TIME},
      {"minimum 0xFFFF", BTM_GENERAL_INQUIRY, 4, 0xFFFF, 0xFFFF, GAP_ERR_ILL_INQ_TIME},
      {"maximum 2", BTM_GENERAL_INQUIRY, 0, 1, 2, GAP_ERR_ILL_INQ_TIME},
  };
  for (const Periodic &c : periodic) {
    const tGAP_INQ_PARMS p = inquiry(c.mode, c.duration);
    EXPECT_EQ(gap([&] { return GAP_StartPeriodicInquiry(&p, c.min, c.max, on_done); }), c.want) << c.name;
  }
  // 4, 5, 6 is accepted; the cancel frees its record.
  const tGAP_INQ_PARMS p = inquiry(BTM_GENERAL_INQUIRY, 4);
  EXPECT_EQ(gap([&] { return GAP_StartPeriodicInquiry(&p, 5, 6, on_done); }), GAP_CMD_INITIATED);
  rig_.sync();
  EXPECT_EQ(gap([] { return GAP_CancelPeriodicInquiry(); }), GAP_SUCCESS);
  // The first cancel succeeded, so this different answer shows that it gave the record back.
  EXPECT_EQ(gap([] { return GAP_CancelPeriodicInquiry(); }), GAP_ERR_NO_CTRL_BLK) << "no inquiry record is left";
}

// An inquiry and a name request hold both records: a third request of
// either kind is refused with 260 and sends nothing. Each completion frees
// its record and reaches its user converted.
TEST_F(GapTest, TwoRequestsAtOnceAndAThirdIsRefused) {
  const tGAP_INQ_PARMS p = inquiry(BTM_GENERAL_INQUIRY, 4);
  ASSERT_EQ(gap([&] { return GAP_StartInquiry(&p, on_done, on_done); }), GAP_CMD_INITIATED);
  rig_.sync();
  ASSERT_EQ(gap([] { return GAP_GetRemoteDeviceName(kPeer, on_done); }), GAP_CMD_INITIATED);
  rig_.sync();
  ASSERT_EQ(ctl_.sent_with(kRemoteNameRequest).size(), 1u);
  EXPECT_EQ(gap([] { return GAP_GetRemoteDeviceName(kOtherPeer, on_done); }), GAP_ERR_NO_CTRL_BLK);
  EXPECT_EQ(gap([&] { return GAP_StartInquiry(&p, on_done, on_done); }), GAP_ERR_NO_CTRL_BLK);
  // Still the one command counted before the refusals, so the refused name request did not reach
  // the controller.
  EXPECT_EQ(ctl_.sent_with(kRemoteNameRequest).size(), 1u);

  rig_.event(qxtest::hci_event(0x01, {0x00}));  // Inquiry Complete
  // Remote Name Request Complete: status, bd_addr (LSB first), name(248).
  qxtest::Bytes name = {0x00, 0x07, 0x00, 0x00, 0x00, 0xAA, 0x00};
  // Status and address take 7 bytes and the name field 248, 255 in all. The zero fill also
  // terminates the name that on_done reads as a string.
  name.resize(7 + 248, 0);
  const char kName[] = "Car kit";
  // sizeof counts the terminator, so 8 - 1 = 7 characters are copied, starting right after the
  // address.
  std::copy(kName, kName + sizeof kName - 1, name.begin() + 7);
  rig_.event(qxtest::hci_event(0x07, name));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"event 2 status 0 n 0", "event 4 status 0 Car kit"}));
  // Both records are free again.
  ASSERT_EQ(gap([] { return GAP_GetRemoteDeviceName(kPeer, on_done); }), GAP_CMD_INITIATED);
  // Busy, not GAP_ERR_NO_CTRL_BLK: GAP had a second record to give, and the refusal is the
  // converted BTM_BUSY from below.
  ASSERT_EQ(gap([] { return GAP_GetRemoteDeviceName(kOtherPeer, on_done); }), GAP_ERR_BUSY)
      << "the link manager's own single name request";
}

TEST_F(GapTest, CancelOfNoInquiryFindsNoRecord) {
  EXPECT_EQ(gap([] { return GAP_CancelInquiry(); }), GAP_ERR_NO_CTRL_BLK);
  const tGAP_INQ_PARMS p = inquiry(BTM_LIMITED_INQUIRY, 2);
  ASSERT_EQ(gap([&] { return GAP_StartInquiry(&p, on_done, on_done); }), GAP_CMD_INITIATED);
  rig_.sync();
  EXPECT_EQ(gap([] { return GAP_CancelInquiry(); }), GAP_SUCCESS);
  EXPECT_EQ(gap([] { return GAP_CancelInquiry(); }), GAP_ERR_NO_CTRL_BLK);
  EXPECT_TRUE(g_calls.empty()) << "a cancelled inquiry reports nothing";
}

TEST_F(GapTest, InquiryResultsWithoutAnInquiryAreTheEndOfTheDatabase) {
  tGAP_INQ_RESULTS r;
  // Filled with a non-zero pattern so that the comparison with zero passes only if the call itself
  // clears the result.
  memset(&r, 0xAB, sizeof r);
  EXPECT_EQ(gap([&] { return GAP_GetFirstInquiryResult(&r); }), GAP_EOINQDB);
  const tGAP_INQ_RESULTS zero{};
  EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
  EXPECT_EQ(gap([&] { return GAP_GetNextInquiryResult(&r); }), GAP_EOINQDB);
}

// Over class 0x5A020C (service 0x5A00, major 0x02, minor 0x0C).
TEST_F(GapTest, DeviceClassCommands) {
  struct Case {
    const char *name;
    uint8_t cmd;
    // Initialised by position as minor, major, service.
    tGAP_COD cod;
    uint16_t want_status;
    BT_DEVICE_CLASS want;
  };
  // Service bits occupy the first byte and the top three bits of the second; major is the low five
  // bits of the second; minor is the top six of the third. Adding 0x2420 to 0x5A00 gives 0x7E20,
  // so the bytes are 0x7E, 0x20 | 0x02 = 0x22, 0x0C. Bits outside a field are dropped: minor 0x07
  // becomes 0x04, major 0xE4 becomes 0x04, and service 0x001F adds nothing.
  const Case cases[] = {
      {"major and minor", GAP_SET_COD_MAJOR_MINOR, {0x04, 0x05, 0x0000}, GAP_SUCCESS, {0x5A, 0x05, 0x04}},
      {"major and minor masked", GAP_SET_COD_MAJOR_MINOR, {0x07, 0xE4, 0x0000}, GAP_SUCCESS, {0x5A, 0x04, 0x04}},
      {"add service bits", GAP_SET_COD_SERVICE_CLASS, {0, 0, 0x2420}, GAP_SUCCESS, {0x7E, 0x22, 0x0C}},
      {"add service bits masked", GAP_SET_COD_SERVICE_CLASS, {0, 0, 0x001F}, GAP_SUCCESS, {0x5A, 0x02, 0x0C}},
      {"remove service bits", GAP_CLR_COD_SERVICE_CLASS, {0, 0, 0x0A00}, GAP_SUCCESS, {0x50, 0x02, 0x0C}},
      {"all, adding service bits", GAP_SET_COD_ALL, {0x14, 0x04, 0x0420}, GAP_SUCCESS, {0x5E, 0x24, 0x14}},
      {"all replaced", GAP_INIT_COD, {0x14, 0x04, 0x0420}, GAP_SUCCESS, {0x04, 0x24, 0x14}},
      {"unknown command", 0x03, {0x14, 0x04, 0x0420}, GAP_ERR_ILL_PARM, {0x5A, 0x02, 0x0C}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const BT_DEVICE_CLASS start = {0x5A, 0x02, 0x0C};
    // Each case starts from the same class again, because the commands change only parts of it and
    // would otherwise build on the previous case.
    rig_.run([&] { BTM_SetDeviceClass(start); });
    EXPECT_EQ(gap([&] { return GAP_SetDeviceClass(&c.cod, c.cmd); }), c.want_status);
    BT_DEVICE_CLASS now = {};
    tGAP_COD read = {};
    rig_.run([&] {
      memcpy(now, BTM_ReadDeviceClass(), DEV_CLASS_LEN);
      GAP_ReadDeviceClass(&read);
    });
    EXPECT_EQ(memcmp(now, c.want, DEV_CLASS_LEN), 0)
        << std::hex << +now[0] << " " << +now[1] << " " << +now[2];
    // GAP's split view must agree with the raw bytes: 0x7E, 0x22 reads as service 0x7E20 and major
    // 0x02.
    EXPECT_EQ(read.service, (c.want[0] << 8) | (c.want[1] & 0xE0));
    EXPECT_EQ(read.major, c.want[1] & 0x1F);
    EXPECT_EQ(read.minor, c.want[2] & 0xFC);
  }
}

TEST_F(GapTest, PairableModes) {
  EXPECT_EQ(gap([] { return GAP_SetPairableMode(GAP_PAIRABLE, true); }), GAP_SUCCESS);
  // The flag is inverted: pairable means pairing_disabled is 0.
  EXPECT_EQ(btm_cb.sec_cb.pairing_disabled, 0);
  EXPECT_EQ(btm_cb.sec_cb.connect_only_paired, 1);
  // Both output pointers may be null. The mask keeps only the lowest bit of the returned value,
  // the one compared here.
  EXPECT_EQ(gap([] { return GAP_ReadConnectableMode(nullptr, nullptr); }) & 1, GAP_CONNECTABLE);
  EXPECT_EQ(gap([] { return GAP_SetPairableMode(GAP_NON_PAIRABLE, false); }), GAP_SUCCESS);
  EXPECT_EQ(btm_cb.sec_cb.pairing_disabled, 1);
  EXPECT_EQ(gap([] { return GAP_SetPairableMode(7, false); }), GAP_ERR_ILL_MODE);
  EXPECT_TRUE(log_.contains("GAP_SetPairableMode: illegal mode 7"));
  EXPECT_EQ(btm_cb.sec_cb.pairing_disabled, 1) << "an illegal mode changes nothing";
}

// ---- Connection records ----

uint16_t open_record(bool server, const uint8_t *addr, uint16_t psm = 0x1201) {
  return GAP_ConnOpen("GAP test", 61, server, addr, psm, nullptr, 0, 0, on_conn);
}

TEST_F(GapTest, ListeningRecordHasNoPeerAddressYet) {
  const uint16_t any = gap([] { return open_record(true, kAnyPeer); });
  const uint16_t one = gap([] { return open_record(true, kPeer, 0x1203); });
  ASSERT_EQ(any, 0);
  ASSERT_EQ(one, 1);
  rig_.run([&] {
    EXPECT_EQ(GAP_ConnGetRemoteAddr(any), nullptr);
    // Naming a peer when listening does not count as being connected to it, so there is no address
    // to return here either.
    EXPECT_EQ(GAP_ConnGetRemoteAddr(one), nullptr);
    EXPECT_EQ(GAP_ConnGetRemoteAddr(GAP_MAX_CONNECTIONS), nullptr);
    EXPECT_EQ(GAP_ConnGetRemMtuSize(any), GAP_DEFAULT_PEER_MTU);
    EXPECT_EQ(GAP_ConnGetL2CAPCid(any), 0);
    // Starts non-zero to show that the count is cleared even when the call returns
    // GAP_INVALID_HANDLE.
    uint32_t count = 7;
    EXPECT_EQ(GAP_GetRxQueueCnt(any, &count), GAP_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
    uint16_t len = 9;
    uint8_t byte;
    EXPECT_EQ(GAP_ConnReadData(any, &byte, 1, &len), GAP_NO_DATA_AVAIL);
    // A valid handle without a channel is a bad state; handle 5 in the next call was never opened
    // and is a bad handle.
    EXPECT_EQ(GAP_ConnWriteData(any, &byte, 1, &len), GAP_ERR_BAD_STATE);
    EXPECT_EQ(GAP_ConnWriteData(5, &byte, 1, &len), GAP_ERR_BAD_HANDLE);
    // Refused buffers are freed.
    EXPECT_EQ(GAP_ConnBTWrite(any, static_cast<BT_HDR *>(GKI_getpoolbuf(3))), GAP_ERR_BAD_STATE);
    // GAP_ConnBTWrite takes ownership of the buffer even when it refuses it, so the caller must
    // not free it. The pool comparison at the end of the test would show a buffer left over from
    // either call.
    EXPECT_EQ(GAP_ConnBTWrite(9, static_cast<BT_HDR *>(GKI_getpoolbuf(3))), GAP_ERR_BAD_HANDLE);
    EXPECT_EQ(GAP_ConnSetIdleTimeout(any, 5), GAP_ERR_BAD_HANDLE);
    EXPECT_TRUE(log_.contains("GAP_ConnGetRemoteAddr return Error "));
    // Closing a listening record disconnects nothing; its PSM goes with it.
    EXPECT_EQ(GAP_ConnClose(any), GAP_SUCCESS);
    EXPECT_EQ(GAP_ConnClose(any), GAP_ERR_BAD_HANDLE);
    EXPECT_EQ(l2cu_find_rcb_by_psm(0x1201), nullptr);
    // Closing one record must not touch the other's registration, which is why the two listen on
    // different PSMs.
    EXPECT_NE(l2cu_find_rcb_by_psm(0x1203), nullptr);
    EXPECT_EQ(GAP_ConnClose(one), GAP_SUCCESS);
    EXPECT_EQ(l2cu_find_rcb_by_psm(0x1203), nullptr);
  });
  EXPECT_TRUE(g_calls.empty()) << "a closing user is not told";
  EXPECT_EQ(qxtest::pools_in_use(), baseline_);
}

// Each refusal returns 0xFFFF and leaves no record, registration or
// security record behind: the next open gets handle 0 again.
TEST_F(GapTest, RefusedOpensLeaveNothingBehind) {
  struct Case {
    const char *name;
    bool server;
    const uint8_t *addr;
    uint16_t psm;
    const char *log;
  };
  // The first two stop at the address check. The third is a server, which may name any peer, so it
  // gets as far as registering its PSM; 0x1200 is invalid because the low byte of a PSM must be
  // odd.
  const Case cases[] = {
      {"client without address", false, nullptr, 0x1201, "GAP ERROR: Client must specify a remote BD ADDR to connect to!"},
      {"client to any peer", false, kAnyPeer, 0x1201, "GAP ERROR: Client must specify a remote BD ADDR to connect to!"},
      {"invalid PSM", true, kAnyPeer, 0x1200, "GAP_ConnOpen: Failure registering PSM 0x1200"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases expect the same message, so without this the second could pass on the first one's
    // log.
    log_.clear();
    EXPECT_EQ(gap([&] { return open_record(c.server, c.addr, c.psm); }), GAP_INVALID_HANDLE);
    EXPECT_TRUE(log_.contains(c.log)) << log_.dump();
    rig_.run([&] { EXPECT_EQ(l2cu_find_rcb_by_psm(c.psm), nullptr); });
  }
  const uint16_t handle = gap([] { return open_record(true, kAnyPeer); });
  EXPECT_EQ(handle, 0);
  rig_.run([&] { GAP_ConnClose(handle); });
}

// All thirty records in use: the next open is refused.
TEST_F(GapTest, ThirtyRecordsAtMost) {
  rig_.run([] {
    // Handles are given out in order from 0, and all the records share one PSM.
    for (uint16_t i = 0; i < GAP_MAX_CONNECTIONS; ++i) EXPECT_EQ(open_record(true, kAnyPeer, 0x1401), i);
    EXPECT_EQ(open_record(true, kAnyPeer, 0x1401), GAP_INVALID_HANDLE);
    // The PSM stays registered until its last record goes.
    for (uint16_t i = 0; i + 1 < GAP_MAX_CONNECTIONS; ++i) GAP_ConnClose(i);
    EXPECT_NE(l2cu_find_rcb_by_psm(0x1401), nullptr);
    // The loop above stopped one short, at handle 28, so this closes the last user of the PSM,
    // handle 29.
    GAP_ConnClose(GAP_MAX_CONNECTIONS - 1);
    EXPECT_EQ(l2cu_find_rcb_by_psm(0x1401), nullptr);
  });
}

}  // namespace
}  // namespace btmtest
