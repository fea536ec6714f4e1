// The HCI library's half of the UART: the port opened through the vendor
// library, the reader thread that batches received bytes into buffers for
// the worker's receive pass, and the writes.
#include "userial.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "bt_hci_bdroid.h"
#include "bt_utils.h"
#include "qx_deadline.h"
#include "qx_diag.h"
#include "qx_log.h"
#include "qx_pthread.h"
#include "utils.h"
#include "vendor.h"

#define USERIAL_LOG(priority, format, ...) QX_LOGF(priority, "bt_userial", format, ##__VA_ARGS__)

namespace {

constexpr int USERIAL_READER_PRIORITY = 30;      // created at, then lowered by the reader itself
constexpr int USERIAL_BATCH_MS = 2;  // a batch is delivered 2 ms after it began
constexpr int USERIAL_QUIT_CHECK_MS = 10;  // only when no wake-up descriptor could be made
constexpr size_t USERIAL_BATCH_MAX = 2053;
constexpr uint32_t USERIAL_NO_BUFFER_RETRY_MS = 100;
constexpr int USERIAL_WRITE_WAIT_MS = 50;  // flow-controlled writes look at the abort flag this often
constexpr uint32_t USERIAL_DIAG_OPENED = 526;

struct tUSERIAL_CB {
  int fd;
  uint8_t port;
  pthread_t read_thread;
  BUFFER_Q rx_q;
  BT_HDR *p_rx_hdr;  // the buffer userial_read is consuming
};

tUSERIAL_CB userial_cb = {-1, 0, {}, {}, nullptr};
// Buffers in the receive queue, counted after each append: a receive pass
// sees an empty queue without its lock (a later append is followed by
// another pass).
std::atomic<uint32_t> userial_queued{0};
std::atomic<bool> userial_running{false};
std::atomic<bool> userial_quit{true};
std::atomic<bool> userial_write_abort{false};
// Wakes a reader waiting for data when a closer asks it to end. Made at
// open, drained at every open, closed with the port.
int userial_wake_fd = -1;
// Whether read_thread still has to be joined; guarded by reader_mutex.
std::mutex reader_mutex;
bool reader_joinable = false;

void vendor_close_port() { vendor_send_command(BT_VND_OP_USERIAL_CLOSE, nullptr); }

// Hands a batch to the worker. False when a closer asked the reader to end
// while it waited for a buffer.
bool userial_deliver(const uint8_t *bytes, size_t held) {
  BT_HDR *p_buf;
  while ((p_buf = static_cast<BT_HDR *>(bt_hc_cbacks->alloc(static_cast<int>(held + sizeof(BT_HDR) + 1)))) == nullptr) {
    if (userial_quit.load()) return false;
    utils_delay(USERIAL_NO_BUFFER_RETRY_MS);
    USERIAL_LOG(LOG_ERR, "userial_read_thread() failed to gain buffers\n");
    if (userial_quit.load()) return false;
  }
  p_buf->offset = 0;
  p_buf->layer_specific = 0;
  p_buf->len = static_cast<uint16_t>(held);
  memcpy(p_buf->data, bytes, held);
  utils_enqueue(&userial_cb.rx_q, p_buf);
  userial_queued.fetch_add(1, std::memory_order_release);
  bthc_rx_ready();
  return true;
}

void *userial_read_thread(void *) {
  USERIAL_LOG(LOG_INFO, "Entering userial_read_thread()\n");
  pthread_setname_np(pthread_self(), "userial_read");
  raise_priority_a2dp(TASK_HIGH_USERIAL_READ);

  std::array<uint8_t, USERIAL_BATCH_MAX> batch;
  ssize_t last_size = 0;
  bool failed = false;
  int fd;
  while (!failed && (fd = userial_cb.fd) != -1) {
    struct timespec deadline = qx_deadline_after(CLOCK_MONOTONIC, USERIAL_BATCH_MS);
    size_t held = 0;
    bool deliver = false;
    while (!deliver && !failed) {
      // An empty batch waits for data or the closer alone; one that holds
      // bytes waits no longer than its deadline.
      struct pollfd pfd[2] = {{fd, POLLIN, 0}, {userial_wake_fd, POLLIN, 0}};
      struct timespec left = qx_timespec_remaining(deadline, qx_clock_now(CLOCK_MONOTONIC));
      if (held == 0) left = qx_timespec_from_ms(USERIAL_QUIT_CHECK_MS);
      const bool wait_forever = held == 0 && userial_wake_fd != -1;
      int ready = ppoll(pfd, 2, wait_forever ? nullptr : &left, nullptr);
      if (userial_quit.load()) {
        USERIAL_LOG(LOG_INFO, "RX termination\n");
        userial_running.store(false);
        USERIAL_LOG(LOG_INFO, "Leaving userial_read_thread()\n");
        return nullptr;
      }
      if (ready == 0) {
        deliver = held != 0;
        continue;
      }
      if (ready < 0) {
        if (errno != EINTR) USERIAL_LOG(LOG_ERR, "select() Failed %s\n", strerror(errno));
      } else if (pfd[0].revents & POLLNVAL) {
        USERIAL_LOG(LOG_ERR, "select() Failed %s\n", strerror(EBADF));
        failed = true;
        break;
      } else if (pfd[0].revents != 0) {
        ssize_t n = read(fd, batch.data() + held, USERIAL_BATCH_MAX - held);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          // nothing after all
        } else if (n <= 0) {
          USERIAL_LOG(LOG_ERR, "read() returned %d!\n", static_cast<int>(n));
          last_size = n;
          failed = true;
          break;
        } else {
          held += static_cast<size_t>(n);
          if (held >= USERIAL_BATCH_MAX) {
            deliver = true;
            continue;
          }
        }
      }
      if (held != 0 && qx_deadline_passed(CLOCK_MONOTONIC, deadline)) deliver = true;
    }
    if (failed) break;
    if (!userial_deliver(batch.data(), held)) {
      USERIAL_LOG(LOG_INFO, "RX termination\n");
      userial_running.store(false);
      USERIAL_LOG(LOG_INFO, "Leaving userial_read_thread()\n");
      return nullptr;
    }
  }

  USERIAL_LOG(LOG_ERR, "select_read return size <=0:%d, exiting userial_read_thread\n", static_cast<int>(last_size));
  userial_running.store(false);
  // Ended on its own: the next receive pass finds the reader gone.
  if (!userial_quit.load()) bthc_rx_ready();
  USERIAL_LOG(LOG_INFO, "Leaving userial_read_thread()\n");
  return nullptr;
}

// Asks the reader to end and joins it. Returns the join result, or -1 when
// there was no reader to join.
int userial_join_reader() {
  userial_quit.store(true);
  if (userial_wake_fd != -1) eventfd_write(userial_wake_fd, 1);
  std::lock_guard<std::mutex> lock(reader_mutex);
  if (!reader_joinable) return -1;
  reader_joinable = false;
  return pthread_join(userial_cb.read_thread, nullptr);
}

// The head of the receive queue, or none.
BT_HDR *userial_dequeue() {
  if (userial_queued.load(std::memory_order_acquire) == 0) return nullptr;
  auto *p_buf = static_cast<BT_HDR *>(utils_dequeue(&userial_cb.rx_q));
  if (p_buf != nullptr) userial_queued.fetch_sub(1, std::memory_order_relaxed);
  return p_buf;
}

void free_received_buffers() {
  if (bt_hc_cbacks == nullptr) return;
  if (userial_cb.p_rx_hdr != nullptr) {
    bt_hc_cbacks->dealloc(userial_cb.p_rx_hdr);
    userial_cb.p_rx_hdr = nullptr;
  }
  while (void *p = userial_dequeue()) bt_hc_cbacks->dealloc(p);
}

}  // namespace

extern "C" bool userial_init(void) {
  USERIAL_LOG(LOG_INFO, "userial_init\n");
  userial_cb.fd = -1;
  userial_cb.port = 0;
  userial_cb.p_rx_hdr = nullptr;
  utils_queue_init(&userial_cb.rx_q);
  userial_queued.store(0);
  userial_running.store(false);
  userial_quit.store(true);
  return true;
}

extern "C" bool userial_open(uint8_t port) {
  if (port >= USERIAL_PORT_MAX) {
    USERIAL_LOG(LOG_ERR, "%s serial port %d > %d (max).\n", __func__, port, USERIAL_PORT_MAX);
    return false;
  }
  bool reader_exists;
  {
    std::lock_guard<std::mutex> lock(reader_mutex);
    reader_exists = reader_joinable;
  }
  if (reader_exists || userial_cb.fd != -1) {
    userial_close();
    utils_delay(50);
  }

  std::array<int, CH_MAX> fds;
  fds.fill(-1);
  int opened = vendor_send_command(BT_VND_OP_USERIAL_OPEN, fds.data());
  if (opened != 1) {
    USERIAL_LOG(LOG_ERR, "%s opened wrong number of ports: got %d, expected 1.\n", __func__, opened);
    vendor_close_port();
    return false;
  }
  if (fds[0] == -1) {
    USERIAL_LOG(LOG_ERR, "%s unable to open serial port.\n", __func__);
    vendor_close_port();
    return false;
  }

  userial_cb.fd = fds[0];
  // Non-blocking, so that a write held back by flow control can be given up.
  int flags = fcntl(userial_cb.fd, F_GETFL);
  if (flags != -1) fcntl(userial_cb.fd, F_SETFL, flags | O_NONBLOCK);
  QX_CBK_DiagMessage(USERIAL_DIAG_OPENED, reinterpret_cast<intptr_t>(&userial_cb.fd));
  userial_cb.port = port;

  if (userial_wake_fd == -1) userial_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  eventfd_t stale;
  if (userial_wake_fd != -1) eventfd_read(userial_wake_fd, &stale);  // an earlier close's wake-up
  userial_write_abort.store(false);
  userial_quit.store(false);
  userial_running.store(true);
  std::lock_guard<std::mutex> lock(reader_mutex);
  if (qx_rt_thread_create(&userial_cb.read_thread, nullptr, USERIAL_READER_PRIORITY, userial_read_thread, nullptr) !=
      0) {
    userial_running.store(false);
    userial_quit.store(true);
    USERIAL_LOG(LOG_ERR, "%s unable to spawn read thread.\n", __func__);
    vendor_close_port();
    userial_cb.fd = -1;
    return false;
  }
  reader_joinable = true;
  return true;
}

extern "C" uint16_t userial_peek(const uint8_t **bytes) {
  BT_HDR *p_buf = userial_cb.p_rx_hdr;
  while (p_buf == nullptr || p_buf->len == 0) {
    if (p_buf != nullptr && bt_hc_cbacks != nullptr) bt_hc_cbacks->dealloc(p_buf);
    p_buf = userial_cb.p_rx_hdr = userial_dequeue();
    if (p_buf == nullptr) return !userial_running.load() && !userial_quit.load() ? USERIAL_READER_GONE : 0;
  }
  *bytes = p_buf->data + p_buf->offset;
  return p_buf->len;
}

extern "C" void userial_consume(uint16_t count) {
  BT_HDR *p_buf = userial_cb.p_rx_hdr;
  if (p_buf == nullptr) return;
  if (count > p_buf->len) count = p_buf->len;
  p_buf->offset = static_cast<uint16_t>(p_buf->offset + count);
  p_buf->len = static_cast<uint16_t>(p_buf->len - count);
  if (p_buf->len == 0) {
    userial_cb.p_rx_hdr = nullptr;
    if (bt_hc_cbacks != nullptr) bt_hc_cbacks->dealloc(p_buf);
  }
}

extern "C" uint16_t userial_read(uint16_t, uint8_t *destination, uint16_t length) {
  uint16_t total = 0;
  while (total < length) {
    const uint8_t *bytes;
    const uint16_t held = userial_peek(&bytes);
    if (held == USERIAL_READER_GONE) return total == 0 ? USERIAL_READER_GONE : total;
    if (held == 0) break;
    const uint16_t copy = static_cast<uint16_t>(length - total < held ? length - total : held);
    memcpy(destination + total, bytes, copy);
    userial_consume(copy);
    total = static_cast<uint16_t>(total + copy);
  }
  return total;
}

extern "C" uint16_t userial_write(uint16_t, const uint8_t *data, uint16_t length) {
  uint16_t total = 0;
  while (total < length && !userial_write_abort.load()) {
    ssize_t n = write(userial_cb.fd, data + total, length - total);
    if (n > 0) {
      total = static_cast<uint16_t>(total + n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd pfd = {userial_cb.fd, POLLOUT, 0};
      poll(&pfd, 1, USERIAL_WRITE_WAIT_MS);
      continue;
    }
    USERIAL_LOG(LOG_ERR, "%s error writing to serial port: %s\n", __func__, strerror(errno));
    break;
  }
  return total;
}

extern "C" void userial_abort_writes(void) { userial_write_abort.store(true); }

extern "C" bool userial_inject_for_test(const uint8_t *bytes, uint16_t length) {
  return bt_hc_cbacks != nullptr && userial_deliver(bytes, length);
}

extern "C" void userial_close_reader(void) {
  int result = userial_join_reader();
  if (result == -1)
    USERIAL_LOG(LOG_WARNING, "%s Already closed userial reader thread\n", __func__);
  else if (result != 0)
    USERIAL_LOG(LOG_ERR, "%s failed to join reader thread: %d\n", __func__, result);
  else
    USERIAL_LOG(LOG_INFO, "%s Joined userial reader thread: %d\n", __func__, result);
}

extern "C" void userial_close(void) {
  int result = userial_join_reader();
  if (result > 0)
    USERIAL_LOG(LOG_ERR, "%s failed to join reader thread: %d\n", __func__, result);
  else if (result == 0)
    USERIAL_LOG(LOG_INFO, "%s Joined userial thread: %d\n", __func__, result);
  vendor_close_port();
  free_received_buffers();
  userial_cb.fd = -1;
  if (userial_wake_fd != -1) {
    close(userial_wake_fd);
    userial_wake_fd = -1;
  }
}
