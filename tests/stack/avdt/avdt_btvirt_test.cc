// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// AVDTP signalling between whole stacks on btvirt, each in a process of its
// own with a test AVDTP user registered as the A/V layer will (signalling
// MTU 672 unless a case says otherwise, timeouts 15, 4 and 10 s, security
// mask 0x12) and end points with the codec capabilities of the A2DP sink
// (the head unit) or source (the phone). The stacks pair when the first
// signalling channel opens; tshark decodes AVDTP on PSM 0x19 by itself.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "avdt_api.h"
#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kSbcSink[] = {6, 0x00, 0x00, 0x3F, 0xFF, 2, 53};
constexpr uint8_t kAacSink[] = {8, 0x00, 0x02, 0x80, 0x01, 0x8C, 0x84, 0xE2, 0x00};
constexpr uint8_t kSbcSource[] = {6, 0x00, 0x00, 0x29, 0xF5, 2, 53};
constexpr uint8_t kAacSource[] = {8, 0x00, 0x02, 0x80, 0x01, 0x84, 0x04, 0xE2, 0x00};

// This process's AVDTP user: what its callbacks saw, as text lines.
std::mutex g_mu;
std::vector<std::string> g_events;
tAVDT_SEP_INFO g_seps[2][4];
tAVDT_CFG g_cfg[2];
PoolUse g_baseline;

void note(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_events.push_back(line);
}

std::string addr(const uint8_t *a) { return a != nullptr ? addr_text(a) : "none"; }

void cb(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p) {
  char line[160];
  switch (event) {
    case AVDT_CONNECT_IND_EVT:
      snprintf(line, sizeof(line), "connect %s by %u", addr(bd_addr).c_str(), p->hdr.err_param);
      break;
    case AVDT_DISCONNECT_IND_EVT:
      snprintf(line, sizeof(line), "disconnect %s err %u", addr(bd_addr).c_str(), p->hdr.err_code);
      break;
    case AVDT_DISCOVER_CFM_EVT: {
      std::string s = "discover " + addr(bd_addr) + " err " + std::to_string(p->hdr.err_code);
      for (uint8_t i = 0; i < p->discover_cfm.num_seps; ++i) {
        const tAVDT_SEP_INFO &e = p->discover_cfm.p_sep_info[i];
        s += " " + std::to_string(e.seid) + "/" + std::to_string(e.in_use) + "/" + std::to_string(e.media_type) + "/" +
             std::to_string(e.tsep);
      }
      note(s);
      return;
    }
    case AVDT_GETCAP_CFM_EVT: {
      const tAVDT_CFG &c = *p->getcap_cfm.p_cfg;
      snprintf(line, sizeof(line), "getcap %s err %u psc 0x%x codec %u type %u cp %u len %u", addr(bd_addr).c_str(),
               p->hdr.err_code, c.psc_mask, c.num_codec, c.codec_info[2], c.num_protect, c.protect_info[0]);
      break;
    }
    default:
      snprintf(line, sizeof(line), "event %u handle %u", event, handle);
      break;
  }
  note(line);
}

// args: signalling MTU(2, little-endian), then per end point: sink(1)
// aac(1) delay reporting(1) content-protection length(1) -> ok(1)
QXTEST_STACK_CALL(avdt_up) {
  BTM_SecRegister(&test_sec_upcalls);
  tBTA_DM_SEC_STANDIN_REPLIES replies{};
  replies.confirm = BTA_DM_SEC_STANDIN_ACCEPT;
  bta_dm_sec_standin_set_replies(&replies);
  const tAVDT_REG reg{static_cast<uint16_t>(args[0] | (args[1] << 8)), 15, 4, 10, 0x12};
  AVDT_Register(&reg, cb);
  for (size_t i = 2; i + 4 <= args.size(); i += 4) {
    tAVDT_CS cs{};
    const bool sink = args[i] != 0, aac = args[i + 1] != 0;
    const uint8_t *codec = sink ? (aac ? kAacSink : kSbcSink) : (aac ? kAacSource : kSbcSource);
    memcpy(cs.cfg.codec_info, codec, codec[0] + 1u);
    cs.cfg.num_codec = 1;
    cs.cfg.psc_mask = static_cast<uint16_t>(AVDT_PSC_TRANS | (args[i + 2] ? AVDT_PSC_DELAY_RPT : 0));
    cs.cfg.protect_info[0] = args[i + 3];
    for (uint8_t k = 1; k <= args[i + 3] && k < AVDT_PROTECT_SIZE; ++k) cs.cfg.protect_info[k] = k;
    cs.cfg.num_protect = args[i + 3] != 0 ? 1 : 0;
    cs.p_ctrl_cback = cb;
    cs.mtu = 672;
    cs.flush_to = 0xFFFF;
    cs.tsep = sink ? AVDT_TSEP_SNK : AVDT_TSEP_SRC;
    cs.media_type = AVDT_MEDIA_AUDIO;
    uint8_t h = 0;
    if (AVDT_CreateStream(&h, &cs) != AVDT_SUCCESS) return Bytes{0};
  }
  g_baseline = pools_in_use();
  return Bytes{1};
}
// args: peer(6) -> result(1)
QXTEST_STACK_CALL(avdt_connect) { return Bytes{static_cast<uint8_t>(AVDT_ConnectReq(args.data(), 0x12, cb))}; }
QXTEST_STACK_CALL(avdt_disconnect) { return Bytes{static_cast<uint8_t>(AVDT_DisconnectReq(args.data(), cb))}; }
// args: peer(6) slot(1) -> result(1)
QXTEST_STACK_CALL(avdt_discover) {
  return Bytes{static_cast<uint8_t>(AVDT_DiscoverReq(args.data(), g_seps[args[6] & 1], 4, cb))};
}
// args: peer(6) slot(1) seid(1) all(1) -> result(1)
QXTEST_STACK_CALL(avdt_getcap) {
  tAVDT_CFG *p_cfg = &g_cfg[args[6] & 1];
  return Bytes{static_cast<uint8_t>(args[8] ? AVDT_GetAllCapReq(args.data(), args[7], p_cfg, cb)
                                            : AVDT_GetCapReq(args.data(), args[7], p_cfg, cb))};
}
// -> 1 when every pool is back at its use after avdt_up
QXTEST_STACK_CALL(avdt_pools_back) { return Bytes{static_cast<uint8_t>(pools_in_use() == g_baseline)}; }
// args: line -> seen(1)
QXTEST_STACK_CALL(avdt_seen) {
  const std::string want(args.begin(), args.end());
  std::lock_guard<std::mutex> lock(g_mu);
  for (const std::string &e : g_events)
    if (e == want) return Bytes{1};
  return Bytes{0};
}
QXTEST_STACK_CALL(avdt_events) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::string all;
  for (const std::string &e : g_events) all += e + "\n";
  return Bytes(all.begin(), all.end());
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes with(Bytes b, std::initializer_list<uint8_t> more) {
  b.insert(b.end(), more);
  return b;
}

// The head unit's sinks: SBC (1) and AAC with delay reporting (2).
const Bytes kSinks = {0xA0, 0x02, 1, 0, 0, 0, 1, 1, 1, 0};
// The phone's sources: SBC and AAC.
const Bytes kSources = {0xA0, 0x02, 0, 0, 0, 0, 0, 1, 0, 0};

class AvdtOverBtvirt : public ::testing::Test {
 protected:
  void expect_seen(RemoteStack &side, const std::string &line, std::chrono::milliseconds limit = 30s) {
    if (side.wait_for("avdt_seen", text(line), Bytes{1}, limit)) return;
    const auto e = side.call("avdt_events").value_or(Bytes{});
    ADD_FAILURE() << "not seen on " << side.address_text() << ": " << line << "\n" << std::string(e.begin(), e.end());
  }
  static void expect_pools_back(RemoteStack &side) {
    EXPECT_TRUE(side.wait_for("avdt_pools_back", {}, Bytes{1}, 10s)) << side.address_text() << ": a pool is not back";
  }
  // Every AVDTP signal of the log decodes, and no start packet the stack
  // sent announces other than the packets that follow it.
  static void check_log(RemoteStack &side) {
    SCOPED_TRACE(side.address_text());
    EXPECT_EQ(tshark_problems(side.btsnoop_path()), std::vector<std::string>{});
    const auto rows = tshark_fields(side.btsnoop_path(), "btavdtp && hci_h4.direction == 0x00",
                                    {"btavdtp.packet_type", "btavdtp.num_signal_packets"});
    for (size_t i = 0; i < rows.size(); ++i) {
      if (std::stoul(rows[i][0], nullptr, 0) != 1) continue;
      size_t j = i + 1;
      while (j < rows.size() && std::stoul(rows[j][0], nullptr, 0) == 2) ++j;
      ASSERT_LT(j, rows.size()) << "a start with no end";
      EXPECT_EQ(std::stoul(rows[i][1], nullptr, 0), j - i + 1) << "start packet " << i;
    }
  }
};

TEST_F(AvdtOverBtvirt, PairedStacksConnectDiscoverQueryAndDisconnect) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &a = pair.a(), &b = pair.b();
  ASSERT_EQ(a.call("avdt_up", kSources), Bytes{1});
  ASSERT_EQ(b.call("avdt_up", kSinks), Bytes{1});
  const Bytes to_b = addr_bytes(b.address());
  ASSERT_EQ(a.call("avdt_connect", to_b), Bytes{AVDT_SUCCESS});
  expect_seen(a, "connect " + b.address_text() + " by 0");
  expect_seen(b, "connect " + a.address_text() + " by 1");

  ASSERT_EQ(a.call("avdt_discover", with(to_b, {0})), Bytes{AVDT_SUCCESS});
  expect_seen(a, "discover " + b.address_text() + " err 0 1/0/0/1 2/0/0/1");
  ASSERT_EQ(a.call("avdt_getcap", with(to_b, {0, 2, 0})), Bytes{AVDT_SUCCESS});
  expect_seen(a, "getcap " + b.address_text() + " err 0 psc 0x2 codec 1 type 2 cp 0 len 0");
  ASSERT_EQ(a.call("avdt_getcap", with(to_b, {0, 2, 1})), Bytes{AVDT_SUCCESS});
  expect_seen(a, "getcap " + b.address_text() + " err 0 psc 0x102 codec 1 type 2 cp 0 len 0");
  ASSERT_EQ(a.call("avdt_getcap", with(to_b, {0, 1, 1})), Bytes{AVDT_SUCCESS});
  expect_seen(a, "getcap " + b.address_text() + " err 0 psc 0x2 codec 1 type 0 cp 0 len 0");

  ASSERT_EQ(a.call("avdt_disconnect", to_b), Bytes{AVDT_SUCCESS});
  expect_seen(a, "disconnect " + b.address_text() + " err 7");
  expect_seen(b, "disconnect " + a.address_text() + " err 6");
  expect_pools_back(a);
  expect_pools_back(b);
  ASSERT_TRUE(pair.finish(&error)) << error;
  check_log(a);
  check_log(b);
}

// A's signalling MTU is 48: B's GET_ALL_CAPABILITIES answers of 46, 47, 92
// and 101 bytes go as single, start and end, start and end, and start,
// continue and end.
TEST_F(AvdtOverBtvirt, AnswersToASmallMtuAreFragmentedAndReassembled) {
  StackPair pair;
  std::string error;
  ASSERT_TRUE(pair.start(&error)) << error;
  RemoteStack &a = pair.a(), &b = pair.b();
  ASSERT_EQ(a.call("avdt_up", Bytes{48, 0, 0, 0, 0, 0}), Bytes{1});
  // transport(2) codec(8) protection(2 + n)
  ASSERT_EQ(b.call("avdt_up", Bytes{0xA0, 0x02, 1, 0, 0, 34, 1, 0, 0, 35, 1, 0, 0, 80, 1, 0, 0, 89}), Bytes{1});
  const Bytes to_b = addr_bytes(b.address());
  ASSERT_EQ(a.call("avdt_connect", to_b), Bytes{AVDT_SUCCESS});
  expect_seen(b, "connect " + a.address_text() + " by 1");
  const uint8_t lens[] = {34, 35, 80, 89};
  for (uint8_t seid = 1; seid <= 4; ++seid) {
    SCOPED_TRACE(seid);
    ASSERT_EQ(a.call("avdt_getcap", with(to_b, {0, seid, 1})), Bytes{AVDT_SUCCESS});
    expect_seen(a, "getcap " + b.address_text() + " err 0 psc 0x2 codec 1 type 0 cp 1 len " +
                       std::to_string(lens[seid - 1]));
  }
  ASSERT_EQ(b.call("avdt_disconnect", addr_bytes(a.address())), Bytes{AVDT_SUCCESS});
  expect_seen(a, "disconnect " + b.address_text() + " err 6");
  expect_pools_back(a);
  expect_pools_back(b);
  ASSERT_TRUE(pair.finish(&error)) << error;
  check_log(a);
  check_log(b);
  const auto starts = tshark_fields(b.btsnoop_path(), "btavdtp.packet_type == 1 && hci_h4.direction == 0x00",
                                    {"btavdtp.num_signal_packets"});
  EXPECT_EQ(starts, (std::vector<std::vector<std::string>>{{"2"}, {"2"}, {"3"}}));
}

// A, the head unit, with a phone B and a phone C: B is on A's block 0 and
// sees handles 1 and 2, C on block 1 and sees 3 and 4; both discover at
// once, and one closing leaves the other working.
TEST_F(AvdtOverBtvirt, TwoPhonesDiscoverAtOnceOnTheirOwnChannels) {
  StackGroup group(3);
  std::string error;
  ASSERT_TRUE(group.start(&error)) << error;
  RemoteStack &a = group.at(0), &b = group.at(1), &c = group.at(2);
  ASSERT_EQ(a.call("avdt_up", Bytes{0xA0, 0x02, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0}), Bytes{1});
  ASSERT_EQ(b.call("avdt_up", kSources), Bytes{1});
  ASSERT_EQ(c.call("avdt_up", kSources), Bytes{1});
  const Bytes to_b = addr_bytes(b.address()), to_c = addr_bytes(c.address());
  ASSERT_EQ(a.call("avdt_connect", to_b), Bytes{AVDT_SUCCESS});
  expect_seen(a, "connect " + b.address_text() + " by 0");
  // btvirt forwards data with the sender's handle: a bare controller takes
  // C's first handle, so that C numbers its link to A as A does (0x002B).
  BtvirtPeer spare;
  ASSERT_TRUE(spare.open(group.btvirt().socket_path()));
  ASSERT_EQ(spare.page(c.address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  ASSERT_EQ(a.call("avdt_connect", to_c), Bytes{AVDT_SUCCESS});
  expect_seen(a, "connect " + c.address_text() + " by 0");
  expect_seen(c, "connect " + a.address_text() + " by 1");

  const Bytes to_a = addr_bytes(a.address());
  ASSERT_EQ(b.call("avdt_discover", with(to_a, {0})), Bytes{AVDT_SUCCESS});
  ASSERT_EQ(c.call("avdt_discover", with(to_a, {0})), Bytes{AVDT_SUCCESS});
  ASSERT_EQ(a.call("avdt_discover", with(to_b, {0})), Bytes{AVDT_SUCCESS});
  ASSERT_EQ(a.call("avdt_discover", with(to_c, {1})), Bytes{AVDT_SUCCESS});
  expect_seen(b, "discover " + a.address_text() + " err 0 1/0/0/1 2/0/0/1");
  expect_seen(c, "discover " + a.address_text() + " err 0 3/0/0/1 4/0/0/1");
  expect_seen(a, "discover " + b.address_text() + " err 0 1/0/0/0 2/0/0/0");
  expect_seen(a, "discover " + c.address_text() + " err 0 1/0/0/0 2/0/0/0");

  ASSERT_EQ(b.call("avdt_disconnect", to_a), Bytes{AVDT_SUCCESS});
  expect_seen(a, "disconnect " + b.address_text() + " err 6");
  ASSERT_EQ(c.call("avdt_getcap", with(to_a, {0, 4, 1})), Bytes{AVDT_SUCCESS});
  expect_seen(c, "getcap " + a.address_text() + " err 0 psc 0x2 codec 1 type 2 cp 0 len 0");
  ASSERT_EQ(a.call("avdt_disconnect", to_c), Bytes{AVDT_SUCCESS});
  expect_seen(c, "disconnect " + a.address_text() + " err 6");
  for (size_t i = 0; i < 3; ++i) expect_pools_back(group.at(i));
  ASSERT_TRUE(group.finish(&error)) << error;
  for (size_t i = 0; i < 3; ++i) check_log(group.at(i));
}

}  // namespace
}  // namespace qxtest
