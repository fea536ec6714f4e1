// The HCI packet log in btsnoop format. Records are appended by the worker
// thread under the transport mutex, which also orders opening, closing and
// rotation. Secret parameters (link keys, PINs, passkeys) are zeroed in the
// record, never in the packet itself.
#include "btsnoop.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "byte_cursor.h"
#include "qx_deadline.h"
#include "qx_log.h"
#include "utils.h"

#define SNOOP_LOG(priority, format, ...) QX_LOGF(priority, "btsnoop", format, ##__VA_ARGS__)

namespace {

// Microseconds from midnight of 1 January of year 0 to 1970.
constexpr uint64_t BTSNOOP_EPOCH_DELTA = 0x00dcddb30f2f8000ULL;
constexpr uint32_t BTSNOOP_PACKETS_PER_FILE = 16383;
constexpr mode_t BTSNOOP_FILE_MODE = 0600;  // the log holds link keys and PINs

// "btsnoop\0", version 1, datalink 1002 (HCI UART, H4)
constexpr std::array<uint8_t, BTSNOOP_FILE_HEADER_SIZE> btsnoop_file_header = {'b', 't', 's', 'n', 'o', 'o', 'p', 0,
                                                         0,   0,   0,   1,   0,   0,   0x03, 0xEA};

constexpr uint8_t HCI_EVT_RETURN_LINK_KEYS = 0x15;
constexpr uint8_t HCI_EVT_LINK_KEY_NOTIFICATION = 0x18;
constexpr uint8_t HCI_EVT_USER_PASSKEY_NOTIFICATION = 0x3B;
constexpr uint16_t HCI_LINK_KEY_REQUEST_REPLY = 0x040B;
constexpr uint16_t HCI_PIN_CODE_REQUEST_REPLY = 0x040D;
constexpr uint16_t HCI_USER_PASSKEY_REQUEST_REPLY = 0x042E;
constexpr uint16_t HCI_WRITE_STORED_LINK_KEY = 0x0C11;
constexpr size_t BD_ADDR_SIZE = 6;
constexpr size_t LINK_KEY_SIZE = 16;
constexpr size_t PIN_CODE_SIZE = 16;
constexpr size_t PASSKEY_SIZE = 4;
// Commands and events carry at most 255 parameter bytes behind their header.
constexpr size_t HCI_MAX_CMD_OR_EVT = 3 + 255;

struct btsnoop_cb_t {
  int fd = -1;
  char path[266] = {};
  uint32_t packet_counter = 0;
  uint32_t packets_per_file = BTSNOOP_PACKETS_PER_FILE;
};

btsnoop_cb_t snoop;  // guarded by the transport mutex
// Whether the file is open, read without the mutex so that a closed log
// costs a capture nothing more; changed only with snoop.fd, under the mutex.
std::atomic<bool> snoop_open{false};
std::atomic<btsnoop_clock_fn> snoop_clock{nullptr};

uint64_t system_time_us() {
  return qx_clock_us(CLOCK_REALTIME);
}

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void close_log_locked() {
  if (snoop.fd != -1) close(snoop.fd);
  snoop.fd = -1;
  snoop_open.store(false, std::memory_order_relaxed);
}

// A failed write would leave a torn record: the log is closed instead.
void write_failed_locked() {
  SNOOP_LOG(LOG_ERR, "%s unable to write to '%s': %s, log closed\n", __func__, snoop.path, strerror(errno));
  close_log_locked();
}

void rename_log(const char *from, const char *to) {
  if (rename(from, to) != 0 && errno != ENOENT)
    SNOOP_LOG(LOG_ERR, "%s unable to rename '%s' to '%s': %s\n", __func__, from, to, strerror(errno));
}

// Creates the file at snoop.path and writes the file header. A symlink at
// the path is refused, so the log never truncates or re-modes another file.
void open_log_locked() {
  int fd = open(snoop.path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, BTSNOOP_FILE_MODE);
  if (fd == -1) {
    SNOOP_LOG(LOG_ERR, "%s unable to open '%s': %s\n", __func__, snoop.path, strerror(errno));
    return;
  }
  // An existing file keeps its old mode through O_CREAT.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != BTSNOOP_FILE_MODE)
    fchmod(fd, BTSNOOP_FILE_MODE);
  snoop.fd = fd;
  snoop_open.store(true, std::memory_order_relaxed);
  if (!write_all(fd, btsnoop_file_header.data(), btsnoop_file_header.size())) write_failed_locked();
}

void rotate_log_locked() {
  close_log_locked();
  char backup[sizeof(snoop.path) + 4];
  snprintf(backup, sizeof(backup), "%s.bak", snoop.path);
  rename_log(snoop.path, backup);
  open_log_locked();
}

void zero(uint8_t *copy, size_t length, size_t from, size_t count) {
  if (from >= length) return;
  if (count > length - from) count = length - from;
  memset(copy + from, 0, count);
}

// Zeroes the keys of `count` (address, key) pairs starting at `pairs`.
void zero_key_pairs(uint8_t *copy, size_t length, size_t pairs, size_t count) {
  for (size_t i = 0; i < count; ++i)
    zero(copy, length, pairs + i * (BD_ADDR_SIZE + LINK_KEY_SIZE) + BD_ADDR_SIZE, LINK_KEY_SIZE);
}

// Zeroes the secret parameters of a command or event copy. Returns whether
// the packet carries secrets at all.
bool zero_secrets(uint8_t type, uint8_t *copy, size_t length) {
  qx::ByteReader r(copy, length);
  if (type == 1) {
    // opcode(2) len(1) parameters
    uint16_t opcode = 0;
    uint8_t plen = 0, count = 0;
    if (!r.read_le16(&opcode) || !r.read_u8(&plen)) return false;
    switch (opcode) {
      case HCI_LINK_KEY_REQUEST_REPLY:  // bd_addr(6) link_key(16)
        zero(copy, length, 3 + BD_ADDR_SIZE, LINK_KEY_SIZE);
        return true;
      case HCI_PIN_CODE_REQUEST_REPLY:  // bd_addr(6) pin_len(1) pin(16)
        zero(copy, length, 3 + BD_ADDR_SIZE + 1, PIN_CODE_SIZE);
        return true;
      case HCI_USER_PASSKEY_REQUEST_REPLY:  // bd_addr(6) passkey(4)
        zero(copy, length, 3 + BD_ADDR_SIZE, PASSKEY_SIZE);
        return true;
      case HCI_WRITE_STORED_LINK_KEY:  // count(1) {bd_addr(6) link_key(16)}*
        r.read_u8(&count);
        zero_key_pairs(copy, length, 4, count);
        return true;
      default:
        return false;
    }
  }
  if (type == 4) {
    // event(1) len(1) parameters
    uint8_t code = 0, plen = 0, count = 0;
    if (!r.read_u8(&code) || !r.read_u8(&plen)) return false;
    switch (code) {
      case HCI_EVT_LINK_KEY_NOTIFICATION:  // bd_addr(6) link_key(16) key_type(1)
        zero(copy, length, 2 + BD_ADDR_SIZE, LINK_KEY_SIZE);
        return true;
      case HCI_EVT_USER_PASSKEY_NOTIFICATION:  // bd_addr(6) passkey(4)
        zero(copy, length, 2 + BD_ADDR_SIZE, PASSKEY_SIZE);
        return true;
      case HCI_EVT_RETURN_LINK_KEYS:  // count(1) {bd_addr(6) link_key(16)}*
        r.read_u8(&count);
        zero_key_pairs(copy, length, 3, count);
        return true;
      default:
        return false;
    }
  }
  return false;
}

// The record length its header fields give: the H4 type byte plus the packet.
uint32_t record_length(uint8_t type, const uint8_t *packet, uint16_t available) {
  qx::ByteReader r(packet, available);
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  switch (type) {
    case 1:  // opcode(2) len(1)
      if (r.skip(2) && r.read_u8(&u8)) return u8 + 4u;
      break;
    case 2:  // handle(2) len(2)
      if (r.skip(2) && r.read_le16(&u16)) return u16 + 5u;
      break;
    case 3:  // handle(2) len(1)
      if (r.skip(2) && r.read_u8(&u8)) return u8 + 4u;
      break;
    case 4:  // event(1) len(1)
      if (r.skip(1) && r.read_u8(&u8)) return u8 + 3u;
      break;
    default:
      break;
  }
  return available + 1u;
}

uint32_t record_flags(uint8_t type, bool is_received) {
  switch (type) {
    case 1:
      return 2;
    case 4:
      return 3;
    default:
      return is_received ? 1 : 0;
  }
}

}  // namespace

extern "C" void btsnoop_set_clock(btsnoop_clock_fn clock) { snoop_clock.store(clock); }

extern "C" const uint8_t *btsnoop_file_header_bytes(void) { return btsnoop_file_header.data(); }

extern "C" void btsnoop_open(const char *path, bool save_last) {
  UtilsLockGuard lock;
  if (snoop.fd != -1) {
    SNOOP_LOG(LOG_ERR, "%s btsnoop log file is already open.\n", __func__);
    return;
  }
  if (path == nullptr || path[0] == '\0') {
    SNOOP_LOG(LOG_ERR, "%s no log file path given, the HCI log stays closed\n", __func__);
    return;
  }
  snoop.packet_counter = 0;
  snoop.packets_per_file = BTSNOOP_PACKETS_PER_FILE;
  snprintf(snoop.path, sizeof(snoop.path), "%s", path);
  if (save_last) {
    char last[sizeof(snoop.path)];
    snprintf(last, sizeof(last), "%.255s.last", snoop.path);
    rename_log(snoop.path, last);
  }
  open_log_locked();
}

extern "C" void btsnoop_close(void) {
  UtilsLockGuard lock;
  close_log_locked();
}

extern "C" bool btsnoop_is_open(void) { return snoop_open.load(std::memory_order_relaxed); }

extern "C" void btsnoop_capture(const BT_HDR *p_buf, bool is_received) {
  if (!snoop_open.load(std::memory_order_relaxed)) return;
  uint8_t type;
  switch (p_buf->event & BT_EVT_MASK) {
    case BT_EVT_TO_BTU_HCI_EVT:
      type = 4;
      break;
    case BT_EVT_TO_BTU_HCI_ACL:
    case BT_EVT_TO_LM_HCI_ACL:
      type = 2;
      break;
    case BT_EVT_TO_BTU_HCI_SCO:
    case BT_EVT_TO_LM_HCI_SCO:
      type = 3;
      break;
    case BT_EVT_TO_LM_HCI_CMD:
      type = 1;
      break;
    default:
      return;
  }
  btsnoop_write_packet(type, p_buf->data + p_buf->offset, p_buf->len, is_received);
}

extern "C" void btsnoop_write_packet(uint8_t type, const uint8_t *packet, uint16_t available, bool is_received) {
  if (!snoop_open.load(std::memory_order_relaxed)) return;
  uint32_t length_he = record_length(type, packet, available);
  // Never more than the buffer holds, whatever its header claims.
  uint32_t included = length_he < available + 1u ? length_he : available + 1u;
  uint32_t flags = record_flags(type, is_received);
  btsnoop_clock_fn clock = snoop_clock.load();
  uint64_t timestamp = (clock != nullptr ? clock() : system_time_us()) + BTSNOOP_EPOCH_DELTA;

  const uint8_t *payload = packet;
  std::array<uint8_t, HCI_MAX_CMD_OR_EVT> copy;
  if ((type == 1 || type == 4) && included - 1 <= copy.size()) {
    memcpy(copy.data(), packet, included - 1);
    if (zero_secrets(type, copy.data(), included - 1)) payload = copy.data();
  }

  // orig_len(4) incl_len(4) flags(4) drops(4) timestamp(8) type(1)
  std::array<uint8_t, 25> head;
  qx::ByteWriter w(head.data(), head.size());
  w.write_be32(length_he);
  w.write_be32(included);
  w.write_be32(flags);
  w.write_be32(0);
  w.write_be32(static_cast<uint32_t>(timestamp >> 32));
  w.write_be32(static_cast<uint32_t>(timestamp));
  w.write_u8(type);

  UtilsLockGuard lock;
  if (snoop.fd == -1) return;
  if (++snoop.packet_counter > snoop.packets_per_file) {
    snoop.packet_counter = 0;
    rotate_log_locked();
    if (snoop.fd == -1) return;
  }
  if (!write_all(snoop.fd, head.data(), head.size()) || !write_all(snoop.fd, payload, included - 1)) {
    write_failed_locked();
    return;
  }
  btsnoop_net_write(head.data(), head.size());
  btsnoop_net_write(payload, included - 1);
}
