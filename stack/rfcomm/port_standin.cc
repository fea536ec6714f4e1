// STAND-IN until RFCOMM's port layer, data links, flow control and
// parameter negotiation are built: their entry points with their final
// signatures, reporting their calls to the placeholder observer and doing
// what the real ones do while no port is bound to the multiplexer.
#include "qx_placeholder.h"
#include "rfc_int.h"

extern "C" void PORT_StartCnf(tRFC_MUX_CB *p_mcb, uint16_t result) {
  QX_PLACEHOLDER_CALLED(result);
  rfc_check_mcb_active(p_mcb);
}

extern "C" void PORT_CloseInd(tRFC_MUX_CB *p_mcb) {
  QX_PLACEHOLDER_CALLED(p_mcb);
  rfc_release_multiplexer_channel(p_mcb);
}

extern "C" void PORT_StartInd(tRFC_MUX_CB *p_mcb) {
  QX_PLACEHOLDER_CALLED(p_mcb);
  RFCOMM_StartRsp(p_mcb, PORT_SUCCESS);  // a port record is free
}

extern "C" void rfc_port_sm_execute(tPORT_RECORD *p_port, uint16_t event, void *p_data) {
  QX_PLACEHOLDER_CALLED(event);
  (void)p_port;
  if (event == RFC_EVENT_UIH && p_data != nullptr) GKI_freebuf(p_data);
}

extern "C" tPORT_RECORD *port_find_dlci_port(uint8_t dlci) {
  QX_PLACEHOLDER_CALLED(dlci);
  return nullptr;
}

extern "C" void rfc_inc_credit(tPORT_RECORD *p_port, uint8_t credit) {
  QX_PLACEHOLDER_CALLED(credit);
  (void)p_port;
}

extern "C" void rfc_process_pn(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame) {
  QX_PLACEHOLDER_CALLED(is_command);
  (void)p_mcb;
  (void)p_frame;
}

extern "C" void rfc_process_rpn(tRFC_MUX_CB *p_mcb, bool is_command, bool is_request, tRFC_RX_FRAME *p_frame) {
  QX_PLACEHOLDER_CALLED(is_command);
  (void)p_mcb;
  (void)is_request;
  (void)p_frame;
}

extern "C" void rfc_process_msc(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame) {
  QX_PLACEHOLDER_CALLED(is_command);
  (void)p_mcb;
  (void)p_frame;
}

extern "C" void rfc_process_rls(tRFC_MUX_CB *p_mcb, bool is_command, tRFC_RX_FRAME *p_frame) {
  QX_PLACEHOLDER_CALLED(is_command);
  (void)p_mcb;
  (void)p_frame;
}

extern "C" void rfc_process_nsc(tRFC_MUX_CB *p_mcb, tRFC_RX_FRAME *p_frame) {
  QX_PLACEHOLDER_CALLED(0);
  (void)p_mcb;
  (void)p_frame;
}

extern "C" void rfc_process_test_rsp(tRFC_MUX_CB *p_mcb, BT_HDR *p_buf) {
  QX_PLACEHOLDER_CALLED(p_buf);
  (void)p_mcb;
  GKI_freebuf(p_buf);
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
