// fuzz: WRAP=L2CA_Register,L2CA_Deregister,L2CA_ErtmConnectReq,L2CA_ErtmConnectRsp,L2CA_ConfigReq,L2CA_ConfigRsp,L2CA_DisconnectReq,L2CA_DisconnectRsp,L2CA_DataWrite,BTM_SetSecurityLevel,btm_sec_mx_access_request,btm_sec_clr_service_by_psm,btu_start_timer,btu_stop_timer
// Received MCAP control PDUs on a control channel in each of its states:
// the channel is opened by the peer played here or by us, put into the
// chosen state, and then gets the input's steps.
//
//   role(1) state(1) { kind(1) len(1) bytes(len) }...
//   role % 2: 0 the peer opened the control channel, 1 we did.
//   state % 5: 0 open and idle; 1 a request of ours outstanding; 2 a create
//   of the peer's held for the application; 3 pending (a create answered
//   with success); 4 still configuring.
//   kind % 5: 0 the bytes as a control PDU; 1 as data on the data channel;
//   2 the application answers a held create; 3 congestion on, 4 off.
//
// Every buffer MCAP takes must be back in its pool once both channels are
// gone.
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "gki.h"
#include "mca_api.h"
#include "mca_int.h"
#include "mca_lower_fake.h"

namespace {

using mcatest::g_lower;
using qxfuzz::fuzz_check;

const BD_ADDR kPeer = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
constexpr uint16_t kCtrlPsm = 0x1001;
constexpr uint16_t kDataPsm = 0x1003;
constexpr uint16_t kDataCid = 0x004A;
const tMCA_DATA_CHNL_CFG kChnlCfg = {{L2CAP_FCR_ERTM_MODE, 5, 10, 2000, 12000, 600}, 3, 3, 3, 3, 0x11, 600};

void ctrl_cb(tMCA_HANDLE, tMCA_CL, uint8_t, tMCA_CTRL *) {}
void data_cb(tMCA_DL, BT_HDR *p_pkt) { GKI_freebuf(p_pkt); }

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

BT_HDR *sdu(const uint8_t *p, size_t n) {
  // Exactly the SDU's bytes: AddressSanitizer stops any read past them.
  auto *p_buf = static_cast<BT_HDR *>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + n + MCA_CTRL_MSG_SIZE)));
  p_buf->event = 0;
  p_buf->offset = MCA_CTRL_MSG_SIZE;
  p_buf->len = static_cast<uint16_t>(n);
  p_buf->layer_specific = 0;
  if (n != 0) memcpy(p_buf->data + p_buf->offset, p, n);
  return p_buf;
}

void configure(uint16_t cid) {
  tL2CAP_CHNL_CFG peer{};
  peer.mtu_present = true;
  peer.mtu = 100;
  mca_l2c_int_appl.config_ind(cid, &peer);
  tL2CAP_CHNL_CFG ok{};
  mca_l2c_int_appl.config_cfm(cid, &ok);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return -1;
  const uint32_t baseline = buffers_in_use();
  g_lower = mcatest::Lower{};
  MCA_Init();
  tMCA_REG_INFO reg{5, kCtrlPsm, kDataPsm, 0};
  const tMCA_HANDLE handle = MCA_Register(&reg, ctrl_cb);
  tMCA_MDEP_CFG dep_cfg{1, 2, data_cb};
  tMCA_DEP dep = 0;
  MCA_CreateDep(handle, &dep, &dep_cfg);

  const bool initiator = data[0] % 2 == 1;
  const uint8_t state = data[1] % 5;
  uint16_t cid;
  if (initiator) {
    MCA_ConnectReq(handle, kPeer, 0x2001, 0);
    cid = g_lower.connect_reqs.back().cid;
    mca_l2c_int_appl.connect_cfm(cid, L2CAP_CONN_OK);
  } else {
    cid = g_lower.next_cid++;
    g_lower.registered.at(kCtrlPsm)->connect_ind(kPeer, cid, kCtrlPsm, 1);
  }
  if (state != 4) configure(cid);
  const tMCA_CL mcl = mca_ccb_to_hdl(mca_ccb_by_bd(handle, kPeer));
  fuzz_check(mcl != 0, "no control channel");
  if (state == 1) MCA_CreateMdl(mcl, dep, 0x2003, 0x0001, 1, 0, &kChnlCfg);
  if (state == 2 || state == 3) {
    const uint8_t create[5] = {MCA_OP_MDL_CREATE_REQ, 0x00, 0x01, dep, 0x00};
    mca_l2c_int_appl.data_ind(cid, sdu(create, sizeof(create)));
  }
  if (state == 3) {
    MCA_CreateMdlRsp(mcl, dep, 0x0001, 0, MCA_RSP_SUCCESS, &kChnlCfg);
    g_lower.registered.at(kDataPsm)->connect_ind(kPeer, kDataCid, kDataPsm, 2);
  }

  size_t at = 2;
  while (at + 2 <= size) {
    const uint8_t kind = data[at] % 5;
    const size_t len = data[at + 1];
    at += 2;
    const size_t n = len <= size - at ? len : size - at;
    const uint8_t *p = data + at;
    at += n;
    switch (kind) {
      case 0:
        mca_l2c_int_appl.data_ind(cid, sdu(p, n));
        break;
      case 1:
        mca_l2c_int_appl.data_ind(kDataCid, sdu(p, n));
        break;
      case 2: {
        const uint16_t mdl_id = n >= 2 ? static_cast<uint16_t>((p[0] << 8) | p[1]) : 1;
        MCA_CreateMdlRsp(mcl, dep, mdl_id, 0, n >= 3 ? p[2] : MCA_RSP_SUCCESS, &kChnlCfg);
        break;
      }
      default:
        mca_l2c_int_appl.congestion_status(cid, kind == 3);
        break;
    }
  }

  // Every channel goes as the peer ends it: data channels first.
  for (const tMCA_TC_ENTRY &tbl : mca_cb.tc_tbl)
    if (tbl.state != MCA_TC_ST_UNUSED && tbl.tcid != MCA_CTRL_TCID) mca_l2c_int_appl.disconnect_ind(tbl.lcid, true);
  for (const tMCA_TC_ENTRY &tbl : mca_cb.tc_tbl)
    if (tbl.state != MCA_TC_ST_UNUSED) mca_l2c_int_appl.disconnect_ind(tbl.lcid, true);
  for (const tMCA_MCL_BLOCK &ccb : mca_cb.ccb) fuzz_check(ccb.state == MCA_CCB_NULL_ST, "a control block was left");
  MCA_Deregister(handle);
  fuzz_check(buffers_in_use() == baseline, "a buffer was kept");
  return 0;
}
