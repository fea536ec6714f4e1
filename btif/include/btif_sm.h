// The generic HAL state machine: a state index, the caller's table of state
// handlers and a user data word passed to every handler. BTIF task only.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTIF_SM_ENTER_EVT 0xFFFF
#define BTIF_SM_EXIT_EVT 0xFFFE

typedef uint32_t btif_sm_event_t;
typedef int btif_sm_state_t;
// True when the handler handled the event.
typedef bool (*btif_sm_handler_fn)(btif_sm_event_t event, void *data, void *user_data);

typedef struct {
  btif_sm_state_t state;
  void *user_data;
  const btif_sm_handler_fn *p_handlers;  // one per state, owned by the caller
} btif_sm_instance_t;
typedef btif_sm_instance_t *btif_sm_handle_t;

// Calls the initial state's enter handler; NULL for a NULL table or no memory.
btif_sm_handle_t btif_sm_init(const btif_sm_handler_fn *p_handlers, btif_sm_state_t initial_state,
                              void *user_data);
void btif_sm_shutdown(btif_sm_handle_t handle);
// The current state; 0 for NULL.
btif_sm_state_t btif_sm_get_state(btif_sm_handle_t handle);
// BT_STATUS_SUCCESS when handled, BT_STATUS_UNHANDLED when not,
// BT_STATUS_FAIL for NULL.
bt_status_code_t btif_sm_dispatch(btif_sm_handle_t handle, btif_sm_event_t event, void *data);
// Exit of the current state, then enter of the new one (also when they are
// the same); the state changes whatever the exit handler returns.
bt_status_code_t btif_sm_change_state(btif_sm_handle_t handle, btif_sm_state_t state);

#ifdef __cplusplus
}
#endif
