// The wrapped calls of a test that runs the managers over a recording top
// table (RecordingTopTable) with the real store: the library obtains the
// recording table, and the store's debounced saves are taken and never run.
// Include it in one file of a test program whose ctest line wraps
// bluetooth__get_bluetooth_interface, btsock_thread_create and
// btsock_thread_post_cmd.
#pragma once

#include "btif_sock_thread.h"
#include "top_table_recorder.h"

extern "C" const bt_stack_interface_t *__wrap_bluetooth__get_bluetooth_interface(void) {
  return qxtest::RecordingTopTable::current();
}
extern "C" int __wrap_btsock_thread_create(btsock_signaled_cb, btsock_cmd_cb) { return 7; }
extern "C" bool __wrap_btsock_thread_post_cmd(int, int, const unsigned char *, int, uint32_t) { return true; }
