// STAND-IN, to be deleted when the GKI timer module (task timers, timer
// lists and the alarm service) lands. It gives the task kernel the timer
// calls it makes, with their final signatures, over the timer fields that
// already live in gki_cb; no tick timer runs, so no task timer ever expires.
#include <string.h>

#include "gki_common.h"

void gki_timers_init(void) {
  for (auto &task : gki_cb.task) {
    memset(task.timer_count, 0, sizeof(task.timer_count));
    memset(task.timer_reload, 0, sizeof(task.timer_reload));
  }
  gki_cb.ticks_to_next_exp = 0;
  gki_cb.countdown_ticks = 0;
  gki_cb.timer_update_in_progress = 0;
}

void gki_alarm_service_init(void) { gki_cb.alarm = tGKI_ALARM_SERVICE{}; }

// No POSIX timer is created yet; report success so GKI_init succeeds.
int gki_tick_timer_create(void) {
  gki_cb.posix_timer_exists = false;
  return 0;
}

void gki_tick_timer_delete(void) { gki_cb.posix_timer_exists = false; }

void gki_timers_stop_task(uint8_t task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  GKI_disable();
  for (int t = 0; t < GKI_NUM_TIMERS; ++t) {
    gki_cb.task[task_id].timer_count[t] = 0;
    gki_cb.task[task_id].timer_reload[t] = 0;
  }
  GKI_enable();
}

extern "C" uint32_t GKI_get_tick_count(void) {
  GKI_disable();
  const uint32_t ticks = gki_cb.tick_count;
  GKI_enable();
  return ticks;
}
