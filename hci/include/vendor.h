// The HCI library's binding of the controller vendor library.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_vendor_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

// Binds the vendor table and runs its init with the 6-byte local address
// (most significant byte first). True when bound.
bool vendor_open(const uint8_t *local_bdaddr);
// Runs the vendor cleanup when bound, then unbinds.
void vendor_close(void);
// Whether a vendor library is bound.
bool vendor_is_bound(void);
// The vendor op result; -1 when no vendor library is bound (op 1 then
// reports the firmware configuration done at once).
int vendor_send_command(bt_vendor_opcode_t opcode, void *parameter);

// Selects the table the next vendor_open binds; none restores the built-in
// vendor library (bt_vendor_lib_interface).
void vendor_set_interface(const BtVendorInterface *table);

#ifdef __cplusplus
}
#endif
