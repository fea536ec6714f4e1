/* A head-unit application in miniature, built against the installed tree:
 * the public header compiles as C, its records and its callback record have
 * the layouts the library expects on this target, and the installed
 * libqxbt.so is the one loaded at run time. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <link.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <qxbt/qxbt.h>

/* Path of the library as the loader reports it, NULL until find_qxbt meets it. The string belongs
   to the loader and is not copied, so it is good for as long as the library stays mapped. */
static const char *loaded_qxbt;

/* Callback for dl_iterate_phdr, which calls it for one loaded object after another until it
   returns nonzero. The result leaves through loaded_qxbt, so the data pointer is not needed. */
static int find_qxbt(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  (void)data;
  /* Searching for the last slash leaves the file name and skips the directories. Objects listed
     without a path, such as the main program with its empty name, give NULL here, so the NULL test
     has to come before the comparison. */
  const char *name = strrchr(info->dlpi_name, '/');
  /* The 11 characters are the slash and the name without its terminator. The slash ties the match
     to the start of the file name, so libxqxbt.so does not match, while a version suffix as in
     libqxbt.so.1 does. */
  if (name != NULL && strncmp(name, "/libqxbt.so", 11) == 0) {
    loaded_qxbt = info->dlpi_name;
    /* Nonzero ends the iteration, so the first match in the loader's order is the one kept. */
    return 1;
  }
  return 0;
}

/* Exists to be stored in the record's DiagMessage slot. The assignment in main has no cast, so the
   C compiler compares this signature with the one in the public header. The record is not handed
   to the library, so the function is not called here. */
static void diag(QXBT_DIAG_CODE code, intptr_t argument) {
  (void)code;
  (void)argument;
}

/* The records' layouts, derived by hand from their field orders for the two
 * targets: 32-bit ARM (4-byte pointers) and x86-64 (8-byte pointers); 64-bit
 * fields are 8-aligned on both. */
#define P (sizeof(void *))
/* Picks the expected value by pointer size: 4 selects the first number, otherwise the second. Both
   are cast to size_t to match sizeof and offsetof. For QXBT_PB_NUMBER the pointer number starts at
   4 or 8, the first aligned place after the field before it; type follows at 8 or 16. The size is
   12 on ARM, while on x86-64 it is rounded up to a multiple of 8, giving 24. */
#define ON(arm, x64) (P == 4 ? (size_t)(arm) : (size_t)(x64))

/* One layout check. Both numbers are constant expressions, as C requires for a static table, but
   they are compared at run time so that a mismatch can be printed with its name and both values. */
struct layout {
  const char *what;
  /* What the compiler building this program makes of the installed header. */
  size_t actual;
  /* The value worked out by hand. It must not be copied from the compiler's result, or the check
     would compare that result with itself. For example, QXBT_MPTY_CALL has its one-byte state at 5
     or 9, so its data ends at 6 or 10, and pointer alignment rounds the size up to 8 or 16. */
  size_t expected;
};

/* In QXBT_PB_CONTACT the pairs of length and pointer take 8 bytes on ARM and 16 on x86-64, so the
   name pointers stand at 12, 20, 28, 36, 44 and at 16, 32, 48, 64, 80. Records without pointers
   have a single expected value: QXBT_DEVICE_ENTRY is the address at 250 plus its 6 bytes, 256 in
   all. The callback record is the size word and 99 pointers, 100 pointer widths, hence 400 or 800.
   A change to a public record needs its rows here worked out again. */
static const struct layout layouts[] = {
    {"sizeof QXBT_LOCAL_DEVICE_INFO", sizeof(QXBT_LOCAL_DEVICE_INFO), 260},
    {"QXBT_LOCAL_DEVICE_INFO.name", offsetof(QXBT_LOCAL_DEVICE_INFO, name), 1},
    {"QXBT_LOCAL_DEVICE_INFO.address", offsetof(QXBT_LOCAL_DEVICE_INFO, address), 250},
    {"QXBT_LOCAL_DEVICE_INFO.scan_mode", offsetof(QXBT_LOCAL_DEVICE_INFO, scan_mode), 256},
    {"sizeof QXBT_DEVICE_ENTRY", sizeof(QXBT_DEVICE_ENTRY), 256},
    {"QXBT_DEVICE_ENTRY.address", offsetof(QXBT_DEVICE_ENTRY, address), 250},
    {"sizeof QXBT_INQUIRY_ENTRY", sizeof(QXBT_INQUIRY_ENTRY), 264},
    {"QXBT_INQUIRY_ENTRY.address", offsetof(QXBT_INQUIRY_ENTRY, address), 250},
    {"QXBT_INQUIRY_ENTRY.class_of_device", offsetof(QXBT_INQUIRY_ENTRY, class_of_device), 256},
    {"QXBT_INQUIRY_ENTRY.rssi", offsetof(QXBT_INQUIRY_ENTRY, rssi), 260},
    {"sizeof QXBT_PB_NUMBER", sizeof(QXBT_PB_NUMBER), ON(12, 24)},
    {"QXBT_PB_NUMBER.number", offsetof(QXBT_PB_NUMBER, number), ON(4, 8)},
    {"QXBT_PB_NUMBER.type", offsetof(QXBT_PB_NUMBER, type), ON(8, 16)},
    {"sizeof QXBT_PB_CONTACT", sizeof(QXBT_PB_CONTACT), ON(84, 152)},
    {"QXBT_PB_CONTACT.charset", offsetof(QXBT_PB_CONTACT, charset), 4},
    {"QXBT_PB_CONTACT.given_name_len", offsetof(QXBT_PB_CONTACT, given_name_len), 8},
    {"QXBT_PB_CONTACT.given_name", offsetof(QXBT_PB_CONTACT, given_name), ON(12, 16)},
    {"QXBT_PB_CONTACT.middle_name", offsetof(QXBT_PB_CONTACT, middle_name), ON(20, 32)},
    {"QXBT_PB_CONTACT.family_name", offsetof(QXBT_PB_CONTACT, family_name), ON(28, 48)},
    {"QXBT_PB_CONTACT.name_prefix", offsetof(QXBT_PB_CONTACT, name_prefix), ON(36, 64)},
    {"QXBT_PB_CONTACT.name_suffix", offsetof(QXBT_PB_CONTACT, name_suffix), ON(44, 80)},
    {"QXBT_PB_CONTACT.formatted_name_len", offsetof(QXBT_PB_CONTACT, formatted_name_len), ON(48, 88)},
    {"QXBT_PB_CONTACT.formatted_name", offsetof(QXBT_PB_CONTACT, formatted_name), ON(52, 96)},
    {"QXBT_PB_CONTACT.number_count", offsetof(QXBT_PB_CONTACT, number_count), ON(56, 104)},
    {"QXBT_PB_CONTACT.numbers", offsetof(QXBT_PB_CONTACT, numbers), ON(60, 112)},
    {"QXBT_PB_CONTACT.date_time", offsetof(QXBT_PB_CONTACT, date_time), ON(64, 120)},
    {"QXBT_PB_CONTACT.call_type", offsetof(QXBT_PB_CONTACT, call_type), ON(68, 128)},
    {"QXBT_PB_CONTACT.photo_len", offsetof(QXBT_PB_CONTACT, photo_len), ON(72, 132)},
    {"QXBT_PB_CONTACT.photo_type", offsetof(QXBT_PB_CONTACT, photo_type), ON(76, 136)},
    {"QXBT_PB_CONTACT.photo_path", offsetof(QXBT_PB_CONTACT, photo_path), ON(80, 144)},
    {"sizeof QXBT_MPTY_CALL", sizeof(QXBT_MPTY_CALL), ON(8, 16)},
    {"QXBT_MPTY_CALL.line", offsetof(QXBT_MPTY_CALL, line), ON(4, 8)},
    {"QXBT_MPTY_CALL.state", offsetof(QXBT_MPTY_CALL, state), ON(5, 9)},
    {"sizeof QXBT_AVRCP_ELEMENT_ATTR", sizeof(QXBT_AVRCP_ELEMENT_ATTR), 1848},
    {"QXBT_AVRCP_ELEMENT_ATTR.attr_id", offsetof(QXBT_AVRCP_ELEMENT_ATTR, attr_id), 4},
    {"QXBT_AVRCP_ELEMENT_ATTR.text_len", offsetof(QXBT_AVRCP_ELEMENT_ATTR, text_len), 32},
    {"QXBT_AVRCP_ELEMENT_ATTR.charset_id", offsetof(QXBT_AVRCP_ELEMENT_ATTR, charset_id), 46},
    {"QXBT_AVRCP_ELEMENT_ATTR.text", offsetof(QXBT_AVRCP_ELEMENT_ATTR, text), 60},
    {"sizeof QXBT_AVRCP_EVENT_VALUE", sizeof(QXBT_AVRCP_EVENT_VALUE), 48},
    {"QXBT_AVRCP_EVENT_VALUE.track_uid", offsetof(QXBT_AVRCP_EVENT_VALUE, track_uid), 8},
    {"QXBT_AVRCP_EVENT_VALUE.position", offsetof(QXBT_AVRCP_EVENT_VALUE, position), 16},
    {"QXBT_AVRCP_EVENT_VALUE.battery_status", offsetof(QXBT_AVRCP_EVENT_VALUE, battery_status), 20},
    {"QXBT_AVRCP_EVENT_VALUE.setting_count", offsetof(QXBT_AVRCP_EVENT_VALUE, setting_count), 24},
    {"QXBT_AVRCP_EVENT_VALUE.setting_attr", offsetof(QXBT_AVRCP_EVENT_VALUE, setting_attr), 25},
    {"QXBT_AVRCP_EVENT_VALUE.setting_value", offsetof(QXBT_AVRCP_EVENT_VALUE, setting_value), 33},
    {"QXBT_AVRCP_EVENT_VALUE.volume", offsetof(QXBT_AVRCP_EVENT_VALUE, volume), 41},
    {"QXBT_AVRCP_EVENT_VALUE.player_id", offsetof(QXBT_AVRCP_EVENT_VALUE, player_id), 42},
    {"QXBT_AVRCP_EVENT_VALUE.player_uid_counter", offsetof(QXBT_AVRCP_EVENT_VALUE, player_uid_counter), 44},
    {"QXBT_AVRCP_EVENT_VALUE.uid_counter", offsetof(QXBT_AVRCP_EVENT_VALUE, uid_counter), 46},
    {"sizeof QXBT_AVRCP_BROWSED_PLAYER", sizeof(QXBT_AVRCP_BROWSED_PLAYER), 262},
    {"QXBT_AVRCP_BROWSED_PLAYER.item_count", offsetof(QXBT_AVRCP_BROWSED_PLAYER, item_count), 4},
    {"QXBT_AVRCP_BROWSED_PLAYER.path", offsetof(QXBT_AVRCP_BROWSED_PLAYER, path), 6},
    {"sizeof QXBT_AVRCP_PLAYER_ITEM", sizeof(QXBT_AVRCP_PLAYER_ITEM), 276},
    {"QXBT_AVRCP_PLAYER_ITEM.major_type", offsetof(QXBT_AVRCP_PLAYER_ITEM, major_type), 4},
    {"QXBT_AVRCP_PLAYER_ITEM.charset_id", offsetof(QXBT_AVRCP_PLAYER_ITEM, charset_id), 16},
    {"QXBT_AVRCP_PLAYER_ITEM.name", offsetof(QXBT_AVRCP_PLAYER_ITEM, name), 20},
    {"sizeof QXBT_AVRCP_FOLDER_ITEM", sizeof(QXBT_AVRCP_FOLDER_ITEM), 288},
    {"QXBT_AVRCP_FOLDER_ITEM.uid", offsetof(QXBT_AVRCP_FOLDER_ITEM, uid), 8},
    {"QXBT_AVRCP_FOLDER_ITEM.folder_type", offsetof(QXBT_AVRCP_FOLDER_ITEM, folder_type), 16},
    {"QXBT_AVRCP_FOLDER_ITEM.name", offsetof(QXBT_AVRCP_FOLDER_ITEM, name), 28},
    {"sizeof QXBT_AVRCP_MEDIA_ITEM", sizeof(QXBT_AVRCP_MEDIA_ITEM), 288},
    {"QXBT_AVRCP_MEDIA_ITEM.uid", offsetof(QXBT_AVRCP_MEDIA_ITEM, uid), 8},
    {"QXBT_AVRCP_MEDIA_ITEM.name", offsetof(QXBT_AVRCP_MEDIA_ITEM, name), 24},
    {"QXBT_AVRCP_MEDIA_ITEM.attrs", offsetof(QXBT_AVRCP_MEDIA_ITEM, attrs), 280},
    {"sizeof QXBT_AVRCP_PLAYER_SETTING", sizeof(QXBT_AVRCP_PLAYER_SETTING), 17},
    {"QXBT_AVRCP_PLAYER_SETTING.value_id", offsetof(QXBT_AVRCP_PLAYER_SETTING, value_id), 9},
    {"sizeof QXBT_OPP_OBJECT", sizeof(QXBT_OPP_OBJECT), ON(8, 16)},
    {"sizeof BD_ADDR", sizeof(BD_ADDR), 6},
    {"sizeof QXBT_CALLBACKS", sizeof(QXBT_CALLBACKS), ON(400, 800)},
};

/* Slot n sits at the n-th pointer after the size word. */
struct slot {
  /* Used in the failure message, so that a moved slot can be found by its member name. */
  const char *name;
  /* Taken from the header by member name, so a renamed or removed callback already fails to
     compile. */
  size_t offset;
  /* The position written by hand, counted from 1 because the size word takes position 0.
     BtEnableState is number 9 and so must be at 36 on ARM and at 72 on x86-64. */
  size_t number;
};

/* Rows must stay in slot order, since main compares each number with the row's place in the table.
   A callback inserted in the middle of the record would shift the ones after it, and applications
   built earlier would then have their functions in the wrong slots. The last slot, 99, sits at 396
   or 792 and fills the record to its end at 400 or 800. */
static const struct slot slots[] = {
    {"LocalDeviceInfo", offsetof(QXBT_CALLBACKS, LocalDeviceInfo), 1},
    {"PairedDeviceInfo", offsetof(QXBT_CALLBACKS, PairedDeviceInfo), 2},
    {"InquiryStates", offsetof(QXBT_CALLBACKS, InquiryStates), 3},
    {"PairStates", offsetof(QXBT_CALLBACKS, PairStates), 4},
    {"DiagMessage", offsetof(QXBT_CALLBACKS, DiagMessage), 5},
    {"PairingRequest", offsetof(QXBT_CALLBACKS, PairingRequest), 6},
    {"SspRequest", offsetof(QXBT_CALLBACKS, SspRequest), 7},
    {"DisconnectReason", offsetof(QXBT_CALLBACKS, DisconnectReason), 8},
    {"BtEnableState", offsetof(QXBT_CALLBACKS, BtEnableState), 9},
    {"HFP_ConnectStates", offsetof(QXBT_CALLBACKS, HFP_ConnectStates), 10},
    {"HFP_CallStatus", offsetof(QXBT_CALLBACKS, HFP_CallStatus), 11},
    {"HFP_MptyCallStatus", offsetof(QXBT_CALLBACKS, HFP_MptyCallStatus), 12},
    {"HFP_AudioStates", offsetof(QXBT_CALLBACKS, HFP_AudioStates), 13},
    {"HFP_DeviceNotification", offsetof(QXBT_CALLBACKS, HFP_DeviceNotification), 14},
    {"HFP_NetworkOperator", offsetof(QXBT_CALLBACKS, HFP_NetworkOperator), 15},
    {"HFP_VoiceRecognitionStates", offsetof(QXBT_CALLBACKS, HFP_VoiceRecognitionStates), 16},
    {"HFP_CommandOk", offsetof(QXBT_CALLBACKS, HFP_CommandOk), 17},
    {"HFP_CommandError", offsetof(QXBT_CALLBACKS, HFP_CommandError), 18},
    {"HFP_VolumeChange", offsetof(QXBT_CALLBACKS, HFP_VolumeChange), 19},
    {"HFP_SubscriberInfo", offsetof(QXBT_CALLBACKS, HFP_SubscriberInfo), 20},
    {"HFP_ManufacturerID", offsetof(QXBT_CALLBACKS, HFP_ManufacturerID), 21},
    {"HFP_ManufacturerModelID", offsetof(QXBT_CALLBACKS, HFP_ManufacturerModelID), 22},
    {"A2DP_ConnectStates", offsetof(QXBT_CALLBACKS, A2DP_ConnectStates), 23},
    {"A2DP_AudioStates", offsetof(QXBT_CALLBACKS, A2DP_AudioStates), 24},
    {"AVRCP_ConnectStates", offsetof(QXBT_CALLBACKS, AVRCP_ConnectStates), 25},
    {"AVRCP_RemoteFeature", offsetof(QXBT_CALLBACKS, AVRCP_RemoteFeature), 26},
    {"AVRCP_PlayStates", offsetof(QXBT_CALLBACKS, AVRCP_PlayStates), 27},
    {"AVRCP_ElementAttribute", offsetof(QXBT_CALLBACKS, AVRCP_ElementAttribute), 28},
    {"AVRCP_Capability", offsetof(QXBT_CALLBACKS, AVRCP_Capability), 29},
    {"AVRCP_Notification", offsetof(QXBT_CALLBACKS, AVRCP_Notification), 30},
    {"AVRCP_ListPlayerAppAttr", offsetof(QXBT_CALLBACKS, AVRCP_ListPlayerAppAttr), 31},
    {"AVRCP_ListPlayerAppValue", offsetof(QXBT_CALLBACKS, AVRCP_ListPlayerAppValue), 32},
    {"AVRCP_GetPlayerAppValue", offsetof(QXBT_CALLBACKS, AVRCP_GetPlayerAppValue), 33},
    {"AVRCP_SetPlayerAppValue", offsetof(QXBT_CALLBACKS, AVRCP_SetPlayerAppValue), 34},
    {"AVRCP_CommandError", offsetof(QXBT_CALLBACKS, AVRCP_CommandError), 35},
    {"AVRCP_PassthroughRsp", offsetof(QXBT_CALLBACKS, AVRCP_PassthroughRsp), 36},
    {"AVRCP_SetAddressedPlayer", offsetof(QXBT_CALLBACKS, AVRCP_SetAddressedPlayer), 37},
    {"AVRCP_SetBrowsedPlayer", offsetof(QXBT_CALLBACKS, AVRCP_SetBrowsedPlayer), 38},
    {"AVRCP_ChangePath", offsetof(QXBT_CALLBACKS, AVRCP_ChangePath), 39},
    {"AVRCP_PlayerItem", offsetof(QXBT_CALLBACKS, AVRCP_PlayerItem), 40},
    {"AVRCP_FolderItem", offsetof(QXBT_CALLBACKS, AVRCP_FolderItem), 41},
    {"AVRCP_MediaItem", offsetof(QXBT_CALLBACKS, AVRCP_MediaItem), 42},
    {"AVRCP_GetItemSuccess", offsetof(QXBT_CALLBACKS, AVRCP_GetItemSuccess), 43},
    {"AVRCP_GetItemAttr", offsetof(QXBT_CALLBACKS, AVRCP_GetItemAttr), 44},
    {"AVRCP_PlayItem", offsetof(QXBT_CALLBACKS, AVRCP_PlayItem), 45},
    {"PB_ContactsInfo", offsetof(QXBT_CALLBACKS, PB_ContactsInfo), 46},
    {"PB_DownloadStates", offsetof(QXBT_CALLBACKS, PB_DownloadStates), 47},
    {"PB_TotalContact", offsetof(QXBT_CALLBACKS, PB_TotalContact), 48},
    {"MAP_DownloadState", offsetof(QXBT_CALLBACKS, MAP_DownloadState), 49},
    {"MAP_NotificationState", offsetof(QXBT_CALLBACKS, MAP_NotificationState), 50},
    {"MAP_TotalMessage", offsetof(QXBT_CALLBACKS, MAP_TotalMessage), 51},
    {"MAP_DownloadMessage", offsetof(QXBT_CALLBACKS, MAP_DownloadMessage), 52},
    {"MAP_SendMessage", offsetof(QXBT_CALLBACKS, MAP_SendMessage), 53},
    {"MAP_DeleteMessage", offsetof(QXBT_CALLBACKS, MAP_DeleteMessage), 54},
    {"MAP_ChangeReadStatus", offsetof(QXBT_CALLBACKS, MAP_ChangeReadStatus), 55},
    {"MAP_EventReport", offsetof(QXBT_CALLBACKS, MAP_EventReport), 56},
    {"RFCOMM_ConnectStates", offsetof(QXBT_CALLBACKS, RFCOMM_ConnectStates), 57},
    {"HIDD_ConnectStates", offsetof(QXBT_CALLBACKS, HIDD_ConnectStates), 58},
    {"OPP_DownloadStates", offsetof(QXBT_CALLBACKS, OPP_DownloadStates), 59},
    {"OPP_AccessRequest", offsetof(QXBT_CALLBACKS, OPP_AccessRequest), 60},
    {"GATT_ScanResult", offsetof(QXBT_CALLBACKS, GATT_ScanResult), 61},
    {"GATT_SearchComplete", offsetof(QXBT_CALLBACKS, GATT_SearchComplete), 62},
    {"GATT_SearchResult", offsetof(QXBT_CALLBACKS, GATT_SearchResult), 63},
    {"GATT_GetIncludeServiceResult", offsetof(QXBT_CALLBACKS, GATT_GetIncludeServiceResult), 64},
    {"GATT_GetCharacteristicResult", offsetof(QXBT_CALLBACKS, GATT_GetCharacteristicResult), 65},
    {"GATT_GetDescriptorResult", offsetof(QXBT_CALLBACKS, GATT_GetDescriptorResult), 66},
    {"GATT_RegisterNotify", offsetof(QXBT_CALLBACKS, GATT_RegisterNotify), 67},
    {"GATT_Notify", offsetof(QXBT_CALLBACKS, GATT_Notify), 68},
    {"GATT_ReadCharacteristicResult", offsetof(QXBT_CALLBACKS, GATT_ReadCharacteristicResult), 69},
    {"GATT_WriteCharacteristicResult", offsetof(QXBT_CALLBACKS, GATT_WriteCharacteristicResult), 70},
    {"GATT_ReadDescriptorResult", offsetof(QXBT_CALLBACKS, GATT_ReadDescriptorResult), 71},
    {"GATT_WriteDescriptorResult", offsetof(QXBT_CALLBACKS, GATT_WriteDescriptorResult), 72},
    {"GATT_ReadRssi", offsetof(QXBT_CALLBACKS, GATT_ReadRssi), 73},
    {"GATT_SetAdvDataResult", offsetof(QXBT_CALLBACKS, GATT_SetAdvDataResult), 74},
    {"GATT_ClientRegister", offsetof(QXBT_CALLBACKS, GATT_ClientRegister), 75},
    {"GATT_ServiceAddedResult", offsetof(QXBT_CALLBACKS, GATT_ServiceAddedResult), 76},
    {"GATT_CharAddedResult", offsetof(QXBT_CALLBACKS, GATT_CharAddedResult), 77},
    {"GATT_DescriptorAddedResult", offsetof(QXBT_CALLBACKS, GATT_DescriptorAddedResult), 78},
    {"GATT_ServiceStartResult", offsetof(QXBT_CALLBACKS, GATT_ServiceStartResult), 79},
    {"GATT_ServiceStopResult", offsetof(QXBT_CALLBACKS, GATT_ServiceStopResult), 80},
    {"GATT_ServiceDeletedResult", offsetof(QXBT_CALLBACKS, GATT_ServiceDeletedResult), 81},
    {"GATT_RequestReadEvent", offsetof(QXBT_CALLBACKS, GATT_RequestReadEvent), 82},
    {"GATT_RequestWriteEvent", offsetof(QXBT_CALLBACKS, GATT_RequestWriteEvent), 83},
    {"GATT_RequestExecWriteEvent", offsetof(QXBT_CALLBACKS, GATT_RequestExecWriteEvent), 84},
    {"GATT_ResponseConfirmResult", offsetof(QXBT_CALLBACKS, GATT_ResponseConfirmResult), 85},
    {"GATT_IndicatorSentResult", offsetof(QXBT_CALLBACKS, GATT_IndicatorSentResult), 86},
    {"GATT_CongestionEvent", offsetof(QXBT_CALLBACKS, GATT_CongestionEvent), 87},
    {"GATT_ConnectStatus", offsetof(QXBT_CALLBACKS, GATT_ConnectStatus), 88},
    {"GATT_SetRoleResult", offsetof(QXBT_CALLBACKS, GATT_SetRoleResult), 89},
    {"GATT_PeripheralAttributeListResult", offsetof(QXBT_CALLBACKS, GATT_PeripheralAttributeListResult), 90},
    {"GATT_PeripheralServiceListResult", offsetof(QXBT_CALLBACKS, GATT_PeripheralServiceListResult), 91},
    {"GATT_PeripheralListComplete", offsetof(QXBT_CALLBACKS, GATT_PeripheralListComplete), 92},
    {"GATT_ServiceRegister", offsetof(QXBT_CALLBACKS, GATT_ServiceRegister), 93},
    {"GATT_ServiceUnRegister", offsetof(QXBT_CALLBACKS, GATT_ServiceUnRegister), 94},
    {"GATT_BatteryLevelReadEvent", offsetof(QXBT_CALLBACKS, GATT_BatteryLevelReadEvent), 95},
    {"GATT_BloodPressureFeatureReadEvent", offsetof(QXBT_CALLBACKS, GATT_BloodPressureFeatureReadEvent), 96},
    {"GATT_SppRxReceiveEvent", offsetof(QXBT_CALLBACKS, GATT_SppRxReceiveEvent), 97},
    {"GATT_CharNotificationReq", offsetof(QXBT_CALLBACKS, GATT_CharNotificationReq), 98},
    {"LeTestRecvPacket", offsetof(QXBT_CALLBACKS, LeTestRecvPacket), 99}};

/* Runs through all the checks even after one fails, counting the failures, so that a single run on
   a target lists what has moved. The checks need no Bluetooth controller, as no function of the
   library is called. */
int main(void) {
  int failures = 0;
  /* The row count comes from the array itself, so new rows are picked up without a number to keep
     in step. */
  for (size_t i = 0; i < sizeof layouts / sizeof layouts[0]; ++i) {
    if (layouts[i].actual != layouts[i].expected) {
      printf("%s: %zu, expected %zu\n", layouts[i].what, layouts[i].actual, layouts[i].expected);
      ++failures;
    }
  }
  /* The loop below walks just the rows that are there, so a row lost from the end of the table
     would go unnoticed without this count. */
  if (sizeof slots / sizeof slots[0] != 99) {
    printf("%zu slots\n", sizeof slots / sizeof slots[0]);
    ++failures;
  }
  for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    /* The first condition catches a row that is missing, repeated or out of order; the second ties
       the slot to its place in memory. As slot 1 must be one pointer width from the start, the
       size member and its padding have to fill exactly that width, and a gap between two callbacks
       would fail the rows after it. */
    if (slots[i].number != i + 1 || slots[i].offset != P * slots[i].number) {
      printf("slot %zu (%s) at offset %zu\n", slots[i].number, slots[i].name, slots[i].offset);
      ++failures;
    }
  }
  /* The diagnostic callback passes its argument as intptr_t, and the two types must have the same
     width for a pointer to go through it whole. */
  if (sizeof(intptr_t) != sizeof(void *)) {
    printf("the diagnostic argument cannot hold a pointer\n");
    ++failures;
  }
  /* Applications carry these values compiled in, so a code that shifts would change its meaning
     without a compile error. The two profile codes are neighbouring single bits, 25 and 26, which
     lets them be combined in one mask. */
  if (QXBT_STATUS_AUTH_REJECTED != 11 || QXBT_PROFILE_RFCOMM_9 != 0x2000000 || QXBT_PROFILE_GATT != 0x4000000 ||
      QXBT_DIAG_VENDOR_INDICATION_11 != 2055) {
    printf("codes moved\n");
    ++failures;
  }
  QXBT_CALLBACKS record;
  /* Clears the slots that are not set below, since a local record starts with indeterminate
     values; on both targets a pointer of zero bytes is NULL. It has to come before the
     assignments, which it would otherwise wipe out. */
  memset(&record, 0, sizeof record);
  /* Holds the size of the record as this program was compiled, 400 or 800 bytes. */
  record.size = sizeof record;
  record.DiagMessage = diag;

  /* The iteration finishes before the call returns, so loaded_qxbt can be read straight after it.
     Nothing here opens the library by hand; a match means the loader mapped it when the program
     started. */
  dl_iterate_phdr(find_qxbt, NULL);
  if (loaded_qxbt == NULL) {
    printf("libqxbt.so is not loaded\n");
    ++failures;
  } else {
    /* The search looks at the file name alone, so the printed path is what shows which copy of the
       library was loaded. */
    printf("loaded: %s\n", loaded_qxbt);
  }
  /* Printed on success and on failure alike, so the output shows which target's layout was tested:
     400 bytes for ARM, 800 for x86-64. */
  printf("callback record: %zu bytes, %zu layout checks\n", sizeof record, sizeof layouts / sizeof layouts[0]);
  /* The count itself is not returned, because an exit status keeps just its low eight bits and 256
     failures would read as success. */
  return failures == 0 ? 0 : 1;
}
