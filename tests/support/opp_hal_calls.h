// The product's calls of the object push HAL ("opp") in a stack's process
// (StackPair, StackGroup), each on the product's own thread; TopTable's
// opp_* functions make them from the test. Every callback of the recording
// table is noted (stack_notes.h), with " off the BTIF task" appended when it
// came on another thread, as
//   "enable", "state <state>[ <addr>]",
//   "access <name> <type or -> <device name or -> <addr>",
//   "progress <direction> <bytes> <size>", "result <result> <reserved>".
// A test binary includes this in one file.
//
// Calls:
//   "opp_init" -> status(1)            "opp_cleanup" -> 1
//   "opp_upload" addr(6) path...      -> status(1)   (start_upload)
//   "opp_confirm" access(1) path...   -> status(1)   (confirm_download)
//   "opp_stop_upload" / "opp_stop_download" -> status(1)
#pragma once

#include <string>

#include "bluetooth.h"
#include "bt_opp.h"
#include "gki.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {
namespace opp_hal {

inline const btopp_interface_t *opp() {
  return static_cast<const btopp_interface_t *>(bluetooth__get_bluetooth_interface()->get_profile_interface("opp"));
}

inline void rec(std::string line) {
  if (GKI_get_taskid() != BTIF_TASK) line += " off the BTIF task";
  note(line);
}
inline void rec_enable() { rec("enable"); }
inline void rec_state(int state, const uint8_t *addr) {
  rec("state " + std::to_string(state) + (addr != nullptr ? " " + addr_text(addr) : ""));
}
inline void rec_access(const char *name, const char *type, const char *dev, const uint8_t *addr) {
  rec(std::string("access ") + name + " " + (type != nullptr ? type : "-") + " " + (dev != nullptr ? dev : "-") +
      " " + addr_text(addr));
}
inline void rec_progress(int dir, int bytes, int size) {
  rec("progress " + std::to_string(dir) + " " + std::to_string(bytes) + " " + std::to_string(size));
}
inline void rec_result(int result, int reserved) {
  rec("result " + std::to_string(result) + " " + std::to_string(reserved));
}

inline const bt_opp_callbacks_t kRecorder = {sizeof(bt_opp_callbacks_t), rec_enable, rec_state, rec_access,
                                             rec_progress, rec_result};

QXTEST_PRODUCT_CALL(opp_init) { return Bytes{static_cast<uint8_t>(opp()->init(&kRecorder))}; }
QXTEST_PRODUCT_CALL(opp_cleanup) {
  opp()->cleanup();
  return Bytes{1};
}
QXTEST_PRODUCT_CALL(opp_upload) {
  if (args.size() < 6) return Bytes{};
  const std::string path(args.begin() + 6, args.end());
  return Bytes{static_cast<uint8_t>(opp()->start_upload(path.c_str(), args.data()))};
}
QXTEST_PRODUCT_CALL(opp_confirm) {
  if (args.empty()) return Bytes{};
  const std::string path(args.begin() + 1, args.end());
  return Bytes{static_cast<uint8_t>(opp()->confirm_download(args[0], path.c_str()))};
}
QXTEST_PRODUCT_CALL(opp_stop_upload) { return Bytes{static_cast<uint8_t>(opp()->stop_upload())}; }
QXTEST_PRODUCT_CALL(opp_stop_download) { return Bytes{static_cast<uint8_t>(opp()->stop_download())}; }

}  // namespace opp_hal
}  // namespace qxtest
