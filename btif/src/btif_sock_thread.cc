// The socket poll threads. Each slot's watch table, poll array and position
// map are touched by its worker alone; other threads reach the worker only
// by writing commands on the slot's command socket. thread_slot_lock guards
// taking and freeing slots.
#include "btif_sock_thread.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "btif_sock_assert.h"
#include "btif_trace.h"
#include "qx_pthread.h"

namespace {

constexpr int kWorkerPriority = 15;
// Every entry watches these, whatever its flags: the exception events.
constexpr short kExceptionEvents = POLLHUP | POLLRDHUP | POLLERR | POLLNVAL;

struct poll_slot_t {
  pollfd pfd;
  uint32_t user_id;
  int type;
  int flags;  // the watch flags still armed
};

struct thread_slot_t {
  int cmd_fdr;
  int cmd_fdw;
  int poll_count;
  poll_slot_t ps[MAX_POLL];
  int psi[MAX_POLL];  // for the current poll: the watch entry behind each position
  pthread_t thread_id;
  bool joinable;              // a worker was started and not joined yet
  std::atomic<bool> running;  // the worker is in its loop
  btsock_signaled_cb callback;
  btsock_cmd_cb cmd_callback;
  int used;
};

thread_slot_t ts[MAX_THREAD];
std::recursive_mutex thread_slot_lock;
std::once_flag g_init_once;

// The handle of the worker running on this thread, -1 on any other thread.
thread_local int t_worker_handle = -1;

short poll_events(int flags) {
  short events = kExceptionEvents;
  if (flags & SOCK_THREAD_FD_RD) events |= POLLIN;
  if (flags & SOCK_THREAD_FD_WR) events |= POLLOUT;
  return events;
}

void free_poll_entry(poll_slot_t &entry) {
  entry = poll_slot_t{};
  entry.pfd.fd = -1;
}

void init_poll(int h) {
  thread_slot_t &t = ts[h];
  t.poll_count = 0;
  t.thread_id = pthread_t{};
  t.joinable = false;
  t.running = false;
  t.callback = nullptr;
  t.cmd_callback = nullptr;
  for (int i = 0; i < MAX_POLL; ++i) {
    free_poll_entry(t.ps[i]);
    t.psi[i] = -1;
  }
}

void close_cmd_socket(thread_slot_t &t) {
  if (t.cmd_fdr != -1) close(t.cmd_fdr);
  if (t.cmd_fdw != -1) close(t.cmd_fdw);
  t.cmd_fdr = t.cmd_fdw = -1;
}

void free_slot(int h) {
  std::lock_guard<std::recursive_mutex> lock(thread_slot_lock);
  close_cmd_socket(ts[h]);
  ts[h].used = 0;
}

// The worker's add rule.
void add_poll(int h, int fd, int type, int flags, uint32_t user_id) {
  thread_slot_t &t = ts[h];
  SOCK_ASSERT(fd != -1);
  SOCK_ASSERT(t.poll_count < MAX_POLL);
  int empty = -1;
  for (int i = 0; i < MAX_POLL; ++i) {
    poll_slot_t &entry = t.ps[i];
    if (entry.pfd.fd == fd) {
      BTIF_TRACE_DEBUG("add_poll fd:%d again!", fd);
      if (entry.type != 0 && entry.type != type)
        BTIF_TRACE_ERROR("poll socket type should not changed! type was:%d, type now:%d", entry.type, type);
      entry.user_id = user_id;
      entry.type = type;
      entry.flags |= flags;
      entry.pfd.events = poll_events(entry.flags);
      entry.pfd.revents = 0;
      return;
    }
    if (empty == -1 && entry.pfd.fd == -1) empty = i;
  }
  if (empty == -1) {
    BTIF_TRACE_ERROR("exceeded max poll slot:%d!", MAX_POLL);
    return;
  }
  BTIF_TRACE_DEBUG("add_poll fd:%d!", fd);
  poll_slot_t &entry = t.ps[empty];
  entry.pfd.fd = fd;
  entry.pfd.events = poll_events(flags);
  entry.pfd.revents = 0;
  entry.user_id = user_id;
  entry.type = type;
  entry.flags = flags;
  ++t.poll_count;
}

// Disarms the reported conditions; the entry goes when none is left armed.
void remove_poll(int h, poll_slot_t &entry, int flags) {
  if (flags == entry.flags) {
    --ts[h].poll_count;
    free_poll_entry(entry);
  } else {
    entry.flags &= ~flags;
    entry.pfd.events = poll_events(entry.flags);
  }
}

// Copies the armed entries into the poll array; the count copied.
int prepare_poll_fds(int h, pollfd *pfds) {
  thread_slot_t &t = ts[h];
  int count = 0;
  int ps_i = 0;
  while (count < t.poll_count) {
    if (ps_i >= MAX_POLL) {
      BTIF_TRACE_ERROR("exceed max poll range, ps_i:%d, MAX_POLL:%d, count:%d, ts[h].poll_count:%d", ps_i, MAX_POLL,
                       count, t.poll_count);
      break;
    }
    if (t.ps[ps_i].pfd.fd != -1) {
      t.psi[count] = ps_i;
      pfds[count] = t.ps[ps_i].pfd;
      ++count;
    }
    ++ps_i;
  }
  return count;
}

// Reads exactly `len` bytes, retrying interruptions; false at the end of the
// stream or on an error.
bool recv_exactly(int fd, void *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = recv(fd, static_cast<uint8_t *>(buf) + got, len - got, MSG_WAITALL);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Handles one command; false when the worker is to leave its loop.
bool process_cmd_sock(int h) {
  thread_slot_t &t = ts[h];
  btsock_thread_cmd_t cmd{};
  if (!recv_exactly(t.cmd_fdr, &cmd, sizeof(cmd))) {
    BTIF_TRACE_ERROR("recv cmd errno:%d", errno);
    return false;
  }
  switch (cmd.id) {
    case CMD_WAKEUP:
      break;
    case CMD_EXIT:
      return false;
    case CMD_ADD_FD:
      add_poll(h, cmd.fd, cmd.type, cmd.flags, cmd.user_id);
      break;
    case CMD_USER_PRIVATE:
      SOCK_ASSERT(t.cmd_callback);
      if (t.cmd_callback) t.cmd_callback(t.cmd_fdr, cmd.type, cmd.flags, cmd.user_id);
      break;
    default:
      BTIF_TRACE_ERROR("unknown cmd: %d", cmd.id);
      break;
  }
  return true;
}

// The positions polled this round; a descriptor added from a callback is
// first polled in the next round.
void process_data_sock(int h, const pollfd *pfds, int count) {
  thread_slot_t &t = ts[h];
  for (int i = 1; i < count; ++i) {
    const short revents = pfds[i].revents;
    if (revents == 0) continue;
    const int ps_i = t.psi[i];
    poll_slot_t &entry = t.ps[ps_i];
    SOCK_ASSERT(pfds[i].fd == ts[h].ps[ps_i].pfd.fd);
    const uint32_t user_id = entry.user_id;
    const int type = entry.type;
    int flags = 0;
    if (revents & POLLIN) flags |= SOCK_THREAD_FD_RD;
    if (revents & POLLOUT) flags |= SOCK_THREAD_FD_WR;
    if (revents & kExceptionEvents) {
      flags |= SOCK_THREAD_FD_EXCEPTION;
      remove_poll(h, entry, entry.flags);
    } else if (flags != 0) {
      remove_poll(h, entry, flags);
    }
    if (flags != 0 && t.callback != nullptr) t.callback(pfds[i].fd, type, flags, user_id);
  }
}

void *sock_poll_thread(void *arg) {
  const int h = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  thread_slot_t &t = ts[h];
  t_worker_handle = h;
  char name[16];
  snprintf(name, sizeof(name), "sock_poll%d", h);
  pthread_setname_np(pthread_self(), name);
  BTIF_TRACE_DEBUG("socket poll thread start, h:%d", h);
  pollfd pfds[MAX_POLL];
  for (;;) {
    const int count = prepare_poll_fds(h, pfds);
    const int ret = poll(pfds, static_cast<nfds_t>(count), -1);
    if (ret == -1) {
      // A signal delivered to this thread is no reason to stop serving.
      if (errno == EINTR) continue;
      BTIF_TRACE_ERROR("poll ret -1, exit the thread, errno:%d, err:%s", errno, strerror(errno));
      break;
    }
    if (ret == 0) continue;
    if (pfds[0].revents != 0) {
      if (!process_cmd_sock(h)) break;
      if (ret == 1) continue;
    }
    process_data_sock(h, pfds, count);
  }
  // Requests sent from now on are refused: their writes fail.
  shutdown(t.cmd_fdr, SHUT_RD);
  t.running = false;
  BTIF_TRACE_DEBUG("socket poll thread exiting, h:%d", h);
  return nullptr;
}

bool valid_handle(int h) {
  if (h < 0 || h >= MAX_THREAD) {
    BTIF_TRACE_ERROR("invalid bt thread handle:%d", h);
    return false;
  }
  return true;
}

// The slot's write end, or -1 (logged) when it has no command socket.
int cmd_socket_of(int h, bool for_wakeup = false) {
  std::lock_guard<std::recursive_mutex> lock(thread_slot_lock);
  if (ts[h].cmd_fdw == -1) {
    if (for_wakeup)
      BTIF_TRACE_ERROR("thread handle:%d, cmd socket is not created", h);
    else
      BTIF_TRACE_ERROR("cmd socket is not created. socket thread may not initialized");
  }
  return ts[h].cmd_fdw;
}

// Writes all of `len` bytes on the command socket in one request.
bool send_all(int fd, const void *buf, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    const ssize_t n = send(fd, static_cast<const uint8_t *>(buf) + sent, len - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Sends a command to a running worker; false when none runs or the write
// fails.
bool send_cmd(int h, const void *buf, size_t len, bool for_wakeup = false) {
  if (!valid_handle(h)) return false;
  const int fd = cmd_socket_of(h, for_wakeup);
  if (fd == -1) return false;
  if (!ts[h].running) {
    BTIF_TRACE_ERROR("socket poll thread h:%d has ended, request refused", h);
    return false;
  }
  return send_all(fd, buf, len);
}

}  // namespace

extern "C" bool btsock_thread_init(void) {
  std::call_once(g_init_once, [] {
    std::lock_guard<std::recursive_mutex> lock(thread_slot_lock);
    for (int h = 0; h < MAX_THREAD; ++h) {
      ts[h].cmd_fdr = ts[h].cmd_fdw = -1;
      ts[h].used = 0;
      init_poll(h);
    }
  });
  return true;
}

extern "C" int btsock_thread_create(btsock_signaled_cb callback, btsock_cmd_cb cmd_callback) {
  SOCK_ASSERT(callback || cmd_callback);
  std::lock_guard<std::recursive_mutex> lock(thread_slot_lock);
  int h = MAX_THREAD - 1;
  while (h >= 0 && ts[h].used) --h;
  if (h < 0) {
    BTIF_TRACE_ERROR("execeeded max thread count");
    return -1;
  }
  thread_slot_t &t = ts[h];
  t.used = 1;
  init_poll(h);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    BTIF_TRACE_ERROR("socketpair failed: %s", strerror(errno));
    t.used = 0;
    return -1;
  }
  t.cmd_fdr = fds[0];
  t.cmd_fdw = fds[1];
  add_poll(h, t.cmd_fdr, 0, SOCK_THREAD_FD_RD, 0);
  // Set before the worker starts, which reads them.
  t.callback = callback;
  t.cmd_callback = cmd_callback;
  t.running = true;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  const int rc = qx_pthread_create(&t.thread_id, &attr, sock_poll_thread, reinterpret_cast<void *>(intptr_t{h}));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    BTIF_TRACE_ERROR("pthread_create : %s", strerror(rc));
    t.running = false;
    close_cmd_socket(t);
    t.used = 0;
    return -1;
  }
  t.joinable = true;
  int policy;
  sched_param param{};
  if (pthread_getschedparam(t.thread_id, &policy, &param) == 0) {
    param.sched_priority = std::max(kWorkerPriority, sched_get_priority_min(policy));
    pthread_setschedparam(t.thread_id, policy, &param);  // refused by some policies; no matter
  }
  return h;
}

extern "C" bool btsock_thread_add_fd(int h, int fd, int type, int flags, uint32_t user_id) {
  if (!valid_handle(h)) return false;
  if (cmd_socket_of(h) == -1) return false;
  if (flags & SOCK_THREAD_ADD_FD_SYNC) {
    flags &= ~SOCK_THREAD_ADD_FD_SYNC;
    if (t_worker_handle == h) {
      add_poll(h, fd, type, flags, user_id);
      return true;
    }
    BTIF_TRACE_DEBUG("THREAD_ADD_FD_SYNC is not called in poll thread, fallback to async");
  }
  const btsock_thread_cmd_t cmd = {CMD_ADD_FD, fd, type, flags, user_id};
  return send_cmd(h, &cmd, sizeof(cmd));
}

extern "C" bool btsock_thread_post_cmd(int h, int type, const unsigned char *data, int size, uint32_t user_id) {
  if (data == nullptr || size < 0) size = 0;
  const btsock_thread_cmd_t cmd = {CMD_USER_PRIVATE, 0, type, size, user_id};
  std::vector<uint8_t> buf(sizeof(cmd) + static_cast<size_t>(size));
  memcpy(buf.data(), &cmd, sizeof(cmd));
  if (size > 0) memcpy(buf.data() + sizeof(cmd), data, static_cast<size_t>(size));
  return send_cmd(h, buf.data(), buf.size());
}

extern "C" bool btsock_thread_wakeup(int h) {
  const btsock_thread_cmd_t cmd = {CMD_WAKEUP, 0, 0, 0, 0};
  return send_cmd(h, &cmd, sizeof(cmd), true);
}

extern "C" bool btsock_thread_exit(int h) {
  if (!valid_handle(h)) return false;
  const int fd = cmd_socket_of(h);
  if (fd == -1) return false;
  thread_slot_t &t = ts[h];
  // A worker that ended by itself needs no command, only its join.
  if (t.running) {
    const btsock_thread_cmd_t cmd = {CMD_EXIT, 0, 0, 0, 0};
    if (!send_all(fd, &cmd, sizeof(cmd))) return false;
  }
  if (t.joinable) {
    pthread_join(t.thread_id, nullptr);
    t.joinable = false;
  }
  free_slot(h);
  return true;
}
