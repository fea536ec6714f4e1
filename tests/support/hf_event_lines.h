// The hands-free unit's events as the text lines the hands-free tests
// compare:
//   "OPEN [<addr>] handle <h> status <s>", "CLOSE [<addr>] reason <r>",
//   "CONN [<addr>] features 0x<f> chld 0x<c>", "ENABLE", "<name> [<addr>]"
//   and its payload for the other events (the name without BTA_HF_CLIENT_
//   and _EVT): a value, an indicator's type and value, a result's type, CME
//   code and command, a call's fields, a text in quotes read no further
//   than its field.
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
  char tail[320] = "";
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
    case BTA_HF_CLIENT_SPK_EVT:
    case BTA_HF_CLIENT_MIC_EVT:
    case BTA_HF_CLIENT_VOICE_REC_EVT:
    case BTA_HF_CLIENT_BTRH_EVT:
    case BTA_HF_CLIENT_BSIR_EVT:
    case BTA_HF_CLIENT_RING_INDICATION:
    case BTA_HF_CLIENT_XAPL:
      snprintf(tail, sizeof tail, " %u", p_data->val.value);
      break;
    case BTA_HF_CLIENT_IND_EVT:
      snprintf(tail, sizeof tail, " type %u value %u", p_data->ind.type, p_data->ind.value);
      break;
    case BTA_HF_CLIENT_OPERATOR_NAME_EVT:
      snprintf(tail, sizeof tail, " \"%.*s\"", static_cast<int>(sizeof p_data->operator_name.name),
               p_data->operator_name.name);
      break;
    case BTA_HF_CLIENT_CLIP_EVT:
    case BTA_HF_CLIENT_CCWA_EVT:
    case BTA_HF_CLIENT_BINP_EVT:
      snprintf(tail, sizeof tail, " \"%.*s\"", static_cast<int>(sizeof p_data->number.number), p_data->number.number);
      break;
    case BTA_HF_CLIENT_AT_RESULT_EVT:
      snprintf(tail, sizeof tail, " type %u cme %u cmd %u", p_data->result.type, p_data->result.cme,
               p_data->result.cmd);
      break;
    case BTA_HF_CLIENT_CLCC_EVT:
      snprintf(tail, sizeof tail, " idx %u inc %u status %u mpty %u%s%.*s", static_cast<unsigned>(p_data->clcc.idx),
               p_data->clcc.inc, p_data->clcc.status, p_data->clcc.mpty, p_data->clcc.number_present ? " number " : "",
               p_data->clcc.number_present ? static_cast<int>(sizeof p_data->clcc.number) : 0, p_data->clcc.number);
      break;
    case BTA_HF_CLIENT_CNUM_EVT:
      snprintf(tail, sizeof tail, " service %u \"%.*s\"", p_data->cnum.service,
               static_cast<int>(sizeof p_data->cnum.number), p_data->cnum.number);
      break;
    case BTA_HF_CLIENT_CGMI_EVT:
      snprintf(tail, sizeof tail, " \"%.*s\"", static_cast<int>(sizeof p_data->cgmi.text), p_data->cgmi.text);
      break;
    case BTA_HF_CLIENT_CGMM_EVT:
      snprintf(tail, sizeof tail, " \"%.*s\"", static_cast<int>(sizeof p_data->cgmm.text), p_data->cgmm.text);
      break;
    case BTA_HF_CLIENT_CGSN_EVT:
      snprintf(tail, sizeof tail, " \"%.*s\"", static_cast<int>(sizeof p_data->cgsn.text), p_data->cgsn.text);
      break;
    case BTA_HF_CLIENT_V460_EVT:
      snprintf(tail, sizeof tail, " %u \"%.*s\"", static_cast<unsigned>(p_data->v460.id),
               static_cast<int>(sizeof p_data->v460.text), p_data->v460.text);
      break;
    default:
      break;
  }
  return name + tail;
}

// What the unit raised and asked for, in order, as lines (any thread):
// its events, and whatever a test adds.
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
