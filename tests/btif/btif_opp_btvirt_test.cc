// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// Object push through its "opp" interface between two whole stacks on
// btvirt, each in a process of its own and started as the product starts
// them (through the top HAL table, bonded first with ssp_reply): A pushes a
// file of several packets to B, whose user allows it or refuses it through
// confirm_download; a push queued behind a failed connection is skipped;
// with a third stack, two devices push to B at once.
// Both sides' callback tables keep their calls as note lines, each made on
// the BTIF task. Each case ends with the interfaces cleaned up, no link
// left and every pool back at its baseline; every log passes tshark.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bluetooth.h"
#include "bt_adapter.h"
#include "bt_opp.h"
#include "btif_dm.h"
#include "bta_hf_client_int.h"
#include "bta_opp_api.h"
#include "bta_ops_int.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "btvirt_peer.h"
#include "gki_task_kit.h"
#include "hf_hal_calls.h"
#include "obx_api.h"
#include "obx_packets.h"
#include "obx_test_server.h"
#include "opp_hal_calls.h"
#include "stack_clock.h"
#include "stack_host.h"
#include "stack_notes.h"
#include "sdp_api.h"
#include "sdp_search_calls.h"
#include "stack_pair.h"
#include "temp_dir.h"
#include "top_table_calls.h"
#include "top_table_fixture.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;


QXTEST_STACK_CALL(opp_device_class) {
  const uint8_t *p = BTM_ReadDeviceClass();
  return p != nullptr ? Bytes(p, p + 3) : Bytes{};
}

// The server's record without its L2CAP PSM: a client finds only the
// RFCOMM channel.
QXTEST_STACK_CALL(opp_server_psm) {
  return Bytes{static_cast<uint8_t>(bta_ops_cb.psm), static_cast<uint8_t>(bta_ops_cb.psm >> 8)};
}
QXTEST_STACK_CALL(opp_drop_psm) { return Bytes{SDP_DeleteAttribute(bta_ops_cb.sdp_handle, 0x0200)}; }

// The client module's card pull, called as an application of the module
// would: addr(6) receive folder...
QXTEST_STACK_CALL(opc_pull_card) {
  if (args.size() < 6) return Bytes{};
  const std::string folder(args.begin() + 6, args.end());
  BTA_OpcPullCard(args.data(), folder.c_str());
  return Bytes{1};
}

// The modules re-enabled with the test's own callbacks in place of the
// HAL's, as an application of the module API would use them. Their events
// are noted as "opc <event>[ <status> <name>]" and "ops <event>", an access
// request as "ops access <oper> <name>"; the server allows every pull with
// its card and allows or refuses a push.
struct OwnModules {
  std::string card, push_path;
  bool push_allowed = false;
};
OwnModules g_own;

void own_opc_cb(tBTA_OPC_EVT event, tBTA_OPC *p) {
  std::string line = "opc " + std::to_string(event);
  if (event == BTA_OPC_OBJECT_EVT || event == BTA_OPC_OBJECT_PSHD_EVT)
    line += " " + std::to_string(p->object.status) + " " + (p->object.p_name != nullptr ? p->object.p_name : "-");
  if (event == BTA_OPC_CLOSE_EVT) line += " " + std::to_string(p->status);
  if (event != BTA_OPC_PROGRESS_EVT) note(line);
}
void own_ops_cb(tBTA_OPS_EVT event, tBTA_OPS *p) {
  if (event == BTA_OPS_PROGRESS_EVT) return;
  if (event != BTA_OPS_ACCESS_EVT) {
    note("ops " + std::to_string(event));
    return;
  }
  note("ops access " + std::to_string(p->access.oper) + " " + (p->access.p_name != nullptr ? p->access.p_name : "-"));
  if (p->access.oper == BTA_OP_OPER_PULL) {
    BTA_OpsAccessRsp(BTA_OP_OPER_PULL, BTA_OP_ACCESS_ALLOW, g_own.card.c_str());
  } else {
    BTA_OpsAccessRsp(BTA_OP_OPER_PUSH, g_own.push_allowed ? BTA_OP_ACCESS_ALLOW : BTA_OP_ACCESS_FORBID,
                     g_own.push_path.c_str());
  }
}
// push_allowed(1) card_len(1) card push_path...
QXTEST_STACK_CALL(ops_own) {
  if (args.size() < 2 || args.size() < 2u + args[1]) return Bytes{};
  g_own.push_allowed = args[0] != 0;
  g_own.card.assign(args.begin() + 2, args.begin() + 2 + args[1]);
  g_own.push_path.assign(args.begin() + 2 + args[1], args.end());
  BTA_OpsDisable();
  BTA_OpsEnable(0x12, BTA_OP_ANY_MASK, "Object Push", own_ops_cb, false, 0);
  return Bytes{1};
}
// The HAL's server let go, for a server of the test's own in its place.
QXTEST_STACK_CALL(ops_off) {
  BTA_OpsDisable();
  return Bytes{1};
}
// single_op(1)
QXTEST_STACK_CALL(opc_own) {
  BTA_OpcDisable();
  BTA_OpcEnable(0x12, own_opc_cb, args.at(0) != 0, false, 0);
  return Bytes{1};
}
// addr(6) send_len(1) send receive_folder...
QXTEST_STACK_CALL(opc_exch_card) {
  if (args.size() < 7 || args.size() < 7u + args[6]) return Bytes{};
  const std::string send(args.begin() + 7, args.begin() + 7 + args[6]);
  const std::string folder(args.begin() + 7 + args[6], args.end());
  BTA_OpcExchCard(args.data(), send.c_str(), folder.c_str());
  return Bytes{1};
}
QXTEST_STACK_CALL(opc_close) {
  BTA_OpcClose();
  return Bytes{1};
}

// An OBEX client of the test's in the peer, pushing objects under names
// of the test's own (raw Name headers): "np connect <rsp>", "np put <rsp>",
// "np closed" (codes without the final bit, in decimal).
obx_handle_t g_np = OBX_HANDLE_NULL;
void np_cb(obx_handle_t, uint8_t event, uint8_t rsp, obx_evt_param_t, obx_packet_t *p_pkt) {
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  if (event == OBX_CONNECT_RSP_EVT) {
    note("np connect " + std::to_string(rsp));
  } else if (event == OBX_PUT_RSP_EVT) {
    note("np put " + std::to_string(rsp));
  } else if (event == OBX_CLOSE_IND_EVT) {
    g_np = OBX_HANDLE_NULL;
    note("np closed");
  }
}
// addr(6) psm(2, low byte first) -> status(1)
QXTEST_STACK_CALL(np_connect) {
  if (args.size() < 8) return Bytes{};
  uint16_t psm = static_cast<uint16_t>(args[6] | args[7] << 8);
  obx_status_t st = OBX_AllocSession(nullptr, 0, &psm, np_cb, &g_np);
  if (st != OBX_STATUS_OK) return Bytes{st};
  BTM_SetSecurityLevel(true, "np", 60, 0x12, psm, BTM_SEC_PROTO_L2CAP, 0);
  obx_packet_t *p = OBX_HdrInit(OBX_HANDLE_NULL, 255);
  st = p != nullptr ? OBX_CreateSession(args.data(), OBX_MAX_MTU, false, 0, g_np, p) : OBX_STATUS_NO_RESOURCES;
  return Bytes{st};
}
// header bytes... -> status(1): one final PUT of those headers and a body
QXTEST_STACK_CALL(np_put) {
  obx_packet_t *p = OBX_HdrInit(g_np, OBX_HandleToMtu(g_np));
  if (p == nullptr || args.size() > p->layer_specific) {
    if (p != nullptr) GKI_freebuf(p);
    return Bytes{OBX_STATUS_NO_RESOURCES};
  }
  memcpy(reinterpret_cast<uint8_t *>(p + 1) + p->offset + p->len, args.data(), args.size());
  p->len = static_cast<uint16_t>(p->len + args.size());
  p->layer_specific = static_cast<uint16_t>(p->layer_specific - args.size());
  static const uint8_t kBody[] = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  OBX_AddBodyHdr(p, kBody, sizeof kBody - 1, true);
  return Bytes{OBX_PutReq(g_np, true, p)};
}
QXTEST_STACK_CALL(np_disconnect) { return Bytes{OBX_DisconnectReq(g_np, nullptr)}; }

// The hands-free unit's connection to a phone, then a push to the same
// phone, made together so that the push waits in the connect queue behind
// the connection: addr(6) path... -> (connect status, start_upload status).
// The unit's service is up first (its enable handled on the stack task and
// then on the BTIF task): a connection asked before that does not wait in
// the queue.
QXTEST_PRODUCT_CALL(opp_upload_behind_hfc) {
  if (args.size() < 6) return Bytes{};
  const std::string path(args.begin() + 6, args.end());
  uint32_t record = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       record == 0 && std::chrono::steady_clock::now() < until;) {
    if (!run_on_stack([&] { record = bta_hf_client_cb_arr.sdp_handle; })) return Bytes{};
    if (record == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  hal_sync_btif();
  const int hf = hfc()->connect(args.data());
  const int up = opp_hal::opp()->start_upload(path.c_str(), args.data());
  return Bytes{static_cast<uint8_t>(hf), static_cast<uint8_t>(up)};
}

PoolUse g_pool_mark{};
QXTEST_STACK_CALL(opp_pools_mark) {
  g_pool_mark = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(opp_pools_back) { return Bytes{pools_in_use() == g_pool_mark}; }

// ---- The test's side ---------------------------------------------------

StackHost::Options opp_options() {
  StackHost::Options o;
  o.through_top_table = true;
  // Sniff Mode and Switch Role, which btvirt refuses: the links stay as
  // they are.
  o.allowed_unknown = {0x080D, 0x040F, 0x0000, 0x0803, 0x080B};
  return o;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class OppOverBtvirt : public TopTableFixture {
 protected:
  explicit OppOverBtvirt(size_t stacks = 2) : TopTableFixture(stacks) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_group(opp_options(), "opp_pools_mark"));
    // Each stack under a name of its own, which its peers read when they
    // pair.
    for (size_t i = 0; i < group_.size(); ++i) {
      const std::string name = device_name(i);
      ASSERT_EQ(top(i).set_adapter_property(BT_PROPERTY_BDNAME, Bytes(name.begin(), name.end())), 0);
    }
    ASSERT_NO_FATAL_FAILURE(before_links());
    for (size_t i = 0; i < group_.size(); ++i) {
      ASSERT_EQ(top(i).opp_init(), 0);
      ASSERT_TRUE(noted(at(i), "enable", 1)) << notes(at(i));
    }
    // B pages and bonds each other stack: btvirt pairs a controller a
    // second time only when it starts that pairing too.
    for (size_t i = 0; i < group_.size(); ++i) {
      if (i != 1) {
        ASSERT_NO_FATAL_FAILURE(bond(1, i));
      }
    }
    if (group_.size() > 2) {
      ASSERT_NO_FATAL_FAILURE(drop_links());
    }
  }
  // Every link between the stacks let go and down on both sides.
  void drop_links() {
    for (size_t i = 0; i < group_.size(); ++i)
      for (size_t j = 0; j < group_.size(); ++j)
        if (i != j) at(i).call("l2u_drop_idle", addr_bytes(at(j).address()));
    for (size_t i = 0; i < group_.size(); ++i) wait_no_links(i);
  }
  // Runs once the stacks are up, before any of them links.
  virtual void before_links() {}
  static std::string device_name(size_t i) { return std::string("Opp device ") + static_cast<char>('A' + i); }
  // The access request B's user gets for a push of `name` from stack i.
  std::string access_line(const std::string &name, size_t i) {
    return "access " + name + " - " + device_name(i) + " " + at(i).address_text();
  }

  void TearDown() override {
    // OBEX on the server's PSM decoded as such: tshark then knows which of
    // its OBEX marks are its own mispairings (where the two sides' channel
    // ids differ, as the server's do with two devices).
    std::vector<std::string> decode_as;
    if (!HasFatalFailure() && tops_.size() == group_.size()) {
      const Bytes psm = b().call("opp_server_psm").value_or(Bytes{});
      if (psm.size() == 2) {
        char rule[48];
        snprintf(rule, sizeof rule, "btl2cap.psm==0x%04x,obex", psm[0] | psm[1] << 8);
        decode_as.push_back(rule);
      }
      for (size_t i = 0; i < group_.size(); ++i) top(i).opp_cleanup();
      // Every callback came on the BTIF task.
      for (size_t i = 0; i < group_.size(); ++i) {
        const std::string all = notes(at(i));
        EXPECT_EQ(all.find("off the BTIF task"), std::string::npos) << at(i).address_text() << ":\n" << all;
      }
    }
    end_group("opp_pools_back", decode_as);
  }

  TempDir dir_;
};

bool holds(const Bytes &hay, const Bytes &needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A reads B's record over the air: Object Push class and profile version
// 1.2, the L2CAP PSM, one supported format (any object); B lists 0x1105
// in its extended inquiry response and has the Object Transfer bit in its
// class.
TEST_F(OppOverBtvirt, TheServerRecordReadOverTheAir) {
  Bytes args = addr_bytes(b().address());
  args.insert(args.end(), {0x05, 0x11});
  ASSERT_EQ(a().call("search_start", args), Bytes{1});
  Bytes r;
  for (auto until = std::chrono::steady_clock::now() + 30s; r.empty() && std::chrono::steady_clock::now() < until;) {
    r = a().call("search_result").value_or(Bytes{});
    if (r.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(r.size(), 2u) << "the search did not end";
  EXPECT_EQ(r[0] | r[1] << 8, 0);
  EXPECT_TRUE(holds(r, {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x05})) << hex(r);
  EXPECT_TRUE(holds(r, {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x05, 0x09, 0x01, 0x02})) << hex(r);
  EXPECT_TRUE(holds(r, {0x09, 0x03, 0x03, 0x35, 0x02, 0x08, 0xFF})) << hex(r);
  const Bytes psm_attr{0x09, 0x02, 0x00, 0x09};
  auto at = std::search(r.begin(), r.end(), psm_attr.begin(), psm_attr.end());
  ASSERT_NE(at, r.end()) << hex(r);
  ASSERT_GE(r.end() - at, 6);
  EXPECT_EQ(at[5] & 0x01, 1) << "an odd PSM";

  // The class of device, most significant byte first: Object Transfer is
  // bit 20.
  const Bytes cod = b().call("opp_device_class").value_or(Bytes{});
  ASSERT_EQ(cod.size(), 3u);
  EXPECT_NE(cod[0] & 0x10, 0) << hex(cod);
  const auto eirs = tshark_fields(b().btsnoop_path(), "bthci_cmd.opcode == 0x0c52", {"btcommon.eir_ad.entry.uuid_16"});
  ASSERT_FALSE(eirs.empty());
  EXPECT_NE(eirs.back()[0].find("0x1105"), std::string::npos) << "the response last written: " << eirs.back()[0];
}

// A pushes a file of several packets; B's user allows it: the file B wrote
// is the one A sent, and each side saw its states, progress and result.
TEST_F(OppOverBtvirt, PushOfSeveralPacketsAllowedByThePeer) {
  std::string content;
  for (int i = 0; i < 30000; ++i) content.push_back(static_cast<char>('A' + i % 23));
  const std::string sent = dir_.write("a/card.vcf", content);
  const std::string received = dir_.file("b-card.vcf");
  ASSERT_EQ(top(0).opp_upload(at(1).address(), sent), 0);
  ASSERT_TRUE(noted(b(), access_line("card.vcf", 0), 1)) << notes(b());
  EXPECT_TRUE(noted(b(), "state 6 " + a().address_text(), 1)) << notes(b());
  // While the push runs another is refused, and an answer that is neither
  // allow nor refuse is not taken: the allow that follows still counts.
  EXPECT_EQ(top(0).opp_upload(at(1).address(), sent), BT_STATUS_BUSY);
  EXPECT_EQ(top(1).opp_confirm(2, received), BT_STATUS_PARM_INVALID);
  ASSERT_EQ(top(1).opp_confirm(0, received), 0);
  ASSERT_TRUE(noted(b(), "result 0 0", 1)) << notes(b());
  ASSERT_TRUE(noted(a(), "result 2 0", 1)) << notes(a());
  EXPECT_EQ(read_file(received), content);
  EXPECT_EQ(count(a(), "state 1 " + b().address_text()), 1) << notes(a());
  EXPECT_EQ(count(a(), "state 2"), 1) << notes(a());
  const std::string a_notes = notes(a());
  const std::string b_notes = notes(b());
  EXPECT_NE(a_notes.find("progress 2 "), std::string::npos) << a_notes;
  EXPECT_NE(b_notes.find("progress 1 "), std::string::npos) << b_notes;
  // Over L2CAP (the record's PSM) in enhanced retransmission mode, asked
  // and answered on both sides, OBEX decoded in both logs.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(at(i).address_text());
    EXPECT_FALSE(tshark_fields(at(i).btsnoop_path(), "obex && !btrfcomm", {"frame.number"}).empty())
        << "OBEX over L2CAP";
    for (const char *cmd : {"btl2cap.cmd_code == 0x04", "btl2cap.cmd_code == 0x05"}) {
      const auto modes = tshark_fields(at(i).btsnoop_path(), std::string(cmd) + " && btl2cap.retransmissionmode",
                                       {"btl2cap.retransmissionmode"});
      EXPECT_EQ(modes, (std::vector<std::vector<std::string>>(2, {"0x03"}))) << cmd;
    }
    EXPECT_FALSE(tshark_fields(at(i).btsnoop_path(), "obex && btl2cap.control_type == 0", {"frame.number"}).empty())
        << "OBEX in I-frames";
  }
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(a(), "state 0", 1)) << notes(a());
  EXPECT_TRUE(noted(b(), "state 4 " + a().address_text(), 1)) << notes(b());
}

// Against a record without the PSM the push goes over RFCOMM.
TEST_F(OppOverBtvirt, PushOverRfcommWhenTheRecordHasNoPsm) {
  ASSERT_EQ(b().call("opp_drop_psm"), Bytes{1});
  std::string content;
  for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>('a' + i % 17));
  const std::string sent = dir_.write("a/big.vcf", content);
  const std::string received = dir_.file("b-big.vcf");
  ASSERT_EQ(top(0).opp_upload(at(1).address(), sent), 0);
  ASSERT_TRUE(noted(b(), access_line("big.vcf", 0), 1)) << notes(b());
  ASSERT_EQ(top(1).opp_confirm(0, received), 0);
  ASSERT_TRUE(noted(a(), "result 2 0", 1)) << notes(a());
  EXPECT_EQ(read_file(received), content);
  const auto rfcomm = tshark_fields(a().btsnoop_path(), "btrfcomm && obex", {"frame.number"});
  EXPECT_FALSE(rfcomm.empty()) << "OBEX over RFCOMM in A's log";
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(a(), "state 0", 1)) << notes(a());
}

// A pulls B's card through the client module: B's HAL refuses the pull at
// once (0x41) without asking its user, and A keeps no file.
TEST_F(OppOverBtvirt, ACardPullIsRefusedAtOnceByThePeersHal) {
  const std::string folder = dir_.file("pulled");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  Bytes args = addr_bytes(b().address());
  args.insert(args.end(), folder.begin(), folder.end());
  ASSERT_EQ(a().call("opc_pull_card", args), Bytes{1});
  std::vector<std::vector<std::string>> refused;
  for (auto until = std::chrono::steady_clock::now() + 30s; refused.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    refused = tshark_fields(a().btsnoop_path(), "obex.resp_code == 0x41", {"frame.number"});
  }
  EXPECT_EQ(refused.size(), 1u) << "the GET answered 0x41 once";
  EXPECT_TRUE(noted(b(), "state 6 " + a().address_text(), 1)) << notes(b());
  EXPECT_EQ(notes(b()).find("access"), std::string::npos) << "B's user was asked: " << notes(b());
  EXPECT_TRUE(noted(a(), "state 2", 1)) << notes(a());
  EXPECT_EQ(tree_of(folder), (std::map<std::string, std::string>{})) << "nothing pulled";
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(a(), "state 0", 1)) << notes(a());
}

// With the modules' own callbacks: B's server allows the pull, and A's
// client, enabled for single operations, stores B's card in the receive
// folder and closes the session after that one object.
TEST_F(OppOverBtvirt, ACardPullAllowedIsStoredAndASingleOperationClosesTheSession) {
  const std::string card = dir_.write("b/me.vcf", "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Peer\r\nEND:VCARD\r\n");
  const std::string folder = dir_.file("pulled");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  Bytes own = {0, static_cast<uint8_t>(card.size())};
  own.insert(own.end(), card.begin(), card.end());
  ASSERT_EQ(b().call("ops_own", own), Bytes{1});
  ASSERT_EQ(a().call("opc_own", {1}), Bytes{1});
  Bytes args = addr_bytes(b().address());
  args.insert(args.end(), folder.begin(), folder.end());
  ASSERT_EQ(a().call("opc_pull_card", args), Bytes{1});
  ASSERT_TRUE(noted(a(), "opc 3 0 " + folder + "/me.vcf", 1)) << notes(a());
  ASSERT_TRUE(noted(a(), "opc 5 0", 1)) << "the single operation ended the session\n" << notes(a());
  EXPECT_TRUE(noted(b(), "ops access 2 ", 1)) << notes(b());
  EXPECT_TRUE(noted(b(), "ops 4", 1)) << "the server saw the session close\n" << notes(b());
  const std::map<std::string, std::string> got = tree_of(folder);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->second, read_file(card));
}

// An exchange whose push B refuses still pulls B's card; the object status
// of the exchange is then a failure.
TEST_F(OppOverBtvirt, AnExchangeWhosePushIsRefusedStillPulls) {
  const std::string card = dir_.write("b/me.vcf", "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Peer\r\nEND:VCARD\r\n");
  const std::string mine = dir_.write("a/mine.vcf", "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Device\r\nEND:VCARD\r\n");
  const std::string folder = dir_.file("pulled");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  Bytes own = {0, static_cast<uint8_t>(card.size())};
  own.insert(own.end(), card.begin(), card.end());
  const std::string pushed = dir_.file("b/got.vcf");
  own.insert(own.end(), pushed.begin(), pushed.end());
  ASSERT_EQ(b().call("ops_own", own), Bytes{1});
  ASSERT_EQ(a().call("opc_own", {0}), Bytes{1});
  Bytes args = addr_bytes(b().address());
  args.push_back(static_cast<uint8_t>(mine.size()));
  args.insert(args.end(), mine.begin(), mine.end());
  args.insert(args.end(), folder.begin(), folder.end());
  ASSERT_EQ(a().call("opc_exch_card", args), Bytes{1});
  ASSERT_TRUE(noted(a(), "opc 3 1 " + folder + "/me.vcf", 1)) << notes(a());
  EXPECT_TRUE(noted(a(), "opc 4 " + std::to_string(BTA_OPC_NO_PERMISSION) + " " + mine, 1)) << notes(a());
  EXPECT_TRUE(noted(b(), "ops access 1 mine.vcf", 1)) << notes(b());
  EXPECT_TRUE(noted(b(), "ops access 2 ", 1)) << notes(b());
  EXPECT_EQ(access(pushed.c_str(), F_OK), -1) << "the refused push left a file";
  const std::map<std::string, std::string> got = tree_of(folder);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->second, read_file(card));
  ASSERT_EQ(a().call("opc_close"), Bytes{1});
  EXPECT_TRUE(noted_prefix(a(), "opc 5 ", 1)) << notes(a());
}

// A pulls a card from an OBEX server of the test's in B that names the
// card as it likes: a name that is not safe, and a missing one, give the
// default name inside the receive folder; nothing is written beside it. A
// safe name is kept.
TEST_F(OppOverBtvirt, APulledCardNamedUnsafelyIsStoredUnderTheDefaultName) {
  ASSERT_EQ(b().call("ops_off"), Bytes{1});
  ASSERT_EQ(b().call("obxs_class", {0x11, 0x05}), Bytes{1});
  const Bytes started = b().call("obxs_start", {0, 8, 1, 0, 0}).value_or(Bytes{});
  ASSERT_EQ(started.size(), 5u);
  ASSERT_EQ(started[0], OBX_STATUS_OK);
  ASSERT_EQ(b().call("obxs_object", {0, 0, 0x0B, 0xB8, 9}), Bytes{1});
  ASSERT_EQ(a().call("opc_own", {1}), Bytes{1});
  const Bytes object = made_object(3000, 9);
  const std::string card(object.begin(), object.end());

  const std::string folder = dir_.file("pulled");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string sentinel = dir_.write("x.vcf", "sentinel");
  // What lies beside the receive folder.
  const auto beside_folder = [&] {
    std::map<std::string, std::string> now = tree_of(dir_.path());
    for (auto it = now.begin(); it != now.end();) it = it->first.rfind("pulled/", 0) == 0 ? now.erase(it) : ++it;
    return now;
  };
  const std::map<std::string, std::string> beside = beside_folder();
  std::map<std::string, int> stored;

  const struct {
    Bytes headers;
    std::string stored;
  } rows[] = {
      {obex::name_hdr("../x.vcf"), "opc_def_rcv.vcf"},
      {obex::name_hdr(std::string("x\0.vcf", 6)), "opc_def_rcv.vcf"},
      {obex::name_hdr("../pulled/../x.vcf"), "opc_def_rcv.vcf"},
      {{}, "opc_def_rcv.vcf"},
      {obex::name_hdr("peer.vcf"), "peer.vcf"},
  };
  int pulled = 0;
  for (const auto &row : rows) {
    SCOPED_TRACE(hex(row.headers));
    ASSERT_EQ(b().call("obxs_get_headers", row.headers), Bytes{1});
    Bytes args = addr_bytes(b().address());
    args.insert(args.end(), folder.begin(), folder.end());
    ASSERT_EQ(a().call("opc_pull_card", args), Bytes{1});
    ++pulled;
    ASSERT_TRUE(noted_prefix(a(), "opc 3 ", pulled)) << notes(a());
    ASSERT_TRUE(noted(a(), "opc 5 0", pulled)) << "the single operation ended the session\n" << notes(a());
    EXPECT_TRUE(noted(a(), "opc 3 0 " + folder + "/" + row.stored, ++stored[row.stored])) << notes(a());
    EXPECT_EQ(tree_of(folder), (std::map<std::string, std::string>{{row.stored, card}}));
    EXPECT_EQ(beside_folder(), beside) << "written beside the receive folder";
    EXPECT_EQ(read_file(sentinel), "sentinel");
    ASSERT_EQ(unlink((folder + "/" + row.stored).c_str()), 0);
  }
  ASSERT_EQ(b().call("obxs_stop"), Bytes{OBX_STATUS_OK});
  ASSERT_EQ(b().call("ops_own", {0, 0}), Bytes{1});
}

// An OBEX client in A pushes to B's server under names that are not safe:
// each is refused with 0x40 before B's user is asked, and nothing is
// written anywhere; a safe name reaches the user.
TEST_F(OppOverBtvirt, PushesUnderUnsafeNamesAreRefusedBeforeTheUserIsAsked) {
  const Bytes psm = b().call("opp_server_psm").value_or(Bytes{});
  ASSERT_EQ(psm.size(), 2u);
  Bytes args = addr_bytes(b().address());
  args.insert(args.end(), psm.begin(), psm.end());
  ASSERT_EQ(a().call("np_connect", args), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(noted(a(), "np connect 32", 1)) << notes(a());
  const std::map<std::string, std::string> before = tree_of(b().root());
  const std::string names[] = {"../../x.vcf", "a/b.vcf", "..", std::string("a\0b.vcf", 7)};
  int refused = 0;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(a().call("np_put", obex::name_hdr(name)), Bytes{OBX_STATUS_OK});
    ASSERT_TRUE(noted(a(), "np put 64", ++refused)) << notes(a());
  }
  EXPECT_EQ(notes(b()).find("access"), std::string::npos) << "B's user was asked: " << notes(b());
  // A safe name reaches the user, who refuses it here.
  ASSERT_EQ(a().call("np_put", obex::name_hdr("fine.vcf")), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(noted_prefix(b(), "access fine.vcf - ", 1)) << notes(b());
  ASSERT_EQ(top(1).opp_confirm(1, dir_.file("fine.vcf")), 0);
  ASSERT_TRUE(noted(a(), "np put 65", 1)) << notes(a());
  std::map<std::string, std::string> after = tree_of(b().root());
  after.erase("btsnoop_hci.log");
  std::map<std::string, std::string> was = before;
  was.erase("btsnoop_hci.log");
  for (const auto &[path, content] : after) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(was.count(path)) << "written by a push";
  }
  ASSERT_EQ(a().call("np_disconnect"), Bytes{OBX_STATUS_OK});
  ASSERT_TRUE(noted(a(), "np closed", 1)) << notes(a());
}

// B's user refuses: A's push fails and B keeps no file.
TEST_F(OppOverBtvirt, PushRefusedByThePeer) {
  const std::string sent = dir_.write("a/note.vnt", "BEGIN:VNOTE\r\nEND:VNOTE\r\n");
  const std::string received = dir_.file("b-note.vnt");
  ASSERT_EQ(top(0).opp_upload(at(1).address(), sent), 0);
  ASSERT_TRUE(noted(b(), access_line("note.vnt", 0), 1)) << notes(b());
  ASSERT_EQ(top(1).opp_confirm(1, received), 0);
  ASSERT_TRUE(noted(a(), "result 3 0", 1)) << notes(a());
  EXPECT_EQ(access(received.c_str(), F_OK), -1);
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(a(), "state 0", 1)) << notes(a());
}

// A push that waits in the connect queue behind another profile's
// connection to the same phone is skipped when that phone cannot be paged:
// the device hears connecting then closed, nothing is sent, and the queue
// moves on to the next push.
TEST_F(OppOverBtvirt, APushQueuedBehindAFailedConnectionIsSkipped) {
  const std::string sent = dir_.write("a/late.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n");
  ASSERT_EQ(a().call("hfc_init", {1}), Bytes{0});
  // No controller has this address (btvirt's are 00:AA:01:...): its page
  // times out.
  const uint8_t absent[BD_ADDR_LEN] = {0x00, 0x1B, 0xDC, 0x0F, 0xFE, 0x01};
  Bytes args(absent, absent + BD_ADDR_LEN);
  args.insert(args.end(), sent.begin(), sent.end());
  ASSERT_EQ(a().call("opp_upload_behind_hfc", args), (Bytes{0, 0}));
  ASSERT_TRUE(noted(a(), "state 0 " + addr_text(absent), 1, 60s)) << notes(a());
  EXPECT_EQ(count(a(), "state 1 " + addr_text(absent)), 1) << notes(a());
  EXPECT_EQ(count(a(), "state 2"), 0) << notes(a());
  EXPECT_EQ(count(a(), "state 0"), 0) << "a push session closed: the push was tried\n" << notes(a());
  EXPECT_EQ(notes(a()).find("result"), std::string::npos) << notes(a());
  EXPECT_TRUE(tshark_fields(a().btsnoop_path(), "obex", {"frame.number"}).empty()) << "nothing pushed";
  // The skipped push holds nothing: the next one runs.
  ASSERT_EQ(top(0).opp_upload(at(1).address(), sent), 0);
  ASSERT_TRUE(noted(b(), access_line("late.vcf", 0), 1)) << notes(b());
  ASSERT_EQ(top(1).opp_confirm(1, dir_.file("b-late.vcf")), 0);
  ASSERT_TRUE(noted(a(), "result 3 0", 1)) << notes(a());
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(a(), "state 0", 1)) << notes(a());
  ASSERT_EQ(a().call("hfc_cleanup"), Bytes{1});
}

// Two devices (A and C) push to B at once. btvirt hands ACL data on with
// the sender's own handle, so C's link to B must carry the number B gives
// its second link: a bare controller pages C first and keeps that link.
class OppTwoDevicesOverBtvirt : public OppOverBtvirt {
 protected:
  OppTwoDevicesOverBtvirt() : OppOverBtvirt(3) {}
  void before_links() override {
    ASSERT_TRUE(spare_.open(group_.btvirt().socket_path()));
    ASSERT_EQ(spare_.page(c().address(), 10s), uint8_t{0x00}) << "the spare controller's link failed";
  }
  RemoteStack &c() { return at(2); }

  BtvirtPeer spare_;
};

// B's server has one session: while A's push waits for B's user, C's push
// finds it busy and fails; A's push then completes and C's succeeds.
TEST_F(OppTwoDevicesOverBtvirt, SecondPushFindsTheOnlySessionBusyThenSucceeds) {
  const std::string from_a = dir_.write("a/first.vcf", std::string(9000, 'a'));
  const std::string from_c = dir_.write("c/second.vcf", std::string(7000, 'c'));
  const std::string got_a = dir_.file("b-first.vcf");
  const std::string got_c = dir_.file("b-second.vcf");
  ASSERT_EQ(top(0).opp_upload(at(1).address(), from_a), 0);
  ASSERT_TRUE(noted(b(), access_line("first.vcf", 0), 1)) << notes(b());

  ASSERT_EQ(top(2).opp_upload(at(1).address(), from_c), 0);
  ASSERT_TRUE(noted(c(), "state 0", 1)) << notes(c());
  EXPECT_EQ(count(c(), "state 1 " + b().address_text()), 1) << notes(c());
  EXPECT_EQ(count(c(), "state 2"), 0) << notes(c());
  EXPECT_EQ(count(c(), "result 2 0"), 0) << notes(c());
  EXPECT_EQ(notes(b()).find("second.vcf"), std::string::npos) << notes(b());

  ASSERT_EQ(top(1).opp_confirm(0, got_a), 0);
  ASSERT_TRUE(noted(b(), "result 0 0", 1)) << notes(b());
  ASSERT_TRUE(noted(a(), "result 2 0", 1)) << notes(a());
  EXPECT_EQ(read_file(got_a), std::string(9000, 'a'));
  ASSERT_EQ(top(0).opp_stop_upload(), 0);
  ASSERT_TRUE(noted(a(), "state 0", 1)) << notes(a());
  ASSERT_TRUE(noted(b(), "state 4 " + a().address_text(), 1)) << notes(b());

  ASSERT_EQ(top(2).opp_upload(at(1).address(), from_c), 0);
  ASSERT_TRUE(noted(b(), access_line("second.vcf", 2), 1)) << notes(b());
  EXPECT_TRUE(noted(b(), "state 6 " + c().address_text(), 1)) << notes(b());
  ASSERT_EQ(top(1).opp_confirm(0, got_c), 0);
  ASSERT_TRUE(noted(c(), "result 2 0", 1)) << notes(c());
  EXPECT_EQ(read_file(got_c), std::string(7000, 'c'));
  ASSERT_EQ(top(2).opp_stop_upload(), 0);
  EXPECT_TRUE(noted(c(), "state 0", 2)) << notes(c());
}

}  // namespace
}  // namespace qxtest
