// Every whole OBEX answer a client receives with the rest of its GKI buffer
// out of bounds for AddressSanitizer until the buffer is freed, so that a
// reader past the bytes that came stops the test. A test program wraps
// obx_cl_proc_pkt and GKI_freebuf in its ctest line and expands
// QXTEST_OBX_ANSWER_POISON_WRAPS() once.
#pragma once

#include "gki_poison.h"
#include "obx_cb.h"

#define QXTEST_OBX_ANSWER_POISON_WRAPS()                                       \
  extern "C" {                                                                 \
  void __real_obx_cl_proc_pkt(obx_client_cb_t *p_cb, obx_packet_t *p_pkt);     \
  void __real_GKI_freebuf(void *p_buf);                                        \
  void __wrap_obx_cl_proc_pkt(obx_client_cb_t *p_cb, obx_packet_t *p_pkt) {    \
    qxtest::gki_poison_past(p_pkt);                                            \
    __real_obx_cl_proc_pkt(p_cb, p_pkt);                                       \
  }                                                                            \
  void __wrap_GKI_freebuf(void *p_buf) {                                       \
    qxtest::gki_unpoison(p_buf);                                               \
    __real_GKI_freebuf(p_buf);                                                 \
  }                                                                            \
  }
