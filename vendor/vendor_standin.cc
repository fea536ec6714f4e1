// STAND-IN for the controller vendor library, until it is built: its init
// succeeds and every operation answers -1 (not done). Delete this file when
// the real library defines bt_vendor_lib_interface.
#include "bt_vendor_lib.h"

namespace {
int standin_init(const BtVendorCallbacks *, const uint8_t *) { return 0; }
int standin_op(int, void *) { return -1; }
void standin_cleanup(void) {}
}  // namespace

extern "C" const BtVendorInterface bt_vendor_lib_interface = {sizeof(BtVendorInterface), standin_init,
                                                               standin_op, standin_cleanup};
