// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// RFCOMM's data path between two whole stacks on btvirt, each in a process
// of its own, with credit flow: data moves each way at once on two ports of
// one multiplexer, one used as the hands-free unit uses it (PORT_WriteData
// and PORT_ReadData, event mask 0x1), one as the socket layer does (the data
// call-out, PORT_WriteDataCO, event mask 0x30005, PORT_FlowControl_MaxCredit
// once its reader drained); a reader that stops stalls its sender until it
// reads again. The frames each side sent never exceed the credits it was
// given, in either log; both logs pass tshark, and every pool is back at its
// baseline.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "btsnoop_check.h"
#include "rfc_btvirt_calls.h"
#include "rfc_credit_check.h"
#include "rfc_int.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kHfScn = 5, kSockScn = 6;
constexpr uint32_t kStreamBytes = 512 * 1024;  // per port and direction: 1 MiB each way in all
constexpr uint32_t kSockBacklog = 2500;        // what the socket reader holds before it refuses

// The byte at position `i` of a stream: a reordered, lost or doubled frame
// shows as a mismatch.
uint8_t stream_byte(uint32_t i, uint8_t seed) { return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ seed); }

// One port's traffic in this stack's process.
struct Stream {
  uint16_t handle = 0;
  bool connected = false;
  uint32_t to_send = 0, sent = 0;
  uint32_t received = 0, mismatches = 0;
  uint8_t tx_seed = 0, rx_seed = 0;
  bool reading = true;
  uint32_t backlog = 0;     // socket style: taken from RFCOMM, not yet drained by the application
  bool refused = false;     // socket style: a frame came while the backlog was full
  uint32_t max_credit_calls = 0;
  std::vector<uint32_t> events;
};
std::map<uint16_t, Stream> g_streams;

Stream *stream_of(uint16_t handle) {
  auto it = g_streams.find(handle);
  return it != g_streams.end() ? &it->second : nullptr;
}

void take(Stream *s, const uint8_t *p, uint16_t len) {
  for (uint16_t i = 0; i < len; ++i)
    if (p[i] != stream_byte(s->received + i, s->rx_seed)) ++s->mismatches;
  s->received += len;
}

void read_all(Stream *s) {
  uint8_t buf[1024];
  uint16_t n = 0;
  while (PORT_ReadData(s->handle, reinterpret_cast<char *>(buf), sizeof(buf), &n) == PORT_SUCCESS && n > 0)
    take(s, buf, n);
}

void write_plain(Stream *s) {
  uint8_t chunk[4096];
  while (s->sent < s->to_send) {
    const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(sizeof(chunk), s->to_send - s->sent));
    for (uint16_t i = 0; i < n; ++i) chunk[i] = stream_byte(s->sent + i, s->tx_seed);
    uint16_t written = 0;
    if (PORT_WriteData(s->handle, reinterpret_cast<const char *>(chunk), n, &written) != PORT_SUCCESS || written == 0)
      return;
    s->sent += written;
  }
}

// The hands-free way: reads on the data event, writes with PORT_WriteData.
void on_plain_event(uint32_t events, uint16_t handle) {
  Stream *s = stream_of(handle);
  if (s == nullptr) return;
  s->events.push_back(events);
  if ((events & PORT_EV_RXCHAR) && s->reading) {
    read_all(s);
    if (s->connected) write_plain(s);  // answers go out as data comes in
  }
}

// The socket layer's way: the call-out hands data over both ways.
bool sock_call_out(uint16_t handle, uint8_t *p_buf, uint16_t len, int type) {
  Stream *s = stream_of(handle);
  if (s == nullptr) return false;
  switch (type) {
    case DATA_CO_CALLBACK_TYPE_INCOMING: {
      auto *p_hdr = reinterpret_cast<BT_HDR *>(p_buf);
      take(s, reinterpret_cast<const uint8_t *>(p_hdr + 1) + p_hdr->offset, p_hdr->len);
      s->backlog += p_hdr->len;
      GKI_freebuf(p_hdr);
      if (s->backlog <= kSockBacklog) return true;
      s->refused = true;
      return false;
    }
    case DATA_CO_CALLBACK_TYPE_OUTGOING_SIZE: {
      const int32_t available = static_cast<int32_t>(s->to_send - s->sent);
      memcpy(p_buf, &available, sizeof(available));
      return true;
    }
    case DATA_CO_CALLBACK_TYPE_OUTGOING:
      for (uint16_t i = 0; i < len; ++i) p_buf[i] = stream_byte(s->sent + i, s->tx_seed);
      s->sent += len;
      return true;
    default:
      return false;
  }
}

void write_sock(Stream *s) {
  int len = 0;
  PORT_WriteDataCO(s->handle, &len);
}

void on_sock_event(uint32_t events, uint16_t handle) {
  Stream *s = stream_of(handle);
  if (s == nullptr) return;
  s->events.push_back(events);
  if (events & (PORT_EV_FCS | PORT_EV_TXEMPTY)) write_sock(s);
}

void on_mgmt(uint32_t code, uint16_t handle) {
  if (Stream *s = stream_of(handle)) s->connected = code == PORT_SUCCESS;
}

bool is_sock(const Stream &s) { return rfc_cb.port.port[s.handle - 1].p_data_co_callback != nullptr; }

// args: is_server(1) scn(1) mtu(2) style(1: 0 hands-free, 1 socket, 2 all
// events) to_send(4) tx_seed(1) rx_seed(1) addr(6) -> result(1) handle(2)
QXTEST_STACK_CALL(stream_open) {
  if (args.size() != 17) return Bytes{0xFF};
  const uint8_t style = args[4];
  const uint32_t to_send = static_cast<uint32_t>(be16(args, 5)) << 16 | be16(args, 7);
  uint16_t handle = 0;
  const int result = RFCOMM_CreateConnection(0x1101, args[1], args[0] != 0, be16(args, 2), &args[11], &handle, on_mgmt);
  if (result != PORT_SUCCESS) return Bytes{static_cast<uint8_t>(result), 0, 0};
  Stream &s = g_streams[handle];
  s = Stream{};
  s.handle = handle;
  s.to_send = to_send;
  s.tx_seed = args[9];
  s.rx_seed = args[10];
  if (style == 1) {
    PORT_SetEventCallback(handle, on_sock_event);
    PORT_SetEventMask(handle, 0x30005);
    PORT_SetDataCOCallback(handle, sock_call_out);
  } else {
    PORT_SetEventCallback(handle, on_plain_event);
    PORT_SetEventMask(handle, style == 0 ? 0x1 : 0x3FFFF);
  }
  return Bytes{PORT_SUCCESS, static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(handle)};
}

void put32(Bytes &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
uint32_t get32(const Bytes &b, size_t i) { return static_cast<uint32_t>(be16(b, i)) << 16 | be16(b, i + 2); }

// Moves what can move now: every stream writes; a socket reader that
// refused data drains its backlog and grants the peer every credit.
// args: handle(2)... -> per handle: connected(1) sent(4) received(4) mismatches(4)
QXTEST_STACK_CALL(stream_pump) {
  Bytes out;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    Stream *s = stream_of(be16(args, i));
    if (s == nullptr) return Bytes{};
    if (s->connected) {
      if (is_sock(*s)) {
        // The application drains what its reader held back, then lets the
        // peer send again.
        if (s->refused) {
          s->backlog = 0;
          s->refused = false;
          ++s->max_credit_calls;
          PORT_FlowControl_MaxCredit(s->handle, true);
        }
        write_sock(s);
      } else {
        if (s->reading) read_all(s);
        write_plain(s);
      }
    }
    out.push_back(s->connected);
    put32(out, s->sent);
    put32(out, s->received);
    put32(out, s->mismatches);
  }
  return out;
}

// args: handle(2) reading(1): the reader stops or goes on (and reads what waits).
QXTEST_STACK_CALL(stream_reading) {
  Stream *s = stream_of(be16(args, 0));
  if (s == nullptr) return Bytes{0};
  s->reading = args[2] != 0;
  if (s->reading) read_all(s);
  return Bytes{1};
}

// args: handle(2) -> the events delivered, 4 octets each, in order.
QXTEST_STACK_CALL(stream_events) {
  Bytes out;
  if (Stream *s = stream_of(be16(args, 0)))
    for (uint32_t e : s->events) put32(out, e);
  return out;
}

// args: handle(2) -> credit_tx(2) tx bytes(4) rx buffers(2) line_status(1) MaxCredit calls(4)
// credit_rx(2)
QXTEST_STACK_CALL(stream_port) {
  Stream *s = stream_of(be16(args, 0));
  if (s == nullptr) return Bytes{};
  const tPORT_RECORD &p = rfc_cb.port.port[s->handle - 1];
  Bytes out = two(p.credit_tx);
  put32(out, p.tx.queue_size);
  const Bytes rx = two(p.rx.queue.count);
  out.insert(out.end(), rx.begin(), rx.end());
  out.push_back(p.line_status);
  put32(out, s->max_credit_calls);
  const Bytes credit_rx = two(p.credit_rx);
  out.insert(out.end(), credit_rx.begin(), credit_rx.end());
  return out;
}

QXTEST_STACK_CALL(stream_close) {
  const uint16_t h = be16(args, 0);
  return Bytes{static_cast<uint8_t>(args[2] ? RFCOMM_RemoveServer(h) : RFCOMM_RemoveConnection(h))};
}

QXTEST_STACK_CALL(mux_up) {
  const tRFC_MUX_CB *p_mcb = args.size() == 6 ? port_find_mcb(args.data()) : nullptr;
  return Bytes{static_cast<uint8_t>(p_mcb != nullptr)};
}

using Rows = std::vector<std::vector<std::string>>;

// The whole HCI log of a stack: a log that passed its packet limit was
// moved to ".bak" and went on in a new file; the two are joined, in order.
std::string whole_log(const RemoteStack &side) {
  const std::string log = side.btsnoop_path();
  const std::string bak = log + ".bak";
  if (access(bak.c_str(), F_OK) != 0) return log;
  const std::string joined = side.root() + "/btsnoop_whole.log";
  const std::string cmd = "mergecap -a -F btsnoop -w '" + joined + "' '" + bak + "' '" + log + "'";
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  return joined;
}

class RfcDataOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
    ASSERT_EQ(pair_.a().call("port_security", {0}), Bytes{1});
    ASSERT_EQ(pair_.b().call("port_security", {0}), Bytes{1});
    pools_a_ = pair_.a().call("pools_in_use").value_or(Bytes{});
    pools_b_ = pair_.b().call("pools_in_use").value_or(Bytes{});
  }

  static uint16_t open(RemoteStack &side, bool is_server, uint8_t scn, uint16_t mtu, uint8_t style, uint32_t to_send,
                       uint8_t tx_seed, uint8_t rx_seed, const Bytes &addr) {
    Bytes a = {static_cast<uint8_t>(is_server), scn, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu), style};
    put32(a, to_send);
    a.push_back(tx_seed);
    a.push_back(rx_seed);
    a.insert(a.end(), addr.begin(), addr.end());
    const auto r = side.call("stream_open", a);
    if (!r || r->size() != 3 || (*r)[0] != PORT_SUCCESS) return 0;
    return be16(*r, 1);
  }

  struct Progress {
    bool connected;
    uint32_t sent, received, mismatches;
  };
  static std::vector<Progress> pump(RemoteStack &side, const std::vector<uint16_t> &handles) {
    Bytes a;
    for (uint16_t h : handles) {
      const Bytes t = two(h);
      a.insert(a.end(), t.begin(), t.end());
    }
    const Bytes r = side.call("stream_pump", a).value_or(Bytes{});
    std::vector<Progress> out;
    for (size_t i = 0; i + 13 <= r.size(); i += 13)
      out.push_back({r[i] != 0, get32(r, i + 1), get32(r, i + 5), get32(r, i + 9)});
    return out;
  }
  static std::vector<uint32_t> events(RemoteStack &side, uint16_t h) {
    const Bytes r = side.call("stream_events", two(h)).value_or(Bytes{});
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 4 <= r.size(); i += 4) out.push_back(get32(r, i));
    return out;
  }

  // Closes the clients, waits for both multiplexers to go, checks the pools
  // and the logs.
  void close_and_check(const std::vector<uint16_t> &clients) {
    RemoteStack &a = pair_.a(), &b = pair_.b();
    for (uint16_t h : clients) EXPECT_EQ(b.call("stream_close", {static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), 0}), Bytes{0});
    EXPECT_TRUE(a.wait_for("mux_up", addr_bytes(b.address()), Bytes{0}, 20s));
    EXPECT_TRUE(b.wait_for("mux_up", addr_bytes(a.address()), Bytes{0}, 20s));
    EXPECT_TRUE(a.wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of A is not back at its baseline";
    EXPECT_TRUE(b.wait_for("pools_in_use", {}, pools_b_, 20s)) << "a pool of B is not back at its baseline";
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&a, &b}) {
      SCOPED_TRACE(side->address_text());
      const std::string log = whole_log(*side);
      EXPECT_EQ(tshark_problems(log), std::vector<std::string>{});
      // Nothing was lost to a second move: the log begins with the reset.
      EXPECT_EQ(tshark_fields(log, "frame.number == 1", {"bthci_cmd.opcode"}), Rows{{"0x0c03"}});
    }
  }

  StackPair pair_;
  Bytes pools_a_, pools_b_;
};

TEST_F(RfcDataOverBtvirt, BulkDataMovesEachWayAtOnceOnTwoPortsOfOneMultiplexer) {
  RemoteStack &a = pair_.a(), &b = pair_.b();
  const Bytes none(6, 0xFF);
  const uint16_t a_hf = open(a, true, kHfScn, 256, 0, kStreamBytes, 1, 2, none);
  const uint16_t a_sock = open(a, true, kSockScn, 667, 1, kStreamBytes, 3, 4, none);
  const uint16_t b_hf = open(b, false, kHfScn, 256, 0, kStreamBytes, 2, 1, addr_bytes(a.address()));
  ASSERT_TRUE(a_hf && a_sock && b_hf);
  // The second client waits until the first made the multiplexer.
  ASSERT_TRUE(b.wait_for("mux_up", addr_bytes(a.address()), Bytes{1}, 30s));
  const uint16_t b_sock = open(b, false, kSockScn, 667, 1, kStreamBytes, 4, 3, addr_bytes(a.address()));
  ASSERT_NE(b_sock, 0);

  const auto deadline = std::chrono::steady_clock::now() + 400s;
  std::vector<Progress> pa, pb;
  for (;;) {
    pa = pump(a, {a_hf, a_sock});
    pb = pump(b, {b_hf, b_sock});
    ASSERT_EQ(pa.size(), 2u);
    ASSERT_EQ(pb.size(), 2u);
    bool done = true;
    for (const auto *p : {&pa, &pb})
      for (const Progress &s : *p) done = done && s.received == kStreamBytes && s.sent == kStreamBytes;
    if (done) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "A sent " << pa[0].sent << "/" << pa[1].sent << " got " << pa[0].received << "/" << pa[1].received
        << "; B sent " << pb[0].sent << "/" << pb[1].sent << " got " << pb[0].received << "/" << pb[1].received;
    std::this_thread::sleep_for(2ms);
  }
  for (const auto *p : {&pa, &pb})
    for (const Progress &s : *p) EXPECT_EQ(s.mismatches, 0u) << "the bytes arrived complete and in order";

  // The hands-free ports saw only data events; the socket ports only what
  // their mask lets through, and their readers granted credits at once.
  for (auto [side, h] : {std::pair{&a, a_hf}, std::pair{&b, b_hf}}) {
    const std::vector<uint32_t> ev = events(*side, h);
    EXPECT_FALSE(ev.empty());
    for (uint32_t e : ev) EXPECT_EQ(e, PORT_EV_RXCHAR);
  }
  for (auto [side, h] : {std::pair{&a, a_sock}, std::pair{&b, b_sock}}) {
    for (uint32_t e : events(*side, h)) EXPECT_EQ(e & ~0x30005u, 0u) << std::hex << e;
    const Bytes port = side->call("stream_port", two(h)).value_or(Bytes(15, 0));
    ASSERT_EQ(port.size(), 15u);
    EXPECT_GT(get32(port, 9), 0u) << "the reader never had to grant credits by PORT_FlowControl_MaxCredit";
    EXPECT_EQ(port[8], 0) << "no line error";
  }
  close_and_check({b_hf, b_sock});

  for (RemoteStack *side : {&a, &b}) {
    SCOPED_TRACE(side->address_text());
    const std::map<std::string, int> used = check_rfc_credits(whole_log(*side));
    // Both links, both directions.
    EXPECT_EQ(used.size(), 4u) << testing::PrintToString(used);
  }
}

TEST_F(RfcDataOverBtvirt, AReaderThatStopsStallsItsSenderUntilItReadsAgain) {
  RemoteStack &a = pair_.a(), &b = pair_.b();
  constexpr uint32_t kBytes = 60000;
  const uint16_t sender = open(a, true, kHfScn, 667, 2, kBytes, 7, 8, Bytes(6, 0xFF));
  const uint16_t reader = open(b, false, kHfScn, 667, 2, 0, 8, 7, addr_bytes(a.address()));
  ASSERT_TRUE(sender && reader);
  ASSERT_EQ(b.call("stream_reading", {static_cast<uint8_t>(reader >> 8), static_cast<uint8_t>(reader), 0}), Bytes{1});

  // The sender runs out of credits: its writes queue and it is told to stop.
  bool stalled = false;
  std::vector<Progress> progress;
  Bytes port;
  const auto stall_deadline = std::chrono::steady_clock::now() + 60s;
  while (!stalled && std::chrono::steady_clock::now() < stall_deadline) {
    progress = pump(a, {sender});
    const std::vector<uint32_t> ev = events(a, sender);
    port = a.call("stream_port", two(sender)).value_or(Bytes{});
    stalled = port.size() == 15 && be16(port, 0) == 0 && get32(port, 2) > 0 &&
              std::any_of(ev.begin(), ev.end(), [](uint32_t e) { return (e & (PORT_EV_FC | PORT_EV_FCS)) == PORT_EV_FC; });
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(stalled) << "connected " << (!progress.empty() && progress[0].connected) << " sent "
                       << (progress.empty() ? 0 : progress[0].sent) << " port " << testing::PrintToString(port)
                       << " events " << testing::PrintToString(events(a, sender));
  // What would tell the sender to go is a credit from the reader. Once the
  // reader holds every frame it granted and its count is still its PN's 7
  // (a grant raises it to its maximum, 10), read on its stack task after
  // those frames were handled, no credit is on its way.
  const auto holds_all = [&] {
    const Bytes r = b.call("stream_port", two(reader)).value_or(Bytes{});
    return r.size() == 15 && be16(r, 6) == 7 && be16(r, 13) == 7;
  };
  const auto hold_deadline = std::chrono::steady_clock::now() + 20s;
  while (!holds_all() && std::chrono::steady_clock::now() < hold_deadline) std::this_thread::sleep_for(20ms);
  const Bytes held = b.call("stream_port", two(reader)).value_or(Bytes{});
  ASSERT_EQ(held.size(), 15u);
  EXPECT_EQ(be16(held, 6), 7) << "the reader holds the 7 frames it granted";
  EXPECT_EQ(be16(held, 13), 7) << "and granted no more";
  EXPECT_EQ(held[8], 0) << "no overrun";
  // The sender's stack task drained: its events are all it will get.
  const std::vector<uint32_t> before = events(a, sender);
  for (uint32_t e : before) EXPECT_FALSE(e & PORT_EV_FCS) << "told to go while the reader held still";
  const Bytes sender_port = a.call("stream_port", two(sender)).value_or(Bytes{});
  ASSERT_EQ(sender_port.size(), 15u);
  EXPECT_EQ(be16(sender_port, 0), 0) << "no credit reached the sender";

  ASSERT_EQ(b.call("stream_reading", {static_cast<uint8_t>(reader >> 8), static_cast<uint8_t>(reader), 1}), Bytes{1});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<Progress> pa, pb;
  for (;;) {
    pa = pump(a, {sender});
    pb = pump(b, {reader});
    if (pb.size() == 1 && pb[0].received == kBytes) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "B got " << (pb.empty() ? 0 : pb[0].received);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pb[0].mismatches, 0u);
  const std::vector<uint32_t> after = events(a, sender);
  ASSERT_GT(after.size(), before.size());
  uint32_t resumed = 0;
  for (size_t i = before.size(); i < after.size(); ++i) resumed |= after[i];
  EXPECT_EQ(resumed & (PORT_EV_TXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS),
            PORT_EV_TXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS)
      << "reading again lets the queue out: 0x4000, 0x4 and 0x30000";
  close_and_check({reader});
  for (RemoteStack *side : {&a, &b}) {
    const std::map<std::string, int> used = check_rfc_credits(whole_log(*side));
    // The sender's frames on DLCI 10: sent in A's log, received in B's.
    EXPECT_EQ(used.size(), 1u) << testing::PrintToString(used);
    const int frames = used.empty() ? 0 : used.begin()->second;
    EXPECT_GE(frames, static_cast<int>(kBytes / 667)) << testing::PrintToString(used);
  }
}

}  // namespace
}  // namespace qxtest
