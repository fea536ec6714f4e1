// The file call-outs on the Linux file system. Everything a phone gives the
// stack to keep (contacts, call histories, received objects and messages) is
// private to the stack's user: files are made 0600 and folders 0700 whatever
// the umask.
#include "bta_fs_co.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "bta_fs_ci.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
// Size of the path buffers on the stack, terminator included, so the longest path they hold is
// 4095 characters. del_path uses one for each folder level it descends.
constexpr size_t kDelPathLen = 4096;

// POSIX open flags of the callers' flags.
int bta_fs_convert_bta_oflags(int bta_oflags) {
  // Reading is the default when neither write flag is set. Read-write is tested first, so it wins
  // if both are given.
  int oflags = O_RDONLY;
  if (bta_oflags & BTA_FS_O_RDWR)
    oflags = O_RDWR;
  else if (bta_oflags & BTA_FS_O_WRONLY)
    oflags = O_WRONLY;
  if (bta_oflags & BTA_FS_O_CREAT) oflags |= O_CREAT;
  if (bta_oflags & BTA_FS_O_EXCL) oflags |= O_EXCL;
  if (bta_oflags & BTA_FS_O_TRUNC) oflags |= O_TRUNC;
  return oflags;
}

// The folder part of `path` (up to its last "/") into `out` of `size`
// bytes; false when there is no "/" or it does not fit.
bool bta_fs_parent_of(const char *path, char *out, size_t size) {
  // The slash itself is left out: "/data/a.vcf" gives a length of 5 and the folder "/data".
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) return false;
  size_t len = static_cast<size_t>(slash - path);
  // For "/a" the slash is at position 0; one character is kept so that the result is "/" and not
  // an empty path.
  if (len == 0) len = 1;  // the root folder
  // Equality fails too, because the terminator needs a byte of its own.
  if (len >= size) return false;
  memcpy(out, path, len);
  out[len] = '\0';
  return true;
}

// 0 when the folder of `path` holds at least `size` free bytes, else the
// error: EFBIG for too little space.
int btapp_fs_enough_space(const char *path, uint32_t size) {
  // The folder part is never longer than the path, so a buffer of the path's own size always holds
  // it.
  const size_t path_len = strlen(path) + 1;
  if (path_len > UINT16_MAX) return ENAMETOOLONG;
  char *folder = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(path_len)));
  if (folder == nullptr) return ENOMEM;
  int err = 0;
  struct statvfs fs;
  // A path without a slash ends here as ENOENT, which bta_fs_co_open reports as FAIL. No fallback
  // to the current folder is made, unlike in bta_fs_parent_rdwr_check.
  if (!bta_fs_parent_of(path, folder, path_len)) {
    err = ENOENT;
  } else if (statvfs(folder, &fs) != 0) {
    err = errno;
    APPL_TRACE_WARNING("btapp_fs_enough_space(): statfs() failed with err: %d", err);
  } else if (static_cast<unsigned long long>(fs.f_bsize) * fs.f_bavail < size) {
    err = EFBIG;
  }
  GKI_freebuf(folder);
  return err;
}

// The permission check of access and removal: the owner's bits for files of
// user 0, the group's for the system's groups, else the others'. The file
// operation itself still meets the kernel's own check.
tBTA_FS_CO_STATUS getAccess(int mode, const struct stat *p_stat, const char *p_path) {
  // Other modes ask only whether the path exists, and the caller's successful stat has already
  // answered that.
  if (mode != BTA_FS_ACC_READ && mode != BTA_FS_ACC_RDWR) return BTA_FS_CO_OK;
  unsigned bits;
  const gid_t gid = p_stat->st_gid;
  // Exactly one set of three bits is chosen and the others don't count. A file of user 0 with mode
  // 0640 yields 6 and passes for read-write; a file of another user in group 1015 with the same
  // mode yields 4, enough for reading only.
  if (p_stat->st_uid == 0)
    bits = (p_stat->st_mode >> 6) & 7;
  else if (gid == 0 || gid == 1000 || gid == 1015 || gid == 9998)
    bits = (p_stat->st_mode >> 3) & 7;
  else
    bits = p_stat->st_mode & 7;
  bool allowed = (bits & 4) != 0;
  if (mode == BTA_FS_ACC_RDWR) allowed = allowed && (bits & 2) != 0;
  if (allowed) return BTA_FS_CO_OK;
  APPL_TRACE_WARNING("*************FTP- Access Failed **********");
  APPL_TRACE_DEBUG("access denied: %s", p_path);
  return BTA_FS_CO_EACCES;
}

// OK when `path` exists and passes the read-write check; FAIL when it does
// not exist.
tBTA_FS_CO_STATUS bta_fs_rdwr_check(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return BTA_FS_CO_FAIL;
  return getAccess(BTA_FS_ACC_RDWR, &st, path);
}

// The same for the folder that holds `path`.
tBTA_FS_CO_STATUS bta_fs_parent_rdwr_check(const char *path) {
  char parent[kDelPathLen];
  // A bare name has no folder part, so the current folder is checked. A folder path too long for
  // the buffer takes the same branch.
  if (!bta_fs_parent_of(path, parent, sizeof(parent))) {
    parent[0] = '.';
    parent[1] = '\0';
  }
  return bta_fs_rdwr_check(parent);
}

// Removes the folder `path` with everything in it; symbolic links are
// removed, never followed. 0, or -1 with errno from the first failure.
int del_path(const char *path) {
  DIR *dir = opendir(path);
  if (dir == nullptr) {
    APPL_TRACE_DEBUG("opendir failed on path:%s", path);
    return -1;
  }
  char child[kDelPathLen];
  // `base` is the length of the prefix with its slash. It stays fixed while each entry's name is
  // written over the previous one behind it.
  const int base = snprintf(child, sizeof(child), "%s/", path);
  if (base < 0 || static_cast<size_t>(base) >= sizeof(child)) {
    closedir(dir);
    errno = ENAMETOOLONG;
    return -1;
  }
  int ret = 0;
  while (struct dirent *de = readdir(dir)) {
    // Following these two entries would recurse into the folder itself or climb into its parent.
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    const size_t name_len = strlen(de->d_name);
    // Leaves room for the terminator: with a prefix of 4000 characters, 96 bytes remain and a name
    // may have at most 95.
    if (name_len >= sizeof(child) - static_cast<size_t>(base)) {
      APPL_TRACE_DEBUG("d_name len:%d is too big", static_cast<int>(name_len));
      errno = ENAMETOOLONG;
      ret = -1;
      break;
    }
    memcpy(child + base, de->d_name, name_len + 1);
    struct stat st;
    // lstat describes a link itself, so a link to a folder isn't taken for a folder: it goes to
    // unlink and its target keeps its contents.
    if (lstat(child, &st) != 0) {
      APPL_TRACE_DEBUG("lstat failed for path:%s", child);
      ret = -1;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      ret = del_path(child);
    } else {
      ret = unlink(child);
      if (ret != 0) APPL_TRACE_DEBUG("unlink failed for path:%s", child);
    }
    // The first failure ends the walk at every level of the recursion. Entries removed before it
    // stay removed.
    if (ret != 0) break;
  }
  // closedir may change errno, and bta_fs_co_rmdir reads it to choose its status.
  const int saved = errno;
  closedir(dir);
  if (ret != 0) {
    errno = saved;
    return ret;
  }
  // rmdir accepts only an empty folder, so it comes after all the entries are gone.
  ret = rmdir(path);
  APPL_TRACE_DEBUG("rmdir return:%d for path:%s", ret, path);
  return ret;
}

}  // namespace

// The result goes back through bta_fs_ci_open on every path. A null path opens nothing and is
// answered with OK and handle -1, which bta_fs_co_close accepts in turn.
extern "C" void bta_fs_co_open(const char *p_path, int oflags, uint32_t size, uint16_t evt, uint8_t app_id) {
  if (p_path == nullptr) {
    bta_fs_ci_open(-1, BTA_FS_CO_OK, 0, evt);
    return;
  }
  const int flags = bta_fs_convert_bta_oflags(oflags);
  int err = 0;
  int fd = -1;
  uint32_t file_size = 0;
  // Checked before the open, so that a lack of space neither creates a new file nor lets O_TRUNC
  // empty an existing one. Reads and writes of unknown length skip the check.
  if ((flags & (O_WRONLY | O_RDWR)) != 0 && size != BTA_FS_LEN_UNKNOWN) err = btapp_fs_enough_space(p_path, size);
  if (err == 0) {
    // O_NONBLOCK keeps the open from waiting, for instance for the other end of a FIFO. The mode
    // counts only if the file is created.
    fd = open(p_path, flags | O_NONBLOCK, kFileMode);
    if (fd < 0) err = errno;
  }
  if (fd >= 0) {
    struct stat st;
    // Taken after the open, so a file just truncated reports 0. If fstat fails the size also stays
    // 0 and the open still succeeds.
    if (fstat(fd, &st) == 0) file_size = static_cast<uint32_t>(st.st_size);
    // This applies to a file that already existed as well as to a new one. Failures in here are
    // only traced and don't change the answer.
    if (flags & O_CREAT) {
      // The umask may have narrowed the mode; it is never wider.
      if (fchmod(fd, kFileMode) != 0)
        APPL_TRACE_WARNING("bta_fs_co_open: fchmod failed err:%d file=%s", errno, p_path);
      if (fchown(fd, 0, 0) == 0)
        APPL_TRACE_DEBUG("******CHANGED OWNERSHIP SUCCESSFULLY**********");
      else
        APPL_TRACE_WARNING("bta_fs_co_open: fchown failed err:%d file=%s", errno, p_path);
    }
  }
  tBTA_FS_CO_STATUS status = BTA_FS_CO_OK;
  if (err != 0) {
    // EFBIG is what btapp_fs_enough_space returns for too little space. Other errors, such as
    // ENOENT for a missing file, become FAIL.
    status = err == EACCES ? BTA_FS_CO_EACCES : err == EFBIG ? BTA_FS_CO_ENOSPACE : BTA_FS_CO_FAIL;
    fd = -1;
  }
  APPL_TRACE_DEBUG("[CO] bta_fs_co_open: handle:%d err:%d, flags:%x, app id:%d", fd, err, oflags, app_id);
  APPL_TRACE_DEBUG("file=%s", p_path);
  bta_fs_ci_open(fd, status, file_size, evt);
}

extern "C" tBTA_FS_CO_STATUS bta_fs_co_close(int fd, uint8_t app_id) {
  // A negative handle has nothing to close and counts as success.
  if (fd < 0) return BTA_FS_CO_OK;
  if (close(fd) != 0) {
    APPL_TRACE_WARNING("[CO] bta_fs_co_close: handle:%d error=%d app_id:%d", fd, errno, app_id);
    return BTA_FS_CO_FAIL;
  }
  return BTA_FS_CO_OK;
}

extern "C" void bta_fs_co_read(int fd, uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t, uint8_t app_id) {
  const ssize_t got = read(fd, p_buf, nbytes);
  if (got < 0) {
    APPL_TRACE_WARNING("[CO] bta_fs_co_read: handle:%d error=%d app_id:%d", fd, errno, app_id);
    bta_fs_ci_read(fd, 0, BTA_FS_CO_FAIL, evt);
    return;
  }
  const auto num = static_cast<uint16_t>(got);
  // A short read is reported as the end of the file. With 1024 bytes read in blocks of 512, the
  // first two answers are OK and the third is EOF with 0 bytes.
  bta_fs_ci_read(fd, num, num < nbytes ? BTA_FS_CO_EOF : BTA_FS_CO_OK, evt);
}

extern "C" void bta_fs_co_write(int fd, const uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t,
                                uint8_t app_id) {
  tBTA_FS_CO_STATUS status = BTA_FS_CO_OK;
  // write may take only part of the data, so the loop goes on from `done`: of 1000 bytes, a first
  // write of 600 leaves 400 for the next. A negative handle skips the loop and is answered with
  // OK.
  for (uint16_t done = 0; fd >= 0 && done < nbytes;) {
    const ssize_t put = write(fd, p_buf + done, nbytes - done);
    // A signal interrupted the call before anything was written, so the same piece is tried again.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      APPL_TRACE_WARNING("[CO] bta_fs_co_write: handle:%d error=%d app_id:%d", fd, errno, app_id);
      // A full file system is told apart, so that the peer hears why.
      status = put < 0 && (errno == ENOSPC || errno == EFBIG) ? BTA_FS_CO_ENOSPACE : BTA_FS_CO_FAIL;
      break;
    }
    // The sum can't exceed `nbytes`, so it fits in 16 bits.
    done = static_cast<uint16_t>(done + put);
  }
  bta_fs_ci_write(fd, status, evt);
}

// No call-in answers a seek; a failure is only traced. `origin` goes to lseek unchanged, so it
// must be one of the system's SEEK_ values.
extern "C" void bta_fs_co_seek(int fd, int32_t offset, int16_t origin, uint8_t app_id) {
  if (lseek(fd, offset, origin) < 0)
    APPL_TRACE_WARNING("[CO] bta_fs_co_seek: handle:%d error=%d app_id:%d", fd, errno, app_id);
}

extern "C" tBTA_FS_CO_STATUS bta_fs_co_access(const char *p_path, int mode, uint8_t *p_is_dir, uint8_t) {
  // Cleared first, so the caller has a defined value even when the path doesn't exist.
  if (p_is_dir != nullptr) *p_is_dir = 0;
  struct stat st;
  if (p_path == nullptr || stat(p_path, &st) != 0) {
    APPL_TRACE_DEBUG("stat() failed! %s", p_path != nullptr ? p_path : "(null)");
    return BTA_FS_CO_FAIL;
  }
  if (p_is_dir != nullptr && S_ISDIR(st.st_mode)) *p_is_dir = 1;
  return getAccess(mode, &st, p_path);
}

extern "C" tBTA_FS_CO_STATUS bta_fs_co_mkdir(const char *p_path, uint8_t app_id) {
  // A folder that already exists makes mkdir fail, so it is reported as FAIL too.
  if (p_path == nullptr || mkdir(p_path, kFolderMode) != 0) {
    APPL_TRACE_WARNING("[CO] bta_fs_co_mkdir: error=%d, path [%s] app_id:%d", errno,
                       p_path != nullptr ? p_path : "(null)", app_id);
    return BTA_FS_CO_FAIL;
  }
  // The umask may have narrowed the mode; it is never wider.
  if (chmod(p_path, kFolderMode) != 0)
    APPL_TRACE_WARNING("[CO] bta_fs_co_mkdir: chmod error=%d, path [%s] app_id:%d", errno, p_path, app_id);
  return BTA_FS_CO_OK;
}

extern "C" tBTA_FS_CO_STATUS bta_fs_co_rmdir(const char *p_path, uint8_t app_id) {
  if (p_path == nullptr) return BTA_FS_CO_FAIL;
  const size_t path_len = strlen(p_path);
  APPL_TRACE_DEBUG("bta_fs_co_rmdir( app_id: %d ): path_len: %d", app_id, static_cast<int>(path_len));
  if (path_len + 1 > UINT16_MAX) return BTA_FS_CO_FAIL;
  char *path = static_cast<char *>(GKI_getbuf(static_cast<uint16_t>(path_len + 1)));
  if (path == nullptr) {
    APPL_TRACE_WARNING("bta_fs_co_rmdir( app_id: %d ) for path_len: %d::out of memory", app_id,
                       static_cast<int>(path_len));
    return BTA_FS_CO_FAIL;
  }
  memcpy(path, p_path, path_len + 1);
  // The parent is checked first because removing a folder changes its parent. Both checks precede
  // del_path, so a refusal leaves the contents untouched.
  tBTA_FS_CO_STATUS status = bta_fs_parent_rdwr_check(path);
  if (status == BTA_FS_CO_OK) status = bta_fs_rdwr_check(path);
  if (status == BTA_FS_CO_OK && del_path(path) != 0) {
    const int err = errno;
    APPL_TRACE_WARNING("bta_fs_co_rmdir():rmdir/del_path FAILED with err: %d", err);
    status = err == EACCES ? BTA_FS_CO_EACCES : err == ENOTEMPTY ? BTA_FS_CO_ENOTEMPTY : BTA_FS_CO_FAIL;
  }
  GKI_freebuf(path);
  return status;
}

extern "C" tBTA_FS_CO_STATUS bta_fs_co_unlink(const char *p_path, uint8_t app_id) {
  if (p_path == nullptr) return BTA_FS_CO_FAIL;
  const tBTA_FS_CO_STATUS status = bta_fs_parent_rdwr_check(p_path);
  // Only the parent's bits are checked, as removing a name writes to the folder and not to the
  // file.
  if (status != BTA_FS_CO_OK) return status;
  if (unlink(p_path) != 0) {
    const int err = errno;
    APPL_TRACE_WARNING("[CO] bta_fs_co_unlink: error=%d, path [%s] app_id:%d", err, p_path, app_id);
    return err == EACCES ? BTA_FS_CO_EACCES : BTA_FS_CO_FAIL;
  }
  return BTA_FS_CO_OK;
}

// Delivers one entry a call. The open directory stream is kept in `refdata` between calls, so the
// caller must pass the same entry record each time and set `first_item` only at the start of a
// listing.
extern "C" void bta_fs_co_getdirentry(const char *p_path, bool first_item, tBTA_FS_DIRENTRY *p_entry, uint16_t evt) {
  if (p_path == nullptr || p_entry == nullptr) {
    bta_fs_ci_direntry(BTA_FS_CO_EODIR, evt);
    return;
  }
  if (first_item) p_entry->refdata = opendir(p_path);
  DIR *dir = static_cast<DIR *>(p_entry->refdata);
  // Covers both a folder that can't be opened and a further call after the end; each is answered
  // as an empty listing.
  if (dir == nullptr) {
    bta_fs_ci_direntry(BTA_FS_CO_EODIR, evt);
    return;
  }
  const struct dirent *de = readdir(dir);
  if (de == nullptr) {
    closedir(dir);
    // Cleared so that a further call finds no stream instead of using the closed one.
    p_entry->refdata = nullptr;
    bta_fs_ci_direntry(BTA_FS_CO_EODIR, evt);
    return;
  }
  char full[kDelPathLen];
  struct stat st;
  const int n = snprintf(full, sizeof(full), "%s/%s", p_path, de->d_name);
  // The stream stays in `refdata`, so after this answer the next call goes on with the following
  // entry.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(full) || stat(full, &st) != 0) {
    APPL_TRACE_WARNING("stat() failed! ");
    bta_fs_ci_direntry(BTA_FS_CO_EACCES, evt);
    return;
  }
  p_entry->filesize = static_cast<uint32_t>(st.st_size);
  p_entry->mode = S_ISDIR(st.st_mode) ? BTA_FS_A_DIR : BTA_FS_A_FILE;
  // The name buffer must hold max_file_len + 1 bytes, 257 with the present configuration. A longer
  // name is cut to fit.
  if (p_entry->p_name != nullptr)
    snprintf(p_entry->p_name, p_bta_fs_cfg->max_file_len + 1u, "%s", de->d_name);
  struct tm tm_local;
  const time_t mtime = st.st_mtime;
  // Stays empty if the time can't be converted or its text doesn't fit.
  p_entry->crtime[0] = '\0';
  if (localtime_r(&mtime, &tm_local) != nullptr) {
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. A four-digit year gives 16
    // characters plus the terminator.
    const int len = snprintf(text, sizeof(text), "%04d%02d%02dT%02d%02d%02dZ", tm_local.tm_year + 1900,
                             tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec);
    if (len > 0 && static_cast<size_t>(len) < sizeof(p_entry->crtime))
      memcpy(p_entry->crtime, text, static_cast<size_t>(len) + 1);
  }
  bta_fs_ci_direntry(BTA_FS_CO_OK, evt);
}

// No current folder is kept here; the other calls work on the path they are given.
extern "C" void bta_fs_co_setdir(const char *p_path, uint8_t app_id) {
  APPL_TRACE_DEBUG("Entered %s. New path: %s", __func__, p_path != nullptr ? p_path : "(null)");
  (void)app_id;
}

// ---- Not served -----------------------------------------------------------

extern "C" void bta_fs_co_resume(uint16_t, uint8_t) { APPL_TRACE_WARNING("[CO] bta_fs_co_resume - NOT implemented"); }

extern "C" void bta_fs_co_set_perms(const char *, uint8_t *, uint16_t, uint8_t) {
  APPL_TRACE_WARNING("[CO] bta_fs_co_set_perms - NOT implemented");
}

extern "C" void bta_fs_co_rename(const char *, const char *, uint8_t *, uint16_t, uint8_t) {
  APPL_TRACE_WARNING("[CO] bta_fs_co_rename - NOT implemented");
}

extern "C" void bta_fs_co_copy(const char *, const char *, uint8_t *, uint16_t, uint8_t) {
  APPL_TRACE_WARNING("[CO] bta_fs_co_copy - NOT implemented");
}

extern "C" void bta_fs_co_resume_op(uint32_t, uint16_t, uint8_t) {
  APPL_TRACE_WARNING("[CO] bta_fs_co_resume_op - NOT implemented");
}

extern "C" void bta_fs_co_session_info(const BD_ADDR, uint8_t *, uint8_t, uint8_t, char *, uint8_t *, uint8_t) {
  APPL_TRACE_WARNING("[CO] bta_fs_co_session_info - NOT implemented");
}

extern "C" void bta_fs_co_suspend(const BD_ADDR, uint8_t *, uint8_t, uint32_t *, uint32_t *, uint8_t, uint8_t) {
  APPL_TRACE_WARNING("[CO] bta_fs_co_suspend - NOT implemented");
}

extern "C" void bta_fs_co_sess_ssn(int, uint8_t, uint8_t) {}
