// Watches calls into L2CAP that another layer makes. A test file that names
// the function in "// ctest: WRAP=<name>" puts each call into the stand-ins'
// call log under the function's name (with one argument that tells calls
// apart), then lets the real function run, or answers in its place.
#pragma once

#include <stdint.h>

#include "standin_calls.h"

// Records the call, then runs the real function.
#define QXTEST_WATCH_CALL(ret, name, params, arg, args)                 \
  extern "C" ret __real_##name params;                                  \
  extern "C" ret __wrap_##name params {                                 \
    standin_record(#name, (uintptr_t)(arg));                            \
    return __real_##name args;                                          \
  }

// Records the call only: the real function does not run.
#define QXTEST_RECORD_CALL(name, params, arg)                           \
  extern "C" void __wrap_##name params { standin_record(#name, (uintptr_t)(arg)); }
