// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,SDP_ServiceSearchAttributeRequest2
// The hands-free unit against the scripted phone, for what two emulated
// stacks cannot show: an open towards the phone (its search read off the
// phone's SDP server, then RFCOMM), the search's outcomes (every status,
// records without a channel, a database too small, no profile version),
// the close reasons (this side, the phone, and the link lost with each
// reason), and collisions (an ACL collision and a multiplexer coming up
// when the open starts), the application layer's 2411 ms moved by hand.
// Every scene closes what it opened and ends with every pool back at its
// baseline and an HCI log that passes tshark.
#include "hf_air_scene.h"

#include <atomic>

namespace hfair {
namespace {

// The statuses the unit's searches completed with (stack task).
std::mutex g_status_mu;
std::vector<uint16_t> g_statuses;
tSDP_DISC_DONE_CBACK_UD *g_unit_cb = nullptr;
std::atomic<bool> g_refuse_search{false};  // the next search does not start

void status_seen(tSDP_STATUS status, uint32_t user_data) {
  {
    std::lock_guard<std::mutex> lock(g_status_mu);
    g_statuses.push_back(status);
  }
  g_unit_cb(status, user_data);
}

std::vector<uint16_t> take_statuses() {
  std::lock_guard<std::mutex> lock(g_status_mu);
  std::vector<uint16_t> out;
  out.swap(g_statuses);
  return out;
}

}  // namespace
}  // namespace hfair

extern "C" bool __real_SDP_ServiceSearchAttributeRequest2(const BD_ADDR, tSDP_DISC_DB *, tSDP_DISC_DONE_CBACK_UD *,
                                                          uint32_t);
// The unit's searches, their completion seen on the way.
extern "C" bool __wrap_SDP_ServiceSearchAttributeRequest2(const BD_ADDR bd_addr, tSDP_DISC_DB *p_db,
                                                          tSDP_DISC_DONE_CBACK_UD *p_cb, uint32_t user_data) {
  if (hfair::g_refuse_search.exchange(false)) return false;
  hfair::g_unit_cb = p_cb;
  return __real_SDP_ServiceSearchAttributeRequest2(bd_addr, p_db, hfair::status_seen, user_data);
}

namespace hfair {
namespace {

using Ids = std::vector<uint16_t>;
const Ids kInitiatorIds = {0x0001, 0x0004, 0x0009, 0x0311};
const Ids kAcceptorIds = {0x0001, 0x0009, 0x0311};

class HfAirTest : public HfAirScene {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HfAirScene::SetUp());
    take_statuses();
  }
};

// ---- Opening --------------------------------------------------------------------

TEST_F(HfAirTest, AnOpenSearchesThePhoneThenOpensItsChannel) {
  const Ids ids = open_and_search({gateway_record(0x00010001, kGatewayScn, 0x0106, 0x0020)});
  EXPECT_EQ(ids, kInitiatorIds);
  ASSERT_NO_FATAL_FAILURE(opened());
  EXPECT_EQ(take_statuses(), std::vector<uint16_t>{SDP_SUCCESS});
  const tBTA_HF_CLIENT_CB cb = device(1);
  EXPECT_EQ(cb.state, BTA_HF_CLIENT_OPEN_ST);
  EXPECT_EQ(cb.role, BTA_HF_CLIENT_INT);
  EXPECT_EQ(cb.peer_scn, kGatewayScn);
  EXPECT_EQ(cb.peer_version, 0x0106);
  EXPECT_EQ(cb.peer_features, 0x0200);
  unit_closes_all();
}

// ---- What the search gives ------------------------------------------------------

enum class Serve { kRecords, kErrorResponse, kChannelRefused, kPageTimesOut, kNotStarted };
struct SearchCase {
  const char *name;
  Serve serve;
  std::vector<Bytes> records;
  uint16_t sdp_status;  // as the unit's callback got it (0xFFFF: no search ran)
  int open_status;      // -1: the open goes on to the gateway's channel
  uint8_t scn;          // the channel then opened
  uint16_t version;     // the peer version read
  uint16_t features;    // the peer features read
};
void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

class HfSearchResult : public HfAirTest, public ::testing::WithParamInterface<SearchCase> {};

// A search status of 0, or 0xFFF4 with a usable record stored before the
// database ran full, goes on to RFCOMM; every other outcome ends the open
// with status 3 (1 for a page that timed out) and one close event. As the
// initiator, records without an RFCOMM entry are passed over.
TEST_P(HfSearchResult, DecidesHowTheOpenGoesOn) {
  const SearchCase &c = GetParam();
  if (c.serve == Serve::kNotStarted) g_refuse_search = true;
  ASSERT_EQ(open_phone(), 1);
  switch (c.serve) {
    case Serve::kRecords:
      ASSERT_NO_FATAL_FAILURE(page_answered());
      EXPECT_EQ(serve_sdp(c.records), kInitiatorIds);
      break;
    case Serve::kErrorResponse:
      ASSERT_NO_FATAL_FAILURE(page_answered());
      ASSERT_NO_FATAL_FAILURE(refuse_sdp_search(0x0003));
      break;
    case Serve::kChannelRefused:
      ASSERT_NO_FATAL_FAILURE(page_answered());
      ASSERT_NO_FATAL_FAILURE(refuse_sdp_channel());
      break;
    case Serve::kPageTimesOut:
      // The page and both of the search's retries (300 ms apart) time out.
      for (int page = 0; page < 3; ++page) {
        ASSERT_TRUE(peer_->wait_hci_command(0x0405, 2s)) << "page " << page;
        peer_->connection_complete(HCI_ERR_PAGE_TIMEOUT, rfcair::kHandle);
        flush();
        run([] {
          for (int unit = 0; unit < 3; ++unit) btu_process_quick_timer_evt();
        });
      }
      break;
    case Serve::kNotStarted:
      break;
  }
  flush();
  const std::vector<uint16_t> statuses = take_statuses();
  if (c.sdp_status == 0xFFFF) {
    EXPECT_TRUE(statuses.empty());
  } else {
    EXPECT_EQ(statuses, std::vector<uint16_t>{c.sdp_status});
  }
  if (c.open_status >= 0) {
    const Lines got = lines();
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "OPEN handle 1 status " + std::to_string(c.open_status));
    EXPECT_EQ(got[1].rfind("CLOSE reason ", 0), 0u) << got[1];
    EXPECT_FALSE(device(1).is_allocated);
    EXPECT_EQ(device(1).p_disc_db, nullptr);
    if (c.serve != Serve::kPageTimesOut && c.serve != Serve::kNotStarted) link_down(0x13);
    return;
  }
  const tBTA_HF_CLIENT_CB cb = device(1);
  EXPECT_EQ(cb.state, BTA_HF_CLIENT_OPENING_ST);
  EXPECT_EQ(cb.p_disc_db, nullptr) << "the database is given back";
  EXPECT_EQ(cb.peer_scn, c.scn);
  EXPECT_EQ(cb.peer_version, c.version);
  EXPECT_EQ(cb.peer_features, c.features);
  ASSERT_NO_FATAL_FAILURE(opened(c.scn));
  unit_closes_all();
}

const Bytes kNoChannel = gateway_record(0x00010001, 0, 0x0107, 0x0001);

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HfSearchResult,
    ::testing::Values(
        SearchCase{"ARecordGoesOn", Serve::kRecords, {gateway_record(0x00010001, kGatewayScn, 0x0105, 0x0003)},
                   SDP_SUCCESS, -1, kGatewayScn, 0x0105, 0x0003},
        SearchCase{"AFullDatabaseWithAUsableRecordGoesOn", Serve::kRecords,
                   {gateway_record(0x00010001, kGatewayScn, 0x0106, 0x0001), oversized_record(0x00010002, 600)},
                   SDP_DB_FULL, -1, kGatewayScn, 0x0106, 0x0001},
        SearchCase{"AFullDatabaseWithoutAUsableRecordFails", Serve::kRecords, {oversized_record(0x00010002, 600)},
                   SDP_DB_FULL, 3, 0, 0, 0},
        SearchCase{"NoRecordFails", Serve::kRecords, {}, SDP_SUCCESS, 3, 0, 0, 0},
        SearchCase{"OnlyARecordWithoutAChannelFails", Serve::kRecords, {kNoChannel}, SDP_SUCCESS, 3, 0, 0, 0},
        SearchCase{"TheFirstRecordWithAChannelIsUsed", Serve::kRecords,
                   {kNoChannel, gateway_record(0x00010002, 7, 0x0105, 0x0004),
                    gateway_record(0x00010003, 9, 0x0106, 0x0008)},
                   SDP_SUCCESS, -1, 7, 0x0105, 0x0004},
        SearchCase{"ARecordWithoutAVersionLeaves0101", Serve::kRecords,
                   {gateway_record(0x00010001, kGatewayScn, 0, 0x0002)}, SDP_SUCCESS, -1, kGatewayScn, 0x0101,
                   0x0002},
        SearchCase{"AnErrorResponseFails", Serve::kErrorResponse, {}, SDP_GENERIC_ERROR, 3, 0, 0, 0},
        SearchCase{"ARefusedChannelFails", Serve::kChannelRefused, {}, SDP_CONN_FAILED, 3, 0, 0, 0},
        SearchCase{"APageThatTimesOutIsNotReachable", Serve::kPageTimesOut, {}, SDP_PAGE_TIMEOUT, 1, 0, 0, 0},
        SearchCase{"ASearchThatCannotStartFailsAtOnce", Serve::kNotStarted, {}, 0xFFFF, 3, 0, 0, 0}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.name); });

// ---- Close reasons --------------------------------------------------------------

enum class Ending { kUnitCloses, kPhoneCloses, kLinkGoes };
struct CloseCase {
  const char *name;
  Ending ending;
  uint8_t hci_reason;  // kLinkGoes: the Disconnection Complete's
  uint8_t reason;      // in the close event
};
void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class HfCloseReasonOnAir : public HfAirTest, public ::testing::WithParamInterface<CloseCase> {};

// The reason is the port's while the link stays, else the link's end's.
TEST_P(HfCloseReasonOnAir, NamesWhoEndedTheConnection) {
  const CloseCase &c = GetParam();
  open_and_search({gateway_record(0x00010001, kGatewayScn, 0x0106, 0x0000)});
  ASSERT_NO_FATAL_FAILURE(opened());
  const std::string close = "CLOSE reason " + std::to_string(c.reason);
  switch (c.ending) {
    case Ending::kUnitCloses:
      ASSERT_NO_FATAL_FAILURE(unit_closes_all());
      return;
    case Ending::kPhoneCloses:
      phone_closes_channel();
      EXPECT_EQ(lines(), (Lines{close}));
      ASSERT_NO_FATAL_FAILURE(mux_released());
      {
        bool up = false;
        run([&] { up = BTM_IsAclConnectionUp(rfcair::kPeer, BT_TRANSPORT_BR_EDR); });
        EXPECT_TRUE(up) << "the link stays";
      }
      link_down(0x13);
      break;
    case Ending::kLinkGoes:
      link_down(c.hci_reason);
      EXPECT_EQ(lines(), (Lines{close}));
      break;
  }
  EXPECT_FALSE(device(1).is_allocated);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, HfCloseReasonOnAir,
    ::testing::Values(CloseCase{"TheUnitCloses", Ending::kUnitCloses, 0, 6},
                      CloseCase{"ThePhoneCloses", Ending::kPhoneCloses, 0, 0},
                      CloseCase{"TheLinkTimesOut", Ending::kLinkGoes, 0x08, 7},
                      CloseCase{"AuthenticationFailed", Ending::kLinkGoes, 0x05, 2},
                      CloseCase{"ThePhoneEndedTheLink", Ending::kLinkGoes, 0x13, 8},
                      CloseCase{"TheHostEndedTheLink", Ending::kLinkGoes, 0x16, 8}),
    [](const ::testing::TestParamInfo<CloseCase> &info) { return std::string(info.param.name); });

// ---- Collisions -----------------------------------------------------------------

class HfCollision : public HfAirTest {
 protected:
  // The open put back: no close event, the same handle kept in INIT while
  // the 2411 ms run; the search's database given back.
  void open_postponed() {
    EXPECT_EQ(lines(), Lines{}) << "no close event";
    const tBTA_HF_CLIENT_CB cb = device(1);
    EXPECT_EQ(cb.state, BTA_HF_CLIENT_INIT_ST);
    EXPECT_TRUE(cb.is_allocated);
    EXPECT_TRUE(cb.colli_tmr_on);
    EXPECT_EQ(cb.p_disc_db, nullptr);
  }
  // The phone's own channel to the unit's server, on the multiplexer the
  // phone opened: closed at once, as the phone has a block.
  void phones_channel_closed_at_once() {
    ASSERT_NO_FATAL_FAILURE(phone_opens_dlci());
    std::string frame;
    for (int i = 0; i < 4 && frame != ours_cmd(dlci_, rfc::kDisc); ++i) frame = next_rfcomm();
    ASSERT_EQ(frame, ours_cmd(dlci_, rfc::kDisc)) << "the phone's channel was not closed";
    phone_rsp(dlci_, rfc::kUa);
    EXPECT_EQ(lines(), Lines{});
  }
  // The timer runs out: OPENING again under the same handle with a new
  // search, which the phone refuses here; the open then ends once.
  void open_resumed() {
    after_ms(2410);  // the list counts in 10 ms ticks
    EXPECT_EQ(device(1).state, BTA_HF_CLIENT_INIT_ST) << "resumed early";
    after_ms(10);
    const tBTA_HF_CLIENT_CB cb = device(1);
    EXPECT_EQ(cb.state, BTA_HF_CLIENT_OPENING_ST);
    EXPECT_FALSE(cb.colli_tmr_on);
    EXPECT_NE(cb.p_disc_db, nullptr) << "a new search";
    ASSERT_NO_FATAL_FAILURE(refuse_sdp_channel());
    flush();
    const Lines got = lines();
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "OPEN handle 1 status 3");
    EXPECT_EQ(got[1].rfind("CLOSE reason ", 0), 0u);
  }
  // The unused multiplexer goes, then the link.
  void phone_leaves() {
    ASSERT_NO_FATAL_FAILURE(mux_released());
    link_down(0x13);
    EXPECT_FALSE(device(1).is_allocated);
  }
};

// The unit's page meets the phone's own link (Connection Complete 0x0B):
// the device manager's collision notification puts the open back.
TEST_F(HfCollision, AnAclCollisionPostponesTheOpen) {
  ASSERT_EQ(open_phone(), 1);
  ASSERT_TRUE(peer_->wait_hci_command(0x0405, 2s)) << "no page";
  peer_->connection_complete(HCI_ERR_CONNECTION_EXISTS, rfcair::kHandle);
  flush();
  ASSERT_NO_FATAL_FAILURE(open_postponed());
  ASSERT_NO_FATAL_FAILURE(link_up());
  ASSERT_NO_FATAL_FAILURE(phone_opens_mux());
  ASSERT_NO_FATAL_FAILURE(phones_channel_closed_at_once());
  ASSERT_NO_FATAL_FAILURE(open_resumed());
  phone_leaves();
}

// A multiplexer the phone is opening when the open starts: the open is put
// back at once, before any search.
TEST_F(HfCollision, AMultiplexerOpeningWhenTheOpenStartsPostponesIt) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  we_initiated_ = false;
  ASSERT_EQ(peer_connects(), L2CAP_CONN_OK);
  ASSERT_NO_FATAL_FAILURE(configure(air::mtu_option(kPhoneL2capMtu)));
  ASSERT_EQ(open_phone(), 1);
  flush();
  EXPECT_EQ(take_statuses(), std::vector<uint16_t>{});
  ASSERT_NO_FATAL_FAILURE(open_postponed());
  phone_cmd(0, rfc::kSabme);
  ASSERT_EQ(next_rfcomm(), ours_rsp(0, rfc::kUa));
  ASSERT_NO_FATAL_FAILURE(phones_channel_closed_at_once());
  ASSERT_NO_FATAL_FAILURE(open_resumed());
  phone_leaves();
}

// A notification for a device that is not opening changes nothing.
TEST_F(HfCollision, ANotificationForAnOpenDeviceChangesNothing) {
  open_and_search({gateway_record(0x00010001, kGatewayScn, 0x0106, 0x0000)});
  ASSERT_NO_FATAL_FAILURE(opened());
  run([] {
    BD_ADDR peer;
    memcpy(peer, rfcair::kPeer, BD_ADDR_LEN);
    bta_sys_notify_collision(peer);
  });
  EXPECT_EQ(lines(), Lines{});
  const tBTA_HF_CLIENT_CB cb = device(1);
  EXPECT_EQ(cb.state, BTA_HF_CLIENT_OPEN_ST);
  EXPECT_FALSE(cb.colli_tmr_on);
  unit_closes_all();
}

}  // namespace
}  // namespace hfair
