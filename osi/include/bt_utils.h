// Thread priorities of the stack's long-lived threads, and bounded string
// copy and concatenation.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Callers of raise_priority_a2dp: their kind selects the SCHED_RR priority.
typedef enum {
  TASK_HIGH_MEDIA = 0,
  TASK_HIGH_RENDER = 1,
  TASK_HIGH_INQUIRY_TIMEOUT = 6,
  TASK_HIGH_BTU = 8,
  TASK_HIGH_HCI_WORKER = 9,
  TASK_HIGH_USERIAL_READ = 10,
  TASK_HIGH_MAX = 13
} tHIGH_PRIORITY_TASK;

void bt_utils_init(void);
void bt_utils_cleanup(void);
// Moves the calling thread to its SCHED_RR priority (16; 22 for the UART
// reader), unless real-time scheduling is off.
void raise_priority_a2dp(int high_task);
void adjust_priority_a2dp(int start);

// BSD strlcpy / strlcat: copy or append within `size` bytes, always
// terminated when size > 0; the result is the length they tried to create.
size_t qx_strlcpy(char *dst, const char *src, size_t size);
size_t qx_strlcat(char *dst, const char *src, size_t size);

#ifdef __cplusplus
}

// `strlcpy` and `strlcat` for the library's code. A C library that has them
// (newer glibc, musl, the BSDs) declares plain functions of the same
// signature; overload resolution prefers a non-template function over a
// template, so calls then reach the C library's and these stay unused, and
// where it has none they are the ones called. No guess about the C library's
// version is needed, and nothing the library exports clashes with it.
template <typename = void>
inline size_t strlcpy(char *dst, const char *src, size_t size) {
  return qx_strlcpy(dst, src, size);
}
template <typename = void>
inline size_t strlcat(char *dst, const char *src, size_t size) {
  return qx_strlcat(dst, src, size);
}
#endif
