// The root under which the library finds its built-in default paths
// (/etc/bluetooth/..., /etc/zarn/bluetooth/..., /sys/class/rfkill/, the
// firmware directory). Empty in production, so those paths stay exactly as
// they are; the environment variable QXBT_ROOT, read once on first use, moves
// them under a directory of its own (tests, a developer's machine). Paths read
// from a configuration file are used as given, never under the root.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The root ("" when none). Valid until the next qx_set_root_prefix.
const char *qx_root_prefix(void);

// Writes root + `path` (an absolute built-in path) into `buf` of `size`
// bytes. Returns 0, or -1 when the result does not fit (`buf` then holds ""
// when `size` is above 0).
int qx_default_path(char *buf, size_t size, const char *path);

// Test seam: replaces the root (NULL or "" for none). Call it while no
// library thread runs.
void qx_set_root_prefix(const char *prefix);

#ifdef __cplusplus
}
#endif
