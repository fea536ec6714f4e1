// H4 reception: each input is a byte stream from the controller, read by the
// transport's receive pass (hci_h4_receive_msg) out of the UART layer's
// queue, with the stack's upcalls recording what reaches it. Before the
// stream, the input may start the ACL data length query and queue internal
// commands of its own, so that Command Complete and Command Status events
// meet a pending ring.
//
//   flags(1) chunking(1) opcode(2)*n stream
//   flags: bit 0 the ACL data length query; bits 1-4 n internal commands
//
// The stream is read twice: once in the reader's largest batches with one
// pass, once cut into small pieces with one pass each. What the stack sees,
// the commands sent and the btsnoop log must not depend on the cuts. Every
// buffer goes through the upcalls: the bytes past the size asked for are
// poisoned for AddressSanitizer, freed buffers are poisoned whole, and at the
// end of each input every pool holds as many free buffers as before.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "bt_hci_bdroid.h"
#include "bt_hci_lib.h"
#include "bt_types.h"
#include "btsnoop.h"
#include "fuzz_input.h"
#include "gki.h"
#include "hci.h"
#include "qx_cbk.h"
#include "userial.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The stack's alloc hands out pool buffers of up to this many bytes.
constexpr int kStackMaxBuffer = 4160;
// The UART reader's largest batch.
constexpr size_t kReaderBatch = 2053;
constexpr uint32_t kDiagBufCorrupted = 0x104;

// What one reading of the stream produced.
struct Run {
  std::vector<Bytes> delivered;   // event code (2, little-endian) and packet
  std::vector<Bytes> completions; // events given to the input's internal commands
  std::vector<Bytes> sent;        // internal commands written, in order
  size_t sent_at_start = 0;       // of them, those sent before the stream
  std::vector<int> postload;
  int rx_invalid = 0;
  int32_t credits = 0;
  std::string snoop;
  bool short_of_buffers = false;  // a pool ran dry: the readings may differ
  bool operator==(const Run &o) const {
    return delivered == o.delivered && completions == o.completions && sent == o.sent && postload == o.postload &&
           rx_invalid == o.rx_invalid && credits == o.credits && snoop == o.snoop;
  }
};

Run *g_run = nullptr;
// Every buffer the upcalls handed out and not yet got back, with the size
// asked for.
std::unordered_map<void *, size_t> g_live;
std::deque<uint16_t> g_pending;  // the input's internal commands, in ring order
std::array<uint16_t, GKI_NUM_TOTAL_BUF_POOLS> g_free_at_start;
std::string g_snoop_path;

uint16_t rd_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void *fuzz_alloc(int size) {
  if (size <= 0 || size > kStackMaxBuffer) return nullptr;
  void *p = GKI_getbuf(static_cast<uint16_t>(size));
  if (p == nullptr) {
    g_run->short_of_buffers = true;
    return nullptr;
  }
  uint8_t *bytes = static_cast<uint8_t *>(p);
  ASAN_UNPOISON_MEMORY_REGION(bytes, static_cast<size_t>(size));
  ASAN_POISON_MEMORY_REGION(bytes + size, GKI_get_buf_size(p) - static_cast<size_t>(size));
  g_live[p] = static_cast<size_t>(size);
  return p;
}

void fuzz_release(void *p) {
  auto it = g_live.find(p);
  qxfuzz::fuzz_check(it != g_live.end(), "a buffer freed that the upcalls never handed out, or freed twice");
  g_live.erase(it);
  uint16_t size = GKI_get_buf_size(p);
  ASAN_UNPOISON_MEMORY_REGION(p, size);
  GKI_freebuf(p);
  // A freed buffer stays poisoned until handed out again: a frame still
  // linked somewhere after its free is a use after free.
  ASAN_POISON_MEMORY_REGION(p, size);
}

void fuzz_dealloc(void *p) { fuzz_release(p); }

// A packet for the stack: its header's lengths must agree with what the
// buffer holds, within what was asked for.
int fuzz_data_ind(TRANSAC buffer, char *data, int length) {
  auto *p = static_cast<BT_HDR *>(buffer);
  qxfuzz::fuzz_check(g_live.count(p) == 1, "a packet in a buffer not handed out");
  qxfuzz::fuzz_check(data == reinterpret_cast<char *>(p->data), "data_ind data is not the packet");
  qxfuzz::fuzz_check(length == p->len + static_cast<int>(sizeof(BT_HDR)), "data_ind length is not len + 8");
  qxfuzz::fuzz_check(p->offset == 0 && p->layer_specific == 0, "a packet for the stack at an offset");
  qxfuzz::fuzz_check(sizeof(BT_HDR) + p->len <= g_live[p], "a packet longer than its buffer");
  const uint8_t *d = p->data;
  switch (p->event) {
    case BT_EVT_TO_BTU_HCI_EVT:
      // event(1) len(1) parameters
      qxfuzz::fuzz_check(p->len >= 2 && p->len == 2 + d[1], "an event whose length is not its header's");
      break;
    case BT_EVT_TO_BTU_HCI_SCO:
      // handle(2) len(1) data
      qxfuzz::fuzz_check(p->len >= 3 && p->len == 3 + d[2], "SCO data whose length is not its header's");
      break;
    case BT_EVT_TO_BTU_HCI_ACL: {
      // handle(2) len(2) l2cap_len(2) cid(2) payload
      qxfuzz::fuzz_check(p->len >= 4 && p->len == 4 + rd_le16(d + 2), "an ACL frame whose length is not its header's");
      if (p->len > 4)
        qxfuzz::fuzz_check(p->len >= 8 && p->len == 8 + rd_le16(d + 4), "an ACL frame that is not one whole L2CAP frame");
      break;
    }
    default:
      qxfuzz::fuzz_check(false, "a packet for the stack with an unknown event");
  }
  Bytes record = {static_cast<uint8_t>(p->event), static_cast<uint8_t>(p->event >> 8)};
  record.insert(record.end(), d, d + p->len);
  g_run->delivered.push_back(std::move(record));
  fuzz_release(p);
  return 0;
}

int fuzz_tx_result(TRANSAC buffer, char *, int) {
  fuzz_release(buffer);
  qxfuzz::fuzz_check(false, "tx_result while receiving");
  return 0;
}

void fuzz_postload_cb(TRANSAC, int result) { g_run->postload.push_back(result); }
void fuzz_rx_invalid(void *) { ++g_run->rx_invalid; }
void fuzz_preload_cb(TRANSAC, int) {}
void fuzz_lpm_cb(int) {}
void fuzz_hostwake_ind(int) {}

const BtHostControllerCallbacks kUpcalls = {
    sizeof(BtHostControllerCallbacks), fuzz_preload_cb, fuzz_postload_cb, fuzz_lpm_cb, fuzz_hostwake_ind, fuzz_alloc,
    fuzz_dealloc, fuzz_data_ind, fuzz_tx_result, fuzz_rx_invalid,
};

// What the worker would write to the controller: an internal command, which
// it frees once written.
void fuzz_tx_sink(BT_HDR *p) {
  qxfuzz::fuzz_check(p->event == BT_EVT_TO_LM_HCI_CMD && p->len >= 3, "the transport sent other than a command");
  const uint8_t *d = p->data + p->offset;
  g_run->sent.emplace_back(d, d + p->len);
  fuzz_release(p);
}

// The Command Complete of the oldest of the input's internal commands, or
// its failing Command Status in that shape.
void fuzz_int_cmd_cback(void *event) {
  auto *p = static_cast<BT_HDR *>(event);
  qxfuzz::fuzz_check(!g_pending.empty(), "a completion with none of the input's commands pending");
  // event(1) len(1) num_cmd(1) opcode(2) return parameters
  qxfuzz::fuzz_check(p->len >= 5 && p->data[0] == 0x0E, "a completion that is no Command Complete");
  qxfuzz::fuzz_check(rd_le16(p->data + 3) == g_pending.front(), "a completion out of ring order");
  g_pending.pop_front();
  g_run->completions.emplace_back(p->data, p->data + p->len);
  fuzz_release(p);
}

void fuzz_diag(QXBT_DIAG_CODE code, intptr_t) {
  qxfuzz::fuzz_check(code != kDiagBufCorrupted, "GKI found a damaged buffer");
}

QXBT_CALLBACKS g_callbacks;

uint64_t fuzz_snoop_clock() { return 0; }

// btsnoop: file header(16), then records of orig_len(4) incl_len(4) flags(4)
// drops(4) timestamp(8) type(1) packet(incl_len - 1)
void check_snoop(const std::string &log) {
  qxfuzz::fuzz_check(log.size() >= 16, "the btsnoop log has no file header");
  size_t at = 16;
  while (at < log.size()) {
    qxfuzz::fuzz_check(log.size() - at >= 25, "a torn btsnoop record header");
    auto be32 = [&](size_t i) {
      const auto *b = reinterpret_cast<const uint8_t *>(log.data() + i);
      return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    };
    uint32_t orig = be32(at), incl = be32(at + 4);
    qxfuzz::fuzz_check(incl >= 1 && incl <= orig, "a btsnoop record including more than the packet");
    qxfuzz::fuzz_check(log.size() - at - 24 >= incl, "a torn btsnoop record");
    at += 24 + incl;
  }
}

std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  qxfuzz::fuzz_check(f != nullptr, "the btsnoop log cannot be read");
  std::array<char, 8192> block;
  size_t n;
  while ((n = fread(block.data(), 1, block.size(), f)) > 0) out.append(block.data(), n);
  fclose(f);
  return out;
}

// Small cuts from a seed: sizes 1 to seed + 1, varying.
class Cuts {
 public:
  explicit Cuts(uint8_t seed) : state_(seed * 2654435761u + 1), most_(seed + 1u) {}
  size_t next() {
    state_ = state_ * 1103515245u + 12345u;
    return 1 + (state_ >> 16) % most_;
  }

 private:
  uint32_t state_;
  uint32_t most_;
};

void receive_all() {
  // A pass that ends on a corrupted stream leaves the rest queued; the
  // worker's next pass reads on.
  while (hci_h4_receive_msg() == H4_RX_CORRUPTED) {
  }
}

struct Input {
  bool acl_query = false;
  std::vector<uint16_t> opcodes;
  uint8_t cut_seed = 0;
  const uint8_t *stream = nullptr;
  size_t stream_len = 0;
};

void start_commands(const Input &in) {
  if (in.acl_query) hci_h4_get_acl_data_length();
  size_t room = INT_CMD_PKT_MAX_COUNT - (in.acl_query ? 1 : 0);
  for (uint16_t opcode : in.opcodes) {
    auto *p = static_cast<BT_HDR *>(fuzz_alloc(sizeof(BT_HDR) + 3));
    qxfuzz::fuzz_check(p != nullptr, "no buffer for an internal command");
    // opcode(2) len(1)
    p->event = BT_EVT_TO_LM_HCI_CMD;
    p->len = 3;
    p->offset = 0;
    p->layer_specific = 0;
    p->data[0] = static_cast<uint8_t>(opcode);
    p->data[1] = static_cast<uint8_t>(opcode >> 8);
    p->data[2] = 0;
    bool queued = hci_h4_send_int_cmd(opcode, p, fuzz_int_cmd_cback) == 1;
    qxfuzz::fuzz_check(queued == (room > 0), "the ring took more or fewer than eight internal commands");
    if (queued) {
      g_pending.push_back(opcode);
      --room;
    } else {
      fuzz_release(p);
    }
  }
}

Run read_stream(const Input &in, bool small_cuts) {
  Run run;
  g_run = &run;
  g_pending.clear();
  hci_h4_init();
  userial_init();
  btsnoop_open(g_snoop_path.c_str(), false);
  start_commands(in);
  run.sent_at_start = run.sent.size();

  Cuts cuts(in.cut_seed);
  size_t at = 0;
  while (at < in.stream_len) {
    size_t n = small_cuts ? cuts.next() : kReaderBatch;
    if (n > in.stream_len - at) n = in.stream_len - at;
    qxfuzz::fuzz_check(userial_inject_for_test(in.stream + at, static_cast<uint16_t>(n)) || run.short_of_buffers,
                       "the UART layer took no bytes");
    at += n;
    if (small_cuts) receive_all();
  }
  receive_all();
  uint8_t left;
  qxfuzz::fuzz_check(userial_read(0, &left, 1) == 0, "bytes left unread after the passes");

  run.credits = num_hci_cmd_pkts;
  hci_h4_cleanup();
  btsnoop_close();
  run.snoop = read_file(g_snoop_path);
  check_snoop(run.snoop);

  qxfuzz::fuzz_check(g_live.empty(), "a buffer was never given back");
  for (uint8_t pool = 0; pool < GKI_NUM_TOTAL_BUF_POOLS; ++pool)
    qxfuzz::fuzz_check(GKI_poolfreecount(pool) == g_free_at_start[pool], "a pool holds fewer free buffers");
  g_run = nullptr;
  return run;
}

// Events and SCO packets reach the stack as the controller sent them and in
// its order: each appears in the stream, with its type byte, after the one
// before it.
void check_order(const Input &in, const Run &run) {
  const uint8_t *from = in.stream;
  const uint8_t *end = in.stream + in.stream_len;
  for (const Bytes &r : run.delivered) {
    uint16_t event = rd_le16(r.data());
    if (event == BT_EVT_TO_BTU_HCI_ACL) continue;
    Bytes wire = {static_cast<uint8_t>(event == BT_EVT_TO_BTU_HCI_EVT ? H4_TYPE_EVENT : H4_TYPE_SCO_DATA)};
    wire.insert(wire.end(), r.begin() + 2, r.end());
    const uint8_t *at = std::search(from, end, wire.begin(), wire.end());
    qxfuzz::fuzz_check(at != end, "a packet the controller never sent, or out of order");
    from = at + wire.size();
  }
}

// The ACL data length query asks Read Buffer Size before the stream, LE Read
// Buffer Size once that is answered (the only command sent while
// receiving), and ends the postload once, after both.
void check_query(const Input &in, const Run &run) {
  const Bytes read_buffer_size = {0x05, 0x10, 0x00};
  const Bytes le_read_buffer_size = {0x02, 0x20, 0x00};
  if (!in.acl_query) {
    qxfuzz::fuzz_check(run.postload.empty() && run.sent.size() == run.sent_at_start,
                       "the postload moved with no query started");
    return;
  }
  qxfuzz::fuzz_check(!run.sent.empty() && run.sent[0] == read_buffer_size, "the query did not ask Read Buffer Size");
  size_t later = run.sent.size() - run.sent_at_start;
  qxfuzz::fuzz_check(later <= 1, "more than one command sent while receiving");
  if (later == 1) qxfuzz::fuzz_check(run.sent.back() == le_read_buffer_size, "the query's second command is not LE Read Buffer Size");
  qxfuzz::fuzz_check(run.postload.size() <= 1, "the query ended the postload more than once");
  if (!run.postload.empty())
    qxfuzz::fuzz_check(later == 1 && run.postload[0] == BT_HC_POSTLOAD_SUCCESS, "the postload ended before both queries");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::fuzz_check(GKI_init() == 0, "GKI_init failed");
  g_callbacks = QXBT_CALLBACKS{};
  g_callbacks.size = sizeof(g_callbacks);
  g_callbacks.DiagMessage = fuzz_diag;
  QX_CBK_Init(&g_callbacks);
  for (uint8_t pool = 0; pool < GKI_NUM_TOTAL_BUF_POOLS; ++pool) g_free_at_start[pool] = GKI_poolfreecount(pool);
  bt_hc_cbacks = &kUpcalls;
  bthc_set_tx_sink_for_test(fuzz_tx_sink);
  btsnoop_set_clock(fuzz_snoop_clock);
  g_snoop_path = qxfuzz::fuzz_dir() + "/btsnoop_hci.log";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return -1;
  Input in;
  in.acl_query = (data[0] & 1) != 0;
  size_t commands = (data[0] >> 1) & 0x0F;
  in.cut_seed = data[1];
  size_t at = 2;
  for (size_t i = 0; i < commands && size - at >= 2; ++i, at += 2) in.opcodes.push_back(rd_le16(data + at));
  in.stream = data + at;
  in.stream_len = size - at;

  const Run whole = read_stream(in, false);
  check_order(in, whole);
  const Run cut = read_stream(in, true);
  if (!whole.short_of_buffers && !cut.short_of_buffers)
    qxfuzz::fuzz_check(whole == cut, "the stream read in pieces gave other results than read whole");
  check_query(in, whole);
  return 0;
}
