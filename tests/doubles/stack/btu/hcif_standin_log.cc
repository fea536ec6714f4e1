// The HCI receivers' log of the tests (see the header).
#include "hcif_standin_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

namespace {
// Formats each call to text and appends it to one list, which a mutex guards so that calls from
// several threads keep a single order. Readers get a copy, so later calls or a reset cannot
// disturb what they hold. The address and hex helpers only build strings and take no lock.
std::mutex g_mutex;
std::vector<std::string> g_calls;
}  // namespace

void hcif_standin_record(const char *fmt, ...) {
  // Longer text is cut to 511 characters.
  char line[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof(line), fmt, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.emplace_back(line);
}

std::vector<std::string> hcif_standin_calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

void hcif_standin_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
}

std::string hcif_standin_addr(const uint8_t *bd_addr) {
  if (bd_addr == nullptr) return "null";
  char text[18];
  snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3],
           bd_addr[4], bd_addr[5]);
  return text;
}

std::string hcif_standin_hex(const uint8_t *p, size_t len) {
  if (p == nullptr) return "null";
  std::string out;
  char byte[4];
  for (size_t i = 0; i < len; ++i) {
    snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x", p[i]);
    out += byte;
  }
  return out;
}

void hcif_standin_record_result(const char *name, const uint8_t *p, size_t len, bool summarise) {
  // The length is tested first, so p is not read when it is 0; that case is logged as status 0x00.
  if (len == 0 || p[0] != 0) {
    hcif_standin_record("%s(status 0x%02x)", name, len == 0 ? 0 : p[0]);
    return;
  }
  if (summarise) {
    unsigned sum = 0;
    for (size_t i = 0; i < len; ++i) sum += p[i];
    // Bytes 00 02 03 give "3 bytes, sum 0x5".
    hcif_standin_record("%s(%zu bytes, sum 0x%x)", name, len, sum);
    return;
  }
  hcif_standin_record("%s(%s)", name, hcif_standin_hex(p, len).c_str());
}
