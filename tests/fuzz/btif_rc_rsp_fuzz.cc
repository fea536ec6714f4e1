// fuzz: WRAP=BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvRemoteCmd,BTA_AvCloseRc,BTM_SecReadDevName,btu_start_timer,btu_stop_timer,btif_transfer_context
// Vendor-dependent answers of a phone, as the channel layer delivers them,
// through the AVRCP controller HAL's response handling (parse, notification
// handling, callbacks) while every label of the peer is in use:
//
//   label(1) response code(1) PDU bytes
//
// The peer is connected afresh for each input and takes all 15 labels: the
// volume registration, the nine event registrations, then setting values,
// capabilities, element attributes, play status and current settings. The
// PDU lies in a block of exactly its size, so AddressSanitizer stops any read
// outside it. Every text a callback gets must end in a NUL within 254 bytes,
// every count must fit what it describes (at most 8 attributes or settings).
// The input is also parsed here first: a count a callback gets must equal
// the entries the answer holds (up to the callback's bound), and those
// entries must be the ones it is given.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "avrc_api.h"
#include "bt_rc.h"
#include "bta_av_api.h"
#include "btif_av.h"
#include "btif_dm_profiles.h"
#include "btif_trace.h"
#include "fuzz_btif.h"
#include "fuzz_input.h"
#include "gki.h"

namespace {

using qxfuzz::fuzz_check;

const uint8_t kPeer[BD_ADDR_LEN] = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x0A};

bool text_ok(const uint8_t *text) { return memchr(text, 0, 255) != nullptr; }

// The answer as parsed here before the HAL gets it.
tAVRC_RSP_REC g_want;
uint8_t g_want_buf[8192];
int bounded(int n, int bound) { return n < bound ? n : bound; }

void check_peer(const uint8_t *a) { fuzz_check(memcmp(a, kPeer, BD_ADDR_LEN) == 0, "a callback for another peer"); }

void cb_passthrough(const uint8_t *a, int, int, int) { check_peer(a); }
void cb_connection(int, const uint8_t *a, int) { check_peer(a); }
void cb_features(const uint8_t *a, int) { check_peer(a); }
void cb_capability(const uint8_t *a, int count, const uint8_t *caps) {
  check_peer(a);
  fuzz_check(count >= 0 && count <= AVRC_CAP_MAX_NUM_EVT_ID && caps != nullptr, "capability count");
  fuzz_check(g_want.rsp.pdu == AVRC_PDU_GET_CAPABILITIES && count == g_want.get_caps.count,
             "a capability count other than the answer's");
  const size_t each = g_want.get_caps.capability_id == AVRC_CAP_COMPANY_ID ? sizeof(uint32_t) : 1;
  const size_t bytes = std::min(static_cast<size_t>(count) * each, sizeof g_want.get_caps.param);
  fuzz_check(memcmp(caps, &g_want.get_caps.param, bytes) == 0, "capabilities other than the answer's");
}
void cb_element_attr(const uint8_t *a, int count, const bt_avrcp_attr_text_t *attrs) {
  check_peer(a);
  fuzz_check(count >= 0 && count <= BTRC_MAX_ATTR_NUM, "more than 8 attributes");
  for (int i = 0; i < count; ++i) fuzz_check(text_ok(attrs[i].text), "an attribute text without its NUL");
  const tAVRC_GET_ELEM_ATTRS_RSP &w = g_want.get_elem_attrs;
  fuzz_check(w.pdu == AVRC_PDU_GET_ELEMENT_ATTR &&
                 count == (w.p_attrs == nullptr ? 0 : bounded(w.num_attr, BTRC_MAX_ATTR_NUM)),
             "an attribute count other than the answer's");
  for (int i = 0; i < count; ++i) fuzz_check(attrs[i].attr_id == w.p_attrs[i].attr_id, "an attribute not answered");
}
void cb_play_status(const uint8_t *a, uint32_t, uint32_t, uint8_t) { check_peer(a); }
void cb_peer_only(const uint8_t *a) { check_peer(a); }
void cb_get_value(const uint8_t *a, const bt_avrcp_app_settings_t *s) {
  check_peer(a);
  fuzz_check(s->num_attr <= BTRC_MAX_APP_SETTINGS, "more than 8 settings");
  const tAVRC_GET_CUR_APP_VALUE_RSP &w = g_want.get_cur_app_val;
  fuzz_check(w.pdu == AVRC_PDU_GET_CUR_PLAYER_APP_VALUE &&
                 s->num_attr == (w.p_vals == nullptr ? 0 : bounded(w.num_val, BTRC_MAX_APP_SETTINGS)),
             "a setting count other than the answer's");
  for (int i = 0; i < s->num_attr; ++i)
    fuzz_check(s->attr_ids[i] == w.p_vals[i].attr_id && s->attr_values[i] == w.p_vals[i].attr_val,
               "a setting not answered");
}
void cb_list_attr(const uint8_t *a, int count, const uint32_t *ids) {
  check_peer(a);
  fuzz_check(count >= 0 && count <= AVRC_MAX_APP_ATTR_SIZE, "attribute count");
  fuzz_check(g_want.rsp.pdu == AVRC_PDU_LIST_PLAYER_APP_ATTR &&
                 count == bounded(g_want.list_app_attr.num_attr, AVRC_MAX_APP_ATTR_SIZE),
             "an attribute count other than the answer's");
  for (int i = 0; i < count; ++i) fuzz_check(ids[i] == g_want.list_app_attr.attrs[i], "an attribute not answered");
  for (int i = 0; i < count; ++i) fuzz_check(AVRC_IsValidPlayerAttr(static_cast<uint8_t>(ids[i])), "attribute id");
}
void cb_list_value(const uint8_t *a, int attr, int count, const uint8_t *values) {
  check_peer(a);
  fuzz_check(attr == 2, "values of an attribute never asked for");
  fuzz_check(count >= 0 && count <= AVRC_MAX_APP_ATTR_SIZE, "value count");
  fuzz_check(g_want.rsp.pdu == AVRC_PDU_LIST_PLAYER_APP_VALUES &&
                 count == bounded(g_want.list_app_values.num_val, AVRC_MAX_APP_ATTR_SIZE),
             "a value count other than the answer's");
  fuzz_check(count == 0 || memcmp(values, g_want.list_app_values.vals, count) == 0, "values not answered");
}
void cb_notification(const uint8_t *a, int ev, int changed, const bt_avrcp_notif_value_t *v) {
  check_peer(a);
  fuzz_check(ev >= 1 && ev <= 12 && ev != 3 && ev != 4 && ev != 7, "a notification of an event never registered");
  fuzz_check(changed == 0 || changed == 1, "changed flag");
  if (ev == AVRC_EVT_APP_SETTING_CHANGE) fuzz_check(v->player_setting.num_attr <= 8, "more than 8 settings");
  if (changed == 0) {
    static const bt_avrcp_notif_value_t kZero{};
    fuzz_check(memcmp(v, &kZero, sizeof kZero) == 0, "an INTERIM with a value");
  }
}
void cb_folder_end(const uint8_t *a, uint8_t, uint16_t) { check_peer(a); }
void cb_error(const uint8_t *a, uint8_t, uint8_t, uint8_t, uint8_t) { check_peer(a); }
void cb_volume(const uint8_t *a, uint8_t) { check_peer(a); }

const bt_avrcp_ctrl_callbacks_t kCallbacks = {
    sizeof(bt_avrcp_ctrl_callbacks_t),
    cb_passthrough, cb_connection, cb_features, cb_capability, cb_element_attr, cb_play_status, cb_peer_only,
    cb_get_value, cb_list_attr, cb_list_value, cb_notification, cb_peer_only, nullptr, nullptr, nullptr, nullptr,
    nullptr, cb_folder_end, nullptr, cb_peer_only, cb_error, cb_volume,
};

const bt_avrcp_ctrl_interface_t *ctrl() {
  return static_cast<const bt_avrcp_ctrl_interface_t *>(btif_rc_ctrl_get_interface());
}

void rc_event(tBTA_AV_EVT event, tBTA_AV &rec) { btif_rc_handler(event, &rec); }

void connect_and_take_labels() {
  tBTA_AV rec = {};
  memcpy(rec.rc_open.peer_addr, kPeer, BD_ADDR_LEN);
  rec.rc_open.rc_handle = 0;
  rec.rc_open.peer_features = 0x0251;
  rc_event(BTA_AV_RC_OPEN_EVT, rec);
  for (uint8_t ev : {1, 2, 5, 6, 8, 9, 10, 11, 12}) ctrl()->register_notification(kPeer, ev, 1);
  ctrl()->list_player_app_value(kPeer, 2);
  ctrl()->send_get_capabilities(kPeer);
  ctrl()->send_get_elementattributes_cmd(kPeer);
  ctrl()->send_get_pstatus_cmd(kPeer);
  ctrl()->get_player_app_value(kPeer);
}

void disconnect() {
  tBTA_AV rec = {};
  memcpy(rec.rc_close.peer_addr, kPeer, BD_ADDR_LEN);
  rec.rc_close.rc_handle = 0;
  rc_event(BTA_AV_RC_CLOSE_EVT, rec);
}

}  // namespace

extern "C" {
void __wrap_BTA_AvMetaCmd(uint8_t, uint8_t, uint8_t, BT_HDR *p_pkt) { GKI_freebuf(p_pkt); }
void __wrap_BTA_CT_AvMetaCmd(uint8_t, uint8_t, uint8_t, const uint8_t *, uint16_t) {}
void __wrap_BTA_AvRemoteCmd(uint8_t, uint8_t, uint8_t, uint8_t, const BD_ADDR) {}
void __wrap_BTA_AvCloseRc(uint8_t) {}
const char *__wrap_BTM_SecReadDevName(const BD_ADDR) { return "MW600"; }
// Label timers never run here.
void __wrap_btu_start_timer(GKI_TIMER_ENTRY *, uint16_t, uint32_t) {}
void __wrap_btu_stop_timer(GKI_TIMER_ENTRY *) {}
// There is no BTIF task: init_ctrl's wait for it, and the HAL's other
// hand-overs, run at once.
int __wrap_btif_transfer_context(tBTIF_CBACK *p_cback, uint16_t event, char *p_params, int param_len,
                                 tBTIF_COPY_CBACK *p_copy) {
  return qxfuzz::run_handover_at_once(p_cback, event, p_params, param_len, p_copy);
}
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  btif_trace_level = 0;
  GKI_init();
  AVRC_Init();
  ctrl()->init_ctrl(&kCallbacks, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 0xFFFF) return 0;
  connect_and_take_labels();
  const size_t n = size - 2;
  std::unique_ptr<uint8_t[]> pdu(new uint8_t[n == 0 ? 1 : n]);
  memcpy(pdu.get(), data + 2, n);
  tAVRC_MSG_REC msg = {};
  msg.vendor.hdr.ctype = data[1];
  msg.vendor.hdr.subunit_type = 9;
  msg.vendor.hdr.opcode = AVRC_OP_VENDOR;
  msg.vendor.company_id = AVRC_CO_METADATA;
  msg.vendor.p_vendor_data = n == 0 ? nullptr : pdu.get();
  msg.vendor.vendor_len = static_cast<uint16_t>(n);
  tBTA_AV rec = {};
  rec.meta_msg.rc_handle = 0;
  rec.meta_msg.len = static_cast<uint16_t>(n);
  rec.meta_msg.label = static_cast<uint8_t>(data[0] & 0x0F);
  rec.meta_msg.code = data[1];
  rec.meta_msg.company_id = AVRC_CO_METADATA;
  rec.meta_msg.p_data = msg.vendor.p_vendor_data == nullptr ? nullptr : pdu.get();
  rec.meta_msg.p_msg = reinterpret_cast<struct tAVRC_MSG *>(&msg);
  memset(&g_want, 0, sizeof g_want);
  AVRC_ParsResponse(&msg, &g_want, g_want_buf, sizeof g_want_buf);
  rc_event(BTA_AV_META_MSG_EVT, rec);
  disconnect();
  return 0;
}
