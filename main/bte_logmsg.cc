// The trace log (LogMsg) and the table of layer trace levels that
// bt_stack.conf can set.
#include "bte_trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "a2d_api.h"
#include "avdt_api.h"
#include "avrc_api.h"
#include "bnep_api.h"
#include "bte_conf.h"
#include "btm_api.h"
#include "btu.h"
#include "gap_api.h"
#include "l2c_api.h"
#include "obx_api.h"
#include "port_api.h"
#include "osi_assert.h"
#include "qx_log.h"
#include "sdp_api.h"

// Builds the text of trace messages for the log and keeps the table that ties configuration keys
// and trace ids to layer level setters. LogMsg and ScrLog both format through bte_log_vwrite,
// which takes the tag from the layer in the trace mask. Configured levels travel in two steps:
// bte_trace_conf_config or bte_trace_conf stores them in the rows, then BTE_InitTraceLevels hands
// them to the setters if trace_conf_enabled is set. BTA_SysSetTraceLevel skips the stored levels
// and calls the setters directly by trace id.
const char *const bt_layer_tags[TRACE_LAYER_COUNT] = {
    "bt-btif",  "bt-usb",  "bt-serial", "bt-socket", "bt-rs232", "bt-lc",   "bt-lm",   "bt-hci",
    "bt-l2cap", "bt-rfcomm", "bt-sdp",  "bt-tcs",    "bt-obex",  "bt-btm",  "bt-gap",  "bt-dun",
    "bt-goep",  "bt-icp",  "bt-hsp2",   "bt-spp",    "bt-ctp",   "bt-bpp",  "bt-hcrp", "bt-ftp",
    "bt-opp",   "bt-btu",  "bt-gki",    "bt-bnep",   "bt-pan",   "bt-hfp",  "bt-hid",  "bt-bip",
    "bt-avp",   "bt-a2d",  "bt-sap",    "bt-amp",    "bt-mca",   "bt-att",  "bt-smp",  "bt-nfc",
    "bt-nci",   "bt-idep", "bt-ndep",   "bt-llcp",   "bt-rw",    "bt-ce",   "bt-snep", "bt-ndef",
    "bt-nfa",
};

uint8_t appl_trace_level = BT_TRACE_LEVEL_WARNING;
uint8_t btif_trace_level = BT_TRACE_LEVEL_DEBUG;

// The level every row starts with.
#define BTTRC_DEFAULT_LEVEL 2

// Row order matters to BTA_SysSetTraceLevel, which stops at the first range holding an id: 84 must
// meet TRC_OBEX before the wider 55-87 of TRC_BTAPP. The null key in the last row ends every walk
// over the table.
bttrc_level_entry bttrc_set_level_map[] = {
    {2, 3, BTU_SetTraceLevel, "TRC_HCI", BTTRC_DEFAULT_LEVEL},
    {4, 4, L2CA_SetTraceLevel, "TRC_L2CAP", BTTRC_DEFAULT_LEVEL},
    {82, 83, PORT_SetTraceLevel, "TRC_RFCOMM", BTTRC_DEFAULT_LEVEL},
    {84, 84, OBX_SetTraceLevel, "TRC_OBEX", BTTRC_DEFAULT_LEVEL},
    {10, 10, AVDT_SetTraceLevel, "TRC_AVDT", BTTRC_DEFAULT_LEVEL},
    {11, 11, AVRC_SetTraceLevel, "TRC_AVRC", BTTRC_DEFAULT_LEVEL},
    {85, 85, A2D_SetTraceLevel, "TRC_A2D", BTTRC_DEFAULT_LEVEL},
    {14, 14, BNEP_SetTraceLevel, "TRC_BNEP", BTTRC_DEFAULT_LEVEL},
    {16, 22, BTM_SetTraceLevel, "TRC_BTM", BTTRC_DEFAULT_LEVEL},
    {29, 29, GAP_SetTraceLevel, "TRC_GAP", BTTRC_DEFAULT_LEVEL},
    {37, 37, SDP_SetTraceLevel, "TRC_SDP", BTTRC_DEFAULT_LEVEL},
    {55, 87, BTAPP_SetTraceLevel, "TRC_BTAPP", BTTRC_DEFAULT_LEVEL},
    {55, 87, BTIF_SetTraceLevel, "TRC_BTIF", BTTRC_DEFAULT_LEVEL},
    {0, 0, nullptr, nullptr, BTTRC_DEFAULT_LEVEL},
};

namespace {

// Text of one message, with its NUL; longer text is cut.
constexpr size_t kLogMsgSize = 1012;

// Absent keys read as this and leave the row alone.
constexpr int kTraceLevelUnset = -1;

int bte_log_priority(bt_trace_type trace) {
  switch (BT_TRACE_GET_TYPE(trace)) {
    case TRACE_TYPE_WARNING:
      return LOG_WARNING;
    case TRACE_TYPE_API:
    case TRACE_TYPE_EVENT:
    case TRACE_TYPE_DEBUG:
      return LOG_INFO;
    default:  // errors, and levels beyond debug
      return LOG_ERR;
  }
}

// A layer number beyond the tag table gets the BTIF tag, so the index stays in bounds.
const char *bte_log_tag(bt_trace_type trace) {
  uint32_t layer = BT_TRACE_GET_LAYER(trace);
  return bt_layer_tags[layer < TRACE_LAYER_COUNT ? layer : static_cast<uint32_t>(TRACE_LAYER_BTIF)];
}

// Formats `prefix` and the message into one bounded text and writes it.
void bte_log_vwrite(bt_trace_type trace, int priority, const char *prefix, const char *fmt_str, va_list args) {
  char text[kLogMsgSize];
  int used = snprintf(text, sizeof(text), "%s", prefix);
  if (used < 0) used = 0;
  // snprintf returns the length the whole prefix needed, even when cut. Without this check a
  // longer prefix would make the remaining size wrap to a huge value. A 13-character time stamp
  // leaves 999 bytes for the message and its NUL.
  if (static_cast<size_t>(used) < sizeof(text)) vsnprintf(text + used, sizeof(text) - used, fmt_str, args);
  qx_log_write(priority, "%s %s \n", bte_log_tag(trace), text);
}

// Stores a configured level in its row. Layer levels are 8 bits and 255
// only reads, so anything outside 0-254 is refused rather than narrowed.
void bttrc_store_level(bttrc_level_entry *row, long level) {
  // Checked while still a long: 300 cut to 8 bits would pass as level 44.
  if (level < 0 || level > 254) {
    QX_LOGF_NOTAG(LOG_WARNING, "ignoring trace level %ld for %s: levels are 0-254\n", level, row->key);
    return;
  }
  row->level = static_cast<int32_t>(level);
}

}  // namespace

extern "C" void LogMsg(bt_trace_type trace_set_mask, const char *fmt_str, ...) {
  // Leaves before any formatting, so a disabled log costs little more than the call.
  if (!qx_log_enabled()) return;
  va_list args;
  va_start(args, fmt_str);
  bte_log_vwrite(trace_set_mask, bte_log_priority(trace_set_mask), "", fmt_str, args);
  va_end(args);
}

extern "C" void ScrLog(bt_trace_type trace_set_mask, const char *fmt_str, ...) {
  if (!qx_log_enabled()) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  // Nanoseconds are cut to whole milliseconds: 45678901 prints as 045.
  snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<int>(now.tv_nsec / 1000000));
  va_list args;
  va_start(args, fmt_str);
  // The priority is LOG_INFO whatever type the mask carries; the mask still selects the tag.
  bte_log_vwrite(trace_set_mask, LOG_INFO, stamp, fmt_str, args);
  va_end(args);
}

extern "C" uint8_t BTAPP_SetTraceLevel(uint8_t new_level) {
  return bt_trace_level_update(&appl_trace_level, new_level);
}

extern "C" uint8_t BTIF_SetTraceLevel(uint8_t new_level) {
  return bt_trace_level_update(&btif_trace_level, new_level);
}

// Changes only the rows; no setter runs here, so the levels wait for BTE_InitTraceLevels.
extern "C" void bte_trace_conf_config(const config_t *config) {
  OSI_ASSERT(config != NULL);
  for (bttrc_level_entry *row = bttrc_set_level_map; row->key != nullptr; ++row) {
    int level = config_get_int(config, CONFIG_DEFAULT_SECTION, row->key, kTraceLevelUnset);
    // A key set to -1 in the file looks absent and is passed over silently, while -2 reaches the
    // range check and is logged.
    if (level != kTraceLevelUnset) bttrc_store_level(row, level);
  }
}

// Stores one level by key, also without calling the setter. A key that matches no row is ignored
// without a message.
extern "C" void bte_trace_conf(const char *key, const char *value) {
  OSI_ASSERT(key != NULL);
  OSI_ASSERT(value != NULL);
  for (bttrc_level_entry *row = bttrc_set_level_map; row->key != nullptr; ++row) {
    if (strcmp(row->key, key) != 0) continue;
    char *end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE would otherwise refuse a good value.
    errno = 0;
    long level = strtol(value, &end, 10);
    // Refuses text without digits, trailing characters such as "3x", and numbers too large for a
    // long.
    if (end == value || *end != '\0' || errno == ERANGE) {
      QX_LOGF_NOTAG(LOG_WARNING, "ignoring trace level \"%s\" for %s: not a decimal number\n", value, key);
      return;
    }
    bttrc_store_level(row, level);
    return;
  }
}

extern "C" void BTE_InitTraceLevels(void) {
  if (!trace_conf_enabled) {
    QX_LOGF_NOTAG(LOG_INFO, "[bttrc] using compile default trace settings\n");
    return;
  }
  for (const bttrc_level_entry *row = bttrc_set_level_map; row->key != nullptr; ++row) {
    QX_LOGF_NOTAG(LOG_INFO, "BTE_InitTraceLevels -- %s\n", row->key);
    // The cast loses nothing: rows start at 2 and bttrc_store_level admits only 0-254.
    row->set_level(static_cast<uint8_t>(row->level));
  }
}

// Takes a byte array of id and level pairs, which the caller must end with an id of 0. Each
// matched level is overwritten with the setter's return value; a pair whose id fits no row stays
// as it was.
extern "C" void BTA_SysSetTraceLevel(uint8_t *p_levels) {
  OSI_ASSERT(p_levels != NULL);
  for (uint8_t *pair = p_levels; pair[0] != 0; pair += 2) {
    for (const bttrc_level_entry *row = bttrc_set_level_map; row->key != nullptr; ++row) {
      if (row->set_level == nullptr) continue;
      printf("BTA_SysSetTraceLevel - trace id in map start = %d end= %d,  paramter id = %d\r\n",
             row->trace_id_first, row->trace_id_last, pair[0]);
      if (pair[0] < row->trace_id_first || pair[0] > row->trace_id_last) continue;
      BT_TRACE(appl_trace_level, TRACE_LAYER_BTM, TRACE_TYPE_DEBUG,
               "BTA_SysSetTraceLevel( id:%d, level:%d ): setting/reading", pair[0], pair[1]);
      pair[1] = row->set_level(pair[1]);
      break;
    }
  }
}
