// The file system the OBEX profile modules see: its limits, the status codes
// of the file call-outs and call-ins, the open flags and access modes they
// pass, and the check of a file or folder name a peer sent.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The configured limits of names and paths.
typedef struct {
  uint16_t max_file_len;  // longest file or folder name, 256
  uint16_t max_path_len;  // longest path, 294
  char path_separator;    // '/'
} tBTA_FS_CFG;
extern const tBTA_FS_CFG *p_bta_fs_cfg;

// Status of a call-out or call-in.
typedef uint16_t tBTA_FS_CO_STATUS;
#define BTA_FS_CO_OK 0
#define BTA_FS_CO_FAIL 1
#define BTA_FS_CO_EACCES 2
#define BTA_FS_CO_ENOTEMPTY 3
#define BTA_FS_CO_EOF 4
#define BTA_FS_CO_EODIR 5
#define BTA_FS_CO_ENOSPACE 6
#define BTA_FS_CO_EIS_BUSY 9  // no call-out answers it

// Open flags of the callers.
#define BTA_FS_O_RDONLY 0x0000
#define BTA_FS_O_WRONLY 0x0001
#define BTA_FS_O_RDWR 0x0002  // wins over BTA_FS_O_WRONLY
#define BTA_FS_O_CREAT 0x0100
#define BTA_FS_O_EXCL 0x0200
#define BTA_FS_O_TRUNC 0x1000

// Access modes of bta_fs_co_access.
#define BTA_FS_ACC_EXIST 0
#define BTA_FS_ACC_READ 4
#define BTA_FS_ACC_RDWR 6

// A declared object size that is not known (no free-space check).
#define BTA_FS_LEN_UNKNOWN 0xFFFFFFFFu

// True when `name`, a file or folder name of `name_len` bytes taken from a
// peer, may be used below `folder` (NULL for none): it is not empty, not "."
// or "..", holds no "/", "\\", NUL or control byte (below 0x20, or 0x7F), is
// at most max_file_len bytes long, and folder + "/" + name fits in
// max_path_len bytes.
bool bta_fs_is_safe_name(const char *folder, const char *name, uint32_t name_len);

#ifdef __cplusplus
}
#endif
