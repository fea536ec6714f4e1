// OBEX packets and headers: making a packet from the pools, every adder at
// the edge of its room, and every reader over malformed packets as a phone
// may send them.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "obx_world.h"

namespace obxtest {
namespace {

using ObxHdrsTest = ObxWorld;

// Drives the OBX packet functions from both sides: packets are made from the GKI pools and filled
// by the adders, and received packets given as raw bytes are handed to the readers. The adders run
// from a table against a packet whose free room is set exactly, and their bytes are compared with
// a snapshot or a literal. The readers run against a table of malformed packets, where each entry
// lists the headers a correct walk passes and Expect derives from that list what the readers must
// return. Smaller tests then pin single rules on hand-made PUT requests. The GKI pools are shared
// by all of this, so packets and drained buffers have to be given back, and log_ is cleared before
// a message is looked for.
constexpr uint8_t kLargePool = 4;

// Every buffer of a pool taken, given back at the end.
class PoolDrain {
 public:
  // Takes buffers until the free count reaches 0, so an allocation from this pool fails for as
  // long as the object lives. Create whatever needs a buffer of this pool before draining it.
  explicit PoolDrain(uint8_t pool) {
    while (GKI_poolfreecount(pool) != 0) bufs_.push_back(GKI_getpoolbuf(pool));
  }
  // One object owns the buffers it took. Its scope therefore decides when the pool is usable
  // again, and a copy of it would free them a second time.
  ~PoolDrain() {
    for (void *p : bufs_) GKI_freebuf(p);
  }

 private:
  std::vector<void *> bufs_;
};

// Total less free buffers. Callers compare it with an earlier reading rather than with a fixed
// number, as other buffers of the pool may already be taken.
uint16_t in_use(uint8_t pool) { return static_cast<uint16_t>(GKI_poolcount(pool) - GKI_poolfreecount(pool)); }

// ---- Packet creation ----

TEST_F(ObxHdrsTest, ANewPacketOnAnIdleSystem) {
  obx_packet_t *p = OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE);
  ASSERT_NE(p, nullptr);
  // Event 0 goes with a packet still being built. The readers then take its headers from the first
  // byte, with no opcode and length in front, as the "a packet being built" entry of kMalformed
  // expects.
  EXPECT_EQ(p->event, 0);
  EXPECT_EQ(p->offset, 31);
  EXPECT_EQ(p->len, 0);
  EXPECT_EQ(p->layer_specific, 222);  // MTU 255 less 33
  GKI_freebuf(p);
}

TEST_F(ObxHdrsTest, ALargeReceivePacketTakesTheLargePoolThenFallsBack) {
  obx_handle_t handle = 0;
  on_stack([&] {
    obx_client_cb_t *p_cb = obx_cl_alloc_cb();
    ASSERT_NE(p_cb, nullptr);
    // Only the receive MTU is raised. The send MTU stays at 255, so the two calls below get
    // different room through the same control block.
    p_cb->ll.rx_mtu = OBX_MAX_MTU;
    handle = p_cb->ll.handle;
  });
  {
    const uint16_t before = in_use(kLargePool);
    // The mask bit in the handle makes OBX_HdrInit size the packet by the receive MTU, giving 8067
    // - 33 = 8034 bytes of room. The bare handle further down goes by the send MTU and gives 222.
    obx_packet_t *p = OBX_HdrInit(static_cast<obx_handle_t>(handle | OBX_HANDLE_RX_MTU_MASK), 8106);
    ASSERT_NE(p, nullptr);
    // One more buffer in use shows that the packet came out of the large pool itself, not from
    // another pool with big enough buffers.
    EXPECT_EQ(in_use(kLargePool), before + 1);
    EXPECT_EQ(GKI_get_buf_size(p), GKI_get_pool_bufsize(kLargePool));
    EXPECT_EQ(p->layer_specific, 8067 - 33);
    GKI_freebuf(p);
    // By the send MTU, which is not known yet (255).
    p = OBX_HdrInit(handle, 8106);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->layer_specific, 222);
    GKI_freebuf(p);
  }
  {
    // With the large pool empty the request is retried at 4160 bytes. The room must then shrink to
    // 4160 - 8 - 33 = 4119, the 8 being the BT_HDR, since room worked out from the MTU would reach
    // past the end of the smaller buffer.
    PoolDrain large(kLargePool);
    log_.clear();
    obx_packet_t *p = OBX_HdrInit(static_cast<obx_handle_t>(handle | OBX_HANDLE_RX_MTU_MASK), 8106);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(log_.contains("Out of Large buffers. Trying pkt_size:4160")) << log_.dump();
    EXPECT_EQ(GKI_get_buf_size(p), 4160);
    EXPECT_EQ(p->layer_specific, 4160 - 8 - 33);  // the room of the buffer had, not the MTU
    GKI_freebuf(p);

    // The large pool is still drained here, because its PoolDrain lives to the end of the same
    // block. Both the first choice and the retry now fail, and the result is null.
    PoolDrain pool3(3), pool9(9);  // every pool that holds 4160 bytes
    log_.clear();
    EXPECT_EQ(OBX_HdrInit(static_cast<obx_handle_t>(handle | OBX_HANDLE_RX_MTU_MASK), 8106), nullptr);
    EXPECT_TRUE(log_.contains("OBX_HdrInit: No buffers for size (4160)")) << log_.dump();
  }
  // The control block is looked up again by its handle, since p_cb existed only inside the first
  // lambda.
  on_stack([&] { obx_cl_free_cb(obx_cl_get_cb(handle)); });
}

TEST_F(ObxHdrsTest, ARequestSmallerThanItsHeaderStillGetsAPacket) {
  // Three bytes are fewer than the 31 kept free in front of the data, so the size asked for cannot
  // be used as it is.
  obx_packet_t *p = OBX_HdrInit(OBX_HANDLE_NULL, 3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->offset, 31);
  // offset counts from the first byte after the BT_HDR, so offset plus room may reach at most the
  // buffer size less that header. Adders trust layer_specific, and a larger value would let them
  // write past the buffer.
  EXPECT_LE(p->offset + p->layer_specific, GKI_get_buf_size(p) - static_cast<int>(sizeof(BT_HDR)));
  GKI_freebuf(p);
}

// ---- Adders ----

// A packet with exactly `room` bytes of room and one header already in it,
// and a copy of its data area to tell a refused add left it alone.
struct Built {
  obx_packet_t *p;
  Bytes before;
  // The 2-byte session header put in first makes a refused add distinguishable from an emptied
  // packet, and makes the adders append rather than start at the front. The snapshot comes last so
  // that it includes the forced room.
  explicit Built(uint16_t room) : p(OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE)) {
    OBX_Add1ByteHdr(p, OBX_HI_SESSION_SN, 9);
    // layer_specific holds the bytes still free, and each successful add lowers it. Overwriting it
    // sets the room to the byte whatever the buffer could hold. Keep the value within the 222 - 2
    // = 220 bytes really left.
    p->layer_specific = room;
    before = snapshot();
  }
  ~Built() { GKI_freebuf(p); }
  Bytes snapshot() const {
    // The BT_HDR is copied too, so a changed len or layer_specific shows as well as a stray data
    // byte. The 300 bytes after it cover offset 31 plus 222 bytes of room, 253 in all, and the
    // buffer has to be at least that large for the copy to stay inside it.
    Bytes b(sizeof(BT_HDR) + 300);
    memcpy(b.data(), p, b.size());
    return b;
  }
  // Skips the 2-byte header from the constructor, so it needs a packet whose len is still at least
  // 2.
  Bytes added() const { return bytes_of(p->data + p->offset + 2, p->len - 2u); }
};

// 0x263A has two different non-zero bytes, so an adder that wrote the low byte first would be
// caught: the expected order is 0x26, 0x3A.
const uint16_t kName[] = {'a', 0x263A};
const uint8_t kTwo[] = {0xAA, 0xBB};
uint8_t g_item_value[] = {0x11, 0x22};
// The second triplet has no value and a null pointer. It must be written as its tag and a length
// of 0, with nothing read through the pointer.
const obx_triplet_t kItems[] = {{0x01, 2, g_item_value}, {0x02, 0, nullptr}};

struct AddCase {
  const char *name;
  // Called three times per entry, with exact room, one byte short and a null packet, so it must
  // not keep state between calls.
  std::function<bool(obx_packet_t *)> add;
  Bytes written;  // its need is its size
};

const std::vector<AddCase> &add_cases() {
  // The length field counts the whole header, its own 3 leading bytes included: two bytes of Who
  // give 3 + 2 = 5. Text adders append a NUL character of two bytes, so ASCII "abc" gives 3 + 2 *
  // 4 = 11. The four UTF-8 bytes F0 9F 98 80 become the surrogate pair D83D DE00, so "a" with them
  // also needs 3 + 2 * 4 = 11. Type counts its NUL and Time leaves it out. A null Name is still
  // written, as a bare 3-byte header.
  static const std::vector<AddCase> cases = {
      {"one byte", [](obx_packet_t *p) { return OBX_Add1ByteHdr(p, OBX_HI_SRM, 1); }, {0x97, 0x01}},
      {"four bytes", [](obx_packet_t *p) { return OBX_Add4ByteHdr(p, OBX_HI_CONN_ID, 0x01020304); },
       {0xCB, 1, 2, 3, 4}},
      {"byte sequence", [](obx_packet_t *p) { return OBX_AddByteStrHdr(p, OBX_HI_WHO, kTwo, 2); },
       {0x4A, 0, 5, 0xAA, 0xBB}},
      {"empty byte sequence", [](obx_packet_t *p) { return OBX_AddByteStrHdr(p, OBX_HI_HTTP, nullptr, 0); },
       {0x47, 0, 3}},
      {"Unicode", [](obx_packet_t *p) { return OBX_AddUnicodeHdr(p, OBX_HI_NAME, kName, 2); },
       {0x01, 0, 7, 0x00, 'a', 0x26, 0x3A}},
      {"Unicode of no characters", [](obx_packet_t *p) { return OBX_AddUnicodeHdr(p, OBX_HI_DESCRIPTION, nullptr, 0); },
       {0x05, 0, 3}},
      {"triplets", [](obx_packet_t *p) { return OBX_AddTriplet(p, OBX_HI_SESSION_PARAM, kItems, 2); },
       {0x52, 0, 9, 0x01, 2, 0x11, 0x22, 0x02, 0}},
      {"Type with its NUL", [](obx_packet_t *p) { return OBX_AddTypeHdr(p, "x/y"); },
       {0x42, 0, 7, 'x', '/', 'y', 0}},
      {"Length", [](obx_packet_t *p) { return OBX_AddLengthHdr(p, 0x1234); }, {0xC3, 0, 0, 0x12, 0x34}},
      {"Body", [](obx_packet_t *p) { return OBX_AddBodyHdr(p, kTwo, 2, false); }, {0x48, 0, 5, 0xAA, 0xBB}},
      {"End of Body", [](obx_packet_t *p) { return OBX_AddBodyHdr(p, kTwo, 1, true); }, {0x49, 0, 4, 0xAA}},
      {"Who", [](obx_packet_t *p) { return OBX_AddWhoHdr(p, kTwo, 1); }, {0x4A, 0, 4, 0xAA}},
      {"Application Parameters", [](obx_packet_t *p) { return OBX_AddAppParamHdr(p, kItems, 1); },
       {0x4C, 0, 7, 0x01, 2, 0x11, 0x22}},
      {"Permissions", [](obx_packet_t *p) { return OBX_AddPermissionHdr(p, 1, 2, 3); }, {0xD6, 0, 1, 2, 3}},
      {"Time without its NUL", [](obx_packet_t *p) { return OBX_AddTimeHdr(p, "20"); }, {0x44, 0, 5, '2', '0'}},
      {"HTTP", [](obx_packet_t *p) { return OBX_AddHttpHdr(p, kTwo, 2); }, {0x47, 0, 5, 0xAA, 0xBB}},
      {"Name", [](obx_packet_t *p) { return OBX_AddNameHdr(p, kName, 1); }, {0x01, 0, 5, 0, 'a'}},
      {"Description", [](obx_packet_t *p) { return OBX_AddDescrHdr(p, kName, 1); }, {0x05, 0, 5, 0, 'a'}},
      {"Destination Name", [](obx_packet_t *p) { return OBX_AddDestNameHdr(p, kName, 1); }, {0x15, 0, 5, 0, 'a'}},
      {"ASCII Name with its NUL character", [](obx_packet_t *p) { return OBX_AddAsciiNameHdr(p, "abc"); },
       {0x01, 0x00, 0x0B, 0x00, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x00}},
      {"ASCII Description", [](obx_packet_t *p) { return OBX_AddAsciiDescrHdr(p, "x"); },
       {0x05, 0, 7, 0, 'x', 0, 0}},
      {"ASCII Destination Name", [](obx_packet_t *p) { return OBX_AddAsciiDestNameHdr(p, ""); }, {0x15, 0, 5, 0, 0}},
      {"UTF-8 Name beyond the BMP", [](obx_packet_t *p) { return OBX_AddUtf8NameHdr(p, "a\xF0\x9F\x98\x80"); },
       {0x01, 0, 11, 0x00, 'a', 0xD8, 0x3D, 0xDE, 0x00, 0, 0}},
      {"UTF-8 Description", [](obx_packet_t *p) { return OBX_AddUtf8DescrHdr(p, "\xC3\xA9"); },
       {0x05, 0, 7, 0x00, 0xE9, 0, 0}},
      {"UTF-8 Destination Name", [](obx_packet_t *p) { return OBX_AddUtf8DestNameHdr(p, "b"); },
       {0x15, 0, 7, 0, 'b', 0, 0}},
      {"no UTF-8 Name: an empty Name", [](obx_packet_t *p) { return OBX_AddUtf8NameHdr(p, nullptr); }, {0x01, 0, 3}},
      {"no ASCII Name: an empty Name", [](obx_packet_t *p) { return OBX_AddAsciiNameHdr(p, nullptr); }, {0x01, 0, 3}},
  };
  return cases;
}

TEST_F(ObxHdrsTest, EachAdderFitsRoomEqualToItsNeedAndIsRefusedWholeOneByteShort) {
  for (const AddCase &c : add_cases()) {
    SCOPED_TRACE(c.name);
    const auto need = static_cast<uint16_t>(c.written.size());
    {
      // Room equal to the need is the largest header that may be accepted. It must leave
      // layer_specific at exactly 0, which shows that the adder charged for the identifier and
      // length bytes too.
      Built b(need);
      ASSERT_TRUE(c.add(b.p));
      EXPECT_EQ(b.added(), c.written);
      EXPECT_EQ(b.p->len, 2 + need);
      EXPECT_EQ(b.p->layer_specific, 0);
    }
    {
      // The shortest entry is 2 bytes, so this room is at least 1 and cannot wrap round. Comparing
      // the whole snapshot proves that the room is checked before the first byte is written, not
      // halfway through the header.
      Built b(static_cast<uint16_t>(need - 1));
      EXPECT_FALSE(c.add(b.p));
      EXPECT_EQ(b.snapshot(), b.before) << "a refused header changed the packet";
    }
    EXPECT_FALSE(c.add(nullptr));
  }
}

TEST_F(ObxHdrsTest, TheTextAddersWriteTheNulCharacterThemselves) {
  // Every free scratch buffer they could get holds no zeros.
  std::vector<void *> dirty;
  // Buffers are all held until the pool is empty and only then freed. Freeing each one inside the
  // loop would keep the free count above 0, and the loop would never end.
  while (GKI_poolfreecount(0) != 0) {
    void *p = GKI_getpoolbuf(0);
    // Filled with 0xFF so that an adder relying on a zeroed scratch buffer would put 0xFF bytes
    // where its terminating NUL character belongs.
    memset(p, 0xFF, GKI_get_buf_size(p));
    dirty.push_back(p);
  }
  for (void *p : dirty) GKI_freebuf(p);
  obx_packet_t *p = OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE);
  ASSERT_TRUE(OBX_AddAsciiNameHdr(p, "abc"));
  ASSERT_TRUE(OBX_AddUtf8DescrHdr(p, "d"));
  EXPECT_EQ(obex_bytes(p), (Bytes{0x01, 0x00, 0x0B, 0x00, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x00,  //
                                  0x05, 0x00, 0x07, 0x00, 0x64, 0x00, 0x00}));
  GKI_freebuf(p);
}

// An identifier of another encoding, and a text the header cannot go
// without (only a Name may be empty).
TEST_F(ObxHdrsTest, RefusedAddsLeaveThePacketAlone) {
  // The top two bits of an identifier fix its encoding, and each adder takes only those it can
  // write: 0x97 (one byte) is refused as four bytes, and 0x42 (byte sequence) as Unicode.
  const std::vector<std::pair<const char *, std::function<bool(obx_packet_t *)>>> cases = {
      {"one byte as four", [](obx_packet_t *p) { return OBX_Add4ByteHdr(p, OBX_HI_SRM, 1); }},
      {"four bytes as one", [](obx_packet_t *p) { return OBX_Add1ByteHdr(p, OBX_HI_CONN_ID, 1); }},
      {"Unicode as bytes", [](obx_packet_t *p) { return OBX_AddByteStrHdr(p, OBX_HI_NAME, kTwo, 2); }},
      {"bytes as Unicode", [](obx_packet_t *p) { return OBX_AddUnicodeHdr(p, OBX_HI_TYPE, kName, 2); }},
      {"one byte as triplets", [](obx_packet_t *p) { return OBX_AddTriplet(p, OBX_HI_SESSION_SN, kItems, 1); }},
      {"Unicode as triplets", [](obx_packet_t *p) { return OBX_AddTriplet(p, OBX_HI_NAME, kItems, 1); }},
      {"no UTF-8 Description", [](obx_packet_t *p) { return OBX_AddUtf8DescrHdr(p, nullptr); }},
      {"no UTF-8 Destination Name", [](obx_packet_t *p) { return OBX_AddUtf8DestNameHdr(p, nullptr); }},
      {"no ASCII Description", [](obx_packet_t *p) { return OBX_AddAsciiDescrHdr(p, nullptr); }},
      {"no ASCII Destination Name", [](obx_packet_t *p) { return OBX_AddAsciiDestNameHdr(p, nullptr); }},
      {"no Type", [](obx_packet_t *p) { return OBX_AddTypeHdr(p, nullptr); }},
      {"no Time", [](obx_packet_t *p) { return OBX_AddTimeHdr(p, nullptr); }},
  };
  for (const auto &[name, add] : cases) {
    SCOPED_TRACE(name);
    // Ample room, so that a refusal here can come only from the identifier or the null text and
    // not from a lack of space.
    Built b(200);
    EXPECT_FALSE(add(b.p));
    EXPECT_EQ(b.snapshot(), b.before);
  }
}

TEST_F(ObxHdrsTest, TargetGoesFirstOrAfterASessionSequenceNumberOnly) {
  const uint8_t target[] = {0xF9, 0xEC};
  const Bytes written = {0x46, 0, 5, 0xF9, 0xEC};
  obx_packet_t *p = OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE);
  ASSERT_TRUE(OBX_AddTargetHdr(p, target, 2));
  EXPECT_EQ(obex_bytes(p), written);
  GKI_freebuf(p);

  p = OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE);
  // A session sequence number is the one header allowed before Target. Both headers stay in the
  // packet in the order they were added.
  OBX_Add1ByteHdr(p, OBX_HI_SESSION_SN, 4);
  ASSERT_TRUE(OBX_AddTargetHdr(p, target, 2));
  EXPECT_EQ(obex_bytes(p), cat({{0x93, 4}, written}));
  GKI_freebuf(p);

  // These packets are as long as the accepted one above, 2 bytes, so the adder must look at the
  // identifier already there and not only at the packet's length.
  for (uint8_t other : {OBX_HI_SRM, OBX_HI_ACTION_ID}) {  // another 2-byte header
    p = OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE);
    OBX_Add1ByteHdr(p, other, 1);
    log_.clear();
    EXPECT_FALSE(OBX_AddTargetHdr(p, target, 2));
    // The number in the message is the length of the packet so far: 2 here, and 5 for the Length
    // header below.
    EXPECT_TRUE(log_.contains("Target header must be the first:2"));
    EXPECT_EQ(p->len, 2);
    GKI_freebuf(p);
  }
  p = OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE);
  OBX_AddLengthHdr(p, 5);
  log_.clear();
  EXPECT_FALSE(OBX_AddTargetHdr(p, target, 2));
  EXPECT_TRUE(log_.contains("Target header must be the first:5"));
  GKI_freebuf(p);
  EXPECT_FALSE(OBX_AddTargetHdr(nullptr, target, 2));
}

TEST_F(ObxHdrsTest, ABodyWrittenInPlace) {
  {  // ample room: as much as fits, or what was asked for
    Built b(100);
    uint16_t len = 0;
    // The pointer returned lies 3 bytes past the packet's end, leaving space for the identifier
    // and length that OBX_AddBodyEnd fills in later. len is both input and output: 0 asks for all
    // that fits, here 100 - 3 = 97.
    uint8_t *at = OBX_AddBodyStart(b.p, &len);
    EXPECT_EQ(at, b.p->data + b.p->offset + b.p->len + 3);
    EXPECT_EQ(len, 97);
    // One more than fits is cut to 97, while a smaller wish such as 4 is kept. Start may be called
    // repeatedly because nothing is committed before the end call, so the address stays the same.
    len = 98;
    EXPECT_EQ(OBX_AddByteStrStart(b.p, &len), at);
    EXPECT_EQ(len, 97);
    len = 4;
    OBX_AddBodyStart(b.p, &len);
    EXPECT_EQ(len, 4);
    memcpy(at, "abcd", 4);
    // The end call commits the data: true selects End of Body (0x49), the length becomes 3 + 4 =
    // 7, and the room falls from 100 to 93.
    ASSERT_TRUE(OBX_AddBodyEnd(b.p, at, 4, true));
    EXPECT_EQ(b.added(), (Bytes{0x49, 0, 7, 'a', 'b', 'c', 'd'}));
    EXPECT_EQ(b.p->layer_specific, 93);
  }
  {  // exactly a header's room: an empty body
    Built b(3);
    uint16_t len = 0;
    uint8_t *at = OBX_AddBodyStart(b.p, &len);
    EXPECT_EQ(len, 0);
    ASSERT_TRUE(OBX_AddBodyEnd(b.p, at, len, false));
    EXPECT_EQ(b.added(), (Bytes{0x48, 0, 3}));
    EXPECT_EQ(b.p->layer_specific, 0);
  }
  {  // less than a header's room: nothing to fill, and the end is refused
    // The 50 passed in must be overwritten with 0, or a caller would fill a body that has no
    // space. The unchanged snapshot also shows that the start call writes nothing into the packet.
    Built b(2);
    uint16_t len = 50;
    uint8_t *at = OBX_AddBodyStart(b.p, &len);
    EXPECT_EQ(len, 0);
    EXPECT_FALSE(OBX_AddBodyEnd(b.p, at, len, false));
    EXPECT_EQ(b.snapshot(), b.before);
  }
  {  // more than was given room for
    // Ten bytes of room leave 7 for data, so 8 is refused although the start call succeeded: the
    // end call checks the room again for itself.
    Built b(10);
    uint16_t len = 0;
    uint8_t *at = OBX_AddBodyStart(b.p, &len);
    EXPECT_FALSE(OBX_AddBodyEnd(b.p, at, 8, false));
    // Two bytes would fit, so this refusal is due to the pointer alone. It has to be the very
    // address the start call gave, or the header would be put before data that lies elsewhere.
    EXPECT_FALSE(OBX_AddBodyEnd(b.p, at - 1, 2, false));  // not where the body goes
    EXPECT_EQ(b.snapshot(), b.before);
  }
}

// ---- Readers over malformed packets ----

// A header a sound walk passes: where it starts in the OBEX bytes, its
// identifier and length.
struct Seen {
  // Counted from the opcode, which is byte 0. In a packet with event 0 there is no opcode and the
  // first header itself is at 0.
  size_t at;
  // The whole header with its identifier, so 2 or 5 for the fixed sizes, and 3 more than the value
  // for those with a length field.
  uint16_t len;
};

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// The top two bits give the encoding: 0x00 Unicode and 0x40 bytes carry a 2-byte length, 0x80 has
// one value byte, 0xC0 has four. For 0x4A the mask gives 0x40, so true; for 0x93 it gives 0x80, so
// false.
bool has_len_field(uint8_t id) { return (id & 0xC0) <= 0x40; }

// What every reader must give for a packet whose headers a sound walk sees
// as `seen`.
class Expect {
 public:
  // Keeps a reference to the packet, which must outlive this object. The headers must be listed in
  // packet order, as searches and the rule for repeated headers go by their index.
  Expect(RxPacket &rx, std::vector<Seen> seen) : rx_(rx), seen_(std::move(seen)) {}

  const uint8_t *at(size_t i) const { return rx_.obex() + seen_[i].at; }
  uint8_t id(size_t i) const { return *at(i); }
  // The first header `id` at or after the i-th header.
  std::optional<size_t> first(uint8_t want, size_t from = 0) const {
    for (size_t i = from; i < seen_.size(); ++i)
      if (id(i) == want) return i;
    return std::nullopt;
  }

  void check_all_readers() {
    obx_packet_t *p = rx_.pkt();
    // Starts at a value no entry expects, so a reader that leaves its output alone fails. The 9s
    // and 0xEE further down serve the same end.
    uint16_t num_body = 7;
    EXPECT_EQ(static_cast<size_t>(OBX_ReadNumHdrs(p, &num_body)), seen_.size());
    EXPECT_EQ(num_body, std::count_if(seen_.begin(), seen_.end(), [this](const Seen &s) {
                return rx_.obex()[s.at] == 0x48 || rx_.obex()[s.at] == 0x49;
              }));
    // Goes through all 256 identifiers, so those absent from the packet are tested for a clean
    // "not found" as well. The counter is an int because a uint8_t would wrap from 255 to 0 and
    // never end the loop.
    for (int v = 0; v < 256; ++v) check_id(static_cast<uint8_t>(v));
    check_named();
  }

 private:
  void check_id(uint8_t want) {
    SCOPED_TRACE("id 0x" + std::to_string(want));
    obx_packet_t *p = rx_.pkt();
    const auto i = first(want);
    EXPECT_EQ(OBX_CheckHdr(p, want), i ? at(*i) : nullptr);
    // 0xFFFF stands for an absent header, so 0 is not used to mean "none".
    EXPECT_EQ(OBX_ReadHdrLen(p, want), i ? seen_[*i].len : 0xFFFF);
    // From every header on, and from past the last one.
    for (size_t from = 0; from <= seen_.size(); ++from) {
      // The search includes the header it starts at, so starting at header i with its own
      // identifier finds i again. The last round starts at the end of the packet, where nothing
      // may be found or read.
      const uint8_t *start = from < seen_.size() ? at(from) : rx_.obex() + p->len;
      const auto j = first(want, from);
      EXPECT_EQ(OBX_CheckNext(p, start, want), j ? at(*j) : nullptr);
    }
    uint8_t v8 = 0;
    // A fixed-size reader succeeds only if the identifier has its encoding and the header is
    // there. A present header of another encoding must be refused, not read as a value.
    const bool one = (want & 0xC0) == 0x80 && i;
    EXPECT_EQ(OBX_Read1ByteHdr(p, want, &v8), one);
    if (one) {
      EXPECT_EQ(v8, at(*i)[1]);
    }
    uint32_t v32 = 0;
    const bool four = (want & 0xC0) == 0xC0 && i;
    EXPECT_EQ(OBX_Read4ByteHdr(p, want, &v32), four);
    if (four) {
      EXPECT_EQ(v32, be32(at(*i) + 1));
    }
    for (uint8_t next = 0; next < 3; ++next) check_byte_str(want, next);
    uint8_t *data = nullptr;
    uint16_t len = 9;
    // 0xFF must be refused even where the header exists, and the length has to be set to 0.
    EXPECT_FALSE(OBX_ReadByteStrHdr(p, want, &data, &len, 0xFF));
    EXPECT_EQ(len, 0);
    check_unicode(want);
    check_triplets(want, 8);
  }

  void check_byte_str(uint8_t want, uint8_t next) {
    // Index of the header the reader should find, or seen_.size() for none.
    const size_t none = seen_.size();
    size_t i = none;
    if (has_len_field(want)) i = first(want).value_or(none);
    // Further headers count only in an unbroken run: each step demands that the very next header
    // has the same identifier, and otherwise the result is none for good.
    for (uint8_t k = 0; k < next && i != none; ++k)
      i = i + 1 < none && id(i + 1) == want ? i + 1 : none;
    uint8_t *data = nullptr;
    uint16_t len = 9;
    EXPECT_EQ(OBX_ReadByteStrHdr(rx_.pkt(), want, &data, &len, next), i != none) << "next " << int(next);
    if (i != none) {
      EXPECT_EQ(data, at(i) + 3);
      EXPECT_EQ(len, seen_[i].len - 3);
      EXPECT_TRUE(rx_.holds(data, len));
    } else {
      EXPECT_EQ(len, 0);
    }
  }

  std::vector<uint16_t> units_of(uint8_t want) const {
    std::vector<uint16_t> out;
    if (!has_len_field(want)) return out;
    for (size_t i = 0; i < seen_.size(); ++i)
      if (id(i) == want)
        for (size_t k = 3; k + 1 < seen_[i].len; k += 2) out.push_back(be16(at(i) + k));
    return out;
  }

  void check_unicode(uint8_t want) {
    const bool present = has_len_field(want) && first(want);
    std::vector<uint16_t> expected = units_of(want);
    // The capacity of 1 forces truncation where there is more text. The reader must still return
    // true, with count lowered to the characters it wrote.
    for (uint16_t capacity : {uint16_t{64}, uint16_t{1}}) {
      std::vector<uint16_t> got(capacity);
      uint16_t count = capacity;
      EXPECT_EQ(OBX_ReadUnicodeHdr(rx_.pkt(), want, got.data(), &count), present);
      got.resize(count);
      std::vector<uint16_t> want_units(expected.begin(), expected.begin() + std::min<size_t>(capacity, expected.size()));
      EXPECT_EQ(got, want_units) << "capacity " << capacity;
    }
  }

  std::vector<obx_triplet_t> items_of(uint8_t want, uint8_t capacity) const {
    std::vector<obx_triplet_t> out;
    const auto i = first(want);
    if (!i || !has_len_field(want)) return out;
    const uint8_t *v = at(*i) + 3;
    const uint8_t *end = at(*i) + seen_[*i].len;
    // Needs two bytes for tag and length, then a value that ends within the header. For the value
    // 01 02 AA BB 02 03 CC the first triplet takes 4 bytes. The second claims 3 with only 3 - 2 =
    // 1 left, so the list ends with one item.
    while (out.size() < capacity && end - v >= 2 && v[1] <= end - v - 2) {
      out.push_back({v[0], v[1], const_cast<uint8_t *>(v + 2)});
      v += 2 + v[1];
    }
    return out;
  }

  void check_triplets(uint8_t want, uint8_t capacity) {
    const auto expected = items_of(want, capacity);
    std::vector<obx_triplet_t> got(capacity);
    uint8_t count = capacity;
    // A present header gives true even if it holds no whole triplet; count is then 0.
    EXPECT_EQ(OBX_ReadTriplet(rx_.pkt(), want, got.data(), &count), has_len_field(want) && first(want).has_value());
    // Must be an ASSERT, as the loop below indexes expected by count and would run past its end if
    // count were too large.
    ASSERT_EQ(static_cast<size_t>(count), expected.size());
    for (uint8_t k = 0; k < count; ++k) {
      EXPECT_EQ(got[k].tag, expected[k].tag);
      EXPECT_EQ(got[k].len, expected[k].len);
      EXPECT_EQ(got[k].p_array, expected[k].p_array);
      EXPECT_TRUE(rx_.holds(got[k].p_array, got[k].len));
    }
  }

  void check_named() {
    obx_packet_t *p = rx_.pkt();
    // Unlike check_byte_str this also demands a null data pointer when the header is absent.
    const auto byte_str = [&](uint8_t want, std::function<bool(uint8_t **, uint16_t *)> read) {
      SCOPED_TRACE("named 0x" + std::to_string(want));
      const auto i = first(want);
      uint8_t *data = nullptr;
      uint16_t len = 9;
      EXPECT_EQ(read(&data, &len), i.has_value());
      EXPECT_EQ(data, i ? at(*i) + 3 : nullptr);
      EXPECT_EQ(len, i ? seen_[*i].len - 3 : 0);
    };
    byte_str(0x42, [&](uint8_t **d, uint16_t *l) { return OBX_ReadTypeHdr(p, d, l); });
    byte_str(0x44, [&](uint8_t **d, uint16_t *l) { return OBX_ReadTimeHdr(p, d, l); });
    byte_str(0x46, [&](uint8_t **d, uint16_t *l) { return OBX_ReadTargetHdr(p, d, l, 0); });
    byte_str(0x47, [&](uint8_t **d, uint16_t *l) { return OBX_ReadHttpHdr(p, d, l, 0); });
    byte_str(0x4A, [&](uint8_t **d, uint16_t *l) { return OBX_ReadWhoHdr(p, d, l); });

    uint32_t v32 = 0;
    EXPECT_EQ(OBX_ReadLengthHdr(p, &v32), first(0xC3).has_value());
    uint8_t user = 0, group = 0, other = 0;
    const auto perm = first(0xD6);
    EXPECT_EQ(OBX_ReadPermissionHdr(p, &user, &group, &other), perm.has_value());
    if (perm) {
      // Only the low three of the four value bytes carry permissions, in the order user, group,
      // other. The top byte is masked off before comparing.
      EXPECT_EQ((user << 16) | (group << 8) | other, static_cast<int>(be32(at(*perm) + 1) & 0xFFFFFF));
    }
    uint8_t action = 0xEE;
    const auto act = first(0x94);
    // Being present is not enough: values above 2 are refused.
    EXPECT_EQ(OBX_ReadActionIdHdr(p, &action), act && at(*act)[1] <= 2);

    uint8_t *body = nullptr;
    uint16_t body_len = 9;
    bool end = true;
    const auto b = first(0x48), e = first(0x49);
    // The result counts kinds, not headers: 0 for neither, 1 for Body or End of Body, 2 for both,
    // however often one of them is repeated.
    EXPECT_EQ(OBX_ReadBodyHdr(p, &body, &body_len, &end), int(b.has_value()) + int(e.has_value()));
    // Body wins over End of Body wherever they stand in the packet, and end is true only when End
    // of Body is there alone.
    const auto shown = b ? b : e;
    EXPECT_EQ(body, shown ? at(*shown) + 3 : nullptr);
    EXPECT_EQ(body_len, shown ? seen_[*shown].len - 3 : 0);
    EXPECT_EQ(end, !b && e);

    // next picks a triplet inside the first Application Parameters header. No entry has more than
    // two whole ones, so the limit of 3 cuts nothing off and the last two rounds must be refused.
    // An entry with four or more would need a higher limit.
    const auto items = items_of(0x4C, 3);
    for (uint8_t next = 0; next < 4; ++next) {
      uint8_t tag = 0, len = 0;
      uint8_t *data = nullptr;
      EXPECT_EQ(OBX_ReadAppParamHdr(p, &tag, &data, &len, next), next < items.size());
      if (next < items.size()) {
        EXPECT_EQ(tag, items[next].tag);
        EXPECT_EQ(data, items[next].p_array);
        EXPECT_EQ(len, items[next].len);
      }
    }

    using UnicodeReader = bool (*)(obx_packet_t *, uint16_t *, uint16_t *);
    using TextReader = bool (*)(obx_packet_t *, char *, uint16_t);
    const struct {
      uint8_t id;
      UnicodeReader unicode;
      TextReader utf8, ascii;
    } texts[] = {
        {0x01, OBX_ReadNameHdr, OBX_ReadUtf8NameHdr, OBX_ReadAsciiNameHdr},
        {0x05, OBX_ReadDescrHdr, OBX_ReadUtf8DescrHdr, OBX_ReadAsciiDescrHdr},
        {0x15, OBX_ReadDestNameHdr, OBX_ReadUtf8DestNameHdr, OBX_ReadAsciiDestNameHdr},
    };
    for (const auto &t : texts) {
      SCOPED_TRACE("text 0x" + std::to_string(t.id));
      const bool present = first(t.id).has_value();
      uint16_t units[64];
      uint16_t count = 64;
      EXPECT_EQ(t.unicode(p, units, &count), present);
      EXPECT_EQ(std::vector<uint16_t>(units, units + count), units_of(t.id));
      // Size 1 has room for the terminator alone, 5 cuts longer texts, and 40 is ample for the
      // texts in the table. The return value tells only whether the header is present, not whether
      // the text was complete.
      for (uint16_t size : {uint16_t{1}, uint16_t{5}, uint16_t{40}}) {
        for (TextReader read : {t.utf8, t.ascii}) {
          // Four extra '#' bytes stand past the size the reader is told, so an overrun shows up as
          // a changed guard and not as memory damage.
          std::string out(size + 4, '#');
          EXPECT_EQ(read(p, out.data(), size), present);
          EXPECT_NE(out.find('\0'), std::string::npos);
          EXPECT_LT(out.find('\0'), size) << "not ended within its " << size << " bytes";
          EXPECT_EQ(out.substr(size), "####") << "written past its " << size << " bytes";
        }
      }
    }
  }

  RxPacket &rx_;
  std::vector<Seen> seen_;
};

struct MalformedCase {
  const char *name;
  // Decides where the first header is looked for: after 3 bytes for PUT and GET, 5 for SETPATH, 7
  // for CONNECT and its response, and 0 for a packet being built.
  uint16_t event;
  Bytes obex;
  std::vector<Seen> seen;
};

// Has to stay above kMalformed, which copies it while being initialised: objects in one file are
// initialised in the order they are defined.
const Bytes kBody = {0x48, 0x00, 0x04, 0xAA};

// A walk ends at the first header that does not fit or whose length field is below 3, and headers
// before it stay readable. In "one byte past the packet" the header at 8 claims 4 bytes and would
// end at 12 in a packet of 11, so only {3, 5} is left; with 12 bytes it passes. The limit is the
// smaller of the packet's length field and the bytes held: a claim of 64 with 11 held stops at 11,
// and a claim of 5 with 10 held stops at 5.
const MalformedCase kMalformed[] = {
    // name                                               event  the packet's bytes            what a walk passes
    {"length field 0", OBX_PUT_REQ_EVT, cat({{0x02, 0, 12}, {0xC3, 0, 0, 0, 1}, {0x48, 0, 0, 0xAA}}), {{3, 5}}},
    {"length field 1", OBX_PUT_REQ_EVT, cat({{0x02, 0, 10}, {0x01, 0, 1, 0x93, 0x01, 0, 0}}), {}},
    {"length field 2", OBX_GET_RSP_EVT, cat({{0xA0, 0, 10}, {0x48, 0, 2, 0x93, 0x01}, {0x46, 0}}), {}},
    {"one byte past the packet", OBX_PUT_REQ_EVT, cat({{0x82, 0, 11}, {0xC3, 0, 0, 0, 9}, {0x48, 0, 4}}),
     {{3, 5}}},
    {"ending at the packet's end", OBX_PUT_REQ_EVT, cat({{0x82, 0, 12}, {0xC3, 0, 0, 0, 9}, kBody}), {{3, 5}, {8, 4}}},
    {"a Body of 8000 in 40 bytes", OBX_GET_RSP_EVT, cat({{0x90, 0, 40}, {0x48, 0x1F, 0x40}, Bytes(34, 0x48)}), {}},
    {"one-byte header in the last byte", OBX_PUT_REQ_EVT, cat({{0x02, 0, 6}, {0x93, 1}, {0x97}}), {{3, 2}}},
    {"one-byte header in the last two", OBX_PUT_REQ_EVT, cat({{0x02, 0, 7}, {0x93, 1}, {0x97, 1}}), {{3, 2}, {5, 2}}},
    {"four-byte header in the last four", OBX_PUT_REQ_EVT, cat({{0x02, 0, 9}, {0x93, 1}, {0xCB, 0, 0, 1}}), {{3, 2}}},
    {"four-byte header in the last five", OBX_PUT_REQ_EVT, cat({{0x02, 0, 10}, {0x93, 1}, {0xCB, 0, 0, 0, 1}}),
     {{3, 2}, {5, 5}}},
    {"CONNECT of 3", OBX_CONNECT_REQ_EVT, {0x80, 0, 3}, {}},
    {"CONNECT of 5", OBX_CONNECT_REQ_EVT, {0x80, 0, 5, 0x93, 0x01}, {}},
    {"CONNECT of 6", OBX_CONNECT_REQ_EVT, {0x80, 0, 6, 0x10, 0x93, 0x01}, {}},
    {"CONNECT response of 6", OBX_CONNECT_RSP_EVT, {0xA0, 0, 6, 0x10, 0x93, 0x01}, {}},
    {"CONNECT of 7", OBX_CONNECT_REQ_EVT, {0x80, 0, 7, 0x10, 0x00, 0x1F, 0x93}, {}},
    {"CONNECT with a header", OBX_CONNECT_RSP_EVT, {0xA0, 0, 12, 0x10, 0x00, 0x1F, 0x93, 0xCB, 0, 0, 0, 1}, {{7, 5}}},
    {"SETPATH of 3", OBX_SETPATH_REQ_EVT, {0x85, 0, 3}, {}},
    {"SETPATH of 4", OBX_SETPATH_REQ_EVT, {0x85, 0, 4, 0x93}, {}},
    {"SETPATH with a header", OBX_SETPATH_REQ_EVT, {0x85, 0, 7, 0x02, 0x00, 0x93, 0x05}, {{5, 2}}},
    {"triplet past its header", OBX_PUT_REQ_EVT,
     cat({{0x82, 0, 15}, {0x4C, 0, 10, 0x01, 0x02, 0xAA, 0xBB, 0x02, 0x03, 0xCC}, {0x93, 0x05}}), {{3, 10}, {13, 2}}},
    {"triplet ending at its header's end", OBX_PUT_REQ_EVT,
     cat({{0x82, 0, 16}, {0x4C, 0, 11, 0x01, 0x02, 0xAA, 0xBB, 0x02, 0x02, 0xCC, 0xDD}, {0x93, 0x05}}),
     {{3, 11}, {14, 2}}},
    {"a tag without its length", OBX_PUT_REQ_EVT, cat({{0x82, 0, 10}, {0x52, 0, 7, 0x05, 0x01, 0x00, 0x06}}), {{3, 7}}},
    {"length field beyond the bytes held", OBX_PUT_REQ_EVT, cat({{0x82, 0, 64}, kBody, {0x48, 0, 9, 1}}), {{3, 4}}},
    {"bytes beyond the length field", OBX_PUT_REQ_EVT, cat({{0x82, 0, 5}, {0x93, 1}, {0xC3, 0, 0, 0, 1}}), {{3, 2}}},
    {"no length field", OBX_PUT_REQ_EVT, {0x82, 0}, {}},
    {"an ACTION response is not read", OBX_ACTION_RSP_EVT, cat({{0xA0, 0, 7}, kBody}), {}},
    {"a packet being built", 0, cat({{0x93, 1}, {0x01, 0, 5, 0, 'x'}, kBody, {0xCB, 0}}), {{0, 2}, {2, 5}, {7, 4}}},
    {"Names over headers", OBX_PUT_REQ_EVT,
     cat({{0x82, 0, 20}, {0x01, 0, 5, 0, 'a'}, {0x01, 0, 6, 0, 'b', 0xFF}, {0x94, 3}, {0x15, 0, 4, 0}}),
     {{3, 5}, {8, 6}, {14, 2}, {16, 4}}},
};

// Found by GoogleTest through the argument's namespace, so a failure shows the entry's name
// instead of a dump of the struct's bytes.
void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

class ObxMalformedTest : public ObxWorld, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(ObxMalformedTest, EveryReaderStaysInsideThePacket) {
  const MalformedCase &c = GetParam();
  RxPacket rx(c.event, c.obex);
  Expect(rx, c.seen).check_all_readers();
}

INSTANTIATE_TEST_SUITE_P(Packets, ObxMalformedTest, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<MalformedCase> &info) {
                           std::string name;
                           // GoogleTest takes only letters, digits and underscores here and needs
                           // each name to be unique, so "length field 0" becomes "length_field_0".
                           // Two entries that differ only in punctuation would clash.
                           for (const char *p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// ---- Readers' own rules ----

// A PUT request of these headers.
RxPacket put_of(const Bytes &headers) {
  // The packet's length counts the opcode and the length field, hence the 3, and is written high
  // byte first.
  const auto len = static_cast<uint16_t>(3 + headers.size());
  return RxPacket(OBX_PUT_REQ_EVT, cat({{0x82, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, headers}));
}

// Adds no NUL character, so that tests can choose whether the text carries one: u"abc" gives a
// header of 3 + 6 = 9 bytes.
Bytes unicode_hdr(uint8_t id, const std::u16string &text) {
  const auto len = static_cast<uint16_t>(3 + 2 * text.size());
  Bytes b = {id, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c));
  }
  return b;
}

TEST_F(ObxHdrsTest, BodyAndEndOfBody) {
  const Bytes body = {0x48, 0, 5, 'b', 'b'}, body_end = {0x49, 0, 4, 'e'};
  const struct {
    const char *name;
    Bytes headers;
    uint8_t found;
    std::string value;
    bool end;
  } cases[] = {
      {"Body only", body, 1, "bb", false},
      {"End of Body only", body_end, 1, "e", true},
      {"both", cat({body_end, body}), 2, "bb", false},
      {"neither", {0x93, 1}, 0, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RxPacket rx = put_of(c.headers);
    uint8_t *data = nullptr;
    uint16_t len = 0;
    // Starts as the opposite of the expected value, so the reader has to write it even when it
    // finds neither header.
    bool end = !c.end;
    EXPECT_EQ(OBX_ReadBodyHdr(rx.pkt(), &data, &len, &end), c.found);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), len), c.value);
    EXPECT_EQ(end, c.end);
  }
}

TEST_F(ObxHdrsTest, AFurtherTargetOnlyRightAfterTheFirst) {
  const Bytes t1 = {0x46, 0, 4, 1}, t2 = {0x46, 0, 5, 2, 2}, type = {0x42, 0, 4, 0};
  uint8_t *data = nullptr;
  uint16_t len = 0;
  // Three Targets with a Type before the last: index 1 reaches the second, but index 2 is refused
  // because the run is broken, although a third one exists.
  RxPacket run = put_of(cat({t1, t2, type, {0x46, 0, 4, 3}}));
  ASSERT_TRUE(OBX_ReadTargetHdr(run.pkt(), &data, &len, 1));
  EXPECT_EQ(bytes_of(data, len), (Bytes{2, 2}));
  EXPECT_FALSE(OBX_ReadTargetHdr(run.pkt(), &data, &len, 2)) << "the third Target does not follow the second";
  // The successful read above left 2 here, so 0 shows that a failed read resets the length.
  EXPECT_EQ(len, 0);
  EXPECT_FALSE(OBX_ReadTargetHdr(run.pkt(), &data, &len, 0xFF));
  RxPacket apart = put_of(cat({t1, type, t2}));
  EXPECT_FALSE(OBX_ReadTargetHdr(apart.pkt(), &data, &len, 1));
  ASSERT_TRUE(OBX_ReadTargetHdr(apart.pkt(), &data, &len, 0));
  EXPECT_EQ(bytes_of(data, len), (Bytes{1}));
}

TEST_F(ObxHdrsTest, ANameOverTwoHeadersIsReadWholeOrToCapacity) {
  const std::u16string first = u"abcdefghijklmnopqrst", second = u"ABCDEFGHIJKLMNOPQRST";
  // Two Names of 20 characters with another header between them. Unlike repeated Targets they need
  // not be adjacent to be joined.
  RxPacket rx = put_of(cat({unicode_hdr(0x01, first), {0x93, 1}, unicode_hdr(0x01, second)}));
  std::u16string got(48, u'#');
  // In characters, not bytes. The buffer holds 48, so got[40] is a guard that must survive a read
  // filling all 40.
  uint16_t count = 40;
  ASSERT_TRUE(OBX_ReadNameHdr(rx.pkt(), reinterpret_cast<uint16_t *>(got.data()), &count));
  EXPECT_EQ(count, 40);
  EXPECT_EQ(got.substr(0, 40), first + second);
  EXPECT_EQ(got[40], u'#');
  // The limit falls inside the second header: 20 characters come from the first and 10 from the
  // second.
  count = 30;
  ASSERT_TRUE(OBX_ReadNameHdr(rx.pkt(), reinterpret_cast<uint16_t *>(got.data()), &count));
  EXPECT_EQ(count, 30);
  EXPECT_EQ(got.substr(0, 30), (first + second).substr(0, 30));

  // Forty characters and the terminator, the smallest size that keeps the whole name.
  char text[41];
  ASSERT_TRUE(OBX_ReadAsciiNameHdr(rx.pkt(), text, sizeof(text)));
  EXPECT_EQ(std::string(text), "abcdefghijklmnopqrstABCDEFGHIJKLMNOPQRST");
}

TEST_F(ObxHdrsTest, TextReadersAlwaysEndTheirOutputWithinItsSize) {
  const struct {
    const char *name;
    Bytes header;
    uint16_t size;
    std::string utf8, ascii;
  } cases[] = {
      {"size 1", unicode_hdr(0x01, std::u16string(u"abcdefghij") + u'\0'), 1, "", ""},
      {"size 5", unicode_hdr(0x01, std::u16string(u"abcdefghij") + u'\0'), 5, "abcd", "abcd"},
      {"size 40", unicode_hdr(0x01, std::u16string(u"abcdefghij") + u'\0'), 40, "abcdefghij", "abcdefghij"},
      {"no NUL, size 5", unicode_hdr(0x01, u"abcdefghij"), 5, "abcd", "abcd"},
      {"exactly size characters", unicode_hdr(0x01, u"abcde"), 5, "abcd", "abcd"},
      {"beyond 8 bits", unicode_hdr(0x01, u"a\u00E9\u263A"), 40, "a\xC3\xA9\xE2\x98\xBA", ""},
      {"a pair", unicode_hdr(0x01, u"\U0001F600"), 40, "\xF0\x9F\x98\x80", ""},
      {"an empty Name", {0x01, 0, 3}, 5, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RxPacket rx = put_of(c.header);
    std::string out(c.size + 4u, '#');
    ASSERT_TRUE(OBX_ReadUtf8NameHdr(rx.pkt(), out.data(), c.size));
    EXPECT_EQ(std::string(out.c_str()), c.utf8);
    EXPECT_EQ(out.substr(c.size), "####");
    // Filled again so that the text left by the UTF-8 reader cannot pass for the ASCII result.
    out.assign(c.size + 4u, '#');
    ASSERT_TRUE(OBX_ReadAsciiNameHdr(rx.pkt(), out.data(), c.size));
    EXPECT_EQ(std::string(out.c_str()), c.ascii);
    EXPECT_EQ(out.substr(c.size), "####");
  }
}

// false, and the output the empty text.
void expect_nothing_read(bool (*read)(obx_packet_t *, char *, uint16_t), obx_packet_t *p) {
  // Begins with text, so a reader that fails without touching the output would not pass for one
  // that empties it.
  char out[8] = "xyz";
  EXPECT_FALSE(read(p, out, sizeof(out)));
  EXPECT_STREQ(out, "");
}

TEST_F(ObxHdrsTest, TextReadersWithoutTheHeaderOrAScratchBufferGiveNothing) {
  RxPacket none = put_of({0x93, 1});
  expect_nothing_read(OBX_ReadUtf8DescrHdr, none.pkt());
  expect_nothing_read(OBX_ReadAsciiDestNameHdr, none.pkt());
  RxPacket rx = put_of(unicode_hdr(0x01, u"abc"));
  PoolDrain p0(0), p1(1), p2(2), p3(3), p9(9);  // every pool a scratch buffer could come from
  expect_nothing_read(OBX_ReadUtf8NameHdr, rx.pkt());
  expect_nothing_read(OBX_ReadAsciiNameHdr, rx.pkt());
}

TEST_F(ObxHdrsTest, AddersWithoutAScratchBuffer) {
  // Made before the pools are drained, as the packet itself needs a buffer from them.
  obx_packet_t *p = OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE);
  {
    PoolDrain p0(0), p1(1), p2(2), p3(3), p9(9);
    EXPECT_TRUE(OBX_AddUtf8NameHdr(p, "abc"));  // an empty Name
    EXPECT_TRUE(OBX_AddAsciiNameHdr(p, "abc"));
    // A Description or Destination Name may not be empty, so without a scratch buffer these two
    // are refused, where a Name falls back to its bare 3-byte header.
    EXPECT_FALSE(OBX_AddUtf8DescrHdr(p, "abc"));
    EXPECT_FALSE(OBX_AddAsciiDestNameHdr(p, "abc"));
  }
  EXPECT_EQ(obex_bytes(p), (Bytes{0x01, 0, 3, 0x01, 0, 3}));
  GKI_freebuf(p);
}

TEST_F(ObxHdrsTest, ActionIdsZeroToTwo) {
  for (uint8_t value = 0; value < 5; ++value) {
    RxPacket rx = put_of({0x94, value});
    uint8_t action = 0xEE;
    EXPECT_EQ(OBX_ReadActionIdHdr(rx.pkt(), &action), value <= 2) << int(value);
    // A refused value must not reach the caller: for 3 and 4 the output keeps the 0xEE it started
    // with.
    EXPECT_EQ(action, value <= 2 ? value : 0xEE);
  }
}

TEST_F(ObxHdrsTest, FixedSizeReaders) {
  // The value 00 01 00 00 is read high byte first as 0x10000. The last header is 3 + 3 + 4 = 10
  // bytes long and holds two triplets, so index 1 gives tag 2 with 8, 9 and index 2 is refused.
  RxPacket rx = put_of(cat({{0xD6, 0x00, 0x07, 0x05, 0x04}, {0xC3, 0x00, 0x01, 0x00, 0x00}, {0x4C, 0, 10, 1, 1, 7, 2, 2, 8, 9}}));
  uint8_t user = 0, group = 0, other = 0;
  ASSERT_TRUE(OBX_ReadPermissionHdr(rx.pkt(), &user, &group, &other));
  EXPECT_EQ(user, 7);
  EXPECT_EQ(group, 5);
  EXPECT_EQ(other, 4);
  uint32_t length = 0;
  ASSERT_TRUE(OBX_ReadLengthHdr(rx.pkt(), &length));
  EXPECT_EQ(length, 0x10000u);
  uint8_t tag = 0, len = 0;
  uint8_t *data = nullptr;
  ASSERT_TRUE(OBX_ReadAppParamHdr(rx.pkt(), &tag, &data, &len, 1));
  EXPECT_EQ(tag, 2);
  EXPECT_EQ(bytes_of(data, len), (Bytes{8, 9}));
  EXPECT_FALSE(OBX_ReadAppParamHdr(rx.pkt(), &tag, &data, &len, 2));
}

}  // namespace
}  // namespace obxtest
