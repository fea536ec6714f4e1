// The Name header of a pushed or pulled object, checked as a file name.
#include "bta_op_name.h"

#include <string.h>

#include <vector>

#include "bta_fs_api.h"

tBTA_OP_NAME_RESULT bta_op_read_name(obx_packet_t *p_pkt, const char *p_folder, char *p_name, uint16_t size) {
  if (size == 0) return BTA_OP_NAME_UNSAFE;
  p_name[0] = '\0';
  // One unit more than the longest name: a longer one shows as too long.
  const uint16_t capacity = static_cast<uint16_t>(p_bta_fs_cfg->max_file_len + 2);
  std::vector<uint16_t> units(capacity);
  uint16_t count = capacity;
  if (!OBX_ReadNameHdr(p_pkt, units.data(), &count)) return BTA_OP_NAME_NONE;
  // The name ends with one NUL; a NUL before it would hide what follows.
  if (count > 0 && units[count - 1] == 0) --count;
  if (count == 0 || count > p_bta_fs_cfg->max_file_len) return BTA_OP_NAME_UNSAFE;
  for (uint16_t i = 0; i < count; ++i) {
    if (units[i] == 0) return BTA_OP_NAME_UNSAFE;
  }
  // Converted whole first (at most three bytes a unit): a name whose UTF-8
  // form does not fit is refused rather than cut short.
  std::vector<uint8_t> utf8(static_cast<size_t>(count) * 3 + 1);
  const uint16_t bytes =
      utfc_16_to_8(utf8.data(), static_cast<uint16_t>(utf8.size()), units.data(), count);
  if (bytes >= size) return BTA_OP_NAME_UNSAFE;
  memcpy(p_name, utf8.data(), static_cast<size_t>(bytes) + 1);
  if (!bta_fs_is_safe_name(p_folder, p_name, bytes) || strlen(p_name) != bytes) {
    p_name[0] = '\0';
    return BTA_OP_NAME_UNSAFE;
  }
  return BTA_OP_NAME_SAFE;
}
