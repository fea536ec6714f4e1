// fuzz: WRAP=BTM_SecReadDevName
// The stored values the property storage and the product's accessors parse:
// each input is cut at NUL bytes into a "Service" text, the five blacklist
// values, the device's name and a device key name, with the first two bytes
// giving the size of the caller's UUID buffer. The UUIDs read never exceed
// the buffer, the blacklist checks and the dynamic list's append stay within
// their buffers, and the paired walks return only stored addresses.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "btif_config.h"
#include "btif_product_config.h"
#include "btif_storage.h"
#include "btif_util.h"
#include "fuzz_input.h"

namespace {

std::string g_name;
BD_ADDR kPhone = {0x00, 0x0f, 0x86, 0x01, 0x02, 0x03};
constexpr const char *kPhoneKey = "00:0f:86:01:02:03";

std::vector<std::string> split(const uint8_t *data, size_t size, size_t parts) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < parts; ++i) {
    size_t end = start;
    while (end < size && data[end] != 0) ++end;
    out.emplace_back(start < size ? std::string(reinterpret_cast<const char *>(data) + start, end - start) : "");
    start = end + 1;
  }
  return out;
}

// Whether an address text names the same address as a key, whatever the
// key's separators.
bool same_digits(const char *text, const std::string &key) {
  if (key.size() != 17) return false;
  for (int i = 0; i < 17; ++i)
    if (i % 3 != 2 && tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(key[i])))
      return false;
  return true;
}

}  // namespace

extern "C" const char *__wrap_BTM_SecReadDevName(const BD_ADDR) { return g_name.c_str(); }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int uuid_room = (data[0] | data[1] << 8) % 1100;
  const std::vector<std::string> parts = split(data + 2, size - 2, 8);
  btif_config_reset();

  btif_config_set_str("Remote", kPhoneKey, "Service", parts[0].c_str());
  std::vector<uint8_t> uuids(uuid_room + 1, 0xA5);
  bt_prop_record_t prop{BT_PROPERTY_UUIDS, uuid_room, uuids.data()};
  if (btif_storage_get_remote_device_property(kPhone, &prop) == 0) {
    qxfuzz::fuzz_check(prop.len % 16 == 0 && prop.len <= uuid_room, "UUIDs beyond the caller's buffer");
  }
  qxfuzz::fuzz_check(uuids[uuid_room] == 0xA5, "a write past the UUID buffer");

  const char *lists[] = {"AddressBlacklist", "ExactNameBlacklist", "PartialNameBlacklist",
                         "FixedPinZerosKeyboardBlacklist", "DynamicAddressBlacklist"};
  for (int i = 0; i < 5; ++i) btif_config_set_str("Local", "AutoPairBlacklist", lists[i], parts[1 + i].c_str());
  g_name = parts[6];
  btif_storage_is_device_autopair_blacklisted(kPhone);
  btif_storage_is_fixed_pin_zeros_keyboard(kPhone);
  const std::string dynamic_before = parts[5];
  if (btif_storage_add_device_to_autopair_blacklist(kPhone) == 0) {
    char list[2048];
    int bytes = sizeof(list);
    btif_config_get_str("Local", "AutoPairBlacklist", "DynamicAddressBlacklist", list, &bytes);
    qxfuzz::fuzz_check(strlen(list) < 1226 && std::string(list) == dynamic_before + kPhoneKey + ",",
                       "the dynamic list grown past its limit or changed");
  }

  // A paired device under the input's key name, and one under an address.
  const std::string &key = parts[7];
  for (const char *k : {key.c_str(), kPhoneKey}) {
    if (*k == '\0') continue;
    btif_config_set("Remote", k, "LinkKey", "0123456789abcdef", 16, BTIF_CFG_TYPE_BIN);
    btif_config_set_str("Remote", k, "Name", "n");
  }
  QXBT_set_Device_config_connectedsoft();
  for (int mode : {0, 1}) {
    BD_ADDR out;
    int result = QXBT_get_device_config_paired_first(mode, &out);
    for (int steps = 0; result == 1 && steps < 4; ++steps) {
      char text[BD_ADDR_STR_SIZE];
      bd2str(out, text);
      qxfuzz::fuzz_check(strcasecmp(text, kPhoneKey) == 0 || same_digits(text, key),
                         "a walk returned an address that is not stored");
      result = QXBT_get_device_config_paired_next(mode, &out);
    }
  }
  return 0;
}
