// ctest: WRAP=BTA_AvMetaRsp
// The AVRCP HAL's target side, driven directly: the rejections it sends.
#include <gtest/gtest.h>

#include <vector>

#include "avrc_msgs.h"
#include "bta_av_api.h"
#include "btif_rc_tg.h"
#include "gki.h"
#include "gki_task_kit.h"

namespace {

using namespace qxtest::avrc;

struct MetaRsp {
  uint8_t rc_handle, label, code;
  uint16_t event;
  Bytes bytes;
};
std::vector<MetaRsp> g_rsps;

}  // namespace

extern "C" void __wrap_BTA_AvMetaRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, BT_HDR *p_pkt) {
  const uint8_t *p = p_pkt->data + p_pkt->offset;
  g_rsps.push_back({rc_handle, label, rsp_code, p_pkt->event, Bytes(p, p + p_pkt->len)});
  GKI_freebuf(p_pkt);
}

namespace {

class BtifRcTg : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GKI_init(), 0);
    baseline_ = qxtest::pools_in_use();
    g_rsps.clear();
  }
  void TearDown() override {
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    GKI_shutdown();
  }
  qxtest::PoolUse baseline_{};
};

TEST_F(BtifRcTg, RejectionsGoOutRejectedInTheKindOfMessageTheyAnswer) {
  struct Case {
    const char *name;
    uint8_t pdu, status;
    uint16_t opcode;
    Bytes bytes;
  };
  const Case cases[] = {
      {"RegisterNotificationBadParam", 0x31, 1, AVRC_OP_VENDOR, {0x31, 0x00, 0x00, 0x01, 0x01}},
      {"GetPlayStatusInternalError", 0x30, 3, AVRC_OP_VENDOR, {0x30, 0x00, 0x00, 0x01, 0x03}},
      {"NextGroupIsAPassThrough", 0x00, 3, AVRC_OP_PASS_THRU, {0x00, 0x00}},
      {"PreviousGroupIsAPassThrough", 0x01, 3, AVRC_OP_PASS_THRU, {0x00, 0x01}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_rsps.clear();
    send_reject_response(3, 7, c.pdu, c.status);
    ASSERT_EQ(g_rsps.size(), 1u);
    EXPECT_EQ(g_rsps[0].rc_handle, 3);
    EXPECT_EQ(g_rsps[0].label, 7);
    EXPECT_EQ(g_rsps[0].code, AVRC_RSP_REJ);
    EXPECT_EQ(g_rsps[0].event, c.opcode);
    EXPECT_EQ(g_rsps[0].bytes, c.bytes);
  }
}

}  // namespace
