// The store file: each input is bt_config.xml read by btif_config_load_file
// into a fresh tree. What it loaded is written again and read back into
// another fresh tree, which must hold the same values in the same order,
// byte for byte (carriage returns and white-space-only strings included).
#include <unistd.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "btif_config.h"
#include "btif_config_util.h"
#include "fuzz_input.h"

namespace {

using Value = std::tuple<std::string, std::string, std::string, std::string, int>;

void collect(void *user, const char *s, const char *k, const char *n, const char *v, int bytes, int type) {
  static_cast<std::vector<Value> *>(user)->emplace_back(s, k, n, std::string(v, bytes), type);
}

std::vector<Value> tree() {
  std::vector<Value> values;
  btif_config_enum(collect, &values);
  return values;
}

std::string g_in, g_out;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  g_in = qxfuzz::fuzz_root_path("/etc/zarn/bluetooth/bt_config.xml");
  g_out = qxfuzz::fuzz_root_path("/etc/zarn/bluetooth/bt_config.new");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  btif_config_reset();
  qxfuzz::fuzz_write("etc/zarn/bluetooth/bt_config.xml", data, size);
  btif_config_load_file(g_in.c_str());
  std::vector<Value> loaded = tree();
  if (!loaded.empty()) {
    unlink(g_out.c_str());
    qxfuzz::fuzz_check(btif_config_save_file(g_out.c_str()), "a loaded tree was not written");
    btif_config_reset();
    qxfuzz::fuzz_check(btif_config_load_file(g_out.c_str()), "a written tree does not load");
    qxfuzz::fuzz_check(tree() == loaded, "a written tree reads back otherwise");
  }
  btif_config_reset();
  return 0;
}
