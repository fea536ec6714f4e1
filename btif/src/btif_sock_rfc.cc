// The RFCOMM sockets: 30 slots, each one end of a socket pair whose other
// end the caller holds, driven by the socket service layer on the stack
// task and by one poll thread. Data moves between the pair and RFCOMM
// through the service layer's call-outs, with flow control both ways: the
// peer is stopped while anything waits for the caller's socket, and our
// sending waits for a write's completion and for the peer's congestion to
// clear.
#include "btif_sock_rfc.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "bt_sock.h"
#include "bt_status.h"
#include "bta_api.h"
#include "bta_jv_api.h"
#include "bta_jv_co.h"
#include "btif_dm.h"
#include "btif_dm_int.h"
#include "btif_profile_queue.h"
#include "btif_sock_assert.h"
#include "btif_sock_sdp.h"
#include "btif_sock_thread.h"
#include "btif_sock_util.h"
#include "btif_trace.h"
#include "btm_api.h"
#include "gki.h"
#include "osi_list.h"
#include "port_api.h"

namespace {

// Joins each caller's socket to an RFCOMM connection by a slot that holds the near end of a socket
// pair. Listen and connect fill a slot, start the set-up and return; jv_dm_cback and rfcomm_cback
// continue it later, and btsock_rfc_signaled handles what the caller writes or closes. These paths
// pass slot ids and look the slot up again under slot_lock, because it may have ended and been
// reused meanwhile. cleanup_rfc_slot ends a slot from any stage. btsock_rfc_init must have
// succeeded first.
constexpr int kMaxRfcChannel = 30;
constexpr uint8_t kMaxServerSessions = 7;
constexpr tBTA_JV_PM_ID kPmClientAppId = 1;
constexpr tBTA_JV_PM_ID kPmServerAppId = 0xFF;
// A caller that closed while RFCOMM still queues its bytes: the close waits
// for the queue, in rounds, for at most 10 s.
constexpr auto kCloseWaitRound = std::chrono::milliseconds(5);
constexpr uint32_t kCloseWaitRounds = 2000;

// Slot flags.
constexpr uint32_t kOutgoingCongest = 1u << 0;
// Waits for another slot's discovery to finish; start_pending_discovery then turns this flag into
// kDoingSdpRequest.
constexpr uint32_t kPendingSdpRequest = 1u << 1;
constexpr uint32_t kDoingSdpRequest = 1u << 2;
constexpr uint32_t kServer = 1u << 3;
// Set on a client once its connect signal has gone out and on an accept slot from its start; only
// then is the caller's data pulled.
constexpr uint32_t kConnected = 1u << 4;

constexpr uint8_t kUuidZero[16] = {};
const BD_ADDR kAnyAddress = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A slot is in use while `fd` is not -1. Clean-up resets it in place, so a pointer to it stays
// valid but may soon describe another socket; keep the id across an unlock, not the pointer.
struct btif_sock_slot_t {
  uint32_t flags;
  uint32_t id;  // 0: no slot
  tBTA_SEC security;
  int32_t scn;  // -1 before first use, 0 after clean-up
  BD_ADDR addr;
  uint8_t service_uuid[16];
  char service_name[256];
  int fd;      // ours; -1: the slot is free
  int app_fd;  // the caller's, until handed over
  // Above 0 only for a server whose service record exists.
  int sdp_handle;
  // Names the connection in the BTA_Jv calls, while rfc_port_handle names it in the PORT calls; 0
  // means none yet.
  uint32_t rfc_handle;
  uint32_t rfc_port_handle;
  // Created once by btsock_rfc_init and kept when the slot is reused; clean-up only empties it.
  osi_list *incoming_queue;  // buffers not yet written to the caller
  uint32_t close_waits;      // rounds the close waited for RFCOMM's queue
};

std::array<btif_sock_slot_t, BTA_JV_MAX_RFC_CONN> rfc_slots;
uint32_t rfc_slot_id;
// Atomic because listen and connect read it before they lock and the layer's stop swaps it without
// the lock. -1 means that the layer is not running.
std::atomic<int> pth{-1};
// Guards the slots and the id counter. Being recursive, it lets a thread that holds it enter a
// callback that locks again.
std::recursive_mutex slot_lock;

using SlotGuard = std::unique_lock<std::recursive_mutex>;

uint32_t rfcomm_cback(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t id);

void free_gki_buf(void *p_buf) { GKI_freebuf(p_buf); }

bool is_server(const btif_sock_slot_t &rs) { return (rs.flags & kServer) != 0; }

uint32_t next_slot_id() {
  // After 0xFFFFFFFF the counter wraps to 0, which means "no slot", so it goes on with 1.
  if (++rfc_slot_id == 0) rfc_slot_id = 1;
  return rfc_slot_id;
}

// A null result is normal for a late event: the slot has ended and the caller has to give up.
btif_sock_slot_t *find_rfc_slot_by_id(uint32_t id) {
  if (id == 0) return nullptr;
  for (auto &rs : rfc_slots)
    if (rs.id == id && rs.fd != -1) return &rs;
  return nullptr;
}

btif_sock_slot_t *find_slot_or_log(uint32_t id) {
  btif_sock_slot_t *rs = find_rfc_slot_by_id(id);
  if (rs == nullptr) BTIF_TRACE_ERROR("invalid rfc slot id: %d", id);
  return rs;
}

tBTA_SEC security_of(int flags, bool server) {
  tBTA_SEC sec = 0;
  // A server asks for the incoming form of each requirement and a client for the outgoing one;
  // both flags add up, and none gives 0.
  if (flags & BTSOCK_FLAG_ENCRYPT) sec |= server ? BTM_SEC_IN_ENCRYPT : BTM_SEC_OUT_ENCRYPT;
  if (flags & BTSOCK_FLAG_AUTH) sec |= server ? BTM_SEC_IN_AUTHENTICATE : BTM_SEC_OUT_AUTHENTICATE;
  return sec;
}

// To be called with slot_lock held. Handles, SDP record and queue are not set here: the slot
// relies on btsock_rfc_init or the last clean-up having left them empty.
btif_sock_slot_t *alloc_rfc_slot(const uint8_t *addr, const char *name, const uint8_t *uuid, int channel, int flags,
                                 bool server) {
  btif_sock_slot_t *rs = nullptr;
  for (auto &s : rfc_slots) {
    if (s.fd == -1) {
      rs = &s;
      break;
    }
  }
  if (rs == nullptr) {
    BTIF_TRACE_ERROR("unable to find free rfc slot");
    return nullptr;
  }
  int fds[2] = {-1, -1};
  // The slot is touched only after this succeeds, so a failure leaves it free.
  if (socketpair(AF_LOCAL, SOCK_STREAM, 0, fds) != 0) {
    BTIF_TRACE_ERROR("socketpair failed, errno:%d", errno);
    return nullptr;
  }
  rs->fd = fds[0];
  rs->app_fd = fds[1];
  // Only our end becomes non-blocking, so that neither the poll thread nor the stack task can hang
  // on it; the caller's end stays as created.
  const int fl = fcntl(rs->fd, F_GETFL, 0);
  if (fl < 0 || fcntl(rs->fd, F_SETFL, fl | O_NONBLOCK) < 0)
    BTIF_TRACE_ERROR("Can't set non blocking mode: %s (%d)", strerror(errno), errno);
  rs->security = security_of(flags, server);
  // May be 0 or less for a server, which makes on_create_record pick a channel.
  rs->scn = channel;
  memcpy(rs->service_uuid, uuid != nullptr ? uuid : kUuidZero, sizeof(rs->service_uuid));
  rs->service_name[0] = '\0';
  // Cut to 255 characters plus NUL if longer.
  if (name != nullptr && *name != '\0') snprintf(rs->service_name, sizeof(rs->service_name), "%s", name);
  if (addr != nullptr) memcpy(rs->addr, addr, sizeof(BD_ADDR));
  rs->id = next_slot_id();
  rs->flags = server ? kServer : 0;
  return rs;
}

void close_end(int *fd) {
  if (*fd == -1) return;
  // Acts on the socket itself, so the other end sees the end of the stream even if a copy of this
  // descriptor is still open elsewhere.
  shutdown(*fd, SHUT_RDWR);
  close(*fd);
  *fd = -1;
}

// Works from any stage of the set-up, since each part is undone only if its handle says it exists.
// The flags must be cleared last, as the server tests above read them.
void cleanup_rfc_slot(btif_sock_slot_t *rs) {
  BTIF_TRACE_DEBUG("cleanup slot:%d, fd:%d, app_fd:%d, scn:%d, sdp_handle:0x%x", rs->id, rs->fd, rs->app_fd,
                   rs->scn, rs->sdp_handle);
  close_end(&rs->fd);
  // Already -1 once the caller has it, so only an end that was not handed over is closed.
  close_end(&rs->app_fd);
  if (rs->sdp_handle > 0) {
    del_rfc_sdp_rec(rs->sdp_handle);
    rs->sdp_handle = 0;
  }
  // A connection, outgoing or accepted, is closed here; a server's handle is stopped further down
  // instead.
  if (rs->rfc_handle != 0 && !is_server(*rs)) {
    BTA_JvRfcommClose(rs->rfc_handle, rs->id);
    rs->rfc_handle = 0;
  }
  // Only a server gives its channel back. An accept slot carries the same number without the
  // server flag, so ending one connection does not free the channel its server listens on.
  if (rs->scn > 0) {
    if (is_server(*rs)) {
      if (rs->rfc_handle != 0) {
        BTA_JvRfcommStopServer(rs->rfc_handle, rs->id);
        rs->rfc_handle = 0;
      }
      BTM_FreeSCN(static_cast<uint8_t>(rs->scn));
    }
    rs->scn = 0;
  }
  // Frees the buffers the caller has not received but keeps the list for the slot's next use.
  if (rs->incoming_queue != nullptr) list_clear(rs->incoming_queue);
  rs->rfc_port_handle = 0;
  rs->close_waits = 0;
  rs->flags = 0;
  // From here on, late callbacks with the old id no longer find this slot.
  rs->id = 0;
}

// A watch the poll thread refused (its worker has ended, as during the
// layer's stop) ends the slot, so that the caller's stream ends instead of
// waiting for good. False when the slot was cleaned up.
bool watch_or_cleanup(btif_sock_slot_t *rs, int flags) {
  if (btsock_thread_add_fd(pth.load(), rs->fd, BTSOCK_RFCOMM, flags, rs->id)) return true;
  BTIF_TRACE_ERROR("poll thread refused the watch of slot id:%d, flags:%d", rs->id, flags);
  cleanup_rfc_slot(rs);
  return false;
}

// The first thing the caller reads on its socket, four raw bytes with the channel number; a client
// gets the connect signal after it, a listener one signal per accepted peer.
bool send_app_scn(btif_sock_slot_t *rs) {
  const int32_t scn = rs->scn;
  return sock_send_all(rs->fd, reinterpret_cast<const uint8_t *>(&scn), sizeof(scn)) == sizeof(scn);
}

btif_sock_connect_signal_t connect_signal(const uint8_t *addr, int32_t channel) {
  btif_sock_connect_signal_t cs{};
  cs.size = sizeof(cs);
  memcpy(cs.bd_addr, addr, sizeof(cs.bd_addr));
  cs.channel = channel;
  cs.status = 0;
  return cs;
}

// For a client the signal goes alone. For an accepted peer `send_fd` is the new connection's
// descriptor, passed over the listening socket together with the signal.
bool send_app_connect_signal(int fd, const uint8_t *addr, int32_t channel, int send_fd) {
  const btif_sock_connect_signal_t cs = connect_signal(addr, channel);
  const auto *p = reinterpret_cast<const uint8_t *>(&cs);
  if (send_fd != -1) {
    if (sock_send_fd(fd, p, sizeof(cs), send_fd) == sizeof(cs)) return true;
    BTIF_TRACE_ERROR("sock_send_fd failed, fd:%d, send_fd:%d", fd, send_fd);
    return false;
  }
  return sock_send_all(fd, p, sizeof(cs)) == sizeof(cs);
}

tSDP_UUID_VAL sdp_uuid_of(const uint8_t *uuid) {
  tSDP_UUID_VAL v{};
  v.len = LEN_UUID_128;
  memcpy(v.uu.uuid128, uuid, LEN_UUID_128);
  return v;
}

/* ---- Towards the caller ---- */

enum class SendResult { kSent, kPartial, kNone, kFailed };

SendResult send_data_to_app(int fd, BT_HDR *p_buf) {
  if (p_buf->len == 0) return SendResult::kSent;
  // MSG_NOSIGNAL turns a closed caller into an error return instead of a SIGPIPE for the whole
  // process.
  const ssize_t sent = send(fd, p_buf->data + p_buf->offset, p_buf->len, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == p_buf->len) return SendResult::kSent;
  if (sent > 0 && sent < p_buf->len) {
    BTIF_TRACE_DEBUG("send partial, sent:%d, p_buf->len:%d", static_cast<int>(sent), p_buf->len);
    // The buffer is moved on to its unsent rest: with offset 10, len 100 and 60 bytes sent it
    // becomes offset 70, len 40, and the next call continues there.
    p_buf->offset = static_cast<uint16_t>(p_buf->offset + sent);
    p_buf->len = static_cast<uint16_t>(p_buf->len - sent);
    return SendResult::kPartial;
  }
  // The caller's socket is full or the call was interrupted; the buffer is unchanged and is tried
  // again when the socket becomes writable.
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BTIF_TRACE_DEBUG("send none, EAGAIN or EWOULDBLOCK, errno:%d", errno);
    return SendResult::kNone;
  }
  BTIF_TRACE_ERROR("unknown send() error, sent:%d, p_buf->len:%d,  errno:%d", static_cast<int>(sent), p_buf->len,
                   errno);
  return SendResult::kFailed;
}

// Writes what is queued for the caller; once it is all out the peer may
// send again, with its full credits.
void flush_incoming_queue(btif_sock_slot_t *rs) {
  while (!list_is_empty(rs->incoming_queue)) {
    // Taken from the front, so the bytes reach the caller in the order the peer sent them.
    auto *p_buf = static_cast<BT_HDR *>(list_front(rs->incoming_queue));
    switch (send_data_to_app(rs->fd, p_buf)) {
      case SendResult::kSent:
        list_remove(rs->incoming_queue, p_buf);
        break;
      case SendResult::kPartial:
      case SendResult::kNone:
        // The peer stays stopped while something is left; the next writable event comes back here.
        watch_or_cleanup(rs, SOCK_THREAD_FD_WR);
        return;
      case SendResult::kFailed:
        list_remove(rs->incoming_queue, p_buf);
        BTIF_TRACE_ERROR(
            "SOCK_THREAD_FD_WR signaled when rfc is not connected or app closed fd, slot id:%d, channel:%d",
            rs->id, rs->scn);
        cleanup_rfc_slot(rs);
        return;
    }
  }
  BTIF_TRACE_DEBUG("enable data flow, rfc_handle:0x%x, rfc_port_handle:0x%x, user_id:%d", rs->rfc_handle,
                   rs->rfc_port_handle, rs->id);
  // Counterpart to the 0 that bta_co_rfc_data_incoming returned when it began to queue; reached
  // only with an empty queue.
  PORT_FlowControl_MaxCredit(static_cast<uint16_t>(rs->rfc_port_handle), true);
}

/* ---- Device-management events ---- */

void on_create_record(uint32_t id) {
  btif_sock_slot_t *rs = find_slot_or_log(id);
  if (rs == nullptr) return;
  // No channel was asked for, so the next free one is taken.
  if (rs->scn < 1) {
    const uint8_t scn = BTM_AllocateSCN();
    if (scn == 0) {
      BTIF_TRACE_ERROR("run out of rfc channels");
      cleanup_rfc_slot(rs);
      return;
    }
    rs->scn = scn;
  } else {
    // A server that still holds the wanted channel is ended first, and its clean-up frees the
    // number for the allocation below. Accept slots with the same number have no SDP record and
    // keep their connections.
    for (auto &other : rfc_slots) {
      if (&other != rs && other.fd != -1 && other.sdp_handle > 0 && other.scn == rs->scn) {
        BTIF_TRACE_DEBUG("rfc channel:%d already in use by %d free", rs->scn, other.id);
        cleanup_rfc_slot(&other);
      }
    }
    if (!BTM_TryAllocateSCN(static_cast<uint8_t>(rs->scn))) {
      BTIF_TRACE_ERROR("rfc channel:%d already in use", rs->scn);
      // The channel is another owner's: clean-up must not give it back.
      rs->scn = 0;
      cleanup_rfc_slot(rs);
      return;
    }
  }
  // The record needs the final channel, hence only now. From here on a clean-up also frees the
  // channel and deletes the record if there is one.
  rs->sdp_handle = add_rfc_sdp_rec(rs->service_name, rs->service_uuid, rs->scn);
  if (rs->sdp_handle <= 0) {
    BTIF_TRACE_ERROR("jv_dm_cback: cannot start server, slot found:%p", static_cast<void *>(rs));
    cleanup_rfc_slot(rs);
    return;
  }
  // The slot id goes along as user data; the start event brings it back together with the server's
  // handle.
  if (BTA_JvRfcommStartServer(rs->security, 0, static_cast<uint8_t>(rs->scn), kMaxServerSessions, rfcomm_cback,
                              rs->id) != BTA_JV_SUCCESS) {
    BTIF_TRACE_ERROR("BTA_JvRfcommStartServer refused, slot id:%d", rs->id);
    cleanup_rfc_slot(rs);
  }
}

// The slot with the lowest id that waits for a discovery starts its own.
void start_pending_discovery() {
  btif_sock_slot_t *next = nullptr;
  // Ids are given out in rising order, so until they wrap the lowest one has waited longest.
  for (auto &rs : rfc_slots)
    if (rs.fd != -1 && (rs.flags & kPendingSdpRequest) && (next == nullptr || rs.id < next->id)) next = &rs;
  if (next == nullptr) return;
  BTIF_TRACE_DEBUG("BTA_JV_DISCOVERY_COMP_EVT, start another pending scn sdp request");
  const tSDP_UUID_VAL uuid = sdp_uuid_of(next->service_uuid);
  // Changed before the start, so that the answer finds the slot marked as the one doing the
  // discovery.
  next->flags = (next->flags & ~kPendingSdpRequest) | kDoingSdpRequest;
  BTA_JvStartDiscovery(next->addr, 1, &uuid, next->id);
}

void on_discovery_complete(const tBTA_JV_DISCOVERY_COMP &dc, uint32_t id) {
  // Success without a channel number is of no use and is treated as a failure.
  if (dc.status == BTA_JV_SUCCESS && dc.scn > 0) {
    btif_sock_slot_t *rs = find_slot_or_log(id);
    if (rs != nullptr && (rs->flags & kDoingSdpRequest)) {
      // The queue's turn is not over yet: it ends when the connection opens or closes.
      if (BTA_JvRfcommConnect(rs->security, 0, static_cast<uint8_t>(dc.scn), rs->addr, rfcomm_cback, rs->id) !=
          BTA_JV_SUCCESS) {
        cleanup_rfc_slot(rs);
      } else {
        rs->scn = dc.scn;
        rs->flags &= ~kDoingSdpRequest;
        // Now that discovery has found the channel, the caller gets the number it waits for first.
        if (!send_app_scn(rs)) cleanup_rfc_slot(rs);
      }
    } else if (rs != nullptr) {
      BTIF_TRACE_ERROR(
          "DISCOVERY_COMP_EVT no pending sdp request, slot id:%d, flag sdp pending:%d, flag sdp doing:%d", id,
          (rs->flags & kPendingSdpRequest) != 0, (rs->flags & kDoingSdpRequest) != 0);
    }
  } else {
    BTIF_TRACE_ERROR("DISCOVERY_COMP_EVT slot id:%d, failed to find channel, status:%d, scn:%d", id, dc.status,
                     dc.scn);
    btif_sock_slot_t *rs = id == 0 ? nullptr : find_slot_or_log(id);
    if (rs == nullptr) {
      // The slot is gone, but the queue still has its request at the head and must move on.
      btif_queue_advance(kAnyAddress, 0);
    } else {
      // This status is reported to the upper layer as a page timeout, and the skip also drops the
      // other requests waiting for the same peer. Any other status ends only the current turn.
      if (dc.status == BTA_JV_FAILURE) {
        HAL_CBACK(acl_state_changed_cb, BT_STATUS_SUCCESS, rs->addr, BT_ACL_STATE_PAGESCAN_TOUT);
        btif_queue_skip_advance(rs->addr, 0);
      } else {
        btif_queue_advance(kAnyAddress, 0);
      }
      // Last, because the address above is read from the slot.
      cleanup_rfc_slot(rs);
    }
  }
  // Runs after every outcome, so that one failed discovery does not leave the waiting slots stuck.
  start_pending_discovery();
}

void on_remote_name(const tBTM_REMOTE_DEV_NAME *p_name) {
  if (p_name == nullptr || p_name->status != 0) {
    BTIF_TRACE_ERROR("BTA_JV_REMOTE_NAME_EVT, remote name request fail");
    return;
  }
  // The name is repacked as a device-management event, so it takes the same way up as the names
  // requested there.
  tBTA_DM_SEC data{};
  memcpy(data.rem_name.bd_addr, p_name->bd_addr, sizeof(BD_ADDR));
  data.rem_name.length = p_name->length;
  memcpy(data.rem_name.remote_bd_name, p_name->remote_bd_name, sizeof(data.rem_name.remote_bd_name));
  bte_dm_evt(BTA_DM_REM_NAME_REQ_EVT, &data);
}

void jv_dm_cback(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t id) {
  // The lock is held for the whole event, so the handlers below may use slot pointers without
  // looking them up again.
  SlotGuard lock(slot_lock);
  switch (event) {
    case BTA_JV_CREATE_RECORD_EVT:
      on_create_record(id);
      break;
    case BTA_JV_DISCOVERY_COMP_EVT:
      on_discovery_complete(p_data->disc_comp, id);
      break;
    case BTA_JV_REMOTE_NAME_EVT:
      on_remote_name(p_data->p_rem_name);
      break;
    default:
      BTIF_TRACE_DEBUG("unhandled event:%d, slot id:%d", event, id);
      break;
  }
}

/* ---- RFCOMM events ---- */

void on_cl_rfc_connect(const tBTA_JV_RFCOMM_OPEN &open, uint32_t id) {
  // Comes before all checks: the queue has to go on even if the slot is gone or the open failed.
  btif_queue_advance(open.rem_bda, 0);
  BTA_JvSetPmProfile(open.handle, kPmClientAppId, BTA_JV_CONN_OPEN);
  btif_sock_slot_t *rs = find_slot_or_log(id);
  if (rs == nullptr) return;
  if (open.status != BTA_JV_SUCCESS) {
    cleanup_rfc_slot(rs);
    return;
  }
  rs->rfc_port_handle = BTA_JvRfcommGetPortHdl(open.handle);
  memcpy(rs->addr, open.rem_bda, sizeof(BD_ADDR));
  if (send_app_connect_signal(rs->fd, rs->addr, rs->scn, -1)) {
    // Set only after the signal, so that the caller's data is not pulled before it knows of the
    // connection.
    rs->flags |= kConnected;
    BTIF_TRACE_DEBUG("on_rfc_connect_ind, connect signal sent, slot id:%d, rfc scn:%d, server:%d", rs->id, rs->scn,
                     is_server(*rs));
  } else {
    BTIF_TRACE_ERROR("send_app_connect_signal failed");
  }
}

// A peer connected to a server: the connection gets an accept slot of its
// own and the server goes on with the new listening connection under a
// fresh id. The result is that id, JV's user data for the listening one.
uint32_t create_srv_accept_rfc_slot(const tBTA_JV_RFCOMM_SRV_OPEN &open, uint32_t id) {
  BTA_JvSetPmProfile(open.handle, kPmServerAppId, BTA_JV_CONN_OPEN);
  btif_sock_slot_t *srv = find_slot_or_log(id);
  if (srv == nullptr) return 0;
  // Created as a non-server with the server's channel, so its clean-up closes this connection and
  // leaves the channel alone.
  btif_sock_slot_t *acc = alloc_rfc_slot(open.rem_bda, srv->service_name, srv->service_uuid, srv->scn, 0, false);
  if (acc == nullptr) {
    // No slot for the connection: it is closed (it carries the server's
    // id), and the server goes on listening under a fresh id, so that
    // nothing of the peer's reaches the server's descriptor.
    BTIF_TRACE_ERROR(" accept_rs is NULL %s", __func__);
    BTA_JvRfcommClose(open.handle, srv->id);
    srv->id = next_slot_id();
  } else {
    acc->flags = kConnected;
    acc->security = srv->security;
    acc->rfc_handle = open.handle;
    acc->rfc_port_handle = BTA_JvRfcommGetPortHdl(open.handle);
    // The ids change places, since the open connection already carries the server's id in JV. A
    // server with id 5 and a new slot with id 6 end up as connection 5 and server 6, and 6 is
    // returned for the new listening handle.
    const uint32_t fresh = acc->id;
    acc->id = srv->id;
    srv->id = fresh;
  }
  srv->rfc_handle = open.new_listen_handle;
  srv->rfc_port_handle = open.new_listen_handle != 0 ? BTA_JvRfcommGetPortHdl(open.new_listen_handle) : 0;
  if (acc != nullptr && open.new_listen_handle != 0) SOCK_ASSERT(acc->rfc_port_handle != srv->rfc_port_handle);
  // Kept aside because a refused watch cleans the server up and sets its id to 0.
  const uint32_t srv_id = srv->id;
  // The server has a new id, so its watch must be set again for events to find it.
  if (!watch_or_cleanup(srv, SOCK_THREAD_FD_EXCEPTION)) srv = nullptr;
  if (acc == nullptr) return srv_id;
  // On refusal the clean-up has already closed both ends, including the one meant for the caller.
  if (!watch_or_cleanup(acc, SOCK_THREAD_FD_RD)) return srv_id;
  // Sent over the listening socket: the caller receives the peer's address and the descriptor in
  // one message. Without a server there is nobody to pass it to.
  if (srv != nullptr) send_app_connect_signal(srv->fd, acc->addr, srv->scn, acc->app_fd);
  else close(acc->app_fd);
  acc->app_fd = -1;  // passed to the caller, or closed
  return srv_id;
}

void on_rfc_close(uint32_t id) {
  btif_queue_advance(kAnyAddress, 0);
  btif_sock_slot_t *rs = find_slot_or_log(id);
  if (rs == nullptr) return;
  BTIF_TRACE_DEBUG("on_rfc_close, slot id:%d, fd:%d, rfc scn:%d, server:%d", rs->id, rs->fd, rs->scn,
                   is_server(*rs));
  rs->flags &= ~kConnected;
  cleanup_rfc_slot(rs);
}

void on_srv_rfc_listen_started(const tBTA_JV_RFCOMM_START &start, uint32_t id) {
  btif_sock_slot_t *rs = find_slot_or_log(id);
  if (rs == nullptr) return;
  if (start.status != BTA_JV_SUCCESS) {
    cleanup_rfc_slot(rs);
    return;
  }
  // Clean-up needs this handle to stop the server.
  rs->rfc_handle = start.handle;
  // Tells the listener which channel it got, which matters when it left the choice open.
  if (!send_app_scn(rs)) {
    BTIF_TRACE_ERROR("send_app_scn() failed, close rs->id:%d", rs->id);
    cleanup_rfc_slot(rs);
  }
}

void on_cl_rfc_init(const tBTA_JV_RFCOMM_CL_INIT &init, uint32_t id) {
  btif_sock_slot_t *rs = find_slot_or_log(id);
  if (rs == nullptr) return;
  if (init.status != BTA_JV_SUCCESS)
    cleanup_rfc_slot(rs);
  else
    rs->rfc_handle = init.handle;
}

void on_rfc_outgoing_congest(const tBTA_JV_RFCOMM_CONG &cong, uint32_t id) {
  btif_sock_slot_t *rs = find_slot_or_log(id);
  if (rs == nullptr) return;
  if (cong.cong) {
    // Only marked: with no new read watch, the caller's further bytes stay in its socket and
    // finally block its writes.
    rs->flags |= kOutgoingCongest;
  } else {
    rs->flags &= ~kOutgoingCongest;
    watch_or_cleanup(rs, SOCK_THREAD_FD_RD);
  }
}

void on_rfc_write_done(const tBTA_JV_RFCOMM_WRITE &write, uint32_t id) {
  btif_sock_slot_t *rs = find_slot_or_log(id);
  if (rs == nullptr) return;
  if (write.status != BTA_JV_SUCCESS) {
    BTIF_TRACE_ERROR("%s error writing to RFCOMM socket with slot %u.", __func__, id);
    return;
  }
  // Reading goes on only after the previous write is finished. While congested no watch is set
  // here; the end of the congestion sets it instead.
  if (!(rs->flags & kOutgoingCongest)) watch_or_cleanup(rs, SOCK_THREAD_FD_RD);
}

uint32_t rfcomm_cback(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t id) {
  SlotGuard lock(slot_lock);
  // Only an accepted connection gives a result, the server's new id; all other events return 0.
  uint32_t new_user_data = 0;
  switch (event) {
    case BTA_JV_RFCOMM_OPEN_EVT:
      on_cl_rfc_connect(p_data->rfc_open, id);
      break;
    case BTA_JV_RFCOMM_CLOSE_EVT:
      on_rfc_close(id);
      break;
    case BTA_JV_RFCOMM_START_EVT:
      on_srv_rfc_listen_started(p_data->rfc_start, id);
      break;
    case BTA_JV_RFCOMM_CL_INIT_EVT:
      on_cl_rfc_init(p_data->rfc_cl_init, id);
      break;
    case BTA_JV_RFCOMM_DATA_IND_EVT:
      BTIF_TRACE_DEBUG("BTA_JV_RFCOMM_DATA_IND_EVT not used");
      break;
    case BTA_JV_RFCOMM_READ_EVT:
      BTIF_TRACE_DEBUG("BTA_JV_RFCOMM_READ_EVT not used");
      break;
    case BTA_JV_RFCOMM_CONG_EVT:
      on_rfc_outgoing_congest(p_data->rfc_cong, id);
      break;
    case BTA_JV_RFCOMM_WRITE_EVT:
      on_rfc_write_done(p_data->rfc_write, id);
      break;
    case BTA_JV_RFCOMM_SRV_OPEN_EVT:
      new_user_data = create_srv_accept_rfc_slot(p_data->rfc_srv_open, id);
      break;
    default:
      BTIF_TRACE_DEBUG("unhandled event %d, slot id:%d", event, id);
      break;
  }
  return new_user_data;
}

// The connect queue's turn for a socket that needs the peer's channel.
int sock_connect_int(const tBT_UUID *p_rec, tBT_UUID uuid_rec, uint32_t slot_id, bool skip) {
  (void)p_rec;
  SlotGuard lock(slot_lock);
  // The turn has come: the discovery is started with the queued UUID, and on_discovery_complete
  // takes over.
  if (!skip) {
    btif_sock_slot_t *rs = find_slot_or_log(slot_id);
    if (rs == nullptr) {
      // The socket went away while queued: its turn ends here.
      btif_queue_advance(kAnyAddress, 0);
      return BT_STATUS_SUCCESS;
    }
    const tSDP_UUID_VAL uuid = sdp_uuid_of(uuid_rec.uu.uuid128);
    BTA_JvStartDiscovery(rs->addr, 1, &uuid, slot_id);
    return BT_STATUS_SUCCESS;
  }
  // A skipped turn ends the slot, so the caller sees its stream end.
  btif_sock_slot_t *rs = find_slot_or_log(slot_id);
  if (rs != nullptr) cleanup_rfc_slot(rs);
  // Slots waiting for a discovery were not put in the connect queue, so the queue cannot skip
  // them; they are ended here, whichever peer they are for. Clean-up clears the flag, and so the
  // loop comes to an end.
  for (;;) {
    btif_sock_slot_t *next = nullptr;
    for (auto &s : rfc_slots)
      if (s.fd != -1 && (s.flags & kPendingSdpRequest) && (next == nullptr || s.id < next->id)) next = &s;
    if (next == nullptr) break;
    cleanup_rfc_slot(next);
  }
  return BT_STATUS_SUCCESS;
}

bool is_zero_uuid(const uint8_t *uuid) { return memcmp(uuid, kUuidZero, sizeof(kUuidZero)) == 0; }

}  // namespace

/* ---- Start and stop ---- */

bool btsock_rfc_init(int poll_handle) {
  SlotGuard lock(slot_lock);
  for (auto &rs : rfc_slots) {
    // Left over if an earlier start failed halfway, as that start returns without freeing its
    // lists.
    if (rs.incoming_queue != nullptr) list_free(rs.incoming_queue);
    rs = btif_sock_slot_t{};
    rs.scn = -1;
    // Zero would be a valid descriptor, so a free slot needs an explicit -1.
    rs.fd = -1;
    rs.app_fd = -1;
    rs.incoming_queue = list_new(free_gki_buf);
    if (rs.incoming_queue == nullptr) {
      BTIF_TRACE_ERROR("%s: cannot create the incoming queues", __func__);
      return false;
    }
  }
  // Stored before the service layer is enabled, so that its callbacks find the poll thread.
  pth.store(poll_handle);
  BTA_JvEnable(jv_dm_cback);
  return true;
}

void btsock_rfc_cleanup(void) {
  // Swapped out first: from here on listen and connect answer "not ready" and new watches are
  // refused.
  const int old = pth.exchange(-1);
  BTA_JvDisable();
  // Done without the lock, since the poll thread may be inside btsock_rfc_signaled and need it to
  // finish.
  if (old != -1) btsock_thread_exit(old);
  SlotGuard lock(slot_lock);
  for (auto &rs : rfc_slots) {
    if (rs.id != 0) cleanup_rfc_slot(&rs);
    if (rs.incoming_queue != nullptr) {
      list_free(rs.incoming_queue);
      rs.incoming_queue = nullptr;
    }
  }
}

/* ---- Listen and connect ---- */

int btsock_rfc_listen(const char *service_name, const uint8_t *service_uuid, int channel, int *sock_fd, int flags) {
  if (sock_fd == nullptr || (service_uuid == nullptr && (channel < 1 || channel > kMaxRfcChannel))) {
    BTIF_TRACE_ERROR("invalid rfc channel:%d or sock_fd:%p, uuid:%p", channel, sock_fd, service_uuid);
    return BT_STATUS_PARM_INVALID;
  }
  *sock_fd = -1;
  const uint8_t *uuid = service_uuid;
  // A missing or all-zero UUID is replaced by the serial port service.
  if (uuid == nullptr || is_zero_uuid(uuid)) {
    uuid = UUID_SPP;
  } else {
    const int reserved = get_reserved_rfc_channel(uuid);
    // A channel reserved for the service overrides the one the caller asked for.
    if (reserved > 0) channel = reserved;
  }
  if (pth.load() == -1) return BT_STATUS_NOT_READY;
  SlotGuard lock(slot_lock);
  btif_sock_slot_t *rs = alloc_rfc_slot(nullptr, service_name, uuid, channel, flags, true);
  if (rs == nullptr) return BT_STATUS_FAIL;
  // Only starts the set-up: the channel, the record and the server follow in on_create_record, and
  // the caller reads the channel number later.
  const tBTA_JV_STATUS st = BTA_JvCreateRecordByUser(rs->id);
  BTIF_TRACE_DEBUG("BTA_JvCreateRecordByUser:%s", service_name != nullptr ? service_name : "");
  // The watch comes before the hand-over, so that a refusal leaves the
  // caller with no descriptor to close.
  if (st != BTA_JV_SUCCESS || !watch_or_cleanup(rs, SOCK_THREAD_FD_EXCEPTION)) {
    // A refused watch has cleaned the slot up already; only a refused record leaves it open here.
    if (rs->fd != -1) cleanup_rfc_slot(rs);
    return BT_STATUS_FAIL;
  }
  *sock_fd = rs->app_fd;
  // The descriptor is the caller's now; without the -1 a later clean-up would close it a second
  // time.
  rs->app_fd = -1;
  return BT_STATUS_SUCCESS;
}

int btsock_rfc_connect(const BD_ADDR bd_addr, const uint8_t *service_uuid, int channel, int *sock_fd, int flags) {
  if (sock_fd == nullptr || (service_uuid == nullptr && (channel < 1 || channel > kMaxRfcChannel))) {
    BTIF_TRACE_ERROR("invalid rfc channel:%d or sock_fd:%p, uuid:%p", channel, sock_fd, service_uuid);
    return BT_STATUS_PARM_INVALID;
  }
  *sock_fd = -1;
  if (pth.load() == -1) return BT_STATUS_NOT_READY;
  SlotGuard lock(slot_lock);
  btif_sock_slot_t *rs = alloc_rfc_slot(bd_addr, nullptr, service_uuid, channel, flags, false);
  if (rs == nullptr) return BT_STATUS_FAIL;
  // With a UUID the given channel is not used; the discovery supplies it.
  if (service_uuid != nullptr && !is_zero_uuid(service_uuid)) {
    BTIF_TRACE_DEBUG("service_uuid");
    bool doing = false;
    // Only one discovery runs at a time. The new slot is in the array too but has no flag yet, so
    // it does not count itself.
    for (const auto &s : rfc_slots)
      if (s.fd != -1 && (s.flags & kDoingSdpRequest)) doing = true;
    if (doing) {
      rs->flags |= kPendingSdpRequest;
    } else {
      tBT_UUID rec{};
      rec.len = LEN_UUID_128;
      memcpy(rec.uu.uuid128, service_uuid, LEN_UUID_128);
      if (btif_queue_sock_connect(rec, rs->id, rs->addr, sock_connect_int) != BT_STATUS_SUCCESS) {
        cleanup_rfc_slot(rs);
        return BT_STATUS_FAIL;
      }
      // The queue's callback needs slot_lock, held here, so it cannot run before the flag is set.
      rs->flags |= kDoingSdpRequest;
    }
    if (!watch_or_cleanup(rs, SOCK_THREAD_FD_RD)) return BT_STATUS_FAIL;
    *sock_fd = rs->app_fd;
    rs->app_fd = -1;
    return BT_STATUS_SUCCESS;
  }
  BTIF_TRACE_DEBUG("connecting to rfcomm channel:%d without service discovery", channel);
  // With a known channel neither the queue nor a discovery is needed, and the number is sent at
  // once, so the caller reads the same sequence either way.
  if (BTA_JvRfcommConnect(rs->security, 0, static_cast<uint8_t>(rs->scn), rs->addr, rfcomm_cback, rs->id) !=
          BTA_JV_SUCCESS ||
      !send_app_scn(rs)) {
    cleanup_rfc_slot(rs);
    return BT_STATUS_FAIL;
  }
  if (!watch_or_cleanup(rs, SOCK_THREAD_FD_RD)) return BT_STATUS_FAIL;
  *sock_fd = rs->app_fd;
  rs->app_fd = -1;
  return BT_STATUS_SUCCESS;
}

/* ---- The poll thread ---- */

namespace {
// Bytes of a connection still in RFCOMM's transmit queue, waiting for the
// peer's credits.
bool port_tx_pending(const btif_sock_slot_t &rs) {
  if (is_server(rs) || !(rs.flags & kConnected) || rs.rfc_port_handle == 0) return false;
  tPORT_QUEUE_STATUS st{};
  // Encloses the query, so that the transmit queue does not change while its size is read.
  GKI_disable();
  const int result = PORT_GetQueueStatus(static_cast<uint16_t>(rs.rfc_port_handle), &st);
  GKI_enable();
  // A failed query counts as nothing pending, so it cannot hold up the close.
  return result == PORT_SUCCESS && st.out_queue_size > 0;
}
}  // namespace

void btsock_rfc_signaled(int fd, int flags, uint32_t id) {
  (void)fd;
  SlotGuard lock(slot_lock);
  btif_sock_slot_t *rs = find_rfc_slot_by_id(id);
  if (rs == nullptr) return;
  bool need_close = false;
  // Nothing is read from a listener's socket; only its closing matters.
  if ((flags & SOCK_THREAD_FD_RD) && !is_server(*rs)) {
    if (rs->flags & kConnected) {
      int size = 0;
      // If the caller has closed as well, there is something to send only when unread bytes are
      // left.
      if (!(flags & SOCK_THREAD_FD_EXCEPTION) || (ioctl(rs->fd, FIONREAD, &size) == 0 && size > 0)) {
        // Unlocked, so that two busy connections cannot block each other;
        // the slot may be gone or another socket's once the lock is back.
        const uint32_t handle = rs->rfc_handle;
        lock.unlock();
        // Makes the service layer fetch the bytes through bta_co_rfc_data_outgoing_size and
        // bta_co_rfc_data_outgoing, which take the lock themselves.
        BTA_JvRfcommWrite(handle, id);
        lock.lock();
        rs = find_rfc_slot_by_id(id);
        if (rs == nullptr) return;
      }
    } else {
      BTIF_TRACE_ERROR(
          "SOCK_THREAD_FD_RD signaled when rfc is not connected,                                       slot id:%d, "
          "channel:%d",
          rs->id, rs->scn);
      // The caller wrote or closed before the connection was up; the slot is ended below.
      need_close = true;
    }
  }
  if (flags & SOCK_THREAD_FD_WR) {
    if (!(rs->flags & kConnected)) {
      BTIF_TRACE_ERROR(
          "SOCK_THREAD_FD_WR signaled when rfc is not connected                                   or app closed fd, "
          "slot id:%d, channel:%d",
          rs->id, rs->scn);
      cleanup_rfc_slot(rs);
      return;
    }
    flush_incoming_queue(rs);
    // The flush may have ended the slot, after which neither its flags nor its descriptor may be
    // used.
    if (find_rfc_slot_by_id(id) != rs) return;
  }
  if (need_close || (flags & SOCK_THREAD_FD_EXCEPTION)) {
    int size = 0;
    if (!need_close && ioctl(rs->fd, FIONREAD, &size) == 0 && size == 0 && port_tx_pending(*rs) &&
        rs->close_waits < kCloseWaitRounds) {
      // Everything the caller wrote was pulled, but RFCOMM still holds some
      // of it for the peer's credits, and a close would drop it: look
      // again shortly, letting the poll thread serve the other sockets.
      ++rs->close_waits;
      lock.unlock();
      std::this_thread::sleep_for(kCloseWaitRound);
      lock.lock();
      rs = find_rfc_slot_by_id(id);
      // Only the closing is watched again; each further round comes through this branch until
      // RFCOMM's queue is empty or 2000 rounds are used up.
      if (rs != nullptr) watch_or_cleanup(rs, SOCK_THREAD_FD_EXCEPTION);
      return;
    }
    // With unread bytes left the slot stays: the write's completion sets the read watch again, and
    // the closing is then seen once more. With none left, or if the count cannot be read, it ends
    // now.
    if (need_close || ioctl(rs->fd, FIONREAD, &size) != 0 || size == 0) {
      BTIF_TRACE_DEBUG("SOCK_THREAD_FD_EXCEPTION, cleanup, flags:%x, need_close:%d, pending size:%d", flags,
                       need_close, size);
      cleanup_rfc_slot(rs);
    } else {
      BTIF_TRACE_DEBUG("SOCK_THREAD_FD_EXCEPTION, cleanup pending, flags:%x, need_close:%d, pending size:%d", flags,
                       need_close, size);
    }
  }
}

/* ---- The socket service layer's data call-outs ---- */

extern "C" int bta_co_rfc_data_incoming(uint32_t id, BT_HDR *p_buf) {
  // The buffer is taken over on every path, either freed or queued. A result of 1 lets the peer go
  // on sending; 0 stops it until flush_incoming_queue has written everything out.
  SlotGuard lock(slot_lock);
  btif_sock_slot_t *rs = find_rfc_slot_by_id(id);
  if (rs == nullptr) {
    BTIF_TRACE_ERROR("rfc_data_incoming, no rs");
    GKI_freebuf(p_buf);
    return 0;
  }
  // Older data is still waiting, so this buffer must go behind it; sent directly it would
  // overtake. The writable watch for the queue is already set.
  if (!list_is_empty(rs->incoming_queue)) {
    if (!list_append(rs->incoming_queue, p_buf)) {
      GKI_freebuf(p_buf);
      cleanup_rfc_slot(rs);
    }
    return 0;
  }
  switch (send_data_to_app(rs->fd, p_buf)) {
    case SendResult::kSent:
      GKI_freebuf(p_buf);
      return 1;
    case SendResult::kPartial:
    case SendResult::kNone:
      if (!list_append(rs->incoming_queue, p_buf)) {
        // Nothing may be lost: without room to keep it the connection ends.
        GKI_freebuf(p_buf);
        cleanup_rfc_slot(rs);
        return 0;
      }
      // Reports when the caller has made room, and flush_incoming_queue then continues with this
      // buffer.
      watch_or_cleanup(rs, SOCK_THREAD_FD_WR);
      return 0;
    case SendResult::kFailed:
      GKI_freebuf(p_buf);
      cleanup_rfc_slot(rs);
      return 0;
  }
  return 0;
}

extern "C" bool bta_co_rfc_data_outgoing_size(uint32_t id, int *p_size) {
  SlotGuard lock(slot_lock);
  *p_size = 0;
  btif_sock_slot_t *rs = find_rfc_slot_by_id(id);
  if (rs == nullptr) {
    BTIF_TRACE_ERROR("bta_co_rfc_data_outgoing_size, invalid slot id:%d", id);
    return false;
  }
  // The number of bytes the caller has written that were not pulled yet; 0 is a valid answer and
  // leaves the slot open.
  if (ioctl(rs->fd, FIONREAD, p_size) != 0) {
    BTIF_TRACE_ERROR("ioctl FIONREAD error, errno:%d, fd:%d", errno, rs->fd);
    *p_size = 0;
    cleanup_rfc_slot(rs);
    return false;
  }
  return true;
}

extern "C" bool bta_co_rfc_data_outgoing(uint32_t id, uint8_t *p_buf, uint16_t size) {
  SlotGuard lock(slot_lock);
  btif_sock_slot_t *rs = find_rfc_slot_by_id(id);
  if (rs == nullptr) {
    BTIF_TRACE_ERROR("bta_co_rfc_data_outgoing, invalid slot id:%d", id);
    return false;
  }
  ssize_t received;
  do {
    // Only an interrupted call is repeated; an empty socket on this non-blocking end is an error
    // like any other.
    received = recv(rs->fd, p_buf, size, 0);
  } while (received < 0 && errno == EINTR);
  // The service layer asks for no more than it was told is there, so a shorter read or the end of
  // the stream breaks the connection's byte count and ends the slot.
  if (received == size) return true;
  BTIF_TRACE_ERROR("xrfread recv error, errno:%d, fd:%d, size:%d, received:%d", errno, rs->fd, size,
                   static_cast<int>(received));
  cleanup_rfc_slot(rs);
  return false;
}
