// Placeholders: a layer that is not built yet keeps its functions with their
// final names and signatures, does the least the layers around it rely on,
// and records nothing. A program that must see those calls (a test) installs
// one observer here, in the way a log sink is installed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives each placeholder call: the function's name (a string literal) and
// the argument that tells its calls apart (a buffer, a timer entry, a status;
// 0 if none). Called on the caller's thread.
typedef void (*qx_placeholder_observer_fn)(const char *name, uintptr_t arg);

// Replaces the observer (NULL: none). Returns the previous one.
qx_placeholder_observer_fn qx_placeholder_set_observer(qx_placeholder_observer_fn observer);

// Hands one call to the observer, if there is one.
void qx_placeholder_called(const char *name, uintptr_t arg);

#ifdef __cplusplus
}
#endif

// The body of a placeholder: reports the enclosing function's call.
#define QX_PLACEHOLDER_CALLED(arg) qx_placeholder_called(__func__, (uintptr_t)(arg))
