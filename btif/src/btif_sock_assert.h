// The consistency checks of the socket code: logged, never fatal.
#pragma once

#include "btif_trace.h"

#define SOCK_ASSERT(cond)                                                                     \
  do {                                                                                        \
    if (!(cond)) BTIF_TRACE_ERROR("## %s assert %s failed at line:%d ##", __func__, #cond, __LINE__); \
  } while (0)
