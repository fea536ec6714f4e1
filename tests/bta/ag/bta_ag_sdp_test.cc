// ctest: WRAP=SDP_ServiceSearchAttributeRequest,SDP_CancelServiceSearch,RFCOMM_CreateConnection,RFCOMM_RemoveServer,RFCOMM_RemoveConnection,PORT_IsOpening,PORT_SetEventMask,PORT_SetEventCallback,PORT_SetDataCallback
// The audio gateway's records and service search on the stack task, the
// SDP client and RFCOMM recording fakes: the records' features mapping and
// a record two links share kept until the second one goes, the search
// request by service and role, and the initiator's search results with
// their Headset fallbacks.
#include <algorithm>
#include <string>

#include "../hf_client/hf_direct_world.h"
#include "ag_direct_world.h"
#include "port_api.h"

using namespace agtest;

namespace {

// The last search asked: its class UUIDs and attributes.
std::string g_search;
bool g_search_starts = true;

std::string hex16(uint16_t v) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

}  // namespace

extern "C" {
bool __wrap_SDP_ServiceSearchAttributeRequest(const BD_ADDR, tSDP_DISC_DB *p_db, tSDP_DISC_DONE_CBACK *) {
  std::string s = "search";
  for (uint16_t i = 0; i < p_db->num_uuid_filters; ++i) s += " " + hex16(p_db->uuid_filters[i].uu.uuid16);
  s += " attrs";
  for (uint16_t i = 0; i < p_db->num_attr_filters; ++i) s += " " + hex16(p_db->attr_filters[i]);
  AgLog::add(s);
  return g_search_starts;
}
bool __wrap_SDP_CancelServiceSearch(const tSDP_DISC_DB *) { return true; }
int __wrap_RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t, const BD_ADDR,
                                   uint16_t *p_handle, tPORT_MGMT_CBACK *) {
  static uint16_t next = 20;
  *p_handle = ++next;
  AgLog::add(std::string(is_server ? "server " : "connect ") + hex16(uuid) + " scn " + std::to_string(scn));
  return PORT_SUCCESS;
}
int __wrap_RFCOMM_RemoveServer(uint16_t) { return PORT_SUCCESS; }
int __wrap_RFCOMM_RemoveConnection(uint16_t) { return PORT_SUCCESS; }
bool __wrap_PORT_IsOpening(BD_ADDR) { return false; }
int __wrap_PORT_SetEventMask(uint16_t, uint32_t) { return PORT_SUCCESS; }
int __wrap_PORT_SetEventCallback(uint16_t, tPORT_EVENT_CBACK *) { return PORT_SUCCESS; }
int __wrap_PORT_SetDataCallback(uint16_t, tPORT_DATA_CBACK *) { return PORT_SUCCESS; }
}

namespace {

using hftest::TestDb;
using Bytes = std::vector<uint8_t>;

Lines without_servers(const Lines &log) {
  Lines out;
  for (const std::string &l : log)
    if (l.compare(0, 7, "server ") != 0) out.push_back(l);
  return out;
}

class AgSdpTest : public AgDirectWorld {
 protected:
  void SetUp() override {
    AgDirectWorld::SetUp();
    g_search_starts = true;
  }
  // A registration message for the link, run through its state machine.
  void register_link(uint16_t handle, tBTA_SERVICE_MASK services, tBTA_AG_FEAT features) {
    run([&] {
      tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[handle - 1];
      memset(p_scb, 0, sizeof(*p_scb));
      p_scb->in_use = true;
      tBTA_AG_DATA msg;
      memset(&msg, 0, sizeof msg);
      msg.hdr.event = BTA_AG_API_REGISTER_EVT;
      msg.hdr.layer_specific = handle;
      msg.api_register.services = services;
      msg.api_register.features = features;
      snprintf(msg.api_register.p_name[0], sizeof msg.api_register.p_name[0], "Headset Gateway");
      snprintf(msg.api_register.p_name[1], sizeof msg.api_register.p_name[1], "Handsfree Gateway");
      bta_ag_sm_execute(p_scb, BTA_AG_API_REGISTER_EVT, &msg);
    });
    AgLog::take();
  }
  void deregister_link(uint16_t handle) {
    run([&] { bta_ag_sm_execute_bare(&bta_ag_cb.scb[handle - 1], BTA_AG_API_DEREGISTER_EVT); });
    AgLog::take();
  }
  bool record_exists(uint32_t h) {
    bool exists = false;
    run([&] { exists = h != 0 && hftest::record_exists(h); });
    return exists;
  }
  // The record's bytes.
  Bytes read_record(uint32_t h) {
    Bytes out(1024);
    run([&] {
      int32_t len = static_cast<int32_t>(out.size());
      const int32_t at = SDP_ReadRecord(h, out.data(), &len);
      if (at < 0) {
        out.clear();
        return;
      }
      out = Bytes(out.begin() + at, out.begin() + at + len);
    });
    return out;
  }
};

bool contains(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(AgSdpTest, TheHandsFreeRecordMapsTheFeatures) {
  struct Case {
    tBTA_AG_FEAT features;
    uint16_t record_features;
    uint8_t network;
  };
  for (const Case &c : {Case{0x30167 | BTA_AG_FEAT_NOSCO, 0x0007, 1}, Case{0x0000001F, 0x001F, 0},
                        Case{0x00000200, 0x0020, 0}, Case{0x000FFFFF, 0x003F, 1}, Case{0x00000020, 0x0000, 1}}) {
    SCOPED_TRACE(c.features);
    register_link(1, 0x60, c.features);
    const uint32_t hf = bta_ag_cb.profile[BTA_AG_HFP].sdp_handle;
    const uint32_t hs = bta_ag_cb.profile[BTA_AG_HSP].sdp_handle;
    const Bytes hf_rec = read_record(hf);
    EXPECT_TRUE(contains(hf_rec, {0x09, 0x03, 0x11, 0x09, static_cast<uint8_t>(c.record_features >> 8),
                                  static_cast<uint8_t>(c.record_features)}));
    EXPECT_TRUE(contains(hf_rec, {0x09, 0x03, 0x01, 0x08, c.network}));
    EXPECT_TRUE(contains(hf_rec, {0x35, 0x06, 0x19, 0x11, 0x1F, 0x19, 0x12, 0x03}));
    EXPECT_TRUE(contains(hf_rec, {0x19, 0x11, 0x1E, 0x09, 0x01, 0x06}));
    const Bytes hs_rec = read_record(hs);
    EXPECT_TRUE(contains(hs_rec, {0x35, 0x06, 0x19, 0x11, 0x12, 0x19, 0x12, 0x03}));
    EXPECT_TRUE(contains(hs_rec, {0x19, 0x11, 0x08, 0x09, 0x01, 0x02}));
    EXPECT_FALSE(contains(hs_rec, {0x09, 0x03, 0x11}));
    EXPECT_FALSE(contains(hs_rec, {0x09, 0x03, 0x01}));
    EXPECT_NE(bta_ag_cb.profile[0].scn, bta_ag_cb.profile[1].scn);
    deregister_link(1);
    EXPECT_FALSE(record_exists(hf));
    EXPECT_FALSE(record_exists(hs));
  }
}

TEST_F(AgSdpTest, ARecordBothLinksRegisteredStaysUntilTheLastGoes) {
  register_link(1, 0x60, 0x30167);
  const uint32_t hf = bta_ag_cb.profile[BTA_AG_HFP].sdp_handle;
  const uint32_t hs = bta_ag_cb.profile[BTA_AG_HSP].sdp_handle;
  register_link(2, 0x40, 0x30167);
  // The second registration shares the record.
  EXPECT_EQ(bta_ag_cb.profile[BTA_AG_HFP].sdp_handle, hf);
  deregister_link(1);
  EXPECT_TRUE(record_exists(hf));
  EXPECT_FALSE(record_exists(hs));
  EXPECT_EQ(bta_ag_cb.profile[BTA_AG_HSP].sdp_handle, 0u);
  deregister_link(2);
  EXPECT_FALSE(record_exists(hf));
  EXPECT_EQ(bta_ag_cb.profile[BTA_AG_HFP].sdp_handle, 0u);
}

// The request by what is searched and who searches.
TEST_F(AgSdpTest, TheSearchAsksByServiceAndRole) {
  struct Case {
    uint8_t role;
    tBTA_SERVICE_MASK services;
    uint16_t hsp_version;
    Lines log;
  };
  const std::vector<Case> cases = {
      {BTA_AG_INT, 0x40, 0x0102, {"search 111e attrs 0001 0004 0009 0311"}},
      {BTA_AG_INT, 0x60, 0x0102, {"search 111e attrs 0001 0004 0009 0311"}},
      {BTA_AG_ACP, 0x40, 0x0102, {"search 111e attrs 0001 0009 0311"}},
      {BTA_AG_INT, 0x20, 0x0102, {"search 1108 1131 attrs 0001 0004 0009 0302"}},
      {BTA_AG_INT, 0x20, 0x0100, {"search 1108 attrs 0001 0004 0009 0302"}},
      {BTA_AG_ACP, 0x20, 0x0102, {}},  // an acceptor does not search a headset
  };
  for (const Case &c : cases) {
    run([&] {
      tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[0];
      memset(p_scb, 0, sizeof(*p_scb));
      p_scb->in_use = true;
      p_scb->state = BTA_AG_OPENING_ST;
      p_scb->role = c.role;
      p_scb->hsp_version = c.hsp_version;
      bta_ag_do_disc(p_scb, c.services);
      EXPECT_EQ(p_scb->p_disc_db != nullptr, !c.log.empty());
      bta_ag_free_db(p_scb, nullptr);
    });
    EXPECT_EQ(AgLog::take(), c.log) << int(c.role) << " " << c.services;
  }
}

TEST_F(AgSdpTest, ASearchThatCannotStartFailsTheOpen) {
  register_link(1, 0x60, 0x30167);
  g_search_starts = false;
  run([] {
    tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[0];
    p_scb->state = BTA_AG_OPENING_ST;
    p_scb->role = BTA_AG_INT;
    bta_ag_do_disc(p_scb, 0x40);
    EXPECT_EQ(p_scb->p_disc_db, nullptr);
    EXPECT_EQ(p_scb->state, BTA_AG_INIT_ST);
  });
  const Lines log = without_servers(AgLog::take());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].substr(0, 20), "evt 2 hdl 1 status 1");
}

// The initiator's result: (requested services, Headset version, status,
// the records found) -> what follows.
TEST_F(AgSdpTest, TheInitiatorsResultAndItsFallbacks) {
  using namespace sdpwire;
  const std::vector<TestDb::Attr> hf_rec = {{0x0001, seq({uuid16(0x111E), uuid16(0x1203)})},
                                            {0x0004, seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(3)})})},
                                            {0x0009, seq({seq({uuid16(0x111E), u16(0x0107)})})},
                                            {0x0311, u16(0x003F)}};
  const std::vector<TestDb::Attr> hf_no_channel = {{0x0001, seq({uuid16(0x111E), uuid16(0x1203)})},
                                                   {0x0009, seq({seq({uuid16(0x111E), u16(0x0107)})})}};
  const std::vector<TestDb::Attr> hs_rec = {{0x0001, seq({uuid16(0x1108), uuid16(0x1203)})},
                                            {0x0004, seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(4)})})},
                                            {0x0009, seq({seq({uuid16(0x1108), u16(0x0100)})})},
                                            {0x0302, boolean(true)}};
  struct Case {
    const char *name;
    tBTA_SERVICE_MASK services;
    uint16_t hsp_version;
    uint16_t status;
    std::vector<std::vector<TestDb::Attr>> records;
    Lines log;
  };
  const std::string open_failed = "evt 2 hdl 1 status 1 service ";
  const std::vector<Case> cases = {
      {"hf_found", 0x40, 0x0102, 0x0000, {hf_rec}, {"connect 111f scn 3"}},
      {"hf_found_db_full", 0x40, 0x0102, 0xFFF4, {hf_rec}, {"connect 111f scn 3"}},
      {"both_to_hf", 0x60, 0x0102, 0x0000, {hf_rec}, {"connect 111f scn 3"}},
      {"both_none_to_headset", 0x60, 0x0102, 0xFFF0, {}, {"search 1108 1131 attrs 0001 0004 0009 0302"}},
      {"both_unusable_to_headset", 0x60, 0x0102, 0x0000, {hf_no_channel}, {"search 1108 1131 attrs 0001 0004 0009 0302"}},
      {"both_full_unusable_to_headset", 0x60, 0x0102, 0xFFF4, {hf_no_channel}, {"search 1108 1131 attrs 0001 0004 0009 0302"}},
      {"headset_to_1_0", 0x20, 0x0102, 0xFFF0, {}, {"search 1108 attrs 0001 0004 0009 0302"}},
      {"headset_1_0_fails", 0x20, 0x0100, 0xFFF0, {}, {"server 1112 scn ", "server 111f scn ", open_failed + "5"}},
      {"headset_found", 0x20, 0x0100, 0x0000, {hs_rec}, {"connect 1112 scn 4"}},
      {"hf_none_fails", 0x40, 0x0102, 0xFFF0, {}, {"server 1112 scn ", "server 111f scn ", open_failed + "5"}},
      {"other_status_fails", 0x60, 0x0102, 0x0005, {hf_rec}, {"server 1112 scn ", "server 111f scn ", open_failed + "5"}},
      {"other_status_headset_fails", 0x20, 0x0102, 0x0003, {}, {"server 1112 scn ", "server 111f scn ", open_failed + "5"}},
  };
  register_link(1, 0x60, 0x30167);
  for (const Case &c : cases) {
    TestDb db;
    for (const auto &r : c.records) db.add_record(r);
    uint16_t peer_version = 0, peer_features = 0;
    run([&] {
      tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[0];
      bta_ag_close_servers(p_scb, 0x60);
      p_scb->state = BTA_AG_OPENING_ST;
      p_scb->role = BTA_AG_INT;
      p_scb->open_services = c.services;
      p_scb->hsp_version = c.hsp_version;
      p_scb->peer_features = 0;
      p_scb->conn_service = 0;
      p_scb->p_disc_db = db.release();
      tBTA_AG_DATA msg;
      memset(&msg, 0, sizeof msg);
      msg.hdr.event = BTA_AG_DISC_INT_RES_EVT;
      msg.hdr.layer_specific = 1;
      msg.disc_result.status = c.status;
      bta_ag_sm_execute(p_scb, BTA_AG_DISC_INT_RES_EVT, &msg);
      peer_version = p_scb->peer_version;
      peer_features = p_scb->peer_features;
      bta_ag_free_db(p_scb, nullptr);
      p_scb->state = BTA_AG_INIT_ST;
      p_scb->conn_handle = 0;
    });
    Lines log = AgLog::take();
    // Servers restarted: their channels are not the point here.
    for (std::string &l : log)
      if (l.compare(0, 7, "server ") == 0) l = l.substr(0, l.rfind(' ') + 1);
    EXPECT_EQ(log, c.log) << c.name;
    if (std::string(c.name) == "hf_found") {
      EXPECT_EQ(peer_version, 0x0107);
      EXPECT_EQ(peer_features, 0x003F);
    }
    if (std::string(c.name) == "headset_found") {
      EXPECT_EQ(peer_version, 0x0100);
      EXPECT_EQ(peer_features, BTA_AG_PEER_FEAT_VOL);
    }
  }
}

}  // namespace
