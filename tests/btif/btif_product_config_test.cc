// ctest: WRAP=btsock_thread_create,btsock_thread_post_cmd
// ctest: LABELS=tsan
// The product's accessors over a real store in a root of its own: adapter
// and device values with the file written at once, the paired queries, the
// renumbering of the paired order, the walks in both modes with every
// result, making a device the most recent, and the reload of the file.
#include "btif_product_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "btif_util.h"
#include "store_rig.h"

using namespace storetest;

// Save requests are taken and never run: whatever reaches the file was
// flushed at once, before any debounce.
extern "C" int __wrap_btsock_thread_create(btsock_signaled_cb, btsock_cmd_cb) { return 7; }
extern "C" bool __wrap_btsock_thread_post_cmd(int, int, const unsigned char *, int, uint32_t) { return true; }

namespace {

// One slot per device number, so device must be 0 to 31. The slots are static, so a pointer from
// addr() stays usable after the call and two devices can be named in one expression. They have no
// lock: addr() is called from the test's own thread, and the writer thread in the last test uses
// device_address() instead.
BD_ADDR g_addr[32];
const BD_ADDR *addr(int device) {
  str2bd(device_address(device).c_str(), g_addr[device]);
  return &g_addr[device];
}
// The text is built in a local buffer and copied into the returned string before the buffer goes.
std::string text(const BD_ADDR &a) {
  char t[BD_ADDR_STR_SIZE];
  return bd2str(a, t);
}

// Keeps "no number stored" apart from number 0, which is the most recent device: a failed read
// gives nullopt, and a test that expects 0 then fails.
std::optional<int> piro(int device) {
  int v;
  if (!btif_config_get_int("Remote", device_address(device).c_str(), "piro", &v)) return std::nullopt;
  return v;
}

class ProductConfigTest : public ::testing::Test {
 protected:
  // The members are constructed before this runs, so the root directory and the log capture are in
  // place when the store is initialised.
  void SetUp() override {
    ASSERT_TRUE(btif_config_init());
    btif_config_flush();
  }
  // Searches the whole captured log for any key in keys_, where an empty result means that no line
  // held one. A test that stores a link key without pair() has to add it to keys_ itself, or this
  // check cannot look for it.
  void TearDown() override { EXPECT_EQ(line_with_link_key(log_.lines(), keys_), ""); }
  // A paired device as the HAL stores one, with a name.
  void pair(int device, std::optional<int> order = std::nullopt, bool named = true) {
    // The key is noted before the bond is stored. Without an order nothing is written to piro
    // here, and nothing is flushed, so a test that needs the device in the file calls
    // btif_config_flush() afterwards.
    keys_.push_back(link_key_of(device));
    store_bond(device);
    if (named) btif_config_set_str("Remote", device_address(device).c_str(), "Name", "phone");
    if (order) btif_config_set_int("Remote", device_address(device).c_str(), "piro", *order);
  }
  // Reads the file from disk on each call, so a test can tell what was saved from what is so far
  // only in the tree.
  std::string file() const { return StoreRoot::read(root_.store("bt_config.xml")); }

  StoreRoot root_;
  qxtest::LogCapture log_;
  std::vector<std::string> keys_;
};

// Since posted saves are never run, a value found in the file right after a setter returns can
// only have been written by that call.
TEST_F(ProductConfigTest, AdapterValuesReachTheFileAtOnce) {
  EXPECT_EQ(QXBT_set_Adpter_config_str("LastConnect", "00:11:22:33:44:55"), 1);
  EXPECT_NE(file().find("00:11:22:33:44:55"), std::string::npos);
  EXPECT_EQ(QXBT_set_Adpter_config_int("Reconnect", 3), 1);
  // The tag and type are matched together with the value, because a lone 3 could occur anywhere in
  // the file.
  EXPECT_NE(file().find("Tag=\"Reconnect\" Type=\"int\">3<"), std::string::npos) << file();

  char buf[32];
  // The size goes in as the room in the buffer and comes back as the length of the value with its
  // terminator: 17 characters of address and one NUL give 18.
  int size = sizeof(buf);
  EXPECT_EQ(QXBT_get_Adpter_config_str("LastConnect", buf, &size), 1);
  EXPECT_STREQ(buf, "00:11:22:33:44:55");
  EXPECT_EQ(size, 18);
  int value = 0;
  EXPECT_EQ(QXBT_get_Adpter_config_int("Reconnect", &value), 1);
  EXPECT_EQ(value, 3);

  // The calls run while the array is being filled, in row order, so Reconnect and LastConnect
  // still hold the values set above. A row passes with 0: direct calls give the accessor's own
  // refusal, while the two buffer rows turn a combined check into 0 or -1.
  struct Case {
    const char *what;
    int result;
  } cases[] = {
      {"absent string leaves the buffer", [] {
         char b[8] = "keep";
         int s = sizeof(b);
         int r = QXBT_get_Adpter_config_str("Missing", b, &s);
         return r == 0 && strcmp(b, "keep") == 0 ? 0 : -1;
       }()},
      {"string too long for the buffer", [] {
         char b[8];
         int s = sizeof(b);
         // The 18 bytes do not fit in 8, so the read fails, yet the size still comes back as 18
         // and tells the caller how much room is needed.
         return QXBT_get_Adpter_config_str("LastConnect", b, &s) == 0 && s == 18 ? 0 : -1;
       }()},
      {"int stored as a string", [] {
         int v;
         return QXBT_get_Adpter_config_int("LastConnect", &v);
       }()},
      {"NULL name", QXBT_set_Adpter_config_str(nullptr, "x")},
      {"NULL text", QXBT_set_Adpter_config_str("Name", nullptr)},
      {"NULL name int", QXBT_set_Adpter_config_int(nullptr, 1)},
      {"NULL out", QXBT_get_Adpter_config_int("Reconnect", nullptr)},
      {"remove of nothing", QXBT_remove_Adpter_config("Missing")},
      {"remove NULL", QXBT_remove_Adpter_config(nullptr)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, 0) << c.what;

  // Removal answers 1 only when there was something to remove. The file loses the value at once,
  // and the same call repeated answers 0.
  EXPECT_EQ(QXBT_remove_Adpter_config("Reconnect"), 1);
  EXPECT_EQ(file().find("Reconnect"), std::string::npos);
  EXPECT_EQ(QXBT_remove_Adpter_config("Reconnect"), 0);
}

TEST_F(ProductConfigTest, DeviceValuesOnlyForADeviceWithALinkKey) {
  pair(1);
  // Device 2 has an entry in the tree but no LinkKey, so a refusal below comes from the missing
  // key and not from an unknown address.
  btif_config_set_str("Remote", device_address(2).c_str(), "Name", "named, not paired");
  btif_config_flush();

  EXPECT_EQ(QXBT_set_Device_config_int(addr(1), "ProfileEnable", 7), 1);
  EXPECT_NE(file().find("Tag=\"ProfileEnable\" Type=\"int\">7<"), std::string::npos);
  EXPECT_EQ(QXBT_set_Device_config_str(addr(1), "Service", "a b "), 1);
  // As in the adapter test, these calls run while the table is built. The NULL text row aims at
  // Service, which already holds "a b ", so the read further down also shows that the refused call
  // left the old value alone.
  struct Refusal {
    const char *what;
    int result;
  } refusals[] = {
      {"int for a device without a link key", QXBT_set_Device_config_int(addr(2), "ProfileEnable", 7)},
      {"string for a device without a link key", QXBT_set_Device_config_str(addr(2), "InCallResp", "1")},
      {"NULL address int", QXBT_set_Device_config_int(nullptr, "ProfileEnable", 7)},
      {"NULL address string", QXBT_set_Device_config_str(nullptr, "Service", "x")},
      {"NULL text", QXBT_set_Device_config_str(addr(1), "Service", nullptr)},
      {"NULL name", QXBT_set_Device_config_int(addr(1), nullptr, 1)},
      {"exist of a NULL address", QXBT_get_Device_config_exist(nullptr, "LinkKey")},
      {"exist of a NULL name", QXBT_get_Device_config_exist(addr(1), nullptr)},
      {"exist of an absent value", QXBT_get_Device_config_exist(addr(1), "InCallResp")},
  };
  for (const Refusal &r : refusals) EXPECT_EQ(r.result, 0) << r.what;
  // A return of 0 alone would not prove that nothing was stored, so the tree is checked for both
  // values refused for device 2.
  EXPECT_FALSE(btif_config_exist("Remote", device_address(2).c_str(), "ProfileEnable"));
  EXPECT_FALSE(btif_config_exist("Remote", device_address(2).c_str(), "InCallResp"));

  EXPECT_EQ(QXBT_get_Device_config_exist(addr(1), "LinkKey"), 1);
  int value = 0;
  EXPECT_EQ(QXBT_get_Device_config_int(addr(1), "ProfileEnable", &value), 1);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(QXBT_get_Device_config_int(nullptr, "ProfileEnable", &value), 0);
  char buf[16];
  int size = sizeof(buf);
  EXPECT_EQ(QXBT_get_Device_config_str(addr(1), "Service", buf, &size), 1);
  // The trailing space has to survive, so the stored text is compared exactly.
  EXPECT_STREQ(buf, "a b ");
  // The size is written by the read as well as read by it, so the room is set again before the
  // next call.
  size = sizeof(buf);
  EXPECT_EQ(QXBT_get_Device_config_str(nullptr, "Service", buf, &size), 0);

  EXPECT_EQ(QXBT_remove_Device_config(addr(1), "ProfileEnable"), 1);
  EXPECT_TRUE(log_.contains("QXBT_remove_Device_config(") &&
              log_.contains("Remove remote device " + device_address(1) + " property: ProfileEnable"));
  EXPECT_EQ(file().find("ProfileEnable"), std::string::npos);
  // Emptying the log ensures that the failure line checked next comes from the second removal.
  log_.clear();
  EXPECT_EQ(QXBT_remove_Device_config(addr(1), "ProfileEnable"), 0);
  EXPECT_TRUE(log_.contains("Remove remote device fail"));
  EXPECT_EQ(QXBT_remove_Device_config(nullptr, "Name"), 0);
}

TEST_F(ProductConfigTest, PairedCountAndQueriesTakeDevicesWithANameAndALinkKey) {
  pair(1, 1);
  pair(2, std::nullopt, false);  // no name
  btif_config_set_str("Remote", device_address(3).c_str(), "Name", "not paired");
  pair(4, 0);
  // An address-length key that is not an address.
  btif_config_set_str("Remote", "zz:zz:zz:zz:zz:zz", "Name", "x");
  // This entry has a name and a 16-byte key, so it counts as paired and takes a position, although
  // its key text cannot be turned into an address.
  btif_config_set("Remote", "zz:zz:zz:zz:zz:zz", "LinkKey", link_key_of(9).data(), 16, BTIF_CFG_TYPE_BIN);
  keys_.push_back(link_key_of(9));
  pair(5, 2);

  // Stored order is 1, 2, 3, the non-address key, 4 would be wrong to assume: the entries go in as
  // 1, 2, 3, 4, the non-address key, 5. Device 2 lacks a name and device 3 a link key, which
  // leaves 1, 4, the non-address key and 5, at positions 0 to 3.
  EXPECT_EQ(QXBT_get_device_config_paired_count(), 4);
  BD_ADDR out;
  // Unlike the tables above, the calls run in the loop below. The lookups differ in what the
  // number means: pairedsoft takes a stored position, connectedsoft a piro value, and
  // paired_address either a piro value (mode 1) or an index counted back from the last stored
  // (mode 0). With 4 paired, index 0 is position 3, device 5, and index 3 is position 0, device 1.
  // The device field is read only when the result is 1.
  struct Query {
    const char *what;
    int (*run)(BD_ADDR *);
    int result;
    int device;
  } queries[] = {
      {"pairedsoft 0", [](BD_ADDR *o) { return QXBT_get_Device_config_pairedsoft(o, 0); }, 1, 1},
      {"pairedsoft 1", [](BD_ADDR *o) { return QXBT_get_Device_config_pairedsoft(o, 1); }, 1, 4},
      {"pairedsoft of the non-address key fails", [](BD_ADDR *o) { return QXBT_get_Device_config_pairedsoft(o, 2); }, 0, 0},
      {"pairedsoft 3", [](BD_ADDR *o) { return QXBT_get_Device_config_pairedsoft(o, 3); }, 1, 5},
      {"pairedsoft past the end", [](BD_ADDR *o) { return QXBT_get_Device_config_pairedsoft(o, 4); }, 0, 0},
      {"pairedsoft -1", [](BD_ADDR *o) { return QXBT_get_Device_config_pairedsoft(o, -1); }, 0, 0},
      {"connectedsoft 0", [](BD_ADDR *o) { return QXBT_get_Device_config_connectedsoft(o, 0); }, 1, 4},
      {"connectedsoft 2", [](BD_ADDR *o) { return QXBT_get_Device_config_connectedsoft(o, 2); }, 1, 5},
      {"connectedsoft 3 is nobody", [](BD_ADDR *o) { return QXBT_get_Device_config_connectedsoft(o, 3); }, 0, 0},
      {"by order 1", [](BD_ADDR *o) { return QXBT_get_device_config_paired_address(1, 1, o); }, 1, 1},
      {"index 0 is the last stored", [](BD_ADDR *o) { return QXBT_get_device_config_paired_address(0, 0, o); }, 1, 5},
      {"index 3 is the first stored", [](BD_ADDR *o) { return QXBT_get_device_config_paired_address(3, 0, o); }, 1, 1},
      {"index 4 is nobody", [](BD_ADDR *o) { return QXBT_get_device_config_paired_address(4, 0, o); }, 0, 0},
  };
  for (const Query &q : queries) {
    SCOPED_TRACE(q.what);
    // Cleared for each row, so an address left by the row before cannot pass for this one's
    // answer.
    memset(out, 0, sizeof(out));
    EXPECT_EQ(q.run(&out), q.result);
    if (q.result == 1) {
      EXPECT_EQ(text(out), device_address(q.device));
    }
  }
}

TEST_F(ProductConfigTest, RenumberingGivesThePairedOrderZeroToNMinusOne) {
  // Entry i of both lists belongs to device i + 1. Numbers are given by rising piro, ties in
  // stored order, devices without one last. For {none, 4, none, 1}, device 4 has the lowest value
  // and gets 0, device 2 gets 1, then devices 1 and 3 follow with 2 and 3.
  struct Case {
    const char *what;
    std::vector<std::optional<int>> stored;  // in stored order
    std::vector<int> renumbered;
  } cases[] = {
      {"equal values keep stored order", {5, 0, 5}, {1, 0, 2}},
      {"negative and gaps", {-3, 7}, {0, 1}},
      {"devices without piro appended in stored order", {std::nullopt, 4, std::nullopt, 1}, {2, 1, 3, 0}},
      {"none numbered", {std::nullopt, std::nullopt}, {0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Whole entries are removed, because a piro or a stored position left from the case before
    // would change the numbering.
    for (int d = 1; d <= 10; ++d) btif_config_remove("Remote", device_address(d).c_str(), nullptr);
    for (size_t i = 0; i < c.stored.size(); ++i) pair(static_cast<int>(i) + 1, c.stored[i]);
    // A device without a link key keeps its number.
    btif_config_set_int("Remote", device_address(10).c_str(), "piro", 9);
    btif_config_flush();
    // Taken after a flush, so the file holds the old numbers and any write by the renumbering
    // would show as a difference.
    const std::string before = file();
    EXPECT_EQ(QXBT_set_Device_config_connectedsoft(), 1);
    for (size_t i = 0; i < c.renumbered.size(); ++i) EXPECT_EQ(piro(static_cast<int>(i) + 1), c.renumbered[i]) << i;
    EXPECT_EQ(piro(10), 9);
    // Stored with the next save, not written now.
    EXPECT_EQ(file(), before);
    EXPECT_GT(btif_config_cached_change(), 0);
  }
}

TEST_F(ProductConfigTest, ConnectedLastMakesTheDeviceTheMostRecent) {
  pair(1, 0);
  pair(2, 1);
  pair(3, 2);
  btif_config_flush();
  // Device 1 already has number 0, so the call answers 0, and the unchanged counter shows that the
  // tree was not touched.
  const int changes = btif_config_cached_change();
  EXPECT_EQ(QXBT_set_Device_config_connectedlast(addr(1)), 0);
  EXPECT_EQ(btif_config_cached_change(), changes);
  EXPECT_EQ(piro(1), 0);
  EXPECT_EQ(piro(2), 1);
  EXPECT_EQ(piro(3), 2);

  // Device 3 goes from 2 to 0, and the devices that were ahead of it move back by one: device 1
  // from 0 to 1, device 2 from 1 to 2.
  EXPECT_EQ(QXBT_set_Device_config_connectedlast(addr(3)), 1);
  EXPECT_EQ(piro(3), 0);
  EXPECT_EQ(piro(1), 1);
  EXPECT_EQ(piro(2), 2);
  // A device without a number, and one without a link key, become number 0 too.
  pair(4);
  // Device 4 had no number, so all three numbered devices move back: 3 from 0 to 1, 1 from 1 to 2,
  // and 2 from 2 to 3.
  EXPECT_EQ(QXBT_set_Device_config_connectedlast(addr(4)), 1);
  EXPECT_EQ(piro(4), 0);
  EXPECT_EQ(piro(3), 1);
  EXPECT_EQ(piro(2), 3);
  // Device 6 was never stored by this test. It still gets number 0 and pushes device 4 to 1, so
  // this call does not ask for a link key as the device setters do.
  EXPECT_EQ(QXBT_set_Device_config_connectedlast(addr(6)), 1);
  EXPECT_EQ(piro(6), 0);
  EXPECT_EQ(piro(4), 1);
  EXPECT_EQ(QXBT_set_Device_config_connectedlast(nullptr), 0);
}

TEST_F(ProductConfigTest, WalksGoFromFirstToEndInBothModes) {
  // Stored order 1, 2, 3; most recent first: 2, 3, 1.
  pair(1, 2);
  pair(2, 0);
  pair(3, 1);
  struct Case {
    const char *what;
    int mode;
    std::vector<int> devices;
    const char *last_line;
  } cases[] = {
      {"most recent first", 1, {2, 3, 1}, "current BT device already the last one. total[3] prio[2]"},
      {"stored order backwards", 0, {3, 2, 1}, "current BT device already the last one. total[3] index[0]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    BD_ADDR out;
    // The address in out is the walk's cursor: each next call looks up the device it names and
    // replaces it with the one after, so the caller must pass it back unchanged.
    ASSERT_EQ(QXBT_get_device_config_paired_first(c.mode, &out), 1);
    std::vector<int> seen = {c.devices[0]};
    EXPECT_EQ(text(out), device_address(c.devices[0]));
    for (size_t i = 1; i < c.devices.size(); ++i) {
      ASSERT_EQ(QXBT_get_device_config_paired_next(c.mode, &out), 1);
      EXPECT_EQ(text(out), device_address(c.devices[i]));
    }
    EXPECT_EQ(QXBT_get_device_config_paired_next(c.mode, &out), 0);
    EXPECT_TRUE(log_.contains(c.last_line)) << log_.dump();
    // The end is reported once with 0. Calling again with the same variable gives -1, since the
    // ended walk leaves no valid reference to go on from.
    EXPECT_EQ(QXBT_get_device_config_paired_next(c.mode, &out), -1);
    EXPECT_TRUE(log_.contains("get next paired device - invalid reference BT ADDR"));
  }
}

TEST_F(ProductConfigTest, AWalkWhoseDeviceWasUnpairedOrWhoseNextIsMissingEnds) {
  BD_ADDR out;
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    // The second round runs pair() again, which puts back the link key the first round removed.
    for (int d = 1; d <= 3; ++d) pair(d, d - 1);
    ASSERT_EQ(QXBT_get_device_config_paired_first(mode, &out), 1);
    // With piro equal to d - 1, mode 1 starts at device 1, which has number 0, and mode 0 starts
    // at device 3, the last stored.
    const int cursor = mode == 1 ? 1 : 3;
    EXPECT_EQ(text(out), device_address(cursor));
    // Only the link key goes, so the device named by the cursor no longer counts as paired, and
    // next answers -2 instead of 0 or -1.
    btif_config_remove("Remote", device_address(cursor).c_str(), "LinkKey");
    log_.clear();
    EXPECT_EQ(QXBT_get_device_config_paired_next(mode, &out), -2);
    EXPECT_TRUE(log_.contains("get next paired device - current BT device is missed."));
  }
  // A gap in the order: no device has number 1.
  for (int d = 1; d <= 3; ++d) pair(d, d * 2 - 2);
  ASSERT_EQ(QXBT_get_device_config_paired_first(1, &out), 1);
  EXPECT_EQ(QXBT_get_device_config_paired_next(1, &out), -1);
  EXPECT_TRUE(log_.contains("get next paired device - fail"));
  // Nothing paired: no first device.
  for (int d = 1; d <= 3; ++d) btif_config_remove("Remote", device_address(d).c_str(), nullptr);
  EXPECT_EQ(QXBT_get_device_config_paired_first(1, &out), 0);
  EXPECT_EQ(QXBT_get_device_config_paired_first(0, &out), 0);
  EXPECT_EQ(QXBT_get_device_config_paired_next(0, &out), -1);
}

TEST_F(ProductConfigTest, LoadConfigMergesTheFileIntoTheTree) {
  pair(1, 0);
  EXPECT_EQ(QXBT_set_Adpter_config_int("Reconnect", 3), 1);
  // Three sources are set apart here: Reconnect differs between tree and file, Linkloss is only in
  // the tree, and Name is only in the new file.
  btif_config_set_int("Local", "Adapter", "Linkloss", 480);  // not in the file
  root_.write(root_.store("bt_config.xml"), XmlStore()
                                                .num("Local", "Adapter", "Reconnect", 5)
                                                .str("Local", "Adapter", "Name", "from file")
                                                .text());
  // Here 0 goes with a load that took effect, unlike the setters, where 1 is success. The file's 5
  // replaces the 3, while Linkloss and the bond of device 1, both absent from the file, stay in
  // the tree.
  EXPECT_EQ(QXBT_load_config(), 0);
  int value = 0;
  EXPECT_EQ(QXBT_get_Adpter_config_int("Reconnect", &value), 1);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(QXBT_get_Adpter_config_int("Linkloss", &value), 1);
  EXPECT_EQ(value, 480);
  EXPECT_EQ(get_str("Local", "Adapter", "Name"), "from file");
  EXPECT_TRUE(has_bond(1));
}

}  // namespace

namespace {

// The reconnection thread moves the paired order while the BTIF task stores
// devices: each call locks the tree per operation, and the order stays whole.
TEST_F(ProductConfigTest, ThePairedOrderStaysWholeWhileAnotherThreadStoresDevices) {
  // The other thread writes devices 20 to 27, which get no link key and no piro, so they disturb
  // neither the count of 4 nor the numbers 0 to 3.
  for (int d = 1; d <= 4; ++d) pair(d, d - 1);
  std::thread btif([] {
    for (int i = 0; i < 300; ++i) {
      const std::string other = device_address(20 + i % 8);
      btif_config_set_str("Remote", other.c_str(), "Name", "seen");
      btif_config_set_int("Remote", other.c_str(), "Timestamp", i);
      QXBT_get_device_config_paired_count();
    }
  });
  // The last pass has i = 299, and 299 % 4 is 3, so device 4 is moved last and must end with
  // number 0.
  for (int i = 0; i < 300; ++i) QXBT_set_Device_config_connectedlast(addr(1 + i % 4));
  btif.join();
  std::vector<int> order;
  // A lost number turns into -1, and a duplicate stays visible after sorting, so either one breaks
  // the comparison with 0 to 3.
  for (int d = 1; d <= 4; ++d) order.push_back(piro(d).value_or(-1));
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(piro(4), 0);  // the last one made most recent
  EXPECT_EQ(QXBT_get_device_config_paired_count(), 4);
}

}  // namespace
