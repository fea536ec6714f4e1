// The object name a peer sent in a Name header, read for the object push
// modules: they store or offer objects only under names that cannot reach
// outside a folder.
#pragma once

#include <stdint.h>

#include "obx_api.h"

enum tBTA_OP_NAME_RESULT : uint8_t {
  BTA_OP_NAME_NONE = 0,    // no Name header
  BTA_OP_NAME_SAFE = 1,    // p_name holds a safe name
  BTA_OP_NAME_UNSAFE = 2,  // empty, "." or "..", a separator, a NUL or control byte, or too long
};

// Reads the Name header into `size` bytes of UTF-8 (always NUL-ended) and
// checks it as a file name below `p_folder` (NULL: any folder).
tBTA_OP_NAME_RESULT bta_op_read_name(obx_packet_t *p_pkt, const char *p_folder, char *p_name, uint16_t size);
