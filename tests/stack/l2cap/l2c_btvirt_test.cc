// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// L2CAP between two whole stacks, A and B, on two emulated controllers of
// one btvirt, each in its own process with the test L2CAP user registered:
// links made and dropped by L2CAP itself, the information exchange,
// configuration both ways, a megabyte each way at once through btvirt's
// single 192-byte ACL buffer, ping, refusals, paging an absent device,
// channel security with Simple Pairing, the negotiation of the enhanced
// retransmission mode, and SDUs larger than the MPS each way in the enhanced
// retransmission and streaming modes. What went on the air is read back from
// both HCI logs, with tshark and frame by frame.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btsnoop_check.h"
#include "fcr_log_check.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_frames.h"
#include "l2cap_test_user.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

constexpr uint16_t kPsm = 0x1001;
constexpr uint16_t kRefusingPsm = 0x1003;
constexpr uint16_t kUnregisteredPsm = 0x1005;
constexpr uint16_t kSecurePsm = 0x1007;
constexpr uint16_t kErtmPsm = 0x1009;
constexpr uint16_t kBasicOnlyPsm = 0x100B;
constexpr size_t kAclSize = 192;  // btvirt's ACL data size
constexpr uint32_t kMegabyte = 1u << 20;
// No controller of the btvirt has this address.
constexpr BD_ADDR kAbsent = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};

uint16_t le16_at(const Bytes &b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
uint32_t le32_at(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(le16_at(b, at)) | (static_cast<uint32_t>(le16_at(b, at + 2)) << 16);
}
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
Bytes u16_bytes(uint16_t v) {
  Bytes b;
  put16(b, v);
  return b;
}
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Calls on either stack's task ----

// addr(6) -> link up(1): the link manager's view and L2CAP's record.
QXTEST_STACK_CALL(link_up) {
  if (args.size() != BD_ADDR_LEN) return Bytes{0xFF};
  const bool acl = BTM_IsAclConnectionUp(args.data(), BT_TRANSPORT_BR_EDR);
  const bool l2c = l2cu_find_lcb_by_bd_addr(args.data(), BT_TRANSPORT_BR_EDR) != nullptr;
  return Bytes{static_cast<uint8_t>(acl && l2c ? 1 : (!acl && !l2c ? 0 : 2))};
}

// addr(6) -> known(1) extended features(4)
QXTEST_STACK_CALL(peer_features) {
  uint32_t features = 0;
  uint8_t mask[8] = {};
  Bytes out{static_cast<uint8_t>(args.size() == BD_ADDR_LEN && L2CA_GetPeerFeatures(args.data(), &features, mask))};
  l2cap::put_le32(out, features);
  return out;
}

uint16_t g_ping_result = 0xFFFF;
void on_ping(uint16_t result) { g_ping_result = result; }

// addr(6) -> started(1); "ping_result" -> the callback's result (0xFFFF none yet).
QXTEST_STACK_CALL(ping) {
  g_ping_result = 0xFFFF;
  return Bytes{static_cast<uint8_t>(args.size() == BD_ADDR_LEN && L2CA_Ping(args.data(), on_ping))};
}
QXTEST_STACK_CALL(ping_result) { return u16_bytes(g_ping_result); }

// lcid(2) seconds(2) -> ok(1): the idle timeout of the channel's link.
QXTEST_STACK_CALL(set_idle) {
  return Bytes{static_cast<uint8_t>(L2CA_SetIdleTimeout(le16_at(args, 0), le16_at(args, 2), false))};
}

// addr(6) -> ok(1): a device record without inquiry data.
QXTEST_STACK_CALL(add_device) {
  return Bytes{static_cast<uint8_t>(args.size() == BD_ADDR_LEN && btm_find_or_alloc_dev(args.data()) != nullptr)};
}

// confirm(1) -> nothing: the device manager double takes this side's
// security upcalls and answers a Simple Pairing confirmation so
// (BTA_DM_SEC_STANDIN_*).
QXTEST_STACK_CALL(answer_confirmations) {
  BTM_SecRegister(&test_sec_upcalls);
  tBTA_DM_SEC_STANDIN_REPLIES r{};
  r.confirm = args.empty() ? BTA_DM_SEC_STANDIN_WAIT : args[0];
  bta_dm_sec_standin_set_replies(&r);
  return {};
}

// addr(6) -> security flags(2) of the device record (0xFFFF none).
QXTEST_STACK_CALL(sec_flags) {
  const tBTM_SEC_DEV *p = args.size() == BD_ADDR_LEN ? btm_find_dev(args.data()) : nullptr;
  return u16_bytes(p != nullptr ? p->sec_flags : 0xFFFF);
}

// lcid(2) -> the channel's mode as the peer configured it.
QXTEST_STACK_CALL(channel_mode) { return Bytes{L2CA_GetChnlFcrMode(le16_at(args, 0))}; }

// lcid(2) mtu(2) -> ok(1): the open channel is configured again, asking
// for that MTU.
QXTEST_STACK_CALL(reconfigure) {
  tL2CAP_CHNL_CFG cfg = {};
  cfg.mtu_present = true;
  cfg.mtu = le16_at(args, 2);
  return Bytes{static_cast<uint8_t>(L2CA_ConfigReq(le16_at(args, 0), &cfg))};
}

// ---- The test user, from the test's side ----

Bytes add_args(const L2capTestUser::Psm &p) {
  Bytes b;
  put16(b, p.psm);
  put16(b, p.sec_level);
  b.push_back(p.service_id);
  put16(b, p.answer);
  put16(b, p.mtu);
  put16(b, p.flush_tout);
  b.push_back(p.qos ? 1 : 0);
  b.push_back(p.mode);
  b.push_back(p.allowed_modes);
  b.push_back(p.tx_win);
  b.push_back(p.max_transmit);
  put16(b, p.mps);
  return b;
}

L2capTestUser::Psm psm_of(uint16_t psm, uint16_t mtu = L2CAP_MTU_SIZE) {
  L2capTestUser::Psm p;
  p.psm = psm;
  p.mtu = mtu;
  return p;
}

std::vector<std::string> events(RemoteStack &s) {
  const std::optional<Bytes> got = s.call("l2u_events");
  std::vector<std::string> out;
  if (!got) return out;
  std::string line;
  for (uint8_t c : *got) {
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

// The first event line starting with `prefix`, once there is one.
std::optional<std::string> wait_event(RemoteStack &s, const std::string &prefix,
                                      std::chrono::milliseconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    for (const std::string &e : events(s))
      if (e.rfind(prefix, 0) == 0) return e;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

// Once `s` has given `times` event lines starting with `prefix`.
bool wait_events(RemoteStack &s, const std::string &prefix, size_t times, std::chrono::milliseconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    const std::vector<std::string> lines = events(s);
    if (static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string &e) { return e.rfind(prefix, 0) == 0; })) >= times)
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

uint16_t lcid_in(const std::string &line) {
  const size_t at = line.find("lcid 0x");
  return at == std::string::npos ? 0 : static_cast<uint16_t>(strtoul(line.c_str() + at + 7, nullptr, 16));
}

std::string hex4(uint16_t v) {
  char t[8];
  snprintf(t, sizeof t, "0x%04x", v);
  return t;
}

uint16_t connect(RemoteStack &s, uint16_t psm, const uint8_t *peer) {
  const std::optional<Bytes> r = s.call("l2u_connect", cat(u16_bytes(psm), addr_bytes(peer)));
  return r ? le16_at(*r, 0) : 0;
}

L2capTestUser::Stats stats(RemoteStack &s, uint16_t lcid) {
  const Bytes b = s.call("l2u_stats", u16_bytes(lcid)).value_or(Bytes{});
  L2capTestUser::Stats st;
  uint32_t *fields[] = {&st.rx_sdus, &st.rx_bytes, &st.rx_errors, &st.tx_sdus,
                        &st.tx_bytes, &st.tx_left, &st.congestions, &st.write_failures};
  for (size_t i = 0; i < 8; ++i) *fields[i] = le32_at(b, 4 * i);
  return st;
}

// The connect_ind a channel request gave on the accepting side, its lcid.
uint16_t accepted_lcid(RemoteStack &s, uint16_t psm) {
  const auto line = wait_event(s, "connect_ind psm " + hex4(psm));
  return line ? lcid_in(*line) : 0;
}

// Both sides' channel open: connect_cfm(0) on the opener, config_cfm(0)
// on both.
void expect_open(RemoteStack &opener, uint16_t lcid_o, RemoteStack &acceptor, uint16_t lcid_a) {
  EXPECT_TRUE(wait_event(opener, "connect_cfm lcid " + hex4(lcid_o) + " result 0x0000")) << joined(events(opener));
  EXPECT_TRUE(wait_event(opener, "config_cfm lcid " + hex4(lcid_o) + " result 0")) << joined(events(opener));
  EXPECT_TRUE(wait_event(acceptor, "config_cfm lcid " + hex4(lcid_a) + " result 0")) << joined(events(acceptor));
}

// Closes the link from A once no channel is left, and waits until both
// sides have let it go.
void drop_link(StackPair &pair) {
  const Bytes to_a = addr_bytes(pair.a().address());
  const Bytes to_b = addr_bytes(pair.b().address());
  EXPECT_TRUE(pair.a().wait_for("link_up", to_b, Bytes{0}, 20s));
  EXPECT_TRUE(pair.b().wait_for("link_up", to_a, Bytes{0}, 20s));
}

// ---- What the logs show ----

bool is_sent(const std::string &direction) { return direction == "0x00" || direction == "0"; }

// Every log the pair wrote: tshark finds nothing malformed; no ACL packet
// carries more than the controller's 192 bytes; packets start with the
// boundary flag 2 (the link manager tells L2CAP that non-flushable packets
// are not used, and channels are not flushable by default) and go on with 1; the host never has more ACL packets out than the controller's one
// buffer; and every signalling response answers a request of the other
// side with its identifier.
void expect_clean_log(const std::string &path, const std::string &who) {
  SCOPED_TRACE(who + " log " + path);
  EXPECT_EQ(tshark_problems(path), std::vector<std::string>{});

  const Rows acl = tshark_fields(path, "hci_h4.type == 0x02 || bthci_evt.code == 0x13",
                                 {"frame.number", "hci_h4.type", "hci_h4.direction", "bthci_acl.pb_flag",
                                  "bthci_acl.length", "bthci_acl.continuation_to", "bthci_evt.num_compl_packets"});
  ASSERT_FALSE(acl.empty());
  int outstanding = 0;
  int most = 0;
  size_t sent = 0;
  for (const auto &row : acl) {
    if (row[1] == "0x04" || row[1] == "4") {
      for (size_t at = 0; at < row[6].size();) {
        const size_t comma = row[6].find(',', at);
        outstanding -= atoi(row[6].substr(at, comma == std::string::npos ? std::string::npos : comma - at).c_str());
        at = comma == std::string::npos ? row[6].size() : comma + 1;
      }
      if (outstanding < 0) outstanding = 0;
      continue;
    }
    EXPECT_LE(static_cast<size_t>(atoi(row[4].c_str())), kAclSize) << "frame " << row[0];
    const int pb = static_cast<int>(strtol(row[3].c_str(), nullptr, 0));
    if (!is_sent(row[2])) continue;
    ++sent;
    most = std::max(most, ++outstanding);
    if (row[5].empty())
      EXPECT_EQ(pb, 2) << "start of a frame, frame " << row[0];
    else
      EXPECT_EQ(pb, 1) << "continuation, frame " << row[0];
  }
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(most, 1) << "ACL packets out at once";

  // code, identifier per command; a request's answer carries its code + 1.
  const Rows sig = tshark_fields(path, "btl2cap.cid == 0x0001",
                                 {"frame.number", "hci_h4.direction", "btl2cap.cmd_code", "btl2cap.cmd_ident"});
  std::set<std::pair<int, int>> asked[2];  // [sent by us][code, id]
  size_t responses = 0;
  for (const auto &row : sig) {
    const int side = is_sent(row[1]) ? 1 : 0;
    std::vector<int> codes, ids;
    for (const auto &[text, out] : {std::pair{row[2], &codes}, std::pair{row[3], &ids}})
      for (size_t at = 0; at < text.size();) {
        const size_t comma = text.find(',', at);
        out->push_back(static_cast<int>(strtol(text.substr(at, comma - at).c_str(), nullptr, 0)));
        at = comma == std::string::npos ? text.size() : comma + 1;
      }
    ASSERT_EQ(codes.size(), ids.size()) << "frame " << row[0];
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] % 2 == 0) {
        asked[side].insert({codes[i], ids[i]});
      } else if (codes[i] != l2cap::kCommandReject) {
        ++responses;
        EXPECT_TRUE(asked[1 - side].count({codes[i] - 1, ids[i]}) == 1)
            << "frame " << row[0] << ": response code " << codes[i] << " id " << ids[i] << " answers no request";
      }
    }
  }
  EXPECT_GT(responses, 0u);
}

// The first signalling command each side sends is an Information Request
// for the extended features, and the peer's answer is 0xB8 (enhanced
// retransmission, streaming, FCS option, fixed channels).
void expect_information_exchange(const std::string &path) {
  SCOPED_TRACE(path);
  const Rows first = tshark_fields(path, "btl2cap.cid == 0x0001 && hci_h4.direction == 0x00",
                                   {"btl2cap.cmd_code", "btl2cap.info_type"});
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], (std::vector<std::string>{"0x0a", "0x0002"}));
  const Rows answer =
      tshark_fields(path, "btl2cap.cmd_code == 0x0b && btl2cap.info_type == 2 && hci_h4.direction == 0x01",
                    {"btl2cap.info_result", "btl2cap.info_flowcontrol", "btl2cap.info_retransmission",
                     "btl2cap.info_bidirqos", "btl2cap.info_enh_retransmission", "btl2cap.info_streaming",
                     "btl2cap.info_fcs", "btl2cap.info_flow_spec", "btl2cap.info_fixedchan",
                     "btl2cap.info_window", "btl2cap.info_unicast"});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0], (std::vector<std::string>{"0x0000", "0", "0", "0", "1", "1", "1", "0", "1", "0", "0"}));
}

// ---- The tests ----

class L2capOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
    to_a_ = addr_bytes(a().address());
    to_b_ = addr_bytes(b().address());
    // Both run Simple Pairing's security mode, where every channel but SDP's
    // is authenticated and encrypted; both users confirm.
    for (RemoteStack *s : {&a(), &b()}) ASSERT_TRUE(s->call("answer_confirmations", {BTA_DM_SEC_STANDIN_ACCEPT}));
  }
  // Both stacks shut down cleanly and both logs pass the checks.
  void finish_and_check_logs() {
    std::string report;
    EXPECT_TRUE(pair_.finish(&report)) << report;
    log_a_ = whole_log(a());
    log_b_ = whole_log(b());
    expect_clean_log(log_a_, "A");
    expect_clean_log(log_b_, "B");
  }
  void add(RemoteStack &s, const L2capTestUser::Psm &p) { ASSERT_EQ(s.call("l2u_add", add_args(p)), u16_bytes(p.psm)); }

  // Each side writes `total` bytes in SDUs up to `max_sdu` at the same time;
  // everything arrives whole and in order on the other side, and no write
  // met a congested channel. The writers' statistics, A's then B's.
  std::pair<L2capTestUser::Stats, L2capTestUser::Stats> exchange(uint16_t lcid_a, uint16_t lcid_b, uint32_t total,
                                                                 uint16_t max_sdu, std::chrono::seconds limit) {
    for (auto [s, lcid] : {std::pair{&a(), lcid_a}, std::pair{&b(), lcid_b}}) {
      Bytes write_args = u16_bytes(lcid);
      l2cap::put_le32(write_args, total);
      put16(write_args, max_sdu);
      EXPECT_EQ(s->call("l2u_write", write_args), Bytes{1});
    }
    L2capTestUser::Stats a_st, b_st;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      a_st = stats(a(), lcid_a);
      b_st = stats(b(), lcid_b);
      if (a_st.rx_bytes >= total && b_st.rx_bytes >= total) break;
      std::this_thread::sleep_for(200ms);
    }
    for (const auto &[who, mine, theirs] : {std::tuple{"A", a_st, b_st}, std::tuple{"B", b_st, a_st}}) {
      SCOPED_TRACE(who);
      EXPECT_EQ(mine.tx_left, 0u);
      EXPECT_EQ(mine.tx_bytes, total);
      EXPECT_EQ(theirs.rx_bytes, mine.tx_bytes);
      EXPECT_EQ(theirs.rx_sdus, mine.tx_sdus);
      EXPECT_EQ(theirs.rx_errors, 0u);
      EXPECT_EQ(mine.write_failures, 0u) << "a write reached a congested channel";
    }
    return {a_st, b_st};
  }

  RemoteStack &a() { return pair_.a(); }
  RemoteStack &b() { return pair_.b(); }

  StackPair pair_;
  Bytes to_a_, to_b_;
  std::string log_a_, log_b_;  // once finished
};

// A's L2CA_ConnectReq makes the link, the channel is configured both ways
// and opens, a megabyte goes each way at once, a ping is answered, and A's
// disconnection leaves the link to its short idle timeout.
TEST_F(L2capOverBtvirt, ChannelCarriesAMegabyteEachWayAndTheIdleLinkGoes) {
  L2capTestUser::Psm on_a = psm_of(kPsm, 2000);
  on_a.flush_tout = 5000;
  on_a.qos = true;
  add(a(), on_a);
  add(b(), psm_of(kPsm));

  const uint16_t lcid_a = connect(a(), kPsm, b().address());
  ASSERT_NE(lcid_a, 0);
  const uint16_t lcid_b = accepted_lcid(b(), kPsm);
  ASSERT_NE(lcid_b, 0) << joined(events(b())) << joined(events(a()));
  expect_open(a(), lcid_a, b(), lcid_b);
  // B hears A's MTU lowered to the basic mode's 1691, the flush timeout and
  // the guaranteed QoS; A hears B's MTU only.
  EXPECT_TRUE(wait_event(b(), "config_ind lcid " + hex4(lcid_b) + " mtu 1691 flush 0x1388 qos 2 mode -0"))
      << joined(events(b()));
  EXPECT_TRUE(wait_event(a(), "config_ind lcid " + hex4(lcid_a) + " mtu 1691 flush -0x0000 qos -0 mode -0"))
      << joined(events(a()));
  // Each learnt the other's extended features.
  EXPECT_EQ(a().call("peer_features", to_b_), cat(Bytes{1}, {0xB8, 0, 0, 0}));
  EXPECT_EQ(b().call("peer_features", to_a_), cat(Bytes{1}, {0xB8, 0, 0, 0}));

  // A megabyte each way at the same time, in SDUs up to the peer's MTU.
  const auto [a_st, b_st] = exchange(lcid_a, lcid_b, kMegabyte, L2CAP_MTU_SIZE, 300s);
  for (const auto &[who, st] : {std::pair{"A", a_st}, std::pair{"B", b_st}}) {
    EXPECT_GT(st.congestions, 0u) << who << ": the writer never had to hold back";
  }

  // Ping on the open link.
  ASSERT_EQ(a().call("ping", to_b_), Bytes{1});
  EXPECT_TRUE(a().wait_for("ping_result", {}, u16_bytes(L2CAP_PING_RESULT_OK), 20s));

  // A closes the channel; the link goes after A's idle timeout of 1 s.
  ASSERT_EQ(a().call("set_idle", cat(u16_bytes(lcid_a), u16_bytes(1))), Bytes{1});
  ASSERT_EQ(a().call("l2u_disconnect", u16_bytes(lcid_a)), Bytes{1});
  EXPECT_TRUE(wait_event(b(), "disconnect_ind lcid " + hex4(lcid_b) + " ack 1")) << joined(events(b()));
  EXPECT_TRUE(wait_event(a(), "disconnect_cfm lcid " + hex4(lcid_a) + " result 0xdddd")) << joined(events(a()));
  drop_link(pair_);
  finish_and_check_logs();

  const std::string &log_a = log_a_;
  const std::string &log_b = log_b_;
  // L2CAP's own Create Connection from A, accepted by B.
  EXPECT_EQ(tshark_fields(log_a, "bthci_cmd.opcode == 0x0405", {"bthci_cmd.bd_addr"}), (Rows{{b().address_text()}}));
  EXPECT_EQ(tshark_fields(log_b, "bthci_cmd.opcode == 0x0409", {"bthci_cmd.bd_addr"}), (Rows{{a().address_text()}}));
  expect_information_exchange(log_a);
  expect_information_exchange(log_b);
  // A's Configuration Request carries MTU 1691, the flush timeout and the
  // QoS; B's response to it carries them back.
  const Rows req = tshark_fields(log_a, "btl2cap.cmd_code == 0x04 && hci_h4.direction == 0x00",
                                 {"btl2cap.cmd_ident", "btl2cap.option_mtu", "btl2cap.option_flushto",
                                  "btl2cap.option_servicetype", "btl2cap.option_tokenrate"});
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(req[0].begin() + 1, req[0].end()),
            (std::vector<std::string>{"1691", "5000", "0x02", "8000"}));
  const Rows rsp = tshark_fields(log_a, "btl2cap.cmd_code == 0x05 && hci_h4.direction == 0x01",
                                 {"btl2cap.cmd_ident", "btl2cap.conf_result", "btl2cap.option_flushto",
                                  "btl2cap.option_servicetype", "btl2cap.option_tokenrate"});
  ASSERT_EQ(rsp.size(), 1u);
  EXPECT_EQ(rsp[0], (std::vector<std::string>{req[0][0], "0x0000", "5000", "0x02", "8000"}));
  // The echo, and the idle link's Disconnect with reason 0x13 from A.
  EXPECT_EQ(tshark_fields(log_a, "btl2cap.cmd_code == 0x09", {"hci_h4.direction"}), (Rows{{"0x01"}}));
  EXPECT_EQ(tshark_fields(log_a, "bthci_cmd.opcode == 0x0406", {"bthci_cmd.reason"}), (Rows{{"0x13"}}));
  EXPECT_EQ(tshark_fields(log_b, "bthci_cmd.opcode == 0x0406", {"bthci_cmd.reason"}), Rows{});
  EXPECT_EQ(tshark_fields(log_b, "bthci_evt.code == 0x05", {"bthci_evt.reason"}), (Rows{{"0x13"}}));
}

// A reconfigures the open channel, asking for a smaller MTU. B's user
// answers, and B's L2CAP asks again for B's own configuration (its user
// would not), which A answers: the channel is open again on both sides and
// carries data each way, B's SDUs within A's new MTU of 1000. B's log
// shows both its requests answered.
TEST_F(L2capOverBtvirt, AReconfiguredChannelIsOpenAgainOnBothSides) {
  add(a(), psm_of(kPsm));
  add(b(), psm_of(kPsm));
  const uint16_t lcid_a = connect(a(), kPsm, b().address());
  ASSERT_NE(lcid_a, 0);
  const uint16_t lcid_b = accepted_lcid(b(), kPsm);
  ASSERT_NE(lcid_b, 0) << joined(events(b()));
  expect_open(a(), lcid_a, b(), lcid_b);

  ASSERT_EQ(a().call("reconfigure", cat(u16_bytes(lcid_a), u16_bytes(1000))), Bytes{1});
  EXPECT_TRUE(wait_event(b(), "config_ind lcid " + hex4(lcid_b) + " mtu 1000")) << joined(events(b()));
  EXPECT_TRUE(wait_events(b(), "config_cfm lcid " + hex4(lcid_b) + " result 0", 2))
      << "B never asked again: its channel stays in configuration\n" << joined(events(b()));
  EXPECT_TRUE(wait_events(a(), "config_ind lcid " + hex4(lcid_a) + " mtu 1691", 2)) << joined(events(a()));
  EXPECT_TRUE(wait_events(a(), "config_cfm lcid " + hex4(lcid_a) + " result 0", 2)) << joined(events(a()));
  exchange(lcid_a, lcid_b, 64 * 1024, 1000, 60s);

  ASSERT_EQ(a().call("set_idle", cat(u16_bytes(lcid_a), u16_bytes(0))), Bytes{1});
  ASSERT_EQ(a().call("l2u_disconnect", u16_bytes(lcid_a)), Bytes{1});
  EXPECT_TRUE(wait_event(a(), "disconnect_cfm lcid " + hex4(lcid_a) + " result 0xdddd")) << joined(events(a()));
  drop_link(pair_);
  finish_and_check_logs();
  // B's two Configuration Requests, the second after A's reconfiguration,
  // each answered with success.
  const Rows b_reqs = tshark_fields(log_b_, "btl2cap.cmd_code == 0x04 && hci_h4.direction == 0x00",
                                    {"btl2cap.cmd_ident", "btl2cap.option_mtu"});
  ASSERT_EQ(b_reqs.size(), 2u);
  for (const auto &req : b_reqs) {
    EXPECT_EQ(req[1], "1691");
    EXPECT_EQ(tshark_fields(log_b_, "btl2cap.cmd_code == 0x05 && hci_h4.direction == 0x01 && btl2cap.cmd_ident == " +
                                        req[0],
                            {"btl2cap.conf_result"}),
              (Rows{{"0x0000"}}));
  }
}

// A PSM B has not registered is refused with result 2, a user's refusal
// comes back as its result 4; then paging an absent device with a device
// record tries three clock offsets, each ending in a page timeout.
TEST_F(L2capOverBtvirt, RefusalsAndPagesOfAnAbsentDevice) {
  L2capTestUser::Psm refusing = psm_of(kRefusingPsm);
  refusing.answer = L2CAP_CONN_NO_RESOURCES;
  add(b(), refusing);
  add(a(), psm_of(kRefusingPsm));
  add(a(), psm_of(kUnregisteredPsm));

  const uint16_t to_unregistered = connect(a(), kUnregisteredPsm, b().address());
  ASSERT_NE(to_unregistered, 0);
  EXPECT_TRUE(wait_event(a(), "connect_cfm lcid " + hex4(to_unregistered) + " result 0x0002")) << joined(events(a()));
  const uint16_t to_refusing = connect(a(), kRefusingPsm, b().address());
  ASSERT_NE(to_refusing, 0);
  EXPECT_TRUE(wait_event(a(), "connect_cfm lcid " + hex4(to_refusing) + " result 0x0004")) << joined(events(a()));
  EXPECT_TRUE(wait_event(b(), "connect_ind psm " + hex4(kRefusingPsm))) << joined(events(b()));
  // Without channels the link goes after the default idle timeout.
  EXPECT_TRUE(a().wait_for("link_up", to_b_, Bytes{0}, 20s));
  EXPECT_TRUE(b().wait_for("link_up", to_a_, Bytes{0}, 20s));

  ASSERT_EQ(a().call("add_device", addr_bytes(kAbsent)), Bytes{1});
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const uint16_t lcid = connect(a(), kRefusingPsm, kAbsent);
    ASSERT_NE(lcid, 0);
    EXPECT_TRUE(wait_event(a(), "connect_cfm lcid " + hex4(lcid) + " result 0xcccc")) << joined(events(a()));
    EXPECT_TRUE(a().wait_for("link_up", addr_bytes(kAbsent), Bytes{0}, 20s));
  }
  finish_and_check_logs();

  const std::string &log_a = log_a_;
  EXPECT_EQ(tshark_fields(log_b_, "btl2cap.cmd_code == 0x03 && hci_h4.direction == 0x00",
                          {"btl2cap.result"}),
            (Rows{{"0x0002"}, {"0x0004"}}));
  const char *absent = "00:aa:01:09:00:42";
  EXPECT_EQ(tshark_fields(log_a, std::string("bthci_cmd.opcode == 0x0405 && bthci_cmd.bd_addr == ") + absent,
                          {"bthci_cmd.clock_offset", "bthci_cmd.clock_offset_valid"}),
            (Rows{{"0x0000", "0"}, {"0x0000", "1"}, {"0x4000", "1"}}));
  EXPECT_EQ(tshark_fields(log_a, std::string("bthci_evt.code == 0x03 && bthci_evt.bd_addr == ") + absent,
                          {"bthci_evt.status"}),
            (Rows{{"0x04"}, {"0x04"}, {"0x04"}}));
}

// A PSM of B asks for authentication and encryption. Every channel but
// SDP's is secured in Simple Pairing's security mode, the only one, so A
// pairs before it sends the Connection Request: when B's application
// rejects the confirmation, A's own check fails (connect_cfm 5) and nothing
// reaches B; when both confirm, B answers only after Simple Pairing and
// encryption, and the channel opens.
TEST_F(L2capOverBtvirt, ChannelSecurityWaitsForPairingAndEncryption) {
  L2capTestUser::Psm secure = psm_of(kSecurePsm);
  secure.sec_level = BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
  add(b(), secure);
  add(a(), psm_of(kSecurePsm));
  b().call("answer_confirmations", {BTA_DM_SEC_STANDIN_REJECT});

  const uint16_t refused = connect(a(), kSecurePsm, b().address());
  ASSERT_NE(refused, 0);
  EXPECT_TRUE(wait_event(a(), "connect_cfm lcid " + hex4(refused) + " result 0x0005")) << joined(events(a()));
  EXPECT_EQ(events(b()), std::vector<std::string>{});
  drop_link(pair_);

  b().call("answer_confirmations", {BTA_DM_SEC_STANDIN_ACCEPT});
  const uint16_t lcid_a = connect(a(), kSecurePsm, b().address());
  ASSERT_NE(lcid_a, 0);
  const uint16_t lcid_b = accepted_lcid(b(), kSecurePsm);
  ASSERT_NE(lcid_b, 0) << joined(events(b()));
  expect_open(a(), lcid_a, b(), lcid_b);
  const Bytes flags = b().call("sec_flags", to_a_).value_or(Bytes{});
  EXPECT_EQ(le16_at(flags, 0) & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED), BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED);
  ASSERT_EQ(a().call("set_idle", cat(u16_bytes(lcid_a), u16_bytes(0))), Bytes{1});
  ASSERT_EQ(a().call("l2u_disconnect", u16_bytes(lcid_a)), Bytes{1});
  EXPECT_TRUE(wait_event(a(), "disconnect_cfm lcid " + hex4(lcid_a) + " result 0xdddd")) << joined(events(a()));
  drop_link(pair_);
  finish_and_check_logs();

  // B rejected the first confirmation and accepted the second; its only
  // Connection Response (success) follows Simple Pairing and encryption.
  const std::string &log_b = log_b_;
  EXPECT_EQ(tshark_fields(log_b, "bthci_cmd.opcode == 0x042d || bthci_cmd.opcode == 0x042c", {"bthci_cmd.opcode"}),
            (Rows{{"0x042d"}, {"0x042c"}}));
  const Rows answers = tshark_fields(log_b, "btl2cap.cmd_code == 0x03 && hci_h4.direction == 0x00",
                                     {"frame.number", "btl2cap.result"});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][1], "0x0000");
  const Rows paired = tshark_fields(log_b, "bthci_evt.code == 0x36", {"frame.number", "bthci_evt.status"});
  const Rows encrypted = tshark_fields(log_b, "bthci_evt.code == 0x08", {"frame.number", "bthci_evt.status"});
  ASSERT_EQ(paired.size(), 2u);
  EXPECT_NE(paired[0][1], "0x00");
  EXPECT_EQ(paired[1][1], "0x00");
  ASSERT_EQ(encrypted.size(), 1u);
  EXPECT_EQ(encrypted[0][1], "0x00");
  EXPECT_LT(atoi(paired[1][0].c_str()), atoi(encrypted[0][0].c_str()));
  EXPECT_LT(atoi(encrypted[0][0].c_str()), atoi(answers[0][0].c_str()));
}

// Two channels opened with L2CA_ErtmConnectReq: where both sides prefer the
// enhanced retransmission mode it is configured both ways with the
// negotiated values; where B allows only basic mode, A falls back to it.
TEST_F(L2capOverBtvirt, ErtmIsNegotiatedOrFallsBackToBasic) {
  L2capTestUser::Psm ertm_a = psm_of(kErtmPsm, 672);
  ertm_a.mode = L2CAP_FCR_ERTM_MODE;
  ertm_a.allowed_modes = L2CAP_FCR_CHAN_OPT_ERTM | L2CAP_FCR_CHAN_OPT_BASIC;
  ertm_a.tx_win = 10;
  ertm_a.max_transmit = 5;
  ertm_a.mps = 600;
  L2capTestUser::Psm ertm_b = ertm_a;
  ertm_b.tx_win = 6;
  ertm_b.max_transmit = 3;
  ertm_b.mps = 500;
  L2capTestUser::Psm basic_a = ertm_a;
  basic_a.psm = kBasicOnlyPsm;
  add(a(), ertm_a);
  add(b(), ertm_b);
  add(a(), basic_a);
  add(b(), psm_of(kBasicOnlyPsm, 672));

  const uint16_t ertm_lcid = connect(a(), kErtmPsm, b().address());
  ASSERT_NE(ertm_lcid, 0);
  const uint16_t ertm_lcid_b = accepted_lcid(b(), kErtmPsm);
  ASSERT_NE(ertm_lcid_b, 0) << joined(events(b()));
  expect_open(a(), ertm_lcid, b(), ertm_lcid_b);
  EXPECT_EQ(a().call("channel_mode", u16_bytes(ertm_lcid)), Bytes{L2CAP_FCR_ERTM_MODE});
  EXPECT_EQ(b().call("channel_mode", u16_bytes(ertm_lcid_b)), Bytes{L2CAP_FCR_ERTM_MODE});

  const uint16_t basic_lcid = connect(a(), kBasicOnlyPsm, b().address());
  ASSERT_NE(basic_lcid, 0);
  const uint16_t basic_lcid_b = accepted_lcid(b(), kBasicOnlyPsm);
  ASSERT_NE(basic_lcid_b, 0) << joined(events(b()));
  expect_open(a(), basic_lcid, b(), basic_lcid_b);
  EXPECT_EQ(a().call("channel_mode", u16_bytes(basic_lcid)), Bytes{L2CAP_FCR_BASIC_MODE});
  EXPECT_EQ(b().call("channel_mode", u16_bytes(basic_lcid_b)), Bytes{L2CAP_FCR_BASIC_MODE});

  for (uint16_t lcid : {ertm_lcid, basic_lcid}) {
    ASSERT_EQ(a().call("set_idle", cat(u16_bytes(lcid), u16_bytes(0))), Bytes{1});
    ASSERT_EQ(a().call("l2u_disconnect", u16_bytes(lcid)), Bytes{1});
    EXPECT_TRUE(wait_event(a(), "disconnect_cfm lcid " + hex4(lcid) + " result 0xdddd")) << joined(events(a()));
  }
  drop_link(pair_);
  finish_and_check_logs();

  // The configuration on the air, in A's log: per command, direction, code,
  // result, then the FCR option.
  const Rows cfg = tshark_fields(
      log_a_, "btl2cap.cmd_code == 0x04 || btl2cap.cmd_code == 0x05",
      {"hci_h4.direction", "btl2cap.cmd_code", "btl2cap.conf_result", "btl2cap.retransmissionmode",
       "btl2cap.txwindow", "btl2cap.maxtransmit", "btl2cap.retransmittimeout", "btl2cap.monitortimeout",
       "btl2cap.mps"});
  // ERTM channel: each asks for its own TxWindow, MaxTransmit and MPS with
  // no timeouts; each response takes the requester's values with TxWindow
  // capped at the responder's own, and the timeouts 2000 and 12000 ms. The
  // basic-only channel: B refuses A's ERTM request proposing basic mode, and
  // A asks again in basic mode.
  using Row = std::vector<std::string>;
  const Rows expected = {
      Row{"0x00", "0x04", "", "0x03", "10", "5", "0", "0", "600"},
      Row{"0x01", "0x04", "", "0x03", "6", "3", "0", "0", "500"},
      Row{"0x00", "0x05", "0x0000", "0x03", "6", "3", "2000", "12000", "500"},
      Row{"0x01", "0x05", "0x0000", "0x03", "6", "5", "2000", "12000", "600"},
      Row{"0x00", "0x04", "", "0x03", "10", "5", "0", "0", "600"},
      Row{"0x01", "0x04", "", "", "", "", "", "", ""},
      Row{"0x00", "0x05", "0x0000", "", "", "", "", "", ""},
      Row{"0x01", "0x05", "0x0001", "0x00", "0", "0", "0", "0", "0"},
      Row{"0x00", "0x04", "", "0x00", "0", "0", "0", "0", "0"},
      Row{"0x01", "0x05", "0x0000", "", "", "", "", "", ""},
  };
  // Each side's own commands keep their order; how A's and B's interleave
  // is the scheduling's.
  for (const char *direction : {"0x00", "0x01"}) {
    Rows got, want;
    for (const Row &r : cfg)
      if (r[0] == direction) got.push_back(r);
    for (const Row &r : expected)
      if (r[0] == direction) want.push_back(r);
    EXPECT_EQ(got, want) << "sent by " << (std::string(direction) == "0x00" ? "A" : "B");
  }
}

QXTEST_STACK_CALL(pools_in_use) {
  Bytes out;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id)
    put16(out, static_cast<uint16_t>(GKI_poolcount(id) - GKI_poolfreecount(id)));
  return out;
}

// SDUs up to 3000 bytes, most larger than the MPS, go each way at once on a
// channel in the enhanced retransmission or the streaming mode, through
// btvirt's single 192-byte buffer, and arrive whole and in order. Closing
// leaves every pool as it was before the channel.
class RetransmissionModesOverBtvirt : public L2capOverBtvirt, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(RetransmissionModesOverBtvirt, SdusLargerThanTheMpsGoEachWayWhole) {
  const uint8_t mode = GetParam();
  const bool ertm = mode == L2CAP_FCR_ERTM_MODE;
  L2capTestUser::Psm p = psm_of(kErtmPsm, 3000);
  p.mode = mode;
  p.allowed_modes = ertm ? L2CAP_FCR_CHAN_OPT_ERTM : L2CAP_FCR_CHAN_OPT_STREAM;
  p.tx_win = ertm ? 8 : 0;
  p.max_transmit = ertm ? 5 : 0;
  add(a(), p);
  add(b(), p);
  const std::optional<Bytes> pools_a = a().call("pools_in_use");
  const std::optional<Bytes> pools_b = b().call("pools_in_use");
  ASSERT_TRUE(pools_a && pools_b);

  const uint16_t lcid_a = connect(a(), kErtmPsm, b().address());
  ASSERT_NE(lcid_a, 0);
  const uint16_t lcid_b = accepted_lcid(b(), kErtmPsm);
  ASSERT_NE(lcid_b, 0) << joined(events(b()));
  expect_open(a(), lcid_a, b(), lcid_b);
  EXPECT_EQ(a().call("channel_mode", u16_bytes(lcid_a)), Bytes{mode});
  EXPECT_EQ(b().call("channel_mode", u16_bytes(lcid_b)), Bytes{mode});

  // More SDUs than the channel's share of the transmit pool: the writers
  // are held back and go on when the channel clears.
  const auto [a_st, b_st] = exchange(lcid_a, lcid_b, 400000, 3000, 200s);
  EXPECT_GT(a_st.congestions, 0u) << "A never had to hold back";
  EXPECT_GT(b_st.congestions, 0u) << "B never had to hold back";

  ASSERT_EQ(a().call("set_idle", cat(u16_bytes(lcid_a), u16_bytes(0))), Bytes{1});
  ASSERT_EQ(a().call("l2u_disconnect", u16_bytes(lcid_a)), Bytes{1});
  EXPECT_TRUE(wait_event(b(), "disconnect_ind lcid " + hex4(lcid_b) + " ack 1")) << joined(events(b()));
  EXPECT_TRUE(wait_event(a(), "disconnect_cfm lcid " + hex4(lcid_a) + " result 0xdddd")) << joined(events(a()));
  drop_link(pair_);
  EXPECT_EQ(a().call("pools_in_use"), pools_a) << "a pool of A is not back at its baseline";
  EXPECT_EQ(b().call("pools_in_use"), pools_b) << "a pool of B is not back at its baseline";
  finish_and_check_logs();

  // The MPS each side asked for (1010), cut to whole multiples of the
  // link's largest packet payload less the frame overhead (27 - 10).
  constexpr uint16_t kTxMps = 1010 / 17 * 17;
  expect_channel_frames(log_a_, mode, kTxMps, kTxMps);
  expect_channel_frames(log_b_, mode, kTxMps, kTxMps);
}

INSTANTIATE_TEST_SUITE_P(Modes, RetransmissionModesOverBtvirt,
                         ::testing::Values(L2CAP_FCR_ERTM_MODE, L2CAP_FCR_STREAM_MODE),
                         [](const auto &info) { return info.param == L2CAP_FCR_ERTM_MODE ? "Ertm" : "Streaming"; });

}  // namespace
}  // namespace qxtest
