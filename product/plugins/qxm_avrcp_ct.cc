// PLACEHOLDER until the AVRCP controller plug-in is built: its record with its fixed
// contents, and operations that report their calls and answer as a plug-in
// without its HAL interface (2). init keeps nothing of the interface it is
// given.
#include "qx_placeholder.h"
#include "qxm_plugins.h"
#include "qxm_pm.h"

namespace {

int avrcp_ct_init(const void *profile_interface, uint32_t id) {
  (void)profile_interface;
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
int avrcp_ct_deinit(uint32_t id) {
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
int avrcp_ct_connect(const BD_ADDR *peer, uint32_t id) {
  (void)id;
  QX_PLACEHOLDER_CALLED(peer);
  return 2;
}
int avrcp_ct_disconnect(const BD_ADDR *peer, uint32_t id) {
  (void)id;
  QX_PLACEHOLDER_CALLED(peer);
  return 2;
}
int avrcp_ct_command(const BD_ADDR *peer, int32_t number, void *arg) {
  (void)peer;
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}
int avrcp_ct_property(int32_t number, void *arg) {
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}

profile_plugin_t avrcp_ct = {"avrcp_ctrl",
                             "0000110c-0000-1000-8000-00805f9b34fb",
                             0x4,
                             1,
                             nullptr,
                             {},
                             -1,
                             nullptr,
                             {0, 0},
                             1,
                             avrcp_ct_init,
                             avrcp_ct_deinit,
                             avrcp_ct_connect,
                             avrcp_ct_disconnect,
                             avrcp_ct_command,
                             nullptr,
                             avrcp_ct_property,
                             nullptr};

}  // namespace

extern "C" void plugin_avrcp_ct(void) { pm_profile_append(&avrcp_ct); }
