// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// GAP connections between two whole stacks, A (client) and B (server with
// address all ones), on two emulated controllers of one btvirt, in basic,
// enhanced retransmission and streaming mode: the open after security and
// both configurations, partial and whole reads, writes cut at the peer's
// MTU, a stream each way that outruns the channel, and the close. Then the
// refusals: a server restricted to another address, and a server whose
// security the client's pairing must satisfy. What went on the air is read
// back from both HCI logs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btsnoop_check.h"
#include "fcr_log_check.h"
#include "gap_user.h"
#include "gki_task_kit.h"
#include "log_capture.h"
#include "stack_pair.h"

namespace gaptest {
namespace {

using namespace std::chrono_literals;
using qxtest::RemoteStack;
using qxtest::StackPair;
using qxtest::whole_log;
using Rows = std::vector<std::vector<std::string>>;

constexpr BD_ADDR kAnyPeer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// No controller of the btvirt has this address.
constexpr BD_ADDR kThirdDevice = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};

// ---- Calls on either stack's task beside the GAP user's ----

// confirm(1): the device manager double answers Simple Pairing
// confirmations so.
QXTEST_STACK_CALL(answer_confirmations) {
  BTM_SecRegister(&test_sec_upcalls);
  tBTA_DM_SEC_STANDIN_REPLIES r{};
  r.confirm = args.empty() ? BTA_DM_SEC_STANDIN_WAIT : args[0];
  bta_dm_sec_standin_set_replies(&r);
  return {};
}

// addr(6) -> link up(1)
QXTEST_STACK_CALL(link_up) {
  return Bytes{static_cast<uint8_t>(args.size() == BD_ADDR_LEN && BTM_IsAclConnectionUp(args.data(), BT_TRANSPORT_BR_EDR))};
}

// A device that checks the security of its own channels only as the
// services registered ask, never by the Simple Pairing rule: its Connection
// Requests go out before any pairing, so the peer's check decides.
QXTEST_STACK_CALL(service_level_security) {
  btm_cb.sec_cb.security_mode = BTM_SEC_MODE_SERVICE;
  return {};
}

std::optional<qxtest::LogCapture> g_log;
QXTEST_STACK_CALL(log_start) {
  g_log.emplace();
  return {};
}
// needle -> lines(4) holding it
QXTEST_STACK_CALL(log_count) {
  Bytes out;
  put32(out, g_log ? static_cast<uint32_t>(g_log->count(std::string(args.begin(), args.end()))) : 0);
  return out;
}

// -> buffers in use per pool(2 each)
QXTEST_STACK_CALL(pools) {
  Bytes out;
  for (uint16_t n : qxtest::pools_in_use()) put16(out, n);
  return out;
}


// ---- The link manager's services through GAP ----

void record_line(const std::string &line) { GapUser::instance().events.push_back(line); }

void on_inquiry_result(uint16_t event, void *p_data) {
  const auto *r = static_cast<const tGAP_INQ_RESULTS *>(p_data);
  record_line("inq " + std::to_string(event) + " " + qxtest::addr_text(r->remote_bd_addr));
}
void on_inquiry_done(uint16_t event, void *p_data) {
  const auto *d = static_cast<const tGAP_INQ_CMPL *>(p_data);
  record_line("inq_done " + std::to_string(event) + " " + std::to_string(d->status) + " " +
              std::to_string(d->num_results));
}
void on_name(uint16_t event, void *p_data) {
  const auto *n = static_cast<const tGAP_REMOTE_DEV_NAME *>(p_data);
  record_line("name " + std::to_string(event) + " " + std::to_string(n->status) + " " +
              reinterpret_cast<const char *>(n->remote_bd_name));
}
void on_found(uint16_t event, void *p_data) {
  const auto *f = static_cast<const tGAP_FINDADDR_RESULTS *>(p_data);
  record_line("find " + std::to_string(event) + " " + std::to_string(f->status) + " " +
              qxtest::addr_text(f->bd_addr) + " " + reinterpret_cast<const char *>(f->devname));
}

tGAP_INQ_PARMS general_inquiry() {
  tGAP_INQ_PARMS p = {};
  p.mode = BTM_GENERAL_INQUIRY;
  p.duration = 3;
  return p;
}

Bytes status_bytes(uint16_t status) {
  Bytes out;
  put16(out, status);
  return out;
}

// name -> status(2) of each mode: the local name, connectable and generally
// discoverable (btvirt's inquiry finds only devices that page-scan).
QXTEST_STACK_CALL(be_found_as) {
  const std::string name(args.begin(), args.end());
  BTM_SetLocalDeviceName(name.c_str());
  Bytes out = status_bytes(GAP_SetConnectableMode(GAP_CONNECTABLE, 0, 0));
  const Bytes disc = status_bytes(GAP_SetDiscoverableMode(GAP_GENERAL_DISCOVERABLE, 0, 0));
  append(out, disc);
  return out;
}
QXTEST_STACK_CALL(gap_inquiry) {
  const tGAP_INQ_PARMS p = general_inquiry();
  return status_bytes(GAP_StartInquiry(&p, on_inquiry_result, on_inquiry_done));
}
// addr(6) -> status(2)
QXTEST_STACK_CALL(gap_name) { return status_bytes(GAP_GetRemoteDeviceName(args.data(), on_name)); }
// name -> status(2)
QXTEST_STACK_CALL(gap_find) {
  const std::string name(args.begin(), args.end());
  const tGAP_INQ_PARMS p = general_inquiry();
  BD_ADDR unused = {};
  return status_bytes(GAP_FindAddrByName(name.c_str(), &p, on_found, unused));
}
// -> status(2) addr(6) of the latest inquiry's first response
QXTEST_STACK_CALL(gap_first_result) {
  tGAP_INQ_RESULTS r;
  Bytes out = status_bytes(GAP_GetFirstInquiryResult(&r));
  append(out, r.remote_bd_addr, BD_ADDR_LEN);
  return out;
}

// ---- From the test's side ----

struct Open {
  bool server = false;
  const uint8_t *addr = kAnyPeer;
  uint16_t psm = 0x1201;
  uint16_t security = 0;
  uint8_t modes = L2CAP_FCR_CHAN_OPT_BASIC;
  uint16_t mtu = L2CAP_MTU_SIZE;
  uint8_t fcr_mode = 0xFF;
  uint8_t tx_win = 0;
  uint8_t max_transmit = 0;
  uint16_t mps = 0;
};

uint16_t open(RemoteStack &s, const Open &o) {
  Bytes b{static_cast<uint8_t>(o.server ? 1 : 0)};
  append(b, o.addr, BD_ADDR_LEN);
  put16(b, o.psm);
  put16(b, o.security);
  b.push_back(o.modes);
  put16(b, o.mtu);
  b.push_back(o.fcr_mode);
  b.push_back(o.tx_win);
  b.push_back(o.max_transmit);
  put16(b, o.mps);
  const Bytes handle = s.call("gap_open", b).value_or(Bytes{});
  return handle.size() == 2 ? le16(handle, 0) : GAP_INVALID_HANDLE;
}

std::vector<std::string> events(RemoteStack &s) {
  std::vector<std::string> out;
  std::string line;
  for (uint8_t c : s.call("gap_events").value_or(Bytes{})) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += "  " + l + "\n";
  return s;
}

size_t count_of(const std::vector<std::string> &lines, const std::string &line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Waits until `line` has come `times` times.
bool wait_event(RemoteStack &s, const std::string &line, size_t times = 1, std::chrono::milliseconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    if (count_of(events(s), line) >= times) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string h(uint16_t handle, const char *event) { return "h" + std::to_string(handle) + " " + event; }

Bytes handle_args(uint16_t handle) {
  Bytes b;
  put16(b, handle);
  return b;
}

struct Info {
  uint16_t rem_mtu = 0;
  uint16_t lcid = 0;
  bool addr_known = false;
  std::string addr;
  uint16_t rxq_status = 0;
  uint32_t rxq = 0;
  uint8_t mode = 0;
};

Info info(RemoteStack &s, uint16_t handle) {
  const Bytes b = s.call("gap_info", handle_args(handle)).value_or(Bytes(20, 0));
  Info i;
  i.rem_mtu = le16(b, 0);
  i.lcid = le16(b, 2);
  i.addr_known = b[4] != 0;
  i.addr = qxtest::addr_text(&b[5]);
  i.rxq_status = le16(b, 11);
  i.rxq = le32(b, 13);
  i.mode = b[17];
  return i;
}

struct Stats {
  uint32_t rx_bytes, rx_errors, tx_left, congested, uncongested;
};
Stats stats(RemoteStack &s, uint16_t handle) {
  const Bytes b = s.call("gap_stats", handle_args(handle)).value_or(Bytes(20, 0));
  return Stats{le32(b, 0), le32(b, 4), le32(b, 8), le32(b, 12), le32(b, 16)};
}

// One read: its status and bytes.
std::pair<uint16_t, Bytes> read(RemoteStack &s, uint16_t handle, uint16_t max) {
  Bytes args = handle_args(handle);
  put16(args, max);
  const Bytes b = s.call("gap_read", args).value_or(Bytes{0xFF, 0xFF});
  return {le16(b, 0), Bytes(b.begin() + 2, b.end())};
}

Bytes on(uint16_t handle) {
  Bytes b = handle_args(handle);
  b.push_back(1);
  return b;
}

size_t count_of_int(const std::vector<int> &v, int x) { return static_cast<size_t>(std::count(v.begin(), v.end(), x)); }

uint16_t write(RemoteStack &s, uint16_t handle, uint32_t total) {
  Bytes args = handle_args(handle);
  put32(args, total);
  return le16(s.call("gap_write", args).value_or(Bytes{0xFF, 0xFF}), 0);
}

Bytes stream_bytes(uint32_t from, uint32_t n) {
  Bytes b(n);
  for (uint32_t i = 0; i < n; ++i) b[i] = pattern(from + i);
  return b;
}

uint32_t log_count(RemoteStack &s, const std::string &needle) {
  return le32(s.call("log_count", Bytes(needle.begin(), needle.end())).value_or(Bytes{}), 0);
}

// The lengths of the L2CAP frames `path` holds that went out (sent) or
// came in on the channel with destination `cid`.
std::vector<int> frame_lengths(const std::string &path, bool sent, uint16_t cid) {
  std::vector<int> out;
  const std::string filter = std::string("hci_h4.direction == ") + (sent ? "0x00" : "0x01") +
                             " && btl2cap.cid == " + std::to_string(cid);
  for (const auto &row : qxtest::tshark_fields(path, filter, {"btl2cap.length"})) out.push_back(atoi(row[0].c_str()));
  return out;
}

// The log as tshark shows it, one line per packet, for failure messages.
std::string log_text(const std::string &path) {
  std::string out;
  for (const auto &row : qxtest::tshark_fields(path, "frame", {"frame.number", "hci_h4.direction", "_ws.col.Info"}))
    out += "  " + row[0] + " " + row[1] + " " + row[2] + "\n";
  return out;
}

class GapOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
    for (RemoteStack *s : {&a(), &b()}) {
      ASSERT_TRUE(s->call("answer_confirmations", {BTA_DM_SEC_STANDIN_ACCEPT}));
      ASSERT_TRUE(s->call("log_start"));
    }
    baseline_a_ = a().call("pools").value_or(Bytes{});
    baseline_b_ = b().call("pools").value_or(Bytes{});
  }

  // Waits until the link is gone on both sides (its idle timeout).
  void expect_link_gone() {
    EXPECT_TRUE(a().wait_for("link_up", qxtest::addr_bytes(b().address()), Bytes{0}, 30s));
    EXPECT_TRUE(b().wait_for("link_up", qxtest::addr_bytes(a().address()), Bytes{0}, 30s));
  }
  // With no link and no record, every pool is back where it was after boot.
  void expect_pools_at_baseline() {
    EXPECT_EQ(a().call("pools"), baseline_a_) << "A";
    EXPECT_EQ(b().call("pools"), baseline_b_) << "B";
  }
  void finish() {
    std::string report;
    EXPECT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *s : {&a(), &b()})
      EXPECT_EQ(qxtest::tshark_problems(whole_log(*s)), std::vector<std::string>{}) << s->btsnoop_path();
  }

  RemoteStack &a() { return pair_.a(); }
  RemoteStack &b() { return pair_.b(); }

  StackPair pair_;
  Bytes baseline_a_, baseline_b_;
};

// One connection per mode; B's server asks for MTU 1000, A's client for
// 1691, so A's writes are cut at 1000 and B's at 1691. Each stream is long
// enough to outrun L2CAP's quota of queued SDUs (A's 500, B's 296): 257 in
// basic mode, 249 in the others, whose transmit windows are set aside.
struct ModeCase {
  const char *name;
  uint16_t psm;
  uint8_t fcr_mode;  // 0xFF: no FCR option (basic)
  uint8_t modes;
  uint32_t stream;
};

constexpr ModeCase kModes[] = {
    {"basic", 0x1201, 0xFF, L2CAP_FCR_CHAN_OPT_BASIC, 500000},
    {"ertm", 0x1203, L2CAP_FCR_ERTM_MODE, L2CAP_FCR_CHAN_OPT_ERTM, 500000},
    {"streaming", 0x1205, L2CAP_FCR_STREAM_MODE, L2CAP_FCR_CHAN_OPT_STREAM, 500000},
};

class GapModeOverBtvirt : public GapOverBtvirt, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(GapModeOverBtvirt, ConnectionCarriesDataBothWaysAndCloses) {
  const ModeCase &m = GetParam();
  uint16_t lcid_on_a = 0, lcid_on_b = 0;
  {
    Open server;
    server.server = true;
    server.psm = m.psm;
    server.modes = m.modes;
    server.mtu = 1000;
    server.fcr_mode = m.fcr_mode;
    server.tx_win = 8;
    server.max_transmit = 4;
    server.mps = 400;
    Open client = server;
    client.server = false;
    client.addr = b().address();
    client.mtu = L2CAP_MTU_SIZE;
    client.mps = 600;

    const uint16_t hb = open(b(), server);
    ASSERT_NE(hb, GAP_INVALID_HANDLE);
    EXPECT_FALSE(info(b(), hb).addr_known) << "a listening record has no peer yet";
    const uint16_t ha = open(a(), client);
    ASSERT_NE(ha, GAP_INVALID_HANDLE);

    // Both open only once the link is secured and L2CAP's channel is open
    // both ways.
    ASSERT_TRUE(wait_event(a(), h(ha, "0x100 sec 1 open 1"))) << joined(events(a()));
    ASSERT_TRUE(wait_event(b(), h(hb, "0x100 sec 1 open 1"))) << joined(events(b()));
    const Info ia = info(a(), ha);
    const Info ib = info(b(), hb);
    EXPECT_EQ(ia.rem_mtu, 1000);
    EXPECT_EQ(ib.rem_mtu, L2CAP_MTU_SIZE);
    EXPECT_EQ(ia.addr, b().address_text());
    EXPECT_EQ(ib.addr, a().address_text());
    const uint8_t want_mode = m.fcr_mode == 0xFF ? L2CAP_FCR_BASIC_MODE : m.fcr_mode;
    EXPECT_EQ(ia.mode, want_mode);
    EXPECT_EQ(ib.mode, want_mode);
    lcid_on_b = ib.lcid;
    lcid_on_a = ia.lcid;

    // B writes 3000 bytes: two SDUs of 1691 and 1309 reach A, each announced.
    ASSERT_EQ(write(b(), hb, 3000), GAP_SUCCESS);
    ASSERT_TRUE(wait_event(a(), h(ha, "0x102"), 2)) << joined(events(a()));
    EXPECT_EQ(info(a(), ha).rxq, 3000u);
    // Part of the first buffer, the rest of it with part of the second, the
    // rest; then nothing.
    uint32_t at = 0;
    for (uint16_t max : {100, 2000, 5000}) {
      const auto [status, data] = read(a(), ha, max);
      EXPECT_EQ(status, GAP_SUCCESS);
      const uint32_t want = std::min<uint32_t>(max, 3000 - at);
      EXPECT_EQ(data, stream_bytes(at, want)) << "read of " << max;
      at += want;
      EXPECT_EQ(info(a(), ha).rxq, 3000 - at);
    }
    EXPECT_EQ(read(a(), ha, 10).first, GAP_NO_DATA_AVAIL);

    // A writes 2500 bytes: cut at B's MTU into 1000, 1000 and 500.
    ASSERT_EQ(write(a(), ha, 2500), GAP_SUCCESS);
    ASSERT_TRUE(wait_event(b(), h(hb, "0x102"), 3)) << joined(events(b()));
    const auto [status, data] = read(b(), hb, 4000);
    EXPECT_EQ(status, GAP_SUCCESS);
    EXPECT_EQ(data, stream_bytes(0, 2500));

    // A stream each way at once, read as it comes: each writer outruns the
    // channel, is held back (0x103) and goes on when it clears (0x104).
    ASSERT_TRUE(a().call("gap_auto", on(ha)));
    ASSERT_TRUE(b().call("gap_auto", on(hb)));
    ASSERT_EQ(write(a(), ha, m.stream), GAP_SUCCESS);
    ASSERT_EQ(write(b(), hb, m.stream), GAP_SUCCESS);
    Stats sa{}, sb{};
    for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;) {
      sa = stats(a(), ha);
      sb = stats(b(), hb);
      if (sa.rx_bytes >= 3000 + m.stream && sb.rx_bytes >= 2500 + m.stream) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(sa.rx_bytes, 3000 + m.stream);
    EXPECT_EQ(sb.rx_bytes, 2500 + m.stream);
    EXPECT_EQ(sa.rx_errors, 0u);
    EXPECT_EQ(sb.rx_errors, 0u);
    for (const auto &[who, s, side] : {std::tuple{"A", sa, &a()}, std::tuple{"B", sb, &b()}}) {
      SCOPED_TRACE(who);
      EXPECT_EQ(s.tx_left, 0u);
      EXPECT_GT(s.congested, 0u) << "the writer never outran the channel";
      EXPECT_EQ(s.congested, s.uncongested);
    }
    for (const auto &[side, handle] : {std::pair{&a(), ha}, std::pair{&b(), hb}}) {
      EXPECT_TRUE(wait_event(*side, h(handle, "0x103"))) << joined(events(*side));
      EXPECT_TRUE(wait_event(*side, h(handle, "0x104"))) << joined(events(*side));
      const std::vector<std::string> seen = events(*side);
      auto at = [&seen](const std::string &line) { return std::find(seen.begin(), seen.end(), line) - seen.begin(); };
      EXPECT_LT(at(h(handle, "0x103")), at(h(handle, "0x104"))) << "held back before going on\n" << joined(seen);
    }
    for (const std::string &e : events(a())) EXPECT_EQ(e.find("write status"), std::string::npos) << e;
    for (const std::string &e : events(b())) EXPECT_EQ(e.find("write status"), std::string::npos) << e;

    // A closes: B hears of it, and neither record is left.
    EXPECT_EQ(le16(a().call("gap_close", handle_args(ha)).value_or(Bytes{}), 0), GAP_SUCCESS);
    EXPECT_TRUE(wait_event(b(), h(hb, "0x101"))) << joined(events(b()));
    EXPECT_EQ(info(a(), ha).lcid, 0);
    EXPECT_EQ(info(b(), hb).lcid, 0);
    EXPECT_EQ(le16(a().call("gap_close", handle_args(ha)).value_or(Bytes{}), 0), GAP_ERR_BAD_HANDLE);
    expect_link_gone();
  }
  expect_pools_at_baseline();
  finish();

  // On the air: what A sent was cut at B's MTU. In the retransmission modes
  // each side's SDUs leave as I-frames of at most the MPS the other asked
  // for, cut to whole multiples of the link's largest packet payload less
  // the frame overhead (27 - 10): A's 1000 bytes and B's 1691 are larger,
  // so they go as a start with the SDU length, a continuation and an end;
  // more than 64 I-frames go each way, so TxSeq wraps; every frame's FCS
  // and every acknowledgement holds in both logs.
  const std::string log_a = whole_log(a());
  const std::string log_b = whole_log(b());
  if (m.fcr_mode == 0xFF) {
    const std::vector<int> lengths = frame_lengths(log_a, true, lcid_on_b);
    ASSERT_FALSE(lengths.empty());
    EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), 1000);
    EXPECT_EQ(count_of_int(lengths, 1000), 2u + m.stream / 1000);
    return;
  }
  constexpr uint16_t kMpsAToB = 400 / 17 * 17;
  constexpr uint16_t kMpsBToA = 600 / 17 * 17;
  qxtest::expect_channel_frames(log_a, m.fcr_mode, kMpsAToB, kMpsBToA);
  qxtest::expect_channel_frames(log_b, m.fcr_mode, kMpsBToA, kMpsAToB);
  // B's first SDU (1691 bytes) and A's (1000), as tshark reads them: SAR 1
  // start with the SDU length, 3 continuation, 2 end.
  for (const auto &[log, cid, sdu] : {std::tuple{log_b, lcid_on_a, "1691"}, std::tuple{log_a, lcid_on_b, "1000"}}) {
    const Rows iframes = qxtest::tshark_fields(
        log, "hci_h4.direction == 0x00 && btl2cap.control_type == 0 && btl2cap.cid == " + std::to_string(cid),
        {"btl2cap.control_sar", "btl2cap.sdulength"});
    ASSERT_GT(iframes.size(), 64u) << log;
    EXPECT_EQ(iframes[0], (std::vector<std::string>{"0x0001", sdu})) << log;
    EXPECT_EQ(iframes[1], (std::vector<std::string>{"0x0003", ""})) << log;
    EXPECT_EQ(iframes[2], (std::vector<std::string>{"0x0002", ""})) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, GapModeOverBtvirt, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// A server on B that takes only a third device refuses A's request with a
// Connection Response (security block) at once: no Disconnection Request
// goes on the air, the server logs its warning and keeps listening, and the
// client hears 0x101 long before L2CAP's own timeout.
TEST_F(GapOverBtvirt, ServerRestrictedToAnotherDeviceRefusesTheRequest) {
  Open server;
  server.server = true;
  server.addr = kThirdDevice;
  server.psm = 0x1207;
  const uint16_t hb = open(b(), server);
  ASSERT_NE(hb, GAP_INVALID_HANDLE);
  Open client;
  client.addr = b().address();
  client.psm = 0x1207;
  const uint16_t ha = open(a(), client);
  ASSERT_NE(ha, GAP_INVALID_HANDLE);

  EXPECT_TRUE(wait_event(a(), h(ha, "0x101"), 1, 10s)) << joined(events(a()));
  EXPECT_EQ(log_count(b(), "WARNING: GAP Conn Indication for Unexpected Bd Addr...Disconnecting"), 1u);
  EXPECT_EQ(log_count(b(), "*******"), 2u);
  EXPECT_EQ(events(b()), std::vector<std::string>{});
  const Info listening = info(b(), hb);
  EXPECT_FALSE(listening.addr_known);
  EXPECT_EQ(listening.lcid, 0);
  EXPECT_EQ(info(a(), ha).lcid, 0) << "the client's record is gone";
  EXPECT_EQ(le16(b().call("gap_close", handle_args(hb)).value_or(Bytes{}), 0), GAP_SUCCESS);
  expect_link_gone();
  expect_pools_at_baseline();
  finish();

  EXPECT_EQ(qxtest::tshark_fields(b().btsnoop_path(), "btl2cap.cmd_code == 0x03 && hci_h4.direction == 0x00",
                                  {"btl2cap.result"}),
            (Rows{{"0x0003"}}))
      << log_text(b().btsnoop_path()) << "A:\n" << log_text(a().btsnoop_path());
  for (RemoteStack *s : {&a(), &b()})
    EXPECT_EQ(qxtest::tshark_fields(s->btsnoop_path(), "btl2cap.cmd_code == 0x06", {"frame.number"}), Rows{});
}

// A listening record counts as secured: what guards it is L2CAP's check
// against the security record the server registered. A client that pairs
// only when asked connects to a server asking for authentication; while
// the server's application rejects the pairing the request is refused with
// result 3 and the client hears 0x101; once it accepts, both open.
TEST_F(GapOverBtvirt, ServerSecurityIsCheckedByL2capAgainstItsRecord) {
  ASSERT_TRUE(a().call("service_level_security"));
  ASSERT_TRUE(b().call("answer_confirmations", {BTA_DM_SEC_STANDIN_REJECT}));
  Open server;
  server.server = true;
  server.psm = 0x1209;
  server.security = BTM_SEC_IN_AUTHENTICATE;
  const uint16_t hb = open(b(), server);
  ASSERT_NE(hb, GAP_INVALID_HANDLE);
  Open client;
  client.addr = b().address();
  client.psm = 0x1209;
  const uint16_t refused = open(a(), client);
  ASSERT_NE(refused, GAP_INVALID_HANDLE);
  EXPECT_TRUE(wait_event(a(), h(refused, "0x101"))) << joined(events(a()));
  EXPECT_EQ(events(b()), std::vector<std::string>{});
  EXPECT_FALSE(info(b(), hb).addr_known) << "the server still listens";
  expect_link_gone();

  ASSERT_TRUE(b().call("answer_confirmations", {BTA_DM_SEC_STANDIN_ACCEPT}));
  const uint16_t ha = open(a(), client);
  ASSERT_NE(ha, GAP_INVALID_HANDLE);
  EXPECT_TRUE(wait_event(a(), h(ha, "0x100 sec 1 open 1"))) << joined(events(a()));
  EXPECT_TRUE(wait_event(b(), h(hb, "0x100 sec 1 open 1"))) << joined(events(b()));
  EXPECT_EQ(le16(a().call("gap_close", handle_args(ha)).value_or(Bytes{}), 0), GAP_SUCCESS);
  EXPECT_TRUE(wait_event(b(), h(hb, "0x101"))) << joined(events(b()));
  expect_link_gone();
  finish();

  // B answered A's two requests: refused with a security block after the
  // failed pairing, then accepted.
  const Rows answers = qxtest::tshark_fields(
      b().btsnoop_path(), "btl2cap.cmd_code == 0x03 && hci_h4.direction == 0x00 && btl2cap.result != 1",
      {"btl2cap.result"});
  EXPECT_EQ(answers, (Rows{{"0x0003"}, {"0x0000"}}));
  const Rows paired = qxtest::tshark_fields(b().btsnoop_path(), "bthci_evt.code == 0x36", {"bthci_evt.status"});
  ASSERT_EQ(paired.size(), 2u);
  EXPECT_NE(paired[0][0], "0x00");
  EXPECT_EQ(paired[1][0], "0x00");
}

// A finds B by inquiry, reads its name, and finds its address by a prefix
// of the name.
TEST_F(GapOverBtvirt, InquiryNamesAndTheSearchByNameFindTheOtherStack) {
  const std::string name = "GAP peer on B";
  EXPECT_EQ(b().call("be_found_as", Bytes(name.begin(), name.end())), (Bytes{0, 0, 0, 0}));
  const std::string b_addr = b().address_text();

  // B's scan mode takes effect once its commands have gone through one by
  // one; an inquiry before that finds nobody, so A asks again.
  std::string last_done;
  for (int attempt = 1; attempt <= 5 && last_done != "inq_done 2 0 1"; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(300ms);
    ASSERT_EQ(le16(a().call("gap_inquiry").value_or(Bytes{}), 0), GAP_CMD_INITIATED);
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::vector<std::string> dones;
      for (const std::string &e : events(a()))
        if (e.rfind("inq_done", 0) == 0) dones.push_back(e);
      if (dones.size() == static_cast<size_t>(attempt)) {
        last_done = dones.back();
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(last_done, "inq_done 2 0 1") << joined(events(a()));
  EXPECT_EQ(count_of(events(a()), "inq 1 " + b_addr), 1u) << joined(events(a()));
  const Bytes first = a().call("gap_first_result").value_or(Bytes(8, 0));
  EXPECT_EQ(le16(first, 0), GAP_SUCCESS);
  EXPECT_EQ(qxtest::addr_text(&first[2]), b_addr);

  EXPECT_EQ(le16(a().call("gap_name", qxtest::addr_bytes(b().address())).value_or(Bytes{}), 0), GAP_CMD_INITIATED);
  EXPECT_TRUE(wait_event(a(), "name 4 0 " + name)) << joined(events(a()));

  const std::string prefix = "GAP peer";
  EXPECT_EQ(le16(a().call("gap_find", Bytes(prefix.begin(), prefix.end())).value_or(Bytes{}), 0),
            GAP_CMD_INITIATED);
  EXPECT_TRUE(wait_event(a(), "find 5 0 " + b_addr + " " + prefix)) << joined(events(a()));
  expect_link_gone();
  finish();
}

}  // namespace
}  // namespace gaptest
