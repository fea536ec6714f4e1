// The message access client's API and internal posters: each builds one
// message and posts it to the stack task.
#include <string.h>

#include "bta_mce_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"

namespace {

// Turns calls from the application and from the module's own content handlers into messages for
// the stack task. A call takes a zeroed record from new_msg, fills in the fields its action uses
// and passes it to bta_sys_sendmsg, after which nothing here touches the record again. Names,
// handles, addresses and message text are copied into it, so the caller's buffers need not outlive
// the call. BTA_MceEnable has to come first, since it clears the control block and registers the
// module. When no buffer is available, nothing is posted.
tBTA_MCE_DATA *new_msg(uint8_t action, uint16_t extra = 0) {
  auto *p = static_cast<tBTA_MCE_DATA *>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_MCE_DATA) + extra)));
  if (p == nullptr) return nullptr;
  // Zeroes the record but not the extra bytes behind it, so BTA_MceSendMsg writes its own
  // terminators there. Fields an action leaves unset, and the last byte of the name arrays, rely
  // on these zeros.
  memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_MCE_MSG_EVT(action);
  return p;
}

// The whole array is cleared first, so the result is terminated and a null source gives an empty
// handle. The copy ends at the first NUL, at max or at BTA_MCE_HANDLE_LEN, whichever comes first,
// so a source without a NUL will do if max bytes can be read.
void copy_handle(char (&dst)[BTA_MCE_HANDLE_LEN + 1], const char *p_src, size_t max) {
  memset(dst, 0, sizeof(dst));
  if (p_src == nullptr) return;
  const size_t n = strnlen(p_src, max < BTA_MCE_HANDLE_LEN ? max : BTA_MCE_HANDLE_LEN);
  memcpy(dst, p_src, n);
}

// A null folder leaves has_folder_text at 0, which keeps "no folder given" apart from an empty
// name. Longer names are cut to 15 characters, ended by the zero from new_msg.
void copy_folder(tBTA_MCE_DATA *p, const char *p_folder) {
  if (p_folder == nullptr) return;
  p->has_folder_text = 1;
  strncpy(p->folder_text, p_folder, sizeof(p->folder_text) - 1);
}

void set_download(tBTA_MCE_DATA *p, const char *p_msg_handle, uint32_t msg_type, uint32_t folder, uint8_t detail,
                  uint8_t download_all, uint8_t download_one) {
  copy_handle(p->msg_handle, p_msg_handle, BTA_MCE_HANDLE_LEN);
  p->msg_type = msg_type;
  p->folder = folder;
  p->detail = detail;
  p->download_all = download_all;
  p->download_one = download_one;
}

void set_other_ops(tBTA_MCE_DATA *p, uint8_t notification, uint8_t del, uint8_t chg_read, uint8_t read_value,
                   uint16_t max_list_count) {
  p->notification = notification;
  p->del = del;
  p->chg_read = chg_read;
  p->read_value = read_value;
  p->max_list_count = max_list_count;
}

}  // namespace

extern "C" uint8_t BTA_MceEnable(tBTA_MCE_CBACK *p_cback) {
  if (p_cback == nullptr || bta_sys_is_register(BTA_ID_MCE)) return 1;
  // The buffer is taken before any state changes, so a failed allocation leaves the control block
  // and the registration as they were.
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_ENABLE);
  if (p == nullptr) return 1;
  // Cleared before the module is registered and the message goes out, so the enable action starts
  // from an empty connection record.
  memset(&bta_mce_cb, 0, sizeof(bta_mce_cb));
  bta_sys_register(BTA_ID_MCE, &bta_mce_reg);
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceRegister(const char *p_name) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_REGISTER);
  if (p == nullptr) return 1;
  // Writes at most BTA_MCE_NAME_LEN bytes into an array one byte longer, whose last zero ends a
  // name that was cut.
  if (p_name != nullptr) strncpy(p->name, p_name, BTA_MCE_NAME_LEN);
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceGetRemoteMasInstances(const BD_ADDR bd_addr) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_DISCOVER);
  if (p == nullptr) return 1;
  memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  bta_sys_sendmsg(p);
  return 0;
}

// Returns 0 both when the message is posted and when no buffer was available, so the result does
// not tell the two apart. bd_addr must point to BD_ADDR_LEN bytes.
extern "C" uint8_t BTA_MceOpen(const BD_ADDR bd_addr, uint32_t msg_type, uint32_t folder, uint8_t detail,
                               uint8_t download_all, const char *p_msg_handle, uint8_t download_one,
                               uint8_t notification, uint8_t del, uint8_t chg_read, uint8_t read_value,
                               uint16_t max_list_count) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_OPEN);
  if (p == nullptr) return 0;
  memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  set_download(p, p_msg_handle, msg_type, folder, detail, download_all, download_one);
  set_other_ops(p, notification, del, chg_read, read_value, max_list_count);
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceChgToRootDir(uint16_t handle, const char *p_folder) {
  bta_mce_chg_dir(handle, p_folder);
  return 0;
}

extern "C" uint8_t BTA_MceFolderListing(uint16_t handle, uint8_t first) {
  bta_mce_get_folder_listing(handle, first);
  return 0;
}

extern "C" uint8_t BTA_MceRegNotification(uint16_t handle, uint8_t on) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_NOTIFICATION);
  if (p == nullptr) return 0;
  p->handle = handle;
  // The same field carries the first-packet flag in the listing messages; the action decides how
  // it is read.
  p->flag = on;
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceDisconnect(uint16_t handle) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_DISCONNECT);
  if (p == nullptr) return 0;
  p->handle = handle;
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceInterrupt(uint16_t handle) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_INTERRUPT);
  if (p == nullptr) return 0;
  p->handle = handle;
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceDownloadOneMsg(const char *p_msg_handle, uint32_t msg_type, uint32_t folder,
                                         uint8_t detail, uint8_t download_all, uint8_t download_one) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_DOWNLOAD_ONE);
  if (p == nullptr) return 0;
  set_download(p, p_msg_handle, msg_type, folder, detail, download_all, download_one);
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceUpdateParam(const char *p_msg_handle, uint32_t msg_type, uint32_t folder, uint8_t detail,
                                      uint8_t download_all, uint8_t download_one, uint8_t notification, uint8_t del,
                                      uint8_t chg_read, uint8_t read_value, uint16_t max_list_count) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_UPDATE_PARAM);
  if (p == nullptr) return 0;
  set_download(p, p_msg_handle, msg_type, folder, detail, download_all, download_one);
  set_other_ops(p, notification, del, chg_read, read_value, max_list_count);
  bta_sys_sendmsg(p);
  return 0;
}

// The record is followed by the text, a NUL, the number and a NUL. A text of 2 bytes and a number
// of 3 take 2 + 3 + 2 = 7 extra bytes: text at 0, NUL at 2, number at 3, NUL at 6.
extern "C" uint8_t BTA_MceSendMsg(const char *p_text, uint16_t text_len, const char *p_number, uint16_t number_len) {
  if (p_text == nullptr) text_len = 0;
  if (p_number == nullptr) number_len = 0;
  // Lengths past what the builder accepts are kept as they are, so that it
  // refuses them; only what fits in the message is copied.
  const uint16_t text_copy = text_len <= BTA_MCE_MAX_TEXT ? text_len : 0;
  const uint16_t number_copy = number_len <= BTA_MCE_NUMBER_LEN ? number_len : 0;
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_PACK_MSG, static_cast<uint16_t>(text_copy + number_copy + 2));
  if (p == nullptr) return 0;
  // The caller's lengths go in, not the copied ones; bta_mce_pack_msg_to_send checks them before
  // it works out where the number starts.
  p->text_len = text_len;
  p->number_len = number_len;
  char *p_dst = reinterpret_cast<char *>(p + 1);
  if (text_copy > 0) memcpy(p_dst, p_text, text_copy);
  p_dst[text_copy] = '\0';
  if (number_copy > 0) memcpy(p_dst + text_copy + 1, p_number, number_copy);
  p_dst[text_copy + 1 + number_copy] = '\0';
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceDeleteMsg(uint32_t folder, const char *p_msg_handle, uint8_t len) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_DELETE);
  if (p == nullptr) return 0;
  p->folder = folder;
  copy_handle(p->msg_handle, p_msg_handle, len);
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceChgReadStatus(uint32_t folder, const char *p_msg_handle, uint8_t len, uint8_t read_value) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_CHG_READ);
  if (p == nullptr) return 0;
  p->folder = folder;
  copy_handle(p->msg_handle, p_msg_handle, len);
  p->read_value = read_value;
  bta_sys_sendmsg(p);
  return 0;
}

extern "C" uint8_t BTA_MceCleanup(void) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_CLEANUP);
  if (p == nullptr) return 0;
  bta_sys_sendmsg(p);
  return 0;
}

void bta_mce_get_mas_info(uint16_t handle) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_MAS_INFO);
  if (p == nullptr) return;
  p->handle = handle;
  bta_sys_sendmsg(p);
}

void bta_mce_chg_dir(uint16_t handle, const char *p_folder) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_CHG_DIR);
  if (p == nullptr) return;
  p->handle = handle;
  copy_folder(p, p_folder);
  bta_sys_sendmsg(p);
}

void bta_mce_get_folder_listing(uint16_t handle, uint8_t first) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_FOLDER_LISTING);
  if (p == nullptr) return;
  p->handle = handle;
  p->flag = first;
  bta_sys_sendmsg(p);
}

// Follow-up packets are asked for with first at 0 and a null folder.
void bta_mce_get_msg_listing(uint16_t handle, uint8_t first, const char *p_folder) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_MSG_LISTING);
  if (p == nullptr) return;
  p->handle = handle;
  p->flag = first;
  copy_folder(p, p_folder);
  bta_sys_sendmsg(p);
}

// The handle is copied here, so p_msg_handle may point into the listing text, where the value ends
// at a quote and not at a NUL.
void bta_mce_post_get_msg(uint16_t handle, const char *p_msg_handle, uint8_t len) {
  tBTA_MCE_DATA *p = new_msg(BTA_MCE_ACT_GET_MSG);
  if (p == nullptr) return;
  p->handle = handle;
  copy_handle(p->msg_handle, p_msg_handle, len);
  bta_sys_sendmsg(p);
}
