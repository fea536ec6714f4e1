// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The head unit brought up by the adapter manager on a stack in this
// process over btvirt (stack_host.h, left to the product), and a phone on a
// stack of its own driven through its top table: power on and off through
// the product's own adapter table with a recording application record, the
// callback thread recorded at the BTIF task's start, a second enable,
// Deinit while on and Init again; controller failures injected at the
// controller front (states 2, 3 and 4), the first keeping the HCI log under its
// ".error" name, each raising its code, and a new enable bringing the
// adapter up again; pairing from the head unit by PIN and from the phone by
// numeric comparison, answered by the application; a removed bond's key
// gone from the store; the phone's Disconnect reasons as the application's
// disconnect reasons; the head unit's own inquiry finding the phone; the
// local name as the phone reads it, and as reported after a power-on; an
// extra EIR UUID in the head unit's response to the phone's inquiry; a
// refused PIN reaching the controller at once as a negative reply; the
// phone's link-loss Disconnect starting the reconnection, a local-cause one
// stopping it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_record.h"
#include "btif_config.h"
#include "btif_product_config.h"
#include "btm_api.h"
#include "btm_inq_api.h"
#include "hcidefs.h"
#include "hcimsgs.h"
#include "l2c_link_api.h"
#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "h4_stream.h"
#include "log_capture.h"
#include "phone_link_calls.h"
#include "qx_cbk.h"
#include "placeholder_calls.h"
#include "plugin_ops_recorder.h"
#include "process_holdings.h"
#include "qx_placeholder.h"
#include "qxbt.h"
#include "qxm_am.h"
#include "qxm_dm.h"
#include "stack_host.h"
#include "stack_pair.h"
#include "top_table_calls.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using namespace qxtest;

namespace {

// The phone's calls besides its link to the head unit: a Disconnect of it with a
// reason of the test's choosing.
QXTEST_STACK_CALL(phone_disconnect) {
  BD_ADDR peer;
  memcpy(peer, args.data(), 6);
  const uint16_t handle = BTM_GetHCIConnHandle(peer, BT_TRANSPORT_BR_EDR);
  if (handle == 0xFFFF) return Bytes{0};
  btsnd_hcic_disconnect(handle, args[6]);
  return Bytes{1};
}

// The phone's remote-name request of a device: "ask_name" starts it,
// "told_name" answers the name once it came ("" until then).
std::mutex g_name_mu;
std::string g_told_name;
bool g_name_came = false;
void on_name(void *p) {
  const auto *r = static_cast<const tBTM_REMOTE_DEV_NAME *>(p);
  std::lock_guard<std::mutex> lock(g_name_mu);
  g_told_name = r->status == 0 ? reinterpret_cast<const char *>(r->remote_bd_name) : "<failed>";
  g_name_came = true;
}
QXTEST_STACK_CALL(ask_name) {
  {
    std::lock_guard<std::mutex> lock(g_name_mu);
    g_name_came = false;
    g_told_name.clear();
  }
  return Bytes{static_cast<uint8_t>(BTM_ReadRemoteDeviceName(args.data(), on_name, BT_TRANSPORT_BR_EDR))};
}
QXTEST_STACK_CALL(told_name) {
  std::lock_guard<std::mutex> lock(g_name_mu);
  return g_name_came ? Bytes(g_told_name.begin(), g_told_name.end()) : Bytes{};
}

// The phone's own inquiry: "phone_inquire" starts one of about 4 s with an
// empty inquiry database; "phone_saw" answers, once it has ended, 1 and the
// 240 EIR bytes when the device of the argument answered it, else 0.
std::mutex g_inq_mu;
bool g_inq_done = false;
std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> g_inq_seen;  // address, EIR
void on_inq_result(tBTM_INQ_RESULTS *r, uint8_t *eir) {
  std::lock_guard<std::mutex> lock(g_inq_mu);
  std::vector<uint8_t> e = eir != nullptr ? std::vector<uint8_t>(eir, eir + 240) : std::vector<uint8_t>{};
  g_inq_seen.emplace_back(std::vector<uint8_t>(r->remote_bd_addr, r->remote_bd_addr + 6), e);
}
void on_inq_done(void *) {
  std::lock_guard<std::mutex> lock(g_inq_mu);
  g_inq_done = true;
}
QXTEST_STACK_CALL(phone_inquire) {
  {
    std::lock_guard<std::mutex> lock(g_inq_mu);
    g_inq_done = false;
    g_inq_seen.clear();
  }
  BTM_ClearInqDb(nullptr);
  tBTM_INQ_PARMS p{};
  p.mode = BTM_GENERAL_INQUIRY;
  p.duration = 3;
  return Bytes{static_cast<uint8_t>(BTM_StartInquiry(&p, on_inq_result, on_inq_done))};
}
QXTEST_STACK_CALL(phone_saw) {
  std::lock_guard<std::mutex> lock(g_inq_mu);
  if (!g_inq_done) return Bytes{};
  const std::vector<uint8_t> who(args.begin(), args.begin() + 6);
  Bytes out{0};
  for (const auto &[addr, eir] : g_inq_seen) {
    if (addr != who) continue;
    out = Bytes{1};
    out.insert(out.end(), eir.begin(), eir.end());
  }
  return out;
}

// One stack for the cases (a process boots one stack), in this order.
class HeadUnit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    btvirt_ = new BtvirtServer;
    root_ = new TempDir;
    host_ = new StackHost;
    std::string error;
    ASSERT_TRUE(btvirt_->start(&error)) << error;
    StackHost::Options o;
    o.product_init = true;
    ASSERT_TRUE(host_->start(btvirt_->socket_path(), root_->path(), o, &error)) << error;
  }
  static void TearDownTestSuite() {
    host_->stop();
    for (const std::string &log : {host_->btsnoop_path(), host_->btsnoop_path() + ".error"})
      if (std::filesystem::exists(log)) {
        EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
      }
    delete host_;
    delete root_;
    delete btvirt_;
  }
  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    QX_CBK_Init(app_.record());
  }
  void TearDown() override {
    QXMAM_Deinit();
    QX_CBK_Init(nullptr);
  }
  // Power on as the application asks for it: the adapter reports on, the
  // application hears it, and the scan-mode report sets the user flag.
  void power_on() {
    const size_t ons = count_enable_states(0);
    ASSERT_EQ(QXMAM_Enable(), 0);
    ASSERT_TRUE(wait_enable_state(0, ons + 1)) << log_.dump();
    ASSERT_TRUE(wait_flag(QXMAM_GetLocalUserPower, 1));
  }
  size_t count_enable_states(int64_t state) {
    size_t n = 0;
    for (const AppEvent &e : app_.events_of("BtEnableState")) n += e.values[0] == state;
    return n;
  }
  bool wait_enable_state(int64_t state, size_t count, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count_enable_states(state) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The head unit on, and a phone on a stack of its own driven through its
  // top table; `head` gets the head unit's address.
  void start_with_phone(RemoteStack *phone, BD_ADDR head) {
    ASSERT_EQ(QXMAM_Init(), 0);
    power_on();
    ASSERT_TRUE(parse_addr(host_->local_addr(), head));
    StackHost::Options o;
    o.through_top_table = true;
    std::string error;
    ASSERT_TRUE(phone->spawn(btvirt_->socket_path(), o, &error)) << error;
  }
  void finish_phone(RemoteStack *phone) {
    std::string report;
    ASSERT_TRUE(phone->finish(&report)) << report;
    EXPECT_EQ(tshark_problems(phone->btsnoop_path()), std::vector<std::string>{});
    ASSERT_EQ(QXMAM_Deinit(), 0);
  }
  // A bond of the phone in the head unit's store (the reconnection checks
  // its key only); its address as the store and the recorder write it.
  static std::string store_key_of(const RemoteStack &phone) {
    const uint8_t *a = phone.address();
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    const char link_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_TRUE(btif_config_set("Remote", text, "LinkKey", link_key, 16, BTIF_CFG_TYPE_BIN));
    return text;
  }
  // The phone's Disconnect of its link to the head unit with `reason`
  // (linking first when there is no link), until the application has its
  // reason and the link is gone.
  void disconnect_from(RemoteStack &phone, const BD_ADDR head, uint8_t reason) {
    const Bytes to_head = addr_bytes(head);
    if (phone.call("phone_linked", to_head) != Bytes{1}) {
      ASSERT_EQ(phone.call("phone_link", to_head), Bytes{1});
      ASSERT_TRUE(phone.wait_for("phone_linked", to_head, Bytes{1}, 20s));
    }
    const size_t before = app_.events_of("DisconnectReason").size();
    Bytes args = to_head;
    args.push_back(reason);
    ASSERT_EQ(phone.call("phone_disconnect", args), Bytes{1});
    ASSERT_TRUE(app_.wait_for("DisconnectReason", before + 1, 20s));
    ASSERT_TRUE(phone.wait_for("phone_linked", to_head, Bytes{0}, 20s));
  }
  static size_t hfp_connects(const PluginOpsRecorder &ops, const std::string &peer) {
    size_t n = 0;
    for (const PluginCall &c : ops.calls("connect")) n += c.id == 0x1 && c.peer == peer;
    return n;
  }
  static bool reconnection_gone() {
    for (int i = 0; i < 300 && threads_named("auto_reconn") != 0; ++i) std::this_thread::sleep_for(10ms);
    return threads_named("auto_reconn") == 0;
  }
  static bool reconnection_alive() {
    for (int i = 0; i < 300 && threads_named("auto_reconn") != 1; ++i) std::this_thread::sleep_for(10ms);
    return threads_named("auto_reconn") == 1;
  }
  static bool wait_flag(int (*get)(int32_t *), int32_t want, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int32_t v = -1;
    while (get(&v) == 0 && v != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return v == want;
  }
  static int32_t flag(int (*get)(int32_t *)) {
    int32_t v = -1;
    get(&v);
    return v;
  }

  static BtvirtServer *btvirt_;
  static TempDir *root_;
  static StackHost *host_;
  AppRecord app_;
  LogCapture log_;
};
BtvirtServer *HeadUnit::btvirt_ = nullptr;
TempDir *HeadUnit::root_ = nullptr;
StackHost *HeadUnit::host_ = nullptr;

TEST_F(HeadUnit, PowerOnAndOffThroughTheProductsTable) {
  ASSERT_EQ(QXMAM_Init(), 0);
  power_on();
  EXPECT_EQ(flag(QXMAM_GetLocalDevicePower), 1);
  EXPECT_FALSE(log_.contains("callback QX_CBK_BtEnableState is not btif thread")) << log_.dump();
  EXPECT_TRUE(log_.contains("tivra_ADM QXM_CBK_AdapterStateChanged(")) << log_.dump();
  EXPECT_EQ(QXMAM_Enable(), 5);

  ASSERT_EQ(QXMAM_Disable(), 0);
  ASSERT_TRUE(wait_enable_state(1, 1));
  EXPECT_EQ(flag(QXMAM_GetLocalDevicePower), 0);
  EXPECT_EQ(flag(QXMAM_GetLocalUserPower), 0);
  EXPECT_EQ(QXMAM_Disable(), 5);

  // Deinit while on, and the whole way again in the same process.
  power_on();
  ASSERT_EQ(QXMAM_Deinit(), 0);
  EXPECT_EQ(flag(QXMAM_GetLocalDevicePower), 0);
  EXPECT_EQ(QXMAM_Enable(), 2);
  ASSERT_EQ(QXMAM_Init(), 0);
  power_on();
  EXPECT_FALSE(log_.contains("is not btif thread")) << log_.dump();
  ASSERT_EQ(QXMAM_Deinit(), 0);
}

// The HCI log stays open across a failure and the enable after it, so the
// first failure of a stack keeps what that stack logged; a later one finds
// nothing at the configured name.
TEST_F(HeadUnit, ControllerFailuresKeepTheHciLogRaiseTheirCodesAndTheAdapterComesBack) {
  ASSERT_EQ(QXMAM_Init(), 0);
  power_on();
  struct Row {
    int state;
    int64_t code;
    Bytes fault;
  };
  // State 4: the front answers nothing, and a command the head unit sends
  // (the local name) goes unanswered until the stack gives up on it.
  const Row rows[] = {{2, 257, h4::hardware_error(0x01)}, {3, 259, h4::junk(2100)}, {4, 258, {}}};
  const std::string kept = host_->btsnoop_path() + ".error";
  for (const Row &r : rows) {
    SCOPED_TRACE(r.state);
    app_.clear();
    if (r.fault.empty()) {
      host_->front().go_silent();
      const char name[] = "silent head unit";
      ASSERT_EQ(QXMAM_SetLocalDeviceName(static_cast<int32_t>(strlen(name)), name), 0);
    } else {
      host_->front().inject(r.fault);
    }
    auto diag = app_.wait_event("DiagMessage", {r.code}, r.fault.empty() ? 90s : 30s);
    ASSERT_TRUE(diag.has_value()) << log_.dump();
    EXPECT_EQ(count_enable_states(1), 1u);
    EXPECT_EQ(flag(QXMAM_GetLocalDevicePower), 0);
    EXPECT_EQ(flag(QXMAM_GetLocalUserPower), 0);
    EXPECT_TRUE(log_.contains("ADAPTER_STATE_UPDATED : OFF"));
    if (r.state == 2) {
      ASSERT_TRUE(std::filesystem::exists(kept));
      EXPECT_FALSE(std::filesystem::exists(host_->btsnoop_path()));
      EXPECT_GT(std::filesystem::file_size(kept), 16u) << "the log's records are in the kept file";
    }
    host_->front().resume();
    host_->front().power_cycle();
    power_on();
  }
  ASSERT_EQ(QXMAM_Deinit(), 0);
}

// The head unit pairs with the phone by PIN (no link is up, so btvirt's
// stacks pair by PIN), the application answering the request with the
// phone's name; removing the bond takes its keys out of the store.
TEST_F(HeadUnit, PairingFromTheHeadUnitByPinAndTheBondRemoved) {
  BD_ADDR head;
  RemoteStack phone;
  start_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  TopTable tp(phone);
  BD_ADDR peer;
  memcpy(peer, phone.address(), 6);
  const BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(QXMDM_PairRemoteDevice(nullptr), 7);
  EXPECT_EQ(QXMDM_PairRemoteDevice(&any), 7);
  ASSERT_EQ(QXMDM_PairRemoteDevice(&peer), 0);
  auto ask = app_.wait_event("PairingRequest", {}, 30s);
  ASSERT_TRUE(ask.has_value()) << log_.dump();
  EXPECT_EQ(ask->peer, phone.address_text());
  // An acceptance without a PIN, or with a length no PIN has, is refused and
  // leaves the request open for the proper answer.
  EXPECT_EQ(QXMDM_PinReply(&peer, 1, 4, nullptr), 7);
  EXPECT_EQ(QXMDM_PinReply(&peer, 1, 0x104, "2468"), 7);
  ASSERT_EQ(QXMDM_PinReply(&peer, 1, 4, "2468"), 0);
  auto phone_ask = tp.wait_event("pin_request_cb", head);
  ASSERT_TRUE(phone_ask.has_value()) << ::testing::PrintToString(tp.events());
  ASSERT_EQ(tp.pin_reply(head, true, 4, "2468"), 0);
  ASSERT_TRUE(app_.wait_event("PairStates", {2}, 60s).has_value()) << log_.dump();
  std::vector<int64_t> states;
  for (const AppEvent &e : app_.events_of("PairStates")) states.push_back(e.values[0]);
  EXPECT_EQ(states, (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(log_.contains("2468")) << "no PIN in any line";
  ASSERT_TRUE(stored_value(root_->path(), "Remote", addr_text(peer), "LinkKey").has_value());

  ASSERT_EQ(QXMDM_DeletePairedDevice(&peer), 0);
  ASSERT_TRUE(app_.wait_event("PairStates", {0}, 30s).has_value()) << log_.dump();
  EXPECT_EQ(QXBT_get_Device_config_exist(&peer, "LinkKey"), 0);
  for (int i = 0; i < 50 && stored_value(root_->path(), "Remote", addr_text(peer), "LinkKey").has_value(); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stored_value(root_->path(), "Remote", addr_text(peer), "LinkKey").has_value())
      << "the key is gone from bt_config.xml";
  finish_phone(&phone);
}

// The head unit's own bonding asks for the PIN before any link is up: a
// refusal then has no controller request to answer, and ends the bonding as
// failed (bond state none), with nothing sent and nothing reaching the
// phone; a new bonding with the same phone then runs to its end.
TEST_F(HeadUnit, ARefusedPinOfTheHeadUnitsOwnBondingEndsItAsFailed) {
  BD_ADDR head;
  RemoteStack phone;
  start_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  TopTable tp(phone);
  BD_ADDR peer;
  memcpy(peer, phone.address(), 6);
  ASSERT_EQ(QXMDM_PairRemoteDevice(&peer), 0);
  ASSERT_TRUE(app_.wait_event("PairingRequest", {}, 30s).has_value()) << log_.dump();
  host_->front().clear_records();
  ASSERT_EQ(QXMDM_PinReply(&peer, 0, 4, "2468"), 0);
  auto none = app_.wait_event("PairStates", {0}, 10s);
  ASSERT_TRUE(none.has_value()) << log_.dump();
  EXPECT_NE(none->values[1], 0) << "a failure";
  std::vector<int64_t> states;
  for (const AppEvent &e : app_.events_of("PairStates")) states.push_back(e.values[0]);
  EXPECT_EQ(states, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(QXBT_get_Device_config_exist(&peer, "LinkKey"), 0);
  std::this_thread::sleep_for(300ms);
  constexpr uint16_t kCreateConnection = 0x0405;
  for (uint16_t op : host_->front().host_opcodes()) EXPECT_NE(op, kCreateConnection) << "no page for a refused PIN";
  EXPECT_FALSE(tp.wait_event("pin_request_cb", head, {}, 1s).has_value());

  app_.clear();
  ASSERT_EQ(QXMDM_PairRemoteDevice(&peer), 0);
  ASSERT_TRUE(app_.wait_event("PairingRequest", {}, 30s).has_value()) << log_.dump();
  ASSERT_EQ(QXMDM_PinReply(&peer, 1, 4, "2468"), 0);
  ASSERT_TRUE(tp.wait_event("pin_request_cb", head).has_value()) << ::testing::PrintToString(tp.events());
  ASSERT_EQ(tp.pin_reply(head, true, 4, "2468"), 0);
  ASSERT_TRUE(app_.wait_event("PairStates", {2}, 60s).has_value()) << log_.dump();
  ASSERT_TRUE(stored_value(root_->path(), "Remote", addr_text(peer), "LinkKey").has_value());

  // The any address removes every bond (through the bonds-to-delete
  // property); the bond's end reaches the phonebook's command 73.
  const BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  PlaceholderCalls calls;
  app_.clear();
  ASSERT_EQ(QXMDM_DeletePairedDevice(&any), 0);
  auto gone = app_.wait_event("PairStates", {0}, 30s);
  ASSERT_TRUE(gone.has_value()) << log_.dump();
  EXPECT_EQ(gone->peer, phone.address_text());
  EXPECT_EQ(QXBT_get_Device_config_exist(&peer, "LinkKey"), 0);
  for (int i = 0; i < 50 && stored_value(root_->path(), "Remote", addr_text(peer), "LinkKey").has_value(); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stored_value(root_->path(), "Remote", addr_text(peer), "LinkKey").has_value());
  EXPECT_GE(calls.count("pbap_command", 73), 1u);
  finish_phone(&phone);
}

// A PIN the application refuses for the phone's pairing reaches the
// controller at once as a PIN Code Request Negative Reply, and the pairing
// ends without a bond.
TEST_F(HeadUnit, ARefusedPinReachesTheControllerAtOnceAsANegativeReply) {
  BD_ADDR head;
  RemoteStack phone;
  start_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  BD_ADDR peer;
  memcpy(peer, phone.address(), 6);
  TopTable tp(phone);
  ASSERT_EQ(tp.create_bond(head), 0);
  auto phone_ask = tp.wait_event("pin_request_cb", head);
  ASSERT_TRUE(phone_ask.has_value()) << ::testing::PrintToString(tp.events());
  ASSERT_EQ(tp.pin_reply(head, true, 4, "1357"), 0);
  ASSERT_TRUE(app_.wait_event("PairingRequest", {}, 30s).has_value()) << log_.dump();
  host_->front().clear_records();
  const auto refused = std::chrono::steady_clock::now();
  ASSERT_EQ(QXMDM_PinReply(&peer, 0, 4, "1357"), 0);
  constexpr uint16_t kPinNegativeReply = 0x040E;
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() - refused < 2s) {
    for (uint16_t op : host_->front().host_opcodes()) sent |= op == kPinNegativeReply;
    if (!sent) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sent);
  auto none = app_.wait_event("PairStates", {0}, 30s);
  ASSERT_TRUE(none.has_value()) << log_.dump();
  EXPECT_NE(none->values[1], 0) << "a reason";
  EXPECT_EQ(QXBT_get_Device_config_exist(&peer, "LinkKey"), 0);
  finish_phone(&phone);
}

// The phone pairs with the head unit by numeric comparison (btvirt's value
// is always 000000), the application answering the request; then the
// phone's own Disconnect reasons reach the application as the reasons it
// is given, over the link the phone opens again each time.
TEST_F(HeadUnit, PairingFromThePhoneAndTheReasonsOfItsDisconnects) {
  BD_ADDR head;
  RemoteStack phone;
  start_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  TopTable tp(phone);
  // Over a held link: Simple Pairing (without one btvirt's stacks pair by PIN).
  const Bytes to_head = addr_bytes(head);
  ASSERT_EQ(phone.call("phone_link", to_head), Bytes{1});
  ASSERT_TRUE(phone.wait_for("phone_linked", to_head, Bytes{1}, 20s));
  std::this_thread::sleep_for(1s);  // the link's feature exchange
  ASSERT_EQ(tp.create_bond(head), 0);
  auto ask = app_.wait_event("SspRequest", {}, 30s);
  ASSERT_TRUE(ask.has_value()) << ::testing::PrintToString(tp.events());
  EXPECT_EQ(ask->peer, phone.address_text());
  EXPECT_EQ(ask->values[1], 0) << "btvirt's comparison value";
  EXPECT_EQ(ask->values[2], 0) << "a confirmation, not a notification";
  EXPECT_GT(ask->values[0], 0) << "the phone's name";
  BD_ADDR peer;
  memcpy(peer, phone.address(), 6);
  ASSERT_EQ(QXBT_SspReply(&peer, 1), 0);
  auto phone_ask = tp.wait_event("ssp_request_cb", head);
  ASSERT_TRUE(phone_ask.has_value());
  ASSERT_EQ(tp.ssp_reply(head, phone_ask->values[1], true, static_cast<uint32_t>(phone_ask->values[2])), 0);
  ASSERT_TRUE(app_.wait_event("PairStates", {2}, 60s).has_value()) << log_.dump();
  std::vector<int64_t> states;
  for (const AppEvent &e : app_.events_of("PairStates")) states.push_back(e.values[0]);
  EXPECT_EQ(states, (std::vector<int64_t>{1, 2}));
  int stored = 0;
  EXPECT_EQ(QXBT_get_Device_config_int(&peer, "ProfileEnable", &stored), 1);
  EXPECT_EQ(stored, -1);

  struct Row {
    uint8_t sent;
    int64_t reason;
  };
  const Row rows[] = {{0x13, 19}, {0x08, 8}, {0x15, 21}, {0x16, 22}, {0x04, 4}};
  for (const Row &r : rows) {
    SCOPED_TRACE(static_cast<int>(r.sent));
    if (phone.call("phone_linked", to_head) != Bytes{1}) {
      ASSERT_EQ(phone.call("phone_link", to_head), Bytes{1});
      ASSERT_TRUE(phone.wait_for("phone_linked", to_head, Bytes{1}, 20s));
    }
    const size_t before = app_.events_of("DisconnectReason").size();
    Bytes args = to_head;
    args.push_back(r.sent);
    ASSERT_EQ(phone.call("phone_disconnect", args), Bytes{1});
    ASSERT_TRUE(app_.wait_for("DisconnectReason", before + 1, 20s));
    const AppEvent e = app_.events_of("DisconnectReason")[before];
    EXPECT_EQ(e.values[0], r.reason);
    EXPECT_EQ(e.peer, phone.address_text());
    ASSERT_TRUE(phone.wait_for("phone_linked", to_head, Bytes{0}, 20s));
  }
  // A link to the bonded phone asks for its name again.
  EXPECT_TRUE(log_.contains("): Update DevName\n"));
  finish_phone(&phone);
}

// The head unit's own inquiry finds each of two discoverable phones once,
// with its own name, class and signal strength, starts with state 0 and
// ends with 2 when its duration has passed.
TEST_F(HeadUnit, InquiryFindsTwoPhonesOnceEachWithTheirNamesAndEndsAfterItsDuration) {
  BD_ADDR head;
  RemoteStack phone;
  start_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  RemoteStack second;
  StackHost::Options o;
  o.through_top_table = true;
  std::string error;
  ASSERT_TRUE(second.spawn(btvirt_->socket_path(), o, &error)) << error;
  TopTable tp(phone), ts(second);
  ASSERT_EQ(tp.set_adapter_property(BT_PROPERTY_ADAPTER_SCAN_MODE, {2, 0, 0, 0}), 0);
  ASSERT_EQ(ts.set_adapter_property(BT_PROPERTY_ADAPTER_SCAN_MODE, {2, 0, 0, 0}), 0);
  const std::string names[] = {"Phone One", "Phone Two"};
  ASSERT_EQ(tp.set_adapter_property(BT_PROPERTY_BDNAME, std::vector<uint8_t>(names[0].begin(), names[0].end())), 0);
  ASSERT_EQ(ts.set_adapter_property(BT_PROPERTY_BDNAME, std::vector<uint8_t>(names[1].begin(), names[1].end())), 0);
  ASSERT_EQ(QXMAM_SetInquiryTimeout(6), 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(QXMAM_InquiryDevice(1), 0);
  EXPECT_EQ(QXMAM_InquiryDevice(1), 5) << "one runs";
  ASSERT_TRUE(app_.wait_event("InquiryStates", {2}, 30s).has_value()) << log_.dump();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);
  auto states = app_.events_of("InquiryStates");
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states.front().values[0], 0);
  EXPECT_EQ(states.back().values[0], 2);
  const std::string addrs[] = {phone.address_text(), second.address_text()};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(names[k]);
    size_t found = 0;
    for (const AppEvent &e : states) {
      if (e.values[0] != 1 || e.peer != addrs[k]) continue;
      ++found;
      ASSERT_TRUE(e.entry.has_value());
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(e.entry->name), e.entry->name_len), names[k]);
      EXPECT_NE(e.entry->class_of_device, 0u);
      EXPECT_GT(e.entry->rssi, 128u) << "256 plus a negative RSSI";
      EXPECT_LT(e.entry->rssi, 256u);
    }
    EXPECT_EQ(found, 1u);
  }
  ASSERT_EQ(QXMAM_SetInquiryTimeout(30), 0);
  std::string report;
  ASSERT_TRUE(second.finish(&report)) << report;
  EXPECT_EQ(tshark_problems(second.btsnoop_path()), std::vector<std::string>{});
  finish_phone(&phone);
}

// A name set while on is the one the phone's remote-name request reads; one
// set while off is stored and reported as the local name at the next power-on.
TEST_F(HeadUnit, TheNameSetWhileOnIsReadByThePhoneAndOneSetWhileOffComesAtPowerOn) {
  BD_ADDR head;
  RemoteStack phone;
  start_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  const std::string name = "Dashboard 7";
  const auto names_written = [&] {
    const std::vector<uint16_t> ops = host_->front().host_opcodes();
    return static_cast<int>(std::count(ops.begin(), ops.end(), HCI_CHANGE_LOCAL_NAME));
  };
  const int before = names_written();
  ASSERT_EQ(QXMAM_SetLocalDeviceName(static_cast<int32_t>(name.size()) + 20, name.c_str()), 0);
  ASSERT_TRUE(host_->front().wait_for_host_command(HCI_CHANGE_LOCAL_NAME, 5s, before + 1));
  const Bytes to_head = addr_bytes(head);
  ASSERT_EQ(phone.call("ask_name", to_head), Bytes{BTM_CMD_STARTED});
  std::optional<Bytes> told;
  for (int i = 0; i < 100; ++i) {
    told = phone.call("told_name");
    if (told.has_value() && !told->empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(std::string(told->begin(), told->end()), name);

  ASSERT_EQ(QXMAM_Disable(), 0);
  ASSERT_TRUE(wait_flag(QXMAM_GetLocalDevicePower, 0));
  ASSERT_EQ(QXMAM_SetLocalDeviceName(8, "Cabin 42"), 0);
  app_.clear();
  power_on();
  ASSERT_EQ(QXMAM_GetLocalDeviceInfo(), 0);
  bool reported = false;
  for (int i = 0; i < 100 && !reported; ++i) {
    for (const AppEvent &e : app_.events_of("LocalDeviceInfo"))
      reported |= std::string(reinterpret_cast<const char *>(e.info.name), e.info.name_len) == "Cabin 42";
    if (!reported) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reported) << log_.dump();
  finish_phone(&phone);
}

// An extra 128-bit UUID of 36 characters appears in the discoverable head
// unit's extended inquiry response as the phone receives it, and is gone
// after its removal. (btvirt answers inquiries for page-scan-only devices
// too, so the scan modes themselves are shown at the manager's side.)
TEST_F(HeadUnit, TheHeadUnitsExtraEirUuidAsThePhoneReceivesIt) {
  BD_ADDR head;
  RemoteStack phone;
  start_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  const Bytes to_head = addr_bytes(head);
  auto inquire = [&]() -> Bytes {
    EXPECT_EQ(phone.call("phone_inquire"), Bytes{BTM_CMD_STARTED});
    std::optional<Bytes> saw;
    for (int i = 0; i < 150; ++i) {
      saw = phone.call("phone_saw", to_head);
      if (saw.has_value() && !saw->empty()) return *saw;
      std::this_thread::sleep_for(100ms);
    }
    return Bytes{};
  };
  // The UUID as the extended inquiry response carries it: least significant byte first.
  const std::string uuid = "00112233-4455-6677-8899-aabbccddeeff";
  const Bytes wire = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  auto carries = [&](const Bytes &saw) { return std::search(saw.begin(), saw.end(), wire.begin(), wire.end()) != saw.end(); };
  // Waits until the last extended inquiry response written to the head unit's
  // controller carries the UUID, or no longer does.
  auto eir_written = [&](bool with) {
    return host_->front().wait_for(
        [&](const std::vector<FrontRecord> &records) {
          for (auto r = records.rbegin(); r != records.rend(); ++r)
            if (r->direction == Direction::kFromHost && h4::command_opcode(r->bytes) == HCI_WRITE_EXT_INQ_RESPONSE)
              return carries(r->bytes) == with;
          return false;
        },
        5s);
  };

  ASSERT_EQ(QXMAM_EIR_UUID_ADD(uuid.c_str()), 0);
  EXPECT_EQ(QXMAM_EIR_UUID_ADD(uuid.substr(0, 35).c_str()), 7);
  EXPECT_EQ(QXMAM_EIR_UUID_ADD(nullptr), 7);
  ASSERT_EQ(QXMAM_SetScanMode(2), 0);
  ASSERT_TRUE(eir_written(true));
  Bytes saw = inquire();
  ASSERT_FALSE(saw.empty());
  ASSERT_EQ(saw[0], 1);
  EXPECT_TRUE(carries(saw));
  ASSERT_EQ(QXMAM_EIR_UUID_REMOVE(uuid.c_str()), 0);
  ASSERT_TRUE(eir_written(false));
  saw = inquire();
  ASSERT_FALSE(saw.empty());
  ASSERT_EQ(saw[0], 1);
  EXPECT_FALSE(carries(saw));
  ASSERT_EQ(QXMAM_SetScanMode(1), 0);
  finish_phone(&phone);
}

}  // namespace

// The phone's Disconnect with reason 0x08 reaches the head unit as a link
// loss: the reconnection of that phone starts, its first connect 5 s later
// (to the records' recording operations); the phone's 0x16 (local cause at
// the head unit) stops it; "Linkloss" 0 and a clean 0x13 start nothing.
TEST_F(HeadUnit, ThePhonesLinkLossStartsTheReconnectionAndALocalCauseStopsIt) {
  BD_ADDR head;
  RemoteStack phone;
  start_with_phone(&phone, head);
  if (HasFatalFailure()) return;
  PluginOpsRecorder ops;
  ASSERT_EQ(QXMDM_SetAutoReconnectionPeriod(1), 0);
  ASSERT_EQ(QXMDM_SetLinklossReconnection(480), 0);
  const std::string key_text = store_key_of(phone);
  auto disconnect = [&](uint8_t reason) { disconnect_from(phone, head, reason); };
  auto thread_gone = [] { return reconnection_gone(); };

  const auto lost = std::chrono::steady_clock::now();
  disconnect(0x08);
  if (HasFatalFailure()) return;
  EXPECT_EQ(app_.events_of("DisconnectReason").back().values[0], 8);
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect try 1 times\n", 15s)) << log_.dump();
  const auto calls = ops.calls("connect");
  ASSERT_FALSE(calls.empty());
  EXPECT_GE(std::chrono::duration<double>(calls.front().at - lost).count(), 4.9);
  EXPECT_EQ(calls.front().peer, key_text);
  EXPECT_TRUE(reconnection_alive());

  log_.clear();
  disconnect(0x16);
  if (HasFatalFailure()) return;
  EXPECT_EQ(app_.events_of("DisconnectReason").back().values[0], 22);
  EXPECT_TRUE(log_.wait_for("): Stop Auto Reconnect\n", 5s)) << log_.dump();
  EXPECT_TRUE(thread_gone());

  ASSERT_EQ(QXMDM_SetLinklossReconnection(0), 0);
  const size_t made = hfp_connects(ops, key_text);
  for (uint8_t reason : {uint8_t{0x08}, uint8_t{0x13}}) {
    log_.clear();
    disconnect(reason);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(log_.contains("Start Auto Reconnect")) << static_cast<int>(reason);
  }
  EXPECT_EQ(hfp_connects(ops, key_text), made);
  EXPECT_EQ(threads_named("auto_reconn"), 0u);
  ASSERT_EQ(QXMDM_SetLinklossReconnection(480), 0);
  btif_config_remove("Remote", key_text.c_str(), "LinkKey");
  finish_phone(&phone);
}

// Two phones: while the first phone's link-loss reconnection runs, the
// second phone's bond removal and its local-cause Disconnect stop nothing of
// it; the second phone's link loss then replaces it, with attempts to the
// second phone only.
TEST_F(HeadUnit, ASecondPhonesLinkLossReplacesTheFirstPhonesReconnection) {
  BD_ADDR head;
  RemoteStack first, second;
  start_with_phone(&first, head);
  if (HasFatalFailure()) return;
  StackHost::Options o;
  o.through_top_table = true;
  std::string error;
  ASSERT_TRUE(second.spawn(btvirt_->socket_path(), o, &error)) << error;
  PluginOpsRecorder ops;
  ASSERT_EQ(QXMDM_SetAutoReconnectionPeriod(1), 0);
  ASSERT_EQ(QXMDM_SetLinklossReconnection(480), 0);
  const std::string a = store_key_of(first), b = store_key_of(second);
  disconnect_from(second, head, 0x13);  // the second phone's link, ended cleanly
  if (HasFatalFailure()) return;
  log_.clear();
  disconnect_from(first, head, 0x08);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(reconnection_alive()) << log_.dump();

  BD_ADDR second_addr;
  memcpy(second_addr, second.address(), 6);
  QXMDM_DeletePairedDevice(&second_addr);
  ASSERT_TRUE(log_.wait_for("): BT_BOND_STATE_NONE\n", 10s)) << "the stack reports the bond removed";
  store_key_of(second);                // its key back, for its own reconnection below
  disconnect_from(second, head, 0x16);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(log_.contains("): Stop Auto Reconnect\n")) << log_.dump();
  EXPECT_TRUE(reconnection_alive());

  log_.clear();
  disconnect_from(second, head, 0x08);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(log_.contains("): Stop Auto Reconnect\n")) << "every start stops the old";
  const size_t to_first = hfp_connects(ops, a);
  ASSERT_TRUE(log_.wait_for("): Auto Reconnect try 2 times\n", 15s)) << log_.dump();
  EXPECT_EQ(hfp_connects(ops, a), to_first) << "nothing more to the first phone";
  EXPECT_GE(hfp_connects(ops, b), 2u);
  EXPECT_TRUE(reconnection_alive());
  ASSERT_EQ(QXMDM_SetLinklossReconnection(0), 0);
  EXPECT_TRUE(reconnection_gone());
  ASSERT_EQ(QXMDM_SetLinklossReconnection(480), 0);
  btif_config_remove("Remote", a.c_str(), "LinkKey");
  btif_config_remove("Remote", b.c_str(), "LinkKey");
  std::string report;
  ASSERT_TRUE(second.finish(&report)) << report;
  EXPECT_EQ(tshark_problems(second.btsnoop_path()), std::vector<std::string>{});
  finish_phone(&first);
}
