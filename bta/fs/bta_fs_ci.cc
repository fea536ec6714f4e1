// The file call-ins: build the answer message and post it to the stack task.
#include "bta_fs_ci.h"

#include <string.h>

#include "bta_sys.h"
#include "gki.h"

namespace {

// A message of `size` bytes with the caller's event, or NULL (the answer is
// then lost).
template <typename T>
T *bta_fs_ci_alloc(uint16_t evt, size_t size = sizeof(T)) {
  // GKI_getbuf takes a 16-bit size, so a larger request is refused before the cast could shorten
  // it: 65540 would otherwise ask for 4 bytes.
  if (size > UINT16_MAX) return nullptr;
  T *p_msg = static_cast<T *>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (p_msg == nullptr) return nullptr;
  // Fields a call-in leaves unset read as zero. Both resume call-ins depend on this: without an
  // address or a name, the message's pointer stays null.
  memset(p_msg, 0, size);
  p_msg->hdr.event = evt;
  return p_msg;
}

}  // namespace

// Like the other call-ins, it hands the message over to bta_sys_sendmsg and doesn't touch it
// afterwards. A negative `fd` is passed on as it is.
extern "C" void bta_fs_ci_open(int fd, tBTA_FS_CO_STATUS status, uint32_t file_size, uint16_t evt) {
  auto *p_msg = bta_fs_ci_alloc<tBTA_FS_CI_OPEN_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  p_msg->file_size = file_size;
  p_msg->fd = fd;
  p_msg->p_file = nullptr;
  bta_sys_sendmsg(p_msg);
}

extern "C" void bta_fs_ci_read(int fd, uint16_t num_bytes_read, tBTA_FS_CO_STATUS status, uint16_t evt) {
  auto *p_msg = bta_fs_ci_alloc<tBTA_FS_CI_READ_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  p_msg->fd = fd;
  p_msg->num_read = num_bytes_read;
  bta_sys_sendmsg(p_msg);
}

extern "C" void bta_fs_ci_write(int fd, tBTA_FS_CO_STATUS status, uint16_t evt) {
  auto *p_msg = bta_fs_ci_alloc<tBTA_FS_CI_WRITE_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  p_msg->fd = fd;
  bta_sys_sendmsg(p_msg);
}

extern "C" void bta_fs_ci_direntry(tBTA_FS_CO_STATUS status, uint16_t evt) {
  auto *p_msg = bta_fs_ci_alloc<tBTA_FS_CI_GETDIR_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  bta_sys_sendmsg(p_msg);
}

extern "C" void bta_fs_ci_action(tBTA_FS_CO_STATUS status, uint16_t evt) {
  auto *p_msg = bta_fs_ci_alloc<tBTA_FS_CI_ACTION_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  bta_sys_sendmsg(p_msg);
}

extern "C" void bta_fs_ci_resume(const BD_ADDR p_addr, uint8_t *p_sess_info, uint32_t timeout, uint32_t offset,
                                 uint8_t ssn, uint8_t info, tBTA_FS_CO_STATUS status, uint16_t evt) {
  auto *p_msg = bta_fs_ci_alloc<tBTA_FS_CI_RESUME_EVT>(evt);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  // Only the pointer is stored, so the caller's session data must stay valid until the message has
  // been handled.
  p_msg->p_sess_info = p_sess_info;
  p_msg->timeout = timeout;
  p_msg->offset = offset;
  p_msg->ssn = ssn;
  p_msg->info = info;
  if (p_addr != nullptr) {
    memcpy(p_msg->addr, p_addr, BD_ADDR_LEN);
    // Points into the message's own copy, so the caller's address may go away but this pointer
    // lasts only as long as the message.
    p_msg->p_addr = &p_msg->addr;
  }
  bta_sys_sendmsg(p_msg);
}

// record(open answer) name(strlen + 1)
extern "C" void bta_fs_ci_resume_op(int fd, tBTA_FS_CO_STATUS status, const char *p_file, uint32_t file_size,
                                    uint16_t evt) {
  // Counts the terminator: "a.vcf" needs 6 bytes, an empty name 1 and a null name none.
  const size_t name_len = p_file != nullptr ? strlen(p_file) + 1 : 0;
  auto *p_msg = bta_fs_ci_alloc<tBTA_FS_CI_OPEN_EVT>(evt, sizeof(tBTA_FS_CI_OPEN_EVT) + name_len);
  if (p_msg == nullptr) return;
  p_msg->status = status;
  p_msg->file_size = file_size;
  p_msg->fd = fd;
  if (p_file != nullptr) {
    // The name lies directly behind the record in the same buffer, so freeing the message frees
    // both.
    char *p_copy = reinterpret_cast<char *>(p_msg + 1);
    memcpy(p_copy, p_file, name_len);
    p_msg->p_file = p_copy;
  }
  bta_sys_sendmsg(p_msg);
}
