// Absolute deadlines for the product's timed waits.
#pragma once

#ifdef __cplusplus
#include <ctime>

// Now on `clock` plus `ms` (whole seconds carried out of the nanoseconds).
inline timespec qx_deadline_after(clockid_t clock, int ms) {
  timespec deadline;
  clock_gettime(clock, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  } else if (deadline.tv_nsec < 0) {
    deadline.tv_sec -= 1;
    deadline.tv_nsec += 1000000000L;
  }
  return deadline;
}
#endif
