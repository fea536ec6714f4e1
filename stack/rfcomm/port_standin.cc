// STAND-IN until RFCOMM's data path and flow control are built: their
// entry points with their final signatures, reporting their calls to the
// placeholder observer and keeping no data.
#include "qx_placeholder.h"
#include "rfc_int.h"

extern "C" void PORT_DataInd(tRFC_MUX_CB *p_mcb, uint8_t dlci, BT_HDR *p_buf) {
  QX_PLACEHOLDER_CALLED(dlci);
  (void)p_mcb;
  GKI_freebuf(p_buf);
}

extern "C" uint32_t port_rfc_send_tx_data(tPORT_RECORD *p_port) {
  QX_PLACEHOLDER_CALLED(p_port->inx);
  return 0;
}

extern "C" uint32_t port_flow_control_user(tPORT_RECORD *p_port) {
  QX_PLACEHOLDER_CALLED(p_port->inx);
  return 0;
}

extern "C" void PORT_FlowInd(tRFC_MUX_CB *p_mcb, uint8_t dlci, bool enable_data) {
  QX_PLACEHOLDER_CALLED(dlci);
  (void)p_mcb;
  (void)enable_data;
}

extern "C" void rfc_inc_credit(tPORT_RECORD *p_port, uint8_t credit) {
  QX_PLACEHOLDER_CALLED(credit);
  (void)p_port;
}

extern "C" void rfc_dec_credit(tPORT_RECORD *p_port) {
  QX_PLACEHOLDER_CALLED(p_port->inx);
}

extern "C" void rfc_process_fcon(tRFC_MUX_CB *p_mcb, bool is_command) {
  QX_PLACEHOLDER_CALLED(is_command);
  (void)p_mcb;
}

extern "C" void rfc_process_fcoff(tRFC_MUX_CB *p_mcb, bool is_command) {
  QX_PLACEHOLDER_CALLED(is_command);
  (void)p_mcb;
}

extern "C" void rfc_process_l2cap_congestion(tRFC_MUX_CB *p_mcb, bool congested) {
  QX_PLACEHOLDER_CALLED(congested);
  (void)p_mcb;
}
