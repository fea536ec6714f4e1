// A2DP media made by the real encoders, for every test that streams audio:
// SBC frames from libsbc and AAC AudioMuxElements (LATM with the stream
// configuration in band, one per payload) from fdk-aac, encoded from a
// tone per channel. Each stream keeps every frame it made, and gives the
// libraries' own decoding of them for bit-exact comparison.
//
//   SbcStream sbc(SbcConfig{SBC_FREQ_44100, SBC_MODE_JOINT_STEREO, SBC_SB_8, SBC_BLK_16, SBC_AM_LOUDNESS, 53});
//   sbc.encode(30, Tone{440, 1000, 0.5});
//   Bytes payload = sbc.payload(0, 15);             // header byte (15) + frames 0..14
//   std::vector<Bytes> want = sbc.reference_pcm();  // one block per frame
//
//   AacLatmStream aac(AacConfig{44100, 2, 256000});
//   aac.encode(10, Tone{440, 1000, 0.5});
//   aac.elements()[0]                               // one AudioMuxElement
#pragma once

#include <sbc/sbc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bt_types.h"

namespace qxtest {

using Bytes = std::vector<uint8_t>;

// A media payload as the decoders get it: a BT_HDR whose data starts
// `offset` bytes in (where the RTP header was), in a buffer of exactly the
// header, the offset and the payload, so that a read past the payload
// shows.
class MediaPacket {
 public:
  explicit MediaPacket(const Bytes &payload, uint16_t offset = 12);
  BT_HDR *hdr() { return reinterpret_cast<BT_HDR *>(mem_.data()); }

 private:
  Bytes mem_;
};

// A sine per channel (the right one used only in stereo), as a fraction of
// full scale.
struct Tone {
  double left_hz;
  double right_hz;
  double amplitude;
};

// `samples` samples per channel of the tone from sample `start` on,
// interleaved 16-bit.
std::vector<int16_t> tone_pcm(const Tone &tone, int rate, int channels, size_t start, size_t samples);

// What one channel of interleaved 16-bit PCM holds: its RMS level as a
// fraction of full scale and its frequency from the zero crossings.
struct ToneReading {
  double level;
  double hz;
};
ToneReading read_tone(const int16_t *pcm, size_t samples, int channels, int channel, int rate);
// The same over PCM bytes (little-endian).
ToneReading read_tone(const Bytes &pcm, int channels, int channel, int rate);

// One SBC configuration in libsbc's codes (SBC_FREQ_*, SBC_MODE_*, SBC_SB_*,
// SBC_BLK_*, SBC_AM_*).
struct SbcConfig {
  uint8_t frequency;
  uint8_t mode;
  uint8_t subbands;
  uint8_t blocks;
  uint8_t allocation;
  uint8_t bitpool;

  int rate() const;
  int channels() const;
  int subband_count() const;
  int block_count() const;
  // Samples per channel in one frame.
  int frame_samples() const { return subband_count() * block_count(); }
  // PCM bytes of one decoded frame.
  size_t frame_pcm_bytes() const { return static_cast<size_t>(frame_samples()) * channels() * 2; }
  // The A2DP codec information element of this configuration (bit pool
  // `bitpool`..`bitpool`).
  std::array<uint8_t, 20> codec_info() const;
};

class SbcStream {
 public:
  explicit SbcStream(const SbcConfig &config);
  ~SbcStream();
  SbcStream(const SbcStream &) = delete;
  SbcStream &operator=(const SbcStream &) = delete;

  // Encodes `count` more frames of the tone, continuing where the last
  // ended; false when libsbc refused.
  bool encode(size_t count, const Tone &tone);
  const SbcConfig &config() const { return config_; }
  const std::vector<Bytes> &frames() const { return frames_; }
  // A media payload: the header byte (announcing `count` frames, or
  // `announced` when given) and frames first..first+count-1.
  Bytes payload(size_t first, size_t count) const { return payload(first, count, count); }
  Bytes payload(size_t first, size_t count, size_t announced) const;
  // libsbc's own decoding of every frame made, in order from frame 0 with a
  // fresh decoder: one PCM block per frame.
  std::vector<Bytes> reference_pcm() const;

 private:
  SbcConfig config_;
  sbc_t encoder_{};
  size_t next_sample_ = 0;
  std::vector<Bytes> frames_;
};

struct AacConfig {
  int rate;
  int channels;
  int bitrate;
};

class AacLatmStream {
 public:
  explicit AacLatmStream(const AacConfig &config);
  ~AacLatmStream();
  AacLatmStream(const AacLatmStream &) = delete;
  AacLatmStream &operator=(const AacLatmStream &) = delete;

  // Encodes until `count` more AudioMuxElements of the tone have come out
  // (1024 samples per channel each); false when fdk-aac refused.
  bool encode(size_t count, const Tone &tone);
  const AacConfig &config() const { return config_; }
  const std::vector<Bytes> &elements() const { return elements_; }
  // fdk-aac's own decoding of every element made, fed one by one in order
  // to a fresh decoder: one PCM block (little-endian bytes) per frame.
  std::vector<Bytes> reference_pcm() const;

 private:
  AacConfig config_;
  void *encoder_ = nullptr;
  size_t next_sample_ = 0;
  std::vector<Bytes> elements_;
};

// fdk-aac's decoding of AudioMuxElements fed one by one in order to a
// fresh decoder: one PCM block per frame.
std::vector<Bytes> aac_decode_elements(const std::vector<Bytes> &elements);

}  // namespace qxtest
