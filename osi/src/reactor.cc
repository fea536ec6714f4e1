#include "osi_reactor.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "osi_assert.h"
#include "osi_heap.h"
#include "osi_list.h"
#include "qx_deadline.h"
#include "qx_log.h"

struct osi_reactor {
  int ctl_read_fd;
  int ctl_write_fd;
  osi_list *objects;
  // Kept across passes so a pass allocates nothing: index 0 is the control
  // pipe, then one entry per registered object in registration order.
  std::vector<pollfd> pollfds;
  std::vector<osi_reactor_object *> ready_objects;
};

namespace {

constexpr uint32_t kStopToken = 1;
constexpr short kReadableEvents = POLLIN | POLLHUP | POLLERR;
constexpr short kWritableEvents = POLLOUT | POLLERR;

// Polls the control pipe and every object with an interest. Returns the
// number of entries ready, 0 on timeout, -1 on failure (errno set). An
// interrupted wait is repeated with the time that is left.
int reactor_poll(osi_reactor *reactor, int timeout_ms) {
  auto &fds = reactor->pollfds;
  auto &objs = reactor->ready_objects;
  fds.clear();
  objs.clear();
  fds.push_back({reactor->ctl_read_fd, POLLIN, 0});
  objs.push_back(nullptr);
  for (osi_list_node *node = list_begin(reactor->objects); node != list_end(reactor->objects);
       node = list_next(node)) {
    auto *obj = static_cast<osi_reactor_object *>(list_node(node));
    short events = 0;
    if (obj->interest & REACTOR_INTEREST_READ) events |= POLLIN;
    if (obj->interest & REACTOR_INTEREST_WRITE) events |= POLLOUT;
    if (events == 0) continue;
    fds.push_back({obj->fd, events, 0});
    objs.push_back(obj);
  }
  const timespec deadline = qx_deadline_after(CLOCK_MONOTONIC, timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n >= 0 || errno != EINTR) return n;
    if (timeout_ms >= 0) timeout_ms = qx_deadline_remaining_ms(CLOCK_MONOTONIC, deadline);
  }
}

// iterations 0: forever; timeout_ms < 0: no time limit.
osi_reactor_status run_reactor(osi_reactor *reactor, int iterations, int timeout_ms) {
  OSI_ASSERT(reactor != NULL);
  if (iterations < 0) return REACTOR_STATUS_DONE;
  for (int pass = 0; iterations == 0 || pass < iterations; ++pass) {
    int ready = reactor_poll(reactor, timeout_ms);
    if (ready < 0) {
      QX_LOGF(LOG_ERR, "bt_osi_reactor", "%s error in select: %s\n", __func__, strerror(errno));
      return REACTOR_STATUS_ERROR;
    }
    if (ready == 0) return REACTOR_STATUS_TIMEOUT;
    const auto &fds = reactor->pollfds;
    // A descriptor that is not open fails the whole pass, as the select
    // call this loop replaces does.
    for (const pollfd &p : fds) {
      if (p.revents & POLLNVAL) {
        QX_LOGF(LOG_ERR, "bt_osi_reactor", "%s error in select: %s\n", __func__, strerror(EBADF));
        return REACTOR_STATUS_ERROR;
      }
    }
    if (fds[0].revents & kReadableEvents) {
      uint32_t token;
      ssize_t n;
      do {
        n = read(reactor->ctl_read_fd, &token, sizeof(token));
      } while (n == -1 && errno == EINTR);
      return REACTOR_STATUS_STOP;
    }
    // Snapshot of this pass: the callbacks run in registration order.
    for (size_t i = 1; i < fds.size(); ++i) {
      osi_reactor_object *obj = reactor->ready_objects[i];
      short revents = fds[i].revents;
      bool readable = (obj->interest & REACTOR_INTEREST_READ) && (revents & kReadableEvents);
      bool writable = (obj->interest & REACTOR_INTEREST_WRITE) && (revents & kWritableEvents);
      if (readable && obj->read_ready != nullptr) obj->read_ready(obj->context);
      if (writable && obj->write_ready != nullptr) obj->write_ready(obj->context);
    }
  }
  return REACTOR_STATUS_DONE;
}

}  // namespace

extern "C" osi_reactor *reactor_new(void) {
  auto reactor = osi_make<osi_reactor>();
  if (!reactor) return nullptr;
  int fds[2];
  if (pipe(fds) == -1) {
    QX_LOGF(LOG_ERR, "bt_osi_reactor", "%s unable to create pipe fd: %s\n", __func__, strerror(errno));
    return nullptr;
  }
  reactor->ctl_read_fd = fds[0];
  reactor->ctl_write_fd = fds[1];
  reactor->objects = list_new(nullptr);
  if (reactor->objects == nullptr) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  return reactor.release();
}

extern "C" void reactor_free(osi_reactor *reactor) {
  if (reactor == nullptr) return;
  list_free(reactor->objects);
  close(reactor->ctl_read_fd);
  close(reactor->ctl_write_fd);
  osi_release(reactor);
}

extern "C" osi_reactor_status reactor_start(osi_reactor *reactor) { return run_reactor(reactor, 0, -1); }

extern "C" osi_reactor_status reactor_run_once(osi_reactor *reactor) { return run_reactor(reactor, 1, -1); }

extern "C" osi_reactor_status reactor_run_once_timeout(osi_reactor *reactor, int timeout_ms) {
  return run_reactor(reactor, 1, timeout_ms);
}

extern "C" void reactor_stop(osi_reactor *reactor) {
  OSI_ASSERT(reactor != NULL);
  ssize_t n;
  do {
    n = write(reactor->ctl_write_fd, &kStopToken, sizeof(kStopToken));
  } while (n == -1 && errno == EINTR);
}

extern "C" bool reactor_register(osi_reactor *reactor, osi_reactor_object *obj) {
  OSI_ASSERT(reactor != NULL);
  OSI_ASSERT(obj != NULL);
  // Room for the next pass is made here, where failure can be reported.
  const size_t needed = list_length(reactor->objects) + 2;
  try {
    reactor->pollfds.reserve(needed);
    reactor->ready_objects.reserve(needed);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return list_append(reactor->objects, obj);
}

extern "C" bool reactor_unregister(osi_reactor *reactor, osi_reactor_object *obj) {
  OSI_ASSERT(reactor != NULL);
  OSI_ASSERT(obj != NULL);
  return list_remove(reactor->objects, obj);
}
