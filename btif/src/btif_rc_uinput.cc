// The AVRCP HAL's key device: a uinput device named "AVRCP" on the Bluetooth
// bus, and the pass-through operations that become its keys.
#include "btif_rc_uinput.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "btif_trace.h"

namespace {

constexpr std::array<tBTIF_RC_KEY_MAP, 7> kKeyMap = {{
    // name             avrcp  mapped_id         release_quirk
    {"PLAY",            0x44,  KEY_PLAYCD,       true},
    {"STOP",            0x45,  KEY_STOPCD,       false},
    {"PAUSE",           0x46,  KEY_PAUSECD,      true},
    {"FORWARD",         0x4B,  KEY_NEXTSONG,     false},
    {"BACKWARD",        0x4C,  KEY_PREVIOUSSONG, false},
    {"REWIND",          0x48,  KEY_REWIND,       false},
    {"FAST FORWARD",    0x49,  KEY_FASTFORWARD,  false},
}};

// Every key code the device announces after the mapped ones.
constexpr int kLastKeyBit = 510;
constexpr uint16_t kBusBluetooth = 5;

int sys_access(const char *path, int mode) { return ::access(path, mode); }
int sys_open(const char *path, int flags) { return ::open(path, flags); }
long sys_write(int fd, const void *data, size_t length) { return static_cast<long>(::write(fd, data, length)); }
int sys_ioctl(int fd, unsigned long request, unsigned long arg) { return ::ioctl(fd, request, arg); }
int sys_close(int fd) { return ::close(fd); }

constexpr btif_rc_uinput_ops_t kSystemOps = {sys_access, sys_open, sys_write, sys_ioctl, sys_close};
constexpr std::array<const char *, 3> kSystemPaths = {"/dev/uinput", "/dev/input/uinput", "/dev/misc/uinput"};

struct tBTIF_RC_UINPUT_CB {
  const btif_rc_uinput_ops_t *ops = &kSystemOps;
  const char *const *paths = kSystemPaths.data();
  size_t path_count = kSystemPaths.size();
};
tBTIF_RC_UINPUT_CB uinput_cb;
std::atomic<int> uinput_fd{-1};

int uinput_driver_check() {
  for (size_t i = 0; i < uinput_cb.path_count; ++i)
    if (uinput_cb.ops->access(uinput_cb.paths[i], W_OK) == 0) return 0;
  BTIF_TRACE_ERROR("%s ERROR: uinput device is not in the system", __func__);
  return -1;
}

void write_event(int fd, uint16_t type, uint16_t code, int32_t value) {
  struct input_event event;
  std::memset(&event, 0, sizeof(event));
  event.type = type;
  event.code = code;
  event.value = value;
  BTIF_TRACE_DEBUG("%s type:%u code:%u value:%d", __func__, type, code, value);
  if (uinput_cb.ops->write(fd, &event, sizeof(event)) != static_cast<long>(sizeof(event)))
    BTIF_TRACE_ERROR("%s: short write of an input event on fd:%d", __func__, fd);
}

}  // namespace

extern "C" const tBTIF_RC_KEY_MAP *btif_rc_key_map_find(uint8_t op) {
  for (const tBTIF_RC_KEY_MAP &k : kKeyMap)
    if (k.avrcp == op) return &k;
  return nullptr;
}

extern "C" const tBTIF_RC_KEY_MAP *btif_rc_key_map(size_t *p_count) {
  if (p_count != nullptr) *p_count = kKeyMap.size();
  return kKeyMap.data();
}

extern "C" void btif_rc_uinput_set_ops(const btif_rc_uinput_ops_t *ops, const char *const *paths, size_t path_count) {
  uinput_cb.ops = ops != nullptr ? ops : &kSystemOps;
  if (paths != nullptr) {
    uinput_cb.paths = paths;
    uinput_cb.path_count = path_count;
  } else {
    uinput_cb.paths = kSystemPaths.data();
    uinput_cb.path_count = kSystemPaths.size();
  }
}

extern "C" int uinput_create(const char *name) {
  if (uinput_driver_check() < 0) return -1;
  int fd = -1;
  for (size_t i = 0; i < uinput_cb.path_count && fd < 0; ++i) fd = uinput_cb.ops->open(uinput_cb.paths[i], O_RDWR);
  if (fd < 0) {
    BTIF_TRACE_ERROR("%s ERROR: uinput device open failed", __func__);
    return -1;
  }
  struct uinput_user_dev dev;
  std::memset(&dev, 0, sizeof(dev));
  if (name != nullptr) std::strncpy(dev.name, name, UINPUT_MAX_NAME_SIZE - 1);
  dev.id.bustype = kBusBluetooth;
  if (uinput_cb.ops->write(fd, &dev, sizeof(dev)) != static_cast<long>(sizeof(dev))) {
    BTIF_TRACE_ERROR("%s Unable to write device information", __func__);
    uinput_cb.ops->close(fd);
    return -1;
  }
  uinput_cb.ops->ioctl(fd, UI_SET_EVBIT, EV_KEY);
  uinput_cb.ops->ioctl(fd, UI_SET_EVBIT, EV_REL);
  uinput_cb.ops->ioctl(fd, UI_SET_EVBIT, EV_SYN);
  for (const tBTIF_RC_KEY_MAP &k : kKeyMap) uinput_cb.ops->ioctl(fd, UI_SET_KEYBIT, k.mapped_id);
  for (int key = 0; key <= kLastKeyBit; ++key) uinput_cb.ops->ioctl(fd, UI_SET_KEYBIT, static_cast<unsigned long>(key));
  if (uinput_cb.ops->ioctl(fd, UI_DEV_CREATE, 0) < 0) {
    BTIF_TRACE_ERROR("%s Unable to create uinput device", __func__);
    uinput_cb.ops->close(fd);
    return -1;
  }
  return fd;
}

// One key device serves every phone: a second RC open keeps the first's.
extern "C" int init_uinput(void) {
  const char *name = "AVRCP";
  BTIF_TRACE_DEBUG("%s", __func__);
  if (uinput_fd.load() >= 0) return uinput_fd.load();
  const int fd = uinput_create(name);
  uinput_fd.store(fd);
  if (fd < 0) {
    BTIF_TRACE_ERROR("%s AVRCP: Failed to initialize uinput for %s (%d)", __func__, name, fd);
  } else {
    BTIF_TRACE_DEBUG("%s AVRCP: Initialized uinput for %s (fd=%d)", __func__, name, fd);
  }
  return fd;
}

// A descriptor of 0 is a real one: only -1 means none.
extern "C" void close_uinput(void) {
  const int fd = uinput_fd.exchange(-1);
  BTIF_TRACE_DEBUG("%s", __func__);
  if (fd >= 0) {
    uinput_cb.ops->ioctl(fd, UI_DEV_DESTROY, 0);
    uinput_cb.ops->close(fd);
  }
}

extern "C" void send_key(int fd, uint16_t key, int pressed) {
  BTIF_TRACE_DEBUG("%s fd:%d key:%u pressed:%d", __func__, fd, key, pressed);
  if (fd < 0) return;
  BTIF_TRACE_DEBUG("AVRCP: Send key %d (%d) fd=%d", key, pressed, fd);
  write_event(fd, EV_KEY, key, pressed);
  write_event(fd, EV_SYN, SYN_REPORT, 0);
}

extern "C" int btif_rc_uinput_fd(void) { return uinput_fd.load(); }

extern "C" size_t btif_rc_input_event_size(void) { return sizeof(struct input_event); }
