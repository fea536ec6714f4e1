// ctest: WRAP=BTM_CreateSco,BTM_RemoveSco,BTM_SetEScoMode,BTM_RegForEScoEvts,BTM_EScoConnRsp,BTM_ReadScoHandle,BTM_ReadScoBdAddr,bta_sys_sco_use,bta_sys_sco_unuse,bta_sys_sco_open,bta_sys_sco_close,bta_ag_co_audio_state,bta_hf_client_rfc_do_close
// The hands-free unit's SCO side on the stack task against a recording link
// manager: every cell of the SCO state table, the removal's result table,
// the parameter sets of each request kind and codec, the answers to the
// phone's requests (refused, held by the request timer, dropped, accepted),
// the link manager's three callbacks, and the link-up and link-down
// actions with the retry as plain SCO. The application layer's timers are
// moved by hand; every case ends with the pools at their baseline.
#include <stdio.h>

#include <set>
#include <string>
#include <utility>

#include "bta_ag_co.h"
#include "hf_direct_world.h"
#include "log_capture.h"

namespace hftest {
namespace {

constexpr uint16_t kListenIdx = 3;  // the slot a new link takes
constexpr uint16_t kIdx = 5;        // the slot a block holds
constexpr uint16_t kScoHciHandle = 0x0180;

// What the recording link manager answers.
struct FakeBtm {
  tBTM_RESULT create_result = BTM_CMD_STARTED;
  tBTM_RESULT orig_result = BTM_CMD_STARTED;  // an outgoing link's, when create_result takes it
  tBTM_RESULT remove_result = BTM_SUCCESS;
  const uint8_t *sco_addr = kPeer;
};
FakeBtm g_btm;

std::string hex16(uint16_t v) {
  char buf[8];
  snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

}  // namespace
}  // namespace hftest

using namespace hftest;

extern "C" {
tBTM_RESULT __wrap_BTM_CreateSco(const uint8_t *, bool is_orig, uint16_t pkt_types, uint16_t *p_sco_inx,
                                 tBTM_SCO_CB *p_conn_cb, tBTM_SCO_CB *p_disc_cb) {
  EXPECT_EQ(p_conn_cb, bta_hf_client_sco_conn_cback);
  EXPECT_EQ(p_disc_cb, bta_hf_client_sco_disc_cback);
  Trace::add(std::string("create orig ") + (is_orig ? "1" : "0") + " types " + hex16(pkt_types));
  const tBTM_RESULT result =
      is_orig && g_btm.create_result == BTM_CMD_STARTED ? g_btm.orig_result : g_btm.create_result;
  *p_sco_inx = result == BTM_CMD_STARTED ? kListenIdx : BTA_HF_CLIENT_NO_SCO_IDX;
  return result;
}
tBTM_RESULT __wrap_BTM_RemoveSco(uint16_t sco_inx) {
  Trace::add("remove " + std::to_string(sco_inx));
  return g_btm.remove_result;
}
tBTM_RESULT __wrap_BTM_SetEScoMode(uint8_t sco_mode, const tBTM_ESCO_SETTINGS *p_parms) {
  Trace::add("mode " + std::to_string(sco_mode) + " types " + hex16(p_parms->packet_types));
  return BTM_SUCCESS;
}
tBTM_RESULT __wrap_BTM_RegForEScoEvts(uint16_t sco_inx, tBTM_ESCO_EVENT_CB *p_esco_cback) {
  EXPECT_EQ(p_esco_cback, bta_hf_client_esco_connreq_cback);
  Trace::add("reg " + std::to_string(sco_inx));
  return BTM_SUCCESS;
}
void __wrap_BTM_EScoConnRsp(uint16_t sco_inx, uint8_t hci_status, const tBTM_ESCO_SETTINGS *p) {
  std::string line = "rsp " + std::to_string(sco_inx) + " status " + std::to_string(hci_status);
  if (p != nullptr) {
    char buf[96];
    snprintf(buf, sizeof buf, " bw %u/%u latency %s voice %s types %s effort 0x%02x", static_cast<unsigned>(p->tx_bw),
             static_cast<unsigned>(p->rx_bw), hex16(p->max_latency).c_str(), hex16(p->voice_contfmt).c_str(),
             hex16(p->packet_types).c_str(), p->retrans_effort);
    line += buf;
  }
  Trace::add(line);
}
uint16_t __wrap_BTM_ReadScoHandle(uint16_t sco_inx) { return sco_inx == kIdx ? kScoHciHandle : 0xFFFF; }
const uint8_t *__wrap_BTM_ReadScoBdAddr(uint16_t) { return g_btm.sco_addr; }
void __wrap_bta_sys_sco_use(uint8_t id, uint8_t app_id, BD_ADDR) {
  Trace::add("sco use " + std::to_string(id) + " " + std::to_string(app_id));
}
void __wrap_bta_sys_sco_unuse(uint8_t id, uint8_t app_id, BD_ADDR) {
  Trace::add("sco unuse " + std::to_string(id) + " " + std::to_string(app_id));
}
void __wrap_bta_sys_sco_open(uint8_t id, uint8_t app_id, BD_ADDR) {
  Trace::add("sco open " + std::to_string(id) + " " + std::to_string(app_id));
}
void __wrap_bta_sys_sco_close(uint8_t id, uint8_t app_id, BD_ADDR) {
  Trace::add("sco close " + std::to_string(id) + " " + std::to_string(app_id));
}
void __wrap_bta_ag_co_audio_state(uint16_t handle, uint8_t app_id, uint8_t state) {
  Trace::add("audio " + hex16(handle) + " " + std::to_string(app_id) + " " + std::to_string(state));
}
void __wrap_bta_hf_client_rfc_do_close(tBTA_HF_CLIENT_DATA *p_data) {
  Trace::add("rfc close " + std::to_string(p_data->hdr.layer_specific));
}
}

namespace hftest {
namespace {

// The module with two phones' blocks allocated by hand, connected with the
// service level up, and the event callback recording.
class HfScoTest : public HfDirectWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HfDirectWorld::SetUp());
    g_btm = FakeBtm{};
    run([] {
      memset(&bta_hf_client_cb_arr, 0, sizeof bta_hf_client_cb_arr);
      bta_hf_client_cb_arr.max_devices = 2;
      bta_hf_client_cb_arr.p_cback = trace_event;
      for (uint8_t h = 1; h <= 2; ++h) {
        tBTA_HF_CLIENT_CB &cb = block(h);
        bta_hf_client_cb_init(&cb, h);
        cb.is_allocated = true;
        cb.state = BTA_HF_CLIENT_OPEN_ST;
        cb.svc_conn = true;
        cb.peer_version = 0x0106;
        memcpy(cb.peer_addr, h == 1 ? kPeer : kOther, BD_ADDR_LEN);
      }
    });
    Trace::take();
  }
  void TearDown() override {
    run([] {
      for (uint8_t h = 1; h <= 2; ++h) bta_hf_client_cb_init(&block(h), h);
      memset(&bta_hf_client_cb_arr, 0, sizeof bta_hf_client_cb_arr);
    });
    HfDirectWorld::TearDown();
  }

  Lines lines() { return Trace::take(); }
  void set(uint16_t handle, uint8_t sco_state, uint16_t sco_idx) {
    run([=] {
      block(handle).sco_state = sco_state;
      block(handle).sco_idx = sco_idx;
    });
  }
  void sco_event(uint16_t handle, uint8_t event) {
    run([=] { bta_hf_client_sco_event(&block(handle), event); });
  }
  // The phone's request on the block's slot, as the link manager shows it.
  void request(uint16_t handle, uint8_t link_type, uint16_t sco_inx = kIdx) {
    run([=] {
      tBTM_ESCO_EVENT evt;
      memset(&evt, 0, sizeof evt);
      evt.conn_evt.sco_inx = sco_inx;
      memcpy(evt.conn_evt.bd_addr, block(handle).peer_addr, BD_ADDR_LEN);
      evt.conn_evt.link_type = link_type;
      bta_hf_client_esco_connreq_cback(BTM_ESCO_CONN_REQ_EVT, &evt);
    });
  }
  void conn_action(void (*action)(tBTA_HF_CLIENT_DATA *), uint16_t handle) {
    tBTA_HF_CLIENT_DATA m = message(BTA_HF_CLIENT_SCO_CLOSE_EVT, handle);
    run([&] { action(&m); });
  }
  uint8_t sco_state(uint16_t handle) {
    uint8_t s = 0;
    run([&] { s = block(handle).sco_state; });
    return s;
  }
  uint16_t sco_idx(uint16_t handle) {
    uint16_t i = 0;
    run([&] { i = block(handle).sco_idx; });
    return i;
  }
};

// ---- The state table ----------------------------------------------------------

constexpr uint8_t SD = BTA_HF_CLIENT_SCO_SHUTDOWN_ST, LI = BTA_HF_CLIENT_SCO_LISTEN_ST,
                  OG = BTA_HF_CLIENT_SCO_OPENING_ST, OC = BTA_HF_CLIENT_SCO_OPEN_CL_ST, OP = BTA_HF_CLIENT_SCO_OPEN_ST,
                  CG = BTA_HF_CLIENT_SCO_CLOSING_ST, CO = BTA_HF_CLIENT_SCO_CLOSE_OP_ST,
                  ST = BTA_HF_CLIENT_SCO_SHUTTING_ST;
constexpr uint8_t eListen = BTA_HF_CLIENT_SCO_LISTEN_E, eOpen = BTA_HF_CLIENT_SCO_OPEN_E,
                  eClose = BTA_HF_CLIENT_SCO_CLOSE_E, eShutdown = BTA_HF_CLIENT_SCO_SHUTDOWN_E,
                  eUp = BTA_HF_CLIENT_SCO_CONN_OPEN_E, eDown = BTA_HF_CLIENT_SCO_CONN_CLOSE_E;
constexpr uint16_t kNoIdx = BTA_HF_CLIENT_NO_SCO_IDX;

const Lines kListens = {"create orig 0 types 0x033f", "reg 3"};
const Lines kOriginates = {"mode 2 types 0x033f", "sco use 27 1", "create orig 1 types 0x033f"};
const Lines kRemoves = {"remove 5"};
Lines cat(Lines a, const Lines &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Cell {
  uint8_t state;
  uint8_t event;
  uint16_t idx;                // the block's SCO index before
  tBTM_RESULT remove_result;   // what a removal answers
  Lines calls;
  uint8_t next;
};
void PrintTo(const Cell &c, std::ostream *os) {
  *os << bta_hf_client_sco_state_str(c.state) << " event " << int(c.event) << " idx " << c.idx;
}

// Every cell the table lists; a link-down event comes once the index is
// cleared (the link-down action clears it first).
const std::vector<Cell> kListed = {
    {SD, eListen, kNoIdx, BTM_SUCCESS, kListens, LI},
    {LI, eListen, kNoIdx, BTM_SUCCESS, kListens, LI},
    {LI, eListen, kIdx, BTM_SUCCESS, {}, LI},  // already listening: "already in use"
    {LI, eOpen, kIdx, BTM_SUCCESS, cat(kRemoves, kOriginates), OG},
    {LI, eShutdown, kIdx, BTM_SUCCESS, kRemoves, SD},
    {LI, eDown, kNoIdx, BTM_SUCCESS, kListens, LI},
    {OG, eClose, kIdx, BTM_SUCCESS, {}, OC},
    {OG, eShutdown, kIdx, BTM_SUCCESS, {}, ST},
    {OG, eUp, kIdx, BTM_SUCCESS, {}, OP},
    {OG, eDown, kNoIdx, BTM_SUCCESS, kListens, LI},
    {OC, eOpen, kIdx, BTM_SUCCESS, {}, OG},
    {OC, eShutdown, kIdx, BTM_SUCCESS, {}, ST},
    {OC, eUp, kIdx, BTM_CMD_STARTED, kRemoves, CG},
    {OC, eDown, kNoIdx, BTM_SUCCESS, {}, LI},
    {OP, eClose, kIdx, BTM_CMD_STARTED, kRemoves, CG},
    {OP, eClose, kIdx, BTM_NO_RESOURCES, kRemoves, OP},  // not started: the link stays open
    {OP, eShutdown, kIdx, BTM_CMD_STARTED, kRemoves, ST},
    {OP, eDown, kNoIdx, BTM_SUCCESS, kListens, LI},
    {CG, eOpen, kIdx, BTM_SUCCESS, {}, CO},
    {CG, eShutdown, kIdx, BTM_SUCCESS, {}, ST},
    {CG, eDown, kNoIdx, BTM_SUCCESS, kListens, LI},
    {CO, eClose, kIdx, BTM_SUCCESS, {}, CG},
    {CO, eShutdown, kIdx, BTM_SUCCESS, {}, ST},
    {CO, eDown, kNoIdx, BTM_SUCCESS, kOriginates, OG},
    {ST, eUp, kIdx, BTM_CMD_STARTED, kRemoves, ST},
    {ST, eDown, kNoIdx, BTM_SUCCESS, {}, SD},
    {ST, eShutdown, kIdx, BTM_SUCCESS, {}, SD},
};

class HfScoTable : public HfScoTest, public ::testing::WithParamInterface<Cell> {};

TEST_P(HfScoTable, RunsTheCellsActionAndTakesItsNextState) {
  const Cell &c = GetParam();
  g_btm.remove_result = c.remove_result;
  set(1, c.state, c.idx);
  sco_event(1, c.event);
  EXPECT_EQ(lines(), c.calls);
  EXPECT_EQ(sco_state(1), c.next);
  EXPECT_EQ(sco_state(2), SD) << "the other device is untouched";
}

INSTANTIATE_TEST_SUITE_P(Listed, HfScoTable, ::testing::ValuesIn(kListed));

// The cells the table does not list change nothing and say so.
TEST_F(HfScoTest, EventsNotListedAreIgnoredWithTheStatesName) {
  std::set<std::pair<uint8_t, uint8_t>> listed;
  for (const Cell &c : kListed) listed.insert({c.state, c.event});
  size_t ignored = 0;
  for (uint8_t s = 0; s < BTA_HF_CLIENT_SCO_NUM_STATES; ++s) {
    for (uint8_t e = 0; e < BTA_HF_CLIENT_SCO_NUM_EVENTS; ++e) {
      if (listed.count({s, e})) continue;
      ++ignored;
      qxtest::LogCapture log;
      set(1, s, kIdx);
      sco_event(1, e);
      EXPECT_EQ(lines(), Lines{}) << bta_hf_client_sco_state_str(s) << " event " << int(e);
      EXPECT_EQ(sco_state(1), s);
      EXPECT_EQ(sco_idx(1), kIdx);
      EXPECT_TRUE(log.contains(std::string(bta_hf_client_sco_state_str(s)) + ": Ignoring event " + std::to_string(e)))
          << log.dump();
    }
  }
  EXPECT_EQ(ignored, 48u - 25u);
}

// ---- Removal ------------------------------------------------------------------

struct RemoveCase {
  tBTM_RESULT result;
  bool started;
  uint16_t idx_after;
};

TEST_F(HfScoTest, RemovalKeepsTheIndexOnlyWhileTheLinkIsTheDevices) {
  const RemoveCase cases[] = {
      {BTM_CMD_STARTED, true, kIdx},      // disconnecting: the disconnected callback follows
      {BTM_SUCCESS, false, kNoIdx},       // slot freed
      {BTM_UNKNOWN_ADDR, false, kNoIdx},  // no such link
      {BTM_BUSY, false, kIdx},
      {BTM_NO_RESOURCES, false, kIdx},
  };
  for (const RemoveCase &c : cases) {
    g_btm.remove_result = c.result;
    set(1, OP, kIdx);
    bool started = !c.started;
    run([&] { started = bta_hf_client_sco_remove(&block(1)); });
    EXPECT_EQ(started, c.started) << "result " << int(c.result);
    EXPECT_EQ(sco_idx(1), c.idx_after) << "result " << int(c.result);
    EXPECT_EQ(lines(), kRemoves);
  }
  set(1, OP, kNoIdx);
  bool started = true;
  run([&] { started = bta_hf_client_sco_remove(&block(1)); });
  EXPECT_FALSE(started);
  EXPECT_EQ(lines(), Lines{}) << "nothing to remove";
}

// ---- Creating links -----------------------------------------------------------

struct CreateCase {
  const char *name;
  uint16_t peer_version;
  bool retry_before;
  Lines calls;
  bool retry_after;
};
void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.name; }

class HfScoCreate : public HfScoTest, public ::testing::WithParamInterface<CreateCase> {};

// Outgoing links use set 1: eSCO towards a gateway above 0x0104 (marked for
// one retry as plain SCO), plain SCO towards older ones and on the retry.
TEST_P(HfScoCreate, PicksTheLinkKindByVersionAndRetryMark) {
  const CreateCase &c = GetParam();
  run([&] {
    block(1).peer_version = c.peer_version;
    block(1).retry_with_sco_only = c.retry_before;
    bta_hf_client_sco_create(&block(1), true);
  });
  EXPECT_EQ(lines(), c.calls);
  bool retry = false;
  run([&] { retry = block(1).retry_with_sco_only; });
  EXPECT_EQ(retry, c.retry_after);
  EXPECT_EQ(sco_idx(1), kListenIdx);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HfScoCreate,
    ::testing::Values(CreateCase{"Version0106GetsEsco", 0x0106, false, kOriginates, true},
                      CreateCase{"Version0105GetsEsco", 0x0105, false, kOriginates, true},
                      CreateCase{"Version0104GetsPlainSco", 0x0104, false,
                                 {"mode 0 types 0x033f", "sco use 27 1", "create orig 1 types 0x033f"}, false},
                      CreateCase{"TheRetryIsPlainSco", 0x0106, true,
                                 {"mode 0 types 0x033f", "sco use 27 1", "create orig 1 types 0x033f"}, false}),
    [](const ::testing::TestParamInfo<CreateCase> &info) { return std::string(info.param.name); });

TEST_F(HfScoTest, ListeningClearsTheRetryMarkAndRegistersOnlyForASlotItGot) {
  run([] {
    block(1).retry_with_sco_only = true;
    bta_hf_client_sco_create(&block(1), false);
  });
  EXPECT_EQ(lines(), kListens);
  bool retry = true;
  run([&] { retry = block(1).retry_with_sco_only; });
  EXPECT_FALSE(retry);

  g_btm.create_result = BTM_NO_RESOURCES;
  run([] { bta_hf_client_sco_create(&block(2), false); });
  EXPECT_EQ(lines(), Lines{"create orig 0 types 0x033f"}) << "no registration without a slot";
  EXPECT_EQ(sco_idx(2), kNoIdx);
}

// ---- The phone's requests -----------------------------------------------------

// tx/rx bandwidth, latency and effort "don't care", the set's voice setting
// and packet types.
struct ParamCase {
  const char *name;
  uint8_t link_type;
  uint16_t codec;
  const char *rsp;
};
void PrintTo(const ParamCase &c, std::ostream *os) { *os << c.name; }

class HfScoAccept : public HfScoTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(HfScoAccept, AnswersWithTheSetOfTheRequestAndCodec) {
  const ParamCase &c = GetParam();
  set(1, LI, kIdx);
  run([&] { block(1).negotiated_codec = c.codec; });
  request(1, c.link_type);
  EXPECT_EQ(lines(), (Lines{"sco use 27 1", c.rsp}));
  EXPECT_EQ(sco_state(1), OG);
  bool timer = false;
  run([&] { timer = block(1).sco_req_tmr_on; });
  EXPECT_TRUE(timer) << "the request timer runs";
}

INSTANTIATE_TEST_SUITE_P(
    Sets, HfScoAccept,
    ::testing::Values(
        ParamCase{"PlainScoTakesSet0", BTM_LINK_TYPE_SCO, BTA_HF_CLIENT_CODEC_CVSD,
                  "rsp 5 status 0 bw 8000/8000 latency 0xffff voice 0x0060 types 0x03c7 effort 0xff"},
        ParamCase{"PlainScoTakesSet0WhateverTheCodec", BTM_LINK_TYPE_SCO, BTA_HF_CLIENT_CODEC_MSBC,
                  "rsp 5 status 0 bw 8000/8000 latency 0xffff voice 0x0060 types 0x03c7 effort 0xff"},
        ParamCase{"EscoForCvsdTakesSet1", BTM_LINK_TYPE_ESCO, BTA_HF_CLIENT_CODEC_CVSD,
                  "rsp 5 status 0 bw 8000/8000 latency 0xffff voice 0x0060 types 0x033f effort 0xff"},
        ParamCase{"EscoForMsbcTakesSet2", BTM_LINK_TYPE_ESCO, BTA_HF_CLIENT_CODEC_MSBC,
                  "rsp 5 status 0 bw 8000/8000 latency 0xffff voice 0x0063 types 0x0388 effort 0xff"}),
    [](const ::testing::TestParamInfo<ParamCase> &info) { return std::string(info.param.name); });

TEST_F(HfScoTest, TheParameterSetsAreAsTabled) {
  struct Row {
    uint16_t latency, voice, types;
    uint8_t effort;
  };
  const Row rows[BTA_HF_CLIENT_ESCO_NUM_PARAMS] = {
      {10, 0x0060, 0x03C7, 1}, {10, 0x0060, 0x033F, 1}, {13, 0x0063, 0x0388, 2}, {12, 0x0060, 0x033F, 2}};
  for (int i = 0; i < BTA_HF_CLIENT_ESCO_NUM_PARAMS; ++i) {
    const tBTM_ESCO_SETTINGS &p = bta_hf_client_esco_params[i];
    EXPECT_EQ(p.tx_bw, 8000u) << i;
    EXPECT_EQ(p.rx_bw, 8000u) << i;
    EXPECT_EQ(p.max_latency, rows[i].latency) << i;
    EXPECT_EQ(p.voice_contfmt, rows[i].voice) << i;
    EXPECT_EQ(p.packet_types, rows[i].types) << i;
    EXPECT_EQ(p.retrans_effort, rows[i].effort) << i;
  }
}

// A device that is not listening, or one listening while another device
// has audio set up or up, is refused with 0x0F; the refused device stays
// where it was (listening or opening).
TEST_F(HfScoTest, RefusesWhenNotListeningOrAnotherDeviceHasAudio) {
  struct Case {
    uint8_t own;
    uint8_t other;
    uint16_t other_idx;
    bool refused;
  };
  const Case cases[] = {
      {LI, OP, 4, true},     {LI, OG, 4, true},      {LI, CG, 4, true},
      {LI, LI, 4, false},    {LI, OP, kNoIdx, false},  // the other's state without a slot does not count
      {OG, SD, kNoIdx, true},
  };
  for (const Case &c : cases) {
    set(1, c.own, kIdx);
    set(2, c.other, c.other_idx);
    request(1, BTM_LINK_TYPE_ESCO);
    const Lines got = lines();
    ASSERT_FALSE(got.empty());
    if (c.refused) {
      EXPECT_EQ(got, Lines{"rsp 5 status 15"}) << int(c.own) << "/" << int(c.other);
      EXPECT_EQ(sco_state(1), c.own);
    } else {
      EXPECT_EQ(got.back().rfind("rsp 5 status 0 ", 0), 0u) << got.back();
      EXPECT_EQ(sco_state(1), OG);
    }
    run([] {
      bta_sys_stop_timer(&block(1).sco_req_timer);
      block(1).sco_req_tmr_on = false;
    });
  }
}

// Within 1300 ms of an accepted request one more request waits for the
// timer and is answered when it expires; any further one is dropped.
TEST_F(HfScoTest, ARequestSoonAfterAnAcceptedOneWaitsForTheTimer) {
  set(1, LI, kIdx);
  request(1, BTM_LINK_TYPE_ESCO);
  EXPECT_EQ(lines().size(), 2u);
  set(1, LI, kIdx);  // that link failed; the slot listens again
  request(1, BTM_LINK_TYPE_SCO);
  {
    qxtest::LogCapture log;
    request(1, BTM_LINK_TYPE_ESCO);
    EXPECT_TRUE(log.contains("sco_conn_req_tmr_data already exist"));
  }
  EXPECT_EQ(lines(), Lines{}) << "held";
  EXPECT_EQ(sco_state(1), LI);
  after_ms(1290);
  EXPECT_EQ(lines(), Lines{});
  after_ms(10);
  EXPECT_EQ(lines(), (Lines{"sco use 27 1",
                            "rsp 5 status 0 bw 8000/8000 latency 0xffff voice 0x0060 types 0x03c7 effort 0xff"}))
      << "the held (plain SCO) request, not the dropped one";
  EXPECT_EQ(sco_state(1), OG);
  bool held = true;
  run([&] { held = block(1).p_sco_req != nullptr; });
  EXPECT_FALSE(held);
}

// After a link went down, requests wait until 600 ms have passed; a
// running timer with more time left keeps it.
TEST_F(HfScoTest, ALinkDownHoldsRequestsFor600Ms) {
  set(1, OP, kIdx);
  conn_action(bta_hf_client_sco_conn_close, 1);
  EXPECT_EQ(lines(), cat(cat({"audio 0x0000 0 0"}, kListens), {"sco close 27 1", "sco unuse 27 1", "AUDIO_CLOSE"}));
  EXPECT_EQ(sco_state(1), LI);
  set(1, LI, kIdx);
  request(1, BTM_LINK_TYPE_ESCO);
  EXPECT_EQ(lines(), Lines{});
  after_ms(590);
  EXPECT_EQ(lines(), Lines{});
  after_ms(10);
  const Lines got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].rfind("rsp 5 status 0 ", 0), 0u);

  // Accepted just now (1300 ms running): a link down keeps the longer wait.
  set(1, OP, kIdx);
  after_ms(500);
  conn_action(bta_hf_client_sco_conn_close, 1);
  lines();
  set(1, LI, kIdx);
  request(1, BTM_LINK_TYPE_ESCO);
  after_ms(700);
  EXPECT_EQ(lines(), Lines{}) << "800 ms of the 1300 have passed";
  after_ms(100);
  EXPECT_EQ(lines().size(), 2u);
}

// ---- The link manager's callbacks ----------------------------------------------

TEST_F(HfScoTest, TheConnectedCallbackOpensOnlyTheDevicesOwnLink) {
  set(1, OG, kIdx);
  run([] { bta_hf_client_sco_conn_cback(kIdx); });
  EXPECT_EQ(take_posted(), Lines{"post BTA_HF_CLIENT_SCO_OPEN_EVT"});
  EXPECT_EQ(lines(), Lines{});

  g_btm.sco_addr = kOther;  // a link for another address on the device's slot
  run([] { bta_hf_client_sco_conn_cback(kIdx); });
  EXPECT_EQ(take_posted(), Lines{});
  EXPECT_EQ(lines(), kRemoves);
  EXPECT_EQ(sco_state(1), SD);

  qxtest::LogCapture log;
  run([] { bta_hf_client_sco_conn_cback(9); });
  EXPECT_TRUE(log.contains("wrong SCO handle to control block 9"));
  EXPECT_EQ(lines(), Lines{});
  EXPECT_EQ(take_posted(), Lines{});
}

TEST_F(HfScoTest, TheDisconnectedCallbackClosesTheDevicesLink) {
  set(2, OP, kIdx);
  run([] {
    bta_hf_client_sco_disc_cback(kIdx);
    bta_hf_client_sco_disc_cback(9);
  });
  const Lines posted = take_posted();
  EXPECT_EQ(posted, Lines{"post BTA_HF_CLIENT_SCO_CLOSE_EVT"});
}

TEST_F(HfScoTest, TheRequestCallbackAnswersOnlyConnectionRequestsOfKnownSlots) {
  set(1, LI, kListenIdx);
  run([] {
    tBTM_ESCO_EVENT evt;
    memset(&evt, 0, sizeof evt);
    evt.chg_evt.sco_inx = kListenIdx;
    bta_hf_client_esco_connreq_cback(BTM_ESCO_CHG_EVT, &evt);
  });
  EXPECT_EQ(lines(), Lines{}) << "a change of parameters is ignored";
  qxtest::LogCapture log;
  request(1, BTM_LINK_TYPE_ESCO, 9);
  EXPECT_TRUE(log.contains("wrong sco handle to control block 9"));
  EXPECT_EQ(lines(), Lines{});
  request(1, BTM_LINK_TYPE_ESCO, kListenIdx);
  EXPECT_EQ(lines().size(), 2u);
}

// ---- Link up and link down ------------------------------------------------------

TEST_F(HfScoTest, LinkUpTellsTheCallOutTheHandleAndRaisesTheCodecsEvent) {
  for (uint16_t codec : {BTA_HF_CLIENT_CODEC_CVSD, BTA_HF_CLIENT_CODEC_MSBC}) {
    set(1, OG, kIdx);
    run([&] {
      block(1).negotiated_codec = codec;
      block(1).retry_with_sco_only = true;
    });
    conn_action(bta_hf_client_sco_conn_open, 1);
    EXPECT_EQ(lines(), (Lines{"sco open 27 1", "audio 0x0180 0 2",
                              codec == BTA_HF_CLIENT_CODEC_MSBC ? "AUDIO_MSBC_OPEN" : "AUDIO_OPEN"}));
    EXPECT_EQ(sco_state(1), OP);
    bool retry = true;
    run([&] { retry = block(1).retry_with_sco_only; });
    EXPECT_FALSE(retry);
  }
}

// A failed eSCO attempt with the retry mark and the service level up is
// tried once more as plain SCO, and nothing else happens; without either,
// the link is down.
TEST_F(HfScoTest, AFailedEscoAttemptIsRetriedOnceAsPlainSco) {
  set(1, OG, kIdx);
  run([] { block(1).retry_with_sco_only = true; });
  conn_action(bta_hf_client_sco_conn_close, 1);
  EXPECT_EQ(lines(), (Lines{"mode 0 types 0x033f", "sco use 27 1", "create orig 1 types 0x033f"}));
  EXPECT_EQ(sco_state(1), OG);
  EXPECT_EQ(sco_idx(1), kListenIdx);

  conn_action(bta_hf_client_sco_conn_close, 1);
  EXPECT_EQ(lines(), cat(cat({"audio 0x0000 0 0"}, kListens), {"sco close 27 1", "sco unuse 27 1", "AUDIO_CLOSE"}));
  EXPECT_EQ(sco_state(1), LI);

  set(1, OG, kIdx);
  run([] {
    block(1).retry_with_sco_only = true;
    block(1).svc_conn = false;
  });
  conn_action(bta_hf_client_sco_conn_close, 1);
  EXPECT_EQ(lines().back(), "AUDIO_CLOSE") << "no retry without the service level";
}

// An outgoing link the link manager refuses gets no callback: the attempt
// ends at once as a link-down ends it (call-out state 0, SCO use given back,
// AUDIO_CLOSE), and the slot listens again unless the phone's ACL link is
// gone. Started by the unit's open, by a close crossed with an open (the
// link-down that ran it reports the close once), and by the retry as plain
// SCO; the retry mark goes too.
TEST_F(HfScoTest, AnOutgoingLinkTheLinkManagerRefusesEndsTheAttempt) {
  const Lines kEnds = {"audio 0x0000 0 0", "sco unuse 27 1", "AUDIO_CLOSE"};
  const Lines kDownEnds = {"sco close 27 1", "sco unuse 27 1", "AUDIO_CLOSE"};
  const Lines kRetries = {"mode 0 types 0x033f", "sco use 27 1", "create orig 1 types 0x033f"};
  enum class From { kOpen, kCloseOpen, kRetry };
  struct Case {
    const char *name;
    From from;
    tBTM_RESULT refusal;
    Lines calls;
    uint16_t idx_after;
  };
  const Case cases[] = {
      {"open, no slot free", From::kOpen, BTM_NO_RESOURCES, cat(cat(cat(kRemoves, kOriginates), kListens), kEnds),
       kListenIdx},
      {"open, no ACL link", From::kOpen, BTM_UNKNOWN_ADDR, cat(cat(kRemoves, kOriginates), kEnds), kNoIdx},
      {"close crossed with open", From::kCloseOpen, BTM_NO_RESOURCES,
       cat(cat(cat({"audio 0x0000 0 0"}, kOriginates), kListens), kDownEnds), kListenIdx},
      {"close crossed with open, no ACL link", From::kCloseOpen, BTM_UNKNOWN_ADDR,
       cat(cat({"audio 0x0000 0 0"}, kOriginates), kDownEnds), kNoIdx},
      {"retry as plain SCO", From::kRetry, BTM_UNKNOWN_ADDR,
       cat(cat(cat(kRetries, {"audio 0x0000 0 0"}), kListens), kDownEnds), kListenIdx},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_btm.orig_result = c.refusal;
    switch (c.from) {
      case From::kOpen:
        set(1, LI, kIdx);
        conn_action(bta_hf_client_sco_open, 1);
        break;
      case From::kCloseOpen:
        set(1, CO, kIdx);
        conn_action(bta_hf_client_sco_conn_close, 1);
        break;
      case From::kRetry:
        set(1, OG, kIdx);
        run([] { block(1).retry_with_sco_only = true; });
        conn_action(bta_hf_client_sco_conn_close, 1);
        break;
    }
    EXPECT_EQ(lines(), c.calls);
    EXPECT_EQ(sco_state(1), LI);
    EXPECT_EQ(sco_idx(1), c.idx_after);
    bool retry = true;
    run([&] { retry = block(1).retry_with_sco_only; });
    EXPECT_FALSE(retry);

    // Audio can be opened again; a later shutdown leaves the slot shut.
    g_btm.orig_result = BTM_CMD_STARTED;
    set(1, LI, kIdx);
    conn_action(bta_hf_client_sco_open, 1);
    EXPECT_EQ(lines(), cat(kRemoves, kOriginates));
    EXPECT_EQ(sco_state(1), OG);
    set(1, LI, c.idx_after);
    run([] { bta_hf_client_sco_shutdown(&block(1)); });
    EXPECT_EQ(sco_state(1), SD);
    lines();
    after_ms(600);
    set(1, SD, kNoIdx);
    run([] { block(1).retry_with_sco_only = false; });
  }
}

TEST_F(HfScoTest, LinkDownClosesTheConnectionWhenAskedAndIgnoresADeviceWithoutALink) {
  set(1, ST, kIdx);
  run([] { block(1).sco_close_rfc = true; });
  conn_action(bta_hf_client_sco_conn_close, 1);
  EXPECT_EQ(lines(), (Lines{"audio 0x0000 0 0", "sco close 27 1", "sco unuse 27 1", "AUDIO_CLOSE", "rfc close 1"}));
  EXPECT_EQ(sco_state(1), SD);

  set(2, LI, kNoIdx);
  conn_action(bta_hf_client_sco_conn_close, 2);
  EXPECT_EQ(lines(), Lines{});
}

TEST_F(HfScoTest, TheConnectionsActionsDriveTheEvents) {
  set(1, SD, kNoIdx);
  conn_action(bta_hf_client_sco_listen, 1);
  EXPECT_EQ(lines(), kListens);
  EXPECT_EQ(sco_state(1), LI);
  set(1, LI, kIdx);
  conn_action(bta_hf_client_sco_open, 1);
  EXPECT_EQ(lines(), cat(kRemoves, kOriginates));
  // Close without a slot does nothing, with one it runs the event.
  set(1, OG, kNoIdx);
  conn_action(bta_hf_client_sco_close, 1);
  EXPECT_EQ(sco_state(1), OG);
  set(1, OG, kIdx);
  conn_action(bta_hf_client_sco_close, 1);
  EXPECT_EQ(sco_state(1), OC);
  run([] { bta_hf_client_sco_shutdown(&block(1)); });
  EXPECT_EQ(sco_state(1), ST);
}

// Shutting the slot down gives up a held request and its timer: the slot
// it was for is gone, and the block may be given up next.
TEST_F(HfScoTest, ShutdownDropsAHeldRequestAndStopsTheTimer) {
  set(1, LI, kIdx);
  request(1, BTM_LINK_TYPE_ESCO);
  set(1, LI, kIdx);
  request(1, BTM_LINK_TYPE_ESCO);
  lines();
  run([] { bta_hf_client_sco_shutdown(&block(1)); });
  EXPECT_EQ(lines(), kRemoves);
  bool held = true, timer = true;
  run([&] {
    held = block(1).p_sco_req != nullptr;
    timer = block(1).sco_req_tmr_on || block(1).sco_req_timer.in_use;
  });
  EXPECT_FALSE(held);
  EXPECT_FALSE(timer);
  after_ms(1300);
  EXPECT_EQ(lines(), Lines{}) << "nothing answered later";
}

TEST_F(HfScoTest, TheCodecPathIsTheSetUpStateWithHandle0) {
  run([] { bta_hf_client_sco_codec_nego(); });
  EXPECT_EQ(lines(), Lines{"audio 0x0000 0 3"});
}

}  // namespace
}  // namespace hftest
