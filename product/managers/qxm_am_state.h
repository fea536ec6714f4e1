// The state the adapter manager, the device manager and the adapter
// callbacks share. The flags and settings are atomic words: they are written
// by the application's threads and the BTIF task and read everywhere without
// a lock. The inquiry list has its own lock. Internal to the managers.
#pragma once

#include <atomic>
#include <cstdint>

#include "bluetooth.h"
#include "qx_thread.h"
#include "qxbt_callbacks.h"

#define ADM_TAG "tivra_ADM"

namespace qxm {

extern std::atomic<const bt_stack_interface_t *> sBtInterface;
extern const bt_adapter_callbacks_t sBtInterface_cbks;

extern std::atomic<int32_t> g_bt_stack_enable;
extern std::atomic<int32_t> g_bt_user_enable;
extern std::atomic<int32_t> g_bt_scan_holding;
extern std::atomic<int32_t> g_bt_stack_testmode;
extern std::atomic<int32_t> g_bt_ssp_enable;
extern std::atomic<int32_t> g_bt_inquiry_timeout;
extern std::atomic<int32_t> g_bt_auto_reconnect;
extern std::atomic<int32_t> g_bt_auto_reconnect_period;
extern std::atomic<int32_t> g_bt_linkloss_reconnect;

// The local device record: written by the BTIF task (adapter properties) and
// by QXMAM_GetLocalDeviceInfo while off; read when reported.
extern QXBT_LOCAL_DEVICE_INFO g_local_device_info;

// The inquiry: whether its thread runs (set by the starter, cleared by the
// thread as its last step), the request to end it, the restart request of
// the stack's discovery, and whether the application has heard the start.
extern std::atomic<int32_t> g_inquiry_running;
extern std::atomic<int32_t> g_InquiryOut;
extern std::atomic<int32_t> g_InquiryRestart;
extern std::atomic<int32_t> g_bt_scanning;

// Device manager state.
extern std::atomic<int32_t> g_max_pair;
extern std::atomic<int32_t> g_paired_soft;
extern std::atomic<int32_t> g_auto_reconnect;
extern std::atomic<int32_t> g_bt_pair_state;  // 0 none, 1 bonding, 2 bonded
// The variant of each peer's last pairing request (0 for a PIN request):
// two phones may pair at once, and each answer takes its own phone's kind.
// Written on the BTIF task, read by the application's answers.
void ssp_type_set(const BD_ADDR peer, int32_t variant);
int32_t ssp_type_of(const BD_ADDR peer);
void ssp_type_forget(const BD_ADDR peer);
// The device being paired; written on the BTIF task before g_bt_pair_state
// becomes 1.
bool pair_addr_equals(const BD_ADDR peer);
void pair_addr_set(const BD_ADDR peer);

// The interface, or NULL after logging "bt_interface is NULL".
const bt_stack_interface_t *interface_or_log(const char *caller, int line);

// Asks a running inquiry thread to end.
void inquiry_request_end();
// Adds the entry to the inquiry list unless its address is there; false when
// it was there or could not be stored.
bool inquiry_list_add(const QXBT_INQUIRY_ENTRY &entry);

// The device named by the adapter key "LastConnect".
bool last_connect(BD_ADDR out);

// "%02X:%02X:%02X:%02X:%02X:%02X" into `out` (18 bytes).
void addr_upper(const BD_ADDR a, char out[18]);
bool is_any(const BD_ADDR a);

}  // namespace qxm

// The interface into `iface`, or 2 after the log line.
#define IFACE_OR_2()                                                                   \
  const bt_stack_interface_t *iface = ::qxm::interface_or_log(__func__, __LINE__);      \
  if (iface == nullptr) return QXBT_STATUS_NOT_READY
