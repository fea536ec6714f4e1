// The test console: a loopback TCP server that reads text commands and
// drives the adapter interface, running from QXBT_Init to QXBT_Deinit.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts the server thread: 0, or -1 when the thread cannot be created.
int ActiveAutoThd(void);
// Asks the server to stop and shuts its sockets down; does not wait. 0.
int DeactiveAutoThd(void);

#ifdef __cplusplus
}
#endif
