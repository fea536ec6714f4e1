// PLACEHOLDER until the remote-control handling is built: each keeps its
// final name, reports its call and does the least the manager relies on (a
// packet handed to it is freed, a channel asked for is not made).
#include "bta_av_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "qx_placeholder.h"

uint8_t bta_av_rc_create(tBTA_AV_CB *p_cb, uint8_t, uint8_t, uint8_t) {
  QX_PLACEHOLDER_CALLED(p_cb);
  return BTA_AV_RC_HANDLE_NONE;
}
void bta_av_close_all_rc(tBTA_AV_CB *p_cb) { QX_PLACEHOLDER_CALLED(p_cb); }
void bta_av_del_rc(tBTA_AV_RCB *p_rcb) { QX_PLACEHOLDER_CALLED(p_rcb); }
void bta_av_rc_disc(uint8_t disc) { QX_PLACEHOLDER_CALLED(disc); }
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
