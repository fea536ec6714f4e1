/*
 * Checks a channel's traffic in a btsnoop log twice: by its own parser and against tshark.
 * channel_frames cuts the file into records, joins ACL packets into L2CAP frames and splits off
 * control field and FCS. expect_channel_frames then walks those frames in log order with one
 * running state per direction, and writes a text row for each. The rows must finally equal
 * tshark's, so both must see the same frames in the same order.
 */
#include "fcr_log_check.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "btsnoop_check.h"
#include "h4_stream.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_frames.h"

namespace qxtest {
namespace {

using Rows = std::vector<std::vector<std::string>>;

uint16_t le16_at(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Always four lowercase digits, such as 0x0040, because the result is compared as text with
// tshark's column.
std::string hex4(uint16_t v) {
  char t[8];
  snprintf(t, sizeof t, "0x%04x", v);
  return t;
}

}  // namespace

std::string whole_log(const RemoteStack &s) {
  const std::string current = s.btsnoop_path();
  const std::string before = current + ".bak";
  if (access(before.c_str(), F_OK) != 0) return current;
  const std::string joined_path = s.root() + "/btsnoop_whole.log";
  // With -a the files are joined in the order given, not by timestamp, so the older one has to
  // come first. The btsnoop format is asked for because channel_frames parses the result by fixed
  // offsets.
  const std::string cmd = "mergecap -a -F btsnoop -w '" + joined_path + "' '" + before + "' '" + current + "'";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  return joined_path;
}

// A record that runs past the end of the file ends the walk with a fault, and the frames found
// before it are still returned.
std::vector<ChannelFrame> channel_frames(const std::string &path, std::vector<std::string> *faults) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    faults->push_back("cannot open " + path);
    return {};
  }
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  Bytes file(size > 0 ? static_cast<size_t>(size) : 0);
  if (fread(file.data(), 1, file.size(), f) != file.size()) faults->push_back("cannot read " + path);
  fclose(f);
  auto be32 = [&file](size_t at) {
    return static_cast<uint32_t>(file[at] << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3]);
  };
  std::vector<ChannelFrame> out;
  // The two directions interleave in the log, so each needs its own joiner or their fragments
  // would mix.
  l2cap::Reassembler joined[2];  // [received, sent]
  constexpr size_t kFileHeader = 16;
  constexpr size_t kRecordHeader = 24;  // original length, included length, flags, drops, time
  for (size_t at = kFileHeader; at < file.size();) {
    if (at + kRecordHeader > file.size()) {
      faults->push_back("truncated record header");
      break;
    }
    const uint32_t len = be32(at + 4);
    // Bit 0 of the record flags is set for a packet that came from the controller to the host.
    const bool received = (be32(at + 8) & 1) != 0;
    at += kRecordHeader;
    if (at + len > file.size()) {
      faults->push_back("truncated record");
      break;
    }
    const Bytes packet(file.begin() + static_cast<ptrdiff_t>(at), file.begin() + static_cast<ptrdiff_t>(at + len));
    at += len;
    if (packet.empty() || packet[0] != h4::kAcl) continue;
    const std::optional<l2cap::Frame> frame = joined[received ? 0 : 1].feed(packet);
    // Four payload bytes are the least that hold a control field and an FCS; the offsets below
    // rely on it.
    if (!frame || frame->cid < L2CAP_BASE_APPL_CID || frame->payload.size() < 4) continue;
    ChannelFrame c;
    c.sent = !received;
    c.cid = frame->cid;
    // length(2) cid(2) then the rest, as the FCS covers it
    Bytes whole(4 + frame->payload.size());
    whole[0] = static_cast<uint8_t>(frame->payload.size());
    whole[1] = static_cast<uint8_t>(frame->payload.size() >> 8);
    whole[2] = static_cast<uint8_t>(frame->cid);
    whole[3] = static_cast<uint8_t>(frame->cid >> 8);
    std::copy(frame->payload.begin(), frame->payload.end(), whole.begin() + 4);
    // Leaves out the two FCS bytes. A 10-byte payload makes whole 14 bytes and body 12, so info is
    // the 6 bytes from offset 6 to 11.
    const size_t body = whole.size() - 2;
    c.fcs_ok = l2cap::fcs16(whole.data(), body) == le16_at(whole, body);
    c.ctrl = le16_at(whole, 4);
    c.info.assign(whole.begin() + 6, whole.begin() + static_cast<ptrdiff_t>(body));
    out.push_back(std::move(c));
  }
  for (const l2cap::Reassembler &r : joined) faults->insert(faults->end(), r.faults().begin(), r.faults().end());
  return out;
}

void expect_channel_frames(const std::string &path, uint8_t mode, uint16_t sent_mps, uint16_t received_mps) {
  SCOPED_TRACE(path);
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  // Fatal, since each fcs_ok below would mean nothing if the computation itself were wrong.
  ASSERT_EQ(l2cap::fcs16(abc, sizeof abc), 0x9738) << "the FCS rule itself";
  std::vector<std::string> faults;
  const std::vector<ChannelFrame> frames = channel_frames(path, &faults);
  EXPECT_EQ(faults, std::vector<std::string>{});
  struct Direction {
    uint32_t i_frames = 0;  // I-frames so far
    uint32_t acked = 0;     // of the other direction's, as ReqSeq tells
    uint32_t s_frames = 0;
    uint32_t sdus = 0;
    int32_t sdu_left = -1;  // bytes of the SDU being joined, -1 none
  } dir[2];                 // [received, sent]
  // One row per frame, with the columns in the order of the tshark fields requested below.
  std::vector<std::vector<std::string>> ours;
  for (const ChannelFrame &f : frames) {
    Direction &d = dir[f.sent ? 1 : 0];
    const Direction &other = dir[f.sent ? 0 : 1];
    const std::string at = std::string(f.sent ? "sent" : "received") + " frame " + std::to_string(d.i_frames);
    EXPECT_TRUE(f.fcs_ok) << at;
    if (mode == L2CAP_FCR_ERTM_MODE) {
      // Unwraps the 6-bit ReqSeq into a running total. With 62 acknowledged, a ReqSeq of 3 adds (3
      // - 62) & 0x3F = 5 and gives 67. A step backwards from 10 to 9 reads as 63 more, which the
      // next check catches unless that many frames were sent.
      const uint32_t acked = d.acked + ((f.req_seq() - d.acked) & 0x3F);
      EXPECT_LE(acked, other.i_frames) << at << ": ReqSeq " << unsigned{f.req_seq()} << " acknowledges unsent frames";
      d.acked = acked;
    }
    if (f.s_frame()) {
      EXPECT_EQ(mode, L2CAP_FCR_ERTM_MODE) << at << ": an S-frame in streaming mode";
      EXPECT_TRUE(f.info.empty()) << at;
      ++d.s_frames;
      // An S-frame has no TxSeq, SAR or SDU length, so those columns stay empty. It also leaves
      // the I-frame count alone, as it uses up no sequence number.
      ours.push_back({hex4(f.cid), "0x0001", std::to_string(f.req_seq()), "", "", ""});
      continue;
    }
    // The count before this frame is its expected TxSeq, so the 65th I-frame must carry 0 again. A
    // retransmitted frame would repeat an old number and fail here.
    EXPECT_EQ(f.tx_seq(), d.i_frames & 0x3F) << at;
    ++d.i_frames;
    Bytes data = f.info;
    std::string sdu_len;
    if (f.sar() == L2CAP_FCR_START_SDU) {
      // Fatal because the two length bytes are read and erased next.
      ASSERT_GE(data.size(), 2u) << at;
      sdu_len = std::to_string(le16_at(data, 0));
      EXPECT_EQ(d.sdu_left, -1) << at << ": a start while an SDU is open";
      d.sdu_left = le16_at(data, 0);
      // The SDU length field counts neither towards the segment limit nor towards the SDU's own
      // bytes.
      data.erase(data.begin(), data.begin() + 2);
    } else if (f.sar() != L2CAP_FCR_UNSEG_SDU) {
      EXPECT_GE(d.sdu_left, 0) << at << ": a segment without a start";
    }
    EXPECT_LE(data.size(), f.sent ? sent_mps : received_mps) << at;
    // An SDU of 1000 bytes in segments of 391, 391 and 218 leaves 609, 218 and then 0. Start and
    // middle segments must leave something over, and the end segment exactly nothing.
    if (f.sar() != L2CAP_FCR_UNSEG_SDU) d.sdu_left -= static_cast<int32_t>(data.size());
    if (f.sar() == L2CAP_FCR_START_SDU || f.sar() == L2CAP_FCR_CONT_SDU) {
      EXPECT_GT(d.sdu_left, 0) << at;
    }
    if (f.sar() == L2CAP_FCR_END_SDU) {
      EXPECT_EQ(d.sdu_left, 0) << at;
      d.sdu_left = -1;
    }
    if (f.sar() == L2CAP_FCR_UNSEG_SDU || f.sar() == L2CAP_FCR_END_SDU) ++d.sdus;
    ours.push_back({hex4(f.cid), "0x0000", std::to_string(f.req_seq()), std::to_string(f.tx_seq()),
                    std::to_string(f.sar()), sdu_len});
  }
  // Both directions need at least 65 I-frames, so a log with traffic one way only fails.
  for (const Direction &d : dir) {
    EXPECT_GT(d.i_frames, 64u) << "the sequence numbers did not wrap";
    EXPECT_EQ(d.sdu_left, -1) << "an SDU left open";
  }
  if (mode == L2CAP_FCR_ERTM_MODE) {
    EXPECT_GT(dir[1].s_frames + dir[0].s_frames, 0u);
    EXPECT_EQ(dir[1].acked, dir[0].i_frames) << "not all received frames acknowledged";
    EXPECT_EQ(dir[0].acked, dir[1].i_frames) << "not all sent frames acknowledged";
  } else {
    EXPECT_EQ(dir[0].s_frames + dir[1].s_frames, 0u);
  }
  // The filter has to select the same dynamic channels as channel_frames does, or the rows would
  // not pair up.
  const Rows decoded =
      tshark_fields(path, "btl2cap.cid >= 0x0040",
                    {"btl2cap.cid", "btl2cap.control_type", "btl2cap.control_reqseq", "btl2cap.control_txseq",
                     "btl2cap.control_sar", "btl2cap.sdulength"});
  Rows theirs;
  for (const auto &row : decoded) {
    std::vector<std::string> r = row;
    // ReqSeq, TxSeq and SAR as plain numbers (tshark prints some in hex)
    for (size_t i = 2; i <= 4; ++i)
      if (!r[i].empty()) r[i] = std::to_string(strtoul(r[i].c_str(), nullptr, 0));
    theirs.push_back(r);
  }
  EXPECT_EQ(theirs, ours);
}

}  // namespace qxtest
