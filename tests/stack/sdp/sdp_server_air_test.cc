// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event
// SDP's server on the air against the scripted controller, through the real
// L2CAP: a remote device (the L2CAP peer) pages us, opens PSM 1 and plays a
// client of the 30 records registered here. A ServiceSearch cut to a peer
// MTU of 48 and resumed through its continuation states, and the table of
// malformed requests: each is answered once, with its ErrorResponse, and the
// connection stays open for the next. Every frame the stack sent passes the
// tshark check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hci_snoop_wraps.h"
#include "btm_api.h"
#include "btm_int.h"
#include "btsnoop.h"
#include "btsnoop_check.h"
#include "btu.h"
#include "gki_task_kit.h"
#include "hcidefs.h"
#include "l2c_air_scene.h"
#include "l2c_api.h"
#include "l2c_int.h"
#include "l2cap_peer.h"
#include "scripted_controller.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "sdp_requests.h"
#include "stack_rig.h"
#include "temp_dir.h"
#include "text_format.h"

namespace sdpsrvair {
namespace {

using namespace std::chrono_literals;
using namespace sdpreq;
using qxtest::fmt;
using qxtest::L2capPeer;
namespace air = qxtest::l2cap;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0001;
constexpr uint16_t kPeerCid = 0x0041;
// Largest ACL payload of the scripted controller. The malformed-request test takes the 4-byte
// L2CAP header off it to get its MTU, 192 - 4 = 188, so a full-sized answer still fits in one
// packet.
constexpr uint16_t kAclSize = 192;
constexpr uint16_t kUuidSerial = 0x1101;
// The ServiceSearch test writes its part sizes (9, 9, 9, 3) and its record limit of 30 as
// literals, so a change here has to be carried over there.
constexpr int kRecords = 30;

// A test sets mtu_, calls open_sdp() once, then sends requests through ask(), which takes one
// answer each and counts it. SetUp() registers the records before any link exists, and handles_
// keeps them in creation order, the order in which the tests expect a search to return them.
class SdpServerAirTest : public l2cair::AirScene {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_));
    run([this] {
      // L2CAP comes up before SDP, which runs on top of it, and the records need SDP's database in
      // place.
      l2c_init();
      sdp_init();
      l2cair::controller_buffers(kAclSize, 8);
      register_records();
    });
    // Taken after the stack is initialised and the records are registered, so the buffers they
    // hold belong to the baseline that TearDown() passes to end_scene().
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      // The tests end with their channel still open, so its control block is released here, before
      // L2CAP is taken down and the pools are compared with the baseline.
      for (tSDP_CONN &ccb : sdp_cb.ccb)
        if (ccb.con_state != SDP_STATE_IDLE) sdpu_release_ccb(&ccb);
      l2cair::release_l2cap();
      L2CA_Deregister(SDP_PSM);
    });
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_);
  }


  // 30 serial-port records, each with a name and a protocol list; every
  // third one also with a longer description.
  void register_records() {
    for (int i = 0; i < kRecords; ++i) {
      const uint32_t h = SDP_CreateRecord();
      ASSERT_NE(h, 0u);
      handles_.push_back(h);
      const uint16_t service = kUuidSerial;
      ASSERT_TRUE(SDP_AddServiceClassIdList(h, 1, &service));
      // L2CAP carries no parameter and RFCOMM one, its channel number. Counting from 1 gives the
      // 30 records channels 1 to 30, which is the whole range RFCOMM allows.
      const tSDP_PROTO_ENTRY layers[2] = {{UUID_PROTOCOL_L2CAP, 0, {0, 0}},
                                          {UUID_PROTOCOL_RFCOMM, 1, {static_cast<uint16_t>(i + 1), 0}}};
      ASSERT_TRUE(SDP_AddProtocolList(h, 2, layers));
      const std::string name = fmt("Serial %02d", i);
      // The size counts the terminating NUL that c_str() supplies: "Serial 00" has 9 characters
      // and is stored as 10 bytes. The description below is stored without one.
      ASSERT_TRUE(SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(name.size() + 1),
                                   reinterpret_cast<const uint8_t *>(name.c_str())));
      if (i % 3 == 0) {
        // Ten records get 200 bytes of one repeated letter. The letters differ between them:
        // record 0 has 'a', record 3 has 'd', and record 27 wraps round to 'b' (27 % 26 = 1).
        const std::string desc(200, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(SDP_AddAttribute(h, 0x0101, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(desc.size()),
                                     reinterpret_cast<const uint8_t *>(desc.data())));
      }
    }
  }

  // The peer pages us and its link comes up; a legacy peer, known as such,
  // so that security decides at once.
  void link_up() {
    ASSERT_TRUE(l2cair::peer_link_up(script_, *peer_, kHandle));
    flush();
    run([] {
      BD_ADDR bda;
      std::copy(kPeerAddr.begin(), kPeerAddr.end(), bda);
      // This has to happen before the peer asks for a channel, because the security decision is
      // made on that request; open_sdp() therefore calls link_up() first.
      btm_find_or_alloc_dev(bda)->sm4 = BTM_SM4_KNOWN;
    });
  }

  // The peer opens PSM 1 and both sides configure it, the peer with `mtu`.
  void open_sdp(uint16_t mtu) {
    link_up();
    peer_->send_signalling(kHandle, {air::connection_request(peer_->next_id(), SDP_PSM, kPeerCid)});
    std::optional<L2capPeer::Command> rsp;
    // A connection may be answered "pending" one or more times before the final result, so those
    // responses are dropped. If nothing more comes within 2 s, rsp is left empty and the assertion
    // after the loop reports it.
    while ((rsp = peer_->wait_command(air::kConnectionResponse, 2s)) && rsp->cmd.u16(4) == L2CAP_CONN_PENDING) {
    }
    ASSERT_TRUE(rsp);
    ASSERT_EQ(rsp->cmd.u16(4), L2CAP_CONN_OK);
    // The first field of the response is the channel id on our side. The peer addresses its
    // requests to it, while our answers travel to kPeerCid.
    local_cid_ = rsp->cmd.u16(0);
    // Each direction is configured on its own: the peer first accepts our request, echoing its
    // identifier, then sends its own with the MTU. The channel is usable only when both are done,
    // hence the state check at the end.
    const auto cfg = peer_->wait_command(air::kConfigurationRequest, 2s);
    ASSERT_TRUE(cfg);
    peer_->send_signalling(kHandle, {air::configuration_response(cfg->cmd.id, local_cid_, 0, 0)});
    peer_->send_signalling(kHandle,
                           {air::configuration_request(peer_->next_id(), local_cid_, 0, air::mtu_option(mtu))});
    const auto cfg_rsp = peer_->wait_command(air::kConfigurationResponse, 2s);
    ASSERT_TRUE(cfg_rsp);
    ASSERT_EQ(cfg_rsp->cmd.u16(4), L2CAP_CFG_OK);
    flush();
    ASSERT_EQ(sdp_state(), SDP_STATE_CONNECTED);
  }

  uint8_t sdp_state() {
    // A connection that no longer exists reads as IDLE, so a channel closed by the server fails
    // the CONNECTED checks instead of dereferencing null.
    uint8_t s = SDP_STATE_IDLE;
    run([&] {
      const tSDP_CONN *p = sdpu_find_ccb_by_cid(local_cid_);
      if (p != nullptr) s = p->con_state;
    });
    return s;
  }

  // The request on the channel; the answer it got (a failed Rsp for none).
  Rsp ask(const Bytes &request) {
    peer_->send_frame(kHandle, local_cid_, request);
    const auto f = peer_->wait_frame(kPeerCid, 2s);
    if (!f) {
      // A non-fatal failure, since a fatal assertion cannot be used in a function that returns a
      // value. The caller sees the default Rsp and stops at its own check of r.ok.
      ADD_FAILURE() << "no answer";
      return {};
    }
    // Counted only once a frame has arrived, so the total can be compared with the number of
    // requests sent.
    ++answers_;
    const Rsp r = parse(f->payload);
    EXPECT_LE(f->payload.size(), mtu_) << "an answer longer than the peer's MTU";
    return r;
  }
  // No frame beyond those taken.
  void no_more_answers() {
    flush();
    EXPECT_FALSE(peer_->wait_frame(kPeerCid, 100ms)) << "a request answered twice";
  }

  std::vector<uint32_t> handles_;
  uint16_t local_cid_ = 0;
  // The bound ask() checks answers against. open_sdp() does not set it, so a test that opens with
  // another MTU must store the same value here before its first request. 672 is L2CAP's default
  // MTU.
  size_t mtu_ = 672;
  int answers_ = 0;
};

// (48 - 12) / 4 = 9 handles per response: 9, 9, 9 and 3, with continuation
// offsets 9, 18 and 27; every response counts all 30.
TEST_F(SdpServerAirTest, AServiceSearchOverThirtyRecordsAtMtu48Comes9_9_9_3) {
  mtu_ = 48;
  open_sdp(48);
  std::vector<uint32_t> got;
  Bytes cs = no_cont();
  const std::vector<size_t> sizes = {9, 9, 9, 3};
  // The continuation offset is the number of handles sent so far, in two bytes. The last response
  // has none, which tells the client that the answer is complete.
  const std::vector<Bytes> conts = {u16(9), u16(18), u16(27), {}};
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(fmt("response %zu", i));
    // Each request repeats the pattern and the limit and changes only the transaction id and the
    // continuation. The limit equals the number of records, so only the MTU cuts the answer.
    const Rsp r = ask(service_search(static_cast<uint16_t>(0x100 + i), pattern({kUuidSerial}), 30, cs));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pdu, 0x03);
    EXPECT_EQ(r.tid, 0x100 + i);
    EXPECT_EQ(r.total(), kRecords);
    const std::vector<uint32_t> part = r.handles();
    EXPECT_EQ(part.size(), sizes[i]);
    for (uint32_t handle : part) got.push_back(handle);
    // Fatal, unlike the checks before it, because the next request is built on this offset.
    ASSERT_EQ(r.cont_state(), conts[i]);
    // Built from the handles collected rather than copied from the response, so the client's count
    // and the server's offset must agree: 9, then 18, then 27.
    if (!conts[i].empty()) cs = cont(static_cast<uint16_t>(got.size()));
  }
  // Compares order as well as content, so a handle repeated or skipped where two responses meet is
  // caught.
  EXPECT_EQ(got, handles_);
  no_more_answers();
  EXPECT_EQ(sdp_state(), SDP_STATE_CONNECTED);
}

// Each malformed request gets one ErrorResponse with its code (and its
// transaction id); the connection stays open, and a well-formed request
// after the whole table is still answered. (The peer's MTU keeps every
// answer inside one ACL packet of the controller.)
TEST_F(SdpServerAirTest, EveryMalformedRequestIsAnsweredOnceAndTheConnectionStaysOpen) {
  mtu_ = kAclSize - 4;
  open_sdp(static_cast<uint16_t>(mtu_));
  const uint32_t h = handles_[0];
  const Bytes pat = pattern({kUuidSerial});
  // A sequence of n 16-bit UUIDs, all the one the records carry, so that the 15 and 16 entry cases
  // differ in nothing but their count.
  auto uuids = [](int n) {
    Bytes c;
    for (int i = 0; i < n; ++i) c = join({c, {0x19, 0x11, 0x01}});
    return seq(c);
  };
  // A sequence of n distinct single attribute ids counting up from 0x0100; 15 entries end at
  // 0x010E.
  auto id_entries = [](int n) {
    Bytes c;
    for (int i = 0; i < n; ++i) c = join({c, {0x09, 0x01, static_cast<uint8_t>(i)}});
    return seq(c);
  };
  // Well-formed ServiceSearch parameters. The two length cases send these same bytes and change
  // only the length declared in the header, by one up or down.
  const Bytes ss_params = join({pat, u16(30), no_cont()});
  // Limits are tested from both sides: 15 and 16 entries, byte counts of 7 and 6. The pattern
  // headed 0x35 0x08 sits in 8 parameter bytes, but its own header takes 2, so only 6 follow;
  // comparing its length with the whole parameter length would not notice. The first three rows
  // send an offset before any answer has issued one.
  struct Case {
    const char *name;
    Bytes request;
    // The id expected back. It sits in bytes 1 and 2 of a request, so 0x02 0x00 0x0A 0x00 still
    // yields 10, although its header is cut short; a request of one or two bytes has no complete
    // id and is answered with 0.
    uint16_t tid;
    uint16_t code;  // 0: served, not an ErrorResponse
  } const cases[] = {
      {"search: offset not the one issued", service_search(1, pat, 30, cont(5)), 1, SDP_INVALID_CONT_STATE},
      {"attr: offset not the one issued", service_attr(2, h, 656, all_ids(), cont(9)), 2, SDP_INVALID_CONT_STATE},
      {"search attr: offset not the one issued", service_search_attr(3, pat, 656, all_ids(), cont(1)), 3,
       SDP_INVALID_CONT_STATE},
      {"search: continuation length 1", service_search(4, pat, 30, {0x01, 0x00}), 4, SDP_INVALID_CONT_STATE},
      {"attr: continuation length 3", service_attr(5, h, 656, all_ids(), {0x03, 0, 0, 0}), 5,
       SDP_INVALID_CONT_STATE},
      {"search attr: continuation bytes past the request", service_search_attr(6, pat, 656, all_ids(), {0x02, 0x00}),
       6, SDP_INVALID_CONT_STATE},
      {"attr: continuation bytes past the request", service_attr(7, h, 656, all_ids(), {0x02}), 7,
       SDP_INVALID_CONT_STATE},
      {"parameter length one more", pdu(0x02, 8, ss_params, static_cast<int>(ss_params.size() + 1)), 8,
       SDP_INVALID_PDU_SIZE},
      {"parameter length one less", pdu(0x02, 9, ss_params, static_cast<int>(ss_params.size() - 1)), 9,
       SDP_INVALID_PDU_SIZE},
      {"shorter than its header, with a transaction id", {0x02, 0x00, 0x0A, 0x00}, 10, SDP_INVALID_PDU_SIZE},
      {"shorter than its header, no transaction id", {0x02, 0x00}, 0, SDP_INVALID_PDU_SIZE},
      {"one byte", {0x06}, 0, SDP_INVALID_PDU_SIZE},
      {"PDU 0x01", pdu(0x01, 11, u16(3)), 11, SDP_INVALID_REQ_SYNTAX},
      {"PDU 0x05", pdu(0x05, 12, join({u16(2), {0x35, 0x00}, {0x00}})), 12, SDP_INVALID_REQ_SYNTAX},
      {"15 UUIDs", service_search(13, uuids(15), 30), 13, 0},
      {"a 16th UUID", service_search(14, uuids(16), 30), 14, SDP_INVALID_REQ_SYNTAX},
      {"15 id entries", service_attr(15, h, 656, id_entries(15)), 15, 0},
      {"a 16th id entry", service_attr(16, h, 656, id_entries(16)), 16, SDP_INVALID_REQ_SYNTAX},
      {"a 16th id entry, search attr", service_search_attr(17, pat, 656, id_entries(16)), 17,
       SDP_INVALID_REQ_SYNTAX},
      {"an empty pattern", service_search(18, seq({}), 30), 18, SDP_INVALID_REQ_SYNTAX},
      {"an empty pattern, search attr", service_search_attr(19, seq({}), 656, all_ids()), 19,
       SDP_INVALID_REQ_SYNTAX},
      {"a pattern length equal to the parameter length", pdu(0x02, 20, {0x35, 0x08, 0x19, 0x11, 0x01, 0x00, 0x1E, 0x00}),
       20, SDP_INVALID_REQ_SYNTAX},
      {"a pattern length above the parameter length", pdu(0x06, 21, {0x35, 0x40, 0x19, 0x11, 0x01}), 21,
       SDP_INVALID_REQ_SYNTAX},
      {"a pattern element that is not a UUID", service_search(22, seq({0x09, 0x11, 0x01}), 30), 22,
       SDP_INVALID_REQ_SYNTAX},
      {"an unknown record handle", service_attr(23, 0x00020000, 656, all_ids()), 23, SDP_INVALID_SERV_REC_HDL},
      {"no record handle", pdu(0x04, 24, {0x00, 0x01}), 24, SDP_INVALID_SERV_REC_HDL},
      {"an id element that is not an unsigned integer", service_attr(25, h, 656, ids({id(1), {0x19, 0x11, 0x01}})),
       25, SDP_INVALID_REQ_SYNTAX},
      {"an id element that is a text", service_search_attr(26, pat, 656, ids({{0x25, 0x01, 0x41}, id(1)})), 26,
       SDP_INVALID_REQ_SYNTAX},
      {"an id list with a 1-byte length", service_attr(27, h, 656, {0x35, 0x03, 0x09, 0x00, 0x01}), 27, 0},
      {"an id list of fixed size", service_attr(28, h, 656, {0x31, 0x09, 0x00}), 28, SDP_INVALID_REQ_SYNTAX},
      {"an empty id list", service_attr(29, h, 656, seq({})), 29, SDP_INVALID_REQ_SYNTAX},
      {"attr: MaximumAttributeByteCount 0", service_attr(30, h, 0, all_ids()), 30, SDP_INVALID_REQ_SYNTAX},
      {"attr: MaximumAttributeByteCount 6", service_attr(31, h, 6, all_ids()), 31, SDP_INVALID_REQ_SYNTAX},
      {"attr: MaximumAttributeByteCount 7", service_attr(32, h, 7, all_ids()), 32, 0},
      {"search attr: MaximumAttributeByteCount 0", service_search_attr(33, pat, 0, all_ids()), 33,
       SDP_INVALID_REQ_SYNTAX},
      {"search attr: MaximumAttributeByteCount 6", service_search_attr(34, pat, 6, all_ids()), 34,
       SDP_INVALID_REQ_SYNTAX},
      {"search attr: MaximumAttributeByteCount 7", service_search_attr(35, pat, 7, all_ids()), 35, 0},
      {"attr: cut off after its record handle", pdu(0x04, 36, u32(h)), 36, SDP_INVALID_REQ_SYNTAX},
      {"attr: cut off after its byte count", pdu(0x04, 37, join({u32(h), u16(656)})), 37, SDP_INVALID_REQ_SYNTAX},
      {"attr: cut off after its id list", pdu(0x04, 38, join({u32(h), u16(656), all_ids()})), 38,
       SDP_INVALID_REQ_SYNTAX},
      {"attr: an id list running past the request", pdu(0x04, 39, join({u32(h), u16(656), {0x35, 0x05, 0x09}})), 39,
       SDP_INVALID_REQ_SYNTAX},
      {"search attr: cut off after its pattern", pdu(0x06, 40, pat), 40, SDP_INVALID_REQ_SYNTAX},
      {"search attr: cut off after its id list", pdu(0x06, 41, join({pat, u16(656), all_ids()})), 41,
       SDP_INVALID_REQ_SYNTAX},
      {"search: cut off after its pattern", pdu(0x02, 42, pat), 42, SDP_INVALID_REQ_SYNTAX},
      {"search: cut off after its record count", pdu(0x02, 43, join({pat, u16(30)})), 43, SDP_INVALID_REQ_SYNTAX},
  };
  // All rows share one connection, so each also shows that the rows before it left the server able
  // to answer.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Rsp r = ask(c.request);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.tid, c.tid);
    if (c.code != 0) {
      EXPECT_EQ(r.pdu, 0x01);
      EXPECT_EQ(r.error(), c.code);
    } else {
      // The error code in the message is read only when the check fails, that is, when the answer
      // really is an ErrorResponse.
      EXPECT_NE(r.pdu, 0x01) << "error " << r.error();
    }
    // Checked within the loop so that a second answer is blamed on its own row and is not taken by
    // the next ask() as the reply to another request.
    no_more_answers();
    EXPECT_EQ(sdp_state(), SDP_STATE_CONNECTED);
  }
  // All 30 handles fit in one response here: 5 + 4 + 30 * 4 + 1 = 130 bytes, below the MTU of 188,
  // so no continuation is needed.
  const Rsp last = ask(service_search(99, pat, 30));
  EXPECT_EQ(last.handles(), handles_);
  // One answer for each row plus the closing search.
  EXPECT_EQ(static_cast<size_t>(answers_), std::size(cases) + 1);
}

// A byte limit of 7 still makes progress: the record comes out in parts of
// at most 7 bytes that join into the database's own read-out.
TEST_F(SdpServerAirTest, TheSmallestByteLimitReadsARecordInSevenBytePieces) {
  open_sdp(48);
  mtu_ = 48;
  // One of the records with a 200-byte description, so the text has to be cut many times.
  const uint32_t h = handles_[3];
  Bytes expected;
  run([&] {
    Bytes buf(1024);
    // Goes in as the room in the buffer and comes back as the length of the record. The return
    // value is where the record starts in the buffer, so the copy begins there and not at 0.
    int32_t len = static_cast<int32_t>(buf.size());
    const int32_t at = SDP_ReadRecord(h, buf.data(), &len);
    expected.assign(buf.begin() + at, buf.begin() + at + len);
  });
  Bytes got;
  Bytes cs = no_cont();
  // The bound stops a server that never finishes. 200 parts of 7 bytes make 1400, more than the
  // 1024-byte buffer of the read-out, so it does not cut short a record that fits there.
  for (int part = 0; part < 200; ++part) {
    // The limit of 7 has to be repeated with each continuation; at this MTU of 48 it is the limit,
    // not the MTU, that sets the size of a part.
    const Rsp r = ask(service_attr(static_cast<uint16_t>(part), h, 7, all_ids(), cs));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.pdu, 0x05) << "error " << r.error();
    const Bytes part_bytes = r.list();
    ASSERT_LE(part_bytes.size(), 7u);
    got = join({got, part_bytes});
    if (r.cont_state().empty()) break;
    // The offset counts the list bytes received so far, the sequence header included: after a
    // first part of 7 bytes it must be 0x00 0x07.
    ASSERT_EQ(r.cont_state(), u16(static_cast<uint16_t>(got.size())));
    cs = cont(static_cast<uint16_t>(got.size()));
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace sdpsrvair
