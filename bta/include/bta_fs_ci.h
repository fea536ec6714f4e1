// The file call-ins: each posts a call-out's answer to the stack task as a
// message carrying the caller's event, so that the result reaches the
// calling module's state machine as one of its own events. Any thread; when
// no buffer is free the answer is lost.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "bta_fs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// The BT_HDR every call-in message starts with.
typedef struct {
  uint16_t event;  // the caller's event
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_FS_CI_HDR;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  tBTA_FS_CO_STATUS status;
  uint32_t file_size;
  int32_t fd;
  const char *p_file;  // NULL, or the name copied behind the record
} tBTA_FS_CI_OPEN_EVT;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  tBTA_FS_CO_STATUS status;
  int32_t fd;
  uint16_t num_read;
} tBTA_FS_CI_READ_EVT;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  tBTA_FS_CO_STATUS status;
  int32_t fd;
} tBTA_FS_CI_WRITE_EVT;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  tBTA_FS_CO_STATUS status;
} tBTA_FS_CI_GETDIR_EVT;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  tBTA_FS_CO_STATUS status;
} tBTA_FS_CI_ACTION_EVT;

typedef struct {
  tBTA_FS_CI_HDR hdr;
  tBTA_FS_CO_STATUS status;
  BD_ADDR *p_addr;  // NULL, or `addr` below
  uint8_t *p_sess_info;
  uint32_t timeout;
  uint32_t offset;
  uint8_t ssn;
  uint8_t info;
  BD_ADDR addr;
} tBTA_FS_CI_RESUME_EVT;

#ifdef __cplusplus
static_assert(sizeof(tBTA_FS_CI_HDR) == sizeof(BT_HDR), "a call-in message starts with a BT_HDR");
#endif

void bta_fs_ci_open(int fd, tBTA_FS_CO_STATUS status, uint32_t file_size, uint16_t evt);
void bta_fs_ci_read(int fd, uint16_t num_bytes_read, tBTA_FS_CO_STATUS status, uint16_t evt);
void bta_fs_ci_write(int fd, tBTA_FS_CO_STATUS status, uint16_t evt);
void bta_fs_ci_direntry(tBTA_FS_CO_STATUS status, uint16_t evt);
void bta_fs_ci_action(tBTA_FS_CO_STATUS status, uint16_t evt);
void bta_fs_ci_resume(const BD_ADDR p_addr, uint8_t *p_sess_info, uint32_t timeout, uint32_t offset, uint8_t ssn,
                      uint8_t info, tBTA_FS_CO_STATUS status, uint16_t evt);
// The open answer with the name copied into the message.
void bta_fs_ci_resume_op(int fd, tBTA_FS_CO_STATUS status, const char *p_file, uint32_t file_size, uint16_t evt);

#ifdef __cplusplus
}
#endif
