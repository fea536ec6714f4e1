// The stack task's HCI interface: the command queue with its window, the
// pending copies and the command timeout and liveness probe, and the
// decoder of received HCI events. Everything here runs on the stack task.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "btm_api.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTU_CMD_CMPL_TIMEOUT 8   // seconds until a command is failed
#define BTU_CMD_PROBE_TIMEOUT 12  // seconds of silence before the probe goes out
#define BTU_MAX_CONSECUTIVE_CMD_TIMEOUTS 3

// The HCI command control block of controller 0, inside btu_cb. Cleared with
// btu_cb; the window then has to be set to 1.
typedef struct {
  BUFFER_Q cmd_xmit_q;               // commands waiting for the window
  BUFFER_Q cmd_cmpl_q;               // copies of sent commands, oldest first
  uint16_t cmd_window;               // commands that may be sent now (0 or 1)
  GKI_TIMER_ENTRY cmd_cmpl_timer;    // type 80 on the main list
  GKI_TIMER_ENTRY cmd_probe_timer;   // type 84 on the one-shot list
  uint32_t consecutive_timeouts;     // command timeouts with no event between
} tHCI_CMD_CB;

// Queues a command (or, with NULL, only sends) and sends as many queued
// commands as the window allows. Called on another thread, the command is
// handed to the stack task (message 0x1600) instead.
void btu_hcif_send_cmd(uint8_t controller_id, BT_HDR *p_buf);
// The command-timeout handler (timer type 80).
void btu_hcif_cmd_timeout(uint8_t controller_id);
// Closes the window and frees every queued command and pending copy.
void btu_hcif_flush_cmd_queue(void);

// Decodes one received HCI event (BT_HDR data at its offset: code, length,
// parameters). The caller frees the buffer afterwards.
void btu_hcif_process_event(uint8_t controller_id, BT_HDR *p_msg);
// Completion dispatch by opcode. `p` holds `len` return parameter bytes,
// status first; a one-byte result is a failure status.
void btu_hcif_hdl_command_complete(uint16_t opcode, uint8_t *p, uint16_t len, tBTM_VSC_CMPL_CB p_cplt_cback);
// Status dispatch by opcode. `p_cmd` is the sent command from its parameter
// length byte on, or NULL when unknown.
void btu_hcif_hdl_command_status(uint16_t opcode, uint8_t status, uint8_t *p_cmd,
                                 tBTM_VSC_CMPL_CB p_vsc_status_cback);
// Sends Host Number Of Completed Packets with L2CAP's received counts.
void btu_hcif_send_host_rdy_for_data(void);

#ifdef __cplusplus
}
#endif
