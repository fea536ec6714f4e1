// The application layer's small utilities.
#include "utl.h"

#include <string.h>

#include "bta_sys_int.h"
#include "bte_trace.h"
#include "btm_api.h"
#include "gki.h"
#include "port_api.h"
#include "sdp_api.h"

// Helpers for device addresses, short numbers and command strings, buffers, the class of device,
// serial port reads and SDP attributes. They keep no state of their own between calls. bdcpy and
// utl_itoa write to memory the caller supplies and take no length, so the caller has to provide
// enough room.
const BD_ADDR bd_addr_any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

extern "C" void bdcpy(BD_ADDR a, const BD_ADDR b) { memcpy(a, b, BD_ADDR_LEN); }

// Tells equal from unequal only: any difference gives -1, so the result cannot be used for
// sorting.
extern "C" int bdcmp(const BD_ADDR a, const BD_ADDR b) { return memcmp(a, b, BD_ADDR_LEN) == 0 ? 0 : -1; }

extern "C" int bdcmpany(const BD_ADDR a) { return bdcmp(a, bd_addr_any); }

extern "C" void bdsetany(BD_ADDR a) { bdcpy(a, bd_addr_any); }

// Skips leading spaces, then accepts digits alone: "  42" gives 42, while "4 2", "-5", "32768" and
// an empty string give -1.
extern "C" int16_t utl_str2int(const char *p_s) {
  while (*p_s == ' ') ++p_s;
  if (*p_s == '\0') return -1;
  int32_t val = 0;
  for (; *p_s != '\0'; ++p_s) {
    if (*p_s < '0' || *p_s > '9') return -1;
    val = val * 10 + (*p_s - '0');
    // Checked after each digit, so val is at most 32767 before the next multiplication and cannot
    // overflow.
    if (val > 32767) return -1;
  }
  return static_cast<int16_t>(val);
}

// Folds only p_t to upper case, so p_s must be upper case already. The match ends with p_s: "AT"
// against "at+x" gives 0, "ATX" against "at" gives 1, and a differing character gives -1.
extern "C" int utl_strucmp(const char *p_s, const char *p_t) {
  for (; *p_s != '\0' && *p_t != '\0'; ++p_s, ++p_t) {
    char c = *p_t;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (*p_s != c) return -1;
  }
  return *p_s == '\0' ? 0 : 1;
}

// Needs up to six bytes at p_s: 65535 takes five digits and the terminator. The loop body runs at
// least once, so 0 becomes "0".
extern "C" uint8_t utl_itoa(uint16_t i, char *p_s) {
  char digits[5];
  uint8_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + i % 10);
    i = static_cast<uint16_t>(i / 10);
  } while (i != 0);
  for (uint8_t k = 0; k < n; ++k) p_s[k] = digits[n - 1 - k];
  p_s[n] = '\0';
  return n;
}

extern "C" void utl_freebuf(void **p) {
  if (*p != nullptr) {
    GKI_freebuf(*p);
    *p = nullptr;
  }
}

namespace {

bool all_chars_in(const char *p_s, const char *allowed) {
  for (; *p_s != '\0'; ++p_s)
    if (strchr(allowed, *p_s) == nullptr) return false;
  return true;
}

}  // namespace

extern "C" bool utl_isintstr(const char *p_s) { return all_chars_in(p_s, "0123456789;"); }

extern "C" bool utl_isdialstr(const char *p_s) { return all_chars_in(p_s, "0123456789*+#;ABC"); }

extern "C" bool utl_set_device_class(tBTA_UTL_COD *p_cod, uint8_t cmd) {
  const uint8_t *dev = BTM_ReadDeviceClass();
  // class of device: service(11 bits) major(5) minor(6) format(2), most significant byte first
  uint16_t service = static_cast<uint16_t>((dev[0] << 8) | (dev[1] & 0xE0));
  uint8_t major = dev[1] & 0x1F;
  uint8_t minor = dev[2] & 0xFC;

  switch (cmd) {
    case BTA_UTL_SET_COD_MAJOR_MINOR:
      minor = p_cod->minor & 0xFC;
      major = p_cod->major & 0x1F;
      break;
    case BTA_UTL_SET_COD_SERVICE_CLASS:
      p_cod->service &= 0xFFE0;
      service |= p_cod->service;
      break;
    case BTA_UTL_CLR_COD_SERVICE_CLASS:
      p_cod->service &= 0xFFE0;
      service &= static_cast<uint16_t>(~p_cod->service);
      break;
    // Adds its service bits to those already set, whereas BTA_UTL_INIT_COD replaces them.
    case BTA_UTL_SET_COD_ALL:
      minor = p_cod->minor & 0xFC;
      major = p_cod->major & 0x1F;
      p_cod->service &= 0xFFE0;
      service |= p_cod->service;
      break;
    case BTA_UTL_INIT_COD:
      minor = p_cod->minor & 0xFC;
      major = p_cod->major & 0x1F;
      service = p_cod->service & 0xFFE0;
      break;
    default:
      return false;
  }

  BT_DEVICE_CLASS dev_class;
  dev_class[0] = static_cast<uint8_t>(service >> 8);
  dev_class[1] = static_cast<uint8_t>((service & 0xE0) | major);
  dev_class[2] = minor;
  return BTM_SetDeviceClass(dev_class) == BTM_SUCCESS;
}

extern "C" void utl_read_port(uint16_t port, char *buf, uint16_t buf_len, tUTL_PORT_SINK *p_sink, void *p_ctx) {
  bool cleared = false;
  for (;;) {
    uint16_t len = 0;
    const int result = PORT_ReadData(port, buf, buf_len, &len);
    // Cleared once per call; a second line error ends the loop, so a lasting fault cannot keep it
    // running.
    if (result == PORT_LINE_ERR && !cleared) {
      cleared = true;
      uint16_t errors = 0;
      tPORT_QUEUE_STATUS status;
      memset(&status, 0, sizeof status);
      PORT_ClearError(port, &errors, &status);
      APPL_TRACE_WARNING("%s: line status 0x%x from the peer cleared", __func__, errors);
      continue;
    }
    if (result != PORT_SUCCESS || len == 0) break;
    p_sink(p_ctx, buf, len);
    // A short read ends the loop: 250 bytes through a 100-byte buffer arrive as 100, 100 and 50.
    // With exactly 200, a third read returns nothing and stops it.
    if (len < buf_len) break;
  }
}

extern "C" const tSDP_DB_ATTR *utl_sdp_attr_of_form(const tSDP_DB_REC *p_rec, uint16_t id, uint8_t type,
                                                    uint16_t len) {
  const tSDP_DB_ATTR *p_attr = SDP_FindAttributeInRec(p_rec, id);
  if (p_attr == nullptr) return nullptr;
  // Type and length must both match, so the caller can read the value at a fixed width.
  if (SDP_DISC_ATTR_TYPE(p_attr->attr_len_type) != type || SDP_DISC_ATTR_LEN(p_attr->attr_len_type) != len) {
    APPL_TRACE_WARNING("%s: attribute 0x%04x of type %d and length %d ignored", __func__, id,
                       SDP_DISC_ATTR_TYPE(p_attr->attr_len_type), SDP_DISC_ATTR_LEN(p_attr->attr_len_type));
    return nullptr;
  }
  return p_attr;
}
