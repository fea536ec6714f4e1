// ctest: LABELS=tsan TIMEOUT=120
// The UART layer under the library: the port as the preload opens it on a
// pseudo-terminal, the reader's batches, an unplugged controller, reopening,
// and shutdown while the reader waits for buffers.
#include <gtest/gtest.h>

#include <termios.h>

#include <string>
#include <vector>

#include "emulation.h"
#include "qx_cbk.h"
#include "transport_rig.h"
#include "userial.h"

namespace {

using hcitest::Bytes;
using hcitest::TransportRig;
using hcitest::Link;

// Recovers the payload size of each buffer allocated on the thread named userial_read, in
// allocation order. The requested size is taken to be a BT_HDR, the payload and one more byte, so
// a 2053-byte batch shows as an allocation of sizeof(BT_HDR) + 2054.
std::vector<int> reader_buffer_sizes(TransportRig &rig) {
  std::vector<int> sizes;
  for (const hcitest::Alloc &a : rig.upcalls.allocs())
    if (a.thread == "userial_read") sizes.push_back(a.size - static_cast<int>(sizeof(BT_HDR)) - 1);
  return sizes;
}

TEST(Userial, PreloadOpensThePortAt115200RawWithFlowControl) {
  qxtest::DiagRecorder diag;
  TransportRig rig(Link::kPty);
  rig.start();
  struct termios t = {};
  ASSERT_EQ(tcgetattr(rig.vendor.controller.fd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  // With ICANON set, input would wait for a line end, ECHO would send the controller's own bytes
  // back to it, and ISIG would turn the 0x03 sent below into a signal.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // Opening is announced with the kept descriptor.
  ASSERT_EQ(diag.count(526), 1u);
  EXPECT_NE(diag.events()[0].argument, 0);

  // Bytes cross in both directions unchanged (raw: no CR/LF translation).
  rig.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C0D, {0x0A, 0x0D, 0x03}));
  ASSERT_TRUE(rig.vendor.controller.wait_packets(1));
  // The opcode goes out low byte first, so 0x0C0D becomes 0D 0C between the packet type 1 and the
  // length 3.
  EXPECT_EQ(rig.vendor.controller.packets()[0], (Bytes{1, 0x0D, 0x0C, 3, 0x0A, 0x0D, 0x03}));
  // 0x11 is the XON character, which software flow control on input would swallow. The leading 4
  // is the packet type and is absent from the bytes received.
  rig.feed({4, 0x13, 3, 0x0D, 0x0A, 0x11});
  ASSERT_TRUE(rig.wait_received(1));
  EXPECT_EQ(rig.upcalls.received()[0].bytes, (Bytes{0x13, 3, 0x0D, 0x0A, 0x11}));
}

TEST(Userial, SpeedChangeDuringBringUpIsVisibleOnTheLine) {
  TransportRig rig(Link::kPty);
  // Must be set before start(), because the speed change happens during the bring-up that start()
  // runs.
  rig.vendor.fw_cfg_to_3m.store(true);
  rig.start();
  struct termios t = {};
  ASSERT_EQ(tcgetattr(rig.vendor.controller.fd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), qxtest::speed_as_read(B3000000));
  EXPECT_EQ(cfgetispeed(&t), qxtest::speed_as_read(B3000000));
}

TEST(Userial, PortAboveTheLastIsRefused) {
  qxtest::LogCapture log;
  // No rig is needed: the call is refused on the port number. The number equal to the printed
  // maximum already fails, so the limit is exclusive.
  EXPECT_FALSE(userial_open(3));
  EXPECT_TRUE(log.contains("userial_open serial port 3 > 3 (max)."));
}

// `count` events of 10 bytes each, numbered.
Bytes events(size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i) {
    // The index is stored low byte first in two bytes, so that events 256 apart still differ:
    // number 299 (0x012B) carries 2B 01.
    Bytes e = {4, 0x13, 7, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1, 2, 3, 4, 5};
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

TEST(Userial, ReceivedBytesAreBatchedUpTo2053) {
  TransportRig rig(Link::kStream);
  rig.start();
  rig.feed(events(300));  // 3000 bytes at once
  ASSERT_TRUE(rig.wait_received(300));
  std::vector<int> sizes = reader_buffer_sizes(rig);
  ASSERT_GE(sizes.size(), 2u);
  // A full batch ends inside an event: 2053 bytes hold 205 events and the first 3 bytes of the
  // next, which must be joined with the following buffer.
  EXPECT_EQ(sizes[0], 2053);
  // The split of the remaining 947 bytes depends on timing, so just the sum is checked.
  int total = 0;
  for (int s : sizes) total += s;
  EXPECT_EQ(total, 3000);
  std::vector<hcitest::Received> got = rig.upcalls.received();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].bytes, (Bytes{0x13, 7, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1, 2, 3, 4, 5}));
  }
}

TEST(Userial, LoneEventAfterAQuietPeriodIsOneBuffer) {
  TransportRig rig(Link::kStream);
  rig.start();
  rig.feed({4, 0x13, 5, 1, 1, 0, 1, 0});
  ASSERT_TRUE(rig.wait_received(1));
  // Eight bytes, because the reader's buffer still includes the packet type.
  EXPECT_EQ(reader_buffer_sizes(rig), std::vector<int>{8});
}

TEST(Userial, UnpluggedControllerIsReportedOnce) {
  TransportRig rig(Link::kPty);
  rig.start();
  rig.vendor.controller.unplug();
  ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return u.rx_invalid() > 0; }));
  // Traffic after the loss finds the reader gone; nothing is reported again.
  rig.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03));
  rig.hold();
  rig.release();
  rig.cleanup();
  // Counted after cleanup(), so a second report caused by the late command or by the shutdown
  // would show here.
  EXPECT_EQ(rig.upcalls.rx_invalid_count(), 1);
  EXPECT_EQ(rig.log.count("exiting userial_read_thread"), 1u);
  EXPECT_TRUE(rig.log.contains("Leaving userial_read_thread()"));
}

TEST(Userial, PreloadAgainReopensThePort) {
  TransportRig rig(Link::kStream);
  rig.start();
  rig.hc->preload(nullptr);
  // The first preload upcall came from start(); waiting for the second makes the open and close
  // counts below final.
  ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return u.preload().size() == 2; }));
  EXPECT_EQ(rig.vendor.count(BT_VND_OP_USERIAL_OPEN), 2u);
  EXPECT_EQ(rig.vendor.count(BT_VND_OP_USERIAL_CLOSE), 1u);
  rig.feed({4, 0x13, 1, 0x42});
  ASSERT_TRUE(rig.wait_received(1));
  rig.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03));
  ASSERT_TRUE(rig.vendor.controller.wait_packets(1));
}

TEST(Userial, ShutdownEndsAReaderWaitingForBuffers) {
  TransportRig rig(Link::kStream);
  rig.start();
  // A count this large keeps allocations on the reader's thread failing for the rest of the test.
  rig.upcalls.fail_allocs_on("userial_read", 1 << 30);
  rig.feed({4, 0x13, 1, 0x42});
  // Cleanup has to meet the reader already out of buffers; without this wait the test could pass
  // through an ordinary shutdown.
  ASSERT_TRUE(hcitest::eventually([&] { return rig.log.contains("failed to gain buffers"); }));
  rig.cleanup();
  EXPECT_TRUE(rig.log.contains("RX termination"));
  EXPECT_TRUE(rig.log.contains("Finalizing cleanup"));
}

}  // namespace
