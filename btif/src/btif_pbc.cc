// The phonebook access client HAL: btpbcInterface's slots turn into calls of
// the phonebook client module; the module's events and the vCard reader's
// cards are copied on the stack task and handed to the BTIF task through its
// contact mailbox (mailbox 2), which serves one message per wake-up, so the
// caller sees connection, progress, completion, size and contact calls in
// the order they were made.
#include <string.h>

#include <atomic>
#include <mutex>

#include "bt_pbc.h"
#include "bta_api.h"
#include "bta_fs_api.h"
#include "bta_fs_co.h"
#include "bta_ft_api.h"
#include "bta_op_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_trace.h"
#include "gki.h"
#include "qx_log.h"
#include "qx_paths.h"

namespace {

constexpr uint16_t kUuidPbapPce = 0x112E;
constexpr uint8_t kSecMask = 0x12;
constexpr const BD_ADDR kAnyAddress = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr const char *kConfigDir = "/etc/zarn/bluetooth";
constexpr const char *kSizeQueryPath = "/etc/zarn/bluetooth/temp_contacts";

// Filters of a download: VERSION, FN, N, TEL (and PHOTO); call histories
// add X-IRMC-CALL-DATETIME.
constexpr uint32_t kFilterBook = 0x87;
constexpr uint32_t kFilterBookPhoto = 0x8F;
constexpr uint32_t kFilterHistory = 0x10000087;

// The events of the client module the HAL hands over: its own numbers,
// with the reader's card event behind them.
constexpr uint16_t BTIF_PBC_CARD_EVT = BTA_OPC_PB_STRCUT_EVT;

// The handed-over records are the module's as they stand: 12, 8 and 6 bytes
// on the 32-bit target.
static_assert(sizeof(void *) != 4 || sizeof(tBTA_FTC) == 12, "status record");
static_assert(sizeof(void *) != 4 || sizeof(tBTA_FTC_PROGRESS) == 8, "progress record");
static_assert(sizeof(tBTA_FTC_PB_PARAM) == 6, "phonebook parameters");

constexpr size_t kNameBuf = BTA_OP_NAME_LEN + 1;
constexpr size_t kFormattedNameBuf = 501;
constexpr size_t kPathCap = 512;  // the local paths built here

struct btif_pbc_cb_t {
  std::mutex mu;  // the peer: the BTIF task writes it, any caller reads it
  BD_ADDR peer;
  // Set when the reader consumed a chunk and waits for more; cleared by the
  // close. Written and read on the stack task and the BTIF task.
  std::atomic<uint8_t> parse_continue{0};
  // The access type of the running download (0: none).
  std::atomic<uint8_t> access{0};
  // Set while a download or size query handed to the module has not ended.
  // The module refuses a second one with a completion of its own, which
  // would read here as the running object's end: a second request is not
  // handed on. Set by the caller's slot, cleared on the stack task by the
  // object's end, a close, or an open (the module drops a request made
  // while it is not connected).
  std::atomic<uint8_t> get_running{0};
};

btif_pbc_cb_t btif_pbc_cb;
std::atomic<uint8_t> btif_pbc_access{0};  // of the last get_pb_total
std::atomic<uint8_t> is_enable_pbap{0};   // the client module reported enabled
uint16_t countp = 0;                      // behind `index`; the BTIF task's
std::atomic<const bt_pbc_callbacks_t *> bt_pbc_callbacks{nullptr};

// Passed to the reader, which does not read them; the stack task's.
constexpr uint8_t kMaxProps = 10;
bta_op_prop_t btif_pbc_prop[kMaxProps];
uint8_t MAX_PROP_NUM = kMaxProps;

void peer_get(BD_ADDR out) {
  std::lock_guard<std::mutex> lock(btif_pbc_cb.mu);
  memcpy(out, btif_pbc_cb.peer, BD_ADDR_LEN);
}

void peer_set(const BD_ADDR addr) {
  std::lock_guard<std::mutex> lock(btif_pbc_cb.mu);
  memcpy(btif_pbc_cb.peer, addr, BD_ADDR_LEN);
}

#define BTIF_PBC_ASSERT_LINE(text, value) \
  QX_LOGF(LOG_ERR, "BTIF_PBC", "ASSERT: (%d) %s(%d)\n", __LINE__, (text), static_cast<int>(value))

#define HAL_PBC_CBACK(slot, ...)                                    \
  do {                                                              \
    const bt_pbc_callbacks_t *p_cbacks = bt_pbc_callbacks.load();   \
    if (p_cbacks != nullptr && p_cbacks->slot != nullptr) {         \
      BTIF_TRACE_DEBUG("HAL %s->%s", "bt_pbc_callbacks", #slot);    \
      p_cbacks->slot(__VA_ARGS__);                                  \
    } else {                                                        \
      BTIF_PBC_ASSERT_LINE("Callback is NULL", 0);                  \
    }                                                               \
  } while (0)

const char *dump_pbc_event(uint16_t event) {
  switch (event) {
    case BTA_FTC_ENABLE_EVT:
      return "BTA_FTC_ENABLE_EVT";
    case BTA_FTC_OPEN_EVT:
      return "BTA_FTC_OPEN_EVT";
    case BTA_FTC_CLOSE_EVT:
      return "BTA_FTC_CLOSE_EVT";
    case BTA_FTC_AUTH_EVT:
      return "BTA_PBC_OBJECT_EVT";
    case BTA_FTC_PROGRESS_EVT:
      return "BTA_FTC_PROGRESS_EVT";
    case BTA_FTC_GETFILE_EVT:
      return "BTA_FTC_GETFILE_EVT";
    case BTA_FTC_PHONEBOOK_EVT:
      return "BTA_FTC_PHONEBOOK_EVT";
    case BTIF_PBC_CARD_EVT:
      return "BTA_OPC_PB_STRCUT_EVT";
    default:
      return "UNKNOWN_EVENT";
  }
}

// The object of an access type; NULL outside 1 to 6.
const char *object_of(uint32_t access) {
  switch (access) {
    case BTPBC_ACCESS_SIM_PB:
      return "SIM1/telecom/pb.vcf";
    case BTPBC_ACCESS_PHONE_PB:
      return "telecom/pb.vcf";
    case BTPBC_ACCESS_MISSED:
      return "telecom/mch.vcf";
    case BTPBC_ACCESS_RECEIVED:
      return "telecom/ich.vcf";
    case BTPBC_ACCESS_DIALLED:
      return "telecom/och.vcf";
    case BTPBC_ACCESS_COMBINED:
      return "telecom/cch.vcf";
    default:
      return nullptr;
  }
}

// Copies `len` bytes (at most `cap` - 1) of a card's text into `buf`.
void copy_text(bt_pbc_text_t *p_out, char *buf, size_t cap, const char *p_src, uint8_t len) {
  const size_t n = len < cap ? len : cap - 1;
  if (n > 0) memcpy(buf, p_src, n);
  buf[n] = '\0';
  p_out->len = len;
  p_out->text = buf;
}

/* ---- BTIF task ---- */

// The contact of a card, its texts in local buffers, delivered; the photo
// block is freed once the callback returned.
void btif_pbc_deliver_card(bta_op_card_t *p_card) {
  char names[8][kNameBuf];
  char formatted_name[kFormattedNameBuf];
  char numbers[BTA_OP_MAX_TELS][kNameBuf];
  char datetime[BTA_OP_DATETIME_LEN + 1];
  bt_pbc_tel_t tels[BTA_OP_MAX_TELS];
  memset(names, 0, sizeof(names));
  memset(formatted_name, 0, sizeof(formatted_name));
  memset(numbers, 0, sizeof(numbers));
  memset(datetime, 0, sizeof(datetime));
  memset(tels, 0, sizeof(tels));

  bt_pbc_contact_t contact;
  memset(&contact, 0, sizeof(contact));
  ++countp;
  contact.index = countp;
  BTIF_TRACE_DEBUG("countp = %d", countp);
  copy_text(&contact.given_name, names[0], kNameBuf, p_card->given_name.text, p_card->given_name.len);
  copy_text(&contact.middle_name, names[1], kNameBuf, p_card->middle_name.text, p_card->middle_name.len);
  copy_text(&contact.family_name, names[2], kNameBuf, p_card->family_name.text, p_card->family_name.len);
  copy_text(&contact.name_prefix, names[3], kNameBuf, p_card->name_prefix.text, p_card->name_prefix.len);
  copy_text(&contact.name_suffix, names[4], kNameBuf, p_card->name_suffix.text, p_card->name_suffix.len);
  copy_text(&contact.phonetic_first_name, names[5], kNameBuf, p_card->phonetic_first_name.text,
            p_card->phonetic_first_name.len);
  copy_text(&contact.phonetic_last_name, names[6], kNameBuf, p_card->phonetic_last_name.text,
            p_card->phonetic_last_name.len);
  copy_text(&contact.formatted_name, formatted_name, kFormattedNameBuf, p_card->formatted_name.text,
            p_card->formatted_name.len);
  contact.charset = p_card->charset;
  contact.tel_count = p_card->tel_count <= BTA_OP_MAX_TELS ? p_card->tel_count : BTA_OP_MAX_TELS;
  for (uint8_t i = 0; i < contact.tel_count; ++i) {
    const bta_op_tel_t &tel = p_card->tels[i];
    bt_pbc_text_t number;
    copy_text(&number, numbers[i], kNameBuf, tel.number, tel.len);
    tels[i].position = tel.position;
    tels[i].len = tel.len;
    tels[i].number = number.text;
    tels[i].type = tel.type;
  }
  contact.tels = tels;
  memcpy(datetime, p_card->datetime, BTA_OP_DATETIME_LEN);
  contact.datetime = datetime;
  contact.call_type = p_card->call_type;
  contact.photo_len = p_card->photo_len;
  if (contact.photo_len != 0) {
    contact.photo_type = p_card->photo_type;
    contact.photo = p_card->photo;
  }
  BD_ADDR peer;
  peer_get(peer);
  HAL_PBC_CBACK(pb_contacts_cb, &contact, &peer);
  if (p_card->photo != nullptr) GKI_os_free(p_card->photo);
  p_card->photo = nullptr;
}

void btif_pbc_upstreams_evt(uint16_t event, char *p_param) {
  BTIF_TRACE_DEBUG("%s: event=%s", __func__, dump_pbc_event(event));
  const auto *p_data = reinterpret_cast<const tBTA_FTC *>(p_param);
  BD_ADDR peer;
  peer_get(peer);
  switch (event) {
    case BTA_FTC_ENABLE_EVT:
      BTIF_TRACE_EVENT("HAL BTA_FTC_ENABLE_EVT");
      HAL_PBC_CBACK(pb_enable_cb);
      break;
    case BTA_FTC_OPEN_EVT:
      BTIF_TRACE_EVENT("HAL BTA_FTC_OPEN_EVT");
      countp = 0;
      HAL_PBC_CBACK(pb_connect_cb, BTPBC_CONN_CONNECTED);
      break;
    case BTA_FTC_CLOSE_EVT:
      BTIF_TRACE_EVENT("HAL BTA_FTC_CLOSE_EVT");
      btif_pbc_cb.parse_continue = 0;
      countp = 0;
      if (p_data->status == BTA_FTC_CLOSE_PAGE_TIMEOUT) HAL_PBC_CBACK(pb_download_state_cb, BTPBC_DL_PAGE_TIMEOUT, &peer);
      HAL_PBC_CBACK(pb_connect_cb, BTPBC_CONN_DISCONNECTED);
      peer_set(kAnyAddress);
      break;
    case BTA_FTC_AUTH_EVT:
      BTIF_TRACE_EVENT("HAL BTA_PBC_OBJECT_EVT");
      break;
    case BTA_FTC_PROGRESS_EVT:
      BTIF_TRACE_EVENT("HAL BTA_FTC_PROGRESS_EVT");
      HAL_PBC_CBACK(pb_download_state_cb, BTPBC_DL_DATA, &peer);
      break;
    case BTA_FTC_GETFILE_EVT:
      BTIF_TRACE_EVENT("HAL BTA_FTC_GETFILE_EVT");
      btif_pbc_cb.access = 0;
      if (p_data->status == BTA_FTC_OK)
        HAL_PBC_CBACK(pb_download_state_cb, BTPBC_DL_COMPLETE, &peer);
      else if (p_data->status == BTA_FTC_ABORTED)
        HAL_PBC_CBACK(pb_download_state_cb, BTPBC_DL_CANCELLED, &peer);
      countp = 0;
      HAL_PBC_CBACK(pb_download_state_cb, BTPBC_DL_END, &peer);
      break;
    case BTA_FTC_PHONEBOOK_EVT:
      BTIF_TRACE_EVENT("HAL BTA_FTC_PHONEBOOK_EVT");
      HAL_PBC_CBACK(pb_size_cb, btif_pbc_access.load(), p_data->pb.pb_size);
      break;
    case BTIF_PBC_CARD_EVT:
      btif_pbc_deliver_card(reinterpret_cast<bta_op_card_t *>(p_param));
      break;
    default:
      BTIF_TRACE_WARNING("%s: Unhandled event: %d", __func__, event);
      break;
  }
}

}  // namespace

/* ---- Stack task ---- */

extern "C" void bte_pbc_parser_evt(uint16_t event, bta_op_card_t *p_card) {
  if (event == BTA_OPC_PB_PARSER_END_EVT) {
    BTIF_TRACE_EVENT("HAL BTA_OPC_PB_PARSER_END_EVT");
    btif_pbc_cb.parse_continue = 1;
    return;
  }
  if (event != BTA_OPC_PB_STRCUT_EVT || p_card == nullptr) return;
  BTIF_TRACE_DEBUG("HAL BTA_OPC_PB_STRCUT_EVT 1");
  // A card without a call type of its own takes the one of the object.
  if (p_card->call_type == BTA_OP_CALL_NONE) {
    switch (btif_pbc_cb.access.load()) {
      case BTPBC_ACCESS_SIM_PB:
        p_card->call_type = 0;
        break;
      case BTPBC_ACCESS_PHONE_PB:
        p_card->call_type = 1;
        break;
      case BTPBC_ACCESS_MISSED:
        p_card->call_type = BTA_OP_CALL_MISSED;
        break;
      case BTPBC_ACCESS_RECEIVED:
        p_card->call_type = BTA_OP_CALL_RECEIVED;
        break;
      case BTPBC_ACCESS_DIALLED:
        p_card->call_type = BTA_OP_CALL_DIALED;
        break;
      default:
        break;
    }
  }
  // The whole record travels, the photo pointer with it: the reader reuses
  // its record at once.
  const int status = contact_transfer_context(btif_pbc_upstreams_evt, BTIF_PBC_CARD_EVT,
                                              reinterpret_cast<char *>(p_card), sizeof(*p_card), nullptr);
  if (status != BT_STATUS_SUCCESS) {
    BTIF_PBC_ASSERT_LINE("context transfer failed", status);
    // Nobody else holds the photo block now.
    GKI_os_free(p_card->photo);
    p_card->photo = nullptr;
    p_card->photo_len = 0;
  }
}

extern "C" void bte_pbc_evt(tBTA_FTC_EVT event, tBTA_FTC *p_data) {
  BTIF_TRACE_EVENT("btif_pbc  get event :%d from bta_ftc", event);
  int param_len = -1;
  switch (event) {
    case BTA_FTC_ENABLE_EVT: {
      is_enable_pbap = 1;
      const int status = btif_transfer_context(btif_pbc_upstreams_evt, event, reinterpret_cast<char *>(p_data), 0,
                                               nullptr);
      if (status != BT_STATUS_SUCCESS) BTIF_PBC_ASSERT_LINE("context transfer failed", status);
      return;
    }
    case BTA_FTC_OPEN_EVT:
      btif_pbc_cb.get_running = 0;
      param_len = 0;
      break;
    case BTA_FTC_CLOSE_EVT:
      // A close in the middle of an object reports no completion: the
      // unfinished card (its photo with it) ends here, before the next
      // connection's first body.
      BTA_OpParseComplete();
      btif_pbc_cb.parse_continue = 0;
      btif_pbc_cb.access = 0;
      btif_pbc_cb.get_running = 0;
      param_len = sizeof(tBTA_FTC);
      break;
    case BTA_FTC_AUTH_EVT:
      // No password exists for a phonebook server: the challenged connection
      // is closed, which ends in the usual close.
      BTA_FtcClose();
      return;
    case BTA_FTC_PROGRESS_EVT:
      if (p_data != nullptr)
        BTIF_TRACE_EVENT("progress param, file_size=%d ,offset =%d ", static_cast<int>(p_data->prog.file_size),
                         p_data->prog.bytes);
      param_len = sizeof(tBTA_FTC_PROGRESS);
      break;
    case BTA_FTC_GETFILE_EVT:
      BTA_OpParseComplete();
      btif_pbc_cb.get_running = 0;
      param_len = sizeof(tBTA_FTC);
      break;
    case BTA_FTC_PHONEBOOK_EVT:
      if (p_data != nullptr)
        BTIF_TRACE_EVENT("phonebook size exist %d ,size =%d", p_data->pb.pb_size_exist, p_data->pb.pb_size);
      param_len = sizeof(tBTA_FTC_PB_PARAM);
      break;
    case BTA_FTC_PB_DATA_EVT: {
      BTIF_TRACE_EVENT("get vcard packet,start parser function");
      if (p_data == nullptr) return;
      uint8_t parsed;
      MAX_PROP_NUM = kMaxProps;
      if (btif_pbc_cb.parse_continue.load())
        parsed = BTA_OpParseCardContinue(btif_pbc_prop, &MAX_PROP_NUM, p_data->pb_data.data, p_data->pb_data.len,
                                         bte_pbc_parser_evt);
      else
        parsed =
            BTA_OpParseCard(btif_pbc_prop, &MAX_PROP_NUM, p_data->pb_data.data, p_data->pb_data.len, bte_pbc_parser_evt);
      // A chunk the reader rejects leaves the card it was reading half
      // filled: end that card here, or the next card of the object would be
      // built on top of its names, numbers and photo.
      if (parsed != BTA_OP_OK) BTA_OpParseComplete();
      return;
    }
    default:
      return;
  }
  if (param_len > 0 && p_data == nullptr) return;
  const int status =
      contact_transfer_context(btif_pbc_upstreams_evt, event, reinterpret_cast<char *>(p_data), param_len, nullptr);
  if (status != BT_STATUS_SUCCESS) BTIF_PBC_ASSERT_LINE("context transfer failed", status);
}

namespace {

// The connect queue's call for UUID 0x112E, on the BTIF task.
int connect_int(BD_ADDR bd_addr, uint16_t, bool skip) {
  if (skip) {
    HAL_PBC_CBACK(pb_connect_cb, BTPBC_CONN_CONNECTING);
    HAL_PBC_CBACK(pb_connect_cb, BTPBC_CONN_DISCONNECTED);
    return BT_STATUS_SUCCESS;
  }
  if (!is_enable_pbap.load()) {
    BTIF_TRACE_WARNING("%s: the phonebook client is not enabled", __func__);
    HAL_PBC_CBACK(pb_connect_cb, BTPBC_CONN_CONNECTING);
    HAL_PBC_CBACK(pb_connect_cb, BTPBC_CONN_DISCONNECTED);
    btif_queue_advance(bd_addr, kUuidPbapPce);
    return BT_STATUS_SUCCESS;
  }
  peer_set(bd_addr);
  HAL_PBC_CBACK(pb_connect_cb, BTPBC_CONN_CONNECTING);
  BTA_FtcOpen(bd_addr, kSecMask, BTA_FTC_SERVICE_MASK_PBAP, 0, 0);
  // The queue goes on without waiting for the OBEX connection.
  BD_ADDR peer;
  peer_get(peer);
  btif_queue_advance(peer, kUuidPbapPce);
  return BT_STATUS_SUCCESS;
}

/* ---- Slots (the caller's thread) ---- */

int init(const bt_pbc_callbacks_t *callbacks) {
  BTIF_TRACE_EVENT("%s", __func__);
  bt_pbc_callbacks = callbacks;
  btif_enable_service(BTA_PBAP_SERVICE_ID);
  btif_pbc_cb.parse_continue = 0;
  btif_pbc_cb.access = 0;
  btif_pbc_cb.get_running = 0;
  peer_set(kAnyAddress);
  return BT_STATUS_SUCCESS;
}

int connect(const BD_ADDR *bd_addr) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  return btif_queue_connect(kUuidPbapPce, *bd_addr, connect_int);
}

int disconnect(const BD_ADDR *) {
  BTIF_TRACE_EVENT("%s", __func__);
  BTA_FtcClose();
  return BT_STATUS_SUCCESS;
}

// Creates each folder of `path` that is missing: every prefix that ends in
// "/".
void make_folders(const char *path) {
  char prefix[kPathCap];
  for (const char *p = strchr(path, '/'); p != nullptr; p = strchr(p + 1, '/')) {
    const size_t n = static_cast<size_t>(p - path) + 1;
    if (n >= sizeof(prefix)) return;
    memcpy(prefix, path, n);
    prefix[n] = '\0';
    uint8_t is_dir = 0;
    if (bta_fs_co_access(prefix, BTA_FS_ACC_EXIST, &is_dir, 0) != BTA_FS_CO_OK) bta_fs_co_mkdir(prefix, 0);
  }
}

// Takes the module's one request slot; false, with the request dropped,
// while another download or size query runs.
bool get_start() {
  if (btif_pbc_cb.get_running.exchange(1) == 0) return true;
  BTIF_TRACE_WARNING("%s: a download is running, the request is dropped", __func__);
  return false;
}

int start_pb_download(uint32_t access, uint8_t photo, const BD_ADDR *bd_addr, uint16_t max_count,
                      uint16_t start_offset) {
  BTIF_TRACE_EVENT("%s: access %u photo %d max %d offset %d", __func__, access, photo, max_count, start_offset);
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  const char *object = object_of(access);
  if (object == nullptr) object = "telecom/pb.vcf";
  char dir[kPathCap];
  char path[kPathCap];
  const uint8_t *a = *bd_addr;
  int len = -1;
  if (qx_default_path(dir, sizeof(dir), kConfigDir) == 0)
    len = snprintf(path, sizeof(path), "%s/%02X%02X%02X%02X%02X%02X/PBAP/%s", dir, a[0], a[1], a[2], a[3], a[4], a[5],
                   object);
  // The module keeps at most max_path_len - 1 bytes of a local path and
  // would cut a longer one, writing the object somewhere else.
  if (len < 0 || static_cast<size_t>(len) >= sizeof(path) || static_cast<size_t>(len) >= p_bta_fs_cfg->max_path_len) {
    BTIF_TRACE_ERROR("%s: the local path is too long", __func__);
    return BT_STATUS_FAIL;
  }
  if (!get_start()) return BT_STATUS_SUCCESS;
  btif_pbc_cb.access = static_cast<uint8_t>(access);
  make_folders(path);
  uint32_t filter = kFilterHistory;
  if (access <= BTPBC_ACCESS_PHONE_PB) filter = photo != 0 ? kFilterBookPhoto : kFilterBook;
  BTA_FtcGetPhoneBook(path, object, filter, BTA_FTC_FORMAT_VCARD21, max_count, start_offset);
  return BT_STATUS_SUCCESS;
}

int stop_pb_download(const BD_ADDR *bd_addr) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  BD_ADDR peer;
  peer_get(peer);
  if (memcmp(peer, *bd_addr, BD_ADDR_LEN) != 0) {
    btif_queue_skip_advance(*bd_addr, kUuidPbapPce);
    return BT_STATUS_BUSY;
  }
  BTA_FtcAbort();
  return BT_STATUS_SUCCESS;
}

int get_pb_total(uint32_t access) {
  const char *object = object_of(access);
  if (access == BTPBC_ACCESS_PHONE_PB)
    BTIF_TRACE_EVENT("ME total");
  else if (access == BTPBC_ACCESS_COMBINED)
    BTIF_TRACE_EVENT("CCH DOWNLOAD");
  if (object == nullptr) {
    BTIF_TRACE_ERROR("wrong param");
    return BT_STATUS_FAIL;
  }
  char path[kPathCap];
  if (qx_default_path(path, sizeof(path), kSizeQueryPath) != 0) return BT_STATUS_FAIL;
  if (!get_start()) return BT_STATUS_SUCCESS;
  btif_pbc_access = static_cast<uint8_t>(access);
  BTA_FtcGetPhoneBook(path, object, 0, BTA_FTC_FORMAT_VCARD21, 0, 0);
  return BT_STATUS_SUCCESS;
}

void cleanup(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  is_enable_pbap = 0;
  if (bt_pbc_callbacks.load() == nullptr) return;
  btif_disable_service(BTA_PBAP_SERVICE_ID);
  bt_pbc_callbacks = nullptr;
}

const btpbc_interface_t btpbcInterface = {
    sizeof(btpbc_interface_t), init, connect, disconnect, start_pb_download, stop_pb_download, get_pb_total, cleanup,
};

}  // namespace

extern "C" {

const void *btif_pbc_get_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &btpbcInterface;
}

int btif_pbc_execute_service(bool b_enable) {
  BTIF_TRACE_EVENT("%s: b_enable=%d", __func__, b_enable);
  if (b_enable) {
    BTA_FtcEnable(bte_pbc_evt, 0);
  } else {
    // A connect from now until the next enable is answered as not enabled:
    // the disabled module would drop its open.
    is_enable_pbap = 0;
    BTA_FtcDisable();
  }
  return BT_STATUS_SUCCESS;
}

}  // extern "C"
