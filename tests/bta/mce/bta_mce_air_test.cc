// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,obx_cl_proc_pkt,obx_sr_proc_pkt,GKI_freebuf
// The message access client module on the air against the scripted
// controller: the real module on the stack task with the system manager,
// the MAP client core, OBEX, RFCOMM and L2CAP, against a remote device
// whose RFCOMM peer plays the phone's message server with OBEX answers the
// test writes. The folder walk is answered, then hostile messages
// listings and bMessages, each read no further than the bytes that came:
// every answer has the rest of its buffer poisoned for AddressSanitizer
// until it is freed. A request the phone never answers ends in OBEX's
// time-out with the ticks injected. The kept server instance is set by the
// test (the search on the air is covered over btvirt); messages are
// stored under a temporary root; every pool ends at its baseline and what
// the stack sent decodes as OBEX.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bta_mce_api.h"
#include "bta_mce_int.h"
#include "bta_sys.h"
#include "bta_sys_int.h"
#include "btm_api.h"
#include "mce_api.h"
#include "obx_api.h"
#include "obx_cb.h"
#include "obx_packets.h"
#include "qx_paths.h"
#include "obx_rfc_air_world.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "text_format.h"

// Every whole answer, and every whole request to the notification server,
// is out of bounds past its bytes until it is freed.
QXTEST_OBX_ANSWER_POISON_WRAPS()
QXTEST_OBX_REQUEST_POISON_WRAP()

namespace rfcair {
namespace {

using S = std::vector<std::string>;
using qxtest::fmt;
namespace ob = qxtest::obex;

constexpr uint8_t kScn = 7;
constexpr uint8_t kDlci = kScn * 2;
constexpr uint16_t kPeerObexMtu = 0x0400;
const Bytes kMasTarget = {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB,
                          0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// What the module's upward callback kept (stack task).
struct Item {
  std::string handle, body;
  uint8_t type, read;
};
S g_events;
std::vector<Item> g_items;
uint16_t g_handle = 0;

void mce_event(uint8_t event, tBTA_MCE *p, uint32_t) {
  switch (event) {
    case BTA_MCE_CONNECT_IND_EVT:
      g_handle = p->conn.handle;
      g_events.push_back(fmt("CONNECT %d", p->conn.status));
      // As the MAP HAL does: the walk starts with the root's listing.
      if (p->conn.status == BTA_MCE_SUCCESS) BTA_MceFolderListing(p->conn.handle, 1);
      break;
    case BTA_MCE_GET_MSG_IND_EVT: {
      g_events.push_back(fmt("MSG %d last %d", p->msg.status, p->msg.last));
      if (p->msg.last) break;
      Item it{};
      const tBTA_MCE_FIELD &h = p->msg.field[BTA_MCE_F_HANDLE];
      if (h.p != nullptr) it.handle.assign(h.p, h.len);
      if (p->msg.p_body != nullptr) it.body.assign(p->msg.p_body, p->msg.body_len);
      it.type = p->msg.msg_type;
      it.read = p->msg.read;
      g_items.push_back(it);
      if (p->msg.field[0].p != nullptr) GKI_freebuf(p->msg.field[0].p);
      if (p->msg.p_body != nullptr) GKI_freebuf(p->msg.p_body);
      break;
    }
    case BTA_MCE_NEW_MSG_IND_EVT:
      g_events.push_back(fmt("REPORT '%s' %d %d %d", p->new_msg.handle, p->new_msg.msg_type, p->new_msg.folder,
                             p->new_msg.report_type));
      break;
    case BTA_MCE_DISCONNECT_REQ_EVT:
    case BTA_MCE_DISCONNECT_IND_EVT:
      g_events.push_back(fmt("EVT %d reason %d", event, p->conn.reason));
      break;
    default:
      g_events.push_back(fmt("EVT %d %d", event, p != nullptr ? p->hdr.status : -1));
      break;
  }
}

bool holds(const Bytes &hay, const std::string &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string folders(const std::vector<std::string> &names) {
  std::string x = "<folder-listing version=\"1.0\">\n";
  for (const std::string &n : names) x += "<folder name=\"" + n + "\"/>\n";
  return x + "</folder-listing>\n";
}

const Bytes kConnectOk =
    ob::connect_rsp(0xA0, kPeerObexMtu, ob::cat({ob::conn_id_hdr(1), ob::hdr(ob::kWho, kMasTarget)}));

class MceAirTest : public ObxRfcAirWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ObxRfcAirWorld::SetUp());
    saved_root_ = qx_root_prefix();
    qx_set_root_prefix(dir_.path().c_str());
    obex_on(kDlci);
    run([] {
      sdp_init();
      OBX_Init();
      bta_sys_init();
      g_events.clear();
      g_items.clear();
      g_handle = 0;
    });
    rig_.dispatch_app_messages();
    run([] { BTA_MceEnable(mce_event); });
    flush();
    ASSERT_EQ(events(), (S{"EVT 0 1", "EVT 0 0"}));
    // The phone's one instance, on kScn, serving SMS and MMS.
    run([] {
      peer_num_mas = 1;
      peer_scn[0] = kScn;
      peer_psm[0] = 0;
      peer_folder_type[0] = BTA_MCE_SUP_SMS_GSM | BTA_MCE_SUP_SMS_CDMA | BTA_MCE_SUP_MMS;
      peer_instance_id[0] = 0;
    });
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (const obx_client_cb_t &cb : obx_cb.clients) EXPECT_EQ(cb.ll.handle, 0) << "a client is left";
      BTA_MceCleanup();
      peer_num_mas = 0;
    });
    flush();
    ObxRfcAirWorld::TearDown();
    qx_set_root_prefix(saved_root_.c_str());
  }

  S events() {
    flush();
    S out;
    run([&] { out.swap(g_events); });
    return out;
  }
  std::vector<Item> items() {
    flush();
    std::vector<Item> out;
    run([&] { out.swap(g_items); });
    return out;
  }
  static Bytes ok_with_body(const std::string &body) { return ob::pkt(0xA0, ob::body_hdr(text(body), true)); }

  // A download-all of the inbox (with or without detail): the open, the
  // CONNECT and the walk root / telecom / msg answered, up to the messages
  // listing's request, which is returned.
  Bytes walked_to_listing(uint8_t detail) {
    run([detail] {
      BTA_MceOpen(kPeer, BTA_MCE_MSG_SMS_GSM, BTA_MCE_FOLDER_INBOX, detail, 1, nullptr, 0, 0, 0, 0, 0, 10);
    });
    flush();
    // The channel's record asks for authentication and encryption, which
    // the scripted peer does not play (pairing is covered over btvirt).
    run([] {
      BTM_SetSecurityLevel(true, "MCE_OBX", MCE_SEC_SERVICE_CLIENT, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM,
                           kScn);
    });
    peer_takes_our_link(kDlci, 1000, 500);
    if (HasFatalFailure()) return {};
    Bytes req = request();
    EXPECT_EQ(req.empty() ? 0 : req[0], 0x80) << "CONNECT";
    answer(kConnectOk);
    EXPECT_EQ(events(), S{"CONNECT 0"});
    // Each level's listing, then a SETPATH into the next.
    for (const auto &level : std::vector<std::vector<std::string>>{{"telecom"}, {"msg"}, {"inbox", "sent"}}) {
      req = request();
      EXPECT_TRUE(holds(req, "x-obex/folder-listing")) << hex(req);
      answer(ok_with_body(folders(level)));
      if (level.size() > 1) break;
      req = request();
      EXPECT_EQ(req.empty() ? 0 : req[0], 0x85) << "SETPATH " << level[0];
      answer(ob::pkt(0xA0, {}));
    }
    req = request();
    EXPECT_TRUE(holds(req, "x-bt/MAP-msg-listing")) << hex(req);
    return req;
  }
  // The client disconnects: DISCONNECT answered, the link and the
  // multiplexer go.
  void disconnects() {
    run([] { BTA_MceDisconnect(g_handle); });
    const Bytes req = request();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0], 0x81);
    answer(ob::pkt(0xA0, {}));
    ASSERT_NO_FATAL_FAILURE(link_closes(kDlci));
  }
  std::string inbox() const { return dir_.path() + "/etc/zarn/bluetooth/00AA01010042/MAP/telecom/msg/inbox/"; }

  qxtest::TempDir dir_;
  std::string saved_root_;
};

std::string entry(const std::string &handle, const std::string &rest = " type=\"SMS_GSM\" read=\"no\"") {
  return "<msg handle=\"" + handle + "\" sender_addressing=\"+4930\"" + rest + "/>\n";
}

// A listing of hostile entries and each message answered by a hostile
// bMessage: every entry of the requested type is fetched, parsed inside
// its body and reported; only safe handles are stored, under the phone's
// folder; nothing is read past any answer.
TEST_F(MceAirTest, HostileListingsAndBMessagesAreReadOnlyWithinTheirBytes) {
  const std::string long300(300, 'n');
  // Entries in the order they are fetched, with the bMessage each gets.
  struct Row {
    const char *what;
    std::string entry;
    std::string bmsg;
    std::string handle, body;  // as reported
    uint8_t type, read;
    const char *stored;  // file name in the inbox, or NULL
  } rows[] = {
      {"a handle leaving the folder", entry("../../x"),
       "BEGIN:BMSG\r\nSTATUS:READ\r\nTYPE:SMS_GSM\r\nBEGIN:MSG\r\nup\r\nEND:MSG\r\nEND:BMSG\r\n", "../../x", "up\r\n",
       BTA_MCE_MSG_SMS_GSM, 1, nullptr},
      {"a handle with a folder", entry("a/b"), "BEGIN:BMSG\r\nBEGIN:MSG\r\nab\r\nEND:MSG\r\nEND:BMSG", "a/b", "ab\r\n",
       BTA_MCE_MSG_EMAIL, 0, nullptr},
      // A NUL inside the listing is read as SUB: the handle is no file
      // name, and the entries after it are walked as usual.
      {"a handle holding a NUL", entry(std::string("ab\0c", 4)),
       "BEGIN:BMSG\r\nSTATUS:READ\r\nTYPE:SMS_GSM\r\nBEGIN:MSG\r\nnul\r\nEND:MSG\r\nEND:BMSG\r\n", "ab\x1A" "c",
       "nul\r\n", BTA_MCE_MSG_SMS_GSM, 1, nullptr},
      {"an empty handle, no END:MSG", entry(""), "BEGIN:BMSG\r\nTYPE:MMS\r\nBEGIN:MSG\r\nlost\r\nEND:BMSG\r\n", "", "",
       BTA_MCE_MSG_MMS, 0, "unknow.vcf"},
      {"a 22-character handle, no END:BMSG", entry(std::string(22, '8')),
       "BEGIN:BMSG\r\nTYPE:SMS_GSM\r\nBEGIN:MSG\r\nx\r\nEND:MSG\r\n", std::string(22, '8'), "", BTA_MCE_MSG_SMS_GSM, 0,
       "888888888888888888888.vcf"},
      {"a 300-character sender, a NUL in the body", entry("20005", " sender_name=\"" + long300 + "\" type=\"SMS_GSM\""),
       std::string("BEGIN:BMSG\r\nTYPE:SMS_GSM\r\nBEGIN:MSG\r\na\0b\r\nEND:MSG\r\nEND:BMSG\r\n", 61), "20005", "a b\r\n",
       BTA_MCE_MSG_SMS_GSM, 1, "20005.vcf"},
      // The last entry has no "/>": it runs to the end of the listing.
      {"an entry without its end, a body at the packet's end", "<msg handle=\"20006\" type=\"SMS_GSM\"",
       "BEGIN:BMSG\r\nSTATUS:UNREAD\r\nBEGIN:MSG\r\nEND:M", "20006", "", BTA_MCE_MSG_EMAIL, 0, "20006.vcf"},
  };
  std::string listing = "<MAP-msg-listing version=\"1.0\">\n";
  for (const Row &r : rows) listing += r.entry;
  // A tree beside the phone's folder that no handle may reach.
  std::filesystem::create_directories(dir_.path() + "/etc/zarn/bluetooth/sentinel");
  std::ofstream(dir_.path() + "/etc/zarn/bluetooth/sentinel/keep") << "kept";
  ASSERT_FALSE(walked_to_listing(1).empty());
  // The listing in two packets, cut inside an entry.
  const size_t cut = listing.size() / 2;
  answer(ob::pkt(0x90, ob::body_hdr(text(listing.substr(0, cut)))));
  ASSERT_TRUE(holds(request(), "x-bt/MAP-msg-listing")) << "the listing asked on";
  answer(ok_with_body(listing.substr(cut)));
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes req = request();
    ASSERT_TRUE(holds(req, "x-bt/message")) << hex(req);
    // The GET carries at most the handle's first 21 characters.
    if (!r.handle.empty()) {
      const Bytes asked = ob::name_hdr(r.handle.substr(0, 21));
      EXPECT_TRUE(std::search(req.begin(), req.end(), asked.begin(), asked.end()) != req.end()) << hex(req);
    }
    answer(ok_with_body(r.bmsg));
    const std::vector<Item> got = items();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].handle, r.handle.substr(0, 255));
    EXPECT_EQ(got[0].body, r.body);
    EXPECT_EQ(got[0].type, r.type);
    EXPECT_EQ(got[0].read, r.read);
    if (r.stored != nullptr) {
      EXPECT_EQ(qxtest::file_text(inbox() + r.stored), r.bmsg) << "stored as it came";
    }
  }
  S got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "MSG 0 last 1");
  // Only the safe names are in the phone's inbox, and nothing beside it.
  std::set<std::string> files;
  for (const auto &[path, content] : qxtest::tree_of(dir_.path() + "/etc/zarn/bluetooth"))
    if (path.back() != '/') files.insert(path);
  std::set<std::string> want = {"sentinel/keep"};
  for (const Row &r : rows)
    if (r.stored != nullptr) want.insert(std::string("00AA01010042/MAP/telecom/msg/inbox/") + r.stored);
  EXPECT_EQ(files, want);
  EXPECT_EQ(qxtest::file_text(dir_.path() + "/etc/zarn/bluetooth/sentinel/keep"), "kept");
  disconnects();
}

// The phone never answers a message's GET: at OBEX's 40-s time-out (the
// ticks injected) the module reports event 20, and the session can still
// be closed.
TEST_F(MceAirTest, AGetLeftUnansweredEndsInTheObexTimeOut) {
  ASSERT_FALSE(walked_to_listing(1).empty());
  answer(ok_with_body("<MAP-msg-listing version=\"1.0\">\n" + entry("20001") + "</MAP-msg-listing>\n"));
  ASSERT_TRUE(holds(request(), "x-bt/message"));
  events();
  rig_.advance_main_list(39);
  EXPECT_EQ(events(), S{}) << "nothing before the time-out";
  rig_.advance_main_list(2);
  const S got = events();
  EXPECT_NE(std::find(got.begin(), got.end(), fmt("EVT %d %d", BTA_MCE_TIMEOUT_IND_EVT, BTA_MCE_FAIL)), got.end())
      << testing::PrintToString(got);
  // The GET is still outstanding: the disconnect drops the channel.
  run([] { BTA_MceDisconnect(g_handle); });
  ASSERT_NO_FATAL_FAILURE(link_closes(kDlci));
  EXPECT_EQ(events(), (S{fmt("EVT %d reason 2", BTA_MCE_DISCONNECT_REQ_EVT),
                         fmt("EVT %d reason 5", BTA_MCE_DISCONNECT_IND_EVT)}));
}

// The phone's notification client on the device's notification server,
// while a session with the phone's message server is open (the server takes
// reports only from that phone): it opens the server's link on the same
// multiplexer, connects with the notification target and puts event
// reports, each in one packet whose rest is poisoned. Without body or with
// an empty one the report is answered Continue; otherwise OK, and it is
// reported only with a known folder and event type, its handle cut to 21
// characters; nothing is read past a body.
TEST_F(MceAirTest, EventReportsOnTheNotificationServerAreReadOnlyWithinTheirBytes) {
  run([] { BTA_MceRegister("MAP MNS MCE"); });
  flush();
  uint8_t scn = 0;
  run([&] {
    for (const obx_server_cb_t &sr : obx_cb.servers)
      if (sr.scn != 0) scn = sr.scn;
  });
  ASSERT_NE(scn, 0);
  // The session: an empty inbox listed, so nothing is outstanding.
  ASSERT_FALSE(walked_to_listing(0).empty());
  answer(ok_with_body("<MAP-msg-listing version=\"1.0\">\n</MAP-msg-listing>\n"));
  S got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "MSG 0 last 1");
  // Our server on the multiplexer this side started: the direction bit set.
  const uint8_t dlci = static_cast<uint8_t>(scn * 2 + 1);
  // The log holds only what the stack sent: without the phone's requests
  // tshark cannot read the server's responses as OBEX, so that link is
  // decoded as RFCOMM only.
  peer_mx(kPn, true, pn_value(dlci, 0x00, 500, 0));
  ASSERT_FALSE(next_control().empty()) << "no PN answer";
  peer_cmd(dlci, kSabme);
  ASSERT_EQ(next_control(), ours_rsp(dlci, kUa));
  peer_mx(kMsc, true, {dlci_octet(dlci), 0x8D});
  EXPECT_EQ(next_control(), ours_mx(kMsc, false, {dlci_octet(dlci), 0x8D}));
  EXPECT_EQ(next_control(), ours_mx(kMsc, true, {dlci_octet(dlci), 0x8D}));
  peer_mx(kMsc, false, {dlci_octet(dlci), 0x8D});
  flush();
  obex_dlci_ = dlci;
  const Bytes kMnsTarget = {0xBB, 0x58, 0x2B, 0x41, 0x42, 0x0C, 0x11, 0xDB,
                            0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
  answer(ob::connect_req(0x0400, ob::hdr(ob::kTarget, kMnsTarget)));
  const Bytes connected = request();
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ(connected[0], 0xA0);
  // The Connection Id it gave, which every request then carries.
  const auto at = std::find(connected.begin() + 7, connected.end(), ob::kConnectionId);
  ASSERT_LE(at + 5, connected.end()) << hex(connected);
  const uint32_t conn_id = static_cast<uint32_t>(at[1]) << 24 | at[2] << 16 | at[3] << 8 | at[4];
  EXPECT_EQ(events(), S{fmt("EVT %d 0", BTA_MCE_SET_NOTIFICATION_IND_EVT)});
  const std::string head = "<MAP-event-report version=\"1.0\">\n<event type=\"NewMessage\" ";
  struct Row {
    const char *what;
    std::optional<std::string> body;  // none: no Body header at all
    uint8_t answer;
    S reported;
  } rows[] = {
      {"no body", std::nullopt, 0x90, {}},
      {"an empty body", std::string(), 0x90, {}},
      {"a new SMS in the inbox", head + "handle=\"20001\" folder=\"TELECOM/MSG/INBOX\" msg_type=\"SMS_GSM\"/>", 0xA0,
       {"REPORT '20001' 0 0 1"}},
      {"a 30-character handle, sent",
       head + "handle=\"" + std::string(30, '9') + "\" folder=\"TELECOM/MSG/SENT\" msg_type=\"MMS\"/>", 0xA0,
       {"REPORT '" + std::string(21, '9') + "' 2 1 1"}},
      {"an unknown folder", head + "handle=\"20001\" folder=\"TELECOM/MSG/OTHER\"/>", 0xA0, {}},
      {"an unknown event type", "<event type=\"Unheard\" handle=\"2\" folder=\"TELECOM/MSG/INBOX\"/>", 0xA0, {}},
      // The body ends inside the handle's value: no handle is found.
      {"a handle without its closing quote at the body's end", head + "handle=\"20", 0xA0, {"REPORT '' 0 0 1"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    Bytes headers = ob::cat({ob::conn_id_hdr(conn_id), ob::hdr(ob::kType, text(std::string("x-bt/MAP-event-report") + '\0')),
                             ob::hdr(ob::kAppParams, {0x0F, 0x01, 0x00})});
    if (r.body) headers = ob::cat({headers, ob::body_hdr(text(*r.body), true)});
    answer(ob::pkt(0x82, headers));
    const Bytes rsp = request();
    ASSERT_FALSE(rsp.empty());
    EXPECT_EQ(rsp[0], r.answer);
    EXPECT_EQ(events(), r.reported);
  }
  // The phone disconnects and closes the link; then the device ends its
  // session.
  answer(ob::pkt(0x81, ob::conn_id_hdr(conn_id)));
  const Bytes done = request();
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done[0], 0xA0);
  peer_cmd(dlci, kDisc);
  EXPECT_EQ(next_control(), ours_rsp(dlci, kUa));
  const S closed = events();
  EXPECT_NE(std::find(closed.begin(), closed.end(), fmt("EVT %d 0", BTA_MCE_MNS_DISCONN_REQ_EVT)), closed.end())
      << testing::PrintToString(closed);
  obex_dlci_ = kDlci;
  disconnects();
}

}  // namespace
}  // namespace rfcair
