// fuzz: WRAP=GKI_os_malloc,GKI_os_free
// The vCard reader over a phone's phonebook object:
//
//   repeat(1) chunk_sizes(4 x 2, big-endian) text
//
// The object is a 2.1 header and `text` repeated (repeat % 64) + 1 times,
// so that an input of a few kilobytes can be a line of megabytes. It is fed
// twice: in the largest chunks the reader takes, and in chunks of the
// given sizes (cycled; 0 counts as 1), each time through BTA_OpParseCard,
// BTA_OpParseCardContinue and BTA_OpParseComplete. When no chunk was
// refused (a parse error drops the rest of its chunk, so only then must the
// feeds agree), both feeds deliver the same cards. Every photo block is
// freed by its consumer or at completion, no allocation passes what the
// reader's bounds allow, and the reader's live memory stays under that
// limit however long a line is.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bta_op_api.h"
#include "fuzz_input.h"
#include "gki.h"

namespace {

using qxfuzz::fuzz_check;

// The line buffer's largest size (a 65535-byte value, doubled from 128)
// and a little more for the photo copy.
constexpr size_t kMemoryLimit = 2 * 131072 + 65536;

size_t g_live_blocks = 0;
size_t g_live_bytes = 0;
std::vector<std::pair<void *, size_t>> g_sizes;

struct Feed {
  std::vector<std::string> cards;
  bool refused = false;
};
Feed *g_feed = nullptr;

std::string record_of(const bta_op_card_t &c) {
  bta_op_card_t copy;
  memcpy(&copy, &c, sizeof(copy));
  copy.photo = nullptr;
  std::string out(reinterpret_cast<const char *>(&copy), sizeof(copy));
  if (c.photo != nullptr) out.append(reinterpret_cast<const char *>(c.photo), c.photo_len);
  return out;
}

void take_card(uint16_t event, bta_op_card_t *p_card) {
  if (event != BTA_OPC_PB_STRCUT_EVT) return;
  fuzz_check(p_card->photo == nullptr || p_card->photo[p_card->photo_len] == 0, "photo block not terminated");
  fuzz_check((p_card->photo == nullptr) == (p_card->photo_len == 0), "photo length without block");
  g_feed->cards.push_back(record_of(*p_card));
  GKI_os_free(p_card->photo);  // the consumer's
  p_card->photo = nullptr;
}

Feed feed(const std::string &object, const uint16_t *sizes, size_t n_sizes, size_t header_len) {
  Feed f;
  g_feed = &f;
  uint8_t num = 10;
  size_t at = 0;
  for (size_t i = 0; at < object.size(); ++i) {
    size_t n = sizes[i % n_sizes] == 0 ? 1 : sizes[i % n_sizes];
    if (i == 0) n += header_len;  // the first chunk holds the header
    if (n > object.size() - at) n = object.size() - at;
    if (n > 65535) n = 65535;
    auto *p = reinterpret_cast<uint8_t *>(const_cast<char *>(object.data() + at));
    const uint8_t r = i == 0 ? BTA_OpParseCard(nullptr, &num, p, static_cast<uint16_t>(n), take_card)
                             : BTA_OpParseCardContinue(nullptr, &num, p, static_cast<uint16_t>(n), take_card);
    if (r != 0) f.refused = true;
    fuzz_check(g_live_bytes <= kMemoryLimit, "the reader's memory passed its limit");
    at += n;
  }
  BTA_OpParseComplete();
  g_feed = nullptr;
  return f;
}

}  // namespace

extern "C" void *__real_GKI_os_malloc(uint32_t size);
extern "C" void __real_GKI_os_free(void *p_mem);

extern "C" void *__wrap_GKI_os_malloc(uint32_t size) {
  fuzz_check(size <= 131072 + 1, "an allocation past the reader's bounds");
  void *p = __real_GKI_os_malloc(size);
  if (p != nullptr) {
    ++g_live_blocks;
    g_live_bytes += size;
    g_sizes.emplace_back(p, size);
  }
  return p;
}

extern "C" void __wrap_GKI_os_free(void *p_mem) {
  if (p_mem == nullptr) return;
  for (size_t i = 0; i < g_sizes.size(); ++i) {
    if (g_sizes[i].first != p_mem) continue;
    --g_live_blocks;
    g_live_bytes -= g_sizes[i].second;
    g_sizes[i] = g_sizes.back();
    g_sizes.pop_back();
    break;
  }
  __real_GKI_os_free(p_mem);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) return 0;
  const int repeat = data[0] % 64 + 1;
  uint16_t sizes[4];
  for (int i = 0; i < 4; ++i) sizes[i] = static_cast<uint16_t>((data[1 + 2 * i] << 8) | data[2 + 2 * i]);
  const std::string header = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
  const std::string text(reinterpret_cast<const char *>(data + 9), size - 9);
  std::string object = header;
  for (int i = 0; i < repeat; ++i) object += text;

  const size_t blocks_before = g_live_blocks;
  const uint16_t largest[] = {65535};
  const Feed whole = feed(object, largest, 1, 0);
  fuzz_check(g_live_blocks == blocks_before, "a block outlived the whole feed");
  const Feed split = feed(object, sizes, 4, header.size());
  fuzz_check(g_live_blocks == blocks_before, "a block outlived the split feed");
  if (!whole.refused && !split.refused) fuzz_check(whole.cards == split.cards, "the split feed's cards differ");
  return 0;
}
