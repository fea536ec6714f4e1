// The product's own settings in the configuration tree: adapter values under
// "Local"/"Adapter", per-device values under the paired device's key in
// "Remote", the paired order kept in each device's integer "piro" (0 = the
// most recently connected) and a walk over the paired devices for the
// automatic reconnection. Internal to the library: the product's managers
// and exported functions call these; none is exported.
//
// Results: 1 success, 0 failure, unless said otherwise. Any thread; each tree
// operation takes the tree lock on its own.
#pragma once

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Adapter values; each setter and the removal write the file at once ---- */

int QXBT_set_Adpter_config_str(const char *name, const char *text);
int QXBT_set_Adpter_config_int(const char *name, int value);
// `size` in: the buffer's size; out: the stored length with its NUL.
int QXBT_get_Adpter_config_str(const char *name, char *buffer, int *size);
int QXBT_get_Adpter_config_int(const char *name, int *out);
int QXBT_remove_Adpter_config(const char *name);

/* ---- Device values; the setters store only for a device that has "LinkKey" ---- */

int QXBT_set_Device_config_str(const BD_ADDR *address, const char *name, const char *text);
int QXBT_set_Device_config_int(const BD_ADDR *address, const char *name, int value);
int QXBT_get_Device_config_exist(const BD_ADDR *address, const char *name);
int QXBT_get_Device_config_str(const BD_ADDR *address, const char *name, char *buffer, int *size);
int QXBT_get_Device_config_int(const BD_ADDR *address, const char *name, int *out);
int QXBT_remove_Device_config(const BD_ADDR *address, const char *name);
// Merges the store file into the tree; 0.
int QXBT_load_config(void);

/* ---- Paired devices (an address key with "Name" and "LinkKey") ---- */

int QXBT_get_device_config_paired_count(void);
// The index-th paired device in stored order.
int QXBT_get_Device_config_pairedsoft(BD_ADDR *out, int index);
// The paired device whose "piro" equals `order`.
int QXBT_get_Device_config_connectedsoft(BD_ADDR *out, int order);
// Renumbers "piro" of every device with "LinkKey" into 0 to n - 1; 1.
int QXBT_set_Device_config_connectedsoft(void);
// Makes the device the most recent; 0 when it is already.
int QXBT_set_Device_config_connectedlast(const BD_ADDR *address);
// Mode 1: the device whose "piro" equals index; other modes: the device at
// stored position count - 1 - index.
int QXBT_get_device_config_paired_address(int index, int mode, BD_ADDR *out);
// Starts the walk: mode 1 at "piro" 0 (most recent first), other modes at
// the last stored device (stored order backwards).
int QXBT_get_device_config_paired_first(int mode, BD_ADDR *out);
// 1 the next device, 0 the walk has ended (cursor cleared), -1 no cursor or
// no next device, -2 the cursor's device is no longer paired.
int QXBT_get_device_config_paired_next(int mode, BD_ADDR *out);

#ifdef __cplusplus
}
#endif
