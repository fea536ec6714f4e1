// STAND-IN until L2CAP's link control is built: the calls the controller
// bring-up makes into it, reporting their calls to the placeholder observer.
#include "l2c_int.h"
#include "qx_placeholder.h"

extern "C" void l2cu_device_reset(void) { QX_PLACEHOLDER_CALLED(0); }

extern "C" void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs) { QX_PLACEHOLDER_CALLED(num_lm_acl_bufs); }

extern "C" void l2cu_set_non_flushable_pbf(bool is_supported) { QX_PLACEHOLDER_CALLED(is_supported); }
