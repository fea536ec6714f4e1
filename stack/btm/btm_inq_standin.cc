// STAND-IN until inquiry and the scan settings are built: the calls the link
// manager's initialisation, bring-up, device reset and test mode make into
// them, recording their calls (the argument: the mode or type). The
// inquiry database is empty.
#include "btm_int.h"
#include "standin_calls.h"

namespace {
const char *const kStandins[] = {"btm_inq_db_init",        "btm_inq_db_reset",      "BTM_SetInquiryMode",
                                 "BTM_SetPageScanType",    "BTM_SetInquiryScanType", "BTM_SetConnectability",
                                 "BTM_SetDiscoverability", "BTM_InqDbRead"};
[[maybe_unused]] const bool kRegistered = standin_register(kStandins, sizeof(kStandins) / sizeof(kStandins[0]));
}  // namespace

extern "C" void btm_inq_db_init(void) { STANDIN_RECORD(0); }

extern "C" void btm_inq_db_reset(void) { STANDIN_RECORD(0); }

extern "C" tBTM_RESULT BTM_SetInquiryMode(uint8_t mode) {
  STANDIN_RECORD(mode);
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_SetPageScanType(uint16_t scan_type) {
  STANDIN_RECORD(scan_type);
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_SetInquiryScanType(uint16_t scan_type) {
  STANDIN_RECORD(scan_type);
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_SetConnectability(uint16_t page_mode, uint16_t window, uint16_t interval) {
  (void)window;
  (void)interval;
  STANDIN_RECORD(page_mode);
  return BTM_SUCCESS;
}

extern "C" tBTM_RESULT BTM_SetDiscoverability(uint16_t inq_mode, uint16_t window, uint16_t interval) {
  (void)window;
  (void)interval;
  STANDIN_RECORD(inq_mode);
  return BTM_SUCCESS;
}

extern "C" tBTM_INQ_RESPONSE *BTM_InqDbRead(const BD_ADDR p_bda) {
  STANDIN_RECORD(p_bda);
  return nullptr;
}
