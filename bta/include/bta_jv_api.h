// The socket service layer's interface: RFCOMM client connections and
// multi-connection servers whose data moves through call-outs
// (bta_jv_co.h), discovery of a peer service's RFCOMM channel, security
// service ids, power-mode reports and a few device queries. The requests
// may be called from any thread: they post a message to the stack task and
// the result comes back as an event of the callback given with them
// (RFCOMM events 25..33) or to BTA_JvEnable (every other event). The
// readers named so answer on the caller's thread.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "btm_inq_api.h"
#include "sdp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---- */

typedef uint8_t tBTA_JV_STATUS;
#define BTA_JV_SUCCESS 0
#define BTA_JV_FAILURE 1
#define BTA_JV_BUSY 2
#define BTA_JV_NO_RECORD 3  // discovery only: no usable record

/* ---- Sizes ---- */

#define BTA_JV_MAX_RFC_CONN 30        // RFCOMM blocks, and port blocks (one per port handle 1..30)
#define BTA_JV_MAX_RFC_SR_SESSION 7   // connections of one server
#define BTA_JV_MAX_L2C_CONN 30
#define BTA_JV_MAX_SDP_REC 30
#define BTA_JV_NUM_SERVICE_ID 12      // security service ids 55..66
#define BTA_JV_FIRST_SERVICE_ID 55
#define BTA_JV_MAX_SCN 31
#define BTA_JV_PM_MAX_NUM 5
#define BTA_JV_MAX_UUIDS 3            // UUIDs of one discovery
#define BTA_JV_DEF_RFC_MTU 667        // RFCOMM MTU of every port this layer opens

// A handle of an RFCOMM connection: 0x80 | (block index + 1), the
// server's connection index in bits 8..15 (0x81, 0x181, ... 0x681).
#define BTA_JV_RFCOMM_MASK 0x80

/* ---- Events ---- */

typedef uint8_t tBTA_JV_EVT;
#define BTA_JV_ENABLE_EVT 0
#define BTA_JV_SET_DISCOVER_EVT 1
#define BTA_JV_LOCAL_ADDR_EVT 2
#define BTA_JV_LOCAL_NAME_EVT 3
#define BTA_JV_REMOTE_NAME_EVT 4
#define BTA_JV_SET_ENCRYPTION_EVT 5
#define BTA_JV_GET_SCN_EVT 6
#define BTA_JV_GET_PSM_EVT 7
#define BTA_JV_DISCOVERY_COMP_EVT 8
#define BTA_JV_SERVICES_LEN_EVT 9
#define BTA_JV_SERVICE_SEL_EVT 10
#define BTA_JV_CREATE_RECORD_EVT 11
#define BTA_JV_UPDATE_RECORD_EVT 12
#define BTA_JV_ADD_ATTR_EVT 13
#define BTA_JV_DELETE_ATTR_EVT 14
#define BTA_JV_CANCEL_DISCVRY_EVT 15
#define BTA_JV_L2CAP_OPEN_EVT 16
#define BTA_JV_L2CAP_CLOSE_EVT 17
#define BTA_JV_L2CAP_START_EVT 18
#define BTA_JV_L2CAP_CL_INIT_EVT 19
#define BTA_JV_L2CAP_DATA_IND_EVT 20
#define BTA_JV_L2CAP_CONG_EVT 21
#define BTA_JV_L2CAP_READ_EVT 22
#define BTA_JV_L2CAP_RECEIVE_EVT 23
#define BTA_JV_L2CAP_WRITE_EVT 24
#define BTA_JV_RFCOMM_OPEN_EVT 25
#define BTA_JV_RFCOMM_CLOSE_EVT 26
#define BTA_JV_RFCOMM_START_EVT 27
#define BTA_JV_RFCOMM_CL_INIT_EVT 28
#define BTA_JV_RFCOMM_DATA_IND_EVT 29
#define BTA_JV_RFCOMM_CONG_EVT 30
#define BTA_JV_RFCOMM_READ_EVT 31
#define BTA_JV_RFCOMM_WRITE_EVT 32
#define BTA_JV_RFCOMM_SRV_OPEN_EVT 33
#define BTA_JV_MAX_EVT 34

// Event records, host order. Each is named for the event that carries it.

typedef struct {  // 1
  tBTA_JV_STATUS status;
  uint16_t disc_mode;
} tBTA_JV_SET_DISCOVER;

typedef struct {  // 5: link-manager results above 2 become 1
  tBTA_JV_STATUS status;
  BD_ADDR bd_addr;
} tBTA_JV_SET_ENCRYPTION;

typedef struct {  // 8
  tBTA_JV_STATUS status;
  int32_t scn;
} tBTA_JV_DISCOVERY_COMP;

typedef struct {  // 11
  tBTA_JV_STATUS status;
  uint32_t handle;
} tBTA_JV_CREATE_RECORD;

typedef struct {  // 25
  tBTA_JV_STATUS status;
  uint32_t handle;
  BD_ADDR rem_bda;
} tBTA_JV_RFCOMM_OPEN;

typedef struct {  // 26: async 0 for a close this side asked for
  tBTA_JV_STATUS status;
  uint32_t port_status;
  uint32_t handle;
  uint8_t async;
} tBTA_JV_RFCOMM_CLOSE;

typedef struct {  // 27 and 28
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint8_t sec_id;
  uint8_t use_co;
} tBTA_JV_RFCOMM_START;
typedef tBTA_JV_RFCOMM_START tBTA_JV_RFCOMM_CL_INIT;

typedef struct {  // 29
  uint32_t handle;
} tBTA_JV_DATA_IND;

typedef struct {  // 30: cong 1 while the peer has stopped our sending
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint8_t cong;
} tBTA_JV_RFCOMM_CONG;

typedef struct {  // 31
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint32_t req_id;
  uint8_t *p_data;
  uint16_t len;
} tBTA_JV_RFCOMM_READ;

typedef struct {  // 32
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint32_t req_id;
  uint16_t len;
  uint8_t cong;
} tBTA_JV_RFCOMM_WRITE;

typedef struct {  // 33: the connection that connected, and the listening one added after it (0: none)
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint32_t new_listen_handle;
  BD_ADDR rem_bda;
} tBTA_JV_RFCOMM_SRV_OPEN;

typedef union {
  tBTA_JV_STATUS status;                   // 0, 15
  tBTA_JV_SET_DISCOVER set_discover;       // 1
  BD_ADDR bd_addr;                         // 2: the local address
  char *p_name;                            // 3: the local name
  tBTM_REMOTE_DEV_NAME *p_rem_name;        // 4: the link manager's result; NULL when none could be asked
  tBTA_JV_SET_ENCRYPTION set_encrypt;      // 5
  tBTA_JV_DISCOVERY_COMP disc_comp;        // 8
  tBTA_JV_CREATE_RECORD create_rec;        // 11
  tBTA_JV_RFCOMM_OPEN rfc_open;            // 25
  tBTA_JV_RFCOMM_CLOSE rfc_close;          // 26
  tBTA_JV_RFCOMM_START rfc_start;          // 27
  tBTA_JV_RFCOMM_CL_INIT rfc_cl_init;      // 28
  tBTA_JV_DATA_IND data_ind;               // 29
  tBTA_JV_RFCOMM_CONG rfc_cong;            // 30
  tBTA_JV_RFCOMM_READ rfc_read;            // 31
  tBTA_JV_RFCOMM_WRITE rfc_write;          // 32
  tBTA_JV_RFCOMM_SRV_OPEN rfc_srv_open;    // 33
} tBTA_JV;

// The callbacks, on the stack task: (event, its record, the request's user
// data). The device-management one gets every event but 25..33.
typedef void(tBTA_JV_DM_CBACK)(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t user_data);
// The RFCOMM one's result is stored as the user data of the new listening
// connection of event 33; ignored for the others.
typedef uint32_t(tBTA_JV_RFCOMM_CBACK)(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t user_data);
typedef void(tBTA_JV_L2CAP_CBACK)(tBTA_JV_EVT event, tBTA_JV *p_data, uint32_t user_data);

/* ---- Request arguments ---- */

typedef uint8_t tBTA_SEC;       // the BTM_SEC_IN_* / BTM_SEC_OUT_* flags
typedef uint32_t tBTA_JV_ROLE;  // not used
typedef uint16_t tBTA_JV_DISC;  // 0 not discoverable, 1 limited, 2 general

// Power-mode application ids: 0 clears the connection's profiles.
typedef uint8_t tBTA_JV_PM_ID;
#define BTA_JV_PM_ID_CLEAR 0
#define BTA_JV_PM_ALL 0xFF

// What a power-mode profile reports.
typedef uint8_t tBTA_JV_CONN_STATE;
#define BTA_JV_CONN_OPEN 0
#define BTA_JV_CONN_CLOSE 1
#define BTA_JV_APP_OPEN 2
#define BTA_JV_APP_CLOSE 3
#define BTA_JV_SCO_OPEN 4
#define BTA_JV_SCO_CLOSE 5
#define BTA_JV_CONN_IDLE 6
#define BTA_JV_CONN_BUSY 7

/* ---- Module ---- */

// Clears every block and registers the module; BTA_JV_FAILURE ("JVenable
// fails") for a NULL callback or while the module is registered. Event 0
// follows.
tBTA_JV_STATUS BTA_JvEnable(tBTA_JV_DM_CBACK *p_cback);
// Deregisters the module; open ports stay open.
void BTA_JvDisable(void);
bool BTA_JvIsEnable(void);

/* ---- Device queries ---- */

tBTA_JV_STATUS BTA_JvSetDiscoverability(tBTA_JV_DISC disc_mode);    // event 1
tBTA_JV_DISC BTA_JvGetDiscoverability(void);                        // at once
tBTA_JV_STATUS BTA_JvGetLocalDeviceAddr(void);                      // event 2
tBTA_JV_STATUS BTA_JvGetLocalDeviceName(void);                      // event 3
tBTA_JV_STATUS BTA_JvGetRemoteDeviceName(const BD_ADDR bd_addr);    // event 4
// At once, over the link manager's inquiry results: with none -1; with
// p_bd_addr NULL their number (at most 40); else copies the address of
// result `index` (0 first) and gives 0, or -1 when there is no such result.
int32_t BTA_JvGetPreknownDevice(uint8_t *p_bd_addr, uint32_t index);
uint8_t *BTA_JvGetDeviceClass(void);                                // at once
// Adds the service-class bits (service >> 8) to the local class of device.
tBTA_JV_STATUS BTA_JvSetServiceClass(uint32_t service);
tBTA_JV_STATUS BTA_JvSetEncryption(const BD_ADDR bd_addr);          // event 5
// At once, from the device's security flags; false for an unknown device.
bool BTA_JvIsAuthenticated(const BD_ADDR bd_addr);
bool BTA_JvIsTrusted(const BD_ADDR bd_addr);
bool BTA_JvIsAuthorized(const BD_ADDR bd_addr);
bool BTA_JvIsEncrypted(const BD_ADDR bd_addr);
uint8_t BTA_JvGetSecurityMode(void);

/* ---- Channels, discovery and records ---- */

tBTA_JV_STATUS BTA_JvGetSCN(void);  // the request does nothing
tBTA_JV_STATUS BTA_JvFreeSCN(uint8_t scn);
uint16_t BTA_JvGetPSM(void);        // 0
// Looks for the peer's records of the first UUID (2, 4 or 16 bytes; up to
// three are searched) and reports the RFCOMM channel of the first one this
// side has no port to: event 8 {0, channel}, {1} when the search failed,
// {2} while another discovery runs, {3} without a usable record.
tBTA_JV_STATUS BTA_JvStartDiscovery(const BD_ADDR bd_addr, uint16_t num_uuid, const tSDP_UUID_VAL *p_uuid_list,
                                    uint32_t user_data);
tBTA_JV_STATUS BTA_JvCancelDiscovery(uint32_t user_data);  // event 15
tBTA_JV_STATUS BTA_JvGetServicesLength(bool inc_hdr, uint16_t *p_services_len);  // the request does nothing
int32_t BTA_JvGetServicesResult(bool inc_hdr, uint8_t **p_tlvs);                // 0
tBTA_JV_STATUS BTA_JvServiceSelect(uint16_t uuid);                              // the request does nothing
// Copies the last selected service's raw data; its length, -1 when none.
int32_t BTA_JvServiceResult(uint8_t *p_buffer);
// Event 11 {0, 0}: the receiver of the event builds the record.
tBTA_JV_STATUS BTA_JvCreateRecordByUser(uint32_t user_data);
tBTA_JV_STATUS BTA_JvUpdateRecord(uint32_t handle, const uint16_t *p_ids, uint8_t **p_values,
                                  const int32_t *p_value_sizes, int32_t array_len);  // 255
tBTA_JV_STATUS BTA_JvAddAttribute(uint32_t handle, uint16_t attr_id, uint8_t *p_value,
                                  int32_t value_size);  // the request does nothing
tBTA_JV_STATUS BTA_JvDeleteAttribute(uint32_t handle, uint16_t attr_id);  // the request does nothing
// Deletes the local SDP record (a handle of 0 deletes nothing).
tBTA_JV_STATUS BTA_JvDeleteRecord(uint32_t handle);
// At once: the record of JV SDP id 1..30 read with SDP_ReadRecord; -1 for
// another id or an empty entry.
int32_t BTA_JvReadRecord(uint32_t sdp_id, uint8_t *p_data, int32_t *p_data_len);

/* ---- L2CAP: accepted or refused, but their requests do nothing ---- */

tBTA_JV_STATUS BTA_JvL2capConnect(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint16_t remote_psm, uint16_t rx_mtu,
                                  const BD_ADDR peer_bd_addr, tBTA_JV_L2CAP_CBACK *p_cback);
tBTA_JV_STATUS BTA_JvL2capClose(uint32_t handle);
tBTA_JV_STATUS BTA_JvL2capStartServer(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint16_t local_psm, uint16_t rx_mtu,
                                      tBTA_JV_L2CAP_CBACK *p_cback);
tBTA_JV_STATUS BTA_JvL2capStopServer(uint16_t local_psm);
tBTA_JV_STATUS BTA_JvL2capRead(uint32_t handle, uint32_t req_id, uint8_t *p_data, uint16_t len);     // 255
tBTA_JV_STATUS BTA_JvL2capReceive(uint32_t handle, uint32_t req_id, uint8_t *p_data, uint16_t len);  // 255
tBTA_JV_STATUS BTA_JvL2capReady(uint32_t handle, uint32_t *p_data_size);                             // 255
tBTA_JV_STATUS BTA_JvL2capWrite(uint32_t handle, uint32_t req_id, uint8_t *p_data, uint16_t len);

/* ---- RFCOMM ---- */

// Connects to the peer's channel: event 28 once started, then 25 when
// connected or 26 when it failed.
tBTA_JV_STATUS BTA_JvRfcommConnect(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t remote_scn,
                                   const BD_ADDR peer_bd_addr, tBTA_JV_RFCOMM_CBACK *p_cback, uint32_t user_data);
// Closes the connection whose user data is `user_data`; no event follows.
tBTA_JV_STATUS BTA_JvRfcommClose(uint32_t handle, uint32_t user_data);
// Serves the local channel with up to `max_session` connections (0 is 1,
// above 7 is 7): event 27, then 33 for each connection that connects, each
// leaving a new listening connection behind.
tBTA_JV_STATUS BTA_JvRfcommStartServer(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t local_scn, uint8_t max_session,
                                       tBTA_JV_RFCOMM_CBACK *p_cback, uint32_t user_data);
// Frees the connection whose user data is `user_data` (the last one frees
// the server).
tBTA_JV_STATUS BTA_JvRfcommStopServer(uint32_t handle, uint32_t user_data);
tBTA_JV_STATUS BTA_JvRfcommRead(uint32_t handle, uint32_t req_id, uint8_t *p_data, uint16_t len);  // event 31
// At once: the RFCOMM port handle of the connection, 0xFFFF when none.
uint16_t BTA_JvRfcommGetPortHdl(uint32_t handle);
// At once: the bytes waiting in the port's receive queue.
tBTA_JV_STATUS BTA_JvRfcommReady(uint32_t handle, uint32_t *p_data_size);
// Sends what the outgoing call-outs have ready: event 32.
tBTA_JV_STATUS BTA_JvRfcommWrite(uint32_t handle, uint32_t req_id);

/* ---- Power modes ---- */

// app_id BTA_JV_PM_ID_CLEAR releases the connection's profiles; any other
// links a new one and reports `init_st` for it.
tBTA_JV_STATUS BTA_JvSetPmProfile(uint32_t handle, tBTA_JV_PM_ID app_id, tBTA_JV_CONN_STATE init_st);

#ifdef __cplusplus
}
#endif
