// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The message access HAL through its "map_client" interface between whole
// stacks on btvirt, each in a process of its own: the head unit started as
// the product starts it (through the top HAL table, bonded with the phone),
// the phone the message access server fixture. The HAL's callback table
// notes every call with the thread it came on. Downloads of all messages
// and of one, a send, a delete and a read-status change on one connection,
// a phone without a message server, notification registration with the
// phone's event reports, an interrupted download, a cleanup with a new
// init in the same process, and two phones, one refused while the other
// downloads and one downloading after the other. Each case ends with no link left, every pool
// back at its baseline and both logs clean for tshark, OBEX decoded.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "bt_mce.h"
#include "bta_api.h"
#include "bta_mce_api.h"
#include "bta_sys.h"
#include "btif_api.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "mas_test_server.h"
#include "mce_hal_product_calls.h"
#include "obx_api.h"
#include "stack_notes.h"
#include "stack_pair.h"
#include "top_table_calls.h"
#include "top_table_fixture.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

PoolUse g_pool_mark{};
QXTEST_STACK_CALL(mce_pools_mark) {
  g_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(mce_pools_back) { return Bytes{pools_in_use() == g_pool_mark}; }
// Service 25 enabled and the module registered with the system manager.
QXTEST_STACK_CALL(mce_enabled) {
  return Bytes{static_cast<uint8_t>((btif_get_enabled_services_mask() >> BTA_MCE_SERVICE_ID) & 1),
               static_cast<uint8_t>(bta_sys_is_register(BTA_ID_MCE))};
}

constexpr uint8_t kScn = 5;

Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

StackHost::Options mce_options() {
  StackHost::Options o;
  o.through_top_table = true;
  // Sniff Mode and Switch Role, which btvirt refuses: the links stay as
  // they are.
  o.allowed_unknown = {0x080D, 0x040F, 0x0000, 0x0803, 0x080B};
  o.log_file = "stack.log";
  // The HAL's own lines (its events and its states' dispatches) in the log.
  o.extra_conf = "TraceConf=true\nTRC_BTIF=5\n";
  return o;
}

class MceHalOverBtvirt : public TopTableFixture {
 protected:
  explicit MceHalOverBtvirt(size_t stacks = 2) : TopTableFixture(stacks) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_group(mce_options(), "mce_pools_mark"));
    ASSERT_NO_FATAL_FAILURE(bond(0, 1));
    ASSERT_EQ(top(0).mce_init(), 0);
    EXPECT_EQ(top(0).mce_init(), BT_STATUS_DONE) << "a second init";
    ASSERT_TRUE(a().wait_for("mce_enabled", {}, Bytes{1, 1}, 20s)) << "service 25 and the module";
  }
  void TearDown() override {
    if (!HasFatalFailure() && tops_.size() == group_.size()) top(0).mce_cleanup();
    EXPECT_EQ(count(a(), "mce off the BTIF thread"), 0) << notes(a());
    EXPECT_EQ(count(a(), "mce reserved slot called"), 0);
    end_group("mce_pools_back", {"btrfcomm.dlci==10,obex", "btrfcomm.dlci==11,obex"});
  }
  // The phone's store and server: `count` inbox messages, one instance.
  void phone_serves(uint16_t count, bool auto_mns = false, size_t phone = 1) {
    RemoteStack &b = at(phone);
    ASSERT_EQ(b.call("mas_store", {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0}), Bytes{1});
    const auto r = b.call("mas_start", {kScn, 0, 1});
    ASSERT_TRUE(r && !r->empty() && (*r)[0] == OBX_STATUS_OK) << testing::PrintToString(r);
    Bytes set{OBX_RSP_OK};
    const Bytes chunk = be16(1500);
    set.insert(set.end(), chunk.begin(), chunk.end());
    set.push_back(auto_mns ? 1 : 0);
    ASSERT_EQ(b.call("mas_set", set), Bytes{1});
  }
  // The notes of the HAL's table from the first on, in order; with
  // `prefix` "mce@<peer> ", those that name that peer.
  std::vector<std::string> mce_notes(const std::string &prefix = "mce ") {
    std::vector<std::string> out;
    const std::string all = notes(a());
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(at, end - at);
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
      at = end + 1;
    }
    return out;
  }
  bool mnoted(const std::string &line, int times = 1, std::chrono::milliseconds limit = 60s) {
    return noted(a(), "mce " + line, times, limit);
  }
  void clear_notes() { a().call("notes_clear"); }
  // The head unit's log lines holding `needle`, in order.
  std::vector<std::string> log_lines(const std::string &needle) {
    std::ifstream in(a().root() + "/stack.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  size_t logged(const std::string &needle) { return log_lines(needle).size(); }
  // disconnect_all: the disconnect issued (state 0, reason 2), then the
  // session closed (state 0; reason 3 when idle, 5 with a request
  // outstanding). The notes start afresh.
  void disconnect(const uint8_t *phone) {
    clear_notes();
    ASSERT_EQ(top(0).mce_disconnect_all(phone), 0);
    ASSERT_TRUE(mnoted("state 0 2")) << notes(a());
    ASSERT_TRUE(noted_prefix(a(), "mce state 0 ", 2, 60s)) << notes(a());
    clear_notes();
  }
  // The notes of a download of all of the phone's five messages with
  // detail, SMS_GSM only: states 1, 3 and 5, its two messages, then 3 with
  // reason 5, and nothing else.
  static void expect_whole_download(const std::vector<std::string> &got, const std::string &all) {
    ASSERT_GE(got.size(), 6u) << all;
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
              (std::vector<std::string>{"state 1 0", "state 3 0", "state 5 0"}))
        << all;
    EXPECT_EQ(got[3].rfind("recv 200000000000 ", 0), 0u) << got[3];
    EXPECT_EQ(got[4].rfind("recv 200000000004 ", 0), 0u) << got[4];
    EXPECT_EQ(got[5], "state 3 5");
    EXPECT_EQ(got.size(), 6u) << all;
  }
  void expect_obex_decoded() {
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_FALSE(tshark_fields(at(i).btsnoop_path(), "obex", {"frame.number"}, {"btrfcomm.dlci==10,obex"}).empty())
          << "OBEX in the log of " << at(i).address_text();
    }
  }
};

// One connection serves a download of all messages with detail, a send, a
// delete and a read-status change; a disconnect, then a download of one
// message on a new connection; then a cleanup and a new init.
TEST_F(MceHalOverBtvirt, RequestsOnOneConnectionThenDownloadOneAndInitAgain) {
  ASSERT_NO_FATAL_FAILURE(phone_serves(5));
  const uint8_t *phone = b().address();
  // Two of the five are SMS_GSM (the types go round from the seed).
  ASSERT_EQ(top(0).mce_download_all(phone, BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, 1, 50), 0);
  ASSERT_TRUE(mnoted("state 3 5")) << notes(a());
  std::vector<std::string> got = mce_notes();
  ASSERT_NO_FATAL_FAILURE(expect_whole_download(got, notes(a())));
  clear_notes();

  // Refused sends queue nothing.
  EXPECT_EQ(top(0).mce_send(phone, std::string(101, '1'), "x"), 1);
  EXPECT_EQ(top(0).mce_send(phone, "", "x"), 1);
  EXPECT_EQ(top(0).mce_delete(phone, 0, ""), 1);
  EXPECT_EQ(top(0).mce_delete(phone, 0, std::string(22, '1')), 1);
  EXPECT_EQ(top(0).mce_read_status(phone, 0, 1, std::string(22, '1')), 1);

  ASSERT_EQ(top(0).mce_send(phone, "+4915100000042", "Hello"), 0);
  ASSERT_TRUE(mnoted("send +4915100000042 0")) << notes(a());
  ASSERT_TRUE(mnoted("state 3 0")) << notes(a());
  EXPECT_EQ(mce_notes(), (std::vector<std::string>{"state 6 0", "send +4915100000042 0", "state 3 0"}));
  const Bytes pushed = b().call("mas_pushed").value_or(Bytes{});
  EXPECT_NE(std::string(pushed.begin(), pushed.end()).find("Hello"), std::string::npos);
  clear_notes();

  ASSERT_EQ(top(0).mce_delete(phone, BTA_MCE_FOLDER_INBOX, "200000000001"), 0);
  ASSERT_TRUE(mnoted("delete 200000000001 0")) << notes(a());
  ASSERT_TRUE(mnoted("state 3 0")) << notes(a());
  ASSERT_EQ(top(0).mce_read_status(phone, BTA_MCE_FOLDER_INBOX, 1, "200000000002"), 0);
  ASSERT_TRUE(mnoted("read 200000000002 0")) << notes(a());
  ASSERT_TRUE(mnoted("state 3 0", 2)) << notes(a());
  const std::string deleted = "200000000001";
  const Bytes flags = b().call("mas_flags", Bytes(deleted.begin(), deleted.end())).value_or(Bytes{});
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_EQ(flags[2], 1) << "deleted on the phone";
  clear_notes();

  ASSERT_NO_FATAL_FAILURE(disconnect(phone));
  clear_notes();

  ASSERT_EQ(top(0).mce_download_one(phone, "200000000004", BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, 10), 0);
  ASSERT_TRUE(mnoted("state 3 5")) << notes(a());
  got = mce_notes();
  EXPECT_EQ(got.front(), "state 1 0");
  EXPECT_EQ(count(a(), "mce state 3 0"), 1) << notes(a());
  EXPECT_EQ(count(a(), "mce state 5 0"), 1) << notes(a());
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string &l) { return l.rfind("recv 200000000004 ", 0) == 0; }),
            1)
      << notes(a());
  ASSERT_NO_FATAL_FAILURE(disconnect(phone));
  clear_notes();

  // A cleanup and a new init in the same process.
  ASSERT_EQ(top(0).mce_cleanup(), 1);
  ASSERT_EQ(top(0).mce_init(), 0);
  // Two requests for the phone before the first one's discovery result:
  // the second queues nothing of its own, and the one download runs with
  // its parameters (with detail: the messages' bodies).
  const std::string dropped = "dropping duplicate connect request for uuid: 1132";
  const size_t dropped_before = logged(dropped);
  ASSERT_EQ(top(0).mce_download_all(phone, BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, 0, 50), 0);
  ASSERT_EQ(top(0).mce_download_all(phone, BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, 1, 50), 0);
  ASSERT_TRUE(mnoted("state 3 5")) << notes(a());
  EXPECT_EQ(logged(dropped), dropped_before + 1) << "the second request queued on its own";
  EXPECT_EQ(count(a(), "mce state 1 0"), 1) << notes(a());
  got = mce_notes();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &l) { return l.rfind("recv ", 0) == 0; }),
            2)
      << notes(a());
  for (const std::string &l : got) {
    if (l.rfind("recv ", 0) == 0) {
      EXPECT_EQ(l.find(" 0 "), std::string::npos) << "a message without its body: " << l;
    }
  }
  ASSERT_NO_FATAL_FAILURE(disconnect(phone));
  expect_obex_decoded();
}

// A phone without a message server: connecting, the download fails to
// start, state 0 with reason 6.
TEST_F(MceHalOverBtvirt, PhoneWithoutMessageServer) {
  ASSERT_EQ(top(0).mce_download_all(b().address(), BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, 1, 50), 0);
  ASSERT_TRUE(mnoted("state 0 6")) << notes(a());
  EXPECT_EQ(mce_notes(), (std::vector<std::string>{"state 1 0", "download 2", "state 0 6"}));
}

// Notification registration: connected with notifications, a second call
// for the phone gives 5 and for another 2, the phone's event report
// reaches the table; off withdraws it on the air and the phone closes its
// notification connection.
TEST_F(MceHalOverBtvirt, NotificationRegistrationAndEventReports) {
  ASSERT_NO_FATAL_FAILURE(phone_serves(3, true));
  const uint8_t *phone = b().address();
  const uint8_t other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(top(0).mce_notification(phone, 0), 0) << "off with nothing requested";
  ASSERT_EQ(top(0).mce_notification(phone, 1), 0);
  ASSERT_TRUE(mnoted("state 4 0")) << notes(a());
  EXPECT_EQ(mce_notes(), (std::vector<std::string>{"state 1 0", "state 3 0", "state 4 0"}));
  EXPECT_EQ(top(0).mce_notification(phone, 1), BT_STATUS_DONE);
  EXPECT_EQ(top(0).mce_notification(other, 1), BT_STATUS_NOT_READY);
  EXPECT_EQ(top(0).mce_is_notification_req(), 1);
  ASSERT_TRUE(b().wait_for("notes_count", TopTableFixture::text_bytes("mas mns connected"), Bytes{1}, 30s));
  const std::string fresh = mas::event_report_xml("NewMessage", "2000002", "TELECOM/MSG/INBOX", "SMS_GSM");
  ASSERT_EQ(b().call("mas_report", TopTableFixture::text_bytes(fresh)), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(mnoted("new 1 2000002 0 0")) << notes(a());
  clear_notes();
  ASSERT_EQ(top(0).mce_notification(phone, 0), 0);
  ASSERT_TRUE(b().wait_for("notes_count", TopTableFixture::text_bytes("mas put x-bt/MAP-NotificationRegistration"),
                           Bytes{2}, 30s))
      << notes(b());
  // The phone closes its notification connection once nothing is
  // registered.
  ASSERT_TRUE(mnoted("state 3 3")) << notes(a());
  EXPECT_EQ(mce_notes(), (std::vector<std::string>{"notify 0", "state 3 3"}));
  ASSERT_NO_FATAL_FAILURE(disconnect(phone));
}

// An off while the requested registration has not completed gives 5 and
// frees the connect queue at once; the registration itself goes ahead, and
// an off once it is in force withdraws it.
TEST_F(MceHalOverBtvirt, OffBeforeTheRegistrationCompletes) {
  ASSERT_NO_FATAL_FAILURE(phone_serves(3, true));
  const uint8_t *phone = b().address();
  ASSERT_EQ(top(0).mce_notification(phone, 1), 0);
  EXPECT_EQ(top(0).mce_notification(phone, 0), BT_STATUS_DONE);
  EXPECT_EQ(a().call("mce_queue_head"), (Bytes{0, 0})) << "the queue still held by the registration";
  EXPECT_EQ(logged("already unregistered notification"), 1u);
  ASSERT_TRUE(mnoted("state 4 0")) << notes(a());
  EXPECT_EQ(mce_notes(), (std::vector<std::string>{"state 1 0", "state 3 0", "state 4 0"}));
  clear_notes();
  ASSERT_EQ(top(0).mce_notification(phone, 0), 0);
  ASSERT_TRUE(mnoted("state 3 3")) << notes(a());
  EXPECT_EQ(mce_notes(), (std::vector<std::string>{"notify 0", "state 3 3"}));
  ASSERT_NO_FATAL_FAILURE(disconnect(phone));
}

// An interrupt during a download ends it: connected again with reason 4.
TEST_F(MceHalOverBtvirt, InterruptDuringADownload) {
  ASSERT_NO_FATAL_FAILURE(phone_serves(200));
  const uint8_t *phone = b().address();
  ASSERT_EQ(top(0).mce_download_all(phone, BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, 1, 200), 0);
  ASSERT_TRUE(mnoted("state 5 0")) << notes(a());
  ASSERT_EQ(top(0).mce_interrupt(phone), 0);
  ASSERT_TRUE(mnoted("state 3 4")) << notes(a());
  EXPECT_EQ(count(a(), "mce state 3 5"), 0) << notes(a());
  ASSERT_NO_FATAL_FAILURE(disconnect(phone));
}

// Two phones, each a message server: the head unit, bonded with the first,
// asks for a download of all messages from each.
class MceHalTwoPhones : public MceHalOverBtvirt {
 protected:
  MceHalTwoPhones() : MceHalOverBtvirt(3) {}
  std::string of(size_t phone) { return "mce@" + at(phone).address_text() + " "; }
  // The head unit bonds with the second phone too. Each controller numbers
  // its links from 0x002A and the head unit's link to this phone is its
  // second (0x002B): a spare controller takes the phone's first handle so
  // that both ends number the link alike.
  void bond_second_phone() {
    ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
    ASSERT_EQ(spare_.page(at(2).address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
    ASSERT_NO_FATAL_FAILURE(bond(0, 2));
  }
  // Phone `phone`'s download of all its messages with detail, whole.
  void downloads_whole(size_t phone) {
    ASSERT_EQ(top(0).mce_download_all(at(phone).address(), BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, 1, 50), 0);
    ASSERT_TRUE(noted(a(), of(phone) + "state 3 5", 1, 60s)) << notes(a());
    ASSERT_NO_FATAL_FAILURE(expect_whole_download(mce_notes(of(phone)), notes(a())));
  }

  BtvirtPeer spare_;
};

// A download from the second phone once the first phone's is done and its
// connection closed: the one connection serves the second phone whole,
// with every report naming it.
TEST_F(MceHalTwoPhones, SecondPhoneDownloadsAfterTheFirst) {
  ASSERT_NO_FATAL_FAILURE(bond_second_phone());
  ASSERT_NO_FATAL_FAILURE(phone_serves(5, false, 1));
  ASSERT_NO_FATAL_FAILURE(phone_serves(5, false, 2));
  ASSERT_NO_FATAL_FAILURE(downloads_whole(1));
  ASSERT_NO_FATAL_FAILURE(disconnect(at(1).address()));
  ASSERT_NO_FATAL_FAILURE(downloads_whole(2));
  EXPECT_EQ(mce_notes(of(1)), std::vector<std::string>{}) << "a report of the second session named the first phone";
  ASSERT_NO_FATAL_FAILURE(disconnect(at(2).address()));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(tshark_fields(at(i).btsnoop_path(), "obex", {"frame.number"}, {"btrfcomm.dlci==10,obex"}).empty())
        << "OBEX in the log of " << at(i).address_text();
  }
}

// The second phone's request waits in the queue while the first one's
// runs; its start comes after the first one's discovery result, when the
// first phone's open has taken the one connection, so the module refuses
// it: that open failure is the second phone's alone (state 0, reason 1,
// for it), and the first phone's download goes on to its end.
TEST_F(MceHalTwoPhones, SecondPhoneRefusedWhileTheFirstDownloads) {
  ASSERT_NO_FATAL_FAILURE(phone_serves(5, false, 1));
  ASSERT_NO_FATAL_FAILURE(phone_serves(5, false, 2));
  const uint8_t *phone1 = at(1).address();
  ASSERT_EQ(top(0).mce_download_all(phone1, BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, 1, 50), 0);
  ASSERT_EQ(top(0).mce_download_all(at(2).address(), BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, 1, 50), 0);
  ASSERT_TRUE(mnoted("state 3 5")) << notes(a());
  ASSERT_TRUE(noted(a(), of(2) + "state 0 1", 1, 20s)) << notes(a());
  // The first phone's session whole; the refusal in it, after the
  // connecting report its discovery led to.
  ASSERT_NO_FATAL_FAILURE(expect_whole_download(mce_notes(of(1)), notes(a())));
  EXPECT_EQ(mce_notes(of(2)), (std::vector<std::string>{"state 0 1"})) << notes(a());
  const std::vector<std::string> all = mce_notes("mce@");
  const auto where = [&](const std::string &line) {
    return std::find(all.begin(), all.end(), line) - all.begin();
  };
  const std::string p1 = at(1).address_text() + " ", p2 = at(2).address_text() + " ";
  EXPECT_LT(where(p1 + "state 1 0"), where(p2 + "state 0 1")) << notes(a());
  // On the BTIF task: the first phone's start (in the disconnected state),
  // its discovery result, its open (in the connecting state), and only
  // then the second phone's start, also in the connecting state.
  const std::string disc = "btif_mce_upstreams_evt: BTA_MCE_MAS_DISCOVERY_COMP_EVT";
  const std::string start = "_handler event:BTIF_MCE_CONNECT_REQ_EVT";
  const std::vector<std::string> order = log_lines("btif_mce_");
  std::vector<std::string> seen;
  for (const std::string &l : order) {
    if (l.find(disc) != std::string::npos) seen.push_back("discovery");
    if (l.find(start) != std::string::npos)
      seen.push_back(l.find("connecting_handler") != std::string::npos ? "start in connecting" : "start");
  }
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"start", "discovery", "start in connecting", "start in connecting"}));

  ASSERT_NO_FATAL_FAILURE(disconnect(phone1));
  expect_obex_decoded();
}

}  // namespace
}  // namespace qxtest
