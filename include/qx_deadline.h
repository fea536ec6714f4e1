// Deadlines and durations as timespec, for the timed waits, sleeps and timers
// of every layer. Seconds are carried first, so no product of milliseconds and
// 10^6 is ever formed in a (possibly 32-bit) long, and sums saturate at the
// ends of time_t instead of wrapping.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#include <ctime>
#include <limits>

constexpr long QX_NS_PER_SEC = 1000000000L;
constexpr long QX_NS_PER_MS = 1000000L;

// The last and the first instant a timespec can hold.
inline timespec qx_timespec_latest() {
  timespec t{};
  t.tv_sec = std::numeric_limits<time_t>::max();
  t.tv_nsec = QX_NS_PER_SEC - 1;
  return t;
}
inline timespec qx_timespec_earliest() {
  timespec t{};
  t.tv_sec = std::numeric_limits<time_t>::min();
  return t;
}

// `sec` whole seconds and `nsec` (0 to 10^9 - 1) as a timespec, clamped to the
// seconds time_t can hold.
inline timespec qx_timespec_make(int64_t sec, long nsec) {
  if (sec > static_cast<int64_t>(std::numeric_limits<time_t>::max())) return qx_timespec_latest();
  if (sec < static_cast<int64_t>(std::numeric_limits<time_t>::min())) return qx_timespec_earliest();
  timespec t{};
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = nsec;
  return t;
}

// `t` moved by `ms` (earlier when negative).
inline timespec qx_timespec_add_ms(const timespec &t, int64_t ms) {
  int64_t sec;
  if (__builtin_add_overflow(static_cast<int64_t>(t.tv_sec), ms / 1000, &sec))
    return ms < 0 ? qx_timespec_earliest() : qx_timespec_latest();
  long nsec = t.tv_nsec + static_cast<long>(ms % 1000) * QX_NS_PER_MS;  // |sum| < 2 * 10^9
  if (nsec >= QX_NS_PER_SEC) {
    if (sec == INT64_MAX) return qx_timespec_latest();
    sec += 1;
    nsec -= QX_NS_PER_SEC;
  } else if (nsec < 0) {
    if (sec == INT64_MIN) return qx_timespec_earliest();
    sec -= 1;
    nsec += QX_NS_PER_SEC;
  }
  return qx_timespec_make(sec, nsec);
}

// A duration of `ms` milliseconds (relative sleeps, timer values).
inline timespec qx_timespec_from_ms(uint64_t ms) {
  return qx_timespec_make(static_cast<int64_t>(ms / 1000), static_cast<long>(ms % 1000) * QX_NS_PER_MS);
}

// A duration of `us` microseconds.
inline timespec qx_timespec_from_us(uint64_t us) {
  return qx_timespec_make(static_cast<int64_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L);
}

// Whole milliseconds and microseconds since the clock's epoch (truncated).
inline int64_t qx_timespec_to_ms(const timespec &t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / QX_NS_PER_MS;
}
inline uint64_t qx_timespec_to_us(const timespec &t) {
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// -1, 0 or 1 as `a` is before, at or after `b`.
inline int qx_timespec_compare(const timespec &a, const timespec &b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// Milliseconds from `now` to `deadline`, rounded up so a wait never ends
// before it; 0 once the deadline is reached, INT32_MAX at most.
inline int32_t qx_timespec_remaining_ms(const timespec &deadline, const timespec &now) {
  if (qx_timespec_compare(deadline, now) <= 0) return 0;
  int64_t sec;
  if (__builtin_sub_overflow(static_cast<int64_t>(deadline.tv_sec), static_cast<int64_t>(now.tv_sec), &sec) ||
      sec > INT32_MAX / 1000 + 1)
    return INT32_MAX;
  // At most about 2.1 * 10^15 ns here, and positive.
  const int64_t ns = sec * QX_NS_PER_SEC + (static_cast<int64_t>(deadline.tv_nsec) - now.tv_nsec);
  const int64_t ms = (ns + QX_NS_PER_MS - 1) / QX_NS_PER_MS;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

inline timespec qx_clock_now(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now;
}

// Now on `clock` plus `ms`.
inline timespec qx_deadline_after(clockid_t clock, int64_t ms) {
  return qx_timespec_add_ms(qx_clock_now(clock), ms);
}

// Whether `clock` has reached `deadline`.
inline bool qx_deadline_passed(clockid_t clock, const timespec &deadline) {
  return qx_timespec_compare(qx_clock_now(clock), deadline) >= 0;
}

// What is left of a wait for `deadline` on `clock`, as a poll timeout.
inline int32_t qx_deadline_remaining_ms(clockid_t clock, const timespec &deadline) {
  return qx_timespec_remaining_ms(deadline, qx_clock_now(clock));
}

// Milliseconds and microseconds on `clock`.
inline int64_t qx_clock_ms(clockid_t clock) { return qx_timespec_to_ms(qx_clock_now(clock)); }
inline uint64_t qx_clock_us(clockid_t clock) { return qx_timespec_to_us(qx_clock_now(clock)); }
#endif
