// The vCard reader fed from memory as the phonebook download feeds it: in
// the chunks of an OBEX GET's bodies, each through BTA_OpParseCard (the
// first) or BTA_OpParseCardContinue, then BTA_OpParseComplete. Three
// objects: a phonebook of 1,000 cards, one card with a 1 MB PHOTO (past the
// photo bound, so dropped), and lines of 1 and 5 MB without ":" (skipped). Bytes
// per second per object; with the line buffer growing by doubling the cost
// stays linear in the line's length.
//
//   bench_vcard_reader [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bta_op_api.h"
#include "gki.h"

namespace {

constexpr size_t kGetBody = 8103;  // an OBEX GET's body in an 8106-byte packet

size_t g_cards = 0;

void count_card(uint16_t event, bta_op_card_t *p_card) {
  if (event != BTA_OPC_PB_STRCUT_EVT) return;
  ++g_cards;
  GKI_os_free(p_card->photo);
  p_card->photo = nullptr;
}

std::string phonebook(int cards) {
  std::string out;
  for (int i = 0; i < cards; ++i) {
    const std::string n = std::to_string(i);
    out += "BEGIN:VCARD\r\nVERSION:2.1\r\n";
    out += "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=4D=C3=BC=6C=6C=65=72" + n + ";=4A=C3=\r\n=B6=72=67;;;\r\n";
    out += "FN:J\xc3\xb6rg M\xc3\xbcller " + n + "\r\n";
    out += "TEL;CELL:+49170" + n + "\r\nTEL;HOME:+4930" + n + "\r\nTEL;WORK;VOICE:+4989" + n + "\r\n";
    out += "EMAIL;INTERNET:j" + n + "@example.com\r\n";
    if (i % 10 == 0) {
      out += "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n";
      for (int l = 0; l < 40; ++l) out += " /9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////\r\n";
      out += "\r\n";
    }
    out += "X-IRMC-CALL-DATETIME;MISSED:20240105T1015" + std::to_string(10 + i % 50) + "\r\n";
    out += "END:VCARD\r\n";
  }
  return out;
}

std::string big_photo() {
  std::string out = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Photo;Big\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:";
  out += std::string(1 << 20, 'Q');
  out += "\r\nTEL;CELL:1\r\nEND:VCARD\r\n";
  return out;
}

std::string line_without_colon(size_t mb) {
  std::string out = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
  out += std::string(mb << 20, 'x');
  out += "\r\nN:After;Line\r\nEND:VCARD\r\n";
  return out;
}

void feed(const std::string &object) {
  uint8_t num = 10;
  for (size_t at = 0, i = 0; at < object.size(); ++i) {
    const size_t n = std::min(kGetBody, object.size() - at);
    auto *p = reinterpret_cast<uint8_t *>(const_cast<char *>(object.data() + at));
    if (i == 0)
      BTA_OpParseCard(nullptr, &num, p, static_cast<uint16_t>(n), count_card);
    else
      BTA_OpParseCardContinue(nullptr, &num, p, static_cast<uint16_t>(n), count_card);
    at += n;
  }
  BTA_OpParseComplete();
}

void run(benchmark::State &state, const std::string &object, size_t cards) {
  for (auto _ : state) {
    g_cards = 0;
    feed(object);
    if (g_cards != cards) state.SkipWithError("cards lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(object.size()));
  state.counters["cards"] = static_cast<double>(g_cards);
}

void BM_phonebook_1000(benchmark::State &state) {
  static const std::string object = phonebook(1000);
  run(state, object, 1000);
}
void BM_photo_1mb(benchmark::State &state) {
  static const std::string object = big_photo();
  run(state, object, 1);
}
// 1 and 5 MB: the same rate for both shows the cost linear in the length.
void BM_line_without_colon(benchmark::State &state) {
  const std::string object = line_without_colon(static_cast<size_t>(state.range(0)));
  run(state, object, 1);
}

BENCHMARK(BM_phonebook_1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_photo_1mb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_line_without_colon)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
