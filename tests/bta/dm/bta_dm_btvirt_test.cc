// ctest: RESOURCE_LOCK=btvirt TIMEOUT=240
// ctest: WRAP=BTA_EnableBluetooth,bta_sys_event,SDP_SetLocalDiRecord
// The device manager on the emulated controller, brought up by the HAL as
// the product does, with a recording security callback in front of the
// HAL's: the enable with the hardware state machine and what the
// controller is told, a second enable refused, the disable and a new
// enable, and the Device ID records of bt_did.conf.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "btif_api.h"
#include "btm_link_api.h"
#include "bta_dm_int.h"
#include "bta_sys_int.h"
#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "did_records.h"
#include "gki_task_kit.h"
#include "h4_stream.h"
#include "hal_recorder.h"
#include "stack_host.h"
#include "standin_calls.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SecSeen {
  uint8_t event;
  tBTA_STATUS status;
  std::string addr;
  Clock::time_point at;
};
std::mutex g_mu;
std::vector<SecSeen> g_sec;            // through the HAL's callback
std::vector<SecSeen> g_second;         // through the second enable's
tBTA_DM_SEC_CBACK *g_hal_cback = nullptr;
std::vector<Clock::time_point> g_hw_disable_at;
std::vector<bool> g_di_on_stack;

void record(std::vector<SecSeen> &into, tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  SecSeen s{event, 0, "", Clock::now()};
  if (event == BTA_DM_ENABLE_EVT && p_data != nullptr) {
    s.status = p_data->enable.status;
    s.addr = qxtest::addr_text(p_data->enable.bd_addr);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  into.push_back(s);
}

void recording_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  record(g_sec, event, p_data);
  if (g_hal_cback != nullptr) g_hal_cback(event, p_data);
}
void second_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) { record(g_second, event, p_data); }

size_t count_of(const std::vector<SecSeen> &v, uint8_t event) {
  std::lock_guard<std::mutex> lock(g_mu);
  size_t n = 0;
  for (const SecSeen &s : v) n += s.event == event;
  return n;
}
bool wait_event(const std::vector<SecSeen> &v, uint8_t event, size_t times, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (count_of(v, event) < times) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}
SecSeen last_of(const std::vector<SecSeen> &v, uint8_t event) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if (it->event == event) return *it;
  return {};
}

}  // namespace

extern "C" {
tBTA_STATUS __real_BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback);
tBTA_STATUS __wrap_BTA_EnableBluetooth(tBTA_DM_SEC_CBACK *p_cback) {
  standin_record("BTA_EnableBluetooth", 0);
  g_hal_cback = p_cback;
  return __real_BTA_EnableBluetooth(recording_cback);
}
void __real_bta_sys_event(BT_HDR *p_msg);
void __wrap_bta_sys_event(BT_HDR *p_msg) {
  if (p_msg->event == BTA_SYS_API_DISABLE_EVT) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_hw_disable_at.push_back(Clock::now());
  }
  __real_bta_sys_event(p_msg);
}
tSDP_STATUS __real_SDP_SetLocalDiRecord(const tSDP_DEV_ID_INFO *p_device_info, uint32_t *p_handle);
tSDP_STATUS __wrap_SDP_SetLocalDiRecord(const tSDP_DEV_ID_INFO *p_device_info, uint32_t *p_handle) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_di_on_stack.push_back(GKI_get_taskid() == BTU_TASK);
  }
  return __real_SDP_SetLocalDiRecord(p_device_info, p_handle);
}
}

namespace {

// The parameters of the last command with `opcode` the stack sent.
qxtest::Bytes last_params(qxtest::ControllerFront &front, uint16_t opcode) {
  qxtest::Bytes out;
  for (const qxtest::Bytes &p : front.from_host())
    if (qxtest::h4::command_opcode(p) == opcode) out = qxtest::h4::command_params(p);
  return out;
}

// Runs `fn` on the stack task from the application layer's mailbox, behind
// every message posted there before; false when it did not run in time.
bool run_in_bta(const std::function<void()> &fn) {
  struct Call {
    const std::function<void()> *fn;
    std::promise<void> done;
  } call{&fn, {}};
  std::future<void> finished = call.done.get_future();
  bta_dmexecutecallback(
      [](void *p) {
        auto *c = static_cast<Call *>(p);
        (*c->fn)();
        c->done.set_value();
      },
      &call);
  if (finished.wait_for(10s) == std::future_status::ready) return true;
  finished.wait();  // the call must outlive the callback
  return false;
}

// One stack for the whole program (the stack is a set of globals, its HCI
// log is opened once): the tests run in order on it.
class DmOnBtvirt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    btvirt_ = new qxtest::BtvirtServer;
    root_ = new qxtest::TempDir;
    host_ = new qxtest::StackHost;
    std::string error;
    ASSERT_TRUE(btvirt_->start(&error)) << error;
    root_->write("etc/bluetooth/bt_did.conf",
                 "[DID1]\nvendorId=0x0A12\nvendorIdSource=2\nproductId=0x4321\nversion=0x0102\n"
                 "serviceDescription=Head unit\n"
                 "[DID2]\nproductId=2\nclientExecutableURL=http://example.com/app\n"
                 "[DID3]\nproductId=3\ndocumentationURL=http://example.com/doc\n");
    standin_calls_clear();
    ASSERT_TRUE(host_->start(btvirt_->socket_path(), root_->path(), &error)) << error;
    ASSERT_TRUE(wait_event(g_sec, BTA_DM_ENABLE_EVT, 1, 20s));
  }
  static void TearDownTestSuite() {
    host_->stop();
    btvirt_->stop();
    EXPECT_EQ(qxtest::tshark_problems(host_->btsnoop_path()), std::vector<std::string>{});
    delete host_;
    delete root_;
    delete btvirt_;
  }

  static qxtest::BtvirtServer *btvirt_;
  static qxtest::TempDir *root_;
  static qxtest::StackHost *host_;
};
qxtest::BtvirtServer *DmOnBtvirt::btvirt_;
qxtest::TempDir *DmOnBtvirt::root_;
qxtest::StackHost *DmOnBtvirt::host_;

TEST_F(DmOnBtvirt, EnableReachesOnAndTellsTheController) {
  const SecSeen enable = last_of(g_sec, BTA_DM_ENABLE_EVT);
  EXPECT_EQ(enable.status, BTA_SUCCESS);
  EXPECT_EQ(enable.addr, host_->local_addr());
  uint8_t state = 0;
  ASSERT_TRUE(qxtest::run_on_stack([&] { state = bta_sys_cb.state; }));
  EXPECT_EQ(state, BTA_SYS_HW_ON);
  // Class of device (least significant byte first on the wire), page
  // timeout 4096 slots, default link policy 0x000F.
  EXPECT_EQ(last_params(host_->front(), 0x0C24), (qxtest::Bytes{0x08, 0x04, 0x24}));
  EXPECT_EQ(last_params(host_->front(), 0x0C18), (qxtest::Bytes{0x00, 0x10}));
  // The default link policy 0x000F, less what the controller lacks (the
  // link manager clears those bits: hold and park on the emulated one).
  uint16_t policy = 0;
  uint16_t lacking = 0;
  ASSERT_TRUE(qxtest::run_on_stack([&] {
    policy = bta_dm_cb.cur_policy;
    const uint8_t *f = BTM_ReadLocalFeatures();
    if (!(f[0] & 0x20)) lacking |= BTM_LINK_POLICY_SWITCH;
    if (!(f[0] & 0x40)) lacking |= BTM_LINK_POLICY_HOLD;
    if (!(f[0] & 0x80)) lacking |= BTM_LINK_POLICY_SNIFF;
    if (!(f[1] & 0x01)) lacking |= BTM_LINK_POLICY_PARK;
  }));
  EXPECT_EQ(policy, 0x000F);
  const uint16_t sent_policy = 0x000F & ~lacking;
  EXPECT_EQ(last_params(host_->front(), 0x080F),
            (qxtest::Bytes{static_cast<uint8_t>(sent_policy), static_cast<uint8_t>(sent_policy >> 8)}));

  // A second enable is answered with status 1 and a zero address, and
  // changes nothing.
  const size_t sent = host_->front().host_opcodes().size();
  ASSERT_EQ(__real_BTA_EnableBluetooth(second_cback), BTA_SUCCESS);
  ASSERT_TRUE(wait_event(g_second, BTA_DM_ENABLE_EVT, 1, 5s));
  const SecSeen refused = last_of(g_second, BTA_DM_ENABLE_EVT);
  EXPECT_EQ(refused.status, BTA_FAILURE);
  EXPECT_EQ(refused.addr, "00:00:00:00:00:00");
  ASSERT_TRUE(qxtest::run_on_stack([&] { state = bta_sys_cb.state; }));
  EXPECT_EQ(state, BTA_SYS_HW_ON);
  // Whatever the refusal set going is over once a name read of the test's
  // own, asked for behind every message the refusal could have posted, has
  // come back: a new enable would have read the name first and reported on
  // its completion.
  ASSERT_TRUE(run_in_bta([] {}));
  static std::atomic<bool> fence_done;
  fence_done = false;
  tBTM_RESULT started = BTM_UNKNOWN_ADDR;
  ASSERT_TRUE(run_in_bta([&] { started = BTM_ReadLocalDeviceNameFromController([](void *) { fence_done = true; }); }));
  EXPECT_EQ(started, BTM_CMD_STARTED) << "a name read was under way";
  const auto until = Clock::now() + 5s;
  while (!fence_done && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fence_done);
  EXPECT_EQ(count_of(g_sec, BTA_DM_ENABLE_EVT), 1u);
  const std::vector<uint16_t> opcodes = host_->front().host_opcodes();
  EXPECT_EQ(std::vector<uint16_t>(opcodes.begin() + static_cast<long>(sent), opcodes.end()),
            std::vector<uint16_t>{0x0C14})
      << "the controller was told nothing but the test's name read";
}

TEST_F(DmOnBtvirt, DeviceIdRecordsReachSdpOnTheStackTask) {
  // The records are loaded by the enable's completion at the HAL.
  std::vector<tSDP_DEV_ID_INFO> records;
  for (int i = 0; i < 200 && records.size() < 3; ++i) {
    qxtest::run_on_stack([&] { records = qxtest::did_records(); });
    if (records.size() < 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].vendor, 0x0A12);
  EXPECT_EQ(records[0].vendor_id_source, 2);
  EXPECT_EQ(records[0].product, 0x4321);
  EXPECT_EQ(records[0].version, 0x0102);
  EXPECT_STREQ(records[0].service_description, "Head unit");
  EXPECT_EQ(records[1].product, 2);
  EXPECT_STREQ(records[1].client_executable_url, "http://example.com/app");
  EXPECT_EQ(records[2].product, 3);
  EXPECT_STREQ(records[2].documentation_url, "http://example.com/doc");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    EXPECT_EQ(g_di_on_stack, (std::vector<bool>{true, true, true}));
  }
  bool pnp_listed = false;
  qxtest::run_on_stack([&] { pnp_listed = BTM_HasEirService(bta_dm_cb.eir_uuid, 0x1200); });
  EXPECT_TRUE(pnp_listed) << "0x1200 reached the EIR's service list";
  // A fourth additional record is refused.
  tBTA_DI_RECORD fourth{};
  fourth.vendor_id_source = 1;
  uint32_t handle = 0;
  tBTA_STATUS status = BTA_SUCCESS;
  ASSERT_TRUE(qxtest::run_on_stack([&] { status = BTA_DmSetLocalDiRecord(&fourth, &handle); }));
  EXPECT_EQ(status, BTA_FAILURE);
  qxtest::run_on_stack([&] { records = qxtest::did_records(); });
  EXPECT_EQ(records.size(), 3u);
}

TEST_F(DmOnBtvirt, DisableWithoutLinksThenANewEnable) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_second.clear();
  }
  const auto disable_at = Clock::now();
  ASSERT_EQ(btif_disable_bluetooth(), 0);
  // While the disable runs, an enable is refused and posts nothing.
  bool disabling = false;
  for (int i = 0; i < 100 && !disabling; ++i) {
    qxtest::run_on_stack([&] { disabling = bta_dm_cb.disabling; });
    if (!disabling) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(disabling);
  EXPECT_EQ(__real_BTA_EnableBluetooth(second_cback), BTA_FAILURE);
  ASSERT_TRUE(wait_event(g_sec, BTA_DM_DISABLE_EVT, 1, 10s));
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ASSERT_EQ(g_hw_disable_at.size(), 1u);
    // 200 ms, on a timer list that advances in 100-ms ticks.
    EXPECT_GE(g_hw_disable_at[0] - disable_at, 100ms) << "the hardware-off request waits 200 ms";
    EXPECT_LT(g_hw_disable_at[0] - disable_at, 1000ms);
    EXPECT_GE(g_sec.back().at, g_hw_disable_at[0]) << "the event comes from the hardware callback";
    EXPECT_TRUE(g_second.empty());
  }
  ASSERT_TRUE(qxtest::HalRecorder::wait_for_state(BT_STATE_OFF, 1, 10000));
  const size_t ons = qxtest::HalRecorder::state_count(BT_STATE_ON);
  ASSERT_EQ(btif_enable_bluetooth(), 0);
  ASSERT_TRUE(wait_event(g_sec, BTA_DM_ENABLE_EVT, 2, 20s));
  EXPECT_EQ(last_of(g_sec, BTA_DM_ENABLE_EVT).status, BTA_SUCCESS);
  EXPECT_TRUE(qxtest::HalRecorder::wait_for_state(BT_STATE_ON, ons + 1, 20000));
}

}  // namespace
