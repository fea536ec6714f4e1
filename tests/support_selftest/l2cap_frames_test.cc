// The L2CAP frame tools of the test rig: every builder's bytes, the
// fragmenter and reassembler round trip at the sizes that matter, the
// reassembler's faults, and the parsers' bounds.
#include <gtest/gtest.h>

#include "l2cap_frames.h"

namespace qxtest {
namespace {

using namespace l2cap;

// Multi-byte fields are little endian, and where a builder takes an explicit length it goes out as
// given, even if the data is shorter. In the flow control row 2000 is 0x07D0, sent as d0 07, and
// in the signalling row the frame length 8 covers two commands of 4 bytes each.
TEST(L2capFrames, BuildersLayOutEachCommandAndOption) {
  struct Case {
    const char *name;
    Bytes built;
    const char *expected;
  };
  const Case cases[] = {
      {"command reject, MTU", command_reject(1, 1, {0xA0, 0x02}), "01 01 04 00 01 00 a0 02"},
      {"connection request", connection_request(2, 0x1001, 0x0040), "02 02 04 00 01 10 40 00"},
      {"connection response", connection_response(3, 0x0041, 0x0040, 1, 2), "03 03 08 00 41 00 40 00 01 00 02 00"},
      {"configuration request", configuration_request(4, 0x0040, 1, mtu_option(672)),
       "04 04 08 00 40 00 01 00 01 02 a0 02"},
      {"configuration response", configuration_response(5, 0x0040, 0, 3, option(0x07, {})),
       "05 05 08 00 40 00 00 00 03 00 07 00"},
      {"disconnection request", disconnection_request(6, 0x0041, 0x0040), "06 06 04 00 41 00 40 00"},
      {"disconnection response", disconnection_response(7, 0x0041, 0x0040), "07 07 04 00 41 00 40 00"},
      {"echo request", echo_request(8, {0xAB}), "08 08 01 00 ab"},
      {"echo response", echo_response(9), "09 09 00 00"},
      {"information request", information_request(10, 2), "0a 0a 02 00 02 00"},
      {"information response", information_response(11, 2, 0, {0xB8, 0, 0, 0}), "0b 0b 08 00 02 00 00 00 b8 00 00 00"},
      {"command with a false length", command(0x0C, 12, {1}, 9), "0c 0c 09 00 01"},
      {"flush timeout", flush_timeout_option(0xFFFF), "02 02 ff ff"},
      {"QoS", qos_option(1, 2, 3, 4, 5, 6, 7),
       "03 16 07 01 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00"},
      {"retransmission and flow control", fcr_option(3, 10, 20, 2000, 12000, 1010), "04 09 03 0a 14 d0 07 e0 2e f2 03"},
      {"FCS", fcs_option(1), "05 01 01"},
      {"extended flow", ext_flow_option(1, 2, 0x0300, 4, 5, 6),
       "06 10 01 02 00 03 04 00 00 00 05 00 00 00 06 00 00 00"},
      {"option with a false length", option(0x03, {}, 0), "03 00"},
      {"signalling frame", signalling({echo_request(1), echo_request(2)}), "08 00 01 00 08 01 00 00 08 02 00 00"},
      {"frame with a false length", frame(0x0040, {1, 2}, 7), "07 00 40 00 01 02"},
  };
  // The expected text is not normalised, so it must be written just as hex() prints it: lower
  // case, with single spaces.
  for (const Case &c : cases) EXPECT_EQ(hex(c.built), c.expected) << c.name;
}

TEST(L2capFrames, FragmentsReassembleIntoTheFrameAtEveryBoundary) {
  struct Case {
    size_t payload;
    size_t acl_size;
    size_t packets;
  };
  // Empty, exactly one packet, one byte over, many packets.
  const Case cases[] = {{0, 192, 1}, {188, 192, 1}, {189, 192, 2}, {700, 192, 4}, {1691, 27, 63}, {3000, 1021, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.payload);
    Bytes payload(c.payload);
    // The pattern repeats after 256 bytes, and no ACL size used here is a multiple of that, so
    // neighbouring fragments swapped or repeated would show in the payload.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
    const std::vector<Bytes> packets = fragment(0x0ABC, frame(0x0041, payload), c.acl_size);
    ASSERT_EQ(packets.size(), c.packets);
    Reassembler r;
    std::optional<Frame> got;
    for (size_t i = 0; i < packets.size(); ++i) {
      // acl_size limits the ACL data only; the H4 type byte and the 4-byte ACL header come on top.
      EXPECT_LE(packets[i].size(), 5 + c.acl_size);
      EXPECT_EQ(packets[i][2] >> 4, i == 0 ? 0x2 : 0x1);  // flags, handle bits 8-11 0xA
      got = r.feed(packets[i]);
      // The frame must come out with the last packet and not before, so i + 1 == packets.size() is
      // the one step where a value is expected.
      EXPECT_EQ(got.has_value(), i + 1 == packets.size());
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->handle, 0x0ABC);
    EXPECT_EQ(got->cid, 0x0041);
    EXPECT_EQ(got->payload, payload);
    EXPECT_EQ(got->boundary_flags.size(), c.packets);
    EXPECT_TRUE(r.faults().empty());
    EXPECT_TRUE(r.open_handles().empty());
  }
}

// Each frame is 304 bytes with its header, 192 + 112, so it needs two packets. The second handle
// finishes first, which shows that partial frames are kept per handle. Handle 1 starts with flag 0
// instead of the default 2, and the flags are reported as they came.
TEST(L2capFrames, FramesOnTwoHandlesInterleave) {
  const Bytes a(300, 0xAA), b(300, 0xBB);
  const auto pa = fragment(1, frame(0x40, a), 192, 0);
  const auto pb = fragment(2, frame(0x41, b), 192);
  Reassembler r;
  EXPECT_FALSE(r.feed(pa[0]));
  EXPECT_FALSE(r.feed(pb[0]));
  EXPECT_EQ(r.open_handles(), (std::vector<uint16_t>{1, 2}));
  auto fb = r.feed(pb[1]);
  auto fa = r.feed(pa[1]);
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fa->payload, a);
  EXPECT_EQ(fa->boundary_flags, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(fb->payload, b);
}

TEST(L2capFrames, ReassemblerFaultsDropTheFrame) {
  const auto two = fragment(1, frame(0x40, Bytes(200, 1)), 192);
  struct Case {
    const char *name;
    std::vector<Bytes> packets;
    const char *fault;
  };
  // Each row breaks one rule. The third announces 1 byte and carries 2; the fifth holds a complete
  // empty frame, so its false ACL length of 9 against 4 is the only reason to refuse it.
  const Case cases[] = {
      {"continuation without a start", {h4::acl(1, 1, {1, 2, 3})}, "continuation without a start"},
      {"a start while a frame is open", {two[0], two[0]}, "starts before the last one ended"},
      {"more than the L2CAP length", {h4::acl(1, 2, {1, 0, 0x40, 0, 7, 8})}, "longer than its L2CAP length"},
      {"a start too short for the L2CAP header", {h4::acl(1, 2, {1, 0})}, "without an L2CAP header"},
      {"an ACL length that is not the packet's", {h4::acl(1, 2, {0, 0, 0x40, 0}, 9)}, "wrong length"},
      {"not ACL", {h4::event(0x0E, {1})}, "not an ACL packet"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    for (const Bytes &p : c.packets) EXPECT_FALSE(r.feed(p));
    ASSERT_FALSE(r.faults().empty());
    // Matches a part of the newest fault, leaving the rest of the wording free.
    EXPECT_NE(r.faults().back().find(c.fault), std::string::npos) << r.faults().back();
  }
}

TEST(L2capFrames, ParsersReadOnlyWhatTheLengthsCover) {
  Bytes options = mtu_option(48);
  for (uint8_t b : fcs_option(0)) options.push_back(b);
  options.push_back(0x03);  // an option cut after its type
  Bytes payload = configuration_request(1, 0x0040, 0, options);
  for (uint8_t b : information_request(2, 3)) payload.push_back(b);
  // Starts out true so that the check below proves the parser clears it.
  bool truncated = true;
  const std::vector<SigCommand> cmds = parse_signalling(payload, &truncated);
  EXPECT_FALSE(truncated);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(describe(cmds[0]), "code 0x04 id 1 data 40 00 00 00 01 02 30 00 05 01 00 03");
  EXPECT_EQ(cmds[0].u16(0), 0x0040);
  // The data is 12 bytes: channel and flags take 4, the options 8. A 16-bit read at 11 has one
  // byte left and a 32-bit read at 10 has two, so both give 0 rather than a partial value.
  EXPECT_EQ(cmds[0].u16(11), 0);  // past the end
  EXPECT_EQ(cmds[0].u32(10), 0u);
  // Options start after the channel and flags, at offset 4. The lone type byte at the end has no
  // length and is left out, without losing the two options before it.
  const auto opts = cmds[0].options(4);
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].type, 0x01);
  EXPECT_EQ(opts[0].value, (Bytes{0x30, 0x00}));
  EXPECT_EQ(opts[1].type, 0x05);
  EXPECT_TRUE(cmds[0].options(99).empty());
  EXPECT_EQ(cmds[1].code, kInformationRequest);
  EXPECT_EQ(cmds[1].u16(0), 3);

  // A command whose length runs past the payload ends the parse.
  Bytes cut = echo_request(3, {1, 2});
  // Announces 5 data bytes but carries 1. The complete command before it is still returned.
  for (uint8_t b : command(kEchoRequest, 4, {1}, 5)) cut.push_back(b);
  const auto partial = parse_signalling(cut, &truncated);
  EXPECT_TRUE(truncated);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].data, (Bytes{1, 2}));
  // Three bytes cannot hold the 4-byte command header, so no command comes out.
  EXPECT_TRUE(parse_signalling({0x08, 0x01, 0x00}, &truncated).empty());
  EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace qxtest
