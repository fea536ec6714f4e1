// bt_stack.conf: each input is the file at its built-in place under a root
// of the fuzzer's own, loaded by bte_load_conf and, when it asks for it,
// applied to the layers by BTE_InitTraceLevels, as at boot.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bte_trace.h"
#include "bte_conf.h"
#include "fuzz_input.h"
#include "qx_log.h"

namespace {

// What one load may change, as it stood before the first input.
struct {
  std::vector<int32_t> row_levels;
  std::vector<uint8_t> layer_levels;
} g_start;

std::string g_path;

// Puts back everything a load or the trace levels changed, so that inputs
// stay independent.
void bte_conf_fuzz_reset() {
  size_t i = 0;
  for (bttrc_level_entry *row = bttrc_set_level_map; row->key != nullptr; ++row, ++i) {
    row->level = g_start.row_levels[i];
    row->set_level(g_start.layer_levels[i]);
  }
  snprintf(hci_logfile, sizeof(hci_logfile), "%s", BTE_DEFAULT_SNOOP_FILE);
  hci_logging_enabled = false;
  hci_save_log = false;
  trace_conf_enabled = false;
  g_tessomar_log_mask = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  g_path = qxfuzz::fuzz_root_path(BTE_STACK_CONF_FILE);
  for (bttrc_level_entry *row = bttrc_set_level_map; row->key != nullptr; ++row) {
    g_start.row_levels.push_back(row->level);
    g_start.layer_levels.push_back(row->set_level(BT_TRACE_LEVEL_READ));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  bte_conf_fuzz_reset();
  qxfuzz::fuzz_write(BTE_STACK_CONF_FILE, data, size);
  qxfuzz::fuzz_check(bte_load_conf(g_path.c_str()) == 0, "bte_load_conf failed on a readable file");
  qxfuzz::fuzz_check(memchr(hci_logfile, '\0', sizeof(hci_logfile)) != nullptr, "hci_logfile not terminated");
  for (const bttrc_level_entry *row = bttrc_set_level_map; row->key != nullptr; ++row)
    qxfuzz::fuzz_check(row->level >= 0 && row->level <= 254, "a trace level outside 0-254 was stored");
  BTE_InitTraceLevels();
  return 0;
}
