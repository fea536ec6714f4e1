// ctest: WRAP=bta_hf_client_at_init
// ctest: LABELS=tsan
// The unit's blocks are taken from two tasks: the product's open on its own
// task and a phone's incoming connection on the stack task. Two takers at
// the same moment must get two different blocks, each with its own address.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "bta_hf_client_int.h"

extern "C" void __wrap_bta_hf_client_at_init(tBTA_HF_CLIENT_CB *) {}

namespace {

const BD_ADDR kFirst = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01};
const BD_ADDR kSecond = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x02};

TEST(HfClientBlocks, TwoTakersAtOnceGetTwoBlocksEachWithItsAddress) {
  bta_hf_client_cb_arr.max_devices = 2;
  for (int round = 0; round < 300; ++round) {
    for (auto &cb : bta_hf_client_cb_arr.cb) bta_hf_client_free_block(&cb);
    std::atomic<int> ready{0};
    uint16_t first = 0, second = 0;
    bool first_ok = false, second_ok = false;
    auto take = [&ready](const BD_ADDR addr, uint16_t *handle, bool *ok) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      *ok = bta_hf_client_allocate_handle(addr, handle);
    };
    std::thread a(take, kFirst, &first, &first_ok);
    std::thread b(take, kSecond, &second, &second_ok);
    a.join();
    b.join();
    ASSERT_TRUE(first_ok && second_ok) << "round " << round;
    ASSERT_NE(first, second) << "round " << round;
    EXPECT_EQ(memcmp(bta_hf_client_cb_arr.cb[first - 1].peer_addr, kFirst, BD_ADDR_LEN), 0);
    EXPECT_EQ(memcmp(bta_hf_client_cb_arr.cb[second - 1].peer_addr, kSecond, BD_ADDR_LEN), 0);
  }
  for (auto &cb : bta_hf_client_cb_arr.cb) bta_hf_client_free_block(&cb);
}

}  // namespace
