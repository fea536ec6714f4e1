// The message access client HAL: mce_if's requests go through the profile
// connect queue (UUID 0x1132, one MAP request at a time) and a seven-state
// machine that discovers the phone's instances, opens the connection, lets
// the module walk to the message folder and reports back through the
// caller's bt_mce_callbacks. The module's events are copied on the stack
// task and handled on the BTIF task.
//
// The request record, the flags and the control block are written on the
// BTIF task only: an interface function checks its arguments, reads the
// atomic values it answers from and posts the request with its arguments,
// so requests are recorded in the order they were made.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "bt_mce.h"
#include "bta_api.h"
#include "bta_mce_api.h"
#include "bta_sys.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_sm.h"
#include "btif_trace.h"
#include "gki.h"
#include "qx_log.h"

namespace {

constexpr uint16_t kUuidMas = 0x1132;
constexpr const char *kMnsName = "MAP MNS MCE";
constexpr int kMaxNumberLen = 100;
constexpr int kMaxHandleLen = BTA_MCE_HANDLE_LEN;

// Events of the state machine beyond the module's 0 to 24.
enum : uint32_t {
  BTIF_MCE_CONNECT_REQ_EVT = 25,
  BTIF_MCE_DISCONNECT_REQ_EVT = 26,
  BTIF_MCE_INTERRUPT_REQ_EVT = 27,
  BTIF_MCE_DOWNLOAD_ALL_REQ_EVT = 28,
  BTIF_MCE_DOWNLOAD_ONE_REQ_EVT = 29,
  BTIF_MCE_SET_NOTIFICATION_REQ_EVT = 30,
  BTIF_MCE_SEND_MESSAGE_REQ_EVT = 31,
  BTIF_MCE_DELETE_REQ_EVT = 32,
  BTIF_MCE_CHG_READ_STATUS_REQ_EVT = 33,
};

enum : int {
  BTIF_MCE_STATE_DISCONNECTED = 0,
  BTIF_MCE_STATE_CONNECTING = 1,
  BTIF_MCE_STATE_DISCONNECTING = 2,
  BTIF_MCE_STATE_CONNECTED = 3,
  BTIF_MCE_STATE_CONNECTED_MNS = 4,
  BTIF_MCE_STATE_DOWNLOADING = 5,
  BTIF_MCE_STATE_UPLOADING = 6,
};

// The HAL control block (BTIF task).
struct tBTIF_MCE_CB {
  uint8_t obx_handle;  // client handles are 0x81 to 0x88
  BD_ADDR peer;
  btif_sm_handle_t sm;
  uint8_t flags;  // only logged
  uint8_t state;
  uint8_t cleanup_pending;
  uint8_t registered;
  bool open_issued;  // the connecting state has asked the module to open
};

// Which operation the next connection serves (BTIF task).
struct tBTIF_MCE_REQUIRED {
  char handle[kMaxHandleLen + 1];  // always terminated
  uint8_t msg_type;
  uint8_t folder;
  uint8_t detail;
  uint8_t notification;
  uint8_t download_all;
  uint8_t download_one;
  uint8_t disconnect;
  uint8_t send;
  uint8_t del;
  uint8_t chg_read;
  uint8_t read_value;
  uint16_t max_list_count;
};

tBTIF_MCE_CB btif_mce_cb;
tBTIF_MCE_REQUIRED self_required;
bool is_support_map = true;
bool is_response = true;
bool is_get_folder_first = true;

// What the interface functions read on the caller's thread; written by the
// BTIF task (the callback table and the initialised flag by init/cleanup).
std::atomic<const bt_mce_callbacks_t *> bt_mce_callbacks{nullptr};
std::atomic<bool> initialised{false};
std::atomic<bool> is_enable_map{false};
std::atomic<bool> notify_registered{false};
std::atomic<uint64_t> registered_peer{0};
std::atomic<bool> notify_requested{false};

uint64_t addr_word(const uint8_t *a) {
  uint64_t w = 0;
  for (int i = 0; i < BD_ADDR_LEN; ++i) w = (w << 8) | a[i];
  return w;
}

bool addr_is_zero(const uint8_t *a) { return addr_word(a) == 0; }

#define BTIF_MCE_ASSERT_LINE(text) QX_LOGF(LOG_ERR, "BTIF_MCE", "ASSERT: (%d) %s(%d)\n", 0, (text), __LINE__)

#define HAL_MCE_CBACK(slot, ...)                                     \
  do {                                                               \
    const bt_mce_callbacks_t *p_cbacks = bt_mce_callbacks.load();    \
    if (p_cbacks != nullptr && p_cbacks->slot != nullptr) {          \
      BTIF_TRACE_DEBUG("HAL %s->%s", "bt_mce_callbacks", #slot);     \
      p_cbacks->slot(__VA_ARGS__);                                   \
    } else {                                                         \
      BTIF_MCE_ASSERT_LINE("Callback is NULL");                      \
    }                                                                \
  } while (0)

const char *dump_mce_sm_event_name(uint32_t event) {
  switch (event) {
    case BTA_MCE_ENABLE_EVT: return "BTA_MCE_ENABLE_EVT";
    case BTA_MCE_MAS_DISCOVERY_COMP_EVT: return "BTA_MCE_MAS_DISCOVERY_COMP_EVT";
    case BTA_MCE_OPEN_EVT: return "BTA_MCE_OPEN_EVT";
    case BTA_MCE_MNS_REG_EVT: return "BTA_MCE_MNS_REG_EVT";
    case BTA_MCE_CONNECT_REQ_EVT: return "BTA_MCE_CONNECT_REQ_EVT";
    case BTA_MCE_CONNECT_IND_EVT: return "BTA_MCE_CONNECT_IND_EVT";
    case BTA_MCE_GET_MAS_INSTANCE_INFO_REQ_EVT: return "BTA_MCE_GET_MAS_INSTANCE_INFO_REQ_EVT";
    case BTA_MCE_SET_PATH_IND_EVT: return "BTA_MCE_SET_PATH_IND_EVT";
    case BTA_MCE_GET_FOLDER_LISTING_IND_EVT: return "BTA_MCE_GET_FOLDER_LISTING_IND_EVT";
    case BTA_MCE_GET_MSG_LISTING_REQ_EVT: return "BTA_MCE_GET_MSG_LISTING_REQ_EVT";
    case BTA_MCE_GET_MSG_LISTING_IND_EVT: return "BTA_MCE_GET_MSG_LISTING_IND_EVT";
    case BTA_MCE_GET_MSG_REQ_EVT: return "BTA_MCE_GET_MSG_REQ_EVT";
    case BTA_MCE_GET_MSG_IND_EVT: return "BTA_MCE_GET_MSG_IND_EVT";
    case BTA_MCE_SET_NOTIFICATION_IND_EVT: return "BTA_MCE_SET_NOTIFICATION_IND_EVT";
    case BTA_MCE_DISCONNECT_REQ_EVT: return "BTA_MCE_DISCONNECT_REQ_EVT";
    case BTA_MCE_DISCONNECT_IND_EVT: return "BTA_MCE_DISCONNECT_IND_EVT";
    case BTA_MCE_DISCONNECT_MNS_IND_EVT: return "BTA_MCE_DISCONNECT_MNS_IND_EVT";
    case BTA_MCE_CONN_STATE_CHG_EVT: return "BTA_MCE_CONN_STATE_CHG_EVT";
    case BTA_MCE_INTERRUPT_IND_EVT: return "BTA_MCE_INTERRUPT_IND_EVT";
    case BTA_MCE_NEW_MSG_IND_EVT: return "BTA_MCE_NEW_MSG_IND_EVT";
    case BTA_MCE_TIMEOUT_IND_EVT: return "BTA_MCE_TIMEOUT_IND_EVT";
    case BTA_MCE_MNS_DISCONN_REQ_EVT: return "BTA_MCE_MNS_DISCONN_REQ_EVT";
    case BTA_MCE_SEND_MSG_IND_EVT: return "BTA_MCE_SEND_MSG_IND_EVT";
    case BTA_MCE_DELETE_MSG_IND_EVT: return "BTA_MCE_DELETE_MSG_IND_EVT";
    case BTA_MCE_CHG_READ_STATUS_IND_EVT: return "BTA_MCE_CHG_READ_STATUS_IND_EVT";
    case BTIF_MCE_CONNECT_REQ_EVT: return "BTIF_MCE_CONNECT_REQ_EVT";
    case BTIF_MCE_DISCONNECT_REQ_EVT: return "BTIF_MCE_DISCONNECT_REQ_EVT";
    case BTIF_MCE_INTERRUPT_REQ_EVT: return "BTIF_MCE_INTERRUPT_REQ_EVT";
    case BTIF_MCE_DOWNLOAD_ALL_REQ_EVT: return "BTIF_MCE_DOWNLOAD_ALL_REQ_EVT";
    case BTIF_MCE_SET_NOTIFICATION_REQ_EVT: return "BTIF_MCE_SET_NOTIFICATION_REQ_EVT";
    case BTIF_MCE_SEND_MESSAGE_REQ_EVT: return "BTIF_MCE_SEND_MESSAGE_REQ_EVT";
    case BTIF_SM_ENTER_EVT: return "BTIF_SM_ENTER_EVT";
    case BTIF_SM_EXIT_EVT: return "BTIF_SM_EXIT_EVT";
    default:
      BTIF_TRACE_DEBUG("%s's event= %d", __func__, static_cast<int>(event));
      return "UNKNOWN_EVENT";
  }
}

/* ---- BTIF task: reports and helpers ---- */

void report_state(int state, int reason) {
  HAL_MCE_CBACK(btmce_connection_state_cb, btif_mce_cb.peer, state, reason);
}

void change_state(int state) { btif_sm_change_state(btif_mce_cb.sm, state); }

void dispatch(uint32_t event, void *p_data = nullptr) { btif_sm_dispatch(btif_mce_cb.sm, event, p_data); }

int current_state() { return btif_sm_get_state(btif_mce_cb.sm); }

void advance_queue() { btif_queue_advance(btif_mce_cb.peer, kUuidMas); }

void set_notification_request(uint8_t on) {
  self_required.notification = on;
  notify_requested = on != 0;
}

void set_registered(uint8_t on) {
  btif_mce_cb.registered = on;
  registered_peer = on ? addr_word(btif_mce_cb.peer) : 0;
  notify_registered = on != 0;
}

// The pending operation could not start: its report with `status`, its
// flag cleared.
void fail_pending(const uint8_t *peer, int status) {
  tBTIF_MCE_REQUIRED &r = self_required;
  const int handle_len = static_cast<int>(strlen(r.handle));
  if (r.notification) {
    set_notification_request(0);
    HAL_MCE_CBACK(btmce_register_notify_cb, peer, BTMCE_NOTIFY_NOT_STARTED);
  } else if (r.download_all || r.download_one) {
    r.download_all = 0;
    r.download_one = 0;
    HAL_MCE_CBACK(btmce_download_msg_cb, peer, status);
  } else if (r.send) {
    r.send = 0;
    HAL_MCE_CBACK(btmce_send_msg_cb, peer, "", 0, status);
  } else if (r.del) {
    r.del = 0;
    HAL_MCE_CBACK(btmce_delete_msg_cb, peer, r.handle, handle_len, status);
  } else if (r.chg_read) {
    r.chg_read = 0;
    HAL_MCE_CBACK(btmce_chg_read_status_cb, peer, r.handle, handle_len, status);
  }
}

void update_param() {
  const tBTIF_MCE_REQUIRED &r = self_required;
  BTA_MceUpdateParam(r.handle, r.msg_type, r.folder, r.detail, r.download_all, r.download_one, r.notification, r.del,
                     r.chg_read, r.read_value, r.max_list_count);
}

void download_one() {
  const tBTIF_MCE_REQUIRED &r = self_required;
  BTA_MceDownloadOneMsg(r.handle, r.msg_type, r.folder, r.detail, r.download_all, r.download_one);
}

void btif_mce_connection_evt(int state, int reason) {
  if (!addr_is_zero(btif_mce_cb.peer)) HAL_MCE_CBACK(btmce_connection_state_cb, btif_mce_cb.peer, state, reason);
  if (!(is_support_map && is_response)) {
    change_state(BTIF_MCE_STATE_DISCONNECTED);
    is_response = true;
  }
}

void to_connected_reporting(int reason) {
  if (btif_mce_cb.registered) {
    change_state(BTIF_MCE_STATE_CONNECTED_MNS);
    report_state(BTMCE_STATE_CONNECTED_MNS, reason);
  } else {
    change_state(BTIF_MCE_STATE_CONNECTED);
    report_state(BTMCE_STATE_CONNECTED, reason);
  }
}

/* ---- BTIF task: the seven states ---- */

// The module's events 0 to 15 and 17, which most states take without
// doing anything.
bool quiet_module_event(btif_sm_event_t event) {
  return event <= BTA_MCE_DISCONNECT_IND_EVT || event == BTA_MCE_CONN_STATE_CHG_EVT;
}

// An event a state has no row for: taken quietly, or logged as unhandled.
bool taken_or_unhandled(const char *func, btif_sm_event_t event, bool quiet) {
  if (quiet) return true;
  BTIF_TRACE_WARNING("%s : unhandled event:%s", func, dump_mce_sm_event_name(event));
  return false;
}

bool btif_mce_state_disconnected_handler(btif_sm_event_t event, void *p_data, void *) {
  BTIF_TRACE_DEBUG("%s event:%s", __func__, dump_mce_sm_event_name(event));
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      if (self_required.notification) {
        set_notification_request(0);
        HAL_MCE_CBACK(btmce_register_notify_cb, btif_mce_cb.peer, BTMCE_NOTIFY_ENDED);
      }
      if (self_required.download_all || self_required.download_one) {
        self_required.download_all = 0;
        self_required.download_one = 0;
        HAL_MCE_CBACK(btmce_download_msg_cb, btif_mce_cb.peer, BTMCE_STATUS_ENDED);
      }
      memset(btif_mce_cb.peer, 0, BD_ADDR_LEN);
      btif_mce_cb.state = BTIF_MCE_STATE_DISCONNECTED;
      btif_mce_cb.flags = 0;
      set_registered(0);
      is_get_folder_first = true;
      if (btif_mce_cb.cleanup_pending) {
        BTA_MceCleanup();
        btif_mce_cb.cleanup_pending = 0;
      }
      break;
    case BTIF_MCE_CONNECT_REQ_EVT:
      if (is_enable_map) {
        change_state(BTIF_MCE_STATE_CONNECTING);
        BTA_MceGetRemoteMasInstances(static_cast<const uint8_t *>(p_data));
      }
      break;
    case BTIF_MCE_DISCONNECT_REQ_EVT:
    case BTIF_MCE_INTERRUPT_REQ_EVT:
      BTIF_TRACE_DEBUG("Do nothing in disconnected state.");
      break;
    case BTIF_SM_EXIT_EVT:
      break;
    default:
      return taken_or_unhandled(__func__, event, quiet_module_event(event));
  }
  return true;
}

bool btif_mce_state_connecting_handler(btif_sm_event_t event, void *p_data, void *) {
  BTIF_TRACE_DEBUG("%s event:%s", __func__, dump_mce_sm_event_name(event));
  const tBTIF_MCE_REQUIRED &r = self_required;
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      btif_mce_cb.state = BTIF_MCE_STATE_CONNECTING;
      btif_mce_cb.open_issued = false;
      report_state(BTMCE_STATE_CONNECTING, BTMCE_REASON_NORMAL);
      break;
    case BTIF_MCE_CONNECT_REQ_EVT:
      btif_mce_cb.open_issued = true;
      BTA_MceOpen(static_cast<const uint8_t *>(p_data), r.msg_type, r.folder, r.detail, r.download_all, r.handle,
                  r.download_one, r.notification, r.del, r.chg_read, r.read_value, r.max_list_count);
      break;
    case BTA_MCE_CONNECT_IND_EVT: {
      const auto *p = static_cast<const tBTA_MCE *>(p_data);
      btif_mce_cb.obx_handle = static_cast<uint8_t>(p->conn.handle);
      update_param();
      if (p->conn.status == BTA_MCE_FAIL) {
        report_state(BTMCE_STATE_DISCONNECTED, BTMCE_REASON_OPEN_FAILED);
        change_state(BTIF_MCE_STATE_DISCONNECTED);
      } else {
        report_state(BTMCE_STATE_CONNECTED, BTMCE_REASON_NORMAL);
        change_state(BTIF_MCE_STATE_CONNECTED);
      }
      break;
    }
    case BTIF_MCE_DISCONNECT_REQ_EVT:
      BTIF_TRACE_DEBUG("Action forbidden in connecting state.");
      break;
    case BTIF_MCE_INTERRUPT_REQ_EVT:
      BTIF_TRACE_DEBUG("Do nothing in connecting state.");
      break;
    case BTIF_SM_EXIT_EVT:
      break;
    default:
      return taken_or_unhandled(__func__, event, quiet_module_event(event));
  }
  return true;
}

// Nothing leads into this state; it only turns requests away.
bool btif_mce_state_disconnecting_handler(btif_sm_event_t event, void *, void *) {
  BTIF_TRACE_DEBUG("%s event:%s", __func__, dump_mce_sm_event_name(event));
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      btif_mce_cb.state = BTIF_MCE_STATE_DISCONNECTING;
      break;
    case BTIF_MCE_CONNECT_REQ_EVT:
      advance_queue();
      BTIF_TRACE_DEBUG("Action forbidden in disconnecting state.");
      break;
    case BTIF_MCE_DISCONNECT_REQ_EVT:
      BTIF_TRACE_DEBUG("Action forbidden in disconnecting state.");
      break;
    case BTIF_MCE_INTERRUPT_REQ_EVT:
      BTIF_TRACE_DEBUG("Do nothing in disconnecting state.");
      break;
    case BTIF_SM_EXIT_EVT:
      break;
    default:
      return taken_or_unhandled(__func__, event, quiet_module_event(event));
  }
  return true;
}

bool btif_mce_state_connected_handler(btif_sm_event_t event, void *p_data, void *) {
  BTIF_TRACE_DEBUG("%s event:%s", __func__, dump_mce_sm_event_name(event));
  tBTIF_MCE_REQUIRED &r = self_required;
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      if (btif_mce_cb.registered) {
        set_registered(0);
        set_notification_request(0);
        HAL_MCE_CBACK(btmce_register_notify_cb, btif_mce_cb.peer, BTMCE_NOTIFY_OFF);
      }
      btif_mce_cb.state = BTIF_MCE_STATE_CONNECTED;
      btif_mce_cb.cleanup_pending = 1;
      if (r.notification)
        dispatch(BTIF_MCE_SET_NOTIFICATION_REQ_EVT);
      else if (r.download_all)
        dispatch(BTIF_MCE_DOWNLOAD_ALL_REQ_EVT);
      else if (r.download_one)
        dispatch(BTIF_MCE_DOWNLOAD_ONE_REQ_EVT);
      else if (r.send)
        dispatch(BTIF_MCE_SEND_MESSAGE_REQ_EVT);
      else if (r.del)
        dispatch(BTIF_MCE_DELETE_REQ_EVT);
      else if (r.chg_read)
        dispatch(BTIF_MCE_CHG_READ_STATUS_REQ_EVT);
      break;
    case BTA_MCE_CONNECT_IND_EVT: {
      const auto *p = static_cast<const tBTA_MCE *>(p_data);
      btif_mce_cb.obx_handle = static_cast<uint8_t>(p->conn.handle);
      report_state(p->conn.state, p->conn.reason);
      if (r.notification)
        dispatch(BTIF_MCE_SET_NOTIFICATION_REQ_EVT);
      else if (r.disconnect)
        dispatch(BTIF_MCE_DOWNLOAD_ALL_REQ_EVT);
      else if (r.download_one)
        dispatch(BTIF_MCE_DOWNLOAD_ONE_REQ_EVT);
      break;
    }
    case BTA_MCE_GET_MSG_IND_EVT:
      report_state(BTMCE_STATE_CONNECTED, BTMCE_REASON_DOWNLOAD_DONE);
      break;
    case BTA_MCE_SET_NOTIFICATION_IND_EVT:
      if (r.notification) {
        report_state(BTMCE_STATE_CONNECTED_MNS, BTMCE_REASON_NORMAL);
        change_state(BTIF_MCE_STATE_CONNECTED_MNS);
      }
      break;
    case BTIF_MCE_CONNECT_REQ_EVT:
      if (r.send || r.del || r.chg_read) {
        is_get_folder_first = true;
        // The module still holds the operation flags of the connection's
        // first request: without the new ones its walk would run that
        // request again instead of this one.
        update_param();
        dispatch(r.send ? BTIF_MCE_SEND_MESSAGE_REQ_EVT
                        : (r.del ? BTIF_MCE_DELETE_REQ_EVT : BTIF_MCE_CHG_READ_STATUS_REQ_EVT));
      }
      advance_queue();
      break;
    case BTIF_MCE_DISCONNECT_REQ_EVT:
      if (r.disconnect) BTA_MceDisconnect(btif_mce_cb.obx_handle);
      break;
    case BTIF_MCE_INTERRUPT_REQ_EVT:
      BTIF_TRACE_DEBUG("Do nothing in connected state.");
      break;
    case BTIF_MCE_DOWNLOAD_ALL_REQ_EVT:
    case BTIF_MCE_SEND_MESSAGE_REQ_EVT:
    case BTIF_MCE_DELETE_REQ_EVT:
    case BTIF_MCE_CHG_READ_STATUS_REQ_EVT:
      BTA_MceFolderListing(btif_mce_cb.obx_handle, 1);
      break;
    case BTIF_MCE_DOWNLOAD_ONE_REQ_EVT:
      download_one();
      break;
    case BTIF_MCE_SET_NOTIFICATION_REQ_EVT:
      BTA_MceRegNotification(btif_mce_cb.obx_handle, 1);
      break;
    case BTA_MCE_DISCONNECT_IND_EVT:
    case BTIF_SM_EXIT_EVT:
      break;
    default:
      return taken_or_unhandled(__func__, event, false);
  }
  return true;
}

bool btif_mce_state_connected_mns_handler(btif_sm_event_t event, void *p_data, void *) {
  BTIF_TRACE_DEBUG("%s event:%s", __func__, dump_mce_sm_event_name(event));
  const tBTIF_MCE_REQUIRED &r = self_required;
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      btif_mce_cb.state = BTIF_MCE_STATE_CONNECTED_MNS;
      set_registered(1);
      is_get_folder_first = true;
      break;
    case BTA_MCE_GET_MSG_IND_EVT:
      report_state(BTMCE_STATE_CONNECTED_MNS, BTMCE_REASON_DOWNLOAD_DONE);
      break;
    case BTIF_MCE_CONNECT_REQ_EVT:
      memcpy(btif_mce_cb.peer, static_cast<const uint8_t *>(p_data), BD_ADDR_LEN);
      update_param();
      if (r.download_all)
        dispatch(BTIF_MCE_DOWNLOAD_ALL_REQ_EVT);
      else if (r.download_one)
        dispatch(BTIF_MCE_DOWNLOAD_ONE_REQ_EVT);
      else
        dispatch(BTIF_MCE_SEND_MESSAGE_REQ_EVT);
      advance_queue();
      break;
    case BTIF_MCE_DISCONNECT_REQ_EVT:
      BTA_MceRegNotification(btif_mce_cb.obx_handle, 0);
      break;
    case BTIF_MCE_INTERRUPT_REQ_EVT:
      BTIF_TRACE_DEBUG("Do nothing in connected_mns state.");
      break;
    case BTIF_MCE_DOWNLOAD_ALL_REQ_EVT:
    case BTIF_MCE_SEND_MESSAGE_REQ_EVT:
      BTA_MceFolderListing(btif_mce_cb.obx_handle, 1);
      break;
    case BTIF_MCE_DOWNLOAD_ONE_REQ_EVT:
      download_one();
      break;
    case BTIF_SM_EXIT_EVT:
      break;
    default:
      return taken_or_unhandled(__func__, event, quiet_module_event(event));
  }
  return true;
}

bool btif_mce_state_download_handler(btif_sm_event_t event, void *, void *) {
  BTIF_TRACE_DEBUG("%s event:%s", __func__, dump_mce_sm_event_name(event));
  tBTIF_MCE_REQUIRED &r = self_required;
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      btif_mce_cb.state = BTIF_MCE_STATE_DOWNLOADING;
      break;
    case BTIF_SM_EXIT_EVT:
      r.download_all = 0;
      r.download_one = 0;
      break;
    case BTIF_MCE_CONNECT_REQ_EVT:
      BTIF_TRACE_DEBUG("Do nothing in download state.");
      advance_queue();
      break;
    case BTIF_MCE_DISCONNECT_REQ_EVT:
      if (btif_mce_cb.registered && !r.disconnect) {
        change_state(BTIF_MCE_STATE_CONNECTED_MNS);
        report_state(BTMCE_STATE_CONNECTED_MNS, BTMCE_REASON_INTERRUPTED);
      } else {
        change_state(BTIF_MCE_STATE_CONNECTED);
        report_state(BTMCE_STATE_CONNECTED, BTMCE_REASON_INTERRUPTED);
      }
      break;
    case BTIF_MCE_INTERRUPT_REQ_EVT:
      BTA_MceInterrupt(btif_mce_cb.obx_handle);
      break;
    default:
      return taken_or_unhandled(
          __func__, event,
          quiet_module_event(event) || event == BTA_MCE_INTERRUPT_IND_EVT || event == BTA_MCE_SEND_MSG_IND_EVT);
  }
  return true;
}

bool btif_mce_state_upload_handler(btif_sm_event_t event, void *p_data, void *) {
  BTIF_TRACE_DEBUG("%s event:%s", __func__, dump_mce_sm_event_name(event));
  tBTIF_MCE_REQUIRED &r = self_required;
  switch (event) {
    case BTIF_SM_ENTER_EVT:
      btif_mce_cb.state = BTIF_MCE_STATE_UPLOADING;
      break;
    case BTIF_SM_EXIT_EVT:
      r.send = 0;
      r.del = 0;
      r.chg_read = 0;
      break;
    case BTA_MCE_SEND_MSG_IND_EVT:
    case BTA_MCE_DELETE_MSG_IND_EVT:
    case BTA_MCE_CHG_READ_STATUS_IND_EVT: {
      const auto *p = static_cast<const tBTA_MCE *>(p_data);
      const int status = p->hdr.status != 0 ? BTMCE_STATUS_FAIL : BTMCE_STATUS_SUCCESS;
      if (event == BTA_MCE_SEND_MSG_IND_EVT) {
        const int len = static_cast<int>(strnlen(p->push.number, BTA_MCE_NUMBER_LEN));
        HAL_MCE_CBACK(btmce_send_msg_cb, btif_mce_cb.peer, p->push.number, len, status);
      } else {
        const int len = static_cast<int>(strnlen(p->msg_status.handle, BTA_MCE_HANDLE_LEN));
        if (event == BTA_MCE_DELETE_MSG_IND_EVT)
          HAL_MCE_CBACK(btmce_delete_msg_cb, btif_mce_cb.peer, p->msg_status.handle, len, status);
        else
          HAL_MCE_CBACK(btmce_chg_read_status_cb, btif_mce_cb.peer, p->msg_status.handle, len, status);
      }
      to_connected_reporting(BTMCE_REASON_NORMAL);
      break;
    }
    case BTA_MCE_INTERRUPT_IND_EVT:
    case BTIF_MCE_DISCONNECT_REQ_EVT:
    case BTIF_MCE_INTERRUPT_REQ_EVT:
      to_connected_reporting(BTMCE_REASON_INTERRUPTED);
      break;
    default:
      return taken_or_unhandled(__func__, event, false);
  }
  return true;
}

const btif_sm_handler_fn btif_mce_state_handlers[] = {
    btif_mce_state_disconnected_handler, btif_mce_state_connecting_handler, btif_mce_state_disconnecting_handler,
    btif_mce_state_connected_handler,    btif_mce_state_connected_mns_handler, btif_mce_state_download_handler,
    btif_mce_state_upload_handler,
};

/* ---- BTIF task: the module's copied events ---- */

void btif_mce_handle_event(uint32_t event, tBTA_MCE *p_data) { dispatch(event, p_data); }

void btif_mce_mas_discovery_comp_evt(const tBTA_MCE_DISC *p_disc) {
  is_support_map = p_disc->num_mas > 0;
  if (!is_support_map) {
    btif_mce_connection_evt(BTMCE_STATE_DISCONNECTED, BTMCE_REASON_NO_MAS);
  } else {
    BD_ADDR peer;
    memcpy(peer, p_disc->bd_addr, BD_ADDR_LEN);
    dispatch(BTIF_MCE_CONNECT_REQ_EVT, peer);
  }
}

void free_item(tBTA_MCE_MSG_ITEM *p_item) {
  if (p_item->field[BTA_MCE_F_HANDLE].p != nullptr) GKI_freebuf(p_item->field[BTA_MCE_F_HANDLE].p);
  if (p_item->p_body != nullptr) GKI_freebuf(p_item->p_body);
  p_item->field[BTA_MCE_F_HANDLE].p = nullptr;
  p_item->p_body = nullptr;
}

void btif_mce_parse_msg_evt(tBTA_MCE_MSG_ITEM *p_item) {
  btmce_msg_item_t item;
  memset(&item, 0, sizeof(item));
  for (int i = 0; i < BTMCE_NUM_FIELDS; ++i) {
    item.field[i].p = p_item->field[i].p;
    item.field[i].len = p_item->field[i].len;
  }
  item.msg_type = p_item->msg_type;
  item.folder = p_item->folder;
  item.p_body = p_item->p_body;
  item.body_len = p_item->body_len;
  item.read = p_item->read;
  item.index = p_item->index;
  item.last = p_item->last;
  item.total = p_item->total;
  HAL_MCE_CBACK(btmce_recv_msg_cb, p_item->bd_addr, &item, p_item->total);
  free_item(p_item);
}

void btif_mce_parse_new_msg_evt(const tBTA_MCE_NEW_MSG *p) {
  const int len = p->handle_len <= BTA_MCE_HANDLE_LEN ? p->handle_len : BTA_MCE_HANDLE_LEN;
  HAL_MCE_CBACK(btmce_recv_new_msg_cb, p->bd_addr, p->report_type, p->handle, len, p->msg_type, p->folder);
}

// A session with a phone other than `peer` is being set up or running.
bool session_with_other(const uint8_t *peer) {
  return current_state() != BTIF_MCE_STATE_DISCONNECTED && !addr_is_zero(btif_mce_cb.peer) &&
         addr_word(btif_mce_cb.peer) != addr_word(peer);
}

void handle_open_evt(tBTA_MCE *p) {
  if (p->hdr.status != 0 && session_with_other(p->hdr.bd_addr)) {
    // Another phone's open, refused while this session holds the one
    // connection: it fails alone, reported for its own peer.
    HAL_MCE_CBACK(btmce_connection_state_cb, p->hdr.bd_addr, BTMCE_STATE_DISCONNECTED, BTMCE_REASON_OPEN_FAILED);
    btif_queue_advance(p->hdr.bd_addr, kUuidMas);
  } else if (p->hdr.status != 0) {
    btif_mce_connection_evt(BTMCE_STATE_DISCONNECTED, BTMCE_REASON_OPEN_FAILED);
    change_state(BTIF_MCE_STATE_DISCONNECTED);
    btif_queue_advance(p->hdr.bd_addr, kUuidMas);
  } else {
    btif_mce_handle_event(BTA_MCE_OPEN_EVT, p);
  }
}

void btif_mce_upstreams_evt(uint16_t event, char *p_param) {
  auto *p = reinterpret_cast<tBTA_MCE *>(p_param);
  BTIF_TRACE_EVENT("%s: %s", __func__, dump_mce_sm_event_name(event));
  if (btif_mce_cb.sm == nullptr) {
    // Cleaned up: what the event carries is freed, nothing is reported.
    if (event == BTA_MCE_GET_MSG_IND_EVT && p->msg.status == 0 && !p->msg.last) free_item(&p->msg);
    if (event == BTA_MCE_ENABLE_EVT) is_enable_map = true;
    // An open asked for before the cleanup: its connection is closed.
    if (event == BTA_MCE_CONNECT_IND_EVT && p->conn.status == 0) BTA_MceDisconnect(p->conn.handle);
    return;
  }
  switch (event) {
    case BTA_MCE_ENABLE_EVT:
      is_enable_map = true;
      break;
    case BTA_MCE_MAS_DISCOVERY_COMP_EVT:
      if (session_with_other(p->disc.bd_addr)) {
        // Another phone's look-up: the session with this one goes on.
        BTIF_TRACE_DEBUG("%s: discovery of another phone", __func__);
        break;
      }
      if (p->disc.status == BTA_MCE_FAIL || p->disc.num_mas <= 0) fail_pending(p->disc.bd_addr, 2);
      btif_mce_mas_discovery_comp_evt(&p->disc);
      btif_queue_advance(p->disc.bd_addr, kUuidMas);
      handle_open_evt(p);
      break;
    case BTA_MCE_OPEN_EVT:
      handle_open_evt(p);
      break;
    case BTA_MCE_CONNECT_REQ_EVT:
      btif_mce_connection_evt(p->conn.state, p->conn.reason);
      break;
    case BTA_MCE_CONNECT_IND_EVT:
      btif_mce_handle_event(event, p);
      break;
    case BTA_MCE_SET_PATH_IND_EVT:
    case BTA_MCE_GET_MSG_LISTING_IND_EVT:
    case BTA_MCE_SET_NOTIFICATION_IND_EVT:
      if (p->hdr.status != 0)
        btif_mce_handle_event(BTIF_MCE_DISCONNECT_REQ_EVT, p);
      else if (event == BTA_MCE_SET_NOTIFICATION_IND_EVT)
        btif_mce_handle_event(event, p);
      break;
    case BTA_MCE_GET_FOLDER_LISTING_IND_EVT:
      if (p->hdr.status != 0) {
        if (self_required.send) {
          self_required.send = 0;
          HAL_MCE_CBACK(btmce_send_msg_cb, btif_mce_cb.peer, "", 0, BTMCE_STATUS_ENDED);
        }
        btif_mce_handle_event(BTIF_MCE_DISCONNECT_REQ_EVT, p);
      } else if (current_state() != BTIF_MCE_STATE_DOWNLOADING && is_get_folder_first) {
        const tBTIF_MCE_REQUIRED &r = self_required;
        int next = -1;
        if (r.download_all || r.download_one)
          next = BTIF_MCE_STATE_DOWNLOADING;
        else if (r.send || r.del || r.chg_read)
          next = BTIF_MCE_STATE_UPLOADING;
        else if (r.disconnect)
          next = BTIF_MCE_STATE_CONNECTED;
        if (next >= 0) {
          change_state(next);
          btif_mce_connection_evt(next, BTMCE_REASON_NORMAL);
        }
        is_get_folder_first = false;
      }
      break;
    case BTA_MCE_GET_MSG_IND_EVT:
      if (p->msg.status != 0) {
        btif_mce_handle_event(BTIF_MCE_DISCONNECT_REQ_EVT, p);
      } else if (p->msg.last) {
        change_state(btif_mce_cb.registered ? BTIF_MCE_STATE_CONNECTED_MNS : BTIF_MCE_STATE_CONNECTED);
        btif_mce_handle_event(event, p);
      } else {
        btif_mce_parse_msg_evt(&p->msg);
      }
      break;
    case BTA_MCE_DISCONNECT_REQ_EVT:
      btif_mce_connection_evt(p->conn.state, p->conn.reason);
      break;
    case BTA_MCE_DISCONNECT_IND_EVT:
      is_response = false;
      btif_mce_connection_evt(p->conn.state, p->conn.reason);
      break;
    case BTA_MCE_DISCONNECT_MNS_IND_EVT:
      change_state(BTIF_MCE_STATE_CONNECTED);
      btif_mce_handle_event(BTIF_MCE_DISCONNECT_REQ_EVT, p);
      btif_mce_connection_evt(p->conn.state, p->conn.reason);
      break;
    case BTA_MCE_INTERRUPT_IND_EVT:
      if (current_state() == BTIF_MCE_STATE_DOWNLOADING) btif_mce_handle_event(BTIF_MCE_DISCONNECT_REQ_EVT, p);
      break;
    case BTA_MCE_NEW_MSG_IND_EVT:
      btif_mce_parse_new_msg_evt(&p->new_msg);
      break;
    case BTA_MCE_TIMEOUT_IND_EVT:
      btif_mce_handle_event(BTIF_MCE_DISCONNECT_REQ_EVT, p);
      break;
    case BTA_MCE_MNS_DISCONN_REQ_EVT:
      if (btif_mce_cb.state != BTIF_MCE_STATE_DISCONNECTED) {
        change_state(BTIF_MCE_STATE_CONNECTED);
        p->conn.state = BTMCE_STATE_CONNECTED;
        p->conn.reason = BTMCE_REASON_MNS_CLOSED;
        btif_mce_connection_evt(p->conn.state, p->conn.reason);
      }
      break;
    case BTA_MCE_SEND_MSG_IND_EVT:
    case BTA_MCE_DELETE_MSG_IND_EVT:
    case BTA_MCE_CHG_READ_STATUS_IND_EVT:
      btif_mce_handle_event(event, p);
      break;
    case BTA_MCE_GET_MSG_LISTING_REQ_EVT:
    case BTA_MCE_GET_MSG_REQ_EVT:
      BTIF_TRACE_DEBUG("%s event: %d", __func__, event);
      break;
    default:
      BTIF_TRACE_WARNING("%s unhandle event: %d", __func__, event);
      break;
  }
}

/* ---- BTIF task: the posted requests ---- */

enum : uint16_t {
  REQ_INIT = 1,
  REQ_CLEANUP,
  REQ_DOWNLOAD_ALL,
  REQ_DOWNLOAD_ONE,
  REQ_NOTIFY_ON,
  REQ_NOTIFY_OFF,
  REQ_NOTIFY_OFF_UNREGISTERED,
  REQ_NOTIFY_CLEAR,
  REQ_SEND,
  REQ_DELETE,
  REQ_CHG_READ,
  REQ_INTERRUPT,
  REQ_DISCONNECT_ALL,
};

// A request with its arguments; a send's text follows the record.
struct btif_mce_req_t {
  BD_ADDR peer;
  uint8_t msg_type;
  uint8_t folder;
  uint8_t detail;
  uint8_t value;
  uint16_t max_list_count;
  char handle[kMaxHandleLen + 1];
  uint8_t handle_len;
  char number[kMaxNumberLen + 1];
  uint8_t number_len;
  uint16_t text_len;
  char text[1];
};

int connect_int(BD_ADDR bd_addr, uint16_t, bool skip) {
  if (!skip && btif_mce_cb.sm == nullptr) {
    // Cleaned up: a request that reached the queue after the cleanup took
    // the others out leaves it at once.
    btif_queue_advance(bd_addr, kUuidMas);
    return BT_STATUS_SUCCESS;
  }
  if (!skip) {
    // A phone being connected keeps the session: another phone's start
    // only asks for its own open.
    const bool other = session_with_other(bd_addr);
    const int state = current_state();
    if (state == BTIF_MCE_STATE_CONNECTING && btif_mce_cb.open_issued && !other) {
      // The phone is being opened already: the recorded request runs on
      // that open, and a second one would be refused.
      btif_queue_advance(bd_addr, kUuidMas);
      return BT_STATUS_SUCCESS;
    }
    if (other && (state == BTIF_MCE_STATE_CONNECTED || state == BTIF_MCE_STATE_DOWNLOADING ||
                  state == BTIF_MCE_STATE_UPLOADING)) {
      // The running session keeps its phone: the other phone's request
      // fails alone, reported for its own peer.
      HAL_MCE_CBACK(btmce_connection_state_cb, bd_addr, BTMCE_STATE_DISCONNECTED, BTMCE_REASON_OPEN_FAILED);
      btif_queue_advance(bd_addr, kUuidMas);
      return BT_STATUS_SUCCESS;
    }
    if (!(state == BTIF_MCE_STATE_CONNECTING && other)) memcpy(btif_mce_cb.peer, bd_addr, BD_ADDR_LEN);
    BD_ADDR peer;
    memcpy(peer, bd_addr, BD_ADDR_LEN);
    dispatch(BTIF_MCE_CONNECT_REQ_EVT, peer);
  } else {
    fail_pending(bd_addr, 2);
    HAL_MCE_CBACK(btmce_connection_state_cb, bd_addr, BTMCE_STATE_DISCONNECTED, BTMCE_REASON_SKIPPED);
  }
  return BT_STATUS_SUCCESS;
}

void clear_required() {
  memset(&self_required, 0, sizeof(self_required));
  self_required.msg_type = BTA_MCE_MSG_MMS;
  self_required.max_list_count = 256;
  notify_requested = false;
}

void clear_for_notification() {
  tBTIF_MCE_REQUIRED &r = self_required;
  memset(r.handle, 0, sizeof(r.handle));
  r.detail = 0;
  r.download_all = 0;
  r.download_one = 0;
  r.disconnect = 0;
}

void set_handle(const btif_mce_req_t *q) {
  memset(self_required.handle, 0, sizeof(self_required.handle));
  memcpy(self_required.handle, q->handle, q->handle_len);
}

void btif_mce_request_evt(uint16_t event, char *p_param) {
  const auto *q = reinterpret_cast<const btif_mce_req_t *>(p_param);
  tBTIF_MCE_REQUIRED &r = self_required;
  if (event == REQ_INIT) {
    clear_required();
    memset(&btif_mce_cb, 0, sizeof(btif_mce_cb));
    btif_mce_cb.sm = btif_sm_init(btif_mce_state_handlers, BTIF_MCE_STATE_DISCONNECTED, nullptr);
    return;
  }
  if (event == REQ_CLEANUP) {
    // No result will take this profile's requests out of the shared queue
    // now: every phone's are removed here.
    const BD_ADDR any_peer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    btif_queue_advance(any_peer, kUuidMas);
    // A session still open is closed, and the module's listing freed: its
    // one connection would otherwise stay taken.
    const int state = current_state();
    if (state != BTIF_MCE_STATE_DISCONNECTED && state != BTIF_MCE_STATE_CONNECTING && btif_mce_cb.obx_handle != 0)
      BTA_MceDisconnect(btif_mce_cb.obx_handle);
    if (btif_mce_cb.cleanup_pending) BTA_MceCleanup();
    btif_sm_shutdown(btif_mce_cb.sm);
    memset(&btif_mce_cb, 0, sizeof(btif_mce_cb));
    clear_required();
    set_registered(0);
    return;
  }
  if (btif_mce_cb.sm == nullptr) return;
  BD_ADDR peer;
  memcpy(peer, q->peer, BD_ADDR_LEN);
  switch (event) {
    case REQ_DOWNLOAD_ALL:
      r.msg_type = q->msg_type;
      r.folder = q->folder;
      r.detail = q->detail;
      r.max_list_count = q->max_list_count;
      r.download_all = 1;
      r.download_one = 0;
      r.disconnect = 0;
      break;
    case REQ_DOWNLOAD_ONE:
      set_handle(q);
      r.msg_type = q->msg_type;
      r.folder = q->folder;
      r.max_list_count = q->max_list_count;
      r.detail = 1;
      r.download_one = 1;
      r.download_all = 0;
      r.disconnect = 0;
      break;
    case REQ_NOTIFY_ON:
      clear_for_notification();
      set_notification_request(1);
      break;
    case REQ_NOTIFY_OFF:
      clear_for_notification();
      set_notification_request(0);
      dispatch(BTIF_MCE_DISCONNECT_REQ_EVT);
      break;
    case REQ_NOTIFY_OFF_UNREGISTERED:
      clear_for_notification();
      btif_queue_advance(peer, kUuidMas);
      break;
    case REQ_NOTIFY_CLEAR:
      clear_for_notification();
      break;
    case REQ_SEND:
      r.send = 1;
      r.download_all = 0;
      r.download_one = 0;
      r.del = 0;
      r.chg_read = 0;
      BTA_MceSendMsg(q->text, q->text_len, q->number, q->number_len);
      break;
    case REQ_DELETE:
      set_handle(q);
      r.folder = q->folder;
      r.del = 1;
      BTA_MceDeleteMsg(q->folder, q->handle, q->handle_len);
      break;
    case REQ_CHG_READ:
      set_handle(q);
      r.folder = q->folder;
      r.chg_read = 1;
      r.read_value = q->value != 0 ? 1 : 0;
      BTA_MceChgReadStatus(q->folder, q->handle, q->handle_len, r.read_value);
      break;
    case REQ_INTERRUPT:
      memset(r.handle, 0, sizeof(r.handle));
      r.detail = 0;
      r.download_all = 0;
      r.download_one = 0;
      r.disconnect = 0;
      dispatch(BTIF_MCE_INTERRUPT_REQ_EVT);
      break;
    case REQ_DISCONNECT_ALL:
      memset(r.handle, 0, sizeof(r.handle));
      r.disconnect = 1;
      r.detail = 0;
      r.download_all = 0;
      r.download_one = 0;
      dispatch(BTIF_MCE_DISCONNECT_REQ_EVT);
      break;
    default:
      break;
  }
}

/* ---- The caller's thread ---- */

int post(uint16_t req, const btif_mce_req_t &q) {
  const int len = static_cast<int>(offsetof(btif_mce_req_t, text)) + q.text_len + 1;
  return btif_transfer_context(btif_mce_request_evt, req, reinterpret_cast<char *>(const_cast<btif_mce_req_t *>(&q)),
                               len, nullptr);
}

// The record first, then the connect: both hand-overs from this thread
// reach the BTIF task in this order.
int post_queued(uint16_t req, const btif_mce_req_t &q) {
  const int status = post(req, q);
  if (status != BT_STATUS_SUCCESS) return status;
  return btif_queue_connect(kUuidMas, q.peer, connect_int);
}

int post_simple(uint16_t req, const uint8_t *bd_addr) {
  btif_mce_req_t q;
  memset(&q, 0, sizeof(q));
  if (bd_addr != nullptr) memcpy(q.peer, bd_addr, BD_ADDR_LEN);
  return post(req, q);
}

bool ready(const char *func) {
  if (initialised) return true;
  BTIF_TRACE_WARNING("%s: MAP client not initialized", func);
  return false;
}

int check_handle(const char *func, const char *handle, int len) {
  if (len <= 0 || handle == nullptr) {
    BTIF_TRACE_WARNING("%s's handle is empty", func);
    return BT_STATUS_FAIL;
  }
  if (len > kMaxHandleLen) {
    BTIF_TRACE_WARNING("%s's handle length is too large", func);
    return BT_STATUS_FAIL;
  }
  return BT_STATUS_SUCCESS;
}

void fill_handle(btif_mce_req_t &q, const char *handle, int len) {
  const size_t n = strnlen(handle, static_cast<size_t>(len));
  memcpy(q.handle, handle, n);
  q.handle_len = static_cast<uint8_t>(n);
}

int btif_mce_init(const bt_mce_callbacks_t *callbacks) {
  BTIF_TRACE_EVENT("%s", __func__);
  bool was = false;
  if (!initialised.compare_exchange_strong(was, true)) return BT_STATUS_DONE;
  bt_mce_callbacks = callbacks;
  btif_mce_req_t q;
  memset(&q, 0, sizeof(q));
  post(REQ_INIT, q);
  btif_enable_service(BTA_MCE_SERVICE_ID);
  return BT_STATUS_SUCCESS;
}

int get_remote_mas_instances(const uint8_t *bd_addr) {
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  BTA_MceGetRemoteMasInstances(bd_addr);
  return BT_STATUS_SUCCESS;
}

int btif_mce_download_all_msg(const uint8_t *bd_addr, int msg_type, int folder, int detail, int max_list_count) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (!ready(__func__)) return BT_STATUS_NOT_READY;
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  btif_mce_req_t q;
  memset(&q, 0, sizeof(q));
  memcpy(q.peer, bd_addr, BD_ADDR_LEN);
  q.msg_type = static_cast<uint8_t>(msg_type);
  q.folder = static_cast<uint8_t>(folder);
  q.detail = detail != 0 ? 1 : 0;
  q.max_list_count = static_cast<uint16_t>(max_list_count);
  return post_queued(REQ_DOWNLOAD_ALL, q);
}

int btif_mce_download_one_msg(const uint8_t *bd_addr, const char *handle, int handle_len, int msg_type, int folder,
                              int max_list_count) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (!ready(__func__)) return BT_STATUS_NOT_READY;
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  if (check_handle(__func__, handle, handle_len) != BT_STATUS_SUCCESS) return BT_STATUS_FAIL;
  btif_mce_req_t q;
  memset(&q, 0, sizeof(q));
  memcpy(q.peer, bd_addr, BD_ADDR_LEN);
  fill_handle(q, handle, handle_len);
  q.msg_type = static_cast<uint8_t>(msg_type);
  q.folder = static_cast<uint8_t>(folder);
  q.max_list_count = static_cast<uint16_t>(max_list_count);
  return post_queued(REQ_DOWNLOAD_ONE, q);
}

int btif_mce_reg_notification(const uint8_t *bd_addr, int on) {
  BTIF_TRACE_EVENT("%s on=%d", __func__, on);
  if (!ready(__func__)) return BT_STATUS_NOT_READY;
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  // Every branch first clears the handle and the detail, download and
  // disconnect flags.
  if (!is_enable_map) {
    post_simple(REQ_NOTIFY_CLEAR, bd_addr);
    return BT_STATUS_NOT_READY;
  }
  if (on) {
    if (notify_registered) {
      BTIF_TRACE_WARNING("%s already registered notification", __func__);
      post_simple(REQ_NOTIFY_CLEAR, bd_addr);
      return registered_peer == addr_word(bd_addr) ? BT_STATUS_DONE : BT_STATUS_NOT_READY;
    }
    // Seen at once by an off that follows; the BTIF task sets it again.
    notify_requested = true;
    btif_mce_req_t q;
    memset(&q, 0, sizeof(q));
    memcpy(q.peer, bd_addr, BD_ADDR_LEN);
    return post_queued(REQ_NOTIFY_ON, q);
  }
  if (!notify_requested) return post_simple(REQ_NOTIFY_CLEAR, bd_addr);
  if (!notify_registered) {
    BTIF_TRACE_WARNING("%s already unregistered notification", __func__);
    post_simple(REQ_NOTIFY_OFF_UNREGISTERED, bd_addr);
    return BT_STATUS_DONE;
  }
  notify_requested = false;
  return post_simple(REQ_NOTIFY_OFF, bd_addr);
}

int btif_mce_send_msg(const uint8_t *bd_addr, const char *text, int text_len, const char *number, int number_len) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (!ready(__func__)) return BT_STATUS_NOT_READY;
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  if (number_len <= 0 || number == nullptr) {
    BTIF_TRACE_WARNING("%s's target phone number is empty", __func__);
    return BT_STATUS_FAIL;
  }
  if (number_len > kMaxNumberLen) {
    BTIF_TRACE_WARNING("%s's target phone number is too long", __func__);
    return BT_STATUS_FAIL;
  }
  if (text_len < 0 || (text_len > 0 && text == nullptr) || text_len > 0xFFFF) return BT_STATUS_PARM_INVALID;
  const size_t size = offsetof(btif_mce_req_t, text) + static_cast<size_t>(text_len) + 1;
  auto *q = static_cast<btif_mce_req_t *>(calloc(1, size < sizeof(btif_mce_req_t) ? sizeof(btif_mce_req_t) : size));
  if (q == nullptr) return BT_STATUS_NOMEM;
  memcpy(q->peer, bd_addr, BD_ADDR_LEN);
  const size_t n = strnlen(number, static_cast<size_t>(number_len));
  memcpy(q->number, number, n);
  q->number_len = static_cast<uint8_t>(n);
  if (text_len > 0) memcpy(q->text, text, static_cast<size_t>(text_len));
  q->text_len = static_cast<uint16_t>(text_len);
  const int status = post_queued(REQ_SEND, *q);
  free(q);
  return status;
}

int btif_mce_delete_msg(const uint8_t *bd_addr, int folder, const char *handle, int handle_len) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (!ready(__func__)) return BT_STATUS_NOT_READY;
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  if (check_handle(__func__, handle, handle_len) != BT_STATUS_SUCCESS) return BT_STATUS_FAIL;
  btif_mce_req_t q;
  memset(&q, 0, sizeof(q));
  memcpy(q.peer, bd_addr, BD_ADDR_LEN);
  fill_handle(q, handle, handle_len);
  q.folder = static_cast<uint8_t>(folder);
  return post_queued(REQ_DELETE, q);
}

int btif_mce_chg_read_status(const uint8_t *bd_addr, int folder, const char *handle, int handle_len, int value) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (!ready(__func__)) return BT_STATUS_NOT_READY;
  if (bd_addr == nullptr) return BT_STATUS_PARM_INVALID;
  if (check_handle(__func__, handle, handle_len) != BT_STATUS_SUCCESS) return BT_STATUS_FAIL;
  btif_mce_req_t q;
  memset(&q, 0, sizeof(q));
  memcpy(q.peer, bd_addr, BD_ADDR_LEN);
  fill_handle(q, handle, handle_len);
  q.folder = static_cast<uint8_t>(folder);
  q.value = value != 0 ? 1 : 0;
  return post_queued(REQ_CHG_READ, q);
}

int btif_mce_interrupt(const uint8_t *bd_addr) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (!ready(__func__)) return BT_STATUS_NOT_READY;
  return post_simple(REQ_INTERRUPT, bd_addr);
}

int btif_mce_disconnect_all(const uint8_t *bd_addr) {
  BTIF_TRACE_EVENT("%s", __func__);
  if (!ready(__func__)) return BT_STATUS_NOT_READY;
  return post_simple(REQ_DISCONNECT_ALL, bd_addr);
}

int btif_mce_is_notification_req(void) { return notify_registered ? 1 : 0; }

void btif_mce_cleanup(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  bool was = true;
  if (!initialised.compare_exchange_strong(was, false)) return;
  btif_disable_service(BTA_MCE_SERVICE_ID);
  bt_mce_callbacks = nullptr;
  is_enable_map = false;
  notify_requested = false;
  btif_mce_req_t q;
  memset(&q, 0, sizeof(q));
  post(REQ_CLEANUP, q);
}

const btmce_interface_t mce_if = {
    sizeof(btmce_interface_t), btif_mce_init,        get_remote_mas_instances, btif_mce_download_all_msg,
    btif_mce_download_one_msg, btif_mce_reg_notification, btif_mce_send_msg,   btif_mce_delete_msg,
    btif_mce_chg_read_status,  btif_mce_interrupt,   btif_mce_disconnect_all,  btif_mce_is_notification_req,
    btif_mce_cleanup,
};

// The discovery record with each service name copied behind it.
size_t disc_copy_len(const tBTA_MCE_DISC *p) {
  size_t len = sizeof(tBTA_MCE);
  const int n = p->num_mas < 0 ? 0 : (p->num_mas > BTA_MCE_MAX_MAS_INST ? BTA_MCE_MAX_MAS_INST : p->num_mas);
  for (int i = 0; i < n; ++i)
    if (p->mas[i].p_srv_name != nullptr) len += (p->mas[i].srv_name_len & 0x0FFF) + 1u;
  return len;
}

}  // namespace

extern "C" {

void mas_discovery_comp_copy_cb(uint16_t, char *p_dest, char *p_src) {
  const auto *p_in = reinterpret_cast<const tBTA_MCE *>(p_src);
  auto *p_out = reinterpret_cast<tBTA_MCE *>(p_dest);
  memcpy(p_out, p_in, sizeof(tBTA_MCE));
  char *p_name = p_dest + sizeof(tBTA_MCE);
  const int n = p_in->disc.num_mas < 0 ? 0 : p_in->disc.num_mas;
  for (int i = 0; i < BTA_MCE_MAX_MAS_INST; ++i) {
    tBTA_MCE_MAS_INST &inst = p_out->disc.mas[i];
    if (i >= n || inst.p_srv_name == nullptr) {
      inst.p_srv_name = nullptr;
      inst.srv_name_len = i >= n ? 0 : inst.srv_name_len;
      continue;
    }
    const uint16_t len = inst.srv_name_len & 0x0FFF;
    memcpy(p_name, p_in->disc.mas[i].p_srv_name, len);
    p_name[len] = '\0';
    inst.p_srv_name = p_name;
    p_name += len + 1;
  }
}

void btif_mce_dm_cback(uint8_t event, tBTA_MCE *p_data, uint32_t) {
  BTIF_TRACE_EVENT("%s: %s", __func__, dump_mce_sm_event_name(event));
  if (p_data == nullptr) return;
  int status;
  if (event == BTA_MCE_MAS_DISCOVERY_COMP_EVT) {
    status = contact_transfer_context(btif_mce_upstreams_evt, event, reinterpret_cast<char *>(p_data),
                                      static_cast<int>(disc_copy_len(&p_data->disc)), mas_discovery_comp_copy_cb);
  } else {
    status = contact_transfer_context(btif_mce_upstreams_evt, event, reinterpret_cast<char *>(p_data),
                                      sizeof(tBTA_MCE), nullptr);
  }
  if (status != BT_STATUS_SUCCESS) {
    BTIF_TRACE_ERROR("%s: context transfer failed", __func__);
    // The item's buffers were passed to the HAL: nobody else frees them.
    if (event == BTA_MCE_GET_MSG_IND_EVT && p_data->msg.status == 0 && !p_data->msg.last) free_item(&p_data->msg);
  }
}

const void *btif_mce_get_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &mce_if;
}

int btif_mce_execute_service(bool b_enable) {
  BTIF_TRACE_EVENT("%s: b_enable=%d", __func__, b_enable);
  if (b_enable) {
    // The module stays enabled for the run (it has no disable): after a
    // cleanup and a new init it is not enabled a second time.
    if (bta_sys_is_register(BTA_ID_MCE)) {
      is_enable_map = true;
    } else {
      BTA_MceEnable(btif_mce_dm_cback);
      BTA_MceRegister(kMnsName);
    }
  }
  return BT_STATUS_SUCCESS;
}

}  // extern "C"
