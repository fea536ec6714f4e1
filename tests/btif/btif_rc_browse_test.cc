// The AVRCP HAL's browsing helpers: the item range a GetFolderItems request
// asks for and the bytes it sends, the texts and the browsed path handed to
// the product.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avrc_msgs.h"
#include "btif_rc_browse.h"
#include "gki.h"
#include "gki_task_kit.h"

namespace {

using namespace qxtest::avrc;

class BtifRcBrowse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }
  qxtest::PoolUse baseline_{};
};

Bytes attrs_1_to_7() {
  Bytes b = {0x07};
  for (uint32_t a = 1; a <= 7; ++a) b = cat({b, be32(a)});
  return b;
}

TEST_F(BtifRcBrowse, GetFolderItemsAsksForTheRangeTableAndIsABrowsingPacket) {
  struct Case {
    const char *name;
    uint8_t scope;
    uint32_t start, end;
    tAVRC_STS status;
    Bytes params;  // after pdu(1) length(2)
  };
  const Case cases[] = {
      {"WholeListBecomesTheFirst256", 1, 0, 0xFFFFFFFF, 4, cat({{0x01}, be32(0), be32(255), attrs_1_to_7()})},
      {"TenToTwentyUnchanged", 1, 10, 20, 4, cat({{0x01}, be32(10), be32(20), attrs_1_to_7()})},
      {"SpanOf255Unchanged", 2, 5, 259, 4, cat({{0x02}, be32(5), be32(259), attrs_1_to_7()})},
      {"SpanOf256Clamped", 2, 5, 261, 4, cat({{0x02}, be32(5), be32(260), attrs_1_to_7()})},
      {"StartNearTheTopStaysInRange", 3, 0xFFFFFF80, 0xFFFFFFFF, 4,
       cat({{0x03}, be32(0xFFFFFF80), be32(0xFFFFFFFF), attrs_1_to_7()})},
      {"PlayerListHasNoAttributes", 0, 0, 0xFFFFFFFF, 4, cat({{0x00}, be32(0), be32(255), {0x00}})},
      {"ScopeFourRefused", 4, 0, 10, 1, {}},
      {"StartAboveEndRefused", 1, 20, 10, 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BT_HDR *p_pkt = nullptr;
    const tAVRC_STS status = btif_rc_bld_get_folder_items(c.scope, c.start, c.end, &p_pkt);
    EXPECT_EQ(status, c.status);
    if (c.status != AVRC_STS_NO_ERROR) {
      EXPECT_EQ(p_pkt, nullptr);
      continue;
    }
    ASSERT_NE(p_pkt, nullptr);
    EXPECT_EQ(p_pkt->event, AVRC_OP_BROWSE);
    EXPECT_EQ(p_pkt->layer_specific, 2);
    const uint8_t *p = p_pkt->data + p_pkt->offset;
    const Bytes sent(p, p + p_pkt->len);
    EXPECT_EQ(sent, cat({{0x71}, be16(static_cast<uint16_t>(c.params.size())), c.params}));
    GKI_freebuf(p_pkt);
  }
}

TEST(BtifRcBrowseText, TextsAreCutTo254BytesAndAlwaysEndInANul) {
  struct Case {
    const char *name;
    size_t len;
    size_t field;
    size_t kept;
  };
  const Case cases[] = {
      {"Short", 5, 255, 5},        {"Exactly254", 254, 255, 254}, {"Cut255", 255, 255, 254},
      {"Cut300", 300, 256, 254},   {"Empty", 0, 255, 0},          {"SmallField", 40, 8, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src(c.len, 'x');
    std::vector<char> field(c.field, '#');
    EXPECT_EQ(btif_rc_copy_text(field.data(), field.size(), reinterpret_cast<const uint8_t *>(src.data()), c.len),
              c.kept);
    EXPECT_EQ(std::string(field.data()), std::string(c.kept, 'x'));
  }
  char field[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(btif_rc_copy_text(field, sizeof(field), nullptr, 10), 0u);
  EXPECT_EQ(field[0], '\0');
}

TEST(BtifRcBrowseText, PathJoinsFolderNamesAndNeverExceeds254Bytes) {
  struct Case {
    const char *name;
    std::vector<std::string> folders;
    std::string path;
  };
  const std::string n200(200, 'a'), n60(60, 'b'), n300(300, 'c');
  const Case cases[] = {
      {"TwoFolders", {"A", "B"}, "A/B"},
      {"Root", {}, ""},
      {"OneFolder", {"Music"}, "Music"},
      // 200 + '/' leaves 53 bytes: the second name is cut to 52 and its '/'.
      {"SecondNameCut", {n200, n60}, n200 + "/" + std::string(52, 'b')},
      // After 254 bytes no name finds room and is left out.
      {"NoRoomLeft", {n300, "X", "Y"}, std::string(253, 'c')},
      {"LongThenShortLeftOut", {std::string(252, 'd'), "Z"}, std::string(252, 'd')},
      {"RoomForOneMore", {std::string(251, 'd'), "Z"}, std::string(251, 'd') + "/Z"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<avrc_folder_name_entry> entries;
    for (const std::string &f : c.folders)
      entries.push_back({static_cast<uint16_t>(f.size()), reinterpret_cast<const uint8_t *>(f.data())});
    char path[BTIF_RC_NAME_FIELD];
    memset(path, '#', sizeof(path));
    EXPECT_EQ(btif_rc_browse_path(path, entries.data(), entries.size()), c.path.size());
    ASSERT_NE(memchr(path, '\0', sizeof(path)), nullptr);
    EXPECT_EQ(std::string(path), c.path);
    EXPECT_LE(strlen(path), 254u);
  }
}

}  // namespace
