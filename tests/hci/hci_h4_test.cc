// ctest: LABELS=tsan TIMEOUT=180
// H4 framing through the library's worker and UART reader: internal
// commands and their interception, ACL fragmentation to the controller's
// buffer size, reassembly across fragments and reads, and bytes no
// controller should send.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "transport_rig.h"

namespace {

using hcitest::acl;
using hcitest::Bytes;
using hcitest::command_complete;
using hcitest::command_status;
using hcitest::concat;
using hcitest::counting;
using hcitest::TransportRig;

// An L2CAP frame header: length(2) cid(2), then `payload`.
Bytes l2cap(uint16_t length, const Bytes &payload, uint16_t cid = 0x0040) {
  // Both fields are little-endian, and the length is written as given, not taken from the payload.
  // A test can therefore announce more than it sends: l2cap(10, six bytes) yields 10 bytes of a
  // frame that claims 14.
  Bytes b = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(cid),
             static_cast<uint8_t>(cid >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The leading 2 is the H4 packet type for ACL data. In the handle word, 0x2001 marks a start on
// handle 1 and 0x1001 a continuation on it.
Bytes h4_acl(uint16_t handle_and_flags, const Bytes &payload) { return concat({{2}, acl(handle_and_flags, payload)}); }

// A harmless event that proves the stream is in step again afterwards.
const Bytes kSentinel = {4, 0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00};
// The same event without its H4 type byte, since packets reach the stack with that byte removed.
const Bytes kSentinelPacket = {0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00};

// Keeps arrival order and drops the event codes, so one comparison checks content, count and order
// together.
std::vector<Bytes> received_bytes(TransportRig &rig) {
  std::vector<Bytes> out;
  for (const hcitest::Received &r : rig.upcalls.received()) out.push_back(r.bytes);
  return out;
}

// Runs the postload: answers Read Buffer Size and LE Read Buffer Size with
// the given return parameters.
void run_postload(TransportRig &rig, const Bytes &rbs_return, const Bytes &le_return) {
  // The queries go out one at a time: the LE query is written only after the first answer, so each
  // feed has to follow its wait. A failed ASSERT leaves this helper only, not the calling test.
  rig.hc->postload(nullptr);
  ASSERT_TRUE(rig.vendor.controller.wait_packets(1));
  EXPECT_EQ(rig.vendor.controller.packets().back(), (Bytes{1, 0x05, 0x10, 0x00}));
  rig.feed(command_complete(1, 0x1005, rbs_return));
  ASSERT_TRUE(rig.vendor.controller.wait_packets(2));
  EXPECT_EQ(rig.vendor.controller.packets().back(), (Bytes{1, 0x02, 0x20, 0x00}));
  rig.feed(command_complete(1, 0x2002, le_return));
  ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return !u.postload().empty(); }));
  // The two queries are forgotten here, so the byte counts and chunks the caller looks at belong
  // to its own packets alone.
  rig.vendor.controller.clear();
}

// status(1) acl_len(2) sco_len(1) acl_num(2) sco_num(2)
Bytes rbs(uint16_t acl_size) {
  // The size is little-endian: 1021 is 0x03FD and becomes FD 03. The rest is fixed at SCO length
  // 64, 8 ACL buffers and 10 SCO buffers.
  return {0x00, static_cast<uint8_t>(acl_size), static_cast<uint8_t>(acl_size >> 8), 0x40, 0x08, 0x00, 0x0A, 0x00};
}
// status(1) le_acl_len(2) le_acl_num(1)
Bytes le_rbs(uint16_t size) { return {0x00, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0x10}; }

// Plays the postload by hand with literal bytes instead of run_postload, to show that both answers
// are consumed inside the library.
TEST(H4InternalCommands, BufferSizeQueriesAreWithheldFromTheStack) {
  TransportRig rig;
  rig.start();
  rig.hc->postload(nullptr);
  ASSERT_TRUE(rig.vendor.controller.wait_packets(1));
  // Command Complete of Read Buffer Size, ACL size 1021.
  rig.feed({0x04, 0x0E, 0x0B, 0x01, 0x05, 0x10, 0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x0A, 0x00});
  // The second packet proves that the first answer was parsed, because it is what triggers the LE
  // query.
  ASSERT_TRUE(rig.vendor.controller.wait_packets(2));
  EXPECT_EQ(rig.vendor.controller.packets()[1], (Bytes{1, 0x02, 0x20, 0x00}));
  rig.feed(command_complete(1, 0x2002, le_rbs(0)));
  ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return !u.postload().empty(); }));
  // The LE answer carried size 0, so the LE size falls back to the ACL size; that is why both log
  // lines below say 1021.
  EXPECT_EQ(rig.upcalls.postload_results(), std::vector<int>{0});
  EXPECT_TRUE(rig.log.contains("HC ACL write mix data size 1021"));
  EXPECT_TRUE(rig.log.contains("BLE ACL write mix data size 1021"));
  EXPECT_TRUE(rig.log.contains("vendor lib postload completed"));
  // This is checked once the postload has ended, when both answers have been processed, so an
  // empty list means that neither was passed up.
  EXPECT_TRUE(rig.upcalls.received().empty());

  // With no internal command pending the same event is the stack's.
  rig.feed({0x04, 0x0E, 0x0B, 0x01, 0x05, 0x10, 0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x0A, 0x00});
  ASSERT_TRUE(rig.wait_received(1));
  EXPECT_EQ(rig.upcalls.received()[0].event, BT_EVT_TO_BTU_HCI_EVT);
}

// A command that fails at once gets a Command Status and no Command Complete. If the status did
// not finish the internal command, the postload would wait for an answer that never comes.
TEST(H4InternalCommands, FailingCommandStatusCompletesTheInternalCommand) {
  TransportRig rig;
  rig.start();
  rig.hc->postload(nullptr);
  ASSERT_TRUE(rig.vendor.controller.wait_packets(1));
  rig.feed(command_complete(1, 0x1005, rbs(192)));
  ASSERT_TRUE(rig.vendor.controller.wait_packets(2));
  // Unknown HCI Command, as a controller without LE answers.
  rig.feed(command_status(0x01, 1, 0x2002));
  ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return !u.postload().empty(); }));
  // The postload still reports 0: a refused LE query does not count as a failed postload.
  EXPECT_EQ(rig.upcalls.postload_results(), std::vector<int>{0});
  EXPECT_TRUE(rig.upcalls.received().empty());

  // A failing status of a command that is not internal is the stack's.
  rig.feed(command_status(0x0C, 1, 0x0405));
  ASSERT_TRUE(rig.wait_received(1));
  // The event arrives whole: code, length 4, status 0x0C, one credit, then opcode 0x0405 with its
  // low byte first.
  EXPECT_EQ(rig.upcalls.received()[0].bytes, (Bytes{0x0F, 4, 0x0C, 1, 0x05, 0x04}));
}

TEST(H4InternalCommands, CommandStatusSetsTheCreditsAndReachesTheStack) {
  TransportRig rig;
  rig.start();
  // The second argument is the number of commands the controller will accept. Zero takes the
  // credit away, and the wait below makes sure this has been processed before the command is sent.
  rig.feed(command_status(0x00, 0, 0x0401));
  ASSERT_TRUE(rig.wait_received(1));
  rig.send(BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03));
  rig.hold();
  rig.release();
  // A missing packet cannot be waited for, so the check comes after the hold and release. With no
  // credit the command must still be queued.
  EXPECT_TRUE(rig.vendor.controller.packets().empty());
  // One credit lets the queued command go without another send from the stack.
  rig.feed(command_status(0x00, 1, 0x0401));
  ASSERT_TRUE(rig.vendor.controller.wait_packets(1));
  EXPECT_EQ(rig.vendor.controller.packets()[0], (Bytes{1, 0x03, 0x0C, 0x00}));
  // Both status events reached the stack, so reading the credits out of an event does not consume
  // it.
  ASSERT_TRUE(rig.wait_received(2));
}

// Completions seen by the internal commands' callback.
std::mutex g_completions_mutex;
// Filled by the callback and read by the test, so access goes through the mutex. It outlives the
// rig, hence the clear at the start of the test that uses it.
std::vector<Bytes> g_completions;

// The callback receives only the event, so the bytes go into a global. It owns the buffer: it
// copies the bytes first, then hands the buffer back through the library's own buffer_free,
// outside the lock.
void record_completion(void *event) {
  auto *p = static_cast<BT_HDR *>(event);
  {
    std::lock_guard<std::mutex> lock(g_completions_mutex);
    g_completions.push_back(hcitest::packet_bytes(p));
  }
  hcitest::VendorDouble::current->callbacks->buffer_free(p);
}

// Returns a copy, so the caller can compare it without holding the lock.
std::vector<Bytes> completions() {
  std::lock_guard<std::mutex> lock(g_completions_mutex);
  return g_completions;
}

// Internal commands are answered strictly oldest first. The test fills the ring, offers an answer
// out of turn, completes three entries in order and then queues one more.
TEST(H4InternalCommands, RingOfEightCompletesInOrder) {
  {
    std::lock_guard<std::mutex> lock(g_completions_mutex);
    g_completions.clear();
  }
  TransportRig rig;
  rig.start();
  rig.feed(command_complete(9, 0x0000, {}));  // credits for all of them
  // The credits must be in before the commands are queued, otherwise the wait for eight written
  // packets below could not succeed. This event also accounts for the first of the two received
  // packets.
  ASSERT_TRUE(rig.wait_received(1));

  std::vector<uint8_t> queued;
  // The commands are issued on the worker. The vector is filled by reference and read without a
  // lock, which relies on on_worker returning only after the job has run.
  rig.on_worker([&] {
    for (uint16_t i = 0; i < 9; ++i)
      queued.push_back(rig.vendor.send_internal(static_cast<uint16_t>(0xFC00 + i), {}, record_completion));
  });
  // Opcodes 0xFC00 to 0xFC07 take the eight places; the ninth, 0xFC08, gets 0 and is named in the
  // log.
  EXPECT_EQ(queued, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_TRUE(rig.log.contains("Allow only 8 outstanding internal commands at a time [Reject 0xFC08]"));
  ASSERT_TRUE(rig.vendor.controller.wait_packets(8));

  // Out of order: not the oldest, so the stack's, and the ring stays.
  rig.feed(command_complete(1, 0xFC01));
  ASSERT_TRUE(rig.wait_received(2));
  EXPECT_TRUE(completions().empty());

  // With 0xFC00 completed, 0xFC01 becomes the oldest, so an answer that went to the stack a moment
  // ago is now taken by the callback.
  rig.feed(command_complete(1, 0xFC00));
  rig.feed(command_complete(1, 0xFC01, {0x00, 0xAB}));
  // The failing status of the oldest one completes it, shaped as a Command
  // Complete: event(1) len(1) num_cmd(1) opcode(2) status(1)
  rig.feed(command_status(0x12, 1, 0xFC02));
  ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &) { return completions().size() == 3; }));
  std::vector<Bytes> done = completions();
  // Length 4 covers the credit count, the two opcode bytes and the status. The next entry has one
  // more return byte and so length 5.
  EXPECT_EQ(done[0], (Bytes{0x0E, 4, 1, 0x00, 0xFC, 0x00}));
  EXPECT_EQ(done[1], (Bytes{0x0E, 5, 1, 0x01, 0xFC, 0x00, 0xAB}));
  EXPECT_EQ(done[2], (Bytes{0x0E, 4, 1, 0x02, 0xFC, 0x12}));
  // Still the credit event and the answer out of turn: the three completions were kept from the
  // stack.
  EXPECT_EQ(rig.upcalls.received().size(), 2u);

  // The ring has room again.
  uint8_t again = 0;
  rig.on_worker([&] { again = rig.vendor.send_internal(0xFC20, {}, record_completion); });
  EXPECT_EQ(again, 1);
}

// The writes an ACL packet of `payload` on `handle` becomes with a
// controller buffer of `size` bytes.
std::vector<Bytes> expected_fragments(uint16_t handle, const Bytes &payload, size_t size) {
  std::vector<Bytes> out;
  size_t done = 0;
  bool first = true;
  // The test on first gives an empty payload one write holding only the header; without it there
  // would be none.
  while (done < payload.size() || first) {
    size_t n = std::min(size, payload.size() - done);
    // Clears the two packet boundary bits and sets them to continuation: 0x2001 becomes 0x1001.
    // The first fragment's length field stays that of the whole payload, so 1500 bytes cut at 1021
    // go out announcing 1500, then 479.
    uint16_t h = first ? handle : static_cast<uint16_t>((handle & 0xCFFF) | 0x1000);
    // the first fragment keeps the stack's own header
    Bytes header = first ? Bytes{static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                                 static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)}
                         : Bytes{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(n),
                                 static_cast<uint8_t>(n >> 8)};
    Bytes chunk = concat({{2}, header});
    chunk.insert(chunk.end(), payload.begin() + static_cast<long>(done), payload.begin() + static_cast<long>(done + n));
    out.push_back(chunk);
    done += n;
    first = false;
  }
  return out;
}

struct FragmentCase {
  const char *name;
  uint16_t learned_size;  // ACL size from Read Buffer Size (0: the controller says 0)
  uint16_t le_size;
  // ORing 1 into the ACL event selects the LE link, and with it the LE buffer size.
  uint16_t event;
  size_t payload;
  size_t fragment_size;  // expected data bytes per fragment
  // Sizes as written to the UART: the data plus 5 bytes, one for the H4 type and four for the ACL
  // header.
  std::vector<size_t> writes;
};

TEST(H4Fragmentation, LongAclPacketsAreCutToTheControllerBufferSize) {
  // For example, 500 bytes at size 192 are cut into 192, 192 and 116, giving writes of 197, 197
  // and 121. For LE, 60 bytes at 27 are cut into 27, 27 and 6, giving 32, 32 and 11.
  const FragmentCase cases[] = {
      {"exactly one buffer goes in one write", 1021, 27, BT_EVT_TO_LM_HCI_ACL, 1021, 1021, {1026}},
      {"1500 bytes go as 1021 and 479", 1021, 27, BT_EVT_TO_LM_HCI_ACL, 1500, 1021, {1026, 484}},
      {"the learned size 192 cuts 500 bytes in three", 192, 27, BT_EVT_TO_LM_HCI_ACL, 500, 192, {197, 197, 121}},
      {"LE data uses the LE size", 1021, 27, BT_EVT_TO_LM_HCI_ACL | 1, 60, 27, {32, 32, 11}},
      {"an ACL size of 0 keeps the default", 0, 0, BT_EVT_TO_LM_HCI_ACL, 1500, 1021, {1026, 484}},
      {"an LE size of 0 falls back to the BR/EDR size", 300, 0, BT_EVT_TO_LM_HCI_ACL | 1, 400, 300, {305, 105}},
  };
  for (const FragmentCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Chunks are compared write by write, so the link has to preserve write boundaries. A new rig
    // per case keeps a learned size from carrying over.
    TransportRig rig(hcitest::Link::kSeqPacket);
    rig.start();
    run_postload(rig, rbs(c.learned_size), le_rbs(c.le_size));
    Bytes payload = counting(c.payload);
    rig.send(c.event, acl(0x2001, payload));
    size_t total = 0;
    for (size_t w : c.writes) total += w;
    // Written bytes and the transmit result are seen separately, so both are awaited before
    // anything is compared.
    ASSERT_TRUE(rig.vendor.controller.wait_bytes(total));
    ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return !u.tx().empty(); }));
    std::vector<Bytes> chunks = rig.vendor.controller.chunks();
    std::vector<size_t> sizes;
    for (const Bytes &ch : chunks) sizes.push_back(ch.size());
    // The literal sizes are checked apart from the contents, so a mistake in expected_fragments
    // cannot hide a wrong cut.
    EXPECT_EQ(sizes, c.writes);
    EXPECT_EQ(chunks, expected_fragments(0x2001, payload, c.fragment_size));
    // The stack gets one result for the packet, however many fragments it became.
    ASSERT_EQ(rig.upcalls.tx_results().size(), 1u);
    EXPECT_EQ(rig.upcalls.tx_results()[0].result, BT_HC_TX_SUCCESS);
  }
}

TEST(H4Fragmentation, FragmentLimitHandsTheRestBackToTheStack) {
  TransportRig rig(hcitest::Link::kSeqPacket);
  rig.start();
  Bytes payload = counting(2500);  // three fragments of 1021, 1021, 458
  // The last argument is layer_specific, here a limit of one fragment. No postload has run, so the
  // default size of 1021 applies.
  rig.send(BT_EVT_TO_LM_HCI_ACL, acl(0x2005, payload), 1);
  ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return !u.tx().empty(); }));
  std::vector<Bytes> want = expected_fragments(0x2005, payload, 1021);
  ASSERT_TRUE(rig.vendor.controller.wait_bytes(want[0].size()));
  EXPECT_EQ(rig.vendor.controller.chunks(), std::vector<Bytes>{want[0]});
  hcitest::TxResult t = rig.upcalls.tx_results()[0];
  EXPECT_EQ(t.result, BT_HC_TX_FRAGMENT);
  EXPECT_EQ(t.event, BT_EVT_TO_BTU_L2C_SEG_XMIT);
  // The offset moves on by the data already sent, and the length shrinks by the same amount: 1483
  // is a 4-byte header plus the 1479 bytes still to go. The buffer is thus a complete continuation
  // packet.
  EXPECT_EQ(t.offset, BT_HDR_TX_HEADROOM + 1021);
  EXPECT_EQ(t.len, 2504 - 1021);

  // The stack sends the rest later, with no limit.
  BT_HDR *rest = rig.upcalls.take_kept(0);
  // The buffer came back marked as a segment for L2CAP, so it needs the outgoing ACL event again
  // before it is resent.
  rest->event = BT_EVT_TO_LM_HCI_ACL;
  // Zero means no limit, so the remaining 1479 bytes go as 1021 and 458 in a single call.
  rest->layer_specific = 0;
  rig.hc->transmit_buf(rest, reinterpret_cast<char *>(rest->data), rest->len);
  ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return u.tx().size() == 2; }));
  ASSERT_TRUE(rig.vendor.controller.wait_bytes(2500 + 3 * 5));
  // The first write is still in the record, so all three are compared: stopping and resuming must
  // give the same bytes as cutting in one go.
  EXPECT_EQ(rig.vendor.controller.chunks(), want);
  EXPECT_EQ(rig.upcalls.tx_results()[1].result, BT_HC_TX_SUCCESS);
}

// A 108-byte frame on handle 1 in three fragments: a start of 24 bytes
// announcing L2CAP length 100, then continuations of 60 and 20.
const Bytes kFrame = l2cap(100, counting(100, 0x10));
// On the wire the fragments take 29, 65 and 25 bytes, 119 in all, as each adds a type byte and a
// 4-byte header to its data.
const Bytes kFragmented = concat({h4_acl(0x2001, Bytes(kFrame.begin(), kFrame.begin() + 24)),
                                  h4_acl(0x1001, Bytes(kFrame.begin() + 24, kFrame.begin() + 84)),
                                  h4_acl(0x1001, Bytes(kFrame.begin() + 84, kFrame.end()))});
// The reassembled packet keeps the handle word of the start, while its length field covers the
// whole frame: 100 bytes plus the 4-byte L2CAP header.
const Bytes kWhole = acl(0x2001, kFrame);

// The H4 type byte goes into the room every outgoing buffer keeps in front
// of its packet; a buffer built without it is refused, and nothing of it
// reaches the UART.
TEST(H4Headroom, BufferWithoutFrontRoomIsRefusedUnwritten) {
  struct RefusedCase {
    std::string name;
    uint16_t event;
    Bytes packet;
  };
  const RefusedCase cases[] = {
      {"a command", BT_EVT_TO_LM_HCI_CMD, hcitest::command(0x0C03)},
      {"an ACL packet", BT_EVT_TO_LM_HCI_ACL, acl(0x2001, counting(10))},
      {"an ACL packet that would be cut", BT_EVT_TO_LM_HCI_ACL, acl(0x2001, counting(1500))},
      {"a SCO packet", BT_EVT_TO_LM_HCI_SCO, {0x06, 0x00, 0x03, 1, 2, 3}},
  };
  for (const RefusedCase &c : cases) {
    SCOPED_TRACE(c.name);
    TransportRig rig(hcitest::Link::kSeqPacket);
    rig.start();
    // Offset 0 puts the packet at the very beginning of the data area, leaving no byte in front
    // for the type.
    rig.send(c.event, c.packet, 0x0700, 0);
    ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return !u.tx().empty(); }));
    hcitest::TxResult refused = rig.upcalls.tx_results()[0];
    EXPECT_EQ(refused.result, BT_HC_TX_FAIL);
    // A refused buffer returns with its packet and layer_specific untouched, so the stack gets
    // back what it handed over.
    EXPECT_EQ(refused.bytes, c.packet);
    EXPECT_EQ(refused.layer_specific, 0x0700);

    // The next packet, built with the room, is the first thing written.
    const Bytes next = hcitest::command(0x1001);
    rig.send(BT_EVT_TO_LM_HCI_CMD, next);
    ASSERT_TRUE(rig.vendor.controller.wait_packets(1));
    // The whole stream is compared, so even a single stray byte of the refused packet would show
    // up ahead of this command.
    EXPECT_EQ(rig.vendor.controller.stream(), concat({{1}, next}));
  }
}

// L2CAP keeps its segment count in layer_specific: the transport leaves the
// field as the stack set it, whatever its high byte holds.
TEST(H4Headroom, LayerSpecificComesBackUnchanged) {
  struct KeptCase {
    std::string name;
    uint16_t event;
    Bytes packet;
    uint16_t layer_specific;
    // Where the packet starts in the buffer's data area.
    uint16_t offset;
  };
  const KeptCase cases[] = {
      {"ACL with a high byte set", BT_EVT_TO_LM_HCI_ACL, acl(0x2001, counting(40)), 0xAB05, BT_HDR_TX_HEADROOM},
      {"ACL far behind its header room", BT_EVT_TO_LM_HCI_ACL, acl(0x2002, counting(8)), 0xFF01, 12},
      {"ACL of exactly one buffer", BT_EVT_TO_LM_HCI_ACL, acl(0x2003, counting(1021)), 0x0100, BT_HDR_TX_HEADROOM},
  };
  for (const KeptCase &c : cases) {
    SCOPED_TRACE(c.name);
    TransportRig rig(hcitest::Link::kSeqPacket);
    rig.start();
    rig.send(c.event, c.packet, c.layer_specific, c.offset);
    // The extra byte is the H4 type. Each packet here fits in one 1021-byte buffer, so there is a
    // single write.
    ASSERT_TRUE(rig.vendor.controller.wait_bytes(c.packet.size() + 1));
    ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return !u.tx().empty(); }));
    EXPECT_EQ(rig.vendor.controller.stream(), concat({{2}, c.packet}));
    hcitest::TxResult sent = rig.upcalls.tx_results()[0];
    EXPECT_EQ(sent.result, BT_HC_TX_SUCCESS);
    EXPECT_EQ(sent.layer_specific, c.layer_specific);
    // The type byte is put in front of the packet for the write, yet the offset must come back as
    // the stack set it, or the stack would find its packet in the wrong place.
    EXPECT_EQ(sent.offset, c.offset);
    EXPECT_EQ(sent.bytes, c.packet);
  }
}

TEST(H4Reassembly, FragmentsBecomeOneFrame) {
  TransportRig rig;
  rig.start();
  rig.feed(kFragmented);
  ASSERT_TRUE(rig.wait_received(1));
  hcitest::Received r = rig.upcalls.received()[0];
  EXPECT_EQ(r.event, BT_EVT_TO_BTU_HCI_ACL);
  // The length also counts the 8-byte BT_HDR in front of the 108 packet bytes.
  EXPECT_EQ(r.length, 108 + 8);
  EXPECT_EQ(r.bytes, kWhole);  // ACL length field 104
}

TEST(H4Reassembly, PacketsSplitAcrossReadsAreReassembled) {
  const Bytes two = concat({kFragmented, kSentinel});
  // The stream is 127 bytes, with packets starting at 0, 29, 94 and 119. The splits fall after a
  // type byte (1, 30, 120), inside a header (2, 3, 33), right after one (5, 34), within the L2CAP
  // header (6, 7, 8), in the data, and one byte before the end (126).
  for (size_t split : {1, 2, 3, 5, 6, 7, 8, 20, 30, 33, 34, 35, 36, 100, 101, 120, 124, 126}) {
    SCOPED_TRACE(split);
    TransportRig rig;
    rig.start();
    // The first part has to be consumed before the rest is fed, otherwise both could arrive in one
    // read and the split would test nothing.
    rig.feed_consumed(Bytes(two.begin(), two.begin() + static_cast<long>(split)));
    rig.feed(Bytes(two.begin() + static_cast<long>(split), two.end()));
    ASSERT_TRUE(rig.wait_received(2));
    EXPECT_EQ(received_bytes(rig), (std::vector<Bytes>{kWhole, kSentinelPacket}));
  }
}

TEST(H4Reassembly, EventFedOneByteAtATime) {
  TransportRig rig;
  rig.start();
  // Each byte is consumed before the next is fed, so the parser must keep its state between the
  // type, both header bytes and every parameter.
  for (uint8_t b : kSentinel) rig.feed_consumed({b});
  ASSERT_TRUE(rig.wait_received(1));
  EXPECT_EQ(received_bytes(rig), std::vector<Bytes>{kSentinelPacket});
}

struct StreamCase {
  const char *name;
  Bytes input;
  std::vector<Bytes> delivered;  // before the sentinel
  const char *log;               // a line it logs, or none
};

// Feeds the case's bytes and then the sentinel into a fresh library: the
// packets delivered before the sentinel must be the case's, the sentinel
// must follow, and no buffer may have been written past its end (the pools
// check their guard words when the buffers come back).
void run_stream_case(const StreamCase &c) {
  SCOPED_TRACE(c.name);
  TransportRig rig;
  rig.start();
  // Input and sentinel go in one feed, so a parser that skips too much eats into the sentinel, and
  // one that skips too little reads leftovers as packet types.
  rig.feed(concat({c.input, kSentinel}));
  ASSERT_TRUE(rig.wait_received(c.delivered.size() + 1));
  std::vector<Bytes> want = c.delivered;
  want.push_back(kSentinelPacket);
  EXPECT_EQ(received_bytes(rig), want);
  if (c.log != nullptr) {
    EXPECT_TRUE(rig.log.contains(c.log)) << rig.log.dump();
  }
  // No case may reach the invalid data report; the longest junk run used, 2048 bytes, sits exactly
  // at the limit.
  EXPECT_EQ(rig.upcalls.rx_invalid_count(), 0);
  // Cleanup comes before the last check because buffers still held are returned by then, and a
  // damaged guard word is logged only on return.
  rig.cleanup();
  EXPECT_FALSE(rig.log.contains("GKI_exception")) << rig.log.dump();
}

TEST(H4Reassembly, FrameBoundaries) {
  const Bytes small = l2cap(4, {1, 2, 3, 4});
  // In the interleaved case handle 2 sends 5 of its 8 bytes, then the other 3 while handle 1 still
  // lacks its last 20. Its frame is therefore delivered first, which shows that each handle keeps
  // its own partial frame.
  const StreamCase cases[] = {
      {"an ACL start of length 0 is its header alone", h4_acl(0x2003, {}), {acl(0x2003, {})}, nullptr},
      {"an empty continuation adds nothing",
       concat({h4_acl(0x2001, Bytes(kFrame.begin(), kFrame.begin() + 24)), h4_acl(0x1001, {}),
               h4_acl(0x1001, Bytes(kFrame.begin() + 24, kFrame.begin() + 84)),
               h4_acl(0x1001, Bytes(kFrame.begin() + 84, kFrame.end()))}),
       {kWhole},
       nullptr},
      {"a continuation with no frame pending is skipped", h4_acl(0x1002, counting(30)), {}, nullptr},
      {"a second start on the handle drops the first frame",
       concat({h4_acl(0x2001, Bytes(kFrame.begin(), kFrame.begin() + 24)), h4_acl(0x2001, small)}),
       {acl(0x2001, small)},
       "H4 - dropping incomplete ACL frame"},
      {"frames on two handles interleave",
       concat({h4_acl(0x2001, Bytes(kFrame.begin(), kFrame.begin() + 24)), h4_acl(0x2002, Bytes(small.begin(), small.begin() + 5)),
               h4_acl(0x1001, Bytes(kFrame.begin() + 24, kFrame.begin() + 84)), h4_acl(0x1002, Bytes(small.begin() + 5, small.end())),
               h4_acl(0x1001, Bytes(kFrame.begin() + 84, kFrame.end()))}),
       {acl(0x2002, small), kWhole},
       nullptr},
      {"SCO data", {3, 0x06, 0x00, 0x03, 0xA1, 0xA2, 0xA3}, {{0x06, 0x00, 0x03, 0xA1, 0xA2, 0xA3}}, nullptr},
  };
  for (const StreamCase &c : cases) run_stream_case(c);
}

TEST(H4Malformed, ControllerBytesNeverOverrunAndTheStreamResynchronises) {
  const Bytes frame8 = l2cap(4, {1, 2, 3, 4});
  const Bytes start10 = l2cap(10, {1, 2, 3, 4, 5, 6});  // ACL 10 of an L2CAP frame of 14
  // Surplus data is cut and the ACL length rewritten: 30 bytes for an 8-byte frame deliver 8, and
  // a 30-byte continuation with 4 bytes missing adds just 4. 0xFFFC plus the 4-byte L2CAP header
  // is 65536, which is 0 in 16 bits, so a narrow sum would ask for a tiny buffer. The event
  // lengths in the log include the 2-byte event header: a Command Complete needs 5 for its credits
  // and opcode, a Command Status 6.
  const StreamCase cases[] = {
      {"a start longer than its L2CAP frame keeps the frame",
       h4_acl(0x2001, concat({frame8, counting(22)})),
       {acl(0x2001, frame8)},
       "ACL length 30 beyond L2CAP frame 4"},
      {"a continuation beyond the frame counts what fits",
       concat({h4_acl(0x2001, start10), h4_acl(0x1001, counting(30, 0x80))}),
       {acl(0x2001, concat({start10, counting(4, 0x80)}))},
       "ACL frag error total_len 10, hci_len 30, l2cap_len 10"},
      {"a start of ACL length 1 is dropped alone", {2, 0x01, 0x20, 0x01, 0x00, 0x55}, {}, "too short"},
      {"L2CAP length 0xFFFF gets no buffer", h4_acl(0x2001, l2cap(0xFFFF, counting(6))), {},
       "Unable to acquire buffer for incoming HCI message."},
      {"L2CAP length 0xFFFC does not wrap the buffer size", h4_acl(0x2001, l2cap(0xFFFC, counting(200))), {},
       "Unable to acquire buffer for incoming HCI message."},
      {"an L2CAP frame no buffer holds is skipped", h4_acl(0x2001, l2cap(5000, counting(200))), {},
       "Unable to acquire buffer for incoming HCI message."},
      {"a short Command Complete is dropped", {4, 0x0E, 0x02, 0x01, 0x05}, {}, "short Command Complete: 4 < 5"},
      {"an empty Command Complete is dropped", {4, 0x0E, 0x00}, {}, "short Command Complete: 2 < 5"},
      {"a short Command Status is dropped", {4, 0x0F, 0x03, 0x00, 0x01, 0x05}, {}, "short Command Status: 5 < 6"},
      {"2048 junk bytes are only dropped", Bytes(2048, 0x00), {}, "[h4] Unknown message drop 0x0"},
  };
  for (const StreamCase &c : cases) run_stream_case(c);
}

TEST(H4Malformed, NoBufferForAStartSkipsTheRestOfItsPacket) {
  TransportRig rig;
  rig.start();
  // A single failed allocation is enough: the start loses its buffer, but its 24 data bytes must
  // still be read off the stream, or they would be parsed as packet types.
  rig.upcalls.fail_allocs_on("bt_hc_worker", 1);
  rig.feed(concat({h4_acl(0x2001, l2cap(20, counting(20))), kSentinel}));
  ASSERT_TRUE(rig.wait_received(1));
  EXPECT_EQ(received_bytes(rig), std::vector<Bytes>{kSentinelPacket});
  EXPECT_TRUE(rig.log.contains("Unable to acquire buffer for incoming HCI message."));
}

TEST(H4Malformed, JunkBeyond2048BytesIsReportedOnceAsInvalidData) {
  TransportRig rig;
  rig.start();
  // One byte more than the 2048 that are dropped without a report.
  rig.feed(Bytes(2049, 0x00));
  ASSERT_TRUE(rig.upcalls.wait([](hcitest::Upcalls &u) { return u.rx_invalid() > 0; }));
  rig.feed(kSentinel);
  ASSERT_TRUE(rig.wait_received(1));
  EXPECT_EQ(received_bytes(rig), std::vector<Bytes>{kSentinelPacket});
  // Read after the sentinel has arrived, when the junk has been worked through, so a second report
  // would already be counted.
  EXPECT_EQ(rig.upcalls.rx_invalid_count(), 1);
  // Every dropped byte is logged, including those before the limit was passed.
  EXPECT_EQ(rig.log.count("[h4] Unknown message drop 0x0"), 2049u);
}

TEST(H4Malformed, RunsOfJunkReportOnceAndWhatFollowsIsDeliveredAtOnce) {
  TransportRig rig;
  rig.start();
  // One write: nothing more arrives after the last packet, which must still
  // be delivered.
  rig.feed(concat({Bytes(2049, 0x00), kSentinel, Bytes(2049, 0x00), kSentinel, Bytes(8196, 0x00), kSentinel}));
  ASSERT_TRUE(rig.wait_received(3));
  EXPECT_EQ(received_bytes(rig), (std::vector<Bytes>{kSentinelPacket, kSentinelPacket, kSentinelPacket}));
  // All three runs exceed 2048 bytes, and the last, 8196, would pass the limit four times over,
  // yet the report is made once for the whole session and the packets keep coming.
  EXPECT_EQ(rig.upcalls.rx_invalid_count(), 1);
  EXPECT_EQ(rig.log.count("transport to the controller failed"), 1u);
}

}  // namespace
