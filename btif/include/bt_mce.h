// The message access client HAL interface ("map_client"): each request goes
// through the profile connect queue (one MAP request at a time), is served
// by one connection to the phone's message access server, and is reported
// through the caller's callback table on the BTIF task.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_status.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connection states of btmce_connection_state_cb.
#define BTMCE_STATE_DISCONNECTED 0
#define BTMCE_STATE_CONNECTING 1
#define BTMCE_STATE_DISCONNECTING 2
#define BTMCE_STATE_CONNECTED 3
#define BTMCE_STATE_CONNECTED_MNS 4
#define BTMCE_STATE_DOWNLOADING 5
#define BTMCE_STATE_UPLOADING 6

// Reasons of btmce_connection_state_cb.
#define BTMCE_REASON_NORMAL 0
#define BTMCE_REASON_OPEN_FAILED 1
#define BTMCE_REASON_SKIPPED 2
#define BTMCE_REASON_MNS_CLOSED 3
#define BTMCE_REASON_INTERRUPTED 4
#define BTMCE_REASON_DOWNLOAD_DONE 5
#define BTMCE_REASON_NO_MAS 6

// Request statuses of the operation callbacks.
#define BTMCE_STATUS_SUCCESS 0
#define BTMCE_STATUS_FAIL 1
#define BTMCE_STATUS_NOT_STARTED 2
#define BTMCE_STATUS_ENDED 3

// States of btmce_register_notify_cb.
#define BTMCE_NOTIFY_OFF 0
#define BTMCE_NOTIFY_NOT_STARTED 2
#define BTMCE_NOTIFY_ENDED 3

// Text fields of a message item.
#define BTMCE_F_HANDLE 0
#define BTMCE_F_SENDER_NAME 1
#define BTMCE_F_SENDER_ADDR 2
#define BTMCE_F_RECIPIENT_ADDR 3
#define BTMCE_F_DATETIME 4
#define BTMCE_F_SUBJECT 5
#define BTMCE_NUM_FIELDS 6

typedef struct {
  char *p;      // NUL-terminated
  uint8_t len;
} btmce_field_t;

// One downloaded message; valid during the call only.
typedef struct {
  btmce_field_t field[BTMCE_NUM_FIELDS];
  uint8_t msg_type;
  uint8_t folder;
  char *p_body;  // NUL-terminated, or NULL
  uint16_t body_len;
  uint8_t read;
  int32_t index;
  uint8_t last;
  int32_t total;
} btmce_msg_item_t;

typedef struct {
  size_t size;
  void (*reserved_cb)(void);  // never called
  void (*btmce_connection_state_cb)(const uint8_t *bd_addr, int state, int reason);
  void (*btmce_recv_msg_cb)(const uint8_t *bd_addr, const btmce_msg_item_t *item, int total);
  void (*btmce_recv_new_msg_cb)(const uint8_t *bd_addr, int report_type, const char *handle, int handle_len,
                                int msg_type, int folder);
  void (*btmce_download_msg_cb)(const uint8_t *bd_addr, int status);
  void (*btmce_send_msg_cb)(const uint8_t *bd_addr, const char *number, int number_len, int status);
  void (*btmce_delete_msg_cb)(const uint8_t *bd_addr, const char *handle, int handle_len, int status);
  void (*btmce_chg_read_status_cb)(const uint8_t *bd_addr, const char *handle, int handle_len, int status);
  void (*btmce_register_notify_cb)(const uint8_t *bd_addr, int state);
} bt_mce_callbacks_t;

typedef struct {
  size_t size;
  int (*init)(const bt_mce_callbacks_t *callbacks);
  int (*get_remote_mas_instances)(const uint8_t *bd_addr);
  int (*download_all_msg)(const uint8_t *bd_addr, int msg_type, int folder, int detail, int max_list_count);
  int (*download_one_msg)(const uint8_t *bd_addr, const char *handle, int handle_len, int msg_type, int folder,
                          int max_list_count);
  int (*reg_notification)(const uint8_t *bd_addr, int on);
  int (*send_msg)(const uint8_t *bd_addr, const char *text, int text_len, const char *number, int number_len);
  int (*delete_msg)(const uint8_t *bd_addr, int folder, const char *handle, int handle_len);
  int (*chg_read_status)(const uint8_t *bd_addr, int folder, const char *handle, int handle_len, int value);
  int (*interrupt)(const uint8_t *bd_addr);
  int (*disconnect_all)(const uint8_t *bd_addr);
  int (*is_notification_req)(void);
  void (*cleanup)(void);
} btmce_interface_t;

#ifdef __cplusplus
}
#endif
