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
    Bytes params = {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                    static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
    for (int j = 0; j < 8; ++j) params.push_back(static_cast<uint8_t>(0xA0 + i * 8 + j));
    records.push_back({kHcdWriteRam, params});
  }
  records.push_back({kHcdLaunchRam, {0xFF, 0xFF, 0xFF, 0xFF}});
  return records;
}

Bytes hcd_record_packet(const HcdRecord &record) { return h4::command(record.opcode, record.params); }

TempDir::TempDir() {
  const char *root = getenv("QXBT_TEST_TMPDIR");
  std::string base = root && *root ? root : "/tmp";
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  std::string templ = base + "/rig.XXXXXX";
  if (mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write_file(const std::string &name, const Bytes &contents) const {
  if (path_.empty()) return "";
  std::string file = path_ + "/" + name;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "";
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return "";
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return file;
}

}  // namespace qxtest
