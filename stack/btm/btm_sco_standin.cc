// STAND-IN until SCO and eSCO are built: the call the link manager's
// initialisation and the ACL layer make into them, recording them.
#include "btm_int.h"
#include "hcif_standin_log.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"btm_sco_init", "btm_is_sco_active_by_bdaddr"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void btm_sco_init(void) { STANDIN_RECORD(0); }

// Answers as btm_is_sco_active does (hcif_standin_set_sco_active).
extern "C" bool btm_is_sco_active_by_bdaddr(const BD_ADDR remote_bda) {
  STANDIN_RECORD(remote_bda);
  return hcif_standin_sco_active();
}
