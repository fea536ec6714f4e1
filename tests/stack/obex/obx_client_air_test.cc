// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,obx_cl_proc_pkt,GKI_freebuf
// The OBEX client on the air: the real client, RFCOMM and L2CAP on the
// scripted controller against a remote device whose RFCOMM peer speaks
// OBEX bytes the test writes. Responses cut over UIH frames at each byte
// of their first 8 and in frames of one byte give the callbacks one frame
// gives; malformed responses (bad lengths and codes, a header or a triplet
// item running past what holds it, a CONNECT response without its fixed
// part) drop the connection or are read no further than the bytes that
// came: every response the client classifies has the rest of its buffer
// poisoned for AddressSanitizer. What the stack sent decodes as OBEX
// without a problem; the peer's malformed frames are left out of that
// check.
#include <string>
#include <vector>

#include "gki_poison.h"
#include "obx_api.h"
#include "obx_cb.h"
#include "obx_packets.h"
#include "rfc_air_world.h"

namespace {
int g_classified = 0;  // responses the client classified
}  // namespace

extern "C" {
void __real_obx_cl_proc_pkt(obx_client_cb_t *p_cb, obx_packet_t *p_pkt);
void __real_GKI_freebuf(void *p_buf);

// A whole response reaches the classifier: the rest of its buffer is out of
// bounds until the buffer is freed, so that any reader past the bytes
// received stops the test.
void __wrap_obx_cl_proc_pkt(obx_client_cb_t *p_cb, obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) {
    qxtest::gki_poison_past(p_pkt);
    ++g_classified;
  }
  __real_obx_cl_proc_pkt(p_cb, p_pkt);
}
void __wrap_GKI_freebuf(void *p_buf) {
  qxtest::gki_unpoison(p_buf);
  __real_GKI_freebuf(p_buf);
}
}

namespace rfcair {
namespace {

using S = std::vector<std::string>;
namespace ob = qxtest::obex;

constexpr uint8_t kScn = 9;
constexpr uint8_t kDlci = kScn * 2;  // the peer's server channel, opened by us
constexpr uint16_t kPeerL2capMtu = 1000;
constexpr uint16_t kPeerN1 = 500;    // the peer's RFCOMM frame size
constexpr uint16_t kPeerObexMtu = 0x0400;

// One callback of the client, with what a profile's readers find in its
// packet.
struct Report {
  uint8_t event;
  uint8_t rsp;
  uint16_t mtu;     // OBX_CONNECT_RSP_EVT: the peer's
  Bytes pkt;        // the packet's OBEX bytes
  uint16_t headers;  // how many headers the reader walked
  Bytes body;       // Body or End of Body
  Bytes who;
  bool operator==(const Report &o) const {
    return event == o.event && rsp == o.rsp && mtu == o.mtu && pkt == o.pkt && headers == o.headers &&
           body == o.body && who == o.who;
  }
};
void PrintTo(const Report &r, std::ostream *os) {
  *os << "{event " << int(r.event) << " rsp 0x" << std::hex << int(r.rsp) << std::dec << " mtu " << r.mtu << " pkt ["
      << hex(r.pkt) << "] headers " << r.headers << " body [" << hex(r.body) << "] who [" << hex(r.who) << "]}";
}
std::vector<Report> g_reports;  // stack task

void on_client(obx_handle_t, uint8_t event, uint8_t rsp, obx_evt_param_t param, obx_packet_t *p_pkt) {
  Report r{event, rsp, event == OBX_CONNECT_RSP_EVT ? param.conn.mtu : uint16_t{0}, {}, 0, {}, {}};
  if (p_pkt != nullptr) {
    r.pkt.assign(p_pkt->data + p_pkt->offset, p_pkt->data + p_pkt->offset + p_pkt->len);
    uint16_t num_body = 0;
    r.headers = OBX_ReadNumHdrs(p_pkt, &num_body);
    uint8_t *p = nullptr;
    uint16_t len = 0;
    bool end = false;
    if (OBX_ReadBodyHdr(p_pkt, &p, &len, &end) != 0) r.body.assign(p, p + len);
    if (OBX_ReadWhoHdr(p_pkt, &p, &len)) r.who.assign(p, p + len);
    uint32_t id = 0;
    OBX_Read4ByteHdr(p_pkt, ob::kConnectionId, &id);
    obx_triplet_t items[4];
    uint8_t n = 4;
    OBX_ReadTriplet(p_pkt, ob::kSessionParams, items, &n);
    GKI_freebuf(p_pkt);
  }
  g_reports.push_back(r);
}

Report rsp_event(uint8_t event, uint8_t rsp, const Bytes &pkt = {}, uint16_t headers = 0, const Bytes &body = {}) {
  return Report{event, rsp, 0, pkt, headers, body, {}};
}

// A whole OBEX packet is at the front of `b`.
bool one_packet(const Bytes &b) { return b.size() >= 3 && b.size() >= static_cast<size_t>(b[1] << 8 | b[2]); }

const Bytes kConnectReq = ob::connect_req(OBX_MAX_MTU, ob::hdr(ob::kTarget, ob::kPbapTarget));
const Bytes kConnectOk =
    ob::connect_rsp(0xA0, kPeerObexMtu, ob::cat({ob::conn_id_hdr(1), ob::hdr(ob::kWho, ob::kPbapTarget)}));

class ObxClientAirTest : public RfcAirWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RfcAirWorld::SetUp());
    // The log holds what the stack sent: its channel to the peer is RFCOMM,
    // and the link on the peer's server channel OBEX.
    log_rules_ = {"btl2cap.cid==" + std::to_string(kPeerCid) + ",btrfcomm",
                  "btrfcomm.dlci==" + std::to_string(kDlci) + ",obex"};
    log_among_ = "hci_h4.direction == 0x00";  // what the stack sent
    run([] {
      OBX_Init();
      OBX_SetTraceLevel(BT_TRACE_LEVEL_DEBUG);
      ASSERT_TRUE(BTM_SetSecurityLevel(true, "obexcl", 50, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, kScn));
      g_reports.clear();
    });
    g_classified = 0;
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (const obx_client_cb_t &cb : obx_cb.clients) EXPECT_EQ(cb.ll.handle, 0) << "a client is left";
      for (const tPORT_RECORD &port : rfc_cb.port.port) EXPECT_FALSE(port.in_use) << "port " << int(port.inx) << " is left";
    });
    EXPECT_EQ(other_frames_, S{}) << "frames met while a link's data was awaited";
    RfcAirWorld::TearDown();
    // The check above found nothing wrong in the stack's frames; they are
    // read as OBEX, too.
    const auto requests = qxtest::tshark_fields(log_, "hci_h4.direction == 0x00 && obex", {"obex.opcode"}, log_rules_);
    EXPECT_FALSE(requests.empty()) << "the client's requests do not decode as OBEX";
  }

  std::vector<Report> reports() {
    flush();
    std::vector<Report> out;
    run([&] { out.swap(g_reports); });
    return out;
  }
  uint8_t state() {
    uint8_t st = 0;
    run([&] {
      const obx_client_cb_t *p = obx_cl_get_cb(handle_);
      st = p != nullptr ? p->state : 0;
    });
    return st;
  }

  // The client opens its channel (a reliable session asked for with a
  // non-zero nonce): the page, the multiplexer, the link (the peer takes
  // TS 07.10 flow, so no credits), both MSCs. Its first request's bytes.
  Bytes client_opens(uint32_t nonce = 0) {
    obx_status_t st = 0xFF;
    run([&] {
      st = OBX_AllocSession(nullptr, kScn, nullptr, on_client, &handle_);
      if (st != OBX_STATUS_OK) return;
      obx_packet_t *p = OBX_HdrInit(handle_, 255);
      OBX_AddTargetHdr(p, ob::kPbapTarget.data(), static_cast<uint16_t>(ob::kPbapTarget.size()));
      st = OBX_CreateSession(kPeer, OBX_MAX_MTU, false, nonce, handle_, p);
    });
    EXPECT_EQ(st, OBX_STATUS_OK);
    peer_takes_our_link(kDlci, kPeerL2capMtu, kPeerN1);
    return request();
  }
  // The next request the client sent, whole.
  Bytes request() {
    const Bytes got = data_sent(kDlci, one_packet);
    const auto p = ob::packets_of(got);
    EXPECT_EQ(p.size(), 1u) << hex(got);
    return p.empty() ? Bytes{} : p[0];
  }
  // The client connected with kConnectOk, in one frame.
  void connected() {
    EXPECT_EQ(client_opens(), kConnectReq);
    send_rfcomm(uih_frame(kDlci, !ini_, kConnectOk));
    const auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].event, OBX_CONNECT_RSP_EVT);
    EXPECT_EQ(r[0].mtu, kPeerObexMtu);
    ASSERT_EQ(state(), OBX_CS_CONN);
  }
  obx_status_t get(const std::string &name) {
    obx_status_t st = 0xFF;
    run([&] {
      obx_packet_t *p = OBX_HdrInit(handle_, 255);
      OBX_AddAsciiNameHdr(p, name.c_str());
      st = OBX_GetReq(handle_, true, p);
    });
    return st;
  }
  // The client removed its port: our DISC, the peer's UA; the client is told
  // last. Then the unused multiplexer closes after its release timer.
  void port_removed() { link_closes(kDlci); }
  // DISCONNECT, answered; the port goes.
  void disconnects(const Bytes &expected_req, const std::vector<size_t> &cuts = {}) {
    run([&] { EXPECT_EQ(OBX_DisconnectReq(handle_, nullptr), OBX_STATUS_OK); });
    EXPECT_EQ(request(), expected_req);
    send_split(kDlci, ob::pkt(0xA0, {}), cuts);
    port_removed();
    EXPECT_EQ(reports(), (std::vector<Report>{rsp_event(OBX_DISCONNECT_RSP_EVT, 0x20, ob::pkt(0xA0, {})),
                                              rsp_event(OBX_CLOSE_IND_EVT, 0)}));
  }

  obx_handle_t handle_ = 0;
};

// ---- Responses cut anywhere ------------------------------------------------

struct Cut {
  const char *name;
  std::vector<size_t> cuts;  // where new frames start; kOneByte: every byte
};
constexpr size_t kOneByte = SIZE_MAX;
void PrintTo(const Cut &c, std::ostream *os) { *os << c.name; }

class ObxCutAirTest : public ObxClientAirTest, public ::testing::WithParamInterface<Cut> {
 protected:
  void send_cut(const Bytes &packet) {
    if (GetParam().cuts == std::vector<size_t>{kOneByte}) {
      send_in_frames_of(kDlci, packet, 1);
    } else {
      send_split(kDlci, packet, GetParam().cuts);
    }
  }
};

// CONNECT, a GET answered in two packets and DISCONNECT, each response cut
// the row's way: the callbacks are those of responses in one frame, and
// the client classifies each response once.
TEST_P(ObxCutAirTest, AResponseCutOverFramesGivesTheCallbacksOfOneFrame) {
  EXPECT_EQ(client_opens(), kConnectReq);
  send_cut(kConnectOk);
  Report connect = rsp_event(OBX_CONNECT_RSP_EVT, 0x20, kConnectOk, 2);
  connect.mtu = kPeerObexMtu;
  connect.who = ob::kPbapTarget;
  EXPECT_EQ(reports(), std::vector<Report>{connect});

  const Bytes part1(40, 0x31), part2(23, 0x32);
  const Bytes cont = ob::pkt(0x90, ob::cat({ob::hdr(ob::kType, {'x', 0}), ob::body_hdr(part1)}));
  const Bytes last = ob::pkt(0xA0, ob::body_hdr(part2, true));
  ASSERT_EQ(get("pb"), OBX_STATUS_OK);
  EXPECT_EQ(request(), ob::pkt(0x83, ob::cat({ob::conn_id_hdr(1), ob::name_hdr("pb")})));
  send_cut(cont);
  EXPECT_EQ(reports(), std::vector<Report>{rsp_event(OBX_GET_RSP_EVT, 0x10, cont, 2, part1)});
  ASSERT_EQ(get("pb"), OBX_STATUS_OK);
  EXPECT_EQ(request(), ob::pkt(0x83, ob::name_hdr("pb")));
  send_cut(last);
  EXPECT_EQ(reports(), std::vector<Report>{rsp_event(OBX_GET_RSP_EVT, 0x20, last, 1, part2)});
  EXPECT_EQ(state(), OBX_CS_CONN);

  disconnects(ob::pkt(0x81, ob::conn_id_hdr(1)), GetParam().cuts == std::vector<size_t>{kOneByte}
                                                       ? std::vector<size_t>{1, 2}
                                                       : std::vector<size_t>{});
  EXPECT_EQ(g_classified, 4);
}

INSTANTIATE_TEST_SUITE_P(Cuts, ObxCutAirTest,
                         ::testing::Values(Cut{"OneFrame", {}}, Cut{"At1", {1}}, Cut{"At2", {2}}, Cut{"At3", {3}},
                                           Cut{"At4", {4}}, Cut{"At5", {5}}, Cut{"At6", {6}}, Cut{"At7", {7}},
                                           Cut{"At8", {8}}, Cut{"EachOfTheFirst8", {1, 2, 3, 4, 5, 6, 7, 8}},
                                           Cut{"OneBytePerFrame", {kOneByte}}),
                         [](const ::testing::TestParamInfo<Cut> &info) { return std::string(info.param.name); });

// ---- Malformed responses ---------------------------------------------------

enum class At { kConnect, kGet, kSession };
struct Malformed {
  const char *name;
  At at;          // the request it answers
  Bytes rsp;      // the peer's bytes
  bool dropped;   // the port is removed at once
  std::vector<Report> reports;  // before the port goes (dropped) or at once
};
void PrintTo(const Malformed &m, std::ostream *os) { *os << m.name; }

class ObxMalformedAirTest : public ObxClientAirTest, public ::testing::WithParamInterface<Malformed> {};

Report connect_rsp(uint16_t mtu, const Bytes &pkt, uint16_t headers) {
  Report r = rsp_event(OBX_CONNECT_RSP_EVT, 0x20, pkt, headers);
  r.mtu = mtu;
  return r;
}

// The row's response to a CONNECT, a GET or a SESSION create: either the
// port is removed (a bad length or code, a session item that does not fit)
// or the client reports what it took and reads nothing past it; an
// unbroken connection then ends with DISCONNECT.
TEST_P(ObxMalformedAirTest, ReachesNoReaderPastTheBytesReceived) {
  const Malformed &m = GetParam();
  const Bytes first = client_opens(m.at == At::kSession ? 0x01020304 : 0);
  ASSERT_FALSE(first.empty());
  if (m.at == At::kSession) {
    EXPECT_EQ(first[0], 0x87);
  } else {
    EXPECT_EQ(first, kConnectReq);
  }
  if (m.at == At::kGet) {
    send_rfcomm(uih_frame(kDlci, !ini_, kConnectOk));
    EXPECT_EQ(reports().size(), 1u);
    ASSERT_EQ(get("pb"), OBX_STATUS_OK);
    EXPECT_EQ(request()[0], 0x83);
  }
  // Bytes after a bad length or code would reach a link already closed (and
  // be answered with DM): those rows come in one frame, the others in
  // frames of 3 bytes.
  if (m.dropped && m.at != At::kSession) {
    send_rfcomm(uih_frame(kDlci, !ini_, m.rsp));
  } else {
    send_in_frames_of(kDlci, m.rsp, 3);
  }
  if (m.dropped) {
    port_removed();
    std::vector<Report> want = m.reports;
    want.push_back(rsp_event(OBX_CLOSE_IND_EVT, 0));
    EXPECT_EQ(reports(), want);
    return;
  }
  EXPECT_EQ(reports(), m.reports);
  EXPECT_EQ(state(), OBX_CS_CONN);
  const bool has_id = m.at == At::kGet;
  disconnects(ob::pkt(0x81, has_id ? ob::conn_id_hdr(1) : Bytes{}));
}

const Bytes kConnect5 = {0xA0, 0x00, 0x05, 0x10, 0x00};
const Bytes kConnIdCut = ob::connect_rsp(0xA0, kPeerObexMtu, {ob::kConnectionId, 0x00, 0x00});
const Bytes kBodyPast = ob::pkt(0xA0, {ob::kEndOfBody, 0x00, 0x20, 'a', 'b', 'c'});
const Bytes kTextPast = ob::pkt(0xA0, ob::cat({ob::body_hdr({'o', 'k'}, true), {ob::kName, 0x01, 0x00, 0x00}}));
const Bytes kItemPast = ob::pkt(
    0xA0, ob::hdr(ob::kSessionParams, ob::cat({ob::triplet(0x00, Bytes(6, 0x11)), {0x02, 0x10, 0x01, 0x02, 0x03}})));
const Bytes kItemsShort = ob::pkt(0xA0, ob::hdr(ob::kSessionParams, ob::cat({ob::triplet(0x00, Bytes(6, 0x11)),
                                                                            ob::triplet(0x01, Bytes(4, 0x22)),
                                                                            ob::triplet(0x02, Bytes(15, 0x33))})));

INSTANTIATE_TEST_SUITE_P(
    Table, ObxMalformedAirTest,
    ::testing::Values(
        Malformed{"Length0", At::kGet, {0xA0, 0x00, 0x00}, true, {}},
        Malformed{"Length1", At::kGet, {0xA0, 0x00, 0x01}, true, {}},
        Malformed{"Length2", At::kGet, {0xA0, 0x00, 0x02}, true, {}},
        Malformed{"Length4", At::kGet, {0xA0, 0x00, 0x04, 0x00}, true, {}},
        Malformed{"LengthAboveTheReceiveMtu", At::kGet, {0xA0, 0x1F, 0x84, 0x48}, true, {}},
        Malformed{"ConnectLengthAboveTheReceiveMtu", At::kConnect, {0xA0, 0xFF, 0xFF, 0x10}, true, {}},
        Malformed{"CodeWithoutTheFinalBit", At::kGet, {0x20, 0x00, 0x03}, true, {}},
        Malformed{"CodeOutsideTheTable", At::kGet, {0xA7, 0x00, 0x03}, true, {}},
        Malformed{"ConnectCodeOutsideTheTable", At::kConnect, {0xD9, 0x00, 0x07, 0x10, 0x00, 0x04, 0x00}, true, {}},
        Malformed{"AHeaderRunningPastThePacket", At::kGet, kBodyPast, false,
                  {rsp_event(OBX_GET_RSP_EVT, 0x20, kBodyPast)}},
        Malformed{"ATextHeaderRunningPastThePacket", At::kGet, kTextPast, false,
                  {rsp_event(OBX_GET_RSP_EVT, 0x20, kTextPast, 1, {'o', 'k'})}},
        Malformed{"AFourByteHeaderCutShort", At::kConnect, kConnIdCut, false,
                  {connect_rsp(kPeerObexMtu, kConnIdCut, 0)}},
        Malformed{"AConnectResponseOf5Bytes", At::kConnect, kConnect5, false, {connect_rsp(255, kConnect5, 0)}},
        Malformed{"ASessionItemRunningPastItsHeader", At::kSession, kItemPast, true,
                  {rsp_event(OBX_SESSION_RSP_EVT, 8)}},
        Malformed{"ASessionIdOf15Bytes", At::kSession, kItemsShort, true, {rsp_event(OBX_SESSION_RSP_EVT, 8)}}),
    [](const ::testing::TestParamInfo<Malformed> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rfcair
