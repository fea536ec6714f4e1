// ctest: TIMEOUT=120
// The UART writes of the transport on a write() of the test's own, which
// fails on the library's UART descriptor when told to: a write interrupted
// by a signal is retried, and a write cut short is a transport failure.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "transport_rig.h"

namespace {

std::atomic<int> g_fault_fd{-1};
std::atomic<int> g_interrupts{0};  // writes still to fail with EINTR
std::atomic<int> g_error{0};       // errno of every write to fail, 0 none

}  // namespace

// Replaces the C library's write() in this test program only.
extern "C" ssize_t write(int fd, const void *buf, size_t count) {
  if (fd == g_fault_fd.load()) {
    if (g_interrupts.load() > 0) {
      --g_interrupts;
      errno = EINTR;
      return -1;
    }
    if (const int error = g_error.load()) {
      errno = error;
      return -1;
    }
  }
  return syscall(SYS_write, fd, buf, count);
}

namespace {

using hcitest::Bytes;
using hcitest::TransportRig;
using hcitest::Link;

class UserialWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.start();
    g_fault_fd = rig_.vendor.lib_fd();
  }
  void TearDown() override {
    g_fault_fd = -1;
    g_interrupts = 0;
    g_error = 0;
  }
  TransportRig rig_{Link::kSeqPacket};
};

TEST_F(UserialWrite, AWriteInterruptedBySignalsIsRetried) {
  g_interrupts = 3;
  rig_.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03));
  ASSERT_TRUE(rig_.vendor.controller.wait_packets(1));
  EXPECT_EQ(rig_.vendor.controller.packets()[0], (Bytes{1, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(g_interrupts.load(), 0);
  EXPECT_FALSE(rig_.log.contains("error writing to serial port")) << rig_.log.dump();
  EXPECT_EQ(rig_.upcalls.rx_invalid_count(), 0);
}

TEST_F(UserialWrite, AWriteCutShortIsReportedOnceAsATransportFailure) {
  g_error = EIO;
  rig_.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03));
  rig_.send(BT_EVT_TO_LM_HCI_ACL, hcitest::acl(0x2001, hcitest::counting(20)));
  ASSERT_TRUE(rig_.upcalls.wait([](hcitest::Upcalls &u) { return u.rx_invalid() > 0; }));
  EXPECT_TRUE(rig_.log.contains("error writing to serial port: Input/output error")) << rig_.log.dump();
  EXPECT_TRUE(rig_.log.contains("userial_write sent 4, ret 0"));
  // The reader never failed: the report is the write's, once per session
  // although both packets were cut short.
  ASSERT_TRUE(hcitest::eventually([this] { return rig_.log.count("userial_write sent ") == 2; }));
  EXPECT_EQ(rig_.upcalls.rx_invalid_count(), 1);
  EXPECT_EQ(rig_.log.count("transport to the controller failed"), 1u);
}

}  // namespace
