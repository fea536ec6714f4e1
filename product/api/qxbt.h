/* The library's public header: the exported adapter and profile interface
 * (QXBT_*), the command interface (qxmCmd*) and the types they use.
 * C-compatible; an application includes <qxbt/qxbt.h>. Every function
 * declared in the headers included here is exported by libqxbt.so, and
 * nothing else is. */
#pragma once

#include "qxbt_callbacks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Answers a Secure Simple Pairing request: action 1 accepts, 0 rejects; 2
 * or more gives QXBT_STATUS_PARM_INVALID. */
QXBT_STATUS QXBT_SspReply(const BD_ADDR *address, uint32_t action);

#ifdef __cplusplus
}
#endif
