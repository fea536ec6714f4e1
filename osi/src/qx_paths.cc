/*
 * Puts a process-wide root prefix, read from the environment on first use and replaceable later,
 * in front of paths.
 */
#include "qx_paths.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qx_assert.h"

namespace {

// secure_getenv: a set-user-id host process never takes its paths from the
// environment.
std::string &qx_root() {
  static std::string root = [] {
    const char *value = secure_getenv("QXBT_ROOT");
    return std::string(value != nullptr ? value : "");
  }();
  return root;
}

}  // namespace

extern "C" const char *qx_root_prefix(void) { return qx_root().c_str(); }

extern "C" int qx_default_path(char *buf, size_t size, const char *path) {
  QX_ASSERT(buf != NULL);
  QX_ASSERT(path != NULL);
  if (size == 0) return -1;
  int n = snprintf(buf, size, "%s%s", qx_root().c_str(), path);
  // snprintf returns the full length without the terminator, so n equal to size is already cut:
  // "/a" plus "/b" needs a size of 5.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

extern "C" void qx_set_root_prefix(const char *prefix) { qx_root() = prefix != nullptr ? prefix : ""; }
