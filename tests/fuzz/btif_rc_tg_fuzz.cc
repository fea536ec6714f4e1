// fuzz: WRAP=BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvMetaRsp,BTA_AvRemoteCmd,BTA_AvCloseRc,BTM_SecReadDevName,btu_start_timer,btu_stop_timer,btif_transfer_context
// A phone's bytes through the AVRCP HAL's target and browsing sides: its
// vendor-dependent commands to the head unit, and its answers to the five
// browsing requests, as the channel layer delivers them.
//
//   kind(1) label or request(1) ctype or response code(1) PDU bytes
//
// kind bit 0 clear: a command on label (byte 1 & 0x0F). Set: a browsing
// answer (a vendor-dependent one for PlayItem) to request byte 1 % 5 of
// SetBrowsedPlayer, GetFolderItems, ChangePath, GetItemAttributes and
// PlayItem, all sent before on the peer freshly connected for each input.
// The PDU lies in a block of exactly its size, so AddressSanitizer stops any
// read outside it. Every name, attribute text and path a callback gets ends
// in a NUL within its field, no callback gets more than 8 attributes, no
// more items are reported than were stored, the attributes of an item come
// with the UID that was asked for, and every command is answered at most
// once.
#include <cstdint>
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
const uint8_t kItemUid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kFolderUid[8] = {9, 9, 9, 9, 9, 9, 9, 9};
// The labels the five requests take on a fresh peer, in order.
constexpr uint8_t kRequests = 5;

int g_answers;      // answers the head unit sent for the input's command
int g_items;        // item callbacks of the input's GetFolderItems answer
int g_items_ended;  // items the end callback reported, -1 before it

void check_peer(const uint8_t *a) { fuzz_check(memcmp(a, kPeer, BD_ADDR_LEN) == 0, "a callback for another peer"); }
void check_text(const char *p, size_t field) {
  fuzz_check(p != nullptr && memchr(p, 0, field) != nullptr, "a text without its NUL within its field");
}
void check_attrs(uint8_t n, const bt_avrcp_attr_text_t *attrs) {
  fuzz_check(n <= BTRC_MAX_ATTR_NUM, "more than 8 attributes");
  fuzz_check(n == 0 || attrs != nullptr, "attributes without their array");
  for (uint8_t i = 0; i < n; ++i) check_text(reinterpret_cast<const char *>(attrs[i].text), sizeof(attrs[i].text));
}

void cb_passthrough(const uint8_t *a, int, int, int) { check_peer(a); }
void cb_connection(int, const uint8_t *a, int) { check_peer(a); }
void cb_features(const uint8_t *a, int) { check_peer(a); }
void cb_peer_only(const uint8_t *a) { check_peer(a); }
void cb_browsed(const uint8_t *a, uint16_t, uint16_t, uint8_t, uint8_t, const char *path) {
  check_peer(a);
  check_text(path, 255);
}
void cb_player(const uint8_t *a, uint16_t, uint16_t, uint16_t, const char *name, uint8_t, uint32_t, uint8_t) {
  check_peer(a);
  check_text(name, 255);
  ++g_items;
}
void cb_folder(const uint8_t *a, uint16_t, const uint8_t *uid, uint16_t, const char *name, uint8_t, uint8_t) {
  check_peer(a);
  fuzz_check(uid != nullptr, "a folder without its UID");
  check_text(name, 255);
  ++g_items;
}
void cb_media(const uint8_t *a, uint16_t, const uint8_t *uid, uint16_t, const char *name, uint8_t, uint8_t n,
              const bt_avrcp_attr_text_t *attrs) {
  check_peer(a);
  fuzz_check(uid != nullptr, "a media item without its UID");
  check_text(name, 255);
  check_attrs(n, attrs);
  ++g_items;
}
void cb_end(const uint8_t *a, uint8_t status, uint16_t n) {
  check_peer(a);
  fuzz_check(g_items_ended < 0, "a second end of the items");
  fuzz_check(status == AVRC_STS_NO_ERROR || (status == AVRC_STS_BAD_RANGE && n == 0), "an end with another status");
  g_items_ended = n;
}
void cb_item_attr(const uint8_t *a, const uint8_t *uid, uint8_t n, const bt_avrcp_attr_text_t *attrs) {
  check_peer(a);
  fuzz_check(uid != nullptr && memcmp(uid, kItemUid, sizeof kItemUid) == 0, "attributes of an item never asked for");
  check_attrs(n, attrs);
}
void cb_element_attr(const uint8_t *a, int n, const bt_avrcp_attr_text_t *attrs) {
  check_peer(a);
  check_attrs(static_cast<uint8_t>(n), attrs);
}
void cb_error(const uint8_t *a, uint8_t, uint8_t, uint8_t, uint8_t) { check_peer(a); }
void cb_volume(const uint8_t *a, uint8_t volume) {
  check_peer(a);
  fuzz_check(volume <= 0x7F, "a volume above 127");
}

bt_avrcp_ctrl_callbacks_t callbacks() {
  bt_avrcp_ctrl_callbacks_t t{};
  t.size = sizeof(t);
  t.passthrough_rsp_cb = cb_passthrough;
  t.connection_state_cb = cb_connection;
  t.remote_features_cb = cb_features;
  t.element_attr_cb = cb_element_attr;
  t.set_player_app_value_cb = cb_peer_only;
  t.set_addressed_player_cb = cb_peer_only;
  t.set_browsed_player_cb = cb_browsed;
  t.change_path_cb = cb_peer_only;
  t.get_foledr_item_player_cb = cb_player;
  t.get_foledr_item_foledr_cb = cb_folder;
  t.get_foledr_item_media_cb = cb_media;
  t.get_foledr_item_end_cb = cb_end;
  t.get_item_attr_cb = cb_item_attr;
  t.play_item_cb = cb_peer_only;
  t.command_error_cb = cb_error;
  t.volume_change_cb = cb_volume;
  return t;
}
const bt_avrcp_ctrl_callbacks_t kCallbacks = callbacks();

const bt_avrcp_ctrl_interface_t *ctrl() {
  return static_cast<const bt_avrcp_ctrl_interface_t *>(btif_rc_ctrl_get_interface());
}

void connect_and_browse() {
  tBTA_AV rec = {};
  memcpy(rec.rc_open.peer_addr, kPeer, BD_ADDR_LEN);
  rec.rc_open.rc_handle = 0;
  rec.rc_open.peer_features = 0x0051;  // a target with metadata and browsing
  btif_rc_handler(BTA_AV_RC_OPEN_EVT, &rec);
  ctrl()->set_browsed_player(kPeer, 1);
  ctrl()->get_folder_item(kPeer, 1, 0, 0xFFFFFFFF);
  ctrl()->change_path(kPeer, 1, 1, kFolderUid);
  ctrl()->get_item_attr(kPeer, 1, kItemUid);
  ctrl()->play_item(kPeer, 1, 1, kItemUid);
}

void disconnect() {
  tBTA_AV rec = {};
  memcpy(rec.rc_close.peer_addr, kPeer, BD_ADDR_LEN);
  rec.rc_close.rc_handle = 0;
  btif_rc_handler(BTA_AV_RC_CLOSE_EVT, &rec);
}

}  // namespace

extern "C" {
void __wrap_BTA_AvMetaCmd(uint8_t, uint8_t, uint8_t, BT_HDR *p_pkt) { GKI_freebuf(p_pkt); }
void __wrap_BTA_CT_AvMetaCmd(uint8_t, uint8_t, uint8_t, const uint8_t *, uint16_t) {}
void __wrap_BTA_AvMetaRsp(uint8_t, uint8_t, uint8_t, BT_HDR *p_pkt) {
  ++g_answers;
  GKI_freebuf(p_pkt);
}
void __wrap_BTA_AvRemoteCmd(uint8_t, uint8_t, uint8_t, uint8_t, const BD_ADDR) {}
void __wrap_BTA_AvCloseRc(uint8_t) {}
const char *__wrap_BTM_SecReadDevName(const BD_ADDR) { return "Phone"; }
// Label and volume timers never run here.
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
  if (size < 3 || size > 0xFFFF) return 0;
  const uint32_t buffers = qxfuzz::fuzz_buffers_in_use();
  connect_and_browse();
  const bool answer = (data[0] & 1) != 0;
  const uint8_t request = static_cast<uint8_t>(data[1] % kRequests);
  const size_t n = size - 3;
  std::unique_ptr<uint8_t[]> pdu(new uint8_t[n == 0 ? 1 : n]);
  memcpy(pdu.get(), data + 3, n);
  // PlayItem's answer comes on the control channel.
  const bool browse = answer && request != kRequests - 1;
  tAVRC_MSG_REC msg = {};
  if (browse) {
    msg.browse.hdr.ctype = 2;
    msg.browse.hdr.opcode = AVRC_OP_BROWSE;
    msg.browse.p_browse_data = n == 0 ? nullptr : pdu.get();
    msg.browse.browse_len = static_cast<uint16_t>(n);
  } else {
    msg.vendor.hdr.ctype = data[2];
    msg.vendor.hdr.subunit_type = 9;
    msg.vendor.hdr.opcode = AVRC_OP_VENDOR;
    msg.vendor.company_id = AVRC_CO_METADATA;
    msg.vendor.p_vendor_data = n == 0 ? nullptr : pdu.get();
    msg.vendor.vendor_len = static_cast<uint16_t>(n);
  }
  tBTA_AV rec = {};
  rec.meta_msg.rc_handle = 0;
  rec.meta_msg.len = static_cast<uint16_t>(n);
  rec.meta_msg.label = answer ? request : static_cast<uint8_t>(data[1] & 0x0F);
  rec.meta_msg.code = data[2];
  rec.meta_msg.company_id = AVRC_CO_METADATA;
  rec.meta_msg.p_data = n == 0 ? nullptr : pdu.get();
  rec.meta_msg.p_msg = reinterpret_cast<struct tAVRC_MSG *>(&msg);
  g_answers = 0;
  g_items = 0;
  g_items_ended = -1;
  btif_rc_handler(BTA_AV_META_MSG_EVT, &rec);
  fuzz_check(g_answers <= 1, "a command answered more than once");
  fuzz_check(g_items_ended < 0 ? g_items == 0 : g_items <= g_items_ended, "items reported beyond the stored ones");
  fuzz_check(g_items_ended <= 204, "more items than the parse buffer holds records for");
  disconnect();
  fuzz_check(qxfuzz::fuzz_buffers_in_use() == buffers, "a buffer kept");
  return 0;
}
