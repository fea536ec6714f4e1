// The link manager's SCO/eSCO area.
//
// PLACEHOLDER: the SCO module fills this header (it owns it). The fields
// below are the ones other areas of the link manager use today.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t esco_supported;  // the local controller has eSCO packet types
} tSCO_CB;

// SCO defaults (from btm_init).
void btm_sco_init(void);
// True when a connected SCO or eSCO link to the peer exists.
bool btm_is_sco_active_by_bdaddr(const BD_ADDR remote_bda);

#ifdef __cplusplus
}
#endif
