// ctest: WRAP=BTA_MceEnable,BTA_MceRegister,BTA_MceGetRemoteMasInstances,BTA_MceOpen,BTA_MceUpdateParam,BTA_MceFolderListing,BTA_MceRegNotification,BTA_MceDisconnect,BTA_MceInterrupt,BTA_MceDownloadOneMsg,BTA_MceSendMsg,BTA_MceDeleteMsg,BTA_MceChgReadStatus,BTA_MceCleanup,btif_queue_connect,btif_sm_init TIMEOUT=300
// The message access HAL on a stack brought up through the HAL, with a
// scripted module below it: the test raises the module's events on the
// stack task and reads what the HAL asked of the module and what it told
// the caller's table. Every (event, state) row of the seven states, the
// queued start skipped, the discovery's failure reports, the disconnected
// state's reports, an enable that has not come, the interface's checks and
// a missing callback slot.
#define QXTEST_MCE_SCRIPTED_MODULE
#include "mce_hal_calls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "bt_mce.h"
#include "bta_mce_api.h"
#include "btif_common.h"
#include "btif_profile_queue.h"
#include "btif_sm.h"
#include "btif_trace.h"
#include "gki.h"
#include "hal_dm_world.h"
#include "text_format.h"

extern "C" {
void btif_mce_dm_cback(uint8_t event, tBTA_MCE *p_data, uint32_t extra);
void mas_discovery_comp_copy_cb(uint16_t event, char *p_dest, char *p_src);
}

// The HAL's start function, kept as the HAL hands it to the real queue, so
// a case can queue a request the way a caller racing a cleanup does.
static std::atomic<btif_connect_cb_t> g_mce_connect_cb{nullptr};
extern "C" int __real_btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t cb);
extern "C" int __wrap_btif_queue_connect(uint16_t uuid, const BD_ADDR bda, btif_connect_cb_t cb) {
  if (uuid == 0x1132) g_mce_connect_cb = cb;
  return __real_btif_queue_connect(uuid, bda, cb);
}

// The HAL's state machine, kept when a case asks for the next one made, so
// a case can put it in the state nothing leads into.
static std::atomic<bool> g_keep_next_sm{false};
static std::atomic<btif_sm_handle_t> g_mce_sm{nullptr};
extern "C" btif_sm_handle_t __real_btif_sm_init(const btif_sm_handler_fn *p_handlers, btif_sm_state_t initial_state,
                                                 void *user_data);
extern "C" btif_sm_handle_t __wrap_btif_sm_init(const btif_sm_handler_fn *p_handlers, btif_sm_state_t initial_state,
                                                 void *user_data) {
  btif_sm_handle_t h = __real_btif_sm_init(p_handlers, initial_state, user_data);
  if (g_keep_next_sm.exchange(false)) g_mce_sm = h;
  return h;
}

namespace {

using namespace qxtest;
using mcehal::calls;
using mcehal::kCallbacks;
using mcehal::module;
using Lines = mcehal::Lines;

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
const BD_ADDR kOther = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0D};
constexpr uint16_t kHandle = 0x81;

tBTA_MCE record(uint8_t status = 0) {
  tBTA_MCE d;
  memset(&d, 0, sizeof(d));
  d.hdr.status = status;
  memcpy(d.hdr.bd_addr, kPeer, BD_ADDR_LEN);
  return d;
}

tBTA_MCE conn(uint8_t status, uint16_t handle, uint8_t state, uint8_t reason) {
  tBTA_MCE d = record(status);
  d.conn.handle = handle;
  d.conn.state = state;
  d.conn.reason = reason;
  return d;
}

tBTA_MCE disc(uint8_t status, int32_t count) {
  tBTA_MCE d = record(status);
  d.disc.num_mas = count;
  static const char kName[] = "SMS/MMS";
  for (int i = 0; i < count && i < BTA_MCE_MAX_MAS_INST; ++i) {
    d.disc.mas[i].scn = 5;
    d.disc.mas[i].p_srv_name = kName;
    d.disc.mas[i].srv_name_len = sizeof(kName) - 1;
    d.disc.mas[i].msg_types = BTA_MCE_SUP_SMS_GSM;
  }
  return d;
}

// A message item as the module hands it over: the strings and the body in
// GKI buffers that the receiver frees.
tBTA_MCE item(const std::string &handle, const std::string &body, int32_t index, int32_t total) {
  tBTA_MCE d = record();
  char *p = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(handle.size() + BTA_MCE_NUM_FIELDS)));
  memcpy(p, handle.c_str(), handle.size() + 1);
  d.msg.field[0].p = p;
  d.msg.field[0].len = static_cast<uint8_t>(handle.size());
  for (int i = 1; i < BTA_MCE_NUM_FIELDS; ++i) {
    p[handle.size() + static_cast<size_t>(i)] = '\0';
    d.msg.field[i].p = p + handle.size() + i;
  }
  char *b = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(body.size() + 1)));
  memcpy(b, body.c_str(), body.size() + 1);
  d.msg.p_body = b;
  d.msg.body_len = static_cast<uint16_t>(body.size());
  d.msg.index = index;
  d.msg.total = total;
  return d;
}

tBTA_MCE last_item(int32_t total) {
  tBTA_MCE d = record();
  d.msg.last = 1;
  d.msg.total = total;
  return d;
}

tBTA_MCE pushed(uint8_t status, const char *number) {
  tBTA_MCE d = record(status);
  strncpy(d.push.number, number, BTA_MCE_NUMBER_LEN);
  return d;
}

tBTA_MCE msg_status(uint8_t status, const char *handle) {
  tBTA_MCE d = record(status);
  strncpy(d.msg_status.handle, handle, BTA_MCE_HANDLE_LEN);
  return d;
}

class BtifMceTest : public HalDmWorld {
 public:
  void SetUp() override {
    HalDmWorld::SetUp();
    ASSERT_FALSE(HasFailure());
    mcehal::reserved_calls() = 0;
    iface_ = static_cast<const btmce_interface_t *>(
        bluetooth__get_bluetooth_interface()->get_profile_interface("map_client"));
    ASSERT_NE(iface_, nullptr);
    ASSERT_EQ(iface_->size, sizeof(btmce_interface_t));
    calls().take();
    module().take();
    settle();
    baseline_ = pools_in_use();
  }
  void TearDown() override {
    if (inited_) iface_->cleanup();
    settle();
    for (int i = 0; i < 8 && btif_queue_active_uuid() != 0; ++i) {
      btif_queue_advance(kPeer, 0);
      btif_queue_advance(kOther, 0);
      settle();
    }
    EXPECT_EQ(pools_in_use(), baseline_) << "every buffer back in its pool";
    EXPECT_EQ(mcehal::reserved_calls().load(), 0) << "the first slot was called";
    HalDmWorld::TearDown();
  }

  // The module's events come on mailbox 2, the requests on mailbox 1.
  static void sync_contacts() {
    static std::atomic<int> done{0};
    const int before = done.load();
    contact_transfer_context([](uint16_t, char *) { done.fetch_add(1); }, 0, nullptr, 0, nullptr);
    wait_until([&] { return done.load() != before; });
  }
  static void settle() {
    for (int i = 0; i < 4; ++i) {
      sync_btif();
      sync_contacts();
    }
  }
  static void post_event(uint8_t event, tBTA_MCE d) {
    ASSERT_TRUE(stack_call([&] { btif_mce_dm_cback(event, &d, 0); }));
  }
  static void raise(uint8_t event, tBTA_MCE d) {
    ASSERT_TRUE(stack_call([&] { btif_mce_dm_cback(event, &d, 0); }));
    settle();
  }

  void init(const bt_mce_callbacks_t *cb = &kCallbacks) {
    ASSERT_EQ(iface_->init(cb), BT_STATUS_SUCCESS);
    inited_ = true;
    settle();
    ASSERT_EQ(module().take(), (Lines{"Enable", "Register MAP MNS MCE"}));
  }
  void init_enabled(const bt_mce_callbacks_t *cb = &kCallbacks) {
    g_keep_next_sm = true;
    init(cb);
    raise(BTA_MCE_ENABLE_EVT, record(1));
    raise(BTA_MCE_ENABLE_EVT, record(0));
    ASSERT_EQ(calls().take(), Lines{});
  }

  // The steps of a request, each checked.
  void connecting_for_download() {
    ASSERT_EQ(iface_->download_all_msg(kPeer, 0, 0, 1, 10), BT_STATUS_SUCCESS);
    settle();
    ASSERT_EQ(calls().take(), (Lines{"state 1 0"}));
    ASSERT_EQ(module().take(), (Lines{"Discover"}));
  }
  void discovered() {
    raise(BTA_MCE_MAS_DISCOVERY_COMP_EVT, disc(0, 1));
    const Lines m = module().take();
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].rfind("Open ", 0), 0u) << m[0];
  }
  void opened(uint16_t handle = kHandle) {
    raise(BTA_MCE_CONNECT_IND_EVT, conn(0, handle, 3, 0));
    ASSERT_EQ(calls().take(), (Lines{"state 3 0"}));
  }
  void connected_for_download() {
    connecting_for_download();
    discovered();
    opened();
    const Lines m = module().take();
    ASSERT_EQ(m.size(), 2u);
    ASSERT_EQ(m[1], fmt("FolderListing %u 1", kHandle));
  }
  void downloading() {
    connected_for_download();
    raise(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(0));
    ASSERT_EQ(calls().take(), (Lines{"state 5 0"}));
  }
  // A request that runs over a new connection to the folder walk.
  void connected_through(const std::function<int()> &request, const Lines &first_module = {}) {
    ASSERT_EQ(request(), BT_STATUS_SUCCESS);
    settle();
    ASSERT_EQ(calls().take(), (Lines{"state 1 0"}));
    Lines expect = first_module;
    expect.push_back("Discover");
    ASSERT_EQ(module().take(), expect);
    discovered();
    opened();
  }
  void uploading_send() {
    connected_through([&] { return iface_->send_msg(kPeer, "hi", 2, "0123", 4); }, {"Send hi 0123"});
    module().take();
    raise(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(0));
    ASSERT_EQ(calls().take(), (Lines{"state 6 0"}));
  }
  void uploading_delete() {
    connected_through([&] { return iface_->delete_msg(kPeer, 0, "0009", 4); }, {"Delete 0 0009"});
    module().take();
    raise(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(0));
    ASSERT_EQ(calls().take(), (Lines{"state 6 0"}));
  }
  void uploading_read() {
    connected_through([&] { return iface_->chg_read_status(kPeer, 0, "0008", 4, 1); }, {"ChgRead 0 0008 1"});
    module().take();
    raise(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(0));
    ASSERT_EQ(calls().take(), (Lines{"state 6 0"}));
  }
  void connected_mns() {
    ASSERT_EQ(iface_->reg_notification(kPeer, 1), BT_STATUS_SUCCESS);
    settle();
    ASSERT_EQ(calls().take(), (Lines{"state 1 0"}));
    module().take();
    discovered();
    opened();
    const Lines m = module().take();
    ASSERT_EQ(m.back(), fmt("RegNotification %u 1", kHandle));
    raise(BTA_MCE_SET_NOTIFICATION_IND_EVT, record(0));
    ASSERT_EQ(calls().take(), (Lines{"state 4 0"}));
    ASSERT_EQ(iface_->is_notification_req(), 1);
  }

  void downloading_registered() {
    connected_mns();
    ASSERT_EQ(iface_->download_all_msg(kPeer, 0, 0, 1, 10), BT_STATUS_SUCCESS);
    settle();
    module().take();
    raise(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(0));
    ASSERT_EQ(calls().take(), (Lines{"state 5 0"}));
  }

  // An upload on the connection that carries the notifications.
  void uploading_registered_with(const std::function<int()> &request) {
    connected_mns();
    ASSERT_EQ(request(), BT_STATUS_SUCCESS);
    settle();
    module().take();
    raise(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(0));
    ASSERT_EQ(calls().take(), (Lines{"state 6 0"}));
  }
  void uploading_registered() {
    uploading_registered_with([&] { return iface_->send_msg(kPeer, "hi", 2, "0123", 4); });
  }
  void uploading_registered_delete() {
    uploading_registered_with([&] { return iface_->delete_msg(kPeer, 0, "0009", 4); });
  }
  void uploading_registered_read() {
    uploading_registered_with([&] { return iface_->chg_read_status(kPeer, 0, "0008", 4, 1); });
  }

  // Connected for a download of one message, which the module was asked for.
  void connected_for_download_one() {
    connected_through([&] { return iface_->download_one_msg(kPeer, "0042", 4, 1, 0, 10); });
    ASSERT_EQ(module().take(), (Lines{"Update 1 0 1 0 1 0 0 0 0 10 0042", "DownloadOne 0042 1 0 1"}));
  }
  // Connected for a notification registration not yet answered.
  void connected_for_notification() {
    connected_through([&] { return iface_->reg_notification(kPeer, 1); });
    const Lines m = module().take();
    ASSERT_FALSE(m.empty());
    ASSERT_EQ(m.back(), fmt("RegNotification %u 1", kHandle));
  }
  // Connected, then a disconnect asked for and not yet reported.
  void connected_disconnect_asked() {
    connected_for_download();
    iface_->disconnect_all(kPeer);
    settle();
    ASSERT_EQ(module().take(), (Lines{fmt("Disconnect %u", kHandle)}));
  }
  // A new init whose module has not reported its enable: a request started
  // by the queue leaves the machine disconnected with its phone recorded.
  void waiting_for_enable() {
    cleaned_up();
    init();
    ASSERT_EQ(iface_->download_all_msg(kPeer, 0, 0, 0, 10), BT_STATUS_SUCCESS);
    settle();
    ASSERT_EQ(calls().take(), Lines{});
    ASSERT_EQ(btif_queue_active_uuid(), 0x1132);
  }

  // Connected, then moved to the disconnecting state, which nothing in the
  // HAL leads into.
  void disconnecting() {
    connected_for_download();
    const btif_sm_handle_t sm = g_mce_sm.load();
    ASSERT_NE(sm, nullptr);
    static std::atomic<int> done{0};
    const int before = done.load();
    btif_transfer_context(
        [](uint16_t, char *p) {
          btif_sm_handle_t h;
          memcpy(&h, p, sizeof(h));
          btif_sm_change_state(h, 2);
          done.fetch_add(1);
        },
        0, reinterpret_cast<char *>(const_cast<btif_sm_handle_t *>(&sm)), sizeof(sm), nullptr);
    ASSERT_TRUE(wait_until([&] { return done.load() != before; }));
  }
  void idle() {}

  // What the machine did with one event handed to it on the BTIF task.
  struct MachineTurn {
    int state_before = -1;
    int state_after = -1;
    bt_status_code_t status = BT_STATUS_FAIL;
  };
  // Hands `event` with no data to the state machine on the BTIF task, the
  // way the HAL dispatches a copied event.
  static MachineTurn machine_event(uint32_t event) {
    struct Ask {
      btif_sm_handle_t sm;
      uint32_t event;
      MachineTurn *turn;
      std::atomic<int> *done;
    };
    MachineTurn turn;
    std::atomic<int> done{0};
    Ask ask{g_mce_sm.load(), event, &turn, &done};
    EXPECT_NE(ask.sm, nullptr);
    btif_transfer_context(
        [](uint16_t, char *p) {
          Ask a;
          memcpy(&a, p, sizeof(a));
          a.turn->state_before = btif_sm_get_state(a.sm);
          a.turn->status = btif_sm_dispatch(a.sm, a.event, nullptr);
          a.turn->state_after = btif_sm_get_state(a.sm);
          a.done->store(1);
        },
        0, reinterpret_cast<char *>(&ask), sizeof(ask), nullptr);
    EXPECT_TRUE(wait_until([&] { return done.load() != 0; }));
    return turn;
  }
  // The HAL cleaned up, what it said on the way dropped.
  void cleaned_up() {
    iface_->cleanup();
    inited_ = false;
    settle();
    calls().take();
    module().take();
  }

  const btmce_interface_t *iface_ = nullptr;
  bool inited_ = false;
  PoolUse baseline_{};
};

struct Row {
  const char *what;
  void (BtifMceTest::*to_state)();
  std::function<void(BtifMceTest &, const btmce_interface_t *)> act;
  Lines calls;
  Lines module;
};

void ev(uint8_t event, tBTA_MCE d) {
  BtifMceTest::post_event(event, d);
}

// Each row: the machine brought to a state, one event, and what the HAL
// then told the caller and asked of the module.
TEST_F(BtifMceTest, EventRowsOfTheStates) {
  const std::vector<Row> rows = {
      // connecting
      {"connecting: open failed", &BtifMceTest::connecting_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_CONNECT_IND_EVT, conn(1, kHandle, 3, 1)); },
       {"state 0 1", "download 3"},
       {"Update 0 0 1 1 0 0 0 0 0 10 -"}},
      {"connecting: open did not start", &BtifMceTest::connecting_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_OPEN_EVT, record(1)); },
       {"state 0 1", "download 3"},
       {}},
      {"connecting: discovery answered", &BtifMceTest::connecting_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_MAS_DISCOVERY_COMP_EVT, disc(0, 2)); },
       {},
       {"Open 0 0 1 1 0 0 0 0 0 10 -"}},
      {"connecting: discovery failed", &BtifMceTest::connecting_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_MAS_DISCOVERY_COMP_EVT, disc(1, 0)); },
       {"download 2", "state 0 6"},
       {}},
      {"connecting: no message server", &BtifMceTest::connecting_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_MAS_DISCOVERY_COMP_EVT, disc(0, 0)); },
       {"download 2", "state 0 6"},
       {}},
      {"connecting: disconnect forbidden", &BtifMceTest::connecting_for_download,
       [](BtifMceTest &, const btmce_interface_t *i) { i->disconnect_all(kPeer); }, {}, {}},
      {"connecting: interrupt", &BtifMceTest::connecting_for_download,
       [](BtifMceTest &, const btmce_interface_t *i) { i->interrupt(kPeer); }, {}, {}},
      // connected
      {"connected: disconnect all", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *i) { i->disconnect_all(kPeer); }, {}, {"Disconnect 129"}},
      {"connected: interrupt", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *i) { i->interrupt(kPeer); }, {}, {}},
      {"connected: disconnect issued", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_DISCONNECT_REQ_EVT, conn(0, kHandle, 0, 2)); },
       {"state 0 2"},
       {}},
      {"connected: session closed", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_DISCONNECT_IND_EVT, conn(0, kHandle, 0, 5)); },
       {"state 0 5", "download 3"},
       {"Cleanup"}},
      {"connected: notification server failed", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *) {
         ev(BTA_MCE_DISCONNECT_MNS_IND_EVT, conn(0, kHandle, 3, 2));
       },
       {"state 3 2"},
       {"FolderListing 129 1"}},
      {"connected: phone closed its notification connection", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_MNS_DISCONN_REQ_EVT, record(0)); },
       {"state 3 3"},
       {"FolderListing 129 1"}},
      {"connected: registration answered, none requested", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_SET_NOTIFICATION_IND_EVT, record(0)); }, {}, {}},
      {"connected: folder failed with a send pending", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *i) {
         i->send_msg(kPeer, "x", 1, "5", 1);
         BtifMceTest::settle();
         ev(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(1));
       },
       {"send \"\" 3"},
       {"Send x 5", "Update 0 0 1 0 0 0 0 0 0 10 -", "FolderListing 129 1"}},
      {"connected: a delete taken after a download", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *i) {
         ev(BTA_MCE_GET_MSG_IND_EVT, last_item(0));
         BtifMceTest::settle();
         i->delete_msg(kPeer, 1, "0007", 4);
       },
       {"state 3 5"},
       {"Delete 1 0007", "Update 0 1 1 0 0 0 1 0 0 10 0007", "FolderListing 129 1"}},
      {"connected: a download of one is not started there", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *i) {
         ev(BTA_MCE_GET_MSG_IND_EVT, last_item(0));
         BtifMceTest::settle();
         EXPECT_EQ(i->download_one_msg(kPeer, "0042", 4, 0, 0, 10), 0);
         BtifMceTest::settle();
         EXPECT_EQ(btif_queue_active_uuid(), 0) << "the request holds the queue";
       },
       {"state 3 5"},
       {}},
      {"connected: a connect report with a download of one pending", &BtifMceTest::connected_for_download_one,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_CONNECT_IND_EVT, conn(0, 0x82, 3, 0)); },
       {"state 3 0"},
       {"DownloadOne 0042 1 0 1"}},
      {"connected: a connect report with a registration pending", &BtifMceTest::connected_for_notification,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_CONNECT_IND_EVT, conn(0, 0x82, 3, 0)); },
       {"state 3 0"},
       {"RegNotification 130 1"}},
      {"connected: a connect report with a disconnect asked", &BtifMceTest::connected_disconnect_asked,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_CONNECT_IND_EVT, conn(0, 0x82, 3, 0)); },
       {"state 3 0"},
       {"FolderListing 130 1"}},
      {"connected: a connect report with a download of all done", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_CONNECT_IND_EVT, conn(0, 0x82, 3, 0)); },
       {"state 3 0"},
       {}},
      {"connected: folder listed with only a disconnect asked", &BtifMceTest::connected_disconnect_asked,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(0)); },
       {"state 3 0"},
       {}},
      {"connected: the module's connect request report", &BtifMceTest::connected_for_download,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_CONNECT_REQ_EVT, conn(0, kHandle, 1, 4)); },
       {"state 1 4"},
       {}},
      // disconnected
      {"disconnected: the module's connect request report, no phone", &BtifMceTest::idle,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_CONNECT_REQ_EVT, conn(0, kHandle, 3, 0)); },
       {},
       {}},
      {"disconnected: phone closed its notification connection", &BtifMceTest::waiting_for_enable,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_MNS_DISCONN_REQ_EVT, record(0)); },
       {},
       {}},
      // downloading
      {"downloading: a message", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_GET_MSG_IND_EVT, item("0001", "hello", 1, 2)); },
       {"recv 0001 hello 1/2"},
       {}},
      {"downloading: the end", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_GET_MSG_IND_EVT, last_item(2)); },
       {"state 3 5"},
       {}},
      {"downloading: a failed message", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_GET_MSG_IND_EVT, record(1)); },
       {"state 3 4"},
       {}},
      {"downloading: a failed listing", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_GET_MSG_LISTING_IND_EVT, record(1)); },
       {"state 3 4"},
       {}},
      {"downloading: a failed folder change", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_SET_PATH_IND_EVT, record(1)); },
       {"state 3 4"},
       {}},
      {"downloading: a time-out", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_TIMEOUT_IND_EVT, record(0)); },
       {"state 3 4"},
       {}},
      {"downloading: a listing packet", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_GET_MSG_LISTING_IND_EVT, record(0)); }, {}, {}},
      {"downloading: interrupt asked", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *i) { i->interrupt(kPeer); }, {}, {"Interrupt 129"}},
      {"downloading: interrupted", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_INTERRUPT_IND_EVT, record(0)); },
       {"state 3 4"},
       {}},
      {"downloading: disconnect all", &BtifMceTest::downloading,
       [](BtifMceTest &, const btmce_interface_t *i) { i->disconnect_all(kPeer); }, {"state 3 4"}, {}},
      {"downloading, registered: interrupted", &BtifMceTest::downloading_registered,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_INTERRUPT_IND_EVT, record(0)); },
       {"state 4 4"},
       {}},
      {"downloading, registered: disconnect all", &BtifMceTest::downloading_registered,
       [](BtifMceTest &, const btmce_interface_t *i) { i->disconnect_all(kPeer); }, {"notify 0", "state 3 4"}, {}},
      {"downloading, registered: the end", &BtifMceTest::downloading_registered,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_GET_MSG_IND_EVT, last_item(2)); },
       {"state 4 5"},
       {}},
      // uploading
      {"uploading: sent", &BtifMceTest::uploading_send,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_SEND_MSG_IND_EVT, pushed(0, "0123")); },
       {"send 0123 0", "state 3 0"},
       {}},
      {"uploading: send refused", &BtifMceTest::uploading_send,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_SEND_MSG_IND_EVT, pushed(6, "0123")); },
       {"send 0123 1", "state 3 0"},
       {}},
      {"uploading: deleted", &BtifMceTest::uploading_delete,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_DELETE_MSG_IND_EVT, msg_status(0, "0009")); },
       {"delete 0009 0", "state 3 0"},
       {}},
      {"uploading: read status refused", &BtifMceTest::uploading_read,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_CHG_READ_STATUS_IND_EVT, msg_status(5, "0008")); },
       {"read 0008 1", "state 3 0"},
       {}},
      {"uploading: disconnect all", &BtifMceTest::uploading_send,
       [](BtifMceTest &, const btmce_interface_t *i) { i->disconnect_all(kPeer); }, {"state 3 4"}, {}},
      {"uploading: interrupt", &BtifMceTest::uploading_send,
       [](BtifMceTest &, const btmce_interface_t *i) { i->interrupt(kPeer); }, {"state 3 4"}, {}},
      {"uploading: a time-out", &BtifMceTest::uploading_send,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_TIMEOUT_IND_EVT, record(0)); },
       {"state 3 4"},
       {}},
      {"uploading: an interrupt report outside a download", &BtifMceTest::uploading_send,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_INTERRUPT_IND_EVT, record(0)); }, {}, {}},
      {"uploading, registered: sent", &BtifMceTest::uploading_registered,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_SEND_MSG_IND_EVT, pushed(0, "0123")); },
       {"send 0123 0", "state 4 0"},
       {}},
      {"uploading, registered: a time-out", &BtifMceTest::uploading_registered,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_TIMEOUT_IND_EVT, record(0)); },
       {"state 4 4"},
       {}},
      {"uploading, registered: deleted", &BtifMceTest::uploading_registered_delete,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_DELETE_MSG_IND_EVT, msg_status(0, "0009")); },
       {"delete 0009 0", "state 4 0"},
       {}},
      {"uploading, registered: read status changed", &BtifMceTest::uploading_registered_read,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_CHG_READ_STATUS_IND_EVT, msg_status(0, "0008")); },
       {"read 0008 0", "state 4 0"},
       {}},
      {"uploading, registered: send refused", &BtifMceTest::uploading_registered,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_SEND_MSG_IND_EVT, pushed(2, "0123")); },
       {"send 0123 1", "state 4 0"},
       {}},
      {"uploading, registered: disconnect all", &BtifMceTest::uploading_registered,
       [](BtifMceTest &, const btmce_interface_t *i) { i->disconnect_all(kPeer); }, {"state 4 4"}, {}},
      {"uploading, registered: interrupt", &BtifMceTest::uploading_registered,
       [](BtifMceTest &, const btmce_interface_t *i) { i->interrupt(kPeer); }, {"state 4 4"}, {}},
      {"uploading, registered: an interrupt report outside a download", &BtifMceTest::uploading_registered,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_INTERRUPT_IND_EVT, record(0)); }, {}, {}},
      // connected with notifications
      {"connected_mns: off", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *i) { EXPECT_EQ(i->reg_notification(kPeer, 0), 0); }, {},
       {"RegNotification 129 0"}},
      {"connected_mns: phone closed its notification connection", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_MNS_DISCONN_REQ_EVT, record(0)); },
       {"notify 0", "state 3 3"},
       {}},
      {"connected_mns: an event report", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *) {
         tBTA_MCE d = record(0);
         strcpy(d.new_msg.handle, "20000100001");
         d.new_msg.handle_len = 11;
         d.new_msg.msg_type = 0;
         d.new_msg.folder = 0;
         d.new_msg.report_type = 1;
         ev(BTA_MCE_NEW_MSG_IND_EVT, d);
       },
       {"new 1 20000100001 0 0"},
       {}},
      {"connected_mns: a download taken", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *i) { i->download_all_msg(kPeer, 1, 2, 0, 5); }, {},
       {"Update 1 2 0 1 0 1 0 0 0 5 -", "FolderListing 129 1"}},
      // The request is taken off the shared queue at once: the cleanup that
      // ends each row would hide a request still holding the queue.
      {"connected_mns: a download taken, the queue free again", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *i) {
         EXPECT_EQ(i->download_all_msg(kPeer, 1, 2, 0, 5), 0);
         BtifMceTest::settle();
         EXPECT_EQ(btif_queue_active_uuid(), 0) << "the request holds the queue";
       },
       {},
       {"Update 1 2 0 1 0 1 0 0 0 5 -", "FolderListing 129 1"}},
      {"connected_mns: a download of one taken", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *i) { i->download_one_msg(kPeer, "0042", 4, 1, 3, 5); }, {},
       {"Update 1 3 1 0 1 1 0 0 0 5 0042", "DownloadOne 0042 1 3 1"}},
      {"connected_mns: a send taken", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *i) { i->send_msg(kPeer, "hi", 2, "0123", 4); }, {},
       {"Send hi 0123", "Update 2 0 0 0 0 1 0 0 0 256 -", "FolderListing 129 1"}},
      {"connected_mns: a delete taken", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *i) { i->delete_msg(kPeer, 4, "0009", 4); }, {},
       {"Delete 4 0009", "Update 2 4 0 0 0 1 1 0 0 256 0009", "FolderListing 129 1"}},
      {"connected_mns: a registration answer failed", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_SET_NOTIFICATION_IND_EVT, record(1)); }, {},
       {"RegNotification 129 0"}},
      {"connected_mns: interrupt", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *i) { i->interrupt(kPeer); }, {}, {}},
      {"connected_mns: the end of a download", &BtifMceTest::connected_mns,
       [](BtifMceTest &, const btmce_interface_t *) { ev(BTA_MCE_GET_MSG_IND_EVT, last_item(0)); },
       {"state 4 5"},
       {}},
  };
  const std::thread::id btif = hal_btif_thread();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    init_enabled();
    (this->*row.to_state)();
    module().take();
    row.act(*this, iface_);
    settle();
    const std::vector<std::thread::id> threads = calls().threads();
    EXPECT_EQ(calls().take(), row.calls);
    EXPECT_EQ(module().take(), row.module);
    for (const std::thread::id &t : threads) EXPECT_EQ(t, btif);
    cleaned_up();
    // Nothing of the request is left in the queue.
    btif_queue_advance(kPeer, 0x1132);
    settle();
    EXPECT_EQ(btif_queue_active_uuid(), 0);
  }
}

// A download-all of two messages with detail: connecting, connected,
// downloading, two messages, connected with reason 5; the queue is free
// once the discovery is answered.
TEST_F(BtifMceTest, DownloadAllMainPath) {
  init_enabled();
  connecting_for_download();
  EXPECT_EQ(btif_queue_active_uuid(), 0x1132);
  discovered();
  EXPECT_EQ(btif_queue_active_uuid(), 0) << "the queue is advanced after the discovery";
  raise(BTA_MCE_CONNECT_IND_EVT, conn(0, kHandle, 3, 0));
  raise(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(0));
  raise(BTA_MCE_GET_FOLDER_LISTING_IND_EVT, record(0));
  raise(BTA_MCE_GET_MSG_IND_EVT, item("0001", "one", 1, 2));
  raise(BTA_MCE_GET_MSG_IND_EVT, item("0002", "two", 2, 2));
  raise(BTA_MCE_GET_MSG_IND_EVT, last_item(2));
  EXPECT_EQ(calls().take(), (Lines{"state 3 0", "state 5 0", "recv 0001 one 1/2", "recv 0002 two 2/2", "state 3 5"}));
  EXPECT_EQ(module().take(), (Lines{"Update 0 0 1 1 0 0 0 0 0 10 -", "FolderListing 129 1"}));
}

// The OBEX handle is kept in 8 bits: the client handles pass unchanged.
TEST_F(BtifMceTest, ClientHandlesPassUnchanged) {
  for (uint16_t handle : {0x81, 0x88}) {
    SCOPED_TRACE(handle);
    init_enabled();
    connecting_for_download();
    discovered();
    opened(handle);
    EXPECT_EQ(module().take().back(), fmt("FolderListing %u 1", handle));
    iface_->disconnect_all(kPeer);
    settle();
    EXPECT_EQ(module().take(), (Lines{fmt("Disconnect %u", handle)}));
    cleaned_up();
  }
}

// A request for a second phone made while the first runs waits in the
// queue; its start comes only after the first one's discovery result.
TEST_F(BtifMceTest, SecondPhoneWaitsForTheFirstDiscovery) {
  init_enabled();
  connecting_for_download();
  ASSERT_EQ(iface_->download_all_msg(kOther, 1, 1, 0, 30), BT_STATUS_SUCCESS);
  settle();
  EXPECT_EQ(module().take(), Lines{}) << "started before the first one's result";
  EXPECT_EQ(calls().take(), Lines{});
  raise(BTA_MCE_MAS_DISCOVERY_COMP_EVT, disc(0, 1));
  // The first one's open, then the second one's start; the later request
  // replaced the record, so both carry its parameters.
  EXPECT_EQ(module().take(), (Lines{"Open 1 1 0 1 0 0 0 0 0 30 -", "Open 1 1 0 1 0 0 0 0 0 30 -"}));
  btif_queue_advance(kOther, 0x1132);
  settle();
}

// A second request for the same phone before the first one's discovery
// result queues nothing of its own: it replaces the record, and the one
// start runs with the later parameters.
TEST_F(BtifMceTest, SamePhoneSecondRequestOnlyReplacesTheRecord) {
  init_enabled();
  ASSERT_EQ(iface_->download_all_msg(kPeer, 0, 0, 0, 10), BT_STATUS_SUCCESS);
  ASSERT_EQ(iface_->download_all_msg(kPeer, 1, 2, 1, 77), BT_STATUS_SUCCESS);
  settle();
  EXPECT_TRUE(log_.contains("dropping duplicate connect request for uuid: 1132")) << log_.dump();
  EXPECT_EQ(calls().take(), (Lines{"state 1 0"}));
  EXPECT_EQ(module().take(), (Lines{"Discover"}));
  raise(BTA_MCE_MAS_DISCOVERY_COMP_EVT, disc(0, 1));
  EXPECT_EQ(module().take(), (Lines{"Open 1 2 1 1 0 0 0 0 0 77 -"}));
  EXPECT_EQ(btif_queue_active_uuid(), 0);
}

// A second request for the same phone whose start comes after the
// discovery result, while the open runs, opens nothing more: the queue is
// advanced and the open, once done, carries the later request.
TEST_F(BtifMceTest, SamePhoneRequestWhileOpeningRunsOnTheOpeningSession) {
  init_enabled();
  connecting_for_download();
  discovered();
  ASSERT_EQ(iface_->download_all_msg(kPeer, 1, 2, 1, 77), BT_STATUS_SUCCESS);
  settle();
  EXPECT_EQ(module().take(), Lines{}) << "a second open for the phone being opened";
  EXPECT_EQ(calls().take(), Lines{});
  EXPECT_EQ(btif_queue_active_uuid(), 0) << "the start was not advanced";
  raise(BTA_MCE_CONNECT_IND_EVT, conn(0, kHandle, 3, 0));
  EXPECT_EQ(calls().take(), (Lines{"state 3 0"}));
  EXPECT_EQ(module().take(), (Lines{"Update 1 2 1 1 0 0 0 0 0 77 -", fmt("FolderListing %u 1", kHandle)}));
  iface_->disconnect_all(kPeer);
  settle();
  EXPECT_EQ(module().take(), (Lines{fmt("Disconnect %u", kHandle)})) << "the open is tracked";
}

// The table of callbacks, with each connection state report's peer kept
// too (its last byte).
std::mutex g_peers_mu;
std::vector<int> g_state_peers;
std::vector<int> take_state_peers() {
  std::lock_guard<std::mutex> l(g_peers_mu);
  std::vector<int> out;
  out.swap(g_state_peers);
  return out;
}
const bt_mce_callbacks_t kPeerCallbacks = [] {
  bt_mce_callbacks_t c = kCallbacks;
  c.btmce_connection_state_cb = [](const uint8_t *addr, int state, int reason) {
    {
      std::lock_guard<std::mutex> l(g_peers_mu);
      g_state_peers.push_back(addr[5]);
    }
    kCallbacks.btmce_connection_state_cb(addr, state, reason);
  };
  return c;
}();

// A session brought up with the phone kPeer, in each state it runs in.
struct SessionState {
  const char *what;
  void (BtifMceTest::*to_state)();
};
const SessionState kRunningSessions[] = {
    {"connected", &BtifMceTest::connected_for_download},
    {"downloading", &BtifMceTest::downloading},
    {"uploading", &BtifMceTest::uploading_send},
    {"connected_mns", &BtifMceTest::connected_mns},
};

// Another phone's start while a session is connected, downloading or
// uploading leaves the session's peer alone: the other phone's request is
// reported for its own peer, state 0 with reason 1, and the queue goes on;
// the session's later reports still name its phone.
TEST_F(BtifMceTest, OtherPhoneStartLeavesTheRunningSessionAlone) {
  for (const SessionState &c : kRunningSessions) {
    if (c.to_state == &BtifMceTest::connected_mns) continue;  // its start keeps the new phone
    SCOPED_TRACE(c.what);
    init_enabled(&kPeerCallbacks);
    (this->*c.to_state)();
    module().take();
    calls().take();
    take_state_peers();
    ASSERT_EQ(iface_->download_all_msg(kOther, 1, 1, 0, 30), BT_STATUS_SUCCESS);
    settle();
    EXPECT_EQ(calls().take(), (Lines{"state 0 1"}));
    EXPECT_EQ(take_state_peers(), (std::vector<int>{kOther[5]}));
    EXPECT_EQ(module().take(), Lines{});
    EXPECT_EQ(btif_queue_active_uuid(), 0) << "the other phone's start was not advanced";
    // The session's own end is still reported for its phone.
    raise(BTA_MCE_CONNECT_REQ_EVT, conn(0, kHandle, 0, 0));
    const std::vector<int> peers = take_state_peers();
    ASSERT_FALSE(peers.empty());
    for (int peer : peers) EXPECT_EQ(peer, kPeer[5]);
    cleaned_up();
  }
}

// A waiting request the queue skips reports its operation with status 2,
// then state 0 with reason 2, and starts nothing.
TEST_F(BtifMceTest, QueuedStartSkipped) {
  struct Case {
    const char *what;
    std::function<int(const btmce_interface_t *)> request;
    Lines module;
    Lines calls;
  };
  const std::vector<Case> cases = {
      {"download all", [](const btmce_interface_t *i) { return i->download_all_msg(kPeer, 0, 0, 0, 10); }, {},
       {"download 2", "state 0 2"}},
      {"download one", [](const btmce_interface_t *i) { return i->download_one_msg(kPeer, "0001", 4, 0, 0, 10); },
       {}, {"download 2", "state 0 2"}},
      {"notification", [](const btmce_interface_t *i) { return i->reg_notification(kPeer, 1); }, {},
       {"notify 2", "state 0 2"}},
      {"send", [](const btmce_interface_t *i) { return i->send_msg(kPeer, "t", 1, "77", 2); }, {"Send t 77"},
       {"send \"\" 2", "state 0 2"}},
      {"delete", [](const btmce_interface_t *i) { return i->delete_msg(kPeer, 0, "0009", 4); }, {"Delete 0 0009"},
       {"delete 0009 2", "state 0 2"}},
      {"read status", [](const btmce_interface_t *i) { return i->chg_read_status(kPeer, 1, "0008", 4, 7); },
       {"ChgRead 1 0008 1"}, {"read 0008 2", "state 0 2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    init_enabled();
    QueuedConnects::clear();
    ASSERT_EQ(btif_queue_connect(0x1234, kPeer, QueuedConnects::record), BT_STATUS_SUCCESS);
    settle();
    ASSERT_EQ(c.request(iface_), BT_STATUS_SUCCESS);
    settle();
    EXPECT_EQ(module().take(), c.module);
    EXPECT_EQ(calls().take(), Lines{});
    btif_queue_skip_advance(kPeer, 0x1132);
    settle();
    EXPECT_EQ(calls().take(), c.calls);
    EXPECT_EQ(module().take(), Lines{}) << "nothing started";
    btif_queue_advance(kPeer, 0x1234);
    settle();
    cleaned_up();
  }
}

// The discovery's failure reports, made on the BTIF task; the queue is
// advanced after the result and a second time for the failed open, which
// removes nothing of another phone's request and starts nothing.
TEST_F(BtifMceTest, DiscoveryFailureReportedOnTheBtifTaskAndQueueAdvanced) {
  init_enabled();
  connecting_for_download();
  QueuedConnects::clear();
  ASSERT_EQ(btif_queue_connect(0x1234, kOther, QueuedConnects::record), BT_STATUS_SUCCESS);
  settle();
  calls().take();
  raise(BTA_MCE_MAS_DISCOVERY_COMP_EVT, disc(1, 0));
  const std::vector<std::thread::id> threads = calls().threads();
  EXPECT_EQ(calls().take(), (Lines{"download 2", "state 0 6"}));
  const std::thread::id btif = hal_btif_thread();
  ASSERT_EQ(threads.size(), 2u);
  for (const std::thread::id &t : threads) EXPECT_EQ(t, btif);
  // The other phone's request started once and is still at the head.
  EXPECT_EQ(QueuedConnects::all(), (std::vector<QueuedConnects::Entry>{{0x1234, false}}));
  EXPECT_EQ(btif_queue_active_uuid(), 0x1234);
  btif_queue_advance(kOther, 0x1234);
  settle();
}

// Reports of the disconnected state's enter: a pending registration and a
// pending download end with 3.
TEST_F(BtifMceTest, DisconnectedEnterReportsPendingOperations) {
  init_enabled();
  ASSERT_EQ(iface_->reg_notification(kPeer, 1), BT_STATUS_SUCCESS);
  settle();
  ASSERT_EQ(calls().take(), (Lines{"state 1 0"}));
  ASSERT_EQ(module().take(), (Lines{"Discover"}));
  discovered();
  raise(BTA_MCE_CONNECT_IND_EVT, conn(1, kHandle, 3, 1));
  EXPECT_EQ(calls().take(), (Lines{"state 0 1", "notify 3"}));
  ASSERT_EQ(iface_->download_all_msg(kPeer, 0, 0, 0, 10), BT_STATUS_SUCCESS);
  settle();
  EXPECT_EQ(calls().take(), (Lines{"state 1 0"}));
  raise(BTA_MCE_OPEN_EVT, record(1));
  EXPECT_EQ(calls().take(), (Lines{"state 0 1", "download 3"}));
  EXPECT_EQ(btif_queue_active_uuid(), 0);
}

// Before the module's enable has come, a request stays at the head of the
// queue until the queue's time-out.
TEST_F(BtifMceTest, RequestBeforeEnableWaitsForTheQueueTimeout) {
  freeze_clock();
  init();
  ASSERT_EQ(iface_->download_all_msg(kPeer, 0, 0, 0, 10), BT_STATUS_SUCCESS);
  settle();
  EXPECT_EQ(calls().take(), Lines{});
  EXPECT_EQ(module().take(), Lines{});
  EXPECT_EQ(btif_queue_active_uuid(), 0x1132);
  EXPECT_EQ(iface_->reg_notification(kPeer, 1), BT_STATUS_NOT_READY) << "not enabled";
  pass_ms(19000);
  settle();
  EXPECT_EQ(btif_queue_active_uuid(), 0x1132);
  pass_ms(1500);
  settle();
  EXPECT_EQ(btif_queue_active_uuid(), 0);
  EXPECT_TRUE(log_.contains("Failed to profile queue timeout")) << log_.dump();
}

// The checks of the interface functions: refused calls queue nothing and
// ask nothing of the module.
TEST_F(BtifMceTest, InterfaceChecks) {
  const std::string h22(22, '1');
  const std::string h21(21, '1');
  const std::string n101(101, '5');
  const std::string n100(100, '5');
  // Before init every request is refused and nothing is queued.
  const std::vector<std::pair<const char *, std::function<int()>>> before_init = {
      {"download all", [&] { return iface_->download_all_msg(kPeer, 0, 0, 0, 10); }},
      {"download one", [&] { return iface_->download_one_msg(kPeer, "1", 1, 0, 0, 10); }},
      {"notification", [&] { return iface_->reg_notification(kPeer, 1); }},
      {"send", [&] { return iface_->send_msg(kPeer, "t", 1, "1", 1); }},
      {"delete", [&] { return iface_->delete_msg(kPeer, 0, "1", 1); }},
      {"read status", [&] { return iface_->chg_read_status(kPeer, 0, "1", 1, 1); }},
      {"interrupt", [&] { return iface_->interrupt(kPeer); }},
      {"disconnect all", [&] { return iface_->disconnect_all(kPeer); }},
  };
  for (const auto &c : before_init) EXPECT_EQ(c.second(), BT_STATUS_NOT_READY) << c.first;
  EXPECT_EQ(iface_->is_notification_req(), 0);
  EXPECT_EQ(iface_->get_remote_mas_instances(nullptr), BT_STATUS_PARM_INVALID);
  settle();
  EXPECT_EQ(btif_queue_active_uuid(), 0);
  EXPECT_EQ(module().take(), Lines{});
  init_enabled();
  EXPECT_EQ(iface_->init(&kCallbacks), BT_STATUS_DONE);
  struct Case {
    const char *what;
    std::function<int(const btmce_interface_t *)> call;
    int result;
    const char *log;
  };
  const std::vector<Case> refused = {
      {"download one, empty handle",
       [](const btmce_interface_t *i) { return i->download_one_msg(kPeer, "", 0, 0, 0, 1); }, 1,
       "btif_mce_download_one_msg's handle is empty"},
      {"download one, 22 bytes",
       [&](const btmce_interface_t *i) { return i->download_one_msg(kPeer, h22.c_str(), 22, 0, 0, 1); }, 1,
       "handle length is too large"},
      {"send, empty number", [](const btmce_interface_t *i) { return i->send_msg(kPeer, "t", 1, "", 0); }, 1,
       "btif_mce_send_msg's target phone number is empty"},
      {"send, 101 digits",
       [&](const btmce_interface_t *i) { return i->send_msg(kPeer, "t", 1, n101.c_str(), 101); }, 1,
       "btif_mce_send_msg's target phone number is too long"},
      {"delete, empty handle", [](const btmce_interface_t *i) { return i->delete_msg(kPeer, 0, "", 0); }, 1,
       "btif_mce_delete_msg's handle is empty"},
      {"delete, 22 bytes", [&](const btmce_interface_t *i) { return i->delete_msg(kPeer, 0, h22.c_str(), 22); }, 1,
       "btif_mce_delete_msg's handle length is too large"},
      {"read status, empty handle", [](const btmce_interface_t *i) { return i->chg_read_status(kPeer, 0, "", 0, 1); },
       1, "btif_mce_chg_read_status's handle is empty"},
      {"read status, 22 bytes",
       [&](const btmce_interface_t *i) { return i->chg_read_status(kPeer, 0, h22.c_str(), 22, 1); }, 1,
       "btif_mce_chg_read_status's handle length is too large"},
      {"download all, no peer", [](const btmce_interface_t *i) { return i->download_all_msg(nullptr, 0, 0, 0, 1); },
       BT_STATUS_PARM_INVALID, nullptr},
      {"send, no peer", [](const btmce_interface_t *i) { return i->send_msg(nullptr, "t", 1, "1", 1); },
       BT_STATUS_PARM_INVALID, nullptr},
      {"notification off, none requested", [](const btmce_interface_t *i) { return i->reg_notification(kPeer, 0); },
       0, nullptr},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.what);
    log_.clear();
    EXPECT_EQ(c.call(iface_), c.result);
    settle();
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.contains(c.log)) << log_.dump();
    }
    EXPECT_EQ(btif_queue_active_uuid(), 0) << "queued";
    EXPECT_EQ(module().take(), Lines{});
    EXPECT_EQ(calls().take(), Lines{});
  }
  // The longest accepted ones are queued, with their texts whole.
  struct Taken {
    const char *what;
    std::function<int(const btmce_interface_t *)> call;
    Lines module;
  };
  const std::vector<Taken> taken = {
      {"send, 100 digits", [&](const btmce_interface_t *i) { return i->send_msg(kPeer, "t", 1, n100.c_str(), 100); },
       {"Send t " + n100, "Discover"}},
      {"delete, 21 bytes", [&](const btmce_interface_t *i) { return i->delete_msg(kPeer, 2, h21.c_str(), 21); },
       {"Delete 2 " + h21, "Discover"}},
  };
  for (const Taken &c : taken) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(iface_), 0);
    settle();
    EXPECT_EQ(module().take(), c.module);
    EXPECT_EQ(calls().take(), (Lines{"state 1 0"}));
    raise(BTA_MCE_OPEN_EVT, record(1));
    calls().take();
  }
}

// Notification registration: a second one for the same phone gives 5,
// for another 2; an off while a requested registration has not completed
// gives 5 and frees the queue.
TEST_F(BtifMceTest, NotificationRegistrationAnswers) {
  init_enabled();
  connected_mns();
  EXPECT_EQ(iface_->reg_notification(kPeer, 1), BT_STATUS_DONE);
  EXPECT_EQ(iface_->reg_notification(kOther, 1), BT_STATUS_NOT_READY);
  EXPECT_TRUE(log_.contains("already registered notification")) << log_.dump();
  cleaned_up();
  init_enabled();
  ASSERT_EQ(iface_->reg_notification(kPeer, 1), BT_STATUS_SUCCESS);
  EXPECT_EQ(iface_->reg_notification(kPeer, 0), BT_STATUS_DONE);
  settle();
  EXPECT_TRUE(log_.contains("already unregistered notification")) << log_.dump();
  EXPECT_EQ(btif_queue_active_uuid(), 0);
}

// The discovery is copied with its service names behind the record: twelve
// names of the longest length fit the 16-bit size, each copy terminated.
TEST_F(BtifMceTest, DiscoveryCopyCarriesTheServiceNames) {
  tBTA_MCE d = disc(0, BTA_MCE_MAX_MAS_INST);
  std::vector<std::string> names;
  size_t need = sizeof(tBTA_MCE);
  for (int i = 0; i < BTA_MCE_MAX_MAS_INST; ++i) {
    names.push_back(std::string(0x0FFF, static_cast<char>('a' + i)));
    d.disc.mas[i].p_srv_name = names.back().c_str();
    d.disc.mas[i].srv_name_len = 0x0FFF;
    need += 0x0FFF + 1;
  }
  ASSERT_LE(need, 0xFFFFu - 64);
  std::vector<char> out(need);
  mas_discovery_comp_copy_cb(BTA_MCE_MAS_DISCOVERY_COMP_EVT, out.data(), reinterpret_cast<char *>(&d));
  const auto *p = reinterpret_cast<const tBTA_MCE *>(out.data());
  for (int i = 0; i < BTA_MCE_MAX_MAS_INST; ++i) {
    SCOPED_TRACE(i);
    const char *name = p->disc.mas[i].p_srv_name;
    ASSERT_GE(name, out.data() + sizeof(tBTA_MCE));
    ASSERT_LE(name + 0x0FFF, out.data() + need - 1);
    EXPECT_EQ(std::string(name), names[static_cast<size_t>(i)]);
  }
  // Through the hand-over, with the discovery database gone before the BTIF
  // task reads the copy.
  init_enabled();
  connecting_for_download();
  {
    ASSERT_TRUE(stack_call([&] { btif_mce_dm_cback(BTA_MCE_MAS_DISCOVERY_COMP_EVT, &d, 0); }));
    for (std::string &n : names) n.assign(n.size(), 'x');
  }
  settle();
  EXPECT_EQ(module().take().size(), 1u);
}

// An assert line split into its parts:
// "<tag> <function>(<line>): ASSERT: (0) <text>(<line>)" and an optional
// line end; `ok` only when the whole line has that form.
struct AssertLine {
  bool ok = false;
  std::string tag, func, text;
  long line = -1, text_line = -2;
};
AssertLine parse_assert_line(std::string s) {
  AssertLine a;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  const auto number_at = [&](size_t pos, size_t *end) -> long {
    size_t e = pos;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    if (e == pos || e - pos > 9) return -1;
    *end = e;
    return strtol(s.substr(pos, e - pos).c_str(), nullptr, 10);
  };
  const size_t space = s.find(' ');
  if (space == std::string::npos) return a;
  a.tag = s.substr(0, space);
  const size_t open = s.find('(', space);
  if (open == std::string::npos) return a;
  a.func = s.substr(space + 1, open - space - 1);
  for (const char c : a.func)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return a;
  size_t end = 0;
  a.line = number_at(open + 1, &end);
  const std::string middle = "): ASSERT: (0) ";
  if (a.line < 0 || s.compare(end, middle.size(), middle) != 0) return a;
  const size_t text_at = end + middle.size();
  if (s.empty() || s.back() != ')') return a;
  const size_t last_open = s.rfind('(');
  if (last_open == std::string::npos || last_open < text_at) return a;
  a.text = s.substr(text_at, last_open - text_at);
  a.text_line = number_at(last_open + 1, &end);
  a.ok = a.text_line >= 0 && end == s.size() - 1;
  return a;
}

// A missing slot is logged and skipped; the first slot is never called.
TEST_F(BtifMceTest, MissingCallbackSlotIsLoggedAndSkipped) {
  bt_mce_callbacks_t partial = kCallbacks;
  partial.btmce_connection_state_cb = nullptr;
  init_enabled(&partial);
  ASSERT_EQ(iface_->download_all_msg(kPeer, 0, 0, 0, 10), BT_STATUS_SUCCESS);
  settle();
  EXPECT_TRUE(log_.wait_for("Callback is NULL")) << log_.dump();
  EXPECT_TRUE(log_.contains("BTIF_MCE")) << log_.dump();
  EXPECT_TRUE(log_.contains("ASSERT: (0) Callback is NULL")) << log_.dump();
  // The whole line: tag, function and line, then the text with the line
  // of the same call.
  size_t matched = 0;
  for (const qxtest::LogLine &line : log_.lines()) {
    if (line.text.find("Callback is NULL") == std::string::npos) continue;
    const AssertLine a = parse_assert_line(line.text);
    EXPECT_TRUE(a.ok) << "[" << line.text << "]";
    EXPECT_EQ(a.tag, "BTIF_MCE") << line.text;
    EXPECT_FALSE(a.func.empty()) << line.text;
    EXPECT_EQ(a.line, a.text_line) << line.text;
    EXPECT_GT(a.line, 0) << line.text;
    EXPECT_EQ(a.text, "Callback is NULL") << line.text;
    ++matched;
  }
  EXPECT_GT(matched, 0u);
  EXPECT_EQ(calls().take(), Lines{});
}

// A cleanup and a new init in the same process: the module's enable stays
// in force and a request runs again.
// Cleanup before the discovery result takes every MAP request out of the
// shared queue: another profile's request behind them starts at once, and
// the same phone asked again after a new init is not taken for a copy.
TEST_F(BtifMceTest, CleanupFreesTheQueueOfMapRequests) {
  init_enabled();
  connecting_for_download();
  ASSERT_EQ(iface_->download_all_msg(kOther, 0, 0, 0, 10), BT_STATUS_SUCCESS);
  QueuedConnects::clear();
  ASSERT_EQ(btif_queue_connect(0x1234, kOther, QueuedConnects::record), BT_STATUS_SUCCESS);
  settle();
  EXPECT_EQ(QueuedConnects::all(), (std::vector<QueuedConnects::Entry>{}));
  iface_->cleanup();
  inited_ = false;
  settle();
  EXPECT_EQ(QueuedConnects::all(), (std::vector<QueuedConnects::Entry>{{0x1234, false}}))
      << "waits behind the cleaned-up requests";
  EXPECT_EQ(btif_queue_active_uuid(), 0x1234);
  btif_queue_advance(kOther, 0x1234);
  settle();
  EXPECT_EQ(btif_queue_active_uuid(), 0) << "a MAP request left behind started";
  calls().take();
  module().take();
  init_enabled();
  connecting_for_download();
}

// A request whose caller raced a cleanup reaches the queue after the
// cleanup took the profile's requests out: its start finds no machine and
// leaves the queue at once, so the queue's head is free and the same phone
// asked after a new init is not dropped as a copy.
TEST_F(BtifMceTest, QueuedStartAfterCleanupLeavesTheQueue) {
  init_enabled();
  connecting_for_download();
  const btif_connect_cb_t start = g_mce_connect_cb.load();
  ASSERT_NE(start, nullptr);
  cleaned_up();
  log_.clear();
  ASSERT_EQ(btif_queue_connect(0x1132, kPeer, start), BT_STATUS_SUCCESS);
  settle();
  EXPECT_EQ(btif_queue_active_uuid(), 0) << "the start holds the queue's head";
  EXPECT_FALSE(log_.contains("Invalid handle")) << log_.dump();
  EXPECT_EQ(calls().take(), Lines{});
  EXPECT_EQ(module().take(), Lines{});
  init_enabled();
  connecting_for_download();
}

// A cleanup during a session closes the module's connection and frees its
// listing; a cleanup after the open was asked for closes the connection
// once it comes up. Otherwise the module's one connection stays taken and
// every open after a new init is refused.
TEST_F(BtifMceTest, CleanupDuringASessionClosesIt) {
  for (const SessionState &c : kRunningSessions) {
    SCOPED_TRACE(c.what);
    init_enabled();
    (this->*c.to_state)();
    module().take();
    calls().take();
    iface_->cleanup();
    inited_ = false;
    settle();
    EXPECT_EQ(module().take(), (Lines{fmt("Disconnect %u", kHandle), "Cleanup"}));
    EXPECT_EQ(calls().take(), Lines{}) << "reported to a table that was dropped";
  }
  // The open asked for, its result after the cleanup.
  init_enabled();
  connecting_for_download();
  discovered();
  iface_->cleanup();
  inited_ = false;
  settle();
  EXPECT_EQ(module().take(), Lines{});
  raise(BTA_MCE_CONNECT_IND_EVT, conn(0, kHandle, 3, 0));
  EXPECT_EQ(module().take(), (Lines{fmt("Disconnect %u", kHandle)}));
  raise(BTA_MCE_CONNECT_IND_EVT, conn(1, kHandle, 3, 1));
  EXPECT_EQ(module().take(), Lines{}) << "a failed open has nothing to close";
  EXPECT_EQ(calls().take(), Lines{});
}

// A discovery result for another phone (the caller's own look-up) leaves
// the session alone, failed or found: nothing is reported, nothing asked of
// the module, and the session's later reports still name its phone.
TEST_F(BtifMceTest, DiscoveryOfAnotherPhoneLeavesTheSessionAlone) {
  std::vector<SessionState> states(std::begin(kRunningSessions), std::end(kRunningSessions));
  states.insert(states.begin(), {"connecting", &BtifMceTest::connecting_for_download});
  struct Result {
    const char *what;
    uint8_t status;
    int32_t count;
  };
  const Result results[] = {{"failed", 1, 0}, {"no message server", 0, 0}, {"found", 0, 1}};
  for (const SessionState &c : states) {
    for (const Result &r : results) {
      SCOPED_TRACE(std::string(c.what) + ", " + r.what);
      init_enabled(&kPeerCallbacks);
      (this->*c.to_state)();
      module().take();
      calls().take();
      take_state_peers();
      tBTA_MCE d = disc(r.status, r.count);
      memcpy(d.disc.bd_addr, kOther, BD_ADDR_LEN);
      raise(BTA_MCE_MAS_DISCOVERY_COMP_EVT, d);
      EXPECT_EQ(calls().take(), Lines{});
      EXPECT_EQ(module().take(), Lines{});
      raise(BTA_MCE_CONNECT_REQ_EVT, conn(0, kHandle, 0, 0));
      const std::vector<int> peers = take_state_peers();
      ASSERT_EQ(peers.size(), 1u) << "the session was ended";
      EXPECT_EQ(peers[0], kPeer[5]);
      cleaned_up();
      btif_queue_advance(kPeer, 0x1132);
      settle();
    }
  }
}

// The rows that only log: each leaves the caller and the module untold,
// and says so in its log line; the requests turned away there still move
// the queue on.
TEST_F(BtifMceTest, RowsThatOnlyLog) {
  struct LogRow {
    const char *what;
    void (BtifMceTest::*to_state)();
    std::function<void(const btmce_interface_t *)> act;
    const char *log;
  };
  const auto request = [](const btmce_interface_t *i) { EXPECT_EQ(i->download_all_msg(kPeer, 0, 0, 0, 10), 0); };
  const auto disconnect = [](const btmce_interface_t *i) { i->disconnect_all(kPeer); };
  const auto interrupt = [](const btmce_interface_t *i) { i->interrupt(kPeer); };
  const auto event = [](uint8_t e) {
    return [e](const btmce_interface_t *) { ev(e, record(0)); };
  };
  const std::vector<LogRow> rows = {
      {"disconnected: disconnect all", &BtifMceTest::idle, disconnect, "Do nothing in disconnected state."},
      {"disconnected: interrupt", &BtifMceTest::idle, interrupt, "Do nothing in disconnected state."},
      {"connecting: disconnect all", &BtifMceTest::connecting_for_download, disconnect,
       "Action forbidden in connecting state."},
      {"connecting: interrupt", &BtifMceTest::connecting_for_download, interrupt, "Do nothing in connecting state."},
      {"connecting: an event it has no row for", &BtifMceTest::connecting_for_download,
       event(BTA_MCE_SEND_MSG_IND_EVT), "btif_mce_state_connecting_handler : unhandled event:BTA_MCE_SEND_MSG_IND_EVT"},
      {"disconnecting: a request", &BtifMceTest::disconnecting, request, "Action forbidden in disconnecting state."},
      {"disconnecting: disconnect all", &BtifMceTest::disconnecting, disconnect,
       "Action forbidden in disconnecting state."},
      {"disconnecting: interrupt", &BtifMceTest::disconnecting, interrupt, "Do nothing in disconnecting state."},
      {"disconnecting: an event it has no row for", &BtifMceTest::disconnecting, event(BTA_MCE_SEND_MSG_IND_EVT),
       "btif_mce_state_disconnecting_handler : unhandled event:BTA_MCE_SEND_MSG_IND_EVT"},
      {"connected: interrupt", &BtifMceTest::connected_for_download, interrupt, "Do nothing in connected state."},
      {"connected_mns: interrupt", &BtifMceTest::connected_mns, interrupt, "Do nothing in connected_mns state."},
      {"downloading: a request", &BtifMceTest::downloading, request, "Do nothing in download state."},
      {"module: a listing asked for", &BtifMceTest::connected_for_download, event(BTA_MCE_GET_MSG_LISTING_REQ_EVT),
       "btif_mce_upstreams_evt event: 9"},
      {"module: a message asked for", &BtifMceTest::connected_for_download, event(BTA_MCE_GET_MSG_REQ_EVT),
       "btif_mce_upstreams_evt event: 11"},
      {"module: notification server registered", &BtifMceTest::connected_for_download, event(BTA_MCE_MNS_REG_EVT),
       "btif_mce_upstreams_evt unhandle event: 3"},
      {"module: instance information asked for", &BtifMceTest::connected_for_download,
       event(BTA_MCE_GET_MAS_INSTANCE_INFO_REQ_EVT), "btif_mce_upstreams_evt unhandle event: 6"},
      {"module: connection state", &BtifMceTest::connected_for_download, event(BTA_MCE_CONN_STATE_CHG_EVT),
       "btif_mce_upstreams_evt unhandle event: 17"},
  };
  const uint8_t saved_level = btif_trace_level;
  btif_trace_level = BT_TRACE_LEVEL_DEBUG;
  for (const LogRow &row : rows) {
    SCOPED_TRACE(row.what);
    init_enabled();
    (this->*row.to_state)();
    module().take();
    calls().take();
    settle();
    log_.clear();
    row.act(iface_);
    settle();
    EXPECT_TRUE(log_.contains(row.log)) << log_.dump();
    EXPECT_EQ(calls().take(), Lines{});
    EXPECT_EQ(module().take(), Lines{});
    if (row.to_state != &BtifMceTest::connecting_for_download) {
      EXPECT_EQ(btif_queue_active_uuid(), 0) << "the request holds the queue";
    }
    cleaned_up();
    btif_queue_advance(kPeer, 0x1132);
    settle();
  }
  btif_trace_level = saved_level;
}

// The disconnecting state takes the module's events 0 to 15 and 17 that
// reach it quietly.
TEST_F(BtifMceTest, DisconnectingTakesTheModuleEventsQuietly) {
  const uint8_t saved_level = btif_trace_level;
  btif_trace_level = BT_TRACE_LEVEL_DEBUG;
  init_enabled();
  disconnecting();
  module().take();
  calls().take();
  log_.clear();
  ev(BTA_MCE_CONNECT_IND_EVT, conn(0, kHandle, 3, 0));
  ev(BTA_MCE_OPEN_EVT, record(0));
  ev(BTA_MCE_SET_NOTIFICATION_IND_EVT, record(0));
  settle();
  EXPECT_FALSE(log_.contains("unhandled event")) << log_.dump();
  EXPECT_TRUE(log_.contains("btif_mce_state_disconnecting_handler event:BTA_MCE_CONNECT_IND_EVT")) << log_.dump();
  EXPECT_EQ(module().take(), Lines{});
  btif_trace_level = saved_level;
}

// The disconnected, connecting, connected_mns and downloading states take
// the module's events 0 to 15 and 17 they have no row of their own for:
// nothing is reported or asked, the state stays and no "unhandled event"
// is logged.
TEST_F(BtifMceTest, StatesTakeTheModuleEventsQuietly) {
  struct QuietRow {
    const char *what;
    void (BtifMceTest::*to_state)();
    int state;
    const char *handler;
    std::vector<uint32_t> own;  // events the state has a row for
  };
  const std::vector<QuietRow> rows = {
      {"disconnected", &BtifMceTest::idle, 0, "btif_mce_state_disconnected_handler", {}},
      {"connecting", &BtifMceTest::connecting_for_download, 1, "btif_mce_state_connecting_handler",
       {BTA_MCE_CONNECT_IND_EVT}},
      {"connected_mns", &BtifMceTest::connected_mns, 4, "btif_mce_state_connected_mns_handler",
       {BTA_MCE_GET_MSG_IND_EVT}},
      {"downloading", &BtifMceTest::downloading, 5, "btif_mce_state_download_handler", {}},
  };
  std::vector<uint32_t> quiet;
  for (uint32_t e = 0; e <= BTA_MCE_DISCONNECT_IND_EVT; ++e) quiet.push_back(e);
  quiet.push_back(BTA_MCE_CONN_STATE_CHG_EVT);
  const uint8_t saved_level = btif_trace_level;
  btif_trace_level = BT_TRACE_LEVEL_DEBUG;
  for (const QuietRow &row : rows) {
    SCOPED_TRACE(row.what);
    init_enabled();
    (this->*row.to_state)();
    settle();
    module().take();
    calls().take();
    for (const uint32_t e : quiet) {
      if (std::find(row.own.begin(), row.own.end(), e) != row.own.end()) continue;
      SCOPED_TRACE(testing::Message() << "event " << e);
      log_.clear();
      const MachineTurn turn = machine_event(e);
      settle();
      EXPECT_EQ(turn.state_before, row.state);
      EXPECT_EQ(turn.state_after, row.state);
      EXPECT_EQ(turn.status, BT_STATUS_SUCCESS);
      EXPECT_FALSE(log_.contains("unhandled event")) << log_.dump();
      EXPECT_EQ(log_.count(std::string(row.handler) + " event:"), 1u) << log_.dump();
      EXPECT_EQ(calls().take(), Lines{});
      EXPECT_EQ(module().take(), Lines{});
    }
    cleaned_up();
    btif_queue_advance(kPeer, 0x1132);
    settle();
  }
  btif_trace_level = saved_level;
}

TEST_F(BtifMceTest, CleanupAndInitAgain) {
  init_enabled();
  connecting_for_download();
  iface_->cleanup();
  inited_ = false;
  settle();
  EXPECT_EQ(iface_->download_all_msg(kPeer, 0, 0, 0, 10), BT_STATUS_NOT_READY);
  btif_queue_advance(kPeer, 0x1132);
  settle();
  calls().take();
  module().take();
  init_enabled();
  connecting_for_download();
}

}  // namespace

// A download of one message opens its connection and then asks the module
// for that message with the handle, type and folder of the request.
TEST_F(BtifMceTest, DownloadOneAsksTheModuleForTheMessage) {
  init_enabled();
  connected_through([&] { return iface_->download_one_msg(kPeer, "0042", 4, 1, 0, 10); });
  EXPECT_EQ(module().take(), (Lines{"Update 1 0 1 0 1 0 0 0 0 10 0042", "DownloadOne 0042 1 0 1"}));
}
