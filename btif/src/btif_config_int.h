// What the tree and its file forms share inside the HAL layer.
#pragma once

#include "bt_trace.h"
#include "bte_trace.h"

#define BTIF_CFG_LOG(type, format, ...) \
  BT_TRACE(btif_trace_level, TRACE_LAYER_BTIF, type, "%s(L%d): " format, __func__, __LINE__, ##__VA_ARGS__)
#define BTIF_CFG_ERROR(format, ...) BTIF_CFG_LOG(TRACE_TYPE_ERROR, format, ##__VA_ARGS__)
#define BTIF_CFG_DEBUG(format, ...) BTIF_CFG_LOG(TRACE_TYPE_DEBUG, format, ##__VA_ARGS__)

// The product's syslog lines of the store's file forms.
#define BTIF_CFG_UTIL_LOGF(priority, format, ...) QX_LOGF(priority, "btif_config_util", format, ##__VA_ARGS__)

// Writes length bytes to a new file at path (mode 0600 from its creation,
// owner 0 when the process may), syncs and closes it through the store's file
// operations. False when any step failed; the file may then be left behind.
bool btif_config_write_new_file(const char *path, const char *data, size_t length);
