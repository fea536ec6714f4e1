/*
 * Turns raw input into files and length-prefixed parts, and gives the targets their failure check
 * and buffer count. Every file lands in one temporary directory, which also becomes the library's
 * root once fuzz_root_path has run.
 */
#include "fuzz_input.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "gki.h"
#include "qx_log.h"
#include "qx_paths.h"
#include "temp_dir.h"

namespace qxfuzz {

namespace {

const qxtest::TempDir &fuzz_temp_dir() {
  static const qxtest::TempDir dir;
  return dir;
}

}  // namespace

const std::string &fuzz_dir() { return fuzz_temp_dir().path(); }

std::vector<std::vector<uint8_t>> fuzz_length_prefixed(const uint8_t *data, size_t size, size_t at, size_t count,
                                                       size_t max_len) {
  std::vector<std::vector<uint8_t>> parts;
  while (parts.size() < count && at + 2 <= size) {
    const size_t len = static_cast<size_t>((data[at] << 8) | data[at + 1]);
    at += 2;
    // With a length field of 10, 6 bytes left and a `max_len` of 4, the part is 4 bytes, and the
    // next length field is read right after those 4, not after the declared 10.
    const size_t n = std::min({len, size - at, max_len});
    parts.emplace_back(data + at, data + at + n);
    at += n;
  }
  return parts;
}

std::string fuzz_write(const std::string &relative, const uint8_t *data, size_t size) {
  return fuzz_temp_dir().write(relative, std::string(reinterpret_cast<const char *>(data), size));
}

std::string fuzz_root_path(const char *path) {
  qx_set_root_prefix(fuzz_dir().c_str());
  char full[512];
  fuzz_check(qx_default_path(full, sizeof(full), path) == 0, "the fuzz directory is too long for a root");
  return full;
}

void fuzz_log_off() { qx_log_set_enabled(0); }

void fuzz_check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "fuzz check failed: %s\n", what);
  // Static destructors do not run on abort, so the temporary directory outlives a failed check.
  abort();
}

uint32_t fuzz_buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

}  // namespace qxfuzz
