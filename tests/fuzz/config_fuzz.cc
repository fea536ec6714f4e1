// INI files: each input is a file read by config_new, then read back
// through the typed getters and changed in memory.
#include <cstdint>
#include <cstring>
#include <string>

#include "config.h"
#include "fuzz_input.h"
#include "qx_log.h"

namespace {

// Names that the seeds and the dictionary use, so that the getters meet
// values the parser really stored.
constexpr const char *kSections[] = {CONFIG_DEFAULT_SECTION, "s", "first", "DID1", ""};
constexpr const char *kKeys[] = {"key", "k", "a", "x", "vendorId", ""};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Log lines would cost more than the parsing; their texts are tested by
  // the unit tests.
  g_tessomar_log_enable = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = qxfuzz::fuzz_write("test.conf", data, size);
  config_t *config = config_new(path.c_str());
  qxfuzz::fuzz_check(config != nullptr, "config_new gave no config for a readable file");

  for (const char *section : kSections) {
    config_has_section(config, section);
    for (const char *key : kKeys) {
      if (!config_has_key(config, section, key)) continue;
      config_get_int(config, section, key, 0);
      config_get_bool(config, section, key, false);
      const char *value = config_get_string(config, section, key, nullptr);
      qxfuzz::fuzz_check(value != nullptr, "a key that is present has no value");
      // A value handed out stays valid while other keys and sections are
      // added.
      const std::string before(value);
      config_set_int(config, "fuzz-added", key, static_cast<int>(size));
      qxfuzz::fuzz_check(before == value, "adding a key moved a value handed out before");
    }
  }
  config_set_string(config, CONFIG_DEFAULT_SECTION, "key", "set");
  qxfuzz::fuzz_check(strcmp(config_get_string(config, CONFIG_DEFAULT_SECTION, "key", ""), "set") == 0,
                     "a value set is not read back");

  config_free(config);
  return 0;
}
