// PLACEHOLDER until the stream machine, the signalling and link handlers and
// the remote-control handling are built: each keeps its final name, reports
// its call and does the least the manager relies on (a packet handed to it
// is freed, a channel asked for is not made).
#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "qx_placeholder.h"

// The stream machine's actions, filled when the machine is built.
const tBTA_AV_SACT bta_av_a2d_action[BTA_AV_NUM_SACTIONS] = {};

void bta_av_ssm_execute(tBTA_AV_SCB *p_scb, uint16_t event, tBTA_AV_DATA *p_data) {
  if (p_scb == nullptr) {
    APPL_TRACE_ERROR("AV channel not registered");
    APPL_TRACE_ERROR("AV event=0x%x(%s)", event, bta_av_evt_code(event));
    return;
  }
  QX_PLACEHOLDER_CALLED(p_data);
}

void bta_av_stream0_cback(uint8_t handle, const uint8_t *, uint8_t, tAVDT_CTRL *) { QX_PLACEHOLDER_CALLED(handle); }
void bta_av_stream1_cback(uint8_t handle, const uint8_t *, uint8_t, tAVDT_CTRL *) { QX_PLACEHOLDER_CALLED(handle); }

void bta_av_stream_data_cback(uint8_t, BT_HDR *p_pkt, uint32_t, uint8_t) {
  QX_PLACEHOLDER_CALLED(p_pkt);
  GKI_freebuf(p_pkt);
}

void bta_av_conn_cback(uint8_t handle, const uint8_t *, uint8_t, tAVDT_CTRL *) { QX_PLACEHOLDER_CALLED(handle); }
void bta_av_sig_chg(tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_sig_timer(tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_conn_chg(tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_api_disconnect(tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_collision_cback(tBTA_SYS_CONN_STATUS status, uint8_t, uint8_t, BD_ADDR) { QX_PLACEHOLDER_CALLED(status); }
void bta_av_sys_rs_cback(tBTA_SYS_CONN_STATUS status, uint8_t, uint8_t, BD_ADDR) { QX_PLACEHOLDER_CALLED(status); }
void bta_av_sco_chg_cback(tBTA_SYS_CONN_STATUS status, uint8_t, uint8_t, BD_ADDR) { QX_PLACEHOLDER_CALLED(status); }

uint8_t bta_av_rc_create(tBTA_AV_CB *p_cb, uint8_t, uint8_t, uint8_t) {
  QX_PLACEHOLDER_CALLED(p_cb);
  return BTA_AV_RC_HANDLE_NONE;
}
void bta_av_close_all_rc(tBTA_AV_CB *p_cb) { QX_PLACEHOLDER_CALLED(p_cb); }
void bta_av_rc_disc_done(tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_rc_closed(tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_rc_browse_opened(tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_rc_browse_closed(tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_rc_opened(tBTA_AV_CB *, tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_rc_remote_cmd(tBTA_AV_CB *, tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_rc_vendor_cmd(tBTA_AV_CB *, tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_rc_vendor_rsp(tBTA_AV_CB *, tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
void bta_av_rc_meta_rsp(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data) {
  QX_PLACEHOLDER_CALLED(p_data);
  bta_av_rc_free_rsp(p_cb, p_data);
}
void bta_av_rc_msg(tBTA_AV_CB *p_cb, tBTA_AV_DATA *p_data) {
  QX_PLACEHOLDER_CALLED(p_data);
  bta_av_rc_free_msg(p_cb, p_data);
}
void bta_av_rc_close(tBTA_AV_CB *, tBTA_AV_DATA *p_data) { QX_PLACEHOLDER_CALLED(p_data); }
