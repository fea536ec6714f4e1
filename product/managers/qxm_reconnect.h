// The reconnections: automatic (after power-on, over the paired list or to
// the last connected device, and after a link loss) and feedback (after a
// phone connected one of HFP, A2DP and AVRCP, the others of the mask are
// connected to it if it does not do so itself).
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the automatic reconnection after `delay` seconds with `attempts`
// attempts `period` seconds apart; the any address means rotation over the
// paired list.
void auto_reconnect_start(const BD_ADDR *peer, int32_t delay, int32_t attempts, int32_t period);
// The any address stops whatever runs; a specific address only a
// reconnection currently trying that device. NULL: nothing.
void auto_reconnect_stop(const BD_ADDR *peer);
// Starts it for the peer with the profiles not yet connected (nothing more
// when it already runs for that peer).
void feedback_reconnect_start(const BD_ADDR *peer, uint32_t mask);
// The any address stops whatever runs; a specific address only a
// reconnection of that device. NULL: nothing.
void feedback_reconnect_stop(const BD_ADDR *peer);

// The end signals of the two mechanisms: made by the adapter manager's and
// the profile manager's init, dropped by their deinit after the stop.
void auto_reconnect_init(void);
void auto_reconnect_deinit(void);
void feedback_reconnect_init(void);
void feedback_reconnect_deinit(void);

#ifdef __cplusplus
}
#endif
