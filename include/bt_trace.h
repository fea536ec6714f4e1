// The stack's trace log: LogMsg writes one message into syslog under the tag
// of its layer, and each layer keeps a trace level that its call sites test
// before calling LogMsg. Nothing is written while the product's log switch
// g_tessomar_log_enable is off. Every layer may call it; the trace log
// itself, and the table of levels loaded from bt_stack.conf (bte_trace.h),
// belong to the stack boot (main/).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The trace word of a message: bits 0-7 its level (TRACE_TYPE_*), bits 8-15
// its origin (not used when writing), bits 16-23 its layer (TRACE_LAYER_*).
typedef uint32_t bt_trace_type;

#define BT_TRACE_TYPE(layer, type) (((uint32_t)(layer) << 16) | (uint32_t)(type))
#define BT_TRACE_GET_TYPE(trace) ((uint32_t)(trace) & 0xFF)
#define BT_TRACE_GET_LAYER(trace) (((uint32_t)(trace) >> 16) & 0xFF)

// Message levels.
#define TRACE_TYPE_ERROR 0x00
#define TRACE_TYPE_WARNING 0x01
#define TRACE_TYPE_API 0x02
#define TRACE_TYPE_EVENT 0x03
#define TRACE_TYPE_DEBUG 0x04

// Layer ids: indexes into bt_layer_tags.
enum {
  TRACE_LAYER_BTIF = 0,
  TRACE_LAYER_USB = 1,
  TRACE_LAYER_SERIAL = 2,
  TRACE_LAYER_SOCKET = 3,
  TRACE_LAYER_RS232 = 4,
  TRACE_LAYER_LC = 5,
  TRACE_LAYER_LM = 6,
  TRACE_LAYER_HCI = 7,
  TRACE_LAYER_L2CAP = 8,
  TRACE_LAYER_RFCOMM = 9,
  TRACE_LAYER_SDP = 10,
  TRACE_LAYER_TCS = 11,
  TRACE_LAYER_OBEX = 12,
  TRACE_LAYER_BTM = 13,
  TRACE_LAYER_GAP = 14,
  TRACE_LAYER_DUN = 15,
  TRACE_LAYER_GOEP = 16,
  TRACE_LAYER_ICP = 17,
  TRACE_LAYER_HSP2 = 18,
  TRACE_LAYER_SPP = 19,
  TRACE_LAYER_CTP = 20,
  TRACE_LAYER_BPP = 21,
  TRACE_LAYER_HCRP = 22,
  TRACE_LAYER_FTP = 23,
  TRACE_LAYER_OPP = 24,
  TRACE_LAYER_BTU = 25,
  TRACE_LAYER_GKI = 26,
  TRACE_LAYER_BNEP = 27,
  TRACE_LAYER_PAN = 28,
  TRACE_LAYER_HFP = 29,
  TRACE_LAYER_HID = 30,
  TRACE_LAYER_BIP = 31,
  TRACE_LAYER_AVP = 32,
  TRACE_LAYER_A2D = 33,
  TRACE_LAYER_SAP = 34,
  TRACE_LAYER_AMP = 35,
  TRACE_LAYER_MCA = 36,
  TRACE_LAYER_ATT = 37,
  TRACE_LAYER_SMP = 38,
  TRACE_LAYER_NFC = 39,
  TRACE_LAYER_NCI = 40,
  TRACE_LAYER_IDEP = 41,
  TRACE_LAYER_NDEP = 42,
  TRACE_LAYER_LLCP = 43,
  TRACE_LAYER_RW = 44,
  TRACE_LAYER_CE = 45,
  TRACE_LAYER_SNEP = 46,
  TRACE_LAYER_NDEF = 47,
  TRACE_LAYER_NFA = 48,
  TRACE_LAYER_COUNT = 49,
};

// The syslog tag of each layer id.
extern const char *const bt_layer_tags[TRACE_LAYER_COUNT];

// Layer trace levels: a message of level L is written when the layer's level
// is above L, so 0 writes nothing and each step admits one more level.
#define BT_TRACE_LEVEL_NONE 0
#define BT_TRACE_LEVEL_ERROR 1
#define BT_TRACE_LEVEL_WARNING 2
#define BT_TRACE_LEVEL_API 3
#define BT_TRACE_LEVEL_EVENT 4
#define BT_TRACE_LEVEL_DEBUG 5
// Passed to a set-level function, only reads the current level.
#define BT_TRACE_LEVEL_READ 0xFF

// The body of every set-level function: stores `level` unless it only reads,
// and returns the layer's level afterwards.
static inline uint8_t bt_trace_level_update(uint8_t *current, uint8_t level) {
  if (level != BT_TRACE_LEVEL_READ) *current = level;
  return *current;
}

// A call site of layer `layer` whose trace level is `level_var`.
#define BT_TRACE(level_var, layer, type, ...)                                      \
  do {                                                                             \
    if ((level_var) > (type)) LogMsg(BT_TRACE_TYPE((layer), (type)), __VA_ARGS__); \
  } while (0)

// Writes one message, cut to 1011 characters, as syslog "<tag> <text> ".
void LogMsg(bt_trace_type trace_set_mask, const char *fmt_str, ...) __attribute__((format(printf, 2, 3)));
// As LogMsg, with the local time "hh:mm:ss.mmm " before the text, always at
// syslog level info.
void ScrLog(bt_trace_type trace_set_mask, const char *fmt_str, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
