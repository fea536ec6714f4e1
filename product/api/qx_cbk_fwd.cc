// The forwarders to the application's callback record, and the connection
// re-check of the OBEX forwarders: an OBEX download still reporting after the
// adapter went off, or after the user withdrew the profile from the device,
// is ended.
#include "qx_cbk_fwd.h"

#include "qx_log.h"
#include "qxm_am.h"
#include "qxm_pm.h"

#define CB_TAG "Tessomar_cb"

// The common forwarder: notify line, thread check, delivery, "Finished".
#define FORWARD(slot, ...)                       \
  do {                                           \
    QX_LOGF(LOG_INFO, CB_TAG, "notify\n");       \
    check_callback(__func__);                    \
    deliver(&QXBT_CALLBACKS::slot, __VA_ARGS__); \
    QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");     \
  } while (0)

namespace {

// Calls the application's slot when the record and the slot are set.
template <typename Slot, typename... Args>
void deliver(Slot QXBT_CALLBACKS::*slot, Args... args) {
  // The pointer is loaded once, so the test and the call use the same record even if QX_CBK_Init
  // stores another one in between. With no record or an empty slot the event is dropped, while the
  // forwarder's log lines are still written.
  const QXBT_CALLBACKS *record = qx_cbk_record();
  if (record != nullptr && record->*slot != nullptr) (record->*slot)(args...);
}

// Ends the OBEX connection of one profile on one device when the adapter is off or the profile is
// no longer authorized. The forwarders call it on the reporting thread, so a transfer is stopped
// by its own progress reports and not by a timer.
void obex_recheck(const BD_ADDR *device, uint32_t bit) {
  // Starting at 0 makes an unanswered power query count as "off", which leads to the disconnect.
  int32_t power = 0;
  QXMAM_GetLocalDevicePower(&power);
  // The authorization is looked up only while the adapter has power; with power 0 the first test
  // already decides.
  if (power == 0 || pm_is_profile_auth(device, bit) == 0) QXMPM_Profile_Obex_Disconnect(device, bit);
}

}  // namespace

// The info pointer is handed on as it came, neither tested nor copied here. The same holds for the
// pointers in the other plain forwarders, so a null one reaches the application.
extern "C" void QX_CBK_LocalDeviceInfo(const QXBT_LOCAL_DEVICE_INFO *info) { FORWARD(LocalDeviceInfo, info); }

// The count goes before the list. Nothing here compares the two, so the sender must give a count
// that the list really holds.
extern "C" void QX_CBK_PairedDeviceInfo(int count, const QXBT_DEVICE_ENTRY *list) {
  FORWARD(PairedDeviceInfo, count, list);
}

// The state is not in the log: the common forwarder writes a bare "notify", whatever the arguments
// are.
extern "C" void QX_CBK_InquiryStates(int state, const QXBT_INQUIRY_ENTRY *entry) {
  FORWARD(InquiryStates, state, entry);
}

// Written out instead of using FORWARD so that the log shows the values: the bond state in decimal
// and the status in hexadecimal. Bond state 2 with status 10 gives "notify 2 a".
extern "C" void QX_CBK_PairStates(const BD_ADDR *address, int bond_state, int status) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify %d %x\n", static_cast<int>(bond_state), static_cast<int>(status));
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::PairStates, address, bond_state, status);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

// The length travels beside the name and is not checked against it, so both must describe the same
// text.
extern "C" void QX_CBK_PairingRequest(const BD_ADDR *address, uint8_t name_len, const char *name, int flag) {
  FORWARD(PairingRequest, address, name_len, name, flag);
}

extern "C" void QX_CBK_SspRequest(const BD_ADDR *address, uint8_t name_len, const char *name, uint32_t passkey,
                                  int notify) {
  // The line names the function but leaves out the passkey, which goes to the application alone.
  QX_LOGF(LOG_INFO, CB_TAG, "QX_CBK_SspRequest notify\n");
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::SspRequest, address, name_len, name, passkey, notify);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

// The reason is logged in hexadecimal: 19 appears as "notify 13".
extern "C" void QX_CBK_DisconnectReason(const BD_ADDR *address, uint32_t reason) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify %x\n", static_cast<int>(reason));
  // The wrong-thread warning for this event carries the name QX_CBK_LinkLoss, so that is the name
  // to search for in a log.
  check_callback("QX_CBK_LinkLoss");
  deliver(&QXBT_CALLBACKS::DisconnectReason, address, reason);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

// Carries no device address, since the state belongs to the adapter and not to one connection.
extern "C" void QX_CBK_BtEnableState(int state) { FORWARD(BtEnableState, state); }

// This slot is shared: QX_CBK_HSP_ConnectStates delivers to it as well, with a reason of 0.
extern "C" void QX_CBK_HFP_ConnectStates(const BD_ADDR *address, uint32_t state, int reason) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify %d %x\n", static_cast<int>(state), static_cast<int>(reason));
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::HFP_ConnectStates, address, state, reason);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

// The log line stays a bare "notify", so the phone number is not written to the log here.
extern "C" void QX_CBK_HFP_CallStatus(const BD_ADDR *address, uint32_t state, const char *number, int line) {
  FORWARD(HFP_CallStatus, address, state, number, line);
}

// Here the array comes before its count, the reverse of QX_CBK_PairedDeviceInfo; the order has to
// match the slot's.
extern "C" void QX_CBK_HFP_MptyCallStatus(const BD_ADDR *address, int state, const QXBT_MPTY_CALL *calls, int count) {
  FORWARD(HFP_MptyCallStatus, address, state, calls, count);
}

// QX_CBK_HSP_AudioStates feeds the same slot, but through FORWARD, so only this path logs the
// state.
extern "C" void QX_CBK_HFP_AudioStates(const BD_ADDR *address, int state) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify %d\n", static_cast<int>(state));
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::HFP_AudioStates, address, state);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

extern "C" void QX_CBK_HFP_DeviceNotification(const BD_ADDR *address, uint32_t type, int value, const char *text) {
  FORWARD(HFP_DeviceNotification, address, type, value, text);
}

extern "C" void QX_CBK_HFP_NetworkOperator(const BD_ADDR *address, const char *name) {
  FORWARD(HFP_NetworkOperator, address, name);
}

extern "C" void QX_CBK_HFP_VoiceRecognitionStates(const BD_ADDR *address, int state) {
  FORWARD(HFP_VoiceRecognitionStates, address, state);
}

extern "C" void QX_CBK_HFP_CommandOk(const BD_ADDR *address, int command) { FORWARD(HFP_CommandOk, address, command); }

// The error value is the sender's own on this path, while the HSP counterpart fills in a fixed 1
// for the same slot.
extern "C" void QX_CBK_HFP_CommandError(const BD_ADDR *address, uint32_t command, int error) {
  FORWARD(HFP_CommandError, address, command, error);
}

extern "C" void QX_CBK_HFP_VolumeChange(const BD_ADDR *address, int type, int volume) {
  FORWARD(HFP_VolumeChange, address, type, volume);
}

// As with the call status, the number is delivered but not logged.
extern "C" void QX_CBK_HFP_SubscriberInfo(const BD_ADDR *address, const char *number, int type) {
  FORWARD(HFP_SubscriberInfo, address, number, type);
}

extern "C" void QX_CBK_HFP_ManufacturerID(const BD_ADDR *address, const char *text) {
  FORWARD(HFP_ManufacturerID, address, text);
}

extern "C" void QX_CBK_HFP_ManufacturerModelID(const BD_ADDR *address, const char *text) {
  FORWARD(HFP_ManufacturerModelID, address, text);
}

// The log text has a comma after "notify" and between the values, unlike the HFP line: state 2
// with reason 16 gives "notify, 2, 10". A log search has to allow for both forms.
extern "C" void QX_CBK_A2DP_ConnectStates(const BD_ADDR *address, uint32_t state, int reason) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify, %d, %x\n", static_cast<int>(state), static_cast<int>(reason));
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::A2DP_ConnectStates, address, state, reason);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

extern "C" void QX_CBK_A2DP_AudioStates(const BD_ADDR *address, int state) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify %d\n", static_cast<int>(state));
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::A2DP_AudioStates, address, state);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

// A third layout of the same log line: the comma stands only between the two values, as in "notify
// 2, 10" for state 2 and reason 16.
extern "C" void QX_CBK_AVRCP_ConnectStates(const BD_ADDR *address, int state, int reason) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify %d, %x\n", static_cast<int>(state), static_cast<int>(reason));
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::AVRCP_ConnectStates, address, state, reason);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

extern "C" void QX_CBK_AVRCP_RemoteFeature(const BD_ADDR *address, uint32_t features) {
  FORWARD(AVRCP_RemoteFeature, address, features);
}

// The three numbers are of one type, so the compiler would not notice a swap; they must stay in
// the slot's order of status, position, length.
extern "C" void QX_CBK_AVRCP_PlayStates(const BD_ADDR *address, uint32_t play_status, uint32_t position_ms,
                                        uint32_t length_ms) {
  FORWARD(AVRCP_PlayStates, address, play_status, position_ms, length_ms);
}

extern "C" void QX_CBK_AVRCP_ElementAttribute(const BD_ADDR *address, const QXBT_AVRCP_ELEMENT_ATTR *attrs) {
  FORWARD(AVRCP_ElementAttribute, address, attrs);
}

// No count goes with the events, unlike the list forwarders for player attributes and values.
extern "C" void QX_CBK_AVRCP_Capability(const BD_ADDR *address, const uint8_t *events) {
  FORWARD(AVRCP_Capability, address, events);
}

// Logs the event and type in decimal, which shows which notification arrived, but not the value,
// which is only passed on. Event 1 with type 0 gives "notify, event_id = 1, type = 0".
extern "C" void QX_CBK_AVRCP_Notification(const BD_ADDR *address, uint32_t event_id, int type,
                                          const QXBT_AVRCP_EVENT_VALUE *value) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify, event_id = %d, type = %d\n", static_cast<int>(event_id), static_cast<int>(type));
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::AVRCP_Notification, address, event_id, type, value);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

extern "C" void QX_CBK_AVRCP_ListPlayerAppAttr(const BD_ADDR *address, int count, const uint32_t *attrs) {
  FORWARD(AVRCP_ListPlayerAppAttr, address, count, attrs);
}

// The attribute goes ahead of the count, so the application can tell which attribute the listed
// values belong to.
extern "C" void QX_CBK_AVRCP_ListPlayerAppValue(const BD_ADDR *address, uint32_t attr, int count,
                                                const uint8_t *values) {
  FORWARD(AVRCP_ListPlayerAppValue, address, attr, count, values);
}

extern "C" void QX_CBK_AVRCP_GetPlayerAppValue(const BD_ADDR *address, const QXBT_AVRCP_PLAYER_SETTING *settings) {
  FORWARD(AVRCP_GetPlayerAppValue, address, settings);
}

// Only the address is passed, so the arrival of the call is the whole message.
extern "C" void QX_CBK_AVRCP_SetPlayerAppValue(const BD_ADDR *address) { FORWARD(AVRCP_SetPlayerAppValue, address); }

// Command, status and response share one type, so a mix-up in their order would still compile.
extern "C" void QX_CBK_AVRCP_CommandError(const BD_ADDR *address, uint32_t command, uint32_t status, uint32_t response,
                                          int event) {
  FORWARD(AVRCP_CommandError, address, command, status, response, event);
}

extern "C" void QX_CBK_AVRCP_PassthroughRsp(const BD_ADDR *address, uint32_t key, uint32_t response) {
  FORWARD(AVRCP_PassthroughRsp, address, key, response);
}

extern "C" void QX_CBK_AVRCP_SetAddressedPlayer(const BD_ADDR *address) { FORWARD(AVRCP_SetAddressedPlayer, address); }

extern "C" void QX_CBK_AVRCP_SetBrowsedPlayer(const BD_ADDR *address, const QXBT_AVRCP_BROWSED_PLAYER *player) {
  FORWARD(AVRCP_SetBrowsedPlayer, address, player);
}

extern "C" void QX_CBK_AVRCP_ChangePath(const BD_ADDR *address) { FORWARD(AVRCP_ChangePath, address); }

extern "C" void QX_CBK_AVRCP_PlayerItem(const BD_ADDR *address, const QXBT_AVRCP_PLAYER_ITEM *item) {
  FORWARD(AVRCP_PlayerItem, address, item);
}

extern "C" void QX_CBK_AVRCP_FolderItem(const BD_ADDR *address, const QXBT_AVRCP_FOLDER_ITEM *item) {
  FORWARD(AVRCP_FolderItem, address, item);
}

extern "C" void QX_CBK_AVRCP_MediaItem(const BD_ADDR *address, const QXBT_AVRCP_MEDIA_ITEM *item) {
  FORWARD(AVRCP_MediaItem, address, item);
}

extern "C" void QX_CBK_AVRCP_GetItemSuccess(const BD_ADDR *address, int count) {
  FORWARD(AVRCP_GetItemSuccess, address, count);
}

// The uid keeps its full 64 bits, because deliver takes each argument in the type it is given.
extern "C" void QX_CBK_AVRCP_GetItemAttr(const BD_ADDR *address, uint64_t uid, const QXBT_AVRCP_ELEMENT_ATTR *attrs) {
  FORWARD(AVRCP_GetItemAttr, address, uid, attrs);
}

extern "C" void QX_CBK_AVRCP_PlayItem(const BD_ADDR *address) { FORWARD(AVRCP_PlayItem, address); }

// Writes no "notify" or "Finished" line, so a contact leaves a trace in the log here only if
// check_callback warns about the thread.
extern "C" void QX_CBK_PB_ContactsInfo(const BD_ADDR *address, const QXBT_PB_CONTACT *contact) {
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::PB_ContactsInfo, address, contact);
  // Comes after the delivery, so the application still receives this contact even when the
  // download is then ended. The address is used again here, so it must stay valid until the
  // application's callback has returned.
  obex_recheck(address, QXBT_PROFILE_PBAP);
}

extern "C" void QX_CBK_PB_DownloadStates(const BD_ADDR *address, uint32_t state) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify %d\n", static_cast<int>(state));
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::PB_DownloadStates, address, state);
  // Only states 0 and 1 lead to the re-check; a state of 2, for example, is delivered and nothing
  // more. The re-check runs before "Finished" is logged, so that line also marks its end.
  if (state == 0 || state == 1) obex_recheck(address, QXBT_PROFILE_PBAP);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

// The address comes last here, not first as in the other forwarders that take one. No re-check
// follows, unlike the MAP total below.
extern "C" void QX_CBK_PB_TotalContact(uint32_t access, int count, const BD_ADDR *address) {
  FORWARD(PB_TotalContact, access, count, address);
}

extern "C" void QX_CBK_MAP_DownloadState(const BD_ADDR *address, uint32_t state) {
  FORWARD(MAP_DownloadState, address, state);
  // The same two states as for the phone book, but FORWARD has already logged "Finished", so
  // whatever the re-check logs appears after that line.
  if (state == 0 || state == 1) obex_recheck(address, QXBT_PROFILE_MAP);
}

extern "C" void QX_CBK_MAP_NotificationState(const BD_ADDR *address, int state) {
  FORWARD(MAP_NotificationState, address, state);
  // Only state 1 can end the connection; a report of any other state is delivered and left at
  // that.
  if (state == 1) obex_recheck(address, QXBT_PROFILE_MAP);
}

// There is no state to select by, so each total that arrives is followed by the re-check, after
// the application has been given the count.
extern "C" void QX_CBK_MAP_TotalMessage(const BD_ADDR *address, uint32_t type, uint32_t folder, int count) {
  FORWARD(MAP_TotalMessage, address, type, folder, count);
  obex_recheck(address, QXBT_PROFILE_MAP);
}

// The message goes on as an untyped pointer, so the compiler cannot check that the sender and the
// application mean the same structure. The re-check runs for each message, which lets a long
// download be stopped between two of them.
extern "C" void QX_CBK_MAP_DownloadMessage(const BD_ADDR *address, const void *message, int index) {
  FORWARD(MAP_DownloadMessage, address, message, index);
  obex_recheck(address, QXBT_PROFILE_MAP);
}

// The results of sending, deleting and changing the read status are passed on without a re-check;
// unlike the download reports, they never end the connection from here.
extern "C" void QX_CBK_MAP_SendMessage(const BD_ADDR *address, const char *number, uint32_t result) {
  FORWARD(MAP_SendMessage, address, number, result);
}

extern "C" void QX_CBK_MAP_DeleteMessage(const BD_ADDR *address, const char *handle, uint32_t result) {
  FORWARD(MAP_DeleteMessage, address, handle, result);
}

extern "C" void QX_CBK_MAP_ChangeReadStatus(const BD_ADDR *address, const char *handle, uint32_t result) {
  FORWARD(MAP_ChangeReadStatus, address, handle, result);
}

extern "C" void QX_CBK_MAP_EventReport(const BD_ADDR *address, uint32_t event, const char *handle, int folder,
                                       int type) {
  FORWARD(MAP_EventReport, address, event, handle, folder, type);
  // Runs for each event whatever its kind, so an incoming report is enough to end a MAP connection
  // that is no longer authorized.
  obex_recheck(address, QXBT_PROFILE_MAP);
}

// The channel is logged in hexadecimal and the state in decimal: channel 26 in state 2 gives
// "notify id 1a, st 2".
extern "C" void QX_CBK_RFCOMM_ConnectStates(const BD_ADDR *address, uint32_t channel_id, int state) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify id %x, st %d\n", static_cast<int>(channel_id), static_cast<int>(state));
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::RFCOMM_ConnectStates, address, channel_id, state);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

extern "C" void QX_CBK_HIDD_ConnectStates(const BD_ADDR *address, uint32_t state) {
  FORWARD(HIDD_ConnectStates, address, state);
}

extern "C" void QX_CBK_OPP_DownloadStates(const BD_ADDR *address, uint32_t state) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify %d\n", static_cast<int>(state));
  check_callback(__func__);
  // Here the re-check comes before the delivery, the reverse of the phone book and MAP forwarders,
  // so the disconnect is requested before the application hears of the state. The state is
  // unsigned, so the test covers exactly 0, 1 and 2; a state of 3 is only delivered.
  if (state <= 2) obex_recheck(address, QXBT_PROFILE_OPP);
  deliver(&QXBT_CALLBACKS::OPP_DownloadStates, address, state);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

// The GATT forwarders take plain uintptr_t words and hand them on in the order received, without
// looking into them. A wrong number of words fails to compile against the slot, but two swapped
// words do not, so the sender and the application must agree on the order.
extern "C" void QX_CBK_GATT_ScanResult(uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  FORWARD(GATT_ScanResult, w1, w2, w3);
}

extern "C" void QX_CBK_GATT_SearchComplete(uintptr_t w1) { FORWARD(GATT_SearchComplete, w1); }

extern "C" void QX_CBK_GATT_SearchResult(uintptr_t w1, uintptr_t w2) { FORWARD(GATT_SearchResult, w1, w2); }

extern "C" void QX_CBK_GATT_GetIncludeServiceResult(uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  FORWARD(GATT_GetIncludeServiceResult, w1, w2, w3);
}

extern "C" void QX_CBK_GATT_GetCharacteristicResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  FORWARD(GATT_GetCharacteristicResult, w1, w2, w3, w4);
}

extern "C" void QX_CBK_GATT_GetDescriptorResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  FORWARD(GATT_GetDescriptorResult, w1, w2, w3, w4);
}

extern "C" void QX_CBK_GATT_RegisterNotify(uintptr_t w1, uintptr_t w2) { FORWARD(GATT_RegisterNotify, w1, w2); }

extern "C" void QX_CBK_GATT_Notify(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5) {
  FORWARD(GATT_Notify, w1, w2, w3, w4, w5);
}

// A word that holds a pointer is passed as a bare number: nothing is copied here, so what it
// points to must stay valid at least until the callback returns.
extern "C" void QX_CBK_GATT_ReadCharacteristicResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4,
                                                     uintptr_t w5, uintptr_t w6) {
  FORWARD(GATT_ReadCharacteristicResult, w1, w2, w3, w4, w5, w6);
}

extern "C" void QX_CBK_GATT_WriteCharacteristicResult(uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  FORWARD(GATT_WriteCharacteristicResult, w1, w2, w3);
}

extern "C" void QX_CBK_GATT_ReadDescriptorResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                                                 uintptr_t w6, uintptr_t w7) {
  FORWARD(GATT_ReadDescriptorResult, w1, w2, w3, w4, w5, w6, w7);
}

extern "C" void QX_CBK_GATT_WriteDescriptorResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  FORWARD(GATT_WriteDescriptorResult, w1, w2, w3, w4);
}

extern "C" void QX_CBK_GATT_ReadRssi(uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify\n");
  // The thread check uses the name QX_CBK_GATT_GetRssi, which differs from both this function and
  // its slot; a wrong-thread warning has to be looked up under that name.
  check_callback("QX_CBK_GATT_GetRssi");
  deliver(&QXBT_CALLBACKS::GATT_ReadRssi, w1, w2, w3);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

extern "C" void QX_CBK_GATT_SetAdvDataResult(uintptr_t w1) {
  // Puts the function name into the line, so this result can be told from the bare "notify" of the
  // other GATT forwarders.
  QX_LOGF(LOG_INFO, CB_TAG, "QX_CBK_GATT_SetAdvDataResult notify\n");
  check_callback(__func__);
  deliver(&QXBT_CALLBACKS::GATT_SetAdvDataResult, w1);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

extern "C" void QX_CBK_GATT_ClientRegister(uintptr_t w1) { FORWARD(GATT_ClientRegister, w1); }

extern "C" void QX_CBK_GATT_ServiceAddedResult(uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  FORWARD(GATT_ServiceAddedResult, w1, w2, w3);
}

extern "C" void QX_CBK_GATT_CharAddedResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  FORWARD(GATT_CharAddedResult, w1, w2, w3, w4);
}

extern "C" void QX_CBK_GATT_DescriptorAddedResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  FORWARD(GATT_DescriptorAddedResult, w1, w2, w3, w4);
}

extern "C" void QX_CBK_GATT_ServiceStartResult(uintptr_t w1, uintptr_t w2) { FORWARD(GATT_ServiceStartResult, w1, w2); }

extern "C" void QX_CBK_GATT_ServiceStopResult(uintptr_t w1, uintptr_t w2) { FORWARD(GATT_ServiceStopResult, w1, w2); }

extern "C" void QX_CBK_GATT_ServiceDeletedResult(uintptr_t w1, uintptr_t w2) {
  FORWARD(GATT_ServiceDeletedResult, w1, w2);
}

extern "C" void QX_CBK_GATT_RequestReadEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5) {
  FORWARD(GATT_RequestReadEvent, w1, w2, w3, w4, w5);
}

// The longest argument list in the hub, with eight words. deliver is a variadic template, so a
// slot of another length needs no change there.
extern "C" void QX_CBK_GATT_RequestWriteEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                                              uintptr_t w6, uintptr_t w7, uintptr_t w8) {
  FORWARD(GATT_RequestWriteEvent, w1, w2, w3, w4, w5, w6, w7, w8);
}

extern "C" void QX_CBK_GATT_RequestExecWriteEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  FORWARD(GATT_RequestExecWriteEvent, w1, w2, w3);
}

extern "C" void QX_CBK_GATT_ResponseConfirmResult(uintptr_t w1) { FORWARD(GATT_ResponseConfirmResult, w1); }

extern "C" void QX_CBK_GATT_IndicatorSentResult(uintptr_t w1) { FORWARD(GATT_IndicatorSentResult, w1); }

extern "C" void QX_CBK_GATT_CongestionEvent(uintptr_t w1) { FORWARD(GATT_CongestionEvent, w1); }

extern "C" void QX_CBK_GATT_ConnectStatus(uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  FORWARD(GATT_ConnectStatus, w1, w2, w3);
}

extern "C" void QX_CBK_GATT_SetRoleResult(uintptr_t w1, uintptr_t w2) { FORWARD(GATT_SetRoleResult, w1, w2); }

// The three peripheral list forwarders are independent: no state is kept between the calls, so
// putting the pieces together is left to the application.
extern "C" void QX_CBK_GATT_PeripheralAttributeListResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4) {
  FORWARD(GATT_PeripheralAttributeListResult, w1, w2, w3, w4);
}

extern "C" void QX_CBK_GATT_PeripheralServiceListResult(uintptr_t w1, uintptr_t w2) {
  FORWARD(GATT_PeripheralServiceListResult, w1, w2);
}

extern "C" void QX_CBK_GATT_PeripheralListComplete(uintptr_t w1) { FORWARD(GATT_PeripheralListComplete, w1); }

extern "C" void QX_CBK_GATT_ServiceRegister(uintptr_t w1) { FORWARD(GATT_ServiceRegister, w1); }

extern "C" void QX_CBK_GATT_ServiceUnRegister(uintptr_t w1) { FORWARD(GATT_ServiceUnRegister, w1); }

extern "C" void QX_CBK_GATT_BatteryLevelReadEvent(uintptr_t w1, uintptr_t w2) {
  FORWARD(GATT_BatteryLevelReadEvent, w1, w2);
}

extern "C" void QX_CBK_GATT_BloodPressureFeatureReadEvent(uintptr_t w1, uintptr_t w2) {
  FORWARD(GATT_BloodPressureFeatureReadEvent, w1, w2);
}

extern "C" void QX_CBK_GATT_SppRxReceiveEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  FORWARD(GATT_SppRxReceiveEvent, w1, w2, w3);
}

extern "C" void QX_CBK_GATT_CharNotificationReq(uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  FORWARD(GATT_CharNotificationReq, w1, w2, w3);
}

// Back to a typed argument: the count is a plain int and goes on unchanged.
extern "C" void QX_CBK_LeTestRecvPacket(int count) { FORWARD(LeTestRecvPacket, count); }

extern "C" void QX_CBK_OPP_AccessRequest(const BD_ADDR *address, const char *object_name, const char *object_type,
                                         const char *device_name) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify\n");
  check_callback(__func__);
  // Packs the two object strings into one structure, because the slot takes a pointer to it after
  // the device name. The structure lives on this stack frame and holds only the caller's pointers,
  // so an application that needs the data after its callback returns has to copy it, strings
  // included.
  const QXBT_OPP_OBJECT object = {object_name, object_type};
  deliver(&QXBT_CALLBACKS::OPP_AccessRequest, address, device_name, &object);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

extern "C" void QX_CBK_GATT_MtuChangedResult(void) {
  QX_LOGF(LOG_INFO, CB_TAG, "notify\n");
  check_callback(__func__);
  QX_LOGF(LOG_INFO, CB_TAG, "Finished\n");
}

// The HSP events have no slots of their own and go to the HFP ones. The arguments do not tell the
// application which profile reported; only a wrong-thread warning names the HSP function. There is
// no reason to pass on, so the slot gets 0.
extern "C" void QX_CBK_HSP_ConnectStates(const BD_ADDR *address, uint32_t state) {
  FORWARD(HFP_ConnectStates, address, state, 0);
}

extern "C" void QX_CBK_HSP_AudioStates(const BD_ADDR *address, int state) { FORWARD(HFP_AudioStates, address, state); }

extern "C" void QX_CBK_HSP_CommandOk(const BD_ADDR *address, int command) { FORWARD(HFP_CommandOk, address, command); }

// The HSP side supplies no error value, so the shared slot gets a fixed 1: command 5 arrives as
// command 5, error 1.
extern "C" void QX_CBK_HSP_CommandError(const BD_ADDR *address, uint32_t command) {
  FORWARD(HFP_CommandError, address, command, 1);
}

// Type and volume reach the HFP slot unchanged, so a change to that slot's meaning affects both
// profiles.
extern "C" void QX_CBK_HSP_VolumeChange(const BD_ADDR *address, int type, int volume) {
  FORWARD(HFP_VolumeChange, address, type, volume);
}
