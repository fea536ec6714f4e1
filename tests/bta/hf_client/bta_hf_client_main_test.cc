// ctest: WRAP=SDP_ServiceSearchAttributeRequest2,SDP_CancelServiceSearch,RFCOMM_CreateConnection,RFCOMM_RemoveConnection,RFCOMM_RemoveServer,PORT_IsOpening,PORT_CheckConnection,BTM_IsAclConnectionUp,btm_get_acl_disc_reason_code,L2CA_SetIdleTimeoutByBdAddr,bta_dm_pm_active,bta_sys_conn_open,bta_sys_conn_close,bta_sys_sco_unuse,BTM_WriteVoiceSettings,utl_set_device_class,bta_hf_client_at_init,bta_hf_client_at_reset,bta_hf_client_slc_seq,bta_hf_client_send_at_cmd,bta_hf_client_rfc_data,bta_hf_client_sco_listen,bta_hf_client_sco_open,bta_hf_client_sco_close,bta_hf_client_sco_conn_open,bta_hf_client_sco_conn_close,bta_hf_client_sco_shutdown
// The hands-free unit's module on the stack task, the layers below it
// played by wraps that record each call: every cell of the connection state
// table (its actions as the calls they make and the events they raise, and
// its next state), events out of range and for handles without a block,
// the release of a block resting in INIT (the AT engine's entries watched
// by wraps), the collision timer, enable and
// disable, the device count's bounds, and the handle allocation.
#include <algorithm>
#include <atomic>
#include <ostream>

#include "hf_direct_world.h"
#include "port_api.h"
#include "utl.h"

namespace hftest {
namespace {

// ---- The layers below, as the cases set them ----------------------------------

std::atomic<bool> g_search_starts{true};
// Returned as it is by the RFCOMM_CreateConnection wrap. Any value other than PORT_SUCCESS also
// makes the wrap write handle 0. These settings are atomics because the cases write them from the
// test's own thread while the wraps read them on the stack task.
std::atomic<int> g_rfc_result{PORT_SUCCESS};
// True makes PORT_IsOpening name kOther as a device being connected, which turns an open for kPeer
// into a collision.
std::atomic<bool> g_mux_opening{false};
// Decides where a close reason comes from: while it is true the reason in the port's message
// counts, and once it is false g_disc_reason does.
std::atomic<bool> g_acl_up{true};
std::atomic<uint8_t> g_disc_reason{0x13};
// The server's port and the client's port differ, so a trace line such as "remove server 1" or
// "remove conn 7" tells by its number which of the two was meant.
constexpr uint16_t kServerPort = 1;
constexpr uint16_t kClientPort = 7;
// Counts up with every server created, so a server made again gets a new number. SetUp puts it
// back to 1, which is what the cases expect of the first server.
std::atomic<uint16_t> g_next_server_port{kServerPort};
// The peer PORT_CheckConnection reports. It is a plain array, written in SetUp before a case
// drives the machine.
BD_ADDR g_port_peer = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01};

}  // namespace
}  // namespace hftest

using namespace hftest;

extern "C" {
// The callback is left unused, so a search stays pending until a case runs a result event or calls
// bta_hf_client_sdp_cback itself. The number traced is the user data, which is the handle of the
// block that searches.
bool __wrap_SDP_ServiceSearchAttributeRequest2(const BD_ADDR, tSDP_DISC_DB *p_db, tSDP_DISC_DONE_CBACK_UD *,
                                               uint32_t user_data) {
  // The count of attribute filters tells the two searches apart: four (0x0001, 0x0004, 0x0009,
  // 0x0311) is the initiator's, which needs the protocol list for the channel. The acceptor leaves
  // out 0x0004 and asks for three. Any count but four is printed as "acp".
  Trace::add(std::string("search ") + (p_db->num_attr_filters == 4 ? "int" : "acp") + " " +
             std::to_string(user_data));
  return g_search_starts;
}
// Cancelling calls nothing back and leaves the database alone, so giving it back is up to the
// module; the db_held column of the state table checks that.
bool __wrap_SDP_CancelServiceSearch(const tSDP_DISC_DB *) {
  Trace::add("cancel");
  return true;
}
// The port callback is not kept, so no port event arrives by itself and the cases run RFC_OPEN and
// RFC_CLOSE through the machine by hand. On success a server gets the next number from 1 up and a
// client gets 7; on a refusal the handle is 0.
int __wrap_RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, bool is_server, uint16_t mtu, const BD_ADDR,
                                   uint16_t *p_handle, tPORT_MGMT_CBACK *) {
  Trace::add(std::string(is_server ? "rfc server " : "rfc client ") + std::to_string(scn) + " uuid " +
             std::to_string(uuid) + " mtu " + std::to_string(mtu));
  *p_handle = g_rfc_result == PORT_SUCCESS ? (is_server ? g_next_server_port.fetch_add(1) : kClientPort) : 0;
  return g_rfc_result;
}
// Success here brings no close event, which is why a block closed from OPEN rests in CLOSING until
// a case runs BTA_HF_CLIENT_RFC_CLOSE_EVT.
int __wrap_RFCOMM_RemoveConnection(uint16_t handle) {
  Trace::add("remove conn " + std::to_string(handle));
  return PORT_SUCCESS;
}
int __wrap_RFCOMM_RemoveServer(uint16_t handle) {
  Trace::add("remove server " + std::to_string(handle));
  return PORT_SUCCESS;
}
// The address is written only when a connection is reported as opening; otherwise the caller's
// buffer keeps what it held.
bool __wrap_PORT_IsOpening(BD_ADDR bd_addr) {
  if (g_mux_opening) memcpy(bd_addr, kOther, BD_ADDR_LEN);
  return g_mux_opening;
}
// Gives the same peer for whatever port is asked about and leaves the last out-parameter
// unwritten.
int __wrap_PORT_CheckConnection(uint16_t, BD_ADDR bd_addr, uint16_t *) {
  memcpy(bd_addr, g_port_peer, BD_ADDR_LEN);
  return PORT_SUCCESS;
}
bool __wrap_BTM_IsAclConnectionUp(const BD_ADDR, tBT_TRANSPORT) { return g_acl_up; }
uint8_t __wrap_btm_get_acl_disc_reason_code(void) { return g_disc_reason; }
bool __wrap_L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR, uint16_t timeout, uint8_t transport) {
  Trace::add("idle " + std::to_string(timeout) + " transport " + std::to_string(transport));
  return true;
}
void __wrap_bta_dm_pm_active(const BD_ADDR) { Trace::add("pm active"); }
void __wrap_bta_sys_conn_open(uint8_t id, uint8_t app_id, BD_ADDR) {
  Trace::add("conn open " + std::to_string(id) + " " + std::to_string(app_id));
}
void __wrap_bta_sys_conn_close(uint8_t id, uint8_t app_id, BD_ADDR) {
  Trace::add("conn close " + std::to_string(id) + " " + std::to_string(app_id));
}
// The AT engine is watched, not run: the table shows when the machine
// calls it ("at <function> <handle>").
void __wrap_bta_hf_client_at_init(tBTA_HF_CLIENT_CB *p_cb) { Trace::add("at at_init " + std::to_string(p_cb->handle)); }
void __wrap_bta_hf_client_at_reset(tBTA_HF_CLIENT_CB *p_cb) { Trace::add("at at_reset " + std::to_string(p_cb->handle)); }
// The flag is not traced, so no case here notices which value the machine passes.
void __wrap_bta_hf_client_slc_seq(tBTA_HF_CLIENT_CB *p_cb, bool) {
  Trace::add("at slc_seq " + std::to_string(p_cb->handle));
}
// A message carries its block's handle in layer_specific, while the functions that take a block
// print its own handle. Both give the same number, so the lines of one block can be compared
// directly.
void __wrap_bta_hf_client_send_at_cmd(tBTA_HF_CLIENT_DATA *p_data) {
  Trace::add("at send_at_cmd " + std::to_string(p_data->hdr.layer_specific));
}
void __wrap_bta_hf_client_rfc_data(tBTA_HF_CLIENT_DATA *p_data) {
  Trace::add("at rfc_data " + std::to_string(p_data->hdr.layer_specific));
}
// The SCO side is watched, not run ("sco_<action> <handle>").
void __wrap_bta_hf_client_sco_listen(tBTA_HF_CLIENT_DATA *p_data) {
  Trace::add("sco_listen " + std::to_string(p_data->hdr.layer_specific));
}
void __wrap_bta_hf_client_sco_open(tBTA_HF_CLIENT_DATA *p_data) {
  Trace::add("sco_open " + std::to_string(p_data->hdr.layer_specific));
}
void __wrap_bta_hf_client_sco_close(tBTA_HF_CLIENT_DATA *p_data) {
  Trace::add("sco_close " + std::to_string(p_data->hdr.layer_specific));
}
void __wrap_bta_hf_client_sco_conn_open(tBTA_HF_CLIENT_DATA *p_data) {
  Trace::add("sco_conn_open " + std::to_string(p_data->hdr.layer_specific));
}
void __wrap_bta_hf_client_sco_conn_close(tBTA_HF_CLIENT_DATA *p_data) {
  Trace::add("sco_conn_close " + std::to_string(p_data->hdr.layer_specific));
}
void __wrap_bta_hf_client_sco_shutdown(tBTA_HF_CLIENT_CB *p_cb) {
  Trace::add("sco_shutdown " + std::to_string(p_cb->handle));
}
void __wrap_bta_sys_sco_unuse(uint8_t id, uint8_t app_id, BD_ADDR) {
  Trace::add("sco unuse " + std::to_string(id) + " " + std::to_string(app_id));
}
// Four hex digits with leading zeros, so the setting 0x60 is traced as "voice 0x0060".
tBTM_RESULT __wrap_BTM_WriteVoiceSettings(uint16_t settings) {
  char t[24];
  snprintf(t, sizeof t, "voice 0x%04x", settings);
  Trace::add(t);
  return BTM_SUCCESS;
}
// Traces the command and the service bits alone; enabling gives "cod 2 0x2000". The other fields
// of the class are not checked.
bool __wrap_utl_set_device_class(tBTA_UTL_COD *p_cod, uint8_t cmd) {
  char t[32];
  snprintf(t, sizeof t, "cod %d 0x%04x", cmd, p_cod->service);
  Trace::add(t);
  return true;
}
}

namespace hftest {
namespace {

// Stands both in the record usable_db() builds and in the peer_scn the state table presets. "rfc
// client 9" in a trace therefore shows that the client went to the phone's channel and not to the
// unit's own server channel.
constexpr uint8_t kGatewayScn = 9;

// The usual path of a case: enable(), allocate() a block, write its state and fields inside run(),
// send one event with execute(), then compare trace() with the expected lines. Block fields are
// read and written inside run() because the module lives on the stack task.
class HfMainTest : public HfDirectWorld {
 protected:
  // The settings are globals that outlive a case. Without this reset, a case that makes searches
  // or ports fail would make the cases after it fail too.
  void SetUp() override {
    HfDirectWorld::SetUp();
    g_search_starts = true;
    g_rfc_result = PORT_SUCCESS;
    g_mux_opening = false;
    g_acl_up = true;
    g_disc_reason = 0x13;
    g_next_server_port = kServerPort;
    memcpy(g_port_peer, kPeer, BD_ADDR_LEN);
  }
  void TearDown() override {
    // A block a case left holding a database gives it back.
    run([] {
      // Walks the whole array, not just allocated blocks, since a block can be free and still hold
      // a database: the INIT row for DISC_INT_RES ends that way. The pointer is cleared with the
      // free so that nothing frees the buffer twice.
      for (tBTA_HF_CLIENT_CB &cb : bta_hf_client_cb_arr.cb) {
        if (cb.p_disc_db != nullptr) GKI_freebuf(cb.p_disc_db);
        cb.p_disc_db = nullptr;
      }
    });
    HfDirectWorld::TearDown();
  }

  // Gives 0 when the module was enabled and 1 when it already was. -1 means that the call did not
  // run. The lines enabling traces stay queued until someone takes them.
  int enable(int max_devices, tBTA_HF_CLIENT_CBACK *p_cback = trace_event) {
    int result = -1;
    run([&] { result = BTA_HfClientEnable(p_cback, 0x36, 0xFF, "Handsfree", max_devices); });
    return result;
  }
  // A block for `addr` (the handle, 0 when none), its at_init taken.
  uint16_t allocate(const BD_ADDR addr = kPeer) {
    // A refused allocation returns 0, which is no valid handle, as handles start at 1. Taking the
    // trace here also throws away what enable() left, so a case that allocates begins with an
    // empty trace.
    uint16_t handle = 0;
    bool ok = false;
    run([&] { ok = bta_hf_client_allocate_handle(addr, &handle); });
    Trace::take();
    return ok ? handle : 0;
  }
  // A database with one usable gateway record, for the block.
  static tSDP_DISC_DB *usable_db() {
    // release() hands the buffer to the caller, who puts it in a block's p_disc_db. From there the
    // machine, a case's own cleanup or TearDown returns it with GKI_freebuf.
    TestDb db;
    db.add_record(gateway_record(kGatewayScn, 0x0106));
    return db.release();
  }
  // Runs the message through the machine on the stack task.
  void execute(uint16_t event, uint16_t handle) {
    // The machine is called directly instead of through the message queue, so its actions are done
    // when this returns. What those actions post is collected by take_posted() and not run:
    // API_CLOSE in OPENING posts an RFC_CLOSE and the block still ends in CLOSING.
    run([&] {
      tBTA_HF_CLIENT_DATA m = message(event, handle);
      bta_hf_client_sm_execute(event, &m);
    });
  }
  // Direct calls come first and posted messages last, whichever happened earlier. Both lists are
  // emptied, so a second call shows just what came after the first.
  Lines trace() {
    Lines out = Trace::take();
    for (const std::string &p : take_posted()) out.push_back(p);
    return out;
  }
};

// ---- The state table ----------------------------------------------------------

enum Db : uint8_t { kNoDb, kWithDb };

// One start state and event with everything expected of them. The handle is written into the trace
// text as 1, so a row holds only for the first block.
struct Cell {
  uint8_t state;
  uint16_t event;
  Db db;                 // the block holds a search's database when the event comes
  Lines trace;           // what the actions did, then what they posted
  uint8_t next;          // the state afterwards
  bool db_held;          // the block still holds its database
};

// The list follows the numeric order of the states, from INIT as 0 to CLOSING as 3. A value past
// the end gives "Unknown" instead of reading outside the array.
const char *state_name(uint8_t s) {
  static const char *const names[] = {"Init", "Opening", "Open", "Closing"};
  return s < 4 ? names[s] : "Unknown";
}
// Cuts the prefix and the suffix and drops the underscores: BTA_HF_CLIENT_API_OPEN_EVT becomes
// APIOPEN. An event string without the prefix would be cut in the wrong place, or throw if it is
// shorter than the prefix.
std::string event_name(uint16_t e) {
  std::string n = bta_hf_client_evt_str(e);
  n = n.substr(strlen("BTA_HF_CLIENT_"));
  n = n.substr(0, n.size() - strlen("_EVT"));
  n.erase(std::remove(n.begin(), n.end(), '_'), n.end());
  return n;
}
// Lets a failing case print as "Opening/APIOPEN" instead of as raw bytes.
void PrintTo(const Cell &c, std::ostream *os) { *os << state_name(c.state) << "/" << event_name(c.event); }

// Short forms that keep each table row readable; their values are the ones stored in a block's
// state.
constexpr uint8_t I = BTA_HF_CLIENT_INIT_ST, OG = BTA_HF_CLIENT_OPENING_ST, O = BTA_HF_CLIENT_OPEN_ST,
                  C = BTA_HF_CLIENT_CLOSING_ST;
const Lines kNothing = {};
// Shared by OPEN and CLOSING, because a lost port is cleaned up the same way in both. The close
// event comes last, after the AT engine and the SCO side were told. SetUp leaves the link up, so
// the reason is the message's.
const Lines kRfcClose = {"at at_reset 1", "conn close 27 1", "sco_shutdown 1", "sco unuse 27 1", "CLOSE reason 6"};

// All fifteen events in all four states, so a change to the machine's table shows up as one named
// case. Rows with kNothing matter as much as the others: they pin that an ignored event changes
// neither state nor actions. Some differences are easy to miss. DISC_ACP_RES gives the database
// back in every state but OPENING. DISC_INT_RES uses it up in OPENING and CLOSING and leaves it in
// INIT and OPEN. SCO_CLOSE is passed on everywhere except in OPENING.
const Cell kCells[] = {
    // INIT: a block just taken (by an open, or by an incoming connection).
    {I, BTA_HF_CLIENT_API_OPEN_EVT, kNoDb, {"search int 1"}, OG, true},
    {I, BTA_HF_CLIENT_API_CLOSE_EVT, kNoDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_API_AUDIO_OPEN_EVT, kNoDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_API_AUDIO_CLOSE_EVT, kNoDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_RFC_OPEN_EVT, kNoDb,
     {"search acp 1", "conn open 27 1", "at slc_seq 1", "sco_listen 1", "OPEN handle 1 status 0"}, O, true},
    {I, BTA_HF_CLIENT_RFC_CLOSE_EVT, kNoDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_RFC_SRV_CLOSE_EVT, kNoDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_RFC_DATA_EVT, kNoDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_DISC_ACP_RES_EVT, kWithDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_DISC_INT_RES_EVT, kWithDb, kNothing, I, true},
    {I, BTA_HF_CLIENT_DISC_OK_EVT, kNoDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_DISC_FAIL_EVT, kNoDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_SCO_OPEN_EVT, kNoDb, kNothing, I, false},
    {I, BTA_HF_CLIENT_SCO_CLOSE_EVT, kNoDb, {"sco_conn_close 1"}, I, false},
    {I, BTA_HF_CLIENT_SEND_AT_CMD_EVT, kNoDb, kNothing, I, false},
    // OPENING: searching the phone as the initiator.
    {OG, BTA_HF_CLIENT_API_OPEN_EVT, kWithDb, kNothing, OG, true},
    {OG, BTA_HF_CLIENT_API_CLOSE_EVT, kWithDb, {"cancel", "post BTA_HF_CLIENT_RFC_CLOSE_EVT reason 0"}, C, false},
    {OG, BTA_HF_CLIENT_API_AUDIO_OPEN_EVT, kWithDb, kNothing, OG, true},
    {OG, BTA_HF_CLIENT_API_AUDIO_CLOSE_EVT, kWithDb, kNothing, OG, true},
    {OG, BTA_HF_CLIENT_RFC_OPEN_EVT, kNoDb, {"conn open 27 1", "at slc_seq 1", "sco_listen 1", "OPEN handle 1 status 0"},
     O, false},
    {OG, BTA_HF_CLIENT_RFC_CLOSE_EVT, kNoDb, {"OPEN handle 1 status 4", "at at_reset 1", "CLOSE reason 6"}, I, false},
    {OG, BTA_HF_CLIENT_RFC_SRV_CLOSE_EVT, kWithDb, kNothing, OG, true},
    {OG, BTA_HF_CLIENT_RFC_DATA_EVT, kWithDb, kNothing, OG, true},
    {OG, BTA_HF_CLIENT_DISC_ACP_RES_EVT, kWithDb, kNothing, OG, true},
    {OG, BTA_HF_CLIENT_DISC_INT_RES_EVT, kWithDb, {"rfc client 9 uuid 4382 mtu 256"}, OG, false},
    {OG, BTA_HF_CLIENT_DISC_OK_EVT, kNoDb, {"rfc client 9 uuid 4382 mtu 256"}, OG, false},
    {OG, BTA_HF_CLIENT_DISC_FAIL_EVT, kNoDb, {"OPEN handle 1 status 3", "CLOSE reason 0"}, I, false},
    {OG, BTA_HF_CLIENT_SCO_OPEN_EVT, kWithDb, kNothing, OG, true},
    {OG, BTA_HF_CLIENT_SCO_CLOSE_EVT, kWithDb, kNothing, OG, true},
    {OG, BTA_HF_CLIENT_SEND_AT_CMD_EVT, kWithDb, kNothing, OG, true},
    // OPEN: connected on port 7.
    {O, BTA_HF_CLIENT_API_OPEN_EVT, kNoDb, kNothing, O, false},
    {O, BTA_HF_CLIENT_API_CLOSE_EVT, kNoDb, {"pm active", "idle 0 transport 1", "remove conn 7", "sco_shutdown 1"}, C,
     false},
    {O, BTA_HF_CLIENT_API_AUDIO_OPEN_EVT, kNoDb, {"sco_open 1"}, O, false},
    {O, BTA_HF_CLIENT_API_AUDIO_CLOSE_EVT, kNoDb, {"sco_close 1"}, O, false},
    {O, BTA_HF_CLIENT_RFC_OPEN_EVT, kNoDb, kNothing, O, false},
    {O, BTA_HF_CLIENT_RFC_CLOSE_EVT, kNoDb, kRfcClose, I, false},
    {O, BTA_HF_CLIENT_RFC_SRV_CLOSE_EVT, kNoDb, kNothing, O, false},
    {O, BTA_HF_CLIENT_RFC_DATA_EVT, kNoDb, {"at rfc_data 1"}, O, false},
    {O, BTA_HF_CLIENT_DISC_ACP_RES_EVT, kWithDb, kNothing, O, false},
    {O, BTA_HF_CLIENT_DISC_INT_RES_EVT, kWithDb, kNothing, O, true},
    {O, BTA_HF_CLIENT_DISC_OK_EVT, kNoDb, kNothing, O, false},
    {O, BTA_HF_CLIENT_DISC_FAIL_EVT, kNoDb, kNothing, O, false},
    {O, BTA_HF_CLIENT_SCO_OPEN_EVT, kNoDb, {"sco_conn_open 1"}, O, false},
    {O, BTA_HF_CLIENT_SCO_CLOSE_EVT, kNoDb, {"sco_conn_close 1"}, O, false},
    {O, BTA_HF_CLIENT_SEND_AT_CMD_EVT, kNoDb, {"at send_at_cmd 1"}, O, false},
    // CLOSING: port 7 closing.
    {C, BTA_HF_CLIENT_API_OPEN_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_API_CLOSE_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_API_AUDIO_OPEN_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_API_AUDIO_CLOSE_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_RFC_OPEN_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_RFC_CLOSE_EVT, kNoDb, kRfcClose, I, false},
    {C, BTA_HF_CLIENT_RFC_SRV_CLOSE_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_RFC_DATA_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_DISC_ACP_RES_EVT, kWithDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_DISC_INT_RES_EVT, kWithDb, {"CLOSE reason 0"}, I, false},
    {C, BTA_HF_CLIENT_DISC_OK_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_DISC_FAIL_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_SCO_OPEN_EVT, kNoDb, kNothing, C, false},
    {C, BTA_HF_CLIENT_SCO_CLOSE_EVT, kNoDb, {"sco_conn_close 1"}, C, false},
    {C, BTA_HF_CLIENT_SEND_AT_CMD_EVT, kNoDb, kNothing, C, false},
};

class HfStateTable : public HfMainTest, public ::testing::WithParamInterface<Cell> {};

// Each cell: the block put in the state as the machine leaves it there,
// the event run through the machine, and what it did. A block back in INIT
// without a collision timer is free again.
TEST_P(HfStateTable, ActionsAndNextState) {
  const Cell &c = GetParam();
  ASSERT_EQ(enable(2), 0);
  const uint16_t h = allocate();
  // The rows name handle 1 in their text, so another handle would fail every comparison; the case
  // stops here instead.
  ASSERT_EQ(h, 1);
  // The fields are written straight into the block, not reached by events, so no action runs on
  // the way and each cell stands apart from the others.
  run([&] {
    tBTA_HF_CLIENT_CB &cb = block(h);
    cb.state = c.state;
    // In INIT the block plays the acceptor, which is why RFC_OPEN there starts "search acp 1". In
    // the other states it is the initiator, and RFC_OPEN in OPENING starts no search.
    cb.role = c.state == I ? BTA_HF_CLIENT_ACP : BTA_HF_CLIENT_INT;
    // Needed by DISC_OK in OPENING: that row has no database to read a channel from and still
    // expects "rfc client 9".
    cb.peer_scn = kGatewayScn;
    // A block that is still searching has no port yet, so OPENING is left without one. In OPEN the
    // number comes back as "remove conn 7".
    if (c.state == O || c.state == C) cb.conn_handle = kClientPort;
    // The block owns the database from here; a row that ends with db_held true leaves it for
    // TearDown.
    if (c.db == kWithDb) cb.p_disc_db = usable_db();
  });
  // Both queues are emptied so that the comparison below sees the effects of the one event and
  // nothing from the setup.
  Trace::take();
  take_posted();
  execute(c.event, h);
  EXPECT_EQ(trace(), c.trace);
  // 0xFF is no state of the machine, so a value that was not read back cannot pass for an expected
  // one.
  uint8_t next = 0xFF;
  bool allocated = false, db_held = false;
  run([&] {
    next = block(h).state;
    allocated = block(h).is_allocated;
    db_held = block(h).p_disc_db != nullptr;
  });
  EXPECT_EQ(int(next), int(c.next));
  // No cell starts a collision timer, as g_mux_opening is false, so ending in INIT has to free the
  // block. This holds even for an ignored event: API_CLOSE in INIT does nothing, and the block is
  // free afterwards.
  EXPECT_EQ(allocated, c.next != I) << "a block resting in INIT is free";
  EXPECT_EQ(db_held, c.db_held);
}

// A state and event pair occurs once in the table, which keeps the names unique as gtest requires.
// The first OPENING row is called Opening_APIOPEN.
INSTANTIATE_TEST_SUITE_P(Cells, HfStateTable, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell> &info) {
                           return std::string(state_name(info.param.state)) + "_" + event_name(info.param.event);
                         });

// ---- Events the machine does not take ------------------------------------------

TEST_F(HfMainTest, AnEventWhoseLowByteIs15OrMoreIsIgnored) {
  ASSERT_EQ(enable(2), 0);
  const uint16_t h = allocate();
  // OPEN is the state in which the most events act, so an event wrongly matched to a table entry
  // would likely leave a trace. It also keeps the block from being freed for resting in INIT.
  run([&] { block(h).state = O; block(h).conn_handle = kClientPort; });
  // The low byte picks the table entry, and the fifteen events use 0 to 14. The three values have
  // the low bytes 15, 16 and 255: the first one past the end, the next, and the largest possible.
  for (uint16_t event : {uint16_t(BTA_HF_CLIENT_SEND_AT_CMD_EVT + 1), uint16_t(0x1B10), uint16_t(0x1BFF)}) {
    SCOPED_TRACE(event);
    execute(event, h);
    EXPECT_EQ(trace(), Lines{});
    run([&] { EXPECT_EQ(block(h).state, O); });
  }
}

TEST_F(HfMainTest, AMessageForAHandleWithoutABlockIsDropped) {
  ASSERT_EQ(enable(2), 0);
  allocate();
  // Handle 2 has no block; 0 and 3 are out of the device count's range.
  for (uint16_t handle : {0, 2, 3, 11}) {
    SCOPED_TRACE(handle);
    // API_OPEN is used because it would be seen: delivered to block 1 by mistake, it would trace
    // "search int 1" and move that block to OPENING. Handle 11 lies past even the largest device
    // count of ten.
    execute(BTA_HF_CLIENT_API_OPEN_EVT, handle);
    EXPECT_EQ(trace(), Lines{});
  }
  run([] {
    EXPECT_FALSE(block(2).is_allocated);
    EXPECT_EQ(block(1).state, I) << "the block of handle 1 is not the one asked for";
  });
}

// ---- Collisions ---------------------------------------------------------------

// A collision puts the opening block back to INIT without a close event;
// it stays allocated, whatever comes meanwhile, until the timer resumes the
// open with the same handle and a new search.
TEST_F(HfMainTest, ABlockRestingInInitIsKeptOnlyWhileItsCollisionTimerRuns) {
  ASSERT_EQ(enable(2), 0);
  const uint16_t h = allocate();
  // The connection reported as opening is to kOther while the block is for kPeer, so the open has
  // to wait although the two devices differ.
  g_mux_opening = true;
  execute(BTA_HF_CLIENT_API_OPEN_EVT, h);
  EXPECT_EQ(trace(), Lines{}) << "no search and no close event";
  run([&] {
    EXPECT_EQ(block(h).state, I);
    EXPECT_TRUE(block(h).is_allocated);
    EXPECT_TRUE(block(h).colli_tmr_on);
  });
  // An event while the timer runs leaves the block allocated.
  execute(BTA_HF_CLIENT_API_CLOSE_EVT, h);
  run([&] { EXPECT_TRUE(block(h).is_allocated); });

  // Cleared before the timer ends, since the resumed open asks PORT_IsOpening again and would
  // otherwise collide once more.
  g_mux_opening = false;
  // The two waits pin the moment the timer ends: nothing after 2410 ms, the new search by 2420 ms.
  after_ms(2410);
  EXPECT_EQ(trace(), Lines{});
  after_ms(10);
  EXPECT_EQ(trace(), Lines{"search int 1"}) << "the open resumed with the same handle";
  run([&] {
    EXPECT_EQ(block(h).state, OG);
    EXPECT_FALSE(block(h).colli_tmr_on);
  });
  // Once the timer is done, resting in INIT frees it.
  execute(BTA_HF_CLIENT_DISC_FAIL_EVT, h);
  EXPECT_EQ(trace(), (Lines{"OPEN handle 1 status 3", "CLOSE reason 0"}));
  run([&] { EXPECT_FALSE(block(h).is_allocated); });
}

TEST_F(HfMainTest, ACollisionForADeviceThatIsNotOpeningChangesNothing) {
  ASSERT_EQ(enable(2), 0);
  const uint16_t h = allocate();
  run([&] {
    block(h).state = O;
    block(h).conn_handle = kClientPort;
    BD_ADDR peer, other;
    memcpy(peer, kPeer, BD_ADDR_LEN);
    memcpy(other, kOther, BD_ADDR_LEN);
    // One address has a block that is already open and the other has no block at all; neither may
    // start the timer or move a block.
    bta_sys_notify_collision(peer);
    bta_sys_notify_collision(other);
    EXPECT_EQ(block(h).state, O);
    EXPECT_FALSE(block(h).colli_tmr_on);
  });
  EXPECT_EQ(trace(), Lines{});
}

// ---- Enable and disable -----------------------------------------------------

TEST_F(HfMainTest, EnableRegistersCreatesTheRecordAndListensAndASecondEnableChangesNothing) {
  ASSERT_EQ(enable(1), 0);
  // The order is part of the check: the ENABLE event comes last, when the server already listens.
  // The server channel is read from the module because the stack chooses it, and 4382 is 0x111E in
  // decimal.
  EXPECT_EQ(trace(), (Lines{"voice 0x0060", "cod 2 0x2000", "rfc server " + std::to_string(bta_hf_client_cb_arr.scn) +
                                                                " uuid 4382 mtu 256",
                            "ENABLE"}));
  // Copied with memcpy and compared with memcmp, so the padding bytes match too and any changed
  // byte of the module's data fails the case.
  static tBTA_HF_CLIENT_CB_ARR before;
  run([&] {
    EXPECT_TRUE(bta_sys_is_register(BTA_ID_HF_CLIENT));
    memcpy(&before, &bta_hf_client_cb_arr, sizeof before);
  });
  EXPECT_NE(before.sdp_handle, 0u);
  EXPECT_EQ(before.serv_handle, kServerPort);
  // Static, so that the callback below needs no capture and can be passed as a plain function
  // pointer.
  static std::atomic<int> other_calls{0};
  // The second call asks for another device count and another callback, so taking over either of
  // them would show in the comparison or in other_calls.
  EXPECT_EQ(enable(3, [](tBTA_HF_CLIENT_EVT, tBTA_HF_CLIENT_EVT_REC *) { ++other_calls; }), 1);
  EXPECT_EQ(trace(), Lines{});
  EXPECT_EQ(other_calls, 0);
  run([&] { EXPECT_EQ(memcmp(&before, &bta_hf_client_cb_arr, sizeof before), 0) << "nothing changed"; });
}

TEST_F(HfMainTest, AMaximumOutsideOneToTenTakesTheNearestBound) {
  for (auto [asked, used] : {std::pair{0, 1}, std::pair{-3, 1}, std::pair{11, 10}, std::pair{127, 10}, std::pair{4, 4}}) {
    SCOPED_TRACE(asked);
    ASSERT_EQ(enable(asked), 0);
    // The count is copied into a variable of its own because a lambda in C++17 cannot capture a
    // structured binding by reference.
    run([&, used = used] {
      EXPECT_EQ(bta_hf_client_cb_arr.max_devices, used);
      // Entries past the count must have handle 0. With a count of 4, the handles are 1, 2, 3, 4
      // and then 0 for the remaining six.
      for (int i = 0; i < BTA_HF_CLIENT_MAX_DEVICES; ++i)
        EXPECT_EQ(bta_hf_client_cb_arr.cb[i].handle, i < used ? i + 1 : 0);
      // The last byte changes for each block because an address that has a block is refused. The
      // final 0xFF was not used before, so that refusal can come only from the full table.
      BD_ADDR addr = {0x00, 0x1A, 0x7D, 0xDA, 0x72, 0x00};
      uint16_t handle = 0;
      for (int i = 0; i < used; ++i) {
        addr[5] = static_cast<uint8_t>(i);
        EXPECT_TRUE(bta_hf_client_allocate_handle(addr, &handle));
        EXPECT_EQ(handle, i + 1);
      }
      addr[5] = 0xFF;
      EXPECT_FALSE(bta_hf_client_allocate_handle(addr, &handle)) << "no block past the count";
      // Disabled within the round, otherwise the next enable would return 1 and keep the old
      // count.
      BTA_HfClientDisable();
    });
    Trace::take();
  }
}

TEST_F(HfMainTest, AllocationRefusesAnAddressThatHasABlockAndAFullTable) {
  ASSERT_EQ(enable(2), 0);
  // Drops the lines of enabling, so the last check sees just the at_init calls.
  Trace::take();
  uint16_t handle = 0;
  run([&] {
    EXPECT_TRUE(bta_hf_client_allocate_handle(kPeer, &handle));
    EXPECT_EQ(handle, 1);
    // Set to 0 so that a refused call that still wrote a handle would be noticed.
    handle = 0;
    EXPECT_FALSE(bta_hf_client_allocate_handle(kPeer, &handle)) << "the address has a block";
    EXPECT_EQ(handle, 0);
    EXPECT_TRUE(bta_hf_client_allocate_handle(kOther, &handle));
    EXPECT_EQ(handle, 2);
    BD_ADDR third = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x03};
    EXPECT_FALSE(bta_hf_client_allocate_handle(third, &handle)) << "every block is taken";
    // The first block free again: the lowest free block is taken, cleared.
    block(1).is_allocated = false;
    // A leftover of the previous owner; allocation has to wipe it before the block is used for
    // another phone.
    block(1).peer_features = 0x1234;
    EXPECT_TRUE(bta_hf_client_allocate_handle(third, &handle));
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(block(1).peer_features, 0);
    EXPECT_EQ(block(1).sco_idx, BTA_HF_CLIENT_NO_SCO_IDX);
    EXPECT_EQ(block(1).negotiated_codec, BTA_HF_CLIENT_CODEC_CVSD);
    EXPECT_EQ(memcmp(block(1).peer_addr, third, BD_ADDR_LEN), 0);
  });
  // Five calls give three lines: at_init runs for the three allocations that succeed and not for
  // the two that are refused.
  EXPECT_EQ(trace(), (Lines{"at at_init 1", "at at_init 2", "at at_init 1"}));
}

TEST_F(HfMainTest, OpenForAPhoneThatHasABlockReturns4AndPostsNothing) {
  ASSERT_EQ(enable(2), 0);
  uint16_t handle = 0;
  int first = -1, second = -1;
  run([&] {
    // The block is taken within the call, before the posted API_OPEN runs, so the handle is known
    // at once and the second open already finds the address in use.
    first = BTA_HfClientOpen(kPeer, 0x36, &handle);
    // A separate variable, so the refused open cannot disturb the handle checked below.
    uint16_t again = 0;
    second = BTA_HfClientOpen(kPeer, 0x36, &again);
  });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(handle, 1);
  EXPECT_EQ(second, 4);
  EXPECT_EQ(take_posted(), Lines{"post BTA_HF_CLIENT_API_OPEN_EVT"}) << "the second posts nothing";
}

// Disable ends what runs: the record and the server go, a search is
// cancelled and its database freed, a connection is closed, every block
// is cleared, and the module is no longer registered.
TEST_F(HfMainTest, DisableEndsSearchesConnectionsTheServerAndTheRecord) {
  ASSERT_EQ(enable(2), 0);
  // One block searches and the other is connected, so that disable has to take both ways of ending
  // a block in a single run.
  const uint16_t searching = allocate(kPeer);
  const uint16_t connected = allocate(kOther);
  run([&] {
    block(searching).state = OG;
    block(searching).p_disc_db = usable_db();
    block(connected).state = O;
    block(connected).conn_handle = kClientPort;
  });
  uint32_t record = 0;
  run([&] {
    // Read before disabling, because disable sets sdp_handle to 0 and the number is needed below
    // to look for the record.
    record = bta_hf_client_cb_arr.sdp_handle;
    BTA_HfClientDisable();
  });
  // The server goes first and then the blocks in handle order, so no new connection is accepted
  // while the old ones end. No OPEN or CLOSE event is raised and nothing is posted.
  EXPECT_EQ(trace(), (Lines{"remove server 1", "cancel", "remove conn 7"}));
  run([&] {
    EXPECT_FALSE(bta_sys_is_register(BTA_ID_HF_CLIENT));
    EXPECT_EQ(bta_hf_client_cb_arr.sdp_handle, 0u);
    EXPECT_EQ(bta_hf_client_cb_arr.serv_handle, 0);
    EXPECT_FALSE(record_exists(record)) << "the record is gone";
    for (uint16_t h : {searching, connected}) {
      EXPECT_FALSE(block(h).is_allocated);
      EXPECT_EQ(block(h).p_disc_db, nullptr);
      EXPECT_EQ(block(h).conn_handle, 0);
    }
    // Disabled once: the second disable does nothing.
    BTA_HfClientDisable();
  });
  EXPECT_EQ(trace(), Lines{});
}

// A connection that closes while the module is disabling reports
// BTA_HF_CLIENT_DISABLE_EVT in place of the SCO shutdown.
TEST_F(HfMainTest, ACloseWhileDisablingRaisesTheDisableEvent) {
  ASSERT_EQ(enable(2), 0);
  const uint16_t h = allocate();
  run([&] {
    block(h).state = O;
    block(h).conn_handle = kClientPort;
    // Set by hand to put the module in the middle of disabling, while the block is still open and
    // its close event is yet to come.
    bta_hf_client_cb_arr.deregister = true;
  });
  execute(BTA_HF_CLIENT_RFC_CLOSE_EVT, h);
  // Compared with kRfcClose, DISABLE stands where both "sco_shutdown 1" and "sco unuse 27 1" were;
  // the close event still follows it.
  EXPECT_EQ(trace(), (Lines{"at at_reset 1", "conn close 27 1", "DISABLE", "CLOSE reason 6"}));
  // Put back so that the module does not stay marked as disabling when the case ends.
  run([] { bta_hf_client_cb_arr.deregister = false; });
}

// ---- Close reasons ------------------------------------------------------------

struct ReasonCase {
  const char *name;
  bool acl_up;
  // Counts only with the link up. Each case gives the source that must be ignored a value leading
  // to another result: LocalWithLinkUp wants 6, and its hci_reason 0x08 would give 7.
  uint8_t port_reason;
  uint8_t hci_reason;
  int want;
};
void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }
class HfCloseReason : public HfMainTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(HfCloseReason, ComesFromThePortWhileTheLinkStaysElseFromTheLinksEnd) {
  const ReasonCase &c = GetParam();
  ASSERT_EQ(enable(1), 0);
  const uint16_t h = allocate();
  run([&] {
    block(h).state = O;
    block(h).conn_handle = kClientPort;
  });
  Trace::take();
  g_acl_up = c.acl_up;
  g_disc_reason = c.hci_reason;
  // The message is built here and not by execute(), because its port reason has to be set before
  // the machine sees it.
  run([&] {
    tBTA_HF_CLIENT_DATA m = message(BTA_HF_CLIENT_RFC_CLOSE_EVT, h);
    m.rfc.reason = c.port_reason;
    bta_hf_client_sm_execute(BTA_HF_CLIENT_RFC_CLOSE_EVT, &m);
  });
  const Lines t = trace();
  // Calling back() on an empty list is undefined, so the case stops here if nothing was traced.
  ASSERT_FALSE(t.empty());
  // The close event is the last line of the cleanup; the lines before it are the state table's
  // concern.
  EXPECT_EQ(t.back(), "CLOSE reason " + std::to_string(c.want));
}

// With the link down, 0x08 becomes 7, 0x05 becomes 2, and 0x13 and 0x16 both become 8, whatever
// the port said. With it up, the port's 6 and 0 pass through unchanged.
INSTANTIATE_TEST_SUITE_P(Reasons, HfCloseReason,
                         ::testing::Values(ReasonCase{"LocalWithLinkUp", true, 6, 0x08, 6},
                                           ReasonCase{"RemoteWithLinkUp", true, 0, 0x08, 0},
                                           ReasonCase{"LinkTimeout", false, 6, 0x08, 7},
                                           ReasonCase{"AuthenticationFailure", false, 0, 0x05, 2},
                                           ReasonCase{"RemoteUserEnded", false, 6, 0x13, 8},
                                           ReasonCase{"LocalHostEnded", false, 0, 0x16, 8}),
                         [](const ::testing::TestParamInfo<ReasonCase> &info) { return std::string(info.param.name); });

// ---- The service-level connection --------------------------------------------

TEST_F(HfMainTest, TheServiceLevelConnectionIsReportedOnceWithThePeersFeatures) {
  ASSERT_EQ(enable(1), 0);
  const uint16_t h = allocate();
  run([&] {
    block(h).state = O;
    // Written directly, as the AT engine that would learn them from the phone is replaced by wraps
    // in these tests.
    block(h).peer_features = 0x0220;
    block(h).chld_features = 0x001F;
    tBTA_HF_CLIENT_DATA m = message(BTA_HF_CLIENT_RFC_DATA_EVT, h);
    // Called twice on purpose: the first call sets svc_conn and reports, and the second must find
    // it set and stay silent. The message serves to carry the handle.
    bta_hf_client_svc_conn_open(&m);
    bta_hf_client_svc_conn_open(&m);
    EXPECT_TRUE(block(h).svc_conn);
  });
  EXPECT_EQ(trace(), Lines{"CONN features 0x0220 chld 0x001f"});
}

// ---- Search starts and fails --------------------------------------------------

TEST_F(HfMainTest, ASearchThatCannotStartEndsTheOpenWithStatus3AtOnce) {
  ASSERT_EQ(enable(1), 0);
  const uint16_t h = allocate();
  // The search call is still traced before it is refused, so "search int 1" is expected although
  // no search runs.
  g_search_starts = false;
  execute(BTA_HF_CLIENT_API_OPEN_EVT, h);
  // The failure is handled within the same event: no "post" line appears, and both reports are out
  // when execute() returns.
  EXPECT_EQ(trace(), (Lines{"search int 1", "OPEN handle 1 status 3", "CLOSE reason 0"})) << "one close event";
  run([&] {
    EXPECT_FALSE(block(h).is_allocated);
    EXPECT_EQ(block(h).p_disc_db, nullptr) << "the database given back";
  });
}

// A search's result reaches the block that searched; a block the link's loss
// freed meanwhile gets nothing posted, and its database is given back.
TEST_F(HfMainTest, ASearchResultForAFreedBlockGivesItsDatabaseBack) {
  struct Case {
    const char *name;
    bool freed;
    Lines posted;
  };
  const Case cases[] = {
      {"block in use", false, {"post BTA_HF_CLIENT_DISC_ACP_RES_EVT status 0"}},
      {"block freed by the close", true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every round enables anew and disables at its end, so the handle is 1 each time and nothing
    // carries over from the round before.
    ASSERT_EQ(enable(1), 0);
    const uint16_t h = allocate();
    run([&] {
      // The role decides which result event is posted; for the acceptor it is DISC_ACP_RES.
      block(h).role = BTA_HF_CLIENT_ACP;
      block(h).p_disc_db = usable_db();
      if (c.freed) bta_hf_client_free_block(&block(h));
      // Called as the search would call it when done, with the handle as user data. The handle is
      // all it has to find the block, which may have been freed since.
      bta_hf_client_sdp_cback(SDP_SUCCESS, h);
    });
    EXPECT_EQ(take_posted(), c.posted);
    // A block in use must keep its database, because the posted event has yet to read it; a freed
    // one must not.
    run([&] { EXPECT_EQ(block(h).p_disc_db == nullptr, c.freed); });
    run([] {
      // The round with the block in use still holds its database, as the posted event was taken
      // and not run. Freeing it here keeps disable from finding a search to cancel.
      for (tBTA_HF_CLIENT_CB &cb : bta_hf_client_cb_arr.cb) {
        if (cb.p_disc_db != nullptr) GKI_freebuf(cb.p_disc_db);
        cb.p_disc_db = nullptr;
      }
      BTA_HfClientDisable();
    });
    Trace::take();
  }
}

// A client port that cannot be created ends the open at once: status 4,
// then one close event; a port the refusal names is not taken.
TEST_F(HfMainTest, AClientPortThatCannotBeCreatedEndsTheOpenWithStatus4) {
  ASSERT_EQ(enable(1), 0);
  const uint16_t h = allocate();
  run([&] {
    block(h).state = OG;
    block(h).role = BTA_HF_CLIENT_INT;
    // The case leaves peer_scn alone, so the 9 in the expected client line has to come from this
    // record.
    block(h).p_disc_db = usable_db();
  });
  // Set after enable(), whose own server port needs the success that SetUp configured.
  g_rfc_result = PORT_ALREADY_OPENED;
  run([&] {
    tBTA_HF_CLIENT_DATA m = message(BTA_HF_CLIENT_DISC_INT_RES_EVT, h);
    bta_hf_client_sm_execute(BTA_HF_CLIENT_DISC_INT_RES_EVT, &m);
  });
  // All of it happens within the one event, without a posted message. The open event precedes the
  // close event, and the reason is 0 here, where a port lost later in OPENING gives 6.
  EXPECT_EQ(trace(), (Lines{"rfc client 9 uuid 4382 mtu 256", "OPEN handle 1 status 4", "at at_reset 1",
                            "CLOSE reason 0"}));
  run([&] { EXPECT_FALSE(block(h).is_allocated); });
}

}  // namespace
}  // namespace hftest
