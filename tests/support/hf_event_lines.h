// The hands-free unit's events and its calls into the parts not built yet
// (the placeholders of the AT engine and the SCO side), as the text lines
// the hands-free tests compare:
//   "OPEN [<addr>] handle <h> status <s>", "CLOSE [<addr>] reason <r>",
//   "CONN [<addr>] features 0x<f> chld 0x<c>", "ENABLE", "<name> [<addr>]"
//   for the other events (the name without BTA_HF_CLIENT_ and _EVT);
//   "ph <function without bta_hf_client_> <handle>".
#pragma once

#include <stdio.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bta_hf_client_api.h"
#include "bta_hf_client_int.h"
#include "btif_util.h"
#include "stack_host.h"

namespace qxtest {

inline std::string hf_event_line(tBTA_HF_CLIENT_EVT event, const tBTA_HF_CLIENT_EVT_REC *p_data, bool with_addr) {
  std::string name = dump_hf_client_event(event);
  const std::string prefix = "BTA_HF_CLIENT_", suffix = "_EVT";
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  if (p_data == nullptr) return name;
  if (with_addr) name += " " + addr_text(p_data->bd_addr);
  char tail[64] = "";
  switch (event) {
    case BTA_HF_CLIENT_ENABLE_EVT:
      snprintf(tail, sizeof tail, " with a record");
      break;
    case BTA_HF_CLIENT_OPEN_EVT:
      snprintf(tail, sizeof tail, " handle %u status %u", p_data->open.handle, p_data->open.status);
      break;
    case BTA_HF_CLIENT_CLOSE_EVT:
      snprintf(tail, sizeof tail, " reason %u", p_data->close.reason);
      break;
    case BTA_HF_CLIENT_CONN_EVT:
      snprintf(tail, sizeof tail, " features 0x%04x chld 0x%04x", p_data->conn.peer_feat, p_data->conn.chld_feat);
      break;
    default:
      break;
  }
  return name + tail;
}

// Empty for a placeholder of another layer. The AT engine's and the SCO
// side's placeholders take a device block or a message.
inline std::string hf_placeholder_line(const char *name, uintptr_t arg) {
  const std::string n(name), prefix = "bta_hf_client_";
  if (n.rfind(prefix, 0) != 0) return "";
  const bool takes_block = n == "bta_hf_client_at_init" || n == "bta_hf_client_at_reset" ||
                           n == "bta_hf_client_slc_seq" || n == "bta_hf_client_sco_shutdown";
  const unsigned handle = takes_block ? reinterpret_cast<const tBTA_HF_CLIENT_CB *>(arg)->handle
                                      : reinterpret_cast<const tBTA_HF_CLIENT_DATA *>(arg)->hdr.layer_specific;
  return "ph " + n.substr(prefix.size()) + " " + std::to_string(handle);
}

// What the unit raised and asked for, in order, as lines (any thread):
// its events and its placeholders' calls, and whatever a test adds.
class HfLineLog {
 public:
  static void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu());
    lines().push_back(std::move(line));
  }
  static std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu());
    std::vector<std::string> out;
    out.swap(lines());
    return out;
  }
  static void on_event(tBTA_HF_CLIENT_EVT event, tBTA_HF_CLIENT_EVT_REC *p_data) {
    add(hf_event_line(event, p_data, false));
  }
  static void on_placeholder(const char *name, uintptr_t arg) {
    const std::string line = hf_placeholder_line(name, arg);
    if (!line.empty()) add(line);
  }

 private:
  static std::mutex &mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace qxtest
