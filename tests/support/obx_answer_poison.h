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

// The same for every whole request a server receives; expanded in a test
// program that also expands QXTEST_OBX_ANSWER_POISON_WRAPS() (whose
// GKI_freebuf wrap takes the poison off) and wraps obx_sr_proc_pkt.
#define QXTEST_OBX_REQUEST_POISON_WRAP()                                       \
  extern "C" {                                                                 \
  uint8_t __real_obx_sr_proc_pkt(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt); \
  uint8_t __wrap_obx_sr_proc_pkt(obx_server_sess_cb_t *p_scb, obx_packet_t *p_pkt) { \
    qxtest::gki_poison_past(p_pkt);                                            \
    return __real_obx_sr_proc_pkt(p_scb, p_pkt);                               \
  }                                                                            \
  }
