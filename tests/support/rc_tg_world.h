// The AVRCP HAL's target and browsing sides on the controller HAL's world
// (rc_hal_world.h): the product's controller table with its browsing slots,
// whose texts are checked to end in a NUL within their fields, a target
// table as a product that asked for one would install, the answers the HAL
// sends the phone, the phone's commands, browsing answers and keys, and the
// A2DP, call and class-of-device answers the key handling asks for. A
// program includes this in one file and is linked with
// WRAP=BTA_AvRemoteCmd,BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvCloseRc,BTM_SecReadDevName,
// BTA_AvMetaRsp,btif_av_is_connected,btif_hf_call_terminated_recently,check_cod.
#pragma once

#include <chrono>
#include <thread>

#include "avrc_msgs.h"
#include "rc_hal_world.h"

namespace rc_world {

inline std::atomic<bool> g_av_connected{true};
inline std::atomic<bool> g_call_ended{false};
inline std::atomic<bool> g_cod_matches{false};
// How long the A2DP HAL takes to say whether a stream is open (a slow
// answer holds the key handling on the BTIF task meanwhile).
inline std::atomic<int> g_av_answer_ms{0};

inline std::string uid_text(const uint8_t *u) { return u == nullptr ? "null" : hex(u, AVRC_UID_SIZE); }

// A text handed to a callback: it must end in a NUL within its field; a
// line with a text that does not begins "BAD".
inline std::string field_text(const char *p, size_t field, bool *p_ok) {
  if (p == nullptr || memchr(p, 0, field) == nullptr) {
    *p_ok = false;
    return "<no NUL>";
  }
  return std::string(p);
}
inline std::string attr_texts(const bt_avrcp_attr_text_t *attrs, int n, bool *p_ok) {
  std::string s;
  if (n > BTRC_MAX_ATTR_NUM || (n > 0 && attrs == nullptr)) {
    *p_ok = false;
    return " <too many>";
  }
  for (int i = 0; i < n; ++i)
    s += fmt(" %u:", attrs[i].attr_id) +
         field_text(reinterpret_cast<const char *>(attrs[i].text), sizeof(attrs[i].text), p_ok);
  return s;
}
inline void checked_note(const std::string &line, bool ok) { note(ok ? line : "BAD " + line); }

inline void cb_browsed_player(const uint8_t *a, uint16_t uid_counter, uint16_t charset, uint8_t num_items,
                              uint8_t depth, const char *path) {
  bool ok = true;
  const std::string p = field_text(path, 255, &ok);
  checked_note(fmt("browsed %s %u %04x %u %u [", who(a).c_str(), uid_counter, charset, num_items, depth) + p + "]",
               ok);
}
inline void cb_change_path(const uint8_t *a) { note("changepath " + who(a)); }
inline void cb_item_player(const uint8_t *a, uint16_t uid_counter, uint16_t id, uint16_t charset, const char *name,
                           uint8_t major, uint32_t sub, uint8_t status) {
  bool ok = true;
  const std::string n = field_text(name, 255, &ok);
  checked_note(fmt("player %s %u %u %04x [", who(a).c_str(), uid_counter, id, charset) + n +
                   fmt("] %u %u %u", major, sub, status),
               ok);
}
inline void cb_item_folder(const uint8_t *a, uint16_t uid_counter, const uint8_t *uid, uint16_t charset,
                           const char *name, uint8_t type, uint8_t playable) {
  bool ok = true;
  const std::string n = field_text(name, 255, &ok);
  checked_note(fmt("folder %s %u ", who(a).c_str(), uid_counter) + uid_text(uid) + fmt(" %04x [", charset) + n +
                   fmt("] %u %u", type, playable),
               ok);
}
inline void cb_item_media(const uint8_t *a, uint16_t uid_counter, const uint8_t *uid, uint16_t charset,
                          const char *name, uint8_t type, uint8_t num, const bt_avrcp_attr_text_t *attrs) {
  bool ok = true;
  const std::string n = field_text(name, 255, &ok);
  const std::string at = attr_texts(attrs, num, &ok);
  checked_note(fmt("media %s %u ", who(a).c_str(), uid_counter) + uid_text(uid) + fmt(" %04x [", charset) + n +
                   fmt("] %u %u", type, num) + at,
               ok);
}
inline void cb_item_attr(const uint8_t *a, const uint8_t *uid, uint8_t num, const bt_avrcp_attr_text_t *attrs) {
  bool ok = true;
  const std::string at = attr_texts(attrs, num, &ok);
  checked_note("itemattr " + who(a) + " " + uid_text(uid) + fmt(" %u", num) + at, ok);
}

// The controller table with every slot set.
inline bt_avrcp_ctrl_callbacks_t full_callbacks() {
  bt_avrcp_ctrl_callbacks_t t = kCallbacks;
  t.set_browsed_player_cb = cb_browsed_player;
  t.change_path_cb = cb_change_path;
  t.get_foledr_item_player_cb = cb_item_player;
  t.get_foledr_item_foledr_cb = cb_item_folder;
  t.get_foledr_item_media_cb = cb_item_media;
  t.get_item_attr_cb = cb_item_attr;
  return t;
}
inline const bt_avrcp_ctrl_callbacks_t kFullCallbacks = full_callbacks();

// ---- A target table ----
inline void tg_features(const uint8_t *a, int f) { note(fmt("tg feat %s %d", who(a).c_str(), f)); }
inline void tg_volume(uint8_t volume, uint8_t code) { note(fmt("tg volume %d %d", volume, code)); }
inline void tg_passthrough(int id, int pressed) { note(fmt("tg pass %02x %d", id, pressed)); }
inline bt_avrcp_target_callbacks_t target_callbacks() {
  bt_avrcp_target_callbacks_t t{};
  t.size = sizeof(t);
  t.remote_features_cb = tg_features;
  t.volume_change_cb = tg_volume;
  t.passthrough_cmd_cb = tg_passthrough;
  return t;
}
inline const bt_avrcp_target_callbacks_t kTargetCallbacks = target_callbacks();
inline const bt_avrcp_target_interface_t *target() {
  return static_cast<const bt_avrcp_target_interface_t *>(btif_rc_get_interface());
}

}  // namespace rc_world

extern "C" {
void __wrap_BTA_AvMetaRsp(uint8_t h, uint8_t label, uint8_t code, BT_HDR *p_pkt) {
  rc_world::note(rc_world::fmt("MetaRsp %d %d %d ", h, label, code) +
                 rc_world::hex(p_pkt->data + p_pkt->offset, p_pkt->len));
  GKI_freebuf(p_pkt);
}
bool __wrap_btif_av_is_connected(void) {
  if (const int ms = rc_world::g_av_answer_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return rc_world::g_av_connected.load();
}
bool __wrap_btif_hf_call_terminated_recently(void) { return rc_world::g_call_ended.load(); }
bool __wrap_check_cod(const BD_ADDR, uint32_t) { return rc_world::g_cod_matches.load(); }
}

namespace rc_world {

// The A/V layer's peer features: a target with metadata and browsing.
constexpr uint16_t kTargetBrowse = 0x0001 | 0x0040 | 0x0010;

class RcTgWorld : public RcHalWorld {
 protected:
  void SetUp() override {
    RcHalWorld::SetUp();
    if (HasFailure()) return;
    g_av_connected = true;
    g_call_ended = false;
    g_cod_matches = false;
    g_av_answer_ms = 0;
    ctrl()->cleanup_ctrl();
    ASSERT_EQ(0, ctrl()->init_ctrl(&kFullCallbacks, 1));
    ASSERT_EQ(target()->size, sizeof(bt_avrcp_target_interface_t));
    take();
    // The bring-up's last messages are back in their pools first.
    settle();
    for (qxtest::PoolUse before{}; before != qxtest::pools_in_use();) {
      before = qxtest::pools_in_use();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    baseline_ = qxtest::pools_in_use();
  }
  void TearDown() override {
    settle();
    target()->cleanup();
    settle();
    EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept";
    RcHalWorld::TearDown();
  }
  // A target table installed as a product that asks for one does it: before
  // the controller table, whose blocks it clears.
  static void install_target() {
    ctrl()->cleanup_ctrl();
    ASSERT_EQ(0, target()->init(&kTargetCallbacks));
    ASSERT_EQ(0, ctrl()->init_ctrl(&kFullCallbacks, 1));
  }
  // A browsing message from the phone as the channel layer delivers it.
  static void browse_rsp(uint8_t handle, uint8_t label, const Bytes &pdu, uint8_t code = AVRC_RSP_ACCEPT) {
    on_btif([&] { deliver_browse(handle, label, code, pdu); });
  }
  static void deliver_browse(uint8_t handle, uint8_t label, uint8_t code, const Bytes &pdu) {
    tAVRC_MSG_REC msg = {};
    msg.browse.hdr.ctype = 2;  // a response
    msg.browse.hdr.opcode = AVRC_OP_BROWSE;
    msg.browse.p_browse_data = pdu.empty() ? nullptr : pdu.data();
    msg.browse.browse_len = static_cast<uint16_t>(pdu.size());
    tBTA_AV rec = {};
    rec.meta_msg.rc_handle = handle;
    rec.meta_msg.len = static_cast<uint16_t>(pdu.size());
    rec.meta_msg.label = label;
    rec.meta_msg.code = code;
    rec.meta_msg.p_data = const_cast<uint8_t *>(pdu.data());
    rec.meta_msg.p_msg = reinterpret_cast<struct tAVRC_MSG *>(&msg);
    btif_rc_handler(BTA_AV_META_MSG_EVT, &rec);
  }
  // A pass-through key from the phone: state 0 pressed, 1 released.
  static void phone_key(uint8_t handle, uint8_t op, uint8_t state, const uint8_t *a = kA) {
    tBTA_AV rec = {};
    memcpy(rec.remote_cmd.peer_addr, a, BD_ADDR_LEN);
    rec.remote_cmd.rc_handle = handle;
    rec.remote_cmd.rc_id = op;
    rec.remote_cmd.key_state = state;
    feed(BTA_AV_REMOTE_CMD_EVT, rec);
  }

  qxtest::PoolUse baseline_{};
};

}  // namespace rc_world
