// What the stack task's command flow control (btu_hcif_cmd.cc) and its HCI
// event decoder (btu_hcif.cc) share; private to stack/btu.
#pragma once

#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "btm_api.h"
#include "btu.h"

#define HCI_TRACE_ERROR(...) BT_TRACE(btu_cb.trace_level, TRACE_LAYER_HCI, TRACE_TYPE_ERROR, __VA_ARGS__)
#define HCI_TRACE_WARNING(...) BT_TRACE(btu_cb.trace_level, TRACE_LAYER_HCI, TRACE_TYPE_WARNING, __VA_ARGS__)

// A Command Complete or Command Status for `opcode` arrived: its
// Num_HCI_Command_Packets sets the window, the oldest pending copy of the
// command is taken off the pending queue, the timeout runs on while other
// copies wait, and the liveness probe starts over. Returns the copy, or NULL
// when none is pending or the command gets no answer to match; the caller
// frees it.
BT_HDR *btu_hcif_cmd_answered(uint16_t opcode, uint8_t num_cmd_pkts);
// A stored command from its parameter-length byte on; NULL when too short.
uint8_t *btu_hcif_cmd_params(BT_HDR *p_copy);
// The caller's callback kept in front of a stored vendor-specific command;
// NULL for any other command.
tBTM_VSC_CMPL_CB btu_hcif_cmd_vsc_cback(const BT_HDR *p_copy);
// An event arrived: the controller is alive, the timeouts in a row start over.
void btu_hcif_cmd_controller_alive(void);
