// The vendor library's UART half on a pseudo-terminal: the line settings
// and speeds it gives the device, as the master side sees them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emulation.h"
#include "log_capture.h"
#include "userial_vendor.h"

namespace {

// Each test gets its own pseudo-terminal pair, whose slave path becomes the library's UART while
// the test plays the controller on the master. The slave descriptor stays open for the object's
// lifetime, so the terminal and bytes queued on it exist before and between the library's opens.
class Pty {
 public:
  Pty() {
    char name[128] = {};
    // ASSERT macros cannot return from a constructor, so a failed openpty is only recorded and the
    // name stays empty.
    EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    name_ = name;
    userial_vendor_init();
    userial_set_port("UartPort", name);
  }
  ~Pty() {
    // The library lets go of its own descriptor before the pair goes away.
    userial_vendor_close();
    close(slave_);
    close(master_);
  }
  struct termios settings() const {
    struct termios t = {};
    // On Linux, termios calls on a pty master act on the slave's line, so this reads what the
    // library set.
    tcgetattr(master_, &t);
    return t;
  }
  int master() const { return master_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

struct OpenCase {
  const char *name;
  uint16_t format;
  uint8_t baud;
  speed_t speed;        // expected, when it opens
  tcflag_t data_bits;   // expected CSIZE bits
  tcflag_t parity;      // expected PARENB | PARODD bits
  tcflag_t stop_bits;   // expected CSTOPB
  // Null marks a row that must open; rows with a refusal leave the expected fields 0, and the loop
  // never reads them.
  const char *refusal;  // the log line when it must fail
};

TEST(UserialVendor, OpensRawWithFlowControlAtTheRequestedFormat) {
  // Each refused format drops one flag from 0x0209: 0x0208 lacks 0x0001 (stop), 0x0009 lacks
  // 0x0200 (data), 0x0201 lacks 0x0008 (parity). 0x020C swaps 0x0001 for 0x0004, two stop bits.
  const OpenCase cases[] = {
      {"8N1 at 115200", 0x0209, USERIAL_BAUD_115200, B115200, CS8, 0, 0, nullptr},
      {"8N1 at 3000000", 0x0209, USERIAL_BAUD_3M, B3000000, CS8, 0, 0, nullptr},
      // A pseudo-terminal keeps only 8 data bits without parity; stop bits
      // and speeds it keeps as set.
      {"8N2 at 9600", 0x020C, USERIAL_BAUD_9600, B9600, CS8, 0, CSTOPB, nullptr},
      {"8N1 at 4000000", 0x0209, USERIAL_BAUD_4M, B4000000, CS8, 0, 0, nullptr},
      {"no stop-bit flag", 0x0208, USERIAL_BAUD_115200, 0, 0, 0, 0, "userial vendor open: unsupported stop bits"},
      {"no data-bit flag", 0x0009, USERIAL_BAUD_115200, 0, 0, 0, 0, "userial vendor open: unsupported data bits"},
      {"no parity flag", 0x0201, USERIAL_BAUD_115200, 0, 0, 0, 0,
       "userial vendor open: unsupported parity bit mode"},
      {"baud index 3", 0x0209, 3, 0, 0, 0, 0, "userial vendor open: unsupported baud idx 3"},
      {"baud index 16", 0x0209, 16, 0, 0, 0, 0, "userial vendor open: unsupported baud idx 16"},
  };
  for (const OpenCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per row keeps an earlier row's line from satisfying this one; declared
    // before the Pty, it also outlives the close.
    qxtest::LogCapture log;
    Pty pty;
    tUSERIAL_CFG cfg = {c.format, c.baud};
    int fd = userial_vendor_open(&cfg);
    if (c.refusal != nullptr) {
      EXPECT_EQ(fd, -1);
      EXPECT_TRUE(log.contains(c.refusal)) << log.dump();
      continue;
    }
    ASSERT_GE(fd, 0);
    struct termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), qxtest::speed_as_read(c.speed));
    EXPECT_EQ(cfgetispeed(&t), qxtest::speed_as_read(c.speed));
    EXPECT_EQ(t.c_cflag & CSIZE, c.data_bits);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity);
    EXPECT_EQ(t.c_cflag & CSTOPB, c.stop_bits);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    // HCI packets are binary: with ISIG a 0x03 byte would raise a signal, and with ICRNL 0x0D
    // would arrive as 0x0A.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INLCR | ISTRIP), 0u);
    EXPECT_TRUE(log.contains("device fd = " + std::to_string(fd) + " open"));
  }
}

TEST(UserialVendor, OpenLineNamesPathAndFormat) {
  qxtest::LogCapture log;
  Pty pty;
  tUSERIAL_CFG cfg = {0x0209, USERIAL_BAUD_115200};
  ASSERT_GE(userial_vendor_open(&cfg), 0);
  // The number after /dev/pts/ differs from run to run, so only the prefix is matched.
  EXPECT_TRUE(log.contains(" userial vendor open: opening /dev/pts/")) << log.dump();
  EXPECT_TRUE(log.contains(" in 115200, CS8, N, STOP1, flow")) << log.dump();
}

// A controller that reported a failure while the port was still closed (a
// Hardware Error event) is heard once the port opens.
TEST(UserialVendor, WhatTheControllerSentBeforeTheOpenIsRead) {
  Pty pty;
  // The line is raw already, as an earlier open of the port left it: a
  // canonical line would take 0x04 for its end-of-file character.
  struct termios raw = pty.settings();
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &raw), 0);
  // H4 type 0x04 (event), event code 0x10, one parameter byte, then the hardware code 0x01.
  const std::vector<uint8_t> hardware_error = {0x04, 0x10, 0x01, 0x01};
  // These bytes wait in the slave's input queue, so an open that flushed input would fail this
  // test.
  ASSERT_EQ(write(pty.master(), hardware_error.data(), hardware_error.size()),
            static_cast<ssize_t>(hardware_error.size()));
  tUSERIAL_CFG cfg = {0x0209, USERIAL_BAUD_115200};
  const int fd = userial_vendor_open(&cfg);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> got;
  // A read may return only part of the packet, so pieces are collected; after two silent seconds
  // the loop ends and the comparison fails instead of hanging.
  while (got.size() < hardware_error.size()) {
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 2000) != 1) break;
    uint8_t buf[16];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, hardware_error);
}

TEST(UserialVendor, SpeedChangesApplyAtOnce) {
  qxtest::LogCapture log;
  Pty pty;
  tUSERIAL_CFG cfg = {0x0209, USERIAL_BAUD_115200};
  ASSERT_GE(userial_vendor_open(&cfg), 0);
  userial_vendor_set_baud(USERIAL_BAUD_3M);
  struct termios t = pty.settings();
  EXPECT_EQ(cfgetospeed(&t), qxtest::speed_as_read(B3000000));
  EXPECT_EQ(cfgetispeed(&t), qxtest::speed_as_read(B3000000));
  EXPECT_TRUE(t.c_cflag & CRTSCTS);  // the rest stays
  // An index without a speed does not keep the 3000000 set just before: the line drops to 115200.
  userial_vendor_set_baud(12);
  EXPECT_TRUE(log.contains("userial vendor open: unsupported baud idx 12"));
  // The earlier settings are a snapshot, so they must be read again.
  t = pty.settings();
  EXPECT_EQ(cfgetospeed(&t), B115200);
}

TEST(UserialVendor, MissingDeviceFails) {
  qxtest::LogCapture log;
  userial_vendor_init();
  // The directory does not exist either, so the open fails.
  userial_set_port("UartPort", "/nonexistent/ttyX");
  tUSERIAL_CFG cfg = {0x0209, USERIAL_BAUD_115200};
  EXPECT_EQ(userial_vendor_open(&cfg), -1);
  EXPECT_TRUE(log.contains("userial vendor open: unable to open /nonexistent/ttyX"));
  userial_vendor_close();  // nothing open: nothing logged
  EXPECT_FALSE(log.contains("close"));
  userial_vendor_init();
}

TEST(UserialVendor, SpeedsMapToBaudIndexes) {
  qxtest::LogCapture log;
  // Indexes 3 and 12 are absent here, and the tests above see them refused as unsupported.
  const std::pair<uint32_t, uint8_t> table[] = {
      {600, 1},     {1200, 2},     {9600, 4},      {19200, 5},     {57600, 6},    {115200, 7}, {230400, 8},
      {460800, 9},  {921600, 10},  {1000000, 11},  {2000000, 13},  {3000000, 14}, {4000000, 15},
  };
  for (const auto &[speed, index] : table) EXPECT_EQ(line_speed_to_userial_baud(speed), index) << speed;
  // 1500000 lies between entries 11 and 13 but is not rounded to either; it falls back to 115200
  // and is logged.
  EXPECT_EQ(line_speed_to_userial_baud(1500000), USERIAL_BAUD_115200);
  EXPECT_TRUE(log.contains("userial vendor: unsupported baud speed 1500000"));
}

}  // namespace
