// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// SDP's connections on the air against the scripted controller, through the
// real L2CAP: a remote device (the L2CAP peer) answers the pages and the
// channels of PSM 1, and the timer lists are advanced by hand. How each link
// or channel outcome ends a search, retries on one shared count 200 ms and
// 300 ms apart, a cancel while a retry waits, what both sides put in their
// configuration, and an incoming channel that finds every block busy. Then
// the peer as a server to our client, its responses well formed or not:
// each malformed count, length or element ends the search with its status,
// a continuation that brings nothing new ends it while small parts still
// complete, and no request carries bytes from beyond a response. Every frame the stack
// sent passes the tshark check.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bte_main.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "hci_snoop_wraps.h"
#include "hcidefs.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_peer.h"
#include "scripted_controller.h"
#include "sdp_api.h"
#include "sdp_elements.h"
#include "sdp_int.h"
#include "stack_rig.h"
#include "temp_dir.h"
#include "text_format.h"

namespace sdpair {
namespace {

using namespace std::chrono_literals;
using qxtest::Bytes;
using qxtest::fmt;
using qxtest::L2capPeer;
namespace air = qxtest::l2cap;
namespace h4 = qxtest::h4;
using Statuses = std::vector<uint16_t>;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kAclSize = 192;
constexpr uint16_t kOpCreateConnection = 0x0405;

Statuses g_done;
void done_cb(tSDP_STATUS status) { g_done.push_back(status); }

class SdpAirTest : public l2cair::AirScene {
 protected:
  void SetUp() override {
    g_done.clear();
    ASSERT_NO_FATAL_FAILURE(l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_));
    run([] {
      l2c_init();
      sdp_init();
      l2cair::controller_buffers(kAclSize, 8);
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (const tSDP_CONN &ccb : sdp_cb.ccb) {
        EXPECT_EQ(ccb.con_state, SDP_STATE_IDLE) << "an SDP block is still in use";
        EXPECT_FALSE(ccb.retry_timer.in_use) << "a retry timer still runs";
        EXPECT_FALSE(ccb.timer_entry.in_use) << "an inactivity timer still runs";
      }
      l2cair::release_l2cap();
      L2CA_Deregister(SDP_PSM);
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_);
  }

  Statuses done() {
    flush();
    Statuses out;
    run([&] { out.swap(g_done); });
    return out;
  }
  // Lets `units` 100-ms units pass on the quick list.
  void quick_units(int units) {
    flush();
    run([units] {
      for (int i = 0; i < units; ++i) btu_process_quick_timer_evt();
    });
  }

  bool search(int db = 0) {
    bool started = false;
    run([&] { started = SDP_ServiceSearchRequest(kPeer, db_(db), done_cb); });
    return started;
  }
  bool cancel(int db = 0) {
    bool ok = false;
    run([&] { ok = SDP_CancelServiceSearch(db_(db)); });
    return ok;
  }
  tSDP_DISC_DB *db_(int i) { return reinterpret_cast<tSDP_DISC_DB *>(db_mem_[i]); }

  // The page a search starts; the peer answers it with `status`.
  void page_ends(uint8_t status) {
    ASSERT_TRUE(peer_->wait_hci_command(kOpCreateConnection, 2s)) << "no page";
    peer_->connection_complete(status, status == 0 ? kHandle : 0x0000);
    if (status != 0) return;
    l2cair::link_read(script_, kHandle, kPeerAddr);
    const auto info = peer_->wait_command(air::kInformationRequest, 2s);
    ASSERT_TRUE(info);
    Bytes mask;
    air::put_le32(mask, L2CAP_EXTFEA_SUPPORTED_MASK & ~L2CAP_EXTFEA_FIXED_CHNLS);
    peer_->send_signalling(kHandle, {air::information_response(info->cmd.id, L2CAP_INFO_EXT_FEATURES, 0, mask)});
  }

  // The next Connection Request on PSM 1; its source CID.
  uint16_t connection_request() {
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    if (!req) {
      std::string seen;
      for (const std::string &c : peer_->commands_seen()) seen += "\n  " + c;
      ADD_FAILURE() << "no Connection Request; the stack sent:" << seen;
      return 0;
    }
    EXPECT_EQ(req->cmd.u16(0), SDP_PSM);
    last_req_id_ = req->cmd.id;
    return req->cmd.u16(2);
  }
  void refuse(uint16_t scid, uint16_t result) {
    peer_->send_signalling(kHandle, {air::connection_response(last_req_id_, 0x0000, scid, result)});
    flush();
  }

  // The search's channel accepted as `dcid`; returns our Configuration
  // Request.
  air::SigCommand accept(uint16_t scid, uint16_t dcid) {
    peer_->send_signalling(kHandle, {air::connection_response(last_req_id_, dcid, scid, L2CAP_CONN_OK)});
    const auto cfg = peer_->wait_command(air::kConfigurationRequest, 2s);
    if (!cfg) ADD_FAILURE() << "no Configuration Request";
    return cfg ? cfg->cmd : air::SigCommand{};
  }
  // The peer's Configuration Request with `options`; returns our answer.
  air::SigCommand peer_configures(uint16_t scid, const Bytes &options) {
    peer_->send_signalling(kHandle, {air::configuration_request(peer_->next_id(), scid, 0, options)});
    const auto rsp = peer_->wait_command(air::kConfigurationResponse, 2s);
    if (!rsp) ADD_FAILURE() << "no Configuration Response";
    return rsp ? rsp->cmd : air::SigCommand{};
  }
  // The peer takes our Configuration Request with `result`.
  void peer_answers_config(const air::SigCommand &our_req, uint16_t scid, uint16_t result) {
    peer_->send_signalling(kHandle, {air::configuration_response(our_req.id, scid, 0, result)});
    flush();
  }
  // The stack's Disconnection Request, answered.
  void answer_disconnection() {
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    ASSERT_TRUE(disc) << "no Disconnection Request";
    peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    flush();
  }
  // The MTU the first block keeps for the peer, and its state.
  uint16_t rem_mtu() {
    uint16_t mtu = 0;
    run([&] { mtu = sdp_cb.ccb[0].rem_mtu_size; });
    return mtu;
  }
  uint8_t state() {
    uint8_t s = 0;
    run([&] { s = sdp_cb.ccb[0].con_state; });
    return s;
  }
  size_t count(uint8_t code) {
    size_t n = 0;
    for (const air::Frame &f : peer_->frames())
      if (f.cid == air::kSignallingCid)
        for (const air::SigCommand &c : air::parse_signalling(f.payload)) n += c.code == code;
    return n;
  }

  // ---- The peer as an SDP server ----
  static constexpr uint16_t kPeerCid = 0x0070;
  // A search into the big database (`room` bytes of it), its channel up;
  // returns our channel id after the first request was taken into `*first`.
  uint16_t configured_search(bool search_attr, uint32_t room, Bytes *first, uint16_t uuid = 0x1200) {
    tSDP_UUID_VAL u{};
    u.len = 2;
    u.uu.uuid16 = uuid;
    bool started = false;
    run([&] {
      tSDP_DISC_DB *p_db = big_db();
      started = SDP_InitDiscoveryDb(p_db, room, 1, &u, 0, nullptr) &&
                (search_attr ? SDP_ServiceSearchAttributeRequest(kPeer, p_db, done_cb)
                             : SDP_ServiceSearchRequest(kPeer, p_db, done_cb));
    });
    EXPECT_TRUE(started);
    if (!paged_) page_ends(0x00);
    paged_ = true;
    const uint16_t scid = connection_request();
    const air::SigCommand ours = accept(scid, kPeerCid);
    peer_configures(scid, air::mtu_option(672));
    peer_answers_config(ours, scid, L2CAP_CFG_OK);
    *first = next_request();
    return scid;
  }
  // The stack's next SDP request (empty when none came).
  Bytes next_request(std::chrono::milliseconds wait = 2s) {
    const auto f = peer_->wait_frame(kPeerCid, wait);
    return f ? f->payload : Bytes{};
  }
  // The peer's response on our channel; returns the request it led to.
  Bytes respond(uint16_t scid, const Bytes &rsp, std::chrono::milliseconds wait = 2s) {
    peer_->send_frame(kHandle, scid, rsp);
    return next_request(wait);
  }
  // The search ended: the stack disconnects, and its one completion.
  Statuses ended() {
    answer_disconnection();
    return done();
  }
  tSDP_DISC_DB *big_db() { return reinterpret_cast<tSDP_DISC_DB *>(big_db_mem_); }

  alignas(8) uint8_t big_db_mem_[8192] = {};
  bool paged_ = false;

  uint8_t last_req_id_ = 0;
  alignas(8) uint8_t db_mem_[5][512] = {};
};

// ---- The connect-result table ----

struct LinkRow {
  uint8_t hci_status;
  uint16_t completes_with;
};
constexpr LinkRow kLinkRows[] = {
    {0x05, SDP_SECURITY_ERR}, {0x06, SDP_SECURITY_ERR},  {0x0E, SDP_SECURITY_ERR},
    {0x18, SDP_SECURITY_ERR}, {0x29, SDP_SECURITY_ERR},  {0x0F, SDP_CONN_REJECTED},
};

class LinkOutcome : public SdpAirTest, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(LinkOutcome, EndsTheSearchAtOnceWithItsStatus) {
  ASSERT_TRUE(search());
  page_ends(GetParam().hci_status);
  EXPECT_EQ(done(), Statuses{GetParam().completes_with});
  quick_units(10);
  EXPECT_FALSE(peer_->wait_hci_command(kOpCreateConnection, 50ms)) << "paged again";
  EXPECT_EQ(done(), Statuses{});
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkOutcome, ::testing::ValuesIn(kLinkRows),
                         [](const auto &info) { return fmt("status_%02x", info.param.hci_status); });

// Result 4 six times: five retries, each after 200 ms, then 0xFFF1.
TEST_F(SdpAirTest, SixRefusalsWithResult4GiveFiveRetries200msApartThenConnFailed) {
  ASSERT_TRUE(search());
  page_ends(0x00);
  for (int attempt = 0; attempt < 6; ++attempt) {
    const uint16_t scid = connection_request();
    refuse(scid, L2CAP_CONN_NO_RESOURCES);
    if (attempt == 5) break;
    EXPECT_EQ(done(), Statuses{}) << attempt;
    quick_units(1);
    EXPECT_FALSE(peer_->wait_command(air::kConnectionRequest, 50ms)) << "retried after 100 ms, attempt " << attempt;
    quick_units(1);
  }
  EXPECT_EQ(done(), Statuses{SDP_CONN_FAILED});
  EXPECT_EQ(count(air::kConnectionRequest), 6u);
  quick_units(10);
  EXPECT_FALSE(peer_->wait_command(air::kConnectionRequest, 50ms));
  EXPECT_EQ(count(air::kDisconnectionRequest), 0u);
}

// Two page timeouts (300 ms apart) use up two of the five: four refusals
// end the search, where alone it takes six.
TEST_F(SdpAirTest, PageTimeoutsAndRefusalsShareOneRetryCount) {
  ASSERT_TRUE(search());
  for (int page = 0; page < 2; ++page) {
    page_ends(HCI_ERR_PAGE_TIMEOUT);
    EXPECT_EQ(done(), Statuses{}) << page;
    quick_units(2);
    EXPECT_FALSE(peer_->wait_hci_command(kOpCreateConnection, 50ms)) << "paged again after 200 ms";
    quick_units(1);
  }
  page_ends(0x00);
  for (int attempt = 0; attempt < 4; ++attempt) {
    refuse(connection_request(), L2CAP_CONN_NO_RESOURCES);
    if (attempt < 3) {
      EXPECT_EQ(done(), Statuses{}) << attempt;
      quick_units(2);
    }
  }
  EXPECT_EQ(done(), Statuses{SDP_CONN_FAILED});
  EXPECT_EQ(count(air::kConnectionRequest), 4u);
}

// A cancel while the retry waits completes at once and sends nothing more:
// L2CAP has already released the refused channel, and has given its id to
// the peer's own SDP channel, which stays up.
TEST_F(SdpAirTest, ACancelDuringTheRetryWaitCompletesAtOnceAndSendsNothing) {
  ASSERT_TRUE(search());
  page_ends(0x00);
  const uint16_t refused = connection_request();
  refuse(refused, L2CAP_CONN_NO_RESOURCES);
  // L2CAP hands out freed ids last: the ids before it are taken and freed.
  run([&] {
    std::vector<tL2C_CCB *> taken;
    while (l2cb.free_chnl_first != nullptr && l2cb.free_chnl_first != &l2cb.channels[refused - L2CAP_BASE_APPL_CID])
      taken.push_back(l2cu_allocate_ccb(nullptr, 0));
    for (tL2C_CCB *p_ccb : taken) l2cu_release_ccb(p_ccb);
  });
  peer_->send_signalling(kHandle, {air::connection_request(0x77, SDP_PSM, 0x0090)});
  const auto rsp = peer_->wait_command(air::kConnectionResponse, 2s);
  ASSERT_TRUE(rsp);
  ASSERT_EQ(rsp->cmd.u16(4), L2CAP_CONN_OK);
  ASSERT_EQ(rsp->cmd.u16(0), refused) << "the scene needs the refused channel's id given again";
  ASSERT_TRUE(peer_->wait_command(air::kConfigurationRequest, 2s));

  EXPECT_TRUE(cancel());
  EXPECT_EQ(done(), Statuses{SDP_CANCEL});
  quick_units(10);
  EXPECT_FALSE(peer_->wait_command(air::kConnectionRequest, 50ms));
  EXPECT_FALSE(peer_->wait_command(air::kDisconnectionRequest, 50ms));
  EXPECT_EQ(count(air::kConnectionRequest), 1u);
  run([&] {
    const tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, refused);
    ASSERT_NE(p_ccb, nullptr);
    EXPECT_EQ(p_ccb->chnl_state, CST_CONFIG);
  });
  // The peer closes its channel; the server block goes with it.
  peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), refused, 0x0090)});
  ASSERT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
  EXPECT_EQ(done(), Statuses{});
}

// The peer refuses our configuration (result 2, rejected): the channel is
// disconnected and the search completes with 0xFFF2.
TEST_F(SdpAirTest, AConfigurationThePeerRefusesEndsTheSearchWithCfgFailed) {
  ASSERT_TRUE(search());
  page_ends(0x00);
  const uint16_t scid = connection_request();
  const air::SigCommand ours = accept(scid, 0x0070);
  peer_answers_config(ours, scid, L2CAP_CFG_FAILED_NO_REASON);
  answer_disconnection();
  EXPECT_EQ(done(), Statuses{SDP_CFG_FAILED});
}

// ---- Configuration on the wire ----

// Ours asks for MTU 672 and nothing else (the infinite flush timeout is
// left out); our answer to an acceptable request carries no option.
TEST_F(SdpAirTest, OurRequestCarriesMtu672AndOurAnswersKeepThePeersMtuUpTo672) {
  struct Case {
    const char *name;
    uint16_t peer_mtu;
    uint16_t kept;
  };
  for (const Case c : {Case{"mtu 1000", 1000, SDP_MTU_SIZE}, Case{"mtu 48", 48, 48}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(search());
    if (c.peer_mtu == 1000) page_ends(0x00);
    const uint16_t scid = connection_request();
    const air::SigCommand ours = accept(scid, 0x0070);
    EXPECT_EQ(ours.u16(0), 0x0070);
    const auto opts = ours.options(4);
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(opts[0].type, 0x01);
    EXPECT_EQ(opts[0].value, (Bytes{0xA0, 0x02}));
    const air::SigCommand rsp = peer_configures(scid, air::mtu_option(c.peer_mtu));
    EXPECT_EQ(rsp.u16(0), 0x0070);
    EXPECT_EQ(rsp.u16(4), L2CAP_CFG_OK);
    EXPECT_TRUE(rsp.options(6).empty());
    peer_answers_config(ours, scid, L2CAP_CFG_OK);
    EXPECT_EQ(state(), SDP_STATE_CONNECTED);
    EXPECT_EQ(rem_mtu(), c.kept);
    // The peer ends the configured search: it has what it collected.
    peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), scid, 0x0070)});
    ASSERT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
    EXPECT_EQ(done(), Statuses{SDP_SUCCESS});
  }
}

// A peer proposing ERTM or streaming mode is answered with result 1 and
// basic mode; its next request in basic mode is accepted.
TEST_F(SdpAirTest, APeerAskingForErtmOrStreamingIsAnsweredWithBasicModeAndResult1) {
  for (uint8_t mode : {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_STREAM_MODE}) {
    SCOPED_TRACE(fmt("mode %u", mode));
    ASSERT_TRUE(search());
    if (mode == L2CAP_FCR_ERTM_MODE) page_ends(0x00);
    const uint16_t scid = connection_request();
    const air::SigCommand ours = accept(scid, 0x0070);
    const air::SigCommand rsp = peer_configures(scid, air::fcr_option(mode, 10, 3, 2000, 12000, 600));
    EXPECT_EQ(rsp.u16(4), L2CAP_CFG_UNACCEPTABLE_PARAMS);
    const auto opts = rsp.options(6);
    ASSERT_EQ(opts.size(), 1u);
    EXPECT_EQ(opts[0].type, 0x04);
    ASSERT_FALSE(opts[0].value.empty());
    EXPECT_EQ(opts[0].value[0], L2CAP_FCR_BASIC_MODE);
    peer_answers_config(ours, scid, L2CAP_CFG_OK);
    EXPECT_EQ(state(), SDP_STATE_CFG_SETUP);
    const air::SigCommand again = peer_configures(scid, air::mtu_option(672));
    EXPECT_EQ(again.u16(4), L2CAP_CFG_OK);
    EXPECT_EQ(state(), SDP_STATE_CONNECTED);
    peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), scid, 0x0070)});
    ASSERT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
    EXPECT_EQ(done(), Statuses{SDP_SUCCESS});
  }
}

// ---- Every block busy ----

// Four searches wait to retry; the peer's own SDP channel gets no answer
// from SDP, and L2CAP refuses it with result 2 after 60 s.
TEST_F(SdpAirTest, AnIncomingChannelWhileAllFourBlocksAreBusyGetsResult2After60s) {
  for (int i = 0; i < SDP_MAX_CONNECTIONS; ++i) {
    ASSERT_TRUE(search(i)) << i;
    if (i == 0) page_ends(0x00);
    refuse(connection_request(), L2CAP_CONN_NO_RESOURCES);
  }
  EXPECT_FALSE(search(SDP_MAX_CONNECTIONS));
  peer_->send_signalling(kHandle, {air::connection_request(0x77, SDP_PSM, 0x0090)});
  flush();
  rig_.advance_main_list(59);
  EXPECT_FALSE(peer_->wait_command(air::kConnectionResponse, 50ms)) << "answered before 60 s";
  rig_.advance_main_list(1);
  const auto rsp = peer_->wait_command(air::kConnectionResponse, 2s);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->cmd.id, 0x77);
  EXPECT_EQ(rsp->cmd.u16(2), 0x0090);
  EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CONN_NO_PSM);
  for (int i = 0; i < SDP_MAX_CONNECTIONS; ++i) EXPECT_TRUE(cancel(i)) << i;
  EXPECT_EQ(done(), Statuses(SDP_MAX_CONNECTIONS, SDP_CANCEL));
}


// ---- The peer as a server to our client --------------------------------------

using namespace sdpwire;

// One record: a Device ID record, as big as wanted with a padding text.
Bytes did_record(std::initializer_list<Bytes> extra) {
  Bytes out = cat({attr(0x0001, seq({uuid16(0x1200)})), attr(0x0200, u16(0x0103)), attr(0x0201, u16(0x0A12)),
                   attr(0x0202, u16(0x4321)), attr(0x0203, u16(0x0102)), attr(0x0205, u16(0x0001))});
  for (const Bytes &e : extra) append(out, e);
  return seq(out);
}

// What the search's database held at its end.
struct Held {
  int records = 0;
  int depth = 0;            // of the deepest element under attribute 0x0100
  uint16_t handles = 0;
  uint32_t last_handle = 0;
  tSDP_STATUS di = 0xFFFF;  // SDP_GetDiRecord(1)
  std::string exe_url;
};

struct MalformedRow {
  const char *name;
  bool search_attr;
  uint32_t room;                    // bytes of database
  std::vector<Bytes> responses;     // in turn, each after the stack's next request
  Statuses status;
  size_t requests;                  // the search's requests in all
  std::function<void(const Held &)> check;
};

Bytes nested(int levels) {
  Bytes inner = u16(0x0BAD);
  for (int i = 0; i < levels; ++i) inner = seq(inner);
  return inner;
}

class ClientAir : public SdpAirTest, public ::testing::WithParamInterface<MalformedRow> {};

TEST_P(ClientAir, AResponseEndsTheSearchWithItsStatusAndNothingFromBeyondItIsSent) {
  const MalformedRow &row = GetParam();
  Bytes first;
  const uint16_t scid = configured_search(row.search_attr, row.room, &first);
  ASSERT_FALSE(first.empty()) << "no first request";
  size_t requests = 1;
  for (size_t i = 0; i < row.responses.size(); ++i) {
    const bool last = i + 1 == row.responses.size();
    // After the last response no request may follow: one would carry bytes
    // read from beyond it.
    if (!respond(scid, row.responses[i], last ? 300ms : 2s).empty()) ++requests;
  }
  EXPECT_EQ(requests, row.requests);
  EXPECT_EQ(ended(), row.status);
  Held held;
  run([&] {
    const tSDP_DISC_DB *p_db = big_db();
    for (const tSDP_DB_REC *p = p_db->p_first_rec; p != nullptr; p = p->p_next_rec) ++held.records;
    if (p_db->p_first_rec != nullptr) {
      const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_db->p_first_rec, 0x0100);
      while (p_attr != nullptr && SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) == DATA_ELE_SEQ_DESC_TYPE) {
        p_attr = p_attr->attr_value.p_sub_attr;
        if (p_attr != nullptr) ++held.depth;
      }
    }
    tSDP_DEV_ID_RESULT r{};
    held.di = SDP_GetDiRecord(1, &r, p_db);
    held.exe_url = r.rec.client_executable_url;
  });
  if (row.check) row.check(held);
}

// Handles 0x00010000 onwards.
std::vector<uint32_t> handles(size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(0x00010000u + static_cast<uint32_t>(i));
  return out;
}

const Bytes kRecord = did_record({attr(0x0204, boolean(true))});
const Bytes kOneList = seq({kRecord});
// A ServiceSearch response of `n` handles whose count says `current`.
Bytes search_rsp_claiming(size_t n, uint16_t current) { return search_rsp(1, handles(n), {}, current); }
// 600 bytes of a list that never ends, with a continuation.
Bytes chunk() { return search_attr_rsp(1, Bytes(600, 0x08), {0x01, 0x02}); }
// The list in ServiceSearchAttribute responses of `n` bytes each, every one
// but the last with a continuation.
std::vector<Bytes> fragments(const Bytes &list, size_t n) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < list.size(); at += n) {
    const size_t end = std::min(list.size(), at + n);
    out.push_back(search_attr_rsp(1, Bytes(list.begin() + static_cast<std::ptrdiff_t>(at),
                                           list.begin() + static_cast<std::ptrdiff_t>(end)),
                                  end < list.size() ? Bytes{0x01, static_cast<uint8_t>(at)} : Bytes{}));
  }
  return out;
}
// One record whose attribute 0x0100 is a text of 3 bytes with a 4-byte
// length of `len32`.
Bytes long_length_list(uint32_t len32) {
  return seq({seq({attr(0x0001, seq({uuid16(0x1200)})), attr(0x0100, cat({{0x27}, be32(len32), {'a', 'b', 'c'}}))})});
}
// A ServiceAttribute's list in two parts, and the start of a
// ServiceSearchAttribute's.
const Bytes kRecordHead(kRecord.begin(), kRecord.begin() + 5);
const Bytes kRecordTail(kRecord.begin() + 5, kRecord.end());
const Bytes kHead(kOneList.begin(), kOneList.begin() + 5);

const MalformedRow kMalformedRows[] = {
    {"cont_state_of_17_bytes", true, 4096, {search_attr_rsp(1, Bytes(10, 0x35), Bytes(17, 0xC5))},
     {SDP_INVALID_CONT_STATE}, 1, nullptr},
    {"collected_beyond_4096_bytes", true, 4096, {chunk(), chunk(), chunk(), chunk(), chunk(), chunk(), chunk()},
     {SDP_INVALID_PDU_SIZE}, 7, nullptr},
    {"error_response", false, 4096, {error_rsp(0, 0x0003)}, {SDP_GENERIC_ERROR}, 1, nullptr},
    {"pdu_wrong_for_the_state", false, 4096, {search_attr_rsp(0, kOneList, {})}, {SDP_GENERIC_ERROR}, 1, nullptr},
    {"outer_length_short_of_the_bytes", true, 4096,
     {search_attr_rsp(0, cat({{0x35, static_cast<uint8_t>(kOneList.size() - 2)}, kOneList, {0x09, 0x00, 0x01}}), {})},
     {SDP_INVALID_CONT_STATE}, 1, [](const Held &h) { EXPECT_EQ(h.records, 0); }},
    {"outer_length_beyond_the_bytes", true, 4096,
     {search_attr_rsp(0, cat({{0x35, static_cast<uint8_t>(kOneList.size() + 1)}, kOneList}), {})},
     {SDP_INVALID_CONT_STATE}, 1, nullptr},
    {"complete_list_not_a_sequence", true, 4096, {search_attr_rsp(0, cat({{0x3D, static_cast<uint8_t>(kOneList.size())}, kOneList}), {})},
     {SDP_INVALID_CONT_STATE}, 1, [](const Held &h) { EXPECT_EQ(h.records, 0); }},
    {"current_record_count_beyond_the_pdu", false, 4096, {search_rsp_claiming(2, 200)}, {SDP_INVALID_CONT_STATE}, 1,
     nullptr},
    {"current_record_count_reaching_a_trailing_state", false, 4096,
     {cat({search_rsp_claiming(1, 2), {0x04, 0xDE, 0xAD, 0xBE, 0xEF}})}, {SDP_INVALID_CONT_STATE}, 1, nullptr},
    {"attribute_list_count_beyond_the_pdu", true, 4096, {search_attr_rsp(0, kOneList, {}, 3000)},
     {SDP_INVALID_CONT_STATE}, 1, nullptr},
    {"continuation_bytes_beyond_the_pdu", true, 4096,
     {pdu(0x07, 0, cat({be16(4), {0x35, 0x02, 0x09, 0x00}, {0x10, 0x01, 0x02}}))}, {SDP_INVALID_CONT_STATE}, 1, nullptr},
    {"header_parameter_length_beyond_the_pdu", true, 4096,
     {pdu(0x07, 0, cat({be16(2), {0x35, 0x00}, {0x00}}), 400)}, {SDP_INVALID_CONT_STATE}, 1, nullptr},
    {"child_longer_than_its_parent", true, 4096,
     {search_attr_rsp(0, seq({seq({attr(0x0001, seq({uuid16(0x1200)})), attr(0x0100, {0x26, 0x0F, 0xA0, 'a', 'b'})})}), {})},
     {SDP_DB_FULL}, 1, [](const Held &h) { EXPECT_EQ(h.records, 1); }},
    {"attribute_id_outside_its_list", true, 4096, {search_attr_rsp(0, seq({seq({attr(0x0001, u8(1)), {0x09, 0x00}})}), {})},
     {SDP_DB_FULL}, 1, nullptr},
    {"64_nested_sequences", true, 4096, {search_attr_rsp(0x4242, seq({seq({attr(0x0100, nested(64))})}), {})},
     {SDP_SUCCESS}, 1, [](const Held &h) {
       EXPECT_EQ(h.records, 1);
       EXPECT_EQ(h.depth, 5) << "the sequence at level 5 holds nothing";
     }},
    {"a_transaction_id_not_the_requests", true, 4096, {search_attr_rsp(0xBEEF, kOneList, {})}, {SDP_SUCCESS}, 1,
     [](const Held &h) { EXPECT_EQ(h.records, 1); }},
    {"database_too_small_for_the_second_record", true,
     sizeof(tSDP_DISC_DB) + sizeof(tSDP_DB_REC) + 2 * sizeof(tSDP_DB_ATTR) + 8,
     {search_attr_rsp(0, seq({seq({attr(0x0001, seq({uuid16(0x1200)}))}), seq({attr(0x0001, seq({uuid16(0x1200)})), attr(0x0100, text(std::string(300, 't')))})}), {})},
     {SDP_DB_FULL}, 1, [](const Held &h) { EXPECT_EQ(h.records, 1); }},
    {"device_id_exe_url_a_sequence", false, 4096,
     {search_rsp(0, {0x00010000}, {}), attr_rsp(0, did_record({attr(0x000B, seq({url("http://a"), url("http://b")})), attr(0x0204, boolean(true))}), {})},
     {SDP_SUCCESS}, 2, [](const Held &h) {
       EXPECT_EQ(h.di, SDP_SUCCESS);
       EXPECT_EQ(h.exe_url, "");
     }},
    {"device_id_without_0x0204", false, 4096, {search_rsp(0, {0x00010000}, {}), attr_rsp(0, did_record({}), {})},
     {SDP_SUCCESS}, 2, [](const Held &h) { EXPECT_EQ(h.di, SDP_ERR_ATTR_NOT_PRESENT); }},
    // A continuation is followed only after a response that brought
    // something new: each request restarts the inactivity timer, so a peer
    // answering every request with nothing new would hold the block for
    // ever.
    {"search_continuation_with_no_handle", false, 4096,
     {search_rsp(0, {0x00010000}, {0x01}), search_rsp(0, {}, {0x01})}, {SDP_INVALID_CONT_STATE}, 2, nullptr},
    {"search_continuation_with_handles_past_the_21_kept", false, 4096,
     {search_rsp(0, handles(21), {0x01}), search_rsp(0, {0x00020000}, {0x02})}, {SDP_INVALID_CONT_STATE}, 2, nullptr},
    {"attr_continuation_with_no_bytes", false, 4096,
     {search_rsp(0, {0x00010000}, {}), attr_rsp(0, kRecordHead, {0x01}), attr_rsp(0, {}, {0x01})},
     {SDP_INVALID_CONT_STATE}, 3, [](const Held &h) { EXPECT_EQ(h.records, 0); }},
    {"search_attr_continuation_with_no_bytes", true, 4096,
     {search_attr_rsp(0, kHead, {0x01}), search_attr_rsp(0, {}, {0x01})}, {SDP_INVALID_CONT_STATE}, 2, nullptr},
    {"search_attr_first_response_a_continuation_with_no_bytes", true, 4096, {search_attr_rsp(0, {}, {0x01})},
     {SDP_INVALID_CONT_STATE}, 1, nullptr},
    // Small parts still complete, however many.
    {"search_one_handle_per_response", false, 4096,
     {search_rsp(0, {0x00010000}, {0x01}), search_rsp(0, {0x00010001}, {0x02}), search_rsp(0, {0x00010002}, {}),
      attr_rsp(0, kRecord, {}), attr_rsp(0, kRecord, {}), attr_rsp(0, kRecord, {})},
     {SDP_SUCCESS}, 6, [](const Held &h) { EXPECT_EQ(h.records, 3); }},
    {"attr_in_two_parts", false, 4096, {search_rsp(0, {0x00010000}, {}), attr_rsp(0, kRecordHead, {0x01}), attr_rsp(0, kRecordTail, {})},
     {SDP_SUCCESS}, 3, [](const Held &h) { EXPECT_EQ(h.di, SDP_SUCCESS); }},
    {"search_attr_in_one_byte_parts", true, 4096, fragments(kOneList, 1), {SDP_SUCCESS}, kOneList.size(),
     [](const Held &h) {
       EXPECT_EQ(h.records, 1);
       EXPECT_EQ(h.di, SDP_SUCCESS);
     }},
    // An explicit 4-byte length must fit in 16 bits: nothing longer lies in
    // a response.
    {"a_4_byte_length_within_16_bits", true, 4096, {search_attr_rsp(0, long_length_list(3), {})}, {SDP_SUCCESS}, 1,
     [](const Held &h) { EXPECT_EQ(h.records, 1); }},
    {"a_4_byte_length_beyond_16_bits", true, 4096, {search_attr_rsp(0, long_length_list(0x00010003), {})},
     {SDP_DB_FULL}, 1, nullptr},
    {"an_outer_4_byte_length_beyond_16_bits", true, 4096,
     {search_attr_rsp(0, cat({{0x37}, be32(0x00010000u + static_cast<uint32_t>(kOneList.size()) - 2),
                              Bytes(kOneList.begin() + 2, kOneList.end())}), {})},
     {SDP_INVALID_CONT_STATE}, 1, [](const Held &h) { EXPECT_EQ(h.records, 0); }},
};

INSTANTIATE_TEST_SUITE_P(Rows, ClientAir, ::testing::ValuesIn(kMalformedRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A response of 25 handles: the first 21 are kept, and the continuation
// state after all 25 goes back as it came; the ServiceAttribute requests
// then read the kept handles.
TEST_F(SdpAirTest, TwentyFiveHandlesKeepTheFirst21AndTheStateAfterAll25) {
  Bytes first;
  const uint16_t scid = configured_search(false, sizeof(big_db_mem_), &first);
  const Bytes pattern = seq({uuid16(0x1200)});
  EXPECT_EQ(first, pdu(0x02, 0, cat({pattern, be16(21), {0x00}})));
  EXPECT_EQ(respond(scid, search_rsp(0, handles(25), {0x07, 0x08})), pdu(0x02, 1, cat({pattern, be16(21), cont({0x07, 0x08})})));
  const Bytes all = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(respond(scid, search_rsp(0, {0x00020000}, {})), pdu(0x04, 2, cat({be32(0x00010000), be16(656), all, {0x00}})));
  run([&] {
    const tSDP_CONN &ccb = sdp_cb.ccb[0];
    EXPECT_EQ(ccb.num_handles, 21);
    EXPECT_EQ(ccb.handles[20], 0x00010014u);
  });
  // Each handle in turn, the record above 656 bytes taken in two parts.
  const Bytes big = did_record({attr(0x0100, text(std::string(700, 'p')))});
  const Bytes part1(big.begin(), big.begin() + 400), part2(big.begin() + 400, big.end());
  EXPECT_EQ(respond(scid, attr_rsp(0, part1, {0x02, 0x01, 0x90})),
            pdu(0x04, 3, cat({be32(0x00010000), be16(656), all, cont({0x02, 0x01, 0x90})})));
  EXPECT_EQ(respond(scid, attr_rsp(0, part2, {})), pdu(0x04, 4, cat({be32(0x00010001), be16(656), all, {0x00}})));
  for (uint32_t i = 1; i < 21; ++i) {
    const Bytes req = respond(scid, attr_rsp(0, did_record({attr(0x0204, boolean(false))}), {}), i < 20 ? 2s : 300ms);
    if (i < 20) {
      EXPECT_EQ(req, pdu(0x04, static_cast<uint16_t>(4 + i), cat({be32(0x00010001 + i), be16(656), all, {0x00}})));
    } else {
      EXPECT_TRUE(req.empty()) << "a request after the last handle";
    }
  }
  EXPECT_EQ(ended(), Statuses{SDP_SUCCESS});
  run([&] { EXPECT_EQ(SDP_GetNumDiRecords(big_db()), 21); });
}

}  // namespace
}  // namespace sdpair
