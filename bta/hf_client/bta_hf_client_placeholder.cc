// PLACEHOLDER until the hands-free unit's AT engine and SCO side are built:
// each call only reports itself (with its device block, or its message).
#include "bta_hf_client_int.h"
#include "qx_placeholder.h"

extern "C" {

void bta_hf_client_at_init(tBTA_HF_CLIENT_CB *p_cb) { QX_PLACEHOLDER_CALLED(p_cb); }
void bta_hf_client_at_reset(tBTA_HF_CLIENT_CB *p_cb) { QX_PLACEHOLDER_CALLED(p_cb); }
void bta_hf_client_slc_seq(tBTA_HF_CLIENT_CB *p_cb, bool) { QX_PLACEHOLDER_CALLED(p_cb); }
void bta_hf_client_send_at_cmd(tBTA_HF_CLIENT_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_hf_client_rfc_data(tBTA_HF_CLIENT_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }

void bta_hf_client_sco_listen(tBTA_HF_CLIENT_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_hf_client_sco_open(tBTA_HF_CLIENT_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_hf_client_sco_close(tBTA_HF_CLIENT_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_hf_client_sco_conn_open(tBTA_HF_CLIENT_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_hf_client_sco_conn_close(tBTA_HF_CLIENT_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_hf_client_sco_shutdown(tBTA_HF_CLIENT_CB *p_cb) { QX_PLACEHOLDER_CALLED(p_cb); }

}  // extern "C"
