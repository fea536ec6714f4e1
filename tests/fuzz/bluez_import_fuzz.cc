// The BlueZ import: each input is a BlueZ store, cut at NUL bytes into the
// adapter directory's files (config, linkkeys, classes, names, types,
// profiles, aliases, sdp), imported by load_bluez_cfg into a fresh tree.
// Every device it stores is named by a lower-case address and, when it got a
// link key, holds exactly 16 key bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "btif_config.h"
#include "btif_config_util.h"
#include "fuzz_input.h"

namespace {

constexpr const char *kFiles[] = {"config", "linkkeys", "classes", "names", "types", "profiles", "aliases", "sdp"};
constexpr const char *kAdapterDir = "data/misc/bluetoothd/00:AA:01:00:00:42/";

bool lower_address(const char *name) {
  if (strlen(name) != 17) return false;
  for (int i = 0; i < 17; ++i) {
    char c = name[i];
    bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::fuzz_root_path("/data/misc/bluetoothd/");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  btif_config_reset();
  size_t start = 0;
  for (const char *file : kFiles) {
    size_t end = start;
    while (end < size && data[end] != 0) ++end;
    qxfuzz::fuzz_write(std::string(kAdapterDir) + file, data + (start < size ? start : size),
                       start < size ? end - start : 0);
    start = end + 1;
  }
  bool imported = load_bluez_cfg();
  int keys = 0;
  char name[128];
  short pos = 0;
  do {
    int bytes = sizeof(name);
    pos = btif_config_next_key(pos, "Remote", name, &bytes);
    if (name[0] == '\0') break;
    qxfuzz::fuzz_check(lower_address(name), "a device stored under a name that is no lower-case address");
    char key[64];
    int key_bytes = sizeof(key), type = BTIF_CFG_TYPE_BIN;
    if (btif_config_get("Remote", name, "LinkKey", key, &key_bytes, &type)) {
      qxfuzz::fuzz_check(key_bytes == 16, "a link key of other than 16 bytes");
      ++keys;
    }
  } while (pos != -1);
  qxfuzz::fuzz_check(imported == (keys > 0), "the import's result differs from the keys it stored");
  btif_config_reset();
  return 0;
}
