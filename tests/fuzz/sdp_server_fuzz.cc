// fuzz: WRAP=L2CA_DataWrite,btu_start_timer,btu_stop_timer
// SDP's server on a configured connection: each input is a peer MTU and a
// run of requests, with changes to the local database between them (so that
// continuations resume over records and attributes that are no longer what
// they were).
//
//   mtu(2) { op(1) len(2) bytes(len) }...
//   mtu (big-endian) % 673 is the peer's MTU. op % 4: 0 and 1 a request of
//   those bytes; 2 replaces attribute 0x0100 of the record bytes[0] % 4 with
//   a text of bytes[1..2] % 560 bytes; 3 deletes that record, or with
//   bytes[1] odd creates a new one.
//
// Every request gets exactly one answer: a PDU whose parameter length holds,
// no longer than the peer's MTU, an ErrorResponse or the response of its
// request, with the request's transaction id. Every buffer is back in its
// pool when the connection is released.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "gki.h"
#include "l2c_api.h"
#include "sdp_api.h"
#include "sdp_int.h"

namespace {

using qxfuzz::fuzz_check;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kCid = 0x0040;
std::vector<Bytes> g_answers;

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

// Four records of a serial-port service, with texts and a sequence, so
// that searches match and long answers split.
void build_records() {
  static const uint16_t kService = 0x1101;
  static const uint8_t kText[300] = {'t'};
  for (int i = 0; i < 4; ++i) {
    const uint32_t h = SDP_CreateRecord();
    SDP_AddServiceClassIdList(h, 1, &kService);
    const tSDP_PROTO_ENTRY layers[2] = {{UUID_PROTOCOL_L2CAP, 0, {0, 0}},
                                        {UUID_PROTOCOL_RFCOMM, 1, {static_cast<uint16_t>(i + 1), 0}}};
    SDP_AddProtocolList(h, 2, layers);
    SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, 100u + 100u * static_cast<uint32_t>(i % 3), kText);
    SDP_AddAttribute(h, 0xFFFF, UINT_DESC_TYPE, 1, kText);
  }
}

void change_db(uint8_t op, const uint8_t *p, size_t n) {
  static const uint8_t kText[560] = {'x'};
  if (n < 3 || sdp_cb.server_db.num_records == 0) return;
  const uint32_t h = sdp_cb.server_db.record[p[0] % sdp_cb.server_db.num_records].record_handle;
  if (op == 2) {
    SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(((p[1] << 8) | p[2]) % 560), kText);
  } else if (p[1] & 1) {
    const uint16_t service = 0x1101;
    SDP_AddServiceClassIdList(SDP_CreateRecord(), 1, &service);
  } else {
    SDP_DeleteRecord(h);
  }
}

}  // namespace

extern "C" uint8_t __wrap_L2CA_DataWrite(uint16_t cid, BT_HDR *p_data) {
  fuzz_check(cid == kCid, "an answer on another channel");
  fuzz_check(p_data->offset == L2CAP_MIN_OFFSET, "an answer without L2CAP's room");
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_data + 1) + p_data->offset;
  g_answers.emplace_back(p, p + p_data->len);
  GKI_freebuf(p_data);
  return L2CAP_DW_SUCCESS;
}
extern "C" void __wrap_btu_start_timer(GKI_TIMER_ENTRY *, uint16_t, uint32_t) {}
extern "C" void __wrap_btu_stop_timer(GKI_TIMER_ENTRY *) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return -1;
  const uint32_t baseline = buffers_in_use();
  memset(&sdp_cb, 0, sizeof(sdp_cb));
  build_records();
  tSDP_CONN *p_ccb = sdpu_allocate_ccb();
  p_ccb->con_state = SDP_STATE_CONNECTED;
  p_ccb->connection_id = kCid;
  p_ccb->rem_mtu_size = static_cast<uint16_t>(((data[0] << 8) | data[1]) % (SDP_MTU_SIZE + 1));

  size_t at = 2;
  while (at + 3 <= size) {
    const uint8_t op = data[at] % 4;
    const size_t len = static_cast<size_t>((data[at + 1] << 8) | data[at + 2]);
    at += 3;
    const size_t n = len <= size - at ? len : size - at;
    if (n > 2048) {
      at += n;
      continue;
    }
    if (op >= 2) {
      change_db(op, data + at, n);
      at += n;
      continue;
    }
    // Exactly the request's bytes: AddressSanitizer stops any read past them.
    auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + n)));
    p_buf->event = 0;
    p_buf->offset = 0;
    p_buf->len = static_cast<uint16_t>(n);
    p_buf->layer_specific = 0;
    if (n != 0) memcpy(p_buf + 1, data + at, n);
    g_answers.clear();
    sdp_server_handle_client_req(p_ccb, p_buf);
    GKI_freebuf(p_buf);

    fuzz_check(g_answers.size() == 1, "a request not answered exactly once");
    const Bytes &a = g_answers[0];
    fuzz_check(a.size() >= 5 && static_cast<size_t>((a[3] << 8) | a[4]) == a.size() - 5,
               "an answer whose parameter length does not hold");
    fuzz_check(a.size() <= p_ccb->rem_mtu_size || a[0] == 0x01, "an answer longer than the peer's MTU");
    const uint8_t req_pdu = n > 0 ? data[at] : 0;
    fuzz_check(a[0] == 0x01 || a[0] == req_pdu + 1, "an answer of another kind than its request");
    const uint16_t tid = n >= 3 ? static_cast<uint16_t>((data[at + 1] << 8) | data[at + 2]) : 0;
    fuzz_check(static_cast<uint16_t>((a[1] << 8) | a[2]) == tid, "an answer with another transaction id");
    at += n;
  }

  sdpu_release_ccb(p_ccb);
  g_answers.clear();
  fuzz_check(buffers_in_use() == baseline, "a buffer kept after the connection ended");
  return 0;
}
