// The client's API: every call builds one message and posts it to the stack
// task; without a buffer the request is lost.
#include <string.h>

#include "bta_fs_api.h"
#include "bta_ftc_int.h"
#include "gki.h"
#include "utl.h"

namespace {

// A message of type T with `extra` bytes behind it, zeroed, or NULL.
template <typename T>
T *ftc_msg(uint16_t event, size_t extra = 0) {
  // The size is worked out in size_t, so a large `extra` cannot wrap before the check below.
  // GKI_getbuf takes 16 bits: a total of 65540 would be cast to 4, and the memset would then run
  // far past the buffer.
  const size_t size = sizeof(T) + extra;
  if (size > UINT16_MAX) return nullptr;
  auto *p_msg = static_cast<T *>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (p_msg == nullptr) return nullptr;
  // Callers rely on the zeroes: a field they skip reads as NULL or 0, such as `p_param` with no
  // parameters or `bd_addr` with no address.
  memset(p_msg, 0, size);
  p_msg->hdr.event = event;
  return p_msg;
}

// The text cut to `max` bytes, the length kept.
size_t text_len(const char *p_text, size_t max) { return p_text == nullptr ? 0 : strnlen(p_text, max); }

// Copies the text (cut to len bytes) to *pp_at with its NUL and moves on.
char *put_text(char **pp_at, const char *p_text, size_t len) {
  // With len 5 the text fills bytes 0 to 4, the NUL goes to 5 and the next text starts at 6. The
  // caller must have reserved len + 1 bytes. A len of 0 skips the copy, since p_text may then be
  // NULL, but still writes an empty string.
  char *p_out = *pp_at;
  if (len != 0) memcpy(p_out, p_text, len);
  p_out[len] = '\0';
  *pp_at += len + 1;
  return p_out;
}

// Read on each call, so p_bta_fs_cfg must be set before a request that carries a path.
size_t path_max() { return p_bta_fs_cfg->max_path_len; }

// Both lengths are measured first because they set the buffer size. The remote name is packed
// first, then the local one, and the 2 extra bytes are their NULs: names of 6 and 11 bytes need 19
// behind the record.
void get_req(const char *p_local, const char *p_remote, uint8_t obj_type, const tBTA_FTC_GET_PARAM *p_param) {
  const size_t rem_len = text_len(p_remote, path_max());
  const size_t loc_len = text_len(p_local, path_max());
  auto *p_msg = ftc_msg<tBTA_FTC_API_GET>(BTA_FTC_API_GETFILE_EVT, rem_len + loc_len + 2);
  if (p_msg == nullptr) return;
  char *p_at = reinterpret_cast<char *>(p_msg + 1);
  p_msg->p_rem_name = put_text(&p_at, p_remote, rem_len);
  p_msg->p_name = put_text(&p_at, p_local, loc_len);
  p_msg->obj_type = obj_type;
  if (p_param != nullptr) {
    // The parameters are copied because the callers build them on their own stack. p_param then
    // points into the message itself, and NULL tells the receiver that there are none.
    p_msg->param = *p_param;
    p_msg->p_param = &p_msg->param;
  }
  bta_sys_sendmsg(p_msg);
}

// A NULL name arrives as an empty string, so p_name in the message is not NULL.
void name_req(uint16_t event, const char *p_name) {
  const size_t len = text_len(p_name, path_max());
  auto *p_msg = ftc_msg<tBTA_FTC_API_NAME>(event, len + 1);
  if (p_msg == nullptr) return;
  char *p_at = reinterpret_cast<char *>(p_msg + 1);
  p_msg->p_name = put_text(&p_at, p_name, len);
  bta_sys_sendmsg(p_msg);
}

// A missing source or destination becomes an empty string with its own NUL. Without p_perms the
// permission bytes stay zero, as for copy and move.
void action_req(uint8_t action, const char *p_src, const char *p_dest, const uint8_t *p_perms) {
  const size_t src_len = text_len(p_src, path_max());
  const size_t dest_len = text_len(p_dest, path_max());
  auto *p_msg = ftc_msg<tBTA_FTC_API_ACTION>(BTA_FTC_API_ACTION_EVT, src_len + dest_len + 2);
  if (p_msg == nullptr) return;
  char *p_at = reinterpret_cast<char *>(p_msg + 1);
  p_msg->p_src = put_text(&p_at, p_src, src_len);
  p_msg->p_dest = put_text(&p_at, p_dest, dest_len);
  p_msg->action = action;
  if (p_perms != nullptr) memcpy(p_msg->permission, p_perms, sizeof(p_msg->permission));
  bta_sys_sendmsg(p_msg);
}

// For events that carry no data beyond the header; the close record serves as the carrier and its
// suspend flag stays 0.
void bare_req(uint16_t event) {
  auto *p_msg = ftc_msg<tBTA_FTC_API_CLOSE>(event);
  if (p_msg != nullptr) bta_sys_sendmsg(p_msg);
}

}  // namespace

// The module is registered before the event is posted, so the event has a handler to go to. The
// enable event is number 34 of the module, just past the 0 to 33 that the state table covers.
extern "C" void BTA_FtcEnable(tBTA_FTC_CBACK *p_cback, uint8_t app_id) {
  bta_sys_register(BTA_ID_PBC, &bta_ftc_reg);
  auto *p_msg = ftc_msg<tBTA_FTC_API_ENABLE>(BTA_FTC_API_ENABLE_EVT);
  if (p_msg == nullptr) return;
  p_msg->p_cback = p_cback;
  p_msg->app_id = app_id;
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtcDisable(void) {
  bta_sys_deregister(BTA_ID_PBC);
  bare_req(BTA_FTC_API_DISABLE_EVT);
}

extern "C" void BTA_FtcOpen(const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services, uint8_t srm, uint32_t nonce) {
  auto *p_msg = ftc_msg<tBTA_FTC_API_OPEN>(BTA_FTC_API_OPEN_EVT);
  if (p_msg == nullptr) return;
  p_msg->services = services;
  if (bd_addr != nullptr) bdcpy(p_msg->bd_addr, bd_addr);
  p_msg->sec_mask = sec_mask;
  p_msg->srm = srm;
  p_msg->nonce = nonce;
  bta_sys_sendmsg(p_msg);
}

// Close and suspend share one event, and only this flag tells them apart.
static void close_req(uint8_t suspend) {
  auto *p_msg = ftc_msg<tBTA_FTC_API_CLOSE>(BTA_FTC_API_CLOSE_EVT);
  if (p_msg == nullptr) return;
  p_msg->suspend = suspend;
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtcClose(void) { close_req(0); }
extern "C" void BTA_FtcSuspend(void) { close_req(1); }

extern "C" void BTA_FtcPutFile(const char *p_local_path, const uint32_t *p_param) {
  const size_t len = text_len(p_local_path, path_max());
  auto *p_msg = ftc_msg<tBTA_FTC_API_PUT>(BTA_FTC_API_PUTFILE_EVT, len + 1);
  if (p_msg == nullptr) return;
  char *p_at = reinterpret_cast<char *>(p_msg + 1);
  p_msg->p_name = put_text(&p_at, p_local_path, len);
  if (p_param != nullptr) {
    // The value is copied, so the caller's variable need not outlive the call.
    p_msg->param = *p_param;
    p_msg->p_param = &p_msg->param;
  }
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtcGetFile(const char *p_local_path, const char *p_remote_name) {
  get_req(p_local_path, p_remote_name, BTA_FTC_GET_FILE, nullptr);
}

extern "C" void BTA_FtcGetCard(const char *p_local_path, const char *p_remote_name, uint32_t filter, uint8_t format) {
  // The two zeroes are max_list_count and list_start_offset, which a single card request does not
  // set.
  const tBTA_FTC_GET_PARAM param = {filter, 0, 0, format};
  get_req(p_local_path, p_remote_name, BTA_FTC_GET_CARD, &param);
}

extern "C" void BTA_FtcGetPhoneBook(const char *p_local_path, const char *p_remote_name, uint32_t filter,
                                    uint8_t format, uint16_t max_list_count, uint16_t list_start_offset) {
  // Filled by position in the record's order, with format last, unlike the argument order above.
  const tBTA_FTC_GET_PARAM param = {filter, max_list_count, list_start_offset, format};
  get_req(p_local_path, p_remote_name, BTA_FTC_GET_PB, &param);
}

static void list_req(const char *p_folder, const tBTA_FTC_LST_PARAM *p_param) {
  const size_t dir_len = text_len(p_folder, path_max());
  const char *p_value = p_param != nullptr ? p_param->p_value : nullptr;
  const size_t value_len = text_len(p_value, path_max());
  // The second NUL is reserved even when there is no value, which leaves one spare byte.
  auto *p_msg = ftc_msg<tBTA_FTC_API_LIST>(BTA_FTC_API_LISTDIR_EVT, dir_len + value_len + 2);
  if (p_msg == nullptr) return;
  char *p_at = reinterpret_cast<char *>(p_msg + 1);
  p_msg->p_dir = put_text(&p_at, p_folder, dir_len);
  if (p_param != nullptr) {
    p_msg->param = *p_param;
    // The record copy above brought over the caller's pointer, so it is replaced by one to the
    // text inside the message. A NULL value stays NULL, while an empty one becomes a pointer to an
    // empty string.
    p_msg->param.p_value = p_value != nullptr ? put_text(&p_at, p_value, value_len) : nullptr;
    p_msg->p_param = &p_msg->param;
  }
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtcListDir(const char *p_folder) { list_req(p_folder, nullptr); }

extern "C" void BTA_FtcListCards(const char *p_folder, uint8_t order, const char *p_value, uint8_t attribute,
                                 uint16_t max_list_count, uint16_t list_start_offset) {
  // The cast only fits the field's type; list_req reads the text and does not write to it.
  tBTA_FTC_LST_PARAM param = {const_cast<char *>(p_value), max_list_count, list_start_offset, order, attribute};
  list_req(p_folder, &param);
}

extern "C" void BTA_FtcChDir(const char *p_folder, uint8_t flag) {
  const size_t len = text_len(p_folder, path_max());
  auto *p_msg = ftc_msg<tBTA_FTC_API_CHDIR>(BTA_FTC_API_CHDIR_EVT, len + 1);
  if (p_msg == nullptr) return;
  // Unlike the other requests, a NULL or empty folder leaves p_dir NULL instead of pointing to an
  // empty string.
  if (len != 0) {
    char *p_at = reinterpret_cast<char *>(p_msg + 1);
    p_msg->p_dir = put_text(&p_at, p_folder, len);
  }
  p_msg->flag = flag;
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtcMkDir(const char *p_folder) { name_req(BTA_FTC_API_MKDIR_EVT, p_folder); }
extern "C" void BTA_FtcRemove(const char *p_name) { name_req(BTA_FTC_API_REMOVE_EVT, p_name); }

extern "C" void BTA_FtcAuthRsp(const char *p_password, const char *p_userid) {
  auto *p_msg = ftc_msg<tBTA_FTC_API_AUTHRSP>(BTA_FTC_API_AUTHRSP_EVT);
  if (p_msg == nullptr) return;
  // Password and user id are stored without a NUL, so the receiver must go by the lengths. A
  // password of 20 characters is cut to 16 and fills the array; both limits, 16 and 30, fit in the
  // 8-bit lengths.
  p_msg->key_len = static_cast<uint8_t>(text_len(p_password, BTA_FTC_MAX_PASSWORD));
  if (p_msg->key_len != 0) memcpy(p_msg->password, p_password, p_msg->key_len);
  p_msg->userid_len = static_cast<uint8_t>(text_len(p_userid, BTA_FTC_MAX_USERID));
  if (p_msg->userid_len != 0) memcpy(p_msg->userid, p_userid, p_msg->userid_len);
  bta_sys_sendmsg(p_msg);
}

extern "C" void BTA_FtcAbort(void) { bare_req(BTA_FTC_API_ABORT_EVT); }

extern "C" void BTA_FtcCopyFile(const char *p_src, const char *p_dest) {
  action_req(OBX_ACT_COPY, p_src, p_dest, nullptr);
}
extern "C" void BTA_FtcMoveFile(const char *p_src, const char *p_dest) {
  action_req(OBX_ACT_MOVE, p_src, p_dest, nullptr);
}
extern "C" void BTA_FtcSetPermission(const char *p_name, uint8_t user, uint8_t group, uint8_t other) {
  // The order is user, group, other, and the 3 bytes match the size action_req copies.
  const uint8_t perms[3] = {user, group, other};
  action_req(OBX_ACT_PERMISSION, p_name, nullptr, perms);
}

extern "C" void BTA_FtcContinueDownload(void) { bare_req(BTA_FTC_CONTINUE_DL_EVT); }

extern "C" void BTA_FtcSetA2DPState(const BD_ADDR bd_addr, uint8_t state) {
  auto *p_msg = ftc_msg<tBTA_FTC_API_SET_A2DP>(BTA_FTC_API_SET_A2DP_STATE_EVT);
  if (p_msg == nullptr) return;
  if (bd_addr != nullptr) bdcpy(p_msg->bd_addr, bd_addr);
  p_msg->playing = state;
  bta_sys_sendmsg(p_msg);
}
