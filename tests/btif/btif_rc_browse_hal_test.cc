// ctest: WRAP=BTA_AvRemoteCmd,BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvCloseRc,BTM_SecReadDevName,BTA_AvMetaRsp,btif_av_is_connected,btif_hf_call_terminated_recently,check_cod
// Browsing through the AVRCP controller HAL, on the scripted controller with
// the A/V layer played by the case: what each request sends and on which
// channel, its refusals, and how the phone's answers reach the product's
// callbacks (texts cut and NUL-terminated, at most 8 attributes, no item
// walked that was not stored).
#include <gtest/gtest.h>

#include "rc_tg_world.h"

namespace {

using namespace rc_world;
using qxtest::avrc::attr_entry;
using qxtest::avrc::be16;
using qxtest::avrc::be32;
using qxtest::avrc::browse_pdu;
using qxtest::avrc::cat;
using qxtest::avrc::folder_item;
using qxtest::avrc::media_item;
using qxtest::avrc::player_item;
using qxtest::avrc::text;
using qxtest::avrc::vendor_pdu;

const uint8_t kUid1[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
const uint8_t kUid2[8] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
const uint8_t kUid3[8] = {1, 2, 3, 4, 5, 6, 7, 8};

std::string attrs_1_to_7() { return "07 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 07"; }

// status(1) UID counter(2) number of items(4) character set(2) depth(1) names
Bytes browsed_player_rsp(const std::vector<std::string> &folders, uint32_t num_items = 0x0103) {
  Bytes b = cat({{0x04}, be16(5), be32(num_items), be16(0x006A), {static_cast<uint8_t>(folders.size())}});
  for (const std::string &f : folders) b = cat({b, be16(static_cast<uint16_t>(f.size())), text(f)});
  return browse_pdu(0x70, b);
}
// status(1) UID counter(2) number of items(2) items
Bytes folder_items_rsp(const std::vector<Bytes> &items, uint16_t count_field) {
  Bytes b = cat({{0x04}, be16(7), be16(count_field)});
  for (const Bytes &i : items) b = cat({b, i});
  return browse_pdu(0x71, b);
}
Bytes folder_items_rsp(const std::vector<Bytes> &items) {
  return folder_items_rsp(items, static_cast<uint16_t>(items.size()));
}

class BtifRcBrowseHal : public RcTgWorld {
 protected:
  static void connect_a() {
    rc_open(kA, 0, kTargetBrowse);
    take();
  }
  // Sends a request and returns what went out (one line), checking 0.
  static std::string request(const std::function<int()> &call) {
    EXPECT_EQ(call(), 0);
    sync_btif();
    const Log sent = take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : sent[0];
  }
};

TEST_F(BtifRcBrowseHal, RequestsSendWhatTheyAreGivenOnTheirChannel) {
  connect_a();
  struct Case {
    const char *name;
    std::function<int()> call;
    std::string sent;  // <kind> <handle> <label> <ctype> <bytes>
  };
  const Case cases[] = {
      {"SetBrowsedPlayer", [] { return ctrl()->set_browsed_player(kA, 0x0102); }, "BrowseCmd 0 0 0 70 00 02 01 02"},
      {"WholePlayerListIsTheFirst256WithNoAttributes", [] { return ctrl()->get_folder_item(kA, 0, 0, 0xFFFFFFFF); },
       "BrowseCmd 0 1 0 71 00 0a 00 00 00 00 00 00 00 00 ff 00"},
      {"FolderItemsTenToTwentyWithAttributes", [] { return ctrl()->get_folder_item(kA, 1, 10, 20); },
       "BrowseCmd 0 2 0 71 00 26 01 00 00 00 0a 00 00 00 14 " + attrs_1_to_7()},
      {"ChangePathDown", [] { return ctrl()->change_path(kA, 1, 0x0005, kUid1); },
       "BrowseCmd 0 3 0 72 00 0b 00 05 01 11 11 11 11 11 11 11 11"},
      {"ItemAttributesOfTheFileSystem", [] { return ctrl()->get_item_attr(kA, 0x0007, kUid2); },
       "BrowseCmd 0 4 0 73 00 28 01 22 22 22 22 22 22 22 22 00 07 " + attrs_1_to_7()},
      {"PlayItemGoesOnTheControlChannel", [] { return ctrl()->play_item(kA, 3, 0x0009, kUid3); },
       "MetaCmd 0 5 0 74 00 00 0b 03 01 02 03 04 05 06 07 08 00 09"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request(c.call), c.sent);
  }
}

TEST_F(BtifRcBrowseHal, RefusedRequestsSendNothingAndTakeNoLabel) {
  connect_a();
  struct Case {
    const char *name;
    std::function<int()> call;
    int result;
  };
  const Case cases[] = {
      {"BrowsedPlayerOfAPeerNotConnected", [] { return ctrl()->set_browsed_player(kB, 1); }, 2},
      {"FolderItemsOfAPeerNotConnected", [] { return ctrl()->get_folder_item(kB, 1, 0, 9); }, 2},
      {"ChangePathOfAPeerNotConnected", [] { return ctrl()->change_path(kB, 1, 1, kUid1); }, 2},
      {"ItemAttributesOfAPeerNotConnected", [] { return ctrl()->get_item_attr(kB, 1, kUid1); }, 2},
      {"PlayItemOfAPeerNotConnected", [] { return ctrl()->play_item(kB, 1, 1, kUid1); }, 2},
      {"ScopeFour", [] { return ctrl()->get_folder_item(kA, 4, 0, 9); }, 6},
      {"StartAboveEnd", [] { return ctrl()->get_folder_item(kA, 1, 20, 10); }, 6},
      {"DirectionTwo", [] { return ctrl()->change_path(kA, 2, 1, kUid1); }, 6},
      {"ChangePathWithoutAUid", [] { return ctrl()->change_path(kA, 1, 1, nullptr); }, 7},
      {"ItemAttributesWithoutAUid", [] { return ctrl()->get_item_attr(kA, 1, nullptr); }, 7},
      {"PlayItemWithoutAUid", [] { return ctrl()->play_item(kA, 1, 1, nullptr); }, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
  }
  sync_btif();
  EXPECT_EQ(take(), Log{});
  // No label was taken: the next request has label 0.
  EXPECT_EQ(request([] { return ctrl()->set_browsed_player(kA, 1); }), "BrowseCmd 0 0 0 70 00 02 00 01");
  // With all 15 labels out, a 16th request is refused.
  for (int i = 1; i < 15; ++i) EXPECT_EQ(ctrl()->get_folder_item(kA, 1, 0, 9), 0);
  sync_btif();
  take();
  EXPECT_EQ(ctrl()->get_folder_item(kA, 1, 0, 9), 1);
  EXPECT_EQ(ctrl()->get_item_attr(kA, 1, kUid1), 1);
  EXPECT_EQ(ctrl()->play_item(kA, 1, 1, kUid1), 1);
  sync_btif();
  EXPECT_EQ(take(), Log{});
}

TEST_F(BtifRcBrowseHal, BrowsedPlayerAnswersGiveTheFolderPath) {
  connect_a();
  struct Case {
    const char *name;
    std::vector<std::string> folders;
    std::string reported;
  };
  const std::string long_name(300, 'n');
  const Case cases[] = {
      {"TwoFolders", {"A", "B"}, "browsed 0a 5 006a 3 2 [A/B]"},
      {"Root", {}, "browsed 0a 5 006a 3 0 []"},
      {"ALongNameIsCutAndTheNextLeftOut", {long_name, "X"}, "browsed 0a 5 006a 3 2 [" + std::string(253, 'n') + "]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int label = label_of(request([] { return ctrl()->set_browsed_player(kA, 1); }));
    browse_rsp(0, static_cast<uint8_t>(label), browsed_player_rsp(c.folders));
    EXPECT_EQ(take(), Log{c.reported});
  }
}

TEST_F(BtifRcBrowseHal, FolderItemsAnswersGiveOneCallbackPerItemAndTheEnd) {
  connect_a();
  const std::string long_name(300, 'm');
  std::vector<Bytes> nine;
  for (uint32_t id = 1; id <= 9; ++id) nine.push_back(attr_entry(id, "t" + std::to_string(id)));
  std::string eight;
  for (uint32_t id = 1; id <= 8; ++id) eight += " " + std::to_string(id) + ":t" + std::to_string(id);
  struct Case {
    const char *name;
    Bytes answer;
    Log reported;
  };
  const Case cases[] = {
      {"ThreeFolders",
       folder_items_rsp({folder_item(0x01, "Rock"), folder_item(0x02, "Jazz", 0), folder_item(0x03, "Pop")}),
       {"folder 0a 7 01 01 01 01 01 01 01 01 006a [Rock] 0 1", "folder 0a 7 02 02 02 02 02 02 02 02 006a [Jazz] 0 0",
        "folder 0a 7 03 03 03 03 03 03 03 03 006a [Pop] 0 1", "folderend 0a 4 3"}},
      {"Players",
       folder_items_rsp({player_item(1, "Music"), player_item(2, "Radio")}),
       {"player 0a 7 1 006a [Music] 1 2 1", "player 0a 7 2 006a [Radio] 1 2 1", "folderend 0a 4 2"}},
      {"MediaNameCutAndAtMostEightAttributes",
       folder_items_rsp({media_item(0x05, long_name, nine)}),
       {"media 0a 7 05 05 05 05 05 05 05 05 006a [" + std::string(254, 'm') + "] 0 8" + eight, "folderend 0a 4 1"}},
      {"AnItemOfAnotherTypeIsSkipped",
       folder_items_rsp({qxtest::avrc::item(0x07, {0x01, 0x02}), folder_item(0x04, "Live")}),
       {"folder 0a 7 04 04 04 04 04 04 04 04 006a [Live] 0 1", "folderend 0a 4 2"}},
      {"NoItems", folder_items_rsp({}), {"folderend 0a 4 0"}},
      {"BeyondTheListGivesOnlyTheEnd", browse_pdu(0x71, {0x0B}), {"folderend 0a 11 0"}},
      // More records than the parse buffer holds: nothing is walked.
      {"RecordsThatDoNotFit", folder_items_rsp({folder_item(0x01, "A")}, 0xFFFF), {"error 0a 71 0 3 9"}},
      {"TruncatedItem", folder_items_rsp({folder_item(0x01, "A"), Bytes{0x02, 0x00, 0x30, 0x01}}),
       {"error 0a 71 0 3 9"}},
      {"Rejected", browse_pdu(0x71, {0x01}), {"error 0a 71 0 1 9"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int label = label_of(request([] { return ctrl()->get_folder_item(kA, 1, 0, 9); }));
    browse_rsp(0, static_cast<uint8_t>(label), c.answer);
    EXPECT_EQ(take(), c.reported);
    // The label was freed: a second answer on it raises nothing.
    browse_rsp(0, static_cast<uint8_t>(label), c.answer);
    EXPECT_EQ(take(), Log{});
  }
}

TEST_F(BtifRcBrowseHal, PathItemAttributesAndPlayItemAnswers) {
  connect_a();
  int label = label_of(request([] { return ctrl()->change_path(kA, 0, 1, kUid1); }));
  browse_rsp(0, static_cast<uint8_t>(label), browse_pdu(0x72, cat({{0x04}, be32(12)})));
  EXPECT_EQ(take(), Log{"changepath 0a"});

  // The UID reported is the one asked for, kept with the label.
  label = label_of(request([] { return ctrl()->get_item_attr(kA, 3, kUid3); }));
  const Bytes answer = browse_pdu(0x73, cat({{0x04, 0x02}, attr_entry(1, "Title"), attr_entry(2, std::string(400, 'a'))}));
  browse_rsp(0, static_cast<uint8_t>(label), answer);
  EXPECT_EQ(take(), Log{"itemattr 0a 01 02 03 04 05 06 07 08 2 1:Title 2:" + std::string(254, 'a')});
  browse_rsp(0, static_cast<uint8_t>(label), answer);
  EXPECT_EQ(take(), Log{});
  // On another request's label there is no UID asked for: nothing is told.
  label = label_of(request([] { return ctrl()->get_folder_item(kA, 1, 0, 9); }));
  browse_rsp(0, static_cast<uint8_t>(label), answer);
  EXPECT_EQ(take(), Log{});

  label = label_of(request([] { return ctrl()->play_item(kA, 1, 3, kUid2); }));
  meta_rsp(0, static_cast<uint8_t>(label), AVRC_RSP_ACCEPT, vendor_pdu(0x74, {0x04}));
  EXPECT_EQ(take(), Log{"playitem 0a"});
}

TEST_F(BtifRcBrowseHal, ABrowsingRequestNobodyAnswersTimesOut) {
  rc_open(kA, 0, 0x0041);  // a phone without browsing
  take();
  freeze_clock();
  EXPECT_EQ(ctrl()->get_folder_item(kA, 1, 0, 9), 0);
  pass_ms(4000);
  take();
  pass_ms(2000);
  EXPECT_EQ(take(), Log{"error 0a 71 0 3 0"});
}

}  // namespace
