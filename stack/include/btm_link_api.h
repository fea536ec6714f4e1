// The link manager's interface on an existing ACL link: the master/slave
// role, the connection link key, the link policy and supervision timeout,
// the one-shot link queries and the peer's version and features; and the
// power mode manager that combines the parties' wishes into one mode per
// link.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "btm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Role ----

#define BTM_ROLE_MASTER 0
#define BTM_ROLE_SLAVE 1
#define BTM_ROLE_UNDEFINED 0xFF

// BTM_SUCCESS with the link's role, or BTM_UNKNOWN_ADDR with 0xFF.
tBTM_RESULT BTM_GetRole(const BD_ADDR remote_bd_addr, uint8_t *p_role);
// Switches the link's role. The callback (may be NULL) gets a
// tBTM_ROLE_SWITCH_RESULT. BTM_SUCCESS already in that role (no callback),
// BTM_CMD_STARTED, BTM_BUSY, BTM_NO_RESOURCES (a SCO link is up or a command
// could not be sent), BTM_MODE_UNSUPPORTED (no local role switch),
// BTM_WRONG_MODE (the link could not be made active), BTM_UNKNOWN_ADDR.
tBTM_RESULT BTM_SwitchRole(const BD_ADDR remote_bd_addr, uint8_t new_role, tBTM_REPLY_CB *p_cb);
// Changes the connection link key; the callback gets a tBTM_CHG_KEY_RESULT.
tBTM_RESULT BTM_ChangeLinkKey(const BD_ADDR remote_bd_addr, tBTM_REPLY_CB *p_cb);

// ---- Link policy ----

#define BTM_LINK_POLICY_SWITCH 0x0001
#define BTM_LINK_POLICY_HOLD 0x0002
#define BTM_LINK_POLICY_SNIFF 0x0004
#define BTM_LINK_POLICY_PARK 0x0008

// Clears the bits the local controller lacks, stores the result as the
// default policy and writes it to the controller.
void BTM_SetDefaultLinkPolicy(uint16_t settings);
// Reads the link's policy; the callback gets a tBTM_LINK_POLICY_RESULT
// (status 10 on failure or after 3 seconds without an answer).
tBTM_RESULT BTM_ReadLinkPolicy(const BD_ADDR remote_bda, tBTM_REPLY_CB *p_cb);

// ---- Supervision timeout (slots of 0.625 ms) ----

// A supervision-timeout change callback (address, timeout).
typedef void(tBTM_LSTO_CB)(const BD_ADDR bd_addr, uint16_t timeout);

// The timeout new links start from (0, no supervision, is refused).
void BTM_SetDefaultLinkSuperTout(uint16_t timeout);
tBTM_RESULT BTM_GetLinkSuperTout(const BD_ADDR remote_bda, uint16_t *p_timeout);
// Stores the link's timeout and, as master, writes it: BTM_CMD_STARTED or
// BTM_NO_RESOURCES; as slave BTM_SUCCESS without writing. 0 (no
// supervision) is refused with BTM_ILLEGAL_VALUE.
tBTM_RESULT BTM_SetLinkSuperTout(const BD_ADDR remote_bda, uint16_t timeout);
tBTM_RESULT BTM_RegForLstoEvt(tBTM_LSTO_CB *p_cback);

// ---- Link queries: each callback gets a tBTM_LINK_READING ----

tBTM_RESULT BTM_ReadRSSI(const BD_ADDR remote_bda, tBTM_REPLY_CB *p_cb);
tBTM_RESULT BTM_ReadLinkQuality(const BD_ADDR remote_bda, tBTM_REPLY_CB *p_cb);
tBTM_RESULT BTM_ReadTxPower(const BD_ADDR remote_bda, uint8_t transport, tBTM_REPLY_CB *p_cb);

// What the QoS callback gets: the flow settings (flow direction and
// token bucket size 0), the connection handle and the HCI status.
typedef struct {
  tBTM_QOS_SPEC flow;
  uint16_t handle;
  uint8_t status;
} tBTM_QOS_SETUP_RESULT;

// Sends a Flow Specification (incoming) for the link; the callback (kept
// for later completions too) gets a tBTM_QOS_SETUP_RESULT.
tBTM_RESULT BTM_SetQoS(const BD_ADDR bd, const tBTM_QOS_SPEC *p_flow, tBTM_REPLY_CB *p_cb);

// ---- The peer's version and features ----

// These two may be called on any thread: they read what the stack task
// published of its links, not the link records.
// Each out argument may be NULL. BTM_SUCCESS, or BTM_UNKNOWN_ADDR without a
// link; the version is 0 until the peer's has been read.
tBTM_RESULT BTM_ReadRemoteVersion(const BD_ADDR addr, uint8_t *lmp_version, uint16_t *manufacturer,
                                  uint16_t *lmp_sub_version);
// The security flags of the device record of a peer with a link: the low
// byte for BR/EDR, the high byte otherwise. False without a link or record.
bool BTM_GetLinkSecurityFlags(const BD_ADDR bd_addr, uint8_t *p_sec_flags, tBT_TRANSPORT transport);
// Page 0 of the peer's feature pages (pages 0 to 2 follow each other); NULL
// without a link.
uint8_t *BTM_ReadRemoteFeatures(const BD_ADDR addr);
uint8_t *BTM_ReadAllRemoteFeatures(const BD_ADDR addr);
// Pages 0 to 2; NULL for a higher page or without a link.
uint8_t *BTM_ReadRemoteExtendedFeatures(const BD_ADDR addr, uint8_t page_number);
uint8_t BTM_ReadNumberRemoteFeaturesPages(const BD_ADDR addr);
// 0 without a link.
uint16_t BTM_ReadClockOffset(const BD_ADDR remote_bda);

// ---- Power modes ----

#define BTM_PM_MD_ACTIVE 0
#define BTM_PM_MD_HOLD 1
#define BTM_PM_MD_SNIFF 2
#define BTM_PM_MD_PARK 3
#define BTM_PM_MD_FORCE 0x10  // this request wins over any combination

// Status values given to tBTM_PM_NOTIFY beside the modes 0 to 3.
#define BTM_PM_STS_PENDING 5  // the mode command was accepted
#define BTM_PM_STS_ERROR 6    // refused, unanswered, or the device was reset (value 12)

// A power-mode request (10 bytes); attempt and timeout are for sniff only.
typedef struct {
  uint16_t max;
  uint16_t min;
  uint16_t attempt;
  uint16_t timeout;
  uint8_t mode;  // BTM_PM_MD_*, possibly with BTM_PM_MD_FORCE
  uint8_t spare;
} tBTM_PM_SETTINGS;

// A party's mode-change callback: (address, status, value, HCI status).
typedef void(tBTM_PM_NOTIFY)(const BD_ADDR p_bda, uint8_t status, uint16_t value, uint8_t hci_status);

// Registration mask bits.
#define BTM_PM_REG_SET 0x01     // the party's requests take part in the combination
#define BTM_PM_REG_NOTIF 0x02   // the party gets status callbacks
#define BTM_PM_DEREG 0x04       // frees the registration *p_pm_id
#define BTM_PM_SET_ONLY_ID 0x80 // the party that only sets modes

// BTM_SUCCESS with the registration in *p_pm_id (0 or 1), BTM_NO_RESOURCES
// (none free), BTM_ILLEGAL_VALUE.
tBTM_RESULT BTM_PmRegister(uint8_t mask, uint8_t *p_pm_id, tBTM_PM_NOTIFY *p_cb);
// BTM_SUCCESS nothing to change, BTM_CMD_STARTED, BTM_NO_RESOURCES,
// BTM_MODE_UNSUPPORTED, BTM_ILLEGAL_VALUE (no settings), BTM_UNKNOWN_ADDR,
// BTM_CMD_STORED (sent later). An id above 1 is the set-only party.
tBTM_RESULT BTM_SetPowerMode(uint8_t pm_id, const BD_ADDR remote_bda, const tBTM_PM_SETTINGS *p_mode);
// BTM_SUCCESS with the link's state (a mode, 5 while a mode change is
// awaited, bit 0x80 while a request is stored), or BTM_UNKNOWN_ADDR.
tBTM_RESULT BTM_ReadPowerMode(const BD_ADDR remote_bda, uint8_t *p_mode);
// Sniff subrating is not supported: BTM_ILLEGAL_ACTION.
tBTM_RESULT BTM_SetSsrParams(const BD_ADDR remote_bda, uint16_t max_lat, uint16_t min_rmt_to, uint16_t min_loc_to);
bool BTM_IsPowerManagerOn(void);

#define BTM_CONTRL_ACTIVE 1  // at least one ACL link
#define BTM_CONTRL_SCAN 2    // paging or inquiring
#define BTM_CONTRL_IDLE 3
uint8_t BTM_PM_ReadControllerState(void);

#ifdef __cplusplus
}
#endif
