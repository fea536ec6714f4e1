// ctest: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,RFCOMM_RemoveServer,PORT_SetEventCallback
// ctest: WRAP=PORT_SetEventMask,PORT_ReadData,PORT_WriteData,PORT_FlowControl,PORT_CheckConnection
// ctest: WRAP=GKI_send_msg,GKI_getbuf_debug
// ctest: WRAP=bta_fs_co_read,bta_fs_co_write,GKI_freebuf,OBX_SessionRsp,OBX_AddSuspendedSession
// The file transfer server on the stack task over the real OBEX server and a
// scripted RFCOMM port, serving a temporary root: what a client's requests
// get, what the user is asked, what changes on disk, and that nothing
// outside the root is touched.
#include <dirent.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "../../stack/obex/obx_server_world.h"
#include "asan_poison.h"
#include "bta_fs_co.h"
#include "bta_fts_api.h"
#include "bta_sys.h"
#include "folder_listing.h"
#include "temp_dir.h"

// The server's internals a test reads: its settings.
#include "../../../bta/ft/bta_fts_int.h"

// The read and write call-outs may be held, as an application's that
// answer later would be: the test runs each one later itself. A buffer
// watched is marked out of bounds for AddressSanitizer once freed, so a
// late call-out that still uses it stops the test.
namespace {
bool g_hold_couts = false;
std::vector<std::function<void()>> g_held_couts;
void *g_watched_buf = nullptr;
}  // namespace

extern "C" {
void __real_bta_fs_co_read(int fd, uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
void __real_bta_fs_co_write(int fd, const uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id);
void __real_GKI_freebuf(void *p_buf);
void __wrap_bta_fs_co_read(int fd, uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id) {
  if (!g_hold_couts) return __real_bta_fs_co_read(fd, p_buf, nbytes, evt, ssn, app_id);
  // When it runs it fills the buffer, as a call-out on a worker would.
  g_held_couts.push_back([=] {
    memset(p_buf, 0, nbytes);
    __real_bta_fs_co_read(fd, p_buf, nbytes, evt, ssn, app_id);
  });
}
void __wrap_bta_fs_co_write(int fd, const uint8_t *p_buf, uint16_t nbytes, uint16_t evt, uint8_t ssn, uint8_t app_id) {
  if (!g_hold_couts) return __real_bta_fs_co_write(fd, p_buf, nbytes, evt, ssn, app_id);
  // When it runs it takes the bytes from the buffer.
  g_held_couts.push_back([=] {
    std::vector<uint8_t> copy(p_buf, p_buf + nbytes);
    __real_bta_fs_co_write(fd, copy.data(), nbytes, evt, ssn, app_id);
  });
}
// The session answers and the sessions kept, recorded instead of sent.
std::vector<std::pair<uint8_t, uint8_t>> g_session_rsps;  // code, ssn
std::vector<std::pair<std::string, uint8_t>> g_suspended;  // peer, ssn
obx_status_t __wrap_OBX_SessionRsp(obx_handle_t, uint8_t rsp_code, uint8_t ssn, uint32_t, obx_packet_t *p_pkt) {
  g_session_rsps.emplace_back(rsp_code, ssn);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  return OBX_STATUS_OK;
}
obx_status_t __wrap_OBX_AddSuspendedSession(obx_handle_t, const BD_ADDR bd_addr, const obx_sess_info_t *, uint32_t,
                                            uint8_t ssn, uint32_t) {
  g_suspended.emplace_back(std::string(reinterpret_cast<const char *>(bd_addr), 6), ssn);
  return OBX_STATUS_OK;
}
void __wrap_GKI_freebuf(void *p_buf) {
  const bool watched = p_buf != nullptr && p_buf == g_watched_buf;
  const size_t size = watched ? GKI_get_buf_size(p_buf) : 0;
  __real_GKI_freebuf(p_buf);
  if (watched) ASAN_POISON_MEMORY_REGION(p_buf, size);
}
}

namespace obxtest {
namespace {

using ob::cat;
using ob::hdr;
using ob::pkt;

// Opcodes without the final bit. A request that is complete in one packet ORs kFinal in, so kGet |
// kFinal goes out as 0x83, while a plain kPut tells the server that more packets of the same put
// follow.
constexpr uint8_t kPut = 0x02, kGet = 0x03, kSetPath = 0x05, kAction = 0x06, kFinal = 0x80;

// A name header of UTF-8 text (NUL and control bytes kept as they are).
Bytes name_hdr_of(uint8_t id, const std::string &name) {
  // Text of n UTF-8 bytes makes at most n UTF-16 units, so n + 2 leaves room for a terminator.
  std::vector<uint16_t> w(name.size() + 2);
  Bytes v;
  // The text as UTF-16: ASCII bytes widen; other text goes through the layer's converter.
  bool ascii = true;
  // A NUL is below 0x80 too, so ASCII text with a NUL inside stays on the widening path. The
  // converter is given a bare pointer without a length and could not see past that NUL.
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (ascii) {
    // Units go out high byte first, so 'a' becomes 00 61.
    for (unsigned char c : name) v.insert(v.end(), {0x00, c});
  } else {
    // n is taken to count the terminator as its last unit: the loop below stops one short of it,
    // and the line after both branches adds the terminator instead.
    const uint16_t n = utfc_8_to_16(w.data(), static_cast<uint16_t>(w.size()),
                                    reinterpret_cast<const uint8_t *>(name.c_str()));
    for (uint16_t i = 0; i + 1 < n; ++i) v.insert(v.end(), {static_cast<uint8_t>(w[i] >> 8), static_cast<uint8_t>(w[i])});
  }
  // The terminator is part of the header value, so even an empty string gives a value of two
  // bytes. A test that wants a Name header with no value at all builds it with hdr(kName, {}).
  v.insert(v.end(), {0x00, 0x00});
  return hdr(id, v);
}
Bytes name_of(const std::string &name) { return name_hdr_of(ob::kName, name); }
// 0x15 has its top two bits clear, which in OBEX marks a UTF-16 text header, so a destination is
// encoded exactly like a name.
Bytes dest_of(const std::string &name) { return name_hdr_of(0x15, name); }
// A Type header holds plain bytes, not UTF-16, and its closing NUL counts as part of the value.
Bytes type_of(const std::string &t) {
  Bytes v(t.begin(), t.end());
  v.push_back(0);
  return hdr(ob::kType, v);
}
Bytes bytes_of_text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The count includes "." and ".." and the descriptor opendir itself holds, so only the difference
// between two calls means anything.
size_t open_fds() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every file under `dir` with its content; folders as "name/".

struct Seen {
  tBTA_FTS_EVT event = 0;
  tBTA_FT_OPER oper = 0;
  std::string path, dest;
  uint8_t status = 0;
  uint32_t size = 0;
  Bytes peer;  // the OPEN event's address
};
// The events of the running test, oldest first. It is global because the callback gets no context
// argument, and SetUp empties it because it outlives a test.
std::vector<Seen> g_seen;

void fts_cback(tBTA_FTS_EVT event, tBTA_FTS *p_data) {
  Seen s;
  s.event = event;
  if (event == BTA_FTS_ACCESS_EVT) {
    s.oper = p_data->access.oper;
    s.path = p_data->access.p_name != nullptr ? p_data->access.p_name : "";
    s.dest = p_data->access.p_dest_name != nullptr ? p_data->access.p_dest_name : "";
    s.size = p_data->access.size;
  } else if (event == BTA_FTS_PUT_CMPL_EVT || event == BTA_FTS_GET_CMPL_EVT || event == BTA_FTS_DEL_CMPL_EVT) {
    s.path = p_data->obj.p_name != nullptr ? p_data->obj.p_name : "";
    s.status = p_data->obj.status;
  } else if (event == BTA_FTS_PROGRESS_EVT) {
    s.size = p_data->prog.bytes;
  } else if (event == BTA_FTS_OPEN_EVT && p_data != nullptr && p_data->p_bd_addr != nullptr) {
    s.peer.assign(p_data->p_bd_addr, p_data->p_bd_addr + BD_ADDR_LEN);
  }
  g_seen.push_back(s);
}

std::vector<std::string> g_pm;  // the busy and idle reports
int g_conn_closes = 0;          // connections reported closed to the system manager
// The id check keeps reports about other modules out of the list and the count. Statuses other
// than these three are dropped.
void pm_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t, BD_ADDR) {
  if (id != BTA_ID_FTS) return;
  if (status == BTA_SYS_CONN_BUSY) g_pm.push_back("busy");
  if (status == BTA_SYS_CONN_IDLE) g_pm.push_back("idle");
  if (status == BTA_SYS_CONN_CLOSE) ++g_conn_closes;
}

// Each case gets an enabled server on a fresh root holding a.txt and sub/inner.txt, with known
// files beside the root. Messages for the server wait in obxfake::g_msgs until a helper calls
// deliver_msgs, so a test can stop between a request, the user's answer and the file work that
// follows.
class FtsTest : public ObxServerWorld {
 protected:
  void SetUp() override {
    ObxServerWorld::SetUp();
    obxfake::g_hold_bta = true;
    // The settings are shared by the whole process, so TearDown puts them back and the next test
    // does not inherit the change below.
    saved_cfg_ = *p_bta_fts_cfg;
    p_bta_fts_cfg->over_l2cap = 0;
    g_seen.clear();
    g_pm.clear();
    g_conn_closes = 0;
    // The root is a folder inside the temporary directory, not the directory itself, so a name
    // that climbs out of it lands on files this test owns and can compare.
    root_ = dir_.path() + "/root";
    sentinel_ = dir_.path() + "/etc";
    mkdir(root_.c_str(), 0777);
    mkdir(sentinel_.c_str(), 0777);
    // These are what the bad names aim at: from root/sub, "../../etc/passwd" would reach
    // etc/passwd here, and from root, "../x" would reach the x written below.
    dir_.write("etc/x", "sentinel x");
    dir_.write("etc/passwd", "sentinel passwd");
    dir_.write("x", "beside the root");
    dir_.write("root/a.txt", "alpha");
    mkdir((root_ + "/sub").c_str(), 0777);
    dir_.write("root/sub/inner.txt", "inner");
    // The power callback is registered before the enable, so no report made from then on is
    // missed.
    on_stack([this] {
      bta_sys_pm_register(pm_cback);
      BTA_FtsEnable(0, "OBEX File Transfer", root_.c_str(), 0, 0, nullptr, fts_cback, 3);
      obxfake::deliver_msgs();
    });
    obxfake::g_next_handles = {4, 5, 6};
  }
  // Undoes SetUp in reverse. The server is disabled while its messages can still be delivered and
  // the power callback is still there to hear of it. Where the test has already disabled the
  // server this is a second disable, for which the state grid has no action in idle.
  void TearDown() override {
    on_stack([] {
      BTA_FtsDisable();
      obxfake::deliver_msgs();
      bta_sys_pm_register(nullptr);
    });
    *p_bta_fts_cfg = saved_cfg_;
    obxfake::g_hold_bta = false;
    ObxServerWorld::TearDown();
  }

  static void deliver() { on_stack([] { obxfake::deliver_msgs(); }); }

  // Brings the port up, sends CONNECT and keeps the connection id for later requests. It returns
  // void because the ASSERT macros need that. A test passes a smaller packet size, such as 0x0200,
  // to spread data over more responses.
  void connect(uint16_t mtu = 0x0400) {
    port_up();
    client_sends(ob::connect_req(mtu, hdr(ob::kTarget, kSrvTarget)));
    deliver();
    const Bytes rsp = last_sent();
    // The fixed part takes 7 bytes: code 1, length 2, version 1, flags 1, packet size 2. The
    // connection id header follows with its id at offset 7 and four value bytes at 8 to 11, which
    // makes 12.
    ASSERT_GE(rsp.size(), 12u);
    ASSERT_EQ(rsp[0], 0xA0);
    ASSERT_EQ(rsp[7], ob::kConnectionId);
    // The value is sent high byte first, so 00 00 00 01 gives 1.
    conn_id_ = static_cast<uint32_t>(rsp[8] << 24 | rsp[9] << 16 | rsp[10] << 8 | rsp[11]);
    clear_sent();
  }
  // A put of part.bin allowed, with its first block written.
  void start_partial_put() {
    // Callers wrap this helper in ASSERT_NO_FATAL_FAILURE, because a failed ASSERT here returns
    // only from the helper and not from the test.
    connect(0x0200);
    // 5000 bytes are announced but only 300 follow, and neither packet has the final bit, so the
    // put is still open when the helper returns.
    request(kPut, cat({name_of("part.bin"), ob::hdr_u32(0xC3, 5000)}));
    answer(BTA_FT_OPER_PUT, BTA_FT_ACCESS_ALLOW);
    request(kPut, ob::body_hdr(bytes_of_text(std::string(300, 'p'))));
    ASSERT_TRUE(exists(root_ + "/part.bin"));
  }
  // Sends a request and returns the server's response (empty when none).
  Bytes request(uint8_t op, const Bytes &headers) {
    // Emptying the record first means last_sent() can only be the response to this request. An
    // empty result then shows that the server is holding the response back, as it does while the
    // user is being asked.
    clear_sent();
    client_sends(pkt(op, cat({ob::conn_id_hdr(conn_id_), headers})));
    deliver();
    return last_sent();
  }
  Bytes setpath(uint8_t flags, const Bytes &headers) {
    clear_sent();
    // SETPATH carries two bytes, flags and a constant 0, between the packet length and the
    // headers, so it cannot go through request(). The connection id still comes first among the
    // headers.
    client_sends(pkt(kSetPath | kFinal, cat({{flags, 0x00}, ob::conn_id_hdr(conn_id_), headers})));
    deliver();
    return last_sent();
  }
  // The code includes the final bit: 0xA0 is success (0x20), 0x90 is continue (0x10) and 0xC1 is
  // unauthorized (0x41). 0 means that nothing was sent.
  static uint8_t code(const Bytes &rsp) { return rsp.empty() ? 0 : rsp[0]; }
  // Gives the user's answer and runs what it sets off; the response is then in last_sent(). A null
  // name leaves the choice of name with the client's request.
  void answer(tBTA_FT_OPER oper, tBTA_FT_ACCESS access, const char *name = nullptr) {
    clear_sent();
    on_stack([&] {
      BTA_FtsAccessRsp(oper, access, name);
      obxfake::deliver_msgs();
    });
  }
  // Returns copies, oldest first, so back() is the latest question and the result stays valid when
  // more events arrive.
  std::vector<Seen> accesses() const {
    std::vector<Seen> out;
    for (const Seen &s : g_seen)
      if (s.event == BTA_FTS_ACCESS_EVT) out.push_back(s);
    return out;
  }
  // Searches from the newest event and returns null if there was none. The pointer goes into
  // g_seen, so it must not be kept across anything that can add an event.
  const Seen *last_of(tBTA_FTS_EVT event) const {
    for (auto it = g_seen.rbegin(); it != g_seen.rend(); ++it)
      if (it->event == event) return &*it;
    return nullptr;
  }
  // The bodies of a response's Body and End-of-Body headers.
  static std::string body_of(const Bytes &rsp) {
    std::string out;
    // Headers start after the code and the two length bytes. This fits GET and PUT responses but
    // not a CONNECT response, which has four more fixed bytes.
    size_t at = 3;
    while (at + 1 < rsp.size()) {
      const uint8_t id = rsp[at];
      size_t len;
      // The top two bits of the id give the header's form: 0x80 has a one-byte value (2 in all),
      // 0xC0 a four-byte value (5 in all). The others carry a length that counts their own 3
      // leading bytes, so 48 00 08 is followed by 5 bytes of body.
      if ((id & 0xC0) == 0x80) len = 2;
      else if ((id & 0xC0) == 0xC0) len = 5;
      else len = static_cast<size_t>(rsp[at + 1] << 8 | rsp[at + 2]);
      // A length of 0 would keep the loop on the same header for ever. A header that reaches past
      // the packet ends the walk, and what was gathered so far is returned.
      if (len < 2 || at + len > rsp.size()) break;
      if (id == ob::kBody || id == ob::kEndOfBody) out.append(rsp.begin() + static_cast<long>(at) + 3, rsp.begin() + static_cast<long>(at + len));
      at += len;
    }
    return out;
  }
  // A whole listing over as many GETs as it takes; *p_parts: the responses.
  std::string listing(const Bytes &headers, int *p_parts = nullptr, uint8_t *p_code = nullptr) {
    std::string xml;
    // Only the first GET names the type and the folder; the follow-ups carry nothing but the
    // connection id and continue the operation already running.
    Bytes rsp = request(kGet | kFinal, cat({type_of("x-obex/folder-listing"), headers}));
    int parts = 1;
    // The limit of 1000 ends the test if the server keeps answering "continue".
    while (code(rsp) == 0x90 && parts < 1000) {
      xml += body_of(rsp);
      rsp = request(kGet | kFinal, {});
      ++parts;
    }
    // The closing response may carry data too, so its body is added after the loop. For a refused
    // listing the loop does not run, and the refusal code ends up in *p_code.
    xml += body_of(rsp);
    if (p_parts != nullptr) *p_parts = parts;
    if (p_code != nullptr) *p_code = code(rsp);
    return xml;
  }
  // A whole file over as many GETs as it takes.
  std::string get_rest(Bytes rsp, uint8_t *p_code) {
    // Starts from a response already received, since the first block of a file comes with the
    // user's answer and not with a GET.
    std::string data = body_of(rsp);
    int n = 0;
    while (code(rsp) == 0x90 && n++ < 10000) {
      rsp = request(kGet | kFinal, {});
      data += body_of(rsp);
    }
    *p_code = code(rsp);
    return data;
  }

  // gtest builds a new fixture object for each test, so each one has its own directory.
  qxtest::TempDir dir_;
  std::string root_, sentinel_;
  uint32_t conn_id_ = 0;
  tBTA_FTS_CFG saved_cfg_{};
};

using qxtest::Listed;
using qxtest::parse_listing;

TEST_F(FtsTest, EnableReportsAndAConnectIsServedWithoutAnAccessRequest) {
  ASSERT_NE(last_of(BTA_FTS_ENABLE_EVT), nullptr);
  const uint8_t peer[BD_ADDR_LEN] = {0x00, 0x1B, 0xDC, 0x0F, 0x3A, 0x71};
  memcpy(obxfake::port_of(kPort).peer, peer, BD_ADDR_LEN);
  connect();
  ASSERT_NE(last_of(BTA_FTS_OPEN_EVT), nullptr);
  EXPECT_EQ(last_of(BTA_FTS_OPEN_EVT)->peer, Bytes(peer, peer + BD_ADDR_LEN));
  EXPECT_TRUE(accesses().empty());
}

TEST_F(FtsTest, ListingsAreWellFormedEscapedAndSpreadOverResponsesWithoutLossOrRepeat) {
  // Markup characters and multi-byte text. The parser turns entities back into characters, so the
  // names are compared in their raw form.
  const std::vector<std::string> odd = {"Tom & Jerry.mp3", "a<b>\"c\"'d.txt", "caf\xC3\xA9 \xE2\x99\xAB.txt"};
  std::set<std::string> files = {"a.txt"};
  for (const std::string &n : odd) {
    dir_.write("root/" + n, "x");
    files.insert(n);
  }
  // These names have 29 or 30 characters, 1190 in all. With at least 15 characters of markup each,
  // the listing passes 1790 bytes, more than three packets of 0x0200 (512) bytes can hold, hence
  // the check for more than 3 parts.
  for (int i = 0; i < 40; ++i) {
    const std::string n = "file-with-a-longer-name-" + std::to_string(i) + ".dat";
    dir_.write("root/" + n, std::string(static_cast<size_t>(i), 'z'));
    files.insert(n);
  }
  mkdir((root_ + "/empty").c_str(), 0777);
  connect(0x0200);
  int parts = 0;
  uint8_t last = 0;
  const Listed root = parse_listing(listing({}, &parts, &last));
  EXPECT_EQ(last, 0xA0);
  ASSERT_TRUE(root.parsed);
  EXPECT_GT(parts, 3);
  EXPECT_FALSE(root.parent);
  EXPECT_EQ(root.files, files);
  EXPECT_EQ(root.folders, (std::set<std::string>{"sub", "empty"}));
  // 1 + 3 + 40 files and 2 folders make 46 entries. An entry sent again where one response ends
  // and the next begins would raise the count although the sets still match.
  EXPECT_EQ(root.entries, static_cast<int>(files.size() + 2));

  const Listed sub = parse_listing(listing(name_of("sub")));
  ASSERT_TRUE(sub.parsed);
  EXPECT_TRUE(sub.parent);
  EXPECT_EQ(sub.files, (std::set<std::string>{"inner.txt"}));
  // Naming a folder in a listing does not change the working folder: "empty" is still looked up in
  // the root after "sub" was listed.
  const Listed empty = parse_listing(listing(name_of("empty")));
  ASSERT_TRUE(empty.parsed);
  EXPECT_EQ(empty.entries, 0);
  EXPECT_TRUE(accesses().empty()) << "a listing needs no access answer";
}

// A listing of many responses: each response holds whole lines only, and
// holds as many as fit, so the line that does not fit is the first of the
// next response; no entry is lost or repeated, and the last response ends
// the document.
TEST_F(FtsTest, AListingLineThatDoesNotFitIsTheFirstOfTheNextResponse) {
  std::set<std::string> files = {"a.txt"};
  for (int i = 0; i < 200; ++i) {
    const std::string n = "entry-" + std::string(static_cast<size_t>(i * 7 % 41), 'n') + "-" + std::to_string(i) + ".dat";
    dir_.write("root/" + n, "x");
    files.insert(n);
  }
  connect(0x0200);
  std::vector<Bytes> rsps = {request(kGet | kFinal, type_of("x-obex/folder-listing"))};
  while (code(rsps.back()) == 0x90 && rsps.size() < 1000) rsps.push_back(request(kGet | kFinal, {}));
  ASSERT_EQ(code(rsps.back()), 0xA0);
  ASSERT_GT(rsps.size(), 30u);
  std::vector<std::string> bodies;
  size_t fullest = 0;
  std::string xml;
  for (const Bytes &rsp : rsps) {
    bodies.push_back(body_of(rsp));
    fullest = std::max(fullest, bodies.back().size());
    xml += bodies.back();
  }
  for (size_t k = 0; k + 1 < bodies.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string &body = bodies[k], &next = bodies[k + 1];
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n') << "a response ends on a whole line";
    EXPECT_EQ(next.rfind(" <", 0), 0u) << "the next one starts a line";
    const size_t first_line = next.find('\n') + 1;
    EXPECT_GT(body.size() + first_line, fullest) << "the next response's first line would not have fitted here";
  }
  const Listed listed = parse_listing(xml);
  ASSERT_TRUE(listed.parsed);
  EXPECT_EQ(listed.files, files);
  EXPECT_EQ(listed.entries, static_cast<int>(files.size() + 1)) << "no entry repeated";
}

TEST_F(FtsTest, AGetWaitsForTheAnswerAndSendsTheWholeFile) {
  std::string big;
  // The pattern repeats every 26 bytes, which does not divide the packet size, so a lost, repeated
  // or swapped block shows up in the comparison. At 512 bytes a packet the file needs at least 6
  // responses.
  for (int i = 0; i < 3000; ++i) big += static_cast<char>('a' + i % 26);
  dir_.write("root/big.bin", big);
  dir_.write("root/empty.bin", "");
  connect(0x0200);
  // No response goes out until the user has answered.
  EXPECT_EQ(request(kGet | kFinal, name_of("big.bin")), Bytes{});
  ASSERT_EQ(accesses().size(), 1u);
  EXPECT_EQ(accesses()[0].oper, BTA_FT_OPER_GET);
  EXPECT_EQ(accesses()[0].path, root_ + "/big.bin");
  // The link is reported busy as soon as the GET is pending, before the answer, and idle again
  // once the file has been sent.
  EXPECT_EQ(g_pm, (std::vector<std::string>{"idle", "busy"}));
  answer(BTA_FT_OPER_GET, BTA_FT_ACCESS_ALLOW);
  uint8_t c = 0;
  EXPECT_EQ(get_rest(last_sent(), &c), big);
  EXPECT_EQ(c, 0xA0);
  ASSERT_NE(last_of(BTA_FTS_GET_CMPL_EVT), nullptr);
  EXPECT_EQ(last_of(BTA_FTS_GET_CMPL_EVT)->status, BTA_FTS_OK);
  EXPECT_EQ(g_pm, (std::vector<std::string>{"idle", "busy", "idle"}));

  request(kGet | kFinal, name_of("empty.bin"));
  answer(BTA_FT_OPER_GET, BTA_FT_ACCESS_ALLOW);
  // An empty file ends in the first response, without a "continue" before it.
  EXPECT_EQ(code(last_sent()), 0xA0);
  EXPECT_EQ(body_of(last_sent()), "");

  request(kGet | kFinal, name_of("a.txt"));
  answer(BTA_FT_OPER_GET, BTA_FT_ACCESS_FORBID);
  EXPECT_EQ(code(last_sent()), 0xC1);
}

TEST_F(FtsTest, APutWritesTheFileOnlyWhenAllowedAndANewNameStaysInTheFolder) {
  connect(0x0200);
  std::string content(1500, 'q');
  // Without the final bit and without a body: the 0xC3 header only announces the length, which the
  // user is shown as the size.
  EXPECT_EQ(code(request(kPut, cat({name_of("new.bin"), ob::hdr_u32(0xC3, 1500)}))), 0);
  ASSERT_EQ(accesses().size(), 1u);
  EXPECT_EQ(accesses()[0].oper, BTA_FT_OPER_PUT);
  EXPECT_EQ(accesses()[0].size, 1500u);
  answer(BTA_FT_OPER_PUT, BTA_FT_ACCESS_ALLOW);
  EXPECT_EQ(code(last_sent()), 0x90);
  // The body goes out as 400, 400 and 700 bytes, 1500 together. Only the last packet has the final
  // bit and an End-of-Body header, and only it is answered with success.
  EXPECT_EQ(code(request(kPut, ob::body_hdr(bytes_of_text(content.substr(0, 400))))), 0x90);
  EXPECT_EQ(code(request(kPut, ob::body_hdr(bytes_of_text(content.substr(400, 400))))), 0x90);
  EXPECT_EQ(code(request(kPut | kFinal, ob::body_hdr(bytes_of_text(content.substr(800)), true))), 0xA0);
  EXPECT_EQ(qxtest::read_whole_file(root_ + "/new.bin"), content);
  ASSERT_NE(last_of(BTA_FTS_PUT_CMPL_EVT), nullptr);
  EXPECT_EQ(last_of(BTA_FTS_PUT_CMPL_EVT)->status, BTA_FTS_OK);

  // A put of an existing name, allowed, truncates it.
  request(kPut | kFinal, cat({name_of("a.txt"), ob::body_hdr(bytes_of_text("A"), true)}));
  answer(BTA_FT_OPER_PUT, BTA_FT_ACCESS_ALLOW);
  EXPECT_EQ(code(last_sent()), 0xA0);
  EXPECT_EQ(qxtest::read_whole_file(root_ + "/a.txt"), "A");

  // Refused: 0x41 and no file.
  request(kPut | kFinal, cat({name_of("refused.bin"), ob::body_hdr(bytes_of_text("r"), true)}));
  answer(BTA_FT_OPER_PUT, BTA_FT_ACCESS_FORBID);
  EXPECT_EQ(code(last_sent()), 0xC1);
  EXPECT_FALSE(exists(root_ + "/refused.bin"));

  // The user's new name is a name inside the working folder, else refused.
  request(kPut | kFinal, cat({name_of("orig.bin"), ob::body_hdr(bytes_of_text("n"), true)}));
  answer(BTA_FT_OPER_PUT, BTA_FT_ACCESS_ALLOW, "renamed.bin");
  EXPECT_EQ(code(last_sent()), 0xA0);
  EXPECT_EQ(qxtest::read_whole_file(root_ + "/renamed.bin"), "n");
  request(kPut | kFinal, cat({name_of("orig.bin"), ob::body_hdr(bytes_of_text("n"), true)}));
  answer(BTA_FT_OPER_PUT, BTA_FT_ACCESS_ALLOW, "../x");
  // The user's own answer is checked as well: the put was allowed, yet a name that climbs out of
  // the folder is refused with 0x40, and the file it points at keeps its text.
  EXPECT_EQ(code(last_sent()), 0xC0);
  EXPECT_EQ(qxtest::read_whole_file(dir_.path() + "/x"), "beside the root");

  // Without a Name: 0x40 and no access request.
  const size_t asked = accesses().size();
  EXPECT_EQ(code(request(kPut | kFinal, ob::body_hdr(bytes_of_text("n"), true))), 0xC0);
  EXPECT_EQ(accesses().size(), asked);
}

TEST_F(FtsTest, AnAbortedPutRemovesThePartialFile) {
  ASSERT_NO_FATAL_FAILURE(start_partial_put());
  // A later PUT without a body ends it with 0x40.
  EXPECT_EQ(code(request(kPut, {})), 0xC0);
  EXPECT_FALSE(exists(root_ + "/part.bin"));
  EXPECT_EQ(last_of(BTA_FTS_PUT_CMPL_EVT)->status, BTA_FTS_FAIL);
}

// A put that ends before the user answered never opened its file: an
// existing file of that name stays whole however the put ends.
enum class PutEnd { kAbort, kLinkDropped, kDisable };
class FtsPutEndTest : public FtsTest, public ::testing::WithParamInterface<PutEnd> {};

// Opening a file for a put truncates it, and a failed put removes what it opened. The five bytes
// "alpha" written by SetUp therefore show that neither happened.
TEST_P(FtsPutEndTest, APutEndedBeforeTheAnswerLeavesTheExistingFile) {
  connect();
  EXPECT_EQ(code(request(kPut, cat({name_of("a.txt"), ob::hdr_u32(0xC3, 10)}))), 0);
  ASSERT_EQ(accesses().size(), 1u);
  switch (GetParam()) {
    case PutEnd::kAbort:
      // 0xFF is the OBEX ABORT opcode, which already includes the final bit. The abort itself is
      // answered with success.
      EXPECT_EQ(code(request(0xFF, {})), 0xA0);
      break;
    case PutEnd::kLinkDropped:
      port_closed();
      break;
    case PutEnd::kDisable:
      on_stack([] {
        BTA_FtsDisable();
        obxfake::deliver_msgs();
      });
      break;
  }
  EXPECT_EQ(qxtest::read_whole_file(root_ + "/a.txt"), "alpha");
}

// The lambda supplies the last part of each test's name, which gtest allows to hold only letters,
// digits and underscores. The default branch covers kDisable, so each path returns a name.
INSTANTIATE_TEST_SUITE_P(Ends, FtsPutEndTest, ::testing::Values(PutEnd::kAbort, PutEnd::kLinkDropped, PutEnd::kDisable),
                         [](const ::testing::TestParamInfo<PutEnd> &info) {
                           switch (info.param) {
                             case PutEnd::kAbort: return "Abort";
                             case PutEnd::kLinkDropped: return "LinkDropped";
                             default: return "Disable";
                           }
                         });

// The link drops while the put's file is being opened: the open's answer,
// arriving after, still has its descriptor closed and the new file removed.
TEST_F(FtsTest, AnOpenAnsweredAfterTheLinkDroppedIsClosed) {
  connect();
  // Counted after the connection is up, so that only a descriptor opened for the put can change
  // the number.
  const size_t fds = open_fds();
  request(kPut, cat({name_of("late.bin"), ob::hdr_u32(0xC3, 10)}));
  std::deque<BT_HDR *> call_ins;
  on_stack([&] {
    BTA_FtsAccessRsp(BTA_FT_OPER_PUT, BTA_FT_ACCESS_ALLOW, nullptr);
    // The user's answer is the first message in the queue. It is taken out and run by hand, so
    // that what remains afterwards is just what its handling posted.
    BT_HDR *p_answer = obxfake::g_msgs.front();
    obxfake::g_msgs.pop_front();
    bta_sys_event(p_answer);  // the open's call-in is posted, not yet run
    // Moves the call-in out of the queue, so it cannot run before the link has dropped.
    call_ins.swap(obxfake::g_msgs);
  });
  ASSERT_FALSE(call_ins.empty());
  port_closed();
  // Puts the call-ins back in their first order and runs them, now that the server is closing.
  on_stack([&] {
    for (BT_HDR *p : call_ins) obxfake::g_msgs.push_back(p);
    obxfake::deliver_msgs();
  });
  EXPECT_EQ(open_fds(), fds);
  EXPECT_FALSE(exists(root_ + "/late.bin"));
  // In the state grid the open's call-in is what takes a closing server back to listening.
  EXPECT_NE(last_of(BTA_FTS_CLOSE_EVT), nullptr);
}

// An ABORT while a read or write call-out is under way waits for its
// call-in: the call-out still uses the packet and the descriptor. Then the
// operation ends as aborted (a put's partial file removed) and the ABORT is
// answered.
TEST_F(FtsTest, AnAbortWhileACallOutIsUnderWayIsAnsweredAtItsCallIn) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += static_cast<char>('a' + i % 26);
  dir_.write("root/big.bin", big);
  struct Row {
    const char *name;
    bool put;
  };
  for (const Row &row : {Row{"a read under way", false}, Row{"a write under way", true}}) {
    SCOPED_TRACE(row.name);
    connect(0x0200);
    const size_t fds = open_fds();
    if (row.put) {
      request(kPut, cat({name_of("part.bin"), ob::hdr_u32(0xC3, 5000)}));
      answer(BTA_FT_OPER_PUT, BTA_FT_ACCESS_ALLOW);
      ASSERT_EQ(code(last_sent()), 0x90);
      g_hold_couts = true;
      EXPECT_EQ(request(kPut, ob::body_hdr(bytes_of_text(std::string(300, 'p')))), Bytes{});
    } else {
      request(kGet | kFinal, name_of("big.bin"));
      g_hold_couts = true;
      answer(BTA_FT_OPER_GET, BTA_FT_ACCESS_ALLOW);
      ASSERT_EQ(code(last_sent()), 0x90) << "the first answer carries the length";
      EXPECT_EQ(request(kGet | kFinal, {}), Bytes{}) << "the read is under way";
    }
    ASSERT_EQ(g_held_couts.size(), 1u);
    on_stack([] { g_watched_buf = bta_fts_cb.p_pkt; });
    ASSERT_NE(g_watched_buf, nullptr);
    EXPECT_EQ(request(0x7F | kFinal, {}), Bytes{}) << "no answer to the ABORT before the call-in";
    g_watched_buf = nullptr;
    g_hold_couts = false;
    on_stack([] {
      for (auto &cout : g_held_couts) cout();
      g_held_couts.clear();
      obxfake::deliver_msgs();
    });
    EXPECT_EQ(code(last_sent()), 0xA0) << "the ABORT is answered";
    const Seen *done = last_of(row.put ? BTA_FTS_PUT_CMPL_EVT : BTA_FTS_GET_CMPL_EVT);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status, BTA_FTS_FAIL);
    EXPECT_EQ(open_fds(), fds) << "the file is closed";
    EXPECT_FALSE(exists(root_ + "/part.bin"));
    // The session goes on.
    EXPECT_EQ(request(kGet | kFinal, name_of("a.txt")), Bytes{});
    answer(BTA_FT_OPER_GET, BTA_FT_ACCESS_ALLOW);
    uint8_t c = 0;
    EXPECT_EQ(get_rest(last_sent(), &c), "alpha");
    EXPECT_EQ(c, 0xA0);
    port_closed();
    g_seen.clear();
  }
}

// The reliable-session requests of a connected client, during a put: close
// and suspend are answered 0x20, create and resume 0x43 (the session stays
// connected); a suspended put keeps its partial file when the link then
// drops, a closed one loses it. A transport dropped under a session keeps
// the session for a resume.
TEST_F(FtsTest, SessionRequestsAndADroppedTransportDuringAPut) {
  struct Row {
    const char *name;
    uint8_t event;  // OBX_SESSION_REQ_EVT or OBX_SESSION_INFO_EVT
    uint8_t sess_op;
    std::vector<std::pair<uint8_t, uint8_t>> answers;
    size_t kept_sessions;
    bool connected_after;
    bool file_after_drop;
  };
  const Row rows[] = {
      {"close", OBX_SESSION_REQ_EVT, OBX_SESS_OP_CLOSE, {{0x20, 7}}, 0, false, false},
      {"suspend", OBX_SESSION_REQ_EVT, OBX_SESS_OP_SUSPEND, {{0x20, 7}}, 0, false, true},
      {"create while connected", OBX_SESSION_REQ_EVT, OBX_SESS_OP_CREATE, {{0x43, 7}}, 0, true, false},
      {"resume while connected", OBX_SESSION_REQ_EVT, OBX_SESS_OP_RESUME, {{0x43, 7}}, 0, true, false},
      {"the transport dropped", OBX_SESSION_INFO_EVT, OBX_SESS_OP_NONE, {}, 1, false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    g_session_rsps.clear();
    g_suspended.clear();
    start_partial_put();
    on_stack([&] {
      obx_evt_param_t param{};
      param.sess.sess_op = row.sess_op;
      param.sess.ssn = 7;
      param.sess.sess_st = OBX_SESS_ST_ACTIVE;
      memcpy(param.sess.peer_addr, bta_fts_cb.bd_addr, sizeof(BD_ADDR));
      obx_sess_info_t info{};
      param.sess.p_sess_info = &info;
      bta_fts_obx_cback(bta_fts_cb.obx_handle, row.event, param, nullptr);
      obxfake::deliver_msgs();
    });
    EXPECT_EQ(g_session_rsps, row.answers);
    ASSERT_EQ(g_suspended.size(), row.kept_sessions);
    if (row.kept_sessions != 0) {
      EXPECT_EQ(g_suspended[0].second, 7) << "the put under way keeps its sequence number";
    }
    if (row.connected_after) {
      EXPECT_EQ(code(request(kPut | kFinal, ob::body_hdr(bytes_of_text("end"), true))), 0xA0) << "the put goes on";
      EXPECT_EQ(qxtest::read_whole_file(root_ + "/part.bin"), std::string(300, 'p') + "end");
    }
    port_closed();
    EXPECT_EQ(exists(root_ + "/part.bin"), row.file_after_drop || row.connected_after);
    unlink((root_ + "/part.bin").c_str());
    g_seen.clear();
  }
}

// A put without Length is opened without a free-space check; a full
// filesystem ends it with 0x60 (final) and its partial file is deleted.
TEST_F(FtsTest, AFullFilesystemEndsAPutWithDatabaseFullAndNoFile) {
  ASSERT_EQ(symlink("/dev/full", (root_ + "/full.bin").c_str()), 0);
  connect(0x0200);
  EXPECT_EQ(request(kPut, name_of("full.bin")), Bytes{});
  answer(BTA_FT_OPER_PUT, BTA_FT_ACCESS_ALLOW);
  ASSERT_EQ(code(last_sent()), 0x90) << "opened without a free-space check";
  EXPECT_EQ(code(request(kPut, ob::body_hdr(bytes_of_text(std::string(300, 'f'))))), 0xE0);
  const Seen *done = last_of(BTA_FTS_PUT_CMPL_EVT);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, BTA_FTS_FAIL);
  EXPECT_FALSE(exists(root_ + "/full.bin")) << "the partial file is deleted";
  // The session goes on.
  EXPECT_EQ(request(kGet | kFinal, name_of("a.txt")), Bytes{});
  answer(BTA_FT_OPER_GET, BTA_FT_ACCESS_ALLOW);
  uint8_t c = 0;
  EXPECT_EQ(get_rest(last_sent(), &c), "alpha");
}

// An ABORT that comes between the user's answer and the open's call-in:
// the file the open then gives is closed (and, for a put, removed) before
// the ABORT is answered, so no descriptor is left behind.
TEST_F(FtsTest, AnAbortBeforeTheOpensCallInLeavesNoDescriptor) {
  for (const bool put : {false, true}) {
    SCOPED_TRACE(put ? "put" : "get");
    connect();
    const size_t fds = open_fds();
    if (put)
      request(kPut, cat({name_of("late.bin"), ob::hdr_u32(0xC3, 10)}));
    else
      request(kGet | kFinal, name_of("a.txt"));
    std::deque<BT_HDR *> call_ins;
    on_stack([&] {
      BTA_FtsAccessRsp(put ? BTA_FT_OPER_PUT : BTA_FT_OPER_GET, BTA_FT_ACCESS_ALLOW, nullptr);
      BT_HDR *p_answer = obxfake::g_msgs.front();
      obxfake::g_msgs.pop_front();
      bta_sys_event(p_answer);  // the open's call-in is posted, not yet run
      call_ins.swap(obxfake::g_msgs);
    });
    ASSERT_FALSE(call_ins.empty());
    EXPECT_EQ(request(0x7F | kFinal, {}), Bytes{}) << "the ABORT waits for the open";
    on_stack([&] {
      for (BT_HDR *p : call_ins) obxfake::g_msgs.push_back(p);
      obxfake::deliver_msgs();
    });
    EXPECT_EQ(code(last_sent()), 0xA0);
    EXPECT_EQ(open_fds(), fds) << "the opened file is closed";
    EXPECT_FALSE(exists(root_ + "/late.bin"));
    EXPECT_EQ(qxtest::read_whole_file(root_ + "/a.txt"), "alpha");
    port_closed();
    g_seen.clear();
  }
}

TEST_F(FtsTest, TheAccessAnswerForAnotherOperationIsIgnoredAndTheRequestStaysPending) {
  connect();
  request(kGet | kFinal, name_of("a.txt"));
  // Cleared so that the message looked for below can only come from the next answer.
  log_.clear();
  answer(BTA_FT_OPER_PUT, BTA_FT_ACCESS_ALLOW);
  EXPECT_EQ(last_sent(), Bytes{});
  // The pending GET is operation 2 and the answer was for a PUT, operation 1.
  EXPECT_TRUE(log_.contains("FTS ACCRSP: not match active:2, rsp:1"));
  // 10 does not match the pending operation 2 either, so the request still waits.
  answer(10, BTA_FT_ACCESS_ALLOW);
  EXPECT_EQ(last_sent(), Bytes{});
  answer(BTA_FT_OPER_GET, BTA_FT_ACCESS_ALLOW);
  // The right answer still works after two wrong ones. A file with content is answered with
  // "continue" first, even one of five bytes; success follows on a later GET.
  EXPECT_EQ(code(last_sent()), 0x90);
}

TEST_F(FtsTest, FoldersAreChangedMadeAndDeletedWithTheirAccessRequests) {
  connect();
  // Flags 1 (back up, creating allowed) is refused.
  EXPECT_EQ(code(setpath(1, {})), 0xC0);
  EXPECT_EQ(code(setpath(3, {})), 0xC4) << "no backing up at the root";
  EXPECT_EQ(code(setpath(2, name_of("nothere"))), 0xC4);
  EXPECT_TRUE(accesses().empty());
  EXPECT_EQ(setpath(2, name_of("sub")), Bytes{});
  ASSERT_EQ(accesses().size(), 1u);
  EXPECT_EQ(accesses()[0].oper, BTA_FT_OPER_CHG_DIR);
  answer(BTA_FT_OPER_CHG_DIR, BTA_FT_ACCESS_ALLOW);
  EXPECT_EQ(code(last_sent()), 0xA0);
  EXPECT_TRUE(parse_listing(listing({})).files.count("inner.txt"));
  // Backing up is answered at once, without asking the user, unlike entering a folder by name.
  EXPECT_EQ(code(setpath(3, {})), 0xA0);
  EXPECT_TRUE(parse_listing(listing({})).files.count("a.txt"));

  // The folder does not exist and flags 0 allow creating it, so the user is asked about making it
  // rather than entering it.
  EXPECT_EQ(setpath(0, name_of("made")), Bytes{});
  EXPECT_EQ(accesses().back().oper, BTA_FT_OPER_MK_DIR);
  answer(BTA_FT_OPER_MK_DIR, BTA_FT_ACCESS_ALLOW);
  EXPECT_EQ(code(last_sent()), 0xA0);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/made").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(parse_listing(listing({})).parent) << "the new folder is the working folder";
  // The header has no value at all here, not even the terminator name_of("") would add.
  EXPECT_EQ(code(setpath(2, hdr(ob::kName, {}))), 0xA0) << "an empty name goes to the root";

  // Delete a file and a folder with content.
  request(kPut | kFinal, name_of("a.txt"));
  // A final PUT with a name and no body is a delete in OBEX. Whether the name is a file or a
  // folder decides which operation the user is asked about.
  EXPECT_EQ(accesses().back().oper, BTA_FT_OPER_DEL_FILE);
  answer(BTA_FT_OPER_DEL_FILE, BTA_FT_ACCESS_ALLOW);
  EXPECT_EQ(code(last_sent()), 0xA0);
  EXPECT_FALSE(exists(root_ + "/a.txt"));
  request(kPut | kFinal, name_of("sub"));
  EXPECT_EQ(accesses().back().oper, BTA_FT_OPER_DEL_DIR);
  answer(BTA_FT_OPER_DEL_DIR, BTA_FT_ACCESS_FORBID);
  EXPECT_EQ(code(last_sent()), 0xC1);
  EXPECT_TRUE(exists(root_ + "/sub/inner.txt"));
  request(kPut | kFinal, name_of("sub"));
  // The same request allowed: the folder goes together with inner.txt inside it.
  answer(BTA_FT_OPER_DEL_DIR, BTA_FT_ACCESS_ALLOW);
  EXPECT_EQ(code(last_sent()), 0xA0);
  EXPECT_FALSE(exists(root_ + "/sub"));
  EXPECT_EQ(last_of(BTA_FTS_DEL_CMPL_EVT)->status, BTA_FTS_OK);
}

// The call-outs' permission check, not the user, refuses these: 0x41 and the tree as it was.
TEST_F(FtsTest, ThePermissionCheckRefusesWithUnauthorized) {
  mkdir((root_ + "/ro").c_str(), 0777);
  dir_.write("root/ro/kept.txt", "kept");
  ASSERT_EQ(chmod((root_ + "/ro/kept.txt").c_str(), 0444), 0);
  ASSERT_EQ(chmod((root_ + "/ro").c_str(), 0555), 0);
  connect();
  EXPECT_EQ(setpath(2, name_of("ro")), Bytes{});
  answer(BTA_FT_OPER_CHG_DIR, BTA_FT_ACCESS_ALLOW);
  ASSERT_EQ(code(last_sent()), 0xA0);
  struct Case {
    const char *what;
    std::function<Bytes()> send;
    tBTA_FT_OPER asked;  // the access request answered "allow" first; 0 when none comes
  };
  const Case cases[] = {
      {"put into a read-only folder", [&] { return request(kPut | kFinal, cat({name_of("new.bin"), ob::body_hdr(bytes_of_text("n"), true)})); }, 0},
      {"delete of a read-only file", [&] { return request(kPut | kFinal, name_of("kept.txt")); }, 0},
      {"folder made in a read-only folder", [&] { return setpath(0, name_of("made")); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t asked = accesses().size();
    Bytes rsp = c.send();
    if (c.asked != 0) {
      EXPECT_EQ(rsp, Bytes{});
      ASSERT_EQ(accesses().size(), asked + 1);
      EXPECT_EQ(accesses().back().oper, c.asked);
      answer(c.asked, BTA_FT_ACCESS_ALLOW);
      rsp = last_sent();
    } else {
      EXPECT_EQ(accesses().size(), asked) << "refused before the user is asked";
    }
    EXPECT_EQ(code(rsp), 0xC1);
  }
  EXPECT_FALSE(exists(root_ + "/ro/new.bin"));
  EXPECT_FALSE(exists(root_ + "/ro/made"));
  chmod((root_ + "/ro").c_str(), 0777);
  EXPECT_EQ(qxtest::read_whole_file(root_ + "/ro/kept.txt"), "kept");
}

TEST_F(FtsTest, CopyMoveAndPermissionsAllowedAreAnsweredNotImplementedAndRefusedUnauthorized) {
  connect();
  // dest is the full path the user must be shown; it is empty where the action has no destination.
  struct Case {
    const char *what;
    Bytes headers;
    tBTA_FT_OPER oper;
    std::string dest;
  };
  // Header 0x94 holds the action: 0 copies, 1 moves, 2 sets permissions, which come in the 0xD6
  // header. A destination with a leading slash is taken from the root.
  const std::vector<Case> cases = {
      {"copy", cat({ob::hdr_u8(0x94, 0), name_of("a.txt"), dest_of("sub/copy.txt")}), BTA_FT_OPER_COPY_ACT,
       root_ + "/sub/copy.txt"},
      {"move to the root", cat({ob::hdr_u8(0x94, 1), name_of("a.txt"), dest_of("/moved.txt")}), BTA_FT_OPER_MOVE_ACT,
       root_ + "/moved.txt"},
      {"permissions", cat({ob::hdr_u8(0x94, 2), name_of("a.txt"), ob::hdr_u32(0xD6, 0x00070707)}),
       BTA_FT_OPER_SET_PERM, ""},
  };
  for (const Case &c : cases) {
    // Both answers can use the same a.txt because an allowed action only gets 0x51 and leaves the
    // file where it was.
    for (tBTA_FT_ACCESS access : {BTA_FT_ACCESS_ALLOW, BTA_FT_ACCESS_FORBID}) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(request(kAction | kFinal, c.headers), Bytes{});
      ASSERT_FALSE(accesses().empty());
      EXPECT_EQ(accesses().back().oper, c.oper);
      EXPECT_EQ(accesses().back().dest, c.dest);
      answer(c.oper, access);
      EXPECT_EQ(code(last_sent()), access == BTA_FT_ACCESS_ALLOW ? 0xD1 : 0xC1);
    }
  }
  // A destination that exists is refused before the user is asked.
  const size_t asked = accesses().size();
  // "sub" is an existing folder and gives 0x40; a source that does not exist gives 0x44.
  EXPECT_EQ(code(request(kAction | kFinal, cat({ob::hdr_u8(0x94, 0), name_of("a.txt"), dest_of("sub")}))), 0xC0);
  EXPECT_EQ(code(request(kAction | kFinal, cat({ob::hdr_u8(0x94, 0), name_of("gone.txt"), dest_of("y")}))), 0xC4);
  EXPECT_EQ(accesses().size(), asked);
}

// Names that leave the root, or are no names at all, for every request that
// takes one, at the root and one level down: refused before any access
// request, and nothing beside the root changes.
struct Traversal {
  // A std::string and not a char pointer, because one of the names has a NUL in the middle.
  std::string name;
};
class FtsTraversalTest : public FtsTest, public ::testing::WithParamInterface<Traversal> {};

TEST_P(FtsTraversalTest, ABadNameIsRefusedBeforeTheUserIsAsked) {
  const std::string &name = GetParam().name;
  connect();
  // The snapshot covers the whole temporary directory, so a change beside the root shows as well
  // as one inside it.
  const auto before = qxtest::tree_of(dir_.path());
  // The second round runs inside sub, from where "../../etc/passwd" would lead to the file SetUp
  // wrote.
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "one level down" : "at the root");
    if (down) {
      setpath(2, name_of("sub"));
      answer(BTA_FT_OPER_CHG_DIR, BTA_FT_ACCESS_ALLOW);
      ASSERT_EQ(code(last_sent()), 0xA0);
    }
    // Taken after the folder change, which asks the user a question of its own.
    const size_t asked = accesses().size();
    EXPECT_EQ(code(request(kGet | kFinal, name_of(name))), 0xC0) << "get";
    EXPECT_EQ(code(request(kPut | kFinal, cat({name_of(name), ob::body_hdr(bytes_of_text("evil"), true)}))), 0xC0)
        << "put";
    EXPECT_EQ(code(request(kPut | kFinal, name_of(name))), 0xC0) << "delete";
    EXPECT_EQ(code(request(kGet | kFinal, cat({type_of("x-obex/folder-listing"), name_of(name)}))), 0xC0)
        << "listing";
    // Entering a folder by a bad name is answered "not found" (0x44), while making one by the same
    // name is a bad request (0x40).
    EXPECT_EQ(code(setpath(2, name_of(name))), 0xC4) << "change folder";
    EXPECT_EQ(code(setpath(0, name_of(name))), 0xC0) << "make folder";
    EXPECT_EQ(code(request(kAction | kFinal, cat({ob::hdr_u8(0x94, 0), name_of(name), dest_of("y")}))), 0xC0)
        << "copy source";
    EXPECT_EQ(accesses().size(), asked);
  }
  EXPECT_EQ(qxtest::tree_of(dir_.path()), before);
}

// The explicit length 7 keeps the text after the NUL: a, NUL, slash, two dots, slash, x. In
// "a\x01" "b" the literal is split so that the b is not read as another hex digit.
INSTANTIATE_TEST_SUITE_P(Names, FtsTraversalTest,
                         ::testing::Values(Traversal{".."}, Traversal{"../x"}, Traversal{"/etc/x"},
                                           Traversal{"a/b"}, Traversal{"a\\b"}, Traversal{"."},
                                           Traversal{std::string("a\0/../x", 7)}, Traversal{"a\x01" "b"},
                                           Traversal{"../../etc/passwd"}));

// An empty Name is the working folder for a listing and the root for a
// change of folder; for the rest it names nothing. At the root and one level
// down, in both of its forms: a header of no bytes and a lone terminator.
TEST_F(FtsTest, AnEmptyNameIsRefusedForObjectRequests) {
  connect();
  const auto before = qxtest::tree_of(dir_.path());
  for (bool down : {false, true}) {
    for (const Bytes &empty : {hdr(ob::kName, {}), name_of("")}) {
      SCOPED_TRACE(std::string(down ? "one level down, " : "at the root, ") + (empty.size() == 3 ? "no bytes" : "terminator"));
      if (down) {
        ASSERT_EQ(setpath(2, name_of("sub")), Bytes{});
        answer(BTA_FT_OPER_CHG_DIR, BTA_FT_ACCESS_ALLOW);
        ASSERT_EQ(code(last_sent()), 0xA0);
      }
      const size_t asked = accesses().size();
      EXPECT_EQ(code(request(kGet | kFinal, empty)), 0xC0) << "get";
      EXPECT_EQ(code(request(kPut | kFinal, cat({empty, ob::body_hdr(bytes_of_text("evil"), true)}))), 0xC0) << "put";
      EXPECT_EQ(code(request(kPut | kFinal, empty)), 0xC0) << "delete";
      EXPECT_EQ(code(setpath(0, empty)), 0xC0) << "make folder";
      EXPECT_EQ(code(request(kAction | kFinal, cat({ob::hdr_u8(0x94, 0), empty, dest_of("y")}))), 0xC0) << "copy";
      EXPECT_EQ(code(request(kAction | kFinal, cat({ob::hdr_u8(0x94, 1), empty, dest_of("y")}))), 0xC0) << "move";
      EXPECT_EQ(code(request(kAction | kFinal, cat({ob::hdr_u8(0x94, 2), empty, ob::hdr_u32(0xD6, 0x00070707)}))), 0xC0)
          << "permissions";
      // The listing is of the working folder, the change of folder goes to the root.
      const Listed here = parse_listing(listing(empty));
      ASSERT_TRUE(here.parsed);
      EXPECT_EQ(here.parent, down);
      EXPECT_EQ(here.files.count(down ? "inner.txt" : "a.txt"), 1u);
      EXPECT_EQ(code(setpath(2, empty)), 0xA0) << "change folder";
      const Listed root = parse_listing(listing({}));
      EXPECT_FALSE(root.parent) << "an empty name goes to the root";
      EXPECT_EQ(root.files.count("a.txt"), 1u);
      EXPECT_EQ(accesses().size(), asked) << "nobody is asked";
    }
  }
  EXPECT_EQ(qxtest::tree_of(dir_.path()), before);
}

TEST_F(FtsTest, DestinationNamesAreSafeNamesJoinedBySlashes) {
  connect();
  const auto before = qxtest::tree_of(dir_.path());
  // Refused: ".." as any component, with backslashes counting as separators too, an empty
  // component in the middle or at the end, and a slash alone.
  for (const char *dest : {"/../x", "a/../../x", "\\..\\..\\x", "sub//x", "sub/", "/"}) {
    SCOPED_TRACE(dest);
    const size_t asked = accesses().size();
    EXPECT_EQ(code(request(kAction | kFinal, cat({ob::hdr_u8(0x94, 1), name_of("a.txt"), dest_of(dest)}))), 0xC0);
    EXPECT_EQ(accesses().size(), asked);
  }
  // A leading separator and a backslash are accepted, and all three forms come out as the same
  // path under the root.
  for (const char *dest : {"/sub/x", "sub/x", "\\sub/x"}) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(request(kAction | kFinal, cat({ob::hdr_u8(0x94, 1), name_of("a.txt"), dest_of(dest)})), Bytes{});
    EXPECT_EQ(accesses().back().dest, root_ + "/sub/x");
    // Forbidden, so a.txt stays in place for the next form and for the final comparison.
    answer(BTA_FT_OPER_MOVE_ACT, BTA_FT_ACCESS_FORBID);
  }
  EXPECT_EQ(qxtest::tree_of(dir_.path()), before);
}

TEST_F(FtsTest, APathLongerThanTheLimitIsRefused) {
  // Folders nested until the next name makes the path too long.
  std::string rel = "root";
  // The loop ends once fewer than 61 characters are left below the limit. A slash and the
  // 80-character name used later then pass it by at least 21, while the folders themselves still
  // fit.
  while ((dir_.path() + "/" + rel).size() + 60 < p_bta_fs_cfg->max_path_len) {
    rel += "/dddddddddddddddddddddddddddddd";
    mkdir((dir_.path() + "/" + rel).c_str(), 0777);
  }
  connect();
  // Drops "root" and keeps the leading slash, so that each component starts one past a slash.
  const std::string deep = rel.substr(4);
  size_t at = 0;
  while (at < deep.size()) {
    const size_t next = deep.find('/', at + 1);
    // Takes the text between two slashes, or up to the end for the last component. The folders are
    // entered one by one because a name containing a slash is refused.
    const std::string comp = deep.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    ASSERT_EQ(setpath(2, name_of(comp)), Bytes{}) << comp;
    answer(BTA_FT_OPER_CHG_DIR, BTA_FT_ACCESS_ALLOW);
    ASSERT_EQ(code(last_sent()), 0xA0);
    at = next == std::string::npos ? deep.size() : next;
  }
  const std::string name(80, 'n');
  const size_t asked = accesses().size();
  // Too long is answered with 0x50, except for the listing below, which gets 0x40. In each case
  // the user is not asked.
  EXPECT_EQ(code(request(kGet | kFinal, name_of(name))), 0xD0);
  EXPECT_EQ(code(request(kPut | kFinal, cat({name_of(name), ob::body_hdr(bytes_of_text("x"), true)}))), 0xD0);
  EXPECT_EQ(code(setpath(0, name_of(name))), 0xD0);
  EXPECT_EQ(code(request(kGet | kFinal, cat({type_of("x-obex/folder-listing"), name_of(name)}))), 0xC0);
  EXPECT_EQ(accesses().size(), asked);
}

TEST_F(FtsTest, DisableDuringAPutRemovesThePartialFileAndReportsDisable) {
  // The disable comes with 300 of 5000 bytes written, so there is a partial file to remove.
  ASSERT_NO_FATAL_FAILURE(start_partial_put());
  on_stack([] {
    BTA_FtsDisable();
    obxfake::deliver_msgs();
  });
  EXPECT_FALSE(exists(root_ + "/part.bin"));
  EXPECT_NE(last_of(BTA_FTS_DISABLE_EVT), nullptr);
}

// A disable while a client is connected ends that connection as a close
// would: the system manager hears of it and the user gets the close event.
TEST_F(FtsTest, DisableWhileConnectedReportsTheClose) {
  connect();
  ASSERT_EQ(g_conn_closes, 0);
  on_stack([] {
    BTA_FtsDisable();
    obxfake::deliver_msgs();
  });
  EXPECT_EQ(g_conn_closes, 1);
  ASSERT_NE(last_of(BTA_FTS_CLOSE_EVT), nullptr);
  ASSERT_NE(last_of(BTA_FTS_DISABLE_EVT), nullptr);
  // Both pointers go into the same vector and nothing is added between the two calls, so the lower
  // address is the earlier event.
  EXPECT_LT(last_of(BTA_FTS_CLOSE_EVT), last_of(BTA_FTS_DISABLE_EVT)) << "close reported before the disable";
}

// An enable whose OBEX server cannot start holds nothing afterwards: its
// buffers (the pools are checked at the end), channel and security records
// are given back, and a later enable starts cleanly.
TEST_F(FtsTest, AnEnableWhoseServerCannotStartGivesBackWhatItTook) {
  // The fixture's server is stopped first, so the enable under test has to ask for everything
  // anew.
  on_stack([] {
    BTA_FtsDisable();
    obxfake::deliver_msgs();
  });
  std::vector<obx_handle_t> others;
  on_stack([&] {
    // Starts servers until the OBEX layer refuses one more. Their channels begin at 20, which
    // leaves the low ones free for the check below.
    for (uint8_t scn = 20; scn < 40; ++scn) {
      obx_start_params_t p = params_;
      p.scn = scn;
      obx_handle_t h = 0;
      if (OBX_StartServer(&p, &h) != OBX_STATUS_OK) break;
      others.push_back(h);
    }
  });
  ASSERT_FALSE(others.empty());
  uint8_t free_scn = 0;
  on_stack([&] {
    BTA_FtsEnable(0, "OBEX File Transfer", root_.c_str(), 0, 0, nullptr, fts_cback, 3);
    obxfake::deliver_msgs();
    // Allocating a channel shows which one is free first. It is handed back at once, so the later
    // enable finds the channels unchanged.
    free_scn = BTM_AllocateSCN();
    BTM_FreeSCN(free_scn);
    // Without this the later enable would meet the same full server table.
    for (obx_handle_t h : others) OBX_StopServer(h);
  });
  EXPECT_TRUE(log_.contains("OBX_StartServer returns error"));
  EXPECT_EQ(free_scn, 2) << "the failed enable kept its channel";
  // A later enable works: a client connects.
  on_stack([&] {
    BTA_FtsEnable(0, "OBEX File Transfer", root_.c_str(), 0, 0, nullptr, fts_cback, 3);
    obxfake::deliver_msgs();
  });
  connect();
}

TEST(FtsXmlEscape, TheFiveSpecialCharactersBecomeEntities) {
  char out[64];
  // The text has 11 characters and "&" grows to the five of "&amp;", so 15. The terminator is not
  // counted.
  EXPECT_EQ(bta_fts_xml_escape(out, sizeof(out), "Tom & Jerry"), 15u);
  EXPECT_STREQ(out, "Tom &amp; Jerry");
  bta_fts_xml_escape(out, sizeof(out), "a<b>\"c\"'d");
  EXPECT_STREQ(out, "a&lt;b&gt;&quot;c&quot;&apos;d");
  // Two entities need 10 characters and a terminator. A result equal to the buffer size says that
  // the text did not fit.
  EXPECT_EQ(bta_fts_xml_escape(out, 5, "&&"), 5u) << "does not fit";
}

}  // namespace
}  // namespace obxtest

namespace obxtest {
namespace {

// The state grid cell by cell: each cell names the action it runs (none
// for a cell that only keeps its state) and the next state.
struct GridCell {
  tBTA_FTS_ACTION action;
  uint8_t next;
};
struct Row {
  uint16_t event;
  GridCell cells[BTA_FTS_NUM_STATES];
};
TEST(FtsStateTable, EveryCellHasItsActionAndNextState) {
  constexpr uint8_t i = BTA_FTS_IDLE_ST, l = BTA_FTS_LISTEN_ST, w = BTA_FTS_W4_AUTH_ST, c = BTA_FTS_CONN_ST,
                    x = BTA_FTS_CLOSING_ST;
  constexpr tBTA_FTS_ACTION none = nullptr;
  const Row rows[] = {
      //                          idle                       listen                      w4_auth                     connected                   closing
      {BTA_FTS_API_DISABLE_EVT,   {{none, i},                {bta_fts_api_disable, l},   {bta_fts_api_disable, w},   {bta_fts_api_disable, c},   {bta_fts_api_disable, x}}},
      {BTA_FTS_API_AUTHRSP_EVT,   {{none, i},                {none, l},                  {bta_fts_api_authrsp, l},   {none, c},                  {none, x}}},
      {BTA_FTS_API_ACCESSRSP_EVT, {{none, i},                {none, l},                  {none, w},                  {bta_fts_api_accessrsp, c}, {none, x}}},
      {BTA_FTS_API_CLOSE_EVT,     {{none, i},                {bta_fts_api_close, l},     {bta_fts_api_close, x},     {bta_fts_api_close, x},     {none, x}}},
      {BTA_FTS_CI_WRITE_EVT,      {{none, i},                {none, l},                  {none, w},                  {bta_fts_ci_write, c},      {bta_fts_close_complete, l}}},
      {BTA_FTS_CI_READ_EVT,       {{none, i},                {none, l},                  {none, w},                  {bta_fts_ci_read, c},       {bta_fts_close_complete, l}}},
      {BTA_FTS_CI_OPEN_EVT,       {{none, i},                {none, l},                  {none, w},                  {bta_fts_ci_open, c},       {bta_fts_close_complete, l}}},
      {BTA_FTS_CI_DIRENTRY_EVT,   {{none, i},                {none, l},                  {none, w},                  {bta_fts_ci_direntry, c},   {bta_fts_close_complete, l}}},
      {BTA_FTS_OBX_CONN_EVT,      {{none, i},                {bta_fts_obx_connect, c},   {bta_fts_conn_err_rsp, w},  {bta_fts_session_req, c},   {bta_fts_session_req, x}}},
      {BTA_FTS_OBX_DISC_EVT,      {{none, i},                {none, l},                  {bta_fts_obx_disc, w},      {bta_fts_obx_disc, x},      {none, x}}},
      {BTA_FTS_OBX_ABORT_EVT,     {{none, i},                {none, l},                  {none, w},                  {bta_fts_obx_abort, c},     {bta_fts_obx_abort, x}}},
      {BTA_FTS_OBX_PASSWORD_EVT,  {{none, i},                {bta_fts_obx_password, w},  {none, w},                  {none, w},                  {none, x}}},
      {BTA_FTS_OBX_CLOSE_EVT,     {{none, i},                {none, l},                  {bta_fts_obx_close, x},     {bta_fts_obx_close, x},     {bta_fts_obx_close, x}}},
      {BTA_FTS_OBX_PUT_EVT,       {{none, i},                {none, l},                  {none, w},                  {bta_fts_obx_put, c},       {none, x}}},
      {BTA_FTS_OBX_GET_EVT,       {{none, i},                {none, l},                  {none, w},                  {bta_fts_obx_get, c},       {none, x}}},
      {BTA_FTS_OBX_SETPATH_EVT,   {{none, i},                {none, l},                  {none, w},                  {bta_fts_obx_setpath, c},   {none, x}}},
      {BTA_FTS_CI_SESSION_EVT,    {{bta_fts_ci_resume, l},   {none, l},                  {none, w},                  {none, c},                  {none, x}}},
      {BTA_FTS_OBX_ACTION_EVT,    {{none, i},                {none, l},                  {none, w},                  {bta_fts_obx_action, c},    {none, x}}},
      {BTA_FTS_APPL_TOUT_EVT,     {{none, i},                {none, l},                  {bta_fts_appl_tout, w},     {bta_fts_appl_tout, l},     {none, x}}},
      {BTA_FTS_DISC_ERR_EVT,      {{none, i},                {none, l},                  {none, w},                  {none, c},                  {bta_fts_disc_err_rsp, c}}},
      {BTA_FTS_GASP_ERR_EVT,      {{none, i},                {none, l},                  {none, w},                  {bta_fts_gasp_err_rsp, c},  {bta_fts_gasp_err_rsp, x}}},
      {BTA_FTS_CLOSE_CMPL_EVT,    {{none, i},                {none, l},                  {none, w},                  {none, c},                  {bta_fts_close_complete, l}}},
      {BTA_FTS_DISABLE_CMPL_EVT,  {{none, i},                {bta_fts_disable_cmpl, i},  {bta_fts_disable_cmpl, i},  {bta_fts_disable_cmpl, i},  {bta_fts_disable_cmpl, i}}},
      {BTA_FTS_API_ENABLE_EVT,    {{bta_fts_api_enable, i},  {none, l},                  {none, w},                  {none, c},                  {none, x}}},
  };
  EXPECT_EQ(sizeof(rows) / sizeof(rows[0]), static_cast<size_t>(BTA_FTS_NUM_SM_EVTS + 1));
  for (const Row &r : rows) {
    for (uint8_t st = 0; st < BTA_FTS_NUM_STATES; ++st) {
      SCOPED_TRACE(testing::Message() << "event 0x" << std::hex << r.event << " state " << int(st));
      uint8_t next = 0xFF;
      tBTA_FTS_ACTION action = bta_fts_api_enable;
      ASSERT_TRUE(bta_fts_sm_cell(st, r.event, &next, &action));
      EXPECT_EQ(action, r.cells[st].action) << "the cell runs another action";
      EXPECT_EQ(next, r.cells[st].next);
    }
  }
  uint8_t next;
  tBTA_FTS_ACTION action;
  EXPECT_FALSE(bta_fts_sm_cell(0, BTA_FTS_API_ENABLE_EVT + 1, &next, &action));
}

TEST(FtsStatusMap, CallOutStatusesGiveTheirAnswers) {
  // The answers are given without the final bit, so success is 0x20 here and not 0xA0. End of file
  // has no code of its own and is answered like a general failure.
  const std::pair<tBTA_FS_CO_STATUS, uint8_t> cases[] = {
      {BTA_FS_CO_OK, 0x20},       {BTA_FS_CO_FAIL, 0x50},   {BTA_FS_CO_EACCES, 0x41},
      {BTA_FS_CO_ENOTEMPTY, 0x4C}, {BTA_FS_CO_EOF, 0x50},    {BTA_FS_CO_ENOSPACE, 0x50},
  };
  for (auto [status, rsp] : cases) EXPECT_EQ(bta_fts_co_status_rsp(status), rsp) << "status " << status;
}

}  // namespace
}  // namespace obxtest
