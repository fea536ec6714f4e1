// The link manager (BTM) layer's interface.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// What a vendor-specific command's caller gets on its completion: for a
// Command Status (or a timeout) only the status byte, length 1.
typedef struct {
  uint16_t opcode;
  uint16_t param_len;
  uint8_t *p_param_buf;
} tBTM_VENDOR_CMD_RESULT;

// The completion callback of a vendor-specific command.
typedef void (*tBTM_VSC_CMPL_CB)(tBTM_VENDOR_CMD_RESULT *p_result);

// The link data of a SCO or eSCO link (14 bytes of content).
typedef struct {
  uint16_t rx_pkt_len;
  uint16_t tx_pkt_len;
  BD_ADDR bd_addr;
  uint8_t link_type;  // 0 SCO, 2 eSCO
  uint8_t tx_interval;
  uint8_t retrans_window;
  uint8_t air_mode;
} tBTM_ESCO_DATA;

// A flow specification (QoS Setup and Flow Specification).
typedef struct {
  uint8_t qos_flags;
  uint8_t flow_direction;
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
} tBTM_QOS_SPEC;

// Sets the link manager (BTM) trace level and returns it; 255 only reads it.
uint8_t BTM_SetTraceLevel(uint8_t new_level);

// The second half of the controller bring-up, after the reset completed.
void BTM_ContinueReset(void);

#ifdef __cplusplus
}
#endif
