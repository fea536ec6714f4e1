// The status codes of the HAL calls; from 9 on also the reasons of the
// connection-state callbacks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  BT_STATUS_SUCCESS = 0,
  BT_STATUS_FAIL = 1,
  BT_STATUS_NOT_READY = 2,
  BT_STATUS_NOMEM = 3,
  BT_STATUS_BUSY = 4,
  BT_STATUS_DONE = 5,
  BT_STATUS_UNSUPPORTED = 6,
  BT_STATUS_PARM_INVALID = 7,
  BT_STATUS_UNHANDLED = 8,
  BT_STATUS_RMT_DEV_DOWN = 9,
  BT_STATUS_LINK_LOSS = 10,
  BT_STATUS_AUTH_FAILURE = 11,
  BT_STATUS_AUTH_REJECTED = 12,
  BT_STATUS_REFUSED_BUSY = 13,  // a profile connection or a bond is under way
  BT_STATUS_HOST_TIMEOUT = 14,
  BT_STATUS_SDP_FAILURE = 15,
  BT_STATUS_SERVICE_FAILURE = 16,
  BT_STATUS_REMOTE_CAUSE = 17,
  BT_STATUS_LOCAL_CAUSE = 18,
  BT_STATUS_LOCAL_CANCEL = 19,
} bt_status_code_t;

#ifdef __cplusplus
}
#endif
