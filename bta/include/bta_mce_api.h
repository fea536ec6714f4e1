// The message access client module: discovery of a phone's message access
// server instances, the one MAP connection with its folder walk to
// telecom/msg/<folder>, and the operations on it (download a folder's
// messages or one message, send, delete, change the read status, register
// for event reports). Results go up as numbered events with one record; all
// of it runs on the stack task.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Statuses of the event record.
#define BTA_MCE_SUCCESS 0
#define BTA_MCE_FAIL 1
#define BTA_MCE_CONTINUE 5  // the phone answered Continue where OK was due
#define BTA_MCE_RSP_FAIL 6

// Upward events.
#define BTA_MCE_ENABLE_EVT 0
#define BTA_MCE_MAS_DISCOVERY_COMP_EVT 1
#define BTA_MCE_OPEN_EVT 2
#define BTA_MCE_MNS_REG_EVT 3
#define BTA_MCE_CONNECT_REQ_EVT 4
#define BTA_MCE_CONNECT_IND_EVT 5
#define BTA_MCE_GET_MAS_INSTANCE_INFO_REQ_EVT 6
#define BTA_MCE_SET_PATH_IND_EVT 7
#define BTA_MCE_GET_FOLDER_LISTING_IND_EVT 8
#define BTA_MCE_GET_MSG_LISTING_REQ_EVT 9
#define BTA_MCE_GET_MSG_LISTING_IND_EVT 10
#define BTA_MCE_GET_MSG_REQ_EVT 11
#define BTA_MCE_GET_MSG_IND_EVT 12
#define BTA_MCE_SET_NOTIFICATION_IND_EVT 13
#define BTA_MCE_DISCONNECT_REQ_EVT 14
#define BTA_MCE_DISCONNECT_IND_EVT 15
#define BTA_MCE_DISCONNECT_MNS_IND_EVT 16
#define BTA_MCE_CONN_STATE_CHG_EVT 17
#define BTA_MCE_INTERRUPT_IND_EVT 18
#define BTA_MCE_NEW_MSG_IND_EVT 19
#define BTA_MCE_TIMEOUT_IND_EVT 20
#define BTA_MCE_MNS_DISCONN_REQ_EVT 21
#define BTA_MCE_SEND_MSG_IND_EVT 22
#define BTA_MCE_DELETE_MSG_IND_EVT 23
#define BTA_MCE_CHG_READ_STATUS_IND_EVT 24

// Message types and folders.
#define BTA_MCE_MSG_SMS_GSM 0
#define BTA_MCE_MSG_SMS_CDMA 1
#define BTA_MCE_MSG_MMS 2
#define BTA_MCE_MSG_EMAIL 3
#define BTA_MCE_MSG_UNKNOWN 4
#define BTA_MCE_FOLDER_INBOX 0
#define BTA_MCE_FOLDER_SENT 1
#define BTA_MCE_FOLDER_DELETED 2
#define BTA_MCE_FOLDER_OUTBOX 3
#define BTA_MCE_FOLDER_DRAFT 4

// Supported message types of an instance.
#define BTA_MCE_SUP_EMAIL 0x01
#define BTA_MCE_SUP_SMS_GSM 0x02
#define BTA_MCE_SUP_SMS_CDMA 0x04
#define BTA_MCE_SUP_MMS 0x08

#define BTA_MCE_MAX_MAS_INST 12   // instances of one discovery
#define BTA_MCE_MAX_KEPT_INST 4   // instances kept for the open
#define BTA_MCE_HANDLE_LEN 21     // a message handle, without its terminator
#define BTA_MCE_NUMBER_LEN 100    // a target number, without its terminator
#define BTA_MCE_MAX_TEXT 1024     // the text of an outgoing message
#define BTA_MCE_NAME_LEN 34       // a service name, without its terminator

typedef struct {
  uint16_t scn;
  uint16_t psm;
  const char *p_srv_name;  // inside the discovery database: valid during the event
  uint16_t srv_name_len;
  uint8_t instance_id;
  uint8_t msg_types;
} tBTA_MCE_MAS_INST;

typedef struct {
  uint8_t status;
  BD_ADDR bd_addr;
  int32_t num_mas;
  tBTA_MCE_MAS_INST mas[BTA_MCE_MAX_MAS_INST];
} tBTA_MCE_DISC;

typedef struct {
  uint8_t status;
  BD_ADDR bd_addr;
  uint16_t handle;
  uint8_t state;
  uint8_t reason;
} tBTA_MCE_CONN;

// The six text fields of a listing entry and of a message item.
#define BTA_MCE_F_HANDLE 0
#define BTA_MCE_F_SENDER_NAME 1
#define BTA_MCE_F_SENDER_ADDR 2
#define BTA_MCE_F_RECIPIENT_ADDR 3
#define BTA_MCE_F_DATETIME 4
#define BTA_MCE_F_SUBJECT 5
#define BTA_MCE_NUM_FIELDS 6

typedef struct {
  char *p;      // NUL-terminated
  uint8_t len;  // at most 255
} tBTA_MCE_FIELD;

// A message item: the fields point into one strings buffer; the strings
// buffer (the handle field's pointer) and the body are GKI buffers that pass
// to the receiver, which frees both, except on a report with the last flag
// that repeats the one before it.
typedef struct {
  uint8_t status;
  BD_ADDR bd_addr;
  tBTA_MCE_FIELD field[BTA_MCE_NUM_FIELDS];
  uint8_t msg_type;
  uint8_t folder;
  char *p_body;  // NUL-terminated, or NULL
  uint16_t body_len;
  uint8_t read;
  int32_t index;
  uint8_t last;
  int32_t total;
} tBTA_MCE_MSG_ITEM;

typedef struct {
  uint8_t status;
  BD_ADDR bd_addr;
  char handle[BTA_MCE_HANDLE_LEN + 1];
  uint8_t handle_len;
  int32_t msg_type;
  int32_t folder;
  int32_t report_type;  // 1 NewMessage ... 9 MessageShift
} tBTA_MCE_NEW_MSG;

typedef struct {
  uint8_t status;
  BD_ADDR bd_addr;
  char number[BTA_MCE_NUMBER_LEN + 1];
} tBTA_MCE_PUSH;

typedef struct {
  uint8_t status;
  BD_ADDR bd_addr;
  char handle[BTA_MCE_HANDLE_LEN + 1];
} tBTA_MCE_MSG_STATUS;

typedef union {
  struct {
    uint8_t status;
    BD_ADDR bd_addr;
  } hdr;
  tBTA_MCE_DISC disc;
  tBTA_MCE_CONN conn;
  tBTA_MCE_MSG_ITEM msg;
  tBTA_MCE_NEW_MSG new_msg;
  tBTA_MCE_PUSH push;
  tBTA_MCE_MSG_STATUS msg_status;
} tBTA_MCE;

typedef void(tBTA_MCE_CBACK)(uint8_t event, tBTA_MCE *p_data, uint32_t extra);

uint8_t BTA_MceEnable(tBTA_MCE_CBACK *p_cback);
uint8_t BTA_MceRegister(const char *p_name);
uint8_t BTA_MceGetRemoteMasInstances(const BD_ADDR bd_addr);
uint8_t BTA_MceOpen(const BD_ADDR bd_addr, uint32_t msg_type, uint32_t folder, uint8_t detail, uint8_t download_all,
                    const char *p_msg_handle, uint8_t download_one, uint8_t notification, uint8_t del,
                    uint8_t chg_read, uint8_t read_value, uint16_t max_list_count);
uint8_t BTA_MceChgToRootDir(uint16_t handle, const char *p_folder);
uint8_t BTA_MceFolderListing(uint16_t handle, uint8_t first);
uint8_t BTA_MceRegNotification(uint16_t handle, uint8_t on);
uint8_t BTA_MceDisconnect(uint16_t handle);
uint8_t BTA_MceInterrupt(uint16_t handle);
uint8_t BTA_MceDownloadOneMsg(const char *p_msg_handle, uint32_t msg_type, uint32_t folder, uint8_t detail,
                              uint8_t download_all, uint8_t download_one);
uint8_t BTA_MceUpdateParam(const char *p_msg_handle, uint32_t msg_type, uint32_t folder, uint8_t detail,
                           uint8_t download_all, uint8_t download_one, uint8_t notification, uint8_t del,
                           uint8_t chg_read, uint8_t read_value, uint16_t max_list_count);
uint8_t BTA_MceSendMsg(const char *p_text, uint16_t text_len, const char *p_number, uint16_t number_len);
uint8_t BTA_MceDeleteMsg(uint32_t folder, const char *p_msg_handle, uint8_t len);
uint8_t BTA_MceChgReadStatus(uint32_t folder, const char *p_msg_handle, uint8_t len, uint8_t read_value);
uint8_t BTA_MceCleanup(void);

#ifdef __cplusplus
}
#endif
