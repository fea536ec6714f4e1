// The A2DP HAL's interface ("a2dp_sink", and "a2dp" for the source role that
// nothing here asks for): several phones connected as music sources at once,
// one of them in focus and heard. The product's callback table receives the
// connection, audio and configuration changes on the BTIF task and the
// decoded PCM on the media task.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Connection states of connection_state_cb; the reason is 0 except on
// DISCONNECTED, where it is a bt_status_code_t value.
#define BTAV_CONNECTION_STATE_DISCONNECTED 0
#define BTAV_CONNECTION_STATE_CONNECTING 1
#define BTAV_CONNECTION_STATE_CONNECTED 2
#define BTAV_CONNECTION_STATE_DISCONNECTING 3

// Audio states of audio_state_cb.
#define BTAV_AUDIO_STATE_REMOTE_SUSPEND 0        // a peer out of focus suspended
#define BTAV_AUDIO_STATE_STOPPED 1               // a peer out of focus stopped
#define BTAV_AUDIO_STATE_STARTED 2               // a peer out of focus streams
#define BTAV_AUDIO_STATE_FOCUS_STARTED 3         // the focused peer streams
#define BTAV_AUDIO_STATE_FOCUS_REMOTE_SUSPEND 4  // the focused peer suspended
#define BTAV_AUDIO_STATE_FOCUS_STOPPED 5         // the focused peer stopped or closed

// The most peers init takes.
#define BTIF_AV_MAX_PEERS 10

// The product's table.
typedef struct {
  size_t size;  // sizeof(bt_a2dp_callbacks_t)
  void (*connection_state_cb)(int state, const uint8_t *bd_addr, int reason);
  void (*audio_state_cb)(int state, const uint8_t *bd_addr);
  void (*audio_config_cb)(const uint8_t *bd_addr, int sample_rate, int channel_count);
  // 16-bit interleaved PCM, on the media task.
  void (*decoded_data_cb)(uint8_t *data, uint32_t len);
} bt_a2dp_callbacks_t;

// Both tables: init_sink / init_src, sink_connect_src / src_connect_sink,
// disconnect, cleanup_sink / cleanup_src, setfocus.
typedef struct {
  size_t size;  // sizeof(bt_a2dp_interface_t)
  // 0; 5 initialised already; 1 the media task did not start; 7 a peer
  // count outside 1..BTIF_AV_MAX_PEERS.
  int (*init)(const bt_a2dp_callbacks_t *callbacks, int max_peers);
  int (*connect)(const uint8_t *bd_addr);
  int (*disconnect)(const uint8_t *bd_addr);
  void (*cleanup)(void);
  // on 1 takes the focus for the peer, 0 hands it to another streaming peer.
  int (*setfocus)(const uint8_t *bd_addr, int on);
} bt_a2dp_interface_t;

#ifdef __cplusplus
}
#endif
