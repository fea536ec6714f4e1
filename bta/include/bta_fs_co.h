// The file call-outs: the file operations of the OBEX profile modules on the
// Linux file system. They run on the caller's task and answer through the
// call-ins of bta_fs_ci.h, which post the caller's event back to the stack
// task; the few that answer at once return their status.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "bta_fs_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Entry types of a directory listing.
#define BTA_FS_A_FILE 1
#define BTA_FS_A_DIR 2

// One directory entry, owned by the caller. `refdata` holds the open
// folder from the first call to the end of the listing; `p_name` is the
// caller's buffer of max_file_len + 1 bytes.
typedef struct {
  void *refdata;
  uint32_t filesize;
  char crtime[17];  // "YYYYMMDDThhmmssZ", local time of the last change
  char *p_name;
  uint8_t mode;     // BTA_FS_A_FILE or BTA_FS_A_DIR
} tBTA_FS_DIRENTRY;

// Answers bta_fs_ci_open with (fd, status, file size).
void bta_fs_co_open(const char *p_path, int oflags, uint32_t size, uint16_t evt, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_close(int fd, uint8_t app_id);
// Answers bta_fs_ci_read: OK for a full block, EOF for fewer bytes.
void bta_fs_co_read(int fd, uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
// Answers bta_fs_ci_write.
void bta_fs_co_write(int fd, const uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
void bta_fs_co_seek(int fd, int32_t offset, int16_t origin, uint8_t app_id);
// Whether the path exists (*p_is_dir set when it is a folder) and, for
// modes 4 and 6, may be read or read and written.
tBTA_FS_CO_STATUS bta_fs_co_access(const char *p_path, int mode, uint8_t *p_is_dir, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_mkdir(const char *p_path, uint8_t app_id);
// Removes the folder with everything in it.
tBTA_FS_CO_STATUS bta_fs_co_rmdir(const char *p_path, uint8_t app_id);
tBTA_FS_CO_STATUS bta_fs_co_unlink(const char *p_path, uint8_t app_id);
// Fills the next entry of the folder; answers bta_fs_ci_direntry.
void bta_fs_co_getdirentry(const char *p_path, bool first_item, tBTA_FS_DIRENTRY *p_entry, uint16_t evt);
void bta_fs_co_setdir(const char *p_path, uint8_t app_id);

// Reliable-session and object-management call-outs: not served here; each
// logs a warning and answers nothing.
void bta_fs_co_resume(uint16_t evt, uint8_t app_id);
void bta_fs_co_set_perms(const char *p_src_path, uint8_t *p_perms, uint16_t evt, uint8_t app_id);
void bta_fs_co_rename(const char *p_src_path, const char *p_dest_path, uint8_t *p_perms, uint16_t evt,
                      uint8_t app_id);
void bta_fs_co_copy(const char *p_src_path, const char *p_dest_path, uint8_t *p_perms, uint16_t evt,
                    uint8_t app_id);
void bta_fs_co_resume_op(uint32_t offset, uint16_t evt, uint8_t app_id);
void bta_fs_co_session_info(const BD_ADDR bd_addr, uint8_t *p_sess_info, uint8_t ssn, uint8_t info, char *p_path,
                            uint8_t *p_info, uint8_t app_id);
void bta_fs_co_suspend(const BD_ADDR bd_addr, uint8_t *p_sess_info, uint8_t ssn, uint32_t *p_timeout,
                       uint32_t *p_offset, uint8_t info, uint8_t app_id);
// Does nothing.
void bta_fs_co_sess_ssn(int fd, uint8_t ssn, uint8_t app_id);

#ifdef __cplusplus
}
#endif
