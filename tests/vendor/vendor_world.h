// Test world of the controller vendor library: a root directory holding the
// vendor configuration file, the firmware directory and an rfkill tree; the
// real HCI library with the stack's upcalls recorded; the controller front
// on a pseudo-terminal as the stack's UART, with a script (or btvirt) behind
// it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bt_hci_lib.h"
#include "bt_types.h"
#include "controller_front.h"
#include "gki.h"
#include "h4_stream.h"
#include "hcd_file.h"
#include "log_capture.h"
#include "qx_paths.h"
#include "scripted_controller.h"
#include "temp_dir.h"
#include "upio.h"

namespace vndtest {

using qxtest::Bytes;
using namespace std::chrono_literals;

constexpr auto kWait = std::chrono::seconds(10);

// The stack's address given to the HCI library's init (most significant
// byte first); on the wire 10 32 07 dc 1b 00.
constexpr uint8_t kStackAddr[6] = {0x00, 0x1B, 0xDC, 0x07, 0x32, 0x10};
constexpr uint8_t kZeroAddr[6] = {};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The built-in paths of the library under a directory of the test's own.
class VendorRoot {
 public:
  VendorRoot() {
    qx_set_root_prefix(dir_.path().c_str());
    upio_forget_rfkill();
  }
  ~VendorRoot() {
    upio_forget_rfkill();
    qx_set_root_prefix(nullptr);
  }

  const qxtest::TempDir &dir() const { return dir_; }
  std::string path(const std::string &relative) const { return dir_.file(relative); }
  std::string conf_path() const { return path("etc/bluetooth/tessomar_hw.conf"); }
  void write_conf(const std::string &text) const { dir_.write("etc/bluetooth/tessomar_hw.conf", text); }

  // rfkill<index> with this type and an empty state file (as written:
  // one byte, as sysfs takes it).
  void add_rfkill(int index, const std::string &type) const {
    std::string entry = "sys/class/rfkill/rfkill" + std::to_string(index);
    dir_.write(entry + "/type", type + "\n");
    dir_.write(entry + "/state", "");
  }
  std::string rfkill_state_path(int index) const {
    return path("sys/class/rfkill/rfkill" + std::to_string(index) + "/state");
  }
  std::string rfkill_state(int index) const { return read_file(rfkill_state_path(index)); }

 private:
  qxtest::TempDir dir_;
};

// The stack's upcalls, recorded. Buffers come from GKI as the stack's do.
class StackUpcalls {
 public:
  StackUpcalls() { current_ = this; }
  ~StackUpcalls() { current_ = nullptr; }
  const BtHostControllerCallbacks *table() const { return &table_; }

  bool wait(const std::function<bool(StackUpcalls &)> &pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  // Unlocked views, for wait predicates.
  const std::vector<int> &preload_seen() const { return preload_; }
  const std::vector<int> &postload_seen() const { return postload_; }
  const std::vector<int> &lpm_seen() const { return lpm_; }
  const std::vector<Bytes> &events_seen() const { return events_; }

  std::vector<int> preload() {
    std::lock_guard<std::mutex> lock(m_);
    return preload_;
  }
  std::vector<int> postload() {
    std::lock_guard<std::mutex> lock(m_);
    return postload_;
  }
  std::vector<int> lpm() {
    std::lock_guard<std::mutex> lock(m_);
    return lpm_;
  }
  // HCI events that reached the stack (event bytes, no H4 type).
  std::vector<Bytes> events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  int rx_invalid() {
    std::lock_guard<std::mutex> lock(m_);
    return rx_invalid_;
  }

 private:
  template <class F>
  static void record(F f) {
    StackUpcalls *u = current_;
    if (u == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(u->m_);
      f(*u);
    }
    u->cv_.notify_all();
  }
  static void preload_cb(TRANSAC, int result) {
    record([&](StackUpcalls &u) { u.preload_.push_back(result); });
  }
  static void postload_cb(TRANSAC, int result) {
    record([&](StackUpcalls &u) { u.postload_.push_back(result); });
  }
  static void lpm_cb(int state) {
    record([&](StackUpcalls &u) { u.lpm_.push_back(state); });
  }
  static void hostwake_ind(int) {}
  static void *alloc(int size) { return size > 0 && size <= 4160 ? GKI_getbuf(static_cast<uint16_t>(size)) : nullptr; }
  static void dealloc(void *p) { GKI_freebuf(p); }
  static int data_ind(TRANSAC buf, char *, int) {
    auto *p = static_cast<BT_HDR *>(buf);
    Bytes bytes(p->data + p->offset, p->data + p->offset + p->len);
    bool event = (p->event & BT_EVT_MASK) == BT_EVT_TO_BTU_HCI_EVT;
    GKI_freebuf(p);
    if (event) record([&](StackUpcalls &u) { u.events_.push_back(std::move(bytes)); });
    return 0;
  }
  static int tx_result(TRANSAC buf, char *, int) {
    GKI_freebuf(buf);
    return 0;
  }
  static void rx_invalid(void *) {
    record([](StackUpcalls &u) { ++u.rx_invalid_; });
  }

  static inline StackUpcalls *current_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> preload_, postload_, lpm_;
  std::vector<Bytes> events_;
  int rx_invalid_ = 0;
  const BtHostControllerCallbacks table_ = {
      sizeof(BtHostControllerCallbacks), preload_cb, postload_cb, lpm_cb, hostwake_ind, alloc, dealloc, data_ind,
      tx_result,
      rx_invalid,
  };
};

// The HCI library and the vendor library over the controller front.
class VendorWorld {
 public:
  // With a script behind the front that answers a stack's bring-up.
  explicit VendorWorld(qxtest::ControllerFront::Options options = {})
      : VendorWorld(scripted_backend(), std::move(options)) {}

  VendorWorld(std::unique_ptr<qxtest::ControllerBackend> backend, qxtest::ControllerFront::Options options) {
    EXPECT_EQ(GKI_init(), 0);
    hc = bt_hc_get_interface();
    front = std::make_unique<qxtest::ControllerFront>(std::move(backend), std::move(options));
    std::string error;
    started_ = front->start(&error);
    EXPECT_TRUE(started_) << error;
    fw_dir = root.path("fw");
    root.dir().write("fw/README", "not a patch\n");
  }
  ~VendorWorld() {
    if (inited_) hc->cleanup();
    front->stop();
    GKI_shutdown();
  }

  // The configuration: the front's UART, the test's firmware directory, and
  // `extra` lines.
  void write_conf(const std::string &extra = "") const {
    root.write_conf("# vendor configuration of the test\nUartPort = " + front->slave_path() +
                    "\nFwPatchFilePath = " + fw_dir + "\n" + extra);
  }
  std::string add_patch(const std::string &name, const std::vector<qxtest::HcdRecord> &records) const {
    return qxtest::write_hcd(root.dir(), "fw/" + name, records);
  }
  std::string add_patch_bytes(const std::string &name, const Bytes &bytes) const {
    return root.dir().write_file("fw/" + name, bytes);
  }

  void init(const uint8_t *addr = kStackAddr) {
    ASSERT_TRUE(started_);
    ASSERT_EQ(hc->init(stack.table(), addr), BT_HC_STATUS_SUCCESS);
    inited_ = true;
  }
  // init (with the configuration written unless told otherwise) and the
  // preload; the result of preload_cb, or -1 when none came.
  int preload(const uint8_t *addr = kStackAddr) {
    init(addr);
    if (!inited_) return -1;
    size_t before = stack.preload().size();
    hc->preload(nullptr);
    if (!stack.wait([before](StackUpcalls &u) { return u.preload_seen().size() > before; })) return -1;
    return stack.preload().back();
  }
  // The bring-up followed by the postload.
  void bring_up_and_postload() {
    ASSERT_EQ(preload(), 0);
    hc->postload(nullptr);
    ASSERT_TRUE(stack.wait([](StackUpcalls &u) { return !u.postload_seen().empty(); }));
    ASSERT_EQ(stack.postload(), std::vector<int>{0});
  }
  void cleanup() {
    hc->cleanup();
    inited_ = false;
  }

  // Sends an internal command of the stack (event 0x0100 + sub-event).
  void internal_command(uint16_t event, const Bytes &payload) {
    auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + payload.size())));
    p->event = event;
    p->len = static_cast<uint16_t>(payload.size());
    p->offset = 0;
    p->layer_specific = 0;
    memcpy(p->data, payload.data(), payload.size());
    ASSERT_EQ(hc->tx_hc_cmd(p, reinterpret_cast<char *>(p->data), p->len), BT_HC_STATUS_SUCCESS);
  }

  // The commands the stack sent, as hex.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const Bytes &p : front->from_host()) out.push_back(qxtest::hex(p));
    return out;
  }
  std::vector<uint16_t> opcodes() const { return front->host_opcodes(); }
  // Waits until the stack has sent `n` packets in all.
  bool wait_sent(size_t n) const {
    return front->wait_for(
        [n](const std::vector<qxtest::FrontRecord> &records) {
          size_t seen = 0;
          for (const auto &r : records) seen += r.direction == qxtest::Direction::kFromHost;
          return seen >= n;
        },
        kWait);
  }
  // Log lines of this tag and text, without the function and line.
  std::vector<std::string> log_texts(const std::string &tag) const {
    std::vector<std::string> out;
    for (const qxtest::LogLine &l : log.lines()) {
      if (l.text.rfind(tag + " ", 0) != 0) continue;
      size_t colon = l.text.find("): ");
      if (colon == std::string::npos) continue;
      std::string text = l.text.substr(colon + 3);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(std::move(text));
    }
    return out;
  }
  bool logged(const std::string &tag, const std::string &text) const {
    for (const std::string &t : log_texts(tag))
      if (t == text) return true;
    return false;
  }

  VendorRoot root;
  qxtest::LogCapture log;
  StackUpcalls stack;
  std::unique_ptr<qxtest::ControllerFront> front;
  const BtHostControllerInterface *hc = nullptr;
  std::string fw_dir;

 private:
  static std::unique_ptr<qxtest::ControllerBackend> scripted_backend() {
    auto script = std::make_unique<qxtest::ScriptedController>();
    script->answer_bringup();
    return script;
  }

  bool started_ = false;
  bool inited_ = false;
};

}  // namespace vndtest
