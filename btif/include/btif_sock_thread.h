// The socket poll threads: workers waiting in poll on descriptors and on a
// command socket. The configuration tree runs its delayed save on one.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*btsock_signaled_cb)(int fd, int type, int flags, uint32_t user_id);
typedef void (*btsock_cmd_cb)(int cmd_fd, int type, int size, uint32_t user_id);

bool btsock_thread_init(void);
// A handle 0..7, or -1.
int btsock_thread_create(btsock_signaled_cb callback, btsock_cmd_cb cmd_callback);
// TRUE only when the command was handed to the worker.
bool btsock_thread_post_cmd(int handle, int type, const unsigned char *data, int size, uint32_t user_id);
bool btsock_thread_exit(int handle);

#ifdef __cplusplus
}
#endif
