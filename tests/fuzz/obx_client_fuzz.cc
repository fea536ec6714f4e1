// fuzz: WRAP=RFCOMM_CreateConnection,RFCOMM_RemoveConnection,PORT_SetEventCallback,PORT_SetEventMask
// fuzz: WRAP=PORT_ReadData,PORT_WriteData,PORT_FlowControl,PORT_CheckConnection,GKI_send_msg,GKI_getbuf_debug
// The OBEX client's receive path: a client on a scripted RFCOMM port is
// brought into a state, then the phone's bytes arrive as data events,
// through reassembly, classification and the state machine.
//
//   state(1) then items: len(1) bytes(len) one data event; len 0xFF: the
//   transport can send again; len 0xFE: the application asks for the next
//   GET (or PUT in PUT_S); len 0xFD: 40 s pass on the timer list.
//   state % 6: CONN_RS, GET_RS, PUT_RS, GET_S, PUT_S, SESS_RS.
//   Bit 3 of state: the port takes only a few bytes per write.
//
// At the end of an input the port closes; the client must be gone and every
// buffer back in its pool.
#include <cstring>

#include "btu.h"
#include "fuzz_input.h"
#include "fuzz_stack.h"
#include "obx_port_fake.h"

namespace {

using obxfake::deliver_msgs;
using obxfake::g_port;
using qxfuzz::fuzz_check;

obx_handle_t g_handle = 0;
bool g_closed = false;

void record(obx_handle_t, uint8_t event, uint8_t, obx_evt_param_t, obx_packet_t *p_pkt) {
  if (event == OBX_CLOSE_IND_EVT) g_closed = true;
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

void phone_sends(const uint8_t *p, size_t n) {
  g_port.rx.insert(g_port.rx.end(), p, p + n);
  if (g_port.p_events != nullptr) g_port.p_events(PORT_EV_RXCHAR, g_port.handle);
  deliver_msgs();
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
  if (OBX_AllocSession(nullptr, 3, nullptr, record, &g_handle) != OBX_STATUS_OK) return;
  const uint32_t nonce = state == OBX_CS_SESS_RS ? 0x01020304 : 0;
  if (OBX_CreateSession(g_port.peer, OBX_MAX_MTU, srm, nonce, g_handle, nullptr) != OBX_STATUS_OK) return;
  if (state == OBX_CS_CONN_RS || state == OBX_CS_SESS_RS) return;
  phone_sends(kConnectOk, sizeof(kConnectOk));
  request(state);
  if (state == OBX_CS_PUT_S) phone_sends(kSrmContinue, sizeof(kSrmContinue));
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
  g_handle = 0;
  g_closed = false;
  static constexpr uint8_t kStates[] = {OBX_CS_CONN_RS, OBX_CS_GET_RS, OBX_CS_PUT_RS,
                                        OBX_CS_GET_S,   OBX_CS_PUT_S,  OBX_CS_SESS_RS};
  const uint8_t state = kStates[data[0] % 6];
  bring_to(state);
  if (data[0] & 0x08) g_port.accept = 7;

  for (size_t at = 1; at < size && obx_cl_get_cb(g_handle) != nullptr;) {
    const uint8_t len = data[at++];
    if (len == 0xFF) {
      g_port.accept = SIZE_MAX;
      g_port.p_events(PORT_EV_FC | PORT_EV_FCS, g_port.handle);
      deliver_msgs();
    } else if (len == 0xFE) {
      request(state);
    } else if (len == 0xFD) {
      qxfuzz::stack_fuzz_advance(40);
    } else {
      const size_t n = std::min<size_t>(len, size - at);
      phone_sends(data + at, n);
      at += n;
    }
  }

  // The port closes: the client goes, and with it everything it held.
  if (obx_cl_get_cb(g_handle) != nullptr && g_port.p_mgmt != nullptr) {
    g_port.p_mgmt(1, g_port.handle);
    deliver_msgs();
    fuzz_check(g_closed, "a closed port was not reported");
    fuzz_check(obx_cl_get_cb(g_handle) == nullptr, "a client outlived its port");
  }
  for (obx_client_cb_t &cb : obx_cb.clients) obx_cl_free_cb(&cb);
  for (BT_HDR *p : obxfake::g_msgs) GKI_freebuf(p);
  obxfake::g_msgs.clear();
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id)
    fuzz_check(pool_use(id) == baseline[id], "a buffer was kept");
  return 0;
}
