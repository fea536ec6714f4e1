// ctest: WRAP=L2CA_Deregister,obx_l2c_sr_register
// The OBEX control block: start-up and trace level, clients, servers and
// their sessions, handles and what they name, the port and channel maps,
// connection ids, and the response and suspended-session timers on the
// stack task's main timer list.
#include <string>

#include "bte_conf.h"
#include "bte_trace.h"
#include "obx_int.h"
#include "obx_world.h"

namespace {

// The WRAP entry in the ctest line makes the linker send calls of the two functions to the
// replacements below. They record the PSM in these lists, and the tests compare the lists with
// what they expect.
std::vector<uint16_t> g_deregistered;
std::vector<uint16_t> g_registered;
// What the replaced registration answers. A test sets it to a failure to drive the server
// allocation into its clean-up path; SetUp puts it back to OK.
obx_status_t g_register_result = OBX_STATUS_OK;

}  // namespace

// Neither replacement calls the real function, so no PSM from these tests gets into L2CAP's own
// tables.
extern "C" void __wrap_L2CA_Deregister(uint16_t psm) { g_deregistered.push_back(psm); }
extern "C" obx_status_t __wrap_obx_l2c_sr_register(obx_server_cb_t *p_srv) {
  g_registered.push_back(p_srv->psm);
  return g_register_result;
}

namespace obxtest {
namespace {

class ObxMainTest : public ObxWorld {
 protected:
  void SetUp() override {
    ObxWorld::SetUp();
    // Cleared after the base set-up, so anything recorded while the world starts is dropped too.
    // The lists are globals and would otherwise carry over from the test before.
    g_deregistered.clear();
    g_registered.clear();
    g_register_result = OBX_STATUS_OK;
  }

  static obx_client_cb_t *alloc_client() {
    obx_client_cb_t *p_cb = nullptr;
    // The pointer is written through a captured reference and read on the next line, so this
    // relies on on_stack returning only once the call has run. The helpers below do the same.
    on_stack([&] { p_cb = obx_cl_alloc_cb(); });
    return p_cb;
  }
  static void free_client(obx_handle_t handle) {
    // The lookup's result is passed on unchecked, so the handle must name a client that is still
    // taken.
    on_stack([handle] { obx_cl_free_cb(obx_cl_get_cb(handle)); });
  }
  // A server on an RFCOMM channel with `sessions` sessions and a callback.
  static obx_handle_t start_server(uint8_t sessions, uint16_t psm = 0, uint8_t scn = 3) {
    obx_start_params_t params{};
    params.max_sessions = sessions;
    params.scn = scn;
    params.psm = psm;
    obx_handle_t handle = 0;
    on_stack([&] {
      handle = obx_sr_alloc_cb(&params);
      // A server handle is the slot number counted from 1, and 0 means the allocation failed. The
      // callback is set by hand because these parameters carry none, and obx_sr_get_cb refuses a
      // slot without one.
      if (handle != 0) obx_cb.servers[handle - 1].p_cback = on_server_event;
    });
    return handle;
  }
  static size_t free_sessions() {
    size_t n = 0;
    // A session block is free when its link handle is 0; the comparison adds 1 for each such
    // block.
    for (const obx_server_sess_cb_t &scb : obx_cb.sr_sess) n += scb.ll.handle == 0;
    return n;
  }
  static void on_server_event(obx_handle_t, uint8_t, obx_evt_param_t, obx_packet_t *p_pkt) {
    // The packet belongs to the callback once delivered, so it is freed here to keep the pools at
    // their baseline.
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
  }
  static obx_packet_t *packet(uint16_t event) {
    // The buffer comes from a GKI pool. Whoever calls this must hang it on a control block that
    // frees it, or free it directly.
    obx_packet_t *p = OBX_HdrInit(OBX_HANDLE_NULL, OBX_CMD_POOL_SIZE);
    p->event = event;
    return p;
  }
};

// ---- Start-up and trace level ----

TEST_F(ObxMainTest, InitSetsTheDefaults) {
  on_stack([] {
    // A client is taken and the time-out changed first, so the checks below can tell a real reset
    // from values that were there already.
    obx_cl_alloc_cb();
    obx_cb.timeout_val = 3;
    OBX_Init();
  });
  EXPECT_EQ(obx_cb.next_conn_id, 1u);
  EXPECT_EQ(OBX_SetTraceLevel(BT_TRACE_LEVEL_READ), 2);
  EXPECT_EQ(obx_cb.num_client, 8);
  EXPECT_EQ(obx_cb.num_server, 12);
  EXPECT_EQ(obx_cb.num_sr_sess, 26);
  EXPECT_EQ(obx_cb.timeout_val, 40u);
  EXPECT_EQ(obx_cb.sess_tout_val, 600u);
  EXPECT_EQ(obx_cb.max_rx_qcount, 3);
  EXPECT_EQ(obx_cb.clients[0].ll.handle, 0) << "the control block is cleared";
}

TEST_F(ObxMainTest, TraceLevelIsSetAnd255OnlyReads) {
  EXPECT_EQ(OBX_SetTraceLevel(3), 3);
  EXPECT_EQ(OBX_SetTraceLevel(BT_TRACE_LEVEL_READ), 3);
  EXPECT_EQ(obx_cb.trace_level, 3);
  OBX_SetTraceLevel(2);
  log_.clear();
  on_stack([] { obx_cl_alloc_cb(); });  // its debug line is not written at level 2
  EXPECT_FALSE(log_.contains("obx_cl_alloc_cb obx handle:"));
}

TEST_F(ObxMainTest, TheStackConfTraceRowSetsTheLevel) {
  // The row and the flag are globals that outlive the test, so both are put back at the end, the
  // row to the default level 2. The check between is an EXPECT, so the restoring lines run even
  // when it fails.
  bte_trace_conf("TRC_OBEX", "4");
  trace_conf_enabled = true;
  BTE_InitTraceLevels();
  EXPECT_EQ(OBX_SetTraceLevel(BT_TRACE_LEVEL_READ), 4);
  trace_conf_enabled = false;
  bte_trace_conf("TRC_OBEX", "2");
}

// ---- Clients ----

TEST_F(ObxMainTest, ClientsAreTakenOnFromTheLastOneAllocated) {
  std::vector<obx_handle_t> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(alloc_client()->ll.handle);
  // A client handle is 0x80 plus the slot number counted from 1, so the first of the eight slots
  // answers 0x81.
  EXPECT_EQ(handles, (std::vector<obx_handle_t>{0x81, 0x82, 0x83}));
  free_client(0x81);
  // Six more: the first five take slots 4 to 8, and the sixth finds nothing behind slot 8 and
  // comes round to slot 1. Nine handles are listed in the end, with eight clients in use.
  for (int i = 0; i < 6; ++i) {
    obx_client_cb_t *p_cb = alloc_client();
    ASSERT_NE(p_cb, nullptr);
    handles.push_back(p_cb->ll.handle);
  }
  // The freed first slot is taken only once the search has wrapped.
  EXPECT_EQ(handles, (std::vector<obx_handle_t>{0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x81}));
  log_.clear();
  EXPECT_EQ(alloc_client(), nullptr) << "a ninth concurrent client";

  obx_client_cb_t *p_cb = obx_cl_get_cb(0x85);
  ASSERT_NE(p_cb, nullptr);
  EXPECT_EQ(p_cb->conn_id, OBX_NO_CONN_ID);
  // The timer's parameter holds the address of the block it sits in.
  EXPECT_EQ(p_cb->ll.tle.param, reinterpret_cast<uintptr_t>(p_cb));
}

TEST_F(ObxMainTest, AFreedSlotTakenAgainAnswersItsOldHandle) {
  // With every slot taken, the one freed next is the only place the new client can go, wherever
  // the search starts.
  for (int i = 0; i < 8; ++i) alloc_client();
  obx_client_cb_t *p_old = obx_cl_get_cb(0x83);
  free_client(0x83);
  EXPECT_EQ(obx_cl_get_cb(0x83), nullptr);
  obx_client_cb_t *p_new = alloc_client();
  ASSERT_EQ(p_new, p_old);
  // Handles are positions: the old handle names the new client.
  EXPECT_EQ(obx_cl_get_cb(0x83), p_new);
}

TEST_F(ObxMainTest, LookupsRefuseHandlesThatNameNoBlock) {
  alloc_client();  // 0x81
  const obx_handle_t server = start_server(2);
  ASSERT_EQ(server, 1);
  ASSERT_NE(obx_cl_get_cb(0x81), nullptr);
  ASSERT_NE(obx_sr_get_cb(0x0001), nullptr);
  ASSERT_NE(obx_sr_get_scb(0x0101), nullptr);

  const struct {
    const char *name;
    // The low byte 0x81 of the last case names a client in use, but the whole handle is compared
    // with the stored 0x81, so 0x0181 is refused.
    obx_handle_t handle;
  } client_cases[] = {{"a server's handle", 0x0001}, {"index 0", 0x80}, {"index 9", 0x89},
                      {"a free slot", 0x82},       {"a stored handle that differs", 0x0181}};
  for (const auto &c : client_cases) EXPECT_EQ(obx_cl_get_cb(c.handle), nullptr) << c.name;

  const struct {
    const char *name;
    // A server handle has the server number, 1 to 12, in its low byte and the session number, 0 to
    // 3, in its high byte. 0x0201 therefore asks for the third session of server 1, which was
    // started with two.
    obx_handle_t handle;
  } server_cases[] = {{"a client's handle", 0x81}, {"index 0", 0x0000}, {"index 9, no server", 0x0009},
                      {"index 13", 0x000D},        {"a session the server lacks", 0x0201},
                      {"session index 4", 0x0401}};
  for (const auto &c : server_cases) {
    EXPECT_EQ(obx_sr_get_scb(c.handle), nullptr) << c.name;
    // The cases with a session number have a live server, 1, in their low byte, so a refusal by
    // the server lookup is expected only where the high byte is 0.
    if ((c.handle >> 8) == 0) {
      EXPECT_EQ(obx_sr_get_cb(c.handle), nullptr) << c.name;
    }
  }
  // A session whose stored handle no longer is its own.
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(0x0101);
  p_scb->ll.handle = 0x0102;
  EXPECT_EQ(obx_sr_get_scb(0x0101), nullptr);
  // Put back so that the session block agrees with its server again before the test ends.
  p_scb->ll.handle = 0x0101;
  // A server slot without its callback is no server yet.
  obx_cb.servers[0].p_cback = nullptr;
  EXPECT_EQ(obx_sr_get_cb(0x0001), nullptr);
}

TEST_F(ObxMainTest, ASuspendedSessionIsFoundOrGivenANewClient) {
  obx_sess_info_t info{};
  info.sess_id[0] = 0x5A;
  obx_handle_t handle = 0;
  obx_client_cb_t *p_cb = nullptr;
  // No client holds this session yet, so a new one is taken, given a copy of the information and
  // marked suspended. The handle comes back through the first argument.
  on_stack([&] { p_cb = obx_cl_get_suspended_cb(&handle, &info); });
  ASSERT_NE(p_cb, nullptr);
  EXPECT_EQ(handle, 0x81);
  EXPECT_EQ(p_cb->sess_st, OBX_SESS_ST_SUSPENDED);
  EXPECT_EQ(p_cb->sess_info.sess_id[0], 0x5A);
  obx_client_cb_t *p_again = nullptr;
  on_stack([&] { p_again = obx_cl_get_suspended_cb(&handle, &info); });
  EXPECT_EQ(p_again, p_cb);
  // The first byte stays 0x5A and just the second changes, so a comparison that stopped at the
  // first byte would wrongly find the old client.
  info.sess_id[1] = 1;
  on_stack([&] { p_again = obx_cl_get_suspended_cb(&handle, &info); });
  ASSERT_NE(p_again, nullptr);
  EXPECT_NE(p_again, p_cb) << "another session's information";
  EXPECT_EQ(handle, 0x82);
}

TEST_F(ObxMainTest, FreeingAClientFreesWhatItHoldsAndItsPsm) {
  obx_client_cb_t *p_cb = alloc_client();
  const obx_handle_t handle = p_cb->ll.handle;
  on_stack([&] {
    // Every place where a client can hold a packet is filled. One that the freeing forgot would
    // show as a buffer missing from its pool.
    p_cb->p_next_req = packet(OBX_PUT_REQ_EVT);
    p_cb->p_saved_req = packet(OBX_PUT_REQ_EVT);
    p_cb->p_auth = packet(OBX_CONNECT_RSP_EVT);
    p_cb->ll.p_txmsg = packet(OBX_GET_REQ_EVT);
    p_cb->ll.p_rxmsg = packet(0);
    GKI_enqueue(&p_cb->ll.rx_q, packet(OBX_GET_RSP_EVT));
    GKI_enqueue(&p_cb->ll.rx_q, packet(OBX_GET_RSP_EVT));
    p_cb->psm = 0x1005;
    // No send function is set on this link, so its id counts as an L2CAP channel and its entry is
    // in the channel map. A link with obx_rfc_snd_msg as send function has its entry in the port
    // map instead.
    p_cb->ll.id = 0x0045;
    obx_map_lcid(0x0045, handle);
    obx_start_timer(&p_cb->ll);
  });
  // The message being sent is a GET, so the full response time-out of 40 seconds runs; a
  // DISCONNECT request would have given 5.
  EXPECT_EQ(remaining(&p_cb->ll.tle), 40);
  log_.clear();
  free_client(handle);
  EXPECT_EQ(g_deregistered, (std::vector<uint16_t>{0x1005}));
  EXPECT_EQ(obx_lcid_2lcb(0x0045), nullptr);
  // The block is a slot of the control block's fixed array, not a pool buffer, so it can still be
  // read after it was freed.
  EXPECT_EQ(remaining(&p_cb->ll.tle), 0);
  EXPECT_EQ(log_.count("obx_free_buf release rx_q"), 2u);
  EXPECT_TRUE(log_.contains("obx_free_buf release p_rxmsg"));
  EXPECT_TRUE(log_.contains("obx_free_buf release p_txmsg"));
  EXPECT_EQ(p_cb->ll.handle, 0);
  // Pools back at their baseline: TearDown.
}

// ---- MTU ----

TEST_F(ObxMainTest, TheMtuOfAHandleIsNeverBelow255) {
  obx_client_cb_t *p_cb = alloc_client();
  p_cb->ll.tx_mtu = 600;
  p_cb->ll.rx_mtu = 1000;
  ASSERT_EQ(start_server(2), 1);
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(0x0101);
  p_scb->ll.tx_mtu = 8067;
  p_scb->ll.rx_mtu = 100;
  const struct {
    const char *name;
    // Bit 0x40 asks for the receive MTU in place of the send MTU: 0x81 | 0x40 is 0xC1 and gives
    // 1000, while 0x0101 | 0x40 is 0x0141, whose 100 is raised to 255. A handle that names no
    // block also gives 255, not an error.
    obx_handle_t handle;
    uint16_t mtu;
  } cases[] = {
      {"no handle", 0, 255},
      {"a client's send MTU", 0x81, 600},
      {"a client's receive MTU", 0x81 | 0x40, 1000},
      {"a free client", 0x82, 255},
      {"a session's send MTU", 0x0101, 8067},
      {"a session's receive MTU of 100", 0x0101 | 0x40, 255},
      {"a bad session index", 0x0301, 255},
      {"a session not yet used", 0x0001, 255},
  };
  for (const auto &c : cases) EXPECT_EQ(OBX_HandleToMtu(c.handle), c.mtu) << c.name;
  free_client(0x81);
  EXPECT_EQ(OBX_HandleToMtu(0x81), 255) << "a freed handle";
}

// ---- Servers ----

TEST_F(ObxMainTest, AServerTakesASlotAndItsSessions) {
  obx_start_params_t params{};
  params.max_sessions = 2;
  params.scn = 5;
  params.srm = 1;
  params.get_nonf = 1;
  // A nonce other than 0 turns on reliable sessions. As max_suspend is left at 0 here, the server
  // raises it to 1 by itself.
  params.nonce = 7;
  obx_handle_t handle = 0;
  on_stack([&] { handle = obx_sr_alloc_cb(&params); });
  ASSERT_EQ(handle, 1);
  const obx_server_cb_t &srv = obx_cb.servers[0];
  EXPECT_EQ(srv.num_sess, 2);
  EXPECT_EQ(srv.nonce, 7u);
  EXPECT_EQ(srv.max_suspend, 1) << "one kept suspended session when sessions are supported";
  for (uint8_t j = 0; j < 2; ++j) {
    // The server lists its sessions by numbers counted from 1, hence the - 1 when indexing the
    // shared array.
    const obx_server_sess_cb_t &scb = obx_cb.sr_sess[srv.sess[j] - 1];
    // The second session's handle is 1 | (1 << 8), which is 0x0101.
    EXPECT_EQ(scb.ll.handle, 1 | (j << 8));
    EXPECT_EQ(scb.server_idx, 1);
    EXPECT_EQ(scb.srm, OBX_SRM_ENABLE);
    EXPECT_EQ(scb.flags, OBX_SR_FLAG_NONF_GET);
    EXPECT_EQ(scb.ll.tle.param, reinterpret_cast<uintptr_t>(&scb));
  }
  EXPECT_TRUE(g_registered.empty()) << "no PSM";

  // A wish above the limit is cut to 4 and not refused, unlike the session count further down.
  params.max_suspend = 9;
  params.max_sessions = 0;  // one
  on_stack([&] { handle = obx_sr_alloc_cb(&params); });
  ASSERT_EQ(handle, 2);
  EXPECT_EQ(obx_cb.servers[1].max_suspend, 4);
  EXPECT_EQ(obx_cb.servers[1].num_sess, 1);
  // A server has at most four sessions. Just 3 of the 26 blocks are in use at this point, so the
  // refusal comes from that limit and not from a shortage.
  params.max_sessions = 5;
  on_stack([&] { handle = obx_sr_alloc_cb(&params); });
  EXPECT_EQ(handle, 0);
}

TEST_F(ObxMainTest, TooFewFreeSessionsReleaseWhatWasTaken) {
  // Six servers of four sessions take 24 of the 26 blocks. The seventh asks for four, finds two,
  // and must give those two back.
  for (int i = 0; i < 6; ++i) ASSERT_NE(start_server(4), 0);
  ASSERT_EQ(free_sessions(), 2u);
  log_.clear();
  EXPECT_EQ(start_server(4), 0);
  EXPECT_TRUE(log_.contains("not enough resources: release the allocated ones"));
  EXPECT_EQ(free_sessions(), 2u);
  EXPECT_EQ(obx_cb.servers[6].scn, 0) << "the slot is free again";
  // Slot 7 is given out again and the last two blocks suffice, which shows that the failed start
  // kept neither.
  EXPECT_EQ(start_server(2), 7);
  EXPECT_EQ(free_sessions(), 0u);
}

TEST_F(ObxMainTest, AValidPsmIsRegisteredAndARefusalReleasesEverything) {
  // A PSM is valid in L2CAP when its low byte is odd and its high byte even. 0x1001 meets this;
  // 0x1100 does not, yet that server still starts on its RFCOMM channel 4.
  EXPECT_EQ(start_server(1, 0x1001, 0), 1);
  EXPECT_EQ(g_registered, (std::vector<uint16_t>{0x1001}));
  EXPECT_EQ(start_server(1, 0x1100, 4), 2) << "an even PSM is not registered";
  EXPECT_EQ(g_registered.size(), 1u);
  g_register_result = OBX_STATUS_NO_RESOURCES;
  log_.clear();
  // The refusal comes after the slot and the sessions were taken, so the count before the call is
  // what the clean-up has to restore.
  const size_t before = free_sessions();
  EXPECT_EQ(start_server(3, 0x1003, 0), 0);
  EXPECT_TRUE(log_.contains("Cannot register to L2CAP"));
  EXPECT_EQ(free_sessions(), before);
  EXPECT_EQ(obx_cb.servers[2].psm, 0);
}

TEST_F(ObxMainTest, FreeingAServerFreesItsSessionsAndWhatTheyHold) {
  ASSERT_EQ(start_server(2), 1);
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(0x0101);
  on_stack([&] {
    p_scb->p_saved_msg = packet(OBX_GET_REQ_EVT);
    p_scb->p_next_req = packet(OBX_PUT_REQ_EVT);
    p_scb->ll.p_txmsg = packet(OBX_GET_RSP_EVT);
    GKI_enqueue(&p_scb->ll.rx_q, packet(OBX_PUT_REQ_EVT));
    // Marks the link as an RFCOMM one, so that freeing the server looks for id 7 in the port map.
    p_scb->ll.p_send_fn = obx_rfc_snd_msg;
    p_scb->ll.id = 7;
    obx_map_port_handle(7, 0x0101);
    obx_start_timer(&p_scb->ll);
    // The authentication record and the array of suspended sessions are pool buffers owned by the
    // server; freeing it has to return both.
    obx_cb.servers[0].p_auth = static_cast<obx_auth_rec_t *>(GKI_getbuf(sizeof(obx_auth_rec_t)));
    obx_cb.servers[0].max_suspend = 2;
    obx_cb.servers[0].p_suspend = static_cast<obx_suspend_entry_t *>(GKI_getbuf(2 * sizeof(obx_suspend_entry_t)));
    // GKI_getbuf does not clear the buffer, and the entries and their timers must start from zero.
    memset(obx_cb.servers[0].p_suspend, 0, 2 * sizeof(obx_suspend_entry_t));
    // The timer runs on the second entry, so freeing must go through the whole array, not just its
    // first entry. A timer left running would keep a pointer into a buffer already back in its
    // pool.
    obx_suspend_entry_t *p_entry = &obx_cb.servers[0].p_suspend[1];
    p_entry->tle.param = reinterpret_cast<uintptr_t>(p_entry);
    btu_start_timer(&p_entry->tle, OBX_SR_SESS_TIMER_TYPE, 100);
  });
  EXPECT_NE(obx_port_handle_2cb(7), nullptr);
  log_.clear();
  on_stack([] { obx_sr_free_cb(1); });
  EXPECT_TRUE(log_.contains("obx_sr_free_cb handle:0x1"));
  EXPECT_EQ(obx_port_handle_2cb(7), nullptr);
  // Port 7 is kept at index 6, as ports count from 1.
  EXPECT_EQ(obx_cb.hdl_map[6], 0);
  EXPECT_EQ(obx_sr_get_cb(1), nullptr);
  EXPECT_EQ(free_sessions(), static_cast<size_t>(OBX_NUM_SR_SESSIONS));
  bool listed = true;
  // The timer list belongs to the stack task, so it is looked at there. It must be empty, which
  // covers both the response timer and the one of the suspended session.
  on_stack([&] { listed = !GKI_timer_queue_is_empty(&btu_cb.timer_queue); });
  EXPECT_FALSE(listed) << "a timer of the freed server is still listed";
}

TEST_F(ObxMainTest, ConnectionIdsSkipZeroAllOnesAndAClientsId) {
  // The field holds the last id given out, and the search starts one above it. From 0xFFFFFFFD the
  // first id is 0xFFFFFFFE; the next two values, 0xFFFFFFFF and 0, are passed over, so 1 follows.
  on_stack([] { obx_cb.next_conn_id = 0xFFFFFFFD; });
  std::vector<uint32_t> ids;
  on_stack([&] {
    for (int i = 0; i < 3; ++i) ids.push_back(obx_sr_get_next_conn_id());
  });
  EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFE, 1, 2}));
  obx_client_cb_t *p_cb = alloc_client();
  // The last id given was 2, so 3 is tried next. A client in use has it as its connection id, and
  // the search goes on to 4.
  p_cb->conn_id = 3;
  log_.clear();
  uint32_t id = 0;
  on_stack([&] { id = obx_sr_get_next_conn_id(); });
  EXPECT_EQ(id, 4u);
  EXPECT_TRUE(log_.contains(" **** OBX CONN_ID Collision (0x00000003)  trying another...")) << log_.dump();
  EXPECT_EQ(obx_cb.next_conn_id, 4u);
  free_client(p_cb->ll.handle);
  on_stack([&] {
    // The same start again, but now 3 stands in a slot whose handle is 0, so it does not collide.
    obx_cb.next_conn_id = 2;
    obx_cb.clients[5].conn_id = 3;  // a free client's id counts for nothing
    id = obx_sr_get_next_conn_id();
  });
  EXPECT_EQ(id, 3u);
}

// ---- Maps ----

TEST_F(ObxMainTest, TheMapsHoldPorts1To30AndChannels0x40To0x50) {
  const obx_handle_t client = alloc_client()->ll.handle;
  ASSERT_EQ(start_server(1), 1);
  const struct {
    const char *name;
    // Both maps have the same pair of functions, one to enter a handle under an id and one to find
    // the link from the id, so one table of cases serves both.
    bool (*map)(uint16_t, obx_handle_t);
    obx_link_cb_t *(*find)(uint16_t);
    uint16_t id;
    bool held;
  } cases[] = {
      {"port 0", obx_map_port_handle, obx_port_handle_2cb, 0, false},
      {"port 1", obx_map_port_handle, obx_port_handle_2cb, 1, true},
      {"port 30", obx_map_port_handle, obx_port_handle_2cb, 30, true},
      {"port 31", obx_map_port_handle, obx_port_handle_2cb, 31, false},
      {"channel 0x3F", obx_map_lcid, obx_lcid_2lcb, 0x3F, false},
      {"channel 0x40", obx_map_lcid, obx_lcid_2lcb, 0x40, true},
      {"channel 0x50", obx_map_lcid, obx_lcid_2lcb, 0x50, true},
      {"channel 0x51", obx_map_lcid, obx_lcid_2lcb, 0x51, false},
  };
  // A copy taken before any entry is made. Comparing whole arrays afterwards shows whether an id
  // just outside the range, such as port 31 or channel 0x51, wrote anywhere inside the maps.
  const obx_cb_t before = obx_cb;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The maps hold handles of both kinds, so each id is tried with a client and with a server
    // session.
    for (obx_handle_t handle : {client, obx_handle_t{0x0001}}) {
      EXPECT_EQ(c.map(c.id, handle), c.held);
      obx_link_cb_t *p_lcb = c.find(c.id);
      if (c.held) {
        ASSERT_NE(p_lcb, nullptr);
        EXPECT_EQ(p_lcb->handle, handle);
        // The link must lead back to the very block its handle names. The two kinds of block have
        // different types, so the addresses are compared as void pointers.
        EXPECT_EQ(handle == client ? static_cast<void *>(obx_lcb_2_clcb(p_lcb))
                                   : static_cast<void *>(obx_lcb_2_sr_sess_cb(p_lcb)),
                  handle == client ? static_cast<void *>(obx_cl_get_cb(client))
                                   : static_cast<void *>(obx_sr_get_scb(0x0001)));
        // Entering handle 0 clears the entry; without this the comparison with the copy would
        // fail.
        c.map(c.id, 0);
      } else {
        EXPECT_EQ(p_lcb, nullptr);
      }
    }
  }
  EXPECT_EQ(memcmp(before.hdl_map, obx_cb.hdl_map, sizeof(before.hdl_map)), 0) << "an entry outside was written";
  EXPECT_EQ(memcmp(before.l2c_map, obx_cb.l2c_map, sizeof(before.l2c_map)), 0);
  // An entry naming a block that is gone gives no link.
  obx_map_port_handle(4, 0x84);
  // Client 4 was never taken. Entering its handle succeeds all the same, as the handle is checked
  // when the link is looked up.
  EXPECT_EQ(obx_port_handle_2cb(4), nullptr);
  obx_map_lcid(0x41, 0x000D);
  EXPECT_EQ(obx_lcid_2lcb(0x41), nullptr) << "a server index outside 1 to 12";
  // A link that is part of no control block and has handle 0; neither conversion may make a block
  // of it.
  obx_link_cb_t stray{};
  EXPECT_EQ(obx_lcb_2_clcb(&stray), nullptr);
  EXPECT_EQ(obx_lcb_2_sr_sess_cb(&stray), nullptr);
  obx_map_port_handle(4, 0);
  obx_map_lcid(0x41, 0);
}

TEST_F(ObxMainTest, FreeingAClientClearsOnlyItsOwnMapEntry) {
  obx_client_cb_t *p_rfc = alloc_client();
  obx_client_cb_t *p_l2c = alloc_client();
  on_stack([&] {
    p_rfc->ll.p_send_fn = obx_rfc_snd_msg;
    p_rfc->ll.id = 30;
    obx_map_port_handle(30, p_rfc->ll.handle);
    p_l2c->ll.id = 0x50;
    obx_map_lcid(0x50, p_l2c->ll.handle);
    // 0x1E is 30, the port number used above. As a channel it lies below 0x40, so the channel map
    // does not take it.
    obx_map_lcid(0x1E, 0x88);  // ignored: no such channel
  });
  free_client(0x81);
  EXPECT_EQ(obx_cb.hdl_map[29], 0);
  // Channel 0x50 is at index 0x50 - 0x40 = 0x10, and still belongs to the second client.
  EXPECT_EQ(obx_cb.l2c_map[0x10], 0x82);
  // An entry that names another block by now stays.
  on_stack([&] { obx_map_port_handle(30, 0x83); });
  // The second client now claims port 30, while the map gives that port to handle 0x83. Freeing
  // must compare the entry with the client's own handle before clearing it, or it would cut off
  // the other block's link.
  p_l2c->ll.id = 30;
  p_l2c->ll.p_send_fn = obx_rfc_snd_msg;
  obx_cb.l2c_map[0x10] = 0x82;
  free_client(0x82);
  EXPECT_EQ(obx_cb.hdl_map[29], 0x83);
  obx_map_port_handle(30, 0);
  // The freed client's link pointed at the port map by then, so its old channel entry is cleared
  // by hand.
  obx_map_lcid(0x50, 0);
}

TEST_F(ObxMainTest, NamesOfStatesAndEvents) {
  EXPECT_STREQ(obx_cl_get_state_name(OBX_CS_NULL), "NULL");
  EXPECT_STREQ(obx_cl_get_state_name(OBX_CS_PART), "PART");
  // A value past the named ones gets the text "Unknown", not a null pointer, so a trace line can
  // print the result directly.
  EXPECT_STREQ(obx_cl_get_state_name(OBX_CS_MAX), "Unknown");
  EXPECT_STREQ(obx_cl_get_event_name(OBX_CEVT_CONN_R), "CONN_R");
  EXPECT_STREQ(obx_cl_get_event_name(OBX_CEVT_TIMEOUT), "TIMEOUT");
  EXPECT_STREQ(obx_cl_get_event_name(OBX_CEVT_MAX), "Unknown");
  EXPECT_STREQ(obx_sr_get_state_name(OBX_SS_WAIT_CLS), "WAIT_CLS");
  EXPECT_STREQ(obx_sr_get_state_name(OBX_SS_GET_S), "GET_S");
  EXPECT_STREQ(obx_sr_get_state_name(OBX_SS_MAX), "Unknown");
  EXPECT_STREQ(obx_sr_get_event_name(OBX_SEVT_BAD_REQ), "BAD_REQ");
  EXPECT_STREQ(obx_sr_get_event_name(OBX_SEVT_TX_EMPTY), "TX_EMPTY");
  EXPECT_STREQ(obx_sr_get_event_name(OBX_SEVT_MAX), "Unknown");
  EXPECT_STREQ(obx_sr_get_event_name(0xFF), "Unknown");
}

// ---- Timers ----

TEST_F(ObxMainTest, TheResponseTimerRunsFortySecondsAndFiveForADisconnect) {
  obx_client_cb_t *p_cb = alloc_client();
  ASSERT_EQ(start_server(1), 1);
  obx_server_sess_cb_t *p_scb = obx_sr_get_scb(0x0001);
  const struct {
    const char *name;
    obx_link_cb_t *p_lcb;
    // The short time-out needs the DISCONNECT that fits the side: the request when a client sends
    // it, the response when a server does. The other way round, the full 40 seconds run.
    uint16_t tx_event;  // 0xFFFF: nothing being sent
    int32_t seconds;
    uint16_t type;
  } cases[] = {
      {"client, idle", &p_cb->ll, 0xFFFF, 40, 51},
      {"client sending a PUT", &p_cb->ll, OBX_PUT_REQ_EVT, 40, 51},
      {"client sending a DISCONNECT", &p_cb->ll, OBX_DISCONNECT_REQ_EVT, 5, 51},
      {"client, a DISCONNECT response", &p_cb->ll, OBX_DISCONNECT_RSP_EVT, 40, 51},
      {"server, idle", &p_scb->ll, 0xFFFF, 40, 52},
      {"server answering a DISCONNECT", &p_scb->ll, OBX_DISCONNECT_RSP_EVT, 5, 52},
      {"server, a DISCONNECT request", &p_scb->ll, OBX_DISCONNECT_REQ_EVT, 40, 52},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    on_stack([&] {
      if (c.tx_event != 0xFFFF) c.p_lcb->p_txmsg = packet(c.tx_event);
      obx_start_timer(c.p_lcb);
    });
    EXPECT_EQ(remaining(&c.p_lcb->tle), c.seconds);
    EXPECT_EQ(c.p_lcb->tle.event, c.type);
    // One second before expiry in either case: 39 ticks of 40, or 4 of 5. The timer is then
    // stopped, so the time-out handling itself does not run here.
    tick(c.seconds - 1);
    EXPECT_EQ(remaining(&c.p_lcb->tle), 1) << "the main list counts it down";
    on_stack([&] {
      obx_stop_timer(&c.p_lcb->tle);
      // Frees the packet put in p_txmsg. The next case on the same link would otherwise overwrite
      // the pointer and lose the buffer, or count as sending when it should be idle.
      obx_free_buf(c.p_lcb);
    });
    EXPECT_EQ(remaining(&c.p_lcb->tle), 0);
  }
  on_stack([&] {
    // A time-out value of 0 turns the response timer off; it does not make it expire at once.
    obx_cb.timeout_val = 0;
    obx_start_timer(&p_cb->ll);
  });
  EXPECT_EQ(p_cb->ll.tle.in_use, 0) << "no response timer with a time-out of 0";
  EXPECT_EQ(remaining(&p_cb->ll.tle), 0);
}

TEST_F(ObxMainTest, AnExpiredSuspendedSessionIsFreed) {
  obx_suspend_entry_t entries[3]{};
  for (obx_suspend_entry_t &e : entries) e.state = OBX_SS_GET_S;
  // The handler finds the entry through this parameter, so it has to hold the entry's own address
  // before the timer starts.
  entries[0].tle.param = reinterpret_cast<uintptr_t>(&entries[0]);
  // The entries are local to the test, so this timer must have left the list before the function
  // ends. It has, as it expires after 2 + 1 ticks.
  on_stack([&] { btu_start_timer(&entries[0].tle, OBX_SR_SESS_TIMER_TYPE, 3); });
  tick(2);
  EXPECT_EQ(entries[0].state, OBX_SS_GET_S);
  log_.clear();
  tick(1);
  EXPECT_EQ(entries[0].state, 0) << "the entry is free";
  EXPECT_TRUE(log_.contains("obx_sr_sess_timeout"));
  EXPECT_EQ(entries[0].tle.in_use, 0);

  // An entry kept without time-out, and one whose word names another entry,
  // are left alone.
  entries[2].tle.param = reinterpret_cast<uintptr_t>(&entries[0]);
  on_stack([&] {
    // The handler is called directly, as if these timers had expired. Entry 1 has parameter 0, and
    // entry 2 points at entry 0, so neither matches its own timer and both keep their state. A
    // null timer is accepted as well.
    obx_sr_sess_timeout(&entries[1].tle);
    obx_sr_sess_timeout(&entries[2].tle);
    obx_sr_sess_timeout(nullptr);
  });
  EXPECT_EQ(entries[1].state, OBX_SS_GET_S);
  EXPECT_EQ(entries[2].state, OBX_SS_GET_S);
}

}  // namespace
}  // namespace obxtest
