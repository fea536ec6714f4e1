// The HCI transport library's interface to the stack: the operations table
// the stack boot obtains with bt_hc_get_interface, and the upcall table the
// stack hands to its init. C-compatible.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results of init and of the posting operations.
#define BT_HC_STATUS_SUCCESS 0
#define BT_HC_STATUS_FAIL 1

// preload_cb / postload_cb results.
#define BT_HC_PRELOAD_SUCCESS 0
#define BT_HC_PRELOAD_FAIL 1
#define BT_HC_POSTLOAD_SUCCESS 0
#define BT_HC_POSTLOAD_FAIL 1

// tx_result results: 0 sent (the stack frees or keeps the buffer), 1 refused
// unsent (the stack frees it), 2 partly sent (its event is 0x1900; the stack
// sends the rest later).
#define BT_HC_TX_SUCCESS 0
#define BT_HC_TX_FAIL 1
#define BT_HC_TX_FRAGMENT 2

// set_power states.
#define BT_HC_CHIP_PWR_OFF 0
#define BT_HC_CHIP_PWR_ON 1

// lpm commands.
#define BT_HC_LPM_DISABLE 0
#define BT_HC_LPM_ENABLE 1
#define BT_HC_LPM_WAKE_ASSERT 2
#define BT_HC_LPM_WAKE_DEASSERT 3

// logging states.
#define BT_HC_LOGGING_OFF 0
#define BT_HC_LOGGING_ON 1

// Internal commands handed to tx_hc_cmd (BT_HDR event 0x0100 + sub-event).
#define BT_HC_INT_CMD_AUDIO_STATE 0x0100
#define BT_HC_INT_CMD_MEDIA_STATE 0x0101
#define BT_HC_INT_CMD_RF_TEST_MODE 0x0102

typedef void *TRANSAC;

// The stack's upcalls; init keeps the table by pointer (the caller owns it).
typedef struct {
  uint32_t size;  // 40
  void (*preload_cb)(TRANSAC transaction, int result);
  void (*postload_cb)(TRANSAC transaction, int result);
  void (*lpm_cb)(int state);
  void (*hostwake_ind)(int state);
  // A message buffer; size counts the 8-byte BT_HDR. None when exhausted.
  void *(*alloc)(int size);
  void (*dealloc)(void *buffer);
  // A received packet for the stack; length counts the BT_HDR.
  int (*data_ind)(TRANSAC buffer, char *data, int length);
  int (*tx_result)(TRANSAC buffer, char *data, int result);
  // The receive side has failed; the argument is the packet being assembled.
  void (*rx_invalid)(void *buffer);
} BtHostControllerCallbacks;

// The library's operations.
typedef struct {
  uint32_t size;  // 40
  int (*init)(const BtHostControllerCallbacks *callbacks, const uint8_t *local_bdaddr);
  void (*set_power)(int state);
  int (*lpm)(int command);
  void (*preload)(TRANSAC transaction);
  void (*postload)(TRANSAC transaction);
  int (*transmit_buf)(TRANSAC transaction, char *data, int length);
  int (*logging)(int state, const char *path, int save_last);
  void (*cleanup)(void);
  int (*tx_hc_cmd)(TRANSAC transaction, char *data, int length);
} BtHostControllerInterface;

const BtHostControllerInterface *bt_hc_get_interface(void);

#ifdef __cplusplus
}
#endif
