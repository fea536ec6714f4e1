// The controller's command builder: the bytes, length, status and opcode of
// every PDU it knows, its refusals, and who keeps the packet when it fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "avrc_world.h"
#include "log_capture.h"

namespace avrctest {
namespace {

// The records keep only a pointer to an attribute list, and the builder reads it after the fill
// function has returned, so these lists live at namespace scope.
const uint32_t kAttrs12[] = {1, 2};
const uint32_t kAttrs5[] = {1, 2, 3, 4, 5};
// Mixes ids the builder drops with one it writes: of 0, 3 and 9 only 3 reaches the packet, and the
// count byte becomes 1 although the record says 3.
const uint32_t kAttrs039[] = {0, 3, 9};

struct CmdCase {
  const char *name;
  // Receives a zeroed record and sets just the fields its PDU needs. The opcode stays 0, because
  // the builder is expected to fill it in.
  std::function<void(tAVRC_CMD_REC &)> fill;
  // Written as a number in the table: 4 is success, 1 a bad parameter and 3 an internal error.
  tAVRC_STS status;
  Bytes bytes;  // the PDU; empty on failure
  // Compared after success only, so the value in a refused case has no effect.
  uint8_t opcode;
  // Optional look at the record after a successful build, for cases where the builder changes the
  // caller's record as well as writing the packet.
  std::function<void(const tAVRC_CMD_REC &)> check_record = nullptr;
};

// gtest finds this overload by argument lookup and prints the case name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const CmdCase &c, std::ostream *os) { *os << c.name; }

// Multi-byte values are big-endian, and the header comes in two shapes. PDUs 0x70 to 0x73 have the
// PDU id and a two-byte length; the others with bytes have a further zero byte between the two.
// The length counts only what follows it: GetFolderItems with two attributes has 1 scope + 4 start
// + 4 end + 1 count + 2 x 4 ids = 18, or 0x12. Absolute volume keeps its low seven bits, so 0x85
// is sent as 0x05.
const CmdCase kCmdCases[] = {
    {"ListAppAttr", [](tAVRC_CMD_REC &c) { c.cmd.pdu = 0x11; }, 4, {0x11, 0x00, 0x00, 0x00}, 0x00},
    {"ListAppValuesOfRepeat", [](tAVRC_CMD_REC &c) { c.list_app_values = {0x12, 0, 0, 0x02}; }, 4,
     {0x12, 0x00, 0x00, 0x01, 0x02}, 0x00},
    {"ListAppValuesOfAVendorAttr", [](tAVRC_CMD_REC &c) { c.list_app_values = {0x12, 0, 0, 0x80}; }, 4,
     {0x12, 0x00, 0x00, 0x01, 0x80}, 0x00},
    {"ListAppValuesOfABadAttr", [](tAVRC_CMD_REC &c) { c.list_app_values = {0x12, 0, 0, 0x05}; }, 1, {}, 0x00},
    {"ListAppValuesOfAttrZero", [](tAVRC_CMD_REC &c) { c.list_app_values = {0x12, 0, 0, 0x00}; }, 1, {}, 0x00},
    {"RegisterPlayPosEvery10s", [](tAVRC_CMD_REC &c) { c.reg_notif = {0x31, 0, 0, 0x05, 10}; }, 4,
     {0x31, 0x00, 0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x0A}, 0x00},
    {"RegisterVolume", [](tAVRC_CMD_REC &c) { c.reg_notif = {0x31, 0, 0, 0x0D, 0}; }, 4,
     {0x31, 0x00, 0x00, 0x05, 0x0D, 0x00, 0x00, 0x00, 0x00}, 0x00},
    {"RegisterEventZero", [](tAVRC_CMD_REC &c) { c.reg_notif = {0x31, 0, 0, 0x00, 0}; }, 1, {}, 0x00},
    {"RegisterEvent14", [](tAVRC_CMD_REC &c) { c.reg_notif = {0x31, 0, 0, 0x0E, 0}; }, 1, {}, 0x00},
    {"RequestContinuation", [](tAVRC_CMD_REC &c) { c.continuation = {0x40, 0, 0, 0x20}; }, 4,
     {0x40, 0x00, 0x00, 0x01, 0x20}, 0x00},
    {"AbortContinuation", [](tAVRC_CMD_REC &c) { c.abort_continuation = {0x41, 0, 0, 0x20}; }, 4,
     {0x41, 0x00, 0x00, 0x01, 0x20}, 0x00},
    {"AbsoluteVolume0x85Sends0x05", [](tAVRC_CMD_REC &c) { c.volume = {0x50, 0, 0, 0x85}; }, 4,
     {0x50, 0x00, 0x00, 0x01, 0x05}, 0x00},
    {"SetAddressedPlayer", [](tAVRC_CMD_REC &c) { c.addr_player = {0x60, 0, 0, 0x1234}; }, 4,
     {0x60, 0x00, 0x00, 0x02, 0x12, 0x34}, 0x00},
    {"SetBrowsedPlayer", [](tAVRC_CMD_REC &c) { c.br_player = {0x70, 0, 0, 0x0102}; }, 4,
     {0x70, 0x00, 0x02, 0x01, 0x02}, 0x00},
    {"GetFolderItemsWithTwoAttributes",
     [](tAVRC_CMD_REC &c) { c.get_items = {0x71, 0, 0, 1, 0, 9, 2, kAttrs12}; }, 4,
     cat({{0x71, 0x00, 0x12, 0x01}, be32(0), be32(9), {0x02}, be32(1), be32(2)}), 0x00},
    {"GetFolderItemsOfPlayersHasNoAttributes",
     [](tAVRC_CMD_REC &c) { c.get_items = {0x71, 0, 0, 0, 0, 9, 5, kAttrs5}; }, 4,
     cat({{0x71, 0x00, 0x0A, 0x00}, be32(0), be32(9), {0x00}}), 0x00,
     [](const tAVRC_CMD_REC &c) { EXPECT_EQ(c.get_items.attr_count, 0); }},
    {"GetFolderItemsOfAllAttributes",
     [](tAVRC_CMD_REC &c) { c.get_items = {0x71, 0, 0, 3, 5, 5, 0xFF, nullptr}; }, 4,
     cat({{0x71, 0x00, 0x0A, 0x03}, be32(5), be32(5), {0xFF}}), 0x00},
    {"GetFolderItemsStartAfterEnd",
     [](tAVRC_CMD_REC &c) { c.get_items = {0x71, 0, 0, 1, 10, 9, 0, nullptr}; }, 1, {}, 0x00},
    {"GetFolderItemsBadScope",
     [](tAVRC_CMD_REC &c) { c.get_items = {0x71, 0, 0, 4, 0, 9, 0, nullptr}; }, 1, {}, 0x00},
    {"GetFolderItemsCountWithoutList",
     [](tAVRC_CMD_REC &c) { c.get_items = {0x71, 0, 0, 1, 0, 9, 3, nullptr}; }, 1, {}, 0x00},
    {"ChangePathDown",
     [](tAVRC_CMD_REC &c) {
       // The assignment zeroes the UID, so the memset has to come after it. The length 0x0B is 2
       // counter bytes, 1 direction byte and 8 UID bytes.
       c.chg_path = {0x72, 0, 0, 0x0102, 1, {}};
       memset(c.chg_path.folder_uid, 0x33, AVRC_UID_SIZE);
     },
     4, cat({{0x72, 0x00, 0x0B, 0x01, 0x02, 0x01}, uid(0x33)}), 0x00},
    {"ChangePathBadDirection", [](tAVRC_CMD_REC &c) { c.chg_path = {0x72, 0, 0, 0x0102, 2, {}}; }, 1, {}, 0x00},
    {"GetItemAttributesWritesOnlyValidIds",
     [](tAVRC_CMD_REC &c) {
       // The length follows the ids written, not the count asked for: 1 scope + 8 UID + 2 counter
       // + 1 count + 4 for the single id 3 = 16, or 0x10.
       c.get_attrs = {0x73, 0, 0, 1, {}, 0x0506, 3, kAttrs039};
       memset(c.get_attrs.uid, 0x44, AVRC_UID_SIZE);
     },
     4, cat({{0x73, 0x00, 0x10, 0x01}, uid(0x44), {0x05, 0x06, 0x01}, be32(3)}), 0x00},
    {"GetItemAttributesCountWithoutListHasNone",
     [](tAVRC_CMD_REC &c) { c.get_attrs = {0x73, 0, 0, 2, {}, 7, 2, nullptr}; }, 4,
     cat({{0x73, 0x00, 0x0C, 0x02}, uid(0), {0x00, 0x07, 0x00}}), 0x00},
    {"GetItemAttributesBadScope", [](tAVRC_CMD_REC &c) { c.get_attrs = {0x73, 0, 0, 4, {}, 7, 0, nullptr}; }, 1,
     {}, 0x00},
    {"PlayItem",
     [](tAVRC_CMD_REC &c) {
       c.play_item = {0x74, 0, 0, 3, {}, 0x0A0B};
       memset(c.play_item.uid, 0x55, AVRC_UID_SIZE);
     },
     4, cat({{0x74, 0x00, 0x00, 0x0B, 0x03}, uid(0x55), {0x0A, 0x0B}}), 0x00},
    // Sent as raw bytes by the HAL instead: only the header.
    {"GetCapabilitiesIsTheHeaderOnly", [](tAVRC_CMD_REC &c) { c.get_caps = {0x10, 0, 0, 3}; }, 4,
     {0x10, 0x00, 0x00, 0x00}, 0x00},
    {"GetPlayStatusIsTheHeaderOnly", [](tAVRC_CMD_REC &c) { c.cmd.pdu = 0x30; }, 4, {0x30, 0x00, 0x00, 0x00}, 0x00},
    {"GroupNavigationIsAPassThroughWithoutBytes", [](tAVRC_CMD_REC &c) { c.cmd.pdu = 0x01; }, 4, {}, 0x7C},
};

// Serves both TEST_P and TEST_F. The TEST_F bodies must not call GetParam(), since gtest gives
// them no parameter.
class AvrcBldCommandTest : public AvrcWorld, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(AvrcBldCommandTest, BuildsTheBytesOfItsPdu) {
  const CmdCase &c = GetParam();
  tAVRC_CMD_REC cmd{};
  c.fill(cmd);
  // A null packet pointer asks the builder to allocate one itself; the event, layer_specific and
  // offset checks below describe such a packet.
  BT_HDR *p_pkt = nullptr;
  ASSERT_EQ(AVRC_BldCommand(&cmd, &p_pkt), c.status);
  if (c.status != AVRC_STS_NO_ERROR) {
    EXPECT_EQ(p_pkt, nullptr) << "the packet taken here is freed on failure";
    return;
  }
  ASSERT_NE(p_pkt, nullptr);
  EXPECT_EQ(cmd.cmd.opcode, c.opcode);
  EXPECT_EQ(p_pkt->event, c.opcode);
  EXPECT_EQ(p_pkt->layer_specific, 1);
  // A packet the builder allocates leaves 23 bytes free before the PDU, or 25 for pass-through.
  EXPECT_EQ(p_pkt->offset, c.opcode == AVRC_OP_PASS_THRU ? 25 : 23);
  EXPECT_EQ(pkt_bytes(p_pkt), c.bytes);
  EXPECT_GE(GKI_get_buf_size(p_pkt), AVRC_CMD_BUF_SIZE);
  if (c.check_record) c.check_record(cmd);
  // After success the packet belongs to the caller, so the test has to free it.
  GKI_freebuf(p_pkt);
}

// The case name becomes the last part of the test name, so it must be unique in the table and use
// only characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(EveryPdu, AvrcBldCommandTest, ::testing::ValuesIn(kCmdCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AvrcBldCommandTest, NullRecordOrPacketPointerIsABadParameter) {
  tAVRC_CMD_REC cmd{};
  // A valid PDU, so the null packet pointer is the one reason for the second refusal.
  cmd.cmd.pdu = 0x11;
  BT_HDR *p_pkt = nullptr;
  EXPECT_EQ(AVRC_BldCommand(nullptr, &p_pkt), AVRC_STS_BAD_PARAM);
  EXPECT_EQ(p_pkt, nullptr);
  EXPECT_EQ(AVRC_BldCommand(&cmd, nullptr), AVRC_STS_BAD_PARAM);
}

TEST_F(AvrcBldCommandTest, WritesIntoTheCallersPacketAtItsOffset) {
  auto *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_CMD_BUF_SIZE));
  // Event 0xFF, offset 40 and layer_specific 2 all differ from the 0, 23 and 1 the builder gives
  // its own packet for this PDU, so overwriting any of them would show.
  set_hdr(p_pkt, 0xFF, 40, 2);
  tAVRC_CMD_REC cmd{};
  cmd.br_player = {0x70, 0, 0, 0x0007};
  ASSERT_EQ(AVRC_BldCommand(&cmd, &p_pkt), AVRC_STS_NO_ERROR);
  EXPECT_EQ(p_pkt->offset, 40);
  EXPECT_EQ(p_pkt->event, 0xFF) << "the caller's marks stay";
  EXPECT_EQ(p_pkt->layer_specific, 2);
  EXPECT_EQ(pkt_bytes(p_pkt), (Bytes{0x70, 0x00, 0x02, 0x00, 0x07}));
  GKI_freebuf(p_pkt);
}

TEST_F(AvrcBldCommandTest, ACallersPacketStaysWithTheCallerOnFailure) {
  struct Refusal {
    const char *name;
    std::function<void(tAVRC_CMD_REC &)> fill;
    tAVRC_STS status;
  } refusals[] = {
      {"bad event", [](tAVRC_CMD_REC &c) { c.reg_notif = {0x31, 0, 0, 0x00, 0}; }, 1},
      // 13 + 4 x 10 bytes do not fit in the 33 bytes a 64-byte buffer
      // leaves after its header and offset 23.
      {"too small", [](tAVRC_CMD_REC &c) {
         // Static because the record still points here when the builder runs, after this lambda
         // has returned. The 13 bytes before the ids are a 3-byte header, scope, start, end and
         // count: 3 + 1 + 4 + 4 + 1.
         static const uint32_t ids[10] = {1, 2, 3, 4, 5, 6, 7, 1, 2, 3};
         c.get_items = {0x71, 0, 0, 1, 0, 9, 10, ids};
       }, 3},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    auto *p_given = static_cast<BT_HDR *>(GKI_getbuf(64));
    // The sum for the "too small" case holds only if the pool hands out exactly 64 bytes, so a
    // larger buffer stops the test here.
    ASSERT_EQ(GKI_get_buf_size(p_given), 64);
    set_hdr(p_given, 0, 23, 1);
    // The builder gets a copy of the pointer, so p_given still names the original packet for the
    // comparison and the free.
    BT_HDR *p_pkt = p_given;
    tAVRC_CMD_REC cmd{};
    r.fill(cmd);
    EXPECT_EQ(AVRC_BldCommand(&cmd, &p_pkt), r.status);
    EXPECT_EQ(p_pkt, p_given);
    GKI_freebuf(p_given);  // a second free would be reported by GKI
  }
}

TEST_F(AvrcBldCommandTest, NoBufferIsAnInternalError) {
  take_every_large_buffer();
  tAVRC_CMD_REC cmd{};
  // The command itself is valid, which leaves the lack of a buffer as the cause of the error.
  cmd.volume = {0x50, 0, 0, 0x10};
  BT_HDR *p_pkt = nullptr;
  EXPECT_EQ(AVRC_BldCommand(&cmd, &p_pkt), AVRC_STS_INTERNAL_ERR);
  EXPECT_EQ(p_pkt, nullptr);
  release_held();
}

TEST_F(AvrcBldCommandTest, TracesByLevel) {
  qxtest::LogCapture log;
  tAVRC_CMD_REC cmd{};
  // Event 14 is refused only after the buffer has been set up, so one call passes both trace
  // points: the API message first, then the error.
  cmd.reg_notif = {0x31, 0, 0, 0x0E, 0};
  BT_HDR *p_pkt = nullptr;
  struct Level {
    uint8_t level;
    bool error, api;
  } levels[] = {{0, false, false}, {2, true, false}, {3, true, true}};
  for (const Level &l : levels) {
    SCOPED_TRACE(l.level);
    log.clear();
    AVRC_SetTraceLevel(l.level);
    EXPECT_EQ(AVRC_BldCommand(&cmd, &p_pkt), AVRC_STS_BAD_PARAM);
    EXPECT_EQ(log.contains("bt-avp avrc_bld_notify_cmd bad event_id:0xe"), l.error) << log.dump();
    EXPECT_EQ(log.contains("avrc_bld_init_cmd_buffer: pdu=31, opcode=0"), l.api) << log.dump();
  }
}

TEST(AvrcInit, ClearsTheBlockAndStartsAtLevel2) {
  // Starts from a level other than 2, so the 2 read back below must come from AVRC_Init.
  AVRC_SetTraceLevel(5);
  AVRC_Init();
  // BT_TRACE_LEVEL_READ returns the current level without storing anything, which the next check
  // confirms; other values, such as 4 below, are stored and returned.
  EXPECT_EQ(AVRC_SetTraceLevel(BT_TRACE_LEVEL_READ), 2);
  EXPECT_EQ(avrc_cb.trace_level, 2);
  EXPECT_EQ(AVRC_SetTraceLevel(4), 4);
  EXPECT_EQ(avrc_cb.trace_level, 4);
  // The trace level is global, so this puts it back to 2 for whatever runs next.
  AVRC_Init();
}

}  // namespace
}  // namespace avrctest
