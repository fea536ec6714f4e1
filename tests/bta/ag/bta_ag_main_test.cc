// ctest: WRAP=bta_ag_register,bta_ag_deregister,bta_ag_start_open,bta_ag_rfc_do_open,bta_ag_rfc_do_close,bta_ag_start_dereg,bta_ag_start_close,bta_ag_rfc_open,bta_ag_open_fail,bta_ag_rfc_acp_open,bta_ag_rfc_close,bta_ag_rfc_fail,bta_ag_rfc_data,bta_ag_disc_int_res,bta_ag_disc_fail,bta_ag_disc_acp_res,bta_ag_free_db,bta_ag_sco_conn_open,bta_ag_sco_conn_close,bta_ag_sco_listen,bta_ag_sco_open,bta_ag_sco_close,bta_ag_sco_shutdown,bta_ag_post_sco_open,bta_ag_post_sco_close,bta_ag_svc_conn_open,bta_ag_result,bta_ag_setcodec,bta_ag_send_ring,bta_ag_ci_sco_data,bta_ag_ci_rx_data,bta_ag_rcvd_slc_ready,bta_ag_co_init
// The audio gateway's module on the stack task with its actions recorded
// in place of running: every cell of the connection state table, the
// handler's routing (register, results to one link or to all, events out of
// range or for a link not allocated), enable and disable.
#include <string>

#include "ag_direct_world.h"

using namespace agtest;

// Each action notes itself with its index and the link.
#define AG_ACTION(index, name)                                                 \
  extern "C" void __wrap_##name(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {          \
    AgLog::add("act " #index " " + std::to_string(bta_ag_scb_to_idx(p_scb))); \
  }
AG_ACTION(0, bta_ag_register)
AG_ACTION(1, bta_ag_deregister)
AG_ACTION(2, bta_ag_start_open)
AG_ACTION(3, bta_ag_rfc_do_open)
AG_ACTION(4, bta_ag_rfc_do_close)
AG_ACTION(5, bta_ag_start_dereg)
AG_ACTION(6, bta_ag_start_close)
AG_ACTION(7, bta_ag_rfc_open)
AG_ACTION(8, bta_ag_open_fail)
AG_ACTION(9, bta_ag_rfc_acp_open)
AG_ACTION(10, bta_ag_rfc_close)
AG_ACTION(11, bta_ag_rfc_fail)
AG_ACTION(12, bta_ag_rfc_data)
AG_ACTION(13, bta_ag_disc_int_res)
AG_ACTION(14, bta_ag_disc_fail)
AG_ACTION(15, bta_ag_disc_acp_res)
AG_ACTION(16, bta_ag_free_db)
AG_ACTION(17, bta_ag_sco_conn_open)
AG_ACTION(18, bta_ag_sco_conn_close)
AG_ACTION(19, bta_ag_sco_listen)
AG_ACTION(20, bta_ag_sco_open)
AG_ACTION(21, bta_ag_sco_close)
AG_ACTION(22, bta_ag_sco_shutdown)
AG_ACTION(23, bta_ag_post_sco_open)
AG_ACTION(24, bta_ag_post_sco_close)
AG_ACTION(25, bta_ag_svc_conn_open)
AG_ACTION(26, bta_ag_result)
AG_ACTION(27, bta_ag_setcodec)
AG_ACTION(28, bta_ag_send_ring)
AG_ACTION(29, bta_ag_ci_sco_data)
AG_ACTION(30, bta_ag_ci_rx_data)
AG_ACTION(31, bta_ag_rcvd_slc_ready)
extern "C" tBTM_RESULT __wrap_bta_ag_co_init(void) {
  AgLog::add("co_init");
  return BTM_SUCCESS;
}

namespace {

// One row per event (0x0500 + row), one cell per state (INIT, OPENING,
// OPEN, CLOSING): the actions run and the next state, "-" for none.
const char *const kTable[BTA_AG_NUM_EVENTS][BTA_AG_NUM_STATES] = {
    /* register       */ {"0 >0", "- >1", "- >2", "- >3"},
    /* deregister     */ {"1 >0", "4 5 >3", "6 5 >3", "5 >3"},
    /* open           */ {"2 >1", "8 >1", "8 >2", "8 >3"},
    /* close          */ {"- >0", "4 >3", "6 >3", "- >3"},
    /* audio open     */ {"- >0", "- >1", "20 >2", "- >3"},
    /* audio close    */ {"- >0", "- >1", "21 >2", "- >3"},
    /* result         */ {"- >0", "- >1", "26 >2", "- >3"},
    /* set codec      */ {"- >0", "- >1", "27 >2", "- >3"},
    /* RFCOMM open    */ {"9 19 >2", "7 19 >2", "- >2", "- >3"},
    /* RFCOMM close   */ {"- >0", "11 >0", "10 >0", "10 >0"},
    /* server close   */ {"- >0", "- >1", "- >2", "- >3"},
    /* RFCOMM data    */ {"- >0", "- >1", "12 >2", "- >3"},
    /* SCO open       */ {"17 >0", "17 >1", "17 23 >2", "17 >3"},
    /* SCO close      */ {"18 >0", "18 >1", "18 24 >2", "18 24 >3"},
    /* acceptor res   */ {"16 >0", "- >1", "15 >2", "16 >3"},
    /* initiator res  */ {"- >0", "13 >1", "- >2", "16 >0"},
    /* discovery ok   */ {"- >0", "3 >1", "- >2", "- >3"},
    /* discovery fail */ {"- >0", "14 >0", "- >2", "- >3"},
    /* app data       */ {"- >0", "- >1", "30 >2", "- >3"},
    /* ring timeout   */ {"- >0", "- >1", "28 >2", "- >3"},
    /* SLC timeout    */ {"- >0", "- >1", "6 >3", "- >3"},
    /* app SCO data   */ {"- >0", "- >1", "29 >2", "- >3"},
    /* SLC ready      */ {"- >0", "- >1", "31 >2", "- >3"},
};

class AgMainTest : public AgDirectWorld {
 protected:
  // The link in `state` runs `event`: "<actions> ><next state>".
  std::string cell(uint8_t state, uint16_t event) {
    tBTA_AG_SCB *p_scb = &bta_ag_cb.scb[0];
    run([&] {
      memset(p_scb, 0, sizeof(*p_scb));
      p_scb->in_use = true;
      p_scb->state = state;
      bta_ag_sm_execute_bare(p_scb, event);
    });
    std::string out;
    for (const std::string &l : AgLog::take())
      if (l.compare(0, 4, "act ") == 0) out += l.substr(4, l.rfind(' ') - 4) + " ";
    if (out.empty()) out = "- ";
    uint8_t next = 0;
    run([&] {
      next = p_scb->state;
      memset(p_scb, 0, sizeof(*p_scb));
    });
    return out + ">" + std::to_string(next);
  }

  void deliver_posted() {
    run([] {
      while (auto *p_msg = static_cast<BT_HDR *>(GKI_read_mbox(TASK_MBOX_2))) {
        bta_ag_hdl_event(p_msg);
        GKI_freebuf(p_msg);
      }
    });
  }
};

TEST_F(AgMainTest, EveryCellOfTheStateTable) {
  for (uint16_t row = 0; row < BTA_AG_NUM_EVENTS; ++row) {
    for (uint8_t state = 0; state < BTA_AG_NUM_STATES; ++state) {
      EXPECT_EQ(cell(state, static_cast<uint16_t>(BTA_AG_API_REGISTER_EVT + row)), kTable[row][state])
          << "event 0x" << std::hex << (BTA_AG_API_REGISTER_EVT + row) << std::dec << " in state " << int(state);
    }
  }
}

TEST_F(AgMainTest, EventsOutOfTheTableAreDropped) {
  for (uint16_t event : {uint16_t{0x0517}, uint16_t{0x0520}, uint16_t{0x05FF}}) {
    for (uint8_t state = 0; state < BTA_AG_NUM_STATES; ++state)
      EXPECT_EQ(cell(state, event), "- >" + std::to_string(state)) << std::hex << event;
  }
}

TEST_F(AgMainTest, EnableRegisterAndDisable) {
  bool refused = false;
  run([&] {
    EXPECT_EQ(BTA_AgEnable(BTA_AG_PARSE, record_event), BTA_SUCCESS);
    EXPECT_TRUE(bta_sys_is_register(BTA_ID_AG));
  });
  deliver_posted();
  EXPECT_EQ(AgLog::take(), (Lines{"co_init", "evt 0 hdl 0"}));

  // Both links registered; a third registration finds none free.
  run([] {
    const char *const names[2] = {"Headset Gateway", "Handsfree Gateway"};
    for (int i = 0; i < 3; ++i) BTA_AgRegister(0x60, 0x36, 0x30167, names, static_cast<uint8_t>(i));
  });
  deliver_posted();
  EXPECT_EQ(AgLog::take(), (Lines{"act 0 1", "act 0 2", "evt 1 hdl 0 status 3"}));

  // A link in use: a second enable is refused.
  run([&] { refused = BTA_AgEnable(BTA_AG_PARSE, record_event) == BTA_FAILURE; });
  EXPECT_TRUE(refused);
  deliver_posted();
  EXPECT_EQ(AgLog::take(), Lines{});

  // Disable runs deregister on each link in use.
  run([] { BTA_AgDisable(); });
  deliver_posted();
  EXPECT_EQ(AgLog::take(), (Lines{"act 1 1", "act 1 2"}));
  run([] {
    EXPECT_FALSE(bta_sys_is_register(BTA_ID_AG));
    // The deregistrations are the test's: the links go here.
    for (tBTA_AG_SCB &scb : bta_ag_cb.scb) bta_ag_scb_dealloc(&scb);
  });
  EXPECT_EQ(AgLog::take(), Lines{"evt 30 hdl 0"});
  // Once more: already disabled, nothing happens.
  run([] { BTA_AgDisable(); });
  deliver_posted();
  EXPECT_EQ(AgLog::take(), Lines{});
}

TEST_F(AgMainTest, DisableWithoutALinkRaisesDisableAtOnce) {
  run([] { BTA_AgEnable(BTA_AG_PARSE, record_event); });
  deliver_posted();
  AgLog::take();
  run([] { BTA_AgDisable(); });
  deliver_posted();
  EXPECT_EQ(AgLog::take(), Lines{"evt 30 hdl 0"});
}

TEST_F(AgMainTest, ResultsGoToOneLinkOrToEverySlc) {
  tBTA_AG_RES_DATA data;
  memset(&data, 0, sizeof data);
  run([&] {
    for (int i = 0; i < 2; ++i) {
      bta_ag_cb.scb[i].in_use = true;
      bta_ag_cb.scb[i].state = BTA_AG_OPEN_ST;
    }
    bta_ag_cb.scb[1].svc_conn = true;
    BTA_AgResult(1, BTA_AG_SPK_RES, &data);
    BTA_AgResult(BTA_AG_HANDLE_ALL, BTA_AG_SPK_RES, &data);
  });
  deliver_posted();
  EXPECT_EQ(AgLog::take(), (Lines{"act 26 1", "act 26 2"}));
  run([&] {
    bta_ag_cb.scb[0].svc_conn = true;
    BTA_AgResult(BTA_AG_HANDLE_ALL, BTA_AG_SPK_RES, &data);
    BTA_AgResult(3, BTA_AG_SPK_RES, &data);  // no such link
    BTA_AgResult(0, BTA_AG_SPK_RES, &data);
  });
  deliver_posted();
  EXPECT_EQ(AgLog::take(), (Lines{"act 26 1", "act 26 2"}));
}

TEST_F(AgMainTest, EventsForALinkNotAllocatedAreDropped) {
  run([] {
    bta_ag_cb.scb[1].in_use = true;
    bta_ag_cb.scb[1].state = BTA_AG_OPEN_ST;
    BTA_AgClose(1);
    BTA_AgClose(2);
    BTA_AgClose(0);
    BTA_AgClose(7);
  });
  deliver_posted();
  EXPECT_EQ(AgLog::take(), Lines{"act 6 2"});
}

}  // namespace
