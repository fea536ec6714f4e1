/*
 * Sets up an ALSA configuration whose file devices write into a temporary directory, and reads
 * those files back as 16-bit samples. The constructor writes the configuration and points the
 * environment at it, so an AlsaWorld must exist before the code under test opens a device. Both
 * readers load the whole file and share one little-endian sample decoder.
 */
#include "alsa_world.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qxtest {
namespace {

constexpr const char *kStockConfig = "/usr/share/alsa/alsa.conf";

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le32(const std::string &s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

uint16_t le16(const std::string &s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

std::vector<int16_t> samples_of(const std::string &bytes, size_t from) {
  std::vector<int16_t> out;
  // An odd trailing byte is dropped, and a start at or past the end gives no samples.
  for (size_t i = from; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<int16_t>(le16(bytes, i)));
  return out;
}

}  // namespace

WavFile read_wav(const std::string &path) {
  WavFile wav;
  const std::string s = read_all(path);
  if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0) return wav;
  size_t at = 12;
  while (at + 8 <= s.size()) {
    const std::string id = s.substr(at, 4);
    const uint32_t size = le32(s, at + 4);
    if (id == "fmt " && at + 8 + 16 <= s.size()) {
      // Skips the 8-byte chunk header and the 2-byte format tag: with the chunk at 12, channels
      // sit at 22 and the rate at 24.
      wav.channels = le16(s, at + 10);
      wav.rate = le32(s, at + 12);
    } else if (id == "data") {
      // Samples run to the end of the file, whatever size the chunk states.
      wav.samples = samples_of(s, at + 8);
      // Holds only when a format chunk came before the data.
      wav.ok = wav.channels != 0;
      return wav;
    }
    at += 8 + size;
  }
  return wav;
}

std::vector<int16_t> read_samples(const std::string &path) { return samples_of(read_all(path), 0); }

AlsaWorld::AlsaWorld() {
  const std::string config = "pcm.qxtest_null { type null }\n"
                             "pcm.qxtest_wav { type file slave.pcm null file \"" + wav_path() + "\" format wav }\n"
                             "pcm.qxtest_raw { type file slave.pcm null file \"" + raw_path() + "\" format raw }\n";
  const std::string file = dir_.write("asoundrc", config);
  setenv("ALSA_CONFIG_PATH", (std::string(kStockConfig) + ":" + file).c_str(), 1);
  // The next open reads the configuration again, with this world's files.
  snd_config_update_free_global();
}

AlsaWorld::~AlsaWorld() {
  // Runs before dir_ is destroyed, so the variable stops naming the file first.
  unsetenv("ALSA_CONFIG_PATH");
  snd_config_update_free_global();
}

}  // namespace qxtest
