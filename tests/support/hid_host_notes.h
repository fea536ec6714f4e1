// The HID host protocol's events as note lines (stack_notes.h) in a stack's
// process: "host <event> <data>" and, with a buffer, its bytes as compact
// hexadecimal ("host 3 1 03112233"); the buffer is freed.
#pragma once

#include <stdio.h>

#include <string>

#include "gki.h"
#include "hidh_api.h"
#include "stack_notes.h"

namespace qxtest {

inline std::string hid_compact_hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

inline void hid_host_note(uint8_t, const BD_ADDR, uint8_t event, uint32_t data, BT_HDR *p_buf) {
  std::string line = "host " + std::to_string(event) + " " + std::to_string(data);
  if (p_buf != nullptr) {
    line += " " + hid_compact_hex(p_buf->data + p_buf->offset, p_buf->len);
    GKI_freebuf(p_buf);
  }
  note(line);
}

}  // namespace qxtest
