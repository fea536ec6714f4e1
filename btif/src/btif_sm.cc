// The generic HAL state machine.
#include "btif_sm.h"

#include "btif_trace.h"
#include "gki.h"

// Runs state machines driven by a table of handlers, in which a state is the index of its handler.
// btif_sm_init enters the first state, btif_sm_dispatch hands an event to the current state's
// handler, and btif_sm_change_state sends exit to the old handler and enter to the new one. The
// table is kept by pointer and must outlive the instance, and each state must be a valid index
// into it.
extern "C" btif_sm_handle_t btif_sm_init(const btif_sm_handler_fn *p_handlers, btif_sm_state_t initial_state,
                                         void *user_data) {
  if (p_handlers == nullptr) {
    BTIF_TRACE_ERROR("%s : p_handlers is NULL", __func__);
    return nullptr;
  }
  auto *p_cb = static_cast<btif_sm_instance_t *>(GKI_os_malloc(sizeof(btif_sm_instance_t)));
  if (p_cb == nullptr) return nullptr;
  p_cb->state = initial_state;
  p_cb->user_data = user_data;
  p_cb->p_handlers = p_handlers;
  // Runs before the caller has the handle, so this first enter handler cannot use it yet. Its
  // result is not used.
  p_handlers[initial_state](BTIF_SM_ENTER_EVT, nullptr, user_data);
  return p_cb;
}

extern "C" void btif_sm_shutdown(btif_sm_handle_t handle) {
  if (handle == nullptr) {
    BTIF_TRACE_ERROR("%s : Invalid handle", __func__);
    return;
  }
  // The current state gets no exit event; an owner that needs one must change the state first.
  GKI_os_free(handle);
}

extern "C" btif_sm_state_t btif_sm_get_state(btif_sm_handle_t handle) {
  if (handle == nullptr) {
    BTIF_TRACE_ERROR("%s : Invalid handle", __func__);
    return 0;
  }
  return handle->state;
}

extern "C" bt_status_code_t btif_sm_dispatch(btif_sm_handle_t handle, btif_sm_event_t event, void *data) {
  if (handle == nullptr) {
    BTIF_TRACE_ERROR("%s : Invalid handle", __func__);
    return BT_STATUS_FAIL;
  }
  // A handler returns true for an event it has dealt with.
  return handle->p_handlers[handle->state](event, data, handle->user_data) ? BT_STATUS_SUCCESS
                                                                          : BT_STATUS_UNHANDLED;
}

extern "C" bt_status_code_t btif_sm_change_state(btif_sm_handle_t handle, btif_sm_state_t state) {
  if (handle == nullptr) {
    BTIF_TRACE_ERROR("%s : Invalid handle", __func__);
    return BT_STATUS_FAIL;
  }
  const bool exited = handle->p_handlers[handle->state](BTIF_SM_EXIT_EVT, nullptr, handle->user_data);
  // Switched between the two calls, whatever the exit handler returned: btif_sm_get_state gives
  // the old state during exit and the new one during enter.
  handle->state = state;
  const bool entered = handle->p_handlers[state](BTIF_SM_ENTER_EVT, nullptr, handle->user_data);
  return exited && entered ? BT_STATUS_SUCCESS : BT_STATUS_UNHANDLED;
}
