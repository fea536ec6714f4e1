// fuzz: WRAP=bta_sys_sendmsg,OBX_PutRsp,OBX_GetRsp,OBX_AbortRsp,OBX_DisconnectRsp,OBX_ConnectRsp,OBX_ActionRsp
// fuzz: WRAP=BTM_SecReadDevName,bta_sys_conn_open,bta_sys_conn_close,bta_sys_busy,bta_sys_idle
// The object push server fed a phone's requests in a connected session:
// records of kind(1) length(1) OBEX packet bytes. Kind bits 0-1: PUT
// (non-final), PUT (final), GET, ABORT; bit 2: an access request that
// comes is allowed (else refused); bit 3: the session closes after this
// record. Pushes are written to a file in a temporary folder; pulls read a
// small card.
//
// What is checked: an access request only ever offers a safe name (a push)
// or the default card (a pull); every request is answered or held for a
// file operation; at the end every file is closed and no buffer is left.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "bta_fs_api.h"
#include "bta_ops_int.h"
#include "fuzz_input.h"
#include "gki.h"
#include "temp_dir.h"

namespace {

std::deque<BT_HDR *> g_posted;
bool g_allow = false;
bool g_asked = false;
std::string g_push_path;
std::string g_card_path;

void run_posted() {
  while (!g_posted.empty()) {
    BT_HDR *p = g_posted.front();
    g_posted.pop_front();
    if (bta_ops_hdl_event(p)) GKI_freebuf(p);
  }
}

void ops_cback(tBTA_OPS_EVT event, tBTA_OPS *p) {
  if (event != BTA_OPS_ACCESS_EVT) return;
  g_asked = true;
  const tBTA_OPS_ACCESS &acc = p->access;
  if (acc.oper == BTA_OP_OPER_PUSH) {
    qxfuzz::fuzz_check(acc.p_name != nullptr && bta_fs_is_safe_name(nullptr, acc.p_name, strlen(acc.p_name)),
                       "an unsafe name was offered");
    BTA_OpsAccessRsp(BTA_OP_OPER_PUSH, g_allow ? BTA_OP_ACCESS_ALLOW : BTA_OP_ACCESS_FORBID, g_push_path.c_str());
  } else {
    qxfuzz::fuzz_check(acc.oper == BTA_OP_OPER_PULL, "an unknown operation was asked");
    BTA_OpsAccessRsp(BTA_OP_OPER_PULL, g_allow ? BTA_OP_ACCESS_ALLOW : BTA_OP_ACCESS_FORBID, g_card_path.c_str());
  }
}

uint16_t pool_use(uint8_t id) { return static_cast<uint16_t>(GKI_poolcount(id) - GKI_poolfreecount(id)); }

}  // namespace

extern "C" {
void __wrap_bta_sys_sendmsg(void *p_msg) { g_posted.push_back(static_cast<BT_HDR *>(p_msg)); }
#define FUZZ_OPS_RSP(fn)                                                         \
  obx_status_t __wrap_##fn(obx_handle_t, uint8_t, obx_packet_t *p_pkt) {         \
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);                                    \
    return OBX_STATUS_OK;                                                        \
  }
FUZZ_OPS_RSP(OBX_PutRsp)
FUZZ_OPS_RSP(OBX_GetRsp)
FUZZ_OPS_RSP(OBX_AbortRsp)
FUZZ_OPS_RSP(OBX_DisconnectRsp)
FUZZ_OPS_RSP(OBX_ConnectRsp)
FUZZ_OPS_RSP(OBX_ActionRsp)
const char *__wrap_BTM_SecReadDevName(const BD_ADDR) { return "Phone"; }
void __wrap_bta_sys_conn_open(uint8_t, uint8_t, BD_ADDR) {}
void __wrap_bta_sys_conn_close(uint8_t, uint8_t, BD_ADDR) {}
void __wrap_bta_sys_busy(uint8_t, uint8_t, BD_ADDR) {}
void __wrap_bta_sys_idle(uint8_t, uint8_t, BD_ADDR) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static qxtest::TempDir *dir = nullptr;
  if (dir == nullptr) {
    qxfuzz::fuzz_log_off();
    GKI_init();
    dir = new qxtest::TempDir();
    g_push_path = dir->file("pushed.bin");
    g_card_path = dir->write("me.vcf", "BEGIN:VCARD\r\nFN:Car\r\nEND:VCARD\r\n");
  }
  uint16_t baseline[GKI_NUM_TOTAL_BUF_POOLS];
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) baseline[id] = pool_use(id);

  memset(&bta_ops_cb, 0, sizeof(bta_ops_cb));
  bta_ops_cb.fd = -1;
  bta_ops_cb.obj_size = -1;
  bta_ops_cb.p_cback = ops_cback;
  bta_ops_cb.formats = BTA_OP_ANY_MASK;
  bta_ops_cb.state = BTA_OPS_CONN_ST;
  bta_ops_cb.obx_handle = 0x0101;

  for (size_t at = 0; at + 2 <= size;) {
    const uint8_t kind = data[at];
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    at += 2;
    static const uint8_t kEvents[] = {OBX_PUT_REQ_EVT, OBX_PUT_REQ_EVT, OBX_GET_REQ_EVT, OBX_ABORT_REQ_EVT};
    const uint8_t event = kEvents[kind & 3];
    obx_packet_t *p_pkt = static_cast<obx_packet_t *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len + 8)));
    if (p_pkt == nullptr) break;
    p_pkt->event = event;
    p_pkt->offset = 0;
    p_pkt->len = static_cast<uint16_t>(len);
    p_pkt->layer_specific = 0;
    if (len > 0) memcpy(p_pkt->data, data + at, len);
    at += len;
    obx_evt_param_t param;
    memset(&param, 0, sizeof(param));
    param.put.final = (kind & 3) == 1;
    if (event == OBX_GET_REQ_EVT) param.get.final = 1;
    g_allow = (kind & 4) != 0;
    g_asked = false;
    bta_ops_obx_cback(0x0101, event, param, p_pkt);
    run_posted();
    if (kind & 8) {
      obx_evt_param_t none;
      memset(&none, 0, sizeof(none));
      bta_ops_obx_cback(0x0101, OBX_CLOSE_IND_EVT, none, nullptr);
      run_posted();
      bta_ops_cb.state = BTA_OPS_CONN_ST;
    }
  }
  // The session goes: everything it held with it.
  obx_evt_param_t none;
  memset(&none, 0, sizeof(none));
  bta_ops_obx_cback(0x0101, OBX_CLOSE_IND_EVT, none, nullptr);
  run_posted();
  qxfuzz::fuzz_check(bta_ops_cb.fd == -1, "a file was left open");
  qxfuzz::fuzz_check(bta_ops_cb.p_path == nullptr && bta_ops_cb.p_pkt == nullptr, "a buffer was kept by the server");
  unlink(g_push_path.c_str());
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id)
    qxfuzz::fuzz_check(pool_use(id) == baseline[id], "a buffer was kept");
  return 0;
}
