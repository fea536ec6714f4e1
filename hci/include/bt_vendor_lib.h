// The controller vendor library's interface: its operations table, the
// callbacks the HCI library gives it, and the operation codes. C-compatible.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Operation codes of BtVendorInterface.op (parameter -> effect, result).
typedef enum {
  BT_VND_OP_POWER_CTRL = 0,            // int *state: 0 off, 1 on (rfkill); 0, -1 switch failed
  BT_VND_OP_FW_CFG = 1,                // none: firmware bring-up, ends with firmware_config_cb; 0
  BT_VND_OP_SCO_CFG = 2,               // none: SCO/PCM set-up, ends with sco_config_cb; 0
  BT_VND_OP_USERIAL_OPEN = 3,          // int fds[4]: open the UART; 1 opened, 0 failed
  BT_VND_OP_USERIAL_CLOSE = 4,         // none: close the UART; 0
  BT_VND_OP_GET_LPM_IDLE_TIMEOUT = 5,  // uint32_t *ms: low-power idle timeout; 0
  BT_VND_OP_LPM_SET_MODE = 6,          // uint8_t *mode: sleep mode on/off, ends with low_power_mode_cb; 1 queued
  BT_VND_OP_LPM_WAKE_SET_STATE = 7,    // uint8_t *state: 0 assert the wake line, other deassert; 0
  BT_VND_OP_SET_AUDIO_STATE = 8,       // audio-state record; 0 or -1
  BT_VND_OP_SET_MEDIA_STATE = 9,       // media-state record; 0
  BT_VND_OP_EPILOG = 10,               // none: shutdown epilog, ends with epilog_cb; 0
  BT_VND_OP_RESERVED_11 = 11,          // nothing; 0
  BT_VND_OP_RF_TEST_MODE = 12,         // RF test record; 0
  BT_VND_OP_VSC_EVENT = 13,            // vendor-specific event from the link manager; 0
} bt_vendor_opcode_t;

// Descriptor slots of BT_VND_OP_USERIAL_OPEN.
#define CH_MAX 4

// Completion callback of an internal command: receives the Command Complete
// event buffer (BT_HDR, event 0x1000) and must free it.
typedef void (*tINT_CMD_CBACK)(void *event_buffer);

// The HCI library's callbacks, given to the vendor init.
typedef struct {
  uint32_t size;  // 40
  void (*firmware_config_cb)(int result);
  void (*sco_config_cb)(int result);
  void (*low_power_mode_cb)(int result);
  void (*sco_audiostate_cb)(int result);
  void *(*buffer_alloc)(int size);
  void (*buffer_free)(void *buffer);
  // 1 queued, 0 refused (the caller then frees the buffer).
  uint8_t (*transmit_cb)(uint16_t opcode, void *buffer, tINT_CMD_CBACK callback);
  void (*epilog_cb)(int result);
  void (*lpm_vnd_set_state_cb)(int state);
} BtVendorCallbacks;

// The vendor library's table.
typedef struct {
  uint32_t size;  // 16
  int (*init)(const BtVendorCallbacks *callbacks, const uint8_t *local_bdaddr);
  int (*op)(int opcode, void *parameter);
  void (*cleanup)(void);
} BtVendorInterface;

// The vendor library's table, bound by default by the HCI library.
extern const BtVendorInterface bt_vendor_lib_interface;

#ifdef __cplusplus
}
#endif
