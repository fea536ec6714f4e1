// The forwarders: one per slot of the application's callback record. Each
// logs "notify", checks the delivering thread, calls the application's slot
// when the record and the slot are set, and logs "Finished". The product
// layer raises every application event through them; they run on the
// caller's thread. Internal to the library.
#pragma once

#include <stdint.h>

#include "qx_cbk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Carries adapter, profile and GATT events from the product layer to the application through plain
// C functions, so product code need not test for an empty record or slot before raising an event.
// Nothing is returned, so the raiser cannot tell whether the application was reached. The slot
// runs inside the call: a slow application function holds up the raising thread, and argument
// storage has to stay valid until the forwarder returns. Events for one remote device carry its
// address, while adapter events such as the enable state do not.
void QX_CBK_LocalDeviceInfo(const QXBT_LOCAL_DEVICE_INFO *info);                                   // slot 1
// Answers QXBT_GetPairedDeviceInfo, whose own return value says nothing about the list. The count
// comes before the pointer here, the reverse of QX_CBK_HFP_MptyCallStatus.
void QX_CBK_PairedDeviceInfo(int count, const QXBT_DEVICE_ENTRY *list);                            // slot 2
// Serves two sources: inquiries started by QXBT_InquiryDevice, and the periodic signal reports of
// QXBT_UpdateRssi, which come as state 3. A handler has to look at the state before treating an
// entry as a newly found device.
void QX_CBK_InquiryStates(int state, const QXBT_INQUIRY_ENTRY *entry);                             // slot 3
// Reports bond progress after QXBT_PairRemoteDevice, so it can run several times for one pairing.
// Slot numbers go from 4 to 6 here; no forwarder is tied to slot 5.
void QX_CBK_PairStates(const BD_ADDR *address, int bond_state, int status);                        // slot 4
// The application answers through QXBT_PairReply, with action 1 and a PIN or action 0 to reject.
// The 8-bit name_len holds at most 255, so a caller passing a 300-byte length would deliver 44
// (300 - 256).
void QX_CBK_PairingRequest(const BD_ADDR *address, uint8_t name_len, const char *name, int flag);  // slot 6
// The application answers with QXBT_SspReply, which takes only accept or reject and no passkey. As
// the passkey is a number, leading zeros are lost: the six-digit 001234 arrives as 1234 and needs
// padding for display.
void QX_CBK_SspRequest(const BD_ADDR *address, uint8_t name_len, const char *name, uint32_t passkey,
                       int notify);                                                                         // slot 7
void QX_CBK_DisconnectReason(const BD_ADDR *address, uint32_t reason);                                      // slot 8
// Delivers the outcome of QXBT_Enable and QXBT_Disable, whose return values do not report the
// final adapter state.
void QX_CBK_BtEnableState(int state);                                                                       // slot 9
// Shares slot 10 with QX_CBK_HSP_ConnectStates, so the application sees headset and hands-free
// links through the same function; a headset event shows reason 0.
void QX_CBK_HFP_ConnectStates(const BD_ADDR *address, uint32_t state, int reason);                          // slot 10
void QX_CBK_HFP_CallStatus(const BD_ADDR *address, uint32_t state, const char *number, int line);           // slot 11
// Passes a group of calls in one event, whereas QX_CBK_HFP_CallStatus passes a single call with
// its number and line. The count limits how far calls may be read.
void QX_CBK_HFP_MptyCallStatus(const BD_ADDR *address, int state, const QXBT_MPTY_CALL *calls, int count);  // slot 12
void QX_CBK_HFP_AudioStates(const BD_ADDR *address, int state);                                             // slot 13
void QX_CBK_HFP_DeviceNotification(const BD_ADDR *address, uint32_t type, int value, const char *text);     // slot 14
void QX_CBK_HFP_NetworkOperator(const BD_ADDR *address, const char *name);                                  // slot 15
void QX_CBK_HFP_VoiceRecognitionStates(const BD_ADDR *address, int state);                                  // slot 16
void QX_CBK_HFP_CommandOk(const BD_ADDR *address, int command);                                             // slot 17
// The error comes from the caller here, while the headset counterpart supplies a constant 1 in the
// same slot. An application seeing 1 therefore cannot tell from the value alone which profile
// failed.
void QX_CBK_HFP_CommandError(const BD_ADDR *address, uint32_t command, int error);                          // slot 18
void QX_CBK_HFP_VolumeChange(const BD_ADDR *address, int type, int volume);                                 // slot 19
void QX_CBK_HFP_SubscriberInfo(const BD_ADDR *address, const char *number, int type);                       // slot 20
void QX_CBK_HFP_ManufacturerID(const BD_ADDR *address, const char *text);                                   // slot 21
void QX_CBK_HFP_ManufacturerModelID(const BD_ADDR *address, const char *text);                              // slot 22
void QX_CBK_A2DP_ConnectStates(const BD_ADDR *address, uint32_t state, int reason);                         // slot 23
void QX_CBK_A2DP_AudioStates(const BD_ADDR *address, int state);                                            // slot 24
// The state is a signed int here but uint32_t in the hands-free and A2DP versions. A negative
// value such as -1 stays -1 through this one and becomes 4294967295 through the others, so copying
// a call between profiles can change what arrives.
void QX_CBK_AVRCP_ConnectStates(const BD_ADDR *address, int state, int reason);                             // slot 25
void QX_CBK_AVRCP_RemoteFeature(const BD_ADDR *address, uint32_t features);                                 // slot 26
// Both times are in milliseconds and share one type, so swapping them compiles silently. At 1:30
// into a 4:00 track the arguments are 90000 and then 240000.
void QX_CBK_AVRCP_PlayStates(const BD_ADDR *address, uint32_t play_status, uint32_t position_ms,
                             uint32_t length_ms);                                                  // slot 27
void QX_CBK_AVRCP_ElementAttribute(const BD_ADDR *address, const QXBT_AVRCP_ELEMENT_ATTR *attrs);  // slot 28
// No count accompanies events, so its extent has to be known from the data or by agreement between
// raiser and application.
void QX_CBK_AVRCP_Capability(const BD_ADDR *address, const uint8_t *events);                       // slot 29
// Read event_id before value: AVRCP notifications carry different data for different events, so
// the value cannot be interpreted alone.
void QX_CBK_AVRCP_Notification(const BD_ADDR *address, uint32_t event_id, int type,
                               const QXBT_AVRCP_EVENT_VALUE *value);                            // slot 30
// Attributes are 32-bit elements, while the values in the next forwarder are bytes. Three
// attributes take 12 bytes and three values take 3, so a raw byte buffer cannot be passed here
// unconverted.
void QX_CBK_AVRCP_ListPlayerAppAttr(const BD_ADDR *address, int count, const uint32_t *attrs);  // slot 31
void QX_CBK_AVRCP_ListPlayerAppValue(const BD_ADDR *address, uint32_t attr, int count,
                                     const uint8_t *values);                                             // slot 32
void QX_CBK_AVRCP_GetPlayerAppValue(const BD_ADDR *address, const QXBT_AVRCP_PLAYER_SETTING *settings);  // slot 33
void QX_CBK_AVRCP_SetPlayerAppValue(const BD_ADDR *address);                                             // slot 34
// Command, status and response are adjacent arguments of one type; the compiler will not notice if
// they change places.
void QX_CBK_AVRCP_CommandError(const BD_ADDR *address, uint32_t command, uint32_t status, uint32_t response,
                               int event);                                                                  // slot 35
void QX_CBK_AVRCP_PassthroughRsp(const BD_ADDR *address, uint32_t key, uint32_t response);                  // slot 36
void QX_CBK_AVRCP_SetAddressedPlayer(const BD_ADDR *address);                                               // slot 37
void QX_CBK_AVRCP_SetBrowsedPlayer(const BD_ADDR *address, const QXBT_AVRCP_BROWSED_PLAYER *player);        // slot 38
void QX_CBK_AVRCP_ChangePath(const BD_ADDR *address);                                                       // slot 39
// Player, folder and media items travel one per call, with no index or total among the arguments.
// A listing of five items therefore takes five calls, and the application has to collect them
// itself.
void QX_CBK_AVRCP_PlayerItem(const BD_ADDR *address, const QXBT_AVRCP_PLAYER_ITEM *item);                   // slot 40
void QX_CBK_AVRCP_FolderItem(const BD_ADDR *address, const QXBT_AVRCP_FOLDER_ITEM *item);                   // slot 41
void QX_CBK_AVRCP_MediaItem(const BD_ADDR *address, const QXBT_AVRCP_MEDIA_ITEM *item);                     // slot 42
void QX_CBK_AVRCP_GetItemSuccess(const BD_ADDR *address, int count);                                        // slot 43
// Uses the same attribute record as QX_CBK_AVRCP_ElementAttribute, plus the uid that ties it to an
// item. AVRCP item identifiers are 64 bits wide, so holding one in a 32-bit variable would lose
// its upper half.
void QX_CBK_AVRCP_GetItemAttr(const BD_ADDR *address, uint64_t uid, const QXBT_AVRCP_ELEMENT_ATTR *attrs);  // slot 44
void QX_CBK_AVRCP_PlayItem(const BD_ADDR *address);                                                         // slot 45
void QX_CBK_PB_ContactsInfo(const BD_ADDR *address, const QXBT_PB_CONTACT *contact);                        // slot 46
void QX_CBK_PB_DownloadStates(const BD_ADDR *address, uint32_t state);                                      // slot 47
// The address comes last here, unlike in the neighbouring phonebook and message forwarders, where
// it leads.
void QX_CBK_PB_TotalContact(uint32_t access, int count, const BD_ADDR *address);                            // slot 48
void QX_CBK_MAP_DownloadState(const BD_ADDR *address, uint32_t state);                                      // slot 49
void QX_CBK_MAP_NotificationState(const BD_ADDR *address, int state);                                       // slot 50
void QX_CBK_MAP_TotalMessage(const BD_ADDR *address, uint32_t type, uint32_t folder, int count);            // slot 51
// The message is an untyped pointer, so C accepts any object pointer here; raiser and application
// must agree on the record behind it.
void QX_CBK_MAP_DownloadMessage(const BD_ADDR *address, const void *message, int index);                    // slot 52
// The text is a phone number here but a message handle in the delete and read-status forwarders.
// All are const char pointers, so the compiler cannot catch one passed for the other.
void QX_CBK_MAP_SendMessage(const BD_ADDR *address, const char *number, uint32_t result);                   // slot 53
void QX_CBK_MAP_DeleteMessage(const BD_ADDR *address, const char *handle, uint32_t result);                 // slot 54
void QX_CBK_MAP_ChangeReadStatus(const BD_ADDR *address, const char *handle, uint32_t result);              // slot 55
void QX_CBK_MAP_EventReport(const BD_ADDR *address, uint32_t event, const char *handle, int folder,
                            int type);                                                             // slot 56
void QX_CBK_RFCOMM_ConnectStates(const BD_ADDR *address, uint32_t channel_id, int state);          // slot 57
void QX_CBK_HIDD_ConnectStates(const BD_ADDR *address, uint32_t state);                            // slot 58
void QX_CBK_OPP_DownloadStates(const BD_ADDR *address, uint32_t state);                            // slot 59
// From here the GATT forwarders take machine words instead of typed parameters. uintptr_t can hold
// an integer or a converted object pointer, but the compiler then checks only the number of
// arguments, not their order or meaning. The words must match what the application's slot expects,
// and memory behind a pointer word must last through the call.
void QX_CBK_GATT_ScanResult(uintptr_t w1, uintptr_t w2, uintptr_t w3);                             // slot 61
void QX_CBK_GATT_SearchComplete(uintptr_t w1);                                                     // slot 62
void QX_CBK_GATT_SearchResult(uintptr_t w1, uintptr_t w2);                                         // slot 63
void QX_CBK_GATT_GetIncludeServiceResult(uintptr_t w1, uintptr_t w2, uintptr_t w3);                // slot 64
void QX_CBK_GATT_GetCharacteristicResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4);  // slot 65
void QX_CBK_GATT_GetDescriptorResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4);      // slot 66
void QX_CBK_GATT_RegisterNotify(uintptr_t w1, uintptr_t w2);                                       // slot 67
void QX_CBK_GATT_Notify(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5);     // slot 68
// Takes six words where the descriptor read takes seven, so an argument list cannot be reused
// between the two.
void QX_CBK_GATT_ReadCharacteristicResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                                          uintptr_t w6);                               // slot 69
void QX_CBK_GATT_WriteCharacteristicResult(uintptr_t w1, uintptr_t w2, uintptr_t w3);  // slot 70
void QX_CBK_GATT_ReadDescriptorResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                                      uintptr_t w6, uintptr_t w7);                                        // slot 71
void QX_CBK_GATT_WriteDescriptorResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4);           // slot 72
void QX_CBK_GATT_ReadRssi(uintptr_t w1, uintptr_t w2, uintptr_t w3);                                      // slot 73
void QX_CBK_GATT_SetAdvDataResult(uintptr_t w1);                                                          // slot 74
void QX_CBK_GATT_ClientRegister(uintptr_t w1);                                                            // slot 75
void QX_CBK_GATT_ServiceAddedResult(uintptr_t w1, uintptr_t w2, uintptr_t w3);                            // slot 76
void QX_CBK_GATT_CharAddedResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4);                 // slot 77
void QX_CBK_GATT_DescriptorAddedResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4);           // slot 78
void QX_CBK_GATT_ServiceStartResult(uintptr_t w1, uintptr_t w2);                                          // slot 79
void QX_CBK_GATT_ServiceStopResult(uintptr_t w1, uintptr_t w2);                                           // slot 80
void QX_CBK_GATT_ServiceDeletedResult(uintptr_t w1, uintptr_t w2);                                        // slot 81
void QX_CBK_GATT_RequestReadEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5);  // slot 82
// Has the longest argument list of the GATT group. With eight words of one type, a transposed pair
// compiles cleanly and reaches the application in the wrong places.
void QX_CBK_GATT_RequestWriteEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5, uintptr_t w6,
                                   uintptr_t w7, uintptr_t w8);                                          // slot 83
void QX_CBK_GATT_RequestExecWriteEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3);                        // slot 84
void QX_CBK_GATT_ResponseConfirmResult(uintptr_t w1);                                                    // slot 85
void QX_CBK_GATT_IndicatorSentResult(uintptr_t w1);                                                      // slot 86
void QX_CBK_GATT_CongestionEvent(uintptr_t w1);                                                          // slot 87
void QX_CBK_GATT_ConnectStatus(uintptr_t w1, uintptr_t w2, uintptr_t w3);                                // slot 88
void QX_CBK_GATT_SetRoleResult(uintptr_t w1, uintptr_t w2);                                              // slot 89
void QX_CBK_GATT_PeripheralAttributeListResult(uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4);  // slot 90
void QX_CBK_GATT_PeripheralServiceListResult(uintptr_t w1, uintptr_t w2);                                // slot 91
void QX_CBK_GATT_PeripheralListComplete(uintptr_t w1);                                                   // slot 92
void QX_CBK_GATT_ServiceRegister(uintptr_t w1);                                                          // slot 93
void QX_CBK_GATT_ServiceUnRegister(uintptr_t w1);                                                        // slot 94
void QX_CBK_GATT_BatteryLevelReadEvent(uintptr_t w1, uintptr_t w2);                                      // slot 95
void QX_CBK_GATT_BloodPressureFeatureReadEvent(uintptr_t w1, uintptr_t w2);                              // slot 96
void QX_CBK_GATT_SppRxReceiveEvent(uintptr_t w1, uintptr_t w2, uintptr_t w3);                            // slot 97
void QX_CBK_GATT_CharNotificationReq(uintptr_t w1, uintptr_t w2, uintptr_t w3);                          // slot 98
// Returns to a typed argument after the word-based GATT group, and carries no address.
void QX_CBK_LeTestRecvPacket(int count);                                                                 // slot 99
// Slot 60: builds the pair {object name, object type} for the application.
void QX_CBK_OPP_AccessRequest(const BD_ADDR *address, const char *object_name, const char *object_type,
                              const char *device_name);
// No slot: logs and checks the thread only.
void QX_CBK_GATT_MtuChangedResult(void);

// The headset forwarders, onto the hands-free slots.
void QX_CBK_HSP_ConnectStates(const BD_ADDR *address, uint32_t state);       // slot 10, reason 0
// Arrives in the same slot as QX_CBK_HFP_AudioStates with the same argument types, so nothing in
// the arguments marks the event as a headset one.
void QX_CBK_HSP_AudioStates(const BD_ADDR *address, int state);              // slot 13
void QX_CBK_HSP_CommandOk(const BD_ADDR *address, int command);              // slot 17
// Takes no error argument because the slot's third value is fixed: command 7 reaches the
// application as the address, 7 and 1.
void QX_CBK_HSP_CommandError(const BD_ADDR *address, uint32_t command);      // slot 18, error 1
void QX_CBK_HSP_VolumeChange(const BD_ADDR *address, int type, int volume);  // slot 19

#ifdef __cplusplus
}
#endif
