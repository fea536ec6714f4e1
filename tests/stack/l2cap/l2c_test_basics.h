// What the direct L2CAP tests share: the test peer's address and link
// handle, the test user's PSM and the peer's channel, and text helpers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bt_types.h"

namespace l2cbasics {

using Bytes = std::vector<uint8_t>;

constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kHandle = 0x0042;
constexpr uint16_t kPsm = 0x1001;
constexpr uint16_t kRemoteCid = 0x0050;

inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *f, ...) {
  char line[200];
  va_list ap;
  va_start(ap, f);
  vsnprintf(line, sizeof(line), f, ap);
  va_end(ap);
  return line;
}

inline std::string hex(const Bytes &b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) s += fmt(i ? " %02x" : "%02x", b[i]);
  return s;
}

}  // namespace l2cbasics
