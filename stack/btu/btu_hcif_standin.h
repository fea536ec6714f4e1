// STAND-IN until the HCI command builders are built: the liveness probe's
// builder, which the one-shot timer list calls. To be deleted with
// btu_hcif_standin.cc; its users then include the builders' header.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Queues the no-operation command (opcode 0x0000): 1 when queued.
uint8_t btsnd_hcic_nop(void);

#ifdef __cplusplus
}
#endif
