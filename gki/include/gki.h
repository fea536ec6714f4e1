// The GKI kernel: buffer pools, buffer queues, task mailboxes, tasks and
// their events, the global lock and the exception report. C-compatible.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Tasks and events ---- */

#define GKI_MAX_TASKS 3
#define BTU_TASK 0
#define BTIF_TASK 1
#define A2DP_MEDIA_TASK 2
#define GKI_INVALID_TASK 255  // GKI_get_taskid on a thread that is no task

#define GKI_TASK_DEAD 0
#define GKI_TASK_READY 1

#define NUM_TASK_MBOX 4
#define TASK_MBOX_0 0
#define TASK_MBOX_1 1
#define TASK_MBOX_2 2
#define TASK_MBOX_3 3

#define GKI_NUM_TIMERS 4

// Event bits of a task.
#define TASK_MBOX_0_EVT_MASK 0x0001
#define TASK_MBOX_1_EVT_MASK 0x0002
#define TASK_MBOX_2_EVT_MASK 0x0004
#define TASK_MBOX_3_EVT_MASK 0x0008
#define TIMER_0_EVT_MASK 0x0010
#define TIMER_1_EVT_MASK 0x0020
#define TIMER_2_EVT_MASK 0x0040
#define TIMER_3_EVT_MASK 0x0080
#define APPL_EVT_0 0x0100
#define APPL_EVT_1 0x0200
#define APPL_EVT_2 0x0400
#define APPL_EVT_3 0x0800
#define APPL_EVT_4 0x1000
#define APPL_EVT_5 0x2000
#define APPL_EVT_6 0x4000
#define EVENT_MASK(evt) ((uint16_t)(0x0001u << (evt)))
#define TASK_SHUTDOWN_EVT_MASK 0x8000

// A task's entry; its thread ends when it returns.
typedef int (*TASKPTR)(void *param);

// Clears the control block, sets up the pools and timers and creates the
// global lock and the tick timer. Returns the tick timer's creation result
// (0, or -1 when it failed).
int GKI_init(void);
// 0 when the task's thread started, 1 otherwise. `stack` is ignored.
uint8_t GKI_create_task(TASKPTR task_entry, uint8_t task_id, const char *taskname, uint16_t *stack);
void GKI_destroy_task(uint8_t task_id);
void GKI_task_self_cleanup(uint8_t task_id);
void GKI_exit_task(uint8_t task_id);
void GKI_stop(void);
void GKI_shutdown(void);
void GKI_run(void *param);

// Waits for any event of `mask` (timeout in ms, 0 = no timeout) and returns
// the pending events of the mask, which are cleared; 0x8000 once the task is
// dead. Only a task's own thread calls it.
uint16_t GKI_wait(uint16_t mask, uint32_t timeout);
// 0, or 1 when the task does not exist (id 3 or above, or exited).
uint8_t GKI_send_event(uint8_t task_id, uint16_t event);
uint8_t GKI_get_taskid(void);
const char *GKI_map_taskname(uint8_t task_id);
void GKI_delay(uint32_t timeout_ms);

// The global recursive lock over pools, queues, mailboxes and timers.
void GKI_disable(void);
void GKI_enable(void);

// Zero-filled heap memory (NULL on failure); the pools' only heap.
void *GKI_os_malloc(uint32_t size);
void GKI_os_free(void *p_mem);

// Reports a kernel error; never stops the caller.
void GKI_exception(uint16_t code, const char *msg);

uint32_t GKI_get_tick_count(void);
uint32_t GKI_get_os_tick_count(void);

/* ---- Buffers ---- */

#define GKI_NUM_TOTAL_BUF_POOLS 10

#define BUF_STATUS_FREE 0
#define BUF_STATUS_UNLINKED 1
#define BUF_STATUS_QUEUED 2

#define GKI_BUF_TYPE_POOL 0
#define GKI_BUF_TYPE_DYNAMIC 1

#define GKI_BUF_OWNER_NONE 240
#define GKI_DEBUG_NAME_LEN 28

// Exception codes (never fatal).
#define GKI_ERROR_BUF_CORRUPTED 0xFFFF
#define GKI_ERROR_FREEBUF_BAD_QID 0xFFFD
#define GKI_ERROR_FREEBUF_BUF_LINKED 0xFFFC
#define GKI_ERROR_SEND_MSG_BAD_DEST 0xFFFB
#define GKI_ERROR_SEND_MSG_BUF_LINKED 0xFFFA
#define GKI_ERROR_ENQUEUE_BUF_LINKED 0xFFF9
#define GKI_ERROR_BUF_SIZE_TOOBIG 0xFFF7
#define GKI_ERROR_BUF_SIZE_ZERO 0xFFF6
#define GKI_ERROR_OUT_OF_BUFFERS 0xFFF4
#define GKI_ERROR_GETPOOLBUF_BAD_QID 0xFFF3

// The header every user pointer of a GKI buffer is preceded by. The first
// member carries the platform's strictest alignment, so the header's size is
// a multiple of it and the user data right behind the header is aligned for
// any type (pool slots are laid out on the same boundary).
typedef struct GKI_BUF_HDR {
#ifdef __cplusplus
  alignas(max_align_t)
#else
  _Alignas(max_align_t)
#endif
  struct GKI_BUF_HDR *p_next;  // free list, BUFFER_Q or mailbox link
  uint8_t q_id;                // pool id 0-9
  uint8_t task_id;             // owner task, GKI_BUF_OWNER_NONE when free
  uint8_t status;              // BUF_STATUS_*
  uint8_t type;                // GKI_BUF_TYPE_*
  char debug_name[GKI_DEBUG_NAME_LEN];  // the taker's function name
  uint32_t debug_line;                  // the taker's source line
  // The HCI transport's own queue link (its transmit and receive queues). It
  // is separate from p_next so that a buffer the transport holds keeps its
  // BUFFER_Q link free and its debug record intact; only the transport
  // touches it, through GKI_hci_q_link.
  void *p_hci_q_next;
} GKI_BUF_HDR;

// The transport's queue link of a GKI buffer (a user pointer).
static inline void **GKI_hci_q_link(void *p_buf) { return &(((GKI_BUF_HDR *)p_buf) - 1)->p_hci_q_next; }

// A FIFO of GKI buffers chained through their headers. The count may be
// read directly as the queue's length.
typedef struct {
  void *p_first;
  void *p_last;
  uint16_t count;
} BUFFER_Q;

#define GKI_IS_QUEUE_EMPTY(p_q) ((p_q)->count == 0)

// Buffer debugging (off at start): while on, every take records the taking
// task, function and line in the buffer's header, for the damage report and
// the memory dump.
void GKI_set_buffer_debug(bool on);
// Takes a buffer of at least `size` bytes from the unrestricted pools.
void *GKI_getbuf_debug(uint16_t size, const char *name, uint32_t line);
// Takes a buffer from `pool_id`, falling back to the unrestricted pools.
void *GKI_getpoolbuf_debug(uint8_t pool_id, const char *name, uint32_t line);
void *GKI_igetpoolbuf(uint8_t pool_id);
void GKI_freebuf(void *p_buf);
#define GKI_getbuf(size) GKI_getbuf_debug((size), __func__, __LINE__)
#define GKI_getpoolbuf(pool_id) GKI_getpoolbuf_debug((pool_id), __func__, __LINE__)

// Heap-backed buffers for payloads larger than any pool.
void *GKI_getdynbuf(uint16_t size);
void GKI_freedynbuf(void *p_buf);
bool GKI_is_buf_dyn(void *p_buf);

uint16_t GKI_get_buf_size(void *p_buf);
uint16_t GKI_poolcount(uint8_t pool_id);
uint16_t GKI_poolfreecount(uint8_t pool_id);
uint16_t GKI_get_pool_bufsize(uint8_t pool_id);
uint16_t GKI_poolutilization(uint8_t pool_id);
void GKI_memory_dump(void);

void GKI_init_q(BUFFER_Q *p_q);
void GKI_enqueue(BUFFER_Q *p_q, void *p_buf);
void GKI_enqueue_head(BUFFER_Q *p_q, void *p_buf);
void *GKI_dequeue(BUFFER_Q *p_q);
void *GKI_remove_from_queue(BUFFER_Q *p_q, void *p_buf);
void *GKI_getfirst(BUFFER_Q *p_q);
void *GKI_getlast(BUFFER_Q *p_q);
void *GKI_getnext(void *p_buf);
bool GKI_queue_is_empty(BUFFER_Q *p_q);

// Appends `msg` to a task's mailbox and sends it the mailbox's event bit;
// the receiver owns the buffer from then on.
void GKI_send_msg(uint8_t task_id, uint8_t mbox, void *msg);
// Send batches, for a thread that sends many messages in a row. Inside one,
// GKI_send_msg checks a message and gives it to its destination (queued, as
// in the mailbox) at once, but appends it to the mailbox later, together with
// the messages sent after it, under one lock and with one event: when the
// batch ends, and before the thread sends to another mailbox, sends an event
// or reads a mailbox. The order of the thread's sends is kept. Batches nest;
// the outermost end posts.
void GKI_send_batch_begin(void);
void GKI_send_batch_end(void);
// The first buffer of the calling task's mailbox, or NULL.
void *GKI_read_mbox(uint8_t mbox);

/* ---- Timers ---- */

// Time is counted in ticks of 10 ms.
#define GKI_TICK_MS 10

// The four countdown timers of every task; expiry sets TIMER_n_EVT_MASK.
#define TIMER_0 0
#define TIMER_1 1
#define TIMER_2 2
#define TIMER_3 3

// Arms the calling task's timer `tnum` for `ticks` (below 1: 1 tick); a
// continuous timer reloads with the same ticks after each expiry.
void GKI_start_timer(uint8_t tnum, int32_t ticks, bool is_continuous);
// Stops the calling task's timer. The armed alarm stays; its expiry simply
// finds nothing due.
void GKI_stop_timer(uint8_t tnum);
// The tick handler: advances every task timer by the ticks that passed and
// sends the expired timers' events. Called by the alarm service.
void GKI_timer_update(int32_t ticks_since_last_update);
// Ticks until the next task-timer expiry, 0 when no timer runs.
int32_t GKI_ready_to_sleep(void);
// True when any timer of any task runs.
bool gki_timers_is_timer_running(void);

// A caller-owned timer entry, usually embedded in its owner's control block.
typedef struct GKI_TIMER_ENTRY {
  struct GKI_TIMER_ENTRY *p_next;
  struct GKI_TIMER_ENTRY *p_prev;
  void (*p_cback)(struct GKI_TIMER_ENTRY *p_tle);  // not used by the lists
  int32_t ticks;          // on add: the timeout; while listed: ticks after the previous entry expires
  int32_t ticks_initial;  // the timeout it was started with
  uintptr_t param;        // owner's context, or the function of a type-22 entry
  uintptr_t data;
  uint16_t event;         // timer type
  uint8_t in_use;
  // The list's own copy of `ticks` while listed, so that an entry whose
  // owner writes a new timeout before re-adding it can still be unlinked
  // with the delta its successor counts from. Only the list functions use it.
  int32_t list_ticks;
} GKI_TIMER_ENTRY;

// A delta-coded list of timer entries: each entry's ticks count from the
// expiry of the one before it. An expired entry (0 ticks) stays at the front
// until its owner removes it. Every list operation runs under the GKI lock.
typedef struct {
  GKI_TIMER_ENTRY *p_first;
  GKI_TIMER_ENTRY *p_last;
} GKI_TIMER_LIST;

void GKI_init_timer_list(GKI_TIMER_LIST *p_timer_listq);
// Inserts the entry by its timeout (`ticks`), in front of entries due at the
// same time. An entry already in the list is taken out first, so a restart
// moves it. Negative ticks: ignored.
void GKI_add_to_timer_list(GKI_TIMER_LIST *p_timer_listq, GKI_TIMER_ENTRY *p_tle);
// True when the entry was unlinked; its ticks and in-use flag are cleared
// in any case.
bool GKI_remove_from_timer_list(GKI_TIMER_LIST *p_timer_listq, GKI_TIMER_ENTRY *p_tle);
// Advances the list by `num_units_since_last_update`; returns how many
// entries are now at 0 ticks.
uint16_t GKI_update_timer_list(GKI_TIMER_LIST *p_timer_listq, int32_t num_units_since_last_update);
// Ticks until the entry expires; 0 when it is not in use or not in the list.
int32_t GKI_get_remaining_ticks(const GKI_TIMER_LIST *p_timer_listq, const GKI_TIMER_ENTRY *p_target_tle);
// Missing arguments to these three are fatal program errors.
bool GKI_timer_queue_is_empty(const GKI_TIMER_LIST *timer_q);
GKI_TIMER_ENTRY *GKI_timer_getfirst(const GKI_TIMER_LIST *timer_q);
int32_t GKI_timer_ticks_getinitial(const GKI_TIMER_ENTRY *tle);

#ifdef __cplusplus
}
#endif
