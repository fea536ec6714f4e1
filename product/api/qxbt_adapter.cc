// The exported adapter interface: each function checks its own arguments,
// logs, and makes one call into the adapter, device or profile manager,
// whose status it returns unchanged. The interface itself carries only the
// logging switch.
#include <string.h>

#include "btif_product_config.h"
#include "qx_cbk.h"
#include "qx_console.h"
#include "qx_log.h"
#include "qxbt.h"
#include "qxm_am.h"
#include "qxm_dm.h"
#include "qxm_pm.h"

// Carries the application's C calls to the QXMAM, QXMDM and QXMPM functions and turns their
// integer results into QXBT_STATUS. QXBT_Init hands over the callback record and starts the
// adapter manager, QXBT_Enable and QXBT_Disable switch it, and QXBT_Deinit ends it. The functions
// share the logging switch: force_logging turns it on, and refresh_logging puts back the choice
// stored under "Log". A g_tessomar_log_mask of 1 overrides that choice. QXBT_Enable,
// QXBT_SetScanMode and the three profile connection calls force logging, write their entry lines
// and refresh it before calling the manager, while QXBT_Init leaves it forced on.
#define API_TAG "Tessomar_api"

// The library's version record.
extern "C" const QXBT_VERSION g_version = {8, "0.3.3.30"};

namespace {

// Compared for exact equality in drop_obex_first, so a mask that merely ORs all the named profile
// bits (0x7FE01FF) does not count as every profile.
constexpr uint32_t kEveryProfile = 0xFFFFFFFFu;
// The phonebook plug-in's command deleting a device's downloaded data, and
// the message plug-in's.
constexpr int32_t kPbapDeleteData = 73;
constexpr int32_t kMapDeleteData = 90;

// Passing a null pointer to %s is undefined behaviour, so the setters that log a caller's text put
// it through here first. Only the log line sees the substitute; the manager still receives the
// original pointer.
const char *text_or_null(const char *text) { return text != nullptr ? text : "(null)"; }

// The line naming the device a call is about.
void log_address(const char *caller, int line, const BD_ADDR *address) {
  // A null address is skipped here so that callers can log before anything has checked the
  // pointer. The switch is tested as well because this function writes through qx_log_write
  // itself.
  if (address == nullptr || !qx_log_enabled()) return;
  // BD_ADDR is an array of six bytes, so dereferencing the pointer to it yields a pointer to its
  // first byte; nothing is copied.
  const uint8_t *a = *address;
  qx_log_write(LOG_INFO, API_TAG " %s(%d):  %02X:%02X:%02X:%02X:%02X:%02X\n", caller, line, a[0], a[1], a[2], a[3],
               a[4], a[5]);
}

// This has to be a macro: __func__ and __LINE__ then belong to the exported function making the
// call. Written inside log_address they would name log_address every time.
#define LOG_ADDRESS(address) log_address(__func__, __LINE__, (address))

// The build and version lines of the power and scan-mode calls.
#define LOG_BUILD_AND_VERSION()                                               \
  do {                                                                        \
    QX_LOGF(LOG_INFO, API_TAG, "**** Build Time %s %s ****\n", __DATE__, __TIME__); \
    QX_LOGF(LOG_INFO, API_TAG, "**** Version %s ****\n", g_version.text);    \
  } while (0)

// LOG_NDELAY opens the connection to the system logger at once instead of at the first message.
// The identifier is a string literal because openlog may keep the pointer rather than copy the
// text.
void open_syslog() { openlog("QXBT", LOG_NDELAY, LOG_USER); }

// Logging on, whatever the user chose, so that the entry lines of the calls
// that matter most are always written.
void force_logging() {
  qx_log_set_enabled(1);
  open_syslog();
}

// Logging as the user chose it, unless the stack's configuration forces it.
void apply_logging(int enable) {
  // The mask wins over the argument: with the mask at 1, apply_logging(0) still ends with logging
  // on and syslog open.
  if (g_tessomar_log_mask == 1) {
    force_logging();
    return;
  }
  // Switch and syslog connection move together: 0 turns the switch off and closes the connection,
  // any other value sets the switch to that value and opens it.
  qx_log_set_enabled(enable);
  if (enable == 0) {
    closelog();
  } else {
    open_syslog();
  }
}

// Logging from the stored choice; with no choice stored it stays on.
void refresh_logging() {
  int stored = 0;
  // A return of 0 means that no value was read. The switch then stays as the caller left it, which
  // is on for the callers here, since each runs force_logging first.
  if (QXBT_get_Adpter_config_int("Log", &stored) == 0) return;
  apply_logging(stored);
}

// A plain cast with no mapping or range check, so the managers' numbers must agree with
// QXBT_STATUS. A manager result of 7, for example, reaches the application as
// QXBT_STATUS_PARM_INVALID.
QXBT_STATUS status(int manager_status) { return static_cast<QXBT_STATUS>(manager_status); }

// Drops the device's OBEX connections first when every profile goes.
void drop_obex_first(const BD_ADDR *address, uint32_t profiles) {
  // The result is dropped on purpose, so a failed OBEX disconnect does not stop the connect or
  // disconnect that follows. Any mask other than 0xFFFFFFFF passes through without an OBEX call.
  if (profiles == kEveryProfile) (void)QXMPM_Profile_Obex_Disconnect(address, profiles);
}

}  // namespace

extern "C" {

/* ---- Version, initialisation and power ---- */

QXBT_VERSION QXBT_GetBtVersion(void) { return g_version; }

// The callback record is handed over before ActiveAutoThd and QXMAM_Init run. Keep that order, so
// that the callbacks are in place by the time the manager starts. Only the manager's result is
// returned.
QXBT_STATUS QXBT_Init(const QXBT_CALLBACKS *callbacks) {
  // No refresh_logging follows here, unlike in QXBT_Enable: logging stays on after initialisation
  // until a later call applies the stored choice.
  force_logging();
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_BUILD_AND_VERSION();
  QX_CBK_Init(callbacks);
  (void)ActiveAutoThd();
  return status(QXMAM_Init());
}

QXBT_STATUS QXBT_Deinit(void) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  // The result is kept while DeactiveAutoThd runs, so that call is made whether or not the manager
  // shut down properly.
  const int result = QXMAM_Deinit();
  (void)DeactiveAutoThd();
  // On failure the logging state is left alone, so later calls can still be logged.
  if (result != 0) return status(result);
  // With the mask at 1 logging outlives the shutdown; otherwise the switch goes off and syslog is
  // closed without consulting the stored choice.
  if (g_tessomar_log_mask == 1) {
    force_logging();
  } else {
    qx_log_set_enabled(0);
    closelog();
  }
  return QXBT_STATUS_SUCCESS;
}

QXBT_STATUS QXBT_SetAddr(const BD_ADDR *address) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMAM_SetAddr(address));
}

// The address is an output here, so it is not logged: before the manager's call it holds whatever
// the caller's buffer contained.
QXBT_STATUS QXBT_GetAddr(BD_ADDR *address) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMAM_GetAddr(address));
}

QXBT_STATUS QXBT_Enable(void) {
  force_logging();
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_BUILD_AND_VERSION();
  // Must come after the entry lines: with a stored choice of 0, refreshing earlier would suppress
  // them. The manager's own work then runs under the user's choice.
  refresh_logging();
  return status(QXMAM_Enable());
}

QXBT_STATUS QXBT_Disable(void) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMAM_Disable());
}

/* ---- Local device, scan mode and inquiry ---- */

QXBT_STATUS QXBT_GetLocalDeviceInfo(void) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMAM_GetLocalDeviceInfo());
}

QXBT_STATUS QXBT_GetPairedDeviceInfo(void) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMDM_GetPairedDeviceInfo());
}

// The length travels beside the text and is neither compared with it nor logged here; both go to
// the manager as given.
QXBT_STATUS QXBT_SetLocalDeviceName(int length, const char *name) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMAM_SetLocalDeviceName(length, name));
}

QXBT_STATUS QXBT_SetScanMode(uint32_t mode) {
  force_logging();
  QX_LOGF(LOG_INFO, API_TAG, "start mode %d\n", static_cast<int>(mode));
  LOG_BUILD_AND_VERSION();
  // Done before the mode is checked, so that a rejected mode also leaves logging as the user chose
  // it and not forced on.
  refresh_logging();
  // Accepts 0, 1, 2 and 4 only. The gap at 3 is deliberate to notice: the scan_mode reported in
  // QXBT_LOCAL_DEVICE_INFO uses 3 for an adapter that is off, which cannot be requested here.
  if (mode != 0 && mode != 1 && mode != 2 && mode != 4) return QXBT_STATUS_PARM_INVALID;
  return status(QXMAM_SetScanMode(static_cast<int32_t>(mode)));
}

QXBT_STATUS QXBT_SetInquiryTimeout(int seconds) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMAM_SetInquiryTimeout(seconds));
}

QXBT_STATUS QXBT_GetInquiryTimeout(uint8_t *seconds) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  // Checked here, so a null pointer never reaches the manager through this call.
  if (seconds == nullptr) return QXBT_STATUS_PARM_INVALID;
  return status(QXMAM_GetInquiryTimeout(seconds));
}

QXBT_STATUS QXBT_InquiryDevice(int action) {
  QX_LOGF(LOG_INFO, API_TAG, "start, action: %s\n", action != 0 ? "start" : "stop");
  // Any nonzero action is reduced to 1, so an action of 5 starts an inquiry just as 1 does, in
  // agreement with the word written to the log.
  return status(QXMAM_InquiryDevice(action != 0 ? 1 : 0));
}

/* ---- Pairing ---- */

QXBT_STATUS QXBT_PairReply(const BD_ADDR *address, uint32_t action, int pin_length, const char *pin) {
  // The PIN's length only: the PIN itself never reaches a log.
  QX_LOGF(LOG_INFO, API_TAG, "start, action: %d, pin length: %d\n", static_cast<int>(action), pin_length);
  LOG_ADDRESS(address);
  // The action is unsigned, so this one comparison leaves just 0 and 1. A caller's -1 arrives as
  // 4294967295 and is rejected too. The address and the PIN are not checked here.
  if (action >= 2) return QXBT_STATUS_PARM_INVALID;
  return status(QXMDM_PinReply(address, static_cast<int32_t>(action), static_cast<uint32_t>(pin_length), pin));
}

QXBT_STATUS QXBT_SspReply(const BD_ADDR *address, uint32_t action) {
  QX_LOGF(LOG_INFO, API_TAG, "start, action: %d\n", static_cast<int>(action));
  LOG_ADDRESS(address);
  // The same rule as for QXBT_PairReply: 0 and 1 pass, everything else is refused before the
  // device manager is involved.
  if (action >= 2) return QXBT_STATUS_PARM_INVALID;
  return status(QXMDM_SspReply(address, static_cast<int32_t>(action)));
}

QXBT_STATUS QXBT_PairRemoteDevice(const BD_ADDR *address) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_ADDRESS(address);
  return status(QXMDM_PairRemoteDevice(address));
}

/* ---- Profile connections ---- */

QXBT_STATUS QXBT_ConnectProfile(const BD_ADDR *address, uint32_t profiles) {
  force_logging();
  QX_LOGF(LOG_INFO, API_TAG, "start, id: %x\n", profiles);
  LOG_ADDRESS(address);
  // The mask and address lines above are written with logging forced on; the connection itself is
  // logged only if the stored choice or the mask allows it.
  refresh_logging();
  return status(QXMPM_Profile_Connect(address, profiles));
}

QXBT_STATUS QXBT_DisconnectProfile(const BD_ADDR *address, uint32_t profiles) {
  force_logging();
  QX_LOGF(LOG_INFO, API_TAG, "start, id: %x\n", profiles);
  LOG_ADDRESS(address);
  refresh_logging();
  // The order matters when the mask is 0xFFFFFFFF: the OBEX disconnect is requested before the
  // general one. A mask of QXBT_PROFILE_PBAP alone goes straight to the general disconnect.
  drop_obex_first(address, profiles);
  return status(QXMPM_Profile_Disconnect(address, profiles));
}

QXBT_STATUS QXBT_ForceConnectProfile(const BD_ADDR *address, uint32_t profiles) {
  force_logging();
  QX_LOGF(LOG_INFO, API_TAG, "start, id: %x\n", profiles);
  LOG_ADDRESS(address);
  refresh_logging();
  // A forced connect of every profile also begins by dropping the OBEX connections, which
  // QXBT_ConnectProfile does not do.
  drop_obex_first(address, profiles);
  return status(QXMPM_Profile_Connect_Force(address, profiles));
}

/* ---- The paired list ---- */

QXBT_STATUS QXBT_SetPairedDeviceNum(int limit) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMDM_SetPairedDeviceNum(limit));
}

QXBT_STATUS QXBT_GetPairedDeviceNum(int *limit) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMDM_GetPairedDeviceNum(limit));
}

// Decides by the presence of a stored "LinkKey" entry for the address, without asking the device
// manager. The answer goes into *paired, so the pointer must be valid; the status is success
// either way.
QXBT_STATUS QXBT_IsPaired(const BD_ADDR *address, int *paired) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  *paired = QXBT_get_Device_config_exist(address, "LinkKey");
  return QXBT_STATUS_SUCCESS;
}

QXBT_STATUS QXBT_DeletePairedDevice(const BD_ADDR *address) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_ADDRESS(address);
  return status(QXMDM_DeletePairedDevice(address));
}

QXBT_STATUS QXBT_DeletePairedDeviceData(const BD_ADDR *address) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_ADDRESS(address);
  const int phonebook = QXMPM_Profile_Command(address, QXBT_PROFILE_PBAP, kPbapDeleteData, nullptr);
  // The two deletions run in order and the first failure ends the call: if the phonebook command
  // fails, the message command is not sent. Success therefore means that both commands were
  // accepted.
  if (phonebook != 0) return status(phonebook);
  return status(QXMPM_Profile_Command(address, QXBT_PROFILE_MAP, kMapDeleteData, nullptr));
}

/* ---- Reconnection ---- */

QXBT_STATUS QXBT_SetAutoReconnection(int tries) {
  QX_LOGF(LOG_INFO, API_TAG, "start, count: %d\n", tries);
  return status(QXMDM_SetAutoReconnection(tries));
}

QXBT_STATUS QXBT_GetAutoReconnection(int *tries) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMDM_GetAutoReconnection(tries));
}

QXBT_STATUS QXBT_SetLinklossReconnection(int tries) {
  QX_LOGF(LOG_INFO, API_TAG, "start, count: %d\n", tries);
  return status(QXMDM_SetLinklossReconnection(tries));
}

QXBT_STATUS QXBT_GetLinklossReconnection(int *tries) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMDM_GetLinklossReconnection(tries));
}

QXBT_STATUS QXBT_SetAutoReconnectionPeriod(int seconds) {
  QX_LOGF(LOG_INFO, API_TAG, "start, period: %d\n", seconds);
  return status(QXMDM_SetAutoReconnectionPeriod(seconds));
}

QXBT_STATUS QXBT_GetAutoReconnectionPeriod(int *seconds) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMDM_GetAutoReconnectionPeriod(seconds));
}

QXBT_STATUS QXBT_SetAutoReconnectionMode(int mode) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMDM_SetAutoReconnectionMode(mode));
}

QXBT_STATUS QXBT_SetPairedDeviceSoft(int order) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMDM_SetPairedDeviceSoft(order));
}

/* ---- Logging, pairing mode and audio devices ---- */

QXBT_STATUS QXBT_SetSSPMode(int enable) {
  QX_LOGF(LOG_INFO, API_TAG, "start, action: %d\n", enable);
  return status(QXMAM_SetSSPMode(enable));
}

QXBT_STATUS QXBT_SetShowLog(int enable) {
  QX_LOGF(LOG_INFO, API_TAG, "start, action: %d\n", enable);
  // Stored also while the configuration forces logging on: the choice holds
  // once it no longer does.
  (void)QXBT_set_Adpter_config_int("Log", enable);
  // Applied after storing, and with the argument itself, so the change takes effect even if the
  // value could not be stored.
  apply_logging(enable);
  return QXBT_STATUS_SUCCESS;
}

QXBT_STATUS QXBT_SetAudioDevice(const char *name) {
  QX_LOGF(LOG_INFO, API_TAG, "name: %s\n", text_or_null(name));
  return status(QXMAM_SetAudioDevice(name));
}

QXBT_STATUS QXBT_SetA2DPDevice(const char *name) {
  QX_LOGF(LOG_INFO, API_TAG, "dev name: %s\n", text_or_null(name));
  return status(QXMAM_SetA2DPDevice(name));
}

QXBT_STATUS QXBT_SetRingDevice(const char *name) {
  QX_LOGF(LOG_INFO, API_TAG, "dev name: %s\n", text_or_null(name));
  return status(QXMAM_SetRingDevice(name));
}

// The getters log what the manager wrote; a buffer it did not fill is not
// read.
QXBT_STATUS QXBT_GetA2DPDevice(char *name, int size) {
  const int result = QXMAM_GetA2DPDevice(name, size);
  // The precision bounds the read to size characters, so a full buffer without a terminator is not
  // overrun. With size 16 at most 16 characters are logged; after a failure the precision is 0 and
  // the text is empty.
  QX_LOGF(LOG_INFO, API_TAG, "dev name: %.*s\n", result == 0 && size > 0 ? size : 0, result == 0 ? name : "");
  return QXBT_STATUS_SUCCESS;
}

QXBT_STATUS QXBT_GetRingDevice(char *name, int size) {
  // The manager's result only decides what is logged. The caller gets success in either case and
  // cannot tell from the status whether the buffer was filled.
  const int result = QXMAM_GetRingDevice(name, size);
  QX_LOGF(LOG_INFO, API_TAG, "dev name: %.*s\n", result == 0 && size > 0 ? size : 0, result == 0 ? name : "");
  return QXBT_STATUS_SUCCESS;
}

QXBT_STATUS QXBT_SetRingPath(const char *path) {
  (void)QXMAM_SetRingPath(path);
  QX_LOGF(LOG_INFO, API_TAG, "ring path: %s\n", text_or_null(path));
  return QXBT_STATUS_SUCCESS;
}

QXBT_STATUS QXBT_GetRingPath(char *path, int size) {
  const int result = QXMAM_GetRingPath(path, size);
  QX_LOGF(LOG_INFO, API_TAG, "ring path: %.*s\n", result == 0 && size > 0 ? size : 0, result == 0 ? path : "");
  return QXBT_STATUS_SUCCESS;
}

/* ---- Per-device and local profiles ---- */

QXBT_STATUS QXBT_SetLocalDeviceProfile(uint32_t profiles, int enable) {
  QX_LOGF(LOG_INFO, API_TAG, "id: %x, enable %d\n", profiles, enable);
  return status(QXMPM_Profile_SetEnable(profiles, enable));
}

QXBT_STATUS QXBT_SetRemoteDeviceProfile(const BD_ADDR *address, uint32_t profiles) {
  QX_LOGF(LOG_INFO, API_TAG, "id: %x\n", profiles);
  LOG_ADDRESS(address);
  // The cast keeps the bits and changes only the sign: 0xFFFFFFFF is handed on as -1.
  return status(QXMDM_SetRemoteDeviceProfile(address, static_cast<int32_t>(profiles)));
}

QXBT_STATUS QXBT_GetRemoteDeviceProfile(const BD_ADDR *address, uint32_t *profiles) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_ADDRESS(address);
  // Reading an unsigned integer through a pointer to its signed counterpart is allowed by the
  // aliasing rules, so the manager can write its mask straight into the caller's variable.
  return status(QXMDM_GetRemoteDeviceProfile(address, reinterpret_cast<int32_t *>(profiles)));
}

QXBT_STATUS QXBT_GetRemoteDeviceSupport(const BD_ADDR *address, uint32_t *profiles) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_ADDRESS(address);
  return status(QXMDM_GetRemoteDeviceSupport(address, reinterpret_cast<int32_t *>(profiles)));
}

QXBT_STATUS QXBT_SetDumpHci(int enable) {
  QX_LOGF(LOG_INFO, API_TAG, "start, action: %d\n", enable);
  return status(QXMAM_SetHciDump(enable));
}

QXBT_STATUS QXBT_GetConnectedRemoteAddr(BD_ADDR *address, uint32_t profile) {
  // As in QXBT_GetAddr the address is filled by the manager, so only the profile is logged before
  // the call.
  QX_LOGF(LOG_INFO, API_TAG, "start, id: %x\n", profile);
  return status(QXMPM_Profile_GetConnectedRemoteAddr(address, profile));
}

/* ---- Test modes and signal reports ---- */

QXBT_STATUS QXBT_SetTestMode(int enable) {
  QX_LOGF(LOG_INFO, API_TAG, "start, action: %d\n", enable);
  return status(QXMAM_SetTestMode(enable));
}

QXBT_STATUS QXBT_SetBrEdrTestMode(int mode, int frequency, int power, int data_type, int modulation) {
  // Only the low byte of the modulation is logged, while the manager gets the whole value: 0x1FF
  // is written as ff but passed on as 0x1FF.
  QX_LOGF(LOG_INFO, API_TAG, "start, mode: %d, freq=%d, power=%d, data_type=%x, modulation=%x\n\n", mode, frequency,
          power, static_cast<unsigned>(data_type), static_cast<unsigned>(modulation) & 0xFFu);
  return status(QXMAM_SetBrEdrTestMode(static_cast<uint32_t>(mode), frequency, static_cast<uint32_t>(power), data_type,
                                       static_cast<uint32_t>(modulation)));
}

QXBT_STATUS QXBT_SetBleTestMode(int mode, int frequency) {
  QX_LOGF(LOG_INFO, API_TAG, "start, mode=%d, freq=%d\n", mode, frequency);
  return status(QXMAM_SetBleTestMode(static_cast<uint32_t>(mode), frequency));
}

QXBT_STATUS QXBT_UpdateRssi(int enable, uint32_t period) {
  QX_LOGF(LOG_INFO, API_TAG, "start %d time_interval %d\n", enable, static_cast<int>(period));
  // The shortest accepted period is 5. The check does not look at enable, so a call with enable 0
  // needs a period of at least 5 as well.
  if (period <= 4) return QXBT_STATUS_PARM_INVALID;
  return status(QXMDM_UpdateRssi(enable, static_cast<int32_t>(period)));
}

/* ---- Incoming-call auto-reaction ---- */

QXBT_STATUS QXBT_HFP_SetCallAutoReaction(const BD_ADDR *address, int reaction) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_ADDRESS(address);
  return status(QXMDM_SetCallAutoReaction(address, reaction));
}

QXBT_STATUS QXBT_HFP_GetCallAutoReaction(const BD_ADDR *address, int *reaction) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_ADDRESS(address);
  return status(QXMDM_GetCallAutoReaction(address, reaction));
}

QXBT_STATUS QXBT_HFP_SetCallAutoReactionTime(const BD_ADDR *address, int seconds) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_ADDRESS(address);
  return status(QXMDM_SetCallAutoReactionTime(address, seconds));
}

QXBT_STATUS QXBT_HFP_GetCallAutoReactionTime(const BD_ADDR *address, int *seconds) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  LOG_ADDRESS(address);
  return status(QXMDM_GetCallAutoReactionTime(address, seconds));
}

/* ---- Extended inquiry response ---- */

QXBT_STATUS QXBT_EIR_UUID_Register(const char *uuid) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMAM_EIR_UUID_ADD(uuid));
}

QXBT_STATUS QXBT_EIR_UUID_Unregister(const char *uuid) {
  QX_LOGF(LOG_INFO, API_TAG, "start\n");
  return status(QXMAM_EIR_UUID_REMOVE(uuid));
}

}  // extern "C"
