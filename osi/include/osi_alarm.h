// One-shot alarms: an alarm calls its function once at a deadline on the
// CLOCK_MONOTONIC clock, on a timer thread. All alarms share one list in
// deadline order and one POSIX timer armed for the earliest; deadlines
// TIMER_INTERVAL_FOR_WAKELOCK_IN_MS or more away go to the product's wake
// alarm instead, and the wake lock is held while the POSIX timer is armed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIMER_INTERVAL_FOR_WAKELOCK_IN_MS 3000

typedef struct osi_alarm osi_alarm;
typedef uint64_t period_ms_t;
typedef void (*alarm_callback_t)(void *data);

// None when it cannot be made. The first call also sets up the shared list.
osi_alarm *alarm_new(void);
// Cancels (waiting for a running callback), then frees. None is ignored.
void alarm_free(osi_alarm *alarm);

// (Re)sets the alarm to call cb(data) once, interval_ms from now.
void alarm_set(osi_alarm *alarm, period_ms_t interval_ms, alarm_callback_t cb, void *data);
// Unsets the alarm. When its callback is running on another thread, returns
// once it has finished; from inside its own callback it returns at once.
void alarm_cancel(osi_alarm *alarm);

// Test seam: called on the expiry thread before the expiry looks at the
// alarm list (none removes it).
typedef void (*alarm_expiry_hook_fn)(void);
void alarm_set_expiry_hook(alarm_expiry_hook_fn hook);

// Test seam: monotonic milliseconds in place of CLOCK_MONOTONIC (none
// restores it).
typedef period_ms_t (*alarm_clock_fn)(void);
void alarm_set_clock(alarm_clock_fn now_ms);

#ifdef __cplusplus
}
#endif
