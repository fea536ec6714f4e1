// The A/V layer's configuration for this head unit.
#include "bta_av_int.h"

namespace {
const uint16_t bta_av_audio_flush_to[5] = {0, 0, 0, 0, 0};
const uint32_t bta_av_meta_caps_co_ids[] = {0x001958, 0x001018};
const uint8_t bta_av_meta_caps_evt_ids[] = {0x01, 0x02, 0x05, 0x0D};
// Pass-through operations taken: 0x41-0x46 (volume, mute, play, stop,
// pause), 0x48, 0x49 (rewind, fast forward), 0x4B, 0x4C (forward, backward).
const uint16_t bta_av_rc_id[BTA_AV_RC_ID_WORDS] = {0x0000, 0x0000, 0x0000, 0x0000, 0x1B7E, 0x0000, 0x0000, 0x0000};
const uint16_t bta_av_rc_id_ac[BTA_AV_RC_ID_WORDS] = {0x0000, 0x0000, 0x0000, 0x0000, 0x1B7E, 0x0000, 0x0000, 0x0000};
}  // namespace

const tBTA_AV_CFG bta_av_cfg = {
    0x001018,                  // company id
    512,                       // AVRCP control MTU
    1008,                      // AVRCP browsing MTU
    0x0043,                    // controller categories
    0x0002,                    // target categories
    672,                       // AVDTP signalling MTU
    1008,                      // audio MTU
    bta_av_audio_flush_to,     // flush time-outs per number of streaming channels
    6,                         // audio queue limit
    1008,                      // video MTU
    600,                       // video flush time-out
    false,                     // group navigation
    2,                         // company ids
    4,                         // event ids
    8,                         // default pass-through response: not implemented
    bta_av_meta_caps_co_ids,   //
    bta_av_meta_caps_evt_ids,  //
    nullptr,                   // video action table
    nullptr,                   // video registration
    "",                        // controller service name
    "",                        // target service name
};

const tBTA_AV_CFG *p_bta_av_cfg = &bta_av_cfg;
const uint16_t *p_bta_av_rc_id = bta_av_rc_id;
const uint16_t *p_bta_av_rc_id_ac = bta_av_rc_id_ac;
