/* The application's callback record, given to QXBT_Init, with the codes and
 * records its slots pass. C-compatible and self-contained: it includes
 * nothing of the library's own. Every record is a natural C layout (no
 * packing) in its field order; texts and records passed to a slot are valid
 * only during the call. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A device address, most significant byte first; FF:FF:FF:FF:FF:FF stands
 * for the focused device in profile commands. The same type as the
 * library's own (a repeated identical typedef is valid C11 and C++). */
typedef uint8_t BD_ADDR[6];

/* ---- Status codes of the adapter and profile interface ---- */
typedef enum {
  /* The adapter interface casts the managers' integers straight to this type, so the numbers are
     part of the contract with them. Renumbering a code would change its meaning without any
     compiler message. */
  QXBT_STATUS_SUCCESS = 0,
  QXBT_STATUS_FAIL = 1,
  QXBT_STATUS_NOT_READY = 2,
  QXBT_STATUS_NOMEM = 3,
  QXBT_STATUS_BUSY = 4,
  QXBT_STATUS_DONE = 5,
  QXBT_STATUS_UNSUPPORTED = 6,
  /* The adapter interface returns this itself, before any manager is called, for a scan mode of 3,
     a pairing action of 2 or more, a null inquiry timeout pointer or an RSSI period below 5. */
  QXBT_STATUS_PARM_INVALID = 7,
  QXBT_STATUS_UNHANDLED = 8,
  QXBT_STATUS_AUTH_FAILURE = 9,
  QXBT_STATUS_RMT_DEV_DOWN = 10,
  QXBT_STATUS_AUTH_REJECTED = 11
} QXBT_STATUS;

/* ---- Profile bits: one per profile; a mask ORs several ---- */
typedef enum {
  /* Each value is a single bit, so that masks can be built with OR and tested with AND: HFP, A2DP
     and AVRCP together give 0x1 + 0x2 + 0x4 = 0x7. */
  QXBT_PROFILE_HFP = 0x1,
  QXBT_PROFILE_A2DP = 0x2,
  QXBT_PROFILE_AVRCP = 0x4,
  /* QXBT_DeletePairedDeviceData passes this bit and then the MAP bit, one at a time, to address
     the plug-in that its command is meant for. */
  QXBT_PROFILE_PBAP = 0x8,
  QXBT_PROFILE_MAP = 0x10,
  QXBT_PROFILE_SPP = 0x20,
  QXBT_PROFILE_IAP = 0x40,
  QXBT_PROFILE_HID = 0x80,
  QXBT_PROFILE_OPP = 0x100,
  /* The numbering jumps here from bit 8 to bit 17; bits 9 to 16 have no name. From here on RFCOMM
     n is bit 16 + n, so RFCOMM_1 is 1 << 17 = 0x20000 and RFCOMM_9 is 1 << 25 = 0x2000000. */
  QXBT_PROFILE_RFCOMM_1 = 0x20000,
  QXBT_PROFILE_RFCOMM_2 = 0x40000,
  QXBT_PROFILE_RFCOMM_3 = 0x80000,
  QXBT_PROFILE_RFCOMM_4 = 0x100000,
  QXBT_PROFILE_RFCOMM_5 = 0x200000,
  QXBT_PROFILE_RFCOMM_6 = 0x400000,
  QXBT_PROFILE_RFCOMM_7 = 0x800000,
  QXBT_PROFILE_RFCOMM_8 = 0x1000000,
  QXBT_PROFILE_RFCOMM_9 = 0x2000000,
  /* The highest named bit, 1 << 26. All named bits together make 0x7FE01FF, which differs from the
     0xFFFFFFFF that the adapter interface treats as every profile. */
  QXBT_PROFILE_GATT = 0x4000000
} QXBT_PROFILE_ID;

/* ---- Diagnostic codes (slot 5); the argument is 0 except for 526 ---- */
typedef uint32_t QXBT_DIAG_CODE;
/* The cast gives every code the unsigned 32-bit type that slot 5 takes, which the size of a C enum
   would not guarantee. */
#define QXBT_DIAG_A2DP_PCM_FAILED ((QXBT_DIAG_CODE)130)
#define QXBT_DIAG_RING_PCM_FAILED ((QXBT_DIAG_CODE)131)
#define QXBT_DIAG_HW_ERROR ((QXBT_DIAG_CODE)257)
#define QXBT_DIAG_CMD_TIMEOUT ((QXBT_DIAG_CODE)258)
#define QXBT_DIAG_INVALID_DATA ((QXBT_DIAG_CODE)259)
#define QXBT_DIAG_BUFFER_CORRUPTED ((QXBT_DIAG_CODE)260)
#define QXBT_DIAG_OUT_OF_BUFFERS ((QXBT_DIAG_CODE)261)
/* The numbers have gaps, here 262 and then 264 to 269, so a handler should not index a table by
   code and needs a default branch for values it does not know. */
#define QXBT_DIAG_THREAD_CREATE_FAILED ((QXBT_DIAG_CODE)263)
#define QXBT_DIAG_HCI_RX_LATE ((QXBT_DIAG_CODE)270)
#define QXBT_DIAG_HCI_TX_LATE ((QXBT_DIAG_CODE)271)
#define QXBT_DIAG_CONFIG_MISSING ((QXBT_DIAG_CODE)513)
#define QXBT_DIAG_CONTROLLER_POWER_CYCLED ((QXBT_DIAG_CODE)514)
#define QXBT_DIAG_CONFIG_SAVE_FAILED ((QXBT_DIAG_CODE)515)
#define QXBT_DIAG_RING_FILE_FAILED ((QXBT_DIAG_CODE)516)
#define QXBT_DIAG_HANDOVER_LATE ((QXBT_DIAG_CODE)517)
#define QXBT_DIAG_WAKE_DEASSERTED ((QXBT_DIAG_CODE)524)
#define QXBT_DIAG_WAKE_ASSERTED ((QXBT_DIAG_CODE)525)
/* The one code whose argument is not 0: it carries a record's address, to be cast back from
   intptr_t. Storing the argument in an int would cut the address on a 64-bit platform, and the
   record must be read before the handler returns. */
#define QXBT_DIAG_UART_OPENED ((QXBT_DIAG_CODE)526)
#define QXBT_DIAG_TEST_MODE ((QXBT_DIAG_CODE)1025)
#define QXBT_DIAG_A2DP_PCM_OPENED ((QXBT_DIAG_CODE)1026)
#define QXBT_DIAG_A2DP_PCM_CLOSED ((QXBT_DIAG_CODE)1027)
#define QXBT_DIAG_RING_STARTED ((QXBT_DIAG_CODE)1028)
#define QXBT_DIAG_RING_ENDED ((QXBT_DIAG_CODE)1029)
/* The numbers do not follow the order of events: opening is 1036, while opened is 1026 and closed
   is 1027. Compare codes for equality only, never by size. */
#define QXBT_DIAG_A2DP_PCM_OPENING ((QXBT_DIAG_CODE)1036)
#define QXBT_DIAG_RING_PCM_OPENING ((QXBT_DIAG_CODE)1037)
#define QXBT_DIAG_PAIRINGS_DELETED ((QXBT_DIAG_CODE)2049)
/* The phone's vendor indications 6 to 11: 2044 + the indication. */
#define QXBT_DIAG_VENDOR_INDICATION_6 ((QXBT_DIAG_CODE)2050)
/* By the rule above, indication 7 is 2044 + 7 = 2051. A handler can recover the indication by
   subtracting 2044 from a code between 2050 and 2055. */
#define QXBT_DIAG_VENDOR_INDICATION_7 ((QXBT_DIAG_CODE)2051)
#define QXBT_DIAG_VENDOR_INDICATION_8 ((QXBT_DIAG_CODE)2052)
#define QXBT_DIAG_VENDOR_INDICATION_9 ((QXBT_DIAG_CODE)2053)
#define QXBT_DIAG_VENDOR_INDICATION_10 ((QXBT_DIAG_CODE)2054)
#define QXBT_DIAG_VENDOR_INDICATION_11 ((QXBT_DIAG_CODE)2055)

/* ---- Adapter and device records ---- */
typedef struct {
  /* Copy the name by this length, not with strlen: a name of 249 bytes leaves no room for a
     terminator, and strlen would run on into the address. */
  uint8_t name_len;
  uint8_t name[249]; /* not terminated when it fills all 249 */
  BD_ADDR address;
  /* Follows 1 + 249 + 6 = 256 bytes, so it is aligned without padding and the record takes 260
     bytes. Changing the length of the name would move it. */
  uint32_t scan_mode; /* 0 none, 1 connectable, 2 and discoverable, 3 adapter off */
} QXBT_LOCAL_DEVICE_INFO;

/* Holds bytes only, so it has no padding and takes 256 bytes; entry i of the list in slot 2 starts
   i * 256 bytes from its beginning. */
typedef struct {
  uint8_t name_len; /* characters without the terminator */
  uint8_t name[249];
  BD_ADDR address;
} QXBT_DEVICE_ENTRY;

/* Begins with the same three fields at the same offsets as QXBT_DEVICE_ENTRY and adds two words
   after them, at offsets 256 and 260. */
typedef struct {
  uint8_t name_len;
  uint8_t name[249];
  BD_ADDR address;
  uint32_t class_of_device; /* 0 when absent */
  /* To get the signed value, take the low byte and convert it to int8_t: 0xC4 is 196, which
     becomes 196 - 256 = -60. Used as it stands, the field would read as a large positive number. */
  uint32_t rssi;            /* low byte: the signed RSSI byte */
} QXBT_INQUIRY_ENTRY;

/* ---- Phonebook ---- */
typedef struct {
  /* A byte before a pointer means padding: with 8-byte pointers, number lies at offset 8 and the
     record takes 24 bytes. Step through the array by element, not by adding up field sizes. */
  uint8_t position;
  uint8_t length;
  char *number;
  uint32_t type;
} QXBT_PB_NUMBER;

/* Copying this record copies only its pointers. An application that keeps a contact must copy each
   text and the numbers array, including the text of each number, before the handler returns. */
typedef struct {
  uint16_t id;
  /* One charset serves all the name texts of the contact. In the IANA list 106 is UTF-8, for
     example. */
  uint32_t charset; /* IANA MIB number of the name texts */
  /* Each name text is preceded by its own length. The field is one byte, so it can express at most
     255 bytes, and in a multibyte charset that can be fewer characters. */
  uint8_t given_name_len;
  char *given_name;
  uint8_t middle_name_len;
  char *middle_name;
  uint8_t family_name_len;
  char *family_name;
  uint8_t name_prefix_len;
  char *name_prefix;
  uint8_t name_suffix_len;
  char *name_suffix;
  uint8_t formatted_name_len;
  char *formatted_name;
  uint8_t number_count; /* 0 to 5 */
  /* Points to number_count consecutive elements. Loop on the count and leave the pointer alone
     when the count is 0. */
  QXBT_PB_NUMBER *numbers;
  /* Unlike the names, this text has no length field beside it. */
  char *date_time;
  uint32_t call_type;
  uint16_t photo_len;
  uint32_t photo_type;
  char *photo_path;
} QXBT_PB_CONTACT;

/* ---- Hands-free: one call of a multiparty call ---- */
typedef struct {
  /* An element of the array passed to slot 12. The number is only pointed to, so copying the array
     does not preserve the numbers beyond the call. */
  char *number;
  uint8_t line;
  uint8_t state;
} QXBT_MPTY_CALL;

/* ---- AVRCP ---- */
typedef struct {
  /* The arrays run in parallel: for each i below count, attr_id[i], text_len[i], charset_id[i] and
     text[i] describe one attribute. Entries from count on carry no attribute. */
  uint8_t count; /* at most 7 */
  uint32_t attr_id[7];
  uint16_t text_len[7];
  uint16_t charset_id[7];
  /* The texts are stored inside the record, so a plain struct copy is complete; it takes 60 + 7 *
     255 = 1845 bytes, rounded up to 1848. A row holds at most 255 bytes, although text_len could
     express more. */
  char text[7][255];
} QXBT_AVRCP_ELEMENT_ATTR;

/* The values of the different events lie side by side instead of in a union. The event_id passed
   with the record in slot 30 tells which event it is about, so read only the fields belonging to
   that event. */
typedef struct {
  uint32_t play_status;
  /* A 64-bit field after a 32-bit one: where 8-byte alignment applies, four bytes of padding come
     before it. Application and library must therefore be built with the same alignment rules. */
  uint64_t track_uid;
  uint32_t position;
  uint32_t battery_status;
  /* Governs the two arrays below: setting_attr[i] goes with setting_value[i] for i below this
     count, which can be at most 8. */
  uint8_t setting_count;
  uint8_t setting_attr[8];
  uint8_t setting_value[8];
  uint8_t volume;
  uint16_t player_id;
  /* Kept apart from uid_counter because AVRCP has two events with such a counter: a change of the
     addressed player reports it together with the player id, a change of the UIDs reports it
     alone. */
  uint16_t player_uid_counter;
  uint16_t uid_counter;
} QXBT_AVRCP_EVENT_VALUE;

typedef struct {
  /* In AVRCP this counter tells whether UIDs fetched earlier still apply. When it changes, folder
     and track UIDs kept by the application should be fetched again before use. */
  uint16_t uid_counter;
  uint16_t charset_id;
  uint8_t item_count;
  uint8_t depth;
  char path[255];
} QXBT_AVRCP_BROWSED_PLAYER;

/* The name is held inside the record, so the whole item can be kept with a struct copy; the same
   is true of QXBT_AVRCP_FOLDER_ITEM, but not of QXBT_AVRCP_MEDIA_ITEM. */
typedef struct {
  uint16_t uid_counter;
  uint16_t player_id;
  uint32_t major_type;
  uint32_t subtype;
  uint32_t play_status;
  uint32_t charset_id;
  char name[256];
} QXBT_AVRCP_PLAYER_ITEM;

typedef struct {
  uint16_t uid_counter;
  /* A 64-bit identifier; keeping it in an int or a 32-bit handle would make different folders look
     the same. */
  uint64_t uid;
  uint32_t folder_type;
  uint32_t playable;
  uint32_t charset_id;
  char name[256];
} QXBT_AVRCP_FOLDER_ITEM;

typedef struct {
  uint16_t uid_counter;
  uint64_t uid;
  uint32_t media_type;
  uint32_t charset_id;
  char name[256];
  /* The attributes lie outside the item. Keeping an item takes two copies, the item and the record
     this points to, after which the copy's pointer must be set to the copied record. */
  QXBT_AVRCP_ELEMENT_ATTR *attrs;
} QXBT_AVRCP_MEDIA_ITEM;

/* The player settings of slot 33, as the stack passes them. */
typedef struct {
  /* Counts pairs, not bytes: attr_id[i] belongs to value_id[i]. With a count of 2 only indexes 0
     and 1 are meaningful. The record is 1 + 8 + 8 = 17 bytes without padding. */
  uint8_t count;
  uint8_t attr_id[8];
  uint8_t value_id[8];
} QXBT_AVRCP_PLAYER_SETTING;

/* ---- Object push: the object an incoming push asks to deliver ---- */
typedef struct {
  /* Both members are pointers to texts that last only as long as the call, so an application that
     asks its user first must copy them. */
  const char *name;
  const char *type;
} QXBT_OPP_OBJECT;

/* ---- The slots ---- */
typedef void (*QXBT_LocalDeviceInfo_cb)(const QXBT_LOCAL_DEVICE_INFO *info);
/* The whole list comes in one call, with count elements starting at list. The inquiry slot below
   passes a single entry per call instead. */
typedef void (*QXBT_PairedDeviceInfo_cb)(int count, const QXBT_DEVICE_ENTRY *list);
typedef void (*QXBT_InquiryStates_cb)(int state, const QXBT_INQUIRY_ENTRY *entry);
typedef void (*QXBT_PairStates_cb)(const BD_ADDR *address, int bond_state, int status);
/* The argument is pointer-sized: code 526 passes a record's address. */
typedef void (*QXBT_DiagMessage_cb)(QXBT_DIAG_CODE code, intptr_t argument);
/* The answer is given with QXBT_PairReply for the same address. If it waits for a user, copy the
   six address bytes and the name during the call, and use name_len as the name's length. */
typedef void (*QXBT_PairingRequest_cb)(const BD_ADDR *address, uint8_t name_len, const char *name, int flag);
/* Answered through QXBT_SspReply. Secure Simple Pairing shows its passkey as six decimal digits,
   so print it with leading zeros: 1234 must appear as 001234 to match the other device's display. */
typedef void (*QXBT_SspRequest_cb)(const BD_ADDR *address, uint8_t name_len, const char *name, uint32_t passkey,
                                   int notify);
typedef void (*QXBT_DisconnectReason_cb)(const BD_ADDR *address, uint32_t reason);
typedef void (*QXBT_BtEnableState_cb)(int state);
/* The A2DP slot has this same signature, but the AVRCP one takes its state as int. Do not share a
   handler between them through a cast, since calling a function through an incompatible pointer
   type is undefined. */
typedef void (*QXBT_HFP_ConnectStates_cb)(const BD_ADDR *address, uint32_t state, int reason);
typedef void (*QXBT_HFP_CallStatus_cb)(const BD_ADDR *address, uint32_t state, const char *number, int line);
/* Delivers the calls of a multiparty call as an array of count elements, whereas slot 11 describes
   one call through separate arguments. */
typedef void (*QXBT_HFP_MptyCallStatus_cb)(const BD_ADDR *address, int state, const QXBT_MPTY_CALL *calls, int count);
typedef void (*QXBT_HFP_AudioStates_cb)(const BD_ADDR *address, int state);
typedef void (*QXBT_HFP_DeviceNotification_cb)(const BD_ADDR *address, uint32_t type, int value, const char *text);
typedef void (*QXBT_HFP_NetworkOperator_cb)(const BD_ADDR *address, const char *name);
typedef void (*QXBT_HFP_VoiceRecognitionStates_cb)(const BD_ADDR *address, int state);
/* The command is a signed int here and unsigned in the error slot below. Convert one of them when
   matching both results against a table of commands. */
typedef void (*QXBT_HFP_CommandOk_cb)(const BD_ADDR *address, int command);
typedef void (*QXBT_HFP_CommandError_cb)(const BD_ADDR *address, uint32_t command, int error);
typedef void (*QXBT_HFP_VolumeChange_cb)(const BD_ADDR *address, int type, int volume);
typedef void (*QXBT_HFP_SubscriberInfo_cb)(const BD_ADDR *address, const char *number, int type);
typedef void (*QXBT_HFP_ManufacturerID_cb)(const BD_ADDR *address, const char *text);
typedef void (*QXBT_HFP_ManufacturerModelID_cb)(const BD_ADDR *address, const char *text);
typedef void (*QXBT_A2DP_ConnectStates_cb)(const BD_ADDR *address, uint32_t state, int reason);
typedef void (*QXBT_A2DP_AudioStates_cb)(const BD_ADDR *address, int state);
typedef void (*QXBT_AVRCP_ConnectStates_cb)(const BD_ADDR *address, int state, int reason);
typedef void (*QXBT_AVRCP_RemoteFeature_cb)(const BD_ADDR *address, uint32_t features);
/* Both times are in milliseconds: a position of 61000 and a length of 245000 mean 1:01 of 4:05. */
typedef void (*QXBT_AVRCP_PlayStates_cb)(const BD_ADDR *address, uint32_t play_status, uint32_t position_ms,
                                         uint32_t length_ms);
/* Uses the same record as slot 44, but without a UID. A handler that files attributes by track can
   do so by the UID only in slot 44. */
typedef void (*QXBT_AVRCP_ElementAttribute_cb)(const BD_ADDR *address, const QXBT_AVRCP_ELEMENT_ATTR *attrs);
/* A count, then that many event ids. */
typedef void (*QXBT_AVRCP_Capability_cb)(const BD_ADDR *address, const uint8_t *events);
typedef void (*QXBT_AVRCP_Notification_cb)(const BD_ADDR *address, uint32_t event_id, int type,
                                           const QXBT_AVRCP_EVENT_VALUE *value);
/* The elements are 32-bit words here but single bytes in the next slot. For a count of 4 that is
   16 bytes of data against 4, so the two arrays cannot be read by the same loop. */
typedef void (*QXBT_AVRCP_ListPlayerAppAttr_cb)(const BD_ADDR *address, int count, const uint32_t *attrs);
typedef void (*QXBT_AVRCP_ListPlayerAppValue_cb)(const BD_ADDR *address, uint32_t attr, int count,
                                                 const uint8_t *values);
typedef void (*QXBT_AVRCP_GetPlayerAppValue_cb)(const BD_ADDR *address, const QXBT_AVRCP_PLAYER_SETTING *settings);
typedef void (*QXBT_AVRCP_SetPlayerAppValue_cb)(const BD_ADDR *address);
typedef void (*QXBT_AVRCP_CommandError_cb)(const BD_ADDR *address, uint32_t command, uint32_t status,
                                           uint32_t response, int event);
typedef void (*QXBT_AVRCP_PassthroughRsp_cb)(const BD_ADDR *address, uint32_t key, uint32_t response);
typedef void (*QXBT_AVRCP_SetAddressedPlayer_cb)(const BD_ADDR *address);
typedef void (*QXBT_AVRCP_SetBrowsedPlayer_cb)(const BD_ADDR *address, const QXBT_AVRCP_BROWSED_PLAYER *player);
typedef void (*QXBT_AVRCP_ChangePath_cb)(const BD_ADDR *address);
/* Player, folder and media items each arrive one per call, through three separate slots. The count
   comes on its own, through slot 43. */
typedef void (*QXBT_AVRCP_PlayerItem_cb)(const BD_ADDR *address, const QXBT_AVRCP_PLAYER_ITEM *item);
typedef void (*QXBT_AVRCP_FolderItem_cb)(const BD_ADDR *address, const QXBT_AVRCP_FOLDER_ITEM *item);
typedef void (*QXBT_AVRCP_MediaItem_cb)(const BD_ADDR *address, const QXBT_AVRCP_MEDIA_ITEM *item);
typedef void (*QXBT_AVRCP_GetItemSuccess_cb)(const BD_ADDR *address, int count);
/* The 64-bit uid takes more than one argument word on many 32-bit platforms, so a handler declared
   with a narrower type would also misread attrs. */
typedef void (*QXBT_AVRCP_GetItemAttr_cb)(const BD_ADDR *address, uint64_t uid, const QXBT_AVRCP_ELEMENT_ATTR *attrs);
typedef void (*QXBT_AVRCP_PlayItem_cb)(const BD_ADDR *address);
/* One contact per call. The record and everything it points to must be copied here if the contact
   is to be kept. */
typedef void (*QXBT_PB_ContactsInfo_cb)(const BD_ADDR *address, const QXBT_PB_CONTACT *contact);
typedef void (*QXBT_PB_DownloadStates_cb)(const BD_ADDR *address, uint32_t state);
/* Note the order: the address comes last. */
typedef void (*QXBT_PB_TotalContact_cb)(uint32_t access, int count, const BD_ADDR *address);
typedef void (*QXBT_MAP_DownloadState_cb)(const BD_ADDR *address, uint32_t state);
typedef void (*QXBT_MAP_NotificationState_cb)(const BD_ADDR *address, int state);
typedef void (*QXBT_MAP_TotalMessage_cb)(const BD_ADDR *address, uint32_t type, uint32_t folder, int count);
/* The record is passed as an untyped pointer, so the compiler cannot check the type a handler
   casts it to. It is valid only during the call, like the other records. */
typedef void (*QXBT_MAP_DownloadMessage_cb)(const BD_ADDR *address, const void *message, int index);
typedef void (*QXBT_MAP_SendMessage_cb)(const BD_ADDR *address, const char *number, uint32_t result);
/* The handle is text, so compare it by content; the pointer is not a lasting identity. The slot
   for sent messages above passes a number in this place instead of a handle. */
typedef void (*QXBT_MAP_DeleteMessage_cb)(const BD_ADDR *address, const char *handle, uint32_t result);
typedef void (*QXBT_MAP_ChangeReadStatus_cb)(const BD_ADDR *address, const char *handle, uint32_t result);
/* Folder and type are signed here but unsigned in slot 51, where the type also comes before the
   folder. Take care when both slots feed the same code. */
typedef void (*QXBT_MAP_EventReport_cb)(const BD_ADDR *address, uint32_t event, const char *handle, int folder,
                                        int type);
typedef void (*QXBT_RFCOMM_ConnectStates_cb)(const BD_ADDR *address, uint32_t channel_id, int state);
typedef void (*QXBT_HIDD_ConnectStates_cb)(const BD_ADDR *address, uint32_t state);
typedef void (*QXBT_OPP_DownloadStates_cb)(const BD_ADDR *address, uint32_t state);
typedef void (*QXBT_OPP_AccessRequest_cb)(const BD_ADDR *address, const char *device_name,
                                          const QXBT_OPP_OBJECT *object);
/* The GATT slots pass N pointer-sized words through unchanged. */
typedef void (*QXBT_GATT_1_cb)(uintptr_t);
/* Each word is wide enough for an integer or a pointer, and the handler must cast it to the right
   one. A handler needs exactly as many parameters as its slot's type, since a different number
   makes the call undefined. */
typedef void (*QXBT_GATT_2_cb)(uintptr_t, uintptr_t);
typedef void (*QXBT_GATT_3_cb)(uintptr_t, uintptr_t, uintptr_t);
typedef void (*QXBT_GATT_4_cb)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
typedef void (*QXBT_GATT_5_cb)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
typedef void (*QXBT_GATT_6_cb)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
typedef void (*QXBT_GATT_7_cb)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
typedef void (*QXBT_GATT_8_cb)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                               uintptr_t);
typedef void (*QXBT_LeTestRecvPacket_cb)(int count);

/* A 32-bit size word (set by the application, never read by the library),
 * then the 99 slots in slot order. A NULL slot: the event is not wanted. */
typedef struct {
  /* Start from a record initialised to zero, so that slots not set are NULL and count as not
     wanted. With 8-byte pointers, padding follows this word and slot n lies at offset 8 * n: slot
     1 at 8, slot 99 at 792, 800 bytes in all. */
  uint32_t size;
  /* The position is the interface: an application built earlier has these offsets compiled in.
     Inserting, removing or reordering a slot would shift the ones after it and send events to the
     wrong handlers. */
  QXBT_LocalDeviceInfo_cb LocalDeviceInfo;                        /* 1 */
  QXBT_PairedDeviceInfo_cb PairedDeviceInfo;                      /* 2 */
  QXBT_InquiryStates_cb InquiryStates;                            /* 3 */
  QXBT_PairStates_cb PairStates;                                  /* 4 */
  /* Carries every QXBT_DIAG code, so one handler has to tell them apart by the code. */
  QXBT_DiagMessage_cb DiagMessage;                                /* 5 */
  QXBT_PairingRequest_cb PairingRequest;                          /* 6 */
  QXBT_SspRequest_cb SspRequest;                                  /* 7 */
  QXBT_DisconnectReason_cb DisconnectReason;                      /* 8 */
  QXBT_BtEnableState_cb BtEnableState;                            /* 9 */
  QXBT_HFP_ConnectStates_cb HFP_ConnectStates;                    /* 10 */
  QXBT_HFP_CallStatus_cb HFP_CallStatus;                          /* 11 */
  QXBT_HFP_MptyCallStatus_cb HFP_MptyCallStatus;                  /* 12 */
  QXBT_HFP_AudioStates_cb HFP_AudioStates;                        /* 13 */
  QXBT_HFP_DeviceNotification_cb HFP_DeviceNotification;          /* 14 */
  QXBT_HFP_NetworkOperator_cb HFP_NetworkOperator;                /* 15 */
  QXBT_HFP_VoiceRecognitionStates_cb HFP_VoiceRecognitionStates;  /* 16 */
  QXBT_HFP_CommandOk_cb HFP_CommandOk;                            /* 17 */
  QXBT_HFP_CommandError_cb HFP_CommandError;                      /* 18 */
  QXBT_HFP_VolumeChange_cb HFP_VolumeChange;                      /* 19 */
  QXBT_HFP_SubscriberInfo_cb HFP_SubscriberInfo;                  /* 20 */
  QXBT_HFP_ManufacturerID_cb HFP_ManufacturerID;                  /* 21 */
  QXBT_HFP_ManufacturerModelID_cb HFP_ManufacturerModelID;        /* 22 */
  QXBT_A2DP_ConnectStates_cb A2DP_ConnectStates;                  /* 23 */
  QXBT_A2DP_AudioStates_cb A2DP_AudioStates;                      /* 24 */
  QXBT_AVRCP_ConnectStates_cb AVRCP_ConnectStates;                /* 25 */
  QXBT_AVRCP_RemoteFeature_cb AVRCP_RemoteFeature;                /* 26 */
  QXBT_AVRCP_PlayStates_cb AVRCP_PlayStates;                      /* 27 */
  QXBT_AVRCP_ElementAttribute_cb AVRCP_ElementAttribute;          /* 28 */
  QXBT_AVRCP_Capability_cb AVRCP_Capability;                      /* 29 */
  QXBT_AVRCP_Notification_cb AVRCP_Notification;                  /* 30 */
  QXBT_AVRCP_ListPlayerAppAttr_cb AVRCP_ListPlayerAppAttr;        /* 31 */
  QXBT_AVRCP_ListPlayerAppValue_cb AVRCP_ListPlayerAppValue;      /* 32 */
  QXBT_AVRCP_GetPlayerAppValue_cb AVRCP_GetPlayerAppValue;        /* 33 */
  QXBT_AVRCP_SetPlayerAppValue_cb AVRCP_SetPlayerAppValue;        /* 34 */
  QXBT_AVRCP_CommandError_cb AVRCP_CommandError;                  /* 35 */
  QXBT_AVRCP_PassthroughRsp_cb AVRCP_PassthroughRsp;              /* 36 */
  QXBT_AVRCP_SetAddressedPlayer_cb AVRCP_SetAddressedPlayer;      /* 37 */
  QXBT_AVRCP_SetBrowsedPlayer_cb AVRCP_SetBrowsedPlayer;          /* 38 */
  QXBT_AVRCP_ChangePath_cb AVRCP_ChangePath;                      /* 39 */
  QXBT_AVRCP_PlayerItem_cb AVRCP_PlayerItem;                      /* 40 */
  QXBT_AVRCP_FolderItem_cb AVRCP_FolderItem;                      /* 41 */
  QXBT_AVRCP_MediaItem_cb AVRCP_MediaItem;                        /* 42 */
  QXBT_AVRCP_GetItemSuccess_cb AVRCP_GetItemSuccess;              /* 43 */
  QXBT_AVRCP_GetItemAttr_cb AVRCP_GetItemAttr;                    /* 44 */
  QXBT_AVRCP_PlayItem_cb AVRCP_PlayItem;                          /* 45 */
  QXBT_PB_ContactsInfo_cb PB_ContactsInfo;                        /* 46 */
  QXBT_PB_DownloadStates_cb PB_DownloadStates;                    /* 47 */
  /* The address is the last argument in this slot, so a handler written in the pattern of its
     neighbours does not fit. */
  QXBT_PB_TotalContact_cb PB_TotalContact;                        /* 48 */
  QXBT_MAP_DownloadState_cb MAP_DownloadState;                    /* 49 */
  QXBT_MAP_NotificationState_cb MAP_NotificationState;            /* 50 */
  QXBT_MAP_TotalMessage_cb MAP_TotalMessage;                      /* 51 */
  QXBT_MAP_DownloadMessage_cb MAP_DownloadMessage;                /* 52 */
  QXBT_MAP_SendMessage_cb MAP_SendMessage;                        /* 53 */
  QXBT_MAP_DeleteMessage_cb MAP_DeleteMessage;                    /* 54 */
  QXBT_MAP_ChangeReadStatus_cb MAP_ChangeReadStatus;              /* 55 */
  QXBT_MAP_EventReport_cb MAP_EventReport;                        /* 56 */
  QXBT_RFCOMM_ConnectStates_cb RFCOMM_ConnectStates;              /* 57 */
  QXBT_HIDD_ConnectStates_cb HIDD_ConnectStates;                  /* 58 */
  QXBT_OPP_DownloadStates_cb OPP_DownloadStates;                  /* 59 */
  QXBT_OPP_AccessRequest_cb OPP_AccessRequest;                    /* 60 */
  /* From here to slot 98 the type tells only the number of words, not what they mean. Slots with
     equal counts accept each other's handlers without a compiler message, so assign them by name. */
  QXBT_GATT_3_cb GATT_ScanResult;                                 /* 61 */
  QXBT_GATT_1_cb GATT_SearchComplete;                             /* 62 */
  QXBT_GATT_2_cb GATT_SearchResult;                               /* 63 */
  QXBT_GATT_3_cb GATT_GetIncludeServiceResult;                    /* 64 */
  QXBT_GATT_4_cb GATT_GetCharacteristicResult;                    /* 65 */
  QXBT_GATT_4_cb GATT_GetDescriptorResult;                        /* 66 */
  QXBT_GATT_2_cb GATT_RegisterNotify;                             /* 67 */
  QXBT_GATT_5_cb GATT_Notify;                                     /* 68 */
  QXBT_GATT_6_cb GATT_ReadCharacteristicResult;                   /* 69 */
  QXBT_GATT_3_cb GATT_WriteCharacteristicResult;                  /* 70 */
  /* The only slot with seven words, one more than the characteristic read in slot 69, so the two
     reads cannot share a handler. */
  QXBT_GATT_7_cb GATT_ReadDescriptorResult;                       /* 71 */
  QXBT_GATT_4_cb GATT_WriteDescriptorResult;                      /* 72 */
  QXBT_GATT_3_cb GATT_ReadRssi;                                   /* 73 */
  QXBT_GATT_1_cb GATT_SetAdvDataResult;                           /* 74 */
  QXBT_GATT_1_cb GATT_ClientRegister;                             /* 75 */
  QXBT_GATT_3_cb GATT_ServiceAddedResult;                         /* 76 */
  QXBT_GATT_4_cb GATT_CharAddedResult;                            /* 77 */
  QXBT_GATT_4_cb GATT_DescriptorAddedResult;                      /* 78 */
  QXBT_GATT_2_cb GATT_ServiceStartResult;                         /* 79 */
  QXBT_GATT_2_cb GATT_ServiceStopResult;                          /* 80 */
  QXBT_GATT_2_cb GATT_ServiceDeletedResult;                       /* 81 */
  QXBT_GATT_5_cb GATT_RequestReadEvent;                           /* 82 */
  /* The widest slot, with eight words; the matching read request in slot 82 has five. */
  QXBT_GATT_8_cb GATT_RequestWriteEvent;                          /* 83 */
  QXBT_GATT_3_cb GATT_RequestExecWriteEvent;                      /* 84 */
  QXBT_GATT_1_cb GATT_ResponseConfirmResult;                      /* 85 */
  QXBT_GATT_1_cb GATT_IndicatorSentResult;                        /* 86 */
  QXBT_GATT_1_cb GATT_CongestionEvent;                            /* 87 */
  QXBT_GATT_3_cb GATT_ConnectStatus;                              /* 88 */
  QXBT_GATT_2_cb GATT_SetRoleResult;                              /* 89 */
  QXBT_GATT_4_cb GATT_PeripheralAttributeListResult;              /* 90 */
  QXBT_GATT_2_cb GATT_PeripheralServiceListResult;                /* 91 */
  QXBT_GATT_1_cb GATT_PeripheralListComplete;                     /* 92 */
  QXBT_GATT_1_cb GATT_ServiceRegister;                            /* 93 */
  QXBT_GATT_1_cb GATT_ServiceUnRegister;                          /* 94 */
  QXBT_GATT_2_cb GATT_BatteryLevelReadEvent;                      /* 95 */
  QXBT_GATT_2_cb GATT_BloodPressureFeatureReadEvent;              /* 96 */
  QXBT_GATT_3_cb GATT_SppRxReceiveEvent;                          /* 97 */
  QXBT_GATT_3_cb GATT_CharNotificationReq;                        /* 98 */
  /* Returns to a typed argument: a plain int, not a pointer-sized word, so a handler of type
     QXBT_GATT_1_cb does not fit here. */
  QXBT_LeTestRecvPacket_cb LeTestRecvPacket;                      /* 99 */
} QXBT_CALLBACKS;

#ifdef __cplusplus
}
#endif
