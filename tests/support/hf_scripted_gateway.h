// A phone's side played on one link of a scripted controller (an L2capPeer
// behind a whole stack, hal_dm_world.h): the phone opens RFCOMM and its
// channel to the hands-free unit's server, answers the unit's service-level
// sequence as a gateway, sends its own lines, closes the channel, and
// searches the unit's SDP records. Each step waits with a deadline; what
// went wrong on the way is a test failure (the steps return false), never a
// hang. The link itself (its events, its loss) stays the world's.
//
//   HfScriptedGateway phone(*acl_, handle_of(kPhone));
//   ASSERT_TRUE(phone.opens_channel(unit_scn));
//   phone.serve_slc(0x0008);
//   phone.says({"+CIEV: 1,1"});
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "l2cap_frames.h"
#include "l2cap_peer.h"
#include "rfc_frames.h"
#include "sdp_elements.h"

namespace qxtest {

class HfScriptedGateway {
 public:
  static constexpr uint16_t kRfcommPsm = 0x0003;
  static constexpr uint16_t kSdpPsm = 0x0001;
  static constexpr uint16_t kRfcommCid = 0x0041;  // the phone's ends of its channels
  static constexpr uint16_t kSdpCid = 0x0051;
  static constexpr uint16_t kFrameSize = 256;

  HfScriptedGateway(L2capPeer &peer, uint16_t handle) : peer_(peer), handle_(handle) {}

  // Off: a step that does not get its answer only returns false, as a phone
  // racing the unit's own changes expects it to at times.
  void set_reporting(bool on) { report_ = on; }

  // ---- The gateway channel ----
  // The phone opens the multiplexer and the channel to the unit's `scn`;
  // both sides' modem status follow. False (with a failure) when the unit
  // refused on the way.
  bool opens_channel(uint8_t scn, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!opens_mux(limit)) return false;
    unit_msc_ = msc_answered_ = false;
    const uint8_t dlci = static_cast<uint8_t>(scn * 2);
    send(rfcomm::mx_from(true, rfcomm::kPn, true, rfcomm::pn_value(dlci, 0xF0, kFrameSize, 7)));
    if (!wait_mx(rfcomm::kPn, limit)) return false;
    send(rfcomm::command_from(true, dlci, rfcomm::kSabme));
    // The channel's security is checked before its UA (or DM).
    const std::optional<uint8_t> answer = wait_control(dlci, limit);
    if (answer != rfcomm::kUa) {
      fail("the unit did not accept the channel to " + std::to_string(scn));
      return false;
    }
    dlci_ = dlci;
    send(rfcomm::mx_from(true, rfcomm::kMsc, true, {rfcomm::dlci_octet(dlci), 0x8D}));
    if (!wait_mx(rfcomm::kMsc, limit)) return false;
    return true;
  }
  // The phone's L2CAP channel for RFCOMM and its multiplexer (SABME on DLCI
  // 0 answered by UA).
  bool opens_mux(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // What the unit said on an earlier channel is over.
    while (peer_.wait_frame(kRfcommCid, std::chrono::milliseconds(0))) {
    }
    rfcomm_cid_ = open_l2cap(kRfcommPsm, kRfcommCid, limit);
    if (rfcomm_cid_ == 0) return false;
    send(rfcomm::command_from(true, 0, rfcomm::kSabme));
    if (wait_control(0, limit) != rfcomm::kUa) {
      fail("the multiplexer was not accepted");
      return false;
    }
    return true;
  }
  // The phone closes its channel, its multiplexer and the L2CAP channel, each
  // answered.
  bool closes_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (dlci_ != 0) {
      send(rfcomm::command_from(true, dlci_, rfcomm::kDisc));
      if (wait_control(dlci_, limit) != rfcomm::kUa) fail("the channel's DISC not answered");
      dlci_ = 0;
    }
    bool ok = true;
    if (rfcomm_cid_ == 0) return ok;
    send(rfcomm::command_from(true, 0, rfcomm::kDisc));
    if (wait_control(0, limit) != rfcomm::kUa) ok = fail("the multiplexer's DISC not answered");
    ok = close_l2cap(rfcomm_cid_, kRfcommCid, limit) && ok;
    rfcomm_cid_ = 0;
    return ok;
  }
  // The link went: nothing of the channel is left to close.
  void forget_channel() {
    dlci_ = 0;
    rfcomm_cid_ = 0;
  }

  // ---- The gateway's AT side ----
  // The unit's next AT command ("" when none comes in time).
  std::string unit_at(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    for (;;) {
      const auto f = peer_.wait_frame(kRfcommCid, limit);
      if (!f) return "";
      rfcomm::Uih u;
      if (rfcomm::parse_uih(f->payload, &u) && u.dlci == dlci_ && dlci_ != 0 && !u.info.empty())
        return std::string(u.info.begin(), u.info.end());
    }
  }
  // The phone's lines, each framed by CR LF, in one frame that gives the
  // unit a credit back.
  void says(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines) text += "\r\n" + l + "\r\n";
    send(rfcomm::uih_frame(dlci_, true, Bytes(text.begin(), text.end()), 1));
  }
  // The unit's service-level sequence answered as a gateway with
  // `features`, every other command "OK", until the unit asks nothing more
  // (or `done` holds after an answer); the commands it sent.
  std::vector<std::string> serve_slc(uint16_t features, const std::function<bool()> &done = nullptr) {
    static const std::string kCindList =
        "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0,1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
        "(\"battchg\",(0-5)),(\"callheld\",(0-2))";
    std::vector<std::string> asked;
    for (std::string cmd = unit_at(); !cmd.empty(); cmd = unit_at(std::chrono::milliseconds(300))) {
      asked.push_back(cmd);
      if (cmd.rfind("AT+BRSF=", 0) == 0) {
        says({"+BRSF: " + std::to_string(features), "OK"});
      } else if (cmd == "AT+CIND=?\r") {
        says({kCindList, "OK"});
      } else if (cmd == "AT+CIND?\r") {
        says({"+CIND: 0,0,1,4,0,3,0", "OK"});
      } else if (cmd == "AT+CHLD=?\r") {
        says({"+CHLD: (0,1,2,3)", "OK"});
      } else {
        says({"OK"});
      }
      if (done && done()) break;
    }
    return asked;
  }

  // ---- The phone's SDP client ----
  // The phone searches the unit's records of class `uuid`: every attribute
  // of each, the responses' lists joined (continued as the unit says);
  // nothing when the search failed on the way.
  std::optional<Bytes> search(uint16_t uuid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using namespace sdpwire;
    const uint16_t cid = open_l2cap(kSdpPsm, kSdpCid, limit);
    if (cid == 0) return std::nullopt;
    Bytes lists;
    Bytes state;
    bool ok = true;
    for (uint16_t tid = 1;; ++tid) {
      const Bytes params =
          cat({seq({uuid16(uuid)}), be16(0x0200), seq({u32(0x0000FFFF)}), cont(state)});
      peer_.send_frame(handle_, cid, pdu(0x06, tid, params));
      const auto f = peer_.wait_frame(kSdpCid, limit);
      // pdu(1) tid(2) len(2) count(2) list cont
      if (!f || f->payload.size() < 8 || f->payload[0] != 0x07) {
        fail("no ServiceSearchAttributeResponse");
        ok = false;
        break;
      }
      const Bytes &p = f->payload;
      const size_t count = static_cast<size_t>(p[5] << 8 | p[6]);
      if (7 + count + 1 > p.size() || 7 + count + 1 + p[7 + count] != p.size()) {
        fail("a malformed response");
        ok = false;
        break;
      }
      lists.insert(lists.end(), p.begin() + 7, p.begin() + 7 + static_cast<std::ptrdiff_t>(count));
      state.assign(p.begin() + 8 + static_cast<std::ptrdiff_t>(count), p.end());
      if (state.empty()) break;
    }
    ok = close_l2cap(cid, kSdpCid, limit) && ok;
    if (!ok) return std::nullopt;
    return lists;
  }

  void send(const Bytes &frame) { peer_.send_frame(handle_, rfcomm_cid_, frame); }

  // What the unit asked of the phone's L2CAP so far is answered: its
  // channels (its search of the phone's records) refused, no such PSM; its
  // disconnections accepted.
  void answer_unit_requests() {
    answer_information();
    while (auto req = peer_.wait_command(l2cap::kConnectionRequest, std::chrono::milliseconds(0)))
      peer_.send_signalling(req->handle, {l2cap::connection_response(req->cmd.id, 0, req->cmd.u16(2), 0x0002)});
    while (auto disc = peer_.wait_command(l2cap::kDisconnectionRequest, std::chrono::milliseconds(0)))
      peer_.send_signalling(disc->handle,
                            {l2cap::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
  }

 private:
  // A failure of the case unless reporting is off; false.
  bool fail(const std::string &what) {
    if (report_) ADD_FAILURE() << what;
    return false;
  }
  // Information requests on the way are answered "not supported".
  void answer_information() {
    while (auto info = peer_.wait_command(l2cap::kInformationRequest, std::chrono::milliseconds(0)))
      peer_.send_signalling(info->handle, {l2cap::information_response(info->cmd.id, info->cmd.u16(0), 0x0001)});
  }
  // The phone's channel to `psm` on `our_cid`, connected (through any
  // pending answer) and configured both ways: the unit's cid, 0 when
  // refused.
  uint16_t open_l2cap(uint16_t psm, uint16_t our_cid, std::chrono::milliseconds limit) {
    peer_.send_signalling(handle_, {l2cap::connection_request(peer_.next_id(), psm, our_cid)});
    const auto until = std::chrono::steady_clock::now() + limit;
    uint16_t unit_cid = 0;
    while (unit_cid == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        fail("no Connection Response for PSM " + std::to_string(psm));
        return 0;
      }
      answer_information();
      const auto rsp = peer_.wait_command(l2cap::kConnectionResponse, std::chrono::milliseconds(5));
      if (!rsp || rsp->cmd.u16(2) != our_cid || rsp->cmd.u16(4) == 1 /* pending */) continue;
      if (rsp->cmd.u16(4) != 0) {
        fail("PSM " + std::to_string(psm) + " refused: " + std::to_string(rsp->cmd.u16(4)));
        return 0;
      }
      unit_cid = rsp->cmd.u16(0);
    }
    peer_.send_signalling(handle_, {l2cap::configuration_request(peer_.next_id(), unit_cid, 0)});
    const auto cfg = peer_.wait_command(l2cap::kConfigurationRequest, limit);
    if (!cfg) {
      fail("the unit did not configure its channel");
      return 0;
    }
    peer_.send_signalling(handle_, {l2cap::configuration_response(cfg->cmd.id, unit_cid, 0, 0)});
    if (!peer_.wait_command(l2cap::kConfigurationResponse, limit)) {
      fail("the phone's configuration not answered");
      return 0;
    }
    return unit_cid;
  }
  bool close_l2cap(uint16_t unit_cid, uint16_t our_cid, std::chrono::milliseconds limit) {
    peer_.send_signalling(handle_, {l2cap::disconnection_request(peer_.next_id(), unit_cid, our_cid)});
    if (peer_.wait_command(l2cap::kDisconnectionResponse, limit)) return true;
    return fail("the disconnection not answered");
  }
  // The control frame (SABME, UA, DM, DISC) the unit sent next on `dlci`,
  // UIH frames passed over; nothing in time: none.
  std::optional<uint8_t> wait_control(uint8_t dlci, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      answer_information();
      const auto f = peer_.wait_frame(kRfcommCid, std::chrono::milliseconds(5));
      if (!f || f->payload.size() < 3) continue;
      rfcomm::Uih u;
      if (rfcomm::parse_uih(f->payload, &u)) {
        // The unit's modem status command on the way is answered.
        if (u.dlci == 0 && u.info.size() >= 3 && u.info[0] == (rfcomm::kMsc | 0x03)) {
          send(rfcomm::mx_from(true, rfcomm::kMsc, false, Bytes(u.info.begin() + 2, u.info.end())));
          unit_msc_ = true;
        }
        continue;
      }
      if ((f->payload[0] >> 2) == dlci) return static_cast<uint8_t>(f->payload[1] | 0x10);
    }
    return std::nullopt;
  }
  // The unit's response of MX `type` on DLCI 0; the unit's own MSC
  // command met on the way is answered.
  bool wait_mx(uint8_t type, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto f = peer_.wait_frame(kRfcommCid, std::chrono::milliseconds(5));
      rfcomm::Uih u;
      if (!f || !rfcomm::parse_uih(f->payload, &u) || u.dlci != 0 || u.info.size() < 2) continue;
      const bool command = (u.info[0] & 0x02) != 0;
      if ((u.info[0] & 0xFC) == rfcomm::kMsc && command) {
        send(rfcomm::mx_from(true, rfcomm::kMsc, false, Bytes(u.info.begin() + 2, u.info.end())));
        if (type == rfcomm::kMsc && msc_answered_) return true;
        unit_msc_ = true;
        continue;
      }
      if ((u.info[0] & 0xFC) == type && !command) {
        if (type != rfcomm::kMsc) return true;
        msc_answered_ = true;
        if (unit_msc_) return true;
      }
    }
    return fail("no answer to the phone's MX " + std::to_string(type));
  }

  L2capPeer &peer_;
  uint16_t handle_;
  bool report_ = true;
  uint16_t rfcomm_cid_ = 0;
  uint8_t dlci_ = 0;
  bool unit_msc_ = false;
  bool msc_answered_ = false;
};

}  // namespace qxtest
