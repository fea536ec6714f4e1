// The device manager's call-outs: the IO-capability exchange reaches the
// HAL's bonding, which sets only the authentication requirement, and the link
// key upgrade flag keeps the caller's value.
#include <gtest/gtest.h>

#include <string.h>

#include "bta_dm_co.h"
#include "btif_dm.h"

namespace {

TEST(BtaDmCoTest, IoRequestAndResponseReachTheHalsBonding) {
  memset(&pairing_cb, 0, sizeof(pairing_cb));
  BD_ADDR peer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
  tBTA_IO_CAP io_cap = 1;
  tBTA_OOB_DATA oob = 0;
  tBTA_AUTH_REQ auth = 0x03;
  // This side pages for a profile: the MITM wish becomes general bonding.
  bta_dm_co_io_req(peer, &io_cap, &oob, &auth, true);
  EXPECT_EQ(io_cap, 1) << "the IO capability stays as proposed";
  EXPECT_EQ(oob, 0) << "the OOB flag stays as proposed";
  EXPECT_EQ(auth, 0x05);
  // The peer pairs, no input and no output, asking for dedicated bonding:
  // its bonding wish is taken and its capability bit asks for MITM.
  bta_dm_co_io_rsp(peer, 3, 0, 0x02);
  EXPECT_EQ(pairing_cb.io_cap, 3);
  EXPECT_EQ(pairing_cb.auth_req, 0x02);
  auth = 0x00;
  bta_dm_co_io_req(peer, &io_cap, &oob, &auth, false);
  EXPECT_EQ(io_cap, 1);
  EXPECT_EQ(auth, 0x03);
  memset(&pairing_cb, 0, sizeof(pairing_cb));

  bool upgrade = true;
  bta_dm_co_lk_upgrade(peer, &upgrade);
  EXPECT_TRUE(upgrade);
  upgrade = false;
  bta_dm_co_lk_upgrade(peer, &upgrade);
  EXPECT_FALSE(upgrade);
  EXPECT_TRUE(bta_dm_co_get_compress_memory(0, nullptr, nullptr));
}

}  // namespace
