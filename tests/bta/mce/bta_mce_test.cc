// ctest: WRAP=bta_sys_sendmsg,MCE_Register,MCE_ConnectReq,MCE_GetMasInstanceInformationReq,MCE_SetFolderReq,MCE_GetFolderListingReq,MCE_GetMsgListingReq,MCE_GetMsgReq,MCE_PushMsgReq,MCE_SetMsgStatusReq,MCE_SetNotificationRegistrationReq,MCE_DisconnReq,MNS_Register,MNS_Unregister,MCE_AddRecord,Mce_PutRsp,BTM_AllocateSCN,SDP_ServiceSearchAttributeRequest2,SDP_CreateRecord,SDP_FindServiceInDb,SDP_FindAttributeInRec,SDP_FindProtocolListElemInRec,realloc
// The message access client module on the stack task's path through the
// real system manager, the core's calls steered: enable and registration,
// the instance choice, the folder walk, listings with their walk, messages
// fetched, stored and parsed (hostile handles and bodies), the outgoing
// bMessage, event reports, the answers of every request, and the parsers
// on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "log_capture.h"
#include "mce_direct_world.h"

// Tests drive the module from three sides: the BTA_Mce calls queue a request that run() delivers,
// the callbacks in g_reg play the lower layer's answers, and some parsers are called directly.
// Core calls and application events land in one ordered log, which take() hands over and empties,
// while g_items, g_pushed and g_number keep the details of reports and pushes. Order matters:
// enable() or ready() comes first, then open(), walk() and the answers, and a disconnect gives the
// one session record back before the next open. The SDP replacements serve records from the arrays
// here, which outlive a single test.
QXTEST_MCE_DIRECT_WRAPS()

// The records a search found: a service name, an instance id and the
// supported types each, on RFCOMM channels 1, 2, ...
namespace mcetest {
namespace {
constexpr int kMaxRecs = 4;
int g_num_recs = 0;
tSDP_DB_REC g_recs[kMaxRecs];
tSDP_DB_ATTR g_attrs[kMaxRecs][3];
// n records, each with its name "MAS", instance id r and SMS_GSM.
void full_records(int n) {
  g_num_recs = n;
  for (int r = 0; r < n; ++r) {
    g_attrs[r][0] = {nullptr, 0x0100, 4, {}};
    memcpy(g_attrs[r][0].attr_value.array, "MAS", 4);
    g_attrs[r][1] = {nullptr, 0x0315, 1, {}};
    g_attrs[r][1].attr_value.u8 = static_cast<uint8_t>(r);
    g_attrs[r][2] = {nullptr, 0x0316, 1, {}};
    g_attrs[r][2].attr_value.u8 = 0x02;
  }
}
}  // namespace
}  // namespace mcetest

extern "C" {
tSDP_DB_REC *__wrap_SDP_FindServiceInDb(const tSDP_DISC_DB *, uint16_t uuid, const tSDP_DB_REC *p_start) {
  using namespace mcetest;
  const int next = p_start == nullptr ? 0 : static_cast<int>(p_start - g_recs) + 1;
  return uuid == 0x1132 && next < g_num_recs ? &g_recs[next] : nullptr;
}
tSDP_DB_ATTR *__wrap_SDP_FindAttributeInRec(const tSDP_DB_REC *p_rec, uint16_t id) {
  using namespace mcetest;
  const int r = static_cast<int>(p_rec - g_recs);
  for (auto &a : g_attrs[r])
    if (a.attr_id == id) return &a;
  return nullptr;
}
// The library's reallocations: the n-th from now fails (0: none fails).
int g_realloc_fail_at = 0;
void *__real_realloc(void *p, size_t n);
void *__wrap_realloc(void *p, size_t n) {
  if (g_realloc_fail_at > 0 && --g_realloc_fail_at == 0) return nullptr;
  return __real_realloc(p, n);
}
bool __wrap_SDP_FindProtocolListElemInRec(const tSDP_DB_REC *p_rec, uint16_t, tSDP_PROTO_ENTRY *p_elem) {
  p_elem->num_params = 1;
  p_elem->params[0] = static_cast<uint16_t>(p_rec - mcetest::g_recs + 1);
  return true;
}
}

namespace mcetest {
namespace {

class BtaMceTest : public MceDirectWorld {
 protected:
  // A fresh module for the next case of a table, opened and walked to the
  // inbox, then the listing answered.
  void fresh_listing(const Op &op, const std::string &listing) {
    // The session, the discovery flag and the callback live in this block, so clearing it drops
    // whatever the previous case left open. ready() then has to enable and fill in the instances
    // again.
    memset(&bta_mce_cb, 0, sizeof(bta_mce_cb));
    bta_sys_deregister(BTA_ID_MCE);
    ready();
    open(op);
    walk();
    // Throws away the log of the opening and the walk, so that the caller's next take() starts
    // with the events of the listing answer.
    take();
    get_rsp(body_pkt(OBX_RSP_OK, listing, true));
  }
  // Enabled, three instances (EMAIL; SMS_GSM + MMS; SMS_CDMA) on channels 1-3.
  void ready() {
    enable();
    // Each triple is channel, PSM and a bit set of supported types. 0x0A is 0x02 | 0x08, which is
    // how one instance serves both SMS_GSM and MMS.
    instances({{{1, 0, 0x01}}, {{2, 0, 0x0A}}, {{3, 0, 0x04}}});
    take();
  }
  // A push session opened and walked to the outbox with nothing built for
  // it: nothing goes out and the push fails; then the phone closes it.
  static void push_sends_nothing() {
    // The bytes of an earlier push stay here until cleared, and would make the emptiness check
    // below fail for the wrong reason.
    g_pushed.clear();
    open(Op{0, 0, 0, 0});
    walk();
    EXPECT_EQ(take().back(), "evt 22 {1}");
    EXPECT_TRUE(g_pushed.empty());
    // Without this disconnect the record stays in use and the next open would be answered with evt
    // 2 {1}.
    g_reg.p_conn_state(kH, MCE_STATE_DISCONNECTED);
    take();
  }
  // Reads in binary so that CR LF pairs compare unchanged. A file that cannot be opened yields an
  // empty string, so a missing file fails a comparison with real content instead of stopping the
  // test.
  static std::string file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string &path) {
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as something left on
    // disk.
    return lstat(path.c_str(), &st) == 0;
  }
  static unsigned mode(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permissions. If lstat fails, the zeroed
    // struct makes this 0, next to the failure already recorded.
    return st.st_mode & 0777;
  }
};

/* ---- Enable, registration, the action table ---- */

TEST_F(BtaMceTest, EnableReportsTwiceAndRegistrationAddsTheNotificationRecord) {
  enable();
  EXPECT_EQ(BTA_MceEnable(mce_cback), 1) << "a second enable";
  // A null callback on a module already enabled is answered like any repeated enable, and the
  // registration that follows still works.
  EXPECT_EQ(BTA_MceEnable(nullptr), 1);
  BTA_MceRegister("MAP MNS MCE");
  run();
  // The 7 appears in both calls: the notification server and the record that advertises it must
  // name the same channel, or a phone would connect to the wrong one.
  EXPECT_EQ(take(), (Log{"MNS_Register(MAP MNS MCE, 0, 7)", "MCE_AddRecord(0x1133, MAP MNS MCE, 7)"}));
}

TEST_F(BtaMceTest, AnActionIndexOfTwentyOrMoreIsIgnored) {
  ready();
  // 20 is the first index past the table, 21 the next, and 0xFF the largest a byte can hold, so
  // both the boundary and the extreme are covered.
  for (uint8_t action : {20, 21, 0xFF}) {
    auto *p = static_cast<tBTA_MCE_DATA *>(GKI_getbuf(sizeof(tBTA_MCE_DATA)));
    // GKI_getbuf does not clear its memory; zeroing keeps leftover bytes from acting as request
    // parameters. The buffer is handed over with bta_sys_sendmsg and not freed here.
    memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_MCE_MSG_EVT(action);
    bta_sys_sendmsg(p);
    run();
  }
  EXPECT_TRUE(take().empty());
}

/* ---- Instance choice and open ---- */

struct ChoiceCase {
  const char *what;
  uint32_t type;
  uint8_t all, one;
  // Expected channel, which is also the instance's position in ready(): 1 for EMAIL, 2 for SMS_GSM
  // and MMS, 3 for SMS_CDMA.
  int scn;
};

TEST_F(BtaMceTest, TheInstanceServesTheRequestedType) {
  const ChoiceCase cases[] = {
      {"SMS_GSM download", BTA_MCE_MSG_SMS_GSM, 1, 0, 2}, {"push", BTA_MCE_MSG_SMS_GSM, 0, 0, 2},
      {"SMS_CDMA download", BTA_MCE_MSG_SMS_CDMA, 1, 0, 3}, {"EMAIL download one", BTA_MCE_MSG_EMAIL, 0, 1, 1},
      {"MMS download", BTA_MCE_MSG_MMS, 1, 0, 2},
  };
  ready();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The type is matched against each instance's bit set. SMS_CDMA, for example, is bit 0x04,
    // which only the third instance carries, so the connect goes to channel 3.
    BTA_MceOpen(kPhone, c.type, 0, 0, c.all, nullptr, c.one, 0, 0, 0, 0, 10);
    run();
    EXPECT_EQ(take(), (Log{fmt("MCE_ConnectReq(0x12, %d, 0x0000)", c.scn)}));
    EXPECT_EQ(bta_mce_cb.scb.state, BTA_MCE_ST_CONNECTING);
    // The module has a single session record, so each case must end its connection before the next
    // can open one.
    g_reg.p_conn_state(kH, MCE_STATE_DISCONNECTED);
    take();
  }
}

TEST_F(BtaMceTest, OpenWithoutInstanceOrWithTheRecordInUseFails) {
  // Uses enable() and not ready(), because the first open must find no known instance at all.
  enable();
  BTA_MceOpen(kPhone, 0, 0, 0, 1, nullptr, 0, 0, 0, 0, 0, 10);
  run();
  EXPECT_EQ(take(), (Log{"evt 2 {1}"})) << "nothing is connected";
  instances({{{4, 0x1005, 0x02}}});
  BTA_MceOpen(kPhone, 0, 0, 0, 1, nullptr, 0, 0, 0, 0, 0, 10);
  run();
  // A valid PSM is kept one above: the session goes over RFCOMM.
  EXPECT_EQ(take(), (Log{"MCE_ConnectReq(0x12, 4, 0x1006)"}));
  // The instance is known now, so this open fails only because the session above is still
  // connecting. No second connect request goes out, and the first session is not disturbed.
  BTA_MceOpen(kPhone, 0, 0, 0, 1, nullptr, 0, 0, 0, 0, 0, 10);
  run();
  EXPECT_EQ(take(), (Log{"evt 2 {1}"}));
}

TEST_F(BtaMceTest, SixInstancesFoundFourKept) {
  enable();
  // Channels 1 to 6 are offered in order and the first four are kept, so the last slot holds
  // channel 4 and channels 5 and 6 are dropped.
  instances({{{1, 0, 2}}, {{2, 0, 2}}, {{3, 0, 2}}, {{4, 0, 2}}, {{5, 0, 2}}, {{6, 0, 2}}});
  EXPECT_EQ(peer_num_mas, 4);
  EXPECT_EQ(peer_scn[3], 4);
}

TEST_F(BtaMceTest, ASecondDiscoveryDuringOneFailsAtOnce) {
  enable();
  // Both requests are queued before run(), so the second is handled while the first search is
  // still waiting for its result. Only one search reaches SDP.
  BTA_MceGetRemoteMasInstances(kPhone);
  BTA_MceGetRemoteMasInstances(kPhone);
  run();
  EXPECT_EQ(take(), (Log{"SDP_ServiceSearchAttributeRequest2", "evt 1 {1}"}));
  EXPECT_EQ(bta_mce_cb.disc_active, 1) << "the first goes on";
}

TEST_F(BtaMceTest, AFullSearchDatabaseKeepsTheInstancesItReports) {
  struct Case {
    uint16_t sdp_status;
    const char *evt;
    int kept;
  } cases[] = {{SDP_SUCCESS, "evt 1 {0}", 2}, {SDP_DB_FULL, "evt 1 {0}", 2}, {0x0001, "evt 1 {1}", 0}};
  enable();
  full_records(2);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sdp_status);
    peer_num_mas = 0;
    BTA_MceGetRemoteMasInstances(kPhone);
    run();
    take();
    ASSERT_NE(g_sdp_done, nullptr);
    g_sdp_done(c.sdp_status, 0);
    run();
    EXPECT_EQ(take(), (Log{c.evt}));
    EXPECT_EQ(peer_num_mas, c.kept) << "what is reported found can be opened";
  }
  g_num_recs = 0;
}

// A record without a service name is passed over; one without an instance
// id (or without its supported types) ends the walk through the records.
TEST_F(BtaMceTest, ARecordWithoutANameIsSkippedAndOneWithoutAnInstanceIdEndsTheSearch) {
  struct Case {
    const char *what;
    int rec;        // the record that lacks an attribute
    int attr;       // 0 name, 1 instance id, 2 supported types
    std::vector<int> kept;  // the channels kept
  } cases[] = {
      {"no name: skipped", 1, 0, {1, 3, 4}},
      {"no name first: skipped", 0, 0, {2, 3, 4}},
      {"no instance id: the end", 1, 1, {1}},
      {"no instance id first: nothing", 0, 1, {}},
      {"no supported types: the end", 2, 2, {1, 2}},
  };
  enable();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    full_records(kMaxRecs);
    g_attrs[c.rec][c.attr].attr_id = 0xFFFF;
    peer_num_mas = 0;
    memset(peer_scn, 0, sizeof(peer_scn));
    BTA_MceGetRemoteMasInstances(kPhone);
    run();
    take();
    ASSERT_NE(g_sdp_done, nullptr);
    g_sdp_done(SDP_SUCCESS, 0);
    run();
    EXPECT_EQ(take(), (Log{"evt 1 {0}"}));
    std::vector<int> kept;
    for (int i = 0; i < peer_num_mas; ++i) kept.push_back(peer_scn[i]);
    EXPECT_EQ(kept, c.kept);
  }
  g_num_recs = 0;
}

/* ---- The folder walk and a listing without detail ---- */

TEST_F(BtaMceTest, DownloadAllWalksToTheInboxAndReportsEveryEntryOfTheType) {
  ready();
  Op op;
  open(op);
  walk();
  // The module lists a folder before it enters it: root, then telecom, then msg. It does not enter
  // the inbox; the message listing request names it instead.
  EXPECT_EQ(take(), (Log{"MCE_ConnectReq(0x12, 2, 0x0000)", "evt 5 {0, state 3, reason 0}",
                         "MCE_GetFolderListingReq", "evt 8 {0}", "MCE_SetFolderReq(telecom)",
                         "MCE_GetFolderListingReq", "evt 8 {0}", "MCE_SetFolderReq(msg)", "MCE_GetFolderListingReq",
                         "evt 8 {0}", "MCE_GetMsgListingReq(inbox, 500)", "evt 9 {0}"}));
  // Two packets: a Continue, then the OK; an EMAIL entry is skipped, an RSS
  // one reported with type 4, an empty handle not counted.
  const std::string xml =
      msg_listing({{"A1"}, {"A2", "EMAIL"}, {"A3", "RSS", "yes"}, {"", "SMS_GSM"}, {"A5", "SMS_GSM", "yes"}});
  // Cutting at half the length is likely to split an entry or value, so the parts must be joined
  // before parsing.
  const size_t cut = xml.size() / 2;
  get_rsp(body_pkt(OBX_RSP_CONTINUE, xml.substr(0, cut)), OBX_RSP_CONTINUE);
  get_rsp(body_pkt(OBX_RSP_OK, xml.substr(cut), true));
  // The follow-up request after a Continue names no folder. The total of 4 counts non-empty
  // handles, A1, A2, A3 and A5, including the skipped EMAIL. The four reports are A1, A3, the
  // empty handle and A5, so the two numbers agree here although they count different entries.
  EXPECT_EQ(take(), (Log{"evt 10 {0}", "MCE_GetMsgListingReq(NULL, 500)", "evt 9 {0}", "evt 10 {0}",
                         "evt 12 {0, #1/4, last 0}", "evt 12 {0, #2/4, last 0}", "evt 12 {0, #3/4, last 0}",
                         "evt 12 {0, #4/4, last 0}", "evt 12 {0, #0/4, last 1}"}));
  // Four entries plus the closing report, which has index 0 and the last flag set.
  ASSERT_EQ(g_items.size(), 5u);
  EXPECT_EQ(g_items[0].field[BTA_MCE_F_HANDLE], "A1");
  EXPECT_EQ(g_items[0].field[BTA_MCE_F_SENDER_NAME], "Ann");
  EXPECT_EQ(g_items[0].read, 0);
  EXPECT_EQ(g_items[1].field[BTA_MCE_F_HANDLE], "A3");
  EXPECT_EQ(g_items[1].type, BTA_MCE_MSG_UNKNOWN);
  EXPECT_EQ(g_items[1].read, 1);
  EXPECT_EQ(g_items[2].field[BTA_MCE_F_HANDLE], "") << "the empty handle is reported, not counted";
  EXPECT_EQ(g_items[3].field[BTA_MCE_F_HANDLE], "A5");
  // Detail was not asked for, so no message was fetched and the report comes from the listing
  // alone.
  EXPECT_FALSE(g_items[0].has_body);
}

// A listing text that cannot grow ends the listing: the part is reported,
// then event 10 with status 1; after a Continue no further part is asked
// for, after the final part no message is walked.
TEST_F(BtaMceTest, AListingThatCannotGrowEndsWithAFailure) {
  const std::string xml = msg_listing({{"B1"}, {"B2"}, {"B3"}});
  const size_t cut = xml.size() / 2;
  struct Case {
    const char *what;
    int fail_at;  // the failing reallocation, counted over the listing
    Log log;
  } cases[] = {
      {"on the Continue", 1, {"evt 10 {0}", "evt 10 {1}"}},
      {"on the final part", 2,
       {"evt 10 {0}", "MCE_GetMsgListingReq(NULL, 500)", "evt 9 {0}", "evt 10 {0}", "evt 10 {1}"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(&bta_mce_cb, 0, sizeof(bta_mce_cb));
    bta_sys_deregister(BTA_ID_MCE);
    ready();
    open(Op{});
    walk();
    take();
    g_items.clear();
    g_realloc_fail_at = c.fail_at;
    get_rsp(body_pkt(OBX_RSP_CONTINUE, xml.substr(0, cut)), OBX_RSP_CONTINUE);
    if (g_realloc_fail_at > 0) get_rsp(body_pkt(OBX_RSP_OK, xml.substr(cut), true));
    g_realloc_fail_at = 0;
    EXPECT_EQ(take(), c.log);
    EXPECT_TRUE(g_items.empty()) << "nothing of a listing that failed is walked";
    bta_mce_cleanup_req(nullptr);
  }
}

TEST_F(BtaMceTest, ListingsOfHundredsOfEntriesAreCountedWhole) {
  ready();
  open(Op{});
  walk();
  std::vector<Entry> entries;
  // 300 entries exceed what an 8-bit counter can hold; such a counter would wrap to 44.
  for (int i = 0; i < 300; ++i) entries.push_back({fmt("H%03d", i)});
  const std::string xml = msg_listing(entries);
  for (size_t at = 0; at < xml.size(); at += 4000) {
    // Holds for the final chunk even when the text is an exact multiple of 4000: at 8000 bytes the
    // chunk starting at 4000 is already the last. substr shortens a final chunk that is not full.
    const bool last = at + 4000 >= xml.size();
    get_rsp(body_pkt(last ? OBX_RSP_OK : OBX_RSP_CONTINUE, xml.substr(at, 4000), last),
            last ? OBX_RSP_OK : OBX_RSP_CONTINUE);
  }
  ASSERT_EQ(g_items.size(), 301u);
  // The reported index starts at 1 and the handles at H000, so item 299 has index 300 and handle
  // H299.
  EXPECT_EQ(g_items[299].index, 300);
  EXPECT_EQ(g_items[299].total, 300);
  EXPECT_EQ(g_items[299].field[BTA_MCE_F_HANDLE], "H299");
  EXPECT_EQ(g_items[300].last, 1);
}

TEST_F(BtaMceTest, TheWalkTakesItsFolderFromWhatTheListingHolds) {
  ready();
  // A root listing with msg but no telecom goes straight into msg.
  open(Op{});
  // The walk looks for telecom first and falls back to msg, so a phone whose root is already the
  // telecom level can be used.
  get_rsp(body_pkt(OBX_RSP_OK, folder_listing({"msg"})));
  Log log = take();
  EXPECT_EQ(log.back(), "MCE_SetFolderReq(msg)");
  setpath_ok();
  // No inbox at the message level.
  get_rsp(body_pkt(OBX_RSP_OK, folder_listing({"sent", "outbox"})));
  log = take();
  // A missing inbox ends the walk with a failed folder listing event and no message listing
  // request.
  EXPECT_EQ(log.back(), "evt 8 {1}");
  // A refused folder change.
  BTA_MceChgToRootDir(kH, nullptr);
  run();
  // The refusal code 0xC3 is turned into the general failure status 1 in the event.
  g_reg.p_setpath_rsp(kH, 0xC3);
  EXPECT_EQ(take(), (Log{"MCE_SetFolderReq(NULL)", "evt 7 {1}"}));
}

/* ---- Messages with detail: stored and parsed ---- */

TEST_F(BtaMceTest, DownloadAllWithDetailStoresAndReportsEachMessage) {
  ready();
  Op op;
  op.detail = 1;
  open(op);
  walk();
  take();
  get_rsp(body_pkt(OBX_RSP_OK, msg_listing({{"1234"}, {"1235", "SMS_GSM", "yes"}}), true));
  // With detail on, only the first message is requested. The next one waits until this one has
  // been received and reported, so one request is outstanding at a time.
  EXPECT_EQ(take(), (Log{"evt 10 {0}", "MCE_GetMsgReq(1234)", "evt 11 {0}"}));
  const std::string m1 = bmsg("Hello", "UNREAD", "SMS_GSM", "+4977");
  // The listing calls this entry SMS_GSM, while the message itself says MMS. The message's own
  // TYPE wins, as the check of item 1 shows.
  const std::string m2 = bmsg("World", "READ", "MMS");
  get_rsp(body_pkt(OBX_RSP_OK, m1, true));
  get_rsp(body_pkt(OBX_RSP_OK, m2, true));
  EXPECT_EQ(take(), (Log{"evt 12 {0, #1/2, last 0}", "MCE_GetMsgReq(1235)",
                         "evt 11 {0}", "evt 12 {0, #2/2, last 0}", "evt 12 {0, #0/2, last 1}"}));
  ASSERT_EQ(g_items.size(), 3u);
  EXPECT_EQ(g_items[0].body, "Hello\r\n");
  EXPECT_EQ(g_items[0].field[BTA_MCE_F_SENDER_ADDR], "+4977") << "TEL replaces the sender";
  EXPECT_EQ(g_items[0].read, 0);
  EXPECT_EQ(g_items[0].type, BTA_MCE_MSG_SMS_GSM);
  EXPECT_EQ(g_items[1].read, 1);
  EXPECT_EQ(g_items[1].type, BTA_MCE_MSG_MMS);
  // The file holds the bytes exactly as received, not a text rebuilt from the parsed fields.
  EXPECT_EQ(file(map_dir() + "1234.vcf"), m1);
  EXPECT_EQ(file(map_dir() + "1235.vcf"), m2);
  // Messages are private, so the file is open to its owner only, and the folders on the way to it
  // are closed to others too.
  EXPECT_EQ(mode(map_dir() + "1234.vcf"), 0600u);
  EXPECT_EQ(mode(map_dir()), 0700u);
  EXPECT_EQ(mode(root_ + "/etc/zarn/bluetooth/001A7DDA7113"), 0700u);
}

// Each packet of a message is taken as one whole bMessage: parsed, reported
// and stored on its own, the file holding the last packet.
TEST_F(BtaMceTest, AMessageOfSeveralPacketsIsStoredAndReportedPerPacket) {
  ready();
  Op op;
  op.detail = 1;
  open(op);
  walk();
  get_rsp(body_pkt(OBX_RSP_OK, msg_listing({{"1240"}}), true));
  take();
  const std::string m = bmsg("Split across", "READ", "MMS", "+4955");
  const size_t cut = m.find("BEGIN:BBODY");
  const std::string first = m.substr(0, cut), second = m.substr(cut);
  get_rsp(body_pkt(OBX_RSP_CONTINUE, first), OBX_RSP_CONTINUE);
  EXPECT_EQ(file(map_dir() + "1240.vcf"), first) << "the first packet is stored as it came";
  get_rsp(body_pkt(OBX_RSP_OK, second, true));
  // The walk counts reports, so the second packet comes as the second item.
  EXPECT_EQ(take(), (Log{"evt 12 {0, #1/1, last 0}", "MCE_GetMsgReq(1240)", "evt 11 {0}",
                         "evt 12 {0, #2/1, last 0}", "evt 12 {0, #0/1, last 1}"}));
  ASSERT_EQ(g_items.size(), 3u);
  // The first packet: its header lines, no message text.
  EXPECT_EQ(g_items[0].type, BTA_MCE_MSG_MMS);
  EXPECT_EQ(g_items[0].field[BTA_MCE_F_SENDER_ADDR], "+4955");
  EXPECT_EQ(g_items[0].read, 1);
  EXPECT_EQ(g_items[0].body, "");
  // The second: the message text; without TYPE it is an EMAIL, and the
  // sender and read flag are the listing's.
  EXPECT_EQ(g_items[1].type, BTA_MCE_MSG_EMAIL);
  EXPECT_EQ(g_items[1].field[BTA_MCE_F_SENDER_ADDR], "+4912345");
  EXPECT_EQ(g_items[1].read, 0);
  EXPECT_EQ(g_items[1].body, "Split across\r\n");
  EXPECT_EQ(g_items[2].last, 1);
  EXPECT_EQ(file(map_dir() + "1240.vcf"), second) << "the file holds the last packet";
}

TEST_F(BtaMceTest, DownloadOneFindsItsHandleOrFails) {
  struct Case {
    const char *what;
    const char *handle;
    uint32_t type;
    Log log;
  } cases[] = {
      {"found", "B2", BTA_MCE_MSG_SMS_GSM, {"evt 10 {0}", "MCE_GetMsgReq(B2)", "evt 11 {0}"}},
      {"wrong type", "B3", BTA_MCE_MSG_SMS_GSM, {"evt 10 {0}", "evt 12 {1, #0/3, last 1}"}},
      {"not listed", "B9", BTA_MCE_MSG_SMS_GSM, {"evt 10 {0}", "evt 12 {1, #0/3, last 1}"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Op op;
    op.detail = 1;
    op.all = 0;
    op.one = 1;
    op.handle = c.handle;
    // A fresh module for each case, because a failed search leaves a session that would block the
    // next open. The total of 3 in the failure events counts the EMAIL entry as well, though its
    // type rules it out.
    fresh_listing(op, msg_listing({{"B1"}, {"B2"}, {"B3", "EMAIL"}}));
    EXPECT_EQ(take(), c.log);
  }
  // The found one is reported once with index 1, then again with the last flag.
  get_rsp(body_pkt(OBX_RSP_OK, bmsg("x"), true));
  g_items.clear();
}

TEST_F(BtaMceTest, OneMessageIsReportedTwiceWithTheSameBuffers) {
  ready();
  Op op;
  op.detail = 1;
  op.all = 0;
  op.one = 1;
  op.handle = "B2";
  open(op);
  walk();
  get_rsp(body_pkt(OBX_RSP_OK, msg_listing({{"B1"}, {"B2"}}), true));
  take();
  get_rsp(body_pkt(OBX_RSP_OK, bmsg("Body"), true));
  // The listing held two entries, but a single download reports a total of 1. The message comes
  // once as an ordinary entry and again to carry the last flag.
  EXPECT_EQ(take(), (Log{"evt 12 {0, #1/1, last 0}", "evt 12 {0, #1/1, last 1}"}));
  // The second report must still find the body, so the buffers may be released only after both
  // reports.
  EXPECT_EQ(g_items[1].body, "Body\r\n");
  EXPECT_TRUE(exists(map_dir() + "B2.vcf"));
}

// Handles from the phone's listing become file names only when safe.
TEST_F(BtaMceTest, UnsafeHandlesAreParsedAndReportedButStoredNowhere) {
  struct Case {
    std::string handle;
    const char *stored;  // NULL: nowhere
  } cases[] = {
      {"../../x", nullptr},          {"a/b", nullptr},
      {"..", nullptr},               {std::string("ab\x01" "c"), nullptr},
      {"", "unknow.vcf"},            {std::string(21, '7'), "777777777777777777777.vcf"},
      // The request carries the first 21 characters, so the message that
      // comes is that one's and is stored under them.
      {std::string(22, '8'), "888888888888888888888.vcf"},
  };
  const std::string sentinel = root_ + "/etc/zarn/bluetooth/001A7DDA7113/MAP/telecom/sentinel";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.handle);
    Op op;
    op.detail = 1;
    fresh_listing(op, msg_listing({{c.handle}}));
    take();
    get_rsp(body_pkt(OBX_RSP_OK, bmsg("Hi"), true));
    ASSERT_FALSE(g_items.empty());
    EXPECT_EQ(g_items[0].body, "Hi\r\n") << "parsed and reported as usual";
    if (c.stored != nullptr) {
      EXPECT_TRUE(exists(map_dir() + c.stored));
      EXPECT_EQ(unlink((map_dir() + c.stored).c_str()), 0);
    }
    g_items.clear();
    take();
  }
  // Nothing but the inbox folder exists under the phone's MAP tree, and
  // nothing beside it.
  EXPECT_FALSE(exists(sentinel));
  EXPECT_FALSE(exists(root_ + "/etc/zarn/bluetooth/001A7DDA7113/MAP/telecom/x"));
  EXPECT_FALSE(exists(root_ + "/etc/zarn/bluetooth/001A7DDA7113/MAP/x"));
  EXPECT_FALSE(exists(map_dir() + "a"));
  EXPECT_EQ(system(("test -z \"$(ls -A '" + map_dir() + "')\"").c_str()), 0) << "an unsafe handle left a file";
}

// A NUL from the phone inside the listing ends neither the listing nor the
// entry holding it, and never makes a file name: the entry whose handle
// holds one is fetched and reported but stored nowhere; the entries after
// it are fetched, reported and stored, their attributes whole.
TEST_F(BtaMceTest, ANulInTheListingIsReadAsTextAndItsHandleStoredNowhere) {
  ready();
  Op op;
  op.detail = 1;
  open(op);
  walk();
  std::string xml = msg_listing({{"N1"}, {"ab@c"}, {"N3"}});
  xml[xml.find('@')] = '\0';
  const size_t subject = xml.find("subject=\"Hi\"", xml.find("N3")) + 10;
  xml[subject] = '\0';
  // Two packets, the first ending just after the handle's NUL.
  const size_t cut = xml.find('\0') + 1;
  get_rsp(body_pkt(OBX_RSP_CONTINUE, xml.substr(0, cut)), OBX_RSP_CONTINUE);
  get_rsp(body_pkt(OBX_RSP_OK, xml.substr(cut), true));
  for (int i = 0; i < 3; ++i) get_rsp(body_pkt(OBX_RSP_OK, bmsg(fmt("m%d", i)), true));
  ASSERT_EQ(g_items.size(), 4u) << "every entry fetched and reported, then the end";
  const char *const handles[3] = {"N1", nullptr, "N3"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_items[i].index, static_cast<int32_t>(i + 1));
    EXPECT_EQ(g_items[i].total, 3);
    EXPECT_EQ(g_items[i].body, fmt("m%zu\r\n", i));
    EXPECT_EQ(g_items[i].last, 0);
    if (handles[i] != nullptr) {
      EXPECT_EQ(g_items[i].field[BTA_MCE_F_HANDLE], handles[i]);
    }
  }
  const std::string &odd = g_items[1].field[BTA_MCE_F_HANDLE];
  EXPECT_EQ(odd.size(), 4u) << "the handle keeps its length";
  EXPECT_EQ(odd.find('\0'), std::string::npos);
  EXPECT_EQ(odd.substr(0, 2), "ab");
  // What follows a NUL inside an entry is still that entry's.
  EXPECT_EQ(g_items[2].field[BTA_MCE_F_SUBJECT].size(), 2u);
  EXPECT_EQ(g_items[2].field[BTA_MCE_F_SENDER_NAME], "Ann");
  EXPECT_EQ(g_items[2].type, BTA_MCE_MSG_SMS_GSM);
  EXPECT_EQ(g_items[3].last, 1);
  EXPECT_EQ(file(map_dir() + "N1.vcf"), bmsg("m0"));
  EXPECT_EQ(file(map_dir() + "N3.vcf"), bmsg("m2"));
  EXPECT_EQ(system(("test \"$(ls -A '" + map_dir() + "' | wc -l)\" -eq 2").c_str()), 0)
      << "the handle holding a NUL left a file";
}

/* ---- Hostile bMessages ---- */

TEST_F(BtaMceTest, HostileBMessagesStayInsideTheirBody) {
  struct Case {
    const char *what;
    std::string msg;
    // Message text is taken only when both END:MSG and END:BMSG lie inside the body; otherwise the
    // text is empty, while TYPE and STATUS are still read. The case with a NUL gives its length,
    // 61, explicitly because a plain literal would end at the NUL, and the parser turns that byte
    // into a space.
    std::string body;
    uint8_t type, read;
  } cases[] = {
      {"no END:MSG", "BEGIN:BMSG\r\nSTATUS:READ\r\nTYPE:MMS\r\nBEGIN:MSG\r\nabc\r\nEND:BMSG\r\n", "", 2, 1},
      {"no END:BMSG", "BEGIN:BMSG\r\nTYPE:MMS\r\nBEGIN:MSG\r\nabc\r\nEND:MSG\r\n", "", 2, 0},
      {"NUL bytes", std::string("BEGIN:BMSG\r\nTYPE:SMS_GSM\r\nBEGIN:MSG\r\na\0b\r\nEND:MSG\r\nEND:BMSG\r\n", 61),
       "a b\r\n", 0, 0},
      // Without TYPE the comparison over length 0 gives EMAIL; without
      // STATUS the listing's read flag stays.
      {"no TYPE, FOLDER or STATUS", "BEGIN:BMSG\r\nBEGIN:MSG\r\nz\r\nEND:MSG\r\nEND:BMSG", "z\r\n", 3, 0},
      // The property search would find TYPE after the body without the copy.
      {"TYPE only past the body", "BEGIN:BMSG\r\nBEGIN:MSG", "", 3, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tBTA_MCE_SCB scb{};
    scb.in_use = 1;
    scb.detail = 1;
    scb.folder = 9;  // an unknown folder: stored nowhere below a folder
    scb.entry.read = 0;
    // These cases call the parser without enabling the module, so the callback that receives the
    // reports is set by hand.
    bta_mce_cb.p_cback = mce_cback;
    // The body lies in a buffer followed by more text, as in a packet.
    std::string buf = c.msg + "\nTYPE:MMS\nSTATUS:READ\nBEGIN:MSG\r\nfar\r\nEND:MSG\r\nEND:BMSG\r\n";
    // Only the size of c.msg is passed, so the complete message appended after it is readable
    // memory but outside the body. A search running too far would return \"far\", type 2 or read
    // 1.
    bta_mce_parse_msg_item(&scb, reinterpret_cast<const uint8_t *>(buf.data()), static_cast<uint16_t>(c.msg.size()));
    ASSERT_EQ(g_items.size(), 2u);
    EXPECT_EQ(g_items[0].body, c.body);
    EXPECT_EQ(g_items[0].type, c.type);
    EXPECT_EQ(g_items[0].read, c.read);
    g_items.clear();
    take();
  }
}

/* ---- The parsers ---- */

TEST_F(BtaMceTest, XmlParserFindsQuotedValues) {
  struct Case {
    const char *text, *name, *value;
  } cases[] = {
      {"a name=\"v1\" b=\"v2\"", "name", "v1"}, {"x=\"\"", "x", ""},       {"name=v1", "name", nullptr},
      {"name=\"open", "name", nullptr},         {"abc", "name", nullptr}, {"k=\"1\" name=\"2\"", "name", "2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    uint16_t len = 99;
    // The result points into the text and is not terminated, so it is usable only together with
    // len. An empty value is a valid pointer with length 0, while null means that the quoted
    // attribute was not found.
    const char *p = xml_parser(c.text, &len, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(p, len), c.value);
    }
  }
  uint16_t len = 0;
  EXPECT_EQ(xml_parser(nullptr, &len, "x"), nullptr);
}

TEST_F(BtaMceTest, BmsgParserTakesLineValuesAndTheMessageText) {
  struct Case {
    const char *text, *name, *value;
  } cases[] = {
      {"X\nTYPE:MMS\r\nY", "TYPE", "MMS"},
      {"X TYPE:MMS\r\nY", "TYPE", nullptr},  // not at a line start
      {"X\nTYPE MMS\r\nTEL:1\r\n", "TYPE", nullptr},  // a line without ':'
      {"X\nTYPE:MMS", "TYPE", nullptr},  // no line end
      {"\nBEGIN:MSG\r\nab\r\nEND:MSG\r\ncd\r\nEND:MSG\r\nEND:BMSG", "BEGIN:MSG", "ab\r\nEND:MSG\r\ncd\r\n"},
      {"\nBEGIN:MSG\r\nab\r\nEND:BMSG\r\nEND:MSG\r\n", "BEGIN:MSG", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no case expects, so the check for 0 proves that the parser writes the
    // length on failure as well.
    uint16_t len = 99;
    // A property must follow a newline and have its colon on the same line. The message text runs
    // to the last END:MSG before END:BMSG, so an END:MSG typed inside a message stays part of it:
    // the fifth case yields \"ab\", that line and \"cd\".
    const char *p = bmsg_parser(c.text, &len, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(len, 0);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(p, len), c.value);
    }
  }
}

TEST_F(BtaMceTest, ListingEntryFilterTakesOnlyWhatLiesInsideTheEntry) {
  struct Case {
    const char *what;
    std::string entry;
    // The type falls back to 4 when it is missing or unknown. Only read=\"no\" gives 0; \"yes\",
    // an empty value and a missing attribute all give 1.
    uint8_t type, read;
    std::string handle, subject;
  } cases[] = {
      {"EMAIL", "<msg handle=\"1\" type=\"EMAIL\" read=\"no\"/>", 3, 0, "1", ""},
      {"MMS", "<msg handle=\"1\" type=\"MMS\" read=\"yes\"/>", 2, 1, "1", ""},
      {"SMS_GSM", "<msg handle=\"1\" type=\"SMS_GSM\"/>", 0, 1, "1", ""},
      {"SMS_CDMA", "<msg handle=\"1\" type=\"SMS_CDMA\" read=\"\"/>", 1, 1, "1", ""},
      {"RSS", "<msg handle=\"1\" type=\"RSS\"/>", 4, 1, "1", ""},
      {"past the end", "<msg handle=\"1\"/><msg subject=\"s\" type=\"MMS\" read=\"no\"/>", 4, 1, "1", ""},
      {"no closing quote", "<msg handle=\"1\" subject=\"s/>", 4, 1, "1", ""},
      {"255", "<msg handle=\"1\" subject=\"" + std::string(255, 's') + "\"/>", 4, 1, "1", std::string(255, 's')},
      {"256", "<msg handle=\"1\" subject=\"" + std::string(256, 's') + "\"/>", 4, 1, "1", std::string(255, 's')},
      {"300", "<msg handle=\"1\" subject=\"" + std::string(300, 's') + "\"/>", 4, 1, "1", std::string(255, 's')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    tBTA_MCE_SCB scb{};
    // The first \"/>\" bounds the entry. In the \"past the end\" case the second element's
    // subject, type and read flag lie behind it and must not be picked up.
    const char *p_end = strstr(c.entry.c_str(), "/>");
    bta_mce_msg_listing_filter(&scb, c.entry.c_str(), p_end);
    EXPECT_EQ(scb.entry.type, c.type);
    EXPECT_EQ(scb.entry.read, c.read);
    const auto &h = scb.entry.field[BTA_MCE_F_HANDLE];
    // A field that was not found may have a null pointer, which std::string must not be given, so
    // an empty literal takes its place.
    EXPECT_EQ(std::string(h.p != nullptr ? h.p : "", h.len), c.handle);
    const auto &s = scb.entry.field[BTA_MCE_F_SUBJECT];
    // Values are cut, not refused: lengths 255, 256 and 300 all come back as 255 characters.
    EXPECT_EQ(std::string(s.p != nullptr ? s.p : "", s.len), c.subject);
  }
}

TEST_F(BtaMceTest, AListingTextOfLongValuesReportsTheirFirst255Bytes) {
  ready();
  open(Op{});
  walk();
  Entry e{"L1"};
  // Takes the 255-byte limit through the whole path, from the listing packet to the application's
  // event, and not only through the filter.
  e.sender = std::string(300, 'n');
  get_rsp(body_pkt(OBX_RSP_OK, msg_listing({e}), true));
  ASSERT_EQ(g_items.size(), 2u);
  EXPECT_EQ(g_items[0].field[BTA_MCE_F_SENDER_NAME], std::string(255, 'n'));
}

TEST_F(BtaMceTest, CleanupFreesTheListingAndTheWalkRestartsOrEnds) {
  ready();
  open(Op{});
  walk();
  get_rsp(body_pkt(OBX_RSP_OK, msg_listing({{"C1"}}), true));
  // The listing text outlives the walk, and is freed by the cleanup request and not by the last
  // report.
  ASSERT_NE(msg_list, nullptr);
  BTA_MceCleanup();
  run();
  EXPECT_EQ(msg_list, nullptr);
  EXPECT_EQ(g_list_search_curr, nullptr);
  take();
  // Called directly with the walk position already cleared: it has to report the end and go idle
  // instead of following a null pointer.
  bta_mce_get_msg(&bta_mce_cb.scb, 0, 0);
  EXPECT_EQ(take(), (Log{"evt 12 {0, #0/0, last 1}"})) << "no walk position ends at once";
  EXPECT_EQ(bta_mce_cb.scb.idle, 1);
}

/* ---- The outgoing bMessage ---- */

std::string expected_bmsg(const std::string &t, const std::string &n) {
  return "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_GSM\r\nFOLDER:telecom/msg/outbox\r\n"
         "BEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nTEL:\r\nEND:VCARD\r\n"
         "BEGIN:BENV\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:\r\nTEL:" +
         n + "\r\nEND:VCARD\r\nBEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:" + std::to_string(t.size() + 16) +
         "\r\nBEGIN:MSG\r\n\r\n" + t + "\r\n\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG";
}

TEST_F(BtaMceTest, APushSendsTheBuiltBMessageByteForByte) {
  struct Case {
    std::string text, number;
    size_t len;
  } cases[] = {
      {"Hello", "12345", 291},
      {std::string(100, 't'), "0049171", 279 + 7 + 100 + 3},
  };
  ready();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    // The message is built before any session exists and waits in the module. The session opened
    // next sends it on reaching the outbox.
    BTA_MceSendMsg(c.text.c_str(), static_cast<uint16_t>(c.text.size()), c.number.c_str(),
                   static_cast<uint16_t>(c.number.size()));
    run();
    open(Op{0, 0, 0, 0});
    walk();
    const Log log = take();
    EXPECT_EQ(log.back(), fmt("MCE_PushMsgReq(%zu, outbox)", c.len));
    EXPECT_EQ(std::string(g_pushed.begin(), g_pushed.end()), expected_bmsg(c.text, c.number));
    g_reg.p_put_rsp(kH, OBX_RSP_OK);
    EXPECT_EQ(take(), (Log{"evt 22 {0}"}));
    // The push answer reports the recipient, so the number has to be kept until the answer
    // arrives.
    EXPECT_EQ(g_number, c.number);
    g_reg.p_conn_state(kH, MCE_STATE_DISCONNECTED);
    take();
  }
}

TEST_F(BtaMceTest, ATooLongTextSendsNothingAndTheNextPushOnlyItsOwn) {
  ready();
  // A message built, then one too long for the builder before the push:
  // the first does not go to the second's number.
  BTA_MceSendMsg("early", 5, "000", 3);
  const std::string too_long(1025, 'y');
  BTA_MceSendMsg(too_long.c_str(), 1025, "999", 3);
  run();
  // Neither text may go out: the second was not built, and the request for it also discarded the
  // first.
  push_sends_nothing();
  // A first message, pushed.
  BTA_MceSendMsg("first", 5, "111", 3);
  run();
  open(Op{0, 0, 0, 0});
  walk();
  // The answer completes the push, and after the disconnect the built message must no longer be
  // available.
  g_reg.p_put_rsp(kH, OBX_RSP_OK);
  g_reg.p_conn_state(kH, MCE_STATE_DISCONNECTED);
  take();
  // A push without a new message: the first is not sent twice.
  push_sends_nothing();
  // 1025 bytes: nothing is built, so nothing goes to the new number.
  const std::string long_text(1025, 'x');
  BTA_MceSendMsg(long_text.c_str(), 1025, "222", 3);
  run();
  g_pushed.clear();
  open(Op{0, 0, 0, 0});
  walk();
  Log log = take();
  EXPECT_EQ(log.back(), "evt 22 {1}");
  EXPECT_TRUE(g_pushed.empty());
  // A push after it without building sends nothing either: the buffer was
  // emptied after the first push.
  g_reg.p_conn_state(kH, MCE_STATE_DISCONNECTED);
  BTA_MceSendMsg("third", 5, "333", 3);
  run();
  open(Op{0, 0, 0, 0});
  walk();
  // The failed attempt leaves nothing behind: a new message is built and sent in full, with its
  // own number.
  EXPECT_EQ(std::string(g_pushed.begin(), g_pushed.end()), expected_bmsg("third", "333"));
}

TEST_F(BtaMceTest, PushAnswersCarryTheNumberAlwaysTerminated) {
  struct Case {
    uint8_t rsp;
    const char *evt;
    // A success or Continue answer carries the whole 100-digit number, while a refusal carries
    // only its first 21 digits. Both must be terminated at that length.
    size_t number_len;
  } cases[] = {{OBX_RSP_OK, "evt 22 {0}", 100}, {OBX_RSP_CONTINUE, "evt 22 {5}", 100}, {0xC3, "evt 22 {6}", 21}};
  ready();
  const std::string number(100, '9');
  for (const auto &c : cases) {
    SCOPED_TRACE(c.evt);
    BTA_MceSendMsg("Hello", 5, number.c_str(), 100);
    run();
    open(Op{0, 0, 0, 0});
    walk();
    take();
    g_reg.p_put_rsp(kH, c.rsp);
    EXPECT_EQ(take(), (Log{c.evt}));
    EXPECT_EQ(g_number, std::string(c.number_len, '9'));
    g_reg.p_conn_state(kH, MCE_STATE_DISCONNECTED);
    take();
  }
}

/* ---- Delete, read status, notification ---- */

TEST_F(BtaMceTest, DeleteAndReadStatusAnswersCarryTheHandle) {
  // Declared outside the table because the first case keeps a pointer to its characters; a
  // temporary would be gone by the time open() runs.
  const std::string h21(21, 'h');
  struct Case {
    Op op;
    const char *req;
    uint8_t rsp;
    std::string evt;
  } cases[] = {
      {{0, 0, 0, 0, h21.c_str(), 0, 0, 1, 0, 0}, "MCE_SetMsgStatusReq(hhhhhhhhhhhhhhhhhhhhh, 1, 1)", OBX_RSP_OK,
       "evt 23 {0, " + h21 + "}"},
      {{0, 0, 0, 0, "12", 0, 0, 0, 1, 1}, "MCE_SetMsgStatusReq(12, 0, 1)", OBX_RSP_CONTINUE, "evt 24 {5, 12}"},
      {{0, 0, 0, 0, "12", 0, 0, 1, 0, 0}, "MCE_SetMsgStatusReq(12, 1, 1)", 0xC0, "evt 23 {6, 12}"},
  };
  ready();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.req);
    open(c.op);
    walk();
    // The two operations share one request and differ in the middle argument: 1 for a delete, 0
    // for the read status. The event differs too, 23 against 24.
    EXPECT_EQ(take().back(), c.req);
    // Push, status and notification answers arrive through this same callback, so the event
    // depends on which request the session has outstanding.
    g_reg.p_put_rsp(kH, c.rsp);
    EXPECT_EQ(take(), (Log{c.evt}));
    g_reg.p_conn_state(kH, MCE_STATE_DISCONNECTED);
    take();
  }
}

TEST_F(BtaMceTest, NotificationAndConnectionEvents) {
  ready();
  open(Op{0, 0, 0, 0, nullptr, 0, 1});
  take();
  BTA_MceRegNotification(kH, 1);
  run();
  g_reg.p_put_rsp(kH, OBX_RSP_OK);
  obx_evt_param_t param{};
  memcpy(param.conn.peer_addr, kPhone, BD_ADDR_LEN);
  g_reg.p_mns_conn_state(0x01, MCE_STATE_MNS_CONNECTED, param);
  g_reg.p_mns_disconn(0x01);
  EXPECT_EQ(take(), (Log{"MCE_SetNotificationRegistrationReq(1)", "evt 13 {0, state 0, reason 0}",
                         "evt 13 {0, state 4, reason 0}", "evt 21 {0}"}));
  // Events for another handle are dropped, each with its log line.
  {
    qxtest::LogCapture log;
    struct Foreign {
      std::function<void()> event;
      const char *line;
    } foreign[] = {
        {[] { g_reg.p_put_rsp(0x99, OBX_RSP_OK); }, "bta_mce_put_rsp_cback's handle is null"},
        {[] { g_reg.p_timeout(0x99); }, "bta_mce_timeout_cback's p_scb is null"},
        {[] { g_reg.p_conn_state(0x99, MCE_STATE_DISCONNECTED); }, "bta_mce_conn_state_cback's p_scb is null"},
        {[] { g_reg.p_setpath_rsp(0x99, OBX_RSP_OK); }, "bta_mce_set_path_cback's p_scb is null"},
        {[] { g_reg.p_get_rsp(0x99, OBX_RSP_OK, body_pkt(OBX_RSP_OK, "<x/>", true)); }, "bta_mce_get_rsp_cback's handle is null"},
        {[] { g_reg.p_abort_rsp(0x99); }, "bta_mce_abort_ind_cback's p_scb is null"},
    };
    for (const auto &f : foreign) {
      SCOPED_TRACE(f.line);
      log.clear();
      f.event();
      run();
      EXPECT_TRUE(take().empty());
      EXPECT_EQ(log.count(f.line), 1u) << log.dump();
    }
  }
  // A time-out counts only while a request is outstanding.
  g_reg.p_timeout(kH);
  BTA_MceChgToRootDir(kH, nullptr);
  run();
  g_reg.p_timeout(kH);
  EXPECT_EQ(take(), (Log{"MCE_SetFolderReq(NULL)", "evt 20 {1}"}));
  // A disconnect with the request outstanding: reason 5.
  BTA_MceDisconnect(kH);
  run();
  g_reg.p_conn_state(kH, MCE_STATE_DISCONNECTED);
  EXPECT_EQ(take(), (Log{"MCE_DisconnReq", "evt 14 {0, state 0, reason 2}", "evt 15 {0, state 0, reason 5}",
                         "MNS_Unregister"}));
  EXPECT_EQ(bta_mce_cb.scb.in_use, 0);
}

TEST_F(BtaMceTest, AnInterruptStopsAtTheNextCompletion) {
  ready();
  Op op;
  op.detail = 1;
  open(op);
  walk();
  get_rsp(body_pkt(OBX_RSP_OK, msg_listing({{"I1"}, {"I2"}}), true));
  take();
  // The interrupt does not abort the transfer in flight. I1 is still received and reported, and
  // then event 18 takes the place of the request for I2.
  BTA_MceInterrupt(kH);
  run();
  get_rsp(body_pkt(OBX_RSP_OK, bmsg("a"), true));
  EXPECT_EQ(take(), (Log{"evt 12 {0, #1/2, last 0}", "evt 18 {0}"})) << "no second message is fetched";
}

/* ---- Ends a session must survive ---- */

TEST_F(BtaMceTest, ACleanupDuringADownloadLeavesNoEntryIntoTheFreedListing) {
  ready();
  Op op;
  op.detail = 1;
  open(op);
  walk();
  get_rsp(body_pkt(OBX_RSP_OK, msg_listing({{"U1"}, {"U2"}}), true));
  // Confirms that the request for U1 is outstanding, so the cleanup falls between a request and
  // its answer.
  EXPECT_EQ(take().back(), "evt 11 {0}");
  // Frees the listing that the current entry's fields point into, so those fields must be cleared
  // along with it.
  BTA_MceCleanup();
  run();
  // The answer arrives after the listing text is gone: nothing of the old
  // entry is read (the sanitizer sees any read of the freed text).
  get_rsp(body_pkt(OBX_RSP_OK, bmsg("late"), true));
  ASSERT_FALSE(g_items.empty());
  EXPECT_EQ(g_items[0].field[BTA_MCE_F_HANDLE], "");
  EXPECT_EQ(g_items[0].field[BTA_MCE_F_SENDER_NAME], "");
  EXPECT_EQ(g_items.back().last, 1) << "the walk ends";
  EXPECT_FALSE(exists(map_dir() + "U1.vcf"));
}

TEST_F(BtaMceTest, AListingEndedByAnOkWithoutBodyIsStillReportedAndWalked) {
  ready();
  open(Op{});
  walk();
  take();
  const std::string xml = msg_listing({{"B1"}, {"B2"}});
  const size_t cut = xml.size() / 2;
  get_rsp(body_pkt(OBX_RSP_CONTINUE, xml.substr(0, cut)), OBX_RSP_CONTINUE);
  get_rsp(body_pkt(OBX_RSP_CONTINUE, xml.substr(cut)), OBX_RSP_CONTINUE);
  // Both Continue packets together hold the full listing, and this OK adds no data. The parse has
  // to be triggered by the end of the transfer, not by the presence of a body.
  get_rsp(rsp_pkt(OBX_RSP_OK, {}));
  EXPECT_EQ(take(), (Log{"evt 10 {0}", "MCE_GetMsgListingReq(NULL, 500)", "evt 9 {0}", "evt 10 {0}",
                         "MCE_GetMsgListingReq(NULL, 500)", "evt 9 {0}", "evt 10 {0}", "evt 12 {0, #1/2, last 0}",
                         "evt 12 {0, #2/2, last 0}", "evt 12 {0, #0/2, last 1}"}));
  // An empty listing answered by a bare OK ends at once with the last flag.
  fresh_listing(Op{}, "");
  get_rsp(rsp_pkt(OBX_RSP_OK, {}));
  EXPECT_EQ(take().back(), "evt 12 {0, #0/0, last 1}");
}

TEST_F(BtaMceTest, AnEmptyMessageDoesNotStopADownloadAll) {
  ready();
  Op op;
  op.detail = 1;
  open(op);
  walk();
  get_rsp(body_pkt(OBX_RSP_OK, msg_listing({{"E1"}, {"E2"}}), true));
  take();
  // A success with nothing in it. The download must move on to E2 instead of waiting or ending
  // early.
  get_rsp(body_pkt(OBX_RSP_OK, "", true));
  const Log log = take();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "evt 11 {0}") << "the next message is asked for";
  EXPECT_NE(std::find(log.begin(), log.end(), "MCE_GetMsgReq(E2)"), log.end());
  get_rsp(body_pkt(OBX_RSP_OK, bmsg("second"), true));
  // The total stays 2, so the empty message still counts as one of the listed entries.
  EXPECT_EQ(take().back(), "evt 12 {0, #0/2, last 1}");
}

TEST_F(BtaMceTest, AMessageLeftByADroppedSessionIsNeverPushedLater) {
  ready();
  struct Case {
    const char *name;
    bool connect_fails;
  } cases[] = {{"the link drops before the push", false}, {"the connection cannot start", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BTA_MceSendMsg("stale", 5, "444", 3);
    run();
    if (c.connect_fails) {
      // Makes the core refuse the connect call. The variable is shared, so it is restored at once
      // to let the next session connect.
      g_result = MCE_FAIL;
      open(Op{0, 0, 0, 0});
      g_result = MCE_SUCCESS;
      EXPECT_EQ(take().back(), "evt 2 {1}");
    } else {
      open(Op{0, 0, 0, 0});
      // The link goes down before the walk reaches the outbox, so the message was built but never
      // sent. It has to be dropped with the session.
      g_reg.p_conn_state(kH, MCE_STATE_DISCONNECTED);
      take();
    }
    // A later push session without a message of its own sends nothing,
    // and its answer names no number.
    push_sends_nothing();
    // The number must be forgotten along with the message, or the failure would be reported
    // against the old recipient.
    EXPECT_EQ(g_number, "");
  }
}

/* ---- Event reports ---- */

TEST_F(BtaMceTest, EventReportsAreParsedInsideTheirBody) {
  using qxtest::obex::body_hdr;
  struct Case {
    const char *what;
    std::string body;
    bool has_body;
    Log log;
  } cases[] = {
      {"sending success", "<event type=\"SendingSuccess\" handle=\"20\" folder=\"TELECOM/MSG/SENT\" msg_type=\"SMS_GSM\"/>",
       true, {"Mce_PutRsp(1)", "evt 19 {20, 0, 1, 3}"}},
      {"new message", "<event type=\"NewMessage\" handle=\"21\" folder=\"telecom/msg/inbox\" msg_type=\"MMS\"/>", true,
       {"Mce_PutRsp(1)", "evt 19 {21, 2, 0, 1}"}},
      {"30-char handle", "<event type=\"NewMessage\" handle=\"" + std::string(30, 'q') +
                              "\" folder=\"TELECOM/MSG/INBOX\" msg_type=\"EMAIL\"/>",
       true, {"Mce_PutRsp(1)", "evt 19 {" + std::string(21, 'q') + ", 3, 0, 1}"}},
      {"no handle", "<event type=\"MemoryFull\"/>", true, {"Mce_PutRsp(1)", "evt 19 {, 0, 0, 6}"}},
      {"unknown folder", "<event type=\"NewMessage\" handle=\"1\" folder=\"TELECOM/X\" msg_type=\"MMS\"/>", true,
       {"Mce_PutRsp(1)"}},
      {"unknown type", "<event type=\"Odd\" handle=\"1\" folder=\"TELECOM/MSG/INBOX\"/>", true, {"Mce_PutRsp(1)"}},
      // Only an attribute named "type" gives the report type, not one whose
      // name merely ends in it.
      {"msgtype before type",
       "<event msgtype=\"SendingFailure\" type=\"NewMessage\" handle=\"22\" folder=\"TELECOM/MSG/INBOX\" "
       "msg_type=\"MMS\"/>",
       true, {"Mce_PutRsp(1)", "evt 19 {22, 2, 0, 1}"}},
      {"empty body", "", true, {"Mce_PutRsp(0)"}},
      {"no body", "", false, {"Mce_PutRsp(0)"}},
      // The type lies only past the body: not found.
      {"type past the body", "<event handle=\"1\" folder=\"TELECOM/MSG/INBOX\"", true, {"Mce_PutRsp(1)"}},
  };
  enable();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // What follows the body in the packet, with no NUL in its way: a type
    // the parse must not see.
    std::string tail = " type=\"NewMessage\" folder=\"TELECOM/MSG/INBOX\"/>";
    tail.resize(300, ' ');
    const Bytes who = qxtest::obex::hdr(qxtest::obex::kWho, text(tail));
    obx_packet_t *p = put_pkt(c.has_body ? qxtest::obex::cat({body_hdr(text(c.body), true), who}) : Bytes{});
    g_reg.p_event_report(0x01, p);
    EXPECT_EQ(take(), c.log);
  }
}

}  // namespace
}  // namespace mcetest
