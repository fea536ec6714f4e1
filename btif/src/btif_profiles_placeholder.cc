// PLACEHOLDER until the profiles' HALs are built: each getter hands out a
// table of its own that holds nothing, and each service hook only reports
// itself.
#include "btif_dm_profiles.h"
#include "qx_placeholder.h"

namespace {

// One distinct table per profile, so that a caller can tell them apart.
struct btif_profile_placeholder_t {
  const char *name;
};

}  // namespace

#define BTIF_PROFILE_PLACEHOLDER(getter)                          \
  extern "C" const void *getter(void) {                           \
    static const btif_profile_placeholder_t table{#getter};       \
    QX_PLACEHOLDER_CALLED(&table);                                \
    return &table;                                                \
  }

BTIF_PROFILE_PLACEHOLDER(btif_rc_get_interface)
BTIF_PROFILE_PLACEHOLDER(btif_mce_get_interface)
BTIF_PROFILE_PLACEHOLDER(btif_rc_ctrl_get_interface)

#define BTIF_SERVICE_PLACEHOLDER(hook)       \
  extern "C" int hook(bool b_enable) {       \
    QX_PLACEHOLDER_CALLED(b_enable);         \
    return 0;                                \
  }

BTIF_SERVICE_PLACEHOLDER(btif_mce_execute_service)

