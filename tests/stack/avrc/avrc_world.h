// A world for direct tests of the AVRCP codec: the pools, AVRCP started
// afresh, and every pool back at its baseline when a test ends.
#pragma once

#include <gtest/gtest.h>

#include "avrc_api.h"
#include "avrc_int.h"
#include "avrc_msgs.h"
#include "gki.h"
#include "gki_task_kit.h"

namespace avrctest {

using namespace qxtest::avrc;

// Marks a packet a caller hands over.
inline void set_hdr(BT_HDR *p_pkt, uint16_t event, uint16_t offset, uint16_t layer_specific, uint16_t len = 0) {
  p_pkt->event = event;
  p_pkt->len = len;
  p_pkt->offset = offset;
  p_pkt->layer_specific = layer_specific;
}

class AvrcWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    baseline_ = qxtest::pools_in_use();
    AVRC_Init();
  }
  void TearDown() override {
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }
  // Every buffer a builder could take (the pools of 2176 bytes and more
  // that anyone may use), held until released.
  void take_every_large_buffer() {
    while (void *p = GKI_getbuf(AVRC_CMD_BUF_SIZE)) held_.push_back(p);
  }
  void release_held() {
    for (void *p : held_) GKI_freebuf(p);
    held_.clear();
  }

  qxtest::PoolUse baseline_{};
  std::vector<void *> held_;
};

}  // namespace avrctest
