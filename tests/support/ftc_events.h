// The phonebook client's upward events as the air tests keep them, one line
// each, on the stack task ("ENABLE", "OPEN <service> 0x<version>",
// "PHONEBOOK <size> <present> <missed> <present>", "PB_DATA <len>",
// "PROGRESS <bytes>", else "EVT <event> <status>"), with every PB_DATA's
// bytes; and the service search's result posted as the module's own
// message, for the tests that answer the search themselves.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "bta_ft_api.h"
#include "bta_ftc_int.h"
#include "bta_sys.h"
#include "gki.h"
#include "text_format.h"

namespace qxtest::ftcev {

inline std::vector<std::string> g_events;          // stack task
inline std::vector<std::vector<uint8_t>> g_pb_data;  // stack task

inline void on_event(tBTA_FTC_EVT event, tBTA_FTC *p) {
  switch (event) {
    case BTA_FTC_ENABLE_EVT: g_events.push_back("ENABLE"); break;
    case BTA_FTC_OPEN_EVT: g_events.push_back(fmt("OPEN %d 0x%04x", p->open.service, p->open.version)); break;
    case BTA_FTC_PHONEBOOK_EVT:
      g_events.push_back(fmt("PHONEBOOK %d %d %d %d", p->pb.pb_size, p->pb.pb_size_exist, p->pb.new_missed_calls,
                             p->pb.nmc_exist));
      break;
    case BTA_FTC_PB_DATA_EVT:
      g_pb_data.emplace_back(p->pb_data.data, p->pb_data.data + p->pb_data.len);
      g_events.push_back(fmt("PB_DATA %d", p->pb_data.len));
      break;
    case BTA_FTC_PROGRESS_EVT: g_events.push_back(fmt("PROGRESS %d", p->prog.bytes)); break;
    default: g_events.push_back(fmt("EVT %d %d", event, p != nullptr ? p->status : -1)); break;
  }
}

// On the stack task: the search found the record with this channel or PSM.
inline void post_search_result(uint8_t scn, uint16_t psm, uint16_t version) {
  auto *p = static_cast<tBTA_FTC_SDP_OK_EVT *>(GKI_getbuf(sizeof(tBTA_FTC_SDP_OK_EVT)));
  memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_FTC_SDP_OK_EVT;
  p->scn = scn;
  p->psm = psm;
  p->version = version;
  bta_sys_sendmsg(p);
}

}  // namespace qxtest::ftcev
