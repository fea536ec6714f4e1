// H4 framing: the transport below the HCI library. Writes packets to the
// UART with the one-byte H4 type in front, cuts long ACL packets to the
// controller's buffer size, parses the received stream back into packets,
// reassembles fragmented L2CAP frames, keeps the command credits current and
// runs the transport's own ("internal") HCI commands.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "bt_vendor_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

// H4 packet types, the byte in front of every packet on the UART.
#define H4_TYPE_COMMAND 1
#define H4_TYPE_ACL_DATA 2
#define H4_TYPE_SCO_DATA 3
#define H4_TYPE_EVENT 4

// Internal commands that may await their Command Complete at once.
#define INT_CMD_PKT_MAX_COUNT 8

// hci_h4_receive_msg result when the pass ended on a corrupted stream.
#define H4_RX_CORRUPTED 0xFFFF

typedef struct {
  void (*init)(void);
  void (*cleanup)(void);
  // 1 when the packet was handed on completely, 0 when a partial ACL send
  // stopped and the buffer went back to the stack.
  uint16_t (*send)(BT_HDR *buffer);
  // 1 queued, 0 refused (the caller keeps the buffer).
  uint8_t (*send_int_cmd)(uint16_t opcode, BT_HDR *buffer, tINT_CMD_CBACK callback);
  void (*get_acl_max_len)(void);
  // Bytes consumed in this pass, or H4_RX_CORRUPTED.
  uint16_t (*rcv)(void);
} HciTransportInterface;

// The H4 operations, in table order.
extern const HciTransportInterface hci_h4_func_table;

void hci_h4_init(void);
void hci_h4_cleanup(void);
uint16_t hci_h4_send_msg(BT_HDR *buffer);
uint8_t hci_h4_send_int_cmd(uint16_t opcode, BT_HDR *buffer, tINT_CMD_CBACK callback);
// Reads the controller's ACL buffer sizes; ends the postload.
void hci_h4_get_acl_data_length(void);
uint16_t hci_h4_receive_msg(void);

#ifdef __cplusplus
}
#endif
