// Real ALSA without sound hardware: an ALSA configuration written into a
// temporary directory and put on ALSA_CONFIG_PATH after the stock one, naming
// a null device and file devices whose files lie in that directory. Reading
// the files back shows what an output played.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace qxtest {

struct WavFile {
  bool ok = false;
  unsigned channels = 0;
  unsigned rate = 0;
  std::vector<int16_t> samples;
};

// The samples and format of a WAVE file the file device wrote.
WavFile read_wav(const std::string &path);
// A raw S16_LE file as samples.
std::vector<int16_t> read_samples(const std::string &path);

class AlsaWorld {
 public:
  // Devices: "qxtest_null" (null), "qxtest_wav" (WAVE file wav_path()),
  // "qxtest_raw" (raw file raw_path()), both files over null.
  AlsaWorld();
  ~AlsaWorld();
  AlsaWorld(const AlsaWorld &) = delete;
  AlsaWorld &operator=(const AlsaWorld &) = delete;

  std::string wav_path() const { return dir_.file("out.wav"); }
  std::string raw_path() const { return dir_.file("out.raw"); }
  const TempDir &dir() const { return dir_; }
  // A PCM name no configuration defines.
  static constexpr const char *kNoSuchDevice = "qxtest_nosuch";

 private:
  TempDir dir_;
};

}  // namespace qxtest
