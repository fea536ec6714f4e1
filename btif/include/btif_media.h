// The media task (GKI task 2, "A2DP-MEDIA"): the bounded queue of received
// A2DP media packets, their decoding to PCM, the commands that steer it, the
// A2DP state machine's hooks, and the source role's command set (parameters
// and logs only: this system encodes and sends nothing).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "a2dp_codec_api.h"
#include "bt_types.h"
#include "bta_av_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Commands of the media task's mailbox 0 (the BT_HDR's event field).
enum {
  BTIF_MEDIA_START_AA_TX = 1,
  BTIF_MEDIA_STOP_AA_TX = 2,
  BTIF_MEDIA_AA_RX_RDY = 3,
  BTIF_MEDIA_UIPC_RX_RDY = 4,
  BTIF_MEDIA_SBC_ENC_INIT = 5,
  BTIF_MEDIA_SBC_ENC_UPDATE = 6,
  BTIF_MEDIA_SBC_DEC_INIT = 7,
  BTIF_MEDIA_VIDEO_DEC_INIT = 8,
  BTIF_MEDIA_FLUSH_AA_TX = 9,
  BTIF_MEDIA_FLUSH_AA_RX = 10,
  BTIF_MEDIA_AUDIO_FEEDING_INIT = 11,
  BTIF_MEDIA_AUDIO_RECEIVING_INIT = 12,
  BTIF_MEDIA_AUDIO_SINK_CFG_UPDATE = 13,
  BTIF_MEDIA_AUDIO_SINK_START_DECODING = 14,
  BTIF_MEDIA_AUDIO_SINK_STOP_DECODING = 15,
  BTIF_MEDIA_AUDIO_SINK_CLEAR_TRACK = 16,
};

// At most this many received packets wait for the decoder; decoding starts
// once this many are queued.
#define MAX_A2DP_SNK_DELAYED_PACKETS 54
#define BTIF_MEDIA_START_DECODING_PACKETS 5
// The largest transmit MTU.
#define BTIF_MEDIA_MAX_TX_MTU 4128

// The BT_HDR at the head of every command, spelt out so that the command's
// fields can follow it.
typedef struct {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
} tBTIF_MEDIA_HDR;

// A command message: the header, then the command's payload.
typedef struct {
  tBTIF_MEDIA_HDR hdr;
} btif_media_msg_t;

// 5: sampling-frequency code (0 16 kHz, 1 32 kHz, 2 44.1 kHz, 3 48 kHz),
// channel mode (0 mono, 1 dual, 2 stereo, 3 joint stereo), subbands,
// blocks, allocation method, peer MTU.
typedef struct {
  tBTIF_MEDIA_HDR hdr;
  uint16_t SamplingFreq;
  uint8_t ChannelMode;
  uint8_t NumOfSubBands;
  uint8_t NumOfBlocks;
  uint8_t AllocationMethod;
  uint16_t MtuSize;
} tBTIF_MEDIA_INIT_AUDIO;

// 6: the peer's smallest MTU and its bit-pool range.
typedef struct {
  tBTIF_MEDIA_HDR hdr;
  uint16_t MinMtuSize;
  uint8_t MaxBitPool;
  uint8_t MinBitPool;
} tBTIF_MEDIA_UPDATE_AUDIO;

// 11: how PCM reaches the encoder.
#define BTIF_MEDIA_FEEDING_FORMAT_PCM 5
typedef struct {
  tBTIF_MEDIA_HDR hdr;
  uint8_t feeding_mode;
  uint8_t format;
  uint16_t sampling_freq;
  uint16_t num_channel;
  uint8_t bit_per_sample;
} tBTIF_MEDIA_INIT_AUDIO_FEEDING;

// 13: the sink configuration to decode.
typedef struct {
  tBTIF_MEDIA_HDR hdr;
  tA2DP_CODEC_INFO codec_info;
} tBTIF_MEDIA_SINK_CFG_UPDATE;

// ---- Task control (BTIF task) ----
// 0 when the task runs; 1 when it already ran; the create failure otherwise.
int btif_a2dp_start_media_task(void);
// Ends the task and waits for its thread.
void btif_a2dp_stop_media_task(void);
void btif_media_task_init(void);
// The task's entry function.
int btif_media_task(void *p);
const char *dump_media_event(uint16_t event);

// ---- Command senders: 1 sent, 0 when no buffer could be had ----
bool btif_media_task_send_cmd_evt(uint16_t cmd);
bool btif_media_task_start_decoding_req(void);
bool btif_media_task_stop_decoding_req(void);
bool btif_media_task_clear_track(void);
bool btif_media_task_aa_rx_flush_req(void);
bool btif_reset_decoder(const uint8_t *p_codec_info);
bool btif_media_task_enc_init_req(const tBTIF_MEDIA_INIT_AUDIO *p_msg);
bool btif_media_task_enc_update_req(const tBTIF_MEDIA_UPDATE_AUDIO *p_msg);
bool btif_media_task_audio_feeding_init_req(const tBTIF_MEDIA_INIT_AUDIO_FEEDING *p_msg);
bool btif_media_task_start_aa_req(void);
bool btif_media_task_stop_aa_req(void);
bool btif_media_task_aa_tx_flush_req(void);

// ---- State-machine hooks (BTIF task) ----
void btif_a2dp_on_init(void);
void btif_a2dp_on_idle(void);
// The acknowledgement the caller is to send.
bool btif_a2dp_on_started(tBTA_AV_START *p_av, bool pending_start);
void btif_a2dp_on_suspended(tBTA_AV_SUSPEND *p_av);
void btif_a2dp_on_stopped(tBTA_AV_STOP *p_av);
void btif_a2dp_set_rx_flush(bool enable);
void btif_a2dp_set_tx_flush(bool enable);
void btif_a2dp_set_peer_sep(uint8_t sep);
void btif_a2dp_setup_codec(void);
void btif_a2dp_on_open(void);
void btif_a2dp_ack_fail(void);
// 0, or 12 (an output missing), 195 (no sample rate), 197 (no channel count).
int btif_a2dp_get_track_infos(const uint8_t *p_codec_info, int *p_sample_rate, int *p_channel_count);
// SBC sampling-frequency and channel-mode bits to Hz and channels; 0 unknown.
int btif_a2dp_get_track_frequency(uint8_t frequency);
int btif_a2dp_get_track_channel_count(uint8_t channeltype);

// ---- Data paths ----
// Stack task: queues a copy of a received media payload (the caller keeps
// and frees `p_pkt`); the number of queued packets.
uint8_t btif_media_sink_enque_buf(BT_HDR *p_pkt);
// The first buffer of the transmit queue, or null.
BT_HDR *btif_media_aa_readbuf(void);
// The decoders' PCM, on the media task.
void btif_a2dp_sink_on_decode_complete(uint8_t *data, uint32_t len);

// The A2DP HAL's hand-over of decoded PCM to the product: 0 delivered (or
// no slot), 1 no sink callbacks.
int btif_av_set_decoded_data(uint8_t *data, uint32_t len);

#ifdef __cplusplus
}
#endif
