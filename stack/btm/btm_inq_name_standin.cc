// STAND-IN until remote names are built: the security manager's remote name
// request goes straight to the paging queue, recording its call (the
// argument: the origin).
#include "btm_int.h"
#include "hcimsgs.h"
#include "standin_calls.h"

STANDIN_NAMES("btm_initiate_rem_name");

namespace {
constexpr uint8_t kPageScanRepModeR1 = 1;
}  // namespace

extern "C" tBTM_RESULT btm_initiate_rem_name(const BD_ADDR remote_bda, uint8_t origin, uint32_t timeout,
                                             tBTM_REPLY_CB *p_cb) {
  (void)timeout;
  (void)p_cb;
  STANDIN_RECORD(origin);
  return btsnd_hcic_rmt_name_req(remote_bda, kPageScanRepModeR1, 0, 0) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}
