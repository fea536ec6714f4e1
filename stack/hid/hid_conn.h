// The connection record both HID roles keep per host or device: the two
// HIDP channels, their configuration progress and the close reason.
#pragma once

#include <stdint.h>

#include "bt_types.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connection states.
#define HID_CONN_STATE_UNUSED 0
#define HID_CONN_STATE_CONNECTING_CTRL 1
#define HID_CONN_STATE_CONNECTING_INTR 2
#define HID_CONN_STATE_CONFIG 3
#define HID_CONN_STATE_CONNECTED 4
#define HID_CONN_STATE_DISCONNECTING 5
#define HID_CONN_STATE_SECURITY 6

// Connection flags.
#define HID_CONN_FLAGS_IS_ORIG 0x01
#define HID_CONN_FLAGS_HIS_CTRL_CFG_DONE 0x02
#define HID_CONN_FLAGS_MY_CTRL_CFG_DONE 0x04
#define HID_CONN_FLAGS_HIS_INTR_CFG_DONE 0x08
#define HID_CONN_FLAGS_MY_INTR_CFG_DONE 0x10
#define HID_CONN_FLAGS_ALL_CONFIGURED 0x1E
#define HID_CONN_FLAGS_CONGESTED 0x20

typedef struct {
  uint8_t conn_state;
  uint8_t conn_flags;
  uint8_t ctrl_id;  // identifier of the peer's control channel request
  uint16_t ctrl_cid;
  uint16_t intr_cid;
  uint16_t rem_mtu_size;
  uint16_t disc_reason;
  GKI_TIMER_ENTRY timer_entry;  // the host's repage timer
} tHID_CONN;

// Which of the record's channels `cid` is: 1 control, 2 interrupt, 0 none.
static inline uint8_t hid_conn_channel_of(const tHID_CONN *p_hcon, uint16_t cid) {
  if (cid == 0) return 0;
  if (cid == p_hcon->ctrl_cid) return 1;
  if (cid == p_hcon->intr_cid) return 2;
  return 0;
}

// Marks one side's configuration of a channel accepted; true when this
// completes the control channel's configuration both ways on a connection
// we originated, so that the interrupt channel is opened next (never for a
// reconfiguration of the open channel).
bool hid_conn_mark_configured(tHID_CONN *p_hcon, bool ctrl, bool ours);
// Forgets channel `cid` of the record.
void hid_conn_forget(tHID_CONN *p_hcon, uint16_t cid);
void hid_conn_set_congested(tHID_CONN *p_hcon, bool congested);

// One security registration of a role's channels.
typedef struct {
  bool is_originator;
  uint8_t service_id;
  bool secure;  // the given level, else none
  uint16_t psm;
  uint32_t chan;
} tHID_SEC_REG;
#define HID_SEC_REG_COUNT 6
// Registers the six in turn: 0, or the number (1-6) of the first that failed.
int hid_conn_register_security(const char *p_name, uint8_t sec_lvl, const tHID_SEC_REG regs[HID_SEC_REG_COUNT]);

// A new pool-2 buffer with room at offset 13 for HIDP header and data; null
// when none is free or `len` bytes would not fit.
BT_HDR *hid_conn_new_packet(uint16_t len);

// Takes the remote MTU the peer's configuration of a channel asks for: its
// MTU when present and at most `max_mtu`, else `max_mtu`; a reconfiguration
// of the channel that names none keeps the MTU the record has.
void hid_conn_take_remote_mtu(tHID_CONN *p_hcon, bool ctrl, bool mtu_present, uint16_t mtu, uint16_t max_mtu);

#ifdef __cplusplus
}
#endif
