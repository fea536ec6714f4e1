// ctest: LABELS=tsan TIMEOUT=180
// The btsnoop HCI log: its file format for a fixed clock, rotation, file
// mode, secrets kept out of the file, records bounded by their buffers, and
// a log the library wrote read back by tshark.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "btsnoop.h"
#include "btsnoop_check.h"
#include "temp_dir.h"
#include "transport_rig.h"

namespace {

using hcitest::acl;
using hcitest::Bytes;
using hcitest::concat;
using hcitest::counting;
using hcitest::TransportRig;

constexpr uint64_t k2020 = 1577836800ULL * 1000000ULL;  // 1 January 2020 00:00:00 UTC
// Passed to btsnoop_set_clock in place of real time; it counts microseconds since the Unix epoch,
// which makes the 8-byte timestamp in a record predictable to the byte.
uint64_t fixed_clock() { return k2020; }

// The 16 bytes at the start of a btsnoop file: the name with its closing zero, version 1, and data
// link type 0x03EA (1002, HCI UART), under which a packet begins with its H4 type byte.
const Bytes kFileHeader = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};

// A file that can't be opened reads as empty rather than raising an error, so records() checks the
// size before it looks at the contents.
Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Big-endian read without a bounds check: the caller must know that four bytes follow `at`.
// Widening to uint32_t before the shift keeps a top byte of 0x80 or more out of the sign bit of an
// int.
uint32_t be32(const Bytes &b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The parts of a record that the tests compare. The head in the file is 24 bytes long; its drop
// count and timestamp are skipped here.
struct Record {
  // Length the packet claims, H4 byte included. It exceeds `included` when the buffer held less
  // than the packet's header announced.
  uint32_t original;
  uint32_t included;
  // Bit 0 is set for a received packet, bit 1 for a command or event, so 0 and 1 are data sent and
  // received, 2 a command and 3 an event.
  uint32_t flags;
  Bytes packet;  // H4 type byte, then the HCI packet
};

// Parses a btsnoop file; a torn record fails the test.
std::vector<Record> records(const std::string &path) {
  Bytes b = read_file(path);
  std::vector<Record> out;
  EXPECT_GE(b.size(), kFileHeader.size());
  // The expectation above doesn't end the function, and gtest's ASSERT macros can't be used where
  // a value is returned, so a short file has to leave here before the header is sliced.
  if (b.size() < kFileHeader.size()) return out;
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), kFileHeader);
  size_t at = 16;
  while (at < b.size()) {
    // `at` stays at or below the size, so the subtraction can't wrap. Checking what is left,
    // rather than adding to `at`, also holds for a huge `included` further down.
    if (b.size() - at < 24) {
      ADD_FAILURE() << "torn record head at " << at;
      break;
    }
    Record r{be32(b, at), be32(b, at + 4), be32(b, at + 8), {}};
    at += 24;
    if (b.size() - at < r.included) {
      ADD_FAILURE() << "torn record at " << at;
      break;
    }
    r.packet.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + r.included));
    at += r.included;
    out.push_back(r);
  }
  return out;
}

// Drives the log's own functions directly, without the HCI library. Tests open the log themselves,
// because the arguments and the state of the path before opening are what they vary.
class BtsnoopFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    btsnoop_set_clock(fixed_clock);
    path_ = dir_.file("btsnoop_hci.log");
  }
  // Also runs after tests that have closed the log already, so closing twice has to be harmless.
  // The clock is global to the process and would otherwise stay fixed for later tests.
  void TearDown() override {
    btsnoop_close();
    btsnoop_set_clock(nullptr);
    GKI_shutdown();
  }
  // Logs one packet given without its H4 byte, which the log derives from the event.
  // btsnoop_capture only borrows the buffer; it is still freed here.
  void capture(uint16_t event, const Bytes &bytes, bool received = false) {
    BT_HDR *p = hcitest::make_packet(event, bytes);
    btsnoop_capture(p, received);
    GKI_freebuf(p);
  }

  qxtest::LogCapture log_;
  qxtest::TempDir dir_;
  std::string path_;
};

TEST_F(BtsnoopFile, HeaderAndResetRecordAreByteExact) {
  btsnoop_open(path_.c_str(), false);
  capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});
  btsnoop_close();
  // After the header come both lengths (4: the type byte and three command bytes), flags 2, no
  // drops, and the timestamp. The latter is the clock's 0x00059B08C1FA4000 plus the btsnoop epoch
  // offset 0x00DCDDB30F2F8000, giving 0x00E278BBD129C000.
  Bytes want = concat({kFileHeader,
                       {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0xE2, 0x78, 0xBB, 0xD1, 0x29, 0xC0, 0x00, 0x01, 0x03, 0x0C, 0x00}});
  EXPECT_EQ(read_file(path_), want);
}

TEST_F(BtsnoopFile, RecordTypesAndFlagsFollowThePacketKind) {
  struct Case {
    uint16_t event;
    bool received;
    Bytes packet;
    uint8_t type;
    uint32_t flags;
  };
  // The last two columns are the expected H4 type and flags. ACL and SCO appear in both directions
  // because their type stays the same and bit 0 of the flags alone tells them apart.
  const Case cases[] = {
      {BT_EVT_TO_LM_HCI_CMD, false, {0x03, 0x0C, 0x00}, 1, 2},
      {BT_EVT_TO_BTU_HCI_EVT, true, {0x0E, 0x01, 0x01}, 4, 3},
      {BT_EVT_TO_LM_HCI_ACL, false, acl(0x2001, {1, 2}), 2, 0},
      {BT_EVT_TO_BTU_HCI_ACL, true, acl(0x2001, {1, 2}), 2, 1},
      {BT_EVT_TO_LM_HCI_SCO, false, {0x06, 0x00, 0x01, 0x55}, 3, 0},
      {BT_EVT_TO_BTU_HCI_SCO, true, {0x06, 0x00, 0x01, 0x55}, 3, 1},
  };
  btsnoop_open(path_.c_str(), false);
  for (const Case &c : cases) capture(c.event, c.packet, c.received);
  capture(BT_EVT_TO_BTU_L2C_SEG_XMIT, acl(0x2001, {1}));  // not logged
  btsnoop_close();
  std::vector<Record> got = records(path_);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].flags, cases[i].flags);
    EXPECT_EQ(got[i].packet, concat({{cases[i].type}, cases[i].packet}));
    EXPECT_EQ(got[i].original, got[i].included);
  }
}

TEST_F(BtsnoopFile, RecordNeverReachesBeyondItsBuffer) {
  btsnoop_open(path_.c_str(), false);
  capture(BT_EVT_TO_LM_HCI_CMD, {0x01, 0x04, 200, 0x33, 0x8B});  // claims 200 parameter bytes
  capture(BT_EVT_TO_LM_HCI_ACL, {0x01, 0x20, 0xFF});               // header cut short
  capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});
  btsnoop_close();
  // The first command has 5 bytes in its buffer, so 6 are included with the type byte, while its
  // header claims 1 + 3 + 200 = 204. The third, intact record shows that the file stays parseable
  // after the two damaged packets.
  std::vector<Record> got = records(path_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].included, 6u);
  EXPECT_EQ(got[0].original, 204u);
  EXPECT_EQ(got[0].packet, (Bytes{1, 0x01, 0x04, 200, 0x33, 0x8B}));
  EXPECT_EQ(got[1].packet, (Bytes{2, 0x01, 0x20, 0xFF}));
  EXPECT_EQ(got[2].packet, (Bytes{1, 0x03, 0x0C, 0x00}));
}

TEST_F(BtsnoopFile, RotatesAfter16383RecordsKeepingOneBackup) {
  btsnoop_open(path_.c_str(), false);
  // The packet carries its own number, low byte first, so the surviving records can be identified:
  // 16384 is 0x4000 and is stored as 0x00, 0x40.
  for (uint32_t i = 1; i <= 16384; ++i)
    capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x02, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  // Read while the log is still open, so a record must have reached the file by the time its
  // capture returns.
  EXPECT_EQ(records(path_ + ".bak").size(), 16383u);
  std::vector<Record> current = records(path_);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].packet, (Bytes{1, 0x03, 0x0C, 0x02, 0x00, 0x40}));  // record 16384
  // Each later file holds 16384 records.
  for (uint32_t i = 16385; i <= 32768; ++i)
    capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x02, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  // The current file already held record 16384; records 16385 to 32767 fill it to 16384 entries,
  // and 32768 starts the next one. The earlier backup of 16383 records is replaced.
  EXPECT_EQ(records(path_ + ".bak").size(), 16384u);
  current = records(path_);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].packet, (Bytes{1, 0x03, 0x0C, 0x02, 0x00, 0x80}));  // record 32768
}

TEST_F(BtsnoopFile, FileIsPrivateWhateverTheUmask) {
  // With no mask in force, the permissions seen below are the library's own doing and not the
  // umask's.
  mode_t saved = umask(0);
  {
    std::ofstream old(path_);
    old << "old";
  }
  chmod(path_.c_str(), 0666);
  // The file exists with mode 0666 here. A mode given to open() applies only on creation, so the
  // library has to tighten an existing file separately; the second half, after the unlink, covers
  // creation.
  btsnoop_open(path_.c_str(), false);
  struct stat st = {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  btsnoop_close();
  unlink(path_.c_str());
  btsnoop_open(path_.c_str(), false);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The library never changed the umask.
  EXPECT_EQ(umask(saved), 0u);
}

TEST_F(BtsnoopFile, ASymlinkAtTheLogPathIsRefusedAndItsTargetLeftAlone) {
  const std::string target = dir_.file("other_file");
  {
    std::ofstream other(target);
    other << "keep me";
  }
  chmod(target.c_str(), 0644);
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  btsnoop_open(path_.c_str(), false);
  EXPECT_TRUE(log_.contains("unable to open '" + path_ + "'")) << log_.dump();
  capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});  // not open: nothing written
  btsnoop_close();
  struct stat st = {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // Mode and contents are both checked, since following the link could have truncated the target
  // or changed its permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read_file(target), (Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(BtsnoopFile, SaveLastKeepsThePreviousLog) {
  btsnoop_open(path_.c_str(), true);  // nothing to keep yet
  EXPECT_FALSE(log_.contains("unable to rename"));
  capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});
  btsnoop_close();
  // Opening again moves the log with its one record to ".last". The new file then has a header and
  // no records, which records() accepts.
  btsnoop_open(path_.c_str(), true);
  btsnoop_close();
  EXPECT_EQ(records(path_ + ".last").size(), 1u);
  EXPECT_EQ(records(path_).size(), 0u);
}

TEST_F(BtsnoopFile, OpeningRules) {
  btsnoop_open("", false);
  EXPECT_TRUE(log_.contains("no log file path given"));
  capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});  // closed: nothing happens
  btsnoop_open(path_.c_str(), false);
  // The second open is refused and leaves the first in place. One close is enough afterwards: the
  // next open fails on its missing directory, not on a log still open.
  btsnoop_open(path_.c_str(), false);
  EXPECT_TRUE(log_.contains("btsnoop_open btsnoop log file is already open."));
  btsnoop_close();
  btsnoop_open(dir_.file("missing/dir/log").c_str(), false);
  EXPECT_TRUE(log_.contains("unable to open '" + dir_.file("missing/dir/log") + "'"));
}

TEST_F(BtsnoopFile, FailedWriteClosesTheLog) {
  // On Linux /dev/full can be opened but fails writes with ENOSPC, so it is the file header that
  // can't be written.
  btsnoop_open("/dev/full", false);
  EXPECT_TRUE(log_.contains("unable to write to '/dev/full'"));
  log_.clear();
  capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});
  EXPECT_FALSE(log_.contains("unable to write"));  // closed, so nothing more is tried
  btsnoop_open(path_.c_str(), false);
  EXPECT_FALSE(log_.contains("already open"));
}

// The library writes the log while it works.
class BtsnoopLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    btsnoop_set_clock(fixed_clock);
    path_ = dir_.file("hci.log");
    rig_.start();
    ASSERT_EQ(rig_.hc->logging(1, path_.c_str(), 0), 0);
  }
  void TearDown() override { btsnoop_set_clock(nullptr); }
  // The hold covers jobs already posted to the worker, so a test first waits for its traffic to
  // arrive at the stack or the controller. The log is closed before it is parsed.
  std::vector<Record> close_and_read() {
    rig_.hold();  // every packet so far has been logged
    rig_.release();
    rig_.hc->logging(0, nullptr, 0);
    return records(path_);
  }

  // Declared ahead of rig_, and members are destroyed in reverse order, so the directory outlives
  // the rig that logs into it.
  qxtest::TempDir dir_;
  TransportRig rig_;
  std::string path_;
};

struct SecretCase {
  const char *name;
  bool outgoing;
  Bytes packet;
  // Offsets count from the start of the HCI packet, without the H4 byte. In a Link Key Request
  // Reply, 3 header bytes and a 6-byte address put the key at 9.
  std::vector<std::pair<size_t, size_t>> secrets;  // (offset, length) in the packet
};

TEST_F(BtsnoopLibrary, SecretsAreZeroedInTheLogOnly) {
  const Bytes addr = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  const Bytes key = counting(16, 0xA0);
  const Bytes key2 = counting(16, 0xC0);
  // Commands have a 3-byte header and events a 2-byte one. Write Stored Link Key adds a count
  // byte, so its keys sit at 3 + 1 + 6 = 10 and 10 + 16 + 6 = 32. The PIN claims 4 digits, yet its
  // whole 16-byte field must be blanked, while the length byte stays.
  const SecretCase cases[] = {
      {"Link Key Request Reply", true, hcitest::command(0x040B, concat({addr, key})), {{9, 16}}},
      {"PIN Code Request Reply", true, hcitest::command(0x040D, concat({addr, {4}, counting(16, '1')})), {{10, 16}}},
      {"User Passkey Request Reply", true, hcitest::command(0x042E, concat({addr, {0x40, 0xE2, 0x01, 0x00}})),
       {{9, 4}}},
      {"Write Stored Link Key", true, hcitest::command(0x0C11, concat({{2}, addr, key, addr, key2})),
       {{10, 16}, {32, 16}}},
      {"Link Key Notification", false, concat({{0x18, 23}, addr, key, {0x04}}), {{8, 16}}},
      {"User Passkey Notification", false, concat({{0x3B, 10}, addr, {0x40, 0xE2, 0x01, 0x00}}), {{8, 4}}},
      {"Return Link Keys", false, concat({{0x15, 45, 2}, addr, key, addr, key2}), {{9, 16}, {31, 16}}},
      {"Link Key Request carries none", false, concat({{0x17, 6}, addr}), {}},
  };
  // Grants ten command credits, so the four commands below don't wait for one another. This event
  // is also received and logged, which is why `in` and `next_in` start at 1 and one extra record
  // is expected.
  rig_.feed(hcitest::command_complete(10, 0x0000, {}));
  ASSERT_TRUE(rig_.wait_received(1));
  size_t in = 1, out = 0;
  for (const SecretCase &c : cases) {
    if (c.outgoing) {
      rig_.send(BT_EVT_TO_LM_HCI_CMD, c.packet);
      ++out;
    } else {
      rig_.feed(concat({{4}, c.packet}));
      ++in;
    }
  }
  ASSERT_TRUE(rig_.wait_received(in));
  ASSERT_TRUE(rig_.vendor.controller.wait_packets(out));
  std::vector<Record> logged = close_and_read();
  ASSERT_EQ(logged.size(), 1 + std::size(cases));

  std::vector<Bytes> to_controller = rig_.vendor.controller.packets();
  std::vector<hcitest::Received> to_stack = rig_.upcalls.received();
  size_t next_in = 1, next_out = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SecretCase &c = cases[i];
    SCOPED_TRACE(c.name);
    // The real bytes still travel.
    if (c.outgoing)
      EXPECT_EQ(to_controller[next_out++], concat({{1}, c.packet}));
    else
      EXPECT_EQ(to_stack[next_in++].bytes, c.packet);
    Bytes zeroed = c.packet;
    for (auto [at, n] : c.secrets) std::fill(zeroed.begin() + static_cast<long>(at), zeroed.begin() + static_cast<long>(at + n), 0);
    const Record *found = nullptr;
    // Sent and received packets may interleave in the log in varying order, so a record is found
    // by its size and its first two packet bytes, past the H4 byte.
    for (const Record &r : logged)
      if (r.packet.size() == c.packet.size() + 1 && r.packet[1] == c.packet[0] && r.packet[2] == c.packet[1]) found = &r;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->packet, concat({{static_cast<uint8_t>(c.outgoing ? 1 : 4)}, zeroed}));
  }
}

TEST_F(BtsnoopLibrary, ReceivedFragmentsAreLoggedOneRecordEach) {
  // 4 bytes of L2CAP header and 100 of payload, cut into 24, 60 and 20. Handle 0x2001 marks the
  // start of a frame and 0x1001 a continuation of it on connection 1.
  const Bytes frame = concat({{100, 0, 0x40, 0}, counting(100)});
  rig_.feed(concat({{2}, acl(0x2001, Bytes(frame.begin(), frame.begin() + 24)), {2},
                    acl(0x1001, Bytes(frame.begin() + 24, frame.begin() + 84)), {2},
                    acl(0x1001, Bytes(frame.begin() + 84, frame.end()))}));
  ASSERT_TRUE(rig_.wait_received(1));
  std::vector<Record> logged = close_and_read();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].packet, concat({{2}, acl(0x2001, Bytes(frame.begin(), frame.begin() + 24))}));
  EXPECT_EQ(logged[1].packet, concat({{2}, acl(0x1001, Bytes(frame.begin() + 24, frame.begin() + 84))}));
  EXPECT_EQ(logged[2].packet, concat({{2}, acl(0x1001, Bytes(frame.begin() + 84, frame.end()))}));
  for (const Record &r : logged) EXPECT_EQ(r.flags, 1u);
  // The stack got the whole frame, its headers untouched by the logging.
  EXPECT_EQ(rig_.upcalls.received()[0].bytes, acl(0x2001, frame));
}

TEST_F(BtsnoopLibrary, EmptyPathLeavesTheLogClosed) {
  // SetUp switched the log on, so it is closed first.
  rig_.hc->logging(0, nullptr, 0);
  EXPECT_EQ(rig_.hc->logging(1, "", 0), 0);
  EXPECT_TRUE(rig_.log.contains("no log file path given"));
  // The command must still reach the controller while no log is open.
  rig_.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03));
  ASSERT_TRUE(rig_.vendor.controller.wait_packets(1));
}

TEST_F(BtsnoopLibrary, SwitchingTheLogWhileTrafficFlows) {
  // Closes and reopens the log from a second thread while packets are being logged. The loop ends
  // with the log open, so there is a file to read at the end.
  std::thread toggler([&] {
    for (int i = 0; i < 40; ++i) {
      rig_.hc->logging(0, nullptr, 0);
      rig_.hc->logging(1, path_.c_str(), 1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    rig_.send(BT_EVT_TO_LM_HCI_ACL, acl(0x2001, counting(40)));
    rig_.feed({4, 0x13, 5, 1, 1, 0, 1, 0});
  }
  // Joined before the log is closed and read, or the toggler could reopen the file in between.
  toggler.join();
  ASSERT_TRUE(rig_.wait_received(200));
  // How many records the last file holds depends on timing, so no count is checked; records()
  // fails on a torn one, and equal lengths show that packets were logged whole.
  for (const Record &r : close_and_read()) EXPECT_EQ(r.original, r.included);
}

// An ACL packet as L2CAP builds it: the header's length is capped at the
// controller's buffer size; the transport cuts the rest.
Bytes l2cap_acl(uint16_t handle, const Bytes &frame, size_t acl_size = 1021) {
  Bytes b = acl(handle, frame);
  // Only the length field is capped; the buffer keeps the whole frame. The echo frame below has
  // 1508 bytes, so the header says 1021 (0xFD, 0x03) and 487 are left for a second fragment.
  size_t first = std::min(frame.size(), acl_size);
  b[2] = static_cast<uint8_t>(first);
  b[3] = static_cast<uint8_t>(first >> 8);
  return b;
}

TEST_F(BtsnoopLibrary, TsharkReadsTheLogWithoutMalformedRecords) {
  const Bytes peer = {0x42, 0x00, 0x00, 0x01, 0xAA, 0x00};
  const Bytes link_key = counting(16, 0x30);
  // Reset, connect, signalling both ways (one reply fragmented, one request
  // longer than the controller's buffer), keys, disconnect.
  rig_.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03));
  ASSERT_TRUE(rig_.vendor.controller.wait_packets(1));
  rig_.feed(hcitest::command_complete(1, 0x0C03));
  ASSERT_TRUE(rig_.wait_received(1));
  rig_.send(BT_EVT_TO_LM_HCI_CMD,
            hcitest::command(0x0405, concat({peer, {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01}})));
  ASSERT_TRUE(rig_.vendor.controller.wait_packets(2));
  // This Command Status returns one credit, as do the later ones, so the next command isn't held
  // back.
  rig_.feed({4, 0x0F, 4, 0x00, 1, 0x05, 0x04});
  rig_.feed(concat({{4, 0x03, 11, 0x00, 0x01, 0x00}, peer, {0x01, 0x00}}));
  ASSERT_TRUE(rig_.wait_received(3));

  // L2CAP Information Request (extended features) and its response.
  rig_.send(BT_EVT_TO_LM_HCI_ACL, l2cap_acl(0x2001, {0x06, 0x00, 0x01, 0x00, 0x0A, 0x01, 0x02, 0x00, 0x02, 0x00}));
  const Bytes rsp = {0x0C, 0x00, 0x01, 0x00, 0x0B, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0xB8, 0x02, 0x00, 0x00};
  rig_.feed(concat({{2}, acl(0x2001, Bytes(rsp.begin(), rsp.begin() + 7)), {2},
                    acl(0x1001, Bytes(rsp.begin() + 7, rsp.end()))}));
  // An Echo Request whose data needs two controller buffers.
  Bytes echo = concat({{0x08, 0x02, 0xDC, 0x05}, counting(1500)});
  rig_.send(BT_EVT_TO_LM_HCI_ACL, l2cap_acl(0x2001, concat({{0xE0, 0x05, 0x01, 0x00}, echo})));
  // Reports three packets as completed on connection 1: the Information Request and the two
  // fragments of the Echo Request.
  rig_.feed({4, 0x13, 5, 1, 0x01, 0x00, 0x03, 0x00});

  rig_.feed(concat({{4, 0x17, 6}, peer}));
  rig_.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x040B, concat({peer, link_key})));
  // Six packets by now: Reset, Create Connection, the Information Request, two echo fragments and
  // the key reply.
  ASSERT_TRUE(rig_.vendor.controller.wait_packets(6));
  rig_.feed({4, 0x0F, 4, 0x00, 1, 0x0B, 0x04});
  rig_.feed(concat({{4, 0x18, 23}, peer, link_key, {0x04}}));
  rig_.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0406, {0x01, 0x00, 0x13}));
  ASSERT_TRUE(rig_.vendor.controller.wait_packets(7));
  rig_.feed({4, 0x0F, 4, 0x00, 1, 0x06, 0x04});
  rig_.feed({4, 0x05, 4, 0x00, 0x01, 0x00, 0x16});
  ASSERT_TRUE(rig_.wait_received(10));
  // Six buffers come back for seven packets on the wire, because the fragmented echo was a single
  // buffer.
  ASSERT_TRUE(hcitest::eventually([&] { return rig_.upcalls.tx_results().size() == 6; }));
  std::vector<Record> logged = close_and_read();
  ASSERT_EQ(logged.size(), 18u);  // 4 commands and 3 ACL fragments out, 11 events or fragments in

  // An independent reader must find as many frames as the parser above, so a mistake shared by the
  // log and this test's own parser would show.
  EXPECT_EQ(qxtest::tshark_frame_count(path_), 18);
  EXPECT_EQ(qxtest::tshark_problems(path_), std::vector<std::string>{});
}

}  // namespace
