// The HCI packet log in btsnoop format (datalink 1002, H4).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens the log at `path` (none or empty: the log stays closed); with
// `save_last` the previous file is kept as "<path>.last".
void btsnoop_open(const char *path, bool save_last);
void btsnoop_close(void);
// Whether the log is open: a caller that prepares a record may ask first.
bool btsnoop_is_open(void);
// Logs the packet a BT_HDR buffer holds (nothing while the log is closed).
void btsnoop_capture(const BT_HDR *buffer, bool is_received);
// Appends one record for an HCI packet of H4 `type`; at most `available`
// bytes of `packet` are read.
void btsnoop_write_packet(uint8_t type, const uint8_t *packet, uint16_t available, bool is_received);

// Wall clock of the records, microseconds since 1970 (none restores the
// system clock). For tests.
typedef uint64_t (*btsnoop_clock_fn)(void);
void btsnoop_set_clock(btsnoop_clock_fn clock);

// The 16-byte btsnoop file header.
#define BTSNOOP_FILE_HEADER_SIZE 16
const uint8_t *btsnoop_file_header_bytes(void);

// The log's network mirror on TCP 127.0.0.1:8872 (nothing starts it): open
// starts the listener thread, close ends it and drops the client; write
// sends bytes to the client, if one is connected. Every record the log file
// gets is mirrored.
void btsnoop_net_open(void);
void btsnoop_net_close(void);
void btsnoop_net_write(const void *data, size_t length);

#ifdef __cplusplus
}
#endif
