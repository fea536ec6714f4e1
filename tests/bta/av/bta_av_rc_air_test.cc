// ctest: TIMEOUT=300
// The A/V layer's remote control on the scripted controller, through the
// real AVRCP channel layer, AVCTP, SDP, L2CAP and link manager, the layer's
// messages dispatched as the stack task does: the phone (the scripted L2CAP
// peer) opens the AVRCP control channel, answers the layer's search of its
// records with the records a case gives, and sends AV/C frames as literal
// bytes; what the layer answers on the air and reports to its callback is
// checked. The layer runs with the head unit's features (controller,
// vendor, metadata, advanced control, no SCO suspension) unless a case
// adds the target role. Every scene ends with every pool back at its
// baseline and a log tshark finds clean.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "avct_api.h"
#include "avct_frames.h"
#include "avct_int.h"
#include "avdt_air_phone.h"
#include "avdt_api.h"
#include "avdt_frames.h"
#include "avrc_api.h"
#include "bta_ar_api.h"
#include "bta_av_api.h"
#include "bta_av_int.h"
#include "bta_sys.h"
#include "bta_sys_int.h"
#include "btm_int.h"
#include "callback_lines.h"
#include "gki.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "sdp_api.h"
#include "sdp_elements.h"
#include "sdp_int.h"
#include "text_format.h"

namespace avrcair {
namespace {

using namespace std::chrono_literals;
using qxtest::avct::avc;
using qxtest::avct::Bytes;
using qxtest::avct::cat;
using qxtest::avct::kCmd;
using qxtest::avct::kRsp;
using qxtest::avct::pdu;
using Lines = std::vector<std::string>;
namespace air = qxtest::l2cap;

constexpr qxtest::BdAddr kPhoneAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kAclSize = 1021;
constexpr uint16_t kAvctCid = 0x0060;  // the phone's end of the control channel
constexpr uint16_t kSdpCid = 0x0050;   // the phone's end of an SDP channel
constexpr tBTA_AV_FEAT kHeadUnit = 0x824A;
constexpr uint8_t kLabel = 5;

// What the layer reported, as lines.
qxtest::CallbackLines g_lines;
Lines take_lines() { return qxtest::without_off_task_mark(g_lines.take()); }

void av_cback(tBTA_AV_EVT event, tBTA_AV *p) {
  char b[128];
  switch (event) {
    case BTA_AV_RC_OPEN_EVT:
      snprintf(b, sizeof b, "rc open h%d feat 0x%04x st %d", p->rc_open.rc_handle, p->rc_open.peer_features,
               p->rc_open.status);
      break;
    case BTA_AV_RC_CLOSE_EVT:
      snprintf(b, sizeof b, "rc close h%d rsn %d", p->rc_close.rc_handle, p->rc_close.disc_rsn);
      break;
    case BTA_AV_RC_FEAT_EVT:
      snprintf(b, sizeof b, "rc feat h%d 0x%04x", p->rc_feat.rc_handle, p->rc_feat.peer_features);
      break;
    case BTA_AV_RC_BROWSE_OPEN_EVT:
      snprintf(b, sizeof b, "browse open h%d st %d", p->rc_browse_open.rc_handle, p->rc_browse_open.status);
      break;
    case BTA_AV_RC_BROWSE_CLOSE_EVT:
      snprintf(b, sizeof b, "browse close h%d", p->rc_browse_close.rc_handle);
      break;
    case BTA_AV_REMOTE_CMD_EVT:
      snprintf(b, sizeof b, "remote cmd h%d op 0x%02x st %d len %d ct %d l%d", p->remote_cmd.rc_handle,
               p->remote_cmd.rc_id, p->remote_cmd.key_state, p->remote_cmd.len, p->remote_cmd.hdr[0],
               p->remote_cmd.label);
      break;
    case BTA_AV_REMOTE_RSP_EVT:
      snprintf(b, sizeof b, "remote rsp h%d op 0x%02x st %d code %d l%d", p->remote_rsp.rc_handle,
               p->remote_rsp.rc_id, p->remote_rsp.key_state, p->remote_rsp.rsp_code, p->remote_rsp.label);
      break;
    case BTA_AV_META_MSG_EVT:
      snprintf(b, sizeof b, "meta h%d code %d len %d l%d pdu 0x%02x", p->meta_msg.rc_handle, p->meta_msg.code,
               p->meta_msg.len, p->meta_msg.label, p->meta_msg.len > 0 ? p->meta_msg.p_data[0] : 0xFF);
      break;
    case BTA_AV_VENDOR_CMD_EVT:
    case BTA_AV_VENDOR_RSP_EVT:
      snprintf(b, sizeof b, "vendor %s h%d code %d co 0x%06x len %d", event == BTA_AV_VENDOR_CMD_EVT ? "cmd" : "rsp",
               p->vendor_cmd.rc_handle, p->vendor_cmd.code, static_cast<unsigned>(p->vendor_cmd.company_id),
               p->vendor_cmd.len);
      break;
    case BTA_AV_ENABLE_EVT:
    case BTA_AV_REGISTER_EVT:
      return;
    default:
      snprintf(b, sizeof b, "event %d", event);
      break;
  }
  g_lines.add(b);
}
void data_cback(tBTA_AV_EVT, void *, const uint8_t *) {}

// The phone's AVRCP records.
Bytes record(uint16_t service_class, uint16_t version, uint16_t features) {
  using namespace sdpwire;
  return seq({attr(0x0001, seq({uuid16(service_class)})),
              attr(0x0009, seq({seq({uuid16(0x110E), u16(version)})})), attr(0x0311, u16(features))});
}
Bytes controller(uint16_t version, uint16_t features = 0x0001) { return record(0x110E, version, features); }
Bytes target(uint16_t version, uint16_t features = 0x0001) { return record(0x110C, version, features); }

class RcAirScene : public l2cair::AirScene {
 protected:
  void bring_up(tBTA_AV_FEAT features) {
    take_lines();
    ASSERT_NO_FATAL_FAILURE(l2cair::begin_scene(script_, rig_, peer_, kPhoneAddr, kAclSize, log_));
    run([] {
      l2c_init();
      l2cair::controller_buffers(kAclSize, 8);
      sdp_init();
      bta_sys_init();
      bta_ar_init();
      AVRC_Init();
      memset(&bta_av_cb, 0, sizeof(bta_av_cb));
    });
    rig_.dispatch_app_messages();
    baseline_ = qxtest::pools_in_use();
    run([features] {
      BTA_AvEnable(0, features, av_cback);
      BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, data_cback, 0x110B);
    });
    settle();
    take_lines();
    up_ = true;
  }
  void TearDown() override {
    if (!up_) return;
    settle();
    run([] {
      for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb)
        if (p_scb != nullptr) BTA_AvDeregister(p_scb->hndl);
      BTA_AvDisable();
    });
    settle();
    answer_disconnects(300ms);
    run([] {
      for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) bta_av_publish_scb_state(i, BTA_AV_SCB_NONE);
      for (uint8_t h = 0; h < AVCT_NUM_CONN; ++h)
        if (avct_cb.ccb[h].allocated) AVRC_Close(h);
      AVDT_Deregister();
      L2CA_Deregister(AVCT_BR_PSM);
      for (tAVCT_LCB &lcb : avct_cb.lcb) avct_lcb_dealloc(&lcb, nullptr);
      l2cair::release_l2cap();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_);
  }

  void settle() {
    for (int i = 0; i < 3; ++i) flush();
  }

  // A listening channel made as the layer makes one for a target; its handle.
  uint8_t listen() {
    uint8_t h = BTA_AV_RC_HANDLE_NONE;
    run([&h] { h = bta_av_rc_create(&bta_av_cb, BTA_AV_RC_ROLE_ACP, 0, BTA_AV_RC_LIDX_ACP); });
    return h;
  }
  void link_up() {
    ASSERT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
    run([this] { btm_find_or_alloc_dev(phone_)->sm4 = BTM_SM4_KNOWN; });
  }
  // The phone opens the control channel; the layer then searches the
  // phone's records, which the phone answers with `records` (none: it
  // refuses the search's channel).
  void phone_opens(const std::vector<Bytes> &records) {
    avct_ = l2cair::peer_opens_channel(*peer_, kHandle, AVCT_PSM, kAvctCid, 672);
    ASSERT_NE(avct_, 0);
    settle();
    ASSERT_NO_FATAL_FAILURE(serve_search(records));
  }
  void serve_search(const std::vector<Bytes> &records) {
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    ASSERT_TRUE(req) << "no search";
    ASSERT_EQ(req->cmd.u16(0), 0x0001);
    const uint16_t our_cid = req->cmd.u16(2);
    if (records.empty()) {
      peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, 0, our_cid, L2CAP_CONN_NO_PSM)});
      settle();
      return;
    }
    peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, kSdpCid, our_cid, L2CAP_CONN_OK)});
    const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
    ASSERT_TRUE(ours);
    peer_->send_signalling(kHandle, {air::configuration_response(ours->cmd.id, our_cid, 0, L2CAP_CFG_OK),
                                     air::configuration_request(peer_->next_id(), our_cid, 0, air::mtu_option(672))});
    ASSERT_TRUE(peer_->wait_command(air::kConfigurationResponse, 2s));
    const auto q = peer_->wait_frame(kSdpCid, 2s);
    ASSERT_TRUE(q);
    ASSERT_GE(q->payload.size(), 3u);
    ASSERT_EQ(q->payload[0], 0x06) << "a service search attribute request";
    Bytes list;
    for (const Bytes &r : records) list.insert(list.end(), r.begin(), r.end());
    peer_->send_frame(kHandle, our_cid,
                      sdpwire::search_attr_rsp(static_cast<uint16_t>(q->payload[1] << 8 | q->payload[2]),
                                               sdpwire::seq(list), {}));
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    ASSERT_TRUE(disc) << "the search's channel stays";
    peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    settle();
  }
  // The layer's channel and the phone's, up with the head unit's features;
  // the handle.
  uint8_t connected(const std::vector<Bytes> &records = {controller(0x0104), target(0x0104, 0x0041)}) {
    const uint8_t h = listen();
    EXPECT_NE(h, BTA_AV_RC_HANDLE_NONE);
    link_up();
    phone_opens(records);
    take_lines();
    return h;
  }
  void answer_disconnects(std::chrono::milliseconds within) {
    while (const auto d = peer_->wait_command(air::kDisconnectionRequest, within)) {
      peer_->send_signalling(kHandle, {air::disconnection_response(d->cmd.id, d->cmd.u16(0), d->cmd.u16(2))});
      settle();
    }
  }

  void send(uint8_t cr, const Bytes &frame, uint8_t label = kLabel) {
    peer_->send_frame(kHandle, avct_, qxtest::avct::single(label, cr, frame));
    settle();
  }
  // The head unit's next AVCTP packet; its label and AV/C frame.
  std::optional<qxtest::avct::Packet> sent(std::chrono::milliseconds within = 1s) {
    const auto f = peer_->wait_frame(kAvctCid, within);
    if (!f) return std::nullopt;
    return qxtest::avct::parse(f->payload);
  }
  uint8_t main_state() {
    uint8_t s = 0xFF;
    run([&s] { s = bta_av_cb.state; });
    return s;
  }

  BD_ADDR phone_ = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  bool up_ = false;
  uint16_t avct_ = 0;
};

// One AV/C frame from the phone and what it brings: the answer on the air
// (its AV/C frame; empty for none) and the lines reported.
struct FrameRow {
  const char *name;
  uint8_t cr;
  Bytes frame;
  Bytes answer;
  Lines reported;
};

std::vector<FrameRow> pass_rows() {
  return {
      {"InquiryForPlayImplemented", kCmd, avc(0x02, 0x7C, {0x44, 0x00}), avc(0x0C, 0x7C, {0x44, 0x00}), {}},
      {"GeneralInquiryForPlayImplemented", kCmd, avc(0x04, 0x7C, {0x44, 0x00}), avc(0x0C, 0x7C, {0x44, 0x00}), {}},
      {"InquiryForPowerNotImplemented", kCmd, avc(0x02, 0x7C, {0x40, 0x00}), avc(0x08, 0x7C, {0x40, 0x00}), {}},
      {"PlayPressAccepted", kCmd, avc(0x00, 0x7C, {0x44, 0x00}), avc(0x09, 0x7C, {0x44, 0x00}),
       {"remote cmd h0 op 0x44 st 0 len 0 ct 0 l5"}},
      {"PauseReleaseAccepted", kCmd, avc(0x00, 0x7C, {0xC6, 0x00}), avc(0x09, 0x7C, {0xC6, 0x00}),
       {"remote cmd h0 op 0x46 st 1 len 0 ct 0 l5"}},
      {"BackwardAccepted", kCmd, avc(0x00, 0x7C, {0x4C, 0x00}), avc(0x09, 0x7C, {0x4C, 0x00}),
       {"remote cmd h0 op 0x4c st 0 len 0 ct 0 l5"}},
      {"PowerNotImplementedNorReported", kCmd, avc(0x00, 0x7C, {0x40, 0x00}), avc(0x08, 0x7C, {0x40, 0x00}), {}},
      {"AngleNotImplemented", kCmd, avc(0x00, 0x7C, {0x50, 0x00}), avc(0x08, 0x7C, {0x50, 0x00}), {}},
      {"GroupNavigationOff", kCmd, avc(0x00, 0x7C, {0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x00}),
       avc(0x08, 0x7C, {0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x00}), {}},
      {"StatusRejected", kCmd, avc(0x01, 0x7C, {0x44, 0x00}), avc(0x0A, 0x7C, {0x44, 0x00}), {}},
      {"NotifyRejected", kCmd, avc(0x03, 0x7C, {0x44, 0x00}), avc(0x0A, 0x7C, {0x44, 0x00}), {}},
      {"Reserved5Rejected", kCmd, avc(0x05, 0x7C, {0x44, 0x00}), avc(0x0A, 0x7C, {0x44, 0x00}), {}},
      {"Reserved6Rejected", kCmd, avc(0x06, 0x7C, {0x44, 0x00}), avc(0x0A, 0x7C, {0x44, 0x00}), {}},
      {"Reserved7Rejected", kCmd, avc(0x07, 0x7C, {0x44, 0x00}), avc(0x0A, 0x7C, {0x44, 0x00}), {}},
      {"AcceptedResponseReported", kRsp, avc(0x09, 0x7C, {0xC4, 0x00}), {},
       {"remote rsp h0 op 0x44 st 1 code 9 l5"}},
      {"RejectedResponseReported", kRsp, avc(0x0A, 0x7C, {0x4B, 0x00}), {},
       {"remote rsp h0 op 0x4b st 0 code 10 l5"}},
  };
}

std::vector<FrameRow> meta_rows() {
  const Bytes co = {0x00, 0x19, 0x58};
  auto rsp = [&co](uint8_t code, const Bytes &pdu_and_params) { return avc(code, 0x00, cat(co, pdu_and_params)); };
  return {
      {"EventsCapability", kCmd, pdu(0x01, 0x10, 0, {0x03}),
       rsp(0x0C, {0x10, 0x00, 0x00, 0x06, 0x03, 0x04, 0x01, 0x02, 0x05, 0x0D}), {}},
      {"CompanyCapability", kCmd, pdu(0x01, 0x10, 0, {0x02}),
       rsp(0x0C, {0x10, 0x00, 0x00, 0x08, 0x02, 0x02, 0x00, 0x19, 0x58, 0x00, 0x10, 0x18}), {}},
      {"UnknownCapabilityBadParameter", kCmd, pdu(0x01, 0x10, 0, {0x04}),
       rsp(0x0A, {0x10, 0x00, 0x00, 0x01, 0x01}), {}},
      {"CapabilityOfTwoBytesInternalError", kCmd, pdu(0x01, 0x10, 0, {0x03, 0x00}),
       rsp(0x0A, {0x10, 0x00, 0x00, 0x01, 0x03}), {}},
      {"CapabilityWithWrongLengthFieldInternalError", kCmd, pdu(0x01, 0x10, 0, {0x03}, 2),
       rsp(0x0A, {0x10, 0x00, 0x00, 0x01, 0x03}), {}},
      {"CapabilityAsControlBadCommand", kCmd, pdu(0x00, 0x10, 0, {0x03}),
       rsp(0x0A, {0x10, 0x00, 0x00, 0x01, 0x00}), {}},
      {"VolumeRegistrationPassedUp", kCmd, pdu(0x03, 0x31, 0, {0x0D, 0x00, 0x00, 0x00, 0x00}), {},
       {"meta h0 code 3 len 9 l5 pdu 0x31"}},
      {"PlayStatusRegistrationPassedUp", kCmd, pdu(0x03, 0x31, 0, {0x01, 0x00, 0x00, 0x00, 0x00}), {},
       {"meta h0 code 3 len 9 l5 pdu 0x31"}},
      {"TrackEndRegistrationBadParameter", kCmd, pdu(0x03, 0x31, 0, {0x03, 0x00, 0x00, 0x00, 0x00}),
       rsp(0x0A, {0x31, 0x00, 0x00, 0x01, 0x01}), {}},
      {"ShortRegistrationInternalError", kCmd, pdu(0x03, 0x31, 0, {0x0D, 0x00, 0x00, 0x00}),
       rsp(0x0A, {0x31, 0x00, 0x00, 0x01, 0x03}), {}},
      {"AbsoluteVolumePassedUp", kCmd, pdu(0x00, 0x50, 0, {0x40}), {}, {"meta h0 code 0 len 5 l5 pdu 0x50"}},
      {"ElementAttributesPassedUp", kCmd, pdu(0x01, 0x20, 0, Bytes(9, 0x00)), {},
       {"meta h0 code 1 len 13 l5 pdu 0x20"}},
      {"NotFromThePanelNotImplemented", kCmd,
       cat({0x01, 0x20, 0x00}, cat(co, {0x10, 0x00, 0x00, 0x01, 0x03})),
       cat({0x08, 0x20, 0x00}, cat(co, {0x10, 0x00, 0x00, 0x01, 0x03})), {}},
      {"MetadataResponseReported", kRsp, pdu(0x0C, 0x10, 0, {0x03, 0x01, 0x0D}), {},
       {"meta h0 code 12 len 7 l5 pdu 0x10"}},
      {"OtherCompanyCommandReported", kCmd, avc(0x01, 0x00, {0x00, 0x10, 0x18, 0xAB, 0xCD}), {},
       {"vendor cmd h0 code 1 co 0x001018 len 2"}},
      {"OtherCompanyResponseReported", kRsp, avc(0x0C, 0x00, {0x00, 0x10, 0x18, 0xAB}), {},
       {"vendor rsp h0 code 12 co 0x001018 len 1"}},
  };
}

void PrintTo(const FrameRow &r, std::ostream *os) { *os << r.name; }
class RcAnswerTest : public RcAirScene, public testing::WithParamInterface<FrameRow> {};

// The channels of a controller take the phone's commands: each frame gets
// the layer's answer (or none) on the command's label, and what the
// application must know is reported.
TEST_P(RcAnswerTest, TheLayerAnswersAndReports) {
  const FrameRow &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(bring_up(kHeadUnit));
  const uint8_t h = connected();
  ASSERT_EQ(h, 0);
  send(row.cr, row.frame);
  const auto answer = sent(row.answer.empty() ? 300ms : 1s);
  if (row.answer.empty()) {
    EXPECT_FALSE(answer) << qxtest::hex(answer->body);
  } else {
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->label, kLabel);
    EXPECT_EQ(answer->cr_ipid, kRsp);
    EXPECT_EQ(qxtest::hex(answer->body), qxtest::hex(row.answer));
  }
  EXPECT_EQ(take_lines(), row.reported);
}

INSTANTIATE_TEST_SUITE_P(PassThrough, RcAnswerTest, testing::ValuesIn(pass_rows()),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(VendorDependent, RcAnswerTest, testing::ValuesIn(meta_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// The phone's UNIT INFO reaches a controller's channel and is answered by
// the channel layer with the configured company; the HAL's answer to a
// metadata command goes out on the command's label.
TEST_F(RcAirScene, TheHeadUnitsChannelTakesCommandsAndSendsTheHalsAnswers) {
  ASSERT_NO_FATAL_FAILURE(bring_up(kHeadUnit));
  connected();
  send(kCmd, avc(0x01, 0x30, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 3);
  auto unit = sent();
  ASSERT_TRUE(unit) << "UNIT INFO dropped";
  EXPECT_EQ(unit->label, 3);
  EXPECT_EQ(qxtest::hex(unit->body), qxtest::hex(avc(0x0C, 0x30, {0x07, 0x48, 0x00, 0x10, 0x18})));

  send(kCmd, pdu(0x00, 0x50, 0, {0x40}), 7);
  EXPECT_EQ(take_lines(), Lines{"meta h0 code 0 len 5 l7 pdu 0x50"});
  run([] {
    tAVRC_RSP_REC rsp;
    memset(&rsp, 0, sizeof(rsp));
    rsp.volume.pdu = AVRC_PDU_SET_ABSOLUTE_VOLUME;
    rsp.volume.status = AVRC_STS_NO_ERROR;
    rsp.volume.opcode = AVRC_OP_VENDOR;
    rsp.volume.volume = 0x40;
    BT_HDR *p_pkt = nullptr;
    ASSERT_EQ(AVRC_BldResponse(0, &rsp, &p_pkt), AVRC_STS_NO_ERROR);
    BTA_AvMetaRsp(0, 7, AVRC_RSP_ACCEPT, p_pkt);
  });
  settle();
  auto answer = sent();
  ASSERT_TRUE(answer) << "the HAL's answer did not go out";
  EXPECT_EQ(answer->label, 7);
  EXPECT_EQ(answer->cr_ipid, kRsp);
  EXPECT_EQ(qxtest::hex(answer->body),
            qxtest::hex(avc(0x09, 0x00, {0x00, 0x19, 0x58, 0x50, 0x00, 0x00, 0x01, 0x40})));

  // A command through the same request needs the controller role, which
  // the head unit has; a packet for a handle without a channel is freed.
  run([] {
    tAVRC_CMD_REC cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.reg_notif.pdu = AVRC_PDU_REGISTER_NOTIFICATION;
    cmd.reg_notif.status = AVRC_STS_NO_ERROR;
    cmd.reg_notif.event_id = AVRC_EVT_TRACK_CHANGE;
    BT_HDR *p_pkt = nullptr;
    ASSERT_EQ(AVRC_BldCommand(&cmd, &p_pkt), AVRC_STS_NO_ERROR);
    BTA_AvMetaCmd(0, 2, AVRC_CMD_NOTIF, p_pkt);
    p_pkt = nullptr;
    ASSERT_EQ(AVRC_BldCommand(&cmd, &p_pkt), AVRC_STS_NO_ERROR);
    BTA_AvMetaCmd(3, 2, AVRC_CMD_NOTIF, p_pkt);
  });
  settle();
  auto cmd = sent();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->cr_ipid, kCmd);
  EXPECT_EQ(qxtest::hex(cmd->body), qxtest::hex(pdu(0x03, 0x31, 0, {0x02, 0x00, 0x00, 0x00, 0x00})));
  EXPECT_FALSE(sent(200ms));
}

// Keys go out as pass-through commands on the given label while the
// channel is up; after it closed they are dropped.
TEST_F(RcAirScene, KeysGoOutWhileTheChannelIsUp) {
  ASSERT_NO_FATAL_FAILURE(bring_up(kHeadUnit));
  connected();
  run([this] { BTA_AvRemoteCmd(0, 9, 0x44, 0, phone_); });
  settle();
  auto key = sent();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->label, 9);
  EXPECT_EQ(key->cr_ipid, kCmd);
  EXPECT_EQ(qxtest::hex(key->body), qxtest::hex(avc(0x00, 0x7C, {0x44, 0x00})));
  run([this] { BTA_AvRemoteCmd(0, 10, 0x44, 1, phone_); });
  settle();
  key = sent();
  ASSERT_TRUE(key);
  EXPECT_EQ(qxtest::hex(key->body), qxtest::hex(avc(0x00, 0x7C, {0xC4, 0x00})));
  run([this] { BTA_AvRemoteCmd(2, 11, 0x44, 0, phone_); });
  settle();
  EXPECT_FALSE(sent(200ms)) << "a key for a handle without a channel";
}

// The features read from the phone's records, reported once the search
// ends; the channel opened with "target and controller" before.
struct FeatureRow {
  const char *name;
  tBTA_AV_FEAT local;
  std::vector<Bytes> records;
  uint16_t features;
};

void PrintTo(const FeatureRow &r, std::ostream *os) { *os << r.name; }
class RcFeatureTest : public RcAirScene, public testing::WithParamInterface<FeatureRow> {};

TEST_P(RcFeatureTest, ThePeersRecordsGiveItsFeatures) {
  const FeatureRow &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(bring_up(row.local));
  const uint8_t h = listen();
  ASSERT_NE(h, BTA_AV_RC_HANDLE_NONE);
  link_up();
  phone_opens(row.records);
  char feat[64];
  snprintf(feat, sizeof feat, "rc feat h%d 0x%04x", h, row.features);
  char open[64];
  snprintf(open, sizeof open, "rc open h%d feat 0x0003 st 0", h);
  EXPECT_EQ(take_lines(), (Lines{open, feat}));
  uint16_t kept = 0;
  run([&kept, h] { kept = bta_av_cb.rcb[h].peer_features; });
  EXPECT_EQ(kept, row.features);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RcFeatureTest,
    testing::Values(FeatureRow{"Controller13", kHeadUnit, {controller(0x0103)}, 0x004A},
                    FeatureRow{"Controller12", kHeadUnit, {controller(0x0102)}, 0x0002},
                    FeatureRow{"Both14WithBrowsingTarget", kHeadUnit,
                               {controller(0x0104), target(0x0104, 0x0041)}, 0x025B},
                    FeatureRow{"Both14WithoutBrowsing", kHeadUnit, {controller(0x0104), target(0x0104, 0x0001)},
                               0x024B},
                    FeatureRow{"Target13UnderAdvancedControl", kHeadUnit, {target(0x0103)}, 0x0049},
                    FeatureRow{"Target14BrowsingUnderAdvancedControl", kHeadUnit, {target(0x0104, 0x0041)},
                               0x0259},
                    FeatureRow{"TargetWithoutAdvancedControl", 0x804A, {target(0x0104, 0x0041)}, 0x0000},
                    FeatureRow{"NoSearchPossible", kHeadUnit, {}, 0x0000}),
    [](const auto &info) { return std::string(info.param.name); });

// How the channel closed gives the reason; the main machine is back in
// INIT once the last channel is down.
struct CloseRow {
  const char *name;
  enum { kHeadUnitCloses, kPhoneCloses, kLinkDown } how;
  uint8_t hci_reason;
  uint8_t rsn;
};

void PrintTo(const CloseRow &r, std::ostream *os) { *os << r.name; }
class RcCloseTest : public RcAirScene, public testing::WithParamInterface<CloseRow> {};

TEST_P(RcCloseTest, TheCloseCarriesItsReason) {
  const CloseRow &row = GetParam();
  ASSERT_NO_FATAL_FAILURE(bring_up(kHeadUnit));
  const uint8_t h = connected();
  EXPECT_EQ(main_state(), BTA_AV_OPEN_ST);
  switch (row.how) {
    case CloseRow::kHeadUnitCloses:
      run([h] { BTA_AvCloseRc(h); });
      settle();
      answer_disconnects(1s);
      break;
    case CloseRow::kPhoneCloses:
      peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), avct_, kAvctCid)});
      EXPECT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
      settle();
      break;
    case CloseRow::kLinkDown:
      peer_->disconnection_complete(kHandle, row.hci_reason);
      settle();
      break;
  }
  char line[48];
  snprintf(line, sizeof line, "rc close h%d rsn %d", h, row.rsn);
  EXPECT_EQ(take_lines(), Lines{line});
  EXPECT_EQ(main_state(), BTA_AV_INIT_ST);
  run([] {
    for (const tBTA_AV_RCB &rcb : bta_av_cb.rcb) EXPECT_EQ(rcb.handle, BTA_AV_RC_HANDLE_NONE) << "a block is left";
    EXPECT_EQ(bta_av_cb.lcb[BTA_AV_NUM_LINKS].conn_msk, 0) << "the RC-only link is left";
  });
}

INSTANTIATE_TEST_SUITE_P(Reasons, RcCloseTest,
                         testing::Values(CloseRow{"HeadUnitCloses", CloseRow::kHeadUnitCloses, 0, 8},
                                         CloseRow{"PhoneCloses", CloseRow::kPhoneCloses, 0, 1},
                                         CloseRow{"LinkLost", CloseRow::kLinkDown, 0x08, 9},
                                         CloseRow{"AuthenticationFailure", CloseRow::kLinkDown, 0x05, 10},
                                         CloseRow{"PhoneEndsTheLink", CloseRow::kLinkDown, 0x13, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// As a target, the layer keeps a listening channel: the phone's AVRCP
// before any A2DP is an RC-only peer, and when it leaves a new listening
// channel takes its place.
TEST_F(RcAirScene, AsTargetTheLayerListensAndKeepsAnRcOnlyPeer) {
  ASSERT_NO_FATAL_FAILURE(bring_up(kHeadUnit | BTA_AV_FEAT_RCTG));
  uint8_t acp = BTA_AV_RC_HANDLE_NONE;
  run([&acp] { acp = bta_av_cb.rc_acp_handle; });
  ASSERT_NE(acp, BTA_AV_RC_HANDLE_NONE) << "no listening channel";
  ASSERT_NO_FATAL_FAILURE(link_up());
  ASSERT_NO_FATAL_FAILURE(phone_opens({controller(0x0104), target(0x0104, 0x0041)}));
  char open[48];
  snprintf(open, sizeof open, "rc open h%d feat 0x0003 st 0", acp);
  char feat[48];
  snprintf(feat, sizeof feat, "rc feat h%d 0x025b", acp);
  EXPECT_EQ(take_lines(), (Lines{open, feat}));
  run([this, acp] {
    const tBTA_AV_LCB &rc_only = bta_av_cb.lcb[BTA_AV_NUM_LINKS];
    EXPECT_EQ(rc_only.conn_msk, 1);
    EXPECT_EQ(rc_only.lidx, BTA_AV_RC_LIDX_ACP);
    EXPECT_EQ(memcmp(rc_only.addr, phone_, BD_ADDR_LEN), 0);
    EXPECT_EQ(bta_av_cb.rcb[acp].lidx, BTA_AV_RC_LIDX_ACP);
    EXPECT_EQ(bta_av_cb.rcb[acp].shdl, 0);
  });
  // The phone leaves: the channel's block goes and a new listening channel
  // waits.
  peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), avct_, kAvctCid)});
  EXPECT_TRUE(peer_->wait_command(air::kDisconnectionResponse, 2s));
  settle();
  char close[48];
  snprintf(close, sizeof close, "rc close h%d rsn 1", acp);
  EXPECT_EQ(take_lines(), Lines{close});
  run([] {
    EXPECT_NE(bta_av_cb.rc_acp_handle, BTA_AV_RC_HANDLE_NONE) << "nothing listens any more";
    EXPECT_EQ(bta_av_cb.lcb[BTA_AV_NUM_LINKS].conn_msk, 0);
    EXPECT_EQ(bta_av_cb.state, BTA_AV_INIT_ST);
  });
}

// A search still running when the layer is disabled is cancelled: its
// database goes, and a second search is never started meanwhile.
TEST_F(RcAirScene, ASearchStillRunningAtDisableIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(bring_up(kHeadUnit));
  const uint8_t h = listen();
  ASSERT_NE(h, BTA_AV_RC_HANDLE_NONE);
  ASSERT_NO_FATAL_FAILURE(link_up());
  avct_ = l2cair::peer_opens_channel(*peer_, kHandle, AVCT_PSM, kAvctCid, 672);
  ASSERT_NE(avct_, 0);
  settle();
  // The search's channel is asked for and left unanswered.
  const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->cmd.u16(0), 0x0001);
  uint8_t disc = 0;
  run([&disc] {
    disc = bta_av_cb.disc;
    bta_av_rc_disc(0x41);  // the stream block's: refused while one runs
  });
  EXPECT_EQ(disc, h | BTA_AV_RC_DISC_RC_ONLY);
  settle();
  EXPECT_FALSE(peer_->wait_command(air::kConnectionRequest, 200ms)) << "a second search";
  run([] {
    for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb)
      if (p_scb != nullptr) BTA_AvDeregister(p_scb->hndl);
    BTA_AvDisable();
  });
  settle();
  peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, 0, req->cmd.u16(2), L2CAP_CONN_NO_PSM)});
  settle();
  answer_disconnects(300ms);
  run([] {
    EXPECT_EQ(bta_av_cb.p_disc_db, nullptr) << "the search's database is left";
    for (const tBTA_AV_RCB &rcb : bta_av_cb.rcb) EXPECT_EQ(rcb.handle, BTA_AV_RC_HANDLE_NONE);
  });
}

// AVRCP before A2DP: the RC-only peer's channel moves to the stream the
// phone opens next, and the link block it held is free again.
TEST_F(RcAirScene, AnRcOnlyPeersChannelMovesToItsStream) {
  ASSERT_NO_FATAL_FAILURE(bring_up(kHeadUnit | BTA_AV_FEAT_RCTG));
  uint8_t acp = BTA_AV_RC_HANDLE_NONE;
  run([&acp] { acp = bta_av_cb.rc_acp_handle; });
  ASSERT_NE(acp, BTA_AV_RC_HANDLE_NONE);
  ASSERT_NO_FATAL_FAILURE(link_up());
  ASSERT_NO_FATAL_FAILURE(phone_opens({controller(0x0104), target(0x0104, 0x0041)}));
  take_lines();

  // The phone's A2DP: signalling channel, configuration, open, media channel.
  constexpr uint16_t kSigCid = 0x0070;
  constexpr uint16_t kMediaCid = 0x0071;
  constexpr uint8_t kPhoneSeid = 5;
  qxtest::avdt::AirSignalling sig(*peer_, kHandle, kSigCid);
  sig.set_channel(l2cair::peer_opens_channel(*peer_, kHandle, AVDT_PSM, kSigCid, 672));
  ASSERT_NE(sig.channel(), 0);
  settle();
  Bytes rest = {static_cast<uint8_t>(kPhoneSeid << 2)};
  rest.insert(rest.end(), qxtest::avdt::kSbcConfigElements.begin(), qxtest::avdt::kSbcConfigElements.end());
  ASSERT_EQ(sig.command(qxtest::avdt::kSetConfiguration, 1, rest).type, qxtest::avdt::kResponse);
  ASSERT_EQ(sig.command(qxtest::avdt::kOpen, 1).type, qxtest::avdt::kResponse);
  ASSERT_NE(l2cair::peer_opens_channel(*peer_, kHandle, AVDT_PSM, kMediaCid, 895), 0);
  settle();
  EXPECT_EQ(take_lines(), (Lines{"event 18", "event 2"})) << "the signalling channel pending, the stream open";
  run([acp] {
    ASSERT_NE(bta_av_cb.p_scb[0], nullptr);
    EXPECT_EQ(bta_av_cb.p_scb[0]->rc_handle, acp) << "the stream has no remote control";
    EXPECT_EQ(bta_av_cb.rcb[acp].shdl, 1);
    EXPECT_NE(bta_av_cb.rcb[acp].lidx, BTA_AV_RC_LIDX_ACP);
    EXPECT_EQ(bta_av_cb.lcb[BTA_AV_NUM_LINKS].conn_msk, 0) << "the RC-only link is still held";
  });

  // Keys now go to the stream's peer over the same channel.
  run([this, acp] { BTA_AvRemoteCmd(acp, 4, 0x46, 0, phone_); });
  settle();
  const auto key = sent();
  ASSERT_TRUE(key);
  EXPECT_EQ(qxtest::hex(key->body), qxtest::hex(avc(0x00, 0x7C, {0x46, 0x00})));

  // The link goes: stream and channel close, and a new listening channel waits.
  peer_->disconnection_complete(kHandle, 0x08);
  settle();
  char close[48];
  snprintf(close, sizeof close, "rc close h%d rsn 9", acp);
  const Lines lines = take_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), close), lines.end()) << testing::PrintToString(lines);
  run([] {
    EXPECT_EQ(bta_av_cb.state, BTA_AV_INIT_ST);
    EXPECT_NE(bta_av_cb.rc_acp_handle, BTA_AV_RC_HANDLE_NONE);
    EXPECT_EQ(bta_av_cb.p_scb[0]->rc_handle, BTA_AV_RC_HANDLE_NONE);
  });
}

}  // namespace
}  // namespace avrcair
