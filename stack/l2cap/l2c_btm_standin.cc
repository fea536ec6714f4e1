// STAND-IN until L2CAP's link control is built: the controller's ACL buffer
// count from the bring-up, recording its call.
#include "l2c_int.h"
#include "standin_calls.h"

STANDIN_NAMES("l2c_link_processs_num_bufs");

extern "C" void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs) { STANDIN_RECORD(num_lm_acl_bufs); }
