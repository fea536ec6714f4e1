// ctest: WRAP=bta_sys_sendmsg,BTM_InqDbFirst,BTM_InqDbNext,bta_co_rfc_data_incoming,bta_co_rfc_data_outgoing_size,bta_co_rfc_data_outgoing
// The socket service layer's API: what each request carries to the stack
// task, the handle checks and refusals that post nothing, the readers that
// answer at once, the module's enable and its dispatch.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "btm_int.h"
#include "btm_sec_int.h"
#include "jv_direct_world.h"
#include "log_capture.h"
#include "port_api.h"
#include "rfc_int.h"
#include "sdp_int.h"
#include "standin_calls.h"
#include "jv_co_standin.h"

// Calls the API functions directly and looks at the messages they leave in g_posted, so a request
// can be checked without its action running. Most cases go round in the same way: call, fetch the
// message with only_posted, compare its fields, then drop it, because only_posted demands exactly
// one message. Where the action matters too, run_posted executes what was posted and take_events
// returns what the callbacks saw. The cases write straight into global control blocks such as
// bta_jv_cb, rfc_cb, btm_cb and bta_sys_cb, so those that dirty a stack table clear it again.
QXTEST_JV_POSTED_WATCH()

namespace {

// The inquiry database that the two wrapped functions below walk. Pointers into it are handed out,
// so it must not be resized during a walk.
std::vector<tBTM_INQ_RESULTS> g_inq_results;

}  // namespace

extern "C" {
// The linker's wrap option sends calls of BTM_InqDbFirst here. The empty case needs its own
// answer, since element 0 of an empty vector may not be touched.
tBTM_INQ_RESULTS *__wrap_BTM_InqDbFirst(void) { return g_inq_results.empty() ? nullptr : &g_inq_results[0]; }
tBTM_INQ_RESULTS *__wrap_BTM_InqDbNext(tBTM_INQ_RESULTS *p_cur) {
  // The position comes from pointer subtraction, so p_cur must be an element of g_inq_results and
  // not null. With 41 results, the entry at 40 gives i = 41, which is not below 41, and the walk
  // ends with null.
  const size_t i = static_cast<size_t>(p_cur - g_inq_results.data()) + 1;
  return i < g_inq_results.size() ? &g_inq_results[i] : nullptr;
}
}

namespace jvtest {
namespace {

constexpr BD_ADDR kPeer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0A};

// Does nothing when called. Its address serves as the non-null callback that a request needs and
// that marks an L2CAP block as taken.
void l2c_cback(tBTA_JV_EVT, tBTA_JV *, uint32_t) {}

class JvApiTest : public JvDirectWorld {
 protected:
  // The vector is global and outlives a test case, so results left by an earlier case would
  // otherwise show up in the next one.
  void SetUp() override {
    JvDirectWorld::SetUp();
    g_inq_results.clear();
  }
  // The one request posted since the last look, with its event.
  template <typename T>
  const T *only_posted(uint16_t event) {
    // Any count but one records a failure and gives null, so callers assert on the pointer before
    // using it. A wrong event is only recorded and the pointer still comes back. The cast to T is
    // unchecked, and the message stays in g_posted, so its fields have to be read before the list
    // is emptied.
    if (g_posted.size() != 1) {
      ADD_FAILURE() << g_posted.size() << " requests posted";
      return nullptr;
    }
    EXPECT_EQ(g_posted.front()->event, event);
    return reinterpret_cast<const T *>(g_posted.front());
  }
};

// ---- Handles ----

// Block 0 serves with ports 3 (connection 0) and 9 (connection 2), block 29
// is a client on port 30, and block 1 is free with a port handle left in its
// first connection.
void fill_blocks() {
  tBTA_JV_RFC_CB &b0 = bta_jv_cb.rfc_cb[0];
  b0.p_cback = rfc_cback;
  // The low byte of a handle is 0x80 plus the block index plus one, and the bits from 8 up are the
  // connection index. So 0x281 is connection 2 of block 0, where port 9 is stored below.
  // Connection 1 gets no port here, which the 0x181 case relies on.
  b0.handle = 0x81;
  b0.rfc_hdl[0] = 3;
  b0.rfc_hdl[2] = 9;
  tBTA_JV_RFC_CB &b29 = bta_jv_cb.rfc_cb[29];
  b29.p_cback = rfc_cback;
  // 0x80 + 29 + 1 = 0x9E, the highest low byte that still names a block.
  b29.handle = 0x9E;
  b29.rfc_hdl[0] = 30;
  // No p_cback is set, which is what makes the block free. The port lookup still finds the 4,
  // while the requests refuse the handle.
  bta_jv_cb.rfc_cb[1].rfc_hdl[0] = 4;
}

// One handle with its expected results. The port lookup has a column of its own because it checks
// less than the requests do: handle 0x82 finds a port and is refused all the same.
struct HandleCase {
  const char *name;
  uint32_t handle;
  bool accepted;         // close, read, write and ready
  uint16_t port_handle;  // BTA_JvRfcommGetPortHdl
  // -1 for a refused handle; the loop moves on before it could be used as an index.
  int block;             // of an accepted handle
};

TEST_F(JvApiTest, HandleChecksTable) {
  fill_blocks();
  const HandleCase cases[] = {
      {"block 0 connection 0", 0x81, true, 3, 0},
      {"block 0 connection 2", 0x281, true, 9, 0},
      {"a connection without a port", 0x181, false, 0xFFFF, -1},
      {"block index 29, the last", 0x9E, true, 30, 29},
      {"block index 30", 0x9F, false, 0xFFFF, -1},
      {"connection index 7", 0x781, false, 0xFFFF, -1},
      {"a free block: the port is found without the callback test", 0x82, false, 4, -1},
      {"block index -1", 0x80, false, 0xFFFF, -1},
      {"handle 0", 0, false, 0xFFFF, -1},
  };
  for (const HandleCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BTA_JvRfcommGetPortHdl(c.handle), c.port_handle);
    const tBTA_JV_STATUS want = c.accepted ? BTA_JV_SUCCESS : BTA_JV_FAILURE;
    // Left unset, because only its address and size are compared; the read request is never run
    // here.
    uint8_t buf[4];
    EXPECT_EQ(BTA_JvRfcommClose(c.handle, 77), want);
    EXPECT_EQ(BTA_JvRfcommRead(c.handle, 5, buf, sizeof buf), want);
    EXPECT_EQ(BTA_JvRfcommWrite(c.handle, 6), want);
    // Taken after all three calls, so the order is fixed: close, read, write. Taking the messages
    // also hands them to the test, which has to free them.
    std::vector<BT_HDR *> posted = take_posted();
    if (!c.accepted) {
      EXPECT_TRUE(posted.empty()) << "a refused request posts nothing";
      continue;
    }
    ASSERT_EQ(posted.size(), 3u);
    tBTA_JV_RFC_CB *p_cb = &bta_jv_cb.rfc_cb[c.block];
    // Port blocks are indexed by port handle minus one, whatever the RFCOMM block or connection:
    // handle 0x281 has port 9 and so port_cb[8].
    tBTA_JV_PCB *p_pcb = &bta_jv_cb.port_cb[c.port_handle - 1];
    const auto *close = reinterpret_cast<const tBTA_JV_API_RFCOMM_CLOSE *>(posted[0]);
    // An event is 0x1A in the high byte with the action's number in the low byte, here 0x1A1A.
    EXPECT_EQ(close->hdr.event, 0x1A00 + 26);
    EXPECT_EQ(close->handle, c.handle);
    EXPECT_EQ(close->p_cb, p_cb);
    EXPECT_EQ(close->p_pcb, p_pcb);
    EXPECT_EQ(close->user_data, 77u);
    const auto *read = reinterpret_cast<const tBTA_JV_API_RFCOMM_READ *>(posted[1]);
    EXPECT_EQ(read->hdr.event, 0x1A00 + 29);
    EXPECT_EQ(read->handle, c.handle);
    EXPECT_EQ(read->req_id, 5u);
    EXPECT_EQ(read->p_data, buf);
    EXPECT_EQ(read->len, sizeof buf);
    EXPECT_EQ(read->p_cb, p_cb);
    EXPECT_EQ(read->p_pcb, p_pcb);
    const auto *write = reinterpret_cast<const tBTA_JV_API_RFCOMM_WRITE *>(posted[2]);
    EXPECT_EQ(write->hdr.event, 0x1A00 + 30);
    EXPECT_EQ(write->req_id, 6u);
    EXPECT_EQ(write->p_cb, p_cb);
    EXPECT_EQ(write->p_pcb, p_pcb);
    for (BT_HDR *p : posted) GKI_freebuf(p);
  }
}

// The bytes waiting in the connection's RFCOMM port; an unknown handle or
// a port RFCOMM does not know reads nothing.
TEST_F(JvApiTest, ReadyGivesTheBytesWaitingInThePort) {
  // Empties RFCOMM's port table, so that the port opened next is the only one in it.
  memset(&rfc_cb, 0, sizeof(rfc_cb));
  uint16_t port = 0;
  // Opened as a server, so the port exists without any link to the peer.
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 5, true, 667, kPeer, &port, nullptr), PORT_SUCCESS);
  // Set by hand in place of received data. RFCOMM's port table is indexed from 0 while port
  // handles start at 1.
  rfc_cb.port.port[port - 1].rx.queue_size = 123;
  tBTA_JV_RFC_CB &b = bta_jv_cb.rfc_cb[2];
  b.p_cback = rfc_cback;
  b.handle = 0x83;
  b.rfc_hdl[1] = port;
  // Any port number other than the one just opened will do, as long as it stays within 1 to 30:
  // port 1 gives 2, and port 30 gives 29 instead of 31.
  b.rfc_hdl[3] = static_cast<uint16_t>(port == 30 ? 29 : port + 1);  // no RFCOMM port there
  uint32_t size = 99;
  // 0x183 is connection 1 of block 2, since 0x83 - 0x81 = 2.
  EXPECT_EQ(BTA_JvRfcommReady(0x183, &size), BTA_JV_SUCCESS);
  EXPECT_EQ(size, 123u);
  // Set back to a non-zero value, so that the 0 found afterwards must have been written by the
  // failing call.
  size = 99;
  EXPECT_EQ(BTA_JvRfcommReady(0x383, &size), BTA_JV_FAILURE);
  EXPECT_EQ(size, 0u);
  size = 99;
  EXPECT_EQ(BTA_JvRfcommReady(0x283, &size), BTA_JV_FAILURE) << "no port in that connection";
  EXPECT_EQ(size, 0u);
  // The port has to be removed while its record is still there; the memset after it wipes the
  // whole table.
  EXPECT_EQ(RFCOMM_RemoveServer(port), PORT_SUCCESS);
  memset(&rfc_cb, 0, sizeof(rfc_cb));
}

// ---- Requests and their messages ----

TEST_F(JvApiTest, MaxSessionIsKeptWithinOneToSeven) {
  qxtest::LogCapture log;
  // Both limits with their neighbours, plus the largest value the byte can hold.
  const struct {
    uint8_t asked, posted;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {7, 7}, {8, 7}, {9, 7}, {255, 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.asked);
    ASSERT_EQ(BTA_JvRfcommStartServer(0x36, 0, 5, c.asked, rfc_cback, 0xABCD), BTA_JV_SUCCESS);
    const auto *m = only_posted<tBTA_JV_API_RFCOMM_SERVER>(0x1A00 + 27);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->max_session, c.posted);
    EXPECT_EQ(m->sec_mask, 0x36);
    EXPECT_EQ(m->local_scn, 5);
    EXPECT_EQ(m->p_cback, rfc_cback);
    EXPECT_EQ(m->user_data, 0xABCDu);
    drop();
  }
  // Once each for 8, 9 and 255. Raising 0 to 1 does not log this line.
  EXPECT_EQ(log.count("max_session is too big. use max (7)"), 3u);
}

TEST_F(JvApiTest, MessagesCarryTheirArguments) {
  ASSERT_EQ(BTA_JvRfcommConnect(0x30, 0, 4, kPeer, rfc_cback, 0x5152), BTA_JV_SUCCESS);
  const auto *c = only_posted<tBTA_JV_API_RFCOMM_CONNECT>(0x1A00 + 25);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->sec_mask, 0x30);
  EXPECT_EQ(c->remote_scn, 4);
  EXPECT_EQ(memcmp(c->peer_bd_addr, kPeer, 6), 0);
  EXPECT_EQ(c->p_cback, rfc_cback);
  EXPECT_EQ(c->user_data, 0x5152u);
  drop();

  ASSERT_EQ(BTA_JvRfcommStopServer(0, 9), BTA_JV_SUCCESS) << "no handle check";
  const auto *s = only_posted<tBTA_JV_API_RFCOMM_STOP_SERVER>(0x1A00 + 28);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->user_data, 9u);
  drop();

  // Zeroed first; a len of 2 then selects the 16-bit member of the union. The values run from
  // 0x1101 to 0x1103, so checking the last entry below shows that the copy reached the end of the
  // list.
  tSDP_UUID_VAL uuids[3] = {};
  for (int i = 0; i < 3; ++i) {
    uuids[i].len = 2;
    uuids[i].uu.uuid16 = static_cast<uint16_t>(0x1101 + i);
  }
  ASSERT_EQ(BTA_JvStartDiscovery(kPeer, 3, uuids, 0x77), BTA_JV_SUCCESS);
  const auto *d = only_posted<tBTA_JV_API_START_DISCOVERY>(0x1A00 + 10);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->num_uuid, 3);
  EXPECT_EQ(d->uuid_list[2].uu.uuid16, 0x1103);
  EXPECT_EQ(d->num_attr, 0);
  EXPECT_EQ(d->user_data, 0x77u);
  drop();
  // The array has only three entries, so a count of 4 has to be refused before the list is read.
  EXPECT_EQ(BTA_JvStartDiscovery(kPeer, 4, uuids, 0x77), BTA_JV_FAILURE) << "the message holds three";
  EXPECT_EQ(BTA_JvStartDiscovery(kPeer, 0, uuids, 0x77), BTA_JV_FAILURE) << "nothing to search for";
  EXPECT_TRUE(g_posted.empty());

  // No block is filled in this case, yet the request is posted with the handle as given.
  ASSERT_EQ(BTA_JvSetPmProfile(0x281, 1, BTA_JV_CONN_OPEN), BTA_JV_SUCCESS);
  const auto *pm = only_posted<tBTA_JV_API_SET_PM_PROFILE>(0x1A00 + 31);
  ASSERT_NE(pm, nullptr);
  EXPECT_EQ(pm->handle, 0x281u);
  EXPECT_EQ(pm->app_id, 1);
  EXPECT_EQ(pm->init_st, BTA_JV_CONN_OPEN);
  drop();

  // Requests of which only the status and the event are checked. The functions take different
  // arguments, so each call is wrapped in a lambda to fit one table.
  const struct {
    const char *name;
    std::function<tBTA_JV_STATUS()> call;
    uint16_t event;
  } bare[] = {
      {"local address", [] { return BTA_JvGetLocalDeviceAddr(); }, 0x1A03},
      {"local name", [] { return BTA_JvGetLocalDeviceName(); }, 0x1A04},
      {"remote name", [] { return BTA_JvGetRemoteDeviceName(kPeer); }, 0x1A05},
      {"service class", [] { return BTA_JvSetServiceClass(0x100000); }, 0x1A06},
      {"encryption", [] { return BTA_JvSetEncryption(kPeer); }, 0x1A07},
      {"get SCN", [] { return BTA_JvGetSCN(); }, 0x1A08},
      {"free SCN", [] { return BTA_JvFreeSCN(3); }, 0x1A09},
      {"cancel discovery", [] { return BTA_JvCancelDiscovery(4); }, 0x1A0B},
      {"services length", [] { return BTA_JvGetServicesLength(true, nullptr); }, 0x1A0C},
      {"service select", [] { return BTA_JvServiceSelect(0x1101); }, 0x1A0D},
      {"create record", [] { return BTA_JvCreateRecordByUser(4); }, 0x1A0E},
      {"add attribute", [] { return BTA_JvAddAttribute(1, 2, nullptr, 0); }, 0x1A10},
      {"delete attribute", [] { return BTA_JvDeleteAttribute(1, 2); }, 0x1A11},
      {"delete record", [] { return BTA_JvDeleteRecord(0x10001); }, 0x1A12},
      {"L2CAP connect", [] { return BTA_JvL2capConnect(0, 0, 0x1001, 672, kPeer, l2c_cback); }, 0x1A13},
      {"L2CAP server", [] { return BTA_JvL2capStartServer(0, 0, 0x1001, 672, l2c_cback); }, 0x1A15},
      {"L2CAP stop server", [] { return BTA_JvL2capStopServer(0x1001); }, 0x1A16},
      {"discoverability", [] { return BTA_JvSetDiscoverability(2); }, 0x1A02},
  };
  for (const auto &b : bare) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(b.call(), BTA_JV_SUCCESS);
    // BT_HDR is enough as the type, since nothing behind the header is read.
    EXPECT_NE(only_posted<BT_HDR>(b.event), nullptr);
    drop();
  }
}

TEST_F(JvApiTest, NullCallbacksAreRefused) {
  EXPECT_EQ(BTA_JvEnable(nullptr), BTA_JV_FAILURE);
  EXPECT_EQ(BTA_JvRfcommConnect(0, 0, 4, kPeer, nullptr, 1), BTA_JV_FAILURE);
  EXPECT_EQ(BTA_JvRfcommStartServer(0, 0, 4, 7, nullptr, 1), BTA_JV_FAILURE);
  EXPECT_EQ(BTA_JvL2capConnect(0, 0, 0x1001, 672, kPeer, nullptr), BTA_JV_FAILURE);
  EXPECT_EQ(BTA_JvL2capStartServer(0, 0, 0x1001, 672, nullptr), BTA_JV_FAILURE);
  // One look after all the calls covers them together, as nothing empties the list in between.
  EXPECT_TRUE(g_posted.empty());
  EXPECT_FALSE(BTA_JvIsEnable());
}

// The L2CAP requests are refused for handles of 30 or more and for free
// blocks; their actions do nothing; three readers only answer 255.
TEST_F(JvApiTest, L2capRequestsAnswerAsBuiltWithoutL2cap) {
  uint8_t data[2] = {};
  // Here a handle is the plain index into l2c_cb, without the 0x80 and connection bits of an
  // RFCOMM handle. 30 is the first index past the end, and 5 is in range but has no callback yet.
  EXPECT_EQ(BTA_JvL2capClose(30), BTA_JV_FAILURE);
  EXPECT_EQ(BTA_JvL2capClose(5), BTA_JV_FAILURE) << "a free block";
  EXPECT_EQ(BTA_JvL2capWrite(30, 1, data, 2), BTA_JV_FAILURE);
  EXPECT_EQ(BTA_JvL2capWrite(5, 1, data, 2), BTA_JV_FAILURE);
  EXPECT_TRUE(g_posted.empty());
  // The callback alone makes the block count as taken; the same two calls are accepted from here
  // on.
  bta_jv_cb.l2c_cb[5].p_cback = l2c_cback;
  EXPECT_EQ(BTA_JvL2capClose(5), BTA_JV_SUCCESS);
  const auto *close = only_posted<tBTA_JV_API_L2CAP_CLOSE>(0x1A14);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->p_cb, &bta_jv_cb.l2c_cb[5]);
  drop();
  EXPECT_EQ(BTA_JvL2capWrite(5, 1, data, 2), BTA_JV_SUCCESS);
  const auto *write = only_posted<tBTA_JV_API_L2CAP_WRITE>(0x1A18);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->p_cb, &bta_jv_cb.l2c_cb[5]);
  // The message carries the caller's pointer and not a copy, so the data must stay valid until the
  // request has run.
  EXPECT_EQ(write->p_data, data);
  run_posted();
  EXPECT_TRUE(take_events().empty()) << "the L2CAP actions do nothing";

  uint32_t size = 0;
  // Block 5 is still taken, so the 255 is not a refusal of the handle.
  EXPECT_EQ(BTA_JvL2capRead(5, 1, data, 2), 255);
  EXPECT_EQ(BTA_JvL2capReceive(5, 1, data, 2), 255);
  EXPECT_EQ(BTA_JvL2capReady(5, &size), 255);
  EXPECT_EQ(BTA_JvUpdateRecord(1, nullptr, nullptr, nullptr, 0), 255);
  EXPECT_EQ(BTA_JvGetPSM(), 0);
  EXPECT_EQ(BTA_JvGetServicesResult(true, nullptr), 0);
  uint8_t raw[8];
  EXPECT_EQ(BTA_JvServiceResult(raw), -1);
  EXPECT_TRUE(g_posted.empty());
}

// ---- The module ----

TEST_F(JvApiTest, EnableClearsTheBlockRegistersOnceAndDisableAllowsAnother) {
  qxtest::LogCapture log;
  // Filled with a pattern that is neither 0 nor 0xFF, so each register checked below must have
  // been written by the enable itself. That the enable succeeds also shows that it does not judge
  // from this block whether the module is already on.
  memset(&bta_jv_cb, 0x5A, sizeof(bta_jv_cb));
  ASSERT_EQ(BTA_JvEnable(dm_cback), BTA_JV_SUCCESS);
  EXPECT_TRUE(BTA_JvIsEnable());
  const auto *m = only_posted<tBTA_JV_API_ENABLE>(0x1A00);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->p_cback, dm_cback);
  for (const tBTA_JV_PM_CB &pm : bta_jv_cb.pm_cb) {
    // A free power-mode entry is marked by 0xFF and not by 0, unlike the RFCOMM blocks below.
    EXPECT_EQ(pm.handle, 0xFFu);
    EXPECT_EQ(pm.state, BTA_JV_PM_FREE_ST);
  }
  for (const tBTA_JV_RFC_CB &b : bta_jv_cb.rfc_cb) EXPECT_EQ(b.handle, 0);
  EXPECT_EQ(bta_jv_cb.sdp_active, 0);
  // The enable event is sent by the posted action and not by the API call, so it arrives only once
  // the message has run.
  run_posted();
  std::vector<JvEvent> events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, BTA_JV_ENABLE_EVT);
  EXPECT_EQ(events[0].data.status, BTA_JV_SUCCESS);

  // A mark that a second clearing would wipe out.
  bta_jv_cb.rfc_cb[3].handle = 0x84;
  EXPECT_EQ(BTA_JvEnable(dm_cback), BTA_JV_FAILURE);
  EXPECT_TRUE(log.contains("JVenable fails"));
  EXPECT_TRUE(g_posted.empty());
  EXPECT_EQ(bta_jv_cb.rfc_cb[3].handle, 0x84) << "a refused enable keeps the block";

  BTA_JvDisable();
  // Already off before the posted disable message has run.
  EXPECT_FALSE(BTA_JvIsEnable());
  EXPECT_NE(only_posted<BT_HDR>(0x1A01), nullptr);
  run_posted();
  EXPECT_TRUE(log.contains("bta_jv_disable not used"));
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(BTA_JvEnable(dm_cback), BTA_JV_SUCCESS);
  // The mark survived the refused enable and is gone after the accepted one.
  EXPECT_EQ(bta_jv_cb.rfc_cb[3].handle, 0);
}

// The data call-out of a port without a port block (none, freed, beyond
// the blocks) answers 0; RFCOMM hands over an incoming buffer whatever the
// answer, so the buffer is freed here and no pool is left short.
TEST_F(JvApiTest, DataCallOutOfAnUnknownPortFreesTheIncomingBuffer) {
  standin_calls_clear();
  // Port 0 is below the valid range, 4 is in range but has no port block, and BTA_JV_MAX_RFC_CONN
  // + 1 is the first number beyond the blocks.
  for (uint16_t port : {uint16_t{0}, uint16_t{4}, uint16_t{BTA_JV_MAX_RFC_CONN + 1}}) {
    SCOPED_TRACE(port);
    // Counted before the buffer is taken, so the totals match again only if the call-out gave it
    // back. The test must not free it as well.
    const qxtest::PoolUse before = qxtest::pools_in_use();
    auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(sizeof(BT_HDR) + 8));
    ASSERT_NE(p_buf, nullptr);
    *p_buf = BT_HDR{};
    p_buf->len = 8;
    EXPECT_FALSE(
        bta_jv_port_data_co_cback(port, reinterpret_cast<uint8_t *>(p_buf), 8, DATA_CO_CALLBACK_TYPE_INCOMING));
    EXPECT_EQ(qxtest::pools_in_use(), before) << "the buffer is freed";
    // For this type the buffer argument points to an int that would receive the size, so an
    // untouched -1 shows that nothing was written.
    int size = -1;
    EXPECT_FALSE(bta_jv_port_data_co_cback(port, reinterpret_cast<uint8_t *>(&size), 0,
                                           DATA_CO_CALLBACK_TYPE_OUTGOING_SIZE));
    EXPECT_EQ(size, -1) << "nothing asked of the socket layer";
  }
  EXPECT_EQ(standin_calls_of("bta_co_rfc_data_incoming"), 0u);
  EXPECT_EQ(standin_calls_of("bta_co_rfc_data_outgoing_size"), 0u);
}

// 33 actions by the low byte; beyond them the buffer is left to the caller.
TEST_F(JvApiTest, TheHandlerRunsActionsZeroToThirtyTwo) {
  enable();
  // Low byte 14 picks the create-record action, whose effect can be seen as an event carrying the
  // user data set next.
  BT_HDR *p_msg = qxtest::make_msg(0x1A00 + 14, sizeof(tBTA_JV_API_USER_DATA));
  reinterpret_cast<tBTA_JV_API_USER_DATA *>(p_msg)->user_data = 31;
  EXPECT_TRUE(bta_jv_sm_execute(p_msg));
  // The handler does not free the message, whether it answers true or false, so the test does so
  // both times.
  GKI_freebuf(p_msg);
  std::vector<JvEvent> events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, BTA_JV_CREATE_RECORD_EVT);
  EXPECT_EQ(events[0].user_data, 31u);
  EXPECT_EQ(events[0].data.create_rec.status, BTA_JV_SUCCESS);
  EXPECT_EQ(events[0].data.create_rec.handle, 0u);

  // 33 is the first number past the table of actions.
  p_msg = qxtest::make_msg(0x1A00 + 33);
  EXPECT_FALSE(bta_jv_sm_execute(p_msg));
  GKI_freebuf(p_msg);
  EXPECT_TRUE(take_events().empty());
}

// ---- Readers ----

tBTM_INQ_RESULTS result_of(uint8_t n) {
  // Only the last address byte varies, so addr[5] tells a test which entry it was given.
  tBTM_INQ_RESULTS r{};
  const BD_ADDR a = {0x00, 0x11, 0x22, 0x33, 0x44, n};
  memcpy(r.remote_bd_addr, a, BD_ADDR_LEN);
  return r;
}

TEST_F(JvApiTest, PreknownDevicesOverZeroOneAndFortyOneResults) {
  uint8_t addr[6] = {};
  // A null address asks for the number of results and any other for the address at the index. Both
  // answer -1 when there are no results, so a count of 0 is never returned.
  EXPECT_EQ(BTA_JvGetPreknownDevice(nullptr, 0), -1) << "no result";
  EXPECT_EQ(BTA_JvGetPreknownDevice(addr, 0), -1);

  g_inq_results = {result_of(1)};
  EXPECT_EQ(BTA_JvGetPreknownDevice(nullptr, 0), 1);
  EXPECT_EQ(BTA_JvGetPreknownDevice(addr, 0), 0);
  EXPECT_EQ(addr[5], 1);
  EXPECT_EQ(BTA_JvGetPreknownDevice(addr, 1), -1) << "fewer results";

  g_inq_results.clear();
  // The last bytes run from 0 to 40. Entry 40 does exist, so its refusal below comes from the
  // limit of 40 and not from a short list.
  for (uint8_t i = 0; i < 41; ++i) g_inq_results.push_back(result_of(i));
  // The index is ignored when the count is asked for.
  EXPECT_EQ(BTA_JvGetPreknownDevice(nullptr, 7), 40) << "at most 40";
  EXPECT_EQ(BTA_JvGetPreknownDevice(addr, 39), 0);
  EXPECT_EQ(addr[5], 39);
  // Clears the 39 left by the read before, so a refused read that still copied an address would
  // show.
  memset(addr, 0, sizeof addr);
  EXPECT_EQ(BTA_JvGetPreknownDevice(addr, 40), -1) << "index 40 or more";
  EXPECT_EQ(addr[5], 0);
}

TEST_F(JvApiTest, SecurityFlagsTable) {
  memset(&btm_cb.sec_cb.sec_dev_rec, 0, sizeof(btm_cb.sec_cb.sec_dev_rec));
  EXPECT_FALSE(BTA_JvIsAuthenticated(kPeer)) << "no record";
  EXPECT_FALSE(BTA_JvIsTrusted(kPeer));
  EXPECT_FALSE(BTA_JvIsAuthorized(kPeer));
  EXPECT_FALSE(BTA_JvIsEncrypted(kPeer));
  tBTM_SEC_DEV *p_dev = btm_find_or_alloc_dev(kPeer);
  ASSERT_NE(p_dev, nullptr);
  // Each flag alone, then all together: 0x0017 is 0x10 + 0x04 + 0x02 + 0x01. The 0x0002 row is the
  // one to note, as an authenticated device also counts as trusted. Encryption is found in either
  // byte, as 0x0004 or as 0x0400.
  const struct {
    uint16_t flags;
    bool authenticated, trusted, authorized, encrypted;
  } cases[] = {
      {0x0000, false, false, false, false},
      {0x0001, false, false, true, false},
      {0x0002, true, true, false, false},
      {0x0004, false, false, false, true},
      {0x0010, false, true, false, false},
      {0x0400, false, false, false, true},  // the second byte's encrypted flag
      {0x0017, true, true, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.flags);
    // The assignment replaces the whole field, so the in-use bit has to be put back each time;
    // without it the record would no longer count as the peer's.
    p_dev->sec_flags = static_cast<uint16_t>(c.flags | BTM_SEC_IN_USE);
    EXPECT_EQ(BTA_JvIsAuthenticated(kPeer), c.authenticated);
    EXPECT_EQ(BTA_JvIsTrusted(kPeer), c.trusted);
    EXPECT_EQ(BTA_JvIsAuthorized(kPeer), c.authorized);
    EXPECT_EQ(BTA_JvIsEncrypted(kPeer), c.encrypted);
  }
  memset(&btm_cb.sec_cb.sec_dev_rec, 0, sizeof(btm_cb.sec_cb.sec_dev_rec));
}

// The record of a JV SDP id is read as SDP writes it; other ids and empty
// entries read nothing.
TEST_F(JvApiTest, ReadRecordByJvSdpId) {
  sdp_init();
  const uint32_t handle = SDP_CreateRecord();
  ASSERT_NE(handle, 0u);
  const uint16_t uuid = 0x1101;
  ASSERT_TRUE(SDP_AddServiceClassIdList(handle, 1, &uuid));
  // JV ids start at 1, so entry 4 belongs to id 5. Id 4 reads the entry before it, which is empty.
  bta_jv_cb.sdp_handle[4] = handle;
  uint8_t buf[64];
  // Goes in as the room in buf and comes back as the length of the record.
  int32_t len = sizeof buf;
  EXPECT_EQ(BTA_JvReadRecord(0, buf, &len), -1);
  EXPECT_EQ(BTA_JvReadRecord(31, buf, &len), -1);
  EXPECT_EQ(BTA_JvReadRecord(4, buf, &len), -1) << "an empty entry";
  const int32_t offset = BTA_JvReadRecord(5, buf, &len);
  ASSERT_GE(offset, 0);
  uint8_t own[64];
  int32_t own_len = sizeof own;
  // The result is the offset at which the record starts in the buffer. The bytes before it are not
  // part of the record, so the comparison below begins there in both buffers.
  ASSERT_EQ(SDP_ReadRecord(handle, own, &own_len), offset);
  ASSERT_EQ(len, own_len);
  EXPECT_EQ(memcmp(buf + offset, own + offset, static_cast<size_t>(len)), 0);
  // Handle 0 stands for all records in this SDP call.
  SDP_DeleteRecord(0);
}

// bta_jv_check_psm: odd with bit 8 clear, and not a PSM a registered
// profile takes.
TEST_F(JvApiTest, CheckPsmTable) {
  // Both members are null; it matters only that a module is registered, as none of its functions
  // is called.
  static const tBTA_SYS_MODULE_REC rec = {nullptr, nullptr};
  // The first row shows the form rule: 0x1001 passes, 0x1000 is even, and 0x0101 and 0x1101 have
  // bit 8 set. 0x0001 and 0x0003 have a valid form but are refused with no module registered. In
  // the other rows one module is enough to take a PSM, except for 0x0011 and 0x0013, which module
  // 20 alone leaves open and modules 20 and 23 together take.
  const struct {
    const char *name;
    std::vector<uint8_t> registered;
    std::vector<std::pair<uint16_t, bool>> psms;
  } cases[] = {
      {"nothing registered",
       {},
       {{0x0001, false}, {0x0002, false}, {0x0003, false}, {0x0005, true},  {0x0007, true},  {0x0009, true},
        {0x000B, true},  {0x000D, true},  {0x000F, true},  {0x0011, true},  {0x0013, true},  {0x0015, true},
        {0x0017, true},  {0x0019, true},  {0x001B, true},  {0x1001, true},  {0x1000, false}, {0x0101, false},
        {0x1101, false}}},
      {"module 9", {9}, {{0x0005, false}, {0x0007, false}, {0x000F, true}}},
      {"module 21", {21}, {{0x0005, false}, {0x0007, false}}},
      {"module 14", {14}, {{0x000F, false}, {0x0005, true}}},
      {"module 20 alone", {20}, {{0x0011, true}, {0x0013, true}}},
      {"modules 20 and 23", {20, 23}, {{0x0011, false}, {0x0013, false}, {0x0015, true}}},
      {"module 18", {18}, {{0x0017, false}, {0x0019, false}, {0x001B, true}}},
      {"module 19", {19}, {{0x0017, false}, {0x0019, false}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for every row, or the registrations would add up and module 20 would still be there
    // for the rows after it.
    bta_sys_cb = tBTA_SYS_CB{};
    for (uint8_t id : c.registered) bta_sys_register(id, &rec);
    for (const auto &[psm, ok] : c.psms) EXPECT_EQ(bta_jv_check_psm(psm), ok) << "psm 0x" << std::hex << psm;
  }
  bta_sys_cb = tBTA_SYS_CB{};
}

}  // namespace
}  // namespace jvtest
