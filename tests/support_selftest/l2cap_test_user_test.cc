// The test L2CAP user on its own: its registration and security record,
// and its data check, which must catch a lost, reordered, corrupted or cut
// SDU (a checker that passes everything proves nothing).
#include <gtest/gtest.h>

#include "btm_api.h"
#include "l2cap_test_user.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

constexpr uint16_t kLcid = 0x0040;

class L2capTestUserTest : public ::testing::Test {
 protected:
  void TearDown() override {
    rig_.run([] { L2capTestUser::instance().reset(); });
  }
  // Feeds SDUs of these sequence numbers; the receiver's error count.
  uint32_t errors_after(const std::vector<uint32_t> &seqs, bool corrupt_last = false, uint16_t size = 100) {
    uint32_t errors = 0;
    rig_.run([&] {
      L2capTestUser &u = L2capTestUser::instance();
      u.reset();
      for (size_t i = 0; i < seqs.size(); ++i) {
        BT_HDR *p = L2capTestUser::make_sdu(seqs[i], size);
        ASSERT_NE(p, nullptr);
        if (corrupt_last && i + 1 == seqs.size()) reinterpret_cast<uint8_t *>(p + 1)[p->offset + p->len - 1] ^= 0x01;
        u.receive(kLcid, p);
      }
      errors = u.stats(kLcid).rx_errors;
      EXPECT_EQ(u.stats(kLcid).rx_sdus, seqs.size());
    });
    return errors;
  }

  StackRig rig_;
};

TEST_F(L2capTestUserTest, TheDataCheckCatchesLossReorderAndCorruption) {
  EXPECT_EQ(errors_after({0, 1, 2, 3}), 0u);
  EXPECT_EQ(errors_after({0, 2, 3}), 1u);     // one lost: the next is out of turn, then in turn again
  EXPECT_EQ(errors_after({0, 2, 1, 3}), 3u);  // swapped
  EXPECT_EQ(errors_after({0, 1}, true), 1u);  // one byte flipped
  EXPECT_EQ(errors_after({0, 1}, false, 4), 0u);  // the seq field alone
  // An SDU too short for its seq field.
  uint32_t errors = 0;
  rig_.run([&] {
    L2capTestUser &u = L2capTestUser::instance();
    u.reset();
    BT_HDR *p = L2capTestUser::make_sdu(0, 4);
    p->len = 3;
    u.receive(kLcid, p);
    errors = u.stats(kLcid).rx_errors;
  });
  EXPECT_EQ(errors, 1u);
}

TEST_F(L2capTestUserTest, SduSizesCoverTheWholeRangeUpToTheMtu) {
  std::vector<bool> seen(1692, false);
  for (uint32_t seq = 0; seq < 20000; ++seq) {
    const uint16_t n = L2capTestUser::sdu_size(seq, 1691);
    ASSERT_GE(n, 4);
    ASSERT_LE(n, 1691);
    seen[n] = true;
  }
  for (uint16_t n = 4; n <= 1691; ++n) EXPECT_TRUE(seen[n]) << n;
}

TEST_F(L2capTestUserTest, RegistersWithASecurityRecordAndRefusesWhatL2capRefuses) {
  uint16_t good = 0, even = 0, again = 0;
  rig_.run([&] {
    L2capTestUser &u = L2capTestUser::instance();
    L2capTestUser::Psm p;
    p.psm = 0x1001;
    p.sec_level = BTM_SEC_IN_AUTHENTICATE | BTM_SEC_OUT_AUTHENTICATE;
    good = u.add(p);
    p.psm = 0x1002;  // not a valid PSM
    even = u.add(p);
    p.psm = 0x1003;
    p.service_id = 51;
    again = u.add(p);
    // Writing on a channel it does not know is refused, nothing queued.
    EXPECT_FALSE(u.write(0x0099, 1000, 100));
    EXPECT_TRUE(u.events().empty());
  });
  EXPECT_EQ(good, 0x1001);
  EXPECT_EQ(even, 0);
  EXPECT_EQ(again, 0x1003);
}

}  // namespace
}  // namespace qxtest
