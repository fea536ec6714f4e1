// ctest: TIMEOUT=300
// ctest: WRAP=BTA_FtcEnable,BTA_FtcOpen,BTA_FtcClose,BTA_FtcAbort,BTA_FtcGetPhoneBook,contact_transfer_context,GKI_os_free
// The phonebook HAL on a stack brought up through the HAL, with the client
// module's events posted by the test on the stack task: the order in which
// the contact mailbox delivers them (mailbox-1 hand-overs overtaking), the
// copy of each card into a contact, the access table of downloads and size
// queries, the connect step, the close, an authentication challenge closed,
// a missing callback, and a failed hand-over that gives the photo back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth.h"
#include "bt_pbc.h"
#include "bta_fs_api.h"
#include "bta_ft_api.h"
#include "bta_op_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_hold.h"
#include "btif_profile_queue.h"
#include "callback_lines.h"
#include "gki.h"
#include "hal_dm_cases.h"
#include "hal_dm_world.h"
#include "pbc_contact_text.h"
#include "qx_paths.h"
#include "stack_host.h"
#include "text_format.h"

extern "C" {
void bte_pbc_evt(tBTA_FTC_EVT event, tBTA_FTC *p_data);
void bte_pbc_parser_evt(uint16_t event, bta_op_card_t *p_card);
}

namespace {

using namespace qxtest;
using Log = std::vector<std::string>;

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
const BD_ADDR kOther = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0D};

// ---- The client module's calls, seen on their way ----
std::mutex g_mu;
Log g_ftc;                           // the module calls made
std::atomic<bool> g_swallow{true};   // open, get and abort go no further
std::atomic<bool> g_no_enable{false};
std::atomic<int> g_fail_contacts{0};  // hand-overs to fail from now on
std::atomic<int> g_card_len{-1};      // the length the last card was handed over with
std::set<void *> g_freed;
std::atomic<bool> g_watch_frees{false};
// Run for each request the module gets (the test thread's).
std::function<void()> g_on_get;

void ftc_note(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_ftc.push_back(line);
}
Log ftc_take() {
  std::lock_guard<std::mutex> lock(g_mu);
  Log out;
  out.swap(g_ftc);
  return out;
}
bool freed(void *p) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_freed.count(p) > 0;
}

}  // namespace

extern "C" {
void __real_BTA_FtcEnable(tBTA_FTC_CBACK *p_cback, uint8_t app_id);
void __wrap_BTA_FtcEnable(tBTA_FTC_CBACK *p_cback, uint8_t app_id) {
  if (!g_no_enable) __real_BTA_FtcEnable(p_cback, app_id);
}
void __real_BTA_FtcOpen(const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services, uint8_t srm, uint32_t nonce);
void __wrap_BTA_FtcOpen(const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services, uint8_t srm, uint32_t nonce) {
  ftc_note(fmt("open %02x 0x%x 0x%x %d %u", bd_addr[5], sec_mask, services, srm, nonce));
  if (!g_swallow) __real_BTA_FtcOpen(bd_addr, sec_mask, services, srm, nonce);
}
void __real_BTA_FtcClose(void);
void __wrap_BTA_FtcClose(void) {
  ftc_note("close");
  __real_BTA_FtcClose();
}
void __real_BTA_FtcAbort(void);
void __wrap_BTA_FtcAbort(void) {
  ftc_note("abort");
  if (!g_swallow) __real_BTA_FtcAbort();
}
void __real_BTA_FtcGetPhoneBook(const char *p_local_path, const char *p_remote_name, uint32_t filter, uint8_t format,
                                uint16_t max_list_count, uint16_t list_start_offset);
void __wrap_BTA_FtcGetPhoneBook(const char *p_local_path, const char *p_remote_name, uint32_t filter, uint8_t format,
                                uint16_t max_list_count, uint16_t list_start_offset) {
  std::string local = p_local_path;
  const std::string root = qx_root_prefix();
  if (local.compare(0, root.size(), root) == 0) local = local.substr(root.size());
  ftc_note(fmt("get %s %s 0x%x %d %d %d", local.c_str(), p_remote_name, filter, format, max_list_count,
               list_start_offset));
  if (!g_swallow)
    __real_BTA_FtcGetPhoneBook(p_local_path, p_remote_name, filter, format, max_list_count, list_start_offset);
  if (g_on_get) g_on_get();
}
int __real_contact_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                    tBTIF_COPY_CBACK *p_copy_cback);
int __wrap_contact_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                    tBTIF_COPY_CBACK *p_copy_cback) {
  if (g_fail_contacts > 0) return 3;
  if (event == BTA_OPC_PB_STRCUT_EVT) g_card_len = param_len;
  return __real_contact_transfer_context(p_cback, event, p_params, param_len, p_copy_cback);
}
void __real_GKI_os_free(void *p_mem);
void __wrap_GKI_os_free(void *p_mem) {
  if (g_watch_frees && p_mem != nullptr) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_freed.insert(p_mem);
  }
  __real_GKI_os_free(p_mem);
}
}  // extern "C"

namespace {

// What the callback table was called with; a call off the BTIF task is
// marked so.
CallbackLines g_calls;
// Run inside pb_contacts_cb, while the contact is valid.
std::function<void(const bt_pbc_contact_t &)> g_on_contact;

bool wait_calls(size_t n) { return g_calls.wait_for("", n, std::chrono::seconds(10)); }

std::string addr_text(const BD_ADDR *a) { return a == nullptr ? "-" : fmt("%02x", (*a)[5]); }

const bt_pbc_callbacks_t kCallbacks = {
    sizeof(bt_pbc_callbacks_t),
    [] { g_calls.add("enable"); },
    [](uint32_t state) { g_calls.add(fmt("connect %u", state)); },
    [](uint32_t state, const BD_ADDR *a) { g_calls.add(fmt("download %u %s", state, addr_text(a).c_str())); },
    [](const bt_pbc_contact_t *c, const BD_ADDR *a) {
      g_calls.add("contact " + pbc_contact_text(*c) + " " + addr_text(a));
      if (g_on_contact) g_on_contact(*c);
    },
    [](uint32_t access, uint16_t size) { g_calls.add(fmt("size %u %u", access, size)); },
};

// A client module event with its record, raised on the stack task.
void post_event(tBTA_FTC_EVT event, tBTA_FTC data = {}) { ASSERT_TRUE(run_on_stack([&] { bte_pbc_evt(event, &data); })); }
void post_status(tBTA_FTC_EVT event, uint8_t status) {
  tBTA_FTC data;
  memset(&data, 0, sizeof(data));
  data.status = status;
  post_event(event, data);
}
// A received body, parsed on the stack task.
void post_body(const std::string &body) {
  std::string copy = body;
  tBTA_FTC data;
  memset(&data, 0, sizeof(data));
  data.pb_data.data = reinterpret_cast<uint8_t *>(copy.data());
  data.pb_data.len = static_cast<uint16_t>(copy.size());
  post_event(BTA_FTC_PB_DATA_EVT, data);
}
// A card the reader completed, delivered on the stack task.
void post_card(bta_op_card_t *p_card) {
  ASSERT_TRUE(run_on_stack([&] { bte_pbc_parser_evt(BTA_OPC_PB_STRCUT_EVT, p_card); }));
}

std::string vcard(const std::string &name, const std::string &tel) {
  return "BEGIN:VCARD\r\nVERSION:2.1\r\nN:" + name + ";;;;\r\nTEL;CELL:" + tel + "\r\nEND:VCARD\r\n";
}

void set_text(bta_op_name_t *p, const std::string &s) {
  p->len = static_cast<uint8_t>(s.size());
  memcpy(p->text, s.data(), s.size());
}

class BtifPbcTest : public HalDmWorld {
 protected:
  void SetUp() override {
    HalDmWorld::SetUp();
    ASSERT_FALSE(HasFailure());
    g_calls.take();
    g_on_contact = nullptr;
    g_on_get = nullptr;
    ftc_take();
    g_swallow = true;
    g_no_enable = false;
    g_fail_contacts = 0;
    iface_ = static_cast<const btpbc_interface_t *>(
        bluetooth__get_bluetooth_interface()->get_profile_interface("phonebook_access_client"));
    ASSERT_NE(iface_, nullptr);
    ASSERT_EQ(iface_->size, sizeof(btpbc_interface_t));
  }
  void TearDown() override {
    if (inited_) iface_->cleanup();
    sync_btif();
    g_on_contact = nullptr;
    g_on_get = nullptr;
    g_no_enable = false;
    g_fail_contacts = 0;
    HalDmWorld::TearDown();
  }
  void init(const bt_pbc_callbacks_t *cb = &kCallbacks) {
    ASSERT_EQ(iface_->init(cb), BT_STATUS_SUCCESS);
    inited_ = true;
  }
  void init_enabled() {
    init();
    ASSERT_TRUE(wait_calls(1));
    ASSERT_EQ(g_calls.take(), (Log{"enable"}));
  }
  // Connected to kPeer: the connect step ran (its open swallowed) and the
  // module's open event came.
  void connected() {
    ASSERT_EQ(iface_->connect(&kPeer), BT_STATUS_SUCCESS);
    ASSERT_TRUE(wait_calls(1));
    post_event(BTA_FTC_OPEN_EVT);
    sync_btif();
    ASSERT_EQ(g_calls.take(), (Log{"connect 1", "connect 2"}));
    ASSERT_EQ(ftc_take(), (Log{"open 0c 0x12 0x400000 0 0"}));
  }
  // A phonebook connect with another profile's request (0x1234) queued
  // behind it, both made before the BTIF task runs the first.
  void connect_with_one_behind(const BD_ADDR &peer) {
    BtifHold hold;
    ASSERT_EQ(iface_->connect(&peer), BT_STATUS_SUCCESS);
    ASSERT_EQ(btif_queue_connect(0x1234, peer, QueuedConnects::record), BT_STATUS_SUCCESS);
  }
  // Everything handed over so far delivered: the contact mailbox is served
  // one message per wake-up behind mailbox 1, so both are waited for, then
  // mailbox 1 again for what its messages handed on.
  Log settled_calls() {
    haltest::sync_btif_mailboxes();
    sync_btif();
    return g_calls.take();
  }
  // The module's end of a request made while not connected (the peer is
  // the any address): the HAL takes the next one.
  void end_request() {
    post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL);
    EXPECT_EQ(settled_calls(), (Log{"download 5 ff"}));
  }
  const btpbc_interface_t *iface_ = nullptr;
  bool inited_ = false;
};

// The contact mailbox serves its messages in the order they were made, one
// per wake-up: a chunk's contacts before its progress, an object's contacts
// before its completion; mailbox-1 hand-overs go first.
TEST_F(BtifPbcTest, ContactMailboxKeepsTheOrderAndLetsHandOversPass) {
  init_enabled();
  ASSERT_EQ(iface_->connect(&kPeer), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_calls(1));
  g_calls.take();
  ASSERT_EQ(iface_->get_pb_total(BTPBC_ACCESS_PHONE_PB), 0);
  // A hand-over made while the first contact is delivered comes before the
  // next contact.
  g_on_contact = [](const bt_pbc_contact_t &c) {
    if (c.index == 1)
      btif_transfer_context([](uint16_t, char *) { g_calls.add("hand-over"); }, 0, nullptr, 0, nullptr);
  };
  {
    BtifHold hold;
    post_event(BTA_FTC_OPEN_EVT);
    tBTA_FTC size;
    memset(&size, 0, sizeof(size));
    size.pb = {3, 1, 0, 0};
    post_event(BTA_FTC_PHONEBOOK_EVT, size);
    post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
    post_body(vcard("Alpha", "1") + vcard("Beta", "2"));
    post_event(BTA_FTC_PROGRESS_EVT);
    post_body(vcard("Gamma", "3"));
    post_event(BTA_FTC_PROGRESS_EVT);
    post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
    post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_NORMAL);
    // A mailbox-1 hand-over made last.
    post_event(BTA_FTC_ENABLE_EVT);
  }
  const std::string tail = " cs=16 tel=0:7:";
  const std::string rest = " dt= call=5 photo=0:0 0c";
  EXPECT_EQ(settled_calls(), (Log{"enable",
                                  "connect 2",
                                  "size 2 3",
                                  "download 2 0c",
                                  "download 5 0c",
                                  "contact 1 N=Alpha;;;; FN= P=;" + tail + "1" + rest,
                                  "hand-over",
                                  "contact 2 N=Beta;;;; FN= P=;" + tail + "2" + rest,
                                  "download 1 0c",
                                  "contact 3 N=Gamma;;;; FN= P=;" + tail + "3" + rest,
                                  "download 1 0c",
                                  "download 2 0c",
                                  "download 5 0c",
                                  "connect 0"}));
}

// Each client event becomes its calls on the BTIF task; the peer named is the
// one the connect step stored, forgotten with the close.
TEST_F(BtifPbcTest, ClientEventTable) {
  init_enabled();
  struct Case {
    const char *what;
    bool connect_first;
    std::function<void()> raise_it;
    Log expect;
    Log ftc;
  };
  const std::vector<Case> cases = {
      {"progress", true, [] { post_event(BTA_FTC_PROGRESS_EVT); }, {"download 1 0c"}, {}},
      {"object complete", false, [] { post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK); },
       {"download 2 0c", "download 5 0c"}, {}},
      {"object aborted", false, [] { post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_ABORTED); },
       {"download 3 0c", "download 5 0c"}, {}},
      {"object failed", false, [] { post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL); }, {"download 5 0c"}, {}},
      {"object not found", false, [] { post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_NOT_FOUND); }, {"download 5 0c"}, {}},
      {"challenge closes the connection", false, [] { post_event(BTA_FTC_AUTH_EVT); }, {}, {"close"}},
      {"listing ignored", false, [] { post_event(BTA_FTC_LIST_EVT); }, {}, {}},
      {"put ignored", false, [] { post_status(BTA_FTC_PUTFILE_EVT, BTA_FTC_OK); }, {}, {}},
      {"unknown ignored", false, [] { post_event(99); }, {}, {}},
      {"close normal", false, [] { post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_NORMAL); }, {"connect 0"}, {}},
      {"progress after the close names no peer", false, [] { post_event(BTA_FTC_PROGRESS_EVT); }, {"download 1 ff"}, {}},
      {"close on page time-out", true, [] { post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_PAGE_TIMEOUT); },
       {"download 4 0c", "connect 0"}, {}},
      {"close without service", true, [] { post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_NO_SERVICE); },
       {"connect 0"}, {}},
      {"close on OBEX time-out", true, [] { post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_OBX_TIMEOUT); },
       {"connect 0"}, {}},
      {"close on SDP refusal", true, [] { post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_SDP_REFUSED); },
       {"connect 0"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.connect_first) {
      ASSERT_NO_FATAL_FAILURE(connected());
    }
    c.raise_it();
    EXPECT_EQ(settled_calls(), c.expect);
    EXPECT_EQ(ftc_take(), c.ftc);
  }
}

// The close ends the parsing state of the connection: the next body is again
// a first one (its vCard header checked) and the contacts count from 1.
TEST_F(BtifPbcTest, CloseClearsTheParserStateAndTheCount) {
  init_enabled();
  ASSERT_NO_FATAL_FAILURE(connected());
  // A card without VERSION line: no header for a first body.
  const std::string headless = "BEGIN:VCARD\r\nN:Three;;;;\r\nTEL;CELL:3\r\nEND:VCARD\r\n";
  post_body(vcard("One", "1") + vcard("Two", "2"));
  // A later body of the connection is a continuation, header or not.
  post_body(headless);
  Log calls = settled_calls();
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[2].substr(0, 18), "contact 3 N=Three;");
  post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_NORMAL);
  EXPECT_EQ(settled_calls(), (Log{"connect 0"}));
  ASSERT_NO_FATAL_FAILURE(connected());
  // A first body without a header at a line start is not parsed...
  post_body(headless);
  EXPECT_EQ(settled_calls(), Log{});
  // ...and the next body is tried as a first one again.
  post_body(vcard("Four", "4"));
  calls = settled_calls();
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0].substr(0, 17), "contact 1 N=Four;");
  // The completed object restarts the count too.
  post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
  post_body(vcard("Five", "5"));
  calls = settled_calls();
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[2].substr(0, 17), "contact 1 N=Five;");
}

// Only the close clears the parser-continue flag: once a connection's first
// object was parsed, the first body of a later object is a continuation too,
// parsed without the header check.
TEST_F(BtifPbcTest, LaterObjectsFirstBodyIsParsedAsAContinuation) {
  init_enabled();
  ASSERT_NO_FATAL_FAILURE(connected());
  post_body(vcard("One", "1"));
  post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
  Log calls = settled_calls();
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0].substr(0, 16), "contact 1 N=One;");
  ASSERT_EQ(iface_->start_pb_download(BTPBC_ACCESS_PHONE_PB, 0, &kPeer, 100, 0), BT_STATUS_SUCCESS);
  EXPECT_EQ(ftc_take().size(), 1u);
  // A card without VERSION line: not a header for a first body.
  post_body("BEGIN:VCARD\r\nN:Two;;;;\r\nTEL;CELL:2\r\nEND:VCARD\r\n");
  calls = settled_calls();
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0].substr(0, 16), "contact 1 N=Two;");
}

// A close in the middle of a card (link loss, disconnect, a challenge closed,
// cleanup) ends the card and its object: the next connection's first contact
// carries only its own card, none of the cut card's name, photo or numbers,
// nor the cut object's call type.
TEST_F(BtifPbcTest, CloseMidCardLeavesNothingForTheNextConnection) {
  init_enabled();
  ASSERT_NO_FATAL_FAILURE(connected());
  const PoolUse baseline = pools_in_use();
  // The contact a whole card gives on a fresh object.
  post_body(vcard("New", "2"));
  Log calls = settled_calls();
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  const std::string fresh = calls[0];
  post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
  EXPECT_EQ(settled_calls(), (Log{"download 2 0c", "download 5 0c"}));
  // The next object, a missed-call history, is cut after a photo and half a
  // number.
  ASSERT_EQ(iface_->start_pb_download(BTPBC_ACCESS_MISSED, 0, &kPeer, 0, 0), BT_STATUS_SUCCESS);
  ASSERT_EQ(ftc_take().size(), 1u);
  post_body("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Old;Cut;;;\r\nTEL;HOME:+1444\r\n"
            "PHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/4AAQSkZJRgABAQ\r\n\r\nTEL;CELL:+1555");
  EXPECT_EQ(settled_calls(), Log{});
  post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_NORMAL);
  EXPECT_EQ(settled_calls(), (Log{"connect 0"}));
  ASSERT_NO_FATAL_FAILURE(connected());
  post_body(vcard("New", "2"));
  calls = settled_calls();
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], fresh);
  EXPECT_EQ(pools_in_use(), baseline);
}

// A chunk the reader rejects in the middle of a card (an empty parameter
// value) ends that card: the next chunk's card carries only its own names,
// numbers and photo, in the same object and on both first and continued
// chunks, and the rejected card's photo block is not kept.
TEST_F(BtifPbcTest, RejectedChunkEndsItsUnfinishedCard) {
  init_enabled();
  ASSERT_NO_FATAL_FAILURE(connected());
  const PoolUse baseline = pools_in_use();
  post_body(vcard("Fresh", "2"));
  Log calls = settled_calls();
  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  const std::string fresh = calls[0];
  post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
  EXPECT_EQ(settled_calls(), (Log{"download 2 0c", "download 5 0c"}));
  // Continued chunks (the first object set the flag), then, after a close,
  // a first chunk with its header check.
  for (const char *what : {"continued", "first"}) {
    SCOPED_TRACE(what);
    post_body("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Bad;Card;Mid;Sir;Jr\r\nTEL;HOME:+1444\r\n"
              "PHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/4AAQSkZJRgABAQ\r\n\r\nTEL;TYPE=:+1555\r\nEND:VCARD\r\n");
    EXPECT_EQ(settled_calls(), Log{});
    post_body(vcard("Fresh", "2"));
    calls = settled_calls();
    ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], fresh);
    post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
    EXPECT_EQ(settled_calls(), (Log{"download 2 0c", "download 5 0c"}));
    EXPECT_EQ(pools_in_use(), baseline);
    post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_NORMAL);
    EXPECT_EQ(settled_calls(), (Log{"connect 0"}));
    ASSERT_NO_FATAL_FAILURE(connected());
  }
}

// The card is copied whole into the contact: texts into the HAL's own
// buffers (the reader's record may be reused at once), empty ones as empty
// texts, the numbers with their positions and types, the date-time, and the
// photo only when it has a length.
TEST_F(BtifPbcTest, ContactCopyTable) {
  init_enabled();
  // The connection's open starts the count.
  post_event(BTA_FTC_OPEN_EVT);
  ASSERT_EQ(settled_calls(), Log{"connect 2"});
  g_watch_frees = true;
  struct Case {
    const char *what;
    std::function<void(bta_op_card_t &)> fill;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"empty card", [](bta_op_card_t &) {}, "1 N=;;;; FN= P=; cs=0 tel= dt= call=5 photo=0:0"},
      {"every field",
       [](bta_op_card_t &c) {
         set_text(&c.family_name, "Doe");
         set_text(&c.given_name, "John");
         set_text(&c.middle_name, "Q");
         set_text(&c.name_prefix, "Dr");
         set_text(&c.name_suffix, "Jr");
         c.formatted_name.len = 8;
         memcpy(c.formatted_name.text, "John Doe", 8);
         set_text(&c.phonetic_first_name, "Jon");
         set_text(&c.phonetic_last_name, "Do");
         c.charset = BTA_OP_CHARSET_ISO_8859_1;
         c.tel_count = 5;
         const uint32_t types[] = {1, 2, 3, 7, 8};
         for (uint8_t i = 0; i < 5; ++i) {
           c.tels[i].position = i;
           c.tels[i].type = types[i];
           c.tels[i].len = static_cast<uint8_t>(i + 1);
           memcpy(c.tels[i].number, "12345", i + 1);
         }
         memcpy(c.datetime, "20261229T073500", 15);
         c.call_type = BTA_OP_CALL_RECEIVED;
       },
       "2 N=Doe;John;Q;Dr;Jr FN=John\\x20Doe P=Jon;Do cs=6 tel=0:1:1,1:2:12,2:3:123,3:7:1234,4:8:12345 "
       "dt=20261229T073500 call=3 photo=0:0"},
      {"longest texts",
       [](bta_op_card_t &c) {
         set_text(&c.given_name, std::string(100, 'g'));
         c.formatted_name.len = 255;
         memset(c.formatted_name.text, 'f', 255);
       },
       "3 N=;" + std::string(100, 'g') + ";;; FN=" + std::string(255, 'f') + " P=; cs=0 tel= dt= call=5 photo=0:0"},
      // The record's last field, filled to its last byte, arrives whole:
      // the hand-over copies the record by its size on every build.
      {"last field to its last byte",
       [](bta_op_card_t &c) { set_text(&c.phonetic_last_name, std::string(BTA_OP_NAME_LEN, 'l')); },
       "4 N=;;;; FN= P=;" + std::string(BTA_OP_NAME_LEN, 'l') + " cs=0 tel= dt= call=5 photo=0:0"},
      {"photo type without length",
       [](bta_op_card_t &c) { c.photo_type = BTA_OP_PHOTO_JPEG; },
       "5 N=;;;; FN= P=; cs=0 tel= dt= call=5 photo=0:0"},
      {"photo pointer without length",
       [](bta_op_card_t &c) {
         c.photo_type = BTA_OP_PHOTO_JPEG;
         c.photo = static_cast<uint8_t *>(GKI_os_malloc(7));
         memcpy(c.photo, "R0lGOD", 7);
       },
       "6 N=;;;; FN= P=; cs=0 tel= dt= call=5 photo=0:0"},
      {"photo",
       [](bta_op_card_t &c) {
         c.photo_type = BTA_OP_PHOTO_GIF;
         c.photo_len = 6;
         c.photo = static_cast<uint8_t *>(GKI_os_malloc(7));
         memcpy(c.photo, "R0lGOD", 7);
       },
       "7 N=;;;; FN= P=; cs=0 tel= dt= call=5 photo=6:4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier row's freed block may come back as this row's photo.
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_freed.clear();
    }
    bta_op_card_t card;
    bta_op_pb_init(&card);
    c.fill(card);
    uint8_t *photo = card.photo;
    // A block without a length is not a photo: not passed on, still freed.
    const uint8_t *passed = card.photo_len != 0 ? photo : nullptr;
    std::string seen_photo;
    const uint8_t *seen_ptr = nullptr;
    bool freed_during = true;
    g_on_contact = [&](const bt_pbc_contact_t &ct) {
      // The texts are not the reader's.
      const char *lo = reinterpret_cast<const char *>(&card);
      EXPECT_FALSE(ct.given_name.text >= lo && ct.given_name.text < lo + sizeof(card));
      seen_ptr = ct.photo;
      if (ct.photo != nullptr) seen_photo.assign(reinterpret_cast<const char *>(ct.photo), ct.photo_len);
      freed_during = photo != nullptr && freed(photo);
    };
    g_card_len = -1;
    {
      BtifHold hold;
      post_card(&card);
      EXPECT_EQ(g_card_len, static_cast<int>(sizeof(bta_op_card_t)));
      // The reader reuses its record before the BTIF task runs.
      memset(&card, 0x5A, sizeof(card));
    }
    const Log calls = settled_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "contact " + c.expect + " ff");
    EXPECT_EQ(seen_ptr, passed);
    if (passed != nullptr) {
      EXPECT_EQ(seen_photo, "R0lGOD");
    }
    if (photo != nullptr) {
      EXPECT_FALSE(freed_during) << "freed before the callback";
      EXPECT_TRUE(freed(photo)) << "not freed after the callback";
    }
    g_on_contact = nullptr;
  }
  g_watch_frees = false;
}

// A card without a call type of its own takes the one of the running
// download's access; a card with one keeps it.
TEST_F(BtifPbcTest, CallTypeFromTheAccess) {
  init_enabled();
  struct Case {
    uint32_t access;
    uint32_t card_type;
    uint32_t expect;
  };
  const Case cases[] = {{1, 5, 0}, {2, 5, 1}, {3, 5, 2}, {4, 5, 3}, {5, 5, 4}, {6, 5, 5},
                        {4, 2, 2}, {2, 4, 4}, {6, 3, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(fmt("access %u card %u", c.access, c.card_type));
    ASSERT_EQ(iface_->start_pb_download(c.access, 0, &kPeer, 0, 0), 0);
    bta_op_card_t card;
    bta_op_pb_init(&card);
    card.call_type = c.card_type;
    post_card(&card);
    const Log calls = settled_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(fmt(" call=%u ", c.expect)), std::string::npos) << calls[0];
    // The completion ends the access: a later card keeps its 5.
    post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
    bta_op_pb_init(&card);
    post_card(&card);
    const Log after = settled_calls();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after[2].find(" call=5 "), std::string::npos) << after[2];
  }
  ftc_take();
}

// Each access names its object, its local path under the phone's folder
// (created 0700 level by level) and its filter; size queries name the
// temporary path, create nothing, and refuse an access outside 1 to 6.
TEST_F(BtifPbcTest, AccessTable) {
  init_enabled();
  struct Case {
    uint32_t access;
    uint8_t photo;
    uint16_t max;
    uint16_t offset;
    std::string get;
  };
  const std::string dir = "/etc/zarn/bluetooth/001BDC0A0B0C/PBAP/";
  const Case cases[] = {
      {1, 1, 0xFFFF, 0, dir + "SIM1/telecom/pb.vcf SIM1/telecom/pb.vcf 0x8f 0 65535 0"},
      {1, 0, 10, 5, dir + "SIM1/telecom/pb.vcf SIM1/telecom/pb.vcf 0x87 0 10 5"},
      {2, 1, 100, 0, dir + "telecom/pb.vcf telecom/pb.vcf 0x8f 0 100 0"},
      {2, 0, 100, 20, dir + "telecom/pb.vcf telecom/pb.vcf 0x87 0 100 20"},
      {3, 1, 50, 0, dir + "telecom/mch.vcf telecom/mch.vcf 0x10000087 0 50 0"},
      {4, 0, 50, 1, dir + "telecom/ich.vcf telecom/ich.vcf 0x10000087 0 50 1"},
      {5, 1, 50, 2, dir + "telecom/och.vcf telecom/och.vcf 0x10000087 0 50 2"},
      {6, 0, 50, 3, dir + "telecom/cch.vcf telecom/cch.vcf 0x10000087 0 50 3"},
      {0, 1, 7, 0, dir + "telecom/pb.vcf telecom/pb.vcf 0x8f 0 7 0"},
      {7, 1, 7, 0, dir + "telecom/pb.vcf telecom/pb.vcf 0x10000087 0 7 0"},
      {1000, 0, 7, 0, dir + "telecom/pb.vcf telecom/pb.vcf 0x10000087 0 7 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.get);
    EXPECT_EQ(iface_->start_pb_download(c.access, c.photo, &kPeer, c.max, c.offset), 0);
    EXPECT_EQ(ftc_take(), Log{"get " + c.get});
    end_request();
  }
  for (const std::string &folder : {std::string("/etc/zarn/bluetooth/001BDC0A0B0C/"), dir, dir + "SIM1/",
                                    dir + "SIM1/telecom/", dir + "telecom/"}) {
    struct stat st;
    ASSERT_EQ(stat((root_.path() + folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  const char *const objects[] = {"SIM1/telecom/pb.vcf", "telecom/pb.vcf",  "telecom/mch.vcf",
                                 "telecom/ich.vcf",     "telecom/och.vcf", "telecom/cch.vcf"};
  for (uint32_t access = 1; access <= 6; ++access) {
    EXPECT_EQ(iface_->get_pb_total(access), 0);
    EXPECT_EQ(ftc_take(), Log{fmt("get /etc/zarn/bluetooth/temp_contacts %s 0x0 0 0 0", objects[access - 1])});
    end_request();
  }
  for (uint32_t access : {0u, 7u, 0x102u}) {
    SCOPED_TRACE(access);
    log_.clear();
    EXPECT_EQ(iface_->get_pb_total(access), 1);
    EXPECT_EQ(ftc_take(), Log{});
    EXPECT_TRUE(log_.contains("wrong param")) << log_.dump();
  }
  struct stat st;
  EXPECT_NE(stat((root_.path() + "/etc/zarn/bluetooth/temp_contacts").c_str(), &st), 0);
  // The size answer names the access of the last query.
  EXPECT_EQ(iface_->get_pb_total(6), 0);
  tBTA_FTC size;
  memset(&size, 0, sizeof(size));
  size.pb = {67, 1, 0, 0};
  post_event(BTA_FTC_PHONEBOOK_EVT, size);
  EXPECT_EQ(settled_calls(), (Log{"size 6 67"}));
  ftc_take();
}

// The module takes one request at a time and answers another made while
// one runs with a failed completion of its own. A download or size query
// asked for during an object is not handed to the module, so the running
// object goes on whole: its half-received card, its access's call type, its
// index and a single end.
TEST_F(BtifPbcTest, RequestWhileAnObjectRunsLeavesItWhole) {
  init_enabled();
  ASSERT_NO_FATAL_FAILURE(connected());
  const PoolUse baseline = pools_in_use();
  ASSERT_EQ(iface_->start_pb_download(BTPBC_ACCESS_MISSED, 0, &kPeer, 0, 0), 0);
  ASSERT_EQ(ftc_take().size(), 1u);
  g_on_get = [] { post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL); };
  post_body(vcard("Alpha", "1") + "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Beta;;;;\r\nTEL;CELL:2");
  EXPECT_EQ(iface_->start_pb_download(BTPBC_ACCESS_PHONE_PB, 1, &kPeer, 0, 0), 0);
  EXPECT_EQ(iface_->get_pb_total(BTPBC_ACCESS_COMBINED), 0);
  EXPECT_EQ(ftc_take(), Log{});
  post_event(BTA_FTC_PROGRESS_EVT);
  post_body("2\r\nEND:VCARD\r\n" + vcard("Gamma", "3"));
  post_event(BTA_FTC_PROGRESS_EVT);
  post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
  g_on_get = nullptr;
  const std::string rest = " dt= call=2 photo=0:0 0c";
  EXPECT_EQ(settled_calls(), (Log{"contact 1 N=Alpha;;;; FN= P=; cs=16 tel=0:7:1" + rest,
                                  "download 1 0c",
                                  "contact 2 N=Beta;;;; FN= P=; cs=16 tel=0:7:22" + rest,
                                  "contact 3 N=Gamma;;;; FN= P=; cs=16 tel=0:7:3" + rest,
                                  "download 1 0c",
                                  "download 2 0c",
                                  "download 5 0c"}));
  EXPECT_EQ(pools_in_use(), baseline);
}

// The request slot is given back by whatever ends the running request: its
// completion (a refusal of the module's included), the close, and the open
// (the module drops a request made before it is connected).
TEST_F(BtifPbcTest, RequestSlotGivenBackByTheEndTheCloseAndTheOpen) {
  init_enabled();
  struct Case {
    const char *what;
    tBTA_FTC_EVT event;
    uint8_t status;
  };
  const Case cases[] = {{"object complete", BTA_FTC_GETFILE_EVT, BTA_FTC_OK},
                        {"object aborted", BTA_FTC_GETFILE_EVT, BTA_FTC_ABORTED},
                        {"refused by the module", BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL},
                        {"close", BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_NORMAL},
                        {"open", BTA_FTC_OPEN_EVT, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(iface_->start_pb_download(BTPBC_ACCESS_PHONE_PB, 0, &kPeer, 0, 0), 0);
    EXPECT_EQ(ftc_take().size(), 1u);
    EXPECT_EQ(iface_->start_pb_download(BTPBC_ACCESS_MISSED, 0, &kPeer, 0, 0), 0);
    EXPECT_EQ(iface_->get_pb_total(BTPBC_ACCESS_PHONE_PB), 0);
    EXPECT_EQ(ftc_take(), Log{});
    post_status(c.event, c.status);
    settled_calls();
    EXPECT_EQ(iface_->get_pb_total(BTPBC_ACCESS_PHONE_PB), 0);
    EXPECT_EQ(ftc_take().size(), 1u);
    post_status(BTA_FTC_GETFILE_EVT, BTA_FTC_OK);
    settled_calls();
  }
}

// A local path is handed to the module only when the module keeps it whole
// (it cuts one of max_path_len bytes or more); a longer one is refused as a
// path that does not fit, with no folder made and nothing asked.
TEST_F(BtifPbcTest, LocalPathTheModuleWouldCutIsRefused) {
  init_enabled();
  const std::string saved_root = qx_root_prefix();
  const size_t keeps = p_bta_fs_cfg->max_path_len - 1u;
  const std::string below = "/etc/zarn/bluetooth/001BDC0A0B0C/PBAP/";
  struct Case {
    uint32_t access;
    const char *object;
    size_t path_len;
    bool taken;
  };
  const Case cases[] = {{BTPBC_ACCESS_SIM_PB, "SIM1/telecom/pb.vcf", keeps, true},
                        {BTPBC_ACCESS_SIM_PB, "SIM1/telecom/pb.vcf", keeps + 1, false},
                        {BTPBC_ACCESS_COMBINED, "telecom/cch.vcf", keeps, true},
                        {BTPBC_ACCESS_COMBINED, "telecom/cch.vcf", keeps + 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(fmt("%s of %zu bytes", c.object, c.path_len));
    // A root that makes the object's path exactly path_len bytes long.
    const size_t fill = c.path_len - saved_root.size() - 1 - below.size() - strlen(c.object);
    const std::string root = saved_root + "/" + std::string(fill, c.taken ? 'k' : 'r');
    log_.clear();
    // The tasks are idle: nothing else reads the root meanwhile.
    qx_set_root_prefix(root.c_str());
    const int status = iface_->start_pb_download(c.access, 0, &kPeer, 0, 0);
    qx_set_root_prefix(saved_root.c_str());
    const Log gets = ftc_take();
    struct stat st;
    const bool made = stat((root + below).c_str(), &st) == 0;
    if (c.taken) {
      EXPECT_EQ(status, BT_STATUS_SUCCESS);
      ASSERT_EQ(gets.size(), 1u);
      // The module's call, the root taken off: the whole path.
      EXPECT_EQ(gets[0].rfind(fmt("get %s%s %s ", below.c_str(), c.object, c.object), 0), 0u) << gets[0];
      EXPECT_TRUE(made);
      end_request();
    } else {
      EXPECT_EQ(status, BT_STATUS_FAIL);
      EXPECT_EQ(gets, Log{});
      EXPECT_FALSE(made);
      EXPECT_TRUE(log_.contains("the local path is too long")) << log_.dump();
    }
  }
  // A refused path leaves the request slot free.
  EXPECT_EQ(iface_->get_pb_total(BTPBC_ACCESS_PHONE_PB), 0);
  EXPECT_EQ(ftc_take().size(), 1u);
  end_request();
}

// The connect step as the queue runs it: dropped by the queue, before the
// module is enabled, after it is disabled, and normally, where the queue
// moves on at once.
TEST_F(BtifPbcTest, ConnectStepRows) {
  QueuedConnects::clear();
  // Not enabled: connecting then disconnected, no open made, and the request
  // behind starts.
  const auto not_enabled_row = [&] {
    ASSERT_NO_FATAL_FAILURE(connect_with_one_behind(kPeer));
    EXPECT_EQ(settled_calls(), (Log{"connect 1", "connect 0"}));
    EXPECT_EQ(QueuedConnects::all(), (std::vector<QueuedConnects::Entry>{{0x1234, false}}));
    EXPECT_EQ(ftc_take(), Log{});
    btif_queue_advance(kPeer, 0x1234);
    sync_btif();
    QueuedConnects::clear();
  };
  // Before the module's enable.
  g_no_enable = true;
  init();
  sync_btif();
  ASSERT_NO_FATAL_FAILURE(not_enabled_row());
  iface_->cleanup();
  sync_btif();
  g_calls.take();
  g_no_enable = false;
  init_enabled();
  // After the module's disable (the adapter going off), until the next
  // enable.
  ASSERT_EQ(btif_disable_service(BTA_PBAP_SERVICE_ID), BT_STATUS_SUCCESS);
  sync_btif();
  EXPECT_EQ(settled_calls(), Log{});
  ASSERT_NO_FATAL_FAILURE(not_enabled_row());
  ASSERT_EQ(btif_enable_service(BTA_PBAP_SERVICE_ID), BT_STATUS_SUCCESS);
  ASSERT_TRUE(wait_calls(1));
  ASSERT_EQ(g_calls.take(), (Log{"enable"}));

  // Normal: the peer stored, the open made, and the request behind starts
  // before any OBEX connection.
  ASSERT_NO_FATAL_FAILURE(connect_with_one_behind(kPeer));
  EXPECT_EQ(settled_calls(), (Log{"connect 1"}));
  EXPECT_EQ(ftc_take(), (Log{"open 0c 0x12 0x400000 0 0"}));
  EXPECT_EQ(QueuedConnects::all(), (std::vector<QueuedConnects::Entry>{{0x1234, false}}));
  post_event(BTA_FTC_PROGRESS_EVT);
  EXPECT_EQ(settled_calls(), (Log{"download 1 0c"}));

  // Dropped: a phonebook connect for another phone waits behind the request
  // at the head; a stop naming that phone drops it (4), the running one goes
  // on untouched.
  QueuedConnects::clear();
  ASSERT_EQ(btif_queue_connect(0x1235, kOther, QueuedConnects::record), BT_STATUS_SUCCESS);
  sync_btif();
  btif_queue_advance(kPeer, 0x1234);
  sync_btif();
  ASSERT_EQ(QueuedConnects::all(), (std::vector<QueuedConnects::Entry>{{0x1235, false}}));
  ASSERT_EQ(iface_->connect(&kOther), BT_STATUS_SUCCESS);
  sync_btif();
  EXPECT_EQ(settled_calls(), Log{});
  EXPECT_EQ(iface_->stop_pb_download(&kOther), BT_STATUS_BUSY);
  EXPECT_EQ(settled_calls(), (Log{"connect 1", "connect 0"}));
  EXPECT_EQ(ftc_take(), Log{});
  // The stored phone is still the first one: its stop aborts.
  EXPECT_EQ(iface_->stop_pb_download(&kPeer), BT_STATUS_SUCCESS);
  EXPECT_EQ(ftc_take(), Log{"abort"});
  btif_queue_advance(kOther, 0x1235);
  sync_btif();
}

// One phone at a time, with no phone named in the connection callbacks: a
// connect for a second phone while the first is connected runs the whole
// connect step again (the client module ignores that open), and from then on
// the second phone is the stored one, until the close.
TEST_F(BtifPbcTest, SecondPhoneWhileTheFirstIsConnected) {
  init_enabled();
  ASSERT_NO_FATAL_FAILURE(connected());
  QueuedConnects::clear();
  ASSERT_NO_FATAL_FAILURE(connect_with_one_behind(kOther));
  EXPECT_EQ(settled_calls(), (Log{"connect 1"}));
  EXPECT_EQ(ftc_take(), (Log{"open 0d 0x12 0x400000 0 0"}));
  // The queue moved on at once.
  EXPECT_EQ(QueuedConnects::all(), (std::vector<QueuedConnects::Entry>{{0x1234, false}}));
  btif_queue_advance(kOther, 0x1234);
  sync_btif();
  QueuedConnects::clear();
  // The module's events name the second phone; a stop for the first one is
  // refused and aborts nothing, a stop for the second one aborts.
  post_event(BTA_FTC_PROGRESS_EVT);
  EXPECT_EQ(settled_calls(), (Log{"download 1 0d"}));
  EXPECT_EQ(iface_->stop_pb_download(&kPeer), BT_STATUS_BUSY);
  sync_btif();
  EXPECT_EQ(ftc_take(), Log{});
  EXPECT_EQ(iface_->stop_pb_download(&kOther), BT_STATUS_SUCCESS);
  EXPECT_EQ(ftc_take(), Log{"abort"});
  // The close forgets it.
  post_status(BTA_FTC_CLOSE_EVT, BTA_FTC_CLOSE_NORMAL);
  EXPECT_EQ(settled_calls(), (Log{"connect 0"}));
  post_event(BTA_FTC_PROGRESS_EVT);
  EXPECT_EQ(settled_calls(), (Log{"download 1 ff"}));
}

// A missing table or slot is logged and the call skipped.
TEST_F(BtifPbcTest, MissingCallbackIsLoggedAndSkipped) {
  bt_pbc_callbacks_t partial = kCallbacks;
  partial.pb_enable_cb = nullptr;
  partial.pb_contacts_cb = nullptr;
  g_watch_frees = true;
  init(&partial);
  EXPECT_TRUE(log_.wait_for("Callback is NULL")) << log_.dump();
  const std::string line = log_.dump();
  int a = 0, b = 0, v = -1;
  const size_t at = line.find("BTIF_PBC btif_pbc_upstreams_evt(");
  ASSERT_NE(at, std::string::npos) << line;
  ASSERT_EQ(sscanf(line.c_str() + at, "BTIF_PBC btif_pbc_upstreams_evt(%d): ASSERT: (%d) Callback is NULL(%d)", &a, &b,
                   &v),
            3)
      << line;
  EXPECT_EQ(a, b);
  EXPECT_EQ(v, 0);
  // A card still gives its photo back.
  log_.clear();
  bta_op_card_t card;
  bta_op_pb_init(&card);
  card.photo_len = 1;
  card.photo = static_cast<uint8_t *>(GKI_os_malloc(2));
  uint8_t *photo = card.photo;
  post_card(&card);
  sync_btif();
  EXPECT_TRUE(log_.wait_for("Callback is NULL")) << log_.dump();
  EXPECT_TRUE(freed(photo));
  // Without any table.
  iface_->cleanup();
  inited_ = false;
  sync_btif();
  log_.clear();
  post_event(BTA_FTC_OPEN_EVT);
  sync_btif();
  EXPECT_TRUE(log_.wait_for("Callback is NULL")) << log_.dump();
  EXPECT_EQ(g_calls.take(), Log{});
  g_watch_frees = false;
}

// A hand-over that finds no buffer is logged with its status; a card's photo
// is freed then, since nobody else holds it.
TEST_F(BtifPbcTest, FailedHandOverIsLoggedAndFreesThePhoto) {
  init_enabled();
  g_watch_frees = true;
  g_fail_contacts = 1;
  post_event(BTA_FTC_PROGRESS_EVT);
  EXPECT_TRUE(log_.wait_for("BTIF_PBC bte_pbc_evt(")) << log_.dump();
  EXPECT_TRUE(log_.contains("context transfer failed(3)")) << log_.dump();
  bta_op_card_t card;
  bta_op_pb_init(&card);
  card.photo_len = 3;
  card.photo_type = BTA_OP_PHOTO_JPEG;
  card.photo = static_cast<uint8_t *>(GKI_os_malloc(4));
  uint8_t *photo = card.photo;
  post_card(&card);
  EXPECT_TRUE(log_.wait_for("BTIF_PBC bte_pbc_parser_evt(")) << log_.dump();
  EXPECT_TRUE(freed(photo)) << "the photo block was lost";
  g_fail_contacts = 0;
  EXPECT_EQ(settled_calls(), Log{});
  g_watch_frees = false;
}

}  // namespace
