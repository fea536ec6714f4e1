// The HAL world of the object push tests: the pools' baseline is taken once
// the stack is up, and each case ends with every buffer back in its pool. A
// push a case left on its way (its page answered, its search running) ends
// with the phone's link first.
#pragma once

#include <mutex>

#include "hal_dm_world.h"

namespace qxtest {

class OppHalWorld : public HalDmWorld {
 protected:
  void SetUp() override {
    HalDmWorld::SetUp();
    ASSERT_FALSE(HasFailure());
    baseline_ = pools_at_rest();
  }
  // Called by the case's fixture once its interface is gone.
  void expect_pools_back(const uint8_t *peer) {
    wait_until([&] { return link_up(peer) || pools_in_use() == baseline_; }, 5000);
    if (link_up(peer)) {
      link_lost(peer);
      settle();
    }
    EXPECT_EQ(pools_at_rest(), baseline_) << "every buffer back in its pool";
  }
  bool link_up(const uint8_t *addr) {
    std::lock_guard<std::mutex> lock(peers_->mu);
    return peers_->links.count(handle_of(addr)) > 0;
  }

  PoolUse baseline_{};
};

}  // namespace qxtest
