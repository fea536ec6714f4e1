// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// The head unit brought up by the adapter manager on a stack in this
// process over btvirt (stack_host.h, left to the product): power on and off
// through the product's own adapter table with a recording application
// record, the callback thread recorded at the BTIF task's start, a second
// enable, Deinit while on and Init again; controller failures injected at
// the controller front end in states 2 and 3, each keeping the HCI log under
// its ".error" name, raising its code, and a new enable bringing the
// adapter up again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_record.h"
#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "h4_stream.h"
#include "log_capture.h"
#include "qx_cbk.h"
#include "qxm_am.h"
#include "stack_host.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using namespace qxtest;

namespace {

// One stack for the cases (a process boots one stack), in this order.
class HeadUnit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    btvirt_ = new BtvirtServer;
    root_ = new TempDir;
    host_ = new StackHost;
    std::string error;
    ASSERT_TRUE(btvirt_->start(&error)) << error;
    StackHost::Options o;
    o.product_init = true;
    ASSERT_TRUE(host_->start(btvirt_->socket_path(), root_->path(), o, &error)) << error;
  }
  static void TearDownTestSuite() {
    host_->stop();
    for (const std::string &log : {host_->btsnoop_path(), host_->btsnoop_path() + ".error"})
      if (std::filesystem::exists(log)) {
        EXPECT_EQ(tshark_problems(log), std::vector<std::string>{}) << log;
      }
    delete host_;
    delete root_;
    delete btvirt_;
  }
  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    QX_CBK_Init(app_.record());
  }
  void TearDown() override {
    QXMAM_Deinit();
    QX_CBK_Init(nullptr);
  }
  // Power on as the application asks for it: the adapter reports on, the
  // application hears it, and the scan-mode report sets the user flag.
  void power_on() {
    const size_t ons = count_enable_states(0);
    ASSERT_EQ(QXMAM_Enable(), 0);
    ASSERT_TRUE(wait_enable_state(0, ons + 1)) << log_.dump();
    ASSERT_TRUE(wait_flag(QXMAM_GetLocalUserPower, 1));
  }
  size_t count_enable_states(int64_t state) {
    size_t n = 0;
    for (const AppEvent &e : app_.events_of("BtEnableState")) n += e.values[0] == state;
    return n;
  }
  bool wait_enable_state(int64_t state, size_t count, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count_enable_states(state) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  static bool wait_flag(int (*get)(int32_t *), int32_t want, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int32_t v = -1;
    while (get(&v) == 0 && v != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return v == want;
  }
  static int32_t flag(int (*get)(int32_t *)) {
    int32_t v = -1;
    get(&v);
    return v;
  }

  static BtvirtServer *btvirt_;
  static TempDir *root_;
  static StackHost *host_;
  AppRecord app_;
  LogCapture log_;
};
BtvirtServer *HeadUnit::btvirt_ = nullptr;
TempDir *HeadUnit::root_ = nullptr;
StackHost *HeadUnit::host_ = nullptr;

TEST_F(HeadUnit, PowerOnAndOffThroughTheProductsTable) {
  ASSERT_EQ(QXMAM_Init(), 0);
  power_on();
  EXPECT_EQ(flag(QXMAM_GetLocalDevicePower), 1);
  EXPECT_FALSE(log_.contains("callback QX_CBK_BtEnableState is not btif thread")) << log_.dump();
  EXPECT_TRUE(log_.contains("tivra_ADM QXM_CBK_AdapterStateChanged(")) << log_.dump();
  EXPECT_EQ(QXMAM_Enable(), 5);

  ASSERT_EQ(QXMAM_Disable(), 0);
  ASSERT_TRUE(wait_enable_state(1, 1));
  EXPECT_EQ(flag(QXMAM_GetLocalDevicePower), 0);
  EXPECT_EQ(flag(QXMAM_GetLocalUserPower), 0);
  EXPECT_EQ(QXMAM_Disable(), 5);

  // Deinit while on, and the whole way again in the same process.
  power_on();
  ASSERT_EQ(QXMAM_Deinit(), 0);
  EXPECT_EQ(flag(QXMAM_GetLocalDevicePower), 0);
  EXPECT_EQ(QXMAM_Enable(), 2);
  ASSERT_EQ(QXMAM_Init(), 0);
  power_on();
  EXPECT_FALSE(log_.contains("is not btif thread")) << log_.dump();
  ASSERT_EQ(QXMAM_Deinit(), 0);
}

// The HCI log stays open across a failure and the enable after it, so the
// first failure of a stack keeps what that stack logged; a later one finds
// nothing at the configured name.
TEST_F(HeadUnit, ControllerFailuresKeepTheHciLogRaiseTheirCodesAndTheAdapterComesBack) {
  ASSERT_EQ(QXMAM_Init(), 0);
  power_on();
  struct Row {
    int state;
    int64_t code;
    Bytes fault;
  };
  const Row rows[] = {{2, 257, h4::hardware_error(0x01)}, {3, 259, h4::junk(2100)}};
  const std::string kept = host_->btsnoop_path() + ".error";
  for (const Row &r : rows) {
    SCOPED_TRACE(r.state);
    app_.clear();
    host_->front().inject(r.fault);
    auto diag = app_.wait_event("DiagMessage", {r.code}, 30s);
    ASSERT_TRUE(diag.has_value()) << log_.dump();
    EXPECT_EQ(count_enable_states(1), 1u);
    EXPECT_EQ(flag(QXMAM_GetLocalDevicePower), 0);
    EXPECT_EQ(flag(QXMAM_GetLocalUserPower), 0);
    EXPECT_TRUE(log_.contains("ADAPTER_STATE_UPDATED : OFF"));
    if (r.state == 2) {
      ASSERT_TRUE(std::filesystem::exists(kept));
      EXPECT_FALSE(std::filesystem::exists(host_->btsnoop_path()));
      EXPECT_GT(std::filesystem::file_size(kept), 16u) << "the log's records are in the kept file";
    }
    host_->front().resume();
    host_->front().power_cycle();
    power_on();
  }
  ASSERT_EQ(QXMAM_Deinit(), 0);
}

}  // namespace
