// PLACEHOLDER until the A2DP sink plug-in is built: its record with its fixed
// contents, and operations that report their calls and answer as a plug-in
// without its HAL interface (2). init keeps nothing of the interface it is
// given.
#include "qx_placeholder.h"
#include "qxm_plugins.h"
#include "qxm_pm.h"

namespace {

int a2dp_sink_init(const void *profile_interface, uint32_t id) {
  (void)profile_interface;
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
int a2dp_sink_deinit(uint32_t id) {
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
int a2dp_sink_connect(const BD_ADDR *peer, uint32_t id) {
  (void)id;
  QX_PLACEHOLDER_CALLED(peer);
  return 2;
}
int a2dp_sink_disconnect(const BD_ADDR *peer, uint32_t id) {
  (void)id;
  QX_PLACEHOLDER_CALLED(peer);
  return 2;
}
int a2dp_sink_command(const BD_ADDR *peer, int32_t number, void *arg) {
  (void)peer;
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}
int a2dp_sink_property(int32_t number, void *arg) {
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}

profile_plugin_t a2dp_sink = {"a2dp_sink",
                              "0000110a-0000-1000-8000-00805f9b34fb",
                              0x2,
                              1,
                              nullptr,
                              {},
                              -1,
                              nullptr,
                              {0, 0},
                              1,
                              a2dp_sink_init,
                              a2dp_sink_deinit,
                              a2dp_sink_connect,
                              a2dp_sink_disconnect,
                              a2dp_sink_command,
                              nullptr,
                              a2dp_sink_property,
                              nullptr};

}  // namespace

extern "C" void plugin_a2dp_sink(void) { pm_profile_append(&a2dp_sink); }
