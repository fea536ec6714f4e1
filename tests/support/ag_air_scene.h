// The scripted phone turned round: the audio gateway on the real device
// manager, SDP, RFCOMM and L2CAP on the scripted controller, against a peer
// that plays the hands-free unit or the headset (hf_air_scene.h's peer
// side): its SDP server answering the gateway's search with the records
// the test gives, its RFCOMM channel opened by the gateway or by the peer
// itself, its AT commands sent as the test writes them. The gateway is
// enabled and registered for Headset and Hands-Free as its application
// does; what it raises comes back as lines (ag_event_lines.h). AgScoScene
// adds the synchronous side: the units' SCO requests and link events, the
// gateway's SCO commands read off what the controller got. Include it in
// one test file per executable, whose ctest line wraps bte_main_hci_send
// and btu_hcif_process_event (and set_audio_state for AgScoScene, its
// wrap passing the call-out's states to note_audio_state).
#pragma once

#include "ag_event_lines.h"
#include "bta_ag_api.h"
#include "bta_ag_int.h"
#include "hf_air_scene.h"
#include "sco_events.h"

namespace agair {

using namespace hfair;
using hfair::Bytes;
using hfair::Lines;
namespace sco = qxtest::sco;

constexpr uint8_t kUnitScn = 5;  // the peer's hands-free or headset channel
constexpr uint16_t kAgSecurity = 0x36;
// The gateway HAL's features with no SCO, as the tests register.
constexpr tBTA_AG_FEAT kAgFeatures = 0x30167 | BTA_AG_FEAT_NOSCO;

// A hands-free unit's record as the peer's SDP server sends it: its
// classes, its channel, its profile version and supported features.
inline Bytes unit_record(uint32_t handle, uint8_t scn, uint16_t version, uint16_t features) {
  using namespace sdpwire;
  return seq(cat({attr(0x0000, u32(handle)), attr(0x0001, seq({uuid16(0x111E), uuid16(0x1203)})),
                  attr(0x0004, seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(scn)})})),
                  attr(0x0009, seq({seq({uuid16(0x111E), u16(version)})})), attr(0x0311, u16(features))}));
}
// A headset's record: the class 0x1108, with 0x1131 for a newer headset,
// its channel, its profile version and its remote volume control.
inline Bytes headset_record(uint32_t handle, uint8_t scn, uint16_t version, bool with_1131, bool volume) {
  using namespace sdpwire;
  Bytes classes = uuid16(0x1108);
  if (with_1131) append(classes, uuid16(0x1131));
  append(classes, uuid16(0x1203));
  return seq(cat({attr(0x0000, u32(handle)), attr(0x0001, seq(classes)),
                  attr(0x0004, seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(scn)})})),
                  attr(0x0009, seq({seq({uuid16(0x1108), u16(version)})})), attr(0x0302, boolean(volume))}));
}

class AgAirScene : public PeerAirScene {
 protected:
  static void on_event(tBTA_AG_EVT event, tBTA_AG *p_data) { HfLines::add(qxtest::ag_event_line(event, p_data)); }

  void enable_profile() override {
    run([this] {
      // Each scene starts from a gateway never enabled (the module's block
      // outlives the stack of the scene before).
      if (!bta_sys_is_register(BTA_ID_AG)) memset(&bta_ag_cb, 0, sizeof bta_ag_cb);
      ASSERT_EQ(BTA_AgEnable(BTA_AG_PARSE, on_event), BTA_SUCCESS);
      const char *const names[BTA_AG_NUM_IDX] = {"Headset Gateway", "Handsfree Gateway"};
      for (int i = 0; i < links_; ++i) BTA_AgRegister(0x60, kAgSecurity, features_, names, 0);
    });
  }
  void disable_profile() override {
    run([] {
      if (bta_sys_is_register(BTA_ID_AG)) BTA_AgDisable();
    });
    flush();
  }
  uint8_t server_scn() override { return gateway_scn(BTA_AG_HFP); }

  // The gateway's channel of a service (BTA_AG_HSP, BTA_AG_HFP).
  uint8_t gateway_scn(uint8_t service) {
    uint8_t scn = 0;
    run([&] { scn = bta_ag_cb.profile[service].scn; });
    return scn;
  }
  tBTA_AG_SCB link(uint16_t handle = 1) {
    tBTA_AG_SCB copy;
    run([&] { memcpy(&copy, &bta_ag_cb.scb[handle - 1], sizeof copy); });
    return copy;
  }
  // The gateway's application asks for a connection to the peer.
  void gateway_opens(tBTA_SERVICE_MASK services, uint16_t handle = 1) {
    BD_ADDR addr;
    std::copy(peer_addr_.begin(), peer_addr_.end(), addr);
    run([&] { BTA_AgOpen(handle, addr, kAgSecurity, services); });
  }
  void result(uint16_t handle, tBTA_AG_RES code, const std::string &text = "", uint16_t num = 0,
              uint16_t ind_id = 0, uint16_t ind_value = 0, uint8_t ok_flag = 0) {
    tBTA_AG_RES_DATA data;
    memset(&data, 0, sizeof data);
    snprintf(data.str, sizeof data.str, "%s", text.c_str());
    data.num = num;
    data.ind.id = ind_id;
    data.ind.value = ind_value;
    data.ok_flag = ok_flag;
    run([&] { BTA_AgResult(handle, code, &data); });
    flush();
  }
  // The peer's address as the lines show it.
  std::string peer() const { return qxtest::addr_text(peer_addr_.data()); }
  // The lines of the gateway's events on `handle` towards the current peer.
  std::string open_line(uint16_t handle, int service_id = 6) const {
    return "OPEN hdl " + std::to_string(handle) + " " + peer() + " service " + std::to_string(service_id) +
           " status 0";
  }
  std::string conn_line(uint16_t handle, uint16_t peer_features = 0) const {
    char feat[8];
    snprintf(feat, sizeof feat, "%04x", peer_features);
    return "CONN hdl " + std::to_string(handle) + " " + peer() + " peer_feat 0x" + feat;
  }
  std::string close_line(uint16_t handle) const { return "CLOSE hdl " + std::to_string(handle) + " " + peer(); }

  // The gateway's application closes the link: the channel, the
  // multiplexer and the link go.
  void gateway_closes_all(uint16_t handle = 1) {
    run([=] { BTA_AgClose(handle); });
    ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
    EXPECT_EQ(lines(), Lines{close_line(handle)});
    ASSERT_NO_FATAL_FAILURE(mux_released());
  }
  // The gateway opens to a hands-free unit of `version` on `handle`: the
  // page answered, the unit's record served, its channel accepted.
  void gateway_opens_to_unit(uint16_t version = 0x0106, uint16_t handle = 1) {
    gateway_opens(BTA_AG_HFP_SERVICE_MASK, handle);
    ASSERT_NO_FATAL_FAILURE(page_answered());
    serve_sdp({unit_record(0x00010003, kUnitScn, version, 0x0000)});
    ASSERT_NO_FATAL_FAILURE(phone_accepts_channel(kUnitScn));
    EXPECT_EQ(lines(), Lines{open_line(handle)});
  }
  // ... and the unit's service level (no unit features) comes up.
  void gateway_connects_unit(uint16_t version = 0x0106, uint16_t handle = 1) {
    ASSERT_NO_FATAL_FAILURE(gateway_opens_to_unit(version, handle));
    ASSERT_NO_FATAL_FAILURE(unit_sequence(0x0000, handle));
    EXPECT_EQ(lines(), Lines{conn_line(handle)});
    rig_.take_sent();
  }

  // The peer, a hands-free unit, opens to the gateway's Hands-Free channel;
  // the gateway, as acceptor, searches the peer, served with `records`:
  // the attribute ids it asked for.
  std::vector<uint16_t> unit_connects(const std::vector<Bytes> &records, uint8_t scn = 0) {
    EXPECT_NO_FATAL_FAILURE(phone_opens_channel(scn));
    EXPECT_NO_FATAL_FAILURE(modem_status_from_peer());
    return serve_sdp(records);
  }
  // After the peer opened a channel: both sides' MSC.
  void modem_status_from_peer() {
    phone_mx(rfc::kMsc, true, {rfc::dlci_octet(dlci_), 0x8D});
    std::vector<std::string> want = {ours_mx(rfc::kMsc, false, {rfc::dlci_octet(dlci_), 0x8D}),
                                     ours_mx(rfc::kMsc, true, {rfc::dlci_octet(dlci_), 0x8D})};
    std::vector<std::string> got = {next_rfcomm(), next_rfcomm()};
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    phone_mx(rfc::kMsc, false, {rfc::dlci_octet(dlci_), 0x8D});
    flush();
  }
  // The peer sends AT text on its channel (with a credit for the gateway).
  void peer_sends(const std::string &text) {
    send_rfcomm(rfc::uih_frame(dlci_, !we_initiated_, Bytes(text.begin(), text.end()), 1));
    flush();
  }
  // The peer grants the gateway `credits` more frames (a credit-only frame).
  void peer_grants_credits(int credits) {
    send_rfcomm(rfc::uih_frame(dlci_, !we_initiated_, Bytes{}, credits));
    flush();
  }
  // The gateway's lines written back, each without its CR LF framing,
  // until `count` have come (or none more in time).
  std::vector<std::string> gateway_says(size_t count, std::chrono::milliseconds timeout = 2s) {
    std::vector<std::string> out;
    std::string text;
    for (;;) {
      for (size_t at; out.size() < count && (at = text.find("\r\n", 2)) != std::string::npos && text.rfind("\r\n", 0) == 0;) {
        out.push_back(text.substr(2, at - 2));
        text.erase(0, at + 2);
      }
      if (out.size() >= count) break;
      const std::string piece = unit_at(timeout);
      if (piece.empty()) break;
      text += piece;
    }
    if (!text.empty()) out.push_back("unframed:" + text);
    return out;
  }
  // The service-level sequence of a hands-free unit with `features`, up to
  // and with "AT+CMER=3,0,0,1"; the gateway's answers checked on the way.
  void unit_sequence(uint16_t features, uint16_t handle = 1) {
    peer_sends("AT+BRSF=" + std::to_string(features) + "\r");
    EXPECT_EQ(gateway_says(2), (Lines{"+BRSF: " + std::to_string(features_ & 0x7FF), "OK"}));
    peer_sends("AT+CIND=?\r");
    EXPECT_EQ(gateway_says(2).size(), 2u);
    peer_sends("AT+CIND?\r");
    EXPECT_EQ(lines(), (Lines{"AT_CIND hdl " + std::to_string(handle) + " num 0 ''"}));
    result(handle, BTA_AG_CIND_RES, "0,0,1,4,0,3,0");
    EXPECT_EQ(gateway_says(2), (Lines{"+CIND: 0,0,1,4,0,3,0", "OK"}));
    peer_sends("AT+CMER=3,0,0,1\r");
    EXPECT_EQ(gateway_says(1), Lines{"OK"});
  }
  tBTA_AG_FEAT features_ = kAgFeatures;
  int links_ = 1;
};

// The call-out's states as the vendor glue's codec path gets them, among
// the gateway's event lines.
inline void note_audio_state(uint16_t sco_handle, uint16_t codec, uint16_t state) {
  char line[48];
  snprintf(line, sizeof line, "audio 0x%04x %u %u", sco_handle, codec, state);
  HfLines::add(line);
}

constexpr uint16_t kScoHandle = 0x0101;

// The gateway with SCO: the controller takes every synchronous command and
// offers eSCO with every packet type; the units' requests and their links'
// coming up and going are sent as the test says.
class AgScoScene : public AgAirScene {
 protected:
  AgScoScene() { features_ = 0x30167; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AgAirScene::SetUp());
    for (uint16_t op : {sco::kAcceptSync, sco::kRejectSync, sco::kSetupSync})
      script_.answer_always(op, {h4::command_status(op, 0x00)});
    run([] {
      // The controller as the link manager read it at bring-up.
      btm_cb.devcb.local_version.hci_version = 6;
      btm_cb.devcb.btm_sco_pkt_types_supported = BTM_SCO_LINK_ALL_PKT_MASK;
      btm_cb.sco_cb.esco_supported = 1;
    });
  }
  void TearDown() override {
    EXPECT_EQ(lines(), Lines{}) << "events not looked at";
    AgAirScene::TearDown();
  }

  // The SCO commands and Disconnects sent since the last look.
  std::vector<Bytes> sco_commands() {
    return commands_among({sco::kAcceptSync, sco::kRejectSync, sco::kSetupSync, 0x0406});
  }
  // The one command sent since the last look, with this opcode: its
  // parameters.
  Bytes only_command(uint16_t op) {
    const std::vector<Bytes> cmds = sco_commands();
    EXPECT_EQ(cmds.size(), 1u);
    if (cmds.size() != 1 || (cmds[0][0] | cmds[0][1] << 8) != op) {
      ADD_FAILURE() << "not the one command 0x" << std::hex << op;
      return {};
    }
    return Bytes(cmds[0].begin() + 3, cmds[0].end());
  }
  // The one Setup Synchronous Connection sent, on the current unit's link.
  sco::SyncSettings set_up() {
    const Bytes p = only_command(sco::kSetupSync);
    if (p.size() < 2) return {};
    EXPECT_EQ(p[0] | p[1] << 8, handle_) << "on the unit's link";
    return sco::setup_settings(p).value_or(sco::SyncSettings{});
  }
  void audio_open(uint16_t handle = 1) {
    run([=] { BTA_AgAudioOpen(handle); });
    flush();
  }
  void audio_close(uint16_t handle = 1) {
    run([=] { BTA_AgAudioClose(handle); });
    flush();
  }
  void unit_requests(uint8_t link_type) {
    script_.send_now(sco::connection_request(peer_addr_, link_type));
    flush();
  }
  void sco_fails(uint8_t status) {
    script_.send_now(sco::sync_conn_complete(status, 0x0000, peer_addr_, sco::kLinkEsco));
    flush();
  }
  void sco_up(uint8_t link_type, uint16_t sco_handle = kScoHandle) {
    script_.send_now(sco::sync_conn_complete(0x00, sco_handle, peer_addr_, link_type));
    flush();
  }
  void sco_down(uint16_t sco_handle = kScoHandle) {
    peer_->disconnection_complete(sco_handle, 0x13);
    flush();
  }
  uint8_t sco_state() {
    uint8_t s = 0;
    run([&] { s = bta_ag_cb.sco.state; });
    return s;
  }
  tBTA_AG_SCB *sco_owner() {
    tBTA_AG_SCB *p = nullptr;
    run([&] { p = bta_ag_cb.sco.p_curr_scb; });
    return p;
  }
};

}  // namespace agair
