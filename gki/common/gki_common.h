// The GKI control block and the kernel's internal interfaces between its
// buffer, task and timer files. Only gki/ includes this header.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "gki.h"

// Pools whose bit is set here are restricted: reached by pool id only.
#define GKI_DEF_BUFPOOL_PERM_MASK 0xFDF0
// Written after every pool buffer's data; checked on free, send and enqueue.
#define GKI_BUF_GUARD_MAGIC 0xDDBADDBAu
#define GKI_BUF_GUARD_LEN 4

typedef struct {
  GKI_BUF_HDR *p_first;  // free list: buffers are taken at the head
  GKI_BUF_HDR *p_last;   // and come back at the tail
  uint16_t size;         // buffer size, a multiple of 4
  uint16_t total;
  uint16_t cur_cnt;      // in use
  uint16_t max_cnt;      // high-water mark of cur_cnt
} GKI_POOL;

typedef struct {
  int32_t ticks_scheduled;      // the wait last armed, in ticks
  uint64_t start_us;            // monotonic time the armed wait started, 0 none
  uint64_t countdown_start_us;  // monotonic time every timer count is measured from
  bool wake_lock_held;
  bool arm_failure_reported;  // an arm failure was logged; cleared by the next arm that works
} tGKI_ALARM_SERVICE;

typedef struct {
  // Written by the creator and by the task itself, under the global lock.
  pthread_t thread_id;
  bool thread_started;  // thread_id names a thread that was created
  // Bumped, under the global lock, at every creation and exit of the task; a
  // task thread's own record of its id holds while the count it saw is
  // current (GKI_get_taskid without the lock). Read through gki_task_incarnation.
  uint32_t incarnation;
  // The event mutex guards `pending` only; it is taken after the global lock,
  // never before it. `sync_valid` (under the global lock) tells whether the
  // mutex and the condition exist.
  pthread_mutex_t evt_mutex;
  pthread_cond_t evt_cond;
  bool sync_valid;
  uint16_t pending;
  const char *name;  // the creator's string
  uint8_t state;     // GKI_TASK_DEAD / GKI_TASK_READY; read through gki_task_state
  // Start record handed to the new thread.
  TASKPTR entry;
  void *param;
  // Task timers: ticks left (0 = stopped) and reload (0 = one-shot).
  int32_t timer_count[GKI_NUM_TIMERS];
  int32_t timer_reload[GKI_NUM_TIMERS];
  // Mailboxes, linked like a BUFFER_Q but without a count. The first pointer
  // is written under the global lock and also read by GKI_wait under the
  // event mutex, so it is accessed atomically (gki_mbox_first).
  GKI_BUF_HDR *mbox_first[NUM_TASK_MBOX];
  GKI_BUF_HDR *mbox_last[NUM_TASK_MBOX];
  // Messages the task's reads took from a mailbox in one piece, still
  // unread: popped by the task's own thread alone, without the lock.
  GKI_BUF_HDR *mbox_taken[NUM_TASK_MBOX];
} tGKI_TASK;

typedef struct {
  pthread_mutex_t lock;  // the global recursive lock
  tGKI_TASK task[GKI_MAX_TASKS];

  // Buffer pools; a pool's block exists from its first take to shutdown.
  GKI_POOL pool[GKI_NUM_TOTAL_BUF_POOLS];
  uint8_t *pool_start[GKI_NUM_TOTAL_BUF_POOLS];
  uint8_t *pool_end[GKI_NUM_TOTAL_BUF_POOLS];
  uint32_t pool_stride[GKI_NUM_TOTAL_BUF_POOLS];  // header + data + guard, aligned
  // Slots from this index on have never been taken: in address order they
  // stand ahead of the free list, and their headers and guard words are
  // written when first taken, so untouched slots cost no resident memory.
  uint16_t pool_fresh[GKI_NUM_TOTAL_BUF_POOLS];
  uint16_t pool_access_mask;
  uint8_t pool_list[GKI_NUM_TOTAL_BUF_POOLS];  // order GKI_getbuf_debug considers pools in
  uint8_t curr_total_no_of_pools;

  // Tick counters.
  uint32_t tick_count;         // starts at times() in GKI_init
  int32_t ticks_to_next_exp;   // ticks until the next task-timer expiry
  int32_t countdown_ticks;     // length of the current countdown
  uint8_t timer_update_in_progress;

  // Alarm service and its POSIX timer.
  tGKI_ALARM_SERVICE alarm;
  timer_t posix_timer;
  bool posix_timer_exists;
  pthread_attr_t timer_thread_attr;  // the notification thread's attributes
} tGKI_CB;

extern tGKI_CB gki_cb;

inline uint8_t gki_task_state(uint8_t task_id) {
  return std::atomic_ref<uint8_t>(gki_cb.task[task_id].state).load(std::memory_order_acquire);
}
inline void gki_set_task_state(uint8_t task_id, uint8_t state) {
  std::atomic_ref<uint8_t>(gki_cb.task[task_id].state).store(state, std::memory_order_release);
}
inline uint32_t gki_task_incarnation(uint8_t task_id) {
  return std::atomic_ref<uint32_t>(gki_cb.task[task_id].incarnation).load(std::memory_order_acquire);
}
// A new incarnation, never seen before in this process (GKI_init clears
// the control block, not this count).
inline void gki_bump_task_incarnation(uint8_t task_id) {
  static std::atomic<uint32_t> last{0};
  std::atomic_ref<uint32_t>(gki_cb.task[task_id].incarnation)
      .store(last.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}
inline std::atomic_ref<GKI_BUF_HDR *> gki_mbox_first(uint8_t task_id, uint8_t mbox) {
  return std::atomic_ref<GKI_BUF_HDR *>(gki_cb.task[task_id].mbox_first[mbox]);
}

// Holds the global lock for a scope.
class GkiLock {
 public:
  GkiLock() { GKI_disable(); }
  ~GkiLock() { GKI_enable(); }
  GkiLock(const GkiLock &) = delete;
  GkiLock &operator=(const GkiLock &) = delete;
};

// Sets the task's event bits and wakes it. Global lock held; false when the
// task has no event mutex (never created, or exited).
bool gki_send_event_locked(uint8_t task_id, uint16_t event);

// Posts the messages the calling thread holds back in a send batch
// (GKI_send_batch_begin); nothing when it holds none.
void gki_flush_sends(void);

// Buffer set-up and teardown (gki_buffer.cc).
void gki_buffer_init(void);
void gki_dealloc_free_queue(void);
// Frees the messages left in a task's mailboxes; no one reads them once the
// task has ended. Those its reads already took are freed only when
// `reads_ended` (the caller is the task's thread, or that thread has ended).
void gki_free_task_mailboxes(uint8_t task_id, bool reads_ended);

// Timer set-up and teardown (gki_time.cc, gki_alarm_service.cc).
void gki_timers_init(void);           // clears all task timers and tick counters
void gki_alarm_service_init(void);    // clears the alarm service record, no wake lock
int gki_tick_timer_create(void);      // 0, or -1 when the POSIX timer could not be made
void gki_tick_timer_delete(void);     // deletes the POSIX timer when it exists
void gki_timers_stop_task(uint8_t task_id);  // stops a task's four timers and reloads

// Arms the alarm service for the end of the current countdown,
// gki_cb.countdown_ticks after its start (nothing when
// gki_cb.ticks_to_next_exp is 0). GKI lock held.
void alarm_service_reschedule(void);
// A new countdown starts now. GKI lock held.
void alarm_service_start_countdown(void);
// Whole ticks passed since the current countdown started. GKI lock held.
int32_t alarm_service_elapsed_ticks(void);
