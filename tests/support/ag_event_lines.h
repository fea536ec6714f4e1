// The audio gateway's events to its application as the text lines the
// gateway's tests compare: "<name> hdl <handle>" (the name without BTA_AG_
// and _EVT) and the event's fields: a registration's status; an open's
// peer, service and status; a close's peer; a service-level connection's
// peer and peer features; an audio event's handle alone; an AT event's
// value and text, read no further than its field.
#pragma once

#include <stdio.h>

#include <string>

#include "bta_ag_api.h"
#include "btif_util.h"
#include "stack_host.h"

namespace qxtest {

inline std::string ag_event_line(tBTA_AG_EVT event, const tBTA_AG *p_data) {
  std::string name = dump_hf_event(event);
  const std::string prefix = "BTA_AG_", suffix = "_EVT";
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  char tail[640] = "";
  switch (event) {
    case BTA_AG_REGISTER_EVT:
      snprintf(tail, sizeof tail, " hdl %u status %u", p_data->reg.hdr.handle, p_data->reg.status);
      break;
    case BTA_AG_OPEN_EVT:
      snprintf(tail, sizeof tail, " hdl %u %s service %u status %u", p_data->open.hdr.handle,
               addr_text(p_data->open.bd_addr).c_str(), p_data->open.service_id, p_data->open.status);
      break;
    case BTA_AG_CLOSE_EVT:
      snprintf(tail, sizeof tail, " hdl %u %s", p_data->close.hdr.handle, addr_text(p_data->close.bd_addr).c_str());
      break;
    case BTA_AG_CONN_EVT:
      snprintf(tail, sizeof tail, " hdl %u %s peer_feat 0x%04x", p_data->conn.hdr.handle,
               addr_text(p_data->conn.bd_addr).c_str(), p_data->conn.peer_feat);
      break;
    case BTA_AG_ENABLE_EVT:
    case BTA_AG_DISABLE_EVT:
      break;
    case BTA_AG_AUDIO_OPEN_EVT:
    case BTA_AG_AUDIO_CLOSE_EVT:
      snprintf(tail, sizeof tail, " hdl %u", p_data->hdr.handle);
      break;
    default:
      snprintf(tail, sizeof tail, " hdl %u num %u '%.512s'", p_data->val.hdr.handle, p_data->val.num,
               p_data->val.str);
      break;
  }
  return name + tail;
}

}  // namespace qxtest
