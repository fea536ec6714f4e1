// ctest: LABELS=tsan TIMEOUT=120
// The HCI library over the real worker and UART reader: command credits,
// internal commands of the stack, the posting operations without a worker,
// and shutdown with its epilog.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qx_pthread.h"
#include "transport_rig.h"

namespace {

using hcitest::Bytes;
using hcitest::TransportRig;
using hcitest::Link;

Bytes h4(uint8_t type, const Bytes &packet) {
  Bytes b = {type};
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

// Packet i of a queue written as letters: 'C' a command, 'A' an ACL packet.
Bytes queue_packet(char kind, size_t i) {
  if (kind == 'C') return hcitest::command(static_cast<uint16_t>(0x0C10 + i), {static_cast<uint8_t>(i)});
  return hcitest::acl(0x2001, {static_cast<uint8_t>(i), 0xAA});
}
uint16_t queue_event(char kind) { return kind == 'C' ? BT_EVT_TO_LM_HCI_CMD : BT_EVT_TO_LM_HCI_ACL; }
uint8_t queue_type(char kind) { return kind == 'C' ? 1 : 2; }

struct CreditCase {
  const char *name;
  uint8_t credits;
  std::string queue;
  std::vector<size_t> first_pass;   // queue indexes on the wire after the first pass
  bool used_up;                     // "Used up Tx Cmd credits" logged
  std::vector<size_t> after_grant;  // then sent once an event grants 1 credit
};

TEST(HciLibCredits, TransmitPassFollowsTheCommandCredits) {
  const CreditCase cases[] = {
      {"credits 1: data overtakes the waiting command", 1, "CACA", {0, 1, 3}, true, {2}},
      {"credits 0: nothing until an event restores credits", 0, "CC", {}, true, {0}},
      {"credits 0: data still flows, commands wait in order", 0, "CAC", {1}, true, {0}},
      {"credits 2: the third command waits", 2, "CACCA", {0, 1, 2, 4}, true, {3}},
      {"credits 2: enough for every command", 2, "ACAC", {0, 1, 2, 3}, false, {}},
  };
  for (const CreditCase &c : cases) {
    SCOPED_TRACE(c.name);
    TransportRig rig;
    rig.start();
    // A Command Complete of no command sets the credits and reaches the stack.
    rig.feed(hcitest::command_complete(c.credits, 0x0000, {}));
    ASSERT_TRUE(rig.wait_received(1));

    rig.hold();
    for (size_t i = 0; i < c.queue.size(); ++i) rig.send(queue_event(c.queue[i]), queue_packet(c.queue[i], i));
    rig.log.clear();
    rig.release();

    std::vector<Bytes> expected;
    for (size_t i : c.first_pass) expected.push_back(h4(queue_type(c.queue[i]), queue_packet(c.queue[i], i)));
    ASSERT_TRUE(rig.vendor.controller.wait_packets(expected.size()));
    rig.hold();  // every job posted so far has run
    EXPECT_EQ(rig.vendor.controller.packets(), expected);
    EXPECT_EQ(rig.log.contains("Used up Tx Cmd credits"), c.used_up) << rig.log.dump();
    rig.release();

    rig.feed(hcitest::command_complete(1, 0x0000, {}));
    for (size_t i : c.after_grant) expected.push_back(h4(queue_type(c.queue[i]), queue_packet(c.queue[i], i)));
    ASSERT_TRUE(rig.wait_received(2));
    ASSERT_TRUE(rig.vendor.controller.wait_packets(expected.size()));
    rig.hold();
    EXPECT_EQ(rig.vendor.controller.packets(), expected);
    rig.release();

    // Every packet went back to the stack once it was written.
    EXPECT_TRUE(rig.upcalls.wait([&](hcitest::Upcalls &u) { return u.tx().size() == expected.size(); }));
  }
}

TEST(HciLibCredits, HundredDataPacketsLeaveInPassesOfSixtyFour) {
  TransportRig rig;
  rig.start();
  rig.hold();
  for (size_t i = 0; i < 100; ++i) rig.send(BT_EVT_TO_LM_HCI_ACL, queue_packet('A', i));
  rig.queue_hold();  // behind the one transmit pass the 100 packets posted
  rig.release();
  rig.wait_held();
  ASSERT_TRUE(rig.vendor.controller.wait_packets(64));
  // The pass took 64; the rest waits for the pass it posted behind the hold.
  EXPECT_EQ(rig.vendor.controller.packets().size(), 64u);
  rig.release();
  ASSERT_TRUE(rig.vendor.controller.wait_packets(100));
  std::vector<Bytes> packets = rig.vendor.controller.packets();
  ASSERT_EQ(packets.size(), 100u);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(packets[i], h4(2, queue_packet('A', i))) << i;
}

TEST(HciLib, EachPacketGoesOutInOneWrite) {
  TransportRig rig(Link::kSeqPacket);
  rig.start();
  rig.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03));
  rig.send(BT_EVT_TO_LM_HCI_ACL, hcitest::acl(0x2002, hcitest::counting(300)));
  ASSERT_TRUE(rig.vendor.controller.wait_packets(2));
  std::vector<Bytes> chunks = rig.vendor.controller.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (Bytes{1, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(chunks[1].size(), 1u + 4 + 300);
}

TEST(HciLib, InternalCommandsOfTheStackBecomeVendorOperations) {
  TransportRig rig;
  rig.start();
  // audio state: handle(2) reserved(2) codec(2) state(2) reserved(2)
  const Bytes audio = {0x80, 0x00, 0, 0, 0x02, 0x00, 0x03, 0x00, 0, 0};
  BT_HDR *p = hcitest::make_packet(BT_HC_INT_CMD_AUDIO_STATE, audio);
  EXPECT_EQ(rig.hc->tx_hc_cmd(p, reinterpret_cast<char *>(p->data), p->len), 0);
  BT_HDR *media = hcitest::make_packet(BT_HC_INT_CMD_MEDIA_STATE, Bytes(10, 0x11));
  EXPECT_EQ(rig.hc->tx_hc_cmd(media, reinterpret_cast<char *>(media->data), media->len), 0);
  BT_HDR *odd = hcitest::make_packet(0x0105, {1, 2, 3});
  EXPECT_EQ(rig.hc->tx_hc_cmd(odd, reinterpret_cast<char *>(odd->data), odd->len), 0);
  EXPECT_EQ(rig.hc->tx_hc_cmd(nullptr, nullptr, 0), 1);

  ASSERT_TRUE(rig.upcalls.wait([&](hcitest::Upcalls &u) {
    int freed = 0;
    for (void *d : u.dealloc_log()) freed += d == p || d == media || d == odd;
    return freed == 3;
  }));
  std::vector<hcitest::VendorOp> ops = rig.vendor.ops();
  std::vector<Bytes> audio_records, media_records;
  for (const auto &op : ops) {
    if (op.code == BT_VND_OP_SET_AUDIO_STATE) audio_records.push_back(op.record);
    if (op.code == BT_VND_OP_SET_MEDIA_STATE) media_records.push_back(op.record);
  }
  EXPECT_EQ(audio_records, std::vector<Bytes>{audio});
  EXPECT_EQ(media_records, std::vector<Bytes>{Bytes(10, 0x11)});
  EXPECT_TRUE(rig.log.contains("(event: 0x105, sub_event: 0x5) not supported"));
  EXPECT_TRUE(rig.vendor.controller.packets().empty());
}

TEST(HciLib, OperationsWithoutSideEffects) {
  TransportRig rig;
  rig.start();
  EXPECT_EQ(rig.hc->lpm(7), 0);
  EXPECT_EQ(rig.hc->logging(1, nullptr, 0), 0);
  EXPECT_TRUE(rig.log.contains("logging 1"));
  EXPECT_FALSE(rig.log.contains("btsnoop"));
  rig.hold();
  rig.release();
  EXPECT_EQ(rig.vendor.count(BT_VND_OP_LPM_SET_MODE), 0u);
  rig.cleanup();
  rig.log.clear();
  rig.hc->cleanup();
  EXPECT_TRUE(rig.log.contains("cleanup Already cleaned up for this session")) << rig.log.dump();
  EXPECT_FALSE(rig.log.contains("Finalizing cleanup"));
}

TEST(HciLib, InitWithoutCallbacksFails) {
  TransportRig rig;
  EXPECT_EQ(rig.hc->init(nullptr, nullptr), 1);
  EXPECT_TRUE(rig.log.contains("init failed with no user callbacks!"));
  rig.cleanup();
}

TEST(HciLib, WithoutAWorkerNothingIsPostedAndNothingLeaks) {
  TransportRig rig;
  static const uint8_t addr[6] = {};
  qx_pthread_fail_next(1, EAGAIN);
  EXPECT_EQ(rig.hc->init(rig.upcalls.table(), addr), 1);
  EXPECT_TRUE(rig.log.contains("init unable to create worker thread."));

  BT_HDR *p = hcitest::make_packet(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03), BT_HDR_TX_HEADROOM);
  EXPECT_EQ(rig.hc->transmit_buf(p, reinterpret_cast<char *>(p->data), p->len), 0);
  // Handed back instead of lost.
  ASSERT_EQ(rig.upcalls.tx_results().size(), 1u);
  EXPECT_EQ(rig.upcalls.tx_results()[0].result, BT_HC_TX_SUCCESS);

  EXPECT_EQ(rig.hc->lpm(BT_HC_LPM_ENABLE), 1);
  BT_HDR *cmd = hcitest::make_packet(BT_HC_INT_CMD_AUDIO_STATE, Bytes(10, 0));
  EXPECT_EQ(rig.hc->tx_hc_cmd(cmd, reinterpret_cast<char *>(cmd->data), cmd->len), 1);
  std::vector<void *> freed = rig.upcalls.deallocs();
  EXPECT_EQ(std::count(freed.begin(), freed.end(), cmd), 1);
  rig.hc->preload(nullptr);
  rig.hc->postload(nullptr);
  EXPECT_EQ(rig.log.count("unable to create worker thread."), 5u) << rig.log.dump();
  rig.cleanup();
  // Shutdown still powers the controller off and unbinds the vendor library.
  EXPECT_EQ(rig.vendor.values(BT_VND_OP_POWER_CTRL), std::vector<int>{0});
  EXPECT_EQ(rig.vendor.count(-1), 1u);
}

TEST(HciLib, APostFromAnotherThreadNeverBlocksOnABusyWorker) {
  TransportRig rig;
  rig.start();
  rig.hold();
  // More jobs than the worker's queue holds, posted from outside the worker
  // (as the stack task does) while the worker is held.
  constexpr int kPosts = 300;
  auto posting = std::async(std::launch::async, [&rig] {
    int refused = 0;
    for (int i = 0; i < kPosts; ++i) refused += rig.hc->lpm(BT_HC_LPM_WAKE_DEASSERT) != BT_HC_STATUS_SUCCESS;
    return refused;
  });
  const bool returned = posting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  rig.release_all();
  ASSERT_TRUE(returned) << "a post blocked on the held worker";
  EXPECT_GT(posting.get(), 0);
  EXPECT_TRUE(rig.log.contains("worker queue full, job dropped")) << rig.log.dump();
}

TEST(HciLib, PowerFollowsSetPower) {
  TransportRig rig;
  rig.start();
  rig.hc->set_power(1);
  rig.hc->set_power(0);
  rig.hc->set_power(5);
  EXPECT_EQ(rig.vendor.values(BT_VND_OP_POWER_CTRL), (std::vector<int>{1, 0, 0}));
  EXPECT_TRUE(rig.log.contains("set_power 5"));
}

TEST(HciLib, PreloadReportsTheFirmwareConfiguration) {
  for (int result : {0, 1}) {
    SCOPED_TRACE(result);
    TransportRig rig;
    rig.vendor.fw_cfg_result.store(result);
    rig.start();
    EXPECT_EQ(rig.upcalls.preload_results(), std::vector<int>{result});
    EXPECT_EQ(rig.vendor.count(BT_VND_OP_USERIAL_OPEN), 1u);
  }
}

TEST(HciLib, FailedUartOpenReportsNothing) {
  TransportRig rig;
  rig.vendor.open_fails.store(true);
  static const uint8_t addr[6] = {};
  ASSERT_EQ(rig.hc->init(rig.upcalls.table(), addr), 0);
  rig.hc->preload(nullptr);
  rig.hold();
  rig.release();
  EXPECT_TRUE(rig.upcalls.preload_results().empty());
  EXPECT_EQ(rig.vendor.count(BT_VND_OP_FW_CFG), 0u);
  EXPECT_TRUE(rig.log.contains("opened wrong number of ports: got 0, expected 1."));
}

void slow_completion(void *event) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  hcitest::VendorDouble::current->callbacks->buffer_free(event);
}

TEST(HciLib, PassOfASecondOrMoreRaisesItsDiagnosticCode) {
  qxtest::DiagRecorder diag;
  TransportRig rig;
  rig.start();
  // A receive pass held up by a slow internal-command callback.
  rig.on_worker([&] { rig.vendor.send_internal(0xFC33, {}, slow_completion); });
  ASSERT_TRUE(rig.vendor.controller.wait_packets(1));
  rig.feed(hcitest::command_complete(1, 0xFC33));
  ASSERT_TRUE(hcitest::eventually([&] { return diag.count(270) == 1; }));
  EXPECT_EQ(diag.count(271), 0u);

  // A transmit pass held up by a controller that stops reading.
  rig.vendor.controller.pause_reading();
  int small = 4096;
  setsockopt(rig.vendor.lib_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  for (int i = 0; i < 20; ++i) rig.send(BT_EVT_TO_LM_HCI_ACL, hcitest::acl(0x2001, hcitest::counting(1000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  rig.vendor.controller.resume_reading();
  ASSERT_TRUE(hcitest::eventually([&] { return diag.count(271) >= 1; }));
  EXPECT_EQ(diag.count(270), 1u);
}

// Answers the controller's HCI Reset with its Command Complete.
void answer_reset(TransportRig &rig) {
  const Bytes reset = {1, 0x03, 0x0C, 0x00};
  auto until = std::chrono::steady_clock::now() + hcitest::kWait;
  while (std::chrono::steady_clock::now() < until) {
    for (const Bytes &p : rig.vendor.controller.packets()) {
      if (p == reset) {
        rig.feed(hcitest::command_complete(1, 0x0C03));
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(HciLibCleanup, EpilogCompletesBeforeCleanupReturns) {
  TransportRig rig;
  rig.vendor.epilog = hcitest::VendorDouble::Epilog::kReset;
  rig.start();
  std::thread controller([&] { answer_reset(rig); });
  rig.cleanup();
  controller.join();
  EXPECT_TRUE(rig.vendor.epilog_completed());
  EXPECT_FALSE(rig.log.contains("epilog_wait_timeout"));
  // The Reset's Command Complete was the vendor library's, not the stack's.
  EXPECT_TRUE(rig.upcalls.received().empty());
  // Then the rest of the shutdown: UART closed, power off, vendor unbound.
  std::vector<hcitest::VendorOp> ops = rig.vendor.ops();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[ops.size() - 3].code, BT_VND_OP_USERIAL_CLOSE);
  EXPECT_EQ(ops[ops.size() - 2].code, BT_VND_OP_POWER_CTRL);
  EXPECT_EQ(ops[ops.size() - 2].value, 0);
  EXPECT_EQ(ops.back().code, -1);
}

TEST(HciLibCleanup, NoEpilogBeforeTheFirmwareIsConfigured) {
  TransportRig rig;
  rig.vendor.fw_cfg_result.store(-1);
  rig.vendor.epilog = hcitest::VendorDouble::Epilog::kReset;
  static const uint8_t addr[6] = {};
  ASSERT_EQ(rig.hc->init(rig.upcalls.table(), addr), 0);
  rig.hc->preload(nullptr);
  ASSERT_TRUE(hcitest::eventually([&] { return rig.vendor.count(BT_VND_OP_FW_CFG) == 1; }));
  rig.cleanup();
  EXPECT_EQ(rig.vendor.count(BT_VND_OP_EPILOG), 0u);
  EXPECT_TRUE(rig.vendor.controller.packets().empty());
}

TEST(HciLibCleanup, UnansweredEpilogEndsAfterItsWatchdogAndCleanupFinishes) {
  TransportRig rig;
  rig.vendor.epilog = hcitest::VendorDouble::Epilog::kReset;
  rig.start();
  auto start = std::chrono::steady_clock::now();
  rig.cleanup();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(rig.log.contains("...epilog_wait_timeout..."));
  EXPECT_TRUE(rig.log.contains("Finalizing cleanup"));
  EXPECT_EQ(rig.vendor.values(BT_VND_OP_POWER_CTRL), std::vector<int>{0});
  EXPECT_EQ(rig.vendor.count(-1), 1u);
}

TEST(HciLibCleanup, WriteHeldBackByTheControllerDoesNotHangShutdown) {
  TransportRig rig(Link::kStream);
  rig.vendor.epilog = hcitest::VendorDouble::Epilog::kReset;
  rig.start();
  // The controller stops reading; the library's writes back up.
  rig.vendor.controller.pause_reading();
  int small = 4096;
  setsockopt(rig.vendor.lib_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  for (int i = 0; i < 50; ++i) rig.send(BT_EVT_TO_LM_HCI_ACL, hcitest::acl(0x2001, hcitest::counting(1000)));
  rig.cleanup();
  EXPECT_TRUE(rig.log.contains("...epilog_wait_timeout..."));
  EXPECT_TRUE(rig.log.contains("Finalizing cleanup"));
  EXPECT_EQ(rig.vendor.values(BT_VND_OP_POWER_CTRL), std::vector<int>{0});
  // A write cut short by the shutdown is no controller failure.
  EXPECT_EQ(rig.upcalls.rx_invalid_count(), 0);
}

// The cleanup stops the controller wherever its start had got to: a preload
// still queued behind the worker's work opens no UART and starts no
// bring-up, and a bring-up the cleanup cuts short is no failed start.
TEST(HciLibCleanup, APreloadStillQueuedAtTheCleanupOpensNothing) {
  TransportRig rig;
  static const uint8_t addr[6] = {};
  ASSERT_EQ(rig.hc->init(rig.upcalls.table(), addr), 0);
  rig.hold();
  rig.hc->preload(nullptr);
  std::thread cleaning([&rig] { rig.cleanup(); });
  // The worker is taken away and being ended when it gets to the preload.
  ASSERT_TRUE(rig.log.wait_for("thread_free"));
  rig.release_all();
  cleaning.join();
  EXPECT_EQ(rig.vendor.count(BT_VND_OP_USERIAL_OPEN), 0u);
  EXPECT_EQ(rig.vendor.count(BT_VND_OP_FW_CFG), 0u);
  EXPECT_TRUE(rig.upcalls.preload_results().empty());
}

TEST(HciLibCleanup, ABringUpTheCleanupCutsShortReportsNoFailedStart) {
  TransportRig rig;
  rig.vendor.fw_cfg_result.store(-1);  // the bring-up is under way
  static const uint8_t addr[6] = {};
  ASSERT_EQ(rig.hc->init(rig.upcalls.table(), addr), 0);
  rig.hc->preload(nullptr);
  ASSERT_TRUE(hcitest::eventually([&] { return rig.vendor.count(BT_VND_OP_FW_CFG) == 1; }));
  // Its next step runs on the worker once the cleanup is ending it, and
  // fails there: the vendor library reports the bring-up aborted.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  rig.vendor.set_worker_hook([gate] {
    gate.wait();
    hcitest::VendorDouble::current->callbacks->firmware_config_cb(1);
  });
  // RF test mode record: frequency(2) mode(1) power(1) data_type(1) modulation(1)
  BT_HDR *p = hcitest::make_packet(BT_HC_INT_CMD_RF_TEST_MODE, {0x89, 0x09, 0, 0, 0, 0});
  ASSERT_EQ(rig.hc->tx_hc_cmd(p, reinterpret_cast<char *>(p->data), p->len), 0);
  std::thread cleaning([&rig] { rig.cleanup(); });
  ASSERT_TRUE(rig.log.wait_for("thread_free"));
  go.set_value();
  cleaning.join();
  EXPECT_TRUE(rig.upcalls.preload_results().empty());
}

}  // namespace
