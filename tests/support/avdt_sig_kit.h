// Pieces the signalling tests share on the direct rig and on the air:
// what a confirmation of our DISCOVER or GET_ALL_CAPABILITIES holds after
// an answer of the shared table (avdt_frames.h answers_to_ours()), and a
// SET_CONFIGURATION of ours (stack task).
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "avdt_api.h"
#include "avdt_frames.h"
#include "avdt_int.h"

namespace qxtest::avdt {

// A DISCOVER without error: SEID 1 a sink, SEID 2 in use and a source when
// the answer held two end points. A GET_ALL_CAPABILITIES: media transport,
// a 2-byte codec element and `count` content-protection elements.
inline void expect_confirmation(const Answer &c, uint8_t num_seps, const tAVDT_SEP_INFO *seps, const tAVDT_CFG &cfg) {
  if (c.sig == kDiscover) {
    EXPECT_EQ(num_seps, c.count);
    if (c.err != 0) return;
    EXPECT_EQ(seps[0].seid, 1);
    EXPECT_EQ(seps[0].tsep, AVDT_TSEP_SNK);
    EXPECT_EQ(seps[1].seid, 2);
    EXPECT_EQ(seps[1].in_use, c.count == 2);
    EXPECT_EQ(seps[1].tsep, c.count == 2 ? AVDT_TSEP_SRC : AVDT_TSEP_SNK);
  } else if (c.err == 0) {
    EXPECT_EQ(cfg.psc_mask, AVDT_PSC_TRANS);
    EXPECT_EQ(cfg.num_codec, 1);
    EXPECT_EQ(cfg.codec_info[0], 2);
    EXPECT_EQ(cfg.num_protect, c.count);
  }
}

// Our SET_CONFIGURATION from the stream with handle 1 to the peer's SEID 3,
// configuring the SBC codec into `cfg` (which must outlive the command).
inline void send_setconfig(tAVDT_CCB *p_ccb, tAVDT_CFG *cfg) {
  *cfg = tAVDT_CFG{};
  memcpy(cfg->codec_info, kSbcSink, sizeof(kSbcSink));
  cfg->num_codec = 1;
  tAVDT_MSG m{};
  m.config_cmd.hdr.seid = 3;
  m.config_cmd.int_seid = 1;
  m.config_cmd.p_cfg = cfg;
  avdt_msg_send_cmd(p_ccb, avdt_scb_by_hdl(1), AVDT_SIG_SETCONFIG, &m);
}

}  // namespace qxtest::avdt
