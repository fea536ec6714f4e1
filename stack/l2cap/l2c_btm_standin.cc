// STAND-IN until L2CAP's link control is built: the controller's ACL buffer
// count from the bring-up, reporting its call to the placeholder observer.
#include "l2c_int.h"
#include "qx_placeholder.h"

extern "C" void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs) { QX_PLACEHOLDER_CALLED(num_lm_acl_bufs); }
