// ctest: WRAP=l2cu_resubmit_pending_sec_req
// Service security: registration of service levels, the L2CAP and
// multiplexer access checks as requesters make them (the tests stand in for
// L2CAP and RFCOMM), the steps each check sends to the controller,
// authorization through the device manager's upcall, checks held back during
// a pairing and rerun after it, checks without a link, encryption on
// request, and the security reset of a Simple Pairing controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "acl_world.h"
#include "btm_int.h"
#include "log_capture.h"
#include "standin_calls.h"
#include "l2c_call_watch.h"

// When the security manager has L2CAP run its held-back checks again.
QXTEST_WATCH_CALL(void, l2cu_resubmit_pending_sec_req, (const BD_ADDR bd_addr), bd_addr, (bd_addr))

namespace acltest {
namespace {

// Addresses are the identity the device records are looked up by, so kPeer and kPeer2 must stay
// different: the tests with two devices rely on getting two records. They differ in the fourth
// byte alone.
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint8_t kPhoneClass[3] = {0x5A, 0x02, 0x0C};
constexpr uint8_t kName[] = "Phone";
constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kNoTrust[3] = {};
// The handle goes out low byte first in commands, so 0x0042 appears as 0x42, 0x00 in the raw
// Disconnect packet that the encryption loss test compares.
constexpr uint16_t kHandle = 0x0042;

// HCI opcodes as sent_ops() returns them: the group in the upper six bits and the command in the
// lower ten. 0x0411 is group 1 (1 << 10 = 0x0400) with command 0x11; 0x0C56 is group 3 (0x0C00)
// with command 0x56.
constexpr uint16_t kAuthRequested = 0x0411;
constexpr uint16_t kSetConnEncrypt = 0x0413;
constexpr uint16_t kRemoteNameRequest = 0x0419;
constexpr uint16_t kWriteSspMode = 0x0C56;
constexpr uint16_t kSetEventMask = 0x0C01;

constexpr uint16_t kAvctpPsm = 0x17;
constexpr uint16_t kRfcommPsm = 3;
constexpr uint8_t kHfServiceId = 28;
constexpr uint8_t kHfScn = 2;

// A requester double: what its completion callback heard.
struct Done {
  // The transport shows which path answered an access check. Results given inside the access
  // request itself, including a rerun of a queued one, carry 0. Those finished later by an event
  // or by the user's answer carry BT_TRANSPORT_BR_EDR.
  uint8_t transport;
  uintptr_t ref;
  tBTM_RESULT result;
  bool operator==(const Done &o) const { return transport == o.transport && ref == o.ref && result == o.result; }
};
// Found by googletest when it prints a failed comparison. The casts matter because a uint8_t would
// otherwise be streamed as a character, so result 7 would come out as a control code.
std::ostream &operator<<(std::ostream &os, const Done &d) {
  return os << "{transport " << int(d.transport) << ", ref " << d.ref << ", result " << int(d.result) << "}";
}

// Guards g_done alone, so done_cb and take_done may run on different threads. The authorization
// globals further down are read and written without it.
std::mutex g_mu;
std::vector<Done> g_done;

// The address is dropped, so a recorded result does not say which device it was for. Tests that
// need to tell requests apart must give each its own ref value.
void done_cb(const BD_ADDR, tBT_TRANSPORT transport, void *p_ref, tBTM_RESULT result) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_done.push_back(Done{transport, reinterpret_cast<uintptr_t>(p_ref), result});
}

// Swapping empties the log under the lock, so each call returns just what was heard since the
// previous one. An expectation that follows another take_done() therefore covers only the steps in
// between.
std::vector<Done> take_done() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<Done> out;
  out.swap(g_done);
  return out;
}

// Turns a small number into the opaque pointer a requester hands over. It is never a real address:
// done_cb converts it back to the number and does not dereference it.
void *ref(uintptr_t n) { return reinterpret_cast<void *>(n); }

// The device manager's authorize upcall, answering what the test says.
uint8_t g_authorize_answer = 0;
// Keeps the order and the repeats of the prompts, so a test can show which service record a check
// picked and whether a second check prompted again.
std::vector<uint8_t> g_authorized_ids;
// The return value steers the check: 0 authorizes at once, BTM_CMD_STARTED (1) leaves the check
// waiting for BTM_DeviceAuthorized, and a refusal such as 11 ends it with that same result.
uint8_t authorize_cb(const BD_ADDR, const uint8_t *, const uint8_t *, const char *, uint8_t service_id, bool) {
  g_authorized_ids.push_back(service_id);
  return g_authorize_answer;
}

class SecTest : public AclWorld {
 protected:
  // The globals outlive each fixture object, so leftovers of the previous test are thrown away
  // here. The value-initialized callback set leaves the other upcalls null; a test that needs one
  // registers a set of its own, which replaces this one as a whole.
  void SetUp() override {
    AclWorld::SetUp();
    take_done();
    g_authorized_ids.clear();
    g_authorize_answer = 0;
    rig_.run([] {
      tBTM_SEC_APP_CBACKS cbs{};
      cbs.p_authorize_callback = authorize_cb;
      BTM_SecRegister(&cbs);
    });
  }

  // A known peer (name known) with a link of kHandle, its Simple Pairing
  // support and earned flags as given.
  void known_peer(uint8_t sm4, uint16_t earned, const uint8_t *bda = kPeer) {
    // Only the device record is prepared: this helper writes no hci_handle. L2CAP checks get their
    // handle as an argument, while multiplexer checks take none, so tests needing a link for those
    // set the field afterwards. A failing ASSERT_TRUE leaves just the lambda, which keeps the null
    // record from being used, but the test body goes on.
    rig_.run([&] {
      ASSERT_TRUE(BTM_SecAddDevice(bda, kPhoneClass, kName, nullptr, kNoTrust, kKey, 5, 1));
      tBTM_SEC_DEV *p = btm_find_dev(bda);
      p->sm4 = sm4;
      // The flags are added, not assigned, because adding the device has already marked the name
      // and the link key as known. Overwriting them would make checks start with a name request.
      p->sec_flags |= earned;
    });
  }

  // kPeer with a link of kHandle that came up in the ACL layer, its name
  // known, authenticated and encrypted, its Simple Pairing support as given.
  void linked_peer(uint8_t sm4) {
    // Unlike known_peer, the link is built from controller events, so later events for kHandle,
    // such as an encryption change or a disconnection, meet a link that exists. Use this helper
    // wherever a test feeds such events.
    bring_up_incoming(kPeer, kHandle);
    // The name the security manager asked for when the link came up.
    rig_.event(remote_name_complete(0x00, kPeer, "Phone"));
    // The earned flags are written by hand after the name event, so no authentication or
    // encryption exchange has to be played. sm4 comes last and replaces whatever the bring-up
    // stored there.
    rig_.run([sm4] {
      tBTM_SEC_DEV *p = btm_find_dev(kPeer);
      p->sec_flags |= BTM_SEC_NAME_KNOWN | BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;
      p->sm4 = sm4;
    });
  }

  // 0xFF matches no result the tests expect, so a check that never ran fails the comparison. The
  // lambda refers to locals of this function and therefore has to finish before run() returns. The
  // default ref of 7, against 9 in mx_check, keeps the two kinds of requesters apart in the log.
  tBTM_RESULT l2cap_check(uint16_t psm, bool orig, uint16_t handle = kHandle, const uint8_t *bda = kPeer,
                          uintptr_t r = 7) {
    tBTM_RESULT rc = 0xFF;
    rig_.run([&] { rc = btm_sec_l2cap_access_req(bda, psm, handle, orig, done_cb, ref(r)); });
    return rc;
  }

  // The PSM is fixed to RFCOMM's and the channel number selects the service. No handle is passed,
  // so whether there is a link is judged from the device record. BusyTest calls the function
  // directly because it needs another PSM.
  tBTM_RESULT mx_check(bool orig, uint32_t scn, const uint8_t *bda = kPeer, uintptr_t r = 9) {
    tBTM_RESULT rc = 0xFF;
    rig_.run([&] { rc = btm_sec_mx_access_request(bda, kRfcommPsm, orig, BTM_SEC_PROTO_RFCOMM, scn, done_cb, ref(r)); });
    return rc;
  }

  // Registers one side of a service, acceptor or originator, and expects success. A test that
  // expects the registration to be refused has to call BTM_SetSecurityLevel itself. Protocol and
  // channel stay 0 for services that sit directly on L2CAP.
  void reg(bool orig, const char *name, uint8_t id, uint16_t level, uint16_t psm, uint32_t proto = 0,
           uint32_t chan = 0) {
    rig_.run([&] { ASSERT_TRUE(BTM_SetSecurityLevel(orig, name, id, level, psm, proto, chan)); });
  }

  // The in-use bit is tested first, so names in free slots do not count. Either side's name
  // matches, since a record may have been registered for one side only. The comparison uses the
  // whole name, so one that was cut at registration is not found by its full text.
  const tBTM_SEC_SERVICE *record(const char *name) {
    for (const tBTM_SEC_SERVICE &s : btm_cb.sec_cb.sec_serv_rec)
      if ((s.security_flags & BTM_SEC_SERV_IN_USE) &&
          (strcmp(s.orig_name, name) == 0 || strcmp(s.acpt_name, name) == 0))
        return &s;
    return nullptr;
  }

  int records_in_use() {
    int n = 0;
    for (const tBTM_SEC_SERVICE &s : btm_cb.sec_cb.sec_serv_rec) n += (s.security_flags & BTM_SEC_SERV_IN_USE) ? 1 : 0;
    return n;
  }

  // Consumes the sent commands and keeps just their opcodes. A test that also checks parameters
  // must take the packets with take_sent() or pump() instead, before calling this.
  std::vector<uint16_t> sent_ops() {
    std::vector<uint16_t> out;
    for (const Bytes &c : rig_.take_sent()) out.push_back(qxtest::cmd_opcode(c));
    return out;
  }

  // Writes the state directly, so going back to idle this way does not rerun anything. Tests must
  // call btm_sec_check_pending_reqs() afterwards to play the end of a pairing.
  void set_pairing(uint8_t state) {
    rig_.run([&] { btm_cb.sec_cb.pairing_state = state; });
  }
};

// ---- Registration ----

struct LevelCase {
  const char *name;
  bool orig;
  uint16_t level;
  uint8_t mode;
  // The whole flag word, including the in-use bit 0x0080 that a service without security also has.
  // An acceptor level of 0x0006 in mode 4 gives 0x0006 + 0x0080 + the man-in-the-middle bit 0x1000
  // = 0x1086. For an originator that last bit is 0x2000.
  uint16_t stored;
};

class LevelTest : public SecTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, StoresTheSidesBitsWithWhatTheModeAdds) {
  const LevelCase &c = GetParam();
  // The mode has to be set before the service is registered, because the extra bits are worked out
  // at registration and stored in the record.
  rig_.run([&] { btm_cb.sec_cb.security_mode = c.mode; });
  reg(c.orig, "Svc", 28, c.level, 0x19);
  ASSERT_NE(record("Svc"), nullptr);
  EXPECT_EQ(record("Svc")->security_flags, c.stored);
}

// The hands-free rows pass 0x0036, which holds bits of both sides: 0x0006 for accepting and 0x0030
// for originating. Just the registering side's part is stored, hence 0x1086 for one and 0x20B0 for
// the other.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelTest,
    ::testing::Values(
        // Encryption alone gets authentication but no man-in-the-middle bit.
        LevelCase{"AcceptorEncryptionMode4", false, 0x0004, 4, 0x0086},
        LevelCase{"AcceptorAuthEncryptMode4", false, 0x0006, 4, 0x1086},
        LevelCase{"OriginatorEncryptionMode4", true, 0x0020, 4, 0x00B0},
        LevelCase{"OriginatorAuthMode4", true, 0x0010, 4, 0x2090},
        LevelCase{"HandsFreeAcceptor", false, 0x0036, 4, 0x1086},
        LevelCase{"HandsFreeOriginator", true, 0x0036, 4, 0x20B0},
        LevelCase{"AcceptorAuthMode2NoMitm", false, 0x0002, 2, 0x0082},
        LevelCase{"NoSecurity", false, 0x0000, 4, 0x0080}),
    [](const auto &info) { return std::string(info.param.name); });

// The two sides merge by OR: 0x1086 | 0x20B0 = 0x30B6. The repeated acceptor registration must
// neither take a second record nor touch the originator's bits and channel. Setting the originator
// level to 0 then clears 0x2030 and leaves 0x1086.
TEST_F(SecTest, OneServiceNameGathersBothSidesInOneRecord) {
  reg(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 5);
  reg(true, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 7);
  reg(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 5);
  EXPECT_EQ(records_in_use(), 1);
  const tBTM_SEC_SERVICE *s = record("Handsfree");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->security_flags, 0x30B6);
  EXPECT_EQ(s->acpt_chan_id, 5u);
  EXPECT_EQ(s->orig_chan_id, 7u);
  // A new level for one side replaces that side's bits only.
  reg(true, "Handsfree", kHfServiceId, 0x0000, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 7);
  EXPECT_EQ(record("Handsfree")->security_flags, 0x1086);
}

// The name has 31 characters and 21 are kept. The second registration shows that the lookup
// compares names in their cut form; otherwise a long name would take a new record each time. The
// slot is read directly because record() would not match the full name.
TEST_F(SecTest, LongNamesAreCutTo21CharactersAndStillMatch) {
  const char *long_name = "A_very_long_service_name_indeed";
  reg(false, long_name, 6, 0x0002, 0x1005);
  reg(true, long_name, 6, 0x0010, 0x1005);
  EXPECT_EQ(records_in_use(), 1);
  EXPECT_EQ(strlen(btm_cb.sec_cb.sec_serv_rec[0].acpt_name), 21u);
}

// The loop fills all 32 records under different names. The PSM steps by 2 because a valid PSM is
// odd: 0x1001, 0x1003 and so on up to 0x103F. ok starts as true, so the expectation shows that the
// refusal came from the call.
TEST_F(SecTest, The33rdServiceIsRefusedAndLogged) {
  qxtest::LogCapture log;
  char name[16];
  for (int i = 0; i < BTM_SEC_MAX_SERVICE_RECORDS; ++i) {
    snprintf(name, sizeof name, "S%d", i);
    reg(false, name, 6, 0, static_cast<uint16_t>(0x1001 + 2 * i));
  }
  bool ok = true;
  rig_.run([&] { ok = BTM_SetSecurityLevel(false, "One more", 6, 0, 0x2001, 0, 0); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.contains("BTM_SEC_REG: Out of Service Records (32)")) << log.dump();
}

// The return value is the number of records removed. AVCTP goes first by its id, so clearing with
// id 0 finds Handsfree alone to remove and answers 1, sparing SDP. Clearing by PSM has no such
// exception and removes SDP as well.
TEST_F(SecTest, ClearingServicesKeepsSdp) {
  reg(false, "SDP", 0, 0, 1);
  reg(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 5);
  reg(false, "AVCTP", 39, 0x0012, kAvctpPsm);
  uint8_t n = 0;
  rig_.run([&] { n = BTM_SecClrService(39); });
  EXPECT_EQ(n, 1u);
  rig_.run([&] { n = BTM_SecClrService(0); });
  EXPECT_EQ(n, 1u);
  EXPECT_NE(record("SDP"), nullptr);
  rig_.run([&] { n = btm_sec_clr_service_by_psm(1); });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(records_in_use(), 0);
}

// ---- L2CAP checks ----

struct L2capCase {
  const char *name;
  uint8_t sm4;
  uint16_t earned;      // sec_flags the link has
  uint16_t psm;
  bool orig;
  uint16_t handle;
  // The returned result and the callback's result are separate expectations. SDP returns 0 but its
  // callback hears 17 (success without security), and a return of 1 goes with an empty callback
  // list, because the answer is still to come.
  tBTM_RESULT returned;
  std::vector<Done> calls;     // the requester's callback
  std::vector<uint16_t> sent;  // commands the check sent
};

class L2capTest : public SecTest, public ::testing::WithParamInterface<L2capCase> {};

// Each case runs against the same set of services, so a row differs only in peer, earned flags,
// PSM, side and handle. RFC_MUX and Handsfree share a PSM, which is what the multiplexer rows
// depend on. Commands from the setup are discarded before the check, so the last expectation sees
// the check's own steps.
TEST_P(L2capTest, DecidesOrRunsTheMissingSteps) {
  const L2capCase &c = GetParam();
  reg(false, "SDP", 0, 0, 1);
  reg(false, "RFC_MUX", 42, 0, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 0);
  reg(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, kHfScn);
  reg(false, "AVCTP", 39, 0x0012, kAvctpPsm);
  reg(true, "AVCTP", 39, 0x0012, kAvctpPsm);
  reg(false, "Enc only", 40, 0x0004, 0x1003);
  reg(true, "Dynamic", 41, 0x0012, 0x1001);
  known_peer(c.sm4, c.earned);
  rig_.take_sent();
  EXPECT_EQ(l2cap_check(c.psm, c.orig, c.handle), c.returned);
  EXPECT_EQ(take_done(), c.calls);
  EXPECT_EQ(sent_ops(), c.sent);
}

// sm4 has three states in these tests: KNOWN alone means the features were read and Simple Pairing
// is absent, TRUE means it is supported, and 0 means the features have not been read yet.
constexpr uint8_t kLegacy = BTM_SM4_KNOWN;
constexpr uint8_t kSsp = BTM_SM4_TRUE;
constexpr uint16_t kAuthed = BTM_SEC_AUTHENTICATED;
constexpr uint16_t kAuthEnc = BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;
constexpr uint16_t kNoLink = BTM_INVALID_HCI_HANDLE;

// A check starts one missing step at a time. "Enc only" on an authenticated legacy link: its level
// 0x0004 also requires authentication once registered, the link has that, so Set Connection
// Encryption goes out, 1 is returned and no callback is heard. With kNoLink the same check cannot
// send anything and ends with 6.
INSTANTIATE_TEST_SUITE_P(
    Checks, L2capTest,
    ::testing::Values(
        L2capCase{"SdpIsGrantedWithoutSecurity", kSsp, 0, 1, false, kHandle, 0, {{0, 7, 17}}, {}},
        L2capCase{"UnregisteredPsmIsRefused", kLegacy, 0, 0x1007, false, kHandle, 4, {{0, 7, 4}}, {}},
        // RFCOMM checks per channel for a legacy peer.
        L2capCase{"MultiplexerPsmLegacyPeerGrantedAtL2cap", kLegacy, 0, kRfcommPsm, false, kHandle, 0, {{0, 7, 0}}, {}},
        L2capCase{"DynamicOutgoingPsmLegacyGranted", kLegacy, 0, 0x1001, true, kHandle, 0, {{0, 7, 0}}, {}},
        L2capCase{"LegacyAcceptorAuthenticates", kLegacy, 0, kAvctpPsm, false, kHandle, 1, {}, {kAuthRequested}},
        L2capCase{"LegacyOriginatorAuthenticates", kLegacy, 0, kAvctpPsm, true, kHandle, 1, {}, {kAuthRequested}},
        L2capCase{"LegacyAuthenticatedLinkIsGranted", kLegacy, kAuthed, kAvctpPsm, false, kHandle, 0, {{0, 7, 0}}, {}},
        L2capCase{"EncryptionOnAnAuthenticatedLink", kLegacy, kAuthed, 0x1003, false, kHandle, 1, {}, {kSetConnEncrypt}},
        // A Simple Pairing peer needs authentication and encryption
        // everywhere, even on the multiplexer's PSM.
        L2capCase{"SspPeerMultiplexerPsmAuthenticates", kSsp, 0, kRfcommPsm, false, kHandle, 1, {}, {kAuthRequested}},
        L2capCase{"SspPeerAuthenticatedGetsEncryption", kSsp, kAuthed, kAvctpPsm, false, kHandle, 1, {},
                  {kSetConnEncrypt}},
        L2capCase{"SspPeerEncryptedLinkIsGranted", kSsp, kAuthEnc, kAvctpPsm, true, kHandle, 0, {{0, 7, 0}}, {}},
        // Features unknown: no callback until the ACL layer resubmits.
        L2capCase{"UnknownFeaturesWait", 0, 0, kAvctpPsm, false, kHandle, 1, {}, {}},
        // Without a link, missing security is refused, never granted.
        L2capCase{"NoLinkIsRefused", kLegacy, 0, kAvctpPsm, false, kNoLink, 6, {{0, 7, 6}}, {}},
        L2capCase{"NoLinkEncryptionIsRefused", kLegacy, kAuthed, 0x1003, false, kNoLink, 6, {{0, 7, 6}}, {}},
        L2capCase{"NoLinkNoSecurityNeededIsGranted", kLegacy, kAuthed, kAvctpPsm, false, kNoLink, 0, {{0, 7, 0}},
                  {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The test plays the ACL layer's part: it finds the pending mark, then overwrites all of sm4,
// which removes the mark and makes the peer legacy. Sent commands are not taken in between, so the
// single opcode at the end also shows that the waiting check sent nothing.
TEST_F(SecTest, UnknownFeaturesMarkTheDeviceForAResubmission) {
  reg(false, "AVCTP", 39, 0x0012, kAvctpPsm);
  known_peer(0, 0);
  EXPECT_EQ(l2cap_check(kAvctpPsm, false), BTM_CMD_STARTED);
  rig_.run([] { EXPECT_EQ(btm_find_dev(kPeer)->sm4 & BTM_SM4_REQ_PEND, BTM_SM4_REQ_PEND); });
  // Once the peer is known as legacy, the rerun authenticates.
  rig_.run([] { btm_find_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
  EXPECT_EQ(l2cap_check(kAvctpPsm, false), BTM_CMD_STARTED);
  EXPECT_EQ(sent_ops(), (std::vector<uint16_t>{kAuthRequested}));
}

// The device is added without a name, so the name step comes before authentication although both
// are missing. Only the name request may go out; authentication has to wait for its answer.
TEST_F(SecTest, UnknownNameIsReadFirst) {
  reg(false, "AVCTP", 39, 0x0012, kAvctpPsm);
  rig_.run([] {
    ASSERT_TRUE(BTM_SecAddDevice(kPeer, kPhoneClass, nullptr, nullptr, kNoTrust, nullptr, 0, 0));
    btm_find_dev(kPeer)->sm4 = BTM_SM4_KNOWN;
  });
  rig_.take_sent();
  EXPECT_EQ(l2cap_check(kAvctpPsm, false), BTM_CMD_STARTED);
  EXPECT_EQ(sent_ops(), (std::vector<uint16_t>{kRemoteNameRequest}));
}

// ---- Decisions while another check or a pairing runs ----

struct BusyCase {
  const char *name;
  bool orig;
  uint16_t level;
  uint16_t earned;
  tBTM_RESULT l2cap;  // 0 granted at once, 1 held back for L2CAP's resubmission
  tBTM_RESULT mx;     // 0 goes on (and is granted here), 1 queued
};

class BusyTest : public SecTest, public ::testing::WithParamInterface<BusyCase> {};

// A legacy peer in mode 2, while a pairing runs: the flags the link has
// earned decide.
TEST_P(BusyTest, EarnedFlagsDecide) {
  const BusyCase &c = GetParam();
  // Mode 2 is set before the registration, so the stored level gets no man-in-the-middle bit and
  // the cases compare plain authorization, authentication and encryption requirements with the
  // earned flags.
  rig_.run([] { btm_cb.sec_cb.security_mode = BTM_SEC_MODE_SERVICE; });
  reg(c.orig, "Svc", 28, c.level, 0x1003, BTM_SEC_PROTO_RFCOMM, 4);
  known_peer(kLegacy, c.earned);
  // The multiplexer check reads the handle from the record; the L2CAP check gets it as an
  // argument. Both need one here so that the pairing decides, not a missing link.
  rig_.run([] { btm_find_dev(kPeer)->hci_handle = kHandle; });
  set_pairing(1);
  EXPECT_EQ(l2cap_check(0x1003, c.orig), c.l2cap);
  EXPECT_EQ(take_done(), (c.l2cap == 0 ? std::vector<Done>{{0, 7, 0}} : std::vector<Done>{}));
  tBTM_RESULT rc = 0xFF;
  rig_.run([&] { rc = btm_sec_mx_access_request(kPeer, 0x1003, c.orig, BTM_SEC_PROTO_RFCOMM, 4, done_cb, ref(9)); });
  EXPECT_EQ(rc, c.mx);
  EXPECT_EQ(take_done(), (c.mx == 0 ? std::vector<Done>{{0, 9, 0}} : std::vector<Done>{}));
  // Nothing queued stays behind.
  set_pairing(BTM_PAIR_STATE_IDLE);
  // Queued requests live in the global control block, so they are run while the device record
  // still exists. Their callbacks are then discarded, since the cases are about the immediate
  // decision.
  rig_.run([] { btm_sec_check_pending_reqs(); });
  take_done();
}

constexpr uint16_t kAuthor = BTM_SEC_AUTHORIZED;
constexpr uint16_t kAll = BTM_SEC_AUTHORIZED | BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;

// The result is not simply "the earned flags cover the level". With kAll earned, level 0x0038
// passes at L2CAP but is queued by the multiplexer, level 0x0008 alone is held back by both, and
// acceptor level 0x0003 passes both. Check each row when the decision changes.
INSTANTIATE_TEST_SUITE_P(
    Levels, BusyTest,
    ::testing::Values(BusyCase{"OrigNone", true, 0x0000, 0, 0, 0},
                      BusyCase{"OrigAuthNotYet", true, 0x0010, 0, 1, 1},
                      BusyCase{"OrigAuthDone", true, 0x0010, kAuthed, 0, 0},
                      BusyCase{"OrigEncryptDone", true, 0x0030, kAuthEnc, 0, 0},
                      BusyCase{"OrigEncryptNotYet", true, 0x0030, kAuthed, 1, 1},
                      // The multiplexer always holds back a check that needs authorization.
                      BusyCase{"OrigAllDone", true, 0x0038, kAll, 0, 1},
                      BusyCase{"OrigAuthorizeAlone", true, 0x0008, kAll, 1, 1},
                      BusyCase{"AcptNone", false, 0x0000, 0, 0, 0},
                      BusyCase{"AcptAuthorizeNotYet", false, 0x0001, 0, 1, 1},
                      BusyCase{"AcptAuthorizeAuthDone", false, 0x0003, kAuthor | kAuthed, 0, 0},
                      BusyCase{"AcptAuthNotYet", false, 0x0002, 0, 1, 1},
                      BusyCase{"AcptEncryptDone", false, 0x0006, kAuthEnc, 0, 0},
                      BusyCase{"AcptAllDone", false, 0x0007, kAll, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Link key upgrade ----

uint8_t g_upgrade_answer = 1;
int g_upgrade_events = 0;
// The answer to an upgrade request travels back through the event's own data, not through the
// return value, which is 0 for every event.
uint8_t sp_cb(uint8_t event, void *p_data) {
  if (event == BTM_SP_UPGRADE_EVT) {
    ++g_upgrade_events;
    static_cast<tBTM_SP_UPGRADE *>(p_data)->upgrade = g_upgrade_answer != 0;
  }
  return 0;
}

struct UpgradeCase {
  const char *name;
  uint8_t key_type;
  uint8_t rmt_io_caps;
  uint8_t answer;
  // Kept apart from upgraded because the device manager may be asked and still decline. When no
  // better key is possible it must not be asked at all.
  bool asked;
  bool upgraded;  // authentication runs again
};

class UpgradeTest : public SecTest, public ::testing::WithParamInterface<UpgradeCase> {};

// A Simple Pairing peer with an unauthenticated key and a service asking for
// man-in-the-middle protection: a new key is made when the IO capabilities
// allow an authenticated one and the device manager agrees.
TEST_P(UpgradeTest, UnauthenticatedKeyIsReplacedWhenPossible) {
  const UpgradeCase &c = GetParam();
  g_upgrade_answer = c.answer;
  g_upgrade_events = 0;
  // This set replaces the one from SetUp, so there is no authorize upcall here; the AVCTP level
  // 0x0012 does not ask for authorization. The local IO capability is fixed at 1 so that the
  // peer's capability decides whether an authenticated key can be made.
  rig_.run([] {
    tBTM_SEC_APP_CBACKS cbs{};
    cbs.p_sp_callback = sp_cb;
    BTM_SecRegister(&cbs);
    btm_cb.devcb.loc_io_caps = 1;
  });
  reg(false, "AVCTP", 39, 0x0012, kAvctpPsm);
  // The link already has authentication and encryption, so the check would be granted if the key
  // type did not count. A new authentication can therefore only come from the upgrade.
  known_peer(kSsp, kAuthEnc);
  rig_.run([&] {
    tBTM_SEC_DEV *p = btm_find_dev(kPeer);
    p->link_key_type = c.key_type;
    p->rmt_io_caps = c.rmt_io_caps;
  });
  rig_.take_sent();
  // A declined or impossible upgrade does not refuse the service: the check succeeds with the key
  // there is and nothing is sent.
  EXPECT_EQ(l2cap_check(kAvctpPsm, false), c.upgraded ? BTM_CMD_STARTED : BTM_SUCCESS);
  EXPECT_EQ(g_upgrade_events, c.asked ? 1 : 0);
  EXPECT_EQ(sent_ops(), (c.upgraded ? std::vector<uint16_t>{kAuthRequested} : std::vector<uint16_t>{}));
}

INSTANTIATE_TEST_SUITE_P(Keys, UpgradeTest,
                         ::testing::Values(UpgradeCase{"DisplayYesNoPeerUpgrades", 4, 1, 1, true, true},
                                           UpgradeCase{"DeviceManagerKeepsTheKey", 4, 1, 0, true, false},
                                           UpgradeCase{"NoIoPeerCannotUpgrade", 4, 3, 1, false, false},
                                           UpgradeCase{"DisplayOnlyPeerCannotUpgrade", 4, 0, 1, false, false},
                                           UpgradeCase{"AuthenticatedKeyStays", 5, 1, 1, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Abort, outgoing service, temporary authorization ----

TEST_F(SecTest, AbortDropsTheWaitingCheckUncalled) {
  reg(false, "Svc", 28, BTM_SEC_IN_AUTHORIZE, 0x1003);
  known_peer(kLegacy, kAuthed);
  g_authorize_answer = 1;
  EXPECT_EQ(l2cap_check(0x1003, false), BTM_CMD_STARTED);
  rig_.run([] { btm_sec_abort_access_req(kPeer); });
  rig_.run([] { BTM_DeviceAuthorized(kPeer, 0, nullptr); });
  EXPECT_TRUE(take_done().empty());
  // The device is free for the next check.
  reg(false, "Other", 29, 0, 0x1005);
  EXPECT_EQ(l2cap_check(0x1005, false), BTM_SUCCESS);
}

// Both records share PSM 0x19 and differ by channel, which an L2CAP check does not pass, so the
// outgoing service recorded last has to decide. Both levels require authorization so that the
// prompts reveal the choice: 38 after the registrations, 37 after BTM_SetOutService.
TEST_F(SecTest, OutServiceChoosesTheOriginatorRecord) {
  reg(true, "AVDTP sig", 37, BTM_SEC_OUT_AUTHORIZE, 0x19, BTM_SEC_PROTO_AVDT, 0);
  reg(true, "AVDTP media", 38, BTM_SEC_OUT_AUTHORIZE, 0x19, BTM_SEC_PROTO_AVDT, 1);
  known_peer(kSsp, kAuthEnc);
  // The last registration is the outgoing service.
  EXPECT_EQ(l2cap_check(0x19, true), BTM_SUCCESS);
  rig_.run([] { BTM_SetOutService(kPeer, 37, 0); });
  EXPECT_EQ(l2cap_check(0x19, true), BTM_SUCCESS);
  EXPECT_EQ(g_authorized_ids, (std::vector<uint8_t>{38, 37}));
}

// An authorization lasts for repeated checks of the same service, so without the clear the second
// check would not prompt and the count would stay 1. For a device without a record the clear just
// logs.
TEST_F(SecTest, TemporaryAuthorizationEndsWithTheChannel) {
  qxtest::LogCapture log;
  rig_.run([] { btm_sec_clr_temp_auth_service(kPeer2); });
  EXPECT_TRUE(log.contains("btm_sec_clr_temp_auth_service() - no dev CB")) << log.dump();
  reg(false, "Svc", 28, BTM_SEC_IN_AUTHORIZE, 0x1003);
  known_peer(kLegacy, kAuthed);
  g_authorize_answer = 0;
  EXPECT_EQ(l2cap_check(0x1003, false), BTM_SUCCESS);
  EXPECT_EQ(g_authorized_ids.size(), 1u);
  rig_.run([] { btm_sec_clr_temp_auth_service(kPeer); });
  EXPECT_EQ(l2cap_check(0x1003, false), BTM_SUCCESS);
  EXPECT_EQ(g_authorized_ids.size(), 2u);
}

// ---- Checks while the link comes up ----

TEST_F(SecTest, CheckWhileTheLinkComesUpIsDecidedAtConnectionComplete) {
  reg(false, "AVCTP", 39, 0x0012, kAvctpPsm);
  known_peer(kLegacy, 0);
  rig_.event(connection_request(kPeer, kPhoneClass));
  pump();
  EXPECT_EQ(l2cap_check(kAvctpPsm, false, kNoLink), BTM_CMD_STARTED);
  EXPECT_TRUE(take_done().empty());
  // The link comes up encrypted: nothing is left to do.
  Bytes cc = connection_complete(0x00, kHandle, kPeer);
  cc.back() = 0x01;
  rig_.event(cc);
  EXPECT_EQ(take_done(), (std::vector<Done>{{BT_TRANSPORT_BR_EDR, 7, 0}}));
}

// The link comes up unencrypted, so authentication is still missing. The opcode is searched for
// rather than compared with the full list, because the connection makes other commands go out too.
// The requester hears nothing until authentication ends.
TEST_F(SecTest, CheckWhileTheLinkComesUpAuthenticatesOnceItIsUp) {
  reg(false, "AVCTP", 39, 0x0012, kAvctpPsm);
  known_peer(kLegacy, 0);
  rig_.event(connection_request(kPeer, kPhoneClass));
  pump();
  EXPECT_EQ(l2cap_check(kAvctpPsm, false, kNoLink), BTM_CMD_STARTED);
  rig_.event(connection_complete(0x00, kHandle, kPeer));
  std::vector<uint16_t> ops = opcodes(pump());
  EXPECT_NE(std::find(ops.begin(), ops.end(), kAuthRequested), ops.end());
  EXPECT_TRUE(take_done().empty());
}

// A connection that fails must still answer the waiting requester, and with the reason: status
// 0x04 becomes BTM_DEVICE_TIMEOUT.
TEST_F(SecTest, CheckWhileTheLinkComesUpEndsWhenTheConnectionFails) {
  reg(false, "AVCTP", 39, 0x0012, kAvctpPsm);
  known_peer(kLegacy, 0);
  rig_.event(connection_request(kPeer, kPhoneClass));
  pump();
  EXPECT_EQ(l2cap_check(kAvctpPsm, false, kNoLink), BTM_CMD_STARTED);
  rig_.event(connection_complete(0x04, kHandle, kPeer));  // page timeout
  EXPECT_EQ(take_done(), (std::vector<Done>{{BT_TRANSPORT_BR_EDR, 7, BTM_DEVICE_TIMEOUT}}));
}

// ---- Authorization ----

struct AuthorizeCase {
  const char *name;
  uint8_t service_id;
  // Service id n is bit n % 32 of word n / 32. Id 45 is word 1, bit 13, as in the
  // TrustedHighService row. Id 200 would be word 6, beyond the three words, so the range has to be
  // checked before the mask is read.
  uint32_t trusted[3];
  uint8_t last_id;  // authorized last time
  bool upcall;
  uint8_t answer;
  tBTM_RESULT returned;
  bool prompted;
};

class AuthorizeTest : public SecTest, public ::testing::WithParamInterface<AuthorizeCase> {};

// The mask and the last authorized service are written after known_peer, which adds the device
// with no trust. For rows without an upcall an empty callback set is registered last, and the
// check must then refuse rather than grant.
TEST_P(AuthorizeTest, PromptsUnlessTrustedOrAuthorizedForTheService) {
  const AuthorizeCase &c = GetParam();
  reg(false, "Svc", c.service_id, BTM_SEC_IN_AUTHORIZE, 0x1003);
  known_peer(kLegacy, kAuthed);
  g_authorize_answer = c.answer;
  rig_.run([&] {
    tBTM_SEC_DEV *p = btm_find_dev(kPeer);
    memcpy(p->trusted_mask, c.trusted, sizeof c.trusted);
    p->last_author_service_id = c.last_id;
    if (!c.upcall) {
      tBTM_SEC_APP_CBACKS none{};
      BTM_SecRegister(&none);
    }
  });
  EXPECT_EQ(l2cap_check(0x1003, false), c.returned);
  EXPECT_EQ(!g_authorized_ids.empty(), c.prompted);
}

INSTANTIATE_TEST_SUITE_P(
    Services, AuthorizeTest,
    ::testing::Values(AuthorizeCase{"AuthorizedNow", 28, {}, 0, true, 0, 0, true},
                      AuthorizeCase{"RefusedByTheUser", 28, {}, 0, true, 11, 11, true},
                      AuthorizeCase{"AnswerFollows", 28, {}, 0, true, 1, 1, true},
                      AuthorizeCase{"NoUpcallRefuses", 28, {}, 0, false, 0, 4, false},
                      AuthorizeCase{"TrustedServiceIsNotPrompted", 28, {1u << 28, 0, 0}, 0, true, 11, 0, false},
                      AuthorizeCase{"TrustedHighServiceIsNotPrompted", 45, {0, 1u << 13, 0}, 0, true, 11, 0, false},
                      AuthorizeCase{"AllTrustedIsNotPrompted", 28, {~0u, ~0u, ~0u}, 0, true, 11, 0, false},
                      AuthorizeCase{"SameServiceAsLastTimeIsNotPrompted", 28, {}, 28, true, 11, 0, false},
                      AuthorizeCase{"OtherServiceThanLastTimeIsPrompted", 28, {}, 39, true, 11, 11, true},
                      // Ids beyond the trusted mask's range are never trusted.
                      AuthorizeCase{"IdAboveTheTableIsPrompted", 67, {}, 0, true, 11, 11, true},
                      AuthorizeCase{"IdAboveTheTableAllTrustedIsPrompted", 200, {~0u, ~0u, ~0u}, 0, true, 11, 11,
                                    true}),
    [](const auto &info) { return std::string(info.param.name); });

// The first half ends with a later grant, which is remembered for service 28. The second half uses
// service 29, since a repeat of 28 would pass without a prompt and there would be nothing to
// refuse.
TEST_F(SecTest, LaterAnswerOfTheUserCompletesTheCheck) {
  reg(false, "Svc", 28, BTM_SEC_IN_AUTHORIZE, 0x1003);
  known_peer(kLegacy, kAuthed);
  g_authorize_answer = 1;
  EXPECT_EQ(l2cap_check(0x1003, false), BTM_CMD_STARTED);
  EXPECT_TRUE(take_done().empty());
  rig_.run([] { BTM_DeviceAuthorized(kPeer, 0, nullptr); });
  EXPECT_EQ(take_done(), (std::vector<Done>{{BT_TRANSPORT_BR_EDR, 7, 0}}));
  // The same service is not prompted again.
  g_authorized_ids.clear();
  EXPECT_EQ(l2cap_check(0x1003, false), BTM_SUCCESS);
  EXPECT_TRUE(g_authorized_ids.empty());

  // A refusal later ends the check with the user's answer.
  reg(false, "Other", 29, BTM_SEC_IN_AUTHORIZE, 0x1005);
  // Drops the immediate grant from the repeated check, so the final list holds the refusal alone.
  take_done();
  EXPECT_EQ(l2cap_check(0x1005, false), BTM_CMD_STARTED);
  rig_.run([] { BTM_DeviceAuthorized(kPeer, BTM_NOT_AUTHORIZED, nullptr); });
  EXPECT_EQ(take_done(), (std::vector<Done>{{BT_TRANSPORT_BR_EDR, 7, BTM_NOT_AUTHORIZED}}));
}

// The upcall refusing at once ends the check: the device is idle again, so a
// later check prompts anew and the link can be dropped.
TEST_F(SecTest, RefusalFromTheUpcallAtOnceLeavesTheDeviceIdle) {
  reg(false, "Svc", 28, BTM_SEC_IN_AUTHORIZE, 0x1003);
  known_peer(kLegacy, kAuthed);
  g_authorize_answer = BTM_NOT_AUTHORIZED;
  EXPECT_EQ(l2cap_check(0x1003, false), BTM_NOT_AUTHORIZED);
  EXPECT_EQ(take_done(), (std::vector<Done>{{0, 7, BTM_NOT_AUTHORIZED}}));
  rig_.run([] { EXPECT_EQ(btm_find_dev(kPeer)->sec_state, BTM_SEC_STATE_IDLE); });

  g_authorize_answer = 0;
  EXPECT_EQ(l2cap_check(0x1003, false), BTM_SUCCESS);
  EXPECT_EQ(g_authorized_ids, (std::vector<uint8_t>{28, 28}));
  EXPECT_EQ(take_done(), (std::vector<Done>{{0, 7, 0}}));
  rig_.take_sent();
  tBTM_RESULT rc = 0xFF;
  rig_.run([&] { rc = btm_sec_disconnect(kHandle, 0x13); });
  EXPECT_EQ(rc, BTM_CMD_STARTED);
  EXPECT_EQ(sent_ops(), (std::vector<uint16_t>{0x0406}));
}

// ---- Multiplexer checks ----

TEST_F(SecTest, MultiplexerChecksFindTheChannelsRecord) {
  reg(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, kHfScn);
  known_peer(kLegacy, kAuthEnc);
  EXPECT_EQ(mx_check(false, kHfScn), BTM_SUCCESS);
  EXPECT_EQ(take_done(), (std::vector<Done>{{0, 9, 0}}));
  // The channel is registered for accepting only.
  qxtest::LogCapture log;
  EXPECT_EQ(mx_check(true, kHfScn), BTM_NO_RESOURCES);
  EXPECT_EQ(take_done(), (std::vector<Done>{{0, 9, BTM_MODE_UNSUPPORTED}}));
  EXPECT_TRUE(log.contains("Security Manager: MX service not found PSM:3 Proto:3 SCN:2")) << log.dump();
}

// The level needs authentication and encryption and the link has the first, so encryption is the
// one missing step. Without a handle in the record it cannot be started and the check is refused;
// with one, the command goes out and the callback waits for its result.
TEST_F(SecTest, MultiplexerCheckRunsTheMissingSteps) {
  reg(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, kHfScn);
  known_peer(kLegacy, kAuthed);
  rig_.take_sent();
  // No link: refused.
  EXPECT_EQ(mx_check(false, kHfScn), BTM_WRONG_MODE);
  EXPECT_EQ(take_done(), (std::vector<Done>{{0, 9, BTM_WRONG_MODE}}));
  rig_.run([] { btm_find_dev(kPeer)->hci_handle = kHandle; });
  EXPECT_EQ(mx_check(false, kHfScn), BTM_CMD_STARTED);
  EXPECT_EQ(sent_ops(), (std::vector<uint16_t>{kSetConnEncrypt}));
  EXPECT_TRUE(take_done().empty());
}

// Two channels of one device checked at once: the second waits for the
// first instead of taking over its callback, and each caller hears its own
// result, whatever the user answered for the first.
struct TwoChecksCase {
  const char *name;
  uint8_t answer;  // the user's answer to the first check's authorization
};

class TwoChecksTest : public SecTest, public ::testing::WithParamInterface<TwoChecksCase> {};

// The refs 1 and 2 tell the callers apart. The user's answer ends the first check, then the queued
// one is run again as a new request, which explains the order and the transport 0 of the second
// entry. A refusal for Serial must not carry over to Handsfree, and the single id 29 shows that
// Handsfree caused no prompt.
TEST_P(TwoChecksTest, SecondCheckOfTheDeviceWaitsForTheFirst) {
  constexpr uint8_t kSerialScn = 5;
  reg(false, "Serial", 29, BTM_SEC_IN_AUTHORIZE, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, kSerialScn);
  reg(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, kHfScn);
  linked_peer(BTM_SM4_KNOWN);
  g_authorize_answer = BTM_CMD_STARTED;  // the user answers later
  EXPECT_EQ(mx_check(false, kSerialScn, kPeer, 1), BTM_CMD_STARTED);
  // The hands-free channel has all it needs, yet waits for the running check.
  EXPECT_EQ(mx_check(false, kHfScn, kPeer, 2), BTM_CMD_STARTED);
  EXPECT_TRUE(take_done().empty());

  const uint8_t answer = GetParam().answer;
  rig_.run([answer] { BTM_DeviceAuthorized(kPeer, answer, nullptr); });
  EXPECT_EQ(take_done(), (std::vector<Done>{{BT_TRANSPORT_BR_EDR, 1, answer}, {0, 2, BTM_SUCCESS}}));
  EXPECT_EQ(g_authorized_ids, (std::vector<uint8_t>{29}));
  rig_.run([] { EXPECT_TRUE(GKI_queue_is_empty(&btm_cb.sec_cb.pending_mx_queue)); });
}

INSTANTIATE_TEST_SUITE_P(Answers, TwoChecksTest,
                         ::testing::Values(TwoChecksCase{"FirstGranted", BTM_SUCCESS},
                                           TwoChecksCase{"FirstRefused", BTM_NOT_AUTHORIZED}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Held back during a pairing ----

class HoldBackTest : public SecTest {
 protected:
  // The link already has authentication and encryption, so a check that waits in these tests does
  // so because of the pairing and the unknown features, not for a missing step. When rerun after
  // the pairing it can be granted at once.
  void SetUp() override {
    SecTest::SetUp();
    reg(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, kHfScn);
    linked_peer(0);  // features not decisive: hold back
    rig_.take_sent();
  }
};

TEST_F(HoldBackTest, CheckDuringAnotherPairingIsRerunWhenItEnds) {
  set_pairing(1);
  EXPECT_EQ(mx_check(false, kHfScn), BTM_CMD_STARTED);
  EXPECT_TRUE(take_done().empty());
  set_pairing(BTM_PAIR_STATE_IDLE);
  rig_.run([] { btm_sec_check_pending_reqs(); });
  EXPECT_EQ(take_done(), (std::vector<Done>{{0, 9, 0}}));
}

// L2CAP keeps its own request, so the security manager stores nothing to call back and just asks
// for a resubmission. The recorded calls are cleared after the setup so that the count of 1 covers
// this test's steps alone.
TEST_F(HoldBackTest, HeldBackL2capCheckIsResubmittedByL2cap) {
  reg(false, "AVCTP", 39, 0x0012, kAvctpPsm);
  set_pairing(1);
  standin_calls_clear();
  EXPECT_EQ(l2cap_check(kAvctpPsm, false), BTM_CMD_STARTED);
  EXPECT_TRUE(take_done().empty());
  // SDP is never held back.
  rig_.run([&] { BTM_SetSecurityLevel(false, "SDP", 0, 0, 1, 0, 0); });
  EXPECT_EQ(l2cap_check(1, false), BTM_SUCCESS);
  EXPECT_EQ(take_done(), (std::vector<Done>{{0, 7, BTM_SUCCESS_NO_SECURITY}}));
  set_pairing(BTM_PAIR_STATE_IDLE);
  rig_.run([] { btm_sec_check_pending_reqs(); });
  EXPECT_EQ(standin_calls_of("l2cu_resubmit_pending_sec_req"), 1u);
}

// The link goes while the check is queued, so the rerun must not grant or start anything for it.
// Whatever was heard at the disconnection itself is discarded; the expectation covers the rerun.
TEST_F(HoldBackTest, HeldBackCheckWhoseLinkWentIsDroppedUncalled) {
  set_pairing(1);
  EXPECT_EQ(mx_check(false, kHfScn), BTM_CMD_STARTED);
  rig_.event(disconnection_complete(kHandle, 0x13));
  take_done();
  set_pairing(BTM_PAIR_STATE_IDLE);
  rig_.run([] { btm_sec_check_pending_reqs(); });
  EXPECT_TRUE(take_done().empty());
}

// Taking buffers until GKI_getbuf returns null leaves none for the queue entry. Filling, checking
// and freeing happen in one run() so that no other work on the stack changes the pool in between.
// The refused request must be answered once and not be queued, which the later rerun confirms.
TEST_F(HoldBackTest, CheckThatCannotBeHeldBackForWantOfABufferIsRefused) {
  set_pairing(1);
  tBTM_RESULT rc = 0xFF;
  rig_.run([&] {
    std::vector<void *> taken;
    while (void *p = GKI_getbuf(sizeof(tBTM_SEC_MX_REQUEST))) taken.push_back(p);
    rc = btm_sec_mx_access_request(kPeer, kRfcommPsm, false, BTM_SEC_PROTO_RFCOMM, kHfScn, done_cb, ref(9));
    for (void *p : taken) GKI_freebuf(p);
  });
  EXPECT_EQ(rc, BTM_NO_RESOURCES);
  EXPECT_EQ(take_done(), (std::vector<Done>{{0, 9, BTM_NO_RESOURCES}}));
  set_pairing(BTM_PAIR_STATE_IDLE);
  rig_.run([] { btm_sec_check_pending_reqs(); });
  EXPECT_TRUE(take_done().empty());
}

// ---- Encryption on request ----

TEST_F(SecTest, SetEncryptionAnswersEncryptedBusyAndNotConnected) {
  tBTM_RESULT rc = 0xFF;
  rig_.run([&] { rc = BTM_SetEncryption(kPeer, BT_TRANSPORT_BR_EDR, done_cb, ref(3)); });
  EXPECT_EQ(rc, BTM_WRONG_MODE);
  EXPECT_EQ(take_done(), (std::vector<Done>{{BT_TRANSPORT_BR_EDR, 3, BTM_WRONG_MODE}}));

  known_peer(kLegacy, kAuthEnc);
  rig_.take_sent();
  rig_.run([&] {
    btm_find_dev(kPeer)->hci_handle = kHandle;
    rc = BTM_SetEncryption(kPeer, BT_TRANSPORT_BR_EDR, done_cb, ref(3));
  });
  EXPECT_EQ(rc, BTM_SUCCESS);
  EXPECT_EQ(take_done(), (std::vector<Done>{{BT_TRANSPORT_BR_EDR, 3, 0}}));
  EXPECT_TRUE(sent_ops().empty());

  known_peer(kLegacy, kAuthed, kPeer2);
  rig_.run([&] {
    // A handle different from kHandle, because the record of kPeer still holds that one and both
    // links exist at the same time here.
    btm_find_dev(kPeer2)->hci_handle = 0x0043;
    rc = BTM_SetEncryption(kPeer2, BT_TRANSPORT_BR_EDR, done_cb, ref(4));
  });
  EXPECT_EQ(rc, BTM_CMD_STARTED);
  EXPECT_EQ(sent_ops(), (std::vector<uint16_t>{kSetConnEncrypt}));
  rig_.run([&] { rc = BTM_SetEncryption(kPeer2, BT_TRANSPORT_BR_EDR, done_cb, ref(5)); });
  EXPECT_EQ(rc, BTM_BUSY);
  EXPECT_EQ(take_done(), (std::vector<Done>{{BT_TRANSPORT_BR_EDR, 5, BTM_BUSY}}));
}

// ---- Encryption lost ----

// A link that carried a service requiring encryption and loses it (the
// peer switched it off, or it could not be switched on again) is dropped
// with reason 0x05 unless it is back within 5 s; a link whose services never
// needed it stays.
struct EncryptionLossCase {
  const char *name;
  bool encrypted_service;  // the granted check required encryption
  // Compared with the loop's second, which runs from 1 to 10, so -1 never matches. The event is
  // fed after the clock has moved: 4 arrives one second before the 5 s run out, 6 one second too
  // late.
  int back_after;          // seconds until encryption is back; -1 never
  int link_down_after;     // seconds until the link goes by itself; -1 never
  bool dropped;
};

class EncryptionLossTest : public SecTest, public ::testing::WithParamInterface<EncryptionLossCase> {};

// The granted check is what ties the link to a service; it has to come before encryption is lost.
// Commands are taken and checked in each of the first four seconds, so the final list holds those
// from the fifth second on.
TEST_P(EncryptionLossTest, LinkIsDroppedWhenEncryptionIsNotBackInTime) {
  const EncryptionLossCase &c = GetParam();
  reg(false, "Handsfree", kHfServiceId, 0x0036, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, kHfScn);
  reg(false, "Plain", 29, 0x0002, kRfcommPsm, BTM_SEC_PROTO_RFCOMM, 5);
  linked_peer(kLegacy);
  EXPECT_EQ(mx_check(false, c.encrypted_service ? kHfScn : 5), BTM_SUCCESS);
  rig_.take_sent();
  rig_.event(encryption_change(0x00, kHandle, 0));
  for (int second = 1; second <= 10; ++second) {
    rig_.advance_main_list(1);
    if (second == c.back_after) rig_.event(encryption_change(0x00, kHandle, 1));
    if (second == c.link_down_after) rig_.event(disconnection_complete(kHandle, 0x13));
    if (second < 5) {
      EXPECT_TRUE(rig_.take_sent().empty()) << "dropped before the grace ended";
    }
  }
  const std::vector<Bytes> sent = rig_.take_sent();
  if (c.dropped) {
    // The raw packet: opcode 0x0406 low byte first, three parameter bytes, handle 0x0042 low byte
    // first, and the reason 0x05.
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x06, 0x04, 0x03, 0x42, 0x00, 0x05}}));
  } else {
    EXPECT_TRUE(sent.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, EncryptionLossTest,
    ::testing::Values(EncryptionLossCase{"NotBackIsDropped", true, -1, -1, true},
                      EncryptionLossCase{"BackWithinTheGraceStays", true, 4, -1, false},
                      EncryptionLossCase{"BackTooLateIsDropped", true, 6, -1, true},
                      EncryptionLossCase{"NoEncryptedServiceStays", false, -1, -1, false},
                      EncryptionLossCase{"LinkGoneMeanwhileSendsNothing", true, -1, 3, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Settings and reset ----

TEST_F(SecTest, ResetOfASimplePairingControllerEnablesItAndRegistersTheMultiplexer) {
  rig_.take_sent();
  rig_.run([] { btm_sec_dev_reset(); });
  const std::vector<Cmd> cmds = pump();
  // Asserted rather than expected, because the next lines index both commands. The multiplexer's
  // record is registered without any level, so its flags equal the in-use bit alone, and its
  // security is left to the checks per channel.
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{kWriteSspMode, kSetEventMask}));
  EXPECT_EQ(hex(cmds[0].params), "01");
  EXPECT_EQ(hex(cmds[1].params), "ff ff ff ff ff ff bf 1d");
  const tBTM_SEC_SERVICE *s = record("RFC_MUX");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->psm, kRfcommPsm);
  EXPECT_EQ(s->service_id, 42);
  EXPECT_EQ(s->security_flags, BTM_SEC_SERV_IN_USE);
  EXPECT_EQ(btm_cb.devcb.loc_io_caps, 1);
  EXPECT_EQ(BTM_GetSecurityMode(), BTM_SEC_MODE_SP);

  // Again: still one record.
  rig_.run([] { btm_sec_dev_reset(); });
  pump();
  EXPECT_EQ(records_in_use(), 1);
}

// Byte 6, bit 3 of the first feature page is LMP feature 6 * 8 + 3 = 51, Simple Pairing support in
// the controller. It has to be cleared before the reset, which reads it to choose the mode. No
// command may go to a controller that lacks the feature.
TEST_F(SecTest, ResetWithoutSimplePairingUsesServiceLevelMode) {
  rig_.run([] {
    btm_cb.devcb.local_lmp_features[0][6] &= static_cast<uint8_t>(~0x08);
    btm_sec_dev_reset();
  });
  EXPECT_TRUE(pump().empty());
  EXPECT_EQ(BTM_GetSecurityMode(), BTM_SEC_MODE_SERVICE);
}

// Mode 3 is ignored with a log line and no command. Mode 5 is not ignored: it sends the same two
// commands as mode 4 and ends in the same mode. 0x1804 is group 6, command 4, Write Simple Pairing
// Debug Mode, and its parameter must be 00 in both cases.
TEST_F(SecTest, SecurityModeAcceptsOnlySimplePairingModes) {
  qxtest::LogCapture log;
  rig_.run([] { BTM_SetSecurityMode(3); });
  EXPECT_TRUE(log.contains("BTM_SetSecurityMode: unknown mode:3")) << log.dump();
  EXPECT_TRUE(pump().empty());
  rig_.run([] { BTM_SetSecurityMode(4); });
  const std::vector<Cmd> cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{kWriteSspMode, 0x1804}));
  EXPECT_EQ(hex(cmds[1].params), "00");
  EXPECT_EQ(BTM_GetSecurityMode(), BTM_SEC_MODE_SP);
  // Debug mode (a published key pair) stays off.
  rig_.run([] { BTM_SetSecurityMode(5); });
  const std::vector<Cmd> debug = pump();
  ASSERT_EQ(opcodes(debug), (std::vector<uint16_t>{kWriteSspMode, 0x1804}));
  EXPECT_EQ(hex(debug[1].params), "00");
  EXPECT_EQ(BTM_GetSecurityMode(), BTM_SEC_MODE_SP);
  EXPECT_TRUE(log.contains("BTM_SetSecurityMode: Simple Pairing debug mode refused")) << log.dump();
}

// The flags are kept per transport, so what the classic link earned does not show up for LE, which
// reads 0. The expected link key flag comes from the key known_peer passes in. Without a device
// record the queries answer false and null.
TEST_F(SecTest, QueriesAndNameNotifySlots) {
  uint8_t flags = 0xEE;
  rig_.run([&] { EXPECT_FALSE(BTM_GetSecurityFlags(kPeer, &flags)); });
  EXPECT_EQ(BTM_ReadTrustedMask(kPeer), nullptr);
  known_peer(kLegacy, kAuthEnc);
  rig_.run([&] {
    EXPECT_TRUE(BTM_GetSecurityFlags(kPeer, &flags));
    EXPECT_EQ(flags, BTM_SEC_IN_USE | BTM_SEC_NAME_KNOWN | BTM_SEC_LINK_KEY_KNOWN | kAuthEnc);
    EXPECT_TRUE(BTM_GetSecurityFlagsByTransport(kPeer, &flags, BT_TRANSPORT_LE));
    EXPECT_EQ(flags, 0);
    EXPECT_NE(BTM_ReadTrustedMask(kPeer), nullptr);
  });
  static int heard[3];
  // The unary plus turns a lambda without captures into a plain function pointer, which the
  // callback slots need. It works because heard is static and needs no capture.
  auto *cb1 = +[](const BD_ADDR, const uint8_t *, const uint8_t *) { ++heard[0]; };
  auto *cb2 = +[](const BD_ADDR, const uint8_t *, const uint8_t *) { ++heard[1]; };
  auto *cb3 = +[](const BD_ADDR, const uint8_t *, const uint8_t *) { ++heard[2]; };
  // There are two slots, so the third callback is refused until one is deleted. Deleting a
  // callback that is no longer registered answers false, and the freed slot can be used again.
  rig_.run([&] {
    EXPECT_TRUE(BTM_SecAddRmtNameNotifyCallback(cb1));
    EXPECT_TRUE(BTM_SecAddRmtNameNotifyCallback(cb2));
    EXPECT_FALSE(BTM_SecAddRmtNameNotifyCallback(cb3));
    EXPECT_TRUE(BTM_SecDeleteRmtNameNotifyCallback(cb1));
    EXPECT_FALSE(BTM_SecDeleteRmtNameNotifyCallback(cb1));
    EXPECT_TRUE(BTM_SecAddRmtNameNotifyCallback(cb3));
  });
}

}  // namespace
}  // namespace acltest
