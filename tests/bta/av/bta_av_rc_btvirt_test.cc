// ctest: RESOURCE_LOCK=btvirt TIMEOUT=600
// The A/V layer's remote control between whole stacks on btvirt: the head
// unit H runs the A/V layer with the A2DP HAL's features (controller,
// vendor, metadata, advanced control) and opens a stream to the test phone
// P (a2dp_test_phone.h), which also plays an AVRCP 1.4 target with browsing
// (avrc_test_phone.h). H searches P's AVRCP records and opens the control
// channel; P's commands then reach H's channel and layer: UNIT INFO is
// answered by the channel layer, GetCapabilities by the layer itself, a
// PLAY press accepted, a browsing command passed up, and a metadata answer
// H's application gives goes out on the air. H's pools are back at their baseline at the end; every
// log passes tshark.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "a2dp_test_phone.h"
#include "av_btvirt_pair.h"
#include "avrc_api.h"
#include "avrc_test_phone.h"
#include "bta_av_api.h"
#include "bta_av_int.h"
#include "btsnoop_check.h"
#include "gki.h"
#include "gki_task_kit.h"
#include "btvirt_peer.h"
#include "stack_notes.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

Bytes with(Bytes b, std::initializer_list<uint8_t> more) {
  b.insert(b.end(), more);
  return b;
}

// ---- The head unit (H): the A/V layer as the HAL drives it ----------------

uint8_t g_hu_rc_handle = BTA_AV_RC_HANDLE_NONE;

void hu_av_cback(tBTA_AV_EVT event, tBTA_AV *p) {
  char line[128];
  switch (event) {
    case BTA_AV_OPEN_EVT:
      snprintf(line, sizeof line, "av open h 0x%02x st %d", p->open.hndl, p->open.status);
      break;
    case BTA_AV_RC_OPEN_EVT:
      g_hu_rc_handle = p->rc_open.rc_handle;
      snprintf(line, sizeof line, "rc open feat 0x%04x st %d", p->rc_open.peer_features, p->rc_open.status);
      break;
    case BTA_AV_RC_CLOSE_EVT:
      snprintf(line, sizeof line, "rc close rsn %d", p->rc_close.disc_rsn);
      break;
    case BTA_AV_RC_BROWSE_OPEN_EVT:
      snprintf(line, sizeof line, "rc browse open st %d", p->rc_browse_open.status);
      break;
    case BTA_AV_REMOTE_CMD_EVT:
      snprintf(line, sizeof line, "rc remote cmd op 0x%02x st %d l%d", p->remote_cmd.rc_id, p->remote_cmd.key_state,
               p->remote_cmd.label);
      break;
    case BTA_AV_META_MSG_EVT:
      snprintf(line, sizeof line, "rc meta code %d pdu 0x%02x l%d", p->meta_msg.code,
               p->meta_msg.len > 0 ? p->meta_msg.p_data[0] : 0xFF, p->meta_msg.label);
      break;
    default:
      snprintf(line, sizeof line, "av event %d", event);
      break;
  }
  note(line);
}
void hu_data_cback(tBTA_AV_EVT, void *, const uint8_t *) {}

PoolUse g_hu_pools{};

QXTEST_STACK_CALL(hu_up) {
  phone_pairing();
  BTA_AvEnable(0x12, 0x824A, hu_av_cback);
  BTA_AvRegister(BTA_AV_CHNL_AUDIO, "Advanced Audio Sink", 0, hu_data_cback, 0x110B);
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_pools_mark) {
  g_hu_pools = pools_in_use();
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_pools_back) { return Bytes{pools_in_use() == g_hu_pools}; }
// addr(6) handle(1)
QXTEST_STACK_CALL(hu_open) {
  BTA_AvOpen(args.data(), args.at(6), true, 0x12, 0x110B);
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_disconnect) {
  BTA_AvDisconnect(args.data());
  return Bytes{1};
}
// label(1) volume(1): the application's answer to SetAbsoluteVolume.
QXTEST_STACK_CALL(hu_volume_rsp) {
  tAVRC_RSP_REC rsp{};
  rsp.volume = {AVRC_PDU_SET_ABSOLUTE_VOLUME, AVRC_STS_NO_ERROR, AVRC_OP_VENDOR, args.at(1)};
  BT_HDR *p_pkt = nullptr;
  if (AVRC_BldResponse(0, &rsp, &p_pkt) != AVRC_STS_NO_ERROR) return Bytes{0};
  BTA_AvMetaRsp(g_hu_rc_handle, args.at(0), AVRC_RSP_ACCEPT, p_pkt);
  return Bytes{1};
}
QXTEST_STACK_CALL(hu_down) {
  for (tBTA_AV_SCB *p_scb : bta_av_cb.p_scb)
    if (p_scb != nullptr) BTA_AvDeregister(p_scb->hndl);
  BTA_AvDisable();
  return Bytes{1};
}

class AvRcOverBtvirt : public AvBtvirtPair {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pair_.start(&error, av_btvirt_options())) << error;
    ASSERT_EQ(h().call("hu_up"), Bytes{1});
    ASSERT_TRUE(noted(h(), "av event 1")) << notes(h());
    ASSERT_EQ(h().call("hu_pools_mark"), Bytes{1});
    ASSERT_EQ(p().call("phone_up"), Bytes{1});
    ASSERT_EQ(p().call("phone_record", Bytes{0x03, 0x01}), Bytes{0});
    const auto rc = p().call("rc_phone_up");
    ASSERT_TRUE(rc && rc->size() == 1 && rc->at(0) != 0xFF) << "no AVRCP target on the phone";
    to_h_ = addr_bytes(h().address());
    to_p_ = addr_bytes(p().address());
  }
  // Both logs pass tshark (the pair's own check); the AVRCP frames of the
  // case are decoded as AVRCP in each: the phone's commands and H's answers.
  void TearDown() override {
    AvBtvirtPair::TearDown();
    for (RemoteStack *s : {&h(), &p()}) {
      const auto frames = tshark_fields(s->btsnoop_path(), "btavrcp", {"btavrcp.ctype"});
      EXPECT_GE(frames.size(), 9u) << "AVRCP not decoded in " << s->btsnoop_path();
    }
  }
  RemoteStack &h() { return pair_.a(); }
  RemoteStack &p() { return pair_.b(); }
  void expect_noted(RemoteStack &s, const std::string &line) {
    EXPECT_TRUE(noted(s, line)) << "not noted: " << line << "\n" << notes(s);
  }

  Bytes to_h_, to_p_;
};

TEST_F(AvRcOverBtvirt, ThePhonesCommandsReachTheHeadUnitsChannelAndTheHalsAnswerGoesOut) {
  ASSERT_EQ(h().call("hu_open", with(to_p_, {0x41})), Bytes{1});
  ASSERT_TRUE(noted(h(), "av open h 0x41 st 0", 1, 40s)) << notes(h());
  // P's record: a 1.4 target with browsing.
  ASSERT_TRUE(noted(h(), "rc open feat 0x0259 st 0", 1, 40s)) << notes(h());
  expect_noted(h(), "rc browse open st 0");
  ASSERT_TRUE(noted_prefix(p(), "phone ev 0 ")) << notes(p());

  // UNIT INFO: the channel layer's answer, with the configured company.
  ASSERT_EQ(p().call("rc_ct_unit", Bytes{1}), Bytes{0});
  expect_noted(p(), "phone msg l1 opcode 0x30 ct 12");
  // GetCapabilities for events: the layer's own answer, not reported.
  ASSERT_EQ(p().call("rc_phone_getcaps", Bytes{2, AVRC_CAP_EVENTS_SUPPORTED}), Bytes{0});
  expect_noted(p(), "phone rsp l2 ct 12 pdu 0x10 status 4");
  // PLAY pressed: accepted by the layer's table and reported.
  ASSERT_EQ(p().call("rc_ct_pass", Bytes{0x44, 0, 3}), Bytes{0});
  expect_noted(p(), "phone msg l3 opcode 0x7c ct 9");
  expect_noted(h(), "rc remote cmd op 0x44 st 0 l3");
  // SetAbsoluteVolume: passed up; the application's answer goes out.
  ASSERT_EQ(p().call("rc_phone_set_volume", Bytes{4, 0x30}), Bytes{0});
  expect_noted(h(), "rc meta code 0 pdu 0x50 l4");
  ASSERT_EQ(h().call("hu_volume_rsp", Bytes{4, 0x30}), Bytes{1});
  expect_noted(p(), "phone volume l4 ct 9 volume 48");
  // A browsing command: passed up with its packet, which the layer frees.
  ASSERT_EQ(p().call("rc_browse_cmd", Bytes{6}), Bytes{0});
  expect_noted(h(), "rc meta code 0 pdu 0x71 l6");
  const std::string hn = notes(h());
  EXPECT_EQ(hn.find("rc meta code 1 pdu 0x10"), std::string::npos) << "GetCapabilities reported\n" << hn;

  // H's A2DP disconnect takes the control channel with it.
  ASSERT_EQ(h().call("hu_disconnect", to_p_), Bytes{1});
  ASSERT_TRUE(noted_prefix(h(), "rc close rsn ")) << notes(h());
  EXPECT_TRUE(h().wait_for("hu_pools_back", {}, Bytes{1}, 30s)) << "a pool of H is not back at its baseline";
  ASSERT_EQ(h().call("hu_down"), Bytes{1});
}

}  // namespace
}  // namespace qxtest
