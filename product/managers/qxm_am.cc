// The adapter manager: power, local address and name, scan mode, the
// inquiry with its own duration, pairing mode, HCI logging, audio device
// names, test modes and extra EIR UUIDs, all through the stack's top
// interface.
#include "qxm_am.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bt_utils.h"
#include "btif_product_config.h"
#include "hcimsgs.h"
#include "qx_a2dp_sound.h"
#include "qx_cbk_fwd.h"
#include "qx_log.h"
#include "qx_ring.h"
#include "qxm_am_state.h"
#include "qxm_pm.h"
#include "qxm_reconnect.h"
#include "utl.h"

namespace qxm {

// The stack's top interface, null until QXMAM_Init stores it and again after QXMAM_Deinit. The
// callbacks load it too, so they test it for null before calling through it.
std::atomic<const bt_stack_interface_t *> sBtInterface{nullptr};
// Written by QXM_CBK_AdapterStateChanged alone: 1 when the stack reports on, 0 for every other
// state. QXMAM_Enable and QXMAM_Disable only ask for the change, so this flag lags behind their
// return.
std::atomic<int32_t> g_bt_stack_enable{0};
// Follows the scan mode the stack reports, not the power: it becomes 1 in a visible mode and 0 in
// mode none, unless g_bt_scan_holding is set.
std::atomic<int32_t> g_bt_user_enable{0};
std::atomic<int32_t> g_bt_scan_holding{0};
std::atomic<int32_t> g_bt_stack_testmode{0};
// While the adapter is off this is only remembered. Of the possible values, only 0 causes a
// command at the next power-on.
std::atomic<int32_t> g_bt_ssp_enable{1};
// Seconds. The inquiry thread reads it once at its start, so a change applies to the next inquiry.
std::atomic<int32_t> g_bt_inquiry_timeout{30};
// Attempts made after power-on; zero or less turns that reconnection off. The "Reconnect" key
// overrides the 3.
std::atomic<int32_t> g_bt_auto_reconnect{3};
std::atomic<int32_t> g_bt_auto_reconnect_period{20};
// Attempts made after a lost link; zero or less turns them off. The "Linkloss" key overrides the
// 480.
std::atomic<int32_t> g_bt_linkloss_reconnect{480};
QXBT_LOCAL_DEVICE_INFO g_local_device_info{};
// Claimed from 0 to 1 by QXMAM_InquiryDevice and given back by the thread as its last shared
// write, so at most one inquiry thread runs.
std::atomic<int32_t> g_inquiry_running{0};
// 1 asks the inquiry thread to end. It starts as 1 because no inquiry is wanted yet.
std::atomic<int32_t> g_InquiryOut{1};
// Set when the stack stops discovering or refuses the first start; the thread clears it once
// start_discovery succeeds.
std::atomic<int32_t> g_InquiryRestart{0};
// Keeps the application's view of one inquiry: the first discovery start raises it, restarts leave
// it raised, and the thread lowers it at the end.
std::atomic<int32_t> g_bt_scanning{0};

namespace {

// The inquiry list and its lock. The lock is made by the first successful
// enable and lives until QXMAM_Deinit, which first waits for the inquiry
// thread's end: a thread that notices a power-off late still finds it.
std::atomic<qx_mutex *> g_inq_mutex{nullptr};
// One node for each address already accepted in the current inquiry. The list exists to drop
// repeated reports of a device, and it owns its nodes.
struct InquiryNode {
  QXBT_INQUIRY_ENTRY entry;
  InquiryNode *next;
};
InquiryNode *g_InqDev_head = nullptr;  // guarded by g_inq_mutex

// 101 polls of 20 ms give QXMAM_Disable about 2.02 seconds of sleep in total, shared by all
// profile bits.
constexpr int kDisablePollMs = 20;
constexpr int kDisablePollBudget = 101;
constexpr uint32_t kIdBits = 29;
constexpr size_t kEirUuidChars = 36;
constexpr size_t kEirUuidBuffer = 52;
constexpr size_t kAddrTextSize = 18;  // 17 characters and the terminator

// The monotonic clock keeps the inquiry's deadline right when the wall clock is set during the
// inquiry.
int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool power_on() { return g_bt_stack_enable.load() != 0; }

// Reads the adapter key "Address" when it is exactly 17 characters long.
bool stored_address(BD_ADDR out) {
  // The size goes in as the buffer's capacity and comes back as the stored length with its
  // terminator, so a 17-character address gives 18.
  char text[32];
  int size = sizeof(text);
  if (QXBT_get_Adpter_config_str("Address", text, &size) != 1 || size != static_cast<int>(kAddrTextSize)) return false;
  BD_ADDR parsed;
  if (str_to_char(text, &parsed) != 0) return false;
  memcpy(out, parsed, sizeof(BD_ADDR));
  return true;
}

// Run by the inquiry thread when it ends, so that the next inquiry reports the same devices again.
// Each node is unlinked before it is deleted.
void inquiry_list_clear() {
  qx_mutex *m = g_inq_mutex.load();
  qx_mutex_lock_dbg(m, nullptr, 0);
  while (g_InqDev_head != nullptr) {
    InquiryNode *n = g_InqDev_head;
    g_InqDev_head = n->next;
    QX_LOGF(LOG_INFO, ADM_TAG, "clear list\n");
    delete n;
  }
  qx_mutex_unlock_dbg(m, nullptr, 0);
}

// Keeps discovery going for the configured time, however often the stack stops by itself. It ends
// on a request, at the deadline or at power-off. With 30 seconds set, the deadline lies
// 30,000,000,000 ns after the start; a negative setting puts it in the past and the loop is
// skipped.
void *InquiryTimeoutFun(void *) {
  const int32_t seconds = g_bt_inquiry_timeout.load();
  const int64_t deadline = monotonic_ns() + static_cast<int64_t>(seconds) * 1000000000LL;
  QX_LOGF(LOG_INFO, ADM_TAG, " BT_DISCOVERY %d Sec\n", static_cast<int>(seconds));
  raise_priority_a2dp(TASK_HIGH_INQUIRY_TIMEOUT);
  while (g_InquiryOut.load() == 0 && monotonic_ns() < deadline) {
    // A power-off also raises the end request, so both flags agree that no inquiry is wanted.
    if (!power_on()) {
      g_InquiryOut = 1;
      break;
    }
    // A refused start leaves the flag set and is tried again after a second; a successful one
    // clears it, and the loop returns to 100 ms steps.
    if (g_InquiryRestart.load() != 0) {
      const bt_stack_interface_t *iface = sBtInterface.load();
      if (iface == nullptr || iface->start_discovery() != 0) {
        sleep(1);
      } else {
        QX_LOGF(LOG_INFO, ADM_TAG, " BT_DISCOVERY restart\n");
        g_InquiryRestart = 0;
      }
    } else {
      usleep(100 * 1000);
    }
  }
  // The list is emptied while g_inquiry_running is still 1, so no new inquiry can add entries that
  // this call would then delete.
  inquiry_list_clear();
  g_bt_scanning = 0;
  const bt_stack_interface_t *iface = sBtInterface.load();
  // 1: the application hears the end of the inquiry it started.
  if (power_on() && iface != nullptr) iface->cancel_discovery(1);
  QX_LOGF(LOG_INFO, ADM_TAG, "Inquiry Thread end\n");
  // Must stay after the last use of the lock and the interface: QXMAM_Deinit waits for this 0 and
  // then destroys the one and clears the other.
  g_inquiry_running = 0;
  return nullptr;
}

// Waits for a running inquiry thread to end (it notices a request within its
// longest step, a 1-second sleep); false when it did not within the limit.
bool inquiry_wait_end(int limit_ms) {
  // A negative limit waits for as long as the thread runs. The limit counts the 5 ms sleeps, so
  // the real wait can be somewhat longer.
  for (int waited = 0; g_inquiry_running.load() != 0; waited += 5) {
    if (limit_ms >= 0 && waited >= limit_ms) return false;
    usleep(5 * 1000);
  }
  return true;
}

// The name is for the log and the reason for the application. A row's position is its status, so a
// row added in the middle shifts all later ones: status 11 is BT_STATUS_AUTH_FAILURE and gives 5.
struct ReasonRow {
  const char *name;
  int reason;
};
// Indexed by HAL status 0 ... 19; a NULL name is the default case.
constexpr ReasonRow kReasons[] = {
    {"BT_STATUS_SUCCESS", 0},       {"BT_STATUS_FAIL", 256},          {"BT_STATUS_NOT_READY", 256},
    {"BT_STATUS_NOMEM", 7},         {"BT_STATUS_BUSY", 256},          {"BT_STATUS_DONE", 256},
    {"BT_STATUS_UNSUPPORTED", 256}, {"BT_STATUS_PARM_INVALID", 256},  {"BT_STATUS_UNHANDLED", 256},
    {"BT_STATUS_RMT_DEV_DOWN", 4},  {"BT_STATUS_LINK_LOSS", 8},       {"BT_STATUS_AUTH_FAILURE", 5},
    {"BT_STATUS_AUTH_REJECTED", 256}, {nullptr, 256},                 {"BT_STATUS_HOST_TIMEOUT", 257},
    {"BT_STATUS_SDP_FAILURE", 258}, {"BT_STATUS_SERVICE_FAILURE", 259}, {"BT_STATUS_REMOTE_CAUSE", 19},
    {"BT_STATUS_LOCAL_CAUSE", 22},  {"BT_STATUS_LOCAL_CANCEL", 260},
};

// The adapter is on and in device-under-test mode, else the reason's line.
bool test_mode_ready(const char *caller, int line) {
  // Power is tested first, so an adapter that is off is reported as such even when test mode is
  // not set either. The caller's name and line go into the log in place of this helper's.
  const char *reason = nullptr;
  if (!power_on())
    reason = "stack power off";
  else if (g_bt_stack_testmode.load() == 0)
    reason = "not in dut mode";
  if (reason != nullptr && qx_log_enabled()) qx_log_write(LOG_INFO, ADM_TAG " %s(%d): %s\n", caller, line, reason);
  return reason == nullptr;
}

// Shared by the add and remove calls. A missing interface is reported before a bad argument, and
// the result is whatever the stack returns.
int eir_uuid(const char *uuid, bool add, const char *caller, int line) {
  const bt_stack_interface_t *iface = interface_or_log(caller, line);
  if (iface == nullptr) return QXBT_STATUS_NOT_READY;
  if (uuid == nullptr) return QXBT_STATUS_PARM_INVALID;
  // A shorter text would be read past its end.
  if (strnlen(uuid, kEirUuidChars) < kEirUuidChars) return QXBT_STATUS_PARM_INVALID;
  // The zeroed buffer supplies the terminator after the 36 copied characters; further text in the
  // argument is dropped.
  char buffer[kEirUuidBuffer] = {};
  memcpy(buffer, uuid, kEirUuidChars);
  QX_LOGF(LOG_INFO, ADM_TAG, "UUID: %s\n", buffer);
  return add ? iface->eir_uuid_add(buffer) : iface->eir_uuid_remove(buffer);
}

}  // namespace

// The caller passes its own name and line so the log shows which entry point was used too early.
// The null is returned as it is, and the caller has to stop on it.
const bt_stack_interface_t *interface_or_log(const char *caller, int line) {
  const bt_stack_interface_t *iface = sBtInterface.load();
  if (iface == nullptr && qx_log_enabled())
    qx_log_write(LOG_ERR, ADM_TAG " %s(%d): bt_interface is NULL\n", caller, line);
  return iface;
}

// Only raises the flag and returns at once. The thread cancels the discovery itself when it next
// looks, so callers that need it gone must also wait for g_inquiry_running.
void inquiry_request_end() { g_InquiryOut = 1; }

// True means the device is new in this inquiry and should be reported. A duplicate, a lock that
// does not exist yet and a failed allocation all give false.
bool inquiry_list_add(const QXBT_INQUIRY_ENTRY &entry) {
  qx_mutex *m = g_inq_mutex.load();
  if (m == nullptr) return false;
  qx_mutex_lock_dbg(m, nullptr, 0);
  // The pointer walks over the links, not the nodes. At the end it refers to the head or to the
  // last node's next field, so an empty list needs no case of its own.
  InquiryNode **tail = &g_InqDev_head;
  for (; *tail != nullptr; tail = &(*tail)->next) {
    if (memcmp((*tail)->entry.address, entry.address, sizeof(BD_ADDR)) == 0) {
      qx_mutex_unlock_dbg(m, nullptr, 0);
      return false;
    }
  }
  // Without nothrow a failed allocation would throw past the unlock and leave the list locked.
  auto *node = new (std::nothrow) InquiryNode{entry, nullptr};
  if (node != nullptr) *tail = node;
  qx_mutex_unlock_dbg(m, nullptr, 0);
  return node != nullptr;
}

void addr_upper(const BD_ADDR a, char out[18]) {
  snprintf(out, kAddrTextSize, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
}

// bdcmpany returns 0 on a match, like memcmp, hence the comparison with 0.
bool is_any(const BD_ADDR a) { return bdcmpany(a) == 0; }

// Needs all 17 characters plus the terminator under "LastConnect". On false the output is
// untouched, because str_to_char writes only after a complete parse.
bool last_connect(BD_ADDR out) {
  char text[32];
  int size = sizeof(text);
  return QXBT_get_Adpter_config_str("LastConnect", text, &size) == 1 && size == static_cast<int>(kAddrTextSize) &&
         str_to_char(text, reinterpret_cast<BD_ADDR *>(out)) == 0;
}

}  // namespace qxm

using namespace qxm;

// Repeated calls are harmless: a handle that is already stored ends the call with success before
// the stack is touched.
extern "C" int QXMAM_Init(void) {
  if (sBtInterface.load() != nullptr) {
    QX_LOGF(LOG_INFO, ADM_TAG, "already init\n");
    return QXBT_STATUS_SUCCESS;
  }
  const bt_stack_interface_t *iface = bluetooth__get_bluetooth_interface();
  if (iface == nullptr) return QXBT_STATUS_FAIL;
  // Stored before init() hands over the callback table, because those callbacks read sBtInterface.
  sBtInterface = iface;
  int status = iface->init(&sBtInterface_cbks);
  if (status != 0) return status;
  status = iface->set_os_callouts(&callouts);
  if (status != 0) return status;
  auto_reconnect_init();
  int value = 0;
  // An absent key leaves the built-in value: 3 attempts, 480 after a link loss, period 20.
  if (QXBT_get_Adpter_config_int("Reconnect", &value) == 1) g_bt_auto_reconnect = value;
  if (QXBT_get_Adpter_config_int("Linkloss", &value) == 1) g_bt_linkloss_reconnect = value;
  if (QXBT_get_Adpter_config_int("ReconnectPeriod", &value) == 1) g_bt_auto_reconnect_period = value;
  return QXBT_STATUS_SUCCESS;
}

// Takes things down in dependency order: reconnection, power, the inquiry thread, the stack, then
// the list and its lock. If the disable fails, everything after it is skipped and the handle
// stays, so the call can be repeated.
extern "C" int QXMAM_Deinit(void) {
  IFACE_OR_2();
  auto_reconnect_stop(&bd_addr_any);
  // QXMAM_Disable returns before the adapter is off. The loop after it waits, with no time limit,
  // for the state callback to clear the power flag.
  if (power_on()) {
    const int status = QXMAM_Disable();
    if (status != QXBT_STATUS_SUCCESS) {
      QX_LOGF(LOG_ERR, ADM_TAG, "Bt disable failed.\n");
      return status;
    }
    while (power_on()) usleep(200);
  }
  auto_reconnect_deinit();
  // The thread may still be in its one-second sleep here. Its end must come before cleanup(),
  // because it calls cancel_discovery through the same interface.
  inquiry_request_end();
  inquiry_wait_end(-1);
  iface->cleanup();
  // No inquiry thread and no stack callback can take the list's lock now.
  qx_mutex *m = g_inq_mutex.exchange(nullptr);
  if (m != nullptr) {
    qx_mutex_lock_dbg(m, nullptr, 0);
    while (g_InqDev_head != nullptr) {
      InquiryNode *n = g_InqDev_head;
      g_InqDev_head = n->next;
      delete n;
    }
    qx_mutex_unlock_dbg(m, nullptr, 0);
    qx_mutex_destroy(m);
  }
  // Cleared last; from here on QXMAM_Init takes a fresh handle instead of reporting that it has
  // one.
  sBtInterface = nullptr;
  return QXBT_STATUS_SUCCESS;
}

// A result of 0 means the stack took the request. The adapter counts as on only when the state
// callback sets g_bt_stack_enable.
extern "C" int QXMAM_Enable(void) {
  IFACE_OR_2();
  if (power_on()) {
    QX_LOGF(LOG_INFO, ADM_TAG, "power on already\n");
    return QXBT_STATUS_DONE;
  }
  const int status = iface->enable();
  // The lock outlives power cycles, so only the first successful enable creates it. If two calls
  // race, the exchange lets one pointer in and the loser destroys its own.
  if (status == 0 && g_inq_mutex.load() == nullptr) {
    qx_mutex *m = qx_mutex_create();
    qx_mutex *expected = nullptr;
    if (!g_inq_mutex.compare_exchange_strong(expected, m)) qx_mutex_destroy(m);
  }
  return status;
}

// Ends the inquiry and the profile links before asking the stack to power down. It does not wait
// for the off state; QXMAM_Deinit does that itself.
extern "C" int QXMAM_Disable(void) {
  IFACE_OR_2();
  if (!power_on()) {
    QX_LOGF(LOG_INFO, ADM_TAG, "power off already\n");
    return QXBT_STATUS_DONE;
  }
  // In test mode the state callback never starts the profile managers, so there are no profiles to
  // disconnect.
  if (g_bt_stack_testmode.load() == 0) {
    inquiry_request_end();
    g_bt_user_enable = 0;
    QXMPM_Profile_Disconnect_All();
    // One budget for all 29 bits, not one each. A profile that stays connected can use it up; the
    // remaining bits are then not polled and the disable goes ahead.
    int budget = kDisablePollBudget;
    for (uint32_t i = 0; i < kIdBits; ++i) {
      const uint32_t bit = 1u << i;
      while (budget > 0 && QXMPM_Profile_IsConnected(&bd_addr_any, bit) == QXBT_STATUS_SUCCESS) {
        usleep(kDisablePollMs * 1000);
        --budget;
      }
    }
  }
  return iface->disable();
}

extern "C" int QXMAM_GetLocalDevicePower(int32_t *out) {
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  *out = g_bt_stack_enable.load();
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMAM_GetLocalUserPower(int32_t *out) {
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  *out = g_bt_user_enable.load();
  return QXBT_STATUS_SUCCESS;
}

// Only writes the "Address" key, and only while the adapter is off; nothing is sent to the stack
// here.
extern "C" int QXMAM_SetAddr(const BD_ADDR *address) {
  IFACE_OR_2();
  (void)iface;
  if (power_on()) {
    QX_LOGF(LOG_INFO, ADM_TAG, "BT is Enable\n");
    return QXBT_STATUS_NOT_READY;
  }
  if (address == nullptr) return QXBT_STATUS_PARM_INVALID;
  char text[kAddrTextSize];
  addr_upper(*address, text);
  return QXBT_set_Adpter_config_str("Address", text) == 1 ? QXBT_STATUS_SUCCESS : QXBT_STATUS_FAIL;
}

// Answers from the configuration, not from g_local_device_info, and so works without a handle. On
// failure the output is zeroed rather than left as it was.
extern "C" int QXMAM_GetAddr(BD_ADDR *out) {
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  if (stored_address(*out)) return QXBT_STATUS_SUCCESS;
  memset(*out, 0, sizeof(BD_ADDR));
  return QXBT_STATUS_FAIL;
}

extern "C" int QXMAM_SetScanMode(int32_t mode) {
  IFACE_OR_2();
  if (!power_on()) {
    QX_LOGF(LOG_INFO, ADM_TAG, "power off\n");
    return QXBT_STATUS_NOT_READY;
  }
  uint32_t sent = static_cast<uint32_t>(mode);
  // Mode 4 exists only in this layer: the stack is sent mode none, and the hold flag makes the
  // property callback keep the user power at 1. The flag is set before the request, since the
  // callback reads it when the answer comes.
  if (mode == 4) {
    sent = BT_SCAN_MODE_NONE;
    g_bt_scan_holding = 1;
  } else {
    g_bt_scan_holding = 0;
  }
  bt_prop_record_t prop{BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(sent), &sent};
  return iface->set_adapter_property(&prop);
}

// Gives the mode last recorded, which trails a QXMAM_SetScanMode until the stack has reported the
// change.
extern "C" int QXMAM_GetScanMode(int32_t *out) {
  IFACE_OR_2();
  (void)iface;
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  *out = static_cast<int32_t>(g_local_device_info.scan_mode);
  return QXBT_STATUS_SUCCESS;
}

// With the adapter on, this only asks; the record reaches the application later from
// QXM_CBK_AdapterProperties. With it off, the record is built from the configuration and delivered
// before this returns, provided an address is stored.
extern "C" int QXMAM_GetLocalDeviceInfo(void) {
  IFACE_OR_2();
  if (power_on()) return iface->get_adapter_properties();
  QX_LOGF(LOG_INFO, ADM_TAG, "power off\n");
  BD_ADDR address;
  if (!stored_address(address)) return QXBT_STATUS_NOT_READY;
  QXBT_LOCAL_DEVICE_INFO &info = g_local_device_info;
  memset(&info, 0, sizeof(info));
  memcpy(info.address, address, sizeof(BD_ADDR));
  char name[sizeof(info.name)];
  int size = sizeof(name);
  // The returned size counts the terminator: a stored "Phone" gives 6, so name_len is 5. The
  // cleared record supplies the zero after it.
  if (QXBT_get_Adpter_config_str("Name", name, &size) == 1 && size > 0) {
    info.name_len = static_cast<uint8_t>(size - 1);
    memcpy(info.name, name, static_cast<size_t>(size - 1));
  }
  info.scan_mode = 3;
  QX_CBK_LocalDeviceInfo(&info);
  return QXBT_STATUS_SUCCESS;
}

// The length is an upper bound: 10 with the text "Car" uses 3 bytes. A powered adapter gets the
// name as a property, otherwise it goes into the configuration.
extern "C" int QXMAM_SetLocalDeviceName(int32_t length, const char *name) {
  IFACE_OR_2();
  if (name == nullptr || length < 0) return QXBT_STATUS_PARM_INVALID;
  // The bytes end at the name's terminator.
  const size_t used = strnlen(name, static_cast<size_t>(length));
  if (power_on()) {
    bt_prop_record_t prop{BT_PROPERTY_BDNAME, static_cast<int>(used), const_cast<char *>(name)};
    return iface->set_adapter_property(&prop);
  }
  // The caller's bytes may have no terminator within the length; the string copy adds the one the
  // configuration call needs.
  const std::string text(name, used);
  if (QXBT_set_Adpter_config_str("Name", text.c_str()) == 1) {
    QX_LOGF(LOG_INFO, ADM_TAG, "Set local name successfully before enabling\n");
    return QXBT_STATUS_SUCCESS;
  }
  QX_LOGF(LOG_INFO, ADM_TAG, "power off\n");
  return QXBT_STATUS_NOT_READY;
}

extern "C" int QXMAM_SetInquiryTimeout(int32_t seconds) {
  IFACE_OR_2();
  (void)iface;
  if (seconds == 0) return QXBT_STATUS_PARM_INVALID;
  g_bt_inquiry_timeout = seconds;
  return QXBT_STATUS_SUCCESS;
}

// Only the low byte fits the output: 30 is returned as 30, 300 as 44.
extern "C" int QXMAM_GetInquiryTimeout(unsigned char *out) {
  if (out == nullptr) return QXBT_STATUS_PARM_INVALID;
  *out = static_cast<unsigned char>(g_bt_inquiry_timeout.load() & 0xFF);
  return QXBT_STATUS_SUCCESS;
}

// A start returns as soon as the thread exists, and the results come through the callbacks. A
// second start during an inquiry gives QXBT_STATUS_DONE, as does any value other than 0 and 1.
extern "C" int QXMAM_InquiryDevice(int32_t start) {
  QX_LOGF(LOG_INFO, ADM_TAG, "start %s\n", start != 0 ? "start" : "stop");
  IFACE_OR_2();
  if (!power_on()) {
    QX_LOGF(LOG_INFO, ADM_TAG, "power off\n");
    return QXBT_STATUS_NOT_READY;
  }
  // With a thread running, the stop is left to it, so that the list and flags are cleaned up in
  // order. Without one, the stack is told directly.
  if (start == 0) {
    if (g_inquiry_running.load() != 0) {
      inquiry_request_end();
      return QXBT_STATUS_SUCCESS;
    }
    return iface->cancel_discovery(0);
  }
  int32_t idle = 0;
  // The exchange both tests and claims the running flag, so two simultaneous starts cannot create
  // two threads.
  if (start != 1 || !g_inquiry_running.compare_exchange_strong(idle, 1)) return QXBT_STATUS_DONE;
  // Cleared here, not by the thread: a stop that comes before the thread
  // runs is not lost.
  g_InquiryOut = 0;
  g_InquiryRestart = 0;
  qx_thread *thread = qx_detached_thread_create(InquiryTimeoutFun, nullptr);
  if (thread == nullptr) {
    // The claim is given back; otherwise every later start would return QXBT_STATUS_DONE.
    g_inquiry_running = 0;
    QX_CBK_DiagMessage(QXBT_DIAG_THREAD_CREATE_FAILED, 0);
    return QXBT_STATUS_FAIL;
  }
  // A refused start is not an error for the caller: the flag makes the thread try again until the
  // time is up.
  if (iface->start_discovery() != 0) g_InquiryRestart = 1;
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMAM_SetSSPMode(int32_t on) {
  IFACE_OR_2();
  (void)iface;
  // Kept in either case, so that a setting made while off can be applied by the state callback
  // after power-on.
  g_bt_ssp_enable = on;
  if (power_on()) btsnd_hcic_write_simple_pairing_mode(static_cast<uint8_t>(on));
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMAM_SetHciDump(int32_t on) {
  IFACE_OR_2();
  iface->config_hci_snoop_log(static_cast<uint8_t>(on));
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMAM_SetAudioDevice(const char *device) {
  IFACE_OR_2();
  (void)iface;
  qx_a2dp_sound_set_device_info(device);
  qx_set_dev_ring(device);
  return QXBT_STATUS_SUCCESS;
}

// Each setter needs an initialised manager and returns success whatever the audio call did; the
// call's own result is not passed on.
#define AUDIO_SETTER(name, call)          \
  extern "C" int name(const char *text) { \
    IFACE_OR_2();                         \
    (void)iface;                          \
    call(text);                           \
    return QXBT_STATUS_SUCCESS;           \
  }
AUDIO_SETTER(QXMAM_SetA2DPDevice, qx_a2dp_sound_set_device_info)
AUDIO_SETTER(QXMAM_SetRingDevice, qx_set_dev_ring)
AUDIO_SETTER(QXMAM_SetRingPath, qx_set_pth_ring)

#define AUDIO_GETTER(name, call)                          \
  extern "C" int name(char *buffer, int32_t length) {     \
    IFACE_OR_2();                                         \
    (void)iface;                                          \
    call(buffer, length);                                 \
    return QXBT_STATUS_SUCCESS;                           \
  }
AUDIO_GETTER(QXMAM_GetA2DPDevice, qx_a2dp_sound_get_device_info)
AUDIO_GETTER(QXMAM_GetRingDevice, qx_get_dev_ring)
AUDIO_GETTER(QXMAM_GetRingPath, qx_get_pth_ring)

extern "C" int QXMAM_SetTestMode(int32_t on) {
  IFACE_OR_2();
  (void)iface;
  // Refused while on, because the state callback sets test mode up only at the change to on.
  if (g_bt_stack_enable.load() == 1) {
    QX_LOGF(LOG_INFO, ADM_TAG, "power on\n");
    return QXBT_STATUS_NOT_READY;
  }
  g_bt_stack_testmode = on;
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMAM_SetBrEdrTestMode(uint32_t mode, int32_t frequency, uint32_t power, int32_t data_type,
                                      uint32_t modulation) {
  IFACE_OR_2();
  if (!test_mode_ready(__func__, __LINE__)) return QXBT_STATUS_NOT_READY;
  // Frequency 0 is accepted as it is. Otherwise only the low 12 bits are compared with 2480, and
  // higher bits pass through: 0x19B0 masks to 0x9B0, which is 2480.
  if (mode > 3 || (frequency != 0 && (frequency & 0xFFF) > 2480) || power > 7) return QXBT_STATUS_PARM_INVALID;
  iface->dut_mode_set_rf_test(static_cast<uint16_t>(frequency), static_cast<uint8_t>(mode),
                              static_cast<uint8_t>(power), static_cast<uint8_t>(data_type),
                              static_cast<uint8_t>(modulation));
  return QXBT_STATUS_SUCCESS;
}

extern "C" int QXMAM_SetBleTestMode(uint32_t mode, int32_t frequency) {
  IFACE_OR_2();
  (void)iface;
  if (!test_mode_ready(__func__, __LINE__)) return QXBT_STATUS_NOT_READY;
  if (mode >= 3) return QXBT_STATUS_PARM_INVALID;
  // Mode 0 ends a test and needs no frequency; the other two need one from 2402 to 2480.
  if (mode != 0 && (frequency < 2402 || frequency > 2480)) return QXBT_STATUS_PARM_INVALID;
  // LE Test End, Receiver Test or Transmitter Test would go through the HAL's
  // LE test slot, which this stack leaves empty.
  return QXBT_STATUS_UNSUPPORTED;
}

extern "C" int QXMAM_EIR_UUID_ADD(const char *uuid) { return eir_uuid(uuid, true, __func__, __LINE__); }

extern "C" int QXMAM_EIR_UUID_REMOVE(const char *uuid) { return eir_uuid(uuid, false, __func__, __LINE__); }

extern "C" int QXMAM_BtStatus2DiscReason(int32_t status) {
  // The range is tested before the table is indexed. Status 20, any negative one and the unnamed
  // row 13 all end in 256.
  const bool known = status >= 0 && status < static_cast<int32_t>(sizeof(kReasons) / sizeof(kReasons[0])) &&
                     kReasons[status].name != nullptr;
  if (!known) {
    QX_LOGF(LOG_INFO, ADM_TAG, "case default\n");
    return 256;
  }
  QX_LOGF(LOG_INFO, ADM_TAG, "%s\n", kReasons[status].name);
  return kReasons[status].reason;
}

extern "C" int str_to_char(const char *text, BD_ADDR *out) {
  // Looking at 18 characters at most rejects a longer text as well as a shorter one.
  if (text == nullptr || out == nullptr || strnlen(text, kAddrTextSize) != kAddrTextSize - 1) return -1;
  BD_ADDR parsed;
  for (int i = 0; i < 6; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 2; ++j) {
      // Byte i has its digits at 3i and 3i + 1. The character at 3i + 2 is never looked at, which
      // is why any separator passes.
      const char c = text[i * 3 + j];
      uint8_t v;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint8_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint8_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint8_t>(c - 'A' + 10);
      } else {
        return -1;
      }
      // The first digit moves up four bits when the second arrives: "1a" gives 0x01, then 0x1a.
      byte = static_cast<uint8_t>(byte << 4 | v);
    }
    parsed[i] = byte;
  }
  memcpy(*out, parsed, sizeof(BD_ADDR));
  return 0;
}
