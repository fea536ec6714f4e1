// ctest: LABELS=tsan TIMEOUT=300 WRAP=BTA_MceEnable,BTA_MceRegister,BTA_MceGetRemoteMasInstances,BTA_MceOpen,BTA_MceUpdateParam,BTA_MceFolderListing,BTA_MceRegNotification,BTA_MceDisconnect,BTA_MceInterrupt,BTA_MceDownloadOneMsg,BTA_MceSendMsg,BTA_MceDeleteMsg,BTA_MceChgReadStatus,BTA_MceCleanup
// The message access HAL under load from every side at once: two
// application threads call the "map_client" interface in a loop while the
// stack task raises the scripted module's events (discoveries, opens,
// folder listings, messages, closes) and the BTIF task runs the requests
// through the queue and the state machine. ThreadSanitizer reports
// nothing, and each thread's requests reach the module in the order that
// thread made them, none lost.
#define QXTEST_MCE_SCRIPTED_MODULE
#include "mce_hal_calls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "bt_mce.h"
#include "bta_mce_api.h"
#include "btif_common.h"
#include "btif_profile_queue.h"
#include "gki.h"
#include "hal_dm_world.h"
#include "text_format.h"
#include "thread_timers.h"

extern "C" void btif_mce_dm_cback(uint8_t event, tBTA_MCE *p_data, uint32_t extra);

namespace {

using namespace qxtest;
using mcehal::calls;
using mcehal::kCallbacks;
using mcehal::module;
using Lines = mcehal::Lines;

const BD_ADDR kPeers[2] = {{0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C}, {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0D}};
constexpr int kRounds = 150;
// The list counts of a thread's download-all and download-one calls:
// base + 1000 * thread + round.
constexpr int kAllCount = 10000;
constexpr int kOneCount = 30000;

// The calls of one round of a thread, in the order it makes them.
enum Call { kSend, kDelete, kDownloadAll, kDownloadOne, kNotify, kChgRead, kInterrupt, kDisconnect, kCallsPerRound };

// Checks the module's lines against the threads' call order. Each call
// handled on the BTIF task has a place: round * kCallsPerRound + call.
// A send, delete or read-status line is that call being handled; the
// handle and list count in an open, update or download-one line name the
// call that last wrote them. Handled in call order, a call is never seen
// after a later call of its thread, and a value is never seen after the
// call that overwrites it next has been seen handled (directly or through
// a later call of the same thread).
struct CallOrder {
  int frontier[2] = {-1, -1};
  int fields_checked = 0;

  static int place(int round, Call c) { return round * kCallsPerRound + c; }
  // The thread's next call after `at` that writes the handle: a delete,
  // a download-one, and the notification, interrupt and disconnect calls,
  // which clear it.
  static int next_handle_writer(int at) {
    static const Call kWriters[] = {kDelete, kDownloadOne, kNotify, kChgRead, kInterrupt, kDisconnect};
    for (int p = at + 1;; ++p) {
      for (Call c : kWriters) {
        if (p % kCallsPerRound == c) return p;
      }
    }
  }
  static int next_count_writer(int at) {
    for (int p = at + 1;; ++p) {
      if (p % kCallsPerRound == kDownloadAll || p % kCallsPerRound == kDownloadOne) return p;
    }
  }
  // "a12d": thread, round and the call that passed it.
  static bool text(const std::string &t, int *who, int *at) {
    char tag = 0, kind = 0;
    int round = -1;
    if (sscanf(t.c_str(), "%c%d%c", &tag, &round, &kind) != 3 || (tag != 'a' && tag != 'b') || round < 0) return false;
    *who = tag - 'a';
    switch (kind) {
      case 's': *at = place(round, kSend); return true;
      case 'd': *at = place(round, kDelete); return true;
      case 'o': *at = place(round, kDownloadOne); return true;
      case 'r': *at = place(round, kChgRead); return true;
      default: return false;
    }
  }
  static bool count(unsigned v, int *who, int *at) {
    for (const auto &[base, call] : {std::pair{kAllCount, kDownloadAll}, std::pair{kOneCount, kDownloadOne}}) {
      if (v >= static_cast<unsigned>(base) && v < static_cast<unsigned>(base + 2000)) {
        *who = static_cast<int>(v - static_cast<unsigned>(base)) / 1000;
        *at = place(static_cast<int>(v % 1000), call);
        return true;
      }
    }
    return false;
  }

  void check(const std::string &line) {
    SCOPED_TRACE(line);
    struct Seen {
      int who, at;
      bool handled;  // the line is this call being handled
      int (*next)(int);
    };
    std::vector<Seen> seen;
    char w1[32] = {0}, w2[32] = {0};
    unsigned max = 0;
    int who = 0, at = 0;
    if (sscanf(line.c_str(), "Send %31s", w1) == 1 || sscanf(line.c_str(), "Delete %*u %31s", w1) == 1 ||
        sscanf(line.c_str(), "ChgRead %*u %31s", w1) == 1) {
      if (text(w1, &who, &at)) seen.push_back({who, at, true, nullptr});
    } else if (sscanf(line.c_str(), "Open %*u %*u %*u %*u %*u %*u %*u %*u %*u %u %31s", &max, w2) == 2 ||
               sscanf(line.c_str(), "Update %*u %*u %*u %*u %*u %*u %*u %*u %*u %u %31s", &max, w2) == 2) {
      if (count(max, &who, &at)) seen.push_back({who, at, false, next_count_writer});
      if (text(w2, &who, &at)) seen.push_back({who, at, false, next_handle_writer});
    } else if (sscanf(line.c_str(), "DownloadOne %31s", w2) == 1) {
      if (text(w2, &who, &at)) seen.push_back({who, at, false, next_handle_writer});
    }
    for (const Seen &s : seen) {
      if (s.handled) {
        EXPECT_GT(s.at, frontier[s.who]) << "handled after a later call of its thread";
      }
    }
    for (const Seen &s : seen) frontier[s.who] = std::max(frontier[s.who], s.at);
    for (const Seen &s : seen) {
      if (s.handled) continue;
      ++fields_checked;
      EXPECT_GT(s.next(s.at), frontier[s.who]) << "a value seen after the call that overwrites it was handled";
    }
  }
};

class BtifMceTsanTest : public HalDmWorld {
 protected:
  void TearDown() override {
    // Whatever the last requests left in the queue.
    for (int i = 0; i < 64 && btif_queue_active_uuid() != 0; ++i) {
      btif_queue_advance(kPeers[0], 0);
      btif_queue_advance(kPeers[1], 0);
      sync_btif();
    }
    HalDmWorld::TearDown();
  }
  static void raise(uint8_t event, uint8_t status, int count_or_handle) {
    tBTA_MCE d;
    memset(&d, 0, sizeof(d));
    d.hdr.status = status;
    memcpy(d.hdr.bd_addr, kPeers[0], BD_ADDR_LEN);
    if (event == BTA_MCE_MAS_DISCOVERY_COMP_EVT) d.disc.num_mas = count_or_handle;
    if (event == BTA_MCE_CONNECT_IND_EVT || event == BTA_MCE_DISCONNECT_IND_EVT) {
      d.conn.handle = static_cast<uint16_t>(count_or_handle);
      d.conn.state = event == BTA_MCE_CONNECT_IND_EVT ? 3 : 0;
    }
    if (event == BTA_MCE_GET_MSG_IND_EVT && status == 0 && count_or_handle == 0) {
      // An item whose buffers pass to the HAL.
      char *p = static_cast<char *>(GKI_getbuf(16));
      memset(p, 0, 16);
      for (int i = 0; i < BTA_MCE_NUM_FIELDS; ++i) d.msg.field[i].p = p + i;
      d.msg.index = 1;
      d.msg.total = 1;
    }
    if (event == BTA_MCE_GET_MSG_IND_EVT && count_or_handle == 1) d.msg.last = 1;
    ASSERT_TRUE(stack_call([&] { btif_mce_dm_cback(event, &d, 0); }));
  }
};

TEST_F(BtifMceTsanTest, TwoApplicationThreadsAndTheTasks) {
  const auto *iface = static_cast<const btmce_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("map_client"));
  ASSERT_NE(iface, nullptr);
  module().take();
  calls().take();
  ASSERT_EQ(iface->init(&kCallbacks), BT_STATUS_SUCCESS);
  raise(BTA_MCE_ENABLE_EVT, 0, 0);
  sync_btif();

  std::atomic<bool> stop{false};
  std::thread stack_side([&] {
    const struct {
      uint8_t event, status;
      int arg;
    } script[] = {
        {BTA_MCE_MAS_DISCOVERY_COMP_EVT, 0, 1}, {BTA_MCE_CONNECT_IND_EVT, 0, 0x81},
        {BTA_MCE_GET_FOLDER_LISTING_IND_EVT, 0, 0}, {BTA_MCE_GET_MSG_IND_EVT, 0, 0},
        {BTA_MCE_GET_MSG_IND_EVT, 0, 1},          {BTA_MCE_SET_NOTIFICATION_IND_EVT, 0, 0},
        {BTA_MCE_SEND_MSG_IND_EVT, 0, 0},         {BTA_MCE_MNS_DISCONN_REQ_EVT, 0, 0},
        {BTA_MCE_DISCONNECT_IND_EVT, 0, 0x81},    {BTA_MCE_MAS_DISCOVERY_COMP_EVT, 1, 0},
        {BTA_MCE_OPEN_EVT, 1, 0},
    };
    while (!stop) {
      for (const auto &s : script) raise(s.event, s.status, s.arg);
      // Each pass's copies handled before the next: the stack side never
      // runs the BTIF task's buffers dry, so every request the application
      // threads make can be posted.
      sync_btif();
    }
  });
  // Every text, handle and list count a thread passes names the thread,
  // the round and the call, so that whatever of the record reaches the
  // module says which call wrote it.
  auto app = [&](int who) {
    const uint8_t *peer = kPeers[who];
    const char tag = static_cast<char>('a' + who);
    for (int i = 0; i < kRounds; ++i) {
      const std::string text = fmt("%c%ds", tag, i);
      const std::string del = fmt("%c%dd", tag, i);
      const std::string one = fmt("%c%do", tag, i);
      const std::string read = fmt("%c%dr", tag, i);
      EXPECT_EQ(iface->send_msg(peer, text.c_str(), static_cast<int>(text.size()), "12345", 5), 0);
      EXPECT_EQ(iface->delete_msg(peer, who, del.c_str(), static_cast<int>(del.size())), 0);
      EXPECT_EQ(iface->download_all_msg(peer, who, 0, i & 1, static_cast<uint16_t>(kAllCount + who * 1000 + i)), 0);
      EXPECT_EQ(iface->download_one_msg(peer, one.c_str(), static_cast<int>(one.size()), 0, 0,
                                        static_cast<uint16_t>(kOneCount + who * 1000 + i)),
                0);
      iface->reg_notification(peer, i & 1);
      EXPECT_EQ(iface->chg_read_status(peer, who, read.c_str(), static_cast<int>(read.size()), i & 1), 0);
      iface->interrupt(peer);
      iface->disconnect_all(peer);
      iface->is_notification_req();
      // A round's requests handled before the next, as for the stack side.
      sync_btif();
    }
  };
  std::thread a(app, 0);
  std::thread b(app, 1);
  a.join();
  b.join();
  stop = true;
  stack_side.join();
  for (int i = 0; i < 4; ++i) sync_btif();
  iface->cleanup();
  sync_btif();

  // Each thread's sends, deletes and read-status changes reached the module
  // whole and in the order the thread made them; and across every kind,
  // what the module saw of the record is what the thread's calls, handled
  // in call order, had left there.
  std::map<std::string, std::vector<int>> seen;
  const Lines lines = module().take();
  CallOrder order;
  for (const std::string &line : lines) order.check(line);
  for (const std::string &line : lines) {
    char kind[16] = {0};
    char tag = 0;
    int n = -1;
    if (sscanf(line.c_str(), "Send %c%d", &tag, &n) == 2) {
      seen[fmt("send %c", tag)].push_back(n);
    } else if (sscanf(line.c_str(), "Delete %*u %c%d", &tag, &n) == 2) {
      seen[fmt("delete %c", tag)].push_back(n);
    } else if (sscanf(line.c_str(), "ChgRead %*u %c%d %15s", &tag, &n, kind) >= 2) {
      seen[fmt("read %c", tag)].push_back(n);
    }
  }
  for (const char *what : {"send a", "send b", "delete a", "delete b", "read a", "read b"}) {
    SCOPED_TRACE(what);
    const std::vector<int> &v = seen[what];
    ASSERT_EQ(v.size(), static_cast<size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(v[static_cast<size_t>(i)], i);
  }
  EXPECT_GT(order.fields_checked, 0) << "no recorded handle or list count reached the module";
  RecordProperty("fields_checked", order.fields_checked);
  calls().take();
}

}  // namespace
