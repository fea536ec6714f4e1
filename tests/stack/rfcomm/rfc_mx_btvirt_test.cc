// ctest: RESOURCE_LOCK=btvirt TIMEOUT=240
// ctest: WRAP=PORT_StartCnf,PORT_StartInd,PORT_CloseInd
// RFCOMM multiplexers between two whole stacks on btvirt, each in a process
// of its own: each side opens one in turn (our L2CAP configuration, SABME
// and UA on DLCI 0, the start confirmed), the activity check closes an
// unused one (DISC and UA on DLCI 0, then the L2CAP channel), a start while
// closing reopens it on a fresh channel, and the peer dropping the channel
// beneath it closes all. Both HCI logs pass tshark, every RFCOMM frame in
// them decoded.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bta_dm_sec_standin.h"
#include "btm_api.h"
#include "btsnoop_check.h"
#include "rfc_int.h"
#include "rfc_port_watch.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

tRFC_MUX_CB *mux_of(const Bytes &addr) {
  if (addr.size() < 6) return nullptr;
  for (tRFC_MUX_CB &mcb : rfc_cb.port.rfc_mcb)
    if (mcb.state != RFC_MX_STATE_IDLE && memcmp(mcb.bd_addr, addr.data(), 6) == 0) return &mcb;
  return nullptr;
}

// A port on DLCI 2 keeps the multiplexer up until the test closes it, as a
// data link would.
void hold(tRFC_MUX_CB *p_mcb) {
  tPORT_RECORD &port = rfc_cb.port.port[0];
  port.inx = 1;
  port.in_use = true;
  port.dlci = 2;
  port.p_mcb = p_mcb;
  p_mcb->port_inx[2] = 1;
  rfc_timer_stop(p_mcb);
}

// -> ok(1): pairings of the L2CAP channels' security are confirmed, as
// the user would.
QXTEST_STACK_CALL(accept_pairing) {
  static const tBTA_DM_SEC_STANDIN_REPLIES kAccept = {BTA_DM_SEC_STANDIN_ACCEPT, 0, {}, false, 0};
  bta_dm_sec_standin_set_replies(&kAccept);
  return Bytes{static_cast<uint8_t>(BTM_SecRegister(&test_sec_upcalls))};
}

// args: addr(6) hold(1) -> state(1)
QXTEST_STACK_CALL(rfc_start) {
  if (args.size() != 7) return Bytes{0xFF};
  tRFC_MUX_CB *p_mcb = rfc_alloc_multiplexer_channel(args.data(), true);
  if (p_mcb == nullptr) return Bytes{0xFF};
  if (args[6]) hold(p_mcb);
  RFCOMM_StartReq(p_mcb);
  return Bytes{p_mcb->state};
}

// args: addr(6) -> state(1) is_initiator(1); 0 0 when there is none.
QXTEST_STACK_CALL(rfc_role) {
  const tRFC_MUX_CB *p_mcb = mux_of(args);
  return p_mcb == nullptr ? Bytes{0, 0} : Bytes{p_mcb->state, p_mcb->is_initiator};
}

// args: addr(6) -> held(1): a connected multiplexer is held up.
QXTEST_STACK_CALL(rfc_hold) {
  tRFC_MUX_CB *p_mcb = mux_of(args);
  if (p_mcb == nullptr || p_mcb->state != RFC_MX_STATE_CONNECTED) return Bytes{0};
  hold(p_mcb);
  return Bytes{1};
}

// args: addr(6) -> state(1): this side closes its last data link, so the
// multiplexer closes at once, and a start request follows while it closes.
QXTEST_STACK_CALL(rfc_close_and_restart) {
  tRFC_MUX_CB *p_mcb = mux_of(args);
  if (p_mcb == nullptr) return Bytes{0xFF};
  p_mcb->port_inx[2] = 0;
  p_mcb->is_disc_initiator = true;
  rfc_check_mcb_active(p_mcb);
  hold(p_mcb);
  RFCOMM_StartReq(p_mcb);
  return Bytes{p_mcb->state, p_mcb->restart_required};
}

// args: addr(6) -> ok(1): L2CAP's channel of the multiplexer closed beneath it.
QXTEST_STACK_CALL(rfc_drop_channel) {
  const tRFC_MUX_CB *p_mcb = mux_of(args);
  return Bytes{static_cast<uint8_t>(p_mcb != nullptr && L2CA_DisconnectReq(p_mcb->lcid))};
}

// -> how many PORT_StartCnf(0), PORT_StartCnf(other), PORT_StartInd and
// PORT_CloseInd calls the port side had.
QXTEST_STACK_CALL(rfc_port_counts) {
  const size_t started = rfcwatch::count("PORT_StartCnf(0)");
  return Bytes{static_cast<uint8_t>(started), static_cast<uint8_t>(rfcwatch::count("PORT_StartCnf") - started),
               static_cast<uint8_t>(rfcwatch::count("PORT_StartInd")),
               static_cast<uint8_t>(rfcwatch::count("PORT_CloseInd"))};
}

Bytes with(Bytes a, uint8_t b) {
  a.push_back(b);
  return a;
}

using Rows = std::vector<std::vector<std::string>>;

// The control frames on DLCI 0 of a log, in order, as "sent"/"received"
// and the frame type tshark names.
std::vector<std::string> dlci0_control(const std::string &log) {
  std::vector<std::string> out;
  for (const auto &row :
       tshark_fields(log, "btrfcomm.dlci == 0 && btrfcomm.frame_type != 0xef", {"frame.p2p_dir", "btrfcomm.frame_type"}))
    out.push_back((row[0] == "0" ? "sent " : "received ") + row[1]);
  return out;
}

class RfcMxOverBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error)) << error;
    ASSERT_EQ(pair_.a().call("accept_pairing"), Bytes{1});
    ASSERT_EQ(pair_.b().call("accept_pairing"), Bytes{1});
  }
  // `from` opens a multiplexer to `to`; both come up, `from` as initiator.
  static void open(RemoteStack &from, RemoteStack &to, bool held) {
    const Bytes to_addr = addr_bytes(to.address()), from_addr = addr_bytes(from.address());
    ASSERT_EQ(from.call("rfc_start", with(to_addr, held)), Bytes{RFC_MX_STATE_WAIT_CONN_CNF});
    ASSERT_TRUE(from.wait_for("rfc_role", to_addr, Bytes{RFC_MX_STATE_CONNECTED, 1}, 20s));
    ASSERT_TRUE(to.wait_for("rfc_role", from_addr, Bytes{RFC_MX_STATE_CONNECTED, 0}, 20s));
  }
  void check_logs() {
    std::string report;
    ASSERT_TRUE(pair_.finish(&report)) << report;
    for (RemoteStack *side : {&pair_.a(), &pair_.b()}) {
      SCOPED_TRACE(side->address_text());
      EXPECT_EQ(tshark_problems(side->btsnoop_path()), std::vector<std::string>{});
      EXPECT_GT(tshark_fields(side->btsnoop_path(), "btrfcomm", {"btrfcomm.dlci"}).size(), 0u);
    }
  }
  StackPair pair_;
};

TEST_F(RfcMxOverBtvirt, EachSideOpensInTurnAndTheActivityCheckClosesIt) {
  RemoteStack &a = pair_.a(), &b = pair_.b();
  for (RemoteStack *from : {&a, &b}) {
    RemoteStack &to = from == &a ? b : a;
    SCOPED_TRACE("from " + from->address_text());
    open(*from, to, false);
    // No port is bound: 2 seconds later DISC and UA, then the channel goes.
    EXPECT_TRUE(from->wait_for("rfc_role", addr_bytes(to.address()), Bytes{0, 0}, 20s));
    EXPECT_TRUE(to.wait_for("rfc_role", addr_bytes(from->address()), Bytes{0, 0}, 20s));
  }
  // Each side: started twice, once answering the peer's SABME itself.
  for (RemoteStack *side : {&a, &b}) {
    const auto counts = side->call("rfc_port_counts");
    ASSERT_TRUE(counts);
    EXPECT_EQ((*counts)[0], 2);
    EXPECT_EQ((*counts)[1], 0);
    EXPECT_EQ((*counts)[2], 1);
  }
  check_logs();
  for (RemoteStack *side : {&a, &b}) {
    SCOPED_TRACE(side->address_text());
    const std::string log = side->btsnoop_path();
    // Our configuration asks for MTU 1691 on each of the two channels.
    const Rows cfg = tshark_fields(log, "btl2cap.cmd_code == 0x04 && frame.p2p_dir == 0", {"btl2cap.option_mtu"});
    EXPECT_EQ(cfg, (Rows{{"1691"}, {"1691"}}));
    // Two channels for PSM 3, each closed again.
    EXPECT_EQ(tshark_fields(log, "btl2cap.cmd_code == 0x02", {"btl2cap.psm"}), (Rows{{"0x0003"}, {"0x0003"}}));
    EXPECT_GE(tshark_fields(log, "btl2cap.cmd_code == 0x06", {"btl2cap.dcid"}).size(), 2u);
    // SABME and UA open each multiplexer on DLCI 0, DISC and UA close it.
    // Both sides' 2-second checks may run out together: then both send DISC.
    const std::vector<std::string> control = dlci0_control(log);
    auto count = [&](const char *type) {
      return std::count_if(control.begin(), control.end(),
                           [&](const std::string &f) { return f.find(type) != std::string::npos; });
    };
    EXPECT_EQ(count("0x2f"), 2) << testing::PrintToString(control);
    EXPECT_GE(count("0x43"), 2) << testing::PrintToString(control);
    EXPECT_GE(count("0x63"), 4) << testing::PrintToString(control);
  }
}

TEST_F(RfcMxOverBtvirt, AStartWhileClosingReopensAndThePeerDroppingTheChannelClosesAll) {
  RemoteStack &a = pair_.a(), &b = pair_.b();
  const Bytes to_a = addr_bytes(a.address()), to_b = addr_bytes(b.address());
  open(a, b, true);
  ASSERT_EQ(b.call("rfc_hold", to_a), Bytes{1});

  // A closes and asks again while DISC is out: reopened on a new channel.
  EXPECT_EQ(a.call("rfc_close_and_restart", to_b), (Bytes{RFC_MX_STATE_DISC_WAIT_UA, 1}));
  ASSERT_TRUE(b.wait_for("rfc_role", to_a, Bytes{RFC_MX_STATE_CONNECTED, 0}, 20s));
  ASSERT_TRUE(b.call("rfc_hold", to_a) == Bytes{1} || b.wait_for("rfc_hold", to_a, Bytes{1}, 20s));
  ASSERT_TRUE(a.wait_for("rfc_role", to_b, Bytes{RFC_MX_STATE_CONNECTED, 1}, 20s));

  // B closes the L2CAP channel beneath it: A closes all.
  EXPECT_EQ(b.call("rfc_drop_channel", to_a), Bytes{1});
  EXPECT_TRUE(a.wait_for("rfc_role", to_b, Bytes{0, 0}, 20s));
  const auto counts = a.call("rfc_port_counts");
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)[0], 2) << "started, then started again";
  EXPECT_EQ((*counts)[3], 1) << "closed all once";

  check_logs();
  const std::string log = a.btsnoop_path();
  // Two channels for PSM 3 from A: the reopening is a fresh one.
  EXPECT_EQ(tshark_fields(log, "btl2cap.cmd_code == 0x02 && frame.p2p_dir == 0", {"btl2cap.psm"}),
            (Rows{{"0x0003"}, {"0x0003"}}));
  const std::vector<std::string> control = dlci0_control(log);
  EXPECT_EQ(std::count(control.begin(), control.end(), "sent 0x2f"), 2) << testing::PrintToString(control);
  EXPECT_EQ(std::count(control.begin(), control.end(), "sent 0x43"), 1) << testing::PrintToString(control);
}

}  // namespace
}  // namespace qxtest
