// The socket service layer's messages, control block and actions. The
// actions, port callbacks and data call-outs run on the stack task; the
// API's handle checks read a few fields of the control block on the
// caller's thread, through jv_read (and the stack task writes them through
// jv_write).
#pragma once

#include <atomic>

#include "bta_jv_api.h"
#include "bta_sys.h"

/* ---- Messages: event (26 << 8) | n, the fields in the request's order ---- */

enum {
  BTA_JV_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_JV),
  BTA_JV_API_DISABLE_EVT,
  BTA_JV_API_SET_DISCOVERABILITY_EVT,
  BTA_JV_API_GET_LOCAL_DEVICE_ADDR_EVT,
  BTA_JV_API_GET_LOCAL_DEVICE_NAME_EVT,
  BTA_JV_API_GET_REMOTE_DEVICE_NAME_EVT,
  BTA_JV_API_SET_SERVICE_CLASS_EVT,
  BTA_JV_API_SET_ENCRYPTION_EVT,
  BTA_JV_API_GET_SCN_EVT,
  BTA_JV_API_FREE_SCN_EVT,
  BTA_JV_API_START_DISCOVERY_EVT,
  BTA_JV_API_CANCEL_DISCOVERY_EVT,
  BTA_JV_API_GET_SERVICES_LENGTH_EVT,
  BTA_JV_API_SERVICE_SELECT_EVT,
  BTA_JV_API_CREATE_RECORD_EVT,
  BTA_JV_API_UPDATE_RECORD_EVT,
  BTA_JV_API_ADD_ATTRIBUTE_EVT,
  BTA_JV_API_DELETE_ATTRIBUTE_EVT,
  BTA_JV_API_DELETE_RECORD_EVT,
  BTA_JV_API_L2CAP_CONNECT_EVT,
  BTA_JV_API_L2CAP_CLOSE_EVT,
  BTA_JV_API_L2CAP_START_SERVER_EVT,
  BTA_JV_API_L2CAP_STOP_SERVER_EVT,
  BTA_JV_API_L2CAP_READ_EVT,
  BTA_JV_API_L2CAP_WRITE_EVT,
  BTA_JV_API_RFCOMM_CONNECT_EVT,
  BTA_JV_API_RFCOMM_CLOSE_EVT,
  BTA_JV_API_RFCOMM_START_SERVER_EVT,
  BTA_JV_API_RFCOMM_STOP_SERVER_EVT,
  BTA_JV_API_RFCOMM_READ_EVT,
  BTA_JV_API_RFCOMM_WRITE_EVT,
  BTA_JV_API_SET_PM_PROFILE_EVT,
  BTA_JV_API_PM_STATE_CHANGE_EVT,
  BTA_JV_MAX_INT_EVT
};
#define BTA_JV_NUM_ACTIONS (BTA_JV_MAX_INT_EVT & 0xFF)

// The BT_HDR at the head of every request, spelt out so that the request's
// fields can follow it.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_JV_HDR;
static_assert(sizeof(tBTA_JV_HDR) == sizeof(BT_HDR), "a request starts with a BT_HDR");

struct tBTA_JV_L2C_CB;
struct tBTA_JV_RFC_CB;
struct tBTA_JV_PCB;
struct tBTA_JV_PM_CB;

typedef struct {
  tBTA_JV_HDR hdr;
  tBTA_JV_DM_CBACK *p_cback;
} tBTA_JV_API_ENABLE;

typedef struct {
  tBTA_JV_HDR hdr;
  tBTA_JV_DISC disc_mode;
} tBTA_JV_API_SET_DISCOVERABILITY;

// Remote name, encryption.
typedef struct {
  tBTA_JV_HDR hdr;
  BD_ADDR bd_addr;
} tBTA_JV_API_BD_ADDR;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t service;
} tBTA_JV_API_SET_SERVICE_CLASS;

typedef struct {
  tBTA_JV_HDR hdr;
  uint8_t scn;
} tBTA_JV_API_FREE_SCN;

typedef struct {
  tBTA_JV_HDR hdr;
  BD_ADDR bd_addr;
  uint16_t num_uuid;
  tSDP_UUID_VAL uuid_list[BTA_JV_MAX_UUIDS];
  uint16_t num_attr;
  uint32_t user_data;
} tBTA_JV_API_START_DISCOVERY;

// Cancel discovery, create record.
typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t user_data;
} tBTA_JV_API_USER_DATA;

typedef struct {
  tBTA_JV_HDR hdr;
  uint16_t *p_services_len;
  bool inc_hdr;
} tBTA_JV_API_GET_SERVICES_LENGTH;

typedef struct {
  tBTA_JV_HDR hdr;
  uint16_t uuid;
} tBTA_JV_API_SERVICE_SELECT;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
  uint16_t attr_id;
  uint8_t *p_value;
  int32_t value_size;
} tBTA_JV_API_ADD_ATTRIBUTE;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
  uint16_t attr_id;
} tBTA_JV_API_DELETE_ATTRIBUTE;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
} tBTA_JV_API_DELETE_RECORD;

typedef struct {
  tBTA_JV_HDR hdr;
  tBTA_SEC sec_mask;
  tBTA_JV_ROLE role;
  uint16_t remote_psm;
  uint16_t rx_mtu;
  BD_ADDR peer_bd_addr;
  tBTA_JV_L2CAP_CBACK *p_cback;
} tBTA_JV_API_L2CAP_CONNECT;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
  tBTA_JV_L2C_CB *p_cb;
} tBTA_JV_API_L2CAP_CLOSE;

typedef struct {
  tBTA_JV_HDR hdr;
  tBTA_SEC sec_mask;
  tBTA_JV_ROLE role;
  uint16_t local_psm;
  uint16_t rx_mtu;
  tBTA_JV_L2CAP_CBACK *p_cback;
} tBTA_JV_API_L2CAP_SERVER;

typedef struct {
  tBTA_JV_HDR hdr;
  uint16_t local_psm;
} tBTA_JV_API_L2CAP_STOP_SERVER;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
  uint32_t req_id;
  tBTA_JV_L2C_CB *p_cb;
  uint8_t *p_data;
  uint16_t len;
} tBTA_JV_API_L2CAP_WRITE;

typedef struct {
  tBTA_JV_HDR hdr;
  tBTA_SEC sec_mask;
  tBTA_JV_ROLE role;
  uint8_t remote_scn;
  BD_ADDR peer_bd_addr;
  tBTA_JV_RFCOMM_CBACK *p_cback;
  uint32_t user_data;
} tBTA_JV_API_RFCOMM_CONNECT;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
  tBTA_JV_RFC_CB *p_cb;
  tBTA_JV_PCB *p_pcb;
  uint32_t user_data;
} tBTA_JV_API_RFCOMM_CLOSE;

typedef struct {
  tBTA_JV_HDR hdr;
  tBTA_SEC sec_mask;
  tBTA_JV_ROLE role;
  uint8_t local_scn;
  uint8_t max_session;
  tBTA_JV_RFCOMM_CBACK *p_cback;
  uint32_t user_data;
} tBTA_JV_API_RFCOMM_SERVER;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
  uint32_t user_data;
} tBTA_JV_API_RFCOMM_STOP_SERVER;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
  uint32_t req_id;
  uint8_t *p_data;
  uint16_t len;
  tBTA_JV_RFC_CB *p_cb;
  tBTA_JV_PCB *p_pcb;
} tBTA_JV_API_RFCOMM_READ;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
  uint32_t req_id;
  tBTA_JV_RFC_CB *p_cb;
  tBTA_JV_PCB *p_pcb;
} tBTA_JV_API_RFCOMM_WRITE;

typedef struct {
  tBTA_JV_HDR hdr;
  uint32_t handle;
  tBTA_JV_PM_ID app_id;
  tBTA_JV_CONN_STATE init_st;
} tBTA_JV_API_SET_PM_PROFILE;

typedef struct {
  tBTA_JV_HDR hdr;
  tBTA_JV_PM_CB *p_cb;
  tBTA_JV_CONN_STATE state;
} tBTA_JV_API_PM_STATE_CHANGE;

typedef union {
  tBTA_JV_HDR hdr;
  tBTA_JV_API_ENABLE enable;
  tBTA_JV_API_SET_DISCOVERABILITY set_discoverability;
  tBTA_JV_API_BD_ADDR bd_addr;
  tBTA_JV_API_SET_SERVICE_CLASS set_service_class;
  tBTA_JV_API_FREE_SCN free_scn;
  tBTA_JV_API_START_DISCOVERY start_discovery;
  tBTA_JV_API_USER_DATA user_data;
  tBTA_JV_API_GET_SERVICES_LENGTH get_services_length;
  tBTA_JV_API_SERVICE_SELECT service_select;
  tBTA_JV_API_ADD_ATTRIBUTE add_attr;
  tBTA_JV_API_DELETE_ATTRIBUTE delete_attr;
  tBTA_JV_API_DELETE_RECORD delete_record;
  tBTA_JV_API_L2CAP_CONNECT l2cap_connect;
  tBTA_JV_API_L2CAP_CLOSE l2cap_close;
  tBTA_JV_API_L2CAP_SERVER l2cap_server;
  tBTA_JV_API_L2CAP_STOP_SERVER l2cap_stop_server;
  tBTA_JV_API_L2CAP_WRITE l2cap_write;
  tBTA_JV_API_RFCOMM_CONNECT rfcomm_connect;
  tBTA_JV_API_RFCOMM_CLOSE rfcomm_close;
  tBTA_JV_API_RFCOMM_SERVER rfcomm_server;
  tBTA_JV_API_RFCOMM_STOP_SERVER rfcomm_stop_server;
  tBTA_JV_API_RFCOMM_READ rfcomm_read;
  tBTA_JV_API_RFCOMM_WRITE rfcomm_write;
  tBTA_JV_API_SET_PM_PROFILE set_pm;
  tBTA_JV_API_PM_STATE_CHANGE change_pm_state;
} tBTA_JV_MSG;

/* ---- Control block ---- */

// Port states (tBTA_JV_PCB.state).
typedef uint8_t tBTA_JV_STATE;
#define BTA_JV_ST_NONE 0
#define BTA_JV_ST_CL_OPENING 1
#define BTA_JV_ST_CL_OPEN 2
#define BTA_JV_ST_CL_CLOSING 3
#define BTA_JV_ST_SR_LISTEN 4
#define BTA_JV_ST_SR_OPEN 5
#define BTA_JV_ST_SR_CLOSING 6

// Power-mode block states.
#define BTA_JV_PM_FREE_ST 0
#define BTA_JV_PM_IDLE_ST 1
#define BTA_JV_PM_BUSY_ST 2
#define BTA_JV_PM_HANDLE_CLEAR 0xFF

// Discovery (bta_jv_cb.sdp_active).
#define BTA_JV_SDP_ACT_NONE 0
#define BTA_JV_SDP_ACT_YES 1
#define BTA_JV_SDP_ACT_CANCEL 2

struct tBTA_JV_PM_CB {
  uint32_t handle;  // BTA_JV_PM_HANDLE_CLEAR when free
  uint8_t state;
  tBTA_JV_PM_ID app_id;
  BD_ADDR peer_bd_addr;
};

// Nothing fills these in this build: only the callback, the handle and the
// power-mode link are read.
struct tBTA_JV_L2C_CB {
  tBTA_JV_L2CAP_CBACK *p_cback;  // read on callers' threads
  uint16_t psm;
  uint8_t state;
  uint8_t sec_id;
  uint32_t handle;
  bool cong;
  tBTA_JV_PM_CB *p_pm_cb;
};

// One client connection or one server.
struct tBTA_JV_RFC_CB {
  tBTA_JV_RFCOMM_CBACK *p_cback;                // NULL: free; read on callers' threads
  uint16_t rfc_hdl[BTA_JV_MAX_RFC_SR_SESSION];  // port handle per connection (0 none); read on callers' threads
  uint8_t sec_id;
  uint8_t handle;    // 0x80 | (index + 1), 0 free
  uint8_t scn;       // the server's channel, 0 for a client
  uint8_t max_sess;
  int32_t curr_sess; // ports in use; -1 once the last was freed
};

// One port, indexed by its RFCOMM port handle - 1.
struct tBTA_JV_PCB {
  uint32_t handle;   // the connection's JV handle, 0 free
  uint16_t port_handle;
  tBTA_JV_STATE state;
  uint32_t user_data;
  uint8_t cong;
  tBTA_JV_PM_CB *p_pm_cb;
};

typedef struct {
  uint32_t sdp_handle[BTA_JV_MAX_SDP_REC];  // by JV SDP id - 1; nothing fills it
  uint8_t *p_sel_raw_data;
  int32_t sel_len;
  tBTA_JV_DM_CBACK *p_dm_cback;
  tBTA_JV_L2C_CB l2c_cb[BTA_JV_MAX_L2C_CONN];
  tBTA_JV_RFC_CB rfc_cb[BTA_JV_MAX_RFC_CONN];
  tBTA_JV_PCB port_cb[BTA_JV_MAX_RFC_CONN];
  uint8_t sec_id[BTA_JV_NUM_SERVICE_ID];  // 55 + i while taken
  uint8_t scn[BTA_JV_MAX_SCN];
  uint8_t sdp_active;
  tSDP_UUID_VAL uuid;  // of the running discovery
  tBTA_JV_PM_CB pm_cb[BTA_JV_PM_MAX_NUM];
} tBTA_JV_CB;

extern tBTA_JV_CB bta_jv_cb;

// The discovery's memory, used by every discovery.
typedef struct {
  uint32_t sdp_raw_size;
  uint32_t sdp_db_size;
  uint8_t *p_sdp_raw_data;
  tSDP_DISC_DB *p_sdp_db;
} tBTA_JV_CFG;
extern const tBTA_JV_CFG *p_bta_jv_cfg;

// The fields the API reads on the caller's thread.
template <typename T>
inline T jv_read(const T &field) {
  return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_acquire);
}
template <typename T>
inline void jv_write(T &field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

extern "C" {

extern const tBTA_SYS_MODULE_REC bta_jv_reg;
bool bta_jv_sm_execute(BT_HDR *p_msg);

// Posts the report `state` for a power-mode block; BTA_JV_FAILURE for none.
tBTA_JV_STATUS bta_jv_set_pm_conn_state(tBTA_JV_PM_CB *p_cb, tBTA_JV_CONN_STATE state);
// Whether an L2CAP server may take `psm` (odd, bit 8 clear, not a PSM of a
// registered profile).
bool bta_jv_check_psm(uint16_t psm);

/* ---- Actions, by the low byte of their event ---- */
void bta_jv_enable(tBTA_JV_MSG *p_data);
void bta_jv_disable(tBTA_JV_MSG *p_data);
void bta_jv_set_discoverability(tBTA_JV_MSG *p_data);
void bta_jv_get_local_device_addr(tBTA_JV_MSG *p_data);
void bta_jv_get_local_device_name(tBTA_JV_MSG *p_data);
void bta_jv_get_remote_device_name(tBTA_JV_MSG *p_data);
void bta_jv_set_service_class(tBTA_JV_MSG *p_data);
void bta_jv_set_encryption(tBTA_JV_MSG *p_data);
void bta_jv_get_scn(tBTA_JV_MSG *p_data);
void bta_jv_free_scn(tBTA_JV_MSG *p_data);
void bta_jv_start_discovery(tBTA_JV_MSG *p_data);
void bta_jv_cancel_discovery(tBTA_JV_MSG *p_data);
void bta_jv_get_services_length(tBTA_JV_MSG *p_data);
void bta_jv_service_select(tBTA_JV_MSG *p_data);
void bta_jv_create_record(tBTA_JV_MSG *p_data);
void bta_jv_update_record(tBTA_JV_MSG *p_data);
void bta_jv_add_attribute(tBTA_JV_MSG *p_data);
void bta_jv_delete_attribute(tBTA_JV_MSG *p_data);
void bta_jv_delete_record(tBTA_JV_MSG *p_data);
void bta_jv_l2cap_connect(tBTA_JV_MSG *p_data);
void bta_jv_l2cap_close(tBTA_JV_MSG *p_data);
void bta_jv_l2cap_start_server(tBTA_JV_MSG *p_data);
void bta_jv_l2cap_stop_server(tBTA_JV_MSG *p_data);
void bta_jv_l2cap_read(tBTA_JV_MSG *p_data);
void bta_jv_l2cap_write(tBTA_JV_MSG *p_data);
void bta_jv_rfcomm_connect(tBTA_JV_MSG *p_data);
void bta_jv_rfcomm_close(tBTA_JV_MSG *p_data);
void bta_jv_rfcomm_start_server(tBTA_JV_MSG *p_data);
void bta_jv_rfcomm_stop_server(tBTA_JV_MSG *p_data);
void bta_jv_rfcomm_read(tBTA_JV_MSG *p_data);
void bta_jv_rfcomm_write(tBTA_JV_MSG *p_data);
void bta_jv_set_pm_profile(tBTA_JV_MSG *p_data);
void bta_jv_change_pm_state(tBTA_JV_MSG *p_data);

/* ---- Security service ids ---- */
// The first free id of 55..66, now taken; 0 when none is free.
uint8_t bta_jv_alloc_sec_id(void);
// Frees an id of 55..66 and its security records.
void bta_jv_free_sec_id(uint8_t *p_sec_id);

/* ---- RFCOMM blocks and ports ---- */
// Takes the first free RFCOMM block for a port (1..30) and fills the
// port's block; NULL when none is free.
tBTA_JV_RFC_CB *bta_jv_alloc_rfc_cb(uint16_t port_handle, tBTA_JV_PCB **pp_pcb);
// The port's block while it is in use, else NULL.
tBTA_JV_PCB *bta_jv_rfc_port_to_pcb(uint16_t port_handle);
// The RFCOMM block of a port in use, else NULL.
tBTA_JV_RFC_CB *bta_jv_rfc_port_to_cb(uint16_t port_handle);
// Frees the port (closing it in RFCOMM) and, with its last port, the
// block: BTA_JV_SUCCESS, or BTA_JV_FAILURE when a removal failed or the
// port was closing already.
tBTA_JV_STATUS bta_jv_free_rfc_cb(tBTA_JV_RFC_CB *p_cb, tBTA_JV_PCB *p_pcb);
// The data call-out of every port this layer opens.
bool bta_jv_port_data_co_cback(uint16_t port_handle, uint8_t *p_buf, uint16_t len, int type);

/* ---- Discovery ---- */
void bta_jv_start_discovery_cback(uint16_t result, const BD_ADDR bd_addr, uint32_t user_data);
// A 128-bit UUID on the Base UUID as its 16-bit (bytes 0..1 zero) or
// 32-bit form; any other UUID unchanged.
void bta_jv_shorten_uuid(tSDP_UUID_VAL *p_uuid);
// The walk of a filled database for `uuid`: the channel of the first
// record whose channel has no port to `bd_addr` (BTA_JV_SUCCESS), or
// BTA_JV_NO_RECORD at the end or at a record without RFCOMM.
tBTA_JV_STATUS bta_jv_find_rfc_channel(const tSDP_DISC_DB *p_db, const tSDP_UUID_VAL *p_uuid,
                                       const BD_ADDR bd_addr, int32_t *p_scn);

/* ---- Power modes ---- */
// Releases every power-mode block of the connection: 0 when one was
// released, 1 when it had none.
tBTA_JV_STATUS bta_jv_free_set_pm_profile_cb(uint32_t jv_handle);
// Reports `state` for the block with module 26, its application id and peer.
void bta_jv_pm_state_change(tBTA_JV_PM_CB *p_cb, tBTA_JV_CONN_STATE state);
// Idle for a block that is not idle; busy for an idle one.
void bta_jv_pm_conn_idle(tBTA_JV_PM_CB *p_cb);
void bta_jv_pm_conn_busy(tBTA_JV_PM_CB *p_cb);

}  // extern "C"
