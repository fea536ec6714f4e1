// The device manager's call-outs: the IO-capability values reach the HAL's
// bonding unchanged, and the link key upgrade flag keeps the caller's value.
#include <gtest/gtest.h>

#include "bta_dm_co.h"
#include "gki_task_kit.h"

namespace {

using qxtest::Call;
using qxtest::calls;

TEST(BtaDmCoTest, IoRequestAndResponsePassTheirValuesUnchanged) {
  standin_calls_clear();
  BD_ADDR peer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
  tBTA_IO_CAP io_cap = 1;
  tBTA_OOB_DATA oob = 0;
  tBTA_AUTH_REQ auth = 0x03;
  bta_dm_co_io_req(peer, &io_cap, &oob, &auth, true);
  EXPECT_EQ(io_cap, 1);
  EXPECT_EQ(oob, 0);
  EXPECT_EQ(auth, 0x03);
  bta_dm_co_io_rsp(peer, 3, 0, 0x05);
  EXPECT_EQ(calls(), (std::vector<Call>{{"btif_dm_proc_io_req", reinterpret_cast<uintptr_t>(&auth)},
                                        {"btif_dm_proc_io_rsp", 0x05}}));

  bool upgrade = true;
  bta_dm_co_lk_upgrade(peer, &upgrade);
  EXPECT_TRUE(upgrade);
  upgrade = false;
  bta_dm_co_lk_upgrade(peer, &upgrade);
  EXPECT_FALSE(upgrade);
  EXPECT_TRUE(bta_dm_co_get_compress_memory(0, nullptr, nullptr));
}

}  // namespace
