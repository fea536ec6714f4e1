// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The phonebook client between two whole stacks on btvirt, each in a
// process of its own: the device's client against the phonebook test
// server on the phone over RFCOMM and, with its second record, over an
// ERTM channel. Open with the service search, pairing and the CONNECT with
// the phonebook target; a size query of each object; downloads whole and
// sliced whose files equal what the phone served, with a progress event
// per data event; an abort in the middle of an object; an unknown object;
// close; an answer withheld until OBEX gives up; an object without end
// on a full filesystem; a challenged CONNECT answered with the password; a
// phone that does not answer the page, and one without the service; the
// GETs paced while music plays. tshark decodes the OBEX packets in both
// logs without a problem.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bta_ftc_int.h"
#include "bta_sys.h"
#include "btsnoop_check.h"
#include "fcr_log_check.h"
#include "log_capture.h"
#include "obx_btvirt_world.h"
#include "pbap_test_server.h"
#include "sdp_search_calls.h"
#include "stack_notes.h"
#include "temp_dir.h"

namespace qxtest {
namespace {


// The stack's trace lines from now on, and how many hold a text.
std::optional<LogCapture> g_log;
QXTEST_STACK_CALL(log_start) {
  g_log.emplace();
  return Bytes{1};
}
QXTEST_STACK_CALL(log_count) {
  const size_t n = g_log ? g_log->count(std::string(args.begin(), args.end())) : 0;
  return Bytes{static_cast<uint8_t>(n > 255 ? 255 : n)};
}

using namespace std::chrono_literals;

constexpr uint8_t kScn = 5;
constexpr uint32_t kPbap = 0x400000;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

class FtcOverBtvirt : public ObxPairWorld {
 protected:
  bool device_noted(const std::string &line, uint8_t times = 1, std::chrono::seconds limit = 60s) {
    return pair_.a().wait_for("notes_count", text(line), Bytes{times}, limit);
  }
  uint8_t device_count(const std::string &prefix) {
    const auto r = pair_.a().call("notes_count_prefix", text(prefix));
    return r && !r->empty() ? (*r)[0] : 0;
  }
  bool phone_noted(const std::string &line, uint8_t times = 1) {
    return pair_.b().wait_for("notes_count", text(line), Bytes{times}, 60s);
  }
  void open() {
    ASSERT_EQ(pair_.a().call("ftc_enable"), Bytes{1});
    ASSERT_TRUE(device_noted("ftc enable"));
    Bytes args = addr_bytes(pair_.b().address());
    const Bytes mask = {0x00, 0x40, 0x00, 0x00};
    args.insert(args.end(), mask.begin(), mask.end());
    ASSERT_EQ(pair_.a().call("ftc_open", args), Bytes{1});
  }
  void get_pb(const std::string &path, const std::string &name, uint16_t max, uint16_t offset,
              uint32_t filter = 0) {
    Bytes args = be16(max);
    const Bytes off = be16(offset);
    args.insert(args.end(), off.begin(), off.end());
    args.insert(args.end(), {static_cast<uint8_t>(filter >> 24), static_cast<uint8_t>(filter >> 16),
                             static_cast<uint8_t>(filter >> 8), static_cast<uint8_t>(filter)});
    const Bytes rest = text(path + '\0' + name);
    args.insert(args.end(), rest.begin(), rest.end());
    ASSERT_EQ(pair_.a().call("ftc_get_pb", args), Bytes{1});
  }
  void clear_notes() {
    pair_.a().call("notes_clear");
    pair_.b().call("notes_clear");
  }
  void check_logs() { check_obex_logs("btrfcomm.dlci==10,obex"); }
  // The last download as the phone served it: asked with Type
  // "x-bt/phonebook" and its NUL, and one data event per body sent, in
  // order, each equal to its body.
  void expect_served_as_sent() {
    EXPECT_EQ(pair_.b().call("pbs_type"), text(std::string("x-bt/phonebook") + '\0'));
    const auto sent = pair_.b().call("pbs_bodies");
    ASSERT_TRUE(sent && !sent->empty());
    EXPECT_EQ(pair_.a().call("ftc_pb_data"), sent);
  }
  // In the device's log, after the stacks stopped: the link authenticated,
  // then encrypted, both with success, before the OBEX CONNECT.
  void expect_secured_before_connect(const std::string &decode_as) {
    const auto rows = tshark_fields(whole_log(pair_.a()),
                                    "bthci_evt.code == 0x06 || bthci_evt.code == 0x08 || obex.opcode == 0x00",
                                    {"bthci_evt.code", "bthci_evt.status", "bthci_evt.encryption_enable", "obex.opcode"},
                                    {decode_as});
    std::vector<std::string> seen;
    for (const auto &r : rows) {
      ASSERT_EQ(r.size(), 4u);
      if (!r[3].empty())
        seen.push_back("connect");
      else if (r[0] == "0x06")
        seen.push_back("auth " + r[1]);
      else
        seen.push_back("encrypt " + r[1] + " " + r[2]);
    }
    ASSERT_FALSE(seen.empty());
    const std::vector<std::string> want = {"auth 0x00", "encrypt 0x00 0x01", "connect"};
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + std::min(seen.size(), want.size())), want);
  }
  TempDir dir_;
};

std::string text_of(const std::optional<Bytes> &b) { return b ? std::string(b->begin(), b->end()) : ""; }

bool contains(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(FtcOverBtvirt, SizesDownloadsAbortUnknownObjectAndClose) {
  ASSERT_EQ(pair_.b().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  open();
  ASSERT_TRUE(device_noted("ftc open 22 0x0100"));

  // The phone reads the device's client record.
  Bytes search = addr_bytes(pair_.a().address());
  search.insert(search.end(), {0x2E, 0x11});
  ASSERT_EQ(pair_.b().call("search_start", search), Bytes{1});
  Bytes result;
  for (int i = 0; i < 300 && result.empty(); ++i) {
    result = pair_.b().call("search_result").value_or(Bytes{});
    if (result.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(result.size(), 2u);
  EXPECT_EQ(result[0] | result[1] << 8, 0) << "the search succeeded";
  const std::vector<std::pair<const char *, Bytes>> parts = {
      {"class 0x112E", {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2E}},
      {"the name with its terminator", {0x09, 0x01, 0x00, 0x25, 0x09, 'P', 'B', 'A', 'P', ' ', 'P', 'C', 'E', 0x00}},
      {"profile 0x1130 version 0x0100", {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x00}},
      {"public browse group", {0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02}},
  };
  for (const auto &[what, bytes] : parts) EXPECT_TRUE(contains(result, bytes)) << what;
  EXPECT_TRUE(phone_noted("pbs connect"));

  const std::vector<std::pair<std::string, int>> objects = {
      {"SIM1/telecom/pb.vcf", 40}, {"telecom/pb.vcf", 300}, {"telecom/mch.vcf", 12},
      {"telecom/ich.vcf", 25},     {"telecom/och.vcf", 30}, {"telecom/cch.vcf", 67},
  };
  const std::string path = dir_.file("object.vcf");
  for (const auto &[name, count] : objects) {
    SCOPED_TRACE(name);
    clear_notes();
    // The size alone: one GET with only MaxListCount 0, no file.
    const std::string size_path = dir_.file("size.vcf");
    get_pb(size_path, name, 0, 0);
    ASSERT_TRUE(device_noted("ftc 7 0"));
    EXPECT_TRUE(phone_noted("pbs get " + name + " 04020000"));
    const bool mch = name == "telecom/mch.vcf";
    EXPECT_TRUE(device_noted("ftc phonebook " + std::to_string(count) + " 1 " + (mch ? "4 1" : "0 0")));
    EXPECT_EQ(pair_.a().call("ftc_file", text(size_path)), Bytes{}) << "a size query writes no file";

    // The whole object.
    clear_notes();
    get_pb(path, name, 0xFFFF, 0);
    ASSERT_TRUE(device_noted("ftc 7 0"));
    EXPECT_TRUE(phone_noted("pbs get " + name + " 0402ffff"));
    EXPECT_EQ(pair_.a().call("ftc_file", text(path)), pair_.b().call("pbs_object", text(name)));
    EXPECT_EQ(device_count("ftc data"), device_count("ftc progress")) << "a progress after each write";
    EXPECT_GE(device_count("ftc data"), 1);
    expect_served_as_sent();

    // A slice of it: 3 cards from the third.
    clear_notes();
    get_pb(path, name, 3, 2);
    ASSERT_TRUE(device_noted("ftc 7 0"));
    EXPECT_TRUE(phone_noted("pbs get " + name + " 0402000305020002"));
    EXPECT_EQ(pair_.a().call("ftc_file", text(path)), text(pbs::joined(pbs::cards_of(name), 2, 3)));
    expect_served_as_sent();
  }

  // A slice: 10 cards from the fifth.
  clear_notes();
  get_pb(path, "telecom/pb.vcf", 10, 5);
  ASSERT_TRUE(device_noted("ftc 7 0"));
  EXPECT_TRUE(phone_noted("pbs get telecom/pb.vcf 0402000a05020005"));
  const auto cards = pbs::cards_of("telecom/pb.vcf");
  const std::string slice = pbs::joined(cards, 5, 10);
  EXPECT_EQ(pair_.a().call("ftc_file", text(path)), text(slice));

  // The product's filters: without bit 3 the phone leaves the photos out.
  for (uint32_t filter : {0x87u, 0x8Fu}) {
    SCOPED_TRACE(filter);
    clear_notes();
    get_pb(path, "telecom/pb.vcf", 0xFFFF, 0, filter);
    ASSERT_TRUE(device_noted("ftc 7 0"));
    char params[64];
    snprintf(params, sizeof(params), "pbs get telecom/pb.vcf 06080000000000000%03x070100" "0402ffff", filter);
    EXPECT_TRUE(phone_noted(params));
    const char *call = filter & 0x08 ? "pbs_object" : "pbs_object_without_photos";
    EXPECT_EQ(pair_.a().call("ftc_file", text(path)), pair_.b().call(call, text("telecom/pb.vcf")));
  }
  EXPECT_NE(pair_.b().call("pbs_object", text("telecom/pb.vcf")),
            pair_.b().call("pbs_object_without_photos", text("telecom/pb.vcf")))
      << "the samples have photos";

  // An unknown object.
  clear_notes();
  get_pb(path, "telecom/xyz.vcf", 0xFFFF, 0);
  ASSERT_TRUE(device_noted("ftc 7 3"));
  EXPECT_EQ(pair_.a().call("ftc_file", text(path)), Bytes{}) << "no file is left";

  // An abort in the middle of the large phonebook.
  clear_notes();
  get_pb(path, "telecom/pb.vcf", 0xFFFF, 0);
  for (int i = 0; i < 200 && device_count("ftc progress") == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(device_count("ftc progress"), 0) << "the first body came";
  ASSERT_EQ(pair_.a().call("ftc_abort"), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 7 6"));
  EXPECT_TRUE(phone_noted("pbs abort"));
  EXPECT_EQ(pair_.a().call("ftc_file", text(path)), Bytes{}) << "the aborted file is gone";

  clear_notes();
  ASSERT_EQ(pair_.a().call("ftc_close"), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 2 0"));
  EXPECT_TRUE(phone_noted("pbs disconnect"));
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  check_logs();
}

TEST_F(FtcOverBtvirt, WhileMusicPlaysTheGetsOfAnObjectGoAtLeast200MsApart) {
  ASSERT_EQ(pair_.b().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  open();
  ASSERT_TRUE(device_noted("ftc open 22 0x0100"));
  // Another phone's stream: the state of any peer paces.
  Bytes busy = {0x00, 0x1B, 0xDC, 0x44, 0x55, 0x66, 1};
  ASSERT_EQ(pair_.a().call("av_activity", busy), Bytes{1});
  ASSERT_TRUE(pair_.a().wait_for("ftc_playing", {}, Bytes{1}, 10s)) << "the device manager passed the busy state on";
  const std::string path = dir_.file("pb.vcf");
  get_pb(path, "telecom/pb.vcf", 0xFFFF, 0);
  ASSERT_TRUE(device_noted("ftc 7 0", 1, 120s));
  EXPECT_EQ(pair_.a().call("ftc_file", text(path)), pair_.b().call("pbs_object", text("telecom/pb.vcf")));
  // Music stopped: the same object again, unpaced.
  busy.back() = 0;
  ASSERT_EQ(pair_.a().call("av_activity", busy), Bytes{1});
  ASSERT_TRUE(pair_.a().wait_for("ftc_playing", {}, Bytes{0}, 10s));
  get_pb(path, "telecom/pb.vcf", 0xFFFF, 0);
  ASSERT_TRUE(device_noted("ftc 7 0", 2, 120s));
  ASSERT_EQ(pair_.a().call("ftc_close"), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 2 0"));
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  // The device's GETs, in the order sent.
  const auto rows = tshark_fields(whole_log(pair_.a()), "obex.opcode == 0x03 && hci_h4.direction == 0x00",
                                  {"frame.time_epoch"}, {"btrfcomm.dlci==10,obex"});
  ASSERT_GE(rows.size(), 8u) << "each download took several GETs";
  ASSERT_EQ(rows.size() % 2, 0u) << "the two downloads took as many GETs";
  const size_t per = rows.size() / 2;
  for (size_t i = 2; i < per; ++i) {
    const double gap = std::stod(rows[i][0]) - std::stod(rows[i - 1][0]);
    // Less the little by which the transport may delay one packet more than
    // the next.
    EXPECT_GE(gap, 0.190) << "GET " << i << " of " << per;
  }
  const double unpaced = std::stod(rows.back()[0]) - std::stod(rows[per][0]);
  EXPECT_LT(unpaced, 0.1 * static_cast<double>(per - 1)) << "after the idle report no GET waits";
}

// The device's stack started as the product starts it, through the top
// table: the device manager's role callback is what hands the A2DP module's
// busy and idle reports to the client. Busy for the phone itself, idle, and
// busy for another peer: each paced download's GETs after its second come
// at least 200 ms apart, each wait with its warning; the unpaced one has
// neither.
class FtcThroughTheTopTable : public FtcOverBtvirt {
 protected:
  void SetUp() override {
    options_.through_top_table = true;
    // Sniff Mode and Switch Role, which btvirt refuses.
    options_.allowed_unknown.insert(options_.allowed_unknown.end(), {0x0803, 0x0804, 0x080B});
    FtcOverBtvirt::SetUp();
  }
  uint8_t waits() {
    const auto r = pair_.a().call("log_count", text("ci_write vcard interval is"));
    return r && !r->empty() ? (*r)[0] : 0;
  }
};

TEST_F(FtcThroughTheTopTable, TheDeviceManagersBusyReportsPaceTheGetsOfEveryPeer) {
  ASSERT_EQ(pair_.b().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  open();
  ASSERT_TRUE(device_noted("ftc open 22 0x0100"));
  ASSERT_EQ(pair_.a().call("log_start"), Bytes{1});
  const std::string path = dir_.file("pb.vcf");
  Bytes phone = addr_bytes(pair_.b().address());
  phone.push_back(1);
  Bytes other = {0x00, 0x1B, 0xDC, 0x44, 0x55, 0x66, 1};
  struct Row {
    const char *name;
    Bytes report;  // the A2DP module's report: peer(6) busy(1)
    bool paced;
  };
  Bytes phone_idle = phone;
  phone_idle.back() = 0;
  const Row rows[] = {{"busy with the phone", phone, true},
                      {"idle again", phone_idle, false},
                      {"busy with another peer", other, true}};
  std::vector<uint8_t> waits_of;
  uint8_t done = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(pair_.a().call("av_activity", row.report), Bytes{1});
    ASSERT_TRUE(pair_.a().wait_for("ftc_playing", {}, Bytes{row.paced}, 10s));
    const uint8_t before = waits();
    get_pb(path, "telecom/pb.vcf", 0xFFFF, 0);
    ASSERT_TRUE(device_noted("ftc 7 0", ++done, 120s));
    EXPECT_EQ(pair_.a().call("ftc_file", text(path)), pair_.b().call("pbs_object", text("telecom/pb.vcf")));
    waits_of.push_back(static_cast<uint8_t>(waits() - before));
  }
  ASSERT_EQ(pair_.a().call("ftc_close"), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 2 0"));
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  for (RemoteStack *side : {&pair_.a(), &pair_.b()})
    EXPECT_EQ(tshark_problems(whole_log(*side), {"btrfcomm.dlci==10,obex"}), std::vector<std::string>{})
        << side->address_text();
  const auto gets = tshark_fields(whole_log(pair_.a()), "obex.opcode == 0x03 && hci_h4.direction == 0x00",
                                  {"frame.time_epoch"}, {"btrfcomm.dlci==10,obex"});
  ASSERT_EQ(gets.size() % 3, 0u) << "the three downloads took as many GETs";
  const size_t per = gets.size() / 3;
  ASSERT_GE(per, 4u);
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(rows[k].name);
    const size_t first = k * per;
    if (rows[k].paced) {
      for (size_t i = first + 2; i < first + per; ++i)
        EXPECT_GE(std::stod(gets[i][0]) - std::stod(gets[i - 1][0]), 0.190) << "GET " << i - first << " of " << per;
      EXPECT_GE(waits_of[k], 1) << "a wait has its warning";
      EXPECT_LE(waits_of[k], per - 2) << "only the GETs after the second wait";
    } else {
      EXPECT_EQ(waits_of[k], 0) << "no GET waits";
      EXPECT_LT(std::stod(gets[first + per - 1][0]) - std::stod(gets[first][0]), 0.1 * static_cast<double>(per - 1));
    }
  }
}

// The open asks for authentication and encryption: in the device's log the
// link is authenticated and then encrypted, both with success, before the
// OBEX CONNECT goes out.
TEST_F(FtcOverBtvirt, TheOpenAuthenticatesAndEncryptsTheLinkBeforeTheConnect) {
  ASSERT_EQ(pair_.b().call("pbs_start", {kScn, 0, 0}), Bytes{OBX_STATUS_OK});
  open();
  ASSERT_TRUE(device_noted("ftc open 22 0x0100"));
  ASSERT_EQ(pair_.a().call("ftc_close"), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 2 0"));
  check_logs();
  expect_secured_before_connect("btrfcomm.dlci==10,obex");
}

TEST_F(FtcOverBtvirt, OverErtmWithTheSecondRecord) {
  const auto started = pair_.b().call("pbs_start", {kScn, 2, 0});
  ASSERT_TRUE(started && started->size() == 3 && (*started)[0] == OBX_STATUS_OK);
  const uint16_t psm = static_cast<uint16_t>((*started)[1] << 8 | (*started)[2]);
  ASSERT_EQ(pair_.a().call("log_start"), Bytes{1});
  open();
  // The record's descriptor names 0x1130 (version 0x0101), not the class
  // searched: the default version, raised for a record with a valid PSM.
  ASSERT_TRUE(device_noted("ftc open 22 0x0102"));
  EXPECT_EQ(pair_.a().call("log_count", text("Lacking mandatory attribute/version")), Bytes{1});
  const std::string path = dir_.file("pb.vcf");
  get_pb(path, "telecom/cch.vcf", 0, 0);
  ASSERT_TRUE(device_noted("ftc 7 0"));
  EXPECT_TRUE(device_noted("ftc phonebook 67 1 0 0"));
  get_pb(path, "telecom/pb.vcf", 0xFFFF, 0);
  ASSERT_TRUE(device_noted("ftc 7 0", 2));
  EXPECT_EQ(pair_.a().call("ftc_file", text(path)), pair_.b().call("pbs_object", text("telecom/pb.vcf")));
  ASSERT_EQ(pair_.a().call("ftc_close"), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 2 0"));
  EXPECT_TRUE(phone_noted("pbs disconnect"));
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  char decode[40];
  snprintf(decode, sizeof(decode), "btl2cap.psm==0x%04x,obex", psm);
  check_obex_logs(decode);
  expect_secured_before_connect(decode);
}

TEST_F(FtcOverBtvirt, AChallengedConnectOpensWithThePassword) {
  const std::string pw = "4711";
  Bytes args = {kScn, 1, static_cast<uint8_t>(pw.size())};
  args.insert(args.end(), pw.begin(), pw.end());
  ASSERT_EQ(pair_.b().call("pbs_start", args), Bytes{OBX_STATUS_OK});
  open();
  ASSERT_TRUE(device_noted("ftc auth 5")) << "the realm \"phone\" comes with the challenge";
  EXPECT_EQ(device_count("ftc open"), 0);
  ASSERT_EQ(pair_.a().call("ftc_auth", text(pw)), Bytes{1});
  ASSERT_TRUE(device_noted("ftc open 22 0x0100"));
  EXPECT_TRUE(phone_noted("pbs password"));
  ASSERT_EQ(pair_.a().call("ftc_close"), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 2 0"));
  check_logs();
}

TEST_F(FtcOverBtvirt, AnAnswerWithheldClosesWithReasonTenAfterTheObexTimeOut) {
  ASSERT_EQ(pair_.b().call("pbs_start", {kScn, 4, 0}), Bytes{OBX_STATUS_OK});
  open();
  ASSERT_TRUE(device_noted("ftc open 22 0x0100"));
  const std::string path = dir_.file("pb.vcf");
  get_pb(path, "telecom/pb.vcf", 0xFFFF, 0);
  ASSERT_TRUE(phone_noted("pbs withheld"));
  EXPECT_NE(pair_.a().call("ftc_file", text(path)), Bytes{}) << "the first body was written";
  // OBEX gives up on the answer after 40 s.
  ASSERT_TRUE(device_noted("ftc 2 10", 1, 90s));
  EXPECT_TRUE(device_noted("ftc 7 6"));
  EXPECT_EQ(pair_.a().call("ftc_file", text(path)), Bytes{}) << "the partial file is gone";
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 30s)) << "a pool of the device is not back at its baseline";
  check_logs();
}

TEST_F(FtcOverBtvirt, AnObjectWithoutEndOnAFullFilesystemEndsWithStatusOneAndNoFile) {
  ASSERT_EQ(pair_.b().call("pbs_start", {kScn, 8, 0}), Bytes{OBX_STATUS_OK});
  open();
  ASSERT_TRUE(device_noted("ftc open 22 0x0100"));
  // The local file sits on a filesystem with no room left.
  const std::string path = dir_.file("pb.vcf");
  ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  get_pb(path, "telecom/pb.vcf", 0xFFFF, 0);
  ASSERT_TRUE(device_noted("ftc 7 1", 1, 60s));
  EXPECT_EQ(device_count("ftc progress"), 0) << "no write succeeded";
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the file is deleted";
  ASSERT_EQ(pair_.a().call("ftc_close"), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 2 0"));
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  check_logs();
}

// Answers of exactly the bytes the test gives, over RFCOMM and over the
// ERTM channel of the second record: application parameters of wrong
// widths, an item past its header, a continue without body and a success
// without body each end as the reader's rules say, a success whose body runs
// past it fails, and the file holds the bodies that came.
class FtcHostileOverBtvirt : public FtcOverBtvirt, public ::testing::WithParamInterface<bool> {};

TEST_P(FtcHostileOverBtvirt, AnswersOfTheTestsOwnBytesAreReadByTheirWidthsAndBounds) {
  const auto started = pair_.b().call("pbs_start", {kScn, static_cast<uint8_t>(GetParam() ? 2 : 0), 0});
  ASSERT_TRUE(started && !started->empty() && (*started)[0] == OBX_STATUS_OK);
  std::string decode = "btrfcomm.dlci==10,obex";
  if (GetParam()) {
    ASSERT_EQ(started->size(), 3u);
    char rule[40];
    snprintf(rule, sizeof(rule), "btl2cap.psm==0x%04x,obex", (*started)[1] << 8 | (*started)[2]);
    decode = rule;
  }
  open();
  ASSERT_TRUE(device_noted(GetParam() ? "ftc open 22 0x0102" : "ftc open 22 0x0100"));
  auto answer = [](uint8_t code, const Bytes &headers) {
    Bytes a = {code, static_cast<uint8_t>(headers.size() >> 8), static_cast<uint8_t>(headers.size())};
    a.insert(a.end(), headers.begin(), headers.end());
    return a;
  };
  auto hdr = [](uint8_t id, const Bytes &value) {
    const size_t n = value.size() + 3;
    Bytes h = {id, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    h.insert(h.end(), value.begin(), value.end());
    return h;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Row {
    const char *name;
    Bytes answers;  // one or two answers
    std::vector<std::string> notes;
    std::string file;
  };
  const Row rows[] = {
      {"size of 1 byte, missed calls of 2",
       answer(0x20, cat({hdr(0x4C, {0x08, 0x01, 0x07, 0x09, 0x02, 0x01, 0x02}), hdr(0x49, text("A"))})),
       {"ftc data 1", "ftc progress 1", "ftc 7 0"}, "A"},
      {"size of 3 bytes, then one of 2",
       answer(0x20, cat({hdr(0x4C, {0x08, 0x03, 0x00, 0x01, 0x02, 0x08, 0x02, 0x01, 0x2C}), hdr(0x49, text("B"))})),
       {"ftc phonebook 300 1 0 0", "ftc data 1", "ftc progress 1", "ftc 7 0"}, "B"},
      {"an item running past the header",
       answer(0x20, cat({hdr(0x4C, {0x08, 0x02, 0x00, 0x05, 0x09, 0x05, 0x01}), hdr(0x49, text("C"))})),
       {"ftc phonebook 5 1 0 0", "ftc data 1", "ftc progress 1", "ftc 7 0"}, "C"},
      {"a continue without body, then the end",
       cat({answer(0x10, {}), answer(0x20, hdr(0x49, text("Z")))}),
       {"ftc data 1", "ftc progress 1", "ftc 7 0"}, "Z"},
      {"a success without body", answer(0x20, {}), {"ftc 7 0"}, ""},
      {"a success whose body runs past it", answer(0x20, {0x49, 0x00, 0x20, 'l', 'o', 's', 't'}), {"ftc 7 1"}, ""},
  };
  int n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    clear_notes();
    ASSERT_EQ(pair_.b().call("pbs_answers", row.answers), Bytes{1});
    const std::string path = dir_.file("raw" + std::to_string(n++) + ".vcf");
    get_pb(path, "telecom/pb.vcf", 0xFFFF, 0);
    ASSERT_TRUE(pair_.a().wait_for("notes_count_prefix", text("ftc 7 "), Bytes{1}, 60s))
        << text_of(pair_.b().call("notes_all")) << text_of(pair_.a().call("notes_all"));
    const auto got = pair_.a().call("notes_all");
    ASSERT_TRUE(got);
    std::vector<std::string> lines;
    std::string cur;
    for (uint8_t c : *got) {
      if (c == '\n') {
        if (cur.rfind("ftc ", 0) == 0) lines.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(c);
      }
    }
    if (cur.rfind("ftc ", 0) == 0) lines.push_back(cur);
    EXPECT_EQ(lines, row.notes);
    EXPECT_EQ(pair_.a().call("ftc_file", text(path)), text(row.file));
  }
  clear_notes();
  ASSERT_EQ(pair_.a().call("ftc_close"), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 2 0"));
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  // The phone's own hostile answers are left out: what the device sent, in
  // both logs.
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  EXPECT_EQ(tshark_problems(whole_log(pair_.a()), {decode}, "hci_h4.direction == 0x00"), std::vector<std::string>{});
  EXPECT_EQ(tshark_problems(whole_log(pair_.b()), {decode}, "hci_h4.direction == 0x01"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Transports, FtcHostileOverBtvirt, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Ertm" : "Rfcomm"; });

TEST_F(FtcOverBtvirt, APhoneThatDoesNotAnswerThePageClosesWithReasonEight) {
  ASSERT_EQ(pair_.a().call("ftc_enable"), Bytes{1});
  Bytes args = {0x00, 0xAA, 0x01, 0x07, 0x00, 0x42};  // no controller has it
  args.insert(args.end(), {0x00, 0x40, 0x00, 0x00});
  ASSERT_EQ(pair_.a().call("ftc_open", args), Bytes{1});
  ASSERT_TRUE(device_noted("ftc 2 8", 1, 120s));
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s));
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
}

TEST_F(FtcOverBtvirt, APhoneWithoutTheServiceClosesWithReasonSeven) {
  open();
  ASSERT_TRUE(device_noted("ftc 2 7"));
  EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s));
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
}

}  // namespace
}  // namespace qxtest
