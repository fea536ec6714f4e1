// Object push: the client (push a file, pull the phone's default card, or
// both in one connection) and the server (a phone pushes objects or pulls
// the head unit's card, each push or pull allowed by the caller first).
// Both run on the stack task; their callbacks too.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Object formats.
#define BTA_OP_FMT_VCARD21 1
#define BTA_OP_FMT_VCARD30 2
#define BTA_OP_FMT_VCAL 3
#define BTA_OP_FMT_ICAL 4
#define BTA_OP_FMT_VNOTE 5
#define BTA_OP_FMT_VMSG 6
#define BTA_OP_FMT_OTHER 0xFF

// The server's format mask, one bit per format; bit 6 takes any object.
#define BTA_OP_VCARD21_MASK 0x01
#define BTA_OP_VCARD30_MASK 0x02
#define BTA_OP_VCAL_MASK 0x04
#define BTA_OP_ICAL_MASK 0x08
#define BTA_OP_VNOTE_MASK 0x10
#define BTA_OP_VMSG_MASK 0x20
#define BTA_OP_ANY_MASK 0x40

// Operations.
#define BTA_OP_OPER_NONE 0
#define BTA_OP_OPER_GET 1
#define BTA_OP_OPER_PUT 2
// Operations of an access request and its answer.
#define BTA_OP_OPER_PUSH 1
#define BTA_OP_OPER_PULL 2

// Answers to an access request.
#define BTA_OP_ACCESS_ALLOW 0
#define BTA_OP_ACCESS_FORBID 1
#define BTA_OP_ACCESS_NONSUP 2  // a push refused as not supported

/* ---- Client ---- */

typedef uint8_t tBTA_OPC_STATUS;
#define BTA_OPC_OK 0
#define BTA_OPC_FAIL 1
#define BTA_OPC_NOT_FOUND 2          // 0x44
#define BTA_OPC_NO_PERMISSION 3      // 0x41
#define BTA_OPC_SRV_UNAVAIL 4        // 0x53
#define BTA_OPC_RSP_FORBIDDEN 6      // 0x43
#define BTA_OPC_RSP_NOT_ACCEPTABLE 7 // 0x46

typedef uint8_t tBTA_OPC_EVT;
#define BTA_OPC_ENABLE_EVT 0
#define BTA_OPC_OPEN_EVT 1
#define BTA_OPC_PROGRESS_EVT 2
#define BTA_OPC_OBJECT_EVT 3       // a pulled object
#define BTA_OPC_OBJECT_PSHD_EVT 4  // a pushed object
#define BTA_OPC_CLOSE_EVT 5

typedef struct {
  int32_t obj_size;  // -1 when not known
  uint16_t bytes;    // of this step
  uint8_t operation; // 1 push, 2 pull
} tBTA_OPC_PROGRESS;

typedef struct {
  char *p_name;  // valid during the call
  tBTA_OPC_STATUS status;
} tBTA_OPC_OBJECT;

typedef union {
  tBTA_OPC_PROGRESS prog;
  tBTA_OPC_OBJECT object;
  tBTA_OPC_STATUS status;  // BTA_OPC_CLOSE_EVT
} tBTA_OPC;

typedef void(tBTA_OPC_CBACK)(tBTA_OPC_EVT event, tBTA_OPC *p_data);

void BTA_OpcEnable(uint8_t sec_mask, tBTA_OPC_CBACK *p_cback, bool single_op, bool srm, uint8_t app_id);
void BTA_OpcDisable(void);
void BTA_OpcClose(void);
void BTA_OpcPush(const BD_ADDR bd_addr, uint8_t format, const char *p_name);
void BTA_OpcPullCard(const BD_ADDR bd_addr, const char *p_path);
void BTA_OpcExchCard(const BD_ADDR bd_addr, const char *p_send, const char *p_rcv_path);

/* ---- Server ---- */

typedef uint8_t tBTA_OPS_EVT;
#define BTA_OPS_ENABLE_EVT 0
#define BTA_OPS_OPEN_EVT 1
#define BTA_OPS_PROGRESS_EVT 2
#define BTA_OPS_OBJECT_EVT 3
#define BTA_OPS_CLOSE_EVT 4
#define BTA_OPS_ACCESS_EVT 5

#define BTA_OPS_DEV_NAME_LEN 248

typedef struct {
  int32_t obj_size;  // -1 when not known
  uint16_t bytes;
  uint8_t operation;  // 1 push received, 2 pull sent
} tBTA_OPS_PROGRESS;

typedef struct {
  char *p_name;  // valid during the call
  uint8_t format;
} tBTA_OPS_OBJECT;

// Valid during the call only: whoever keeps any of it copies it.
typedef struct {
  char *p_name;
  char *p_type;  // NULL when none
  int32_t size;
  char dev_name[BTA_OPS_DEV_NAME_LEN + 1];
  BD_ADDR bd_addr;
  uint8_t oper;    // 1 push, 2 pull
  uint8_t format;
} tBTA_OPS_ACCESS;

typedef union {
  tBTA_OPS_PROGRESS prog;
  tBTA_OPS_OBJECT object;
  BD_ADDR bd_addr;  // BTA_OPS_OPEN_EVT, BTA_OPS_CLOSE_EVT
  tBTA_OPS_ACCESS access;
} tBTA_OPS;

typedef void(tBTA_OPS_CBACK)(tBTA_OPS_EVT event, tBTA_OPS *p_data);

void BTA_OpsEnable(uint8_t sec_mask, uint8_t formats, const char *p_service_name, tBTA_OPS_CBACK *p_cback, bool srm,
                   uint8_t app_id);
void BTA_OpsDisable(void);
void BTA_OpsClose(void);
// The path is the full local path of the object, used as given.
void BTA_OpsAccessRsp(uint8_t oper, uint8_t access, const char *p_path);

#ifdef __cplusplus
}
#endif
