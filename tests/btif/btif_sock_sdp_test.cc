// ctest: WRAP=SDP_CreateRecord,SDP_AddAttribute,SDP_AddSequence,SDP_AddUuidSequence,SDP_AddProtocolList,SDP_AddProfileDescriptorList,SDP_AddServiceClassIdList,SDP_DeleteRecord,utl_set_device_class,bta_sys_add_uuid,bta_sys_sendmsg
// The socket servers' SDP records on the real SDP database: each branch's
// record read back byte for byte, the UUID and channel a server gets, the
// message-access name's two numbers, and a failure injected at each SDP
// call of every branch with the result the branch gives for it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bta_jv_int.h"
#include "btif_sock_sdp.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "sdp_int.h"
#include "sock_sdp_records.h"
#include "utl.h"

namespace {

// The SDP calls the builder made, by name, in order; the call with index
// g_fail_at fails without reaching SDP.
std::vector<std::string> g_calls;
// -1 matches no index, since a call's index is the size of g_calls before it is added, so every
// call goes through.
int g_fail_at = -1;
std::vector<uint16_t> g_cod_services;  // service bits added to the class of device
std::vector<uint16_t> g_eir;           // UUIDs added to the extended inquiry response
// Messages kept back from sending. They stay allocated until TearDown frees them, so reset()
// leaves this list alone.
std::vector<BT_HDR *> g_posted;

// Compares before it appends, so g_fail_at = 2 hits the third call. A failed call is recorded too,
// which keeps later indexes in step and makes just that one call fail.
bool fails(const char *name) {
  const bool fail = static_cast<int>(g_calls.size()) == g_fail_at;
  g_calls.push_back(name);
  return fail;
}

}  // namespace

extern "C" {
// The linker's wrap option sends callers to __wrap_X and binds __real_X to the actual function.
// Both need C linkage, because the option matches plain symbol names.
uint32_t __real_SDP_CreateRecord(void);
bool __real_SDP_AddAttribute(uint32_t, uint16_t, uint8_t, uint32_t, const uint8_t *);
bool __real_SDP_AddSequence(uint32_t, uint16_t, uint16_t, const uint8_t[], const uint8_t[], const uint8_t *const[]);
bool __real_SDP_AddUuidSequence(uint32_t, uint16_t, uint16_t, const uint16_t *);
bool __real_SDP_AddProtocolList(uint32_t, uint16_t, const tSDP_PROTO_ENTRY *);
bool __real_SDP_AddProfileDescriptorList(uint32_t, uint16_t, uint16_t);
bool __real_SDP_AddServiceClassIdList(uint32_t, uint16_t, const uint16_t *);
bool __real_SDP_DeleteRecord(uint32_t);

// A zero handle is how creation reports failure; the other wrappers report it with false.
uint32_t __wrap_SDP_CreateRecord(void) { return fails("create") ? 0 : __real_SDP_CreateRecord(); }
bool __wrap_SDP_AddAttribute(uint32_t h, uint16_t id, uint8_t type, uint32_t len, const uint8_t *p) {
  // fails() stands first so that the call is always recorded, and the short circuit then keeps a
  // failing one from touching the database.
  return !fails("attribute") && __real_SDP_AddAttribute(h, id, type, len, p);
}
bool __wrap_SDP_AddSequence(uint32_t h, uint16_t id, uint16_t n, const uint8_t type[], const uint8_t len[],
                            const uint8_t *const p[]) {
  return !fails("sequence") && __real_SDP_AddSequence(h, id, n, type, len, p);
}
bool __wrap_SDP_AddUuidSequence(uint32_t h, uint16_t id, uint16_t n, const uint16_t *p) {
  return !fails("uuids") && __real_SDP_AddUuidSequence(h, id, n, p);
}
bool __wrap_SDP_AddProtocolList(uint32_t h, uint16_t n, const tSDP_PROTO_ENTRY *p) {
  return !fails("protocols") && __real_SDP_AddProtocolList(h, n, p);
}
bool __wrap_SDP_AddProfileDescriptorList(uint32_t h, uint16_t uuid, uint16_t version) {
  return !fails("profile") && __real_SDP_AddProfileDescriptorList(h, uuid, version);
}
bool __wrap_SDP_AddServiceClassIdList(uint32_t h, uint16_t n, const uint16_t *p) {
  return !fails("classes") && __real_SDP_AddServiceClassIdList(h, n, p);
}
// Recorded without asking fails(), so deletion itself can't be made to fail and the cleanup after
// an injected failure really happens.
bool __wrap_SDP_DeleteRecord(uint32_t h) {
  g_calls.push_back("delete");
  return __real_SDP_DeleteRecord(h);
}
// Replaces the real function entirely: the service bits are noted and success is reported, with no
// device class written.
bool __wrap_utl_set_device_class(tBTA_UTL_COD *p_cod, uint8_t cmd) {
  EXPECT_EQ(cmd, BTA_UTL_SET_COD_SERVICE_CLASS);
  g_cod_services.push_back(p_cod->service);
  return true;
}
void __wrap_bta_sys_add_uuid(uint16_t uuid16) { g_eir.push_back(uuid16); }
// Holds the message instead of delivering it, so a test can inspect it and run its handler when it
// chooses.
void __wrap_bta_sys_sendmsg(void *p_msg) { g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }
}

namespace {

using namespace sdpwire;
using namespace socksdp;

const uint8_t kCustom[16] = {0x7A, 0x1E, 0x70, 0x46, 0x0B, 0x0D, 0x4E, 0x2A,
                             0x9C, 0x11, 0x7E, 0x55, 0x0A, 0x31, 0xB0, 0x9D};
const uint8_t kZero[16] = {};

// The element at `p` (left bytes): its whole length, 0 when it does not fit.
size_t element_len(const uint8_t *p, size_t left) {
  if (left == 0) return 0;
  // The low three bits of the header byte give the size index, the upper five the type.
  const uint8_t size = p[0] & 7;
  size_t head = 1, body = 0;
  // Type 0 is the null element, which has no body. Without this branch its size index 0 would
  // count as one byte.
  if ((p[0] >> 3) == 0) {
    body = 0;
  } else if (size <= 4) {
    // Indexes 0 to 4 mean 1, 2, 4, 8 and 16 bytes. Header 0x19 has index 1, so the body is 2 bytes
    // and the whole element 3.
    body = size_t{1} << size;
  } else {
    // Indexes 5, 6 and 7 say that the length follows in 1, 2 or 4 bytes, high byte first. For 35
    // 03 the head is 2 and the body 3, giving 5 in all.
    const size_t n = size == 5 ? 1 : size == 6 ? 2 : 4;
    // The length bytes themselves must be present before the loop reads them.
    if (left < 1 + n) return 0;
    for (size_t i = 0; i < n; ++i) body = body << 8 | p[1 + i];
    head += n;
  }
  // A valid element has at least its header byte, so 0 can't be mistaken for a length.
  return head + body <= left ? head + body : 0;
}

class SockSdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    sdp_init();
    reset();
    // Taken after GKI and SDP are up, so buffers they hold from start-up don't show as leaks in
    // TearDown.
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    // The held messages go back to their pools before the comparison, which then reveals only
    // buffers the code under test failed to return.
    for (BT_HDR *p : g_posted) GKI_freebuf(p);
    g_posted.clear();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_);
    GKI_shutdown();
  }
  void reset() {
    // Handle 0 empties the whole database. Calling the real function directly keeps this cleanup
    // out of g_calls.
    __real_SDP_DeleteRecord(0);
    g_calls.clear();
    g_fail_at = -1;
    g_cod_services.clear();
    g_eir.clear();
  }
  // The record as SDP writes it; empty when it does not exist.
  Bytes read(int handle) {
    uint8_t buf[1024];
    // Carries the buffer's capacity in and the record's length out. The return value is the offset
    // where the record starts, negative on failure.
    int32_t len = sizeof buf;
    const int32_t at = SDP_ReadRecord(static_cast<uint32_t>(handle), buf, &len);
    return at < 0 ? Bytes{} : Bytes(buf + at, buf + at + len);
  }
  // The ids of the record's attributes.
  std::vector<uint16_t> ids(int handle) {
    const Bytes r = read(handle);
    std::vector<uint16_t> out;
    if (r.size() < 2) return out;
    // Skips the outer sequence header: 0x35 has one length byte, so the attributes start at 2; the
    // longer form is taken to have two, so they start at 3.
    size_t at = r[0] == 0x35 ? 2 : 3;
    while (at + 3 <= r.size()) {
      // Each attribute is a three-byte id element (09, high, low) followed by its value. An id at
      // offset 2 with the value 0A and four bytes puts the next id at 2 + 3 + 5 = 10.
      out.push_back(static_cast<uint16_t>(r[at + 1] << 8 | r[at + 2]));
      const size_t n = element_len(&r[at + 3], r.size() - at - 3);
      // A value that doesn't fit ends the walk, and the ids found so far are returned.
      if (n == 0) break;
      at += 3 + n;
    }
    return out;
  }
  int records() { return sdp_cb.server_db.num_records; }

  qxtest::PoolUse baseline_{};
};

TEST_F(SockSdpTest, ReservedChannels) {
  EXPECT_EQ(get_reserved_rfc_channel(UUID_OBEX_OBJECT_PUSH), 12);
  EXPECT_EQ(get_reserved_rfc_channel(UUID_PBAP_PSE), 19);
  // -1 means that the UUID has no reserved channel.
  for (const uint8_t *u : {UUID_SPP, UUID_MAPS_MAS, kCustom, kZero}) EXPECT_EQ(get_reserved_rfc_channel(u), -1);
  EXPECT_TRUE(is_reserved_rfc_channel(12));
  EXPECT_TRUE(is_reserved_rfc_channel(19));
  // Includes the neighbours on both sides of 12 and 19, so a range test in place of equality would
  // be caught.
  for (int c : {0, 5, 11, 13, 18, 20, 30}) EXPECT_FALSE(is_reserved_rfc_channel(c)) << c;
}

// ---- Each branch's record ----

struct RecordCase {
  const char *name;
  const char *service_name;
  const uint8_t *uuid;
  // The channel asked for; the record may carry another, as when Object Push asks for 3 and gets
  // 12.
  int channel;
  // The handle is left out because it is known only once the record exists; record() puts it in
  // front.
  std::vector<Bytes> attrs;  // after the handle, by id
  std::vector<uint16_t> cod, eir;
};

TEST_F(SockSdpTest, EachBranchBuildsItsRecord) {
  // For Message Access the name's first four characters are two hex bytes: "0A1FMessages" gives
  // 0x0A, 0x1F and the name "Messages". In "1zF" the z counts as 0 and the fourth digit is
  // missing, giving 0x10 and 0xF0.
  const RecordCase cases[] = {
      {"no UUID, channel 5: Serial Port", "Serial", nullptr, 5, spp_attrs(5, "Serial"), {}, {}},
      {"the Serial Port UUID", "Data", UUID_SPP, 9, spp_attrs(9, "Data"), {}, {}},
      {"a zero UUID, channel 12: Object Push", "OPP", kZero, 12, opp_attrs(12, "OPP"), {0x1000}, {0x1105}},
      {"Object Push given channel 3 takes 12, an empty name its NUL", "", UUID_OBEX_OBJECT_PUSH, 3, opp_attrs(12, ""),
       {0x1000}, {0x1105}},
      {"no UUID, channel 19: Phonebook Access server without a name", "", nullptr, 19, pbap_attrs(19, ""), {},
       {0x112F}},
      {"the Phonebook Access server UUID on channel 4 takes 19", "Phonebook", UUID_PBAP_PSE, 4,
       pbap_attrs(19, "Phonebook"), {}, {0x112F}},
      {"Message Access server: 0A1F, then the name", "0A1FMessages", UUID_MAPS_MAS, 6,
       mas_attrs(6, 0x0A, 0x1F, "Messages"), {}, {0x1132}},
      {"Message Access server from \"0A\": types 0, no name", "0A", UUID_MAPS_MAS, 6, mas_attrs(6, 0x0A, 0x00, ""),
       {}, {0x1132}},
      {"Message Access server from \"\"", "", UUID_MAPS_MAS, 6, mas_attrs(6, 0x00, 0x00, ""), {}, {0x1132}},
      {"Message Access server from \"1zF\": a non-digit and a missing digit count as 0", "1zF", UUID_MAPS_MAS, 6,
       mas_attrs(6, 0x10, 0xF0, ""), {}, {0x1132}},
      {"a custom UUID: its 16 bytes as the one class", "Custom", kCustom, 7, custom_attrs(kCustom, 7, "Custom"), {},
       {}},
  };
  for (const RecordCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's record, without which the count of one below would not hold.
    reset();
    const int handle = add_rfc_sdp_rec(c.service_name, c.uuid, c.channel);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(read(handle), record(static_cast<uint32_t>(handle), c.attrs));
    EXPECT_EQ(g_cod_services, c.cod);
    EXPECT_EQ(g_eir, c.eir);
    EXPECT_EQ(records(), 1);
  }
}

// ---- A failure at each SDP call ----

struct FailCase {
  // An index into the branch's calls, counted from 0.
  int at;                     // the call that fails
  bool handle_returned;
  std::vector<uint16_t> ids;  // of the record left (none: deleted or never made)
  // Checked through g_eir alone, as Phonebook and Message Access add a UUID but no class bit.
  bool cod_and_eir;
};

struct Branch {
  const char *name;
  const char *service_name;
  const uint8_t *uuid;
  int channel;
  std::vector<std::string> calls;  // without a failure
  std::vector<FailCase> cases;
};

TEST_F(SockSdpTest, AFailureAtEachSdpCallGivesTheBranchsResult) {
  // Attributes missing from a row show which steps depend on the failed one. In Object Push,
  // failing "classes" also loses 0x0004, 0x0100 and 0x0009, yet 0x0005 and 0x0303 are still added;
  // failing "attribute" loses 0x0100 only.
  const Branch branches[] = {
      {"Serial Port: the handle is kept, the steps after a failure are left out",
       "Serial", UUID_SPP, 5,
       {"create", "protocols", "classes", "attribute", "uuids"},
       {{0, false, {}, false},
        {1, true, {0x0000}, false},
        {2, true, {0x0000, 0x0004}, false},
        {3, true, {0x0000, 0x0001, 0x0004}, false},
        {4, true, {0x0000, 0x0001, 0x0004, 0x0100}, false}}},
      {"Object Push: the handle, the class bit and the UUID whatever the steps gave",
       "OPP", UUID_OBEX_OBJECT_PUSH, 12,
       {"create", "classes", "protocols", "attribute", "profile", "uuids", "sequence"},
       {{0, false, {}, true},
        {1, true, {0x0000, 0x0005, 0x0303}, true},
        {2, true, {0x0000, 0x0001, 0x0005, 0x0303}, true},
        {3, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0009, 0x0303}, true},
        {4, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0100, 0x0303}, true},
        {5, true, {0x0000, 0x0001, 0x0004, 0x0009, 0x0100, 0x0303}, true},
        {6, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0009, 0x0100}, true}}},
      {"Phonebook Access server: its first steps decide, the record deleted",
       "Phonebook", UUID_PBAP_PSE, 19,
       {"create", "classes", "protocols", "attribute", "profile", "attribute", "uuids"},
       {{0, false, {}, false},
        {1, false, {}, false},
        {2, false, {}, false},
        {3, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0009, 0x0314}, true},
        {4, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0100, 0x0314}, true},
        {5, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0009, 0x0100}, true},
        {6, true, {0x0000, 0x0001, 0x0004, 0x0009, 0x0100, 0x0314}, true}}},
      {"Message Access server: its first steps decide, the record deleted",
       "0A1FMessages", UUID_MAPS_MAS, 6,
       {"create", "classes", "protocols", "attribute", "profile", "attribute", "attribute", "uuids"},
       {{0, false, {}, false},
        {1, false, {}, false},
        {2, false, {}, false},
        {3, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0009, 0x0315, 0x0316}, true},
        {4, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0100, 0x0315, 0x0316}, true},
        {5, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0009, 0x0100, 0x0316}, true},
        {6, true, {0x0000, 0x0001, 0x0004, 0x0005, 0x0009, 0x0100, 0x0315}, true},
        {7, true, {0x0000, 0x0001, 0x0004, 0x0009, 0x0100, 0x0315, 0x0316}, true}}},
      {"a custom UUID: any failure deletes the record and gives 0",
       "Custom", kCustom, 7,
       {"create", "protocols", "sequence", "attribute", "uuids"},
       {{0, false, {}, false},
        {1, false, {}, false},
        {2, false, {}, false},
        {3, false, {}, false},
        {4, false, {}, false}}},
  };
  for (const Branch &b : branches) {
    SCOPED_TRACE(b.name);
    reset();
    ASSERT_GT(add_rfc_sdp_rec(b.service_name, b.uuid, b.channel), 0);
    // A run without failure first pins the call order, since the indexes in the cases mean nothing
    // if it changes.
    ASSERT_EQ(g_calls, b.calls) << "the branch's SDP calls";
    ASSERT_EQ(b.cases.size(), b.calls.size()) << "a case for each call";
    for (const FailCase &c : b.cases) {
      SCOPED_TRACE("failing call " + std::to_string(c.at) + " (" + b.calls[static_cast<size_t>(c.at)] + ")");
      reset();
      // Set after reset(), which turns injection off.
      g_fail_at = c.at;
      const int handle = add_rfc_sdp_rec(b.service_name, b.uuid, b.channel);
      EXPECT_EQ(handle > 0, c.handle_returned);
      if (handle > 0) {
        // Ids come back in ascending order, not in the order added: Serial Port adds 0x0004 before
        // 0x0001.
        EXPECT_EQ(ids(handle), c.ids);
        EXPECT_EQ(records(), 1);
      } else {
        EXPECT_EQ(records(), 0) << "nothing registered is left";
        // A failed create leaves no record to delete, so "delete" must be the last call for later
        // failures and absent for index 0.
        const bool deleted = !g_calls.empty() && g_calls.back() == "delete";
        EXPECT_EQ(deleted, c.at > 0) << "a record made is deleted";
      }
      EXPECT_EQ(!g_eir.empty(), c.cod_and_eir);
    }
  }
}

// ---- Deletion ----

TEST_F(SockSdpTest, DeletionGoesThroughTheSocketServiceLayer) {
  const int handle = add_rfc_sdp_rec("Serial", nullptr, 5);
  ASSERT_GT(handle, 0);
  // Neither 0 nor a negative handle names a record, so no message may be posted for them.
  del_rfc_sdp_rec(0);
  del_rfc_sdp_rec(-1);
  EXPECT_TRUE(g_posted.empty()) << "no record";
  del_rfc_sdp_rec(handle);
  ASSERT_EQ(g_posted.size(), 1u);
  const auto *m = reinterpret_cast<const tBTA_JV_API_DELETE_RECORD *>(g_posted[0]);
  EXPECT_EQ(m->hdr.event, 0x1A00 + 18);
  EXPECT_EQ(m->handle, static_cast<uint32_t>(handle));
  EXPECT_EQ(records(), 1) << "deleted later, on the stack task";
  // Runs the handler by hand in place of the stack task. The message stays in g_posted, and
  // TearDown frees it.
  EXPECT_TRUE(bta_jv_sm_execute(g_posted[0]));
  EXPECT_EQ(records(), 0);

  // A request for handle 0 deletes nothing (SDP would delete every record).
  ASSERT_GT(add_rfc_sdp_rec("Serial", nullptr, 5), 0);
  // Built on the stack, so it must not enter g_posted, whose entries are freed as GKI buffers.
  // Zero initialisation supplies the handle 0.
  tBTA_JV_API_DELETE_RECORD zero{};
  zero.hdr.event = 0x1A00 + 18;
  EXPECT_TRUE(bta_jv_sm_execute(reinterpret_cast<BT_HDR *>(&zero)));
  EXPECT_EQ(records(), 1);
}

}  // namespace
