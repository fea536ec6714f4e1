// STAND-IN until SDP is built: its entry points that the stack task calls,
// recording their calls.
#include "sdp_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"sdp_init", "sdp_conn_timeout"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void sdp_init(void) { STANDIN_RECORD(0); }

extern "C" void sdp_conn_timeout(void *p_ccb) { STANDIN_RECORD(p_ccb); }
