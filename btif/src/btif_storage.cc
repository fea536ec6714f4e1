// The property storage: each property type on its values of the
// configuration tree ("Local"/"Adapter" for the adapter, "Remote"/<address>
// for a device), the bonded devices with their link keys, and the loading of
// the bonds into the device manager when the stack comes up.
#include "btif_storage.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "bt_status.h"
#include "bta_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_config.h"
#include "btif_config_keys.h"
#include "btif_dm.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "btm_api.h"
#include "config.h"
#include "qx_log.h"
#include "qx_paths.h"

namespace {

// Translates typed property records to and from string, integer and binary values of the
// configuration tree. One pair of converters serves adapter and devices alike; a null address
// selects the adapter. A record's length is the buffer's capacity going into a read and the bytes
// written coming out, with 0 marking a failed read. At start-up the bonds are collected in one
// walk that also hands them to the device manager, then the adapter's properties are reported,
// then those of each bonded device. HID attributes and the auto-pair lists live in the same tree
// but bypass the converters.
constexpr const char *kLocal = "Local";
constexpr const char *kAdapter = "Adapter";
constexpr const char *kRemote = "Remote";

// Bounds the stack buffers of prop2cfg: a name needs at most 1024 bytes with its NUL, and a UUID
// property holds at most 1023 / 16 = 63 UUIDs.
constexpr int kMaxPropertyLen = 1023;
constexpr int kServiceTextSize = 1280;
constexpr int kUuidSize = 16;
// The buffers of the load's reports.
constexpr int kUuidBufferSize = 512;

constexpr int kMaxStoredDevices = 512;
constexpr std::array<const char *, 6> kBondKeys = {"LinkKey",      "LE_KEY_PENC", "LE_KEY_PID",
                                                   "LE_KEY_PCSRK", "LE_KEY_LENC", "LE_KEY_LCSRK"};

// The order matters: the first nine are integers and pair by index with the `values` array of
// btif_storage_add_hid_device_info. The descriptor is binary and must stay last, because the
// loading loop stops one short of the end.
constexpr std::array<const char *, 10> kHidValues = {
    "HidAttrMask", "HidSubClass",    "HidAppId",         "HidVendorId",      "HidProductId",
    "HidVersion",  "HidCountryCode", "HidSSRMaxLatency", "HidSSRMinTimeout", "HidDescriptor"};

constexpr const char *kAutoPairSection = "AutoPairBlacklist";
constexpr const char *kAutoPairFile = "/etc/bluetooth/auto_pair_devlist.conf";
constexpr const char *kAddressBlacklist = "AddressBlacklist";
constexpr const char *kExactNameBlacklist = "ExactNameBlacklist";
constexpr const char *kFixedPinZerosBlacklist = "FixedPinZerosKeyboardBlacklist";
constexpr const char *kPartialNameBlacklist = "PartialNameBlacklist";
constexpr const char *kDynamicAddressBlacklist = "DynamicAddressBlacklist";
constexpr std::array<const char *, 5> kAutoPairKeys = {kAddressBlacklist, kExactNameBlacklist, kFixedPinZerosBlacklist,
                                                       kPartialNameBlacklist, kDynamicAddressBlacklist};
// A blacklist value is read into this much, and stays shorter than the
// dynamic list's limit when an address is appended.
constexpr int kBlacklistReadSize = 1206;
// This counts the NUL, so the longest list that can be stored by appending has 1225 characters.
constexpr int kDynamicBlacklistLimit = 1226;
// The manufacturer part of an address text, "xx:xx:xx".
constexpr size_t kAddressPrefixLen = 8;

// An adapter UUID: the enabled service's bit and its 16-bit UUID.
struct ServiceUuid {
  int service_bit;
  uint16_t uuid16;
};
// UUIDs are reported in table order. A service with two UUIDs has two rows, as bit 6 does, and
// duplicates are not filtered: bits 5 and 6 together give 0x1112 twice.
constexpr std::array<ServiceUuid, 7> kAdapterUuids = {{
    {3, 0x110A},
    {5, 0x1112},
    {6, 0x111F},
    {6, 0x1112},
    {18, 0x110B},
    {23, 0x1108},
    {24, 0x111E},
}};

// Entry i of `devices` and entry i of `names` belong to the same device. Both arrays are
// contiguous with fixed-size entries, so the getters can copy the first few entries out in a
// single memcpy.
struct BondedDevices {
  int num_devices = 0;
  BD_ADDR devices[BTIF_STORAGE_MAX_BONDED] = {};
  char names[BTIF_STORAGE_MAX_BONDED][BTIF_STORAGE_BONDED_NAME_SIZE] = {};
};

// The address as text, the form in which devices are keyed under "Remote". Callers that accept a
// null address must test for it before building one.
struct DeviceKey {
  char text[BD_ADDR_STR_SIZE];
  explicit DeviceKey(const BD_ADDR bd_addr) { bd2str(bd_addr, text); }
};

// Where a property lives: the device's key in "Remote" when an address is
// given, else the adapter's.
struct PropertyPlace {
  const char *section = kLocal;
  char device[BD_ADDR_STR_SIZE] = "";
  explicit PropertyPlace(const BD_ADDR remote_bd_addr) {
    if (remote_bd_addr == nullptr) return;
    section = kRemote;
    bd2str(remote_bd_addr, device);
  }
  // For a device the result points into this object, so the place must outlive each use of the
  // key. An empty `device` means that no address was given.
  const char *key() const { return device[0] != '\0' ? device : kAdapter; }
};

// The types stored as one integer. Version information is not among them, since it spans three
// values and has its own branches. A type added here also needs its name in int_value_name.
bool property_is_int(int type) {
  switch (type) {
    case BT_PROPERTY_CLASS_OF_DEVICE:
    case BT_PROPERTY_TYPE_OF_DEVICE:
    case BT_PROPERTY_ADAPTER_SCAN_MODE:
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
    case BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

// Call this only for types that property_is_int accepts: the default branch stands for the
// timestamp, so any other type would get the timestamp's name.
const char *int_value_name(int type) {
  switch (type) {
    case BT_PROPERTY_CLASS_OF_DEVICE:
      return "DevClass";
    case BT_PROPERTY_TYPE_OF_DEVICE:
      return "DevType";
    case BT_PROPERTY_ADAPTER_SCAN_MODE:
      return "ScanMode";
    case BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT:
      return "DiscoveryTimeout";
    default:
      return "Timestamp";
  }
}

// The shortest value a written property of this type must hold.
int min_value_len(int type) {
  // With 4-byte integers this is 12 bytes, the amount prop2cfg takes out with take_int.
  if (type == BT_PROPERTY_REMOTE_VERSION_INFO) return 3 * sizeof(int);
  // The timestamp is exempt because prop2cfg stores the current time and does not read the
  // record's value, so one byte is enough.
  if (property_is_int(type) && type != BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP) return sizeof(int);
  return 1;
}

// `index` counts integers, not bytes. Copying with memcpy avoids any demand on the alignment of
// the caller's buffer, which is only known as a void pointer.
void put_int(bt_prop_record_t *prop, int index, int value) {
  memcpy(static_cast<uint8_t *>(prop->val) + index * sizeof(int), &value, sizeof(int));
}
int take_int(const bt_prop_record_t *prop, int index) {
  int value;
  memcpy(&value, static_cast<const uint8_t *>(prop->val) + index * sizeof(int), sizeof(int));
  return value;
}

// "Service": UUID texts each followed by one blank, into as many 16-byte
// UUIDs as the property holds.
bool service_text_to_prop(const char *section, const char *key, bt_prop_record_t *prop) {
  char text[kServiceTextSize];
  int size = sizeof(text);
  if (!btif_config_get_str(section, key, "Service", text, &size)) {
    prop->len = 0;
    // Unlike the other failed reads, this one also clears the pointer, so the record cannot be
    // reused for another read without setting its buffer again.
    prop->val = nullptr;
    return false;
  }
  // Only whole UUIDs fit: a length of 40 gives room for 2, and any further ones in the text are
  // dropped without an error.
  const int capacity = prop->len / kUuidSize;
  int count = 0;
  std::string_view rest(text);
  while (!rest.empty() && count < capacity) {
    const size_t blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    // Two blanks in a row produce an empty word, which must not use up a place in the output.
    if (word.empty()) continue;
    char one[UUID_STR_SIZE];
    // A string_view has no terminator, so the word is copied out to get one. The copy also cuts an
    // overlong word to the size of `one`.
    snprintf(one, sizeof(one), "%.*s", static_cast<int>(word.size()), word.data());
    bt_uuid128_t uuid;
    string_to_uuid(one, &uuid);
    memcpy(static_cast<uint8_t *>(prop->val) + count * kUuidSize, uuid.uu, kUuidSize);
    ++count;
  }
  // A stored text without any UUID is still a success, with length 0.
  prop->len = count * kUuidSize;
  return true;
}

// A string value into the property's buffer; the length without the NUL.
bool string_to_prop(const char *section, const char *key, const char *name, bt_prop_record_t *prop) {
  int size = prop->len;
  if (!btif_config_get_str(section, key, name, static_cast<char *>(prop->val), &size)) {
    prop->len = 0;
    return false;
  }
  // The search for the NUL is bounded by `size`, so it cannot run on beyond that many bytes.
  prop->len = static_cast<int>(strnlen(static_cast<const char *>(prop->val), size));
  return true;
}

// Reads a property from the tree: for a device when `remote_bd_addr` is
// given, else for the adapter. On failure the length is 0.
bool cfg2prop(const BD_ADDR remote_bd_addr, bt_prop_record_t *prop) {
  // On entry the length is the capacity of the caller's buffer, so zero or less leaves nothing to
  // fill.
  if (prop->len <= 0) {
    BTIF_TRACE_ERROR("property type:%d, len:%d is invalid", prop->type, prop->len);
    prop->len = 0;
    return false;
  }
  const PropertyPlace place(remote_bd_addr);
  const char *section = place.section;
  const char *key = place.key();
  switch (prop->type) {
    case BT_PROPERTY_BDNAME:
      return string_to_prop(section, key, "Name", prop);
    case BT_PROPERTY_REMOTE_FRIENDLY_NAME:
      return string_to_prop(section, key, "Aliase", prop);
    case BT_PROPERTY_UUIDS:
      return service_text_to_prop(section, key, prop);
    case BT_PROPERTY_REMOTE_VERSION_INFO: {
      if (prop->len < static_cast<int>(3 * sizeof(int))) break;
      // The manufacturer goes to the third integer, then the LMP version and
      // sub-version to the first two.
      static constexpr std::array<std::pair<const char *, int>, 3> kVersion = {
          {{"Manufacturer", 2}, {"LmpVer", 0}, {"LmpSubVer", 1}}};
      // All three values are required. If one is missing the length becomes 0, although integers
      // found earlier are already in the buffer; callers must go by the length or the result, not
      // by the contents.
      for (const auto &[name, index] : kVersion) {
        int value;
        if (!btif_config_get_int(section, key, name, &value)) {
          prop->len = 0;
          return false;
        }
        put_int(prop, index, value);
      }
      prop->len = 3 * sizeof(int);
      return true;
    }
    default:
      if (property_is_int(prop->type)) {
        int value;
        // The room is checked before the tree is read. Either failure leaves the switch for the
        // common exit below, without the log line for unknown types.
        if (prop->len < static_cast<int>(sizeof(int)) ||
            !btif_config_get_int(section, key, int_value_name(prop->type), &value))
          break;
        put_int(prop, 0, value);
        prop->len = sizeof(int);
        return true;
      }
      BTIF_TRACE_ERROR("Unknow prop type:%d", prop->type);
      break;
  }
  prop->len = 0;
  return false;
}

// Writes a property to the tree (device or adapter as above).
bool prop2cfg(const BD_ADDR remote_bd_addr, const bt_prop_record_t *prop) {
  // A value shorter than its type's integers is refused like any bad length.
  if (prop->len < min_value_len(prop->type) || prop->len > kMaxPropertyLen || prop->val == nullptr) {
    BTIF_TRACE_ERROR("property type:%d, len:%d is invalid", prop->type, prop->len);
    return false;
  }
  const PropertyPlace place(remote_bd_addr);
  const char *section = place.section;
  const char *key = place.key();
  switch (prop->type) {
    case BT_PROPERTY_BDNAME:
    case BT_PROPERTY_REMOTE_FRIENDLY_NAME: {
      // The record's value carries a length and need not end in a NUL, so it is copied to add one.
      // The length check above keeps the terminator inside the array.
      char text[kMaxPropertyLen + 1];
      memcpy(text, prop->val, prop->len);
      text[prop->len] = '\0';
      if (!btif_config_set_str(section, key, prop->type == BT_PROPERTY_BDNAME ? "Name" : "Aliase", text)) return false;
      btif_config_save();
      return true;
    }
    case BT_PROPERTY_UUIDS: {
      // Room for 63 entries of UUID_STR_SIZE bytes each, plus the closing NUL.
      char text[(UUID_STR_SIZE) * (kMaxPropertyLen / kUuidSize) + 1] = "";
      size_t used = 0;
      // Bytes after the last whole UUID are ignored: a length of 40 stores two UUIDs and skips the
      // remaining 8 bytes.
      for (int i = 0; i + kUuidSize <= prop->len; i += kUuidSize) {
        bt_uuid128_t uuid;
        memcpy(uuid.uu, static_cast<const uint8_t *>(prop->val) + i, kUuidSize);
        // `used` moves on by the returned length, so the blank goes right behind the text and the
        // next UUID follows it. This is the format service_text_to_prop splits again.
        used += uuid_to_string(&uuid, text + used);
        text[used++] = ' ';
        text[used] = '\0';
      }
      if (!btif_config_set_str(section, key, "Service", text)) return false;
      btif_config_save();
      return true;
    }
    case BT_PROPERTY_REMOTE_VERSION_INFO:
      // The integers come in the order LMP version, sub-version, manufacturer, matching the
      // indexes in cfg2prop; change both together. Writing stops at the first failure, and values
      // set before it stay in the tree.
      if (!btif_config_set_int(section, key, "LmpVer", take_int(prop, 0)) ||
          !btif_config_set_int(section, key, "LmpSubVer", take_int(prop, 1)) ||
          !btif_config_set_int(section, key, "Manufacturer", take_int(prop, 2)))
        return false;
      btif_config_save();
      return true;
    case BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP:
      // The time stored is the moment of this call; whatever the record holds is ignored.
      if (!btif_config_set_int(section, key, "Timestamp", static_cast<int>(time(nullptr)))) return false;
      // Each new timestamp is followed by a filter pass over the "Remote" devices, given the bond
      // key names and the limit of 512.
      btif_config_filter_remove(kRemote, kBondKeys.data(), kBondKeys.size(), kMaxStoredDevices);
      return true;
    default:
      // Integers are written with the next save.
      if (property_is_int(prop->type)) return btif_config_set_int(section, key, int_value_name(prop->type), take_int(prop, 0));
      BTIF_TRACE_ERROR("Unknow prop type:%d", prop->type);
      return false;
  }
}

// The bonded devices in stored order, added to the device manager when
// `add` is set.
void btif_in_fetch_bonded_devices(BondedDevices *bonded, bool add) {
  bonded->num_devices = 0;
  btif_config_for_each_address_key(kRemote, [&](const char *name) {
    BT_LINK_KEY link_key;
    int key_size = sizeof(link_key);
    int type = BTIF_CFG_TYPE_BIN;
    BD_ADDR bd_addr;
    int key_type;
    // A device counts as bonded only with a link key of full length, a name that parses as an
    // address, and a key type. `key_size` enters as the buffer's size and comes back as the length
    // read, which is why it can be compared here.
    if (!btif_config_get(kRemote, name, "LinkKey", reinterpret_cast<char *>(link_key), &key_size, &type) ||
        key_size != LINK_KEY_LEN || str2bd(name, bd_addr) != 0 ||
        !btif_config_get_int(kRemote, name, "LinkKeyType", &key_type)) {
      // Devices without a link key are merely known, not bonded, and are skipped silently. Only
      // one that has a key but fails another test is worth a log line.
      if (btif_config_exist(kRemote, name, "LinkKey"))
        BTIF_TRACE_ERROR("bounded device:%s, LinkKeyType or PinLength is invalid", name);
      return;
    }
    // Bonds past the limit are neither listed nor added to the device manager, even when `add` is
    // set.
    if (bonded->num_devices >= BTIF_STORAGE_MAX_BONDED) return;
    const int i = bonded->num_devices++;
    memcpy(bonded->devices[i], bd_addr, BD_ADDR_LEN);
    int name_size = BTIF_STORAGE_BONDED_NAME_SIZE;
    // The result is ignored on purpose: a bond without a stored name is still a bond.
    btif_config_get_str(kRemote, name, "Name", bonded->names[i], &name_size);
    if (add) {
      // Stays 0 when no class is stored, so the device is added all the same.
      int cod = 0;
      btif_config_get_int(kRemote, name, "DevClass", &cod);
      BT_DEVICE_CLASS dev_class;
      uint2devclass(static_cast<uint32_t>(cod), dev_class);
      BTA_DmAddDevice(bd_addr, dev_class, link_key, 0, false, static_cast<uint8_t>(key_type), 0);
    }
  });
}

// The arrays are held on the heap to keep them off the caller's stack. The result is a snapshot:
// later changes to the tree do not show in it.
std::unique_ptr<BondedDevices> fetch_bonded(bool add) {
  auto bonded = std::make_unique<BondedDevices>();
  btif_in_fetch_bonded_devices(bonded.get(), add);
  return bonded;
}

// The adapter UUIDs of the enabled services, as many as the property holds.
void adapter_uuids_to_prop(bt_prop_record_t *prop) {
  const uint32_t mask = btif_get_enabled_services_mask();
  BTIF_TRACE_DEBUG("%s service_mask:0x%x", __func__, mask);
  const int capacity = prop->len / kUuidSize;
  int count = 0;
  for (const ServiceUuid &s : kAdapterUuids) {
    // Once the buffer is full the remaining rows are passed over. With bits 3 and 18 set and a
    // length of 512, the result is 0x110A then 0x110B and a length of 32; with a length of 16 only
    // 0x110A is given.
    if ((mask & (1u << s.service_bit)) == 0 || count >= capacity) continue;
    bt_uuid128_t uuid;
    uuid16_to_uuid128(s.uuid16, &uuid);
    memcpy(static_cast<uint8_t *>(prop->val) + count * kUuidSize, uuid.uu, kUuidSize);
    ++count;
  }
  prop->len = count * kUuidSize;
}

int status_of(bool ok) { return ok ? BT_STATUS_SUCCESS : BT_STATUS_FAIL; }

// The blacklist value `key` into `buf` ("" when absent).
bool read_blacklist(const char *key, char *buf, int size) {
  // `size` is this function's own copy, so whatever the read stores there does not reach the
  // caller.
  return btif_config_get_str(kLocal, kAutoPairSection, key, buf, &size);
}

// Whether the address's manufacturer part occurs in the list, ignoring case.
bool prefix_in_blacklist(const BD_ADDR remote_bd_addr, const char *key) {
  char list[kBlacklistReadSize];
  if (!read_blacklist(key, list, sizeof(list))) return false;
  char text[BD_ADDR_STR_SIZE];
  bd2str(remote_bd_addr, text);
  // Cuts the text to its first three bytes, such as "aa:bb:cc". Since this is searched as a
  // substring, a full address in the list also matches, and one listed address therefore covers
  // all devices that share its first three bytes.
  text[kAddressPrefixLen] = '\0';
  return strcasestr(list, text) != nullptr;
}

}  // namespace

// The address, the bonds and the UUIDs have their own sources here; other types are looked up in
// the tree first and then asked of btif_dm_get_adapter_property. The caller sets the length to its
// buffer's capacity.
extern "C" int btif_storage_get_adapter_property(bt_prop_record_t *property) {
  switch (property->type) {
    case BT_PROPERTY_BDADDR:
      // Too small a buffer goes to the failure exit at the end, which sets the length to 0.
      if (property->len < BD_ADDR_LEN) break;
      memcpy(property->val, btif_local_bd_addr, BD_ADDR_LEN);
      property->len = BD_ADDR_LEN;
      return BT_STATUS_SUCCESS;
    case BT_PROPERTY_ADAPTER_BONDED_DEVICES:
    case BT_PROPERTY_ADAPTER_BONDED_DEVICES_LIST: {
      const auto bonded = fetch_bonded(false);
      // Whole addresses only, as many as fit: 3 bonds and a length of 15 give 15 / 6 = 2 addresses
      // and a length of 12. The inner max turns a negative length into no room at all.
      const int count = std::min(bonded->num_devices, std::max(property->len, 0) / BD_ADDR_LEN);
      if (count > 0) memcpy(property->val, bonded->devices, count * BD_ADDR_LEN);
      property->len = count * BD_ADDR_LEN;
      return BT_STATUS_SUCCESS;
    }
    case BT_PROPERTY_ADAPTER_BONDED_DEVICE_NAMES: {
      const auto bonded = fetch_bonded(false);
      // Names are fixed-size slots in the same order as the address list, so a caller can match
      // the two by index as long as the bonds do not change between the calls.
      const int count = std::min(bonded->num_devices, std::max(property->len, 0) / BTIF_STORAGE_BONDED_NAME_SIZE);
      if (count > 0) memcpy(property->val, bonded->names, count * BTIF_STORAGE_BONDED_NAME_SIZE);
      property->len = count * BTIF_STORAGE_BONDED_NAME_SIZE;
      return BT_STATUS_SUCCESS;
    }
    case BT_PROPERTY_UUIDS:
      adapter_uuids_to_prop(property);
      return BT_STATUS_SUCCESS;
    default: {
      // cfg2prop sets the length to 0 when it fails. The capacity is kept and put back, or the
      // fallback would be handed a buffer of no size.
      const int len = property->len;
      if (cfg2prop(nullptr, property)) return BT_STATUS_SUCCESS;
      property->len = len;
      return btif_dm_get_adapter_property(property);
    }
  }
  property->len = 0;
  return BT_STATUS_FAIL;
}

extern "C" int btif_storage_set_adapter_property(bt_prop_record_t *property) {
  return status_of(prop2cfg(nullptr, property));
}

// The address must not be null: cfg2prop would take that as a request for the adapter's property.
extern "C" int btif_storage_get_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property) {
  return status_of(cfg2prop(remote_bd_addr, property));
}

extern "C" int btif_storage_set_remote_device_property(BD_ADDR remote_bd_addr, bt_prop_record_t *property) {
  return status_of(prop2cfg(remote_bd_addr, property));
}

extern "C" int btif_storage_add_remote_device(BD_ADDR remote_bd_addr, uint32_t num_properties,
                                              bt_prop_record_t *properties) {
  for (uint32_t i = 0; i < num_properties; ++i) {
    // Works on a copy so that changing the type below does not alter the caller's array. The value
    // pointer is still shared.
    bt_prop_record_t prop = properties[i];
    // Signal strength is not stored, so it is skipped; prop2cfg would refuse the type and end the
    // whole call with a failure.
    if (prop.type == BT_PROPERTY_REMOTE_RSSI) continue;
    // An address property marks when the device was seen.
    if (prop.type == BT_PROPERTY_BDADDR) prop.type = BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP;
    // The first failure ends the call. Properties handled before it remain in the tree.
    if (!prop2cfg(remote_bd_addr, &prop)) return BT_STATUS_FAIL;
  }
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_storage_add_bonded_device(BD_ADDR remote_bd_addr, const BT_LINK_KEY link_key, uint8_t key_type,
                                              uint8_t pin_length) {
  const DeviceKey device(remote_bd_addr);
  // The link key is written last, and only if its type and PIN length went in, because the loader
  // rejects a key that has no type.
  const bool ok = btif_config_set_int(kRemote, device.text, "LinkKeyType", key_type) &&
                  btif_config_set_int(kRemote, device.text, "PinLength", pin_length) &&
                  btif_config_set(kRemote, device.text, "LinkKey", reinterpret_cast<const char *>(link_key),
                                  LINK_KEY_LEN, BTIF_CFG_TYPE_BIN);
  // Done whatever the result, so it also covers values set before a failure.
  btif_config_flush();
  return status_of(ok);
}

extern "C" int btif_storage_remove_bonded_device(BD_ADDR remote_bd_addr) {
  const DeviceKey device(remote_bd_addr);
  BTIF_TRACE_DEBUG("in bd addr:%s", device.text);
  if (btif_config_exist(kRemote, device.text, "LinkKey")) btif_config_remove(kRemote, device.text, "LinkKey");
  // With no value name the call concerns the device's entry as a whole, so its name, class and
  // other values go along with the key. A device that is not stored is also reported as success.
  if (btif_config_exist(kRemote, device.text, nullptr)) btif_config_remove(kRemote, device.text, nullptr);
  btif_config_flush();
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_storage_load_bonded_devices(void) {
  // Adding the bonds to the device manager comes first, before any report goes out. The snapshot
  // must live until the end of the function: the adapter's record points into it and the device
  // loop runs over it.
  const auto bonded = fetch_bonded(true);

  {
    BD_ADDR addr;
    uint8_t name[BTIF_STORAGE_BONDED_NAME_SIZE];
    uint32_t scan_mode = BT_SCAN_MODE_NONE;
    uint32_t disc_timeout;
    uint8_t uuids[kUuidBufferSize];
    // The getter calls below address these records by index, so keep the order in step. Records 2
    // and 4, the scan mode and the bonded devices, already hold their values and are not read
    // again.
    bt_prop_record_t props[6] = {
        {BT_PROPERTY_BDADDR, sizeof(addr), addr},
        {BT_PROPERTY_BDNAME, sizeof(name), name},
        {BT_PROPERTY_ADAPTER_SCAN_MODE, sizeof(scan_mode), &scan_mode},
        {BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, sizeof(disc_timeout), &disc_timeout},
        {BT_PROPERTY_ADAPTER_BONDED_DEVICES, bonded->num_devices * BD_ADDR_LEN, bonded->devices},
        {BT_PROPERTY_UUIDS, sizeof(uuids), uuids},
    };
    btif_storage_get_adapter_property(&props[0]);
    btif_storage_get_adapter_property(&props[1]);
    // The adapter always comes up neither connectable nor discoverable.
    btif_storage_get_adapter_property(&props[3]);
    btif_storage_get_adapter_property(&props[5]);
    // The count must match the array. The records point to locals that end with this block, so
    // they can be used after the call returns only if they were copied.
    btif_adapter_properties_evt(BT_STATUS_SUCCESS, 6, props);
  }

  BTIF_TRACE_EVENT("%s: %d bonded devices found", __func__, bonded->num_devices);

  for (int i = 0; i < bonded->num_devices; ++i) {
    uint8_t name[BTIF_STORAGE_BONDED_NAME_SIZE];
    uint8_t alias[BTIF_STORAGE_BONDED_NAME_SIZE];
    uint32_t cod = 0;
    uint32_t dev_type = 0;
    uint8_t uuids[kUuidBufferSize];
    bt_prop_record_t props[5] = {
        {BT_PROPERTY_BDNAME, sizeof(name), name},
        {BT_PROPERTY_REMOTE_FRIENDLY_NAME, sizeof(alias), alias},
        {BT_PROPERTY_CLASS_OF_DEVICE, sizeof(cod), &cod},
        {BT_PROPERTY_TYPE_OF_DEVICE, sizeof(dev_type), &dev_type},
        {BT_PROPERTY_UUIDS, sizeof(uuids), uuids},
    };
    // Results are ignored: a property that cannot be read has length 0, and the device is still
    // reported with all five records. Class and type start at 0 for that case.
    for (bt_prop_record_t &prop : props) btif_storage_get_remote_device_property(bonded->devices[i], &prop);
    btif_remote_properties_evt(BT_STATUS_SUCCESS, bonded->devices[i], 5, props);
  }
  return BT_STATUS_SUCCESS;
}

/* ---- HID device attributes ---- */

extern "C" int btif_storage_add_hid_device_info(BD_ADDR remote_bd_addr, uint16_t attr_mask, uint8_t sub_class,
                                                uint8_t app_id, uint16_t vendor_id, uint16_t product_id,
                                                uint16_t version, uint8_t ctry_code, uint16_t ssr_max_latency,
                                                uint16_t ssr_min_tout, uint16_t dl_len, const uint8_t *dsc_list) {
  const DeviceKey device(remote_bd_addr);
  // Listed in the order of kHidValues; swapping two entries would store them under each other's
  // names without any error.
  const std::array<int, 9> values = {attr_mask, sub_class, app_id, vendor_id, product_id,
                                     version,   ctry_code, ssr_max_latency, ssr_min_tout};
  for (size_t i = 0; i < values.size(); ++i) btif_config_set_int(kRemote, device.text, kHidValues[i], values[i]);
  // Without a descriptor nothing is written under its name, so one stored earlier stays in place.
  if (dl_len != 0 && dsc_list != nullptr)
    btif_config_set(kRemote, device.text, "HidDescriptor", reinterpret_cast<const char *>(dsc_list), dl_len,
                    BTIF_CFG_TYPE_BIN);
  btif_config_save();
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_storage_load_bonded_hid_info(void) {
  btif_config_for_each_address_key(kRemote, [](const char *name) {
    // The attribute mask is written for each HID device, so its presence tells whether a device
    // has HID information at all.
    if (!btif_config_exist(kRemote, name, "HidAttrMask")) return;
    if (btif_config_exist(kRemote, name, "LinkKey")) {
      // Read for the HID host, which this build does not have.
      int value;
      for (size_t i = 0; i + 1 < kHidValues.size(); ++i) btif_config_get_int(kRemote, name, kHidValues[i], &value);
      int size = 0;
      int type = BTIF_CFG_TYPE_BIN;
      btif_config_get(kRemote, name, "HidDescriptor", nullptr, &size, &type);
      return;
    }
    BD_ADDR bd_addr;
    // HID attributes without a link key belong to a device that is no longer bonded, so they are
    // dropped. The device's other values, such as its name, are kept.
    if (str2bd(name, bd_addr) == 0) btif_storage_remove_hid_info(bd_addr);
  });
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_storage_remove_hid_info(BD_ADDR remote_bd_addr) {
  const DeviceKey device(remote_bd_addr);
  // The names are removed without asking whether they exist, so this also works for a device that
  // has only some of them.
  for (const char *name : kHidValues) btif_config_remove(kRemote, device.text, name);
  btif_config_save();
  return BT_STATUS_SUCCESS;
}

/* ---- Records nothing in this system reads ---- */

extern "C" int btif_storage_read_hl_apps_cb(char *value, int value_size) {
  int read_size = value_size;
  int read_type = BTIF_CFG_TYPE_BIN;
  // The first call creates the record: the caller's buffer is zeroed, stored at that size and
  // returned as the value.
  if (!btif_config_exist(kLocal, "hl_app", "hl_app_cb")) {
    memset(value, 0, value_size);
    if (!btif_config_set(kLocal, "hl_app", "hl_app_cb", value, value_size, BTIF_CFG_TYPE_BIN))
      return BT_STATUS_FAIL;
    btif_config_save();
    return BT_STATUS_SUCCESS;
  }
  const bool ok = btif_config_get(kLocal, "hl_app", "hl_app_cb", value, &read_size, &read_type);
  // The stored size must equal the requested one exactly. A record created with 64 bytes fails
  // when read with 80, so changing the caller's structure size makes an existing record
  // unreadable.
  if (!ok || read_size != value_size || read_type != BTIF_CFG_TYPE_BIN) {
    BTIF_TRACE_ERROR("%s  value_size=%d read_size=%d read_type=%d", __func__, value_size, read_size, read_type);
    return BT_STATUS_FAIL;
  }
  return BT_STATUS_SUCCESS;
}

extern "C" int btif_storage_set_dmt_support_type(const BD_ADDR remote_bd_addr, bool dmt_supported) {
  if (remote_bd_addr == nullptr) {
    BTIF_TRACE_ERROR("%s  NULL BD Address", __func__);
    return BT_STATUS_FAIL;
  }
  const DeviceKey device(remote_bd_addr);
  return status_of(btif_config_set_int(kRemote, device.text, "DMTSupported", dmt_supported ? 1 : 0));
}

extern "C" bool btif_storage_is_dmt_supported_device(const BD_ADDR remote_bd_addr) {
  if (remote_bd_addr == nullptr) return false;
  const DeviceKey device(remote_bd_addr);
  int value = 0;
  // A missing value and anything other than 1 both mean not supported.
  return btif_config_get_int(kRemote, device.text, "DMTSupported", &value) && value == 1;
}

/* ---- Auto-pair blacklist ---- */

extern "C" int btif_storage_load_autopair_device_list(void) {
  // The file only seeds the tree. Once the section exists, it is left alone, which preserves
  // addresses added at run time but also means that later edits to the file have no effect.
  if (btif_config_exist(kLocal, kAutoPairSection, nullptr)) return BT_STATUS_SUCCESS;
  char path[256];
  // A path that cannot be built and a file that cannot be loaded both end as a null `conf` and
  // share one error exit.
  config_t *conf = qx_default_path(path, sizeof(path), kAutoPairFile) == 0 ? config_new(path) : nullptr;
  if (conf == nullptr) {
    QX_LOGF(LOG_ERR, "BTIF_STORAGE", "%s failed to open auto pair blacklist conf file '%s'.\n", __func__,
            kAutoPairFile);
    return BT_STATUS_FAIL;
  }
  for (const char *key : kAutoPairKeys) {
    const char *value = config_get_string(conf, CONFIG_DEFAULT_SECTION, key, nullptr);
    // Keys absent from the file are left unset; the lookups then find no list and report no match.
    if (value != nullptr) btif_config_set_str(kLocal, kAutoPairSection, key, value);
  }
  config_free(conf);
  return BT_STATUS_SUCCESS;
}

extern "C" bool btif_storage_is_device_autopair_blacklisted(const BD_ADDR remote_bd_addr) {
  if (prefix_in_blacklist(remote_bd_addr, kAddressBlacklist)) return true;
  const char *dev_name = BTM_SecReadDevName(remote_bd_addr);
  // An empty name must be kept out: strstr finds an empty string in any list, so each unnamed
  // device would count as blacklisted.
  if (dev_name != nullptr && dev_name[0] != '\0') {
    char list[kBlacklistReadSize];
    // Here the device's name is searched for in the list's text, with case respected. The partial
    // list below works the other way round: each of its entries is searched for in the name, so
    // the entry "Kit" matches a device named "Car Kit".
    if (read_blacklist(kExactNameBlacklist, list, sizeof(list)) && strstr(list, dev_name) != nullptr) return true;
    if (read_blacklist(kPartialNameBlacklist, list, sizeof(list))) {
      std::string_view rest(list);
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // An empty entry, as between the commas of "a,,b", would be found in any name and has to
        // be skipped.
        if (!entry.empty() && std::string_view(dev_name).find(entry) != std::string_view::npos) return true;
      }
    }
  }
  // Reached for devices without a name too, so the addresses added at run time are checked
  // regardless of the name lists.
  return prefix_in_blacklist(remote_bd_addr, kDynamicAddressBlacklist);
}

extern "C" int btif_storage_add_device_to_autopair_blacklist(const BD_ADDR remote_bd_addr) {
  char list[kDynamicBlacklistLimit] = "";
  int size = sizeof(list);
  // A stored list this buffer cannot hold is kept as it is.
  if (!btif_config_get_str(kLocal, kAutoPairSection, kDynamicAddressBlacklist, list, &size) &&
      btif_config_exist(kLocal, kAutoPairSection, kDynamicAddressBlacklist))
    return BT_STATUS_FAIL;
  char text[BD_ADDR_STR_SIZE];
  bd2str(remote_bd_addr, text);
  const size_t used = strlen(list);
  const int added = snprintf(list + used, sizeof(list) - used, "%s,", text);
  // snprintf returns the length it needed, which exposes a cut-off entry. An address with its
  // comma takes 18 characters: 1207 already used gives 1225 and fits, while 1208 gives 1226 and is
  // refused, leaving the stored list unchanged.
  if (added < 0 || used + added >= sizeof(list)) return BT_STATUS_FAIL;
  return status_of(btif_config_set_str(kLocal, kAutoPairSection, kDynamicAddressBlacklist, list));
}

// Only the first three address bytes decide, so devices sharing them get the same answer. An
// unreadable list gives false.
extern "C" bool btif_storage_is_fixed_pin_zeros_keyboard(const BD_ADDR remote_bd_addr) {
  return prefix_in_blacklist(remote_bd_addr, kFixedPinZerosBlacklist);
}
