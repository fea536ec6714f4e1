// Controller bring-up: each input is a patch file in the firmware directory
// and the controller's answers to the bring-up's commands. The vendor
// library is bound as at the HCI library's init (its configuration file may
// name the patch file) and started as by the preload (vendor op 1); a
// responder in place of the UART answers every command it sends with a
// Command Complete (or Command Status) of the same opcode, fed through the
// H4 receive path, until the bring-up ends.
//
//   flags(1) name_len(1) file_name(name_len) patch_len(2) patch(patch_len) answer*
//   flags: bit 0 the stack has no address; bit 1 the configuration names the
//          file (FwPatchFileName)
//   answer: status(1) len(1) return_parameters(len); len 255: a Command Status
//
// Answers the input does not hold are status 0 with no parameters. The
// bring-up must end exactly once, send the patch's records as the file holds
// them, close the file, and give every buffer back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bt_vendor_lib.h"
#include "bt_vendor_qx.h"
#include "fuzz_hci.h"
#include "fuzz_input.h"
#include "vendor.h"

namespace {

using qxfuzz::Bytes;
using qxfuzz::hci_fuzz_le16;

constexpr const char kConfFile[] = "/etc/bluetooth/tessomar_hw.conf";
constexpr const char kFirmwareDir[] = "/vendor/firmware";
constexpr const char kConfKey[] = "FwPatchFileName = ";
constexpr size_t kMaxConfLine = 255;
// The stack's address (most significant byte first).
constexpr std::array<uint8_t, 6> kStackAddr = {0x00, 0x1B, 0xDC, 0x07, 0x32, 0x10};
constexpr std::array<uint8_t, 6> kNoAddr = {};

constexpr uint16_t kReset = 0x0C03;
constexpr uint16_t kWriteBdAddr = 0xFC01;
constexpr uint16_t kDownloadMinidriver = 0xFC2E;
constexpr uint16_t kLaunchRam = 0xFC4E;
constexpr uint8_t kAnswerIsStatus = 0xFF;
// A Command Complete holds at most this many return parameters after its
// status: len(1) covers num_cmd(1) opcode(2) status(1) and them.
constexpr size_t kMaxReturn = 255 - 4;

std::string g_conf_path;
std::string g_firmware_dir;
std::vector<uint32_t> g_waits;

void fuzz_wait(uint32_t ms) { g_waits.push_back(ms); }

// Whether the process holds a descriptor of a file under `dir` (the
// sanitizers' own descriptors come and go, so none is counted).
bool holds_file_under(const std::string &dir) {
  DIR *fds = opendir("/proc/self/fd");
  qxfuzz::fuzz_check(fds != nullptr, "/proc/self/fd cannot be read");
  bool held = false;
  while (struct dirent *entry = readdir(fds)) {
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    held |= strncmp(target, dir.c_str(), dir.size()) == 0;
  }
  closedir(fds);
  return held;
}

// A little reader over the input that gives what is left, never more.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}
  uint8_t u8(uint8_t otherwise = 0) {
    if (left_ == 0) return otherwise;
    --left_;
    return *p_++;
  }
  Bytes bytes(size_t n) {
    n = std::min(n, left_);
    Bytes out(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return out;
  }

 private:
  const uint8_t *p_;
  size_t left_;
};

// A name the directory can hold: no '/' or NUL, not "." or "..", not empty.
std::string file_name_of(const Bytes &raw) {
  std::string name(raw.begin(), raw.end());
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  if (name == "." || name == "..") return {};
  return name;
}

// The records a download sends: opcode(2) len(1) params(len), whole ones
// only, up to and including Launch RAM.
std::vector<Bytes> patch_records(const Bytes &patch) {
  std::vector<Bytes> records;
  size_t at = 0;
  while (patch.size() - at >= 3) {
    size_t len = patch[at + 2];
    if (patch.size() - at - 3 < len) break;
    records.emplace_back(patch.begin() + static_cast<long>(at), patch.begin() + static_cast<long>(at + 3 + len));
    uint16_t opcode = hci_fuzz_le16(&patch[at]);
    at += 3 + len;
    if (opcode == kLaunchRam) break;
  }
  return records;
}

// Command Complete: 04 0E len num_cmd(1) opcode(2) status(1) return parameters
// Command Status:   04 0F 04 status(1) num_cmd(1) opcode(2)
Bytes answer_to(uint16_t opcode, Input &in) {
  uint8_t status = in.u8();
  uint8_t len = in.u8();
  uint8_t lo = static_cast<uint8_t>(opcode), hi = static_cast<uint8_t>(opcode >> 8);
  if (len == kAnswerIsStatus) return {4, 0x0F, 4, status, 1, lo, hi};
  Bytes ret = in.bytes(std::min<size_t>(len, kMaxReturn));
  Bytes event = {4, 0x0E, static_cast<uint8_t>(4 + ret.size()), 1, lo, hi, status};
  event.insert(event.end(), ret.begin(), ret.end());
  return event;
}

// After Download Minidriver come the patch's records in file order, and once
// they are all through, the reset at the boot speed. Returns where the
// records stand in `sent`: [first, end); empty without a download.
std::pair<size_t, size_t> check_download(const std::vector<Bytes> &sent, const std::vector<Bytes> &records) {
  auto minidriver = std::find_if(sent.begin(), sent.end(),
                                 [](const Bytes &c) { return hci_fuzz_le16(c.data()) == kDownloadMinidriver; });
  if (minidriver == sent.end()) return {0, 0};
  size_t first = static_cast<size_t>(minidriver - sent.begin()) + 1;
  size_t matched = 0;
  while (first + matched < sent.size() && matched < records.size() && sent[first + matched] == records[matched])
    ++matched;
  if (first + matched < sent.size()) {
    qxfuzz::fuzz_check(matched == records.size(), "a command sent in place of the next patch record");
    qxfuzz::fuzz_check(hci_fuzz_le16(sent[first + matched].data()) == kReset, "the download was not followed by a reset");
  }
  return {first, first + matched};
}

void check_chip_name() {
  const char *name = hw_chip_name();
  size_t len = strnlen(name, 32);
  qxfuzz::fuzz_check(len < 32, "the chip name is not terminated within its 32 bytes");
  qxfuzz::fuzz_check(len == 0 || strcmp(name, "UNKNOWN") == 0 || strncmp(name, "BCM", 3) == 0,
                     "a chip name that neither starts with BCM nor is UNKNOWN");
  for (size_t i = 0; i < len; ++i)
    qxfuzz::fuzz_check(name[i] < 'a' || name[i] > 'z', "a chip name with lower-case letters");
  uint32_t timeout = 0;
  vendor_send_command(BT_VND_OP_GET_LPM_IDLE_TIMEOUT, &timeout);
  uint32_t expected = strstr(name, "BCM4325") != nullptr ? 125 : strstr(name, "BCM4358") != nullptr ? 250 : 1500;
  qxfuzz::fuzz_check(timeout == expected, "the idle timeout does not follow the chip name");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::hci_fuzz_setup();
  g_conf_path = qxfuzz::fuzz_root_path(kConfFile);
  g_firmware_dir = qxfuzz::fuzz_dir() + kFirmwareDir;
  qxfuzz::fuzz_check(mkdir((qxfuzz::fuzz_dir() + "/vendor").c_str(), 0700) == 0 &&
                         mkdir(g_firmware_dir.c_str(), 0700) == 0,
                     "the firmware directory cannot be made");
  hw_config_set_wait_for_test(fuzz_wait);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  uint8_t flags = in.u8();
  const std::string file_name = file_name_of(in.bytes(in.u8()));
  size_t patch_len = in.u8();
  patch_len |= static_cast<size_t>(in.u8()) << 8;
  const Bytes patch = in.bytes(patch_len);
  const bool no_addr = (flags & 1) != 0;
  // The configuration file names the patch file only when the name is one
  // token of a line that fits (its own fuzz target reads other lines).
  const bool configured = (flags & 2) != 0 && !file_name.empty() &&
                          file_name.find_first_of(" =\t\r\n") == std::string::npos &&
                          file_name.size() <= kMaxConfLine - strlen(kConfKey);

  std::string patch_path;
  if (!file_name.empty()) {
    patch_path = g_firmware_dir + "/" + file_name;
    int fd = open(patch_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1) {
      patch_path.clear();  // a name too long for the file system
    } else {
      qxfuzz::fuzz_check(write(fd, patch.data(), patch.size()) == static_cast<ssize_t>(patch.size()),
                         "the patch file cannot be written");
      close(fd);
    }
  }
  std::string conf = configured ? kConfKey + file_name + "\n" : "";
  qxfuzz::fuzz_write(kConfFile + 1, reinterpret_cast<const uint8_t *>(conf.data()), conf.size());

  g_waits.clear();
  qxfuzz::HciRecord &hci = qxfuzz::hci_fuzz_begin();
  qxfuzz::fuzz_check(vendor_open(no_addr ? kNoAddr.data() : kStackAddr.data()), "the vendor library did not bind");
  vendor_send_command(BT_VND_OP_FW_CFG, nullptr);

  // Every command waits for its answer before the next goes out. A Command
  // Status of success only says the command runs: it goes to the stack and
  // the command waits on.
  size_t answered = 0;
  while (hci.preload.empty()) {
    qxfuzz::fuzz_check(hci.sent.size() == answered + 1, "a command sent before the last was answered, or none");
    Bytes event = answer_to(hci_fuzz_le16(hci.sent.back().data()), in);
    qxfuzz::hci_fuzz_receive(event.data(), event.size(), event.size());
    bool running = event[1] == 0x0F && event[3] == 0;
    if (!running) ++answered;
  }
  qxfuzz::fuzz_check(hci.preload.size() == 1 && hci.sent.size() == answered,
                     "the bring-up ended more than once, or sent a command after its end");
  for (const Bytes &d : hci.delivered)
    qxfuzz::fuzz_check(d.size() == 8 && d[2] == 0x0F && d[4] == 0, "an answer of the bring-up reached the stack");

  const auto [records_from, records_end] = check_download(hci.sent, patch_records(patch));
  qxfuzz::fuzz_check(records_from == 0 || !patch_path.empty(), "a download with no patch file in the directory");
  // opcode(2) len(1) bd_addr(6, least significant byte first)
  Bytes write_stack_addr = {0x01, 0xFC, 6};
  write_stack_addr.insert(write_stack_addr.end(), kStackAddr.rbegin(), kStackAddr.rend());
  for (size_t i = 0; i < hci.sent.size(); ++i) {
    if (i >= records_from && i < records_end) continue;  // a patch record may be any command
    if (hci_fuzz_le16(hci.sent[i].data()) == kWriteBdAddr)
      qxfuzz::fuzz_check(!no_addr && hci.sent[i] == write_stack_addr, "Write BD_ADDR without the stack's address");
  }
  for (uint32_t ms : g_waits) qxfuzz::fuzz_check(ms == 50 || ms == 100 || ms == 200, "a wait of an unknown length");
  check_chip_name();

  vendor_close();
  qxfuzz::hci_fuzz_end();
  qxfuzz::fuzz_check(!holds_file_under(qxfuzz::fuzz_dir()), "a file of the bring-up was left open");
  if (!patch_path.empty()) unlink(patch_path.c_str());
  return 0;
}
