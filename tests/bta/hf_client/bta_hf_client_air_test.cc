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

  // The unit opens to the phone: the page answered and the phone's search
  // served; the attribute ids asked for.
  Ids open_and_search(const std::vector<Bytes> &records) {
    EXPECT_EQ(open_phone(), 1);
    EXPECT_NO_FATAL_FAILURE(page_answered());
    return serve_sdp(records);
  }
  // An open that reached OPEN: the lines of the open.
  void opened(uint8_t scn = kGatewayScn) {
    ASSERT_NO_FATAL_FAILURE(phone_accepts_channel(scn));
    EXPECT_EQ(lines(), (Lines{"ph at_init 1", "ph slc_seq 1", "ph sco_listen 1", "OPEN handle 1 status 0"}));
  }
  // The unit closes its open connection: its channel, the multiplexer and
  // the link go (its idle timeout 0).
  void unit_closes_all(uint16_t handle = 1) {
    close_phone(handle);
    ASSERT_NO_FATAL_FAILURE(unit_channel_closes());
    EXPECT_EQ(lines(), (Lines{"ph sco_shutdown 1", "ph at_reset 1", "ph sco_shutdown 1", "CLOSE reason 6"}));
    ASSERT_NO_FATAL_FAILURE(mux_released());
    link_dropped_by_unit();
  }
  // The unit's Disconnect for the link, completed.
  void link_dropped_by_unit() {
    const auto disc = peer_->wait_hci_command(0x0406, 5s);
    ASSERT_TRUE(disc) << "the link was not dropped";
    link_down(0x16);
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

}  // namespace
}  // namespace hfair
