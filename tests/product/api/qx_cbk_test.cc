// ctest: LABELS=tsan
#include <gtest/gtest.h>

#include <time.h>

#include "log_capture.h"
#include "qx_cbk.h"

namespace {

// The argument is the address of a local, so the event is read back while that local is in scope.
// 526 is 0x20e, the form the notify line prints.
TEST(DiagMessage, DeliversCodeAndArgumentWithHubLines) {
  qxtest::LogCapture log;
  qxtest::DiagRecorder diag;
  int descriptor = 7;
  QX_CBK_DiagMessage(526, reinterpret_cast<intptr_t>(&descriptor));
  auto events = diag.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 526u);
  EXPECT_EQ(*reinterpret_cast<int *>(events[0].argument), 7);  // a full pointer survives
  EXPECT_TRUE(log.contains("notify (20e)\n"));
  EXPECT_TRUE(log.contains("Tessomar_cb QX_CBK_DiagMessage("));
  EXPECT_TRUE(log.contains("): Finished\n"));
}

TEST(DiagMessage, NoRecordOrNoSlotDropsSilentlyAndLogSwitchGatesLines) {
  qxtest::LogCapture log(false);
  QX_CBK_Init(nullptr);
  QX_CBK_DiagMessage(0x104, 0);
  // A record with zeroed slots is tried separately from having no record at all.
  QXBT_CALLBACKS empty{};
  QX_CBK_Init(&empty);
  QX_CBK_DiagMessage(0x104, 0);
  QX_CBK_Init(nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(TimeoutDiagMessage, RaisesOnlyOnceTheDeadlineIsReached) {
  qxtest::DiagRecorder diag;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec future{now.tv_sec + 60, now.tv_nsec};
  QX_CBK_Timeout_DiagMessage(270, &future);
  EXPECT_EQ(diag.count(270), 0u);
  // The seconds tie with now, so the nanoseconds must decide; 0 is never later than now.tv_nsec.
  timespec same_second_earlier{now.tv_sec, 0};
  QX_CBK_Timeout_DiagMessage(270, &same_second_earlier);
  // The nanoseconds are at their largest, so a comparison that ignored the seconds would take this
  // past deadline as still ahead.
  timespec past{now.tv_sec - 1, 999999999};
  QX_CBK_Timeout_DiagMessage(271, &past);
  EXPECT_EQ(diag.count(270), 1u);
  EXPECT_EQ(diag.count(271), 1u);
}

}  // namespace
