/*
 * Plays the stack's side of the HCI library and judges what comes across. A table of upcalls lends
 * out pool buffers, and controller bytes queued in the UART layer are framed by one H4 receive
 * pass that hands packets back through that table. Each packet or internal command is checked
 * against its own length fields, copied into the shared record and freed. The map of live buffers
 * ties lending, checking and freeing together. Setup runs once, then each input goes through
 * begin, receive and end in that order.
 */
#include "fuzz_hci.h"

#include <sanitizer/asan_interface.h>

#include <array>
#include <unordered_map>

#include "bt_hci_bdroid.h"
#include "bt_hci_lib.h"
#include "bt_types.h"
#include "fuzz_input.h"
#include "gki.h"
#include "hci.h"
#include "qx_cbk.h"
#include "userial.h"

namespace qxfuzz {

namespace {

// The stack's alloc hands out pool buffers of up to this many bytes.
constexpr int kStackMaxBuffer = 4160;
constexpr uint32_t kDiagBufCorrupted = 0x104;

// hci_fuzz_begin returns a reference to this one object, so results a caller still needs must be
// copied before the next begin clears them.
HciRecord g_record;
// Every buffer handed out and not yet back, with the size asked for.
std::unordered_map<const void *, size_t> g_live;
// Taken once at setup and compared for equality after each input, so a pool buffer taken for keeps
// after setup fails every later input.
std::array<uint16_t, GKI_NUM_TOTAL_BUF_POOLS> g_free_at_start;
QXBT_CALLBACKS g_callbacks;

void fuzz_dealloc(void *p) { hci_fuzz_free(p); }

// A packet for the stack: its header's lengths must agree with what the
// buffer holds, within what was asked for.
int fuzz_data_ind(TRANSAC buffer, char *data, int length) {
  // The packet belongs to this upcall from here on. Its size is looked up before any header field
  // is read, so a pointer that was never lent stops the run first.
  auto *p = static_cast<BT_HDR *>(buffer);
  size_t size = hci_fuzz_live_size(p);
  fuzz_check(size != 0, "a packet in a buffer not handed out");
  fuzz_check(data == reinterpret_cast<char *>(p->data), "data_ind data is not the packet");
  // `length` counts the 8-byte header too: a packet with len 5 must arrive as 13.
  fuzz_check(length == p->len + static_cast<int>(sizeof(BT_HDR)), "data_ind length is not len + 8");
  fuzz_check(p->offset == 0 && p->layer_specific == 0, "a packet for the stack at an offset");
  fuzz_check(sizeof(BT_HDR) + p->len <= size, "a packet longer than its buffer");
  const uint8_t *d = p->data;
  switch (p->event) {
    case BT_EVT_TO_BTU_HCI_EVT:
      // event(1) len(1) parameters
      fuzz_check(p->len >= 2 && p->len == 2 + d[1], "an event whose length is not its header's");
      break;
    case BT_EVT_TO_BTU_HCI_SCO:
      // handle(2) len(1) data
      fuzz_check(p->len >= 3 && p->len == 3 + d[2], "SCO data whose length is not its header's");
      break;
    case BT_EVT_TO_BTU_HCI_ACL:
      // handle(2) len(2) l2cap_len(2) cid(2) payload
      fuzz_check(p->len >= 4 && p->len == 4 + hci_fuzz_le16(d + 2), "an ACL frame whose length is not its header's");
      // A frame with no data (len 4) is let through. Otherwise both lengths must agree: an L2CAP
      // length of 5 needs a len of 13 and an ACL length of 9.
      if (p->len > 4)
        fuzz_check(p->len >= 8 && p->len == 8 + hci_fuzz_le16(d + 4), "an ACL frame that is not one whole L2CAP frame");
      break;
    default:
      fuzz_check(false, "a packet for the stack with an unknown event");
  }
  // The copy puts the event's low byte first and must be made before the free below, which poisons
  // the packet.
  Bytes record = {static_cast<uint8_t>(p->event), static_cast<uint8_t>(p->event >> 8)};
  record.insert(record.end(), d, d + p->len);
  g_record.delivered.push_back(std::move(record));
  hci_fuzz_free(p);
  return 0;
}

int fuzz_tx_result(TRANSAC buffer, char *, int) {
  hci_fuzz_free(buffer);
  fuzz_check(false, "tx_result without a transmit pass");
  return 0;
}

void fuzz_preload_cb(TRANSAC, int result) { g_record.preload.push_back(result); }
void fuzz_postload_cb(TRANSAC, int result) { g_record.postload.push_back(result); }
void fuzz_rx_invalid(void *) { ++g_record.rx_invalid; }
void fuzz_lpm_cb(int) {}
void fuzz_hostwake_ind(int) {}

const BtHostControllerCallbacks kUpcalls = {
    sizeof(BtHostControllerCallbacks), fuzz_preload_cb, fuzz_postload_cb, fuzz_lpm_cb, fuzz_hostwake_ind,
    hci_fuzz_alloc, fuzz_dealloc, fuzz_data_ind, fuzz_tx_result, fuzz_rx_invalid,
};

// What the worker does with an internal command: writes it and frees it.
void fuzz_tx_sink(BT_HDR *p) {
  fuzz_check(hci_fuzz_live_size(p) != 0, "a command in a buffer not handed out");
  // opcode(2) len(1) parameters
  const uint8_t *d = p->data + p->offset;
  // Unlike a received packet, a command may start at an offset, so `d` and the bound below both
  // include it.
  fuzz_check(p->event == BT_EVT_TO_LM_HCI_CMD && p->len >= 3 && p->len == 3 + d[2],
             "the transport sent other than a whole command");
  fuzz_check(sizeof(BT_HDR) + p->offset + p->len <= hci_fuzz_live_size(p), "a command longer than its buffer");
  g_record.sent.emplace_back(d, d + p->len);
  hci_fuzz_free(p);
}

void fuzz_diag(QXBT_DIAG_CODE code, intptr_t) { fuzz_check(code != kDiagBufCorrupted, "GKI found a damaged buffer"); }

void receive_passes() {
  // One pass reads everything queued, junk included.
  hci_h4_receive_msg();
}

}  // namespace

uint16_t hci_fuzz_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void *hci_fuzz_alloc(int size) {
  // The range test comes before the cast to 16 bits, which would otherwise wrap a large size. A
  // refusal here does not count as running short of buffers.
  if (size <= 0 || size > kStackMaxBuffer) return nullptr;
  void *p = GKI_getbuf(static_cast<uint16_t>(size));
  if (p == nullptr) {
    g_record.short_of_buffers = true;
    return nullptr;
  }
  auto *bytes = static_cast<uint8_t *>(p);
  // The region may still be poisoned from its last free, so the requested bytes are opened first
  // and the rest closed. If 100 bytes are asked for and the buffer holds 300, the last 200 are
  // poisoned.
  ASAN_UNPOISON_MEMORY_REGION(bytes, static_cast<size_t>(size));
  ASAN_POISON_MEMORY_REGION(bytes + size, GKI_get_buf_size(p) - static_cast<size_t>(size));
  g_live[p] = static_cast<size_t>(size);
  return p;
}

void hci_fuzz_free(void *p) {
  auto it = g_live.find(p);
  fuzz_check(it != g_live.end(), "a buffer freed that the upcalls never handed out, or freed twice");
  g_live.erase(it);
  // The size is read while the buffer is still held, since the poisoning after the free needs it.
  // The whole region is opened first, so that GKI can work on it.
  uint16_t size = GKI_get_buf_size(p);
  ASAN_UNPOISON_MEMORY_REGION(p, size);
  GKI_freebuf(p);
  // A frame still linked somewhere after its free is a use after free.
  ASAN_POISON_MEMORY_REGION(p, size);
}

size_t hci_fuzz_live_size(const void *p) {
  auto it = g_live.find(p);
  return it != g_live.end() ? it->second : 0;
}

void fuzz_gki_setup() {
  fuzz_check(GKI_init() == 0, "GKI_init failed");
  g_callbacks = QXBT_CALLBACKS{};
  g_callbacks.size = sizeof(g_callbacks);
  g_callbacks.DiagMessage = fuzz_diag;
  QX_CBK_Init(&g_callbacks);
}

void hci_fuzz_setup() {
  fuzz_gki_setup();
  // Counted right after GKI starts and before any upcall can lend a buffer, so this is the full
  // state.
  for (uint8_t pool = 0; pool < GKI_NUM_TOTAL_BUF_POOLS; ++pool) g_free_at_start[pool] = GKI_poolfreecount(pool);
  bt_hc_cbacks = &kUpcalls;
  bthc_set_tx_sink_for_test(fuzz_tx_sink);
}

HciRecord &hci_fuzz_begin() {
  // Cleared before the calls below, so whatever they report lands in the new record. The live map
  // is not cleared here: hci_fuzz_end has already proved it empty.
  g_record = HciRecord{};
  bthc_new_session_for_test();  // each run reports its own transport failure
  hci_h4_init();
  userial_init();
  return g_record;
}

// `batch` must lie between 1 and 65535: 0 would never advance the loop, and a larger one would be
// cut by the cast. Ten bytes in batches of 4 go in as 4, 4 and 2.
void hci_fuzz_receive(const uint8_t *bytes, size_t length, size_t batch) {
  for (size_t at = 0; at < length;) {
    size_t n = length - at < batch ? length - at : batch;
    // A refused batch is tolerated only once a pool has run dry during this input; its bytes are
    // then skipped, not retried.
    fuzz_check(userial_inject_for_test(bytes + at, static_cast<uint16_t>(n)) || g_record.short_of_buffers,
               "the UART layer took no bytes");
    at += n;
  }
  receive_passes();
  uint8_t left;
  fuzz_check(userial_read(0, &left, 1) == 0, "bytes left unread after the passes");
}

void hci_fuzz_end() {
  hci_h4_cleanup();
  // The map catches buffers lent through the upcalls; the pool counts also catch any the library
  // took from GKI directly.
  fuzz_check(g_live.empty(), "a buffer was never given back");
  for (uint8_t pool = 0; pool < GKI_NUM_TOTAL_BUF_POOLS; ++pool)
    fuzz_check(GKI_poolfreecount(pool) == g_free_at_start[pool], "a pool holds fewer free buffers than at the start");
}

}  // namespace qxfuzz
