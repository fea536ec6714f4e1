// ctest: LABELS=tsan TIMEOUT=180
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qx_buffer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lets unique_ptr release the buffer through its own free function, also when an ASSERT leaves the
// test early.
struct BufferFree {
  void operator()(qx_buffer_t *b) const { free_qx_buffer(b); }
};
using Buffer = std::unique_ptr<qx_buffer_t, BufferFree>;

// Capacity in bytes is element times count. A refused creation yields an empty pointer, for which
// the deleter is not called.
Buffer make(int element, int count) { return Buffer(create_qx_buffer(element, count)); }

// Each byte tells its position, so a lost, repeated or reordered byte breaks the comparison;
// values wrap modulo 256.
std::vector<uint8_t> ramp(int n, int from = 0) {
  std::vector<uint8_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// Reads the fill under the buffer's own lock, so it may be called while other threads write, read
// or reset; a bare read of the field would be a data race.
int fill_of(qx_buffer_t *b) {
  qx_mutex_lock_dbg(b->lock, nullptr, 0);
  int f = b->fill;
  qx_mutex_unlock_dbg(b->lock, nullptr, 0);
  return f;
}

// One edge of the buffer: a scenario on a fresh buffer of `size` bytes.
struct EdgeCase {
  std::string name;
  int size;
  std::function<void(qx_buffer_t *)> run;
};

// gtest finds this by argument-dependent lookup and prints a failing case by its name instead of
// dumping the bytes of the struct.
void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

class Edges : public ::testing::TestWithParam<EdgeCase> {};

// An ASSERT inside a scenario returns from that lambda only; the failure is still recorded, and
// the buffer is freed when the test body ends.
TEST_P(Edges, Hold) {
  Buffer b = make(1, GetParam().size);
  ASSERT_NE(b, nullptr);
  GetParam().run(b.get());
}

const EdgeCase kEdges[] = {
    {"WriteOfTheFreeRoomFillsItAndOneByteMoreIsRefused", 64,
     [](qx_buffer_t *b) {
       auto first = ramp(40);
       ASSERT_EQ(set_qx_buffer(b, first.data(), 40), 0);
       // 40 of 64 bytes are held, leaving room for 24. The 25-byte write is refused whole: the
       // fill stays at 40 and no part of it is stored.
       auto more = ramp(25, 100);
       EXPECT_EQ(set_qx_buffer(b, more.data(), 25), -2);
       EXPECT_EQ(fill_of(b), 40);
       ASSERT_EQ(set_qx_buffer(b, more.data(), 24), 0);
       EXPECT_EQ(fill_of(b), 64);
       EXPECT_EQ(set_qx_buffer(b, more.data(), 1), -2);
       std::vector<uint8_t> out(64);
       ASSERT_EQ(get_qx_buffer(b, out.data(), 64), 0);
       EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
       EXPECT_TRUE(std::equal(more.begin(), more.begin() + 24, out.begin() + 40));
     }},
    {"WriteAndReadStraddlingTheEndKeepOrder", 16,
     [](qx_buffer_t *b) {
       std::vector<uint8_t> out(16);
       // Writing and reading ten bytes leaves the buffer empty but moves both positions to 10 of
       // 16, so the next write has to wrap.
       ASSERT_EQ(set_qx_buffer(b, ramp(10).data(), 10), 0);
       ASSERT_EQ(get_qx_buffer(b, out.data(), 10), 0);
       auto straddle = ramp(12, 50);  // 6 bytes before the end, 6 after
       ASSERT_EQ(set_qx_buffer(b, straddle.data(), 12), 0);
       std::vector<uint8_t> got(12);
       ASSERT_EQ(get_qx_buffer(b, got.data(), 12), 0);
       EXPECT_EQ(got, straddle);
     }},
    {"ClosedGateOpensAtTheWriteThatReachesNAndWakesATimedReader", 1000,
     [](qx_buffer_t *b) {
       ASSERT_EQ(set_qx_buffer_preload(b, 100), 0);
       // Setting the preload leaves the gate as it is; this reset closes it until 100 bytes are
       // held.
       reset_qx_buffer_preload(b);
       EXPECT_EQ(is_qx_buffer_preload(b), 1);
       ASSERT_EQ(set_qx_buffer(b, ramp(60).data(), 60), 0);
       // 60 bytes would cover a read of 10, so the refusal comes from the gate and not from a
       // shortage.
       EXPECT_EQ(get_qx_buffer(b, nullptr, 10), -2);
       // 1 is neither success (0) nor refusal (-2), so it stands for a call that has not returned
       // yet.
       std::atomic<int> result{1};
       std::vector<uint8_t> got(50);
       // A time-out of 0 waits without limit. The reader wants 50 bytes and 60 are held, so only
       // the gate keeps it waiting.
       std::thread reader([&] { result = get_qx_buffer_timeout(b, got.data(), 50, 0); });
       std::this_thread::sleep_for(50ms);
       EXPECT_EQ(result.load(), 1);  // still waiting behind the gate
       // 60 + 39 = 99 bytes keep the gate closed; the single byte after it makes 100, opens the
       // gate and wakes the reader.
       ASSERT_EQ(set_qx_buffer(b, ramp(39, 60).data(), 39), 0);
       EXPECT_EQ(is_qx_buffer_preload(b), 1);
       ASSERT_EQ(set_qx_buffer(b, ramp(1, 99).data(), 1), 0);
       EXPECT_EQ(is_qx_buffer_preload(b), 0);
       reader.join();
       EXPECT_EQ(result.load(), 0);
       EXPECT_EQ(got, ramp(50));
     }},
    {"UnderrunClosesAnOpenGateUntilNIsHeldAgain", 1000,
     [](qx_buffer_t *b) {
       ASSERT_EQ(set_qx_buffer_preload(b, 100), 0);
       // A null source still counts: the fill grows by 30 with no data supplied, which is enough
       // where only the accounting matters.
       ASSERT_EQ(set_qx_buffer(b, nullptr, 30), 0);
       // Asking for 31 of 30 bytes is the underrun. It closes the gate, so even the read of 10
       // that follows is refused, and neither call consumes anything. The later 70 bytes bring the
       // fill back to 100 and reopen it.
       EXPECT_EQ(get_qx_buffer(b, nullptr, 31), -2);
       EXPECT_EQ(is_qx_buffer_preload(b), 1);
       EXPECT_EQ(get_qx_buffer(b, nullptr, 10), -2);
       EXPECT_EQ(fill_of(b), 30);
       ASSERT_EQ(set_qx_buffer(b, nullptr, 70), 0);
       EXPECT_EQ(get_qx_buffer(b, nullptr, 10), 0);
     }},
    {"OverrunIsStrictlyAboveEightyPercent", 262144,
     [](qx_buffer_t *b) {
       // 80 % of 262144 is 209715.2, so 209715 bytes are still below the mark and 209716 are the
       // first above it.
       ASSERT_EQ(set_qx_buffer(b, nullptr, 209715), 0);
       EXPECT_EQ(is_qx_buffer_overrun(b), 0);
       ASSERT_EQ(set_qx_buffer(b, nullptr, 1), 0);
       EXPECT_EQ(is_qx_buffer_overrun(b), 1);
     }},
    {"PeekWithoutDestinationOnlyTestsAndNeverConsumes", 64,
     [](qx_buffer_t *b) {
       ASSERT_EQ(set_qx_buffer(b, ramp(20).data(), 20), 0);
       // The arguments are an offset and then a length: 5 + 15 = 20 reaches exactly the end of the
       // held bytes, 5 + 16 goes one past it. Success returns the length, not 0.
       EXPECT_EQ(query_qx_buffer(b, nullptr, 5, 15), 15);
       EXPECT_EQ(query_qx_buffer(b, nullptr, 5, 16), -2);
       std::vector<uint8_t> peek(4);
       EXPECT_EQ(query_qx_buffer(b, peek.data(), 8, 4), 4);
       EXPECT_EQ(peek, ramp(4, 8));
       EXPECT_EQ(fill_of(b), 20);
       // The threshold of 30 lies above the 20 bytes held, so the reset closes the gate, and a
       // closed gate refuses a peek as it does a read.
       ASSERT_EQ(set_qx_buffer_preload(b, 30), 0);
       reset_qx_buffer_preload(b);
       EXPECT_EQ(query_qx_buffer(b, nullptr, 0, 1), -2);  // gate closed
     }},
    {"PreloadOfTheWholeSizeIsRefused", 64,
     [](qx_buffer_t *b) {
       // The threshold must be strictly below the capacity; for 64 bytes the largest accepted one
       // is 63.
       EXPECT_EQ(set_qx_buffer_preload(b, 64), -2);
       EXPECT_EQ(set_qx_buffer_preload(b, 65), -2);
       EXPECT_EQ(set_qx_buffer_preload(b, 63), 0);
     }},
    {"DrainRefusedBelowFillElseReturnsAllAndClosesTheGate", 64,
     [](qx_buffer_t *b) {
       ASSERT_EQ(set_qx_buffer_preload(b, 8), 0);
       ASSERT_EQ(set_qx_buffer(b, ramp(20).data(), 20), 0);
       // Prefilled with 0xEE so that the zeros found behind the 20 drained bytes can only have
       // been written by the drain.
       std::vector<uint8_t> out(32, 0xEE);
       // A destination of 19 bytes cannot take the 20 held, so nothing is handed over and nothing
       // is lost.
       EXPECT_EQ(drain_qx_buffer(b, out.data(), 19), -2);
       EXPECT_EQ(fill_of(b), 20);
       ASSERT_EQ(drain_qx_buffer(b, out.data(), 32), 0);
       EXPECT_TRUE(std::equal(out.begin(), out.begin() + 20, ramp(20).begin()));
       EXPECT_TRUE(std::all_of(out.begin() + 20, out.end(), [](uint8_t v) { return v == 0; }));
       EXPECT_EQ(fill_of(b), 0);
       EXPECT_EQ(is_qx_buffer_preload(b), 1);
     }},
    {"TimeBaseAdvancesByTheBytesRead", 262144,
     [](qx_buffer_t *b) {
       EXPECT_EQ(set_qx_buffer_timebase(b, 0), -2);
       ASSERT_EQ(set_qx_buffer_rate(b, 176400), 0);
       ASSERT_EQ(set_qx_buffer_timebase(b, 1000), 0);
       // At 176400 bytes a second this is one second of data, so the write end lies at 1000 + 1000
       // = 2000 ms; 88200 bytes are half a second, hence 1500. Reading it all moves the stored
       // base itself to 2000.
       ASSERT_EQ(set_qx_buffer(b, nullptr, 176400), 0);
       EXPECT_EQ(get_qx_buffer_time(b), 2000);  // the write end
       EXPECT_EQ(query_qx_buffer_time(b, 88200), 1500);
       ASSERT_EQ(get_qx_buffer(b, nullptr, 176400), 0);
       EXPECT_EQ(b->time_ms, 2000);
     }},
    {"NegativeTimeOutIsRefusedWithoutWaiting", 64,
     [](qx_buffer_t *b) {
       // Neither call could succeed at once, so a negative time-out taken as "wait for ever" would
       // hang here; the clock and the untouched reader_need show that no wait began.
       auto start = Clock::now();
       EXPECT_EQ(get_qx_buffer_timeout(b, nullptr, 4, -1), -2);
       EXPECT_EQ(set_qx_buffer_timeout(b, nullptr, 65, -1), -2);
       EXPECT_LT(Clock::now() - start, 1s);
       EXPECT_EQ(b->reader_need, 0);
     }},
    {"TimedReadTimesOutAndClearsItsNeed", 64,
     [](qx_buffer_t *b) {
       // Nobody writes, so the full 30 ms pass. The need registered for the wait must be back at 0
       // afterwards, even though the read failed.
       EXPECT_EQ(get_qx_buffer_timeout(b, nullptr, 4, 30), -2);
       EXPECT_EQ(b->reader_need, 0);
     }},
    {"ResetEndsAnUnlimitedTimedWrite", 64,
     [](qx_buffer_t *b) {
       // 60 of 64 bytes leave room for 4, so the write of 10 has to wait, and with a time-out of 0
       // only the reset can end that wait.
       ASSERT_EQ(set_qx_buffer(b, nullptr, 60), 0);
       std::atomic<int> result{1};
       std::thread writer([&] { result = set_qx_buffer_timeout(b, ramp(10).data(), 10, 0); });
       std::this_thread::sleep_for(30ms);
       EXPECT_EQ(result.load(), 1);
       reset_qx_buffer(b);
       writer.join();
       // The woken writer tries once more and finds the emptied buffer.
       EXPECT_EQ(result.load(), 0);
       EXPECT_EQ(fill_of(b), 10);
     }},
};

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(RingBuffer, Edges, ::testing::ValuesIn(kEdges),
                         [](const auto &info) { return info.param.name; });

TEST(RingBuffer, UnusableHandlesAreRefused) {
  EXPECT_EQ(create_qx_buffer(0, 10), nullptr);
  // 65536 * 65536 is 2^32, more than a 32-bit int can hold, so the size must be refused rather
  // than wrapped to a small one.
  EXPECT_EQ(create_qx_buffer(1 << 16, 1 << 16), nullptr);
  EXPECT_EQ(set_qx_buffer(nullptr, nullptr, 1), -2);
  EXPECT_EQ(get_qx_buffer(nullptr, nullptr, 1), -2);
  EXPECT_EQ(get_qx_buffer_timeout(nullptr, nullptr, 1, 10), -2);
  EXPECT_EQ(query_qx_buffer(nullptr, nullptr, 0, 1), -2);
  // For a null handle the two state queries answer 0 rather than -2, and reset and free simply
  // return.
  EXPECT_EQ(is_qx_buffer_overrun(nullptr), 0);
  EXPECT_EQ(get_qx_buffer_time(nullptr), 0);
  reset_qx_buffer(nullptr);
  free_qx_buffer(nullptr);
}

// Head and tail move the bytes while the gate is closed and leave it closed.
TEST(RingBuffer, HeadAndTailWithTheGateClosed) {
  Buffer b = make(1, 32);
  ASSERT_EQ(set_qx_buffer_preload(b.get(), 20), 0);
  reset_qx_buffer_preload(b.get());
  ASSERT_EQ(set_qx_buffer(b.get(), ramp(10, 10).data(), 10), 0);
  // The four bytes go in front of the ten already held: 14 in all, still short of the 20 that open
  // the gate.
  ASSERT_EQ(set_qx_buffer_to_head(b.get(), ramp(4, 200).data(), 4), 0);
  EXPECT_EQ(is_qx_buffer_preload(b.get()), 1);
  std::vector<uint8_t> tail(3);
  // Takes the newest bytes, 17 to 19, in their written order and leaves 11 held. That sets the
  // limits below: a tail of 12 is too much, and the room is 32 - 11 = 21, so 22 at the head do not
  // fit.
  ASSERT_EQ(get_qx_buffer_to_tail(b.get(), tail.data(), 3), 0);
  EXPECT_EQ(tail, ramp(3, 17));
  EXPECT_EQ(is_qx_buffer_preload(b.get()), 1);
  EXPECT_EQ(get_qx_buffer_to_tail(b.get(), nullptr, 12), -2);  // more than held
  EXPECT_EQ(set_qx_buffer_to_head(b.get(), nullptr, 22), -2);  // more than the room
  ASSERT_EQ(set_qx_buffer(b.get(), nullptr, 9), 0);            // 20 held: the gate opens
  std::vector<uint8_t> out(11);
  ASSERT_EQ(get_qx_buffer(b.get(), out.data(), 11), 0);
  std::vector<uint8_t> want = ramp(4, 200);
  auto rest = ramp(7, 10);
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, want);
}

// A writer, a reader and a thread resetting at random. Every block carries
// its sequence number: the reader never sees a block twice, out of order, or
// one whose write had finished before a reset that finished before the read
// began, every block's bytes are its own, and the fill stays within the
// capacity.
TEST(RingBuffer, WriterReaderAndResetterKeepEveryByteInOrder) {
  constexpr int kBlock = 64;
  constexpr int kSize = kBlock * 16;
  Buffer b = make(kBlock, 16);
  ASSERT_EQ(set_qx_buffer_preload(b.get(), kBlock * 4), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> written{0};  // blocks whose write has returned
  std::atomic<uint32_t> floor{0};    // no block below it survives the last finished reset
  std::atomic<int> bad{0};
  std::atomic<long> read_blocks{0};
  std::atomic<long> resets{0};
  // Each block: sequence(4), then the sequence's low byte.
  std::thread writer([&] {
    uint32_t seq = 0;
    std::vector<uint8_t> block(kBlock);
    while (!stop) {
      std::memcpy(block.data(), &seq, 4);
      std::memset(block.data() + 4, static_cast<int>(seq & 0xFF), kBlock - 4);
      // A refused write keeps the same sequence number for the next try, so a full buffer leaves
      // no gap. written is raised only after the call has returned: a value of 10 means that
      // blocks 0 to 9 are done.
      if (set_qx_buffer(b.get(), block.data(), kBlock) == 0) {
        written.store(++seq);
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::thread reader([&] {
    std::vector<uint8_t> block(kBlock);
    uint32_t last_seq = 0;
    bool any = false;
    while (!stop) {
      // Must be loaded before the read starts. Loaded afterwards, it could include a reset that
      // finished during the read and condemn a block that was rightly delivered.
      const uint32_t lowest = floor.load();
      // The 5 ms limit lets the loop notice stop even when the gate is closed and no more data
      // comes.
      if (get_qx_buffer_timeout(b.get(), block.data(), kBlock, 5) != 0) continue;
      uint32_t seq;
      std::memcpy(&seq, block.data(), 4);
      const bool body_ok =
          std::all_of(block.begin() + 4, block.end(), [&](uint8_t v) { return v == (seq & 0xFF); });
      // Resets drop blocks, so the numbers may jump but must rise strictly. The body check catches
      // a block mixed from two writes.
      if (!body_ok || seq < lowest || (any && seq <= last_seq)) ++bad;
      last_seq = seq;
      any = true;
      ++read_blocks;
    }
  });
  std::thread resetter([&] {
    std::mt19937 rng(84);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      // The order matters: the count is taken before the reset and published after it. Blocks
      // below the count had finished before the reset began, so none of them may survive it.
      const uint32_t before = written.load();
      reset_qx_buffer(b.get());
      floor.store(before);
      ++resets;
      // Moves the threshold to between 1 and 8 blocks, 64 to 512 bytes, always below the capacity
      // of 1024 and therefore acceptable.
      if (rng() % 2) set_qx_buffer_preload(b.get(), kBlock * static_cast<int>(1 + rng() % 8));
    }
  });
  auto end = Clock::now() + 3s;
  while (Clock::now() < end) {
    int f = fill_of(b.get());
    if (f < 0 || f > kSize) ++bad;
    std::this_thread::sleep_for(100us);
  }
  stop = true;
  writer.join();
  reader.join();
  resetter.join();
  EXPECT_EQ(bad.load(), 0);
  // Without these minimums the test could pass with threads that had hardly run.
  EXPECT_GT(read_blocks.load(), 100);
  EXPECT_GT(resets.load(), 100);
}

}  // namespace
