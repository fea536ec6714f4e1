// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// A/V streams between whole stacks on btvirt: the head unit H runs the A/V
// layer with two sink streams, as the A2DP HAL registers them; the test
// phone P (a2dp_test_phone.h) connects, configures, opens, starts, streams,
// suspends and closes, or H opens the stream to P. Every media packet H's
// media-data callback gets is the one P sent under its RTP sequence
// number. H's pools are back at their baseline after each case; every log
// passes tshark.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "a2d_api.h"
#include "a2d_int.h"
#include "a2dp_test_phone.h"
#include "av_btvirt_pair.h"
#include "bta_av_api.h"
#include "bta_av_int.h"
#include "btvirt_peer.h"
#include "btsnoop_check.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "sdp_api.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes with(Bytes b, std::initializer_list<uint8_t> more) {
  b.insert(b.end(), more);
  return b;
}

std::string addr_text(const uint8_t *a) {
  char b[24];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

// ---- The head unit (H): the A/V layer as the A2DP HAL drives it -----------

void hu_av_cback(tBTA_AV_EVT event, tBTA_AV *p) {
  char line[160];
  switch (event) {
    case BTA_AV_OPEN_EVT:
      snprintf(line, sizeof line, "av open %s chnl 0x%02x h 0x%02x st %d starting %d edr %d sep %d",
               addr_text(p->open.bd_addr).c_str(), p->open.chnl, p->open.hndl, p->open.status, p->open.starting,
               p->open.edr, p->open.sep);
      break;
    case BTA_AV_CLOSE_EVT:
      snprintf(line, sizeof line, "av close %s rsn %d", addr_text(p->close.bd_addr).c_str(), p->close.disc_rsn);
      break;
    case BTA_AV_START_EVT:
      snprintf(line, sizeof line, "av start %s h 0x%02x st %d init %d susp %d", addr_text(p->start.bd_addr).c_str(),
               p->start.hndl, p->start.status, p->start.initiator, p->start.suspending);
      break;
    case BTA_AV_STOP_EVT:
      snprintf(line, sizeof line, "av stop h 0x%02x init %d st %d", p->stop.hndl, p->stop.initiator, p->stop.status);
      break;
    case BTA_AV_SUSPEND_EVT:
      snprintf(line, sizeof line, "av suspend h 0x%02x init %d st %d", p->suspend.hndl, p->suspend.initiator,
               p->suspend.status);
      break;
    case BTA_AV_RECONFIG_EVT:
      snprintf(line, sizeof line, "av reconfig h 0x%02x st %d", p->reconfig.hndl, p->reconfig.status);
      break;
    case BTA_AV_PENDING_EVT:
      snprintf(line, sizeof line, "av pending %s", addr_text(p->pend.bd_addr).c_str());
      break;
    case BTA_AV_REJECT_EVT:
      snprintf(line, sizeof line, "av reject %s h 0x%02x", addr_text(p->reject.bd_addr).c_str(), p->reject.hndl);
      break;
    case BTA_AV_REGISTER_EVT:
      snprintf(line, sizeof line, "av register h 0x%02x st %d", p->registr.hndl, p->registr.status);
      break;
    default:
      snprintf(line, sizeof line, "av event %d", event);
      break;
  }
  note(line);
}

std::mutex g_hu_mu;
std::vector<std::pair<uint16_t, Bytes>> g_hu_media;
std::map<std::string, std::vector<std::pair<uint16_t, Bytes>>> g_hu_media_from;  // by peer
std::string g_hu_peer;

void hu_data_cback(tBTA_AV_EVT event, void *p_data, const uint8_t *p_addr) {
  if (event == BTA_AV_MEDIA_SINK_CFG_EVT) {
    const auto *p_cfg = static_cast<const tAVDT_CFG *>(p_data);
    note("media cfg " + addr_text(p_addr) + " " + hex_of(p_cfg->codec_info, p_cfg->codec_info[0] + 1u));
    return;
  }
  if (event != BTA_AV_MEDIA_DATA_EVT) return;
  const auto *p_pkt = static_cast<const BT_HDR *>(p_data);
  std::lock_guard<std::mutex> lock(g_hu_mu);
  g_hu_peer = addr_text(p_addr);
  g_hu_media.emplace_back(p_pkt->layer_specific,
                          Bytes(p_pkt->data + p_pkt->offset, p_pkt->data + p_pkt->offset + p_pkt->len));
  g_hu_media_from[g_hu_peer].push_back(g_hu_media.back());
}

Bytes media_records(const std::vector<std::pair<uint16_t, Bytes>> &media) {
  Bytes out;
  for (const auto &[seq, payload] : media) {
    out.insert(out.end(), {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8),
                           static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)});
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

PoolUse g_hu_pools{};

QXTEST_STACK_CALL(hu_up) {
  phone_pairing();
  BTA_AvEnable(0x12, 0x824A, hu_av_cback);
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, hu_data_cback, 0x110B);
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, hu_data_cback, 0x110B);
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_pools_mark) {
  g_hu_pools = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_pools_back) { return Bytes{pools_in_use() == g_hu_pools}; }
// -> { seq(2) len(2) payload }... of every media packet H's callback got
QXTEST_STACK_CALL(hu_received) {
  std::lock_guard<std::mutex> lock(g_hu_mu);
  return media_records(g_hu_media);
}
// addr(6) -> the same, of the packets the callback got with that peer's address
QXTEST_STACK_CALL(hu_received_from) {
  std::lock_guard<std::mutex> lock(g_hu_mu);
  return media_records(g_hu_media_from[addr_text(args.data())]);
}
QXTEST_STACK_CALL(hu_media_clear) {
  std::lock_guard<std::mutex> lock(g_hu_mu);
  g_hu_media.clear();
  g_hu_media_from.clear();
  return Bytes{1};
}
// index(1) -> the block's stream_mtu(2) and bta_av_chk_mtu(2)
QXTEST_STACK_CALL(hu_mtu) {
  tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[args.at(0)];
  if (p_scb == nullptr) return {};
  const uint16_t chk = bta_av_chk_mtu(p_scb);
  return Bytes{static_cast<uint8_t>(p_scb->stream_mtu), static_cast<uint8_t>(p_scb->stream_mtu >> 8),
               static_cast<uint8_t>(chk), static_cast<uint8_t>(chk >> 8)};
}
QXTEST_STACK_CALL(hu_media_peer) {
  std::lock_guard<std::mutex> lock(g_hu_mu);
  return text(g_hu_peer);
}
// index(1) -> the stream block's state, 0xFF without a block
QXTEST_STACK_CALL(hu_state) {
  const tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[args.at(0)];
  return Bytes{p_scb != nullptr ? p_scb->state : uint8_t{0xFF}};
}
// addr(6) handle(1) -> BTA_AvReqOpen's answer
QXTEST_STACK_CALL(hu_req_open) {
  return Bytes{BTA_AvReqOpen(args.data(), args.at(6), true, 0x12, 0x110B)};
}
QXTEST_STACK_CALL(hu_open) {
  BTA_AvOpen(args.data(), args.at(6), true, 0x12, 0x110B);
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_start) {
  BTA_AvStart();
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_stop) {
  BTA_AvStop(args.at(0) != 0);
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_close) {
  BTA_AvClose(args.at(0));
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_disconnect) {
  BTA_AvDisconnect(args.data());
  return Bytes{1};
}
// handle(1) codec(n): a reconfiguration to that codec information on the
// block's current end point, suspending first
QXTEST_STACK_CALL(hu_reconfig) {
  const tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[(args.at(0) & BTA_AV_HNDL_MSK) - 1];
  if (p_scb == nullptr) return Bytes{0};
  uint8_t codec[AVDT_CODEC_SIZE] = {};
  memcpy(codec, args.data() + 1, std::min<size_t>(args.size() - 1, AVDT_CODEC_SIZE));
  BTA_AvReconfig(args[0], true, p_scb->sep_info_idx, codec, 0, nullptr);
  return Bytes{1};
}
// index(1) -> the block's codec information
QXTEST_STACK_CALL(hu_codec) {
  const tBTA_AV_SCB *p_scb = bta_av_cb.p_scb[args.at(0)];
  if (p_scb == nullptr) return {};
  return Bytes(p_scb->cfg.codec_info, p_scb->cfg.codec_info + p_scb->cfg.codec_info[0] + 1);
}
QXTEST_STACK_CALL(hu_down) {
  BTA_AvDeregister(0x41);
  BTA_AvDeregister(0x42);
  BTA_AvDisable();
  return Bytes{1};
}

// ---- The test's side -------------------------------------------------------------

// Every packet H's call `got_call` gives is one the phone P sent under that
// number, in order, none missing, and enough of them for `ms` of streaming.
void expect_media_from(RemoteStack &p, RemoteStack &h, const char *got_call, const Bytes &args, uint32_t ms) {
  const auto sent = parse_media_records(p.call("phone_sent", {}, nullptr, 60s).value_or(Bytes{}), false);
  const auto got = parse_media_records(h.call(got_call, args, nullptr, 60s).value_or(Bytes{}), false);
  ASSERT_GT(got.size(), ms / 50) << "too few packets arrived";
  std::map<uint16_t, const MediaRecord *> by_seq;
  for (const MediaRecord &m : sent) by_seq[m.seq] = &m;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      ASSERT_EQ(got[i].seq, static_cast<uint16_t>(got[i - 1].seq + 1)) << "a packet was lost at " << i;
    }
    ASSERT_TRUE(by_seq.count(got[i].seq)) << "sequence " << got[i].seq << " was never sent";
    ASSERT_EQ(got[i].payload, by_seq[got[i].seq]->payload) << "sequence " << got[i].seq;
  }
}

class AvStreamOverBtvirt : public AvBtvirtPair {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error, av_btvirt_options())) << error;
    ASSERT_EQ(h().call("hu_up"), Bytes{1});
    ASSERT_TRUE(noted(h(), "av register h 0x42 st 0")) << notes(h());
    ASSERT_EQ(p().call("phone_up"), Bytes{1});
    ASSERT_EQ(h().call("hu_pools_mark"), Bytes{1});
    to_h_ = addr_bytes(h().address());
    to_p_ = addr_bytes(p().address());
    p_addr_ = addr_text(to_p_.data());
  }
  RemoteStack &h() { return pair_.a(); }
  RemoteStack &p() { return pair_.b(); }

  void expect_noted(RemoteStack &s, const std::string &line, int times = 1) {
    EXPECT_TRUE(noted(s, line, times)) << "not noted: " << line << "\n" << notes(s);
  }
  // P streams from its end point for `ms`; every packet H got is one P sent
  // under that number, in order, none missing.
  void stream_and_check(uint8_t ph, uint32_t ms) {
    ASSERT_EQ(h().call("hu_media_clear"), Bytes{1});
    ASSERT_EQ(p().call("phone_stream", with(Bytes{ph}, {static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), 0, 0})),
              Bytes{1});
    ASSERT_TRUE(p().wait_for("phone_streaming", {}, Bytes{0}, std::chrono::milliseconds(ms) + 20s));
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(expect_media_from(p(), h(), "hu_received", {}, ms));
    EXPECT_EQ(h().call("hu_media_peer"), text(p_addr_));
  }
  // The AVDTP signals H sent, in order.
  std::vector<std::vector<std::string>> h_signals() {
    return tshark_fields(h().btsnoop_path(), "btavdtp.signal_id && hci_h4.direction == 0x00", {"btavdtp.signal_id"});
  }
  void pools_back() {
    EXPECT_TRUE(h().wait_for("hu_pools_back", {}, Bytes{1}, 30s)) << "a pool of H is not back at its baseline";
  }

  Bytes to_h_, to_p_;
  std::string p_addr_;
};

// P's end points: 1 SBC 44.1, 2 AAC 44.1; H's first block has the SBC sink
// (SEID 1) and the AAC sink (SEID 2).
struct IncomingCase {
  const char *name;
  uint8_t phone_ep;
  uint8_t hu_seid;
  const char *codec;  // the configuration H's media-data callback sees
};

TEST_F(AvStreamOverBtvirt, ThePhoneOpensStartsStreamsSuspendsAndClosesAStreamToTheSink) {
  const IncomingCase cases[] = {
      {"SBC", 1, 1, "06000021150235"},
      {"AAC", 2, 2, "08000280010404e200"},
  };
  for (const IncomingCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(h().call("notes_clear"), Bytes{1});
    ASSERT_EQ(p().call("notes_clear"), Bytes{1});
    ASSERT_EQ(h().call("hu_media_clear"), Bytes{1});
    ASSERT_EQ(p().call("phone_connect", to_h_), Bytes{AVDT_SUCCESS});
    ASSERT_TRUE(noted(p(), "phone connect h0 err 0")) << notes(p());
    // The signalling channel alone: H's first block is INCOMING and the
    // pending report comes at once.
    expect_noted(h(), "av pending " + p_addr_);
    EXPECT_EQ(h().call("hu_state", Bytes{0}), Bytes{BTA_AV_INCOMING_SST});
    EXPECT_EQ(h().call("hu_req_open", with(to_p_, {0x41})), Bytes{BTA_AV_FAIL_RESOURCES});

    ASSERT_EQ(p().call("phone_discover", to_h_), Bytes{AVDT_SUCCESS});
    ASSERT_TRUE(noted(p(), "phone discover h0 err 0")) << notes(p());
    ASSERT_EQ(p().call("phone_open", with(to_h_, {c.phone_ep, c.hu_seid})), Bytes{AVDT_SUCCESS});
    const std::string open = "av open " + p_addr_ + " chnl 0x40 h 0x41 st 0 starting 0 edr ";
    ASSERT_TRUE(noted_prefix(h(), open)) << notes(h());
    const std::string hn = notes(h());
    const size_t cfg_at = hn.find("media cfg " + p_addr_ + " ");
    ASSERT_NE(cfg_at, std::string::npos) << hn;
    EXPECT_LT(cfg_at, hn.find(open)) << "the configuration comes before the open";
    EXPECT_NE(hn.find("media cfg " + p_addr_ + " " + c.codec + "\n"), std::string::npos) << hn;
    EXPECT_NE(hn.find(" sep 0\n"), std::string::npos) << hn;
    EXPECT_EQ(h().call("hu_state", Bytes{0}), Bytes{BTA_AV_OPEN_SST});
    EXPECT_EQ(h().call("hu_req_open", with(to_p_, {0x41})), Bytes{BTA_AV_FAIL_RESOURCES});
    EXPECT_EQ(h().call("hu_received"), Bytes{}) << "media before start";

    ASSERT_EQ(p().call("phone_start", Bytes{c.phone_ep}), Bytes{AVDT_SUCCESS});
    expect_noted(h(), "av start " + p_addr_ + " h 0x41 st 0 init 0 susp 0");
    ASSERT_NO_FATAL_FAILURE(stream_and_check(c.phone_ep, 2000));

    ASSERT_EQ(p().call("phone_suspend", Bytes{c.phone_ep}), Bytes{AVDT_SUCCESS});
    expect_noted(h(), "av suspend h 0x41 init 0 st 0");
    ASSERT_EQ(p().call("phone_start", Bytes{c.phone_ep}), Bytes{AVDT_SUCCESS});
    expect_noted(h(), "av start " + p_addr_ + " h 0x41 st 0 init 0 susp 0", 2);
    ASSERT_EQ(p().call("phone_close", Bytes{c.phone_ep}), Bytes{AVDT_SUCCESS});
    ASSERT_TRUE(noted(p(), "phone close_cfm h" + std::to_string(c.phone_ep) + " err 0")) << notes(p());
    EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s)) << "the block is not back in INIT";

    ASSERT_EQ(p().call("phone_disconnect", to_h_), Bytes{AVDT_SUCCESS});
    expect_noted(h(), "av close " + p_addr_ + " rsn 1");
    EXPECT_EQ(h().call("hu_state", Bytes{0}), Bytes{0});
    EXPECT_EQ(h().call("hu_req_open", with(to_p_, {0x41})), Bytes{0}) << "the block takes an open again";
    // That request opens towards P, which has no source record: the open
    // fails and the block is back in INIT.
    expect_noted(h(), "av open " + p_addr_ + " chnl 0x40 h 0x41 st 7 starting 0 edr 0 sep 0");
    EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s));
    pools_back();
  }
}

// H opens the stream to P: it searches P's source record, connects,
// discovers, reads each source's capabilities with the request P's AVDTP
// version names, chooses AAC over SBC, and opens. Against 0x0102 the stream
// is started, suspended, stopped and closed; against 0x0103 the signalling
// channel is disconnected from the open stream.
TEST_F(AvStreamOverBtvirt, TheHeadUnitOpensToThePhoneStartsSuspendsStopsAndCloses) {
  struct Case {
    uint16_t version;
    const char *getcap_signal;  // the capability request H sends
    bool close_stream;          // BTA_AvClose, else BTA_AvDisconnect
  };
  for (const Case &c : {Case{0x0102, "0x02", true}, Case{0x0103, "0x0c", false}}) {
    SCOPED_TRACE(c.version);
    const size_t sigs_before = h_signals().size();
    ASSERT_EQ(p().call("phone_record", Bytes{static_cast<uint8_t>(c.version), static_cast<uint8_t>(c.version >> 8)}),
              Bytes{0});
    ASSERT_EQ(h().call("notes_clear"), Bytes{1});
    ASSERT_EQ(p().call("notes_clear"), Bytes{1});
    ASSERT_EQ(h().call("hu_open", with(to_p_, {0x41})), Bytes{1});
    ASSERT_TRUE(noted_prefix(h(), "av open " + p_addr_ + " chnl 0x40 h 0x41 st 0 starting 0 edr ", 1, 40s))
        << notes(h());
    const std::string hn = notes(h());
    const size_t cfg_at = hn.find("media cfg " + p_addr_ + " 0800028001");
    ASSERT_NE(cfg_at, std::string::npos) << "AAC is chosen\n" << hn;
    EXPECT_LT(cfg_at, hn.find("av open ")) << hn;
    EXPECT_NE(hn.find(" sep 0\n"), std::string::npos) << hn;
    EXPECT_TRUE(noted(p(), "phone config_ind h2 err 0")) << notes(p());
    EXPECT_EQ(h().call("hu_req_open", with(to_p_, {0x41})), Bytes{BTA_AV_FAIL_RESOURCES});
    // H's capability requests: one kind only, the one P's version names.
    const auto sigs = h_signals();
    bool asked = false;
    for (size_t i = sigs_before; i < sigs.size(); ++i) {
      const auto &row = sigs[i];
      asked |= row[0] == c.getcap_signal;
      EXPECT_NE(row[0], std::string(c.getcap_signal) == "0x02" ? "0x0c" : "0x02");
    }
    EXPECT_TRUE(asked) << "no capability request " << c.getcap_signal;
    const auto searches = tshark_fields(h().btsnoop_path(), "btsdp.pdu == 0x06 && hci_h4.direction == 0x00",
                                        {"btsdp.service_search_pattern"});
    ASSERT_FALSE(searches.empty()) << "no service search in H's log";

    if (c.close_stream) {
      ASSERT_EQ(h().call("hu_start"), Bytes{1});
      expect_noted(h(), "av start " + p_addr_ + " h 0x41 st 0 init 1 susp 0");
      expect_noted(p(), "phone start_ind h2 err 0");
      ASSERT_EQ(h().call("hu_stop", Bytes{1}), Bytes{1});
      expect_noted(p(), "phone suspend_ind h2 err 0");
      expect_noted(h(), "av suspend h 0x41 init 1 st 0");
      ASSERT_EQ(h().call("hu_stop", Bytes{0}), Bytes{1});
      expect_noted(h(), "av stop h 0x41 init 1 st 0");
      ASSERT_EQ(h().call("hu_close", Bytes{0x41}), Bytes{1});
      expect_noted(p(), "phone close_ind h2 err 0");
    } else {
      ASSERT_EQ(h().call("hu_disconnect", to_p_), Bytes{1});
      EXPECT_TRUE(noted_prefix(p(), "phone disconnect h0 err ")) << notes(p());
    }
    expect_noted(h(), "av close " + p_addr_ + " rsn 8");
    EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s)) << "the block is not back in INIT";
    pools_back();
  }
}

// A reconfiguration of H's started stream to AAC at 48 kHz: H suspends it
// and reconfigures it on the air. P takes it (its encoder follows, and the
// stream started again carries the new frames), or refuses it: then H
// closes the stream and opens it again.
TEST_F(AvStreamOverBtvirt, AReconfigurationOfAStartedStreamSuspendsAndReconfiguresIt) {
  const Bytes aac48 = {0x08, 0x00, 0x02, 0x80, 0x00, 0x84, 0x04, 0xe2, 0x00};
  struct Case {
    const char *name;
    uint8_t phone_err;
  };
  ASSERT_EQ(p().call("phone_record", Bytes{0x03, 0x01}), Bytes{0});
  for (const Case &c : {Case{"taken", 0}, Case{"refused", AVDT_ERR_UNSUP_CFG}}) {
    SCOPED_TRACE(c.name);
    const size_t sigs_before = h_signals().size();
    ASSERT_EQ(h().call("notes_clear"), Bytes{1});
    ASSERT_EQ(p().call("notes_clear"), Bytes{1});
    ASSERT_EQ(p().call("phone_reconfig_answer", Bytes{c.phone_err, static_cast<uint8_t>(c.phone_err ? AVDT_CAT_CODEC : 0)}),
              Bytes{1});
    ASSERT_EQ(h().call("hu_open", with(to_p_, {0x41})), Bytes{1});
    ASSERT_TRUE(noted_prefix(h(), "av open " + p_addr_ + " chnl 0x40 h 0x41 st 0 ", 1, 40s)) << notes(h());
    ASSERT_EQ(h().call("hu_start"), Bytes{1});
    expect_noted(h(), "av start " + p_addr_ + " h 0x41 st 0 init 1 susp 0");
    Bytes reconfig{0x41};
    reconfig.insert(reconfig.end(), aac48.begin(), aac48.end());
    ASSERT_EQ(h().call("hu_reconfig", reconfig), Bytes{1});
    expect_noted(p(), "phone suspend_ind h2 err 0");
    expect_noted(p(), "phone reconfig_ind h2 err 0");
    if (c.phone_err == 0) {
      expect_noted(h(), "av reconfig h 0x41 st 0");
      EXPECT_EQ(h().call("hu_codec", Bytes{0}), aac48);
      EXPECT_EQ(h().call("hu_state", Bytes{0}), Bytes{BTA_AV_OPEN_SST});
      EXPECT_EQ(notes(p()).find("phone close_ind"), std::string::npos) << notes(p());
      ASSERT_EQ(h().call("hu_start"), Bytes{1});
      expect_noted(h(), "av start " + p_addr_ + " h 0x41 st 0 init 1 susp 0", 2);
      ASSERT_NO_FATAL_FAILURE(stream_and_check(2, 1000));
    } else {
      // The stream closed, H discovers P again and opens it anew with the
      // configuration it announces; the reconfiguration ends there.
      expect_noted(p(), "phone close_ind h2 err 0");
      expect_noted(p(), "phone open_ind h2 err 0", 2);
      expect_noted(h(), "av reconfig h 0x41 st 0");
      EXPECT_EQ(h().call("hu_state", Bytes{0}), Bytes{BTA_AV_OPEN_SST});
      const std::string hn = notes(h());
      const size_t cfg_at = hn.rfind("media cfg " + p_addr_ + " ");
      ASSERT_NE(cfg_at, std::string::npos) << hn;
      EXPECT_GT(cfg_at, hn.find("av start ")) << "no configuration announced for the new stream\n" << hn;
      const Bytes codec = h().call("hu_codec", Bytes{0}).value_or(Bytes{});
      EXPECT_EQ(hn.substr(cfg_at, hn.find('\n', cfg_at) - cfg_at),
                "media cfg " + p_addr_ + " " + hex_of(codec.data(), codec.size()));
    }
    // On the air: H's suspend, then its reconfiguration, then (refused) its close.
    std::vector<std::string> sent;
    const auto sigs = h_signals();
    for (size_t i = sigs_before; i < sigs.size(); ++i)
      if (sigs[i][0] == "0x09" || sigs[i][0] == "0x05" || sigs[i][0] == "0x08") sent.push_back(sigs[i][0]);
    const std::vector<std::string> want =
        c.phone_err == 0 ? std::vector<std::string>{"0x09", "0x05"} : std::vector<std::string>{"0x09", "0x05", "0x08"};
    ASSERT_GE(sent.size(), want.size()) << notes(h());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + static_cast<long>(want.size())), want);
    ASSERT_EQ(h().call("hu_disconnect", to_p_), Bytes{1});
    expect_noted(h(), "av close " + p_addr_ + " rsn 8");
    EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s)) << "the block is not back in INIT";
    pools_back();
  }
}

// An open to a phone that is not there fails, and the block takes the
// next open.
TEST_F(AvStreamOverBtvirt, AnOpenToAnAbsentPhoneFails) {
  const Bytes absent = {0x00, 0xAA, 0x01, 0x09, 0x00, 0x42};
  ASSERT_EQ(h().call("hu_open", with(absent, {0x41})), Bytes{1});
  ASSERT_TRUE(noted_prefix(h(), "av open " + addr_text(absent.data()) + " chnl 0x40 h 0x41 st ", 1, 60s))
      << notes(h());
  EXPECT_EQ(notes(h()).find(" st 0 "), std::string::npos) << notes(h());
  EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s)) << "the block is not back in INIT";
  EXPECT_EQ(h().call("hu_req_open", with(to_p_, {0x41})), Bytes{0}) << "the block takes an open again";
  expect_noted(h(), "av open " + p_addr_ + " chnl 0x40 h 0x41 st 7 starting 0 edr 0 sep 0");
  pools_back();
}

// A phone that connects its signalling channel and goes without configuring
// a stream leaves the block it was given free for the next open.
TEST_F(AvStreamOverBtvirt, ASignallingChannelThatGoesWithoutAStreamFreesItsBlock) {
  ASSERT_EQ(p().call("phone_connect", to_h_), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted(p(), "phone connect h0 err 0")) << notes(p());
  expect_noted(h(), "av pending " + p_addr_);
  EXPECT_EQ(h().call("hu_state", Bytes{0}), Bytes{BTA_AV_INCOMING_SST});
  ASSERT_EQ(p().call("phone_disconnect", to_h_), Bytes{AVDT_SUCCESS});
  expect_noted(h(), "av close " + p_addr_ + " rsn 1");
  EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s)) << "the block is still INCOMING";
  EXPECT_EQ(h().call("hu_req_open", with(to_p_, {0x41})), Bytes{0});
  expect_noted(h(), "av open " + p_addr_ + " chnl 0x40 h 0x41 st 7 starting 0 edr 0 sep 0");
  EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s));
  pools_back();
}

// Configurations H refuses with 0x29 and BTA_AV_REJECT_EVT: one asking for
// reporting or multiplexing, and ones the call-out refuses (SBC at 32 kHz,
// SCMS-T content protection).
// The block is back in INIT each time and takes the next configuration.
TEST_F(AvStreamOverBtvirt, AConfigurationAskingForWhatTheSinkLacksIsRefused) {
  struct Case {
    const char *name;
    uint16_t psc;
    uint8_t sbc_freq;
    uint8_t scms_t = 0;
  };
  ASSERT_EQ(p().call("phone_connect", to_h_), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted(p(), "phone connect h0 err 0")) << notes(p());
  ASSERT_EQ(p().call("phone_discover", to_h_), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted(p(), "phone discover h0 err 0")) << notes(p());
  int rejects = 0;
  const Case cases[] = {{"reporting", AVDT_PSC_TRANS | AVDT_PSC_REPORT, 0},
                        {"multiplexing", AVDT_PSC_TRANS | AVDT_PSC_MUX, 0},
                        {"SBC 32 kHz", AVDT_PSC_TRANS, 0x40},
                        {"SCMS-T", AVDT_PSC_TRANS, 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(p().call("phone_open", with(to_h_, {1, 1, static_cast<uint8_t>(c.psc), static_cast<uint8_t>(c.psc >> 8),
                                                  c.sbc_freq, c.scms_t})),
              Bytes{AVDT_SUCCESS});
    expect_noted(h(), "av reject " + p_addr_ + " h 0x41", ++rejects);
    EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s)) << "the block is not back in INIT";
  }
  const auto errors = tshark_fields(h().btsnoop_path(), "btavdtp.error_code && hci_h4.direction == 0x00",
                                    {"btavdtp.error_code"});
  ASSERT_EQ(errors.size(), std::size(cases));
  for (const auto &row : errors) EXPECT_EQ(row[0], "0x29");
  EXPECT_EQ(notes(h()).find("av open "), std::string::npos) << notes(h());
  // And a proper one is taken.
  ASSERT_EQ(p().call("phone_open", with(to_h_, {1, 1})), Bytes{AVDT_SUCCESS});
  expect_noted(h(), "av open " + p_addr_ + " chnl 0x40 h 0x41 st 0 starting 0 edr 0 sep 0");
  ASSERT_EQ(p().call("phone_disconnect", to_h_), Bytes{AVDT_SUCCESS});
  expect_noted(h(), "av close " + p_addr_ + " rsn 1");
  EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s));
  pools_back();
}

// H with two phones: P1 streams SBC to block 0x41, P2 AAC to block 0x42,
// both at once. P1's media channel takes 907 bytes a packet and P2's 684,
// so each block's MTU check gives the other stream's 895 or 672.
class AvStreamThreeStacks : public AvBtvirtTrio {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(group_.start(&error, av_btvirt_options())) << error;
    ASSERT_EQ(h().call("hu_up"), Bytes{1});
    ASSERT_TRUE(noted(h(), "av register h 0x42 st 0")) << notes(h());
    ASSERT_EQ(p1().call("phone_up", Bytes{0x8b, 0x03}), Bytes{1});  // 907
    ASSERT_EQ(p2().call("phone_up", Bytes{0xac, 0x02}), Bytes{1});  // 684
    ASSERT_EQ(h().call("hu_pools_mark"), Bytes{1});
    to_h_ = addr_bytes(h().address());
  }
  RemoteStack &h() { return group_.at(0); }
  RemoteStack &p1() { return group_.at(1); }
  RemoteStack &p2() { return group_.at(2); }
  static std::string addr_of(RemoteStack &s) { return addr_text(s.address()); }
  void expect_noted(RemoteStack &s, const std::string &line, int times = 1) {
    EXPECT_TRUE(noted(s, line, times)) << "not noted: " << line << "\n" << notes(s);
  }
  void stream_both(uint32_t ms, std::initializer_list<RemoteStack *> phones, uint8_t ep1, uint8_t ep2) {
    ASSERT_EQ(h().call("hu_media_clear"), Bytes{1});
    for (RemoteStack *p : phones) {
      const uint8_t ep = p == &p1() ? ep1 : ep2;
      ASSERT_EQ(p->call("phone_stream", with(Bytes{ep}, {static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8), 0, 0})),
                Bytes{1});
    }
    for (RemoteStack *p : phones)
      ASSERT_TRUE(p->wait_for("phone_streaming", {}, Bytes{0}, std::chrono::milliseconds(ms) + 20s));
    std::this_thread::sleep_for(500ms);
    for (RemoteStack *p : phones) {
      SCOPED_TRACE(addr_of(*p));
      ASSERT_NO_FATAL_FAILURE(expect_media_from(*p, h(), "hu_received_from", addr_bytes(p->address()), ms));
    }
  }

  Bytes to_h_;
};

TEST_F(AvStreamThreeStacks, TwoPhonesStreamAtOnceEachOnItsOwnBlock) {
  const std::string a1 = addr_of(p1()), a2 = addr_of(p2());
  ASSERT_EQ(p1().call("phone_connect", to_h_), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted(p1(), "phone connect h0 err 0")) << notes(p1());
  expect_noted(h(), "av pending " + a1);
  // btvirt forwards data with the sender's handle: a bare controller takes
  // P2's first handle, so that P2 numbers its link to H as H does.
  BtvirtPeer spare;
  ASSERT_TRUE(spare.open(group_.btvirt().socket_path()));
  ASSERT_EQ(spare.page(p2().address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  ASSERT_EQ(p2().call("phone_connect", to_h_), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted(p2(), "phone connect h0 err 0")) << notes(p2());
  expect_noted(h(), "av pending " + a2);
  EXPECT_EQ(h().call("hu_state", Bytes{1}), Bytes{BTA_AV_INCOMING_SST});
  for (RemoteStack *p : {&p1(), &p2()}) {
    ASSERT_EQ(p->call("phone_discover", to_h_), Bytes{AVDT_SUCCESS});
    ASSERT_TRUE(noted(*p, "phone discover h0 err 0")) << notes(*p);
  }
  // P2 sees the sinks of the second block only.
  EXPECT_EQ(p2().call("phone_seps"), (Bytes{3, 0, AVDT_TSEP_SNK, 4, 0, AVDT_TSEP_SNK}));

  ASSERT_EQ(p1().call("phone_open", with(to_h_, {1, 1})), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted(h(), "av open " + a1 + " chnl 0x40 h 0x41 st 0 starting 0 edr 0 sep 0")) << notes(h());
  ASSERT_EQ(p1().call("phone_start", Bytes{1}), Bytes{AVDT_SUCCESS});
  expect_noted(h(), "av start " + a1 + " h 0x41 st 0 init 0 susp 0");
  // Opened by the peer while the other stream runs: not starting (no 0x0800).
  ASSERT_EQ(p2().call("phone_open", with(to_h_, {2, 4})), Bytes{AVDT_SUCCESS});
  ASSERT_TRUE(noted(h(), "av open " + a2 + " chnl 0x40 h 0x42 st 0 starting 0 edr 0 sep 0")) << notes(h());
  EXPECT_EQ(h().call("hu_mtu", Bytes{0}), (Bytes{0x7f, 0x03, 0xa0, 0x02}));  // 895, 672
  EXPECT_EQ(h().call("hu_mtu", Bytes{1}), (Bytes{0xa0, 0x02, 0x7f, 0x03}));  // 672, 895
  ASSERT_EQ(p2().call("phone_start", Bytes{2}), Bytes{AVDT_SUCCESS});
  expect_noted(h(), "av start " + a2 + " h 0x42 st 0 init 0 susp 0");
  ASSERT_NO_FATAL_FAILURE(stream_both(3000, {&p1(), &p2()}, 1, 2));

  // P1's stream closes; P2's goes on.
  ASSERT_EQ(p1().call("phone_close", Bytes{1}), Bytes{AVDT_SUCCESS});
  EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s)) << "block 0 is not back in INIT";
  EXPECT_EQ(h().call("hu_state", Bytes{1}), Bytes{BTA_AV_OPEN_SST});
  ASSERT_NO_FATAL_FAILURE(stream_both(1000, {&p2()}, 1, 2));
  EXPECT_EQ(h().call("hu_received_from", addr_bytes(p1().address())), Bytes{});

  // H opens to P1 again while P2's stream is started: the open reports
  // `starting` and the stream starts at once.
  ASSERT_EQ(p1().call("phone_record", Bytes{0x03, 0x01}), Bytes{0});
  ASSERT_EQ(h().call("hu_open", with(addr_bytes(p1().address()), {0x41})), Bytes{1});
  ASSERT_TRUE(noted_prefix(h(), "av open " + a1 + " chnl 0x40 h 0x41 st 0 starting 1 ", 1, 40s)) << notes(h());
  expect_noted(h(), "av start " + a1 + " h 0x41 st 0 init 1 susp 0");
  ASSERT_TRUE(noted(p1(), "phone start_ind h2 err 0")) << notes(p1());

  for (RemoteStack *p : {&p1(), &p2()}) {
    ASSERT_EQ(h().call("hu_disconnect", addr_bytes(p->address())), Bytes{1});
    expect_noted(h(), "av close " + addr_of(*p) + " rsn 8");
  }
  EXPECT_TRUE(h().wait_for("hu_state", Bytes{0}, Bytes{0}, 10s));
  EXPECT_TRUE(h().wait_for("hu_state", Bytes{1}, Bytes{0}, 10s));
  EXPECT_TRUE(h().wait_for("hu_pools_back", {}, Bytes{1}, 30s)) << "a pool of H is not back at its baseline";
}

}  // namespace
}  // namespace qxtest
