// ctest: WRAP=SDP_ServiceSearchAttributeRequest,SDP_CancelServiceSearch,RFCOMM_CreateConnection,RFCOMM_RemoveServer,RFCOMM_RemoveConnection,PORT_IsOpening,PORT_SetEventMask,PORT_SetEventCallback,PORT_SetDataCallback,PORT_CheckConnection,PORT_WriteData,bta_dm_pm_active,L2CA_SetIdleTimeoutByBdAddr
// The audio gateway's records, service search and connection actions on
// the stack task, the SDP client and RFCOMM recording fakes: the records'
// features mapping and a record two links share kept until the second one
// goes, the search request by service and role, the initiator's search
// results with their Headset fallbacks, the acceptor's open, the
// service-level timer, and collisions resumed or taken over.
#include <algorithm>
#include <string>

#include "hf_direct_world.h"
#include "bta_sys_upcall.h"
#include "ag_direct_world.h"
#include "port_api.h"

using namespace agtest;

namespace {

// What the fake search request returns. ASearchThatCannotStartFailsTheOpen clears it, and SetUp
// sets it back to true before each test.
bool g_search_starts = true;
// The peer address that the PORT_CheckConnection fake reports for whatever handle is asked about.
// SetUp does not restore it, so a test that changes it has to put this value back itself.
BD_ADDR g_connected_peer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01};
// The mask from the latest PORT_SetEventMask call; the handle is not kept, so after several
// servers start it shows the last one's mask.
uint32_t g_event_mask = 0;

std::string hex16(uint16_t v) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

}  // namespace

extern "C" {
// Logs the filters in request order, for example "search 111e attrs 0001 0009 0311". Only the
// 16-bit member of each UUID is read, so a wider filter would be logged wrongly. The completion
// callback is dropped: no search ever finishes by itself, and a test that needs a result sends the
// result event itself.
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
  // Static, so handles start at 21 and keep growing across the tests of one process. Tests
  // therefore read handles from the control block instead of writing numbers down.
  static uint16_t next = 20;
  *p_handle = ++next;
  AgLog::add(std::string(is_server ? "server " : "connect ") + hex16(uuid) + " scn " + std::to_string(scn));
  return PORT_SUCCESS;
}
int __wrap_RFCOMM_RemoveServer(uint16_t) { return PORT_SUCCESS; }
int __wrap_RFCOMM_RemoveConnection(uint16_t handle) {
  AgLog::add("remove conn " + std::to_string(handle));
  return PORT_SUCCESS;
}
bool __wrap_PORT_IsOpening(BD_ADDR) { return false; }
int __wrap_PORT_SetEventMask(uint16_t, uint32_t mask) {
  g_event_mask = mask;
  return PORT_SUCCESS;
}
// Fills in the address only; the last output parameter is left untouched.
int __wrap_PORT_CheckConnection(uint16_t, BD_ADDR bd_addr, uint16_t *) {
  memcpy(bd_addr, g_connected_peer, BD_ADDR_LEN);
  return PORT_SUCCESS;
}
// Takes the whole buffer in one go and reports it as written, so a partial write never happens in
// these tests.
int __wrap_PORT_WriteData(uint16_t, const char *p_data, uint16_t max_len, uint16_t *p_len) {
  AgLog::add("write " + render_write(std::string(p_data, max_len)));
  *p_len = max_len;
  return PORT_SUCCESS;
}
void __wrap_bta_dm_pm_active(const BD_ADDR) {}
bool __wrap_L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR, uint16_t, uint8_t) { return true; }
int __wrap_PORT_SetEventCallback(uint16_t, tPORT_EVENT_CBACK *) { return PORT_SUCCESS; }
int __wrap_PORT_SetDataCallback(uint16_t, tPORT_DATA_CBACK *) { return PORT_SUCCESS; }
}

namespace {

using hftest::TestDb;
using Bytes = std::vector<uint8_t>;

// Drops the lines that the RFCOMM_CreateConnection fake logs for listening servers. What remains
// is the searches, connects, removals, writes and events, in their original order.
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
      // Handles count from 1 while the array counts from 0, so handle 1 is scb[0]. The helpers
      // below use the same mapping.
      tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[handle - 1];
      // Wipes whatever the link held before without releasing it. A link used earlier must be
      // deregistered or dropped first, or its servers, its search database and its hold on the
      // shared records would be lost.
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
    // Discards what the registration logged, so a test's first take() shows only what came after
    // it.
    AgLog::take();
  }
  // `ms` pass on the application layer's timer list; what the timers
  // posted is run.
  void after_ms(int ms) {
    // No real time passes: the list's last tick is moved back by `ms` and the update then sees
    // that much elapsed. The division drops any part smaller than one tick.
    run([ms] {
      bta_sys_cb.ptim_cb.last_gki_ticks = GKI_get_tick_count() - static_cast<uint32_t>(ms / GKI_TICK_MS);
      bta_sys_timer_update();
    });
    // Expired timers only post messages, so the mailbox has to be emptied before the caller can
    // see their effect on the link.
    deliver_posted();
  }
  void deliver_posted() {
    run([] {
      // Reads until the mailbox is empty, which also covers messages posted by the handlers on the
      // way. Each buffer is freed here after its handler returns.
      while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) {
        bta_ag_hdl_event(p_msg);
        GKI_freebuf(p_msg);
      }
    });
  }
  // The port's open reaches link `handle` on its server of `service`.
  void accept(uint16_t handle, uint8_t service) {
    run([&] {
      tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[handle - 1];
      tBTA_AG_DATA msg;
      memset(&msg, 0, sizeof msg);
      msg.hdr.event = BTA_AG_RFC_OPEN_EVT;
      msg.hdr.layer_specific = handle;
      // The handle comes from the server that registration started, so register_link has to run
      // first and that server must still be listening.
      msg.rfc.port_handle = p_scb->serv_handle[service];
      bta_ag_sm_execute(p_scb, BTA_AG_RFC_OPEN_EVT, &msg);
    });
  }
  // Unlike drop_link, this sends the deregister event through the state machine, so the outcome
  // depends on the state the link is in.
  void deregister_link(uint16_t handle) {
    run([&] { bta_ag_sm_execute_bare(&bta_ag_cb.scb[handle - 1], BTA_AG_API_DEREGISTER_EVT); });
    AgLog::take();
  }
  // The link goes at once, whatever its state: records, servers, search.
  void drop_link(uint16_t handle) {
    run([&] {
      tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[handle - 1];
      // A link that has already freed itself is skipped, so the call is harmless after the link is
      // gone.
      if (p_scb->in_use) bta_ag_deregister(p_scb, nullptr);
    });
    AgLog::take();
  }
  bool record_exists(uint32_t h) {
    bool exists = false;
    // A zero handle means that no record is registered and counts as absent without asking the
    // database.
    run([&] { exists = h != 0 && hftest::record_exists(h); });
    return exists;
  }
  // The record's bytes.
  Bytes read_record(uint32_t h) {
    Bytes out(1024);
    run([&] {
      int32_t len = static_cast<int32_t>(out.size());
      // The return value is the offset at which the record starts in the buffer, and `len` comes
      // back as its length. A negative offset means failure and gives an empty vector, in which no
      // expected bytes are found.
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

// Looks for one unbroken run of bytes anywhere in the record. It does not check where the run
// sits, so each needle carries enough surrounding bytes to identify its attribute.
bool contains(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(AgSdpTest, TheHandsFreeRecordMapsTheFeatures) {
  struct Case {
    tBTA_AG_FEAT features;
    uint16_t record_features;
    uint8_t network;
  };
  // The low five feature bits pass straight through, 0x200 moves down to 0x0020, and 0x20 sets the
  // separate network byte instead. So 0x30167 gives 0x0007 with network 1, 0x200 gives 0x0020 with
  // network 0, and 0x20 alone gives 0x0000 with network 1. Higher bits must not leak in: 0xFFFFF
  // still gives 0x003F.
  for (const Case &c : {Case{0x30167 | BTA_AG_FEAT_NOSCO, 0x0007, 1}, Case{0x0000001F, 0x001F, 0},
                        Case{0x00000200, 0x0020, 0}, Case{0x000FFFFF, 0x003F, 1}, Case{0x00000020, 0x0000, 1}}) {
    SCOPED_TRACE(c.features);
    register_link(1, 0x60, c.features);
    // Both handles are copied before the link goes, because deregistration clears them in the
    // profile and the last two checks still need them.
    const uint32_t hf = bta_ag_cb.profile[BTA_AG_HFP].sdp_handle;
    const uint32_t hs = bta_ag_cb.profile[BTA_AG_HSP].sdp_handle;
    const Bytes hf_rec = read_record(hf);
    // In SDP encoding 0x09 introduces a 16-bit unsigned value, so this is attribute 0x0311
    // followed by its value; 0x0007 reads 09 03 11 09 00 07. The next check uses 0x08, a one-byte
    // value, for attribute 0x0301.
    EXPECT_TRUE(contains(hf_rec, {0x09, 0x03, 0x11, 0x09, static_cast<uint8_t>(c.record_features >> 8),
                                  static_cast<uint8_t>(c.record_features)}));
    EXPECT_TRUE(contains(hf_rec, {0x09, 0x03, 0x01, 0x08, c.network}));
    // 0x35 0x06 opens a sequence of six bytes holding two 16-bit UUIDs, each led by 0x19: the
    // service classes 0x111F and 0x1203. The check after it ties UUID 0x111E to profile version
    // 0x0106.
    EXPECT_TRUE(contains(hf_rec, {0x35, 0x06, 0x19, 0x11, 0x1F, 0x19, 0x12, 0x03}));
    EXPECT_TRUE(contains(hf_rec, {0x19, 0x11, 0x1E, 0x09, 0x01, 0x06}));
    const Bytes hs_rec = read_record(hs);
    EXPECT_TRUE(contains(hs_rec, {0x35, 0x06, 0x19, 0x11, 0x12, 0x19, 0x12, 0x03}));
    EXPECT_TRUE(contains(hs_rec, {0x19, 0x11, 0x08, 0x09, 0x01, 0x02}));
    // The headset record must carry neither of the two hands-free attributes, whatever features
    // were registered.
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
  // Mask 0x40 is hands-free only, against 0x60 for both services. Link 2 therefore holds the
  // hands-free record but not the headset one, which is why the two records end differently when
  // link 1 goes.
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
  // An initiator also asks for attribute 0x0004, the protocol list with the channel to connect to;
  // an acceptor is already connected and leaves it out. When both services are wanted (0x60),
  // hands-free is searched first. For a headset, version 0x0102 adds UUID 0x1131 and version
  // 0x0100 asks for 0x1108 alone.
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
      // A database exists exactly when a search was started, so the acceptor's headset case must
      // leave the pointer null. It is freed next because the following case wipes the control
      // block.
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
    // The failure is handled inside this call: by the time it returns the database is released and
    // the link is back in its initial state.
    bta_ag_do_disc(p_scb, 0x40);
    EXPECT_EQ(p_scb->p_disc_db, nullptr);
    EXPECT_EQ(p_scb->state, BTA_AG_INIT_ST);
  });
  const Lines log = without_servers(AgLog::take());
  // One line is the attempted search, which the fake logs even when it refuses, and the other is
  // the failed open.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].substr(0, 20), "evt 2 hdl 1 status 1");
}

// The initiator's result: (requested services, Headset version, status,
// the records found) -> what follows.
TEST_F(AgSdpTest, TheInitiatorsResultAndItsFallbacks) {
  using namespace sdpwire;
  // A usable hands-free record: RFCOMM channel 3 in 0x0004, version 0x0107 in 0x0009 and features
  // 0x003F in 0x0311. The "hf_found" case expects all three to be picked up.
  const std::vector<TestDb::Attr> hf_rec = {{0x0001, seq({uuid16(0x111E), uuid16(0x1203)})},
                                            {0x0004, seq({seq({uuid16(0x0100)}), seq({uuid16(0x0003), u8(3)})})},
                                            {0x0009, seq({seq({uuid16(0x111E), u16(0x0107)})})},
                                            {0x0311, u16(0x003F)}};
  // Without attribute 0x0004 there is no channel to connect to, so this record is found but cannot
  // be used.
  const std::vector<TestDb::Attr> hf_no_channel = {{0x0001, seq({uuid16(0x111E), uuid16(0x1203)})},
                                                   {0x0009, seq({seq({uuid16(0x111E), u16(0x0107)})})}};
  // The headset record gives channel 4 and version 0x0100. Its true 0x0302 is what becomes
  // BTA_AG_PEER_FEAT_VOL in the link's peer features.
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
  // Status 0xFFF4 is treated like success: the records that did arrive are still tried. With
  // 0xFFF0 or no usable record the search steps down: both services go on to the headset at
  // 0x0102, that goes on to 0x0100, and after that the open fails. Hands-free alone has no next
  // step. Other statuses, such as 0x0005, fail at once even when a good record is present. A
  // failed open restarts both servers before reporting.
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
      // The link is shared by all cases and a failing one restarts its servers, so they are closed
      // here to give each case the same start.
      bta_ag_close_servers(p_scb, 0x60);
      p_scb->state = BTA_AG_OPENING_ST;
      p_scb->role = BTA_AG_INT;
      p_scb->open_services = c.services;
      p_scb->hsp_version = c.hsp_version;
      p_scb->peer_features = 0;
      p_scb->conn_service = 0;
      // The link takes over the database from `db`. The bta_ag_free_db call below releases
      // whatever is attached by then, including a new one allocated for a fallback search.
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
      // The state and handle are reset by hand because the connection or search begun in this case
      // never completes.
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

// An incoming connection on either server: the link opens for that
// service, its other server stops, and only a hands-free unit is searched.
TEST_F(AgSdpTest, TheAcceptorOpensForTheServerThatTookTheConnection) {
  struct Case {
    uint8_t service;
    Lines log;
    uint8_t state;
  };
  // A hands-free unit is searched and its open reported, but event 4 has to wait for its AT
  // commands. A headset has no such exchange, so event 4 follows the open at once.
  const std::vector<Case> cases = {
      {BTA_AG_HFP, {"search 111e attrs 0001 0009 0311", "evt 2 hdl 1 status 0 service 6"}, BTA_AG_OPEN_ST},
      {BTA_AG_HSP, {"evt 2 hdl 1 status 0 service 5", "evt 4 hdl 1 peer_feat 0"}, BTA_AG_OPEN_ST},
  };
  for (const Case &c : cases) {
    register_link(1, 0x60, 0x30167);
    g_event_mask = 0;
    accept(1, c.service);
    EXPECT_EQ(without_servers(AgLog::take()), c.log) << int(c.service);
    run([&] {
      const tBTA_AG_SCB &scb = bta_ag_cb.scb[0];
      EXPECT_EQ(scb.state, c.state);
      EXPECT_EQ(scb.conn_service, c.service);
      // The accepted connection keeps the handle of the server it arrived on. The service indexes
      // are 0 and 1, so `1 - c.service` is the other server.
      EXPECT_EQ(scb.conn_handle, scb.serv_handle[c.service]);
      EXPECT_EQ(scb.serv_handle[1 - c.service], 0) << "the other server stops";
      EXPECT_EQ(memcmp(scb.peer_addr, g_connected_peer, BD_ADDR_LEN), 0);
    });
    drop_link(1);
  }
}

TEST_F(AgSdpTest, TheServersListenWithReceivedCharactersOnly) {
  register_link(1, 0x60, 0x30167);
  // Compared for equality, so any additional event bit would fail the test.
  EXPECT_EQ(g_event_mask, PORT_EV_RXCHAR);
}

// A unit that never finishes the service-level connection is closed when
// the timer expires; one that does keeps its link.
TEST_F(AgSdpTest, TheServiceLevelTimerClosesAnUnfinishedConnection) {
  for (bool finishes : {false, true}) {
    register_link(1, 0x60, 0x30167);
    accept(1, BTA_AG_HFP);
    AgLog::take();
    if (finishes) {
      tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[0];
      // This one command is enough to finish the service-level connection here; 16 is its length
      // including the carriage return.
      run([&] { bta_ag_at_parse(&p_scb->at_cb, "AT+CMER=3,0,0,1\r", 16); });
      EXPECT_EQ(AgLog::take(), (Lines{"write <OK>", "evt 4 hdl 1 peer_feat 0"}));
    }
    // 4900 ms and then 200 ms more straddle the 5 s timeout: nothing may happen at 4.9 s, and by
    // 5.1 s an unfinished link must be closing.
    after_ms(4900);
    EXPECT_EQ(AgLog::take(), Lines{});
    after_ms(200);
    uint8_t state = 0;
    uint16_t port = 0;
    run([&] {
      state = bta_ag_cb.scb[0].state;
      port = bta_ag_cb.scb[0].conn_handle;
    });
    if (finishes) {
      EXPECT_EQ(AgLog::take(), Lines{});
      EXPECT_EQ(state, BTA_AG_OPEN_ST);
    } else {
      EXPECT_EQ(AgLog::take(), Lines{"remove conn " + std::to_string(port)});
      EXPECT_EQ(state, BTA_AG_CLOSING_ST);
    }
    drop_link(1);
  }
}

// A call result to a link whose service-level connection is not up yet
// (an incoming call ringing, answered, ended or held) leaves the link timer
// to the service-level timeout, which still closes the unit on time; once
// the connection is up the same timer repeats RING every 5 s.
TEST_F(AgSdpTest, CallResultsBeforeTheServiceLevelConnectionKeepItsTimeout) {
  const tBTA_AG_RES codes[] = {BTA_AG_IN_CALL_RES, BTA_AG_IN_CALL_CONN_RES, BTA_AG_END_CALL_RES,
                               BTA_AG_IN_CALL_HELD_RES};
  // Call results may write to the unit even this early, so those lines are dropped and only events
  // and connection changes are compared.
  auto not_writes = [](const Lines &log) {
    Lines out;
    for (const std::string &l : without_servers(log))
      if (l.compare(0, 6, "write ") != 0) out.push_back(l);
    return out;
  };
  for (tBTA_AG_RES code : codes) {
    SCOPED_TRACE(int(code));
    register_link(1, 0x60, 0x30167 | BTA_AG_FEAT_NOSCO);
    accept(1, BTA_AG_HFP);
    AgLog::take();
    tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[0];
    after_ms(2000);
    // The result arrives 2 s into the 5 s timeout. Had it restarted the timer, the close would
    // come at about 7 s; the checks at 4.9 s and 5.1 s show that the original deadline stands.
    result(p_scb, code, res_data("123", 129));
    after_ms(2900);
    EXPECT_EQ(not_writes(AgLog::take()), Lines{});
    uint16_t port = 0;
    run([&] { port = p_scb->conn_handle; });
    after_ms(200);
    EXPECT_EQ(not_writes(AgLog::take()), Lines{"remove conn " + std::to_string(port)});
    run([&] { EXPECT_EQ(p_scb->state, BTA_AG_CLOSING_ST); });
    drop_link(1);
  }

  register_link(1, 0x60, 0x30167 | BTA_AG_FEAT_NOSCO);
  accept(1, BTA_AG_HFP);
  tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[0];
  // Two commands in one buffer, 16 and 10 characters long. The first completes the connection, and
  // the second turns on the caller number line that follows each RING.
  run([&] { bta_ag_at_parse(&p_scb->at_cb, "AT+CMER=3,0,0,1\rAT+CLIP=1\r", 26); });
  AgLog::take();
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IN_CALL_RES, res_data("123", 129))),
            (Lines{"<+CIEV: 2,1>", "<RING>", "<+CLIP: 123,129>"}));
  after_ms(4900);
  EXPECT_EQ(AgLog::take(), Lines{});
  after_ms(200);
  EXPECT_EQ(writes_of(AgLog::take()), (Lines{"<RING>", "<+CLIP: 123,129>"}));
  // Answering sets indicator 1 and clears indicator 2, which ringing had set. It also has to stop
  // the repeat timer, which the silent 5.1 s below confirm.
  EXPECT_EQ(writes_of(result(p_scb, BTA_AG_IN_CALL_CONN_RES, res_data())), (Lines{"<+CIEV: 1,1>", "<+CIEV: 2,0>"}));
  after_ms(5100);
  EXPECT_EQ(AgLog::take(), Lines{}) << "answered: no more RING";
  run([&] { EXPECT_EQ(p_scb->state, BTA_AG_OPEN_ST); });
  drop_link(1);
}

// B's open meets the peer's connection: the open yields, waits 2 s and
// resumes; an incoming connection from another peer meanwhile makes the
// other link take the open over.
TEST_F(AgSdpTest, ACollisionResumesTheOpenOrTheOtherLinkTakesItOver) {
  const BD_ADDR peer_x = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0A};
  const BD_ADDR peer_y = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0B};
  for (bool other_peer : {false, true}) {
    SCOPED_TRACE(other_peer);
    register_link(1, 0x60, 0x30167);
    // Link 2 is registered for the same services and left idle, so that it is able to take the
    // open over.
    register_link(2, 0x60, 0x30167);
    run([&] {
      tBTA_AG_DATA msg;
      memset(&msg, 0, sizeof msg);
      msg.hdr.event = BTA_AG_API_OPEN_EVT;
      msg.hdr.layer_specific = 1;
      memcpy(msg.api_open.bd_addr, peer_x, BD_ADDR_LEN);
      msg.api_open.services = 0x40;
      msg.api_open.sec_mask = 0x36;
      bta_ag_sm_execute(&bta_ag_cb.scb[0], BTA_AG_API_OPEN_EVT, &msg);
    });
    EXPECT_EQ(without_servers(AgLog::take()), Lines{"search 111e attrs 0001 0004 0009 0311"});
    run([&] {
      BD_ADDR addr;
      memcpy(addr, peer_x, BD_ADDR_LEN);
      bta_ag_collision_cback(0, BTA_ID_SYS, 0, addr);
      const tBTA_AG_SCB &scb = bta_ag_cb.scb[0];
      EXPECT_EQ(scb.state, BTA_AG_INIT_ST);
      EXPECT_EQ(scb.p_disc_db, nullptr);
      EXPECT_TRUE(scb.colli_tmr_on);
      EXPECT_FALSE(bta_ag_is_server_closed(&scb)) << "the servers listen again";
    });
    AgLog::take();
    if (!other_peer) {
      // 1900 ms and then 200 ms more straddle the 2 s wait, after which the same search is issued
      // again on link 1.
      after_ms(1900);
      EXPECT_EQ(AgLog::take(), Lines{});
      after_ms(200);
      EXPECT_EQ(without_servers(AgLog::take()), Lines{"search 111e attrs 0001 0004 0009 0311"});
      run([] { EXPECT_EQ(bta_ag_cb.scb[0].state, BTA_AG_OPENING_ST); });
    } else {
      // The port must report peer Y before the accept, since the takeover depends on the incoming
      // peer differing from the one being opened.
      memcpy(g_connected_peer, peer_y, BD_ADDR_LEN);
      accept(1, BTA_AG_HFP);
      Lines log = without_servers(AgLog::take());
      // Link 2 searches peer X for the open; link 1 searches peer Y, the acceptor.
      EXPECT_EQ(log, (Lines{"search 111e attrs 0001 0004 0009 0311", "search 111e attrs 0001 0009 0311",
                            "evt 2 hdl 1 status 0 service 6"}));
      run([&] {
        EXPECT_FALSE(bta_ag_cb.scb[0].colli_tmr_on);
        EXPECT_EQ(bta_ag_cb.scb[1].state, BTA_AG_OPENING_ST);
        EXPECT_EQ(memcmp(bta_ag_cb.scb[1].peer_addr, peer_x, BD_ADDR_LEN), 0);
        EXPECT_EQ(bta_ag_cb.scb[1].open_services, 0x40u);
        EXPECT_EQ(memcmp(bta_ag_cb.scb[0].peer_addr, peer_y, BD_ADDR_LEN), 0);
      });
      // Longer than the 2 s wait: if link 1's timer were still running, a second open towards peer
      // X would show up as another search.
      after_ms(2100);
      EXPECT_EQ(without_servers(AgLog::take()), Lines{}) << "the timer was stopped";
      const BD_ADDR kDefault = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01};
      // Restores the initial value of g_connected_peer for the tests that run later in the same
      // process.
      memcpy(g_connected_peer, kDefault, BD_ADDR_LEN);
    }
    run([] {
      // Searches never complete under the fake, so links may still own a database here. It is
      // released before the links are dropped.
      for (tBTA_AG_SCB &scb : bta_ag_cb.scb) bta_ag_free_db(&scb, nullptr);
    });
    drop_link(1);
    drop_link(2);
  }
}

}  // namespace
