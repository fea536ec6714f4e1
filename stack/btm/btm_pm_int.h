// The link manager's power-mode area: per ACL link the parties' requested
// modes and the link's state, the parties' registrations, the one mode
// command outstanding for all links, and the watch over an accepted mode
// command whose Mode Change is awaited.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "btm_api.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTM_PM_MAX_LINKS 7      // indexed like the ACL link records
#define BTM_PM_NUM_REGS 3       // registrations 0 and 1, and the set-only party
#define BTM_PM_SET_ONLY_IDX 2   // the set-only party's registration and request slot
#define BTM_PM_NO_LINK BTM_PM_MAX_LINKS

// Link states beside the modes 0 to 3.
#define BTM_PM_ST_PENDING 5      // a mode command was accepted; its Mode Change is awaited
#define BTM_PM_STORED_MASK 0x80  // a request was stored while another link's command was outstanding

// Parameters of the type-9 timer entries that watch an awaited Mode Change:
// this value plus the link's index.
#define BTM_PM_TIMER_MODE_CHANGE 0x90
#define BTM_PM_IS_MODE_CHANGE_TIMER(param) \
  ((param) >= BTM_PM_TIMER_MODE_CHANGE && (param) < BTM_PM_TIMER_MODE_CHANGE + BTM_PM_MAX_LINKS)
// How long a Mode Change is awaited: the HCI command timeout.
#define BTM_PM_MODE_CHANGE_TIMEOUT_S 8

// One link's power-mode record.
typedef struct {
  tBTM_PM_SETTINGS req_mode[BTM_PM_NUM_REGS];  // per registration, and the set-only party
  uint16_t interval;  // reported by the last Mode Change
  uint8_t state;      // BTM_PM_MD_*, BTM_PM_ST_PENDING, with BTM_PM_STORED_MASK
  uint8_t chg_ind;    // return to active first, or re-evaluate the combination
  uint8_t set_only_stored;  // the set-only party's stored request still waits to be served
} tBTM_PM_MCB;

typedef struct {
  tBTM_PM_NOTIFY *cback;
  uint8_t mask;  // BTM_PM_REG_SET | BTM_PM_REG_NOTIF; 0 free
} tBTM_PM_RCB;

// A link's accepted mode command whose Mode Change is awaited. Each link
// has its own: after one link's command is accepted another link's may be
// sent and accepted before the first Mode Change comes.
typedef struct {
  GKI_TIMER_ENTRY timer;
  uint8_t waiting;    // the timer runs
  uint8_t id;         // the party that asked
  uint8_t old_state;  // restored when no Mode Change comes
} tBTM_PM_WAIT;

typedef struct {
  tBTM_PM_MCB pm_mode_db[BTM_PM_MAX_LINKS];
  tBTM_PM_RCB pm_reg_db[BTM_PM_NUM_REGS];
  uint8_t pm_pend_link;  // link whose mode command is outstanding; BTM_PM_NO_LINK none
  uint8_t pm_pend_id;    // the party that caused it

  tBTM_PM_WAIT pm_wait[BTM_PM_MAX_LINKS];  // per link, indexed like pm_mode_db
} tBTM_PM_CB;

// Clears the power-mode area: no registrations, no command pending (from
// btm_init).
void btm_pm_init(void);
// Frees the power-mode registrations and forgets the pending command
// (controller reset).
void btm_pm_reset(void);
// A new ACL link at index `ind` of the ACL records: its power-mode record
// starts cleared (active mode).
void btm_pm_sm_alloc(uint8_t ind);
// Index of the in-use ACL link record for the address; BTM_PM_NO_LINK.
uint8_t btm_pm_find_acl_ind(const BD_ADDR remote_bda);
// No Mode Change came for the accepted mode command of the link at index
// `ind` (type-9 timer entry BTM_PM_TIMER_MODE_CHANGE + ind).
void btm_pm_mode_change_timeout(uint8_t ind);

#ifdef __cplusplus
}
#endif
