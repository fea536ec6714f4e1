// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The file transfer server between whole stacks on btvirt, each in a process
// of its own: the phone's server on a temporary root with every access
// allowed, the device's OBEX client against it over RFCOMM. A connect without
// an access request, a multi-packet get, a change of folder and a
// multi-packet put into it, each with its access request; the files on disk
// match, and tshark decodes the OBEX packets in both logs without a problem.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "btsnoop_check.h"
#include "fcr_log_check.h"
#include "fts_test_calls.h"
#include "obx_btvirt_world.h"
#include "obx_packets.h"
#include "obx_test_client.h"
#include "sdp_search_calls.h"
#include "temp_dir.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;
using obex::cat;


// Over RFCOMM, or over an L2CAP channel in enhanced retransmission mode.
class FtsOverBtvirt : public ObxPairWorld, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Sniff mode, which the device manager asks for once the server reports
    // idle: btvirt refuses it and the link stays active.
    options_.allowed_unknown.insert(options_.allowed_unknown.end(), {0x0803, 0x0804});
    ObxPairWorld::SetUp();
    if (HasFatalFailure()) return;
    root_ = dir_.path() + "/root";
    mkdir(root_.c_str(), 0777);
    mkdir((root_ + "/sub").c_str(), 0777);
    const Bytes pb = made_object(20000, 3);
    dir_.write("root/pb", std::string(pb.begin(), pb.end()));
    Bytes args = {static_cast<uint8_t>(GetParam())};
    args.insert(args.end(), root_.begin(), root_.end());
    ASSERT_EQ(pair_.b().call("fts_enable", args), Bytes{1});
    ASSERT_TRUE(pair_.b().wait_for("fts_events", {}, Bytes{BTA_FTS_ENABLE_EVT}, 10s));
    const auto scn = pair_.b().call("fts_scn");
    ASSERT_TRUE(scn && scn->size() == 1 && (*scn)[0] != 0);
    scn_ = (*scn)[0];
    ASSERT_EQ(pair_.a().call("fts_client_security", {scn_}), Bytes{1});
    const auto psm = pair_.b().call("fts_psm");
    ASSERT_TRUE(psm && psm->size() == 2);
    psm_ = static_cast<uint16_t>((*psm)[0] << 8 | (*psm)[1]);
    ASSERT_EQ(psm_ != 0, GetParam());
    if (GetParam()) {
      ASSERT_EQ(pair_.a().call("obxc_l2cap", {(*psm)[0], (*psm)[1], 0}), Bytes{1});
    }
  }
  bool events_are(const Bytes &want) { return pair_.a().wait_for("obxc_events", {}, want, 20s); }
  // A request of the device's client and the event its answer comes in.
  struct AirReq {
    const char *what;
    uint8_t op, flags;
    Bytes headers;
    uint8_t event;
  };
  // Sends each request in turn; each is answered `code`. `want` holds the
  // client's events so far and grows by each answer.
  void expect_answered(const std::vector<AirReq> &reqs, uint8_t code, Bytes *want) {
    for (const AirReq &r : reqs) {
      ASSERT_EQ(pair_.a().call("obxc_request", cat({{r.op, r.flags}, r.headers})), Bytes{OBX_STATUS_OK});
      want->insert(want->end(), {r.event, code});
      ASSERT_TRUE(events_are(*want)) << r.what << ": "
                                     << testing::PrintToString(pair_.a().call("obxc_events").value_or(Bytes{}));
    }
  }
  // The rule that has tshark decode the server's channel as OBEX.
  std::string decode_rule() const {
    char psm[8];
    snprintf(psm, sizeof(psm), "0x%04x", psm_);
    return GetParam() ? std::string("btl2cap.psm==") + psm + ",obex" : "btrfcomm.dlci==" + std::to_string(scn_ * 2) + ",obex";
  }
  // The server disabled: every pool of the phone comes back to where it was
  // before the server was enabled, and every pool of the device to where it
  // was before its client or its searches ran.
  void disable_server() {
    ASSERT_EQ(pair_.b().call("fts_disable"), Bytes{1});
    EXPECT_TRUE(pair_.b().wait_for("pools_in_use", {}, pools_b_, 20s)) << "a pool of the phone is not back at its baseline";
    EXPECT_TRUE(pair_.a().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  }

  TempDir dir_;
  std::string root_;
  uint8_t scn_ = 0;
  uint16_t psm_ = 0;
};

TEST_P(FtsOverBtvirt, AClientConnectsGetsChangesFolderAndPutsWithAccessRequests) {
  RemoteStack &a = pair_.a();
  RemoteStack &b = pair_.b();
  ASSERT_EQ(a.call("obxc_connect", cat({addr_bytes(b.address()), {scn_}})), Bytes{OBX_STATUS_OK});
  Bytes want = {OBX_CONNECT_RSP_EVT, 0x20};
  ASSERT_TRUE(events_are(want)) << testing::PrintToString(a.call("obxc_events").value_or(Bytes{}))
                                << testing::PrintToString(b.call("fts_events").value_or(Bytes{}));
  EXPECT_TRUE(b.wait_for("fts_events", {}, Bytes{BTA_FTS_ENABLE_EVT, BTA_FTS_OPEN_EVT}, 10s));
  EXPECT_EQ(b.call("fts_open_peers"), addr_bytes(a.address())) << "the OPEN event names the device";
  EXPECT_EQ(b.call("fts_accesses"), Bytes{}) << "a connect needs no access answer";

  ASSERT_EQ(a.call("obxc_get", {1}), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(a.wait_for("obxc_body", {}, made_object(20000, 3), 60s)) << "the file came whole";
  EXPECT_EQ(b.call("fts_accesses"), Bytes{BTA_FT_OPER_GET});

  ASSERT_EQ(a.call("obxc_setpath", {2}), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(b.wait_for("fts_accesses", {}, Bytes{BTA_FT_OPER_GET, BTA_FT_OPER_CHG_DIR}, 10s));

  Bytes put_args = be32_arg(30000);
  put_args.push_back(8);
  ASSERT_EQ(a.call("obxc_put_made", put_args), Bytes{1});
  EXPECT_TRUE(b.wait_for("fts_accesses", {}, Bytes{BTA_FT_OPER_GET, BTA_FT_OPER_CHG_DIR, BTA_FT_OPER_PUT}, 10s));
  // The last PUT's answer is OK once the whole file is written.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const Bytes made = made_object(30000, 8);
  const std::string put_want(made.begin(), made.end());
  while (qxtest::read_whole_file(root_ + "/sub/pb") != put_want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(qxtest::read_whole_file(root_ + "/sub/pb"), put_want) << "the put landed in the folder it changed to";
  EXPECT_EQ(qxtest::read_whole_file(root_ + "/pb").size(), 20000u) << "the root's file stays";

  ASSERT_EQ(a.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(disable_server());

  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  for (RemoteStack *side : {&pair_.a(), &pair_.b()}) {
    SCOPED_TRACE(side->address_text());
    const std::string log = whole_log(*side);
    const std::string dlci = decode_rule();
    EXPECT_EQ(tshark_problems(log, {dlci}), std::vector<std::string>{});
    EXPECT_FALSE(tshark_fields(log, "obex.opcode == 0x00", {"obex.version"}, {dlci}).empty())
        << "the CONNECT is decoded as OBEX";
  }
}

// A name header: UTF-16 of each byte, with the final NUL.
Bytes name_hdr(uint8_t id, const std::string &name) {
  Bytes v;
  for (unsigned char c : name) v.insert(v.end(), {0x00, c});
  v.insert(v.end(), {0x00, 0x00});
  return obex::hdr(id, v);
}


// Names that leave the root or are no names, in every request that takes
// one, sent by the device's client over the air: each refused with its code
// and no access request; nothing beside the root changes.
TEST_P(FtsOverBtvirt, TheTraversalTableIsRefusedBeforeAnyAccessRequest) {
  RemoteStack &a = pair_.a();
  RemoteStack &b = pair_.b();
  mkdir((dir_.path() + "/etc").c_str(), 0777);
  dir_.write("etc/x", "sentinel");
  dir_.write("x", "beside the root");
  dir_.write("root/sub/inner", "inner");
  const auto before = qxtest::tree_of(dir_.path());
  ASSERT_EQ(a.call("obxc_connect", cat({addr_bytes(b.address()), {scn_}})), Bytes{OBX_STATUS_OK});
  Bytes want = {OBX_CONNECT_RSP_EVT, 0x20};
  ASSERT_TRUE(events_are(want));
  static const char kListing[] = "x-obex/folder-listing";
  const Bytes listing_type = obex::hdr(0x42, Bytes(kListing, kListing + sizeof(kListing)));
  const std::vector<std::string> names = {"..", "../x", "/etc/x", "a/b", "a\\b", ".", std::string("a\0b", 3), "a\x01" "b"};
  // At the root, then one level down.
  for (const bool down : {false, true}) {
  SCOPED_TRACE(down ? "in sub" : "at the root");
  if (down) {
    ASSERT_EQ(a.call("obxc_request", cat({{OBX_REQ_SETPATH, 2}, name_hdr(0x01, "sub")})), Bytes{OBX_STATUS_OK});
    want.insert(want.end(), {OBX_SETPATH_RSP_EVT, 0x20});
    ASSERT_TRUE(events_are(want));
    ASSERT_EQ(b.call("fts_accesses"), Bytes{BTA_FT_OPER_CHG_DIR});
  }
  for (const std::string &name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    struct Req {
      uint8_t op, flags;
      Bytes headers;
      uint8_t event, code;
    };
    const Bytes n = name_hdr(0x01, name);
    const std::vector<Req> reqs = {
        {OBX_REQ_GET, 0, n, OBX_GET_RSP_EVT, 0x40},
        {OBX_REQ_PUT, 0, cat({n, obex::hdr(0x49, {'e', 'v', 'i', 'l'})}), OBX_PUT_RSP_EVT, 0x40},
        {OBX_REQ_PUT, 0, n, OBX_PUT_RSP_EVT, 0x40},
        {OBX_REQ_GET, 0, cat({listing_type, n}), OBX_GET_RSP_EVT, 0x40},
        {OBX_REQ_SETPATH, 2, n, OBX_SETPATH_RSP_EVT, 0x44},
        {OBX_REQ_SETPATH, 0, n, OBX_SETPATH_RSP_EVT, 0x40},
        {OBX_REQ_ACTION, 0, cat({n, name_hdr(0x15, "y")}), OBX_ACTION_RSP_EVT, 0x40},
    };
    for (const Req &r : reqs) {
      ASSERT_EQ(a.call("obxc_request", cat({{r.op, r.flags}, r.headers})), Bytes{OBX_STATUS_OK});
      want.insert(want.end(), {r.event, r.code});
      ASSERT_TRUE(events_are(want)) << "op " << int(r.op) << " flags " << int(r.flags) << ": "
                                    << testing::PrintToString(a.call("obxc_events").value_or(Bytes{}));
    }
  }
  for (const char *dest : {"/../x", "a/../../x", "\\..\\x"}) {
    SCOPED_TRACE(dest);
    ASSERT_EQ(a.call("obxc_request", cat({{OBX_REQ_ACTION, 1}, name_hdr(0x01, down ? "inner" : "pb"), name_hdr(0x15, dest)})),
              Bytes{OBX_STATUS_OK});
    want.insert(want.end(), {OBX_ACTION_RSP_EVT, 0x40});
    ASSERT_TRUE(events_are(want));
  }
  }
  EXPECT_EQ(b.call("fts_accesses"), Bytes{BTA_FT_OPER_CHG_DIR}) << "no name of the table reached the user";
  // Back to the root for the destination inside it.
  ASSERT_EQ(a.call("obxc_request", cat({{OBX_REQ_SETPATH, 3}})), Bytes{OBX_STATUS_OK});
  want.insert(want.end(), {OBX_SETPATH_RSP_EVT, 0x20});
  ASSERT_TRUE(events_are(want));
  // A destination inside the root, from the root or relative, reaches the
  // user, who allows it.
  for (const char *dest : {"/sub/x", "sub/x"}) {
    SCOPED_TRACE(dest);
    ASSERT_EQ(a.call("obxc_request", cat({{OBX_REQ_ACTION, 1}, name_hdr(0x01, "pb"), name_hdr(0x15, dest)})),
              Bytes{OBX_STATUS_OK});
    want.insert(want.end(), {OBX_ACTION_RSP_EVT, 0x51});
    EXPECT_TRUE(events_are(want)) << "allowed, not implemented";
  }
  EXPECT_TRUE(b.wait_for("fts_accesses", {}, Bytes{BTA_FT_OPER_CHG_DIR, BTA_FT_OPER_MOVE_ACT, BTA_FT_OPER_MOVE_ACT}, 10s));

  // The empty name, as a lone terminator and as a header of no bytes, at the
  // root and in sub: it names no object (0x40, nobody asked); a listing with
  // it is of the working folder and a change of folder with it goes to the
  // root.
  Bytes asked = {BTA_FT_OPER_CHG_DIR, BTA_FT_OPER_MOVE_ACT, BTA_FT_OPER_MOVE_ACT};
  for (const bool down : {false, true}) {
    for (const Bytes &empty : {name_hdr(0x01, ""), obex::hdr(0x01, {})}) {
      SCOPED_TRACE(std::string(down ? "in sub, " : "at the root, ") + (empty.size() == 3 ? "no bytes" : "terminator"));
      if (down) {
        ASSERT_EQ(a.call("obxc_request", cat({{OBX_REQ_SETPATH, 2}, name_hdr(0x01, "sub")})), Bytes{OBX_STATUS_OK});
        want.insert(want.end(), {OBX_SETPATH_RSP_EVT, 0x20});
        ASSERT_TRUE(events_are(want));
        asked.push_back(BTA_FT_OPER_CHG_DIR);
      }
      const std::vector<AirReq> refused = {
          {"get", OBX_REQ_GET, 0, empty, OBX_GET_RSP_EVT},
          {"put", OBX_REQ_PUT, 0, cat({empty, obex::hdr(0x49, {'e', 'v', 'i', 'l'})}), OBX_PUT_RSP_EVT},
          {"delete", OBX_REQ_PUT, 0, empty, OBX_PUT_RSP_EVT},
          {"make folder", OBX_REQ_SETPATH, 0, empty, OBX_SETPATH_RSP_EVT},
          {"copy", OBX_REQ_ACTION, 0, cat({{0x94, 0}, empty, name_hdr(0x15, "y")}), OBX_ACTION_RSP_EVT},
          {"move", OBX_REQ_ACTION, 0, cat({{0x94, 1}, empty, name_hdr(0x15, "y")}), OBX_ACTION_RSP_EVT},
      };
      ASSERT_NO_FATAL_FAILURE(expect_answered(refused, 0x40, &want));
      EXPECT_EQ(b.call("fts_accesses"), asked) << "an empty name reached the user";
      // The listing of "" is the working folder's; the change of folder to ""
      // leaves a listing of the root.
      const auto listed = [&](const Bytes &name) {
        const size_t from = a.call("obxc_body").value_or(Bytes{}).size();
        EXPECT_EQ(a.call("obxc_request", cat({{OBX_REQ_GET, 0}, listing_type, name})), Bytes{OBX_STATUS_OK});
        want.insert(want.end(), {OBX_GET_RSP_EVT, 0x20});
        EXPECT_TRUE(events_are(want)) << testing::PrintToString(a.call("obxc_events").value_or(Bytes{}));
        const Bytes body = a.call("obxc_body").value_or(Bytes{});
        return std::string(body.begin() + static_cast<long>(std::min(from, body.size())), body.end());
      };
      const std::string here = listed(empty);
      EXPECT_NE(here.find(down ? "name=\"inner\"" : "name=\"pb\""), std::string::npos) << here;
      EXPECT_EQ(here.find("<parent-folder") != std::string::npos, down) << "a parent-folder line only in sub: " << here;
      ASSERT_EQ(a.call("obxc_request", cat({{OBX_REQ_SETPATH, 2}, empty})), Bytes{OBX_STATUS_OK});
      want.insert(want.end(), {OBX_SETPATH_RSP_EVT, 0x20});
      ASSERT_TRUE(events_are(want)) << "change folder";
      const std::string root = listed({});
      EXPECT_NE(root.find("name=\"pb\""), std::string::npos) << root;
      EXPECT_EQ(root.find("<parent-folder"), std::string::npos) << "back at the root: " << root;
    }
  }
  EXPECT_EQ(b.call("fts_accesses"), asked) << "no empty name reached the user";
  EXPECT_EQ(qxtest::tree_of(dir_.path()), before);
  ASSERT_EQ(a.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(disable_server());
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  for (RemoteStack *side : {&pair_.a(), &pair_.b()})
    EXPECT_EQ(tshark_problems(whole_log(*side), {decode_rule()}), std::vector<std::string>{});
}

// Entries whose mode bits the file call-outs' check refuses (the check reads
// the bits, so it refuses even a process running as root): a put into a
// read-only folder, a delete of a read-only file and a folder made in a
// read-only folder are answered 0x41 before the user is asked, and the
// folder stays as it was.
TEST_P(FtsOverBtvirt, ThePermissionCheckRefusesWritesInReadOnlyPlaces) {
  RemoteStack &a = pair_.a();
  RemoteStack &b = pair_.b();
  mkdir((root_ + "/ro").c_str(), 0777);
  dir_.write("root/ro/kept", "kept");
  ASSERT_EQ(chmod((root_ + "/ro/kept").c_str(), 0444), 0);
  ASSERT_EQ(chmod((root_ + "/ro").c_str(), 0555), 0);
  const auto before = qxtest::tree_of(dir_.path());
  ASSERT_EQ(a.call("obxc_connect", cat({addr_bytes(b.address()), {scn_}})), Bytes{OBX_STATUS_OK});
  Bytes want = {OBX_CONNECT_RSP_EVT, 0x20};
  ASSERT_TRUE(events_are(want));
  ASSERT_EQ(a.call("obxc_request", cat({{OBX_REQ_SETPATH, 2}, name_hdr(0x01, "ro")})), Bytes{OBX_STATUS_OK});
  want.insert(want.end(), {OBX_SETPATH_RSP_EVT, 0x20});
  ASSERT_TRUE(events_are(want));
  const std::vector<AirReq> reqs = {
      {"put", OBX_REQ_PUT, 0, cat({name_hdr(0x01, "new"), obex::hdr(0x49, {'n', 'e', 'w'})}), OBX_PUT_RSP_EVT},
      {"delete", OBX_REQ_PUT, 0, name_hdr(0x01, "kept"), OBX_PUT_RSP_EVT},
      {"make folder", OBX_REQ_SETPATH, 0, name_hdr(0x01, "made"), OBX_SETPATH_RSP_EVT},
  };
  ASSERT_NO_FATAL_FAILURE(expect_answered(reqs, 0x41, &want));
  EXPECT_EQ(b.call("fts_accesses"), Bytes{BTA_FT_OPER_CHG_DIR}) << "refused before the user is asked";
  EXPECT_EQ(qxtest::tree_of(dir_.path()), before);
  chmod((root_ + "/ro").c_str(), 0777);
  ASSERT_EQ(a.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  ASSERT_NO_FATAL_FAILURE(disable_server());
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  for (RemoteStack *side : {&pair_.a(), &pair_.b()})
    EXPECT_EQ(tshark_problems(whole_log(*side), {decode_rule()}), std::vector<std::string>{}) << side->address_text();
}

bool holds(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_P(FtsOverBtvirt, TheRecordIsReadOverTheAir) {
  RemoteStack &a = pair_.a();
  ASSERT_EQ(a.call("search_start", cat({addr_bytes(pair_.b().address()), {0x06, 0x11}})), Bytes{1});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  Bytes result;
  while (result.empty() && std::chrono::steady_clock::now() < deadline) {
    result = a.call("search_result").value_or(Bytes{});
    if (result.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(result.size(), 2u);
  EXPECT_EQ(result[0] | result[1] << 8, 0) << "search status";
  const Bytes attrs(result.begin() + 2, result.end());
  // uuid 0x1106 in the class list; the RFCOMM channel; the name; the profile
  // and its version; with L2CAP the PSM attribute.
  EXPECT_TRUE(holds(attrs, {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x06}));
  EXPECT_TRUE(holds(attrs, {0x19, 0x00, 0x03, 0x08, scn_}));
  const std::string name = "OBEX File Transfer";
  Bytes name_el = {0x25, static_cast<uint8_t>(name.size() + 1)};
  name_el.insert(name_el.end(), name.begin(), name.end());
  EXPECT_TRUE(holds(attrs, name_el));
  EXPECT_TRUE(holds(attrs, {0x19, 0x11, 0x06, 0x09, 0x01, static_cast<uint8_t>(GetParam() ? 0x02 : 0x00)}));
  EXPECT_EQ(holds(attrs, {0x09, 0x02, 0x00, 0x09, static_cast<uint8_t>(psm_ >> 8), static_cast<uint8_t>(psm_)}),
            GetParam());
  ASSERT_NO_FATAL_FAILURE(disable_server());
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  for (RemoteStack *side : {&pair_.a(), &pair_.b()})
    EXPECT_EQ(tshark_problems(whole_log(*side)), std::vector<std::string>{}) << side->address_text();
}

INSTANTIATE_TEST_SUITE_P(Transports, FtsOverBtvirt, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Ertm" : "Rfcomm"; });

}  // namespace
}  // namespace qxtest
