// Test seams of the GKI alarm service: a clock of the test's own, an arming
// step of the test's own, and the expiry handler to run directly. Production
// code leaves the seams empty: the service then reads CLOCK_MONOTONIC and arms
// its POSIX timer.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Monotonic microseconds. None restores CLOCK_MONOTONIC.
typedef uint64_t (*gki_alarm_clock_fn)(void);
void gki_alarm_set_clock(gki_alarm_clock_fn now_us);

// Called in place of arming the POSIX timer for `delay_us`; returns 0, or an
// errno value to make the arming fail. None restores the POSIX timer.
typedef int (*gki_alarm_arm_fn)(uint64_t delay_us);
void gki_alarm_set_arm_hook(gki_alarm_arm_fn arm);

// The expiry handler of the POSIX timer and of the wake alarm (`data` is not
// used).
void bt_alarm_cb(void *data);

#ifdef __cplusplus
}
#endif
