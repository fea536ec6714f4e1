// The device manager double, until the device manager is built: its table
// of security upcalls (test_sec_upcalls), answering as the device manager does,
// with the answers a test sets. Each upcall also records its call
// (standin_calls.h).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "btm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// The device manager's instance, registered with BTM_SecRegister.
extern const tBTM_SEC_APP_CBACKS test_sec_upcalls;

// Whether an application callback for Simple Pairing events is registered
// (default true); without one sp_event answers 11.
void bta_dm_sec_standin_set_app_callback(bool registered);

// How the stand-in answers the user's part of a pairing, as a test sets it.
// By default it waits (the application answers later); the answers below
// are given from inside the upcall, through BTM_ConfirmReqReply,
// BTM_PINCodeReply and BTM_PasskeyReqReply.
#define BTA_DM_SEC_STANDIN_WAIT 0
#define BTA_DM_SEC_STANDIN_ACCEPT 1
#define BTA_DM_SEC_STANDIN_REJECT 2
typedef struct {
  uint8_t confirm;  // BTA_DM_SEC_STANDIN_*
  uint8_t pin_len;  // 0: wait
  uint8_t pin[16];
  bool give_passkey;
  uint32_t passkey;
} tBTA_DM_SEC_STANDIN_REPLIES;

// NULL: wait for every answer again.
void bta_dm_sec_standin_set_replies(const tBTA_DM_SEC_STANDIN_REPLIES *p_replies);

#ifdef __cplusplus
}
#endif
