// ctest: WRAP=l2c_link_check_send_pkts,btm_sec_l2cap_access_req
// Configuration processing and the mode negotiation of one channel, as a
// table: our request through L2CA_ConfigReq, then the peer's Configuration
// Requests and Responses received on the link, with the user accepting what
// it is asked. What goes to the peer is read from the transmit path.
#include "l2c_sig_world.h"

namespace l2csig {
namespace {

using qxtest::acl_frame;

constexpr uint16_t kLcid = 0x0040;

struct Row {
  const char *name;
  void (*prep)(tL2C_CCB *);           // the channel in configuration, before anything is sent
  const tL2CAP_CHNL_CFG *our_req;     // given to L2CA_ConfigReq first, when set
  bool req_taken;                     // what L2CA_ConfigReq returns
  std::vector<Bytes> received;        // signalling commands from the peer, in order
  std::vector<std::string> sent;
  std::vector<std::string> heard;
  void (*check)(const tL2C_CCB *) = nullptr;
};

// Prefers ERTM and allows basic mode, as L2CA_ErtmConnectReq leaves it with
// a user receive pool of pool 3.
void ertm_or_basic(tL2C_CCB *p) {
  p->ertm.preferred_mode = L2CAP_FCR_ERTM_MODE;
  p->ertm.allowed_modes = L2CAP_FCR_CHAN_OPT_ERTM | L2CAP_FCR_CHAN_OPT_BASIC;
  p->rx_mtu_limit = 4143;
  p->local_cfg.fcr = {L2CAP_FCR_ERTM_MODE, 10, 3, 0, 0, 1000};
}
void ertm_only(tL2C_CCB *p) {
  ertm_or_basic(p);
  p->ertm.allowed_modes = L2CAP_FCR_CHAN_OPT_ERTM;
}
void ertm_peer_lacks_ertm(tL2C_CCB *p) {
  ertm_or_basic(p);
  p->p_lcb->peer_ext_features = L2CAP_EXTFEA_STREAM | L2CAP_EXTFEA_NO_CRC;
}
void ertm_small_pool(tL2C_CCB *p) {
  ertm_or_basic(p);
  p->rx_mtu_limit = 1000;
}
void basic(tL2C_CCB *) {}

tL2CAP_CHNL_CFG ertm_req(uint16_t mps, bool with_mtu) {
  tL2CAP_CHNL_CFG c = {};
  c.mtu_present = with_mtu;
  c.mtu = 2000;
  c.fcr_present = true;
  c.fcr = {L2CAP_FCR_ERTM_MODE, 10, 3, 0, 0, mps};
  return c;
}
const tL2CAP_CHNL_CFG kErtm2000 = ertm_req(1000, true);
const tL2CAP_CHNL_CFG kErtmMps0 = ertm_req(0, false);
const tL2CAP_CHNL_CFG kErtmMps1690 = ertm_req(1690, false);
const tL2CAP_CHNL_CFG kErtmMps1200 = ertm_req(1200, false);
const tL2CAP_CHNL_CFG kBasic1000 = [] {
  tL2CAP_CHNL_CFG c = {};
  c.mtu_present = true;
  c.mtu = 1000;
  return c;
}();

// Configuration Request: dcid(2)=0x0040 flags(2) options
Bytes peer_req(uint8_t id, const Bytes &options) { return cmd(0x04, id, cat({{0x40, 0x00, 0x00, 0x00}, options})); }
// A part of a continued Configuration Request: flags C = 1.
Bytes peer_req_part(uint8_t id, const Bytes &options) { return cmd(0x04, id, cat({{0x40, 0x00, 0x01, 0x00}, options})); }
// Configuration Response: scid(2)=0x0040 flags(2) result(2) options
Bytes peer_rsp(uint8_t id, uint8_t result, const Bytes &options) {
  return cmd(0x05, id, cat({{0x40, 0x00, 0x00, 0x00, result, 0x00}, options}));
}
// FCR option: mode tx_win max_transmit rtrans_tout(2) mon_tout(2) mps(2)
Bytes fcr(uint8_t mode, uint8_t win, uint8_t max_tx, uint16_t rtrans, uint16_t mon, uint16_t mps) {
  return {0x04, 0x09, mode, win, max_tx, static_cast<uint8_t>(rtrans), static_cast<uint8_t>(rtrans >> 8),
          static_cast<uint8_t>(mon), static_cast<uint8_t>(mon >> 8), static_cast<uint8_t>(mps),
          static_cast<uint8_t>(mps >> 8)};
}
const Bytes kMtuF000 = {0x01, 0x02, 0x00, 0xF0};
const Bytes kMtu02A0 = {0x01, 0x02, 0xA0, 0x02};

void is_open_with_default_timeouts(const tL2C_CCB *p) {
  EXPECT_EQ(p->chnl_state, CST_OPEN);
  EXPECT_EQ(p->local_cfg.fcr.rtrans_tout, 2000);
  EXPECT_EQ(p->local_cfg.fcr.mon_tout, 12000);
  EXPECT_EQ(p->peer_cfg.fcr.mode, L2CAP_FCR_ERTM_MODE);
}
void peer_mps_overridden(const tL2C_CCB *p) { EXPECT_EQ(p->peer_cfg.fcr.mps, 4160 - 25); }
void is_open_in_ertm(const tL2C_CCB *p) {
  EXPECT_EQ(p->chnl_state, CST_OPEN);
  EXPECT_EQ(p->peer_cfg.fcr.mode, L2CAP_FCR_ERTM_MODE);
  EXPECT_EQ(p->peer_cfg.mtu, 672);
}

// clang-format off
const Row kRows[] = {
  {"PeerAsksStreamingWhileWePreferErtm", ertm_or_basic, nullptr, true,
   {peer_req(0x30, fcr(4, 5, 0, 0, 0, 0x200)), peer_req(0x31, fcr(4, 5, 0, 0, 0, 0x200))},
   {"05 30 11 00 50 00 00 00 01 00 04 09 03 0a 03 00 00 00 00 00 02", "06 02 04 00 50 00 40 00"},
   {"disconnect_ind 0x0040 0"}},
  {"OurErtmRefusedWithBasicProposal", ertm_or_basic, &kErtm2000, true,
   {peer_rsp(0x02, 1, fcr(0, 0, 0, 0, 0, 0))},
   {"04 02 13 00 50 00 00 00 01 02 d0 07 04 09 03 0a 03 00 00 00 00 e8 03",
    "04 03 13 00 50 00 00 00 01 02 9b 06 04 09 00 00 00 00 00 00 00 00 00"},
   {}},
  {"PeerWithoutErtmFeatureGetsBasic", ertm_peer_lacks_ertm, &kErtm2000, true, {},
   {"04 02 08 00 50 00 00 00 01 02 9b 06"}, {}},
  {"MpsZeroBecomes1010", ertm_or_basic, &kErtmMps0, true, {},
   {"04 02 0f 00 50 00 00 00 04 09 03 0a 03 00 00 00 00 f2 03"}, {}},
  {"MpsAbove1679Becomes1679", ertm_or_basic, &kErtmMps1690, true, {},
   {"04 02 0f 00 50 00 00 00 04 09 03 0a 03 00 00 00 00 8f 06"}, {}},
  {"MpsAboveReceiveLimitIsRefused", ertm_small_pool, &kErtmMps1200, false, {}, {}, {}},
  {"PeerMpsAboveTransmitPoolIsOverridden", ertm_or_basic, nullptr, true,
   {peer_req(0x30, cat({kMtuF000, fcr(3, 5, 4, 0, 0, 0x2000)}))},
   {"05 30 11 00 50 00 00 00 00 00 04 09 03 05 04 d0 07 e0 2e 27 10"},
   {"config_ind 0x0040 mtu 61440 3"}, peer_mps_overridden},
  {"ErtmBothWaysOpensWithTimeoutsInOurResponse", ertm_or_basic, &kErtm2000, true,
   {peer_rsp(0x02, 0, fcr(3, 10, 3, 2000, 12000, 1000)), peer_req(0x30, fcr(3, 8, 3, 0, 0, 1000))},
   {"04 02 13 00 50 00 00 00 01 02 d0 07 04 09 03 0a 03 00 00 00 00 e8 03",
    "05 30 11 00 50 00 00 00 00 00 04 09 03 08 03 d0 07 e0 2e a0 02"},  // MPS within the peer MTU
   {"config_cfm 0x0040 0", "config_ind 0x0040 mtu -1 3"}, is_open_with_default_timeouts},
  {"PeerBasicAcceptedWhenBasicIsAllowed", ertm_or_basic, nullptr, true,
   {peer_req(0x30, {0x01, 0x02, 0xA0, 0x02})}, {"05 30 06 00 50 00 00 00 00 00"}, {"config_ind 0x0040 mtu 672 255"}},
  {"PeerBasicRefusedWhenOnlyErtmIsAllowed", ertm_only, nullptr, true,
   {peer_req(0x30, {0x01, 0x02, 0xA0, 0x02})}, {"06 02 04 00 50 00 40 00"}, {"disconnect_ind 0x0040 0"}},
  // The parts of a continued request are one request: the mode of the
  // first stands when the last carries only an MTU. Each part is answered
  // as a part, and the channel opens only after the last one.
  {"ContinuedRequestKeepsTheModeOfItsFirstPart", ertm_only, &kErtm2000, true,
   {peer_req_part(0x30, fcr(3, 8, 3, 0, 0, 1000)), peer_rsp(0x02, 0, fcr(3, 10, 3, 2000, 12000, 1000)),
    peer_req(0x31, kMtu02A0)},
   {"04 02 13 00 50 00 00 00 01 02 d0 07 04 09 03 0a 03 00 00 00 00 e8 03",
    "05 30 11 00 50 00 01 00 00 00 04 09 03 08 03 d0 07 e0 2e a0 02",
    "05 31 11 00 50 00 00 00 00 00 04 09 03 08 03 d0 07 e0 2e a0 02"},
   {"config_ind 0x0040 mtu -1 3", "config_cfm 0x0040 0", "config_ind 0x0040 mtu 672 3"}, is_open_in_ertm},
  // The peer reconfigures the open ERTM channel naming only an MTU: the
  // channel keeps its mode (answered with its option, the MPS within the
  // new MTU), our own request is asked again, and once the peer accepts it
  // the channel is open in ERTM again, where the absent option taken for
  // basic mode would have ended it as incompatible.
  {"AReconfigurationWithoutAModeKeepsErtm", ertm_or_basic, &kErtm2000, true,
   {peer_rsp(0x02, 0, fcr(3, 10, 3, 2000, 12000, 1000)), peer_req(0x30, fcr(3, 8, 3, 0, 0, 1000)),
    peer_req(0x31, kMtu02A0), peer_rsp(0x03, 0, fcr(3, 10, 3, 2000, 12000, 1000))},
   {"04 02 13 00 50 00 00 00 01 02 d0 07 04 09 03 0a 03 00 00 00 00 e8 03",
    "05 30 11 00 50 00 00 00 00 00 04 09 03 08 03 d0 07 e0 2e a0 02",
    "05 31 11 00 50 00 00 00 00 00 04 09 03 08 03 d0 07 e0 2e a0 02",
    "04 03 13 00 50 00 00 00 01 02 d0 07 04 09 03 0a 03 00 00 00 00 e8 03"},
   {"config_cfm 0x0040 0", "config_ind 0x0040 mtu -1 3", "config_ind 0x0040 mtu 672 3", "config_cfm 0x0040 0"},
   is_open_in_ertm},
  // Our ERTM refused for streaming, which this channel cannot take: the
  // channel is disconnected, and its user hears of that alone.
  {"RefusalProposingAModeWeCannotTakeDisconnects", ertm_only, &kErtm2000, true,
   {peer_rsp(0x02, 1, fcr(4, 0, 0, 0, 0, 1000))},
   {"04 02 13 00 50 00 00 00 01 02 d0 07 04 09 03 0a 03 00 00 00 00 e8 03", "06 03 04 00 50 00 40 00"},
   {"disconnect_ind 0x0040 0"}},
  {"BasicChannelAnswersErtmWithBasic", basic, &kBasic1000, true,
   {peer_req(0x30, fcr(3, 5, 4, 0, 0, 500))},
   {"04 02 08 00 50 00 00 00 01 02 e8 03", "05 30 11 00 50 00 00 00 01 00 04 09 00 00 00 00 00 00 00 00 00"}, {}},
};
// clang-format on

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

// The user accepts every request as it stands.
void accept_every_request() {
  g_user.on_config_ind = [](uint16_t lcid, tL2CAP_CHNL_CFG *) {
    tL2CAP_CHNL_CFG rsp = {};
    L2CA_ConfigRsp(lcid, &rsp);
  };
}

class Configuration : public SigWorld, public ::testing::WithParamInterface<Row> {};

TEST_P(Configuration, Negotiates) {
  const Row &row = GetParam();
  accept_every_request();
  tL2C_CCB *p_ccb = nullptr;
  run([&] {
    p_ccb = channel_in(connected_link(), CST_CONFIG);
    ASSERT_EQ(p_ccb->local_cid, kLcid);
    row.prep(p_ccb);
    if (row.our_req != nullptr) {
      tL2CAP_CHNL_CFG cfg = *row.our_req;
      EXPECT_EQ(L2CA_ConfigReq(kLcid, &cfg), row.req_taken);
    }
  });
  for (const Bytes &command : row.received) receive(acl_frame(kHandle, L2CAP_SIGNALLING_CID, command));
  EXPECT_EQ(take_sent(), row.sent);
  EXPECT_EQ(take_heard(), row.heard);
  if (row.check != nullptr) run([&] { row.check(p_ccb); });
}

INSTANTIATE_TEST_SUITE_P(Rows, Configuration, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Our own reconfiguration of the open ERTM channel names only an MTU: it
// asks for the channel's retransmission option as agreed, leaves the
// caller's record as it was given, and keeps the acknowledgement count
// agreed; the peer accepts and reconfigures too (naming no mode either),
// and the channel is open in ERTM again.
TEST_F(SigWorld, OurReconfigurationWithoutAModeKeepsErtm) {
  accept_every_request();
  tL2C_CCB *p_ccb = nullptr;
  run([&] {
    p_ccb = channel_in(connected_link(), CST_CONFIG);
    ertm_or_basic(p_ccb);
    tL2CAP_CHNL_CFG cfg = kErtm2000;
    ASSERT_TRUE(L2CA_ConfigReq(kLcid, &cfg));
  });
  // The peer's window of 6 holds acknowledgements to 2 (ours alone: 3).
  receive_sig(peer_rsp(0x02, 0, fcr(3, 6, 3, 2000, 12000, 1000)));
  receive_sig(peer_req(0x30, fcr(3, 8, 3, 0, 0, 1000)));
  const uint8_t held_acks = 2;
  run([&] {
    ASSERT_EQ(p_ccb->chnl_state, CST_OPEN);
    ASSERT_EQ(p_ccb->fcrb.max_held_acks, held_acks);
  });
  take_sent();
  take_heard();
  run([&] {
    tL2CAP_CHNL_CFG cfg = {};
    cfg.mtu_present = true;
    cfg.mtu = 1000;
    ASSERT_TRUE(L2CA_ConfigReq(kLcid, &cfg));
    EXPECT_FALSE(cfg.fcr_present) << "the caller's record was changed";
    EXPECT_EQ(p_ccb->local_cfg.fcr.mode, L2CAP_FCR_ERTM_MODE);
    EXPECT_EQ(p_ccb->fcrb.max_held_acks, held_acks);
  });
  EXPECT_EQ(take_sent(),
            std::vector<std::string>{"04 03 13 00 50 00 00 00 01 02 e8 03 04 09 03 0a 03 00 00 00 00 e8 03"});
  receive_sig(peer_rsp(0x03, 0, fcr(3, 6, 3, 2000, 12000, 1000)));
  receive_sig(peer_req(0x31, kMtu02A0));
  EXPECT_EQ(take_sent(), std::vector<std::string>{"05 31 11 00 50 00 00 00 00 00 04 09 03 08 03 d0 07 e0 2e a0 02"});
  EXPECT_EQ(take_heard(), (std::vector<std::string>{"config_cfm 0x0040 0", "config_ind 0x0040 mtu 672 3"}));
  run([&] { is_open_in_ertm(p_ccb); });
}

// Our request's flush timeout below the link's sets the controller's; the
// default values are not sent.
TEST_F(SigWorld, OurFlushTimeoutReachesTheController) {
  run([] {
    channel_in(connected_link(), CST_CONFIG);
    tL2CAP_CHNL_CFG cfg = {};
    cfg.flush_tout_present = true;
    cfg.flush_tout = 0xFFFF;
    ASSERT_TRUE(L2CA_ConfigReq(0x0040, &cfg));
    cfg.flush_tout_present = true;
    cfg.flush_tout = 100;
    ASSERT_TRUE(L2CA_ConfigReq(0x0040, &cfg));
  });
  EXPECT_EQ(take_sent(), (std::vector<std::string>{"04 02 04 00 50 00 00 00", "04 03 08 00 50 00 00 00 02 02 64 00"}));
  EXPECT_EQ(answer_hci(), (std::vector<uint16_t>{0x0C28}));
}

}  // namespace
}  // namespace l2csig
