// The controller's power switch (rfkill through sysfs) and the recorded
// states of its wake line and low-power mode.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// upio_set_bluetooth_power arguments.
#define UPIO_BT_POWER_OFF 0
#define UPIO_BT_POWER_ON 1

// upio_set lines and actions.
#define UPIO_BT_WAKE 0
#define UPIO_HOST_WAKE 1
#define UPIO_LPM_MODE 2
#define UPIO_MAX_COUNT 3

#define UPIO_UNKNOWN 0
#define UPIO_DEASSERT 1
#define UPIO_ASSERT 2

void upio_init(void);
void upio_cleanup(void);
// Writes '1' (on) or '0' to the state file of the controller's rfkill
// switch, found on first use among the rfkill entries present. 0, or -1
// when there is no such switch or its state cannot be written (logged).
int upio_set_bluetooth_power(int on);
// Records the requested state of the wake line or the low-power mode; no
// device is touched.
void upio_set(uint8_t pio, uint8_t action, uint8_t polarity);

// Test seam: forgets the switch found, so the next power request searches
// the rfkill entries again.
void upio_forget_rfkill(void);

#ifdef __cplusplus
}
#endif
