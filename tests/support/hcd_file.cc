/*
 * Builds patch records and turns them into two forms: hcd_bytes lays them end to end for a file,
 * which write_hcd stores through a TempDir, and hcd_record_packet makes the H4 command for one
 * record.
 */
#include "hcd_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "byte_cursor.h"

namespace qxtest {

Bytes hcd_bytes(const std::vector<HcdRecord> &records) {
  // The exact size is summed first because the writer fills a fixed buffer: 12 parameter bytes
  // take 15. Parameters must fit a one-byte length, so 255 at most.
  size_t total = 0;
  for (const auto &r : records) total += 3 + r.params.size();
  Bytes out(total);
  qx::ByteWriter w(out.data(), out.size());
  for (const auto &r : records) {
    // opcode(2) len(1) params
    w.write_le16(r.opcode);
    w.write_u8(static_cast<uint8_t>(r.params.size()));
    w.write_bytes(r.params.data(), r.params.size());
  }
  return out;
}

std::vector<HcdRecord> sample_patch(int writes) {
  std::vector<HcdRecord> records;
  for (int i = 0; i < writes; ++i) {
    // address(4, little-endian) data
    uint32_t address = 0x00085D00u + static_cast<uint32_t>(i) * 0x10u;
    // For i = 1 the address 0x00085D10 becomes 10 5D 08 00, and the data starts at 0xA8.
    Bytes params = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                    static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
    for (int j = 0; j < 8; ++j) params.push_back(static_cast<uint8_t>(0xA0 + i * 8 + j));
    records.push_back({kHcdWriteRam, params});
  }
  records.push_back({kHcdLaunchRam, {0xFF, 0xFF, 0xFF, 0xFF}});
  return records;
}

Bytes hcd_record_packet(const HcdRecord &record) { return h4::command(record.opcode, record.params); }

std::string write_hcd(const TempDir &dir, const std::string &name, const std::vector<HcdRecord> &records) {
  return dir.write_file(name, hcd_bytes(records));
}

}  // namespace qxtest
