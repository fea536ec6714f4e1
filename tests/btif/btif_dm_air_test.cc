// ctest: LABELS=tsan TIMEOUT=300
// The HAL's device management with the stack up on a scripted controller
// that plays the remote devices: links paged in and dropped with their
// reasons, inquiry results as the controller reports them, encryption,
// link quality and RSSI read over HCI, the remote version read at link up,
// each checked at the product's adapter table, and the security check of a
// channel the phone opens while its link is still being read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acl_world.h"
#include "bt_status.h"
#include "btif_dm.h"
#include "btif_storage.h"
#include "btm_link_api.h"
#include "hal_dm_cases.h"
#include "hal_dm_world.h"
#include "hal_recorder.h"
#include "l2c_api.h"
#include "scripted_controller.h"
#include "standin_calls.h"
#include "thread_timers.h"

namespace {

using namespace qxtest;
using namespace std::chrono_literals;
using haltest::acl;
using haltest::eir_of;
using haltest::hal_read;
using haltest::link_down_cases;
using haltest::LinkDownCase;
using haltest::store_remote;
using haltest::stored_name;
using haltest::u32_bytes;

const BD_ADDR kPhone = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
constexpr uint16_t kRfcommPsm = 0x0003;

// The version the played devices' controllers report (hal_dm_world.h):
// LMP version, LMP sub-version, manufacturer, as the store keeps them.
const std::vector<int> kPeerVersion = {6, 0x4106, 0x000F};

// An event as the controller sends it, from a builder that leaves out the
// H4 type.
Bytes as_h4(const Bytes &event) {
  Bytes packet = {h4::kEvent};
  packet.insert(packet.end(), event.begin(), event.end());
  return packet;
}

// One inquiry response as Inquiry Result with RSSI and Extended Inquiry
// Result carry it: bd_addr(6) scan_rep_mode(1) reserved(1) class(3)
// clock_offset(2) rssi(1)
Bytes inquiry_response(const uint8_t *addr, uint32_t cod, int8_t rssi) {
  Bytes p;
  HalDmWorld::put_addr(p, addr);
  p.push_back(0x01);
  p.push_back(0x00);
  p.push_back(static_cast<uint8_t>(cod));
  p.push_back(static_cast<uint8_t>(cod >> 8));
  p.push_back(static_cast<uint8_t>(cod >> 16));
  p.push_back(0x34);
  p.push_back(0x12);
  p.push_back(static_cast<uint8_t>(rssi));
  return p;
}

// event 0x22: num_responses(1) response(14)
Bytes inquiry_result_with_rssi(const uint8_t *addr, uint32_t cod, int8_t rssi) {
  Bytes p = {0x01};
  const Bytes r = inquiry_response(addr, cod, rssi);
  p.insert(p.end(), r.begin(), r.end());
  return h4::event(0x22, p);
}

// event 0x2F: num_responses(1) response(14) eir(240)
Bytes extended_inquiry_result(const uint8_t *addr, uint32_t cod, int8_t rssi, const std::vector<uint8_t> &eir) {
  Bytes p = {0x01};
  const Bytes r = inquiry_response(addr, cod, rssi);
  p.insert(p.end(), r.begin(), r.end());
  p.insert(p.end(), eir.begin(), eir.end());
  return h4::event(0x2F, p);
}

// event 0x01: status(1)
Bytes inquiry_complete() { return h4::event(0x01, {0x00}); }

// The controller plays the devices around the head unit (hal_dm_world.h);
// in addition it runs inquiries until the case completes them, cancels them
// at once, and answers the link readings a case scripts.
class HalDmAirTest : public HalDmWorld {
 protected:
  void SetUp() override {
    HalDmWorld::SetUp();
    if (HasFatalFailure()) return;
    sc_->answer_always(0x0401, {h4::command_status(0x0401, 0x00)});
    sc_->answer_always(0x0402, {h4::command_complete(0x0402, {0x00})});
    idle_ = pools_in_use();
  }
  void TearDown() override {
    if (sc_ != nullptr) {
      EXPECT_EQ(sc_->unexpected(), std::vector<std::string>{});
    }
    HalDmWorld::TearDown();
  }

  // A read's Command Complete: status(1) handle(2) value(1).
  static Bytes link_reading_complete(uint16_t opcode, uint8_t status, uint8_t value) {
    const uint16_t h = handle_of(kPhone);
    return h4::command_complete(opcode, {status, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), value});
  }

  // The phone pages the head unit; waits for the HAL's connected report,
  // the only report of it.
  void phone_link_up() {
    HalRecorder::clear();
    incoming_link(kPhone);
    ASSERT_EQ(HalRecorder::events(), std::vector<HalEvent>{acl(kPhone, BT_ACL_STATE_CONNECTED)});
    HalRecorder::clear();
  }
  // The link drops with `reason`; waits for the HAL's `reports` link
  // reports, the disconnection the last of them.
  void phone_link_down(uint8_t reason, size_t reports) {
    link_lost(kPhone, reason);
    ASSERT_TRUE(HalRecorder::wait_for_slot("acl_state_changed_cb", reports, kWaitMs));
    sync_btif();
  }

  // Waits until the stack has handled every event the controller sent so
  // far: the answer of an RSSI read comes in behind them.
  void sync_stack() {
    const size_t before = HalRecorder::events_of("signal_strength_rssi_cb").size();
    sc_->add(ScriptStep::command(0x1405).reply(link_reading_complete(0x1405, 0x00, 0xC0)));
    ASSERT_EQ(btif_dm_get_rssi(kPhone), 0);
    ASSERT_TRUE(HalRecorder::wait_for_slot("signal_strength_rssi_cb", before + 1, kWaitMs));
  }
  void expect_pools_back() { haltest::expect_pools_within(idle_); }
  static void sync_btif() { haltest::sync_btif_mailboxes(); }

  PoolUse idle_{};
};

// ---- Links ------------------------------------------------------------------

TEST_F(HalDmAirTest, DisconnectionReasonsReachTheProductAsTheirCauseThenDisconnected) {
  for (const LinkDownCase &c : link_down_cases()) {
    SCOPED_TRACE(c.name);
    phone_link_up();
    if (HasFatalFailure()) return;
    EXPECT_EQ(hal_read([] { return btif_dm_get_connection_state(kPhone); }), 1);
    phone_link_down(c.reason, c.states.size());
    std::vector<HalEvent> want;
    for (int s : c.states) want.push_back(acl(kPhone, s));
    EXPECT_EQ(HalRecorder::events(), want);
    EXPECT_EQ(hal_read([] { return btif_dm_get_connection_state(kPhone); }), 0);
  }
  expect_pools_back();
}

// The remote version as the store holds it: LMP version, LMP sub-version,
// manufacturer; empty when none is stored.
std::vector<int> stored_version(const BD_ADDR peer) {
  int info[3] = {};
  bt_prop_record_t prop{BT_PROPERTY_REMOTE_VERSION_INFO, sizeof(info), info};
  BD_ADDR addr;
  memcpy(addr, peer, BD_ADDR_LEN);
  if (btif_storage_get_remote_device_property(addr, &prop) != 0) return {};
  return {info[0], info[1], info[2]};
}

TEST_F(HalDmAirTest, TheRemoteVersionReadWhileTheLinkComesUpIsStored) {
  EXPECT_FALSE(hal_read([] { return check_sdp_bl(kPhone); }));
  phone_link_up();
  if (HasFatalFailure()) return;
  EXPECT_EQ(stored_version(kPhone), kPeerVersion);
  EXPECT_TRUE(hal_read([] { return check_sdp_bl(kPhone); }));
  phone_link_down(0x13, 2);
  // Back again, the phone's features are known: its link is up before its
  // version is read (held here until the HAL has the link), and the stored
  // version stays what it was.
  const uint16_t h = handle_of(kPhone);
  sc_->add(ScriptStep::command(0x041D).reply(h4::command_status(0x041D, 0x00))
               .reply_on_release(h4::event(0x0C, {0x00, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 0x06,
                                                  0x0F, 0x00, 0x06, 0x41})));
  phone_link_up();
  if (HasFatalFailure()) return;
  EXPECT_EQ(stored_version(kPhone), kPeerVersion);
  sc_->release();
  phone_link_down(0x13, 2);
}

TEST_F(HalDmAirTest, TheConnectionStateShowsTheEncryptionTheControllerReports) {
  EXPECT_EQ(hal_read([] { return btif_dm_get_connection_state(kPhone); }), 0) << "no link";
  phone_link_up();
  if (HasFatalFailure()) return;
  EXPECT_EQ(hal_read([] { return btif_dm_get_connection_state(kPhone); }), 1) << "connected, not encrypted";
  struct Case {
    const char *name;
    uint8_t status;
    uint8_t enabled;
    int state;
  };
  const Case cases[] = {
      {"EncryptionOn", 0x00, 0x01, 3},
      {"EncryptionOff", 0x00, 0x00, 1},
      {"AFailedChangeChangesNothing", 0x05, 0x01, 1},
      {"OnAgain", 0x00, 0x01, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sc_->send_now(as_h4(acltest::encryption_change(c.status, handle_of(kPhone), c.enabled)));
    sync_stack();
    EXPECT_EQ(hal_read([] { return btif_dm_get_connection_state(kPhone); }), c.state);
  }
  phone_link_down(0x13, 2);
  EXPECT_EQ(hal_read([] { return btif_dm_get_connection_state(kPhone); }), 0);
}

// The product asks for the connection state on its own threads at any
// moment, the bond's SDP skip check and link up read the peer's version on
// the BTIF task, while the stack task takes, changes and frees the link and
// device records: here a thread of its own reads all three without pause
// while the phone's link comes, is encrypted, loses encryption and goes, a
// few times. Under ThreadSanitizer a read of the records themselves is
// reported as a race; every answer is one the link had.
TEST_F(HalDmAirTest, TheHalReadersMayRunOnAnyThreadWhileTheStackChangesTheLink) {
  struct Reader {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::set<int> states;  // the reader's own until it is joined
    std::thread thread;
    ~Reader() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } reader;
  reader.thread = std::thread([&reader] {
    while (!reader.stop.load()) {
      reader.states.insert(btif_dm_get_connection_state(kPhone));
      check_sdp_bl(kPhone);
      uint8_t version = 0;
      uint16_t manufacturer = 0, subversion = 0;
      BTM_ReadRemoteVersion(kPhone, &version, &manufacturer, &subversion);
      reader.rounds.fetch_add(1);
    }
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    phone_link_up();
    if (HasFatalFailure()) return;
    for (uint8_t enabled : {1, 0, 1}) {
      sc_->send_now(as_h4(acltest::encryption_change(0x00, handle_of(kPhone), enabled)));
      sync_stack();
      if (HasFatalFailure()) return;
    }
    phone_link_down(0x13, 2);
    if (HasFatalFailure()) return;
  }
  const int rounds_before = reader.rounds.load();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (reader.rounds.load() == rounds_before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  reader.stop.store(true);
  reader.thread.join();
  EXPECT_GT(reader.rounds.load(), rounds_before) << "the reader kept reading";
  for (int state : reader.states) EXPECT_TRUE(state == 0 || state == 1 || state == 3) << state;
  EXPECT_EQ(hal_read([] { return btif_dm_get_connection_state(kPhone); }), 0);
  expect_pools_back();
}

// ---- A channel the phone opens ----------------------------------------------

// A phone that opens a channel as soon as its link is up, before the link
// manager has read its features and without authenticating first: the
// channel's check waits for the features. The phone's host features come
// first, in the name request the link started with; the check still goes on
// once the last feature page is read, authenticates and encrypts the link,
// and the channel is accepted.
TEST_F(HalDmAirTest, AChannelOpenedBeforeThePhonesFeaturesAreReadIsCheckedOnceTheyAre) {
  const uint16_t h = handle_of(kPhone);
  const auto lo = static_cast<uint8_t>(h), hi = static_cast<uint8_t>(h >> 8);
  // The name and the extended features page come when the case sends them.
  sc_->answer_always(0x0419, {h4::command_status(0x0419, 0x00)});
  sc_->answer_always(0x041C, {h4::command_status(0x041C, 0x00)});
  addr_event(0x04, kPhone, {0x0C, 0x02, 0x5A, 0x01});
  ASSERT_TRUE(wait_opcode(0x0419)) << commands_text();
  ASSERT_TRUE(wait_opcode(0x041C)) << commands_text();

  acl_->send_signalling(h, {l2cap::connection_request(acl_->next_id(), kRfcommPsm, 0x0040)});
  const auto info = acl_->wait_command(l2cap::kInformationRequest, std::chrono::milliseconds(kWaitMs));
  ASSERT_TRUE(info);
  acl_->send_signalling(h, {l2cap::information_response(info->cmd.id, info->cmd.u16(0), 0x0001)});
  auto rsp = acl_->wait_command(l2cap::kConnectionResponse, std::chrono::milliseconds(kWaitMs));
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CONN_PENDING);

  // The name request's host features (Simple Pairing) and the name:
  // bd_addr(6) features(8); status(1) bd_addr(6) name(248).
  Bytes host;
  put_addr(host, kPhone);
  host.push_back(0x01);
  host.resize(14, 0x00);
  hci_event(0x3D, host);
  Bytes name{0x00};
  put_addr(name, kPhone);
  name.resize(1 + 6 + 248, 0x00);
  memcpy(&name[7], "Phone", 5);
  hci_event(0x07, name);
  // The last feature page, with Simple Pairing: status(1) handle(2) page(1)
  // max(1) features(8).
  hci_event(0x23, {0x00, lo, hi, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});

  ASSERT_TRUE(wait_command("0411: " + wire_handle(kPhone))) << "the check did not go on\n" << commands_text();
  authentication_complete(kPhone, 0x00);
  while ((rsp = acl_->wait_command(l2cap::kConnectionResponse, std::chrono::milliseconds(kWaitMs))) &&
         rsp->cmd.u16(4) == L2CAP_CONN_PENDING) {
  }
  ASSERT_TRUE(rsp) << commands_text();
  EXPECT_EQ(rsp->cmd.u16(2), 0x0040);
  EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CONN_OK);
  EXPECT_EQ(count_command("0413: " + wire_handle(kPhone) + " 01"), 1u) << commands_text();
  phone_link_down(0x13, 2);
  expect_pools_back();
}

TEST_F(HalDmAirTest, LinkQualityAndRssiAreReadOverHciAndReachTheirCallbacks) {
  phone_link_up();
  if (HasFatalFailure()) return;
  BD_ADDR addr;
  memcpy(addr, kPhone, BD_ADDR_LEN);
  struct Case {
    const char *name;
    uint16_t opcode;
    uint8_t status;
    uint8_t value;
    std::vector<HalEvent> want;
  };
  const std::vector<uint8_t> phone = addr_vec(addr);
  // A failed read reports nothing and is over: the next read of its kind
  // goes out again. A read of the other kind follows each failure, so that
  // the failure's answer (ahead of its own) has been handled by then.
  const Case cases[] = {
      {"LinkQuality", 0x1403, 0x00, 200, {{"signal_strength_link_quality_cb", phone, {200}}}},
      {"Rssi", 0x1405, 0x00, static_cast<uint8_t>(-42), {{"signal_strength_rssi_cb", phone, {-42}}}},
      {"LinkQualityFailed", 0x1403, 0x02, 0, {}},
      {"RssiAfterTheOtherFailed", 0x1405, 0x00, static_cast<uint8_t>(-50), {{"signal_strength_rssi_cb", phone, {-50}}}},
      {"LinkQualityAfterItsFailure", 0x1403, 0x00, 180, {{"signal_strength_link_quality_cb", phone, {180}}}},
      {"RssiFailed", 0x1405, 0x0C, 0, {}},
      {"LinkQualityAfterTheOtherFailed", 0x1403, 0x00, 170, {{"signal_strength_link_quality_cb", phone, {170}}}},
      {"RssiAfterItsFailure", 0x1405, 0x00, static_cast<uint8_t>(-70), {{"signal_strength_rssi_cb", phone, {-70}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HalRecorder::clear();
    sc_->add(ScriptStep::command(c.opcode).reply(link_reading_complete(c.opcode, c.status, c.value)));
    ASSERT_EQ(c.opcode == 0x1403 ? btif_dm_get_link_quality(addr) : btif_dm_get_rssi(addr), 0);
    const auto cmd = acl_->wait_hci_command(c.opcode, 5s);
    ASSERT_TRUE(cmd.has_value()) << "the read went out";
    EXPECT_EQ(hex(*cmd), wire_handle(kPhone));
    ASSERT_TRUE(sc_->wait_done(5s));
    if (!c.want.empty()) {
      ASSERT_TRUE(HalRecorder::wait_for_slot(c.want[0].slot, 1, kWaitMs));
    }
    sync_btif();
    EXPECT_EQ(HalRecorder::events(), c.want);
  }
  phone_link_down(0x13, 2);
  expect_pools_back();
}

// ---- Discovery ----------------------------------------------------------------

// The calls of the product's table in the order they came, by slot.
std::vector<std::string> slots_called() {
  std::vector<std::string> out;
  for (const Call &c : calls())
    if (c.name == "device_found_cb" || c.name == "discovery_state_changed_cb" ||
        c.name == "remote_device_properties_cb")
      out.push_back(c.name + (c.name == "discovery_state_changed_cb" ? " " + std::to_string(c.arg) : ""));
  return out;
}

TEST_F(HalDmAirTest, InquiryResultsAreReportedWithTheNameTheyCarryOrTheStoreHas) {
  const BdAddr full = {0x00, 0x1B, 0xDC, 0x0A, 0x01, 0x01};
  const BdAddr shortened = {0x00, 0x1B, 0xDC, 0x0A, 0x01, 0x02};
  const BdAddr stored = {0x00, 0x1B, 0xDC, 0x0A, 0x01, 0x03};
  const BdAddr zero_class = {0x00, 0x1B, 0xDC, 0x0A, 0x01, 0x04};
  const BdAddr nameless = {0x00, 0x1B, 0xDC, 0x0A, 0x01, 0x05};
  char stored_text[] = "Stored Name";
  store_remote(stored.data(), BT_PROPERTY_BDNAME, stored_text, static_cast<int>(strlen(stored_text)));
  const std::string uuids("\x1e\x11\x0b\x11", 4);
  struct Case {
    const char *name;
    const BdAddr &addr;
    bool extended;
    std::vector<uint8_t> eir;
    uint32_t cod;
    int8_t rssi;
    std::string reported_name;  // "": not reported
  };
  const Case cases[] = {
      {"CompleteEirName", full, true, eir_of({{0x03, uuids}, {0x09, "Full Name"}, {0x08, "Short"}}), 0x5A020C, -60,
       "Full Name"},
      {"ShortenedEirName", shortened, true, eir_of({{0x08, "Short"}}), 0x240404, -61, "Short"},
      {"StoredName", stored, false, {}, 0x240404, -62, "Stored Name"},
      {"ClassZeroIsUnclassified", zero_class, true, eir_of({{0x09, "Zero"}}), 0, -63, "Zero"},
      {"NoNameAtAll", nameless, false, {}, 0x240404, -64, ""},
  };

  // The devices whose names the EIR did not carry are asked for them, in the
  // order they were found.
  for (const auto &[asked, name] : {std::pair{&stored, "Stored Name"}, std::pair{&nameless, "Named Later"}}) {
    const BdAddr a = *asked;
    sc_->add(ScriptStep::matching("name request of " + wire(a.data()),
                                  [a](const Bytes &cmd) {
                                    const Bytes p = h4::command_params(cmd);
                                    Bytes want;
                                    HalDmWorld::put_addr(want, a.data());
                                    return h4::command_opcode(cmd) == 0x0419 && p.size() >= 6 &&
                                           Bytes(p.begin(), p.begin() + 6) == want;
                                  })
                 .reply(h4::command_status(0x0419, 0x00))
                 .reply(as_h4(acltest::remote_name_complete(0x00, a.data(), name))));
  }

  ASSERT_EQ(btif_dm_start_discovery(), 0);
  ASSERT_TRUE(acl_->wait_hci_command(0x0401, 5s).has_value()) << "the inquiry went out";
  ASSERT_TRUE(HalRecorder::wait_for_slot("discovery_state_changed_cb", 1, kWaitMs));
  EXPECT_EQ(HalRecorder::events_of("discovery_state_changed_cb"),
            (std::vector<HalEvent>{{"discovery_state_changed_cb", {}, {BT_DISCOVERY_STARTED}}}))
      << "the inquiry's start, as the busy level shows it";
  for (const Case &c : cases)
    sc_->send_now(c.extended ? extended_inquiry_result(c.addr.data(), c.cod, c.rssi, c.eir)
                             : inquiry_result_with_rssi(c.addr.data(), c.cod, c.rssi));
  sc_->send_now(inquiry_complete());
  ASSERT_TRUE(HalRecorder::wait_for_slot("discovery_state_changed_cb", 2, kWaitMs));
  EXPECT_TRUE(sc_->wait_done(5s)) << "each name asked for";
  sync_btif();

  std::vector<HalPropertiesReport> found;
  for (const HalPropertiesReport &r : HalRecorder::reports())
    if (r.slot == "device_found_cb") found.push_back(r);
  size_t at = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reported_name.empty()) {
      for (const HalPropertiesReport &r : found) EXPECT_NE(r.props[0].value, addr_vec(c.addr.data()));
      continue;
    }
    ASSERT_LT(at, found.size());
    const HalPropertiesReport &r = found[at++];
    std::vector<int> types;
    for (const HalProperty &p : r.props) types.push_back(p.type);
    const std::vector<int> want_types = {BT_PROPERTY_BDADDR, BT_PROPERTY_BDNAME, BT_PROPERTY_CLASS_OF_DEVICE,
                                         BT_PROPERTY_TYPE_OF_DEVICE, BT_PROPERTY_REMOTE_RSSI};
    ASSERT_EQ(types, want_types);
    EXPECT_EQ(r.props[0].value, addr_vec(c.addr.data()));
    EXPECT_EQ(std::string(r.props[1].value.begin(), r.props[1].value.end()), c.reported_name);
    EXPECT_EQ(r.props[2].value, u32_bytes(c.cod == 0 ? 0x1F00 : c.cod));
    EXPECT_EQ(r.props[3].value, u32_bytes(1));
    EXPECT_EQ(r.props[4].value, std::vector<uint8_t>{static_cast<uint8_t>(c.rssi)});
  }
  EXPECT_EQ(at, found.size()) << "one report per named device";
  // The nameless device is heard of only through its name request.
  EXPECT_EQ(stored_name(nameless.data()), "Named Later");
  EXPECT_EQ(stored_name(full.data()), "(none)") << "found devices are not stored";
  const std::vector<std::string> order = slots_called();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "discovery_state_changed_cb 1");
  EXPECT_EQ(order.back(), "discovery_state_changed_cb 0") << ::testing::PrintToString(order);
  expect_pools_back();
}

TEST_F(HalDmAirTest, EveryDeviceFoundIsReportedBeforeTheDiscoveryStops) {
  // Named devices only: the discovery ends as soon as the inquiry does.
  ASSERT_EQ(btif_dm_start_discovery(), 0);
  ASSERT_TRUE(acl_->wait_hci_command(0x0401, 5s).has_value());
  ASSERT_TRUE(HalRecorder::wait_for_slot("discovery_state_changed_cb", 1, kWaitMs));
  constexpr int kDevices = 12;
  for (int i = 0; i < kDevices; ++i) {
    const BdAddr a = {0x00, 0x1B, 0xDC, 0x0A, 0x02, static_cast<uint8_t>(i)};
    sc_->send_now(extended_inquiry_result(a.data(), 0x5A020C, -50, eir_of({{0x09, "Device " + std::to_string(i)}})));
  }
  sc_->send_now(inquiry_complete());
  ASSERT_TRUE(HalRecorder::wait_for_slot("discovery_state_changed_cb", 2, kWaitMs));
  sync_btif();
  std::vector<std::string> want = {"discovery_state_changed_cb 1"};
  want.insert(want.end(), kDevices, "device_found_cb");
  want.push_back("discovery_state_changed_cb 0");
  EXPECT_EQ(slots_called(), want);
  expect_pools_back();
}

TEST_F(HalDmAirTest, ACancelledInquiryReportsTheDiscoveryStopped) {
  ASSERT_EQ(btif_dm_start_discovery(), 0);
  ASSERT_TRUE(acl_->wait_hci_command(0x0401, 5s).has_value());
  ASSERT_TRUE(HalRecorder::wait_for_slot("discovery_state_changed_cb", 1, kWaitMs));
  ASSERT_EQ(btif_dm_cancel_discovery(0), 0);
  ASSERT_TRUE(acl_->wait_hci_command(0x0402, 5s).has_value()) << "the cancel went out";
  // The busy level's cancelled flag and the search's cancel each say so.
  ASSERT_TRUE(HalRecorder::wait_for_slot("discovery_state_changed_cb", 3, kWaitMs));
  sync_btif();
  EXPECT_EQ(HalRecorder::events_of("discovery_state_changed_cb"),
            (std::vector<HalEvent>{{"discovery_state_changed_cb", {}, {BT_DISCOVERY_STARTED}},
                                   {"discovery_state_changed_cb", {}, {BT_DISCOVERY_STOPPED}},
                                   {"discovery_state_changed_cb", {}, {BT_DISCOVERY_STOPPED}}}));
  // A new discovery starts again.
  HalRecorder::clear();
  ASSERT_EQ(btif_dm_start_discovery(), 0);
  ASSERT_TRUE(acl_->wait_hci_command(0x0401, 5s).has_value());
  ASSERT_TRUE(HalRecorder::wait_for_slot("discovery_state_changed_cb", 1, kWaitMs));
  sc_->send_now(inquiry_complete());
  ASSERT_TRUE(HalRecorder::wait_for_slot("discovery_state_changed_cb", 2, kWaitMs));
  expect_pools_back();
}

}  // namespace
