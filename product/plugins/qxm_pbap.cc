// PLACEHOLDER until the phonebook plug-in is built: its record with its fixed
// contents (no peer slots, no connect, no preset), and operations that report
// their calls and answer as a plug-in without its HAL interface (2). init
// keeps nothing of the interface it is given.
#include "qx_placeholder.h"
#include "qxm_plugins.h"
#include "qxm_pm.h"

namespace {

int pbap_init(const void *profile_interface, uint32_t id) {
  (void)profile_interface;
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
int pbap_deinit(uint32_t id) {
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
// Reached through the OBEX disconnect, with the whole mask.
int pbap_disconnect(const BD_ADDR *peer, uint32_t mask) {
  (void)mask;
  QX_PLACEHOLDER_CALLED(peer);
  return 2;
}
int pbap_command(const BD_ADDR *peer, int32_t number, void *arg) {
  (void)peer;
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}
int pbap_property(int32_t number, void *arg) {
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}

profile_plugin_t pbap = {"phonebook_access_client",
                         "0000112f-0000-1000-8000-00805f9b34fb",
                         0x8,
                         0,
                         nullptr,
                         {},
                         -1,
                         nullptr,
                         {0, 0},
                         1,
                         pbap_init,
                         pbap_deinit,
                         nullptr,
                         pbap_disconnect,
                         pbap_command,
                         nullptr,
                         pbap_property,
                         nullptr};

}  // namespace

extern "C" void plugin_pbap(void) { pm_profile_append(&pbap); }
