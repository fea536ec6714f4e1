// The socket service layer's data call-outs, implemented by the socket HAL:
// RFCOMM data moves straight between a port this layer opened and the
// caller's storage. Called on the stack task with the connection's user
// data (the value given with its request, or returned for event 33).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// A buffer the peer sent; it passes to the callee, which frees it. 1 lets
// the peer go on sending, 0 stops it until the callee lets it send again.
int bta_co_rfc_data_incoming(uint32_t user_data, BT_HDR *p_buf);
// True with the number of bytes ready to send in *p_size; false on an error.
bool bta_co_rfc_data_outgoing_size(uint32_t user_data, int *p_size);
// Fills exactly `size` bytes of `p_buf`; true when it did.
bool bta_co_rfc_data_outgoing(uint32_t user_data, uint8_t *p_buf, uint16_t size);

#ifdef __cplusplus
}
#endif
