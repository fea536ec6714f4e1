// ctest: WRAP=bta_sys_sendmsg,bta_fs_ci_open,bta_fs_ci_write,bta_ftc_monotonic_now,bta_sys_start_timer,SDP_ServiceSearchAttributeRequest,BTM_SetSecurityLevel,OBX_AllocSession,OBX_CreateSession,OBX_GetReq,OBX_PutReq,OBX_SetPathReq,OBX_ActionReq,OBX_AbortReq,OBX_DisconnectReq,OBX_SessionReq,OBX_AuthResponse,bta_ftc_find_service
// The phonebook and file-transfer client on its own: enable and its record,
// the state tables, open over RFCOMM and L2CAP, the close reasons, the
// application parameters it writes and reads, phonebook GETs with their
// files, the pacing while music plays, abort and the file failures.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "btif_config.h"
#include "ftc_direct_world.h"
#include "log_capture.h"
#include "qx_paths.h"
#include "small_tmpfs.h"

// Drives the client's state machine with no phone behind it. API calls and OBEX answers become
// messages in g_posted, run_posted handles them, and each outward call leaves one line in a log
// that take() hands over and empties. A typical case opens a session, feeds response packets in,
// then compares the exact log, the control block bta_ftc_cb and the files on disk. That block, the
// fake clock g_now, the timers and the sent headers in g_sent are shared globals, so a loop that
// connects again must first put the state, the enabled flag and the service record back. Some
// cases take messages out of the queue by hand to hold one back while another event overtakes it.
QXTEST_FTC_DIRECT_WRAPS()

// The state the service search finds when the state machine runs it.
static uint8_t g_state_seen_by_search = 0xFF;
extern "C" void __real_bta_ftc_find_service(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data);
extern "C" void __wrap_bta_ftc_find_service(tBTA_FTC_CB *p_cb, tBTA_FTC_DATA *p_data) {
  g_state_seen_by_search = p_cb->state;
  __real_bta_ftc_find_service(p_cb, p_data);
}

namespace ftctest {
namespace {

using namespace qxtest::obex;

std::string read_file(const std::string &path) { return qxtest::file_text(path); }
bool exists(const std::string &path) { return qxtest::path_exists(path); }
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// The value of a Name header carrying `s`.
Bytes name_value(const std::string &s) {
  // An OBEX Name header opens with one identifier byte and a two-byte length. Skipping those three
  // leaves the encoded string, which is the form header_value returns and the checks compare with.
  const Bytes h = name_hdr(s);
  return Bytes(h.begin() + 3, h.end());
}

class FtcTest : public FtcDirectWorld {
 protected:
  // A phonebook GET whose file is opened and whose first GET went.
  void start_pb_get(const std::string &path, uint16_t max = 0xFFFF, uint16_t offset = 0) {
    BTA_FtcGetPhoneBook(path.c_str(), "telecom/pb.vcf", 0, 0, max, offset);
    run_posted();
  }
  // Enabled, and connected over RFCOMM channel 5 to the phone's `mask` service.
  static void open_service(uint32_t mask) {
    enable();
    BTA_FtcOpen(kPhone, 0x12, mask, 0, 0);
    run_posted();
    sdp_ok(5, 0, 0x0100);
    obx(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, connect_rsp(0xA0, 0x1000, {}), 0x1000);
  }
  static void get_rsp(uint8_t code, const Bytes &headers) {
    obx(OBX_GET_RSP_EVT, code & 0x7F, pkt(code, headers));
  }
  // A phonebook GET whose second GET waits for the pacing while music plays,
  // then aborted: the ABORT went.
  void abort_during_pacing_wait(const std::string &path) {
    connect();
    bta_ftc_cb.a2dp_playing = 1;
    g_last_pba_get_time = g_now;
    g_now.tv_nsec += 10000000;
    start_pb_get(path);
    get_rsp(0x90, body_hdr(text("x")));
    ASSERT_TRUE(running(&bta_ftc_cb.dl_timer));
    take();
    BTA_FtcAbort();
    run_posted();
    EXPECT_EQ(take(), (Log{"ABORT", "timer rsp 7000"}));
  }
  qxtest::TempDir dir_;
};

/* ---- Enable, disable, record ---- */

TEST_F(FtcTest, EnableRegistersThePceRecordOnceAndAnswersEverySecondEnable) {
  const size_t before = records();
  enable();
  EXPECT_EQ(take(), (Log{"add_uuid(112e)", "evt ENABLE"}));
  EXPECT_EQ(records(), before + 1);
  // Serves as a marker. An enable that cleared the control block again would reset it to 0, so the
  // value 1 after the second enable shows that the block was left alone, and the 0 after disable
  // and enable shows that it was cleared.
  bta_ftc_cb.a2dp_playing = 1;
  enable();
  EXPECT_EQ(take(), (Log{"evt ENABLE"})) << "a second enable only answers";
  EXPECT_EQ(records(), before + 1);
  EXPECT_EQ(bta_ftc_cb.a2dp_playing, 1) << "the block is not cleared again";

  BTA_FtcDisable();
  run_posted();
  EXPECT_EQ(take(), (Log{"remove_uuid(112e)"}));
  EXPECT_EQ(records(), before);
  EXPECT_FALSE(bta_ftc_cb.is_enabled);
  enable();
  EXPECT_EQ(bta_ftc_cb.a2dp_playing, 0) << "the enable after a disable starts from a cleared block";
  EXPECT_EQ(records(), before + 1);
  BTA_FtcDisable();
  run_posted();
}

TEST_F(FtcTest, EventsBeforeTheFirstEnableAreDroppedWithTheirPackets) {
  // Registered as an enable registers it, its enable not yet run.
  on_stack([] { bta_sys_register(BTA_ID_PBC, &bta_ftc_reg); });
  BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 0, 0);
  BTA_FtcSetA2DPState(kPhone, 1);
  run_posted();
  obx(OBX_GET_RSP_EVT, 0x20, pkt(0xA0, body_hdr(text("x"), true)));
  EXPECT_EQ(take(), Log{});
  EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_IDLE_ST);
  EXPECT_EQ(bta_ftc_cb.a2dp_playing, 0);
}

/* ---- State tables ---- */

// Every cell the tables leave out keeps the state and does nothing.
TEST_F(FtcTest, EventsNotListedKeepTheStateAndDoNothing) {
  // Per state, the events (low byte) that have an entry.
  const std::vector<std::vector<int>> listed = {
      /* idle       */ {0, 1, 12, 20, 21, 22, 23, 24, 25, 26, 27, 30, 33},
      /* w4_conn    */ {0, 2, 3, 9, 10, 12, 13, 14, 15, 16, 20, 21, 22, 23, 24, 25, 26, 27, 29, 30, 31, 33},
      /* connected  */ {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30,
                        31, 32, 33},
      /* suspending */ {0, 2, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 31, 33},
      /* closing    */ {0, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 29, 30, 31, 33},
  };
  enable();
  take();
  for (uint8_t state = 0; state < BTA_FTC_NUM_STATES; ++state) {
    for (int ev = 0; ev < BTA_FTC_NUM_SM_EVENTS; ++ev) {
      // The rows are indexed by the numeric state and hold event offsets from
      // BTA_FTC_API_DISABLE_EVT. A new state or a reordered event enumeration therefore needs
      // these rows changed along with the tables, or the wrong cells get tested.
      if (std::find(listed[state].begin(), listed[state].end(), ev) != listed[state].end()) continue;
      // The state is forced before each event, so a cell that wrongly moved the machine cannot
      // affect the cells tested after it.
      bta_ftc_cb.state = state;
      bta_ftc_cb.pm_idle = 1;  // no activity report to make
      post_bare(static_cast<uint16_t>(BTA_FTC_API_DISABLE_EVT + ev));
      EXPECT_EQ(bta_ftc_cb.state, state) << "state " << int(state) << " event " << ev;
      EXPECT_EQ(take(), Log{}) << "state " << int(state) << " event " << ev;
      EXPECT_TRUE(g_sent.empty());
    }
  }
}

// Listed cells: what runs and where the machine goes, from a connected
// session (or the state named) with nothing running.
struct CellCase {
  const char *name;
  uint8_t state;
  uint16_t event;
  Log log;
  uint8_t next;
};

TEST_F(FtcTest, ListedCellsRunTheirActionsAndStoreTheNextState) {
  const std::vector<CellCase> cases = {
      {"close while connected disconnects", BTA_FTC_CONN_ST, BTA_FTC_API_CLOSE_EVT,
       {"DISCONNECT", "timer rsp 2000"}, BTA_FTC_CLOSING_ST},
      {"disable while connected disconnects", BTA_FTC_CONN_ST, BTA_FTC_API_DISABLE_EVT,
       {"DISCONNECT", "timer rsp 2000"}, BTA_FTC_CLOSING_ST},
      {"OBEX close while connected completes the close", BTA_FTC_CONN_ST, BTA_FTC_OBX_CLOSE_EVT,
       {"conn_close(10, 3, 33)", "evt 2 {0}"}, BTA_FTC_IDLE_ST},
      {"response timer in closing cleans up and closes", BTA_FTC_CLOSING_ST, BTA_FTC_RSP_TOUT_EVT,
       {"DISCONNECT", "conn_close(10, 3, 33)", "evt 2 {0}"}, BTA_FTC_IDLE_ST},
      {"response timer while waiting goes idle silently", BTA_FTC_W4_CONN_ST, BTA_FTC_RSP_TOUT_EVT, {},
       BTA_FTC_IDLE_ST},
      {"disable complete leads to idle", BTA_FTC_SUSPENDING_ST, BTA_FTC_DISABLE_CMPL_EVT, {}, BTA_FTC_IDLE_ST},
      {"a close complete in closing reports", BTA_FTC_CLOSING_ST, BTA_FTC_CLOSE_CMPL_EVT,
       {"conn_close(10, 3, 33)", "evt 2 {0}"}, BTA_FTC_IDLE_ST},
      {"an open while connected does nothing", BTA_FTC_CONN_ST, BTA_FTC_API_OPEN_EVT, {}, BTA_FTC_CONN_ST},
      {"a disable in closing only marks it", BTA_FTC_CLOSING_ST, BTA_FTC_API_DISABLE_EVT, {}, BTA_FTC_CLOSING_ST},
  };
  for (const CellCase &c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    bta_ftc_cb.state = c.state;
    post_bare(c.event);
    EXPECT_EQ(take(), c.log);
    EXPECT_EQ(bta_ftc_cb.state, c.next);
    bta_ftc_cb.state = BTA_FTC_IDLE_ST;
    bta_ftc_cb.disabling = false;
    bta_ftc_cb.is_enabled = false;
    stop_timers();
    if (bta_ftc_cb.sdp_handle != 0) SDP_DeleteRecord(bta_ftc_cb.sdp_handle);
  }
}

// The whole state table, cell by cell: a listed cell names its actions and
// its next state; any other cell does nothing and keeps the state, except
// DISABLE_CMPL, which leads to idle from every state.
struct TableCell {
  uint8_t state;
  uint16_t event;
  tBTA_FTC_ACTION_FN first;
  tBTA_FTC_ACTION_FN second;
  uint8_t next;
};

TEST(FtcStateTable, EveryCellHasItsActionsAndNextState) {
  constexpr uint8_t I = BTA_FTC_IDLE_ST, W = BTA_FTC_W4_CONN_ST, C = BTA_FTC_CONN_ST, S = BTA_FTC_SUSPENDING_ST,
                    X = BTA_FTC_CLOSING_ST;
  const tBTA_FTC_ACTION_FN no = nullptr;
  std::vector<TableCell> listed = {
      {I, BTA_FTC_API_DISABLE_EVT, bta_ftc_set_disable, bta_ftc_initialize, I},
      {I, BTA_FTC_API_OPEN_EVT, bta_ftc_init_open, bta_ftc_find_service, W},
      {I, BTA_FTC_API_SET_A2DP_STATE_EVT, bta_ftc_set_A2DP_state, no, I},

      {W, BTA_FTC_API_DISABLE_EVT, bta_ftc_set_disable, bta_ftc_stop_client, X},
      {W, BTA_FTC_API_CLOSE_EVT, bta_ftc_stop_client, no, X},
      {W, BTA_FTC_API_PUTFILE_EVT, bta_ftc_bic_put, no, W},
      {W, BTA_FTC_API_AUTHRSP_EVT, bta_ftc_send_authrsp, no, W},
      {W, BTA_FTC_API_ABORT_EVT, bta_ftc_bic_abort, no, W},
      {W, BTA_FTC_CI_SESSION_EVT, bta_ftc_ci_resume, no, W},
      {W, BTA_FTC_SDP_OK_EVT, bta_ftc_free_db, bta_ftc_start_client, W},
      {W, BTA_FTC_SDP_FAIL_EVT, bta_ftc_free_db, bta_ftc_close, X},
      {W, BTA_FTC_SDP_NEXT_EVT, bta_ftc_free_db, bta_ftc_find_service, W},
      {W, BTA_FTC_OBX_CONN_RSP_EVT, bta_ftc_obx_conn_rsp, no, C},
      {W, BTA_FTC_OBX_TOUT_EVT, bta_ftc_obx_timeout, no, W},
      {W, BTA_FTC_OBX_PASSWORD_EVT, bta_ftc_obx_password, no, W},
      {W, BTA_FTC_OBX_CLOSE_EVT, bta_ftc_open_fail, no, X},
      {W, BTA_FTC_CLOSE_CMPL_EVT, bta_ftc_close_complete, no, I},
      {W, BTA_FTC_RSP_TOUT_EVT, no, no, I},
      {W, BTA_FTC_API_SET_A2DP_STATE_EVT, bta_ftc_set_A2DP_state, no, W},

      {C, BTA_FTC_API_DISABLE_EVT, bta_ftc_set_disable, bta_ftc_stop_client, X},
      {C, BTA_FTC_API_CLOSE_EVT, bta_ftc_stop_client, no, X},
      {C, BTA_FTC_API_PUTFILE_EVT, bta_ftc_init_putfile, no, C},
      {C, BTA_FTC_API_GETFILE_EVT, bta_ftc_init_getfile, no, C},
      {C, BTA_FTC_API_LISTDIR_EVT, bta_ftc_listdir, no, C},
      {C, BTA_FTC_API_CHDIR_EVT, bta_ftc_chdir, no, C},
      {C, BTA_FTC_API_MKDIR_EVT, bta_ftc_mkdir, no, C},
      {C, BTA_FTC_API_REMOVE_EVT, bta_ftc_remove, no, C},
      {C, BTA_FTC_API_AUTHRSP_EVT, bta_ftc_send_authrsp, no, C},
      {C, BTA_FTC_API_ABORT_EVT, bta_ftc_abort, no, C},
      {C, BTA_FTC_API_ACTION_EVT, bta_ftc_api_action, no, C},
      {C, BTA_FTC_OBX_ACTION_RSP_EVT, bta_ftc_obx_action_rsp, no, C},
      {C, BTA_FTC_CI_WRITE_EVT, bta_ftc_ci_write, no, C},
      {C, BTA_FTC_CI_READ_EVT, bta_ftc_ci_read, no, C},
      {C, BTA_FTC_CI_OPEN_EVT, bta_ftc_ci_open, no, C},
      {C, BTA_FTC_OBX_CONN_RSP_EVT, bta_ftc_suspended, no, C},
      {C, BTA_FTC_OBX_ABORT_RSP_EVT, bta_ftc_obx_abort_rsp, no, C},
      {C, BTA_FTC_OBX_TOUT_EVT, bta_ftc_obx_timeout, no, C},
      {C, BTA_FTC_OBX_PASSWORD_EVT, bta_ftc_obx_password, no, C},
      {C, BTA_FTC_OBX_CLOSE_EVT, bta_ftc_close, no, X},
      {C, BTA_FTC_OBX_PUT_RSP_EVT, bta_ftc_obx_put_rsp, no, C},
      {C, BTA_FTC_OBX_GET_RSP_EVT, bta_ftc_obx_get_rsp, no, C},
      {C, BTA_FTC_OBX_SETPATH_RSP_EVT, bta_ftc_obx_setpath_rsp, no, C},
      {C, BTA_FTC_OBX_CMPL_EVT, bta_ftc_trans_cmpl, no, C},
      {C, BTA_FTC_RSP_TOUT_EVT, bta_ftc_rsp_timeout, no, C},
      {C, BTA_FTC_CONTINUE_DL_EVT, bta_ftc_continue_dl, no, C},
      {C, BTA_FTC_API_SET_A2DP_STATE_EVT, bta_ftc_set_A2DP_state, no, C},

      {S, BTA_FTC_API_DISABLE_EVT, bta_ftc_set_disable, bta_ftc_stop_client, X},
      {S, BTA_FTC_API_CLOSE_EVT, bta_ftc_stop_client, no, X},
      {S, BTA_FTC_CI_WRITE_EVT, bta_ftc_ci_write_srm, no, S},
      {S, BTA_FTC_CI_READ_EVT, bta_ftc_ci_read, no, S},
      {S, BTA_FTC_CI_OPEN_EVT, bta_ftc_ci_open, no, S},
      {S, BTA_FTC_OBX_CONN_RSP_EVT, bta_ftc_obx_sess_rsp, no, X},
      {S, BTA_FTC_OBX_ABORT_RSP_EVT, bta_ftc_obx_abort_rsp, no, S},
      {S, BTA_FTC_OBX_TOUT_EVT, bta_ftc_obx_timeout, no, S},
      {S, BTA_FTC_OBX_CLOSE_EVT, bta_ftc_close, no, X},
      {S, BTA_FTC_OBX_PUT_RSP_EVT, bta_ftc_obx_put_rsp, no, S},
      {S, BTA_FTC_OBX_GET_RSP_EVT, bta_ftc_obx_get_srm_rsp, no, S},
      {S, BTA_FTC_RSP_TOUT_EVT, bta_ftc_rsp_timeout, no, X},
      {S, BTA_FTC_API_SET_A2DP_STATE_EVT, bta_ftc_set_A2DP_state, no, S},

      {X, BTA_FTC_API_DISABLE_EVT, bta_ftc_set_disable, no, X},
      {X, BTA_FTC_OBX_ABORT_RSP_EVT, bta_ftc_obx_abort_rsp, no, X},
      {X, BTA_FTC_OBX_TOUT_EVT, bta_ftc_obx_timeout, no, X},
      {X, BTA_FTC_OBX_CLOSE_EVT, bta_ftc_close, no, X},
      {X, BTA_FTC_CLOSE_CMPL_EVT, bta_ftc_close_complete, no, I},
      {X, BTA_FTC_RSP_TOUT_EVT, bta_ftc_rsp_timeout, bta_ftc_close_complete, I},
      {X, BTA_FTC_API_SET_A2DP_STATE_EVT, bta_ftc_set_A2DP_state, no, X},
  };
  // Rows the tables give for several events at once.
  const struct {
    uint8_t state;
    std::vector<uint16_t> events;
    tBTA_FTC_ACTION_FN first, second;
    uint8_t next;
  } groups[] = {
      {I,
       {BTA_FTC_OBX_ACTION_RSP_EVT, BTA_FTC_OBX_CONN_RSP_EVT, BTA_FTC_OBX_ABORT_RSP_EVT, BTA_FTC_OBX_TOUT_EVT,
        BTA_FTC_OBX_PASSWORD_EVT, BTA_FTC_OBX_CLOSE_EVT, BTA_FTC_OBX_PUT_RSP_EVT, BTA_FTC_OBX_GET_RSP_EVT,
        BTA_FTC_OBX_SETPATH_RSP_EVT},
       bta_ftc_ignore_obx, no, I},
      {W,
       {BTA_FTC_OBX_ACTION_RSP_EVT, BTA_FTC_OBX_ABORT_RSP_EVT, BTA_FTC_OBX_PUT_RSP_EVT, BTA_FTC_OBX_GET_RSP_EVT,
        BTA_FTC_OBX_SETPATH_RSP_EVT},
       bta_ftc_ignore_obx, no, W},
      {S, {BTA_FTC_OBX_PASSWORD_EVT, BTA_FTC_OBX_SETPATH_RSP_EVT}, bta_ftc_ignore_obx, no, S},
      {X,
       {BTA_FTC_OBX_ACTION_RSP_EVT, BTA_FTC_OBX_CONN_RSP_EVT, BTA_FTC_OBX_PASSWORD_EVT, BTA_FTC_OBX_PUT_RSP_EVT,
        BTA_FTC_OBX_GET_RSP_EVT, BTA_FTC_OBX_SETPATH_RSP_EVT},
       bta_ftc_ignore_obx, no, X},
      {X, {BTA_FTC_SDP_OK_EVT, BTA_FTC_SDP_FAIL_EVT, BTA_FTC_SDP_NEXT_EVT}, bta_ftc_free_db, bta_ftc_close, X},
      {X, {BTA_FTC_CI_WRITE_EVT, BTA_FTC_CI_READ_EVT, BTA_FTC_CI_OPEN_EVT}, bta_ftc_close_complete, no, I},
  };
  for (const auto &g : groups)
    for (uint16_t e : g.events) listed.push_back({g.state, e, g.first, g.second, g.next});
  for (uint8_t st = 0; st < BTA_FTC_NUM_STATES; ++st) listed.push_back({st, BTA_FTC_DISABLE_CMPL_EVT, no, no, I});

  size_t found = 0;
  for (uint8_t st = 0; st < BTA_FTC_NUM_STATES; ++st) {
    for (uint16_t e = BTA_FTC_API_DISABLE_EVT; e < BTA_FTC_API_DISABLE_EVT + BTA_FTC_NUM_SM_EVENTS; ++e) {
      SCOPED_TRACE(testing::Message() << "state " << int(st) << " event " << ftc_evt_code(e));
      TableCell want = {st, e, no, no, st};
      for (const TableCell &c : listed)
        if (c.state == st && c.event == e) {
          want = c;
          ++found;
        }
      tBTA_FTC_ACTION_FN first = bta_ftc_free_db, second = bta_ftc_free_db;
      uint8_t next = 0xFF;
      ASSERT_TRUE(bta_ftc_sm_cell(st, e, &first, &second, &next));
      EXPECT_EQ(first, want.first);
      EXPECT_EQ(second, want.second);
      EXPECT_EQ(next, want.next);
    }
  }
  EXPECT_EQ(found, listed.size()) << "a listed cell repeats or lies outside the table";
  tBTA_FTC_ACTION_FN first, second;
  uint8_t next;
  EXPECT_FALSE(bta_ftc_sm_cell(0, BTA_FTC_API_ENABLE_EVT, &first, &second, &next));
  EXPECT_FALSE(bta_ftc_sm_cell(BTA_FTC_NUM_STATES, BTA_FTC_API_DISABLE_EVT, &first, &second, &next));
}

// The next state is stored before the actions run: an action reading the
// state sees the new one, and a state an action's nested run leads to is
// not overwritten by the outer cell's.
TEST_F(FtcTest, TheNextStateIsStoredBeforeTheActionsRun) {
  enable();
  g_state_seen_by_search = 0xFF;
  BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 0, 0);
  run_posted();
  EXPECT_EQ(g_state_seen_by_search, BTA_FTC_W4_CONN_ST);
  on_stack([&] { bta_ftc_sdp_cback(SDP_DB_FULL); });
  run_posted();
  take();
  bta_ftc_cb.state = BTA_FTC_IDLE_ST;
  bta_ftc_cb.is_enabled = false;
  if (bta_ftc_cb.sdp_handle != 0) SDP_DeleteRecord(bta_ftc_cb.sdp_handle);

  // OBX_TOUT while connected names connected as its next state; the time-out
  // action runs OBX_CLOSE nested, which leads to closing.
  connect();
  start_pb_get(dir_.file("pb.vcf"));
  take();
  obx(OBX_TIMEOUT_EVT, 0);
  EXPECT_EQ(take().back(), "evt 2 {10}");
  EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_IDLE_ST);
}

TEST_F(FtcTest, TheA2dpStateIsTakenInEveryStateWhateverThePeer) {
  enable();
  const BD_ADDR other = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (uint8_t state = 0; state < BTA_FTC_NUM_STATES; ++state) {
    bta_ftc_cb.state = state;
    // The flag is set on behalf of one address and cleared on behalf of another, so a comparison
    // with the session's peer would make one of the two checks fail. The state must come through
    // unchanged as well.
    BTA_FtcSetA2DPState(other, 1);
    run_posted();
    EXPECT_EQ(bta_ftc_cb.a2dp_playing, 1) << int(state);
    BTA_FtcSetA2DPState(kPhone, 0);
    run_posted();
    EXPECT_EQ(bta_ftc_cb.a2dp_playing, 0) << int(state);
    EXPECT_EQ(bta_ftc_cb.state, state);
  }
  bta_ftc_cb.state = BTA_FTC_IDLE_ST;
}

TEST_F(FtcTest, ACloseDuringTheSearchIsActedOnWhenTheSearchReports) {
  enable();
  BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 0, 0);
  run_posted();
  BTA_FtcClose();
  run_posted();
  EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_CLOSING_ST);
  take();
  on_stack([&] { bta_ftc_sdp_cback(SDP_SUCCESS); });
  run_posted();
  EXPECT_EQ(take(), (Log{"conn_close(10, 3, 33)", "evt 2 {7}"}));
  EXPECT_EQ(bta_ftc_cb.p_db, nullptr);
  EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_IDLE_ST);
}

/* ---- Open ---- */

TEST_F(FtcTest, OpenOverRfcommConnectsWithThePbapTarget) {
  enable();
  take();
  BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 1, 77);
  run_posted();
  EXPECT_EQ(take(), (Log{"sdp search 112f, 4 attrs"}));
  sdp_ok(5, 0, 0x0100);
  // The open asked for 1 and 77 as its last two arguments, but over RFCOMM the CONNECT carries srm
  // 0 and nonce 0. The security record names PSM 0x0003, which is RFCOMM, together with the server
  // channel 5 that the search found.
  EXPECT_EQ(take(), (Log{"alloc(scn 5, psm 0x0000)", "sec(1, BTA_FTC, 7, 0x12, 0x0003, 3, 5)",
                         "CONNECT(8067, srm 0, nonce 0)"}));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], hdr(kTarget, kPbapTarget));
  obx(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, connect_rsp(0xA0, 0x1000, {}), 0x1000);
  EXPECT_EQ(take(), (Log{"conn_open(10, 3, 33)", "evt OPEN {22, 0x0100}", "idle(10, 3)"}));
  EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_CONN_ST);
  // The packet size the phone gave in its CONNECT answer, 0x1000 or 4096 bytes, is kept in the
  // block.
  EXPECT_EQ(bta_ftc_cb.peer_mtu, 0x1000);
}

TEST_F(FtcTest, OpenOverL2capPutsTheRecordOnThePsmObexRegistered) {
  enable();
  BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 1, 77);
  run_posted();
  take();
  sdp_ok(0, 0x1005, 0x0102);
  // Two PSMs appear on purpose. The session is allocated towards the phone's 0x1005 from the
  // search, while the security record goes on 0x1001, the local one. With L2CAP the CONNECT does
  // carry the srm 1 and nonce 77 given to the open.
  EXPECT_EQ(take(), (Log{"alloc(scn 0, psm 0x1005)", "sec(1, BTA_FTC, 7, 0x12, 0x1001, 0, 0)",
                         "CONNECT(8067, srm 1, nonce 77)"}));
  obx(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, connect_rsp(0xA0, 0x1000, {}), 0x1000);
  EXPECT_EQ(take(), (Log{"conn_open(10, 3, 33)", "evt OPEN {22, 0x0102}", "idle(10, 3)"}));
}

// A connection that ends before any session answered closes with "no
// session" (9), never as a normal close: whether the peer refused the OBEX
// connect or never opened the channel (a server with no session free).
TEST_F(FtcTest, AConnectionEndedBeforeASessionClosesWithNoSession) {
  const struct {
    const char *what;
    bool refused_connect;
  } cases[] = {
      {"the OBEX connect is refused, then the link closes", true},
      {"the link closes before any connect answer", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    enable();
    BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 0, 0);
    run_posted();
    sdp_ok(5, 0, 0x0100);
    take();
    if (c.refused_connect) {
      obx(OBX_CONNECT_RSP_EVT, 0x43, connect_rsp(0xC3, 0x1000, {}), 0x1000);
      EXPECT_EQ(take(), Log{}) << "no open event";
    }
    EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_W4_CONN_ST);
    obx(OBX_CLOSE_IND_EVT, 0);
    EXPECT_EQ(take(), (Log{"conn_close(10, 3, 33)", "evt 2 {9}"}));
    EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_IDLE_ST);
  }
}

TEST_F(FtcTest, AnObexEventWithoutAMessageBufferIsLostAndItsPacketFreed) {
  connect();
  BT_HDR *p_pkt = rsp_pkt(OBX_GET_RSP_EVT, pkt(0x90, body_hdr(text("x"))));
  std::vector<void *> taken;
  while (void *p = GKI_getbuf(sizeof(tBTA_FTC_OBX_EVT))) taken.push_back(p);
  obx_evt_param_t param;
  memset(&param, 0, sizeof(param));
  const size_t posts = g_posts;
  on_stack([&] { bta_ftc_obx_cback(kHandle, OBX_GET_RSP_EVT, 0x10, param, p_pkt); });
  EXPECT_EQ(g_posts, posts) << "nothing is posted";
  for (void *p : taken) GKI_freebuf(p);
  run_posted();
  EXPECT_EQ(take(), Log{});
  // The case's end checks that the packet went back to its pool.
}

// Every request of the API, called while no pool has a buffer left: none is
// posted, none answers, none changes the state, and none is kept for later.
TEST_F(FtcTest, AnApiRequestWithoutABufferIsLostWithoutNotice) {
  connect();
  struct ApiCall {
    const char *name;
    void (*call)();
  };
  const std::vector<ApiCall> calls = {
      {"enable", [] { BTA_FtcEnable(ftc_cback, 3); }},
      {"open", [] { BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 0, 0); }},
      {"close", [] { BTA_FtcClose(); }},
      {"suspend", [] { BTA_FtcSuspend(); }},
      {"put", [] { BTA_FtcPutFile("/tmp/x.txt", nullptr); }},
      {"get file", [] { BTA_FtcGetFile("/tmp/x.txt", "x.txt"); }},
      {"get card", [] { BTA_FtcGetCard("/tmp/x.vcf", "1.vcf", 0, 0); }},
      {"get phonebook", [] { BTA_FtcGetPhoneBook("/tmp/pb.vcf", "telecom/pb.vcf", 0, 0, 0xFFFF, 0); }},
      {"list folder", [] { BTA_FtcListDir("music"); }},
      {"list cards", [] { BTA_FtcListCards("telecom/pb", 0, nullptr, 0, 10, 0); }},
      {"change folder", [] { BTA_FtcChDir("music", 0); }},
      {"make folder", [] { BTA_FtcMkDir("new"); }},
      {"remove", [] { BTA_FtcRemove("old.txt"); }},
      {"auth answer", [] { BTA_FtcAuthRsp("0000", "user"); }},
      {"abort", [] { BTA_FtcAbort(); }},
      {"copy", [] { BTA_FtcCopyFile("a.txt", "b.txt"); }},
      {"move", [] { BTA_FtcMoveFile("a.txt", "b.txt"); }},
      {"permissions", [] { BTA_FtcSetPermission("a.txt", 1, 2, 3); }},
      {"continue", [] { BTA_FtcContinueDownload(); }},
      {"a2dp state", [] { BTA_FtcSetA2DPState(kPhone, 1); }},
      {"disable", [] { BTA_FtcDisable(); }},
  };
  std::vector<void *> taken;
  while (void *p = GKI_getbuf(1)) taken.push_back(p);
  ASSERT_EQ(GKI_getbuf(4000), nullptr) << "every pool is empty";
  for (const ApiCall &c : calls) {
    SCOPED_TRACE(c.name);
    const size_t posts = g_posts;
    c.call();
    EXPECT_EQ(g_posts, posts) << "nothing is posted";
    run_posted();
    EXPECT_EQ(take(), Log{}) << "and nothing answers";
    EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_CONN_ST);
  }
  for (void *p : taken) GKI_freebuf(p);
  run_posted();
  EXPECT_EQ(take(), Log{}) << "a lost request does not come later";
  EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_CONN_ST);
  EXPECT_EQ(bta_ftc_cb.a2dp_playing, 0) << "the lost A2DP state was not taken";
  EXPECT_EQ(bta_ftc_cb.obx_oper, FTC_OP_NONE);
  // The session still works.
  BTA_FtcChDir("music", 0);
  run_posted();
  EXPECT_EQ(take(), (Log{"SETPATH(2)", "busy(10, 3)"}));
  obx(OBX_SETPATH_RSP_EVT, OBX_RSP_OK, pkt(0xA0, {}));
  take();
}

TEST_F(FtcTest, AServiceNotFoundWithAnotherLeftSearchesTheNext) {
  enable();
  take();
  BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP | BTA_FTC_SERVICE_MASK_OPP, 0, 0);
  run_posted();
  EXPECT_EQ(take(), (Log{"sdp search 112f, 4 attrs"}));
  on_stack([&] { bta_ftc_sdp_cback(SDP_SUCCESS); });  // nothing in the database
  run_posted();
  EXPECT_EQ(take(), (Log{"sdp search 1105, 4 attrs"}));
  EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_W4_CONN_ST);
  on_stack([&] { bta_ftc_sdp_cback(SDP_SUCCESS); });
  run_posted();
  EXPECT_EQ(take(), (Log{"conn_close(10, 3, 33)", "evt 2 {7}"}));
  EXPECT_EQ(bta_ftc_cb.p_db, nullptr);
}

TEST_F(FtcTest, ASuspendGoesThroughSuspendingAndKeepsThePartialFile) {
  connect();
  const std::string path = dir_.file("pb.vcf");
  start_pb_get(path);
  get_rsp(0x90, body_hdr(text("BEGIN:VCARD\r\n")));
  take();
  BTA_FtcSuspend();
  run_posted();
  EXPECT_EQ(take(), (Log{"SESSION(2)", "timer rsp 10000"}));
  EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_SUSPENDING_ST);
  obx_sess_info_t info;
  memset(&info, 0x5A, sizeof(info));
  obx_evt_param_t param;
  memset(&param, 0, sizeof(param));
  param.sess.sess_op = OBX_SESS_OP_SUSPEND;
  param.sess.p_sess_info = &info;
  on_stack([&] { bta_ftc_obx_cback(kHandle, OBX_SESSION_RSP_EVT, OBX_RSP_OK, param, nullptr); });
  run_posted();
  EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_CLOSING_ST);
  EXPECT_EQ(memcmp(&bta_ftc_cb.sess_info, &info, sizeof(info)), 0) << "the session is kept";
  obx(OBX_CLOSE_IND_EVT, 0);
  EXPECT_EQ(take(), (Log{"conn_close(10, 3, 33)", "evt 2 {0}"}));
  EXPECT_TRUE(exists(path)) << "a suspended transfer keeps its partial file";
}

/* ---- Close reasons ---- */

struct ReasonCase {
  const char *name;
  uint32_t services;
  bool sdp_starts;
  int sdp_status;  // -1: the search finds the service
  obx_status_t alloc;
  uint8_t reason;
};

TEST_F(FtcTest, CloseReasonsFollowTheirCauses) {
  const std::vector<ReasonCase> cases = {
      {"no service asked for", 0, true, -1, OBX_STATUS_OK, 7},
      {"search refused", BTA_FTC_SERVICE_MASK_PBAP, false, -1, OBX_STATUS_OK, 5},
      {"phone not found by the page", BTA_FTC_SERVICE_MASK_PBAP, true, SDP_PAGE_TIMEOUT, OBX_STATUS_OK, 8},
      {"service not in the phone's records", BTA_FTC_SERVICE_MASK_PBAP, true, SDP_SUCCESS, OBX_STATUS_OK, 7},
      {"search failed otherwise", BTA_FTC_SERVICE_MASK_PBAP, true, SDP_CONN_FAILED, OBX_STATUS_OK, 7},
      {"no OBEX session", BTA_FTC_SERVICE_MASK_PBAP, true, -1, OBX_STATUS_NO_RESOURCES, 9},
  };
  enable();
  for (const ReasonCase &c : cases) {
    SCOPED_TRACE(c.name);
    take();
    g_sdp_starts = c.sdp_starts;
    g_alloc_result = c.alloc;
    BTA_FtcOpen(kPhone, 0x12, c.services, 0, 0);
    run_posted();
    if (bta_ftc_cb.sdp_pending) {
      if (c.sdp_status < 0) {
        bta_ftc_free_db(&bta_ftc_cb, nullptr);
        bta_ftc_cb.state = BTA_FTC_W4_CONN_ST;
        sdp_ok(5, 0, 0x0100);
      } else {
        on_stack([&] { bta_ftc_sdp_cback(static_cast<uint16_t>(c.sdp_status)); });
        run_posted();
      }
    }
    const Log log = take();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), fmt("evt 2 {%d}", c.reason));
    EXPECT_EQ(bta_ftc_cb.state, BTA_FTC_IDLE_ST);
    EXPECT_EQ(bta_ftc_cb.p_db, nullptr);
  }
}

TEST_F(FtcTest, AnObexTimeOutDuringAGetClosesWithReasonTenAndDeletesTheFile) {
  connect();
  const std::string path = dir_.file("pb.vcf");
  start_pb_get(path);
  get_rsp(0x90, body_hdr(text("BEGIN:VCARD\r\n")));
  take();
  ASSERT_TRUE(exists(path));
  // An OBEX time-out needs no answer from the phone: the client disconnects, deletes the partial
  // file and closes with reason 10, all within this one event.
  obx(OBX_TIMEOUT_EVT, 0);
  const Log log = take();
  EXPECT_NE(std::find(log.begin(), log.end(), "DISCONNECT"), log.end());
  EXPECT_EQ(log.back(), "evt 2 {10}");
  EXPECT_FALSE(exists(path));
}

/* ---- Status map ---- */

TEST_F(FtcTest, ResponseCodesMapToStatuses) {
  const std::vector<std::pair<uint8_t, uint8_t>> map = {
      {0x10, 0}, {0x20, 0}, {0x41, 2}, {0x44, 3}, {0x4A, 6}, {0x4D, 4}, {0x60, 4},
      {0x53, 7}, {0x40, 1}, {0x43, 1}, {0x50, 1}, {0x08, 1}, {0x21, 1}, {0x7F, 1},
  };
  for (const auto &[code, status] : map) {
    qxtest::LogCapture trace;
    EXPECT_EQ(bta_ftc_convert_obx_to_ftc_status(code), status) << int(code);
    // Only a code without its own status is traced as an error.
    EXPECT_EQ(trace.count(fmt("bta_ftc_convert_obx_to_ftc_status %d", code)), status == BTA_FTC_FAIL ? 1u : 0u)
        << int(code) << "\n" << trace.dump();
  }
}

/* ---- Application parameters written ---- */

struct WriteCase {
  const char *name;
  uint8_t obj_type;
  tBTA_FTC_GET_PARAM param;
  Bytes want;  // empty: no header
};

TEST_F(FtcTest, GetParametersAreWrittenUnderTheirConditions) {
  const std::vector<WriteCase> cases = {
      {"size query", BTA_FTC_GET_PB, {0x87, 0, 0, 0}, {0x04, 2, 0, 0}},
      {"size query with offset", BTA_FTC_GET_PB, {0x87, 0, 5, 1}, {0x04, 2, 0, 0, 0x05, 2, 0, 5}},
      {"phonebook with filter", BTA_FTC_GET_PB, {0x10000087, 500, 0, 1},
       {0x06, 8, 0, 0, 0, 0, 0x10, 0, 0, 0x87, 0x07, 1, 1, 0x04, 2, 0x01, 0xF4}},
      {"phonebook slice, format out of range", BTA_FTC_GET_PB, {0x87, 20, 40, 2},
       {0x06, 8, 0, 0, 0, 0, 0, 0, 0, 0x87, 0x04, 2, 0, 20, 0x05, 2, 0, 40}},
      {"phonebook without filter", BTA_FTC_GET_PB, {0, 0xFFFF, 0, 0}, {0x04, 2, 0xFF, 0xFF}},
      {"card with filter", BTA_FTC_GET_CARD, {0x8F, 0, 0, 0}, {0x06, 8, 0, 0, 0, 0, 0, 0, 0, 0x8F, 0x07, 1, 0}},
      {"card without anything", BTA_FTC_GET_CARD, {0, 0, 0, 7}, {}},
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[64];
    const uint16_t n = bta_ftc_write_get_params(out, sizeof(out), c.obj_type, &c.param);
    EXPECT_EQ(Bytes(out, out + n), c.want);
  }
  // Listings: order, search value, attribute, count, offset, in that order.
  char value[] = "Ann";
  const std::vector<std::pair<tBTA_FTC_LST_PARAM, Bytes>> lists = {
      {{value, 10, 2, 1, 0}, {0x01, 1, 1, 0x02, 3, 'A', 'n', 'n', 0x03, 1, 0, 0x04, 2, 0, 10, 0x05, 2, 0, 2}},
      {{nullptr, 0xFFFF, 0, 3, 3}, {}},
      {{nullptr, 0, 0, 3, 2}, {0x03, 1, 2, 0x04, 2, 0, 0}},
      {{nullptr, 0xFFFF, 0, 2, 3}, {0x01, 1, 2}},
  };
  for (const auto &[param, want] : lists) {
    SCOPED_TRACE(testing::Message() << "order " << int(param.order) << ", attribute " << int(param.attribute));
    uint8_t out[64];
    const uint16_t n = bta_ftc_write_list_params(out, sizeof(out), &param);
    EXPECT_EQ(Bytes(out, out + n), want);
  }
}

TEST_F(FtcTest, ASizeQuerySendsOneGetOpensNoFileAndReportsTheSize) {
  connect();
  const std::string path = dir_.file("pb.vcf");
  BTA_FtcGetPhoneBook(path.c_str(), "telecom/mch.vcf", 0x87, 0, 0, 0);
  run_posted();
  // The GET comes before the busy report here because nothing has to be waited for. A real
  // download logs them the other way round, since its GET goes only after the file has opened.
  EXPECT_EQ(take(), (Log{"GET(1)", "busy(10, 3)"}));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(header_value(g_sent[0], 0x42).second, text(std::string("x-bt/phonebook") + '\0'));
  EXPECT_EQ(header_value(g_sent[0], kAppParams).second, (Bytes{0x04, 0x02, 0x00, 0x00}));
  EXPECT_FALSE(exists(path));
  // The answer has no body, only parameters: 0x01 0x2C is 256 + 44 = 300 entries and the last byte
  // is 3 missed calls. The ones in the event mark both values as present, so that a true 0 can be
  // told from a missing value.
  get_rsp(0xA0, hdr(kAppParams, {0x08, 2, 0x01, 0x2C, 0x09, 1, 3}));
  EXPECT_EQ(take(), (Log{"evt PHONEBOOK {300, 1, 3, 1}", "evt 7 {0}", "idle(10, 3)"}));
  EXPECT_FALSE(exists(path));
}

TEST_F(FtcTest, AGetWithNoTagWrittenCarriesNoParameterHeader) {
  connect();
  // With filter 0 and format 5 no tag qualifies. The header must then be absent altogether, not
  // sent with an empty value.
  BTA_FtcGetCard(dir_.file("c.vcf").c_str(), "1.vcf", 0, 5);
  run_posted();
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_FALSE(header_value(g_sent[0], kAppParams).first);
  EXPECT_EQ(header_value(g_sent[0], 0x42).second, text(std::string("x-bt/vcard") + '\0'));
}

/* ---- Application parameters read ---- */

struct ReadCase {
  const char *name;
  Bytes hdr;
  tBTA_FTC_PB_PARAM want;
};

TEST_F(FtcTest, PhonebookParametersAreReadOnlyAtTheirWidthsAndInsideTheHeader) {
  const std::vector<ReadCase> cases = {
      {"size of 2 bytes", {0x08, 2, 0x12, 0x34}, {0x1234, 1, 0, 0}},
      {"size of 1 byte is skipped", {0x08, 1, 0x12, 0x09, 1, 4}, {0, 0, 4, 1}},
      {"size of 3 bytes is skipped", {0x08, 3, 0x12, 0x34, 0x56, 0x09, 1, 4}, {0, 0, 4, 1}},
      {"missed calls of 0 bytes", {0x09, 0, 0x08, 2, 0, 9}, {9, 1, 0, 0}},
      {"missed calls of 1 byte", {0x09, 1, 7}, {0, 0, 7, 1}},
      {"missed calls of 2 bytes", {0x09, 2, 7, 7, 0x08, 2, 0, 1}, {1, 1, 0, 0}},
      {"unknown tags before and after", {0x33, 3, 1, 2, 3, 0x08, 2, 0, 5, 0x44, 1, 9}, {5, 1, 0, 0}},
      {"an item past the header ends the reading", {0x08, 2, 0, 5, 0x20, 9, 0x09, 1, 3}, {5, 1, 0, 0}},
      {"a size item past the header is not read", {0x08, 2, 0x12}, {0, 0, 0, 0}},
      {"a lone tag", {0x08}, {0, 0, 0, 0}},
      {"empty", {}, {0, 0, 0, 0}},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The header's bytes sit in a larger buffer whose rest must not be read.
    Bytes buf = c.hdr;
    // The bytes after the header are themselves valid items, so reading too far shows up as a
    // wrong value and not only as a stray access. An empty header, for example, would yield 0x77
    // missed calls and a size of 0x7777.
    buf.insert(buf.end(), {0x09, 1, 0x77, 0x08, 2, 0x77, 0x77});
    // Left uninitialised, so the reader itself has to clear the fields; the rows that expect zeros
    // depend on that.
    tBTA_FTC_PB_PARAM got;
    bta_ftc_read_pbap_params(&got, buf.data(), static_cast<uint16_t>(c.hdr.size()));
    EXPECT_EQ(got.pb_size, c.want.pb_size);
    EXPECT_EQ(got.pb_size_exist, c.want.pb_size_exist);
    EXPECT_EQ(got.new_missed_calls, c.want.new_missed_calls);
    EXPECT_EQ(got.nmc_exist, c.want.nmc_exist);
  }
}

/* ---- Downloads ---- */

TEST_F(FtcTest, APhonebookDownloadWritesEveryBodyAndCompletes) {
  connect();
  const std::string path = dir_.file("pb.vcf");
  start_pb_get(path, 20, 40);
  EXPECT_EQ(take(), (Log{"busy(10, 3)", "GET(1)"}));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(header_value(g_sent[0], kName).second, name_value("telecom/pb.vcf"));
  const Bytes a = text("BEGIN:VCARD\r\nN:A\r\nEND:VCARD\r\n"), b = text("BEGIN:VCARD\r\nN:B\r\nEND:VCARD\r\n");
  get_rsp(0x90, cat({hdr_u32(0xC3, 1000), body_hdr(a)}));
  // Each body gives three steps in a fixed order: the data event, the progress event and then the
  // next GET. The first body is 13 + 5 + 11 = 29 bytes, and 0x3e8 is the 1000 from the Length
  // header.
  EXPECT_EQ(take(), (Log{"evt PB_DATA {29}", "evt PROGRESS {0x3e8, 29}", "GET(1)"}));
  EXPECT_TRUE(g_sent.back().empty()) << "later GETs carry no headers";
  get_rsp(0xA0, body_hdr(b, true));
  // The progress count is the size of this part, 29 again and not the running 58, so an
  // application has to add the parts up itself. The total from the first answer is remembered
  // although the second does not repeat it.
  EXPECT_EQ(take(), (Log{"evt PB_DATA {29}", "evt PROGRESS {0x3e8, 29}", "evt 7 {0}", "idle(10, 3)"}));
  EXPECT_EQ(g_pb_data, (std::vector<Bytes>{a, b}));
  const Bytes both = cat({a, b});
  EXPECT_EQ(read_file(path), std::string(both.begin(), both.end()));
}

// An answer may carry no data and still be valid. The final bit alone decides whether another GET
// goes or the object is complete, and the file stays even though nothing was written to it.
TEST_F(FtcTest, BodilessAnswersAskOnOrComplete) {
  connect();
  const std::string path = dir_.file("pb.vcf");
  start_pb_get(path);
  take();
  get_rsp(0x90, {});
  EXPECT_EQ(take(), (Log{"GET(1)"})) << "a non-final answer without body gets the next GET";
  get_rsp(0x90, body_hdr({}));
  EXPECT_EQ(take(), (Log{"GET(1)"})) << "an empty Body asks on";
  get_rsp(0xA0, {});
  EXPECT_EQ(take(), (Log{"evt 7 {0}", "idle(10, 3)"})) << "a final answer without body completes";
  EXPECT_TRUE(exists(path));
}

// Answers no reader may follow past the bytes received.
TEST_F(FtcTest, HostileAnswersReachNoReaderPastTheirBytes) {
  struct Row {
    const char *name;
    Bytes answer;
    Log log;
    bool kept;  // the object's file is there after the answer
  };
  const Log failed = {"evt 7 {1}", "idle(10, 3)"};
  const std::vector<Row> rows = {
      {"a Body running past a non-final packet fails the object",
       {0x90, 0x00, 0x0A, 0x48, 0x00, 0x40, 'a', 'b', 'c', 'd'}, failed, false},
      {"a Body running past a final packet fails the object", {0xA0, 0x00, 0x0A, 0x49, 0x00, 0x40, 'a', 'b', 'c', 'd'},
       failed, false},
      {"a Body that fits, then an End of Body running past a final packet",
       {0xA0, 0x00, 0x0E, 0x48, 0x00, 0x04, 'x', 0x49, 0x00, 0x40, 'a', 'b', 'c', 'd'}, failed, false},
      {"a Body that fits, then a Body running past a non-final packet",
       {0x90, 0x00, 0x0E, 0x48, 0x00, 0x04, 'x', 0x48, 0x00, 0x40, 'a', 'b', 'c', 'd'}, failed, false},
      {"parameters past the header, then a body",
       cat({{0x90, 0x00, 0x0E}, {0x4C, 0x00, 0x07, 0x08, 0x09, 0x00}, {0x00}, body_hdr(text("x"))}),
       {"evt PB_DATA {1}", "evt PROGRESS {0xffffffff, 1}", "GET(1)"}, true},
      {"a length field shorter than the packet", {0xA0, 0x00, 0x03, 0x48, 0x00, 0x05, 'a', 'b'},
       {"evt 7 {0}", "idle(10, 3)"}, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    connect();
    const std::string path = dir_.file("pb.vcf");
    start_pb_get(path);
    take();
    obx(OBX_GET_RSP_EVT, r.answer[0] & 0x7F, r.answer);
    EXPECT_EQ(take(), r.log);
    EXPECT_EQ(exists(path), r.kept);
    if (bta_ftc_cb.obx_oper != FTC_OP_NONE) {
      get_rsp(0xC3, {});
      take();
    }
    bta_ftc_cb.state = BTA_FTC_IDLE_ST;
    bta_ftc_cb.is_enabled = false;
    SDP_DeleteRecord(bta_ftc_cb.sdp_handle);
  }
}

TEST_F(FtcTest, AnUnknownObjectFailsWithNotFoundAndLeavesNoFile) {
  connect();
  const std::string path = dir_.file("pb.vcf");
  start_pb_get(path);
  take();
  get_rsp(0xC4, {});
  EXPECT_EQ(take(), (Log{"evt 7 {3}", "idle(10, 3)"}));
  EXPECT_FALSE(exists(path));
}

/* ---- Pacing ---- */

struct PaceCase {
  const char *name;
  uint8_t playing;
  struct timespec last;
  struct timespec now;
  int wait;  // 0: at once
};

TEST_F(FtcTest, PacingWhileMusicPlays) {
  const std::vector<PaceCase> cases = {
      {"50 ms after the last paced GET", 1, {1000, 0}, {1000, 50000000}, 150},
      {"across a second", 1, {999, 900000000}, {1000, 10000000}, 90},
      {"250 ms after", 1, {1000, 0}, {1000, 250000000}, 0},
      {"music stopped", 0, {1000, 0}, {1000, 50000000}, 0},
      {"clock not later than the kept time", 1, {1000, 50000000}, {1000, 50000000}, 0},
  };
  for (const PaceCase &c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    bta_ftc_cb.a2dp_playing = c.playing;
    const std::string path = dir_.file("pb.vcf");
    g_now = c.now;
    g_last_pba_get_time = c.last;
    start_pb_get(path);
    EXPECT_EQ(g_last_pba_get_time.tv_nsec, c.last.tv_nsec) << "the first GET does not touch the kept time";
    const Log first = take();
    EXPECT_EQ(std::count(first.begin(), first.end(), "GET(1)"), 1) << "the first GET goes at once";
    const auto dl_timer = [](const std::string &l) { return l.rfind("timer dl", 0) == 0; };
    EXPECT_EQ(std::count_if(first.begin(), first.end(), dl_timer), 0) << "and waits for no pacing";
    EXPECT_FALSE(running(&bta_ftc_cb.dl_timer));
    get_rsp(0x90, body_hdr(text("x")));
    const Log log = take();
    if (c.wait != 0) {
      EXPECT_EQ(log.back(), fmt("timer dl %d", c.wait));
      EXPECT_TRUE(running(&bta_ftc_cb.dl_timer));
      // A timer that expires early waits out the rest.
      g_now = c.last;
      g_now.tv_nsec += 150000000;
      if (g_now.tv_nsec >= 1000000000) g_now.tv_sec += 1, g_now.tv_nsec -= 1000000000;
      fire(&bta_ftc_cb.dl_timer);
      EXPECT_EQ(take(), (Log{"timer dl 50"})) << "no GET before the 200 ms are over";
      g_now.tv_nsec += 50000000;
      if (g_now.tv_nsec >= 1000000000) g_now.tv_sec += 1, g_now.tv_nsec -= 1000000000;
      fire(&bta_ftc_cb.dl_timer);
      EXPECT_EQ(take(), (Log{"GET(1)"}));
    } else {
      EXPECT_EQ(log.back(), "GET(1)");
    }
    EXPECT_EQ(g_last_pba_get_time.tv_sec, g_now.tv_sec);
    EXPECT_EQ(g_last_pba_get_time.tv_nsec, g_now.tv_nsec);
    get_rsp(0xA0, {});
    EXPECT_EQ(take().front(), "evt 7 {0}");
    bta_ftc_cb.state = BTA_FTC_IDLE_ST;
    bta_ftc_cb.is_enabled = false;
    SDP_DeleteRecord(bta_ftc_cb.sdp_handle);
  }
}

TEST_F(FtcTest, APacedGetOfAnAbortedTransferNeverReachesTheNextSession) {
  const std::string path = dir_.file("pb.vcf");
  abort_during_pacing_wait(path);
  obx(OBX_ABORT_RSP_EVT, OBX_RSP_OK);
  EXPECT_EQ(take(), (Log{"evt 7 {6}", "idle(10, 3)"}));
  EXPECT_FALSE(running(&bta_ftc_cb.dl_timer)) << "the pacing timer goes with its transfer";
  EXPECT_FALSE(exists(path));
  g_sent.clear();
  BTA_FtcClose();
  run_posted();
  obx(OBX_CLOSE_IND_EVT, 0);
  BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 0, 0);
  run_posted();
  sdp_ok(5, 0, 0x0100);
  // fire returns false when the timer is not running. A timer left over from the aborted transfer
  // would send its GET into the new session, where nobody asked for it.
  EXPECT_FALSE(fire(&bta_ftc_cb.dl_timer));
  for (const Bytes &s : g_sent) EXPECT_EQ(s, hdr(kTarget, kPbapTarget)) << "only the CONNECT went";
}

/* ---- Abort ---- */

// An abort made while a paced GET waits: the ABORT goes at once and the wait
// ends with it, so the transfer completes as aborted when the ABORT is
// answered and the next transfer's GET goes out.
TEST_F(FtcTest, AnAbortDuringThePacingWaitEndsTheWaitAndCompletesAsAborted) {
  const std::string path = dir_.file("pb.vcf");
  abort_during_pacing_wait(path);
  EXPECT_FALSE(running(&bta_ftc_cb.dl_timer)) << "the wait ends with the ABORT";
  // One second is well past the 200 ms spacing, so a wait that had survived the ABORT would send
  // its GET now, or complete the transfer before the phone has answered.
  g_now.tv_sec += 1;
  fire(&bta_ftc_cb.dl_timer);
  EXPECT_EQ(take(), Log{}) << "no completion before the ABORT is answered";
  obx(OBX_ABORT_RSP_EVT, OBX_RSP_OK);
  EXPECT_EQ(take(), (Log{"evt 7 {6}", "idle(10, 3)"}));
  EXPECT_FALSE(running(&bta_ftc_cb.rsp_timer));
  EXPECT_FALSE(exists(path));
  // The next transfer's first GET goes, and its answer is its own.
  bta_ftc_cb.a2dp_playing = 0;
  g_sent.clear();
  start_pb_get(path);
  EXPECT_EQ(take(), (Log{"busy(10, 3)", "GET(1)"}));
  EXPECT_EQ(g_sent.size(), 1u);
  get_rsp(0xA0, body_hdr(text("y"), true));
  EXPECT_EQ(take(), (Log{"evt PB_DATA {1}", "evt PROGRESS {0xffffffff, 1}", "evt 7 {0}", "idle(10, 3)"}));
  EXPECT_EQ(read_file(path), "y");
}

// OBEX allows one request at a time, so the ABORT has to wait for the GET's answer. After a
// non-final 0x90 it is sent then; after a final 0xA0 the object is over and no ABORT goes. Both
// end with status 6, and the body that arrives with the answer is neither reported nor kept.
TEST_F(FtcTest, AnAbortWithAGetOutstandingGoesWithItsAnswer) {
  for (uint8_t code : {uint8_t{0x90}, uint8_t{0xA0}}) {
    SCOPED_TRACE(int(code));
    connect();
    const std::string path = dir_.file("pb.vcf");
    start_pb_get(path);
    get_rsp(0x90, body_hdr(text("x")));
    take();
    BTA_FtcAbort();
    run_posted();
    EXPECT_EQ(take(), Log{}) << "nothing while the GET is owed an answer";
    get_rsp(code, body_hdr(text("y")));
    if (code == 0x90) {
      EXPECT_EQ(take(), (Log{"ABORT", "timer rsp 7000"}));
      obx(OBX_ABORT_RSP_EVT, OBX_RSP_OK);
    }
    EXPECT_EQ(take(), (Log{"evt 7 {6}", "idle(10, 3)"}));
    EXPECT_FALSE(exists(path));
    bta_ftc_cb.state = BTA_FTC_IDLE_ST;
    bta_ftc_cb.is_enabled = false;
    SDP_DeleteRecord(bta_ftc_cb.sdp_handle);
  }
}

TEST_F(FtcTest, AnAbortAnsweredWhileAWriteIsOutstandingCompletesWithTheCallIn) {
  connect();
  const std::string path = dir_.file("pb.vcf");
  start_pb_get(path);
  take();
  // The answer runs alone; the write's call-in it causes is held back.
  g_hold_call_ins = true;
  obx(OBX_GET_RSP_EVT, 0x10, pkt(0x90, body_hdr(text("x"))));
  const std::vector<HeldCallIn> held = take_held();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_FALSE(held[0].open);
  ASSERT_EQ(held[0].evt, BTA_FTC_CI_WRITE_EVT);
  take();
  BTA_FtcAbort();
  run_posted();
  EXPECT_EQ(take(), (Log{"ABORT", "timer rsp 7000"}));
  obx(OBX_ABORT_RSP_EVT, OBX_RSP_OK);
  EXPECT_EQ(take(), Log{}) << "the call-in completes it";
  release(held[0]);
  EXPECT_EQ(take(), (Log{"evt 7 {6}", "idle(10, 3)"}));
  EXPECT_FALSE(exists(path));
}

size_t open_fds() {
  size_t n = 0;
  // fcntl with F_GETFD fails on a number that is not an open descriptor, so this counts the open
  // ones below 1024. Only the comparison of two counts matters, not the count itself.
  for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST_F(FtcTest, AnAbortWhileTheFileOpensClosesTheFileTheOpenBrings) {
  connect();
  const size_t fds = open_fds();
  const std::string path = dir_.file("pb.vcf");
  g_hold_call_ins = true;
  BTA_FtcGetPhoneBook(path.c_str(), "telecom/pb.vcf", 0, 0, 0xFFFF, 0);
  const std::vector<HeldCallIn> held = take_held();  // the open's answer, held back
  ASSERT_EQ(held.size(), 1u);
  ASSERT_TRUE(held[0].open);
  ASSERT_EQ(held[0].evt, BTA_FTC_CI_OPEN_EVT);
  take();
  BTA_FtcAbort();
  run_posted();
  EXPECT_EQ(take(), (Log{"ABORT", "timer rsp 7000"}));
  obx(OBX_ABORT_RSP_EVT, OBX_RSP_OK);
  EXPECT_EQ(take(), Log{});
  release(held[0]);
  EXPECT_EQ(take(), (Log{"evt 7 {6}", "idle(10, 3)"}));
  EXPECT_EQ(open_fds(), fds) << "the file the open brought is closed";
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(g_sent.empty()) << "no GET went";
}

TEST_F(FtcTest, UnansweredAbortCloseAndSuspendEndInTheResponseTimer) {
  struct Row {
    const char *name;
    std::function<void()> start;
    const char *timer;
  };
  const std::string path = dir_.file("pb.vcf");
  const std::vector<Row> rows = {
      {"abort", [&] { start_pb_get(path); BTA_FtcAbort(); }, "timer rsp 7000"},
      {"close", [] { BTA_FtcClose(); }, "timer rsp 2000"},
      {"suspend", [] { BTA_FtcSuspend(); }, "timer rsp 10000"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    connect();
    r.start();
    run_posted();
    EXPECT_EQ(take().back(), r.timer);
    // Firing the timer stands for a phone that never answers. The client then has to disconnect by
    // itself and let go of the operation and the file, so that neither an open descriptor nor a
    // partial file is left behind.
    ASSERT_TRUE(fire(&bta_ftc_cb.rsp_timer));
    const Log log = take();
    EXPECT_NE(std::find(log.begin(), log.end(), "DISCONNECT"), log.end());
    EXPECT_EQ(bta_ftc_cb.obx_oper, FTC_OP_NONE);
    EXPECT_EQ(bta_ftc_cb.fd, -1);
    EXPECT_FALSE(exists(path));
    obx(OBX_CLOSE_IND_EVT, 0);
    bta_ftc_cb.state = BTA_FTC_IDLE_ST;
    bta_ftc_cb.is_enabled = false;
    SDP_DeleteRecord(bta_ftc_cb.sdp_handle);
    take();
  }
}

/* ---- File failures ---- */

TEST_F(FtcTest, FileFailuresCompleteTheGetAndDeleteItsFile) {
  connect();
  // An open that fails otherwise than by access: not found.
  start_pb_get(dir_.file("no/such/dir/pb.vcf"));
  EXPECT_EQ(take(), (Log{"busy(10, 3)", "evt 7 {3}", "idle(10, 3)"}));
  EXPECT_TRUE(g_sent.empty());
  // A full filesystem: the write fails, the partial file goes.
  const std::string full = dir_.file("full.vcf");
  // Every write to /dev/full fails with ENOSPC, while opening it works, so this reaches the write
  // failure without filling a disk. The final check passes only when the link itself has been
  // removed, as the device stays where it is.
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  start_pb_get(full);
  take();
  get_rsp(0x90, body_hdr(text("BEGIN:VCARD\r\n")));
  // The data event for the 13 bytes comes before the write's result, so an application may have
  // seen data from a transfer that then fails with status 1.
  EXPECT_EQ(take(), (Log{"evt PB_DATA {13}", "evt 7 {1}", "idle(10, 3)"}));
  EXPECT_FALSE(exists(full));
}

// While it lives, no file of this process may grow past `room` bytes: a
// write beyond it fails with EFBIG (with SIGXFSZ ignored), as every write
// fails on a filesystem that is full.
class RoomLeft {
 public:
  explicit RoomLeft(rlim_t room) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_ = signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved_;
    tight.rlim_cur = room;
    ok_ = setrlimit(RLIMIT_FSIZE, &tight) == 0;
  }
  ~RoomLeft() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_ = SIG_DFL;
  bool ok_ = false;
};

// The phonebook file is opened without a free-space check, so a full
// filesystem meets its writes: the GET fails with status 1 and its partial
// file goes. A store save tried meanwhile fails too, and bt_config.xml
// stays as it was (the save writes bt_config.new and renames only after).
TEST_F(FtcTest, AFullFilesystemFailsTheGetAndAStoreSaveMeanwhileLeavesTheStoreWhole) {
  const std::string saved_root = qx_root_prefix();
  qx_set_root_prefix(dir_.path().c_str());
  btif_config_init();
  char key[32];
  for (int i = 0; i < 40; ++i) {
    snprintf(key, sizeof key, "00:1a:7d:da:71:%02x", i);
    btif_config_set_str("Remote", key, "Name", "a phone of the family");
  }
  btif_config_flush();
  ASSERT_EQ(btif_config_cached_change(), 0);
  const std::string store = dir_.path() + "/etc/zarn/bluetooth/bt_config.xml";
  const std::string before = read_file(store);
  ASSERT_GT(before.size(), 2000u) << "the store must not fit in the room left";

  connect();
  const std::string path = dir_.file("pb.vcf");
  start_pb_get(path);
  take();
  {
    RoomLeft room(1000);
    ASSERT_TRUE(room.ok());
    get_rsp(0x90, body_hdr(Bytes(600, 'a')));
    EXPECT_EQ(take(), (Log{"evt PB_DATA {600}", "evt PROGRESS {0xffffffff, 600}", "GET(1)"}));
    EXPECT_EQ(read_file(path), std::string(600, 'a'));

    btif_config_set_str("Remote", "00:1a:7d:da:71:00", "Name", "renamed while full");
    btif_config_flush();
    EXPECT_GT(btif_config_cached_change(), 0) << "the save failed and its change is still to be saved";
    EXPECT_EQ(read_file(store), before) << "bt_config.xml untouched";

    get_rsp(0x90, body_hdr(Bytes(600, 'b')));
    EXPECT_EQ(take(), (Log{"evt PB_DATA {600}", "evt 7 {1}", "idle(10, 3)"}));
    EXPECT_FALSE(exists(path)) << "the partial file is deleted";
  }
  // With room again the change kept in memory is saved.
  btif_config_flush();
  EXPECT_EQ(btif_config_cached_change(), 0);
  EXPECT_NE(read_file(store).find("renamed while full"), std::string::npos);
  btif_config_reset();
  qx_set_root_prefix(saved_root.c_str());
}

// On a small filesystem shared with the store, a GET that fills it fails with
// status 1 and deletes its partial file, which gives the space back: the store
// saves again and a file of half the lost download's size fits.
TEST_F(FtcTest, AGetThatFillsASmallFilesystemFailsAndItsDeletedFileGivesTheSpaceBack) {
  const std::string mnt = dir_.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  const std::string saved_root = qx_root_prefix();
  constexpr size_t kBody = 3000;
  const bool mounted = qxtest::run_on_small_tmpfs(mnt, "64k", [&] {
    qx_set_root_prefix(mnt.c_str());
    btif_config_init();
    char key[32];
    for (int i = 0; i < 160; ++i) {
      snprintf(key, sizeof key, "00:1a:7d:da:%02x:%02x", i / 256, i % 256);
      btif_config_set_str("Remote", key, "Name", "a phone of the family");
    }
    btif_config_flush();
    EXPECT_EQ(btif_config_cached_change(), 0);
    const std::string store = mnt + "/etc/zarn/bluetooth/bt_config.xml";
    EXPECT_GT(read_file(store).size(), 8192u) << "the store must not fit in what a full filesystem leaves";

    // The file call-outs run on the stack task: it sees the small filesystem
    // for the download.
    size_t stored = 0;
    bool stack_joined = false;
    qxtest::with_thread_in_this_namespace(on_stack, [&] {
      stack_joined = true;
      connect();
      const std::string path = mnt + "/pb.vcf";
      start_pb_get(path);
      take();
      Log last;
      for (int i = 0; i < 64; ++i) {
        get_rsp(0x90, body_hdr(Bytes(kBody, 'a')));
        last = take();
        if (last.size() != 3 || last[2] != "GET(1)") break;
        stored += kBody;
      }
      EXPECT_EQ(last, (Log{"evt PB_DATA {3000}", "evt 7 {1}", "idle(10, 3)"}));
      EXPECT_GT(stored, 30000u) << "the download filled the filesystem";
      EXPECT_FALSE(exists(path)) << "the partial file is deleted";
    });
    EXPECT_TRUE(stack_joined) << "the stack task sees the small filesystem";

    btif_config_set_str("Remote", "00:1a:7d:da:00:00", "Name", "renamed after the full download");
    btif_config_flush();
    EXPECT_EQ(btif_config_cached_change(), 0) << "the store saved in the space given back";
    EXPECT_NE(read_file(store).find("renamed after the full download"), std::string::npos);

    const std::string second = mnt + "/second.vcf";
    const int fd = ::open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // The save keeps the former store as bt_config.old: half the lost
    // download's room is left.
    const std::string data(stored / 2, 'b');
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size())) << "a second file fits";
    ::close(fd);

    btif_config_reset();
    qx_set_root_prefix(saved_root.c_str());
  });
  if (!mounted) GTEST_SKIP() << "no private mount namespace here";
}

TEST_F(FtcTest, AFailedOpenCompletesWithNoPermissionOrNotFound) {
  const std::vector<std::pair<tBTA_FS_CO_STATUS, int>> rows = {
      {BTA_FS_CO_EACCES, 2}, {BTA_FS_CO_FAIL, 3}, {BTA_FS_CO_ENOSPACE, 3}};
  connect();
  for (const auto &[status, want] : rows) {
    SCOPED_TRACE(int(status));
    // The API message alone; the real open's answer is replaced by the
    // failure.
    g_hold_call_ins = true;
    BTA_FtcGetPhoneBook(dir_.file("pb.vcf").c_str(), "telecom/pb.vcf", 0, 0, 0xFFFF, 0);
    const std::vector<HeldCallIn> held = take_held();
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(held[0].open);
    ASSERT_EQ(held[0].evt, BTA_FTC_CI_OPEN_EVT);
    if (held[0].fd >= 0) close(held[0].fd);
    take();
    bta_fs_ci_open(-1, status, 0, BTA_FTC_CI_OPEN_EVT);
    run_posted();
    EXPECT_EQ(take(), (Log{fmt("evt 7 {%d}", want), "idle(10, 3)"}));
    EXPECT_TRUE(g_sent.empty()) << "no GET without its file";
    EXPECT_FALSE(exists(dir_.file("pb.vcf")));
  }
}

/* ---- Authentication ---- */

TEST_F(FtcTest, AChallengeIsReportedAndTheAnswerReachesObex) {
  enable();
  BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_PBAP, 0, 0);
  run_posted();
  sdp_ok(5, 0, 0x0100);
  take();
  // The challenge is a row of tag, length and value: 16 bytes of nonce, one option byte whose 1
  // asks for a user id, and a realm of 4 bytes. The realm's first byte is its character set, 0, so
  // the event reports a length of 3 for "car".
  const Bytes challenge = {0x00, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           0x01, 1,  0x01, 0x02, 4, 0x00, 'c', 'a', 'r'};
  obx(OBX_PASSWORD_EVT, 0x41, connect_rsp(0xC1, 0x1000, hdr(kAuthChallenge, challenge)));
  EXPECT_EQ(take(), (Log{"evt AUTH {len 3, charset 0, userid 1}"}));
  EXPECT_EQ(g_auth_realm, text("car"));
  BTA_FtcAuthRsp("1234", "me");
  run_posted();
  EXPECT_EQ(take(), (Log{"AUTHRSP(1234, me, 0)"}));
}

/* ---- File-transfer operations ---- */

TEST_F(FtcTest, FolderOperationsSendTheirRequests) {
  enable();
  take();
  BTA_FtcOpen(kPhone, 0x12, BTA_FTC_SERVICE_MASK_FTP, 0, 0);
  run_posted();
  sdp_ok(5, 0, 0x0100);
  obx(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, connect_rsp(0xA0, 0x1000, {}), 0x1000);
  EXPECT_EQ(take(), (Log{"sdp search 1106, 4 attrs", "alloc(scn 5, psm 0x0000)",
                         "sec(1, BTA_FTC, 7, 0x12, 0x0003, 3, 5)", "CONNECT(8067, srm 0, nonce 0)", "GET(1)",
                         "conn_open(10, 3, 33)", "evt OPEN {8, 0x0100}"}))
      << "after an FTP connect the folder is listed";
  EXPECT_EQ(header_value(g_sent.back(), 0x42).second, text(std::string("x-obex/folder-listing") + '\0'));
  EXPECT_FALSE(header_value(g_sent.back(), kName).first);
  get_rsp(0xA0, body_hdr(text("<folder-listing/>"), true));
  EXPECT_EQ(take(), (Log{"evt LIST {param 0, len 17, final 1, status 0}", "idle(10, 3)"}));

  BTA_FtcChDir(nullptr, 1);
  run_posted();
  // The SETPATH flags combine 1 for going up with 2 for not creating the folder. Going up
  // therefore sends 3, entering a folder sends 2, and MkDir further down sends 0 so that the
  // folder may be created.
  EXPECT_EQ(take(), (Log{"SETPATH(3)", "busy(10, 3)"}));
  obx(OBX_SETPATH_RSP_EVT, OBX_RSP_OK, pkt(0xA0, {}));
  EXPECT_EQ(take(), (Log{"evt 10 {0}", "GET(1)"})) << "and after a change of folder";
  get_rsp(0xA0, body_hdr(text("<x/>"), true));
  take();

  BTA_FtcChDir("music", 0);
  run_posted();
  EXPECT_EQ(take().front(), "SETPATH(2)");
  EXPECT_EQ(header_value(g_sent.back(), kName).second, name_value("music"));
  obx(OBX_SETPATH_RSP_EVT, 0x44, pkt(0xC4, {}));
  // A refused change of folder is followed by no new listing, since the folder is still the old
  // one. The status is 1 here, although the general map turns 0x44 into 3.
  EXPECT_EQ(take(), (Log{"evt 10 {1}", "idle(10, 3)"}));

  BTA_FtcMkDir("");
  run_posted();
  // An empty name is turned down with status 3 before any request goes out.
  EXPECT_EQ(take(), (Log{"evt 11 {3}"}));
  BTA_FtcMkDir("new");
  BTA_FtcMkDir("again");
  run_posted();
  // The second request arrives while the first is unanswered and is refused with status 5 at once.
  // The first is not disturbed, and its answer is still taken below.
  EXPECT_EQ(take(), (Log{"SETPATH(0)", "busy(10, 3)", "evt 11 {5}"}));
  obx(OBX_SETPATH_RSP_EVT, OBX_RSP_OK, pkt(0xA0, {}));
  take();
  get_rsp(0xA0, body_hdr(text("<x/>"), true));
  take();

  BTA_FtcRemove("old.txt");
  run_posted();
  EXPECT_EQ(take(), (Log{"PUT(1)", "busy(10, 3)"}));
  // In OBEX a final PUT with a name and no body header deletes the object. An empty body header in
  // its place would create an empty file, so its absence is what matters here.
  EXPECT_FALSE(header_value(g_sent.back(), kBody).first);
  obx(OBX_PUT_RSP_EVT, OBX_RSP_OK, pkt(0xA0, {}));
  EXPECT_EQ(take(), (Log{"evt 12 {0}", "idle(10, 3)"}));

  BTA_FtcCopyFile("a.txt", "b.txt");
  run_posted();
  EXPECT_EQ(take(), (Log{"ACTION(0)", "busy(10, 3)"}));
  EXPECT_TRUE(header_value(g_sent.back(), OBX_HI_DEST_NAME).first);
  obx(OBX_ACTION_RSP_EVT, 0x43, pkt(0xC3, {}));
  EXPECT_EQ(take(), (Log{"evt 14 {1}", "idle(10, 3)"}));
  BTA_FtcSetPermission("a.txt", 1, 2, 3);
  run_posted();
  EXPECT_EQ(take(), (Log{"ACTION(2)", "busy(10, 3)"}));
  EXPECT_TRUE(header_value(g_sent.back(), OBX_HI_PERMISSION).first);
  obx(OBX_ACTION_RSP_EVT, OBX_RSP_OK, pkt(0xA0, {}));
  EXPECT_EQ(take(), (Log{"evt 16 {0}", "idle(10, 3)"}));
}

// The three actions, each on the wire: its Name, then the Destination Name
// (copy, move) or the Permissions (user, group, other in that order).
TEST_F(FtcTest, ActionsCarryTheirNamesAndPermissionsOnTheWire) {
  open_service(BTA_FTC_SERVICE_MASK_FTP);
  get_rsp(0xA0, body_hdr(text("<folder-listing/>"), true));
  take();
  struct ActionCase {
    const char *name;
    void (*call)();
    const char *log;
    const char *src;
    const char *dest;  // nullptr: no Destination Name
    Bytes perms;       // empty: no Permissions
    const char *done;
  };
  const std::vector<ActionCase> cases = {
      {"copy", [] { BTA_FtcCopyFile("music/a.mp3", "b.mp3"); }, "ACTION(0)", "music/a.mp3", "b.mp3", {}, "evt 14 {0}"},
      {"move", [] { BTA_FtcMoveFile("c.txt", "docs/d.txt"); }, "ACTION(1)", "c.txt", "docs/d.txt", {}, "evt 15 {0}"},
      {"permissions", [] { BTA_FtcSetPermission("e.txt", 0x07, 0x05, 0x04); }, "ACTION(2)", "e.txt", nullptr,
       {0x00, 0x07, 0x05, 0x04}, "evt 16 {0}"},
  };
  for (const ActionCase &c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    c.call();
    run_posted();
    EXPECT_EQ(take(), (Log{c.log, "busy(10, 3)"}));
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes &hdrs = g_sent.back();
    EXPECT_EQ(header_value(hdrs, kName), std::make_pair(true, name_value(c.src)));
    if (c.dest != nullptr)
      EXPECT_EQ(header_value(hdrs, OBX_HI_DEST_NAME), std::make_pair(true, name_value(c.dest)));
    else
      EXPECT_FALSE(header_value(hdrs, OBX_HI_DEST_NAME).first);
    if (!c.perms.empty())
      EXPECT_EQ(header_value(hdrs, OBX_HI_PERMISSION), std::make_pair(true, c.perms));
    else
      EXPECT_FALSE(header_value(hdrs, OBX_HI_PERMISSION).first);
    obx(OBX_ACTION_RSP_EVT, OBX_RSP_OK, pkt(0xA0, {}));
    const Log done = take();
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.front(), c.done);
    // A copy or move lists the folder again; answer it.
    if (bta_ftc_cb.obx_oper != FTC_OP_NONE) {
      get_rsp(0xA0, body_hdr(text("<x/>"), true));
      take();
    }
  }
}

TEST_F(FtcTest, AVcardListingCarriesItsParametersAndReportsEachPart) {
  connect();
  BTA_FtcListCards("telecom/pb", 1, "Ann", 0, 20, 0);
  run_posted();
  EXPECT_EQ(take(), (Log{"GET(1)", "busy(10, 3)"}));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(header_value(g_sent[0], 0x42).second, text(std::string("x-bt/vcard-listing") + '\0'));
  EXPECT_EQ(header_value(g_sent[0], kName).second, name_value("telecom/pb"));
  EXPECT_EQ(header_value(g_sent[0], kAppParams).second,
            (Bytes{0x01, 1, 1, 0x02, 3, 'A', 'n', 'n', 0x03, 1, 0, 0x04, 2, 0, 20}));
  // The first answer's parameters go with its part; a continue asks on.
  get_rsp(0x90, cat({hdr(kAppParams, {0x08, 2, 0, 42}), body_hdr(text("<vCard-listing>"))}));
  // The param field is 1 only for the part whose answer carried parameters; the next part reports
  // 0. An application has to take the size of 42 from the first part, as it is not repeated.
  EXPECT_EQ(take(), (Log{"evt LIST {param 1, len 15, final 0, status 0}", "GET(1)"}));
  EXPECT_TRUE(g_sent.back().empty());
  get_rsp(0xA0, body_hdr(text("</vCard-listing>"), true));
  EXPECT_EQ(take(), (Log{"evt LIST {param 0, len 16, final 1, status 0}", "idle(10, 3)"}));
  // A refusal ends a listing with its status.
  BTA_FtcListCards("telecom/xx", 3, nullptr, 3, 0xFFFF, 0);
  run_posted();
  EXPECT_FALSE(header_value(g_sent.back(), kAppParams).first) << "no tag written, no header";
  take();
  get_rsp(0xC4, {});
  EXPECT_EQ(take(), (Log{"evt LIST {param 0, len 0, final 1, status 3}", "idle(10, 3)"}));
}

TEST_F(FtcTest, APutSendsNameAndLengthFirstThenBodiesFromReads) {
  open_service(BTA_FTC_SERVICE_MASK_OPP);
  take();
  g_sent.clear();
  const std::string content(5000, 'z');
  const std::string path = dir_.write("out/card.vcf", content);
  BTA_FtcPutFile(path.c_str(), nullptr);
  run_posted();
  EXPECT_EQ(take(), (Log{"busy(10, 3)", "PUT(0)"}));
  EXPECT_EQ(header_value(g_sent[0], kName).second, name_value("card.vcf"));
  EXPECT_EQ(header_value(g_sent[0], 0xC3).second, (Bytes{0, 0, 0x13, 0x88}));
  EXPECT_FALSE(header_value(g_sent[0], kBody).first);
  std::string sent;
  // The unknown test handle gives packets of the least OBEX size.
  for (int i = 0; i < 100 && sent.size() < content.size(); ++i) {
    obx(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE, pkt(0x90, {}));
    const auto body = header_value(g_sent.back(), kBody);
    const auto end = header_value(g_sent.back(), kEndOfBody);
    const Bytes &b = body.first ? body.second : end.second;
    sent.append(b.begin(), b.end());
    if (end.first) break;
  }
  EXPECT_EQ(sent.size(), content.size());
  EXPECT_EQ(sent, content);
  Log log = take();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "PUT(1)") << "the last body is final";
  obx(OBX_PUT_RSP_EVT, OBX_RSP_OK, pkt(0xA0, {}));
  EXPECT_EQ(take(), (Log{"evt 6 {0}", "idle(10, 3)"}));
}

}  // namespace
}  // namespace ftctest
