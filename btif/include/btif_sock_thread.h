// The socket poll threads: up to eight workers, each waiting in poll on up to
// 64 descriptors (its command socket included) and calling back its owner
// when one becomes readable, writable or fails. Other threads reach a worker
// only through its command socket, so its watch table is the worker's alone.
// The configuration tree runs its delayed save on one; the RFCOMM sockets on
// another.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Watch flags; each condition is reported once, then disarmed.
#define SOCK_THREAD_FD_RD 1
#define SOCK_THREAD_FD_WR 2
#define SOCK_THREAD_FD_EXCEPTION 4
#define SOCK_THREAD_ADD_FD_SYNC 8  // add at once when called on the worker

#define MAX_THREAD 8
#define MAX_POLL 64

// The 20-byte command of the command socket, in host byte order.
typedef struct {
  int32_t id;  // CMD_WAKEUP, CMD_EXIT, CMD_ADD_FD or CMD_USER_PRIVATE
  int32_t fd;
  int32_t type;
  int32_t flags;  // for a user command, the length of the data that follows
  uint32_t user_id;
} btsock_thread_cmd_t;

#define CMD_WAKEUP 1
#define CMD_EXIT 2
#define CMD_ADD_FD 3
#define CMD_USER_PRIVATE 4

// On the worker: the conditions seen (1, 2, 4 combined).
typedef void (*btsock_signaled_cb)(int fd, int type, int flags, uint32_t user_id);
// On the worker: a user command; it reads the `size` data bytes from
// `cmd_fd` before returning.
typedef void (*btsock_cmd_cb)(int cmd_fd, int type, int size, uint32_t user_id);

// Once per process; later calls return true at once.
bool btsock_thread_init(void);
// A handle 0..7 (the highest free first), or -1.
int btsock_thread_create(btsock_signaled_cb callback, btsock_cmd_cb cmd_callback);
// Watches `fd` with `flags`; true when the request reached the worker.
bool btsock_thread_add_fd(int handle, int fd, int type, int flags, uint32_t user_id);
// A user command with `size` data bytes; true when all of it was written.
// False also when the worker has ended.
bool btsock_thread_post_cmd(int handle, int type, const unsigned char *data, int size, uint32_t user_id);
bool btsock_thread_wakeup(int handle);
// Ends the worker, joins it and frees the slot; false when the command could
// not be sent (the slot then stays as it was).
bool btsock_thread_exit(int handle);

#ifdef __cplusplus
}
#endif
