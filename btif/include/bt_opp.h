// The object push HAL interface ("opp"): pushes to a phone through the
// profile connect queue, answers to a phone's pushes, and the client's and
// server's events on the BTIF task through the caller's callback table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_status.h"

#ifdef __cplusplus
extern "C" {
#endif

// States of opp_state_cb.
#define BTOPP_STATE_PUSH_CLOSED 0
#define BTOPP_STATE_PUSH_CONNECTING 1
#define BTOPP_STATE_PUSH_OPEN 2
#define BTOPP_STATE_RECEIVE_CLOSED 4
#define BTOPP_STATE_RECEIVE_OPEN 6

// Directions of opp_transfer_progress_cb.
#define BTOPP_DIR_RECEIVING 1
#define BTOPP_DIR_SENDING 2

// Results of opp_transfer_result_cb.
#define BTOPP_RESULT_RECEIVED 0
#define BTOPP_RESULT_SENT 2
#define BTOPP_RESULT_SEND_FAILED 3

// Answers of confirm_download.
#define BTOPP_ACCESS_ALLOW 0
#define BTOPP_ACCESS_REFUSE 1

typedef struct {
  size_t size;
  void (*opp_enable_cb)(void);
  // The peer for the server's states, NULL for the client's.
  void (*opp_state_cb)(int state, const uint8_t *bd_addr);
  // A phone's push: the object's name, its Type (NULL when none), the
  // phone's name and address; valid during the call.
  void (*opp_access_req_cb)(const char *name, const char *type, const char *dev_name, const uint8_t *bd_addr);
  void (*opp_transfer_progress_cb)(int direction, int bytes, int size);
  void (*opp_transfer_result_cb)(int result, int reserved);
} bt_opp_callbacks_t;

typedef struct {
  size_t size;
  int (*init)(const bt_opp_callbacks_t *callbacks);
  int (*start_upload)(const char *path, const uint8_t *bd_addr);
  // The path the received object is written to, used as given.
  int (*confirm_download)(int access, const char *path);
  int (*stop_upload)(void);
  int (*stop_download)(void);
  void (*cleanup)(void);
} btopp_interface_t;

#ifdef __cplusplus
}
#endif
