// ctest: LABELS=tsan
// ctest: WRAP=l2cu_resubmit_pending_sec_req
// ACL link records: links come up through the decoder, the security
// connection stand-ins and the L2CAP link double, are read (clock offset,
// version, feature pages) and reported up, counted in the busy level and
// reported down; pages are serialised; packet types and payload sizes follow
// both sides' features; server channel numbers.
#include <gtest/gtest.h>

#include <functional>

#include "acl_world.h"
#include "btm_int.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "hcidefs.h"
#include "l2c_int.h"
#include "l2c_link_kit.h"
#include "standin_calls.h"
#include "l2c_call_watch.h"

// When the link manager has L2CAP run its held-back checks again.
QXTEST_WATCH_CALL(void, l2cu_resubmit_pending_sec_req, (const BD_ADDR bd_addr), bd_addr, (bd_addr))

namespace acltest {
namespace {

// Addresses are stored most significant byte first, while HCI commands carry them reversed, so
// this peer shows up as "42 00 01 01 aa 00" in the expected command parameters.
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer2 = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
constexpr uint8_t kPhoneClass[3] = {0x5A, 0x02, 0x0C};
// Bit 0 of byte 0 on page 1 is the peer host's Simple Pairing bit. Together with the controller's
// bit on page 0 it decides whether the peer counts as capable of secure pairing.
constexpr uint8_t kPage1HostSsp[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};

using AclTest = AclWorld;

// Walks one incoming link through its whole life. A completed connection is not yet "up": the link
// is counted and reported once its last feature page has arrived, so event list and link count are
// checked both before and after that point.
TEST_F(AclTest, IncomingLinkIsReadThenReportedUpCountedAndReportedDown) {
  rig_.event(connection_request(kPeer, kPhoneClass));
  auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0409}));
  EXPECT_EQ(hex(cmds[0].params), "42 00 01 01 aa 00 01");  // accepted, staying slave

  rig_.event(connection_complete(0x00, 0x0042, kPeer));
  // Clock offset, version and features are read; the default policy is
  // applied; the security manager reads the unknown name.
  cmds = pump();
  // In order: Read Clock Offset, Read Remote Version, Read Remote Supported Features, Remote Name
  // Request, Write Link Policy Settings. The policy of the new link is written now, before
  // anything is reported up.
  EXPECT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x041F, 0x041D, 0x041B, 0x0419, 0x080D}));
  EXPECT_TRUE(LinkEvents::take().empty());
  EXPECT_EQ(BTM_GetNumAclLinks(), 0u);

  // The version and clock offset replies are only stored. The features reply moves the link on,
  // here to a read of page 1, because this page 0 has the extended-features bit set.
  rig_.event(version_complete(0x00, 0x0042, 9, 0x05F1, 0x1234));
  rig_.event(clock_offset_complete(0x0042, 0x3210));
  rig_.event(features_complete(0x00, 0x0042, kBtvirtFeatures));
  cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x041C}));
  EXPECT_EQ(hex(cmds[0].params), "42 00 01");  // page 1
  EXPECT_TRUE(LinkEvents::take().empty());

  // The arguments after the handle are the page number and the peer's highest page. Page 1 of 1
  // ends the reading, so this reply establishes the link.
  rig_.event(ext_features_complete(0x00, 0x0042, 1, 1, kPage1HostSsp));
  cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x040F, 0x080D}));
  // Handle 0x0042, then packet types 0x331E, low byte first: DM1 and DH1 allowed, all six EDR
  // types excluded. That is why the largest payload below is the 27 bytes of a DH1 packet.
  EXPECT_EQ(hex(cmds[0].params), "42 00 1e 33");
  // The link event comes before the busy level that counts it. A busy entry reads as the level
  // followed by the flags in hex.
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"up 00:aa:01:01:00:42", "busy 1 0x00"}));

  rig_.run([] {
    EXPECT_EQ(BTM_GetNumAclLinks(), 1u);
    EXPECT_TRUE(BTM_IsAclConnectionUp(kPeer, BT_TRANSPORT_BR_EDR));
    EXPECT_EQ(BTM_GetHCIConnHandle(kPeer, BT_TRANSPORT_BR_EDR), 0x0042);
    EXPECT_EQ(BTM_ReadPacketTypes(kPeer), kBtvirtAclTypes);
    EXPECT_EQ(btm_get_max_packet_size(kPeer), 27);
    const tBTM_ACL_LINK *p = btm_bda_to_acl(kPeer, BT_TRANSPORT_BR_EDR);
    // A fatal assertion inside a lambda returns from the lambda alone. That is enough here, as it
    // keeps the reads below from going through a null pointer.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lmp_version, 9);
    EXPECT_EQ(p->manufacturer, 0x05F1);
    EXPECT_EQ(p->lmp_subversion, 0x1234);
    EXPECT_EQ(p->clock_offset, 0x3210);
    // Two pages means pages 0 and 1. The count is kept in the link record and also in the security
    // device record, which is checked further down.
    EXPECT_EQ(p->num_read_pages, 2);
    EXPECT_EQ(memcmp(p->remote_dc, kPhoneClass, 3), 0);
    // The peer pairs securely: both sides have Simple Pairing.
    EXPECT_EQ(btm_find_dev(kPeer)->sm4, BTM_SM4_TRUE);
    EXPECT_EQ(btm_find_dev(kPeer)->num_read_pages, 2);
  });

  // Reason 0x13 says the remote user ended the connection. It has to survive the removal of the
  // link record, because btm_get_acl_disc_reason_code() is asked for it afterwards.
  rig_.event(disconnection_complete(0x0042, 0x13));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"down 00:aa:01:01:00:42", "busy 0 0x00"}));
  rig_.run([] {
    EXPECT_EQ(BTM_GetNumAclLinks(), 0u);
    EXPECT_FALSE(BTM_IsAclConnectionUp(kPeer, BT_TRANSPORT_BR_EDR));
    // 0xFFFF stands for "no handle", both in the lookup by address and in the device record, which
    // outlives the link.
    EXPECT_EQ(BTM_GetHCIConnHandle(kPeer, BT_TRANSPORT_BR_EDR), 0xFFFF);
    EXPECT_EQ(btm_get_acl_disc_reason_code(), 0x13);
    EXPECT_EQ(btm_find_dev(kPeer)->hci_handle, 0xFFFF);
  });
}

// The outgoing path differs from the incoming one in its busy level: paging raises it to 10 before
// any link exists, and it falls back when the connection completes.
TEST_F(AclTest, OutgoingLinkPagesThenComesUp) {
  bool started = false;
  rig_.run([&] { started = qxtest::l2c_create_link(kPeer); });
  ASSERT_TRUE(started);
  auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0405}));
  // DM1 and DH1 only (no 3- or 5-slot packets), R2, role switch allowed.
  EXPECT_EQ(hex(cmds[0].params), "42 00 01 01 aa 00 18 00 02 00 00 00 01");
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"busy 10 0x14"}));

  rig_.event(connection_complete(0x00, 0x0043, kPeer));
  EXPECT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x041F, 0x041D, 0x041B, 0x0419, 0x080D}));
  // The page is over but the link is not counted yet, so the level drops to 0 first and rises to 1
  // only when the features are in.
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"busy 0 0x15"}));

  // This page 0 lacks the extended-features bit, so no page 1 is asked for and the link goes up
  // straight from this reply with one page read.
  rig_.event(features_complete(0x00, 0x0043, kBtvirtNoExt));
  EXPECT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x040F, 0x080D}));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"up 00:aa:01:01:00:42", "busy 1 0x00"}));
  rig_.run([] {
    const tBTM_ACL_LINK *p = btm_bda_to_acl(kPeer, BT_TRANSPORT_BR_EDR);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->link_role, 0);  // we paged: master
    EXPECT_EQ(p->num_read_pages, 1);
  });
}

// A failed connection must still end the paging state. Otherwise the level would stay at 10 and
// the leftover L2CAP link would block the next attempt to the same peer.
TEST_F(AclTest, FailedPageEndsThePagingBusyLevel) {
  rig_.run([] { qxtest::l2c_create_link(kPeer); });
  pump();
  rig_.event(connection_complete(0x04, 0x0000, kPeer));  // page timeout
  EXPECT_TRUE(pump().empty());
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"busy 10 0x14", "busy 0 0x15"}));
  // The L2CAP link is gone: the peer can be paged again.
  bool again = false;
  rig_.run([&] { again = qxtest::l2c_create_link(kPeer); });
  EXPECT_TRUE(again);
}

TEST_F(AclTest, SecondCreationForTheSameAddressOnlyUpdatesHandleAndRole) {
  bring_up_incoming(kPeer, 0x0042);
  LinkEvents::take();
  // The same address comes again with a new handle and role 0 (master). The existing record is
  // updated in place, so the link count stays at 1 rather than going to 2.
  rig_.run([] { btm_acl_created(kPeer, nullptr, nullptr, 0x0050, 0, BT_TRANSPORT_BR_EDR); });
  // Only the link policy is applied again: no reads, no link event.
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x080D}));
  // Handle 0x0050, then policy 0x0005: role switch (bit 0) and sniff mode (bit 2) enabled. The
  // command has to use the new handle.
  EXPECT_EQ(hex(cmds[0].params), "50 00 05 00");
  EXPECT_TRUE(LinkEvents::take().empty());
  rig_.run([] {
    EXPECT_EQ(BTM_GetHCIConnHandle(kPeer, BT_TRANSPORT_BR_EDR), 0x0050);
    EXPECT_EQ(btm_bda_to_acl(kPeer, BT_TRANSPORT_BR_EDR)->link_role, 0);
    EXPECT_EQ(BTM_GetNumAclLinks(), 1u);
  });
}

// Features handed over with the device record make the remote read unnecessary, so the link is
// established while the connection complete is still being handled.
TEST_F(AclTest, PeerWithKnownFeaturesIsReportedUpAtOnce) {
  // Room for three feature pages of eight bytes. Only page 0 is filled in, and the zeroed page 1
  // is what makes this a peer without host Simple Pairing.
  uint8_t features[24] = {};
  memcpy(features, kBtvirtNoExt, 8);
  const uint32_t trusted[3] = {};
  rig_.run([&] { ASSERT_TRUE(BTM_SecAddDevice(kPeer, kPhoneClass, nullptr, features, trusted, nullptr, 0, 0)); });
  rig_.event(connection_request(kPeer, kPhoneClass));
  pump();
  rig_.event(connection_complete(0x00, 0x0042, kPeer));
  // No Read Remote Supported Features.
  EXPECT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x041F, 0x041D, 0x040F, 0x080D, 0x0419, 0x080D}));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"up 00:aa:01:01:00:42", "busy 1 0x00"}));
  // A known legacy peer (no host Simple Pairing page).
  rig_.run([] { EXPECT_EQ(btm_find_dev(kPeer)->sm4 & BTM_SM4_TRUE, BTM_SM4_KNOWN); });
}

// A features reply the link did not wait for, on a link reported up: no
// second link up, nothing counted or sent; a good page 0 takes the place of
// the stored one in the link and the device record, a failed one changes
// nothing.
TEST_F(AclTest, AFeaturesEventOnALinkThatIsUpOnlyUpdatesTheStoredFeatures) {
  // Byte 7 is 0x07, so its top bit, the extended-features bit, is clear. In the page below it is
  // 0x83 and the bit is set, yet that must not start a read of page 1 on a link already up.
  static constexpr uint8_t kNoExtPage0[8] = {0xBF, 0xFE, 0x0F, 0xFE, 0xDB, 0xFF, 0x7B, 0x07};
  static constexpr uint8_t kNewPage0[8] = {0xFF, 0xFF, 0x8F, 0xFE, 0x9B, 0xFF, 0x59, 0x83};  // extended bit set
  struct Case {
    const char *name;
    Bytes event;
    const uint8_t *page0;  // what page 0 then holds
  };
  // The cases share one link and run in this order, so each starts from what the one before
  // stored. The last two expect kNewPage0 because the second case put it there and neither of them
  // may change it.
  const Case cases[] = {
      {"APageZero", features_complete(0x00, 0x0042, kNoExtPage0), kNoExtPage0},
      {"APageZeroWithExtendedFeatures", features_complete(0x00, 0x0042, kNewPage0), kNewPage0},
      {"AFailedReply", features_complete(0x0C, 0x0042, kBtvirtFeatures), kNewPage0},
      {"AnExtendedPageReply", ext_features_complete(0x00, 0x0042, 1, 1, kPage1HostSsp), kNewPage0},
  };
  bring_up_incoming(kPeer, 0x0042);
  ASSERT_EQ(LinkEvents::take(), (std::vector<std::string>{"up 00:aa:01:01:00:42", "busy 1 0x00"}));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig_.event(c.event);
    EXPECT_TRUE(pump().empty()) << "nothing read or set again";
    EXPECT_TRUE(LinkEvents::take().empty()) << "the link is not reported up again";
    rig_.run([&] {
      EXPECT_EQ(BTM_GetNumAclLinks(), 1u);
      const tBTM_ACL_LINK *p = btm_bda_to_acl(kPeer, BT_TRANSPORT_BR_EDR);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(memcmp(p->peer_lmp_features[0], c.page0, 8), 0);
      EXPECT_EQ(memcmp(btm_find_dev(kPeer)->remote_features[0], c.page0, 8), 0);
    });
  }
  // One disconnection brings the level from 1 to 0, which shows that none of the extra feature
  // replies counted the link a second time.
  rig_.event(disconnection_complete(0x0042, 0x13));
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"down 00:aa:01:01:00:42", "busy 0 0x00"}));
  rig_.run([] { EXPECT_EQ(BTM_GetNumAclLinks(), 0u); });
}

// Fills every link record and then completes one more connection. The extra link has to be
// disconnected, since without a record nothing could track or drop it later.
TEST_F(AclTest, ConnectionCompleteWithoutAFreeLinkRecordIsDisconnected) {
  const uint32_t trusted[3] = {};
  uint8_t features[24] = {};
  memcpy(features, kBtvirtNoExt, 8);
  // Each device gets known features first, so its link is up as soon as it connects and no feature
  // replies are needed inside the loop. Handles run from 0x0040 upwards, with the last address
  // byte matching.
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i) {
    BD_ADDR a = {0x00, 0xAA, 0x02, 0x00, 0x00, i};
    rig_.run([&] { BTM_SecAddDevice(a, kPhoneClass, nullptr, features, trusted, nullptr, 0, 0); });
    rig_.event(connection_request(a, kPhoneClass));
    rig_.event(connection_complete(0x00, static_cast<uint16_t>(0x0040 + i), a));
  }
  pump();
  LinkEvents::take();
  // The unary plus turns the captureless lambda into a plain function pointer, which is the form
  // on_stack() is given throughout.
  ASSERT_EQ(on_stack(+[] { return BTM_GetNumAclLinks(); }), MAX_L2CAP_LINKS);

  // An eighth connection that L2CAP did not ask for: not kept untracked.
  static constexpr BD_ADDR kEighth = {0x00, 0xAA, 0x02, 0x00, 0x00, 0x07};
  rig_.event(connection_complete(0x00, 0x0047, kEighth));
  const auto cmds = pump();
  // The security manager also asks for the new device's name.
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0406, 0x0419}));
  EXPECT_EQ(hex(cmds[0].params), "47 00 14");  // low resources: a reason Disconnect allows
  EXPECT_TRUE(LinkEvents::take().empty());
  // The disconnection that was asked for now completes. No link was ever reported up for this
  // handle, so no "down" may be heard and the count stays at its maximum.
  rig_.event(disconnection_complete(0x0047, 0x16));
  rig_.run([] {
    EXPECT_EQ(BTM_GetNumAclLinks(), MAX_L2CAP_LINKS);
    EXPECT_FALSE(BTM_IsAclConnectionUp(kEighth, BT_TRANSPORT_BR_EDR));
    EXPECT_EQ(btm_find_dev(kEighth)->hci_handle, 0xFFFF);
  });
  EXPECT_TRUE(LinkEvents::take().empty());
}

// Only requests are sent here, no completions, so links that are still being set up already take
// their place in the L2CAP double's limit.
TEST_F(AclTest, L2capDoubleRejectsAnEighthIncomingRequest) {
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i) {
    BD_ADDR a = {0x00, 0xAA, 0x03, 0x00, 0x00, i};
    rig_.event(connection_request(a, kPhoneClass));
  }
  static constexpr BD_ADDR kEighth = {0x00, 0xAA, 0x03, 0x00, 0x00, 0x07};
  rig_.event(connection_request(kEighth, kPhoneClass));
  const auto cmds = pump();
  ASSERT_EQ(cmds.size(), 8u);
  // The first accepted as slave, the others as master (another link exists).
  EXPECT_EQ(hex(cmds[0].params), "00 00 00 03 aa 00 01");
  EXPECT_EQ(hex(cmds[1].params), "01 00 00 03 aa 00 00");
  EXPECT_EQ(cmds[7].opcode, 0x040A);
  // Reject Connection Request carries the address and then the reason: 0x0D, limited resources.
  EXPECT_EQ(hex(cmds[7].params), "07 00 00 03 aa 00 0d");
}

TEST_F(AclTest, RequestForAConnectedPeerIsRejected) {
  bring_up_incoming(kPeer, 0x0042);
  rig_.event(connection_request(kPeer, kPhoneClass));
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x040A}));
  // The last parameter byte is the reject reason. 0x0B means that the connection already exists.
  EXPECT_EQ(cmds[0].params.back(), 0x0B);
}

TEST_F(AclTest, RequestBeforeTheDeviceIsReadyIsRejected) {
  // The state is forced back to waiting after a reset, so the request arrives before the stack may
  // take links. The answer is still an explicit reject, here with reason 0x0F.
  rig_.set_device_state(BTM_DEV_STATE_WAIT_AFTER_RESET);
  rig_.event(connection_request(kPeer, kPhoneClass));
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x040A}));
  EXPECT_EQ(cmds[0].params.back(), 0x0F);
}

// ---- Feature pages ----

// However the page-0 read fails, the link goes up with no features known:
// it is counted, a check waiting for the features resumes, and it can be
// dropped.
struct FeatureFailCase {
  const char *name;
  // Runs while the page-0 read is sent but unanswered. Each case must therefore supply the Command
  // Status itself, or let the command time out.
  std::function<void(AclWorld &, qxtest::StackRig &)> fail;
};

class FeatureFailTest : public AclWorld, public ::testing::WithParamInterface<FeatureFailCase> {};

TEST_P(FeatureFailTest, LinkGoesUpWithoutFeatures) {
  rig_.event(connection_request(kPeer, kPhoneClass));
  pump();
  rig_.event(connection_complete(0x00, 0x0042, kPeer));
  // Clock offset and version are answered; the features read is held.
  std::vector<Bytes> sent = rig_.take_sent();
  // One command is out at a time, and each status releases the next. After the clock offset and
  // version statuses the third command, the features read 0x041B, is the one left waiting.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sent.size(), 1u);
    rig_.event(qxtest::hci_command_status(qxtest::cmd_opcode(sent[0]), 0x00));
    sent = rig_.take_sent();
  }
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(qxtest::cmd_opcode(sent[0]), 0x041B);
  // Marks a security check as waiting for the features. The recorded calls are cleared next, so
  // the count checked later covers only what the failure itself sets off.
  rig_.run([] { btm_find_dev(kPeer)->sm4 |= BTM_SM4_REQ_PEND; });
  standin_calls_clear();
  GetParam().fail(*this, rig_);
  pump();
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"up 00:aa:01:01:00:42", "busy 1 0x00"}));
  EXPECT_EQ(standin_calls_of("l2cu_resubmit_pending_sec_req"), 1u);
  rig_.run([] {
    EXPECT_EQ(BTM_GetNumAclLinks(), 1u);
    const tBTM_ACL_LINK *p = btm_bda_to_acl(kPeer, BT_TRANSPORT_BR_EDR);
    ASSERT_NE(p, nullptr);
    // The failed page 0 still counts as read, but holds zeros. The peer is then "known" to support
    // nothing, which is a definite answer that lets the waiting check go on.
    EXPECT_EQ(p->num_read_pages, 1);
    const uint8_t none[8] = {};
    EXPECT_EQ(memcmp(p->peer_lmp_features[0], none, 8), 0);
    EXPECT_EQ(btm_find_dev(kPeer)->sm4 & BTM_SM4_KNOWN, BTM_SM4_KNOWN);
    // A link brought up this way must have a usable handle and state: removal succeeds, and the
    // Disconnect command follows in the next pump.
    EXPECT_EQ(btm_remove_acl(kPeer, BT_TRANSPORT_BR_EDR), BTM_SUCCESS);
  });
  EXPECT_EQ(opcodes(pump()), (std::vector<uint16_t>{0x0406}));
}

// The three ways a read can fail: a good status followed by a completion with an error, an error
// already in the Command Status, and no answer at all. The first also carries real feature bytes,
// which must be ignored because the completion failed.
INSTANTIATE_TEST_SUITE_P(
    Failures, FeatureFailTest,
    ::testing::Values(
        FeatureFailCase{"FailedRead",
                        [](AclWorld &, qxtest::StackRig &rig) {
                          rig.event(qxtest::hci_command_status(0x041B, 0x00));
                          rig.event(features_complete(0x1F, 0x0042, kBtvirtFeatures));
                        }},
        FeatureFailCase{"RefusedCommand",
                        [](AclWorld &, qxtest::StackRig &rig) {
                          rig.event(qxtest::hci_command_status(0x041B, 0x0C));
                        }},
        FeatureFailCase{"TimedOutCommand",
                        [](AclWorld &, qxtest::StackRig &rig) {
                          rig.advance_main_list(8);
                          // The probe sent after the timeout is answered.
                          for (const Bytes &c : rig.take_sent())
                            rig.event(qxtest::hci_command_complete(qxtest::cmd_opcode(c), {}));
                        }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AclTest, FeaturesForAnUnknownHandleAreIgnored) {
  log_.clear();
  // The log prints handles in decimal, so 0x0099 appears as 153 in the expected lines.
  rig_.event(features_complete(0x00, 0x0099, kBtvirtFeatures));
  rig_.event(ext_features_complete(0x00, 0x0099, 1, 1, kPage1HostSsp));
  EXPECT_TRUE(pump().empty());
  EXPECT_TRUE(log_.contains("btm_read_remote_features_complete handle=153 invalid")) << log_.dump();
  EXPECT_TRUE(log_.contains("btm_read_remote_ext_features_complete handle=153 invalid")) << log_.dump();
}

struct ExtCase {
  const char *name;
  // Fed one by one with a pump after each, so a case controls every answer to the page reads,
  // including the Command Status of the first one.
  std::vector<Bytes> replies;  // after page 0 with the extended-features bit
  // The opcodes sent after page 1 was asked for, collected over all replies in order. A further
  // 0x041C means that another page was read.
  std::vector<uint16_t> then_sent;
  bool up;
  uint8_t pages;
};

class ExtFeaturesTest : public AclWorld, public ::testing::WithParamInterface<ExtCase> {};

// However the extended read ends, the link must come up. A failure or an unsupported page number
// falls back to page 0 alone instead of leaving the link half set up.
TEST_P(ExtFeaturesTest, PagesAreReadUpToTheLastKnownOne) {
  const ExtCase &c = GetParam();
  rig_.event(connection_request(kPeer, kPhoneClass));
  rig_.event(connection_complete(0x00, 0x0042, kPeer));
  pump();
  rig_.event(features_complete(0x00, 0x0042, kBtvirtFeatures));
  // Page 1 is asked for; its Command Status comes with the replies.
  const auto asked = rig_.take_sent();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(qxtest::cmd_opcode(asked[0]), 0x041C);
  std::vector<uint16_t> sent;
  for (const Bytes &reply : c.replies) {
    rig_.event(reply);
    for (uint16_t op : opcodes(pump())) sent.push_back(op);
  }
  EXPECT_EQ(sent, c.then_sent);
  const auto events = LinkEvents::take();
  EXPECT_EQ(!events.empty() && events[0] == "up 00:aa:01:01:00:42", c.up);
  uint8_t pages = 0xFF;
  rig_.run([&] { pages = btm_bda_to_acl(kPeer, BT_TRANSPORT_BR_EDR)->num_read_pages; });
  if (c.up) {
    EXPECT_EQ(pages, c.pages);
  }
}

const uint8_t kZeros[8] = {};

// A good Command Status for the page 1 read. It carries no features and only confirms that the
// command was accepted.
const Bytes kPage1Status = qxtest::hci_command_status(0x041C, 0x00);

// In "ThreePages" the page 1 reply names 2 as the highest page, so 0x041C goes out again. Page 2
// then completes the set: packet types, policy, three pages. With a highest page of 3 the same
// good page 1 is not counted, and the link comes up with one page.
INSTANTIATE_TEST_SUITE_P(
    Pages, ExtFeaturesTest,
    ::testing::Values(
        ExtCase{"ThreePages",
                {kPage1Status, ext_features_complete(0, 0x42, 1, 2, kPage1HostSsp),
                 ext_features_complete(0, 0x42, 2, 2, kZeros)},
                {0x041C, 0x040F, 0x080D},
                true,
                3},
        // Pages this stack does not know: the link goes up with page 0.
        ExtCase{"MaximumPageAboveTwoEstablishesWithPageZero",
                {kPage1Status, ext_features_complete(0, 0x42, 1, 3, kPage1HostSsp)},
                {0x040F, 0x080D},
                true,
                1},
        ExtCase{"PageAboveTwoEstablishesWithPageZero",
                {kPage1Status, ext_features_complete(0, 0x42, 3, 2, kZeros)},
                {0x040F, 0x080D},
                true,
                1},
        ExtCase{"FailedReadEstablishesWithPageZero",
                {kPage1Status, ext_features_complete(0x1A, 0x42, 1, 1, kZeros)},
                {0x040F, 0x080D},
                true,
                1},
        ExtCase{"RefusedCommandEstablishesWithPageZero",
                {qxtest::hci_command_status(0x041C, 0x02)},
                {0x040F, 0x080D},
                true,
                1}),
    [](const auto &info) { return std::string(info.param.name); });

// The peer's Simple Pairing support from its pages, and the checks held
// back for it.
struct Sm4Case {
  const char *name;
  uint8_t security_mode;
  // Bit 3 (0x08) of this byte is the peer controller's Simple Pairing support.
  uint8_t page0_byte6;
  bool ext;           // page 1 is read
  // Bit 0 is the peer host's Simple Pairing support. It is used only when ext is set, because page
  // 1 is otherwise never delivered.
  uint8_t page1_byte0;
  // 0x11 is known and supported, 0x10 is known but not supported. The whole byte is compared, so a
  // pending mark left behind would also fail the test.
  uint8_t expected_sm4;
};

class Sm4Test : public AclWorld, public ::testing::WithParamInterface<Sm4Case> {};

TEST_P(Sm4Test, FeaturesSetSm4AndResubmitWaitingChecks) {
  const Sm4Case &c = GetParam();
  // Set before the link exists, because the local security mode takes part in the decision once
  // the features are complete.
  rig_.run([&] { btm_cb.sec_cb.security_mode = c.security_mode; });
  rig_.event(connection_request(kPeer, kPhoneClass));
  rig_.event(connection_complete(0x00, 0x0042, kPeer));
  pump();
  // A security check waits for the features.
  rig_.run([] { btm_find_dev(kPeer)->sm4 |= BTM_SM4_REQ_PEND; });
  standin_calls_clear();
  uint8_t page0[8];
  memcpy(page0, kBtvirtFeatures, 8);
  page0[6] = c.page0_byte6;
  // Clearing the top bit of byte 7 removes the extended-features bit, so the link settles on page
  // 0 and no page 1 reply is needed.
  if (!c.ext) page0[7] &= 0x7F;
  rig_.event(features_complete(0x00, 0x0042, page0));
  if (c.ext) {
    const uint8_t page1[8] = {c.page1_byte0};
    rig_.event(ext_features_complete(0x00, 0x0042, 1, 1, page1));
  }
  pump();
  uint8_t sm4 = 0;
  rig_.run([&] { sm4 = btm_find_dev(kPeer)->sm4; });
  EXPECT_EQ(sm4, c.expected_sm4);
  EXPECT_EQ(standin_calls_of("l2cu_resubmit_pending_sec_req"), 1u);
}

// Only the first row meets all three conditions: local mode 4, the controller bit and the host
// bit. Each other row lacks at least one and gives 0x10, but the waiting check is resubmitted once
// in every row.
INSTANTIATE_TEST_SUITE_P(Peers, Sm4Test,
                         ::testing::Values(Sm4Case{"SecureSimplePairing", 4, 0x08, true, 0x01, 0x11},
                                           Sm4Case{"ControllerOnly", 4, 0x08, true, 0x00, 0x10},
                                           Sm4Case{"HostOnly", 4, 0x00, true, 0x01, 0x10},
                                           Sm4Case{"LegacyPeerOnePage", 4, 0x00, false, 0, 0x10},
                                           Sm4Case{"SecurityModeTwo", 2, 0x08, true, 0x01, 0x10}),
                         [](const auto &info) { return std::string(info.param.name); });

// The same feature exchange as above, but with no pending mark set. Feature replies on their own
// must not make L2CAP run its checks again.
TEST_F(AclTest, NoResubmitWithoutAWaitingCheck) {
  rig_.event(connection_request(kPeer, kPhoneClass));
  rig_.event(connection_complete(0x00, 0x0042, kPeer));
  standin_calls_clear();
  rig_.event(features_complete(0x00, 0x0042, kBtvirtFeatures));
  rig_.event(ext_features_complete(0x00, 0x0042, 1, 1, kPage1HostSsp));
  pump();
  EXPECT_EQ(standin_calls_of("l2cu_resubmit_pending_sec_req"), 0u);
}

// ---- Removal ----

TEST_F(AclTest, LinkThatNeverCameUpGoesWithoutEvents) {
  // The features read is never answered, so the link has a record but was not reported up. Its end
  // must be silent too, or listeners would hear a "down" without an "up".
  rig_.event(connection_request(kPeer, kPhoneClass));
  rig_.event(connection_complete(0x00, 0x0042, kPeer));
  pump();
  rig_.event(disconnection_complete(0x0042, 0x08));
  EXPECT_TRUE(LinkEvents::take().empty());
  EXPECT_FALSE(on_stack(+[] { return BTM_IsAclConnectionUp(kPeer, BT_TRANSPORT_BR_EDR); }));
}

// When the device goes down no disconnection events arrive, so every link has to be taken down by
// this one call, in L2CAP as well as in the link records.
TEST_F(AclTest, DeviceDownReportsEveryLinkGoneToL2cap) {
  bring_up_incoming(kPeer, 0x0042);
  bring_up_incoming(kPeer2, 0x0043);
  LinkEvents::take();
  rig_.run([] {
    ASSERT_NE(l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR), nullptr);
    ASSERT_NE(l2cu_find_lcb_by_bd_addr(kPeer2, BT_TRANSPORT_BR_EDR), nullptr);
    btm_acl_device_down();
    // L2CAP dropped both links with the hardware-failure reason.
    EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeer, BT_TRANSPORT_BR_EDR), nullptr);
    EXPECT_EQ(l2cu_find_lcb_by_bd_addr(kPeer2, BT_TRANSPORT_BR_EDR), nullptr);
    EXPECT_EQ(btm_cb.acl_cb.last_acl_disc_reason, HCI_ERR_HW_FAILURE);
  });
  // Each link is reported down and the level lowered before the next one is handled, so the level
  // passes through 1 on its way to 0.
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"down 00:aa:01:01:00:42", "busy 1 0x00",
                                                          "down 00:aa:01:02:00:42", "busy 0 0x00"}));
}

// The callback is a plain function with no context of its own, so reports gather in a global. A
// test has to clear it first, as it keeps entries from earlier tests in the same run.
std::vector<tBTM_ROLE_SWITCH_RESULT> g_role_reports;
void role_report(void *p) { g_role_reports.push_back(*static_cast<tBTM_ROLE_SWITCH_RESULT *>(p)); }

TEST_F(AclTest, RemovalCompletesAWaitingRoleSwitchReport) {
  bring_up_incoming(kPeer, 0x0042);
  g_role_reports.clear();
  rig_.run([] {
    btm_cb.devcb.p_switch_role_cb = role_report;
    memcpy(btm_cb.devcb.switch_role_ref_data.remote_bd_addr, kPeer, BD_ADDR_LEN);
    // A value that must not show up in the report. Removing the link replaces it with 0x02, so the
    // waiting caller learns that the connection is unknown instead of reading a stale status.
    btm_cb.devcb.switch_role_ref_data.hci_status = 0x11;
  });
  rig_.event(disconnection_complete(0x0042, 0x08));
  ASSERT_EQ(g_role_reports.size(), 1u);
  EXPECT_EQ(g_role_reports[0].hci_status, 0x02);
  EXPECT_EQ(memcmp(g_role_reports[0].remote_bd_addr, kPeer, BD_ADDR_LEN), 0);
}

struct RemoveCase {
  const char *name;
  bool record;
  bool link;
  // 1 means a role switch is running. Asking for removal then changes it to 2, a disconnection put
  // off until the switch is over.
  uint8_t rs_disc_pending;
  uint8_t sec_state;
  tBTM_RESULT result;
  std::vector<uint16_t> sent;
  uint8_t rs_after;
};

class RemoveAclTest : public AclWorld, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveAclTest, DisconnectsOrDefers) {
  const RemoveCase &c = GetParam();
  if (c.link) bring_up_incoming(kPeer, 0x0042);
  // The record fields are set directly after any link is up, so that bringing up the link cannot
  // overwrite them. With a record but no link, the device entry is made by hand.
  rig_.run([&] {
    if (c.record && !c.link) btm_find_or_alloc_dev(kPeer);
    if (tBTM_SEC_DEV *d = btm_find_dev(kPeer)) {
      d->rs_disc_pending = c.rs_disc_pending;
      d->sec_state = c.sec_state;
    }
  });
  tBTM_RESULT result = 0xFF;
  rig_.run([&] { result = btm_remove_acl(kPeer, BT_TRANSPORT_BR_EDR); });
  EXPECT_EQ(result, c.result);
  const auto cmds = pump();
  EXPECT_EQ(opcodes(cmds), c.sent);
  if (!cmds.empty()) {
    // Handle 0x0042 with reason 0x13, the reason used for every removal that sends a Disconnect
    // here.
    EXPECT_EQ(hex(cmds[0].params), "42 00 13");
  }
  if (c.record) {
    uint8_t rs = 0;
    rig_.run([&] { rs = btm_find_dev(kPeer)->rs_disc_pending; });
    EXPECT_EQ(rs, c.rs_after);
  }
}

// "RoleSwitchRunning" reports success although no command goes out, because the request is
// remembered as 2. "AlreadyDisconnecting" uses security state 6 and must not send a second
// Disconnect, so it gets the same result as an unknown address.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveAclTest,
    ::testing::Values(RemoveCase{"NoRecord", false, false, 0, 0, BTM_UNKNOWN_ADDR, {}, 0},
                      RemoveCase{"RecordWithoutLink", true, false, 0, 0, BTM_UNKNOWN_ADDR, {}, 0},
                      RemoveCase{"Link", true, true, 0, 0, BTM_SUCCESS, {0x0406}, 0},
                      RemoveCase{"RoleSwitchRunning", true, true, 1, 0, BTM_SUCCESS, {}, 2},
                      RemoveCase{"AlreadyDisconnecting", true, true, 0, 6, BTM_UNKNOWN_ADDR, {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Busy level ----

struct BusyCase {
  const char *name;
  uint16_t mask;
  std::vector<uint8_t> events;
  std::vector<std::string> heard;
  uint8_t level;
};

class BusyLevelTest : public AclWorld, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyLevelTest, LevelFollowsLinksPagingAndInquiry) {
  const BusyCase &c = GetParam();
  rig_.run([&] {
    // Another callback is already registered at this point, and only one is allowed, so it is
    // dropped before registering again with the case's mask.
    BTM_RegBusyLevelNotif(nullptr, nullptr, 0);
    BTM_RegBusyLevelNotif(LinkEvents::callback, nullptr, c.mask);
    for (uint8_t e : c.events) btm_acl_update_busy_level(e);
  });
  EXPECT_EQ(LinkEvents::take(), c.heard);
  uint8_t level = 0xFF;
  // Registering again is used here just to read the level, which is written to the pointer even
  // when a callback is already in place.
  rig_.run([&] { BTM_RegBusyLevelNotif(LinkEvents::callback, &level, c.mask); });
  EXPECT_EQ(level, c.level);
}

// In the first row two links give levels 1 and 2, paging overrides them with 10, and the end of
// paging returns to 2, so the link count is kept underneath. In the third row the second page
// event changes neither level nor inquiry flag and stays unheard. In the last row the level still
// reaches 10 although the mask hides every event.
INSTANTIATE_TEST_SUITE_P(
    Sequences, BusyLevelTest,
    ::testing::Values(
        BusyCase{"UpUpPagePageDone",
                 BTM_BL_UPDATE_MASK,
                 {BTM_BLI_ACL_UP_EVT, BTM_BLI_ACL_UP_EVT, BTM_BLI_PAGE_EVT, BTM_BLI_PAGE_DONE_EVT},
                 {"busy 1 0x00", "busy 2 0x00", "busy 10 0x14", "busy 2 0x15"},
                 2},
        BusyCase{"InquiryStartCancelComplete",
                 BTM_BL_UPDATE_MASK,
                 {BTM_BLI_ACL_UP_EVT, BTM_BLI_INQ_EVT, BTM_BLI_INQ_CANCEL_EVT, BTM_BLI_INQ_EVT,
                  BTM_BLI_INQ_DONE_EVT},
                 {"busy 1 0x00", "busy 10 0x11", "busy 1 0x12", "busy 10 0x11", "busy 1 0x13"},
                 1},
        // The inquiry flag changing alone is reported even at the same level.
        BusyCase{"InquiryWhilePaging",
                 BTM_BL_UPDATE_MASK,
                 {BTM_BLI_PAGE_EVT, BTM_BLI_INQ_EVT, BTM_BLI_PAGE_EVT},
                 {"busy 10 0x14", "busy 10 0x11"},
                 10},
        BusyCase{"DownAtZeroStaysZero",
                 BTM_BL_UPDATE_MASK,
                 {BTM_BLI_ACL_DOWN_EVT, BTM_BLI_ACL_UP_EVT},
                 {"busy 1 0x00"},
                 1},
        BusyCase{"WithoutTheMaskBitNothingIsHeard",
                 BTM_BL_ROLE_CHG_MASK,
                 {BTM_BLI_ACL_UP_EVT, BTM_BLI_PAGE_EVT},
                 {},
                 10}),
    [](const auto &info) { return std::string(info.param.name); });

// Does nothing. It only has to be a different function from the one already registered.
void other_callback(const tBTM_LINK_EVENT *) {}

TEST_F(AclTest, OneLinkEventCallbackAtATime) {
  rig_.run([] {
    btm_acl_update_busy_level(BTM_BLI_ACL_UP_EVT);
    uint8_t level = 0;
    // Refused because a callback is present, yet the call still has two effects: the current level
    // is returned, and the new mask of 0 takes hold.
    EXPECT_EQ(BTM_RegBusyLevelNotif(other_callback, &level, 0), BTM_BUSY);
    EXPECT_EQ(level, 1);
    // The mask was stored all the same: no busy-level events now.
    btm_acl_update_busy_level(BTM_BLI_ACL_UP_EVT);
    EXPECT_EQ(BTM_RegBusyLevelNotif(nullptr, nullptr, BTM_BL_UPDATE_MASK), BTM_SUCCESS);
    EXPECT_EQ(BTM_RegBusyLevelNotif(other_callback, nullptr, BTM_BL_UPDATE_MASK), BTM_SUCCESS);
  });
  // Only the first link is heard. The second falls under the mask of 0, and neither removing nor
  // registering a callback produces an event itself.
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"busy 1 0x00"}));
}

// The return value tells the caller whether anybody was told about the collision, so it turns
// false once the callback is removed.
TEST_F(AclTest, CollisionIsReportedToARegisteredCallback) {
  bool heard = false;
  rig_.run([&] { heard = btm_acl_notif_conn_collision(kPeer); });
  EXPECT_TRUE(heard);
  EXPECT_EQ(LinkEvents::take(), (std::vector<std::string>{"collision 00:aa:01:01:00:42"}));
  rig_.run([&] {
    BTM_RegBusyLevelNotif(nullptr, nullptr, 0);
    heard = btm_acl_notif_conn_collision(kPeer);
  });
  EXPECT_FALSE(heard);
}

// ---- Paging queue ----

class PagingTest : public AclWorld {
 protected:
  // Packet types 0x0018 (DM1 and DH1), page scan repetition mode R2, no clock offset, role switch
  // allowed. It calls the command sender directly, so the queue is tested without L2CAP.
  void page(const uint8_t *bda) {
    rig_.run([&] { btsnd_hcic_create_conn(bda, 0x0018, 2, 0, 0, 1); });
  }
  void name_request(const uint8_t *bda) {
    rig_.run([&] { btsnd_hcic_rmt_name_req(bda, 2, 0, 0); });
  }
  // The peers of the pages that went out, in order.
  std::vector<std::string> paged() {
    std::vector<std::string> out;
    for (const Cmd &c : pump()) {
      uint8_t a[6];
      // Both Create Connection and Remote Name Request begin with the six address bytes in reverse
      // order, so one loop serves for either command.
      for (int i = 0; i < 6; ++i) a[i] = c.params[5 - i];
      out.push_back(addr_text(a));
    }
    return out;
  }
};

constexpr const char *kPeerText = "00:aa:01:01:00:42";
constexpr const char *kPeer2Text = "00:aa:01:02:00:42";

TEST_F(PagingTest, SecondPeerWaitsForTheRunningPage) {
  page(kPeer);
  name_request(kPeer);  // the connecting peer itself goes at once
  page(kPeer2);
  EXPECT_EQ(paged(), (std::vector<std::string>{kPeerText, kPeerText}));
  // Stands for the end of the running page. It releases one held command and makes that command's
  // peer the connecting one.
  rig_.run([] { btm_acl_resubmit_page(); });
  EXPECT_EQ(paged(), (std::vector<std::string>{kPeer2Text}));
  rig_.run([] { EXPECT_EQ(memcmp(btm_cb.page_cb.connecting_bda, kPeer2, BD_ADDR_LEN), 0); });
  // Nothing held any more: the paging flag drops, the next page goes.
  rig_.run([] { btm_acl_resubmit_page(); });
  page(kPeer);
  EXPECT_EQ(paged(), (std::vector<std::string>{kPeerText}));
}

TEST_F(PagingTest, PeerWithALinkIsPagedEvenWhilePaging) {
  bring_up_incoming(kPeer2, 0x0043);
  page(kPeer);
  // A peer that already has a link needs no page, so its name request passes the queue. It must
  // not replace the connecting address either, which still belongs to the page that is running.
  name_request(kPeer2);
  EXPECT_EQ(paged(), (std::vector<std::string>{kPeerText, kPeer2Text}));
  rig_.run([] { EXPECT_EQ(memcmp(btm_cb.page_cb.connecting_bda, kPeer, BD_ADDR_LEN), 0); });
}

TEST_F(PagingTest, PagesWaitWhileDisconnecting) {
  // While a disconnection runs even the first page is held, although no other page is in progress.
  rig_.run([] { btm_acl_set_discing(1); });
  page(kPeer);
  name_request(kPeer);
  EXPECT_TRUE(paged().empty());
  // The disconnection ends; the security manager lets the first go.
  rig_.run([] {
    btm_acl_set_discing(0);
    btm_acl_resubmit_page();
  });
  EXPECT_EQ(paged(), (std::vector<std::string>{kPeerText}));
  // Each resubmit lets one entry go, so the name request held behind the page needs a second call,
  // even though both are for the same peer.
  rig_.run([] { btm_acl_resubmit_page(); });
  EXPECT_EQ(paged(), (std::vector<std::string>{kPeerText}));
}

TEST_F(PagingTest, ResetFreesEveryHeldPage) {
  page(kPeer);
  page(kPeer2);
  name_request(kPeer2);
  paged();
  rig_.run([] {
    // Both entries for the second peer are dropped here, so the resubmit that follows finds
    // nothing to send. A new page afterwards goes out at once, which shows that no paging state is
    // left over.
    btm_acl_reset_paging();
    btm_acl_resubmit_page();
  });
  EXPECT_TRUE(paged().empty());
  page(kPeer2);
  EXPECT_EQ(paged(), (std::vector<std::string>{kPeer2Text}));
}

TEST_F(PagingTest, ConnectionCompleteLetsTheHeldPageGo) {
  page(kPeer);
  page(kPeer2);
  paged();
  // Even a failed connection, here a page timeout, must move the queue on. No explicit resubmit is
  // called, so the release comes from handling the event.
  rig_.event(connection_complete(0x04, 0x0000, kPeer));
  EXPECT_EQ(paged(), (std::vector<std::string>{kPeer2Text}));
}

// ---- Packet types and payload ----

struct PktCase {
  const char *name;
  uint16_t local_types;
  uint8_t hci_version;
  // Byte 0 bits 0 and 1 are the 3-slot and 5-slot bits. Byte 3 bits 1 and 2 are EDR at 2 and 3
  // Mbps, byte 4 bit 7 is 3-slot EDR and byte 5 bit 0 is 5-slot EDR.
  uint8_t peer_byte0, peer_byte3, peer_byte4, peer_byte5;
  uint16_t requested;
  uint16_t expected;
};

class PacketTypesTest : public AclWorld, public ::testing::WithParamInterface<PktCase> {};

// Basic-rate bits allow a packet type, while EDR bits forbid one. The allowed types are therefore
// the ones common to local support, peer and request, but the exclusions of all sides add up.
TEST_P(PacketTypesTest, BothSidesLimitTheTypes) {
  const PktCase &c = GetParam();
  bring_up_incoming(kPeer, 0x0042);
  rig_.run([&] {
    btm_cb.devcb.btm_acl_pkt_types_supported = c.local_types;
    btm_cb.devcb.local_version.hci_version = c.hci_version;
    // The features are patched in the live link record after it came up, so packet types can be
    // tested without a feature exchange for each combination.
    uint8_t *f = btm_bda_to_acl(kPeer, BT_TRANSPORT_BR_EDR)->peer_lmp_features[0];
    f[0] = c.peer_byte0;
    f[3] = c.peer_byte3;
    f[4] = c.peer_byte4;
    f[5] = c.peer_byte5;
    EXPECT_EQ(BTM_SetPacketTypes(kPeer, c.requested), BTM_CMD_STARTED);
  });
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x040F}));
  // The command holds the handle in its first two bytes and the packet types in the next two, low
  // byte first.
  const uint16_t sent = static_cast<uint16_t>(cmds[0].params[2] | (cmds[0].params[3] << 8));
  EXPECT_EQ(sent, c.expected) << std::hex << sent;
  EXPECT_EQ(on_stack(+[] { return BTM_ReadPacketTypes(kPeer); }), c.expected);
}

// Without 5-slot support 0xCC18 loses 0xC000 and becomes 0x0C18. On a local version above 1.2, a
// peer without EDR also gets the exclusions 0x3306, giving 0x3F1E. With 2 Mbps only, 0x3304 is
// added to 0xCC18, giving 0xFF1C: 2-DH1 remains the one EDR type allowed.
INSTANTIATE_TEST_SUITE_P(
    Links, PacketTypesTest,
    ::testing::Values(
        // A 1.2 controller: no EDR bits.
        PktCase{"PeerWithout5Slot", 0xCC18, 2, 0x01, 0, 0, 0, 0xCC18, 0x0C18},
        PktCase{"PeerWithout3Slot", 0xCC18, 2, 0x02, 0, 0, 0, 0xCC18, 0xC018},
        PktCase{"RequestLimitsToo", 0xCC18, 2, 0x03, 0, 0, 0, 0x0418, 0x0418},
        // Above 1.2: a peer without EDR gets all EDR exclusions.
        PktCase{"EdrHostPeerWithoutEdr", 0xCC18, 3, 0x01, 0, 0, 0, 0xCC18, 0x3F1E},
        PktCase{"EdrPeerWith2MbpsOnly", 0xCC18, 3, 0x03, 0x02, 0x00, 0x00, 0xCC18, 0xFF1C},
        PktCase{"EdrPeerWithAllRatesAndSlots", 0xCC18, 3, 0x03, 0x06, 0x80, 0x01, 0xCC18, 0xCC18},
        // Either side's exclusion holds.
        PktCase{"LocalExclusionHolds", 0xCC18 | 0x0004, 3, 0x03, 0x06, 0x80, 0x01, 0xCC18, 0xCC1C},
        PktCase{"BothEmulated", kBtvirtAclTypes, 5, 0xA4, 0xC0, 0x18, 0x1E, kBtvirtAclTypes, kBtvirtAclTypes}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AclTest, PacketTypesWithoutALink) {
  EXPECT_EQ(on_stack(+[] { return BTM_SetPacketTypes(kPeer, 0xCC18); }), BTM_UNKNOWN_ADDR);
  EXPECT_EQ(on_stack(+[] { return BTM_ReadPacketTypes(kPeer); }), 0);
  EXPECT_TRUE(pump().empty());
}

struct PayloadCase {
  uint16_t types;
  uint16_t size;
};

// Starting from 0x0018 each row takes away the best type left, so the size drops step by step.
// 0x0018 excludes no EDR type and gives 1021 (3-DH5), and 0x2018 excludes 3-DH5 and gives 679
// (2-DH5). The order is not purely by size: 0xB218 gives 339 for DH5 although 2-DH3 would carry
// 367.
TEST_F(AclTest, LargestPayloadTakesTheFirstMatchingRow) {
  const PayloadCase cases[] = {
      {0x0000, 0},    {0x0018, 1021}, {0x2018, 679},  {0x3018, 552}, {0xB218, 339},  // DH5 before 2-DH3
      {0x3218, 367},  {0x7318, 224},  {0x3B18, 183},  {0x3718, 121}, {0x3318, 83},
      {0x331C, 54},   {0x331E, 27},   {0x330E, 17},   {0x3306, 0},
  };
  for (const PayloadCase &c : cases) {
    uint16_t size = 0xFFFF;
    rig_.run([&] {
      btm_cb.devcb.btm_acl_pkt_types_supported = c.types;
      // Asking for the local address needs no link: the size follows from the locally supported
      // types just set.
      size = btm_get_max_packet_size(btm_cb.devcb.local_addr);
    });
    EXPECT_EQ(size, c.size) << std::hex << c.types;
  }
  // An address that is neither local nor linked has no payload size, so the result is 0.
  EXPECT_EQ(on_stack(+[] { return btm_get_max_packet_size(kPeer); }), 0);
}

// ---- Server channel numbers ----

TEST_F(AclTest, ServerChannelNumbers) {
  rig_.run([] {
    // Allocation starts at 2 and hands out 30 numbers in rising order. Once 31 is gone the next
    // call returns 0, which means that none is free.
    for (uint8_t scn = 2; scn <= 31; ++scn) EXPECT_EQ(BTM_AllocateSCN(), scn);
    EXPECT_EQ(BTM_AllocateSCN(), 0);
    EXPECT_TRUE(BTM_FreeSCN(31));
    EXPECT_FALSE(BTM_TryAllocateSCN(31));  // only AllocateSCN hands out 31
    EXPECT_EQ(BTM_AllocateSCN(), 31);
    EXPECT_TRUE(BTM_FreeSCN(5));
    // A freed number can be asked for by name once. The second attempt fails because it is taken
    // again.
    EXPECT_TRUE(BTM_TryAllocateSCN(5));
    EXPECT_FALSE(BTM_TryAllocateSCN(5));
    EXPECT_FALSE(BTM_TryAllocateSCN(1));
    EXPECT_FALSE(BTM_TryAllocateSCN(0));
    EXPECT_FALSE(BTM_TryAllocateSCN(32));
    EXPECT_FALSE(BTM_FreeSCN(0));
    EXPECT_FALSE(BTM_FreeSCN(32));
    // Freeing accepts 1 even though asking for 1 by name was refused above. The range check for
    // freeing is therefore wider than the one for allocating.
    EXPECT_TRUE(BTM_FreeSCN(1));
    EXPECT_TRUE(BTM_FreeSCN(30));
    // 30 is the highest number that can be asked for by name.
    EXPECT_TRUE(BTM_TryAllocateSCN(30));
  });
}

}  // namespace
}  // namespace acltest
