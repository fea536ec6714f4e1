// ctest: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ConnectReq,L2CA_ConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_SetIdleTimeoutByBdAddr,btm_sec_mx_access_request,BTM_SetOutService,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,btu_start_timer,btu_stop_timer
// The HID host reading a device's SDP record: the SDP client searches for
// the HID service over L2CAP answered in place, the test plays the device's
// SDP server, and the host's result is checked field by field: the mask
// bits, the values, the texts cut to 31 bytes, the descriptor and the
// refusals of records of the wrong shape.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hid_world.h"
#include "hidh_api.h"
#include "hidh_int.h"
#include "sdp_elements.h"
#include "sdp_int.h"

namespace hidtest {
namespace {

using namespace sdpwire;

// Runs the HID host's SDP read from request to callback, with the test in the place of the remote
// server. HID_HostGetSDPRecord starts the client, start brings its L2CAP channel up, and serve
// feeds it the search and attribute responses and confirms the release. The callback copies its
// arguments into the global g_read, which the tests then compare. Records are assembled from small
// element builders, so a table row can hold one malformed shape at a time. Each read has to run to
// its disconnect confirmation, because TearDown checks that no SDP connection block is left in
// use.
const BD_ADDR kDevice = {0x00, 0xAA, 0x01, 0x00, 0x00, 0x42};
const Bytes kDesc = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x04, 0xC0};

// What the host's callback was given, copied out.
struct Read {
  int calls = 0;
  // Start values that differ from success and from an empty mask, so a callback that never ran
  // cannot pass for a good result.
  uint16_t result = 0xEEEE;
  uint16_t mask = 0xEEEE;
  tHID_HOST_SDP_RECORD rec{};
  Bytes descriptor;
};
Read g_read;

// Reads p_rec without a null check, so the host has to pass a record even when the read failed.
// The tests expect a cleared one in that case.
void sdp_done(uint16_t result, uint16_t attr_mask, const tHID_HOST_SDP_RECORD *p_rec) {
  g_read.calls++;
  g_read.result = result;
  g_read.mask = attr_mask;
  // Copies the structure but not what its pointers refer to: they still lead into the database
  // buffer. The descriptor bytes are therefore copied separately, because a later read reuses that
  // buffer.
  g_read.rec = *p_rec;
  g_read.descriptor = p_rec->p_descriptor == nullptr
                          ? Bytes{}
                          : Bytes(p_rec->p_descriptor, p_rec->p_descriptor + p_rec->descriptor_len);
}

// seq { seq { u8 0x22, text descriptor } }
Bytes descriptor_list(const Bytes &desc) { return seq({seq({u8(0x22), sized(4, desc)})}); }

// A HID record with the given attributes after its service class list.
Bytes hid_record(std::initializer_list<Bytes> attrs, uint16_t service_class = HID_UUID_SERVCLASS) {
  Bytes content = attr(ATTR_ID_SERVICE_CLASS_ID_LIST, seq({uuid16(service_class)}));
  for (const Bytes &a : attrs) append(content, a);
  return seq(content);
}

class HidHostSdpTest : public HidWorld {
 protected:
  void SetUp() override {
    HidWorld::SetUp();
    // g_read is global and would otherwise carry the last test's call count and values into this
    // one.
    g_read = Read{};
    sdp_init();
    HID_HostInit();
    // Filled with a non-zero pattern, so code that counts on the caller having cleared the
    // database would show up.
    memset(db_, 0xA5, sizeof(db_));
  }
  void TearDown() override {
    // A block that is not idle means a test left a read unfinished or the client did not let go of
    // its channel.
    for (const tSDP_CONN &ccb : sdp_cb.ccb) EXPECT_EQ(ccb.con_state, SDP_STATE_IDLE) << "an SDP block is still in use";
    HidWorld::TearDown();
  }
  tSDP_DISC_DB *db() { return reinterpret_cast<tSDP_DISC_DB *>(db_); }
  const tL2CAP_APP_CBACKS &sdp() { return cb(SDP_PSM); }

  // Starts a read and brings its SDP channel up; the channel's id.
  uint16_t start() {
    // Taken before the request, since the request uses up this id. Afterwards the same channel is
    // next_cid - 1, which callers use when they ignore the return value.
    const uint16_t cid = g_lower.next_cid;
    EXPECT_EQ(HID_HostGetSDPRecord(kDevice, db(), sizeof(db_), sdp_done), HID_SUCCESS);
    sdp().connect_cfm(cid, L2CAP_CONN_OK);
    tL2CAP_CHNL_CFG peer = cfg_with_mtu(672), ok = cfg_result(L2CAP_CFG_OK);
    sdp().config_ind(cid, &peer);
    sdp().config_cfm(cid, &ok);
    return cid;
  }
  // The device's server answers the search with one handle per record and
  // each attribute request with that record; L2CAP confirms the release.
  void serve(uint16_t cid, const std::vector<Bytes> &records) {
    std::vector<uint32_t> handles;
    // Handles count up from 0x00010000. Their number sets how many attribute requests follow, one
    // for each record in order.
    for (size_t i = 0; i < records.size(); i++) handles.push_back(0x00010000u + static_cast<uint32_t>(i));
    sdp().data_ind(cid, make_sdu(search_rsp(0, handles, {})));
    for (const Bytes &r : records) sdp().data_ind(cid, make_sdu(attr_rsp(0, r, {})));
    // The client closes the channel by itself after the last record. Confirming that release is
    // what lets it finish and free its block.
    ASSERT_EQ(g_lower.disconnect_reqs, std::vector<uint16_t>{cid});
    sdp().disconnect_cfm(cid, 0);
  }
  // A whole read of these records.
  void read(const std::vector<Bytes> &records) {
    clear_lower();
    const uint16_t cid = start();
    serve(cid, records);
    // Counts from the last reset of g_read, so a test that calls read more than once has to reset
    // it in between.
    ASSERT_EQ(g_read.calls, 1) << "the callback runs once";
  }

  // Aligned because the bytes are used as a tSDP_DISC_DB, which holds pointers. The space past
  // that header takes the attributes received.
  alignas(8) uint8_t db_[8192];
};

TEST_F(HidHostSdpTest, TheSearchAsksForTheHidServiceWithEveryAttribute) {
  const uint16_t cid = start();
  // pdu(1) tid(2) len(2) pattern { uuid 0x1124 } max records(2) continuation(1)
  ASSERT_EQ(g_lower.writes.size(), 1u);
  // The length of 8 is 5 for the UUID pattern, 2 for the record limit and 1 for the continuation
  // byte.
  EXPECT_EQ(g_lower.writes[0].sdu, (Bytes{0x02, 0x00, 0x00, 0x00, 0x08, 0x35, 0x03, 0x19, 0x11, 0x24, 0x00, 0x15, 0x00}));
  // Only one read can run at a time. The refusal must leave the running one intact, and the steps
  // below complete it.
  EXPECT_EQ(HID_HostGetSDPRecord(kDevice, db(), sizeof(db_), sdp_done), HID_ERR_SDP_BUSY);
  sdp().data_ind(cid, make_sdu(search_rsp(0, {0x00010005}, {})));
  // ... handle(4) max bytes(2) ids { 0x0000-0xFFFF } continuation(1)
  ASSERT_EQ(g_lower.writes.size(), 2u);
  // The handle 0x00010005 is the one from the search response. The length 0x0E is 4 for the
  // handle, 2 for the byte limit, 7 for the attribute range and 1 for the continuation byte. The
  // transaction id has moved from 0 to 1.
  EXPECT_EQ(g_lower.writes[1].sdu, (Bytes{0x04, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x01, 0x00, 0x05, 0x02, 0x90, 0x35, 0x05,
                                          0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00}));
  sdp().data_ind(cid, make_sdu(attr_rsp(0, hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, descriptor_list(kDesc))}), {})));
  sdp().disconnect_cfm(cid, 0);
  EXPECT_EQ(g_read.calls, 1);
  EXPECT_EQ(g_read.result, SDP_SUCCESS);
  // Free for the next read.
  clear_lower();
  start();
  serve(g_lower.next_cid - 1, {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, descriptor_list(kDesc))})});
  // g_read is not reset between the two reads, so the count reaches 2.
  EXPECT_EQ(g_read.calls, 2);
}

TEST_F(HidHostSdpTest, EveryFieldOfARecordIsRead) {
  // Some texts end in a zero byte and one does not. All must come out as plain C strings, so the
  // host has to add its own terminator.
  read({hid_record({
      attr(HID_ATTR_SERVICE_NAME, text(std::string("Pad") + '\0')),
      attr(HID_ATTR_SERVICE_DESCRIPTION, text("Game pad")),
      attr(HID_ATTR_PROVIDER_NAME, text(std::string("Maker") + '\0')),
      attr(HID_ATTR_DEVICE_RELEASE_NUM, u16(0x0234)),
      attr(HID_ATTR_PARSER_VERSION, u16(0x0111)),
      attr(HID_ATTR_DEVICE_SUBCLASS, u8(0x80)),
      attr(HID_ATTR_COUNTRY_CODE, u8(0x0D)),
      attr(HID_ATTR_VIRTUAL_CABLE, boolean(true)),
      attr(HID_ATTR_RECONNECT_INITIATE, boolean(true)),
      attr(HID_ATTR_DESCRIPTOR_LIST, descriptor_list(kDesc)),
      attr(HID_ATTR_SDP_DISABLE, boolean(true)),
      attr(HID_ATTR_BATTERY_POWER, boolean(true)),
      attr(HID_ATTR_REMOTE_WAKE, boolean(true)),
      attr(HID_ATTR_SUPERVISION_TIMEOUT, u16(0x1F40)),
      attr(HID_ATTR_NORMALLY_CONNECTABLE, boolean(true)),
      attr(HID_ATTR_SSR_HOST_MAX_LATENCY, u16(0x0320)),
      attr(HID_ATTR_SSR_HOST_MIN_TIMEOUT, u16(0x0010)),
  })});
  EXPECT_EQ(g_read.result, SDP_SUCCESS);
  // True booleans set their bits, while the supervision timeout and the two SSR values set theirs
  // by being present. Release number, parser version, subclass and country code have no bit here.
  EXPECT_EQ(g_read.mask, HID_VIRTUAL_CABLE | HID_NORMALLY_CONNECTABLE | HID_RECONN_INIT | HID_SDP_DISABLE |
                             HID_BATTERY_POWER | HID_REMOTE_WAKE | HID_SUP_TOUT_AVLBL | HID_SSR_MAX_LATENCY |
                             HID_SSR_MIN_TOUT);
  const tHID_HOST_SDP_RECORD &r = g_read.rec;
  EXPECT_STREQ(r.service_name, "Pad");
  EXPECT_STREQ(r.service_description, "Game pad");
  EXPECT_STREQ(r.provider_name, "Maker");
  EXPECT_EQ(r.release_num, 0x0234);
  EXPECT_EQ(r.parser_version, 0x0111);
  EXPECT_EQ(r.subclass, 0x80);
  EXPECT_EQ(r.country_code, 0x0D);
  EXPECT_EQ(r.supervision_timeout, 0x1F40);
  EXPECT_EQ(r.ssr_max_latency, 0x0320);
  EXPECT_EQ(r.ssr_min_tout, 0x0010);
  EXPECT_EQ(g_read.descriptor, kDesc);
  // The descriptor and the record stay in the caller's database.
  EXPECT_GE(r.p_descriptor, db_);
  EXPECT_LT(r.p_descriptor, db_ + sizeof(db_));
  EXPECT_EQ(r.p_sdp_rec, db()->p_first_rec);
}

TEST_F(HidHostSdpTest, RecordTable) {
  const Bytes good_list = attr(HID_ATTR_DESCRIPTOR_LIST, descriptor_list(kDesc));
  // 40 bytes are cut to 31, whereas the text of exactly 31 bytes must come through whole, which
  // pins the limit from both sides.
  const std::string long_name(40, 'n');
  const std::string name31(31, 'x');
  struct Case {
    const char *name;
    // One entry per record on the device. In the first row the HID UUID appears only in the
    // profile list, so a match on any UUID in the record would wrongly accept it.
    std::vector<Bytes> records;
    uint16_t result;
    // A refused record leaves this at 0 even if it held valid attributes: the row without a
    // descriptor list has a true virtual cable flag and still expects no bit.
    uint16_t mask;
    std::string service_name;
    std::string provider;
    // In a successful read 0xFFFF stands for an absent value, so a received 0 stays distinct from
    // no value. Failed reads expect 0, because the whole record is cleared.
    uint16_t ssr_max_latency;
    uint16_t ssr_min_tout;
    // Empty both for a refused list and for a valid descriptor of length zero. The result field
    // tells the two apart: the empty descriptor still counts as success.
    Bytes descriptor;
  } cases[] = {
      {"no record of the HID service class",
       {seq({attr(ATTR_ID_SERVICE_CLASS_ID_LIST, seq({uuid16(0x1200)})),
             attr(ATTR_ID_BT_PROFILE_DESC_LIST, seq({seq({uuid16(HID_UUID_SERVCLASS), u16(0x0101)})})), good_list})},
       HID_SDP_NO_SERVICE_RECORD, 0, "", "", 0, 0, {}},
      {"the HID record after another one",
       {hid_record({attr(HID_ATTR_SERVICE_NAME, text("Other"))}, 0x1200),
        hid_record({good_list, attr(HID_ATTR_SERVICE_NAME, text("Keys"))})},
       SDP_SUCCESS, 0, "Keys", "", 0xFFFF, 0xFFFF, kDesc},
      {"no descriptor list", {hid_record({attr(HID_ATTR_VIRTUAL_CABLE, boolean(true))})},
       HID_SDP_BAD_DESCRIPTOR, 0, "", "", 0, 0, {}},
      {"descriptor list is a text", {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, sized(4, kDesc))})},
       HID_SDP_BAD_DESCRIPTOR, 0, "", "", 0, 0, {}},
      {"descriptor list is empty", {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, seq(Bytes{}))})},
       HID_SDP_BAD_DESCRIPTOR, 0, "", "", 0, 0, {}},
      {"no inner sequence",
       {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, seq({u8(0x22), sized(4, kDesc)}))})},
       HID_SDP_BAD_DESCRIPTOR, 0, "", "", 0, 0, {}},
      {"inner sequence of one element", {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, seq({seq({u8(0x22)})}))})},
       HID_SDP_BAD_DESCRIPTOR, 0, "", "", 0, 0, {}},
      {"inner sequence empty", {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, seq({seq(Bytes{})}))})},
       HID_SDP_BAD_DESCRIPTOR, 0, "", "", 0, 0, {}},
      {"descriptor is a number", {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, seq({seq({u8(0x22), u32(7)})}))})},
       HID_SDP_BAD_DESCRIPTOR, 0, "", "", 0, 0, {}},
      {"a second descriptor is not read",
       {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST,
                         seq({seq({u8(0x22), sized(4, kDesc)}), seq({u8(0x22), sized(4, Bytes{1, 2})})}))})},
       SDP_SUCCESS, 0, "", "", 0xFFFF, 0xFFFF, kDesc},
      {"an empty descriptor", {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, descriptor_list({}))})},
       SDP_SUCCESS, 0, "", "", 0xFFFF, 0xFFFF, {}},
      {"texts are cut to 31 bytes",
       {hid_record({good_list, attr(HID_ATTR_SERVICE_NAME, text(long_name)), attr(HID_ATTR_PROVIDER_NAME, text(name31))})},
       SDP_SUCCESS, 0, long_name.substr(0, 31), name31, 0xFFFF, 0xFFFF, kDesc},
      {"a text that is a sequence reads empty",
       {hid_record({good_list, attr(HID_ATTR_SERVICE_NAME, seq({text(long_name)})),
                    attr(HID_ATTR_PROVIDER_NAME, u16(0x4142))})},
       SDP_SUCCESS, 0, "", "", 0xFFFF, 0xFFFF, kDesc},
      {"absent SSR values", {hid_record({good_list, attr(HID_ATTR_SUPERVISION_TIMEOUT, u16(3200))})},
       SDP_SUCCESS, HID_SUP_TOUT_AVLBL, "", "", 0xFFFF, 0xFFFF, kDesc},
      {"one SSR value", {hid_record({good_list, attr(HID_ATTR_SSR_HOST_MIN_TIMEOUT, u16(0))})},
       SDP_SUCCESS, HID_SSR_MIN_TOUT, "", "", 0xFFFF, 0, kDesc},
      {"false booleans set no bit",
       {hid_record({good_list, attr(HID_ATTR_VIRTUAL_CABLE, boolean(false)),
                    attr(HID_ATTR_NORMALLY_CONNECTABLE, boolean(false)), attr(HID_ATTR_BATTERY_POWER, boolean(true))})},
       SDP_SUCCESS, HID_BATTERY_POWER, "", "", 0xFFFF, 0xFFFF, kDesc},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_read = Read{};
    // A fatal assertion inside read leaves only that helper. This wrapper ends the test as well,
    // so the values of an unfinished read are not compared.
    ASSERT_NO_FATAL_FAILURE(read(c.records));
    EXPECT_EQ(g_read.result, c.result);
    EXPECT_EQ(g_read.mask, c.mask);
    EXPECT_EQ(std::string(g_read.rec.service_name), c.service_name);
    EXPECT_EQ(std::string(g_read.rec.provider_name), c.provider);
    EXPECT_EQ(g_read.rec.ssr_max_latency, c.ssr_max_latency);
    EXPECT_EQ(g_read.rec.ssr_min_tout, c.ssr_min_tout);
    EXPECT_EQ(g_read.descriptor, c.descriptor);
    // The record pointer is set exactly when the read succeeded, so a bad descriptor must not
    // leave it pointing at the rejected record.
    EXPECT_EQ(g_read.rec.p_sdp_rec != nullptr, c.result == SDP_SUCCESS);
  }
}

// A failed search ends the read with its own status and a cleared record,
// also after a read that succeeded.
TEST_F(HidHostSdpTest, AFailedSearchPassesItsStatusOn) {
  // Leaves a name and a descriptor behind from a good read, so the cases below would notice a
  // failed search that handed out old contents.
  read({hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, descriptor_list(kDesc)), attr(HID_ATTR_SERVICE_NAME, text("A"))})});
  ASSERT_EQ(g_read.result, SDP_SUCCESS);

  struct Case {
    const char *name;
    Bytes answer;
    uint16_t status;
  } cases[] = {
      {"no matching records", search_rsp(0, {}, {}), SDP_NO_RECS_MATCH},
      {"an error response", error_rsp(0, 0x0002), SDP_GENERIC_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_read = Read{};
    clear_lower();
    const uint16_t cid = start();
    // The search response alone ends the read. With no handle to ask about, no attribute request
    // follows before the release.
    sdp().data_ind(cid, make_sdu(c.answer));
    sdp().disconnect_cfm(cid, 0);
    EXPECT_EQ(g_read.calls, 1);
    EXPECT_EQ(g_read.result, c.status);
    EXPECT_EQ(g_read.mask, 0);
    // The name "A" from the first read must be gone, and both pointers must be null so that nobody
    // follows them into the old database contents.
    EXPECT_STREQ(g_read.rec.service_name, "");
    EXPECT_EQ(g_read.rec.p_descriptor, nullptr);
    EXPECT_EQ(g_read.rec.p_sdp_rec, nullptr);
  }
}

TEST_F(HidHostSdpTest, ReadsThatCannotStart) {
  EXPECT_EQ(HID_HostGetSDPRecord(kDevice, db(), sizeof(db_), nullptr), HID_ERR_INVALID_PARAM);
  // A buffer exactly as large as the header has no byte left for attributes, so it is refused
  // before any channel is requested or anything is stored.
  EXPECT_EQ(HID_HostGetSDPRecord(kDevice, db(), sizeof(tSDP_DISC_DB), sdp_done), HID_ERR_NO_RESOURCES)
      << "no room past the header";
  EXPECT_EQ(HID_HostGetSDPRecord(kDevice, nullptr, sizeof(db_), sdp_done), HID_ERR_NO_RESOURCES);
  // Here the arguments are good and L2CAP gives no channel. The caller sees the same error as for
  // an unusable database.
  g_lower.refuse_connect = true;
  EXPECT_EQ(HID_HostGetSDPRecord(kDevice, db(), sizeof(db_), sdp_done), HID_ERR_NO_RESOURCES);
  // A read that cannot start is reported by the return value alone, so a caller must not wait for
  // the callback after an error.
  EXPECT_EQ(g_read.calls, 0);
  // None of them left the host busy.
  g_lower.refuse_connect = false;
  // start expects HID_ERR_SUCCESS-style acceptance of a normal read, which would be refused as
  // busy if one of the failures above had left the host marked as reading.
  start();
  serve(g_lower.next_cid - 1, {hid_record({attr(HID_ATTR_DESCRIPTOR_LIST, descriptor_list(kDesc))})});
  EXPECT_EQ(g_read.calls, 1);
  EXPECT_EQ(g_read.result, SDP_SUCCESS);
}

}  // namespace
}  // namespace hidtest
