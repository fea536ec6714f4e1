#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

#include "temp_dir.h"

namespace qxfuzz {

namespace {

const qxtest::TempDir &fuzz_temp_dir() {
  static const qxtest::TempDir dir;
  return dir;
}

}  // namespace

const std::string &fuzz_dir() { return fuzz_temp_dir().path(); }

std::string fuzz_write(const std::string &relative, const uint8_t *data, size_t size) {
  return fuzz_temp_dir().write(relative, std::string(reinterpret_cast<const char *>(data), size));
}

void fuzz_check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "fuzz check failed: %s\n", what);
  abort();
}

}  // namespace qxfuzz
