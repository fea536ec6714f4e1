// What the transport modules (H4, UART, low-power mode, vendor binding) use
// of the HCI library itself.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_hci_lib.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The stack's upcalls, registered between init and cleanup.
extern const BtHostControllerCallbacks *bt_hc_cbacks;

// Command credits the controller last granted (Num_HCI_Command_Packets).
// Touched by the worker thread only.
extern int32_t num_hci_cmd_pkts;

// Queues `buffer` (when given) for transmission and schedules a transmit
// pass. False when there is no worker: the buffer was not queued.
bool bthc_tx(BT_HDR *buffer);

// Test seam: while a sink is set, bthc_tx hands each buffer to it on the
// calling thread instead of queueing it for the worker; the sink owns the
// buffer. NULL restores the worker.
typedef void (*bthc_tx_sink_fn)(BT_HDR *buffer);
void bthc_set_tx_sink_for_test(bthc_tx_sink_fn sink);
// Test seam: a new session without init(): a transport failure is reported
// again.
void bthc_new_session_for_test(void);
// The UART reader has queued bytes: schedules a receive pass (never waits).
void bthc_rx_ready(void);
// The low-power idle timer expired: schedules the idle-timeout job.
void bthc_idle_timeout(void);

// The vendor library has ended its firmware configuration.
void bthc_firmware_config_done(int result);
// The vendor library has ended its shutdown epilog.
void bthc_epilog_done(void);

// The transport can no longer talk to the controller (the UART reader is
// gone, or a write failed part way); `packet` is the packet being assembled,
// or none. Reported to the stack (rx_invalid) once per session, never during
// shutdown.
void bthc_transport_failed(void *packet);

#ifdef __cplusplus
}
#endif
