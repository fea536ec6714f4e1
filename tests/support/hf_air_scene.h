// The scripted phone: the hands-free unit on the real device manager, SDP,
// RFCOMM and L2CAP on the scripted controller (an RFCOMM air scene,
// rfc_air_world.h), against a phone whose every frame the test decides:
// its SDP server answering the unit's search with the records the test
// gives, its gateway channel opened by the unit or by the phone itself,
// its link lost with any reason, its AT side answering the service-level
// sequence, and the application layer's timers moved by hand. The unit is
// enabled as the HAL enables it; what it raises comes back as lines
// (hf_event_lines.h). PeerAirScene is the peer's side alone, for any
// profile of this stack that the peer meets over RFCOMM (the audio gateway
// turns the phone round to play the unit: ag_air_scene.h). Include it in
// one test file per executable, whose ctest line wraps bte_main_hci_send
// and btu_hcif_process_event.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bta_dm_int.h"
#include "bta_hf_client_api.h"
#include "bta_hf_client_int.h"
#include "bta_sys.h"
#include "bta_sys_int.h"
#include "bta_sys_upcall.h"
#include "hf_event_lines.h"
#include "rfc_air_world.h"
#include "sco_events.h"
#include "sdp_elements.h"
#include "sdp_int.h"

namespace hfair {

using namespace std::chrono_literals;
using rfcair::Bytes;
using Lines = std::vector<std::string>;
namespace air = qxtest::l2cap;
namespace h4 = qxtest::h4;
namespace rfc = qxtest::rfcomm;

constexpr uint8_t kGatewayScn = 3;           // the phone's gateway channel
constexpr uint16_t kSdpPsm = 0x0001;
constexpr uint16_t kPhoneSdpCid = 0x0050;    // the phone's end of an SDP channel
constexpr uint16_t kRfcommMtu = 256;          // the unit's ports
constexpr uint16_t kPhoneL2capMtu = 1000;
constexpr size_t kSdpChunk = 300;             // bytes of an attribute list per SDP response

using HfLines = qxtest::HfLineLog;

// The attributes of a gateway record as the phone's SDP server sends them:
// its class, its channel (0: no RFCOMM entry), a profile version (0: none),
// and its supported features.
inline Bytes gateway_record(uint32_t handle, uint8_t scn, uint16_t version, uint16_t features) {
  using namespace sdpwire;
  Bytes attrs = cat({attr(0x0000, u32(handle)), attr(0x0001, seq({uuid16(0x111F), uuid16(0x1203)}))});
  append(attrs, attr(0x0004, scn != 0 ? seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(scn)})})
                                      : seq({seq({uuid16(0x0100), u16(0x0019)})})));
  if (version != 0) append(attrs, attr(0x0009, seq({seq({uuid16(0x111E), u16(version)})})));
  append(attrs, attr(0x0311, u16(features)));
  return seq(attrs);
}

// A gateway record padded with `count` one-byte numbers: as the SDP client
// stores it, it takes more room than a search's database has.
inline Bytes oversized_record(uint32_t handle, size_t count) {
  using namespace sdpwire;
  Bytes numbers;
  for (size_t i = 0; i < count; ++i) append(numbers, u8(static_cast<uint8_t>(i)));
  return seq(cat({attr(0x0000, u32(handle)), attr(0x0001, seq({uuid16(0x111F)})), attr(0x0311, seq(numbers, true))}));
}

// The peer's side of a scene: the device manager as the stack's enable
// leaves it, the profile under test enabled by the scene (enable_profile),
// and the peer's SDP server, RFCOMM channel and AT side. The names speak of
// the phone and the unit as in the unit's scenes; in the gateway's scenes
// the peer ("phone") is the hands-free unit and the stack ("unit") the
// gateway.
class PeerAirScene : public rfcair::RfcAirWorld {
 protected:
  // The profile under test enabled, and disabled at the end.
  virtual void enable_profile() = 0;
  virtual void disable_profile() = 0;
  // The channel of the stack's server that the peer opens by default.
  virtual uint8_t server_scn() = 0;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(rfcair::RfcAirWorld::SetUp());
    // The unit's enable and the device manager's: voice setting, class of
    // device, name, extended inquiry response, link policy, scans.
    for (uint16_t op : {0x0C26, 0x0C24, 0x0C13, 0x0C52, 0x080F, 0x0C1A, 0x0C1C, 0x0C1E, 0x0C45})
      script_.answer_always(op, {h4::command_complete(op, {0x00})});
    // Security on the phone's link: authentication and encryption granted.
    script_.answer_always(0x0411, [](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      return std::vector<Bytes>{h4::command_status(0x0411, 0x00), h4::event(0x06, {0x00, p.at(0), p.at(1)})};
    });
    script_.answer_always(0x0413, [](const Bytes &cmd) {
      const Bytes p = h4::command_params(cmd);
      return std::vector<Bytes>{h4::command_status(0x0413, 0x00), h4::event(0x08, {0x00, p.at(0), p.at(1), p.at(2)})};
    });
    // Role switches the device manager asks for are refused: roles stay.
    script_.answer_always(0x080B, {h4::command_status(0x080B, 0x0C)});
    HfLines::take();
    run([] {
      sdp_init();
      bta_sys_init();
      // The device manager as the stack's enable leaves it, taking the
      // link manager's link events.
      memset(&bta_dm_cb, 0, sizeof bta_dm_cb);
      bta_sys_register(BTA_ID_DM, &bta_dm_reg);
      BTM_RegBusyLevelNotif(nullptr, nullptr, 0);
      bta_sys_hw_register(BTA_SYS_HW_BLUETOOTH, bta_dm_sys_hw_cback);
      bta_dm_sys_hw_cback(BTA_SYS_HW_ON_EVT);
    });
    rig_.dispatch_app_messages();
    ASSERT_NO_FATAL_FAILURE(enable_profile());
    settle();
    HfLines::take();
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    disable_profile();
    run([] {
      bta_dm_disable_pm();
      for (tBTA_PM_TIMER &t : bta_dm_cb.pm_timer) bta_sys_stop_timer(&t.timer);
      bta_sys_stop_timer(&bta_dm_cb.disable_timer);
      bta_sys_stop_timer(&bta_dm_cb.switch_delay_timer);
    });
    rfcair::RfcAirWorld::TearDown();
    run([] {
      memset(&bta_dm_cb, 0, sizeof bta_dm_cb);
      memset(&bta_dm_conn_srvcs, 0, sizeof bta_dm_conn_srvcs);
    });
  }

  // The script's steps done, every command the stack queued answered, and
  // the stack task caught up.
  void settle() {
    flush();
    ASSERT_TRUE(rig_.wait_commands_answered());
    flush();
  }

  // What the unit raised and asked for since the last look, everything
  // sent to it handled.
  Lines lines() {
    flush();
    return HfLines::take();
  }
  // `ms` pass on the application layer's timer list.
  void after_ms(int ms) {
    run([ms] {
      bta_sys_cb.ptim_cb.last_gki_ticks = GKI_get_tick_count() - static_cast<uint32_t>(ms / GKI_TICK_MS);
      bta_sys_timer_update();
    });
  }

  // ---- The phone's SDP server ----

  // The unit opens an SDP channel to the phone and searches: the phone
  // serves the attribute lists `records` in responses of at most
  // kSdpChunk bytes, continued as the unit asks, and closes the channel
  // the unit closes. The attribute ids of the unit's first request.
  std::vector<uint16_t> serve_sdp(const std::vector<Bytes> &records) {
    using namespace sdpwire;
    const uint16_t stack_cid = sdp_channel_opens();
    if (stack_cid == 0) return {};
    Bytes all;
    for (const Bytes &r : records) append(all, r);
    const Bytes list = seq(all);
    std::vector<uint16_t> ids;
    for (size_t sent = 0;;) {
      const auto f = peer_->wait_frame(kPhoneSdpCid, 2s);
      if (!f || f->payload.size() < 5 || f->payload[0] != 0x06) {
        ADD_FAILURE() << "no ServiceSearchAttributeRequest";
        return ids;
      }
      if (ids.empty()) {
        ids = requested_attributes(f->payload);
        searched_uuids_ = requested_uuids(f->payload);
      }
      const uint16_t tid = static_cast<uint16_t>(f->payload[1] << 8 | f->payload[2]);
      const size_t n = std::min(kSdpChunk, list.size() - sent);
      const Bytes part(list.begin() + static_cast<std::ptrdiff_t>(sent),
                       list.begin() + static_cast<std::ptrdiff_t>(sent + n));
      sent += n;
      const Bytes state = sent < list.size() ? Bytes{static_cast<uint8_t>(sent >> 8), static_cast<uint8_t>(sent)}
                                             : Bytes{};
      peer_->send_frame(handle_, stack_cid, search_attr_rsp(tid, part, state));
      if (state.empty()) break;
    }
    sdp_channel_closes(stack_cid);
    return ids;
  }
  // The phone answers the unit's search with an SDP error response.
  void refuse_sdp_search(uint16_t error_code) {
    const uint16_t stack_cid = sdp_channel_opens();
    if (stack_cid == 0) return;
    const auto f = peer_->wait_frame(kPhoneSdpCid, 2s);
    ASSERT_TRUE(f && f->payload.size() >= 3) << "no request";
    const uint16_t tid = static_cast<uint16_t>(f->payload[1] << 8 | f->payload[2]);
    peer_->send_frame(handle_, stack_cid, sdpwire::error_rsp(tid, error_code));
    sdp_channel_closes(stack_cid);
  }
  // The phone refuses the unit's SDP channel (no such PSM).
  void refuse_sdp_channel() {
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    ASSERT_TRUE(req) << "no SDP channel asked for";
    ASSERT_EQ(req->cmd.u16(0), kSdpPsm);
    peer_->send_signalling(handle_, {air::connection_response(req->cmd.id, 0, req->cmd.u16(2), 0x0002)});
  }

  // ---- The phone's gateway channel ----

  // After the unit's search: it opens the multiplexer and its channel to
  // the phone's `scn`, which the phone accepts; both sides' MSC follow.
  void phone_accepts_channel(uint8_t scn = kGatewayScn) {
    ASSERT_NO_FATAL_FAILURE(unit_asks_for_channel(scn));
    const uint8_t dlci = static_cast<uint8_t>(scn * 2);
    phone_mx(rfc::kPn, false, rfc::pn_value(dlci, 0xE0, kRfcommMtu, 7));
    EXPECT_EQ(next_rfcomm(), ours_cmd(dlci, rfc::kSabme));
    phone_rsp(dlci, rfc::kUa);
    modem_status_exchanged(dlci);
    dlci_ = dlci;
  }
  // The phone's side refuses the unit's channel on `scn` (no server there).
  void phone_refuses_channel(uint8_t scn = kGatewayScn) {
    ASSERT_NO_FATAL_FAILURE(unit_asks_for_channel(scn));
    phone_rsp(static_cast<uint8_t>(scn * 2), rfc::kDmF);
    dlci_ = 0;
  }
  // The unit's multiplexer to the phone, accepted, and its PN for `scn`.
  void unit_asks_for_channel(uint8_t scn) {
    we_initiated_ = true;
    ASSERT_NO_FATAL_FAILURE(peer_accepts_our_channel(air::mtu_option(kPhoneL2capMtu)));
    EXPECT_EQ(next_rfcomm(), ours_cmd(0, rfc::kSabme));
    phone_rsp(0, rfc::kUa);
    const uint8_t dlci = static_cast<uint8_t>(scn * 2);
    EXPECT_EQ(next_rfcomm(), ours_mx(rfc::kPn, true, rfc::pn_value(dlci, 0xF0, kRfcommMtu, 7)));
  }
  // The phone's link comes up and the phone opens the multiplexer and the
  // channel to the unit's server: PN, SABME/UA (the channel's security
  // granted on the way), both sides' MSC.
  void phone_opens_channel(uint8_t scn = 0) {
    we_initiated_ = false;
    ASSERT_NO_FATAL_FAILURE(link_up());
    phone_opens_mux();
    ASSERT_NO_FATAL_FAILURE(phone_opens_dlci(scn));
  }
  void phone_opens_mux() {
    we_initiated_ = false;
    ASSERT_EQ(peer_connects(), L2CAP_CONN_OK);
    ASSERT_NO_FATAL_FAILURE(configure(air::mtu_option(kPhoneL2capMtu)));
    phone_cmd(0, rfc::kSabme);
    ASSERT_EQ(next_rfcomm(), ours_rsp(0, rfc::kUa));
  }
  // The channel to the stack's server `scn` (0: server_scn()).
  void phone_opens_dlci(uint8_t scn = 0) {
    const uint8_t dlci = static_cast<uint8_t>((scn != 0 ? scn : server_scn()) * 2);
    phone_mx(rfc::kPn, true, rfc::pn_value(dlci, 0xF0, kRfcommMtu, 7));
    EXPECT_EQ(next_rfcomm(), ours_mx(rfc::kPn, false, rfc::pn_value(dlci, 0xE0, kRfcommMtu, 7)));
    phone_cmd(dlci, rfc::kSabme);
    EXPECT_EQ(next_rfcomm(), ours_rsp(dlci, rfc::kUa));
    dlci_ = dlci;
  }
  // Our MSC and the phone's, both answered.
  void modem_status_exchanged(uint8_t dlci) {
    EXPECT_EQ(next_rfcomm(), ours_mx(rfc::kMsc, true, {rfc::dlci_octet(dlci), 0x8D}));
    phone_mx(rfc::kMsc, false, {rfc::dlci_octet(dlci), 0x8D});
    phone_mx(rfc::kMsc, true, {rfc::dlci_octet(dlci), 0x8D});
    EXPECT_EQ(next_rfcomm(), ours_mx(rfc::kMsc, false, {rfc::dlci_octet(dlci), 0x8D}));
  }
  // The phone closes its channel: DISC, our UA.
  void phone_closes_channel() {
    phone_cmd(dlci_, rfc::kDisc);
    EXPECT_EQ(next_rfcomm(), ours_rsp(dlci_, rfc::kUa));
  }
  // The unit closes the channel: our DISC, the phone's UA.
  void unit_channel_closes() {
    EXPECT_EQ(next_rfcomm(), ours_cmd(dlci_, rfc::kDisc));
    phone_rsp(dlci_, rfc::kUa);
  }
  // The multiplexer, unused, closes after its release timer: our DISC on
  // DLCI 0, the phone's UA, and the RFCOMM channel released.
  void mux_released() {
    rig_.advance_main_list(RFC_MCB_RELEASE_INACT_TIMER);
    EXPECT_EQ(next_rfcomm(), ours_cmd(0, rfc::kDisc));
    phone_rsp(0, rfc::kUa);
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    ASSERT_TRUE(disc) << "the RFCOMM channel was not closed";
    peer_->send_signalling(handle_,
                           {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
  }
  // The link goes with `reason`, as the controller reports it.
  void link_down(uint8_t reason) {
    peer_->disconnection_complete(handle_, reason);
    flush();
  }
  // The link is lost (supervision timeout) right behind what `before` does
  // on the stack task (requests to the application layer, controller
  // events posted with post_controller_event): the controller's events,
  // its Disconnection Complete last, are handled before the application
  // layer reads its messages, and what the loss sends it queues behind.
  void link_lost_behind(const std::function<void()> &before) {
    run([&] {
      before();
      rig_.post_event(qxtest::hci_event(0x05, {0x00, static_cast<uint8_t>(handle_), static_cast<uint8_t>(handle_ >> 8),
                                               0x08}));
    });
    flush();
  }
  // A controller event (H4) handed to the stack task as the transport hands
  // it, without waiting (on the stack task too).
  void post_controller_event(const Bytes &h4_event) { rig_.post_event(Bytes(h4_event.begin() + 1, h4_event.end())); }
  // The commands the controller got since the last look whose opcode is
  // one of `ops` (opcode first), the others passed over.
  std::vector<Bytes> commands_among(std::initializer_list<uint16_t> ops) {
    flush();
    std::vector<Bytes> out;
    for (const Bytes &c : rig_.take_sent()) {
      const uint16_t op = static_cast<uint16_t>(c.at(0) | c.at(1) << 8);
      if (std::find(ops.begin(), ops.end(), op) != ops.end()) out.push_back(c);
    }
    return out;
  }
  // The synchronous link being set up fails as the link is lost: its
  // Synchronous Connection Complete with 0x08 (connection timeout), then
  // the link's loss, both handled before the application layer reads.
  void sync_attempt_lost_with_link() {
    link_lost_behind([&] {
      post_controller_event(qxtest::sco::sync_conn_complete(0x08, 0x0000, peer_addr_, qxtest::sco::kLinkEsco));
    });
  }

  // The unit's Disconnect for the link, completed.
  void link_dropped_by_unit() {
    const auto disc = peer_->wait_hci_command(0x0406, 5s);
    ASSERT_TRUE(disc) << "the link was not dropped";
    link_down(0x16);
  }

  // ---- The phone's AT side on the open channel ----

  // The unit's next AT command on the channel (credit-only frames passed
  // over), "" when none comes in time.
  std::string unit_at(std::chrono::milliseconds timeout = 2s) {
    for (;;) {
      const auto f = peer_->wait_frame(peer_cid_, timeout);
      if (!f) return "";
      rfc::Uih u;
      if (!rfc::parse_uih(f->payload, &u) || u.dlci != dlci_) {
        ADD_FAILURE() << "not an AT command: " << rfc::hex(f->payload);
        return "";
      }
      if (!u.info.empty()) return std::string(u.info.begin(), u.info.end());
    }
  }
  // The phone's answer lines, each framed by CR LF, in one UIH frame that
  // gives the unit a credit back.
  void phone_says(const std::vector<std::string> &answer_lines) {
    std::string text;
    for (const std::string &l : answer_lines) text += "\r\n" + l + "\r\n";
    send_rfcomm(rfc::uih_frame(dlci_, !we_initiated_, Bytes(text.begin(), text.end()), 1));
  }
  // ---- Frames by role ----
  std::string ours_cmd(uint8_t dlci, uint8_t control) const {
    return rfc::hex(rfc::command_from(we_initiated_, dlci, control));
  }
  std::string ours_rsp(uint8_t dlci, uint8_t control) const {
    return rfc::hex(rfc::response_from(we_initiated_, dlci, control));
  }
  std::string ours_mx(uint8_t type, bool is_command, const Bytes &value) const {
    return rfc::hex(rfc::mx_from(we_initiated_, type, is_command, value));
  }
  // Our data on the open channel, with the credits it carries.
  std::string ours_data(const std::string &text, int credit) const {
    return rfc::hex(rfc::uih_frame(dlci_, we_initiated_, Bytes(text.begin(), text.end()), credit));
  }
  void phone_cmd(uint8_t dlci, uint8_t control) { send_rfcomm(rfc::command_from(!we_initiated_, dlci, control)); }
  void phone_rsp(uint8_t dlci, uint8_t control) { send_rfcomm(rfc::response_from(!we_initiated_, dlci, control)); }
  void phone_mx(uint8_t type, bool is_command, const Bytes &value) {
    send_rfcomm(rfc::mx_from(!we_initiated_, type, is_command, value));
  }

  bool we_initiated_ = true;
  uint8_t dlci_ = 0;
  std::vector<uint16_t> searched_uuids_;  // the pattern of the last search served

 private:
  // The unit's SDP channel: connected and configured both ways; its cid.
  uint16_t sdp_channel_opens() {
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    if (!req || req->cmd.u16(0) != kSdpPsm) {
      ADD_FAILURE() << "no SDP channel asked for";
      return 0;
    }
    const uint16_t stack_cid = req->cmd.u16(2);
    peer_->send_signalling(handle_, {air::connection_response(req->cmd.id, kPhoneSdpCid, stack_cid, 0),
                                             air::configuration_request(peer_->next_id(), stack_cid, 0)});
    const auto cfg = peer_->wait_command(air::kConfigurationRequest, 2s);
    if (!cfg) {
      ADD_FAILURE() << "the SDP channel was not configured";
      return 0;
    }
    peer_->send_signalling(handle_, {air::configuration_response(cfg->cmd.id, stack_cid, 0, 0)});
    if (!peer_->wait_command(air::kConfigurationResponse, 2s)) ADD_FAILURE() << "our configuration not answered";
    return stack_cid;
  }
  void sdp_channel_closes(uint16_t stack_cid) {
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    if (!disc) {
      ADD_FAILURE() << "the SDP channel was not closed";
      return;
    }
    EXPECT_EQ(disc->cmd.u16(0), kPhoneSdpCid);
    EXPECT_EQ(disc->cmd.u16(2), stack_cid);
    peer_->send_signalling(handle_,
                           {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
  }
  // The 16-bit UUIDs of a request's pattern.
  static std::vector<uint16_t> requested_uuids(const Bytes &req) {
    std::vector<uint16_t> uuids;
    if (req.size() < 7 || (req[5] & 0xF8) != 0x30 || (req[5] & 7) != 5) return uuids;
    const size_t end = std::min(req.size(), size_t{7} + req[6]);
    for (size_t at = 7; at + 3 <= end && req[at] == 0x19; at += 3)
      uuids.push_back(static_cast<uint16_t>(req[at + 1] << 8 | req[at + 2]));
    return uuids;
  }
  // pdu(1) tid(2) len(2) pattern(DES) max(2) ids(DES of 16-bit ids) cont
  static std::vector<uint16_t> requested_attributes(const Bytes &req) {
    size_t at = 5;
    auto skip_des = [&]() -> size_t {  // the DES at `at`: its content's start and length
      if (at + 2 > req.size() || (req[at] & 0xF8) != 0x30 || (req[at] & 7) != 5) return 0;
      const size_t len = req[at + 1];
      at += 2;
      return len;
    };
    at += skip_des();
    at += 2;
    const size_t len = skip_des();
    std::vector<uint16_t> ids;
    for (size_t end = at + len; at + 3 <= end && at + 3 <= req.size(); at += 3)
      if (req[at] == 0x09) ids.push_back(static_cast<uint16_t>(req[at + 1] << 8 | req[at + 2]));
    return ids;
  }
};

class HfAirScene : public PeerAirScene {
 protected:
  void enable_profile() override { enable_unit(1); }
  void disable_profile() override {
    run([] {
      if (bta_sys_is_register(BTA_ID_HF_CLIENT)) BTA_HfClientDisable();
    });
  }
  uint8_t server_scn() override { return unit_scn(); }

  // The unit enabled again for `phones` phones, as the HAL enables it.
  void enable_unit(int phones) {
    int result = -1;
    run([&] {
      if (bta_sys_is_register(BTA_ID_HF_CLIENT)) BTA_HfClientDisable();
      result = BTA_HfClientEnable(HfLines::on_event, 0x36, 0xFF, "Handsfree", phones);
    });
    ASSERT_EQ(result, 0);
  }
  uint8_t unit_scn() {
    uint8_t scn = 0;
    run([&] { scn = bta_hf_client_cb_arr.scn; });
    return scn;
  }
  // BTA_HfClientOpen to the phone: the handle (0 when refused).
  uint16_t open_phone(const BD_ADDR addr = rfcair::kPeer) {
    uint16_t handle = 0;
    int result = -1;
    run([&] { result = BTA_HfClientOpen(addr, 0x36, &handle); });
    return result == 0 ? handle : 0;
  }
  void close_phone(uint16_t handle) {
    run([&] { BTA_HfClientClose(handle); });
  }
  tBTA_HF_CLIENT_CB device(uint16_t handle) {
    tBTA_HF_CLIENT_CB copy;
    run([&] { memcpy(&copy, &bta_hf_client_cb_arr.cb[handle - 1], sizeof copy); });
    return copy;
  }
  // The unit opens to the phone: the page answered and the phone's search
  // served; the attribute ids asked for.
  std::vector<uint16_t> open_and_search(const std::vector<Bytes> &records, uint16_t handle = 1) {
    BD_ADDR addr;
    std::copy(peer_addr_.begin(), peer_addr_.end(), addr);
    EXPECT_EQ(open_phone(addr), handle);
    EXPECT_NO_FATAL_FAILURE(page_answered());
    return serve_sdp(records);
  }
  // An open that reached OPEN: the lines of the open.
  void opened(uint8_t scn = kGatewayScn, uint16_t handle = 1) {
    ASSERT_NO_FATAL_FAILURE(phone_accepts_channel(scn));
    EXPECT_EQ(lines(), (Lines{"OPEN handle " + std::to_string(handle) + " status 0"}));
    EXPECT_EQ(device(handle).sco_state, BTA_HF_CLIENT_SCO_LISTEN_ST) << "a slot listens for the phone's audio";
    // The service-level connection starts.
    EXPECT_EQ(next_rfcomm(), ours_data("AT+BRSF=255\r", 3));
  }
  // The unit closes its open connection: its channel, the multiplexer and
  // the link go (its idle timeout 0).
  void unit_closes_all(uint16_t handle = 1) {
    close_phone(handle);
    ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
    EXPECT_EQ(lines(), (Lines{"CLOSE reason 6"}));
    ASSERT_NO_FATAL_FAILURE(mux_released());
    link_dropped_by_unit();
  }
  // The phone answers the unit's service-level sequence as a gateway with
  // `features` ("+BRSF"), every command after it "OK", until the unit has
  // nothing more to ask; the service level is then up. The commands the
  // unit sent.
  std::vector<std::string> serve_slc(uint16_t features, uint16_t handle = 1) {
    static const std::string kCindList =
        "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0,1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
        "(\"battchg\",(0-5)),(\"callheld\",(0-2))";
    std::vector<std::string> asked;
    for (std::string cmd = "AT+BRSF=255\r"; !cmd.empty(); cmd = unit_at(300ms)) {
      asked.push_back(cmd);
      if (cmd == "AT+BRSF=255\r") {
        phone_says({"+BRSF: " + std::to_string(features), "OK"});
      } else if (cmd == "AT+CIND=?\r") {
        phone_says({kCindList, "OK"});
      } else if (cmd == "AT+CIND?\r") {
        phone_says({"+CIND: 0,0,1,4,0,3,0", "OK"});
      } else if (cmd == "AT+CHLD=?\r") {
        phone_says({"+CHLD: (0,1,2,3)", "OK"});
      } else {
        phone_says({"OK"});
      }
    }
    flush();
    EXPECT_TRUE(device(handle).svc_conn) << "the service level is not up";
    return asked;
  }
};

}  // namespace hfair
