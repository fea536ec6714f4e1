// The product's calls of the phonebook HAL ("phonebook_access_client") in a
// stack's process (StackPair, StackGroup), each on the product's own thread;
// TopTable's pbc_* functions make them from the test. Every callback of the
// recording table is noted (stack_notes.h), with " off the BTIF task"
// appended when it came on another thread:
//   "pbc enable", "pbc connect <state>", "pbc download <state> <addr>",
//   "pbc contact <pbc_contact_text> <addr>" (then "pbc photo <hex>" for a
//   photo: the bytes it carried), "pbc size <access> <size>".
// A test binary includes this in one file.
//
// Calls:
//   "pbc_init" -> status(1)                 "pbc_cleanup" -> 1
//   "pbc_connect" addr(6) -> status(1)      "pbc_disconnect" addr(6) -> status(1)
//   "pbc_download" access(1) photo(1) max(2) offset(2) addr(6) -> status(1)
//   "pbc_stop" addr(6) -> status(1)         "pbc_total" access(1) -> status(1)
#pragma once

#include <string.h>

#include <string>

#include "bluetooth.h"
#include "bt_pbc.h"
#include "gki.h"
#include "pbc_contact_text.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {
namespace pbc_hal {

inline const btpbc_interface_t *pbc() {
  return static_cast<const btpbc_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("phonebook_access_client"));
}

inline void rec(std::string line) {
  if (GKI_get_taskid() != BTIF_TASK) line += " off the BTIF task";
  note(line);
}
inline std::string peer_text(const BD_ADDR *a) { return a == nullptr ? "-" : addr_text(*a); }

inline void rec_enable() { rec("pbc enable"); }
inline void rec_connect(uint32_t state) { rec("pbc connect " + std::to_string(state)); }
inline void rec_download(uint32_t state, const BD_ADDR *a) {
  rec("pbc download " + std::to_string(state) + " " + peer_text(a));
}
inline void rec_contact(const bt_pbc_contact_t *c, const BD_ADDR *a) {
  rec("pbc contact " + pbc_contact_text(*c) + " " + peer_text(a));
  if (c->photo_len != 0 && c->photo != nullptr) {
    std::string hex;
    char b[3];
    for (uint16_t i = 0; i < c->photo_len; ++i) {
      snprintf(b, sizeof(b), "%02x", c->photo[i]);
      hex += b;
    }
    note("pbc photo " + hex);
  }
}
inline void rec_size(uint32_t access, uint16_t size) {
  rec("pbc size " + std::to_string(access) + " " + std::to_string(size));
}

inline const bt_pbc_callbacks_t kRecorder = {sizeof(bt_pbc_callbacks_t), rec_enable, rec_connect, rec_download,
                                             rec_contact, rec_size};

inline bool addr_of(const Bytes &args, size_t at, BD_ADDR out) {
  if (args.size() < at + BD_ADDR_LEN) return false;
  memcpy(out, args.data() + at, BD_ADDR_LEN);
  return true;
}

QXTEST_PRODUCT_CALL(pbc_init) { return Bytes{static_cast<uint8_t>(pbc()->init(&kRecorder))}; }
QXTEST_PRODUCT_CALL(pbc_cleanup) {
  pbc()->cleanup();
  return Bytes{1};
}
QXTEST_PRODUCT_CALL(pbc_connect) {
  BD_ADDR a;
  if (!addr_of(args, 0, a)) return Bytes{};
  return Bytes{static_cast<uint8_t>(pbc()->connect(&a))};
}
QXTEST_PRODUCT_CALL(pbc_disconnect) {
  BD_ADDR a;
  if (!addr_of(args, 0, a)) return Bytes{};
  return Bytes{static_cast<uint8_t>(pbc()->disconnect(&a))};
}
QXTEST_PRODUCT_CALL(pbc_download) {
  BD_ADDR a;
  if (!addr_of(args, 6, a)) return Bytes{};
  const uint16_t max = static_cast<uint16_t>(args[2] | args[3] << 8);
  const uint16_t offset = static_cast<uint16_t>(args[4] | args[5] << 8);
  return Bytes{static_cast<uint8_t>(pbc()->start_pb_download(args[0], args[1], &a, max, offset))};
}
QXTEST_PRODUCT_CALL(pbc_stop) {
  BD_ADDR a;
  if (!addr_of(args, 0, a)) return Bytes{};
  return Bytes{static_cast<uint8_t>(pbc()->stop_pb_download(&a))};
}
QXTEST_PRODUCT_CALL(pbc_total) {
  if (args.empty()) return Bytes{};
  return Bytes{static_cast<uint8_t>(pbc()->get_pb_total(args[0]))};
}

}  // namespace pbc_hal
}  // namespace qxtest
