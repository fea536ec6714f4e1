/* The library's public header: the exported adapter and profile interface
 * (QXBT_*), the command interface (qxmCmd*) and the types they use.
 * C-compatible; an application includes <qxbt/qxbt.h>. Every function
 * declared in the headers included here is exported by libqxbt.so, and
 * nothing else is. */
#pragma once

#include "qxbt_callbacks.h"
