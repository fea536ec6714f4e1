// The SCO audio hooks. Call audio does not pass through the host on this
// platform, so every hook refuses and writes nothing.
#include "qx_a2dp_sound.h"

namespace {
constexpr int kNoScoPath = -1;
}

extern "C" int qx_sco_routing_start(int) { return kNoScoPath; }
extern "C" int qx_sco_routing_end(void) { return kNoScoPath; }
extern "C" int qx_set_sco_spkrender_status(void) { return kNoScoPath; }
extern "C" int qx_get_sco_spkrender_status(uint32_t *) { return kNoScoPath; }
extern "C" int qx_set_sco_micmute_status(int) { return kNoScoPath; }
extern "C" int qx_get_sco_micmute_status(void *) { return kNoScoPath; }
extern "C" int qx_set_sco_ampvolume(int) { return kNoScoPath; }
extern "C" int qx_set_sco_spkvolume(int8_t) { return kNoScoPath; }
extern "C" int qx_set_sco_micvolume(int8_t) { return kNoScoPath; }
