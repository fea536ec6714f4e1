// The HAL's text conversions over any text: an address or UUID read from the
// store or a caller, and hex text. None may read beyond the text's end, and
// a failed address conversion leaves the address as it was.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "btif_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A NUL-terminated copy of exactly the input's length.
  auto text = std::make_unique<char[]>(size + 1);
  memcpy(text.get(), data, size);
  text[size] = '\0';

  BD_ADDR addr;
  memset(addr, 0xA5, sizeof(addr));
  if (str2bd(text.get(), addr) == 0) {
    char back[BD_ADDR_STR_SIZE];
    bd2str(addr, back);
    BD_ADDR again;
    if (str2bd(back, again) != 0 || memcmp(again, addr, BD_ADDR_LEN) != 0) __builtin_trap();
  } else {
    for (uint8_t b : addr)
      if (b != 0xA5) __builtin_trap();
  }

  bt_uuid128_t uuid;
  string_to_uuid(text.get(), &uuid);
  char uuid_text[UUID_STR_SIZE];
  if (uuid_to_string(&uuid, uuid_text) != 36) __builtin_trap();

  uint8_t hex[16];
  const int n = ascii_2_hex(text.get(), static_cast<int>(sizeof(hex)), hex);
  if (n < 0 || n > static_cast<int>(sizeof(hex))) __builtin_trap();
  return 0;
}
