// ctest: WRAP=AVDT_Register,AVDT_Deregister,AVCT_Register,AVCT_Deregister,bta_sys_add_uuid,bta_sys_remove_uuid
// The shared A/V registration: one protocol registration whatever number of
// roles use it, the controller record's merged categories, the target
// record's owner and the fan-out of AVDTP's connection callback.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "avrc_api.h"
#include "bta_ar_api.h"
#include "bta_sys.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "l2c_call_watch.h"
#include "sdp_api.h"
#include "sdp_int.h"

// Drives the shared registration code and checks what it leaves behind: the calls it makes to the
// six wrapped functions, the state in bta_ar_cb and the records in the SDP database. Each wrapped
// function logs its name with one chosen value, and take() returns that log and empties it, so an
// expectation covers just the calls since the log was last emptied. The two connection callbacks
// append to g_conn instead, which the tests clear themselves between steps. Pool use is measured
// before SDP and the registration code start and compared at teardown, so a test that leaves a
// buffer allocated fails.
QXTEST_RECORD_CALL(AVDT_Register, (const tAVDT_REG *, tAVDT_CTRL_CBACK *p_cback), p_cback)
QXTEST_RECORD_CALL(AVDT_Deregister, (void), 0)
QXTEST_RECORD_CALL(AVCT_Register, (uint16_t mtu, uint16_t, uint8_t), mtu)
QXTEST_RECORD_CALL(AVCT_Deregister, (void), 0)
QXTEST_RECORD_CALL(bta_sys_add_uuid, (uint16_t uuid16), uuid16)
QXTEST_RECORD_CALL(bta_sys_remove_uuid, (uint16_t uuid16), uuid16)

namespace {

using qxtest::Call;
using qxtest::calls;

constexpr BD_ADDR kPeer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0B};

// One call of a role's AVDTP connection callback.
struct ConnCall {
  // 'A' when av_conn was called, 'E' when ext_conn was.
  char role;
  uint8_t handle;
  std::string peer;
  uint8_t event;
  // True for a null data pointer as well as for data whose bytes are all zero, so it cannot tell
  // the two apart.
  bool data_zero;
  bool operator==(const ConnCall &) const = default;
};
std::vector<ConnCall> g_conn;

// Copies everything it is given, so an entry stays valid after the caller's address and data are
// gone.
void record_conn(char role, uint8_t handle, const uint8_t *bd_addr, uint8_t event, tAVDT_CTRL *p_data) {
  bool zero = true;
  if (p_data != nullptr)
    for (size_t i = 0; i < sizeof(*p_data); ++i) zero &= reinterpret_cast<const uint8_t *>(p_data)[i] == 0;
  // The length is passed explicitly because kPeer begins with 0x00; building the string from a C
  // string would give an empty one.
  g_conn.push_back({role, handle, std::string(reinterpret_cast<const char *>(bd_addr), BD_ADDR_LEN), event, zero});
}
// Two separate functions, so that the stored pointers can be compared and the recorded role shows
// which one was called.
void av_conn(uint8_t h, const uint8_t *a, uint8_t e, tAVDT_CTRL *d) { record_conn('A', h, a, e, d); }
void ext_conn(uint8_t h, const uint8_t *a, uint8_t e, tAVDT_CTRL *d) { record_conn('E', h, a, e, d); }

const tAVDT_REG kReg = {};

class ArTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    // Taken after GKI_init, which sets up the pools, and before anything that may draw on them.
    baseline_ = qxtest::pools_in_use();
    sdp_init();
    bta_ar_init();
    // Drops whatever initialisation logged, so the first take() of a test holds its own calls
    // only.
    standin_calls_clear();
    g_conn.clear();
  }
  void TearDown() override {
    // Has to come before GKI_shutdown, while the pools can still be counted.
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }
  static std::vector<Call> take() {
    std::vector<Call> out = calls();
    standin_calls_clear();
    return out;
  }
  // The supported-features value of a local record; -1 when it has none.
  static int categories(uint32_t handle) {
    const tSDP_LOCAL_REC *p_rec = sdp_db_find_record(handle);
    if (p_rec == nullptr) return -1;
    // The same ID as both ends of the range selects exactly attribute 0x0311.
    const tSDP_LOCAL_ATTR *p_attr = sdp_db_find_attr_in_rec(p_rec, 0x0311, 0x0311);
    // A value of the wrong size or type also gives -1, which no 16-bit value can equal.
    if (p_attr == nullptr || p_attr->len != 2 || p_attr->type != UINT_DESC_TYPE) return -1;
    // SDP values are big-endian: bytes 0x00 0x43 give 0x0043.
    return (p_attr->value_ptr[0] << 8) | p_attr->value_ptr[1];
  }
  static uint16_t records() { return sdp_cb.server_db.num_records; }

  qxtest::PoolUse baseline_{};
};

TEST_F(ArTest, AvdtpAndAvctpAreRegisteredOnceAndReleasedByTheLastRole) {
  struct Step {
    const char *name;
    void (*run)();
    // The calls this step alone must cause; an empty list means that it must cause none.
    std::vector<Call> want;
  };
  // The steps build on one another, so their order matters. Role 18 registers twice yet leaves
  // once: users are held as one bit per role, not as a count. An MTU of 512 is logged for AVCTP
  // because role 18 comes first; role 19's 48 never reaches AVCT_Register.
  const std::vector<Step> steps = {
      {"role 18 registers AVDTP", [] { bta_ar_reg_avdt(&kReg, av_conn, BTA_ID_AV); },
       {{"AVDT_Register", reinterpret_cast<uintptr_t>(&bta_ar_avdt_cback)}}},
      {"role 18 again", [] { bta_ar_reg_avdt(&kReg, av_conn, BTA_ID_AV); }, {}},
      {"role 19 joins", [] { bta_ar_reg_avdt(&kReg, ext_conn, BTA_ID_AVK); }, {}},
      {"another id registers nothing", [] { bta_ar_reg_avdt(&kReg, av_conn, 20); }, {}},
      {"role 19 leaves", [] { bta_ar_dereg_avdt(BTA_ID_AVK); }, {}},
      {"role 18 leaves once", [] { bta_ar_dereg_avdt(BTA_ID_AV); }, {{"AVDT_Deregister", 0}}},
      {"AVCTP for role 18", [] { bta_ar_reg_avct(512, 1008, 0x12, BTA_ID_AV); }, {{"AVCT_Register", 512}}},
      {"AVCTP for role 19", [] { bta_ar_reg_avct(48, 335, 0x12, BTA_ID_AVK); }, {}},
      {"AVCTP for another id", [] { bta_ar_reg_avct(48, 335, 0x12, 5); }, {}},
      {"role 18 leaves AVCTP", [] { bta_ar_dereg_avct(BTA_ID_AV); }, {}},
      {"role 19 leaves AVCTP", [] { bta_ar_dereg_avct(BTA_ID_AVK); }, {{"AVCT_Deregister", 0}}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    s.run();
    EXPECT_EQ(take(), s.want);
  }
  // Nothing was reinitialised between the steps, so these zeros come from the deregistrations
  // themselves.
  EXPECT_EQ(bta_ar_cb.avdt_registered, 0);
  EXPECT_EQ(bta_ar_cb.avct_registered, 0);
  EXPECT_EQ(bta_ar_cb.p_av_conn_cback, nullptr);
  EXPECT_EQ(bta_ar_cb.p_ext_conn_cback, nullptr);
}

TEST_F(ArTest, ARoleThatNeverRegisteredReleasesNothing) {
  struct Case {
    const char *name;
    void (*hold)();     // who holds the protocols
    uint8_t leaving;    // the id that deregisters
    uint8_t avdt_left;  // users left
    uint8_t avct_left;
  };
  const std::vector<Case> cases = {
      {"nobody registered, role 18 leaves", [] {}, BTA_ID_AV, 0, 0},
      {"nobody registered, role 19 leaves", [] {}, BTA_ID_AVK, 0, 0},
      {"nobody registered, another id leaves", [] {}, 20, 0, 0},
      {"role 18 holds, role 19 leaves",
       [] {
         bta_ar_reg_avdt(&kReg, av_conn, BTA_ID_AV);
         bta_ar_reg_avct(512, 1008, 0x12, BTA_ID_AV);
       },
       BTA_ID_AVK, BTA_AR_AV_MASK, BTA_AR_AV_MASK},
      {"role 19 holds, role 18 leaves",
       [] {
         bta_ar_reg_avdt(&kReg, ext_conn, BTA_ID_AVK);
         bta_ar_reg_avct(512, 1008, 0x12, BTA_ID_AVK);
       },
       BTA_ID_AV, BTA_AR_EXT_MASK, BTA_AR_EXT_MASK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the holder left by the case before, which would otherwise still count as registered.
    bta_ar_init();
    c.hold();
    // Discards the calls made while registering, so that the check below sees only those of the
    // deregistrations.
    take();
    bta_ar_dereg_avdt(c.leaving);
    bta_ar_dereg_avct(c.leaving);
    EXPECT_TRUE(take().empty()) << "no protocol deregistered for a role that never registered";
    EXPECT_EQ(bta_ar_cb.avdt_registered, c.avdt_left);
    EXPECT_EQ(bta_ar_cb.avct_registered, c.avct_left);
    // The holder's callback must survive the other role's leaving, and the slot of the role that
    // is not registered must be null.
    EXPECT_EQ(bta_ar_cb.p_av_conn_cback, c.avdt_left == BTA_AR_AV_MASK ? av_conn : nullptr);
    EXPECT_EQ(bta_ar_cb.p_ext_conn_cback, c.avdt_left == BTA_AR_EXT_MASK ? ext_conn : nullptr);
  }
}

TEST_F(ArTest, AControllerRecordRegisteredUnderEitherControllerUuidIsRemoved) {
  for (const uint16_t uuid : {UUID_SERVCLASS_AV_REMOTE_CONTROL, UUID_SERVCLASS_AV_REM_CTRL_CONTROL}) {
    SCOPED_TRACE(uuid);
    bta_ar_init();
    const uint16_t before = records();
    bta_ar_reg_avrc(uuid, nullptr, nullptr, 0x0043, BTA_ID_AV);
    // Kept in a local because deregistering sets the field to 0, and the handle is still needed to
    // show that the record is gone.
    const uint32_t handle = bta_ar_cb.sdp_ct_handle;
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(take(), (std::vector<Call>{{"bta_sys_add_uuid", uuid}}));
    bta_ar_dereg_avrc(uuid, BTA_ID_AV);
    EXPECT_EQ(bta_ar_cb.sdp_ct_handle, 0u);
    EXPECT_EQ(sdp_db_find_record(handle), nullptr);
    EXPECT_EQ(records(), before);
    EXPECT_EQ(take(), (std::vector<Call>{{"bta_sys_remove_uuid", uuid}}));
  }
}

TEST_F(ArTest, TheControllerRecordCarriesBothRolesCategories) {
  const uint16_t before = records();
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr, nullptr, 0x0043, BTA_ID_AV);
  const uint32_t handle = bta_ar_cb.sdp_ct_handle;
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(records(), before + 1);
  EXPECT_EQ(categories(handle), 0x0043);
  EXPECT_EQ(take(), (std::vector<Call>{{"bta_sys_add_uuid", 0x110E}}));

  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr, nullptr, 0x0001, BTA_ID_AVK);
  EXPECT_EQ(bta_ar_cb.sdp_ct_handle, handle) << "one record for both roles";
  EXPECT_EQ(records(), before + 1);
  // The merge is a bitwise OR: 0x0043 | 0x0001 is still 0x0043, as role 19's bit was already set.
  EXPECT_EQ(categories(handle), 0x0043);
  EXPECT_TRUE(take().empty());

  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr, nullptr, 0, BTA_ID_AV);  // categories 0: nothing
  bta_ar_reg_avrc(0x1108, nullptr, nullptr, 0x0043, BTA_ID_AV);                       // another UUID: nothing
  EXPECT_EQ(records(), before + 1);
  EXPECT_EQ(categories(handle), 0x0043);

  // Role 19 still uses the record, so it stays, and its UUID with it; only role 18's bits go, from
  // 0x0043 to 0x0001.
  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, BTA_ID_AV);
  EXPECT_EQ(categories(handle), 0x0001) << "rewritten with role 19's";
  EXPECT_TRUE(take().empty());

  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, BTA_ID_AVK);
  EXPECT_EQ(bta_ar_cb.sdp_ct_handle, 0u);
  EXPECT_EQ(sdp_db_find_record(handle), nullptr);
  EXPECT_EQ(records(), before);
  EXPECT_EQ(take(), (std::vector<Call>{{"bta_sys_remove_uuid", 0x110E}}));
}

TEST_F(ArTest, TheTargetRecordBelongsToTheRoleThatMadeIt) {
  const uint16_t before = records();
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "AV Remote Control Target", nullptr, 0x0002, BTA_ID_AV);
  const uint32_t handle = bta_ar_cb.sdp_tg_handle;
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(categories(handle), 0x0002);
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, nullptr, nullptr, 0x0001, BTA_ID_AVK);
  EXPECT_EQ(bta_ar_cb.tg_registered, BTA_AR_AV_MASK) << "role 18 stays the owner";
  EXPECT_EQ(bta_ar_cb.sdp_tg_handle, handle);
  // Unlike the controller record, nothing is merged here: a merge would have given 0x0003.
  EXPECT_EQ(categories(handle), 0x0002);
  EXPECT_EQ(records(), before + 1);
  // Covers both registrations, so the second one added no UUID.
  EXPECT_EQ(take(), (std::vector<Call>{{"bta_sys_add_uuid", 0x110C}}));

  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, BTA_ID_AVK);
  EXPECT_NE(sdp_db_find_record(handle), nullptr) << "not role 19's to remove";
  EXPECT_TRUE(take().empty());
  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, BTA_ID_AV);
  EXPECT_EQ(sdp_db_find_record(handle), nullptr);
  EXPECT_EQ(bta_ar_cb.tg_registered, 0);
  EXPECT_EQ(records(), before);
  EXPECT_EQ(take(), (std::vector<Call>{{"bta_sys_remove_uuid", 0x110C}}));
}

TEST_F(ArTest, AvdtpConnectionEventsReachBothRoles) {
  const std::string peer(reinterpret_cast<const char *>(kPeer), BD_ADDR_LEN);
  bta_ar_reg_avdt(&kReg, av_conn, BTA_ID_AV);
  // The id names the role that reports the connection, and the other role is the one told.
  bta_ar_avdt_conn(BTA_ID_AV, kPeer);
  EXPECT_TRUE(g_conn.empty()) << "no role 19 to tell";

  // Zeroed, so that data_zero comes out true when the callback passes this data on.
  tAVDT_CTRL data{};
  bta_ar_avdt_cback(3, kPeer, AVDT_CONNECT_IND_EVT, &data);
  EXPECT_EQ(g_conn, (std::vector<ConnCall>{{'A', 3, peer, AVDT_CONNECT_IND_EVT, true}}));
  g_conn.clear();

  bta_ar_reg_avdt(&kReg, ext_conn, BTA_ID_AVK);
  bta_ar_avdt_cback(4, kPeer, AVDT_DISCONNECT_IND_EVT, &data);
  EXPECT_EQ(g_conn, (std::vector<ConnCall>{{'A', 4, peer, AVDT_DISCONNECT_IND_EVT, true},
                                           {'E', 4, peer, AVDT_DISCONNECT_IND_EVT, true}}))
      << "role 18 first, then role 19";
  g_conn.clear();

  bta_ar_avdt_conn(BTA_ID_AV, kPeer);
  bta_ar_avdt_conn(BTA_ID_AVK, kPeer);
  // The order shows the crossing: role 18's report reaches 'E' and role 19's reaches 'A', both
  // with handle 0.
  EXPECT_EQ(g_conn, (std::vector<ConnCall>{{'E', 0, peer, BTA_AR_AVDT_CONN_EVT, true},
                                           {'A', 0, peer, BTA_AR_AVDT_CONN_EVT, true}}));
  g_conn.clear();
  // An id that is neither role reaches nobody, even with both callbacks registered.
  bta_ar_avdt_conn(20, kPeer);
  EXPECT_TRUE(g_conn.empty());
}

}  // namespace
