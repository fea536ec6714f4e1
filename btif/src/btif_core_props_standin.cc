// PLACEHOLDER until the BTIF core is built: the property reports and the
// mask of enabled services, which the storage layer calls.
#include "btif_api.h"
#include "qx_placeholder.h"

extern "C" void btif_adapter_properties_evt(int, uint32_t, bt_prop_record_t *p_props) {
  QX_PLACEHOLDER_CALLED(p_props);
}

extern "C" void btif_remote_properties_evt(int, BD_ADDR, uint32_t, bt_prop_record_t *p_props) {
  QX_PLACEHOLDER_CALLED(p_props);
}

extern "C" uint32_t btif_get_enabled_services_mask(void) {
  QX_PLACEHOLDER_CALLED(0);
  return 0;
}
