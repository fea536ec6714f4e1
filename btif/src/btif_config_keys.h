// The walk over a section's device keys, shared by the HAL's storage and the
// product's accessors.
#pragma once

#include "btif_config.h"
#include "btif_util.h"

// Calls fn(name) for each key of `section`, in stored order, whose name is
// an address text (18 bytes with its NUL). Each step takes the tree lock on
// its own, so the tree may change between two calls.
template <typename Fn>
void btif_config_for_each_address_key(const char *section, Fn &&fn) {
  short pos = 0;
  do {
    char name[128];
    int bytes = sizeof(name);
    pos = btif_config_next_key(pos, section, name, &bytes);
    if (bytes == BD_ADDR_STR_SIZE) fn(static_cast<const char *>(name));
  } while (pos != -1);
}
