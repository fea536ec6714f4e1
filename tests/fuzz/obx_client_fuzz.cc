// fuzz: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,RFCOMM_RemoveServer,PORT_SetEventCallback
// fuzz: WRAP=PORT_SetEventMask,PORT_ReadData,PORT_WriteData,PORT_FlowControl,PORT_CheckConnection
// fuzz: WRAP=GKI_send_msg,GKI_getbuf_debug
// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp
// fuzz: WRAP=L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,L2CA_FlowControl,btm_sec_mx_access_request
// The OBEX receive paths of a client and of a server: a client or a server
// session on a scripted RFCOMM port is brought into a state, then the
// peer's bytes arrive as data events, through reassembly, classification
// and the state machine.
//
//   state(1) then items: len(1) bytes(len) one data event; len 0xFF: the
//   transport can send again; len 0xFE: the application asks for the next
//   GET (or PUT in PUT_S), or a server answers what it was last told;
//   len 0xFD: 40 s pass on the timer list; len 0xFC: the client answers a
//   challenge with a password (and challenges the server in turn).
//   Client, bit 4 of state clear: state % 6: CONN_RS, GET_RS, PUT_RS,
//   GET_S, PUT_S, SESS_RS. Server, bit 4 set: state % 6: NOT_CONN, CONN,
//   WAIT_AUTH (an authenticating server challenged the client), CONN with
//   single response mode, CONN of a target server, CONN with a reliable
//   session.
//   Bit 3 of state: the port takes only a few bytes per write.
//   Bit 5 of state: over an L2CAP channel in enhanced retransmission mode
//   instead (a scripted L2CAP): each data item is one SDU, "can send
//   again" is the end of congestion, and at the end the channel closes.
//
// At the end of an input the port closes; the client must be gone, the
// server stopped, and every buffer back in its pool.
#include <cstring>

#include "btu.h"
#include "fuzz_input.h"
#include "fuzz_stack.h"
#include "obx_l2c_fake.h"
#include "obx_port_fake.h"

namespace {

using obxfake::deliver_msgs;
using obxfake::g_port;
using qxfuzz::fuzz_check;

obx_handle_t g_handle = 0;
bool g_closed = false;
// The server: its handle, the session told last and what it was told.
obx_handle_t g_server = 0;
obx_handle_t g_sess = 0;
uint8_t g_told = 0;
bool g_got_pkt = false;

void record(obx_handle_t, uint8_t event, uint8_t, obx_evt_param_t, obx_packet_t *p_pkt) {
  if (event == OBX_CLOSE_IND_EVT) g_closed = true;
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

constexpr uint16_t kPsm = 0x1001;
constexpr uint16_t kLcid = 0x40;
bool g_l2c = false;

const tL2CAP_APP_CBACKS *l2c_cbacks() {
  const tL2CAP_APP_CBACKS *p = obxl2c::cbacks(kPsm);
  if (p != nullptr) return p;
  // A client's registration holds the virtual PSM it was given.
  return obxl2c::g_regs.empty() ? nullptr : obxl2c::g_regs.back().p_cb;
}

void phone_sends(const uint8_t *p, size_t n) {
  if (g_l2c) {
    const tL2CAP_APP_CBACKS *p_cb = l2c_cbacks();
    if (p_cb != nullptr) p_cb->data_ind(kLcid, obxl2c::sdu(std::vector<uint8_t>(p, p + n)));
  } else {
    g_port.rx.insert(g_port.rx.end(), p, p + n);
    if (g_port.p_events != nullptr) g_port.p_events(PORT_EV_RXCHAR, g_port.handle);
  }
  deliver_msgs();
}

// Both configurations and, for a client, the security check: the channel
// is ready.
void l2c_ready(bool client) {
  const tL2CAP_APP_CBACKS *p_cb = l2c_cbacks();
  if (p_cb == nullptr) return;
  if (client) p_cb->connect_cfm(kLcid, L2CAP_CONN_OK);
  tL2CAP_CHNL_CFG peer{};
  p_cb->config_ind(kLcid, &peer);
  tL2CAP_CHNL_CFG ok{};
  p_cb->config_cfm(kLcid, &ok);
  for (const obxl2c::SecCheck &c : obxl2c::g_sec) c.p_cb(g_port.peer, 0, c.p_ref, BTM_SUCCESS);
  obxl2c::g_sec.clear();
  deliver_msgs();
}
void transport_can_send() {
  if (g_l2c) {
    if (const tL2CAP_APP_CBACKS *p_cb = l2c_cbacks()) p_cb->congestion_status(kLcid, false);
  } else {
    g_port.accept = SIZE_MAX;
    g_port.p_events(PORT_EV_FC | PORT_EV_FCS, g_port.handle);
  }
  deliver_msgs();
}
// The transport closes under the session; false when there is none.
bool transport_closes() {
  if (g_l2c) {
    const tL2CAP_APP_CBACKS *p_cb = l2c_cbacks();
    if (p_cb == nullptr) return false;
    p_cb->disconnect_ind(kLcid, false);
  } else {
    if (g_port.p_mgmt == nullptr) return false;
    g_port.p_mgmt(1, g_port.handle);
  }
  deliver_msgs();
  return true;
}

const uint8_t kConnectOk[] = {0xA0, 0x00, 0x0C, 0x10, 0x00, 0x04, 0x00, 0xCB, 0x00, 0x00, 0x00, 0x01};
const uint8_t kSrmContinue[] = {0x90, 0x00, 0x05, 0x97, 0x01};

void request(uint8_t state) {
  obx_packet_t *p = OBX_HdrInit(g_handle, 255);
  if (p == nullptr) return;
  OBX_AddAsciiNameHdr(p, "x");
  if (state == OBX_CS_PUT_RS || state == OBX_CS_PUT_S) {
    static const uint8_t kBody[] = {1, 2, 3};
    OBX_AddBodyHdr(p, kBody, sizeof(kBody), false);
    OBX_PutReq(g_handle, false, p);
  } else {
    OBX_GetReq(g_handle, true, p);
  }
}

// Brings a new client into `state`.
void bring_to(uint8_t state) {
  const bool srm = state == OBX_CS_GET_S || state == OBX_CS_PUT_S;
  uint16_t psm = kPsm;
  if (OBX_AllocSession(nullptr, 3, g_l2c ? &psm : nullptr, record, &g_handle) != OBX_STATUS_OK) return;
  const uint32_t nonce = state == OBX_CS_SESS_RS ? 0x01020304 : 0;
  if (OBX_CreateSession(g_port.peer, OBX_MAX_MTU, srm, nonce, g_handle, nullptr) != OBX_STATUS_OK) return;
  if (g_l2c) l2c_ready(true);
  if (state == OBX_CS_CONN_RS || state == OBX_CS_SESS_RS) return;
  phone_sends(kConnectOk, sizeof(kConnectOk));
  request(state);
  if (state == OBX_CS_PUT_S) phone_sends(kSrmContinue, sizeof(kSrmContinue));
}

void on_server(obx_handle_t handle, uint8_t event, obx_evt_param_t, obx_packet_t *p_pkt) {
  g_sess = handle;
  g_told = event;
  g_got_pkt = p_pkt != nullptr;
  if (event == OBX_CLOSE_IND_EVT) g_closed = true;
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

const uint8_t kTarget[] = {1, 2, 3, 4};
uint8_t g_realm[] = {'r'};

// Brings a server session into one of its states.
void bring_server_to(uint8_t which) {
  obx_start_params_t p{};
  obx_target_t target{};
  p.p_cback = on_server;
  p.mtu = OBX_MAX_MTU;
  p.scn = g_l2c ? 0 : 5;
  p.psm = g_l2c ? kPsm : 0;
  p.srm = which == 3;
  p.nonce = which == 5 ? 0x10 : 0;
  p.max_suspend = 1;
  p.authenticate = which == 2;
  p.auth_option = 1;
  p.p_realm = g_realm;
  p.realm_len = sizeof(g_realm);
  if (which == 4) {
    target.len = sizeof(kTarget);
    memcpy(target.target, kTarget, sizeof(kTarget));
    p.p_target = &target;
  }
  if (OBX_StartServer(&p, &g_server) != OBX_STATUS_OK) return;
  if (g_l2c) {
    if (const tL2CAP_APP_CBACKS *p_cb = l2c_cbacks()) p_cb->connect_ind(g_port.peer, kLcid, kPsm, 1);
    deliver_msgs();
    l2c_ready(false);
  } else {
    g_port.p_mgmt(PORT_SUCCESS, g_port.handle);
    deliver_msgs();
  }
  if (which == 0) return;
  if (which == 5) {
    uint8_t sess[] = {0x87, 0x00, 0x17, 0x52, 0x00, 0x14, 0x05, 0x01, 0x00, 0x00, 0x06, 0, 0, 0, 0, 0, 0,
                      0x01, 0x04, 1, 2, 3, 4};
    memcpy(sess + 11, g_port.peer, BD_ADDR_LEN);
    phone_sends(sess, sizeof(sess));
  }
  uint8_t req[] = {0x80, 0x00, 0x0E, 0x10, 0x00, 0x04, 0x00, 0x46, 0x00, 0x07, 1, 2, 3, 4};
  if (which != 4) req[2] = 7;  // without the Target
  phone_sends(req, req[2]);
  if (which == 2) return;
  OBX_ConnectRsp(g_sess, OBX_RSP_OK, nullptr);
}

// The application answers what it was told last.
void server_answers(uint8_t n) {
  static const uint8_t kBody[] = {5, 6, 7};
  obx_packet_t *p = OBX_HdrInit(g_sess, 255);
  if (p != nullptr && (g_told == OBX_GET_REQ_EVT || g_told == OBX_PUT_REQ_EVT)) OBX_AddBodyHdr(p, kBody, 3, n & 1);
  const uint8_t code = (n & 2) ? OBX_RSP_OK : (n & 4) ? OBX_RSP_CONTINUE : 0x43;
  switch (g_told) {
    case OBX_CONNECT_REQ_EVT: OBX_ConnectRsp(g_sess, code, p); break;
    case OBX_SESSION_REQ_EVT: OBX_SessionRsp(g_sess, code, 0, 0, p); break;
    case OBX_DISCONNECT_REQ_EVT: OBX_DisconnectRsp(g_sess, code, p); break;
    case OBX_PUT_REQ_EVT: OBX_PutRsp(g_sess, code, p); break;
    case OBX_GET_REQ_EVT: OBX_GetRsp(g_sess, code, p); break;
    case OBX_SETPATH_REQ_EVT: OBX_SetPathRsp(g_sess, code, p); break;
    case OBX_ABORT_REQ_EVT: OBX_AbortRsp(g_sess, code, p); break;
    case OBX_ACTION_REQ_EVT: OBX_ActionRsp(g_sess, code, p); break;
    case OBX_PASSWORD_EVT: {
      if (p != nullptr) GKI_freebuf(p);
      static const uint8_t kPw[] = {'p', 'w'};
      static const uint8_t kUid[] = {'u'};
      OBX_Password(g_sess, kPw, sizeof(kPw), (n & 8) ? kUid : nullptr, (n & 8) ? 1 : 0);
      break;
    }
    default:
      if (p != nullptr) GKI_freebuf(p);
  }
  deliver_msgs();
}

uint16_t pool_use(uint8_t id) { return static_cast<uint16_t>(GKI_poolcount(id) - GKI_poolfreecount(id)); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  qxfuzz::stack_fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  qxfuzz::stack_fuzz_begin(false);
  uint16_t baseline[GKI_NUM_TOTAL_BUF_POOLS];
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) baseline[id] = pool_use(id);

  OBX_Init();
  g_port = obxfake::ScriptedPort{};
  obxfake::g_next_handles.clear();
  obxfake::g_more.clear();
  g_handle = 0;
  g_server = 0;
  g_sess = 0;
  g_told = 0;
  g_closed = false;
  obxl2c::reset();
  g_l2c = (data[0] & 0x20) != 0;
  const bool server = (data[0] & 0x10) != 0;
  static constexpr uint8_t kStates[] = {OBX_CS_CONN_RS, OBX_CS_GET_RS, OBX_CS_PUT_RS,
                                        OBX_CS_GET_S,   OBX_CS_PUT_S,  OBX_CS_SESS_RS};
  const uint8_t state = kStates[data[0] % 6];
  if (server)
    bring_server_to(static_cast<uint8_t>(data[0] % 6));
  else
    bring_to(state);
  if (data[0] & 0x08) g_port.accept = 7;
  auto alive = [&] { return server ? obx_sr_get_cb(g_server) != nullptr : obx_cl_get_cb(g_handle) != nullptr; };

  for (size_t at = 1; at < size && alive();) {
    const uint8_t len = data[at++];
    if (len == 0xFF) {
      transport_can_send();
    } else if (len == 0xFE) {
      if (server)
        server_answers(at < size ? data[at] : 0);
      else
        request(state);
    } else if (len == 0xFD) {
      qxfuzz::stack_fuzz_advance(40);
    } else if (len == 0xFC) {
      static const uint8_t kPw[] = {'p', 'w'};
      static const uint8_t kUid[] = {'u'};
      const uint8_t how = at < size ? data[at] : 0;
      if (!server) OBX_AuthResponse(g_handle, kPw, sizeof(kPw), (how & 1) ? kUid : nullptr, how & 1, (how & 2) != 0);
      deliver_msgs();
    } else {
      const size_t n = std::min<size_t>(len, size - at);
      phone_sends(data + at, n);
      at += n;
    }
  }

  // The port closes: the client goes, and with it everything it held.
  if (!server && obx_cl_get_cb(g_handle) != nullptr && transport_closes()) {
    fuzz_check(g_closed, "a closed port was not reported");
    fuzz_check(obx_cl_get_cb(g_handle) == nullptr, "a client outlived its port");
  }
  if (server && obx_sr_get_cb(g_server) != nullptr) {
    transport_closes();
    fuzz_check(OBX_StopServer(g_server) == OBX_STATUS_OK, "the server could not be stopped");
  }
  for (obx_client_cb_t &cb : obx_cb.clients) obx_cl_free_cb(&cb);
  for (uint8_t i = 1; i <= OBX_NUM_SERVERS; ++i) obx_sr_free_cb(i);
  for (BT_HDR *p : obxfake::g_msgs) GKI_freebuf(p);
  obxfake::g_msgs.clear();
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id)
    fuzz_check(pool_use(id) == baseline[id], "a buffer was kept");
  return 0;
}
