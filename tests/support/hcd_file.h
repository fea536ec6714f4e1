// Firmware patch files for tests, and a temporary directory to keep them in.
//
// A patch file is a sequence of records, each an HCI command as sent:
// opcode(2, little-endian) len(1) params(len); the last one is Launch RAM.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "h4_stream.h"

namespace qxtest {

struct HcdRecord {
  uint16_t opcode;
  Bytes params;
};

constexpr uint16_t kHcdWriteRam = 0xFC4C;
constexpr uint16_t kHcdLaunchRam = 0xFC4E;

// The file bytes of these records.
Bytes hcd_bytes(const std::vector<HcdRecord> &records);
// A small patch: `writes` Write RAM records of a few bytes each, then
// Launch RAM.
std::vector<HcdRecord> sample_patch(int writes = 3);
// The H4 command the stack sends for a record (type byte first).
Bytes hcd_record_packet(const HcdRecord &record);

// A directory under $QXBT_TEST_TMPDIR (or /tmp), removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  bool ok() const { return !path_.empty(); }
  // Writes a file in the directory and returns its path ("" on failure).
  std::string write_file(const std::string &name, const Bytes &contents) const;
  std::string write_hcd(const std::string &name, const std::vector<HcdRecord> &records) const {
    return write_file(name, hcd_bytes(records));
  }

 private:
  std::string path_;
};

}  // namespace qxtest
