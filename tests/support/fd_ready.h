// Readiness of a descriptor, for tests that watch queues and pipes.
#pragma once

#include <poll.h>

namespace qxtest {

// Whether `fd` is readable within `timeout_ms` (0: right now).
inline bool fd_readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

}  // namespace qxtest
