// The call log of the stand-ins: small placeholder functions with their final
// names and signatures for layers that are not built yet (the link manager,
// L2CAP, SDP, RFCOMM, the application layer, ...). Each stand-in records its
// call here, so tests can see which calls the stack made and in what order.
//
// Every stand-in file also registers the names it stands in for. Once a real
// layer replaces a stand-in file, its names are no longer registered, and a
// check written against the log can skip them (standin_is_registered) instead
// of failing.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records one call of stand-in `name` (a string literal) with the argument
// that tells its calls apart (a buffer, a timer entry, a status; 0 if none).
// The log keeps the latest STANDIN_LOG_SIZE calls.
#define STANDIN_LOG_SIZE 1024
void standin_record(const char *name, uintptr_t arg);

// Registers the names a stand-in file stands in for (string literals).
// Returns true, so it can initialise a file-level constant.
bool standin_register(const char *const *names, size_t count);
// True while `name` is a registered stand-in.
bool standin_is_registered(const char *name);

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

// Registers, at file level, the names a stand-in file stands in for.
#define STANDIN_NAMES(...)                                                      \
  static const char *const standin_names_[] = {__VA_ARGS__};                    \
  __attribute__((unused)) static const bool standin_registered_ =              \
      standin_register(standin_names_, sizeof(standin_names_) / sizeof(standin_names_[0]))

// The body of a stand-in: records the enclosing function's call.
#define STANDIN_RECORD(arg) standin_record(__func__, (uintptr_t)(arg))
