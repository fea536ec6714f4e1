// The product's settings in the configuration tree, the paired order "piro"
// and the walk over the paired devices.
#include "btif_product_config.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "btif_config.h"
#include "btif_config_keys.h"
#include "btif_util.h"
#include "qx_log.h"

namespace {

// Keeps adapter values in section "Local" under "Adapter" and device values in "Remote" under the
// device's address text, all through the btif_config tree. The named setters and removers flush
// after a successful change, while the two functions that renumber "piro" leave their changes to a
// later save. A lower "piro" means an earlier place, with 0 at the front. A walk starts with
// QXBT_get_device_config_paired_first, which sets the cursor, and goes on with
// QXBT_get_device_config_paired_next, which finds the cursor in a freshly read list; both need the
// same mode throughout.
constexpr const char *kLocal = "Local";
constexpr const char *kAdapter = "Adapter";
constexpr const char *kRemote = "Remote";
constexpr const char *kPiro = "piro";
// The mode of the walks that follow "piro"; any other follows stored order.
constexpr int kModePairedOrder = 1;

// The walk's cursor: the key text of the device it returned last, or "".
// Only the reconnection thread walks.
char g_connecting_addr[19];

// Six fields of exactly two hexadecimal digits, each followed by one
// separator character, the last by the end of the text.
bool string_to_addr(const char *text, BD_ADDR out) {
  // Decoded into a local copy, so that `out` keeps its old content when a later field is
  // malformed.
  BD_ADDR addr;
  for (int i = 0; i < BD_ADDR_LEN; ++i) {
    const char *field = text + i * 3;
    unsigned value = 0;
    for (int d = 0; d < 2; ++d) {
      // A text that ends early is not read past its end: its NUL is no hexadecimal digit, so the
      // function returns here.
      const char c = field[d];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      // The first digit ends up in the high half: "1f" gives 1, then 1 << 4 | 15 = 31.
      value = value << 4 | digit;
    }
    addr[i] = static_cast<uint8_t>(value);
    // After the first five fields any character but NUL will do, so "-" passes as well as ":";
    // after the sixth only NUL will. A valid text is therefore exactly 17 characters long.
    if (i + 1 < BD_ADDR_LEN ? field[2] == '\0' : field[2] != '\0') return false;
  }
  memcpy(out, addr, BD_ADDR_LEN);
  return true;
}

// What a device must have stored to count as paired. Renumbering takes every device with a link
// key; the lists and lookups that hand addresses to callers also want a name.
enum class Paired { kLinkKey, kNameAndLinkKey };

// A device key's text with its NUL.
struct KeyText {
  // The zero fill provides the NUL behind the copied characters. It also makes == reliable,
  // because that compares the whole array, bytes behind the NUL included.
  std::array<char, BD_ADDR_STR_SIZE> text{};
  // Names longer than an address text are cut; they never match a device.
  explicit KeyText(const char *name) { memcpy(text.data(), name, strnlen(name, text.size() - 1)); }
  const char *c_str() const { return text.data(); }
  // Letter case counts: two texts of one address that differ in a hexadecimal letter's case are
  // different keys.
  bool operator==(const KeyText &other) const { return text == other.text; }
  bool empty() const { return text[0] == '\0'; }
};

// The device key of an address, "" for NULL.
KeyText device_key(const BD_ADDR *address) {
  // Stays "" for a NULL address, which the callers recognise with empty() and refuse.
  char text[BD_ADDR_STR_SIZE] = "";
  if (address != nullptr) bd2str(*address, text);
  return KeyText(text);
}

// The device keys of "Remote" in stored order that count as paired.
std::vector<KeyText> paired_keys(Paired kind) {
  // The names are copied out before anything is done with them, so a caller can change the tree
  // while it loops over the result.
  std::vector<KeyText> keys;
  btif_config_for_each_address_key(kRemote, [&](const char *name) {
    if (!btif_config_exist(kRemote, name, "LinkKey")) return;
    if (kind == Paired::kNameAndLinkKey && !btif_config_exist(kRemote, name, "Name")) return;
    keys.emplace_back(name);
  });
  return keys;
}

// No value is kept apart from 0, since 0 is a real place, the first. An empty result compares
// unequal to every number, which key_with_piro and QXBT_set_Device_config_connectedlast rely on.
std::optional<int> piro_of(const KeyText &key) {
  int value;
  if (!btif_config_get_int(kRemote, key.c_str(), kPiro, &value)) return std::nullopt;
  return value;
}

// The paired device whose "piro" equals `order`.
std::optional<KeyText> key_with_piro(int order) {
  // Should two devices carry the same number, the one stored first is found.
  for (const KeyText &key : paired_keys(Paired::kNameAndLinkKey))
    if (piro_of(key) == order) return key;
  return std::nullopt;
}

int key_to_out(const KeyText &key, BD_ADDR *out) {
  // `out` is tested first, so a NULL from the caller becomes a plain 0 and is not written through.
  return out != nullptr && string_to_addr(key.c_str(), *out) ? 1 : 0;
}

// The walk's result: the found device becomes the cursor.
int walk_to(const KeyText &key, BD_ADDR *out) {
  // The cursor moves only once the address has been delivered; on failure it stays where it was.
  if (key_to_out(key, out) == 0) return 0;
  // The key has just been parsed, so it is 17 characters long and fits the 19 bytes uncut.
  snprintf(g_connecting_addr, sizeof(g_connecting_addr), "%s", key.c_str());
  return 1;
}

bool set_and_flush(const char *section, const char *key, const char *name, const char *text,
                   const int *value) {
  // A non-null `value` selects the integer form, otherwise `text` is stored; callers must supply
  // one of the two.
  const bool ok = value != nullptr ? btif_config_set_int(section, key, name, *value)
                                   : btif_config_set_str(section, key, name, text);
  if (ok) btif_config_flush();
  return ok;
}

int set_device_value(const BD_ADDR *address, const char *name, const char *text, const int *value) {
  const KeyText key = device_key(address);
  // Values are stored only for a device that already has a link key; for any other address the
  // setters return 0 and leave the tree as it is.
  if (key.empty() || name == nullptr || !btif_config_exist(kRemote, key.c_str(), "LinkKey")) return 0;
  return set_and_flush(kRemote, key.c_str(), name, text, value) ? 1 : 0;
}

// A text value, the buffer left untouched when the value is absent.
int get_text(const char *section, const char *key, const char *name, char *buffer, int *size) {
  // The public getters pass their name, buffer and size on unchecked and rely on this test for
  // NULL.
  if (name == nullptr || buffer == nullptr || size == nullptr || !btif_config_exist(section, key, name)) return 0;
  return btif_config_get_str(section, key, name, buffer, size) ? 1 : 0;
}

}  // namespace

/* ---- Adapter values ---- */

extern "C" int QXBT_set_Adpter_config_str(const char *name, const char *text) {
  // A NULL text has to stop here: with no integer given either, set_and_flush would pass it on as
  // the text to store.
  if (name == nullptr || text == nullptr) return 0;
  return set_and_flush(kLocal, kAdapter, name, text, nullptr) ? 1 : 0;
}

extern "C" int QXBT_set_Adpter_config_int(const char *name, int value) {
  if (name == nullptr) return 0;
  return set_and_flush(kLocal, kAdapter, name, nullptr, &value) ? 1 : 0;
}

extern "C" int QXBT_get_Adpter_config_str(const char *name, char *buffer, int *size) {
  return get_text(kLocal, kAdapter, name, buffer, size);
}

extern "C" int QXBT_get_Adpter_config_int(const char *name, int *out) {
  if (name == nullptr || out == nullptr) return 0;
  return btif_config_get_int(kLocal, kAdapter, name, out) ? 1 : 0;
}

extern "C" int QXBT_remove_Adpter_config(const char *name) {
  // Removing an absent value returns 0 and causes no flush.
  if (name == nullptr || !btif_config_exist(kLocal, kAdapter, name)) return 0;
  if (!btif_config_remove(kLocal, kAdapter, name)) return 0;
  btif_config_flush();
  return 1;
}

/* ---- Device values ---- */

extern "C" int QXBT_set_Device_config_str(const BD_ADDR *address, const char *name, const char *text) {
  // Checked here because set_device_value does not look at the text; it does check the address and
  // the name.
  if (text == nullptr) return 0;
  return set_device_value(address, name, text, nullptr);
}

extern "C" int QXBT_set_Device_config_int(const BD_ADDR *address, const char *name, int value) {
  return set_device_value(address, name, nullptr, &value);
}

extern "C" int QXBT_get_Device_config_exist(const BD_ADDR *address, const char *name) {
  const KeyText key = device_key(address);
  if (key.empty() || name == nullptr) return 0;
  // Unlike the setters, reading and removing do not ask for a link key, so values of an unpaired
  // device can be reached too.
  return btif_config_exist(kRemote, key.c_str(), name) ? 1 : 0;
}

extern "C" int QXBT_get_Device_config_str(const BD_ADDR *address, const char *name, char *buffer, int *size) {
  const KeyText key = device_key(address);
  if (key.empty()) return 0;
  return get_text(kRemote, key.c_str(), name, buffer, size);
}

extern "C" int QXBT_get_Device_config_int(const BD_ADDR *address, const char *name, int *out) {
  const KeyText key = device_key(address);
  if (key.empty() || name == nullptr || out == nullptr) return 0;
  return btif_config_get_int(kRemote, key.c_str(), name, out) ? 1 : 0;
}

extern "C" int QXBT_remove_Device_config(const BD_ADDR *address, const char *name) {
  const KeyText key = device_key(address);
  // Logged before the checks, hence the "" in place of a NULL name, which %s must not be given.
  QX_LOGF_NOTAG(LOG_INFO, "Remove remote device %s property: %s\n", key.c_str(), name != nullptr ? name : "");
  // The order matters: the tree is asked only after the key and the name are known to be usable,
  // and each failure falls through to the one log line below.
  if (!key.empty() && name != nullptr && btif_config_exist(kRemote, key.c_str(), name) &&
      btif_config_remove(kRemote, key.c_str(), name)) {
    btif_config_flush();
    return 1;
  }
  QX_LOGF_NOTAG(LOG_INFO, "Remove remote device fail\n");
  return 0;
}

extern "C" int QXBT_load_config(void) {
  btif_config_load();
  // Returned in every case, whereas the other functions here use 1 for success.
  return 0;
}

/* ---- Paired devices ---- */

extern "C" int QXBT_get_device_config_paired_count(void) {
  // Counts the same list that QXBT_get_Device_config_pairedsoft indexes, so 0 to count - 1 are its
  // valid indexes as long as the tree does not change in between.
  return static_cast<int>(paired_keys(Paired::kNameAndLinkKey).size());
}

extern "C" int QXBT_get_Device_config_pairedsoft(BD_ADDR *out, int index) {
  const std::vector<KeyText> keys = paired_keys(Paired::kNameAndLinkKey);
  if (index < 0 || index >= static_cast<int>(keys.size())) return 0;
  return key_to_out(keys[index], out);
}

extern "C" int QXBT_get_Device_config_connectedsoft(BD_ADDR *out, int order) {
  // `order` is compared with the stored "piro" and is no position in the list.
  const std::optional<KeyText> key = key_with_piro(order);
  return key ? key_to_out(*key, out) : 0;
}

// Renumbers all devices with a link key from 0 without gaps. Stored as A 5, B none, C 2, D 2, they
// become C 0, D 1, A 2, B 3.
extern "C" int QXBT_set_Device_config_connectedsoft(void) {
  struct Numbered {
    KeyText key;
    int piro;
  };
  std::vector<Numbered> numbered;
  std::vector<KeyText> unnumbered;
  for (const KeyText &key : paired_keys(Paired::kLinkKey)) {
    if (const std::optional<int> piro = piro_of(key)) {
      numbered.push_back({key, *piro});
    } else {
      unnumbered.push_back(key);
    }
  }
  // Stable, so that devices with equal numbers keep their stored order and repeated calls give the
  // same result.
  std::stable_sort(numbered.begin(), numbered.end(),
                   [](const Numbered &a, const Numbered &b) { return a.piro < b.piro; });
  // Written with the next save of the tree.
  int next = 0;
  for (const Numbered &n : numbered) btif_config_set_int(kRemote, n.key.c_str(), kPiro, next++);
  // Devices without a number so far take the places after all numbered ones.
  for (const KeyText &key : unnumbered) btif_config_set_int(kRemote, key.c_str(), kPiro, next++);
  return 1;
}

extern "C" int QXBT_set_Device_config_connectedlast(const BD_ADDR *address) {
  const KeyText key = device_key(address);
  if (key.empty()) return 0;
  // Already at the front: nothing is changed and the result is 0. A device without a number does
  // not equal 0 and goes on.
  if (piro_of(key) == 0) return 0;
  // Gives every paired device a number first, so that the loop below has one to raise for each.
  QXBT_set_Device_config_connectedsoft();
  for (const KeyText &other : paired_keys(Paired::kLinkKey)) {
    // The device itself is left out, as it gets 0 at the end. With A 0, B 1, C 2 and a call for C,
    // A becomes 1, B 2 and C 0.
    if (other == key) continue;
    if (const std::optional<int> piro = piro_of(other))
      btif_config_set_int(kRemote, other.c_str(), kPiro, *piro + 1);
  }
  btif_config_set_int(kRemote, key.c_str(), kPiro, 0);
  return 1;
}

extern "C" int QXBT_get_device_config_paired_address(int index, int mode, BD_ADDR *out) {
  if (mode == kModePairedOrder) return QXBT_get_Device_config_connectedsoft(out, index);
  const std::vector<KeyText> keys = paired_keys(Paired::kNameAndLinkKey);
  // Other modes count from the end of the stored list: of three devices, index 0 is position 2 and
  // index 2 is position 0. Index 3 gives -1, as index 0 does on an empty list. A negative index
  // would land behind the end, hence its own test.
  const int position = static_cast<int>(keys.size()) - 1 - index;
  if (index < 0 || position < 0) return 0;
  return key_to_out(keys[position], out);
}

extern "C" int QXBT_get_device_config_paired_first(int mode, BD_ADDR *out) {
  // Cleared before the search, so that after a failed start QXBT_get_device_config_paired_next
  // answers -1 and does not continue an older walk.
  g_connecting_addr[0] = '\0';
  std::optional<KeyText> key;
  if (mode == kModePairedOrder) {
    key = key_with_piro(0);
  } else if (std::vector<KeyText> keys = paired_keys(Paired::kNameAndLinkKey); !keys.empty()) {
    key = keys.back();
  }
  return key ? walk_to(*key, out) : 0;
}

// Returns 1 with the next device, 0 after the last one, -2 when the cursor's device is no longer
// listed, and -1 without a usable cursor or when the next device cannot be delivered. The end
// clears the cursor, so one more call gives -1.
extern "C" int QXBT_get_device_config_paired_next(int mode, BD_ADDR *out) {
  if (strlen(g_connecting_addr) != BD_ADDR_STR_SIZE - 1) {
    QX_LOGF_NOTAG(LOG_INFO, "get next paired device - invalid reference BT ADDR\n");
    return -1;
  }
  const KeyText cursor(g_connecting_addr);
  const std::vector<KeyText> keys = paired_keys(Paired::kNameAndLinkKey);
  const int total = static_cast<int>(keys.size());
  std::optional<KeyText> next;
  if (mode == kModePairedOrder) {
    // A device that lost its link key or name may still have a "piro"; it counts as missing all
    // the same.
    const bool listed = std::find(keys.begin(), keys.end(), cursor) != keys.end();
    const std::optional<int> order = listed ? piro_of(cursor) : std::nullopt;
    if (!order) {
      QX_LOGF_NOTAG(LOG_INFO, "get next paired device - current BT device is missed.\n");
      return -2;
    }
    // With three listed devices the walk ends at the one numbered 2.
    if (*order + 1 == total) {
      QX_LOGF_NOTAG(LOG_INFO,
                    "get next paired device - current BT device already the last one. total[%d] prio[%d]\n", total,
                    *order);
      g_connecting_addr[0] = '\0';
      return 0;
    }
    next = key_with_piro(*order + 1);
  } else {
    const auto it = std::find(keys.begin(), keys.end(), cursor);
    if (it == keys.end()) {
      QX_LOGF_NOTAG(LOG_INFO, "get next paired device - current BT device is missed.\n");
      return -2;
    }
    const int position = static_cast<int>(it - keys.begin());
    // This walk runs backwards: for stored A, B, C it gives C, B, A, so position 0 is its end.
    if (position == 0) {
      QX_LOGF_NOTAG(LOG_INFO,
                    "get next paired device - current BT device already the last one. total[%d] index[%d]\n", total,
                    position);
      g_connecting_addr[0] = '\0';
      return 0;
    }
    next = keys[position - 1];
  }
  // When this fails the cursor still names the previous device, so the same step can be tried
  // again.
  if (next && walk_to(*next, out) == 1) return 1;
  QX_LOGF_NOTAG(LOG_INFO, "get next paired device - fail\n");
  return -1;
}
