// ctest: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,RFCOMM_RemoveServer,L2CA_SetIdleTimeoutByBdAddr,bta_dm_pm_active,bta_sys_conn_open,bta_sys_conn_close,bta_sys_sco_unuse,BTM_WriteVoiceSettings,utl_set_device_class,BTM_IsAclConnectionUp,PORT_WriteData,PORT_ReadData,PORT_ClearError,bta_ag_co_audio_state
// The hands-free unit's AT engine on the stack task, its port a recording
// fake and its timers fired by hand: the command table of the API, the
// queue with one command outstanding, the hold after "AT+BCS", the
// timeouts and their counts, the service-level sequence and the commands
// after it, every parser with its widths, the reassembly of the received
// bytes with its overrun recovery, and the port's read loop.
#include <algorithm>
#include <deque>
#include <string>
#include <utility>

#include "hf_direct_world.h"
#include "port_api.h"
#include "utl.h"

namespace hftest {
namespace {

// Drives the hands-free AT engine through a faked RFCOMM port and compares whole lists of strings.
// Bytes go in through feed, which calls the parser directly, or through the read loop by way of
// the scripted reads. They come out as port writes in g_port and as events in the shared Trace.
// Both lists are drained when read, so a test must take or discard the old entries before the step
// it wants to judge. Most tests first call slc_up, which leaves the connection in service with no
// command outstanding. The port handle 7 chosen here also appears in the trace line that closed
// looks for.
constexpr uint16_t kPort = 7;

// The port as the engine sees it: what it wrote, and what each read answers.
struct FakePort {
  // Holds one entry per write call, in call order, so a test can count commands as well as compare
  // them.
  Lines writes;
  // A script consumed from the front, one entry for each read call. Entries still here after the
  // loop show that it stopped early, which the read-loop tests check by size.
  std::deque<std::pair<int, std::string>> reads;  // result, data
  int clears = 0;
  uint16_t line_status = 0;
};
FakePort g_port;
// Guards g_port, which both the wrapped port calls and the test bodies touch. It is not recursive,
// so a test must release it before running anything that reads, writes or clears the port.
std::mutex g_port_mu;

}  // namespace
}  // namespace hftest

using namespace hftest;

extern "C" {
// A server gets handle 1 and a client connection gets 7, so the two can be told apart wherever a
// handle is traced or written to.
int __wrap_RFCOMM_CreateConnection(uint16_t, uint8_t, bool is_server, uint16_t, const BD_ADDR, uint16_t *p_handle,
                                   tPORT_MGMT_CBACK *) {
  *p_handle = is_server ? 1 : kPort;
  return PORT_SUCCESS;
}
int __wrap_RFCOMM_RemoveConnection(uint16_t handle) {
  // closed() recognises the end of a connection by this exact text with handle 7, so changing the
  // wording here breaks each test that expects a close.
  Trace::add("remove conn " + std::to_string(handle));
  return PORT_SUCCESS;
}
int __wrap_RFCOMM_RemoveServer(uint16_t) { return PORT_SUCCESS; }
// From here to BTM_IsAclConnectionUp the calls just succeed and leave no trace. Tests compare
// complete event lists, so a line added in one of them would show up as an unexpected event.
bool __wrap_L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR, uint16_t, uint8_t) { return true; }
void __wrap_bta_dm_pm_active(const BD_ADDR) {}
void __wrap_bta_sys_conn_open(uint8_t, uint8_t, BD_ADDR) {}
void __wrap_bta_sys_conn_close(uint8_t, uint8_t, BD_ADDR) {}
void __wrap_bta_sys_sco_unuse(uint8_t, uint8_t, BD_ADDR) {}
tBTM_RESULT __wrap_BTM_WriteVoiceSettings(uint16_t) { return BTM_SUCCESS; }
bool __wrap_utl_set_device_class(tBTA_UTL_COD *, uint8_t) { return true; }
bool __wrap_BTM_IsAclConnectionUp(const BD_ADDR, tBT_TRANSPORT) { return true; }
int __wrap_PORT_WriteData(uint16_t handle, const char *p_data, uint16_t max_len, uint16_t *p_len) {
  std::lock_guard<std::mutex> lock(g_port_mu);
  // The data is copied by length, not up to a NUL. Writes to handle 7 are stored bare, and any
  // other handle adds a prefix such as "port 3 ", so a command sent to the wrong port fails the
  // comparison.
  g_port.writes.push_back((handle == kPort ? "" : "port " + std::to_string(handle) + " ") + std::string(p_data, max_len));
  *p_len = max_len;
  return PORT_SUCCESS;
}
int __wrap_PORT_ReadData(uint16_t, char *p_data, uint16_t max_len, uint16_t *p_len) {
  std::lock_guard<std::mutex> lock(g_port_mu);
  *p_len = 0;
  // An exhausted script answers success with zero bytes, which the read loop sees as a short read.
  if (g_port.reads.empty()) return PORT_SUCCESS;
  // The pair is copied out before pop_front, because the pop destroys the front element.
  auto [result, data] = g_port.reads.front();
  g_port.reads.pop_front();
  // A scripted failure hands back its result with the length still 0, so its data string is
  // ignored.
  if (result != PORT_SUCCESS) return result;
  EXPECT_LE(data.size(), max_len);
  memcpy(p_data, data.data(), data.size());
  *p_len = static_cast<uint16_t>(data.size());
  return PORT_SUCCESS;
}
int __wrap_PORT_ClearError(uint16_t, uint16_t *p_errors, tPORT_QUEUE_STATUS *) {
  std::lock_guard<std::mutex> lock(g_port_mu);
  ++g_port.clears;
  *p_errors = g_port.line_status;
  // Clearing drops each status bit except the failed one. An overrun is therefore gone after one
  // clear, while a failed port keeps reporting failure however often it is cleared.
  g_port.line_status &= PORT_LINE_STATUS_FAILED;
  return PORT_SUCCESS;
}
void __wrap_bta_ag_co_audio_state(uint16_t handle, uint8_t app_id, uint8_t state) {
  // Gives lines such as "audio state 0 0 3": handle, application id, state.
  Trace::add("audio state " + std::to_string(handle) + " " + std::to_string(app_id) + " " + std::to_string(state));
}
}

namespace hftest {
namespace {

const std::string kCrLf = "\r\n";
// Frames a text as the phone does, with a line end on both sides: line("OK") is the six bytes
// "\r\nOK\r\n". Two framed lines in a row therefore have two line ends between them.
std::string line(const std::string &text) { return kCrLf + text + kCrLf; }

// The phone's answers of a plain service-level sequence with `brsf` as its
// features: indicators call, callsetup, service, signal, roam, battchg and
// callheld.
const std::string kCindList =
    "+CIND: (\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0,1)),(\"signal\",(0-5)),(\"roam\",(0,1)),"
    "(\"battchg\",(0-5)),(\"callheld\",(0-2))";

// Fixture that puts control block 1 straight into the open state, with no connection procedure
// run. The helpers capture by reference into run, so they depend on run finishing the lambda
// before it returns.
class HfAtTest : public HfDirectWorld {
 protected:
  // Starts from an empty port, enables the client with trace_event as its callback, then allocates
  // a block and fills in by hand what opening a connection would have set. The handle must be 1,
  // because block(1) and the messages built here use that number.
  void SetUp() override {
    HfDirectWorld::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_port_mu);
      g_port = FakePort{};
    }
    run([] { ASSERT_EQ(BTA_HfClientEnable(trace_event, 0x36, 0xFF, "Handsfree", 2), 0); });
    run([] {
      uint16_t handle = 0;
      ASSERT_TRUE(bta_hf_client_allocate_handle(kPeer, &handle));
      ASSERT_EQ(handle, 1);
      tBTA_HF_CLIENT_CB &cb = block(1);
      cb.state = BTA_HF_CLIENT_OPEN_ST;
      cb.conn_handle = kPort;
      // At this version the unit sends "AT+BIA" after the sequence; with 0x0105 it does not, as
      // the Phones cases show.
      cb.peer_version = 0x0106;
    });
    // Discards what enabling and allocating traced, so each test starts with an empty event list.
    Trace::take();
  }
  void TearDown() override {
    // The connection's end resets the engine, as the port's close does.
    run([] {
      tBTA_HF_CLIENT_CB &cb = block(1);
      // A block that is free or already back in its initial state gets no second close event.
      if (cb.is_allocated && cb.state != BTA_HF_CLIENT_INIT_ST) {
        tBTA_HF_CLIENT_DATA m = message(BTA_HF_CLIENT_RFC_CLOSE_EVT, 1);
        m.rfc.port_handle = kPort;
        bta_hf_client_sm_execute(BTA_HF_CLIENT_RFC_CLOSE_EVT, &m);
      }
    });
    HfDirectWorld::TearDown();
  }

  static tBTA_HF_CLIENT_CB &cb() { return block(1); }
  // Passes the bytes with their explicit length, so embedded NUL bytes reach the parser. This
  // bypasses PORT_ReadData, so a single call can exceed the size of one port read.
  void feed(const std::string &bytes) {
    run([&] { bta_hf_client_at_parse(&cb(), bytes.data(), static_cast<uint32_t>(bytes.size())); });
  }
  // Returns the writes since the last call and empties the list. A call whose result is ignored is
  // there to discard old writes.
  Lines writes() {
    std::lock_guard<std::mutex> lock(g_port_mu);
    Lines out;
    out.swap(g_port.writes);
    return out;
  }
  // Events and calls.
  Lines events() { return Trace::take(); }
  // Takes the whole trace while searching it, so the other events are lost and a second call sees
  // only what came later. Check events() first if both matter.
  bool closed() {
    for (const std::string &l : events())
      if (l == "remove conn 7") return true;
    return false;
  }
  // Hands the command to bta_hf_client_send_at_cmd directly, without the state machine. The text
  // is copied through "%s", so a percent sign in it is plain data, and it is cut to the size of
  // the message's string field.
  void api(tBTA_HF_CLIENT_API_CMD cmd, uint32_t v1 = 0, uint32_t v2 = 0, const char *text = "") {
    run([&] {
      tBTA_HF_CLIENT_DATA m = message(BTA_HF_CLIENT_SEND_AT_CMD_EVT, 1);
      m.val.cmd = cmd;
      m.val.uint32_val1 = v1;
      m.val.uint32_val2 = v2;
      snprintf(m.val.str, sizeof m.val.str, "%s", text);
      bta_hf_client_send_at_cmd(&m);
    });
  }
  // The service-level sequence with the phone's features, then every
  // command after it answered "OK": the unit reports results from then on.
  void slc_up(uint16_t peer_features = 0x0000) {
    run([] { bta_hf_client_slc_seq(&cb(), false); });
    feed(line("+BRSF: " + std::to_string(peer_features)) + line("OK"));
    if (peer_features & 0x0200) feed(line("OK"));
    feed(line(kCindList) + line("OK"));
    // The values follow the order of kCindList, so the third one sets service to 1. Without
    // service, "AT+COPS?" and "AT+CNUM" would complete without being sent.
    feed(line("+CIND: 0,0,1,4,0,3,0") + line("OK"));
    feed(line("OK"));
    if (peer_features & 0x0001) feed(line("+CHLD: (0,1,1x,2,2x,3,4)") + line("OK"));
    // Thirteen is the longest run possible here: "AT+BIA", five commands up to "AT+CLIP=1",
    // "AT+NREC=0" if the phone has 0x0002, and six more. The loop stops as soon as nothing is
    // outstanding, so no stray "OK" is fed.
    for (int i = 0; i < 13 && cb().at_cb.current_cmd != BTA_HF_CLIENT_AT_NONE; ++i) feed(line("OK"));
    ASSERT_TRUE(cb().svc_conn);
    ASSERT_TRUE(cb().send_at_reply);
    ASSERT_EQ(cb().at_cb.current_cmd, BTA_HF_CLIENT_AT_NONE);
    // The commands and events of the set-up are dropped, so the caller's first writes() and
    // events() show only its own steps.
    writes();
    events();
  }
};

// ---- The service-level sequence and the commands after it -----------------------

struct SlcCase {
  const char *name;
  uint16_t features;
  Lines sequence;  // after "AT+BRSF=255\r"
  uint16_t chld;
};
// Lets the test framework print the case's name when a test fails, not the raw bytes of the
// struct.
void PrintTo(const SlcCase &c, std::ostream *os) { *os << c.name; }

class HfAtSlc : public HfAtTest, public ::testing::WithParamInterface<SlcCase> {};

// Answers each command as it comes and expects exactly one new write each time. After the last
// answer the connection must be in service, reported once, with the first command of the following
// run already written.
TEST_P(HfAtSlc, TheSequenceFollowsThePhonesFeatures) {
  const SlcCase &c = GetParam();
  run([] { bta_hf_client_slc_seq(&cb(), false); });
  EXPECT_EQ(writes(), Lines{"AT+BRSF=255\r"});
  feed(line("+BRSF: " + std::to_string(c.features)) + line("OK"));
  Lines got;
  for (size_t i = 0; i < c.sequence.size(); ++i) {
    Lines w = writes();
    // Also protects w[0] below: with no write, the fatal assertion leaves the test before the
    // index is used.
    ASSERT_EQ(w.size(), 1u) << "one command at a time, step " << i;
    got.push_back(w[0]);
    if (w[0] == "AT+CIND=?\r") feed(line(kCindList) + line("OK"));
    else if (w[0] == "AT+CIND?\r") feed(line("+CIND: 0,0,1,4,0,3,0") + line("OK"));
    else if (w[0] == "AT+CHLD=?\r") feed(line("+CHLD: (0,1,1x,2,2x,3,4)") + line("OK"));
    else feed(line("OK"));
  }
  EXPECT_EQ(got, c.sequence);
  EXPECT_TRUE(cb().svc_conn);
  Lines ev = events();
  char conn[64];
  snprintf(conn, sizeof conn, "CONN features 0x%04x chld 0x%04x", c.features, c.chld);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), std::string(conn)), 1) << ::testing::PrintToString(ev);
  EXPECT_EQ(writes().size(), 1u) << "the first command after the sequence";
}

// Bit 0x0200 puts "AT+BAC=1" first, and bit 0x0001 puts "AT+CHLD=?" last. The seven values of the
// call-hold answer each set one bit, giving 0x7F; without the query the mask stays 0.
INSTANTIATE_TEST_SUITE_P(
    Features, HfAtSlc,
    ::testing::Values(SlcCase{"Plain", 0x0000, {"AT+CIND=?\r", "AT+CIND?\r", "AT+CMER=3,0,0,1\r"}, 0},
                      SlcCase{"CodecNegotiation",
                              0x0200,
                              {"AT+BAC=1\r", "AT+CIND=?\r", "AT+CIND?\r", "AT+CMER=3,0,0,1\r"},
                              0},
                      SlcCase{"ThreeWay",
                              0x0001,
                              {"AT+CIND=?\r", "AT+CIND?\r", "AT+CMER=3,0,0,1\r", "AT+CHLD=?\r"},
                              0x7F}),
    [](const auto &info) { return std::string(info.param.name); });

// Both error forms must close while "AT+CIND=?" is waiting, and so must an "OK" to a command that
// has no place in the sequence.
TEST_F(HfAtTest, AnErrorOrAnAnswerOutOfOrderDuringTheSequenceCloses) {
  for (const std::string &answer : {line("ERROR"), line("+CME ERROR: 3")}) {
    run([] {
      // State and engine are put back by hand on each pass, because the answer before it ended the
      // connection.
      cb().state = BTA_HF_CLIENT_OPEN_ST;
      bta_hf_client_at_reset(&cb());
      bta_hf_client_slc_seq(&cb(), false);
    });
    feed(line("+BRSF: 0") + line("OK"));
    // Clears what the accepted "AT+BRSF" step left, so that closed() judges only the effect of the
    // error.
    writes();
    events();
    feed(answer);
    EXPECT_TRUE(closed()) << answer;
  }
  // An "OK" with nothing the sequence expects.
  run([] {
    cb().state = BTA_HF_CLIENT_OPEN_ST;
    bta_hf_client_at_reset(&cb());
    // Marks a command as outstanding without writing it. "AT+CLCC" belongs to the run after the
    // sequence, so its "OK" fits no step while the service-level connection is not up.
    cb().at_cb.current_cmd = BTA_HF_CLIENT_AT_CLCC;
  });
  feed(line("OK"));
  EXPECT_TRUE(closed());
}

// "ATA" goes out although "AT+BRSF" is still unanswered, because commands are queued only once the
// sequence is complete. The next "OK" then matches no step, and the connection closes.
TEST_F(HfAtTest, ACommandPostedBeforeTheSequenceEndsIsWrittenAtOnceAndBreaksIt) {
  run([] { bta_hf_client_slc_seq(&cb(), false); });
  writes();
  api(BTA_HF_CLIENT_AT_CMD_ATA);
  EXPECT_EQ(writes(), Lines{"ATA\r"}) << "not queued while the sequence runs";
  feed(line("OK"));
  EXPECT_TRUE(closed());
}

// One phone by version and features, with the full ordered list of commands expected once the
// sequence is done.
struct PostCase {
  const char *name;
  uint16_t version;
  uint16_t features;
  Lines commands;
};
void PrintTo(const PostCase &c, std::ostream *os) { *os << c.name; }
class HfAtPost : public HfAtTest, public ::testing::WithParamInterface<PostCase> {};

// Feeds one "OK" for each command until nothing more is written. None of the cases has bit 0x0200
// or 0x0001, so the fixed answers before the loop fit all of them.
TEST_P(HfAtPost, EachCommandFollowsTheAnswerToTheOneBefore) {
  const PostCase &c = GetParam();
  run([&] {
    cb().peer_version = c.version;
    bta_hf_client_slc_seq(&cb(), false);
  });
  feed(line("+BRSF: " + std::to_string(c.features)) + line("OK"));
  feed(line(kCindList) + line("OK"));
  feed(line("+CIND: 0,0,1,4,0,3,0") + line("OK"));
  // Drops the sequence's own commands before its last "OK", so the loop starts with the first
  // command after it.
  writes();
  feed(line("OK"));  // AT+CMER: the sequence is complete
  Lines got;
  // The longest expected list has twelve commands. The bound of 20 ends the loop if the engine
  // keeps writing, and the comparison after it then fails.
  for (int i = 0; i < 20; ++i) {
    Lines w = writes();
    if (w.empty()) break;
    ASSERT_EQ(w.size(), 1u);
    got.push_back(w[0]);
    // Checked before the "OK" is fed: the flag must still be off while the last command,
    // "AT+CGSN", is waiting, and is on only after its answer.
    EXPECT_FALSE(cb().send_at_reply) << "results only after the answer to AT+CGSN";
    feed(line("OK"));
  }
  EXPECT_EQ(got, c.commands);
  EXPECT_TRUE(cb().send_at_reply);
  Lines ev = events();
  // rfind with position 0 tests for a prefix. The trace was never drained in this test, so the
  // count covers the sequence as well as the commands after it.
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string &l) { return l.rfind("AT_RESULT", 0) == 0; }), 1)
      << "only AT+CLCC reports before AT+CGSN: " << ::testing::PrintToString(ev);
}

// The common run is split in two because "AT+BIA" may come before this part and "AT+NREC=0"
// between it and kTail.
const Lines kAfterBia = {"AT+CCWA=1\r", "AT+CMEE=1\r", "AT+COPS=3,0\r", "AT+BTRH?\r", "AT+CLIP=1\r"};
const Lines kTail = {"AT+CLCC\r", "AT+COPS?\r", "AT+CNUM\r", "AT+CGMI\r", "AT+CGMM\r", "AT+CGSN\r"};
// Takes the first list by value, so the shared constants stay unchanged.
Lines join(Lines a, const Lines &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// "AT+BIA" maps call, callsetup, service, signal, roam, battchg, callheld.
const std::string kBia = "AT+BIA=1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0\r";

// Version 0x0105 drops "AT+BIA", and feature 0x0002 adds "AT+NREC=0" after "AT+CLIP=1". The lists
// have twelve, eleven and twelve commands.
INSTANTIATE_TEST_SUITE_P(
    Phones, HfAtPost,
    ::testing::Values(PostCase{"Version106", 0x0106, 0, join(join({kBia}, kAfterBia), kTail)},
                      PostCase{"Version105NoBia", 0x0105, 0, join(kAfterBia, kTail)},
                      PostCase{"EcNrGetsNrec", 0x0105, 0x0002, join(join(kAfterBia, {"AT+NREC=0\r"}), kTail)}),
    [](const auto &info) { return std::string(info.param.name); });

// The position in the list is the index in indicator_lookup, and -1 is the only value here that
// means unmapped. Entry 19 holds 0, a valid type, and must still give a 1.
TEST_F(HfAtTest, BiaListsOneExactlyForTheMappedIndicators) {
  run([] {
    // With the service-level connection marked as up, the "OK" at the end is a plain answer and
    // not a step of the sequence.
    cb().svc_conn = true;
    for (int32_t &e : cb().at_cb.indicator_lookup) e = -1;
    cb().at_cb.indicator_lookup[0] = 2;
    cb().at_cb.indicator_lookup[3] = 6;
    cb().at_cb.indicator_lookup[19] = 0;
    bta_hf_client_send_at_bia(&cb());
  });
  EXPECT_EQ(writes(), Lines{"AT+BIA=1,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1\r"});
  feed(line("OK"));
}

// ---- The API's commands ------------------------------------------------------

struct ApiCase {
  tBTA_HF_CLIENT_API_CMD cmd;
  uint32_t v1, v2;
  const char *text;
  const char *sent;  // "" when nothing is sent
};
void PrintTo(const ApiCase &c, std::ostream *os) { *os << "code " << int(c.cmd) << " " << c.v1 << " " << c.v2; }
class HfAtApi : public HfAtTest, public ::testing::WithParamInterface<ApiCase> {};

// The cases name the commands by number, so a change to the values of the API's codes fails here.
// Where nothing is to be sent, the engine must also be left with no command outstanding, or later
// commands would wait behind it.
TEST_P(HfAtApi, EachCodeWritesItsBytes) {
  const ApiCase &c = GetParam();
  slc_up();
  api(c.cmd, c.v1, c.v2, c.text);
  const Lines w = writes();
  if (c.sent[0] == '\0') {
    EXPECT_EQ(w, Lines{});
    EXPECT_EQ(cb().at_cb.current_cmd, BTA_HF_CLIENT_AT_NONE);
  } else {
    EXPECT_EQ(w, Lines{c.sent});
    feed(line("OK"));
  }
}

// Code 3 appends the second number only when it is not 0: 4 and 0 give "4", while 1 and 2 give
// "12". Code 8 dials the text if there is one, and otherwise the memory position, as in "ATD>5;".
// Code 0 takes a character, so '5' is sent as the digit itself. Codes 15 and 21 write nothing to
// this phone, whose features are 0.
INSTANTIATE_TEST_SUITE_P(
    Codes, HfAtApi,
    ::testing::Values(ApiCase{0, '5', 0, "", "AT+VTS=5\r"}, ApiCase{1, 0, 0, "", "AT+BTRH=0\r"},
                      ApiCase{1, 2, 0, "", "AT+BTRH=2\r"}, ApiCase{2, 0, 0, "", "AT+CHUP\r"},
                      ApiCase{3, 0, 0, "", "AT+CHLD=0\r"}, ApiCase{3, 4, 0, "", "AT+CHLD=4\r"},
                      ApiCase{3, 1, 2, "", "AT+CHLD=12\r"}, ApiCase{3, 2, 2, "", "AT+CHLD=22\r"},
                      ApiCase{4, 0, 0, "", "AT+BCC\r"}, ApiCase{5, 0, 0, "", "AT+CNUM\r"},
                      ApiCase{6, 0, 0, "", "ATA\r"}, ApiCase{7, 0, 0, "", "AT+COPS?\r"},
                      ApiCase{8, 0, 0, "123", "ATD123;\r"}, ApiCase{8, 5, 0, "", "ATD>5;\r"},
                      ApiCase{9, 9, 0, "", "AT+VGM=9\r"}, ApiCase{10, 7, 0, "", "AT+VGS=7\r"},
                      ApiCase{11, 1, 0, "", "AT+BVRA=1\r"}, ApiCase{11, 0, 0, "", "AT+BVRA=0\r"},
                      ApiCase{12, 0, 0, "", "AT+CLCC\r"}, ApiCase{13, 1, 0, "", "AT+BINP=1\r"},
                      ApiCase{14, 0, 0, "", "AT+BLDN\r"}, ApiCase{15, 0, 0, "", ""},
                      ApiCase{16, 0, 0, "ABCD-1234-0100,10", "AT+XAPL=ABCD-1234-0100,10\r"},
                      ApiCase{17, 1, 0, "", "AT+APLEFM=1\r"}, ApiCase{17, 0, 0, "", "AT+APLEFM=0\r"},
                      ApiCase{18, 0, 0, "", "AT+CGMI\r"}, ApiCase{19, 0, 0, "", "AT+CGMM\r"},
                      ApiCase{20, 0, 0, "", "AT+CGSN\r"}, ApiCase{21, 0, 0, "", ""},
                      // An argument bringing its own line end or ';' would start another command.
                      ApiCase{8, 0, 0, "1\rATA", ""}, ApiCase{8, 0, 0, "1;ATA", ""},
                      ApiCase{16, 0, 0, "x\rAT+CHUP", ""}, ApiCase{3, 221, 0, "", ""}));

// The eight bytes are "ATD", the three digits, ";" and the carriage return. No terminating NUL may
// be counted in the length.
TEST_F(HfAtTest, DiallingWritesEightBytes) {
  slc_up();
  api(BTA_HF_CLIENT_AT_CMD_ATD, 0, 0, "123");
  const Lines w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].size(), 8u);
  feed(line("OK"));
}

// Feature 0x0002 already caused one "AT+NREC=0" inside slc_up, whose writes were discarded, so the
// one seen here comes from the API call.
TEST_F(HfAtTest, NrecGoesOnlyToAPhoneWithEcNr) {
  slc_up(0x0002);
  api(BTA_HF_CLIENT_AT_CMD_NREC);
  EXPECT_EQ(writes(), Lines{"AT+NREC=0\r"});
  feed(line("OK"));
}

// ---- The queue ---------------------------------------------------------------

TEST_F(HfAtTest, ASecondCommandWaitsForTheFirstsAnswer) {
  // Three commands are posted back to back, and only the first is written. An "OK" and an "ERROR"
  // each release the next one.
  slc_up();
  api(BTA_HF_CLIENT_AT_CMD_ATA);
  api(BTA_HF_CLIENT_AT_CMD_CHUP);
  api(BTA_HF_CLIENT_AT_CMD_VGS, 3);
  EXPECT_EQ(writes(), Lines{"ATA\r"});
  feed(line("OK"));
  EXPECT_EQ(writes(), Lines{"AT+CHUP\r"});
  feed(line("ERROR"));
  EXPECT_EQ(writes(), Lines{"AT+VGS=3\r"});
  // "AT+VGS=3" gets no answer, so its timer runs out. The timeout is reported as type 4, the same
  // type that "NO ANSWER" gives, which leaves nothing outstanding.
  after_ms(10990);
  EXPECT_EQ(events(), (Lines{"AT_RESULT type 0 cme 0 cmd 18", "AT_RESULT type 1 cme 0 cmd 19",
                             "AT_RESULT type 4 cme 0 cmd 14"}));
  EXPECT_EQ(cb().at_cb.current_cmd, BTA_HF_CLIENT_AT_NONE);
}

// The hold after "AT+BCS" keeps "AT+VGM=2" back although no command is outstanding. A further "OK"
// from the phone ends the hold early and sends it, without waiting for the timer.
TEST_F(HfAtTest, AnOkWithNothingOutstandingStopsTheHoldAndServesTheQueue) {
  slc_up();
  api(BTA_HF_CLIENT_AT_CMD_VGS, 1);
  run([] { bta_hf_client_send_at_bcs(&cb(), 1); });
  EXPECT_EQ(writes(), Lines{"AT+VGS=1\r"});
  feed(line("OK"));
  EXPECT_EQ(writes(), Lines{"AT+BCS=1\r"});
  api(BTA_HF_CLIENT_AT_CMD_VGM, 2);
  feed(line("OK"));  // to AT+BCS: the hold begins
  EXPECT_TRUE(cb().at_cb.hold_timer_on);
  EXPECT_EQ(writes(), Lines{});
  feed(line("OK"));  // nothing outstanding
  EXPECT_FALSE(cb().at_cb.hold_timer_on);
  EXPECT_EQ(writes(), Lines{"AT+VGM=2\r"});
  feed(line("OK"));
}

// "AT+CLCC" must wait for the pause as well as for the answer. The pause is 41 ms: at 30 ms
// nothing has been written, and at 50 ms the queue has moved on.
TEST_F(HfAtTest, BcsAnsweredOkGivesNoResultAndA41msPause) {
  slc_up();
  run([] { bta_hf_client_send_at_bcs(&cb(), 1); });
  api(BTA_HF_CLIENT_AT_CMD_CLCC);
  EXPECT_EQ(writes(), Lines{"AT+BCS=1\r"});
  feed(line("OK"));
  EXPECT_EQ(events(), Lines{"audio state 0 0 3"}) << "no result; the codec is being set up";
  after_ms(30);
  EXPECT_EQ(writes(), Lines{});
  after_ms(20);
  EXPECT_EQ(writes(), Lines{"AT+CLCC\r"});
  feed(line("OK"));
}

TEST_F(HfAtTest, CodecCommandsRefusedWhileScoListensCloseTheAudio) {
  slc_up();
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one list.
  for (auto send : {+[] { bta_hf_client_send_at_bcc(&cb()); }, +[] { bta_hf_client_send_at_bcs(&cb(), 1); }}) {
    run([&] {
      // The reaction to the refusal depends on this state, so it is set anew for each command.
      cb().sco_state = BTA_HF_CLIENT_SCO_LISTEN_ST;
      send();
    });
    writes();
    feed(line("ERROR"));
    EXPECT_EQ(events(), (Lines{"AUDIO_CLOSE", "audio state 0 0 3"}));
  }
  run([] {
    // In the shutdown state the same refusal gives no audio events.
    cb().sco_state = BTA_HF_CLIENT_SCO_SHUTDOWN_ST;
    bta_hf_client_send_at_bcc(&cb());
  });
  feed(line("ERROR"));
  EXPECT_EQ(events(), Lines{});
}

TEST_F(HfAtTest, CopsAndCnumWithoutServiceCompleteAtOnce) {
  slc_up();
  // Indicator numbers in "+CIEV" start at 1, so 3 is service, the third entry of kCindList. It is
  // reported as type 2.
  feed(line("+CIEV: 3,0"));
  EXPECT_EQ(events(), Lines{"IND type 2 value 0"});
  api(BTA_HF_CLIENT_AT_CMD_COPS);
  api(BTA_HF_CLIENT_AT_CMD_CNUM);
  // Both commands report type 0 with nothing on the wire. Once service returns, "AT+COPS?" is
  // really sent and needs its answer.
  EXPECT_EQ(writes(), Lines{});
  EXPECT_EQ(events(), (Lines{"AT_RESULT type 0 cme 0 cmd 11", "AT_RESULT type 0 cme 0 cmd 24"}));
  feed(line("+CIEV: 3,1"));
  api(BTA_HF_CLIENT_AT_CMD_COPS);
  EXPECT_EQ(writes(), Lines{"AT+COPS?\r"});
  feed(line("OK"));
}

// ---- Timeouts ----------------------------------------------------------------

TEST_F(HfAtTest, ClccTimeoutsAreReportedTwentyTimesThenClose) {
  slc_up();
  for (int i = 0; i < 20; ++i) {
    api(BTA_HF_CLIENT_AT_CMD_CLCC);
    ASSERT_EQ(writes(), Lines{"AT+CLCC\r"});
    // 3200 ms and then 10 ms more bracket the limit for this command, which is shorter than the
    // 10990 ms used for others.
    after_ms(3200);
    ASSERT_EQ(events(), Lines{}) << "not before 3210 ms";
    after_ms(10);
    ASSERT_EQ(events(), Lines{"AT_RESULT type 4 cme 0 cmd 12"}) << i;
  }
  // The twenty timeouts before this one were only reported; the twenty-first in a row closes the
  // connection.
  api(BTA_HF_CLIENT_AT_CMD_CLCC);
  after_ms(3210);
  EXPECT_TRUE(closed());
}

// Twenty timeouts bring the count to its limit, one "OK" sets it back, and twenty more are
// tolerated again. Without the restart, the first timeout after the "OK" would close the
// connection.
TEST_F(HfAtTest, AnOkToClccRestartsItsCount) {
  slc_up();
  for (int i = 0; i < 20; ++i) {
    api(BTA_HF_CLIENT_AT_CMD_CLCC);
    after_ms(3210);
  }
  api(BTA_HF_CLIENT_AT_CMD_CLCC);
  feed(line("OK"));
  events();
  for (int i = 0; i < 20; ++i) {
    api(BTA_HF_CLIENT_AT_CMD_CLCC);
    after_ms(3210);
  }
  EXPECT_FALSE(closed());
}

// These commands have a smaller allowance than "AT+CLCC": five timeouts are reported as type 4 and
// the sixth closes.
TEST_F(HfAtTest, TheSixthTimeoutOfAnotherCommandCloses) {
  slc_up();
  for (int i = 0; i < 5; ++i) {
    api(BTA_HF_CLIENT_AT_CMD_ATA);
    after_ms(10990);
    ASSERT_EQ(events(), Lines{"AT_RESULT type 4 cme 0 cmd 18"}) << i;
  }
  api(BTA_HF_CLIENT_AT_CMD_ATA);
  after_ms(10990);
  EXPECT_TRUE(closed());
}

// At this stage a single timeout is enough to close, both inside the sequence and after it.
TEST_F(HfAtTest, ATimeoutBeforeTheClipAnswerCloses) {
  run([] { bta_hf_client_slc_seq(&cb(), false); });
  after_ms(10990);
  EXPECT_TRUE(closed()) << "during the sequence";
  run([] {
    cb().state = BTA_HF_CLIENT_OPEN_ST;
    bta_hf_client_at_reset(&cb());
    cb().svc_conn = true;
    // Builds the second situation by hand: in service, but with "AT+CLIP=1" not yet answered,
    // while "AT+CCWA=1" is outstanding.
    cb().clip_done = false;
    bta_hf_client_send_at_ccwa(&cb(), true);
  });
  after_ms(10990);
  EXPECT_TRUE(closed()) << "after it, before AT+CLIP=1 is answered";
}

// ---- The parsers -------------------------------------------------------------

struct ParseCase {
  const char *name;
  std::string input;
  Lines events;
};
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }
class HfAtParse : public HfAtTest, public ::testing::WithParamInterface<ParseCase> {};

// The connection is idle, so every input counts as unsolicited. The whole event list is compared,
// so a value that must be dropped also may not leave any other event.
TEST_P(HfAtParse, EachResponseGivesItsEvents) {
  const ParseCase &c = GetParam();
  slc_up();
  feed(c.input);
  EXPECT_EQ(events(), c.events);
}

const std::string kAfter = line("RING");  // parsed after what comes before
// Builds runs of one character to test field widths at and just past their limits.
std::string rep(char ch, size_t n) { return std::string(n, ch); }

// Some fields are cut and others refuse the line. An operator name is reported up to 16 characters
// but read up to 70, and 71 drops the line. A caller number of 33 is dropped, a maker name of 256
// is cut to 255. In "+CIEV: 2,4" the value is outside callsetup's range of 0 to 3, and numbers 0
// and 21 lie outside the indicators. Cases ending in kAfter prove that parsing resumes at the next
// line.
INSTANTIATE_TEST_SUITE_P(
    Table, HfAtParse,
    ::testing::Values(
        ParseCase{"Ring", line("RING"), {"RING_INDICATION 0"}},
        ParseCase{"RingMissingEnd", "\r\nRING x\r\n" + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"Bsir", line("+BSIR: 1"), {"BSIR 1"}},
        ParseCase{"BsirMalformed", line("+BSIR: x") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"BsirMissingEnd", line("+BSIR: 1x") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"Ciev", line("+CIEV: 1,1") + line("+CIEV: 2,3") + line("+CIEV: 7,2"),
                  {"IND type 3 value 1", "IND type 5 value 3", "IND type 6 value 2"}},
        ParseCase{"CievOutOfRange", line("+CIEV: 2,4") + line("+CIEV: 0,1") + line("+CIEV: 21,1") + kAfter,
                  {"RING_INDICATION 0"}},
        ParseCase{"CievMalformed", line("+CIEV: 1") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"Vgs", line("+VGS: 12") + line("+VGS=12") + line("+VGS: 16"), {"SPK 12", "SPK 12"}},
        ParseCase{"Vgm", line("+VGM: 3") + line("+VGM=3") + line("+VGM=16"), {"MIC 3", "MIC 3"}},
        ParseCase{"Bvra", line("+BVRA: 1") + line("+BVRA: 0") + line("+BVRA: 2"), {"VOICE_REC 1", "VOICE_REC 0"}},
        ParseCase{"Btrh", line("+BTRH: 1"), {"BTRH 1"}},
        ParseCase{"BtrhMalformed", line("+BTRH: ") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"Clip", line("+CLIP: \"123\",129"), {"CLIP \"123\""}},
        ParseCase{"ClipRestIgnored", line("+CLIP: \"123\",129,,,\"Bob\""), {"CLIP \"123\""}},
        ParseCase{"ClipWithoutType", line("+CLIP: \"123\"") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"Clip32", line("+CLIP: \"" + rep('1', 32) + "\",129"), {"CLIP \"" + rep('1', 32) + "\""}},
        ParseCase{"Clip33", line("+CLIP: \"" + rep('1', 33) + "\",129") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"Ccwa", line("+CCWA: \"456\",145"), {"CCWA \"456\""}},
        ParseCase{"Cops", line("+COPS: 0,0,\"" + rep('A', 20) + "\""), {"OPERATOR_NAME \"" + rep('A', 16) + "\""}},
        ParseCase{"Cops70", line("+COPS: 0,0,\"" + rep('B', 70) + "\""), {"OPERATOR_NAME \"" + rep('B', 16) + "\""}},
        ParseCase{"Cops71", line("+COPS: 0,0,\"" + rep('B', 71) + "\"") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"CopsWithoutZero", line("+COPS: 0,1,\"Net\"") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"Binp", line("+BINP: \"5551234\""), {"BINP \"5551234\""}},
        ParseCase{"Clcc", line("+CLCC: 1,0,0,0,0"), {"CLCC idx 1 inc 0 status 0 mpty 0"}},
        ParseCase{"ClccNumber", line("+CLCC: 1,1,4,0,1,\"123\",129"),
                  {"CLCC idx 1 inc 1 status 4 mpty 1 number 123"}},
        ParseCase{"ClccEmptyNumber", line("+CLCC: 2,0,0,0,0,\"\",129"), {"CLCC idx 2 inc 0 status 0 mpty 0 number "}},
        ParseCase{"ClccFourValues", line("+CLCC: 1,0,0,0") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"Cnum", line("+CNUM: ,\"5551234\",129,,4") + line("+CNUM: ,\"\",129,,5"),
                  {"CNUM service 4 \"5551234\"", "CNUM service 5 \"\""}},
        ParseCase{"CnumService6", line("+CNUM: ,\"5551234\",129,,6") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"CgmiQuoted", line("+CGMI: \"Apple Inc.\""), {"CGMI \"Apple Inc.\""}},
        ParseCase{"CgmiPlain", line("+CGMI: Apple Inc."), {"CGMI \"Apple Inc.\""}},
        ParseCase{"Cgmi255", line("+CGMI: \"" + rep('m', 255) + "\""), {"CGMI \"" + rep('m', 255) + "\""}},
        ParseCase{"Cgmi256", line("+CGMI: \"" + rep('m', 256) + "\""), {"CGMI \"" + rep('m', 255) + "\""}},
        ParseCase{"Cgmm257Plain", line("+CGMM: " + rep('m', 257)) + kAfter, {"CGMM \"" + rep('m', 255) + "\"",
                                                                              "RING_INDICATION 0"}},
        ParseCase{"CgsnQuoted", line("+CGSN: \"" + rep('7', 32) + "\""), {"CGSN \"" + rep('7', 31) + "\""}},
        ParseCase{"CgsnPlain", line("+CGSN: 35" + rep('8', 13)), {"CGSN \"35" + rep('8', 13) + "\""}},
        ParseCase{"Xapl", line("+XAPL=iPhone,6"), {"XAPL 6"}},
        ParseCase{"VendorId", line(" + QXCMD = 5"), {"V460 5 \"\""}},
        ParseCase{"VendorText11", line(" + QXCMD = 7, \"" + rep('t', 11) + "\""), {"V460 7 \"" + rep('t', 11) + "\""}},
        ParseCase{"VendorText12", line(" + QXCMD = 7, \"" + rep('t', 12) + "\""), {"V460 7 \"" + rep('t', 11) + "\""}},
        ParseCase{"VendorText4000", line(" + QXCMD = 7, \"" + rep('t', 4000) + "\""),
                  {"V460 7 \"" + rep('t', 11) + "\""}},
        ParseCase{"VendorMissingEnd", line(" + QXCMD = 7, \"ab\"x") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"UnknownSkipped", line("+FOO: 1") + kAfter, {"RING_INDICATION 0"}},
        ParseCase{"SeveralInOneRead", line("+CIEV: 1,1") + line("RING") + line("+VGS: 1"),
                  {"IND type 3 value 1", "RING_INDICATION 0", "SPK 1"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each answer needs a new "ATD", because the one before completed it; cmd 16 in the result is that
// command. Only "+CME ERROR" carries a number, so 30 gives type 7 with cme 30.
TEST_F(HfAtTest, FinalAnswersAreReportedWithTheirTypeAndCommand) {
  slc_up();
  const std::pair<std::string, std::string> answers[] = {
      {"OK", "type 0 cme 0"},          {"ERROR", "type 1 cme 0"},     {"+CME ERROR: 30", "type 7 cme 30"},
      {"NO CARRIER", "type 2 cme 0"},  {"BUSY", "type 3 cme 0"},      {"NO ANSWER", "type 4 cme 0"},
      {"DELAYED", "type 5 cme 0"},     {"BLACKLISTED", "type 6 cme 0"},
  };
  for (const auto &[answer, result] : answers) {
    api(BTA_HF_CLIENT_AT_CMD_ATD, 0, 0, "123");
    writes();
    feed(line(answer));
    EXPECT_EQ(events(), Lines{"AT_RESULT " + result + " cmd 16"}) << answer;
  }
}

// The data events must come before the result, and the final "OK" must leave nothing outstanding.
// "AT+CLCC" shows that several data lines may precede one "OK".
TEST_F(HfAtTest, AnswersThatCarryTheirOkCompleteTheCommand) {
  slc_up();
  struct {
    tBTA_HF_CLIENT_API_CMD cmd;
    std::string answer;
    Lines events;
  } cases[] = {
      {BTA_HF_CLIENT_AT_CMD_BINP, line("+BINP: \"123\"") + line("OK"), {"BINP \"123\"", "AT_RESULT type 0 cme 0 cmd 26"}},
      {BTA_HF_CLIENT_AT_CMD_COPS, line("+COPS: 0,0,\"Net\"") + line("OK"),
       {"OPERATOR_NAME \"Net\"", "AT_RESULT type 0 cme 0 cmd 11"}},
      {BTA_HF_CLIENT_AT_CMD_CLCC, line("+CLCC: 1,0,0,0,0,\"123\",129") + line("+CLCC: 2,1,5,0,0") + line("OK"),
       {"CLCC idx 1 inc 0 status 0 mpty 0 number 123", "CLCC idx 2 inc 1 status 5 mpty 0",
        "AT_RESULT type 0 cme 0 cmd 12"}},
      {BTA_HF_CLIENT_AT_CMD_CNUM, line("+CNUM: ,\"5551234\",129,,4") + line("OK"),
       {"CNUM service 4 \"5551234\"", "AT_RESULT type 0 cme 0 cmd 24"}},
  };
  for (const auto &c : cases) {
    // The 1 is the argument for "AT+BINP"; the other commands in the table are sent without one.
    api(c.cmd, 1);
    writes();
    feed(c.answer);
    EXPECT_EQ(events(), c.events) << c.answer;
    EXPECT_EQ(cb().at_cb.current_cmd, BTA_HF_CLIENT_AT_NONE);
  }
}

// The map of the phone's indicators, whichever its order.
TEST_F(HfAtTest, IndicatorsMapInThePhonesOrder) {
  run([] { bta_hf_client_slc_seq(&cb(), false); });
  feed(line("+BRSF: 0") + line("OK"));
  // Service now comes first and callheld second, with an unknown name in eighth place. The parser
  // must go by name, since a fixed position would report the wrong types.
  feed(line("+CIND: (\"service\",(0,1)),(\"callheld\",(0-2)),(\"call\",(0,1)),(\"battchg\",(0-5)),"
            "(\"callsetup\",(0-3)),(\"roam\",(0,1)),(\"signal\",(0-5)),(\"unknown\",(0,9))") +
       line("OK"));
  events();
  // Each value takes the type of the name at its position: the fourth, 5, is battchg and gives
  // type 0. The eighth, 9, belongs to the unknown name and gives no event.
  feed(line("+CIND: 0,1,1,5,2,1,3,9") + line("OK"));
  EXPECT_EQ(events(), (Lines{"IND type 2 value 0", "IND type 6 value 1", "IND type 3 value 1", "IND type 0 value 5",
                             "IND type 5 value 2", "IND type 4 value 1", "IND type 1 value 3"}));
  EXPECT_FALSE(cb().at_cb.service_on);
  // Holds the zero-based position of service in the phone's list; with kCindList it is 2.
  EXPECT_EQ(cb().at_cb.service_index, 0);
  writes();
  feed(line("OK"));  // AT+CMER: the sequence is complete
  // The seven known names fill the first seven places, and the unknown eighth gets a 0.
  EXPECT_EQ(writes(), Lines{"AT+BIA=1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0\r"});
  // Ten commands remain here, "AT+BIA" included, because "AT+COPS?" and "AT+CNUM" are left out
  // without service. Twelve answers are enough to get through them all.
  for (int i = 0; i < 12; ++i) feed(line("OK"));
  events();
  Lines all = writes();
  EXPECT_EQ(std::count(all.begin(), all.end(), "AT+COPS?\r"), 0) << "no service";
  EXPECT_EQ(std::count(all.begin(), all.end(), "AT+CNUM\r"), 0) << "no service";
  // Number 1 is service in this phone's order. Number 8 is the unknown indicator, so it changes
  // nothing.
  feed(line("+CIEV: 1,1") + line("+CIEV: 8,1"));
  EXPECT_EQ(events(), Lines{"IND type 2 value 1"});
}

TEST_F(HfAtTest, IndicatorListWidths) {
  run([] { bta_hf_client_slc_seq(&cb(), false); });
  feed(line("+BRSF: 0") + line("OK"));
  writes();
  feed(line("+CIND: (\"" + rep('n', 128) + "\",(0,1)),(\"call\",(0,1))") + line("OK"));
  // The long name is unknown but keeps its place, so "call" maps to index 1 with type 3.
  EXPECT_EQ(cb().at_cb.indicator_lookup[1], 3) << "a 128-character name is read";
  // The reset clears the map left by the first half. The outstanding command is then set by hand,
  // so that the second list arrives as an answer to the query.
  run([] { bta_hf_client_at_reset(&cb()); cb().at_cb.current_cmd = BTA_HF_CLIENT_AT_CIND; });
  feed(line("+CIND: (\"" + rep('n', 129) + "\",(0,1)),(\"call\",(0,1))") + line("OK"));
  EXPECT_EQ(cb().at_cb.indicator_lookup[1], -1) << "129 characters: malformed, skipped";
}

// Each accepted value sets its bit as it is read. For "(0, 1)" the 0 is kept as 0x01 although the
// rest is refused, and parsing goes on at the next line.
TEST_F(HfAtTest, CallHoldList) {
  run([] { cb().svc_conn = true; });
  feed(line("+CHLD: (0,1,1x,2,2x,3,4)"));
  EXPECT_EQ(cb().chld_features, 0x7F);
  run([] { cb().chld_features = 0; });
  feed(line("+CHLD: (0, 1)") + kAfter);
  EXPECT_EQ(events(), Lines{"RING_INDICATION 0"}) << "a space after a comma is malformed";
  EXPECT_EQ(cb().chld_features, 0x01);
}

// Feature value 1 lacks bit 0x0200, so the codec is settled at once and reported as an audio
// state. The value 512 is that bit alone, so nothing is reported yet.
TEST_F(HfAtTest, BrsfWithoutCodecNegotiationChoosesCvsd) {
  run([] { cb().svc_conn = true; });
  feed(line("+BRSF: 1"));
  EXPECT_EQ(events(), Lines{"audio state 0 0 3"});
  feed(line("+BRSF: 512"));
  EXPECT_EQ(events(), Lines{});
  EXPECT_EQ(cb().peer_features, 512);
}

// Codec 2 is answered with the list of supported codecs, "AT+BAC=1", and not with a confirmation;
// codec 1 is confirmed. The "OK" between them is needed, or "AT+BCS=1" would wait in the queue.
TEST_F(HfAtTest, CodecSelectionAcceptsOnlyCvsd) {
  slc_up(0x0200);
  feed(line("+BCS: 2"));
  EXPECT_EQ(writes(), Lines{"AT+BAC=1\r"});
  feed(line("OK"));
  feed(line("+BCS: 1"));
  EXPECT_EQ(writes(), Lines{"AT+BCS=1\r"});
  feed(line("OK"));
}

// Unlike the unknown "+FOO: 1" in the table, this text does not start with a line end, so the
// parser has no framed line to skip.
TEST_F(HfAtTest, InputThatCannotBeSkippedCloses) {
  slc_up();
  feed("garbage\r\n");
  EXPECT_TRUE(closed());
}

// ---- Reassembly --------------------------------------------------------------

TEST_F(HfAtTest, AResponseIsParsedOnlyOnceItsLineEndArrives) {
  slc_up();
  // The number could still grow or be followed by a value, so nothing may be reported yet. A
  // carriage return alone is not enough either; the line feed must follow.
  feed("\r\n+CIEV: 1");
  EXPECT_EQ(events(), Lines{});
  feed(",1\r");
  EXPECT_EQ(events(), Lines{});
  // The explicit length keeps the NUL after the line feed, which a plain literal would lose.
  feed(std::string("\n\0", 2));
  EXPECT_EQ(events(), Lines{"IND type 3 value 1"});
}

TEST_F(HfAtTest, NulBytesAreRemoved) {
  slc_up();
  // The length of 15 takes in the literal's own terminating NUL, so NUL bytes occur inside the
  // name, before the line end and after it.
  feed(std::string("\r\n+VG\0S: 1\0\0\r\n", 15));
  EXPECT_EQ(events(), Lines{"SPK 1"});
}

// 5000 bytes with no line end to cut at cannot be recovered, so the connection is ended. The fill
// level must stay within the buffer even then.
TEST_F(HfAtTest, ALongLineWithoutLineEndCloses) {
  slc_up();
  feed("\r\n+CGMI: " + rep('x', 5000));
  EXPECT_TRUE(closed());
  EXPECT_LE(cb().at_cb.offset, static_cast<uint32_t>(BTA_HF_CLIENT_AT_MAX_LEN));
}

TEST_F(HfAtTest, AnOverrunKeepsEveryCompleteLine) {
  slc_up();
  // 3000 bytes of complete lines and the start of one more, then a chunk
  // that overruns the buffer twice over.
  std::string first;
  // Counts the volume lines sent. The value is taken modulo 16 because a volume of 16 or more
  // would be dropped and upset the count.
  int vgs = 0;
  while (first.size() < 3000) first += line("+VGS: " + std::to_string(vgs++ % 16));
  // Because the data ends inside a line, even the complete lines before it are held back, and no
  // event appears yet.
  first += "\r\n+VGM: ";
  feed(first);
  EXPECT_EQ(events(), Lines{});
  // Completes the "+VGM: " left open by the first chunk, so "MIC 4" proves that a line split
  // across the overrun is joined correctly.
  std::string second = "4\r\n";
  int rings = 0;
  while (second.size() < 6000) {
    second += line("RING");
    ++rings;
  }
  // Leaves one more line open, so a rest must be kept after the recovery.
  second += "\r\n+VGM: 5";
  feed(second);
  // What follows the buffer in the block is intact.
  EXPECT_EQ(cb().at_cb.current_cmd, BTA_HF_CLIENT_AT_NONE);
  EXPECT_EQ(cb().at_cb.queued, nullptr);
  // The value from slc_up, where service is third in the list. A write past the end of the buffer
  // could have changed it.
  EXPECT_EQ(cb().at_cb.service_index, 2);
  Lines ev = events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "MIC 4"), 1);
  // Each volume line must be reported exactly once, neither lost nor repeated.
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string &l) { return l.rfind("SPK", 0) == 0; }), vgs);
  EXPECT_LE(cb().at_cb.offset, static_cast<uint32_t>(BTA_HF_CLIENT_AT_MAX_LEN));
  // The kept rest is parsed once the last line ends.
  feed("\r\n");
  Lines last = events();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "MIC 5");
  // The rings may be split between the two batches, depending on where the buffer was cut, so only
  // their sum is fixed.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "RING_INDICATION 0") +
                std::count(last.begin(), last.end(), "RING_INDICATION 0"),
            rings);
  EXPECT_FALSE(closed());
}

// ---- The read loop -----------------------------------------------------------

TEST_F(HfAtTest, AReportedLineStatusIsClearedAndTheDataRead) {
  slc_up();
  {
    // The lock lives in its own block and is released before run, because the wrapped port calls
    // take the same mutex.
    std::lock_guard<std::mutex> lock(g_port_mu);
    g_port.line_status = 0x02;  // an overrun
    // The first read fails and delivers nothing. After the clear the loop must read again, or the
    // indicator event would be missed.
    g_port.reads = {{PORT_LINE_ERR, ""}, {PORT_SUCCESS, line("+CIEV: 1,1")}};
  }
  run([] {
    tBTA_HF_CLIENT_DATA m = message(BTA_HF_CLIENT_RFC_DATA_EVT, 1);
    bta_hf_client_rfc_data(&m);
  });
  EXPECT_EQ(events(), Lines{"IND type 3 value 1"});
  std::lock_guard<std::mutex> lock(g_port_mu);
  EXPECT_EQ(g_port.clears, 1);
}

// The failed bit survives the clear, so the second read fails as well. The loop then gives up
// without a second clear and leaves the "RING" unread.
TEST_F(HfAtTest, AFailedPortEndsTheReadAfterOneClear) {
  slc_up();
  {
    std::lock_guard<std::mutex> lock(g_port_mu);
    g_port.line_status = PORT_LINE_STATUS_FAILED;
    g_port.reads = {{PORT_LINE_ERR, ""}, {PORT_LINE_ERR, ""}, {PORT_SUCCESS, line("RING")}};
  }
  run([] {
    tBTA_HF_CLIENT_DATA m = message(BTA_HF_CLIENT_RFC_DATA_EVT, 1);
    bta_hf_client_rfc_data(&m);
  });
  EXPECT_EQ(events(), Lines{});
  std::lock_guard<std::mutex> lock(g_port_mu);
  EXPECT_EQ(g_port.clears, 1);
  EXPECT_EQ(g_port.reads.size(), 1u) << "the read ended";
  g_port.reads.clear();
}

TEST_F(HfAtTest, ReadsGoOnWhileEachFillsTheBuffer) {
  slc_up();
  std::string big;
  while (big.size() < 600) big += line("RING");
  // Each framed "RING" is 8 bytes, so big is 600 bytes. The first part fills a 512-byte read with
  // 64 lines, and the remaining 88 bytes hold 11.
  const std::string first = big.substr(0, 512), rest = big.substr(512);
  {
    std::lock_guard<std::mutex> lock(g_port_mu);
    g_port.reads = {{PORT_SUCCESS, first}, {PORT_SUCCESS, rest}, {PORT_SUCCESS, line("RING")}};
  }
  run([] {
    tBTA_HF_CLIENT_DATA m = message(BTA_HF_CLIENT_RFC_DATA_EVT, 1);
    bta_hf_client_rfc_data(&m);
  });
  Lines ev = events();
  // 600 divided by 8 gives 75 events. The extra "RING" in the third entry must not be among them,
  // because the 88-byte read already ended the loop.
  EXPECT_EQ(ev.size(), big.size() / line("RING").size());
  std::lock_guard<std::mutex> lock(g_port_mu);
  EXPECT_EQ(g_port.reads.size(), 1u) << "a short read ends the loop";
  g_port.reads.clear();
}

}  // namespace
}  // namespace hftest
