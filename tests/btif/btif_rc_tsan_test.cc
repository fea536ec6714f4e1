// ctest: LABELS=tsan TIMEOUT=300
// ctest: WRAP=BTA_AvRemoteCmd,BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvCloseRc,BTM_SecReadDevName
// The product's thread sends keys and metadata requests in a loop, taking
// labels, while the phone's answers and the label expiries free them on the
// BTIF task: every request that was taken gets exactly one report, and at
// the end every label is free again.
#include <thread>

#include "rc_hal_world.h"
#include "thread_timers.h"

namespace {

using namespace rc_world;

class RcHalTsanTest : public RcHalWorld {};

TEST_F(RcHalTsanTest, LabelsTakenOnTheProductsThreadAndFreedOnTheBtifTaskStayConsistent) {
  freeze_clock();
  connect_a(0x0041);
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::thread product([&] {
    for (int i = 0; i < 300; ++i) {
      if (ctrl()->send_passthrough_cmd(kA, 0x44, static_cast<uint8_t>(i & 1)) == 0) accepted.fetch_add(1);
      if (ctrl()->send_get_pstatus_cmd(kA) == 0) accepted.fetch_add(1);
      if (ctrl()->register_notification(kA, 1, 0) == 0) accepted.fetch_add(1);
    }
    done = true;
  });
  int reports = 0;
  int round = 0;
  auto phone = [&](const Log &log) {
    for (const std::string &line : log) {
      const int label = label_of(line);
      if (line.rfind("RemoteCmd", 0) == 0) {
        passthrough_rsp(0, static_cast<uint8_t>(label), 0x44, 1, 9);
      } else if (line.rfind("MetaCmd 0", 0) == 0 && line.find(" 30 00 00 00") != std::string::npos) {
        // Every other play status is left to time out.
        if (++round % 2 == 0) meta_rsp(0, static_cast<uint8_t>(label), AVRC_RSP_IMPL_STBL, pdu(0x30, Bytes(9, 0)));
      } else if (line.rfind("MetaCmd 0", 0) == 0) {
        meta_rsp(0, static_cast<uint8_t>(label), AVRC_RSP_REJ, pdu(0x31, {0x01}));
      } else {
        ++reports;
      }
    }
  };
  while (!done.load()) {
    phone(take());
    pass_ms(2000);
  }
  product.join();
  for (int i = 0; i < 5; ++i) {
    phone(take());
    pass_ms(6000);
  }
  phone(take());
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(accepted.load(), reports) << "one report per request taken";
  for (int i = 0; i < 15; ++i) ASSERT_EQ(0, ctrl()->send_passthrough_cmd(kA, 0x45, 0)) << "label " << i << " is free";
}

}  // namespace
