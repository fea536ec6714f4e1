// STAND-IN until the enhanced retransmission and streaming modes are built:
// silent placeholders with their final names. Every channel stays in basic
// mode.
#include "l2c_int.h"

extern "C" uint8_t l2c_fcr_chk_chan_modes(tL2C_CCB *p_ccb) {
  (void)p_ccb;
  return L2CAP_FCR_CHAN_OPT_BASIC;
}
extern "C" bool l2c_fcr_adj_our_req_options(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  (void)p_ccb;
  (void)p_cfg;
  return true;
}
extern "C" bool l2c_fcr_renegotiate_chan(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  (void)p_ccb;
  (void)p_cfg;
  return false;  // the user hears of the refusal
}
extern "C" BT_HDR *l2c_fcr_get_next_xmit_sdu_seg(tL2C_CCB *p_ccb, uint16_t max_packet_length) {
  (void)p_ccb;
  (void)max_packet_length;
  return nullptr;
}
extern "C" void l2c_fcr_adj_monitor_retran_timeout(tL2C_CCB *p_ccb) { (void)p_ccb; }
extern "C" void l2c_fcr_proc_tout(tL2C_CCB *p_ccb) { (void)p_ccb; }
extern "C" void l2c_fcr_proc_ack_tout(tL2C_CCB *p_ccb) { (void)p_ccb; }
extern "C" void l2c_fcr_start_timer(tL2C_CCB *p_ccb) { (void)p_ccb; }
extern "C" void l2c_fcr_stop_timer(tL2C_CCB *p_ccb) { (void)p_ccb; }
extern "C" void l2c_fcr_cleanup(tL2C_CCB *p_ccb) { (void)p_ccb; }
extern "C" void l2c_fcr_send_S_frame(tL2C_CCB *p_ccb, uint16_t function_code, uint16_t pf_bit) {
  (void)p_ccb;
  (void)function_code;
  (void)pf_bit;
}
