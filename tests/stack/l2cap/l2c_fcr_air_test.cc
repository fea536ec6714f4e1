// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,l2c_rcv_acl_data
// Enhanced retransmission and streaming channels on the air against the
// scripted controller: the L2CAP peer pages us, the stack opens a channel
// to it and both configure the mode, and then the peer's I- and S-frames
// (with a correct or a spoilt FCS) reach the stack as the controller sends
// them. What the stack answers is read back from the ACL packets the
// controller got, up to its answer to the peer's Echo Request; the quick
// timer list is advanced by hand. Every scene ends with every pool back at
// its baseline, and every frame the stack sent passes the tshark check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hci_snoop_wraps.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gki.h"
#include "hcidefs.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_fcr_rows.h"
#include "l2c_int.h"
#include "l2cap_frames.h"
#include "l2cap_peer.h"
#include "log_capture.h"
#include "scripted_controller.h"
#include "stack_rig.h"
#include "temp_dir.h"
#include "text_format.h"

// The peer's ACL packets go to the log too: tshark learns the modes from
// both sides' configuration.
extern "C" void __real_l2c_rcv_acl_data(BT_HDR *p_msg);
extern "C" void __wrap_l2c_rcv_acl_data(BT_HDR *p_msg) {
  btsnoop_capture(p_msg, true);
  __real_l2c_rcv_acl_data(p_msg);
}

namespace l2cfcrair {
namespace {

using namespace std::chrono_literals;
using l2cfcr::payload;
using l2cfcr::with_sdu_len;
using qxtest::Bytes;
using qxtest::L2capPeer;
using qxtest::fmt;
using Strings = std::vector<std::string>;
namespace air = qxtest::l2cap;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
// Every frame of these scenes fits one ACL packet.
constexpr uint16_t kAclSize = 1021;
constexpr uint16_t kPsm = 0x1401;
constexpr uint8_t kOurWindow = 10;   // at most 3 acknowledgements held
constexpr uint8_t kMaxTransmit = 3;
constexpr uint16_t kMps = 1000;
constexpr uint16_t kPeerMtu = 2000;

// The test user (stack task): what it heard, and the mode its
// configuration asks for.
struct User {
  Strings heard;
  uint8_t mode = L2CAP_FCR_ERTM_MODE;
  uint16_t psm = 0;  // as registered
};
User g_user;

struct Callbacks {
  static void connect_cfm(uint16_t lcid, uint16_t result) {
    if (result != L2CAP_CONN_OK) {
      g_user.heard.push_back(fmt("connect_cfm %u", result));
      return;
    }
    tL2CAP_CHNL_CFG cfg{};
    cfg.fcr_present = true;
    cfg.fcr = {g_user.mode, kOurWindow, kMaxTransmit, 0, 0, kMps};
    EXPECT_TRUE(L2CA_ConfigReq(lcid, &cfg));
  }
  static void config_ind(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
    p_cfg->result = L2CAP_CFG_OK;
    EXPECT_TRUE(L2CA_ConfigRsp(lcid, p_cfg));
  }
  static void config_cfm(uint16_t lcid, tL2CAP_CHNL_CFG *p_cfg) {
    if (p_cfg->result != L2CAP_CFG_OK) g_user.heard.push_back(fmt("config_cfm 0x%04x %u", lcid, p_cfg->result));
  }
  static void disconnect_ind(uint16_t lcid, bool ack) {
    g_user.heard.push_back(fmt("disconnect_ind 0x%04x %d", lcid, ack));
    if (ack) L2CA_DisconnectRsp(lcid);
  }
  static void disconnect_cfm(uint16_t lcid, uint16_t result) {
    g_user.heard.push_back(fmt("disconnect_cfm 0x%04x 0x%04x", lcid, result));
  }
  // "data_ind <length> #<first byte>"
  static void data_ind(uint16_t, BT_HDR *p_buf) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
    g_user.heard.push_back(fmt("data_ind %u #%02x", p_buf->len, p_buf->len > 0 ? p[0] : 0));
    GKI_freebuf(p_buf);
  }
  static void tx_complete(uint16_t, uint16_t count) { g_user.heard.push_back(fmt("tx_complete %u", count)); }
  static constexpr tL2CAP_APP_CBACKS kAll = {nullptr,        connect_cfm,    nullptr, config_ind, config_cfm,
                                            disconnect_ind, disconnect_cfm, nullptr, data_ind,   nullptr,
                                            tx_complete};
};

class FcrAirTest : public l2cair::AirScene {
 protected:
  void SetUp() override {
    g_user = User{};
    l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_);
    if (HasFatalFailure()) return;
    run([] {
      l2c_init();
      // An outgoing-only user: its registration gets a virtual PSM, under
      // which its channels ask for no security.
      g_user.psm = L2CA_Register(kPsm, &Callbacks::kAll);
      ASSERT_NE(g_user.psm, 0);
      ASSERT_TRUE(BTM_SetSecurityLevel(true, "fcr air", 41, BTM_SEC_NONE, g_user.psm, BTM_SEC_PROTO_L2CAP, 0));
      l2cair::controller_buffers(kAclSize, 8);
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      l2cair::release_l2cap();
      L2CA_Deregister(g_user.psm);
    });
    // The peer's frames, some malformed on purpose, are in the log for
    // what they tell tshark; the check is on the frames the stack sent.
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_, "hci_h4.direction == 0x00");
    // tshark saw both configurations: it decodes every frame the stack sent
    // on a channel as an I- or S-frame.
    if (check_decoding_) {
      for (const Strings &row : qxtest::tshark_fields(log_, "hci_h4.direction == 0x00 && btl2cap.cid >= 0x0040",
                                                      {"frame.number", "btl2cap.control_type"}))
        EXPECT_NE(row[1], "") << "frame " << row[0] << " not decoded as an I- or S-frame";
    }
    if (check_log_) check_log_(log_);
  }

  // Everything the peer sent has been handled by the stack task.

  // The peer pages us; its link comes up and is read.
  void link_up() {
    ASSERT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
    flush();
    // A legacy peer, known as such: the channel's security decides at once.
    run([] { btm_find_or_alloc_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
  }

  // The stack opens a channel of `mode` to the peer and both sides
  // configure it; the peer's window is `peer_window`.
  void open_channel(uint8_t mode, uint8_t peer_window = 10) {
    request_channel(mode);
    if (HasFatalFailure()) return;
    const auto rsp = peer_configures(mode, peer_window);
    ASSERT_TRUE(rsp) << "no Configuration Response";
    ASSERT_EQ(rsp->cmd.u16(4), L2CAP_CFG_OK);
    accept_ours(mode, peer_window);
  }
  // The stack opens a channel of `mode` to the peer, up to its
  // Configuration Request (kept in our_req_).
  void request_channel(uint8_t mode) {
    g_user.mode = mode;
    peer_cid_ = static_cast<uint16_t>(peer_cid_ + 1);
    run([&] {
      const tL2CAP_ERTM_SETUP setup = {
          mode,
          static_cast<uint8_t>(mode == L2CAP_FCR_ERTM_MODE ? L2CAP_FCR_CHAN_OPT_ERTM : L2CAP_FCR_CHAN_OPT_STREAM),
          L2CAP_DEFAULT_ERM_POOL_ID, L2CAP_DEFAULT_ERM_POOL_ID, L2CAP_DEFAULT_ERM_POOL_ID, L2CAP_DEFAULT_ERM_POOL_ID};
      lcid_ = L2CA_ErtmConnectReq(g_user.psm, kPeer, &setup);
    });
    ASSERT_NE(lcid_, 0);
    const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    ASSERT_TRUE(req) << "no Connection Request";
    ASSERT_EQ(req->cmd.u16(0), kPsm);
    ASSERT_EQ(req->cmd.u16(2), lcid_);
    peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, peer_cid_, lcid_, L2CAP_CONN_OK)});
    our_req_ = peer_->wait_command(air::kConfigurationRequest, 2s);
    ASSERT_TRUE(our_req_) << "no Configuration Request";
  }
  static uint8_t max_transmit_of(uint8_t mode) { return mode == L2CAP_FCR_ERTM_MODE ? kMaxTransmit : 0; }
  // The peer's Configuration Request: MTU kPeerMtu and the FCR option of
  // `mode` with TxWindow `peer_window`; the stack's answer.
  std::optional<L2capPeer::Command> peer_configures(uint8_t mode, uint8_t peer_window) {
    Bytes options = air::mtu_option(kPeerMtu);
    const Bytes fcr = air::fcr_option(mode, mode == L2CAP_FCR_ERTM_MODE ? peer_window : 0, max_transmit_of(mode),
                                      0, 0, kMps);
    options.insert(options.end(), fcr.begin(), fcr.end());
    peer_->send_signalling(kHandle, {air::configuration_request(peer_->next_id(), lcid_, 0, options)});
    return peer_->wait_command(air::kConfigurationResponse, 2s);
  }
  // The peer accepts our request; the channel is open.
  void accept_ours(uint8_t mode, uint8_t peer_window) {
    peer_->send_signalling(kHandle, {air::configuration_response(our_req_->cmd.id, lcid_, 0, L2CAP_CFG_OK,
                                                                 air::fcr_option(mode, peer_window,
                                                                                 max_transmit_of(mode), 2000,
                                                                                 12000, kMps))});
    flush();
    run([&] {
      tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid_);
      ASSERT_NE(p_ccb, nullptr);
      ASSERT_EQ(p_ccb->chnl_state, CST_OPEN);
      ASSERT_EQ(p_ccb->peer_cfg.fcr.mode, mode);
    });
    // The signalling so far is not what the scenes look at.
    const auto setup = peer_->frames_before_echo(kHandle, 5s);
    ASSERT_TRUE(setup) << "no answer to the peer's Echo Request";
    for (const air::Frame &f : *setup) ASSERT_EQ(f.cid, air::kSignallingCid) << "a frame on the new channel";
    ASSERT_EQ(heard(), Strings{});
  }

  // The peer's frames on the channel, with their FCS (both sides use it).
  void peer_i(uint8_t tx, uint8_t sar, const Bytes &info, uint8_t req = 0, bool f = false) {
    peer_->send_fcr(kHandle, lcid_, air::i_control(tx, req, sar, f), info);
  }
  void peer_s(uint8_t function, uint8_t req, bool p = false, bool f = false) {
    peer_->send_fcr(kHandle, lcid_, air::s_control(function, req, p, f));
  }

  // What the stack sent since the last look: its frames on the channel
  // as FcrFrame::text() writes them, "sig <code>" for its signalling
  // commands.
  Strings sent() {
    return l2cair::sent_lines(
        *peer_, kHandle,
        [&](const air::Frame &f) {
          const std::optional<air::FcrFrame> fcr = air::parse_fcr(air::frame(f.cid, f.payload), true);
          std::string line = fcr ? fcr->text() : "short frame";
          if (f.cid != peer_cid_) line += fmt(" on cid 0x%04x", f.cid);
          return line;
        },
        "\nlog:\n" + lines_.dump());
  }
  // What the user heard; the peer's frames so far have been handled.
  Strings heard() {
    flush();
    Strings out;
    run([&] { out.swap(g_user.heard); });
    return out;
  }
  std::string disconnected() const { return fmt("disconnect_ind 0x%04x 0", lcid_); }

  // The stack's Disconnection Request of the channel, answered.
  void answer_disconnection() {
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    ASSERT_TRUE(disc) << "no Disconnection Request";
    EXPECT_EQ(disc->cmd.u16(0), peer_cid_);
    EXPECT_EQ(disc->cmd.u16(2), lcid_);
    peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
    flush();
    run([&] { EXPECT_EQ(l2cu_find_ccb_by_cid(nullptr, lcid_), nullptr) << "the channel is still there"; });
  }
  // We close the channel.
  void close_channel() {
    run([&] { ASSERT_TRUE(L2CA_DisconnectReq(lcid_)); });
    answer_disconnection();
    EXPECT_EQ(sent(), Strings{"sig 06"});
    EXPECT_EQ(heard(), Strings{fmt("disconnect_cfm 0x%04x 0x%04x", lcid_, L2CAP_CONN_DISC_RSP)});
  }

  // The user writes an SDU of `len` counting bytes from `seed` (after the
  // peer's frames so far).
  void write(size_t len, uint8_t seed = 0) {
    flush();
    run([&] {
      BT_HDR *p = l2cfcr::sdu_buffer(len, seed);
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(L2CA_DataWrite(lcid_, p), L2CAP_DW_SUCCESS);
    });
  }
  // `units` 100-ms units pass on the quick list (after the peer's frames
  // so far).
  void tick(int units) {
    flush();
    run([units] {
      for (int i = 0; i < units; ++i) btu_process_quick_timer_evt();
    });
  }
  // A copy of the channel's retransmission state.
  tL2C_FCRB fcrb() {
    flush();
    tL2C_FCRB copy{};
    run([&] {
      const tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid_);
      ASSERT_NE(p_ccb, nullptr);
      copy = p_ccb->fcrb;
    });
    return copy;
  }
  uint16_t rx_mtu_limit() {
    uint16_t limit = 0;
    run([&] { limit = l2cu_find_ccb_by_cid(nullptr, lcid_)->rx_mtu_limit; });
    return limit;
  }

  qxtest::LogCapture lines_;
  uint16_t lcid_ = 0;
  std::optional<L2capPeer::Command> our_req_;
  uint16_t peer_cid_ = 0x006F;
  // Checks of the closed log, after the scene's own.
  std::function<void(const std::string &)> check_log_;
  // Whether tshark must decode every frame the stack sent on a channel as
  // an I- or S-frame (it knows the mode from both configurations).
  bool check_decoding_ = true;
};

// ---- The receive-sequence table: we expect TxSeq 3 ----

struct Step {
  uint8_t tx_seq;
  uint8_t req_seq;
  Strings sent;
  Strings heard;  // "disconnected" stands for our disconnect_ind(false)
};
struct SequenceRow {
  const char *name;
  std::vector<Step> steps;
};

const SequenceRow kSequenceRows[] = {
    {"TwoMissingGetRejAndTheFrameIsDropped",
     {{5, 0, {"S REJ req=3"}, {}},
      {6, 0, {}, {}},  // dropped while the REJ is out
      {3, 0, {}, {"data_ind 3 #03"}}}},
    {"OneMissingIsHeldWithSrejUntilTheMissingFrameReleasesIt",
     {{4, 0, {"S SREJ req=3"}, {}}, {3, 0, {"S RR req=5"}, {"data_ind 3 #03", "data_ind 3 #04"}}}},
    {"BeyondOurWindowIsADuplicate",
     {{3 + kOurWindow, 0, {}, {}}, {2, 0, {}, {}}, {3, 0, {}, {"data_ind 3 #03"}}}},
    {"AReqSeqAcknowledgingMoreThanWasSentDisconnects", {{3, 1, {"sig 06"}, {"disconnected"}}}},
};

class ReceiveSequence : public FcrAirTest, public ::testing::WithParamInterface<SequenceRow> {};

TEST_P(ReceiveSequence, ExpectingThree) {
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  for (uint8_t tx = 0; tx < 3; ++tx) peer_i(tx, air::kUnsegmented, payload(3, tx));
  ASSERT_EQ(sent(), Strings{"S RR req=3"});
  ASSERT_EQ(heard(), (Strings{"data_ind 3 #00", "data_ind 3 #01", "data_ind 3 #02"}));
  for (const Step &step : GetParam().steps) {
    SCOPED_TRACE(fmt("TxSeq %u ReqSeq %u", step.tx_seq, step.req_seq));
    peer_i(step.tx_seq, air::kUnsegmented, payload(3, step.tx_seq), step.req_seq);
    EXPECT_EQ(sent(), step.sent);
    Strings want = step.heard;
    for (std::string &h : want)
      if (h == "disconnected") h = disconnected();
    EXPECT_EQ(heard(), want);
  }
  if (GetParam().steps.back().sent == Strings{"sig 06"}) answer_disconnection();
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveSequence, ::testing::ValuesIn(kSequenceRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A bit flipped in the information or in the FCS: the frame is dropped
// ("BAD FCS"), nothing answers it and no sequence state changes; the frame
// sent again whole is taken.
TEST_F(FcrAirTest, AFrameWithAFlippedBitIsDroppedAndChangesNoSequenceState) {
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  for (uint8_t tx = 0; tx < 3; ++tx) peer_i(tx, air::kUnsegmented, payload(3, tx));
  ASSERT_EQ(sent(), Strings{"S RR req=3"});
  heard();
  const Bytes good = air::fcr_frame(lcid_, air::i_control(3, 0, air::kUnsegmented), payload(8, 3));
  Bytes in_info = good;
  in_info[9] ^= 0x10;
  const Bytes in_fcs = air::fcr_frame(lcid_, air::i_control(3, 0, air::kUnsegmented), payload(8, 3), air::Fcs::kBad);
  for (const Bytes &spoilt : {in_info, in_fcs}) {
    const tL2C_FCRB before = fcrb();
    lines_.clear();
    for (const Bytes &p : air::fragment(kHandle, spoilt, kAclSize)) peer_->send_raw(p);
    EXPECT_EQ(sent(), Strings{});
    EXPECT_EQ(heard(), Strings{});
    EXPECT_TRUE(lines_.contains(fmt("Rx L2CAP PDU: CID: 0x%04x  BAD FCS", lcid_)));
    const tL2C_FCRB after = fcrb();
    EXPECT_EQ(after.expected_seq, before.expected_seq);
    EXPECT_EQ(after.last_ack, before.last_ack);
    EXPECT_EQ(after.last_rx_ack, before.last_rx_ack);
    EXPECT_EQ(after.srej_hold_q.count, 0);
    EXPECT_FALSE(after.rej_sent);
  }
  for (const Bytes &p : air::fragment(kHandle, good, kAclSize)) peer_->send_raw(p);
  EXPECT_EQ(sent(), Strings{});
  EXPECT_EQ(heard(), Strings{"data_ind 8 #03"});
}

// ---- The peer's window ----

// A TxWindow of 0 would let us send nothing, one above 63 is none: each is
// answered as unacceptable with our window proposed; the peer's next
// request with a window we take opens the channel, and our SDU goes.
TEST_F(FcrAirTest, APeerTxWindowOfZeroOrAbove63IsRefusedProposingOurs) {
  link_up();
  request_channel(L2CAP_FCR_ERTM_MODE);
  ASSERT_FALSE(HasFatalFailure());
  for (uint8_t window : {0, 64, 255}) {
    SCOPED_TRACE(fmt("TxWindow %u", window));
    const auto rsp = peer_configures(L2CAP_FCR_ERTM_MODE, window);
    ASSERT_TRUE(rsp) << "no Configuration Response";
    // scid(2) flags(2) result(2) options
    EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CFG_UNACCEPTABLE_PARAMS);
    const Bytes options(rsp->cmd.data.begin() + 6, rsp->cmd.data.end());
    // type(1) len(1) mode(1) tx_window(1) max_transmit(1) ...
    ASSERT_EQ(options.size(), 11u) << qxtest::hex(options);
    EXPECT_EQ(options[0], 0x04);
    EXPECT_EQ(options[2], L2CAP_FCR_ERTM_MODE);
    EXPECT_EQ(options[3], kOurWindow) << "our window proposed";
    EXPECT_EQ(options[4], kMaxTransmit);
  }
  const auto rsp = peer_configures(L2CAP_FCR_ERTM_MODE, 5);
  ASSERT_TRUE(rsp) << "no Configuration Response";
  EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CFG_OK);
  accept_ours(L2CAP_FCR_ERTM_MODE, 5);
  write(20);
  EXPECT_EQ(sent(), Strings{"I tx=0 req=0 sar=0 len=20"});
  peer_s(air::kRr, 1);
  EXPECT_EQ(heard(), Strings{"tx_complete 65535"});
  close_channel();
}

// ---- Reconfiguration ----

// The mode of a configuration option list: the FCR option's, or -1 (none).
int mode_in(const L2capPeer::Command &c, size_t offset) {
  for (const auto &o : c.cmd.options(offset))
    if (o.type == 0x04 && !o.value.empty()) return o.value[0];
  return -1;
}

// The open ERTM channel is reconfigured naming only an MTU, by the peer
// (ThePeersFirst) or by our user (OursFirst; the peer's request then names
// its mode): the channel keeps ERTM (each request of ours and each answer
// to the peer's carries it), opens again once both sides are answered, and
// carries I-frames both ways; the absent option taken for basic mode would
// have ended it as incompatible.
class Reconfiguration : public FcrAirTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Reconfiguration, WithoutAModeKeepsErtm) {
  const bool ours_first = GetParam();
  if (!ours_first) {
    // tshark takes the peer's request naming no mode for basic mode, so it
    // decodes none of our frames after it; the log shows instead that every
    // request and answer of ours kept ERTM.
    check_decoding_ = false;
    check_log_ = [](const std::string &log) {
      const std::vector<Strings> ours = qxtest::tshark_fields(
          log, "hci_h4.direction == 0x00 && (btl2cap.cmd_code == 0x04 || btl2cap.cmd_code == 0x05)",
          {"btl2cap.cmd_code", "btl2cap.retransmissionmode"});
      EXPECT_EQ(ours, (std::vector<Strings>{{"0x04", "0x03"}, {"0x05", "0x03"}, {"0x05", "0x03"}, {"0x04", "0x03"}}));
    };
  }
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  ASSERT_FALSE(HasFatalFailure());
  std::optional<L2capPeer::Command> req;
  if (ours_first) {
    run([&] {
      tL2CAP_CHNL_CFG cfg{};
      cfg.mtu_present = true;
      cfg.mtu = 1500;
      ASSERT_TRUE(L2CA_ConfigReq(lcid_, &cfg));
    });
    req = peer_->wait_command(air::kConfigurationRequest, 2s);
    ASSERT_TRUE(req) << "no Configuration Request";
  }
  // The peer's request: its MTU, and (after ours) its mode.
  Bytes options = air::mtu_option(1500);
  if (ours_first) {
    const Bytes fcr = air::fcr_option(L2CAP_FCR_ERTM_MODE, 10, kMaxTransmit, 0, 0, kMps);
    options.insert(options.end(), fcr.begin(), fcr.end());
  }
  peer_->send_signalling(kHandle, {air::configuration_request(peer_->next_id(), lcid_, 0, options)});
  const auto rsp = peer_->wait_command(air::kConfigurationResponse, 2s);
  ASSERT_TRUE(rsp) << "no Configuration Response";
  EXPECT_EQ(rsp->cmd.u16(4), L2CAP_CFG_OK);
  EXPECT_EQ(mode_in(*rsp, 6), L2CAP_FCR_ERTM_MODE) << "the answer gives up the mode";
  if (!ours_first) {
    req = peer_->wait_command(air::kConfigurationRequest, 2s);
    ASSERT_TRUE(req) << "our side did not ask again";
  }
  EXPECT_EQ(mode_in(*req, 4), L2CAP_FCR_ERTM_MODE) << "our request gives up the mode";
  peer_->send_signalling(kHandle, {air::configuration_response(
                                      req->cmd.id, lcid_, 0, L2CAP_CFG_OK,
                                      air::fcr_option(L2CAP_FCR_ERTM_MODE, 10, kMaxTransmit, 2000, 12000, kMps))});
  EXPECT_EQ(sent(), (ours_first ? Strings{"sig 04", "sig 05"} : Strings{"sig 05", "sig 04"}));
  EXPECT_EQ(heard(), Strings{});
  run([&] {
    const tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid_);
    ASSERT_NE(p_ccb, nullptr);
    EXPECT_EQ(p_ccb->chnl_state, CST_OPEN);
    EXPECT_EQ(p_ccb->local_cfg.fcr.mode, L2CAP_FCR_ERTM_MODE);
    EXPECT_EQ(p_ccb->peer_cfg.fcr.mode, L2CAP_FCR_ERTM_MODE);
    EXPECT_EQ(p_ccb->peer_cfg.mtu, 1500);
  });
  write(20);
  EXPECT_EQ(sent(), Strings{"I tx=0 req=0 sar=0 len=20"});
  peer_i(0, air::kUnsegmented, payload(4), 1);
  EXPECT_EQ(heard(), (Strings{"tx_complete 65535", "data_ind 4 #00"}));
  close_channel();
}

INSTANTIATE_TEST_SUITE_P(Rows, Reconfiguration, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "OursFirst" : "ThePeersFirst"); });

// ---- Sending ----

// RNR holds our sending back; the peer's next RR resumes it, and what the
// peer has not acknowledged goes again before the new SDU.
TEST_F(FcrAirTest, RnrHoldsSendingBackAndTheNextRrResendsTheUnacknowledged) {
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  write(20, 1);
  EXPECT_EQ(sent(), Strings{"I tx=0 req=0 sar=0 len=20"});
  peer_s(air::kRnr, 0);
  write(20, 2);
  EXPECT_EQ(sent(), Strings{}) << "nothing goes to a busy peer";
  EXPECT_TRUE(fcrb().remote_busy);
  peer_s(air::kRr, 0);
  EXPECT_EQ(sent(), (Strings{"I tx=0 req=0 sar=0 len=20", "I tx=1 req=0 sar=0 len=20"}));
  peer_s(air::kRr, 2);
  EXPECT_EQ(sent(), Strings{});
  EXPECT_EQ(heard(), Strings{"tx_complete 65535"});
}

// The retransmission timeout polls; each monitor timeout polls again; after
// MaxTransmit polls without an answer the channel is disconnected.
TEST_F(FcrAirTest, APeerThatNeverAnswersOurPollsIsDisconnectedAfterMaxTransmit) {
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  write(20);
  EXPECT_EQ(sent(), Strings{"I tx=0 req=0 sar=0 len=20"});
  tick(19);
  EXPECT_EQ(sent(), Strings{});
  tick(1);  // the retransmission timeout, 2 s
  EXPECT_EQ(sent(), Strings{"S RR req=0 P"});
  for (int poll = 2; poll <= kMaxTransmit; ++poll) {
    tick(120);  // the monitor timeout, 12 s
    EXPECT_EQ(sent(), Strings{"S RR req=0 P"}) << "poll " << poll;
  }
  EXPECT_EQ(heard(), Strings{});
  tick(120);
  EXPECT_EQ(sent(), Strings{"sig 06"});
  EXPECT_EQ(heard(), Strings{disconnected()});
  answer_disconnection();
}

// The peer lost four frames in a row and asks for each by SREJ: each goes
// again once, none near MaxTransmit, and the channel stays; one of them
// lost again goes a second time.
TEST_F(FcrAirTest, SeveralSrejsRecoverALostBurstWithoutDisconnecting) {
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  for (uint8_t i = 0; i < 5; ++i) write(20, i);
  EXPECT_EQ(sent().size(), 5u);
  // What the peer holds (frame 4) waits for the four; it acknowledges nothing.
  for (uint8_t tx : {0, 1, 2, 3, 2}) {
    SCOPED_TRACE(fmt("SREJ %u", tx));
    peer_s(air::kSrej, tx);
    EXPECT_EQ(sent(), Strings{fmt("I tx=%u req=0 sar=0 len=20", tx)});
  }
  EXPECT_EQ(heard(), Strings{});
  peer_s(air::kRr, 5);
  EXPECT_EQ(heard(), Strings{"tx_complete 65535"});
  close_channel();
}

// The same frame asked for by a fourth REJ after three retransmissions:
// the channel is disconnected.
TEST_F(FcrAirTest, AFourthRejOfTheSameFrameDisconnects) {
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  write(20);
  EXPECT_EQ(sent(), Strings{"I tx=0 req=0 sar=0 len=20"});
  for (int round = 1; round <= kMaxTransmit; ++round) {
    peer_s(air::kRej, 0);
    EXPECT_EQ(sent(), Strings{"I tx=0 req=0 sar=0 len=20"}) << "REJ " << round;
  }
  EXPECT_EQ(heard(), Strings{});
  peer_s(air::kRej, 0);
  EXPECT_EQ(sent(), Strings{"sig 06"});
  EXPECT_EQ(heard(), Strings{disconnected()});
  answer_disconnection();
}

// While we wait for F, the peer's frames without it are dropped and its
// poll is answered with F; its frame with F ends the wait.
TEST_F(FcrAirTest, WhileWaitingForFFramesWithoutItAreDroppedAndAPollIsAnsweredWithF) {
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  write(20);
  tick(20);
  EXPECT_EQ(sent(), (Strings{"I tx=0 req=0 sar=0 len=20", "S RR req=0 P"}));
  peer_i(0, air::kUnsegmented, payload(5));
  peer_s(air::kRr, 1);
  EXPECT_EQ(sent(), Strings{});
  EXPECT_EQ(heard(), Strings{}) << "frames without F are dropped";
  EXPECT_EQ(fcrb().expected_seq, 0);
  EXPECT_EQ(fcrb().unacked_q.count, 1);
  peer_s(air::kRr, 0, true);
  EXPECT_EQ(sent(), Strings{"S RR req=0 F"});
  EXPECT_TRUE(fcrb().wait_ack);
  peer_s(air::kRr, 1, false, true);
  EXPECT_EQ(sent(), Strings{});
  EXPECT_EQ(heard(), Strings{"tx_complete 65535"});
  EXPECT_FALSE(fcrb().wait_ack);
  EXPECT_EQ(fcrb().num_tries, 0);
}

// Acknowledgements wait until max_held_acks frames are pending, or for
// 200 ms, or ride on our next I-frame.
TEST_F(FcrAirTest, AcknowledgementsAreHeldOrRideOnOurIFrames) {
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  ASSERT_EQ(fcrb().max_held_acks, kOurWindow / 3);
  peer_i(0, air::kUnsegmented, payload(4));
  peer_i(1, air::kUnsegmented, payload(4));
  EXPECT_EQ(sent(), Strings{}) << "two frames are held";
  peer_i(2, air::kUnsegmented, payload(4));
  EXPECT_EQ(sent(), Strings{"S RR req=3"});

  peer_i(3, air::kUnsegmented, payload(4));
  tick(1);
  EXPECT_EQ(sent(), Strings{});
  tick(1);
  EXPECT_EQ(sent(), Strings{"S RR req=4"}) << "the held acknowledgement goes after 200 ms";

  peer_i(4, air::kUnsegmented, payload(4));
  write(10);
  EXPECT_EQ(sent(), Strings{"I tx=0 req=5 sar=0 len=10"});
  tick(5);
  EXPECT_EQ(sent(), Strings{}) << "the acknowledgement rode on the I-frame";
  EXPECT_EQ(heard().size(), 5u);

  // tshark saw the configuration: it decodes the stack's I- and S-frames.
  check_log_ = [this](const std::string &log) {
    const std::string ours = "hci_h4.direction == 0x00 && btl2cap.cid == " + std::to_string(peer_cid_);
    EXPECT_EQ(qxtest::tshark_fields(log, ours + " && btl2cap.control_type == 0",
                                    {"btl2cap.control_txseq", "btl2cap.control_reqseq", "btl2cap.control_sar"}),
              (std::vector<Strings>{{"0", "5", "0x0000"}}));
    EXPECT_EQ(qxtest::tshark_fields(log, ours + " && btl2cap.control_type == 1", {"btl2cap.control_reqseq"}),
              (std::vector<Strings>{{"3"}, {"4"}}));
  };
}

// An RR acknowledging three frames of which two end SDUs (start and end,
// unsegmented) reports 2 completed SDUs, or 0xFFFF when nothing else waits.
TEST_F(FcrAirTest, AnRrAcknowledgingThreeFramesCountsTheSdusItCompletes) {
  struct Row {
    const char *name;
    bool more_queued;
    Strings heard;
    Strings then_sent;
  };
  const Row rows[] = {
      {"an SDU still waits", true, {"tx_complete 2"}, {"I tx=3 req=0 sar=0 len=50"}},
      {"both queues empty", false, {"tx_complete 65535"}, {}},
  };
  link_up();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    open_channel(L2CAP_FCR_ERTM_MODE, 3);
    write(1500, 1);
    write(100, 2);
    if (row.more_queued) write(50, 3);  // the peer's window of 3 is full
    EXPECT_EQ(sent(), (Strings{"I tx=0 req=0 sar=1 len=1002", "I tx=1 req=0 sar=2 len=500",
                               "I tx=2 req=0 sar=0 len=100"}));
    peer_s(air::kRr, 3);
    EXPECT_EQ(sent(), row.then_sent);
    EXPECT_EQ(heard(), row.heard);
    if (row.more_queued) {
      peer_s(air::kRr, 4);
      EXPECT_EQ(heard(), Strings{"tx_complete 65535"});
    }
    close_channel();
  }
}

// Local busy: L2CA_FlowControl sends RNR, and on again RR with P.
TEST_F(FcrAirTest, LocalBusySendsRnrAndThenRrWithPoll) {
  link_up();
  open_channel(L2CAP_FCR_ERTM_MODE);
  run([&] { EXPECT_TRUE(L2CA_FlowControl(lcid_, false)); });
  EXPECT_EQ(sent(), Strings{"S RNR req=0"});
  EXPECT_TRUE(fcrb().local_busy);
  run([&] { EXPECT_TRUE(L2CA_FlowControl(lcid_, true)); });
  EXPECT_EQ(sent(), Strings{"S RR req=0 P"});
  EXPECT_TRUE(fcrb().wait_ack);
  peer_s(air::kRr, 0, false, true);
  EXPECT_EQ(sent(), Strings{});
  EXPECT_FALSE(fcrb().wait_ack);
}

// ---- Reassembly ----

// Each row of the broken SAR sequences, in both modes, on a channel of its
// own: in ERTM the channel is disconnected; in streaming mode only the
// partial SDU goes, nothing is sent back and the next SDU arrives.
TEST_F(FcrAirTest, AReassemblyErrorDisconnectsInErtmAndDropsOnlyThePartialSduInStreaming) {
  link_up();
  for (uint8_t mode : {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_STREAM_MODE}) {
    open_channel(mode);
    const uint16_t too_long = static_cast<uint16_t>(rx_mtu_limit() + 1);
    close_channel();
    for (const l2cfcr::SarRow &row : l2cfcr::sar_rows(too_long)) {
      SCOPED_TRACE(fmt("mode %u: %s", mode, row.name));
      open_channel(mode);
      uint8_t tx = 0;
      for (const auto &[sar, info] : row.frames) peer_i(tx++, sar, info);
      if (mode == L2CAP_FCR_ERTM_MODE) {
        EXPECT_EQ(sent(), Strings{"sig 06"});
        EXPECT_EQ(heard(), Strings{disconnected()});
        answer_disconnection();
        continue;
      }
      EXPECT_EQ(fcrb().p_rx_sdu, nullptr);
      peer_i(tx++, air::kUnsegmented, payload(7, 0x70));
      EXPECT_EQ(sent(), Strings{}) << "streaming mode sends nothing back";
      EXPECT_EQ(heard(), Strings{"data_ind 7 #70"});
      close_channel();
    }
  }
}

// Streaming mode: a gap in TxSeq discards the SDU being reassembled, and
// reception goes on with the new frame; S-frames are dropped.
TEST_F(FcrAirTest, AGapInStreamingModeDiscardsThePartialSduAndGoesOn) {
  link_up();
  open_channel(L2CAP_FCR_STREAM_MODE);
  const Bytes sdu = payload(250, 0x10);
  peer_i(0, air::kStart, with_sdu_len(250, Bytes(sdu.begin(), sdu.begin() + 100)));
  EXPECT_NE(fcrb().p_rx_sdu, nullptr);
  lines_.clear();
  peer_i(2, air::kUnsegmented, payload(9, 0x90));
  EXPECT_EQ(heard(), Strings{"data_ind 9 #90"});
  EXPECT_TRUE(lines_.contains(fmt("Rx L2CAP PDU: CID: 0x%04x  Lost frames Exp: 1  Got: 2", lcid_)));
  EXPECT_EQ(fcrb().expected_seq, 3);
  EXPECT_EQ(fcrb().p_rx_sdu, nullptr);
  // The rest of the lost SDU finds no start.
  peer_i(3, air::kEnd, Bytes(sdu.begin() + 100, sdu.end()));
  peer_s(air::kRr, 0);
  EXPECT_EQ(sent(), Strings{});
  EXPECT_EQ(heard(), Strings{});
  // A whole SDU in segments still arrives.
  peer_i(4, air::kStart, with_sdu_len(250, Bytes(sdu.begin(), sdu.begin() + 100)));
  peer_i(5, air::kContinuation, Bytes(sdu.begin() + 100, sdu.begin() + 200));
  peer_i(6, air::kEnd, Bytes(sdu.begin() + 200, sdu.end()));
  EXPECT_EQ(heard(), Strings{"data_ind 250 #10"});
  EXPECT_EQ(sent(), Strings{});
}

}  // namespace
}  // namespace l2cfcrair
