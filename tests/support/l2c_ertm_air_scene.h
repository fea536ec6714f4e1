// The air scene for an enhanced retransmission channel: the peer's end of
// one channel with its sequence numbers, its I-frames (SDUs segmented to
// its MPS) and S-frames, the stack's SDUs joined again from its I-frames,
// both configurations (the stack's request checked for an OBEX client's
// values: MTU 8067, ERTM with TxWindow and MaxTransmit 20 and MPS 1010),
// and the channel's disconnection either way.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2cap_frames.h"
#include "l2cap_peer.h"
#include "text_format.h"

namespace l2cair {

namespace air = qxtest::l2cap;

class ErtmAirScene : public AirScene {
 protected:
  using Bytes = qxtest::Bytes;
  using Strings = std::vector<std::string>;

  // The peer's I-frame carrying `sdu`, acknowledging every I-frame the
  // stack sent so far; in segments of the peer's MPS when it is longer.
  void peer_sdu(const Bytes &sdu) {
    if (sdu.size() <= peer_mps_) {
      peer_i(air::kUnsegmented, sdu);
      return;
    }
    const size_t first = peer_mps_ - 2;
    peer_i(air::kStart, air::sdu_start(static_cast<uint16_t>(sdu.size()), Bytes(sdu.begin(), sdu.begin() + first)));
    for (size_t at = first; at < sdu.size(); at += peer_mps_) {
      const size_t to = std::min(sdu.size(), at + peer_mps_);
      peer_i(to == sdu.size() ? air::kEnd : air::kContinuation, Bytes(sdu.begin() + at, sdu.begin() + to));
    }
  }
  void peer_i(uint8_t sar, const Bytes &info) {
    peer_->send_fcr(link_, lcid_, air::i_control(peer_tx_, ack_, sar), info);
    peer_tx_ = static_cast<uint8_t>((peer_tx_ + 1) % 64);
  }
  void peer_s(uint8_t function, bool p = false, bool f = false) {
    peer_->send_fcr(link_, lcid_, air::s_control(function, ack_, p, f));
  }
  // The next SDU the stack sent on the channel, its segments joined (in
  // order and within our MPS); the S-frames met on the way are kept in
  // s_frames_.
  std::optional<Bytes> next_sdu(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    Bytes sdu;
    size_t want = 0;
    for (;;) {
      const auto f = peer_->wait_frame(peer_cid_, timeout);
      if (!f) return std::nullopt;
      const auto fcr = air::parse_fcr(air::frame(f->cid, f->payload), true);
      if (!fcr) {
        ADD_FAILURE() << "short frame " << qxtest::hex(f->payload);
        return std::nullopt;
      }
      EXPECT_TRUE(fcr->fcs_ok) << fcr->text();
      if (fcr->s_frame) {
        s_frames_.push_back(fcr->text());
        continue;
      }
      EXPECT_EQ(fcr->tx_seq(), ack_) << "I-frames in order";
      EXPECT_LE(fcr->info.size(), peer_mps_) << "within the MPS the peer gave";
      ack_ = static_cast<uint8_t>((ack_ + 1) % 64);
      switch (fcr->sar()) {
        case air::kUnsegmented:
          return fcr->info;
        case air::kStart:
          want = static_cast<size_t>(fcr->info[0] | fcr->info[1] << 8);
          sdu.assign(fcr->info.begin() + 2, fcr->info.end());
          break;
        case air::kContinuation:
          sdu.insert(sdu.end(), fcr->info.begin(), fcr->info.end());
          break;
        default:
          sdu.insert(sdu.end(), fcr->info.begin(), fcr->info.end());
          EXPECT_EQ(sdu.size(), want) << "the SDU length of the start frame";
          return sdu;
      }
    }
  }
  // What the stack sent before its answer to the peer's Echo Request: "sig
  // <code>" for signalling, FcrFrame::text() for the channel's frames.
  Strings sent() {
    flush();
    return l2cair::sent_lines(*peer_, link_, [&](const air::Frame &f) {
      const auto fcr = air::parse_fcr(air::frame(f.cid, f.payload), true);
      if (fcr && !fcr->s_frame && f.cid == peer_cid_) ack_ = static_cast<uint8_t>((fcr->tx_seq() + 1) % 64);
      return fcr ? fcr->text() : std::string("short frame");
    });
  }
  // The same without the signalling.
  Strings channel_sent() {
    Strings out;
    for (const std::string &s : sent())
      if (s.rfind("sig", 0) != 0) out.push_back(s);
    return out;
  }

  // The peer's configuration request: `mtu` (none for 0) and ERTM with
  // its window and MPS; the stack's answer.
  std::optional<qxtest::L2capPeer::Command> peer_configures(uint16_t mtu) {
    Bytes options = mtu != 0 ? air::mtu_option(mtu) : Bytes{};
    const Bytes fcr = air::fcr_option(L2CAP_FCR_ERTM_MODE, peer_window_, 20, 0, 0, peer_mps_);
    options.insert(options.end(), fcr.begin(), fcr.end());
    peer_->send_signalling(link_, {air::configuration_request(peer_->next_id(), lcid_, 0, options)});
    return peer_->wait_command(air::kConfigurationResponse, std::chrono::seconds(2));
  }
  // The stack's configuration request, checked, and the peer's answer
  // (`result`).
  void answer_our_config(uint16_t result = L2CAP_CFG_OK) {
    const auto req = peer_->wait_command(air::kConfigurationRequest, std::chrono::seconds(2));
    ASSERT_TRUE(req) << "no Configuration Request";
    ASSERT_EQ(req->cmd.u16(0), peer_cid_);
    bool mtu = false, fcr = false;
    for (const auto &o : req->cmd.options(4)) {
      if (o.type == 0x01) {
        mtu = true;
        EXPECT_EQ(o.value, (Bytes{0x83, 0x1F})) << "MTU 8067";
      }
      if (o.type == 0x04) {
        fcr = true;
        // mode, TxWindow, MaxTransmit, time-outs, MPS 1010 (L2CAP's for 0)
        EXPECT_EQ(o.value, (Bytes{0x03, 20, 20, 0, 0, 0, 0, 0xF2, 0x03})) << qxtest::hex(o.value);
      }
    }
    EXPECT_TRUE(mtu && fcr);
    peer_->send_signalling(link_, {air::configuration_response(
                                        req->cmd.id, lcid_, 0, result,
                                        result == L2CAP_CFG_OK
                                            ? air::fcr_option(L2CAP_FCR_ERTM_MODE, 20, 20, 2000, 12000, 1010)
                                            : Bytes{})});
  }
  // The stack's Disconnection Request of the channel, answered.
  void answer_disconnection() {
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, std::chrono::seconds(2));
    ASSERT_TRUE(disc) << "no Disconnection Request";
    EXPECT_EQ(disc->cmd.u16(0), peer_cid_);
    EXPECT_EQ(disc->cmd.u16(2), lcid_);
    peer_->send_signalling(link_, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    flush();
  }
  // The peer closes the channel.
  void peer_disconnects() {
    peer_->send_signalling(link_, {air::disconnection_request(peer_->next_id(), lcid_, peer_cid_)});
    ASSERT_TRUE(peer_->wait_command(air::kDisconnectionResponse, std::chrono::seconds(2)));
    flush();
  }

  // The channel the helpers act on: its two ids and sequence numbers.
  struct Channel {
    uint16_t lcid, peer_cid;
    uint8_t peer_tx, ack;
  };
  Channel channel() const { return {lcid_, peer_cid_, peer_tx_, ack_}; }
  void use(const Channel &c) {
    lcid_ = c.lcid;
    peer_cid_ = c.peer_cid;
    peer_tx_ = c.peer_tx;
    ack_ = c.ack;
  }

  uint16_t link_ = 0x0042;      // the ACL link of the channel
  uint16_t peer_mps_ = 1000;    // the peer's MPS
  uint8_t peer_window_ = 10;    // the peer's TxWindow
  uint16_t lcid_ = 0;
  uint16_t peer_cid_ = 0x0070;
  uint8_t peer_tx_ = 0;  // the peer's next TxSeq
  uint8_t ack_ = 0;      // the stack's next TxSeq, which the peer acknowledges
  Strings s_frames_;
};

}  // namespace l2cair
