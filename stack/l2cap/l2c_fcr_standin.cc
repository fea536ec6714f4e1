// STAND-IN until the frame path of the enhanced retransmission and streaming
// modes is built: silent placeholders with their final names. A channel
// negotiated into one of these modes opens but moves no data: what it
// receives is dropped.
#include "gki.h"
#include "l2c_int.h"

extern "C" void l2c_fcr_proc_pdu(tL2C_CCB *p_ccb, BT_HDR *p_buf) {
  (void)p_ccb;
  GKI_freebuf(p_buf);
}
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
