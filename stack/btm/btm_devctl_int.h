// The link manager's configuration and device-control areas: the local
// name and PIN, the device-status and one-shot query callbacks with their
// timers, and what the bring-up learnt about the local controller.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "btm_api.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTM_PIN_CODE_LEN 16
#define BTM_MAX_VSE_CALLBACKS 3
#define BTM_MAX_LOC_FEATURE_PAGES 3  // pages 0, 1, 2
#define BTM_FEATURE_BYTES_PER_PAGE 8
#define BTM_SUPPORTED_CMDS_LEN 64
#define BTM_VENDOR_FEATURES_LEN 8

// Device states.
#define BTM_DEV_STATE_WAIT_RESET_CMPLT 0  // waiting for Reset to complete
#define BTM_DEV_STATE_WAIT_AFTER_RESET 1  // reset done, the controller is being read
#define BTM_DEV_STATE_READY 2

// Host-support steps still to run in the bring-up.
#define BTM_RE_READ_1ST_PAGE 0x01     // read extended features page 1 again
#define BTM_HOST_MAY_SUPP_SSP 0x02    // write Simple Pairing mode
#define BTM_HOST_MAY_SUPP_LE 0x04     // LE host support (never set here)
#define BTM_HOST_MAY_SUPP_SIMULT_BR_LE 0x08

// Parameters of the device-control timers (type 1 on the main list).
#define BTM_DEV_TIMER_RESET 1       // bring-up watchdog
#define BTM_DEV_TIMER_LOCAL_NAME 2  // Read Local Name
#define BTM_DEV_TIMER_LINK_POLICY 4 // link-policy read

// Configuration.
typedef struct {
  BT_DEVICE_NAME bd_name;  // the local name, NUL-terminated
  uint8_t pin_type;
  uint8_t pin_code_len;
  uint8_t pin_code[BTM_PIN_CODE_LEN];
} tBTM_CFG;

// Device control.
typedef struct {
  tBTM_DEV_STATUS_NOTIFY *p_dev_status_cb;
  tBTM_VSE_CB *p_vend_spec_cb[BTM_MAX_VSE_CALLBACKS];
  tBTM_REPLY_CB *p_stored_link_key_cmpl_cb;  // set while a stored-key operation is pending
  uint8_t stored_link_key_op;                // its report's event (BTM_CB_EVT_*); 0 none

  GKI_TIMER_ENTRY reset_timer;  // the bring-up watchdog
  tBTM_REPLY_CB *p_reset_cmpl_cb;

  GKI_TIMER_ENTRY rln_timer;  // Read Local Name
  tBTM_REPLY_CB *p_rln_cmpl_cb;

  GKI_TIMER_ENTRY rlinkp_timer;  // link-policy read
  tBTM_REPLY_CB *p_rlinkp_cmpl_cb;

  GKI_TIMER_ENTRY rssi_timer;
  tBTM_REPLY_CB *p_rssi_cmpl_cb;

  GKI_TIMER_ENTRY lnk_quality_timer;
  tBTM_REPLY_CB *p_lnk_qual_cmpl_cb;

  GKI_TIMER_ENTRY txpwer_timer;  // inquiry-response transmit power
  tBTM_REPLY_CB *p_txpwer_cmpl_cb;

  GKI_TIMER_ENTRY qossu_timer;
  tBTM_REPLY_CB *p_qossu_cmpl_cb;

  tBTM_ROLE_SWITCH_RESULT switch_role_ref_data;
  tBTM_REPLY_CB *p_switch_role_cb;

  tBTM_CHG_KEY_RESULT chg_link_key_ref_data;
  tBTM_REPLY_CB *p_chg_link_key_cb;

  GKI_TIMER_ENTRY tx_power_timer;
  tBTM_REPLY_CB *p_tx_power_cmpl_cb;

  BD_ADDR local_addr;
  tBTM_LOCAL_VERSION local_version;
  BT_DEVICE_CLASS dev_class;  // most significant byte first
  uint8_t local_lmp_features[BTM_MAX_LOC_FEATURE_PAGES][BTM_FEATURE_BYTES_PER_PAGE];
  uint8_t state;  // BTM_DEV_STATE_*
  uint8_t loc_io_caps;
  uint8_t loc_auth_req;
  uint8_t vendor_features[BTM_VENDOR_FEATURES_LEN];  // nothing fills them
  uint8_t lmp_features_host_may_support;             // BTM_RE_READ_1ST_PAGE | BTM_HOST_MAY_SUPP_*
  uint8_t supported_cmds[BTM_SUPPORTED_CMDS_LEN];
  uint16_t btm_acl_pkt_types_supported;  // HCI ACL packet-type mask
  uint16_t btm_sco_pkt_types_supported;  // HCI (e)SCO packet-type mask

  uint8_t first_disabled_channel;  // AFH range; 0xFF: nothing disabled
  uint8_t last_disabled_channel;
  uint8_t bringup_abandoned;  // the bring-up failed or timed out; until the next reset
} tBTM_DEVCB;

// Device-control defaults, then the bring-up (from btm_init).
void btm_dev_init(void);
// Step 1 of the bring-up: flush the command queue, send HCI Reset.
void btm_dev_reset(void);
// Pending local-name, link-policy and RSSI reads are answered as failed;
// the inquiry database is reset.
void btm_db_reset(void);
// The controller is gone: device state 0, device status 1.
void btm_dev_absent(void);
uint8_t btm_get_hci_version(void);
// Bit 0 CVSD, bit 1 A-law, bit 2 u-law.
uint8_t btm_get_voice_coding_support(void);

#ifdef __cplusplus
}
#endif
