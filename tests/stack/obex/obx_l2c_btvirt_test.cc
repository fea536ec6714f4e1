// ctest: RESOURCE_LOCK=btvirt TIMEOUT=300
// OBEX over L2CAP in enhanced retransmission mode between whole stacks on
// btvirt, each in a process of its own: the device's client against the
// OBEX test server listening on a PSM of L2CA_AllocatePSM with an incoming
// security record and a GOEP record. The record read over the air; the
// channel's configuration in both logs and the CONNECT going out only once
// the link is encrypted and the channel ready; 256 KB GET and PUT in single
// response mode (each in a case of its own, so each log keeps its
// configuration), a GET whose every request asks the server to wait, an
// ABORT in the middle of a streamed GET and a DISCONNECT closing the
// channel; two devices on one server of two sessions; a server on both an
// RFCOMM channel and a PSM giving its only session to an incoming channel.
// Every log passes tshark with OBEX decoded on the PSM.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "fcr_log_check.h"
#include "obx_btvirt_world.h"
#include "obx_packets.h"
#include "obx_test_client.h"
#include "obx_test_server.h"
#include "rfc_btvirt_calls.h"
#include "sdp_api.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// ---- An SDP search on the device, its raw attribute lists kept ----

uint64_t g_search_mem[1000];
uint8_t g_search_raw[2048];
std::atomic<int> g_search_status{-1};
void search_done(tSDP_STATUS status) { g_search_status = status; }

// args: addr(6) uuid(2, little-endian) -> started(1)
QXTEST_STACK_CALL(goep_search) {
  auto *p_db = reinterpret_cast<tSDP_DISC_DB *>(g_search_mem);
  tSDP_UUID_VAL uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = static_cast<uint16_t>(args.at(6) | args.at(7) << 8);
  g_search_status = -1;
  if (!SDP_InitDiscoveryDb(p_db, sizeof g_search_mem, 1, &uuid, 0, nullptr)) return Bytes{0};
  p_db->raw_data = g_search_raw;
  p_db->raw_size = sizeof g_search_raw;
  return Bytes{SDP_ServiceSearchAttributeRequest(args.data(), p_db, search_done)};
}
// -> nothing while the search runs, else status(1) and the attribute lists
QXTEST_STACK_CALL(goep_search_result) {
  const int status = g_search_status;
  if (status < 0) return Bytes{};
  const auto *p_db = reinterpret_cast<const tSDP_DISC_DB *>(g_search_mem);
  Bytes out{static_cast<uint8_t>(status)};
  out.insert(out.end(), g_search_raw, g_search_raw + p_db->raw_used);
  return out;
}

// ---- The test's side ----

using obex::cat;
Bytes object(size_t size, uint8_t seed) { return made_object(size, seed); }
Bytes be32(uint32_t v) { return be32_arg(v); }
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
bool holds(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}
std::string hex16(uint16_t v) {
  char b[8];
  snprintf(b, sizeof b, "0x%04x", v);
  return b;
}

constexpr uint8_t kScn = 5;
constexpr uint8_t kOnPsm = 8, kSrm = 2, kReliable = 4;
// Segments leave in whole DH1 payloads (17 bytes) of the MPS each side
// asked for (L2CAP's 1010 for OBEX's 0).
constexpr uint16_t kMps = 1010 / 17 * 17;

// Starts the test server on `s` and returns its PSM (0 on failure).
uint16_t start_server(RemoteStack &s, uint8_t scn, uint8_t flags, uint8_t sessions) {
  const Bytes args = cat({{scn, static_cast<uint8_t>(flags | kOnPsm), sessions, static_cast<uint8_t>(kTarget.size())},
                          kTarget, {0}});
  const auto r = s.call("obxs_start", args);
  if (!r || r->size() != 5 || (*r)[0] != OBX_STATUS_OK) {
    ADD_FAILURE() << "the server did not start";
    return 0;
  }
  return static_cast<uint16_t>((*r)[3] << 8 | (*r)[4]);
}

// The I-frames `log`'s side sent on its dynamic channels, by their TxSeq
// (a retransmission counts once).
size_t iframes_sent(const std::string &log) {
  std::vector<std::string> faults;
  std::set<uint8_t> seqs;
  size_t n = 0;
  for (const ChannelFrame &f : channel_frames(log, &faults))
    if (f.sent && !f.s_frame()) {
      ++n;
      seqs.insert(f.tx_seq());
    }
  EXPECT_EQ(faults, std::vector<std::string>{});
  return std::min(n, seqs.size() + (n > 64 ? n - 64 : 0));
}

// Every frame on the channel in `log` has a right FCS, every I-frame fits
// the MPS, and the SDUs of more than one segment start with their length
// and join to it.
void expect_ertm_frames(const std::string &log) {
  std::vector<std::string> faults;
  const std::vector<ChannelFrame> frames = channel_frames(log, &faults);
  EXPECT_EQ(faults, std::vector<std::string>{});
  size_t segmented = 0;
  for (bool sent : {true, false}) {
    size_t want = 0, got = 0;
    for (const ChannelFrame &f : frames) {
      if (f.sent != sent) continue;
      EXPECT_TRUE(f.fcs_ok) << "control 0x" << std::hex << f.ctrl;
      if (f.s_frame()) continue;
      EXPECT_LE(f.info.size() - (f.sar() == 1 ? 2 : 0), kMps);
      switch (f.sar()) {
        case 1:
          ASSERT_GE(f.info.size(), 2u);
          EXPECT_EQ(got, want) << "a segmented SDU was cut short";
          want = static_cast<size_t>(f.info[0] | f.info[1] << 8);
          got = f.info.size() - 2;
          ++segmented;
          break;
        case 3:
        case 2:
          got += f.info.size();
          if (f.sar() == 2) {
            EXPECT_EQ(got, want) << "a segmented SDU joins to its length";
          }
          break;
        default:
          break;
      }
    }
  }
  EXPECT_GT(segmented, 0u) << "no SDU went in segments";
}

class ObxL2capOverBtvirt : public ObxPairWorld {
 protected:
  RemoteStack &dev() { return pair_.a(); }
  RemoteStack &phone() { return pair_.b(); }
  bool events_are(const Bytes &want) { return dev().wait_for("obxc_events", {}, want, 60s); }
  bool noted(const std::string &line, uint8_t times = 1) {
    return phone().wait_for("notes_count", text(line), Bytes{times}, 30s);
  }
  void serve(uint8_t flags) {
    psm_ = start_server(phone(), 0, flags, 1);
    ASSERT_NE(psm_, 0);
  }
  void connect(bool srm) {
    ASSERT_EQ(dev().call("obxc_l2cap", {static_cast<uint8_t>(psm_ >> 8), static_cast<uint8_t>(psm_), srm}), Bytes{1});
    ASSERT_EQ(dev().call("obxc_connect", cat({addr_bytes(phone().address()), {0}})), Bytes{OBX_STATUS_OK});
    ASSERT_TRUE(events_are({OBX_CONNECT_RSP_EVT, 0x20}));
    EXPECT_TRUE(noted("obxs 0 connect mtu=8067"));
  }
  // DISCONNECT closes the channel on both sides.
  void disconnect(const Bytes &before) {
    ASSERT_EQ(dev().call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
    EXPECT_TRUE(events_are(cat({before, {OBX_DISCONNECT_RSP_EVT, 0x20, OBX_CLOSE_IND_EVT, 0x00}})));
    EXPECT_TRUE(noted("obxs 0 disconnect"));
    EXPECT_TRUE(noted("obxs 0 close"));
    EXPECT_TRUE(dev().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  }
  std::vector<std::string> decode() const { return {"btl2cap.psm==" + hex16(psm_) + ",obex"}; }
  // Waits until the device's HCI log holds a Receiver Not Ready it sent;
  // false after `limit`. The log is read while the stack writes it, so a
  // record cut short at its end is no fault here.
  bool device_sent_rnr(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<std::string> faults;
      for (const ChannelFrame &f : channel_frames(dev().btsnoop_path(), &faults)) {
        if (f.sent && f.s_frame() && ((f.ctrl >> 2) & 3) == 2) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  void finish(std::string *log_a, std::string *log_b) {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    *log_a = whole_log(dev());
    *log_b = whole_log(phone());
    for (const std::string *log : {log_a, log_b}) {
      SCOPED_TRACE(*log);
      EXPECT_EQ(tshark_problems(*log, decode()), std::vector<std::string>{});
      const Rows connects = tshark_fields(*log, "obex.opcode == 0x00", {"obex.version"}, decode());
      EXPECT_FALSE(connects.empty()) << "the CONNECT is decoded as OBEX on the PSM";
    }
  }

  uint16_t psm_ = 0;
};

TEST_F(ObxL2capOverBtvirt, TheGoepRecordIsReadOverTheAir) {
  serve(0);
  ASSERT_EQ(dev().call("goep_search", cat({addr_bytes(phone().address()), {0x06, 0x11}})), Bytes{1});
  Bytes r;
  for (int i = 0; i < 100 && r.empty(); ++i) {
    r = dev().call("goep_search_result").value_or(Bytes{});
    if (r.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(r.empty()) << "the search did not end";
  EXPECT_EQ(r[0], SDP_SUCCESS);
  const struct {
    const char *what;
    Bytes bytes;
  } attrs[] = {
      {"service classes", {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x06}},
      {"L2CAP then OBEX", {0x09, 0x00, 0x04, 0x35, 0x0A, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x03, 0x19, 0x00, 0x08}},
      {"browse group", {0x09, 0x00, 0x05, 0x35, 0x03, 0x19, 0x10, 0x02}},
      {"profile", {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x06, 0x09, 0x01, 0x02}},
      {"the PSM, a 16-bit unsigned integer", {0x09, 0x02, 0x00, 0x09, static_cast<uint8_t>(psm_ >> 8),
                                             static_cast<uint8_t>(psm_)}},
      {"name", cat({{0x09, 0x01, 0x00, 0x25}, {}})},
      {"the name's text", text("OBEX Test Server")},
  };
  for (const auto &a : attrs) EXPECT_TRUE(holds(r, a.bytes)) << a.what;
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  for (RemoteStack *s : {&dev(), &phone()}) EXPECT_EQ(tshark_problems(whole_log(*s)), std::vector<std::string>{});
}

TEST_F(ObxL2capOverBtvirt, AStreamedGetOfQuarterMegabyteOverAConfiguredErtmChannel) {
  serve(kSrm);
  const size_t size = 256 * 1024;
  ASSERT_EQ(phone().call("obxs_object", cat({be32(size), {3}})), Bytes{1});
  connect(true);
  ASSERT_EQ(dev().call("obxc_get", {1}), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(dev().wait_for("obxc_body", {}, object(size, 3), 120s)) << "the object came whole";
  const Bytes ev = dev().call("obxc_events").value_or(Bytes{});
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(Bytes(ev.end() - 2, ev.end()), (Bytes{OBX_GET_RSP_EVT, 0x20}));
  for (size_t i = 2; i + 2 < ev.size(); i += 2)
    EXPECT_EQ(Bytes(ev.begin() + i, ev.begin() + i + 2), (Bytes{OBX_GET_RSP_EVT, 0x10})) << i;
  disconnect(ev);

  std::string log_a, log_b;
  ASSERT_NO_FATAL_FAILURE(finish(&log_a, &log_b));
  // Both sides asked for the same channel, and each log shows both asks
  // and both answers: L2CAP leaves the time-outs to the answer.
  for (const std::string *log : {&log_a, &log_b}) {
    const std::vector<std::string> fields = {"btl2cap.option_mtu",       "btl2cap.retransmissionmode",
                                             "btl2cap.txwindow",         "btl2cap.maxtransmit",
                                             "btl2cap.retransmittimeout", "btl2cap.monitortimeout",
                                             "btl2cap.mps"};
    const Rows req = tshark_fields(*log, "btl2cap.cmd_code == 0x04", fields);
    ASSERT_EQ(req.size(), 2u) << *log;
    for (const auto &row : req) EXPECT_EQ(row, (std::vector<std::string>{"8067", "0x03", "20", "20", "0", "0", "1010"}));
    const Rows rsp = tshark_fields(*log, "btl2cap.cmd_code == 0x05", fields);
    ASSERT_EQ(rsp.size(), 2u) << *log;
    for (const auto &row : rsp)
      EXPECT_EQ(row, (std::vector<std::string>{"", "0x03", "20", "20", "2000", "12000", "1010"}));
  }
  expect_ertm_frames(log_a);
  expect_ertm_frames(log_b);
  // The CONNECT went out once the link was encrypted and both
  // configurations were answered.
  const Rows enc = tshark_fields(log_a, "bthci_evt.code == 0x08 && bthci_evt.status == 0x00", {"frame.number"});
  const Rows cfg_rsp = tshark_fields(log_a, "btl2cap.cmd_code == 0x05", {"frame.number"});
  const Rows first = tshark_fields(log_a, "hci_h4.direction == 0x00 && btl2cap.control_type == 0", {"frame.number"});
  ASSERT_FALSE(enc.empty());
  ASSERT_EQ(cfg_rsp.size(), 2u);
  ASSERT_FALSE(first.empty());
  EXPECT_LT(std::stoi(enc[0][0]), std::stoi(first[0][0]));
  EXPECT_LT(std::stoi(cfg_rsp[1][0]), std::stoi(first[0][0]));
  // The client sent CONNECT, one GET and DISCONNECT: no GET after the
  // first went on the air while the server streamed.
  EXPECT_EQ(iframes_sent(log_a), 3u);
  // TxSeq, ReqSeq and SAR of the I-frames are read by tshark.
  const Rows seg = tshark_fields(log_b, "hci_h4.direction == 0x00 && btl2cap.control_type == 0",
                                 {"btl2cap.control_txseq", "btl2cap.control_reqseq", "btl2cap.control_sar"});
  ASSERT_GT(seg.size(), 64u);
  EXPECT_EQ(std::stoi(seg[1][2], nullptr, 0), 1) << "a response longer than the MPS starts segmented";
}

TEST_F(ObxL2capOverBtvirt, AStreamedPutOfQuarterMegabyteIsAnsweredOnlyFirstAndLast) {
  serve(kSrm);
  const size_t size = 256 * 1024;
  connect(true);
  ASSERT_EQ(dev().call("obxc_put_made", cat({be32(size), {9}})), Bytes{1});
  EXPECT_TRUE(phone().wait_for("notes_count", text("obxs 0 put " + std::to_string(size)), Bytes{1}, 120s));
  EXPECT_EQ(phone().call("obxs_put", {0}), object(size, 9)) << "the object arrived whole";
  Bytes ev;
  for (int i = 0; i < 100; ++i) {
    ev = dev().call("obxc_events").value_or(Bytes{});
    if (ev.size() >= 2 && ev[ev.size() - 2] == OBX_PUT_RSP_EVT && ev.back() == 0x20) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(Bytes(ev.end() - 2, ev.end()), (Bytes{OBX_PUT_RSP_EVT, 0x20}));
  disconnect(ev);
  std::string log_a, log_b;
  ASSERT_NO_FATAL_FAILURE(finish(&log_a, &log_b));
  // The server answered the CONNECT, the first PUT, the last and the
  // DISCONNECT, and nothing between.
  EXPECT_EQ(iframes_sent(log_b), 4u);
  expect_ertm_frames(log_a);
}

// A GET whose every request asks the server to wait, from a client
// without single response mode of its own (asking for the mode in the GET
// itself) and from one with it (its GETs asking to wait go out): the
// server waits for each request.
class ObxL2capClientWait : public ObxL2capOverBtvirt, public ::testing::WithParamInterface<bool> {};

TEST_P(ObxL2capClientWait, MakesTheServerAnswerEachRequest) {
  serve(kSrm);
  const size_t size = 40000;
  ASSERT_EQ(phone().call("obxs_object", cat({be32(size), {4}})), Bytes{1});
  connect(GetParam());
  ASSERT_EQ(dev().call("obxc_get", {3}), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(dev().wait_for("obxc_body", {}, object(size, 4), 60s)) << "the object came whole";
  const Bytes ev = dev().call("obxc_events").value_or(Bytes{});
  const size_t responses = ev.size() / 2 - 1;
  ASSERT_GE(responses, 5u);
  disconnect(ev);
  std::string log_a, log_b;
  ASSERT_NO_FATAL_FAILURE(finish(&log_a, &log_b));
  // Every response waited for its own request.
  EXPECT_EQ(iframes_sent(log_a), responses + 2);
}

INSTANTIATE_TEST_SUITE_P(Srm, ObxL2capClientWait, ::testing::Values(false, true), [](const auto &info) {
  return std::string(info.param ? "OfTheClientsOwn" : "AskedInTheGet");
});

TEST_F(ObxL2capOverBtvirt, AnAbortInTheMiddleOfAStreamedGet) {
  serve(kSrm);
  ASSERT_EQ(phone().call("obxs_object", cat({be32(200000), {6}})), Bytes{1});
  connect(true);
  // The GET is not continued: the server's parts wait at the client, and
  // more than three of them stop the channel before the ABORT goes.
  ASSERT_EQ(dev().call("obxc_get", {0}), Bytes{OBX_STATUS_OK});
  Bytes want = {OBX_CONNECT_RSP_EVT, 0x20, OBX_GET_RSP_EVT, 0x10};
  ASSERT_TRUE(events_are(want));
  ASSERT_TRUE(device_sent_rnr(30s)) << "the waiting parts did not stop the channel";
  ASSERT_EQ(dev().call("obxc_abort"), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(noted("obxs 0 abort"));
  Bytes ev;
  for (int i = 0; i < 600; ++i) {
    ev = dev().call("obxc_events").value_or(Bytes{});
    if (ev.size() >= 2 && ev[ev.size() - 2] == OBX_ABORT_RSP_EVT) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(Bytes(ev.end() - 2, ev.end()), (Bytes{OBX_ABORT_RSP_EVT, 0x20})) << testing::PrintToString(ev);
  // The session goes on after it.
  ASSERT_EQ(dev().call("obxc_setpath", {0x02}), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(noted("obxs 0 setpath 2 sub"));
  ev = cat({ev, {OBX_SETPATH_RSP_EVT, 0x20}});
  ASSERT_TRUE(events_are(ev));
  disconnect(ev);
  std::string log_a, log_b;
  ASSERT_NO_FATAL_FAILURE(finish(&log_a, &log_b));
  // On the air: the device said Receiver Not Ready while the parts waited,
  // and Receiver Ready once the ABORT let them go.
  const Rows s_frames = tshark_fields(log_a, "hci_h4.direction == 0x00 && btl2cap.control_type == 1",
                                      {"frame.number", "btl2cap.control_supervisory"});
  int rnr = -1, rr_after = -1;
  for (const auto &row : s_frames) {
    const int n = std::stoi(row[0]), fn = std::stoi(row[1], nullptr, 0);
    if (fn == 2 && rnr < 0) rnr = n;
    if (fn == 0 && rnr >= 0 && rr_after < 0) rr_after = n;
  }
  EXPECT_GT(rnr, 0) << "no Receiver Not Ready";
  EXPECT_GT(rr_after, rnr) << "no Receiver Ready after it";
}

TEST_F(ObxL2capOverBtvirt, AReliableSessionIsSuspendedAndResumedOnANewChannel) {
  serve(kReliable);
  const Bytes addr_b = addr_bytes(phone().address());
  ASSERT_EQ(dev().call("obxc_l2cap", {static_cast<uint8_t>(psm_ >> 8), static_cast<uint8_t>(psm_), 0}), Bytes{1});
  ASSERT_EQ(dev().call("obxc_create", cat({addr_b, {0}, {0x11, 0x22, 0x33, 0x44}})), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20}));
  EXPECT_TRUE(noted("obxs 0 session 0"));
  EXPECT_TRUE(noted("obxs 0 connect mtu=8067"));
  ASSERT_EQ(dev().call("obxc_suspend"), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20, OBX_SESSION_RSP_EVT, 0x20,
                          OBX_CLOSE_IND_EVT, 0x00}));
  EXPECT_TRUE(noted("obxs 0 session 2"));
  EXPECT_TRUE(noted("obxs 0 close"));
  // Resumed on a new channel with its sequence number, without CONNECT.
  ASSERT_EQ(dev().call("obxc_resume", cat({addr_b, {0}})), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20}));
  EXPECT_TRUE(noted("obxs 0 session 3"));
  ASSERT_EQ(dev().call("obxc_setpath", {0x02}), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(events_are({OBX_SESSION_RSP_EVT, 0x20, OBX_CONNECT_RSP_EVT, 0x20, OBX_SETPATH_RSP_EVT, 0x20}));
  EXPECT_TRUE(noted("obxs 0 setpath 2 sub"));
  std::string log_a, log_b;
  ASSERT_NO_FATAL_FAILURE(finish(&log_a, &log_b));
  // Two channels to the PSM, one after the other.
  EXPECT_EQ(tshark_fields(log_a, "btl2cap.cmd_code == 0x02 && btl2cap.psm == " + hex16(psm_), {"frame.number"}).size(),
            2u);
}

// Three stacks: two devices, and the phone's server.
class ObxL2capThreeStacks : public ObxGroupWorld {
 protected:
  // Client k of `dev` connects to the phone's PSM (0: its RFCOMM channel).
  void connect(RemoteStack &dev, uint8_t k, uint16_t psm) {
    ASSERT_EQ(dev.call("obxc_use", {k}), Bytes{1});
    ASSERT_EQ(dev.call("obxc_l2cap", {static_cast<uint8_t>(psm >> 8), static_cast<uint8_t>(psm), 0}), Bytes{1});
    ASSERT_EQ(dev.call("obxc_connect", cat({addr_bytes(phone.address()), {kScn}})), Bytes{OBX_STATUS_OK});
  }
  void finish(uint16_t psm) {
    std::string report;
    ASSERT_TRUE(group_.finish(&report)) << report;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(group_.at(i).address_text());
      EXPECT_EQ(tshark_problems(whole_log(group_.at(i)), {"btl2cap.psm==" + hex16(psm) + ",obex",
                                                          "btrfcomm.dlci==10,obex"}),
                std::vector<std::string>{});
    }
  }

};

TEST_F(ObxL2capThreeStacks, TwoDevicesOnErtmChannelsAreServedAtOnce) {
  const uint16_t psm = start_server(phone, 0, 0, 2);
  ASSERT_NE(psm, 0);
  const size_t get_size = 120000, put_size = 90000;
  ASSERT_EQ(phone.call("obxs_object", cat({be32(get_size), {5}})), Bytes{1});
  ASSERT_NO_FATAL_FAILURE(connect(dev1, 0, psm));
  ASSERT_TRUE(events_are(dev1, 0, {OBX_CONNECT_RSP_EVT, 0x20}));
  ASSERT_NO_FATAL_FAILURE(take_first_handle(dev2));
  ASSERT_NO_FATAL_FAILURE(connect(dev2, 0, psm));
  ASSERT_TRUE(events_are(dev2, 0, {OBX_CONNECT_RSP_EVT, 0x20}));

  ASSERT_NO_FATAL_FAILURE(get_and_put_together(get_size, put_size));

  // One leaves; the other goes on.
  ASSERT_EQ(dev2.call("obxc_disconnect"), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(phone.wait_for("notes_count", text("obxs 1 close"), Bytes{1}, 30s));
  EXPECT_TRUE(dev2.wait_for("obxc_alive", {}, Bytes{0}, 30s)) << "the leaving client is not freed";
  ASSERT_EQ(dev1.call("obxc_use", {0}), Bytes{1});
  ASSERT_EQ(dev1.call("obxc_setpath", {0x02}), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(phone.wait_for("notes_count", text("obxs 0 setpath 2 sub"), Bytes{1}, 30s));
  EXPECT_EQ(phone.call("notes_count", text("obxs 0 close")), Bytes{0});
  finish(psm);
}

// A server of one session on both an RFCOMM channel and a PSM: a channel
// to the PSM takes the session listening on RFCOMM, whose server goes, so
// a client on RFCOMM then finds none; a second channel to the PSM finds no
// session and is refused with result 4.
TEST_F(ObxL2capThreeStacks, AChannelTakesTheOnlySessionFromRfcommAndAnotherIsRefused) {
  const uint16_t psm = start_server(phone, kScn, 0, 1);
  ASSERT_NE(psm, 0);
  ASSERT_NO_FATAL_FAILURE(connect(dev1, 0, psm));
  ASSERT_TRUE(events_are(dev1, 0, {OBX_CONNECT_RSP_EVT, 0x20}));
  EXPECT_TRUE(phone.wait_for("notes_count", text("obxs 0 connect mtu=8067"), Bytes{1}, 30s));
  ASSERT_NO_FATAL_FAILURE(take_first_handle(dev2));
  // On RFCOMM: no server on the channel any more.
  ASSERT_NO_FATAL_FAILURE(connect(dev2, 0, 0));
  EXPECT_TRUE(events_are(dev2, 0, {OBX_CLOSE_IND_EVT, 0x00}));
  // On the PSM: no session left.
  ASSERT_NO_FATAL_FAILURE(connect(dev2, 1, psm));
  EXPECT_TRUE(events_are(dev2, 1, {OBX_CLOSE_IND_EVT, 0x00}));
  // The first goes on.
  ASSERT_EQ(dev1.call("obxc_use", {0}), Bytes{1});
  ASSERT_EQ(dev1.call("obxc_setpath", {0x02}), Bytes{OBX_STATUS_OK});
  EXPECT_TRUE(events_are(dev1, 0, {OBX_CONNECT_RSP_EVT, 0x20, OBX_SETPATH_RSP_EVT, 0x20}));
  EXPECT_EQ(phone.call("notes_count_prefix", text("obxs 0 connect")), Bytes{1});
  finish(psm);
  // On the air: the phone refused the second channel with result 4 and
  // accepted the first.
  const Rows rsps = tshark_fields(whole_log(phone), "hci_h4.direction == 0x00 && btl2cap.cmd_code == 0x03",
                                  {"btl2cap.result"});
  std::vector<std::string> results;
  for (const auto &r : rsps) results.push_back(r[0]);
  EXPECT_NE(std::find(results.begin(), results.end(), "0x0004"), results.end()) << testing::PrintToString(results);
  EXPECT_NE(std::find(results.begin(), results.end(), "0x0000"), results.end()) << testing::PrintToString(results);
  // The RFCOMM client was turned away: the channel's DLC was answered DM
  // (at the parameter negotiation), never UA.
  const std::string log2 = whole_log(dev2);
  auto frames_of = [&log2](const char *type) {
    return tshark_fields(log2, std::string("btrfcomm.dlci == 10 && btrfcomm.frame_type == ") + type, {"frame.number"})
        .size();
  };
  EXPECT_EQ(frames_of("0x0f"), 1u) << "DM";
  EXPECT_EQ(frames_of("0x63"), 0u) << "UA";
}

}  // namespace
}  // namespace qxtest
