// The A2DP layer's interface: the local A2DP service record, the search of
// a peer's A2DP service, and the layer's start-up and trace level. Every
// operation but the trace level runs on the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes.
typedef uint8_t tA2D_STATUS;
#define A2D_SUCCESS 0
#define A2D_FAIL 0x0A            // an SDP call failed
#define A2D_BUSY 0x0B            // a search is running
#define A2D_INVALID_PARAMS 0x0C

// The A2DP service classes.
#define UUID_SERVCLASS_AUDIO_SOURCE 0x110A
#define UUID_SERVCLASS_AUDIO_SINK 0x110B

// The AVDTP version a new record announces after A2D_Init.
#define A2D_AVDT_SDP_VERSION 0x0102

// What a search asks for: the caller's discovery database of `db_len`
// bytes, and the attributes to read (none, or 0 of them: the six A2DP
// attributes).
typedef struct {
  uint32_t db_len;
  uint16_t num_attr;
  tSDP_DISC_DB *p_db;
  uint16_t *p_attrs;
} tA2D_SDP_DB_PARAMS;

// What a search found. The names point into the caller's database and are
// not terminated: only their lengths tell where they end.
typedef struct {
  uint16_t service_len;
  uint16_t provider_len;
  char *p_service_name;   // none when the record has no ServiceName
  char *p_provider_name;  // none when the record has no ProviderName
  uint16_t features;      // 0 when the record has no SupportedFeatures
  uint16_t avdt_version;  // 0 when the record names no AVDTP version
} tA2D_SERVICE_INFO;

// A search's end: found tells whether the peer has a record of the service
// class. The result is none when the peer could not be paged.
typedef void(tA2D_FIND_CBACK)(bool found, tA2D_SERVICE_INFO *p_service);

// Adds the A2DP attributes of an audio source (0x110A) or audio sink
// (0x110B) to the SDP record `sdp_handle`: its class, the L2CAP and AVDTP
// protocols, the profile version, the features when not 0, the provider
// and service names when given, the public browse group. A2D_SUCCESS,
// A2D_INVALID_PARAMS for another class or handle 0, A2D_FAIL when an
// attribute could not be added.
tA2D_STATUS A2D_AddRecord(uint16_t service_uuid, const char *p_service_name, const char *p_provider_name,
                          uint16_t features, uint32_t sdp_handle);

// Searches the peer's SDP records for the service class (0x110A or 0x110B)
// into the caller's database; the callback runs once when the search ends.
// A2D_SUCCESS when started, A2D_INVALID_PARAMS for another class or without
// parameters, database or callback, A2D_BUSY while another search runs,
// A2D_FAIL when SDP refused.
tA2D_STATUS A2D_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, const tA2D_SDP_DB_PARAMS *p_db,
                            tA2D_FIND_CBACK *p_cback);

// Sets the A2DP trace level and returns it; 255 only reads it.
uint8_t A2D_SetTraceLevel(uint8_t new_level);

// Clears A2DP's control block; AVDTP SDP version 0x0102, trace level 5.
void A2D_Init(void);

// How many bits of `num` are set: A2D_SET_ZERO_BIT, A2D_SET_ONE_BIT or
// A2D_SET_MULTL_BIT.
#define A2D_SET_ZERO_BIT 0
#define A2D_SET_ONE_BIT 1
#define A2D_SET_MULTL_BIT 2
uint8_t A2D_BitsSet(uint64_t num);

#ifdef __cplusplus
}
#endif
