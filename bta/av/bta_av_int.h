// The A/V layer's internals: its stack-task messages and configuration.
#pragma once

#include <stdint.h>

#include "avrc_api.h"
#include "bta_av_api.h"
#include "bta_sys.h"

#define BTA_AV_EVT(n) ((uint16_t)(BTA_SYS_EVT_START(BTA_ID_AV) | (n)))

// Messages of the main state machine.
#define BTA_AV_API_DISABLE_EVT BTA_AV_EVT(0x00)
#define BTA_AV_API_REMOTE_CMD_EVT BTA_AV_EVT(0x01)
#define BTA_AV_API_VENDOR_CMD_EVT BTA_AV_EVT(0x02)
#define BTA_AV_API_VENDOR_RSP_EVT BTA_AV_EVT(0x03)
#define BTA_AV_API_META_RSP_EVT BTA_AV_EVT(0x04)
#define BTA_AV_API_RC_CLOSE_EVT BTA_AV_EVT(0x05)
#define BTA_AV_AVRC_OPEN_EVT BTA_AV_EVT(0x06)
#define BTA_AV_AVRC_MSG_EVT BTA_AV_EVT(0x07)
#define BTA_AV_AVRC_NONE_EVT BTA_AV_EVT(0x08)
// Messages of the stream state machine.
#define BTA_AV_API_OPEN_EVT BTA_AV_EVT(0x09)
#define BTA_AV_API_CLOSE_EVT BTA_AV_EVT(0x0A)
#define BTA_AV_AP_START_EVT BTA_AV_EVT(0x0B)
#define BTA_AV_AP_STOP_EVT BTA_AV_EVT(0x0C)
#define BTA_AV_API_RECONFIG_EVT BTA_AV_EVT(0x0D)
#define BTA_AV_API_PROTECT_REQ_EVT BTA_AV_EVT(0x0E)
#define BTA_AV_API_PROTECT_RSP_EVT BTA_AV_EVT(0x0F)
#define BTA_AV_API_RC_OPEN_EVT BTA_AV_EVT(0x10)
#define BTA_AV_SRC_DATA_READY_EVT BTA_AV_EVT(0x11)
#define BTA_AV_CI_SETCONFIG_OK_EVT BTA_AV_EVT(0x12)
#define BTA_AV_CI_SETCONFIG_FAIL_EVT BTA_AV_EVT(0x13)
// Messages of the non-state-machine table.
#define BTA_AV_API_ENABLE_EVT BTA_AV_EVT(0x2C)
#define BTA_AV_API_REGISTER_EVT BTA_AV_EVT(0x2D)
#define BTA_AV_API_DEREGISTER_EVT BTA_AV_EVT(0x2E)
#define BTA_AV_API_DISCONNECT_EVT BTA_AV_EVT(0x2F)
#define BTA_AV_CI_SRC_DATA_READY_EVT BTA_AV_EVT(0x30)
#define BTA_AV_SINK_ENABLE_EVT BTA_AV_EVT(0x39)
#define BTA_AV_API_FOCUS_EVT BTA_AV_EVT(0x3B)
#define BTA_AV_API_START_EVT BTA_AV_EVT(0x3C)
#define BTA_AV_API_STOP_EVT BTA_AV_EVT(0x3D)
#define BTA_AV_LAST_EVT BTA_AV_API_STOP_EVT

// The BT_HDR at the head of every message, spelt out so that the message's
// fields can follow it.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTA_AV_HDR;
static_assert(sizeof(tBTA_AV_HDR) == sizeof(BT_HDR), "a message starts with a BT_HDR");

typedef struct {
  tBTA_AV_HDR hdr;
  tBTA_AV_CBACK *p_cback;
  tBTA_AV_FEAT features;
  uint8_t sec_mask;
} tBTA_AV_API_ENABLE;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the channel
  char p_service_name[BTA_SERVICE_NAME_LEN + 1];
  uint8_t app_id;
  tBTA_AV_DATA_CBACK *p_app_data_cback;
  uint16_t service_uuid;
} tBTA_AV_API_REG;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  BD_ADDR bd_addr;
  bool use_rc;
  uint8_t sec_mask;
  uint8_t switch_res;
  uint16_t uuid;
} tBTA_AV_API_OPEN;

typedef struct {
  tBTA_AV_HDR hdr;
  BD_ADDR bd_addr;
} tBTA_AV_API_DISCNT;

typedef struct {
  tBTA_AV_HDR hdr;
  bool suspend;
  bool flush;
} tBTA_AV_API_STOP;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t codec_info[AVDT_CODEC_SIZE];
  uint8_t *p_protect_info;
  uint8_t num_protect;
  bool suspend;
  uint8_t sep_info_idx;
} tBTA_AV_API_RCFG;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t *p_data;
  uint16_t len;
} tBTA_AV_API_PROTECT_REQ;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t *p_data;
  uint16_t len;
  uint8_t error_code;
} tBTA_AV_API_PROTECT_RSP;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the RC handle
  BD_ADDR bd_addr;
  tAVRC_MSG_PASS msg;
  uint8_t label;
} tBTA_AV_API_REMOTE_CMD;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the RC handle
  tAVRC_MSG_VENDOR msg;
  uint8_t label;
} tBTA_AV_API_VENDOR;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the RC handle
  bool is_rsp;
  uint8_t label;
  uint8_t rsp_code;
  BT_HDR *p_pkt;
} tBTA_AV_API_META_RSP;

typedef struct {
  tBTA_AV_HDR hdr;  // layer_specific: the stream handle
  uint8_t avdt_handle;
  uint8_t err_code;
  uint8_t category;
  uint8_t num_seid;
  uint8_t *p_seid;
  bool recfg_needed;
} tBTA_AV_CI_SETCONFIG;

// The configuration record.
typedef struct {
  uint32_t company_id;
  uint16_t avrc_mtu;
  uint16_t avrc_br_mtu;
  uint16_t avrc_ct_cat;
  uint16_t avrc_tg_cat;
  uint16_t sig_mtu;
  uint16_t audio_mtu;
  const uint16_t *p_audio_flush_to;
  uint16_t audio_mqs;
  uint16_t video_mtu;
  uint16_t video_flush_to;
  bool avrc_group;
  uint8_t num_co_ids;
  uint8_t num_evt_ids;
  uint8_t rc_pass_rsp;
  const uint32_t *p_meta_co_ids;
  const uint8_t *p_meta_evt_ids;
  const void *p_act_tbl;  // video action table, none here
  const void *p_reg;      // video registration, none here
  char avrc_controller_name[BTA_SERVICE_NAME_LEN];
  char avrc_target_name[BTA_SERVICE_NAME_LEN];
} tBTA_AV_CFG;

extern const tBTA_AV_CFG bta_av_cfg;
extern const tBTA_AV_CFG *p_bta_av_cfg;

// What the stack task tells the callers' threads of each stream block, for
// the one request that answers at once: BTA_AV_SCB_NONE without a block,
// else the block's state (0 is INIT).
#define BTA_AV_SCB_NONE 0xFF
#define BTA_AV_SCB_INIT_ST 0
void bta_av_publish_scb_state(uint8_t scb_index, uint8_t state);
uint8_t bta_av_published_scb_state(uint8_t scb_index);

// The module's message handler under id 18.
bool bta_av_hdl_event(BT_HDR *p_msg);
