// Controller power through rfkill: the first switch of type "bluetooth"
// among the entries under /sys/class/rfkill/ (its numbering may have gaps,
// and after a hot-plug rfkill0 may be gone), found once and then used for
// every request.
#include "upio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "byte_cursor.h"
#include "qx_log.h"
#include "qx_paths.h"

// Turns the Bluetooth controller on and off by writing one character to a sysfs state file. A
// power request first looks for the switch if no index is cached, then opens, writes and closes
// the state file. The cached index and path live in one static struct and are kept until
// upio_forget_rfkill drops them. The same struct remembers the last action for two pins, which is
// bookkeeping only and reaches no device.
#define UPIO_LOG(priority, format, ...) QX_LOGF(priority, "bt_upio", format, ##__VA_ARGS__)

namespace {

constexpr const char RFKILL_DIR[] = "/sys/class/rfkill/";
constexpr const char RFKILL_PREFIX[] = "rfkill";
constexpr const char RFKILL_TYPE_BLUETOOTH[] = "bluetooth";
constexpr size_t RFKILL_TYPE_READ = 16;
constexpr int RFKILL_INDEX_MAX = 99999999;

struct upio_cb_t {
  // -1 means no switch is known, and makes the next power request scan the directory.
  int rfkill_id = -1;
  // The state file of the switch (built once; room for a root prefix).
  char rfkill_state_path[256] = {};
  uint8_t upio_state[UPIO_MAX_COUNT] = {};
};

upio_cb_t upio_cb;

// The index of an entry named "rfkill<digits>", or -1.
int rfkill_index_of(const char *name) {
  size_t prefix = sizeof(RFKILL_PREFIX) - 1;
  if (strncmp(name, RFKILL_PREFIX, prefix) != 0 || name[prefix] == '\0') return -1;
  long index = 0;
  for (const char *p = name + prefix; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    index = index * 10 + (*p - '0');
    // Testing after each digit keeps the value at 999999999 or less before the return, so it
    // cannot overflow even a 32-bit long.
    if (index > RFKILL_INDEX_MAX) return -1;
  }
  return static_cast<int>(index);
}

// True when the type file at `path` says "bluetooth...".
bool rfkill_is_bluetooth(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    UPIO_LOG(LOG_ERR, "init_rfkill : open(%s) failed: %s (%d)\n", path, strerror(errno), errno);
    return false;
  }
  uint8_t type[RFKILL_TYPE_READ];
  ssize_t size = read(fd, type, sizeof(type));
  close(fd);
  // "bluetooth" has nine characters, so a read of eight bytes or fewer cannot match. The
  // comparison covers just those nine, which lets a trailing newline through.
  if (size <= 8) return false;
  qx::ByteReader r(type, static_cast<size_t>(size));
  uint8_t word[sizeof(RFKILL_TYPE_BLUETOOTH) - 1];
  return r.read_bytes(word, sizeof(word)) && memcmp(word, RFKILL_TYPE_BLUETOOTH, sizeof(word)) == 0;
}

// Finds the bluetooth switch with the lowest index among those present.
int init_rfkill() {
  char dir[224];
  if (qx_default_path(dir, sizeof(dir), RFKILL_DIR) != 0) {
    UPIO_LOG(LOG_ERR, "init_rfkill : path too long for %s\n", RFKILL_DIR);
    return -1;
  }
  DIR *entries = opendir(dir);
  if (entries == nullptr) {
    UPIO_LOG(LOG_ERR, "init_rfkill : open(%s) failed: %s (%d)\n", dir, strerror(errno), errno);
    return -1;
  }
  int found = -1;
  char state_path[sizeof(upio_cb.rfkill_state_path)];
  while (struct dirent *entry = readdir(entries)) {
    int index = rfkill_index_of(entry->d_name);
    // readdir gives no useful order, so a candidate must beat the best index so far. With rfkill3,
    // rfkill5 and rfkill1 all bluetooth and read in that order, 3 is taken, 5 is skipped without
    // opening its type file, and 1 replaces 3.
    if (index < 0 || (found != -1 && index >= found)) continue;
    char path[sizeof(state_path)];
    int n = snprintf(path, sizeof(path), "%s%s/type", dir, entry->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path) || !rfkill_is_bluetooth(path)) continue;
    n = snprintf(state_path, sizeof(state_path), "%s%s/state", dir, entry->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(state_path)) continue;
    found = index;
  }
  closedir(entries);
  if (found == -1) {
    UPIO_LOG(LOG_ERR, "init_rfkill : no bluetooth switch in %s\n", dir);
    return -1;
  }
  // The cache is filled only after a successful scan; a failed one leaves the index at -1, so the
  // next request tries again.
  memcpy(upio_cb.rfkill_state_path, state_path, sizeof(state_path));
  upio_cb.rfkill_id = found;
  return 0;
}

}  // namespace

extern "C" void upio_init(void) { memset(upio_cb.upio_state, UPIO_UNKNOWN, sizeof(upio_cb.upio_state)); }

extern "C" void upio_cleanup(void) {}

extern "C" int upio_set_bluetooth_power(int on) {
  // Any value other than UPIO_BT_POWER_ON writes '0', that is, power off.
  char buffer = on == UPIO_BT_POWER_ON ? '1' : '0';
  if (upio_cb.rfkill_id == -1 && init_rfkill() != 0) return -1;

  int fd = open(upio_cb.rfkill_state_path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    UPIO_LOG(LOG_ERR, "set_bluetooth_power : open(%s) for write failed: %s (%d)\n", upio_cb.rfkill_state_path,
             strerror(errno), errno);
    return -1;
  }
  ssize_t size = write(fd, &buffer, 1);
  if (size != 1) {
    // A write that returns 0 sets no errno, so EIO stands in to give the log a meaningful error.
    int error = size < 0 ? errno : EIO;
    UPIO_LOG(LOG_ERR, "set_bluetooth_power : write(%s) failed: %s (%d)\n", upio_cb.rfkill_state_path,
             strerror(error), error);
    close(fd);
    return -1;
  }
  close(fd);
  return 0;
}

extern "C" void upio_set(uint8_t pio, uint8_t action, uint8_t) {
  // Other pin numbers are dropped here, before pio is used as an array index.
  if (pio != UPIO_BT_WAKE && pio != UPIO_LPM_MODE) return;
  if (upio_cb.upio_state[pio] == action) return;
  upio_cb.upio_state[pio] = action;
}

// Call this when the cached switch may no longer exist; the next power request then scans again.
extern "C" void upio_forget_rfkill(void) {
  upio_cb.rfkill_id = -1;
  upio_cb.rfkill_state_path[0] = '\0';
}
