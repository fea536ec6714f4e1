// A2DP's start-up, trace level and local record, over SDP's own database:
// the record read out as a peer gets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "a2d_api.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets its own GKI, SDP and A2DP, brought up in that order, and builds its records
// through A2D_AddRecord. read_record then fetches the bytes through SDP_ReadRecord, so a test
// compares encoded output and not SDP's internal structures.
class A2dApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    // Taken before sdp_init and A2D_Init, so a buffer that either of them still holds at TearDown
    // counts as kept too.
    baseline_ = qxtest::pools_in_use();
    sdp_init();
    A2D_Init();
  }
  void TearDown() override {
    // The tests leave their records behind; handle 0 deletes all of them, which has to happen
    // before the pools are counted and GKI goes down.
    SDP_DeleteRecord(0);
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }
  // The record as one sequence, as peers get it, without its handle
  // attribute (0x0000, the first).
  static Bytes read_record(uint32_t handle) {
    Bytes buf(1024);
    // In: the room in buf. Out: the length of the record, which starts at offset `at`.
    int32_t len = static_cast<int32_t>(buf.size());
    const int32_t at = SDP_ReadRecord(handle, buf.data(), &len);
    if (at < 0) return {};
    Bytes rec(buf.begin() + at, buf.begin() + at + len);
    // 35 LL | 09 00 00 0A hhhhhhhh | the rest
    const size_t header = rec[0] == 0x36 ? 3 : 2;
    // The 8 bytes are the attribute id (09 00 00) and the handle value (0A and four bytes). With a
    // two-byte header the copy starts at byte 10. A record holding only its handle therefore gives
    // an empty result, as a failed read does.
    return Bytes(rec.begin() + static_cast<long>(header + 8), rec.end());
  }
  // The one-byte length after 0x25 counts the NUL and limits the text to 255 bytes: "Maker" with
  // its NUL under 0x0102 gives 09 01 02 25 06 and six bytes.
  static Bytes text(uint16_t id, const std::string &with_nul) {
    Bytes b{0x09, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x25, static_cast<uint8_t>(with_nul.size())};
    b.insert(b.end(), with_nul.begin(), with_nul.end());
    return b;
  }
  static Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  qxtest::LogCapture log_;
  qxtest::PoolUse baseline_{};
};

// 0x0001 class(uuid) 0x0004 L2CAP 0x0019 / AVDTP 0x0102 0x0005 public browse group
// 0x0009 (0x110D, 0x0102)
Bytes common_attrs(uint8_t uuid_low) {
  // The sequence lengths are written out by hand, so a changed element means changing the lengths
  // around it: 0x10 covers two protocol entries of 8 bytes each.
  return {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, uuid_low,
          0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x19,
          0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x02,
          0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02,
          0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0D, 0x09, 0x01, 0x02};
}

TEST_F(A2dApiTest, TheRecordsOfASinkAndASourceByteForByte) {
  const uint32_t sink = SDP_CreateRecord();
  ASSERT_EQ(A2D_AddRecord(UUID_SERVCLASS_AUDIO_SINK, "Advanced Audio Sink", nullptr, 0x0001, sink), A2D_SUCCESS);
  // The explicit count of 20 takes in the literal's NUL after its 19 characters; without it
  // std::string would stop before the NUL.
  EXPECT_EQ(read_record(sink), cat({common_attrs(0x0B), text(0x0100, std::string("Advanced Audio Sink", 20)),
                                    {0x09, 0x03, 0x11, 0x09, 0x00, 0x01}}));

  const uint32_t source = SDP_CreateRecord();
  ASSERT_EQ(A2D_AddRecord(UUID_SERVCLASS_AUDIO_SOURCE, "Audio Source", "Maker", 0xABCD, source), A2D_SUCCESS);
  EXPECT_EQ(read_record(source),
            cat({common_attrs(0x0A), text(0x0100, std::string("Audio Source", 13)), text(0x0102, std::string("Maker", 6)),
                 {0x09, 0x03, 0x11, 0x09, 0xAB, 0xCD}}));

  // No features, no names: none of their attributes.
  const uint32_t bare = SDP_CreateRecord();
  // One name is null and the other empty, as both must leave the attribute out.
  ASSERT_EQ(A2D_AddRecord(UUID_SERVCLASS_AUDIO_SINK, nullptr, "", 0, bare), A2D_SUCCESS);
  EXPECT_EQ(read_record(bare), common_attrs(0x0B));
}

TEST_F(A2dApiTest, AddRecordRefusesAnotherClassAndHandleZero) {
  const uint32_t handle = SDP_CreateRecord();
  // 0x110D is refused as a class although each record carries it in its profile list.
  for (uint16_t uuid : {0x110C, 0x110D, 0x0000, 0x111E})
    EXPECT_EQ(A2D_AddRecord(uuid, "x", nullptr, 1, handle), A2D_INVALID_PARAMS) << uuid;
  EXPECT_TRUE(log_.contains("A2D_AddRecord uuid: 110c"));
  EXPECT_EQ(A2D_AddRecord(UUID_SERVCLASS_AUDIO_SINK, "x", nullptr, 1, 0), A2D_INVALID_PARAMS);
  EXPECT_EQ(read_record(handle), Bytes{}) << "nothing was added";
  // A handle SDP does not know: every addition fails.
  EXPECT_EQ(A2D_AddRecord(UUID_SERVCLASS_AUDIO_SINK, "x", nullptr, 1, handle + 100), A2D_FAIL);
}

TEST_F(A2dApiTest, InitSetsVersionAndTraceLevelAndTheLevelCanOnlyBeRead) {
  EXPECT_EQ(A2D_SetTraceLevel(3), 3);
  EXPECT_EQ(A2D_SetTraceLevel(BT_TRACE_LEVEL_READ), 3);
  // The second read would show it if the first had stored BT_TRACE_LEVEL_READ as the level.
  EXPECT_EQ(A2D_SetTraceLevel(BT_TRACE_LEVEL_READ), 3) << "reading does not change it";
  A2D_Init();
  EXPECT_EQ(A2D_SetTraceLevel(BT_TRACE_LEVEL_READ), 5);
  // The version new records announce: 0x0102.
  const uint32_t handle = SDP_CreateRecord();
  ASSERT_EQ(A2D_AddRecord(UUID_SERVCLASS_AUDIO_SINK, nullptr, nullptr, 0, handle), A2D_SUCCESS);
  const Bytes rec = read_record(handle);
  const Bytes avdtp = {0x35, 0x06, 0x19, 0x00, 0x19, 0x09, 0x01, 0x02};
  EXPECT_NE(std::search(rec.begin(), rec.end(), avdtp.begin(), avdtp.end()), rec.end());
  // A level of 0 silences the layer.
  A2D_SetTraceLevel(0);
  // The successful A2D_AddRecord above ran at level 5, so anything it logged must go before the
  // check for silence.
  log_.clear();
  EXPECT_EQ(A2D_AddRecord(0x110C, nullptr, nullptr, 0, handle), A2D_INVALID_PARAMS);
  EXPECT_FALSE(log_.contains("A2D_AddRecord"));
  A2D_SetTraceLevel(5);
}

}  // namespace
