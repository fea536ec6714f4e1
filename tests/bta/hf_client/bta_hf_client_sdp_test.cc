// The hands-free unit's SDP side on the stack task, over the real SDP
// database and RFCOMM: the local record as SDP serves it (features, name,
// every attribute) and its deletion and creation again (the server channel
// given back, service 28's security records cleared and registered once
// more); and what is read from a phone's gateway record over databases the
// test builds, in both roles.
#include <ostream>

#include "btm_int.h"
#include "btm_sec_int.h"
#include "hf_direct_world.h"
#include "port_api.h"
#include "rfc_int.h"
#include "sdp_int.h"

namespace hftest {
namespace {

using namespace sdpwire;

// Both parameterised suites below and the delete-and-create test share this fixture. The code
// under test works on global control blocks (SDP, RFCOMM, BTM and bta_hf_client_cb_arr), so the
// tests go through run() to reach them and copy out what they compare afterwards.
class HfSdpTest : public HfDirectWorld {
 protected:
  void SetUp() override {
    HfDirectWorld::SetUp();
    // These set-up calls need the base world in place first. Zeroing the control block gives each
    // test sdp_handle 0, which is what lets its first create make a record.
    run([] {
      sdp_init();
      RFCOMM_Init();
      memset(&bta_hf_client_cb_arr, 0, sizeof bta_hf_client_cb_arr);
    });
  }
  void TearDown() override {
    // The server goes before the record, since deleting the record gives back the channel the
    // server listens on. Both must happen while the base world still runs, and they also clean up
    // after a test that ends with its server open.
    run([] {
      bta_hf_client_close_server();
      bta_hf_client_del_record(&bta_hf_client_cb_arr);
    });
    HfDirectWorld::TearDown();
  }

  // The record as SDP serves it: one sequence of (id, value) pairs.
  Bytes record_bytes(uint32_t handle) {
    Bytes out(1024);
    run([&] {
      int32_t len = static_cast<int32_t>(out.size());
      // The return value is the offset where the record's sequence starts in the buffer, and len
      // comes back as its length, so the slice below drops whatever lies in front. A failed ASSERT
      // leaves only the lambda: out then keeps its 1024 zero bytes and the caller's comparison
      // fails too.
      const int32_t at = SDP_ReadRecord(handle, out.data(), &len);
      ASSERT_GE(at, 0);
      out = Bytes(out.begin() + at, out.begin() + at + len);
    });
    return out;
  }
  static int service_28_records() {
    int n = 0;
    // Counts slots both in use and holding the hands-free service id, so a freed slot that still
    // carries the old id is not counted. It reads btm_cb directly, so call it from inside run().
    for (const tBTM_SEC_SERVICE &rec : btm_cb.sec_cb.sec_serv_rec)
      n += (rec.security_flags & BTM_SEC_SERV_IN_USE) && rec.service_id == BTA_HF_CLIENT_SEC_SERVICE_ID;
    return n;
  }
};

// ---- The local record ---------------------------------------------------------

struct RecordCase {
  const char *name;
  uint32_t features;
  const char *service_name;
  uint16_t record_features;
};
// Lets a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }
class HfRecordTable : public HfSdpTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(HfRecordTable, EveryAttributeAsServed) {
  const RecordCase &c = GetParam();
  uint32_t handle = 0;
  uint8_t scn = 0;
  run([&] {
    bta_hf_client_cb_arr.features = c.features;
    bta_hf_client_create_record(&bta_hf_client_cb_arr, c.service_name);
    handle = bta_hf_client_cb_arr.sdp_handle;
    scn = bta_hf_client_cb_arr.scn;
  });
  ASSERT_NE(handle, 0u);
  ASSERT_GE(scn, 2);
  // The comparison is byte for byte, so attributes must be listed in ascending id order, as SDP
  // serves them. The handle and channel are assigned at run time, so they are read back from the
  // control block and built into the expectation.
  Bytes attrs = cat({attr(0x0000, u32(handle)), attr(0x0001, seq({uuid16(0x111E), uuid16(0x1203)})),
                     attr(0x0004, seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(scn)})})),
                     attr(0x0005, seq({uuid16(0x1002)})), attr(0x0009, seq({seq({uuid16(0x111E), u16(0x0106)})}))});
  const std::string name = c.service_name;
  // The name's length counts its terminating zero: "Handsfree" is 9 characters and takes 10 bytes
  // of value.
  if (!name.empty()) append(attrs, attr(0x0100, sized(4, Bytes(name.c_str(), name.c_str() + name.size() + 1))));
  append(attrs, attr(0x0311, u16(c.record_features)));
  EXPECT_EQ(record_bytes(handle), seq(attrs));
}

// The low five feature bits are copied as they are, while bit 0x80 becomes 0x0020. Bits 0x20 and
// 0x40 are not copied: 0x7F has both and still gives 0x001F.
INSTANTIATE_TEST_SUITE_P(
    Records, HfRecordTable,
    ::testing::Values(RecordCase{"AllFeaturesGive003F", 0xFF, "Handsfree", 0x003F},
                      RecordCase{"NoCodecNegotiationGives001F", 0x7F, "Handsfree", 0x001F},
                      RecordCase{"CodecNegotiationAloneGivesWideBandSpeech", 0x80, "Handsfree", 0x0020},
                      RecordCase{"BitsAboveTheRecordsAreLeftOut", 0x1FF80, "Handsfree", 0x0020},
                      RecordCase{"AnEmptyNameLeavesTheNameOut", 0xFF, "", 0x003F}),
    [](const ::testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

// Deleting the record gives its channel back and clears service 28's
// security records; created again, the record has the same channel and
// the server registers service 28 once more, in one record.
TEST_F(HfSdpTest, DeleteAndCreateAgainReuseTheChannelAndService28) {
  uint8_t first_scn = 0;
  uint32_t first_handle = 0;
  run([&] {
    bta_hf_client_cb_arr.features = 0xFF;
    bta_hf_client_cb_arr.serv_sec_mask = 0x36;
    bta_hf_client_create_record(&bta_hf_client_cb_arr, "Handsfree");
    first_scn = bta_hf_client_cb_arr.scn;
    first_handle = bta_hf_client_cb_arr.sdp_handle;
    // With a record already present this call must change nothing; a second record would leave the
    // first handle with no owner.
    bta_hf_client_create_record(&bta_hf_client_cb_arr, "Handsfree");
    EXPECT_EQ(bta_hf_client_cb_arr.sdp_handle, first_handle) << "a second create keeps the record";
    EXPECT_EQ(bta_hf_client_cb_arr.scn, first_scn);
    bta_hf_client_start_server();
    EXPECT_NE(bta_hf_client_cb_arr.serv_handle, 0);
    EXPECT_EQ(service_28_records(), 1);

    bta_hf_client_close_server();
    bta_hf_client_del_record(&bta_hf_client_cb_arr);
    EXPECT_EQ(bta_hf_client_cb_arr.sdp_handle, 0u);
    // The channel table is indexed from zero, so channel 2 is entry 1.
    EXPECT_EQ(btm_cb.acl_cb.btm_scn[first_scn - 1], 0) << "the channel given back";
    EXPECT_EQ(service_28_records(), 0) << "service 28's records cleared";
    EXPECT_FALSE(record_exists(first_handle)) << "the record is gone";

    bta_hf_client_create_record(&bta_hf_client_cb_arr, "Handsfree");
    EXPECT_EQ(bta_hf_client_cb_arr.scn, first_scn) << "the same channel again";
    bta_hf_client_start_server();
    EXPECT_EQ(service_28_records(), 1) << "service 28 registered again, once";
    const uint16_t port = bta_hf_client_cb_arr.serv_handle;
    // Port handles start at 1 and index the port table less one, so a zero handle must stop the
    // lambda here, before the lookups below.
    ASSERT_NE(port, 0);
    EXPECT_TRUE(rfc_cb.port.port[port - 1].is_server);
    EXPECT_EQ(rfc_cb.port.port[port - 1].scn, first_scn);
    EXPECT_EQ(rfc_cb.port.port[port - 1].ev_mask, PORT_EV_RXCHAR);
    EXPECT_EQ(rfc_cb.port.port[port - 1].p_callback, bta_hf_client_port_cback);
  });
}

// ---- The phone's record -------------------------------------------------------

struct AttrCase {
  const char *name;
  uint8_t role;
  std::vector<std::vector<TestDb::Attr>> records;
  uint16_t features_before;
  bool found;
  uint8_t scn;  // read by an initiator; 0 stays
  uint16_t version;
  uint16_t features;
};
void PrintTo(const AttrCase &c, std::ostream *os) { *os << c.name; }
class HfAttrTable : public HfSdpTest, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(HfAttrTable, WhatIsReadFromThePhonesRecord) {
  const AttrCase &c = GetParam();
  TestDb db;
  for (const auto &r : c.records) db.add_record(r);
  // A control block of the test's own, zeroed so that any non-zero result was written by the call.
  // That is how a version of 0x0101 with no record found shows that the default is set regardless
  // of the search.
  tBTA_HF_CLIENT_CB cb;
  memset(&cb, 0, sizeof cb);
  cb.role = c.role;
  cb.peer_features = c.features_before;
  // The control block only points into db, which therefore has to outlive the call.
  cb.p_disc_db = db.db();
  bool found = false;
  run([&] { found = bta_hf_client_sdp_find_attr(&cb); });
  EXPECT_EQ(found, c.found);
  EXPECT_EQ(cb.peer_scn, c.scn);
  EXPECT_EQ(cb.peer_version, c.version);
  EXPECT_EQ(cb.peer_features, c.features);
}

constexpr uint8_t INT = BTA_HF_CLIENT_INT, ACP = BTA_HF_CLIENT_ACP;
// The widths in these two helpers matter: 0x0311 is read only as a 16-bit integer and 0x0301 only
// as an 8-bit one.
TestDb::Attr features(uint16_t v) { return {0x0311, u16(v)}; }
TestDb::Attr network(uint8_t v) { return {0x0301, u8(v)}; }

// Bit 0x0020 changes meaning on the way. In the record it is wide band speech and moves to 0x0200;
// in the result it means rejecting a call and comes from the network attribute. So 0x003F gives
// 0x001F + 0x0200 = 0x021F, and network 1 with 0x0020 gives 0x0220. The text "ab" is two bytes
// long like a valid value, so its case shows that type is checked as well as size.
INSTANTIATE_TEST_SUITE_P(
    Records, HfAttrTable,
    ::testing::Values(
        AttrCase{"WideBandSpeechBecomesCodecNegotiation", INT, {gateway_record(3, 0x0106, {features(0x0020)})}, 0, true,
                 3, 0x0106, 0x0200},
        AttrCase{"NetworkOneAddsRejectingACall", INT, {gateway_record(3, 0x0106, {network(1), features(0x0020)})}, 0,
                 true, 3, 0x0106, 0x0220},
        AttrCase{"NetworkZeroAddsNothing", INT, {gateway_record(3, 0x0106, {network(0), features(0x0020)})}, 0, true, 3,
                 0x0106, 0x0200},
        AttrCase{"OtherBitsStay", ACP, {gateway_record(3, 0x0105, {features(0x003F)})}, 0, true, 0, 0x0105, 0x021F},
        AttrCase{"FeaturesAlreadySetAreLeftAlone", INT, {gateway_record(3, 0x0106, {network(1), features(0x0020)})},
                 0x0003, true, 3, 0x0106, 0x0003},
        AttrCase{"FeaturesAsTextCountAsAbsent", INT, {gateway_record(3, 0x0106, {{0x0311, text("ab")}})}, 0, true, 3,
                 0x0106, 0},
        AttrCase{"FeaturesAs32BitsCountAsAbsent", INT, {gateway_record(3, 0x0106, {{0x0311, u32(0x0020)}})}, 0, true, 3,
                 0x0106, 0},
        AttrCase{"NetworkAs16BitsCountsAsAbsent", INT,
                 {gateway_record(3, 0x0106, {{0x0301, u16(1)}, features(0x0020)})}, 0, true, 3, 0x0106, 0x0200},
        AttrCase{"NoProfileVersionLeaves0101", INT, {gateway_record(4, 0, {features(0x0001)})}, 0, true, 4, 0x0101,
                 0x0001},
        AttrCase{"AnInitiatorPassesOverRecordsWithoutRfcomm", INT,
                 {gateway_record(0, 0x0105, {features(0x0001)}), gateway_record(5, 0x0106, {features(0x0002)})}, 0, true,
                 5, 0x0106, 0x0002},
        AttrCase{"AnInitiatorWithoutAnyRfcommFindsNone", INT, {gateway_record(0, 0x0106, {features(0x0001)})}, 0,
                 false, 0, 0x0101, 0},
        AttrCase{"AnAcceptorTakesTheFirstRecord", ACP,
                 {gateway_record(0, 0x0105, {features(0x0001)}), gateway_record(5, 0x0106, {features(0x0002)})}, 0, true,
                 0, 0x0105, 0x0001},
        AttrCase{"OnlyGatewayRecordsAreRead", INT,
                 {{{0x0001, seq({uuid16(0x1112)})}, {0x0004, seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(7)})})}}},
                 0, false, 0, 0x0101, 0},
        AttrCase{"AnEmptyDatabaseHoldsNone", ACP, {}, 0, false, 0, 0x0101, 0}),
    [](const ::testing::TestParamInfo<AttrCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hftest
