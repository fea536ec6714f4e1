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

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "mas_test_server.h"
#include "mce_api.h"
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


// What the device's callback kept of each message item.
struct Item {
  std::string handle, body, tel;
  uint8_t type = 0, read = 0;
  uint16_t index = 0, total = 0;
};

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
unsigned mode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 0777) : 0u;
}
// Every path under `top`, relative to it, directories with a trailing '/'.
std::set<std::string> tree_of(const std::string &top) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.insert(std::filesystem::relative(it->path(), top).string() + (it->is_directory() ? "/" : ""));
  return out;
}
std::string listing_of(const std::vector<std::string> &handles) {
  std::string x = "<MAP-msg-listing version=\"1.0\">\n";
  for (const std::string &h : handles)
    x += "<msg handle=\"" + h + "\" subject=\"s\" sender_addressing=\"+4930\" type=\"SMS_GSM\" read=\"no\"/>\n";
  return x + "</MAP-msg-listing>\n";
}
const std::string kHostileBmsg =
    "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:READ\r\nTYPE:SMS_GSM\r\nBEGIN:VCARD\r\nTEL:+4912\r\nEND:VCARD\r\n"
    "BEGIN:BENV\r\nBEGIN:BBODY\r\nLENGTH:28\r\nBEGIN:MSG\r\nHostile\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\n"
    "END:BMSG\r\n";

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
    serve();
    ASSERT_EQ(b().call("mas_set", cat({{OBX_RSP_OK}, be16(1500), {0}})), Bytes{1});
  }
  // Two instances: SMS/MMS on kScn, Email on kScn + 1; listings in
  // packets of 1500 bytes.
  virtual void serve() { start_instances({0x0E, 0x01}); }
  void start_instances(const Bytes &types) {
    ASSERT_EQ(b().call("mas_types", types), Bytes{1});
    const auto r = b().call("mas_start", {kScn, 0, static_cast<uint8_t>(types.size())});
    ASSERT_TRUE(r && !r->empty() && (*r)[0] == OBX_STATUS_OK) << testing::PrintToString(r);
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
  void discover(uint8_t found = 2) {
    ASSERT_EQ(a().call("mcem_discover", addr_bytes(b().address())), Bytes{0});
    ASSERT_TRUE(saw({BTA_MCE_MAS_DISCOVERY_COMP_EVT, 0, found})) << "every instance reported";
  }
  void open(uint8_t type, uint8_t all, uint8_t detail = 0, uint8_t one = 0, const std::string &handle = "") {
    const Bytes args =
        cat({addr_bytes(b().address()), {type, BTA_MCE_FOLDER_INBOX, detail, all, one, 0, 0, 0, 0}, text(handle)});
    ASSERT_EQ(a().call("mcem_open", args), Bytes{0});
  }
  // The phone's MAP message folder in the device's root.
  std::string inbox_dir() {
    std::string hex;
    char b2[3];
    for (uint8_t x : addr_bytes(b().address())) {
      snprintf(b2, sizeof b2, "%02X", x);
      hex += b2;
    }
    return a().root() + "/etc/zarn/bluetooth/" + hex + "/MAP/telecom/msg/inbox/";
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
  std::vector<Item> items() {
    const Bytes raw = a().call("mcem_items").value_or(Bytes{});
    const Bytes det = a().call("mcem_details").value_or(Bytes{});
    std::vector<Item> out;
    size_t at = 0, dt = 0;
    while (at < raw.size() && dt + 7 <= det.size()) {
      Item it;
      const size_t hl = raw.at(at++);
      it.handle.assign(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + hl));
      at += hl;
      const size_t bl = static_cast<size_t>(raw.at(at) << 8 | raw.at(at + 1));
      at += 2;
      it.body.assign(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + bl));
      at += bl;
      it.type = det[dt];
      it.read = det[dt + 1];
      it.index = static_cast<uint16_t>(det[dt + 2] << 8 | det[dt + 3]);
      it.total = static_cast<uint16_t>(det[dt + 4] << 8 | det[dt + 5]);
      const size_t tl = det[dt + 6];
      it.tel.assign(det.begin() + static_cast<long>(dt + 7), det.begin() + static_cast<long>(dt + 7 + tl));
      dt += 7 + tl;
      out.push_back(it);
    }
    return out;
  }
  bool has_event(uint8_t event, uint8_t status, uint8_t detail) {
    const Bytes got = events();
    for (size_t at = 0; at + 3 <= got.size(); at += 3)
      if (got[at] == event && got[at + 1] == status && got[at + 2] == detail) return true;
    return false;
  }
  // The number of event 13 kept, once it is `want` or after ten seconds.
  int notifications(int want) {
    int n = 0;
    for (int i = 0; i < 100 && n != want; ++i) {
      const Bytes got = events();
      n = 0;
      for (size_t at = 0; at + 3 <= got.size(); at += 3) n += got[at] == BTA_MCE_SET_NOTIFICATION_IND_EVT;
      if (n != want) std::this_thread::sleep_for(100ms);
    }
    return n;
  }
  // Ends the session and forgets what the callback kept of it.
  void end_session() {
    disconnect(5);
    ASSERT_EQ(a().call("mcem_clear"), Bytes{1});
  }
  // `connected`: an OBEX session was opened, so a CONNECT must decode.
  void check_logs(bool connected = true) {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    const std::vector<std::string> rules = {"btrfcomm.dlci==10,obex", "btrfcomm.dlci==11,obex",
                                            "btrfcomm.dlci==12,obex", "btrfcomm.dlci==13,obex"};
    for (RemoteStack *side : {&a(), &b()}) {
      SCOPED_TRACE(side->address_text());
      EXPECT_EQ(tshark_problems(side->btsnoop_path(), rules), std::vector<std::string>{});
      if (connected) {
        EXPECT_FALSE(tshark_fields(side->btsnoop_path(), "obex.opcode == 0x00", {"frame.number"}, rules).empty())
            << "no CONNECT decoded as OBEX";
      }
    }
  }

  // A download-all with detail of `listing`, every message served as
  // kHostileBmsg, up to its last flag; the count of the phone's requests
  // before it.
  size_t download_with_detail(const std::string &listing) {
    EXPECT_EQ(b().call("mas_text", cat({{mas::kListingText}, text(listing)})), Bytes{1});
    EXPECT_EQ(b().call("mas_text", cat({{mas::kBmessageText}, text(kHostileBmsg)})), Bytes{1});
    discover();
    const size_t before = requests().size();
    open(BTA_MCE_MSG_SMS_GSM, 1, 1);
    EXPECT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1}));
    return before;
  }
  // What /etc/zarn/bluetooth/ should hold: the phone's folders down to its
  // inbox, these files in it, and `also`.
  std::set<std::string> tree_with(const std::vector<std::string> &inbox_files, std::set<std::string> also = {}) {
    const std::string map = inbox_dir().substr(a().root().size() + std::string("/etc/zarn/bluetooth/").size());
    for (const std::string &f : inbox_files) also.insert(map + f);
    for (std::string d = map; !d.empty(); d = d.substr(0, d.find_last_of('/', d.size() - 2) + 1)) {
      also.insert(d);
      if (d.find('/') == d.size() - 1) break;
    }
    return also;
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

// The outgoing bMessage the device builds for `body` to `number`.
std::string built_bmsg(const std::string &number, const std::string &body) {
  return "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_GSM\r\nFOLDER:telecom/msg/outbox\r\n"
         "BEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nTEL:\r\nEND:VCARD\r\n"
         "BEGIN:BENV\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nTEL:" +
         number +
         "\r\nEND:VCARD\r\n"
         "BEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:" +
         std::to_string(body.size() + 16) + "\r\nBEGIN:MSG\r\n\r\n" + body +
         "\r\n\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG";
}

// A listing of three hundred entries of every type in packets of 1500
// bytes: event 10 for each packet of it, then an event 12 for each SMS_GSM
// entry and each entry of a type the module does not know (type 4), in
// order, with index 1, 2, ... and the total counted over every entry with
// a handle, whatever its type; then the last flag.
TEST_F(MceModuleOverBtvirt, DownloadAllWithoutDetailReportsEachPacketAndEveryEntryOfTheTypeOrUnknown) {
  const char *const types[5] = {"SMS_GSM", "FAX", "SMS_CDMA", "EMAIL", "MMS"};
  std::string xml = "<MAP-msg-listing version=\"1.0\">\n";
  struct Want {
    std::string handle, tel;
    uint8_t type, read;
  };
  std::vector<Want> want;
  uint16_t with_handle = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string handle = i == 8 ? "" : std::to_string(300000 + i);
    const std::string tel = "+49" + std::to_string(1000 + i);
    const bool read = i % 3 == 0;
    xml += "<msg handle=\"" + handle + "\" subject=\"s" + std::to_string(i) + "\" sender_addressing=\"" + tel +
           "\" type=\"" + types[i % 5] + "\" read=\"" + (read ? "yes" : "no") + "\"/>\n";
    with_handle += !handle.empty();
    const uint8_t type = i % 5 == 0 ? BTA_MCE_MSG_SMS_GSM : BTA_MCE_MSG_UNKNOWN;
    if (i % 5 <= 1) want.push_back({handle, tel, type, read});
  }
  xml += "</MAP-msg-listing>\n";
  ASSERT_EQ(with_handle, 299) << "the empty handle is on an EMAIL entry";
  ASSERT_EQ(b().call("mas_text", cat({{mas::kListingText}, text(xml)})), Bytes{1});
  discover();
  const size_t before = requests().size();
  ASSERT_EQ(a().call("mcem_clear"), Bytes{1});
  open(BTA_MCE_MSG_SMS_GSM, 1);
  ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1})) << "the walk ended with the last flag";
  const std::vector<Bytes> reqs = requests();
  expect_walk(std::vector<Bytes>(reqs.begin() + static_cast<long>(before), reqs.end()), "inbox", 0x83);
  // CONNECT and the walk take six requests; every one after them is a GET
  // of the messages listing, each answered by one packet.
  const size_t packets = reqs.size() - before - 6;
  EXPECT_GE(packets, xml.size() / 1500);
  for (size_t i = before + 6; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].at(0), 0x83) << "request " << i;

  const Bytes ev = events();
  size_t listing_events = 0;
  std::vector<size_t> at_item;
  for (size_t at = 0; at + 3 <= ev.size(); at += 3) {
    if (ev[at] == BTA_MCE_GET_MSG_LISTING_IND_EVT) {
      EXPECT_EQ(ev[at + 1], BTA_MCE_SUCCESS);
      EXPECT_TRUE(at_item.empty()) << "every packet reported before the first entry";
      ++listing_events;
    }
    if (ev[at] == BTA_MCE_GET_MSG_IND_EVT) at_item.push_back(at);
  }
  EXPECT_EQ(listing_events, packets) << "event 10 for each packet of the listing";
  ASSERT_EQ(at_item.size(), want.size() + 1);
  EXPECT_EQ(ev.at(at_item.back() + 2), 1) << "the last flag comes last";

  const std::vector<Item> got = items();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].handle);
    EXPECT_EQ(got[i].handle, want[i].handle);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].read, want[i].read);
    EXPECT_EQ(got[i].tel, want[i].tel);
    EXPECT_EQ(got[i].index, i + 1);
    EXPECT_EQ(got[i].total, with_handle);
    EXPECT_EQ(got[i].body, "") << "nothing fetched without detail";
  }
  EXPECT_EQ(tree_of(inbox_dir()), std::set<std::string>{}) << "nothing stored without detail";
  disconnect(5);
  check_logs();
}

// A value of the phone's listing longer than 255 bytes is taken as its
// first 255, never as its length wrapped (a 256-byte sender empty, one of
// 300 its first 44 bytes).
TEST_F(MceModuleOverBtvirt, LongListingValuesReachTheCallbackAsTheirFirst255Bytes) {
  const size_t lens[] = {254, 255, 256, 300, 511};
  std::string xml = "<MAP-msg-listing version=\"1.0\">\n";
  for (size_t i = 0; i < std::size(lens); ++i)
    xml += "<msg handle=\"" + std::to_string(40001 + i) + "\" sender_addressing=\"" +
           std::string(lens[i], static_cast<char>('a' + i)) + "\" type=\"SMS_GSM\" read=\"no\"/>\n";
  xml += "</MAP-msg-listing>\n";
  ASSERT_EQ(b().call("mas_text", cat({{mas::kListingText}, text(xml)})), Bytes{1});
  discover();
  open(BTA_MCE_MSG_SMS_GSM, 1);
  ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1}));
  const std::vector<Item> got = items();
  ASSERT_EQ(got.size(), std::size(lens));
  for (size_t i = 0; i < std::size(lens); ++i) {
    SCOPED_TRACE(lens[i]);
    EXPECT_EQ(got[i].tel, std::string(std::min<size_t>(lens[i], 255), static_cast<char>('a' + i)));
    EXPECT_EQ(got[i].handle, std::to_string(40001 + i)) << "the entry after a long value read whole";
  }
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
  const std::string bmsg = built_bmsg("12345", "Hello");
  ASSERT_EQ(bmsg.size(), 291u);
  EXPECT_EQ(b().call("mas_pushed"), text(bmsg));
  // The disconnect itself is the request outstanding: reason 5.
  disconnect(5);
  check_logs();
}

// A text of 1025 bytes builds nothing, and the message built before it
// goes nowhere: the push sends no PUT and reports status 1. A push after
// it sends its own message, once, to its own number.
TEST_F(MceModuleOverBtvirt, ATooLongTextSendsNothingAndThePushAfterItOnlyItsOwn) {
  discover();
  ASSERT_EQ(a().call("mcem_send", cat({{5}, text("11111"), text("early")})), Bytes{0});
  ASSERT_EQ(a().call("mcem_send", cat({{5}, text("22222"), text(std::string(1025, 'y'))})), Bytes{0});
  size_t before = requests().size();
  open(BTA_MCE_MSG_SMS_GSM, 0);
  ASSERT_TRUE(saw({BTA_MCE_SEND_MSG_IND_EVT, 1, 0})) << "nothing built, no number";
  EXPECT_FALSE(has_event(BTA_MCE_SEND_MSG_IND_EVT, 0, '1')) << "the earlier message was not pushed";
  std::vector<Bytes> reqs = requests();
  EXPECT_EQ(reqs.size(), before + 6) << "CONNECT and the walk down to msg only";
  for (size_t i = before; i < reqs.size(); ++i) {
    EXPECT_NE(reqs[i].at(0), 0x02) << "request " << i;
    EXPECT_NE(reqs[i].at(0), 0x82) << "request " << i;
  }
  EXPECT_EQ(b().call("mas_pushed"), Bytes{});
  end_session();

  ASSERT_EQ(a().call("mcem_send", cat({{5}, text("33333"), text("third")})), Bytes{0});
  before = requests().size();
  open(BTA_MCE_MSG_SMS_GSM, 0);
  ASSERT_TRUE(saw({BTA_MCE_SEND_MSG_IND_EVT, 0, '3'}));
  reqs = requests();
  size_t puts = 0;
  for (size_t i = before; i < reqs.size(); ++i) puts += reqs[i].at(0) == 0x82 || reqs[i].at(0) == 0x02;
  EXPECT_EQ(puts, 1u) << "one message pushed";
  EXPECT_EQ(b().call("mas_pushed"), text(built_bmsg("33333", "third")));
  end_session();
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
  // Event 13 again for the accepted connection, with its state: 0 for the
  // registration's answer, then 4 for the connection.
  EXPECT_EQ(notifications(2), 2);
  Bytes states;
  const Bytes ev = events();
  for (size_t at = 0; at + 3 <= ev.size(); at += 3)
    if (ev[at] == BTA_MCE_SET_NOTIFICATION_IND_EVT) states.insert(states.end(), {ev[at + 1], ev[at + 2]});
  EXPECT_EQ(states, (Bytes{0, 0, 0, MCE_STATE_MNS_CONNECTED})) << "status and state of each event 13";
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


TEST_F(MceModuleOverBtvirt, DownloadAllWithDetailReportsAndStoresEveryMessage) {
  discover();
  open(BTA_MCE_MSG_SMS_GSM, 1, 1);
  ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1})) << "the walk ended with the last flag";
  const std::vector<mas::Message> store = mas::made_store(kStoreSize, kStoreSeed);
  const std::string xml = mas::listing_xml(store, mas::kInbox, 0x0C, 500);
  std::vector<const mas::Message *> want;
  for (const mas::Message &m : store)
    if (xml.find("\"" + m.handle + "\"") != std::string::npos && m.type == 0) want.push_back(&m);
  const std::vector<Item> got = items();
  ASSERT_EQ(got.size(), want.size());
  ASSERT_FALSE(want.empty());
  std::set<std::string> files;
  for (size_t i = 0; i < want.size(); ++i) {
    const mas::Message &m = *want[i];
    SCOPED_TRACE(m.handle);
    EXPECT_EQ(got[i].handle, m.handle);
    EXPECT_EQ(got[i].body, m.text + "\r\n") << "the text between BEGIN:MSG and END:MSG";
    EXPECT_EQ(got[i].type, BTA_MCE_MSG_SMS_GSM);
    EXPECT_EQ(got[i].read, m.read ? 1 : 0) << "from STATUS";
    EXPECT_EQ(got[i].tel, m.sender_addressing) << "the sender from TEL";
    EXPECT_EQ(got[i].index, i + 1);
    EXPECT_EQ(got[i].total, count_of(xml, "msg handle")) << "every handle of the listing counted";
    const std::string path = inbox_dir() + m.handle + ".vcf";
    EXPECT_EQ(file_text(path), mas::bmessage_of(m)) << "stored as it came";
    EXPECT_EQ(mode_of(path), 0600u);
    files.insert(m.handle + ".vcf");
  }
  EXPECT_EQ(tree_of(inbox_dir()), files);
  for (const char *up : {"", "..", "../..", "../../.."}) EXPECT_EQ(mode_of(inbox_dir() + up), 0700u) << up;
  end_session();

  // One message by its handle: found; listed with another type; not listed.
  struct Case {
    const char *what;
    std::string handle;
    uint8_t status;
  } cases[] = {
      {"found", want[0]->handle, 0},
      {"of another type", store[0].handle, 1},
      {"not in the listing", store[1].handle, 1},
  };
  ASSERT_EQ(store[0].type, 1);  // SMS_CDMA, listed
  ASSERT_EQ(store[1].type, 2);  // EMAIL, filtered out by the listing
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open(BTA_MCE_MSG_SMS_GSM, 0, 1, 1, c.handle);
    ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, c.status, 1}));
    const std::vector<Item> one = items();
    if (c.status == 0) {
      ASSERT_EQ(one.size(), 1u);
      EXPECT_EQ(one[0].handle, c.handle);
      EXPECT_EQ(one[0].index, 1);
      EXPECT_EQ(one[0].total, 1);
      EXPECT_EQ(one[0].body, want[0]->text + "\r\n");
    } else {
      EXPECT_TRUE(one.empty());
    }
    end_session();
  }
  check_logs();
}

class MceInstanceChoiceOverBtvirt : public MceModuleOverBtvirt {
 protected:
  // Email on kScn, SMS_GSM and MMS on kScn + 1, SMS_CDMA on kScn + 2.
  void serve() override { start_instances({0x01, 0x0A, 0x04}); }
};

TEST_F(MceInstanceChoiceOverBtvirt, EachOperationConnectsToTheInstanceOfferingItsType) {
  // Before a discovery no instance is kept: the open fails and connects
  // nothing.
  open(BTA_MCE_MSG_SMS_GSM, 1);
  ASSERT_TRUE(saw({BTA_MCE_OPEN_EVT, 1, 0}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b().call("mas_count"), be16(0));
  EXPECT_EQ(b().call("mas_connected"), Bytes{0xFF});
  ASSERT_EQ(a().call("mcem_clear"), Bytes{1});

  discover(3);
  struct Case {
    const char *what;
    uint8_t type;
    bool push;
    uint8_t instance;
  } cases[] = {
      {"SMS_GSM download", BTA_MCE_MSG_SMS_GSM, false, 1},
      {"push", BTA_MCE_MSG_SMS_GSM, true, 1},
      {"SMS_CDMA download", BTA_MCE_MSG_SMS_CDMA, false, 2},
      {"EMAIL download", BTA_MCE_MSG_EMAIL, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.push) {
      ASSERT_EQ(a().call("mcem_send", cat({{5}, text("12345"), text("Hi")})), Bytes{0});
    }
    open(c.type, c.push ? 0 : 1);
    ASSERT_TRUE(c.push ? saw({BTA_MCE_SEND_MSG_IND_EVT, 0, '1'}) : saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1}));
    EXPECT_EQ(b().call("mas_connected"), Bytes{c.instance});
    end_session();
  }
  check_logs();
}

class MceSixInstancesOverBtvirt : public MceModuleOverBtvirt {
 protected:
  // Four Email instances with servers, then two SMS records beyond them.
  void serve() override {
    start_instances({0x01, 0x01, 0x01, 0x01});
    ASSERT_EQ(b().call("mas_records", {2, static_cast<uint8_t>(kScn + 4)}), Bytes{1});
  }
};

TEST_F(MceSixInstancesOverBtvirt, AllSixAreReportedAndTheFirstFourKept) {
  discover(6);
  // No kept instance offers SMS_GSM, so the first is taken; a kept fifth
  // (SMS, without a server) would have been chosen.
  open(BTA_MCE_MSG_SMS_GSM, 1);
  ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1}));
  EXPECT_EQ(b().call("mas_connected"), Bytes{0});
  end_session();
  check_logs();
}

// The phone's three instances as in the choice above, one record served
// without an attribute: a record without a service name is skipped and the
// walk goes on; one without MASInstanceID ends the walk there.
struct OmitCase {
  const char *what;
  uint8_t instance;
  uint16_t attr;
  uint8_t found;  // event 1's count
  struct Open {
    uint8_t type, connected;
  };
  std::vector<Open> opens;  // each download and the instance it connects to
};
void PrintTo(const OmitCase &c, std::ostream *os) { *os << c.what; }

class MceRecordWithoutAnAttributeOverBtvirt : public MceModuleOverBtvirt,
                                              public ::testing::WithParamInterface<OmitCase> {
 protected:
  void serve() override {
    const OmitCase &c = GetParam();
    ASSERT_EQ(b().call("mas_omit", cat({{c.instance}, be16(c.attr)})), Bytes{1});
    start_instances({0x01, 0x0A, 0x04});
  }
};

TEST_P(MceRecordWithoutAnAttributeOverBtvirt, IsSkippedOrEndsTheWalk) {
  const OmitCase &c = GetParam();
  discover(c.found);
  if (c.opens.empty()) {
    // Nothing kept: the open fails and connects nothing.
    open(BTA_MCE_MSG_SMS_GSM, 1);
    ASSERT_TRUE(saw({BTA_MCE_OPEN_EVT, BTA_MCE_FAIL, 0}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(b().call("mas_count"), be16(0));
    EXPECT_EQ(b().call("mas_connected"), Bytes{0xFF});
  }
  for (const OmitCase::Open &o : c.opens) {
    SCOPED_TRACE("message type " + std::to_string(o.type));
    open(o.type, 1);
    ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1}));
    EXPECT_EQ(b().call("mas_connected"), Bytes{o.connected});
    end_session();
  }
  check_logs(!c.opens.empty());
}

// Instance 0 offers EMAIL, 1 SMS_GSM and MMS, 2 SMS_CDMA; a download of a
// type no kept instance offers takes the first kept.
INSTANTIATE_TEST_SUITE_P(
    Records, MceRecordWithoutAnAttributeOverBtvirt,
    ::testing::Values(
        OmitCase{"the second without a name: skipped", 1, 0x0100, 2,
                 {{BTA_MCE_MSG_SMS_GSM, 0}, {BTA_MCE_MSG_SMS_CDMA, 2}}},
        OmitCase{"the first without a name: skipped", 0, 0x0100, 2,
                 {{BTA_MCE_MSG_EMAIL, 1}, {BTA_MCE_MSG_SMS_CDMA, 2}}},
        OmitCase{"the second without MASInstanceID: the walk ends", 1, 0x0315, 1, {{BTA_MCE_MSG_SMS_CDMA, 0}}},
        OmitCase{"the first without MASInstanceID: nothing kept", 0, 0x0315, 0, {}}));

// A discovery asked while one runs fails at once; the first goes on to
// report and keep the phone's instances, and an open uses them.
TEST_F(MceModuleOverBtvirt, ASecondDiscoveryDuringOneFailsAtOnceAndTheFirstGoesOn) {
  ASSERT_EQ(a().call("mcem_discover", cat({addr_bytes(b().address()), {2}})), (Bytes{0, 0}));
  ASSERT_TRUE(saw({BTA_MCE_MAS_DISCOVERY_COMP_EVT, 0, 2}));
  std::this_thread::sleep_for(1s);
  Bytes found;
  const Bytes ev = events();
  for (size_t at = 0; at + 3 <= ev.size(); at += 3)
    if (ev[at] == BTA_MCE_MAS_DISCOVERY_COMP_EVT) found.insert(found.end(), ev.begin() + static_cast<long>(at),
                                                               ev.begin() + static_cast<long>(at + 3));
  EXPECT_EQ(found, (Bytes{BTA_MCE_MAS_DISCOVERY_COMP_EVT, BTA_MCE_FAIL, 0, BTA_MCE_MAS_DISCOVERY_COMP_EVT, 0, 2}))
      << "the second fails first, the first completes once";
  open(BTA_MCE_MSG_SMS_GSM, 1);
  ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1}));
  EXPECT_EQ(b().call("mas_connected"), Bytes{0}) << "the SMS instance kept by the first discovery";
  disconnect(5);
  check_logs();
}

TEST_F(MceModuleOverBtvirt, AnInterruptDuringADownloadAllStopsAtTheNextCompletion) {
  ASSERT_EQ(b().call("mas_store", cat({be16(400), {kStoreSeed}})), Bytes{1});
  discover();
  open(BTA_MCE_MSG_SMS_GSM, 1, 1);
  ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 0})) << "the first message";
  ASSERT_EQ(a().call("mcem_interrupt"), Bytes{0});
  ASSERT_TRUE(saw({BTA_MCE_INTERRUPT_IND_EVT, 0, 0}));
  const size_t got = items().size();
  const size_t asked = requests().size();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(items().size(), got) << "nothing after the interrupt";
  EXPECT_EQ(requests().size(), asked) << "no further request";
  EXPECT_FALSE(has_event(BTA_MCE_GET_MSG_IND_EVT, 0, 1)) << "the walk did not run to its end";
  EXPECT_LT(got, 100u);
  end_session();
  check_logs();
}

TEST_F(MceModuleOverBtvirt, TheWalkGoesStraightIntoMsgAndAnInboxDownloadFailsWithoutOne) {
  discover();
  // A root with msg but no telecom.
  const std::string root_msg = "<folder-listing version=\"1.0\">\n<folder name=\"msg\"/>\n</folder-listing>\n";
  ASSERT_EQ(b().call("mas_text", cat({{mas::kRootFolderText}, text(root_msg)})), Bytes{1});
  size_t before = requests().size();
  open(BTA_MCE_MSG_SMS_GSM, 1);
  ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1}));
  std::vector<Bytes> reqs = requests();
  ASSERT_GE(reqs.size(), before + 5);
  const uint8_t ops[5] = {0x80, 0x83, 0x85, 0x83, 0x83};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(reqs[before + i].at(0), ops[i]) << "request " << i;
  EXPECT_TRUE(holds(reqs[before + 2], name_hdr("msg")));
  EXPECT_TRUE(holds(reqs[before + 4], name_hdr("inbox")));
  EXPECT_TRUE(holds(reqs[before + 4], text("x-bt/MAP-msg-listing")));
  end_session();

  // A message level without any inbox name (reached the same way).
  const std::string no_inbox = "<folder-listing version=\"1.0\">\n<folder name=\"sent\"/>\n</folder-listing>\n";
  ASSERT_EQ(b().call("mas_text", cat({{mas::kFolderText}, text(no_inbox)})), Bytes{1});
  before = requests().size();
  open(BTA_MCE_MSG_SMS_GSM, 1);
  ASSERT_TRUE(saw({BTA_MCE_GET_FOLDER_LISTING_IND_EVT, 1, 0}));
  std::this_thread::sleep_for(500ms);
  reqs = requests();
  for (size_t i = before; i < reqs.size(); ++i)
    EXPECT_FALSE(holds(reqs[i], text("x-bt/MAP-msg-listing"))) << "no messages listing asked for";
  EXPECT_FALSE(has_event(BTA_MCE_GET_MSG_IND_EVT, 0, 1));
  end_session();
  check_logs();
}

TEST_F(MceModuleOverBtvirt, UnsafeHandlesFromTheListingAreReportedButStoredNowhere) {
  const std::string top = a().root() + "/etc/zarn/bluetooth/";
  std::filesystem::create_directories(top + "sentinel");
  std::ofstream(top + "sentinel/keep") << "kept";
  const std::vector<std::string> handles = {"../../x", "a/b", "..", "", std::string(21, '7'), std::string(22, '8')};
  const size_t before = download_with_detail(listing_of(handles));
  ASSERT_FALSE(HasFailure());
  const std::vector<Item> got = items();
  ASSERT_EQ(got.size(), handles.size()) << "every message parsed and reported";
  for (size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(handles[i]);
    EXPECT_EQ(got[i].handle, handles[i]);
    EXPECT_EQ(got[i].body, "Hostile\r\n");
    EXPECT_EQ(got[i].read, 1);
  }
  // The request of the 22-character handle carries its first 21.
  const std::vector<Bytes> reqs = requests();
  size_t asked21 = 0;
  for (size_t i = before; i < reqs.size(); ++i) {
    EXPECT_FALSE(holds(reqs[i], name_hdr(std::string(22, '8'))));
    asked21 += holds(reqs[i], name_hdr(std::string(21, '8')));
  }
  EXPECT_EQ(asked21, 1u);
  const std::set<std::string> want = tree_with(
      {"unknow.vcf", std::string(21, '7') + ".vcf", std::string(21, '8') + ".vcf"}, {"sentinel/", "sentinel/keep"});
  // The stack's own settings file lives beside the phones' folders.
  std::set<std::string> now = tree_of(top);
  now.erase("bt_config.xml");
  EXPECT_EQ(now, want) << "nothing written outside the phone's message folder";
  EXPECT_EQ(file_text(top + "sentinel/keep"), "kept");
  EXPECT_EQ(file_text(inbox_dir() + "unknow.vcf"), kHostileBmsg);
  end_session();
  check_logs();
}

// A NUL inside a handle of the listing neither ends the listing nor makes
// the handle a file name: that entry is fetched and reported but stored
// nowhere, and every entry after it is fetched, reported and stored.
TEST_F(MceModuleOverBtvirt, AListingHandleHoldingANulIsReportedButStoredNowhereAndTheRestIsKept) {
  const std::string top = a().root() + "/etc/zarn/bluetooth/";
  std::filesystem::create_directories(top + "sentinel");
  std::ofstream(top + "sentinel/keep") << "kept";
  const size_t before =
      download_with_detail(listing_of({"20001", std::string("ab\0c", 4), "20003", std::string("\0", 1), "20005"}));
  ASSERT_FALSE(HasFailure());
  const std::vector<Item> got = items();
  ASSERT_EQ(got.size(), 5u) << "every entry of the listing reported";
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].body, "Hostile\r\n");
    EXPECT_EQ(got[i].index, i + 1);
    EXPECT_EQ(got[i].total, 5) << "the entries after the NUL are counted";
  }
  EXPECT_EQ(got[0].handle, "20001");
  EXPECT_EQ(got[2].handle, "20003");
  EXPECT_EQ(got[4].handle, "20005");
  for (const size_t i : {1u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].handle.size(), i == 1 ? 4u : 1u) << "the handle keeps its length";
    EXPECT_EQ(got[i].handle.find('\0'), std::string::npos) << "reported as a text";
  }
  const std::vector<Bytes> reqs = requests();
  size_t messages = 0;
  for (size_t i = before; i < reqs.size(); ++i) messages += holds(reqs[i], text("x-bt/message"));
  EXPECT_EQ(messages, 5u) << "every message asked for";
  for (const char *h : {"20001", "20003", "20005"}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(file_text(inbox_dir() + h + ".vcf"), kHostileBmsg);
  }
  std::set<std::string> now = tree_of(top);
  now.erase("bt_config.xml");
  EXPECT_EQ(now, tree_with({"20001.vcf", "20003.vcf", "20005.vcf"}, {"sentinel/", "sentinel/keep"}))
      << "the entries holding a NUL stored nowhere";
  EXPECT_EQ(file_text(top + "sentinel/keep"), "kept");
  end_session();
  check_logs();
}

TEST_F(MceModuleOverBtvirt, PushAnswersAndAnObexTimeOutAreReported) {
  discover();
  // A Continue to the final PUT is a broken exchange: the OBEX session
  // ends with it.
  struct Case {
    const char *what;
    uint8_t mode, rsp, status;
    bool session_ends;
  } cases[] = {
      {"refused", mas::kRawAnswer, 0xC3, BTA_MCE_RSP_FAIL, false},
      {"Continue where OK is due", mas::kContinueForOk, 0, BTA_MCE_CONTINUE, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(b().call("mas_fault_on", {0x02, c.mode, c.rsp}), Bytes{1});
    ASSERT_EQ(a().call("mcem_send", cat({{5}, text("12345"), text("Hello")})), Bytes{0});
    open(BTA_MCE_MSG_SMS_GSM, 0);
    ASSERT_TRUE(saw({BTA_MCE_SEND_MSG_IND_EVT, c.status, '1'}));
    if (c.session_ends) {
      ASSERT_TRUE(saw({BTA_MCE_DISCONNECT_IND_EVT, 0, 3}));
      EXPECT_TRUE(a().wait_for("pools_in_use", {}, pools_, 20s)) << "a pool is not back at its baseline";
      ASSERT_EQ(a().call("mcem_clear"), Bytes{1});
    } else {
      end_session();
    }
  }
  // A message request the phone never answers: the OBEX time-out.
  ASSERT_EQ(b().call("mas_text", cat({{mas::kListingText}, text(listing_of({"20001"}))})), Bytes{1});
  const size_t before = requests().size();
  // CONNECT, listing, SETPATH, listing, SETPATH, listing, messages listing,
  // then the message.
  ASSERT_EQ(b().call("mas_fault_at", cat({be16(static_cast<uint16_t>(before + 7)), {mas::kWithhold}})), Bytes{1});
  open(BTA_MCE_MSG_SMS_GSM, 1, 1);
  ASSERT_TRUE(saw({BTA_MCE_TIMEOUT_IND_EVT, 1, 0}));
  ASSERT_TRUE(b().wait_for("notes_count", text("mas withheld"), Bytes{1}, 5s));
  end_session();
  check_logs();
}

TEST_F(MceModuleOverBtvirt, HostileBMessagesAreParsedInsideTheirBodyAndStoredAsTheyCame) {
  ASSERT_EQ(b().call("mas_text", cat({{mas::kListingText}, text(listing_of({"20001"}))})), Bytes{1});
  discover();
  struct Case {
    const char *what;
    std::string msg;
    std::string body;
    uint8_t type, read;
  } cases[] = {
      {"no END:MSG", "BEGIN:BMSG\r\nSTATUS:READ\r\nTYPE:MMS\r\nBEGIN:MSG\r\nabc\r\nEND:BMSG\r\n", "", BTA_MCE_MSG_MMS, 1},
      {"no END:BMSG", "BEGIN:BMSG\r\nTYPE:MMS\r\nBEGIN:MSG\r\nabc\r\nEND:MSG\r\n", "", BTA_MCE_MSG_MMS, 0},
      {"NUL bytes", std::string("BEGIN:BMSG\r\nTYPE:SMS_GSM\r\nBEGIN:MSG\r\na\0b\r\nEND:MSG\r\nEND:BMSG\r\n", 61), "a b\r\n",
       BTA_MCE_MSG_SMS_GSM, 0},
      // Without TYPE the comparison over length 0 gives EMAIL; without
      // STATUS the listing's read flag stays.
      {"no TYPE, FOLDER or STATUS", "BEGIN:BMSG\r\nBEGIN:MSG\r\nz\r\nEND:MSG\r\nEND:BMSG", "z\r\n", BTA_MCE_MSG_EMAIL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(b().call("mas_text", cat({{mas::kBmessageText}, text(c.msg)})), Bytes{1});
    open(BTA_MCE_MSG_SMS_GSM, 1, 1);
    ASSERT_TRUE(saw({BTA_MCE_GET_MSG_IND_EVT, 0, 1}));
    const std::vector<Item> got = items();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].type, c.type);
    EXPECT_EQ(got[0].read, c.read);
    EXPECT_EQ(file_text(inbox_dir() + "20001.vcf"), c.msg);
    end_session();
  }
  check_logs();
}

TEST_F(MceModuleOverBtvirt, HostileEventReportsAreAnsweredAndOnlyKnownOnesReported) {
  ASSERT_EQ(b().call("mas_set", cat({{OBX_RSP_OK}, be16(1500), {1}})), Bytes{1});
  discover();
  ASSERT_EQ(a().call("mcem_open", cat({addr_bytes(b().address()), {BTA_MCE_MSG_SMS_GSM, 0, 0, 0, 0, 1, 0, 0, 0}})),
            Bytes{0});
  ASSERT_TRUE(saw({BTA_MCE_SEND_MSG_IND_EVT, 1, 0}));
  ASSERT_EQ(a().call("mcem_regnotif", {1}), Bytes{0});
  ASSERT_TRUE(b().wait_for("notes_count", text("mas mns connected"), Bytes{1}, 30s));
  // The registration's answer and the accepted notification connection.
  ASSERT_EQ(notifications(2), 2);
  const std::string head = "<MAP-event-report version=\"1.0\">\n<event type=\"NewMessage\" ";
  const std::string end = "/>\n</MAP-event-report>\n";
  struct Case {
    const char *what;
    std::string xml;  // empty: no body at all
    const char *answer;
    bool reported;
    uint8_t msg_type, folder;
    std::string handle;
  } cases[] = {
      {"no handle", head + "folder=\"TELECOM/MSG/INBOX\" msg_type=\"MMS\"" + end, "mas mns put 32", true, 0, 0, ""},
      {"a 30-character handle",
       head + "handle=\"" + std::string(30, '9') + "\" folder=\"TELECOM/MSG/SENT\" msg_type=\"MMS\"" + end,
       "mas mns put 32", true, BTA_MCE_MSG_MMS, BTA_MCE_FOLDER_SENT, std::string(21, '9')},
      {"an unknown folder", head + "handle=\"20001\" folder=\"TELECOM/MSG/OTHER\" msg_type=\"MMS\"" + end,
       "mas mns put 32", false, 0, 0, ""},
      {"an unknown event type",
       "<MAP-event-report version=\"1.0\">\n<event type=\"Unheard\" handle=\"20001\" folder=\"TELECOM/MSG/INBOX\" "
       "msg_type=\"MMS\"" + end,
       "mas mns put 32", false, 0, 0, ""},
      // Both answered Continue, which ends the phone's notification
      // session: it connects again for the next row.
      {"no body", "", "mas mns put 16", false, 0, 0, ""},
      {"an empty body", "", "mas mns put 16", false, 0, 0, ""},
  };
  uint8_t closed = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const bool empty_body = std::string(c.what) == "an empty body";
    if (closed != 0) {
      const uint8_t up = b().call("notes_count", text("mas mns connected")).value_or(Bytes{0}).at(0);
      ASSERT_EQ(b().call("mas_mns_connect", addr_bytes(a().address())), Bytes{1});
      ASSERT_TRUE(b().wait_for("notes_count", text("mas mns connected"), Bytes{static_cast<uint8_t>(up + 1)}, 30s));
    }
    ASSERT_EQ(a().call("mcem_clear"), Bytes{1});
    const Bytes answered = b().call("notes_count", text(c.answer)).value_or(Bytes{0});
    ASSERT_EQ(b().call(empty_body ? "mas_report_empty" : "mas_report", text(c.xml)), Bytes{OBX_STATUS_OK});
    ASSERT_TRUE(b().wait_for("notes_count", text(c.answer), Bytes{static_cast<uint8_t>(answered.at(0) + 1)}, 20s));
    if (std::string(c.answer) == "mas mns put 16") {
      ASSERT_TRUE(b().wait_for("notes_count", text("mas mns closed"), Bytes{++closed}, 20s));
    }
    std::this_thread::sleep_for(300ms);
    const Bytes reports = a().call("mcem_reports").value_or(Bytes{});
    if (!c.reported) {
      EXPECT_EQ(reports, Bytes{});
      continue;
    }
    const Bytes want = cat({{1, c.msg_type, c.folder, static_cast<uint8_t>(c.handle.size())}, text(c.handle)});
    EXPECT_EQ(reports, want);
  }
  EXPECT_EQ(closed, 2);
  disconnect(5);
  check_logs();
}

}  // namespace
}  // namespace qxtest
