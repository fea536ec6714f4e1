// STAND-IN until L2CAP's link control is built: the calls the controller
// bring-up makes into it, recording their calls.
#include "l2c_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"l2cu_device_reset", "l2c_link_processs_num_bufs", "l2cu_set_non_flushable_pbf"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void l2cu_device_reset(void) { STANDIN_RECORD(0); }

extern "C" void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs) { STANDIN_RECORD(num_lm_acl_bufs); }

extern "C" void l2cu_set_non_flushable_pbf(bool is_supported) { STANDIN_RECORD(is_supported); }
