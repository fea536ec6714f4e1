// ctest: WRAP=L2CA_Register,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq
// ctest: WRAP=L2CA_DisconnectRsp,L2CA_DataWrite
// ctest: WRAP=PORT_StartCnf,PORT_StartInd,PORT_CloseInd,rfc_port_sm_execute,rfc_inc_credit
// ctest: WRAP=rfc_process_pn,rfc_process_rpn,rfc_process_msc,rfc_process_rls,rfc_process_nsc,rfc_process_test_rsp
// ctest: WRAP=rfc_process_fcon,rfc_process_fcoff,rfc_process_l2cap_congestion
// ctest: WRAP=btm_sec_mx_access_request,btm_sec_abort_access_req,btm_get_max_packet_size
// RFCOMM's data path, fed directly: frame and credit sizing, the transmit
// watermarks, credits both ways, TS 07.10 flow with MSC, the peer's
// FCoff/FCon with L2CAP's congestion, the receive queue's overrun, the
// peer's line errors, received data for the queue, the data callback and
// the call-out, and the PORT API's results and effects.
#include <numeric>

#include "qx_log.h"
#include "rfc_port_world.h"

namespace {
uint16_t g_packet_size;  // what the ACL layer answers for the peer's largest packet
}  // namespace

extern "C" uint16_t __wrap_btm_get_max_packet_size(const BD_ADDR) { return g_packet_size; }

namespace rfctest {
namespace {

constexpr uint8_t kFcon = 0xA0, kFcoff = 0x60, kTest = 0x20;
constexpr uint8_t kSignals = 0x8D;  // EA, DTR, RTS, DCD: a port's default signals
constexpr uint8_t kSignalsFc = 0x8F;

Bytes pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The data call-out's script and what it was asked.
struct CallOut {
  bool size_ok = true;
  int32_t available = 0;
  int fail_at = -1;          // the data call (0 first) that fails
  bool take_incoming = true;
  std::vector<uint16_t> data_calls;  // the length of each data call
  std::vector<Bytes> incoming;
  Bytes source;              // what the data calls hand out, in order
  size_t taken = 0;
};
CallOut g_co;

bool call_out(uint16_t, uint8_t *p_buf, uint16_t len, int type) {
  switch (type) {
    case DATA_CO_CALLBACK_TYPE_INCOMING: {
      auto *p_hdr = reinterpret_cast<BT_HDR *>(p_buf);
      const uint8_t *p = reinterpret_cast<const uint8_t *>(p_hdr + 1) + p_hdr->offset;
      g_co.incoming.emplace_back(p, p + p_hdr->len);
      GKI_freebuf(p_hdr);
      return g_co.take_incoming;
    }
    case DATA_CO_CALLBACK_TYPE_OUTGOING_SIZE:
      memcpy(p_buf, &g_co.available, sizeof(g_co.available));
      return g_co.size_ok;
    case DATA_CO_CALLBACK_TYPE_OUTGOING: {
      const int call = static_cast<int>(g_co.data_calls.size());
      g_co.data_calls.push_back(len);
      if (call == g_co.fail_at) return false;
      for (uint16_t i = 0; i < len; ++i) p_buf[i] = g_co.source.at(g_co.taken++);
      return true;
    }
    default:
      return false;
  }
}

std::vector<Bytes> g_data_cb;
void data_callback(uint16_t, void *p_data, uint16_t len) {
  const auto *p = static_cast<const uint8_t *>(p_data);
  g_data_cb.emplace_back(p, p + len);
}

class RfcData : public RfcPortWorld {
 protected:
  void SetUp() override {
    RfcPortWorld::SetUp();
    g_packet_size = 0;
    g_co = CallOut{};
    g_data_cb.clear();
  }
  void TearDown() override {
    reset();
    RfcPortWorld::TearDown();
  }
  // Between the cases of a table, and at the end. First the stack's own
  // way out: every multiplexer lost, every port closed by its user; that
  // must give every buffer back, what the ports queued too. Then what is
  // left is cleared, so that one case's fault does not pass to the next.
  void reset() {
    run([] {
      for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb)
        if (mcb.state != RFC_MX_STATE_IDLE) PORT_CloseInd(&mcb);
      for (tPORT_RECORD &p : rfc_cb.port.port)
        if (p.in_use) p.is_server ? RFCOMM_RemoveServer(p.inx) : RFCOMM_RemoveConnection(p.inx);
    });
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a closed port or multiplexer kept a buffer";
    run([] {
      for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) rfc_release_multiplexer_channel(&mcb);
      for (tPORT_RECORD &p : rfc_cb.port.port) {
        for (tPORT_QUEUE *q : {&p.rx, &p.tx})
          while (void *b = GKI_dequeue(&q->queue)) GKI_freebuf(b);
        rfc_port_timer_stop(&p);
        memset(&p, 0, sizeof(p));
      }
    });
    sent();
    l2();
    mgmt();
    events();
  }

  // A client link on channel `scn` with both MSCs exchanged: data flows
  // at once (with `k` credits from the peer under credit flow).
  uint16_t link(tRFC_MUX_CB *p_mcb, uint8_t scn, uint8_t cl = 0xE0, uint8_t k = 7) {
    // The peer's L2CAP MTU is above the frame size: frames of 667 bytes.
    run([&] { p_mcb->peer_l2cap_mtu = 1000; });
    const uint16_t h = open_client(p_mcb, scn, cl, k);
    const uint8_t dlci = port(h)->dlci;
    peer_mx(kMsc, true, {dlci_octet(dlci), kSignals});
    peer_mx(kMsc, false, {dlci_octet(dlci), kSignals});
    EXPECT_EQ(port(h)->port_ctrl, 0x0F);
    sent();
    events();
    return h;
  }

  // Frames the peer sends on a data link, and ours.
  void peer_data(uint8_t dlci, const Bytes &info, int credit = -1) {
    receive(uih_frame(dlci, !ini_, info, credit), lcid_);
  }
  std::string our_data(uint8_t dlci, const Bytes &info, int credit = -1) const {
    return hex(uih_frame(dlci, ini_, info, credit));
  }
  std::string our_credit(uint8_t dlci, uint8_t n) const { return hex(uih_frame(dlci, ini_, {}, n)); }
  static size_t frames_sent() {
    const size_t n = g_l2.written.size();
    sent();
    return n;
  }

  int write_data(uint16_t h, const Bytes &data, uint16_t *p_len) {
    int result = -1;
    run([&] { result = PORT_WriteData(h, reinterpret_cast<const char *>(data.data()), static_cast<uint16_t>(data.size()), p_len); });
    return result;
  }
  Bytes read_data(uint16_t h, uint16_t max, int *p_result = nullptr) {
    Bytes out(max);
    uint16_t len = 0;
    int result = -1;
    run([&] { result = PORT_ReadData(h, reinterpret_cast<char *>(out.data()), max, &len); });
    if (p_result != nullptr) *p_result = result;
    out.resize(len);
    return out;
  }
  // A caller's buffer of `n` bytes for PORT_Write, with room for the header.
  static BT_HDR *user_buf(uint16_t n, uint16_t room = 0) {
    auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + RFCOMM_DATA_OFFSET + n + 1 + room)));
    p->event = 0;
    p->offset = RFCOMM_DATA_OFFSET;
    p->len = n;
    p->layer_specific = 0;
    memset(reinterpret_cast<uint8_t *>(p + 1) + p->offset, 0x5A, n);
    return p;
  }
  int write_buf(uint16_t h, uint16_t n) {
    int result = -1;
    run([&] { result = PORT_Write(h, user_buf(n)); });
    return result;
  }
  // The lengths of the frames queued for sending.
  std::vector<uint16_t> tx_lengths(uint16_t h) {
    std::vector<uint16_t> out;
    run([&] {
      for (auto *b = static_cast<BT_HDR *>(GKI_getfirst(&port(h)->tx.queue)); b != nullptr;
           b = static_cast<BT_HDR *>(GKI_getnext(b)))
        out.push_back(b->len);
    });
    return out;
  }
  static std::vector<uint32_t> event_bits() {
    std::vector<uint32_t> out;
    for (const auto &e : events()) out.push_back(e.first);
    return out;
  }
};

// ---- Sizing ------------------------------------------------------------------

TEST_F(RfcData, TheFrameSizeAndCreditsOfAPort) {
  struct Case {
    const char *name;
    uint16_t mtu;
    uint16_t packet;  // the ACL layer's largest payload
    uint16_t want_mtu, max, low, critical;
    const char *logged;
  };
  const Case cases[] = {
      {"667 stays", 667, 0, 667, 10, 4, 15, "port_select_mtu application selected 667"},
      {"256 stays", 256, 0, 256, 10, 4, 15, "port_select_mtu application selected 256"},
      {"1685 stays", 1685, 0, 1685, 9, 3, 14, "port_select_mtu application selected 1685"},
      {"0, no packet size", 0, 0, 127, 10, 4, 15, "port_select_mtu bad packet size"},
      {"0, 1696", 0, 1696, 1685, 9, 3, 14, "port_select_mtu selected 1685 based on l2cap PDU size"},
      {"0, larger", 0, 8000, 1685, 9, 3, 14, "port_select_mtu selected 1685 based on l2cap PDU size"},
      {"0, 1695", 0, 1695, 1685, 9, 3, 14, "port_select_mtu selected 1685 based on connection speed"},
      {"0, 1021", 0, 1021, 1011, 10, 4, 15, "port_select_mtu selected 1011 based on connection speed"},
      {"0, 679", 0, 679, 1348, 10, 4, 15, "port_select_mtu selected 1348 based on connection speed"},
      {"0, 27", 0, 27, 1664, 10, 4, 15, "port_select_mtu selected 1664 based on connection speed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_packet_size = c.packet;
    log_.clear();
    tPORT_RECORD p{};
    run([&] {
      p.mtu = c.mtu;
      memcpy(p.bd_addr, kPeer, BD_ADDR_LEN);
      port_select_mtu(&p);
    });
    EXPECT_EQ(p.mtu, c.want_mtu);
    EXPECT_EQ(p.credit_rx_max, c.max);
    EXPECT_EQ(p.credit_rx_low, c.low);
    EXPECT_EQ(p.rx_buf_critical, c.critical);
    EXPECT_TRUE(log_.contains(c.logged)) << log_.dump();
  }
}

// ---- The transmit watermarks ----------------------------------------------------

// A link held off (the peer's PN granted no credits): PORT_WriteData fills
// frames of the peer's size until more than 10 buffers are queued.
TEST_F(RfcData, AWriteHeldOffStopsAfterElevenFrames) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3, 0xE0, 0);
  uint16_t len = 0;
  EXPECT_EQ(write_data(h, pattern(10000), &len), PORT_SUCCESS);
  EXPECT_EQ(len, 7337);
  EXPECT_EQ(tx_lengths(h), std::vector<uint16_t>(11, 667));
  EXPECT_EQ(port(h)->tx.queue_size, 7337u);
  EXPECT_EQ(event_bits(), std::vector<uint32_t>{PORT_EV_FC}) << "the user is told to stop";
  EXPECT_EQ(frames_sent(), 0u);
  // Full: the next write takes nothing and tells nothing new.
  EXPECT_EQ(write_data(h, pattern(10), &len), PORT_SUCCESS);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(events(), Codes{});
}

TEST_F(RfcData, AQueuedWriteBeyondTheCriticalWatermarkIsDropped) {
  struct Case {
    const char *name;
    std::vector<uint16_t> queued;  // buffers already queued
    int result;
  };
  const Case cases[] = {
      {"15 buffers: queued", std::vector<uint16_t>(15, 10), PORT_SUCCESS},
      {"16 buffers: dropped", std::vector<uint16_t>(16, 10), PORT_TX_FULL},
      {"25080 bytes: queued", {2090, 2090, 2090, 2090, 2090, 2090, 2090, 2090, 2090, 2090, 2090, 2090}, PORT_SUCCESS},
      {"25081 bytes: dropped", {2090, 2090, 2090, 2090, 2090, 2090, 2090, 2090, 2090, 2090, 2090, 2091}, PORT_TX_FULL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    const uint16_t h = link(p_mcb, 3, 0xE0, 0);
    for (uint16_t n : c.queued) ASSERT_EQ(write_buf(h, n), PORT_SUCCESS);
    const uint32_t before = port(h)->tx.queue_size;
    events();
    EXPECT_EQ(write_buf(h, 100), c.result);
    const bool dropped = c.result == PORT_TX_FULL;
    EXPECT_EQ(port(h)->tx.queue.count, c.queued.size() + (dropped ? 0 : 1));
    EXPECT_EQ(port(h)->tx.queue_size, before + (dropped ? 0 : 100));
    EXPECT_EQ(event_bits(), dropped ? std::vector<uint32_t>{PORT_EV_ERR} : std::vector<uint32_t>{});
    reset();
  }
}

// The socket layer's write: the call-out tells how much it has, then fills
// each frame.
TEST_F(RfcData, WritingFromTheCallOut) {
  struct Case {
    const char *name;
    std::vector<uint16_t> queued;  // buffers queued first (the link held off)
    bool ours;                     // queued by PORT_WriteData, else caller's buffers
    bool size_ok;
    int32_t available;
    int fail_at;
    int result;
    int taken;
    std::vector<uint16_t> data_calls;
    std::vector<uint16_t> tx;  // the frames queued after
    uint32_t events;           // kUnchecked: not looked at
  };
  constexpr uint32_t kUnchecked = 0xFFFFFFFF;
  const Case cases[] = {
      {"three frames", {}, false, true, 2000, -1, PORT_SUCCESS, 2000, {667, 667, 666}, {667, 667, 666}, PORT_EV_FC},
      {"appended to the last frame", {10}, true, true, 600, -1, PORT_SUCCESS, 600, {600}, {610}, 0},
      {"nothing to send", {}, false, true, 0, -1, PORT_SUCCESS, 0, {}, {}, 0},
      {"the size call fails", {}, false, false, 2000, -1, PORT_UNKNOWN_ERROR, 0, {}, {}, 0},
      {"the second frame fails: the first stays", {}, false, true, 2000, 1, PORT_UNKNOWN_ERROR, 667, {667, 667}, {667},
       kUnchecked},
      {"the append fails: the queue stays", {10}, true, true, 600, 0, PORT_UNKNOWN_ERROR, 0, {600}, {10}, kUnchecked},
      {"above 16720 bytes: nothing taken", std::vector<uint16_t>(9, 2000), false, true, 500, -1, PORT_SUCCESS, 0, {},
       std::vector<uint16_t>(9, 2000), PORT_EV_FC},
      {"more than 10 buffers: nothing taken", std::vector<uint16_t>(11, 700), false, true, 500, -1, PORT_SUCCESS, 0, {},
       std::vector<uint16_t>(11, 700), PORT_EV_FC},
      {"the watermark stops it midway", std::vector<uint16_t>(9, 10), false, true, 2000, -1, PORT_SUCCESS, 1334,
       {667, 667}, {10, 10, 10, 10, 10, 10, 10, 10, 10, 667, 667}, PORT_EV_FC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    const uint16_t h = link(p_mcb, 3, 0xE0, 0);
    run([&] { PORT_SetDataCOCallback(h, call_out); });
    for (uint16_t n : c.queued) {
      uint16_t len = 0;
      ASSERT_EQ(c.ours ? write_data(h, pattern(n), &len) : write_buf(h, n), PORT_SUCCESS);
    }
    events();
    g_co = CallOut{};
    g_co.size_ok = c.size_ok;
    g_co.available = c.available;
    g_co.fail_at = c.fail_at;
    g_co.source = pattern(4000, 3);
    log_.clear();
    int taken = -1;
    int result = -1;
    run([&] { result = PORT_WriteDataCO(h, &taken); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(g_co.data_calls, c.data_calls);
    EXPECT_EQ(tx_lengths(h), c.tx);
    const std::vector<uint16_t> tx = tx_lengths(h);
    EXPECT_EQ(port(h)->tx.queue_size, std::accumulate(tx.begin(), tx.end(), 0u));
    // Where buffers were queued before, the user was told to stop then.
    if (c.events != kUnchecked) {
      std::vector<uint32_t> want_events;
      if (c.events != 0) want_events.push_back(c.events);
      EXPECT_EQ(event_bits(), want_events);
    }
    if (c.fail_at >= 0) {
      EXPECT_TRUE(log_.contains("PORT_WriteDataCO: p_data_co_callback DATA_CO_CALLBACK_TYPE_OUTGOING failed")) << log_.dump();
    }
    EXPECT_EQ(log_.contains("PORT_WriteDataCO: tx queue is full"), !c.queued.empty() && c.events == PORT_EV_FC)
        << log_.dump();
    reset();
  }
}

// A caller's own small buffer at the queue's end is never written past.
TEST_F(RfcData, SmallWritesJoinOnlyAFrameWithRoom) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3, 0xE0, 0);
  // 37 bytes fill the smallest pool's buffer: no room is left behind them.
  run([&] { PORT_Write(h, user_buf(37)); });
  uint16_t len = 0;
  EXPECT_EQ(write_data(h, pattern(30), &len), PORT_SUCCESS);
  EXPECT_EQ(len, 30);
  EXPECT_EQ(tx_lengths(h), (std::vector<uint16_t>{37, 30})) << "a new frame, the caller's buffer left as it was";
  EXPECT_EQ(write_data(h, pattern(20), &len), PORT_SUCCESS);
  EXPECT_EQ(tx_lengths(h), (std::vector<uint16_t>{37, 50})) << "joined to our own frame";
  EXPECT_EQ(write_data(h, pattern(700), &len), PORT_SUCCESS);
  EXPECT_EQ(tx_lengths(h), (std::vector<uint16_t>{37, 50, 667, 33})) << "a frame is never above the peer's size";
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// ---- Credits -----------------------------------------------------------------------

// We grant the peer more only once it has few left: 5 buffers consumed send
// nothing, the sixth one frame with 6.
TEST_F(RfcData, CreditsGrantedAsTheUserConsumes) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3);
  EXPECT_EQ(port(h)->credit_rx, 7);
  uint16_t len = 0;
  write_data(h, pattern(10), &len);
  EXPECT_EQ(sent(), S{our_data(6, pattern(10), 3)}) << "the first frame tops the peer up to 10";
  EXPECT_EQ(port(h)->credit_rx, 10);
  EXPECT_EQ(port(h)->credit_tx, 6);
  for (uint8_t i = 0; i < 6; ++i) peer_data(6, pattern(10, i));
  EXPECT_EQ(frames_sent(), 0u);
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(read_data(h, 10), pattern(10, i));
    EXPECT_EQ(sent(), S{}) << "consumed " << i + 1;
  }
  EXPECT_EQ(read_data(h, 10), pattern(10, 5));
  EXPECT_EQ(sent(), S{our_credit(6, 6)});
  EXPECT_EQ(port(h)->credit_rx, 10);
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// The peer granted none at first: writes wait, and its first grant lets
// them out.
TEST_F(RfcData, APeerThatGrantsNoneAtFirst) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3, 0xE0, 0);
  EXPECT_TRUE(port(h)->tx.peer_fc);
  uint16_t len = 0;
  write_data(h, pattern(100), &len);
  EXPECT_EQ(event_bits(), std::vector<uint32_t>{PORT_EV_FC});
  EXPECT_EQ(frames_sent(), 0u);
  peer_data(6, {}, 7);
  EXPECT_EQ(sent(), S{our_data(6, pattern(100), 3)});
  EXPECT_EQ(event_bits(), std::vector<uint32_t>{PORT_EV_TXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS});
  EXPECT_EQ(port(h)->credit_tx, 6);
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// A grant lets out only as many frames as it counts; one of none, nothing.
TEST_F(RfcData, GrantsReleaseOnlyWhatTheyCount) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3, 0xE0, 0);
  uint16_t len = 0;
  write_data(h, pattern(2000), &len);
  events();
  peer_data(6, {}, 0);
  EXPECT_EQ(sent(), S{}) << "a credit octet of 0";
  run([&] { rfc_inc_credit(port(h), 0); });
  EXPECT_EQ(frames_sent(), 0u) << "a grant of 0";
  EXPECT_TRUE(port(h)->tx.peer_fc);
  EXPECT_EQ(events(), Codes{});
  peer_data(6, {}, 1);
  EXPECT_EQ(frames_sent(), 1u);
  EXPECT_TRUE(port(h)->tx.peer_fc) << "the one credit is spent";
  peer_data(6, {}, 2);
  EXPECT_EQ(frames_sent(), 2u);
  EXPECT_EQ(port(h)->tx.queue_size, 0u);
  EXPECT_EQ(port(h)->credit_tx, 0);
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

TEST_F(RfcData, TheCreditsOfThePeerStopAtTheLargestCount) {
  struct Case {
    const char *name;
    uint16_t start;
    std::vector<uint8_t> grants;
    uint16_t want;
  };
  const Case cases[] = {
      {"adds", 100, {5}, 105},
      {"reaches 0xFFFF", 0xFFFE, {1}, 0xFFFF},
      {"stops there", 0xFFF0, {255}, 0xFFFF},
      {"repeated grants", 0, std::vector<uint8_t>(300, 255), 0xFFFF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    const uint16_t h = link(p_mcb, 3);
    port(h)->credit_tx = c.start;
    for (uint8_t g : c.grants) peer_data(6, {}, g);
    EXPECT_EQ(port(h)->credit_tx, c.want);
    EXPECT_FALSE(port(h)->tx.peer_fc);
    reset();
  }
}

// Under TS 07.10 flow credits are not counted.
TEST_F(RfcData, CreditsMeanNothingWithoutCreditFlow) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3, 0, 0);
  EXPECT_EQ(p_mcb->flow, PORT_FC_TS710);
  run([&] { rfc_inc_credit(port(h), 9); });
  EXPECT_EQ(port(h)->credit_tx, 0);
  uint16_t len = 0;
  write_data(h, pattern(5), &len);
  EXPECT_EQ(sent(), S{our_data(6, pattern(5))}) << "no credit octet";
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// The user's own receive flow under credit flow: held, no credits go out;
// released, PORT_FlowControl tops up to the maximum, MaxCredit grants all
// at once.
TEST_F(RfcData, TheUsersFlowAndTheCreditsItReleases) {
  struct Case {
    const char *name;
    bool max_credit;
    uint8_t credits;
  };
  for (const Case &c : {Case{"PORT_FlowControl", false, 7}, Case{"PORT_FlowControl_MaxCredit", true, 10}}) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    const uint16_t h = link(p_mcb, 3);
    auto flow = [&](bool enable) {
      run([&] { c.max_credit ? PORT_FlowControl_MaxCredit(h, enable) : PORT_FlowControl(h, enable); });
    };
    flow(false);
    EXPECT_EQ(sent(), S{});
    for (uint8_t i = 0; i < 4; ++i) peer_data(6, pattern(10, i));
    EXPECT_EQ(events(), Codes{}) << "held: no data event";
    EXPECT_EQ(read_data(h, 100).size(), 40u);
    EXPECT_EQ(sent(), S{}) << "held: no credits";
    EXPECT_EQ(port(h)->credit_rx, 3);
    flow(true);
    EXPECT_EQ(sent(), S{our_credit(6, c.credits)});
    EXPECT_EQ(port(h)->credit_rx, 10);
    reset();
  }
}

// ---- TS 07.10 flow ------------------------------------------------------------------

// The peer's PN answered without credits: the receive queue's high and low
// watermarks and the user's flow send MSC FC; the peer's MSC FC holds ours.
TEST_F(RfcData, Ts0710FlowWithModemStatus) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3, 0, 0);
  const std::string fc_on = our_mx(kMsc, true, {dlci_octet(6), kSignalsFc});
  const std::string fc_off = our_mx(kMsc, true, {dlci_octet(6), kSignals});
  auto answer = [&] { peer_mx(kMsc, false, {dlci_octet(6), kSignals}); };

  for (uint8_t i = 0; i < 10; ++i) peer_data(6, pattern(667, i));
  EXPECT_EQ(sent(), S{}) << "10 buffers";
  peer_data(6, pattern(667, 10));
  EXPECT_EQ(sent(), S{fc_on}) << "more than 10 buffers";
  answer();
  peer_data(6, pattern(667, 11));
  EXPECT_EQ(sent(), S{}) << "already off";
  for (int i = 0; i < 8; ++i) {
    read_data(h, 667);
    EXPECT_EQ(sent(), S{}) << "read " << i + 1;
  }
  read_data(h, 667);
  EXPECT_EQ(sent(), S{fc_off}) << "3 buffers, 2001 bytes left";
  answer();

  // The user's own flow.
  run([&] { PORT_FlowControl(h, false); });
  EXPECT_EQ(sent(), S{fc_on});
  answer();
  run([&] { PORT_FlowControl(h, false); });
  EXPECT_EQ(sent(), S{}) << "unchanged";
  run([&] { PORT_FlowControl(h, true); });
  EXPECT_EQ(sent(), S{fc_off});
  answer();
  // Re-enabling while the queue itself holds the peer off sends nothing.
  for (uint8_t i = 0; i < 8; ++i) peer_data(6, pattern(667, i));
  EXPECT_EQ(sent(), S{fc_on});
  answer();
  run([&] { PORT_FlowControl(h, false); });
  run([&] { PORT_FlowControl(h, true); });
  EXPECT_EQ(sent(), S{});
  events();

  // The peer's FC holds our data and lets it go.
  peer_mx(kMsc, true, {dlci_octet(6), kSignalsFc});
  sent();
  EXPECT_TRUE(port(h)->tx.peer_fc);
  EXPECT_EQ(event_bits(), std::vector<uint32_t>{PORT_EV_FC});
  uint16_t len = 0;
  write_data(h, pattern(5), &len);
  EXPECT_EQ(sent(), S{});
  peer_mx(kMsc, true, {dlci_octet(6), kSignals});
  EXPECT_EQ(sent(), (S{our_mx(kMsc, false, {dlci_octet(6), kSignals}), our_data(6, pattern(5))}));
  EXPECT_EQ(event_bits(), std::vector<uint32_t>{PORT_EV_TXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS});
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// ---- The peer's aggregate flow and L2CAP's congestion ----------------------------------

TEST_F(RfcData, AggregateFlowAndCongestion) {
  enum Step { kPeerFcoff, kPeerFcon, kPeerFconRsp, kPeerFcoffRsp, kCongested, kUncongested, kWrite };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    bool peer_ready;
    size_t data_frames;  // our data frames on the air at the end
  };
  const Case cases[] = {
      {"FCoff stops the link", {kPeerFcoff, kWrite}, false, 0},
      {"FCon lets the queue out", {kPeerFcoff, kWrite, kPeerFcon}, true, 1},
      {"responses change nothing", {kPeerFcoffRsp, kWrite, kPeerFconRsp}, true, 1},
      {"congestion stops the link", {kCongested, kWrite}, false, 0},
      {"its end lets the queue out", {kCongested, kWrite, kUncongested}, true, 1},
      {"FCon while congested raises nothing", {kCongested, kPeerFcoff, kWrite, kPeerFcon}, false, 0},
      {"congestion ends while FCoff holds", {kPeerFcoff, kCongested, kWrite, kUncongested}, false, 0},
      {"FCoff while congested, then both end", {kCongested, kPeerFcoff, kWrite, kUncongested, kPeerFcon}, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tRFC_MUX_CB *p_mcb = up(true);
    const uint16_t h = link(p_mcb, 3);
    std::vector<std::string> responses;
    size_t data = 0;
    for (Step s : c.steps) {
      switch (s) {
        case kPeerFcoff: peer_mx(kFcoff, true, {}); break;
        case kPeerFcon: peer_mx(kFcon, true, {}); break;
        case kPeerFconRsp: peer_mx(kFcon, false, {}); break;
        case kPeerFcoffRsp: peer_mx(kFcoff, false, {}); break;
        case kCongested: run([] { RFCOMM_CongestionStatusInd(kLcid, true); }); break;
        case kUncongested: run([] { RFCOMM_CongestionStatusInd(kLcid, false); }); break;
        case kWrite: {
          uint16_t len = 0;
          write_data(h, pattern(20), &len);
          break;
        }
      }
      for (const std::string &f : sent()) {
        if (f == our_mx(kFcoff, false, {}) || f == our_mx(kFcon, false, {})) {
          responses.push_back(f);
        } else {
          EXPECT_EQ(f, our_data(6, pattern(20), 3));
          ++data;
        }
      }
    }
    EXPECT_EQ(p_mcb->peer_ready, c.peer_ready);
    EXPECT_EQ(data, c.data_frames);
    // Every FCon and FCoff command is answered; while congested the answer
    // waits for the congestion to end.
    run([] { RFCOMM_CongestionStatusInd(kLcid, false); });
    for (const std::string &f : sent())
      if (f == our_mx(kFcoff, false, {}) || f == our_mx(kFcon, false, {})) responses.push_back(f);
    const auto n = [&](Step s) { return std::count(c.steps.begin(), c.steps.end(), s); };
    EXPECT_EQ(static_cast<long>(responses.size()), n(kPeerFcoff) + n(kPeerFcon));
    reset();
  }
}

// Two phones, two multiplexers: each peer's FCoff holds its own
// multiplexer only. Phone A's FCoff does not keep phone B's queue waiting
// once B's congestion ends, and A's FCon lets out nothing of B's.
TEST_F(RfcData, APeersFcoffHoldsOnlyItsOwnMultiplexer) {
  constexpr BD_ADDR kPeerB = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  constexpr uint16_t kLcidB = 0x0041;
  tRFC_MUX_CB *a = up(true);
  const uint16_t ha = link(a, 3);
  peer_ = kPeerB;
  lcid_ = kLcidB;
  tRFC_MUX_CB *b = up(true);
  const uint16_t hb = link(b, 3);
  // The frames written since the last look, each with its channel.
  auto written = [] {
    std::vector<std::pair<uint16_t, std::string>> out;
    for (size_t i = 0; i < g_l2.written.size(); ++i) out.emplace_back(g_l2.write_cids[i], hex(g_l2.written[i]));
    sent();
    return out;
  };
  using Frames = std::vector<std::pair<uint16_t, std::string>>;
  auto on_a = [&](auto step) {
    peer_ = kPeer;
    lcid_ = kLcid;
    step();
  };
  uint16_t len = 0;

  on_a([&] { peer_mx(kFcoff, true, {}); });
  EXPECT_EQ(written(), (Frames{{kLcid, our_mx(kFcoff, false, {})}}));
  EXPECT_FALSE(a->peer_ready);
  EXPECT_TRUE(b->peer_ready);
  run([] { RFCOMM_CongestionStatusInd(kLcidB, true); });
  EXPECT_FALSE(b->peer_ready);
  write_data(hb, pattern(20, 1), &len);
  write_data(ha, pattern(20, 2), &len);
  EXPECT_EQ(written(), Frames{}) << "A held by its FCoff, B by its congestion";
  events();

  run([] { RFCOMM_CongestionStatusInd(kLcidB, false); });
  EXPECT_TRUE(b->peer_ready);
  EXPECT_FALSE(a->peer_ready);
  EXPECT_EQ(written(), (Frames{{kLcidB, our_data(6, pattern(20, 1), 3)}})) << "B's queue goes out, A's stays";
  EXPECT_EQ(port(hb)->tx.queue_size, 0u);
  EXPECT_EQ(port(ha)->tx.queue_size, 20u);
  EXPECT_EQ(events(), (Codes{{PORT_EV_TXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS, hb}}));

  // B congested again: A's FCon lets A's data out and changes nothing for B.
  run([] { RFCOMM_CongestionStatusInd(kLcidB, true); });
  write_data(hb, pattern(20, 3), &len);
  events();
  on_a([&] { peer_mx(kFcon, true, {}); });
  EXPECT_EQ(written(), (Frames{{kLcid, our_mx(kFcon, false, {})}, {kLcid, our_data(6, pattern(20, 2), 3)}}));
  EXPECT_TRUE(a->peer_ready);
  EXPECT_FALSE(b->peer_ready);
  EXPECT_EQ(port(hb)->tx.queue_size, 20u);
  EXPECT_EQ(events(), (Codes{{PORT_EV_TXCHAR | PORT_EV_TXEMPTY | PORT_EV_FC | PORT_EV_FCS, ha}}));
  run([] { RFCOMM_CongestionStatusInd(kLcidB, false); });
  EXPECT_EQ(written(), (Frames{{kLcidB, our_data(6, pattern(20, 3))}}));
}

// Kept as specified: our overrun report that the peer never answers closes,
// when the port timer runs out, every link of that multiplexer with 18, the
// well-behaved one too; another phone's multiplexer is left alone.
TEST_F(RfcData, AnUnansweredOverrunReportClosesEveryLinkOfItsMultiplexer) {
  constexpr BD_ADDR kPeerB = {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42};
  constexpr uint16_t kLcidB = 0x0041;
  tRFC_MUX_CB *a = up(true);
  const uint16_t flooding = link(a, 3);
  const uint16_t quiet = link(a, 4);
  peer_ = kPeerB;
  lcid_ = kLcidB;
  tRFC_MUX_CB *b = up(true);
  const uint16_t other_phone = link(b, 3);
  peer_ = kPeer;
  lcid_ = kLcid;

  // The peer ignores our credits on one link: its 16th frame overruns.
  for (uint8_t i = 0; i < 16; ++i) peer_data(6, pattern(667, i));
  EXPECT_EQ(sent(), S{our_mx(kRls, true, {dlci_octet(6), 0x03})});
  EXPECT_EQ(port(flooding)->rfc_expected_rsp, RFC_RSP_RLS);
  // The other link of that phone carries data as ever.
  uint16_t len = 0;
  write_data(quiet, pattern(30), &len);
  EXPECT_EQ(sent(), S{our_data(8, pattern(30), 3)});
  mgmt();
  advance(19);
  EXPECT_EQ(mgmt(), Codes{});
  advance(1);
  EXPECT_EQ(mgmt(), (Codes{{PORT_PEER_TIMEOUT, flooding}, {PORT_PEER_TIMEOUT, quiet}}));
  EXPECT_FALSE(port(flooding)->in_use);
  EXPECT_FALSE(port(quiet)->in_use);
  EXPECT_TRUE(port(other_phone)->in_use);
  EXPECT_EQ(port(other_phone)->rfc_state, RFC_STATE_OPENED);
  EXPECT_EQ(b->state, RFC_MX_STATE_CONNECTED);
}

// A frame for a DLCI without a port (its link gone meanwhile) is freed.
TEST_F(RfcData, DataForADlciWithoutAPortIsFreed) {
  tRFC_MUX_CB *p_mcb = up(true);
  const qxtest::PoolUse before = qxtest::pools_in_use();
  run([&] { RFCOMM_DataReq(p_mcb, 20, user_buf(50)); });
  EXPECT_EQ(qxtest::pools_in_use(), before);
  EXPECT_EQ(sent(), S{});
}

// PORT_WriteDataCO pulls from the call-out: a port without one has nothing
// to pull from.
TEST_F(RfcData, WritingFromAMissingCallOutIsAnError) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3);
  int len = -1;
  int result = -1;
  run([&] { result = PORT_WriteDataCO(h, &len); });
  EXPECT_EQ(result, PORT_UNKNOWN_ERROR);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(port(h)->tx.queue_size, 0u);
  EXPECT_EQ(sent(), S{});
}

// ---- The receive side -------------------------------------------------------------------

// A peer that ignores our credits: frames are queued up to the critical
// count, then dropped with an RLS overrun to the peer.
TEST_F(RfcData, APeerThatIgnoresCreditsOverrunsTheQueue) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3);
  for (uint8_t i = 0; i < 15; ++i) peer_data(6, pattern(667, i));
  EXPECT_EQ(sent(), S{});
  EXPECT_EQ(port(h)->rx.queue.count, 15);
  peer_data(6, pattern(667, 15));
  EXPECT_EQ(sent(), S{our_mx(kRls, true, {dlci_octet(6), 0x03})});
  EXPECT_EQ(port(h)->rx.queue.count, 15);
  EXPECT_TRUE(log_.contains("PORT_DataInd. Buffer over run. Dropping the buffer"));
  // What was queued is intact and in order.
  for (uint8_t i = 0; i < 15; ++i) ASSERT_EQ(read_data(h, 667), pattern(667, i));
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// Received data goes to the queue (with the data and flag events), to the
// data callback, or to the call-out; each consumes credits its own way.
TEST_F(RfcData, ReceivedDataReachesItsUser) {
  enum Route { kQueue, kDataCallback, kCallOutTakes, kCallOutRefuses };
  struct Case {
    const char *name;
    Route route;
    std::vector<std::string> after_three;  // what we send once 3 frames came
    uint16_t credit_rx;
    bool rx_peer_fc;
  };
  tRFC_MUX_CB *p_mcb = nullptr;
  const Case cases[] = {
      {"queued", kQueue, {}, 7, false},
      {"the data callback", kDataCallback, {"credit 6"}, 10, false},
      {"the call-out takes it", kCallOutTakes, {"credit 6"}, 10, false},
      {"the call-out refuses it", kCallOutRefuses, {}, 7, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    p_mcb = up(true);
    const uint16_t h = link(p_mcb, 3);
    g_co = CallOut{};
    g_co.take_incoming = c.route != kCallOutRefuses;
    g_data_cb.clear();
    run([&] {
      if (c.route == kDataCallback) PORT_SetDataCallback(h, data_callback);
      if (c.route == kCallOutTakes || c.route == kCallOutRefuses) PORT_SetDataCOCallback(h, call_out);
    });
    for (uint8_t i = 0; i < 3; ++i) peer_data(6, pattern(30, i));
    S want;
    for (const std::string &w : c.after_three) want.push_back(w == "credit 6" ? our_credit(6, 6) : w);
    EXPECT_EQ(sent(), want);
    EXPECT_EQ(port(h)->credit_rx, c.credit_rx);
    EXPECT_EQ(static_cast<bool>(port(h)->rx.peer_fc), c.rx_peer_fc);
    const std::vector<Bytes> three = {pattern(30, 0), pattern(30, 1), pattern(30, 2)};
    switch (c.route) {
      case kQueue:
        EXPECT_EQ(event_bits(), std::vector<uint32_t>(3, PORT_EV_RXCHAR));
        EXPECT_EQ(read_data(h, 90), [&] {
          Bytes all;
          for (const Bytes &b : three) all.insert(all.end(), b.begin(), b.end());
          return all;
        }());
        break;
      case kDataCallback:
        EXPECT_EQ(g_data_cb, three);
        EXPECT_EQ(port(h)->rx.queue.count, 0);
        break;
      case kCallOutTakes:
      case kCallOutRefuses:
        EXPECT_EQ(g_co.incoming, three);
        EXPECT_EQ(port(h)->rx.queue.count, 0);
        break;
    }
    reset();
  }
}

// The receive-flag character: an event with the data, or held with the
// user's flow and given when the user lets data in again.
TEST_F(RfcData, TheReceiveFlagCharacter) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3);
  tPORT_LINE_PARAMS pars = port(h)->user_port_pars;
  pars.rx_char1 = '\n';
  run([&] { PORT_SetState(h, &pars); });
  peer_data(6, {'a', 'b'});
  peer_data(6, {'a', '\n'});
  EXPECT_EQ(event_bits(), (std::vector<uint32_t>{PORT_EV_RXCHAR, PORT_EV_RXCHAR | PORT_EV_RXFLAG}));
  run([&] { PORT_FlowControl(h, false); });
  peer_data(6, {'\n'});
  EXPECT_EQ(events(), Codes{}) << "held";
  run([&] { PORT_FlowControl(h, true); });
  EXPECT_EQ(event_bits(), std::vector<uint32_t>{PORT_EV_RXCHAR | PORT_EV_RXFLAG});
  run([&] { PORT_FlowControl(h, true); });
  EXPECT_EQ(event_bits(), std::vector<uint32_t>{PORT_EV_RXCHAR}) << "the flag was given once";
  run([&] { PORT_SetEventMask(h, PORT_EV_RXCHAR); });
  peer_data(6, {'\n'});
  EXPECT_EQ(event_bits(), std::vector<uint32_t>{PORT_EV_RXCHAR}) << "not asked for";
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// PORT_ReadData across frames and within one; PORT_Read takes whole buffers.
TEST_F(RfcData, ReadingSplitsAndJoinsFrames) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3);
  const Bytes all = pattern(50);
  peer_data(6, Bytes(all.begin(), all.begin() + 20));
  peer_data(6, Bytes(all.begin() + 20, all.end()));
  EXPECT_EQ(read_data(h, 15), Bytes(all.begin(), all.begin() + 15));
  EXPECT_EQ(port(h)->rx.queue_size, 35u);
  uint16_t count = 0;
  run([&] { PORT_GetRxQueueCnt(h, &count); });
  EXPECT_EQ(count, 35);
  EXPECT_EQ(read_data(h, 20), Bytes(all.begin() + 15, all.begin() + 35));
  BT_HDR *p_buf = nullptr;
  run([&] { PORT_Read(h, &p_buf); });
  ASSERT_NE(p_buf, nullptr);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_buf + 1) + p_buf->offset;
  EXPECT_EQ(Bytes(p, p + p_buf->len), Bytes(all.begin() + 35, all.end()));
  run([&] { GKI_freebuf(p_buf); });
  run([&] { PORT_Read(h, &p_buf); });
  EXPECT_EQ(p_buf, nullptr) << "empty";
  int result = -1;
  EXPECT_EQ(read_data(h, 10, &result), Bytes{});
  EXPECT_EQ(result, PORT_SUCCESS);
  EXPECT_EQ(port(h)->rx.queue_size, 0u);
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// After the peer's RLS the reads, writes and settings calls return 11 until
// PORT_ClearError.
TEST_F(RfcData, ThePeersLineErrorsHoldThePortUntilCleared) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3);
  peer_data(6, pattern(5));
  peer_mx(kRls, true, {dlci_octet(6), 0x03});
  EXPECT_EQ(sent(), S{our_mx(kRls, false, {dlci_octet(6), 0x03})});
  EXPECT_EQ(port(h)->line_status, PORT_LINE_STATUS_OVERRUN);

  struct Call {
    const char *name;
    std::function<int()> fn;
  };
  tPORT_LINE_PARAMS pars = port(h)->user_port_pars;
  uint16_t count = 0;
  const Call calls[] = {
      {"PORT_ReadData", [&] { char b[8]; uint16_t n = 0; return PORT_ReadData(h, b, sizeof(b), &n); }},
      {"PORT_Read", [&] { BT_HDR *p = nullptr; const int r = PORT_Read(h, &p); if (p) GKI_freebuf(p); return r; }},
      {"PORT_Write", [&] { return PORT_Write(h, user_buf(3)); }},
      {"PORT_SetState", [&] { return PORT_SetState(h, &pars); }},
      {"PORT_GetState", [&] { return PORT_GetState(h, &pars); }},
      {"PORT_GetRxQueueCnt", [&] { return PORT_GetRxQueueCnt(h, &count); }},
  };
  for (const Call &c : calls) {
    int result = -1;
    run([&] { result = c.fn(); });
    EXPECT_EQ(result, PORT_LINE_ERR) << c.name;
  }
  EXPECT_EQ(port(h)->rx.queue_size, 5u) << "nothing read";
  EXPECT_EQ(frames_sent(), 0u) << "nothing written";

  uint16_t errors = 0;
  tPORT_QUEUE_STATUS status{};
  int result = -1;
  run([&] { result = PORT_ClearError(h, &errors, &status); });
  EXPECT_EQ(result, PORT_SUCCESS);
  EXPECT_EQ(errors, PORT_LINE_STATUS_OVERRUN);
  EXPECT_EQ(status.in_queue_size, 5);
  EXPECT_EQ(status.mtu, 667);
  EXPECT_EQ(port(h)->line_status, 0);
  for (const Call &c : calls) {
    run([&] { result = c.fn(); });
    EXPECT_EQ(result, PORT_SUCCESS) << c.name;
  }
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// A peer's RLS whose status carries 0x10 (this side's mark of a failed
// connection, no status the peer defines) keeps the port live: the other
// bits hold it until PORT_ClearError, which then frees it whole.
TEST_F(RfcData, APeersStatusCannotMarkThePortFailed) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3);
  peer_mx(kRls, true, {dlci_octet(6), 0x13});
  EXPECT_EQ(sent(), S{our_mx(kRls, false, {dlci_octet(6), 0x13})});
  EXPECT_EQ(port(h)->line_status, PORT_LINE_STATUS_OVERRUN) << "0x10 kept out";
  uint16_t errors = 0;
  tPORT_QUEUE_STATUS status{};
  int result = -1;
  run([&] { result = PORT_ClearError(h, &errors, &status); });
  EXPECT_EQ(result, PORT_SUCCESS);
  EXPECT_EQ(port(h)->line_status, 0) << "the port reads again";
  char b[8];
  uint16_t n = 0;
  run([&] { result = PORT_ReadData(h, b, sizeof b, &n); });
  EXPECT_EQ(result, PORT_SUCCESS);
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

// A peer that opens a server's link without a PN: the port is sized when
// the link comes up, so its data is queued, not refused.
TEST_F(RfcData, AServerOpenedWithoutPnTakesData) {
  up(true);
  const uint16_t h = create(true, 3);
  peer_cmd(7, kSabme);
  sec_done(0);
  EXPECT_EQ(sent(), S{our_rsp(7, kUa)});
  EXPECT_EQ(port(h)->rx_buf_critical, 15);
  peer_data(7, pattern(40));
  EXPECT_EQ(sent(), S{});
  EXPECT_EQ(read_data(h, 40), pattern(40));
  run([&] { rfc_release_multiplexer_channel(port(h)->p_mcb); });
}

// ---- The PORT API -------------------------------------------------------------------------

TEST_F(RfcData, ThePortCallsRefuseBadHandlesAndPortsNotOpen) {
  const uint16_t server = create(true, 4);  // waiting: in use, no multiplexer
  tPORT_LINE_PARAMS pars{};
  tPORT_QUEUE_STATUS status{};
  uint16_t u16 = 0;
  uint8_t u8 = 0;
  int len = 0;
  char data[8] = {};
  struct Call {
    const char *name;
    std::function<int(uint16_t)> fn;
    int waiting_server;  // the result for a server without a peer yet
    int unused = PORT_NOT_OPENED;
  };
  const Call calls[] = {
      {"PORT_SetDataCallback", [](uint16_t h) { return PORT_SetDataCallback(h, data_callback); }, PORT_SUCCESS},
      {"PORT_SetDataCOCallback", [](uint16_t h) { return PORT_SetDataCOCallback(h, call_out); }, PORT_SUCCESS},
      {"PORT_ClearKeepHandleFlag", [](uint16_t h) { return PORT_ClearKeepHandleFlag(h); }, PORT_SUCCESS, PORT_SUCCESS},
      {"PORT_SetState", [&](uint16_t h) { pars = port(server)->user_port_pars; return PORT_SetState(h, &pars); },
       PORT_SUCCESS},
      {"PORT_GetState", [&](uint16_t h) { return PORT_GetState(h, &pars); }, PORT_SUCCESS},
      {"PORT_GetRxQueueCnt", [&](uint16_t h) { return PORT_GetRxQueueCnt(h, &u16); }, PORT_SUCCESS},
      {"PORT_GetQueueStatus", [&](uint16_t h) { return PORT_GetQueueStatus(h, &status); }, PORT_SUCCESS},
      {"PORT_GetModemStatus", [&](uint16_t h) { return PORT_GetModemStatus(h, &u8); }, PORT_SUCCESS},
      {"PORT_ClearError", [&](uint16_t h) { return PORT_ClearError(h, &u16, &status); }, PORT_SUCCESS},
      {"PORT_SendError", [](uint16_t h) { return PORT_SendError(h, 0x02); }, PORT_NOT_OPENED},
      {"PORT_Control", [](uint16_t h) { return PORT_Control(h, PORT_SET_RI); }, PORT_SUCCESS},
      {"PORT_FlowControl", [](uint16_t h) { return PORT_FlowControl(h, true); }, PORT_NOT_OPENED},
      {"PORT_FlowControl_MaxCredit", [](uint16_t h) { return PORT_FlowControl_MaxCredit(h, true); }, PORT_NOT_OPENED},
      {"PORT_ReadData", [&](uint16_t h) { return PORT_ReadData(h, data, sizeof(data), &u16); }, PORT_SUCCESS},
      {"PORT_Read", [](uint16_t h) { BT_HDR *p = nullptr; return PORT_Read(h, &p); }, PORT_SUCCESS},
      {"PORT_Write", [](uint16_t h) { return PORT_Write(h, user_buf(3)); }, PORT_CLOSED},
      {"PORT_WriteData", [&](uint16_t h) { return PORT_WriteData(h, data, sizeof(data), &u16); }, PORT_SUCCESS},
      {"PORT_WriteDataCO", [&](uint16_t h) { return PORT_WriteDataCO(h, &len); }, PORT_SUCCESS},  // nothing to send
      {"PORT_Purge", [](uint16_t h) { return PORT_Purge(h, PORT_PURGE_TXCLEAR | PORT_PURGE_RXCLEAR); }, PORT_SUCCESS},
      {"PORT_Test", [&](uint16_t h) { return PORT_Test(h, reinterpret_cast<uint8_t *>(data), 4); }, PORT_NOT_OPENED},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.name);
    int r0 = -1, r31 = -1, unused = -1, waiting = -1;
    run([&] {
      r0 = c.fn(0);
      r31 = c.fn(31);
      unused = c.fn(9);
      waiting = c.fn(server);
    });
    EXPECT_EQ(r0, PORT_BAD_HANDLE);
    EXPECT_EQ(r31, PORT_BAD_HANDLE);
    EXPECT_EQ(unused, c.unused);
    EXPECT_EQ(waiting, c.waiting_server);
  }
  EXPECT_EQ(port(server)->tx.queue.count, 0) << "a server without its link takes no data";
  EXPECT_EQ(sent(), S{});
}

// PORT_Control sends MSC only when a signal changes, or for a break.
TEST_F(RfcData, ModemSignalsGoOutWhenTheyChange) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3);
  struct Step {
    uint8_t signal;
    std::vector<uint8_t> msc;  // the MSC value after the DLCI octet; empty: none
  };
  const Step steps[] = {
      {PORT_SET_DTRDSR, {}},          // already on
      {PORT_CLR_DTRDSR, {0x89}},
      {PORT_CLR_DTRDSR, {}},
      {PORT_SET_RI, {0xC9}},
      {PORT_CLR_CTSRTS, {0xC1}},
      {PORT_SET_CTSRTS, {0xC9}},
      {PORT_CLR_DCD, {0x49}},
      {PORT_BREAK, {0x49, 0x13}},     // unchanged signals, a break
      {PORT_BREAK, {0x49, 0x13}},
      {0, {}},
      {42, {}},
      {PORT_SET_DCD, {0xC9}},         // the break is not repeated
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(static_cast<int>(s.signal));
    int result = -1;
    run([&] { result = PORT_Control(h, s.signal); });
    EXPECT_EQ(result, PORT_SUCCESS);
    S want;
    if (!s.msc.empty()) {
      Bytes value = {dlci_octet(6)};
      value.insert(value.end(), s.msc.begin(), s.msc.end());
      want.push_back(our_mx(kMsc, true, value));
    }
    EXPECT_EQ(sent(), want);
    if (!s.msc.empty()) peer_mx(kMsc, false, {dlci_octet(6), s.msc[0]});
  }
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

TEST_F(RfcData, SettingsStatusPurgeAndTest) {
  tRFC_MUX_CB *p_mcb = up(true);
  const uint16_t h = link(p_mcb, 3, 0xE0, 0);  // our writes stay queued
  // Settings: a changed baud rate is negotiated, anything else only stored.
  tPORT_LINE_PARAMS pars{};
  run([&] { PORT_GetState(h, &pars); });
  EXPECT_EQ(pars.baud_rate, 3);
  pars.xon_char = 0x21;
  run([&] { PORT_SetState(h, &pars); });
  EXPECT_EQ(sent(), S{});
  pars.baud_rate = 7;
  run([&] { PORT_SetState(h, &pars); });
  const std::vector<Bytes> rpn = g_l2.written;
  sent();
  ASSERT_EQ(rpn.size(), 1u);
  EXPECT_EQ(rpn[0][3], 0x93) << "an RPN command";
  EXPECT_EQ(rpn[0][6], 7) << "with the new baud rate";
  tPORT_LINE_PARAMS got{};
  run([&] { PORT_GetState(h, &got); });
  EXPECT_EQ(got.baud_rate, 7);
  EXPECT_EQ(got.xon_char, 0x21);

  // The peer's signals and the queues, as the status records give them.
  peer_mx(kMsc, true, {dlci_octet(6), 0x05});  // DTR only
  sent();
  uint8_t signals = 0;
  run([&] { PORT_GetModemStatus(h, &signals); });
  EXPECT_EQ(signals, PORT_DTRDSR_ON);
  for (uint8_t i = 0; i < 3; ++i) peer_data(6, pattern(100, i));
  uint16_t len = 0;
  write_data(h, pattern(700), &len);
  tPORT_QUEUE_STATUS status{};
  run([&] { PORT_GetQueueStatus(h, &status); });
  EXPECT_EQ(status.flags, PORT_FLAG_CTS_HOLD | PORT_FLAG_RLSD_HOLD);
  EXPECT_EQ(status.in_queue_size, 300);
  EXPECT_EQ(status.out_queue_size, 700);
  EXPECT_EQ(status.mtu, 667);
  events();

  // Purging either queue.
  run([&] { PORT_Purge(h, PORT_PURGE_RXCLEAR); });
  EXPECT_EQ(port(h)->rx.queue.count, 0);
  EXPECT_EQ(port(h)->tx.queue.count, 2);
  EXPECT_EQ(sent(), S{our_credit(6, 6)}) << "3 buffers consumed at once";
  EXPECT_EQ(events(), Codes{});
  run([&] { PORT_Purge(h, PORT_PURGE_TXCLEAR); });
  EXPECT_EQ(port(h)->tx.queue.count, 0);
  EXPECT_EQ(port(h)->tx.queue_size, 0u);
  EXPECT_EQ(event_bits(), std::vector<uint32_t>{PORT_EV_TXEMPTY});

  // A Test command, up to the port's frame size.
  const Bytes probe = pattern(5);
  int result = -1;
  const Bytes big = pattern(668);
  run([&] { result = PORT_Test(h, big.data(), 668); });
  EXPECT_EQ(result, PORT_UNKNOWN_ERROR);
  run([&] { result = PORT_Test(h, probe.data(), 5); });
  EXPECT_EQ(result, PORT_SUCCESS);
  EXPECT_EQ(sent(), S{our_mx(kTest, true, probe)});

  // Our line errors to the peer.
  run([&] { result = PORT_SendError(h, 0x04); });
  EXPECT_EQ(result, PORT_SUCCESS);
  EXPECT_EQ(sent(), S{our_mx(kRls, true, {dlci_octet(6), 0x05})});
  run([&] { rfc_release_multiplexer_channel(p_mcb); });
}

}  // namespace
}  // namespace rfctest
