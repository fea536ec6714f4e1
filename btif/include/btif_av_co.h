// The A2DP sink's codec call-outs seen from the HAL layer: the reset when
// A2DP goes idle, the media task's decoder lookup, and the per-peer state
// the call-outs keep.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "a2dp_codec_api.h"
#include "bt_types.h"
#include "bta_av_co.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTA_AV_CO_MAX_SEPS 7
#define BTA_AV_CO_NUM_PEERS 2
#define BTA_AV_CP_INFO_LEN 3

// A peer end point as its capabilities were reported.
typedef struct {
  uint8_t sep_info_idx;  // the A/V layer's index
  uint8_t seid;
  uint8_t codec_type;
  tA2DP_CODEC_INFO codec_caps;
  uint8_t num_protect;
  uint8_t protect_info[BTA_AV_CP_INFO_LEN];
} tBTA_AV_CO_SINK;

typedef struct {
  BD_ADDR addr;
  tBTA_AV_CO_SINK snks[BTA_AV_CO_MAX_SEPS];
  tBTA_AV_CO_SINK srcs[BTA_AV_CO_MAX_SEPS];
  uint8_t num_snks;
  uint8_t num_srcs;
  uint8_t num_seps;
  uint8_t num_rx_snks;
  uint8_t num_rx_srcs;
  uint8_t num_sup_snks;
  uint8_t num_sup_srcs;
  const tBTA_AV_CO_SINK *p_snk;
  const tBTA_AV_CO_SINK *p_src;
  tA2DP_CODEC_INFO codec_config;
  bool cp_active;
  bool acp;
  bool reconfig_needed;
  bool opened;
  uint16_t mtu;
  uint16_t uuid_to_connect;
  uint16_t acl_handle;
  uint16_t l2c_cid;
  uint16_t sample_rate;
} tBTA_AV_CO_PEER;

typedef struct {
  tBTA_AV_CO_PEER peers[BTA_AV_CO_NUM_PEERS];
  uint8_t codec_type;
  tA2DP_CODEC_INFO codec_info;
  uint8_t peer_cfg_type;  // 0xFF: none
  tA2DP_CODEC_INFO peer_cfg_info;
  bool cp_active;
  uint8_t cp_flag;
} tBTA_AV_CO_CB;

extern tBTA_AV_CO_CB bta_av_co_cb;

// Resets the call-outs when A2DP goes idle; peers whose stream is open keep
// their records. Any thread: the work runs on the stack task.
void bta_av_co_init(void);
void bta_av_co_audio_codec_reset(void);
// The decoder of a configuration, or null. Media task.
const tA2DP_DECODER_OPS *bta_av_co_get_decoder_interface(const uint8_t *p_codec_info);

bool bta_av_co_cp_is_active(void);
uint8_t bta_av_co_cp_get_flag(void);
bool bta_av_co_cp_set_flag(uint8_t cp_flag);
void bta_av_co_audio_discard_config(tBTA_AV_HNDL hndl);
bool bta_av_co_peer_cp_supported(tBTA_AV_HNDL hndl);
bool bta_av_co_get_remote_bitpool_pref(uint8_t *p_min, uint8_t *p_max);
// 0 when every opened peer takes the current codec, else 701 or 705 (also in *p_status).
uint16_t bta_av_co_audio_codec_supported(uint16_t *p_status);

#ifdef __cplusplus
}
#endif
