// The AVDTP layer's interface: registration, stream end points, the
// procedures on a peer's signalling channel, and the control-callback
// events through which results and peer-initiated procedures come back.
// Every call is for the stack task only.
#pragma once

#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AVDT_PSM 0x0019

// Results of the calls.
#define AVDT_SUCCESS 0
#define AVDT_BAD_PARAMS 1
#define AVDT_NO_RESOURCES 2
#define AVDT_BAD_HANDLE 3
#define AVDT_BUSY 4

#define AVDT_NUM_SEPS 4       // stream end points
#define AVDT_NUM_LINKS 2      // signalling channels
#define AVDT_SEID_MIN 1
#define AVDT_SEID_MAX 62
#define AVDT_CODEC_SIZE 20    // length byte and up to 19 codec bytes
#define AVDT_PROTECT_SIZE 90  // content-protection elements, each length byte and bytes

// SEP types and media types.
#define AVDT_TSEP_SRC 0
#define AVDT_TSEP_SNK 1
#define AVDT_MEDIA_AUDIO 0

// Service categories.
#define AVDT_CAT_TRANS 1
#define AVDT_CAT_REPORT 2
#define AVDT_CAT_RECOV 3
#define AVDT_CAT_PROTECT 4
#define AVDT_CAT_HDRCMP 5
#define AVDT_CAT_MUX 6
#define AVDT_CAT_CODEC 7
#define AVDT_CAT_DELAY_RPT 8
#define AVDT_CAT_MAX_CUR AVDT_CAT_DELAY_RPT

// Bits of psc_mask: bit n for category n.
#define AVDT_PSC_TRANS 0x0002
#define AVDT_PSC_REPORT 0x0004
#define AVDT_PSC_RECOV 0x0008
#define AVDT_PSC_PROTECT 0x0010
#define AVDT_PSC_HDRCMP 0x0020
#define AVDT_PSC_MUX 0x0040
#define AVDT_PSC_CODEC 0x0080
#define AVDT_PSC_DELAY_RPT 0x0100
#define AVDT_MUX_FRAG 0x80

// Commands a SEP does not support (nsc_mask).
#define AVDT_NSC_SUSPEND 0x01
#define AVDT_NSC_RECONFIG 0x02
#define AVDT_NSC_SECURITY 0x04

// Error codes carried in rejects and reported upward.
#define AVDT_ERR_HEADER 0x01
#define AVDT_ERR_LENGTH 0x11
#define AVDT_ERR_SEID 0x12
#define AVDT_ERR_IN_USE 0x13
#define AVDT_ERR_NOT_IN_USE 0x14
#define AVDT_ERR_CATEGORY 0x17
#define AVDT_ERR_PAYLOAD 0x18
#define AVDT_ERR_NSC 0x19
#define AVDT_ERR_INVALID_CAP 0x1A
#define AVDT_ERR_RECOV_TYPE 0x22
#define AVDT_ERR_MEDIA_TRANS 0x23
#define AVDT_ERR_RECOV_FMT 0x25
#define AVDT_ERR_ROHC_FMT 0x26
#define AVDT_ERR_CP_FMT 0x27
#define AVDT_ERR_MUX_FMT 0x28
#define AVDT_ERR_UNSUP_CFG 0x29
#define AVDT_ERR_BAD_STATE 0x31
#define AVDT_ERR_SERVICE 0x80
// Local codes, never sent.
#define AVDT_ERR_CONNECT 0x07  // the signalling channel failed or closed
#define AVDT_ERR_TIMEOUT 0x08  // no response in time

// Control-callback events.
#define AVDT_DISCOVER_CFM_EVT 0
#define AVDT_GETCAP_CFM_EVT 1
#define AVDT_OPEN_CFM_EVT 2
#define AVDT_OPEN_IND_EVT 3
#define AVDT_CONFIG_IND_EVT 4
#define AVDT_START_CFM_EVT 5
#define AVDT_START_IND_EVT 6
#define AVDT_SUSPEND_CFM_EVT 7
#define AVDT_SUSPEND_IND_EVT 8
#define AVDT_CLOSE_CFM_EVT 9
#define AVDT_CLOSE_IND_EVT 10
#define AVDT_RECONFIG_CFM_EVT 11
#define AVDT_RECONFIG_IND_EVT 12
#define AVDT_SECURITY_CFM_EVT 13
#define AVDT_SECURITY_IND_EVT 14
#define AVDT_WRITE_CFM_EVT 15
#define AVDT_CONNECT_IND_EVT 16
#define AVDT_DISCONNECT_IND_EVT 17
#define AVDT_REPORT_CONN_EVT 18
#define AVDT_REPORT_DISCONN_EVT 19
#define AVDT_DELAY_REPORT_EVT 20
#define AVDT_DELAY_REPORT_CFM_EVT 21
#define AVDT_CTRL_DISCOVER_CFM AVDT_DISCOVER_CFM_EVT
#define AVDT_CTRL_GETCAP_CFM AVDT_GETCAP_CFM_EVT
#define AVDT_CTRL_CONNECT_IND AVDT_CONNECT_IND_EVT
#define AVDT_CTRL_DISCONNECT_IND AVDT_DISCONNECT_IND_EVT

// Service capabilities, or a stream configuration.
typedef struct {
  uint8_t codec_info[AVDT_CODEC_SIZE];      // length byte, then the codec bytes
  uint8_t protect_info[AVDT_PROTECT_SIZE];  // elements of length byte and bytes
  uint8_t num_codec;
  uint8_t num_protect;
  uint16_t psc_mask;
  uint8_t recov_type;
  uint8_t recov_mrws;
  uint8_t recov_mnmp;
  uint8_t hdrcmp_mask;
  uint8_t mux_mask;
  uint8_t mux_tsid_media;
  uint8_t mux_tcid_media;
  uint8_t mux_tsid_report;
  uint8_t mux_tcid_report;
  uint8_t mux_tsid_recov;
  uint8_t mux_tcid_recov;
} tAVDT_CFG;

// One end point of a DISCOVER result.
typedef struct {
  bool in_use;
  uint8_t seid;
  uint8_t media_type;
  uint8_t tsep;
} tAVDT_SEP_INFO;

// The header of every event's data.
typedef struct {
  uint8_t err_code;
  uint8_t err_param;
  uint8_t label;
  uint8_t seid;
  uint8_t sig_id;
  uint8_t ccb_idx;
} tAVDT_EVT_HDR;

typedef struct {
  tAVDT_EVT_HDR hdr;
  tAVDT_SEP_INFO *p_sep_info;
  uint8_t num_seps;
} tAVDT_DISCOVER;

typedef struct {
  tAVDT_EVT_HDR hdr;
  tAVDT_CFG *p_cfg;
} tAVDT_CONFIG;

typedef struct {
  tAVDT_EVT_HDR hdr;
  tAVDT_CFG *p_cfg;
  uint8_t int_seid;
} tAVDT_SETCONFIG;

typedef struct {
  tAVDT_EVT_HDR hdr;
  uint8_t seid_list[AVDT_NUM_SEPS];
  uint8_t num_seps;
} tAVDT_MULTI;

typedef struct {
  tAVDT_EVT_HDR hdr;
  uint8_t *p_data;
  uint16_t len;
} tAVDT_SECURITY;

typedef struct {
  tAVDT_EVT_HDR hdr;
  uint16_t delay;
} tAVDT_DELAY_RPT;

typedef struct {
  tAVDT_EVT_HDR hdr;
  uint16_t peer_mtu;
  uint16_t lcid;
  uint8_t tcid_type;
} tAVDT_OPEN;

// The data of a control-callback event.
typedef union {
  tAVDT_EVT_HDR hdr;
  tAVDT_DISCOVER discover_cfm;
  tAVDT_CONFIG getcap_cfm;
  tAVDT_OPEN open_cfm;
  tAVDT_OPEN open_ind;
  tAVDT_SETCONFIG config_ind;
  tAVDT_EVT_HDR start_cfm;
  tAVDT_EVT_HDR suspend_cfm;
  tAVDT_EVT_HDR close_cfm;
  tAVDT_CONFIG reconfig_cfm;
  tAVDT_CONFIG reconfig_ind;
  tAVDT_SECURITY security_cfm;
  tAVDT_SECURITY security_ind;
  tAVDT_EVT_HDR connect_ind;
  tAVDT_EVT_HDR disconnect_ind;
  tAVDT_DELAY_RPT delay_rpt_cmd;
} tAVDT_CTRL;

// (stream handle or 0, peer address or NULL, event, data).
typedef void(tAVDT_CTRL_CBACK)(uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data);
// A whole media packet: (handle, buffer the receiver frees, RTP timestamp,
// payload type with the marker in bit 7).
typedef void(tAVDT_DATA_CBACK)(uint8_t handle, BT_HDR *p_pkt, uint32_t time_stamp, uint8_t m_pt);
// A media payload copied into the application's buffer.
typedef void(tAVDT_MEDIA_CBACK)(uint8_t handle, uint8_t *p_payload, uint32_t payload_len, uint32_t time_stamp,
                                uint16_t seq_num, uint8_t m_pt, uint8_t marker);
// An RTCP report received.
typedef void(tAVDT_REPORT_CBACK)(uint8_t handle, uint8_t type, const uint8_t *p_data, uint16_t len);

// Registration.
typedef struct {
  uint16_t ctrl_mtu;  // signalling MTU offered in L2CAP configuration
  uint8_t ret_tout;   // seconds
  uint8_t sig_tout;   // seconds: the response timeout
  uint8_t idle_tout;  // seconds
  uint8_t sec_mask;
} tAVDT_REG;

// Stream creation parameters.
typedef struct {
  tAVDT_CFG cfg;
  tAVDT_CTRL_CBACK *p_ctrl_cback;
  tAVDT_DATA_CBACK *p_data_cback;
  tAVDT_MEDIA_CBACK *p_media_cback;
  tAVDT_REPORT_CBACK *p_report_cback;
  uint16_t mtu;
  uint16_t flush_to;
  uint8_t tsep;
  uint8_t media_type;
  uint16_t nsc_mask;
} tAVDT_CS;

void AVDT_Register(const tAVDT_REG *p_reg, tAVDT_CTRL_CBACK *p_cback);
void AVDT_Deregister(void);
uint16_t AVDT_CreateStream(uint8_t *p_handle, const tAVDT_CS *p_cs);
uint16_t AVDT_ConnectReq(const BD_ADDR bd_addr, uint8_t sec_mask, tAVDT_CTRL_CBACK *p_cback);
uint16_t AVDT_DisconnectReq(const BD_ADDR bd_addr, tAVDT_CTRL_CBACK *p_cback);
uint16_t AVDT_DiscoverReq(const BD_ADDR bd_addr, tAVDT_SEP_INFO *p_sep_info, uint8_t max_seps,
                          tAVDT_CTRL_CBACK *p_cback);
uint16_t AVDT_GetCapReq(const BD_ADDR bd_addr, uint8_t seid, tAVDT_CFG *p_cfg, tAVDT_CTRL_CBACK *p_cback);
uint16_t AVDT_GetAllCapReq(const BD_ADDR bd_addr, uint8_t seid, tAVDT_CFG *p_cfg, tAVDT_CTRL_CBACK *p_cback);
// The L2CAP channel id of the signalling channel of the stream's peer, else
// of the peer with that address, else 0.
uint16_t AVDT_GetSignalChannel(uint8_t handle, const BD_ADDR bd_addr);
// Sets the AVDTP trace level and returns it; 255 only reads it.
uint8_t AVDT_SetTraceLevel(uint8_t new_level);

#ifdef __cplusplus
}
#endif
