// The A2DP HAL's inner entries: the per-peer state machines on the BTIF
// task, the A/V layer's two callbacks on the stack task, the lookups the
// AVRCP HAL shares, and the event names of its logs.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "a2dp_codec_api.h"
#include "bt_status.h"
#include "bt_types.h"
#include "bta_av_api.h"
#include "gki.h"

#ifdef __cplusplus
extern "C" {
#endif

// The HAL's own events, beside the A/V layer's 0..21.
#define BTIF_AV_CONNECT_REQ_EVT 24
#define BTIF_AV_DISCONNECT_REQ_EVT 25
#define BTIF_AV_START_STREAM_REQ_EVT 26
#define BTIF_AV_STOP_STREAM_REQ_EVT 27
#define BTIF_AV_SUSPEND_STREAM_REQ_EVT 28
#define BTIF_AV_SINK_CONFIG_REQ_EVT 29
#define BTIF_AV_CLEANUP_REQ_EVT 30

// States of a peer block.
#define BTIF_AV_STATE_IDLE 0
#define BTIF_AV_STATE_OPENING 1
#define BTIF_AV_STATE_OPENED 2
#define BTIF_AV_STATE_STARTED 3
#define BTIF_AV_STATE_CLOSING 4

// No peer in focus, no AVRCP channel.
#define BTIF_AV_NO_FOCUS 255

// Event 24's data.
typedef struct {
  BD_ADDR target_bda;
  uint16_t uuid;
} btif_av_connect_req_t;

// Event 29's data, built on the stack task from the negotiated codec.
typedef struct {
  BD_ADDR peer_bd;
  tA2DP_CODEC_INFO codec_info;
  int32_t sample_rate;
  int32_t channel_count;
} btif_av_sink_config_req_t;

// The single entry on the BTIF task for every A/V and HAL event.
void btif_av_handle_event(uint16_t event, char *p_param);
// The A/V layer's callbacks (stack task).
void bte_av_callback(tBTA_AV_EVT event, tBTA_AV *p_data);
void bte_av_media_callback(tBTA_AV_EVT event, void *p_data, const uint8_t *p_addr);
// Copies an event record for the hand-over; an AVRCP message's data, record
// and vendor or browse bytes are duplicated and freed after dispatch.
void btif_av_event_deep_copy(uint16_t event, char *p_dest, char *p_src);
// Hands an event with `length` bytes of data to the BTIF task.
bt_status_code_t btif_dispatch_sm_event(uint16_t event, void *p_data, int length);

// Lookups: the block's index or -1. With dump set, the used blocks are
// logged first.
int btif_av_bdaddr_to_idx(const BD_ADDR bd_addr, bool dump);
int btif_av_alloc_idx(const BD_ADDR bd_addr);
int btif_av_handle_to_idx(uint8_t handle, bool dump);
int btif_rc_handle_to_idx(uint8_t rc_handle, bool dump);
// 1 when any peer is in OPENED or STARTED.
bool btif_av_is_connected(void);
// A block's state (IDLE for an index out of range or without a machine),
// and the focused index (BTIF_AV_NO_FOCUS for none). Any thread.
int btif_av_get_peer_state(int index);
uint8_t btif_av_get_playing_idx(void);

const char *dump_av_sm_state_name(int state);
const char *dump_av_sm_event_name(int event);

// The two stack-task timers (for tests that let their time pass).
GKI_TIMER_ENTRY *btif_av_resume_timer_entry(void);
GKI_TIMER_ENTRY *btif_av_open_timer_entry(int index);

// The AVRCP HAL's entries that the A2DP state machine reaches.
void btif_rc_handler(tBTA_AV_EVT event, tBTA_AV *p_data);
void btif_rc_check_handle_pending_play(const uint8_t *peer_addr, bool open_ok);

#ifdef __cplusplus
}
#endif
