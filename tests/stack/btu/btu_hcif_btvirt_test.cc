// ctest: LABELS=tsan RESOURCE_LOCK=btvirt TIMEOUT=60
// The command flow against the emulated controller: after a completed
// command the liveness probe is due in 12 seconds, goes out when the
// one-shot list says so, and is answered (the emulated controller answers it
// with a Command Status "Unknown HCI Command", which matches the probe), so
// the probe keeps cycling with no command timeout.
#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <thread>

#include "btm_api.h"
#include "btm_int.h"
#include "btu.h"
#include "btvirt_server.h"
#include "hcif_standin_log.h"
#include "hcimsgs.h"
#include "stack_rig.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

class BtvirtCmdFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(&error)) << error;
    link_ = std::make_unique<BtvirtLink>(server_.socket_path());
    link_->allow_unknown(0x0000);  // the probe
    ASSERT_TRUE(rig_.attach(*link_, &error)) << error;
  }
  void TearDown() override {
    rig_.detach();
    auto violations = rig_.violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
  }
  // Waits (generously) until `pred` holds on the stack task.
  bool wait_until(const std::function<bool()> &pred) { return rig_.wait_until(pred, 10s); }
  BtvirtServer server_;
  std::unique_ptr<BtvirtLink> link_;
  StackRig rig_;
};

TEST_F(BtvirtCmdFlowTest, IdleStackProbesEveryTwelveSecondsAndIsAnswered) {
  rig_.run([] { btsnd_hcic_reset(0); });
  rig_.run([] { btsnd_hcic_read_bd_addr(); });
  // The link manager has the first emulated controller's address.
  ASSERT_TRUE(wait_until([] {
    static const BD_ADDR kFirst = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
    BD_ADDR addr;
    BTM_GetLocalDeviceAddr(addr);
    return memcmp(addr, kFirst, BD_ADDR_LEN) == 0;
  }));
  EXPECT_EQ(rig_.cmd_timeout_left(), 0);

  for (int round = 0; round < 3; ++round) {
    // Quiet since the last answer: the probe is due 12 s (1200 ticks) on.
    ASSERT_EQ(rig_.probe_ticks_left(), 1200) << "round " << round;
    const size_t before = rig_.sent().size();
    rig_.fire_oneshot_list();
    EXPECT_EQ(rig_.sent().size(), before + 1);
    EXPECT_EQ(rig_.sent_opcodes().back(), 0x0000);
    // The answer matches the probe's copy: no timeout left, probe re-armed.
    ASSERT_TRUE(wait_until([] { return btu_remaining_time(&btu_cb.hci_cmd_cb.cmd_cmpl_timer) == 0; }));
  }
  EXPECT_EQ(rig_.probe_ticks_left(), 1200);
  EXPECT_TRUE(StackRig::device_statuses().empty());
  EXPECT_TRUE(rig_.hal_events().empty());
  EXPECT_EQ(rig_.sent_opcodes(), (std::vector<uint16_t>{0x0C03, 0x1009, 0x0000, 0x0000, 0x0000}));
}

TEST_F(BtvirtCmdFlowTest, GetLinkQualityRefusedByTheControllerEndsInAFailure) {
  rig_.run([] { btsnd_hcic_reset(0); });
  link_->allow_unknown(0x1403);
  // The read's owner on a link record of handle 0x0042 (no real link: the
  // controller refuses the command before it looks at the handle).
  static constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  rig_.run([] {
    tBTM_ACL_LINK &p = btm_cb.acl_cb.acl_db[0];
    p.in_use = 1;
    p.hci_handle = 0x0042;
    memcpy(p.remote_addr, kPeer, BD_ADDR_LEN);
    ASSERT_EQ(BTM_ReadLinkQuality(kPeer,
                                  [](void *r) {
                                    const auto *q = static_cast<const tBTM_LINK_READING *>(r);
                                    hcif_standin_record("link quality(%u, 0x%02x)", q->status, q->hci_status);
                                  }),
              BTM_CMD_STARTED);
  });
  ASSERT_TRUE(wait_until([] {
    auto calls = hcif_standin_calls();
    return !calls.empty() && calls.back() == "link quality(10, 0x01)";
  }));
  EXPECT_EQ(rig_.cmd_timeout_left(), 0);
}

}  // namespace
}  // namespace qxtest
