// The socket interface: argument checks and the socket type's dispatch, and
// the layer's start and stop at every adapter enable and disable.
#include "bt_sock.h"
#include "bt_status.h"
#include "btif_dm_profiles.h"
#include "btif_sock.h"
#include "btif_sock_rfc.h"
#include "btif_sock_thread.h"
#include "btif_trace.h"

namespace {

// Checks the arguments of listen and connect, lets only RFCOMM through and passes the call on to
// the RFCOMM sockets. At start btif_sock_init creates the poll thread with btsock_signaled as its
// callback and gives its handle to btsock_rfc_init. From then on that handle belongs to the RFCOMM
// code, whose clean-up also ends the thread.
int btsock_by_type(int type) {
  switch (type) {
    case BTSOCK_RFCOMM:
      return BT_STATUS_SUCCESS;
    case BTSOCK_SCO:
      BTIF_TRACE_ERROR("bt sco socket not supported, type:%d", type);
      break;
    case BTSOCK_L2CAP:
      BTIF_TRACE_ERROR("bt l2cap socket type not supported, type:%d", type);
      break;
    default:
      BTIF_TRACE_ERROR("unknown bt socket type:%d", type);
      break;
  }
  return BT_STATUS_UNSUPPORTED;
}

int btsock_listen(int type, const char *service_name, const uint8_t *service_uuid, int channel, int *sock_fd,
                  int flags) {
  // A service UUID makes the channel optional: channel 0 passes with one and is refused without.
  if (sock_fd == nullptr || (service_uuid == nullptr && channel <= 0)) {
    BTIF_TRACE_ERROR("invalid parameters, uuid:%p, channel:%d, sock_fd:%p", service_uuid, channel, sock_fd);
    return BT_STATUS_PARM_INVALID;
  }
  *sock_fd = -1;
  // `*sock_fd` is already -1 here, so a refused type leaves the caller with no descriptor to
  // close.
  const int status = btsock_by_type(type);
  if (status != BT_STATUS_SUCCESS) return status;
  return btsock_rfc_listen(service_name, service_uuid, channel, sock_fd, flags);
}

int btsock_connect(const BD_ADDR bd_addr, int type, const uint8_t *service_uuid, int channel, int *sock_fd,
                   int flags) {
  if (sock_fd == nullptr || bd_addr == nullptr || (service_uuid == nullptr && channel < 1)) {
    BTIF_TRACE_ERROR("invalid parameters, bd_addr:%p, uuid:%p, channel:%d, sock_fd:%p", bd_addr, service_uuid,
                     channel, sock_fd);
    return BT_STATUS_PARM_INVALID;
  }
  *sock_fd = -1;
  const int status = btsock_by_type(type);
  if (status != BT_STATUS_SUCCESS) return status;
  return btsock_rfc_connect(bd_addr, service_uuid, channel, sock_fd, flags);
}

// Called for watched descriptors; `type` and `user_id` are the values given with the watch, for
// RFCOMM the slot id.
void btsock_signaled(int fd, int type, int flags, uint32_t user_id) {
  switch (type) {
    case BTSOCK_RFCOMM:
      btsock_rfc_signaled(fd, flags, user_id);
      break;
    case BTSOCK_SCO:
      BTIF_TRACE_ERROR("bt sco socket type not supported, fd:%d, flags:%d", fd, flags);
      break;
    case BTSOCK_L2CAP:
      BTIF_TRACE_ERROR("bt l2cap socket type not supported, fd:%d, flags:%d", fd, flags);
      break;
    default:
      BTIF_TRACE_ERROR("unknown socket type:%d, fd:%d, flags:%d", type, fd, flags);
      break;
  }
}

// Filled by position, so the order must follow bt_socket_interface_t; the first member is the
// table's own size.
const bt_socket_interface_t sock_if = {sizeof(bt_socket_interface_t), btsock_listen, btsock_connect};

}  // namespace

extern "C" const void *btif_sock_get_interface(void) { return &sock_if; }

extern "C" int btif_sock_init(void) {
  btsock_thread_init();
  const int handle = btsock_thread_create(btsock_signaled, nullptr);
  if (handle < 0) return BT_STATUS_FAIL;
  if (!btsock_rfc_init(handle)) {
    // Ended here because btsock_rfc_init stores the handle only when it succeeds, so a later
    // clean-up would not find this thread.
    btsock_thread_exit(handle);
    return BT_STATUS_FAIL;
  }
  return BT_STATUS_SUCCESS;
}

// No thread is ended here: btsock_rfc_cleanup takes the stored handle and does it.
extern "C" void btif_sock_cleanup(void) { btsock_rfc_cleanup(); }
