// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The message access client core between two whole stacks on btvirt, each
// in a process of its own: the device's core, registered as the module
// above would register it, against a phone's message access server played
// by the OBEX test responder on an RFCOMM channel that asks for
// authentication and encryption. CONNECT with the MAS target answered OK
// (connection state 3), SETPATH into "telecom" and "msg" and back to the
// root, the folder listing, a messages listing for 500 messages answered
// over several packets (each handed to the GET callback with its response
// code); get message, push, delete, read status and notification
// registration on and off; a CONNECT refused (state 0) and DISCONNECT
// (state 0). Every
// request matches the responder's script byte for byte, every pool of the
// device is back at its baseline, and tshark decodes the OBEX packets in
// both logs without a problem.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "mce_test_calls.h"
#include "obx_packets.h"
#include "obx_test_responder.h"
#include "rfc_btvirt_calls.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;
using obxr::Step;

using obex::cat;
using obex::hdr;
using obex::name_hdr;
using obex::pkt;
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes type_hdr(const std::string &type) { return hdr(0x42, cat({text(type), {0x00}})); }

const Bytes kMasTarget = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                          0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
const Bytes kConnId = {0xCB, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kScn = 5;
constexpr uint16_t kPeerMtu = 0x0800;

const Bytes kConnectReq = pkt(0x80, cat({{0x10, 0x00, 0x1F, 0x83}, hdr(0x46, kMasTarget)}));
const Step kConnect = {kConnectReq,
                       pkt(0xA0, cat({{0x10, 0x00, kPeerMtu >> 8, kPeerMtu & 0xFF}, kConnId, hdr(0x4A, kMasTarget)}))};

const std::string kFolders =
    "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n<folder name=\"telecom\"/>\n</folder-listing>\n";

// A messages listing of `count` SMS entries, read and unread.
std::string listing(int count) {
  std::string x = "<MAP-msg-listing version=\"1.0\">\n";
  for (int i = 0; i < count; ++i) {
    x += "<msg handle=\"2000010000" + std::to_string(i) + "\" subject=\"Hello " + std::to_string(i) +
         "\" datetime=\"20261229T024500\" sender_addressing=\"+4915112345" + std::to_string(i % 10) +
         "\" type=\"" + (i % 2 ? "SMS_GSM" : "SMS_CDMA") + "\" read=\"" + (i % 3 ? "yes" : "no") + "\"/>\n";
  }
  return x + "</MAP-msg-listing>\n";
}

class MceOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
    ASSERT_EQ(pair_.a().call("port_security", {0}), Bytes{1});
    ASSERT_EQ(pair_.b().call("port_security", {0}), Bytes{1});
    ASSERT_EQ(pair_.a().call("mce_register"), Bytes{1});
    pools_a_ = pair_.a().call("pools_in_use").value_or(Bytes{});
    const auto r = pair_.b().call("obxr_listen", {kScn});
    ASSERT_TRUE(r && r->size() == 3 && (*r)[0] == PORT_SUCCESS);
  }
  void script(const std::vector<Step> &steps) {
    for (const Bytes &a : obxr::script_args(steps)) ASSERT_TRUE(pair_.b().call("obxr_script", a));
    expected_steps_ += steps.size();
  }
  // Every step scripted so far matched, the channel still open (or closed).
  bool all_matched(bool closed = false) {
    const uint16_t n = static_cast<uint16_t>(expected_steps_);
    return pair_.b().wait_for("obxr_status", {},
                              Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0,
                                    static_cast<uint8_t>(closed ? 0 : 1), static_cast<uint8_t>(closed ? 1 : 0)},
                              30s);
  }
  Bytes status() { return pair_.b().call("obxr_status").value_or(Bytes{}); }
  // One callback as mce_test_calls.h keeps it.
  Bytes ev(uint8_t what, uint8_t code) const {
    return {what, static_cast<uint8_t>(handle_ >> 8), static_cast<uint8_t>(handle_), code};
  }
  bool events_are(const Bytes &want) { return pair_.a().wait_for("mce_events", {}, want, 30s); }
  void connect(const Step &step, bool refused = false) {
    script({step});
    const auto r = pair_.a().call("mce_connect", cat({addr_bytes(pair_.b().address()), {kScn, 0, 0}}));
    ASSERT_TRUE(r && r->size() == 3 && (*r)[0] == 0) << testing::PrintToString(r);
    handle_ = static_cast<uint16_t>((*r)[1] << 8 | (*r)[2]);
    ASSERT_TRUE(all_matched(refused)) << "responder: " << testing::PrintToString(status());
  }
  void check_logs() {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&pair_.a(), &pair_.b()}) {
      SCOPED_TRACE(side->address_text());
      const std::vector<std::string> rules = {"btrfcomm.dlci==10,obex"};
      EXPECT_EQ(tshark_problems(side->btsnoop_path(), rules), std::vector<std::string>{});
    }
  }

  StackPair pair_;
  Bytes pools_a_;
  size_t expected_steps_ = 0;
  uint16_t handle_ = 0;
};

TEST_F(MceOverBtvirt, ConnectBrowseFoldersListMessagesAndDisconnect) {
  RemoteStack &a = pair_.a();
  connect(kConnect);
  Bytes want = ev(1, 3);
  ASSERT_TRUE(events_are(want));

  // Into "telecom" and "msg" without creating them, then back to the root.
  script({{pkt(0x85, cat({{0x02, 0x00}, kConnId, name_hdr("telecom")})), pkt(0xA0, {})},
          {pkt(0x85, cat({{0x02, 0x00}, kConnId, name_hdr("msg")})), pkt(0xA0, {})},
          {pkt(0x85, cat({{0x02, 0x00}, kConnId, {0x01, 0x00, 0x03}})), pkt(0xC4, {})}});
  ASSERT_EQ(a.call("mce_setfolder", text("telecom")), Bytes{0});
  ASSERT_EQ(a.call("mce_setfolder", text("msg")), Bytes{0});
  ASSERT_EQ(a.call("mce_setfolder", {}), Bytes{0});
  ASSERT_TRUE(all_matched()) << "responder: " << testing::PrintToString(status());
  want = cat({want, ev(3, 0x20), ev(3, 0x20), ev(3, 0x44)});
  ASSERT_TRUE(events_are(want));

  // The folder listing in one packet.
  script({{pkt(0x83, cat({kConnId, type_hdr("x-obex/folder-listing")})), pkt(0xA0, hdr(0x49, text(kFolders)))}});
  ASSERT_EQ(a.call("mce_folder_listing"), Bytes{0});
  ASSERT_TRUE(all_matched()) << "responder: " << testing::PrintToString(status());
  want = cat({want, ev(4, 0x20)});
  ASSERT_TRUE(events_are(want));
  EXPECT_EQ(a.call("mce_body"), text(kFolders));

  // A messages listing for 500 messages, answered in packets of at most 1500
  // body bytes: each goes to the GET callback with its code.
  const std::string xml = listing(40);
  const Bytes first_req = pkt(0x83, cat({kConnId, type_hdr("x-bt/MAP-msg-listing"), name_hdr("inbox"),
                                         hdr(0x4C, {0x01, 0x02, 0x01, 0xF4, 0x13, 0x01, 0x20, 0x10, 0x04, 0x00, 0x00,
                                                    0x10, 0x6F, 0x03, 0x01, 0x0C})}));
  std::vector<Step> steps;
  // Each packet ends with a whole element, as a phone cuts its listing.
  for (size_t at = 0, n = 0; at < xml.size(); at += n) {
    n = std::min<size_t>(1500, xml.size() - at);
    if (at + n < xml.size()) n = xml.rfind('\n', at + n - 1) + 1 - at;
    const bool last = at + n == xml.size();
    const Bytes part(xml.begin() + static_cast<long>(at), xml.begin() + static_cast<long>(at + n));
    steps.push_back({at == 0 ? first_req : pkt(0x83, {}), pkt(last ? 0xA0 : 0x90, hdr(last ? 0x49 : 0x48, part))});
  }
  ASSERT_GE(steps.size(), 3u);
  script(steps);
  ASSERT_EQ(a.call("mce_msg_listing", cat({{0x01, 0xF4}, text("inbox")})), Bytes{0});
  ASSERT_TRUE(all_matched()) << "responder: " << testing::PrintToString(status());
  for (size_t i = 0; i + 1 < steps.size(); ++i) want = cat({want, ev(4, 0x10)});
  want = cat({want, ev(4, 0x20)});
  ASSERT_TRUE(events_are(want));
  EXPECT_EQ(a.call("mce_body"), cat({text(kFolders), text(xml)}));

  // DISCONNECT: state 0, and the closed port once more.
  script({{pkt(0x81, kConnId), pkt(0xA0, {})}});
  ASSERT_EQ(a.call("mce_disconnect"), Bytes{0});
  ASSERT_TRUE(all_matched(true)) << "responder: " << testing::PrintToString(status());
  want = cat({want, ev(1, 0), ev(1, 0)});
  ASSERT_TRUE(events_are(want));
  EXPECT_TRUE(a.wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  check_logs();
}

TEST_F(MceOverBtvirt, MessageRequestsCarryTheirHeadersOnTheAir) {
  RemoteStack &a = pair_.a();
  connect(kConnect);
  Bytes want = ev(1, 3);
  const std::string bmsg = "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_GSM\r\nEND:BMSG\r\n";
  const Bytes filler = hdr(0x49, {'0'});
  script({
      // Get message, answered with its bMessage.
      {pkt(0x83, cat({kConnId, name_hdr("20000100001"), type_hdr("x-bt/message"),
                      hdr(0x4C, {0x0A, 0x01, 0x00, 0x14, 0x01, 0x01})})),
       pkt(0xA0, hdr(0x49, text(bmsg)))},
      // Push: the whole bMessage in one End of Body.
      {pkt(0x82, cat({kConnId, name_hdr("outbox"), type_hdr("x-bt/message"), hdr(0x4C, {0x14, 0x01, 0x01}),
                      hdr(0x49, text(bmsg))})),
       pkt(0xA0, {})},
      // Delete, then mark read.
      {pkt(0x82, cat({kConnId, name_hdr("20000100001"), type_hdr("x-bt/messageStatus"),
                      hdr(0x4C, {0x17, 0x01, 0x01, 0x18, 0x01, 0x01}), filler})),
       pkt(0xA0, {})},
      {pkt(0x82, cat({kConnId, name_hdr("20000100002"), type_hdr("x-bt/messageStatus"),
                      hdr(0x4C, {0x17, 0x01, 0x00, 0x18, 0x01, 0x01}), filler})),
       pkt(0xC4, {})},
      // Notification registration on and off.
      {pkt(0x82, cat({kConnId, type_hdr("x-bt/MAP-NotificationRegistration"), hdr(0x4C, {0x0E, 0x01, 0x01}), filler})),
       pkt(0xA0, {})},
      {pkt(0x82, cat({kConnId, type_hdr("x-bt/MAP-NotificationRegistration"), hdr(0x4C, {0x0E, 0x01, 0x00}), filler})),
       pkt(0xA0, {})},
  });
  ASSERT_EQ(a.call("mce_get_msg", text("20000100001")), Bytes{0});
  ASSERT_TRUE(events_are(want = cat({want, ev(4, 0x20)})));
  ASSERT_EQ(a.call("mce_push", cat({{6}, text("outbox"), text(bmsg)})), Bytes{0});
  ASSERT_TRUE(events_are(want = cat({want, ev(5, 0x20)})));
  ASSERT_EQ(a.call("mce_status", cat({{1, 1}, text("20000100001")})), Bytes{0});
  ASSERT_TRUE(events_are(want = cat({want, ev(5, 0x20)})));
  ASSERT_EQ(a.call("mce_status", cat({{0, 1}, text("20000100002")})), Bytes{0});
  ASSERT_TRUE(events_are(want = cat({want, ev(5, 0x44)})));
  ASSERT_EQ(a.call("mce_notify", {1}), Bytes{0});
  ASSERT_TRUE(events_are(want = cat({want, ev(5, 0x20)})));
  ASSERT_EQ(a.call("mce_notify", {0}), Bytes{0});
  ASSERT_TRUE(events_are(want = cat({want, ev(5, 0x20)})));
  ASSERT_TRUE(all_matched()) << "responder: " << testing::PrintToString(status());
  EXPECT_EQ(a.call("mce_body"), text(bmsg));
  script({{pkt(0x81, kConnId), pkt(0xA0, {})}});
  ASSERT_EQ(a.call("mce_disconnect"), Bytes{0});
  ASSERT_TRUE(all_matched(true)) << "responder: " << testing::PrintToString(status());
  EXPECT_TRUE(a.wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  check_logs();
}

TEST_F(MceOverBtvirt, AForbiddenConnectGivesStateZero) {
  connect({kConnectReq, pkt(0xC3, {0x10, 0x00, kPeerMtu >> 8, kPeerMtu & 0xFF})}, true);
  // State 0 for the refusal; the closing transport may tell it once more.
  Bytes got;
  for (int i = 0; i < 300 && got.size() < 4; ++i) {
    got = pair_.a().call("mce_events").value_or(Bytes{});
    if (got.size() < 4) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(got.size(), 4u);
  for (size_t at = 0; at + 4 <= got.size(); at += 4) {
    EXPECT_EQ(Bytes(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + 4)), ev(1, 0));
  }
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s));
  check_logs();
}

}  // namespace
}  // namespace qxtest
