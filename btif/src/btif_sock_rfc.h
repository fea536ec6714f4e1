// The RFCOMM half of the socket layer, behind btsock_listen/btsock_connect.
#pragma once

#include <stdint.h>

#include "bt_types.h"

// Starts the layer on poll thread `poll_handle`; false when it cannot.
bool btsock_rfc_init(int poll_handle);
// Closes every slot and ends the poll thread.
void btsock_rfc_cleanup(void);
int btsock_rfc_listen(const char *service_name, const uint8_t *service_uuid, int channel, int *sock_fd, int flags);
int btsock_rfc_connect(const BD_ADDR bd_addr, const uint8_t *service_uuid, int channel, int *sock_fd, int flags);
// The poll thread's report for a descriptor of slot `id`.
void btsock_rfc_signaled(int fd, int flags, uint32_t id);
