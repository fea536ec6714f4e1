// Low-power mode: the controller's wake line and sleep mode.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void lpm_init(void);
void lpm_cleanup(void);
// Switches the controller's sleep mode on (non-zero) or off.
void lpm_enable(uint8_t turn_on);
// Before every transmit pass: wakes the controller when the mode is on.
void lpm_wake_assert(void);
// Lets the controller sleep once transmission is done and the line idle.
void lpm_allow_bt_device_sleep(void);
// After every packet written completely.
void lpm_tx_done(uint8_t is_tx_done);
// The idle-timeout job.
void lpm_wake_deassert(void);
// The vendor library's sleep-mode result.
void lpm_vnd_cback(uint8_t vnd_result_failed);

#ifdef __cplusplus
}
#endif
