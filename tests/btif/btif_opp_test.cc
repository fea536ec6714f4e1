// ctest: TIMEOUT=300
// The object push HAL on a stack brought up through the HAL: calls refused
// before init and with bad arguments, the enable of both modules reported,
// each client and server event turned into its callback on the BTIF task
// with the lines logged for it,
// a phone's card pull answered at once with nobody asked, the access
// request's texts still readable on the BTIF task after the server's buffers
// are gone, a missing callback slot, and pushes waiting in the connect
// queue (a second one refused, a skipped one reporting connecting then
// closed).
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "bt_opp.h"
#include "bta_opp_api.h"
#include "bta_ops_int.h"
#include "btif_common.h"
#include "btif_hold.h"
#include "btif_profile_queue.h"
#include "bte_trace.h"
#include "opp_access_record.h"
#include "opp_hal_world.h"
#include "stack_host.h"
#include "text_format.h"

extern "C" {
void bte_opc_evt(tBTA_OPC_EVT event, tBTA_OPC *p_data);
void bte_ops_evt(tBTA_OPS_EVT event, tBTA_OPS *p_data);
}

namespace {

using namespace qxtest;
using Log = std::vector<std::string>;

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};

// What the callback table was called with, and on which thread.
struct OppCalls {
  std::mutex mu;
  Log lines;
  std::vector<std::thread::id> threads;
  void add(const std::string &line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
    threads.push_back(std::this_thread::get_id());
  }
  Log take() {
    std::lock_guard<std::mutex> lock(mu);
    Log out;
    out.swap(lines);
    return out;
  }
  std::vector<std::thread::id> take_threads() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::thread::id> out;
    out.swap(threads);
    return out;
  }
  bool wait_for(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (lines.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};
OppCalls g_calls;

std::string addr_text(const uint8_t *a) { return a == nullptr ? "-" : fmt("%02x", a[5]); }

const bt_opp_callbacks_t kCallbacks = {
    sizeof(bt_opp_callbacks_t),
    [] { g_calls.add("enable"); },
    [](int state, const uint8_t *a) { g_calls.add(fmt("state %d %s", state, addr_text(a).c_str())); },
    [](const char *name, const char *type, const char *dev, const uint8_t *a) {
      g_calls.add(fmt("access %s %s %s %s", name, type != nullptr ? type : "-", dev, addr_text(a).c_str()));
    },
    [](int dir, int bytes, int size) { g_calls.add(fmt("progress %d %d %d", dir, bytes, size)); },
    [](int result, int reserved) { g_calls.add(fmt("result %d %d", result, reserved)); },
};

class BtifOppTest : public OppHalWorld {
 protected:
  void SetUp() override {
    OppHalWorld::SetUp();
    ASSERT_FALSE(HasFailure());
    g_calls.take();
    g_calls.take_threads();
    iface_ = static_cast<const btopp_interface_t *>(bluetooth__get_bluetooth_interface()->get_profile_interface("opp"));
    ASSERT_NE(iface_, nullptr);
    ASSERT_EQ(iface_->size, sizeof(btopp_interface_t));
  }
  void TearDown() override {
    if (inited_) iface_->cleanup();
    sync_btif();
    expect_pools_back(kPeer);
    OppHalWorld::TearDown();
  }
  void init(const bt_opp_callbacks_t *cb = &kCallbacks) {
    ASSERT_EQ(iface_->init(cb), BT_STATUS_SUCCESS);
    inited_ = true;
  }
  void init_enabled() {
    init();
    ASSERT_TRUE(g_calls.wait_for(1));
    ASSERT_EQ(g_calls.take(), (Log{"enable"}));
    // The server is listening once the stack task has run its enable.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bta_ops_cb.state != BTA_OPS_LISTEN_ST && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(bta_ops_cb.state, BTA_OPS_LISTEN_ST);
  }
  // The BTIF and application traces at their most detailed while it lives.
  struct TraceLevels {
    TraceLevels() : btif(btif_trace_level), appl(appl_trace_level) {
      btif_trace_level = BT_TRACE_LEVEL_DEBUG;
      appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    }
    ~TraceLevels() {
      btif_trace_level = btif;
      appl_trace_level = appl;
    }
    uint8_t btif, appl;
  };
  // The lines of the HAL's event tables logged so far, in order, as they
  // end (a line carries the log's own prefix before the text, and
  // trailing blanks after it).
  Log opp_lines() const {
    static const char *const kStarts[] = {"bte_opc_evt ", "bte_ops_evt ", "opc ", "ops "};
    Log out;
    for (const LogLine &l : log_.lines()) {
      for (const char *start : kStarts) {
        const size_t at = l.text.find(start);
        if (at == std::string::npos) continue;
        std::string text = l.text.substr(at);
        while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        out.push_back(text);
        break;
      }
    }
    return out;
  }
  const btopp_interface_t *iface_ = nullptr;
  bool inited_ = false;
};

TEST_F(BtifOppTest, CallsBeforeInitAndBadArguments) {
  const std::string path = root_.write("push/card.vcf", "x");
  EXPECT_EQ(iface_->start_upload(path.c_str(), kPeer), BT_STATUS_NOT_READY);
  EXPECT_EQ(iface_->confirm_download(0, path.c_str()), BT_STATUS_NOT_READY);
  EXPECT_EQ(iface_->stop_upload(), BT_STATUS_NOT_READY);
  EXPECT_EQ(iface_->stop_download(), BT_STATUS_NOT_READY);
  init_enabled();
  EXPECT_EQ(iface_->start_upload(nullptr, kPeer), BT_STATUS_PARM_INVALID);
  EXPECT_EQ(iface_->confirm_download(0, nullptr), BT_STATUS_PARM_INVALID);
  EXPECT_EQ(iface_->confirm_download(2, path.c_str()), BT_STATUS_PARM_INVALID);
  EXPECT_EQ(iface_->confirm_download(-1, path.c_str()), BT_STATUS_PARM_INVALID);
}

// Each module event becomes its callback, on the BTIF task, with the lines
// the HAL logs for it: the module's event by name on the stack task, the
// event's own line, and one "HAL" line per callback made.
TEST_F(BtifOppTest, EventTables) {
  init_enabled();
  tBTA_OPC opc;
  tBTA_OPS ops;
  char name[] = "card.vcf";
  struct Case {
    const char *what;
    std::function<void()> raise;
    Log expect;
    Log lines;  // logged, in this order, besides the "HAL" lines
  };
  const std::string opc_got = "bte_opc_evt  get event :", ops_got = "bte_ops_evt  get event :";
  const std::vector<Case> cases = {
      {"opc enable",
       [&] { bte_opc_evt(BTA_OPC_ENABLE_EVT, nullptr); },
       {"enable"},
       {opc_got + "BTA_OPC_ENABLE_EVT from bta_opc", "opc enabled"}},
      {"opc open",
       [&] { bte_opc_evt(BTA_OPC_OPEN_EVT, nullptr); },
       {"state 2 -"},
       {opc_got + "BTA_OPC_OPEN_EVT from bta_opc", "opc connected"}},
      {"opc push progress",
       [&] {
         opc.prog = {1000, 100, 1};
         bte_opc_evt(BTA_OPC_PROGRESS_EVT, &opc);
       },
       {"progress 2 100 1000"},
       {opc_got + "BTA_OPC_PROGRESS_EVT from bta_opc", "opc progress complete 100, total 1000"}},
      {"opc pull progress is not a push step",
       [&] {
         opc.prog = {1000, 100, 2};
         bte_opc_evt(BTA_OPC_PROGRESS_EVT, &opc);
       },
       {},
       {opc_got + "BTA_OPC_PROGRESS_EVT from bta_opc", "opc progress complete 100, total 1000"}},
      {"opc pushed",
       [&] {
         opc.object = {name, BTA_OPC_OK};
         bte_opc_evt(BTA_OPC_OBJECT_PSHD_EVT, &opc);
       },
       {"result 2 0"},
       {opc_got + "BTA_OPC_OBJECT_PSHD_EVT from bta_opc"}},
      {"opc push failed",
       [&] {
         opc.object = {name, BTA_OPC_NO_PERMISSION};
         bte_opc_evt(BTA_OPC_OBJECT_PSHD_EVT, &opc);
       },
       {"result 3 0"},
       {opc_got + "BTA_OPC_OBJECT_PSHD_EVT from bta_opc"}},
      {"opc pulled object dropped",
       [&] {
         opc.object = {name, BTA_OPC_OK};
         bte_opc_evt(BTA_OPC_OBJECT_EVT, &opc);
       },
       {},
       {opc_got + "BTA_OPC_OBJECT_EVT from bta_opc"}},
      {"opc close",
       [&] {
         opc.status = BTA_OPC_FAIL;
         bte_opc_evt(BTA_OPC_CLOSE_EVT, &opc);
       },
       {"state 0 -"},
       {opc_got + "BTA_OPC_CLOSE_EVT from bta_opc", "opc disconnected"}},
      {"ops open",
       [&] {
         memcpy(ops.bd_addr, kPeer, BD_ADDR_LEN);
         bte_ops_evt(BTA_OPS_OPEN_EVT, &ops);
       },
       {"state 6 0c"},
       {ops_got + "BTA_OPS_OPEN_EVT from bta_opc", "ops connected"}},
      {"ops received step",
       [&] {
         ops.prog = {-1, 300, BTA_OP_OPER_PUSH};
         bte_ops_evt(BTA_OPS_PROGRESS_EVT, &ops);
       },
       {"progress 1 300 -1"},
       {ops_got + "BTA_OPS_PROGRESS_EVT from bta_opc", "ops progress complete 300, total -1"}},
      {"ops pull step is not a received one",
       [&] {
         ops.prog = {50, 50, BTA_OP_OPER_PULL};
         bte_ops_evt(BTA_OPS_PROGRESS_EVT, &ops);
       },
       {},
       {ops_got + "BTA_OPS_PROGRESS_EVT from bta_opc", "ops progress complete 50, total 50"}},
      {"ops object",
       [&] {
         ops.object = {name, BTA_OP_FMT_VCARD21};
         bte_ops_evt(BTA_OPS_OBJECT_EVT, &ops);
       },
       {"result 0 0"},
       {ops_got + "BTA_OPS_OBJECT_EVT from bta_opc"}},
      {"ops close",
       [&] {
         memcpy(ops.bd_addr, kPeer, BD_ADDR_LEN);
         bte_ops_evt(BTA_OPS_CLOSE_EVT, &ops);
       },
       {"state 4 0c"},
       {ops_got + "BTA_OPS_CLOSE_EVT from bta_opc", "ops disconnected"}},
      {"ops enable dropped", [&] { bte_ops_evt(BTA_OPS_ENABLE_EVT, &ops); }, {}, {ops_got + "BTA_OPS_ENABLE_EVT from bta_opc"}},
  };
  const std::thread::id btif = hal_btif_thread();
  const TraceLevels levels;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    c.raise();
    sync_btif();
    const std::vector<std::thread::id> threads = g_calls.take_threads();
    EXPECT_EQ(g_calls.take(), c.expect);
    for (const std::thread::id &t : threads) EXPECT_EQ(t, btif);
    EXPECT_EQ(opp_lines(), c.lines);
    EXPECT_EQ(log_.count("HAL bt_opp_callbacks->"), c.expect.size()) << log_.dump();
  }
}

// The texts of an access request travel with it: the server's buffers may
// be gone (a peer's ABORT or disconnection) before the BTIF task runs.
TEST_F(BtifOppTest, AccessRecordOutlivesTheServerBuffers) {
  init_enabled();
  const TraceLevels levels;
  log_.clear();
  HeapAccessRecord rec("card.vcf", "text/x-vcard", "Pixel", kPeer);
  {
    BtifHold hold;
    bte_ops_evt(BTA_OPS_ACCESS_EVT, rec.record());
    rec.release();
  }
  ASSERT_TRUE(g_calls.wait_for(1));
  EXPECT_EQ(g_calls.take(), (Log{"access card.vcf text/x-vcard Pixel 0c"}));
  EXPECT_EQ(opp_lines(), (Log{"bte_ops_evt  get event :BTA_OPS_ACCESS_EVT from bta_opc",
                              "ops access req card.vcf text/x-vcard (1) from Pixel"}));
  EXPECT_EQ(log_.count("HAL bt_opp_callbacks->opp_access_req_cb"), 1u) << log_.dump();
}

// A phone's pull of the head unit's card is refused at once (0x41 from the
// server), and nobody is asked.
TEST_F(BtifOppTest, PullRequestAnsweredAtOnceWithoutCallback) {
  init_enabled();
  tBTA_OPS ops;
  memset(&ops, 0, sizeof(ops));
  char empty[] = "";
  ops.access.p_name = empty;
  ops.access.oper = BTA_OP_OPER_PULL;
  ops.access.format = BTA_OP_FMT_VCARD21;
  memcpy(ops.access.bd_addr, kPeer, BD_ADDR_LEN);
  // The server as a phone's pull leaves it: connected, waiting for the
  // answer, its path buffer held (on no OBEX session, so the answer's
  // response goes nowhere).
  obx_handle_t handle = 0;
  ASSERT_TRUE(qxtest::run_on_stack([&] {
    handle = bta_ops_cb.obx_handle;
    bta_ops_cb.obx_handle = 0;
    bta_ops_cb.state = BTA_OPS_CONN_ST;
    bta_ops_cb.acc_active = BTA_OP_OPER_PULL;
    bta_ops_cb.p_path = static_cast<char *>(GKI_getbuf(64));
    bta_ops_cb.p_path[0] = '\0';
  }));
  const uint8_t level = appl_trace_level;
  appl_trace_level = BT_TRACE_LEVEL_DEBUG;
  bte_ops_evt(BTA_OPS_ACCESS_EVT, &ops);
  EXPECT_TRUE(log_.wait_for(fmt("OPS event=0x%04x", BTA_OPS_API_ACCESSRSP_EVT))) << log_.dump();
  appl_trace_level = level;
  // Refused: the wait ends and the buffer is freed, with no file opened.
  bool answered = false;
  ASSERT_TRUE(qxtest::run_on_stack([&] {
    answered = bta_ops_cb.acc_active == 0 && bta_ops_cb.p_path == nullptr && !bta_ops_cb.cout_active;
    bta_ops_cb.state = BTA_OPS_LISTEN_ST;
    bta_ops_cb.obx_handle = handle;
  }));
  EXPECT_TRUE(answered) << "the pull was not refused";
  EXPECT_FALSE(log_.contains("OPS PULL VCARD")) << log_.dump();
  sync_btif();
  EXPECT_EQ(g_calls.take(), Log{});
}

TEST_F(BtifOppTest, MissingCallbackSlotIsLoggedAndSkipped) {
  bt_opp_callbacks_t partial = kCallbacks;
  partial.opp_enable_cb = nullptr;
  init(&partial);
  EXPECT_TRUE(log_.wait_for("Callback is NULL")) << log_.dump();
  // The whole line: an error, "BTIF_OPP <function>(<line>): ASSERT: (0)
  // Callback is NULL(<line>)", both lines that of the call.
  int matching = 0;
  for (const LogLine &l : log_.lines()) {
    if (l.text.find("Callback is NULL") == std::string::npos) continue;
    char function[64] = "";
    int line = -1, assert_line = -2, end = 0;
    const int got = sscanf(l.text.c_str(), "BTIF_OPP %63[A-Za-z_0-9](%d): ASSERT: (0) Callback is NULL(%d)%n", function,
                           &line, &assert_line, &end);
    const std::string rest = got == 3 ? l.text.substr(static_cast<size_t>(end)) : l.text;
    EXPECT_TRUE(got == 3 && (rest.empty() || rest == "\n")) << l.text;
    EXPECT_EQ(l.priority, LOG_ERR) << l.text;
    if (got == 3 && line == assert_line && (rest.empty() || rest == "\n")) ++matching;
  }
  EXPECT_EQ(matching, 1) << log_.dump();
  EXPECT_EQ(g_calls.take(), Log{});
}

// While a push waits in the connect queue another is refused; a waiting
// push the queue skips reports connecting, then closed, and pushes nothing.
TEST_F(BtifOppTest, QueuedPushes) {
  init_enabled();
  QueuedConnects::clear();
  const std::string path = root_.write("push/card.vcf", "x");
  {
    BtifHold hold;
    ASSERT_EQ(btif_queue_connect(0x1234, kPeer, QueuedConnects::record), BT_STATUS_SUCCESS);
    EXPECT_EQ(iface_->start_upload(path.c_str(), kPeer), BT_STATUS_SUCCESS);
    EXPECT_EQ(iface_->start_upload(path.c_str(), kPeer), BT_STATUS_BUSY);
  }
  sync_btif();
  EXPECT_EQ(QueuedConnects::all(), (std::vector<QueuedConnects::Entry>{{0x1234, false}}));
  btif_queue_skip_advance(kPeer, 0x1105);
  sync_btif();
  ASSERT_TRUE(g_calls.wait_for(2));
  EXPECT_EQ(g_calls.take(), (Log{"state 1 0c", "state 0 0c"}));
  btif_queue_advance(kPeer, 0x1234);
  sync_btif();
}

// A push taken from the queue stays the only one until it ends: a second
// start_upload before its open is refused; cleanup ends the wait, so after
// the next init a push is taken again.
TEST_F(BtifOppTest, PushTakenFromTheQueueIsBusyUntilItEnds) {
  init_enabled();
  const std::string path = root_.write("push/card.vcf", "x");
  ASSERT_EQ(iface_->start_upload(path.c_str(), kPeer), BT_STATUS_SUCCESS);
  ASSERT_TRUE(g_calls.wait_for(1));
  EXPECT_EQ(g_calls.take(), (Log{"state 1 0c"}));
  EXPECT_EQ(iface_->start_upload(path.c_str(), kPeer), BT_STATUS_BUSY);
  EXPECT_EQ(iface_->start_upload(path.c_str(), kPeer), BT_STATUS_BUSY);
  iface_->cleanup();
  inited_ = false;
  sync_btif();
  g_calls.take();
  init();
  EXPECT_EQ(iface_->start_upload(path.c_str(), kPeer), BT_STATUS_SUCCESS);
  EXPECT_EQ(iface_->start_upload(path.c_str(), kPeer), BT_STATUS_BUSY);
}

}  // namespace
