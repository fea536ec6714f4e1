// ctest: WRAP=PORT_WriteData,PORT_ReadData,PORT_ClearError
// The audio gateway's AT layer on the stack task, its port a recording
// fake: the command tables by form and case with the handling of each
// command and its feature checks, the line parser's ends and limits, the
// result lines of every application result on a Hands-Free and a Headset
// link, the indicators with the AT+BIA mask, and the application's raw
// writes cut into pieces, and the port's read loop with a line-status
// report taken once.
#include <deque>
#include <string>
#include <utility>

#include "ag_direct_world.h"
#include "bta_ag_ci.h"
#include "port_api.h"

using namespace agtest;

// The fake takes the whole buffer as written, so the code under test does not see a short write.
// Writes on kPort are logged bare and those on another port get a "port N " prefix, which lets a
// test with two links tell them apart, as in "port 9 <+BTRH: 1>".
extern "C" int __wrap_PORT_WriteData(uint16_t handle, const char *p_data, uint16_t max_len, uint16_t *p_len) {
  const std::string prefix = handle == kPort ? "" : "port " + std::to_string(handle) + " ";
  // The string is built from pointer and length, not as a C string, so a NUL inside the data would
  // not cut the logged text. In the expected lines a framed result shows as <...>, while raw text
  // shows without brackets.
  AgLog::add("write " + prefix + render_write(std::string(p_data, max_len)));
  *p_len = max_len;
  return PORT_SUCCESS;
}

namespace {

// What each read of the port answers: result, data.
std::deque<std::pair<int, std::string>> g_reads;
// Counts the calls of PORT_ClearError. The read-loop test sets it to 0 before each case.
int g_clears = 0;

}  // namespace

// Plays back g_reads, one entry per call. The length is set to 0 first, so a failing entry hands
// over no bytes and its text is ignored.
extern "C" int __wrap_PORT_ReadData(uint16_t, char *p_data, uint16_t max_len, uint16_t *p_len) {
  *p_len = 0;
  // With the script used up, a read succeeds with length 0, which is what lets a read loop come to
  // its end.
  if (g_reads.empty()) return PORT_SUCCESS;
  auto [result, data] = g_reads.front();
  g_reads.pop_front();
  if (result == PORT_SUCCESS) {
    // An entry longer than the caller's buffer is cut, and the rest is lost because the entry has
    // already been popped. A scripted read should therefore be no longer than the buffer the loop
    // offers.
    const size_t n = std::min<size_t>(data.size(), max_len);
    memcpy(p_data, data.data(), n);
    *p_len = static_cast<uint16_t>(n);
  }
  return result;
}
// Counts the call and reports a fixed non-zero error mask. The queue status argument is left
// untouched.
extern "C" int __wrap_PORT_ClearError(uint16_t, uint16_t *p_errors, tPORT_QUEUE_STATUS *) {
  ++g_clears;
  *p_errors = 0x03;
  return PORT_SUCCESS;
}

namespace {

// The features of the gateway HAL and no SCO.
constexpr tBTA_AG_FEAT kHalFeatures = 0x30167 | BTA_AG_FEAT_NOSCO;
// Sets the low 19 feature bits, for the cases that need a feature kHalFeatures lacks.
constexpr tBTA_AG_FEAT kAll = 0x7FFFF;
// The expected answer to AT+CIND=?. The order of the names gives the indicator ids used in the
// +CIEV lines below: call is 1, callsetup 2, service 3, signal 4, roam 5, battchg 6, callheld 7.
constexpr const char *kCind =
    "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2))";

// One row of the command table: the link to open, the bytes to feed and the two kinds of output
// expected. An empty list is a real check that nothing of that kind came out.
struct CommandCase {
  const char *name;
  uint8_t service;
  tBTA_AG_FEAT features;
  // The peer's feature bits as the link holds them before the input. The rows use 0x0100 for ATDV,
  // 0x0040 for the indexed CHLD forms and 0x0002 to make AT+CMER wait.
  uint16_t peer_features;
  uint16_t peer_version;
  // May hold several commands, each with its own CR, and may hold a NUL. The empty_command row
  // needs the explicit length 4, since a plain literal would end after "AT".
  std::string input;
  Lines writes;
  Lines events;
};

// Builds the logged form of an event with handle 1 fixed, so it fits only events of the link with
// that handle. For example evt(7, 12, "12") gives "evt 7 hdl 1 num 12 '12'".
std::string evt(int code, int num, const std::string &str) {
  return "evt " + std::to_string(code) + " hdl 1 num " + std::to_string(num) + " '" + str + "'";
}
// Start of the event logged when the service level connection opens. The peer features follow in
// decimal, so a peer with 0x0040 shows as 64.
const std::string kConn = "evt 4 hdl 1 peer_feat ";

class AgCommandTest : public AgDirectWorld, public ::testing::WithParamInterface<CommandCase> {};

// Writes and events are compared as two separate lists, so this test fixes the order within each
// but not whether the answer or the event comes first.
TEST_P(AgCommandTest, AnswersAndEvents) {
  const CommandCase &c = GetParam();
  tBTA_AG_SCB *p_scb = open_link(c.service, c.features, c.peer_features, c.peer_version);
  const Lines log = feed(p_scb, c.input);
  EXPECT_EQ(writes_of(log), c.writes) << c.name;
  EXPECT_EQ(events_of(log), c.events) << c.name;
}

// Put before a command to turn on numbered errors, so a row can tell the reasons for a refusal
// apart. It adds an <OK> of its own in front of the expected writes.
const std::string kCmee = "AT+CMEE=1\r";

// In these rows error 4 marks a missing feature, 27 a bad dial string and 25 a refused parameter.
// The +BRSF answer keeps the low 11 bits of the gateway features: 0x30167 & 0x7FF is 0x167, or
// 359. AT+CHLD=? lists the 1x and 2x forms when the gateway has the feature, the peer has 0x0040
// and the version is 0x0106; lacking one of them gives (0,1,2,3). For AT+CHLD=12 the event carries
// the index 2 as its number and the full "12" as its text.
INSTANTIATE_TEST_SUITE_P(
    Table, AgCommandTest,
    ::testing::Values(
        CommandCase{"vgs_out_of_range", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+VGS=16\r", {"<ERROR>"}, {}},
        CommandCase{"vgs_test_form_refused", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+VGS=?\r", {"<ERROR>"}, {}},
        CommandCase{"vgs", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+VGS=7\r", {"<OK>"}, {evt(7, 7, "7")}},
        CommandCase{"vgm_lower_case", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "at+vgm=15\r", {"<OK>"}, {evt(8, 15, "15")}},
        CommandCase{"cind_test_lower_case", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "at+cind=?\r", {"<" + std::string(kCind) + ">", "<OK>"}, {}},
        CommandCase{"cind_read_to_application", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+CIND?\r", {}, {evt(14, 0, "")}},
        CommandCase{"cind_set_refused", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+CIND=1\r", {"<ERROR>"}, {}},
        CommandCase{"ata", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "ATA\r", {"<OK>"}, {evt(10, 0, "")}},
        CommandCase{"dial", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "ATD123;\r", {}, {evt(11, 0, "123;")}},
        CommandCase{"memory_dial", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "ATD>12;\r", {}, {evt(11, 0, ">12;")}},
        CommandCase{"memory_dial_needs_digits", BTA_AG_HFP, kHalFeatures, 0, 0x0106, kCmee + "ATD>1a;\r", {"<OK>", "<+CME ERROR: 27>"}, {}},
        CommandCase{"memory_dial_empty", BTA_AG_HFP, kHalFeatures, 0, 0x0106, kCmee + "ATD>\r", {"<OK>", "<+CME ERROR: 27>"}, {}},
        CommandCase{"dial_v_needs_features", BTA_AG_HFP, kHalFeatures, 0x0100, 0x0106, kCmee + "ATDV12;\r", {"<OK>", "<+CME ERROR: 4>"}, {}},
        CommandCase{"dial_v_needs_peer_feature", BTA_AG_HFP, kAll, 0, 0x0106, kCmee + "ATDV12;\r", {"<OK>", "<+CME ERROR: 4>"}, {}},
        CommandCase{"dial_v", BTA_AG_HFP, kAll, 0x0100, 0x0106, "ATDV12;\r", {}, {evt(11, 0, "V12;")}},
        CommandCase{"dial_string_invalid", BTA_AG_HFP, kHalFeatures, 0, 0x0106, kCmee + "ATD12x;\r", {"<OK>", "<+CME ERROR: 27>"}, {}},
        CommandCase{"dial_error_without_cmee", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "ATD12x;\r", {"<ERROR>"}, {}},
        CommandCase{"chld_test_enhanced", BTA_AG_HFP, kAll, 0x0040, 0x0106, "AT+CHLD=?\r", {"<+CHLD: (0,1,1x,2,2x,3)>", "<OK>"}, {kConn + "64"}},
        CommandCase{"chld_test_version_1_4", BTA_AG_HFP, kAll, 0x0040, 0x0104, "AT+CHLD=?\r", {"<+CHLD: (0,1,2,3)>", "<OK>"}, {kConn + "64"}},
        CommandCase{"chld_test_no_peer_ecc", BTA_AG_HFP, kAll, 0, 0x0106, "AT+CHLD=?\r", {"<+CHLD: (0,1,2,3)>", "<OK>"}, {kConn + "0"}},
        CommandCase{"chld_test_no_gateway_ecc", BTA_AG_HFP, kHalFeatures, 0x0040, 0x0106, "AT+CHLD=?\r", {"<+CHLD: (0,1,2,3)>", "<OK>"}, {kConn + "64"}},
        CommandCase{"chld_index_needs_features", BTA_AG_HFP, kHalFeatures, 0x0040, 0x0106, kCmee + "AT+CHLD=12\r", {"<OK>", "<+CME ERROR: 4>"}, {}},
        CommandCase{"chld_index", BTA_AG_HFP, kAll, 0x0040, 0x0106, "AT+CHLD=12\r", {}, {evt(12, 2, "12")}},
        CommandCase{"chld_plain", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+CHLD=1\r", {}, {evt(12, 0, "1")}},
        CommandCase{"chup", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+CHUP\r", {"<OK>"}, {evt(13, 0, "")}},
        CommandCase{"cmer_negative_first", BTA_AG_HFP, kHalFeatures, 0, 0x0106, kCmee + "AT+CMER=-1,0,0,1\r", {"<OK>", "<+CME ERROR: 25>"}, {}},
        CommandCase{"cmer_negative_fourth", BTA_AG_HFP, kHalFeatures, 0, 0x0106, kCmee + "AT+CMER=3,0,0,-1\r", {"<OK>", "<+CME ERROR: 25>"}, {}},
        CommandCase{"cmer_opens_slc", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+CMER=3,0,0,1\r", {"<OK>"}, {kConn + "0"}},
        CommandCase{"cmer_waits_for_chld", BTA_AG_HFP, kHalFeatures, 0x0002, 0x0106, "AT+CMER=3,0,0,1\r", {"<OK>"}, {}},
        CommandCase{"vts", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+VTS=5\r", {"<OK>"}, {evt(15, 0, "5")}},
        CommandCase{"vts_two_characters", BTA_AG_HFP, kHalFeatures, 0, 0x0106, kCmee + "AT+VTS=55\r", {"<OK>", "<+CME ERROR: 25>"}, {}},
        CommandCase{"binp_needs_feature", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+BINP=1\r", {"<ERROR>"}, {}},
        CommandCase{"binp", BTA_AG_HFP, kAll, 0, 0x0106, "AT+BINP=1\r", {}, {evt(16, 1, "1")}},
        CommandCase{"bldn", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+BLDN\r", {}, {evt(17, 0, "")}},
        CommandCase{"bvra_needs_feature", BTA_AG_HFP, kHalFeatures & ~BTA_AG_FEAT_VREC, 0, 0x0106, "AT+BVRA=1\r", {"<ERROR>"}, {}},
        CommandCase{"bvra", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+BVRA=1\r", {}, {evt(18, 1, "1")}},
        CommandCase{"brsf_low_11_bits", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+BRSF=127\r", {"<+BRSF: 359>", "<OK>"}, {}},
        CommandCase{"nrec_needs_feature", BTA_AG_HFP, kHalFeatures & ~BTA_AG_FEAT_ECNR, 0, 0x0106, "AT+NREC=0\r", {"<ERROR>"}, {}},
        CommandCase{"nrec", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+NREC=0\r", {"<OK>"}, {evt(19, 0, "0")}},
        CommandCase{"cnum", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+CNUM\r", {}, {evt(20, 0, "")}},
        CommandCase{"btrh_needs_feature", BTA_AG_HFP, kHalFeatures & ~BTA_AG_FEAT_BTRH, 0, 0x0106, "AT+BTRH?\r", {"<ERROR>"}, {}},
        CommandCase{"btrh_read_value_3", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+BTRH?\r", {}, {evt(21, 3, "")}},
        CommandCase{"clcc_needs_feature", BTA_AG_HFP, kHalFeatures & ~BTA_AG_FEAT_ECS, 0, 0x0106, "AT+CLCC\r", {"<ERROR>"}, {}},
        CommandCase{"clcc", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+CLCC\r", {}, {evt(22, 0, "")}},
        CommandCase{"cops_set_answered_here", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+COPS=3,0\r", {"<OK>"}, {}},
        CommandCase{"cops_read", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+COPS?\r", {}, {evt(23, 0, "")}},
        CommandCase{"cmee_needs_feature", BTA_AG_HFP, kHalFeatures & ~BTA_AG_FEAT_EXTERR, 0, 0x0106, "AT+CMEE=1\rAT+VGS=16\r", {"<ERROR>", "<ERROR>"}, {}},
        CommandCase{"cmee_off_again", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+CMEE=1\rAT+CMEE=0\rAT+BINP=1\r", {"<OK>", "<OK>", "<ERROR>"}, {}},
        CommandCase{"cbc", BTA_AG_HFP, kHalFeatures, 0, 0x0106, "AT+CBC=50\r", {"<OK>"}, {evt(25, 50, "50")}},
        CommandCase{"bcc_not_supported", BTA_AG_HFP, kHalFeatures, 0, 0x0106, kCmee + "AT+BCC\r", {"<OK>", "<+CME ERROR: 4>"}, {}},
        CommandCase{"bcs_error_and_event", BTA_AG_HFP, kHalFeatures, 0, 0x0106, kCmee + "AT+BCS=1\r", {"<OK>", "<+CME ERROR: 4>"}, {evt(27, 1, "1")}},
        CommandCase{"bac_error_and_event", BTA_AG_HFP, kHalFeatures, 0, 0x0106, kCmee + "AT+BAC=1,2\r", {"<OK>", "<+CME ERROR: 4>"}, {evt(26, 0, "1,2")}},
        CommandCase{"unknown_passed_through", BTA_AG_HFP, kHalFeatures | BTA_AG_FEAT_UNAT, 0, 0x0106, "AT+XAPL=ABCD-1234-0100,10\r", {}, {evt(24, 0, "+XAPL=ABCD-1234-0100,10")}},
        CommandCase{"unknown_without_pass_through", BTA_AG_HFP, kHalFeatures & ~BTA_AG_FEAT_UNAT, 0, 0x0106, kCmee + "AT+CGMI\r", {"<OK>", "<+CME ERROR: 4>"}, {}},
        CommandCase{"empty_command", BTA_AG_HFP, kHalFeatures, 0, 0x0106, std::string("AT\0\r", 4), {"<OK>"}, {}},
        CommandCase{"hsp_ckpd", BTA_AG_HSP, kHalFeatures, 0, 0x0102, "AT+CKPD=200\r", {"<OK>"}, {evt(9, 200, "200")}},
        CommandCase{"hsp_ckpd_other_value", BTA_AG_HSP, kHalFeatures, 0, 0x0102, "AT+CKPD=199\r", {"<ERROR>"}, {}},
        CommandCase{"hsp_vgs", BTA_AG_HSP, kHalFeatures, 0, 0x0102, "AT+VGS=5\r", {"<OK>"}, {evt(7, 5, "5")}},
        CommandCase{"hsp_no_hands_free_commands", BTA_AG_HSP, kHalFeatures & ~BTA_AG_FEAT_UNAT, 0, 0x0102, "AT+CMEE=1\rATA\r", {"<ERROR>", "<ERROR>"}, {}}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

/* ---- The line parser ---- */

struct LineCase {
  const char *name;
  // A std::string, so that the row with leading NULs can give its length: two NULs and the nine
  // bytes of "AT+VGS=3\r" make 11.
  std::string input;
  Lines writes;
  Lines events;
};

class AgLineTest : public AgDirectWorld, public ::testing::WithParamInterface<LineCase> {};

// The pass-through feature is on, so a line ended by ESC or Ctrl-Z shows up as event 24 with its
// whole text, the ending character included.
TEST_P(AgLineTest, Lines) {
  const LineCase &c = GetParam();
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures | BTA_AG_FEAT_UNAT);
  const Lines log = feed(p_scb, c.input);
  EXPECT_EQ(writes_of(log), c.writes) << c.name;
  EXPECT_EQ(events_of(log), c.events) << c.name;
}

// "AT+VGS=" is 7 characters, so 504 more make 511: that text is dropped without an answer and the
// next byte starts a fresh command. With 503 the line is 510 long, is still parsed, and fails on
// its value. The Ctrl-Z literal is split in two because a hex escape takes in every hex digit
// after it, and the A of the next AT would be one.
INSTANTIATE_TEST_SUITE_P(
    Table, AgLineTest,
    ::testing::Values(
        LineCase{"esc_ends_unrecognised", "AT+VGS=3\x1b", {}, {evt(24, 0, "AT+VGS=3\x1b")}},
        LineCase{"ctrl_z_ends_unrecognised", "AT+CMGS\x1a" "AT+VGS=4\r", {"<OK>"}, {evt(24, 0, "AT+CMGS\x1a"), evt(7, 4, "4")}},
        LineCase{"nul_at_start_skipped", std::string("\0\0AT+VGS=3\r", 11), {"<OK>"}, {evt(7, 3, "3")}},
        LineCase{"lf_ends_too", "AT+VGS=3\n", {"<OK>"}, {evt(7, 3, "3")}},
        LineCase{"crlf_one_command", "AT+VGS=3\r\n", {"<OK>"}, {evt(7, 3, "3")}},
        LineCase{"line_of_511_dropped", "AT+VGS=" + std::string(504, '1') + "AT+VGS=9\r", {"<OK>"}, {evt(7, 9, "9")}},
        LineCase{"line_of_510_parsed", "AT+VGS=" + std::string(503, '1') + "\r", {"<ERROR>"}, {}},
        LineCase{"one_character_ignored", "A\r", {}, {}},
        LineCase{"two_characters_ignored", "AT\rat\r", {}, {}},
        LineCase{"not_at_ignored", "XY+VGS=3\r", {}, {}},
        LineCase{"split_over_pieces", "AT+V", {}, {}}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

// The unfinished line has to be kept on the link between reads. The first two pieces give no
// output, and the third completes "AT+VGS=12". Here the whole log is compared, so the <OK> must
// also come before the event.
TEST_F(AgDirectWorld, ALineSplitAcrossReadsIsOneCommand) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  EXPECT_EQ(feed(p_scb, "AT+V"), Lines{});
  EXPECT_EQ(feed(p_scb, "GS=1"), Lines{});
  EXPECT_EQ(feed(p_scb, "2\r"), (Lines{"write <OK>", evt(7, 12, "12")}));
}

/* ---- Links, indicators and results ---- */

TEST_F(AgDirectWorld, ResponseAndHoldSetGoesToEveryOpenLink) {
  // The last two arguments are the link's handle and port. This second link has handle 2 on port
  // 9, while the commands are fed to the link with handle 1.
  open_link(BTA_AG_HFP, kHalFeatures, 0, 0x0106, 2, 9);
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures, 0, 0x0106, 1, kPort);
  const Lines log = feed(p_scb, "AT+BTRH=1\r");
  // The new value goes out on both ports, but the closing <OK> goes only to the link that sent the
  // command.
  EXPECT_EQ(writes_of(log), (Lines{"<+BTRH: 1>", "port 9 <+BTRH: 1>", "<OK>"}));
  // The application hears of the change once, for the sending link, not once per link told.
  EXPECT_EQ(events_of(log), Lines{evt(21, 1, "1")});
}

TEST_F(AgDirectWorld, BiaMasksIndicatorsButNotTheCallOnes) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  feed(p_scb, "AT+CMEE=1\rAT+CMER=3,0,0,1\r");
  // Positions match indicator ids. Position 2 is empty and leaves its indicator as it is, 3 stays
  // on, and 4, 5 and 6 are switched off. The zeros for 1 and 7 have no effect, as these are call
  // indicators.
  EXPECT_EQ(writes_of(feed(p_scb, "AT+BIA=0,,1,0,0,0,0\r")), Lines{"<OK>"});
  tBTA_AG_RES_DATA d = res_data();
  Lines sent;
  // Value 1 differs from what a new link holds, so an indicator missing from the result is held
  // back by the mask and not as a repeat.
  for (uint16_t id = 1; id <= 7; ++id) {
    d.ind.id = id;
    d.ind.value = 1;
    for (const std::string &w : writes_of(result(p_scb, BTA_AG_IND_RES, d))) sent.push_back(w);
  }
  EXPECT_EQ(sent, (Lines{"<+CIEV: 1,1>", "<+CIEV: 2,1>", "<+CIEV: 3,1>", "<+CIEV: 7,1>"}));

  // A bad list leaves the mask as it was.
  EXPECT_EQ(writes_of(feed(p_scb, "AT+BIA=2\r")), Lines{"<+CME ERROR: 21>"});
  // The first four fields are valid and would switch signal back on. The bad fifth field must undo
  // that, so the list has to be checked to its end before the mask is changed.
  EXPECT_EQ(writes_of(feed(p_scb, "AT+BIA=1,1,1,1,x\r")), Lines{"<+CME ERROR: 21>"});
  d.ind.id = BTA_AG_IND_SIGNAL;
  d.ind.value = 4;
  // Signal is still masked, which shows that neither bad list took partial effect.
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IND_RES, d)), Lines{});
  EXPECT_EQ(writes_of(feed(p_scb, "AT+BIA=,,,1\r")), Lines{"<OK>"});
  // The same value 4 now goes out. A value held back by the mask is not remembered as sent, unlike
  // one that arrives while reporting is off.
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IND_RES, d)), Lines{"<+CIEV: 4,4>"});
}

// An indicator is compared with the value stored on the link and sent only if it differs. A
// callheld value of 1 is the exception and goes again, while a repeated 2 does not.
TEST_F(AgDirectWorld, IndicatorsGoOncePerChangeAndHeldCallOneAgain) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  feed(p_scb, "AT+CMER=3,0,0,1\r");
  tBTA_AG_RES_DATA d = res_data();
  // Shares one result structure by reference, so each call changes just the id and the value.
  const auto ind = [&](uint16_t id, uint16_t value) {
    d.ind.id = id;
    d.ind.value = value;
    return writes_of(result(p_scb, BTA_AG_IND_RES, d));
  };
  EXPECT_EQ(ind(BTA_AG_IND_SIGNAL, 3), Lines{"<+CIEV: 4,3>"});
  EXPECT_EQ(ind(BTA_AG_IND_SIGNAL, 3), Lines{});
  EXPECT_EQ(ind(BTA_AG_IND_CALLHELD, 1), Lines{"<+CIEV: 7,1>"});
  EXPECT_EQ(ind(BTA_AG_IND_CALLHELD, 1), Lines{"<+CIEV: 7,1>"});
  EXPECT_EQ(ind(BTA_AG_IND_CALLHELD, 2), Lines{"<+CIEV: 7,2>"});
  EXPECT_EQ(ind(BTA_AG_IND_CALLHELD, 2), Lines{});
  // Ids run from 1 to 7, so 0 and 8 on either side are dropped without a write.
  EXPECT_EQ(ind(0, 1), Lines{});
  EXPECT_EQ(ind(8, 1), Lines{});
  // Reporting off: values stored, nothing sent.
  feed(p_scb, "AT+CMER=3,0,0,0\r");
  EXPECT_EQ(ind(BTA_AG_IND_SIGNAL, 5), Lines{});
  feed(p_scb, "AT+CMER=3,0,0,1\r");
  // The 5 was stored while reporting was off, so after switching it on again the same value counts
  // as a repeat.
  EXPECT_EQ(ind(BTA_AG_IND_SIGNAL, 5), Lines{});
}

// A repeated callheld value of 2 is normally held back. After AT+CHLD=2 it must go once more,
// since swapping the active and the held call leaves the value at 2 although something changed.
TEST_F(AgDirectWorld, ChldTwoMakesTheNextHeldValueGo) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  feed(p_scb, "AT+CMER=3,0,0,1\r");
  tBTA_AG_RES_DATA d = res_data();
  result(p_scb, BTA_AG_OUT_CALL_CONN_RES, d);  // call 1
  d.ind.id = BTA_AG_IND_CALLHELD;
  d.ind.value = 2;
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IND_RES, d)), Lines{"<+CIEV: 7,2>"});
  feed(p_scb, "AT+CHLD=2\r");
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IND_RES, d)), Lines{"<+CIEV: 7,2>"});
}

// Every result code on a Hands-Free link (caller id, call waiting and
// reporting on) and a Headset link, with OK flags 0, 1 and 2.
struct ResultCase {
  // The two arrays below are indexed by the OK flag, one for each kind of link.
  tBTA_AG_RES code;
  Lines hfp[3];
  Lines hsp[3];
};

// In the rows that heed the flag, 0 sends the result alone, 1 adds <OK> and 2 sends an error in
// its place. Others, such as the volume results, give the same lines for each flag. Results that
// set an indicator write nothing when the new link already holds that value, which is why cancel
// and end of call are empty here.
TEST_F(AgDirectWorld, EveryResultOnBothLinksWithEachOkFlag) {
  // The number is the errcode set in the loop below. It appears in this form because the
  // Hands-Free link has sent AT+CMEE=1; the Headset link gives a plain <ERROR>.
  const Lines err = {"<+CME ERROR: 30>"};
  const Lines none = {};
  const std::vector<ResultCase> cases = {
      {BTA_AG_SPK_RES, {{"<+VGS: 9>"}, {"<+VGS: 9>"}, {"<+VGS: 9>"}}, {{"<+VGS=9>"}, {"<+VGS=9>"}, {"<+VGS=9>"}}},
      {BTA_AG_MIC_RES, {{"<+VGM: 9>"}, {"<+VGM: 9>"}, {"<+VGM: 9>"}}, {{"<+VGM=9>"}, {"<+VGM=9>"}, {"<+VGM=9>"}}},
      {BTA_AG_INBAND_RING_RES, {{"<+BSIR: 1>"}, {"<+BSIR: 1>"}, {"<+BSIR: 1>"}}, {none, none, none}},
      {BTA_AG_CIND_RES, {{"<+CIND: 0,0,1,4,0,5,0>", "<OK>"}, {"<+CIND: 0,0,1,4,0,5,0>", "<OK>"}, {"<+CIND: 0,0,1,4,0,5,0>", "<OK>"}}, {none, none, none}},
      {BTA_AG_BINP_RES, {{"<+BINP: 0,0,1,4,0,5,0>"}, {"<+BINP: 0,0,1,4,0,5,0>", "<OK>"}, err}, {none, none, none}},
      {BTA_AG_BVRA_RES, {{"<+BVRA: 1>"}, {"<+BVRA: 1>"}, {"<+BVRA: 1>"}}, {none, none, none}},
      {BTA_AG_CNUM_RES, {{"<+CNUM: 0,0,1,4,0,5,0>"}, {"<+CNUM: 0,0,1,4,0,5,0>", "<OK>"}, err}, {none, none, none}},
      {BTA_AG_BTRH_RES, {{"<+BTRH: 9>"}, {"<+BTRH: 9>", "<OK>"}, err}, {none, none, none}},
      {BTA_AG_CLCC_RES, {{"<+CLCC: 0,0,1,4,0,5,0>"}, {"<+CLCC: 0,0,1,4,0,5,0>", "<OK>"}, err}, {none, none, none}},
      {BTA_AG_COPS_RES, {{"<+COPS: 0,0,1,4,0,5,0>"}, {"<+COPS: 0,0,1,4,0,5,0>", "<OK>"}, err}, {none, none, none}},
      {BTA_AG_IN_CALL_RES, {{"<+CIEV: 2,1>", "<RING>", "<+CLIP: 0,0,1,4,0,5,0,129>"}, {"<+CIEV: 2,1>", "<RING>", "<+CLIP: 0,0,1,4,0,5,0,129>"}, {"<+CIEV: 2,1>", "<RING>", "<+CLIP: 0,0,1,4,0,5,0,129>"}}, {{"<RING>"}, {"<RING>"}, {"<RING>"}}},
      {BTA_AG_IN_CALL_CONN_RES, {{"<+CIEV: 1,1>"}, {"<+CIEV: 1,1>"}, {"<+CIEV: 1,1>"}}, {none, none, none}},
      {BTA_AG_CALL_WAIT_RES, {{"<+CCWA: 0,0,1,4,0,5,0>", "<+CIEV: 2,1>"}, {"<+CCWA: 0,0,1,4,0,5,0>", "<+CIEV: 2,1>"}, {"<+CCWA: 0,0,1,4,0,5,0>", "<+CIEV: 2,1>"}}, {none, none, none}},
      {BTA_AG_OUT_CALL_ORIG_RES, {{"<+CIEV: 2,2>"}, {"<+CIEV: 2,2>"}, {"<+CIEV: 2,2>"}}, {none, none, none}},
      {BTA_AG_OUT_CALL_ALERT_RES, {{"<+CIEV: 2,3>"}, {"<+CIEV: 2,3>"}, {"<+CIEV: 2,3>"}}, {none, none, none}},
      {BTA_AG_OUT_CALL_CONN_RES, {{"<+CIEV: 1,1>"}, {"<+CIEV: 1,1>"}, {"<+CIEV: 1,1>"}}, {none, none, none}},
      {BTA_AG_CALL_CANCEL_RES, {none, none, none}, {none, none, none}},
      {BTA_AG_END_CALL_RES, {none, none, none}, {none, none, none}},
      {BTA_AG_IN_CALL_HELD_RES, {{"<+CIEV: 1,1>"}, {"<+CIEV: 1,1>"}, {"<+CIEV: 1,1>"}}, {none, none, none}},
      {BTA_AG_UNAT_RES, {{"<0,0,1,4,0,5,0>"}, {"<0,0,1,4,0,5,0>", "<OK>"}, err}, {{"<0,0,1,4,0,5,0>"}, {"<0,0,1,4,0,5,0>", "<OK>"}, {"<ERROR>"}}},
      {BTA_AG_NUM_RES, {none, none, none}, {none, none, none}},
      {static_cast<tBTA_AG_RES>(200), {none, none, none}, {none, none, none}},
  };
  for (const ResultCase &c : cases) {
    for (uint8_t ok = 0; ok < 3; ++ok) {
      for (uint8_t service : {BTA_AG_HFP, BTA_AG_HSP}) {
        // A new link for each combination, because indicator values are stored on the link and an
        // earlier result would turn a later one into a repeat.
        tBTA_AG_SCB *p_scb = open_link(service, kHalFeatures);
        // Sent only on the Hands-Free link. Without these commands the +CIEV, +CLIP and +CCWA
        // lines would not be sent and errors would carry no number.
        if (service == BTA_AG_HFP) feed(p_scb, "AT+CMEE=1\rAT+CMER=3,0,0,1\rAT+CLIP=1\rAT+CCWA=1\r");
        // The number 9 serves as the volume and the +BTRH value. As a caller number type it is not
        // an accepted one, so the +CLIP line shows 129 instead.
        tBTA_AG_RES_DATA d = res_data("0,0,1,4,0,5,0", 9, ok);
        d.state = 1;
        d.errcode = 30;
        const Lines got = writes_of(result(p_scb, c.code, d));
        EXPECT_EQ(got, service == BTA_AG_HFP ? c.hfp[ok] : c.hsp[ok])
            << "result " << int(c.code) << " ok flag " << int(ok) << " service " << int(service);
        run([p_scb] { bta_ag_scb_dealloc(p_scb); });
        // Empties the log after the link is released, so that nothing logged there reaches the
        // next combination.
        AgLog::take();
      }
    }
  }
}

// Both leading CR LF pairs and the trailing one are removed before the text is framed again, so it
// is not framed twice. If nothing is left, no empty line is written: just the <OK>, or nothing
// with flag 0.
TEST_F(AgDirectWorld, FreeResponseLosesItsFramingPairs) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_UNAT_RES, res_data("\r\n\r\n+XAPL=iPhone,6\r\n", 0, 1))),
            (Lines{"<+XAPL=iPhone,6>", "<OK>"}));
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_UNAT_RES, res_data("", 0, 1))), Lines{"<OK>"});
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_UNAT_RES, res_data("\r\n", 0, 0))), Lines{});
}

// The types 128, 145, 175 and 255 go out as given, while 127, 176 and 0 fall outside the accepted
// values and become 129.
TEST_F(AgDirectWorld, IncomingCallRingsWithCallerIdAndItsType) {
  struct Case {
    const char *number;
    uint16_t type;
    std::string clip;
  };
  // Must outlive the cases, which keep a bare pointer to its text. Its 40 digits are expected to
  // be cut to 32 in the +CLIP line.
  const std::string n40(40, '5');
  const std::vector<Case> cases = {
      {"123", 129, "<+CLIP: 123,129>"},    {"123", 145, "<+CLIP: 123,145>"}, {"123", 128, "<+CLIP: 123,128>"},
      {"123", 175, "<+CLIP: 123,175>"},    {"123", 255, "<+CLIP: 123,255>"}, {"123", 127, "<+CLIP: 123,129>"},
      {"123", 176, "<+CLIP: 123,129>"},    {"123", 0, "<+CLIP: 123,129>"},
      {n40.c_str(), 129, "<+CLIP: " + std::string(32, '5') + ",129>"},
  };
  for (const Case &c : cases) {
    tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
    feed(p_scb, "AT+CMER=3,0,0,1\rAT+CLIP=1\r");
    EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IN_CALL_RES, res_data(c.number, c.type))),
              (Lines{"<+CIEV: 2,1>", "<RING>", c.clip}))
        << c.number << " " << c.type;
    // The timer has to run while the call is unanswered and stop once it is connected, as checked
    // below.
    EXPECT_TRUE(p_scb->act_timer.in_use) << "the ring timer runs";
    // Answered: the ring timer stops.
    EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IN_CALL_CONN_RES, res_data())), (Lines{"<+CIEV: 1,1>", "<+CIEV: 2,0>"}));
    EXPECT_FALSE(p_scb->act_timer.in_use);
    run([p_scb] { bta_ag_scb_dealloc(p_scb); });
    AgLog::take();
  }
}

// Reporting is on but AT+CLIP was not sent, so the number passed in the result must not appear.
TEST_F(AgDirectWorld, CallerIdOffRingsAlone) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  feed(p_scb, "AT+CMER=3,0,0,1\r");
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IN_CALL_RES, res_data("123", 129))), (Lines{"<+CIEV: 2,1>", "<RING>"}));
}

// Follows callsetup through 2 and 3 to 0 and call through 1 to 0. Connecting sets two indicators,
// so it gives two lines, with call before callsetup.
TEST_F(AgDirectWorld, EndedCallClearsBothCallIndicators) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  feed(p_scb, "AT+CMER=3,0,0,1\r");
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_OUT_CALL_ORIG_RES, res_data())), Lines{"<+CIEV: 2,2>"});
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_OUT_CALL_ALERT_RES, res_data())), Lines{"<+CIEV: 2,3>"});
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_OUT_CALL_CONN_RES, res_data())), (Lines{"<+CIEV: 1,1>", "<+CIEV: 2,0>"}));
  // Only call changes, because callsetup went back to 0 when the call connected. The cancel that
  // follows finds both at 0 and writes nothing.
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_END_CALL_RES, res_data())), Lines{"<+CIEV: 1,0>"});
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_CALL_CANCEL_RES, res_data())), Lines{});
}

// With the value 4 there is no +BTRH line, while the value 9 in the table above does give one. The
// OK flag is still honoured.
TEST_F(AgDirectWorld, ResponseAndHoldFourSendsOnlyOk) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_BTRH_RES, res_data("", 4, 1))), Lines{"<OK>"});
}

TEST_F(AgDirectWorld, CindValuesAreStoredSoRepeatsAreNotSent) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  feed(p_scb, "AT+CMER=3,0,0,1\r");
  // The fourth field stores signal 4 and the sixth stores battchg 5, so a later signal of 4 is a
  // repeat while a battery value of 3 is a change.
  result(p_scb, BTA_AG_CIND_RES, res_data("0,0,1,4,0,5,0"));
  tBTA_AG_RES_DATA d = res_data();
  d.ind.id = BTA_AG_IND_SIGNAL;
  d.ind.value = 4;
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IND_RES, d)), Lines{});
  d.ind.id = BTA_AG_IND_BATTCHG;
  d.ind.value = 3;
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IND_RES, d)), Lines{"<+CIEV: 6,3>"});
  // A short text sets what it has.
  result(p_scb, BTA_AG_CIND_RES, res_data("1"));
  // The one field given has set call, and battchg keeps the 3 from the earlier indicator, so
  // missing fields are not reset to 0.
  EXPECT_EQ(p_scb->call_ind, 1);
  EXPECT_EQ(p_scb->battchg_ind, 3);
}

/* ---- The port's read loop ---- */

TEST_F(AgDirectWorld, TheReadLoopTakesALineStatusReportOnceAndReadsOn) {
  // Two commands of 9 bytes with 494 NULs between them make 512 bytes, which the loop must take as
  // a full read. The parser skips the NULs at the start of a line, so this one read yields two
  // <OK> answers.
  const std::string full = "AT+VGS=1\r" + std::string(512 - 9 - 9, '\0') + "AT+VGM=2\r";
  struct Case {
    const char *name;
    std::deque<std::pair<int, std::string>> reads;
    Lines writes;
    // Expected calls of PORT_ClearError. It is 1 even when two reports come in a row, since the
    // second one ends the loop instead of being cleared.
    int clears;
    size_t left;  // reads not taken
  };
  const std::vector<Case> cases = {
      {"report_then_command", {{PORT_LINE_ERR, ""}, {PORT_SUCCESS, "AT+VGS=3\r"}}, {"<OK>"}, 1, 0},
      {"failed_port_ends_the_read", {{PORT_LINE_ERR, ""}, {PORT_LINE_ERR, ""}, {PORT_SUCCESS, "AT+VGS=3\r"}}, {}, 1, 1},
      {"full_reads_go_on", {{PORT_SUCCESS, full}, {PORT_SUCCESS, "AT+VGS=3\r"}}, {"<OK>", "<OK>", "<OK>"}, 0, 0},
      {"short_read_ends", {{PORT_SUCCESS, "AT+VGS=3\r"}, {PORT_SUCCESS, "AT+VGS=4\r"}}, {"<OK>"}, 0, 1},
      {"error_ends", {{PORT_NOT_OPENED, ""}, {PORT_SUCCESS, "AT+VGS=3\r"}}, {}, 0, 1},
      {"report_after_data", {{PORT_SUCCESS, full}, {PORT_LINE_ERR, ""}, {PORT_SUCCESS, "AT+VGS=3\r"}}, {"<OK>", "<OK>", "<OK>"}, 1, 0},
  };
  for (const Case &c : cases) {
    tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
    // A copy, because the fake removes entries as they are read.
    g_reads = c.reads;
    g_clears = 0;
    // One data event drives the whole loop, so the script is read within this single call. A full
    // read or a first line-status report leads to another read; a short read or another error
    // stops it.
    run([p_scb] { bta_ag_sm_execute_bare(p_scb, BTA_AG_RFC_DATA_EVT); });
    EXPECT_EQ(writes_of(AgLog::take()), c.writes) << c.name;
    EXPECT_EQ(g_clears, c.clears) << c.name;
    // What remains in the script shows where the loop stopped, which the writes alone would not
    // tell.
    EXPECT_EQ(g_reads.size(), c.left) << c.name;
    // Entries left over would otherwise be read by the next case.
    g_reads.clear();
    run([p_scb] { bta_ag_scb_dealloc(p_scb); });
    AgLog::take();
  }
}

/* ---- The application's raw writes ---- */

TEST_F(AgDirectWorld, RawWriteIsCutIntoPiecesOfAtMost4151) {
  tBTA_AG_SCB *p_scb = open_link(BTA_AG_HFP, kHalFeatures);
  std::string text(10000, 'x');
  // A running alphabet makes a lost, repeated or swapped piece visible: 4151 is not a multiple of
  // 26, so the second piece begins with a different letter from the first.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::vector<uint16_t> sizes;
  // The write posts its pieces to the mailbox, and the loop takes them out by hand within the same
  // call, so each size can be noted before the piece is handled.
  run([&] {
    bta_ag_ci_rx_write(1, text.data(), static_cast<uint16_t>(text.size()));
    while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) {
      EXPECT_EQ(p_msg->event, BTA_AG_CI_RX_WRITE_EVT);
      // This field carries the handle passed to the write, by which the piece finds its link.
      EXPECT_EQ(p_msg->layer_specific, 1);
      sizes.push_back(p_msg->len);
      bta_ag_hdl_event(p_msg);
      // The loop owns each message it has read and frees it after the handler is done with it.
      GKI_freebuf(p_msg);
    }
  });
  // 4151 + 4151 + 1698 = 10000, so the last piece holds the remainder.
  EXPECT_EQ(sizes, (std::vector<uint16_t>{4151, 4151, 1698}));
  std::string written;
  for (const std::string &w : writes_of(AgLog::take())) written += w;
  // The pieces joined in order must give the text back unchanged, with no framing added around raw
  // data.
  EXPECT_EQ(written, text);
  (void)p_scb;
}

}  // namespace
