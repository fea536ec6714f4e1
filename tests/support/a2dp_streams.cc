/*
 * Turns sine tones into SBC frames or AAC LATM elements, and measures the tone in decoded PCM.
 * Each stream object encodes PCM from tone_pcm and stores the results; packets and reference PCM
 * are then made from what is stored, so encode has to come first. A running sample position
 * carries the wave on from one encode call to the next without a jump. The reference PCM comes
 * from a separate decoder, and read_tone gives the frequency and level of one channel. PCM held as
 * bytes is little-endian throughout.
 */
#include "a2dp_streams.h"

#include <fdk-aac/aacdecoder_lib.h>
#include <fdk-aac/aacenc_lib.h>

#include <cmath>
#include <cstring>

namespace qxtest {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Writes the low byte first whatever the host's byte order: -2 is 0xFFFE and becomes FE FF.
void put_le16(Bytes *out, int16_t v) {
  out->push_back(static_cast<uint8_t>(static_cast<uint16_t>(v)));
  out->push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
}

// `n` counts single values, not sample pairs, so callers multiply by the number of channels.
Bytes le_bytes(const int16_t *pcm, size_t n) {
  Bytes out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) put_le16(&out, pcm[i]);
  return out;
}

}  // namespace

// The buffer holds the header, `offset` filler bytes, then the payload. The filler stays 0xAA, so
// code that ignores the offset reads 0xAA instead of the payload. The length field has 16 bits,
// which limits the payload to 65535 bytes.
MediaPacket::MediaPacket(const Bytes &payload, uint16_t offset) : mem_(sizeof(BT_HDR) + offset + payload.size(), 0xAA) {
  BT_HDR *p = hdr();
  memset(p, 0, sizeof(*p));
  p->offset = offset;
  p->len = static_cast<uint16_t>(payload.size());
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) memcpy(mem_.data() + sizeof(BT_HDR) + offset, payload.data(), payload.size());
}

// The phase depends only on start + i, so a block from 0 to 127 and one starting at 128 join
// smoothly. The output is interleaved: channel 0 gets the left tone, any other the right one.
std::vector<int16_t> tone_pcm(const Tone &tone, int rate, int channels, size_t start, size_t samples) {
  std::vector<int16_t> out;
  out.reserve(samples * static_cast<size_t>(channels));
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(start + i) / rate;
    for (int ch = 0; ch < channels; ++ch) {
      const double hz = ch == 0 ? tone.left_hz : tone.right_hz;
      // The amplitude has to stay within 0 to 1, since 1 already reaches 32767, the top of the
      // 16-bit range.
      out.push_back(static_cast<int16_t>(std::lround(32767.0 * tone.amplitude * std::sin(2 * kPi * hz * t))));
    }
  }
  return out;
}

// Finds the frequency from the upward zero crossings, one per period of a clean tone. At 48000 Hz,
// 11 crossings spread over 480 samples give 10 * 48000 / 480 = 1000 Hz.
ToneReading read_tone(const int16_t *pcm, size_t samples, int channels, int channel, int rate) {
  double energy = 0;
  double first = -1, last = -1;
  size_t crossings = 0;
  for (size_t i = 0; i < samples; ++i) {
    const double v = pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    energy += v * v;
    if (i == 0) continue;
    const double prev = pcm[(i - 1) * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    // This test also makes v - prev greater than zero, so the division below is always defined.
    if (prev < 0 && v >= 0) {
      // Where the line between the two samples crosses zero.
      const double at = static_cast<double>(i - 1) + (-prev) / (v - prev);
      // -1 marks "none yet"; a real crossing lies at or after sample 0 and cannot be mistaken for
      // it.
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  ToneReading r{};
  // The level is the RMS value relative to full scale, so a sine of amplitude 0.5 reads about
  // 0.354. No samples give 0.
  r.level = samples != 0 ? std::sqrt(energy / static_cast<double>(samples)) / 32768.0 : 0;
  // Fewer than two crossings span no whole period, and the frequency is then given as 0.
  r.hz = crossings >= 2 ? static_cast<double>(crossings - 1) * rate / (last - first) : 0;
  return r;
}

// An odd last byte and an incomplete last group of channels are left out by the integer divisions.
ToneReading read_tone(const Bytes &pcm, int channels, int channel, int rate) {
  std::vector<int16_t> samples(pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  return read_tone(samples.data(), samples.size() / static_cast<size_t>(channels), channels, channel, rate);
}

// ---- SBC ----

int SbcConfig::rate() const {
  switch (frequency) {
    case SBC_FREQ_16000: return 16000;
    case SBC_FREQ_32000: return 32000;
    case SBC_FREQ_44100: return 44100;
    default: return 48000;
  }
}

int SbcConfig::channels() const { return mode == SBC_MODE_MONO ? 1 : 2; }

int SbcConfig::subband_count() const { return subbands == SBC_SB_4 ? 4 : 8; }

// The codes 0 to 3 stand for 4, 8, 12 and 16 blocks.
int SbcConfig::block_count() const { return 4 * (blocks + 1); }

// Builds the codec information in the layout of kSbc44. For 44.1 kHz, joint stereo, 16 blocks, 8
// subbands and loudness, byte 3 is 0x20 | 0x01 = 0x21 and byte 4 is 0x10 | 0x04 | 0x01 = 0x15.
std::array<uint8_t, 20> SbcConfig::codec_info() const {
  static const uint8_t kFreq[] = {0x80, 0x40, 0x20, 0x10};  // by SBC_FREQ_*
  static const uint8_t kMode[] = {0x08, 0x04, 0x02, 0x01};  // by SBC_MODE_*
  static const uint8_t kBlocks[] = {0x80, 0x40, 0x20, 0x10};  // by SBC_BLK_*
  std::array<uint8_t, 20> info{};
  // The length does not count itself: it covers bytes 1 to 6, and the rest of the array stays
  // zero.
  info[0] = 6;
  info[1] = 0;
  info[2] = 0;
  info[3] = static_cast<uint8_t>(kFreq[frequency & 3] | kMode[mode & 3]);
  info[4] = static_cast<uint8_t>(kBlocks[blocks & 3] | (subbands == SBC_SB_4 ? 0x08 : 0x04) |
                                 (allocation == SBC_AM_SNR ? 0x02 : 0x01));
  // The same value serves as the lowest and the highest bitpool, so the range allows just the one
  // the encoder uses.
  info[5] = bitpool;
  info[6] = bitpool;
  return info;
}

SbcStream::SbcStream(const SbcConfig &config) : config_(config) {
  sbc_init(&encoder_, 0);
  // The settings follow sbc_init because it puts defaults into these fields.
  encoder_.frequency = config.frequency;
  encoder_.mode = config.mode;
  encoder_.subbands = config.subbands;
  encoder_.blocks = config.blocks;
  encoder_.allocation = config.allocation;
  encoder_.bitpool = config.bitpool;
  encoder_.endian = SBC_LE;
}

SbcStream::~SbcStream() { sbc_finish(&encoder_); }

// Appends `count` frames. On failure the frames made so far are kept, and the sample position has
// moved on only for those.
bool SbcStream::encode(size_t count, const Tone &tone) {
  const size_t samples = static_cast<size_t>(config_.frame_samples());
  for (size_t n = 0; n < count; ++n) {
    const Bytes pcm = le_bytes(tone_pcm(tone, config_.rate(), config_.channels(), next_sample_, samples).data(),
                               samples * static_cast<size_t>(config_.channels()));
    // The configuration and libsbc must agree on the input for one frame: 16 blocks of 8 subbands
    // in stereo take 128 * 2 * 2 = 512 bytes.
    if (sbc_get_codesize(&encoder_) != pcm.size()) return false;
    Bytes frame(1024);
    ssize_t written = 0;
    const ssize_t used = sbc_encode(&encoder_, pcm.data(), pcm.size(), frame.data(), frame.size(), &written);
    if (used != static_cast<ssize_t>(pcm.size()) || written <= 0) return false;
    frame.resize(static_cast<size_t>(written));
    frames_.push_back(frame);
    next_sample_ += samples;
  }
  return true;
}

// The header's frame count comes from `announced`, not from `count`, so a test can make the two
// disagree. Only its low four bits are kept: 17 is sent as 1. Frames past the end of the stored
// ones are left out.
Bytes SbcStream::payload(size_t first, size_t count, size_t announced) const {
  Bytes out{static_cast<uint8_t>(announced & 0x0F)};
  for (size_t i = first; i < first + count && i < frames_.size(); ++i)
    out.insert(out.end(), frames_[i].begin(), frames_[i].end());
  return out;
}

// One decoder runs through all the frames in order, because SBC's synthesis filter carries state
// from one frame into the next.
std::vector<Bytes> SbcStream::reference_pcm() const {
  sbc_t decoder{};
  sbc_init(&decoder, 0);
  decoder.endian = SBC_LE;
  std::vector<Bytes> out;
  for (const Bytes &frame : frames_) {
    Bytes pcm(4096);
    size_t written = 0;
    const ssize_t used = sbc_decode(&decoder, frame.data(), frame.size(), pcm.data(), pcm.size(), &written);
    // A frame that fails to decode leaves an empty entry, so the indexes still match those of
    // frames_.
    pcm.resize(used > 0 ? written : 0);
    out.push_back(pcm);
  }
  sbc_finish(&decoder);
  return out;
}

// ---- AAC ----

AacLatmStream::AacLatmStream(const AacConfig &config) : config_(config) {
  HANDLE_AACENCODER enc = nullptr;
  if (aacEncOpen(&enc, 0, static_cast<UINT>(config.channels)) != AACENC_OK) return;
  // The chain stops at the first refusal. The closing aacEncEncode call without buffers makes the
  // encoder apply the parameters, so it has to come after them. A header period of 1 repeats the
  // stream's configuration in each element.
  bool ok = aacEncoder_SetParam(enc, AACENC_AOT, AOT_AAC_LC) == AACENC_OK &&
            aacEncoder_SetParam(enc, AACENC_SAMPLERATE, static_cast<UINT>(config.rate)) == AACENC_OK &&
            aacEncoder_SetParam(enc, AACENC_CHANNELMODE, config.channels == 1 ? MODE_1 : MODE_2) == AACENC_OK &&
            aacEncoder_SetParam(enc, AACENC_CHANNELORDER, 1) == AACENC_OK &&
            aacEncoder_SetParam(enc, AACENC_BITRATE, static_cast<UINT>(config.bitrate)) == AACENC_OK &&
            aacEncoder_SetParam(enc, AACENC_TRANSMUX, TT_MP4_LATM_MCP1) == AACENC_OK &&
            aacEncoder_SetParam(enc, AACENC_HEADER_PERIOD, 1) == AACENC_OK &&
            aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr) == AACENC_OK;
  if (!ok) {
    // encoder_ is not set on this path, so the handle has to be closed here; encode will then
    // return false.
    aacEncClose(&enc);
    return;
  }
  encoder_ = enc;
}

AacLatmStream::~AacLatmStream() {
  if (encoder_ != nullptr) {
    HANDLE_AACENCODER enc = static_cast<HANDLE_AACENCODER>(encoder_);
    aacEncClose(&enc);
  }
}

bool AacLatmStream::encode(size_t count, const Tone &tone) {
  if (encoder_ == nullptr) return false;
  HANDLE_AACENCODER enc = static_cast<HANDLE_AACENCODER>(encoder_);
  constexpr size_t kFrame = 1024;
  // A target for the total, so elements from earlier calls do not count towards this one.
  const size_t want = elements_.size() + count;
  // The encoder's delay: a few calls give no element yet.
  for (int calls = 0; elements_.size() < want; ++calls) {
    // Ends the loop if the encoder keeps giving nothing: with `count` 1 it may be called 18 times.
    if (calls > static_cast<int>(count) + 16) return false;
    std::vector<int16_t> pcm = tone_pcm(tone, config_.rate, config_.channels, next_sample_, kFrame);
    // Advances even when no element comes out, because the encoder has taken the samples in and
    // will use them later.
    next_sample_ += kFrame;
    void *in_ptr = pcm.data();
    INT in_id = IN_AUDIO_DATA, in_size = static_cast<INT>(pcm.size() * sizeof(int16_t)), in_el = sizeof(int16_t);
    AACENC_BufDesc in_desc{};
    in_desc.numBufs = 1;
    in_desc.bufs = &in_ptr;
    in_desc.bufferIdentifiers = &in_id;
    in_desc.bufSizes = &in_size;
    in_desc.bufElSizes = &in_el;
    Bytes out(8192);
    void *out_ptr = out.data();
    INT out_id = OUT_BITSTREAM_DATA, out_size = static_cast<INT>(out.size()), out_el = 1;
    AACENC_BufDesc out_desc{};
    out_desc.numBufs = 1;
    out_desc.bufs = &out_ptr;
    out_desc.bufferIdentifiers = &out_id;
    out_desc.bufSizes = &out_size;
    out_desc.bufElSizes = &out_el;
    AACENC_InArgs in_args{};
    // Counts the values of all channels: stereo gives 2048 here, while in_size is 4096 bytes.
    in_args.numInSamples = static_cast<INT>(pcm.size());
    AACENC_OutArgs out_args{};
    if (aacEncEncode(enc, &in_desc, &out_desc, &in_args, &out_args) != AACENC_OK) return false;
    if (out_args.numOutBytes > 0) {
      out.resize(static_cast<size_t>(out_args.numOutBytes));
      elements_.push_back(out);
    }
  }
  return true;
}

std::vector<Bytes> AacLatmStream::reference_pcm() const { return aac_decode_elements(elements_); }

// Returns one entry per decoded frame. Unlike the SBC reference it adds nothing for an element
// that yields no frame, so indexes need not match the elements.
std::vector<Bytes> aac_decode_elements(const std::vector<Bytes> &elements) {
  std::vector<Bytes> out;
  HANDLE_AACDECODER dec = aacDecoder_Open(TT_MP4_LATM_MCP1, 1);
  if (dec == nullptr) return out;
  std::vector<INT_PCM> pcm(16384);
  for (const Bytes &element : elements) {
    Bytes copy = element;
    UCHAR *p = copy.data();
    const UINT size = static_cast<UINT>(copy.size());
    UINT valid = size;
    // Stops at the first element the decoder will not take in and returns the frames decoded up to
    // there.
    if (aacDecoder_Fill(dec, &p, &size, &valid) != AAC_DEC_OK) break;
    // Decodes until the status is no longer AAC_DEC_OK, as it is once the decoder needs more
    // input.
    while (aacDecoder_DecodeFrame(dec, pcm.data(), static_cast<INT>(pcm.size()), 0) == AAC_DEC_OK) {
      const CStreamInfo *info = aacDecoder_GetStreamInfo(dec);
      // frameSize is per channel, so 1024 in stereo gives 2048 values. They are copied out because
      // the next decode overwrites pcm.
      out.push_back(le_bytes(pcm.data(), static_cast<size_t>(info->frameSize) * static_cast<size_t>(info->numChannels)));
    }
  }
  aacDecoder_Close(dec);
  return out;
}

}  // namespace qxtest
