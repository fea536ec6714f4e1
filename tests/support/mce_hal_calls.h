// The message access HAL seen from both sides: a recording bt_mce_callbacks
// table (each call as a line, with the thread it came on), and, for direct
// tests that link with "WRAP=" of the module's API, a scripted module that
// records each BTA_Mce* call as a line and does nothing else. Include it in
// one test file per executable.
//
//   callback lines: "state <state> <reason>", "recv <handle> <body> <index>/<total>",
//     "new <report> <handle> <type> <folder>", "download <status>",
//     "send <number> <status>", "delete <handle> <status>",
//     "read <handle> <status>", "notify <state>"
//   module lines: "Enable", "Register <name>", "Discover", "Open <type> <folder>
//     <detail> <all> <one> <notif> <del> <chg> <value> <max> <handle>",
//     "Update ...(as Open)", "FolderListing <h> <first>", "RegNotification <h> <on>",
//     "Disconnect <h>", "Interrupt <h>", "DownloadOne <handle> <type> <folder> <detail>",
//     "Send <text> <number>", "Delete <folder> <handle>", "ChgRead <folder> <handle> <value>",
//     "Cleanup"
#pragma once

#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bt_mce.h"
#include "bta_mce_api.h"
#include "text_format.h"

namespace qxtest {
namespace mcehal {

using Lines = std::vector<std::string>;

class Recorder {
 public:
  void add(const std::string &line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    threads_.push_back(std::this_thread::get_id());
  }
  Lines take() {
    std::lock_guard<std::mutex> lock(mu_);
    Lines out;
    out.swap(lines_);
    threads_.clear();
    return out;
  }
  Lines peek() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }
  bool wait_for(const std::string &line, int limit_ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const std::string &l : lines_)
          if (l == line) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  bool wait_count(size_t n, int limit_ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (lines_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::mutex mu_;
  Lines lines_;
  std::vector<std::thread::id> threads_;
};

inline Recorder &calls() {
  static Recorder r;
  return r;
}
inline Recorder &module() {
  static Recorder r;
  return r;
}

inline std::string text(const char *p, int len) {
  return p == nullptr ? "-" : std::string(p, static_cast<size_t>(len));
}

// Calls of the callback table's first slot, which nothing may call; counted
// apart from the recorded lines, which tests also drop unread.
inline std::atomic<int> &reserved_calls() {
  static std::atomic<int> n{0};
  return n;
}

inline const bt_mce_callbacks_t kCallbacks = {
    sizeof(bt_mce_callbacks_t),
    [] {
      reserved_calls().fetch_add(1);
      calls().add("reserved");
    },
    [](const uint8_t *, int state, int reason) { calls().add(fmt("state %d %d", state, reason)); },
    [](const uint8_t *, const btmce_msg_item_t *item, int total) {
      const btmce_field_t &h = item->field[BTMCE_F_HANDLE];
      calls().add(fmt("recv %s %s %d/%d", text(h.p, h.len).c_str(),
                      item->p_body != nullptr ? std::string(item->p_body, item->body_len).c_str() : "-", item->index,
                      total));
    },
    [](const uint8_t *, int report, const char *handle, int len, int type, int folder) {
      calls().add(fmt("new %d %s %d %d", report, text(handle, len).c_str(), type, folder));
    },
    [](const uint8_t *, int status) { calls().add(fmt("download %d", status)); },
    [](const uint8_t *, const char *number, int len, int status) {
      calls().add(fmt("send %s %d", len > 0 ? text(number, len).c_str() : "\"\"", status));
    },
    [](const uint8_t *, const char *handle, int len, int status) {
      calls().add(fmt("delete %s %d", text(handle, len).c_str(), status));
    },
    [](const uint8_t *, const char *handle, int len, int status) {
      calls().add(fmt("read %s %d", text(handle, len).c_str(), status));
    },
    [](const uint8_t *, int state) { calls().add(fmt("notify %d", state)); },
};

inline std::string ops(uint32_t type, uint32_t folder, uint8_t detail, uint8_t all, uint8_t one, uint8_t notif,
                       uint8_t del, uint8_t chg, uint8_t value, uint16_t max, const char *handle) {
  return fmt("%u %u %u %u %u %u %u %u %u %u %s", type, folder, detail, all, one, notif, del, chg, value, max,
             handle != nullptr && handle[0] != '\0' ? handle : "-");
}

}  // namespace mcehal
}  // namespace qxtest

#ifdef QXTEST_MCE_SCRIPTED_MODULE
// The scripted module: the HAL's calls of the module's API, recorded.
extern "C" {
using qxtest::mcehal::module;
using qxtest::mcehal::ops;
using qxtest::fmt;
uint8_t __wrap_BTA_MceEnable(tBTA_MCE_CBACK *) {
  module().add("Enable");
  return 0;
}
uint8_t __wrap_BTA_MceRegister(const char *p_name) {
  module().add(fmt("Register %s", p_name));
  return 0;
}
uint8_t __wrap_BTA_MceGetRemoteMasInstances(const BD_ADDR) {
  module().add("Discover");
  return 0;
}
uint8_t __wrap_BTA_MceOpen(const BD_ADDR, uint32_t msg_type, uint32_t folder, uint8_t detail, uint8_t download_all,
                           const char *p_msg_handle, uint8_t download_one, uint8_t notification, uint8_t del,
                           uint8_t chg_read, uint8_t read_value, uint16_t max_list_count) {
  module().add("Open " + ops(msg_type, folder, detail, download_all, download_one, notification, del, chg_read,
                             read_value, max_list_count, p_msg_handle));
  return 0;
}
uint8_t __wrap_BTA_MceUpdateParam(const char *p_msg_handle, uint32_t msg_type, uint32_t folder, uint8_t detail,
                                  uint8_t download_all, uint8_t download_one, uint8_t notification, uint8_t del,
                                  uint8_t chg_read, uint8_t read_value, uint16_t max_list_count) {
  module().add("Update " + ops(msg_type, folder, detail, download_all, download_one, notification, del, chg_read,
                               read_value, max_list_count, p_msg_handle));
  return 0;
}
uint8_t __wrap_BTA_MceFolderListing(uint16_t handle, uint8_t first) {
  module().add(fmt("FolderListing %u %u", handle, first));
  return 0;
}
uint8_t __wrap_BTA_MceRegNotification(uint16_t handle, uint8_t on) {
  module().add(fmt("RegNotification %u %u", handle, on));
  return 0;
}
uint8_t __wrap_BTA_MceDisconnect(uint16_t handle) {
  module().add(fmt("Disconnect %u", handle));
  return 0;
}
uint8_t __wrap_BTA_MceInterrupt(uint16_t handle) {
  module().add(fmt("Interrupt %u", handle));
  return 0;
}
uint8_t __wrap_BTA_MceDownloadOneMsg(const char *p_msg_handle, uint32_t msg_type, uint32_t folder, uint8_t detail,
                                     uint8_t, uint8_t) {
  module().add(fmt("DownloadOne %s %u %u %u", p_msg_handle, msg_type, folder, detail));
  return 0;
}
uint8_t __wrap_BTA_MceSendMsg(const char *p_text, uint16_t text_len, const char *p_number, uint16_t number_len) {
  module().add(fmt("Send %s %s", std::string(p_text, text_len).c_str(), std::string(p_number, number_len).c_str()));
  return 0;
}
uint8_t __wrap_BTA_MceDeleteMsg(uint32_t folder, const char *p_msg_handle, uint8_t len) {
  module().add(fmt("Delete %u %s", folder, std::string(p_msg_handle, len).c_str()));
  return 0;
}
uint8_t __wrap_BTA_MceChgReadStatus(uint32_t folder, const char *p_msg_handle, uint8_t len, uint8_t read_value) {
  module().add(fmt("ChgRead %u %s %u", folder, std::string(p_msg_handle, len).c_str(), read_value));
  return 0;
}
uint8_t __wrap_BTA_MceCleanup(void) {
  module().add("Cleanup");
  return 0;
}
}  // extern "C"
#endif
