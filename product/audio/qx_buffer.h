// The PCM ring buffer: a fixed-capacity byte FIFO from one writer thread to
// one reader thread, with a preload gate, an overrun test, timed puts and
// gets, a peek, two drains, a time base, and insertion at the read end and
// removal at the write end.
//
// Refusals answer -2 and change nothing, except the gate changes below. The
// preload gate lives in the sign of `preload_level`: 0 no gate; +N closed
// (reads refused until N bytes are held); -N open, N remembered.
//
// Every test and change of the positions, the fill, the gate and the needs is
// made under `lock`, so a reset from a third thread can never fall between a
// read's admission and its copy.
#pragma once

#include "qx_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qx_buffer_t {
  unsigned char *data;  // zeroed at creation, owned by the record
  int read_pos;         // offset of the oldest byte held
  int fill;             // bytes held
  int write_pos;        // offset of the next written byte; a position at `size` is offset 0
  int size;             // capacity in bytes
  int start_threshold;  // fill below which a read closes the gate again; 0 never
  int preload_level;    // the gate, see above
  int byte_rate;        // bytes per second for the time conversion; 0 unset
  int time_ms;          // playback position in ms
  qx_mutex *lock;
  qx_condition *space_event;  // a read left room for a waiting writer
  qx_condition *data_event;   // a write left data for a waiting reader
  int writer_need;            // bytes a waiting writer needs; 0 none
  int reader_need;            // bytes a waiting reader needs; 0 none
  unsigned resets;            // counts resets: a timed wait ends at the first one
} qx_buffer_t;

// element size x element count zeroed bytes; none when it cannot be allocated.
qx_buffer_t *create_qx_buffer(int element_size, int element_count);
// The same without lock and events: for a buffer one thread uses alone.
qx_buffer_t *create_qx_buffer_st(int element_size, int element_count);
void free_qx_buffer(qx_buffer_t *buf);

// Empties the buffer, closes the gate, zeroes the storage and wakes both
// kinds of waiter. Rate, time and start threshold stay.
void reset_qx_buffer(qx_buffer_t *buf);
// Opens the gate with `bytes` (< size) remembered, threshold 0. 0 or -2.
int set_qx_buffer_preload(qx_buffer_t *buf, int bytes);
// Closes the gate (nothing when there is none).
void reset_qx_buffer_preload(qx_buffer_t *buf);
// While the gate is closed, a threshold below its amount. 0 or -2.
int set_qx_buffer_preload_start_threshold(qx_buffer_t *buf, int bytes);
// 1 while the gate is closed.
int is_qx_buffer_preload(qx_buffer_t *buf);
// 1 when strictly more than 80 % full.
int is_qx_buffer_overrun(qx_buffer_t *buf);

// All-or-nothing write; a NULL source writes zeros. 0 or -2.
int set_qx_buffer(qx_buffer_t *buf, const void *src, int len);
// The write, waiting up to timeout_ms for room (0: until room comes or the
// buffer is reset; negative: refused without waiting). 0 or -2.
int set_qx_buffer_timeout(qx_buffer_t *buf, const void *src, int len, int timeout_ms);
// All-or-nothing read honouring the gate; a NULL destination discards. An
// underrun (len > fill) closes an open gate. 0 or -2.
int get_qx_buffer(qx_buffer_t *buf, void *dst, int len);
// The read, waiting as set_qx_buffer_timeout does for data.
int get_qx_buffer_timeout(qx_buffer_t *buf, void *dst, int len, int timeout_ms);
// Copies len bytes from `offset` past the oldest without consuming; a NULL
// destination only tests that they are there. len or -2.
int query_qx_buffer(qx_buffer_t *buf, void *dst, int offset, int len);
// Reads everything held into dst (len >= fill bytes, zeroed first) and closes
// the gate. 0 or -2.
int drain_qx_buffer(qx_buffer_t *buf, void *dst, int len);
// Opens the gate, waits (10 ms polls, no limit) until the reader has brought
// the fill below `level`, then closes the gate. 0 or -2.
int drain_qx_buffer_wait(qx_buffer_t *buf, int level);

int set_qx_buffer_rate(qx_buffer_t *buf, int bytes_per_second);
int set_qx_buffer_timebase(qx_buffer_t *buf, int ms);
// The time at the write end: fill x 1000 / rate + time; 0 without a rate.
int get_qx_buffer_time(qx_buffer_t *buf);
// bytes x 1000 / rate + time; 0 without a rate.
int query_qx_buffer_time(qx_buffer_t *buf, int bytes);

// Inserts bytes in front of the oldest, so that they are read next; removes
// the newest bytes. Both move the bytes whatever the gate says and leave the
// gate and the time as they were. 0 or -2.
int set_qx_buffer_to_head(qx_buffer_t *buf, const void *src, int len);
int get_qx_buffer_to_tail(qx_buffer_t *buf, void *dst, int len);

#ifdef __cplusplus
}
#endif
