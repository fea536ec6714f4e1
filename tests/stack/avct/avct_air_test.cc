// ctest: TIMEOUT=300
// AVCTP and the AVRCP channel layer on the air against the scripted
// controller, through the real L2CAP: a remote device (the L2CAP peer)
// pages us and opens the control channel on PSM 0x17; an AVRCP connection
// that takes commands and responses waits for it. The peer speaks AVCTP
// packets and AV/C frames as literal bytes (avct_frames.h). Every scene
// ends with every pool back at its baseline and a log tshark finds clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avct_api.h"
#include "avct_frames.h"
#include "avct_int.h"
#include "avrc_api.h"
#include "avrc_int.h"
#include "btm_int.h"
#include "gki.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_peer.h"
#include "text_format.h"

namespace avctair {
namespace {

using namespace std::chrono_literals;
using namespace qxtest::avct;
namespace air = qxtest::l2cap;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kAclSize = 1021;
constexpr uint16_t kPeerCid = 0x0070;
constexpr uint32_t kCompany = 0x001958;

// What the connection's callbacks saw (stack task).
std::vector<std::string> g_events;
std::vector<std::string> g_msgs;
Bytes g_last_vendor;  // the data of the last vendor-dependent message delivered
uint8_t g_last_label = 0xFF;

void ctrl_cb(uint8_t handle, uint8_t event, uint16_t result, const BD_ADDR) {
  g_events.push_back("h" + std::to_string(handle) + " ev " + std::to_string(event) + " res " + std::to_string(result));
}

void msg_cb(uint8_t handle, uint8_t label, uint8_t opcode, tAVRC_MSG_REC *p) {
  char line[160];
  g_last_label = label;
  switch (opcode) {
    case AVRC_OP_PASS_THRU:
      snprintf(line, sizeof line, "h%u l%u pass ct %u op 0x%02x state %u len %u", handle, label, p->hdr.ctype,
               p->pass.op_id, p->pass.state, p->pass.pass_len);
      break;
    case AVRC_OP_VENDOR:
      snprintf(line, sizeof line, "h%u l%u vendor ct %u co 0x%06x len %u", handle, label, p->hdr.ctype,
               static_cast<unsigned>(p->vendor.company_id), p->vendor.vendor_len);
      g_last_vendor.assign(p->vendor.p_vendor_data, p->vendor.p_vendor_data + p->vendor.vendor_len);
      break;
    case AVRC_OP_UNIT_INFO:
      snprintf(line, sizeof line, "h%u l%u unit ct %u type %u unit %u co 0x%06x", handle, label, p->hdr.ctype,
               p->unit.unit_type, p->unit.unit, static_cast<unsigned>(p->unit.company_id));
      break;
    case AVRC_OP_SUB_INFO:
      snprintf(line, sizeof line, "h%u l%u sub page %u panel %u types %u %u %u %u", handle, label, p->sub.page,
               p->sub.panel, p->sub.subunit_type[0], p->sub.subunit_type[1], p->sub.subunit_type[2],
               p->sub.subunit_type[3]);
      break;
    default:
      snprintf(line, sizeof line, "h%u l%u opcode 0x%02x", handle, label, opcode);
      break;
  }
  g_msgs.emplace_back(line);
}

class AvctAirTest : public l2cair::AirScene {
 protected:
  void SetUp() override {
    g_events.clear();
    g_msgs.clear();
    g_last_vendor.clear();
    ASSERT_NO_FATAL_FAILURE(l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_));
    run([] {
      l2c_init();
      l2cair::controller_buffers(kAclSize, 8);
      AVCT_Register(672, 1008, 0);
      AVRC_Init();
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (uint8_t h = 0; h < AVCT_NUM_CONN; ++h)
        if (avct_cb.ccb[h].allocated) AVRC_Close(h);
    });
    answer_disconnect(500ms);
    flush();
    run([] {
      AVCT_Deregister();
      L2CA_Deregister(AVCT_BR_PSM);
      for (tAVCT_LCB &lcb : avct_cb.lcb) avct_lcb_dealloc(&lcb, nullptr);
      l2cair::release_l2cap();
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_);
  }

  // An acceptor that takes commands and responses; its handle.
  uint8_t open_acceptor(uint8_t control = AVRC_CT_TARGET | AVRC_CT_CONTROL) {
    uint8_t handle = 0xFF;
    run([&] {
      const tAVRC_CONN_CB cb{ctrl_cb, msg_cb, kCompany, AVRC_CONN_ACP, control};
      EXPECT_EQ(AVRC_Open(&handle, &cb, kPeer), AVRC_SUCCESS);
    });
    return handle;
  }
  // The peer links and opens the control channel with `mtu`; our CID.
  uint16_t peer_opens(uint16_t mtu = 672) {
    EXPECT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
    run([] { btm_find_or_alloc_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
    const uint16_t cid = l2cair::peer_opens_channel(*peer_, kHandle, AVCT_PSM, kPeerCid, mtu);
    flush();
    return cid;
  }
  std::vector<std::string> events() {
    flush();
    std::vector<std::string> out;
    run([&] { out.swap(g_events); });
    return out;
  }
  std::vector<std::string> msgs() {
    flush();
    std::vector<std::string> out;
    run([&] { out.swap(g_msgs); });
    return out;
  }
  void send(const Bytes &pkt) { peer_->send_frame(kHandle, cid_, pkt); }
  // The next `n` AVCTP packets the stack sent, as hex.
  std::vector<std::string> take(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      const auto f = peer_->wait_frame(kPeerCid, 2s);
      if (!f) break;
      out.push_back(qxtest::hex(f->payload));
    }
    return out;
  }
  std::optional<Bytes> take_one() {
    const auto f = peer_->wait_frame(kPeerCid, 2s);
    if (!f) return std::nullopt;
    return f->payload;
  }
  bool nothing_more() { return !peer_->wait_frame(kPeerCid, 100ms); }
  // The stack's Disconnection Request answered; false when none came.
  bool answer_disconnect(std::chrono::milliseconds timeout = 2s) {
    const auto req = peer_->wait_command(air::kDisconnectionRequest, timeout);
    if (!req) return false;
    peer_->send_signalling(kHandle, {air::disconnection_response(req->cmd.id, req->cmd.u16(0), req->cmd.u16(2))});
    flush();
    return true;
  }

  static constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  uint16_t cid_ = 0;
};

// One AV/C frame from the peer, on the control channel, and what it must
// bring: the stack's answer (the whole AVCTP packet, hex, or "" for none)
// and the message delivered ("" for none).
struct FrameRow {
  const char *name;
  uint8_t cr;
  Bytes frame;
  Bytes answer;  // AV/C frame of the answer, sent back on the same label
  std::string delivered;
};

std::vector<FrameRow> frame_rows() {
  const Bytes vendor9 = {0x01, 0x48, 0x00, 0x00, 0x19, 0x58, 0x10, 0x00, 0x00};
  return {
      {"Empty", kCmd, {}, {}, ""},
      {"OneByte", kCmd, {0x01}, {}, ""},
      {"TwoBytes", kCmd, {0x01, 0x48}, {}, ""},
      {"TwoBytesResponse", kRsp, {0x0C, 0x48}, {}, ""},
      {"BrowseOpcodeCommandRejected", kCmd, avc(0x01, 0xFF), avc(0x0A, 0xFF), ""},
      {"BrowseOpcodeResponseDropped", kRsp, avc(0x0C, 0xFF, {0x71, 0x00, 0x00}), {}, ""},
      {"UnknownOpcodeRejected", kCmd, avc(0x01, 0x55, {0x01, 0x02}), avc(0x0A, 0x55, {0x01, 0x02}), ""},
      {"UnknownOpcodeResponseDropped", kRsp, avc(0x0C, 0x55), {}, ""},
      {"PassThroughOfFourBytesRejected", kCmd, avc(0x00, 0x7C, {0x44}), avc(0x0A, 0x7C, {0x44}), ""},
      {"PassThroughReleased", kCmd, avc(0x00, 0x7C, {0xC4, 0x00}), {}, "h0 l3 pass ct 0 op 0x44 state 1 len 0"},
      {"PassThroughResponse", kRsp, avc(0x09, 0x7C, {0x44, 0x00}), {}, "h0 l3 pass ct 9 op 0x44 state 0 len 0"},
      {"VendorOfFiveBytesRejected", kCmd, avc(0x01, 0x00, {0x00, 0x19}), avc(0x0A, 0x00, {0x00, 0x19}), ""},
      {"VendorOfFiveBytesResponseDropped", kRsp, avc(0x0C, 0x00, {0x00, 0x19}), {}, ""},
      {"VendorOfNineBytesRejected", kCmd, vendor9, cat({0x0A}, Bytes(vendor9.begin() + 1, vendor9.end())), ""},
      {"VendorOfNineBytesResponseDropped", kRsp, cat({0x0C}, Bytes(vendor9.begin() + 1, vendor9.end())), {}, ""},
      {"OtherCompanyDelivered", kCmd, avc(0x01, 0x00, {0x00, 0x10, 0x18, 0xAA, 0xBB}), {},
       "h0 l3 vendor ct 1 co 0x001018 len 2"},
      {"FragmentedCommandRejected", kCmd, pdu(0x01, 0x20, 1, {0x01}),
       pdu(0x0A, 0x20, 0, {0x00}), ""},
      {"SingleCommandDelivered", kCmd, pdu(0x01, 0x10, 0, {0x03}), {}, "h0 l3 vendor ct 1 co 0x001958 len 5"},
      {"UnitInfoOfThreeBytesAnswered", kCmd, avc(0x01, 0x30), avc(0x0C, 0x30, {0x07, 0x48, 0x00, 0x19, 0x58}), ""},
      {"UnitInfoAnswered", kCmd, avc(0x01, 0x30, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       avc(0x0C, 0x30, {0x07, 0x48, 0x00, 0x19, 0x58}), ""},
      {"SubunitInfoAnswered", kCmd, avc(0x01, 0x31, {0x07, 0xFF, 0xFF, 0xFF, 0xFF}),
       avc(0x0C, 0x31, {0x07, 0x48, 0xFF, 0xFF, 0xFF}), ""},
      {"UnitInfoResponseOfFiveBytesDropped", kRsp, avc(0x0C, 0x30, {0x07, 0x48}), {}, ""},
      {"UnitInfoResponse", kRsp, avc(0x0C, 0x30, {0x07, 0x48, 0x00, 0x19, 0x58}), {},
       "h0 l3 unit ct 12 type 9 unit 0 co 0x001958"},
      {"SubunitInfoResponseWithTwoTypes", kRsp, avc(0x0C, 0x31, {0x17, 0x48, 0x60}), {},
       "h0 l3 sub page 1 panel 1 types 9 12 0 0"},
      {"SubunitInfoResponseStopsAtFiller", kRsp, avc(0x0C, 0x31, {0x07, 0x60, 0xFF, 0x48}), {},
       "h0 l3 sub page 0 panel 0 types 12 0 0 0"},
      {"EndWithoutStartDropped", kRsp, pdu(0x0C, 0x20, 3, {0x01}), {}, ""},
      {"ContinuationWithNothingPendingDelivered", kCmd, pdu(0x00, 0x40, 0, {0x20}), {},
       "h0 l3 vendor ct 0 co 0x001958 len 5"},
  };
}

TEST_F(AvctAirTest, FramesFromThePeerAreAnsweredDeliveredOrDropped) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  for (const FrameRow &row : frame_rows()) {
    SCOPED_TRACE(row.name);
    send(single(3, row.cr, row.frame));
    if (row.answer.empty()) {
      EXPECT_TRUE(nothing_more());
    } else {
      EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(single(3, kRsp, row.answer))});
    }
    EXPECT_EQ(msgs(), row.delivered.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.delivered});
  }
  EXPECT_EQ(events(), std::vector<std::string>{});
}

// Commands reach only a target; responses only a controller.
TEST_F(AvctAirTest, AControllerOnlyConnectionDropsCommands) {
  ASSERT_EQ(open_acceptor(AVRC_CT_CONTROL), 0);
  cid_ = peer_opens();
  for (const Bytes &frame : {avc(0x01, 0x30), avc(0x00, 0x7C, {0x44, 0x00}), pdu(0x01, 0x10, 0, {0x03})}) {
    send(single(1, kCmd, frame));
    EXPECT_TRUE(nothing_more());
  }
  send(single(1, kRsp, avc(0x09, 0x7C, {0x44, 0x00})));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l1 pass ct 9 op 0x44 state 0 len 0"});
}

// AVCTP's own answers: a command for a PID nobody has, a response for one,
// a command with IPID set, and packets out of their order.
TEST_F(AvctAirTest, PacketsAVctpAnswersOrDrops) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  send(single(7, kCmd, avc(0x01, 0x30), 0x1234));
  EXPECT_EQ(take(1), std::vector<std::string>{"73 12 34"});
  send(single(7, kRsp, avc(0x0C, 0x30), 0x1234));
  EXPECT_TRUE(nothing_more());
  send(single(7, 1, avc(0x01, 0x30)));
  EXPECT_TRUE(nothing_more());
  // Shorter than its type's header, and a continue and an end with no start.
  for (const Bytes &pkt : {Bytes{0x70, 0x11}, Bytes{0x74, 0x03, 0x11}, cont(2, kCmd, {0x01, 0x48}),
                           end(2, kCmd, {0x01, 0x48, 0x30})}) {
    send(pkt);
    EXPECT_TRUE(nothing_more());
  }
  EXPECT_EQ(msgs(), std::vector<std::string>{});
  // A start during a reassembly drops the first message; a single during
  // one drops it too; the single itself is delivered.
  const Bytes pass = avc(0x00, 0x7C, {0x41, 0x00});
  send(start(4, kCmd, 2, {pass[0], pass[1]}));
  send(start(5, kCmd, 2, {pass[0], pass[1]}));
  send(end(5, kCmd, {pass[2], pass[3], pass[4]}));
  send(start(6, kCmd, 2, {pass[0]}));
  send(single(8, kCmd, pass));
  send(end(6, kCmd, {pass[1], pass[2], pass[3], pass[4]}));
  EXPECT_EQ(msgs(), (std::vector<std::string>{"h0 l5 pass ct 0 op 0x41 state 0 len 0",
                                              "h0 l8 pass ct 0 op 0x41 state 0 len 0"}));
  // A message beyond the reassembly buffer is dropped whole.
  send(start(9, kCmd, 10, cat(avc(0x01, 0x00), Bytes(600, 0x11))));
  for (int i = 0; i < 6; ++i) send(cont(9, kCmd, Bytes(660, 0x22)));
  send(end(9, kCmd, Bytes(100, 0x33)));
  EXPECT_TRUE(nothing_more());
  EXPECT_EQ(msgs(), std::vector<std::string>{});
}

// With the peer's MTU of 48, our 100-byte message goes as 44, 47 and 9
// bytes with a packet count of 3; M − 3 bytes go single, M − 2 in two, and
// a remainder that is an exact multiple of M − 1 ends without an empty
// packet.
TEST_F(AvctAirTest, MessagesAreFragmentedToThePeersMtu) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens(48);
  struct Row {
    size_t len;
    std::vector<size_t> parts;  // message bytes per packet
    uint8_t count;
  };
  for (const Row &row : {Row{100, {44, 47, 9}, 3}, Row{45, {45}, 0}, Row{46, {44, 2}, 2}, Row{44 + 47 * 2, {44, 47, 47}, 3},
                         Row{91, {44, 47}, 2}}) {
    SCOPED_TRACE(row.len);
    const Bytes data = pattern(row.len - 6);
    run([&] {
      tAVRC_MSG_VENDOR v{};
      v.hdr.ctype = AVRC_CMD_CTRL;
      v.hdr.subunit_type = 9;
      v.company_id = 0x001018;
      v.p_vendor_data = data.data();
      v.vendor_len = static_cast<uint16_t>(data.size());
      EXPECT_EQ(AVRC_VendorCmd(0, 2, &v), AVRC_SUCCESS);
    });
    Bytes joined;
    for (size_t i = 0; i < row.parts.size(); ++i) {
      const auto b = take_one();
      ASSERT_TRUE(b);
      const auto p = parse(*b);
      ASSERT_TRUE(p);
      const uint8_t type = row.parts.size() == 1 ? 0 : i == 0 ? 1 : i + 1 == row.parts.size() ? 3 : 2;
      EXPECT_EQ(p->type, type);
      EXPECT_EQ(p->label, 2);
      EXPECT_EQ(p->body.size(), row.parts[i]);
      if (type == 1) {
        EXPECT_EQ(p->count, row.count);
      }
      if (type <= 1) {
        EXPECT_EQ(p->pid, kPidAvrcp);
      }
      joined = cat(joined, p->body);
    }
    EXPECT_TRUE(nothing_more());
    EXPECT_EQ(joined, cat({0x00, 0x48, 0x00, 0x00, 0x10, 0x18}, data));
  }
}

// Our fragmented message reassembled by a peer that fragments too: its
// 100 bytes in three packets reach the connection once.
TEST_F(AvctAirTest, APeersFragmentedMessageIsReassembled) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens(48);
  const Bytes frame = avc(0x01, 0x00, cat({0x00, 0x10, 0x18}, pattern(94)));
  send(start(1, kCmd, 3, Bytes(frame.begin(), frame.begin() + 44)));
  send(cont(1, kCmd, Bytes(frame.begin() + 44, frame.begin() + 91)));
  send(end(1, kCmd, Bytes(frame.begin() + 91, frame.end())));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l1 vendor ct 1 co 0x001018 len 94"});
  EXPECT_EQ(g_last_vendor, pattern(94));
}

// A 1200-byte response of ours: 512 bytes (start, parameter length 502),
// then on each continuation request 512 (continue) and 196 (end, 186).
Bytes get_element_attrs_rsp(size_t params) {
  return pattern(params, 5);
}

void send_long_response(uint8_t label, const Bytes &params) {
  BT_HDR *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_ELEM_BUF_SIZE));
  ASSERT_NE(p_pkt, nullptr);
  p_pkt->event = AVRC_OP_VENDOR;
  p_pkt->layer_specific = AVCT_DATA_CTRL;
  p_pkt->offset = AVRC_MSG_VENDOR_OFFSET;
  uint8_t *p = p_pkt->data + p_pkt->offset;
  p[0] = AVRC_PDU_GET_ELEMENT_ATTR;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(params.size() >> 8);
  p[3] = static_cast<uint8_t>(params.size());
  memcpy(p + 4, params.data(), params.size());
  p_pkt->len = static_cast<uint16_t>(4 + params.size());
  EXPECT_EQ(AVRC_MsgReq(0, label, AVRC_RSP_IMPL_STBL, p_pkt), AVRC_SUCCESS);
}

Bytes continuation(uint8_t pdu_id, uint8_t target) { return pdu(0x00, pdu_id, 0, {target}); }

TEST_F(AvctAirTest, ALongResponseGoesInFragmentsOnContinuationRequests) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  const Bytes params = get_element_attrs_rsp(1200 - 10);
  run([&] { send_long_response(6, params); });
  const Bytes head = {0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20};
  auto expect_frag = [&](uint8_t label, uint8_t type, uint16_t plen, size_t from) {
    const auto b = take_one();
    ASSERT_TRUE(b);
    const auto p = parse(*b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, 0);
    EXPECT_EQ(p->label, label);
    EXPECT_EQ(p->cr_ipid, kRsp);
    ASSERT_EQ(p->body.size(), 10u + plen);
    EXPECT_EQ(Bytes(p->body.begin(), p->body.begin() + 10),
              cat(head, {type, static_cast<uint8_t>(plen >> 8), static_cast<uint8_t>(plen)}));
    EXPECT_EQ(Bytes(p->body.begin() + 10, p->body.end()),
              Bytes(params.begin() + static_cast<long>(from), params.begin() + static_cast<long>(from + plen)));
  };
  expect_frag(6, 1, 502, 0);
  send(single(15, kCmd, continuation(0x40, 0x20)));
  expect_frag(15, 2, 502, 502);
  send(single(15, kCmd, continuation(0x40, 0x20)));
  expect_frag(15, 3, 186, 1004);
  EXPECT_TRUE(nothing_more());
  // Nothing is pending any more: the next continuation is the target's.
  send(single(15, kCmd, continuation(0x40, 0x20)));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l15 vendor ct 0 co 0x001958 len 5"});
}

// While a fragmented response waits: what each request of the peer does
// with it (the pending response freed, which the pools' baseline shows).
TEST_F(AvctAirTest, ContinuationAndAbortRequestsEndAPendingResponse) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  struct Row {
    const char *name;
    Bytes request;
    Bytes answer;  // "" delivered
  };
  const std::vector<Row> rows = {
      {"ContinuationForAnotherPdu", continuation(0x40, 0x31), pdu(0x0A, 0x40, 0, {0x01})},
      {"ContinuationWithoutParameter", pdu(0x00, 0x40, 0, {}), pdu(0x0A, 0x40, 0, {0x01})},
      {"AbortForThePendingPdu", continuation(0x41, 0x20), pdu(0x09, 0x41, 0, {})},
      {"AbortForAnotherPdu", continuation(0x41, 0x10), pdu(0x0A, 0x41, 0, {0x01})},
      {"AbortWithoutParameter", pdu(0x00, 0x41, 0, {}), pdu(0x0A, 0x41, 0, {0x01})},
      {"AnotherCommand", pdu(0x01, 0x10, 0, {0x03}), {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    run([&] { send_long_response(6, get_element_attrs_rsp(1190)); });
    ASSERT_TRUE(take_one());
    send(single(15, kCmd, row.request));
    if (row.answer.empty()) {
      EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l15 vendor ct 1 co 0x001958 len 5"});
    } else {
      EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(single(15, kRsp, row.answer))});
      EXPECT_EQ(msgs(), std::vector<std::string>{});
    }
    // Nothing pending: a continuation now reaches the target.
    send(single(15, kCmd, continuation(0x40, 0x20)));
    EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l15 vendor ct 0 co 0x001958 len 5"});
    EXPECT_TRUE(nothing_more());
  }
  // A new message on the handle drops a pending response.
  run([&] { send_long_response(6, get_element_attrs_rsp(1190)); });
  ASSERT_TRUE(take_one());
  run([] {
    BT_HDR *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_BUF_SIZE));
    ASSERT_NE(p_pkt, nullptr);
    p_pkt->event = AVRC_OP_VENDOR;
    p_pkt->offset = AVRC_MSG_VENDOR_OFFSET;
    const uint8_t body[] = {0x10, 0x00, 0x00, 0x01, 0x03};
    memcpy(p_pkt->data + p_pkt->offset, body, sizeof(body));
    p_pkt->len = sizeof(body);
    EXPECT_EQ(AVRC_MsgReq(0, 1, AVRC_RSP_IMPL_STBL, p_pkt), AVRC_SUCCESS);
  });
  EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(single(1, kRsp, pdu(0x0C, 0x10, 0, {0x03})))});
  send(single(15, kCmd, continuation(0x40, 0x20)));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l15 vendor ct 0 co 0x001958 len 5"});
}

// The peer's fragmented response: a continuation request of ours on label
// 15 after the start and each continue, and the whole delivered once with
// the start's label.
TEST_F(AvctAirTest, APeersFragmentedResponseIsAssembledWithTheStartsLabel) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  const Bytes params = pattern(1190, 9);
  const Bytes ask = single(15, kCmd, continuation(0x40, 0x20));
  send(single(4, kRsp, pdu(0x0C, 0x20, 1, Bytes(params.begin(), params.begin() + 502), 502)));
  EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(ask)});
  send(single(15, kRsp, pdu(0x0C, 0x20, 2, Bytes(params.begin() + 502, params.begin() + 1004), 502)));
  EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(ask)});
  EXPECT_EQ(msgs(), std::vector<std::string>{});
  send(single(15, kRsp, pdu(0x0C, 0x20, 3, Bytes(params.begin() + 1004, params.end()), 186)));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l4 vendor ct 12 co 0x001958 len 1194"});
  EXPECT_EQ(g_last_vendor, cat({0x20, 0x00, 0x04, 0xA6}, params));
  EXPECT_TRUE(nothing_more());
  // An end with no start after it is dropped.
  send(single(15, kRsp, pdu(0x0C, 0x20, 3, {0x01})));
  EXPECT_EQ(msgs(), std::vector<std::string>{});
}

// A connection that is both target and controller: the commands it sends
// as controller (its own continuation requests among them) leave the
// response it is sending in fragments as target where it was.
TEST_F(AvctAirTest, OurCommandsLeaveOurPendingResponse) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  const Bytes params = get_element_attrs_rsp(1190);
  const Bytes ask = single(15, kCmd, continuation(0x40, 0x20));
  run([&] { send_long_response(6, params); });
  ASSERT_TRUE(take_one());
  // The peer's own fragmented answer: ours asks for its rest.
  const Bytes theirs = pattern(600, 2);
  send(single(4, kRsp, pdu(0x0C, 0x20, 1, Bytes(theirs.begin(), theirs.begin() + 502), 502)));
  EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(ask)});
  // A command of ours on the handle.
  run([] {
    BT_HDR *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_CMD_BUF_SIZE));
    ASSERT_NE(p_pkt, nullptr);
    p_pkt->event = AVRC_OP_VENDOR;
    p_pkt->offset = AVRC_MSG_VENDOR_OFFSET;
    const uint8_t body[] = {0x30, 0x00, 0x00, 0x00};  // GetPlayStatus
    memcpy(p_pkt->data + p_pkt->offset, body, sizeof(body));
    p_pkt->len = sizeof(body);
    EXPECT_EQ(AVRC_MsgReq(0, 2, AVRC_CMD_STATUS, p_pkt), AVRC_SUCCESS);
  });
  EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(single(2, kCmd, pdu(0x01, 0x30, 0, {})))});
  // One AVCTP refuses (browsing was never set up) leaves it too.
  run([] {
    BT_HDR *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_CMD_BUF_SIZE));
    ASSERT_NE(p_pkt, nullptr);
    p_pkt->event = AVRC_OP_BROWSE;
    p_pkt->offset = AVRC_MSG_BROWSE_OFFSET;
    const uint8_t body[] = {0x70, 0x00, 0x02, 0x00, 0x01};  // SetBrowsedPlayer
    memcpy(p_pkt->data + p_pkt->offset, body, sizeof(body));
    p_pkt->len = sizeof(body);
    EXPECT_NE(AVRC_MsgReq(0, 3, AVRC_CMD_CTRL, p_pkt), AVRC_SUCCESS);
  });
  // The peer asks for the rest of ours: it still comes, in order.
  send(single(15, kCmd, continuation(0x40, 0x20)));
  const Bytes second = cat({0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20, 0x02, 0x01, 0xF6},
                           Bytes(params.begin() + 502, params.begin() + 1004));
  EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(single(15, kRsp, second))});
  send(single(15, kCmd, continuation(0x40, 0x20)));
  const Bytes last = cat({0x0C, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20, 0x03, 0x00, 0xBA},
                         Bytes(params.begin() + 1004, params.end()));
  EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(single(15, kRsp, last))});
  // And the peer's answer completes as well.
  send(single(15, kRsp, pdu(0x0C, 0x20, 3, Bytes(theirs.begin() + 502, theirs.end()), 98)));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l4 vendor ct 12 co 0x001958 len 604"});
  EXPECT_EQ(g_last_vendor, cat({0x20, 0x00, 0x02, 0x58}, theirs));
  EXPECT_TRUE(nothing_more());
}

// A single response between the START of a fragmented one and its END: one
// of another PDU (a notification, say) is delivered and the reassembly goes
// on; one of the PDU being reassembled takes its place.
TEST_F(AvctAirTest, ASingleResponseDuringAReassembly) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  const Bytes ask = single(15, kCmd, continuation(0x40, 0x20));
  const Bytes theirs = pattern(600, 6);
  struct Row {
    const char *name;
    Bytes between;
    std::vector<std::string> delivered;  // the single response, then the END
  };
  const std::vector<Row> rows = {
      {"Notification", pdu(0x0D, 0x31, 0, {0x02, 0, 0, 0, 0, 0, 0, 0, 1}),
       {"h0 l6 vendor ct 13 co 0x001958 len 13", "h0 l4 vendor ct 12 co 0x001958 len 604"}},
      {"ThePduItself", pdu(0x0C, 0x20, 0, {0x00}), {"h0 l6 vendor ct 12 co 0x001958 len 5"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    send(single(4, kRsp, pdu(0x0C, 0x20, 1, Bytes(theirs.begin(), theirs.begin() + 502), 502)));
    EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(ask)});
    send(single(6, kRsp, row.between));
    send(single(15, kRsp, pdu(0x0C, 0x20, 3, Bytes(theirs.begin() + 502, theirs.end()), 98)));
    EXPECT_EQ(msgs(), row.delivered);
    run([] { EXPECT_EQ(avrc_cb.rcb[0].p_rmsg, nullptr); });
    EXPECT_TRUE(nothing_more());
  }
}

// The link goes down (Disconnection Complete 0x08) while a fragmented
// response waits for its continuation and a reassembly is under way: the
// channel closes with its event once, both are freed, and a new connection
// on the same handle starts clean.
TEST_F(AvctAirTest, ALinkLossFreesWhatWaitedOnTheChannel) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  run([&] { send_long_response(6, get_element_attrs_rsp(1190)); });
  ASSERT_TRUE(take_one());
  send(single(4, kRsp, pdu(0x0C, 0x20, 1, pattern(502), 502)));
  ASSERT_EQ(take(1).size(), 1u);
  peer_->disconnection_complete(kHandle, 0x08);
  const std::vector<std::string> closed = events();
  EXPECT_EQ(closed, std::vector<std::string>{"h0 ev 1 res 5"});
  run([] {
    EXPECT_EQ(avrc_cb.fcb[0].p_fmsg, nullptr);
    EXPECT_EQ(avrc_cb.rcb[0].p_rmsg, nullptr);
  });
  // The acceptor stays and takes the next channel: nothing left over.
  cid_ = peer_opens();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  send(single(15, kCmd, continuation(0x40, 0x20)));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l15 vendor ct 0 co 0x001958 len 5"});
  send(single(15, kRsp, pdu(0x0C, 0x20, 3, {0x01})));
  EXPECT_EQ(msgs(), std::vector<std::string>{});
}

// Two phones answer fragmented responses at the same time: each assembled
// answer is delivered once, on its own handle, with its own START's label.
TEST_F(AvctAirTest, TwoPhonesFragmentedResponsesKeepTheirOwnStartLabels) {
  ASSERT_EQ(open_acceptor(), 0);
  ASSERT_EQ(open_acceptor(), 1);
  cid_ = peer_opens();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  constexpr qxtest::BdAddr kSecondAddr = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  constexpr uint16_t kSecondHandle = 0x0043;
  constexpr uint16_t kSecondPeerCid = 0x0072;
  ASSERT_TRUE(l2cair::peer_link_up_from(script_, *peer_, kSecondAddr, kSecondHandle));
  run([&] {
    BD_ADDR a;
    std::copy(kSecondAddr.begin(), kSecondAddr.end(), a);
    btm_find_or_alloc_dev(a)->sm4 = BTM_SM4_KNOWN;
  });
  const uint16_t second_cid = l2cair::peer_opens_channel(*peer_, kSecondHandle, AVCT_PSM, kSecondPeerCid, 672);
  EXPECT_EQ(events(), std::vector<std::string>{"h1 ev 0 res 0"});
  const Bytes ask = single(15, kCmd, continuation(0x40, 0x20));
  const Bytes a = pattern(600, 3), b = pattern(600, 4);
  send(single(4, kRsp, pdu(0x0C, 0x20, 1, Bytes(a.begin(), a.begin() + 502), 502)));
  EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(ask)});
  peer_->send_frame(kSecondHandle, second_cid, single(9, kRsp, pdu(0x0C, 0x20, 1, Bytes(b.begin(), b.begin() + 502), 502)));
  const auto asked = peer_->wait_frame(kSecondPeerCid, 2s);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->payload, ask);
  send(single(15, kRsp, pdu(0x0C, 0x20, 3, Bytes(a.begin() + 502, a.end()), 98)));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l4 vendor ct 12 co 0x001958 len 604"});
  EXPECT_EQ(g_last_vendor, cat({0x20, 0x00, 0x02, 0x58}, a));
  peer_->send_frame(kSecondHandle, second_cid, single(15, kRsp, pdu(0x0C, 0x20, 3, Bytes(b.begin() + 502, b.end()), 98)));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h1 l9 vendor ct 12 co 0x001958 len 604"});
  EXPECT_EQ(g_last_vendor, cat({0x20, 0x00, 0x02, 0x58}, b));
  // The second phone's link goes first.
  run([] { AVRC_Close(1); });
  const auto req = peer_->wait_command(air::kDisconnectionRequest, 2s);
  ASSERT_TRUE(req);
  peer_->send_signalling(kSecondHandle, {air::disconnection_response(req->cmd.id, req->cmd.u16(0), req->cmd.u16(2))});
  flush();
}

// The browsing channel the peer opens beside the control channel: our
// configuration asks for enhanced retransmission (window 32, 3
// transmissions, 2000 and 12000 ms) with our MTU 1008; the peer's MTU is
// refused below 335 (answered 335) and cut to 4139 above it.
struct BrowseOpen {
  uint16_t our_cid = 0;
  uint16_t cfg_result = 0xFFFF;  // of our answer to the peer's configuration
  std::optional<uint16_t> answered_mtu;
  Bytes answered_fcr;  // the retransmission option of our answer
};

class AvctBrowseAirTest : public AvctAirTest {
 protected:
  static constexpr uint16_t kPeerBrCid = 0x0071;
  BrowseOpen peer_opens_browse(uint16_t mtu, uint16_t handle = kHandle, uint16_t peer_cid = kPeerBrCid) {
    BrowseOpen out;
    peer_->send_signalling(handle, {air::connection_request(peer_->next_id(), AVCT_BR_PSM, peer_cid)});
    std::optional<qxtest::L2capPeer::Command> rsp;
    while ((rsp = peer_->wait_command(air::kConnectionResponse, 2s)) && rsp->cmd.u16(4) == L2CAP_CONN_PENDING) {
    }
    EXPECT_TRUE(rsp);
    if (!rsp) return out;
    if (rsp->cmd.u16(4) != L2CAP_CONN_OK) {
      out.cfg_result = rsp->cmd.u16(4);
      return out;
    }
    out.our_cid = rsp->cmd.u16(0);
    const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
    EXPECT_TRUE(ours);
    if (!ours) return out;
    bool mtu_seen = false, fcr_seen = false;
    for (const auto &o : ours->cmd.options(4)) {
      if (o.type == 0x01) {
        mtu_seen = true;
        EXPECT_EQ(o.value, (Bytes{0xF0, 0x03}));
      }
      if (o.type == 0x04) {
        fcr_seen = true;
        // mode 3, window 32, 3 transmissions; the time-outs are the
        // acceptor's to give, in its answer
        EXPECT_EQ(Bytes(o.value.begin(), o.value.begin() + 3), (Bytes{0x03, 0x20, 0x03}));
      }
    }
    EXPECT_TRUE(mtu_seen && fcr_seen) << "our configuration lacks the MTU or the retransmission option";
    Bytes options = air::mtu_option(mtu);
    const Bytes fcr = air::fcr_option(L2CAP_FCR_ERTM_MODE, 10, 3, 0, 0, 1000);
    options.insert(options.end(), fcr.begin(), fcr.end());
    peer_->send_signalling(
        handle, {air::configuration_response(ours->cmd.id, out.our_cid, 0, L2CAP_CFG_OK,
                                              air::fcr_option(L2CAP_FCR_ERTM_MODE, 32, 3, 2000, 12000, 1000)),
                  air::configuration_request(peer_->next_id(), out.our_cid, 0, options)});
    const auto answer = peer_->wait_command(air::kConfigurationResponse, 2s);
    EXPECT_TRUE(answer);
    if (!answer) return out;
    out.cfg_result = answer->cmd.u16(4);
    for (const auto &o : answer->cmd.options(6)) {
      if (o.type == 0x01) out.answered_mtu = static_cast<uint16_t>(o.value[0] | (o.value[1] << 8));
      if (o.type == 0x04) out.answered_fcr = o.value;
    }
    flush();
    return out;
  }
  // The next I-frame the stack sent on the browsing channel: its SDU.
  std::optional<Bytes> take_browse() {
    const auto f = peer_->wait_frame(kPeerBrCid, 2s);
    if (!f) return std::nullopt;
    const auto fcr = air::parse_fcr(air::frame(f->cid, f->payload), true);
    if (!fcr || fcr->s_frame) return take_browse();
    return fcr->info;
  }
  uint8_t tx_ = 0;
  void send_browse(uint16_t our_cid, const Bytes &pkt) {
    peer_->send_fcr(kHandle, our_cid, air::i_control(tx_++, 0, 0), pkt);
  }
};

TEST_F(AvctBrowseAirTest, APeersBrowsingChannelOpensAndCarriesSinglePackets) {
  ASSERT_EQ(open_acceptor(), 0);
  run([] { EXPECT_EQ(AVRC_OpenBrowse(0, AVRC_CONN_ACP), AVRC_SUCCESS); });
  cid_ = peer_opens();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  const BrowseOpen br = peer_opens_browse(5000);
  EXPECT_EQ(br.cfg_result, L2CAP_CFG_OK);
  EXPECT_EQ(br.answered_mtu, std::optional<uint16_t>(4139));
  // Mode 3 on our answer too, with our time-outs of 2000 and 12000 ms.
  ASSERT_GE(br.answered_fcr.size(), 7u);
  EXPECT_EQ(Bytes(br.answered_fcr.begin(), br.answered_fcr.begin() + 7), (Bytes{0x03, 0x0A, 0x03, 0xD0, 0x07, 0xE0, 0x2E}));
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 4 res 0"});
  run([] { EXPECT_EQ(AVCT_GetBrowseMtu(0), 4139); });
  // A browsing command reaches the connection; a packet other than single
  // is dropped.
  const Bytes get_items = {0x71, 0x00, 0x0A, 0x01, 0, 0, 0, 0, 0, 0, 0, 9, 0};
  send_browse(br.our_cid, single(2, kCmd, get_items));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l2 opcode 0xff"});
  send_browse(br.our_cid, start(2, kCmd, 2, get_items));
  EXPECT_EQ(msgs(), std::vector<std::string>{});
  // Our browsing answer goes back single.
  run([&] {
    BT_HDR *p = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_BUF_SIZE));
    ASSERT_NE(p, nullptr);
    p->event = AVRC_OP_BROWSE;
    p->offset = AVRC_MSG_BROWSE_OFFSET;
    const uint8_t body[] = {0x71, 0x00, 0x01, 0x04};
    memcpy(p->data + p->offset, body, sizeof(body));
    p->len = sizeof(body);
    EXPECT_EQ(AVRC_MsgReq(0, 2, AVRC_RSP_ACCEPT, p), AVRC_SUCCESS);
  });
  const auto sent = take_browse();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, single(2, kRsp, {0x71, 0x00, 0x01, 0x04}));
}

TEST_F(AvctBrowseAirTest, BrowsingMtusAreHeldToTheirBounds) {
  ASSERT_EQ(open_acceptor(), 0);
  run([] { EXPECT_EQ(AVRC_OpenBrowse(0, AVRC_CONN_ACP), AVRC_SUCCESS); });
  // No control link yet: the browsing channel is refused with 4.
  EXPECT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
  run([] { btm_find_or_alloc_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
  EXPECT_EQ(peer_opens_browse(1008).cfg_result, L2CAP_CONN_NO_RESOURCES);
  cid_ = l2cair::peer_opens_channel(*peer_, kHandle, AVCT_PSM, kPeerCid, 672);
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  const BrowseOpen br = peer_opens_browse(300);
  EXPECT_EQ(br.cfg_result, L2CAP_CFG_UNACCEPTABLE_PARAMS);
  EXPECT_EQ(br.answered_mtu, std::optional<uint16_t>(335));
  EXPECT_EQ(events(), std::vector<std::string>{});
  // Tried again with 400: open, and a message of MTU - 3 goes while one of
  // MTU - 2 is refused with 5.
  peer_->send_signalling(kHandle, {air::configuration_request(peer_->next_id(), br.our_cid, 0,
                                                               cat(air::mtu_option(400),
                                                                   air::fcr_option(L2CAP_FCR_ERTM_MODE, 10, 3, 0, 0, 1000)))});
  const auto answer = peer_->wait_command(air::kConfigurationResponse, 2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->cmd.u16(4), L2CAP_CFG_OK);
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 4 res 0"});
  for (const uint16_t len : {397, 398}) {
    SCOPED_TRACE(len);
    uint16_t result = 0xFF;
    run([&] {
      BT_HDR *p = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_BUF_SIZE));
      ASSERT_NE(p, nullptr);
      p->event = AVRC_OP_BROWSE;
      p->offset = AVRC_MSG_BROWSE_OFFSET;
      memset(p->data + p->offset, 0x70, len);
      p->len = len;
      result = AVRC_MsgReq(0, 3, AVRC_CMD_CTRL, p);
    });
    if (len == 397) {
      EXPECT_EQ(result, AVRC_SUCCESS);
      const auto sent = take_browse();
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->size(), 400u);
    } else {
      EXPECT_EQ(result, AVRC_MSG_TOO_BIG);
    }
  }
  run([] { EXPECT_EQ(AVRC_CloseBrowse(0), AVRC_SUCCESS); });
  const auto req = peer_->wait_command(air::kDisconnectionRequest, 2s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->cmd.u16(0), kPeerBrCid);
  peer_->send_signalling(kHandle, {air::disconnection_response(req->cmd.id, req->cmd.u16(0), req->cmd.u16(2))});
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 5 res " + std::to_string(L2CAP_CONN_DISC_RSP)});
}

// The peer closes its control channel and leaves its browsing channel open:
// the acceptor lets that browsing channel go with the control channel, so
// the next device on the same link block gets both channels.
TEST_F(AvctBrowseAirTest, ABrowsingChannelGoesWithItsControlChannel) {
  ASSERT_EQ(open_acceptor(), 0);
  run([] { EXPECT_EQ(AVRC_OpenBrowse(0, AVRC_CONN_ACP), AVRC_SUCCESS); });
  cid_ = peer_opens();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  ASSERT_EQ(peer_opens_browse(1008).cfg_result, L2CAP_CFG_OK);
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 4 res 0"});
  peer_->send_signalling(kHandle, {air::disconnection_request(peer_->next_id(), cid_, kPeerCid)});
  const auto req = peer_->wait_command(air::kDisconnectionRequest, 2s);
  EXPECT_TRUE(req) << "the browsing channel was kept after its control channel closed";
  if (req) {
    EXPECT_EQ(req->cmd.u16(0), kPeerBrCid);
    peer_->send_signalling(kHandle, {air::disconnection_response(req->cmd.id, req->cmd.u16(0), req->cmd.u16(2))});
  }
  EXPECT_EQ(events(), (std::vector<std::string>{"h0 ev 1 res 5", "h0 ev 5 res " + std::to_string(L2CAP_CONN_DISC_RSP)}));
  run([] {
    for (const tAVCT_LCB &lcb : avct_cb.lcb) EXPECT_EQ(lcb.allocated, 0) << "a link block is left";
    for (const tAVCT_BCB &bcb : avct_cb.bcb) EXPECT_EQ(bcb.allocated, 0) << "a browse block is left";
  });

  constexpr qxtest::BdAddr kSecondAddr = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  constexpr uint16_t kSecondHandle = 0x0043;
  constexpr uint16_t kSecondPeerCid = 0x0072, kSecondPeerBrCid = 0x0073;
  ASSERT_TRUE(l2cair::peer_link_up_from(script_, *peer_, kSecondAddr, kSecondHandle));
  run([&] {
    BD_ADDR a;
    std::copy(kSecondAddr.begin(), kSecondAddr.end(), a);
    btm_find_or_alloc_dev(a)->sm4 = BTM_SM4_KNOWN;
  });
  l2cair::peer_opens_channel(*peer_, kSecondHandle, AVCT_PSM, kSecondPeerCid, 672);
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  run([] { EXPECT_EQ(avct_cb.ccb[0].p_lcb, &avct_cb.lcb[0]) << "the second device is not on the freed link block"; });
  EXPECT_EQ(peer_opens_browse(1008, kSecondHandle, kSecondPeerBrCid).cfg_result, L2CAP_CFG_OK);
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 4 res 0"});
  // Both of the second device's channels close with the connection.
  run([] { AVRC_Close(0); });
  for (int i = 0; i < 2; ++i) {
    const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
    ASSERT_TRUE(disc);
    peer_->send_signalling(kSecondHandle,
                           {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
  }
  flush();
  run([] {
    for (const tAVCT_CCB &ccb : avct_cb.ccb) EXPECT_EQ(ccb.allocated, 0) << "a connection block is left";
    for (const tAVCT_BCB &bcb : avct_cb.bcb) EXPECT_EQ(bcb.allocated, 0) << "a browse block is left";
  });
}

// The AV/C frames outside the PDUs, byte for byte.
TEST_F(AvctAirTest, UnitSubunitAndVendorFramesGoOutByteForByte) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  const Bytes data = {0xDE, 0xAD, 0xBE, 0xEF};
  run([&] {
    EXPECT_EQ(AVRC_UnitCmd(0, 1), AVRC_SUCCESS);
    EXPECT_EQ(AVRC_SubCmd(0, 2, 9), AVRC_SUCCESS);
    tAVRC_MSG_VENDOR v{};
    v.hdr.ctype = AVRC_CMD_STATUS;
    v.hdr.subunit_type = 9;
    v.hdr.subunit_id = 0;
    v.company_id = 0x001018;
    v.p_vendor_data = data.data();
    v.vendor_len = static_cast<uint16_t>(data.size());
    EXPECT_EQ(AVRC_VendorCmd(0, 3, &v), AVRC_SUCCESS);
    v.hdr.ctype = AVRC_RSP_ACCEPT;
    v.hdr.subunit_type = 0x1F;
    v.hdr.subunit_id = 7;
    EXPECT_EQ(AVRC_VendorRsp(0, 4, &v), AVRC_SUCCESS);
  });
  EXPECT_EQ(take(4), (std::vector<std::string>{
                         qxtest::hex(single(1, kCmd, {0x01, 0xFF, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})),
                         qxtest::hex(single(2, kCmd, {0x01, 0xFF, 0x31, 0x17, 0xFF, 0xFF, 0xFF, 0xFF})),
                         qxtest::hex(single(3, kCmd, {0x01, 0x48, 0x00, 0x00, 0x10, 0x18, 0xDE, 0xAD, 0xBE, 0xEF})),
                         qxtest::hex(single(4, kRsp, {0x09, 0xFF, 0x00, 0x00, 0x10, 0x18, 0xDE, 0xAD, 0xBE, 0xEF})),
                     }));
  run([] {
    EXPECT_EQ(AVRC_VendorCmd(0, 3, nullptr), AVRC_NO_RESOURCES);
    EXPECT_EQ(AVRC_PassCmd(0, 3, nullptr), AVRC_NO_RESOURCES);
  });
  EXPECT_TRUE(nothing_more());
}

// Pools held so that a buffer of `size` cannot be had; given back on
// release.
class PoolHog {
 public:
  explicit PoolHog(uint16_t size) {
    while (void *p = GKI_getbuf(size)) held_.push_back(p);
  }
  ~PoolHog() { release(); }
  void release() {
    for (void *p : held_) GKI_freebuf(p);
    held_.clear();
  }

 private:
  std::vector<void *> held_;
};

// With no buffer for the first fragment, a long response is refused with
// 1 and its packet freed; with none for a continuation, the peer gets an
// internal-error rejection of its request and the rest is freed.
TEST_F(AvctAirTest, FragmentsWithoutBuffers) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  run([&] {
    BT_HDR *p_pkt = static_cast<BT_HDR *>(GKI_getbuf(AVRC_RSP_ELEM_BUF_SIZE));
    ASSERT_NE(p_pkt, nullptr);
    p_pkt->event = AVRC_OP_VENDOR;
    p_pkt->offset = AVRC_MSG_VENDOR_OFFSET;
    const uint8_t head[] = {0x20, 0x00, 0x04, 0xA6};
    memcpy(p_pkt->data + p_pkt->offset, head, sizeof head);
    p_pkt->len = 1194;
    PoolHog hog(sizeof(BT_HDR) + AVRC_MSG_VENDOR_OFFSET - 6 + AVRC_MAX_CTRL_DATA_LEN);
    EXPECT_EQ(AVRC_MsgReq(0, 6, AVRC_RSP_IMPL_STBL, p_pkt), AVRC_NO_RESOURCES);
  });
  EXPECT_TRUE(nothing_more());
  run([&] { send_long_response(6, get_element_attrs_rsp(1190 + 600)); });
  ASSERT_TRUE(take_one());
  // The continuation request arrives while no fragment buffer can be had.
  std::unique_ptr<PoolHog> hog;
  run([&] { hog = std::make_unique<PoolHog>(sizeof(BT_HDR) + AVCT_MSG_OFFSET + AVRC_MAX_CTRL_DATA_LEN); });
  send(single(15, kCmd, continuation(0x40, 0x20)));
  const auto answer = take_one();
  run([&] { hog.reset(); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(qxtest::hex(*answer), qxtest::hex(single(15, kRsp, pdu(0x0A, 0x40, 0, {0x03}))));
  send(single(15, kCmd, continuation(0x40, 0x20)));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l15 vendor ct 0 co 0x001958 len 5"});
}

// Without a 4160-byte buffer for the peer's fragmented response, it is put
// together in the START packet itself, within that packet's own room; what
// overflows it is delivered partial.
TEST_F(AvctAirTest, AReassemblyWithoutItsBufferStaysInTheStartPacket) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  const Bytes params = pattern(3000, 2);
  std::unique_ptr<PoolHog> hog;
  run([&] { hog = std::make_unique<PoolHog>(AVRC_RSP_ELEM_BUF_SIZE); });
  send(single(4, kRsp, pdu(0x0C, 0x20, 1, Bytes(params.begin(), params.begin() + 502), 502)));
  const Bytes ask = single(15, kCmd, continuation(0x40, 0x20));
  size_t at = 502;
  std::vector<std::string> got;
  for (int i = 0; i < 6 && got.empty(); ++i) {
    ASSERT_EQ(take(1), std::vector<std::string>{qxtest::hex(ask)}) << "fragment " << i;
    const size_t n = std::min<size_t>(502, params.size() - at);
    send(single(15, kRsp, pdu(0x0C, 0x20, at + n == params.size() ? 3 : 2,
                              Bytes(params.begin() + static_cast<long>(at), params.begin() + static_cast<long>(at + n)),
                              static_cast<uint16_t>(n))));
    at += n;
    got = msgs();
  }
  run([&] { hog.reset(); });
  ASSERT_EQ(got.size(), 1u);
  // Delivered before the end with what the START packet could hold.
  EXPECT_LT(at, params.size());
  ASSERT_GT(g_last_vendor.size(), 4u + 502u);
  EXPECT_LT(g_last_vendor.size(), 4u + at);
  EXPECT_EQ(Bytes(g_last_vendor.begin() + 4, g_last_vendor.end()),
            Bytes(params.begin(), params.begin() + static_cast<long>(g_last_vendor.size() - 4)));
  const uint16_t plen = static_cast<uint16_t>((g_last_vendor[2] << 8) | g_last_vendor[3]);
  EXPECT_EQ(plen, g_last_vendor.size() - 4) << "the parameter length is that of what was kept";
  EXPECT_TRUE(nothing_more());
}

class AvctOursAirTest : public AvctAirTest {
 protected:
  static constexpr uint16_t kOurChannelAtPeer = 0x0075;
  // The link comes up; our initiator with `control` asks for the channel.
  std::optional<qxtest::L2capPeer::Command> open_ours(uint8_t control) {
    EXPECT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
    run([] { btm_find_or_alloc_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
    run([&] {
      const tAVRC_CONN_CB cb{ctrl_cb, msg_cb, kCompany, AVRC_CONN_INT, control};
      uint8_t handle = 0xFF;
      EXPECT_EQ(AVRC_Open(&handle, &cb, kPeer), AVRC_SUCCESS);
      EXPECT_EQ(handle, 0);
    });
    auto req = peer_->wait_command(air::kConnectionRequest, 2s);
    EXPECT_TRUE(req);
    if (req) {
      EXPECT_EQ(req->cmd.u16(0), AVCT_PSM);
    }
    return req;
  }
  // The peer accepts our channel; our configuration request.
  std::optional<qxtest::L2capPeer::Command> accept_ours(const qxtest::L2capPeer::Command &req) {
    peer_->send_signalling(kHandle, {air::connection_response(req.cmd.id, kOurChannelAtPeer, req.cmd.u16(2),
                                                              L2CAP_CONN_OK)});
    return peer_->wait_command(air::kConfigurationRequest, 2s);
  }
};

// Both sides open at once: a passive connection takes the peer's channel,
// and ours goes once it is up; without the passive bit the peer's is
// refused with 4 and ours stands.
TEST_F(AvctOursAirTest, ACollisionGoesToThePeerOnlyForAPassiveConnection) {
  const auto ours = open_ours(AVRC_CT_CONTROL | AVRC_CT_PASSIVE);
  ASSERT_TRUE(ours);
  cid_ = l2cair::peer_opens_channel(*peer_, kHandle, AVCT_PSM, kPeerCid, 672);
  ASSERT_NE(cid_, 0);
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  // Our channel comes up late and is disconnected at once.
  peer_->send_signalling(kHandle, {air::connection_response(ours->cmd.id, kOurChannelAtPeer, ours->cmd.u16(2),
                                                            L2CAP_CONN_OK)});
  const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
  ASSERT_TRUE(disc);
  EXPECT_EQ(disc->cmd.u16(0), kOurChannelAtPeer);
  peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
  EXPECT_EQ(events(), std::vector<std::string>{});
  // The peer's channel carries the messages.
  send(single(1, kRsp, avc(0x09, 0x7C, {0x44, 0x00})));
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l1 pass ct 9 op 0x44 state 0 len 0"});
}

TEST_F(AvctOursAirTest, ACollisionWithoutAPassiveConnectionKeepsOurs) {
  const auto ours = open_ours(AVRC_CT_CONTROL);
  ASSERT_TRUE(ours);
  peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), AVCT_PSM, kPeerCid)});
  const auto refused = peer_->wait_command(air::kConnectionResponse, 2s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->cmd.u16(4), L2CAP_CONN_NO_RESOURCES);
  const auto cfg = accept_ours(*ours);
  ASSERT_TRUE(cfg);
  const uint16_t our_cid = ours->cmd.u16(2);
  peer_->send_signalling(kHandle, {air::configuration_response(cfg->cmd.id, our_cid, 0, L2CAP_CFG_OK),
                                   air::configuration_request(peer_->next_id(), our_cid, 0, air::mtu_option(672))});
  ASSERT_TRUE(peer_->wait_command(air::kConfigurationResponse, 2s));
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  // Our channel at the peer carries the messages.
  run([] { EXPECT_EQ(AVRC_UnitCmd(0, 1), AVRC_SUCCESS); });
  const auto f = peer_->wait_frame(kOurChannelAtPeer, 2s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, single(1, kCmd, {0x01, 0xFF, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  run([] { AVRC_Close(0); });
  const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
  ASSERT_TRUE(disc);
  peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 1 res " + std::to_string(L2CAP_CONN_DISC_RSP)});
}

// The peer refuses our configuration: the channel is disconnected and the
// refusal is what the close reports.
TEST_F(AvctOursAirTest, ARefusedConfigurationIsReportedWithTheClose) {
  const auto ours = open_ours(AVRC_CT_CONTROL);
  ASSERT_TRUE(ours);
  const auto cfg = accept_ours(*ours);
  ASSERT_TRUE(cfg);
  peer_->send_signalling(kHandle, {air::configuration_response(cfg->cmd.id, ours->cmd.u16(2), 0,
                                                               L2CAP_CFG_UNACCEPTABLE_PARAMS)});
  const auto disc = peer_->wait_command(air::kDisconnectionRequest, 2s);
  ASSERT_TRUE(disc);
  peer_->send_signalling(kHandle, {air::disconnection_response(disc->cmd.id, disc->cmd.u16(0), disc->cmd.u16(2))});
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 1 res 1"});
  run([] { EXPECT_EQ(avct_cb.ccb[0].allocated, 0) << "an initiator goes with its channel"; });
}

// Frames handed to the channel layer as AVCTP hands them, in buffers of
// our choosing (stack task): a frame in a small buffer and one whose
// bytes past its end are not the frame's.
BT_HDR *frame_buf(uint16_t size, uint16_t offset, const Bytes &frame, uint8_t past = 0) {
  BT_HDR *p = static_cast<BT_HDR *>(GKI_getbuf(size));
  if (p == nullptr) return nullptr;
  p->event = 0;
  p->layer_specific = AVCT_DATA_CTRL;
  p->offset = offset;
  p->len = static_cast<uint16_t>(frame.size());
  if (!frame.empty()) memcpy(p->data + offset, frame.data(), frame.size());
  const size_t room = GKI_get_buf_size(p) - sizeof(BT_HDR) - offset - frame.size();
  memset(p->data + offset + frame.size(), past, std::min<size_t>(room, 16));
  return p;
}

// An answer built in place only where the received buffer has room for it
// at the offset AVCTP needs: a 3-byte UNIT INFO at the end of a 64-byte
// buffer is answered with all 8 bytes, and the buffer's neighbour is
// untouched (GKI checks its guard when the answer is freed).
TEST_F(AvctAirTest, AnswersAreBuiltWhereThereIsRoomForThem) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  run([] {
    tAVCT_MSG_CBACK *p_cback = avct_cb.ccb[0].cc.p_msg_cback;
    BT_HDR *p = frame_buf(64, 64 - sizeof(BT_HDR) - 3, avc(0x01, 0x30));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(GKI_get_buf_size(p), 64u);
    p_cback(0, 2, AVCT_CMD, p);
    BT_HDR *q = frame_buf(64, 64 - sizeof(BT_HDR) - 9, {0x01, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20, 0x01, 0x00});
    ASSERT_NE(q, nullptr);
    p_cback(0, 3, AVCT_CMD, q);
  });
  EXPECT_EQ(take(2), (std::vector<std::string>{
                         qxtest::hex(single(2, kRsp, avc(0x0C, 0x30, {0x07, 0x48, 0x00, 0x19, 0x58}))),
                         qxtest::hex(single(3, kRsp, {0x0A, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20, 0x01, 0x00})),
                     }));
}

// A continuation request without its parameter names no PDU, whatever
// lies past its end: the pending response is freed and the request
// rejected with 1.
TEST_F(AvctAirTest, AContinuationWithoutItsParameterNamesNoPdu) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  run([&] { send_long_response(6, get_element_attrs_rsp(1190)); });
  ASSERT_TRUE(take_one());
  run([] {
    BT_HDR *p = frame_buf(AVRC_CMD_BUF_SIZE, 20, pdu(0x00, 0x40, 0, {}), AVRC_PDU_GET_ELEMENT_ATTR);
    ASSERT_NE(p, nullptr);
    avct_cb.ccb[0].cc.p_msg_cback(0, 15, AVCT_CMD, p);
  });
  EXPECT_EQ(take(1), std::vector<std::string>{qxtest::hex(single(15, kRsp, pdu(0x0A, 0x40, 0, {0x01})))});
  run([] { EXPECT_EQ(avrc_cb.fcb[0].p_fmsg, nullptr); });
}

// What lies past a frame is never read as the frame: frames shorter than
// the AV/C header are dropped even when the bytes behind them would make a
// UNIT INFO command, and a SUBUNIT INFO response gives only the types it
// holds.
TEST_F(AvctAirTest, NothingPastAFrameIsReadAsItsOwn) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  const Bytes unit = {0x30, 0x30, 0x30};
  run([&] {
    for (size_t n = 0; n < 3; ++n) {
      BT_HDR *p = frame_buf(AVRC_CMD_BUF_SIZE, 20, Bytes(unit.begin(), unit.begin() + static_cast<long>(n)), 0x30);
      ASSERT_NE(p, nullptr);
      avct_cb.ccb[0].cc.p_msg_cback(0, 1, AVCT_CMD, p);
    }
    BT_HDR *p = frame_buf(AVRC_CMD_BUF_SIZE, 20, avc(0x0C, 0x31, {0x17, 0x48, 0x60}), 0x50);
    ASSERT_NE(p, nullptr);
    avct_cb.ccb[0].cc.p_msg_cback(0, 2, AVCT_RSP, p);
  });
  EXPECT_TRUE(nothing_more());
  EXPECT_EQ(msgs(), std::vector<std::string>{"h0 l2 sub page 1 panel 1 types 9 12 0 0"});
}

// A browsing message sent before the browsing channel exists opens it and
// goes out once it is open; the link then goes down (Disconnection
// Complete 0x08) with both channels open: each closes with its event once.
TEST_F(AvctBrowseAirTest, AMessageOpensTheBrowsingChannelAndALinkLossClosesBoth) {
  ASSERT_EQ(open_acceptor(), 0);
  run([] { EXPECT_EQ(AVRC_OpenBrowse(0, AVRC_CONN_ACP), AVRC_SUCCESS); });
  cid_ = peer_opens();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  const Bytes set_player = {0x70, 0x00, 0x02, 0x00, 0x01};
  run([&] {
    BT_HDR *p = static_cast<BT_HDR *>(GKI_getbuf(AVRC_CMD_BUF_SIZE));
    ASSERT_NE(p, nullptr);
    p->event = AVRC_OP_BROWSE;
    p->offset = AVRC_MSG_BROWSE_OFFSET;
    memcpy(p->data + p->offset, set_player.data(), set_player.size());
    p->len = static_cast<uint16_t>(set_player.size());
    EXPECT_EQ(AVRC_MsgReq(0, 7, AVRC_CMD_CTRL, p), AVRC_SUCCESS);
  });
  const auto req = peer_->wait_command(air::kConnectionRequest, 2s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->cmd.u16(0), AVCT_BR_PSM);
  const uint16_t our_cid = req->cmd.u16(2);
  peer_->send_signalling(kHandle, {air::connection_response(req->cmd.id, kPeerBrCid, our_cid, L2CAP_CONN_OK)});
  const auto ours = peer_->wait_command(air::kConfigurationRequest, 2s);
  ASSERT_TRUE(ours);
  peer_->send_signalling(
      kHandle, {air::configuration_response(ours->cmd.id, our_cid, 0, L2CAP_CFG_OK,
                                            air::fcr_option(L2CAP_FCR_ERTM_MODE, 32, 3, 2000, 12000, 1000)),
                air::configuration_request(peer_->next_id(), our_cid, 0,
                                           cat(air::mtu_option(1008),
                                               air::fcr_option(L2CAP_FCR_ERTM_MODE, 10, 3, 0, 0, 1000)))});
  const auto answer = peer_->wait_command(air::kConfigurationResponse, 2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->cmd.u16(4), L2CAP_CFG_OK);
  const auto sent = take_browse();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, single(7, kCmd, set_player));
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 4 res 0"});
  peer_->disconnection_complete(kHandle, 0x08);
  std::vector<std::string> closed = events();
  std::sort(closed.begin(), closed.end());
  // The browsing channel closes with the link (0) or, when the control
  // channel's close came first and closed it, with L2CAP's answer for a
  // link that is gone.
  const std::vector<std::string> by_link = {"h0 ev 1 res 5", "h0 ev 5 res 0"};
  const std::vector<std::string> by_us = {"h0 ev 1 res 5", "h0 ev 5 res " + std::to_string(L2CAP_CONN_TIMEOUT)};
  EXPECT_TRUE(closed == by_link || closed == by_us) << testing::PrintToString(closed);
  run([] {
    for (const tAVCT_LCB &lcb : avct_cb.lcb) EXPECT_EQ(lcb.allocated, 0) << "a link block is left";
    for (const tAVCT_BCB &bcb : avct_cb.bcb) EXPECT_EQ(bcb.allocated, 0) << "a browse block is left";
  });
}

// While L2CAP is congested our packets wait in order; the connection hears
// congested (2) and then uncongested (3) when the controller completes
// them.
TEST_F(AvctAirTest, CongestionHoldsPacketsInOrder) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  peer_->set_auto_complete(false);
  // Past L2CAP's quota for the channel, so that it reports congestion.
  int count = 0;
  run([&] {
    const tL2C_CCB *p_ccb = l2cu_find_ccb_by_cid(nullptr, cid_);
    ASSERT_NE(p_ccb, nullptr);
    count = p_ccb->buff_quota + 40;
  });
  run([&] {
    for (int i = 0; i < count; ++i) {
      const uint8_t data[2] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      tAVRC_MSG_VENDOR v{};
      v.hdr.ctype = AVRC_CMD_CTRL;
      v.hdr.subunit_type = 9;
      v.company_id = 0x001018;
      v.p_vendor_data = data;
      v.vendor_len = sizeof data;
      EXPECT_EQ(AVRC_VendorCmd(0, static_cast<uint8_t>(i & 0x0F), &v), AVRC_SUCCESS);
    }
    EXPECT_GT(avct_cb.lcb[0].tx_q.count, 0) << "nothing waited in AVCTP's queue";
  });
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 2 res 0"});
  peer_->set_auto_complete(true);
  peer_->completed_packets(kHandle, 8);
  for (int i = 0; i < count; ++i) {
    const auto f = peer_->wait_frame(kPeerCid, 2s);
    ASSERT_TRUE(f) << "packet " << i;
    ASSERT_EQ(f->payload, single(static_cast<uint8_t>(i & 0x0F), kCmd,
                                 {0x00, 0x48, 0x00, 0x00, 0x10, 0x18, static_cast<uint8_t>(i >> 8),
                                  static_cast<uint8_t>(i)}))
        << "packet " << i;
  }
  // Congested and uncongested in turn, uncongested at the end.
  const std::vector<std::string> later = events();
  ASSERT_FALSE(later.empty());
  for (size_t i = 0; i < later.size(); ++i)
    EXPECT_EQ(later[i], i % 2 == 0 ? "h0 ev 3 res 0" : "h0 ev 2 res 0") << i;
  EXPECT_EQ(later.back(), "h0 ev 3 res 0");
  run([] { EXPECT_EQ(avct_cb.lcb[0].tx_q.count, 0); });
}

// AVCTP's rejection of our PID removes the connection.
TEST_F(AvctAirTest, ARejectionByThePeersAvctpRemovesTheConnection) {
  ASSERT_EQ(open_acceptor(), 0);
  cid_ = peer_opens();
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 0 res 0"});
  send(Bytes{0x53, 0x11, 0x0E});
  // The only connection goes: the link closes.
  EXPECT_TRUE(answer_disconnect());
  // Closed with L2CAP's result for the peer's Disconnection Response.
  EXPECT_EQ(events(), std::vector<std::string>{"h0 ev 1 res " + std::to_string(L2CAP_CONN_DISC_RSP)});
  run([] { EXPECT_EQ(avct_cb.ccb[0].allocated, 0); });
}

// The calls' refusals.
TEST_F(AvctAirTest, CallsRefuseWhatTheyCannotDo) {
  run([] {
    EXPECT_EQ(AVRC_MsgReq(0, 1, AVRC_CMD_CTRL, nullptr), AVRC_BAD_PARAM);
    EXPECT_EQ(AVRC_AddRecord(0x1108, "x", "y", 1, 1), AVRC_BAD_PARAM);
    tAVRC_SDP_DB_PARAMS db{};
    EXPECT_EQ(AVRC_FindService(0x110E, kPeer, nullptr, [](uint16_t) {}), AVRC_BAD_PARAM);
    EXPECT_EQ(AVRC_FindService(0x110E, kPeer, &db, [](uint16_t) {}), AVRC_BAD_PARAM);
    EXPECT_EQ(AVRC_FindService(0x1108, kPeer, &db, [](uint16_t) {}), AVRC_BAD_PARAM);
    EXPECT_EQ(AVCT_RemoveConn(2), AVCT_BAD_HANDLE);
    EXPECT_EQ(AVCT_MsgReq(1, 0, 0, nullptr), AVCT_NO_RESOURCES);
  });
}

}  // namespace
}  // namespace avctair
