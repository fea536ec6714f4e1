/*
 * Runs the GKI buffer manager through its public calls and checks pool selection, fallback,
 * free-list order, guard bytes, queues, heap buffers and error reports. The fixture starts GKI
 * before a test and shuts it down after it, so counts begin at full pools. A test takes buffers,
 * provokes a state or an error, then compares three views of the result: the pools' free counts,
 * the captured log text and the recorded diagnostic events. Log and events pile up until cleared,
 * so a test clears them just before the step whose output it counts. Buffers are given back at the
 * end, except where damage keeps one out of its pool.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "gki.h"
#include "log_capture.h"
#include "qx_log.h"

namespace {

// The two diagnostics expected here go with one exception code each: 0x104 with 0xFFFF, 0x105 with
// 0xFFF4. The other codes tested write a report but raise no event.
constexpr uint32_t kDiagCorrupted = 0x104;
constexpr uint32_t kDiagOutOfBuffers = 0x105;

struct PoolSpec {
  uint8_t id;
  uint16_t size;
  uint16_t count;
};
// The sizes are all different, so GKI_get_buf_size() on a buffer tells which pool it came from;
// several tests rely on that. They also do not rise with the id: pool 5 is smaller than pool 2.
// Pools 4 to 8 are the restricted ones, reached only by id.
constexpr PoolSpec kPools[] = {{0, 64, 48},  {1, 288, 26},  {2, 2176, 1024}, {3, 4160, 512},  {4, 8108, 20},
                               {5, 748, 64}, {6, 268, 60},  {7, 10264, 8},   {8, 128, 30},    {9, 8192, 5}};

// The line GKI_exception writes for `code` and `text`.
std::string exception_line(uint16_t code, const std::string &text) {
  // Starts at the "): " that closes the caller's line number, so the match does not depend on
  // where GKI_exception logs from. The closing newline makes the text match to its end.
  return "): GKI_exception " + std::to_string(code) + " " + text + "\n";
}

class GkiBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GKI_init(), 0); }
  void TearDown() override {
    // Restores the default here rather than in the tests, as a failed ASSERT leaves a test before
    // its last lines.
    GKI_set_buffer_debug(false);
    GKI_shutdown();
  }

  // The space after the name matters: the report's task table title and its framed message have
  // "GKI_exception():" instead, so one exception counts once.
  size_t exceptions() const { return log_.count("): GKI_exception "); }
  // Takes as many buffers as the pool holds in total, so the pool must be full on entry; otherwise
  // the later takes fall back to other pools. The caller has to free what it gets.
  std::vector<void *> take_all(uint8_t pool_id) {
    std::vector<void *> out;
    while (out.size() < GKI_poolcount(pool_id)) out.push_back(GKI_getpoolbuf_debug(pool_id, "take_all", 1));
    return out;
  }

  // Both live in the fixture object, so they exist before SetUp and outlast the shutdown in
  // TearDown.
  qxtest::LogCapture log_;
  qxtest::DiagRecorder diag_;
};

TEST_F(GkiBufferTest, RecordsPoolSizesAndCountsWithoutAllocating) {
  for (const PoolSpec &pool : kPools) {
    SCOPED_TRACE(pool.id);
    EXPECT_EQ(GKI_get_pool_bufsize(pool.id), pool.size);  // 8106 is kept as 8108
    EXPECT_EQ(GKI_poolcount(pool.id), pool.count);
    // The counts come from the pool's set-up figures: they already read full while there is no
    // memory behind them.
    EXPECT_EQ(GKI_poolfreecount(pool.id), pool.count);
    EXPECT_EQ(GKI_poolutilization(pool.id), 0);
    // No pool memory exists before a first take.
    EXPECT_EQ(GKI_igetpoolbuf(pool.id), nullptr);
  }
  // 10 is the first id past the last pool. Its size and counts read 0 but its utilization 100, so
  // to a caller watching the load it looks exhausted, not idle.
  EXPECT_EQ(GKI_get_pool_bufsize(10), 0);
  EXPECT_EQ(GKI_poolcount(10), 0);
  EXPECT_EQ(GKI_poolfreecount(10), 0);
  EXPECT_EQ(GKI_poolutilization(10), 100);
}

TEST_F(GkiBufferTest, SizeSelectsThePoolOrFailsWithItsException) {
  struct Case {
    uint16_t size;
    int pool;  // -1: none
    uint16_t code;
    const char *text;
    uint32_t diag;  // 0: none
  };
  // The sizes sit on the edges. 64 just fits pool 0; 65 goes to pool 1 (288) although restricted
  // pools 8 (128) and 6 (268) fit more tightly; 4161 passes over restricted pool 4 (8108) for pool
  // 9. 10265 is one more than the largest pool of all, so it gets the size error, while 8193 still
  // counts as running out.
  const Case cases[] = {
      {64, 0, 0, nullptr, 0},
      {65, 1, 0, nullptr, 0},
      {4161, 9, 0, nullptr, 0},
      {8192, 9, 0, nullptr, 0},
      // Only restricted pool 7 is large enough, and it is never handed out by size.
      {8193, -1, 0xFFF4, "getbuf: out of buffers", kDiagOutOfBuffers},
      {10265, -1, 0xFFF7, "getbuf: Size is too big", 0},
      {0, -1, 0xFFF6, "getbuf: Size is zero", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    log_.clear();
    diag_.clear();
    void *p = GKI_getbuf_debug(c.size, "SizeTable", 7);
    if (c.pool >= 0) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(GKI_get_buf_size(p), GKI_get_pool_bufsize(static_cast<uint8_t>(c.pool)));
      EXPECT_EQ(GKI_poolfreecount(static_cast<uint8_t>(c.pool)), GKI_poolcount(static_cast<uint8_t>(c.pool)) - 1);
      // Fills what was asked for; at 64 and 8192 that is up to the last byte before the guard. Had
      // the guard been touched, the free would keep the buffer out and the count below would stay
      // one short.
      memset(p, 0xA5, c.size);
      EXPECT_EQ(exceptions(), 0u) << log_.dump();
      GKI_freebuf(p);
      EXPECT_EQ(GKI_poolfreecount(static_cast<uint8_t>(c.pool)), GKI_poolcount(static_cast<uint8_t>(c.pool)));
    } else {
      EXPECT_EQ(p, nullptr);
      // An exception writes its message twice, once plain and once inside a frame of asterisks,
      // and both are checked.
      EXPECT_EQ(log_.count(exception_line(c.code, c.text)), 1u) << log_.dump();
      EXPECT_EQ(log_.count("* GKI_exception(): " + std::to_string(c.code) + " " + c.text + "\n"), 1u);
    }
    EXPECT_EQ(diag_.count(kDiagOutOfBuffers), c.diag == kDiagOutOfBuffers ? 1u : 0u);
    // The total is checked as well, so that an unexpected diagnostic of another code fails the
    // case.
    EXPECT_EQ(diag_.events().size(), c.diag != 0 ? 1u : 0u);
  }
}

TEST_F(GkiBufferTest, TooBigRequestLogsTheCallerAndSize) {
  EXPECT_EQ(GKI_getbuf_debug(10265, "l2c_big", 99), nullptr);
  // The exception's own text has neither caller nor size, so this separate line is what leads to
  // the faulty request.
  EXPECT_TRUE(log_.contains("l2c_big(99): getbuf: Size = 10265 is too big\n\n")) << log_.dump();
}

TEST_F(GkiBufferTest, RestrictedPoolsAreNeverHandedOutBySize) {
  // Pool 1 is the first choice for 100 bytes; with its 26 buffers held, each request has to look
  // further.
  std::vector<void *> held = take_all(1);
  // With pool 1 gone, 100-byte requests walk on through 2, 3 and 9 in id order.
  const struct {
    uint8_t pool;
    uint16_t takes;
  } order[] = {{2, 1024}, {3, 512}, {9, 5}};
  for (const auto &step : order) {
    for (uint16_t i = 0; i < step.takes; ++i) {
      void *p = GKI_getbuf_debug(100, "walk", 1);
      ASSERT_NE(p, nullptr) << "pool " << int(step.pool) << " take " << i;
      ASSERT_EQ(GKI_get_buf_size(p), GKI_get_pool_bufsize(step.pool));
      held.push_back(p);
    }
  }
  diag_.clear();
  EXPECT_EQ(GKI_getbuf_debug(100, "walk", 1), nullptr);
  // The log was not cleared in this test, so a count of one also proves that none of the 1541
  // takes before it reported exhaustion.
  EXPECT_EQ(log_.count(exception_line(0xFFF4, "getbuf: out of buffers")), 1u);
  EXPECT_EQ(diag_.count(kDiagOutOfBuffers), 1u);
  // Each of these pools is big enough for 100 bytes, so only the restriction can have kept them
  // full.
  for (uint8_t restricted : {4, 5, 6, 7, 8}) EXPECT_EQ(GKI_poolfreecount(restricted), GKI_poolcount(restricted));
  EXPECT_EQ(GKI_poolfreecount(0), GKI_poolcount(0));  // too small for 100 bytes
  for (void *p : held) GKI_freebuf(p);
  for (uint8_t id : {1, 2, 3, 9}) EXPECT_EQ(GKI_poolfreecount(id), GKI_poolcount(id));
}

TEST_F(GkiBufferTest, PoolRequestsFallBackOnlyToUnrestrictedPools) {
  // Asking by id is the way into a restricted pool; the size check below shows that none of the
  // eight came from a fallback.
  std::vector<void *> held = take_all(7);
  for (void *p : held) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GKI_get_buf_size(p), 10264);
  }
  // Exhausted pool 7: nothing unrestricted holds 10264 bytes.
  diag_.clear();
  // The largest unrestricted pool holds 8192 bytes, so the fallback finds nothing and the request
  // ends as out of buffers.
  EXPECT_EQ(GKI_getpoolbuf_debug(7, "obx", 3), nullptr);
  EXPECT_EQ(log_.count(exception_line(0xFFF4, "getbuf: out of buffers")), 1u);
  EXPECT_EQ(diag_.count(kDiagOutOfBuffers), 1u);

  // Exhausted pool 5 (748 bytes): the fallback gives pool 2, never 6 or 8.
  std::vector<void *> pool5 = take_all(5);
  // Pools 0 and 1 (64 and 288 bytes) are too small for pool 5's 748, which makes pool 2 the first
  // unrestricted fit.
  void *fallback = GKI_getpoolbuf_debug(5, "rfc", 4);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(GKI_get_buf_size(fallback), 2176);
  EXPECT_EQ(GKI_poolfreecount(2), GKI_poolcount(2) - 1);

  log_.clear();
  diag_.clear();
  // A pool id out of range has an exception code of its own and raises no diagnostic, unlike
  // exhaustion.
  EXPECT_EQ(GKI_getpoolbuf_debug(10, "bad", 5), nullptr);
  EXPECT_EQ(log_.count(exception_line(0xFFF3, "getpoolbuf bad pool")), 1u);
  EXPECT_TRUE(diag_.events().empty());

  for (void *p : held) GKI_freebuf(p);
  for (void *p : pool5) GKI_freebuf(p);
  GKI_freebuf(fallback);
  EXPECT_EQ(GKI_poolfreecount(7), 8);
}

// Reuse is first in, first out: buffers are handed out again in the order they were freed.
TEST_F(GkiBufferTest, FreedBuffersComeBackLastInFirstOutOrderOfFreeing) {
  // Emptying the pool first leaves a and b as the only entries of the free list, so the next two
  // takes show their order alone.
  std::vector<void *> all = take_all(0);
  ASSERT_EQ(GKI_igetpoolbuf(0), nullptr);  // exhausted
  void *a = all[3];
  void *b = all[10];
  GKI_freebuf(a);
  GKI_freebuf(b);
  // The buffer freed longest ago comes first.
  EXPECT_EQ(GKI_getbuf_debug(10, "fifo", 1), a);
  EXPECT_EQ(GKI_getbuf_debug(10, "fifo", 2), b);
  // a and b were taken again above, so freeing the whole list frees each buffer exactly once.
  for (void *p : all) GKI_freebuf(p);
  EXPECT_EQ(exceptions(), 0u) << log_.dump();
}

TEST_F(GkiBufferTest, AFreedBufferQueuesBehindTheBuffersNeverTaken) {
  // The free list holds every buffer in address order at first; a freed one
  // goes to its tail, behind all those never taken yet.
  void *first = GKI_getbuf_debug(10, "order", 1);
  ASSERT_NE(first, nullptr);
  GKI_freebuf(first);
  std::vector<void *> rest;
  // 48 takes drain the pool: the 47 buffers not yet used, then the one freed above.
  for (int i = 0; i < 48; ++i) rest.push_back(GKI_getbuf_debug(10, "order", 2));
  // Stops before the last entry, which is the reused buffer and has the lowest address of all.
  for (size_t i = 1; i + 1 < rest.size(); ++i) EXPECT_GT(rest[i], rest[i - 1]) << "taken in address order, " << i;
  EXPECT_GT(rest.front(), first);
  EXPECT_EQ(rest.back(), first);  // the 48th take: the freed buffer, last in line
  EXPECT_EQ(GKI_igetpoolbuf(0), nullptr);
  for (void *p : rest) GKI_freebuf(p);
  EXPECT_EQ(exceptions(), 0u) << log_.dump();
}

TEST_F(GkiBufferTest, PoolMemoryIsAllocatedOnFirstTake) {
  EXPECT_EQ(GKI_igetpoolbuf(0), nullptr);
  GKI_memory_dump();
  // "(nil)" is how the C library prints a null pointer: the pool is listed with its 48 buffers but
  // has no memory yet.
  EXPECT_TRUE(log_.contains("========pool 0 has a total of 48 buffers (start=(nil))========\n")) << log_.dump();
  void *p = GKI_getbuf_debug(1, "first", 1);
  ASSERT_NE(p, nullptr);
  GKI_freebuf(p);
  // Pool 0 now has memory; the lock-free take sees it.
  void *q = GKI_igetpoolbuf(0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(GKI_get_buf_size(q), 64);
  GKI_freebuf(q);
  EXPECT_EQ(GKI_igetpoolbuf(1), nullptr);  // untouched pools still have none
}

TEST_F(GkiBufferTest, EveryUserPointerIsAlignedForAnyType) {
  for (const PoolSpec &pool : kPools) {
    // The first buffer shows the alignment of the pool's start, the second that of the step to its
    // neighbour. Sizes such as 268 or 748 are not multiples of 8, so that step has to be padded.
    std::vector<void *> two = {GKI_getpoolbuf_debug(pool.id, "align", 1), GKI_getpoolbuf_debug(pool.id, "align", 2)};
    for (void *p : two) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << "pool " << int(pool.id);
      GKI_freebuf(p);
    }
  }
  void *dyn = GKI_getdynbuf(33);
  ASSERT_NE(dyn, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dyn) % alignof(std::max_align_t), 0u);
  GKI_freebuf(dyn);
}

TEST_F(GkiBufferTest, GuardWordSitsRightAfterTheDataAndCatchesOverruns) {
  for (uint8_t pool_id : {0, 4, 7, 9}) {
    SCOPED_TRACE(int(pool_id));
    log_.clear();
    const uint16_t size = GKI_get_pool_bufsize(pool_id);
    // With debugging on, a take records the caller's name and line, which the corruption report
    // below must show.
    GKI_set_buffer_debug(true);
    auto *p = static_cast<uint8_t *>(GKI_getpoolbuf_debug(pool_id, "guard_user", 42));
    ASSERT_NE(p, nullptr);
    p[size - 1] = 0x55;  // the last data byte is the caller's
    GKI_freebuf(p);
    EXPECT_EQ(exceptions(), 0u) << log_.dump();
    EXPECT_EQ(GKI_poolfreecount(pool_id), GKI_poolcount(pool_id));

    p = static_cast<uint8_t *>(GKI_getpoolbuf_debug(pool_id, "guard_user", 43));
    ASSERT_NE(p, nullptr);
    // Flipping the bits changes the guard byte whatever it holds; storing a fixed value might
    // happen to match it.
    p[size] ^= 0xFF;  // one byte past the data
    log_.clear();
    diag_.clear();
    GKI_freebuf(p);
    EXPECT_EQ(log_.count(exception_line(0xFFFF, "Free - Buf Corrupted")), 1u) << log_.dump();
    EXPECT_EQ(log_.count("pool:" + std::to_string(pool_id) + ", buf:"), 1u);
    EXPECT_TRUE(log_.contains(" func:guard_user(line=43)\n"));
    EXPECT_EQ(diag_.count(kDiagCorrupted), 1u);
    // The damaged buffer stays out of circulation.
    EXPECT_EQ(GKI_poolfreecount(pool_id), GKI_poolcount(pool_id) - 1);
  }
}

TEST_F(GkiBufferTest, LinkStateAndDamageErrorsChangeNothing) {
  // `setup` brings buffer and queue into a state without being judged; `fault` is the one wrong
  // call, which must raise exactly one exception and leave the counts as they were.
  struct Case {
    const char *name;
    std::function<void(BUFFER_Q &, uint8_t *)> setup;
    std::function<void(BUFFER_Q &, uint8_t *)> fault;
    uint16_t code;
    const char *text;
    uint16_t queued_after;   // queue count after the fault
    uint16_t pool0_free_after;
  };
  // The buffers have 64 bytes, so p[64] and p[65] lie in the guard. After a double free the count
  // must be 48, not 49; in the other cases the buffer is still out, hence 47. The texts are
  // compared letter by letter, spelling included.
  const Case cases[] = {
      {"double free", [](BUFFER_Q &, uint8_t *p) { GKI_freebuf(p); }, [](BUFFER_Q &, uint8_t *p) { GKI_freebuf(p); },
       0xFFFC, "Freeing Linked Buf", 0, 48},
      {"free while queued", [](BUFFER_Q &q, uint8_t *p) { GKI_enqueue(&q, p); },
       [](BUFFER_Q &, uint8_t *p) { GKI_freebuf(p); }, 0xFFFC, "Freeing Linked Buf", 1, 47},
      {"enqueue twice", [](BUFFER_Q &q, uint8_t *p) { GKI_enqueue(&q, p); },
       [](BUFFER_Q &q, uint8_t *p) { GKI_enqueue(&q, p); }, 0xFFF9, "Eneueue - buf already linked", 1, 47},
      {"enqueue head twice", [](BUFFER_Q &q, uint8_t *p) { GKI_enqueue(&q, p); },
       [](BUFFER_Q &q, uint8_t *p) { GKI_enqueue_head(&q, p); }, 0xFFF9, "Eneueue head - buf already linked", 1,
       47},
      {"enqueue damaged", [](BUFFER_Q &, uint8_t *p) { p[64] = 0; },
       [](BUFFER_Q &q, uint8_t *p) { GKI_enqueue(&q, p); }, 0xFFFF, "Enqueue - Buffer corrupted", 0, 47},
      {"enqueue head damaged", [](BUFFER_Q &, uint8_t *p) { p[65] = 0; },
       [](BUFFER_Q &q, uint8_t *p) { GKI_enqueue_head(&q, p); }, 0xFFFF, "Enqueue - Buffer corrupted", 0, 47},
      {"free none", [](BUFFER_Q &, uint8_t *) {}, [](BUFFER_Q &, uint8_t *) { GKI_freebuf(nullptr); }, 0xFFFF,
       "Free - Buf Corrupted", 0, 47},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts over for each case, since a damaged or still queued buffer would lower the next
    // case's free count.
    GKI_shutdown();
    ASSERT_EQ(GKI_init(), 0);
    BUFFER_Q q;
    GKI_init_q(&q);
    auto *p = static_cast<uint8_t *>(GKI_getbuf_debug(64, "link_case", 1));
    ASSERT_NE(p, nullptr);
    c.setup(q, p);
    // Cleared between the two steps so that only the output of `fault` is counted.
    log_.clear();
    diag_.clear();
    c.fault(q, p);
    EXPECT_EQ(exceptions(), 1u) << log_.dump();
    EXPECT_EQ(log_.count(exception_line(c.code, c.text)), 1u) << log_.dump();
    EXPECT_EQ(diag_.count(kDiagCorrupted), c.code == 0xFFFF ? 1u : 0u);
    EXPECT_EQ(q.count, c.queued_after);
    EXPECT_EQ(GKI_poolfreecount(0), c.pool0_free_after);
  }
}

TEST_F(GkiBufferTest, DynamicBufferFreedThroughFreebufGoesBackToTheHeap) {
  void *pool_buf = GKI_getbuf_debug(64, "dyn", 1);  // pool 0 now exists, one in use
  ASSERT_NE(pool_buf, nullptr);
  // 20000 bytes is beyond the largest pool (10264).
  auto *dyn = static_cast<uint8_t *>(GKI_getdynbuf(20000));
  ASSERT_NE(dyn, nullptr);
  EXPECT_TRUE(GKI_is_buf_dyn(dyn));
  EXPECT_FALSE(GKI_is_buf_dyn(pool_buf));
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(dyn[i], 0) << i;  // zero-filled
  memset(dyn, 0x3C, 20000);

  // The same call frees pool and heap buffers, so it must tell them apart itself; a heap block
  // linked into a pool's free list would later be handed out as a pool buffer.
  GKI_freebuf(dyn);
  EXPECT_EQ(exceptions(), 0u) << log_.dump();
  // Pool 0 neither gained nor lost a buffer: the heap block is not in its free list.
  EXPECT_EQ(GKI_poolfreecount(0), 47);
  std::vector<void *> rest;
  // GKI_igetpoolbuf returns null once the pool is empty instead of falling back, so this loop sees
  // exactly pool 0's free list.
  for (void *p; (p = GKI_igetpoolbuf(0)) != nullptr;) {
    EXPECT_NE(p, static_cast<void *>(dyn));
    rest.push_back(p);
  }
  EXPECT_EQ(rest.size(), 47u);
  for (void *p : rest) GKI_freebuf(p);
  GKI_freebuf(pool_buf);

  GKI_freedynbuf(nullptr);  // ignored
  void *other = GKI_getdynbuf(8);
  ASSERT_NE(other, nullptr);
  GKI_freedynbuf(other);
  EXPECT_EQ(exceptions(), 0u);
}

TEST_F(GkiBufferTest, SendingToAnUnknownDestinationFreesTheBuffer) {
  const struct {
    const char *name;
    uint8_t task;
    uint8_t mbox;
    bool dynamic;
  } cases[] = {
      {"task 3", 3, 0, false},
      {"mailbox 4", 0, 4, false},
      {"task never created", 1, 0, false},
      {"dynamic buffer to task 3", 3, 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    void *p = c.dynamic ? GKI_getdynbuf(300) : GKI_getbuf_debug(64, "send", 1);
    ASSERT_NE(p, nullptr);
    // Sending hands over the buffer even when it is refused, so the sender must not free or use it
    // afterwards.
    GKI_send_msg(c.task, c.mbox, p);
    EXPECT_EQ(log_.count(exception_line(0xFFFB, "Sending to unknown dest")), 1u) << log_.dump();
    EXPECT_EQ(exceptions(), 1u);
    EXPECT_EQ(GKI_poolfreecount(0), 48);  // freed (a leaked dynamic one fails the leak check)
  }
}

// Walks a queue through its links, checking count and last pointer agree.
std::vector<void *> queue_contents(BUFFER_Q &q) {
  std::vector<void *> out;
  // Only follows the links and removes nothing, so a test can check a queue repeatedly and go on
  // using it.
  for (void *p = GKI_getfirst(&q); p != nullptr; p = GKI_getnext(p)) out.push_back(p);
  EXPECT_EQ(out.size(), q.count);
  EXPECT_EQ(GKI_getlast(&q), out.empty() ? nullptr : out.back());
  EXPECT_EQ(GKI_queue_is_empty(&q), out.empty());
  return out;
}

TEST_F(GkiBufferTest, RemovalFromAnywhereKeepsTheQueueConsistent) {
  // Head, middle and tail each need other links mended; the last two cases must return null and
  // change nothing.
  struct Case {
    const char *name;
    int queued;  // A, B, C queued first (0 = empty queue)
    int remove;  // index among A, B, C, D (D never queued)
    bool found;
    std::vector<int> left;
  };
  const Case cases[] = {
      {"head", 3, 0, true, {1, 2}},   {"middle", 3, 1, true, {0, 2}}, {"tail", 3, 2, true, {0, 1}},
      {"absent", 3, 3, false, {0, 1, 2}}, {"empty queue", 0, 0, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BUFFER_Q q;
    GKI_init_q(&q);
    void *bufs[4];
    for (auto &b : bufs) b = GKI_getbuf_debug(64, "queue", 1);
    for (int i = 0; i < c.queued; ++i) GKI_enqueue(&q, bufs[i]);
    void *removed = GKI_remove_from_queue(&q, bufs[c.remove]);
    EXPECT_EQ(removed, c.found ? bufs[c.remove] : nullptr);
    std::vector<void *> expected;
    for (int i : c.left) expected.push_back(bufs[i]);
    EXPECT_EQ(queue_contents(q), expected);
    // The queue's tail still takes new buffers, and the removed one is free to use.
    void *extra = GKI_getbuf_debug(64, "queue", 2);
    // Appending goes through the queue's last pointer. Had removing the tail left that pointer on
    // the removed buffer, the new one would be missing from the walk.
    GKI_enqueue(&q, extra);
    expected.push_back(extra);
    EXPECT_EQ(queue_contents(q), expected);
    log_.clear();
    // Five buffers go back in three groups: the removed one, those still queued with `extra`, and
    // those never queued. For "head" that is A, then B, C and `extra`, then D. Queued ones have to
    // be dequeued first, as freeing a linked buffer is refused.
    if (c.found) GKI_freebuf(removed);
    for (void *p; (p = GKI_dequeue(&q)) != nullptr;) GKI_freebuf(p);
    for (int i = c.queued; i < 4; ++i)
      if (i != c.remove || !c.found) GKI_freebuf(bufs[i]);
    EXPECT_EQ(exceptions(), 0u) << log_.dump();
    EXPECT_EQ(GKI_poolfreecount(0), 48);
  }
}

TEST_F(GkiBufferTest, QueueKeepsArrivalOrderWithHeadInsertions) {
  BUFFER_Q q;
  GKI_init_q(&q);
  EXPECT_EQ(GKI_dequeue(&q), nullptr);
  // A null queue is taken as an empty one, without an exception.
  EXPECT_EQ(GKI_dequeue(nullptr), nullptr);
  void *a = GKI_getbuf_debug(10, "order", 1);
  void *b = GKI_getbuf_debug(10, "order", 2);
  void *c = GKI_getbuf_debug(10, "order", 3);
  GKI_enqueue_head(&q, a);  // into an empty queue: first and last
  GKI_enqueue(&q, b);
  // The order goes from a, to a b, to c a b: the head insertion passes both, while b stays behind
  // a.
  GKI_enqueue_head(&q, c);
  EXPECT_EQ(queue_contents(q), (std::vector<void *>{c, a, b}));
  EXPECT_EQ(GKI_dequeue(&q), c);
  EXPECT_EQ(GKI_dequeue(&q), a);
  EXPECT_EQ(GKI_dequeue(&q), b);
  EXPECT_EQ(GKI_dequeue(&q), nullptr);
  EXPECT_EQ(queue_contents(q), std::vector<void *>{});
  for (void *p : {a, b, c}) GKI_freebuf(p);
  EXPECT_EQ(exceptions(), 0u) << log_.dump();
}

TEST_F(GkiBufferTest, BufferSizeOfUnalignedPointerIsZero) {
  auto *p = static_cast<uint8_t *>(GKI_getbuf_debug(64, "size", 1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GKI_get_buf_size(p), 64);
  // An address that is not aligned cannot be a buffer's start, so the answer is 0 rather than a
  // size read from a misplaced header.
  EXPECT_EQ(GKI_get_buf_size(p + 1), 0);
  GKI_freebuf(p);
}

TEST_F(GkiBufferTest, HighWaterLogOnlyAboveNinetyPercent) {
  std::vector<void *> held;
  // 43 of 48 is 89.6 %, cut to 89, and stays silent; the 44th take makes 91 % and logs.
  for (int i = 0; i < 43; ++i) held.push_back(GKI_getbuf_debug(64, "hw", 1));  // 89 %
  EXPECT_EQ(log_.count("max_cnt ="), 0u);
  held.push_back(GKI_getbuf_debug(64, "hw", 1));  // 91 %
  EXPECT_TRUE(log_.contains("GKI_getbuf_debug(")) << log_.dump();
  // max_cnt is the highest count before this take, so the 44th take reports 43.
  EXPECT_EQ(log_.count("): ID 0, max_cnt = 43, get size = 64\n"), 1u) << log_.dump();
  for (void *p : held) GKI_freebuf(p);
  held.clear();
  for (int i = 0; i < 5; ++i) held.push_back(GKI_getpoolbuf_debug(9, "hw", 2));
  // The fourth of five takes is at 80 % and only the fifth, at 100 %, logs, again with the
  // previous maximum, 4. The size shown is the pool's, as a request by id names none.
  EXPECT_EQ(log_.count("GKI_getpoolbuf_debug("), 1u) << log_.dump();
  EXPECT_EQ(log_.count("): ID 9, max_cnt = 4, get size = 8192\n"), 1u);
  for (void *p : held) GKI_freebuf(p);
}

TEST_F(GkiBufferTest, MemoryDumpShowsEveryBufferState) {
  BUFFER_Q q;
  GKI_init_q(&q);
  GKI_set_buffer_debug(true);
  void *taken = GKI_getbuf_debug(64, "dump_taker", 77);
  void *queued = GKI_getbuf_debug(64, "dump_queuer", 78);
  GKI_enqueue(&q, queued);
  log_.clear();
  GKI_memory_dump();
  EXPECT_EQ(log_.count("): ******************** GKI Memory Pool Dump ********************\n"), 1u) << log_.dump();
  EXPECT_EQ(log_.count("): Dumping total of 10 buffer pools\n"), 1u);
  // Only a pool that was taken from has a start address; pool 9 still shows a null one.
  EXPECT_EQ(log_.count("========pool 0 has a total of 48 buffers (start=0x"), 1u);
  EXPECT_EQ(log_.count("========pool 9 has a total of 5 buffers (start=(nil))========\n"), 1u);
  EXPECT_EQ(log_.count(" status=Unlinked func:dump_taker(line=77)\n"), 1u);
  EXPECT_EQ(log_.count(" status=Queued func:dump_queuer(line=78)\n"), 1u);
  // 48 buffers less the taken and the queued one.
  EXPECT_EQ(log_.count(" status=Free func:"), 46u);
  EXPECT_EQ(log_.count("pool:0, buf[0]:"), 1u);
  EXPECT_EQ(log_.count("): " + std::string(62, '*') + "\n"), 1u);
  GKI_freebuf(GKI_dequeue(&q));
  GKI_freebuf(taken);

  log_.clear();
  qx_log_set_enabled(0);
  GKI_memory_dump();
  // Switched on again here because TearDown does not do it.
  qx_log_set_enabled(1);
  EXPECT_TRUE(log_.lines().empty());
}

// Buffer debugging off (the default): a take records no taker, so a buffer
// once taken with a name shows none after it is taken again.
TEST_F(GkiBufferTest, WithoutBufferDebuggingATakeRecordsNoTaker) {
  GKI_set_buffer_debug(true);
  GKI_freebuf(GKI_getpoolbuf_debug(8, "recorded_taker", 90));
  GKI_set_buffer_debug(false);
  std::vector<void *> held;
  // Takes the whole pool, so the buffer that once had a name is among them wherever it stands in
  // the free list.
  for (uint16_t i = 0; i < GKI_poolcount(8); ++i) held.push_back(GKI_getpoolbuf_debug(8, "unrecorded_taker", 91));
  log_.clear();
  GKI_memory_dump();
  EXPECT_EQ(log_.count("pool:8, buf["), GKI_poolcount(8)) << log_.dump();
  EXPECT_EQ(log_.count(" status=Unlinked func:(line=0)\n"), GKI_poolcount(8));
  // "recorded_taker" is also the end of "unrecorded_taker", so this one check rules out both
  // names.
  EXPECT_FALSE(log_.contains("recorded_taker"));
  for (void *p : held) GKI_freebuf(p);
}

TEST_F(GkiBufferTest, ExceptionReportsPoolsAndTasksAndRaisesItsDiagnostic) {
  const struct {
    uint16_t code;
    uint32_t diag;  // 0: none
  } cases[] = {{0xFFF4, kDiagOutOfBuffers}, {0xFFFF, kDiagCorrupted}, {0xFFFC, 0}, {0xFFF7, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    log_.clear();
    diag_.clear();
    GKI_exception(c.code, "test text");  // returns to its caller
    size_t report_lines = 0;
    for (const auto &line : log_.lines()) {
      if (line.text.rfind("Tessomar_cb ", 0) == 0) continue;  // the diagnostic hub's own lines
      EXPECT_EQ(line.text.rfind("GKI_LINUX GKI_exception(", 0), 0u) << line.text;
      EXPECT_EQ(line.priority, LOG_ERR);
      ++report_lines;
    }
    // Ten pool rows, the title, then four: two rows of asterisks, the framed message between them
    // and the plain message.
    EXPECT_EQ(report_lines, 10u + 1 + 4);  // pools, task table title, message and its frame
    // The number after "free" is the pool's buffer size, 64 here and 10264 for pool 7, not a count
    // of free buffers.
    EXPECT_EQ(log_.count("): pool:   0 free   64 cur   0 max   0  total 48\n"), 1u) << log_.dump();
    EXPECT_EQ(log_.count("): pool:   7 free 10264 cur   0 max   0  total  8\n"), 1u);
    EXPECT_EQ(log_.count("): GKI_exception(): Task State Table\n"), 1u);
    EXPECT_EQ(log_.count(exception_line(c.code, "test text")), 1u);
    EXPECT_EQ(log_.count("): * GKI_exception(): " + std::to_string(c.code) + " test text\n"), 1u);
    EXPECT_EQ(log_.count("): " + std::string(68, '*') + "\n"), 2u);
    EXPECT_EQ(diag_.events().size(), c.diag != 0 ? 1u : 0u);
    if (c.diag != 0) {
      EXPECT_EQ(diag_.events()[0].code, c.diag);
      EXPECT_EQ(diag_.events()[0].argument, 0);
    }
  }
  // With the log switch off the report writes nothing; the diagnostic still goes out.
  log_.clear();
  diag_.clear();
  qx_log_set_enabled(0);
  GKI_exception(0xFFF4, "quiet");
  qx_log_set_enabled(1);
  // No line at all may appear, the diagnostic hub's included, though the event itself is still
  // delivered.
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(diag_.count(kDiagOutOfBuffers), 1u);
}

}  // namespace
