// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// The message access client module between whole stacks on btvirt, each in
// a process of its own: the device's module, enabled and registered as
// "MAP MNS MCE" with an upward callback taken as the MAP HAL takes it,
// against the phone's message access server fixture. Discovery of the
// phone's instances, the open of the SMS instance, the folder walk on the
// air (root listing, SETPATH telecom, listing, SETPATH msg, listing, the
// messages listing of "inbox" with its parameters), every SMS entry of a
// listing of several packets reported with the total, a push of the built
// bMessage byte for byte, notification registration with the phone's
// notification connection, its event reports (SendingSuccess, NewMessage)
// and its disconnection, a delete and a read-status change answered with
// the handle and seen on the phone, and the disconnect. Every pool of the device is
// back at its baseline and tshark decodes OBEX in both logs without a
// problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "mas_test_server.h"
#include "mce_module_calls.h"
#include "obx_packets.h"
#include "rfc_btvirt_calls.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;
using obex::cat;
using obex::hdr;
using obex::name_hdr;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
bool holds(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}
size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

constexpr uint8_t kScn = 5;
constexpr uint8_t kStoreSeed = 1;
constexpr uint16_t kStoreSize = 60;
const Bytes kListingParams = {0x01, 0x02, 0x01, 0xF4, 0x13, 0x01, 0x20, 0x10, 0x04,
                              0x00, 0x00, 0x10, 0x6F, 0x03, 0x01, 0x0C};

class MceModuleOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
    ASSERT_EQ(a().call("port_security", {0}), Bytes{1});
    ASSERT_EQ(b().call("port_security", {0}), Bytes{1});
    ASSERT_EQ(a().call("mcem_enable"), Bytes{0});
    ASSERT_TRUE(events_are({0, 1, 0, 0, 0, 0}));
    ASSERT_EQ(a().call("mcem_register", text("MAP MNS MCE")), Bytes{0});
    pools_ = a().call("pools_in_use").value_or(Bytes{});
    ASSERT_EQ(b().call("mas_store", cat({be16(kStoreSize), {kStoreSeed}})), Bytes{1});
    // Two instances: SMS/MMS on kScn, Email on kScn + 1; listings in
    // packets of 1500 bytes.
    const auto r = b().call("mas_start", {kScn, 0, 2});
    ASSERT_TRUE(r && !r->empty() && (*r)[0] == OBX_STATUS_OK) << testing::PrintToString(r);
    ASSERT_EQ(b().call("mas_set", cat({{OBX_RSP_OK}, be16(1500), {0}})), Bytes{1});
  }
  RemoteStack &a() { return pair_.a(); }
  RemoteStack &b() { return pair_.b(); }
  Bytes events() { return a().call("mcem_events").value_or(Bytes{}); }
  bool events_are(const Bytes &want) {
    if (a().wait_for("mcem_events", {}, want, 60s)) return true;
    ADD_FAILURE() << "events " << testing::PrintToString(events());
    return false;
  }
  // True once an event with these three bytes has been kept.
  bool saw(const Bytes &ev) {
    for (int i = 0; i < 600; ++i) {
      const Bytes got = events();
      for (size_t at = 0; at + 3 <= got.size(); at += 3)
        if (Bytes(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + 3)) == ev) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no event " << testing::PrintToString(ev) << " in " << testing::PrintToString(events());
    return false;
  }
  void discover() {
    ASSERT_EQ(a().call("mcem_discover", addr_bytes(b().address())), Bytes{0});
    ASSERT_TRUE(saw({BTA_MCE_MAS_DISCOVERY_COMP_EVT, 0, 2})) << "both instances reported";
  }
  void open(uint8_t type, uint8_t all) {
    const Bytes args = cat({addr_bytes(b().address()), {type, BTA_MCE_FOLDER_INBOX, 0, all, 0, 0, 0, 0, 0}});
    ASSERT_EQ(a().call("mcem_open", args), Bytes{0});
  }
  // The phone's requests, each from its opcode on.
  std::vector<Bytes> requests() {
    std::vector<Bytes> out;
    const Bytes count = b().call("mas_count").value_or(Bytes{0, 0});
    const uint16_t n = static_cast<uint16_t>(count.at(0) << 8 | count.at(1));
    for (uint16_t i = 0; i < n; ++i) out.push_back(b().call("mas_got", be16(i)).value_or(Bytes{}));
    return out;
  }
  // The folder walk as the phone saw it: CONNECT, then listing, SETPATH
  // telecom, listing, SETPATH msg, listing, and the messages listing of
  // `folder` (or the push into it).
  void expect_walk(const std::vector<Bytes> &reqs, const char *folder, uint8_t last_op) {
    ASSERT_GE(reqs.size(), 7u);
    const uint8_t ops[7] = {0x80, 0x83, 0x85, 0x83, 0x85, 0x83, last_op};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(reqs[i].at(0), ops[i]) << "request " << i;
    const Bytes x_folder = text("x-obex/folder-listing");
    EXPECT_TRUE(holds(reqs[1], x_folder));
    EXPECT_TRUE(holds(reqs[2], name_hdr("telecom")));
    EXPECT_TRUE(holds(reqs[4], name_hdr("msg")));
    EXPECT_TRUE(holds(reqs[5], x_folder));
    EXPECT_TRUE(holds(reqs[6], name_hdr(folder)));
  }
  void disconnect(uint8_t reason) {
    ASSERT_EQ(a().call("mcem_disconnect"), Bytes{0});
    ASSERT_TRUE(saw({BTA_MCE_DISCONNECT_REQ_EVT, 0, 2}));
    ASSERT_TRUE(saw({BTA_MCE_DISCONNECT_IND_EVT, 0, reason}));
    EXPECT_TRUE(a().wait_for("pools_in_use", {}, pools_, 20s)) << "a pool of the device is not back at its baseline";
  }
  void check_logs() {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    const std::vector<std::string> rules = {"btrfcomm.dlci==10,obex", "btrfcomm.dlci==11,obex",
                                            "btrfcomm.dlci==12,obex", "btrfcomm.dlci==13,obex"};
    for (RemoteStack *side : {&a(), &b()}) {
      SCOPED_TRACE(side->address_text());
      EXPECT_EQ(tshark_problems(side->btsnoop_path(), rules), std::vector<std::string>{});
      EXPECT_FALSE(tshark_fields(side->btsnoop_path(), "obex.opcode == 0x00", {"frame.number"}, rules).empty())
          << "no CONNECT decoded as OBEX";
    }
  }

  StackPair pair_;
  Bytes pools_;
};

TEST_F(MceModuleOverBtvirt, DownloadAllWithoutDetailWalksToTheInboxAndReportsEveryEntry) {
  discover();
  open(BTA_MCE_MSG_SMS_GSM, 1);
  ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1})) << "the walk ended with the last flag";
  const std::vector<Bytes> reqs = requests();
  expect_walk(reqs, "inbox", 0x83);
  EXPECT_TRUE(holds(reqs[6], hdr(0x4C, kListingParams)));
  EXPECT_GT(reqs.size(), 8u) << "the listing came in several packets";

  // Every SMS_GSM entry of the listing (the only type of that filter that
  // is neither of the others), with its handle, in order.
  const std::vector<mas::Message> store = mas::made_store(kStoreSize, kStoreSeed);
  const std::string xml = mas::listing_xml(store, mas::kInbox, 0x0C, 500);
  Bytes want;
  for (const mas::Message &m : store) {
    if (xml.find("\"" + m.handle + "\"") == std::string::npos || m.type != 0) continue;
    want.push_back(static_cast<uint8_t>(m.handle.size()));
    want.insert(want.end(), m.handle.begin(), m.handle.end());
    want.insert(want.end(), {0, 0});
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(a().call("mcem_items"), want);
  EXPECT_GE(count_of(xml, "msg handle"), 2u);
  // The disconnect itself is the request outstanding: reason 5.
  disconnect(5);
  check_logs();
}

TEST_F(MceModuleOverBtvirt, APushSendsTheBuiltBMessageIntoTheOutbox) {
  discover();
  ASSERT_EQ(a().call("mcem_send", cat({{5}, text("12345"), text("Hello")})), Bytes{0});
  open(BTA_MCE_MSG_SMS_GSM, 0);
  ASSERT_TRUE(saw({BTA_MCE_SEND_MSG_IND_EVT, 0, '1'}));
  const std::vector<Bytes> reqs = requests();
  expect_walk(reqs, "outbox", 0x82);
  const std::string bmsg =
      "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_GSM\r\nFOLDER:telecom/msg/outbox\r\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nTEL:\r\nEND:VCARD\r\n"
      "BEGIN:BENV\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nTEL:12345\r\nEND:VCARD\r\n"
      "BEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:21\r\nBEGIN:MSG\r\n\r\nHello\r\n\r\n"
      "END:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG";
  ASSERT_EQ(bmsg.size(), 291u);
  EXPECT_EQ(b().call("mas_pushed"), text(bmsg));
  // The disconnect itself is the request outstanding: reason 5.
  disconnect(5);
  check_logs();
}

TEST_F(MceModuleOverBtvirt, NotificationRegistrationAndEventReportsReachTheCallback) {
  ASSERT_EQ(b().call("mas_set", cat({{OBX_RSP_OK}, be16(1500), {1}})), Bytes{1});
  discover();
  const Bytes args = cat({addr_bytes(b().address()), {BTA_MCE_MSG_SMS_GSM, 0, 0, 0, 0, 1, 0, 0, 0}});
  ASSERT_EQ(a().call("mcem_open", args), Bytes{0});
  // The walk of an open without a message to send ends sending nothing.
  ASSERT_TRUE(saw({BTA_MCE_SEND_MSG_IND_EVT, 1, 0}));
  ASSERT_EQ(a().call("mcem_regnotif", {1}), Bytes{0});
  ASSERT_TRUE(saw({BTA_MCE_SET_NOTIFICATION_IND_EVT, 0, 0})) << "the registration answered";
  // The phone's notification connection, then its reports.
  ASSERT_TRUE(b().wait_for("notes_count", text("mas mns connected"), Bytes{1}, 30s));
  // Event 13 again for the accepted connection.
  int notified = 0;
  for (int i = 0; i < 100 && notified != 2; ++i) {
    const Bytes got = events();
    notified = 0;
    for (size_t at = 0; at + 3 <= got.size(); at += 3) notified += got[at] == BTA_MCE_SET_NOTIFICATION_IND_EVT;
    if (notified != 2) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(notified, 2);
  const std::string sent = mas::event_report_xml("SendingSuccess", "2000001", "TELECOM/MSG/SENT", "SMS_GSM");
  ASSERT_EQ(b().call("mas_report", text(sent)), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(saw({BTA_MCE_NEW_MSG_IND_EVT, 0, 3}));
  const std::string fresh = mas::event_report_xml("NewMessage", "2000002", "TELECOM/MSG/INBOX", "SMS_GSM");
  ASSERT_EQ(b().call("mas_report", text(fresh)), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(saw({BTA_MCE_NEW_MSG_IND_EVT, 0, 1}));
  ASSERT_EQ(b().call("mas_mns_disconnect"), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(saw({BTA_MCE_MNS_DISCONN_REQ_EVT, 0, 0}));
  disconnect(5);
  check_logs();
}

TEST_F(MceModuleOverBtvirt, DeleteAndReadStatusChangesAreAnsweredWithTheHandle) {
  const std::vector<mas::Message> store = mas::made_store(kStoreSize, kStoreSeed);
  const std::string gone = store[1].handle, seen = store[2].handle;
  ASSERT_FALSE(store[2].read);
  discover();
  ASSERT_EQ(a().call("mcem_open", cat({addr_bytes(b().address()), {0, 0, 0, 0, 0, 0, 1, 0, 0}, text(gone)})),
            Bytes{0});
  ASSERT_TRUE(saw({BTA_MCE_DELETE_MSG_IND_EVT, 0, static_cast<uint8_t>(gone[0])}));
  EXPECT_EQ(b().call("mas_flags", text(gone)).value_or(Bytes{}).at(2), 1) << "deleted on the phone";
  disconnect(5);
  ASSERT_EQ(a().call("mcem_open", cat({addr_bytes(b().address()), {0, 0, 0, 0, 0, 0, 0, 1, 1}, text(seen)})),
            Bytes{0});
  ASSERT_TRUE(saw({BTA_MCE_CHG_READ_STATUS_IND_EVT, 0, static_cast<uint8_t>(seen[0])}));
  EXPECT_EQ(b().call("mas_flags", text(seen)).value_or(Bytes{}).at(1), 1) << "read on the phone";
  disconnect(5);
  check_logs();
}

}  // namespace
}  // namespace qxtest
