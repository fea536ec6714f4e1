// ctest: TIMEOUT=180 WRAP=bte_main_hci_send,btu_hcif_process_event
// The HID device module on the air against the scripted controller, through
// the real protocol, L2CAP and link manager, its messages dispatched by the
// system manager as the stack task does: the host (the scripted L2CAP peer,
// speaking HIDP) sends GET_REPORT and SET_REPORT requests of every length
// up to the fields they carry, to a device with and without report ids and
// in boot mode. Each request is either passed on with its fields, or
// answered HANDSHAKE 4 with no event; nothing is read past a request (ASan).
// Suspend and exit suspend reach the power manager. Every frame the stack
// sent passes the tshark check.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bta_hd_api.h"
#include "bta_hd_int.h"
#include "bta_sys.h"
#include "bta_sys_int.h"
#include "btm_int.h"
#include "btsnoop.h"
#include "hci_snoop_wraps.h"
#include "hid_air_channels.h"
#include "hidd_api.h"
#include "hidd_int.h"
#include "hidp_frames.h"
#include "l2c_air_scene.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace hdair {
namespace {

using namespace std::chrono_literals;
using qxtest::Bytes;
using Lines = std::vector<std::string>;
namespace air = qxtest::l2cap;
namespace h4 = qxtest::h4;
namespace hidp = qxtest::hidp;

constexpr qxtest::BdAddr kHostAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kHost = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kAclSize = 192;
constexpr uint16_t kHostCtrlCid = 0x0070;
constexpr uint16_t kHostIntrCid = 0x0071;

// What the module raised and what the power manager heard, as lines.
std::mutex g_mu;
Lines g_lines;
void line(const std::string &s) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.push_back(s);
}
Lines take_lines() {
  std::lock_guard<std::mutex> lock(g_mu);
  Lines out;
  out.swap(g_lines);
  return out;
}

void hd_event(tBTA_HD_EVT event, tBTA_HD *p) {
  char b[96];
  switch (event) {
    case BTA_HD_GET_REPORT_EVT:
      snprintf(b, sizeof b, "get type %u id %u size %u", p->get_report.report_type, p->get_report.report_id,
               p->get_report.buffer_size);
      line(b);
      break;
    case BTA_HD_SET_REPORT_EVT:
      snprintf(b, sizeof b, "set type %u id %u len %u: ", p->set_report.report_type, p->set_report.report_id,
               p->set_report.len);
      line(b + qxtest::hex(p->set_report.p_data, p->set_report.len));
      break;
    case BTA_HD_INTR_DATA_EVT:
      snprintf(b, sizeof b, "intr id %u len %u: ", p->intr_data.report_id, p->intr_data.len);
      line(b + qxtest::hex(p->intr_data.p_data, p->intr_data.len));
      break;
    default:
      line("evt " + std::to_string(event));
      break;
  }
}

void pm_event(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, BD_ADDR) {
  if (id != BTA_ID_HD) return;
  const char *name = status == BTA_SYS_CONN_BUSY ? "busy" : status == BTA_SYS_CONN_IDLE ? "idle"
                     : status == BTA_SYS_CONN_OPEN ? "open" : status == BTA_SYS_CONN_CLOSE ? "close" : "other";
  line(std::string("pm ") + name + " " + std::to_string(app_id));
}

enum Mode { kPlain, kIds, kBoot };
const char *mode_name(Mode m) { return m == kPlain ? "without report ids" : m == kIds ? "with report ids" : "in boot mode"; }

// A descriptor without Report ID items, and one with id 5.
const Bytes kPlainDesc = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00, 0xC0};
const Bytes kIdsDesc = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x05, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00, 0xC0};

class HdAirTest : public l2cair::AirScene, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    take_lines();
    l2cair::begin_scene(script_, rig_, peer_, kHostAddr, kAclSize, log_);
    run([] {
      l2cair::controller_buffers(kAclSize, 8);
      sdp_init();
      bta_sys_init();
      bta_sys_pm_register(pm_event);
    });
    rig_.dispatch_app_messages();
    run([] { BTA_HdEnable(hd_event); });
    flush();
    // The scene plays no pairing: the host's channels need no security.
    run([] { HID_DevSetSecurityLevel(BTM_SEC_NONE); });
    const Bytes &desc = GetParam() == kIds ? kIdsDesc : kPlainDesc;
    run([&desc] {
      tBTA_HD_APP_INFO app{};
      app.p_name = "Keys";
      app.p_description = "Keyboard";
      app.p_provider = "Maker";
      app.subclass = 0x40;
      app.descriptor_len = static_cast<uint16_t>(desc.size());
      app.p_descriptor = desc.data();
      const tBTA_HD_QOS_INFO qos{};
      BTA_HdRegisterApp(&app, &qos, &qos);
    });
    flush();
    ASSERT_EQ(take_lines(), (Lines{"evt 0", "evt 2"}));
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      if (bta_hd_cb.sdp_handle != 0) SDP_DeleteRecord(bta_hd_cb.sdp_handle);
      HID_DevDeregister();
      bta_sys_deregister(BTA_ID_HD);
      memset(&bta_hd_cb, 0, sizeof bta_hd_cb);
      bta_sys_pm_register(nullptr);
      l2cair::release_l2cap();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_);
  }

  // The host's link comes up; the device opens both channels to it as its
  // plugged host (and, in boot mode, the host selects the boot protocol).
  void connected() {
    ASSERT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle)) << "the link did not come up";
    flush();
    run([] {
      btm_find_or_alloc_dev(kHost)->sm4 = BTM_SM4_KNOWN;
      BTA_HdAddDevice(kHost);
      BTA_HdConnect();
    });
    ASSERT_TRUE(channel_opens(HID_PSM_CONTROL, kHostCtrlCid)) << "the control channel did not open";
    ASSERT_TRUE(channel_opens(HID_PSM_INTERRUPT, kHostIntrCid)) << "the interrupt channel did not open";
    flush();
    ASSERT_EQ(take_lines(), (Lines{"pm open 1", "evt 4"}));
    if (GetParam() == kBoot) {
      host_sends(hidp::set_protocol(0));
      const auto hs = peer_->wait_frame(kHostCtrlCid, 2s);
      ASSERT_TRUE(hs) << "SET_PROTOCOL not answered";
      EXPECT_EQ(hs->payload, hidp::handshake(HID_PAR_HANDSHAKE_RSP_SUCCESS));
      flush();
      ASSERT_EQ(take_lines(), (Lines{"evt 8"}));
    }
  }

  bool channel_opens(uint16_t psm, uint16_t host_cid) {
    return qxtest::hid_channel_opens(*peer_, kHandle, psm, host_cid, &cids_[psm]);
  }

  void host_sends(const Bytes &sdu, uint16_t psm = HID_PSM_CONTROL) { peer_->send_frame(kHandle, cids_[psm], sdu); }

  // The device's answer on the control channel, if one comes.
  std::optional<Bytes> answer(std::chrono::milliseconds limit = 300ms) {
    const auto f = peer_->wait_frame(kHostCtrlCid, limit);
    if (!f) return std::nullopt;
    return f->payload;
  }

  // The module closes: the host answers both Disconnection Requests.
  void disconnects() {
    run([] { BTA_HdDisconnect(); });
    for (int i = 0; i < 2; ++i) {
      const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
      ASSERT_TRUE(disc) << "no Disconnection Request";
      peer_->send_signalling(kHandle,
                             {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    }
    flush();
    EXPECT_EQ(take_lines(), (Lines{"pm close 1", "evt 5"}));
  }

  std::map<uint16_t, uint16_t> cids_;  // the device's CID per PSM
};

struct RequestCase {
  const char *name;
  Bytes sdu;
  // What the module raised per mode: a line, or empty for HANDSHAKE 4.
  std::string plain, ids, boot;
};

// GET_REPORT: header [id with report ids] [size with bit 3]; SET_REPORT:
// header [id with report ids or in boot mode] data.
TEST_P(HdAirTest, ShortRequestsAreRefusedAndTheRestPassedOnWithTheirFields) {
  ASSERT_NO_FATAL_FAILURE(connected());
  const std::string refused;
  const RequestCase cases[] = {
      {"GET_REPORT of 1 byte", {0x43}, "get type 3 id 0 size 0", refused, "get type 3 id 0 size 0"},
      {"GET_REPORT of 2 bytes, size follows", {0x4B, 0x05}, refused, refused, refused},
      {"GET_REPORT of 3 bytes, size follows", {0x4B, 0x05, 0x01}, "get type 3 id 0 size 261", refused,
       "get type 3 id 0 size 261"},
      {"GET_REPORT of 3 bytes", {0x41, 0x05, 0x01}, "get type 1 id 0 size 0", "get type 1 id 5 size 0",
       "get type 1 id 0 size 0"},
      {"GET_REPORT of 4 bytes, size follows", {0x4A, 0x05, 0x40, 0x00}, "get type 2 id 0 size 16389",
       "get type 2 id 5 size 64", "get type 2 id 0 size 16389"},
      {"SET_REPORT of 1 byte", {0x52}, "set type 2 id 0 len 0: ", refused, refused},
      {"SET_REPORT of 2 bytes", {0x53, 0x05}, "set type 3 id 0 len 1: 05", "set type 3 id 5 len 0: ",
       "set type 3 id 5 len 0: "},
      {"SET_REPORT of 4 bytes", {0x52, 0x05, 0xA1, 0xB2}, "set type 2 id 0 len 3: 05 a1 b2",
       "set type 2 id 5 len 2: a1 b2", "set type 2 id 5 len 2: a1 b2"},
  };
  for (const RequestCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + mode_name(GetParam()));
    const std::string &want = GetParam() == kPlain ? c.plain : GetParam() == kIds ? c.ids : c.boot;
    host_sends(c.sdu);
    flush();
    const auto ans = answer();
    if (want.empty()) {
      EXPECT_EQ(take_lines(), Lines{});
      ASSERT_TRUE(ans) << "no HANDSHAKE";
      EXPECT_EQ(*ans, hidp::handshake(HID_PAR_HANDSHAKE_RSP_ERR_INVALID_PARAM));
    } else {
      EXPECT_EQ(take_lines(), Lines{want});
      EXPECT_EQ(ans, std::nullopt) << "answered for the application";
    }
  }
  // Interrupt data: with report ids or in boot mode the first byte is the id.
  host_sends(hidp::data(HID_PAR_REP_TYPE_OUTPUT, {0x05, 0x01}), HID_PSM_INTERRUPT);
  flush();
  EXPECT_EQ(take_lines(), Lines{GetParam() == kPlain ? "intr id 0 len 2: 05 01" : "intr id 5 len 1: 01"});
  ASSERT_NO_FATAL_FAILURE(disconnects());
}

// Suspend reports the host idle; exit suspend busy, then idle.
TEST_P(HdAirTest, SuspendAndExitSuspendReachThePowerManager) {
  ASSERT_NO_FATAL_FAILURE(connected());
  host_sends(hidp::control(HID_PAR_CONTROL_SUSPEND));
  flush();
  EXPECT_EQ(take_lines(), (Lines{"pm idle 1"}));
  host_sends(hidp::control(HID_PAR_CONTROL_EXIT_SUSPEND));
  flush();
  EXPECT_EQ(take_lines(), (Lines{"pm busy 1", "pm idle 1"}));
  // The layer's timers run on: nothing more comes of either.
  rig_.advance_main_list(5);
  flush();
  EXPECT_EQ(take_lines(), Lines{});
  ASSERT_NO_FATAL_FAILURE(disconnects());
}

INSTANTIATE_TEST_SUITE_P(Modes, HdAirTest, ::testing::Values(kPlain, kIds, kBoot),
                         [](const ::testing::TestParamInfo<Mode> &i) {
                           return std::string(i.param == kPlain ? "Plain" : i.param == kIds ? "ReportIds" : "Boot");
                         });

}  // namespace
}  // namespace hdair
