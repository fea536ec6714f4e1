// A world for the message access client module in one process without a
// stack task: the module's messages caught where they are posted (the test
// program names bta_sys_sendmsg and the core's calls in its "// ctest:
// WRAP=" line and expands QXTEST_MCE_DIRECT_WRAPS()) and run through the
// real system manager on the test's thread; the core's calls and the
// module's upward events go to one log, in order, as the MAP HAL would see
// them. Files go under a temporary root. Every case ends with every pool
// back at its baseline.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bta_mce_int.h"
#include "bta_sys.h"
#include "bta_sys_upcall.h"
#include "bte_trace.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "mce_api.h"
#include "obx_packets.h"
#include "qx_paths.h"
#include "text_format.h"

namespace mcetest {

using Log = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using qxtest::fmt;

// Filled by __wrap_bta_sys_sendmsg and drained in posting order by run(). It holds plain message
// pointers, so a message left here still keeps its pool buffer.
inline std::deque<BT_HDR *> g_posted;
// The wraps add the calls going down and mce_cback adds the events going up. One shared list is
// what lets a test check the order between the two directions.
inline Log g_log;
// The copy that __wrap_MCE_Register takes of the module's callbacks. Its function pointers are
// null until enable() has run, and open(), get_rsp() and setpath_ok() call through them.
inline tMCE_REGISTER g_reg{};
inline uint8_t g_result = MCE_SUCCESS;  // what every steered request answers
inline Bytes g_pushed;                  // the last pushed object
// The message items reported, their texts copied while the event ran.
struct Item {
  uint8_t status;
  // A null text and a text of length zero both end up as an empty string here; only for the body
  // does has_body keep the two apart.
  std::string field[BTA_MCE_NUM_FIELDS];
  uint8_t type, folder, read, last;
  int32_t index, total;
  std::string body;
  bool has_body;
};
inline std::vector<Item> g_items;
inline std::vector<tBTA_MCE_NEW_MSG> g_reports;
inline tSDP_DISC_DONE_CBACK_UD *g_sdp_done = nullptr;  // the search's completion
inline std::string g_number;  // of the last event 22

constexpr uint16_t kH = 0x81;  // the OBEX handle the steered connect gives
// map_dir() spells this address again as 001A7DDA7113, so the two must change together.
inline const BD_ADDR kPhone = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};

inline void mce_cback(uint8_t event, tBTA_MCE *p, uint32_t) {
  switch (event) {
    case BTA_MCE_GET_MSG_IND_EVT: {
      Item it{};
      it.status = p->msg.status;
      for (int i = 0; i < BTA_MCE_NUM_FIELDS; ++i)
        if (p->msg.field[i].p != nullptr) it.field[i].assign(p->msg.field[i].p, p->msg.field[i].len);
      it.type = p->msg.msg_type;
      it.folder = p->msg.folder;
      it.read = p->msg.read;
      it.last = p->msg.last;
      it.index = p->msg.index;
      it.total = p->msg.total;
      it.has_body = p->msg.p_body != nullptr;
      if (it.has_body) {
        it.body.assign(p->msg.p_body, p->msg.body_len);
        EXPECT_EQ(p->msg.p_body[p->msg.body_len], '\0');
      }
      g_items.push_back(it);
      g_log.push_back(fmt("evt 12 {%d, #%d/%d, last %d}", it.status, it.index, it.total, it.last));
      // The receiver frees both buffers, except on the repeat with the last flag.
      if (!p->msg.last) {
        if (p->msg.field[0].p != nullptr) GKI_freebuf(p->msg.field[0].p);
        if (p->msg.p_body != nullptr) GKI_freebuf(p->msg.p_body);
      }
      break;
    }
    case BTA_MCE_NEW_MSG_IND_EVT:
      g_reports.push_back(p->new_msg);
      g_log.push_back(fmt("evt 19 {%s, %d, %d, %d}", p->new_msg.handle, p->new_msg.msg_type, p->new_msg.folder,
                          p->new_msg.report_type));
      break;
    case BTA_MCE_SEND_MSG_IND_EVT:
      g_number = p->push.number;
      g_log.push_back(fmt("evt 22 {%d}", p->push.status));
      break;
    case BTA_MCE_DELETE_MSG_IND_EVT:
    case BTA_MCE_CHG_READ_STATUS_IND_EVT:
      g_log.push_back(fmt("evt %d {%d, %s}", event, p->msg_status.status, p->msg_status.handle));
      break;
    case BTA_MCE_CONNECT_IND_EVT:
    case BTA_MCE_SET_NOTIFICATION_IND_EVT:
    case BTA_MCE_DISCONNECT_REQ_EVT:
    case BTA_MCE_DISCONNECT_IND_EVT:
    case BTA_MCE_DISCONNECT_MNS_IND_EVT:
      g_log.push_back(fmt("evt %d {%d, state %d, reason %d}", event, p->conn.status, p->conn.state, p->conn.reason));
      break;
    default:
      g_log.push_back(fmt("evt %d {%d}", event, p->hdr.status));
      break;
  }
}

// Every message posted so far runs through the system manager, as the stack
// task runs it; also those posted meanwhile.
inline void run() {
  // The queue is looked at again after each message, so two messages posted by a handler are still
  // handled in this same call. A handler that posted a new message each time would keep the loop
  // from ending.
  while (!g_posted.empty()) {
    BT_HDR *p_msg = g_posted.front();
    // Taken off before it is dispatched, so a run() reached from inside a handler would not
    // deliver the same message twice.
    g_posted.pop_front();
    bta_sys_event(p_msg);
  }
}

// A GET response as OBEX hands it up: the whole packet, headers from 3.
inline obx_packet_t *rsp_pkt(uint8_t code, const Bytes &headers) {
  const Bytes bytes = qxtest::obex::pkt(code, headers);
  // Room for the header, the packet and 8 spare bytes: a packet of 20 bytes asks for
  // sizeof(BT_HDR) + 28. The sum has to stay within 16 bits. The fixture does not free the packet
  // after get_rsp() has passed it on, so the pool check in TearDown holds only if the receiver
  // releases it.
  auto *p = static_cast<obx_packet_t *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + bytes.size() + 8)));
  p->event = OBX_GET_RSP_EVT;
  // With offset 0 the packet starts right at data, where the copy below puts it.
  p->offset = 0;
  p->len = static_cast<uint16_t>(bytes.size());
  p->layer_specific = 0;
  memcpy(p->data, bytes.data(), bytes.size());
  return p;
}
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline obx_packet_t *body_pkt(uint8_t code, const std::string &s, bool end = false) {
  return rsp_pkt(code, qxtest::obex::body_hdr(text(s), end));
}
// An event-report PUT as the notification server hands it up.
inline obx_packet_t *put_pkt(const Bytes &headers) {
  // Reuses the response builder, which marks its packets as GET responses; the event is therefore
  // replaced afterwards, before the packet is handed to anyone.
  obx_packet_t *p = rsp_pkt(0x82, headers);
  p->event = OBX_PUT_REQ_EVT;
  return p;
}

// Names go into the XML as they are, without escaping, so a name holding a quote or an ampersand
// would break the listing. An empty list gives a listing that is opened and closed with no folder
// in it.
inline std::string folder_listing(std::initializer_list<const char *> names) {
  std::string s = "<?xml version=\"1.0\"?>\n<folder-listing version=\"1.0\">\n";
  for (const char *n : names) s += fmt("<folder name=\"%s\"/>\n", n);
  return s + "</folder-listing>\n";
}

// Only the handle lacks a default, so an entry given as {"1"} is already a complete unread SMS_GSM
// message from Ann.
struct Entry {
  std::string handle, type = "SMS_GSM", read = "no", sender = "Ann", tel = "+4912345";
};
// Subject, date, recipient and size are the same for all entries; a test that needs to tell
// entries apart has to do it by the handle or the other members of Entry. The values are not
// escaped.
inline std::string entry_xml(const Entry &e) {
  return fmt("<msg handle=\"%s\" subject=\"Hi\" datetime=\"20260101T101010\" sender_name=\"%s\" "
             "sender_addressing=\"%s\" recipient_addressing=\"+4900\" type=\"%s\" size=\"5\" read=\"%s\"/>\n",
             e.handle.c_str(), e.sender.c_str(), e.tel.c_str(), e.type.c_str(), e.read.c_str());
}
inline std::string msg_listing(const std::vector<Entry> &entries) {
  std::string s = "<MAP-msg-listing version=\"1.0\">\n";
  for (const Entry &e : entries) s += entry_xml(e);
  return s + "</MAP-msg-listing>\n";
}

// The body is placed between the BEGIN:MSG and END:MSG lines, with the line end before END:MSG
// added here. A body of several lines brings only its inner line ends.
inline std::string bmsg(const std::string &body, const std::string &status = "UNREAD",
                        const std::string &type = "SMS_GSM", const std::string &tel = "+4911") {
  return "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:" + status + "\r\nTYPE:" + type +
         "\r\nFOLDER:TELECOM/MSG/INBOX\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:Ann\r\nTEL:" + tel +
         "\r\nEND:VCARD\r\nBEGIN:BENV\r\nBEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:30\r\nBEGIN:MSG\r\n" + body +
         "\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";
}

// Each test starts from a cleared module and has to leave the buffer pools as it found them. A
// test calls enable() first, since the helpers that play the core call through g_reg, which is
// filled only by the registration.
class MceDirectWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    g_posted.clear();
    g_log.clear();
    g_items.clear();
    g_reports.clear();
    g_pushed.clear();
    g_number.clear();
    g_result = MCE_SUCCESS;
    g_reg = {};
    // The module's state lives in globals that outlast a test in the same process. They are
    // cleared by hand, the control block and the four loose variables below, so that no connection
    // or count carries over from the test before.
    memset(&bta_mce_cb, 0, sizeof(bta_mce_cb));
    peer_num_mas = 0;
    obx_handle = 0;
    msg_count = 0;
    sending_msg_len = 0;
    // mkdtemp writes the chosen name into this array, so it must be writable, and root_ can take
    // the name only after the call.
    char tmpl[] = "/tmp/mce_direct_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The prefix has to be in place before the module touches a file, or the test would write to
    // the real paths. root_ stays unchanged until TearDown takes the prefix away, so the pointer
    // remains valid.
    qx_set_root_prefix(root_.c_str());
    saved_level_ = appl_trace_level;
    appl_trace_level = BT_TRACE_LEVEL_DEBUG;
    // Taken last, after GKI_init and the rest of the setup, so the later comparison covers only
    // what the test itself took and gave back.
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    // The order matters here. Messages still queued hold pool buffers, so they run first; then the
    // module releases what it keeps; and only after that are the pools compared. The comparison in
    // turn has to come before GKI_shutdown.
    run();
    bta_mce_cleanup_req(nullptr);
    appl_trace_level = saved_level_;
    bta_sys_deregister(BTA_ID_MCE);
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a pool is not back at its baseline";
    qx_set_root_prefix(nullptr);
    const std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    GKI_shutdown();
  }
  // Swapping leaves g_log empty, so the next take() returns only the lines added since this one.
  static Log take() {
    Log out;
    out.swap(g_log);
    return out;
  }
  // Checks the fixed order of enabling: event 0 with status 1, the registration with the core,
  // then event 0 with status 0. Taking the log here also gives the test an empty one to start
  // with. An ASSERT in a helper returns from the helper only, not from the calling test.
  static void enable() {
    ASSERT_EQ(BTA_MceEnable(mce_cback), 0);
    run();
    ASSERT_EQ(take(), (Log{"evt 0 {1}", "MCE_Register", "evt 0 {0}"}));
  }
  // The instances a discovery found: (channel, psm, types).
  static void instances(std::initializer_list<std::array<uint16_t, 3>> list) {
    // Stands in for the message of a finished search, so no SDP is needed. The buffer is zeroed
    // first because num_mas is used as the running index and has to start at 0. Two entries in the
    // list get the instance ids 0 and 1, in list order. The list must not be longer than the mas
    // array.
    auto *p = static_cast<tBTA_MCE_DATA *>(GKI_getbuf(sizeof(tBTA_MCE_DATA)));
    memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_MCE_MSG_EVT(BTA_MCE_ACT_SDP_OK);
    for (const auto &i : list) {
      p->mas[p->num_mas].scn = i[0];
      p->mas[p->num_mas].psm = i[1];
      p->mas[p->num_mas].msg_types = static_cast<uint8_t>(i[2]);
      p->mas[p->num_mas].instance_id = static_cast<uint8_t>(p->num_mas);
      ++p->num_mas;
    }
    // From here the buffer belongs to the queue and then to the system manager; it must not be
    // touched again.
    bta_sys_sendmsg(p);
    run();
  }
  // The arguments that open() passes on to BTA_MceOpen. A test sets only those that differ from
  // the default, which is the GSM SMS type in the inbox with all set and no handle.
  struct Op {
    uint32_t type = BTA_MCE_MSG_SMS_GSM, folder = BTA_MCE_FOLDER_INBOX;
    uint8_t detail = 0, all = 1;
    const char *handle = nullptr;
    uint8_t one = 0, notif = 0, del = 0, chg = 0, value = 0;
  };
  // Opened and connected; the HAL starts the walk with a folder listing.
  static void open(const Op &op) {
    BTA_MceOpen(kPhone, op.type, op.folder, op.detail, op.all, op.handle, op.one, op.notif, op.del, op.chg,
                op.value, 500);
    // The open request has to be handled before the connection is reported, so the queue is
    // emptied in between.
    run();
    // Called directly, as the core would do it. The handle is the one __wrap_MCE_ConnectReq wrote,
    // so the module sees the same connection in both places.
    g_reg.p_conn_state(kH, MCE_STATE_CONNECTED);
    BTA_MceFolderListing(kH, 1);
    run();
  }
  // The code here is separate from the one inside the packet. A test that wants an answer other
  // than OBX_RSP_OK has to give it both to rsp_pkt or body_pkt and to this call.
  static void get_rsp(obx_packet_t *p, uint8_t code = OBX_RSP_OK) {
    g_reg.p_get_rsp(kH, code, p);
    run();
  }
  static void setpath_ok() {
    g_reg.p_setpath_rsp(kH, OBX_RSP_OK);
    run();
  }
  // The walk down to the message folder, its log taken.
  static void walk(const char *msg_level = nullptr) {
    get_rsp(body_pkt(OBX_RSP_OK, folder_listing({"telecom"})));
    setpath_ok();
    get_rsp(body_pkt(OBX_RSP_OK, folder_listing({"msg"})));
    setpath_ok();
    get_rsp(body_pkt(OBX_RSP_OK, msg_level != nullptr ? std::string(msg_level)
                                                       : folder_listing({"inbox", "outbox", "sent", "deleted"})));
  }
  // The place of files for kPhone and the inbox, which is the default folder of Op. It ends with a
  // slash, so a file name can be appended directly.
  std::string map_dir() const { return root_ + "/etc/zarn/bluetooth/001A7DDA7113/MAP/telecom/msg/inbox/"; }

  std::string root_;
  uint8_t saved_level_ = 0;
  qxtest::PoolUse baseline_{};
};

}  // namespace mcetest

// A macro, because these C-linkage definitions must exist once, at global scope, in the test
// program; the linker's wrap option then sends the calls here. The nine requests to the peer, from
// MCE_ConnectReq to MCE_DisconnReq, answer g_result, while registrations, records, the put
// response, the channel and the search give fixed answers. MCE_ConnectReq writes the handle even
// when g_result is a failure. MCE_PushMsgReq copies the object during the call, so g_pushed does
// not depend on the caller's buffer.
#define QXTEST_MCE_DIRECT_WRAPS()                                                                                 \
  extern "C" {                                                                                                    \
  void __wrap_bta_sys_sendmsg(void *p_msg) { mcetest::g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }         \
  uint8_t __wrap_MCE_Register(const tMCE_REGISTER *p) {                                                           \
    mcetest::g_log.push_back("MCE_Register");                                                                     \
    mcetest::g_reg = *p;                                                                                          \
    return 1;                                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_ConnectReq(const BD_ADDR, uint16_t sec, uint8_t scn, uint16_t *p_psm, uint16_t *p_handle) {  \
    mcetest::g_log.push_back(mcetest::fmt("MCE_ConnectReq(0x%02x, %d, 0x%04x)", sec, scn, *p_psm));              \
    *p_handle = mcetest::kH;                                                                                      \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_GetMasInstanceInformationReq(uint16_t, uint8_t id) {                                         \
    mcetest::g_log.push_back(mcetest::fmt("MCE_GetMasInstanceInformationReq(%d)", id));                          \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_SetFolderReq(uint16_t, const char *f) {                                                      \
    mcetest::g_log.push_back(mcetest::fmt("MCE_SetFolderReq(%s)", f != nullptr ? f : "NULL"));                   \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_GetFolderListingReq(uint16_t) {                                                              \
    mcetest::g_log.push_back("MCE_GetFolderListingReq");                                                          \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_GetMsgListingReq(uint16_t, const char *f, uint16_t max) {                                    \
    mcetest::g_log.push_back(mcetest::fmt("MCE_GetMsgListingReq(%s, %d)", f != nullptr ? f : "NULL", max));      \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_GetMsgReq(uint16_t, const char *h) {                                                         \
    mcetest::g_log.push_back(mcetest::fmt("MCE_GetMsgReq(%s)", h));                                              \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_PushMsgReq(uint16_t, const uint8_t *p, uint16_t len, const char *f) {                        \
    mcetest::g_log.push_back(mcetest::fmt("MCE_PushMsgReq(%d, %s)", len, f != nullptr ? f : "NULL"));            \
    mcetest::g_pushed.assign(p, p + len);                                                                         \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_SetMsgStatusReq(uint16_t, const char *h, uint8_t ind, uint8_t value) {                       \
    mcetest::g_log.push_back(mcetest::fmt("MCE_SetMsgStatusReq(%s, %d, %d)", h, ind, value));                    \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_SetNotificationRegistrationReq(uint16_t, uint8_t on) {                                       \
    mcetest::g_log.push_back(mcetest::fmt("MCE_SetNotificationRegistrationReq(%d)", on));                        \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_DisconnReq(uint16_t) {                                                                       \
    mcetest::g_log.push_back("MCE_DisconnReq");                                                                   \
    return mcetest::g_result;                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MNS_Register(uint8_t, const char *n, uint16_t sec, uint8_t scn) {                                \
    mcetest::g_log.push_back(mcetest::fmt("MNS_Register(%s, %d, %d)", n != nullptr ? n : "NULL", sec, scn));     \
    return 0;                                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MNS_Unregister(void) {                                                                           \
    mcetest::g_log.push_back("MNS_Unregister");                                                                   \
    return 0;                                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_MCE_AddRecord(uint16_t uuid, const char *n, uint8_t scn, uint8_t, uint32_t) {                    \
    mcetest::g_log.push_back(mcetest::fmt("MCE_AddRecord(0x%04x, %s, %d)", uuid, n, scn));                       \
    return 0;                                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_Mce_PutRsp(uint16_t, uint8_t complete) {                                                         \
    mcetest::g_log.push_back(mcetest::fmt("Mce_PutRsp(%d)", complete));                                          \
    return 0;                                                                                                     \
  }                                                                                                               \
  uint8_t __wrap_BTM_AllocateSCN(void) { return 7; }                                                              \
  bool __wrap_SDP_ServiceSearchAttributeRequest2(const BD_ADDR, tSDP_DISC_DB *, tSDP_DISC_DONE_CBACK_UD *p_cb,   \
                                                 uint32_t) {                                                      \
    mcetest::g_log.push_back("SDP_ServiceSearchAttributeRequest2");                                               \
    mcetest::g_sdp_done = p_cb;                                                                                   \
    return true;                                                                                                  \
  }                                                                                                               \
  uint32_t __wrap_SDP_CreateRecord(void) { return 0x10005; }                                                      \
  }
