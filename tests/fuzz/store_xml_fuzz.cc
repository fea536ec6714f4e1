// The store file: each input is bt_config.xml read by btif_config_load_file
// into a fresh tree. What it loaded is written again and read back into
// another fresh tree, which must hold the same values in the same order;
// only carriage returns (which a file can carry as character references)
// come back as the line feeds XML reads them as.
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "btif_config.h"
#include "btif_config_util.h"
#include "fuzz_input.h"

namespace {

using Value = std::tuple<std::string, std::string, std::string, std::string, int>;

std::string line_ends(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

void collect(void *user, const char *s, const char *k, const char *n, const char *v, int bytes, int type) {
  std::string value(v, bytes);
  if (type == BTIF_CFG_TYPE_STR) value = line_ends(value.substr(0, value.find('\0')));
  static_cast<std::vector<Value> *>(user)->emplace_back(line_ends(s), line_ends(k), line_ends(n), value, type);
}

std::vector<Value> tree() {
  std::vector<Value> values;
  btif_config_enum(collect, &values);
  return values;
}

// Names that differ only in their line ends become one name in the file.
bool names_distinct(const std::vector<Value> &values) {
  std::set<std::tuple<std::string, std::string, std::string>> names;
  for (const Value &v : values) {
    if (!names.emplace(std::get<0>(v), std::get<1>(v), std::get<2>(v)).second) return false;
  }
  return true;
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
    if (names_distinct(loaded)) qxfuzz::fuzz_check(tree() == loaded, "a written tree reads back otherwise");
  }
  btif_config_reset();
  return 0;
}
