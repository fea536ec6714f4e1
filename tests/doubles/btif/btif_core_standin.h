// The HAL task double, until the HAL layer is built: the least of the HAL
// task that the stack boot signals.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Creates the HAL task (GKI task 1, "BTIF"). It asks the HCI library for its
// postload when the stack reports itself built (event 0x0100), as the device
// manager will, and logs the controller failures the stack reports (0x0200,
// 0x0400, 0x0800, 0x1000). Each event it receives is recorded in the
// stand-ins' call log as a call of "btif_task" with the event bits. Returns
// 0 when the task started.
uint8_t btif_standin_task_start(void);
// Ends the HAL task.
void btif_standin_task_stop(void);

#ifdef __cplusplus
}
#endif
