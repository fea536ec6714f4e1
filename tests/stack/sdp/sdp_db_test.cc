// SDP's data elements and local record database: element headers, the
// attribute entries peers get for every type and size, record handles,
// adding, replacing and deleting attributes against the record's limits,
// the record read-out, the sequence builders as bytes, and the UUID pattern
// search the server runs.
#include <algorithm>
#include <cstring>

#include "sdp_world.h"

namespace sdptest {
namespace {

using SdpDbTest = SdpWorld;

// The sequence builders' largest scratch: taking every buffer of this size
// leaves none for any builder.
constexpr uint16_t kScratchProbe = 800;

// ---- Data elements ----

TEST(SdpElementHeader, EveryTypeAndSizeIndexWithTheirLimits) {
  // Expected outcome for one input. When ok is false the loop stops after checking the return
  // value, so the other fields are zero placeholders in those rows.
  struct Case {
    const char *name;
    Bytes bytes;
    bool ok;
    uint8_t type;
    uint32_t len;
    size_t header_len;
  };
  // The first byte carries the type in its upper five bits and a size index in its lower three.
  // Indexes 0 to 4 mean 1, 2, 4, 8 or 16 bytes of data; 5, 6 and 7 mean that a 1-, 2- or 4-byte
  // length follows. So 0x36 is type 6 with index 6: two length bytes, a header of 3 bytes, and
  // here 2 bytes of data. Nil is the exception: its index 0 means no data, so the bytes after 0x00
  // belong to the next element.
  const Case cases[] = {
      {"unsigned 8-bit", {0x08, 0x2A}, true, UINT_DESC_TYPE, 1, 1},
      {"unsigned 16-bit", {0x09, 0x01, 0x02}, true, UINT_DESC_TYPE, 2, 1},
      {"unsigned 32-bit", {0x0A, 1, 2, 3, 4}, true, UINT_DESC_TYPE, 4, 1},
      {"unsigned 64-bit", cat({{0x0B}, counting(8)}), true, UINT_DESC_TYPE, 8, 1},
      {"unsigned 128-bit", cat({{0x0C}, counting(16)}), true, UINT_DESC_TYPE, 16, 1},
      {"signed 16-bit", {0x11, 0xFF, 0xFE}, true, TWO_COMP_INT_DESC_TYPE, 2, 1},
      {"UUID-16", {0x19, 0x11, 0x1E}, true, UUID_DESC_TYPE, 2, 1},
      {"UUID-32", {0x1A, 0, 0, 0x11, 0x1E}, true, UUID_DESC_TYPE, 4, 1},
      {"UUID-128", cat({{0x1C}, counting(16)}), true, UUID_DESC_TYPE, 16, 1},
      {"text, 1-byte length", {0x25, 0x03, 'a', 'b', 'c'}, true, TEXT_STR_DESC_TYPE, 3, 2},
      {"boolean", {0x28, 0x01}, true, BOOLEAN_DESC_TYPE, 1, 1},
      {"sequence, 2-byte length", {0x36, 0x00, 0x02, 0x08, 0x01}, true, DATA_ELE_SEQ_DESC_TYPE, 2, 3},
      {"alternative, 1-byte length", {0x3D, 0x00}, true, DATA_ELE_ALT_DESC_TYPE, 0, 2},
      {"URL", {0x45, 0x01, 'x'}, true, URL_DESC_TYPE, 1, 2},
      {"4-byte length keeps its low 16 bits", {0x37, 0x00, 0x01, 0x00, 0x02, 0x08, 0x01}, true,
       DATA_ELE_SEQ_DESC_TYPE, 2, 5},
      {"nil has no data", {0x00, 0x19, 0x11, 0x1E}, true, NULL_DESC_TYPE, 0, 1},
      {"nil at the very end", {0x00}, true, NULL_DESC_TYPE, 0, 1},
      {"nothing", {}, false, 0, 0, 0},
      {"length byte missing", {0x25}, false, 0, 0, 0},
      {"2-byte length cut", {0x36, 0x00}, false, 0, 0, 0},
      {"4-byte length cut", {0x37, 0x00, 0x00, 0x00}, false, 0, 0, 0},
      {"data past the end", {0x25, 0x05, 'a'}, false, 0, 0, 0},
      {"fixed size past the end", {0x0A, 1, 2}, false, 0, 0, 0},
      {"16 bytes announced, 15 there", cat({{0x1C}, counting(15)}), false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the case's size, so that any read past it shows.
    std::vector<uint8_t> exact(c.bytes);
    sdp::ElementHeader hdr{};
    // An empty case hands in a null pointer with size 0, so the reader must check the size before
    // it touches the first byte.
    ASSERT_EQ(sdp::sdpu_read_element_header(exact.empty() ? nullptr : exact.data(), exact.size(), &hdr), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(hdr.type, c.type);
    EXPECT_EQ(hdr.len, c.len);
    EXPECT_EQ(hdr.header_len, c.header_len);
  }
}

// An attribute entry is the ID as an unsigned 16-bit element (0x09 and two bytes), then the
// value's own header, then the value. The length function and the builder are checked against the
// same bytes, because a caller that sizes its buffer with one relies on the other to write just
// that much.
TEST(SdpAttributeEntry, HeaderFollowsTypeAndLength) {
  struct Case {
    const char *name;
    uint8_t type;
    uint32_t len;
    Bytes header;  // the value element's header
  };
  // Numbers, UUIDs and booleans get a one-byte header when their length is 1, 2, 4, 8 or 16; other
  // lengths need an explicit length. An unsigned value of 3 bytes therefore becomes 0x0D 0x03, and
  // nil, with length 0, becomes 0x05 0x00. Text, sequences, alternatives and URLs carry a length
  // even at a fixed size: the URL of 16 bytes is 0x45 0x10, not a bare one-byte header. The step
  // from one length byte to two lies between 255 and 256.
  const Case cases[] = {
      {"unsigned 1", UINT_DESC_TYPE, 1, {0x08}},
      {"unsigned 2", UINT_DESC_TYPE, 2, {0x09}},
      {"unsigned 4", UINT_DESC_TYPE, 4, {0x0A}},
      {"unsigned 8", UINT_DESC_TYPE, 8, {0x0B}},
      {"unsigned 16", UINT_DESC_TYPE, 16, {0x0C}},
      {"unsigned of an odd size", UINT_DESC_TYPE, 3, {0x0D, 0x03}},
      {"signed 2", TWO_COMP_INT_DESC_TYPE, 2, {0x11}},
      {"UUID-16", UUID_DESC_TYPE, 2, {0x19}},
      {"UUID-32", UUID_DESC_TYPE, 4, {0x1A}},
      {"UUID-128", UUID_DESC_TYPE, 16, {0x1C}},
      {"boolean", BOOLEAN_DESC_TYPE, 1, {0x28}},
      {"nil without value", NULL_DESC_TYPE, 0, {0x05, 0x00}},
      {"text always has a length", TEXT_STR_DESC_TYPE, 2, {0x25, 0x02}},
      {"text of 255", TEXT_STR_DESC_TYPE, 255, {0x25, 0xFF}},
      {"text of 256", TEXT_STR_DESC_TYPE, 256, {0x26, 0x01, 0x00}},
      {"sequence", DATA_ELE_SEQ_DESC_TYPE, 6, {0x35, 0x06}},
      {"sequence of 300", DATA_ELE_SEQ_DESC_TYPE, 300, {0x36, 0x01, 0x2C}},
      {"alternative", DATA_ELE_ALT_DESC_TYPE, 4, {0x3D, 0x04}},
      {"URL", URL_DESC_TYPE, 16, {0x45, 0x10}},
      // A length byte cannot say 300: such a value takes the 2-byte form.
      {"unsigned of 300", UINT_DESC_TYPE, 300, {0x0E, 0x01, 0x2C}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes value = counting(c.len, 0x40);
    // The attribute only points at the bytes in value, so value has to outlive both calls below.
    tSDP_LOCAL_ATTR attr{c.len, value.data(), 0x1234, c.type};
    const Bytes want = cat({{0x09, 0x12, 0x34}, c.header, value});
    EXPECT_EQ(sdpu_get_attrib_entry_len(&attr), want.size());
    Bytes out(want.size() + 4, 0xEE);
    // The room passed is exactly the entry's size, four less than the buffer has, so a builder
    // that wanted spare room would fail here.
    ASSERT_EQ(sdpu_build_attrib_entry(out.data(), want.size(), &attr), want.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(want.size())), want);
    // One byte short: nothing is written.
    Bytes short_out(want.size() - 1, 0xEE);
    // The result 0 together with untouched filler means the whole entry is measured against the
    // room before the first byte is written. A peer's buffer never gets an ID without its value.
    EXPECT_EQ(sdpu_build_attrib_entry(short_out.data(), short_out.size(), &attr), 0u);
    EXPECT_EQ(short_out, Bytes(want.size() - 1, 0xEE));
  }
}

TEST(SdpUuid, ComparedAcrossTheirTwoFourAndSixteenByteForms) {
  qxtest::LogCapture log;
  // The checks at the end count warnings in the log, so the level is set before the first
  // comparison.
  SDP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  uint8_t base_111e[16];
  // A 16-bit UUID takes bytes 2 and 3 of the Base UUID, with bytes 0 and 1 left zero; a 32-bit
  // one, as in base_32 below, takes bytes 0 to 3.
  sdpu_uuid16_to_uuid128(0x111E, base_111e);
  EXPECT_EQ(Bytes(base_111e, base_111e + 16),
            (Bytes{0x00, 0x00, 0x11, 0x1E, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}));
  Bytes base_32 = {0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  Bytes not_base = Bytes(base_111e, base_111e + 16);
  // The changed bit is in the last byte, outside the four that hold the short value. A comparison
  // that looked only at bytes 0 to 3 would wrongly call this UUID equal to 0x111E.
  not_base[15] ^= 1;
  struct Case {
    const char *name;
    Bytes a, b;
    bool same;
  };
  // The mixed-size pairs come in both orders, since the two arguments take different paths by
  // length. A 4-byte UUID equals a 2-byte one only if its upper half is zero: 0x0001111E must not
  // be shortened to 0x111E.
  const Case cases[] = {
      {"2 and 2 equal", {0x11, 0x1E}, {0x11, 0x1E}, true},
      {"2 and 2 differ", {0x11, 0x1E}, {0x11, 0x1F}, false},
      {"2 and 4", {0x11, 0x1E}, {0x00, 0x00, 0x11, 0x1E}, true},
      {"4 and 2", {0x00, 0x00, 0x11, 0x1E}, {0x11, 0x1E}, true},
      {"4 above 16 bits and 2", {0x00, 0x01, 0x11, 0x1E}, {0x11, 0x1E}, false},
      {"2 and 16 on the Base UUID", {0x11, 0x1E}, Bytes(base_111e, base_111e + 16), true},
      {"16 on the Base UUID and 2", Bytes(base_111e, base_111e + 16), {0x11, 0x1E}, true},
      {"4 and 16: bytes 0-3", {0x12, 0x34, 0x56, 0x78}, base_32, true},
      {"16 off the Base UUID and 2", not_base, {0x11, 0x1E}, false},
      {"16 and 16", base_32, base_32, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdpu_compare_uuid_arrays(c.a.data(), static_cast<uint32_t>(c.a.size()), c.b.data(),
                                       static_cast<uint16_t>(c.b.size())),
              c.same);
  }
  // The 2-, 4- and 16-byte forms are valid in either position, so none of the pairs above may have
  // left a warning.
  EXPECT_FALSE(log.contains("invalid length"));
  const uint8_t three[3] = {0x11, 0x1E, 0x00};
  // The leading bytes are the same on both sides, so the false here comes from the lengths 3 and 0
  // and not from a difference in the data. Each call logs one warning, which makes the count 2.
  EXPECT_FALSE(sdpu_compare_uuid_arrays(three, 3, three, 2));
  EXPECT_FALSE(sdpu_compare_uuid_arrays(three, 2, three, 0));
  EXPECT_EQ(log.count("sdpu_compare_uuid_arrays: invalid length"), 2u);
}

// ---- Records ----

TEST_F(SdpDbTest, HandlesCountOnFromTheLastRecordAndRestartWhenAllAreGone) {
  // The handle of the third comes back after it is deleted.
  EXPECT_EQ(SDP_CreateRecord(), 0x00010000u);
  EXPECT_EQ(SDP_CreateRecord(), 0x00010001u);
  EXPECT_EQ(SDP_CreateRecord(), 0x00010002u);
  EXPECT_TRUE(SDP_DeleteRecord(0x00010002));
  // The next handle is the last remaining record's plus one. With 0x00010002 gone the last is
  // 0x00010001, so the same number is handed out again; a handle kept after its record is deleted
  // may later name a different record.
  EXPECT_EQ(SDP_CreateRecord(), 0x00010002u);
  // Deleting the first instead: last handle + 1.
  EXPECT_TRUE(SDP_DeleteRecord(0x00010000));
  EXPECT_EQ(SDP_CreateRecord(), 0x00010003u);
  // With records present an unknown handle is an error and removes nothing, so the count below is
  // still 3. On an empty database the same kind of call reports success.
  EXPECT_FALSE(SDP_DeleteRecord(0x00010000)) << "an unknown handle";
  EXPECT_EQ(record_count(), 3);
  // Handle 0 deletes all; numbering starts again.
  EXPECT_TRUE(SDP_DeleteRecord(0));
  EXPECT_EQ(record_count(), 0);
  EXPECT_TRUE(SDP_DeleteRecord(0x12345678)) << "an empty database";
  EXPECT_EQ(SDP_CreateRecord(), 0x00010000u);
  // So does deleting the only record.
  EXPECT_TRUE(SDP_DeleteRecord(0x00010000));
  EXPECT_EQ(SDP_CreateRecord(), 0x00010000u);
}

TEST_F(SdpDbTest, ANewRecordHoldsItsHandleAndThe31stIsRefused) {
  const uint32_t first = SDP_CreateRecord();
  // The sequence header 0x35 0x08 announces 8 bytes: 3 for attribute ID 0x0000 and 5 for the
  // handle as an unsigned 32-bit element in big-endian order.
  EXPECT_EQ(read_record(first), (Bytes{0x35, 0x08, 0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_TRUE(log_.contains("SDP_CreateRecord ok, num_records:1"));
  // The loop starts at 1 because the first record already exists, so it stops with the table
  // exactly full.
  for (int i = 1; i < SDP_MAX_RECORDS; ++i) ASSERT_NE(SDP_CreateRecord(), 0u);
  // A refused creation returns 0. Callers must test for it before they pass the handle on, because
  // SDP_DeleteRecord takes 0 to mean the whole database.
  EXPECT_EQ(SDP_CreateRecord(), 0u);
  EXPECT_TRUE(log_.contains("SDP_CreateRecord fail, exceed maximum records:30"));
  EXPECT_EQ(record_count(), 30);
}

TEST_F(SdpDbTest, RecordsBehindADeletedOneKeepTheirValuesAndStayUsable) {
  const uint32_t a = SDP_CreateRecord();
  const uint32_t b = SDP_CreateRecord();
  const uint32_t c = SDP_CreateRecord();
  // The texts differ in length and in starting byte, so a value read from the wrong record or the
  // wrong offset cannot look right by chance.
  ASSERT_TRUE(add(a, 0x0100, TEXT_STR_DESC_TYPE, counting(50, 0xA0)));
  ASSERT_TRUE(add(b, 0x0100, TEXT_STR_DESC_TYPE, counting(40, 0xB0)));
  ASSERT_TRUE(add(b, 0x0200, UINT_DESC_TYPE, {0xB1, 0xB2}));
  ASSERT_TRUE(add(c, 0x0100, TEXT_STR_DESC_TYPE, counting(30, 0xC0)));
  const Bytes b_before = read_record(b);
  const Bytes c_before = read_record(c);

  // Deleting the first record moves the later ones within the table. Their attributes must then
  // refer to the values at the new place; one that still pointed to the old place would read out
  // another record's bytes.
  ASSERT_TRUE(SDP_DeleteRecord(a));
  EXPECT_EQ(read_record(b), b_before);
  EXPECT_EQ(read_record(c), c_before);
  // Changing the moved record touches its own values only.
  ASSERT_TRUE(SDP_DeleteAttribute(b, 0x0100));
  // Removing the 40-byte text slides this value from offset 44 to offset 4 in the record's value
  // area, and the attribute has to follow it.
  EXPECT_EQ(value(b, 0x0200), (Bytes{0xB1, 0xB2}));
  ASSERT_TRUE(add(b, 0x0300, UINT_DESC_TYPE, {0xB3}));
  EXPECT_EQ(value(b, 0x0300), (Bytes{0xB3}));
  EXPECT_EQ(read_record(c), c_before);
}

// ---- Attributes ----

TEST_F(SdpDbTest, AttributesStaySortedById) {
  const uint32_t h = SDP_CreateRecord();
  ASSERT_TRUE(add(h, 0x0200, UINT_DESC_TYPE, {0x02}));
  ASSERT_TRUE(add(h, 0x0001, UINT_DESC_TYPE, {0x01}));
  ASSERT_TRUE(add(h, 0x0100, UINT_DESC_TYPE, {0x10}));
  // The IDs were added as 0x0200, 0x0001, 0x0100, so the second and third had to be placed in
  // front of entries already there. The read-out below has length 0x17: 8 bytes for the handle's
  // entry and three entries of 3 + 1 + 1 bytes, 8 + 15 = 23.
  EXPECT_EQ(ids(h), (std::vector<uint16_t>{0x0000, 0x0001, 0x0100, 0x0200}));
  // Read out in that order, each value where it belongs.
  EXPECT_EQ(read_record(h), (Bytes{0x35, 0x17, 0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x09, 0x00, 0x01,
                                   0x08, 0x01, 0x09, 0x01, 0x00, 0x08, 0x10, 0x09, 0x02, 0x00, 0x08, 0x02}));
}

TEST_F(SdpDbTest, AReplacementShrinksAndRegrowsTheValueArea) {
  const uint32_t h = SDP_CreateRecord();
  // This pointer is kept across the adds below. That works because adding attributes does not move
  // a record, whereas deleting an earlier record does.
  const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(h);
  ASSERT_TRUE(add(h, 0x0001, TEXT_STR_DESC_TYPE, counting(10, 0x10)));
  ASSERT_TRUE(add(h, 0x0002, TEXT_STR_DESC_TYPE, counting(5, 0x20)));
  EXPECT_EQ(p_rec->free_pad_ptr, 4u + 10 + 5);

  ASSERT_TRUE(add(h, 0x0001, TEXT_STR_DESC_TYPE, counting(3, 0x30)));
  // A replacement first removes the old value and closes its gap, then appends the new one: 19 -
  // 10 = 9, and 9 + 3 = 12. Overwriting in place would leave 7 unused bytes behind.
  EXPECT_EQ(p_rec->free_pad_ptr, 4u + 5 + 3);
  EXPECT_EQ(value(h, 0x0001), counting(3, 0x30));
  EXPECT_EQ(value(h, 0x0002), counting(5, 0x20));
  // The handle's four bytes lie in the same area as the other values, so closing a gap must leave
  // them alone too.
  EXPECT_EQ(value(h, 0x0000), (Bytes{0x00, 0x01, 0x00, 0x00}));

  ASSERT_TRUE(add(h, 0x0001, TEXT_STR_DESC_TYPE, counting(20, 0x40)));
  EXPECT_EQ(p_rec->free_pad_ptr, 4u + 5 + 20);
  EXPECT_EQ(value(h, 0x0001), counting(20, 0x40));
  EXPECT_EQ(value(h, 0x0002), counting(5, 0x20));
  // The handle and two texts. A replacement gives back its slot before taking one, so it does not
  // raise the count.
  EXPECT_EQ(p_rec->num_attributes, 3);
}

TEST_F(SdpDbTest, ATextIsCutToTheRoomLeftWhileASequenceOfTheSameLengthFails) {
  const uint32_t h = SDP_CreateRecord();
  const Bytes before = read_record(h);
  const Bytes long_value = counting(700);

  // The area holds 600 bytes and the handle uses 4, which leaves 596. A sequence cannot simply be
  // cut there, since its last element would then announce more data than is stored.
  EXPECT_FALSE(add(h, 0x0100, DATA_ELE_SEQ_DESC_TYPE, long_value));
  // The log prints the ID in decimal: 256 is 0x0100.
  EXPECT_TRUE(log_.contains("SDP_AddAttribute fail, length exceed maximum: ID 256: attr_len:700 "));
  EXPECT_EQ(read_record(h), before);

  ASSERT_TRUE(add(h, 0x0100, TEXT_STR_DESC_TYPE, long_value));
  EXPECT_TRUE(log_.contains("SDP_AddAttribute: attr_len:700 too long. truncate to (596)"));
  // The call succeeds with fewer bytes than were passed. A caller that needs the full text has to
  // compare lengths itself, as the return value does not tell.
  EXPECT_EQ(value(h, 0x0100), counting(596));
  // The area is full: even a one-byte number has no room.
  EXPECT_FALSE(add(h, 0x0200, UINT_DESC_TYPE, {0x01}));
  EXPECT_FALSE(has_attr(h, 0x0200));
}

TEST_F(SdpDbTest, OnlyATextFillsTheAreaToExactly600Bytes) {
  const uint32_t h = SDP_CreateRecord();  // its handle takes 4 bytes
  // For types other than text the sum must stay below 600: 4 + 596 = 600 is refused, while 4 + 595
  // = 599 is accepted.
  EXPECT_FALSE(add(h, 0x0100, UINT_DESC_TYPE, counting(596)));
  EXPECT_FALSE(add(h, 0x0100, URL_DESC_TYPE, counting(596)));
  ASSERT_TRUE(add(h, 0x0100, UINT_DESC_TYPE, counting(595)));
  EXPECT_EQ(sdp_db_find_record(h)->free_pad_ptr, 599u);

  // Reaching 600 takes the cutting path, which keeps every byte here.
  ASSERT_TRUE(add(h, 0x0100, TEXT_STR_DESC_TYPE, counting(596)));
  // The room is worked out after the old 595-byte value has been dropped: 600 - 4 = 596. Were the
  // old value still counted, a single byte would be left. The message appears although nothing is
  // lost, because the branch is taken on reaching 600 and not on passing it.
  EXPECT_TRUE(log_.contains("SDP_AddAttribute: attr_len:596 too long. truncate to (596)"));
  EXPECT_EQ(sdp_db_find_record(h)->free_pad_ptr, 600u);
  EXPECT_EQ(value(h, 0x0100), counting(596));
}

TEST_F(SdpDbTest, AReplacementThatFailsLeavesTheAttributeAbsent) {
  const uint32_t h = SDP_CreateRecord();
  ASSERT_TRUE(add(h, 0x0100, UINT_DESC_TYPE, {0x01, 0x02}));
  // The old value is removed before the new length is checked, so a failure does not bring it
  // back. After false a caller cannot count on the previous value still being there.
  EXPECT_FALSE(add(h, 0x0100, DATA_ELE_SEQ_DESC_TYPE, counting(700)));
  EXPECT_FALSE(has_attr(h, 0x0100));
  EXPECT_EQ(sdp_db_find_record(h)->free_pad_ptr, 4u);
}

TEST_F(SdpDbTest, The26thAttributeIsRefusedEvenWhenItWouldSortFirst) {
  const uint32_t h = SDP_CreateRecord();
  // The handle's own attribute takes a slot like any other. Removing it leaves room for the full
  // 25 added here, with IDs 0x0010 to 0x0028.
  ASSERT_TRUE(SDP_DeleteAttribute(h, 0x0000));
  for (uint16_t id = 0x0010; id < 0x0010 + SDP_MAX_REC_ATTR; ++id) ASSERT_TRUE(add(h, id, UINT_DESC_TYPE, {0x01}));
  const std::vector<uint16_t> full = ids(h);
  ASSERT_EQ(full.size(), 25u);

  // The limit has to be checked before entries are shifted to make room at the front; otherwise
  // the attribute with the highest ID would be pushed out of the array. The next call tries the
  // other end, where no shifting is needed.
  EXPECT_FALSE(add(h, 0x0001, UINT_DESC_TYPE, {0x02}));
  EXPECT_FALSE(add(h, 0x0100, UINT_DESC_TYPE, {0x02}));
  EXPECT_EQ(ids(h), full);
  // Replacing one of the 25 still works.
  ASSERT_TRUE(add(h, 0x0010, UINT_DESC_TYPE, {0x03}));
  // The old 0x0010 frees its slot before the limit is checked, and the new one sorts back into
  // first place.
  EXPECT_EQ(ids(h), full);
  EXPECT_EQ(value(h, 0x0010), (Bytes{0x03}));
}

TEST_F(SdpDbTest, ACallersLengthNeverRunsPastTheValueArea) {
  // A length near 2^32 must not wrap the room check.
  const uint32_t h = SDP_CreateRecord();
  // The buffer holds exactly the 596 bytes that still fit beside the handle, so copying more would
  // also read past its end.
  const Bytes text = counting(596);
  // In 32 bits 4 + 0xFFFFFFFD wraps to 1, and 4 + 0xFFFFFFFF to 3. Either sum would pass a plain
  // comparison with 600, so the length must be compared in a way that cannot overflow.
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0100, UINT_DESC_TYPE, 0xFFFFFFFDu, text.data()));
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0100, DATA_ELE_SEQ_DESC_TYPE, 0xFFFFFFFFu, text.data()));
  EXPECT_FALSE(has_attr(h, 0x0100));
  // A text is cut to the room left, whatever length was claimed.
  ASSERT_TRUE(SDP_AddAttribute(h, 0x0101, TEXT_STR_DESC_TYPE, 0xFFFFFFFDu, text.data()));
  EXPECT_EQ(value(h, 0x0101), text);
}

TEST_F(SdpDbTest, EmptyAndMissingValues) {
  const uint32_t h = SDP_CreateRecord();
  // Gives the calls a pointer that is not null. With length 0 its byte is not stored.
  static const uint8_t kAny = 0;
  // Length 0 with a value: counted, with nothing stored.
  ASSERT_TRUE(SDP_AddAttribute(h, 0x0300, UINT_DESC_TYPE, 0, &kAny));
  EXPECT_TRUE(has_attr(h, 0x0300));
  // The value 0x0D appears twice with different meanings. The first is the total, 8 + 5 = 13
  // bytes; the second is the header of an unsigned element with an explicit length, here 0.
  EXPECT_EQ(read_record(h), (Bytes{0x35, 0x0D, 0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x09, 0x03, 0x00,
                                   0x0D, 0x00}));
  // No value: refused.
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0301, UINT_DESC_TYPE, 2, nullptr));
  // The null pointer is refused even at length 0, so an empty attribute still has to be added with
  // a real address.
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0301, UINT_DESC_TYPE, 0, nullptr));
  EXPECT_FALSE(has_attr(h, 0x0301));
  EXPECT_FALSE(SDP_AddAttribute(0x00020000, 0x0301, UINT_DESC_TYPE, 1, &kAny)) << "an unknown record";
}

TEST_F(SdpDbTest, DeletingAnAttributeClosesTheGap) {
  const uint32_t h = SDP_CreateRecord();
  ASSERT_TRUE(add(h, 0x0100, TEXT_STR_DESC_TYPE, counting(10, 0x10)));
  ASSERT_TRUE(add(h, 0x0050, TEXT_STR_DESC_TYPE, counting(20, 0x20)));  // sorted before, stored after
  ASSERT_TRUE(add(h, 0x0200, TEXT_STR_DESC_TYPE, counting(30, 0x30)));

  // The values are stored in the order they were added: 4, 10, 20 and 30 bytes. Taking out the 10
  // moves 0x0050 from offset 14 to 4 and 0x0200 from 34 to 24. The move has to go by storage
  // position, because 0x0050 comes before the deleted attribute in ID order but after it in the
  // area.
  ASSERT_TRUE(SDP_DeleteAttribute(h, 0x0100));
  EXPECT_TRUE(log_.contains("Deleting attr_id 0x0100 for handle 0x10000"));
  EXPECT_EQ(ids(h), (std::vector<uint16_t>{0x0000, 0x0050, 0x0200}));
  EXPECT_EQ(value(h, 0x0050), counting(20, 0x20));
  EXPECT_EQ(value(h, 0x0200), counting(30, 0x30));
  EXPECT_EQ(sdp_db_find_record(h)->free_pad_ptr, 4u + 20 + 30);
  // The space is there again: exactly 600 - 54 bytes fit as text.
  ASSERT_TRUE(add(h, 0x0300, TEXT_STR_DESC_TYPE, counting(546)));
  // 54 + 546 is exactly 600. If the deleted 10 bytes were not available again, the text would have
  // been cut to 536.
  EXPECT_EQ(value(h, 0x0300), counting(546));

  EXPECT_FALSE(SDP_DeleteAttribute(h, 0x0100)) << "already gone";
  EXPECT_FALSE(SDP_DeleteAttribute(0x00020000, 0x0050)) << "an unknown record";
}

// ---- Read-out ----

TEST_F(SdpDbTest, ReadRecordUsesTheShortHeaderUpTo255Bytes) {
  // SDP_ReadRecord returns the offset in the buffer where the record begins, and len counts from
  // that offset, header included.
  struct Case {
    const char *name;
    uint32_t text_len;  // beside the handle's 8-byte entry
    int32_t result;
    int32_t len;
    Bytes header;
  };
  // The text's own entry has 5 bytes of overhead up to 255 and 6 above. So 187 gives 8 + 192 = 200
  // bytes and len 202, and 286 gives 8 + 292 = 300 bytes and len 303. The outer header is 2 bytes
  // in the first two cases and 3 in the last.
  const Case cases[] = {
      {"entries of 200 bytes", 187, 1, 202, {0x35, 0xC8}},  // 8 + 5 + 187
      {"entries of 252 bytes", 239, 1, 254, {0x35, 0xFC}},
      {"entries of 300 bytes", 286, 0, 303, {0x36, 0x01, 0x2C}},  // 8 + 6 + 286
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the database makes each new record start at handle 0x00010000 again, which the
    // final check of the loop expects.
    ASSERT_TRUE(SDP_DeleteRecord(0));
    const uint32_t h = SDP_CreateRecord();
    ASSERT_TRUE(add(h, 0x0100, TEXT_STR_DESC_TYPE, counting(c.text_len)));
    Bytes buf(1024, 0xEE);
    // The length goes both ways: the buffer's size on the way in, the bytes used on the way out.
    // It has to be set again before each call.
    int32_t len = static_cast<int32_t>(buf.size());
    ASSERT_EQ(SDP_ReadRecord(h, buf.data(), &len), c.result);
    EXPECT_EQ(len, c.len);
    // Entries start at offset 3 in either case, behind room for the longest header. The short
    // header is written directly before them, at offset 1, so nothing has to be moved; a caller
    // that reads from offset 0 would then get one stale byte first.
    const auto from = buf.begin() + c.result;
    EXPECT_EQ(Bytes(from, from + static_cast<long>(c.header.size())), c.header);
    const Bytes entries(from + static_cast<long>(c.header.size()), from + len);
    EXPECT_EQ(entries.size(), static_cast<size_t>(len) - c.header.size());
    EXPECT_EQ(Bytes(entries.begin(), entries.begin() + 8), (Bytes{0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00}));
  }
}

TEST_F(SdpDbTest, AShortBufferStopsBeforeTheFirstEntryThatDoesNotFit) {
  const uint32_t h = SDP_CreateRecord();
  ASSERT_TRUE(add(h, 0x0100, TEXT_STR_DESC_TYPE, counting(20)));  // entry of 25
  ASSERT_TRUE(add(h, 0x0200, UINT_DESC_TYPE, {0x12, 0x34}));      // entry of 6
  const Bytes handle_entry = {0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00};
  const Bytes text_entry = cat({{0x09, 0x01, 0x00, 0x25, 0x14}, counting(20)});

  // Each entry needs its value length + 6 free, however long it really is.
  EXPECT_EQ(read_record(h, 3 + 8 + 25), cat({{0x35, 0x08}, handle_entry}));
  // One byte more is enough for the text, and the header now says 0x21: 8 + 25 = 33.
  EXPECT_EQ(read_record(h, 3 + 8 + 26), cat({{0x35, 0x21}, handle_entry, text_entry}));
  // The 7 bytes left are one more than the number's real entry of 6, but less than the 2 + 6 that
  // are asked for. With 8 left, in the next check, it is read and the total becomes 0x27.
  EXPECT_EQ(read_record(h, 3 + 8 + 25 + 7), cat({{0x35, 0x21}, handle_entry, text_entry}));
  EXPECT_EQ(read_record(h, 3 + 8 + 25 + 8), cat({{0x35, 0x27}, handle_entry, text_entry, {0x09, 0x02, 0x00, 0x09,
                                                                                         0x12, 0x34}}));
  // With room for the header alone the result is an empty sequence and not an error.
  EXPECT_EQ(read_record(h, 3), (Bytes{0x35, 0x00}));
}

TEST_F(SdpDbTest, ReadRecordRefusals) {
  const uint32_t h = SDP_CreateRecord();
  uint8_t buf[64];
  int32_t len = sizeof(buf);
  EXPECT_EQ(SDP_ReadRecord(h + 1, buf, &len), -1);
  EXPECT_EQ(SDP_ReadRecord(h, nullptr, &len), -1);
  EXPECT_EQ(SDP_ReadRecord(h, buf, nullptr), -1);
  len = 2;  // no room even for the header
  EXPECT_EQ(SDP_ReadRecord(h, buf, &len), -1);
  // The length is signed, so a negative one must be refused before it is used as a size, where it
  // would turn into a very large number.
  len = -5;
  EXPECT_EQ(SDP_ReadRecord(h, buf, &len), -1);
}

// ---- Builders ----

TEST_F(SdpDbTest, BuildersAsBytes) {
  const uint32_t h = SDP_CreateRecord();
  // Each layer gives its protocol UUID, the number of parameters and the parameters themselves.
  // Values beyond that number are not written.
  const tSDP_PROTO_ENTRY stack[] = {{UUID_PROTOCOL_L2CAP, 1, {0x0019, 0}}, {UUID_PROTOCOL_RFCOMM, 1, {5, 0}}};
  ASSERT_TRUE(SDP_AddProtocolList(h, 2, stack));
  // The L2CAP parameter is written as a 16-bit number and the RFCOMM one as a single byte. The
  // layers are therefore 3 + 3 = 6 and 3 + 2 = 5 bytes inside their sequence headers.
  EXPECT_EQ(value(h, ATTR_ID_PROTOCOL_DESC_LIST),
            (Bytes{0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x05}));

  const tSDP_PROTO_LIST lists[] = {
      {2, {{UUID_PROTOCOL_L2CAP, 1, {0x001B, 0}}, {0x0017, 1, {0x0104, 0}}}},
      {1, {{0x0008, 0, {0, 0}}}},
  };
  ASSERT_TRUE(SDP_AddAdditionProtoLists(h, 2, lists));
  // This attribute has one more level: a sequence for each list, holding a sequence for each
  // layer. The first list is 0x10 long, two layers of 2 + 6 bytes; the second wraps one layer
  // without parameters, 3 bytes in 2 + 3.
  EXPECT_EQ(value(h, ATTR_ID_ADDITION_PROTO_DESC_LISTS),
            (Bytes{0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x1B, 0x35, 0x06, 0x19, 0x00, 0x17, 0x09,
                   0x01, 0x04, 0x35, 0x05, 0x35, 0x03, 0x19, 0x00, 0x08}));

  ASSERT_TRUE(SDP_AddProfileDescriptorList(h, 0x111E, 0x0106));
  EXPECT_EQ(value(h, ATTR_ID_BT_PROFILE_DESC_LIST), (Bytes{0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x06}));

  ASSERT_TRUE(SDP_AddLanguageBaseAttrIDList(h, 0x656E, 0x006A, 0x0100));
  // Three 16-bit numbers follow each other, in the order of the arguments.
  EXPECT_EQ(value(h, ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST),
            (Bytes{0x09, 0x65, 0x6E, 0x09, 0x00, 0x6A, 0x09, 0x01, 0x00}));

  const uint16_t services[] = {0x111E, 0x1203};
  ASSERT_TRUE(SDP_AddServiceClassIdList(h, 2, services));
  EXPECT_EQ(value(h, ATTR_ID_SERVICE_CLASS_ID_LIST), (Bytes{0x19, 0x11, 0x1E, 0x19, 0x12, 0x03}));

  const uint8_t types[] = {UINT_DESC_TYPE, TEXT_STR_DESC_TYPE, UUID_DESC_TYPE, BOOLEAN_DESC_TYPE};
  // The three arrays run in parallel: entry i of each describes element i.
  const uint8_t lens[] = {1, 3, 2, 1};
  const uint8_t v0[] = {0x2A}, v1[] = {'a', 'b', 'c'}, v2[] = {0x11, 0x1E}, v3[] = {0x01};
  const uint8_t *const vals[] = {v0, v1, v2, v3};
  ASSERT_TRUE(SDP_AddSequence(h, 0x0300, 4, types, lens, vals));
  // Every element takes a fixed-size header for lengths 1, 2, 4, 8 and 16.
  EXPECT_EQ(value(h, 0x0300), (Bytes{0x08, 0x2A, 0x25, 0x03, 'a', 'b', 'c', 0x19, 0x11, 0x1E, 0x28, 0x01}));

  const uint16_t uuids[] = {0x1101, 0x1102};
  ASSERT_TRUE(SDP_AddUuidSequence(h, 0x0301, 2, uuids));
  EXPECT_EQ(value(h, 0x0301), (Bytes{0x19, 0x11, 0x01, 0x19, 0x11, 0x02}));

  // Sequences are written with their outer header; the profile list is a
  // sequence holding one sequence.
  const Bytes record = read_record(h);
  // In the record the stored 8 bytes get the attribute ID and the outer header 0x35 0x08 in front,
  // so both sequence levels are visible here.
  const Bytes profile_entry = {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x09, 0x01, 0x06};
  EXPECT_NE(std::search(record.begin(), record.end(), profile_entry.begin(), profile_entry.end()), record.end());
}

TEST_F(SdpDbTest, SequenceBuildersCutOffAtTheirLimits) {
  const uint32_t h = SDP_CreateRecord();
  // Elements of 2 + 100 bytes: the fourth would pass 400 bytes.
  const Bytes text = counting(100);
  const uint8_t types[5] = {TEXT_STR_DESC_TYPE, TEXT_STR_DESC_TYPE, TEXT_STR_DESC_TYPE, TEXT_STR_DESC_TYPE,
                            TEXT_STR_DESC_TYPE};
  uint8_t lens[5] = {100, 100, 100, 100, 100};
  const uint8_t *const vals[5] = {text.data(), text.data(), text.data(), text.data(), text.data()};
  ASSERT_TRUE(SDP_AddSequence(h, 0x0300, 5, types, lens, vals));
  EXPECT_TRUE(log_.contains("SDP_AddSequence - too long, add 3 elements of 5"));
  // Three elements make 3 * 102 = 306 bytes; a fourth would make 408. The call still returns true,
  // so only the log shows that two elements were left out.
  EXPECT_EQ(value(h, 0x0300).size(), 306u);
  // A fourth element that ends at exactly 400 bytes is kept.
  log_.clear();
  // 306 + 2 + 92 = 400, so the limit itself is still allowed. The new value fits only because the
  // stored 306 bytes are dropped first: 4 + 306 + 400 would exceed the record's 600.
  lens[3] = 92;
  ASSERT_TRUE(SDP_AddSequence(h, 0x0300, 4, types, lens, vals));
  EXPECT_FALSE(log_.contains("too long"));
  EXPECT_EQ(value(h, 0x0300).size(), 400u);

  // UUIDs: the one that passes 397 bytes is the last kept.
  ASSERT_TRUE(SDP_DeleteAttribute(h, 0x0300));
  // The 400-byte sequence had to be deleted before this step, since 4 + 400 + 399 bytes do not fit
  // in one record.
  std::vector<uint16_t> uuids(140);
  for (size_t i = 0; i < uuids.size(); ++i) uuids[i] = static_cast<uint16_t>(0x1100 + i);
  ASSERT_TRUE(SDP_AddUuidSequence(h, 0x0301, 140, uuids.data()));
  // Each UUID takes 3 bytes and the limit is looked at after writing. After 132 of them there are
  // 396 bytes, which is not above 397, so number 133 is written too and ends at 399.
  EXPECT_TRUE(log_.contains("SDP_AddUuidSequence - too long, add 133 uuids of 140"));
  const Bytes kept = value(h, 0x0301);
  ASSERT_EQ(kept.size(), 399u);
  EXPECT_EQ(Bytes(kept.end() - 3, kept.end()), (Bytes{0x19, 0x11, 0x84}));  // uuid 132
  log_.clear();
  // 132 UUIDs end at 396 bytes, the longest list that does not reach the cut.
  ASSERT_TRUE(SDP_AddUuidSequence(h, 0x0301, 132, uuids.data()));
  EXPECT_FALSE(log_.contains("too long"));
  EXPECT_EQ(value(h, 0x0301).size(), 396u);
}

TEST_F(SdpDbTest, ProtocolListsBeyondTheirRecordsAreRefused) {
  const uint32_t h = SDP_CreateRecord();
  // The entry announces three parameters but carries two. The count has to be refused before the
  // builder loops over it, or it would read beyond the parameters given.
  const tSDP_PROTO_ENTRY three_params[] = {{UUID_PROTOCOL_L2CAP, 3, {0x0019, 0x0100}}};
  EXPECT_FALSE(SDP_AddProtocolList(h, 1, three_params));
  tSDP_PROTO_LIST four_layers[1] = {};
  four_layers[0].num_elems = 4;
  EXPECT_FALSE(SDP_AddAdditionProtoLists(h, 1, four_layers));
  EXPECT_FALSE(has_attr(h, ATTR_ID_PROTOCOL_DESC_LIST));
  EXPECT_FALSE(has_attr(h, ATTR_ID_ADDITION_PROTO_DESC_LISTS));

  // Lists longer than the builders' scratch fail instead of running past it.
  std::vector<tSDP_PROTO_ENTRY> layers(100, tSDP_PROTO_ENTRY{UUID_PROTOCOL_L2CAP, 2, {1, 2}});
  // Each layer takes 2 + 3 + 3 + 3 = 11 bytes, so 100 layers would need 1100, more than the
  // 800-byte scratch.
  EXPECT_FALSE(SDP_AddProtocolList(h, static_cast<uint16_t>(layers.size()), layers.data()));
  // Each list takes 2 + 3 * 11 = 35 bytes, so 40 lists would need 1400. Each one is valid by
  // itself; it is the sum that is too long.
  std::vector<tSDP_PROTO_LIST> lists(40, tSDP_PROTO_LIST{3, {layers[0], layers[0], layers[0]}});
  EXPECT_FALSE(SDP_AddAdditionProtoLists(h, static_cast<uint16_t>(lists.size()), lists.data()));
  // 300 UUIDs of 3 bytes would need 900. Unlike the UUID sequence above, this builder refuses the
  // list instead of storing the part that fits.
  std::vector<uint16_t> services(300, 0x1101);
  EXPECT_FALSE(SDP_AddServiceClassIdList(h, static_cast<uint16_t>(services.size()), services.data()));
  EXPECT_EQ(ids(h), (std::vector<uint16_t>{0x0000}));
}

TEST_F(SdpDbTest, EveryBuilderWithoutAScratchBufferFailsByName) {
  const uint32_t h = SDP_CreateRecord();
  std::vector<void *> held;
  // The buffers are kept in held so that they can be given back. The loop ends when the allocator
  // returns null.
  for (void *p = GKI_getbuf(kScratchProbe); p != nullptr; p = GKI_getbuf(kScratchProbe)) held.push_back(p);
  const uint8_t type = UINT_DESC_TYPE, len = 1, v = 1;
  const uint8_t *const vals[] = {&v};
  const uint16_t uuid = 0x1101;
  const tSDP_PROTO_ENTRY layer = {UUID_PROTOCOL_L2CAP, 0, {}};
  const tSDP_PROTO_LIST list = {1, {layer}};
  struct Case {
    const char *name;
    bool result;
  };
  // The builders run here, while the table is being filled and the buffers are still held. The
  // table keeps their results, so the checks can wait until the buffers are free again.
  const Case cases[] = {
      {"SDP_AddSequence", SDP_AddSequence(h, 0x0300, 1, &type, &len, vals)},
      {"SDP_AddUuidSequence", SDP_AddUuidSequence(h, 0x0301, 1, &uuid)},
      {"SDP_AddProtocolList", SDP_AddProtocolList(h, 1, &layer)},
      {"SDP_AddAdditionProtoLists", SDP_AddAdditionProtoLists(h, 1, &list)},
      {"SDP_AddProfileDescriptorList", SDP_AddProfileDescriptorList(h, 0x111E, 0x0106)},
      {"SDP_AddLanguageBaseAttrIDList", SDP_AddLanguageBaseAttrIDList(h, 0x656E, 0x006A, 0x0100)},
      {"SDP_AddServiceClassIdList", SDP_AddServiceClassIdList(h, 1, &uuid)},
  };
  // The buffers go back before anything is checked, so neither the checks nor a later test meets
  // an empty pool.
  for (void *p : held) GKI_freebuf(p);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.result);
    // Each message starts with the builder's own name, and a count of 1 shows that the builder
    // gave up once and that no other one reported under its name.
    EXPECT_EQ(log_.count(std::string(c.name) + " cannot get a buffer!"), 1u);
  }
  EXPECT_EQ(ids(h), (std::vector<uint16_t>{0x0000}));
}

// ---- Queries ----

class SdpSearchTest : public SdpWorld {
 protected:
  // Builds the pattern a search takes from UUIDs in big-endian bytes. Each must fit into an
  // entry's value, at most 16 bytes, and the list must stay within uuid_entry, since neither is
  // checked here.
  static tSDP_UUID_SEQ pattern(std::initializer_list<Bytes> uuids) {
    tSDP_UUID_SEQ seq{};
    for (const Bytes &u : uuids) {
      tSDP_UUID_SEQ_ENTRY &e = seq.uuid_entry[seq.num_uids++];
      e.len = static_cast<uint16_t>(u.size());
      memcpy(e.value, u.data(), u.size());
    }
    return seq;
  }
  // The handles of the records matching, in order.
  static std::vector<uint32_t> matches(const tSDP_UUID_SEQ &seq) {
    std::vector<uint32_t> out;
    // A null record starts the search at the beginning, and passing the last match continues
    // behind it. The database must not change during the loop, as p points into it.
    for (const tSDP_LOCAL_REC *p = sdp_db_service_search(nullptr, &seq); p != nullptr;
         p = sdp_db_service_search(p, &seq))
      out.push_back(p->record_handle);
    return out;
  }
};

TEST_F(SdpSearchTest, ARecordMatchesWhenItHoldsEveryUuidOfThePattern) {
  // 1: hands-free on RFCOMM; 2: an L2CAP-only service; 3: hands-free listed
  // as a 128-bit UUID on the Base UUID; 4: a Service ID attribute.
  const uint32_t r1 = SDP_CreateRecord();
  const uint16_t hf = 0x111E;
  ASSERT_TRUE(SDP_AddServiceClassIdList(r1, 1, &hf));
  const tSDP_PROTO_ENTRY stack[] = {{UUID_PROTOCOL_L2CAP, 0, {}}, {UUID_PROTOCOL_RFCOMM, 1, {3, 0}}};
  ASSERT_TRUE(SDP_AddProtocolList(r1, 2, stack));
  const uint32_t r2 = SDP_CreateRecord();
  const uint16_t a2dp = 0x110B;
  ASSERT_TRUE(SDP_AddServiceClassIdList(r2, 1, &a2dp));
  // The count 1 takes just the first layer of the shared stack, so this record has L2CAP but not
  // RFCOMM.
  ASSERT_TRUE(SDP_AddProtocolList(r2, 1, stack));
  const uint32_t r3 = SDP_CreateRecord();
  uint8_t hf128[16];
  sdpu_uuid16_to_uuid128(hf, hf128);
  // The value is written by hand, as SDP_AddServiceClassIdList takes 16-bit UUIDs only. 0x1C is
  // the header of a 16-byte UUID.
  ASSERT_TRUE(add(r3, ATTR_ID_SERVICE_CLASS_ID_LIST, DATA_ELE_SEQ_DESC_TYPE, cat({{0x1C}, Bytes(hf128, hf128 + 16)})));
  const uint32_t r4 = SDP_CreateRecord();
  // Here the UUID is the attribute's value itself and not an element in a sequence, so the search
  // has to look at both kinds.
  ASSERT_TRUE(add(r4, ATTR_ID_SERVICE_ID, UUID_DESC_TYPE, {0x12, 0x34}));

  struct Case {
    const char *name;
    tSDP_UUID_SEQ seq;
    std::vector<uint32_t> want;
  };
  // The UUIDs of a pattern may lie in different attributes and at different depths, but in one
  // record: r1 has 0x111E in its class list and 0x0003 inside its protocol list. In the last case
  // r2 has 0x110B and r1 has 0x0003, and neither record has both, so nothing matches. UUIDs are
  // compared by value across sizes, which is why r3 turns up for the short forms as well.
  const Case cases[] = {
      {"both UUIDs only where both are", pattern({{0x11, 0x1E}, {0x00, 0x03}}), {r1}},
      {"one UUID in several records, in order", pattern({{0x11, 0x1E}}), {r1, r3}},
      {"a protocol UUID", pattern({{0x01, 0x00}}), {r1, r2}},
      {"a 32-bit pattern UUID", pattern({{0x00, 0x00, 0x11, 0x1E}}), {r1, r3}},
      {"a 32-bit UUID above 16 bits", pattern({{0x00, 0x01, 0x11, 0x1E}}), {}},
      {"a 128-bit pattern UUID", pattern({Bytes(hf128, hf128 + 16)}), {r1, r3}},
      {"a UUID attribute", pattern({{0x12, 0x34}}), {r4}},
      {"nothing holds it", pattern({{0x11, 0x1F}}), {}},
      {"one of two missing", pattern({{0x11, 0x0B}, {0x00, 0x03}}), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.seq), c.want);
  }
  tSDP_UUID_SEQ too_many = pattern({{0x11, 0x1E}});
  // The one entry that is filled in would match r1 and r3. The empty result shows that the count
  // is refused and not just cut down to the limit.
  too_many.num_uids = SDP_MAX_UUIDS_PER_SEQ + 1;
  EXPECT_EQ(matches(too_many), std::vector<uint32_t>{});
}

TEST_F(SdpSearchTest, NestedSequencesAreSearchedThreeLevelsDeep) {
  const Bytes uuid = {0x19, 0xAB, 0xCD};
  // The attribute's own sequence content holds `levels` more sequences, the
  // innermost holding the UUID.
  auto nested = [&](int levels) {
    Bytes v = uuid;
    // Each pass wraps what is there in one more sequence. Two passes give 0x35 0x05 0x35 0x03 0x19
    // 0xAB 0xCD.
    for (int i = 0; i < levels; ++i) v = cat({{0x35, static_cast<uint8_t>(v.size())}, v});
    return v;
  };
  for (int levels = 0; levels <= 5; ++levels) {
    SCOPED_TRACE(levels);
    ASSERT_TRUE(SDP_DeleteRecord(0));
    const uint32_t h = SDP_CreateRecord();
    // The number in front makes the search step over an element that cannot match before it
    // reaches the nested part.
    ASSERT_TRUE(add(h, 0x0300, DATA_ELE_SEQ_DESC_TYPE, cat({{0x08, 0x01}, nested(levels)})));
    // The limit bounds the recursion, whatever depth a record was stored with. A UUID below the
    // third nested level counts as absent, and the search goes on without an error.
    EXPECT_EQ(matches(pattern({{0xAB, 0xCD}})).size(), levels <= 3 ? 1u : 0u);
  }
}

TEST_F(SdpSearchTest, MalformedStoredSequencesAreWalkedOnlyWithinTheirValue) {
  struct Case {
    const char *name;
    Bytes value;
    bool found;
  };
  // An element that claims more than is left ends the walk, but a UUID found before it still
  // counts. In the second case 0x35 0x10 claims 16 bytes with 3 there, so it is not entered,
  // although the UUID is plainly inside. In the last case the length 0x00010003 is taken as 3,
  // which fits exactly.
  const Case cases[] = {
      {"UUID before an element running past the end", {0x19, 0xAB, 0xCD, 0x35, 0xFF, 0x19}, true},
      {"UUID inside an element running past the end", {0x35, 0x10, 0x19, 0xAB, 0xCD}, false},
      {"UUID after a nil", {0x00, 0x19, 0xAB, 0xCD}, true},
      {"length bytes cut", {0x36, 0x00}, false},
      {"UUID cut", {0x19, 0xAB}, false},
      {"UUID of an invalid length", {0x1D, 0x03, 0x00, 0xAB, 0xCD}, false},
      {"4-byte length's high bits ignored", {0x37, 0x00, 0x01, 0x00, 0x03, 0x19, 0xAB, 0xCD}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SDP_DeleteRecord(0));
    const uint32_t h = SDP_CreateRecord();
    // Adding does not look into a sequence's content, so these values are accepted as they are.
    // The search itself therefore has to check each length against the end of the value.
    ASSERT_TRUE(add(h, 0x0300, DATA_ELE_SEQ_DESC_TYPE, c.value));
    EXPECT_EQ(matches(pattern({{0xAB, 0xCD}})).size(), c.found ? 1u : 0u);
  }
}

TEST_F(SdpSearchTest, RecordByHandleAndAttributeInRange) {
  const uint32_t h = SDP_CreateRecord();
  ASSERT_TRUE(add(h, 0x0100, UINT_DESC_TYPE, {0x01}));
  ASSERT_TRUE(add(h, 0x0200, UINT_DESC_TYPE, {0x02}));
  const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(h);
  ASSERT_NE(p_rec, nullptr);
  EXPECT_EQ(sdp_db_find_record(h + 1), nullptr);
  // Handle 0 stands for the whole database in SDP_DeleteRecord only; a lookup finds nothing under
  // it.
  EXPECT_EQ(sdp_db_find_record(0), nullptr);
  // The range includes both ends, and the lowest ID in it is returned. A caller can go through a
  // range by asking again from the found ID plus one, as the third call does with 0x0101.
  EXPECT_EQ(sdp_db_find_attr_in_rec(p_rec, 0x0001, 0xFFFF)->id, 0x0100);
  EXPECT_EQ(sdp_db_find_attr_in_rec(p_rec, 0x0100, 0x0100)->id, 0x0100);
  EXPECT_EQ(sdp_db_find_attr_in_rec(p_rec, 0x0101, 0x0200)->id, 0x0200);
  // The range lies between the two stored IDs, so the result is null. A caller must test for that
  // before using the attribute.
  EXPECT_EQ(sdp_db_find_attr_in_rec(p_rec, 0x0101, 0x01FF), nullptr);
  EXPECT_EQ(sdp_db_find_attr_in_rec(p_rec, 0x0201, 0xFFFF), nullptr);
}

}  // namespace
}  // namespace sdptest
