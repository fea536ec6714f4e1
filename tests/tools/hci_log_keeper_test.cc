// ctest: LABELS=tsan
// The demo's keeper of the HCI log, over the library's own rotating log: a
// run long enough for the log to start a new file three times is kept
// whole, in order, in one file that tshark reads; a run that writes no log
// says so; the kept file is the owner's only.
#include "hci_log_keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "btsnoop.h"
#include "btsnoop_check.h"
#include "gki.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint32_t kPacketsPerFile = 16383;  // the library's
constexpr char kLogName[] = "btsnoop_hci.log";

uint32_t be32(const Bytes &b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The packets of a btsnoop file (type byte first); a file header anywhere
// but at the start, or a torn record, fails the test.
std::vector<Bytes> packets_of(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  const Bytes b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  std::vector<Bytes> out;
  const Bytes header = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
  EXPECT_GE(b.size(), header.size());
  if (b.size() < header.size()) return out;
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), header);
  // orig_len(4) incl_len(4) flags(4) drops(4) timestamp(8) packet
  for (size_t at = 16; at < b.size();) {
    if (b.size() - at < 24 || b.size() - at - 24 < be32(b, at + 4)) {
      ADD_FAILURE() << "torn record at " << at;
      break;
    }
    const size_t len = be32(b, at + 4);
    out.emplace_back(b.begin() + static_cast<long>(at + 24), b.begin() + static_cast<long>(at + 24 + len));
    at += 24 + len;
  }
  return out;
}

// The i-th packet of a run: an ACL packet whose data is its number,
// type(1) handle(2) len(2) data(4).
Bytes acl_packet(uint32_t i) {
  return {0x02, 0x2A, 0x20, 0x04, 0x00, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
          static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}

class HciLogKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GKI_init(), 0); }
  void TearDown() override {
    btsnoop_close();
    GKI_shutdown();
  }
  // Waits until the keeper has taken `parts` parts.
  bool taken(qxdemo::HciLogKeeper &keeper, size_t parts) {
    for (const auto until = std::chrono::steady_clock::now() + 10s; keeper.parts_taken() < parts;) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  qxtest::TempDir dir_;
  const std::string log_ = dir_.file(kLogName);
  const std::string kept_ = dir_.file("kept/run.log");
};

TEST_F(HciLogKeeperTest, KeepsEveryPartOfARotatedLogInOrder) {
  ASSERT_EQ(mkdir(dir_.file("kept").c_str(), 0700), 0);
  // A log of an earlier run is not taken for this one's.
  qxtest::TempDir::write_at(dir_.path(), kLogName, "an earlier run's log");
  qxdemo::HciLogKeeper keeper;
  std::string error;
  ASSERT_TRUE(keeper.start(dir_.path(), kLogName, kept_, &error)) << error;
  btsnoop_open(log_.c_str(), false);
  constexpr uint32_t kParts = 4;
  constexpr uint32_t kPackets = 3 * (kPacketsPerFile + 1) + 100;
  for (uint32_t i = 0; i < kPackets; ++i) {
    // Each new part is taken before the next one starts, as it is when
    // the stack rotates a log every 16383 packets of a controller.
    if (i % (kPacketsPerFile + 1) == 0) {
      ASSERT_TRUE(taken(keeper, i / (kPacketsPerFile + 1) + 1)) << i;
    }
    const Bytes p = acl_packet(i);
    btsnoop_write_packet(2, p.data() + 1, static_cast<uint16_t>(p.size() - 1), i % 2 == 0);
  }
  btsnoop_close();
  ASSERT_TRUE(keeper.finish(&error)) << error;
  EXPECT_EQ(keeper.parts_taken(), kParts);

  // The library kept only the last two parts itself.
  EXPECT_LT(packets_of(log_).size() + packets_of(log_ + ".bak").size(), size_t{kPackets});
  const std::vector<Bytes> kept = packets_of(kept_);
  ASSERT_EQ(kept.size(), size_t{kPackets});
  for (uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(kept[i], acl_packet(i)) << "packet " << i;
  EXPECT_EQ(qxtest::tshark_frame_count(kept_), static_cast<int>(kPackets));
  struct stat st {};
  ASSERT_EQ(stat(kept_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HciLogKeeperTest, ARunWithoutALogSaysSo) {
  qxdemo::HciLogKeeper keeper;
  std::string error;
  ASSERT_TRUE(keeper.start(dir_.path(), kLogName, dir_.file("run.log"), &error)) << error;
  EXPECT_FALSE(keeper.finish(&error));
  EXPECT_EQ(error, "the stack wrote no HCI log");
}

TEST_F(HciLogKeeperTest, AKeptFileThatCannotBeWrittenIsRefusedAtTheStart) {
  qxdemo::HciLogKeeper keeper;
  std::string error;
  EXPECT_FALSE(keeper.start(dir_.path(), kLogName, dir_.file("missing/dir/run.log"), &error));
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
