// A scene for RFCOMM on the air: the real L2CAP and RFCOMM on the scripted
// controller, a remote device (the L2CAP peer) that opens or accepts the
// RFCOMM channel and speaks RFCOMM frames the test builds (a link's data
// cut into UIH frames anywhere), what the stack answers read back from the
// ACL packets the controller got (a link's data joined again), and the
// timer lists moved by hand. Every log written passes the tshark check and every
// scene ends with every pool back at its baseline. Include it in one test
// file per executable, whose ctest line wraps bte_main_hci_send and
// btu_hcif_process_event.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "btm_api.h"
#include "btm_int.h"
#include "btm_sec_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "hci_snoop_wraps.h"
#include "hcidefs.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_peer.h"
#include "rfc_frames.h"
#include "rfc_int.h"
#include "scripted_controller.h"
#include "stack_rig.h"
#include "temp_dir.h"

namespace rfcair {

using namespace std::chrono_literals;
using qxtest::L2capPeer;
namespace air = qxtest::l2cap;
namespace h4 = qxtest::h4;
using Bytes = std::vector<uint8_t>;
using namespace qxtest::rfcomm;  // the frames

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0001;
constexpr uint16_t kPeerCid = 0x0041;  // the peer's end of its channel
constexpr uint16_t kAclSize = 192;

class RfcAirWorld : public l2cair::AirScene {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_));
    run([] {
      l2c_init();
      RFCOMM_Init();
      for (bool originator : {true, false})
        ASSERT_TRUE(BTM_SetSecurityLevel(originator, "rfcmux", 41, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0));
      l2cair::controller_buffers(kAclSize, 8);
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (tPORT_RECORD &port : rfc_cb.port.port) rfc_port_timer_stop(&port);
      for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) rfc_release_multiplexer_channel(&mcb);
      l2cair::release_l2cap();
      L2CA_Deregister(BT_PSM_RFCOMM);
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_, log_among_, log_rules_);
  }


  // The peer's link comes up: the stack accepts it, reads the device, and
  // asks for its features, which the peer answers (no fixed channels).
  void link_up() {
    ASSERT_TRUE(l2cair::peer_link_up_from(script_, *peer_, peer_addr_, handle_));
    flush();
    known_legacy_peer();
  }
  // The device and link the next steps act for (by default kPeer on
  // kHandle): the peer may play several devices, each on a link of its own.
  void use_link(const qxtest::BdAddr &address, uint16_t handle, uint16_t local_cid, uint16_t peer_cid) {
    peer_addr_ = address;
    handle_ = handle;
    local_cid_ = local_cid;
    peer_cid_ = peer_cid;
  }
  // The stack pages the peer (a client's multiplexer starting) and the link
  // comes up the same way.
  void page_answered() {
    ASSERT_TRUE(peer_->wait_hci_command(0x0405, 2s)) << "no page";
    known_legacy_peer();
    // Connection Complete: status handle(2) bd_addr(6) link_type encryption,
    // for the device the page was for.
    Bytes done(11);
    done[1] = static_cast<uint8_t>(handle_);
    done[2] = static_cast<uint8_t>(handle_ >> 8);
    std::copy(peer_addr_.rbegin(), peer_addr_.rend(), done.begin() + 3);
    done[9] = 0x01;
    script_.send_now(h4::event(0x03, done));
    l2cair::link_read(script_, handle_, peer_addr_);
    const auto info = peer_->wait_command(air::kInformationRequest, 2s);
    ASSERT_TRUE(info);
    Bytes mask;
    air::put_le32(mask, L2CAP_EXTFEA_SUPPORTED_MASK & ~L2CAP_EXTFEA_FIXED_CHNLS);
    peer_->send_signalling(handle_, {air::information_response(info->cmd.id, L2CAP_INFO_EXT_FEATURES, 0, mask)});
    flush();
  }
  // A legacy peer, known as such: security decides without Simple Pairing.
  void known_legacy_peer() {
    BD_ADDR a;
    std::copy(peer_addr_.begin(), peer_addr_.end(), a);
    run([&] { btm_find_or_alloc_dev(a)->sm4 = BTM_SM4_KNOWN; });
  }

  // Both configurations of the channel: the stack's request (its MTU
  // checked) answered, and the peer's own request with `options`.
  void configure(const Bytes &options) {
    const auto cfg = peer_->wait_command(air::kConfigurationRequest, 2s);
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->cmd.u16(0), peer_cid_);
    const auto opts = cfg->cmd.options(4);
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(opts[0].type, 0x01);
    EXPECT_EQ(opts[0].value, (Bytes{0x9B, 0x06})) << "MTU 1691";
    peer_->send_signalling(handle_, {air::configuration_response(cfg->cmd.id, local_cid_, 0, 0)});
    peer_->send_signalling(handle_, {air::configuration_request(peer_->next_id(), local_cid_, 0, options)});
    const auto rsp = peer_->wait_command(air::kConfigurationResponse, 2s);
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->cmd.u16(4), 0) << "the peer's configuration accepted";
    flush();
  }

  // The peer opens the RFCOMM channel: the stack's Connection Response (its
  // last one, after any pending) carries `result`.
  uint16_t peer_connects(uint16_t peer_cid = kPeerCid) {
    peer_->send_signalling(handle_, {air::connection_request(peer_->next_id(), BT_PSM_RFCOMM, peer_cid)});
    for (;;) {
      const auto rsp = peer_->wait_command(air::kConnectionResponse, 2s);
      if (!rsp) {
        std::string seen;
        for (const std::string &c : peer_->commands_seen()) seen += c + "\n";
        ADD_FAILURE() << "no Connection Response; signalling sent:\n" << seen;
        return 0xFFFF;
      }
      if (rsp->cmd.u16(4) == L2CAP_CONN_PENDING) continue;
      local_cid_ = rsp->cmd.u16(0);
      return rsp->cmd.u16(4);
    }
  }

  // The stack opens the RFCOMM channel to the peer, which accepts it on
  // kPeerCid; both sides configure it.
  void peer_accepts_our_channel(const Bytes &options) {
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    ASSERT_TRUE(req) << "no Connection Request";
    ASSERT_EQ(req->cmd.u16(0), BT_PSM_RFCOMM);
    local_cid_ = req->cmd.u16(2);
    peer_cid_ = kPeerCid;
    peer_->send_signalling(handle_, {air::connection_response(req->cmd.id, kPeerCid, local_cid_, L2CAP_CONN_OK)});
    configure(options);
  }

  // The stack accepts the peer's held channel `peer_cid` (after any
  // pending) as the acceptor, and both sides configure it.
  void accept_held(uint16_t peer_cid) {
    std::optional<L2capPeer::Command> accepted;
    while ((accepted = peer_->wait_command(air::kConnectionResponse, 2s)) && accepted->cmd.u16(4) == L2CAP_CONN_PENDING) {
    }
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->cmd.u16(2), peer_cid);
    ASSERT_EQ(accepted->cmd.u16(4), L2CAP_CONN_OK);
    local_cid_ = accepted->cmd.u16(0);
    peer_cid_ = peer_cid;
    configure({});
  }

  // A client's channel to the peer's server channel `dlci`: the page, the
  // multiplexer on a channel the peer configures with `l2cap_mtu`, the
  // stack's PN (credits offered) answered without credits (TS 07.10 flow)
  // and with the peer's frame size `n1`, the link, both MSCs.
  void peer_takes_our_link(uint8_t dlci, uint16_t l2cap_mtu, uint16_t n1) {
    ini_ = true;
    ASSERT_NO_FATAL_FAILURE(page_answered());
    ASSERT_NO_FATAL_FAILURE(peer_accepts_our_channel(air::mtu_option(l2cap_mtu)));
    EXPECT_EQ(next_control(), ours_cmd(0, kSabme));
    peer_rsp(0, kUa);
    Uih pn;
    ASSERT_TRUE(parse_uih(bytes_of_hex(next_control()), &pn));
    ASSERT_EQ(pn.info.size(), 10u);
    EXPECT_EQ(pn.info[0], kPn | 3);
    EXPECT_EQ(pn.info[2], dlci);
    peer_mx(kPn, false, pn_value(dlci, 0x00, n1, 0));
    EXPECT_EQ(next_control(), ours_cmd(dlci, kSabme));
    peer_rsp(dlci, kUa);
    EXPECT_EQ(next_control(), ours_mx(kMsc, true, {dlci_octet(dlci), 0x8D}));
    peer_mx(kMsc, false, {dlci_octet(dlci), 0x8D});
    peer_mx(kMsc, true, {dlci_octet(dlci), 0x8D});
    EXPECT_EQ(next_control(), ours_mx(kMsc, false, {dlci_octet(dlci), 0x8D}));
  }
  // The peer brings the link up, opens the multiplexer and the link
  // `dlci` to a server of this side; the modem status both ways.
  void peer_opens_link(uint8_t dlci, uint16_t l2cap_mtu, uint16_t n1) {
    ini_ = false;
    link_up();
    ASSERT_EQ(peer_connects(), L2CAP_CONN_OK);
    configure(air::mtu_option(l2cap_mtu));
    peer_cmd(0, kSabme);
    ASSERT_EQ(next_rfcomm(), ours_rsp(0, kUa));
    peer_mx(kPn, true, pn_value(dlci, 0x00, n1, 0));
    ASSERT_FALSE(next_control().empty()) << "no PN answer";
    peer_cmd(dlci, kSabme);
    ASSERT_EQ(next_control(), ours_rsp(dlci, kUa));
    // The peer's modem status, answered.
    peer_mx(kMsc, true, {dlci_octet(dlci), 0x8D});
    EXPECT_EQ(next_control(), ours_mx(kMsc, false, {dlci_octet(dlci), 0x8D}));
    flush();
  }
  static Bytes bytes_of_hex(const std::string &h) {
    Bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 3) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return b;
  }

  // The multiplexer left unused closes after its release timer: our DISC
  // on DLCI 0 answered, then the RFCOMM channel's disconnection.
  void unused_mux_closes() {
    flush();
    rig_.advance_main_list(RFC_MCB_RELEASE_INACT_TIMER);
    EXPECT_EQ(next_control(), ours_cmd(0, kDisc));
    peer_rsp(0, kUa);
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    ASSERT_TRUE(disc) << "the RFCOMM channel was not closed";
    peer_->send_signalling(handle_, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    flush();
  }
  // Our DISC of the link `dlci` answered, and the multiplexer goes.
  void link_closes(uint8_t dlci) {
    EXPECT_EQ(next_control(), ours_cmd(dlci, kDisc));
    peer_rsp(dlci, kUa);
    unused_mux_closes();
  }

  void send_rfcomm(const Bytes &frame) { peer_->send_frame(handle_, local_cid_, frame); }
  // The next RFCOMM frame the stack sent, as hex ("" for none in time).
  std::string next_rfcomm(std::chrono::milliseconds timeout = 2s) {
    const auto f = peer_->wait_frame(peer_cid_, timeout);
    return f ? hex(f->payload) : "";
  }

  // ---- Frames, by role: ini_ is true when this side opened the multiplexer ----
  std::string ours_cmd(uint8_t dlci, uint8_t control) const { return hex(command_from(ini_, dlci, control)); }
  std::string ours_rsp(uint8_t dlci, uint8_t control) const { return hex(response_from(ini_, dlci, control)); }
  std::string ours_mx(uint8_t type, bool is_command, const Bytes &value) const {
    return hex(mx_from(ini_, type, is_command, value));
  }
  void peer_cmd(uint8_t dlci, uint8_t control) { send_rfcomm(command_from(!ini_, dlci, control)); }
  void peer_rsp(uint8_t dlci, uint8_t control) { send_rfcomm(response_from(!ini_, dlci, control)); }
  void peer_mx(uint8_t type, bool is_command, const Bytes &value) { send_rfcomm(mx_from(!ini_, type, is_command, value)); }
  // The next `n` frames the stack sends, and any more that follow within
  // 150 ms.
  std::vector<std::string> sent(size_t n) {
    flush();
    std::vector<std::string> got;
    for (size_t i = 0; i < n; ++i) {
      const std::string f = next_rfcomm();
      if (f.empty()) return got;
      got.push_back(f);
    }
    for (std::string f; !(f = next_rfcomm(150ms)).empty();) got.push_back(f);
    return got;
  }

  // ---- Data on a link ----
  // The peer sends `data` on `dlci` in UIH frames (no credit octet), a new
  // frame starting at each offset in `cuts` (ascending, inside the data).
  // Each frame is handled before the next goes, as a peer that keeps to
  // flow control sends them: the link's receive queue holds one at most.
  void send_split(uint8_t dlci, const Bytes &data, const std::vector<size_t> &cuts) {
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t to = i < cuts.size() ? cuts[i] : data.size();
      send_rfcomm(uih_frame(dlci, !ini_, Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                                               data.begin() + static_cast<std::ptrdiff_t>(to))));
      flush();
      from = to;
    }
  }
  // The same in frames of `size` bytes (the last one may be shorter).
  void send_in_frames_of(uint8_t dlci, const Bytes &data, size_t size) {
    std::vector<size_t> cuts;
    for (size_t at = size; at < data.size(); at += size) cuts.push_back(at);
    send_split(dlci, data, cuts);
  }
  // What the stack sent on `dlci`, the information fields of its UIH frames
  // joined, until `enough` holds of what has come (or nothing more comes
  // in time). Frames of other DLCIs, and any that is not a UIH frame, are
  // kept in other_frames_ as hex.
  Bytes data_sent(uint8_t dlci, const std::function<bool(const Bytes &)> &enough,
                  std::chrono::milliseconds timeout = 2s) {
    flush();
    Bytes got;
    got.swap(held_[dlci]);
    while (!enough(got)) {
      const auto f = peer_->wait_frame(peer_cid_, timeout);
      if (!f) break;
      Uih u;
      if (parse_uih(f->payload, &u) && u.dlci == dlci) {
        got.insert(got.end(), u.info.begin(), u.info.end());
      } else {
        other_frames_.push_back(hex(f->payload));
      }
    }
    return got;
  }

  // The next frame the stack sent that is not a UIH frame on a link, as
  // hex ("" for none in time); a link's data met on the way is kept for
  // data_sent().
  std::string next_control(std::chrono::milliseconds timeout = 2s) {
    for (;;) {
      const auto f = peer_->wait_frame(peer_cid_, timeout);
      if (!f) return "";
      Uih u;
      if (!parse_uih(f->payload, &u) || u.dlci == 0) return hex(f->payload);
      held_[u.dlci].insert(held_[u.dlci].end(), u.info.begin(), u.info.end());
    }
  }

  tRFC_MUX_CB *mux() {
    tRFC_MUX_CB *p = nullptr;
    run([&] { p = rfc_find_lcid_mcb(local_cid_); });
    return p;
  }
  uint8_t mux_state() {
    uint8_t s = 0xFF;
    run([&] {
      tRFC_MUX_CB *p = rfc_find_lcid_mcb(local_cid_);
      if (p != nullptr) s = p->state;
    });
    return s;
  }

  std::vector<std::string> other_frames_;
  std::map<uint8_t, Bytes> held_;  // data of a link met while waiting for another frame
  // The tshark check at the end: only the frames `log_among_` matches (all
  // when empty), decoded with `log_rules_` ("-d" rules).
  std::string log_among_;
  std::vector<std::string> log_rules_;
  uint16_t local_cid_ = 0;
  uint16_t peer_cid_ = kPeerCid;
  qxtest::BdAddr peer_addr_ = kPeerAddr;
  uint16_t handle_ = kHandle;
  bool ini_ = true;
};

}  // namespace rfcair
