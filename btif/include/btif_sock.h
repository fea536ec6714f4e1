// The RFCOMM socket layer's start and stop, called by the HAL core.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// At every adapter enable: 0, or 1 when the layer cannot start.
int btif_sock_init(void);
// At disable, after a failed enable and on a controller failure: closes
// every socket and ends the layer's poll thread.
void btif_sock_cleanup(void);

#ifdef __cplusplus
}
#endif
