// The product's table of OS call-outs: a wake alarm for long waits and the
// wake lock held while a short wait is armed. The HAL stores the table before
// the stack is enabled; the GKI alarm service and the osi alarms read it on
// every re-arm. Until a table is stored there is none: the timers then use
// their own POSIX timer for every delay and take no wake lock.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The wake lock the stack's timers hold while a short wait is armed.
#define BT_OS_TIMER_WAKE_LOCK_NAME "quorvalen_timer"

typedef void (*bt_os_alarm_cb)(void *data);

typedef struct {
  size_t size;  // sizeof(BtOsCallouts)
  // Calls callback(data) once, on another thread, after delay_ms when
  // should_wake is true. True when the alarm is set.
  bool (*set_wake_alarm)(uint64_t delay_ms, bool should_wake, bt_os_alarm_cb callback, void *data);
  // 0 when acquired / released, else an error code.
  int (*acquire_wake_lock)(const char *lock_name);
  int (*release_wake_lock)(const char *lock_name);
} BtOsCallouts;

// The stored table; none until set. Timer threads read it while the HAL may
// store it, so read it through bt_os_callouts_get.
extern const BtOsCallouts *bt_os_callouts;

const BtOsCallouts *bt_os_callouts_get(void);
// Stores the table (none removes it); the table must outlive its use.
void bt_os_callouts_set(const BtOsCallouts *callouts);

#ifdef __cplusplus
}
#endif
