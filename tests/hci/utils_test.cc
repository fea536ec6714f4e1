// The transport's buffer queues (linked through the transport's own link,
// independent of a GKI queue the buffer may also sit in) and bitrev16.
#include <gtest/gtest.h>

#include <vector>

#include "gki.h"
#include "utils.h"

namespace {

// Gives each test an empty transport queue and four separate GKI buffers. GKI must be up before
// the buffers are taken, and they go back before it shuts down, so a test must leave them
// allocated.
class TransportQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    utils_queue_init(&q_);
    for (void *&b : bufs_) b = GKI_getbuf(16);
  }
  void TearDown() override {
    for (void *b : bufs_) GKI_freebuf(b);
    GKI_shutdown();
  }
  // Walks the links from the head and also checks them against the stored count and tail, so an
  // operation that forgets either one fails at the next call.
  std::vector<void *> contents() {
    std::vector<void *> out;
    for (void *p = q_.p_first; p != nullptr; p = utils_getnext(p)) out.push_back(p);
    EXPECT_EQ(out.size(), q_.count);
    EXPECT_EQ(out.empty() ? nullptr : out.back(), q_.p_last);
    return out;
  }

  BUFFER_Q q_;
  void *bufs_[4];
};

TEST_F(TransportQueue, KeepsOrderThroughEveryOperation) {
  utils_enqueue(&q_, bufs_[1]);
  utils_enqueue(&q_, bufs_[2]);
  utils_enqueue_head(&q_, bufs_[0]);
  utils_enqueue(&q_, bufs_[3]);
  EXPECT_EQ(contents(), (std::vector<void *>{bufs_[0], bufs_[1], bufs_[2], bufs_[3]}));

  // Removing the tail must move p_last back to bufs_[2], which contents() verifies.
  EXPECT_EQ(utils_remove_from_queue(&q_, bufs_[3]), bufs_[3]);  // the tail
  EXPECT_EQ(contents(), (std::vector<void *>{bufs_[0], bufs_[1], bufs_[2]}));
  EXPECT_EQ(utils_remove_from_queue(&q_, bufs_[1]), bufs_[1]);  // the middle
  EXPECT_EQ(contents(), (std::vector<void *>{bufs_[0], bufs_[2]}));
  EXPECT_EQ(utils_remove_from_queue(&q_, bufs_[3]), nullptr);  // not queued
  EXPECT_EQ(utils_dequeue(&q_), bufs_[0]);
  EXPECT_EQ(utils_dequeue(&q_), bufs_[2]);
  EXPECT_EQ(utils_dequeue(&q_), nullptr);
  EXPECT_EQ(utils_remove_from_queue(&q_, bufs_[0]), nullptr);  // empty
  EXPECT_EQ(utils_dequeue(nullptr), nullptr);
  EXPECT_EQ(contents(), std::vector<void *>{});
}

TEST_F(TransportQueue, LeavesTheBuffersOwnGkiQueueLinkAlone) {
  BUFFER_Q gki_q;
  GKI_init_q(&gki_q);
  GKI_enqueue(&gki_q, bufs_[0]);
  GKI_enqueue(&gki_q, bufs_[1]);
  // Queued in the opposite order to the GKI queue: with one shared link the two getnext checks
  // below could not both hold.
  utils_enqueue(&q_, bufs_[1]);
  utils_enqueue(&q_, bufs_[0]);
  EXPECT_EQ(GKI_getnext(bufs_[0]), bufs_[1]);
  EXPECT_EQ(utils_getnext(bufs_[1]), bufs_[0]);
  utils_dequeue(&q_);
  utils_dequeue(&q_);
  EXPECT_EQ(GKI_dequeue(&gki_q), bufs_[0]);
  EXPECT_EQ(GKI_dequeue(&gki_q), bufs_[1]);
}

// 0x1234 is 0001 0010 0011 0100, which reads backwards as 0010 1100 0100 1000, or 0x2C48. A plain
// byte swap would give 0x3412 and fail, though it would pass the 0x00FF row.
TEST(Bitrev16, ReversesAllSixteenBits) {
  const std::pair<uint16_t, uint16_t> table[] = {
      {0x0000, 0x0000}, {0x0001, 0x8000}, {0x8000, 0x0001}, {0x00FF, 0xFF00}, {0x1234, 0x2C48}, {0xFFFF, 0xFFFF},
  };
  for (const auto &[in, out] : table) EXPECT_EQ(bitrev16(in), out) << std::hex << in;
}

}  // namespace
