// What the bonding half of the HAL's device management shares with the rest
// of it: the upward-call and assertion forms, the bond-state report, and the
// points where device management's own events touch a bond under way. All
// of it runs on the BTIF task.
#pragma once

#include "btif_api.h"
#include "btif_dm.h"
#include "qx_log.h"

#define BTIF_DM_ASSERT_LINE(code, text) \
  QX_LOGF(LOG_ERR, "BTIF_DM", "ASSERT: (%d) %s(%d)\n", static_cast<int>(code), (text), __LINE__)
#define BTIF_DM_CHECK(status, text)                                           \
  do {                                                                        \
    if ((status) != BT_STATUS_SUCCESS) BTIF_DM_ASSERT_LINE((status), (text)); \
  } while (0)

inline const bt_adapter_callbacks_t *btif_dm_hal_cbacks() { return __atomic_load_n(&bt_hal_cbacks, __ATOMIC_ACQUIRE); }

// An upward call through the product's table, skipped when the table or the
// slot is missing.
#define HAL_CBACK(slot, ...)                                           \
  do {                                                                 \
    const bt_adapter_callbacks_t *p_cbacks = btif_dm_hal_cbacks();     \
    if (p_cbacks != nullptr && p_cbacks->slot != nullptr)              \
      p_cbacks->slot(__VA_ARGS__);                                     \
    else                                                               \
      BTIF_DM_ASSERT_LINE(0, "Callback is NULL");                      \
  } while (0)

// The bond-state report: a repeated BONDING is dropped, a temporary bond is
// reported as NONE, and the end of the recorded bond clears pairing_cb
// unless its service discovery still runs.
void btif_dm_bond_state_changed(int status, const BD_ADDR bd_addr, uint32_t state);

// At enable: the bond timers stopped and zeroed.
void btif_dm_bond_timers_reset();
// The product asked to remove this device: when it is the one being
// bonded, the bond now ends with the removal's NONE.
void btif_dm_bond_remove_requested(const BD_ADDR bd_addr);
// A link came up: an open recreate window closes.
void btif_dm_bond_link_up();
// A link went down, before it is reported: an open recreate window starts
// its 3-second wait.
void btif_dm_bond_link_down_before(const BD_ADDR bd_addr);
// A link went down, after it was reported: the bond whose service discovery
// it cut short is reported BONDED.
void btif_dm_bond_link_down_after(const BD_ADDR bd_addr);
// A service discovery result before it is stored: true when it failed during
// a bond and was started again (nothing else is to be done with it).
bool btif_dm_bond_retry_discovery(const tBTA_DM_DISC_RES &result);
// A service discovery result after its UUIDs were stored and sent: the bond
// that waited for it is reported BONDED.
void btif_dm_bond_discovery_done(const BD_ADDR bd_addr);
