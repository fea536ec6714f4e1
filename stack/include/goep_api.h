// Generic object exchange: the service records of OBEX servers reached over
// RFCOMM or over L2CAP, the security level of an RFCOMM server channel, and
// file-operation answers posted to the stack task.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the registration functions.
#define GOEP_SUCCESS 0
#define GOEP_ADD_ATTR_FAILED 1  // the record is deleted
#define GOEP_CREATE_FAILED 2
#define GOEP_INVALID_PARAM 3

// The GOEP L2CAP PSM attribute of a service record.
#define GOEP_ATTR_L2CAP_PSM 0x0200

// The answer messages, after their BT_HDR (event: the caller's).
typedef struct {
  int32_t fd;
  uint16_t status;
  uint32_t file_size;
} tGOEP_OPEN_RSP;

typedef struct {
  int32_t fd;
  uint16_t status;
  uint16_t bytes_read;
} tGOEP_READ_RSP;

typedef struct {
  int32_t fd;
  uint16_t status;
} tGOEP_WRITE_RSP;

typedef struct {
  uint16_t status;
} tGOEP_DIRENTRY_RSP;

// The record of an OBEX server on an RFCOMM channel.
uint8_t GOEP_Register(const char *p_name, uint32_t *p_sdp_handle, uint8_t scn, uint8_t num_srvc_class,
                      const uint16_t *p_service_class_uuids, uint16_t profile_id, uint16_t version);
// The record of an OBEX server on an L2CAP PSM (odd, bit 8 clear).
uint8_t GOEP_Register2(const char *p_name, uint32_t *p_sdp_handle, uint16_t psm, uint8_t num_srvc_class,
                       const uint16_t *p_service_class_uuids, uint16_t profile_id, uint16_t version);
// The security level of an RFCOMM server channel: 1, or 0 on failure.
uint8_t GOEP_SetSecurityLevel(uint8_t is_originator, const char *p_name, uint8_t service_id, uint8_t sec_level,
                              uint8_t scn);

void GOEP_OpenRsp(int32_t fd, uint16_t status, uint32_t file_size, uint16_t event);
void GOEP_ReadRsp(int32_t fd, uint16_t status, uint16_t bytes_read, uint16_t event);
void GOEP_WriteRsp(int32_t fd, uint16_t status, uint16_t event);
void GOEP_DirentryRsp(uint16_t status, uint16_t event);
// Posts the message to the stack task (nothing for NULL).
void GOEP_SendMsg(void *p_msg);
// Frees *p_buf when there is one and clears it.
void GOEP_FreeBuf(void **p_buf);

void GOEP_Init(void);
uint8_t GOEP_SetTraceLevel(uint8_t level);

#ifdef __cplusplus
}
#endif
