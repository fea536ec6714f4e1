// fuzz: WRAP=L2CA_Register,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq
// fuzz: WRAP=L2CA_DisconnectRsp,L2CA_DataWrite,GKI_freebuf
// fuzz: WRAP=btm_sec_mx_access_request,btm_sec_abort_access_req
// RFCOMM's received frames on multiplexers in each state: a multiplexer
// is brought up through RFCOMM's L2CAP callbacks, then every frame of the
// input reaches it as L2CAP hands frames up, mixed with the users' data
// calls on the ports, so that data and credits move on open links. A
// second phone's multiplexer on its own L2CAP channel may join, so that
// what one multiplexer's frames change is seen by the other's.
//
//   setup(1) then items: len(1) frame(len); len 0xFE: a two-octet length
//   (big-endian, % 1100) follows; len 0xFF: seconds(1) pass on the timer
//   list; len 0xFD: op(1) arg(1), a user's call (see user_call); len 0xFC:
//   setup(1), the frames and calls that follow go to the other
//   multiplexer, brought up with that setup the first time.
//   setup: bits 0-2 the state (idle, configure, sabme_wait_ua or wait_sabme,
//   connected, disc_wait_ua), bit 3 this side initiates, bit 4 credit flow,
//   bit 5 a server waiting on channel 2, bit 6 a client port to the peer's
//   channel 3 (on a multiplexer that is not idle), bit 7 the security
//   checks of links pass (else they are refused).
//
// Each frame is first checked in a heap copy of exactly its size, then
// handed over in a GKI buffer poisoned past its bytes (a Test command's
// echo may use the rest of its buffer, so that one is not poisoned), which
// RFCOMM must have freed on return unless it waits in a port's receive
// queue. Every frame RFCOMM writes must pass the frame check of a peer in
// the other role, every port's queue byte counts must match its buffers
// after each item, and every buffer must be back at the end.
#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "fuzz_stack.h"
#include "rfc_int.h"

namespace {

using qxfuzz::fuzz_check;

// The two phones and their multiplexers' L2CAP channels.
constexpr BD_ADDR kPeers[2] = {{0x00, 0xAA, 0x01, 0x01, 0x00, 0x42}, {0x00, 0xAA, 0x01, 0x02, 0x00, 0x42}};
constexpr uint16_t kLcids[2] = {0x0040, 0x0041};
constexpr uint16_t kOffset = 8;

int g_mux = 0;             // the multiplexer the frames and calls go to
bool g_second_up = false;  // the second one was brought up

BT_HDR *g_rx = nullptr;  // the frame being handed over, poisoned past its bytes
size_t g_rx_room = 0;
bool g_sec_pass = false;

void rx_unpoison() {
  if (g_rx == nullptr) return;
  ASAN_UNPOISON_MEMORY_REGION(g_rx, g_rx_room);
  g_rx = nullptr;
}

}  // namespace

extern "C" {

void __real_GKI_freebuf(void *p_buf);
void __wrap_GKI_freebuf(void *p_buf) {
  if (p_buf == g_rx) rx_unpoison();
  __real_GKI_freebuf(p_buf);
}

// A link's security check is answered at once.
tBTM_RESULT __wrap_btm_sec_mx_access_request(const BD_ADDR bd_addr, uint16_t, bool, uint32_t, uint32_t,
                                             tBTM_SEC_DONE_CB *p_callback, void *p_ref_data) {
  const tBTM_RESULT result = g_sec_pass ? 0 : 5;
  if (p_callback != nullptr) p_callback(bd_addr, 0, p_ref_data, result);
  return result;
}
void __wrap_btm_sec_abort_access_req(const BD_ADDR) {}

uint16_t __wrap_L2CA_Register(uint16_t psm, const tL2CAP_APP_CBACKS *) { return psm; }
// Each phone's channel is its own.
uint16_t __wrap_L2CA_ConnectReq(uint16_t, const BD_ADDR bd_addr) {
  return memcmp(bd_addr, kPeers[1], BD_ADDR_LEN) == 0 ? kLcids[1] : kLcids[0];
}
bool __wrap_L2CA_ConnectRsp(const BD_ADDR, uint8_t, uint16_t, uint16_t, uint16_t) { return true; }
bool __wrap_L2CA_ConfigReq(uint16_t, tL2CAP_CHNL_CFG *) { return true; }
bool __wrap_L2CA_ConfigRsp(uint16_t, tL2CAP_CHNL_CFG *) { return true; }
bool __wrap_L2CA_DisconnectReq(uint16_t) { return true; }
bool __wrap_L2CA_DisconnectRsp(uint16_t) { return true; }

// What we send must be a good frame to the peer.
uint8_t __wrap_L2CA_DataWrite(uint16_t cid, BT_HDR *p_data) {
  tRFC_MUX_CB *p_mcb = nullptr;
  for (tRFC_MUX_CB &m : rfc_cb.port.rfc_mcb)
    if (m.lcid == cid && m.state != RFC_MX_STATE_IDLE) p_mcb = &m;
  if (p_mcb != nullptr) {
    tRFC_MUX_CB peer{};
    peer.is_initiator = !p_mcb->is_initiator;
    peer.flow = p_mcb->flow;
    tRFC_RX_FRAME frame{};
    const uint16_t offset = p_data->offset, len = p_data->len;
    fuzz_check(rfc_parse_data(&peer, &frame, p_data) != RFC_EVENT_BAD_FRAME, "a frame sent that the peer finds bad");
    p_data->offset = offset;
    p_data->len = len;
  }
  GKI_freebuf(p_data);
  return L2CAP_DW_SUCCESS;
}

}  // extern "C"

namespace {

// Multiplexer `m` to the state the setup names.
void bring_up(int m, uint8_t setup) {
  const uint8_t *peer = kPeers[m];
  const uint16_t lcid = kLcids[m];
  const uint8_t target = setup & 0x07;
  const bool initiator = (setup & 0x08) != 0;
  tRFC_MUX_CB *p_mcb = nullptr;
  if (initiator) {
    p_mcb = rfc_alloc_multiplexer_channel(peer, true);
    if (p_mcb == nullptr) return;
    if (target == 0) {
      p_mcb->lcid = lcid;
      rfc_save_lcid_mcb(p_mcb, lcid);
    } else {
      RFCOMM_StartReq(p_mcb);
      RFCOMM_ConnectCnf(lcid, 0);
    }
  } else {
    RFCOMM_ConnectInd(peer, lcid, BT_PSM_RFCOMM, 1);
    p_mcb = rfc_find_lcid_mcb(lcid);
  }
  if (p_mcb == nullptr) return;
  g_sec_pass = (setup & 0x80) != 0;
  uint16_t handle = 0;
  if (setup & 0x20) {
    const BD_ADDR any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    RFCOMM_CreateConnection(0x1101, 2, true, 667, any, &handle, nullptr);
  }
  if (target >= 2) {
    tL2CAP_CHNL_CFG cfg{};
    RFCOMM_ConfigInd(lcid, &cfg);
    tL2CAP_CHNL_CFG ok{};
    RFCOMM_ConfigCnf(lcid, &ok);
  }
  if (target >= 3) {
    if (initiator) {
      rfc_mx_sm_execute(p_mcb, RFC_EVENT_UA, nullptr);
    } else {
      RFCOMM_StartRsp(p_mcb, 0);
    }
  }
  if ((setup & 0x40) && target != 0) RFCOMM_CreateConnection(0x1103, 3, false, 667, peer, &handle, nullptr);
  if (target >= 4) rfc_mx_sm_execute(p_mcb, RFC_MX_EVENT_CLOSE_REQ, nullptr);
  p_mcb->flow = (setup & 0x10) ? PORT_FC_CREDIT : PORT_FC_TS710;
}

// A Test command on DLCI 0 may be echoed in the rest of its buffer.
bool is_test_command(const uint8_t *f, size_t n) {
  if (n < 4 || (f[0] >> 2) != 0) return false;
  const size_t at = (f[2] & 1) ? 3 : 4;
  return at < n && f[at] == 0x23;
}

// Data for a port without a data callback or call-out waits in the port's
// receive queue for the user to read; that is the one place a received
// frame may stay (the port frees its queue when it is released).
bool in_port_rx_queue(const BT_HDR *p_buf) {
  for (tPORT_RECORD &port : rfc_cb.port.port) {
    if (!port.in_use) continue;
    for (auto *b = static_cast<BT_HDR *>(GKI_getfirst(&port.rx.queue)); b != nullptr; b = static_cast<BT_HDR *>(GKI_getnext(b)))
      if (b == p_buf) return true;
  }
  return false;
}

void deliver(const uint8_t *f, size_t n) {
  // The frame check alone over an exact copy.
  auto *p_copy = static_cast<BT_HDR *>(malloc(sizeof(BT_HDR) + n));
  p_copy->offset = 0;
  p_copy->len = static_cast<uint16_t>(n);
  if (n != 0) memcpy(p_copy + 1, f, n);
  if (tRFC_MUX_CB *p_mcb = rfc_find_lcid_mcb(kLcids[g_mux])) {
    tRFC_RX_FRAME frame{};
    if (rfc_parse_data(p_mcb, &frame, p_copy) != RFC_EVENT_BAD_FRAME)
      fuzz_check(p_copy->offset + p_copy->len + 1u == n, "an information field that does not end at the FCS");
  }
  free(p_copy);

  const size_t size = sizeof(BT_HDR) + kOffset + n;
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (p == nullptr) return;
  p->event = 0;
  p->offset = kOffset;
  p->len = static_cast<uint16_t>(n);
  p->layer_specific = 0;
  if (n != 0) memcpy(reinterpret_cast<uint8_t *>(p + 1) + kOffset, f, n);
  if (!is_test_command(f, n)) {
    g_rx = p;
    g_rx_room = GKI_get_buf_size(p);
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<uint8_t *>(p) + size, g_rx_room - size);
  }
  RFCOMM_BufDataInd(kLcids[g_mux], p);
  fuzz_check(g_rx == nullptr || in_port_rx_queue(g_rx), "a received frame's buffer kept");
  rx_unpoison();
}

// ---- The users' side -----------------------------------------------------------

uint8_t g_co_script = 0;  // the data call-out's answers, one bit per call

bool co_answer() {
  const bool ok = (g_co_script & 1) == 0;
  g_co_script = static_cast<uint8_t>((g_co_script >> 1) | (ok ? 0 : 0x80));
  return ok;
}

bool call_out(uint16_t, uint8_t *p_buf, uint16_t len, int type) {
  switch (type) {
    case DATA_CO_CALLBACK_TYPE_INCOMING:
      GKI_freebuf(p_buf);  // the call-out owns what it is handed
      return co_answer();
    case DATA_CO_CALLBACK_TYPE_OUTGOING_SIZE: {
      const int32_t available = g_co_script * 40;
      memcpy(p_buf, &available, sizeof(available));
      return co_answer();
    }
    case DATA_CO_CALLBACK_TYPE_OUTGOING:
      memset(p_buf, 0x5A, len);
      return co_answer();
    default:
      return false;
  }
}

void data_callback(uint16_t, void *, uint16_t) {}

// The port the call is for: the arg's top bit picks the second port in use.
tPORT_RECORD *user_port(uint8_t arg) {
  int skip = arg >> 7;
  for (tPORT_RECORD &port : rfc_cb.port.port) {
    if (!port.in_use) continue;
    if (skip-- == 0) return &port;
  }
  return nullptr;
}

uint8_t peer_address(const tRFC_MUX_CB *p_mcb, uint8_t dlci, bool is_command) {
  const bool cr = is_command ? !p_mcb->is_initiator : p_mcb->is_initiator;
  return static_cast<uint8_t>((dlci << 2) | (cr ? 2 : 0) | 1);
}

// address(1) control(1) = UIH length(1) mx(n) fcs(1); FCS over 2 octets.
void peer_mx(const tRFC_MUX_CB *p_mcb, const uint8_t *p_mx, uint8_t n) {
  uint8_t f[16];
  f[0] = peer_address(p_mcb, 0, true);
  f[1] = RFCOMM_UIH;
  f[2] = static_cast<uint8_t>((n << 1) | 1);
  memcpy(f + 3, p_mx, n);
  f[3 + n] = rfc_calc_fcs(2, f);
  deliver(f, 4u + n);
}

// The peer answers a client port's opening: its PN (credit flow offered or
// not, `k` credits), UA to our SABME, its MSC and its answer to ours.
void open_link(tPORT_RECORD *p_port, uint8_t k) {
  tRFC_MUX_CB *p_mcb = p_port->p_mcb;
  if (p_mcb == nullptr) return;
  const uint8_t dlci = p_port->dlci;
  const uint8_t cl = p_mcb->flow == PORT_FC_CREDIT ? RFCOMM_PN_CONV_LAYER_CBFC_R : 0;
  const uint8_t pn[] = {RFCOMM_MX_PN | RFCOMM_EA, (8 << 1) | 1, dlci, cl, 0, 0, 0x9B, 0x02, 0, static_cast<uint8_t>(k & 7)};
  peer_mx(p_mcb, pn, sizeof(pn));
  uint8_t ua[4] = {peer_address(p_mcb, dlci, false), RFCOMM_UA | RFCOMM_PF, RFCOMM_EA, 0};
  ua[3] = rfc_calc_fcs(3, ua);
  deliver(ua, sizeof(ua));
  const uint8_t octet = static_cast<uint8_t>((dlci << 2) | 3);
  const uint8_t msc_cmd[] = {RFCOMM_MX_MSC | 2 | RFCOMM_EA, (2 << 1) | 1, octet, 0x8D};
  const uint8_t msc_rsp[] = {RFCOMM_MX_MSC | RFCOMM_EA, (2 << 1) | 1, octet, 0x8D};
  peer_mx(p_mcb, msc_cmd, sizeof(msc_cmd));
  peer_mx(p_mcb, msc_rsp, sizeof(msc_rsp));
}

// op % 8: 0 the peer opens the port's link (arg: its credits), 1
// PORT_WriteData of arg x 24 bytes, 2 PORT_ReadData of up to arg x 8, 3
// PORT_FlowControl (bit 0 enables, bit 1 MaxCredit), 4 PORT_Purge (bits
// 0-1), 5 PORT_WriteDataCO (arg: the call-out's answers), 6 the receive
// path (arg % 3: the queue, the data callback, the call-out), 7 L2CAP
// congestion (bit 0) or PORT_Write of arg bytes (bit 1).
void user_call(uint8_t op, uint8_t arg) {
  tPORT_RECORD *p_port = user_port(arg);
  if (p_port == nullptr) return;
  const uint16_t h = p_port->inx;
  static uint8_t bytes[255 * 24];
  switch (op % 8) {
    case 0:
      open_link(p_port, arg);
      break;
    case 1: {
      uint16_t len = 0;
      PORT_WriteData(h, reinterpret_cast<const char *>(bytes), static_cast<uint16_t>((arg & 0x7F) * 24), &len);
      fuzz_check(len <= (arg & 0x7F) * 24, "more written than given");
      break;
    }
    case 2: {
      uint16_t len = 0;
      const uint16_t max = static_cast<uint16_t>((arg & 0x7F) * 8);
      PORT_ReadData(h, reinterpret_cast<char *>(bytes), max, &len);
      fuzz_check(len <= max, "more read than asked");
      break;
    }
    case 3:
      if (arg & 2) {
        PORT_FlowControl_MaxCredit(h, arg & 1);
      } else {
        PORT_FlowControl(h, arg & 1);
      }
      break;
    case 4:
      PORT_Purge(h, arg & 3);
      break;
    case 5: {
      g_co_script = arg;
      PORT_SetDataCOCallback(h, call_out);
      int len = 0;
      PORT_WriteDataCO(h, &len);
      break;
    }
    case 6:
      PORT_SetDataCallback(h, (arg & 0x7F) % 3 == 1 ? data_callback : nullptr);
      PORT_SetDataCOCallback(h, (arg & 0x7F) % 3 == 2 ? call_out : nullptr);
      break;
    case 7:
      if (arg & 2) {
        BT_HDR *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + RFCOMM_DATA_OFFSET + 128)));
        if (p_buf == nullptr) break;
        p_buf->event = 0;
        p_buf->offset = RFCOMM_DATA_OFFSET;
        p_buf->len = arg & 0x7F;
        p_buf->layer_specific = 0;
        PORT_Write(h, p_buf);
      } else {
        RFCOMM_CongestionStatusInd(kLcids[g_mux], arg & 1);
      }
      break;
  }
}

// Each queue's byte count is what its buffers hold.
void check_queues() {
  for (tPORT_RECORD &port : rfc_cb.port.port) {
    if (!port.in_use) continue;
    for (tPORT_QUEUE *q : {&port.tx, &port.rx}) {
      uint32_t bytes = 0;
      for (auto *b = static_cast<BT_HDR *>(GKI_getfirst(&q->queue)); b != nullptr; b = static_cast<BT_HDR *>(GKI_getnext(b)))
        bytes += b->len;
      fuzz_check(bytes == q->queue_size, "a queue's byte count that is not its buffers'");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::stack_fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  qxfuzz::stack_fuzz_begin(false);
  RFCOMM_Init();
  PORT_SetTraceLevel(0);
  g_mux = 0;
  g_second_up = false;
  bring_up(0, data[0]);
  size_t at = 1;
  while (at < size) {
    size_t n = data[at++];
    if (n == 0xFC) {
      if (at >= size) break;
      const uint8_t setup = data[at++];
      g_mux = 1 - g_mux;
      if (!g_second_up) {
        g_second_up = true;
        bring_up(1, setup);
      }
      check_queues();
      continue;
    }
    if (n == 0xFF) {
      if (at < size) qxfuzz::stack_fuzz_advance(data[at++] % 8);
      continue;
    }
    if (n == 0xFD) {
      if (at + 2 > size) break;
      user_call(data[at], data[at + 1]);
      at += 2;
      check_queues();
      continue;
    }
    if (n == 0xFE) {
      if (at + 2 > size) break;
      n = ((static_cast<size_t>(data[at]) << 8) | data[at + 1]) % 1100;
      at += 2;
    }
    if (n > size - at) n = size - at;
    deliver(data + at, n);
    at += n;
    check_queues();
  }
  for (tPORT_RECORD &port : rfc_cb.port.port) {
    rfc_port_timer_stop(&port);
    port.rfc_state = RFC_STATE_CLOSED;
    port.keep_port_handle = false;
    if (port.in_use) port_release_port(&port);
  }
  for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb) rfc_release_multiplexer_channel(&mcb);
  qxfuzz::stack_fuzz_check_timers();
  qxfuzz::stack_fuzz_end();
  return 0;
}
