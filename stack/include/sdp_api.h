// The SDP layer's interface: the data element codes, the local service
// record database and its builders, and the local Device ID record. Every
// operation runs on the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Data elements ----
// A data element's header byte: type in bits 7-3, size index in bits 2-0.
// Multi-byte numbers are big-endian.
#define NULL_DESC_TYPE 0
#define UINT_DESC_TYPE 1
#define TWO_COMP_INT_DESC_TYPE 2
#define UUID_DESC_TYPE 3
#define TEXT_STR_DESC_TYPE 4
#define BOOLEAN_DESC_TYPE 5
#define DATA_ELE_SEQ_DESC_TYPE 6
#define DATA_ELE_ALT_DESC_TYPE 7
#define URL_DESC_TYPE 8

#define SIZE_ONE_BYTE 0
#define SIZE_TWO_BYTES 1
#define SIZE_FOUR_BYTES 2
#define SIZE_EIGHT_BYTES 3
#define SIZE_SIXTEEN_BYTES 4
#define SIZE_IN_NEXT_BYTE 5
#define SIZE_IN_NEXT_WORD 6
#define SIZE_IN_NEXT_LONG 7

// ---- Attribute ids ----
#define ATTR_ID_SERVICE_RECORD_HDL 0x0000
#define ATTR_ID_SERVICE_CLASS_ID_LIST 0x0001
#define ATTR_ID_SERVICE_ID 0x0003
#define ATTR_ID_PROTOCOL_DESC_LIST 0x0004
#define ATTR_ID_LANGUAGE_BASE_ATTR_ID_LIST 0x0006
#define ATTR_ID_BT_PROFILE_DESC_LIST 0x0009
#define ATTR_ID_DOCUMENTATION_URL 0x000A
#define ATTR_ID_CLIENT_EXE_URL 0x000B
#define ATTR_ID_ADDITION_PROTO_DESC_LISTS 0x000D
#define ATTR_ID_SERVICE_DESCRIPTION 0x0101
#define ATTR_ID_SPECIFICATION_ID 0x0200
#define ATTR_ID_VENDOR_ID 0x0201
#define ATTR_ID_PRODUCT_ID 0x0202
#define ATTR_ID_PRODUCT_VERSION 0x0203
#define ATTR_ID_PRIMARY_RECORD 0x0204
#define ATTR_ID_VENDOR_ID_SOURCE 0x0205

// ---- UUIDs ----
#define UUID_PROTOCOL_RFCOMM 0x0003
#define UUID_PROTOCOL_L2CAP 0x0100
#define UUID_SERVCLASS_PNP_INFORMATION 0x1200
#define UUID_SERVCLASS_HDP_PROFILE 0x1400
#define UUID_SERVCLASS_HDP_SOURCE 0x1401
#define UUID_SERVCLASS_HDP_SINK 0x1402

// ---- Status codes ----
typedef uint16_t tSDP_STATUS;
#define SDP_SUCCESS 0
#define SDP_INVALID_SERV_REC_HDL 2
#define SDP_INVALID_REQ_SYNTAX 3
#define SDP_INVALID_PDU_SIZE 4      // collected attribute lists would exceed 4096 bytes
#define SDP_INVALID_CONT_STATE 5
#define SDP_NO_RESOURCES 6          // no buffer; no Device ID record could be created
#define SDP_DI_REG_FAILED 7         // a Device ID attribute could not be added
#define SDP_DI_DISC_FAILED 8
#define SDP_NO_DI_RECORD_FOUND 9
#define SDP_ERR_ATTR_NOT_PRESENT 10
#define SDP_ILLEGAL_PARAMETER 11
#define SDP_NO_RECS_MATCH 0xFFF0
#define SDP_CONN_FAILED 0xFFF1      // set-up failed, timed out or lost before configuration
#define SDP_CFG_FAILED 0xFFF2
#define SDP_GENERIC_ERROR 0xFFF3    // a response PDU not expected in the state
#define SDP_DB_FULL 0xFFF4
#define SDP_SECURITY_ERR 0xFFF6
#define SDP_CONN_REJECTED 0xFFF7
#define SDP_CANCEL 0xFFF8
#define SDP_PAGE_TIMEOUT 0xFFE0     // the peer could not be paged even after the retries

// ---- Searches ----
#define SDP_MAX_UUID_FILTERS 3
#define SDP_MAX_ATTR_FILTERS 15

// A UUID as SDP compares it: 2, 4 or 16 bytes.
typedef struct {
  uint16_t len;
  union {
    uint16_t uuid16;
    uint32_t uuid32;
    uint8_t uuid128[16];  // big-endian
  } uu;
} tSDP_UUID_VAL;

// One attribute of a record a search found, or one element nested in a
// sequence or alternative (id 0). The value is stored in place: a number of
// 1, 2 or 4 bytes, a byte array that runs on past the entry (texts, URLs,
// other integer sizes, 128-bit UUIDs), or the first child element.
typedef struct tSDP_DB_ATTR {
  struct tSDP_DB_ATTR *p_next_attr;  // the next sibling
  uint16_t attr_id;
  uint16_t attr_len_type;            // data element type in bits 15-12, value length in bits 11-0
  union {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint8_t array[4];                // the first bytes of a longer value
    struct tSDP_DB_ATTR *p_sub_attr;
  } attr_value;
} tSDP_DB_ATTR;

#define SDP_DISC_ATTR_LEN_MASK 0x0FFF
#define SDP_DISC_ATTR_TYPE(len_type) ((len_type) >> 12)
#define SDP_DISC_ATTR_LEN(len_type) ((len_type) & SDP_DISC_ATTR_LEN_MASK)

// One record a search found; records are chained in the order they came.
typedef struct tSDP_DB_REC {
  tSDP_DB_ATTR *p_first_attr;
  struct tSDP_DB_REC *p_next_rec;
  uint32_t time_read;  // left 0
  BD_ADDR remote_bd_addr;
} tSDP_DB_REC;

// The caller-owned discovery database a search fills: this header, then the
// record space.
typedef struct tSDP_DISC_DB {
  uint32_t mem_size;        // bytes of record space (the caller's length minus this header)
  uint32_t mem_free;
  tSDP_DB_REC *p_first_rec; // none while empty
  uint16_t num_uuid_filters;
  tSDP_UUID_VAL uuid_filters[SDP_MAX_UUID_FILTERS];
  uint16_t num_attr_filters;
  uint16_t attr_filters[SDP_MAX_ATTR_FILTERS];  // ascending
  uint8_t *p_free_mem;      // next free byte of the record space
  uint8_t *raw_data;        // the caller's raw response buffer, none = not kept
  uint32_t raw_size;
  uint32_t raw_used;
} tSDP_DISC_DB;

// A search's completion: exactly one of the three per search.
typedef void(tSDP_DISC_DONE_CBACK)(tSDP_STATUS status);
typedef void(tSDP_DISC_DONE_CBACK_UD)(tSDP_STATUS status, uint32_t user_data);
typedef void(tSDP_DISC_DONE_CBACK_ADDR)(tSDP_STATUS status, const BD_ADDR bd_addr, uint32_t user_data);

// Prepares `p_db` (`len` bytes of the caller's memory, header included) for
// one search with up to 3 UUID filters and up to 15 attribute ids (none: all
// attributes). Clears the whole memory. False for no memory, a length not
// above the header, too many filters, or filters missing.
bool SDP_InitDiscoveryDb(tSDP_DISC_DB *p_db, uint32_t len, uint16_t num_uuid, const tSDP_UUID_VAL *p_uuid_list,
                         uint16_t num_attr, const uint16_t *p_attr_list);
// Start a search of the peer into `p_db`: a ServiceSearch followed by one
// ServiceAttribute request per record, or ServiceSearchAttribute requests.
// True when the connection was started; the callback then runs exactly once.
// False (and no callback) when no connection block is free, L2CAP refuses
// at once, or the address or database is missing.
bool SDP_ServiceSearchRequest(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db, tSDP_DISC_DONE_CBACK *p_cb);
bool SDP_ServiceSearchAttributeRequest(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db, tSDP_DISC_DONE_CBACK *p_cb);
bool SDP_ServiceSearchAttributeRequest2(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db, tSDP_DISC_DONE_CBACK_UD *p_cb,
                                        uint32_t user_data);
bool SDP_ServiceSearchAttributeRequest3(const BD_ADDR p_bd_addr, tSDP_DISC_DB *p_db, tSDP_DISC_DONE_CBACK_ADDR *p_cb,
                                        uint32_t user_data);
// Cancels the search that uses `p_db`: it completes with SDP_CANCEL, at once
// while its channel is being set up, else when the channel is released.
// False when no search uses the database.
bool SDP_CancelServiceSearch(const tSDP_DISC_DB *p_db);

// ---- Reading a filled database ----
// Each lookup only reads the database: none or false when nothing is found.
// A start record of none means the first one; otherwise the walk begins
// after it.

struct tSDP_PROTO_ENTRY;

// The record's top-level attribute with the id.
tSDP_DB_ATTR *SDP_FindAttributeInRec(const tSDP_DB_REC *p_rec, uint16_t attr_id);
// The next record that has a top-level attribute with the id.
tSDP_DB_REC *SDP_FindAttributeInDb(const tSDP_DISC_DB *p_db, uint16_t attr_id, const tSDP_DB_REC *p_start_rec);
// The next record whose service class is the 16-bit UUID (0 = any): in its
// Service Class ID List, or as its 16-bit Service ID. 0x1400 also finds
// 0x1401 and 0x1402.
tSDP_DB_REC *SDP_FindServiceInDb(const tSDP_DISC_DB *p_db, uint16_t service_uuid, const tSDP_DB_REC *p_start_rec);
// The next record with a 128-bit UUID in its Service Class ID List or as
// its Service ID.
tSDP_DB_REC *SDP_FindServiceInDb_128bit(const tSDP_DISC_DB *p_db, const tSDP_DB_REC *p_start_rec);
// The next record whose Service Class ID List or Service ID holds this UUID
// with the same length.
tSDP_DB_REC *SDP_FindServiceUUIDInDb(const tSDP_DISC_DB *p_db, const tSDP_UUID_VAL *p_uuid,
                                     const tSDP_DB_REC *p_start_rec);
// The record's first service class UUID (a 128-bit one least significant
// byte first); a record without a Service Class ID List gives its 16-bit
// Service ID.
bool SDP_FindServiceUUIDInRec(const tSDP_DB_REC *p_rec, tSDP_UUID_VAL *p_uuid);
// The record's first service class UUID when it is 128-bit (least
// significant byte first); true without copying when that UUID is shorter.
bool SDP_FindServiceUUIDInRec_128bit(const tSDP_DB_REC *p_rec, tSDP_UUID_VAL *p_uuid);
// The protocol layer of the Protocol Descriptor List with the UUID, and its
// parameters.
bool SDP_FindProtocolListElemInRec(const tSDP_DB_REC *p_rec, uint16_t layer_uuid, struct tSDP_PROTO_ENTRY *p_elem);
// The same in each list of the Additional Protocol Descriptor Lists.
bool SDP_FindAddProtoListsElemInRec(const tSDP_DB_REC *p_rec, uint16_t layer_uuid, struct tSDP_PROTO_ENTRY *p_elem);
// The profile's version (major in the high byte) in the Profile Descriptor
// List.
bool SDP_FindProfileVersionInRec(const tSDP_DB_REC *p_rec, uint16_t profile_uuid, uint16_t *p_version);

// Does nothing (kept for the profiles that call it).
void SDP_SetIdleTimeout(const BD_ADDR addr, uint16_t timeout);

// ---- Building local records ----
#define SDP_MAX_PROTOCOL_PARAMS 2
#define SDP_MAX_LIST_ELEMS 3

// One protocol layer: its UUID and up to two parameters.
typedef struct tSDP_PROTO_ENTRY {
  uint16_t protocol_uuid;
  uint16_t num_params;
  uint16_t params[SDP_MAX_PROTOCOL_PARAMS];
} tSDP_PROTO_ENTRY;

// One protocol list of the Additional Protocol Descriptor Lists.
typedef struct {
  uint16_t num_elems;
  tSDP_PROTO_ENTRY list_elem[SDP_MAX_LIST_ELEMS];
} tSDP_PROTO_LIST;

// Results are true (1) or false (0) unless stated; handles are 32-bit.

// A new, empty record holding only its handle (attribute 0x0000); its
// handle, or 0 when all 30 records are in use.
uint32_t SDP_CreateRecord(void);
// Deletes one record; handle 0 deletes all. False for an unknown handle.
bool SDP_DeleteRecord(uint32_t handle);
// Adds an attribute, or replaces the one with the same id. A text that does
// not fit the record's value area is cut to what remains; any other value
// that does not fit is refused.
bool SDP_AddAttribute(uint32_t handle, uint16_t attr_id, uint8_t attr_type, uint32_t attr_len,
                      const uint8_t *p_val);
bool SDP_DeleteAttribute(uint32_t handle, uint16_t attr_id);
// A sequence of `num_elem` elements (types, lengths, values), as type 6; at
// most 400 bytes, elements beyond that are left out.
bool SDP_AddSequence(uint32_t handle, uint16_t attr_id, uint16_t num_elem, const uint8_t type[], const uint8_t len[],
                     const uint8_t *const p_val[]);
// A sequence of 16-bit UUIDs; at most 133 of them.
bool SDP_AddUuidSequence(uint32_t handle, uint16_t attr_id, uint16_t num_uuids, const uint16_t *p_uuids);
// The Protocol Descriptor List (0x0004).
bool SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const tSDP_PROTO_ENTRY *p_elem_list);
// The Additional Protocol Descriptor Lists (0x000D).
bool SDP_AddAdditionProtoLists(uint32_t handle, uint16_t num_elem, const tSDP_PROTO_LIST *p_proto_list);
// The Bluetooth Profile Descriptor List (0x0009) with one profile.
bool SDP_AddProfileDescriptorList(uint32_t handle, uint16_t profile_uuid, uint16_t version);
// The Language Base Attribute ID List (0x0006) with one language.
bool SDP_AddLanguageBaseAttrIDList(uint32_t handle, uint16_t lang, uint16_t char_enc, uint16_t base_id);
// The Service Class ID List (0x0001).
bool SDP_AddServiceClassIdList(uint32_t handle, uint16_t num_services, const uint16_t *p_service_uuids);
// Writes the record as one sequence into `p_data` (room for *p_data_len
// bytes, at least 3). Returns the offset of the sequence in the buffer (0
// or 1) and sets *p_data_len to its length, or -1 for an unknown handle or
// no buffer. Attributes that do not fit are left out.
int32_t SDP_ReadRecord(uint32_t handle, uint8_t *p_data, int32_t *p_data_len);

// ---- Device ID records ----
// Size of each text of a Device ID record, with its NUL.
#define SDP_DI_TEXT_SIZE 400
#define SDP_DI_SPEC_ID 0x0103  // the Device ID profile version the record carries

// A local Device ID record.
typedef struct {
  uint16_t vendor;
  uint16_t vendor_id_source;  // 1 Bluetooth SIG, 2 USB Implementers Forum
  uint16_t product;
  uint16_t version;
  uint8_t primary_record;
  char client_executable_url[SDP_DI_TEXT_SIZE];
  char service_description[SDP_DI_TEXT_SIZE];
  char documentation_url[SDP_DI_TEXT_SIZE];
} tSDP_DEV_ID_INFO;

// A Device ID record as read back.
typedef struct {
  uint16_t spec_id;
  tSDP_DEV_ID_INFO rec;
} tSDP_DEV_ID_RESULT;

// Registers a Device ID record: a primary one replaces the values of the
// primary record when there is one. SDP_SUCCESS with its handle;
// SDP_NO_RESOURCES when no record can be created, SDP_DI_REG_FAILED when an
// attribute fails (the record is deleted), SDP_ILLEGAL_PARAMETER without
// info. *p_handle is set to the record's handle once one is taken.
tSDP_STATUS SDP_SetLocalDiRecord(const tSDP_DEV_ID_INFO *p_device_info, uint32_t *p_handle);
// Reads a local Device ID record; *p_handle 0 means the primary one and is
// set to its handle. SDP_NO_DI_RECORD_FOUND (and *p_handle 0) when there is
// no such record.
tSDP_STATUS SDP_GetLocalDiRecord(tSDP_DEV_ID_RESULT *p_device_info, uint32_t *p_handle);

// A Device ID search of the peer into `p_db` (`len` bytes): 0 when started
// (the callback then runs once), SDP_DI_DISC_FAILED otherwise.
tSDP_STATUS SDP_DiDiscover(const BD_ADDR remote_device, tSDP_DISC_DB *p_db, uint32_t len, tSDP_DISC_DONE_CBACK *p_cb);
// The Device ID records the database holds.
uint8_t SDP_GetNumDiRecords(const tSDP_DISC_DB *p_db);
// The database's Device ID record `get_record_index` (from 1):
// SDP_NO_DI_RECORD_FOUND when there is none, SDP_ERR_ATTR_NOT_PRESENT when
// a required attribute is missing (what was found is still filled in). A
// text attribute that is not a text or URL reads as empty.
tSDP_STATUS SDP_GetDiRecord(uint8_t get_record_index, tSDP_DEV_ID_RESULT *p_device_info, const tSDP_DISC_DB *p_db);

// Sets SDP's trace level and returns it; 255 only reads it.
uint8_t SDP_SetTraceLevel(uint8_t new_level);

// The Bluetooth Base UUID 00000000-0000-1000-8000-00805F9B34FB, big-endian.
extern const uint8_t sdp_base_uuid[16];

#ifdef __cplusplus
}
#endif
