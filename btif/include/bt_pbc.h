// The phonebook access client HAL interface ("phonebook_access_client"): a
// phone's phonebooks and call histories downloaded over OBEX, parsed on the
// stack task and delivered card by card, in order, on the BTIF task through
// the caller's callback table. One phone at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bt_status.h"
#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Access types: the objects a download or a size query names.
#define BTPBC_ACCESS_SIM_PB 1       // "SIM1/telecom/pb.vcf"
#define BTPBC_ACCESS_PHONE_PB 2     // "telecom/pb.vcf"
#define BTPBC_ACCESS_MISSED 3       // "telecom/mch.vcf"
#define BTPBC_ACCESS_RECEIVED 4     // "telecom/ich.vcf"
#define BTPBC_ACCESS_DIALLED 5      // "telecom/och.vcf"
#define BTPBC_ACCESS_COMBINED 6     // "telecom/cch.vcf"

// States of pb_connect_cb.
#define BTPBC_CONN_DISCONNECTED 0
#define BTPBC_CONN_CONNECTING 1
#define BTPBC_CONN_CONNECTED 2

// States of pb_download_state_cb.
#define BTPBC_DL_DATA 1          // a chunk was received and written
#define BTPBC_DL_COMPLETE 2      // the object is complete
#define BTPBC_DL_CANCELLED 3     // the object was aborted
#define BTPBC_DL_PAGE_TIMEOUT 4  // the phone did not answer the page
#define BTPBC_DL_END 5           // the download ended

// A text of a contact: `len` bytes at `text`, zero-terminated.
typedef struct {
  uint8_t len;
  char *text;
} bt_pbc_text_t;

// One telephone entry of a contact.
typedef struct {
  uint8_t position;  // 0 to 4, the order of appearance
  uint8_t len;
  char *number;      // at most 100 bytes
  uint32_t type;     // 1 none/PREF/CAR, 2 WORK/COMPANY, 3 HOME, 4 VOICE, 7 CELL, 8 PAGER
} bt_pbc_tel_t;

// One parsed vCard. Everything it points at is the HAL's and valid only
// during pb_contacts_cb.
typedef struct {
  uint16_t index;  // 1 for the first contact of a connection or object, then 2, 3, ...
  bt_pbc_text_t given_name;      // second component of N (at most 100 bytes)
  bt_pbc_text_t middle_name;     // third component of N
  bt_pbc_text_t family_name;     // first component of N
  bt_pbc_text_t name_prefix;     // fourth component of N
  bt_pbc_text_t name_suffix;     // fifth component of N
  bt_pbc_text_t formatted_name;  // FN (at most 255 bytes)
  uint32_t charset;              // 1 BIG5, 4 GB2312, 6 ISO-8859-1, 16 UTF-8
  uint8_t tel_count;             // 0 to 5
  bt_pbc_tel_t *tels;
  char *datetime;                // yyyymmddThhmmss, empty when absent
  uint32_t call_type;            // 0 SIM entry, 1 phone entry, 2 missed, 3 received, 4 dialled, 5 none
  uint16_t photo_len;            // 0: no photo
  uint32_t photo_type;           // 1 URI, 2 URL, 3 JPEG, 4 GIF; 0 without photo
  uint8_t *photo;                // the value as received (not decoded); NULL without photo
  bt_pbc_text_t phonetic_first_name;
  bt_pbc_text_t phonetic_last_name;
} bt_pbc_contact_t;

typedef struct {
  size_t size;
  void (*pb_enable_cb)(void);
  void (*pb_connect_cb)(uint32_t state);
  void (*pb_download_state_cb)(uint32_t state, const BD_ADDR *bd_addr);
  void (*pb_contacts_cb)(const bt_pbc_contact_t *contact, const BD_ADDR *bd_addr);
  void (*pb_size_cb)(uint32_t access, uint16_t size);
} bt_pbc_callbacks_t;

typedef struct {
  size_t size;
  int (*init)(const bt_pbc_callbacks_t *callbacks);
  // The status of the connect queue's acceptance.
  int (*connect)(const BD_ADDR *bd_addr);
  int (*disconnect)(const BD_ADDR *bd_addr);
  int (*start_pb_download)(uint32_t access, uint8_t photo, const BD_ADDR *bd_addr, uint16_t max_count,
                           uint16_t start_offset);
  // 4 when the peer is not the connected one (its waiting connect dropped).
  int (*stop_pb_download)(const BD_ADDR *bd_addr);
  // 1 for an access outside 1 to 6.
  int (*get_pb_total)(uint32_t access);
  void (*cleanup)(void);
} btpbc_interface_t;

#ifdef __cplusplus
}
#endif
