// A store of its own for one test: a fresh root directory, the tree reset as
// at process start, and a recorder of the store's file operations that can
// make one chosen operation fail.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "btif_config.h"
#include "btif_config_util.h"
#include "btif_sock_thread.h"
#include "log_capture.h"
#include "qx_paths.h"
#include "temp_dir.h"

namespace storetest {

enum class Op { kOpen, kWrite, kFsync, kClose, kRename, kUnlink };

struct FileOp {
  Op op;
  std::string path;  // the file (rename: its source)
  std::string to;    // rename: its target
  std::string data;  // write: the bytes written
  mode_t mode = 0;   // open: the new file's mode right after its creation
  bool directory = false;
};
inline FileOp file_op(Op op, std::string path, std::string to = "", std::string data = "") {
  FileOp o{op, std::move(path), std::move(to), std::move(data)};
  return o;
}

// The one recorder the store's operation table reaches.
class OpRecorder {
 public:
  static OpRecorder &get() {
    static OpRecorder r;
    return r;
  }
  void install() {
    std::lock_guard<std::mutex> g(mu_);
    ops_.clear();
    fds_.clear();
    fail_op_ = -1;
    btif_config_set_file_ops(&kOps);
  }
  void uninstall() { btif_config_set_file_ops(nullptr); }
  std::vector<FileOp> ops() const {
    std::lock_guard<std::mutex> g(mu_);
    return ops_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    ops_.clear();
  }
  // The next operation of this kind on a path ending in `suffix` fails
  // with EIO (rename: matched on its source; fsync/close: on the fd's path).
  void fail_next(Op op, const std::string &suffix) {
    std::lock_guard<std::mutex> g(mu_);
    fail_kind_ = op;
    fail_suffix_ = suffix;
    fail_op_ = 1;
  }
  // Called after every recorded operation (kill tests).
  void (*after_op)(size_t count) = nullptr;
  size_t count_opens_of(const std::string &suffix) const {
    size_t n = 0;
    for (const FileOp &o : ops()) n += o.op == Op::kOpen && ends(o.path, suffix);
    return n;
  }

 private:
  static bool ends(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  bool should_fail(Op op, const std::string &path) {
    if (fail_op_ != 1 || op != fail_kind_ || !ends(path, fail_suffix_)) return false;
    fail_op_ = -1;
    return true;
  }
  void record(FileOp o) {
    size_t n;
    {
      std::lock_guard<std::mutex> g(mu_);
      ops_.push_back(std::move(o));
      n = ops_.size();
    }
    if (after_op != nullptr) after_op(n);
  }
  std::string fd_path(int fd) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::string() : it->second;
  }

  static int op_open(const char *path, int flags, int mode) {
    OpRecorder &r = get();
    {
      std::lock_guard<std::mutex> g(r.mu_);
      if (r.should_fail(Op::kOpen, path)) {
        errno = EIO;
        return -1;
      }
    }
    int fd = ::open(path, flags, mode);
    if (fd < 0) return fd;
    struct stat st{};
    fstat(fd, &st);
    {
      std::lock_guard<std::mutex> g(r.mu_);
      r.fds_[fd] = path;
    }
    FileOp o = file_op(Op::kOpen, path);
    o.mode = static_cast<mode_t>(st.st_mode & 07777);
    o.directory = (flags & O_DIRECTORY) != 0;
    r.record(std::move(o));
    return fd;
  }
  static long op_write(int fd, const void *data, size_t length) {
    OpRecorder &r = get();
    std::string path = r.fd_path(fd);
    {
      std::lock_guard<std::mutex> g(r.mu_);
      if (r.should_fail(Op::kWrite, path)) {
        errno = EIO;
        return -1;
      }
    }
    long n = ::write(fd, data, length);
    if (n > 0) r.record(file_op(Op::kWrite, path, "", std::string(static_cast<const char *>(data), n)));
    return n;
  }
  static int op_fsync(int fd) {
    OpRecorder &r = get();
    std::string path = r.fd_path(fd);
    {
      std::lock_guard<std::mutex> g(r.mu_);
      if (r.should_fail(Op::kFsync, path)) {
        errno = EIO;
        return -1;
      }
    }
    int rc = ::fsync(fd);
    r.record(file_op(Op::kFsync, path));
    return rc;
  }
  static int op_close(int fd) {
    OpRecorder &r = get();
    std::string path = r.fd_path(fd);
    bool fail;
    {
      std::lock_guard<std::mutex> g(r.mu_);
      fail = r.should_fail(Op::kClose, path);
      r.fds_.erase(fd);
    }
    int rc = ::close(fd);
    r.record(file_op(Op::kClose, path));
    if (fail) {
      errno = EIO;
      return -1;
    }
    return rc;
  }
  static int op_rename(const char *from, const char *to) {
    OpRecorder &r = get();
    {
      std::lock_guard<std::mutex> g(r.mu_);
      if (r.should_fail(Op::kRename, from)) {
        errno = EIO;
        return -1;
      }
    }
    int rc = ::rename(from, to);
    if (rc == 0) r.record(file_op(Op::kRename, from, to));
    return rc;
  }
  static int op_unlink(const char *path) {
    int rc = ::unlink(path);
    if (rc == 0) get().record(file_op(Op::kUnlink, path));
    return rc;
  }
  static constexpr btif_config_file_ops_t kOps = {op_open, op_write, op_fsync, op_close, op_rename, op_unlink};

  mutable std::mutex mu_;
  std::vector<FileOp> ops_;
  std::map<int, std::string> fds_;
  Op fail_kind_ = Op::kOpen;
  std::string fail_suffix_;
  int fail_op_ = -1;
};

// A root of its own with the store directory's path helpers.
class StoreRoot {
 public:
  StoreRoot() {
    qx_set_root_prefix(tmp_.path().c_str());
    btif_config_reset();
  }
  ~StoreRoot() {
    btif_config_reset();
    qx_set_root_prefix(nullptr);
  }
  std::string dir() const { return tmp_.file("etc/zarn/bluetooth"); }
  std::string store(const std::string &name) const { return dir() + "/" + name; }
  std::string bluez(const std::string &rel = "") const { return tmp_.file("data/misc/bluetoothd/" + rel); }
  std::string root() const { return tmp_.path(); }
  void write(const std::string &path, const std::string &content) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static bool exists(const std::string &path) { return std::filesystem::exists(path); }

 private:
  qxtest::TempDir tmp_;
};

inline std::string get_str(const char *section, const char *key, const char *name) {
  char buf[2048];
  int bytes = sizeof(buf);
  return btif_config_get_str(section, key, name, buf, &bytes) ? std::string(buf) : std::string("<none>");
}

inline std::string get_bin(const char *section, const char *key, const char *name) {
  char buf[32000];
  int bytes = sizeof(buf);
  int type = BTIF_CFG_TYPE_BIN;
  return btif_config_get(section, key, name, buf, &bytes, &type) ? std::string(buf, bytes) : std::string("<none>");
}

// The keys of a section in stored order.
inline std::vector<std::string> section_keys(const char *section) {
  std::vector<std::string> keys;
  char name[128];
  short pos = 0;
  do {
    int bytes = sizeof(name);
    pos = btif_config_next_key(pos, section, name, &bytes);
    if (name[0] != '\0') keys.emplace_back(name);
  } while (pos != -1);
  return keys;
}

// A bond as the HAL stores one: the device's key with its link key.
inline std::string link_key_of(int device) {
  std::string key(16, '\0');
  for (int i = 0; i < 16; ++i) key[i] = static_cast<char>(device * 17 + i);
  return key;
}
inline std::string device_address(int device) {
  char text[18];
  snprintf(text, sizeof(text), "00:11:22:33:%02x:%02x", device >> 8 & 0xFF, device & 0xFF);
  return text;
}
inline void store_bond(int device) {
  std::string key = link_key_of(device);
  btif_config_set("Remote", device_address(device).c_str(), "LinkKey", key.data(), 16, BTIF_CFG_TYPE_BIN);
}
// Two lower-case hexadecimal digits per byte, as the store writes binary values.
inline std::string hex_of(const std::string &bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

inline std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// The line's hexadecimal digits in lower case with what commonly stands
// between them dropped ("0x" prefixes, ':', '-', ',', '.', blanks), so that
// a value printed byte by byte in any of those forms reads as one run; any
// other character ends a run.
inline std::string hex_run(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    if (c == '0' && i + 1 < text.size() && tolower(static_cast<unsigned char>(text[i + 1])) == 'x') {
      ++i;
    } else if (isxdigit(static_cast<unsigned char>(c))) {
      out += c;
    } else if (strchr(":-,. \t", c) == nullptr) {
      out += '|';
    }
  }
  return out;
}

// The first log line that holds one of the secrets (a link key, a PIN): its
// bytes, or its hexadecimal text in either byte order and either case, with
// or without separators; "" when none does.
inline std::string line_with_link_key(const std::vector<qxtest::LogLine> &lines, const std::vector<std::string> &keys) {
  for (const qxtest::LogLine &line : lines) {
    const std::string run = hex_run(line.text);
    for (const std::string &key : keys) {
      const std::string reversed(key.rbegin(), key.rend());
      if (line.text.find(key) != std::string::npos || run.find(hex_of(key)) != std::string::npos ||
          run.find(hex_of(reversed)) != std::string::npos)
        return line.text;
    }
  }
  return "";
}

// A bt_config.xml of sections, keys and typed values, written in the store's
// own form (elements "N<n>" with "Tag" and "Type").
class XmlStore {
 public:
  XmlStore &str(const std::string &section, const std::string &key, const std::string &name, const std::string &text) {
    return add(section, key, name, "string", text);
  }
  XmlStore &num(const std::string &section, const std::string &key, const std::string &name, int value) {
    return add(section, key, name, "int", std::to_string(value));
  }
  XmlStore &bin(const std::string &section, const std::string &key, const std::string &name, const std::string &bytes) {
    return add(section, key, name, "binary", hex_of(bytes));
  }
  std::string text() const {
    std::string out = "<Tessomar>";
    int s = 0;
    for (const auto &[section, keys] : sections_) {
      out += "<N" + std::to_string(++s) + " Tag=\"" + section + "\">";
      int k = 0;
      for (const auto &[key, values] : keys) {
        out += "<N" + std::to_string(++k) + " Tag=\"" + key + "\">";
        int v = 0;
        for (const std::string &value : values) out += "<N" + std::to_string(++v) + value;
        out += "</N" + std::to_string(k) + ">";
      }
      out += "</N" + std::to_string(s) + ">";
    }
    return out + "</Tessomar>";
  }

 private:
  XmlStore &add(const std::string &section, const std::string &key, const std::string &name, const char *type,
                const std::string &text) {
    auto &keys = find(sections_, section);
    find(keys, key).push_back(" Tag=\"" + name + "\" Type=\"" + type + "\">" + text + "</N" +
                              std::to_string(find(keys, key).size() + 1) + ">");
    return *this;
  }
  template <typename T>
  static T &find(std::vector<std::pair<std::string, T>> &list, const std::string &name) {
    for (auto &[n, v] : list)
      if (n == name) return v;
    list.emplace_back(name, T{});
    return list.back().second;
  }
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>>> sections_;
};

inline bool has_bond(int device) { return get_bin("Remote", device_address(device).c_str(), "LinkKey") == link_key_of(device); }

}  // namespace storetest
