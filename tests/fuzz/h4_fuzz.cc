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
// the commands sent and the btsnoop log must not depend on the cuts. The
// buffers are checked as fuzz_hci.h says; at the end of each input every one
// is back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "bt_hci_bdroid.h"
#include "bt_hci_lib.h"
#include "bt_types.h"
#include "btsnoop.h"
#include "fuzz_hci.h"
#include "fuzz_input.h"
#include "hci.h"

namespace {

using qxfuzz::Bytes;
using qxfuzz::hci_fuzz_le16;

// The UART reader's largest batch.
constexpr size_t kReaderBatch = 2053;

// What one reading of the stream produced.
struct Run {
  qxfuzz::HciRecord hci;
  std::vector<Bytes> completions;  // events given to the input's internal commands
  size_t sent_at_start = 0;        // internal commands sent before the stream
  int32_t credits = 0;
  std::string snoop;
  bool operator==(const Run &o) const {
    return hci.delivered == o.hci.delivered && hci.sent == o.hci.sent && hci.postload == o.hci.postload &&
           hci.rx_invalid == o.hci.rx_invalid && completions == o.completions && credits == o.credits &&
           snoop == o.snoop;
  }
};

Run *g_run = nullptr;
std::deque<uint16_t> g_pending;  // the input's internal commands, in ring order
std::string g_snoop_path;

// The Command Complete of the oldest of the input's internal commands, or
// its failing Command Status in that shape.
void fuzz_int_cmd_cback(void *event) {
  auto *p = static_cast<BT_HDR *>(event);
  qxfuzz::fuzz_check(!g_pending.empty(), "a completion with none of the input's commands pending");
  // event(1) len(1) num_cmd(1) opcode(2) return parameters
  qxfuzz::fuzz_check(p->len >= 5 && p->data[0] == 0x0E, "a completion that is no Command Complete");
  qxfuzz::fuzz_check(hci_fuzz_le16(p->data + 3) == g_pending.front(), "a completion out of ring order");
  g_pending.pop_front();
  g_run->completions.emplace_back(p->data, p->data + p->len);
  qxfuzz::hci_fuzz_free(p);
}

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
    auto *p = static_cast<BT_HDR *>(qxfuzz::hci_fuzz_alloc(sizeof(BT_HDR) + BT_HDR_TX_HEADROOM + 3));
    qxfuzz::fuzz_check(p != nullptr, "no buffer for an internal command");
    // opcode(2) len(1)
    p->event = BT_EVT_TO_LM_HCI_CMD;
    p->len = 3;
    p->offset = BT_HDR_TX_HEADROOM;
    p->layer_specific = 0;
    p->data[p->offset] = static_cast<uint8_t>(opcode);
    p->data[p->offset + 1] = static_cast<uint8_t>(opcode >> 8);
    p->data[p->offset + 2] = 0;
    bool queued = hci_h4_send_int_cmd(opcode, p, fuzz_int_cmd_cback) == 1;
    qxfuzz::fuzz_check(queued == (room > 0), "the ring took more or fewer than eight internal commands");
    if (queued) {
      g_pending.push_back(opcode);
      --room;
    } else {
      qxfuzz::hci_fuzz_free(p);
    }
  }
}

Run read_stream(const Input &in, bool small_cuts) {
  Run run;
  g_run = &run;
  g_pending.clear();
  qxfuzz::HciRecord &hci = qxfuzz::hci_fuzz_begin();
  btsnoop_open(g_snoop_path.c_str(), false);
  start_commands(in);
  run.sent_at_start = hci.sent.size();

  if (small_cuts) {
    Cuts cuts(in.cut_seed);
    for (size_t at = 0, n; at < in.stream_len; at += n) {
      n = std::min(cuts.next(), in.stream_len - at);
      qxfuzz::hci_fuzz_receive(in.stream + at, n, n);
    }
  } else {
    qxfuzz::hci_fuzz_receive(in.stream, in.stream_len, kReaderBatch);
  }

  run.credits = num_hci_cmd_pkts;
  btsnoop_close();
  run.snoop = read_file(g_snoop_path);
  check_snoop(run.snoop);
  qxfuzz::hci_fuzz_end();
  run.hci = hci;
  g_run = nullptr;
  return run;
}

// Events and SCO packets reach the stack as the controller sent them and in
// its order: each appears in the stream, with its type byte, after the one
// before it.
void check_order(const Input &in, const Run &run) {
  const uint8_t *from = in.stream;
  const uint8_t *end = in.stream + in.stream_len;
  for (const Bytes &r : run.hci.delivered) {
    uint16_t event = hci_fuzz_le16(r.data());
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
  const std::vector<Bytes> &sent = run.hci.sent;
  const std::vector<int> &postload = run.hci.postload;
  if (!in.acl_query) {
    qxfuzz::fuzz_check(postload.empty() && sent.size() == run.sent_at_start,
                       "the postload moved with no query started");
    return;
  }
  qxfuzz::fuzz_check(!sent.empty() && sent[0] == read_buffer_size, "the query did not ask Read Buffer Size");
  size_t later = sent.size() - run.sent_at_start;
  qxfuzz::fuzz_check(later <= 1, "more than one command sent while receiving");
  if (later == 1)
    qxfuzz::fuzz_check(sent.back() == le_read_buffer_size, "the query's second command is not LE Read Buffer Size");
  qxfuzz::fuzz_check(postload.size() <= 1, "the query ended the postload more than once");
  if (!postload.empty())
    qxfuzz::fuzz_check(later == 1 && postload[0] == BT_HC_POSTLOAD_SUCCESS, "the postload ended before both queries");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::hci_fuzz_setup();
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
  for (size_t i = 0; i < commands && size - at >= 2; ++i, at += 2) in.opcodes.push_back(hci_fuzz_le16(data + at));
  in.stream = data + at;
  in.stream_len = size - at;

  const Run whole = read_stream(in, false);
  check_order(in, whole);
  const Run cut = read_stream(in, true);
  if (!whole.hci.short_of_buffers && !cut.hci.short_of_buffers)
    qxfuzz::fuzz_check(whole == cut, "the stream read in pieces gave other results than read whole");
  check_query(in, whole);
  return 0;
}
