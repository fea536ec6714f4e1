// The device manager double's security upcalls, until the device manager is
// built. No key
// is ever supplied from above (stored keys reach the security manager
// through BTM_SecAddDevice); authorisation of a known service is answered
// later through BTM_DeviceAuthorized, so here it only starts.
#include "bta_dm_sec_standin.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "standin_calls.h"

namespace {

constexpr uint8_t kCmdStarted = 1;    // the answer follows
constexpr uint8_t kNotAuthorized = 11;
constexpr uint8_t kSpIoCapRequest = 0;  // answered at once with the local IO capabilities

std::atomic<bool> g_sp_app_callback{true};

std::mutex g_replies_mu;
tBTA_DM_SEC_STANDIN_REPLIES g_replies{};

tBTA_DM_SEC_STANDIN_REPLIES replies() {
  std::lock_guard<std::mutex> lock(g_replies_mu);
  return g_replies;
}

// The service ids the layers of this system register with the security
// manager; the device manager knows each of them.
bool is_known_service(uint8_t service_id) {
  static constexpr uint8_t kKnown[] = {0, 6, 7, 25, 26, 27, 28, 32, 33, 34, 37, 38, 39, 42, 43, 45, 46, 47, 51, 52, 53};
  for (uint8_t id : kKnown)
    if (id == service_id) return true;
  return false;
}

uint8_t bta_dm_authorize_cback(const BD_ADDR, const uint8_t *, const uint8_t *, const char *, uint8_t service_id,
                               bool) {
  STANDIN_RECORD(service_id);
  return is_known_service(service_id) ? kCmdStarted : kNotAuthorized;
}

uint8_t bta_dm_pin_cback(const BD_ADDR bd_addr, const uint8_t *, const uint8_t *) {
  STANDIN_RECORD(bd_addr);
  const tBTA_DM_SEC_STANDIN_REPLIES r = replies();
  if (r.pin_len != 0) BTM_PINCodeReply(bd_addr, 0, r.pin_len, r.pin, nullptr);
  return kCmdStarted;
}

uint8_t bta_dm_new_link_key_cback(const BD_ADDR bd_addr, const uint8_t *, const uint8_t *, const uint8_t *,
                                  uint8_t key_type) {
  (void)bd_addr;
  STANDIN_RECORD(key_type);
  return kCmdStarted;
}

uint8_t bta_dm_link_key_request_cback(const BD_ADDR bd_addr, uint8_t *) {
  STANDIN_RECORD(bd_addr);
  return kNotAuthorized;
}

uint8_t bta_dm_authentication_complete_cback(const BD_ADDR, const uint8_t *, const uint8_t *, uint8_t hci_status) {
  STANDIN_RECORD(hci_status);
  return 0;
}

void bta_dm_bond_cancel_complete_cback(tBTM_RESULT result) { STANDIN_RECORD(result); }

uint8_t bta_dm_sp_cback(uint8_t event, void *p_data) {
  STANDIN_RECORD(event);
  if (!g_sp_app_callback) return kNotAuthorized;
  const tBTA_DM_SEC_STANDIN_REPLIES r = replies();
  if (event == BTM_SP_CFM_REQ_EVT && r.confirm != BTA_DM_SEC_STANDIN_WAIT && p_data != nullptr) {
    BD_ADDR bda;
    memcpy(bda, static_cast<const tBTM_SP_CFM_REQ *>(p_data)->bd_addr, BD_ADDR_LEN);
    BTM_ConfirmReqReply(r.confirm == BTA_DM_SEC_STANDIN_ACCEPT ? 0 : kNotAuthorized, bda);
  } else if (event == BTM_SP_KEY_REQ_EVT && r.give_passkey && p_data != nullptr) {
    BD_ADDR bda;
    memcpy(bda, static_cast<const tBTM_SP_KEY_REQ *>(p_data)->bd_addr, BD_ADDR_LEN);
    BTM_PasskeyReqReply(0, bda, r.passkey);
  }
  return event == kSpIoCapRequest ? 0 : kCmdStarted;
}

void bta_dm_key_missing_cback(const BD_ADDR bd_addr) { STANDIN_RECORD(bd_addr); }

}  // namespace

// The abort slot stays empty, as in the device manager.
extern "C" const tBTM_SEC_APP_CBACKS test_sec_upcalls = {
    bta_dm_authorize_cback,
    bta_dm_pin_cback,
    bta_dm_new_link_key_cback,
    bta_dm_link_key_request_cback,
    bta_dm_authentication_complete_cback,
    nullptr,
    bta_dm_bond_cancel_complete_cback,
    bta_dm_sp_cback,
    bta_dm_key_missing_cback,
};

extern "C" void bta_dm_sec_standin_set_app_callback(bool registered) { g_sp_app_callback = registered; }

extern "C" void bta_dm_sec_standin_set_replies(const tBTA_DM_SEC_STANDIN_REPLIES *p_replies) {
  std::lock_guard<std::mutex> lock(g_replies_mu);
  g_replies = p_replies != nullptr ? *p_replies : tBTA_DM_SEC_STANDIN_REPLIES{};
}
