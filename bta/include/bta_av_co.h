// The A/V layer's codec call-outs: every codec decision of an audio stream
// is left to this table, which the HAL layer implements. All are called on
// the stack task.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "bta_av_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Builds the capabilities of codec `index` for one local end point; false
// when the index declares none.
typedef bool(tBTA_AV_CO_INIT)(uint8_t *p_codec_type, uint8_t *p_codec_info, uint8_t *p_num_protect,
                               uint8_t *p_protect_info, uint8_t index);
// A peer's end-point discovery result.
typedef void(tBTA_AV_CO_DISC_RES)(tBTA_AV_HNDL hndl, uint8_t num_seps, uint8_t num_snk, uint8_t num_src,
                                   const BD_ADDR addr, uint16_t uuid_local);
// One peer end point's capabilities: 0 when a configuration is chosen (written
// back), else not yet or not possible.
typedef uint8_t(tBTA_AV_CO_GETCFG)(tBTA_AV_HNDL hndl, uint8_t codec_type, uint8_t *p_codec_info,
                                    uint8_t *p_sep_info_idx, uint8_t seid, uint8_t *p_num_protect,
                                    uint8_t *p_protect_info);
// The peer configured a local end point; answered through bta_av_ci_setconfig.
typedef void(tBTA_AV_CO_SETCFG)(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t *p_codec_info, uint8_t seid,
                                 const BD_ADDR addr, uint8_t num_protect, const uint8_t *p_protect_info,
                                 uint8_t t_local_sep, uint8_t avdt_handle);
typedef void(tBTA_AV_CO_OPEN)(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t *p_codec_info, uint16_t mtu,
                               uint16_t l2c_cid);
typedef void(tBTA_AV_CO_CLOSE)(tBTA_AV_HNDL hndl, uint8_t codec_type, uint16_t mtu);
typedef void(tBTA_AV_CO_START)(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t *p_codec_info,
                                bool *p_no_rtp_hdr);
typedef void(tBTA_AV_CO_STOP)(tBTA_AV_HNDL hndl, uint8_t codec_type);
// The next buffer to send (source role); null when none.
typedef void *(tBTA_AV_CO_DATAPATH)(uint8_t codec_type, uint32_t *p_len, uint32_t *p_timestamp);
typedef void(tBTA_AV_CO_DELAY)(tBTA_AV_HNDL hndl, uint16_t delay);

typedef struct {
  tBTA_AV_CO_INIT *init;
  tBTA_AV_CO_DISC_RES *disc_res;
  tBTA_AV_CO_GETCFG *getcfg;
  tBTA_AV_CO_SETCFG *setcfg;
  tBTA_AV_CO_OPEN *open;
  tBTA_AV_CO_CLOSE *close;
  tBTA_AV_CO_START *start;
  tBTA_AV_CO_STOP *stop;
  tBTA_AV_CO_DATAPATH *data;
  tBTA_AV_CO_DELAY *delay;
} tBTA_AV_CO_FUNCTS;

// The table given to every audio stream block.
extern const tBTA_AV_CO_FUNCTS bta_av_a2d_cos;

// An outgoing buffer of stream `hndl` was dropped.
void bta_av_co_audio_drop(tBTA_AV_HNDL hndl);

#ifdef __cplusplus
}
#endif
