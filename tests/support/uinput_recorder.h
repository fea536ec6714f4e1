// A recording uinput descriptor for the AVRCP HAL's key device: the paths
// that were probed and opened, every control request, and the bytes
// written, with any single step made to fail. Installed for its lifetime.
#pragma once

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "btif_rc_uinput.h"

namespace qxtest {

class UinputRecorder {
 public:
  // The step that fails, when one does.
  enum class Fail { kNone, kAccess, kOpen, kWrite, kCreate };

  struct Ioctl {
    unsigned long request;
    unsigned long arg;
  };
  struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
    size_t size;  // bytes of the write that carried it
    std::chrono::steady_clock::time_point at;
  };

  // Paths that accept, in the order the module tries them; `open_fd` is
  // the descriptor a successful open gives.
  explicit UinputRecorder(std::vector<std::string> present = {"/dev/input/uinput"}, int open_fd = 7)
      : present_(std::move(present)), open_fd_(open_fd) {
    current_ = this;
    btif_rc_uinput_set_ops(&kOps, kPaths, 3);
  }
  ~UinputRecorder() {
    btif_rc_uinput_set_ops(nullptr, nullptr, 0);
    current_ = nullptr;
  }
  UinputRecorder(const UinputRecorder &) = delete;
  UinputRecorder &operator=(const UinputRecorder &) = delete;

  void fail(Fail step) { fail_ = step; }

  std::vector<std::string> accessed() const { return locked(accessed_); }
  std::vector<std::string> opened() const { return locked(opened_); }
  std::vector<Ioctl> ioctls() const { return locked(ioctls_); }
  std::vector<Event> events() const { return locked(events_); }
  std::vector<int> closed() const { return locked(closed_); }
  // The device description written, when one was.
  bool device(struct uinput_user_dev *p_dev) const {
    std::lock_guard<std::mutex> l(mu_);
    if (!have_dev_) return false;
    *p_dev = dev_;
    return true;
  }
  // The control requests of one kind, in order.
  std::vector<unsigned long> args_of(unsigned long request) const {
    std::vector<unsigned long> out;
    for (const Ioctl &i : ioctls())
      if (i.request == request) out.push_back(i.arg);
    return out;
  }

  static constexpr const char *kPaths[3] = {"/dev/uinput", "/dev/input/uinput", "/dev/misc/uinput"};

 private:
  template <typename T>
  T locked(const T &v) const {
    std::lock_guard<std::mutex> l(mu_);
    return v;
  }
  bool is_present(const char *path) const {
    for (const std::string &p : present_)
      if (p == path) return true;
    return false;
  }
  static int op_access(const char *path, int) {
    UinputRecorder &r = *current_;
    std::lock_guard<std::mutex> l(r.mu_);
    r.accessed_.push_back(path);
    return r.fail_ != Fail::kAccess && r.is_present(path) ? 0 : -1;
  }
  static int op_open(const char *path, int flags) {
    UinputRecorder &r = *current_;
    std::lock_guard<std::mutex> l(r.mu_);
    r.opened_.push_back(path);
    if ((flags & O_ACCMODE) != O_RDWR) return -1;
    return r.fail_ != Fail::kOpen && r.is_present(path) ? r.open_fd_ : -1;
  }
  static long op_write(int, const void *data, size_t length) {
    UinputRecorder &r = *current_;
    std::lock_guard<std::mutex> l(r.mu_);
    if (length == sizeof(struct uinput_user_dev)) {
      if (r.fail_ == Fail::kWrite) return -1;
      std::memcpy(&r.dev_, data, sizeof(r.dev_));
      r.have_dev_ = true;
      return static_cast<long>(length);
    }
    struct input_event e;
    if (length != sizeof(e)) {
      r.events_.push_back({0xFFFF, 0xFFFF, 0, length, std::chrono::steady_clock::now()});
      return static_cast<long>(length);
    }
    std::memcpy(&e, data, sizeof(e));
    r.events_.push_back({e.type, e.code, e.value, length, std::chrono::steady_clock::now()});
    return static_cast<long>(length);
  }
  static int op_ioctl(int, unsigned long request, unsigned long arg) {
    UinputRecorder &r = *current_;
    std::lock_guard<std::mutex> l(r.mu_);
    r.ioctls_.push_back({request, arg});
    return request == UI_DEV_CREATE && r.fail_ == Fail::kCreate ? -1 : 0;
  }
  static int op_close(int fd) {
    UinputRecorder &r = *current_;
    std::lock_guard<std::mutex> l(r.mu_);
    r.closed_.push_back(fd);
    return 0;
  }
  static constexpr btif_rc_uinput_ops_t kOps = {op_access, op_open, op_write, op_ioctl, op_close};

  inline static UinputRecorder *current_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> present_;
  int open_fd_;
  Fail fail_ = Fail::kNone;
  std::vector<std::string> accessed_, opened_;
  std::vector<Ioctl> ioctls_;
  std::vector<Event> events_;
  std::vector<int> closed_;
  struct uinput_user_dev dev_ {};
  bool have_dev_ = false;
};

}  // namespace qxtest
