// fuzz: WRAP=bta_sys_sendmsg,bta_sys_start_timer,bta_sys_stop_timer
// The OBEX header readers over a phone's packet: every reader, generic and
// named, and the header count run over each input; then the same bytes as
// a phone's answer to a phonebook GET, through the phonebook client's
// application-parameter reader and its body reading.
//
//   event(1) obex
//   The packet's event is `event` % 18 (0: a packet being built; 16 and 17
//   are not read); its OBEX bytes are `obex`. The readers write into outputs
//   of 0, 1, 5 and 40 characters or bytes, and of 0, 1, 3 and 8 items.
//
// The packet lies in a block of exactly its size and every output in one of
// exactly its capacity, so AddressSanitizer stops a read past the packet or
// a write past an output. Beyond that each result is checked: every pointer
// and length a reader returns lies inside the packet, inside the header it
// came from, every text output is ended by a NUL within its capacity, and
// every scratch buffer is back in its pool. As a phonebook answer (its
// response code the first OBEX byte's), the bytes also go whole through
// the client's parameter reader, and the packet through its GET-response
// handling: the data it reports lies inside the packet and every buffer is
// back in its pool once the transfer is reset (the file call-ins it posts
// are dropped).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bta_ftc_int.h"
#include "fuzz_input.h"
#include "gki.h"
#include "obx_api.h"

namespace {

using qxfuzz::fuzz_check;

constexpr uint8_t kItemCapacities[] = {0, 1, 3, 8};
constexpr uint16_t kTextSizes[] = {0, 1, 5, 40};
constexpr uint8_t kNamed[] = {OBX_HI_NAME,   OBX_HI_DESCRIPTION, OBX_HI_DEST_NAME, OBX_HI_TYPE,
                              OBX_HI_TIME,   OBX_HI_TARGET,      OBX_HI_HTTP,      OBX_HI_BODY,
                              OBX_HI_BODY_END, OBX_HI_WHO,       OBX_HI_APP_PARMS, OBX_HI_SESSION_PARAM,
                              OBX_HI_SESSION_SN, OBX_HI_ACTION_ID, OBX_HI_SRM,     OBX_HI_LENGTH,
                              OBX_HI_CONN_ID, OBX_HI_PERMISSION};

struct Packet {
  std::unique_ptr<uint8_t[]> mem;
  obx_packet_t *p;
  const uint8_t *begin;
  const uint8_t *end;
};

bool inside(const Packet &pkt, const uint8_t *p, size_t n) {
  return p >= pkt.begin && p <= pkt.end && n <= static_cast<size_t>(pkt.end - p);
}

// The header a reader found: it starts with its id and lies inside the packet.
size_t header_len(const Packet &pkt, const uint8_t *p_hdr) {
  switch (p_hdr[0] & OBX_HI_TYPE_MASK) {
    case OBX_HI_TYPE_BYTE:
      return 2;
    case OBX_HI_TYPE_INT:
      return 5;
    default:
      fuzz_check(inside(pkt, p_hdr, 3), "a header's length field outside the packet");
      return static_cast<size_t>((p_hdr[1] << 8) | p_hdr[2]);
  }
}

void check_found(const Packet &pkt, const uint8_t *p_hdr, uint8_t id) {
  if (p_hdr == nullptr) return;
  fuzz_check(inside(pkt, p_hdr, 1) && p_hdr[0] == id, "a header found that is not the one asked for");
  const size_t len = header_len(pkt, p_hdr);
  fuzz_check(len >= 2 && inside(pkt, p_hdr, len), "a header found that does not lie inside the packet");
}

void check_value(const Packet &pkt, const uint8_t *p_value, size_t len, const char *what) {
  fuzz_check(p_value != nullptr && inside(pkt, p_value, len), what);
  // Inside the header it came from, whose length field ends it.
  const uint8_t *p_hdr = p_value - 3;
  fuzz_check(inside(pkt, p_hdr, 3) && header_len(pkt, p_hdr) == len + 3, what);
}

void check_text(const char *out, uint16_t size) {
  if (size == 0) return;
  fuzz_check(memchr(out, 0, size) != nullptr, "a text output not ended within its capacity");
}

void read_id(const Packet &pkt, uint8_t id) {
  obx_packet_t *p = pkt.p;
  check_found(pkt, OBX_CheckHdr(p, id), id);
  const uint16_t len = OBX_ReadHdrLen(p, id);
  fuzz_check(len == 0xFFFF || (len >= 2 && len <= pkt.end - pkt.begin), "a header length outside the packet");
  uint8_t v8;
  OBX_Read1ByteHdr(p, id, &v8);
  uint32_t v32;
  OBX_Read4ByteHdr(p, id, &v32);
  for (uint8_t next : {0, 1, 2, 0xFF}) {
    uint8_t *data = nullptr;
    uint16_t data_len = 0xEEEE;
    if (OBX_ReadByteStrHdr(p, id, &data, &data_len, next))
      check_value(pkt, data, data_len, "a byte sequence outside its header");
    else
      fuzz_check(data_len == 0, "an absent header with a length");
  }
  for (uint16_t text_size : kTextSizes) {
    auto units = std::make_unique<uint16_t[]>(text_size);
    uint16_t count = text_size;
    OBX_ReadUnicodeHdr(p, id, units.get(), &count);
    fuzz_check(count <= text_size, "more characters than the capacity");
  }
  for (uint8_t items : kItemCapacities) {
    auto trip = std::make_unique<obx_triplet_t[]>(items);
    uint8_t num = items;
    OBX_ReadTriplet(p, id, trip.get(), &num);
    fuzz_check(num <= items, "more items than the capacity");
    // Each item lies inside the value of its header.
    const uint8_t *p_hdr = num != 0 ? OBX_CheckHdr(p, id) : nullptr;
    for (uint8_t i = 0; i < num; ++i) {
      fuzz_check(inside(pkt, trip[i].p_array, trip[i].len), "an item outside the packet");
      fuzz_check(p_hdr != nullptr && trip[i].p_array + trip[i].len <= p_hdr + header_len(pkt, p_hdr),
                 "an item running past its header");
    }
  }
  for (const uint8_t *from = pkt.begin; from <= pkt.end; from += 1 + (pkt.end - pkt.begin) / 4)
    check_found(pkt, OBX_CheckNext(p, from, id), id);
}

void read_named(const Packet &pkt) {
  obx_packet_t *p = pkt.p;
  uint8_t *data;
  uint16_t len;
  using ByteReader = bool (*)(obx_packet_t *, uint8_t **, uint16_t *);
  for (ByteReader read : {OBX_ReadTypeHdr, OBX_ReadTimeHdr, OBX_ReadWhoHdr}) {
    if (read(p, &data, &len)) check_value(pkt, data, len, "a named header's value outside its header");
  }
  for (uint8_t next : {0, 1}) {
    if (OBX_ReadTargetHdr(p, &data, &len, next)) check_value(pkt, data, len, "a Target outside its header");
    if (OBX_ReadHttpHdr(p, &data, &len, next)) check_value(pkt, data, len, "an HTTP header outside its header");
  }
  bool end = false;
  if (OBX_ReadBodyHdr(p, &data, &len, &end) != 0) check_value(pkt, data, len, "a body outside its header");
  for (uint8_t next = 0; next < 4; ++next) {
    uint8_t tag, item_len;
    if (OBX_ReadAppParamHdr(p, &tag, &data, &item_len, next))
      fuzz_check(inside(pkt, data, item_len), "an application parameter outside the packet");
  }
  uint32_t length;
  OBX_ReadLengthHdr(p, &length);
  uint8_t user, group, other, action;
  OBX_ReadPermissionHdr(p, &user, &group, &other);
  if (OBX_ReadActionIdHdr(p, &action)) fuzz_check(action <= OBX_ACT_PERMISSION, "an action id above 2");

  using UnicodeReader = bool (*)(obx_packet_t *, uint16_t *, uint16_t *);
  using TextReader = bool (*)(obx_packet_t *, char *, uint16_t);
  for (uint16_t size : kTextSizes) {
    for (UnicodeReader read : {OBX_ReadNameHdr, OBX_ReadDescrHdr, OBX_ReadDestNameHdr}) {
      auto units = std::make_unique<uint16_t[]>(size);
      uint16_t count = size;
      read(p, units.get(), &count);
      fuzz_check(count <= size, "more characters than the capacity");
    }
    for (TextReader read : {OBX_ReadUtf8NameHdr, OBX_ReadUtf8DescrHdr, OBX_ReadUtf8DestNameHdr,
                            OBX_ReadAsciiNameHdr, OBX_ReadAsciiDescrHdr, OBX_ReadAsciiDestNameHdr}) {
      auto out = std::make_unique<char[]>(size);
      read(p, out.get(), size);
      check_text(out.get(), size);
    }
  }
}

// ---- As a phonebook GET response ----

const uint8_t *g_pb_begin = nullptr;
const uint8_t *g_pb_end = nullptr;

void pb_cback(tBTA_FTC_EVT event, tBTA_FTC *p) {
  if (event == BTA_FTC_PB_DATA_EVT)
    fuzz_check(p->pb_data.data >= g_pb_begin && p->pb_data.len <= g_pb_end - p->pb_data.data,
               "phonebook data reported outside the packet");
  if (event == BTA_FTC_PHONEBOOK_EVT)
    fuzz_check(p->pb.pb_size_exist == 1 && p->pb.nmc_exist <= 1, "a size event without its size");
}

void read_as_phonebook_rsp(const uint8_t *obex, size_t len) {
  // The bytes as the value of an Application Parameters header, in a block
  // of exactly their size.
  auto exact = std::make_unique<uint8_t[]>(len);
  if (len != 0) memcpy(exact.get(), obex, len);
  tBTA_FTC_PB_PARAM param;
  bta_ftc_read_pbap_params(&param, exact.get(), static_cast<uint16_t>(len));
  fuzz_check(param.pb_size_exist <= 1 && param.nmc_exist <= 1, "a presence flag other than 0 or 1");

  // The packet through a phonebook GET of a connected client.
  constexpr uint16_t kOffset = 4;
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + kOffset + len)));
  if (p == nullptr) return;
  p->event = OBX_GET_RSP_EVT;
  p->offset = kOffset;
  p->len = static_cast<uint16_t>(len);
  p->layer_specific = 0;
  if (len != 0) memcpy(p->data + kOffset, obex, len);
  g_pb_begin = p->data + kOffset;
  g_pb_end = g_pb_begin + len;
  memset(&bta_ftc_cb, 0, sizeof(bta_ftc_cb));
  bta_ftc_cb.is_enabled = true;
  bta_ftc_cb.state = BTA_FTC_CONN_ST;
  bta_ftc_cb.obx_oper = FTC_OP_GET_FILE;
  bta_ftc_cb.obj_type = BTA_FTC_GET_PB;
  bta_ftc_cb.first_req_pkt = true;
  bta_ftc_cb.fd = -1;
  bta_ftc_cb.p_cback = pb_cback;
  tBTA_FTC_OBX_EVT msg;
  memset(&msg, 0, sizeof(msg));
  msg.hdr.event = BTA_FTC_OBX_GET_RSP_EVT;
  msg.p_pkt = p;
  msg.obx_event = OBX_GET_RSP_EVT;
  msg.rsp_code = len != 0 ? obex[0] & 0x7F : 0;
  bta_ftc_obx_get_rsp(&bta_ftc_cb, reinterpret_cast<tBTA_FTC_DATA *>(&msg));
  // A packet kept for its write goes with the transfer.
  ftc_reset_cb(&bta_ftc_cb);
}

uint16_t pool_use(uint8_t id) { return static_cast<uint16_t>(GKI_poolcount(id) - GKI_poolfreecount(id)); }

}  // namespace

// The client's call-ins and timers have no stack task here.
extern "C" void __wrap_bta_sys_sendmsg(void *p_msg) { GKI_freebuf(p_msg); }
extern "C" void __wrap_bta_sys_start_timer(GKI_TIMER_ENTRY *, uint16_t, int32_t) {}
extern "C" void __wrap_bta_sys_stop_timer(GKI_TIMER_ENTRY *) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  OBX_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 0xFFFF) return -1;
  const auto event = static_cast<uint16_t>(data[0] % 18);
  const uint8_t *obex = data + 1;
  const size_t len = size - 1;

  uint16_t before[GKI_NUM_TOTAL_BUF_POOLS];
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) before[id] = pool_use(id);

  // The four working bytes, then the OBEX bytes, and nothing after them.
  constexpr uint16_t kOffset = 4;
  Packet pkt;
  pkt.mem = std::make_unique<uint8_t[]>(sizeof(BT_HDR) + kOffset + len);
  pkt.p = reinterpret_cast<obx_packet_t *>(pkt.mem.get());
  pkt.p->event = event;
  pkt.p->len = static_cast<uint16_t>(len);
  pkt.p->offset = kOffset;
  pkt.p->layer_specific = 0;
  if (len != 0) memcpy(pkt.p->data + kOffset, obex, len);
  pkt.begin = pkt.p->data + kOffset;
  pkt.end = pkt.begin + len;

  uint16_t num_body = 0xEEEE;
  const uint16_t num = OBX_ReadNumHdrs(pkt.p, &num_body);
  fuzz_check(num_body <= num && num <= len / 2, "a header count the packet cannot hold");

  // Every identifier the packet holds somewhere, and the named ones.
  bool seen[256] = {};
  for (size_t i = 0; i < len; ++i) seen[obex[i]] = true;
  for (uint8_t id : kNamed) seen[id] = true;
  for (int id = 0; id < 256; ++id)
    if (seen[id]) read_id(pkt, static_cast<uint8_t>(id));
  read_named(pkt);
  read_as_phonebook_rsp(obex, len);

  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id)
    fuzz_check(pool_use(id) == before[id], "a scratch buffer was kept");
  return 0;
}
