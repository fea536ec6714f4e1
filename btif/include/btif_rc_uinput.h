// The AVRCP HAL's key device: pass-through keys from a phone become Linux
// input key events on a uinput device, and the table of keys that do.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A pass-through operation that becomes an input key.
typedef struct {
  const char *name;
  uint8_t avrcp;          // AV/C operation id
  uint16_t mapped_id;     // Linux input key code
  bool release_quirk;     // the release is sent 30 ms after the press
} tBTIF_RC_KEY_MAP;

// The entry of `op`, or NULL when the operation has no key.
const tBTIF_RC_KEY_MAP *btif_rc_key_map_find(uint8_t op);
// The entries in their order, and how many there are.
const tBTIF_RC_KEY_MAP *btif_rc_key_map(size_t *p_count);

// The device's operations, each with the meaning and result of the POSIX
// call of the same name (ioctl with one integer argument).
typedef struct {
  int (*access)(const char *path, int mode);
  int (*open)(const char *path, int flags);
  long (*write)(int fd, const void *data, size_t length);
  int (*ioctl)(int fd, unsigned long request, unsigned long arg);
  int (*close)(int fd);
} btif_rc_uinput_ops_t;

// Replaces the operations and the device paths tried in order (NULL: the
// system's calls and "/dev/uinput", "/dev/input/uinput", "/dev/misc/uinput").
void btif_rc_uinput_set_ops(const btif_rc_uinput_ops_t *ops, const char *const *paths, size_t path_count);

// Creates the key device called `name`: its descriptor, or -1 when a step
// fails (the descriptor is then closed).
int uinput_create(const char *name);
// Opens the AVRCP key device into uinput_fd (at RC open); its result.
int init_uinput(void);
// Destroys and closes the device when one is open; uinput_fd becomes -1.
void close_uinput(void);
// Writes key `key` down (pressed 1) or up (0) and a SYN_REPORT; nothing when
// fd is below 0.
void send_key(int fd, uint16_t key, int pressed);
// The key device's descriptor, -1 when none.
int btif_rc_uinput_fd(void);

// The size of one input event record written for a key.
size_t btif_rc_input_event_size(void);

#ifdef __cplusplus
}
#endif
