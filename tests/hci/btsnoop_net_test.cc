// ctest: LABELS=tsan RESOURCE_LOCK=btsnoop_net_port
// The HCI log's network mirror with local TCP clients: the file header on
// connect, every record as the file gets it (secrets blanked alike), a new
// client replacing the old, a client that goes away, and the mirror's close.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "btsnoop.h"
#include "transport_rig.h"
#include "temp_dir.h"

namespace {

using hcitest::Bytes;

constexpr uint16_t kPort = 8872;
const Bytes kFileHeader = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
uint64_t fixed_clock() { return 1577836800ULL * 1000000ULL; }

int connect_client() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(kPort);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) return fd;
    close(fd);
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Up to `n` bytes, as many as come within the wait; empty at end of stream.
Bytes read_bytes(int fd, size_t n, int wait_ms = 5000) {
  Bytes out;
  while (out.size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    uint8_t buf[4096];
    const ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

bool at_end_of_stream(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return false;
  uint8_t b;
  return recv(fd, &b, 1, 0) == 0;
}

Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class BtsnoopNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    btsnoop_set_clock(fixed_clock);
    path_ = dir_.file("btsnoop_hci.log");
    btsnoop_open(path_.c_str(), false);
    btsnoop_net_open();
  }
  void TearDown() override {
    btsnoop_net_close();
    btsnoop_close();
    btsnoop_set_clock(nullptr);
    GKI_shutdown();
  }
  void capture(uint16_t event, const Bytes &bytes) {
    BT_HDR *p = hcitest::make_packet(event, bytes);
    btsnoop_capture(p, false);
    GKI_freebuf(p);
  }
  // The file's records from byte `from` of its record part on.
  Bytes file_records(size_t from = 0) {
    Bytes b = read_file(path_);
    return Bytes(b.begin() + static_cast<long>(kFileHeader.size() + from), b.end());
  }

  qxtest::LogCapture log_;
  qxtest::TempDir dir_;
  std::string path_;
};

// Link Key Request Reply: address, then the key, which the log blanks.
const Bytes kKeyReply = {0x0B, 0x04, 22, 1, 2, 3, 4, 5, 6, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                         0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};

TEST_F(BtsnoopNet, AClientGetsTheHeaderThenEveryRecordAsTheFileGetsIt) {
  capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});  // before any client: not mirrored
  const size_t before = file_records().size();
  const int client = connect_client();
  ASSERT_NE(client, -1);
  EXPECT_EQ(read_bytes(client, kFileHeader.size()), kFileHeader);
  capture(BT_EVT_TO_LM_HCI_CMD, kKeyReply);
  capture(BT_EVT_TO_LM_HCI_ACL, hcitest::acl(0x2001, hcitest::counting(40)));
  const Bytes want = file_records(before);
  ASSERT_EQ(want.size(), 2 * 24 + (1 + kKeyReply.size()) + (1 + 4 + 40));
  const Bytes got = read_bytes(client, want.size());
  EXPECT_EQ(got, want);
  // The key is blanked on the wire as in the file.
  const Bytes key(kKeyReply.begin() + 9, kKeyReply.end());
  EXPECT_EQ(std::search(got.begin(), got.end(), key.begin(), key.end()), got.end());
  EXPECT_TRUE(log_.contains("btsnoop_net ")) << log_.dump();
  EXPECT_TRUE(log_.contains("client connected\n"));
  close(client);
}

TEST_F(BtsnoopNet, ANewClientReplacesTheOld) {
  const int first = connect_client();
  ASSERT_NE(first, -1);
  ASSERT_EQ(read_bytes(first, kFileHeader.size()), kFileHeader);
  const int second = connect_client();
  ASSERT_NE(second, -1);
  ASSERT_EQ(read_bytes(second, kFileHeader.size()), kFileHeader);
  EXPECT_TRUE(at_end_of_stream(first));  // closed by the mirror
  const size_t before = file_records().size();
  capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});
  const Bytes want = file_records(before);
  EXPECT_EQ(read_bytes(second, want.size()), want);
  close(first);
  close(second);
}

TEST_F(BtsnoopNet, AClientThatGoesAwayIsForgottenWithoutEndingTheProcess) {
  const int gone = connect_client();
  ASSERT_NE(gone, -1);
  ASSERT_EQ(read_bytes(gone, kFileHeader.size()), kFileHeader);
  close(gone);
  // The first send may still be taken; the next ones meet the reset or the
  // broken pipe, which must not raise SIGPIPE.
  for (int i = 0; i < 20; ++i) {
    capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int next = connect_client();
  ASSERT_NE(next, -1);
  EXPECT_EQ(read_bytes(next, kFileHeader.size()), kFileHeader);
  const size_t before = file_records().size();
  capture(BT_EVT_TO_LM_HCI_CMD, {0x01, 0x10, 0x00});
  const Bytes want = file_records(before);
  EXPECT_EQ(read_bytes(next, want.size()), want);
  close(next);
}

TEST_F(BtsnoopNet, CloseDropsTheClientAndStopsListening) {
  const int client = connect_client();
  ASSERT_NE(client, -1);
  ASSERT_EQ(read_bytes(client, kFileHeader.size()), kFileHeader);
  btsnoop_net_close();
  EXPECT_TRUE(at_end_of_stream(client));
  close(client);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kPort);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), -1);
  close(fd);
  capture(BT_EVT_TO_LM_HCI_CMD, {0x03, 0x0C, 0x00});  // the file alone gets it
  // Open again: the mirror serves a new client.
  btsnoop_net_open();
  const int again = connect_client();
  ASSERT_NE(again, -1);
  EXPECT_EQ(read_bytes(again, kFileHeader.size()), kFileHeader);
  close(again);
}

}  // namespace
