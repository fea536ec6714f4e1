// The configuration tree: every persistent value of the stack and the
// product (adapter settings, bonded devices with their link keys), kept in
// memory under one recursive lock and saved to /etc/zarn/bluetooth/
// bt_config.xml by a debounced save on the store's poll thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTIF_CFG_TYPE_STR 1
#define BTIF_CFG_TYPE_INT 2
#define BTIF_CFG_TYPE_BIN 4
// A volatile value: never counted as a change, never written to the file.
#define BTIF_CFG_TYPE_VOLATILE 0x8000

// One node of the tree. For the root, a section or a key, data is the array
// of child nodes and used the bytes of it in use; for a value, data holds the
// value's bytes and used its length.
typedef struct {
  char *name;
  void *data;
  uint16_t bytes;
  uint16_t type;
  uint16_t used;
  uint16_t flag;
} btif_config_node_t;

typedef void (*btif_config_enum_callback)(void *user_data, const char *section, const char *key,
                                          const char *name, const char *value, int bytes, int type);

bool btif_config_init(void);
bool btif_config_exist(const char *section, const char *key, const char *name);
bool btif_config_get(const char *section, const char *key, const char *name, char *value, int *bytes,
                     int *type);
bool btif_config_get_int(const char *section, const char *key, const char *name, int *out);
bool btif_config_get_str(const char *section, const char *key, const char *name, char *buffer, int *bytes);
bool btif_config_set(const char *section, const char *key, const char *name, const char *value, int bytes,
                     int type);
bool btif_config_set_int(const char *section, const char *key, const char *name, int value);
bool btif_config_set_str(const char *section, const char *key, const char *name, const char *text);
bool btif_config_remove(const char *section, const char *key, const char *name);
bool btif_config_filter_remove(const char *section, const char *const *filter, int filter_count,
                               int max_allowed);
short btif_config_next_key(short position, const char *section, char *name, int *bytes);
short btif_config_next_value(short position, const char *section, const char *key, char *name, int *bytes);
int btif_config_enum(btif_config_enum_callback callback, void *user_data);
int btif_config_save(void);
void btif_config_flush(void);
void btif_config_load(void);
bool btif_get_device_type(const BD_ADDR address, int *out);
bool btif_get_address_type(const BD_ADDR address, int *out);

// The save thread's command callback (a socket poll thread's user command).
void cfg_cmd_callback(int fd, int type, int size, uint32_t user_id);

// ---- Seams for tests ----

// The store's file operations, each with the meaning and result of the
// POSIX call of the same name. The directory is synced by open (O_RDONLY |
// O_DIRECTORY), fsync and close.
typedef struct {
  int (*open)(const char *path, int flags, int mode);
  long (*write)(int fd, const void *data, size_t length);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char *from, const char *to);
  int (*unlink)(const char *path);
} btif_config_file_ops_t;

// Replaces the file operations (NULL: the system's).
void btif_config_set_file_ops(const btif_config_file_ops_t *ops);
const btif_config_file_ops_t *btif_config_file_ops(void);
// Replaces the debounce's sleep (NULL: sleep(3)).
void btif_config_set_sleep(void (*sleep_fn)(unsigned seconds));
// Frees the tree and forgets the init, as if the process had just started.
void btif_config_reset(void);
// Changes since the last completed save.
int btif_config_cached_change(void);

#ifdef __cplusplus
}
#endif
