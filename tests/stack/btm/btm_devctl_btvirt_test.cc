// ctest: RESOURCE_LOCK=btvirt TIMEOUT=120
// ctest: WRAP=bta_sys_event
// The controller bring-up end to end: the stack booted with the real HCI and
// vendor libraries on the emulated controller behind the controller front.
// The link manager's bring-up reaches the ready state with the commands the
// emulated controller's version and features call for, learns what it
// reported, and reports the device up exactly once.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bt_trace.h"
#include "bta_sys.h"
#include "bta_sys_watch.h"
#include "bte_main.h"
#include "btif_core_standin.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btm_test_controller.h"
#include "btu.h"
#include "btvirt_server.h"
#include "controller_front.h"
#include "controller_profile.h"
#include "hcd_file.h"
#include "log_capture.h"
#include "qx_paths.h"
#include "standin_calls.h"
#include "temp_dir.h"
#include "upio.h"

QXTEST_WATCH_BTA_SYS_EVENTS()

namespace {

using namespace std::chrono_literals;
using namespace qxtest;

constexpr const char *kChipName = "BCM43241B0";


// The commands of the link manager's bring-up; the vendor preload and the
// transport's postload send commands of their own around them.
const std::vector<uint16_t> kBringupOpcodes = {0x0C03, 0x1005, 0x0C33, 0x1001, 0x1009,
                                               0x1002, 0x1003, 0x1004, 0x0C56};

class BtvirtBringUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(btvirt_.start(&error)) << error;
    ControllerFront::Options options;
    options.chip_name = kChipName;
    front_ = std::make_unique<ControllerFront>(std::make_unique<BtvirtLink>(btvirt_.socket_path()), options);
    ASSERT_TRUE(front_->start(&error)) << error;
    root_.write("etc/bluetooth/tessomar_hw.conf",
                "UartPort = " + front_->slave_path() + "\nFwPatchFilePath = " + root_.file("fw") + "\n");
    write_hcd(root_, std::string("fw/") + kChipName + ".hcd", sample_patch(3));
    // The link manager's event lines: what the bring-up learnt.
    root_.write("etc/bluetooth/bt_stack.conf", "TraceConf=true\nTRC_BTM=4\n");
    root_.write("sys/class/rfkill/rfkill0/type", "bluetooth\n");
    root_.write("sys/class/rfkill/rfkill0/state", "0");
    qx_set_root_prefix(root_.path().c_str());
    upio_forget_rfkill();
    standin_calls_clear();

    bte_main_boot_entry();
    ASSERT_EQ(btif_standin_task_start(), 0);
    started_ = true;
    bte_main_enable();
  }
  void TearDown() override {
    if (started_) {
      bte_main_disable();
      btif_standin_task_stop();
      bte_main_shutdown();
    }
    front_.reset();
    btvirt_.stop();
    upio_forget_rfkill();
    qx_set_root_prefix(nullptr);
  }

  // The stack's commands from its own HCI Reset on (the preload's come
  // first), those of the bring-up only.
  std::vector<uint16_t> bringup_commands() const {
    std::vector<uint16_t> all = front_->host_opcodes();
    // The preload ends with its Read BD_ADDR after the patch; the stack's
    // first command is its Reset.
    auto from = std::find(all.begin(), all.end(), 0xFC4E);  // Launch RAM
    if (from == all.end()) return {};
    from = std::find(from, all.end(), 0x1009);
    if (from == all.end()) return {};
    std::vector<uint16_t> out;
    for (auto it = from + 1; it != all.end(); ++it)
      if (std::find(kBringupOpcodes.begin(), kBringupOpcodes.end(), *it) != kBringupOpcodes.end()) out.push_back(*it);
    return out;
  }

  BtvirtServer btvirt_;
  std::unique_ptr<ControllerFront> front_;
  TempDir root_;
  LogCapture log_;
  bool started_ = false;
};

TEST_F(BtvirtBringUpTest, ReachesReadyWithWhatTheControllerReported) {
  // The device-up status reaches the system manager on the stack task.
  ASSERT_TRUE(standin_wait_for("bta_sys hw event", 1, 30000)) << log_.dump();

  // HCI 5 with Simple Pairing: supported commands, extended features pages
  // 0 and 1, Simple Pairing on, page 1 once more, then the security
  // manager's own Simple Pairing set-up. The transport's postload reads the
  // buffer size too, so 0x1005 may come twice. The set-up's commands may
  // still be queued when the device is reported up: the wait ends once they
  // have all reached the controller.
  const std::vector<uint16_t> expected = {0x0C03, 0x1005, 0x0C33, 0x1001, 0x1009, 0x1002,
                                          0x1004, 0x1004, 0x0C56, 0x1004, 0x0C56};
  const auto seen_commands = [&] {
    std::vector<uint16_t> commands = bringup_commands();
    if (commands.size() > 2) {
      const auto postload_read = std::find(commands.begin() + 2, commands.end(), 0x1005);
      if (postload_read != commands.end()) commands.erase(postload_read);
    }
    return commands;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen_commands().size() < expected.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen_commands(), expected) << log_.dump();
  EXPECT_TRUE(front_->violations().empty()) << front_->violations().front();

  // What the emulated controller reported, as the link manager holds it.
  uint8_t up = 0;
  tBTM_LOCAL_VERSION version{};
  tBTM_RESULT version_result = BTM_DEV_RESET;
  BD_ADDR addr = {};
  uint8_t page0[8] = {}, page1[8] = {};
  uint16_t acl_types = 0, sco_types = 0, link_policy = 0;
  uint8_t ext_features_cmd = 0;
  // Read where the link manager runs: on the stack task, from a timer
  // entry's function (the stack task's own mechanism for work of others).
  struct Reading {
    GKI_TIMER_ENTRY tle{};
    std::function<void()> fn;
    std::promise<void> done;
  };
  static Reading *current = nullptr;
  Reading reading;
  reading.fn = [&] {
    up = BTM_IsDeviceUp();
    version_result = BTM_ReadLocalVersion(&version);
    BTM_GetLocalDeviceAddr(addr);
    memcpy(page0, BTM_ReadLocalExtendedFeatures(0), 8);
    memcpy(page1, BTM_ReadLocalExtendedFeatures(1), 8);
    acl_types = btm_cb.devcb.btm_acl_pkt_types_supported;
    sco_types = btm_cb.devcb.btm_sco_pkt_types_supported;
    link_policy = btm_cb.acl_cb.btm_def_link_policy;
    ext_features_cmd = btm_cb.devcb.supported_cmds[14];
  };
  current = &reading;
  reading.tle.param = reinterpret_cast<uintptr_t>(+[](GKI_TIMER_ENTRY *) {
    current->fn();
    current->done.set_value();
  });
  std::future<void> read = reading.done.get_future();
  btu_start_quick_timer(&reading.tle, BTU_TTYPE_USER_FUNC, 0);
  GKI_send_event(BTU_TASK, TIMER_2_EVT_MASK);
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(up, 1);
  ASSERT_EQ(version_result, BTM_SUCCESS);
  EXPECT_EQ(version.hci_version, 5);
  EXPECT_EQ(version.manufacturer, 0x05F1);
  const BD_ADDR first_emulated = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
  EXPECT_EQ(memcmp(addr, first_emulated, BD_ADDR_LEN), 0);
  EXPECT_EQ(memcmp(page0, qxtest::kEmulatedFeatures.data(), 8), 0);
  EXPECT_EQ(page1[0] & 0x01, 0x01);  // host Simple Pairing, once written
  EXPECT_EQ(ext_features_cmd & 0x40, 0x40);
  EXPECT_EQ(acl_types, 0x331E);
  EXPECT_EQ(sco_types, 0x03C9);
  EXPECT_EQ(link_policy, 0x0005);
  // ACL buffers of 192 bytes.
  EXPECT_EQ(BTU_AclPktSize(), 196);
  EXPECT_TRUE(log_.contains("BTM controller buffers: ACL 1 x 192 bytes, SCO 0 x 0 bytes")) << log_.dump();

  // Up exactly once, and no failure reported to the HAL task.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(btmtest::standin_args("bta_sys hw event"), (std::vector<uintptr_t>{BTA_SYS_EVT_STACK_ENABLED_EVT}));
  EXPECT_EQ(standin_calls_of("bta_sys hw event off the stack task"), 0u);
  EXPECT_FALSE(log_.contains("controller failure event")) << log_.dump();
}

}  // namespace
