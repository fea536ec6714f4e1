/*
 * Keeps a counting semaphore in a pipe: each 4-byte token waiting in the pipe is one unit of the
 * count. Posting writes a token and waiting reads one, so the kernel's pipe buffer holds the
 * shared state and no lock or counter is needed here. Because a positive count makes the read end
 * readable, a poll loop can watch it through semaphore_get_fd and then take the token with
 * semaphore_try_wait.
 */
#include "osi_semaphore.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "osi_assert.h"
#include "osi_heap.h"
#include "qx_log.h"

struct osi_semaphore {
  int read_fd;
  int write_fd;
};

namespace {

constexpr uint32_t kToken = 1;

// Reads one token from the non-blocking read end: 1 taken, 0 none there
// (EAGAIN or an interruption), -1 the pipe failed (errno set).
int semaphore_take_token(osi_semaphore *semaphore) {
  uint32_t token;
  ssize_t n = read(semaphore->read_fd, &token, sizeof(token));
  if (n == static_cast<ssize_t>(sizeof(token))) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  // Tokens are written whole and pipe writes of 4 bytes are atomic, so a
  // short read or end of file means the pipe is broken.
  if (n >= 0) errno = EIO;
  return -1;
}

void semaphore_close(osi_semaphore *semaphore) {
  if (semaphore->read_fd != -1) close(semaphore->read_fd);
  if (semaphore->write_fd != -1) close(semaphore->write_fd);
}

}  // namespace

extern "C" osi_semaphore *semaphore_new(unsigned int count) {
  // -1 marks an end that is not open; semaphore_close skips it.
  auto semaphore = osi_make<osi_semaphore>(-1, -1);
  if (!semaphore) return nullptr;
  int fds[2];
  if (pipe(fds) == -1) {
    QX_LOGF(LOG_ERR, "osi_semaphore", "%s unable to allocate semaphore: %s\n", __func__, strerror(errno));
    return nullptr;
  }
  semaphore->read_fd = fds[0];
  semaphore->write_fd = fds[1];
  int flags = fcntl(semaphore->read_fd, F_GETFL);
  if (flags == -1) {
    QX_LOGF(LOG_ERR, "osi_semaphore", "%s unable to get flags for semaphore read_fd: %s\n", __func__,
            strerror(errno));
    semaphore_close(semaphore.get());
    return nullptr;
  }
  // Only the read end is made non-blocking. Two waiters can wake for one token, and the one that
  // loses the race must get EAGAIN instead of blocking inside read; semaphore_try_wait relies on
  // this too.
  if (fcntl(semaphore->read_fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    QX_LOGF(LOG_ERR, "osi_semaphore", "%s unable to set O_NONBLOCK for semaphore read_fd: %s\n", __func__,
            strerror(errno));
    semaphore_close(semaphore.get());
    return nullptr;
  }
  for (unsigned int i = 0; i < count; ++i) semaphore_post(semaphore.get());
  return semaphore.release();
}

extern "C" void semaphore_free(osi_semaphore *semaphore) {
  if (semaphore == nullptr) return;
  semaphore_close(semaphore);
  osi_release(semaphore);
}

extern "C" bool semaphore_wait(osi_semaphore *semaphore) {
  OSI_ASSERT(semaphore != NULL);
  OSI_ASSERT(semaphore->read_fd != -1);
  // The read comes before the poll, so a waiting token is taken at once. A wake-up is only a hint:
  // if another thread took the token first, the loop polls again.
  for (;;) {
    int taken = semaphore_take_token(semaphore);
    if (taken == 1) return true;
    if (taken < 0) break;
    pollfd pfd{semaphore->read_fd, POLLIN | POLLPRI, 0};
    if (poll(&pfd, 1, -1) == -1 && errno != EINTR) break;
  }
  QX_LOGF(LOG_ERR, "osi_semaphore", "%s unable to wait on semaphore: %s\n", __func__, strerror(errno));
  return false;
}

extern "C" bool semaphore_try_wait(osi_semaphore *semaphore) {
  OSI_ASSERT(semaphore != NULL);
  OSI_ASSERT(semaphore->read_fd != -1);
  int taken;
  // errno tells the two zero results apart: an interrupted read is repeated, an empty pipe ends
  // the loop with false.
  do {
    taken = semaphore_take_token(semaphore);
  } while (taken == 0 && errno == EINTR);
  return taken == 1;
}

extern "C" void semaphore_post(osi_semaphore *semaphore) {
  OSI_ASSERT(semaphore != NULL);
  OSI_ASSERT(semaphore->write_fd != -1);
  ssize_t n;
  do {
    n = write(semaphore->write_fd, &kToken, sizeof(kToken));
  } while (n == -1 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(kToken)))
    QX_LOGF(LOG_ERR, "osi_semaphore", "%s unable to post to semaphore: %s\n", __func__,
            n == -1 ? strerror(errno) : "short write");
}

// The descriptor still belongs to the semaphore: semaphore_free closes it, so the caller must not.
extern "C" int semaphore_get_fd(const osi_semaphore *semaphore) {
  OSI_ASSERT(semaphore != NULL);
  OSI_ASSERT(semaphore->read_fd != -1);
  return semaphore->read_fd;
}
