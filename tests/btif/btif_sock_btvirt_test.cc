// ctest: RESOURCE_LOCK=btvirt TIMEOUT=900
// The RFCOMM sockets between whole stacks on btvirt (A, B and a third, C),
// each in a process of its own and started through the top HAL table, each using the socket
// interface of get_profile_interface("socket") as the product's RFCOMM
// plug-in does; the descriptors are read and written in the stacks'
// processes by calls that report what they saw:
// - A listens with the Serial Port UUID on channel 20; B connects with the
//   UUID (its channel found by discovery through the connect queue) after
//   pairing and encryption; both read the channel and the connect signal,
//   A's with the connection's own descriptor; 256 KiB move each way at
//   once, complete and in order; B's close ends A's connection and A goes
//   on listening; a reader that stops holds B's writer back and later gets
//   everything, the peer granted its full credits at once after the drain;
//   two connects with UUIDs at once, to two services, both
//   connect, their searches one at a time in B's log;
// - A listens without a UUID on channel 5 and B connects to the channel
//   without discovery;
// - a connect to a UUID B does not serve, or to an address nobody has, ends
//   the stream with no signal (the absent peer reported as a page time-out);
// - the adapter interface's remote name request stores the peer's name;
// - a pairing refused by A's user ends B's stream with no signal;
// - the layer's stop at disable ends every stream, listen then gives 2,
//   and after enable sockets work again; eight cycles leave A's threads
//   as they were; a Hardware Error from A's controller ends every stream;
//   last, after B's close a third peer gets its own signal and descriptor.
// Every case ends with every pool back at its baseline; the logs pass
// tshark, and in both no data frame goes beyond the credits granted.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "adapter_power_calls.h"
#include "bt_adapter.h"
#include "bt_sock.h"
#include "bluetooth.h"
#include "btif_dm.h"
#include "btif_sock_sdp.h"
#include "btsnoop_check.h"
#include "fcr_log_check.h"
#include "gki_task_kit.h"
#include "h4_stream.h"
#include "hal_recorder.h"
#include "btm_api.h"
#include "l2c_api.h"
#include "rfc_credit_check.h"
#include "rfc_int.h"
#include "stack_pair.h"
#include "sock_calls.h"
#include "standin_calls.h"
#include "top_table_calls.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// ---- In the stacks' processes (beside sock_calls.h) -------------------------

uint8_t pattern(uint32_t seed, uint32_t i) { return static_cast<uint8_t>((i * 131u + seed) ^ (i >> 9)); }

// n bytes of the seed's pattern written, then the descriptor closed at
// once: args key(1) n(4) seed(4) -> 1 when all was written
QXTEST_PRODUCT_CALL(sk_write_close) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(g_fd_mu);
    const auto it = g_fds.find(args[0]);
    if (it == g_fds.end()) return Bytes{0};
    fd = it->second;
    g_fds.erase(it);
  }
  const uint32_t n = get32(args, 1), seed = get32(args, 5);
  std::vector<uint8_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = pattern(seed, i);
  size_t at = 0;
  while (at < n) {
    const ssize_t w = send(fd, out.data() + at, n - at, MSG_NOSIGNAL);
    if (w <= 0) break;
    at += static_cast<size_t>(w);
  }
  close(fd);
  return Bytes{static_cast<uint8_t>(at == n)};
}

// A transfer both ways at once on one descriptor: a writer of n bytes of a
// pattern given by the seed, and a reader that checks n bytes of the
// peer's pattern.
struct Bulk {
  std::thread writer, reader;
  std::atomic<uint32_t> written{0}, read{0}, mismatches{0};
  std::atomic<bool> ended{false};
};
std::unique_ptr<Bulk> g_bulk;
// Writes n bytes of the seed's pattern into fd, counting what went.
void start_writer(Bulk *b, int fd, uint32_t n, uint32_t seed) {
  b->writer = std::thread([b, fd, n, seed] {
    std::vector<uint8_t> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = pattern(seed, i);
    size_t at = 0;
    while (at < n) {
      const ssize_t w = send(fd, out.data() + at, std::min<size_t>(4096, n - at), MSG_NOSIGNAL);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
      b->written = static_cast<uint32_t>(at);
    }
  });
}
// args: key(1) n(4) my_seed(4) peer_seed(4) -> 1
QXTEST_PRODUCT_CALL(sk_bulk_start) {
  const int fd = fd_of(args[0]);
  const uint32_t n = get32(args, 1), mine = get32(args, 5), theirs = get32(args, 9);
  g_bulk = std::make_unique<Bulk>();
  Bulk *b = g_bulk.get();
  start_writer(b, fd, n, mine);
  b->reader = std::thread([b, fd, n, theirs] {
    uint32_t got = 0;
    uint8_t buf[4096];
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) break;
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        b->ended = true;
        break;
      }
      for (ssize_t k = 0; k < r; ++k)
        if (buf[k] != pattern(theirs, got + static_cast<uint32_t>(k))) ++b->mismatches;
      got += static_cast<uint32_t>(r);
      b->read = got;
    }
  });
  return Bytes{1};
}
// The writer alone: args key(1) n(4) seed(4) -> 1
QXTEST_PRODUCT_CALL(sk_bulk_write) {
  const int fd = fd_of(args[0]);
  const uint32_t n = get32(args, 1), seed = get32(args, 5);
  g_bulk = std::make_unique<Bulk>();
  Bulk *b = g_bulk.get();
  start_writer(b, fd, n, seed);
  return Bytes{1};
}
// -> written(4) so far
QXTEST_PRODUCT_CALL(sk_bulk_written) {
  Bytes out;
  put32(out, g_bulk != nullptr ? g_bulk->written.load() : 0);
  return out;
}
// -> written(4) read(4) mismatches(4), once both threads are done
QXTEST_PRODUCT_CALL(sk_bulk_end) {
  Bytes out;
  if (g_bulk == nullptr) return out;
  g_bulk->writer.join();
  if (g_bulk->reader.joinable()) g_bulk->reader.join();
  for (uint32_t v : {g_bulk->written.load(), g_bulk->read.load(), g_bulk->mismatches.load()}) put32(out, v);
  g_bulk.reset();
  return out;
}

PoolUse g_pool_mark{};
QXTEST_STACK_CALL(pools_mark) {
  g_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(pools_back) { return Bytes{pools_in_use() == g_pool_mark}; }

// The link to a peer let go at once: args addr(6) -> 1 once it is down
QXTEST_STACK_CALL(acl_down) {
  BD_ADDR peer;
  memcpy(peer, args.data(), BD_ADDR_LEN);
  L2CA_SetIdleTimeoutByBdAddr(peer, 0, BT_TRANSPORT_BR_EDR);
  return Bytes{static_cast<uint8_t>(!BTM_IsAclConnectionUp(peer, BT_TRANSPORT_BR_EDR))};
}

// The open RFCOMM connections' credit allowances: -> for each, dlci(1)
// credit_rx_max(2)
QXTEST_STACK_CALL(rfc_credit_max) {
  Bytes out;
  for (const tPORT_RECORD &p : rfc_cb.port.port) {
    if (!p.in_use || p.rfc_state != RFC_STATE_OPENED || p.dlci == 0) continue;
    out.push_back(p.dlci);
    out.push_back(static_cast<uint8_t>(p.credit_rx_max));
    out.push_back(static_cast<uint8_t>(p.credit_rx_max >> 8));
  }
  return out;
}

// The adapter interface's remote name request: args addr(6) -> status(1)
QXTEST_PRODUCT_CALL(sk_rem_name) {
  return Bytes{static_cast<uint8_t>(bluetooth__get_bluetooth_interface()->jv_update_rem_name(args.data()))};
}

// The process's threads: -> all(4) poll threads(4) ("sock_poll%d": the
// socket layer's and the store's)
QXTEST_PRODUCT_CALL(sk_threads) {
  size_t all = 0, poll_threads = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++all;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("sock_poll", 0) == 0) ++poll_threads;
    }
    closedir(d);
  }
  Bytes out;
  put32(out, static_cast<uint32_t>(all));
  put32(out, static_cast<uint32_t>(poll_threads));
  return out;
}

// The controller front injects a Hardware Error: -> 1 once the adapter
// reported it
QXTEST_PRODUCT_CALL(sk_hw_error) {
  const size_t before = HalRecorder::state_count(BT_STATE_HARDWARE_ERROR);
  serving_stack_host()->front().inject(h4::hardware_error(0x01));
  return Bytes{static_cast<uint8_t>(HalRecorder::wait_for_state(BT_STATE_HARDWARE_ERROR, before + 1, 30000))};
}

// ---- The test's side ----------------------------------------------------------

const uint8_t *const kSpp = UUID_SPP;
const uint8_t kCustom[16] = {0x2E, 0x51, 0x0C, 0x93, 0x6A, 0x47, 0x4F, 0x18,
                             0xB3, 0x05, 0xD9, 0x60, 0x7C, 0x21, 0x88, 0x4E};
const uint8_t kAbsent[16] = {0x5B, 0x0E, 0x21, 0x7C, 0x4D, 0x11, 0x4A, 0x90,
                             0x8E, 0x2F, 0x61, 0x03, 0x77, 0xC2, 0x19, 0xA4};

Bytes le32(uint32_t v) {
  Bytes b;
  put32(b, v);
  return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class SockOverBtvirt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    group_ = std::make_unique<StackGroup>(kStacks);
    StackHost::Options o;
    o.through_top_table = true;
    // The power-mode policy's Sniff Mode is refused by btvirt.
    o.allowed_unknown.push_back(0x0803);
    std::string error;
    if (!group_->start(&error, o)) {
      start_error_ = error;
      return;
    }
    for (int i = 0; i < kStacks; ++i) tops_[i] = std::make_unique<TopTable>(group_->at(i));
  }
  static void TearDownTestSuite() {
    if (group_ == nullptr) return;
    std::string report;
    EXPECT_TRUE(group_->finish(&report)) << report;
    for (int i = 0; i < kStacks; ++i) {
      SCOPED_TRACE("ABC"[i]);
      const std::string log = whole_log(stack(i));
      EXPECT_EQ(tshark_problems(log), std::vector<std::string>{});
      // Every data frame of every connection within the credits granted
      // (C's only with its one case).
      const bool frames = !check_rfc_credits(log).empty();
      if (i != 2) {
        EXPECT_TRUE(frames) << "data frames in the log";
      }
    }
    for (auto &t : tops_) t.reset();
    group_.reset();
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, "");
    for (int i = 0; i < kStacks; ++i) ASSERT_EQ(stack(i).call("pools_mark"), Bytes{1});
  }
  void TearDown() override {
    for (int i = 0; i < kStacks; ++i)
      EXPECT_TRUE(stack(i).wait_for("pools_back", {}, Bytes{1}, 30s)) << "ABC"[i] << ": a pool is not back";
  }

  static RemoteStack &stack(int i) { return group_->at(static_cast<size_t>(i)); }
  static TopTable &top(int i) { return *tops_[i]; }

  // Every Simple Pairing request not yet answered, confirmed.
  void confirm_pairings() {
    for (int i = 0; i < kStacks; ++i) {
      for (int j = 0; j < kStacks; ++j) {
        if (j == i) continue;
        const std::vector<HalEvent> asks = top(i).events_of("ssp_request_cb", stack(j).address());
        for (size_t k = confirmed_[i][j]; k < asks.size(); ++k) {
          ASSERT_EQ(asks[k].values.size(), 3u);
          EXPECT_EQ(top(i).ssp_reply(stack(j).address(), asks[k].values[1], true,
                                     static_cast<uint32_t>(asks[k].values[2])),
                    0);
        }
        confirmed_[i][j] = asks.size();
      }
    }
  }
  // The link between stacks i and j let go by both; true once it is down
  // on both sides. (btvirt hands ACL data over under the sender's own
  // handle: a stack that links to a new peer while an older link is up
  // numbers the new one differently from that peer.)
  bool link_gone(int i, int j) {
    return stack(i).wait_for("acl_down", addr_bytes(stack(j).address()), Bytes{1}, 30s) &&
           stack(j).wait_for("acl_down", addr_bytes(stack(i).address()), Bytes{1}, 30s);
  }

  // A socket of stack i: its status and key.
  std::pair<int, uint8_t> listen(int i, const uint8_t *uuid, int32_t channel, const std::string &name,
                                 int flags = BTSOCK_FLAG_ENCRYPT) {
    Bytes args{static_cast<uint8_t>(flags)};
    const Bytes ch = le32(static_cast<uint32_t>(channel));
    args.insert(args.end(), ch.begin(), ch.end());
    args.push_back(uuid != nullptr);
    args.insert(args.end(), 16, 0);
    if (uuid != nullptr) std::copy(uuid, uuid + 16, args.end() - 16);
    args.insert(args.end(), name.begin(), name.end());
    const std::optional<Bytes> r = stack(i).call("sk_listen", args);
    return r && r->size() == 2 ? std::make_pair(int((*r)[0]), (*r)[1]) : std::make_pair(-1, uint8_t{0});
  }
  std::pair<int, uint8_t> connect(int i, const uint8_t *uuid, int32_t channel, int type = BTSOCK_RFCOMM,
                                  int flags = BTSOCK_FLAG_ENCRYPT, const uint8_t *to = nullptr) {
    Bytes args = addr_bytes(to != nullptr ? to : stack(1 - i).address());
    args.push_back(static_cast<uint8_t>(type));
    args.push_back(static_cast<uint8_t>(flags));
    const Bytes ch = le32(static_cast<uint32_t>(channel));
    args.insert(args.end(), ch.begin(), ch.end());
    args.push_back(uuid != nullptr);
    args.insert(args.end(), 16, 0);
    if (uuid != nullptr) std::copy(uuid, uuid + 16, args.end() - 16);
    const std::optional<Bytes> r = stack(i).call("sk_connect", args);
    return r && r->size() == 2 ? std::make_pair(int((*r)[0]), (*r)[1]) : std::make_pair(-1, uint8_t{0});
  }
  // Up to n bytes of the descriptor, pairings confirmed meanwhile; `ended`
  // tells whether the stream ended.
  Bytes read(int i, uint8_t key, uint32_t n, bool *ended = nullptr, std::chrono::seconds limit = 30s) {
    Bytes got;
    bool end = false;
    for (const auto until = std::chrono::steady_clock::now() + limit;
         got.size() < n && !end && std::chrono::steady_clock::now() < until;) {
      confirm_pairings();
      Bytes args{key};
      const Bytes a = le32(n - static_cast<uint32_t>(got.size())), ms = le32(200);
      args.insert(args.end(), a.begin(), a.end());
      args.insert(args.end(), ms.begin(), ms.end());
      const std::optional<Bytes> r = stack(i).call("sk_read", args);
      if (!r || r->empty()) break;
      end = (*r)[0] != 0;
      got.insert(got.end(), r->begin() + 1, r->end());
    }
    if (ended != nullptr) *ended = end;
    return got;
  }
  int32_t read_channel(int i, uint8_t key) {
    const Bytes b = read(i, key, 4);
    if (b.size() != 4) return -100;
    int32_t v;
    memcpy(&v, b.data(), 4);
    return v;
  }
  bool stream_ends(int i, uint8_t key, std::chrono::seconds limit = 30s) {
    bool ended = false;
    read(i, key, 1u << 20, &ended, limit);
    return ended;
  }
  struct Signal {
    bool ok = false;
    btif_sock_connect_signal_t cs{};
    uint8_t passed = 0;
  };
  Signal signal(int i, uint8_t key) {
    // Wait until there is something to read, confirming pairings.
    Signal s;
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      confirm_pairings();
      const std::optional<Bytes> peek = stack(i).call("sk_peek", Bytes{key});
      if (peek && peek == Bytes{1}) break;
      std::this_thread::sleep_for(50ms);
    }
    const std::optional<Bytes> r = stack(i).call("sk_signal", Bytes{key}, nullptr, 30s);
    if (!r || r->size() != 18 || (*r)[0] != 1) return s;
    s.ok = true;
    memcpy(&s.cs, r->data() + 1, 16);
    s.passed = (*r)[17];
    return s;
  }
  bool close(int i, uint8_t key) { return stack(i).call("sk_close", Bytes{key}) == Bytes{1}; }

  // A's Serial Port server on channel 20 and B's connection to it (with
  // `uuid`, or to the channel without one), each side's channel and signal
  // read.
  struct Conn {
    bool ok = false;
    uint8_t server = 0, client = 0;
    Signal accepted;
  };
  Conn open_connection(const uint8_t *uuid) {
    Conn c;
    int st = 0;
    std::tie(st, c.server) = listen(A_, kSpp, 20, "serial port profile");
    if (st != 0 || read_channel(A_, c.server) != 20) return c;
    std::tie(st, c.client) = connect(B_, uuid, uuid != nullptr ? 0 : 20);
    if (st != 0 || read_channel(B_, c.client) != 20 || !signal(B_, c.client).ok) return c;
    c.accepted = signal(A_, c.server);
    c.ok = c.accepted.ok && c.accepted.passed != 0;
    return c;
  }
  static constexpr int A_ = 0, B_ = 1;
  static constexpr int kStacks = 3;

  static std::unique_ptr<StackGroup> group_;
  static std::unique_ptr<TopTable> tops_[kStacks];
  static std::string start_error_;
  static size_t confirmed_[kStacks][kStacks];
};

std::unique_ptr<StackGroup> SockOverBtvirt::group_;
std::unique_ptr<TopTable> SockOverBtvirt::tops_[kStacks];
std::string SockOverBtvirt::start_error_;
size_t SockOverBtvirt::confirmed_[kStacks][kStacks] = {};

constexpr int A = 0, B = 1, C = 2;

// The wall clock as the HCI logs stamp their frames, for a filter on what
// a case caused.
std::string epoch_now() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(us / 1000000) + "." + std::to_string(1000000 + us % 1000000).substr(1);
}

// The SDP channels a stack opened as a client since `since` (in its log),
// each as the frame numbers of its Connection Request and of its end (the
// Disconnection Request either side sent; 0 while open), in order.
std::vector<std::pair<long, long>> sdp_client_channels(const std::string &log, const std::string &since) {
  const auto rows = tshark_fields(log, "(btl2cap.cmd_code == 0x02 || btl2cap.cmd_code == 0x06) && frame.time_epoch >= " + since,
                                  {"frame.number", "frame.p2p_dir", "btl2cap.cmd_code", "btl2cap.psm", "btl2cap.scid",
                                   "btl2cap.dcid"});
  std::vector<std::pair<long, long>> out;
  std::map<std::string, size_t> open;  // by the client's own channel id
  for (const auto &r : rows) {
    if (r.size() < 6) continue;
    const long frame = std::stol(r[0]);
    const bool sent = r[1] == "0";
    const int code = std::stoi(r[2], nullptr, 0);
    if (code == 0x02 && sent && !r[3].empty() && std::stoi(r[3], nullptr, 0) == 1) {
      open[r[4]] = out.size();
      out.push_back({frame, 0});
    } else if (code == 0x06) {
      // The sender's own channel id is the source one.
      const auto it = open.find(sent ? r[4] : r[5]);
      if (it == open.end()) continue;
      out[it->second].second = frame;
      open.erase(it);
    }
  }
  return out;
}

void expect_signal(const btif_sock_connect_signal_t &cs, const uint8_t *peer, int32_t channel) {
  EXPECT_EQ(cs.size, 16);
  EXPECT_EQ(memcmp(cs.bd_addr, peer, 6), 0);
  EXPECT_EQ(cs.channel, channel);
  EXPECT_EQ(cs.status, 0);
}

TEST_F(SockOverBtvirt, ASerialPortConnectionMovesDataBothWaysAndTheServerListensOn) {
  const auto [ls, server] = listen(A, kSpp, 20, "serial port profile");
  ASSERT_EQ(ls, 0);
  EXPECT_EQ(read_channel(A, server), 20);

  const auto [cs, client] = connect(B, kSpp, 0);
  ASSERT_EQ(cs, 0);
  EXPECT_EQ(read_channel(B, client), 20) << "the channel B's discovery found";
  const Signal b_sig = signal(B, client);
  ASSERT_TRUE(b_sig.ok);
  expect_signal(b_sig.cs, stack(A).address(), 20);
  EXPECT_EQ(b_sig.passed, 0) << "a client gets no descriptor";
  const Signal a_sig = signal(A, server);
  ASSERT_TRUE(a_sig.ok);
  expect_signal(a_sig.cs, stack(B).address(), 20);
  ASSERT_NE(a_sig.passed, 0) << "the accepted connection's descriptor";

  // 256 KiB each way at once.
  constexpr uint32_t kBulk = 256 * 1024;
  ASSERT_EQ(stack(A).call("sk_bulk_start", join({Bytes{a_sig.passed}, le32(kBulk), le32(1), le32(2)})), Bytes{1});
  ASSERT_EQ(stack(B).call("sk_bulk_start", join({Bytes{client}, le32(kBulk), le32(2), le32(1)})), Bytes{1});
  for (int i : {A, B}) {
    const std::optional<Bytes> r = stack(i).call("sk_bulk_end", {}, nullptr, 240s);
    ASSERT_TRUE(r && r->size() == 12) << "AB"[i];
    EXPECT_EQ(get32(*r, 0), kBulk) << "AB"[i] << " wrote";
    EXPECT_EQ(get32(*r, 4), kBulk) << "AB"[i] << " read";
    EXPECT_EQ(get32(*r, 8), 0u) << "AB"[i] << ": bytes out of order or changed";
  }

  // B closing ends A's connection; A's server goes on listening.
  ASSERT_TRUE(close(B, client));
  EXPECT_TRUE(stream_ends(A, a_sig.passed));
  ASSERT_TRUE(close(A, a_sig.passed));
  const auto [cs2, client2] = connect(B, kSpp, 0);
  ASSERT_EQ(cs2, 0);
  EXPECT_EQ(read_channel(B, client2), 20);
  const Signal again = signal(A, server);
  ASSERT_TRUE(again.ok) << "the server still listens";
  expect_signal(again.cs, stack(B).address(), 20);
  ASSERT_NE(again.passed, 0);
  ASSERT_TRUE(signal(B, client2).ok);

  // A closing its server ends the server only; the connection ends with
  // A's close of it.
  ASSERT_TRUE(close(A, server));
  ASSERT_TRUE(close(A, again.passed));
  EXPECT_TRUE(stream_ends(B, client2));
  ASSERT_TRUE(close(B, client2));
}

// A's reader stops: A's layer stops the peer, and B's writer blocks once
// every buffer on the way is full; when A reads again, everything arrives,
// complete and in order.
TEST_F(SockOverBtvirt, AReaderThatStopsHoldsBackTheWriter) {
  const Conn c = open_connection(nullptr);
  ASSERT_TRUE(c.ok);
  constexpr uint32_t kBytes = 2 * 1024 * 1024;
  ASSERT_EQ(stack(B).call("sk_bulk_write", join({Bytes{c.client}, le32(kBytes), le32(5)})), Bytes{1});
  // Until the writer stands still.
  uint32_t last = 0, now = 0;
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(500ms);
    const std::optional<Bytes> w = stack(B).call("sk_bulk_written");
    ASSERT_TRUE(w && w->size() == 4);
    now = get32(*w, 0);
    if (round > 2 && now == last) break;
    last = now;
  }
  EXPECT_LT(now, kBytes) << "B's writer is held back while A does not read";
  EXPECT_GT(now, 0u);
  const std::optional<Bytes> allowance = stack(A).call("rfc_credit_max");
  ASSERT_TRUE(allowance && allowance->size() == 3) << "A's one connection";
  const int dlci = (*allowance)[0], full = (*allowance)[1] | (*allowance)[2] << 8;
  const std::string resumed = epoch_now();
  Bytes got;
  bool ended = false;
  while (got.size() < kBytes && !ended) {
    const Bytes part = read(A, c.accepted.passed, std::min<uint32_t>(256 * 1024, kBytes - uint32_t(got.size())),
                            &ended, 60s);
    if (part.empty()) break;
    got.insert(got.end(), part.begin(), part.end());
  }
  ASSERT_EQ(got.size(), kBytes);
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < kBytes; ++i) wrong += got[i] != pattern(5, i);
  EXPECT_EQ(wrong, 0u);
  // Once A's queue drained, the peer was granted its full credits in one
  // frame: A's first credit frame on the connection since A read again
  // grants the connection's whole allowance.
  const auto grants = tshark_fields(whole_log(stack(A)),
                                    "frame.p2p_dir == 0 && btrfcomm.dlci == " + std::to_string(dlci) +
                                        " && btrfcomm.credits && frame.time_epoch >= " + resumed,
                                    {"btrfcomm.credits"});
  ASSERT_FALSE(grants.empty()) << "no credits granted after the drain";
  EXPECT_EQ(std::stoi(grants[0].at(0), nullptr, 0), full) << "the first grant after the drain";
  const std::optional<Bytes> r = stack(B).call("sk_bulk_end", {}, nullptr, 60s);
  ASSERT_TRUE(r && r->size() == 12);
  EXPECT_EQ(get32(*r, 0), kBytes);
  for (uint8_t k : {c.server, c.accepted.passed}) ASSERT_TRUE(close(A, k));
  EXPECT_TRUE(stream_ends(B, c.client));
  ASSERT_TRUE(close(B, c.client));
}

// Two connects with UUIDs at once, to two services of A: the second's
// discovery waits for the first's end, then both connect.
TEST_F(SockOverBtvirt, TwoConnectsWithUuidsBothConnect) {
  const std::string since = epoch_now();
  const uint8_t *const uuids[2] = {kSpp, kCustom};
  const int32_t channels[2] = {20, 21};
  uint8_t servers[2] = {}, clients[2] = {};
  for (int k = 0; k < 2; ++k) {
    int st = 0;
    std::tie(st, servers[k]) = listen(A, uuids[k], channels[k], k == 0 ? "serial port profile" : "custom");
    ASSERT_EQ(st, 0);
    EXPECT_EQ(read_channel(A, servers[k]), channels[k]);
  }
  for (int k = 0; k < 2; ++k) {
    int st = 0;
    std::tie(st, clients[k]) = connect(B, uuids[k], 0);
    ASSERT_EQ(st, 0);
  }
  std::vector<uint8_t> passed;
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(read_channel(B, clients[k]), channels[k]) << k;
    const Signal sig = signal(B, clients[k]);
    ASSERT_TRUE(sig.ok) << k;
    expect_signal(sig.cs, stack(A).address(), channels[k]);
    const Signal acc = signal(A, servers[k]);
    ASSERT_TRUE(acc.ok) << k;
    ASSERT_NE(acc.passed, 0);
    passed.push_back(acc.passed);
  }
  // In B's log: one search at a time, the second's channel opened only
  // after the first's had ended.
  const std::vector<std::pair<long, long>> searches = sdp_client_channels(whole_log(stack(B)), since);
  ASSERT_EQ(searches.size(), 2u) << "two searches, each on a channel of its own";
  EXPECT_NE(searches[0].second, 0) << "the first search's channel ended";
  EXPECT_LT(searches[0].second, searches[1].first) << "the second search began before the first ended";

  for (uint8_t k : servers) ASSERT_TRUE(close(A, k));
  for (uint8_t k : passed) ASSERT_TRUE(close(A, k));
  for (uint8_t client : clients) {
    EXPECT_TRUE(stream_ends(B, client));
    ASSERT_TRUE(close(B, client));
  }
}

TEST_F(SockOverBtvirt, AChannelWithoutUuidIsReachedWithoutDiscovery) {
  const auto [ls, server] = listen(A, nullptr, 5, "plain", 0);
  ASSERT_EQ(ls, 0);
  EXPECT_EQ(read_channel(A, server), 5);
  const auto [cs, client] = connect(B, nullptr, 5);
  ASSERT_EQ(cs, 0);
  EXPECT_EQ(read_channel(B, client), 5);
  const Signal b_sig = signal(B, client);
  ASSERT_TRUE(b_sig.ok);
  expect_signal(b_sig.cs, stack(A).address(), 5);
  const Signal a_sig = signal(A, server);
  ASSERT_TRUE(a_sig.ok);
  expect_signal(a_sig.cs, stack(B).address(), 5);
  ASSERT_NE(a_sig.passed, 0);

  // A writes and closes at once: everything reaches B, then B's stream
  // ends.
  constexpr uint32_t kBurst = 64 * 1000;
  ASSERT_EQ(stack(A).call("sk_write_close", join({Bytes{a_sig.passed}, le32(kBurst), le32(7)})), Bytes{1});
  bool ended = false;
  const Bytes got = read(B, client, kBurst + 1, &ended, 120s);
  EXPECT_EQ(got.size(), kBurst);
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < got.size(); ++i) wrong += got[i] != pattern(7, i);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(ended);
  ASSERT_TRUE(close(B, client));
  ASSERT_TRUE(close(A, server));
}

TEST_F(SockOverBtvirt, AnUnservedUuidOrAnAbsentPeerEndsTheStreamWithNoSignal) {
  const auto [cs, client] = connect(B, kAbsent, 0);
  ASSERT_EQ(cs, 0);
  bool ended = false;
  const Bytes got = read(B, client, 64, &ended, 60s);
  EXPECT_TRUE(got.empty()) << "neither a channel nor a signal";
  EXPECT_TRUE(ended);
  ASSERT_TRUE(close(B, client));

  // An address no controller has: the search fails, the peer is reported
  // as timed out on paging, and the stream ends.
  const uint8_t kNobody[6] = {0x00, 0xAA, 0x01, 0x7E, 0x00, 0x42};
  const auto [ns, nobody] = connect(B, kSpp, 0, BTSOCK_RFCOMM, BTSOCK_FLAG_ENCRYPT, kNobody);
  ASSERT_EQ(ns, 0);
  EXPECT_TRUE(stream_ends(B, nobody, 90s));
  EXPECT_TRUE(top(B).wait_event("acl_state_changed_cb", kNobody, {0, BT_ACL_STATE_PAGESCAN_TOUT}, 30s));
  ASSERT_TRUE(close(B, nobody));

  EXPECT_EQ(connect(B, kSpp, 0, BTSOCK_SCO).first, 6);
  EXPECT_EQ(connect(B, kSpp, 0, BTSOCK_L2CAP).first, 6);
  EXPECT_EQ(listen(A, nullptr, 0, "x").first, 7);
  EXPECT_EQ(listen(A, nullptr, 31, "x").first, 7);
}

// The adapter interface's remote name request for B: its answer reaches
// A's device manager, which stores B's new name and reports its bonded
// devices again.
TEST_F(SockOverBtvirt, ARemoteNameRequestThroughTheAdapterInterfaceStoresThePeersName) {
  const std::string name = "Sockets peer B";
  const auto count = [](TopTable &t, bool bonded_list) {
    size_t n = 0;
    for (const HalPropertiesReport &r : t.reports())
      n += r.slot == "adapter_properties_cb" && (!bonded_list || property_of(r, BT_PROPERTY_ADAPTER_BONDED_DEVICES));
    return n;
  };
  const size_t b_reports = count(top(B), false);
  ASSERT_EQ(top(B).set_adapter_property(BT_PROPERTY_BDNAME, std::vector<uint8_t>(name.begin(), name.end())), 0);
  ASSERT_TRUE(top(B).wait_reports("adapter_properties_cb", b_reports + 1));
  ASSERT_NE(stored_value(stack(A).root(), "Remote", stack(B).address_text(), "Name"), name);
  const size_t bonded_lists = count(top(A), true);
  ASSERT_EQ(stack(A).call("sk_rem_name", addr_bytes(stack(B).address())), Bytes{0});
  bool stored = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s; !stored && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms))
    stored = stored_value(stack(A).root(), "Remote", stack(B).address_text(), "Name") == name;
  EXPECT_TRUE(stored) << "A's store holds B's name";
  EXPECT_GT(count(top(A), true), bonded_lists) << "the bonded devices reported again";
}

TEST_F(SockOverBtvirt, ReservedChannelsAndAHeldChannelReplaced) {
  const auto [os, opp] = listen(A, UUID_OBEX_OBJECT_PUSH, 3, "OBEX Object Push");
  ASSERT_EQ(os, 0);
  EXPECT_EQ(read_channel(A, opp), 12);
  const auto [ps, pbap] = listen(A, UUID_PBAP_PSE, 0, "OBEX Phonebook Access Server");
  ASSERT_EQ(ps, 0);
  EXPECT_EQ(read_channel(A, pbap), 19);
  const auto [cs, custom] = listen(A, kAbsent, 0, "custom");
  ASSERT_EQ(cs, 0);
  const int32_t allocated = read_channel(A, custom);
  EXPECT_GE(allocated, 1);
  EXPECT_LE(allocated, 30);

  // A second server on channel 21 ends the first one's stream; B reaches
  // the second.
  const auto [s1, first] = listen(A, kSpp, 21, "first");
  ASSERT_EQ(s1, 0);
  EXPECT_EQ(read_channel(A, first), 21);
  const auto [s2, second] = listen(A, kSpp, 21, "second");
  ASSERT_EQ(s2, 0);
  EXPECT_TRUE(stream_ends(A, first));
  EXPECT_EQ(read_channel(A, second), 21);
  const auto [c, client] = connect(B, nullptr, 21);
  ASSERT_EQ(c, 0);
  EXPECT_EQ(read_channel(B, client), 21);
  ASSERT_TRUE(signal(B, client).ok);
  const Signal sig = signal(A, second);
  ASSERT_TRUE(sig.ok);
  ASSERT_TRUE(close(B, client));
  EXPECT_TRUE(stream_ends(A, sig.passed));
  for (uint8_t k : {opp, pbap, custom, first, second, sig.passed}) ASSERT_TRUE(close(A, k));
}

// A's user refuses the pairing that B's connect asks for: B's stream ends
// with no signal, A's server gets none and listens on, and nothing is left
// in a pool.
TEST_F(SockOverBtvirt, ARefusedPairingEndsTheStream) {
  const auto [ls, server] = listen(A, nullptr, 6, "plain");
  ASSERT_EQ(ls, 0);
  EXPECT_EQ(read_channel(A, server), 6);
  // Unbonded, so that the connect pairs again.
  for (int i : {A, B}) {
    const size_t before = top(i).events_of("bond_state_changed_cb", stack(1 - i).address()).size();
    ASSERT_EQ(top(i).remove_bond(stack(1 - i).address()), 0) << "AB"[i];
    bool none = false;
    for (const auto until = std::chrono::steady_clock::now() + 20s; !none && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      const std::vector<HalEvent> ev = top(i).events_of("bond_state_changed_cb", stack(1 - i).address());
      none = ev.size() > before && ev.back().values.size() >= 2 && ev.back().values[1] == BT_BOND_STATE_NONE;
    }
    ASSERT_TRUE(none) << "AB"[i] << " is unbonded";
  }
  const auto [cs, client] = connect(B, nullptr, 6);
  ASSERT_EQ(cs, 0);
  bool refused = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s; !refused && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    const std::vector<HalEvent> asks = top(A).events_of("ssp_request_cb", stack(B).address());
    for (size_t k = confirmed_[A][B]; k < asks.size(); ++k) {
      ASSERT_EQ(asks[k].values.size(), 3u);
      EXPECT_EQ(top(A).ssp_reply(stack(B).address(), asks[k].values[1], false, 0), 0);
      refused = true;
    }
    confirmed_[A][B] = asks.size();
  }
  ASSERT_TRUE(refused) << "A was asked to confirm the pairing";
  bool ended = false;
  const Bytes got = read(B, client, 64, &ended, 60s);
  EXPECT_TRUE(ended);
  EXPECT_LT(got.size(), 4u + 16u) << "no connect signal";
  EXPECT_EQ(stack(A).call("sk_peek", Bytes{server}), Bytes{0}) << "A's server got no connection";
  ASSERT_TRUE(close(B, client));

  // Paired again (confirmed this time), the next connect reaches A's server.
  const auto [cs2, client2] = connect(B, nullptr, 6);
  ASSERT_EQ(cs2, 0);
  EXPECT_EQ(read_channel(B, client2), 6);
  ASSERT_TRUE(signal(B, client2).ok);
  const Signal sig = signal(A, server);
  ASSERT_TRUE(sig.ok);
  ASSERT_NE(sig.passed, 0);
  for (uint8_t k : {server, sig.passed}) ASSERT_TRUE(close(A, k));
  EXPECT_TRUE(stream_ends(B, client2));
  ASSERT_TRUE(close(B, client2));
}

// Last: the adapter goes off and on.
TEST_F(SockOverBtvirt, DisableEndsEveryStreamAndEnableStartsAgain) {
  const Conn c = open_connection(nullptr);
  ASSERT_TRUE(c.ok);
  const uint8_t server = c.server, client = c.client;
  const Signal a_sig = c.accepted;

  ASSERT_EQ(stack(A).call("adapter_power", Bytes{0}, nullptr, 40s), Bytes{1});
  EXPECT_TRUE(stream_ends(A, server));
  EXPECT_TRUE(stream_ends(A, a_sig.passed));
  EXPECT_TRUE(stream_ends(B, client)) << "the link went with A's adapter";
  EXPECT_EQ(listen(A, kSpp, 20, "serial port profile").first, 2);
  for (uint8_t k : {server, a_sig.passed}) ASSERT_TRUE(close(A, k));
  ASSERT_TRUE(close(B, client));

  ASSERT_EQ(stack(A).call("adapter_power", Bytes{1}, nullptr, 40s), Bytes{1});
  const Conn c2 = open_connection(kSpp);
  ASSERT_TRUE(c2.ok) << "sockets work after enable";
  const uint8_t server2 = c2.server, client2 = c2.client;
  const Signal s2 = c2.accepted;
  for (uint8_t k : {server2, s2.passed}) ASSERT_TRUE(close(A, k));
  EXPECT_TRUE(stream_ends(B, client2));
  ASSERT_TRUE(close(B, client2));
}

// Eight disable and enable cycles: each disable ends the socket layer's
// poll thread, each enable starts one, and A's process is left with as
// many threads as after an enable; sockets still work.
TEST_F(SockOverBtvirt, EightDisableEnableCyclesLeaveAsManyThreads) {
  const auto threads = [](int i) {
    const std::optional<Bytes> r = stack(i).call("sk_threads");
    return r && r->size() == 8 ? std::make_pair(get32(*r, 0), get32(*r, 4)) : std::make_pair(0u, 0u);
  };
  const auto first = threads(A);
  ASSERT_GT(first.second, 0u);
  for (int cycle = 0; cycle < 8; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(stack(A).call("adapter_power", Bytes{0}, nullptr, 40s), Bytes{1});
    EXPECT_EQ(threads(A).second, first.second - 1) << "the socket layer's poll thread ended";
    ASSERT_EQ(stack(A).call("adapter_power", Bytes{1}, nullptr, 40s), Bytes{1});
  }
  auto now = threads(A);
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       now != first && std::chrono::steady_clock::now() < until; now = threads(A))
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(now, first);
  const Conn c = open_connection(kSpp);
  ASSERT_TRUE(c.ok) << "sockets work after the cycles";
  for (uint8_t k : {c.server, c.accepted.passed}) ASSERT_TRUE(close(A, k));
  EXPECT_TRUE(stream_ends(B, c.client));
  ASSERT_TRUE(close(B, c.client));
}

// A Hardware Error from A's controller while sockets are open (servers, one
// of them with a record) ends their streams, as a disable does; the adapter
// then enables again and listens anew. (No connection here: btvirt tells
// the peer nothing of a failed controller, so its end of a connection would
// stay.)
TEST_F(SockOverBtvirt, AControllerFailureEndsEveryStream) {
  ASSERT_TRUE(link_gone(A, B)) << "no link for the failure to leave behind at B";
  const auto [s1, spp] = listen(A, kSpp, 20, "serial port profile");
  ASSERT_EQ(s1, 0);
  EXPECT_EQ(read_channel(A, spp), 20);
  const auto [s2, plain] = listen(A, nullptr, 5, "plain", 0);
  ASSERT_EQ(s2, 0);
  EXPECT_EQ(read_channel(A, plain), 5);
  ASSERT_EQ(stack(A).call("sk_hw_error", {}, nullptr, 40s), Bytes{1});
  EXPECT_TRUE(stream_ends(A, spp));
  EXPECT_TRUE(stream_ends(A, plain));
  EXPECT_EQ(listen(A, kSpp, 20, "serial port profile").first, 2);
  for (uint8_t k : {spp, plain}) ASSERT_TRUE(close(A, k));
  ASSERT_EQ(stack(A).call("adapter_power", Bytes{1}, nullptr, 40s), Bytes{1});
  const auto [s3, again] = listen(A, kSpp, 20, "serial port profile");
  ASSERT_EQ(s3, 0);
  EXPECT_EQ(read_channel(A, again), 20) << "the channel and record were given back";
  ASSERT_TRUE(close(A, again));
}

// Last, as C's link to A changes how A numbers its later links: after B's
// connection to A's server closed, a third peer connecting gets
// a signal of its own and a descriptor that carries its connection, on the
// same listening descriptor.
TEST_F(SockOverBtvirt, AThirdPeerAfterTheFirstClosedGetsItsOwnConnection) {
  const auto [ls, server] = listen(A, kSpp, 20, "serial port profile");
  ASSERT_EQ(ls, 0);
  EXPECT_EQ(read_channel(A, server), 20);
  const auto [bs, b_client] = connect(B, kSpp, 0);
  ASSERT_EQ(bs, 0);
  EXPECT_EQ(read_channel(B, b_client), 20);
  ASSERT_TRUE(signal(B, b_client).ok);
  const Signal first = signal(A, server);
  ASSERT_TRUE(first.ok);
  ASSERT_NE(first.passed, 0);
  ASSERT_TRUE(close(B, b_client));
  EXPECT_TRUE(stream_ends(A, first.passed));
  ASSERT_TRUE(close(A, first.passed));
  ASSERT_TRUE(link_gone(A, B));

  const auto [cs, c_client] = connect(C, kSpp, 0, BTSOCK_RFCOMM, BTSOCK_FLAG_ENCRYPT, stack(A).address());
  ASSERT_EQ(cs, 0);
  EXPECT_EQ(read_channel(C, c_client), 20);
  const Signal c_sig = signal(C, c_client);
  ASSERT_TRUE(c_sig.ok);
  expect_signal(c_sig.cs, stack(A).address(), 20);
  const Signal second = signal(A, server);
  ASSERT_TRUE(second.ok) << "the server still listens";
  expect_signal(second.cs, stack(C).address(), 20);
  ASSERT_NE(second.passed, 0);

  // The new descriptor carries C's connection, both ways.
  constexpr uint32_t kBytes = 8 * 1024;
  ASSERT_EQ(stack(A).call("sk_bulk_start", join({Bytes{second.passed}, le32(kBytes), le32(11), le32(12)})), Bytes{1});
  ASSERT_EQ(stack(C).call("sk_bulk_start", join({Bytes{c_client}, le32(kBytes), le32(12), le32(11)})), Bytes{1});
  for (int i : {A, C}) {
    const std::optional<Bytes> r = stack(i).call("sk_bulk_end", {}, nullptr, 120s);
    ASSERT_TRUE(r && r->size() == 12) << "ABC"[i];
    EXPECT_EQ(get32(*r, 4), kBytes) << "ABC"[i] << " read";
    EXPECT_EQ(get32(*r, 8), 0u) << "ABC"[i] << ": bytes out of order or changed";
  }
  for (uint8_t k : {server, second.passed}) ASSERT_TRUE(close(A, k));
  EXPECT_TRUE(stream_ends(C, c_client));
  ASSERT_TRUE(close(C, c_client));
  ASSERT_TRUE(link_gone(A, C));
}

}  // namespace
}  // namespace qxtest
