// PLACEHOLDER until the gateway's SCO state machine is built: each call
// only reports itself (with its link), and no SCO is ever open or opening.
#include "bta_ag_int.h"
#include "qx_placeholder.h"

extern "C" {

void bta_ag_sco_listen(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) { QX_PLACEHOLDER_CALLED(p_scb); }
void bta_ag_sco_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) { QX_PLACEHOLDER_CALLED(p_scb); }
void bta_ag_sco_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) { QX_PLACEHOLDER_CALLED(p_scb); }
void bta_ag_sco_shutdown(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) { QX_PLACEHOLDER_CALLED(p_scb); }
void bta_ag_sco_conn_open(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) { QX_PLACEHOLDER_CALLED(p_scb); }
void bta_ag_sco_conn_close(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) { QX_PLACEHOLDER_CALLED(p_scb); }
bool bta_ag_sco_is_open(tBTA_AG_SCB *p_scb) {
  QX_PLACEHOLDER_CALLED(p_scb);
  return false;
}
bool bta_ag_sco_is_opening(tBTA_AG_SCB *p_scb) {
  QX_PLACEHOLDER_CALLED(p_scb);
  return false;
}

}  // extern "C"
