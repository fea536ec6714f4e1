// MCAP's control blocks: registrations, control channels (MCLs), data
// channels (MDLs) and the transport table that maps every L2CAP channel of
// MCAP to one of them.
#pragma once

#include <stdint.h>

#include "bt_trace.h"
#include "bt_types.h"
#include "gki.h"
#include "l2c_api.h"
#include "mca_api.h"

#define MCA_NUM_REGS 12
#define MCA_NUM_LINKS 3  // control channels per registration
#define MCA_NUM_CCBS (MCA_NUM_REGS * MCA_NUM_LINKS)
#define MCA_NUM_DCBS (MCA_NUM_CCBS * MCA_NUM_MDLS)
#define MCA_NUM_TC_TBL (MCA_NUM_CCBS + MCA_NUM_DCBS)
#define MCA_NUM_LCIDS 16  // local CIDs from MCA_FIRST_LCID, one per L2CAP channel
#define MCA_FIRST_LCID 0x0040

#define MCA_CTRL_MTU 60          // our MTU of a control channel, and its PDU buffers
#define MCA_CTRL_MSG_SIZE 16     // a tMCA_CTRL_MSG buffer
#define MCA_DEFAULT_PEER_MTU 672 // until the peer configures
#define MCA_MIN_PEER_MTU 48

#define BTM_SEC_SERVICE_MCAP_CTRL 46
#define BTM_SEC_SERVICE_MCAP_DATA 47

#define MCA_TRACE_ERROR(...) BT_TRACE(mca_cb.trace_level, TRACE_LAYER_MCA, TRACE_TYPE_ERROR, __VA_ARGS__)
#define MCA_TRACE_WARNING(...) BT_TRACE(mca_cb.trace_level, TRACE_LAYER_MCA, TRACE_TYPE_WARNING, __VA_ARGS__)
#define MCA_TRACE_EVENT(...) BT_TRACE(mca_cb.trace_level, TRACE_LAYER_MCA, TRACE_TYPE_EVENT, __VA_ARGS__)
#define MCA_TRACE_DEBUG(...) BT_TRACE(mca_cb.trace_level, TRACE_LAYER_MCA, TRACE_TYPE_DEBUG, __VA_ARGS__)

// ---- Control channel events and states ----
enum : uint8_t {
  MCA_CCB_API_CONNECT_EVT,
  MCA_CCB_API_DISCONNECT_EVT,
  MCA_CCB_API_REQ_EVT,
  MCA_CCB_API_RSP_EVT,
  MCA_CCB_MSG_REQ_EVT,
  MCA_CCB_MSG_RSP_EVT,
  MCA_CCB_DL_OPEN_EVT,
  MCA_CCB_LL_OPEN_EVT,
  MCA_CCB_LL_CLOSE_EVT,
  MCA_CCB_LL_CONG_EVT,
  MCA_CCB_RSP_TOUT_EVT,
};
enum : uint8_t { MCA_CCB_NULL_ST, MCA_CCB_OPENING_ST, MCA_CCB_OPEN_ST, MCA_CCB_CLOSING_ST };
// A control channel's status.
enum : uint8_t { MCA_CCB_STAT_NORM, MCA_CCB_STAT_PENDING };

// ---- Data channel events and states ----
enum : uint8_t {
  MCA_DCB_API_CLOSE_EVT,
  MCA_DCB_API_WRITE_EVT,
  MCA_DCB_TC_OPEN_EVT,
  MCA_DCB_TC_CLOSE_EVT,
  MCA_DCB_TC_CONG_EVT,
  MCA_DCB_TC_DATA_EVT,
};
enum : uint8_t { MCA_DCB_NULL_ST, MCA_DCB_OPENING_ST, MCA_DCB_OPEN_ST, MCA_DCB_CLOSING_ST };

// ---- Transport states and configuration flags ----
enum : uint8_t {
  MCA_TC_ST_UNUSED = 0,
  MCA_TC_ST_IDLE = 1,
  MCA_TC_ST_CONN = 4,  // waiting for the L2CAP connect confirm
  MCA_TC_ST_CFG = 5,
  MCA_TC_ST_OPEN = 6,
  MCA_TC_ST_SEC_INT = 7,  // security check of an outgoing control channel
};
#define MCA_L2C_CFG_IND_DONE 0x01
#define MCA_L2C_CFG_CFM_DONE 0x02
#define MCA_L2C_CFG_CONN_INT 0x04
#define MCA_L2C_CFG_CONN_ACP 0x08
#define MCA_L2C_CFG_DISCN_INT 0x10
#define MCA_L2C_CFG_DISCN_ACP 0x20

#define MCA_CTRL_TCID 0  // a data channel's tcid is its MDEP id + 1

// A control request or response on its way, or a received request held for
// the application, in a buffer of MCA_CTRL_MSG_SIZE bytes (a received PDU
// keeps its own buffer, these fields written over its start).
typedef struct {
  struct {  // a BT_HDR's fields
    uint16_t event;
    uint16_t len;
    uint16_t offset;
    uint16_t layer_specific;  // sent flag of a request; validation code of a received PDU
  } hdr;
  uint8_t op_code;
  uint16_t mdl_id;
  uint8_t param;     // the configuration byte of a create
  uint8_t mdep_id;   // a create's MDEP; a response's response code
  uint16_t dcb_idx;  // MDL handle
} tMCA_CTRL_MSG;
static_assert(sizeof(tMCA_CTRL_MSG) <= MCA_CTRL_MSG_SIZE, "a control message fits its buffer");
static_assert(sizeof(((tMCA_CTRL_MSG *)nullptr)->hdr) == sizeof(BT_HDR), "the message starts as a buffer does");

struct tMCA_REG_BLOCK {
  tMCA_REG_INFO reg;
  tMCA_MDEP_CFG dep[MCA_NUM_MDEPS];
  tMCA_CONTROL_CBACK *p_cback;  // NULL: the block is free
};

struct tMCA_MCL_BLOCK {
  tMCA_REG_BLOCK *p_rcb;
  GKI_TIMER_ENTRY timer_entry;  // the response timer
  tMCA_CTRL_MSG *p_tx_req;
  tMCA_CTRL_MSG *p_rx_msg;
  BD_ADDR peer_addr;
  uint16_t sec_mask;
  uint16_t ctrl_vpsm;  // 0: the peer opened the control channel
  uint16_t data_vpsm;
  uint16_t lcid;
  uint8_t state;
  uint8_t cong;
  uint8_t status;
};

struct tMCA_MDL_BLOCK {
  tMCA_MCL_BLOCK *p_ccb;
  tMCA_MDEP_CFG *p_cs;
  const tMCA_DATA_CHNL_CFG *p_chnl_cfg;
  uint16_t mdl_id;
  uint16_t lcid;
  uint8_t state;
  uint8_t cong;
};

struct tMCA_TC_ENTRY {
  uint16_t peer_mtu;
  uint16_t my_mtu;
  uint16_t lcid;
  uint8_t tcid;
  uint16_t cb_idx;  // MCL or MDL handle
  uint8_t state;
  uint8_t cfg_flags;
  uint8_t id;  // the signalling id of the peer's connection request
};

// A transport channel opened (`param`: we initiated it) or closed (`param`:
// we started the disconnection).
typedef struct {
  uint16_t peer_mtu;
  uint16_t reason;
  uint16_t lcid;
  uint8_t param;
} tMCA_TC_EVT;

// Data of a control or data channel event: a message, a buffer, a transport
// event or a congestion flag, by event.
typedef union {
  BT_HDR *p_hdr;
  tMCA_CTRL_MSG *p_msg;
  tMCA_TC_EVT *p_tc;
  bool cong;
} tMCA_EVT_DATA;

struct tMCA_CB {
  tMCA_REG_BLOCK rcb[MCA_NUM_REGS];
  tMCA_MCL_BLOCK ccb[MCA_NUM_CCBS];
  tMCA_MDL_BLOCK dcb[MCA_NUM_DCBS];
  tMCA_TC_ENTRY tc_tbl[MCA_NUM_TC_TBL];
  uint8_t lcid_tbl[MCA_NUM_LCIDS];
  uint8_t trace_level;
};

extern tMCA_CB mca_cb;
extern const uint8_t mca_std_msg_len[MCA_OP_MDL_DELETE_RSP + 1];
extern const tL2CAP_APP_CBACKS mca_l2c_int_appl;
extern const tL2CAP_FCR_PARAMS mca_l2c_fcr_opts_def;

// ---- Registrations (mca_api.cc) ----
tMCA_REG_BLOCK *mca_rcb_by_handle(tMCA_HANDLE handle);
tMCA_HANDLE mca_rcb_to_handle(const tMCA_REG_BLOCK *p_rcb);
tMCA_REG_BLOCK *mca_rcb_by_psm(uint16_t psm, bool data);
bool mca_is_valid_dep_id(const tMCA_REG_BLOCK *p_rcb, tMCA_DEP dep);

// ---- Control channels (mca_csm.cc, mca_cact.cc) ----
void mca_ccb_event(tMCA_MCL_BLOCK *p_ccb, uint8_t event, tMCA_EVT_DATA data);
tMCA_MCL_BLOCK *mca_ccb_alloc(tMCA_HANDLE handle, const BD_ADDR bd_addr);
void mca_ccb_rsp_tout(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);
tMCA_MCL_BLOCK *mca_ccb_by_hdl(tMCA_CL mcl);
tMCA_CL mca_ccb_to_hdl(const tMCA_MCL_BLOCK *p_ccb);
tMCA_MCL_BLOCK *mca_ccb_by_bd(tMCA_HANDLE handle, const BD_ADDR bd_addr);
void mca_ccb_report_event(tMCA_MCL_BLOCK *p_ccb, uint8_t event, tMCA_CTRL *p_data);
bool mca_ccb_uses_mdl_id(const tMCA_MCL_BLOCK *p_ccb, uint16_t mdl_id);
void mca_ccb_dealloc(tMCA_MCL_BLOCK *p_ccb, tMCA_EVT_DATA data);

// ---- Data channels (mca_dsm.cc, mca_dact.cc) ----
void mca_dcb_event(tMCA_MDL_BLOCK *p_dcb, uint8_t event, tMCA_EVT_DATA data);
tMCA_MDL_BLOCK *mca_dcb_alloc(tMCA_MCL_BLOCK *p_ccb, tMCA_DEP dep);
uint8_t mca_dep_free_mdl(const tMCA_MCL_BLOCK *p_ccb, tMCA_DEP dep);
// Whether mca_dcb_alloc would find a block for the MDEP.
bool mca_dcb_can_alloc(const tMCA_MCL_BLOCK *p_ccb, tMCA_DEP dep);
tMCA_MDL_BLOCK *mca_dcb_by_hdl(tMCA_DL mdl);
tMCA_DL mca_dcb_to_hdl(const tMCA_MDL_BLOCK *p_dcb);
void mca_dcb_dealloc(tMCA_MDL_BLOCK *p_dcb, tMCA_EVT_DATA data);
void mca_dcb_close_by_mdl_id(tMCA_MCL_BLOCK *p_ccb, uint16_t mdl_id);
// The MDL blocks of a control channel.
tMCA_MDL_BLOCK *mca_dcb_first(const tMCA_MCL_BLOCK *p_ccb);

// ---- Transport (mca_main.cc, mca_l2c.cc) ----
tMCA_TC_ENTRY *mca_tc_tbl_calloc(tMCA_MCL_BLOCK *p_ccb);
tMCA_TC_ENTRY *mca_tc_tbl_dalloc(tMCA_MDL_BLOCK *p_dcb);
tMCA_TC_ENTRY *mca_tc_tbl_by_lcid(uint16_t lcid);
void mca_free_tc_tbl_by_lcid(uint16_t lcid);
void mca_set_cfg_by_tbl(tL2CAP_CHNL_CFG *p_cfg, const tMCA_TC_ENTRY *p_tbl);
void mca_tc_open_ind(tMCA_TC_ENTRY *p_tbl);
void mca_tc_close_ind(tMCA_TC_ENTRY *p_tbl, uint16_t reason);
uint16_t mca_l2c_open_req(const BD_ADDR bd_addr, uint16_t psm, const tMCA_DATA_CHNL_CFG *p_chnl_cfg);
// The L2CAP connect indications of the control and the data PSM.
void mca_l2c_cconn_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
void mca_l2c_dconn_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);

// ---- Helpers ----
void mca_free_buf(void **p_buf);
void mca_stop_timer(tMCA_MCL_BLOCK *p_ccb);
// A control PDU in a new buffer with room for L2CAP in front; NULL when no
// buffer is free.
BT_HDR *mca_ctrl_pdu(const uint8_t *p_bytes, uint16_t len);
