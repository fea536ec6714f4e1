// L2CAP's link services and entry points: those the stack task calls, and
// those the link manager and the HCI layer call on link events (addresses
// most significant byte first, handles masked to 12 bits). L2CAP's own
// internals stay in stack/l2cap/l2c_int.h.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Clears the L2CAP control block and sets its start values.
void l2c_init(void);
// The stack task ends: every link goes with its channels, and every packet
// L2CAP holds goes back to the pools. Nothing is sent and no user is told.
void l2c_release_all(void);
// Expiry handler of the timer types 2, 3, 4, 78 and 79.
void l2c_process_timeout(GKI_TIMER_ENTRY *p_tle);
// Received ACL data; L2CAP owns the buffer.
void l2c_rcv_acl_data(BT_HDR *p_msg);
// The rest of a partly sent ACL packet, handed back by the HCI transport;
// L2CAP owns the buffer.
void l2c_link_segments_xmitted(BT_HDR *p_msg);

// An incoming ACL Connection Request: L2CAP accepts or rejects it; true
// when it accepted.
bool l2c_link_hci_conn_req(const BD_ADDR bd_addr);
void l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t *p_bda);
// True when the handle was an ACL link L2CAP knows.
bool l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason);
void l2c_link_role_changed(const uint8_t *bd_addr, uint8_t new_role, uint8_t hci_status);
// p: num_handles(1) {handle(2) completed(2)} x num_handles, len bytes
void l2c_link_process_num_completed_pkts(uint8_t *p, uint8_t len);
void l2c_pin_code_request(const uint8_t *bd_addr);
void l2c_link_hci_qos_violation(uint16_t handle);
// Fills at most 63 (handle, received packets) pairs; returns their number.
uint8_t l2c_link_pkts_rcvd(uint16_t *num_pkts, uint16_t *handles);

// ---- Links for dedicated bonding (the link manager's pairing) ----
// L2CAP's link and channel control blocks; outside L2CAP only a link's
// state is read.
typedef struct t_l2c_linkcb tL2C_LCB;
typedef struct t_l2c_ccb tL2C_CCB;
#define LST_DISCONNECTED 0
#define LST_CONNECTING 3
#define LST_CONNECTED 4
#define LST_DISCONNECTING 5
// The link to the peer, or NULL.
tL2C_LCB *l2cu_find_lcb_by_bd_addr(const BD_ADDR p_bd_addr, uint8_t transport);
// A new link record for the peer; NULL when all 7 are in use.
tL2C_LCB *l2cu_allocate_lcb(const BD_ADDR bd_addr, bool is_bonding, uint8_t transport);
// Starts the link (Create Connection); false when it could not be sent.
bool l2cu_create_conn(tL2C_LCB *p_lcb, uint8_t transport);
void l2cu_release_lcb(tL2C_LCB *p_lcb);
uint8_t l2cu_link_state(const tL2C_LCB *p_lcb);
// Marks the peer's link as bonding: it stays up without channels.
void l2cu_update_lcb_4_bonding(const BD_ADDR bd_addr, bool is_bonding);
// The bonding on the link ended: it is dropped once idle. True when the
// link timer took over.
bool l2cu_start_post_bond_timer(uint16_t handle);

// The peer's features are known: security checks held back for them run
// again.
void l2cu_resubmit_pending_sec_req(const BD_ADDR bd_addr);
// Controller reset: every link is dropped.
void l2cu_device_reset(void);
// The controller's number of ACL buffers (Read Buffer Size).
void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs);
// Whether non-flushable packet boundaries are used.
void l2cu_set_non_flushable_pbf(bool is_supported);

// Sends what the link (NULL: every link) may send now; p_ccb and p_buf may
// be NULL.
void l2c_link_check_send_pkts(tL2C_LCB *p_lcb, tL2C_CCB *p_ccb, BT_HDR *p_buf);

#ifdef __cplusplus
}
#endif
