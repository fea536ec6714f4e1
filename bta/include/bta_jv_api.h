// The socket service layer's interface (Java-style sockets over RFCOMM).
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t tBTA_JV_STATUS;
#define BTA_JV_SUCCESS 0
#define BTA_JV_FAILURE 1

// Asks for the peer's remote name; the name comes later as an event.
// BTA_JV_SUCCESS when the request was posted.
tBTA_JV_STATUS BTA_JvGetRemoteDeviceName(const BD_ADDR bd_addr);

#ifdef __cplusplus
}
#endif
