// The HAL's socket interface, handed out by get_profile_interface("socket"):
// RFCOMM servers and clients reached through one end of a Unix stream
// socket pair. On it the caller reads the channel (a 32-bit signed integer,
// host order), then one connect signal per connection (a server's carries
// the accepted connection's own descriptor as SCM_RIGHTS data), then the
// peer's bytes; what it writes goes to the peer; the end of the stream is
// the end of the connection.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTSOCK_RFCOMM 1
#define BTSOCK_SCO 2
#define BTSOCK_L2CAP 3

#define BTSOCK_FLAG_ENCRYPT 1
#define BTSOCK_FLAG_AUTH 2

// size(2) bd_addr(6, most significant first) channel(4) status(4), host order.
typedef struct {
  uint16_t size;  // always 16
  uint8_t bd_addr[6];
  int32_t channel;
  int32_t status;  // always 0
} btif_sock_connect_signal_t;

typedef struct {
  size_t size;  // sizeof(bt_socket_interface_t)
  // service_uuid: 16 bytes or NULL; channel: the RFCOMM channel, or 0 to let
  // a UUID choose. 0 with *sock_fd the caller's descriptor; else 1, 2 (not
  // enabled), 6 (a type other than RFCOMM) or 7 (bad arguments).
  int (*listen)(int type, const char *service_name, const uint8_t *service_uuid, int channel, int *sock_fd,
                int flags);
  int (*connect)(const BD_ADDR bd_addr, int type, const uint8_t *service_uuid, int channel, int *sock_fd,
                 int flags);
} bt_socket_interface_t;

#ifdef __cplusplus
}
#endif
