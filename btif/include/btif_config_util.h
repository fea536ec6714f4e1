// The store's file forms: the XML file of the configuration tree, and the
// one-time import of a BlueZ installation's stored devices.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the whole tree to path, a new file (an existing one, or a link
// there, fails the write) created with mode 0600 and synced before it is
// closed. Names and strings (up to a NUL) read back byte for byte. TRUE
// when every step succeeded.
bool btif_config_save_file(const char *path);
// TRUE when at least one section was read from path.
bool btif_config_load_file(const char *path);
// TRUE when the adapter and at least one link key were imported from
// /data/misc/bluetoothd/.
bool load_bluez_cfg(void);

#ifdef __cplusplus
}
#endif
