// ctest: TIMEOUT=120 WRAP=bte_main_hci_send,btu_hcif_process_event
// The HID device on the air against the scripted controller, through the
// real L2CAP and link manager: a host (the L2CAP peer) connects and asks for
// the control channel before any pairing. The device's security pairs, its
// user refuses the PIN, and the control channel is refused with result 3;
// the refused host is not the plugged host. Every frame the stack sent
// passes the tshark check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btm_sec_api.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "h4_stream.h"
#include "hci_snoop_wraps.h"
#include "hcidefs.h"
#include "hidd_api.h"
#include "hidd_int.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_peer.h"
#include "scripted_controller.h"
#include "stack_rig.h"
#include "temp_dir.h"

namespace hidair {
namespace {

using namespace std::chrono_literals;
using qxtest::Bytes;
using qxtest::L2capPeer;
namespace air = qxtest::l2cap;
namespace h4 = qxtest::h4;

constexpr qxtest::BdAddr kHostAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kHost = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kAclSize = 192;
constexpr uint16_t kHostCtrlCid = 0x0070;
constexpr uint8_t kSecLevel =
    BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;

constexpr uint16_t kOpAuthRequested = 0x0411;
constexpr uint16_t kOpLinkKeyNegReply = 0x040C;
constexpr uint16_t kOpPinNegReply = 0x040E;

std::vector<uint8_t> g_dev_events;
void dev_event(const BD_ADDR, uint8_t event, uint32_t, BT_HDR *p_buf) {
  g_dev_events.push_back(event);
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}

// An event carrying the host's address first (wire order), then `more`.
Bytes host_event(uint8_t code, const Bytes &more = {}) {
  Bytes params(kHost, kHost + BD_ADDR_LEN);
  std::reverse(params.begin(), params.end());
  params.insert(params.end(), more.begin(), more.end());
  return h4::event(code, params);
}

class HidDevAirTest : public l2cair::AirScene {
 protected:
  void SetUp() override {
    g_dev_events.clear();
    btsnoop_open(log_.c_str(), false);
    script_.answer_bringup();
    l2cair::answer_link_manager(script_);
    // The controller's part of a legacy pairing the device starts: no key
    // stored, so the host is asked for a PIN; a refused PIN fails the
    // authentication.
    script_.answer_always(kOpAuthRequested, {h4::command_status(kOpAuthRequested, 0x00), host_event(0x17)});
    Bytes addr_rsp(kHost, kHost + BD_ADDR_LEN);
    std::reverse(addr_rsp.begin(), addr_rsp.end());
    Bytes ok_addr = {0x00};
    ok_addr.insert(ok_addr.end(), addr_rsp.begin(), addr_rsp.end());
    script_.answer_always(kOpLinkKeyNegReply, {h4::command_complete(kOpLinkKeyNegReply, ok_addr), host_event(0x16)});
    script_.answer_always(kOpPinNegReply, {h4::command_complete(kOpPinNegReply, ok_addr),
                                           h4::event(0x06, {0x05, kHandle & 0xFF, kHandle >> 8})});
    std::string error;
    ASSERT_TRUE(rig_.attach(script_, &error)) << error;
    peer_ = std::make_unique<L2capPeer>(script_, kHostAddr, kAclSize);
    peer_->answer_link_commands();
    peer_->set_auto_complete(true);
    run([this] {
      l2cair::controller_buffers(kAclSize, 8);
      BTM_SecRegister(&test_sec_upcalls);
      bta_dm_sec_standin_set_replies(nullptr);  // the PIN waits for the user
      HID_DevInit();
      ASSERT_EQ(HID_DevSetSecurityLevel(sec_level_), HID_SUCCESS);
      ASSERT_EQ(HID_DevRegister(dev_event), HID_SUCCESS);
      HID_DevSetIncomingPolicy(true);
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      HID_DevDeregister();
      l2cair::release_l2cap();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_);
  }


  // The host pages the device and the link comes up.
  void host_connects() {
    peer_->connection_request();
    ASSERT_TRUE(peer_->wait_hci_command(0x0409, 2s)) << "the connection was not accepted";
    peer_->connection_complete(0x00, kHandle);
    // A host without Simple Pairing: the device pairs with a PIN.
    static constexpr uint8_t kLegacy[8] = {0xA4, 0x08, 0x00, 0xC0, 0x18, 0x1E, 0x71, 0x03};
    uint8_t bda[BD_ADDR_LEN];
    std::copy(kHost, kHost + BD_ADDR_LEN, bda);
    for (const Bytes &e : {acltest::features_complete(0x00, kHandle, kLegacy),
                           acltest::remote_name_complete(0x00, bda, "Host")}) {
      Bytes packet = {h4::kEvent};
      packet.insert(packet.end(), e.begin(), e.end());
      script_.send_now(packet);
    }
    if (const auto info = peer_->wait_command(air::kInformationRequest, 2s)) {
      Bytes mask;
      air::put_le32(mask, L2CAP_EXTFEA_SUPPORTED_MASK & ~L2CAP_EXTFEA_FIXED_CHNLS);
      peer_->send_signalling(kHandle, {air::information_response(info->cmd.id, L2CAP_INFO_EXT_FEATURES, 0, mask)});
    }
    flush();
  }

  // The device's Connection Responses to the host's request `id`, in order.
  std::vector<uint16_t> connection_results(uint8_t id) {
    std::vector<uint16_t> results;
    while (const auto rsp = peer_->wait_command(air::kConnectionResponse, 2s)) {
      EXPECT_EQ(rsp->cmd.id, id);
      EXPECT_EQ(rsp->cmd.u16(2), kHostCtrlCid);
      results.push_back(rsp->cmd.u16(4));
      if (rsp->cmd.u16(4) != L2CAP_CONN_PENDING) break;
    }
    return results;
  }

  uint8_t sec_level_ = kSecLevel;
};

TEST_F(HidDevAirTest, ControlChannelIsRefusedWithResult3WhenTheUserRefusesThePairing) {
  ASSERT_NO_FATAL_FAILURE(host_connects());
  const uint8_t id = peer_->next_id();
  peer_->send_signalling(kHandle, {air::connection_request(id, HID_PSM_CONTROL, kHostCtrlCid)});
  ASSERT_TRUE(peer_->wait_hci_command(kOpAuthRequested, 2s)) << "the device did not pair before accepting";
  ASSERT_TRUE(peer_->wait_hci_command(kOpLinkKeyNegReply, 2s));
  flush();

  // The user refuses the PIN the host's pairing asks for.
  run([] { BTM_PINCodeReply(kHost, BTM_NOT_AUTHORIZED, 0, nullptr, nullptr); });
  ASSERT_TRUE(peer_->wait_hci_command(kOpPinNegReply, 2s)) << "the refusal did not reach the controller";
  flush();

  const std::vector<uint16_t> results = connection_results(id);
  ASSERT_FALSE(results.empty()) << "no Connection Response";
  EXPECT_EQ(results.back(), L2CAP_CONN_SECURITY_BLOCK);
  BD_ADDR plugged{};
  uint8_t status = 0;
  run([&] { status = HID_DevGetDevice(plugged); });
  EXPECT_EQ(status, HID_ERR_NOT_REGISTERED) << "the refused host became the plugged host";
  EXPECT_EQ(std::count(g_dev_events.begin(), g_dev_events.end(), HID_DHOST_EVT_OPEN), 0);
  EXPECT_EQ(peer_->wait_command(air::kConfigurationRequest, 200ms), std::nullopt) << "a refused channel configured";
}

// The device opens both channels to its plugged host itself, with no
// security asked for; the host plays L2CAP as the scene goes.
class HidDevOpensAirTest : public HidDevAirTest {
 protected:
  HidDevOpensAirTest() { sec_level_ = BTM_SEC_NONE; }

  // The device's Connection Request for `psm` is accepted on `host_cid`
  // and both sides configure; false on the first step that did not come.
  bool channel_opens(uint16_t psm, uint16_t host_cid) {
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    if (!req || req->cmd.u16(0) != psm) return false;
    const uint16_t dev_cid = req->cmd.u16(2);
    cids_[psm] = dev_cid;
    peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, host_cid, dev_cid, L2CAP_CONN_OK)});
    return host_configures(dev_cid, air::mtu_option(48));
  }
  // The host sends its Configuration Request with `options` on `dev_cid`;
  // the device answers it and asks for its own configuration (again, in a
  // reconfiguration), which the host accepts.
  bool host_configures(uint16_t dev_cid, const Bytes &options) {
    const uint8_t id = peer_->next_id();
    peer_->send_signalling(kHandle, {air::configuration_request(id, dev_cid, 0, options)});
    const auto rsp = peer_->wait_command(air::kConfigurationResponse, 2s);
    if (!rsp || rsp->cmd.id != id || rsp->cmd.u16(4) != L2CAP_CFG_OK) return false;
    const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
    if (!ours) return false;
    peer_->send_signalling(kHandle, {air::configuration_response(ours->cmd.id, dev_cid, 0, L2CAP_CFG_OK)});
    return true;
  }
  // The host answers the device's Disconnection Request.
  void answer_disconnection() {
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    ASSERT_TRUE(disc) << "no Disconnection Request";
    peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
  }

  std::map<uint16_t, uint16_t> cids_;  // the device's CID per PSM
};

// The host reconfigures the open control channel: the device answers, its
// L2CAP asks again for the device's configuration, and the host accepts.
// Neither step opens anything again: no second interrupt channel is asked
// for and no second open event comes; reports still leave on the interrupt
// channel the connection has.
TEST_F(HidDevOpensAirTest, AReconfiguredControlChannelOpensNoSecondInterruptChannel) {
  constexpr uint16_t kHostIntrCid = kHostCtrlCid + 1;
  ASSERT_NO_FATAL_FAILURE(host_connects());
  run([] {
    btm_find_or_alloc_dev(kHost)->sm4 = BTM_SM4_KNOWN;
    HID_DevPlugDevice(kHost);
    ASSERT_EQ(HID_DevConnect(), HID_SUCCESS);
  });
  ASSERT_TRUE(channel_opens(HID_PSM_CONTROL, kHostCtrlCid)) << "the control channel did not open";
  ASSERT_TRUE(channel_opens(HID_PSM_INTERRUPT, kHostIntrCid)) << "the interrupt channel did not open";
  flush();
  ASSERT_EQ(g_dev_events, std::vector<uint8_t>{HID_DHOST_EVT_OPEN});
  peer_->frames_before_echo(kHandle, 2s);

  ASSERT_TRUE(host_configures(cids_[HID_PSM_CONTROL], air::mtu_option(64))) << "the reconfiguration did not end";
  const auto after = peer_->frames_before_echo(kHandle, 2s);
  ASSERT_TRUE(after) << "no answer to the host's Echo Request";
  for (const air::Frame &f : *after) {
    if (f.cid != air::kSignallingCid) continue;
    for (const air::SigCommand &c : air::parse_signalling(f.payload))
      EXPECT_NE(c.code, air::kConnectionRequest) << "a second channel asked for: " << air::describe(c);
  }
  EXPECT_EQ(g_dev_events, std::vector<uint8_t>{HID_DHOST_EVT_OPEN});
  run([] {
    EXPECT_EQ(hd_cb.device.conn.conn_state, HID_CONN_STATE_CONNECTED);
    const uint8_t report[] = {0x00, 0x04};
    EXPECT_EQ(HID_DevSendReport(HID_CHANNEL_INTR, 1, 1, sizeof(report), report), HID_SUCCESS);
  });
  const auto frame = peer_->wait_frame(kHostIntrCid, 2s);
  ASSERT_TRUE(frame) << "the report did not leave on the interrupt channel";
  EXPECT_EQ(frame->payload, (Bytes{0xA1, 0x01, 0x00, 0x04}));

  run([] { EXPECT_EQ(HID_DevDisconnect(), HID_SUCCESS); });
  answer_disconnection();
  answer_disconnection();
  flush();
  EXPECT_EQ(g_dev_events, (std::vector<uint8_t>{HID_DHOST_EVT_OPEN, HID_DHOST_EVT_CLOSE}));
}

}  // namespace
}  // namespace hidair
