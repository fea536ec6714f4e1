// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// The message access client core between whole stacks on btvirt, each in a
// process of its own: the device's core, registered as the module above
// would register it, against the phone's message access server fixture on
// an RFCOMM channel that asks for authentication and encryption, or on its
// L2CAP PSM in enhanced retransmission mode. CONNECT with the MAS target
// (connection state 3), instance information, SETPATH through the folder
// tree, the folder listing, a messages listing for 500 messages answered
// over several packets (each handed to the GET callback with its code), get
// message, push, delete, read status, notification registration on and
// off, a refused CONNECT and DISCONNECT (state 0). Every request is checked
// byte for byte as the fixture received it. The notification server: its
// record read over the air, the fixture connecting to it after a
// registration and putting event reports, answered as the test asks, and
// its DISCONNECT. Three stacks: a stranger's connection to the notification
// server is refused. Every pool of the device is back at its baseline, and
// tshark decodes the OBEX packets in every log without a problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "fcr_log_check.h"
#include "mas_test_server.h"
#include "mce_test_calls.h"
#include "obx_packets.h"
#include "rfc_btvirt_calls.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

using obex::cat;
using obex::hdr;
using obex::name_hdr;
using obex::pkt;
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes type_hdr(const std::string &type) { return hdr(0x42, cat({text(type), {0x00}})); }
bool holds(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
std::string hex16(uint16_t v) {
  char b[8];
  snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

const Bytes kMasTarget(mas::kMasTarget, mas::kMasTarget + 16);
const Bytes kConnectReq = pkt(0x80, cat({{0x10, 0x00, 0x1F, 0x83}, hdr(0x46, kMasTarget)}));
constexpr uint8_t kScn = 5;
constexpr uint8_t kMnsScn = 9;
constexpr uint8_t kStoreSeed = 1;
constexpr uint16_t kStoreSize = 40;
const std::vector<mas::Message> kStore = mas::made_store(kStoreSize, kStoreSeed);
const Bytes kListingParams = {0x01, 0x02, 0x01, 0xF4, 0x13, 0x01, 0x20, 0x10, 0x04,
                              0x00, 0x00, 0x10, 0x6F, 0x03, 0x01, 0x0C};

// The calls of the device (its core) and of a phone (the fixture) in one
// place, for two and three stacks alike.
struct MasWorld {
  RemoteStack *dev = nullptr;
  Bytes pools;
  uint16_t handle = 0;
  Bytes conn_id;  // the Connection Id header the phone gave
  uint16_t seen = 0;  // requests of the phone checked so far

  Bytes ev(uint8_t what, uint8_t code) const {
    return {what, static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle), code};
  }
  bool events_are(const Bytes &want) { return dev->wait_for("mce_events", {}, want, 60s); }
  // The device's callbacks so far, without their handles: what(1) code(1).
  Bytes events_without_handles() {
    const Bytes got = dev->call("mce_events").value_or(Bytes{});
    Bytes out;
    for (size_t at = 0; at + 4 <= got.size(); at += 4) out.insert(out.end(), {got[at], got[at + 3]});
    return out;
  }
  bool events_seq_are(const Bytes &want) {
    for (int i = 0; i < 300; ++i) {
      if (events_without_handles() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "callbacks " << testing::PrintToString(events_without_handles());
    return false;
  }
  // The phone's next requests are `want`, byte for byte; a request's
  // Connection Id is the one its CONNECT was given.
  void expect_requests(RemoteStack &phone, const std::vector<Bytes> &want) {
    const uint16_t until = static_cast<uint16_t>(seen + want.size());
    ASSERT_TRUE(phone.wait_for("mas_count", {}, be16(until), 30s))
        << "the phone got " << testing::PrintToString(phone.call("mas_count")) << " requests";
    for (const Bytes &w : want) {
      const Bytes got = phone.call("mas_got", be16(seen++)).value_or(Bytes{});
      EXPECT_EQ(got, w) << "request " << seen - 1;
    }
  }
  void connect(RemoteStack &phone, uint8_t scn, uint16_t psm) {
    const auto r = dev->call("mce_connect", cat({addr_bytes(phone.address()), {scn}, be16(psm)}));
    ASSERT_TRUE(r && r->size() == 3 && (*r)[0] == 0) << testing::PrintToString(r);
    handle = static_cast<uint16_t>((*r)[1] << 8 | (*r)[2]);
  }
  // CONNECT answered OK: state 3, and the Connection Id learnt from the
  // first request that follows.
  void connect_ok(RemoteStack &phone, uint8_t scn, uint16_t psm = 0) {
    connect(phone, scn, psm);
    ASSERT_TRUE(events_are(ev(1, 3)));
    expect_requests(phone, {kConnectReq});
  }
  // conn_id from the request at `index` (opcode, length, then the header).
  void learn_conn_id(RemoteStack &phone, uint16_t index) {
    const Bytes got = phone.call("mas_got", be16(index)).value_or(Bytes{});
    // After a SETPATH's flags and constants.
    const size_t at = got.size() > 0 && (got[0] & 0x7F) == 0x05 ? 5 : 3;
    ASSERT_GE(got.size(), at + 5);
    ASSERT_EQ(got[at], 0xCB) << "no Connection Id first";
    conn_id.assign(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + 5));
  }
};

class MceOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
    ASSERT_EQ(a().call("port_security", {0}), Bytes{1});
    ASSERT_EQ(b().call("port_security", {0}), Bytes{1});
    ASSERT_EQ(a().call("mce_register"), Bytes{1});
    w_.dev = &a();
    w_.pools = a().call("pools_in_use").value_or(Bytes{});
    ASSERT_EQ(b().call("mas_store", cat({be16(kStoreSize), {kStoreSeed}})), Bytes{1});
  }
  RemoteStack &a() { return pair_.a(); }
  RemoteStack &b() { return pair_.b(); }
  // The fixture's one instance on kScn, and also on a PSM with `on_psm`.
  uint16_t serve(bool on_psm = false) {
    const auto r = b().call("mas_start", {kScn, static_cast<uint8_t>(on_psm ? mas::kOnPsm : 0), 1});
    EXPECT_TRUE(r && r->size() == 3 && (*r)[0] == OBX_STATUS_OK) << testing::PrintToString(r);
    return r && r->size() == 3 ? static_cast<uint16_t>((*r)[1] << 8 | (*r)[2]) : 0;
  }
  void set(uint8_t connect_rsp, uint16_t chunk, bool auto_mns) {
    ASSERT_EQ(b().call("mas_set", cat({{connect_rsp}, be16(chunk), {auto_mns}})), Bytes{1});
  }
  bool noted(const std::string &line, uint8_t times = 1) {
    if (b().wait_for("notes_count", text(line), Bytes{times}, 30s)) return true;
    const Bytes all = b().call("notes_all").value_or(Bytes{});
    ADD_FAILURE() << "the phone noted:\n" << std::string(all.begin(), all.end());
    return false;
  }
  Bytes req(uint8_t op, const Bytes &headers) { return pkt(op, cat({w_.conn_id, headers})); }
  // Into telecom/msg, checked on the air.
  void into_msg(Bytes *want) {
    ASSERT_EQ(a().call("mce_setfolder", text("telecom")), Bytes{0});
    ASSERT_EQ(a().call("mce_setfolder", text("msg")), Bytes{0});
    ASSERT_TRUE(w_.events_are(*want = cat({*want, w_.ev(3, 0x20), w_.ev(3, 0x20)})));
    if (w_.conn_id.empty()) w_.learn_conn_id(b(), w_.seen);
    w_.expect_requests(b(), {pkt(0x85, cat({{0x02, 0x00}, w_.conn_id, name_hdr("telecom")})),
                             pkt(0x85, cat({{0x02, 0x00}, w_.conn_id, name_hdr("msg")}))});
  }
  // The messages listing of the inbox for 500: the first request with its
  // parameters, the rest bare; each packet to the GET callback.
  void list_inbox(Bytes *want) {
    ASSERT_EQ(a().call("mce_msg_listing", cat({{0x01, 0xF4}, text("inbox")})), Bytes{0});
    const std::string xml = mas::listing_xml(kStore, mas::kInbox, 0x0C, 500);
    ASSERT_TRUE(a().wait_for("mce_body", {}, text(xml), 60s)) << "the listing came whole";
    const Bytes count = b().call("mas_count").value_or(Bytes{0, 0});
    const uint16_t packets = static_cast<uint16_t>((count.at(0) << 8 | count.at(1)) - w_.seen);
    ASSERT_GE(packets, 3) << "the listing went in several packets";
    std::vector<Bytes> reqs = {req(0x83, cat({type_hdr("x-bt/MAP-msg-listing"), name_hdr("inbox"),
                                              hdr(0x4C, kListingParams)}))};
    // A GET without a packet goes bare, without the Connection Id.
    for (uint16_t i = 1; i < packets; ++i) reqs.push_back(pkt(0x83, {}));
    w_.expect_requests(b(), reqs);
    for (uint16_t i = 1; i < packets; ++i) *want = cat({*want, w_.ev(4, 0x10)});
    *want = cat({*want, w_.ev(4, 0x20)});
    ASSERT_TRUE(w_.events_are(*want));
  }
  void disconnect(Bytes *want) {
    ASSERT_EQ(a().call("mce_disconnect"), Bytes{0});
    w_.expect_requests(b(), {req(0x81, {})});
    // State 0 for the answer, and once more for the closed transport.
    ASSERT_TRUE(w_.events_are(*want = cat({*want, w_.ev(1, 0), w_.ev(1, 0)})));
    EXPECT_TRUE(a().wait_for("pools_in_use", {}, w_.pools, 20s)) << "a pool of the device is not back at its baseline";
  }
  // Both logs pass tshark with OBEX decoded on the channels of `rules`,
  // where each shows `connects` CONNECTs.
  void check_logs(std::vector<std::string> rules, size_t connects = 1) {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&a(), &b()}) {
      SCOPED_TRACE(side->address_text());
      EXPECT_EQ(tshark_problems(side->btsnoop_path(), rules), std::vector<std::string>{});
      EXPECT_EQ(tshark_fields(side->btsnoop_path(), "obex.opcode == 0x00", {"frame.number"}, rules).size(), connects);
    }
  }
  static std::vector<std::string> rfcomm_rules() {
    return {"btrfcomm.dlci==10,obex", "btrfcomm.dlci==11,obex", "btrfcomm.dlci==18,obex", "btrfcomm.dlci==19,obex"};
  }

  StackPair pair_;
  MasWorld w_;
};

TEST_F(MceOverBtvirt, ConnectBrowseFoldersListMessagesAndDisconnect) {
  serve();
  w_.connect_ok(b(), kScn);
  Bytes want = w_.ev(1, 3);

  // Instance information: its Type and the instance id.
  ASSERT_EQ(a().call("mce_instance_info", {0}), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(4, 0x20)})));
  w_.learn_conn_id(b(), w_.seen);
  w_.expect_requests(b(), {req(0x83, cat({type_hdr("x-bt/MASInstanceInformation"), hdr(0x4C, {0x0F, 0x01, 0x00})}))});

  // Into "telecom" and "msg" without creating them; a folder the phone has
  // not got is refused; NULL goes back to the root with an empty Name.
  into_msg(&want);
  ASSERT_EQ(a().call("mce_setfolder", text("nowhere")), Bytes{0});
  ASSERT_EQ(a().call("mce_setfolder", {}), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(3, 0x44), w_.ev(3, 0x20)})));
  w_.expect_requests(b(), {pkt(0x85, cat({{0x02, 0x00}, w_.conn_id, name_hdr("nowhere")})),
                           pkt(0x85, cat({{0x02, 0x00}, w_.conn_id, {0x01, 0x00, 0x03}}))});

  // The root's folder listing, then the listing of msg.
  ASSERT_EQ(a().call("mce_folder_listing"), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(4, 0x20)})));
  w_.expect_requests(b(), {req(0x83, type_hdr("x-obex/folder-listing"))});
  into_msg(&want);
  ASSERT_EQ(a().call("mce_folder_listing"), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(4, 0x20)})));
  w_.expect_requests(b(), {req(0x83, type_hdr("x-obex/folder-listing"))});
  EXPECT_EQ(a().call("mce_body"),
            text("MAS instance 0" + mas::folder_listing_xml(0) + mas::folder_listing_xml(2)));
  ASSERT_EQ(a().call("mce_clear"), Bytes{1});  // the body and callbacks from here on
  want.clear();

  // A messages listing for 500: only the SMS of the inbox, in packets cut
  // at element ends.
  list_inbox(&want);
  disconnect(&want);
  check_logs(rfcomm_rules());
  // The CONNECT went only once the link was paired and encrypted.
  const auto encrypted =
      tshark_fields(a().btsnoop_path(), "bthci_evt.code == 0x08 && bthci_evt.status == 0x00", {"frame.number"});
  const auto connects = tshark_fields(a().btsnoop_path(), "obex.opcode == 0x00", {"frame.number"}, rfcomm_rules());
  ASSERT_FALSE(encrypted.empty()) << "no Encryption Change";
  ASSERT_FALSE(connects.empty()) << "no CONNECT decoded";
  EXPECT_LT(std::stoul(encrypted[0].at(0)), std::stoul(connects[0].at(0)));
}

TEST_F(MceOverBtvirt, MessageRequestsCarryTheirHeadersOnTheAir) {
  serve();
  set(OBX_RSP_OK, 1500, false);
  w_.connect_ok(b(), kScn);
  Bytes want = w_.ev(1, 3);
  into_msg(&want);
  const Bytes filler = hdr(0x49, {'0'});

  // Get message: the bMessage of that entry.
  const mas::Message &m1 = kStore[1];
  ASSERT_EQ(a().call("mce_get_msg", text(m1.handle)), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(4, 0x20)})));
  w_.expect_requests(b(), {req(0x83, cat({name_hdr(m1.handle), type_hdr("x-bt/message"),
                                          hdr(0x4C, {0x0A, 0x01, 0x00, 0x14, 0x01, 0x01})}))});
  EXPECT_EQ(a().call("mce_body"), text(mas::bmessage_of(m1)));

  // Push: the whole bMessage in one End of Body, kept by the phone.
  const std::string bmsg = mas::bmessage_of(kStore[5]);
  ASSERT_EQ(a().call("mce_push", cat({{6}, text("outbox"), text(bmsg)})), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(5, 0x20)})));
  w_.expect_requests(b(), {req(0x82, cat({name_hdr("outbox"), type_hdr("x-bt/message"), hdr(0x4C, {0x14, 0x01, 0x01}),
                                          hdr(0x49, text(bmsg))}))});
  EXPECT_EQ(b().call("mas_pushed"), text(bmsg));

  // Delete one, mark another read, and a handle the phone does not know.
  const mas::Message &m2 = kStore[2];
  ASSERT_EQ(a().call("mce_status", cat({{1, 1}, text(m1.handle)})), Bytes{0});
  ASSERT_EQ(a().call("mce_status", cat({{0, 1}, text(m2.handle)})), Bytes{0});
  ASSERT_EQ(a().call("mce_status", cat({{0, 0}, text("FFFF00000000")})), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(5, 0x20), w_.ev(5, 0x20), w_.ev(5, 0x44)})));
  w_.expect_requests(b(), {req(0x82, cat({name_hdr(m1.handle), type_hdr("x-bt/messageStatus"),
                                          hdr(0x4C, {0x17, 0x01, 0x01, 0x18, 0x01, 0x01}), filler})),
                           req(0x82, cat({name_hdr(m2.handle), type_hdr("x-bt/messageStatus"),
                                          hdr(0x4C, {0x17, 0x01, 0x00, 0x18, 0x01, 0x01}), filler})),
                           req(0x82, cat({name_hdr("FFFF00000000"), type_hdr("x-bt/messageStatus"),
                                          hdr(0x4C, {0x17, 0x01, 0x00, 0x18, 0x01, 0x00}), filler}))});
  EXPECT_EQ(b().call("mas_flags", text(m1.handle)), (Bytes{1, m1.read, 1, mas::kInbox}));
  EXPECT_EQ(b().call("mas_flags", text(m2.handle)), (Bytes{1, 1, 0, mas::kInbox}));

  // Notification registration on and off.
  ASSERT_EQ(a().call("mce_notify", {1}), Bytes{0});
  ASSERT_EQ(a().call("mce_notify", {0}), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(5, 0x20), w_.ev(5, 0x20)})));
  w_.expect_requests(b(), {req(0x82, cat({type_hdr("x-bt/MAP-NotificationRegistration"), hdr(0x4C, {0x0E, 0x01, 0x01}),
                                          filler})),
                           req(0x82, cat({type_hdr("x-bt/MAP-NotificationRegistration"), hdr(0x4C, {0x0E, 0x01, 0x00}),
                                          filler}))});
  disconnect(&want);
  check_logs(rfcomm_rules());
}

// The fixture's fault modes as the core sees them: each answer reaches its
// callback with the code that came.
TEST_F(MceOverBtvirt, FaultyAnswersReachTheCallbacksWithTheirCodes) {
  serve();
  set(OBX_RSP_OK, 1500, false);
  w_.connect_ok(b(), kScn);
  Bytes want = w_.ev(1, 3);
  into_msg(&want);
  // The test's own bytes: a body the store never had, and a bare refusal.
  const Bytes body = text("<folder-listing version=\"1.0\"></folder-listing>\n");
  ASSERT_EQ(b().call("mas_fault", cat({{mas::kRawAnswer, 0xA0}, hdr(0x49, body)})), Bytes{1});
  ASSERT_EQ(a().call("mce_folder_listing"), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(4, 0x20)})));
  EXPECT_EQ(a().call("mce_body"), body);
  ASSERT_EQ(b().call("mas_fault", {mas::kRawAnswer, 0xC3}), Bytes{1});
  ASSERT_EQ(a().call("mce_setfolder", {}), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(3, 0x43)})));

  // A hostile listing of the test's own goes through as it came.
  const std::string hostile = "<MAP-msg-listing><msg handle=\"../../x\" type=\"RSS\"/>\n";
  ASSERT_EQ(b().call("mas_text", cat({{mas::kListingText}, text(hostile)})), Bytes{1});
  ASSERT_EQ(a().call("mce_clear"), Bytes{1});
  ASSERT_EQ(a().call("mce_setfolder", text("telecom")), Bytes{0});
  ASSERT_EQ(a().call("mce_setfolder", text("msg")), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({w_.ev(3, 0x20), w_.ev(3, 0x20)})));
  ASSERT_EQ(a().call("mce_msg_listing", cat({{0x00, 0x10}, text("inbox")})), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(4, 0x20)})));
  EXPECT_EQ(a().call("mce_body"), text(hostile));

  // A hostile bMessage of the test's own (NUL bytes, no end markers, for a
  // handle that climbs out of the folder) comes over several packets, each
  // to the GET callback with its code, and whole.
  std::string bad = "BEGIN:BMSG\r\n" + std::string(3000, 'A');
  bad[100] = '\0';
  ASSERT_EQ(b().call("mas_text", cat({{mas::kBmessageText}, text(bad)})), Bytes{1});
  ASSERT_EQ(a().call("mce_clear"), Bytes{1});
  ASSERT_EQ(a().call("mce_get_msg", text("../../x")), Bytes{0});
  ASSERT_TRUE(a().wait_for("mce_body", {}, text(bad), 30s));
  const Bytes got = a().call("mce_events").value_or(Bytes{});
  ASSERT_GE(got.size(), 8u) << "more than one packet";
  want.clear();
  for (size_t at = 4; at < got.size(); at += 4) want = cat({want, w_.ev(4, 0x10)});
  EXPECT_EQ(got, cat({want, w_.ev(4, 0x20)}));

  // Continue where OK is due: to a GET's last packet, so the next GET gets
  // what is left (nothing); to a final PUT, which makes the client drop the
  // connection (state 0).
  ASSERT_EQ(a().call("mce_clear"), Bytes{1});
  ASSERT_EQ(b().call("mas_fault", {mas::kContinueForOk}), Bytes{1});
  ASSERT_EQ(a().call("mce_folder_listing"), Bytes{0});
  ASSERT_TRUE(w_.events_are(want = cat({w_.ev(4, 0x10), w_.ev(4, 0x20)})));
  EXPECT_EQ(a().call("mce_body"), text(mas::folder_listing_xml(2)));
  ASSERT_EQ(b().call("mas_fault", {mas::kContinueForOk}), Bytes{1});
  ASSERT_EQ(a().call("mce_notify", {1}), Bytes{0});
  want = cat({want, w_.ev(5, 0x10), w_.ev(1, 0)});
  ASSERT_TRUE(w_.events_are(want) || w_.events_are(cat({want, w_.ev(1, 0)})));
  EXPECT_TRUE(a().wait_for("pools_in_use", {}, w_.pools, 20s)) << "a pool of the device is not back at its baseline";
  check_logs(rfcomm_rules());
}

// A withheld answer: the request times out (the time-out callback), and
// what the client does about it leaves every pool at its baseline.
TEST_F(MceOverBtvirt, AWithheldAnswerTimesOut) {
  serve();
  set(OBX_RSP_OK, 1500, false);
  w_.connect_ok(b(), kScn);
  ASSERT_EQ(b().call("mas_fault", {mas::kWithhold}), Bytes{1});
  ASSERT_EQ(a().call("mce_folder_listing"), Bytes{0});
  ASSERT_TRUE(noted("mas withheld"));
  // The response time-out, and nothing more: the session stays.
  const Bytes timed_out = cat({w_.ev(1, 3), w_.ev(6, 0)});
  ASSERT_TRUE(a().wait_for("mce_events", {}, timed_out, 90s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(a().call("mce_events"), timed_out);
  // It can still be disconnected: state 0 at the end.
  ASSERT_EQ(a().call("mce_disconnect"), Bytes{0});
  Bytes got;
  for (int i = 0; i < 300; ++i) {
    got = a().call("mce_events").value_or(Bytes{});
    if (got.size() > timed_out.size() && Bytes(got.end() - 4, got.end()) == w_.ev(1, 0)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GT(got.size(), timed_out.size());
  EXPECT_EQ(Bytes(got.end() - 4, got.end()), w_.ev(1, 0)) << testing::PrintToString(got);
  EXPECT_TRUE(a().wait_for("pools_in_use", {}, w_.pools, 30s)) << "a pool of the device is not back at its baseline";
  check_logs(rfcomm_rules());
}

TEST_F(MceOverBtvirt, AForbiddenConnectGivesStateZero) {
  serve();
  set(0x43, 1500, false);
  w_.connect(b(), kScn, 0);
  w_.expect_requests(b(), {kConnectReq});
  // State 0 for the refusal; the closing transport may tell it once more.
  ASSERT_TRUE(a().wait_for("mce_events", {}, cat({w_.ev(1, 0), w_.ev(1, 0)}), 30s) ||
              a().call("mce_events") == w_.ev(1, 0));
  EXPECT_TRUE(a().wait_for("pools_in_use", {}, w_.pools, 20s));
  check_logs(rfcomm_rules());
}

// Channel 0 and the record's PSM: the same session over L2CAP in enhanced
// retransmission mode.
TEST_F(MceOverBtvirt, OverTheRecordsPsmInEnhancedRetransmissionMode) {
  const uint16_t psm = serve(true);
  ASSERT_NE(psm, 0);
  set(OBX_RSP_OK, 1500, false);
  w_.connect_ok(b(), 0, psm);
  Bytes want = w_.ev(1, 3);
  into_msg(&want);
  ASSERT_EQ(a().call("mce_clear"), Bytes{1});
  want.clear();
  list_inbox(&want);
  disconnect(&want);
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  // Each side's channel in enhanced retransmission mode: I-frames both
  // ways with right check sums, the listing's packets in segments of whole
  // DH1 payloads of L2CAP's MPS.
  constexpr uint16_t kMps = 1010 / 17 * 17;
  for (RemoteStack *side : {&a(), &b()}) {
    SCOPED_TRACE(side->address_text());
    const std::string log = whole_log(*side);
    EXPECT_EQ(tshark_problems(log, {"btl2cap.psm==" + hex16(psm) + ",obex"}), std::vector<std::string>{});
    std::vector<std::string> faults;
    size_t iframes[2] = {}, segmented = 0;
    for (const ChannelFrame &f : channel_frames(log, &faults)) {
      EXPECT_TRUE(f.fcs_ok) << "control 0x" << std::hex << f.ctrl;
      if (f.s_frame()) continue;
      ++iframes[f.sent];
      EXPECT_LE(f.info.size() - (f.sar() == 1 ? 2 : 0), kMps);
      if (f.sar() == 1) ++segmented;
    }
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_GT(iframes[0], 0u);
    EXPECT_GT(iframes[1], 0u);
    EXPECT_GT(segmented, 0u) << "the listing's packets went in segments";
  }
}

// Both a channel and a valid PSM: OBEX takes L2CAP while the security
// record goes on the channel, so the check finds none for the PSM and the
// channel is closed before any CONNECT.
TEST_F(MceOverBtvirt, AChannelAndAPsmTogetherCloseTheChannel) {
  const uint16_t psm = serve(true);
  ASSERT_NE(psm, 0);
  w_.connect(b(), kScn, psm);
  ASSERT_TRUE(w_.events_are(w_.ev(1, 0)));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w_.events_without_handles(), (Bytes{1, 0})) << "nothing else was told";
  EXPECT_EQ(b().call("mas_count"), be16(0)) << "no CONNECT reached the phone";
  EXPECT_TRUE(a().wait_for("pools_in_use", {}, w_.pools, 20s));
  check_logs({"btl2cap.psm==" + hex16(psm) + ",obex"}, 0);
}

// Two instances, each with its record (the second on channel 6, both also
// on a PSM): the device finds both over SDP and opens the second.
TEST_F(MceOverBtvirt, SeveralInstancesEachWithItsRecord) {
  const auto r = b().call("mas_start", {kScn, mas::kOnPsm, 2});
  ASSERT_TRUE(r && r->size() == 5 && (*r)[0] == OBX_STATUS_OK) << testing::PrintToString(r);
  ASSERT_EQ(a().call("mce_find_mas", addr_bytes(b().address())), Bytes{1});
  Bytes records;
  for (int i = 0; i < 300 && records.empty(); ++i) {
    records = a().call("mce_mas_records").value_or(Bytes{});
    if (records.empty()) std::this_thread::sleep_for(100ms);
  }
  // The name's length counts its NUL.
  EXPECT_EQ(records, cat({{SDP_SUCCESS, kScn, (*r)[1], (*r)[2], 0, 0x0E, 8}, text("SMS/MMS"), {0},
                          {kScn + 1, (*r)[3], (*r)[4], 1, 0x01, 6}, text("Email"), {0}}));
  set(OBX_RSP_OK, 1500, false);
  w_.connect_ok(b(), kScn + 1);
  ASSERT_EQ(a().call("mce_instance_info", {1}), Bytes{0});
  Bytes want = w_.ev(1, 3);
  ASSERT_TRUE(w_.events_are(want = cat({want, w_.ev(4, 0x20)})));
  EXPECT_EQ(a().call("mce_body"), text("MAS instance 1"));
  w_.learn_conn_id(b(), w_.seen);
  w_.expect_requests(b(), {req(0x83, cat({type_hdr("x-bt/MASInstanceInformation"), hdr(0x4C, {0x0F, 0x01, 0x01})}))});
  disconnect(&want);
  check_logs({"btrfcomm.dlci==12,obex", "btrfcomm.dlci==13,obex"});
}

// The notification server: registered with its record, read over the air;
// after a registration the phone connects (state 4 with its address) and
// puts event reports, each answered as the test says; its DISCONNECT is
// answered and reported.
TEST_F(MceOverBtvirt, ThePhoneConnectsToTheNotificationServerAndPutsReports) {
  ASSERT_EQ(a().call("mce_mns_register", {kMnsScn, 0, 0}), Bytes{OBX_STATUS_OK});
  ASSERT_EQ(a().call("mce_add_record", {kMnsScn}), Bytes{0});
  serve();
  w_.connect_ok(b(), kScn);
  Bytes want = w_.ev(1, 3);
  into_msg(&want);
  Bytes seq = {1, 3, 3, 0x20, 3, 0x20};
  ASSERT_EQ(a().call("mce_notify", {1}), Bytes{0});
  ASSERT_TRUE(noted("mas mns connected")) << "the phone's notification client did not connect";
  ASSERT_TRUE(a().wait_for("mce_mns_peer", {}, addr_bytes(b().address()), 30s));
  EXPECT_TRUE(w_.events_seq_are(seq = cat({seq, {5, 0x20, 2, 4}})));

  // The record as the phone read it.
  const Bytes rec = b().call("mas_mns_record").value_or(Bytes{});
  EXPECT_TRUE(holds(rec, {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x33})) << "class 0x1133";
  EXPECT_TRUE(holds(rec, {0x09, 0x00, 0x04, 0x35, 0x11, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03,
                          0x08, kMnsScn, 0x35, 0x03, 0x19, 0x00, 0x08}))
      << "L2CAP, RFCOMM with the channel, OBEX";
  EXPECT_TRUE(holds(rec, cat({{0x09, 0x01, 0x00, 0x25, 0x08}, text("MAP MNS"), {0x00}}))) << "the name";
  EXPECT_TRUE(holds(rec, {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x34, 0x09, 0x01, 0x00}))
      << "profile 0x1134 version 0x0100";
  EXPECT_TRUE(holds(rec, {0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02})) << "the public browse group";
  EXPECT_FALSE(holds(rec, {0x09, 0x02, 0x00})) << "no GoepL2capPsm";

  // A report with a body answered OK; each reaches the event-report
  // callback with its packet.
  const std::string report = mas::event_report_xml("NewMessage", kStore[3].handle, "TELECOM/MSG/INBOX", "SMS_GSM");
  ASSERT_EQ(b().call("mas_report", text(report)), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(w_.events_seq_are(seq = cat({seq, {7, 0}})));
  EXPECT_EQ(a().call("mce_reports"), text(report));
  ASSERT_EQ(a().call("mce_put_rsp", {1}), Bytes{0});
  EXPECT_TRUE(noted("mas mns put 32"));
  // A hostile one (a handle that climbs out of the folder and runs far
  // past any handle's length, a folder out of the tree) reaches it as it
  // came; its XML stays well formed, as the log check wants.
  const std::string hostile =
      mas::event_report_xml("NewMessage", "../../" + std::string(200, '9'), "TELECOM/MSG/../../..", "SMS_GSM");
  ASSERT_EQ(b().call("mas_report", text(hostile)), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(w_.events_seq_are(seq = cat({seq, {7, 0}})));
  EXPECT_EQ(a().call("mce_reports"), text(report + hostile));
  ASSERT_EQ(a().call("mce_put_rsp", {1}), Bytes{0});
  EXPECT_TRUE(noted("mas mns put 32", 2));
  // One without a body answered Continue: for the phone's final PUT that
  // ends its connection.
  ASSERT_EQ(b().call("mas_report"), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(w_.events_seq_are(seq = cat({seq, {7, 0}})));
  ASSERT_EQ(a().call("mce_put_rsp", {0}), Bytes{0});
  EXPECT_TRUE(noted("mas mns put 16"));
  EXPECT_EQ(a().call("mce_reports"), text(report + hostile)) << "the last brought no body";

  // Registered again, the phone connects again; registration off: the
  // phone disconnects its notification client, the server answers and
  // reports it.
  ASSERT_TRUE(noted("mas mns closed"));
  ASSERT_EQ(a().call("mce_notify", {1}), Bytes{0});
  EXPECT_TRUE(noted("mas mns connected", 2));
  EXPECT_TRUE(w_.events_seq_are(seq = cat({seq, {5, 0x20, 2, 4}})));
  ASSERT_EQ(a().call("mce_notify", {0}), Bytes{0});
  EXPECT_TRUE(noted("mas mns disconnected 32"));
  EXPECT_TRUE(w_.events_seq_are(seq = cat({seq, {5, 0x20, 9, 0}})));
  ASSERT_EQ(a().call("mce_disconnect"), Bytes{0});
  ASSERT_TRUE(a().wait_for("pools_in_use", {}, w_.pools, 30s)) << "a pool of the device is not back at its baseline";
  check_logs(rfcomm_rules(), 3);  // the session's and the two notification connections'
}

// Three stacks: the device, its phone and a stranger that plays a phone's
// notification client too.
class MceStrangerOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(group_.start(&error)) << error;
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(group_.at(i).call("port_security", {0}), Bytes{1});
    ASSERT_EQ(dev().call("mce_register"), Bytes{1});
    ASSERT_EQ(dev().call("mce_mns_register", {kMnsScn, 0, 0}), Bytes{OBX_STATUS_OK});
    ASSERT_EQ(dev().call("mce_add_record", {kMnsScn}), Bytes{0});
    w_.dev = &dev();
    w_.pools = dev().call("pools_in_use").value_or(Bytes{});
    ASSERT_EQ(phone().call("mas_store", cat({be16(kStoreSize), {kStoreSeed}})), Bytes{1});
    const auto r = phone().call("mas_start", {kScn, 0, 1});
    ASSERT_TRUE(r && r->size() == 3 && (*r)[0] == OBX_STATUS_OK);
  }
  RemoteStack &dev() { return group_.at(0); }
  RemoteStack &phone() { return group_.at(1); }
  RemoteStack &stranger() { return group_.at(2); }
  bool noted(RemoteStack &s, const std::string &line) {
    if (s.wait_for("notes_count", text(line), Bytes{1}, 30s)) return true;
    const Bytes all = s.call("notes_all").value_or(Bytes{});
    ADD_FAILURE() << s.address_text() << " noted:\n" << std::string(all.begin(), all.end());
    return false;
  }

  StackGroup group_{3};
  BtvirtPeer spare_;
  MasWorld w_;
};

TEST_F(MceStrangerOverBtvirt, OnlyThePhoneOfTheOpenSessionMayConnectToTheNotificationServer) {
  // With no MAS session open even the phone is refused.
  ASSERT_EQ(phone().call("mas_mns_connect", addr_bytes(dev().address())), Bytes{1});
  ASSERT_TRUE(noted(phone(), "mas mns refused 67"));
  ASSERT_TRUE(noted(phone(), "mas mns closed"));
  EXPECT_EQ(dev().call("mce_events"), Bytes{}) << "no callback for a refused connection";

  // With the phone's MAS session open, a stranger is refused. (The server
  // has one session: a second device could not even open the channel while
  // the phone's notification connection stands.)
  w_.connect_ok(phone(), kScn);
  ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
  // The stranger's link must be numbered as the device numbers its second.
  ASSERT_EQ(spare_.page(stranger().address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  ASSERT_EQ(stranger().call("mas_mns_connect", addr_bytes(dev().address())), Bytes{1});
  ASSERT_TRUE(noted(stranger(), "mas mns refused 67")) << "the stranger was not refused";
  ASSERT_TRUE(noted(stranger(), "mas mns closed"));
  EXPECT_EQ(w_.events_without_handles(), (Bytes{1, 3})) << "no callback ran for the stranger";

  // The phone's own notification connection is taken.
  ASSERT_EQ(dev().call("mce_notify", {1}), Bytes{0});
  ASSERT_TRUE(noted(phone(), "mas mns connected"));
  ASSERT_TRUE(dev().wait_for("mce_mns_peer", {}, addr_bytes(phone().address()), 30s));
  EXPECT_TRUE(w_.events_seq_are({1, 3, 5, 0x20, 2, 4}));

  // The phone's reports still arrive.
  const std::string report = mas::event_report_xml("DeliverySuccess", kStore[0].handle, "TELECOM/MSG/SENT", "SMS_GSM");
  ASSERT_EQ(phone().call("mas_report", text(report)), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(dev().wait_for("mce_reports", {}, text(report), 30s));
  ASSERT_EQ(dev().call("mce_put_rsp", {1}), Bytes{0});
  EXPECT_TRUE(noted(phone(), "mas mns put 32"));
  ASSERT_EQ(phone().call("mas_mns_disconnect"), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(noted(phone(), "mas mns disconnected 32"));
  ASSERT_EQ(dev().call("mce_disconnect"), Bytes{0});
  EXPECT_TRUE(dev().wait_for("pools_in_use", {}, w_.pools, 30s));

  std::string report_text;
  ASSERT_TRUE(group_.finish(&report_text)) << report_text;
  const std::vector<std::string> rules = {"btrfcomm.dlci==10,obex", "btrfcomm.dlci==11,obex", "btrfcomm.dlci==18,obex",
                                          "btrfcomm.dlci==19,obex"};
  // The device saw the phone's two notification CONNECTs, its own MAS
  // CONNECT and the stranger's; the phone three; the stranger its one.
  const size_t connects[3] = {4, 3, 1};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(group_.at(i).address_text());
    EXPECT_EQ(tshark_problems(group_.at(i).btsnoop_path(), rules), std::vector<std::string>{});
    EXPECT_EQ(tshark_fields(group_.at(i).btsnoop_path(), "obex.opcode == 0x00", {"frame.number"}, rules).size(),
              connects[i]);
  }
}

}  // namespace
}  // namespace qxtest
