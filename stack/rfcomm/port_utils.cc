// Lookups of port records.
#include "rfc_int.h"

extern "C" tPORT_RECORD *port_find_mcb_dlci_port(tRFC_MUX_CB *p_mcb, uint8_t dlci) {
  if (p_mcb == nullptr || dlci > RFCOMM_MAX_DLCI) return nullptr;
  const uint8_t handle = p_mcb->port_inx[dlci];
  if (handle == 0 || handle > MAX_RFC_PORTS) return nullptr;
  return &rfc_cb.port.port[handle - 1];
}
