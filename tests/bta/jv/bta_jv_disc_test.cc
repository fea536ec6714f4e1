// ctest: WRAP=bta_sys_sendmsg,RFCOMM_FindScnUsedPort,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite
// The socket service layer's discovery on the real SDP client, whose L2CAP
// calls the test answers: the request carries the caller's UUIDs, the peer's
// records (built here) fill the database, and the walk reports the channel
// of the first record whose channel has no port to the peer. Also the UUID
// shortening, the completion's statuses, one discovery at a time, and the
// cancel in each of its states.
#include <set>

#include "../../stack/sdp/sdp_conn_world.h"
#include "sdp_elements.h"
#include "jv_direct_world.h"

QXTEST_JV_POSTED_WATCH()

namespace {

std::set<uint8_t> g_used_scn;  // channels with a port to the peer

}  // namespace

extern "C" bool __wrap_RFCOMM_FindScnUsedPort(uint8_t scn, const BD_ADDR) { return g_used_scn.count(scn) != 0; }

namespace jvtest {
namespace {

using namespace sdpwire;
using sdpconntest::kPeer;

constexpr uint16_t kCid = 0x0040;
constexpr uint32_t kUser = 0x5157;

// A 128-bit UUID off the Base UUID.
const Bytes kCustom = {0x7A, 0x1E, 0x70, 0x46, 0x0B, 0x0D, 0x4E, 0x2A, 0x9C, 0x11, 0x7E, 0x55, 0x0A, 0x31, 0xB0, 0x9D};

tSDP_UUID_VAL uuid_val(const Bytes &v16) {
  tSDP_UUID_VAL u{};
  u.len = 16;
  std::copy(v16.begin(), v16.end(), u.uu.uuid128);
  return u;
}

// A record of the 128-bit class on L2CAP and RFCOMM channel `scn`, or on
// L2CAP alone for scn 0.
Bytes record(const Bytes &class128, uint8_t scn) {
  const Bytes proto = scn != 0 ? seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(scn)})})
                               : seq({seq({uuid16(0x0100), u16(0x1001)})});
  return seq({attr(0x0001, seq({uuid128(class128)})), attr(0x0004, proto)});
}

class JvDiscoveryTest : public sdpconntest::SdpConnWorld {
 protected:
  void SetUp() override {
    SdpConnWorld::SetUp();
    g_used_scn.clear();
    g_events.clear();
    run([] { memset(&bta_jv_cb, 0, sizeof(bta_jv_cb)); });
    ASSERT_EQ(BTA_JvEnable(dm_cback), BTA_JV_SUCCESS);
    requests();
    g_events.clear();
  }
  void TearDown() override {
    requests();
    run([] { bta_sys_deregister(BTA_ID_JV); });
    SdpConnWorld::TearDown();
  }

  // The requests posted so far run on the stack task.
  void requests() { run(run_jv_posted); }
  std::vector<JvEvent> events() {
    std::vector<JvEvent> out;
    run([&] { out = take_jv_events(); });
    return out;
  }
  // A discovery for `uuid` starts; its channel comes up; the request it
  // writes is returned.
  Bytes discovery(const tSDP_UUID_VAL &uuid, uint32_t user_data = kUser) {
    sdpconntest::g_l2.cids.push_back(kCid);
    EXPECT_EQ(BTA_JvStartDiscovery(kPeer, 1, &uuid, user_data), BTA_JV_SUCCESS);
    requests();
    connect_cfm(kCid, L2CAP_CONN_OK);
    config_ind(kCid);
    config_cfm(kCid);
    l2();
    std::vector<Bytes> s = sent();
    return s.size() == 1 ? s[0] : Bytes{};
  }
  // The peer answers with `records`; the channel goes.
  void answered(const std::vector<Bytes> &records) {
    Bytes lists;
    for (const Bytes &r : records) append(lists, r);
    data_ind(kCid, search_attr_rsp(0, seq(lists), {}));
    EXPECT_EQ(l2(), std::vector<std::string>{"disconnect_req 0x0040"});
    disconnect_cfm(kCid);
  }
  // The one event since the last look: event 8's status and channel.
  std::pair<int, int32_t> discovery_result(uint32_t user_data = kUser) {
    std::vector<JvEvent> e = events();
    if (e.size() != 1 || e[0].event != BTA_JV_DISCOVERY_COMP_EVT || e[0].rfcomm) {
      ADD_FAILURE() << e.size() << " events, the first " << (e.empty() ? -1 : int(e[0].event));
      return {-1, -1};
    }
    EXPECT_EQ(e[0].user_data, user_data);
    return {e[0].data.disc_comp.status, e[0].data.disc_comp.scn};
  }
  uint8_t sdp_active() {
    uint8_t a = 0xFF;
    run([&] { a = bta_jv_cb.sdp_active; });
    return a;
  }
};

// ---- The UUID ----

TEST(JvShortenUuid, BaseUuidsBecomeSixteenOrThirtyTwoBitsOthersStay) {
  const struct {
    const char *name;
    Bytes v;
    uint16_t len;
    uint32_t value;  // of a shortened one
  } cases[] = {
      {"bytes 0..1 zero: 16 bits", base128(0x00001101), 2, 0x1101},
      {"bytes 0..1 non-zero: 32 bits", base128(0x12341101), 4, 0x12341101},
      {"byte 0 alone non-zero: 32 bits", base128(0x01000000), 4, 0x01000000},
      {"zero on the base: 16 bits 0", base128(0), 2, 0},
      {"off the base", kCustom, 16, 0},
      {"the base's last byte differs", cat({be32(0x1101), {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F,
                                                           0x9B, 0x34, 0xFA}}),
       16, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tSDP_UUID_VAL u = uuid_val(c.v);
    bta_jv_shorten_uuid(&u);
    ASSERT_EQ(u.len, c.len);
    if (c.len == 2) {
      EXPECT_EQ(u.uu.uuid16, c.value);
    } else if (c.len == 4) {
      EXPECT_EQ(u.uu.uuid32, c.value);
    } else {
      EXPECT_EQ(Bytes(u.uu.uuid128, u.uu.uuid128 + 16), c.v);
    }
  }
  tSDP_UUID_VAL u16{};
  u16.len = 2;
  u16.uu.uuid16 = 0x1105;
  bta_jv_shorten_uuid(&u16);
  EXPECT_EQ(u16.len, 2);
  EXPECT_EQ(u16.uu.uuid16, 0x1105) << "a short UUID stays";
}

// ---- The walk ----

struct WalkCase {
  const char *name;
  Bytes search;                 // 128-bit
  std::vector<Bytes> records;   // as the peer sends them
  std::set<uint8_t> used;       // channels with a port to the peer
  int status;
  int32_t scn;
};

TEST_F(JvDiscoveryTest, TheWalkOverTheRecordsThePeerSent) {
  const Bytes spp = base128(0x1101);
  const Bytes wide = base128(0x12345678);
  const WalkCase cases[] = {
      {"a 16-bit service on the Base UUID", spp, {record(base128(0x1105), 3), record(spp, 5)}, {}, 0, 5},
      {"bytes 0..1 non-zero: as 32 bits", wide, {record(wide, 9)}, {}, 0, 9},
      {"a custom UUID in full", kCustom, {record(spp, 4), record(kCustom, 11)}, {}, 0, 11},
      {"the first record's channel in use gives the second's", kCustom,
       {record(kCustom, 6), record(kCustom, 7)}, {6}, 0, 7},
      {"every channel in use: no record", kCustom, {record(kCustom, 6), record(kCustom, 7)}, {6, 7}, 3, 0},
      {"no record of the UUID", spp, {record(kCustom, 6)}, {}, 3, 0},
      {"no record at all", spp, {}, {}, 3, 0},
      {"a record without RFCOMM ends the walk", kCustom, {record(kCustom, 0), record(kCustom, 7)}, {}, 3, 0},
  };
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.name);
    g_used_scn = c.used;
    const Bytes request = discovery(uuid_val(c.search));
    EXPECT_EQ(request, pdu(0x06, 0, cat({seq({uuid128(c.search)}), be16(656),
                                         {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF}, {0x00}})))
        << "the caller's UUID as it was given";
    EXPECT_EQ(sdp_active(), BTA_JV_SDP_ACT_YES);
    answered(c.records);
    EXPECT_EQ(discovery_result(), std::make_pair(c.status, c.scn));
    EXPECT_EQ(sdp_active(), BTA_JV_SDP_ACT_NONE);
    done();
  }
}

// The completion's result: a full database is read as a success, any other
// failure gives 1; without the callback nothing is told.
TEST_F(JvDiscoveryTest, CompletionStatusesAndTheFullDatabase) {
  const Bytes spp = base128(0x1101);
  discovery(uuid_val(spp));
  answered({record(spp, 5)});
  ASSERT_EQ(discovery_result(), std::make_pair(0, 5));
  done();
  const struct {
    uint16_t result;
    int status;
    int32_t scn;
  } cases[] = {{SDP_DB_FULL, 0, 5}, {SDP_CONN_FAILED, 1, 0}, {SDP_NO_RECS_MATCH, 1, 0}, {SDP_PAGE_TIMEOUT, 1, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.result);
    run([&] {
      bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_YES;
      bta_jv_start_discovery_cback(c.result, kPeer, 8);
    });
    EXPECT_EQ(discovery_result(8), std::make_pair(c.status, c.scn));
  }
  run([&] {
    bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_YES;
    bta_jv_cb.p_dm_cback = nullptr;
    bta_jv_start_discovery_cback(SDP_SUCCESS, kPeer, 8);
  });
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(sdp_active(), BTA_JV_SDP_ACT_NONE) << "cleared all the same";
}

TEST_F(JvDiscoveryTest, OneDiscoveryAtATimeAndOneThatCannotStart) {
  const Bytes spp = base128(0x1101);
  discovery(uuid_val(spp));
  const tSDP_UUID_VAL other = uuid_val(kCustom);
  ASSERT_EQ(BTA_JvStartDiscovery(kPeer, 1, &other, 99), BTA_JV_SUCCESS);
  requests();
  EXPECT_EQ(discovery_result(99), std::make_pair(2, 0)) << "busy, at once";
  EXPECT_TRUE(sent().empty()) << "nothing asked of the peer";
  answered({record(spp, 5)});
  EXPECT_EQ(discovery_result(), std::make_pair(0, 5)) << "the first goes on";
  done();

  sdpconntest::g_l2.cids.push_back(0);  // L2CAP refuses at once
  const tSDP_UUID_VAL u = uuid_val(spp);
  ASSERT_EQ(BTA_JvStartDiscovery(kPeer, 1, &u, 7), BTA_JV_SUCCESS);
  requests();
  EXPECT_EQ(discovery_result(7), std::make_pair(1, 0));
  EXPECT_EQ(sdp_active(), BTA_JV_SDP_ACT_NONE);
  l2();
}

// A cancel with no discovery answers at once; one while the channel comes
// up ends the discovery inside the cancel; one on a connected search ends
// it when the channel goes. Each reports event 15 once, no event 8, and the
// next discovery runs.
TEST_F(JvDiscoveryTest, CancelInEachState) {
  ASSERT_EQ(BTA_JvCancelDiscovery(21), BTA_JV_SUCCESS);
  requests();
  std::vector<JvEvent> e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].event, BTA_JV_CANCEL_DISCVRY_EVT);
  EXPECT_EQ(e[0].user_data, 21u);
  EXPECT_EQ(e[0].data.status, BTA_JV_SUCCESS);

  const tSDP_UUID_VAL u = uuid_val(base128(0x1101));
  sdpconntest::g_l2.cids.push_back(kCid);
  ASSERT_EQ(BTA_JvStartDiscovery(kPeer, 1, &u, 30), BTA_JV_SUCCESS);
  requests();
  l2();
  ASSERT_EQ(BTA_JvCancelDiscovery(31), BTA_JV_SUCCESS);
  requests();
  e = events();
  ASSERT_EQ(e.size(), 1u) << "the channel was still coming up";
  EXPECT_EQ(e[0].event, BTA_JV_CANCEL_DISCVRY_EVT);
  EXPECT_EQ(e[0].user_data, 30u) << "the discovery's own user data";
  EXPECT_EQ(sdp_active(), BTA_JV_SDP_ACT_NONE);
  connect_cfm(kCid, L2CAP_CONN_OK);  // L2CAP's late answer
  l2();
  done();

  discovery(u, 40);
  ASSERT_EQ(BTA_JvCancelDiscovery(41), BTA_JV_SUCCESS);
  requests();
  EXPECT_TRUE(events().empty()) << "reported when the channel goes";
  EXPECT_EQ(sdp_active(), BTA_JV_SDP_ACT_CANCEL);
  EXPECT_EQ(l2(), std::vector<std::string>{"disconnect_req 0x0040"});
  disconnect_cfm(kCid);
  e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].event, BTA_JV_CANCEL_DISCVRY_EVT);
  EXPECT_EQ(e[0].user_data, 40u);
  done();

  discovery(u);
  answered({record(base128(0x1101), 5)});
  EXPECT_EQ(discovery_result(), std::make_pair(0, 5)) << "the next discovery runs";
  done();
}

}  // namespace
}  // namespace jvtest
