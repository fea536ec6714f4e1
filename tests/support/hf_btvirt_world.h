// What the hands-free tests on btvirt share: whole stacks in processes of
// their own, started as the product starts them (the real device manager
// and the HAL's bonding), stack 0 the unit and the others phones played by
// the test gateway; the phones' records and servers, the pairings answered
// through the top HAL table, the notes read back, and each case ended with
// no link, bond, record or server of its own and every pool back at the
// baseline it began with. Include it in one test file per executable.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bt_adapter.h"
#include "btif_dm.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "hf_test_gateway.h"
#include "hf_unit_calls.h"
#include "sdp_api.h"
#include "sdp_search_calls.h"
#include "stack_notes.h"
#include "sdp_search_calls.h"
#include "stack_pair.h"
#include "top_table_calls.h"

namespace qxtest {

using namespace std::chrono_literals;

// ---- The test's side ----------------------------------------------------------

inline constexpr uint8_t kGwScn = 5;  // each phone's gateway channel
inline constexpr uint16_t kGwVersion = 0x0106;
inline constexpr uint16_t kGwFeatures = 0x0020;  // wide-band speech: 0x0200 for the unit
inline constexpr uint16_t kGwSecurity =
    BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;

inline Bytes hfw_text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline StackHost::Options hfw_options() {
  StackHost::Options o;
  o.through_top_table = true;
  o.extra_conf = "TraceConf=true\nTRC_BTAPP=5\nTRC_RFCOMM=5\nTRC_BTM=5\nTRC_L2CAP=5\n";
  o.log_file = "stack.log";
  // Sniff Mode, which the device manager asks for once a link is idle,
  // and Switch Role: btvirt refuses both and the links stay as they are.
  o.allowed_unknown = {0x080D, 0x040F, 0x0000, 0x0803, 0x080B};
  return o;
}

class HfBtvirtWorld : public ::testing::Test {
 protected:
  // Starts `count` stacks for the cases that follow.
  static bool start_group(std::unique_ptr<StackGroup> &group, std::vector<std::unique_ptr<TopTable>> &tops,
                          size_t count) {
    group = std::make_unique<StackGroup>(count);
    std::string error;
    if (!group->start(&error, hfw_options())) {
      ADD_FAILURE() << error;
      return false;
    }
    for (size_t i = 0; i < count; ++i) tops.push_back(std::make_unique<TopTable>(group->at(i)));
    return true;
  }
  // Ends them: each shut down cleanly and its log passes tshark, read with
  // the `decode_as` rules (e.g. a channel decoded as hands-free AT) and
  // over the frames `among` matches (all when empty).
  static void finish_group(std::unique_ptr<StackGroup> &group, std::vector<std::unique_ptr<TopTable>> &tops,
                           const std::vector<std::string> &decode_as = {}, const std::string &among = "") {
    if (group == nullptr) return;
    std::string report;
    EXPECT_TRUE(group->finish(&report)) << report;
    for (size_t i = 0; i < group->size(); ++i) {
      SCOPED_TRACE(group->at(i).address_text());
      EXPECT_EQ(tshark_problems(group->at(i).btsnoop_path(), decode_as, among), std::vector<std::string>{});
    }
    tops.clear();
    group.reset();
  }

  // The case begins on `group`: every pool's use marked.
  void begin(StackGroup *group, std::vector<std::unique_ptr<TopTable>> *tops) {
    group_ = group;
    tops_ = tops;
    for (size_t i = 0; i < size(); ++i)
      for (size_t j = 0; j < size(); ++j)
        if (i != j) asked_[{i, j}] = top(i).events_of("ssp_request_cb", at(j).address()).size();
    for (size_t i = 0; i < size(); ++i) {
      ASSERT_EQ(at(i).call("notes_clear"), Bytes{1});
      ASSERT_EQ(at(i).call("hf_pools_mark"), Bytes{1});
    }
  }
  // The case ends: no link, bond, record or server of its own is left,
  // the unit is disabled, and every pool is back at its mark.
  void end() {
    if (group_ == nullptr) return;
    // The unit lets its connections and its server go, then the phones.
    a().call("hf_disable");
    for (auto [s, port] : servers_) HfTestGateway(at(s)).remove(port);
    servers_.clear();
    for (auto [s, port] : clients_) HfTestGateway(at(s)).close(port);
    clients_.clear();
    drop_links();
    for (auto [x, y] : bonded_) {
      top(x).remove_bond(at(y).address());
      top(y).remove_bond(at(x).address());
    }
    bonded_.clear();
    for (auto [s, handle] : records_) HfTestGateway(at(s)).remove_record(handle);
    records_.clear();
    for (size_t i = 0; i < size(); ++i) {
      SCOPED_TRACE(at(i).address_text());
      EXPECT_TRUE(at(i).wait_for("hf_pools_back", {}, Bytes{1}, 20s)) << "a pool is not back at its baseline";
    }
  }

  // Every link goes once no channel holds it; all are down.
  void drop_links() {
    for (size_t i = 0; i < size(); ++i)
      for (size_t j = 0; j < size(); ++j)
        if (i != j) at(i).call("l2u_drop_idle", addr_bytes(at(j).address()));
    for (size_t i = 0; i < size(); ++i) EXPECT_NO_FATAL_FAILURE(wait_no_links(i));
  }

  size_t size() const { return group_->size(); }
  RemoteStack &at(size_t i) { return group_->at(i); }
  RemoteStack &a() { return at(0); }
  RemoteStack &b() { return at(1); }
  TopTable &top(size_t i) { return *(*tops_)[i]; }

  std::string all_notes(RemoteStack &s) {
    const std::optional<Bytes> r = s.call("notes_all");
    return r ? std::string(r->begin(), r->end()) : "";
  }
  int count(RemoteStack &s, const std::string &line) {
    const std::optional<Bytes> r = s.call("notes_count", hfw_text(line));
    return r && r->size() == 1 ? (*r)[0] : -1;
  }
  int count_prefix(RemoteStack &s, const std::string &line) {
    const std::optional<Bytes> r = s.call("notes_count_prefix", hfw_text(line));
    return r && r->size() == 1 ? (*r)[0] : -1;
  }
  // Waits until `line` has been noted `times` times in all.
  bool noted(RemoteStack &s, const std::string &line, int times, std::chrono::milliseconds limit = 30s) {
    return s.wait_for("notes_count", hfw_text(line), Bytes{static_cast<uint8_t>(times)}, limit);
  }
  // The same for a line noted once more than when `before` was counted.
  bool noted_again(RemoteStack &s, const std::string &line, int before, std::chrono::milliseconds limit = 30s) {
    return noted(s, line, before + 1, limit);
  }

  // Phone i's gateway: its record of `version` with `scn`, that channel's
  // security and, with `listen`, its server port of frame size `mtu` (the
  // port).
  uint16_t gateway(size_t i, uint8_t scn = kGwScn, bool listen = true, uint16_t version = kGwVersion,
                   uint16_t mtu = 256) {
    HfTestGateway gw(at(i));
    const uint32_t handle = gw.add_record(version, kGwFeatures, 1, scn);
    EXPECT_NE(handle, 0u);
    records_.push_back({i, handle});
    EXPECT_TRUE(gw.security(scn, kGwSecurity));
    if (!listen) return 0;
    const auto [result, port] = gw.listen(scn, mtu);
    EXPECT_EQ(result, 0);
    servers_.push_back({i, port});
    return port;
  }

  // Phone i connects to the unit's server, that channel's security
  // registered first: (result, port); the port is closed at the case's end.
  std::pair<int, uint16_t> phone_connects(size_t i) {
    const uint8_t scn = unit_module().scn;
    EXPECT_TRUE(HfTestGateway(at(i)).security(scn, kGwSecurity));
    const auto r = HfTestGateway(at(i)).connect(a().address(), scn);
    if (r.first == 0) clients_.push_back({i, r.second});
    return r;
  }

  // Phone i finds no hands-free record on the unit, and its channel to the
  // unit's former `scn` is refused (with `pairs`, once the two have paired).
  void no_service_for(size_t i, uint8_t scn, bool pairs) {
    const Bytes found = search_unit(i);
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(Bytes(found.begin() + 2, found.end()), Bytes{}) << "no hands-free record";
    ASSERT_TRUE(HfTestGateway(at(i)).security(scn, kGwSecurity));
    const auto [result, port] = HfTestGateway(at(i)).connect(a().address(), scn);
    ASSERT_EQ(result, 0);
    if (pairs) {
      ASSERT_NO_FATAL_FAILURE(pair(i, 0));
    }
    EXPECT_TRUE(at(i).wait_for("notes_count_prefix", hfw_text(HfTestGateway::down_prefix(port)), Bytes{1}, 30s))
        << "no server answers\n" << all_notes(at(i));
  }

  // Stacks x and y are asked to confirm their Simple Pairing: each user
  // answers (y's with `y_accepts`).
  void pair(size_t x, size_t y, bool y_accepts = true) {
    for (auto [s, peer, accept] : {std::tuple{x, y, true}, std::tuple{y, x, y_accepts}}) {
      SCOPED_TRACE(at(s).address_text());
      const uint8_t *addr = at(peer).address();
      const size_t before = asked_[{s, peer}];
      std::vector<HalEvent> asks;
      for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        asks = top(s).events_of("ssp_request_cb", addr);
        if (asks.size() > before) break;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_GT(asks.size(), before) << "no pairing request\n" << all_notes(a());
      asked_[{s, peer}] = asks.size();
      const HalEvent &ask = asks.back();
      ASSERT_EQ(top(s).ssp_reply(addr, ask.values[1], accept, static_cast<uint32_t>(ask.values[2])), 0);
    }
    bonded_.push_back({x, y});
  }

  // Every link of stack i is down, as its adapter table reports.
  void wait_no_links(size_t i) {
    for (size_t j = 0; j < size(); ++j) {
      if (j == i) continue;
      const uint8_t *peer = at(j).address();
      bool down = false;
      for (auto until = std::chrono::steady_clock::now() + 30s; !down && std::chrono::steady_clock::now() < until;) {
        down = !link_up(i, j);
        if (!down) std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(down) << at(i).address_text() << " keeps its link to " << addr_text(peer);
    }
  }
  bool link_up(size_t i, size_t j) {
    const std::vector<HalEvent> acl = top(i).events_of("acl_state_changed_cb", at(j).address());
    return !acl.empty() && acl.back().values == std::vector<int>{0, BT_ACL_STATE_CONNECTED};
  }

  // The unit's module: its record, channel and server port.
  struct Module {
    uint32_t record = 0;
    uint8_t scn = 0;
    uint16_t server_port = 0;
    bool registered = false;
  };
  // A's block for `handle` has a SCO slot listening for the phone's audio,
  // and A's log holds no SCO command (Add SCO Connection, Setup, Accept or
  // Reject Synchronous Connection): a listening slot asks the controller
  // for nothing.
  void sco_listens_silently(uint16_t handle) {
    const std::optional<HfDevice> d = hf_device(a(), handle);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->sco_state, BTA_HF_CLIENT_SCO_LISTEN_ST);
    EXPECT_NE(d->sco_idx, BTA_HF_CLIENT_NO_SCO_IDX);
    EXPECT_EQ(tshark_fields(a().btsnoop_path(),
                            "bthci_cmd.opcode == 0x0407 || (bthci_cmd.opcode >= 0x0428 && bthci_cmd.opcode <= 0x042a)",
                            {"frame.number"})
                  .size(),
              0u);
  }
  Module unit_module() {
    Module m;
    const std::optional<Bytes> r = a().call("hf_module");
    if (!r || r->size() != 8) return m;
    const Bytes &b = *r;
    m.record = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    m.scn = b[4];
    m.server_port = static_cast<uint16_t>(b[5] | b[6] << 8);
    m.registered = b[7] != 0;
    return m;
  }

  // Stack i's SDP search of the unit for 0x111E: status(2) and attribute
  // lists.
  Bytes search_unit(size_t i) {
    Bytes args = addr_bytes(a().address());
    args.insert(args.end(), {0x1E, 0x11});
    EXPECT_EQ(at(i).call("search_start", args), Bytes{1});
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      const std::optional<Bytes> r = at(i).call("search_result");
      if (r && !r->empty()) return *r;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the search did not end";
    return {};
  }

  // The attribute ids of each ServiceSearchAttribute request for the
  // gateway's class the unit has sent, in order, as tshark reads them from
  // its log ("0x0001,0x0009,...").
  std::vector<std::string> unit_searches() {
    std::vector<std::string> out;
    for (const auto &row : tshark_fields(a().btsnoop_path(),
                                         "btsdp.pdu == 0x06 && hci_h4.direction == 0x00 && "
                                         "btsdp.data_element.value.uuid_16 == 0x111f",
                                         {"btsdp.service.attribute"}))
      out.push_back(row[0]);
    return out;
  }

  StackGroup *group_ = nullptr;
  std::vector<std::unique_ptr<TopTable>> *tops_ = nullptr;
  std::map<std::pair<size_t, size_t>, size_t> asked_;
  std::vector<std::pair<size_t, size_t>> bonded_;
  std::vector<std::pair<size_t, uint32_t>> records_;
  std::vector<std::pair<size_t, uint16_t>> servers_;
  std::vector<std::pair<size_t, uint16_t>> clients_;  // the phones' client ports
};

}  // namespace qxtest
