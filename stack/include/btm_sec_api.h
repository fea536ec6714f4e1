// The pairing and link-key interface of the security manager: bonding, the
// application's replies, the Simple Pairing event data given to sp_event,
// and the calls no layer makes yet (master key, key reads).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Simple Pairing events given to sp_event beyond those of btm_api.h.
#define BTM_SP_IO_RSP_EVT 1
#define BTM_SP_KEY_NOTIF_EVT 3
#define BTM_SP_KEY_REQ_EVT 4
#define BTM_SP_KEYPRESS_EVT 5
#define BTM_SP_COMPLT_EVT 8

#define BTM_MAX_PASSKEY_VAL 999999u

// BTM_SP_IO_REQ_EVT: the upcall may change io_cap, oob_data and auth_req.
typedef struct {
  BD_ADDR bd_addr;
  uint8_t io_cap;
  uint8_t oob_data;
  uint8_t auth_req;
  bool is_orig;
} tBTM_SP_IO_REQ;

// BTM_SP_IO_RSP_EVT: the peer's capabilities.
typedef struct {
  BD_ADDR bd_addr;
  uint8_t io_cap;
  uint8_t oob_data;
  uint8_t auth_req;
} tBTM_SP_IO_RSP;

// BTM_SP_CFM_REQ_EVT: numeric comparison or consent (just_works).
typedef struct {
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  BT_DEVICE_NAME bd_name;
  uint32_t num_val;
  uint8_t just_works;
  uint8_t loc_auth_req;
  uint8_t rmt_auth_req;
  uint8_t loc_io_caps;
  uint8_t rmt_io_caps;
} tBTM_SP_CFM_REQ;

// BTM_SP_KEY_NOTIF_EVT: the passkey to show.
typedef struct {
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  BT_DEVICE_NAME bd_name;
  uint32_t passkey;
} tBTM_SP_KEY_NOTIF;

// BTM_SP_KEY_REQ_EVT: the user is to enter the passkey.
typedef struct {
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  BT_DEVICE_NAME bd_name;
} tBTM_SP_KEY_REQ;

typedef struct {
  BD_ADDR bd_addr;
  uint8_t notif_type;
} tBTM_SP_KEYPRESS;

// BTM_SP_COMPLT_EVT: status 0 success, 10 failure.
typedef struct {
  BD_ADDR bd_addr;
  BT_DEVICE_CLASS dev_class;
  uint8_t status;
} tBTM_SP_COMPLT;

// The master link key completion: (device or FF:FF:FF:FF:FF:FF, status,
// key flag).
typedef void(tBTM_MKEY_CMPL_CB)(const BD_ADDR bd_addr, uint8_t status, uint8_t key_flag);

// Decides an incoming ACL connection request before the pairing gates:
// false rejects it.
typedef bool(tBTM_FILTER_CB)(const BD_ADDR bd_addr, const BT_DEVICE_CLASS dev_class);

// Dedicated bonding: 1 started (also when this device is already being
// bonded), 0 already paired and connected, 6 busy with another device, 3 no
// record or a command could not be sent. A PIN of 1 to 16 bytes may be
// given up front.
tBTM_RESULT BTM_SecBond(const BD_ADDR bd_addr, uint8_t pin_len, const uint8_t *p_pin, const uint32_t *trusted_mask);
tBTM_RESULT BTM_SecBondByTransport(const BD_ADDR bd_addr, tBT_TRANSPORT transport, uint8_t pin_len,
                                   const uint8_t *p_pin, const uint32_t *trusted_mask);
// 0 cancelled, 1 cancel started, 3 no buffer, 6 no bonding of ours, 7 not
// the device being bonded, 11 nothing to cancel on a link we did not create.
tBTM_RESULT BTM_SecBondCancel(const BD_ADDR bd_addr);
void BTM_PINCodeReply(const BD_ADDR bd_addr, uint8_t res, uint8_t pin_len, const uint8_t *p_pin,
                      const uint32_t *trusted_mask);
void BTM_ConfirmReqReply(tBTM_RESULT res, const BD_ADDR bd_addr);
void BTM_PasskeyReqReply(tBTM_RESULT res, const BD_ADDR bd_addr, uint32_t passkey);
void BTM_SendKeypressNotif(const BD_ADDR bd_addr, uint8_t type);

// Whether debug combination keys (type 3, derivable by anyone who recorded
// the pairing) are reported for storing. Off by default (and after every
// enable): such a key then serves its connection only. For development.
void BTM_SecSetStoreDebugKeys(bool store);

// 0 and the key when one is known, else 7.
tBTM_RESULT BTM_SecGetDeviceLinkKey(const BD_ADDR bd_addr, uint8_t *link_key);
bool BTM_SecRegisterLinkKeyNotificationCallback(tBTM_LINK_KEY_CALLBACK *p_callback);
tBTM_RESULT BTM_SecUseMasterLinkKey(bool use_master_key);
void BTM_SetMasterKeyCompCback(tBTM_MKEY_CMPL_CB *mkey_cback);
// Sets (or with NULL clears) the connection request filter.
void BTM_SecSetConnectFilterCallback(tBTM_FILTER_CB *p_callback);
// 1 after sending Set Connection Encryption on an idle device, else 0.
bool BTM_snd_conn_encrypt(uint16_t handle, bool enable);

#ifdef __cplusplus
}
#endif
