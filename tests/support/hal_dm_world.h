// The HAL's device management on a scripted controller that plays the
// devices around the head unit: the stack brought up through the HAL as the
// product does (the recording adapter table), and a controller that answers
// every command a link and a pairing need: links come up and go down at
// once, the peers' features, versions and names are read, key and PIN
// replies are acknowledged. What a pairing itself says (PIN Code Request,
// IO Capability Request and Response, User Confirmation Request, Link Key
// Notification, Authentication Complete, ...) the test sends. What reached
// the controller is read back as "<opcode>: <parameters>", the parameters
// as the wire carries them (addresses least significant byte first).
//
//   class MyTest : public qxtest::HalDmWorld {};
//   TEST_F(MyTest, X) {
//     incoming_link(kPeer);
//     ssp_to_confirmation(kPeer, 1, 0x03, 123456);
//     ...
//     EXPECT_TRUE(wait_command("042c: " + wire(kPeer)));
//   }
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "boot_root.h"
#include "bta_api.h"
#include "bt_adapter.h"
#include "bt_status.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_dm.h"
#include "btif_storage.h"
#include "controller_front.h"
#include "controller_profile.h"
#include "gki_task_kit.h"
#include "hal_recorder.h"
#include "l2cap_peer.h"
#include "log_capture.h"
#include "qx_paths.h"
#include "scripted_controller.h"
#include "stack_clock.h"
#include "temp_dir.h"
#include "upio.h"

namespace qxtest {

// Boots a stack on `backend` under `root` through the HAL as the product does
// (the recording adapter table, the default name empty) and waits until it is
// on and its enable's messages are back in their pools; the records of the
// enable are then cleared. NULL (with a test failure) when it did not come up.
inline std::unique_ptr<ControllerFront> hal_stack_up(std::unique_ptr<ControllerBackend> backend, const TempDir &root,
                                                     const LogCapture &log) {
  std::string error;
  std::unique_ptr<ControllerFront> front = start_boot_root(std::move(backend), root, "BCM43241B0", &error);
  if (front == nullptr) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  standin_calls_clear();
  HalRecorder::clear();
  memset(btif_default_local_name, 0, sizeof(btif_default_local_name));
  if (!HalRecorder::start_stack() || !HalRecorder::wait_for_state(BT_STATE_ON, 1, 30000)) {
    ADD_FAILURE() << "the stack did not come up\n" << log.dump();
    return front;
  }
  hal_sync_btif();
  for (PoolUse before{}; before != pools_in_use();) {
    before = pools_in_use();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  HalRecorder::clear();
  standin_calls_clear();
  return front;
}

// Waits until the pools have held still for half a second (ten seconds at
// most): a loaded host can leave the enable's last commands unanswered for
// longer than the boot's own look, and a baseline taken then is too high.
inline PoolUse pools_at_rest() {
  PoolUse before = pools_in_use();
  for (int still = 0, looks = 0; still < 5 && looks < 100; ++looks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const PoolUse now = pools_in_use();
    still = now == before ? still + 1 : 0;
    before = now;
  }
  return before;
}

// The stack stopped, its controller gone and the process's store and root
// as a new case finds them.
inline void hal_stack_down(std::unique_ptr<ControllerFront> &front) {
  HalRecorder::stop_stack(30000);
  front.reset();
  btif_config_reset();
  upio_forget_rfkill();
  qx_set_root_prefix(nullptr);
}

// What the profile connect queue asked a test's profile: the UUID and
// whether the connection was skipped, in order.
class QueuedConnects {
 public:
  using Entry = std::pair<uint16_t, bool>;
  static int record(BD_ADDR, uint16_t uuid, bool skip) {
    std::lock_guard<std::mutex> lock(mu());
    log().emplace_back(uuid, skip);
    return 0;
  }
  static std::vector<Entry> all() {
    std::lock_guard<std::mutex> lock(mu());
    return log();
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mu());
    log().clear();
  }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<Entry> &log() {
    static std::vector<Entry> l;
    return l;
  }
};

// How the played devices answer; shared with the controller's thread.
struct HalDmPeers {
  std::mutex mu;
  // Statuses of the next Connection Completes after Create Connection (0 when
  // none is queued).
  std::deque<uint8_t> page_results;
  // The peers' features say Simple Pairing (host and controller); false: a
  // legacy device.
  bool simple_pairing = true;
  std::string name = "Phone";
  // Handles of the links up.
  std::set<uint16_t> links;
};

class HalDmWorld : public ::testing::Test {
 public:
  static constexpr uint32_t kWaitMs = 10000;

  // A peer's link handle: 0x0100 plus its last address byte.
  static uint16_t handle_of(const uint8_t *addr) { return static_cast<uint16_t>(0x0100 | addr[5]); }
  // The address as a command or an event carries it: "0c 0b 0a dc 1b 00".
  static std::string wire(const uint8_t *addr) {
    Bytes b;
    put_addr(b, addr);
    return hex(b);
  }
  static std::string wire_handle(const uint8_t *addr) {
    const uint16_t h = handle_of(addr);
    Bytes b{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
    return hex(b);
  }
  static void put_addr(Bytes &b, const uint8_t *addr) {
    for (int k = BD_ADDR_LEN - 1; k >= 0; --k) b.push_back(addr[k]);
  }
  static std::vector<uint8_t> addr_vec(const uint8_t *a) { return std::vector<uint8_t>(a, a + BD_ADDR_LEN); }

 protected:
  // The controller of a case: the bring-up and the played devices answered.
  std::unique_ptr<ScriptedController> playing_controller() {
    auto script = std::make_unique<ScriptedController>();
    sc_ = script.get();
    script->answer_bringup();
    answer_peers(*script, peers_);
    return script;
  }
  void SetUp() override {
    front_ = hal_stack_up(playing_controller(), root_, log_);
    ASSERT_FALSE(HasFailure());
    acl_ = std::make_unique<L2capPeer>(*sc_, BdAddr{0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C}, 1021);
    acl_->set_auto_complete(true);
    mark_ = sc_->received().size();
  }
  // The links still up are lost first: the disable then need not wait for
  // them.
  void TearDown() override {
    clock_.reset();
    std::set<uint16_t> links;
    {
      std::lock_guard<std::mutex> lock(peers_->mu);
      links = peers_->links;
    }
    for (uint16_t h : links) hci_event(0x05, {0x00, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 0x13});
    settle();
    acl_.reset();
    hal_stack_down(front_);
    memset(&pairing_cb, 0, sizeof(pairing_cb));
  }
  static void sync_btif() { hal_sync_btif(); }
  // A copy of the bond record, taken on the BTIF task that writes it.
  static btif_dm_pairing_cb_t bond_record() {
    static btif_dm_pairing_cb_t copy;
    static std::atomic<bool> taken;
    taken = false;
    btif_transfer_context(
        [](uint16_t, char *) {
          copy = pairing_cb;
          taken = true;
        },
        0, nullptr, 0, nullptr);
    EXPECT_TRUE(wait_until([] { return taken.load(); }));
    return copy;
  }

  // ---- The stack's time ----
  // From here on the stack's timers expire only as pass_ms moves its clock
  // (stack_clock.h); the case's end lets it run again.
  void freeze_clock() { clock_ = std::make_unique<StackClock>(); }
  void pass_ms(uint64_t ms, bool btif = true) {
    ASSERT_NE(clock_, nullptr) << "the clock runs by itself";
    clock_->pass_ms(ms, btif);
  }
  // Runs `fn` on the stack task through its mailbox, so also while the
  // clock is frozen; false when it did not run within 10 s.
  static bool stack_call(const std::function<void()> &fn) {
    struct Call {
      const std::function<void()> *fn;
      std::atomic<bool> done{false};
    } call{&fn};
    bta_dmexecutecallback(
        [](void *p) {
          auto *c = static_cast<Call *>(p);
          (*c->fn)();
          c->done.store(true);
        },
        &call);
    const bool in_time = wait_until([&] { return call.done.load(); });
    if (!in_time) wait_until([&] { return call.done.load(); }, 60000);  // the call holds `call`: wait it out
    return in_time;
  }

  // ---- How the played devices answer ----
  // The next pages end with these Connection Complete statuses.
  void queue_page_results(std::initializer_list<uint8_t> statuses) {
    std::lock_guard<std::mutex> lock(peers_->mu);
    peers_->page_results.insert(peers_->page_results.end(), statuses);
  }
  // The devices are legacy ones, without Simple Pairing.
  void play_legacy_devices() {
    std::lock_guard<std::mutex> lock(peers_->mu);
    peers_->simple_pairing = false;
  }

  // ---- The controller's events ----
  void hci_event(uint8_t code, const Bytes &params) { sc_->send_now(h4::event(code, params)); }
  // An event whose parameters begin with the address.
  void addr_event(uint8_t code, const uint8_t *addr, const Bytes &more = {}) {
    Bytes p;
    put_addr(p, addr);
    p.insert(p.end(), more.begin(), more.end());
    hci_event(code, p);
  }
  // The peer pages the head unit; the link is up once the HAL reported it.
  void incoming_link(const uint8_t *addr, uint32_t cod = 0x5A020C) {
    const size_t before = HalRecorder::events_of("acl_state_changed_cb").size();
    addr_event(0x04, addr, {static_cast<uint8_t>(cod), static_cast<uint8_t>(cod >> 8), static_cast<uint8_t>(cod >> 16),
                            0x01});
    ASSERT_TRUE(HalRecorder::wait_for_slot("acl_state_changed_cb", before + 1, kWaitMs)) << log_.dump();
    settle();
  }
  // event 0x05: status(1) handle(2) reason(1)
  void link_lost(const uint8_t *addr, uint8_t reason = 0x08) {
    const uint16_t h = handle_of(addr);
    {
      std::lock_guard<std::mutex> lock(peers_->mu);
      peers_->links.erase(h);
    }
    hci_event(0x05, {0x00, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), reason});
  }
  // event 0x06: status(1) handle(2)
  void authentication_complete(const uint8_t *addr, uint8_t status) {
    const uint16_t h = handle_of(addr);
    hci_event(0x06, {status, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)});
  }
  // event 0x18: bd_addr(6) key(16, least significant byte first) type(1)
  void link_key_notification(const uint8_t *addr, const uint8_t key[16], uint8_t type) {
    Bytes more(key, key + 16);
    std::reverse(more.begin(), more.end());
    more.push_back(type);
    addr_event(0x18, addr, more);
  }
  // event 0x36: status(1) bd_addr(6)
  void simple_pairing_complete(const uint8_t *addr, uint8_t status = 0) {
    Bytes p{status};
    put_addr(p, addr);
    hci_event(0x36, p);
  }
  static Bytes le32(uint32_t v) {
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)};
  }
  // This side's pairing up to the peer's User Confirmation Request: the key
  // asked for (none stored), this side's IO capability asked for, then the
  // peer's IO capability (event 0x32: io(1) oob(1) auth(1)) and the number.
  void ssp_to_confirmation(const uint8_t *addr, uint8_t peer_io, uint8_t peer_auth, uint32_t value) {
    addr_event(0x17, addr);
    ASSERT_TRUE(wait_opcode(0x040C)) << commands_text();
    addr_event(0x31, addr);
    ASSERT_TRUE(wait_opcode(0x042B)) << commands_text();
    addr_event(0x32, addr, {peer_io, 0x00, peer_auth});
    addr_event(0x33, addr, le32(value));
  }
  // The peer's pairing up to its User Confirmation Request: its IO
  // capability first, then the question for this side's.
  void peer_ssp_to_confirmation(const uint8_t *addr, uint8_t peer_io, uint8_t peer_auth, uint32_t value) {
    addr_event(0x32, addr, {peer_io, 0x00, peer_auth});
    addr_event(0x31, addr);
    ASSERT_TRUE(wait_opcode(0x042B)) << commands_text();
    addr_event(0x33, addr, le32(value));
  }
  // The pairing's end: Simple Pairing Complete, the new key, the
  // authentication's result.
  void ssp_finish(const uint8_t *addr, const uint8_t key[16], uint8_t key_type) {
    simple_pairing_complete(addr);
    link_key_notification(addr, key, key_type);
    authentication_complete(addr, 0x00);
  }
  // The service search's L2CAP connection request, left unanswered;
  // information requests on the way are answered "not supported".
  std::optional<L2capPeer::Command> wait_service_search() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until) {
      if (auto info = acl_->wait_command(l2cap::kInformationRequest, std::chrono::milliseconds(5)))
        acl_->send_signalling(info->handle, {l2cap::information_response(info->cmd.id, info->cmd.u16(0), 0x0001)});
      if (auto req = acl_->wait_command(l2cap::kConnectionRequest, std::chrono::milliseconds(5))) return req;
    }
    ADD_FAILURE() << "no service search came: " << commands_text();
    return std::nullopt;
  }
  // The peer refuses the search's channel (PSM not supported), which ends
  // the discovery with a failure at once.
  void refuse_service_search(const L2capPeer::Command &req) {
    acl_->send_signalling(req.handle, {l2cap::connection_response(req.cmd.id, 0, req.cmd.u16(2), 0x0002)});
  }
  void refuse_service_search() {
    if (auto req = wait_service_search()) refuse_service_search(*req);
  }

  // ---- What reached the controller ----
  // The commands since the case began (or the last forget_commands()), as
  // "<opcode>: <parameters>".
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    const std::vector<Bytes> all = sc_->received();
    for (size_t i = mark_; i < all.size(); ++i) {
      const auto op = h4::command_opcode(all[i]);
      if (!op) continue;
      char t[8];
      snprintf(t, sizeof t, "%04x: ", *op);
      const std::string params = hex(h4::command_params(all[i]));
      out.push_back(std::string(t) + params);
    }
    return out;
  }
  std::string commands_text() const {
    std::string s;
    for (const std::string &c : commands()) s += c + "\n";
    for (const std::string &u : sc_->unexpected()) s += u + "\n";
    return s;
  }
  void forget_commands() { mark_ = sc_->received().size(); }
  size_t count_command(const std::string &text) const {
    const std::vector<std::string> all = commands();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
  size_t count_opcode(uint16_t opcode) const {
    char t[8];
    snprintf(t, sizeof t, "%04x:", opcode);
    size_t n = 0;
    for (const std::string &c : commands()) n += c.rfind(t, 0) == 0;
    return n;
  }
  // Waits until a command reads exactly `text`.
  bool wait_command(const std::string &text, uint32_t limit_ms = kWaitMs) const {
    return wait_until([&] { return count_command(text) > 0; }, limit_ms);
  }
  // Waits until `count` commands of the opcode were sent.
  bool wait_opcode(uint16_t opcode, size_t count = 1, uint32_t limit_ms = kWaitMs) const {
    return wait_until([&] { return count_opcode(opcode) >= count; }, limit_ms);
  }
  template <typename Pred>
  static bool wait_until(Pred pred, uint32_t limit_ms = kWaitMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Lets the stack and the BTIF task finish what the last events started.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sync_btif();
    }
  }

  // ---- What the HAL reported ----
  static std::vector<HalEvent> bond_states() { return HalRecorder::events_of("bond_state_changed_cb"); }
  static HalEvent bond(const uint8_t *addr, int status, int state, int local) {
    return HalEvent{"bond_state_changed_cb", addr_vec(addr), {status, state, local}};
  }
  bool wait_bond_states(size_t count, uint32_t limit_ms = kWaitMs) {
    return HalRecorder::wait_for_slot("bond_state_changed_cb", count, limit_ms);
  }
  bool stored_key(const uint8_t *addr) {
    char key[BD_ADDR_STR_SIZE];
    bd2str(addr, key);
    return btif_config_exist("Remote", key, "LinkKey");
  }

 public:
  // Standing answers for what the played devices do on their own (also for
  // a whole stack elsewhere on a scripted controller, the demo's say).
  static void answer_peers(ScriptedController &sc, const std::shared_ptr<HalDmPeers> &peers) {
    auto status = [](uint16_t op, uint8_t st = 0) { return h4::command_status(op, st); };
    auto addr_of = [](const Bytes &params) {
      BD_ADDR a{};
      for (int k = 0; k < BD_ADDR_LEN && k < static_cast<int>(params.size()); ++k) a[BD_ADDR_LEN - 1 - k] = params[k];
      return std::vector<uint8_t>(a, a + BD_ADDR_LEN);
    };
    auto handle_bytes = [](const Bytes &params) { return Bytes{params.at(0), params.at(1)}; };
    // Connection Complete: status(1) handle(2) bd_addr(6) link type(1) encryption(1)
    auto conn_complete = [peers](uint8_t st, const std::vector<uint8_t> &a) {
      const uint16_t h = st == 0 ? handle_of(a.data()) : 0;
      if (st == 0) {
        std::lock_guard<std::mutex> lock(peers->mu);
        peers->links.insert(h);
      }
      Bytes p{st, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
      put_addr(p, a.data());
      p.push_back(0x01);
      p.push_back(0x00);
      return h4::event(0x03, p);
    };
    sc.answer_always(0x0405, [=](const Bytes &cmd) {
      const Bytes params = h4::command_params(cmd);
      uint8_t st = 0;
      {
        std::lock_guard<std::mutex> lock(peers->mu);
        if (!peers->page_results.empty()) {
          st = peers->page_results.front();
          peers->page_results.pop_front();
        }
      }
      return std::vector<Bytes>{status(0x0405), conn_complete(st, addr_of(params))};
    });
    sc.answer_always(0x0409, [=](const Bytes &cmd) {
      return std::vector<Bytes>{status(0x0409), conn_complete(0, addr_of(h4::command_params(cmd)))};
    });
    // Create Connection Cancel: status(1) bd_addr(6), then the page ends.
    sc.answer_always(0x0408, [=](const Bytes &cmd) {
      const auto a = addr_of(h4::command_params(cmd));
      Bytes p{0x00};
      put_addr(p, a.data());
      return std::vector<Bytes>{h4::command_complete(0x0408, p), conn_complete(0x02, a)};
    });
    // Disconnect: handle(2) reason(1); Disconnection Complete with the local
    // host's reason.
    sc.answer_always(0x0406, [=](const Bytes &cmd) {
      const Bytes h = handle_bytes(h4::command_params(cmd));
      {
        std::lock_guard<std::mutex> lock(peers->mu);
        peers->links.erase(static_cast<uint16_t>(h[0] | h[1] << 8));
      }
      return std::vector<Bytes>{status(0x0406), h4::event(0x05, {0x00, h[0], h[1], 0x16})};
    });
    // Read Remote Supported Features: status(1) handle(2) features(8)
    sc.answer_always(0x041B, [=](const Bytes &cmd) {
      const Bytes h = handle_bytes(h4::command_params(cmd));
      Bytes p{0x00, h[0], h[1]};
      FeaturePage page = kEmulatedFeatures;
      {
        std::lock_guard<std::mutex> lock(peers->mu);
        if (!peers->simple_pairing) page[6] &= static_cast<uint8_t>(~0x08);
        if (!peers->simple_pairing) page[7] &= static_cast<uint8_t>(~0x80);
      }
      p.insert(p.end(), page.begin(), page.end());
      return std::vector<Bytes>{status(0x041B), h4::event(0x0B, p)};
    });
    // Read Remote Extended Features: status(1) handle(2) page(1) max(1) features(8)
    sc.answer_always(0x041C, [=](const Bytes &cmd) {
      const Bytes params = h4::command_params(cmd);
      bool ssp;
      {
        std::lock_guard<std::mutex> lock(peers->mu);
        ssp = peers->simple_pairing;
      }
      Bytes p{0x00, params.at(0), params.at(1), params.at(2), 0x01};
      Bytes features(8, 0);
      if (params.at(2) == 1 && ssp) features[0] = 0x01;
      if (params.at(2) == 0) features.assign(kEmulatedFeatures.begin(), kEmulatedFeatures.end());
      p.insert(p.end(), features.begin(), features.end());
      return std::vector<Bytes>{status(0x041C), h4::event(0x23, p)};
    });
    // Read Remote Version: status(1) handle(2) version(1) manufacturer(2) sub-version(2)
    sc.answer_always(0x041D, [=](const Bytes &cmd) {
      const Bytes h = handle_bytes(h4::command_params(cmd));
      return std::vector<Bytes>{status(0x041D), h4::event(0x0C, {0x00, h[0], h[1], 0x06, 0x0F, 0x00, 0x06, 0x41})};
    });
    // Read Clock Offset: status(1) handle(2) offset(2)
    sc.answer_always(0x041F, [=](const Bytes &cmd) {
      const Bytes h = handle_bytes(h4::command_params(cmd));
      return std::vector<Bytes>{status(0x041F), h4::event(0x1C, {0x00, h[0], h[1], 0x00, 0x00})};
    });
    // Remote Name Request: the host's features (bd_addr(6) features(8)), then
    // status(1) bd_addr(6) name(248).
    sc.answer_always(0x0419, [=](const Bytes &cmd) {
      const auto a = addr_of(h4::command_params(cmd));
      std::string name;
      bool ssp;
      {
        std::lock_guard<std::mutex> lock(peers->mu);
        name = peers->name;
        ssp = peers->simple_pairing;
      }
      Bytes host;
      put_addr(host, a.data());
      host.push_back(ssp ? 0x01 : 0x00);
      host.insert(host.end(), 7, 0x00);
      Bytes p{0x00};
      put_addr(p, a.data());
      Bytes n(248, 0);
      std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 248), n.begin());
      p.insert(p.end(), n.begin(), n.end());
      return std::vector<Bytes>{status(0x0419), h4::event(0x3D, host), h4::event(0x07, p)};
    });
    // Set Connection Encryption: status(1) handle(2) enabled(1)
    sc.answer_always(0x0413, [=](const Bytes &cmd) {
      const Bytes params = h4::command_params(cmd);
      return std::vector<Bytes>{status(0x0413), h4::event(0x08, {0x00, params.at(0), params.at(1), params.at(2)})};
    });
    // Switch Role: status(1) bd_addr(6) role(1)
    sc.answer_always(0x080B, [=](const Bytes &cmd) {
      const Bytes params = h4::command_params(cmd);
      Bytes p{0x00};
      p.insert(p.end(), params.begin(), params.begin() + 6);
      p.push_back(params.at(6));
      return std::vector<Bytes>{status(0x080B), h4::event(0x12, p)};
    });
    // Change Connection Packet Type: status(1) handle(2) packet types(2)
    sc.answer_always(0x040F, [=](const Bytes &cmd) {
      const Bytes params = h4::command_params(cmd);
      return std::vector<Bytes>{status(0x040F),
                                h4::event(0x1D, {0x00, params.at(0), params.at(1), params.at(2), params.at(3)})};
    });
    for (uint16_t op : {0x0411, 0x0803, 0x0804, 0x0807})
      sc.answer_always(op, [=](const Bytes &) { return std::vector<Bytes>{status(op)}; });
    // Replies about a peer: status(1) bd_addr(6)
    for (uint16_t op : {0x040B, 0x040C, 0x040D, 0x040E, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0434}) {
      sc.answer_always(op, [=](const Bytes &cmd) {
        const Bytes params = h4::command_params(cmd);
        Bytes p{0x00};
        p.insert(p.end(), params.begin(), params.begin() + std::min<size_t>(6, params.size()));
        return std::vector<Bytes>{h4::command_complete(op, p)};
      });
    }
    // Commands on a link: status(1) handle(2)
    for (uint16_t op : {0x080D, 0x0C37, 0x0811}) {
      sc.answer_always(op, [=](const Bytes &cmd) {
        const Bytes params = h4::command_params(cmd);
        return std::vector<Bytes>{h4::command_complete(op, {0x00, params.at(0), params.at(1)})};
      });
    }
    // Scan activity written again when the adapter goes off: status(1)
    for (uint16_t op : {0x0C1C, 0x0C1E})
      sc.answer_always(op, std::vector<Bytes>{h4::command_complete(op, {0x00})});
    // Delete Stored Link Key: status(1) deleted(2)
    sc.answer_always(0x0C12, {h4::command_complete(0x0C12, {0x00, 0x00, 0x00})});
  }

 protected:

  TempDir root_;
  std::shared_ptr<HalDmPeers> peers_ = std::make_shared<HalDmPeers>();
  ScriptedController *sc_ = nullptr;
  std::unique_ptr<ControllerFront> front_;
  std::unique_ptr<L2capPeer> acl_;
  LogCapture log_;
  size_t mark_ = 0;
  std::unique_ptr<StackClock> clock_;
};

}  // namespace qxtest
