// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The head unit's test application, built against the installed tree, in a
// process and root of its own on a controller front over btvirt held by this
// test, against a phone on a stack of its own driven through its top table:
// the version and the stored reads before initialisation, the name and the
// address set while off, power on with its state on the stack's callback
// thread, the local device record, the scan modes, the inquiry finding the
// phone, power off and deinitialisation; the phone's services and signal
// reports after a bond; the paired-list limit in both orders; both HCI logs
// tshark-clean.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "bt_adapter.h"
#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "h4_stream.h"
#include "head_unit_app.h"
#include "l2cap_test_user.h"
#include "phone_link_calls.h"
#include "sdp_test_records.h"
#include "stack_pair.h"
#include "temp_dir.h"
#include "top_table_calls.h"

using namespace std::chrono_literals;
using namespace qxtest;

// The phone's services: a hands-free audio gateway and a phonebook server
// record, which the head unit's search after a bond finds and stores.
QXTEST_STACK_CALL(phone_services) {
  return Bytes{qxtest::add_rfcomm_record(0x111F, 3) && qxtest::add_rfcomm_record(0x112F, 4)};
}
// The phone holds a channel open to the head unit's service-discovery
// server without asking anything, so that the head unit keeps the link
// until the server's inactivity time (20 s) ends it; the channel's id, 0
// when refused.
QXTEST_STACK_CALL(phone_hold_link) {
  L2capTestUser::Psm sdp;
  sdp.psm = 0x0001;
  sdp.mtu = 672;
  L2capTestUser &user = L2capTestUser::instance();
  const uint16_t lcid = user.add(sdp) == sdp.psm ? user.connect(sdp.psm, args.data()) : 0;
  return Bytes{static_cast<uint8_t>(lcid), static_cast<uint8_t>(lcid >> 8)};
}

namespace {

std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class HeadUnitApplication : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_ = new TempDir;
    // Built as an application is: installed tree, C11, warnings as errors.
    const std::string command = std::string("bash " QXBT_SOURCE_DIR "/tests/install/head_unit_app_build.sh " QXBT_BUILD_DIR
                                            " ") +
                                build_->path() + " " QXBT_LIBDIR " " QXBT_CC " " QXBT_CC_FLAGS " >" +
                                build_->file("build.log") + " 2>&1";
    built_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete build_;
    build_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(built_) << "the application did not build; see " << build_->file("build.log");
    std::string error;
    ASSERT_TRUE(btvirt_.start(&error)) << error;
    ASSERT_TRUE(app_.start(build_->file("head_unit_app"), build_->file("prefix/" QXBT_LIBDIR), btvirt_.socket_path(),
                           &error))
        << error;
  }
  void TearDown() override {
    app_.call("deinit");
    EXPECT_EQ(app_.stop(), 0) << app_.dump();
    for (const std::string &log : {app_.btsnoop_path(), app_.btsnoop_path() + ".error"})
      if (std::filesystem::exists(log)) {
        EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
      }
  }
  // The phone on a stack of its own, connectable and discoverable, named.
  void start_phone(RemoteStack *phone, const std::string &name) {
    StackHost::Options o;
    o.through_top_table = true;
    std::string error;
    ASSERT_TRUE(phone->spawn(btvirt_.socket_path(), o, &error)) << error;
    TopTable tp(*phone);
    ASSERT_EQ(tp.set_adapter_property(BT_PROPERTY_BDNAME, std::vector<uint8_t>(name.begin(), name.end())), 0);
    ASSERT_EQ(tp.set_adapter_property(BT_PROPERTY_ADAPTER_SCAN_MODE, {2, 0, 0, 0}), 0);
  }
  // The application initialised and on, its controller's address in
  // `head`, and the phone started.
  void on_with_phone(RemoteStack *phone, uint8_t head[6]) {
    ASSERT_EQ(app_.status("init"), 0);
    ASSERT_EQ(app_.status("enable"), 0);
    ASSERT_TRUE(app_.wait_line("cb BtEnableState stack 0", 30s).has_value()) << app_.dump();
    const std::string own = app_.call("getaddr");
    unsigned v[6];
    ASSERT_EQ(sscanf(own.c_str(), "0 %x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6) << own;
    for (int i = 0; i < 6; ++i) head[i] = static_cast<uint8_t>(v[i]);
    ASSERT_EQ(app_.status("scan 2"), 0);
    start_phone(phone, "Pixel");
  }
  void finish_phone(RemoteStack *phone) {
    std::string report;
    EXPECT_TRUE(phone->finish(&report)) << report;
    EXPECT_EQ(tshark_problems(phone->btsnoop_path()), std::vector<std::string>{});
  }

  static TempDir *build_;
  static bool built_;
  BtvirtServer btvirt_;
  HeadUnitApp app_;
};
TempDir *HeadUnitApplication::build_ = nullptr;
bool HeadUnitApplication::built_ = false;

TEST_F(HeadUnitApplication, PowerNamesScanModesAndInquiryThroughTheInterface) {
  // Before initialisation: the version, and the stored reads answer from
  // the store; what needs the stack is not ready.
  EXPECT_EQ(app_.call("version"), "0 8 0.3.3.30");
  EXPECT_EQ(app_.status("getaddr"), 1) << "no address configured yet";
  EXPECT_EQ(app_.call("getinqtime").substr(0, 2), "0 ");
  EXPECT_EQ(app_.call("pairednum").substr(0, 2), "0 ");
  EXPECT_EQ(app_.call("ispaired 00:11:22:33:44:55"), "0 0");
  EXPECT_EQ(app_.status("enable"), 2);
  EXPECT_EQ(app_.status("scan 1"), 2);

  ASSERT_EQ(app_.status("init"), 0) << app_.dump();
  ASSERT_EQ(app_.status("name CarKit"), 0);
  ASSERT_EQ(app_.status("setaddr 00:1b:dc:0f:31:a5"), 0);
  EXPECT_EQ(app_.call("getaddr"), "0 00:1b:dc:0f:31:a5");
  ASSERT_EQ(app_.status("enable"), 0);
  auto on = app_.wait_line("cb BtEnableState ", 30s);
  ASSERT_TRUE(on.has_value()) << app_.dump();
  EXPECT_EQ(*on, "cb BtEnableState stack 0") << "on the stack's callback thread, never the application's";
  EXPECT_EQ(app_.status("enable"), 5) << "already on";
  EXPECT_EQ(app_.status("setaddr 00:1b:dc:0f:31:a6"), 2) << "only while off";

  ASSERT_EQ(app_.status("local"), 0);
  auto local = app_.wait_line("cb LocalDeviceInfo ", 20s);
  ASSERT_TRUE(local.has_value()) << app_.dump();
  std::vector<std::string> w = words(*local);
  ASSERT_GE(w.size(), 6u) << *local;
  EXPECT_EQ(w[3], "00:1b:dc:0f:31:a5") << *local;
  EXPECT_EQ(w[5], "CarKit") << *local;

  // The scan modes the interface lets through, and one it refuses.
  for (const char *mode : {"0", "1", "2", "4"}) EXPECT_EQ(app_.status(std::string("scan ") + mode), 0) << mode;
  EXPECT_EQ(app_.status("scan 3"), 7);
  ASSERT_EQ(app_.status("scan 2"), 0);

  // The inquiry of a short length finds the phone with its name, class and
  // signal strength.
  RemoteStack phone;
  start_phone(&phone, "Pixel");
  if (HasFatalFailure()) return;
  ASSERT_EQ(app_.status("inqtime 4"), 0);
  EXPECT_EQ(app_.call("getinqtime"), "0 4");
  ASSERT_EQ(app_.status("inquiry 1"), 0);
  auto started = app_.wait_line("cb InquiryStates stack 0", 20s);
  ASSERT_TRUE(started.has_value()) << app_.dump();
  auto ended = app_.wait_line("cb InquiryStates stack 2", 40s);
  ASSERT_TRUE(ended.has_value()) << app_.dump();
  bool found = false;
  for (const std::string &line : app_.lines()) {
    std::vector<std::string> f = words(line.substr(line[0] == '#' ? 1 : 0));
    if (f.size() < 8 || f[1] != "InquiryStates" || f[3] != "1" || f[4] != phone.address_text()) continue;
    found = true;
    EXPECT_EQ(f[2], "stack");
    EXPECT_NE(f[5], "000000") << "a class of device: " << line;
    EXPECT_LT(std::atoi(f[6].c_str()), 0) << "a signal strength: " << line;
    EXPECT_EQ(f[7], "Pixel") << line;
  }
  EXPECT_TRUE(found) << app_.dump();

  const std::string stored_addr = app_.call("getaddr");
  ASSERT_EQ(app_.status("disable"), 0);
  auto off = app_.wait_line("cb BtEnableState ", 30s);
  ASSERT_TRUE(off.has_value()) << app_.dump();
  EXPECT_EQ(*off, "cb BtEnableState stack 1");
  EXPECT_EQ(app_.status("disable"), 5);
  ASSERT_EQ(app_.status("deinit"), 0);
  // After deinitialisation: not ready again; the stored reads still answer.
  EXPECT_EQ(app_.status("enable"), 2);
  EXPECT_EQ(app_.call("getaddr"), stored_addr);
  finish_phone(&phone);
}

}  // namespace

namespace {

Bytes addr_of(const uint8_t *a) { return Bytes(a, a + 6); }

// Polls `done` for up to `limit`.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// The lines of one slot received so far, without the "cb <slot> " part.
std::vector<std::string> slot_lines(const HeadUnitApp &app, const std::string &slot) {
  std::vector<std::string> out;
  for (std::string line : app.lines()) {
    if (!line.empty() && line[0] == '#') line.erase(0, 1);
    const std::string prefix = "cb " + slot + " ";
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

TEST_F(HeadUnitApplication, PairingSettingsAndTheBondRemovedThroughTheInterface) {
  uint8_t head[6];
  RemoteStack phone;
  on_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  TopTable tp(phone);
  const std::string peer = phone.address_text();
  ASSERT_EQ(phone.call("phone_services"), Bytes{1});
  EXPECT_EQ(app_.call("getsupport " + peer), "2 0x00000000") << "no services known before the bond";

  // The head unit pairs by PIN (no link is up, so btvirt's stacks use PINs).
  ASSERT_EQ(app_.status("pair " + peer), 0);
  auto ask = app_.wait_line("cb PairingRequest stack " + peer, 30s);
  ASSERT_TRUE(ask.has_value()) << app_.dump();
  EXPECT_EQ(app_.status("pinreply " + peer + " 2 2468"), 7) << "no such action";
  ASSERT_EQ(app_.status("pinreply " + peer + " 1 2468"), 0);
  auto phone_ask = tp.wait_event("pin_request_cb", head);
  ASSERT_TRUE(phone_ask.has_value()) << ::testing::PrintToString(tp.events());
  ASSERT_EQ(tp.pin_reply(head, true, 4, "2468"), 0);
  auto bonded = app_.wait_line("cb PairStates stack 2", 60s);
  ASSERT_TRUE(bonded.has_value()) << app_.dump();
  std::vector<std::string> states;
  for (const std::string &l : slot_lines(app_, "PairStates")) states.push_back(words(l)[1]);
  EXPECT_EQ(states, (std::vector<std::string>{"1", "2"})) << app_.dump();
  EXPECT_EQ(words(*bonded).back(), peer);
  EXPECT_EQ(app_.call("ispaired " + peer), "0 1");

  ASSERT_EQ(app_.status("paired"), 0);
  auto entry = app_.wait_line("cb PairedDeviceEntry stack 0 ", 20s);
  ASSERT_TRUE(entry.has_value()) << app_.dump();
  EXPECT_EQ(*entry, "cb PairedDeviceEntry stack 0 " + peer + " Pixel");

  // The device's profile mask, stored; and what its services offer: the
  // gateway's and the phonebook's records found by the search after the
  // bond, no music source.
  EXPECT_EQ(app_.call("getprofile " + peer), "0 0xffffffff");
  ASSERT_EQ(app_.status("setprofile " + peer + " 0x3"), 0);
  EXPECT_EQ(app_.call("getprofile " + peer), "0 0x00000003");
  EXPECT_EQ(app_.call("getsupport " + peer), "0 0x00000009") << app_.dump();

  // Signal reports: a period of 4 s is refused; with 5 s the phone's signal
  // over its link comes as state 3 with its stored name, period after
  // period, until stopped.
  EXPECT_EQ(app_.status("rssi 1 4"), 7);
  if (!phone.wait_for("phone_linked", addr_of(head), Bytes{1}, 1s)) {
    ASSERT_EQ(phone.call("phone_link", addr_of(head)), Bytes{1});
    ASSERT_TRUE(phone.wait_for("phone_linked", addr_of(head), Bytes{1}, 20s));
  }
  const std::optional<Bytes> held = phone.call("phone_hold_link", addr_of(head));
  ASSERT_TRUE(held && held->size() == 2 && (*held != Bytes{0, 0}));
  std::this_thread::sleep_for(500ms);  // the channel's configuration
  auto reports = [&] {
    std::vector<std::vector<std::string>> out;
    for (const std::string &l : slot_lines(app_, "InquiryStates"))
      if (words(l).size() > 1 && words(l)[1] == "3") out.push_back(words(l));
    return out;
  };
  ASSERT_EQ(app_.status("rssi 1 5"), 0);
  ASSERT_TRUE(eventually([&] { return reports().size() >= 2; }, 20s)) << app_.dump();
  for (const std::vector<std::string> &r : reports()) {
    ASSERT_EQ(r.size(), 6u) << ::testing::PrintToString(r);
    EXPECT_EQ(r[0], "stack");
    EXPECT_EQ(r[2], peer);
    EXPECT_EQ(r[5], "Pixel") << "the stored name";
  }
  ASSERT_EQ(app_.status("rssi 0 5"), 0);
  std::this_thread::sleep_for(1s);  // a reading already asked for
  const size_t stopped = reports().size();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(reports().size(), stopped) << "no reports once stopped";

  // Settings outlive a deinitialisation in the same process.
  ASSERT_EQ(app_.call("settings 3 2 20 1"), "0 0 0 0");
  ASSERT_EQ(app_.status("disable"), 0);
  ASSERT_TRUE(app_.wait_line("cb BtEnableState stack 1", 30s).has_value()) << app_.dump();
  ASSERT_EQ(app_.status("deinit"), 0);
  EXPECT_EQ(app_.call("ispaired " + peer), "0 1") << "from the store";
  ASSERT_EQ(app_.status("init"), 0);
  EXPECT_EQ(app_.call("getsettings"), "0 3 0 2 0 20");
  EXPECT_EQ(app_.call("getprofile " + peer), "0 0x00000003");
  ASSERT_EQ(app_.status("enable"), 0);
  ASSERT_TRUE(app_.wait_line("cb BtEnableState stack 0", 30s).has_value()) << app_.dump();

  // The bond removed: no longer paired; the any address removes every bond.
  ASSERT_EQ(app_.status("delete " + peer), 0);
  EXPECT_TRUE(eventually([&] { return app_.call("ispaired " + peer) == "0 0"; })) << app_.dump();
  EXPECT_EQ(app_.status("delete ff:ff:ff:ff:ff:ff"), 0);
  ASSERT_EQ(app_.status("disable"), 0);
  ASSERT_TRUE(app_.wait_line("cb BtEnableState stack 1", 30s).has_value()) << app_.dump();
  finish_phone(&phone);
}

}  // namespace

namespace {

// A Hardware Error from the controller reaches the application as its
// diagnostic and the adapter's off state; the HCI log is kept under its
// ".error" name, and once the controller is back a new enable brings the
// adapter up again.
TEST_F(HeadUnitApplication, HardwareErrorReachesTheApplicationAndTheAdapterComesBack) {
  ASSERT_EQ(app_.status("init"), 0);
  ASSERT_EQ(app_.status("enable"), 0);
  ASSERT_TRUE(app_.wait_line("cb BtEnableState stack 0", 30s).has_value()) << app_.dump();
  app_.front().inject(h4::hardware_error(0x01));
  auto diag = app_.wait_line("cb DiagMessage stack 257 ", 30s);
  ASSERT_TRUE(diag.has_value()) << app_.dump();
  auto off = app_.wait_line("cb BtEnableState ", 30s);
  ASSERT_TRUE(off.has_value()) << app_.dump();
  EXPECT_EQ(*off, "cb BtEnableState stack 1");
  EXPECT_TRUE(std::filesystem::exists(app_.btsnoop_path() + ".error"));
  EXPECT_FALSE(std::filesystem::exists(app_.btsnoop_path()));

  app_.front().resume();
  app_.front().power_cycle();
  ASSERT_EQ(app_.status("enable"), 0);
  auto on = app_.wait_line("cb BtEnableState ", 30s);
  ASSERT_TRUE(on.has_value()) << app_.dump();
  EXPECT_EQ(*on, "cb BtEnableState stack 0");
  ASSERT_EQ(app_.status("disable"), 0);
  ASSERT_TRUE(app_.wait_line("cb BtEnableState stack 1", 30s).has_value()) << app_.dump();
}

}  // namespace

namespace {

// The phone starts the pairing over a link it holds (so btvirt's stacks use
// Simple Pairing), answered through the interface; then a pairing the phone
// refuses ends failed and leaves no bond.
TEST_F(HeadUnitApplication, PairingThePhoneStartsAndOneItRefuses) {
  uint8_t head[6];
  RemoteStack phone;
  on_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  TopTable tp(phone);
  const std::string peer = phone.address_text();

  ASSERT_EQ(phone.call("phone_link", addr_of(head)), Bytes{1});
  ASSERT_TRUE(phone.wait_for("phone_linked", addr_of(head), Bytes{1}, 20s));
  std::this_thread::sleep_for(1s);  // the link's feature exchange
  ASSERT_EQ(tp.create_bond(head), 0);
  auto ask = app_.wait_line("cb SspRequest stack " + peer, 30s);
  ASSERT_TRUE(ask.has_value()) << app_.dump();
  EXPECT_EQ(app_.status("sspreply " + peer + " 2"), 7) << "no such action";
  ASSERT_EQ(app_.status("sspreply " + peer + " 1"), 0);
  auto phone_ask = tp.wait_event("ssp_request_cb", head);
  ASSERT_TRUE(phone_ask.has_value());
  ASSERT_EQ(tp.ssp_reply(head, phone_ask->values[1], true, static_cast<uint32_t>(phone_ask->values[2])), 0);
  ASSERT_TRUE(app_.wait_line("cb PairStates stack 2", 60s).has_value()) << app_.dump();
  EXPECT_EQ(app_.call("ispaired " + peer), "0 1");

  // The bond removed, then a PIN pairing the phone refuses.
  ASSERT_EQ(app_.status("delete " + peer), 0);
  ASSERT_TRUE(eventually([&] { return app_.call("ispaired " + peer) == "0 0"; })) << app_.dump();
  ASSERT_TRUE(app_.wait_line("cb PairStates stack 0", 20s).has_value()) << app_.dump();
  ASSERT_EQ(app_.status("pair " + peer), 0);
  auto pin_ask = app_.wait_line("cb PairingRequest stack " + peer, 30s);
  if (!pin_ask) {
    // Over the link still held the stacks pair by Simple Pairing again.
    ask = app_.wait_line("cb SspRequest stack " + peer, 5s);
    ASSERT_TRUE(ask.has_value()) << app_.dump();
    ASSERT_EQ(app_.status("sspreply " + peer + " 1"), 0);
    auto refuse = tp.wait_event("ssp_request_cb", head);
    ASSERT_TRUE(refuse.has_value());
    ASSERT_EQ(tp.ssp_reply(head, refuse->values[1], false, 0), 0);
  } else {
    ASSERT_EQ(app_.status("pinreply " + peer + " 1 2468"), 0);
    auto refuse = tp.wait_event("pin_request_cb", head);
    ASSERT_TRUE(refuse.has_value());
    ASSERT_EQ(tp.pin_reply(head, false, 0, ""), 0);
  }
  auto failed = app_.wait_line("cb PairStates stack 0", 60s);
  ASSERT_TRUE(failed.has_value()) << app_.dump();
  EXPECT_NE(words(*failed)[4], "0") << "a failure status: " << *failed;
  EXPECT_EQ(app_.call("ispaired " + peer), "0 0");
  finish_phone(&phone);
}

}  // namespace

namespace {

// The paired-list limit end to end: three phones bonded in turn with a limit
// of two. The bonded list the stack reports while the third bond is being
// made holds the new phone, which the limit never removes.
//   In connection order none of the phones connects a profile, so the
//   order is that of the bonds: the first stays at the head, the new one
//   comes last and the entry before it, the second phone's, goes.
//   In the stack's order the list is the stack's reversed, the newest
//   first: the oldest bond, the first phone's, goes.
// The removed phone's key is gone from the store, the list reported after
// the removal holds the two kept, and the removed phone, which still keeps
// its key, is asked to pair again when it next connects and authenticates.
struct LimitRow {
  const char *name;
  int order;             // QXBT_SetPairedDeviceSoft
  int removed;           // the phone whose bond goes
  std::vector<int> kept;  // the list reported afterwards, in its order
};

class PairedListLimit : public HeadUnitApplication, public ::testing::WithParamInterface<LimitRow> {};

// The addresses of the last paired list the application received.
std::vector<std::string> last_paired_list(const HeadUnitApp &app) {
  std::vector<std::string> out;
  for (std::string line : app.lines()) {
    if (!line.empty() && line[0] == '#') line.erase(0, 1);
    if (line.rfind("cb PairedDeviceInfo ", 0) == 0) out.clear();
    if (line.rfind("cb PairedDeviceEntry ", 0) == 0) {
      std::vector<std::string> w = words(line);
      if (w.size() >= 5) out.push_back(w[4]);
    }
  }
  return out;
}

TEST_P(PairedListLimit, KeepsTheNewBondAndRemovesOneByTheOrder) {
  const LimitRow &row = GetParam();
  uint8_t head[6];
  RemoteStack phones[3];
  on_with_phone(&phones[0], head);
  if (HasFatalFailure()) return;
  for (int i = 1; i < 3; ++i) {
    start_phone(&phones[i], "Phone" + std::to_string(i));
    if (HasFatalFailure()) return;
  }
  const std::string store = app_.root().file("etc/zarn/bluetooth/bt_config.xml");
  auto pair_by_pin = [&](RemoteStack &phone) {
    TopTable tp(phone);
    const std::string peer = phone.address_text();
    ASSERT_EQ(app_.status("pair " + peer), 0);
    ASSERT_TRUE(app_.wait_line("cb PairingRequest stack " + peer, 30s).has_value()) << app_.dump();
    ASSERT_EQ(app_.status("pinreply " + peer + " 1 1357"), 0);
    ASSERT_TRUE(tp.wait_event("pin_request_cb", head).has_value());
    ASSERT_EQ(tp.pin_reply(head, true, 4, "1357"), 0);
    ASSERT_TRUE(eventually([&] {
      for (const std::string &l : slot_lines(app_, "PairStates"))
        if (l.find(" 2 0 " + peer) != std::string::npos) return true;
      return false;
    }, 60s)) << app_.dump();
    // The link goes before the next phone's: btvirt would hand the head unit
    // the second link's data on the first one's handle.
    ASSERT_TRUE(phone.wait_for("phone_linked", addr_of(head), Bytes{1}, 10s));
    std::this_thread::sleep_for(2s);  // the search of the phone's services
    phone.call("phone_unlink", addr_of(head));
    ASSERT_TRUE(phone.wait_for("phone_linked", addr_of(head), Bytes{0}, 20s));
  };
  auto text_of = [](const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  ASSERT_EQ(app_.status("setpairednum 2"), 0);
  ASSERT_EQ(app_.status("soft " + std::to_string(row.order)), 0);
  for (RemoteStack &p : phones) {
    pair_by_pin(p);
    if (HasFatalFailure()) return;
  }
  auto paired = [&](int i) { return app_.call("ispaired " + phones[i].address_text()) == "0 1"; };
  EXPECT_TRUE(eventually([&] { return !paired(row.removed); })) << app_.dump();
  std::vector<std::string> kept;
  for (int i : row.kept) {
    EXPECT_TRUE(paired(i)) << "phone " << i << " is kept";
    kept.push_back(phones[i].address_text());
  }
  EXPECT_TRUE(eventually([&] { return last_paired_list(app_) == kept; })) << app_.dump();
  const std::string text = text_of(store);
  EXPECT_EQ(text.find(phones[row.removed].address_text()), std::string::npos) << text;
  for (int i : row.kept) EXPECT_NE(text.find(phones[i].address_text()), std::string::npos) << text;

  // The removed phone comes back with the key it kept. Its authentication
  // makes the head unit's controller ask its host for the link key; btvirt
  // never asks the answering side, so the front asks as a controller would.
  // The head unit has no key for the removed phone and answers so, and the
  // controller's pairing that follows reaches the application as a pairing
  // request; a kept phone is given its key and asked nothing.
  constexpr uint16_t kLinkKeyReply = 0x040B, kLinkKeyNegativeReply = 0x040C;
  auto replies = [&](uint16_t opcode) {
    const std::vector<uint16_t> ops = app_.front().host_opcodes();
    return std::count(ops.begin(), ops.end(), opcode);
  };
  auto comes_back = [&](RemoteStack &phone, bool has_key) {
    const std::string peer = phone.address_text();
    ASSERT_EQ(phone.call("phone_link", addr_of(head)), Bytes{1});
    ASSERT_TRUE(phone.wait_for("phone_linked", addr_of(head), Bytes{1}, 20s));
    std::this_thread::sleep_for(1s);  // the link's feature exchange
    auto asks = [&] {
      size_t n = 0;
      for (const char *slot : {"SspRequest", "PairingRequest"})
        for (const std::string &l : slot_lines(app_, slot)) n += words(l).size() > 1 && words(l)[1] == peer;
      return n;
    };
    const size_t asked_before = asks();
    const auto keyed = replies(kLinkKeyReply), refused = replies(kLinkKeyNegativeReply);
    Bytes reversed(phone.address(), phone.address() + 6);
    std::reverse(reversed.begin(), reversed.end());
    app_.front().inject(h4::event(0x17, reversed));  // Link Key Request
    const uint16_t answer = has_key ? kLinkKeyReply : kLinkKeyNegativeReply;
    EXPECT_TRUE(eventually([&] { return replies(answer) > (has_key ? keyed : refused); }, 10s)) << peer;
    EXPECT_EQ(replies(has_key ? kLinkKeyNegativeReply : kLinkKeyReply), has_key ? refused : keyed) << peer;
    if (has_key) {
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(asks(), asked_before) << "a kept phone is not asked to pair: " << app_.dump();
    } else {
      EXPECT_TRUE(eventually([&] { return asks() > asked_before; }, 30s)) << app_.dump();
    }
    phone.call("phone_unlink", addr_of(head));
    phone.wait_for("phone_linked", addr_of(head), Bytes{0}, 20s);
  };
  comes_back(phones[row.removed], false);
  if (HasFatalFailure()) return;
  comes_back(phones[row.kept.front()], true);
  for (RemoteStack &p : phones) finish_phone(&p);
}

INSTANTIATE_TEST_SUITE_P(Orders, PairedListLimit,
                         ::testing::Values(LimitRow{"ConnectionOrder", 1, 1, {0, 2}},
                                           LimitRow{"StackOrder", 0, 0, {2, 1}}),
                         [](const ::testing::TestParamInfo<LimitRow> &info) { return std::string(info.param.name); });

}  // namespace
