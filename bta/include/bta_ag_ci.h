// The audio gateway's call-ins: what the application writes to a link's
// port itself, and its word that a link's service-level connection stands
// (pass-through mode). Any thread: each posts a message to the stack task.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The text goes to the link's port unchanged, in pieces of at most 4151
// bytes.
void bta_ag_ci_rx_write(uint16_t handle, const char *p_data, uint16_t len);
void bta_ag_ci_slc_ready(uint16_t handle);

#ifdef __cplusplus
}
#endif
