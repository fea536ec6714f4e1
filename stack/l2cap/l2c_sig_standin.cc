// STAND-IN until L2CAP's signalling is built: silent placeholders with the
// final names of the signalling senders, the configuration processing and
// the held-packet and information timers. Nothing goes to the peer yet; a
// configuration is taken as the peer sent it.
#include "l2c_int.h"

extern "C" void l2c_process_held_packets(bool timed_out) { (void)timed_out; }
extern "C" void l2c_info_timeout(tL2C_LCB *p_lcb) { (void)p_lcb; }

extern "C" void l2cu_send_peer_connect_req(tL2C_CCB *p_ccb) { (void)p_ccb; }
extern "C" void l2cu_send_peer_connect_rsp(tL2C_CCB *p_ccb, uint16_t result, uint16_t status) {
  (void)p_ccb;
  (void)result;
  (void)status;
}
extern "C" void l2cu_reject_connection(tL2C_LCB *p_lcb, uint16_t remote_cid, uint8_t rem_id, uint16_t result) {
  (void)p_lcb;
  (void)remote_cid;
  (void)rem_id;
  (void)result;
}
extern "C" void l2cu_send_peer_config_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  (void)p_ccb;
  (void)p_cfg;
}
extern "C" void l2cu_send_peer_config_rsp(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  (void)p_ccb;
  (void)p_cfg;
}
extern "C" void l2cu_send_peer_disc_req(tL2C_CCB *p_ccb) { (void)p_ccb; }
extern "C" void l2cu_send_peer_disc_rsp(tL2C_LCB *p_lcb, uint8_t remote_id, uint16_t local_cid, uint16_t remote_cid) {
  (void)p_lcb;
  (void)remote_id;
  (void)local_cid;
  (void)remote_cid;
}
extern "C" void l2cu_send_peer_echo_req(tL2C_LCB *p_lcb, const uint8_t *p_data, uint16_t data_len) {
  (void)p_lcb;
  (void)p_data;
  (void)data_len;
}

extern "C" uint8_t l2cu_process_peer_cfg_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  (void)p_ccb;
  (void)p_cfg;
  return 1;  // acceptable
}
extern "C" void l2cu_process_peer_cfg_rsp(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  (void)p_ccb;
  (void)p_cfg;
}
extern "C" void l2cu_process_our_cfg_req(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  (void)p_ccb;
  (void)p_cfg;
}
extern "C" void l2cu_process_our_cfg_rsp(tL2C_CCB *p_ccb, tL2CAP_CHNL_CFG *p_cfg) {
  (void)p_ccb;
  (void)p_cfg;
}
extern "C" void l2cu_adjust_out_mps(tL2C_CCB *p_ccb) { (void)p_ccb; }
extern "C" void l2cu_send_peer_info_req(tL2C_LCB *p_lcb, uint16_t info_type) {
  (void)p_lcb;
  (void)info_type;
}
