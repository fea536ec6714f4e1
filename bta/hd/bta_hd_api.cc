// The HID device module's requests: each fills a message and posts it to
// the stack task; without a buffer nothing happens.
#include <stdio.h>
#include <string.h>

#include "bta_hd_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "gki.h"
#include "utl.h"

namespace {

// Turns calls of the HID device API into messages that the module's state machine works through
// later. A helper takes a buffer of the message's own size, zeroes it and stamps the event; the
// request then copies its arguments in and hands the buffer to bta_sys_sendmsg, its last use here.
// The caller's structures are therefore not needed once the call returns. T has to begin with a
// tBTA_HD_HDR, because the event is written through that type.
template <typename T>
T *bta_hd_alloc(uint16_t event) {
  auto *p = static_cast<T *>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) {
    APPL_TRACE_ERROR("bta_hd: no buffer for event 0x%04x", event);
    return nullptr;
  }
  memset(p, 0, sizeof(T));
  reinterpret_cast<tBTA_HD_HDR *>(p)->event = event;
  return p;
}

void bta_hd_post_bare(uint16_t event) {
  auto *p = bta_hd_alloc<tBTA_HD_HDR>(event);
  if (p != nullptr) bta_sys_sendmsg(p);
}

// Text that does not fit is cut to size - 1 characters and still terminated. A null source writes
// nothing, so dst stays the empty string that the zeroed message gave it.
void bta_hd_copy_text(char *dst, size_t size, const char *src) {
  if (src != nullptr) snprintf(dst, size, "%s", src);
}

void bta_hd_post_device(uint16_t event, const BD_ADDR bd_addr) {
  auto *p = bta_hd_alloc<tBTA_HD_DEVICE_CTRL>(event);
  if (p == nullptr) return;
  bdcpy(p->addr, bd_addr);
  bta_sys_sendmsg(p);
}

}  // namespace

extern "C" {

void BTA_HdEnable(tBTA_HD_CBACK *p_cback) {
  // bta_hd_reg names the message handler, so it is registered before the first message is posted.
  bta_sys_register(BTA_ID_HD, &bta_hd_reg);
  auto *p = bta_hd_alloc<tBTA_HD_API_ENABLE>(BTA_HD_API_ENABLE_EVT);
  if (p == nullptr) return;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

void BTA_HdDisable(void) {
  bta_sys_deregister(BTA_ID_HD);
  bta_hd_post_bare(BTA_HD_API_DISABLE_EVT);
}

void BTA_HdRegisterApp(const tBTA_HD_APP_INFO *p_app_info, const tBTA_HD_QOS_INFO *p_in_qos,
                       const tBTA_HD_QOS_INFO *p_out_qos) {
  if (p_app_info == nullptr || p_in_qos == nullptr || p_out_qos == nullptr) return;
  auto *p = bta_hd_alloc<tBTA_HD_REGISTER_APP>(BTA_HD_API_REGISTER_APP_EVT);
  if (p == nullptr) return;
  bta_hd_copy_text(p->name, sizeof(p->name), p_app_info->p_name);
  bta_hd_copy_text(p->description, sizeof(p->description), p_app_info->p_description);
  bta_hd_copy_text(p->provider, sizeof(p->provider), p_app_info->p_provider);
  p->subclass = p_app_info->subclass;
  // A descriptor too long to copy travels as its length alone; the
  // registration then fails.
  p->d_len = p_app_info->descriptor_len;
  // A length equal to BTA_HD_APP_DESCRIPTOR_LEN still fits d_data; one byte more fails both tests,
  // and d_data stays zero.
  if (p->d_len <= BTA_HD_APP_DESCRIPTOR_LEN && p->d_len > 0 && p_app_info->p_descriptor != nullptr) {
    memcpy(p->d_data, p_app_info->p_descriptor, p->d_len);
  } else if (p->d_len <= BTA_HD_APP_DESCRIPTOR_LEN) {
    // Reached with a length of 0 or a null pointer: 50 bytes announced without a descriptor become
    // 0, so d_len does not promise bytes that were not copied.
    p->d_len = 0;
  }
  p->in_qos = *p_in_qos;
  p->out_qos = *p_out_qos;
  bta_sys_sendmsg(p);
}

// When idle this unregisters at once; when connected the state table disconnects first and
// unregisters on the close or unplug event.
void BTA_HdUnregisterApp(void) { bta_hd_post_bare(BTA_HD_API_UNREGISTER_APP_EVT); }
void BTA_HdConnect(void) { bta_hd_post_bare(BTA_HD_API_CONNECT_EVT); }
void BTA_HdDisconnect(void) { bta_hd_post_bare(BTA_HD_API_DISCONNECT_EVT); }
void BTA_HdAddDevice(const BD_ADDR bd_addr) { bta_hd_post_device(BTA_HD_API_ADD_DEVICE_EVT, bd_addr); }
void BTA_HdRemoveDevice(const BD_ADDR bd_addr) { bta_hd_post_device(BTA_HD_API_REMOVE_DEVICE_EVT, bd_addr); }

void BTA_HdSendReport(const tBTA_HD_REPORT *p_report) {
  if (p_report == nullptr) return;
  // Checked before a buffer is taken, since data holds BTA_HD_REPORT_LEN bytes at most. Unlike an
  // overlong descriptor, an overlong report is not posted at all.
  if (p_report->len > BTA_HD_REPORT_LEN) {
    APPL_TRACE_ERROR("BTA_HdSendReport: report too long (%d > %d)", p_report->len, BTA_HD_REPORT_LEN);
    return;
  }
  // An empty report may come without data and is still sent.
  if (p_report->len > 0 && p_report->p_data == nullptr) return;
  auto *p = bta_hd_alloc<tBTA_HD_SEND_REPORT>(BTA_HD_API_SEND_REPORT_EVT);
  if (p == nullptr) return;
  p->use_intr = p_report->use_intr;
  p->type = p_report->type;
  p->id = p_report->id;
  p->len = p_report->len;
  if (p->len > 0) memcpy(p->data, p_report->p_data, p->len);
  bta_sys_sendmsg(p);
}

// The state table acts on this only while a host is connected; otherwise the message is dropped
// without word to the caller.
void BTA_HdReportError(uint8_t error) {
  auto *p = bta_hd_alloc<tBTA_HD_REPORT_ERR>(BTA_HD_API_REPORT_ERROR_EVT);
  if (p == nullptr) return;
  p->error = error;
  bta_sys_sendmsg(p);
}

void BTA_HdVirtualCableUnplug(void) { bta_hd_post_bare(BTA_HD_API_VC_UNPLUG_EVT); }

}  // extern "C"
