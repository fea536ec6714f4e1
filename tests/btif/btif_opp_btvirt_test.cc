// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// Object push through its "opp" interface between two whole stacks on
// btvirt, each in a process of its own and started as the product starts
// them (through the top HAL table, bonded first with ssp_reply): A pushes a
// file of several packets to B, whose user allows it or refuses it through
// confirm_download; with a third stack, two devices push to B at once.
// Both sides' callback tables keep their calls as note
// lines. Each case ends with the interfaces cleaned up, no link left and
// every pool back at its baseline; every log passes tshark.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bluetooth.h"
#include "bt_adapter.h"
#include "bt_opp.h"
#include "btif_dm.h"
#include "bta_ops_int.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "opp_hal_calls.h"
#include "stack_notes.h"
#include "sdp_api.h"
#include "sdp_search_calls.h"
#include "stack_pair.h"
#include "temp_dir.h"
#include "top_table_calls.h"
#include "top_table_fixture.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;


QXTEST_STACK_CALL(opp_device_class) {
  const uint8_t *p = BTM_ReadDeviceClass();
  return p != nullptr ? Bytes(p, p + 3) : Bytes{};
}

// The server's record without its L2CAP PSM: a client finds only the
// RFCOMM channel.
QXTEST_STACK_CALL(opp_server_psm) {
  return Bytes{static_cast<uint8_t>(bta_ops_cb.psm), static_cast<uint8_t>(bta_ops_cb.psm >> 8)};
}
QXTEST_STACK_CALL(opp_drop_psm) { return Bytes{SDP_DeleteAttribute(bta_ops_cb.sdp_handle, 0x0200)}; }

PoolUse g_pool_mark{};
QXTEST_STACK_CALL(opp_pools_mark) {
  g_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(opp_pools_back) { return Bytes{pools_in_use() == g_pool_mark}; }

// ---- The test's side ---------------------------------------------------

StackHost::Options opp_options() {
  StackHost::Options o;
  o.through_top_table = true;
  // Sniff Mode and Switch Role, which btvirt refuses: the links stay as
  // they are.
  o.allowed_unknown = {0x080D, 0x040F, 0x0000, 0x0803, 0x080B};
  return o;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OppOverBtvirt : public TopTableFixture {
 protected:
  explicit OppOverBtvirt(size_t stacks = 2) : TopTableFixture(stacks) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_group(opp_options(), "opp_pools_mark"));
    ASSERT_NO_FATAL_FAILURE(before_links());
    for (size_t i = 0; i < group_.size(); ++i) {
      ASSERT_EQ(top(i).opp_init(), 0);
      ASSERT_TRUE(noted(at(i), "enable", 1)) << notes(at(i));
    }
    // B pages and bonds each other stack: btvirt pairs a controller a
    // second time only when it starts that pairing too.
    for (size_t i = 0; i < group_.size(); ++i) {
      if (i != 1) {
        ASSERT_NO_FATAL_FAILURE(bond(1, i));
      }
    }
    if (group_.size() > 2) {
      ASSERT_NO_FATAL_FAILURE(drop_links());
    }
  }
  // Every link between the stacks let go and down on both sides.
  void drop_links() {
    for (size_t i = 0; i < group_.size(); ++i)
      for (size_t j = 0; j < group_.size(); ++j)
        if (i != j) at(i).call("l2u_drop_idle", addr_bytes(at(j).address()));
    for (size_t i = 0; i < group_.size(); ++i) wait_no_links(i);
  }
  // Runs once the stacks are up, before any of them links.
  virtual void before_links() {}

  void TearDown() override {
    // OBEX on the server's PSM decoded as such: tshark then knows which of
    // its OBEX marks are its own mispairings (where the two sides' channel
    // ids differ, as the server's do with two devices).
    std::vector<std::string> decode_as;
    if (!HasFatalFailure() && tops_.size() == group_.size()) {
      const Bytes psm = b().call("opp_server_psm").value_or(Bytes{});
      if (psm.size() == 2) {
        char rule[48];
        snprintf(rule, sizeof rule, "btl2cap.psm==0x%04x,obex", psm[0] | psm[1] << 8);
        decode_as.push_back(rule);
      }
      for (size_t i = 0; i < group_.size(); ++i) top(i).opp_cleanup();
    }
    end_group("opp_pools_back", decode_as);
  }

  TempDir dir_;
};

bool holds(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A reads B's record over the air: Object Push class and profile version
// 1.2, the L2CAP PSM, one supported format (any object); B lists 0x1105
// in its extended inquiry response and has the Object Transfer bit in its
// class.
TEST_F(OppOverBtvirt, TheServerRecordReadOverTheAir) {
  Bytes args = addr_bytes(b().address());
  args.insert(args.end(), {0x05, 0x11});
  ASSERT_EQ(a().call("search_start", args), Bytes{1});
  Bytes r;
  for (auto until = std::chrono::steady_clock::now() + 30s; r.empty() && std::chrono::steady_clock::now() < until;) {
    r = a().call("search_result").value_or(Bytes{});
    if (r.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(r.size(), 2u) << "the search did not end";
  EXPECT_EQ(r[0] | r[1] << 8, 0);
  EXPECT_TRUE(holds(r, {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x05})) << hex(r);
  EXPECT_TRUE(holds(r, {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x05, 0x09, 0x01, 0x02})) << hex(r);
  EXPECT_TRUE(holds(r, {0x09, 0x03, 0x03, 0x35, 0x02, 0x08, 0xFF})) << hex(r);
  const Bytes psm_attr{0x09, 0x02, 0x00, 0x09};
  auto at = std::search(r.begin(), r.end(), psm_attr.begin(), psm_attr.end());
  ASSERT_NE(at, r.end()) << hex(r);
  ASSERT_GE(r.end() - at, 6);
  EXPECT_EQ(at[5] & 0x01, 1) << "an odd PSM";

  // The class of device, most significant byte first: Object Transfer is
  // bit 20.
  const Bytes cod = b().call("opp_device_class").value_or(Bytes{});
  ASSERT_EQ(cod.size(), 3u);
  EXPECT_NE(cod[0] & 0x10, 0) << hex(cod);
  const auto eirs = tshark_fields(b().btsnoop_path(), "bthci_cmd.opcode == 0x0c52", {"btcommon.eir_ad.entry.uuid_16"});
  ASSERT_FALSE(eirs.empty());
  EXPECT_NE(eirs.back()[0].find("0x1105"), std::string::npos) << "the response last written: " << eirs.back()[0];
}

// A pushes a file of several packets; B's user allows it: the file B wrote
// is the one A sent, and each side saw its states, progress and result.
TEST_F(OppOverBtvirt, PushOfSeveralPacketsAllowedByThePeer) {
  std::string content;
  for (int i = 0; i < 30000; ++i) content.push_back(static_cast<char>('A' + i % 23));
  const std::string sent = dir_.write("a/card.vcf", content);
  const std::string received = dir_.file("b-card.vcf");
  ASSERT_EQ(top(0).opp_upload(at(1).address(), sent), 0);
  ASSERT_TRUE(noted_prefix(b(), "access card.vcf - ", 1)) << notes(b());
  EXPECT_TRUE(noted(b(), "state 6 " + a().address_text(), 1)) << notes(b());
  ASSERT_EQ(top(1).opp_confirm(0, received), 0);
  ASSERT_TRUE(noted(b(), "result 0 0", 1)) << notes(b());
  ASSERT_TRUE(noted(a(), "result 2 0", 1)) << notes(a());
  EXPECT_EQ(read_file(received), content);
  EXPECT_EQ(count(a(), "state 1 " + b().address_text()), 1) << notes(a());
  EXPECT_EQ(count(a(), "state 2"), 1) << notes(a());
  const std::string a_notes = notes(a());
  const std::string b_notes = notes(b());
  EXPECT_NE(a_notes.find("progress 2 "), std::string::npos) << a_notes;
  EXPECT_NE(b_notes.find("progress 1 "), std::string::npos) << b_notes;
  // Over L2CAP (the record's PSM), OBEX decoded in both logs.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(tshark_fields(at(i).btsnoop_path(), "obex && !btrfcomm", {"frame.number"}).empty())
        << "OBEX over L2CAP in the log of " << at(i).address_text();
  }
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(a(), "state 0", 1)) << notes(a());
  EXPECT_TRUE(noted(b(), "state 4 " + a().address_text(), 1)) << notes(b());
}

// Against a record without the PSM the push goes over RFCOMM.
TEST_F(OppOverBtvirt, PushOverRfcommWhenTheRecordHasNoPsm) {
  ASSERT_EQ(b().call("opp_drop_psm"), Bytes{1});
  std::string content;
  for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>('a' + i % 17));
  const std::string sent = dir_.write("a/big.vcf", content);
  const std::string received = dir_.file("b-big.vcf");
  ASSERT_EQ(top(0).opp_upload(at(1).address(), sent), 0);
  ASSERT_TRUE(noted_prefix(b(), "access big.vcf - ", 1)) << notes(b());
  ASSERT_EQ(top(1).opp_confirm(0, received), 0);
  ASSERT_TRUE(noted(a(), "result 2 0", 1)) << notes(a());
  EXPECT_EQ(read_file(received), content);
  const auto rfcomm = tshark_fields(a().btsnoop_path(), "btrfcomm && obex", {"frame.number"});
  EXPECT_FALSE(rfcomm.empty()) << "OBEX over RFCOMM in A's log";
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(a(), "state 0", 1)) << notes(a());
}

// B's user refuses: A's push fails and B keeps no file.
TEST_F(OppOverBtvirt, PushRefusedByThePeer) {
  const std::string sent = dir_.write("a/note.vnt", "BEGIN:VNOTE\r\nEND:VNOTE\r\n");
  const std::string received = dir_.file("b-note.vnt");
  ASSERT_EQ(top(0).opp_upload(at(1).address(), sent), 0);
  ASSERT_TRUE(noted_prefix(b(), "access note.vnt - ", 1)) << notes(b());
  ASSERT_EQ(top(1).opp_confirm(1, received), 0);
  ASSERT_TRUE(noted(a(), "result 3 0", 1)) << notes(a());
  EXPECT_EQ(access(received.c_str(), F_OK), -1);
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(a(), "state 0", 1)) << notes(a());
}

// Two devices (A and C) push to B at once. btvirt hands ACL data on with
// the sender's own handle, so C's link to B must carry the number B gives
// its second link: a bare controller pages C first and keeps that link.
class OppTwoDevicesOverBtvirt : public OppOverBtvirt {
 protected:
  OppTwoDevicesOverBtvirt() : OppOverBtvirt(3) {}
  void before_links() override {
    ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
    ASSERT_EQ(spare_.page(c().address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  }
  RemoteStack &c() { return at(2); }

  BtvirtPeer spare_;
};

// B's server has one session: while A's push waits for B's user, C's push
// finds it busy and fails; A's push then completes and C's succeeds.
TEST_F(OppTwoDevicesOverBtvirt, SecondPushFindsTheOnlySessionBusyThenSucceeds) {
  const std::string from_a = dir_.write("a/first.vcf", std::string(9000, 'a'));
  const std::string from_c = dir_.write("c/second.vcf", std::string(7000, 'c'));
  const std::string got_a = dir_.file("b-first.vcf");
  const std::string got_c = dir_.file("b-second.vcf");
  ASSERT_EQ(top(0).opp_upload(at(1).address(), from_a), 0);
  ASSERT_TRUE(noted_prefix(b(), "access first.vcf - ", 1)) << notes(b());

  ASSERT_EQ(top(2).opp_upload(at(1).address(), from_c), 0);
  ASSERT_TRUE(noted(c(), "state 0", 1)) << notes(c());
  EXPECT_EQ(count(c(), "state 1 " + b().address_text()), 1) << notes(c());
  EXPECT_EQ(count(c(), "state 2"), 0) << notes(c());
  EXPECT_EQ(count(c(), "result 2 0"), 0) << notes(c());
  EXPECT_EQ(notes(b()).find("second.vcf"), std::string::npos) << notes(b());

  ASSERT_EQ(top(1).opp_confirm(0, got_a), 0);
  ASSERT_TRUE(noted(b(), "result 0 0", 1)) << notes(b());
  ASSERT_TRUE(noted(a(), "result 2 0", 1)) << notes(a());
  EXPECT_EQ(read_file(got_a), std::string(9000, 'a'));
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  ASSERT_TRUE(noted(a(), "state 0", 1)) << notes(a());
  ASSERT_TRUE(noted(b(), "state 4 " + a().address_text(), 1)) << notes(b());

  ASSERT_EQ(top(2).opp_upload(at(1).address(), from_c), 0);
  ASSERT_TRUE(noted_prefix(b(), "access second.vcf - ", 1)) << notes(b());
  EXPECT_TRUE(noted(b(), "state 6 " + c().address_text(), 1)) << notes(b());
  ASSERT_EQ(top(1).opp_confirm(0, got_c), 0);
  ASSERT_TRUE(noted(c(), "result 2 0", 1)) << notes(c());
  EXPECT_EQ(read_file(got_c), std::string(7000, 'c'));
  ASSERT_EQ(top(2).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(c(), "state 0", 2)) << notes(c());
}

}  // namespace
}  // namespace qxtest
