// fuzz: WRAP=bta_sys_sendmsg,Mce_PutRsp,GKI_getbuf_debug,GKI_freebuf
// The message access client module's readers of a phone's content: a
// fetched bMessage (stored under a temporary root and parsed), an event
// report put to the notification server, and a messages listing collected,
// walked and filtered entry by entry.
//
//   input: which(1) flags(1) bytes
//   which % 3: 0 bMessage, 1 event report, 2 messages listing;
//   flags: bit 0 detail, bit 1 download all, bits 2-3 the requested type,
//   bits 4-7 the folder (values past 4 included).
//
// Checks: the bMessage is read from the input's own bytes, and every pool
// buffer (the event report's and the listing's packet, the copies made of
// them) has everything past the size asked for out of bounds until it is
// freed, so nothing is read past any input; nothing is written outside the
// phone's MAP folder; every buffer is back after each input (the receiver
// frees an item's two).
#include <ftw.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bta_mce_int.h"
#include "fuzz_input.h"
#include "gki.h"
#include "gki_poison.h"
#include "obx_api.h"

namespace {

using qxfuzz::fuzz_check;

const BD_ADDR kPhone = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
std::string g_root;     // the library's root
std::string g_allowed;  // the phone's MAP folder under it
bool g_outside = false;

void on_event(uint8_t event, tBTA_MCE *p, uint32_t) {
  if (event != BTA_MCE_GET_MSG_IND_EVT || p->msg.last) return;
  for (const auto &f : p->msg.field)
    if (f.p != nullptr) fuzz_check(f.p[f.len] == '\0', "an item's text is not terminated");
  if (p->msg.field[0].p != nullptr) GKI_freebuf(p->msg.field[0].p);
  if (p->msg.p_body != nullptr) {
    fuzz_check(p->msg.p_body[p->msg.body_len] == '\0', "a body is not terminated");
    GKI_freebuf(p->msg.p_body);
  }
}

int visit(const char *path, const struct stat *, int type, struct FTW *) {
  if (type == FTW_F || type == FTW_SL) {
    if (strncmp(path, g_allowed.c_str(), g_allowed.size()) != 0) g_outside = true;
    remove(path);
  }
  return 0;
}

obx_packet_t *packet(uint8_t code, uint8_t event, const uint8_t *body, size_t len) {
  if (len > 8000) len = 8000;
  const size_t total = 3 + 3 + len;
  auto *p = static_cast<obx_packet_t *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + total)));
  if (p == nullptr) return nullptr;
  p->event = event;
  p->offset = 0;
  p->len = static_cast<uint16_t>(total);
  p->layer_specific = 0;
  uint8_t *d = p->data;
  d[0] = code;
  d[1] = static_cast<uint8_t>(total >> 8);
  d[2] = static_cast<uint8_t>(total);
  d[3] = 0x49;  // End of Body
  d[4] = static_cast<uint8_t>((len + 3) >> 8);
  d[5] = static_cast<uint8_t>(len + 3);
  if (len > 0) memcpy(d + 6, body, len);
  return p;
}

}  // namespace

extern "C" {
void *__real_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line);
void __real_GKI_freebuf(void *p_buf);
// What lies past the size asked for is out of bounds until the free.
void *__wrap_GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line) {
  auto *p = static_cast<uint8_t *>(__real_GKI_getbuf_debug(size, name, line));
  if (p != nullptr && GKI_get_buf_size(p) > size) ASAN_POISON_MEMORY_REGION(p + size, GKI_get_buf_size(p) - size);
  return p;
}
void __wrap_GKI_freebuf(void *p_buf) {
  qxtest::gki_unpoison(p_buf);
  __real_GKI_freebuf(p_buf);
}
void __wrap_bta_sys_sendmsg(void *p_msg) { GKI_freebuf(p_msg); }
uint8_t __wrap_Mce_PutRsp(uint16_t, uint8_t) { return 0; }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  g_root = qxfuzz::fuzz_root_path("/");
  while (!g_root.empty() && g_root.back() == '/') g_root.pop_back();
  g_allowed = g_root + "/etc/zarn/bluetooth/001A7DDA7113/MAP/";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 9000) return 0;
  const uint32_t baseline = qxfuzz::fuzz_buffers_in_use();
  memset(&bta_mce_cb, 0, sizeof(bta_mce_cb));
  bta_mce_cb.p_cback = on_event;
  tBTA_MCE_SCB &scb = bta_mce_cb.scb;
  scb.in_use = 1;
  scb.obx_handle = 0x81;
  memcpy(scb.peer_addr, kPhone, BD_ADDR_LEN);
  const uint8_t flags = data[1];
  scb.detail = flags & 1;
  scb.download_all = (flags >> 1) & 1;
  scb.msg_type = (flags >> 2) & 3;
  scb.folder = flags >> 4;
  const uint8_t *body = data + 2;
  const size_t len = size - 2;
  switch (data[0] % 3) {
    case 0: {
      // An entry handle taken from the input's first bytes, up to a quote.
      const size_t hlen = len < 24 ? len : 24;
      scb.entry.field[BTA_MCE_F_HANDLE] = {reinterpret_cast<const char *>(body), static_cast<uint8_t>(hlen / 2)};
      bta_mce_parse_msg_item(&scb, body, static_cast<uint16_t>(len > 0xFFFE ? 0xFFFE : len));
      g_outside = false;
      nftw(g_root.c_str(), visit, 16, FTW_PHYS);
      fuzz_check(!g_outside, "a file was written outside the phone's MAP folder");
      break;
    }
    case 1:
      bta_mce_proc_put_ind_data(kPhone, packet(0x82, OBX_PUT_REQ_EVT, body, len), 1);
      break;
    default:
      scb.state = BTA_MCE_ST_MSG_LISTING;
      scb.first_pkt = 1;
      memcpy(scb.msg_handle, "20000100001", 11);
      bta_mce_proc_list_data(&scb, OBX_RSP_OK, packet(0xA0, OBX_GET_RSP_EVT, body, len));
      break;
  }
  bta_mce_cleanup_req(nullptr);
  fuzz_check(qxfuzz::fuzz_buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
