// Firmware patch files for tests, and a temporary directory to keep them in.
//
// A patch file is a sequence of records, each an HCI command as sent:
// opcode(2, little-endian) len(1) params(len); the last one is Launch RAM.
#pragma once

#include "temp_dir.h"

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
// Writes a patch file made of `records` into `dir`; returns its path.
std::string write_hcd(const TempDir &dir, const std::string &name, const std::vector<HcdRecord> &records);


}  // namespace qxtest
