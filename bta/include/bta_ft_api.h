// The phonebook and file-transfer client: one OBEX client session towards a
// phone's phonebook server (or a folder-browsing or object-push server),
// driven by messages on the stack task. Every function only posts a
// message; without a buffer the request is lost.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Status of the user events.
typedef uint8_t tBTA_FTC_STATUS;
#define BTA_FTC_OK 0
#define BTA_FTC_FAIL 1
#define BTA_FTC_NO_PERMISSION 2
#define BTA_FTC_NOT_FOUND 3
#define BTA_FTC_FULL 4
#define BTA_FTC_BUSY 5
#define BTA_FTC_ABORTED 6
#define BTA_FTC_SERVICE_UNAVL 7

// Close reasons of BTA_FTC_CLOSE_EVT.
#define BTA_FTC_CLOSE_NORMAL 0
#define BTA_FTC_CLOSE_SDP_REFUSED 5
#define BTA_FTC_CLOSE_NO_SERVICE 7
#define BTA_FTC_CLOSE_PAGE_TIMEOUT 8
#define BTA_FTC_CLOSE_NO_SESSION 9
#define BTA_FTC_CLOSE_OBX_TIMEOUT 10

// Services of BTA_FtcOpen (a mask) and of BTA_FTC_OPEN_EVT (a number).
#define BTA_FTC_SERVICE_MASK_OPP 0x00000080u
#define BTA_FTC_SERVICE_MASK_FTP 0x00000100u
#define BTA_FTC_SERVICE_MASK_BIP 0x00002000u
#define BTA_FTC_SERVICE_MASK_PBAP 0x00400000u
#define BTA_FTC_SERVICE_ID_OPP 7
#define BTA_FTC_SERVICE_ID_FTP 8
#define BTA_FTC_SERVICE_ID_PBAP 22

// User events.
typedef uint8_t tBTA_FTC_EVT;
#define BTA_FTC_ENABLE_EVT 0
#define BTA_FTC_OPEN_EVT 1
#define BTA_FTC_CLOSE_EVT 2
#define BTA_FTC_AUTH_EVT 3
#define BTA_FTC_LIST_EVT 4
#define BTA_FTC_PROGRESS_EVT 5
#define BTA_FTC_PUTFILE_EVT 6
#define BTA_FTC_GETFILE_EVT 7
#define BTA_FTC_CHDIR_EVT 10
#define BTA_FTC_MKDIR_EVT 11
#define BTA_FTC_REMOVE_EVT 12
#define BTA_FTC_PHONEBOOK_EVT 13
#define BTA_FTC_COPY_EVT 14
#define BTA_FTC_MOVE_EVT 15
#define BTA_FTC_PERMISSION_EVT 16
#define BTA_FTC_PB_DATA_EVT 17

// Kinds of a GET.
#define BTA_FTC_GET_FILE 0
#define BTA_FTC_GET_CARD 1
#define BTA_FTC_GET_PB 2

// Card formats.
#define BTA_FTC_FORMAT_VCARD21 0
#define BTA_FTC_FORMAT_VCARD30 1

// The phonebook parameters a phone answered with.
typedef struct {
  uint16_t pb_size;
  uint8_t pb_size_exist;
  uint8_t new_missed_calls;
  uint8_t nmc_exist;
} tBTA_FTC_PB_PARAM;

typedef struct {
  uint8_t service;
  uint16_t version;
} tBTA_FTC_OPEN;

typedef struct {
  uint8_t *p_realm;
  uint8_t realm_len;
  uint8_t realm_charset;
  uint8_t userid_required;
} tBTA_FTC_AUTH;

typedef struct {
  tBTA_FTC_PB_PARAM *p_param;  // NULL when the answer carried none
  uint8_t *data;
  uint16_t len;
  uint8_t final;
  tBTA_FTC_STATUS status;
} tBTA_FTC_LIST;

typedef struct {
  uint32_t file_size;  // 0xFFFFFFFF: not given
  uint16_t bytes;
} tBTA_FTC_PROGRESS;

typedef struct {
  uint8_t *data;
  uint16_t len;
} tBTA_FTC_PB_DATA;

// The record of an event; it lives only during the callback. Status events
// (close, get, put, folder and file operations) carry `status` first.
typedef union {
  tBTA_FTC_STATUS status;
  tBTA_FTC_OPEN open;
  tBTA_FTC_AUTH auth;
  tBTA_FTC_LIST list;
  tBTA_FTC_PROGRESS prog;
  tBTA_FTC_PB_PARAM pb;
  tBTA_FTC_PB_DATA pb_data;
} tBTA_FTC;

typedef void(tBTA_FTC_CBACK)(tBTA_FTC_EVT event, tBTA_FTC *p_data);

// Listing orders and search attributes of BTA_FtcListCards (3 or more: not sent).
#define BTA_FTC_ORDER_INDEXED 0
#define BTA_FTC_ORDER_ALPHANUM 1
#define BTA_FTC_ORDER_PHONETIC 2

void BTA_FtcEnable(tBTA_FTC_CBACK *p_cback, uint8_t app_id);
void BTA_FtcDisable(void);
void BTA_FtcOpen(const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services, uint8_t srm, uint32_t nonce);
void BTA_FtcClose(void);
void BTA_FtcSuspend(void);
void BTA_FtcPutFile(const char *p_local_path, const uint32_t *p_param);
void BTA_FtcGetFile(const char *p_local_path, const char *p_remote_name);
void BTA_FtcGetCard(const char *p_local_path, const char *p_remote_name, uint32_t filter, uint8_t format);
void BTA_FtcGetPhoneBook(const char *p_local_path, const char *p_remote_name, uint32_t filter, uint8_t format,
                         uint16_t max_list_count, uint16_t list_start_offset);
void BTA_FtcListDir(const char *p_folder);
void BTA_FtcListCards(const char *p_folder, uint8_t order, const char *p_value, uint8_t attribute,
                      uint16_t max_list_count, uint16_t list_start_offset);
// flag 1: up one level (the folder is not used).
void BTA_FtcChDir(const char *p_folder, uint8_t flag);
void BTA_FtcMkDir(const char *p_folder);
void BTA_FtcRemove(const char *p_name);
void BTA_FtcAuthRsp(const char *p_password, const char *p_userid);
void BTA_FtcAbort(void);
void BTA_FtcCopyFile(const char *p_src, const char *p_dest);
void BTA_FtcMoveFile(const char *p_src, const char *p_dest);
void BTA_FtcSetPermission(const char *p_name, uint8_t user, uint8_t group, uint8_t other);
void BTA_FtcContinueDownload(void);
// Told whether an A2DP stream is busy (1) or idle (0); a busy stream paces
// the phonebook download whatever its peer.
void BTA_FtcSetA2DPState(const BD_ADDR bd_addr, uint8_t state);

#ifdef __cplusplus
}
#endif
