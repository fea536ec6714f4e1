// ctest: RESOURCE_LOCK=btvirt TIMEOUT=240
// MCAP between two whole stacks on btvirt, each in a process of its own with
// a registration (control and data PSMs) and an MDEP, as a health profile
// would set them up: A opens the control channel in enhanced retransmission
// mode, creates an MDL whose data channel opens, data goes both ways, the
// MDL closes and reconnects, all MDLs are deleted, a create the peer's
// application never answers times out, and the control channel closes.
// tshark, told that the control PSM carries MCAP, decodes both logs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "gki.h"
#include "mca_api.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kCtrlPsm = 0x1001;
constexpr uint16_t kDataPsm = 0x1003;
constexpr uint32_t kRspToutSec = 2;
constexpr uint16_t kSecMask =
    BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT;
const std::vector<std::string> kDecodeMcap = {"btl2cap.psm==0x1001,btmcap"};

const tMCA_DATA_CHNL_CFG kChnlCfg = {{L2CAP_FCR_ERTM_MODE, 5, 10, 2000, 12000, 300}, 3, 3, 3, 3, 0x11, 600};

// This process's registration and what its callbacks saw, as text lines.
std::mutex g_mu;
std::vector<std::string> g_events;
tMCA_HANDLE g_handle;
tMCA_DEP g_dep;
tMCA_CL g_mcl;
tMCA_DL g_mdl;
bool g_answer = true;  // the application answers the peer's requests

void note(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_events.push_back(line);
}

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

void ctrl_cb(tMCA_HANDLE, tMCA_CL mcl, uint8_t event, tMCA_CTRL *p) {
  char line[96];
  switch (event) {
    case MCA_CONNECT_IND_EVT:
      g_mcl = mcl;
      snprintf(line, sizeof(line), "0x20 mtu %u", p->connect_ind.mtu);
      break;
    case MCA_DISCONNECT_IND_EVT:
      snprintf(line, sizeof(line), "0x21 reason %u", p->disconnect_ind.reason);
      break;
    case MCA_OPEN_IND_EVT:
    case MCA_OPEN_CFM_EVT:
      g_mdl = p->open_ind.mdl;
      snprintf(line, sizeof(line), "0x%02x mdl %u mtu %u", event, p->open_ind.mdl_id, p->open_ind.mtu);
      break;
    case MCA_CLOSE_IND_EVT:
    case MCA_CLOSE_CFM_EVT:
      snprintf(line, sizeof(line), "0x%02x mdl %u", event, p->close_ind.mdl_id);
      break;
    case MCA_CREATE_IND_EVT:
      snprintf(line, sizeof(line), "create_ind mdl %u", p->create_ind.mdl_id);
      if (g_answer)
        MCA_CreateMdlRsp(mcl, p->create_ind.dep_id, p->create_ind.mdl_id, p->create_ind.cfg, MCA_RSP_SUCCESS,
                         &kChnlCfg);
      break;
    case MCA_RECONNECT_IND_EVT:
      snprintf(line, sizeof(line), "reconnect_ind mdl %u", p->reconnect_ind.mdl_id);
      if (g_answer) MCA_ReconnectMdlRsp(mcl, g_dep, p->reconnect_ind.mdl_id, MCA_RSP_SUCCESS, &kChnlCfg);
      break;
    case MCA_CREATE_CFM_EVT:
    case MCA_RECONNECT_CFM_EVT:
    case MCA_DELETE_CFM_EVT:
    case MCA_ABORT_CFM_EVT:
      snprintf(line, sizeof(line), "cfm %u mdl %u code %u", event, p->rsp.mdl_id, p->rsp.rsp_code);
      break;
    case MCA_DELETE_IND_EVT:
      snprintf(line, sizeof(line), "delete_ind mdl %u", p->delete_ind.mdl_id);
      break;
    default:
      snprintf(line, sizeof(line), "0x%02x", event);
      break;
  }
  note(line);
}

void data_cb(tMCA_DL, BT_HDR *p_pkt) {
  note("data " + hex(p_pkt->data + p_pkt->offset, p_pkt->len));
  GKI_freebuf(p_pkt);
}

// -> registration handle(1)
QXTEST_STACK_CALL(mca_up) {
  BTM_SecRegister(&test_sec_upcalls);
  tBTA_DM_SEC_STANDIN_REPLIES replies{};
  replies.confirm = BTA_DM_SEC_STANDIN_ACCEPT;
  bta_dm_sec_standin_set_replies(&replies);
  MCA_Init();
  tMCA_REG_INFO reg{kRspToutSec, kCtrlPsm, kDataPsm, kSecMask};
  g_handle = MCA_Register(&reg, ctrl_cb);
  tMCA_MDEP_CFG dep{1, 2, data_cb};
  if (g_handle == 0 || MCA_CreateDep(g_handle, &g_dep, &dep) != MCA_SUCCESS) return Bytes{0};
  return Bytes{g_handle};
}
// args: peer address(6) -> result(1)
QXTEST_STACK_CALL(mca_connect) { return Bytes{MCA_ConnectReq(g_handle, args.data(), kCtrlPsm, kSecMask)}; }
// args: MDL id(2, big-endian) -> result(1)
QXTEST_STACK_CALL(mca_create) {
  const uint16_t mdl_id = static_cast<uint16_t>((args[0] << 8) | args[1]);
  return Bytes{MCA_CreateMdl(g_mcl, g_dep, kDataPsm, mdl_id, g_dep, 0x00, &kChnlCfg)};
}
QXTEST_STACK_CALL(mca_reconnect) {
  const uint16_t mdl_id = static_cast<uint16_t>((args[0] << 8) | args[1]);
  return Bytes{MCA_ReconnectMdl(g_mcl, g_dep, kDataPsm, mdl_id, &kChnlCfg)};
}
// args: bytes -> result(1)
QXTEST_STACK_CALL(mca_write) {
  auto *p = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + L2CAP_MIN_OFFSET + 16 + args.size())));
  p->event = 0;
  p->layer_specific = 0;
  p->offset = L2CAP_MIN_OFFSET + 16;
  p->len = static_cast<uint16_t>(args.size());
  std::copy(args.begin(), args.end(), p->data + p->offset);
  const tMCA_RESULT r = MCA_WriteReq(g_mdl, p);
  if (r != MCA_SUCCESS) GKI_freebuf(p);
  return Bytes{r};
}
QXTEST_STACK_CALL(mca_close) { return Bytes{MCA_CloseReq(g_mdl)}; }
QXTEST_STACK_CALL(mca_delete_all) { return Bytes{MCA_Delete(g_mcl, MCA_ALL_MDL_ID)}; }
QXTEST_STACK_CALL(mca_disconnect) { return Bytes{MCA_DisconnectReq(g_mcl)}; }
// args: answer(1) -> nothing
QXTEST_STACK_CALL(mca_answer) {
  g_answer = args[0] != 0;
  return Bytes{};
}
// args: line -> seen(1)
QXTEST_STACK_CALL(mca_seen) {
  const std::string want(args.begin(), args.end());
  std::lock_guard<std::mutex> lock(g_mu);
  for (const std::string &e : g_events)
    if (e == want) return Bytes{1};
  return Bytes{0};
}
QXTEST_STACK_CALL(mca_events) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::string all;
  for (const std::string &e : g_events) all += e + "\n";
  return Bytes(all.begin(), all.end());
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class McaOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
    ASSERT_NE(a().call("mca_up"), Bytes{0});
    ASSERT_NE(b().call("mca_up"), Bytes{0});
  }
  RemoteStack &a() { return pair_.a(); }
  RemoteStack &b() { return pair_.b(); }

  // Waits until `side` saw `line`; prints both sides' events otherwise.
  void expect_seen(RemoteStack &side, const std::string &line, std::chrono::milliseconds limit = 30s) {
    if (side.wait_for("mca_seen", text(line), Bytes{1}, limit)) return;
    const auto ea = a().call("mca_events").value_or(Bytes{});
    const auto eb = b().call("mca_events").value_or(Bytes{});
    ADD_FAILURE() << "not seen: " << line << "\nA:\n"
                  << std::string(ea.begin(), ea.end()) << "B:\n"
                  << std::string(eb.begin(), eb.end());
  }

  void finish_and_check_logs() {
    std::string report;
    EXPECT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&a(), &b()}) {
      SCOPED_TRACE(side->address_text());
      EXPECT_EQ(tshark_problems(side->btsnoop_path(), kDecodeMcap), std::vector<std::string>{});
    }
  }

  StackPair pair_;
};

TEST_F(McaOverBtvirt, ControlAndDataChannelsThroughTheirWholeLife) {
  ASSERT_EQ(a().call("mca_connect", addr_bytes(b().address())), Bytes{MCA_SUCCESS});
  expect_seen(a(), "0x20 mtu 60");
  expect_seen(b(), "0x20 mtu 60");

  ASSERT_EQ(a().call("mca_create", {0x00, 0x01}), Bytes{MCA_SUCCESS});
  expect_seen(b(), "create_ind mdl 1");
  expect_seen(a(), "cfm 2 mdl 1 code 0");
  expect_seen(a(), "0x23 mdl 1 mtu 600");
  expect_seen(b(), "0x22 mdl 1 mtu 600");

  ASSERT_EQ(a().call("mca_write", {0x01, 0x02, 0x03}), Bytes{MCA_SUCCESS});
  expect_seen(b(), "data 010203");
  ASSERT_EQ(b().call("mca_write", {0x0a, 0x0b}), Bytes{MCA_SUCCESS});
  expect_seen(a(), "data 0a0b");

  ASSERT_EQ(a().call("mca_close"), Bytes{MCA_SUCCESS});
  expect_seen(a(), "0x25 mdl 1");
  expect_seen(b(), "0x24 mdl 1");

  ASSERT_EQ(a().call("mca_reconnect", {0x00, 0x01}), Bytes{MCA_SUCCESS});
  expect_seen(b(), "reconnect_ind mdl 1");
  expect_seen(a(), "cfm 4 mdl 1 code 0");
  expect_seen(a(), "0x23 mdl 1 mtu 600");

  ASSERT_EQ(a().call("mca_delete_all"), Bytes{MCA_SUCCESS});
  expect_seen(a(), "cfm 8 mdl 65535 code 0");
  expect_seen(b(), "delete_ind mdl 65535");

  // B's application never answers: A's create times out.
  b().call("mca_answer", {0});
  ASSERT_EQ(a().call("mca_create", {0x00, 0x02}), Bytes{MCA_SUCCESS});
  expect_seen(b(), "create_ind mdl 2");
  expect_seen(a(), "0x27", 10s);

  ASSERT_EQ(a().call("mca_disconnect"), Bytes{MCA_SUCCESS});
  // Our close ends with L2CAP's confirmation (the peer's response); the
  // peer's with reason 0.
  expect_seen(a(), "0x21 reason " + std::to_string(L2CAP_CONN_DISC_RSP));
  expect_seen(b(), "0x21 reason 0");

  finish_and_check_logs();
  // Every control PDU decodes as MCAP.
  const auto ops = tshark_fields(a().btsnoop_path(), "btmcap", {"btmcap.op_code"}, kDecodeMcap);
  EXPECT_GE(ops.size(), 6u);
}

}  // namespace
}  // namespace qxtest
