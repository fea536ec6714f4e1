// A recording application callback record (QXBT_CALLBACKS) for the adapter's
// slots 1 to 9: every delivery is kept with its arguments, the records it
// was given (copied during the call) and the delivering thread. One at a
// time; QX_CBK_Init(record()) installs it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qxbt_callbacks.h"

namespace qxtest {

struct AppEvent {
  std::string slot;             // "LocalDeviceInfo", "PairedDeviceInfo", ... "BtEnableState"
  std::string peer;             // "00:11:22:33:44:55" when the slot has an address
  std::vector<int64_t> values;  // the integer arguments in order
  std::string name;             // a name argument (PairingRequest, SspRequest)
  QXBT_LOCAL_DEVICE_INFO info{};
  std::vector<QXBT_DEVICE_ENTRY> list;
  std::optional<QXBT_INQUIRY_ENTRY> entry;
  pthread_t thread{};
};

class AppRecord {
 public:
  AppRecord();
  ~AppRecord();
  AppRecord(const AppRecord &) = delete;
  AppRecord &operator=(const AppRecord &) = delete;

  const QXBT_CALLBACKS *record() const { return &record_; }
  std::vector<AppEvent> events() const;
  std::vector<AppEvent> events_of(const std::string &slot) const;
  // Waits until `count` deliveries of the slot have come in all.
  bool wait_for(const std::string &slot, size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The first delivery of the slot whose values begin with `values`,
  // waiting up to `limit`.
  std::optional<AppEvent> wait_event(const std::string &slot, const std::vector<int64_t> &values,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void clear();

  static std::string text(const uint8_t *addr);
  static void add(AppEvent event);

 private:
  QXBT_CALLBACKS record_{};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<AppEvent> events_;
};

}  // namespace qxtest
