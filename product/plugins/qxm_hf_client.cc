// PLACEHOLDER until the hands-free plug-in is built: its record with its fixed
// contents, and operations that report their calls and answer as a plug-in
// without its HAL interface (2). init keeps nothing of the interface it is
// given.
#include "qx_placeholder.h"
#include "qxm_plugins.h"
#include "qxm_pm.h"

namespace {

int hf_client_init(const void *profile_interface, uint32_t id) {
  (void)profile_interface;
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
int hf_client_deinit(uint32_t id) {
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
int hf_client_connect(const BD_ADDR *peer, uint32_t id) {
  (void)id;
  QX_PLACEHOLDER_CALLED(peer);
  return 2;
}
int hf_client_disconnect(const BD_ADDR *peer, uint32_t id) {
  (void)id;
  QX_PLACEHOLDER_CALLED(peer);
  return 2;
}
int hf_client_command(const BD_ADDR *peer, int32_t number, void *arg) {
  (void)peer;
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}
int hf_client_property(int32_t number, void *arg) {
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}

profile_plugin_t hfp_client = {"handsfree_client",
                               "0000111f-0000-1000-8000-00805f9b34fb",
                               0x1,
                               1,
                               nullptr,
                               {},
                               -1,
                               nullptr,
                               {0, 0},
                               1,
                               hf_client_init,
                               hf_client_deinit,
                               hf_client_connect,
                               hf_client_disconnect,
                               hf_client_command,
                               nullptr,
                               hf_client_property,
                               nullptr};

}  // namespace

extern "C" void plugin_hfp_client(void) { pm_profile_append(&hfp_client); }
