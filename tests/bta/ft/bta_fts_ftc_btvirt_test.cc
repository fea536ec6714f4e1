// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// The file transfer server against the file-transfer client between whole
// stacks on btvirt, each in a process of its own: the phone's server on a
// temporary root (names that need escaping, UTF-8 names, more entries than
// one listing response holds), the device's client driven through its API.
// Over an ERTM channel the client finds by the record, and over RFCOMM:
// listings read back as XML, folders changed into, up and to the root, a
// folder made, files put (truncating one of the same name, and one stored
// under the name the user gave) and got, a file and a folder with content
// deleted, each write behind its access request; refusals; copy, move and
// permissions; authentication with a realm; the server closing the session;
// a disable during a put giving back its security records, channel, UUID
// and record. With three stacks, a second device finds no free session while
// the first is served, and is served once it leaves. Every pool of every
// stack comes back to its baseline, and tshark decodes the OBEX packets in
// every log without a problem.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bta_ft_api.h"
#include "btsnoop_check.h"
#include "fcr_log_check.h"
#include "folder_listing.h"
#include "fts_test_calls.h"
#include "obx_btvirt_world.h"
#include "obx_packets.h"
#include "sdp_search_calls.h"
#include "stack_notes.h"
#include "temp_dir.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;
using obex::cat;

// ---- The device's client, in its process ----

// The listing being received, and the last one whose final part came.
std::string g_listing_parts;
std::string g_listing;

void on_ftp(tBTA_FTC_EVT event, tBTA_FTC *p) {
  char line[160];
  switch (event) {
    case BTA_FTC_ENABLE_EVT: snprintf(line, sizeof(line), "ftc enable"); break;
    case BTA_FTC_OPEN_EVT: snprintf(line, sizeof(line), "ftc open %d", p->open.service); break;
    case BTA_FTC_AUTH_EVT:
      snprintf(line, sizeof(line), "ftc auth %.*s %d %d", p->auth.realm_len,
               p->auth.p_realm != nullptr ? reinterpret_cast<const char *>(p->auth.p_realm) : "", p->auth.realm_charset,
               p->auth.userid_required);
      break;
    case BTA_FTC_PROGRESS_EVT: snprintf(line, sizeof(line), "ftc progress"); break;
    case BTA_FTC_LIST_EVT:
      if (p->list.status == BTA_FTC_OK && p->list.data != nullptr) {
        g_listing_parts.append(reinterpret_cast<const char *>(p->list.data), p->list.len);
        // Each response before the last carries whole lines.
        if (!p->list.final && p->list.len > 0 && p->list.data[p->list.len - 1] != '\n') note("ftc list line split");
      }
      if (!p->list.final && p->list.status == BTA_FTC_OK) {
        snprintf(line, sizeof(line), "ftc list part");
        break;
      }
      g_listing = g_listing_parts;
      g_listing_parts.clear();
      snprintf(line, sizeof(line), "ftc list %d", p->list.status);
      break;
    default: snprintf(line, sizeof(line), "ftc %d %d", event, p->status); break;
  }
  note(line);
}

std::string text_arg(const Bytes &args, size_t from = 0) { return std::string(args.begin() + static_cast<long>(from), args.end()); }

// args: peer(6) -> 1: the client enabled and opening the peer's folder
// browsing service.
QXTEST_STACK_CALL(ftp_open) {
  BD_ADDR peer;
  memcpy(peer, args.data(), 6);
  BTA_FtcEnable(on_ftp, 0);
  BTA_FtcOpen(peer, 0x12, BTA_FTC_SERVICE_MASK_FTP, 0, 0);
  return Bytes{1};
}
// -> the last complete listing
QXTEST_STACK_CALL(ftp_listing) { return Bytes(g_listing.begin(), g_listing.end()); }
// args: folder
QXTEST_STACK_CALL(ftp_list) {
  BTA_FtcListDir(text_arg(args).c_str());
  return Bytes{1};
}
// args: flag(1) folder
QXTEST_STACK_CALL(ftp_chdir) {
  BTA_FtcChDir(text_arg(args, 1).c_str(), args.at(0));
  return Bytes{1};
}
QXTEST_STACK_CALL(ftp_mkdir) {
  BTA_FtcMkDir(text_arg(args).c_str());
  return Bytes{1};
}
QXTEST_STACK_CALL(ftp_remove) {
  BTA_FtcRemove(text_arg(args).c_str());
  return Bytes{1};
}
// args: local path
QXTEST_STACK_CALL(ftp_put) {
  BTA_FtcPutFile(text_arg(args).c_str(), nullptr);
  return Bytes{1};
}
// args: local path NUL remote name
QXTEST_STACK_CALL(ftp_get) {
  const std::string all = text_arg(args);
  const size_t nul = all.find('\0');
  BTA_FtcGetFile(all.substr(0, nul).c_str(), all.substr(nul + 1).c_str());
  return Bytes{1};
}
// args: action(1: 0 copy, 1 move, 2 permissions) source NUL destination
QXTEST_STACK_CALL(ftp_action) {
  const std::string all = text_arg(args, 1);
  const size_t nul = all.find('\0');
  const std::string src = all.substr(0, nul), dest = all.substr(nul + 1);
  if (args.at(0) == 0) BTA_FtcCopyFile(src.c_str(), dest.c_str());
  else if (args.at(0) == 1) BTA_FtcMoveFile(src.c_str(), dest.c_str());
  else BTA_FtcSetPermission(src.c_str(), 1, 1, 1);
  return Bytes{1};
}
QXTEST_STACK_CALL(ftp_auth) {
  BTA_FtcAuthRsp(text_arg(args).c_str(), nullptr);
  return Bytes{1};
}
QXTEST_STACK_CALL(ftp_close) {
  BTA_FtcClose();
  return Bytes{1};
}
QXTEST_STACK_CALL(ftp_disable) {
  BTA_FtcDisable();
  return Bytes{1};
}

// ---- The test's side ----

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string made_text(size_t size, uint8_t seed) {
  const Bytes b = made_object(size, seed);
  return std::string(b.begin(), b.end());
}

// The names in a folder of the local file system.
Listed folder_of(const std::string &path) {
  Listed out;
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return out;
  while (const dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (stat((path + "/" + n).c_str(), &st) != 0) continue;
    (S_ISDIR(st.st_mode) ? out.folders : out.files).insert(n);
  }
  closedir(d);
  return out;
}

// One device's client against the server of a phone.
class FtpPeer {
 public:
  FtpPeer(RemoteStack &dev) : dev_(dev) {}
  bool noted(const std::string &line, uint8_t times = 1, std::chrono::seconds limit = 60s) {
    return dev_.wait_for("notes_count", text(line), Bytes{times}, limit);
  }
  uint8_t count(const std::string &prefix) {
    const auto r = dev_.call("notes_count_prefix", text(prefix));
    return r && !r->empty() ? (*r)[0] : 0;
  }
  std::string notes() {
    const auto r = dev_.call("notes_all");
    return r ? std::string(r->begin(), r->end()) : "";
  }
  void clear() { dev_.call("notes_clear"); }
  // The next listing the client reports, read back.
  Listed listing(std::string *xml = nullptr) {
    EXPECT_TRUE(noted("ftc list 0")) << notes();
    const auto r = dev_.call("ftp_listing");
    const std::string s = r ? std::string(r->begin(), r->end()) : "";
    if (xml != nullptr) *xml = s;
    return parse_listing(s);
  }
  // Runs `call` with `args` and waits for the event line `done`, after
  // forgetting every line before.
  void run(const char *call, const Bytes &args, const std::string &done) {
    clear();
    ASSERT_EQ(dev_.call(call, args), Bytes{1});
    ASSERT_TRUE(noted(done)) << call << ": " << notes();
  }

 private:
  RemoteStack &dev_;
};

bool same_names(const Listed &got, const Listed &want) { return got.folders == want.folders && got.files == want.files; }

class FtsWithTheClient : public ObxPairWorld, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Sniff mode, which the device manager asks for once the server reports
    // idle: btvirt refuses it and the link stays active.
    options_.allowed_unknown.insert(options_.allowed_unknown.end(), {0x0803, 0x0804});
    ObxPairWorld::SetUp();
    if (HasFatalFailure()) return;
    root_ = dir_.path() + "/root";
    mkdir(root_.c_str(), 0777);
    mkdir((root_ + "/sub").c_str(), 0777);
    mkdir((root_ + "/sub/deep").c_str(), 0777);
    mkdir((root_ + "/empty").c_str(), 0777);
    dir_.write("root/sub/inner.txt", "inner");
    dir_.write("root/sub/deep/leaf.txt", "leaf");
    dir_.write("root/big.bin", made_text(40000, 3));
    dir_.write("root/nothing.txt", "");
    for (const char *odd : {"Tom & Jerry.mp3", "a<b>\"c\"'d.txt", "caf\xC3\xA9 \xE2\x99\xAB.txt"}) dir_.write(std::string("root/") + odd, "odd");
    for (int i = 0; i < 150; ++i)
      dir_.write("root/an-entry-with-a-name-long-enough-to-fill-listings-" + std::to_string(i) + ".dat", std::string(static_cast<size_t>(i), 'z'));
    mkdir(dir_.file("local").c_str(), 0777);
  }
  void enable(bool auth = false, const std::string &realm = "", const std::string &password = "") {
    if (auth) {
      Bytes args = {static_cast<uint8_t>(GetParam()), static_cast<uint8_t>(realm.size())};
      args.insert(args.end(), realm.begin(), realm.end());
      args.push_back(static_cast<uint8_t>(password.size()));
      args.insert(args.end(), password.begin(), password.end());
      args.insert(args.end(), root_.begin(), root_.end());
      ASSERT_EQ(phone().call("fts_enable_auth", args), Bytes{1});
    } else {
      Bytes args = {static_cast<uint8_t>(GetParam())};
      args.insert(args.end(), root_.begin(), root_.end());
      ASSERT_EQ(phone().call("fts_enable", args), Bytes{1});
    }
    ASSERT_TRUE(phone().wait_for("fts_events", {}, Bytes{BTA_FTS_ENABLE_EVT}, 10s));
    const auto psm = phone().call("fts_psm");
    ASSERT_TRUE(psm && psm->size() == 2);
    psm_ = static_cast<uint16_t>((*psm)[0] << 8 | (*psm)[1]);
    const auto scn = phone().call("fts_scn");
    ASSERT_TRUE(scn && scn->size() == 1);
    scn_ = (*scn)[0];
  }
  void open() { ASSERT_EQ(device().call("ftp_open", addr_bytes(phone().address())), Bytes{1}); }
  Bytes accesses() { return phone().call("fts_accesses").value_or(Bytes{}); }
  bool accesses_are(const Bytes &want) { return phone().wait_for("fts_accesses", {}, want, 10s); }
  std::string decode_rule() const {
    char psm[8];
    snprintf(psm, sizeof(psm), "0x%04x", psm_);
    return GetParam() ? std::string("btl2cap.psm==") + psm + ",obex" : "btrfcomm.dlci==" + std::to_string(scn_ * 2) + ",obex";
  }
  // The response codes the phone sent, in order.
  std::vector<std::string> phone_responses() {
    std::vector<std::string> out;
    for (const auto &row : tshark_fields(whole_log(phone()), "obex.resp_code && hci_h4.direction == 0x00", {"obex.resp_code"},
                                         {decode_rule()}))
      out.push_back(row.at(0));
    return out;
  }
  // The server disabled: every pool of the phone comes back to where it was
  // before the server was enabled, and every pool of the device to where it
  // was before its client or its searches ran.
  void disable_server() {
    ASSERT_EQ(phone().call("fts_disable"), Bytes{1});
    EXPECT_TRUE(phone().wait_for("pools_in_use", {}, pools_b_, 20s)) << "a pool of the phone is not back at its baseline";
    EXPECT_TRUE(device().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  }
  void finish_and_check_logs() {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&pair_.a(), &pair_.b()})
      EXPECT_EQ(tshark_problems(whole_log(*side), {decode_rule()}), std::vector<std::string>{}) << side->address_text();
  }

  RemoteStack &device() { return pair_.a(); }
  RemoteStack &phone() { return pair_.b(); }
  TempDir dir_;
  std::string root_;
  uint16_t psm_ = 0;
  uint8_t scn_ = 0;
  FtpPeer client_{pair_.a()};
};

TEST_P(FtsWithTheClient, BrowsesChangesFoldersPutsGetsAndDeletesBehindAccessRequests) {
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_EQ(psm_ != 0, GetParam());
  open();
  ASSERT_TRUE(client_.noted("ftc open 8")) << client_.notes();
  EXPECT_TRUE(phone().wait_for("fts_events", {}, Bytes{BTA_FTS_ENABLE_EVT, BTA_FTS_OPEN_EVT}, 10s));
  EXPECT_EQ(phone().call("fts_open_peers"), addr_bytes(device().address())) << "the OPEN event names the device";

  // The listing of the root that follows the connect: every name read back
  // exactly, no parent-folder line, over several responses.
  const Listed root = client_.listing();
  EXPECT_TRUE(root.parsed);
  EXPECT_TRUE(same_names(root, folder_of(root_)));
  EXPECT_EQ(root.entries, static_cast<int>(root.folders.size() + root.files.size()));
  EXPECT_FALSE(root.parent);
  EXPECT_GE(client_.count("ftc list part"), 1) << "the root's listing came in several responses";
  EXPECT_EQ(client_.count("ftc list line split"), 0) << "no line of it was split between two responses";
  EXPECT_EQ(accesses(), Bytes{}) << "a connect and a listing need no access answer";

  // Into a folder: its listing has the parent-folder line.
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_chdir", cat({{2}, text("sub")}), "ftc 10 0"));
  Listed sub = client_.listing();
  EXPECT_TRUE(same_names(sub, folder_of(root_ + "/sub")));
  EXPECT_TRUE(sub.parent);
  EXPECT_TRUE(accesses_are({BTA_FT_OPER_CHG_DIR}));

  // A folder made is the one the session is in, and empty.
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_mkdir", text("made"), "ftc 11 0"));
  const Listed made = client_.listing();
  EXPECT_TRUE(made.parsed);
  EXPECT_EQ(made.entries, 0);
  EXPECT_TRUE(made.parent);
  struct stat st;
  EXPECT_EQ(stat((root_ + "/sub/made").c_str(), &st), 0);
  EXPECT_TRUE(accesses_are({BTA_FT_OPER_CHG_DIR, BTA_FT_OPER_MK_DIR}));

  // Up, and a multi-packet put with its length into sub.
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_chdir", {1}, "ftc 10 0"));
  sub = client_.listing();
  EXPECT_TRUE(sub.folders.count("made"));
  const std::string local_put = dir_.write("local/put.bin", made_text(30000, 8));
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_put", text(local_put), "ftc 6 0"));
  EXPECT_EQ(read_whole_file(root_ + "/sub/put.bin"), made_text(30000, 8)) << "the put landed where the session is";
  EXPECT_GE(client_.count("ftc progress"), 2);
  EXPECT_TRUE(accesses_are({BTA_FT_OPER_CHG_DIR, BTA_FT_OPER_MK_DIR, BTA_FT_OPER_PUT}));
  // The same name again, shorter: the file is truncated.
  dir_.write("local/put.bin", "short");
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_put", text(local_put), "ftc 6 0"));
  EXPECT_EQ(read_whole_file(root_ + "/sub/put.bin"), "short");
  // Allowed under another name: the file is stored under that name only.
  const std::string local_renamed = dir_.write("local/renamed-here.bin", made_text(20000, 9));
  ASSERT_EQ(phone().call("fts_rename_puts", text("given.bin")), Bytes{1});
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_put", text(local_renamed), "ftc 6 0"));
  ASSERT_EQ(phone().call("fts_rename_puts", {}), Bytes{1});
  EXPECT_EQ(read_whole_file(root_ + "/sub/given.bin"), made_text(20000, 9));
  EXPECT_NE(stat((root_ + "/sub/renamed-here.bin").c_str(), &st), 0) << "nothing under the client's name";

  // Back to the root: a get of a multi-packet file and of an empty one.
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_chdir", cat({{2}, text("")}), "ftc 10 0"));
  EXPECT_FALSE(client_.listing().parent);
  const std::string local_get = dir_.file("local/got.bin");
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_get", text(local_get + '\0' + "big.bin"), "ftc 7 0"));
  EXPECT_EQ(read_whole_file(local_get), made_text(40000, 3));
  EXPECT_GE(client_.count("ftc progress"), 2);
  const std::string local_empty = dir_.file("local/nothing.txt");
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_get", text(local_empty + '\0' + "nothing.txt"), "ftc 7 0"));
  EXPECT_EQ(stat(local_empty.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  // A name that needs escaping, got back by its name.
  const std::string local_odd = dir_.file("local/odd.txt");
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_get", text(local_odd + '\0' + "a<b>\"c\"'d.txt"), "ftc 7 0"));
  EXPECT_EQ(read_whole_file(local_odd), "odd");

  // Deletes: a file, then a folder with content.
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_remove", text("Tom & Jerry.mp3"), "ftc 12 0"));
  EXPECT_NE(stat((root_ + "/Tom & Jerry.mp3").c_str(), &st), 0);
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_remove", text("sub"), "ftc 12 0"));
  EXPECT_NE(stat((root_ + "/sub").c_str(), &st), 0);
  // Up and to the root ask nothing: only a named folder is a request.
  const Bytes all = {BTA_FT_OPER_CHG_DIR, BTA_FT_OPER_MK_DIR, BTA_FT_OPER_PUT, BTA_FT_OPER_PUT, BTA_FT_OPER_PUT, BTA_FT_OPER_GET, BTA_FT_OPER_GET, BTA_FT_OPER_GET, BTA_FT_OPER_DEL_FILE, BTA_FT_OPER_DEL_DIR};
  EXPECT_TRUE(accesses_are(all)) << testing::PrintToString(accesses());
  // Each put, get and delete completed, and completed well.
  EXPECT_EQ(phone().call("fts_completions"),
            (Bytes{BTA_FTS_PUT_CMPL_EVT, BTA_FTS_OK, BTA_FTS_PUT_CMPL_EVT, BTA_FTS_OK, BTA_FTS_PUT_CMPL_EVT, BTA_FTS_OK,
                   BTA_FTS_GET_CMPL_EVT, BTA_FTS_OK, BTA_FTS_GET_CMPL_EVT, BTA_FTS_OK, BTA_FTS_GET_CMPL_EVT, BTA_FTS_OK,
                   BTA_FTS_DEL_CMPL_EVT, BTA_FTS_OK, BTA_FTS_DEL_CMPL_EVT, BTA_FTS_OK}));

  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_close", {}, "ftc 2 0"));
  EXPECT_TRUE(device().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  // The class of device has the Object Transfer bit (bit 20).
  const Bytes cod = phone().call("fts_device_class").value_or(Bytes{});
  ASSERT_EQ(cod.size(), 3u);
  EXPECT_NE(cod[0] & 0x10, 0) << testing::PrintToString(cod);
  ASSERT_NO_FATAL_FAILURE(disable_server());
  ASSERT_NO_FATAL_FAILURE(finish_and_check_logs());
  // The class the controller was given, and the local UUIDs in the extended
  // inquiry response it was given.
  const auto cods = tshark_fields(whole_log(phone()), "bthci_cmd.opcode == 0x0c24", {"btcommon.cod.major_service_classes.object_transfer"});
  ASSERT_FALSE(cods.empty());
  EXPECT_EQ(cods.back()[0], "1") << testing::PrintToString(cods);
  const auto eirs = tshark_fields(whole_log(phone()), "bthci_cmd.opcode == 0x0c52", {"btcommon.eir_ad.entry.uuid_16"});
  bool listed = false;
  for (const auto &row : eirs) listed = listed || row[0].find("0x1106") != std::string::npos;
  EXPECT_TRUE(listed) << testing::PrintToString(eirs);
}

// Refused puts and gets give 0x41 and leave no file; copy, move and
// permissions allowed are answered 0xD1 at once, and refused 0xC1.
TEST_P(FtsWithTheClient, RefusalsAndActionsAreAnsweredWithTheirCodes) {
  ASSERT_NO_FATAL_FAILURE(enable());
  open();
  ASSERT_TRUE(client_.noted("ftc open 8")) << client_.notes();
  client_.listing();
  ASSERT_EQ(phone().call("fts_refuse", {BTA_FT_OPER_PUT, BTA_FT_OPER_GET}), Bytes{1});
  const std::string local_put = dir_.write("local/refused.bin", made_text(5000, 2));
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_put", text(local_put), "ftc 6 2"));
  struct stat st;
  EXPECT_NE(stat((root_ + "/refused.bin").c_str(), &st), 0) << "a refused put leaves no file";
  const std::string local_get = dir_.file("local/refused-get.bin");
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_get", text(local_get + '\0' + "big.bin"), "ftc 7 2"));
  EXPECT_NE(stat(local_get.c_str(), &st), 0) << "a refused get leaves no file";
  EXPECT_EQ(phone().call("fts_completions"), (Bytes{BTA_FTS_PUT_CMPL_EVT, BTA_FTS_FAIL, BTA_FTS_GET_CMPL_EVT, BTA_FTS_FAIL}))
      << "the refusals ended the put and the get as failed";

  // The actions, first allowed and then refused.
  struct Row {
    uint8_t action;
    tBTA_FT_OPER oper;
    uint8_t event;
  };
  const Row rows[] = {{0, BTA_FT_OPER_COPY_ACT, BTA_FTC_COPY_EVT},
                      {1, BTA_FT_OPER_MOVE_ACT, BTA_FTC_MOVE_EVT},
                      {2, BTA_FT_OPER_SET_PERM, BTA_FTC_PERMISSION_EVT}};
  for (bool refused : {false, true}) {
    if (refused) {
      ASSERT_EQ(phone().call("fts_refuse", {BTA_FT_OPER_COPY_ACT, BTA_FT_OPER_MOVE_ACT, BTA_FT_OPER_SET_PERM}), Bytes{1});
    }
    for (const Row &row : rows) {
      SCOPED_TRACE(int(row.action));
      ASSERT_NO_FATAL_FAILURE(client_.run("ftp_action", cat({{row.action}, text(std::string("big.bin") + '\0' + "copy.bin")}),
                                          "ftc " + std::to_string(row.event) + " 1"));
    }
  }
  EXPECT_TRUE(accesses_are({BTA_FT_OPER_PUT, BTA_FT_OPER_GET, BTA_FT_OPER_COPY_ACT, BTA_FT_OPER_MOVE_ACT,
                            BTA_FT_OPER_SET_PERM, BTA_FT_OPER_COPY_ACT, BTA_FT_OPER_MOVE_ACT, BTA_FT_OPER_SET_PERM}))
      << testing::PrintToString(accesses());
  EXPECT_NE(stat((root_ + "/copy.bin").c_str(), &st), 0);
  EXPECT_EQ(read_whole_file(root_ + "/big.bin"), made_text(40000, 3));
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_close", {}, "ftc 2 0"));
  ASSERT_NO_FATAL_FAILURE(disable_server());
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  // The phone's last answers: the refusals, the actions and the
  // disconnect's.
  const std::vector<std::string> codes = phone_responses();
  ASSERT_GE(codes.size(), 9u);
  const std::vector<std::string> tail(codes.end() - 9, codes.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"0x41", "0x41", "0x51", "0x51", "0x51", "0x41", "0x41", "0x41", "0x20"}))
      << testing::PrintToString(codes);
  for (RemoteStack *side : {&pair_.a(), &pair_.b()})
    EXPECT_EQ(tshark_problems(whole_log(*side), {decode_rule()}), std::vector<std::string>{}) << side->address_text();
}

// The server challenges with its realm: a wrong password is challenged
// again, the right one connects.
TEST_P(FtsWithTheClient, AuthenticationWithARealmOverTheAir) {
  ASSERT_NO_FATAL_FAILURE(enable(true, "car", "4711"));
  open();
  ASSERT_TRUE(client_.noted("ftc auth car 0 0")) << client_.notes();
  EXPECT_EQ(client_.count("ftc open"), 0);
  ASSERT_EQ(device().call("ftp_auth", text("0000")), Bytes{1});
  ASSERT_TRUE(client_.noted("ftc auth car 0 0", 2)) << "a wrong password is challenged again: " << client_.notes();
  EXPECT_EQ(client_.count("ftc open"), 0);
  ASSERT_EQ(device().call("ftp_auth", text("4711")), Bytes{1});
  ASSERT_TRUE(client_.noted("ftc open 8")) << client_.notes();
  const Bytes events = phone().call("fts_events").value_or(Bytes{});
  EXPECT_GE(std::count(events.begin(), events.end(), BTA_FTS_AUTH_EVT), 2) << "the server's user gave the password";
  EXPECT_TRUE(same_names(client_.listing(), folder_of(root_)));
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_close", {}, "ftc 2 0"));
  ASSERT_NO_FATAL_FAILURE(disable_server());
  ASSERT_NO_FATAL_FAILURE(finish_and_check_logs());
}

// The server's user ends an idle session: the server closes the transport
// (a DISCONNECT answer given while no DISCONNECT is pending closes it), and
// the client reports the close.
TEST_P(FtsWithTheClient, TheServerClosingAnIdleSessionClosesTheTransport) {
  ASSERT_NO_FATAL_FAILURE(enable());
  open();
  ASSERT_TRUE(client_.noted("ftc open 8")) << client_.notes();
  client_.listing();
  ASSERT_EQ(phone().call("fts_close"), Bytes{1});
  EXPECT_TRUE(client_.noted("ftc 2 0", 1, 30s)) << client_.notes();
  EXPECT_TRUE(phone().wait_for("fts_events", {}, Bytes{BTA_FTS_ENABLE_EVT, BTA_FTS_OPEN_EVT, BTA_FTS_CLOSE_EVT}, 20s))
      << testing::PrintToString(phone().call("fts_events").value_or(Bytes{}));
  EXPECT_TRUE(device().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  ASSERT_NO_FATAL_FAILURE(disable_server());
  std::string report;
  ASSERT_TRUE(pair_.finish(&report)) << report;
  EXPECT_EQ(phone_responses().back(), "0x20") << "nothing was answered after the listing";
  for (RemoteStack *side : {&pair_.a(), &pair_.b()})
    EXPECT_EQ(tshark_problems(whole_log(*side), {decode_rule()}), std::vector<std::string>{}) << side->address_text();
}

// A disable while a put is under way: the partial file is deleted, the
// client hears the close, the server reports its close and then the
// disable, and the record is gone from the air.
TEST_P(FtsWithTheClient, ADisableDuringAPutDeletesThePartialFileAndTheRecord) {
  ASSERT_NO_FATAL_FAILURE(enable());
  open();
  ASSERT_TRUE(client_.noted("ftc open 8")) << client_.notes();
  client_.listing();
  const std::string local_put = dir_.write("local/long.bin", made_text(400000, 6));
  ASSERT_EQ(device().call("ftp_put", text(local_put)), Bytes{1});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  Bytes events;
  while (std::count(events.begin(), events.end(), BTA_FTS_PROGRESS_EVT) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    events = phone().call("fts_events").value_or(Bytes{});
  }
  ASSERT_GT(std::count(events.begin(), events.end(), BTA_FTS_PROGRESS_EVT), 0) << "the put is under way";
  // What the server holds in the phone's stack: its security records (one
  // per transport), its channel, 0x1106 among the local UUIDs, its record.
  const Bytes handle = phone().call("fts_sdp_handle").value_or(Bytes{});
  ASSERT_EQ(handle.size(), 4u);
  const Bytes held = cat({{scn_}, handle});
  EXPECT_EQ(phone().call("fts_held", held), (Bytes{static_cast<uint8_t>(GetParam() ? 2 : 1), 1, 1, 1}));
  ASSERT_NO_FATAL_FAILURE(disable_server());
  EXPECT_EQ(phone().call("fts_held", held), (Bytes{0, 0, 0, 0})) << "the disable gave everything back";
  ASSERT_TRUE(device().wait_for("notes_count_prefix", text("ftc 2 "), Bytes{1}, 30s)) << client_.notes();
  EXPECT_EQ(client_.count("ftc 6 0"), 0) << "the put did not succeed";
  events = phone().call("fts_events").value_or(Bytes{});
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(Bytes(events.end() - 2, events.end()), (Bytes{BTA_FTS_CLOSE_EVT, BTA_FTS_DISABLE_EVT}))
      << testing::PrintToString(events);
  struct stat st;
  EXPECT_NE(stat((root_ + "/long.bin").c_str(), &st), 0) << "the partial file is deleted";
  // The record is gone.
  ASSERT_EQ(device().call("search_start", cat({addr_bytes(phone().address()), {0x06, 0x11}})), Bytes{1});
  Bytes result;
  for (int i = 0; i < 600 && result.empty(); ++i) {
    result = device().call("search_result").value_or(Bytes{});
    if (result.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(result.size(), 2u);
  EXPECT_EQ(result[0] | result[1] << 8, 0) << "the phone answered the search";
  const Bytes fts_class = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x06};
  EXPECT_EQ(std::search(result.begin(), result.end(), fts_class.begin(), fts_class.end()), result.end())
      << "no record of the server is left";
  EXPECT_TRUE(device().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  // The freed channel is the one a new enable is given.
  const uint16_t psm = psm_;
  ASSERT_NO_FATAL_FAILURE(enable());
  EXPECT_EQ(scn_, held[0]);
  scn_ = held[0];
  psm_ = psm;
  ASSERT_NO_FATAL_FAILURE(disable_server());
  ASSERT_NO_FATAL_FAILURE(finish_and_check_logs());
  // The extended inquiry response the controller was given lists 0x1106
  // while the server runs, and no more once it is disabled.
  std::vector<bool> listed;
  for (const auto &row : tshark_fields(whole_log(phone()), "bthci_cmd.opcode == 0x0c52", {"btcommon.eir_ad.entry.uuid_16"}))
    listed.push_back(row[0].find("0x1106") != std::string::npos);
  ASSERT_GE(listed.size(), 2u);
  EXPECT_TRUE(std::find(listed.begin(), listed.end(), true) != listed.end());
  EXPECT_FALSE(listed.back()) << "0x1106 is gone from the last extended inquiry response";
}

// The server and the client share the file-transfer security service: a
// server disabled on the device clears the records of the device's client
// too, and the client's next session registers its own again and is served.
TEST_P(FtsWithTheClient, AServersDisableClearsTheClientsRecordsAndItsNextSessionRegistersThemAgain) {
  ASSERT_NO_FATAL_FAILURE(enable());
  const std::string own = dir_.path() + "/own";
  mkdir(own.c_str(), 0777);
  Bytes args = {0};
  args.insert(args.end(), own.begin(), own.end());
  ASSERT_EQ(device().call("fts_enable", args), Bytes{1});
  ASSERT_TRUE(device().wait_for("fts_events", {}, Bytes{BTA_FTS_ENABLE_EVT}, 10s));
  open();
  ASSERT_TRUE(client_.noted("ftc open 8")) << client_.notes();
  client_.listing();
  EXPECT_EQ(device().call("fts_client_records"), Bytes{1});
  ASSERT_EQ(device().call("fts_disable"), Bytes{1});
  ASSERT_TRUE(device().wait_for("fts_events", {}, Bytes{BTA_FTS_ENABLE_EVT, BTA_FTS_DISABLE_EVT}, 10s));
  EXPECT_EQ(device().call("fts_client_records"), Bytes{0}) << "the server's disable cleared the client's record";
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_close", {}, "ftc 2 0"));
  client_.clear();
  open();
  ASSERT_TRUE(client_.noted("ftc open 8")) << client_.notes();
  EXPECT_TRUE(same_names(client_.listing(), folder_of(root_)));
  EXPECT_EQ(device().call("fts_client_records"), Bytes{1}) << "the next session registered the client's record again";
  ASSERT_NO_FATAL_FAILURE(client_.run("ftp_close", {}, "ftc 2 0"));
  EXPECT_TRUE(device().wait_for("pools_in_use", {}, pools_a_, 20s)) << "a pool of the device is not back at its baseline";
  ASSERT_NO_FATAL_FAILURE(disable_server());
  ASSERT_NO_FATAL_FAILURE(finish_and_check_logs());
}

INSTANTIATE_TEST_SUITE_P(Transports, FtsWithTheClient, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Ertm" : "Rfcomm"; });

// Two devices and the phone's server over RFCOMM: while the first device
// gets a file, the second finds no free session; the first's file comes
// whole; after the first leaves, the second is served.
class FtsTwoDevices : public ObxGroupWorld {};

TEST_F(FtsTwoDevices, ASecondDeviceFindsNoFreeSessionUntilTheFirstLeaves) {
  TempDir dir;
  const std::string root = dir.path() + "/root";
  mkdir(root.c_str(), 0777);
  dir.write("root/big.bin", made_text(300000, 4));
  Bytes args = {0};
  args.insert(args.end(), root.begin(), root.end());
  const Bytes pools_phone = phone.call("pools_in_use").value_or(Bytes{});
  ASSERT_EQ(phone.call("fts_enable", args), Bytes{1});
  ASSERT_TRUE(phone.wait_for("fts_events", {}, Bytes{BTA_FTS_ENABLE_EVT}, 10s));
  const uint8_t scn = phone.call("fts_scn").value_or(Bytes{0}).at(0);
  const Bytes pools1 = dev1.call("pools_in_use").value_or(Bytes{}), pools2 = dev2.call("pools_in_use").value_or(Bytes{});
  FtpPeer first(dev1), second(dev2);
  ASSERT_EQ(dev1.call("ftp_open", addr_bytes(phone.address())), Bytes{1});
  ASSERT_TRUE(first.noted("ftc open 8")) << first.notes();
  first.listing();
  first.clear();
  const std::string got = dir.file("got.bin");
  ASSERT_EQ(dev1.call("ftp_get", text(got + '\0' + "big.bin")), Bytes{1});
  ASSERT_TRUE(first.noted("ftc progress")) << first.notes();

  ASSERT_NO_FATAL_FAILURE(take_first_handle(dev2));
  ASSERT_EQ(dev2.call("ftp_open", addr_bytes(phone.address())), Bytes{1});
  ASSERT_TRUE(dev2.wait_for("notes_count_prefix", text("ftc 2 "), Bytes{1}, 60s)) << second.notes();
  EXPECT_EQ(second.count("ftc open"), 0) << "no session was free";
  EXPECT_EQ(second.count("ftc 2 0"), 0) << "the close names a failure";

  ASSERT_TRUE(first.noted("ftc 7 0", 1, 120s)) << first.notes();
  EXPECT_EQ(read_whole_file(got), made_text(300000, 4)) << "the first device's file came whole";
  ASSERT_NO_FATAL_FAILURE(first.run("ftp_close", {}, "ftc 2 0"));

  second.clear();
  ASSERT_EQ(dev2.call("ftp_open", addr_bytes(phone.address())), Bytes{1});
  ASSERT_TRUE(second.noted("ftc open 8")) << second.notes();
  // One OPEN event for each device served, each naming its own device.
  Bytes peers = addr_bytes(dev1.address());
  const Bytes peer2 = addr_bytes(dev2.address());
  peers.insert(peers.end(), peer2.begin(), peer2.end());
  EXPECT_EQ(phone.call("fts_open_peers"), peers);
  EXPECT_TRUE(second.listing().files.count("big.bin"));
  ASSERT_NO_FATAL_FAILURE(second.run("ftp_close", {}, "ftc 2 0"));
  EXPECT_TRUE(dev1.wait_for("pools_in_use", {}, pools1, 20s)) << "a pool of the first device is not back at its baseline";
  EXPECT_TRUE(dev2.wait_for("pools_in_use", {}, pools2, 20s)) << "a pool of the second device is not back at its baseline";
  ASSERT_EQ(phone.call("fts_disable"), Bytes{1});
  EXPECT_TRUE(phone.wait_for("pools_in_use", {}, pools_phone, 20s)) << "a pool of the phone is not back at its baseline";
  std::string report;
  ASSERT_TRUE(group_.finish(&report)) << report;
  const std::string decode = "btrfcomm.dlci==" + std::to_string(scn * 2) + ",obex";
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(tshark_problems(whole_log(group_.at(i)), {decode}), std::vector<std::string>{}) << i;
}

}  // namespace
}  // namespace qxtest
