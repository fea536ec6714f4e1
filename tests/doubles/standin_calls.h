// The call log of the tests: every call of the library's placeholders (the
// layers not built yet: L2CAP, SDP, RFCOMM, the application layer, ...) and
// of the doubles, in order. It installs itself as the placeholder observer
// (qx_placeholder.h) when the test program starts, so tests can see which
// calls the stack made and in what order.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records one call of `name` (a string literal) with the argument
// that tells its calls apart (a buffer, a timer entry, a status; 0 if none).
// The log keeps the latest STANDIN_LOG_SIZE calls.
#define STANDIN_LOG_SIZE 1024
void standin_record(const char *name, uintptr_t arg);

// Calls recorded since the last clear, oldest first (at most
// STANDIN_LOG_SIZE).
size_t standin_call_count(void);
// The index-th call; false beyond the count.
bool standin_call_at(size_t index, const char **name, uintptr_t *arg);
// How many calls of `name` are in the log.
size_t standin_calls_of(const char *name);
void standin_calls_clear(void);
// Waits until the log holds at least `times` calls of `name`, at most
// `timeout_ms`; true when it does.
bool standin_wait_for(const char *name, size_t times, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

// The body of a double: records the enclosing function's call.
#define STANDIN_RECORD(arg) standin_record(__func__, (uintptr_t)(arg))
