// PLACEHOLDER until the RFCOMM channel plug-ins are built: the eleven
// "socket" records (SPP, iAP and nine channels registered at run time) with
// their fixed contents, sharing one set of operations that report their
// calls and answer as a plug-in without its HAL interface (2). init keeps
// nothing of the interface it is given.
#include "qx_placeholder.h"
#include "qxm_plugins.h"
#include "qxm_pm.h"

namespace {

// The channel record each "socket" record carries in `priv`.
struct rfcomm_info_t {
  uint32_t id;
};

int rfcomm_init(const void *profile_interface, uint32_t id) {
  (void)profile_interface;
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
int rfcomm_deinit(uint32_t id) {
  QX_PLACEHOLDER_CALLED(id);
  return 0;
}
int rfcomm_connect(const BD_ADDR *peer, uint32_t id) {
  (void)id;
  QX_PLACEHOLDER_CALLED(peer);
  return 2;
}
int rfcomm_disconnect(const BD_ADDR *peer, uint32_t id) {
  (void)peer;
  QX_PLACEHOLDER_CALLED(id);
  return 2;
}
int rfcomm_command(const BD_ADDR *peer, int32_t number, void *arg) {
  (void)peer;
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}
int rfcomm_preset(int32_t number, void *arg) {
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 2;
}
int rfcomm_property(int32_t number, void *arg) {
  (void)arg;
  QX_PLACEHOLDER_CALLED(number);
  return 6;
}

#define RFCOMM_RECORD(record, info, uuid, id)   \
  rfcomm_info_t info = {id};                    \
  profile_plugin_t record = {"socket",          \
                             uuid,              \
                             id,                \
                             1,                 \
                             nullptr,           \
                             {},                \
                             -1,                \
                             &info,             \
                             {0, 0},            \
                             1,                 \
                             rfcomm_init,       \
                             rfcomm_deinit,     \
                             rfcomm_connect,    \
                             rfcomm_disconnect, \
                             rfcomm_command,    \
                             rfcomm_preset,     \
                             rfcomm_property,   \
                             nullptr};

RFCOMM_RECORD(spp, g_spp_info, "00001101-0000-1000-8000-00805f9b34fb", 0x20)
RFCOMM_RECORD(iap, g_iap_info, "00000000-deca-fade-deca-deafdecacafe", 0x40)
RFCOMM_RECORD(rfcomm_1, g_rfcomm_1_info, "", 0x20000)
RFCOMM_RECORD(rfcomm_2, g_rfcomm_2_info, "", 0x40000)
RFCOMM_RECORD(rfcomm_3, g_rfcomm_3_info, "", 0x80000)
RFCOMM_RECORD(rfcomm_4, g_rfcomm_4_info, "", 0x100000)
RFCOMM_RECORD(rfcomm_5, g_rfcomm_5_info, "", 0x200000)
RFCOMM_RECORD(rfcomm_6, g_rfcomm_6_info, "", 0x400000)
RFCOMM_RECORD(rfcomm_7, g_rfcomm_7_info, "", 0x800000)
RFCOMM_RECORD(rfcomm_8, g_rfcomm_8_info, "", 0x1000000)
RFCOMM_RECORD(rfcomm_9, g_rfcomm_9_info, "", 0x2000000)

}  // namespace

extern "C" void plugin_spp(void) { pm_profile_append(&spp); }
extern "C" void plugin_iap(void) { pm_profile_append(&iap); }

#define RFCOMM_CONSTRUCTOR(n) \
  extern "C" void plugin_rfcomm_##n(void) { pm_profile_append(&rfcomm_##n); }
RFCOMM_CONSTRUCTOR(1)
RFCOMM_CONSTRUCTOR(2)
RFCOMM_CONSTRUCTOR(3)
RFCOMM_CONSTRUCTOR(4)
RFCOMM_CONSTRUCTOR(5)
RFCOMM_CONSTRUCTOR(6)
RFCOMM_CONSTRUCTOR(7)
RFCOMM_CONSTRUCTOR(8)
RFCOMM_CONSTRUCTOR(9)
