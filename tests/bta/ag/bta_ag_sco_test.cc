// ctest: WRAP=BTM_CreateSco,BTM_RemoveSco,BTM_SetEScoMode,BTM_RegForEScoEvts,BTM_EScoConnRsp,BTM_ReadScoBdAddr,bta_sys_sco_use,bta_sys_sco_unuse,bta_sys_sco_open,bta_sys_sco_close,bta_ag_co_audio_state,PORT_WriteData
// The gateway's SCO side on the stack task against a recording link
// manager: every cell of the SCO state table with two links, the removal's
// results, originating and listening, the eSCO request callback's three
// cases and the accept's parameters, the connected and disconnected
// callbacks, and the link-up and link-down actions (the retry as SCO only,
// audio state 1 during a transfer).
#include <stdio.h>

#include <set>
#include <string>

#include "ag_direct_world.h"
#include "log_capture.h"

using namespace agtest;

namespace {

// The fake BTM_CreateSco writes this index on every start. As it differs from 5 and 3, "reg 7" or
// a cur_idx of 7 can only come from a slot created during the test.
constexpr uint16_t kNewIdx = 7;   // the slot a new SCO takes
constexpr uint16_t kCurIdx = 5;   // link 1's slot, the current one
constexpr uint16_t kListen2 = 3;  // link 2's listening slot
constexpr BD_ADDR kPeer2 = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x02};

// What the fake link manager answers. A test changes a field before it triggers the gateway, and
// the value holds until the test changes it again or SetUp assigns a fresh FakeBtm, so loops set
// the result they need on each pass.
struct FakeBtm {
  tBTM_RESULT create_result = BTM_CMD_STARTED;
  // Lets an outgoing SCO be refused while listening still starts. A failing create_result refuses
  // both directions.
  tBTM_RESULT orig_result = BTM_CMD_STARTED;  // an outgoing SCO's, when create_result takes it
  tBTM_RESULT remove_result = BTM_CMD_STARTED;
  const uint8_t *sco_addr = kPeer;
};
FakeBtm g_btm;

// Four padded digits keep the log lines comparable: 0x38f becomes "0x038f". That is six characters
// and the terminator, which fit the eight bytes for any 16-bit value.
std::string hex16(uint16_t v) {
  char buf[8];
  snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

}  // namespace

extern "C" {
// Reports the full length as taken, so the gateway sees its text as sent. Nothing is logged here.
int __wrap_PORT_WriteData(uint16_t, const char *, uint16_t max_len, uint16_t *p_len) {
  *p_len = max_len;
  return 0;
}
// The attempt is logged before its result is decided, so a refused creation still shows up as a
// step. Both callbacks must be the gateway's own, for listening as well as for originating.
tBTM_RESULT __wrap_BTM_CreateSco(const uint8_t *, bool is_orig, uint16_t pkt_types, uint16_t *p_sco_inx,
                                 tBTM_SCO_CB *p_conn_cb, tBTM_SCO_CB *p_disc_cb) {
  EXPECT_EQ(p_conn_cb, bta_ag_sco_conn_cback);
  EXPECT_EQ(p_disc_cb, bta_ag_sco_disc_cback);
  AgLog::add(std::string("create orig ") + (is_orig ? "1" : "0") + " types " + hex16(pkt_types));
  // With create_result started and orig_result BTM_NO_RESOURCES, an outgoing call returns
  // BTM_NO_RESOURCES and a listen returns BTM_CMD_STARTED. If create_result itself is a failure,
  // both directions return it.
  const tBTM_RESULT result =
      is_orig && g_btm.create_result == BTM_CMD_STARTED ? g_btm.orig_result : g_btm.create_result;
  // On a refusal the caller's index is left as it was, so a slot number seen afterwards was not
  // set by this call.
  if (result == BTM_CMD_STARTED) *p_sco_inx = kNewIdx;
  return result;
}
// Only answers and records. The disconnected callback does not follow by itself; a test that needs
// the link to go down calls the callback or the close action.
tBTM_RESULT __wrap_BTM_RemoveSco(uint16_t sco_inx) {
  AgLog::add("remove " + std::to_string(sco_inx));
  return g_btm.remove_result;
}
// Logs the mode and the packet types alone, so a difference in bandwidth, latency or voice setting
// does not show in a "mode" line. The settings pointer is read without a null check.
tBTM_RESULT __wrap_BTM_SetEScoMode(uint8_t sco_mode, const tBTM_ESCO_SETTINGS *p) {
  AgLog::add("mode " + std::to_string(sco_mode) + " types " + hex16(p->packet_types));
  return BTM_SUCCESS;
}
tBTM_RESULT __wrap_BTM_RegForEScoEvts(uint16_t sco_inx, tBTM_ESCO_EVENT_CB *p_esco_cback) {
  EXPECT_EQ(p_esco_cback, bta_ag_esco_connreq_cback);
  AgLog::add("reg " + std::to_string(sco_inx));
  return BTM_SUCCESS;
}
void __wrap_BTM_EScoConnRsp(uint16_t sco_inx, uint8_t hci_status, const tBTM_ESCO_SETTINGS *p) {
  std::string line = "rsp " + std::to_string(sco_inx) + " status " + std::to_string(hci_status);
  // A rejection comes without settings and ends after the status, as in "rsp 4 status 13". An
  // acceptance adds the parameters, so the tests can compare the whole answer as one string.
  if (p != nullptr) {
    char buf[96];
    snprintf(buf, sizeof buf, " bw %u/%u latency %u voice %s types %s effort %u", static_cast<unsigned>(p->tx_bw),
             static_cast<unsigned>(p->rx_bw), static_cast<unsigned>(p->max_latency), hex16(p->voice_contfmt).c_str(),
             hex16(p->packet_types).c_str(), static_cast<unsigned>(p->retrans_effort));
    line += buf;
  }
  AgLog::add(line);
}
// The index is ignored: the peer is whichever address the test put into g_btm, which steers the
// connected callback when there is no current link.
const uint8_t *__wrap_BTM_ReadScoBdAddr(uint16_t) { return g_btm.sco_addr; }
// These four fakes log the app id, not the handle. SetUp gives link 1 app id 1 and link 2 app id
// 2, so the number still tells the links apart.
void __wrap_bta_sys_sco_use(uint8_t, uint8_t app_id, BD_ADDR) { AgLog::add("use " + std::to_string(app_id)); }
void __wrap_bta_sys_sco_unuse(uint8_t, uint8_t app_id, BD_ADDR) { AgLog::add("unuse " + std::to_string(app_id)); }
void __wrap_bta_sys_sco_open(uint8_t, uint8_t app_id, BD_ADDR) { AgLog::add("sys open " + std::to_string(app_id)); }
void __wrap_bta_sys_sco_close(uint8_t, uint8_t app_id, BD_ADDR) {
  AgLog::add("sys close " + std::to_string(app_id));
}
// The order is handle, app id, state: "audio 2 2 3" is link 2 with app id 2 entering state 3.
void __wrap_bta_ag_co_audio_state(uint16_t handle, uint8_t app_id, uint8_t state) {
  AgLog::add("audio " + std::to_string(handle) + " " + std::to_string(app_id) + " " + std::to_string(state));
}
}

namespace {

// Two Hands-Free links with their service-level connections, link 1
// owning the channel (slot 5), link 2 listening (slot 3).
class AgScoTest : public AgDirectWorld {
 protected:
  // The base fixture has to be up before links can be opened, and the fake is reset before the
  // gateway code gets to call it. The links are then edited on the stack task, where the gateway's
  // own code uses them.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AgDirectWorld::SetUp());
    g_btm = FakeBtm{};
    l1_ = open_link(BTA_AG_HFP, 0, 0, 0x0106, 1, 7);
    l2_ = open_link(BTA_AG_HFP, 0, 0, 0x0106, 2, 8);
    run([this] {
      // Link 2 gets its own address, because the request and connected callbacks find a link by
      // its peer and must be able to tell the two apart.
      memcpy(l2_->peer_addr, kPeer2, BD_ADDR_LEN);
      l1_->svc_conn = l2_->svc_conn = true;
      l1_->app_id = 1;
      l2_->app_id = 2;
      l1_->sco_idx = kCurIdx;
      l2_->sco_idx = kListen2;
      // Clearing has to come before the owner and the current index are set, or it would wipe
      // them. The state field is left zero here, so tests that depend on a state set it
      // themselves.
      memset(&bta_ag_cb.sco, 0, sizeof bta_ag_cb.sco);
      bta_ag_cb.sco.p_curr_scb = l1_;
      bta_ag_cb.sco.cur_idx = kCurIdx;
    });
    // Drops the lines logged while the links were opened, so that a test's first steps() holds its
    // own steps only.
    AgLog::take();
  }
  void TearDown() override {
    run([] {
      // The posted link events are dropped with the links.
      while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) GKI_freebuf(p_msg);
      // The control block is global. Clearing it before the base fixture is torn down leaves no
      // owner or pending transfer pointing at this test's links.
      memset(&bta_ag_cb.sco, 0, sizeof bta_ag_cb.sco);
    });
    AgDirectWorld::TearDown();
  }
  // Takes the lines logged since the last call and leaves out those that start with "write ". As
  // taking empties the log, a bare steps() call serves to discard lines before the next
  // comparison.
  Lines steps() {
    Lines out;
    for (const std::string &l : AgLog::take())
      if (l.compare(0, 6, "write ") != 0) out.push_back(l);
    return out;
  }
  // The event codes posted to the stack task, with their handles.
  Lines posted() {
    // Empties the task's mailbox without handing the messages to the gateway, so the posted events
    // are seen but their actions do not run. The reader owns each buffer and must free it.
    Lines out;
    run([&] {
      while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) {
        out.push_back(hex16(p_msg->event) + " hdl " + std::to_string(p_msg->layer_specific));
        GKI_freebuf(p_msg);
      }
    });
    return out;
  }
  tBTA_AG_SCO_CB &sco() { return bta_ag_cb.sco; }
  uint8_t state() { return bta_ag_cb.sco.state; }

  tBTA_AG_SCB *l1_ = nullptr;
  tBTA_AG_SCB *l2_ = nullptr;
};

// Marks a cell that keeps its state. The test puts the row's own state in its place, so 0xFF must
// not be the number of a real state.
constexpr uint8_t kSame = 0xFF;

// One cell: the state, the event, the link it is for (1, the current one;
// 2, the other), what the link manager answers a removal, the steps taken
// and the next state.
struct CellCase {
  uint8_t state;
  uint8_t event;
  int link;
  tBTM_RESULT remove_result;
  // Not the complete list for some cells: the test adds the two lines of a new listen itself, and
  // replaces the list for a close that arrives in BTA_AG_SCO_CLOSE_OP_ST.
  Lines steps;
  uint8_t next;
};

// Mode 2 is what an eSCO attempt sets and mode 0 what an SCO-only attempt sets. The packet types
// logged are 0x038f in both, so the mode is what tells them apart.
const std::string kEsco = "mode 2 types 0x038f";
// "orig 1" is an outgoing attempt and "orig 0" below is a listen; with the default parameters both
// carry the same packet types.
const std::string kOrig = "create orig 1 types 0x038f";
const std::string kLsn = "create orig 0 types 0x038f";

// The listed cells (link 1 owns slot 5, link 2 listens on slot 3; with a
// transfer pending, link 2 waits). Creating needs a free slot: a listen
// for link 1 finds slot 5 in use.
const CellCase kCells[] = {
    {BTA_AG_SCO_SHUTDOWN_ST, BTA_AG_SCO_LISTEN_E, 2, BTM_CMD_STARTED, {}, BTA_AG_SCO_LISTEN_ST},
    {BTA_AG_SCO_LISTEN_ST, BTA_AG_SCO_LISTEN_E, 2, BTM_CMD_STARTED, {}, BTA_AG_SCO_LISTEN_ST},
    {BTA_AG_SCO_LISTEN_ST, BTA_AG_SCO_OPEN_E, 2, BTM_SUCCESS,
     {"remove 3", kEsco, "use 2", "audio 2 2 3", kOrig}, BTA_AG_SCO_OPENING_ST},
    {BTA_AG_SCO_LISTEN_ST, BTA_AG_SCO_SHUTDOWN_E, 1, BTM_SUCCESS, {"remove 5"}, BTA_AG_SCO_LISTEN_ST},
    {BTA_AG_SCO_LISTEN_ST, BTA_AG_SCO_CONN_CLOSE_E, 2, BTM_CMD_STARTED, {}, BTA_AG_SCO_LISTEN_ST},
    {BTA_AG_SCO_OPENING_ST, BTA_AG_SCO_LISTEN_E, 1, BTM_CMD_STARTED, {}, kSame},
    {BTA_AG_SCO_OPENING_ST, BTA_AG_SCO_XFER_E, 2, BTM_CMD_STARTED, {}, BTA_AG_SCO_CLOSE_XFER_ST},
    {BTA_AG_SCO_OPENING_ST, BTA_AG_SCO_CLOSE_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_OPEN_CL_ST},
    {BTA_AG_SCO_OPENING_ST, BTA_AG_SCO_SHUTDOWN_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_SHUTTING_ST},
    {BTA_AG_SCO_OPENING_ST, BTA_AG_SCO_SHUTDOWN_E, 2, BTM_SUCCESS, {"remove 3"}, kSame},
    {BTA_AG_SCO_OPENING_ST, BTA_AG_SCO_CONN_OPEN_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_OPEN_ST},
    {BTA_AG_SCO_OPENING_ST, BTA_AG_SCO_CONN_CLOSE_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_LISTEN_ST},
    {BTA_AG_SCO_OPEN_CL_ST, BTA_AG_SCO_OPEN_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_OPENING_ST},
    {BTA_AG_SCO_OPEN_CL_ST, BTA_AG_SCO_XFER_E, 2, BTM_CMD_STARTED, {}, BTA_AG_SCO_CLOSE_XFER_ST},
    {BTA_AG_SCO_OPEN_CL_ST, BTA_AG_SCO_SHUTDOWN_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_SHUTTING_ST},
    {BTA_AG_SCO_OPEN_CL_ST, BTA_AG_SCO_CONN_OPEN_E, 1, BTM_CMD_STARTED, {"remove 5"}, BTA_AG_SCO_CLOSING_ST},
    {BTA_AG_SCO_OPEN_CL_ST, BTA_AG_SCO_CONN_CLOSE_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_LISTEN_ST},
    {BTA_AG_SCO_OPEN_XFER_ST, BTA_AG_SCO_CLOSE_E, 1, BTM_CMD_STARTED, {"remove 5"}, BTA_AG_SCO_CLOSING_ST},
    {BTA_AG_SCO_OPEN_XFER_ST, BTA_AG_SCO_SHUTDOWN_E, 1, BTM_CMD_STARTED, {"remove 5"}, BTA_AG_SCO_SHUTTING_ST},
    {BTA_AG_SCO_OPEN_XFER_ST, BTA_AG_SCO_CONN_CLOSE_E, 1, BTM_CMD_STARTED,
     {"use 2", "audio 2 2 3", "rsp 3 status 0 bw 8000/8000 latency 10 voice 0x0060 types 0x033f effort 1"},
     BTA_AG_SCO_OPENING_ST},
    {BTA_AG_SCO_OPEN_ST, BTA_AG_SCO_LISTEN_E, 2, BTM_CMD_STARTED, {}, kSame},
    {BTA_AG_SCO_OPEN_ST, BTA_AG_SCO_XFER_E, 2, BTM_CMD_STARTED, {"remove 5"}, BTA_AG_SCO_CLOSE_XFER_ST},
    {BTA_AG_SCO_OPEN_ST, BTA_AG_SCO_CLOSE_E, 1, BTM_CMD_STARTED, {"remove 5"}, BTA_AG_SCO_CLOSING_ST},
    {BTA_AG_SCO_OPEN_ST, BTA_AG_SCO_CLOSE_E, 1, BTM_SUCCESS, {"remove 5"}, kSame},
    {BTA_AG_SCO_OPEN_ST, BTA_AG_SCO_SHUTDOWN_E, 1, BTM_CMD_STARTED, {"remove 5"}, BTA_AG_SCO_SHUTTING_ST},
    {BTA_AG_SCO_OPEN_ST, BTA_AG_SCO_SHUTDOWN_E, 2, BTM_SUCCESS, {"remove 3"}, kSame},
    {BTA_AG_SCO_OPEN_ST, BTA_AG_SCO_CONN_CLOSE_E, 2, BTM_CMD_STARTED, {}, BTA_AG_SCO_LISTEN_ST},
    {BTA_AG_SCO_CLOSING_ST, BTA_AG_SCO_LISTEN_E, 1, BTM_CMD_STARTED, {}, kSame},
    {BTA_AG_SCO_CLOSING_ST, BTA_AG_SCO_OPEN_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_CLOSE_OP_ST},
    {BTA_AG_SCO_CLOSING_ST, BTA_AG_SCO_XFER_E, 2, BTM_CMD_STARTED, {}, BTA_AG_SCO_CLOSE_XFER_ST},
    {BTA_AG_SCO_CLOSING_ST, BTA_AG_SCO_SHUTDOWN_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_SHUTTING_ST},
    {BTA_AG_SCO_CLOSING_ST, BTA_AG_SCO_CONN_CLOSE_E, 2, BTM_CMD_STARTED, {}, BTA_AG_SCO_LISTEN_ST},
    {BTA_AG_SCO_CLOSE_OP_ST, BTA_AG_SCO_LISTEN_E, 1, BTM_CMD_STARTED, {}, kSame},
    {BTA_AG_SCO_CLOSE_OP_ST, BTA_AG_SCO_CLOSE_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_CLOSING_ST},
    {BTA_AG_SCO_CLOSE_OP_ST, BTA_AG_SCO_SHUTDOWN_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_SHUTTING_ST},
    {BTA_AG_SCO_CLOSE_OP_ST, BTA_AG_SCO_CONN_CLOSE_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_OPENING_ST},
    {BTA_AG_SCO_CLOSE_XFER_ST, BTA_AG_SCO_CLOSE_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_CLOSING_ST},
    {BTA_AG_SCO_CLOSE_XFER_ST, BTA_AG_SCO_SHUTDOWN_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_SHUTTING_ST},
    {BTA_AG_SCO_CLOSE_XFER_ST, BTA_AG_SCO_CONN_OPEN_E, 1, BTM_CMD_STARTED, {"remove 5"}, kSame},
    {BTA_AG_SCO_CLOSE_XFER_ST, BTA_AG_SCO_CONN_CLOSE_E, 1, BTM_SUCCESS,
     {"remove 3", kEsco, "use 2", "audio 2 2 3", kOrig}, BTA_AG_SCO_OPENING_ST},
    {BTA_AG_SCO_SHUTTING_ST, BTA_AG_SCO_LISTEN_E, 2, BTM_CMD_STARTED, {}, kSame},
    {BTA_AG_SCO_SHUTTING_ST, BTA_AG_SCO_SHUTDOWN_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_LISTEN_ST},
    {BTA_AG_SCO_SHUTTING_ST, BTA_AG_SCO_CONN_OPEN_E, 1, BTM_CMD_STARTED, {"remove 5"}, kSame},
    {BTA_AG_SCO_SHUTTING_ST, BTA_AG_SCO_CONN_CLOSE_E, 1, BTM_CMD_STARTED, {}, BTA_AG_SCO_LISTEN_ST},
};

// Puts the control block straight into the row's state instead of walking there, feeds in one
// event, and compares the calls made and the state reached. What a cell depends on therefore has
// to be set up for each row.
TEST_F(AgScoTest, EveryListedCellTakesItsActionAndState) {
  for (const CellCase &c : kCells) {
    SCOPED_TRACE(std::string(bta_ag_sco_state_str(c.state)) + " event " + std::to_string(c.event) + " link " +
                 std::to_string(c.link));
    g_btm.remove_result = c.remove_result;
    tBTA_AG_SCB *p_scb = c.link == 1 ? l1_ : l2_;
    run([&] {
      // Slots, owner and current index are restored for each row because the row before may have
      // changed them: a new listen gives a link slot 7, and a started removal changes the owner.
      l1_->sco_idx = kCurIdx;
      l2_->sco_idx = kListen2;
      sco().p_curr_scb = l1_;
      sco().cur_idx = kCurIdx;
      // Only these two states have a transfer pending, with link 2 waiting. In the other states a
      // leftover pointer would describe a situation the row does not mean.
      const bool xfer = c.state == BTA_AG_SCO_OPEN_XFER_ST || c.state == BTA_AG_SCO_CLOSE_XFER_ST;
      sco().p_xfer_scb = xfer ? l2_ : nullptr;
      if (xfer) {
        memset(&sco().conn_data, 0, sizeof sco().conn_data);
        // The stored request shows up when link 1 closes in BTA_AG_SCO_OPEN_XFER_ST: index 3 gives
        // "rsp 3", and the eSCO link type gives types 0x033f. In BTA_AG_SCO_CLOSE_XFER_ST the same
        // event originates instead.
        sco().conn_data.sco_inx = kListen2;
        sco().conn_data.link_type = BTM_LINK_TYPE_ESCO;
      }
      // A closed channel has no slot on its link (link down cleared it).
      if (c.event == BTA_AG_SCO_CONN_CLOSE_E && c.link == 1) l1_->sco_idx = BTA_AG_NO_SCO_IDX;
      if (c.state == BTA_AG_SCO_SHUTDOWN_ST || c.state == BTA_AG_SCO_LISTEN_ST) {
        // With no slot, link 2 can be given a new listen. The open event keeps slot 3, so that the
        // row shows the old listen being removed before the outgoing attempt.
        l2_->sco_idx = c.event == BTA_AG_SCO_OPEN_E ? kListen2 : BTA_AG_NO_SCO_IDX;
      }
      sco().state = c.state;
      bta_ag_sco_event(p_scb, c.event);
    });
    Lines expected = c.steps;
    // A listen for a link with a free slot creates it.
    const bool listens_for_2 =
        (c.link == 2 && (c.event == BTA_AG_SCO_LISTEN_E || c.event == BTA_AG_SCO_CONN_CLOSE_E) &&
         (c.state == BTA_AG_SCO_SHUTDOWN_ST || c.state == BTA_AG_SCO_LISTEN_ST));
    // Link 1 listens again after its close unless the state is one of these three. In
    // BTA_AG_SCO_OPEN_CL_ST and BTA_AG_SCO_SHUTTING_ST only the state changes, and in
    // BTA_AG_SCO_CLOSE_OP_ST link 1 originates again.
    const bool listens_for_1 =
        c.link == 1 && c.event == BTA_AG_SCO_CONN_CLOSE_E && c.state != BTA_AG_SCO_OPEN_CL_ST &&
        c.state != BTA_AG_SCO_CLOSE_OP_ST && c.state != BTA_AG_SCO_SHUTTING_ST;
    // The listen goes in front because link 1 takes its new slot before the waiting link is
    // served. For a close in BTA_AG_SCO_OPEN_XFER_ST the list becomes the listen, "reg 7", "use
    // 2", "audio 2 2 3" and then the "rsp 3" line.
    if (listens_for_2 || listens_for_1) expected.insert(expected.begin(), {kLsn, "reg 7"});
    // Link 1 had asked for audio again while its old SCO was closing, so it originates at once.
    // Its slot is already cleared, which is why no "remove" comes first.
    if (c.state == BTA_AG_SCO_CLOSE_OP_ST && c.event == BTA_AG_SCO_CONN_CLOSE_E)
      expected = {kEsco, "use 1", "audio 1 1 3", kOrig};
    EXPECT_EQ(steps(), expected);
    EXPECT_EQ(state(), c.next == kSame ? c.state : c.next);
  }
}

// Covers the rest of the grid: a state and event pair without a row must change nothing, call
// nothing and log that it was ignored. A new row in kCells takes its pair out of this test.
TEST_F(AgScoTest, UnlistedCellsAreIgnoredWithTheStateLine) {
  std::set<std::pair<uint8_t, uint8_t>> listed;
  // Rows that differ only in link or removal result fall together here: the 44 rows make 41 pairs.
  for (const CellCase &c : kCells) listed.insert({c.state, c.event});
  int ignored = 0;
  for (uint8_t s = 0; s < BTA_AG_SCO_NUM_STATES; ++s) {
    for (uint8_t e = 0; e < BTA_AG_SCO_NUM_EVENTS; ++e) {
      if (listed.count({s, e}) != 0) continue;
      SCOPED_TRACE(std::string(bta_ag_sco_state_str(s)) + " event " + std::to_string(e));
      // A new capture for each cell, so the expected line must come from this event and not from
      // an earlier one.
      qxtest::LogCapture log;
      run([&] {
        sco().state = s;
        bta_ag_sco_event(l1_, e);
      });
      EXPECT_EQ(state(), s);
      EXPECT_TRUE(steps().empty());
      EXPECT_TRUE(log.contains(std::string(bta_ag_sco_state_str(s)) + ": Ignoring event " + std::to_string(e)))
          << log.dump();
      ++ignored;
    }
  }
  // A row added for a new pair, or one removed, changes this count and the sum below. Both have to
  // be brought into line with kCells.
  EXPECT_EQ(listed.size(), 41u);
  EXPECT_EQ(ignored, BTA_AG_SCO_NUM_STATES * BTA_AG_SCO_NUM_EVENTS - 41);
}

// The counterpart to the shutdown rows in kCells, where link 2 is open and the channel goes on
// listening. Here no other link is open, so the channel ends in BTA_AG_SCO_SHUTDOWN_ST without an
// owner.
TEST_F(AgScoTest, ShutdownInListenAndShuttingEndsInShutdownWithoutAnOpenLink) {
  for (uint8_t st : {BTA_AG_SCO_LISTEN_ST, BTA_AG_SCO_SHUTTING_ST}) {
    SCOPED_TRACE(bta_ag_sco_state_str(st));
    // A removal that completes at once clears the link's index. With BTM_CMD_STARTED the index
    // would stay until the disconnection arrives.
    g_btm.remove_result = BTM_SUCCESS;
    run([&] {
      l2_->state = BTA_AG_INIT_ST;  // link 2 not open
      l1_->sco_idx = kCurIdx;
      sco().p_curr_scb = l1_;
      sco().state = st;
      bta_ag_sco_event(l1_, BTA_AG_SCO_SHUTDOWN_E);
    });
    EXPECT_EQ(state(), BTA_AG_SCO_SHUTDOWN_ST);
    EXPECT_EQ(sco().p_curr_scb, nullptr);
    EXPECT_EQ(l1_->sco_idx, BTA_AG_NO_SCO_IDX);
    steps();
    // Link 2 gets its open state back, so the change does not outlast the pass that needed it.
    run([&] { l2_->state = BTA_AG_OPEN_ST; });
  }
}

// Shows what each answer does to the link's index. A started removal keeps it for the
// disconnection still to come, success or an unknown address clears it at once, and busy keeps it
// though nothing was started.
TEST_F(AgScoTest, RemovalResults) {
  struct Row {
    uint16_t idx;
    // When set, a slot other than the current one is left alone and the link manager is not
    // called. Here slot 3 is asked for while slot 5 is current.
    bool only_active;
    tBTM_RESULT result;
    bool started;
    uint16_t idx_after;
    // Whether the link manager is reached at all, which the return value alone does not tell: a
    // busy answer and a missing index both give false.
    bool called;
  };
  const Row rows[] = {
      {BTA_AG_NO_SCO_IDX, false, BTM_CMD_STARTED, false, BTA_AG_NO_SCO_IDX, false},
      {kListen2, true, BTM_CMD_STARTED, false, kListen2, false},  // not the current connection
      {kListen2, false, BTM_CMD_STARTED, true, kListen2, true},
      {kListen2, false, BTM_SUCCESS, false, BTA_AG_NO_SCO_IDX, true},
      {kListen2, false, BTM_UNKNOWN_ADDR, false, BTA_AG_NO_SCO_IDX, true},
      {kListen2, false, BTM_BUSY, false, kListen2, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.idx) + " active " + std::to_string(r.only_active) + " result " +
                 std::to_string(r.result));
    g_btm.remove_result = r.result;
    bool started = false;
    run([&] {
      l2_->sco_idx = r.idx;
      // The row with a started removal makes link 2 the owner, so link 1 has to be put back for
      // the rows that follow.
      sco().p_curr_scb = l1_;
      started = bta_ag_remove_sco(l2_, r.only_active);
    });
    EXPECT_EQ(started, r.started);
    EXPECT_EQ(l2_->sco_idx, r.idx_after);
    EXPECT_EQ(sco().p_curr_scb, r.started ? l2_ : l1_) << "a started removal makes the link the current one";
    EXPECT_EQ(steps(), r.called ? Lines{"remove " + std::to_string(r.idx)} : Lines{});
  }
}

// eSCO is tried for Hands-Free from version 0x0105 on, and it leaves a mark that permits one
// retry. Version 0x0104, the Headset service and the retry itself go out as SCO only without the
// mark, so a failing retry cannot start another.
TEST_F(AgScoTest, OriginatingPicksEscoOrScoOnly) {
  struct Row {
    uint8_t service;
    uint16_t version;
    bool retry;
    std::string mode;
    bool retry_after;
  };
  const Row rows[] = {
      {BTA_AG_HFP, 0x0106, false, "mode 2 types 0x038f", true},
      {BTA_AG_HFP, 0x0105, false, "mode 2 types 0x038f", true},
      {BTA_AG_HFP, 0x0104, false, "mode 0 types 0x038f", false},
      {BTA_AG_HSP, 0x0106, false, "mode 0 types 0x038f", false},
      {BTA_AG_HFP, 0x0106, true, "mode 0 types 0x038f", false},  // the retry
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.service) + " " + hex16(r.version) + " retry " + std::to_string(r.retry));
    run([&] {
      // Creation stops early for a link that still has a slot, so the index is cleared before each
      // row.
      l2_->sco_idx = BTA_AG_NO_SCO_IDX;
      l2_->conn_service = r.service;
      l2_->peer_version = r.version;
      l2_->retry_with_sco_only = r.retry;
      bta_ag_create_sco(l2_, true);
    });
    EXPECT_EQ(steps(), (Lines{r.mode, "use 2", "audio 2 2 3", kOrig}));
    EXPECT_EQ(l2_->retry_with_sco_only, r.retry_after);
    EXPECT_EQ(sco().p_curr_scb, l2_);
    EXPECT_EQ(sco().cur_idx, kNewIdx);
  }
  // A slot in use: nothing.
  qxtest::LogCapture log;
  // Link 1 still has slot 5 from SetUp, which is the index the message names.
  run([&] { bta_ag_create_sco(l1_, true); });
  EXPECT_TRUE(steps().empty());
  EXPECT_TRUE(log.contains("bta_ag_create_sco: Index 0x0005 Already In Use!"));
  // Listening clears the mark and registers for the slot's eSCO events.
  run([&] {
    l2_->sco_idx = BTA_AG_NO_SCO_IDX;
    // Set beforehand so that its clearing can be seen.
    l2_->retry_with_sco_only = true;
    bta_ag_create_sco(l2_, false);
  });
  EXPECT_EQ(steps(), (Lines{kLsn, "reg 7"}));
  EXPECT_FALSE(l2_->retry_with_sco_only);
  // A listen that does not start registers nothing.
  g_btm.create_result = BTM_NO_RESOURCES;
  // The attempt itself is still logged, since the fake records it before refusing. What must be
  // absent is the "reg" line, as there is no slot to register for.
  run([&] {
    l2_->sco_idx = BTA_AG_NO_SCO_IDX;
    bta_ag_create_sco(l2_, false);
  });
  EXPECT_EQ(steps(), (Lines{kLsn}));
}

TEST_F(AgScoTest, CustomParametersReplaceTheDefaults) {
  // In order: both bandwidths, latency, voice setting, packet types and retransmission effort, as
  // the "rsp 9" line below prints them. They differ from the defaults, so a default left in place
  // would show.
  const tBTM_ESCO_SETTINGS custom = {16000, 16000, 13, 0x0063, 0x0008, 2, 0};
  run([&] { bta_ag_set_esco_param(true, &custom); });
  run([&] {
    l2_->sco_idx = BTA_AG_NO_SCO_IDX;
    bta_ag_create_sco(l2_, true);
    // The accept is taken in the listening state but not while opening, so the state is set
    // between the two steps.
    sco().state = BTA_AG_SCO_LISTEN_ST;
    tBTM_ESCO_CONN_REQ_EVT_DATA req{};
    req.sco_inx = 9;
    // By default an SCO request is answered with types 0x03c7. The answer with 0x0008 shows that
    // the custom types replace the choice by link type too.
    req.link_type = BTM_LINK_TYPE_SCO;
    bta_ag_sco_conn_rsp(l2_, &req);
  });
  EXPECT_EQ(steps(), (Lines{"mode 2 types 0x0008", "use 2", "audio 2 2 3", "create orig 1 types 0x0008", "use 2",
                            "audio 2 2 3",
                            "rsp 9 status 0 bw 16000/16000 latency 13 voice 0x0063 types 0x0008 effort 2"}));
  // Passing false brings the defaults back, which the next listen shows with types 0x038f.
  run([] { bta_ag_set_esco_param(false, nullptr); });
  run([&] {
    l2_->sco_idx = BTA_AG_NO_SCO_IDX;
    bta_ag_create_sco(l2_, false);
  });
  EXPECT_EQ(steps(), (Lines{kLsn, "reg 7"}));
}

// The eSCO request callback: reject 13, begin a transfer, accept.
TEST_F(AgScoTest, TheEscoRequestIsRejectedTakenOverOrAccepted) {
  // Calls the callback the way the link manager would. The address selects the link and the index
  // names the request being answered, so a request from an unknown peer can still be rejected by
  // its index.
  auto request = [&](const uint8_t *addr, uint16_t inx, uint8_t type) {
    run([&] {
      tBTM_ESCO_EVENT evt;
      memset(&evt, 0, sizeof evt);
      evt.conn_evt.sco_inx = inx;
      memcpy(evt.conn_evt.bd_addr, addr, BD_ADDR_LEN);
      evt.conn_evt.link_type = type;
      bta_ag_esco_connreq_cback(BTM_ESCO_CONN_REQ_EVT, &evt);
    });
  };
  // Differs from link 2's address in the last byte alone, so the lookup has to compare the whole
  // address.
  const BD_ADDR stranger = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x09};
  // No link for the peer, or no service-level connection: 13.
  request(stranger, 4, BTM_LINK_TYPE_ESCO);
  EXPECT_EQ(steps(), (Lines{"rsp 4 status 13"}));
  run([&] { l2_->svc_conn = false; });
  request(kPeer2, kListen2, BTM_LINK_TYPE_ESCO);
  EXPECT_EQ(steps(), (Lines{"rsp 3 status 13"}));
  run([&] { l2_->svc_conn = true; });

  // Link 1 holds the channel: link 2's request waits while link 1's SCO goes.
  run([&] { sco().state = BTA_AG_SCO_OPEN_ST; });
  // The fake's default answer starts the removal without finishing it, so the request is stored in
  // conn_data and gets no answer yet. Accepting it now would leave two links using the channel.
  request(kPeer2, kListen2, BTM_LINK_TYPE_ESCO);
  EXPECT_EQ(steps(), (Lines{"remove 5"}));
  EXPECT_EQ(state(), BTA_AG_SCO_OPEN_XFER_ST);
  EXPECT_EQ(sco().p_xfer_scb, l2_);
  EXPECT_EQ(sco().conn_data.sco_inx, kListen2);
  // Link 1's SCO down: link 1 listens again, the stored request is accepted.
  run([&] { bta_ag_sco_conn_close(l1_, nullptr); });
  // The order matters: link 1 reports audio state 1 rather than 0, as the channel is being handed
  // over, and listens again; link 2's request is accepted next; link 1's own close is reported
  // last.
  EXPECT_EQ(steps(), (Lines{"audio 1 1 1", kLsn, "reg 7", "use 2", "audio 2 2 3",
                            "rsp 3 status 0 bw 8000/8000 latency 10 voice 0x0060 types 0x033f effort 1",
                            "sys close 1", "unuse 1", "evt 6 hdl 1"}));
  EXPECT_EQ(state(), BTA_AG_SCO_OPENING_ST);
  EXPECT_EQ(sco().p_curr_scb, l2_);
  EXPECT_EQ(sco().p_xfer_scb, nullptr);

  // Nothing to remove: accepted at once.
  run([&] {
    // Index 11 is not the current index 5, so no removal starts and there is no disconnection to
    // wait for. Storing the request here would leave it without an answer.
    l1_->sco_idx = 11;  // not the current connection
    sco().p_curr_scb = l1_;
    sco().cur_idx = kCurIdx;
    sco().state = BTA_AG_SCO_OPEN_ST;
  });
  request(kPeer2, kListen2, BTM_LINK_TYPE_SCO);
  EXPECT_EQ(steps(), (Lines{"use 2", "audio 2 2 3",
                            "rsp 3 status 0 bw 8000/8000 latency 10 voice 0x0060 types 0x03c7 effort 1"}));
  EXPECT_EQ(state(), BTA_AG_SCO_OPENING_ST);
  EXPECT_EQ(sco().p_xfer_scb, nullptr);
  EXPECT_EQ(sco().p_curr_scb, l2_);

  // No current link: accepted, the requester owns the channel.
  for (uint8_t type : {BTM_LINK_TYPE_ESCO, BTM_LINK_TYPE_SCO}) {
    run([&] {
      sco().p_curr_scb = nullptr;
      sco().state = BTA_AG_SCO_LISTEN_ST;
    });
    request(kPeer2, kListen2, type);
    // The link type alone decides the packet types, 0x033f for eSCO and 0x03c7 for SCO; the other
    // parameters are the same.
    EXPECT_EQ(steps(), (Lines{"use 2", "audio 2 2 3",
                              std::string("rsp 3 status 0 bw 8000/8000 latency 10 voice 0x0060 types ") +
                                  (type == BTM_LINK_TYPE_SCO ? "0x03c7" : "0x033f") + " effort 1"}));
    EXPECT_EQ(state(), BTA_AG_SCO_OPENING_ST);
    EXPECT_EQ(sco().p_curr_scb, l2_);
  }
}

TEST_F(AgScoTest, TheAcceptRejectsWith15InAStateThatCannotTakeIt) {
  for (uint8_t s = 0; s < BTA_AG_SCO_NUM_STATES; ++s) {
    SCOPED_TRACE(bta_ag_sco_state_str(s));
    // Listening, or waiting for the other link's SCO to go. In the other states the channel is
    // shut down or already in use by an attempt or a link.
    const bool takes = s == BTA_AG_SCO_LISTEN_ST || s == BTA_AG_SCO_OPEN_XFER_ST || s == BTA_AG_SCO_CLOSE_XFER_ST;
    bool accepted = false;
    run([&] {
      sco().state = s;
      tBTM_ESCO_CONN_REQ_EVT_DATA req{};
      req.sco_inx = 9;
      req.link_type = BTM_LINK_TYPE_ESCO;
      accepted = bta_ag_sco_conn_rsp(l2_, &req);
    });
    EXPECT_EQ(accepted, takes);
    const Lines lines = steps();
    // Stops here on an empty list, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // Fourteen characters reach the first digit of the status, so status 15 is cut to "rsp 9
    // status 1". The full comparison below then makes sure a rejection logs no "use" or "audio"
    // line.
    EXPECT_EQ(lines.back().substr(0, 14), takes ? "rsp 9 status 0" : "rsp 9 status 1");
    if (!takes) {
      EXPECT_EQ(lines, Lines{"rsp 9 status 15"});
    }
  }
}

// The callbacks post an event for the link rather than acting on it, so posted() shows which link
// was chosen. Only when no usable link is found do they change the state themselves.
TEST_F(AgScoTest, TheLinkManagerCallbacksPostOrShutDown) {
  // Connected: the current link.
  run([] { bta_ag_sco_conn_cback(kCurIdx); });
  EXPECT_EQ(posted(), (Lines{hex16(BTA_AG_SCO_OPEN_EVT) + " hdl 1"}));
  // Without a current link, the link of the SCO's peer.
  g_btm.sco_addr = kPeer2;
  // With the owner cleared, the peer address given by the fake is the way to the link: link 2's
  // address leads to handle 2.
  run([&] {
    sco().p_curr_scb = nullptr;
    bta_ag_sco_conn_cback(kListen2);
  });
  EXPECT_EQ(posted(), (Lines{hex16(BTA_AG_SCO_OPEN_EVT) + " hdl 2"}));
  // A link without its service-level connection: removed, SHUTDOWN.
  run([&] {
    // Audio must not come up on a link without its service level, so its SCO is removed and no
    // event is posted.
    l2_->svc_conn = false;
    sco().state = BTA_AG_SCO_OPENING_ST;
    bta_ag_sco_conn_cback(kListen2);
  });
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(steps(), (Lines{"remove 3"}));
  EXPECT_EQ(state(), BTA_AG_SCO_SHUTDOWN_ST);

  // Disconnected: posted for the current link with an equal or unset index.
  for (uint16_t idx : {kCurIdx, static_cast<uint16_t>(BTA_AG_NO_SCO_IDX)}) {
    run([&] {
      sco().p_curr_scb = l1_;
      // The index may already have been cleared when the disconnection arrives. That still counts
      // as the current link's close, so its event must not be lost.
      l1_->sco_idx = idx;
      bta_ag_sco_disc_cback(kCurIdx);
    });
    EXPECT_EQ(posted(), (Lines{hex16(BTA_AG_SCO_CLOSE_EVT) + " hdl 1"}));
  }
  // Another index on the current link: both cleared, SHUTDOWN.
  qxtest::LogCapture log;
  run([&] {
    sco().p_curr_scb = l1_;
    // Slot 9 is neither the reported index 5 nor unset, so the disconnection cannot be matched to
    // the owner.
    l1_->sco_idx = 9;
    sco().state = BTA_AG_SCO_OPEN_ST;
    bta_ag_sco_disc_cback(kCurIdx);
  });
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(l1_->sco_idx, BTA_AG_NO_SCO_IDX);
  EXPECT_EQ(sco().p_curr_scb, nullptr);
  EXPECT_EQ(state(), BTA_AG_SCO_SHUTDOWN_ST);
  EXPECT_TRUE(log.contains("no scb for ag_sco_disc_cback"));
}

TEST_F(AgScoTest, LinkUpAndDownActions) {
  run([&] {
    sco().state = BTA_AG_SCO_OPENING_ST;
    // The mark from the eSCO attempt must go once the link is up, or a later ordinary close would
    // be taken for a failed attempt and start a retry.
    l1_->retry_with_sco_only = true;
    bta_ag_sco_conn_open(l1_, nullptr);
  });
  EXPECT_EQ(steps(), (Lines{"sys open 1", "audio 1 1 2", "evt 5 hdl 1"}));
  EXPECT_EQ(state(), BTA_AG_SCO_OPEN_ST);
  EXPECT_TRUE(bta_ag_sco_is_open(l1_));
  EXPECT_FALSE(bta_ag_sco_is_open(l2_));
  EXPECT_FALSE(l1_->retry_with_sco_only);

  // A failed eSCO attempt with the mark and the service level: SCO only, once.
  run([&] {
    // The close action runs for a failed attempt too. With the mark set it originates again
    // instead of reporting a close, so neither audio state 0 nor event 6 appears.
    sco().state = BTA_AG_SCO_OPENING_ST;
    l1_->retry_with_sco_only = true;
    bta_ag_sco_conn_close(l1_, nullptr);
  });
  EXPECT_EQ(steps(), (Lines{"mode 0 types 0x038f", "use 1", "audio 1 1 3", kOrig}));
  EXPECT_EQ(state(), BTA_AG_SCO_OPENING_ST);
  EXPECT_TRUE(bta_ag_sco_is_opening(l1_));
  EXPECT_FALSE(l1_->retry_with_sco_only);
  // Failing again: closed, listening, AUDIO_CLOSE; a call up keeps SCO in use.
  run([&] {
    // With a call up, "unuse 1" is missing from the steps below although the audio has closed.
    l1_->call_ind = 1;
    bta_ag_sco_conn_close(l1_, nullptr);
  });
  EXPECT_EQ(steps(), (Lines{"audio 1 1 0", kLsn, "reg 7", "sys close 1", "evt 6 hdl 1"}));
  EXPECT_EQ(state(), BTA_AG_SCO_LISTEN_ST);
  EXPECT_EQ(sco().p_curr_scb, nullptr);
  // The call ending after the close lets SCO use end.
  run([&] {
    l1_->sco_idx = kCurIdx;
    sco().state = BTA_AG_SCO_OPEN_ST;
    // The call indicator is still set from the step above. The pending call end is what brings
    // "unuse 1" back.
    l1_->post_sco = BTA_AG_POST_SCO_CALL_END;
    bta_ag_sco_conn_close(l1_, nullptr);
  });
  EXPECT_EQ(steps(), (Lines{"audio 1 1 0", kLsn, "reg 7", "sys close 1", "unuse 1", "evt 6 hdl 1"}));
}

// An outgoing SCO the link manager refuses gets no callback: the attempt
// ends at once as the channel's closing ends it for that link (no owner,
// audio state 0, SCO use ended, AUDIO_CLOSE to that link's handle), and the
// link listens again unless its ACL link is gone. Started by an open, by a
// close crossed with an open (that closing reports it once), by the
// transfer to link 2 after link 1's close, and by the retry as SCO only.
// Either link can then open audio.
TEST_F(AgScoTest, AnOutgoingScoTheLinkManagerRefusesEndsTheAttempt) {
  const std::string kSco = "mode 0 types 0x038f";
  const Lines kListens = {kLsn, "reg 7"};
  // An attempt that ends before its link was up has no "sys close" line. Link 1's list below has
  // one, because there the refusal is reported through link 1's own closing.
  const Lines kEnds2 = {"audio 2 2 0", "unuse 2", "evt 6 hdl 2"};
  const Lines kCloses1 = {"sys close 1", "unuse 1", "evt 6 hdl 1"};
  // Joins the step lists into one, so each case reads as its phases in the order they happen.
  auto cat = [](std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  enum class From { kOpen, kCloseOpen, kTransfer, kRetry };
  struct Case {
    const char *name;
    From from;
    tBTM_RESULT refusal;
    Lines steps;
    int refused;  // the link refused
    // Whether the refused link ends with slot 7. The retry row expects it even with
    // BTM_UNKNOWN_ADDR: there link 1's ordinary closing creates the listen, and the fake still
    // starts listens.
    bool listens;  // it listens again
  };
  const Case cases[] = {
      {"open on link 2, no slot free", From::kOpen, BTM_NO_RESOURCES,
       cat({{"remove 3", kEsco, "use 2", "audio 2 2 3", kOrig}, kListens, kEnds2}), 2, true},
      {"open on link 2, no ACL link", From::kOpen, BTM_UNKNOWN_ADDR,
       cat({{"remove 3", kEsco, "use 2", "audio 2 2 3", kOrig}, kEnds2}), 2, false},
      {"close crossed with open on link 1", From::kCloseOpen, BTM_NO_RESOURCES,
       cat({{"audio 1 1 0", kEsco, "use 1", "audio 1 1 3", kOrig}, kListens, kCloses1}), 1, true},
      {"transfer to link 2", From::kTransfer, BTM_NO_RESOURCES,
       cat({{"audio 1 1 1"}, kListens, {"remove 3", kEsco, "use 2", "audio 2 2 3", kOrig}, kListens, kEnds2,
            kCloses1}),
       2, true},
      {"retry as SCO only on link 1", From::kRetry, BTM_UNKNOWN_ADDR,
       cat({{kSco, "use 1", "audio 1 1 3", kOrig, "audio 1 1 0"}, kListens, kCloses1}), 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Refuses outgoing attempts only. create_result stays at started, so the listens that follow a
    // refusal get their slot.
    g_btm.orig_result = c.refusal;
    // Link 2's listening slot has to be free at once. A removal that had merely started would keep
    // slot 3 in use and no attempt would go out.
    g_btm.remove_result = BTM_SUCCESS;
    tBTA_AG_SCB *p_refused = c.refused == 1 ? l1_ : l2_;
    // Each case starts from the same slots and owner, since the one before leaves the channel
    // without an owner and its links with new slots or none.
    run([&] {
      l1_->sco_idx = kCurIdx;
      l2_->sco_idx = kListen2;
      l1_->retry_with_sco_only = l2_->retry_with_sco_only = false;
      sco().p_curr_scb = l1_;
      sco().cur_idx = kCurIdx;
      sco().p_xfer_scb = nullptr;
      switch (c.from) {
        case From::kOpen:
          sco().p_curr_scb = nullptr;
          sco().state = BTA_AG_SCO_LISTEN_ST;
          bta_ag_sco_open(l2_, nullptr);
          break;
        case From::kCloseOpen:
          // Link 1's old SCO is closing with a new open already asked for. Closing and refusal
          // happen in one call, and the case expects a single event 6 for both.
          sco().state = BTA_AG_SCO_CLOSE_OP_ST;
          bta_ag_sco_conn_close(l1_, nullptr);
          break;
        case From::kTransfer:
          sco().state = BTA_AG_SCO_CLOSE_XFER_ST;
          // Link 1 closes while link 2 waits. The refusal concerns link 2, so both links report an
          // end: link 2 for the attempt and link 1 for its close.
          sco().p_xfer_scb = l2_;
          bta_ag_sco_conn_close(l1_, nullptr);
          break;
        case From::kRetry:
          sco().state = BTA_AG_SCO_OPENING_ST;
          l1_->retry_with_sco_only = true;
          bta_ag_sco_conn_close(l1_, nullptr);
          break;
      }
    });
    EXPECT_EQ(steps(), c.steps);
    // Listening rather than shut down, even where the refused link has no slot, because the other
    // link is still open.
    EXPECT_EQ(state(), BTA_AG_SCO_LISTEN_ST);
    EXPECT_EQ(sco().p_curr_scb, nullptr) << "no owner";
    EXPECT_EQ(sco().p_xfer_scb, nullptr);
    EXPECT_FALSE(p_refused->retry_with_sco_only);
    EXPECT_EQ(p_refused->sco_idx, c.listens ? kNewIdx : BTA_AG_NO_SCO_IDX);

    // Either link opens audio now: the channel's owner while it opens.
    g_btm.orig_result = BTM_CMD_STARTED;
    // Both links are tried, each from a listening channel without an owner or a slot, so that
    // neither attempt is stopped by what the other left behind.
    for (tBTA_AG_SCB *p_scb : {l2_, l1_}) {
      run([&] {
        p_scb->sco_idx = BTA_AG_NO_SCO_IDX;
        sco().state = BTA_AG_SCO_LISTEN_ST;
        sco().p_curr_scb = nullptr;
        bta_ag_sco_open(p_scb, nullptr);
      });
      EXPECT_EQ(state(), BTA_AG_SCO_OPENING_ST);
      EXPECT_TRUE(bta_ag_sco_is_opening(p_scb));
      EXPECT_EQ(sco().cur_idx, kNewIdx);
      // Dropped here so that the next case compares its own steps only.
      steps();
    }
  }
}

TEST_F(AgScoTest, OpenOnTheOtherLinkTransfersAndCloseNeedsAnIndex) {
  // Link 2's audio while link 1's is open: link 1's SCO goes first.
  run([&] {
    sco().state = BTA_AG_SCO_OPEN_ST;
    // Removing link 1's SCO has only started, so link 2 must wait and nothing is originated yet.
    bta_ag_sco_open(l2_, nullptr);
  });
  EXPECT_EQ(steps(), (Lines{"remove 5"}));
  EXPECT_EQ(state(), BTA_AG_SCO_CLOSE_XFER_ST);
  // Link 1's close reports audio state 1, then link 2 originates.
  g_btm.remove_result = BTM_SUCCESS;
  run([&] { bta_ag_sco_conn_close(l1_, nullptr); });
  // Link 1 listens again, then link 2 gives up its listening slot 3 and originates. Link 1's
  // AUDIO_CLOSE comes after link 2's attempt has begun.
  EXPECT_EQ(steps(), (Lines{"audio 1 1 1", kLsn, "reg 7", "remove 3", kEsco, "use 2", "audio 2 2 3", kOrig,
                            "sys close 1", "unuse 1", "evt 6 hdl 1"}));
  EXPECT_EQ(state(), BTA_AG_SCO_OPENING_ST);
  EXPECT_TRUE(bta_ag_sco_is_opening(l2_));
  // A close without an index does nothing; with one, OPEN_CL.
  run([&] {
    // Link 1 had been given slot 7 by the listen above, so the index is cleared to show a close
    // for a link without one.
    l1_->sco_idx = BTA_AG_NO_SCO_IDX;
    bta_ag_sco_close(l1_, nullptr);
  });
  EXPECT_EQ(state(), BTA_AG_SCO_OPENING_ST);
  // Link 2's SCO is still being set up, so the close is only remembered in the state. The empty
  // step list below covers both closes: no removal is asked for yet.
  run([&] { bta_ag_sco_close(l2_, nullptr); });
  EXPECT_EQ(state(), BTA_AG_SCO_OPEN_CL_ST);
  EXPECT_TRUE(steps().empty());
}

}  // namespace
