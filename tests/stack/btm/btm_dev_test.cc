// ctest: LABELS=tsan
// Security device records: lookup, allocation and recycling (never a record
// with a live link or a running check), storage, deletion (the secrets are
// wiped, the class comes back) and the role-switch support test.
#include <gtest/gtest.h>

#include "acl_world.h"
#include "btm_sco_owner.h"
#include "btm_int.h"
#include "hcif_standin_log.h"

namespace acltest {
namespace {

// Most significant byte first, as the records hold it. HCI sends addresses the other way round,
// which is why the deletion test expects this one as 42 00 01 01 aa 00.
constexpr BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint8_t kPhoneClass[3] = {0x5A, 0x02, 0x0C};
// No byte is zero, so all_zero() on a record's link_key fails if even one byte of this key is left
// behind.
constexpr uint8_t kKey[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                              0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
constexpr uint32_t kTrusted[3] = {0x1000, 0, 0x2};
// An empty trust mask is still a valid pointer. Storing a device with a null mask is refused, so
// the tests that don't care about trust pass this one.
constexpr uint32_t kNoTrust[3] = {};

BD_ADDR g_addr;
// Puts n into the last two bytes, high byte first: addr_n(1000) ends in 03 E8. The result points
// into g_addr and holds only until the next call, so two results must not be kept side by side.
const uint8_t *addr_n(int n) {
  const BD_ADDR a = {0x00, 0xBB, 0x00, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  memcpy(g_addr, a, BD_ADDR_LEN);
  return g_addr;
}

bool all_zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

class DevTest : public AclWorld {
 protected:
  // Fills all 100 records: device n gets a key unless `keyless(n)`.
  template <typename Keyless>
  void fill(Keyless keyless) {
    // Devices are added in index order because the tests count on device n sitting in record n and
    // on a lower n being older. A failing ASSERT leaves only this lambda, so the test body would
    // still go on.
    rig_.run([&] {
      for (int n = 0; n < BTM_SEC_MAX_DEVICE_RECORDS; ++n)
        ASSERT_TRUE(BTM_SecAddDevice(addr_n(n), kPhoneClass, nullptr, nullptr, kNoTrust, keyless(n) ? nullptr : kKey,
                                     4, 0));
    });
  }
  // The index of the record a new device gets once all are in use.
  int recycled_index() {
    int index = -1;
    // The address is one that fill() does not use, so with a full table the allocation has to take
    // over a record. The checks then look for remains of its former owner.
    rig_.run([&] {
      static constexpr BD_ADDR kNew = {0x00, 0xCC, 0x00, 0x00, 0x00, 0x01};
      const tBTM_SEC_DEV *p = btm_sec_alloc_dev(kNew);
      index = static_cast<int>(p - btm_cb.sec_cb.sec_dev_rec);
      // Compared for equality and not as a mask: a name-known or key-known flag left over from the
      // former device fails here.
      EXPECT_EQ(p->sec_flags, BTM_SEC_IN_USE);
      EXPECT_EQ(memcmp(p->bd_addr, kNew, BD_ADDR_LEN), 0);
      EXPECT_TRUE(all_zero(p->link_key, LINK_KEY_LEN));
      EXPECT_EQ(p->hci_handle, 0xFFFF);
    });
    return index;
  }
  // Gives direct access to the stack's own table, so callers use it inside rig_.run().
  tBTM_SEC_DEV &rec(int n) { return btm_cb.sec_cb.sec_dev_rec[n]; }
};

// Does nothing. Its address serves as a non-null p_callback that marks a check as pending and can
// be recognised afterwards.
void done_cb(const BD_ADDR, tBT_TRANSPORT, void *, tBTM_RESULT) {}
// Stands for the service record of a running check (its layout is not
// looked at here).
const int kService = 0;

// Record 0 is the oldest but has a key, and record 99 is the newest without one. Getting 99 shows
// that a missing key counts before age.
TEST_F(DevTest, KeylessRecordIsRecycledWhateverItsAge) {
  fill([](int n) { return n == 99; });  // the newest has no key
  EXPECT_EQ(recycled_index(), 99);
}

TEST_F(DevTest, OldestRecordIsRecycledWhenAllHaveKeys) {
  fill([](int) { return false; });
  EXPECT_EQ(recycled_index(), 0);
  // The newcomer has no key: the next stranger takes its record, not the
  // next oldest bonded one.
  rig_.run([] {
    static constexpr BD_ADDR kNew2 = {0x00, 0xCC, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(btm_sec_alloc_dev(kNew2) - btm_cb.sec_cb.sec_dev_rec, 0);
    EXPECT_NE(btm_find_dev(addr_n(1)), nullptr);
  });
}

TEST_F(DevTest, EqualTimestampsGoToTheLowerIndex) {
  fill([](int) { return false; });
  rig_.run([&] {
    // Overwrites the stamps that fill() produced, so that records 40 and 60 tie as the oldest at 7
    // against 500 elsewhere. The tie must go to 40.
    for (int n = 0; n < BTM_SEC_MAX_DEVICE_RECORDS; ++n) rec(n).timestamp = 500;
    rec(40).timestamp = 7;
    rec(60).timestamp = 7;
  });
  EXPECT_EQ(recycled_index(), 40);
}

// What makes a record untouchable, on the record that would be chosen.
struct BusyCase {
  const char *name;
  // Sets the one field that makes the record busy. It is a plain function pointer, so the lambdas
  // in the instantiation cannot capture anything.
  void (*make_busy)(tBTM_SEC_DEV &);
};

class RecycleSparesBusyTest : public DevTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(RecycleSparesBusyTest, KeylessOrOldestWithAConnectionOrCheckIsSpared) {
  // Record 10 has no key and record 0 is the oldest: both are made busy.
  fill([](int n) { return n == 10; });
  rig_.run([&] {
    GetParam().make_busy(rec(10));
    GetParam().make_busy(rec(0));
  });
  // The oldest idle record with a key is taken instead.
  EXPECT_EQ(recycled_index(), 1);
  rig_.run([&] {
    // An unchanged address shows that the record was not handed to the newcomer. addr_n() is
    // called afresh for each comparison because its results share one buffer.
    EXPECT_EQ(memcmp(rec(10).bd_addr, addr_n(10), BD_ADDR_LEN), 0);
    EXPECT_EQ(memcmp(rec(0).bd_addr, addr_n(0), BD_ADDR_LEN), 0);
  });
}

// Each case sets a single field, so a link handle, a pending callback or a current service must
// each be enough on its own to spare a record.
INSTANTIATE_TEST_SUITE_P(
    Busy, RecycleSparesBusyTest,
    ::testing::Values(BusyCase{"LiveLink", [](tBTM_SEC_DEV &d) { d.hci_handle = 0x0040; }},
                      BusyCase{"WaitingCheck", [](tBTM_SEC_DEV &d) { d.p_callback = done_cb; }},
                      BusyCase{"RunningService", [](tBTM_SEC_DEV &d) { d.p_cur_service = reinterpret_cast<const ::tBTM_SEC_SERV_REC *>(&kService); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DevTest, ConnectedPhoneKeepsItsRecordWhenStrangersArrive) {
  bring_up_incoming(kPeer, 0x0042);
  rig_.run([] {
    tBTM_SEC_DEV *phone = btm_find_dev(kPeer);
    ASSERT_NE(phone, nullptr);
    phone->p_callback = done_cb;
    // 150 strangers page us or are paged: far more than there are records.
    for (int n = 0; n < 150; ++n) btm_find_or_alloc_dev(addr_n(1000 + n));
    // Looked up again, since the old pointer would stay non-null even if the record now belonged
    // to a stranger. With 100 records and one held by the phone, at least 51 of the 150 strangers
    // have to reuse a record.
    phone = btm_find_dev(kPeer);
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->hci_handle, 0x0042);
    EXPECT_EQ(phone->p_callback, done_cb);
    EXPECT_EQ(btm_find_dev_by_handle(0x0042), phone);
  });
}

TEST_F(DevTest, DeletedDeviceLosesItsSecretsAndGetsItsClassBack) {
  const uint8_t name[] = "Phone of Somebody";
  // Three pages of 8 bytes with only page 0 in use. The stored page count is therefore not zero,
  // and the zero expected after the new allocation proves a reset.
  uint8_t features[24] = {0xA4};
  rig_.run([&] {
    ASSERT_TRUE(BTM_SecAddDevice(kPeer, kPhoneClass, name, features, kTrusted, kKey, 5, 1));
    EXPECT_TRUE(BTM_SecDeleteDevice(kPeer));
    EXPECT_EQ(btm_find_dev(kPeer), nullptr);
    EXPECT_EQ(BTM_SecReadDevName(kPeer), nullptr);
    // The freed record keeps only what a later allocation may use.
    const tBTM_SEC_DEV *freed = nullptr;
    // Walks the table directly because btm_find_dev() no longer returns a deleted device. The
    // freed record still carries its address, which is how it can be recognised here.
    for (const tBTM_SEC_DEV &d : btm_cb.sec_cb.sec_dev_rec)
      if (memcmp(d.bd_addr, kPeer, BD_ADDR_LEN) == 0) freed = &d;
    ASSERT_NE(freed, nullptr);
    EXPECT_EQ(freed->sec_flags, 0);
    EXPECT_TRUE(all_zero(freed->link_key, LINK_KEY_LEN));
    EXPECT_EQ(freed->link_key_type, 0);
    EXPECT_TRUE(all_zero(freed->sec_bd_name, sizeof(freed->sec_bd_name)));
    EXPECT_TRUE(all_zero(reinterpret_cast<const uint8_t *>(freed->trusted_mask), sizeof(freed->trusted_mask)));
    EXPECT_EQ(memcmp(freed->dev_class, kPhoneClass, 3), 0);

    const tBTM_SEC_DEV *again = btm_sec_alloc_dev(kPeer);
    // The same address gets its old record back, and with it the device class. Key, features and
    // IO capabilities must start from zero again.
    EXPECT_EQ(again, freed);
    EXPECT_EQ(memcmp(again->dev_class, kPhoneClass, 3), 0);
    EXPECT_EQ(again->sec_flags, BTM_SEC_IN_USE);
    EXPECT_TRUE(all_zero(again->link_key, LINK_KEY_LEN));
    EXPECT_EQ(again->num_read_pages, 0);
    EXPECT_TRUE(all_zero(again->remote_features[0], 24));
    EXPECT_EQ(again->rmt_io_caps, 0);
  });
  // The controller forgets its copy of the key too.
  const auto cmds = pump();
  ASSERT_EQ(opcodes(cmds), (std::vector<uint16_t>{0x0C12}));
  // The address goes least significant byte first. The last 00 is the delete-all flag, so the
  // controller drops only this device's key.
  EXPECT_EQ(hex(cmds[0].params), "42 00 01 01 aa 00 00");
}

TEST_F(DevTest, ConnectedDeviceIsNotDeleted) {
  bring_up_incoming(kPeer, 0x0042);
  log_.clear();
  // Starts as the opposite of the expected answer, so a call that did not run cannot pass for a
  // refusal.
  bool deleted = true;
  rig_.run([&] { deleted = BTM_SecDeleteDevice(kPeer); });
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(log_.contains("BTM_SecDeleteDevice FAILED: Cannot Delete when connection is active")) << log_.dump();
  EXPECT_TRUE(pump().empty());
  rig_.run([] { EXPECT_NE(btm_find_dev(kPeer), nullptr); });
}

TEST_F(DevTest, UnknownDeviceIsNotDeleted) {
  bool deleted = true;
  rig_.run([&] { deleted = BTM_SecDeleteDevice(kPeer); });
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(pump().empty());
}

struct PagesCase {
  const char *name;
  int nonzero_page;  // -1: all zero
  bool given;
  uint8_t pages;
};

TEST_F(DevTest, StoredFeaturePagesCountToTheLastNonZeroPage) {
  const PagesCase cases[] = {
      {"none", -1, false, 0},  {"all zero", -1, true, 0}, {"page 0", 0, true, 1},
      {"page 1 only", 1, true, 2}, {"page 2", 2, true, 3},
  };
  // The cases store the same device over and over. The one without pages runs first, on a new
  // record, so its 0 says nothing about a count that is already there.
  for (const PagesCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t features[3][8] = {};
    // Only the last byte of the page is set, so a test of just the first bytes would miss it. With
    // page 1 alone set the count is 2, because the empty page 0 before it still counts.
    if (c.nonzero_page >= 0) features[c.nonzero_page][7] = 0x80;
    rig_.run([&] {
      ASSERT_TRUE(BTM_SecAddDevice(kPeer, nullptr, nullptr, c.given ? features[0] : nullptr, kNoTrust, nullptr, 0, 0));
      EXPECT_EQ(btm_find_dev(kPeer)->num_read_pages, c.pages);
    });
  }
}

TEST_F(DevTest, StoredNameKeyAndTrust) {
  rig_.run([] {
    const uint8_t empty[] = "";
    ASSERT_TRUE(BTM_SecAddDevice(kPeer, kPhoneClass, empty, nullptr, kTrusted, nullptr, 0, 3));
    tBTM_SEC_DEV *p = btm_find_dev(kPeer);
    EXPECT_EQ(p->sec_flags, BTM_SEC_IN_USE);  // no name, no key
    EXPECT_EQ(p->rmt_io_caps, 3);
    EXPECT_EQ(memcmp(p->trusted_mask, kTrusted, sizeof(kTrusted)), 0);
    EXPECT_STREQ(BTM_SecReadDevName(kPeer), "");

    // A name longer than a device name is cut to 248 bytes.
    uint8_t long_name[300];
    // Fills 299 characters and leaves the last byte for the terminator, so the name is well over
    // the 248 that are kept.
    memset(long_name, 'n', sizeof(long_name) - 1);
    long_name[299] = 0;
    ASSERT_TRUE(BTM_SecAddDevice(kPeer, nullptr, long_name, nullptr, kTrusted, kKey, 4, 3));
    EXPECT_EQ(p->sec_flags, BTM_SEC_IN_USE | BTM_SEC_NAME_KNOWN | BTM_SEC_LINK_KEY_KNOWN);
    EXPECT_EQ(strlen(BTM_SecReadDevName(kPeer)), 248u);
    EXPECT_EQ(memcmp(p->link_key, kKey, 16), 0);
    EXPECT_EQ(p->link_key_type, 4);
    EXPECT_EQ(memcmp(p->dev_class, kPhoneClass, 3), 0);  // kept: no class given
  });
}

TEST_F(DevTest, StoringAKnownDeviceKeepsItsSecurityState) {
  rig_.run([] {
    tBTM_SEC_DEV *p = btm_find_or_alloc_dev(kPeer);
    p->sec_state = BTM_SEC_STATE_AUTHENTICATING;
    p->sm4 = BTM_SM4_TRUE;
    p->sec_flags |= BTM_SEC_AUTHENTICATED;
    // Recycling takes the lowest stamp, so storing a known device must give it a newer one and
    // move it to the back of the queue.
    const uint32_t stamp = p->timestamp;
    ASSERT_TRUE(BTM_SecAddDevice(kPeer, nullptr, nullptr, nullptr, kNoTrust, kKey, 4, 0));
    EXPECT_EQ(btm_find_dev(kPeer), p);
    EXPECT_EQ(p->sec_state, BTM_SEC_STATE_AUTHENTICATING);
    EXPECT_EQ(p->sm4, BTM_SM4_TRUE);
    EXPECT_EQ(p->sec_flags, BTM_SEC_IN_USE | BTM_SEC_AUTHENTICATED | BTM_SEC_LINK_KEY_KNOWN);
    EXPECT_GT(p->timestamp, stamp);
  });
}

TEST_F(DevTest, StoringNeverPushesOutAnotherDevice) {
  // No record has a key, so btm_sec_alloc_dev() could recycle any of them. The refusal below shows
  // that BTM_SecAddDevice() takes only free records or the device's own.
  fill([](int) { return true; });
  rig_.run([] {
    static constexpr BD_ADDR kNew = {0x00, 0xCC, 0x00, 0x00, 0x00, 0x01};
    EXPECT_FALSE(BTM_SecAddDevice(kNew, kPhoneClass, nullptr, nullptr, kNoTrust, kKey, 4, 0));
    EXPECT_EQ(btm_find_dev(kNew), nullptr);
    for (int n = 0; n < BTM_SEC_MAX_DEVICE_RECORDS; ++n) EXPECT_NE(btm_find_dev(addr_n(n)), nullptr) << n;
    // An existing device is still updated.
    EXPECT_TRUE(BTM_SecAddDevice(addr_n(5), nullptr, nullptr, nullptr, kNoTrust, kKey, 4, 0));
  });
}

TEST_F(DevTest, StoringWithoutATrustedMaskIsRefused) {
  rig_.run([] {
    EXPECT_FALSE(BTM_SecAddDevice(kPeer, kPhoneClass, nullptr, nullptr, nullptr, kKey, 4, 0));
    EXPECT_EQ(btm_find_dev(kPeer), nullptr);
  });
}

// An idle record holds 0xFFFF as its handle, so a plain comparison would return some unconnected
// device for that value. The lookup has to rule it out first.
TEST_F(DevTest, LookupByHandleNeverMatchesNoLink) {
  rig_.run([] {
    btm_find_or_alloc_dev(kPeer);  // no link: handle 0xFFFF
    EXPECT_EQ(btm_find_dev_by_handle(0xFFFF), nullptr);
    EXPECT_EQ(btm_find_dev(nullptr), nullptr);
  });
  bring_up_incoming(kPeer, 0x0042);
  rig_.run([] { EXPECT_EQ(btm_find_dev_by_handle(0x0042), btm_find_dev(kPeer)); });
}

TEST_F(DevTest, NewRecordTakesTheClassOfTheConnectionRequest) {
  rig_.event(connection_request(kPeer, kPhoneClass));
  rig_.run([] {
    const tBTM_SEC_DEV *p = btm_find_dev(kPeer);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p->dev_class, kPhoneClass, 3), 0);
    EXPECT_TRUE(p->sm4 & BTM_SM4_CONN_PEND);
  });
}

TEST_F(DevTest, TimestampsFollowTheDeviceCounter) {
  rig_.run([] {
    // Read from the counter instead of assuming it starts at 0. A new record takes the current
    // value and the counter then moves on by one.
    const uint32_t first = btm_cb.sec_cb.dev_rec_count;
    const tBTM_SEC_DEV *a = btm_sec_alloc_dev(addr_n(1));
    const tBTM_SEC_DEV *b = btm_sec_alloc_dev(addr_n(2));
    EXPECT_EQ(a->timestamp, first);
    EXPECT_EQ(b->timestamp, first + 1);
    EXPECT_EQ(btm_cb.sec_cb.dev_rec_count, first + 2);
  });
}

// ---- Role-switch support ----

struct SwitchCase {
  const char *name;
  bool sco;
  bool record;
  bool local_switch;
  uint8_t peer_byte0;
  uint8_t peer_byte1;
  bool expected;
};

class SupportSwitchTest : public DevTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SupportSwitchTest, Decides) {
  const SwitchCase &c = GetParam();
  // Starts as the wrong answer, so the test fails if the lambda does not run.
  bool result = !c.expected;
  rig_.run([&] {
    // A voice link to the peer is up.
    if (c.sco) qxtest::sco_owner_connected_slot(kPeer, 0x0101);
    // 0x20 in byte 0 of feature page 0 is the role-switch bit.
    btm_cb.devcb.local_lmp_features[0][0] = c.local_switch ? 0x20 : 0x00;
    if (c.record) {
      tBTM_SEC_DEV *p = btm_find_or_alloc_dev(kPeer);
      p->remote_features[0][0] = c.peer_byte0;
      p->remote_features[0][1] = c.peer_byte1;
    }
    result = btm_dev_support_switch(kPeer);
  });
  EXPECT_EQ(result, c.expected);
}

// ScoUp has everything else in favour of a switch, so only the voice link can refuse it. All-zero
// peer features count as not yet known and allow the switch, while 0x04 and 0x08 are known
// features without the switch bit and refuse it.
INSTANTIATE_TEST_SUITE_P(Peers, SupportSwitchTest,
                         ::testing::Values(SwitchCase{"ScoUp", true, true, true, 0x20, 0, false},
                                           SwitchCase{"NoRecord", false, false, true, 0, 0, false},
                                           SwitchCase{"LocalCannotSwitch", false, true, false, 0x20, 0, false},
                                           SwitchCase{"PeerCanSwitch", false, true, true, 0x20, 0, true},
                                           SwitchCase{"PeerFeaturesUnknown", false, true, true, 0, 0, true},
                                           SwitchCase{"PeerCannotSwitch", false, true, true, 0x04, 0x08, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace acltest
