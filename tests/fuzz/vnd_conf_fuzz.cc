// The vendor configuration file: each input is tessomar_hw.conf at its
// built-in place under a root of the fuzzer's own, read by the vendor
// library's init when the HCI library binds it. A plain model of the file
// syntax, read from the same bytes, says which lines are skipped as too
// long, which keys lack a value and which values are refused as too long
// for their field; the library's log lines of the configuration must say
// the same, in the same order.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "qx_log.h"
#include "vendor.h"

namespace {

constexpr const char kConfFile[] = "/etc/bluetooth/tessomar_hw.conf";
constexpr size_t kMaxLine = 255;
constexpr std::string_view kDelimiters = " =\t\r\n";
constexpr uint8_t kStackAddr[6] = {0x00, 0x1B, 0xDC, 0x07, 0x32, 0x10};

struct Key {
  std::string_view name;
  size_t longest;  // longest value taken; 0: any (truncated to the field)
  std::string_view field;
};
constexpr Key kKeys[] = {
    {"UartPort", 0, ""},
    {"FwPatchFilePath", 255, "FwPatchFilePath"},
    {"FwPatchFileName", 127, "FwPatchFileName"},
};

std::string g_path;
std::vector<std::string> g_lines;  // the texts after "function(line): "
const char *const kTags[] = {"bt_vnd_conf ", "bt_hwcfg "};

void capture(int, const char *text) {
  std::string_view line(text);
  bool ours = false;
  for (const char *tag : kTags) ours |= line.substr(0, strlen(tag)) == tag;
  if (!ours) return;
  size_t at = line.find("): ");
  if (at == std::string_view::npos) return;
  line.remove_prefix(at + 3);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  g_lines.emplace_back(line);
}

// The tokens of a line as the C string it holds (up to a NUL byte).
std::vector<std::string_view> model_tokens(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  std::vector<std::string_view> tokens;
  size_t at = 0;
  while (tokens.size() < 2) {
    at = line.find_first_not_of(kDelimiters, at);
    if (at == std::string_view::npos) break;
    size_t end = line.find_first_of(kDelimiters, at);
    if (end == std::string_view::npos) end = line.size();
    tokens.push_back(line.substr(at, end - at));
    at = end;
  }
  return tokens;
}

// What the library must log for the file.
std::vector<std::string> model_log(std::string_view file) {
  std::vector<std::string> log = {"Attempt to load conf from " + g_path};
  while (!file.empty()) {
    size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
    if (line.size() > kMaxLine) {
      log.push_back("vnd_load_conf: line longer than 255 characters ignored");
      continue;
    }
    if (!line.empty() && line.front() == '#') continue;
    std::vector<std::string_view> tokens = model_tokens(line);
    if (tokens.empty()) continue;
    if (tokens.size() == 1) {
      log.push_back("vnd_load_conf: missing value for name: " + std::string(tokens[0]));
      continue;
    }
    for (const Key &key : kKeys) {
      if (tokens[0] != key.name) continue;
      if (key.longest != 0 && tokens[1].size() > key.longest)
        log.push_back(std::string(key.field) + ": value longer than " + std::to_string(key.longest) +
                      " characters ignored");
      break;
    }
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_path = qxfuzz::fuzz_root_path(kConfFile);
  qx_log_set_sink(capture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qxfuzz::fuzz_write(kConfFile + 1, data, size);
  g_lines.clear();
  qx_log_set_enabled(1);
  qxfuzz::fuzz_check(vendor_open(kStackAddr), "the vendor library did not bind");
  qx_log_set_enabled(0);
  vendor_close();
  const std::vector<std::string> want = model_log(std::string_view(reinterpret_cast<const char *>(data), size));
  qxfuzz::fuzz_check(g_lines == want, "the configuration was read other than line by line");
  return 0;
}
