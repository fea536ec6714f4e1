// INI files: each input is a file read by config_new. A plain model of the
// file syntax, read from the same bytes, says what every section and key must
// hold; the config is read back through the typed getters and changed in
// memory. The model catches bytes the block reader loses or repeats, which
// the sanitizers cannot see.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "fuzz_input.h"

namespace {

using ModelSection = std::map<std::string, std::string>;
using Model = std::map<std::string, ModelSection>;

// Longest line read as one; longer lines come in pieces of this size.
constexpr size_t kModelMaxLine = 1023;

std::vector<std::string> model_lines(const uint8_t *data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (size_t i = 0; i < size; ++i) {
    open = true;
    if (data[i] == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
      continue;
    }
    line.push_back(static_cast<char>(data[i]));
    if (line.size() == kModelMaxLine) {
      if (i + 1 < size && data[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
      open = false;
    }
  }
  if (open) lines.push_back(line);
  return lines;
}

std::string_view model_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

Model model_parse(const uint8_t *data, size_t size) {
  Model model;
  std::string section = CONFIG_DEFAULT_SECTION;
  for (const std::string &raw : model_lines(data, size)) {
    std::string_view line = model_trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.size() >= 2 && line.back() == ']') {
        section = std::string(line.substr(1, line.size() - 2));
        model[section];
      }
      continue;
    }
    size_t split = line.find('=');
    if (split == std::string_view::npos) continue;
    model[section][std::string(model_trim(line.substr(0, split)))] = std::string(model_trim(line.substr(split + 1)));
  }
  return model;
}

// No line of a file can name this section: lines end at a newline.
constexpr const char *kAddedSection = "added\nby the fuzzer";

// Names with a NUL cannot be asked for through the C interface.
bool model_reachable(const std::string &name) { return name.find('\0') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = qxfuzz::fuzz_write("test.conf", data, size);
  config_t *config = config_new(path.c_str());
  qxfuzz::fuzz_check(config != nullptr, "config_new gave no config for a readable file");

  const Model model = model_parse(data, size);
  for (const auto &[section, entries] : model) {
    if (!model_reachable(section)) continue;
    qxfuzz::fuzz_check(config_has_section(config, section.c_str()), "a section of the file is missing");
    for (const auto &[key, expected] : entries) {
      if (!model_reachable(key)) continue;
      const char *value = config_get_string(config, section.c_str(), key.c_str(), nullptr);
      qxfuzz::fuzz_check(value != nullptr, "a key of the file is missing");
      qxfuzz::fuzz_check(strcmp(value, expected.c_str()) == 0, "a key holds other than its last value in the file");
      config_get_int(config, section.c_str(), key.c_str(), 0);
      config_get_bool(config, section.c_str(), key.c_str(), false);
      // A value handed out stays valid while other keys and sections are
      // added.
      config_set_int(config, kAddedSection, key.c_str(), static_cast<int>(size));
      qxfuzz::fuzz_check(strcmp(value, expected.c_str()) == 0, "adding a key moved a value handed out before");
    }
  }
  config_set_string(config, CONFIG_DEFAULT_SECTION, "key", "set");
  qxfuzz::fuzz_check(strcmp(config_get_string(config, CONFIG_DEFAULT_SECTION, "key", ""), "set") == 0,
                     "a value set is not read back");

  config_free(config);
  return 0;
}
