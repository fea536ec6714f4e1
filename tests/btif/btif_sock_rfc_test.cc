// ctest: LABELS=tsan
// ctest: WRAP=BTA_JvEnable,BTA_JvDisable,BTA_JvCreateRecordByUser,BTA_JvRfcommStartServer,BTA_JvRfcommStopServer,BTA_JvRfcommConnect,BTA_JvRfcommClose,BTA_JvRfcommWrite,BTA_JvRfcommGetPortHdl,BTA_JvSetPmProfile,BTA_JvStartDiscovery,BTM_AllocateSCN,BTM_TryAllocateSCN,BTM_FreeSCN,add_rfc_sdp_rec,del_rfc_sdp_rec,btif_queue_sock_connect,btif_queue_advance,btif_queue_skip_advance,PORT_FlowControl_MaxCredit,bte_dm_evt
// The RFCOMM sockets on real socket pairs and the real poll thread, with
// the socket service layer's requests recorded and its events handed to the
// layer's callbacks by the test: the caller's stream (channel, connect
// signal, passed descriptor), the server's accepted connections and their
// ids, the queued connect with one discovery at a time, the data call-outs
// with flow control both ways, and slots that end.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bt_adapter.h"
#include "bt_sock.h"
#include "bta_api.h"
#include "bta_jv_api.h"
#include "bta_jv_co.h"
#include "btif_api.h"
#include "btif_dm.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_sock.h"
#include "btif_sock_sdp.h"
#include "btif_sock_thread.h"
#include "gki.h"
#include "gki_task_kit.h"

namespace {

// One request the layer made of the layers below, with the numbers that
// tell it apart.
struct Req {
  // Label that reqs_of and wait_reqs search by. It is a fixed word for each call, except that the
  // SDP double also logs the service name itself as an entry.
  std::string name;
  // What the numbers mean depends on the call: for "stop_server" they are the handle and the slot
  // id, for "try_scn" the channel alone. Numbers a call does not use stay 0.
  uint32_t a = 0, b = 0;
};

// Guards the request log, which the poll thread and the test's own threads append to while the
// test reads it. It is not recursive, so nothing may call note() while holding it.
std::mutex g_mu;
// Signalled at every logged request. wait_reqs sleeps on it, and slot_ends borrows it as a short
// pause.
std::condition_variable g_cv;
std::vector<Req> g_reqs;
// The callback pointers are atomic because the doubles store them on whichever thread calls the
// layer, while another thread may be raising events through them.
std::atomic<tBTA_JV_DM_CBACK *> g_dm_cback{nullptr};
std::atomic<tBTA_JV_RFCOMM_CBACK *> g_rfc_cback{nullptr};
std::atomic<btif_sock_connect_cb_t> g_sock_connect{nullptr};
std::vector<std::vector<uint8_t>> g_disc_uuids;
// Channel the allocating double hands out. Allocation does not advance it, so a test that wants a
// particular channel sets it first, as the channel table does with 9.
uint8_t g_next_scn = 1;
// Channels that the trying double refuses, as if another owner held them.
std::vector<uint8_t> g_taken_scns;
// Source of SDP record handles. It runs on from test to test, so tests count the add and delete
// requests and do not compare handle values.
int g_next_sdp = 0x10000;
std::vector<std::vector<int>> g_acl_states;  // (status, state)
std::vector<tBTA_DM_REM_NAME_REQ> g_names;

// Appends one request and wakes the waiters while still holding the lock, so a waiter that
// rechecks its count sees the new entry.
void note(const char *name, uint32_t a = 0, uint32_t b = 0) {
  std::lock_guard<std::mutex> g(g_mu);
  g_reqs.push_back({name, a, b});
  g_cv.notify_all();
}

// Returns a copy made under the lock, so the result can be indexed while other threads go on
// logging. The order is the order in which the calls were made.
std::vector<Req> reqs_of(const char *name) {
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<Req> out;
  for (const auto &r : g_reqs)
    if (r.name == name) out.push_back(r);
  return out;
}

// Waits until at least n requests of this name are in the log, counted from the last clear and not
// from this call. A test waiting for a second write therefore passes 2. False means the time ran
// out.
bool wait_reqs(const char *name, size_t n) {
  std::unique_lock<std::mutex> g(g_mu);
  return g_cv.wait_for(g, std::chrono::milliseconds(qxtest::kTaskWaitMs), [&] {
    size_t c = 0;
    for (const auto &r : g_reqs) c += r.name == name;
    return c >= n;
  });
}

void on_acl_state(int status, BD_ADDR, int state) { g_acl_states.push_back({status, state}); }

}  // namespace

extern "C" {
tBTA_JV_STATUS __wrap_BTA_JvEnable(tBTA_JV_DM_CBACK *p_cback) {
  // Kept so that dm_event can play the service layer and hand events to the layer under test.
  g_dm_cback = p_cback;
  note("enable");
  return BTA_JV_SUCCESS;
}
void __wrap_BTA_JvDisable(void) { note("disable"); }
// Success here only means the request was taken. The record event does not follow by itself; the
// test raises it with dm_event, which is what moves the listen on to its server start.
tBTA_JV_STATUS __wrap_BTA_JvCreateRecordByUser(uint32_t id) {
  note("create_record", id);
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS __wrap_BTA_JvRfcommStartServer(tBTA_SEC sec, tBTA_JV_ROLE, uint8_t scn, uint8_t max,
                                              tBTA_JV_RFCOMM_CBACK *p_cback, uint32_t id) {
  g_rfc_cback = p_cback;
  note("start_server", scn, id);
  // Checked in the double so that it holds for each server start, whichever test causes it.
  EXPECT_EQ(max, 7);
  // The security mask gets an entry of its own because the start entry already uses both numbers
  // for the channel and the slot id.
  note("security", sec);
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS __wrap_BTA_JvRfcommStopServer(uint32_t handle, uint32_t id) {
  note("stop_server", handle, id);
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS __wrap_BTA_JvRfcommConnect(tBTA_SEC sec, tBTA_JV_ROLE, uint8_t scn, const BD_ADDR,
                                          tBTA_JV_RFCOMM_CBACK *p_cback, uint32_t id) {
  // Shares one variable with the server double, so the latest call of either kind wins. Tests that
  // mix servers and clients rely on the layer passing the same function for both.
  g_rfc_cback = p_cback;
  note("connect", scn, id);
  note("security", sec);
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS __wrap_BTA_JvRfcommClose(uint32_t handle, uint32_t id) {
  note("close", handle, id);
  return BTA_JV_SUCCESS;
}
// Moves no data. The test plays RFCOMM: after this entry appears it pulls the bytes through the
// outgoing call-outs and then raises the write event.
tBTA_JV_STATUS __wrap_BTA_JvRfcommWrite(uint32_t handle, uint32_t id) {
  note("write", handle, id);
  return BTA_JV_SUCCESS;
}
// Derives a port handle that differs from the JV handle, so a mix-up of the two would show: 0x181
// shifted right by 8 is 1, plus 1 gives port 2.
uint16_t __wrap_BTA_JvRfcommGetPortHdl(uint32_t handle) { return static_cast<uint16_t>((handle >> 8) + 1); }
tBTA_JV_STATUS __wrap_BTA_JvSetPmProfile(uint32_t, tBTA_JV_PM_ID, tBTA_JV_CONN_STATE) { return BTA_JV_SUCCESS; }
tBTA_JV_STATUS __wrap_BTA_JvStartDiscovery(const BD_ADDR, uint16_t num, const tSDP_UUID_VAL *p_uuid, uint32_t id) {
  EXPECT_EQ(num, 1);
  EXPECT_EQ(p_uuid->len, 16);
  {
    // The lock is dropped before note() below, which takes the same mutex and would otherwise
    // block on its own thread.
    std::lock_guard<std::mutex> g(g_mu);
    g_disc_uuids.emplace_back(p_uuid->uu.uuid128, p_uuid->uu.uuid128 + 16);
  }
  note("discovery", id);
  return BTA_JV_SUCCESS;
}
uint8_t __wrap_BTM_AllocateSCN(void) {
  note("alloc_scn", g_next_scn);
  return g_next_scn;
}
// Refuses the channels listed in g_taken_scns and grants the others. A grant is not remembered, so
// the same channel can be tried again later.
bool __wrap_BTM_TryAllocateSCN(uint8_t scn) {
  note("try_scn", scn);
  for (uint8_t t : g_taken_scns)
    if (t == scn) return false;
  return true;
}
bool __wrap_BTM_FreeSCN(uint8_t scn) {
  note("free_scn", scn);
  return true;
}
int __wrap_add_rfc_sdp_rec(const char *name, const uint8_t *uuid, int channel) {
  // Byte 3 of the UUID is logged as a short fingerprint; the Serial Port UUID shows up as 0x01.
  note("add_sdp", static_cast<uint32_t>(channel), uuid[3]);
  note(name);
  return g_next_sdp++;
}
void __wrap_del_rfc_sdp_rec(int handle) { note("del_sdp", static_cast<uint32_t>(handle)); }
// Holds the connect back instead of running it. The test decides when its turn comes by calling
// the stored callback with the logged slot id, and its last argument says whether the turn is
// skipped.
int __wrap_btif_queue_sock_connect(tBT_UUID uuid_rec, uint32_t slot_id, const BD_ADDR, btif_sock_connect_cb_t cb) {
  EXPECT_EQ(uuid_rec.len, 16);
  g_sock_connect = cb;
  note("queue_connect", slot_id);
  return 0;
}
int __wrap_btif_queue_advance(const BD_ADDR bda, uint16_t) {
  // The first address byte is enough to tell the two peers apart: 0x11 for kPeer, 0x21 for kPeer2.
  note("advance", bda[0]);
  return 0;
}
int __wrap_btif_queue_skip_advance(const BD_ADDR bda, uint16_t) {
  note("skip_advance", bda[0]);
  return 0;
}
int __wrap_PORT_FlowControl_MaxCredit(uint16_t handle, bool enable) {
  note("max_credit", handle, enable);
  return 0;
}
void __wrap_bte_dm_evt(tBTA_DM_SEC_EVT event, tBTA_DM_SEC *p_data) {
  note("dm_evt", event);
  // Copied by value, so the test can look at the name after the event's own data is gone.
  g_names.push_back(p_data->rem_name);
}
}

namespace {

const uint8_t *const kSpp = UUID_SPP;
const uint8_t kCustom[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                             0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// Differs from kCustom in its first and last bytes, so a discovery started with the wrong UUID is
// noticed.
const uint8_t kCustom2[16] = {0xAA, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                              0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x99};
BD_ADDR kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
BD_ADDR kPeer2 = {0x21, 0x22, 0x33, 0x44, 0x55, 0x77};

// Reads exactly n bytes (the descriptor blocks); fewer at the stream's end.
std::vector<uint8_t> read_n(int fd, size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  // A stream may hand over fewer bytes than asked for, so the loop goes on until n are there. Each
  // wait is bounded, so a stalled sender gives a short result and not a hung test.
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(qxtest::kTaskWaitMs)) != 1) break;
    const ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // Cutting the vector to what arrived lets callers detect a short read by its size.
  out.resize(got);
  return out;
}

int32_t read_channel(int fd) {
  const auto b = read_n(fd, 4);
  // A value that no test uses as a channel, so a missing or cut-off channel number fails the
  // comparison at once.
  if (b.size() != 4) return -100;
  int32_t v;
  memcpy(&v, b.data(), 4);
  return v;
}

// True once the stream has ended (waits for it); a reset counts, as the
// layer's end may close with the caller's bytes unread.
bool stream_ends(int fd) {
  uint8_t b[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(qxtest::kTaskWaitMs)) != 1) return false;
    // Bytes still in the stream are read and thrown away on the way to its end. Anything a test
    // wants to check must therefore be read before this call.
    const ssize_t r = recv(fd, b, sizeof(b), 0);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0) return false;
  }
}

// Waits until slot `id` is gone (its call-outs no longer find it).
bool slot_ends(uint32_t id) {
  for (uint32_t waited = 0; waited < qxtest::kTaskWaitMs; ++waited) {
    int size = 0;
    // The size call-out doubles as a probe, since it returns false when no slot has this id.
    if (!bta_co_rfc_data_outgoing_size(id, &size)) return true;
    std::unique_lock<std::mutex> g(g_mu);
    // Pauses for at most 1 ms without depending on any particular request, because a slot may end
    // without one being logged.
    g_cv.wait_for(g, std::chrono::milliseconds(1));
  }
  return false;
}

// Looks at the socket at this moment and does not wait. It suits checks after calls that would
// already have written their bytes before returning.
bool nothing_to_read(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 && n == 0;
}

// The connect signal and, for a server, the descriptor that came with it.
struct Signal {
  btif_sock_connect_signal_t cs{};
  // Stays -1 when the signal carried no descriptor. A received one belongs to the test, which
  // passes it to keep() or closes it.
  int fd = -1;
  bool ok = false;
};

Signal read_signal(int fd) {
  Signal s;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(qxtest::kTaskWaitMs)) != 1) return s;
  // Room for exactly one descriptor, aligned because the CMSG macros read the bytes as a cmsghdr.
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  iovec iov{&s.cs, sizeof(s.cs)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof(ctl);
  // The descriptor travels with the bytes of the signal, so it has to be collected by the same
  // recvmsg; a plain recv of those bytes would lose it. MSG_WAITALL asks for the whole structure
  // in one call.
  const ssize_t r = recvmsg(fd, &msg, MSG_WAITALL);
  if (r != sizeof(s.cs)) return s;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(&s.fd, CMSG_DATA(c), sizeof(int));
  s.ok = true;
  return s;
}

// Builds a pool buffer and hands it over: after bta_co_rfc_data_incoming the layer owns it, also
// when that call returns 0. TearDown compares the pools, so a buffer that is not freed on some
// path fails the test.
BT_HDR *data_buf(const std::vector<uint8_t> &bytes) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 4 + bytes.size())));
  *p = BT_HDR{};
  // The non-zero offset makes the layer honour it. Reading from the start of the data area would
  // deliver four bytes that are not payload.
  p->offset = 4;
  p->len = static_cast<uint16_t>(bytes.size());
  if (!bytes.empty()) memcpy(p->data + 4, bytes.data(), bytes.size());
  return p;
}

// Raises an event on the calling thread and returns the callback's answer, which for an accepted
// connection is the id the server goes on under. The event data lives only for the length of the
// call.
uint32_t rfc_event(tBTA_JV_EVT event, tBTA_JV data, uint32_t id) { return g_rfc_cback.load()(event, &data, id); }
void dm_event(tBTA_JV_EVT event, tBTA_JV data, uint32_t id) { g_dm_cback.load()(event, &data, id); }

class SockRfcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Prepares the thread table before any layer start. The derived data fixture inherits this, so
    // it runs for that suite too.
    ASSERT_TRUE(btsock_thread_init());
  }
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_reqs.clear();
      g_disc_uuids.clear();
    }
    g_taken_scns.clear();
    g_acl_states.clear();
    g_names.clear();
    g_next_scn = 1;
    ASSERT_EQ(GKI_init(), 0);
    cbacks_.acl_state_changed_cb = on_acl_state;
    bt_hal_cbacks = &cbacks_;
    // Taken after the pools exist and before the layer starts, so buffers the layer takes during
    // its own start also have to be back by TearDown.
    baseline_ = qxtest::pools_in_use();
    sock_ = static_cast<const bt_socket_interface_t *>(btif_sock_get_interface());
    ASSERT_EQ(sock_->size, sizeof(bt_socket_interface_t));
    ASSERT_EQ(btif_sock_init(), 0);
    ASSERT_NE(g_dm_cback, nullptr);
  }
  void TearDown() override {
    // The layer stops first, so that it gives up its slots and queued buffers before the pools are
    // compared. The comparison in turn has to come before GKI_shutdown takes the pools away.
    btif_sock_cleanup();
    for (int fd : fds_) close(fd);
    bt_hal_cbacks = nullptr;
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }
  // The layer stopped and started again, with the request log cleared.
  void restart() {
    // Clearing the log after the stop drops the requests that the clean-up itself makes, so index
    // 0 afterwards belongs to the new run.
    btif_sock_cleanup();
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_reqs.clear();
    }
    ASSERT_EQ(btif_sock_init(), 0);
  }
  // Gives the descriptor to the fixture, which closes it in TearDown even if the test has failed
  // by then.
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // Closes a descriptor in the middle of a test and blanks its entry. The number can be reused at
  // once, and without the blank TearDown would close whatever holds it by then.
  void close_fd(int fd) {
    for (auto &f : fds_)
      if (f == fd) f = -1;
    close(fd);
  }

  // A server listening on `channel` with the SPP UUID: its descriptor and id.
  struct Server {
    int fd = -1;
    uint32_t id = 0;
  };
  Server listening(int channel, uint32_t handle = 0x81) {
    Server s;
    // Earlier servers have left their own records in the log. With one such entry the count is 1,
    // and index 1 below is the record of this server.
    const size_t before = reqs_of("create_record").size();
    EXPECT_EQ(sock_->listen(BTSOCK_RFCOMM, "serial port profile", kSpp, channel, &s.fd, BTSOCK_FLAG_ENCRYPT), 0);
    keep(s.fd);
    s.id = reqs_of("create_record").at(before).a;
    // Two events complete a listen: the record event makes the layer claim the channel and start
    // the server, and the start event gives it the handle and makes it send the channel to the
    // caller.
    dm_event(BTA_JV_CREATE_RECORD_EVT, tBTA_JV{}, s.id);
    tBTA_JV st{};
    st.rfc_start.handle = handle;
    rfc_event(BTA_JV_RFCOMM_START_EVT, st, s.id);
    EXPECT_EQ(read_channel(s.fd), channel);
    return s;
  }
  // Event 33 on server id: (the result, the connection's handle).
  uint32_t accept(uint32_t id, uint32_t handle, uint32_t new_listen, const BD_ADDR peer = kPeer) {
    tBTA_JV ev{};
    ev.rfc_srv_open.handle = handle;
    ev.rfc_srv_open.new_listen_handle = new_listen;
    memcpy(ev.rfc_srv_open.rem_bda, peer, 6);
    return rfc_event(BTA_JV_RFCOMM_SRV_OPEN_EVT, ev, id);
  }

  bt_adapter_callbacks_t cbacks_{};
  const bt_socket_interface_t *sock_ = nullptr;
  std::vector<int> fds_;
  qxtest::PoolUse baseline_{};
};

// ---- Arguments and slots ----------------------------------------------------

TEST_F(SockRfcTest, BadArgumentsUnsupportedTypesAndAFullTable) {
  // Starts at a value that is neither valid here nor -1, so the check after the table shows that
  // the refused calls overwrote it.
  int fd = 99;
  struct Row {
    const char *what;
    int result;
  };
  const Row rows[] = {
      {"listen, no descriptor", sock_->listen(1, "x", kSpp, 5, nullptr, 0)},
      {"listen, no uuid, channel 0", sock_->listen(1, "x", nullptr, 0, &fd, 0)},
      {"listen, no uuid, channel 31", sock_->listen(1, "x", nullptr, 31, &fd, 0)},
      {"listen, sco", sock_->listen(2, "x", kSpp, 5, &fd, 0)},
      {"connect, no descriptor", sock_->connect(kPeer, 1, kSpp, 5, nullptr, 0)},
      {"connect, no address", sock_->connect(nullptr, 1, kSpp, 5, &fd, 0)},
      {"connect, no uuid, channel 0", sock_->connect(kPeer, 1, nullptr, 0, &fd, 0)},
      {"connect, no uuid, channel 31", sock_->connect(kPeer, 1, nullptr, 31, &fd, 0)},
      {"connect, sco", sock_->connect(kPeer, 2, kSpp, 5, &fd, 0)},
      {"connect, l2cap", sock_->connect(kPeer, 3, kSpp, 5, &fd, 0)},
  };
  // In row order: 7 for a missing or unusable argument, 6 for a socket type the call does not
  // support.
  const int expected[] = {7, 7, 7, 6, 7, 7, 7, 7, 6, 6};
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(rows[i].result, expected[i]) << rows[i].what;
  EXPECT_EQ(fd, -1);
  EXPECT_TRUE(reqs_of("create_record").empty());

  // Fills every slot. The channels run from 1 (i = 0) to 30 (i = 29) without repeating, so no
  // listen competes with another for its channel.
  for (int i = 0; i < BTA_JV_MAX_RFC_CONN; ++i) {
    int f = -1;
    ASSERT_EQ(sock_->listen(1, "s", nullptr, 1 + i % 30, &f, 0), 0) << i;
    keep(f);
  }
  fd = 99;
  EXPECT_EQ(sock_->listen(1, "s", nullptr, 5, &fd, 0), 1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(sock_->connect(kPeer, 1, nullptr, 5, &fd, 0), 1);
  // Still the number from the loop: the two calls refused for want of a slot made no record.
  EXPECT_EQ(reqs_of("create_record").size(), 30u);
  // The ids are distinct and never 0.
  std::vector<uint32_t> ids;
  for (const auto &r : reqs_of("create_record")) {
    EXPECT_NE(r.a, 0u);
    for (uint32_t seen : ids) EXPECT_NE(seen, r.a);
    ids.push_back(r.a);
  }
}

TEST_F(SockRfcTest, AStoppedLayerIsNotReady) {
  btif_sock_cleanup();
  int fd = 99;
  EXPECT_EQ(sock_->listen(1, "x", kSpp, 5, &fd, 0), 2);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(sock_->connect(kPeer, 1, kSpp, 5, &fd, 0), 2);
  // Started again so that the clean-up in TearDown meets a running layer, as after any other test.
  ASSERT_EQ(btif_sock_init(), 0);
}

// ---- Listen ----------------------------------------------------------------

TEST_F(SockRfcTest, ListenRegistersTheRecordStartsTheServerAndSendsTheChannel) {
  Server s = listening(20);
  EXPECT_EQ(reqs_of("try_scn").at(0).a, 20u);
  ASSERT_EQ(reqs_of("add_sdp").size(), 1u);
  EXPECT_EQ(reqs_of("add_sdp")[0].a, 20u);
  EXPECT_EQ(reqs_of("add_sdp")[0].b, 0x01u) << "the Serial Port UUID";
  EXPECT_EQ(reqs_of("serial port profile").size(), 1u);
  ASSERT_EQ(reqs_of("start_server").size(), 1u);
  EXPECT_EQ(reqs_of("start_server")[0].a, 20u);
  EXPECT_EQ(reqs_of("start_server")[0].b, s.id);
  EXPECT_EQ(reqs_of("security").at(0).a, 0x04u) << "incoming encryption";

  // The caller closing its descriptor ends the server.
  close_fd(s.fd);
  // The poll thread notices the closed descriptor, so the test has to wait. The stop and the
  // record's removal are then read without a further wait, which needs the layer to have made them
  // before it frees the channel.
  ASSERT_TRUE(wait_reqs("free_scn", 1));
  EXPECT_EQ(reqs_of("free_scn")[0].a, 20u);
  ASSERT_EQ(reqs_of("stop_server").size(), 1u);
  EXPECT_EQ(reqs_of("stop_server")[0].a, 0x81u);
  EXPECT_EQ(reqs_of("stop_server")[0].b, s.id);
  EXPECT_EQ(reqs_of("del_sdp").size(), 1u);
}

TEST_F(SockRfcTest, ChannelsOfTheListenRequest) {
  struct Row {
    const char *what;
    const uint8_t *uuid;
    int channel;
    const char *scn_call;
    uint32_t scn;
  };
  uint8_t opp[16], pbap[16], zero[16] = {};
  memcpy(opp, UUID_OBEX_OBJECT_PUSH, 16);
  memcpy(pbap, UUID_PBAP_PSE, 16);
  // The requested channel is not always the one used: object push asks for 3 and gets 12, while a
  // custom UUID with channel 0 takes the allocator's 9.
  const Row rows[] = {
      {"no uuid, channel 5", nullptr, 5, "try_scn", 5},
      {"object push on 3 listens on 12", opp, 3, "try_scn", 12},
      {"phonebook server listens on 19", pbap, 0, "try_scn", 19},
      {"custom uuid, channel 0: allocated", kCustom, 0, "alloc_scn", 9},
      {"zero uuid is the serial port", zero, 7, "try_scn", 7},
  };
  for (const auto &row : rows) {
    // Each row starts with an empty log and free slots, which is why index 0 and the counts of one
    // below hold for the row alone.
    restart();
    g_next_scn = 9;
    int fd = -1;
    ASSERT_EQ(sock_->listen(1, "n", row.uuid, row.channel, &fd, 0), 0) << row.what;
    const uint32_t id = reqs_of("create_record").at(0).a;
    dm_event(BTA_JV_CREATE_RECORD_EVT, tBTA_JV{}, id);
    ASSERT_EQ(reqs_of(row.scn_call).size(), 1u) << row.what;
    EXPECT_EQ(reqs_of(row.scn_call)[0].a, row.scn) << row.what;
    ASSERT_EQ(reqs_of("start_server").size(), 1u) << row.what;
    EXPECT_EQ(reqs_of("start_server")[0].a, row.scn) << row.what;
    tBTA_JV st{};
    st.rfc_start.handle = 0x81;
    rfc_event(BTA_JV_RFCOMM_START_EVT, st, id);
    // The caller is told the channel really in use, not the one it asked for.
    EXPECT_EQ(read_channel(fd), static_cast<int32_t>(row.scn)) << row.what;
    close(fd);
  }
}

TEST_F(SockRfcTest, ListenOnAHeldChannelReplacesTheOldServer) {
  Server old = listening(20);
  // The first server holds channel 20 by now, so this listen has to end it before the channel can
  // be claimed again.
  Server fresh = listening(20, 0x82);
  EXPECT_TRUE(stream_ends(old.fd)) << "the old server's stream ends";
  ASSERT_EQ(reqs_of("stop_server").size(), 1u);
  EXPECT_EQ(reqs_of("stop_server")[0].b, old.id);
  EXPECT_EQ(reqs_of("try_scn").size(), 2u);
  EXPECT_EQ(reqs_of("start_server").at(1).b, fresh.id);
}

TEST_F(SockRfcTest, AChannelHeldElsewhereEndsTheServerAndStaysWithItsOwner) {
  g_taken_scns = {20};
  int fd = -1;
  // The listen itself succeeds, since the channel is claimed only after the record event. The
  // caller learns of the refusal through the end of its stream.
  ASSERT_EQ(sock_->listen(1, "n", kSpp, 20, &fd, 0), 0);
  keep(fd);
  dm_event(BTA_JV_CREATE_RECORD_EVT, tBTA_JV{}, reqs_of("create_record").at(0).a);
  EXPECT_TRUE(stream_ends(fd));
  EXPECT_TRUE(reqs_of("free_scn").empty()) << "the channel is its owner's";
  EXPECT_TRUE(reqs_of("start_server").empty());
}

TEST_F(SockRfcTest, AFailedServerStartEndsTheStream) {
  int fd = -1;
  ASSERT_EQ(sock_->listen(1, "n", kSpp, 20, &fd, 0), 0);
  keep(fd);
  const uint32_t id = reqs_of("create_record").at(0).a;
  dm_event(BTA_JV_CREATE_RECORD_EVT, tBTA_JV{}, id);
  tBTA_JV st{};
  // Elsewhere the status stays zero, which the layer takes as success; here the server start fails
  // after the channel and the record were obtained.
  st.rfc_start.status = BTA_JV_FAILURE;
  rfc_event(BTA_JV_RFCOMM_START_EVT, st, id);
  EXPECT_TRUE(stream_ends(fd));
  // Unlike a channel refused at the claim, this one was granted to the server and has to be given
  // back.
  EXPECT_EQ(reqs_of("free_scn").size(), 1u);
  EXPECT_EQ(reqs_of("del_sdp").size(), 1u);
}

// ---- Accepted connections ----------------------------------------------------

TEST_F(SockRfcTest, AnAcceptedConnectionGetsItsOwnDescriptorAndTheServerANewId) {
  Server s = listening(20);
  // The accepted connection has handle 0x181 and the server listens on with 0x281, so the two can
  // be told apart in later requests.
  const uint32_t new_id = accept(s.id, 0x181, 0x281);
  EXPECT_NE(new_id, 0u);
  EXPECT_NE(new_id, s.id);
  Signal sig = read_signal(s.fd);
  ASSERT_TRUE(sig.ok);
  keep(sig.fd);
  EXPECT_EQ(sig.cs.size, 16);
  EXPECT_EQ(memcmp(sig.cs.bd_addr, kPeer, 6), 0);
  EXPECT_EQ(sig.cs.channel, 20);
  EXPECT_EQ(sig.cs.status, 0);
  ASSERT_NE(sig.fd, -1);

  // The connection's data, under the server's old id, reaches the accept
  // slot's descriptor.
  EXPECT_EQ(bta_co_rfc_data_incoming(s.id, data_buf({'h', 'i'})), 1);
  EXPECT_EQ(read_n(sig.fd, 2), (std::vector<uint8_t>{'h', 'i'}));
  // The id once named the server, so this makes sure the data did not go to the listening socket.
  EXPECT_TRUE(nothing_to_read(s.fd));

  // What the caller writes is pulled by RFCOMM through the call-outs.
  ASSERT_EQ(write(sig.fd, "abc", 3), 3);
  // The poll thread only announces that the socket is readable. The bytes stay in it, so the size
  // call-out still reports all 3 afterwards.
  ASSERT_TRUE(wait_reqs("write", 1));
  EXPECT_EQ(reqs_of("write")[0].a, 0x181u);
  EXPECT_EQ(reqs_of("write")[0].b, s.id);
  int size = 0;
  EXPECT_TRUE(bta_co_rfc_data_outgoing_size(s.id, &size));
  EXPECT_EQ(size, 3);
  uint8_t out[3] = {};
  EXPECT_TRUE(bta_co_rfc_data_outgoing(s.id, out, 3));
  EXPECT_EQ(memcmp(out, "abc", 3), 0);

  // The next connection is reported under the server's new id.
  const uint32_t third = accept(new_id, 0x381, 0x481, kPeer2);
  EXPECT_NE(third, 0u);
  Signal sig2 = read_signal(s.fd);
  ASSERT_TRUE(sig2.ok);
  keep(sig2.fd);
  EXPECT_EQ(memcmp(sig2.cs.bd_addr, kPeer2, 6), 0);

  // The peer closing the first connection ends only its stream.
  tBTA_JV cl{};
  rfc_event(BTA_JV_RFCOMM_CLOSE_EVT, cl, s.id);
  EXPECT_TRUE(stream_ends(sig.fd));
  // The closed id belonged to the server before the first accept, so ending it must not take the
  // listening side down.
  EXPECT_TRUE(reqs_of("stop_server").empty());
  EXPECT_EQ(bta_co_rfc_data_incoming(new_id, data_buf({'x'})), 1);
  EXPECT_EQ(read_n(sig2.fd, 1), std::vector<uint8_t>{'x'});

  // The caller closing the server stops the listening connection, under
  // the id JV holds for it.
  close_fd(s.fd);
  ASSERT_TRUE(wait_reqs("stop_server", 1));
  // 0x481 came with the second accept and replaced 0x281, which in turn had replaced the 0x81 of
  // the server's start.
  EXPECT_EQ(reqs_of("stop_server")[0].a, 0x481u);
  EXPECT_EQ(reqs_of("stop_server")[0].b, third);
}

TEST_F(SockRfcTest, WithNoSlotFreeTheConnectionIsClosedAndTheServerListensOn) {
  Server s = listening(20);
  std::vector<int> others;
  // Starts at 1 because the server already has a slot. The channels stay within 1 to 19 (i = 18
  // gives 19, i = 19 gives 1), so none of these requests asks for the server's channel 20.
  for (int i = 1; i < BTA_JV_MAX_RFC_CONN; ++i) {
    int f = -1;
    ASSERT_EQ(sock_->listen(1, "s", nullptr, 1 + i % 19, &f, 0), 0);
    others.push_back(keep(f));
  }
  const uint32_t new_id = accept(s.id, 0x181, 0x281);
  EXPECT_NE(new_id, 0u) << "the listening connection keeps a slot id";
  EXPECT_NE(new_id, s.id);
  const auto closes = reqs_of("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].a, 0x181u);
  EXPECT_EQ(closes[0].b, s.id) << "the connection's own user data";
  // The connection's data finds no slot; nothing reaches the server.
  EXPECT_EQ(bta_co_rfc_data_incoming(s.id, data_buf({1, 2, 3})), 0);
  EXPECT_TRUE(nothing_to_read(s.fd));

  // Once a slot is free, the next connection is accepted.
  close_fd(others[0]);
  ASSERT_TRUE(wait_reqs("free_scn", 1)) << "the poll thread freed the slot";
  const uint32_t third = accept(new_id, 0x381, 0x481);
  EXPECT_NE(third, 0u);
  Signal sig = read_signal(s.fd);
  ASSERT_TRUE(sig.ok);
  keep(sig.fd);
  EXPECT_EQ(bta_co_rfc_data_incoming(new_id, data_buf({'o', 'k'})), 1);
  EXPECT_EQ(read_n(sig.fd, 2), (std::vector<uint8_t>{'o', 'k'}));
  // The server's clean-up stops the listening connection, not a peer's.
  close_fd(s.fd);
  ASSERT_TRUE(wait_reqs("stop_server", 1));
  EXPECT_EQ(reqs_of("stop_server")[0].a, 0x481u);
}

TEST_F(SockRfcTest, AServerThatCannotListenAgainKeepsItsDescriptorUntilClosed) {
  Server s = listening(20);
  // A new listening handle of 0 stands for a server that could not be set up again. The connection
  // is still delivered, and the server's slot still gets a new id.
  const uint32_t new_id = accept(s.id, 0x181, 0);
  EXPECT_NE(new_id, 0u);
  Signal sig = read_signal(s.fd);
  ASSERT_TRUE(sig.ok);
  keep(sig.fd);
  EXPECT_EQ(bta_co_rfc_data_incoming(s.id, data_buf({'z'})), 1);
  EXPECT_EQ(read_n(sig.fd, 1), std::vector<uint8_t>{'z'});
  close_fd(s.fd);
  ASSERT_TRUE(wait_reqs("free_scn", 1));
  EXPECT_EQ(reqs_of("free_scn")[0].a, 20u);
  EXPECT_TRUE(reqs_of("stop_server").empty()) << "no listening connection to stop";
  EXPECT_EQ(reqs_of("del_sdp").size(), 1u);
}

// ---- Connect ------------------------------------------------------------------

TEST_F(SockRfcTest, ConnectWithoutUuidSendsTheChannelThenTheSignal) {
  int fd = -1;
  ASSERT_EQ(sock_->connect(kPeer, 1, nullptr, 5, &fd, BTSOCK_FLAG_ENCRYPT), 0);
  keep(fd);
  ASSERT_EQ(reqs_of("connect").size(), 1u);
  EXPECT_EQ(reqs_of("connect")[0].a, 5u);
  EXPECT_EQ(reqs_of("security").at(0).a, 0x20u) << "outgoing encryption";
  const uint32_t id = reqs_of("connect")[0].b;
  // The channel was given, so its number is sent straight away, before any event on the connection
  // arrives.
  EXPECT_EQ(read_channel(fd), 5);
  tBTA_JV init{};
  init.rfc_cl_init.handle = 0x81;
  // This event supplies the handle, which the layer needs later to close the connection.
  rfc_event(BTA_JV_RFCOMM_CL_INIT_EVT, init, id);
  tBTA_JV open{};
  open.rfc_open.handle = 0x81;
  memcpy(open.rfc_open.rem_bda, kPeer, 6);
  rfc_event(BTA_JV_RFCOMM_OPEN_EVT, open, id);
  // A plain read is enough here: the client already holds its descriptor, so none comes with the
  // signal.
  const auto sig = read_n(fd, 16);
  ASSERT_EQ(sig.size(), 16u);
  btif_sock_connect_signal_t cs;
  memcpy(&cs, sig.data(), 16);
  EXPECT_EQ(cs.size, 16);
  EXPECT_EQ(memcmp(cs.bd_addr, kPeer, 6), 0);
  EXPECT_EQ(cs.channel, 5);
  EXPECT_EQ(cs.status, 0);
  // The queue moves on once the connection is open, and exactly once.
  EXPECT_EQ(reqs_of("advance").size(), 1u);

  // The caller closing ends the connection.
  close_fd(fd);
  ASSERT_TRUE(wait_reqs("close", 1));
  EXPECT_EQ(reqs_of("close")[0].a, 0x81u);
  EXPECT_EQ(reqs_of("close")[0].b, id);
}

TEST_F(SockRfcTest, OneDiscoveryAtATimeThePendingOneStartsWhenTheFirstEnds) {
  int fd1 = -1, fd2 = -1;
  ASSERT_EQ(sock_->connect(kPeer, 1, kCustom, 0, &fd1, 0), 0);
  keep(fd1);
  ASSERT_EQ(sock_->connect(kPeer, 1, kCustom2, 0, &fd2, 0), 0);
  keep(fd2);
  ASSERT_EQ(reqs_of("queue_connect").size(), 1u) << "the second waits";
  const uint32_t id1 = reqs_of("queue_connect")[0].a;
  tBT_UUID rec{};
  rec.len = 16;
  memcpy(rec.uu.uuid128, kCustom, 16);
  // The queue gives the first request its turn; false means run it. Only now does the discovery
  // start.
  g_sock_connect.load()(&rec, rec, id1, false);
  ASSERT_EQ(reqs_of("discovery").size(), 1u);
  EXPECT_EQ(reqs_of("discovery")[0].a, id1);
  EXPECT_EQ(g_disc_uuids[0], std::vector<uint8_t>(kCustom, kCustom + 16));

  tBTA_JV dc{};
  dc.disc_comp.scn = 7;
  dm_event(BTA_JV_DISCOVERY_COMP_EVT, dc, id1);
  ASSERT_EQ(reqs_of("connect").size(), 1u);
  EXPECT_EQ(reqs_of("connect")[0].a, 7u);
  // The channel found by the search reaches the caller, who had asked with channel 0.
  EXPECT_EQ(read_channel(fd1), 7);
  ASSERT_EQ(reqs_of("discovery").size(), 2u) << "the pending one starts";
  const uint32_t id2 = reqs_of("discovery")[1].a;
  EXPECT_NE(id2, id1);
  EXPECT_EQ(g_disc_uuids[1], std::vector<uint8_t>(kCustom2, kCustom2 + 16));

  // The search of the second failing outright: the peer is unreachable.
  dc.disc_comp.status = BTA_JV_FAILURE;
  dc.disc_comp.scn = 0;
  dm_event(BTA_JV_DISCOVERY_COMP_EVT, dc, id2);
  EXPECT_TRUE(stream_ends(fd2));
  ASSERT_EQ(g_acl_states.size(), 1u);
  EXPECT_EQ(g_acl_states[0], (std::vector<int>{0, BT_ACL_STATE_PAGESCAN_TOUT}));
  // An unreachable peer uses the skipping form of the queue's advance, in contrast to a search
  // that merely finds no record.
  EXPECT_EQ(reqs_of("skip_advance").size(), 1u);
  EXPECT_TRUE(reqs_of("advance").empty());
}

TEST_F(SockRfcTest, ADiscoveryWithoutARecordEndsTheStreamAndAdvancesTheQueue) {
  int fd = -1;
  ASSERT_EQ(sock_->connect(kPeer, 1, kCustom, 0, &fd, 0), 0);
  keep(fd);
  const uint32_t id = reqs_of("queue_connect").at(0).a;
  tBTA_JV dc{};
  dc.disc_comp.status = BTA_JV_NO_RECORD;
  dm_event(BTA_JV_DISCOVERY_COMP_EVT, dc, id);
  EXPECT_TRUE(stream_ends(fd));
  // The peer answered, so this is an ordinary advance and no change of link state is reported.
  EXPECT_EQ(reqs_of("advance").size(), 1u);
  EXPECT_TRUE(reqs_of("skip_advance").empty());
  EXPECT_TRUE(g_acl_states.empty());
  EXPECT_TRUE(reqs_of("connect").empty());
}

TEST_F(SockRfcTest, ASkippedConnectEndsItsSlotAndEveryPendingOne) {
  int fds[3] = {-1, -1, -1};
  for (int &f : fds) {
    // Of these three only the first reaches the profile queue; the other two wait for its
    // discovery to end and have to go down with it.
    ASSERT_EQ(sock_->connect(kPeer, 1, kCustom, 0, &f, 0), 0);
    keep(f);
  }
  int other = -1;  // a connection without discovery is not touched
  ASSERT_EQ(sock_->connect(kPeer, 1, nullptr, 4, &other, 0), 0);
  keep(other);
  EXPECT_EQ(read_channel(other), 4);
  const uint32_t id1 = reqs_of("queue_connect").at(0).a;
  tBT_UUID rec{};
  // True means the turn is skipped. The UUID is left empty because no discovery will use it.
  g_sock_connect.load()(&rec, rec, id1, true);
  for (int f : fds) EXPECT_TRUE(stream_ends(f));
  EXPECT_TRUE(reqs_of("discovery").empty());
  EXPECT_TRUE(nothing_to_read(other));
  EXPECT_TRUE(reqs_of("close").empty());
}

// A socket the caller closed while its connect waited in the queue: its turn
// ends at once, so the queue goes on with the next request.
TEST_F(SockRfcTest, AQueuedConnectWhoseSocketWentAwayAdvancesTheQueue) {
  int fd = -1;
  ASSERT_EQ(sock_->connect(kPeer, 1, kCustom, 0, &fd, 0), 0);
  const uint32_t id = reqs_of("queue_connect").at(0).a;
  close(fd);
  // This slot has no record, server or connection whose release would be logged, so the test waits
  // for the slot itself to vanish.
  ASSERT_TRUE(slot_ends(id)) << "the poll thread ends the slot";
  tBT_UUID rec{};
  g_sock_connect.load()(&rec, rec, id, false);
  EXPECT_TRUE(reqs_of("discovery").empty());
  EXPECT_EQ(reqs_of("advance").size(), 1u);
}

// ---- Data towards the caller -------------------------------------------------

class SockRfcDataTest : public SockRfcTest {
 protected:
  void SetUp() override {
    SockRfcTest::SetUp();
    srv_ = listening(20);
    // The new server id is dropped because these tests work only with the accepted connection.
    accept(srv_.id, 0x181, 0x281);
    Signal sig = read_signal(srv_.fd);
    ASSERT_TRUE(sig.ok);
    app_ = keep(sig.fd);
    // After the accept, the id the server started with names the connection.
    id_ = srv_.id;
    port_ = (0x181 >> 8) + 1;  // as the port-handle double gives it
  }
  Server srv_;
  int app_ = -1;
  uint32_t id_ = 0;
  uint32_t port_ = 0;
};

TEST_F(SockRfcDataTest, AFullCallerSocketQueuesStopsThePeerAndLetsItGoOnceDrained) {
  // Fill the caller's socket until a buffer cannot go whole.
  std::vector<uint8_t> sent;
  int result = 1;
  int buffers = 0;
  // The layer is expected to refuse long before the limit of 10000 buffers, or 6,000,000 bytes;
  // the limit only keeps the loop from running forever.
  while (result == 1 && buffers < 10000) {
    std::vector<uint8_t> chunk(600);
    // The bytes depend on how much was sent before: the first chunk starts at 0, the second at 600
    // * 7 = 4200, which is 104 as a byte. A chunk that is lost or out of order therefore changes
    // the stream.
    for (auto &b : chunk) b = static_cast<uint8_t>(sent.size() * 7 + (&b - chunk.data()));
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    // A result of 0 asks for the peer to be stopped and does not mean the data was refused. The
    // last chunk stays in the expected stream, because the layer queues what did not fit.
    result = bta_co_rfc_data_incoming(id_, data_buf(chunk));
    ++buffers;
  }
  ASSERT_EQ(result, 0) << "the peer is stopped";
  // While anything is queued, more data queues behind it and keeps the stop.
  std::vector<uint8_t> tail(100, 0xEE);
  sent.insert(sent.end(), tail.begin(), tail.end());
  EXPECT_EQ(bta_co_rfc_data_incoming(id_, data_buf(tail)), 0);
  // Letting the peer go is tied to the queue running empty, so nothing may be granted while the
  // caller has read nothing.
  EXPECT_TRUE(reqs_of("max_credit").empty());

  // Reading makes room in the socket, and the poll thread then moves the queued rest into it.
  const auto got = read_n(app_, sent.size());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "complete and in order";
  ASSERT_TRUE(wait_reqs("max_credit", 1));
  EXPECT_EQ(reqs_of("max_credit")[0].a, port_);
  EXPECT_EQ(reqs_of("max_credit")[0].b, 1u);
  // With the queue empty, a buffer that fits goes straight through.
  EXPECT_EQ(bta_co_rfc_data_incoming(id_, data_buf({9})), 1);
  EXPECT_EQ(read_n(app_, 1), std::vector<uint8_t>{9});
}

TEST_F(SockRfcDataTest, ACallerThatClosedEndsTheConnection) {
  close_fd(app_);
  // The poll thread and this call may both come across the closed socket. Whichever is first, the
  // result has to be 0 and the connection may be closed only once.
  EXPECT_EQ(bta_co_rfc_data_incoming(id_, data_buf({1, 2})), 0);
  const auto closes = reqs_of("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].a, 0x181u);
  EXPECT_EQ(bta_co_rfc_data_incoming(id_, data_buf({3})), 0) << "no slot any more: dropped";
}

TEST_F(SockRfcDataTest, AnEmptyBufferCountsAsSent) {
  // Nothing is written for an empty buffer, yet the layer still has to free it, and the result
  // must not stop the peer.
  EXPECT_EQ(bta_co_rfc_data_incoming(id_, data_buf({})), 1);
  EXPECT_TRUE(nothing_to_read(app_));
}

// ---- Data towards the peer -----------------------------------------------------

TEST_F(SockRfcDataTest, AShortReadEndsTheConnection) {
  ASSERT_EQ(write(app_, "ab", 2), 2);
  ASSERT_TRUE(wait_reqs("write", 1));
  uint8_t out[4];
  // Four bytes are asked for while the socket holds two. Part of a packet is no use to RFCOMM, so
  // the layer gives the connection up.
  EXPECT_FALSE(bta_co_rfc_data_outgoing(id_, out, 4));
  EXPECT_TRUE(stream_ends(app_));
  EXPECT_EQ(reqs_of("close").size(), 1u);
  // Starts non-zero to show that the call-out clears the size even when it finds no slot.
  int size = 7;
  EXPECT_FALSE(bta_co_rfc_data_outgoing_size(id_, &size));
  EXPECT_EQ(size, 0);
  // Slot ids are never 0, so this id must not match an unused slot.
  EXPECT_FALSE(bta_co_rfc_data_outgoing(0, out, 1));
}

TEST_F(SockRfcDataTest, OneWriteAtATimeReArmedByCompletionOrCongestionEnd) {
  ASSERT_EQ(write(app_, "a", 1), 1);
  ASSERT_TRUE(wait_reqs("write", 1));
  uint8_t out[1];
  ASSERT_TRUE(bta_co_rfc_data_outgoing(id_, out, 1));
  // Written while the descriptor is not being watched, so it must not lead to another write
  // request yet.
  ASSERT_EQ(write(app_, "b", 1), 1);
  // A failed write is only logged: the descriptor stays unwatched ...
  tBTA_JV w{};
  w.rfc_write.status = BTA_JV_FAILURE;
  rfc_event(BTA_JV_RFCOMM_WRITE_EVT, w, id_);
  // ... until the congestion event re-arms it.
  tBTA_JV c{};
  c.rfc_cong.cong = 1;
  rfc_event(BTA_JV_RFCOMM_CONG_EVT, c, id_);
  w.rfc_write.status = BTA_JV_SUCCESS;
  rfc_event(BTA_JV_RFCOMM_WRITE_EVT, w, id_);  // congested: no re-arm
  // Neither the failed completion nor the one during congestion may put the descriptor back on
  // watch, although a byte is waiting in it.
  EXPECT_EQ(reqs_of("write").size(), 1u);
  c.rfc_cong.cong = 0;
  rfc_event(BTA_JV_RFCOMM_CONG_EVT, c, id_);
  // The count is cumulative: one request for the first byte and one for the second.
  ASSERT_TRUE(wait_reqs("write", 2));
  ASSERT_TRUE(bta_co_rfc_data_outgoing(id_, out, 1));
  EXPECT_EQ(out[0], 'b');
}

TEST_F(SockRfcDataTest, DataWrittenBeforeTheCallerClosedStillGoesOut) {
  ASSERT_EQ(write(app_, "xyz", 3), 3);
  ASSERT_TRUE(wait_reqs("write", 1));
  close_fd(app_);
  // The exception waits while bytes are unread; the write's completion
  // re-arms the descriptor.
  tBTA_JV w{};
  rfc_event(BTA_JV_RFCOMM_WRITE_EVT, w, id_);
  int size = 0;
  EXPECT_TRUE(bta_co_rfc_data_outgoing_size(id_, &size));
  // The caller has closed, but its three bytes are still in the socket and must be offered to the
  // peer first.
  EXPECT_EQ(size, 3);
  uint8_t out[3];
  EXPECT_TRUE(bta_co_rfc_data_outgoing(id_, out, 3));
  EXPECT_EQ(memcmp(out, "xyz", 3), 0);
  // With the bytes gone, watching the descriptor again lets the poll thread see the closed end and
  // close the connection.
  rfc_event(BTA_JV_RFCOMM_WRITE_EVT, w, id_);
  ASSERT_TRUE(wait_reqs("close", 1));
  EXPECT_EQ(reqs_of("close")[0].a, 0x181u);
}

TEST_F(SockRfcDataTest, AWatchRefusedByAnEndedWorkerEndsTheSlot) {
  // The layer's worker is the only one of this process: the highest handle.
  ASSERT_TRUE(btsock_thread_exit(MAX_THREAD - 1));
  tBTA_JV w{};
  // A completed write asks for the descriptor to be watched again, which the ended worker cannot
  // do. The slot has to end then, as nothing would ever notice its socket again.
  rfc_event(BTA_JV_RFCOMM_WRITE_EVT, w, id_);
  EXPECT_TRUE(stream_ends(app_));
  EXPECT_EQ(reqs_of("close").size(), 1u);
}

// ---- Device-management events ----------------------------------------------------

TEST_F(SockRfcTest, ARemoteNameReachesTheDeviceManager) {
  tBTM_REMOTE_DEV_NAME name{};
  memcpy(name.bd_addr, kPeer, 6);
  name.length = 5;
  // Six bytes copy the five letters and the terminating zero, which the string comparison below
  // relies on.
  memcpy(name.remote_bd_name, "Phone", 6);
  tBTA_JV ev{};
  ev.p_rem_name = &name;
  // The id is 0 because a remote name concerns the device and no socket slot.
  dm_event(BTA_JV_REMOTE_NAME_EVT, ev, 0);
  ASSERT_EQ(reqs_of("dm_evt").size(), 1u);
  EXPECT_EQ(reqs_of("dm_evt")[0].a, 51u);
  EXPECT_EQ(memcmp(g_names[0].bd_addr, kPeer, 6), 0);
  EXPECT_EQ(g_names[0].length, 5);
  EXPECT_STREQ(reinterpret_cast<const char *>(g_names[0].remote_bd_name), "Phone");
  name.status = 9;
  dm_event(BTA_JV_REMOTE_NAME_EVT, ev, 0);
  ev.p_rem_name = nullptr;
  dm_event(BTA_JV_REMOTE_NAME_EVT, ev, 0);
  EXPECT_EQ(reqs_of("dm_evt").size(), 1u) << "failed results are not passed on";
}

TEST_F(SockRfcTest, StopEndsEveryStreamAndTheWorker) {
  Server s = listening(20);
  int c = -1;
  ASSERT_EQ(sock_->connect(kPeer, 1, nullptr, 4, &c, 0), 0);
  keep(c);
  btif_sock_cleanup();
  EXPECT_TRUE(stream_ends(s.fd));
  // Bytes written before the stop remain readable after it. They are read first because
  // stream_ends would discard them.
  EXPECT_EQ(read_channel(c), 4);
  EXPECT_TRUE(stream_ends(c));
  EXPECT_FALSE(btsock_thread_wakeup(MAX_THREAD - 1)) << "the worker is gone";
  ASSERT_EQ(btif_sock_init(), 0);
  // The fresh worker takes the same handle again, which shows that the stop released its place.
  EXPECT_TRUE(btsock_thread_wakeup(MAX_THREAD - 1));
}

// ---- Every thread at once ----------------------------------------------------------

// The caller's threads, the poll thread, a stack task and a BTIF task all
// at once: connections accepted, data moved both ways, connections closed
// by either side, queued connects run or skipped. Under ThreadSanitizer
// nothing may race; everywhere, every stream ends with the layer's stop
// and no buffer is kept.
TEST_F(SockRfcTest, ConnectionsOpenMoveDataAndCloseOnEveryThreadAtOnce) {
  Server s = listening(20);
  std::atomic<bool> stack_done{false};
  // The id the server currently listens under. It changes with each accept, and the next peer has
  // to connect under the latest one.
  std::atomic<uint32_t> srv_id{s.id};
  std::atomic<int> signals_sent{0}, signals_read{0};
  // Stack task: peers connect, send, are written to and close. A peer
  // connects only once the caller took the last signal, at a peer's pace:
  // a task that floods the poll thread's command socket while the poll
  // thread waits for the slot lock stalls both (see the layer's notes).
  std::thread stack([&] {
    for (uint32_t i = 0; i < 300; ++i) {
      // Waits for the caller to catch up, but for a limited number of yields, so a signal that
      // never arrives slows the loop without hanging it.
      for (int w = 0; w < 100000 && signals_read.load() < signals_sent.load(); ++w) std::this_thread::yield();
      const uint32_t conn = srv_id.load();
      // A close logged during the accept is taken as a connection refused for want of a slot, for
      // which no signal will come. If another thread causes that close, a signal merely goes
      // uncounted, which loosens the pacing and nothing else.
      const size_t fails = reqs_of("close").size();
      // The handles follow on from each other: for i = 0 the connection is 0x181 and the new
      // listening handle 0x281, and for i = 1 that same 0x281 becomes the connection.
      const uint32_t next = accept(conn, 0x181 + (i << 8), 0x181 + ((i + 1) << 8));
      if (next != 0) srv_id = next;
      if (reqs_of("close").size() == fails) ++signals_sent;
      bta_co_rfc_data_incoming(conn, data_buf(std::vector<uint8_t>(200, static_cast<uint8_t>(i))));
      int size = 0;
      if (bta_co_rfc_data_outgoing_size(conn, &size) && size > 0) {
        std::vector<uint8_t> out(static_cast<size_t>(size));
        bta_co_rfc_data_outgoing(conn, out.data(), static_cast<uint16_t>(size));
      }
      tBTA_JV w{};
      rfc_event(BTA_JV_RFCOMM_WRITE_EVT, w, conn);
      // Every third connection is closed from the peer's side; the others are left to the caller
      // or to the layer's stop.
      if (i % 3 == 0) rfc_event(BTA_JV_RFCOMM_CLOSE_EVT, tBTA_JV{}, conn);
    }
    stack_done = true;
  });
  // BTIF task: queued connects, run or skipped.
  std::thread btif([&] {
    for (int i = 0; i < 100; ++i) {
      int fd = -1;
      // The slots may all be taken at this moment, which is an expected outcome here and not a
      // failure.
      if (sock_->connect(kPeer, 1, kCustom, 0, &fd, 0) != 0) continue;
      const auto q = reqs_of("queue_connect");
      tBT_UUID rec{};
      rec.len = 16;
      // The newest queue entry may belong to an earlier connect when this one is only pending, so
      // the layer also gets ids whose slot is already gone. Even rounds skip the turn, odd ones
      // run it.
      if (!q.empty()) g_sock_connect.load()(&rec, rec, q.back().a, i % 2 == 0);
      tBTA_JV dc{};
      dc.disc_comp.status = BTA_JV_NO_RECORD;
      // Ends the discovery the run may have started, so that later connects are not left pending
      // behind it.
      if (!q.empty()) dm_event(BTA_JV_DISCOVERY_COMP_EVT, dc, q.back().a);
      close(fd);
    }
  });
  // Caller: takes the accepted connections and writes into them, and opens
  // and closes connections of its own.
  std::vector<int> accepted;
  int signals = 0;
  while (!stack_done.load()) {
    pollfd p{s.fd, POLLIN, 0};
    // The wait is kept to 1 ms so that the loop soon sees the stack task finish and goes on
    // opening connections of its own.
    if (poll(&p, 1, 1) == 1) {
      Signal sig = read_signal(s.fd);
      if (!sig.ok) break;
      ++signals_read;
      if (sig.fd != -1) {
        (void)!send(sig.fd, "data", 4, MSG_NOSIGNAL);
        // Half of the accepted sockets are closed right after writing, while their data may still
        // be on its way. The other half stay open for the check after the stop.
        if (++signals % 2 == 0)
          close(sig.fd);
        else
          accepted.push_back(sig.fd);
      }
    }
    // Each round opens and drops a client connection, so the poll thread keeps freeing slots while
    // the other threads are claiming them.
    int c = -1;
    if (sock_->connect(kPeer, 1, nullptr, 4, &c, 0) == 0) close(c);
  }
  // Both tasks call into the layer through its interface and callbacks, so they have to be
  // finished before it is stopped.
  stack.join();
  btif.join();
  btif_sock_cleanup();
  EXPECT_TRUE(stream_ends(s.fd));
  for (int fd : accepted) {
    // Sockets already ended by a peer and those ended only by the stop look the same from here:
    // each must reach its end within the waiting time.
    EXPECT_TRUE(stream_ends(fd));
    close(fd);
  }
  ASSERT_EQ(btif_sock_init(), 0);
}

}  // namespace
