// ctest: LABELS=tsan TIMEOUT=240
// Controller bring-up through the real HCI library against the controller
// front: the command sequence and its UART speeds, the patch search and
// download, and what happens on failing, short or missing answers, broken
// patch files, overlong paths and missing addresses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bt_vendor_lib.h"
#include "vendor_world.h"

namespace {

using qxtest::Bytes;
using qxtest::ControllerFront;
using qxtest::Direction;
using qxtest::FrontRecord;
using qxtest::HcdRecord;
using qxtest::hex;
using vndtest::kStackAddr;
using vndtest::kZeroAddr;
using vndtest::VendorWorld;
using namespace std::chrono_literals;

constexpr uint32_t k115200 = 115200;
constexpr uint32_t k3M = 3000000;

const std::string kReset = "01 03 0c 00";
// The speed is the last four bytes, low byte first: c0 c6 2d 00 is 0x002DC6C0, or 3000000.
const std::string kBaud3M = "01 18 fc 06 00 00 c0 c6 2d 00";
const std::string kReadName = "01 14 0c 00";
const std::string kMinidriver = "01 2e fc 00";
const std::string kReadAddr = "01 09 10 00";
// The address travels low byte first, so 00:1B:DC:07:32:10 is sent as 10 32 07 dc 1b 00.
const std::string kWriteStackAddr = "01 01 fc 06 10 32 07 dc 1b 00";

// Gives the records in the form sent() uses, so that they can be placed straight into an expected
// command list.
std::vector<std::string> record_hex(const std::vector<HcdRecord> &records) {
  std::vector<std::string> out;
  for (const HcdRecord &r : records) out.push_back(hex(qxtest::hcd_record_packet(r)));
  return out;
}

// An empty part adds nothing, which lets a case with no further commands pass an empty tail.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The whole bring-up with a patch of these records.
std::vector<std::string> patched_sequence(const std::vector<HcdRecord> &patch) {
  // Reset and the speed change appear twice because Launch RAM puts the chip back at its boot
  // speed, so the host has to start over before it can read the address.
  return join({{kReset, kBaud3M, kReadName, kMinidriver}, record_hex(patch), {kReset, kBaud3M, kReadAddr}});
}

// A patch whose records tell which file they came from.
std::vector<HcdRecord> marked_patch(uint8_t mark) {
  // The mark fills the last two bytes of the Write RAM record, so patches with different marks
  // give different commands and sent() alone shows which file was downloaded.
  return {{qxtest::kHcdWriteRam, {0x00, 0x5D, 0x08, 0x00, mark, mark}}, {qxtest::kHcdLaunchRam, {0xFF, 0xFF, 0xFF, 0xFF}}};
}

// Finds the nth match, counting from 1, and returns null when there are fewer. Commands are
// matched by their own opcode and answers by the opcode they answer; nth is counted down only on a
// match. The result points into the caller's vector, which must outlive it and stay unchanged.
const FrontRecord *find_record(const std::vector<FrontRecord> &records, Direction dir, uint16_t opcode, int nth = 1) {
  for (const FrontRecord &r : records) {
    auto op = dir == Direction::kFromHost ? qxtest::h4::command_opcode(r.bytes) : qxtest::h4::answered_opcode(r.bytes);
    if (r.direction == dir && op == opcode && --nth == 0) return &r;
  }
  return nullptr;
}

ControllerFront::Options chip(const std::string &name) {
  ControllerFront::Options o;
  o.chip_name = name;
  return o;
}

// Follows one complete preload and checks the same run from several sides: the commands in order,
// the host's speed at each of them, the pauses between them and the log.
TEST(VendorBringup, PatchedBringupSendsTheWholeSequenceAtTheRightSpeedsAndEndsWithPreloadSuccess) {
  VendorWorld w(chip("BCM43241B0"));
  auto patch = qxtest::sample_patch(3);
  // The file name continues after the chip name, so the search has to accept a suffix and not just
  // an exact match.
  w.add_patch("BCM43241B0_002.001.014.0071.0000.hcd", patch);
  w.write_conf();

  ASSERT_EQ(w.preload(), 0);
  EXPECT_EQ(w.stack.preload(), std::vector<int>{0});
  auto expected = patched_sequence(patch);
  EXPECT_EQ(w.sent(), expected);
  EXPECT_EQ(w.front->patch_records(), [&] {
    std::vector<Bytes> out;
    for (const auto &r : patch) out.push_back(qxtest::hcd_record_packet(r));
    return out;
  }());

  // Reset and the first speed change at the boot speed; the name and the
  // download at 3000000; Reset at the boot speed again after Launch RAM.
  std::vector<uint32_t> speeds;
  // Kept in a local because the pointers from find_record below refer to its elements.
  auto records = w.front->records();
  for (const FrontRecord &r : records)
    if (r.direction == Direction::kFromHost) speeds.push_back(r.host_speed);
  // One entry per command: Reset and the speed change at 115200, Read Local Name and Download
  // Minidriver at 3000000, then the patch records, and finally Reset, speed change and Read
  // BD_ADDR. The speed change is itself sent at the old speed, as the switch follows its answer.
  std::vector<uint32_t> want = {k115200, k115200, k3M, k3M};
  want.insert(want.end(), patch.size(), k3M);
  want.insert(want.end(), {k115200, k115200, k3M});
  EXPECT_EQ(speeds, want);
  EXPECT_TRUE(w.front->violations().empty()) << w.front->violations().front();
  EXPECT_EQ(w.front->chip_speed(), k3M);

  // The chip is given time to enter download mode, and the new firmware
  // time to settle (200 ms for this chip).
  const FrontRecord *minidriver_answer = find_record(records, Direction::kToHost, 0xFC2E);
  const FrontRecord *first_record = find_record(records, Direction::kFromHost, qxtest::kHcdWriteRam);
  const FrontRecord *launch_answer = find_record(records, Direction::kToHost, qxtest::kHcdLaunchRam);
  const FrontRecord *second_reset = find_record(records, Direction::kFromHost, 0x0C03, 2);
  ASSERT_TRUE(minidriver_answer && first_record && launch_answer && second_reset);
  // Both pauses run from the answer to the next command as the front saw them. Only lower bounds
  // are checked, so a slow machine cannot fail the test.
  EXPECT_GE(first_record->at - minidriver_answer->at, 50ms);
  EXPECT_GE(second_reset->at - launch_answer->at, 200ms);

  for (const char *line : {"bt vendor lib: set UART baud 3000000", "Chipset BCM43241B0", "Target name = [BCM43241B0]",
                           "Settlement delay -- 200 ms", "Setting fw settlement delay to 200 ",
                           "bt vendor lib: set UART baud 115200", "Controller OTP bdaddr 43:24:1B:00:00:01",
                           "vendor lib fwcfg completed"})
    EXPECT_TRUE(w.logged("bt_hwcfg", line)) << line << "\n" << w.log.dump();
  EXPECT_TRUE(w.logged("bt_hwcfg", "Found patchfile: " + w.fw_dir + "/BCM43241B0_002.001.014.0071.0000.hcd"));
  EXPECT_FALSE(w.log.contains("firmware patch file might be altered!"));
  // The chip kept its own address.
  EXPECT_FALSE(w.front->written_address().has_value());
}

// The patch decides whether the chip's own address is read at all; chip_has_address matters only
// after that read.
struct AddressCase {
  const char *name;
  bool patch;
  bool chip_has_address;
  const uint8_t *stack_addr;
  std::vector<std::string> tail;  // the commands after Read Local Name
  const char *log;
};

// Without a patch the stack's address is written unread, even if the chip has one. With a patch,
// Read BD_ADDR comes first and the write follows only when the chip reports no address. An
// all-zero stack address drops the write on both paths, and the preload still succeeds.
TEST(VendorBringup, AddressStepWritesTheStackAddressOnlyWhereTheChipNeedsOneAndNeverAllZeros) {
  auto patched_tail = join({{kMinidriver}, record_hex(qxtest::sample_patch(1)), {kReset, kBaud3M, kReadAddr}});
  const AddressCase cases[] = {
      {"no patch: the stack's address goes to the ROM firmware", false, true, kStackAddr, {kWriteStackAddr},
       "vendor lib preload failed to locate firmware patch file"},
      {"no patch and an all-zero stack address: nothing is written", false, true, kZeroAddr, {},
       "No local bd addr to set, the controller keeps its own"},
      {"chip without an address of its own gets the stack's", true, false, kStackAddr,
       join({patched_tail, {kWriteStackAddr}}), "Setting local bd addr to 00:1B:DC:07:32:10"},
      {"chip without an address and an all-zero stack address: nothing is written", true, false, kZeroAddr,
       patched_tail, "No local bd addr to set, the controller keeps its own"},
  };
  for (const AddressCase &c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFront::Options options = chip("BCM43241B0");
    // Clearing the option models a chip with no address of its own.
    if (!c.chip_has_address) options.otp_address = {};
    VendorWorld w(options);
    if (c.patch) w.add_patch("BCM43241B0.hcd", qxtest::sample_patch(1));
    w.write_conf();
    ASSERT_EQ(w.preload(c.stack_addr), 0);
    EXPECT_EQ(w.sent(), join({{kReset, kBaud3M, kReadName}, c.tail}));
    EXPECT_TRUE(w.logged("bt_hwcfg", c.log)) << w.log.dump();
    EXPECT_TRUE(w.logged("bt_hwcfg", "vendor lib fwcfg completed"));
    // Absent in all four cases for two reasons: without a patch the address is never read, and
    // with one the chip has none to report.
    EXPECT_FALSE(w.log.contains("Controller OTP bdaddr"));
    EXPECT_TRUE(w.front->violations().empty()) << w.front->violations().front();
  }
}

// The occurrence counts from 1 and picks between steps that share an opcode: Reset 2 is the one
// after the download.
struct FailCase {
  const char *name;
  uint16_t opcode;
  int occurrence;
  bool status_event;  // a Command Status instead of a Command Complete
  bool chip_without_address;
};

// Each case lets the bring-up run to one step and refuses it there. The refused opcode must be the
// last one sent, and its count must equal the occurrence, which rules out both a next step and a
// retry.
TEST(VendorBringup, NonZeroStatusAtAnyStepAbortsThePreloadAndSendsNothingMore) {
  const FailCase cases[] = {
      {"first Reset", 0x0C03, 1, false, false},
      {"first Update Baudrate", 0xFC18, 1, false, false},
      {"Read Local Name", 0x0C14, 1, false, false},
      {"Read Local Name refused by a Command Status", 0x0C14, 1, true, false},
      {"Download Minidriver with status 0x0C", 0xFC2E, 1, false, false},
      {"a patch record", qxtest::kHcdWriteRam, 2, false, false},
      {"Launch RAM", qxtest::kHcdLaunchRam, 1, false, false},
      {"Reset after the download", 0x0C03, 2, false, false},
      {"second Update Baudrate", 0xFC18, 2, false, false},
      {"Read BD_ADDR", 0x1009, 1, false, false},
      {"Write BD_ADDR", 0xFC01, 1, false, true},
  };
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFront::Options options = chip("BCM43241B0");
    // A chip that has an address would finish after Read BD_ADDR, and the Write BD_ADDR step would
    // never be reached.
    if (c.chip_without_address) options.otp_address = {};
    VendorWorld w(options);
    // The patch is needed to reach the download steps and those after it; without one the sequence
    // goes from the name straight to writing the address.
    w.add_patch("BCM43241B0.hcd", qxtest::sample_patch(3));
    w.write_conf();
    // A Command Status carries its status in another place than a Command Complete, so the refusal
    // has to be recognised in both events.
    if (c.status_event)
      w.front->fail_command_with_status_event(c.opcode, 0x01, c.occurrence);
    else
      w.front->fail_command(c.opcode, 0x0C, c.occurrence);

    ASSERT_EQ(w.preload(), 1);
    EXPECT_EQ(w.stack.preload(), std::vector<int>{1});
    EXPECT_TRUE(w.logged("bt_hwcfg", "vendor lib fwcfg aborted!!!")) << w.log.dump();
    EXPECT_FALSE(w.log.contains("vendor lib fwcfg completed"));
    auto opcodes = w.opcodes();
    // Stops here on an empty list, since back() on an empty vector is undefined.
    ASSERT_FALSE(opcodes.empty());
    EXPECT_EQ(opcodes.back(), c.opcode);
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), c.opcode), c.occurrence);
  }
}

// The altered flag stands for the log warning alone; the preload succeeds in every case.
struct PatchFileCase {
  const char *name;
  Bytes file;
  std::vector<std::string> records_sent;
  bool altered;
  bool launched;  // Launch RAM went out: the chip is back at its boot speed
};

// However the file ends, the bring-up goes on with Reset, the speed change and the address read.
// The warning is for a record cut short or for bytes left after Launch RAM; a file that ends
// between records, even an empty one, does not raise it.
TEST(VendorBringup, PatchFileEndsTheDownloadAtItsEndAfterLaunchRamOrAtARecordCutShort) {
  auto patch = qxtest::sample_patch(2);
  Bytes whole = qxtest::hcd_bytes(patch);
  Bytes first_two = qxtest::hcd_bytes({patch[0], patch[1]});
  Bytes third_cut = first_two;
  Bytes launch = qxtest::hcd_bytes({patch[2]});
  // The Launch RAM record's header and half its parameters.
  third_cut.insert(third_cut.end(), launch.begin(), launch.begin() + 5);
  Bytes header_cut = first_two;
  // Two bytes hold the opcode but not the length, so the size of the record cannot be known.
  header_cut.insert(header_cut.end(), launch.begin(), launch.begin() + 2);
  Bytes trailing = whole;
  Bytes extra = qxtest::hcd_bytes({{qxtest::kHcdWriteRam, {1, 2, 3}}});
  trailing.insert(trailing.end(), extra.begin(), extra.end());
  Bytes one_after = whole;
  // A single byte is too short for a header, yet it still counts as data after Launch RAM.
  one_after.push_back(0x4C);

  const PatchFileCase cases[] = {
      {"whole file", whole, record_hex(patch), false, true},
      {"record parameters cut short: the partial record is not sent", third_cut, record_hex({patch[0], patch[1]}),
       true, false},
      {"record header cut short", header_cut, record_hex({patch[0], patch[1]}), true, false},
      {"a record after Launch RAM is not sent", trailing, record_hex(patch), true, true},
      {"one byte after Launch RAM", one_after, record_hex(patch), true, true},
      {"file ending cleanly without Launch RAM", first_two, record_hex({patch[0], patch[1]}), false, false},
      {"empty file", {}, {}, false, false},
  };
  for (const PatchFileCase &c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFront::Options options = chip("BCM4354A2");
    // Without Launch RAM the modelled chip stays at 3000000 while the host
    // returns to the boot speed; the speeds are checked below instead.
    options.check_speed = false;
    VendorWorld w(options);
    w.add_patch_bytes("BCM4354A2.hcd", c.file);
    w.write_conf();
    ASSERT_EQ(w.preload(), 0);
    EXPECT_EQ(w.sent(), join({{kReset, kBaud3M, kReadName, kMinidriver}, c.records_sent, {kReset, kBaud3M, kReadAddr}}));
    EXPECT_EQ(w.log.contains("firmware patch file might be altered!"), c.altered) << w.log.dump();

    auto records = w.front->records();
    const FrontRecord *reset = find_record(records, Direction::kFromHost, 0x0C03, 2);
    ASSERT_NE(reset, nullptr);
    // The host returns to 115200 whether or not Launch RAM was sent. The chip does so only when it
    // was, so in the cases without it the two speeds differ at this Reset.
    EXPECT_EQ(reset->host_speed, k115200);
    EXPECT_EQ(reset->chip_speed, c.launched ? k115200 : k3M);
  }
}

// The targets are the names tried, in order, up to the one that finds a file or the last that can
// be formed.
struct SearchCase {
  const char *name;
  std::string chip_name;
  std::vector<std::string> files;  // file i carries marked_patch(i + 1)
  std::string conf_extra;
  int used;  // index of the file downloaded, -1 none
  std::vector<std::string> targets;
  const char *chipset;
};

TEST(VendorBringup, PatchSearchMatchesTheChipNameAndTriesShorterNames) {
  // Shortening drops one trailing run at a time: BCM43241B0 X loses X, then the space, then B0,
  // and stops at BCM43241 because bare digits stay. A shortened name must not run on into more
  // digits, so BCM4354 refuses BCM43541A0.hcd. The exact name wins over order: BCM43241B0+.hcd
  // sorts before BCM43241B0.hcd, as + comes before the dot, but is not taken.
  const SearchCase cases[] = {
      {"lower-case name and file extension", "bcm43241b0", {"bcm43241b0_v7.HCD"}, "", 0, {"BCM43241B0"},
       "BCM43241B0"},
      {"a name's revision is dropped to find the family's patch", "BCM4354A2", {"BCM4356.hcd", "BCM4354.hcd"}, "", 1,
       {"BCM4354A2", "BCM4354"}, "BCM4354A2"},
      {"digits alone are never stripped", "BCM43241B0", {"BCM4324.hcd", "BCM43241B0.txt", "BCM43241B0.hcd.bak"}, "",
       -1, {"BCM43241B0", "BCM43241"}, "BCM43241B0"},
      {"trailing words are dropped one character run at a time", "BCM43241B0 X", {}, "", -1,
       {"BCM43241B0 X", "BCM43241B0 ", "BCM43241B0", "BCM43241"}, "BCM43241B0 X"},
      {"the chip name starts at BCM", "Tessomar BCM4358A3 rev 2", {"BCM4358A3 REV 2.hcd"}, "", 0,
       {"BCM4358A3 REV 2"}, "BCM4358A3 REV 2"},
      {"no BCM in the name: the whole name is the target", "acme chip", {"ACME CHIP.hcd"}, "", 0, {"ACME CHIP"},
       "UNKNOWN"},
      {"a shortened name never takes another chip's patch", "BCM4354A2", {"BCM43541A0.hcd"}, "", -1,
       {"BCM4354A2", "BCM4354"}, "BCM4354A2"},
      {"the file named exactly for the chip comes first", "BCM43241B0",
       {"BCM43241B0_a.hcd", "BCM43241B0.hcd", "BCM43241B0+.hcd"}, "", 1, {"BCM43241B0"}, "BCM43241B0"},
      {"among several candidates the first by name is taken", "BCM43241B0",
       {"BCM43241B0_z.hcd", "BCM43241B0_b.hcd", "BCM43241B0_m.hcd"}, "", 1, {"BCM43241B0"}, "BCM43241B0"},
      {"a configured file name is used without a search", "BCM43241B0", {"BCM43241B0.hcd", "mine.hcd"},
       "FwPatchFileName = mine.hcd\n", 1, {"BCM43241B0"}, "BCM43241B0"},
  };
  for (const SearchCase &c : cases) {
    SCOPED_TRACE(c.name);
    VendorWorld w(chip(c.chip_name));
    // File 0 carries mark 1, file 1 mark 2, and so on; the check below adds the same 1 to the
    // index.
    for (size_t i = 0; i < c.files.size(); ++i) w.add_patch(c.files[i], marked_patch(static_cast<uint8_t>(i + 1)));
    w.write_conf(c.conf_extra);
    ASSERT_EQ(w.preload(), 0);

    std::vector<std::string> targets;
    for (const std::string &t : w.log_texts("bt_hwcfg"))
      if (t.rfind("Target name = [", 0) == 0) targets.push_back(t.substr(15, t.size() - 16));
    EXPECT_EQ(targets, c.targets);
    EXPECT_TRUE(w.logged("bt_hwcfg", std::string("Chipset ") + c.chipset)) << w.log.dump();
    // A configured file is opened without a search, so no line about a found file is expected for
    // it.
    if (c.used >= 0 && c.conf_extra.empty()) {
      EXPECT_TRUE(w.logged("bt_hwcfg", "Found patchfile: " + w.fw_dir + "/" + c.files[static_cast<size_t>(c.used)]))
          << w.log.dump();
    }
    if (c.used >= 0) {
      EXPECT_EQ(w.sent(), patched_sequence(marked_patch(static_cast<uint8_t>(c.used + 1))));
    } else {
      // With no patch the download is skipped and the stack's address is written straight after
      // the name.
      EXPECT_EQ(w.sent(), join({{kReset, kBaud3M, kReadName, kWriteStackAddr}}));
      EXPECT_TRUE(w.logged("bt_hwcfg", "vendor lib preload failed to locate firmware patch file"));
    }
  }
}

// A patch that cannot be opened does not fail the preload. In the second case a matching
// BCM43241B0.hcd does exist, but a configured name that fails is not replaced by a search.
TEST(VendorBringup, MissingDirectoryOrUnopenablePatchFallsBackToTheRomFirmware) {
  struct Case {
    const char *name;
    std::string conf;  // replaces the firmware directory line
    std::string log;
  } cases[] = {
      {"no patch directory", "FwPatchFilePath = /nonexistent/firmware\n", "Could not open /nonexistent/firmware"},
      {"configured file missing", "FwPatchFileName = missing.hcd\n", "vendor lib preload failed to open ["},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VendorWorld w(chip("BCM43241B0"));
    w.add_patch("BCM43241B0.hcd", qxtest::sample_patch(1));
    w.write_conf(c.conf);
    ASSERT_EQ(w.preload(), 0);
    EXPECT_EQ(w.sent(), join({{kReset, kBaud3M, kReadName, kWriteStackAddr}}));
    EXPECT_TRUE(w.log.contains(c.log)) << w.log.dump();
    EXPECT_TRUE(w.logged("bt_hwcfg", "vendor lib fwcfg completed"));
  }
}

// Patch paths must fit 248 bytes with their separator and terminator.
TEST(VendorBringup, PatchPathsThatDoNotFitAreRefusedNeverCut) {
  struct Case {
    const char *name;
    bool configured;  // FwPatchFileName, else found by the search
    int room;         // 248 - (dir + '/' + name + NUL)
    bool used;
  } cases[] = {
      {"configured name filling the path exactly", true, 0, true},
      {"configured name one byte too long", true, -1, false},
      {"found name filling the path exactly", false, 0, true},
      {"found name needing the separator's byte", false, -1, false},
      {"found name needing the separator's and terminator's bytes", false, -2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    VendorWorld w(chip("BCM43241B0"));
    // Directories without a trailing '/', so that the separator counts.
    const std::string base = w.root.dir().path() + "/";
    std::string dir, file;
    if (c.configured) {
      // The configured name is 5 + 91 + 4 = 100 bytes. With room 0 the directory is padded to 146,
      // and 146 + 1 + 100 + 1 is 248; room -1 gives 249. The root path must leave space for the
      // padding, because the count is unsigned and would wrap below zero.
      file = "mine_" + std::string(91, 'm') + ".hcd";
      dir = base + std::string(248 - c.room - 2 - file.size() - base.size(), 'd');
    } else {
      dir = w.fw_dir;
      // The 15 is the fixed part of the name, 11 bytes of BCM43241B0_ and 4 of .hcd, so here the
      // file name takes up the remaining length.
      file = "BCM43241B0_" + std::string(248 - c.room - 2 - dir.size() - 15, 'x') + ".hcd";
    }
    // Guards the arithmetic above: a miscounted length would test a different boundary without
    // anyone noticing.
    ASSERT_EQ(dir.size() + 1 + file.size() + 1, static_cast<size_t>(248 - c.room));
    // The file is written relative to the root directory, so the root's part of the path is cut
    // off first.
    qxtest::write_hcd(w.root.dir(), dir.substr(base.size()) + "/" + file, marked_patch(7));
    w.write_conf("FwPatchFilePath = " + dir + "\n" + (c.configured ? "FwPatchFileName = " + file + "\n" : ""));

    ASSERT_EQ(w.preload(), 0);
    if (c.used) {
      EXPECT_EQ(w.sent(), patched_sequence(marked_patch(7)));
      EXPECT_FALSE(w.log.contains("Invalid patchfile name (too long)"));
    } else {
      EXPECT_EQ(w.sent(), join({{kReset, kBaud3M, kReadName, kWriteStackAddr}}));
      EXPECT_TRUE(w.logged("bt_hwcfg", "Invalid patchfile name (too long)")) << w.log.dump();
      EXPECT_TRUE(w.logged("bt_hwcfg", "vendor lib preload failed to locate firmware patch file"));
    }
  }
}

struct AnswerCase {
  const char *name;
  uint16_t opcode;
  Bytes answer;
  int preload;
  const char *log;
};

// Local name and address are read within the answer's received length.
TEST(VendorBringup, ShortOrUnterminatedAnswersAreReadWithinTheirLength) {
  Bytes full_name = {0x00};  // status, then 248 name bytes without a NUL
  // 7 + 241 characters make exactly 248, which fills the name field and leaves no terminator.
  std::string long_name = "BCM4354" + std::string(241, 'q');
  full_name.insert(full_name.end(), long_name.begin(), long_name.end());
  // Names are usable without a terminator, while a missing address or status aborts. The short
  // address holds a status and 3 of 6 bytes. The answer without a status has a two-byte event
  // header and three bytes, 5 in total, where the status would be the sixth.
  const AnswerCase cases[] = {
      {"name without a terminator, the event ending after it", 0x0C14,
       qxtest::h4::command_complete(0x0C14, {0x00, 'b', 'c', 'm', '4', '3', '5', '4'}), 0, "Chipset BCM4354"},
      {"248 name bytes without a terminator", 0x0C14, qxtest::h4::command_complete(0x0C14, full_name), 0,
       "Chipset BCM4354QQQQQQQQQQQQQQQQQQQQQQQQ"},
      {"no name at all", 0x0C14, qxtest::h4::command_complete(0x0C14, {0x00}), 0, "Chipset UNKNOWN"},
      {"address cut short", 0x1009, qxtest::h4::command_complete(0x1009, {0x00, 0x01, 0x02, 0x03}), 1,
       "short Read BD_ADDR answer: 3 < 6"},
      {"answer without a status", 0xFC18, qxtest::h4::event(0x0E, {0x01, 0x18, 0xFC}), 1,
       "short Command Complete: 5 < 6"},
  };
  for (const AnswerCase &c : cases) {
    SCOPED_TRACE(c.name);
    VendorWorld w(chip("BCM4354A2"));
    // Found through the shortened name of BCM4354A2. The case with a short address needs it, as
    // Read BD_ADDR is sent only after a download.
    w.add_patch("BCM4354.hcd", qxtest::sample_patch(1));
    w.write_conf();
    w.front->replace_answer(c.opcode, c.answer);
    ASSERT_EQ(w.preload(), c.preload);
    EXPECT_TRUE(w.logged("bt_hwcfg", c.log)) << w.log.dump();
  }
}

// The delay follows Launch RAM, so each chip gets a patch under its own name. The logged value and
// the measured gap are both checked.
TEST(VendorBringup, SettlementDelayFollowsTheChip) {
  struct Case {
    const char *chip;
    int delay_ms;
  } cases[] = {{"BCM43241B0", 200}, {"BCM43341B0", 100}, {"BCM4354A2", 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chip);
    VendorWorld w(chip(c.chip));
    w.add_patch(std::string(c.chip) + ".hcd", qxtest::sample_patch(1));
    w.write_conf();
    ASSERT_EQ(w.preload(), 0);
    EXPECT_TRUE(w.logged("bt_hwcfg", "Settlement delay -- " + std::to_string(c.delay_ms) + " ms")) << w.log.dump();
    auto records = w.front->records();
    const FrontRecord *launch_answer = find_record(records, Direction::kToHost, qxtest::kHcdLaunchRam);
    const FrontRecord *second_reset = find_record(records, Direction::kFromHost, 0x0C03, 2);
    ASSERT_TRUE(launch_answer && second_reset);
    EXPECT_GE(second_reset->at - launch_answer->at, std::chrono::milliseconds(c.delay_ms));
  }
}

// The idle timeout of low-power mode follows the chip the last bring-up met.
TEST(VendorBringup, IdleTimeoutFollowsTheChipNameLearnt) {
  struct Case {
    const char *chip;
    uint32_t timeout_ms;
  } cases[] = {{"BCM4325D1", 125}, {"BCM4358A3", 250}, {"BCM43241B0", 1500}, {"no family", 1500}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chip);
    VendorWorld w(chip(c.chip));
    w.write_conf();
    ASSERT_EQ(w.preload(), 0);
    // Starts at 0, which is no expected value, so an op that returned success without writing
    // would be noticed.
    uint32_t timeout = 0;
    EXPECT_EQ(bt_vendor_lib_interface.op(BT_VND_OP_GET_LPM_IDLE_TIMEOUT, &timeout), 0);
    EXPECT_EQ(timeout, c.timeout_ms);
  }
}

TEST(VendorBringup, BringupRunsAgainAfterCleanupAndTheEpilogResetsTheChip) {
  VendorWorld w(chip("BCM43241B0"));
  auto patch = qxtest::sample_patch(2);
  w.add_patch("BCM43241B0.hcd", patch);
  w.write_conf();
  ASSERT_EQ(w.preload(), 0);
  // Cleanup adds one Reset to the sequence, and its answer is already logged when the call
  // returns.
  w.cleanup();
  EXPECT_EQ(w.sent(), join({patched_sequence(patch), {kReset}}));
  EXPECT_TRUE(w.logged("bt_hwcfg", "hw_epilog_process"));
  EXPECT_TRUE(w.logged("bt_hwcfg", "hw_epilog_cback Opcode:0x0C03 Status: 0")) << w.log.dump();

  // The first run left the chip at 3000000, whereas a bring-up starts at the boot speed, so the
  // chip is power-cycled before the second one.
  w.front->power_cycle();
  w.front->clear_records();
  ASSERT_EQ(w.preload(), 0);
  // Clearing the front's records leaves the stack's upcalls alone, so both preload results are
  // still listed.
  EXPECT_EQ(w.stack.preload(), (std::vector<int>{0, 0}));
  EXPECT_EQ(w.sent(), patched_sequence(patch));
  EXPECT_TRUE(w.front->violations().empty()) << w.front->violations().front();
}

}  // namespace
