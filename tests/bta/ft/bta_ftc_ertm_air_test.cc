// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,l2c_rcv_acl_data,obx_cl_proc_pkt,GKI_freebuf
// ctest: WRAP=SDP_ServiceSearchAttributeRequest
// The phonebook client's OBEX session over an enhanced retransmission
// channel on the scripted controller: the real module on the stack task
// with the system manager, OBEX, L2CAP and the file call-outs, against a
// remote device (the L2CAP peer) that plays the phone on its PSM and sends
// hostile I- and S-frames while a phonebook GET runs. Each row's outcome
// (the object completed, or the channel disconnected with the GET failed
// and its file deleted) is checked, every answer that reaches OBEX has the
// rest of its buffer poisoned until it is freed, and every pool ends at its
// baseline. The service search is answered by the test (the record's PSM);
// what the stack sent decodes as I- and S-frames with OBEX inside.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bta_ft_api.h"
#include "bta_ftc_int.h"
#include "bta_sys.h"
#include "bta_sys_int.h"
#include "btm_int.h"
#include "btsnoop.h"
#include "btu.h"
#include "ftc_events.h"
#include "hci_snoop_wraps.h"
#include "l2c_ertm_air_scene.h"
#include "l2c_int.h"
#include "obx_answer_poison.h"
#include "obx_packets.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "text_format.h"

QXTEST_OBX_ANSWER_POISON_WRAPS()

extern "C" {
// The peer's ACL packets go to the log too: tshark learns the mode from
// both sides' configuration.
void __real_l2c_rcv_acl_data(BT_HDR *p_msg);
void __wrap_l2c_rcv_acl_data(BT_HDR *p_msg) {
  btsnoop_capture(p_msg, true);
  __real_l2c_rcv_acl_data(p_msg);
}
// The search is the test's to answer.
bool __wrap_SDP_ServiceSearchAttributeRequest(const BD_ADDR, tSDP_DISC_DB *, tSDP_DISC_DONE_CBACK *) { return true; }
}

namespace ftcertm {
namespace {

using qxtest::Bytes;
using qxtest::fmt;
using S = std::vector<std::string>;
namespace air = qxtest::l2cap;
namespace ob = qxtest::obex;

constexpr qxtest::BdAddr kPeerAddr = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kAclSize = 1021;
constexpr uint16_t kPhonePsm = 0x1005;

using qxtest::ftcev::g_events;

const Bytes kConnectOk = ob::connect_rsp(0xA0, 0x1000, ob::cat({ob::conn_id_hdr(1), ob::hdr(ob::kWho, ob::kPbapTarget)}));
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class FtcErtmAirTest : public l2cair::ErtmAirScene {
 protected:
  void SetUp() override {
    l2cair::begin_scene(script_, rig_, peer_, kPeerAddr, kAclSize, log_);
    if (HasFatalFailure()) return;
    run([] {
      l2c_init();
      sdp_init();
      OBX_Init();
      bta_sys_init();
      l2cair::controller_buffers(kAclSize, 8);
      g_events.clear();
    });
    rig_.dispatch_app_messages();
    run([] { BTA_FtcEnable(qxtest::ftcev::on_event, 3); });
    flush();
    ASSERT_EQ(events(), S{"ENABLE"});
    baseline_ = qxtest::pools_in_use();
    ASSERT_TRUE(l2cair::peer_link_up(script_, *peer_, link_));
    flush();
    // A legacy peer, known as such: the checks decide at once.
    run([] { btm_find_or_alloc_dev(kPeer)->sm4 = BTM_SM4_KNOWN; });
  }
  void TearDown() override {
    flush();
    run([] {
      for (const obx_client_cb_t &cb : obx_cb.clients) EXPECT_EQ(cb.ll.handle, 0) << "a client is left";
      BTA_FtcDisable();
    });
    flush();
    run([] { l2cair::release_l2cap(); });
    const S decode = {fmt("btl2cap.psm==0x%04x,obex", kPhonePsm)};
    l2cair::end_scene(peer_, script_, rig_, baseline_, log_, "hci_h4.direction == 0x00", decode);
    for (const S &row : qxtest::tshark_fields(log_, "hci_h4.direction == 0x00 && btl2cap.cid >= 0x0040",
                                              {"frame.number", "btl2cap.control_type"}, decode))
      EXPECT_NE(row[1], "") << "frame " << row[0] << " not decoded as an I- or S-frame";
    EXPECT_FALSE(qxtest::tshark_fields(log_, "hci_h4.direction == 0x00 && obex", {"obex.opcode"}, decode).empty())
        << "nothing the stack sent decodes as OBEX";
  }

  S events() {
    flush();
    S out;
    run([&] { out.swap(g_events); });
    return out;
  }
  // The stack's next OBEX request on the channel.
  Bytes request() {
    const auto sdu = next_sdu();
    EXPECT_TRUE(sdu) << "no request";
    return sdu ? *sdu : Bytes{};
  }

  // Open with the search answered by the record's PSM (version 0x0102):
  // the channel to the phone's PSM configured for ERTM, the CONNECT
  // answered.
  void opened() {
    run([] { BTA_FtcOpen(kPeer, 0, BTA_FTC_SERVICE_MASK_PBAP, 0, 0); });
    flush();
    run([] { qxtest::ftcev::post_search_result(0, kPhonePsm, 0x0102); });
    const auto req = peer_->wait_command(air::kConnectionRequest, std::chrono::seconds(2));
    ASSERT_TRUE(req) << "no Connection Request";
    EXPECT_EQ(req->cmd.u16(0), kPhonePsm) << "the phone's PSM on the air";
    lcid_ = req->cmd.u16(2);
    peer_tx_ = ack_ = 0;
    s_frames_.clear();
    peer_->send_signalling(link_, {air::connection_response(req->cmd.id, peer_cid_, lcid_, L2CAP_CONN_OK)});
    ASSERT_NO_FATAL_FAILURE(answer_our_config());
    const auto rsp = peer_configures(0x2000);
    ASSERT_TRUE(rsp);
    ASSERT_EQ(rsp->cmd.u16(4), L2CAP_CFG_OK);
    const Bytes connect = request();
    ASSERT_FALSE(connect.empty());
    EXPECT_EQ(connect[0], 0x80);
    peer_sdu(kConnectOk);
    ASSERT_EQ(events(), S{fmt("OPEN %d 0x0102", BTA_FTC_SERVICE_ID_PBAP)});
  }
  // A phonebook GET of the whole object to `path`: its first request.
  Bytes get(const std::string &path) {
    run([&] { BTA_FtcGetPhoneBook(path.c_str(), "telecom/pb.vcf", 0, 0, 0xFFFF, 0); });
    return request();
  }
  // The client closes: DISCONNECT answered, the channel goes.
  void closes() {
    run([] { BTA_FtcClose(); });
    const Bytes req = request();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0], 0x81);
    peer_sdu(ob::pkt(0xA0, {}));
    ASSERT_NO_FATAL_FAILURE(answer_disconnection());
    const S got = events();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), fmt("EVT %d 0", BTA_FTC_CLOSE_EVT));
  }

  qxtest::TempDir files_;
};

const Bytes kFirst = ob::pkt(0x90, ob::body_hdr(text("BEGIN:VCARD\r\n")));
const Bytes kLast = ob::pkt(0xA0, ob::body_hdr(text("END:VCARD\r\n"), true));

// Hostile or unusual frames from the phone while a two-part object comes
// (a Continue with a body, then the final End of Body), one row after
// another: each either lets the object complete whole, or makes the stack
// close the channel; then the session closes (reason 0, with no completion
// of its own for the GET) and the partial file is deleted. A new session
// serves the next row.
TEST_F(FtcErtmAirTest, HostileFramesDuringAGetCompleteItOrCloseTheChannel) {
  const std::string whole = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  const S completed = {"PB_DATA 13", "PROGRESS 13", "PB_DATA 11", "PROGRESS 11", fmt("EVT %d 0", BTA_FTC_GETFILE_EVT)};
  // The client's next GET after the first answer.
  auto next_get = [&] {
    const Bytes req = request();
    EXPECT_FALSE(req.empty());
    EXPECT_EQ(req.empty() ? 0 : req[0], 0x83);
  };
  struct Row {
    const char *name;
    std::function<void()> act;  // from the first GET sent
    bool disconnects;
  };
  const Row rows[] = {
      {"the answer with a flipped bit, then again",
       [&] {
         peer_sdu(kFirst);
         next_get();
         // Taken, it would put its other body into the file.
         const Bytes other = ob::pkt(0xA0, ob::body_hdr(text("XXX:VCARD\r\n"), true));
         peer_->send_fcr(link_, lcid_, air::i_control(peer_tx_, ack_, air::kUnsegmented), other, air::Fcs::kBad);
         flush();
         peer_sdu(kLast);
       },
       false},
      {"the first answer twice",
       [&] {
         peer_sdu(kFirst);
         next_get();
         peer_->send_fcr(link_, lcid_, air::i_control(static_cast<uint8_t>((peer_tx_ + 63) % 64), ack_,
                                                     air::kUnsegmented), kFirst);
         flush();
         peer_sdu(kLast);
       },
       false},
      {"RNR while the next GET is due, then RR",
       [&] {
         peer_s(air::kRnr);
         peer_sdu(kFirst);
         EXPECT_FALSE(next_sdu(std::chrono::milliseconds(300))) << "nothing goes to a busy peer";
         peer_s(air::kRr, true);
         next_get();
         peer_sdu(kLast);
       },
       false},
      {"an RR acknowledging more than was sent",
       [&] { peer_->send_fcr(link_, lcid_, air::s_control(air::kRr, static_cast<uint8_t>((ack_ + 5) % 64))); },
       true},
      {"a Continuation without a Start", [&] { peer_i(air::kContinuation, kFirst); }, true},
      {"an SDU longer than our MTU",
       [&] { peer_i(air::kStart, air::sdu_start(0x3000, Bytes(kFirst.begin(), kFirst.end()))); }, true},
      {"an End beyond the length its Start gave",
       [&] {
         peer_i(air::kStart, air::sdu_start(8, Bytes(kFirst.begin(), kFirst.begin() + 6)));
         peer_i(air::kEnd, Bytes(kFirst.begin() + 6, kFirst.end()));
       },
       true},
  };
  ASSERT_NO_FATAL_FAILURE(opened());
  int n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = files_.path() + fmt("/pb%d.vcf", n++);
    const Bytes req = get(path);
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0], 0x83);
    row.act();
    if (!row.disconnects) {
      EXPECT_EQ(events(), completed);
      EXPECT_EQ(qxtest::file_text(path), whole);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(answer_disconnection());
    EXPECT_EQ(events(), S{fmt("EVT %d 0", BTA_FTC_CLOSE_EVT)});
    EXPECT_FALSE(qxtest::path_exists(path)) << "the partial file is deleted";
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    ASSERT_NO_FATAL_FAILURE(opened());
  }
  ASSERT_NO_FATAL_FAILURE(closes());
}

}  // namespace
}  // namespace ftcertm
