// Test world of the HCI transport library: the stack's upcalls as a
// recording table (buffers from GKI), a vendor-operation double whose UART
// open hands the real UART code one end of a socket pair or a
// pseudo-terminal, and the controller's end, which records every byte the
// library writes and feeds byte vectors in.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bt_hci_lib.h"
#include "bt_types.h"
#include "bt_vendor_lib.h"
#include "gki.h"
#include "log_capture.h"
#include "userial_vendor.h"
#include "vendor.h"

namespace hcitest {

using Bytes = std::vector<uint8_t>;
constexpr auto kWait = std::chrono::seconds(10);

inline std::string hex(const Bytes &b) {
  std::string out;
  char tmp[4];
  for (uint8_t v : b) {
    snprintf(tmp, sizeof(tmp), "%02X ", v);
    out += tmp;
  }
  return out;
}

// Polls `pred` until it holds or the wait ends.
inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout = kWait) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Splits an H4 byte stream into packets (type byte included); a trailing
// incomplete packet is left out.
inline std::vector<Bytes> h4_packets(const Bytes &stream) {
  std::vector<Bytes> out;
  size_t i = 0;
  while (i < stream.size()) {
    uint8_t type = stream[i];
    size_t header = type == 1 ? 3 : type == 2 ? 4 : type == 3 ? 3 : type == 4 ? 2 : 0;
    if (header == 0 || i + 1 + header > stream.size()) break;
    const uint8_t *h = &stream[i + 1];
    size_t payload = type == 1 ? h[2] : type == 2 ? (h[2] | (h[3] << 8)) : type == 3 ? h[2] : h[1];
    size_t total = 1 + header + payload;
    if (i + total > stream.size()) break;
    out.emplace_back(stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + total));
    i += total;
  }
  return out;
}

// A GKI buffer holding an outgoing packet at `offset`.
inline BT_HDR *make_packet(uint16_t event, const Bytes &bytes, uint16_t offset = 0, uint16_t layer_specific = 0) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + offset + bytes.size())));
  p->event = event;
  p->len = static_cast<uint16_t>(bytes.size());
  p->offset = offset;
  p->layer_specific = layer_specific;
  memcpy(p->data + offset, bytes.data(), bytes.size());
  return p;
}

inline Bytes packet_bytes(const BT_HDR *p) { return Bytes(p->data + p->offset, p->data + p->offset + p->len); }

// An ACL packet: handle with boundary flags, then `payload`.
inline Bytes acl(uint16_t handle_and_flags, const Bytes &payload) {
  Bytes b = {static_cast<uint8_t>(handle_and_flags), static_cast<uint8_t>(handle_and_flags >> 8),
             static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// `n` bytes counting up from `first`.
inline Bytes counting(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Received {
  uint16_t event;
  int length;  // as given to data_ind (counts the BT_HDR)
  Bytes bytes;
};

struct TxResult {
  uint16_t event;
  int result;
  uint16_t offset;
  uint16_t len;
  Bytes bytes;
  BT_HDR *kept;  // result 2: the buffer, handed back for the rest
  uint16_t layer_specific = 0;
};

struct Alloc {
  int size;
  std::string thread;
  void *buffer;
};

// What the stack's upcalls saw. One recorder per test (the upcalls are
// plain functions).
class Upcalls {
 public:
  static Upcalls *current;

  Upcalls() { current = this; }
  ~Upcalls() { current = nullptr; }

  // Frees the buffers handed back with result 2 that the test did not take.
  void release_kept() {
    std::lock_guard<std::mutex> lock(m_);
    for (TxResult &t : tx_results_) {
      if (t.kept != nullptr) GKI_freebuf(t.kept);
      t.kept = nullptr;
    }
  }

  const BtHostControllerCallbacks *table() const { return &table_; }

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return pred(*this); });
  }

  // Accessors (lock held by wait's predicate or taken here).
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }
  std::vector<TxResult> tx_results() {
    std::lock_guard<std::mutex> lock(m_);
    return tx_results_;
  }
  std::vector<Alloc> allocs() {
    std::lock_guard<std::mutex> lock(m_);
    return allocs_;
  }
  std::vector<void *> deallocs() {
    std::lock_guard<std::mutex> lock(m_);
    return deallocs_;
  }
  std::vector<int> preload_results() {
    std::lock_guard<std::mutex> lock(m_);
    return preload_;
  }
  std::vector<int> postload_results() {
    std::lock_guard<std::mutex> lock(m_);
    return postload_;
  }
  std::vector<int> lpm_states() {
    std::lock_guard<std::mutex> lock(m_);
    return lpm_;
  }
  int rx_invalid_count() {
    std::lock_guard<std::mutex> lock(m_);
    return rx_invalid_;
  }
  // Takes back a buffer handed back with result 2.
  BT_HDR *take_kept(size_t index) {
    std::lock_guard<std::mutex> lock(m_);
    BT_HDR *p = tx_results_.at(index).kept;
    tx_results_.at(index).kept = nullptr;
    return p;
  }

  // Unlocked views for wait predicates.
  const std::vector<Received> &rx() const { return received_; }
  const std::vector<TxResult> &tx() const { return tx_results_; }
  const std::vector<Alloc> &alloc_log() const { return allocs_; }
  const std::vector<void *> &dealloc_log() const { return deallocs_; }
  const std::vector<int> &preload() const { return preload_; }
  const std::vector<int> &postload() const { return postload_; }
  const std::vector<int> &lpm() const { return lpm_; }
  int rx_invalid() const { return rx_invalid_; }

  // The next `n` allocations made on the thread named `thread` fail.
  void fail_allocs_on(const std::string &thread, int n) {
    std::lock_guard<std::mutex> lock(m_);
    fail_thread_ = thread;
    fail_allocs_ = n;
  }

 private:
  template <class F>
  static void record(F f) {
    Upcalls *u = current;
    if (u == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(u->m_);
      f(*u);
    }
    u->cv_.notify_all();
  }

  static void preload_cb(TRANSAC, int result) {
    record([&](Upcalls &u) { u.preload_.push_back(result); });
  }
  static void postload_cb(TRANSAC, int result) {
    record([&](Upcalls &u) { u.postload_.push_back(result); });
  }
  static void lpm_cb(int state) {
    record([&](Upcalls &u) { u.lpm_.push_back(state); });
  }
  static void hostwake_ind(int) {}
  static void *alloc(int size) {
    Upcalls *u = current;
    std::string name = thread_name();
    if (u != nullptr) {
      std::lock_guard<std::mutex> lock(u->m_);
      if (u->fail_allocs_ > 0 && name == u->fail_thread_) {
        --u->fail_allocs_;
        return nullptr;
      }
    }
    // As the stack's alloc: pool buffers of up to 4160 bytes.
    void *p = size > 0 && size <= 4160 ? GKI_getbuf(static_cast<uint16_t>(size)) : nullptr;
    record([&](Upcalls &r) { r.allocs_.push_back({size, name, p}); });
    return p;
  }
  static void dealloc(void *p) {
    record([&](Upcalls &u) { u.deallocs_.push_back(p); });
    GKI_freebuf(p);
  }
  static int data_ind(TRANSAC buf, char *, int length) {
    auto *p = static_cast<BT_HDR *>(buf);
    Received r{p->event, length, packet_bytes(p)};
    GKI_freebuf(p);
    record([&](Upcalls &u) { u.received_.push_back(std::move(r)); });
    return 0;
  }
  static int tx_result(TRANSAC buf, char *, int result) {
    auto *p = static_cast<BT_HDR *>(buf);
    TxResult t{p->event, result, p->offset, p->len, packet_bytes(p), nullptr, p->layer_specific};
    if (result == BT_HC_TX_FRAGMENT)
      t.kept = p;
    else
      GKI_freebuf(p);
    record([&](Upcalls &u) { u.tx_results_.push_back(std::move(t)); });
    return 0;
  }
  static void rx_invalid(void *) {
    record([&](Upcalls &u) { ++u.rx_invalid_; });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> preload_, postload_, lpm_;
  std::vector<Received> received_;
  std::vector<TxResult> tx_results_;
  std::vector<Alloc> allocs_;
  std::vector<void *> deallocs_;
  int rx_invalid_ = 0;
  std::string fail_thread_;
  int fail_allocs_ = 0;
  const BtHostControllerCallbacks table_ = {
      sizeof(BtHostControllerCallbacks), preload_cb, postload_cb, lpm_cb, hostwake_ind, alloc, dealloc, data_ind,
      tx_result,
      rx_invalid,
  };
};
inline Upcalls *Upcalls::current = nullptr;

// How the UART reaches the controller's end.
enum class Link {
  kSeqPacket,  // socket pair keeping write boundaries: one recorded chunk per write()
  kStream,     // stream socket pair: bytes arrive as fast as the socket moves them
  kPty,        // pseudo-terminal: the library opens the slave, the test holds the master
};

// The controller's end of the UART.
class Controller {
 public:
  ~Controller() { stop(); }

  // `message_link`: each write is one message, which a read shorter than it
  // would cut; large feeds then go a byte per message.
  void start(int fd, bool message_link = false) {
    fd_ = fd;
    message_link_ = message_link;
    stop_.store(false);
    reader_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    if (fd_ != -1) close(fd_);
    fd_ = -1;
  }
  // The controller is unplugged: its end closes.
  void unplug() { stop(); }
  // Stops reading (the library's writes then back up).
  void pause_reading() { paused_.store(true); }
  void resume_reading() { paused_.store(false); }
  int fd() const { return fd_; }

  void feed(const Bytes &bytes) {
    size_t done = 0;
    const size_t most = message_link_ && bytes.size() > 64 ? 1 : bytes.size();
    while (done < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + done, std::min(most, bytes.size() - done));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
      } else {
        ADD_FAILURE() << "feed failed: " << strerror(errno);
        return;
      }
    }
  }

  // Every byte written by the library so far, and the chunks the reads gave.
  Bytes stream() {
    std::lock_guard<std::mutex> lock(m_);
    return stream_;
  }
  std::vector<Bytes> chunks() {
    std::lock_guard<std::mutex> lock(m_);
    return chunks_;
  }
  std::vector<Bytes> packets() { return h4_packets(stream()); }
  bool wait_bytes(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return stream_.size() >= n; });
  }
  bool wait_packets(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return h4_packets(stream_).size() >= n; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    stream_.clear();
    chunks_.clear();
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_.load()) {
      if (paused_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(m_);
        stream_.insert(stream_.end(), buf.begin(), buf.begin() + n);
        chunks_.emplace_back(buf.begin(), buf.begin() + n);
      }
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  bool message_link_ = false;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::mutex m_;
  std::condition_variable cv_;
  Bytes stream_;
  std::vector<Bytes> chunks_;
};

struct VendorOp {
  int code;
  int value;  // the int or byte the parameter points at, when it has one
  Bytes record;
};

// Vendor-operation double: the UART open runs the real UART code over a
// socket pair or a pseudo-terminal; the other operations are recorded and
// answered as a controller vendor library would.
class VendorDouble {
 public:
  static VendorDouble *current;

  enum class Epilog { kNone, kReset };

  explicit VendorDouble(Link link) : link_(link) {
    current = this;
    vendor_set_interface(&table_);
  }
  ~VendorDouble() {
    vendor_set_interface(nullptr);
    current = nullptr;
  }

  Link link_;
  Controller controller;
  std::atomic<int> fw_cfg_result{0};      // -1: never answer
  std::atomic<bool> fw_cfg_to_3m{false};  // switch the UART to 3000000 baud first
  std::atomic<bool> open_fails{false};
  Epilog epilog = Epilog::kNone;
  uint32_t idle_timeout_ms = 1500;
  std::string pty_slave;
  const BtVendorCallbacks *callbacks = nullptr;

  std::vector<VendorOp> ops() {
    std::lock_guard<std::mutex> lock(m_);
    return ops_;
  }
  size_t count(int code) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const VendorOp &o : ops_) n += o.code == code;
    return n;
  }
  std::vector<int> values(int code) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<int> out;
    for (const VendorOp &o : ops_)
      if (o.code == code) out.push_back(o.value);
    return out;
  }
  bool epilog_completed() const { return epilog_completed_.load(); }
  // The library's end of a socket-pair UART.
  int lib_fd() const { return lib_fd_; }

  // Runs `fn` on the worker thread, as the vendor library's own work does.
  void set_worker_hook(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_);
    worker_hook_ = std::move(fn);
  }

  // The vendor callbacks' internal-command send, for hooks on the worker.
  uint8_t send_internal(uint16_t opcode, const Bytes &params, tINT_CMD_CBACK cback) {
    return send_vendor_command(opcode, params, cback);
  }

 private:
  static int init(const BtVendorCallbacks *cb, const uint8_t *) {
    current->callbacks = cb;
    return 0;
  }
  static void cleanup() { current->add({-1, 0, {}}); }

  void add(VendorOp op) {
    std::lock_guard<std::mutex> lock(m_);
    ops_.push_back(std::move(op));
  }

  // A vendor command sent through the transport's internal-command path.
  // opcode(2) len(1) parameters
  static uint8_t send_vendor_command(uint16_t opcode, const Bytes &params, tINT_CMD_CBACK cback) {
    const BtVendorCallbacks *cb = current->callbacks;
    auto *p = static_cast<BT_HDR *>(
        cb->buffer_alloc(static_cast<int>(sizeof(BT_HDR) + BT_HDR_TX_HEADROOM + 3 + params.size())));
    p->event = BT_EVT_TO_LM_HCI_CMD;
    p->offset = BT_HDR_TX_HEADROOM;
    p->layer_specific = 0;
    p->len = static_cast<uint16_t>(3 + params.size());
    uint8_t *cmd = p->data + p->offset;
    cmd[0] = static_cast<uint8_t>(opcode);
    cmd[1] = static_cast<uint8_t>(opcode >> 8);
    cmd[2] = static_cast<uint8_t>(params.size());
    if (!params.empty()) memcpy(cmd + 3, params.data(), params.size());
    uint8_t queued = cb->transmit_cb(opcode, p, cback);
    if (!queued) cb->buffer_free(p);
    return queued;
  }
  static uint8_t complete_status(void *event) {
    auto *p = static_cast<BT_HDR *>(event);
    return p->len > 5 ? p->data[5] : 0xFF;
  }
  static void lpm_cmd_cback(void *event) {
    uint8_t status = complete_status(event);
    current->callbacks->buffer_free(event);
    current->callbacks->low_power_mode_cb(status != 0);
  }
  static void epilog_cback(void *event) {
    current->callbacks->buffer_free(event);
    current->epilog_completed_.store(true);
    current->callbacks->epilog_cb(0);
  }

  int open_uart(int *fds) {
    if (open_fails.load()) return 0;
    controller.stop();  // a reopen replaces the controller's end
    int lib = -1;
    if (link_ == Link::kPty) {
      int master = -1, slave = -1;
      char name[128] = {};
      if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 0;
      pty_slave = name;
      userial_set_port("UartPort", name);
      tUSERIAL_CFG cfg = {USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_1, USERIAL_BAUD_115200};
      lib = userial_vendor_open(&cfg);
      close(slave);
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
      controller.start(master);
    } else {
      int sv[2];
      if (socketpair(AF_UNIX, link_ == Link::kSeqPacket ? SOCK_SEQPACKET : SOCK_STREAM, 0, sv) != 0) return 0;
      lib = sv[0];
      fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
      controller.start(sv[1], link_ == Link::kSeqPacket);
    }
    for (int i = 0; i < CH_MAX; ++i) fds[i] = lib;
    lib_fd_ = lib;
    return lib == -1 ? 0 : 1;
  }
  void close_uart() {
    if (link_ == Link::kPty) {
      userial_vendor_close();
    } else if (lib_fd_ != -1) {
      close(lib_fd_);
    }
    lib_fd_ = -1;
  }

  static int op(int code, void *param) {
    VendorDouble *d = current;
    VendorOp rec{code, 0, {}};
    switch (code) {
      case BT_VND_OP_POWER_CTRL:
        rec.value = *static_cast<int *>(param);
        d->add(rec);
        return 0;
      case BT_VND_OP_FW_CFG: {
        d->add(rec);
        if (d->fw_cfg_to_3m.load()) userial_vendor_set_baud(USERIAL_BAUD_3M);
        int result = d->fw_cfg_result.load();
        if (result >= 0) d->callbacks->firmware_config_cb(result);
        return 0;
      }
      case BT_VND_OP_SCO_CFG:
        d->add(rec);
        return -1;
      case BT_VND_OP_USERIAL_OPEN: {
        int n = d->open_uart(static_cast<int *>(param));
        rec.value = n;
        d->add(rec);
        return n;
      }
      case BT_VND_OP_USERIAL_CLOSE:
        d->add(rec);
        d->close_uart();
        return 0;
      case BT_VND_OP_GET_LPM_IDLE_TIMEOUT:
        d->add(rec);
        *static_cast<uint32_t *>(param) = d->idle_timeout_ms;
        return 0;
      case BT_VND_OP_LPM_SET_MODE: {
        rec.value = *static_cast<uint8_t *>(param);
        d->add(rec);
        Bytes params(12, 0);
        if (rec.value) params = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1};
        send_vendor_command(0xFC27, params, lpm_cmd_cback);
        return 1;
      }
      case BT_VND_OP_LPM_WAKE_SET_STATE:
        rec.value = *static_cast<uint8_t *>(param);
        d->add(rec);
        return 0;
      case BT_VND_OP_SET_AUDIO_STATE:
      case BT_VND_OP_SET_MEDIA_STATE: {
        const uint8_t *p = static_cast<const uint8_t *>(param);
        rec.record.assign(p, p + 10);
        d->add(rec);
        return 0;
      }
      case BT_VND_OP_RF_TEST_MODE: {
        // The test's hook for work on the worker thread.
        std::function<void()> hook;
        {
          std::lock_guard<std::mutex> lock(d->m_);
          hook = std::move(d->worker_hook_);
          d->worker_hook_ = nullptr;
        }
        if (hook) {
          hook();
          return 0;
        }
        const uint8_t *p = static_cast<const uint8_t *>(param);
        rec.record.assign(p, p + 6);
        d->add(rec);
        return 0;
      }
      case BT_VND_OP_EPILOG:
        d->add(rec);
        if (d->epilog == Epilog::kNone) return -1;
        send_vendor_command(0x0C03, {}, epilog_cback);
        return 0;
      default:
        d->add(rec);
        return 0;
    }
  }

  std::mutex m_;
  std::vector<VendorOp> ops_;
  std::function<void()> worker_hook_;
  std::atomic<bool> epilog_completed_{false};
  int lib_fd_ = -1;
  const BtVendorInterface table_ = {sizeof(BtVendorInterface), init, op, cleanup};
};
inline VendorDouble *VendorDouble::current = nullptr;

// The library over the doubles: GKI up, the upcalls recorded, the vendor
// double bound. start() runs init and the preload.
class TransportRig {
 public:
  explicit TransportRig(Link link = Link::kStream) : vendor(link) {
    EXPECT_EQ(GKI_init(), 0);
    hc = bt_hc_get_interface();
  }
  ~TransportRig() {
    release_all();
    if (!cleaned_) hc->cleanup();
    vendor.controller.stop();
    upcalls.release_kept();
    GKI_shutdown();
  }

  // init + preload; the UART is open and the firmware configured.
  void start() {
    static const uint8_t addr[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(hc->init(upcalls.table(), addr), 0);
    hc->preload(nullptr);
    ASSERT_TRUE(upcalls.wait([](Upcalls &u) { return !u.preload().empty(); })) << "no preload_cb";
  }
  void cleanup() {
    hc->cleanup();
    cleaned_ = true;
  }

  void send(uint16_t event, const Bytes &bytes, uint16_t layer_specific = 0,
            uint16_t offset = BT_HDR_TX_HEADROOM) {
    BT_HDR *p = make_packet(event, bytes, offset, layer_specific);
    hc->transmit_buf(p, reinterpret_cast<char *>(p->data), p->len);
  }
  void feed(const Bytes &bytes) { vendor.controller.feed(bytes); }

  // Feeds `bytes` and waits until the worker has consumed every reader
  // buffer holding them, so the next feed arrives in a later receive pass.
  void feed_consumed(const Bytes &bytes) {
    size_t before = reader_allocs();
    feed(bytes);
    size_t total = 0;
    ASSERT_TRUE(upcalls.wait([&](Upcalls &u) {
      total = 0;
      size_t seen = 0;
      for (const Alloc &a : u.alloc_log()) {
        if (a.thread != "userial_read" || seen++ < before) continue;
        total += static_cast<size_t>(a.size) - sizeof(BT_HDR) - 1;
      }
      return total >= bytes.size();
    }));
    // Every reader buffer taken so far has been emptied and freed.
    ASSERT_TRUE(upcalls.wait([&](Upcalls &u) {
      for (const Alloc &a : u.alloc_log()) {
        if (a.thread != "userial_read") continue;
        bool freed = false;
        for (void *d : u.dealloc_log()) freed |= d == a.buffer;
        if (!freed) return false;
      }
      return true;
    }));
  }
  size_t reader_allocs() {
    size_t n = 0;
    for (const Alloc &a : upcalls.allocs()) n += a.thread == "userial_read";
    return n;
  }
  // Runs `fn` on the worker (through an RF-test internal command) and waits
  // until it has run.
  void on_worker(std::function<void()> fn) {
    std::atomic<bool> done{false};
    vendor.set_worker_hook([&] {
      fn();
      done.store(true);
    });
    post_rf_test();
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!done.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done.load()) << "worker job did not run";
  }

  // Holds the worker in a job until release(): what is queued meanwhile
  // goes out in one transmit pass. queue_hold() only posts the job; it holds
  // the worker once the jobs before it have run (wait_held()).
  void hold() {
    queue_hold();
    wait_held();
  }
  void queue_hold() {
    int ticket;
    {
      std::lock_guard<std::mutex> lock(gate_m_);
      ticket = ++holds_;
    }
    vendor.set_worker_hook([this, ticket] {
      std::unique_lock<std::mutex> lock(gate_m_);
      holding_ = ticket;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [this, ticket] { return released_ >= ticket; });
    });
    post_rf_test();
  }
  void wait_held() {
    std::unique_lock<std::mutex> lock(gate_m_);
    ASSERT_TRUE(gate_cv_.wait_for(lock, kWait, [this] { return holding_ == holds_; })) << "worker not held";
  }
  // Releases the oldest hold.
  void release() {
    std::lock_guard<std::mutex> lock(gate_m_);
    if (released_ < holds_) ++released_;
    gate_cv_.notify_all();
  }
  void release_all() {
    std::lock_guard<std::mutex> lock(gate_m_);
    released_ = holds_;
    gate_cv_.notify_all();
  }

  // Waits until `n` packets reached the stack.
  bool wait_received(size_t n) {
    return upcalls.wait([n](Upcalls &u) { return u.rx().size() >= n; });
  }

  qxtest::LogCapture log;
  Upcalls upcalls;
  VendorDouble vendor;
  const BtHostControllerInterface *hc = nullptr;

 private:
  void post_rf_test() {
    // RF test mode record: frequency(2) mode(1) power(1) data_type(1) modulation(1)
    BT_HDR *p = make_packet(BT_HC_INT_CMD_RF_TEST_MODE, {0x89, 0x09, 0, 0, 0, 0});
    ASSERT_EQ(hc->tx_hc_cmd(p, reinterpret_cast<char *>(p->data), p->len), 0);
  }

  bool cleaned_ = false;
  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  int holds_ = 0;
  int released_ = 0;
  int holding_ = 0;
};

// Command Complete: event(1) len(1) num_cmd(1) opcode(2) return parameters
inline Bytes command_complete(uint8_t credits, uint16_t opcode, const Bytes &ret = {0x00}) {
  Bytes b = {4, 0x0E, static_cast<uint8_t>(3 + ret.size()), credits, static_cast<uint8_t>(opcode),
             static_cast<uint8_t>(opcode >> 8)};
  b.insert(b.end(), ret.begin(), ret.end());
  return b;
}

// Command Status: event(1) len(1) status(1) num_cmd(1) opcode(2)
inline Bytes command_status(uint8_t status, uint8_t credits, uint16_t opcode) {
  return {4, 0x0F, 4, status, credits, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
}

// An HCI command: opcode(2) len(1) parameters
inline Bytes command(uint16_t opcode, const Bytes &params = {}) {
  Bytes b = {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(params.size())};
  b.insert(b.end(), params.begin(), params.end());
  return b;
}

}  // namespace hcitest
