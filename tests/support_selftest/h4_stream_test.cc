/*
 * Checks the splitting of an H4 byte stream into packets and junk, along with the functions that
 * build packets and read fields from them. The parser keeps a partial packet between feeds, so one
 * stream is parsed whole, checked against literal bytes, and then used as the reference for the
 * same stream cut at each position. Further tests feed the parser directly to watch junk runs and
 * its idle state. Builders are compared with handwritten wire bytes, and the readers must return
 * nothing when a packet is too short for the field.
 */
#include "h4_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace qxtest {
namespace {

// Cuts are offsets from the start of the stream, ascending and no larger than its size, or the
// unsigned lengths would wrap. Cuts {2, 5} on 10 bytes feed 2, 3 and 5 bytes; no cuts means one
// feed. A single parser takes all the chunks, so its state must survive from one to the next.
std::vector<H4Item> feed_in_chunks(const Bytes &stream, const std::vector<size_t> &cuts) {
  H4Parser parser;
  std::vector<H4Item> items;
  size_t start = 0;
  for (size_t cut : cuts) {
    parser.feed(stream.data() + start, cut - start, items);
    start = cut;
  }
  parser.feed(stream.data() + start, stream.size() - start, items);
  return items;
}

// One of each packet type, a zero-length event and an ACL whose length
// needs its high byte.
Bytes mixed_stream() {
  Bytes s;
  auto add = [&](const Bytes &b) { s.insert(s.end(), b.begin(), b.end()); };
  add(h4::command(0x0C03));
  add(h4::command_complete(0x0C03, {0x00}));
  // 300 is 0x012C: a parser that used the low byte alone would take 44 payload bytes and lose its
  // place.
  add(h4::acl(0x0042, 2, Bytes(300, 0x5A)));
  add({h4::kSco, 0x01, 0x00, 0x02, 0xAA, 0xBB});
  add(from_hex("04 0e 00"));
  return s;
}

TEST(H4Parser, EverySplitOfAStreamGivesTheSamePackets) {
  Bytes stream = mixed_stream();
  auto whole = feed_in_chunks(stream, {});
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0].bytes, from_hex("01 03 0c 00"));
  EXPECT_EQ(whole[1].bytes, from_hex("04 0e 04 01 03 0c 00"));
  EXPECT_EQ(whole[2].bytes.size(), 305u);
  EXPECT_EQ(whole[3].bytes, from_hex("03 01 00 02 aa bb"));
  EXPECT_EQ(whole[4].bytes, from_hex("04 0e 00"));
  // The two-part cuts fall inside headers, between the two ACL length bytes and exactly between
  // packets.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    auto items = feed_in_chunks(stream, {cut});
    ASSERT_EQ(items.size(), whole.size()) << "cut at " << cut;
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].bytes, whole[i].bytes) << "cut at " << cut;
  }
  // Byte by byte.
  std::vector<size_t> cuts;
  for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
  auto items = feed_in_chunks(stream, cuts);
  ASSERT_EQ(items.size(), whole.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].bytes, whole[i].bytes);
}

// A junk run ends at the next byte that can start a packet, here 01; the zeros after it belong to
// the command. The trailing 11 00 is handed out at the end of the feed rather than held, which is
// why the parser is idle.
TEST(H4Parser, BytesThatBeginNoPacketComeOutAsJunkBetweenPackets) {
  H4Parser parser;
  std::vector<H4Item> items;
  Bytes s = from_hex("00 ff 05 01 00 00 00 11 00");
  parser.feed(s.data(), s.size(), items);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].junk);
  EXPECT_EQ(items[0].bytes, from_hex("00 ff 05"));
  EXPECT_FALSE(items[1].junk);
  EXPECT_EQ(items[1].bytes, from_hex("01 00 00 00"));
  EXPECT_TRUE(items[2].junk);
  EXPECT_EQ(items[2].bytes, from_hex("11 00"));
  EXPECT_TRUE(parser.idle());
}

TEST(H4Parser, HalfAPacketStaysPendingUntilTheRestArrives) {
  H4Parser parser;
  std::vector<H4Item> items;
  Bytes acl_header = from_hex("02 01 20 ff ff");  // announces 65535 bytes
  parser.feed(acl_header.data(), acl_header.size(), items);
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(parser.idle());
  Bytes body(65535, 0x00);
  // All but the last byte, so the largest length the field can hold is still incomplete. The final
  // byte then gives 5 header bytes plus 65535, 65540 in all.
  parser.feed(body.data(), body.size() - 1, items);
  EXPECT_TRUE(items.empty());
  parser.feed(body.data(), 1, items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].bytes.size(), 65540u);
}

struct BuilderCase {
  const char *name;
  Bytes built;
  const char *wire;
};

// An explicit length replaces the computed one without padding or cutting the payload. For the ACL
// start, flags 2 above handle 0x0abc make 0x2abc, sent as bc 2a.
TEST(H4Builders, BuildTheWireBytes) {
  const BuilderCase cases[] = {
      {"command with parameters", h4::command(0xFC18, from_hex("00 00 c0 c6 2d 00")), "01 18 fc 06 00 00 c0 c6 2d 00"},
      {"command complete", h4::command_complete(0x0C03, {0x00}), "04 0e 04 01 03 0c 00"},
      {"nop complete without status", h4::command_complete(0x0000, {}), "04 0e 03 01 00 00"},
      {"command status", h4::command_status(0x0401, 0x0C, 0), "04 0f 04 0c 00 01 04"},
      {"hardware error", h4::hardware_error(0x42), "04 10 01 42"},
      {"acl start fragment", h4::acl(0x0abc, 2, {0x01, 0x02}), "02 bc 2a 02 00 01 02"},
      {"acl with a lying length", h4::acl(0x0001, 2, {0x01}, 0xffff), "02 01 20 ff ff 01"},
      {"l2cap frame with a lying length", h4::l2cap_frame(0x0040, {0x09}, 0xffff), "ff ff 40 00 09"},
  };
  for (const auto &c : cases) EXPECT_EQ(hex(c.built), hex(from_hex(c.wire))) << c.name;
}

// The packet stays at 255 bytes whatever the name's length. "BCM" is followed by zeros, while 300
// characters are cut to the 248 of the field, leaving no room for a terminating zero.
TEST(H4Builders, LocalNameFillsItsFieldAndAnOverlongNameLosesItsTerminator) {
  Bytes short_name = h4::read_local_name_complete("BCM");
  ASSERT_EQ(short_name.size(), 255u);
  EXPECT_EQ(hex(Bytes(short_name.begin(), short_name.begin() + 11)), "04 0e fc 01 14 0c 00 42 43 4d 00");
  EXPECT_EQ(short_name.back(), 0x00);
  Bytes full = h4::read_local_name_complete(std::string(300, 'X'));
  ASSERT_EQ(full.size(), 255u);
  EXPECT_EQ(full.back(), 'X');
}

TEST(H4Views, ReadAnswersAndRefuseShortPackets) {
  Bytes cc = from_hex("04 0e 0a 01 09 10 00 42 00 00 01 aa 00");
  EXPECT_EQ(h4::answered_opcode(cc), 0x1009);
  EXPECT_EQ(h4::answer_status(cc), 0x00);
  // A Command Status puts the status first, then the credit and the opcode, so both readers must
  // tell the two events apart.
  Bytes cs = from_hex("04 0f 04 01 01 09 08");
  EXPECT_EQ(h4::answered_opcode(cs), 0x0809);
  EXPECT_EQ(h4::answer_status(cs), 0x01);
  Bytes short_cc = from_hex("04 0e 00");
  EXPECT_FALSE(h4::answered_opcode(short_cc));
  EXPECT_FALSE(h4::answer_status(short_cc));
  Bytes nop = from_hex("04 0e 03 01 00 00");
  // Opcode 0 is a present value, distinct from the empty result for a short packet; the status is
  // absent because the event ends after the opcode.
  EXPECT_EQ(h4::answered_opcode(nop), 0x0000);
  EXPECT_FALSE(h4::answer_status(nop));
  EXPECT_FALSE(h4::command_opcode(from_hex("01 03")));
  EXPECT_EQ(h4::acl_handle(from_hex("02 bc 2a 00 00")), 0x0abc);
}

}  // namespace
}  // namespace qxtest
