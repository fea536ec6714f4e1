// Ring-tone files: each input is a file the ring tone's RIFF/WAVE walk reads.
// A plain model of the walk over the same bytes in memory says what it must
// find: the status, the format of the last "fmt " chunk and where the
// samples start.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "qx_ring.h"

namespace {

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Model {
  int status = QX_RING_WAV_FMT_ERROR;
  unsigned channels = 0;
  unsigned rate = 0;
  uint64_t data_offset = 0;
};

Model model_walk(const uint8_t *data, size_t size) {
  Model m;
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    m.status = QX_RING_WAV_NOT_RIFF;
    return m;
  }
  uint64_t at = 12;
  bool have_fmt = false;
  unsigned bits = 0;
  for (;;) {
    if (at + 8 > size) return m;
    const uint8_t *chunk = data + at;
    const uint32_t len = le32(chunk + 4);
    at += 8;
    if (std::memcmp(chunk, "data", 4) == 0) break;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (at + 16 > size) return m;
      m.channels = le16(data + at + 2);
      m.rate = le32(data + at + 4);
      bits = le16(data + at + 14);
      have_fmt = true;
      at += len > 16 ? len : 16;
      continue;
    }
    at += len;
  }
  if (have_fmt && bits == 16) {
    m.status = QX_RING_WAV_OK;
    m.data_offset = at;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = qxfuzz::fuzz_write("ring.wav", data, size);
  FILE *file = std::fopen(path.c_str(), "rb");
  qxfuzz::fuzz_check(file != nullptr, "the input's file does not open");
  qx_ring_wav_t info{};
  const int status = qx_ring_wav_walk(file, &info);
  std::fclose(file);
  const Model want = model_walk(data, size);
  qxfuzz::fuzz_check(status == want.status, "the walk's verdict differs from the model's");
  if (status == QX_RING_WAV_OK) {
    qxfuzz::fuzz_check(info.channels == want.channels && info.rate == want.rate, "the format differs from the model's");
    qxfuzz::fuzz_check(static_cast<uint64_t>(info.data_offset) == want.data_offset,
                       "the samples start elsewhere than the model says");
  }
  return 0;
}
