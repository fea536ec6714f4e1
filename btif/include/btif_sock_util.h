// Socket utilities of the RFCOMM socket layer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sends all `len` bytes (EINTR retried): len, 0 for len 0, or -1.
int sock_send_all(int sock_fd, const uint8_t *buf, int len);
// Receives exactly `len` bytes (EINTR retried): len, 0 for len 0, or -1 at
// the end of the stream or on an error.
int sock_recv_all(int sock_fd, uint8_t *buf, int len);
// Sends the buffer with `send_fd` attached to the first chunk. The sender's
// copy of `send_fd` is closed in every case once the send was tried:
// ownership passes to the receiver. len, or -1.
int sock_send_fd(int sock_fd, const uint8_t *buf, int len, int send_fd);
// A hex dump to the system log when product logging is on.
void dump_bin(const char *title, const char *data, int size);

#ifdef __cplusplus
}
#endif
