// The multi-channel adaptation protocol of the health profiles: one control
// channel (MCL) per peer and registration, and data channels (MDLs) opened
// through it, each belonging to one of the registration's data end points
// (MDEPs). Everything runs on the stack task.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"
#include "l2c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Results of the operations ----
#define MCA_SUCCESS 0
#define MCA_BAD_PARAMS 1
#define MCA_NO_RESOURCES 2
#define MCA_BAD_HANDLE 3
#define MCA_BUSY 4
#define MCA_BAD_MDL_ID 6  // the MDL id is in use on the control channel

// ---- Control op codes ----
#define MCA_OP_ERROR_RSP 0x00
#define MCA_OP_MDL_CREATE_REQ 0x01
#define MCA_OP_MDL_CREATE_RSP 0x02
#define MCA_OP_MDL_RECONNECT_REQ 0x03
#define MCA_OP_MDL_RECONNECT_RSP 0x04
#define MCA_OP_MDL_ABORT_REQ 0x05
#define MCA_OP_MDL_ABORT_RSP 0x06
#define MCA_OP_MDL_DELETE_REQ 0x07
#define MCA_OP_MDL_DELETE_RSP 0x08
#define MCA_OP_SYNC_CAP_REQ 0x11
#define MCA_OP_SYNC_INFO_IND 0x15

// ---- Response codes ----
#define MCA_RSP_SUCCESS 0
#define MCA_RSP_BAD_OPCODE 1
#define MCA_RSP_BAD_PARAM 2
#define MCA_RSP_BAD_MDEP 3
#define MCA_RSP_MDEP_BUSY 4
#define MCA_RSP_BAD_MDL 5
#define MCA_RSP_MDL_BUSY 6
#define MCA_RSP_BAD_OP 7
#define MCA_RSP_NO_RESOURCE 8
#define MCA_RSP_NO_SUPPORT 10

// MDL ids: 0x0001-0xFEFF name one MDL; 0xFFFF all of them (delete only).
#define MCA_FIRST_MDL_ID 0x0001
#define MCA_LAST_MDL_ID 0xFEFF
#define MCA_ALL_MDL_ID 0xFFFF

// ---- Events of the control callback ----
#define MCA_ERROR_RSP_EVT 0x00
#define MCA_CREATE_IND_EVT 0x01
#define MCA_CREATE_CFM_EVT 0x02
#define MCA_RECONNECT_IND_EVT 0x03
#define MCA_RECONNECT_CFM_EVT 0x04
#define MCA_ABORT_IND_EVT 0x05
#define MCA_ABORT_CFM_EVT 0x06
#define MCA_DELETE_IND_EVT 0x07
#define MCA_DELETE_CFM_EVT 0x08
#define MCA_CONNECT_IND_EVT 0x20
#define MCA_DISCONNECT_IND_EVT 0x21
#define MCA_OPEN_IND_EVT 0x22
#define MCA_OPEN_CFM_EVT 0x23
#define MCA_CLOSE_IND_EVT 0x24
#define MCA_CLOSE_CFM_EVT 0x25
#define MCA_CONG_CHG_EVT 0x26
#define MCA_RSP_TOUT_IND_EVT 0x27

// MDEP slots: 0 is the echo MDEP, 1-12 the normal ones.
#define MCA_NUM_MDEPS 13
#define MCA_ECHO_MDEP 0
// The most data channels of one MDEP on one control channel.
#define MCA_NUM_MDLS 4

typedef uint8_t tMCA_HANDLE;  // registration, 1-12
typedef uint8_t tMCA_CL;      // control channel, 1-36
typedef uint16_t tMCA_DL;     // data channel, 1-144
typedef uint8_t tMCA_DEP;     // MDEP id, 0-12
typedef uint8_t tMCA_RESULT;

typedef struct {
  uint32_t rsp_tout;  // s: the life of a control channel's response timer
  uint16_t ctrl_psm;  // 0: no server, the application only initiates
  uint16_t data_psm;
  uint16_t sec_mask;
} tMCA_REG_INFO;

// ---- Event data ----
typedef struct {
  uint16_t mdl_id;
  uint8_t op_code;
} tMCA_EVT_HDR;

typedef struct {
  uint16_t mdl_id;
  uint8_t op_code;
  uint8_t rsp_code;
} tMCA_RSP_EVT;

typedef struct {
  uint16_t mdl_id;
  uint8_t op_code;
  uint8_t dep_id;
  uint8_t cfg;
} tMCA_CREATE_IND;

typedef struct {
  uint16_t mdl_id;
  uint8_t op_code;
  uint8_t rsp_code;
  uint8_t cfg;
} tMCA_CREATE_CFM;

typedef struct {
  BD_ADDR bd_addr;
  uint16_t mtu;
} tMCA_CONNECT_IND;

typedef struct {
  BD_ADDR bd_addr;
  uint16_t reason;
} tMCA_DISCONNECT_IND;

typedef struct {
  uint16_t mdl_id;
  tMCA_DL mdl;
  uint16_t mtu;
} tMCA_DL_OPEN;

typedef struct {
  uint16_t mdl_id;
  tMCA_DL mdl;
  uint16_t reason;
} tMCA_DL_CLOSE;

typedef struct {
  uint16_t mdl_id;
  tMCA_DL mdl;
  bool cong;
} tMCA_CONG_CHG;

typedef union {
  tMCA_EVT_HDR hdr;
  tMCA_RSP_EVT rsp;
  tMCA_CREATE_IND create_ind;
  tMCA_CREATE_CFM create_cfm;
  tMCA_EVT_HDR reconnect_ind;
  tMCA_RSP_EVT reconnect_cfm;
  tMCA_EVT_HDR abort_ind;
  tMCA_RSP_EVT abort_cfm;
  tMCA_EVT_HDR delete_ind;
  tMCA_RSP_EVT delete_cfm;
  tMCA_CONNECT_IND connect_ind;
  tMCA_DISCONNECT_IND disconnect_ind;
  tMCA_DL_OPEN open_ind;
  tMCA_DL_OPEN open_cfm;
  tMCA_DL_CLOSE close_ind;
  tMCA_DL_CLOSE close_cfm;
  tMCA_CONG_CHG cong_chg;
} tMCA_CTRL;

// (registration, control channel, MCA_*_EVT, event data or NULL)
typedef void(tMCA_CONTROL_CBACK)(tMCA_HANDLE handle, tMCA_CL mcl, uint8_t event, tMCA_CTRL *p_data);
// Every packet of the MDEP's data channels; the callback owns the buffer.
typedef void(tMCA_DATA_CBACK)(tMCA_DL mdl, BT_HDR *p_pkt);

// An MDEP. In its slot `type` holds the MDEP id; to MCA_CreateDep, 0 asks
// for the echo MDEP and any other value for a normal one.
typedef struct {
  uint8_t type;
  uint8_t max_mdl;  // 0-4
  tMCA_DATA_CBACK *p_data_cback;
} tMCA_MDEP_CFG;

// A data channel's L2CAP settings, owned by the application and held by
// pointer while the data channel lives.
typedef struct {
  tL2CAP_FCR_PARAMS fcr_opt;
  uint8_t user_rx_pool_id;
  uint8_t user_tx_pool_id;
  uint8_t fcr_rx_pool_id;
  uint8_t fcr_tx_pool_id;
  uint8_t fcs;  // 0x10: put the FCS option in the configuration, with bit 0x01
  uint16_t data_mtu;
} tMCA_DATA_CHNL_CFG;

// ---- Registrations ----
void MCA_Init(void);
// 0xFF only reads; the level in force.
uint8_t MCA_SetTraceLevel(uint8_t level);
// The registration's handle, 0 on failure.
tMCA_HANDLE MCA_Register(const tMCA_REG_INFO *p_reg, tMCA_CONTROL_CBACK *p_cback);
void MCA_Deregister(tMCA_HANDLE handle);
tMCA_RESULT MCA_CreateDep(tMCA_HANDLE handle, tMCA_DEP *p_dep, const tMCA_MDEP_CFG *p_cs);
tMCA_RESULT MCA_DeleteDep(tMCA_HANDLE handle, tMCA_DEP dep);

// ---- Control channels ----
tMCA_RESULT MCA_ConnectReq(tMCA_HANDLE handle, const BD_ADDR bd_addr, uint16_t ctrl_psm, uint16_t sec_mask);
tMCA_RESULT MCA_DisconnectReq(tMCA_CL mcl);

// ---- MDL operations ----
tMCA_RESULT MCA_CreateMdl(tMCA_CL mcl, tMCA_DEP dep, uint16_t data_psm, uint16_t mdl_id, uint8_t peer_dep_id,
                          uint8_t cfg, const tMCA_DATA_CHNL_CFG *p_chnl_cfg);
tMCA_RESULT MCA_CreateMdlRsp(tMCA_CL mcl, tMCA_DEP dep, uint16_t mdl_id, uint8_t cfg, uint8_t rsp_code,
                             const tMCA_DATA_CHNL_CFG *p_chnl_cfg);
tMCA_RESULT MCA_ReconnectMdl(tMCA_CL mcl, tMCA_DEP dep, uint16_t data_psm, uint16_t mdl_id,
                             const tMCA_DATA_CHNL_CFG *p_chnl_cfg);
tMCA_RESULT MCA_ReconnectMdlRsp(tMCA_CL mcl, tMCA_DEP dep, uint16_t mdl_id, uint8_t rsp_code,
                                const tMCA_DATA_CHNL_CFG *p_chnl_cfg);
tMCA_RESULT MCA_DataChnlCfg(tMCA_CL mcl, const tMCA_DATA_CHNL_CFG *p_chnl_cfg);
tMCA_RESULT MCA_Abort(tMCA_CL mcl);
tMCA_RESULT MCA_Delete(tMCA_CL mcl, uint16_t mdl_id);

// ---- Data channels ----
tMCA_RESULT MCA_CloseReq(tMCA_DL mdl);
// MCAP owns the buffer when the write is taken (0); on a refusal the caller
// keeps it.
tMCA_RESULT MCA_WriteReq(tMCA_DL mdl, BT_HDR *p_pkt);
// The data channel's local CID, 0 for a bad handle.
uint16_t MCA_GetL2CapChannel(tMCA_DL mdl);

// The response timer of a control channel expired (the stack task's timer
// dispatch, type BTU_TTYPE_MCA_CCB_RSP).
void mca_process_timeout(GKI_TIMER_ENTRY *p_tle);

#ifdef __cplusplus
}
#endif
