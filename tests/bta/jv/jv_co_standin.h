// The socket HAL's data call-outs taken over for tests of the socket
// service layer alone: every call is logged (standin_calls.h), an incoming
// buffer is freed and the peer may go on sending, and nothing is ever
// ready to send. A test program includes this once and lists
// bta_co_rfc_data_incoming, bta_co_rfc_data_outgoing_size and
// bta_co_rfc_data_outgoing in its ctest WRAP line; it may set
// jv_co_incoming_seen to look at each incoming buffer first.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"
#include "standin_calls.h"

inline void (*jv_co_incoming_seen)(uint32_t user_data, const BT_HDR *p_buf) = nullptr;

extern "C" int __wrap_bta_co_rfc_data_incoming(uint32_t user_data, BT_HDR *p_buf) {
  standin_record("bta_co_rfc_data_incoming", user_data);
  if (jv_co_incoming_seen != nullptr) jv_co_incoming_seen(user_data, p_buf);
  GKI_freebuf(p_buf);
  return 1;
}

extern "C" bool __wrap_bta_co_rfc_data_outgoing_size(uint32_t user_data, int *p_size) {
  standin_record("bta_co_rfc_data_outgoing_size", user_data);
  *p_size = 0;
  return true;
}

extern "C" bool __wrap_bta_co_rfc_data_outgoing(uint32_t user_data, uint8_t *, uint16_t) {
  standin_record("bta_co_rfc_data_outgoing", user_data);
  return false;
}
