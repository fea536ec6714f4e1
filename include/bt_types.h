// Types shared by every layer of the stack.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The header of every message buffer passed between layers and tasks.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;          // where the data starts after the header
  uint16_t layer_specific;
  uint8_t data[];
} BT_HDR;

#define BT_HDR_SIZE (sizeof(BT_HDR))

// Bytes every outgoing HCI command, ACL or SCO buffer keeps free in front of
// its data (offset >= BT_HDR_TX_HEADROOM): the transport puts the packet's H4
// type byte there. The transport refuses a buffer without them.
#define BT_HDR_TX_HEADROOM 1

// Message kinds of the stack task (the high byte of BT_HDR.event).
#define BT_EVT_MASK 0xFF00
#define BT_SUB_EVT_MASK 0x00FF
#define BT_EVT_TO_BTU_HCI_EVT 0x1000
#define BT_EVT_TO_BTU_HCI_ACL 0x1100
#define BT_EVT_TO_BTU_HCI_SCO 0x1200
#define BT_EVT_TO_BTU_HCIT_ERR 0x1300
#define BT_EVT_TO_BTU_L2C_SEG_XMIT 0x1900
#define BT_EVT_TO_LM_HCI_CMD 0x2000
#define BT_EVT_TO_LM_HCI_ACL 0x2100
#define BT_EVT_TO_LM_HCI_SCO 0x2200

#define BD_ADDR_LEN 6
typedef uint8_t BD_ADDR[BD_ADDR_LEN];  // most significant byte first
#define DEV_CLASS_LEN 3
typedef uint8_t BT_DEVICE_CLASS[DEV_CLASS_LEN];
#define LINK_KEY_LEN 16
typedef uint8_t BT_LINK_KEY[LINK_KEY_LEN];
#define BD_NAME_LEN 248
typedef uint8_t BT_DEVICE_NAME[BD_NAME_LEN + 1];
#define LAP_LEN 3
typedef uint8_t LAP[LAP_LEN];  // an inquiry access code's LAP, most significant byte first

// A service UUID of 2, 4 or 16 bytes; a 128-bit one most significant byte
// first.
#define LEN_UUID_16 2
#define LEN_UUID_32 4
#define LEN_UUID_128 16
typedef struct {
  uint16_t len;
  union {
    uint16_t uuid16;
    uint32_t uuid32;
    uint8_t uuid128[LEN_UUID_128];
  } uu;
} tBT_UUID;

#ifdef __cplusplus
}
#endif
