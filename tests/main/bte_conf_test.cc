/*
 * Runs the loaders of the stack settings file and of the Device ID file against files written into
 * a temporary root, and checks what they leave behind. Each fixture moves the library's root first
 * and then asks for the default path, so the loader reads the very file that the fixture's write
 * helper produces. The stack settings end up in process-wide globals and the trace rows, the
 * Device ID records in SDP's database, so both are put back between cases and after each test. A
 * log capture opened just before the call under test gives the lines and priorities to compare.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bte_trace.h"
#include "bte_conf.h"
#include "did_records.h"
#include "emulation.h"
#include "gki.h"
#include "l2c_api.h"
#include "log_capture.h"
#include "qx_log.h"
#include "qx_paths.h"
#include "temp_dir.h"

namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty: an empty one is found at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The library's root moved into a temporary directory, the stored values
// set to something no loader writes (so that "kept" and "set" differ), and
// the trace rows and the layers' levels put back afterwards.
class StackConf : public ::testing::Test {
 protected:
  // The root prefix has to be in place before the default path is asked for, or the path would not
  // lie in the temporary directory. Setting a layer's level to BT_TRACE_LEVEL_READ returns the
  // current level and changes nothing, which is how the levels are saved here.
  void SetUp() override {
    qx_set_root_prefix(root_.path().c_str());
    char path[512];
    ASSERT_EQ(qx_default_path(path, sizeof(path), BTE_STACK_CONF_FILE), 0);
    path_ = path;
    for (bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r)
      saved_levels_.push_back(r->set_level(BT_TRACE_LEVEL_READ));
    preset();
  }
  // The switches start as true and the mask as 1 because a file without the keys must turn them to
  // false and 0; a loader that left them alone would then be noticed. The rows start at 2, the
  // level the table expects for each row that a case does not list.
  static void preset() {
    snprintf(hci_logfile, sizeof(hci_logfile), "%s", "preset");
    hci_logging_enabled = true;
    hci_save_log = true;
    trace_conf_enabled = true;
    g_tessomar_log_mask = 1;
    for (bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r) r->level = 2;
  }
  // Walks the rows in the same order as SetUp, so index i finds the level saved for that row. A
  // row's own level field and the level held by its layer are separate values, and both are
  // restored.
  void TearDown() override {
    size_t i = 0;
    for (bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r, ++i) {
      r->set_level(saved_levels_[i]);
      r->level = 2;
    }
    hci_logging_enabled = hci_save_log = trace_conf_enabled = false;
    g_tessomar_log_mask = 0;
    qx_set_root_prefix(nullptr);
  }
  // The relative name must stay in step with BTE_STACK_CONF_FILE, since the loader is given path_
  // and not this name.
  void write(const std::string &text) { root_.write("etc/bluetooth/bt_stack.conf", text); }
  // Fills in the placeholders of the expected texts, which cannot be written out in the table
  // because the temporary directory is only known at run time.
  std::string expand(const std::string &text) const {
    return replace_all(replace_all(text, "{path}", path_), "{root}", root_.path());
  }

  qxtest::TempDir root_;
  std::string path_;
  // One level for each row of bttrc_set_level_map, in row order.
  std::vector<uint8_t> saved_levels_;
};

// One file content with the complete state expected after loading it. A field that a case does not
// care about still has to hold the right value, because the loop compares them all.
struct StackCase {
  const char *name;
  std::optional<std::string> file;  // none: no file
  int result;
  std::string logfile;  // {root} is the library's root
  bool logging_enabled;
  bool save_log;
  bool trace_conf;
  int log_mask;
  std::vector<std::pair<const char *, int32_t>> levels;  // rows that are not 2
  std::vector<std::string> lines;                        // tails of lines that must appear
  // An exact count, so an unexpected extra warning fails the case too.
  size_t warnings;                                       // "ignoring trace level" lines
};

// Among the level cases, 010 is read as octal and gives 8, " 3 " loses its blanks and gives 3, and
// 4x is refused as a whole and keeps 2. The accepted range ends at 254, so 255 is already ignored.
// Of the five out-of-range entries, 256, 255 and -7 each log an "ignoring trace level" line, while
// 99999999999 and -1 keep 2 without one, hence the count of 3.
TEST_F(StackConf, Table) {
  // One slash and 299 letters make 300 characters, of which the first 255 are expected back. The
  // next name has exactly 255 and sits on the limit.
  const std::string long_name = "/" + std::string(299, 'n');
  const std::string name_255 = "/" + std::string(254, 'm');
  const StackCase cases[] = {
      {"a missing file returns -1 and keeps every value, the log path at its default under the root",
       std::nullopt, -1, "{root}/etc/zarn/bluetooth/btsnoop_hci.log", true, true, true, 1, {},
       {"): bte_load_conf attempt to load stack conf from {path}\n", "): bte_load_conf file >{path}< not found\n",
        "): config_new unable to open file '{path}': No such file or directory\n"},
       0},
      {"every HCI log setting and switch; the file name is used as given",
       "BtSnoopFileName = /var/log/snoop.log\nBtSnoopLogOutput = true\nBtSnoopSaveLog = true\n"
       "TraceConf = true\nLogMask = true\n",
       0, "/var/log/snoop.log", true, true, true, 1, {},
       {"): bte_load_conf attempt to load stack conf from {path}\n"}, 0},
      {"a file without the keys leaves the log without a path and the switches off", "# empty\n", 0, "", false,
       false, false, 0, {}, {}, 0},
      {"switches take only the exact words", "BtSnoopLogOutput=TRUE\nBtSnoopSaveLog=1\nTraceConf=yes\nLogMask=True\n",
       0, "", false, false, false, 0, {}, {}, 0},
      {"explicit false", "BtSnoopFileName=/x\nBtSnoopLogOutput=false\nBtSnoopSaveLog=false\nTraceConf=false\nLogMask=false\n",
       0, "/x", false, false, false, 0, {}, {}, 0},
      {"keys outside Global are not read",
       "[Other]\nBtSnoopFileName=/x\nBtSnoopLogOutput=true\nLogMask=true\nTRC_SDP=5\n", 0, "", false, false, false, 0,
       {}, {}, 0},
      {"an overlong file name is cut to 255 characters and terminated", "BtSnoopFileName=" + long_name + "\n", 0,
       long_name.substr(0, 255), false, false, false, 0, {}, {}, 0},
      {"a file name of 255 characters is kept whole", "BtSnoopFileName=" + name_255 + "\n", 0, name_255, false,
       false, false, 0, {}, {}, 0},
      {"levels in decimal, hex and octal; values that are not numbers keep 2",
       "TRC_SDP=abc\nTRC_L2CAP=0x05\nTRC_RFCOMM=010\nTRC_HCI=254\nTRC_OBEX=0\nTRC_GAP=\nTRC_AVDT = 3 \nTRC_AVRC=4x\n",
       0, "", false, false, false, 0,
       {{"TRC_L2CAP", 5}, {"TRC_RFCOMM", 8}, {"TRC_HCI", 254}, {"TRC_OBEX", 0}, {"TRC_AVDT", 3}}, {}, 0},
      {"levels outside 0-254 are ignored with a warning",
       "TRC_BTM=256\nTRC_BNEP=255\nTRC_A2D=-7\nTRC_BTIF=99999999999\nTRC_BTAPP=-1\n", 0, "", false, false, false, 0,
       {}, {"ignoring trace level 256 for TRC_BTM", "ignoring trace level 255 for TRC_BNEP",
            "ignoring trace level -7 for TRC_A2D"},
       3},
  };
  for (const StackCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's load has overwritten the globals and rows, so they are set again before
    // each load.
    preset();
    if (c.file) write(*c.file);
    // Created inside the loop so that each case counts only its own lines.
    qxtest::LogCapture log;
    EXPECT_EQ(bte_load_conf(path_.c_str()), c.result);
    EXPECT_EQ(std::string(hci_logfile), expand(c.logfile));
    EXPECT_EQ(hci_logging_enabled, c.logging_enabled);
    EXPECT_EQ(hci_save_log, c.save_log);
    EXPECT_EQ(trace_conf_enabled, c.trace_conf);
    EXPECT_EQ(g_tessomar_log_mask, c.log_mask);
    for (const bttrc_level_entry *r = bttrc_set_level_map; r->key != nullptr; ++r) {
      // Rows not listed by the case must still be at 2, which also catches a value stored in the
      // wrong row.
      int32_t expected = 2;
      for (const auto &[key, level] : c.levels)
        if (strcmp(key, r->key) == 0) expected = level;
      EXPECT_EQ(r->level, expected) << r->key;
    }
    for (const std::string &line : c.lines) EXPECT_TRUE(log.contains(expand(line))) << expand(line) << "\n" << log.dump();
    EXPECT_EQ(log.count("ignoring trace level"), c.warnings) << log.dump();
    // Removed so that a later case without a file really finds none.
    if (c.file) std::remove(path_.c_str());
  }
}

// No file is written, so the load logs its attempt and then the missing file, which makes the two
// lines expected. The prefix test passes over lines logged by other functions, such as the config
// reader's own complaint.
TEST_F(StackConf, LoadLinesAreInfoUnderTheModuleTag) {
  qxtest::LogCapture log;
  bte_load_conf(path_.c_str());
  size_t bte_lines = 0;
  for (const auto &l : log.lines()) {
    if (l.text.rfind("bte_conf bte_load_conf(", 0) != 0) continue;
    ++bte_lines;
    EXPECT_EQ(l.priority, LOG_INFO) << l.text;
  }
  EXPECT_EQ(bte_lines, 2u) << log.dump();
}

// Loading and applying are separate steps: the level is read back from L2CAP itself after
// BTE_InitTraceLevels. Leaving TraceConf out must act like false, with one line about the compile
// defaults and L2CAP still at its earlier level.
TEST_F(StackConf, TraceConfDecidesWhetherTheLevelsAreApplied) {
  const struct {
    const char *file;
    uint8_t l2cap_level;
    size_t applied_lines;
    size_t default_lines;
  } cases[] = {
      {"TraceConf=true\nTRC_L2CAP=5\n", 5, 13, 0},
      {"TraceConf=false\nTRC_L2CAP=5\n", 3, 0, 1},
      {"TRC_L2CAP=5\n", 3, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // The first case leaves L2CAP at 5, so it goes back to 3 each time; a 3 at the end then proves
    // that the file's 5 was not applied.
    L2CA_SetTraceLevel(3);
    write(c.file);
    ASSERT_EQ(bte_load_conf(path_.c_str()), 0);
    // Opened after the load, so that only the lines of BTE_InitTraceLevels are counted.
    qxtest::LogCapture log;
    BTE_InitTraceLevels();
    EXPECT_EQ(L2CA_SetTraceLevel(BT_TRACE_LEVEL_READ), c.l2cap_level);
    EXPECT_EQ(log.count("): BTE_InitTraceLevels -- "), c.applied_lines) << log.dump();
    EXPECT_EQ(log.count("): BTE_InitTraceLevels -- TRC_L2CAP\n"), c.applied_lines ? 1u : 0u);
    EXPECT_EQ(log.count("): [bttrc] using compile default trace settings\n"), c.default_lines);
  }
}

// The new prefix has 301 characters, more than the 255 kept for a log file name. The load still
// gets the path from SetUp, where no file was written, so it returns -1 and falls back to the
// default log path, which does not fit. As the name held "preset" before, an empty one shows that
// it was cleared and not cut short.
TEST_F(StackConf, ARootTooLongForTheLogPathLeavesItEmptyWithAWarning) {
  qx_set_root_prefix(("/" + std::string(300, 'r')).c_str());
  qxtest::LogCapture log;
  EXPECT_EQ(bte_load_conf(path_.c_str()), -1);
  EXPECT_STREQ(hci_logfile, "");
  EXPECT_TRUE(log.contains("leaves no room for the HCI log path")) << log.dump();
}

// The expected values of one record. The cases fill it by position, so the order of the fields
// matters: vendor, source, product, version.
struct Record {
  uint16_t vendor;
  uint16_t source;
  uint16_t product;
  uint16_t version;
  bool primary;
  std::string url;
  std::string description;
  std::string documentation;
};

// A failed ASSERT in here leaves only this helper, not the test that called it. The texts are
// compared as strings up to their NUL, so bytes behind it do not count.
void expect_record(const tBTA_DI_RECORD *got, const Record &want) {
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->vendor, want.vendor);
  EXPECT_EQ(got->vendor_id_source, want.source);
  EXPECT_EQ(got->product, want.product);
  EXPECT_EQ(got->version, want.version);
  EXPECT_EQ(got->primary_record != 0, want.primary);
  EXPECT_EQ(std::string(got->client_executable_url), want.url);
  EXPECT_EQ(std::string(got->service_description), want.description);
  EXPECT_EQ(std::string(got->documentation_url), want.documentation);
}

// The records reach SDP's database, whose builders take GKI buffers.
class DidConf : public ::testing::Test {
 protected:
  // The buffer pools must exist before anything is registered, so GKI comes first.
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    qxtest::did_records_reset();
    qx_set_root_prefix(root_.path().c_str());
    char path[512];
    ASSERT_EQ(qx_default_path(path, sizeof(path), BTE_DID_CONF_FILE), 0);
    path_ = path;
  }
  // The records are dropped while GKI is still running, in the reverse order of SetUp.
  void TearDown() override {
    qxtest::did_records_reset();
    qx_set_root_prefix(nullptr);
    GKI_shutdown();
  }
  void write(const std::string &text) { root_.write("etc/bluetooth/bt_did.conf", text); }
  std::string expand(const std::string &text) const { return replace_all(text, "{path}", path_); }

  qxtest::TempDir root_;
  std::string path_;
};

// The records expected in the database, in order and without gaps: a refused section simply has no
// entry.
struct DidCase {
  const char *name;
  std::optional<std::string> file;
  std::vector<Record> records;
  std::vector<std::string> lines;         // tails of lines that must appear
  std::vector<std::string> absent_lines;  // must not appear
};

// Sets every key once. The URL holds a second equals sign and must come back whole, so only the
// first one separates key from value.
const char kFullRecord[] =
    "[DID1]\nvendorId=0x0A12\nvendorIdSource=2\nproductId=0x4321\nversion=0x0102\nprimaryRecord=true\n"
    "clientExecutableURL=http://example.com/app?a=1\nserviceDescription=Head unit\n"
    "documentationURL=http://example.com/doc\n";

// A missing section ends the reading, but an invalid one is only skipped. The oversized numbers
// are chosen so that narrowing to 16 bits would hide them: 0x10001 would become the valid source
// 1, 0x1FFFF would become 0xFFFF and 65536 would become 0. Their log lines therefore show the full
// value, such as 65537.
TEST_F(DidConf, Table) {
  const Record kDefaults{0x000F, 1, 0, 0, false, "", "", ""};
  // The 500 characters must be cut to 399, while the text of 399 must survive unchanged.
  const std::string url_500(500, 'u');
  const std::string text_399(399, 's');
  const DidCase cases[] = {
      {"a missing file registers nothing", std::nullopt, {},
       {"): bte_load_did_conf unable to load DID config '{path}'.\n"}, {}},
      {"one full record",
       kFullRecord,
       {{0x0A12, 2, 0x4321, 0x0102, true, "http://example.com/app?a=1", "Head unit", "http://example.com/doc"}},
       {"): Device ID record 1 : primary\n", "):   vendorId            = 0a12\n",
        "):   vendorIdSource      = 0002\n", "):   product             = 4321\n",
        "):   version             = 0102\n", "):   clientExecutableURL = http://example.com/app?a=1\n",
        "):   serviceDescription  = Head unit\n", "):   documentationURL    = http://example.com/doc\n",
        "): bte_load_did_conf no section named DID2.\n"},
       {}},
      {"a section without keys registers the defaults", "[DID1]\n", {kDefaults},
       {"): Device ID record 1 : not primary\n", "):   vendorId            = 000f\n",
        "):   vendorIdSource      = 0001\n", "):   clientExecutableURL = \n"},
       {}},
      {"reading stops at the first missing section", "[DID1]\nproductId=1\n[DID3]\nproductId=3\n",
       {{0x000F, 1, 1, 0, false, "", "", ""}}, {"no section named DID2.\n"}, {"Device ID record 3"}},
      {"three records in order, nothing read beyond",
       "[DID1]\nproductId=1\n[DID2]\nproductId=2\nprimaryRecord=true\n[DID3]\nproductId=3\n[DID4]\nproductId=4\n",
       {{0x000F, 1, 1, 0, false, "", "", ""}, {0x000F, 1, 2, 0, true, "", "", ""}, {0x000F, 1, 3, 0, false, "", "", ""}},
       {"Device ID record 2 : primary\n", "Device ID record 3 : not primary\n"},
       {"no section named", "DID4"}},
      {"an invalid vendor id source skips that record and the next is read",
       "[DID1]\nvendorIdSource=3\n[DID2]\nvendorIdSource=0\n[DID3]\nvendorIdSource=0x10001\nproductId=9\n", {},
       {"): bte_load_did_conf invalid vendor id source 3; ignoring DID record 1.\n",
        "invalid vendor id source 0; ignoring DID record 2.\n",
        "invalid vendor id source 65537; ignoring DID record 3.\n"},
       {"Device ID record"}},
      {"a 16-bit field that does not fit refuses its record, never narrowed",
       "[DID1]\nvendorId=0x1FFFF\n[DID2]\nproductId=65536\n[DID3]\nversion=-1\n", {},
       {"): bte_load_did_conf invalid vendorId 131071; ignoring DID record 1.\n",
        "): bte_load_did_conf invalid productId 65536; ignoring DID record 2.\n",
        "): bte_load_did_conf invalid version -1; ignoring DID record 3.\n"},
       {"Device ID record"}},
      {"the largest 16-bit values are published as they stand",
       "[DID1]\nvendorId=0xFFFF\nproductId=65535\nversion=0xffff\n",
       {{0xFFFF, 1, 0xFFFF, 0xFFFF, false, "", "", ""}}, {}, {"invalid"}},
      {"a bad record between good ones", "[DID1]\nproductId=1\n[DID2]\nvendorIdSource=3\n[DID3]\nproductId=3\n",
       {{0x000F, 1, 1, 0, false, "", "", ""}, {0x000F, 1, 3, 0, false, "", "", ""}},
       {"ignoring DID record 2.\n"}, {"Device ID record 2"}},
      {"values that are not numbers or exact words give the defaults",
       "[DID1]\nvendorId=abc\nvendorIdSource=\nproductId=12ab\nversion=\nprimaryRecord=TRUE\n", {kDefaults}, {}, {}},
      {"an overlong text is cut to 399 characters and terminated",
       "[DID1]\nclientExecutableURL=" + url_500 + "\n[DID2]\nserviceDescription=" + text_399 + "\n",
       {{0x000F, 1, 0, 0, false, url_500.substr(0, 399), "", ""}, {0x000F, 1, 0, 0, false, "", text_399, ""}}, {},
       {"unable to set"}},
      // Two texts of 400 bytes with their NUL exceed the 600 bytes of a
      // record's values.
      {"a record that does not fit SDP's record is refused",
       "[DID1]\nclientExecutableURL=" + url_500 + "\nserviceDescription=" + text_399 + "\n", {},
       {"): bte_load_did_conf unable to set device ID record 1: error 1.\n"}, {}},
      {"pairs before any section are no record", "vendorId=5\n", {}, {"no section named DID1.\n"},
       {"Device ID record"}},
  };
  for (const DidCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Registered records pile up over several loads, so without this a case would also see those
    // of the cases before it.
    qxtest::did_records_reset();
    std::remove(path_.c_str());
    if (c.file) write(*c.file);
    qxtest::LogCapture log;
    bte_load_did_conf(path_.c_str());
    const std::vector<tSDP_DEV_ID_INFO> got = qxtest::did_records();
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(got.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      SCOPED_TRACE(i);
      expect_record(&got[i], c.records[i]);
    }
    for (const std::string &line : c.lines) EXPECT_TRUE(log.contains(expand(line))) << expand(line) << "\n" << log.dump();
    // These texts are searched for as written, without expanding placeholders.
    for (const std::string &line : c.absent_lines) EXPECT_FALSE(log.contains(line)) << line << "\n" << log.dump();
  }
}

// Compares the whole log as pairs of priority and text, so a missing, extra, reordered or
// differently ranked line fails. The table only looks for single lines and would not notice that.
TEST_F(DidConf, RecordLinesInOrderWithTheirPriorities) {
  write(kFullRecord);
  qxtest::LogCapture log;
  bte_load_did_conf(path_.c_str());
  std::vector<std::pair<int, std::string>> got;
  for (const auto &l : log.lines()) {
    ASSERT_EQ(l.text.rfind("bte_conf ", 0), 0u) << l.text;
    // Keeps what follows the first "): ", which drops the tag and function prefix from the
    // comparison.
    got.emplace_back(l.priority, l.text.substr(l.text.find("): ") + 3));
  }
  const std::vector<std::pair<int, std::string>> expected = {
      {LOG_INFO, "Device ID record 1 : primary\n"},
      {LOG_INFO, "  vendorId            = 0a12\n"},
      {LOG_INFO, "  vendorIdSource      = 0002\n"},
      {LOG_INFO, "  product             = 4321\n"},
      {LOG_INFO, "  version             = 0102\n"},
      {LOG_INFO, "  clientExecutableURL = http://example.com/app?a=1\n"},
      {LOG_INFO, "  serviceDescription  = Head unit\n"},
      {LOG_INFO, "  documentationURL    = http://example.com/doc\n"},
      {LOG_INFO, "bte_load_did_conf no section named DID2.\n"},
  };
  EXPECT_EQ(got, expected) << log.dump();
}

// The second load runs without a reset, so all three places are taken and each record is refused
// with error 1. One line for each record shows that the loader goes on after a refusal, and the
// count of 3 that the earlier records stay.
TEST_F(DidConf, ARefusedRegistrationIsReported) {
  write("[DID1]\nproductId=1\n[DID2]\nproductId=2\n[DID3]\nproductId=3\n");
  bte_load_did_conf(path_.c_str());  // the device manager holds three additional records now
  ASSERT_EQ(qxtest::did_records().size(), 3u);
  qxtest::LogCapture log;
  bte_load_did_conf(path_.c_str());
  EXPECT_EQ(qxtest::did_records().size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    std::string line = "): bte_load_did_conf unable to set device ID record " + std::to_string(i) + ": error 1.\n";
    EXPECT_EQ(log.count(line), 1u) << line << log.dump();
  }
  for (const auto &l : log.lines()) {
    if (l.text.find("unable to set") != std::string::npos) {
      EXPECT_EQ(l.priority, LOG_ERR);
    }
  }
}

// The file has a good record and one with an invalid source, and the second load finds no file.
// Together they pass the points that log a record, a refusal and a missing file, and none may
// write a line.
TEST_F(DidConf, LogSwitchOffStillRegistersButWritesNothing) {
  write(std::string(kFullRecord) + "[DID2]\nvendorIdSource=7\n");
  qxtest::LogCapture log(false);
  bte_load_did_conf(path_.c_str());
  EXPECT_EQ(qxtest::did_records().size(), 1u);
  std::remove(path_.c_str());
  bte_load_did_conf(path_.c_str());
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// Each call dies in a child process, so the second check still runs. The pattern is searched for
// in the child's error output, which must name the failed condition.
TEST(ConfDeathTest, MissingPathsAreFatal) {
  qxtest::threadsafe_death_tests();
  EXPECT_DEATH(bte_load_conf(nullptr), "path != NULL");
  EXPECT_DEATH(bte_load_did_conf(nullptr), "p_path != NULL");
}

}  // namespace
