// ctest: TIMEOUT=300 WRAP=bte_main_hci_send,btu_hcif_process_event,obx_cl_proc_pkt,GKI_freebuf,SDP_ServiceSearchAttributeRequest
// ctest: WRAP=bta_fs_co_write
// The phonebook client on the air against the scripted controller: the
// real module on the stack task with the system manager, OBEX, RFCOMM,
// L2CAP and the file call-outs, against a remote device whose RFCOMM peer
// plays the phone with OBEX answers the test writes. Hostile answers to a
// phonebook GET (application parameters of wrong widths or past their
// header, a Body running past the packet, answers without body) are read
// no further than the bytes that came: every answer has the rest of its
// buffer poisoned for AddressSanitizer until it is freed. The service
// search is answered by the test (the record's channel); every pool ends
// at its baseline and what the stack sent decodes as OBEX.
#include <algorithm>
#include <string>
#include <vector>

#include "bta_fs_ci.h"
#include "ftc_events.h"
#include "bta_ft_api.h"
#include "bta_ftc_int.h"
#include "bta_sys.h"
#include "bta_sys_int.h"
#include "obx_api.h"
#include "obx_cb.h"
#include "obx_packets.h"
#include "obx_rfc_air_world.h"
#include "sdp_api.h"
#include "sdp_int.h"
#include "text_format.h"

namespace {
int g_searches = 0;  // stack task
// The room left on a small filesystem (negative: no limit): a write that
// does not fit fails as a full filesystem's does.
long g_room = -1;  // stack task
}  // namespace

// Every whole answer is out of bounds past its bytes until it is freed.
QXTEST_OBX_ANSWER_POISON_WRAPS()

extern "C" {
void __real_bta_fs_co_write(int fd, const uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
void __wrap_bta_fs_co_write(int fd, const uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id) {
  if (g_room >= 0 && nbytes > g_room) {
    bta_fs_ci_write(fd, BTA_FS_CO_ENOSPACE, evt);
    return;
  }
  if (g_room >= 0) g_room -= nbytes;
  __real_bta_fs_co_write(fd, p_buf, nbytes, evt, ssn, app_id);
}
// The search is the test's to answer.
bool __wrap_SDP_ServiceSearchAttributeRequest(const BD_ADDR, tSDP_DISC_DB *, tSDP_DISC_DONE_CBACK *) {
  ++g_searches;
  return true;
}
}

namespace rfcair {
namespace {

using S = std::vector<std::string>;
using qxtest::fmt;
namespace ob = qxtest::obex;

constexpr uint8_t kScn = 9;
constexpr uint8_t kDlci = kScn * 2;
constexpr uint16_t kPeerObexMtu = 0x0400;

using qxtest::ftcev::g_events;
using qxtest::ftcev::g_pb_data;

std::string read_file(const std::string &path) { return qxtest::file_text(path); }
bool exists(const std::string &path) { return qxtest::path_exists(path); }

const Bytes kConnectOk =
    ob::connect_rsp(0xA0, kPeerObexMtu, ob::cat({ob::conn_id_hdr(1), ob::hdr(ob::kWho, ob::kPbapTarget)}));

class FtcAirTest : public ObxRfcAirWorld {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ObxRfcAirWorld::SetUp());
    obex_on(kDlci);
    run([] {
      sdp_init();
      OBX_Init();
      bta_sys_init();
      g_events.clear();
      g_pb_data.clear();
      g_searches = 0;
    });
    rig_.dispatch_app_messages();
    run([] { BTA_FtcEnable(qxtest::ftcev::on_event, 3); });
    flush();
    ASSERT_EQ(events(), S{"ENABLE"});
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    flush();
    run([] {
      for (const obx_client_cb_t &cb : obx_cb.clients) EXPECT_EQ(cb.ll.handle, 0) << "a client is left";
      BTA_FtcDisable();
    });
    flush();
    ObxRfcAirWorld::TearDown();
  }

  S events() {
    flush();
    S out;
    run([&] { out.swap(g_events); });
    return out;
  }

  // Open with the search answered by the record's channel; the session's
  // CONNECT answered with kConnectOk.
  void opened() {
    run([] { BTA_FtcOpen(kPeer, 0, BTA_FTC_SERVICE_MASK_PBAP, 0, 0); });
    flush();
    run([] {
      EXPECT_EQ(g_searches, 1);
      qxtest::ftcev::post_search_result(kScn, 0, 0x0100);
    });
    ASSERT_NO_FATAL_FAILURE(peer_takes_our_link(kDlci, 1000, 500));
    const Bytes connect = request();
    ASSERT_FALSE(connect.empty());
    EXPECT_EQ(connect[0], 0x80);
    answer(kConnectOk);
    ASSERT_EQ(events(), S{fmt("OPEN %d 0x0100", BTA_FTC_SERVICE_ID_PBAP)});
  }
  // The client closes: DISCONNECT answered, the link and the multiplexer go.
  void closes() {
    run([] { BTA_FtcClose(); });
    const Bytes req = request();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0], 0x81);
    answer(ob::pkt(0xA0, {}));
    ASSERT_NO_FATAL_FAILURE(link_closes(kDlci));
    const S got = events();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), fmt("EVT %d 0", BTA_FTC_CLOSE_EVT));
  }
  // A phonebook GET of the whole object to `path`; its first request.
  Bytes get(const std::string &path) {
    run([&] { BTA_FtcGetPhoneBook(path.c_str(), "telecom/pb.vcf", 0, 0, 0xFFFF, 0); });
    return request();
  }

  qxtest::TempDir dir_;
};

Bytes app(const Bytes &items) { return ob::hdr(ob::kAppParams, items); }
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One hostile or unusual answer to the first GET of an object (its
// parameters last, so that a reader past them is past the packet), and what
// follows: the events, whether the client asks on with another GET (then
// answered by a final End of Body "Z"), the file at the end.
struct Row {
  const char *name;
  Bytes first;     // the phone's first answer, whole
  S events;        // up to the completion
  bool next_get;   // a second GET follows the first answer
  std::string file;  // what the file holds
  bool kept;         // the file is there at the end
};

std::vector<Row> rows() {
  const std::string pd = fmt("PB_DATA %d", 1), pr = fmt("PROGRESS %d", 1);
  const std::string done = fmt("EVT %d 0", BTA_FTC_GETFILE_EVT);
  const std::string failed = fmt("EVT %d %d", BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL);
  // A Body header whose length runs 10 bytes past the packet.
  Bytes past_body = ob::pkt(0x90, {ob::kBody, 0x00, 0x10, 'a', 'b', 'c'});
  return {
      {"size of 1 byte, missed calls of 2",
       ob::pkt(0xA0, ob::cat({ob::body_hdr(text("A"), true), app({0x08, 0x01, 0x07, 0x09, 0x02, 0x01, 0x02})})),
       {pd, pr, done}, false, "A", true},
      {"size of 3 bytes, then one of 2",
       ob::pkt(0xA0, ob::cat({ob::body_hdr(text("B"), true), app({0x08, 0x03, 0x00, 0x01, 0x02, 0x08, 0x02, 0x01, 0x2C})})),
       {"PHONEBOOK 300 1 0 0", pd, pr, done}, false, "B", true},
      {"an item running past the header",
       ob::pkt(0xA0, ob::cat({ob::body_hdr(text("C"), true), app({0x08, 0x02, 0x00, 0x05, 0x09, 0x05, 0x01})})),
       {"PHONEBOOK 5 1 0 0", pd, pr, done}, false, "C", true},
      {"the first item running past the header",
       ob::pkt(0xA0, ob::cat({ob::body_hdr(text("D"), true), app({0x08, 0x04, 0x00, 0x05})})),
       {pd, pr, done}, false, "D", true},
      {"an item's tag alone at the end",
       ob::pkt(0xA0, ob::cat({ob::body_hdr(text("E"), true), app({0x09, 0x01, 0x03, 0x08})})),
       {pd, pr, done}, false, "E", true},
      // A body that does not fit in its answer, final or not: the object's
      // data is lost, so the GET fails and its file goes.
      {"a Body running past the packet", past_body, {failed}, false, "", false},
      {"a Body running past a final answer's packet", ob::pkt(0xA0, {ob::kBody, 0x00, 0x10, 'a', 'b', 'c'}),
       {failed}, false, "", false},
      {"a Body that fits, then an End of Body running past a final answer's packet",
       ob::pkt(0xA0, ob::cat({ob::body_hdr(text("x")), Bytes{0x49, 0x00, 0x09, 'a'}})), {failed}, false, "", false},
      {"an End of Body running past a final answer's packet",
       ob::pkt(0xA0, ob::cat({app({0x08, 0x02, 0x00, 0x05}), Bytes{0x49, 0x00, 0x09, 'a'}})),
       {"PHONEBOOK 5 1 0 0", failed}, false, "", false},
      {"a non-final answer without body", ob::pkt(0x90, {}), {pd, pr, done}, true, "Z", true},
      {"a final answer without body", ob::pkt(0xA0, {}), {done}, false, "", true},
  };
}

// Each row on one session, one object after another: nothing is read past
// an answer's bytes, each object completes once, a good object follows.
TEST_F(FtcAirTest, HostileAnswersToAPhonebookGetAreReadOnlyWithinTheirBytes) {
  ASSERT_NO_FATAL_FAILURE(opened());
  int n = 0;
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_.path() + fmt("/pb%d.vcf", n++);
    const Bytes req = get(path);
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0], 0x83) << "a final GET";
    g_pb_data.clear();
    answer(row.first);
    if (row.next_get) {
      const Bytes next = request();
      ASSERT_FALSE(next.empty()) << "no next GET";
      EXPECT_EQ(next[0], 0x83);
      answer(ob::pkt(0xA0, ob::body_hdr(text("Z"), true)));
    }
    EXPECT_EQ(events(), row.events);
    EXPECT_EQ(exists(path), row.kept);
    if (row.kept) {
      EXPECT_EQ(read_file(path), row.file);
    }
    const S nothing = sent(0);
    EXPECT_EQ(nothing, S{}) << "nothing more goes";
  }
  // The session still serves a whole object.
  const std::string path = dir_.path() + "/good.vcf";
  ASSERT_FALSE(get(path).empty());
  answer(ob::pkt(0x90, ob::body_hdr(text("BEGIN:VCARD\r\n"))));
  ASSERT_FALSE(request().empty());
  answer(ob::pkt(0xA0, ob::body_hdr(text("END:VCARD\r\n"), true)));
  EXPECT_EQ(events(), (S{"PB_DATA 13", "PROGRESS 13", "PB_DATA 11", "PROGRESS 11", fmt("EVT %d 0", BTA_FTC_GETFILE_EVT)}));
  EXPECT_EQ(read_file(path), "BEGIN:VCARD\r\nEND:VCARD\r\n");
  ASSERT_NO_FATAL_FAILURE(closes());
}

// An object that never ends, on a filesystem with room for 20 kB: the
// bodies are written until one no longer fits, then the GET ends with
// status 1 and its file is deleted.
TEST_F(FtcAirTest, AnObjectWithoutEndOnASmallFilesystemEndsWithStatusOneAndNoFile) {
  ASSERT_NO_FATAL_FAILURE(opened());
  run([] { g_room = 20000; });
  const std::string path = dir_.path() + "/endless.vcf";
  ASSERT_FALSE(get(path).empty());
  const Bytes body(300, 'v');
  int bodies = 0;
  S got;
  while (bodies < 1000) {
    answer(ob::pkt(0x90, ob::body_hdr(body)));
    ++bodies;
    const S now = events();
    got.insert(got.end(), now.begin(), now.end());
    if (!got.empty() && got.back().rfind("EVT ", 0) == 0) break;
    ASSERT_FALSE(request().empty()) << "no next GET after body " << bodies;
  }
  run([] { g_room = -1; });
  EXPECT_EQ(bodies, 20000 / 300 + 1) << "every body that fits is written";
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), fmt("EVT %d %d", BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL));
  EXPECT_EQ(std::count(got.begin(), got.end(), fmt("PROGRESS %d", 300)), 20000 / 300);
  EXPECT_FALSE(exists(path)) << "the partial file is deleted";
  // The phone's GET was left open: the close takes the link down at once.
  run([] { BTA_FtcClose(); });
  ASSERT_NO_FATAL_FAILURE(link_closes(kDlci));
  const S closed = events();
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.back(), fmt("EVT %d 0", BTA_FTC_CLOSE_EVT));
}

// The phone withholds its answer to a GET in the middle of an object: after
// OBEX's 40-s time-out (the ticks injected) the GET completes as aborted,
// its file is deleted, the link goes and the session closes with reason 10.
TEST_F(FtcAirTest, AnAnswerWithheldDuringAGetClosesAtTheObexTimeOut) {
  ASSERT_NO_FATAL_FAILURE(opened());
  const std::string path = dir_.path() + "/pb.vcf";
  ASSERT_FALSE(get(path).empty());
  answer(ob::pkt(0x90, ob::body_hdr(text("BEGIN:VCARD\r\n"))));
  ASSERT_FALSE(request().empty()) << "no second GET";
  EXPECT_EQ(events(), (S{"PB_DATA 13", "PROGRESS 13"}));
  rig_.advance_main_list(39);
  EXPECT_EQ(events(), S{}) << "nothing before the time-out";
  EXPECT_TRUE(exists(path));
  rig_.advance_main_list(2);
  ASSERT_NO_FATAL_FAILURE(link_closes(kDlci));
  EXPECT_EQ(events(), (S{fmt("EVT %d %d", BTA_FTC_GETFILE_EVT, BTA_FTC_ABORTED),
                         fmt("EVT %d %d", BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_OBX_TIMEOUT)}));
  EXPECT_FALSE(exists(path));
}

}  // namespace
}  // namespace rfcair
