// ctest: LABELS=tsan
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "a2d_api.h"
#include "avdt_api.h"
#include "avrc_api.h"
#include "bnep_api.h"
#include "bte_trace.h"
#include "bte_conf.h"
#include "btm_api.h"
#include "btu.h"
#include "emulation.h"
#include "gap_api.h"
#include "l2c_api.h"
#include "log_capture.h"
#include "obx_api.h"
#include "port_api.h"
#include "qx_log.h"
#include "sdp_api.h"

namespace {

// Forwards the format to LogMsg while keeping the call site's text literal.
#define LOG_TEXT(type, text) LogMsg((type), "%s", (text).c_str())

TEST(LogMsg, LevelAndLayerPickPriorityAndTag) {
  const struct {
    // Bits 16 to 23 carry the layer id and the low byte the level: 0x00070001 is layer 7 at level
    // 1. In these rows level 1 maps to a warning, 2 to 4 to info, and 0 or anything from 5 up to
    // an error.
    uint32_t type;
    const char *tag;
    int priority;
  } cases[] = {
      {0x00070001, "bt-hci", LOG_WARNING},
      {0x00310005, "bt-btif", LOG_ERR},    // layer 49 is beyond the table
      {0x00FF0002, "bt-btif", LOG_INFO},   // so is 255
      {0x000D0002, "bt-btm", LOG_INFO},
      {0x00080003, "bt-l2cap", LOG_INFO},
      {0x00090004, "bt-rfcomm", LOG_INFO},
      {0x00300000, "bt-nfa", LOG_ERR},
      {0x002F0000, "bt-ndef", LOG_ERR},
      {0x001A00FF, "bt-gki", LOG_ERR},     // levels above debug are errors
      {0x000A0006, "bt-sdp", LOG_ERR},
      {0x0007AB01, "bt-hci", LOG_WARNING}, // the origin byte plays no part
      {0xFF000004, "bt-btif", LOG_INFO},   // nor does the top byte
  };
  for (const auto &c : cases) {
    qxtest::LogCapture log;
    LogMsg(c.type, "message %d", 7);
    auto lines = log.lines();
    // An ASSERT, because the checks below index lines[0] and would read past an empty vector if
    // nothing had been logged.
    ASSERT_EQ(lines.size(), 1u) << std::hex << c.type;
    // The written line is the tag, a space, the formatted message, then a space and a newline that
    // the logger adds itself.
    EXPECT_EQ(lines[0].text, std::string(c.tag) + " message 7 \n") << std::hex << c.type;
    EXPECT_EQ(lines[0].priority, c.priority) << std::hex << c.type;
  }
}

TEST(LogMsg, EveryLayerIdHasItsTag) {
  const char *const expected[] = {
      "bt-btif", "bt-usb",  "bt-serial", "bt-socket", "bt-rs232", "bt-lc",   "bt-lm",   "bt-hci",   "bt-l2cap",
      "bt-rfcomm", "bt-sdp", "bt-tcs",   "bt-obex",   "bt-btm",   "bt-gap",  "bt-dun",  "bt-goep",  "bt-icp",
      "bt-hsp2", "bt-spp",  "bt-ctp",    "bt-bpp",    "bt-hcrp",  "bt-ftp",  "bt-opp",  "bt-btu",   "bt-gki",
      "bt-bnep", "bt-pan",  "bt-hfp",    "bt-hid",    "bt-bip",   "bt-avp",  "bt-a2d",  "bt-sap",   "bt-amp",
      "bt-mca",  "bt-att",  "bt-smp",    "bt-nfc",    "bt-nci",   "bt-idep", "bt-ndep", "bt-llcp",  "bt-rw",
      "bt-ce",   "bt-snep", "bt-ndef",   "bt-nfa",
  };
  // The position in the array is the layer id, so a name dropped or added by mistake would shift
  // all later ones. This ties the array's size to the bound of both loops below.
  static_assert(sizeof(expected) / sizeof(expected[0]) == 49);
  qxtest::LogCapture log;
  for (uint32_t id = 0; id < 49; ++id) LogMsg(BT_TRACE_TYPE(id, TRACE_TYPE_DEBUG), "x");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 49u);
  for (uint32_t id = 0; id < 49; ++id) EXPECT_EQ(lines[id].text, std::string(expected[id]) + " x \n") << id;
}

TEST(LogMsg, TextIsCutAt1011Characters) {
  const struct {
    size_t length;
    // Characters of the message that survive. The tag before them and the trailing space and
    // newline come on top of the 1011.
    size_t written;
  } cases[] = {{1010, 1010}, {1011, 1011}, {1012, 1011}, {1500, 1011}};
  for (const auto &c : cases) {
    qxtest::LogCapture log;
    std::string text(c.length, 'q');
    // With 1011 characters the marker sits at index 1010 and is still written. With 1012 it sits
    // at index 1011 and is lost, so the expected line ends in a plain 'q'.
    text.back() = 'E';  // the end marker survives only when nothing is cut
    LOG_TEXT(0x00080002, text);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = "bt-l2cap " + text.substr(0, c.written) + " \n";
    EXPECT_EQ(lines[0].text, expected) << c.length;
  }
}

TEST(LogMsg, NothingIsWrittenWhileTheLogSwitchIsOff) {
  // This capture begins with the switch off, whereas the default constructor used by the other
  // tests lets lines through.
  qxtest::LogCapture log(false);
  // Level 0 is in the range, so even error lines must stay silent, from LogMsg and ScrLog alike.
  for (uint32_t level = 0; level < 6; ++level) {
    LogMsg(BT_TRACE_TYPE(TRACE_LAYER_HCI, level), "level %u", level);
    ScrLog(BT_TRACE_TYPE(TRACE_LAYER_HCI, level), "level %u", level);
  }
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  // Turning the switch on under the same capture shows that the silence above came from the switch
  // and not from a capture that records nothing.
  qx_log_set_enabled(1);
  LogMsg(0x00070000, "now");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(ScrLog, PrefixesTheLocalTimeAndAlwaysWritesInfo) {
  qxtest::LogCapture log;
  // LogMsg would write level 0 as LOG_ERR; here the type contributes just the tag.
  ScrLog(0x00070000, "hello %s", "world");  // an error-level type
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_INFO);
  // "bt-hci hh:mm:ss.mmm hello world \n"
  const std::string &text = lines[0].text;
  // A '0' in this shape stands for any digit and every other character must match exactly. That
  // works because the tag and the message contain no '0' of their own.
  const std::string shape = "bt-hci 00:00:00.000 hello world \n";
  // The sizes must agree before the loop, which indexes both strings with the same i.
  ASSERT_EQ(text.size(), shape.size()) << text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0')
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(text[i]))) << text;
    else
      EXPECT_EQ(text[i], shape[i]) << text;
  }
}

TEST(LogMsg, ConcurrentCallsNeverMixTheirTexts) {
  qxtest::LogCapture log;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each thread writes one repeated letter, 'a' for thread 0 up to 'd' for thread 3, so a line
      // built from two threads' texts would hold two letters. The 900 characters stay below the
      // 1011 cut.
      std::string text(900, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) LOG_TEXT(0x00190002, text);
    });
  for (auto &th : threads) th.join();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto &l : lines) {
    // 7 is the length of "bt-btu " and 2 that of the closing space and newline, 909 in total.
    ASSERT_EQ(l.text.size(), 7 + 900 + 2u);
    // The order of lines between threads is not fixed, so the expected letter is taken from the
    // line itself, at the first place after the tag.
    char c = l.text[7];
    EXPECT_EQ(l.text, "bt-btu " + std::string(900, c) + " \n");
  }
}

// The application may flip the log switch while stack threads log; the
// switch is read and written as one word, never as a torn or racing access.
TEST(LogMsg, TheSwitchMayFlipWhileOtherThreadsLog) {
  qxtest::LogCapture log;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&stop] {
      // The threads keep logging until told to stop, so the flips below run against live readers
      // of the switch.
      while (!stop.load()) {
        LogMsg(0x00190002, "busy");
        QX_LOGF(LOG_INFO, "TEST", "busy");
      }
    });
  for (int i = 0; i < 2000; ++i) qx_log_set_enabled(i & 1);
  // Must come before the joins, since the threads leave their loops on this flag alone.
  stop = true;
  for (auto &th : threads) th.join();
  qx_log_set_enabled(1);
  // Written after the joins, so no other thread can add a line behind it and it has to be the last
  // one captured.
  LogMsg(0x00190002, "busy");  // the switch is on again: this one is written
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "bt-btu busy \n");
  for (const auto &l : lines)
    EXPECT_TRUE(l.text == "bt-btu busy \n" || l.text.rfind("TEST ", 0) == 0) << l.text;
}

// Every set-level function of the trace-level table.
struct Setter {
  const char *name;
  uint8_t (*set)(uint8_t);
};

const Setter kSetters[] = {
    {"BTU", BTU_SetTraceLevel},   {"L2CA", L2CA_SetTraceLevel}, {"PORT", PORT_SetTraceLevel},
    {"OBX", OBX_SetTraceLevel},   {"AVDT", AVDT_SetTraceLevel}, {"AVRC", AVRC_SetTraceLevel},
    {"A2D", A2D_SetTraceLevel},   {"BNEP", BNEP_SetTraceLevel}, {"BTM", BTM_SetTraceLevel},
    {"GAP", GAP_SetTraceLevel},   {"SDP", SDP_SetTraceLevel},   {"BTAPP", BTAPP_SetTraceLevel},
    {"BTIF", BTIF_SetTraceLevel},
};

TEST(SetTraceLevel, SetsAndReturnsThe8BitLevelAnd255OnlyReads) {
  for (const Setter &s : kSetters) {
    // Passing 255 returns the current level without changing it, which is how the level to restore
    // is obtained.
    uint8_t before = s.set(BT_TRACE_LEVEL_READ);
    EXPECT_EQ(s.set(5), 5) << s.name;
    EXPECT_EQ(s.set(BT_TRACE_LEVEL_READ), 5) << s.name;
    EXPECT_EQ(s.set(0), 0) << s.name;
    // 254 is the highest level that can be stored, because 255 is taken by the read request.
    EXPECT_EQ(s.set(254), 254) << s.name;
    EXPECT_EQ(s.set(BT_TRACE_LEVEL_READ), 254) << s.name;
    // The levels are global and outlive the test; the test of the starting levels below relies on
    // them being put back.
    s.set(before);
  }
}

TEST(SetTraceLevel, StartingLevelsOfTheOwnedLayers) {
  EXPECT_EQ(BTU_SetTraceLevel(BT_TRACE_LEVEL_READ), 2);
  EXPECT_EQ(btu_cb.trace_level, 2);
  EXPECT_EQ(BTAPP_SetTraceLevel(BT_TRACE_LEVEL_READ), 2);
  EXPECT_EQ(BTIF_SetTraceLevel(BT_TRACE_LEVEL_READ), 5);
  // The setter and btu_cb.trace_level are two views of one value, so code that reads the field
  // directly sees the change at once.
  BTU_SetTraceLevel(4);
  EXPECT_EQ(btu_cb.trace_level, 4);
  BTU_SetTraceLevel(2);
}

// Finds a row by key, walking up to the end row whose key is null. It returns null for an unknown
// key, so callers that use the result directly must pass a key that is in the table.
bttrc_level_entry *row(const char *key) {
  for (bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r)
    if (std::string(r->key) == key) return r;
  return nullptr;
}

// Rows at their starting level 2; the layers' own levels are put back after
// each test.
class TraceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    for (bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r) {
      // Two levels exist per row: the one the layer uses, reached through set_level, and the row's
      // own level field, which takes effect once BTE_InitTraceLevels applies it. The first is
      // saved here and the second is set to a known value.
      saved_.push_back(r->set_level(BT_TRACE_LEVEL_READ));
      r->level = 2;
    }
  }
  void TearDown() override {
    size_t i = 0;
    for (bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r, ++i) {
      r->set_level(saved_[i]);
      r->level = 2;
    }
    trace_conf_enabled = false;
  }
  // Holds one level per row in table order; TearDown walks the table the same way to match them
  // up.
  std::vector<uint8_t> saved_;
};

TEST_F(TraceTable, RowsInOrderWithTheirIdsAndSetters) {
  const struct {
    const char *key;
    uint8_t first, last;
    uint8_t (*set)(uint8_t);
  } expected[] = {
      {"TRC_HCI", 2, 3, BTU_SetTraceLevel},     {"TRC_L2CAP", 4, 4, L2CA_SetTraceLevel},
      {"TRC_RFCOMM", 82, 83, PORT_SetTraceLevel}, {"TRC_OBEX", 84, 84, OBX_SetTraceLevel},
      {"TRC_AVDT", 10, 10, AVDT_SetTraceLevel}, {"TRC_AVRC", 11, 11, AVRC_SetTraceLevel},
      {"TRC_A2D", 85, 85, A2D_SetTraceLevel},   {"TRC_BNEP", 14, 14, BNEP_SetTraceLevel},
      {"TRC_BTM", 16, 22, BTM_SetTraceLevel},   {"TRC_GAP", 29, 29, GAP_SetTraceLevel},
      {"TRC_SDP", 37, 37, SDP_SetTraceLevel},   {"TRC_BTAPP", 55, 87, BTAPP_SetTraceLevel},
      {"TRC_BTIF", 55, 87, BTIF_SetTraceLevel},
  };
  size_t i = 0;
  for (const bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r, ++i) {
    // Stops the test before it reads beyond the expected array if the table has grown; the count
    // check after the loop catches a table that has shrunk.
    ASSERT_LT(i, sizeof(expected) / sizeof(expected[0]));
    EXPECT_STREQ(r->key, expected[i].key);
    EXPECT_EQ(r->trace_id_first, expected[i].first) << r->key;
    EXPECT_EQ(r->trace_id_last, expected[i].last) << r->key;
    EXPECT_EQ(r->set_level, expected[i].set) << r->key;
  }
  EXPECT_EQ(i, sizeof(expected) / sizeof(expected[0]));
}

TEST_F(TraceTable, TraceConfSetsDecimalLevelsAndIgnoresBadOnes) {
  const struct {
    const char *value;
    // 255 fits in a byte but is refused as a level because it means read. 256 and 511 would become
    // 0 and 255 if cut to a byte, so their refusal shows that the range is checked on the whole
    // number.
    int32_t level;   // the row's level afterwards (it starts at 2)
    bool warning;
  } cases[] = {
      {"5", 5, false},   {"0", 0, false},   {"254", 254, false}, {"010", 10, false},  // decimal only
      {"255", 2, true},  {"256", 2, true},  {"511", 2, true},    {"-1", 2, true},
      {"abc", 2, true},  {"", 2, true},     {"5x", 2, true},
  };
  for (const auto &c : cases) {
    qxtest::LogCapture log;
    // Reset for each case, so a refused value is recognised by the row still holding 2.
    row("TRC_GAP")->level = 2;
    bte_trace_conf("TRC_GAP", c.value);
    EXPECT_EQ(row("TRC_GAP")->level, c.level) << c.value;
    EXPECT_EQ(log.count("ignoring trace level"), c.warning ? 1u : 0u) << c.value << log.dump();
    if (c.warning) {
      auto lines = log.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].priority, LOG_WARNING);
    }
  }
  bte_trace_conf("TRC_NONE", "5");  // no such row: nothing changes
  // The last case above was refused, so TRC_GAP is back at 2 as well and all rows can be compared
  // with the starting level.
  for (const bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r)
    EXPECT_EQ(r->level, 2) << r->key;
}

TEST_F(TraceTable, InitTraceLevelsAppliesEveryRowOnlyWhenTraceConfIsOn) {
  row("TRC_L2CAP")->level = 5;
  row("TRC_BTIF")->level = 1;
  // The layer's level 3 differs from the row's 5, so reading it back tells whether the row was
  // applied.
  L2CA_SetTraceLevel(3);
  {
    qxtest::LogCapture log;
    trace_conf_enabled = false;
    BTE_InitTraceLevels();
    EXPECT_EQ(L2CA_SetTraceLevel(BT_TRACE_LEVEL_READ), 3);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_INFO);
    EXPECT_NE(lines[0].text.find("BTE_InitTraceLevels("), std::string::npos);
    EXPECT_NE(lines[0].text.find("): [bttrc] using compile default trace settings\n"), std::string::npos);
  }
  {
    qxtest::LogCapture log;
    trace_conf_enabled = true;
    BTE_InitTraceLevels();
    EXPECT_EQ(L2CA_SetTraceLevel(BT_TRACE_LEVEL_READ), 5);
    EXPECT_EQ(BTIF_SetTraceLevel(BT_TRACE_LEVEL_READ), 1);
    // This row was not touched by the test, so the layer receives the 2 that SetUp put there.
    EXPECT_EQ(BTU_SetTraceLevel(BT_TRACE_LEVEL_READ), 2);
    auto lines = log.lines();
    // One line per row of the table, in table order, which the loop below relies on.
    ASSERT_EQ(lines.size(), 13u);
    size_t i = 0;
    for (const bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r, ++i) {
      EXPECT_EQ(lines[i].priority, LOG_INFO);
      EXPECT_NE(lines[i].text.find("): BTE_InitTraceLevels -- " + std::string(r->key) + "\n"), std::string::npos)
          << lines[i].text;
    }
  }
}

TEST_F(TraceTable, SysSetTraceLevelAppliesPairsAtTheFirstMatchingRow) {
  L2CA_SetTraceLevel(2);
  BTU_SetTraceLevel(4);
  BTIF_SetTraceLevel(5);
  // The list is read as id and level pairs up to an id of 0. Here 4 sets L2CAP to 6, 55 sets BTAPP
  // to 3, 200 matches nothing, and 2 with 255 reads the HCI level into the list itself.
  uint8_t pairs[] = {4, 6, 55, 3, 200, 1, 2, BT_TRACE_LEVEL_READ, 0, 9};
  // The function reports each row it tries on standard output, not through the log, so the output
  // has to be captured around the call.
  testing::internal::CaptureStdout();
  BTA_SysSetTraceLevel(pairs);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(L2CA_SetTraceLevel(BT_TRACE_LEVEL_READ), 6);
  EXPECT_EQ(pairs[1], 6);
  EXPECT_EQ(BTAPP_SetTraceLevel(BT_TRACE_LEVEL_READ), 3);  // TRC_BTAPP comes before TRC_BTIF
  EXPECT_EQ(BTIF_SetTraceLevel(BT_TRACE_LEVEL_READ), 5);
  EXPECT_EQ(pairs[3], 3);
  EXPECT_EQ(pairs[5], 1);                                  // no row holds id 200
  EXPECT_EQ(pairs[7], 4);                                  // 255 read the HCI level back
  EXPECT_EQ(BTU_SetTraceLevel(BT_TRACE_LEVEL_READ), 4);
  EXPECT_EQ(pairs[9], 9);                                  // after the end of the list
  // Id 4 is first tried against the HCI row, 2 to 3, and then matches the L2CAP row, 4 to 4. The
  // search ends there.
  EXPECT_NE(out.find("BTA_SysSetTraceLevel - trace id in map start = 2 end= 3,  paramter id = 4\r\n"
                     "BTA_SysSetTraceLevel - trace id in map start = 4 end= 4,  paramter id = 4\r\n"),
            std::string::npos)
      << out;
  // Id 200 is tried against every row.
  size_t tries = 0;
  for (size_t at = out.find("paramter id = 200\r\n"); at != std::string::npos; at = out.find("paramter id = 200\r\n", at + 1))
    ++tries;
  EXPECT_EQ(tries, 13u);
}

TEST(TraceConfDeathTest, MissingConfigIsFatal) {
  qxtest::threadsafe_death_tests();
  // The call runs in a child process, so its abort does not end the test program, and the pattern
  // is matched against what the child wrote to standard error.
  EXPECT_DEATH(bte_trace_conf_config(nullptr), "config != NULL");
}

}  // namespace
