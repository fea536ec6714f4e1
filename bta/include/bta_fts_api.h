// The file transfer server: serves the Folder Browsing service from a root
// folder of the local file system to one client at a time, asking its user
// before each operation. Its handling runs on the stack task.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Events of the server's callback.
typedef uint8_t tBTA_FTS_EVT;
#define BTA_FTS_ENABLE_EVT 0    // NULL
#define BTA_FTS_OPEN_EVT 1      // bd_addr
#define BTA_FTS_CLOSE_EVT 2     // bd_addr, or NULL
#define BTA_FTS_AUTH_EVT 3      // auth
#define BTA_FTS_ACCESS_EVT 4    // access
#define BTA_FTS_PROGRESS_EVT 5  // prog
#define BTA_FTS_PUT_CMPL_EVT 6  // obj
#define BTA_FTS_GET_CMPL_EVT 7  // obj
#define BTA_FTS_DEL_CMPL_EVT 8  // obj
#define BTA_FTS_DISABLE_EVT 9   // NULL

// Operations of an access request and its answer.
typedef uint8_t tBTA_FT_OPER;
#define BTA_FT_OPER_PUT 1
#define BTA_FT_OPER_GET 2
#define BTA_FT_OPER_DEL_FILE 3
#define BTA_FT_OPER_DEL_DIR 4
#define BTA_FT_OPER_CHG_DIR 5
#define BTA_FT_OPER_MK_DIR 6
#define BTA_FT_OPER_COPY_ACT 7
#define BTA_FT_OPER_MOVE_ACT 8
#define BTA_FT_OPER_SET_PERM 9

// The user's answer to an access request.
typedef uint8_t tBTA_FT_ACCESS;
#define BTA_FT_ACCESS_ALLOW 0
#define BTA_FT_ACCESS_FORBID 1

// Status of a completed object.
#define BTA_FTS_OK 0
#define BTA_FTS_FAIL 1

#define BTA_FTS_DEV_NAME_LEN 248
#define BTA_FTS_MAX_SRV_NAME_LEN 35
#define BTA_FTS_MAX_REALM_LEN 30
#define BTA_FTS_MAX_PASSWORD_LEN 16
#define BTA_FTS_MAX_USERID_LEN 30

typedef struct {
  char *p_name;  // full path of the object
  uint32_t size;
  char dev_name[BTA_FTS_DEV_NAME_LEN + 1];
  tBTA_FT_OPER oper;
  BD_ADDR bd_addr;
  char *p_dest_name;  // copy and move
  uint8_t user_perm, group_perm, other_perm;
} tBTA_FTS_ACCESS;

typedef struct {
  uint8_t *p_userid;
  uint8_t userid_len;
  uint8_t userid_required;  // bit 0 of the client's options
} tBTA_FTS_AUTH;

typedef struct {
  uint32_t file_size;  // 0xFFFFFFFF when not known
  uint16_t bytes;
} tBTA_FTS_PROGRESS;

typedef struct {
  const char *p_name;
  uint8_t status;  // BTA_FTS_OK or BTA_FTS_FAIL
} tBTA_FTS_OBJECT;

typedef union {
  uint8_t *p_bd_addr;
  tBTA_FTS_AUTH auth;
  tBTA_FTS_ACCESS access;
  tBTA_FTS_PROGRESS prog;
  tBTA_FTS_OBJECT obj;
} tBTA_FTS;

typedef void(tBTA_FTS_CBACK)(tBTA_FTS_EVT event, tBTA_FTS *p_data);

// Starts the server on `p_root_path`; BTA_FTS_ENABLE_EVT follows.
void BTA_FtsEnable(uint8_t sec_mask, const char *p_service_name, const char *p_root_path, uint8_t authenticate,
                   uint8_t realm_len, const uint8_t *p_realm, tBTA_FTS_CBACK *p_cback, uint8_t app_id);
// Stops it; BTA_FTS_DISABLE_EVT follows.
void BTA_FtsDisable(void);
// Ends the connected client's session.
void BTA_FtsClose(void);
// Answers BTA_FTS_AUTH_EVT.
void BTA_FtsAuthRsp(const char *p_password, const char *p_userid);
// Answers BTA_FTS_ACCESS_EVT for `oper`; a put may give the file a new
// name (NULL keeps the client's).
void BTA_FtsAccessRsp(tBTA_FT_OPER oper, tBTA_FT_ACCESS access, const char *p_name);

#ifdef __cplusplus
}
#endif
