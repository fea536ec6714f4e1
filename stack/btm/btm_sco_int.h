// The link manager's SCO/eSCO area: three synchronous (voice) link slots,
// the default eSCO settings and the link manager's internal SCO hooks (the
// HCI event receivers are declared in btm_int.h).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "btm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTM_MAX_SCO_LINKS 3
#define BTM_INVALID_SCO_INDEX 0xFFFF
#define BTM_INVALID_SCO_DISC_REASON 0xFFFF

// Slot states.
#define SCO_ST_FREE 0
#define SCO_ST_LISTENING 1         // waiting for an incoming request
#define SCO_ST_W4_CONN_RSP 2       // an incoming request was shown to the owner
#define SCO_ST_CONNECTING 3        // request sent or accepted; waiting for the complete
#define SCO_ST_CONNECTED 4
#define SCO_ST_DISCONNECTING 5     // HCI Disconnect sent
#define SCO_ST_PEND_UNPARK 6       // waiting for the ACL link to leave sniff or park
#define SCO_ST_PEND_ROLECHANGE 7   // waiting for a role switch on the ACL link to end

// One synchronous link slot.
typedef struct {
  tBTM_ESCO_EVENT_CB *p_esco_cback;  // the owner's eSCO event callback
  tBTM_ESCO_SETTINGS esco_settings;  // settings of the link
  tBTM_ESCO_DATA esco_data;          // link data; holds the peer address
  tBTM_SCO_CB *p_conn_cb;
  tBTM_SCO_CB *p_disc_cb;
  uint16_t state;                    // SCO_ST_*
  uint16_t hci_handle;               // 0xFFFF none
  uint8_t is_orig;
  uint8_t rem_bd_known;
  // The owner removed the slot while its connection was under way: the link
  // is disconnected as soon as it comes up.
  uint8_t drop_on_connect;
} tSCO_CONN;

typedef struct {
  tBTM_SCO_IND_CBACK *app_sco_ind_cb;  // called when a request finds no slot
  tSCO_CONN sco_db[BTM_MAX_SCO_LINKS];
  tBTM_ESCO_SETTINGS def_esco_parms;
  uint16_t sco_disc_reason;            // last (e)SCO disconnect reason, 0xFFFF none
  uint8_t esco_supported;              // the local controller has eSCO packet types
  uint8_t desired_sco_mode;            // BTM_LINK_TYPE_SCO or BTM_LINK_TYPE_ESCO
} tSCO_CB;

// SCO defaults (from btm_init): no reason, default settings, eSCO desired.
void btm_sco_init(void);
// True when a connected SCO or eSCO link to the peer exists.
bool btm_is_sco_active_by_bdaddr(const BD_ADDR remote_bda);

// Answers the request shown on a slot: hci_status 0 accepts (with the
// settings, or the defaults when NULL), any other rejects with it.
void btm_esco_conn_rsp(uint16_t sco_inx, uint8_t hci_status, const BD_ADDR bda, const tBTM_ESCO_SETTINGS *p_parms);
// Sends the request for a new link on the ACL handle (Add SCO Connection
// without eSCO support, else Setup Synchronous Connection) and stores the
// packet types sent in *p_setup: BTM_CMD_STARTED, or BTM_NO_RESOURCES.
tBTM_RESULT btm_send_connect_request(uint16_t acl_handle, tBTM_ESCO_SETTINGS *p_setup);

// A role switch on the ACL link ended: a slot waiting for it sends its
// request.
void btm_sco_chk_pend_rolechange(uint16_t hci_handle);
// L2CAP is about to drop the ACL link: the peer's (e)SCO links are removed.
void btm_remove_sco_links(const BD_ADDR bda);
// The ACL link is gone (NULL: all links): the peer's slots are freed and
// their owners told.
void btm_sco_acl_removed(const uint8_t *bda);

// Without a caller in this system.
// The desired link type, and the default settings in *p_parms.
uint8_t btm_read_def_esco_mode(tBTM_ESCO_SETTINGS *p_parms);
void btm_accept_sco_link(uint16_t sco_inx, const tBTM_ESCO_SETTINGS *p_setup, tBTM_SCO_CB *p_conn_cb,
                         tBTM_SCO_CB *p_disc_cb);
void btm_reject_sco_link(uint16_t sco_inx);
// The index of the connected slot with that handle, else BTM_MAX_SCO_LINKS.
uint16_t btm_find_scb_by_handle(uint16_t hci_handle);
void btm_set_sco_ind_cback(tBTM_SCO_IND_CBACK *sco_ind_cb);
void btm_sco_flush_sco_data(uint16_t sco_inx);

#ifdef __cplusplus
}
#endif
