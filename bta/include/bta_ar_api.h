// The shared A/V registration of the A/V and remote-control profiles.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Resets the shared registration state; run by the system manager's start.
void bta_ar_init(void);

#ifdef __cplusplus
}
#endif
