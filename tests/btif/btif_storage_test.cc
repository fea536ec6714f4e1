// ctest: WRAP=btsock_thread_create,btsock_thread_post_cmd,BTA_DmAddDevice,btif_adapter_properties_evt,btif_remote_properties_evt,btif_get_enabled_services_mask,BTM_SecReadDevName
// The property storage over a real store in a root of its own: every
// property type written and read back, the bonded-device rules, the adapter
// UUIDs, the load of a fixture bt_config.xml into the device manager and the
// HAL's reports, pruning, bonds reaching the file at once, the records
// nothing in this system calls, and no link key in any log line.
#include "btif_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>

#include "bt_status.h"
#include "bta_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "log_capture.h"
#include "store_rig.h"

using namespace storetest;

namespace {

// One call to BTA_DmAddDevice, with address and key copied into strings so that the checks do not
// depend on buffers the caller may reuse.
struct AddDeviceCall {
  std::string address;
  uint32_t cod;
  std::string key;  // "" when NULL
  uint32_t trusted_mask;
  bool trusted;
  uint8_t key_type;
  uint8_t io_cap;
};

// One report to the HAL. The values are copied during the call, because the records point into the
// caller's memory.
struct Report {
  int status;
  std::string address;                                // remote reports only
  std::vector<std::pair<int, std::string>> props;     // type, value bytes
};

std::vector<AddDeviceCall> g_add_device;
std::vector<Report> g_adapter_reports;
std::vector<Report> g_remote_reports;
// The service mask that the replaced btif_get_enabled_services_mask returns; a test sets it before
// reading the adapter UUIDs.
uint32_t g_services = 0;
// The name the replaced BTM_SecReadDevName returns. The caller gets a pointer into this string,
// valid until the string is next changed.
std::string g_sec_name;

std::string addr_text(const BD_ADDR a) {
  char text[BD_ADDR_STR_SIZE];
  return bd2str(a, text);
}

// Turns a null value into "", so a report cannot tell a property without a value from one of
// length zero.
std::vector<std::pair<int, std::string>> copy_props(uint32_t n, const bt_prop_record_t *p) {
  std::vector<std::pair<int, std::string>> out;
  for (uint32_t i = 0; i < n; ++i)
    out.emplace_back(p[i].type, p[i].val != nullptr ? std::string(static_cast<const char *>(p[i].val), p[i].len) : "");
  return out;
}

}  // namespace

// The linker's wrap option sends calls for a listed function to its __wrap_ twin; extern "C" keeps
// that name unmangled. Each function defined this way needs its entry in the WRAP list at the top.
// The 7 stands for a worker handle and no thread is started.
extern "C" int __wrap_btsock_thread_create(btsock_signaled_cb, btsock_cmd_cb) { return 7; }
// Save requests are taken and never run: whatever reaches the file was
// flushed at once.
extern "C" bool __wrap_btsock_thread_post_cmd(int, int, const unsigned char *, int, uint32_t) { return true; }
// Exactly 16 bytes of the link key are copied, since it is binary and may hold zero bytes; a null
// pointer becomes "".
extern "C" void __wrap_BTA_DmAddDevice(const BD_ADDR bd_addr, const BT_DEVICE_CLASS dev_class,
                                       const BT_LINK_KEY link_key, tBTA_SERVICE_MASK mask, bool trusted,
                                       uint8_t key_type, uint8_t io_cap) {
  g_add_device.push_back({addr_text(bd_addr), devclass2uint(dev_class),
                          link_key != nullptr ? std::string(reinterpret_cast<const char *>(link_key), 16) : "", mask,
                          trusted, key_type, io_cap});
}
extern "C" void __wrap_btif_adapter_properties_evt(int status, uint32_t n, bt_prop_record_t *p) {
  g_adapter_reports.push_back({status, "", copy_props(n, p)});
}
extern "C" void __wrap_btif_remote_properties_evt(int status, BD_ADDR addr, uint32_t n, bt_prop_record_t *p) {
  g_remote_reports.push_back({status, addr_text(addr), copy_props(n, p)});
}
extern "C" uint32_t __wrap_btif_get_enabled_services_mask(void) { return g_services; }
extern "C" const char *__wrap_BTM_SecReadDevName(const BD_ADDR) { return g_sec_name.c_str(); }

namespace {

// The four bytes in the machine's own order, the form in which the property code exchanges
// integers through a buffer.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string u32s(std::initializer_list<uint32_t> vs) {
  std::string out;
  for (uint32_t v : vs) out += u32(v);
  return out;
}

// The same address as kPhoneKey below: this one goes to the storage functions, the text form finds
// the stored values. Change both together.
BD_ADDR kPhone = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr const char *kPhoneKey = "00:11:22:33:44:55";

// The 16 raw bytes of the full UUID, as a UUID property carries them; uuid_text gives the form
// kept in the store.
std::string uuid_bytes(uint16_t uuid16) {
  bt_uuid128_t u;
  uuid16_to_uuid128(uuid16, &u);
  return std::string(reinterpret_cast<const char *>(u.uu), 16);
}
std::string uuid_text(uint16_t uuid16) {
  bt_uuid128_t u;
  uuid16_to_uuid128(uuid16, &u);
  char text[UUID_STR_SIZE];
  uuid_to_string(&u, text);
  return text;
}

// A failed ASSERT returns only from this helper; the calling test would go on with an address that
// was not filled in.
void address_of(int device, BD_ADDR out) { ASSERT_EQ(str2bd(device_address(device).c_str(), out), 0); }

// Runs every test over a store root, log capture and key list of its own. The recorded calls are
// globals and would otherwise carry over, so SetUp empties them. A test calls start() first, then
// uses the storage functions and compares their results with the configuration, the file or the
// recorded calls.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_add_device.clear();
    g_adapter_reports.clear();
    g_remote_reports.clear();
    g_services = 0;
    g_sec_name.clear();
    // The local address is a global that one test overwrites; the load test depends on finding it
    // as six zero bytes.
    memset(btif_local_bd_addr, 0, sizeof(btif_local_bd_addr));
  }
  // No line of any test carries a link key.
  void TearDown() override { EXPECT_EQ(line_with_link_key(log_.lines(), keys_), ""); }
  void start(const XmlStore &xml = XmlStore()) {
    // The fixture must be on disk before btif_config_init, which reads it. For an XmlStore without
    // entries no file is written, so those tests begin without a store.
    if (!xml.text().empty() && xml.text() != "<Tessomar></Tessomar>") root_.write(root_.store("bt_config.xml"), xml.text());
    ASSERT_TRUE(btif_config_init());
    btif_config_flush();
  }
  // Remembers a link key that must never appear in a log line.
  std::string key(int device) {
    // Only keys registered here are looked for in the log at TearDown. A test that stores a bond
    // has to call this for the device even when it has no use for the returned key.
    keys_.push_back(link_key_of(device));
    return keys_.back();
  }
  // Reads the file as it is on disk now, not the configuration in memory. As posted saves never
  // run, a value seen here must have been flushed by the call under test.
  std::string file() const { return StoreRoot::read(root_.store("bt_config.xml")); }

  StoreRoot root_;
  qxtest::LogCapture log_;
  std::vector<std::string> keys_;
};

// ---- Properties ----

TEST_F(StorageTest, EveryPropertyTypeWrittenReadsBackForTheAdapterAndADevice) {
  start();
  // One row per property: device chooses between the remote and the adapter functions, and
  // stored_as is the name under which the value must appear in the configuration.
  struct Case {
    const char *what;
    bool device;
    int type;
    std::string value;
    const char *stored_as;
  } cases[] = {
      {"adapter name", false, BT_PROPERTY_BDNAME, "head unit", "Name"},
      {"adapter scan mode", false, BT_PROPERTY_ADAPTER_SCAN_MODE, u32(2), "ScanMode"},
      {"adapter discovery timeout", false, BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, u32(300), "DiscoveryTimeout"},
      {"device name", true, BT_PROPERTY_BDNAME, "phone", "Name"},
      {"device UUIDs", true, BT_PROPERTY_UUIDS, uuid_bytes(0x111F) + uuid_bytes(0x110A), "Service"},
      {"device class", true, BT_PROPERTY_CLASS_OF_DEVICE, u32(0x5a020c), "DevClass"},
      {"device type", true, BT_PROPERTY_TYPE_OF_DEVICE, u32(1), "DevType"},
      {"device friendly name", true, BT_PROPERTY_REMOTE_FRIENDLY_NAME, "my phone", "Aliase"},
      {"device version", true, BT_PROPERTY_REMOTE_VERSION_INFO, u32s({6, 0x1234, 15}), "LmpVer"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A record holds a non-const pointer, so each case works on a copy and leaves the expected
    // value untouched.
    std::string in = c.value;
    bt_prop_record_t prop{c.type, static_cast<int>(in.size()), in.data()};
    EXPECT_EQ(c.device ? btif_storage_set_remote_device_property(kPhone, &prop) : btif_storage_set_adapter_property(&prop),
              BT_STATUS_SUCCESS);
    EXPECT_TRUE(btif_config_exist(c.device ? "Remote" : "Local", c.device ? kPhoneKey : "Adapter", c.stored_as));
    char out[1024];
    // A filler that differs from the stored values: bytes the read did not write stay visible if
    // the returned length is too long.
    memset(out, 0x7e, sizeof(out));
    bt_prop_record_t read{c.type, sizeof(out), out};
    EXPECT_EQ(c.device ? btif_storage_get_remote_device_property(kPhone, &read) : btif_storage_get_adapter_property(&read),
              BT_STATUS_SUCCESS);
    EXPECT_EQ(std::string(out, read.len), c.value);
  }
  // When written as a property, every UUID is followed by a blank, the last one too. The reader
  // also accepts a list without the final blank, as a later test shows.
  EXPECT_EQ(get_str("Remote", kPhoneKey, "Service"), uuid_text(0x111F) + " " + uuid_text(0x110A) + " ");
  // The version's integers each under their own name.
  int value = 0;
  // The 12-byte version value is split up: 6 goes to LmpVer, 0x1234 to LmpSubVer and 15 to
  // Manufacturer.
  EXPECT_TRUE(btif_config_get_int("Remote", kPhoneKey, "Manufacturer", &value));
  EXPECT_EQ(value, 15);

  // The timestamp is the time of writing, whatever the property holds.
  const int before = static_cast<int>(time(nullptr));
  std::string any = "x";
  // A single byte is enough here, since the content is ignored; reading back gives a four-byte
  // number of seconds.
  bt_prop_record_t stamp{BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP, 1, any.data()};
  EXPECT_EQ(btif_storage_set_remote_device_property(kPhone, &stamp), BT_STATUS_SUCCESS);
  uint32_t seconds = 0;
  bt_prop_record_t read{BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP, 4, &seconds};
  EXPECT_EQ(btif_storage_get_remote_device_property(kPhone, &read), BT_STATUS_SUCCESS);
  // The clock is read before and after the write, so the stored time must lie between the two
  // whatever the second boundary.
  EXPECT_GE(static_cast<int>(seconds), before);
  EXPECT_LE(static_cast<int>(seconds), static_cast<int>(time(nullptr)));
}

TEST_F(StorageTest, BadLengthsAndShortValuesAreRefusedWithNothingStored) {
  start();
  // Backs every case. It is as long as the largest length tried, so a refusal comes from the
  // length check and no case points past its data.
  std::string big(1024, 'n');
  struct Case {
    const char *what;
    int type;
    int len;
    std::string line;
  } cases[] = {
      {"empty name", BT_PROPERTY_BDNAME, 0, "property type:1, len:0 is invalid"},
      {"name of 1024 bytes", BT_PROPERTY_BDNAME, 1024, "property type:1, len:1024 is invalid"},
      {"class of 3 bytes", BT_PROPERTY_CLASS_OF_DEVICE, 3, "property type:4, len:3 is invalid"},
      {"device type of 1 byte", BT_PROPERTY_TYPE_OF_DEVICE, 1, "property type:5, len:1 is invalid"},
      {"version of 11 bytes", BT_PROPERTY_REMOTE_VERSION_INFO, 11, "property type:12, len:11 is invalid"},
      {"RSSI is not stored", BT_PROPERTY_REMOTE_RSSI, 1, "Unknow prop type:11"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so a line left by an earlier one cannot satisfy the check.
    log_.clear();
    bt_prop_record_t prop{c.type, c.len, big.data()};
    EXPECT_EQ(btif_storage_set_remote_device_property(kPhone, &prop), BT_STATUS_FAIL);
    EXPECT_TRUE(log_.contains(c.line)) << log_.dump();
  }
  // A short scan mode for the adapter too.
  bt_prop_record_t scan{BT_PROPERTY_ADAPTER_SCAN_MODE, 2, big.data()};
  EXPECT_EQ(btif_storage_set_adapter_property(&scan), BT_STATUS_FAIL);
  // With a null value name the question is whether the device has an entry at all. A refused write
  // must not leave an empty device behind.
  EXPECT_FALSE(btif_config_exist("Remote", kPhoneKey, nullptr));
  EXPECT_FALSE(btif_config_exist("Local", "Adapter", "ScanMode"));

  // Reads into no room at all, or too little for an integer.
  btif_config_set_int("Remote", kPhoneKey, "DevClass", 7);
  char out[8];
  // On a read, len is the room offered by the caller; on success it comes back as the size of the
  // value.
  bt_prop_record_t none{BT_PROPERTY_CLASS_OF_DEVICE, 0, out};
  EXPECT_EQ(btif_storage_get_remote_device_property(kPhone, &none), BT_STATUS_FAIL);
  EXPECT_TRUE(log_.contains("property type:4, len:0 is invalid"));
  bt_prop_record_t small{BT_PROPERTY_CLASS_OF_DEVICE, 3, out};
  EXPECT_EQ(btif_storage_get_remote_device_property(kPhone, &small), BT_STATUS_FAIL);
  // A failed read sets the length to 0, so a caller that looks only at len does not take old
  // buffer content for a value.
  EXPECT_EQ(small.len, 0);
}

TEST_F(StorageTest, ServiceTextsAndNamesReadIntoTheCallersBuffer) {
  start();
  char out[1024];
  // The len column does two jobs: it is the expected size and, where a text is stored, it selects
  // the three UUIDs (48 = 3 x 16 bytes) or the empty text.
  struct Case {
    const char *what;
    const char *service;  // nullptr: none stored
    int status;
    int len;
    bool val_kept;
  } cases[] = {
      {"three texts", "", BT_STATUS_SUCCESS, 48, true},
      {"empty", "", BT_STATUS_SUCCESS, 0, true},
      {"missing", nullptr, BT_STATUS_FAIL, 0, false},
  };
  const std::string three = uuid_text(0x1108) + " " + uuid_text(0x110B) + " " + uuid_text(0x111E);
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Removed before every case, so "missing" really finds no value and not the one stored by the
    // case before.
    btif_config_remove("Remote", kPhoneKey, "Service");
    if (c.service != nullptr) btif_config_set_str("Remote", kPhoneKey, "Service", c.len ? three.c_str() : "");
    bt_prop_record_t prop{BT_PROPERTY_UUIDS, sizeof(out), out};
    EXPECT_EQ(btif_storage_get_remote_device_property(kPhone, &prop), c.status);
    EXPECT_EQ(prop.len, c.len);
    // A missing list differs from an empty one: the first fails and clears the value pointer, the
    // second succeeds with length 0 and keeps it.
    EXPECT_EQ(prop.val != nullptr, c.val_kept);
  }
  // The three texts in order, the last without its blank; two fit in 40 bytes.
  btif_config_set_str("Remote", kPhoneKey, "Service", three.c_str());
  // Only whole UUIDs are returned: 40 bytes hold two of 16 with 8 left over, so the length becomes
  // 32 and the read still succeeds.
  bt_prop_record_t two{BT_PROPERTY_UUIDS, 40, out};
  EXPECT_EQ(btif_storage_get_remote_device_property(kPhone, &two), BT_STATUS_SUCCESS);
  EXPECT_EQ(std::string(out, two.len), uuid_bytes(0x1108) + uuid_bytes(0x110B));

  btif_config_set_str("Remote", kPhoneKey, "Name", "0123456789");
  // A name needs room for its terminating NUL, though the returned length leaves it out: 10
  // characters fit in 11 bytes and len becomes 10.
  bt_prop_record_t tight{BT_PROPERTY_BDNAME, 11, out};
  EXPECT_EQ(btif_storage_get_remote_device_property(kPhone, &tight), BT_STATUS_SUCCESS);
  EXPECT_EQ(std::string(out, tight.len), "0123456789");
  // One byte less and the read fails; the name is not cut short.
  bt_prop_record_t short_buf{BT_PROPERTY_BDNAME, 10, out};
  EXPECT_EQ(btif_storage_get_remote_device_property(kPhone, &short_buf), BT_STATUS_FAIL);
  EXPECT_EQ(short_buf.len, 0);
}

TEST_F(StorageTest, AdapterValuesTheStoreLacksComeFromTheDeviceManagement) {
  start();
  // Nothing is stored in this test, so each expected value is a fallback: the read still succeeds
  // and does not report the property as missing.
  struct Case {
    int type;
    std::string value;
  } cases[] = {
      {BT_PROPERTY_BDNAME, "Tessomar"},
      {BT_PROPERTY_ADAPTER_SCAN_MODE, u32(0)},
      {BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, u32(120)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    char out[249];
    bt_prop_record_t prop{c.type, sizeof(out), out};
    EXPECT_EQ(btif_storage_get_adapter_property(&prop), BT_STATUS_SUCCESS);
    EXPECT_EQ(std::string(out, prop.len), c.value);
  }
  // The local address is the HAL core's.
  const BD_ADDR local = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
  // Set directly in the global, so the address read below can only have come from there and not
  // from the store.
  memcpy(btif_local_bd_addr, local, 6);
  BD_ADDR out;
  bt_prop_record_t addr{BT_PROPERTY_BDADDR, 6, out};
  EXPECT_EQ(btif_storage_get_adapter_property(&addr), BT_STATUS_SUCCESS);
  EXPECT_EQ(memcmp(out, local, 6), 0);
}

TEST_F(StorageTest, RemoteVersionReadsInItsOrderAndStopsAtTheFirstMissingValue) {
  start();
  // The read order differs from the layout. The buffer holds LMP version, sub-version,
  // manufacturer, but the manufacturer is read first, then the version, then the sub-version, and
  // the first gap ends the read.
  struct Case {
    const char *what;
    std::vector<std::pair<const char *, int>> stored;
    int status;
    std::string value;  // the three integers after the read; 0x7e7e7e7e untouched
  } cases[] = {
      {"all three", {{"LmpVer", 6}, {"LmpSubVer", 0x1234}, {"Manufacturer", 15}}, BT_STATUS_SUCCESS,
       u32s({6, 0x1234, 15})},
      {"no manufacturer: nothing read", {{"LmpVer", 6}, {"LmpSubVer", 0x1234}}, BT_STATUS_FAIL,
       u32s({0x7e7e7e7e, 0x7e7e7e7e, 0x7e7e7e7e})},
      {"no LMP version: only the manufacturer", {{"LmpSubVer", 0x1234}, {"Manufacturer", 15}}, BT_STATUS_FAIL,
       u32s({0x7e7e7e7e, 0x7e7e7e7e, 15})},
      {"no sub-version", {{"LmpVer", 6}, {"Manufacturer", 15}}, BT_STATUS_FAIL, u32s({6, 0x7e7e7e7e, 15})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the whole device, so no integer of the previous case fills a gap in this one.
    btif_config_remove("Remote", kPhoneKey, nullptr);
    for (const auto &[name, value] : c.stored) btif_config_set_int("Remote", kPhoneKey, name, value);
    char out[12];
    memset(out, 0x7e, sizeof(out));
    bt_prop_record_t prop{BT_PROPERTY_REMOTE_VERSION_INFO, sizeof(out), out};
    EXPECT_EQ(btif_storage_get_remote_device_property(kPhone, &prop), c.status);
    // The length is 0 on failure although the buffer may be partly written: without an LMP version
    // the last four bytes already hold the manufacturer, 15.
    EXPECT_EQ(prop.len, c.status == BT_STATUS_SUCCESS ? 12 : 0);
    EXPECT_EQ(std::string(out, 12), c.value);
  }
}

// ---- Bonded devices ----

TEST_F(StorageTest, OnlyAnAddressKeyWithASixteenByteKeyAndItsTypeIsBonded) {
  start();
  // One rule is broken per row. The logged column separates two kinds of rejection: an entry that
  // has a LinkKey under a name of address length is reported, while one without a key or with a
  // shorter name is passed over silently.
  struct Case {
    const char *what;
    const char *key;
    int key_bytes;  // 0: no "LinkKey"
    bool key_type;
    bool bonded;
    bool logged;
  } cases[] = {
      {"key and type", "00:11:22:33:00:01", 16, true, true, false},
      {"key without type", "00:11:22:33:00:02", 16, false, false, true},
      {"15-byte key", "00:11:22:33:00:03", 15, true, false, true},
      {"17-byte key", "00:11:22:33:00:04", 17, true, false, true},
      {"name not an address", "zz:11:22:33:00:05", 16, true, false, true},
      {"type without key", "00:11:22:33:00:06", 0, true, false, false},
      {"key of a short name", "00:11:22:33:00", 16, true, false, false},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case &c = cases[i];
    // 16 key bytes plus one more, so the same buffer supplies the 15, 16 and 17 byte keys without
    // reading past its end.
    std::string k = key(i + 1) + "!";
    if (c.key_bytes != 0) btif_config_set("Remote", c.key, "LinkKey", k.data(), c.key_bytes, BTIF_CFG_TYPE_BIN);
    if (c.key_type) btif_config_set_int("Remote", c.key, "LinkKeyType", 5);
    // Gives every device at least one value and shows in the store which case it belongs to.
    btif_config_set_str("Remote", c.key, "Name", c.what);
  }
  log_.clear();
  // Room for ten addresses against seven cases, so no device can be left out for lack of space.
  BD_ADDR out[10];
  bt_prop_record_t prop{BT_PROPERTY_ADAPTER_BONDED_DEVICES, sizeof(out), out};
  ASSERT_EQ(btif_storage_get_adapter_property(&prop), BT_STATUS_SUCCESS);
  std::vector<std::string> bonded;
  for (int i = 0; i < prop.len / 6; ++i) bonded.push_back(addr_text(out[i]));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Counting instead of searching also catches a device that is listed twice.
    EXPECT_EQ(std::count(bonded.begin(), bonded.end(), c.key), c.bonded ? 1 : 0);
    EXPECT_EQ(log_.contains(std::string("bounded device:") + c.key + ", LinkKeyType or PinLength is invalid"),
              c.logged);
  }
  // 6 bytes is exactly one address, so nothing besides the listed cases has slipped in.
  EXPECT_EQ(prop.len, 6);
}

TEST_F(StorageTest, AdapterUuidsFollowTheEnabledServiceBits) {
  start();
  // Bits 3, 5, 6, 18, 23 and 24 lead to UUIDs, and bit 6 gives two. The row with all the other
  // bits set proves that none of them adds anything.
  struct Case {
    uint32_t mask;
    std::vector<uint16_t> uuids;
  } cases[] = {
      {0, {}},
      {1u << 3, {0x110A}},
      {1u << 5, {0x1112}},
      {1u << 6, {0x111F, 0x1112}},
      {1u << 18, {0x110B}},
      {1u << 23, {0x1108}},
      {1u << 24, {0x111E}},
      {0xFFFFFFFFu & ~((1u << 3) | (1u << 5) | (1u << 6) | (1u << 18) | (1u << 23) | (1u << 24)), {}},
      {(1u << 24) | (1u << 3) | (1u << 18), {0x110A, 0x110B, 0x111E}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mask);
    g_services = c.mask;
    log_.clear();
    uint8_t out[512];
    bt_prop_record_t prop{BT_PROPERTY_UUIDS, sizeof(out), out};
    ASSERT_EQ(btif_storage_get_adapter_property(&prop), BT_STATUS_SUCCESS);
    std::string want;
    // The order follows the bit number and not the order in which a mask was put together: bits
    // 24, 3 and 18 give 0x110A, 0x110B, 0x111E.
    for (uint16_t u : c.uuids) want += uuid_bytes(u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), prop.len), want);
    char line[64];
    snprintf(line, sizeof(line), "service_mask:0x%x", c.mask);
    EXPECT_TRUE(log_.contains(line));
  }
}

// A fixture store: the adapter with a stored scan mode of 2 and `bonds`
// bonded devices, with one unbonded device between them.
XmlStore fixture(int bonds) {
  XmlStore xml;
  xml.str("Local", "Adapter", "Name", "head unit").num("Local", "Adapter", "ScanMode", 2);
  xml.num("Local", "Adapter", "DiscoveryTimeout", 60);
  for (int i = 1; i <= bonds; ++i) {
    const std::string a = device_address(i);
    // The key type cycles through 0 to 8, so device 3 has 3 and device 9 has 0. Neighbouring
    // devices differ, which would reveal values attached to the wrong one.
    xml.bin("Remote", a, "LinkKey", link_key_of(i)).num("Remote", a, "LinkKeyType", i % 9).num("Remote", a, "PinLength", 4);
    // Each class is unique, 0x5a0201 for device 1 and 0x5a0203 for device 3, so a test can tell
    // which record it came from.
    xml.str("Remote", a, "Name", "phone " + std::to_string(i)).num("Remote", a, "DevClass", 0x5a0200 + i);
    // Placed straight after the first bond: a loader that stopped at the first unbonded device, or
    // counted it, would get the later positions wrong.
    if (i == 1) xml.str("Remote", device_address(1000), "Name", "seen, never bonded");
  }
  return xml;
}

TEST_F(StorageTest, LoadAddsEachBondAndReportsTheAdapterThenEachDevice) {
  for (int i = 1; i <= 3; ++i) key(i);
  XmlStore xml = fixture(3);
  // Only device 2 gets a friendly name, a type and services, so the reports cover devices both
  // with and without these values.
  xml.str("Remote", device_address(2), "Aliase", "second").num("Remote", device_address(2), "DevType", 1);
  xml.str("Remote", device_address(2), "Service", uuid_text(0x111F) + " " + uuid_text(0x110B) + " ");
  start(xml);
  g_services = 1u << 6;
  ASSERT_EQ(btif_storage_load_bonded_devices(), BT_STATUS_SUCCESS);

  ASSERT_EQ(g_add_device.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    // Bonds are added in the order of the store, so call i - 1 belongs to device i and the
    // unbonded device leaves no gap.
    const AddDeviceCall &c = g_add_device[i - 1];
    EXPECT_EQ(c.address, device_address(i));
    EXPECT_EQ(c.cod, 0x5a0200u + i);
    EXPECT_EQ(c.key, link_key_of(i));
    EXPECT_EQ(c.key_type, i % 9);
    EXPECT_EQ(c.trusted_mask, 0u);
    EXPECT_FALSE(c.trusted);
    EXPECT_EQ(c.io_cap, 0);
  }

  ASSERT_EQ(g_adapter_reports.size(), 1u);
  const Report &adapter = g_adapter_reports[0];
  EXPECT_EQ(adapter.status, BT_STATUS_SUCCESS);
  ASSERT_EQ(adapter.props.size(), 6u);
  // The bonded-devices value is the plain concatenation of the six-byte addresses, 18 bytes here,
  // with no count or separator.
  std::string bonded;
  for (int i = 1; i <= 3; ++i) {
    BD_ADDR a;
    address_of(i, a);
    bonded += std::string(reinterpret_cast<char *>(a), 6);
  }
  const std::vector<std::pair<int, std::string>> want_adapter = {
      {BT_PROPERTY_BDADDR, std::string(6, '\0')},
      {BT_PROPERTY_BDNAME, "head unit"},
      {BT_PROPERTY_ADAPTER_SCAN_MODE, u32(0)},
      {BT_PROPERTY_ADAPTER_DISCOVERY_TIMEOUT, u32(60)},
      {BT_PROPERTY_ADAPTER_BONDED_DEVICES, bonded},
      {BT_PROPERTY_UUIDS, uuid_bytes(0x111F) + uuid_bytes(0x1112)},
  };
  // Compares types, values and order at once. The stored scan mode is 2, yet the load reports 0;
  // the name and the timeout come from the store as they are.
  EXPECT_EQ(adapter.props, want_adapter);

  ASSERT_EQ(g_remote_reports.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const Report &r = g_remote_reports[i - 1];
    EXPECT_EQ(r.address, device_address(i));
    // A device report always has these five properties in this order, and those the store lacks
    // appear as "".
    ASSERT_EQ(r.props.size(), 5u);
    EXPECT_EQ(r.props[0], std::make_pair(BT_PROPERTY_BDNAME, "phone " + std::to_string(i)));
    EXPECT_EQ(r.props[1], std::make_pair(BT_PROPERTY_REMOTE_FRIENDLY_NAME, std::string(i == 2 ? "second" : "")));
    EXPECT_EQ(r.props[2], std::make_pair(BT_PROPERTY_CLASS_OF_DEVICE, u32(0x5a0200 + i)));
    // For the type and the services only the position is checked in the loop; their values are
    // checked below, where device 2 has them.
    EXPECT_EQ(r.props[3].first, BT_PROPERTY_TYPE_OF_DEVICE);
    EXPECT_EQ(r.props[4].first, BT_PROPERTY_UUIDS);
  }
  EXPECT_EQ(g_remote_reports[1].props[3].second, u32(1));
  EXPECT_EQ(g_remote_reports[1].props[4].second, uuid_bytes(0x111F) + uuid_bytes(0x110B));
  EXPECT_EQ(g_remote_reports[0].props[4].second, "");
  EXPECT_TRUE(log_.contains("btif_storage_load_bonded_devices: 3 bonded devices found"));
}

TEST_F(StorageTest, AtMostAHundredBondsAreLoaded) {
  for (int i = 1; i <= 105; ++i) key(i);
  start(fixture(105));
  btif_storage_load_bonded_devices();
  ASSERT_EQ(g_add_device.size(), 100u);
  // The limit keeps the first hundred in store order and drops devices 101 to 105.
  EXPECT_EQ(g_add_device.back().address, device_address(100));
  ASSERT_EQ(g_remote_reports.size(), 100u);
  ASSERT_EQ(g_adapter_reports.size(), 1u);
  // Property 4 of the adapter report is the bonded list: 100 addresses of 6 bytes. The limit
  // therefore applies to the report as well as to the devices added.
  EXPECT_EQ(g_adapter_reports[0].props[4].second.size(), 600u);
}

TEST_F(StorageTest, SixtyBondsGiveSixtyAddressesAndTheFirstFiftyNames) {
  for (int i = 1; i <= 60; ++i) key(i);
  start(fixture(60));
  // Room for 100 addresses, so the result of 360 bytes, 60 x 6, is set by the number of bonds and
  // not by the buffer.
  std::vector<uint8_t> addrs(6 * 100);
  bt_prop_record_t a{BT_PROPERTY_ADAPTER_BONDED_DEVICES, static_cast<int>(addrs.size()), addrs.data()};
  ASSERT_EQ(btif_storage_get_adapter_property(&a), BT_STATUS_SUCCESS);
  ASSERT_EQ(a.len, 360);
  // Names come in fixed slots of 249 bytes. Fifty slots make 12,450 bytes, so the names of devices
  // 51 to 60 are not returned.
  std::vector<char> names(249 * 50);
  bt_prop_record_t n{BT_PROPERTY_ADAPTER_BONDED_DEVICE_NAMES, static_cast<int>(names.size()), names.data()};
  ASSERT_EQ(btif_storage_get_adapter_property(&n), BT_STATUS_SUCCESS);
  ASSERT_EQ(n.len, 249 * 50);
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(addr_text(&addrs[6 * i]), device_address(i + 1));
    if (i < 50) {
      // Slot i starts at 249 * i, so the last name, "phone 50", begins at byte 12,201. Each slot
      // is NUL-terminated, which lets it be compared as a C string.
      EXPECT_STREQ(&names[249 * i], ("phone " + std::to_string(i + 1)).c_str());
    }
  }
  // Type 15 lists the same addresses; no room gives none.
  std::vector<uint8_t> list(6 * 100);
  bt_prop_record_t l{BT_PROPERTY_ADAPTER_BONDED_DEVICES_LIST, static_cast<int>(list.size()), list.data()};
  ASSERT_EQ(btif_storage_get_adapter_property(&l), BT_STATUS_SUCCESS);
  // Compares all 600 bytes. Both vectors start zeroed, so this also shows that neither read wrote
  // beyond its 360 bytes.
  EXPECT_EQ(list, addrs);
  // Five bytes cannot hold one address. The result is an empty list with success, not a failure.
  bt_prop_record_t none{BT_PROPERTY_ADAPTER_BONDED_DEVICES, 5, list.data()};
  ASSERT_EQ(btif_storage_get_adapter_property(&none), BT_STATUS_SUCCESS);
  EXPECT_EQ(none.len, 0);
}

// Counts the devices in the store by walking its keys. btif_config_next_key returns the position
// for the next call and -1 at the end.
int remote_keys() {
  int n = 0;
  short pos = 0;
  do {
    char name[128];
    // Set again on every round, because the call takes the buffer size through this variable and
    // may change it.
    int bytes = sizeof(name);
    pos = btif_config_next_key(pos, "Remote", name, &bytes);
    // Counted before the loop condition is tested, so a name delivered together with the final -1
    // is included.
    n += name[0] != '\0';
  } while (pos != -1);
  return n;
}

TEST_F(StorageTest, TheTimestampOfThe512thDevicePrunesUnbondedDevicesDownTo256) {
  start();
  // Bonded devices among the oldest stay.
  for (int i = 1; i <= 511; ++i) {
    // Picks devices 1, 101, 201, 301, 401 and 501: six bonds, the first of them the oldest entry
    // of all.
    if (i % 100 == 1) {
      key(i);
      store_bond(i);
    } else {
      btif_config_set_str("Remote", device_address(i).c_str(), "Name", "seen");
    }
  }
  BD_ADDR a;
  std::string any = "x";
  bt_prop_record_t stamp{BT_PROPERTY_REMOTE_DEVICE_TIMESTAMP, 1, any.data()};
  // Device 511 already exists, so the stamp adds no entry and the store stays at 511, just below
  // the point where pruning starts.
  address_of(511, a);
  ASSERT_EQ(btif_storage_set_remote_device_property(a, &stamp), BT_STATUS_SUCCESS);
  EXPECT_EQ(remote_keys(), 511);
  // Device 512 is new: its timestamp creates the 512th entry and sets off the pruning down to 256.
  address_of(512, a);
  ASSERT_EQ(btif_storage_set_remote_device_property(a, &stamp), BT_STATUS_SUCCESS);
  EXPECT_EQ(remote_keys(), 256);
  // The same six devices as in the loop above; the pruning must pass over them although they are
  // older than many that it keeps.
  for (int i = 1; i <= 511; i += 100) EXPECT_TRUE(has_bond(i)) << i;
  // The device whose timestamp started the pruning must not fall victim to it.
  EXPECT_TRUE(btif_config_exist("Remote", device_address(512).c_str(), "Timestamp"));
  // Device 2 is the oldest without a bond, so it is among the first to go.
  EXPECT_FALSE(btif_config_exist("Remote", device_address(2).c_str(), nullptr));
}

TEST_F(StorageTest, AddingAndRemovingABondReachTheFileAtOnce) {
  start();
  BD_ADDR a;
  address_of(9, a);
  const std::string k = key(9);
  ASSERT_EQ(btif_storage_add_bonded_device(a, reinterpret_cast<const uint8_t *>(k.data()), 5, 4), BT_STATUS_SUCCESS);
  // The file holds the key as hex text. Finding it right after the call shows that adding a bond
  // flushes and does not wait for a posted save.
  EXPECT_NE(file().find(hex_of(k)), std::string::npos);
  int value = 0;
  EXPECT_TRUE(btif_config_get_int("Remote", device_address(9).c_str(), "LinkKeyType", &value));
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(btif_config_get_int("Remote", device_address(9).c_str(), "PinLength", &value));
  EXPECT_EQ(value, 4);

  // The product's own values go with the bond.
  btif_config_set_int("Remote", device_address(9).c_str(), "ProfileEnable", 3);
  btif_config_set_int("Remote", device_address(9).c_str(), "piro", 0);
  // A second device in the same store, to show that the removal takes only the one it was asked
  // for.
  btif_config_set_str("Remote", device_address(10).c_str(), "Name", "other");
  ASSERT_EQ(btif_storage_remove_bonded_device(a), BT_STATUS_SUCCESS);
  EXPECT_FALSE(btif_config_exist("Remote", device_address(9).c_str(), nullptr));
  // The file is checked as well as the configuration in memory; a removal that was not flushed
  // would let the bond return at the next start.
  EXPECT_EQ(file().find(device_address(9)), std::string::npos);
  EXPECT_NE(file().find(device_address(10)), std::string::npos);
  EXPECT_TRUE(log_.contains("in bd addr:" + device_address(9)));
  // Removing it again changes nothing.
  EXPECT_EQ(btif_storage_remove_bonded_device(a), BT_STATUS_SUCCESS);
}

// A bond stored under an upper-case address is listed, found and removed
// like any other, and stays removed after a restart.
TEST_F(StorageTest, ABondUnderAnUpperCaseAddressKeyCanBeRemoved) {
  const std::string k = key(1);
  // Goes through the file and not through btif_storage_add_bonded_device, because the case under
  // test is a key whose letters are upper case on disk.
  start(XmlStore()
            .bin("Remote", "00:1B:DC:0A:0B:0C", "LinkKey", k)
            .num("Remote", "00:1B:DC:0A:0B:0C", "LinkKeyType", 5)
            .str("Remote", "00:1B:DC:0A:0B:0C", "Name", "phone"));
  BD_ADDR a = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
  BD_ADDR out[4];
  bt_prop_record_t prop{BT_PROPERTY_ADAPTER_BONDED_DEVICES, sizeof(out), out};
  ASSERT_EQ(btif_storage_get_adapter_property(&prop), BT_STATUS_SUCCESS);
  ASSERT_EQ(prop.len, 6);
  // The address bytes carry no case, so from here on the storage has to find the stored entry from
  // bytes alone.
  EXPECT_EQ(memcmp(out[0], a, 6), 0);
  char name[BTIF_MAX_NAME_LEN + 1] = {};
  bt_prop_record_t name_prop{BT_PROPERTY_BDNAME, BTIF_MAX_NAME_LEN, name};
  ASSERT_EQ(btif_storage_get_remote_device_property(a, &name_prop), BT_STATUS_SUCCESS);
  EXPECT_EQ(std::string(name, name_prop.len), "phone");

  ASSERT_EQ(btif_storage_remove_bonded_device(a), BT_STATUS_SUCCESS);
  // len is input and output: the earlier read left 6 in it, so the full room has to be set again
  // before each further read.
  prop.len = sizeof(out);
  ASSERT_EQ(btif_storage_get_adapter_property(&prop), BT_STATUS_SUCCESS);
  EXPECT_EQ(prop.len, 0);
  EXPECT_EQ(file().find(hex_of(k)), std::string::npos);
  // Drops the configuration in memory, so the init that follows has only the file to go by, as
  // after a restart.
  btif_config_reset();
  ASSERT_TRUE(btif_config_init());
  prop.len = sizeof(out);
  ASSERT_EQ(btif_storage_get_adapter_property(&prop), BT_STATUS_SUCCESS);
  EXPECT_EQ(prop.len, 0) << "the bond came back at the restart";
}

// ---- The functions nothing in this system calls ----

TEST_F(StorageTest, TheRecordsNothingCallsStoreAndReadBack) {
  start();
  BD_ADDR a;
  address_of(7, a);
  // Has to be the text of device 7's address: the steps write through the bytes in a and look the
  // values up under this name.
  const char *dev = "00:11:22:33:00:07";
  // The steps run in this order over one store and do not clean up between them, so a later step
  // sees what an earlier one left for the same device.
  struct Step {
    const char *what;
    std::function<void()> run;
  } steps[] = {
      {"HID values stored with the descriptor, then removed",
       [&] {
         const uint8_t desc[] = {0x05, 0x01, 0x09, 0x06};
         EXPECT_EQ(btif_storage_add_hid_device_info(a, 0x41, 0x80, 1, 0x1234, 0x5678, 0x0111, 33, 0xFFFF, 0x0C80,
                                                    sizeof(desc), desc),
                   BT_STATUS_SUCCESS);
         int v = 0;
         EXPECT_TRUE(btif_config_get_int("Remote", dev, "HidVendorId", &v));
         EXPECT_EQ(v, 0x1234);
         EXPECT_TRUE(btif_config_get_int("Remote", dev, "HidCountryCode", &v));
         EXPECT_EQ(v, 33);
         EXPECT_EQ(get_bin("Remote", dev, "HidDescriptor"), std::string("\x05\x01\x09\x06", 4));
         // An ordinary value beside the HID ones: removing the HID information must leave it
         // alone.
         btif_config_set_str("Remote", dev, "Name", "keyboard");
         EXPECT_EQ(btif_storage_remove_hid_info(a), BT_STATUS_SUCCESS);
         for (const char *n : {"HidAttrMask", "HidSubClass", "HidAppId", "HidVendorId", "HidProductId", "HidVersion",
                               "HidCountryCode", "HidSSRMaxLatency", "HidSSRMinTimeout", "HidDescriptor"})
           EXPECT_FALSE(btif_config_exist("Remote", dev, n)) << n;
         EXPECT_EQ(get_str("Remote", dev, "Name"), "keyboard");
       }},
      {"HID values of an unbonded device dropped at load, a bonded one's kept",
       [&] {
         BD_ADDR b;
         address_of(8, b);
         key(8);
         store_bond(8);
         btif_config_set_int("Remote", device_address(8).c_str(), "LinkKeyType", 5);
         // A null descriptor of length 0 is accepted; the other HID values are stored and no
         // HidDescriptor entry is made.
         btif_storage_add_hid_device_info(a, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
         btif_storage_add_hid_device_info(b, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
         EXPECT_FALSE(btif_config_exist("Remote", dev, "HidDescriptor"));
         // Loading also tidies up: device 7 has no link key, so its HID values are deleted, while
         // those of device 8 survive.
         EXPECT_EQ(btif_storage_load_bonded_hid_info(), BT_STATUS_SUCCESS);
         EXPECT_FALSE(btif_config_exist("Remote", dev, "HidAttrMask"));
         EXPECT_TRUE(btif_config_exist("Remote", device_address(8).c_str(), "HidAttrMask"));
       }},
      {"a device added with its properties",
       [&] {
         std::string name = "added";
         int8_t rssi = -40;
         BD_ADDR self;
         memcpy(self, a, 6);
         // Contains two properties that are not stored as values, the signal strength and the
         // address. Adding the device still succeeds, although setting the signal strength alone
         // is refused.
         bt_prop_record_t props[] = {{BT_PROPERTY_BDNAME, 5, name.data()},
                                     {BT_PROPERTY_REMOTE_RSSI, 1, &rssi},
                                     {BT_PROPERTY_BDADDR, 6, self}};
         EXPECT_EQ(btif_storage_add_remote_device(a, 3, props), BT_STATUS_SUCCESS);
         EXPECT_EQ(get_str("Remote", dev, "Name"), "added");
         // The caller passed no timestamp; adding the device sets one by itself.
         EXPECT_TRUE(btif_config_exist("Remote", dev, "Timestamp"));
       }},
      {"the device-test flag",
       [&] {
         // A device for which the flag was never stored counts as not supported.
         EXPECT_FALSE(btif_storage_is_dmt_supported_device(a));
         EXPECT_EQ(btif_storage_set_dmt_support_type(a, true), BT_STATUS_SUCCESS);
         EXPECT_TRUE(btif_storage_is_dmt_supported_device(a));
         EXPECT_EQ(btif_storage_set_dmt_support_type(a, false), BT_STATUS_SUCCESS);
         EXPECT_FALSE(btif_storage_is_dmt_supported_device(a));
         EXPECT_EQ(btif_storage_set_dmt_support_type(nullptr, true), BT_STATUS_FAIL);
         EXPECT_TRUE(log_.contains("btif_storage_set_dmt_support_type  NULL BD Address"));
       }},
      {"the hl_app block created zeroed and read back only at its size",
       [&] {
         char block[40];
         // Filled with a non-zero value, so the zeros checked below must have been written by the
         // call.
         memset(block, 0x55, sizeof(block));
         // Reading a block that does not exist creates it: the requested size, all zero, goes into
         // the store and the caller gets the same content.
         EXPECT_EQ(btif_storage_read_hl_apps_cb(block, sizeof(block)), BT_STATUS_SUCCESS);
         EXPECT_EQ(std::string(block, sizeof(block)), std::string(40, '\0'));
         EXPECT_EQ(get_bin("Local", "hl_app", "hl_app_cb"), std::string(40, '\0'));
         btif_config_set("Local", "hl_app", "hl_app_cb", "abcdefghij", 10, BTIF_CFG_TYPE_BIN);
         char ten[10];
         EXPECT_EQ(btif_storage_read_hl_apps_cb(ten, sizeof(ten)), BT_STATUS_SUCCESS);
         EXPECT_EQ(std::string(ten, 10), "abcdefghij");
         // The size must match exactly. The stored block has 10 bytes, so a request for 11 fails
         // just as one for 9 does, and neither gives a partial result.
         char more[11];
         EXPECT_EQ(btif_storage_read_hl_apps_cb(more, sizeof(more)), BT_STATUS_FAIL);
         EXPECT_TRUE(log_.contains("value_size=11 read_size=10 read_type=4"));
         char fewer[9];
         EXPECT_EQ(btif_storage_read_hl_apps_cb(fewer, sizeof(fewer)), BT_STATUS_FAIL);
         EXPECT_TRUE(log_.contains("value_size=9 read_size=10 read_type=4"));
       }},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.run();
  }
}

TEST_F(StorageTest, TheAutoPairBlacklistComesFromItsFileOnceAndAnswersItsChecks) {
  start();
  // A missing file.
  EXPECT_EQ(btif_storage_load_autopair_device_list(), BT_STATUS_FAIL);
  EXPECT_TRUE(log_.contains("BTIF_STORAGE btif_storage_load_autopair_device_list(") &&
              log_.contains("failed to open auto pair blacklist conf file '/etc/bluetooth/auto_pair_devlist.conf'."))
      << log_.dump();

  // The names in this file become values under Local / AutoPairBlacklist. The unknown name
  // "Ignored" and the comment line must not turn up there.
  root_.write(root_.root() + "/etc/bluetooth/auto_pair_devlist.conf",
              "# the head unit's list\n"
              "AddressBlacklist=00:0F:86,00:1e:3D\n"
              "ExactNameBlacklist=Motorola IHF1000,BMW Carkit\n"
              "FixedPinZerosKeyboardBlacklist=00:0a:94\n"
              "PartialNameBlacklist=Nokia HS,Audi\n"
              "Ignored=1\n");
  EXPECT_EQ(btif_storage_load_autopair_device_list(), BT_STATUS_SUCCESS);
  EXPECT_EQ(get_str("Local", "AutoPairBlacklist", "AddressBlacklist"), "00:0F:86,00:1e:3D");
  EXPECT_EQ(get_str("Local", "AutoPairBlacklist", "PartialNameBlacklist"), "Nokia HS,Audi");
  EXPECT_FALSE(btif_config_exist("Local", "AutoPairBlacklist", "Ignored"));
  // The dynamic list is not part of the file; it comes into being with the first device added
  // below.
  EXPECT_FALSE(btif_config_exist("Local", "AutoPairBlacklist", "DynamicAddressBlacklist"));
  // Stored once: a changed file is not read again.
  root_.write(root_.root() + "/etc/bluetooth/auto_pair_devlist.conf", "AddressBlacklist=11:22:33\n");
  EXPECT_EQ(btif_storage_load_autopair_device_list(), BT_STATUS_SUCCESS);
  // Still the first content: once the lists are in the store the file is not consulted, so an
  // edited file has no effect on an existing store.
  EXPECT_EQ(get_str("Local", "AutoPairBlacklist", "AddressBlacklist"), "00:0F:86,00:1e:3D");

  // The first three address bytes are matched without regard to case. A name is matched two ways:
  // it may occur anywhere in the exact list, so "Car" hits through "BMW Carkit", or it may contain
  // an entry of the partial list, as "My Audi A4" does.
  struct Case {
    const char *what;
    BD_ADDR addr;
    const char *name;
    bool blacklisted;
    bool fixed_pin;
  } cases[] = {
      {"manufacturer listed, other case", {0x00, 0x0f, 0x86, 1, 2, 3}, "", true, false},
      {"second manufacturer", {0x00, 0x1e, 0x3d, 1, 2, 3}, "", true, false},
      {"exact name", {0x10, 0, 0, 1, 2, 3}, "BMW Carkit", true, false},
      {"a name occurring in the exact list", {0x10, 0, 0, 1, 2, 3}, "Car", true, false},
      {"listed part inside the name", {0x10, 0, 0, 1, 2, 3}, "My Audi A4", true, false},
      {"nothing listed", {0x10, 0, 0, 1, 2, 3}, "Phone", false, false},
      {"fixed zeros keyboard", {0x00, 0x0a, 0x94, 1, 2, 3}, "", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The check takes only an address; the name reaches it through the replaced
    // BTM_SecReadDevName.
    g_sec_name = c.name;
    EXPECT_EQ(btif_storage_is_device_autopair_blacklisted(c.addr), c.blacklisted);
    // The keyboard list is separate: the address listed there answers true here but is not
    // blacklisted for pairing.
    EXPECT_EQ(btif_storage_is_fixed_pin_zeros_keyboard(c.addr), c.fixed_pin);
  }

  // Dynamic entries: appended while the value stays below 1,226 bytes.
  BD_ADDR dyn = {0x20, 0x21, 0x22, 0, 0, 0};
  // With an empty name only the address can match, so the change from false to true below is due
  // to the added entry.
  g_sec_name.clear();
  EXPECT_FALSE(btif_storage_is_device_autopair_blacklisted(dyn));
  EXPECT_EQ(btif_storage_add_device_to_autopair_blacklist(dyn), BT_STATUS_SUCCESS);
  // A full address is stored, 17 characters and a comma, whereas the manufacturer list from the
  // file holds three bytes per entry.
  EXPECT_EQ(get_str("Local", "AutoPairBlacklist", "DynamicAddressBlacklist"), "20:21:22:00:00:00,");
  EXPECT_TRUE(btif_storage_is_device_autopair_blacklisted(dyn));
  // Starts at 1 for the device already added above.
  int added = 1;
  for (int i = 1; i < 200; ++i) {
    // The counter fills the last two bytes, so every address is new: i = 67 gives
    // 30:00:00:00:00:43.
    BD_ADDR more = {0x30, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    // Stops at the first refusal, so the count shows how many entries fit; 200 is just an upper
    // bound for the loop.
    if (btif_storage_add_device_to_autopair_blacklist(more) != BT_STATUS_SUCCESS) break;
    ++added;
  }
  // 18 bytes each: 68 entries make 1,224 bytes with the NUL, a 69th would not fit.
  EXPECT_EQ(added, 68);
  // The refused entry must leave the list unchanged: 68 x 18 = 1,224 characters, with no part of
  // another address at the end.
  EXPECT_EQ(get_str("Local", "AutoPairBlacklist", "DynamicAddressBlacklist").size(), 68u * 18);
  // A stored list too long to read whole is kept, not replaced.
  const std::string long_list(1300, 'x');
  btif_config_set_str("Local", "AutoPairBlacklist", "DynamicAddressBlacklist", long_list.c_str());
  EXPECT_EQ(btif_storage_add_device_to_autopair_blacklist(dyn), BT_STATUS_FAIL);
  EXPECT_EQ(get_str("Local", "AutoPairBlacklist", "DynamicAddressBlacklist"), long_list);
}

}  // namespace
