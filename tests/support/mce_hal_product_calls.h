// The product's calls of the message access HAL ("map_client") in a stack's
// process (StackPair, StackGroup), each on the product's own thread;
// TopTable's mce_* functions make them from the test. Every callback of the
// recording table is noted (stack_notes.h) as
//   "mce state <state> <reason>", "mce recv <handle> <body length> <index>/<total>",
//   "mce new <report> <handle> <type> <folder>", "mce download <status>",
//   "mce send <number> <status>", "mce delete <handle> <status>",
//   "mce read <handle> <status>", "mce notify <state>",
// each also as "mce@<peer> <the same>" (the peer the call names), and, for
// a call that did not come on the BTIF task's thread, also
// "mce off the BTIF thread". A test binary includes this in one file.
//
// Calls (addresses as given, lengths little-endian):
//   "mce_init" -> status(1)                 "mce_cleanup" -> 1
//   "mce_download_all" addr(6) type(1) folder(1) detail(1) max(2) -> status(1)
//   "mce_download_one" addr(6) type(1) folder(1) max(2) handle... -> status(1)
//   "mce_notification" addr(6) on(1) -> status(1)
//   "mce_send" addr(6) number_len(1) number text -> status(1)
//   "mce_delete" addr(6) folder(1) handle... -> status(1)
//   "mce_read_status" addr(6) folder(1) value(1) handle... -> status(1)
//   "mce_interrupt" addr(6) / "mce_disconnect_all" addr(6) -> status(1)
//   "mce_is_notification_req" -> flag(1)
//   "mce_queue_head" -> uuid(2, high byte first): the connect queue's head
//     once the BTIF task has handled what was posted before the call and
//     the queue changes that posted
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "bluetooth.h"
#include "bt_mce.h"
#include "btif_profile_queue.h"
#include "stack_clock.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {
namespace mce_hal {

inline const btmce_interface_t *mce() {
  return static_cast<const btmce_interface_t *>(
      bluetooth__get_bluetooth_interface()->get_profile_interface("map_client"));
}

inline std::thread::id g_btif_thread;

inline void mnote(const uint8_t *peer, const std::string &line) {
  if (std::this_thread::get_id() != g_btif_thread) note("mce off the BTIF thread");
  note("mce " + line);
  note("mce@" + (peer != nullptr ? addr_text(peer) : std::string("null")) + " " + line);
}
inline std::string txt(const char *p, int len) { return p == nullptr || len <= 0 ? "\"\"" : std::string(p, len); }

inline const bt_mce_callbacks_t kRecorder = {
    sizeof(bt_mce_callbacks_t),
    [] { note("mce reserved slot called"); },
    [](const uint8_t *peer, int state, int reason) {
      mnote(peer, "state " + std::to_string(state) + " " + std::to_string(reason));
    },
    [](const uint8_t *peer, const btmce_msg_item_t *item, int total) {
      const btmce_field_t &h = item->field[BTMCE_F_HANDLE];
      mnote(peer, "recv " + txt(h.p, h.len) + " " + std::to_string(item->body_len) + " " + std::to_string(item->index) +
            "/" + std::to_string(total));
    },
    [](const uint8_t *peer, int report, const char *handle, int len, int type, int folder) {
      mnote(peer, "new " + std::to_string(report) + " " + txt(handle, len) + " " + std::to_string(type) + " " +
            std::to_string(folder));
    },
    [](const uint8_t *peer, int status) { mnote(peer, "download " + std::to_string(status)); },
    [](const uint8_t *peer, const char *number, int len, int status) {
      mnote(peer, "send " + txt(number, len) + " " + std::to_string(status));
    },
    [](const uint8_t *peer, const char *handle, int len, int status) {
      mnote(peer, "delete " + txt(handle, len) + " " + std::to_string(status));
    },
    [](const uint8_t *peer, const char *handle, int len, int status) {
      mnote(peer, "read " + txt(handle, len) + " " + std::to_string(status));
    },
    [](const uint8_t *peer, int state) { mnote(peer, "notify " + std::to_string(state)); },
};

inline Bytes status(int s) { return Bytes{static_cast<uint8_t>(s)}; }
inline std::string rest(const Bytes &args, size_t from) {
  return from < args.size() ? std::string(args.begin() + static_cast<long>(from), args.end()) : std::string();
}

QXTEST_PRODUCT_CALL(mce_init) {
  g_btif_thread = hal_btif_thread();
  return status(mce()->init(&kRecorder));
}
QXTEST_PRODUCT_CALL(mce_cleanup) {
  mce()->cleanup();
  return Bytes{1};
}
QXTEST_PRODUCT_CALL(mce_download_all) {
  if (args.size() < 11) return Bytes{};
  return status(mce()->download_all_msg(args.data(), args[6], args[7], args[8], args[9] | args[10] << 8));
}
QXTEST_PRODUCT_CALL(mce_download_one) {
  if (args.size() < 10) return Bytes{};
  const std::string h = rest(args, 10);
  return status(mce()->download_one_msg(args.data(), h.c_str(), static_cast<int>(h.size()), args[6], args[7],
                                        args[8] | args[9] << 8));
}
QXTEST_PRODUCT_CALL(mce_notification) {
  if (args.size() < 7) return Bytes{};
  return status(mce()->reg_notification(args.data(), args[6]));
}
QXTEST_PRODUCT_CALL(mce_send) {
  if (args.size() < 7 || args.size() < 7u + args[6]) return Bytes{};
  const std::string number(args.begin() + 7, args.begin() + 7 + args[6]);
  const std::string text = rest(args, 7u + args[6]);
  return status(mce()->send_msg(args.data(), text.c_str(), static_cast<int>(text.size()), number.c_str(),
                                static_cast<int>(number.size())));
}
QXTEST_PRODUCT_CALL(mce_delete) {
  if (args.size() < 7) return Bytes{};
  const std::string h = rest(args, 7);
  return status(mce()->delete_msg(args.data(), args[6], h.c_str(), static_cast<int>(h.size())));
}
QXTEST_PRODUCT_CALL(mce_read_status) {
  if (args.size() < 8) return Bytes{};
  const std::string h = rest(args, 8);
  return status(mce()->chg_read_status(args.data(), args[6], h.c_str(), static_cast<int>(h.size()), args[7]));
}
QXTEST_PRODUCT_CALL(mce_interrupt) {
  if (args.size() < 6) return Bytes{};
  return status(mce()->interrupt(args.data()));
}
QXTEST_PRODUCT_CALL(mce_disconnect_all) {
  if (args.size() < 6) return Bytes{};
  return status(mce()->disconnect_all(args.data()));
}
QXTEST_PRODUCT_CALL(mce_is_notification_req) { return status(mce()->is_notification_req()); }
QXTEST_PRODUCT_CALL(mce_queue_head) {
  hal_sync_btif();
  hal_sync_btif();
  const uint16_t uuid = btif_queue_active_uuid();
  return Bytes{static_cast<uint8_t>(uuid >> 8), static_cast<uint8_t>(uuid)};
}

}  // namespace mce_hal
}  // namespace qxtest
