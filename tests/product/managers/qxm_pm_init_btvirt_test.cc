// ctest: RESOURCE_LOCK=btvirt TIMEOUT=240
// The profile manager initialised over the real top interface of a stack
// brought up through it on btvirt (stack_host.h) in this process, as the adapter manager does
// when the adapter reports on: the records' profile interfaces are asked for
// by name in record order, every enabled record's init gets what the stack
// handed out, its slots start free with the focus on slot 0; a name answered
// with NULL skips that record's init with a line; a disabled record is
// neither asked for nor initialised; deinit reaches the enabled records only
// and leaves no slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bluetooth.h"
#include "btsnoop_check.h"
#include "btvirt_server.h"
#include "log_capture.h"
#include "plugin_ops_recorder.h"
#include "qxm_pm.h"
#include "stack_host.h"
#include "temp_dir.h"
#include "utl.h"

using namespace qxtest;

namespace {

// The stack's own table, and the names asked of it through the test's table.
const bt_stack_interface_t *g_real = nullptr;
std::mutex g_mu;
std::vector<std::string> g_asked;
std::string g_refused;  // the name answered with NULL

const void *asking_get_profile_interface(const char *name) {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_asked.emplace_back(name);
  }
  if (g_refused == name) return nullptr;
  return g_real->get_profile_interface(name);
}

std::vector<std::string> asked() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_asked;
}

// One stack for the cases (a process boots one stack once).
class InitOverTopTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    btvirt_ = new BtvirtServer;
    root_ = new TempDir;
    host_ = new StackHost;
    std::string error;
    ASSERT_TRUE(btvirt_->start(&error)) << error;
    StackHost::Options o;
    o.through_top_table = true;
    ASSERT_TRUE(host_->start(btvirt_->socket_path(), root_->path(), o, &error)) << error;
  }
  static void TearDownTestSuite() {
    host_->stop();
    EXPECT_EQ(tshark_problems(host_->btsnoop_path()), std::vector<std::string>{});
    delete host_;
    delete root_;
    delete btvirt_;
  }
  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    g_real = bluetooth__get_bluetooth_interface();
    table_ = *g_real;
    table_.get_profile_interface = asking_get_profile_interface;
    std::lock_guard<std::mutex> g(g_mu);
    g_asked.clear();
    g_refused.clear();
  }

  static BtvirtServer *btvirt_;
  static TempDir *root_;
  static StackHost *host_;
  bt_stack_interface_t table_{};
};
BtvirtServer *InitOverTopTable::btvirt_ = nullptr;
TempDir *InitOverTopTable::root_ = nullptr;
StackHost *InitOverTopTable::host_ = nullptr;

const std::vector<std::string> kNamesInRecordOrder = {
    "handsfree_client", "a2dp_sink", "avrcp_ctrl", "phonebook_access_client",
    "socket",           "socket",    "socket",     "socket",
    "socket",           "socket",    "socket",     "socket",
    "socket",           "socket",    "socket"};

TEST_F(InitOverTopTable, EveryEnabledRecordGetsItsInterfaceAndFreeSlots) {
  LogCapture log;
  PluginOpsRecorder ops;
  ASSERT_EQ(QXMPM_Init(&table_), 0);
  EXPECT_EQ(asked(), kNamesInRecordOrder);
  std::vector<std::string> distinct;
  for (const std::string &n : asked())
    if (std::find(distinct.begin(), distinct.end(), n) == distinct.end()) distinct.push_back(n);
  EXPECT_EQ(distinct, (std::vector<std::string>{"handsfree_client", "a2dp_sink", "avrcp_ctrl",
                                                "phonebook_access_client", "socket"}));

  auto inits = ops.calls("init");
  ASSERT_EQ(inits.size(), plugin_ids().size());
  for (size_t i = 0; i < inits.size(); ++i) {
    const uint32_t id = plugin_ids()[i];
    EXPECT_EQ(inits[i].id, id);
    const void *handed = g_real->get_profile_interface(kNamesInRecordOrder[i].c_str());
    EXPECT_NE(handed, nullptr) << kNamesInRecordOrder[i];
    EXPECT_EQ(inits[i].interface, handed) << kNamesInRecordOrder[i];
    const profile_plugin_t *r = QXMPM_Profile_GetById(id);
    if (r->max_peers > 0) {
      ASSERT_NE(r->peers, nullptr);
      EXPECT_EQ(r->peers, r->peer_storage);
      for (int s = 0; s < r->max_peers; ++s) EXPECT_EQ(bdcmpany(r->peers[s]), 0) << id;
      EXPECT_EQ(r->focus, 0);
    } else {
      EXPECT_EQ(r->peers, nullptr);
      EXPECT_EQ(r->focus, -1);
    }
  }

  ASSERT_EQ(QXMPM_Deinit(), 0);
  auto deinits = ops.calls("deinit");
  ASSERT_EQ(deinits.size(), plugin_ids().size());
  for (uint32_t id : plugin_ids()) EXPECT_EQ(QXMPM_Profile_GetById(id)->peers, nullptr);
  EXPECT_EQ(QXMPM_Init(nullptr), 6);
}

TEST_F(InitOverTopTable, ARecordWithoutInterfaceOrDisabledIsNotInitialised) {
  LogCapture log;
  PluginOpsRecorder ops;
  g_refused = "a2dp_sink";
  // Enabling changes only while the adapter manager reports power off.
  ASSERT_EQ(QXMPM_Profile_SetEnable(QXBT_PROFILE_SPP, 0), 0);
  ASSERT_EQ(QXMPM_Init(&table_), 0);
  EXPECT_TRUE(log.contains("tivra_PM QXMPM_Init(")) << log.dump();
  EXPECT_TRUE(log.contains("): a2dp_sink interface is NULL, not initialised\n")) << log.dump();
  std::vector<uint32_t> initialised;
  for (const PluginCall &c : ops.calls("init")) initialised.push_back(c.id);
  std::vector<uint32_t> expected;
  for (uint32_t id : plugin_ids())
    if (id != QXBT_PROFILE_A2DP && id != QXBT_PROFILE_SPP) expected.push_back(id);
  EXPECT_EQ(initialised, expected);
  EXPECT_EQ(asked().size(), kNamesInRecordOrder.size() - 1) << "the disabled record is not asked for";
  EXPECT_EQ(QXMPM_Profile_GetById(QXBT_PROFILE_SPP)->peers, nullptr);

  ASSERT_EQ(QXMPM_Deinit(), 0);
  std::vector<uint32_t> deinitialised;
  for (const PluginCall &c : ops.calls("deinit")) deinitialised.push_back(c.id);
  EXPECT_EQ(std::count(deinitialised.begin(), deinitialised.end(), QXBT_PROFILE_SPP), 0);
  EXPECT_EQ(deinitialised.size(), plugin_ids().size() - 1);
  ASSERT_EQ(QXMPM_Profile_SetEnable(QXBT_PROFILE_SPP, 1), 0);
}

}  // namespace
