// A phone's AVDTP signalling as literal bytes over the scripted L2CAP peer:
// its commands to the head unit's end points and the head unit's answers
// and commands, one single-packet message at a time.
//
//   qxtest::avdt::AirSignalling sig(peer, handle, kPeerSigCid);
//   sig.set_channel(our_cid);                       // once the channel is open
//   sig.command(kSetConfiguration, 1, rest);        // the head unit's answer
//   sig.expect_command(kSuspend);                   // and answered
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "avdt_frames.h"
#include "l2cap_peer.h"

namespace qxtest {
namespace avdt {

// Media transport and SBC 44.1 kHz joint stereo, bit pool 2 to 53, as a
// SET_CONFIGURATION carries it after the end point.
inline const Bytes kSbcConfigElements = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};

// The next message the head unit sent on the signalling channel, whose
// phone's end is `peer_cid`.
inline std::optional<Message> sent_on(L2capPeer &peer, uint16_t peer_cid,
                                      std::chrono::milliseconds within = std::chrono::seconds(2)) {
  const auto f = peer.wait_frame(peer_cid, within);
  if (!f) return std::nullopt;
  return parse_single(f->payload);
}
// The phone's command to end point `seid` on the signalling channel
// (`our_cid` the head unit's end), with the next of the phone's labels;
// the head unit's answer.
inline Message command_on(L2capPeer &peer, uint16_t handle, uint16_t our_cid, uint16_t peer_cid, uint8_t &label,
                          uint8_t signal, uint8_t seid, const Bytes &rest = {}) {
  Bytes params = {static_cast<uint8_t>(seid << 2)};
  params.insert(params.end(), rest.begin(), rest.end());
  const uint8_t l = label++ & 0x0F;
  peer.send_frame(handle, our_cid, single(l, kCommand, signal, params));
  const std::optional<Message> m = sent_on(peer, peer_cid);
  EXPECT_TRUE(m) << "no answer to signal " << int(signal);
  if (!m) return {};
  EXPECT_EQ(m->label, l);
  EXPECT_EQ(m->signal, signal);
  return *m;
}

class AirSignalling {
 public:
  AirSignalling(L2capPeer &peer, uint16_t handle, uint16_t peer_cid) : peer_(peer), handle_(handle), peer_cid_(peer_cid) {}
  // The head unit's end of the signalling channel.
  void set_channel(uint16_t our_cid) { our_cid_ = our_cid; }
  uint16_t channel() const { return our_cid_; }

  void send(const Bytes &pkt) { peer_.send_frame(handle_, our_cid_, pkt); }
  std::optional<Message> sent(std::chrono::milliseconds within = std::chrono::seconds(2)) {
    return sent_on(peer_, peer_cid_, within);
  }
  Message command(uint8_t signal, uint8_t seid, const Bytes &rest = {}) {
    return command_on(peer_, handle_, our_cid_, peer_cid_, label_, signal, seid, rest);
  }
  // The head unit's next command, which must be `signal`; accepted.
  void expect_command(uint8_t signal) {
    const std::optional<Message> m = sent();
    ASSERT_TRUE(m) << "no command " << int(signal);
    ASSERT_EQ(m->type, kCommand);
    ASSERT_EQ(m->signal, signal);
    send(single(m->label, kResponse, signal));
  }

 private:
  L2capPeer &peer_;
  uint16_t handle_;
  uint16_t peer_cid_;
  uint16_t our_cid_ = 0;
  uint8_t label_ = 0;
};

}  // namespace avdt
}  // namespace qxtest
