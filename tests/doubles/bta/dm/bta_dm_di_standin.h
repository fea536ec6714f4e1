// The device manager double's Device ID registration, until the device
// manager is built: it keeps the records it accepted, so the loaders'
// results can be seen.
#pragma once

#include "bta_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Number of records registered, and one of them (NULL beyond the count).
int bta_dm_di_standin_count(void);
const tBTA_DI_RECORD *bta_dm_di_standin_record(int index);
// Forgets every record, and clears SDP's database.
void bta_dm_di_standin_reset(void);

#ifdef __cplusplus
}
#endif
