// What two stacks' HCI logs show of a channel in the enhanced
// retransmission or streaming mode, read frame by frame from the btsnoop
// bytes and through tshark.
//
//   const std::string log = whole_log(pair.a());       // after the stack stopped
//   expect_channel_frames(log, L2CAP_FCR_ERTM_MODE, 391, 595);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stack_pair.h"

namespace qxtest {

// A side's whole HCI log, once its stack has stopped. The log starts a new
// file every 16383 packets and keeps the one before as ".bak"; the two are
// joined (with mergecap) when there is one.
std::string whole_log(const RemoteStack &s);

// One frame on a dynamic channel: control field, information (SDU length
// included), whether its FCS is right.
struct ChannelFrame {
  bool sent = false;
  uint16_t cid = 0;
  uint16_t ctrl = 0;
  Bytes info;
  bool fcs_ok = false;
  bool s_frame() const { return (ctrl & 1) != 0; }
  uint8_t tx_seq() const { return static_cast<uint8_t>((ctrl >> 1) & 0x3F); }
  uint8_t req_seq() const { return static_cast<uint8_t>((ctrl >> 8) & 0x3F); }
  uint8_t sar() const { return static_cast<uint8_t>(ctrl >> 14); }
};

// The frames on dynamic channels in a btsnoop log, in log order, each
// direction's ACL packets joined into frames on their own; faults (an
// unreadable record, bad fragments) in `*faults`.
std::vector<ChannelFrame> channel_frames(const std::string &path, std::vector<std::string> *faults);

// What one side's log shows of its one dynamic channel in `mode`, each
// direction apart: every I- and S-frame's FCS is right (the rule itself
// checked on its vector first); I-frames count TxSeq up from 0 modulo 64,
// past 64 frames; segments are at most `sent_mps` bytes going out and
// `received_mps` coming in, and join into SDUs of the start frame's length;
// in ERTM every ReqSeq acknowledges only I-frames the other side has sent
// by then, and the last acknowledges them all. tshark, having seen the
// configuration, reads the same control fields, SAR and SDU lengths.
void expect_channel_frames(const std::string &path, uint8_t mode, uint16_t sent_mps, uint16_t received_mps);

}  // namespace qxtest
