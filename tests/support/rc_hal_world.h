// The AVRCP controller HAL on the stack brought up through the HAL on the
// scripted controller (HalDmWorld): the A/V layer's remote-control events
// are played into btif_rc_handler on the BTIF task as the A2DP HAL hands
// them on, and what the HAL asks of the A/V layer and reports to the
// product's controller table is read back in order. A program includes this
// in one file and is linked with
// WRAP=BTA_AvRemoteCmd,BTA_AvMetaCmd,BTA_CT_AvMetaCmd,BTA_AvCloseRc,BTM_SecReadDevName.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "avrc_api.h"
#include "bt_rc.h"
#include "bta_av_api.h"
#include "btif_av.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "gki.h"
#include "hal_dm_world.h"
#include "text_format.h"

namespace rc_world {

using qxtest::fmt;
using Log = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

inline std::mutex g_mu;
inline Log g_log;  // requests and callbacks, in order
inline std::string g_peer_name = "Phone";
// Checks run on every text and array a callback is handed (fuzzing).
inline std::atomic<bool> g_quiet{false};

inline void note(const std::string &line) {
  if (g_quiet.load()) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.push_back(line);
}
inline Log take() {
  std::lock_guard<std::mutex> lock(g_mu);
  Log out;
  out.swap(g_log);
  return out;
}
inline std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i == 0 ? "" : " ") + fmt("%02x", p[i]);
  return s;
}
// A peer's address ends in its name's byte: 0x0A for A.
inline std::string who(const uint8_t *a) { return fmt("%02x", a[5]); }

}  // namespace rc_world

extern "C" {
void __wrap_BTA_AvRemoteCmd(uint8_t h, uint8_t label, uint8_t rc_id, uint8_t state, const BD_ADDR) {
  rc_world::note(rc_world::fmt("RemoteCmd %d %d %02x %d", h, label, rc_id, state));
}
void __wrap_BTA_AvMetaCmd(uint8_t h, uint8_t label, uint8_t ctype, BT_HDR *p_pkt) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(p_pkt + 1) + p_pkt->offset;
  // A packet marked for the browsing channel is told apart.
  const bool browse = p_pkt->event == AVRC_OP_BROWSE && p_pkt->layer_specific == 2;
  rc_world::note(rc_world::fmt(browse ? "BrowseCmd %d %d %d " : "MetaCmd %d %d %d ", h, label, ctype) +
                 rc_world::hex(p, p_pkt->len));
  GKI_freebuf(p_pkt);
}
void __wrap_BTA_CT_AvMetaCmd(uint8_t h, uint8_t label, uint8_t ctype, const uint8_t *p, uint16_t len) {
  rc_world::note(rc_world::fmt("MetaCmd %d %d %d ", h, label, ctype) + rc_world::hex(p, len));
}
void __wrap_BTA_AvCloseRc(uint8_t h) { rc_world::note(rc_world::fmt("CloseRc %d", h)); }
const char *__wrap_BTM_SecReadDevName(const BD_ADDR) { return rc_world::g_peer_name.c_str(); }
}

namespace rc_world {

// ---- The product's recording controller table ----
inline void cb_passthrough(const uint8_t *a, int id, int flag, int code) {
  note(fmt("pass %s %02x %d %d", who(a).c_str(), id, flag, code));
}
inline void cb_connection(int state, const uint8_t *a, int reason) {
  note(fmt("conn %d %s %d", state, who(a).c_str(), reason));
}
inline void cb_features(const uint8_t *a, int features) { note(fmt("feat %s %d", who(a).c_str(), features)); }
inline void cb_capability(const uint8_t *a, int count, const uint8_t *caps) {
  note(fmt("caps %s %d ", who(a).c_str(), count) + hex(caps, static_cast<size_t>(count)));
}
inline std::string attrs_text(int count, const bt_avrcp_attr_text_t *attrs) {
  std::string s = fmt("%d", count);
  for (int i = 0; i < count; ++i)
    s += fmt(" %u:", attrs[i].attr_id) + std::string(reinterpret_cast<const char *>(attrs[i].text));
  return s;
}
inline std::vector<std::string> g_last_texts;  // the element texts of the last element_attr_cb
inline void cb_element_attr(const uint8_t *a, int count, const bt_avrcp_attr_text_t *attrs) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_last_texts.clear();
    for (int i = 0; i < count; ++i) g_last_texts.emplace_back(reinterpret_cast<const char *>(attrs[i].text));
  }
  note("attrs " + who(a) + " " + attrs_text(count, attrs));
}
inline void cb_play_status(const uint8_t *a, uint32_t len, uint32_t pos, uint8_t status) {
  note(fmt("pstatus %s %u %u %d", who(a).c_str(), len, pos, status));
}
inline void cb_set_value(const uint8_t *a) { note("setval " + who(a)); }
inline void cb_get_value(const uint8_t *a, const bt_avrcp_app_settings_t *s) {
  std::string t = fmt("getval %s %d", who(a).c_str(), s->num_attr);
  for (int i = 0; i < s->num_attr; ++i) t += fmt(" %d=%d", s->attr_ids[i], s->attr_values[i]);
  note(t);
}
inline void cb_list_attr(const uint8_t *a, int count, const uint32_t *ids) {
  std::string t = fmt("listattr %s %d", who(a).c_str(), count);
  for (int i = 0; i < count; ++i) t += fmt(" %u", ids[i]);
  note(t);
}
inline void cb_list_value(const uint8_t *a, int attr, int count, const uint8_t *vals) {
  note(fmt("listval %s %d %d ", who(a).c_str(), attr, count) + hex(vals, static_cast<size_t>(count)));
}
inline void cb_notification(const uint8_t *a, int ev, int changed, const bt_avrcp_notif_value_t *v) {
  note(fmt("notif %s %d %d ", who(a).c_str(), ev, changed) +
       hex(reinterpret_cast<const uint8_t *>(v), sizeof(bt_avrcp_notif_value_t)));
}
inline void cb_addressed(const uint8_t *a) { note("addressed " + who(a)); }
inline void cb_play_item(const uint8_t *a) { note("playitem " + who(a)); }
inline void cb_folder_end(const uint8_t *a, uint8_t status, uint16_t n) {
  note(fmt("folderend %s %d %d", who(a).c_str(), status, n));
}
inline void cb_error(const uint8_t *a, uint8_t pdu, uint8_t ev, uint8_t status, uint8_t code) {
  note(fmt("error %s %02x %d %d %d", who(a).c_str(), pdu, ev, status, code));
}
inline void cb_volume(const uint8_t *a, uint8_t volume) { note(fmt("volume %s %d", who(a).c_str(), volume)); }

inline const bt_avrcp_ctrl_callbacks_t kCallbacks = {
    sizeof(bt_avrcp_ctrl_callbacks_t),
    cb_passthrough,
    cb_connection,
    cb_features,
    cb_capability,
    cb_element_attr,
    cb_play_status,
    cb_set_value,
    cb_get_value,
    cb_list_attr,
    cb_list_value,
    cb_notification,
    cb_addressed,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    cb_folder_end,
    nullptr,
    cb_play_item,
    cb_error,
    cb_volume,
};

inline const bt_avrcp_ctrl_interface_t *ctrl() {
  return static_cast<const bt_avrcp_ctrl_interface_t *>(btif_rc_ctrl_get_interface());
}

const uint8_t kA[BD_ADDR_LEN] = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x0A};
const uint8_t kB[BD_ADDR_LEN] = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x0B};

// Peer features of the A/V layer: target, metadata, advanced control,
// browsing; and the HAL value they give.
constexpr uint16_t kFullFeatures = 0x0001 | 0x0040 | 0x0200 | 0x0010;

// A vendor-dependent PDU: id, packet type 0, parameter length, parameters.
inline Bytes pdu(uint8_t id, const Bytes &params) {
  Bytes b{id, 0x00, static_cast<uint8_t>(params.size() >> 8), static_cast<uint8_t>(params.size())};
  b.insert(b.end(), params.begin(), params.end());
  return b;
}

class RcHalWorld : public qxtest::HalDmWorld {
 protected:
  void SetUp() override {
    HalDmWorld::SetUp();
    if (HasFailure()) return;
    g_peer_name = "MW600";
    ASSERT_EQ(0, ctrl()->init_ctrl(&kCallbacks, 1));
    take();
    baseline_taken_ = true;
  }
  void TearDown() override {
    ctrl()->cleanup_ctrl();
    settle();
    take();
    // Whatever a case did, the HAL's cleanup leaves every buffer back in
    // its pool as the case found it.
    if (baseline_taken_) {
      if (!pools_back(baseline_)) {
        EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept after the case";
      }
    }
    HalDmWorld::TearDown();
  }

  // The stack at rest holds no buffer: the boot's traffic still on its way
  // when a case starts comes back while it runs, so the baseline is empty.
  qxtest::PoolUse baseline_{};
  bool baseline_taken_ = false;

  // True once every pool's in-use count is back at `base` (messages on
  // their way are waited for).
  bool pools_back(const qxtest::PoolUse &base) {
    return wait_until([&] {
      settle();
      return qxtest::pools_in_use() == base;
    });
  }

  // Runs `fn` on the BTIF task and waits for it.
  static void on_btif(const std::function<void()> &fn) {
    struct Call {
      const std::function<void()> *fn;
      std::atomic<bool> done{false};
    };
    Call call{&fn};
    Call *p = &call;
    ASSERT_EQ(0, btif_transfer_context(
                     [](uint16_t, char *p_param) {
                       Call *c;
                       memcpy(&c, p_param, sizeof c);
                       (*c->fn)();
                       c->done.store(true);
                     },
                     0, reinterpret_cast<char *>(&p), sizeof p, nullptr));
    ASSERT_TRUE(wait_until([&] { return call.done.load(); }));
  }
  // Queues `fn` for the BTIF task without waiting for it.
  static void post_btif(std::function<void()> fn) {
    auto *p = new std::function<void()>(std::move(fn));
    ASSERT_EQ(0, btif_transfer_context(
                     [](uint16_t, char *p_param) {
                       std::function<void()> *f;
                       memcpy(&f, p_param, sizeof f);
                       (*f)();
                       delete f;
                     },
                     0, reinterpret_cast<char *>(&p), sizeof p, nullptr));
  }
  static void feed(tBTA_AV_EVT event, tBTA_AV rec) {
    on_btif([&] { btif_rc_handler(event, &rec); });
  }
  static void rc_open(const uint8_t *a, uint8_t handle, uint16_t features, uint8_t status = BTA_AV_SUCCESS) {
    tBTA_AV rec = {};
    memcpy(rec.rc_open.peer_addr, a, BD_ADDR_LEN);
    rec.rc_open.rc_handle = handle;
    rec.rc_open.peer_features = features;
    rec.rc_open.status = status;
    feed(BTA_AV_RC_OPEN_EVT, rec);
  }
  static void rc_close(const uint8_t *a, uint8_t handle, uint8_t reason) {
    tBTA_AV rec = {};
    memcpy(rec.rc_close.peer_addr, a, BD_ADDR_LEN);
    rec.rc_close.rc_handle = handle;
    rec.rc_close.disc_rsn = reason;
    feed(BTA_AV_RC_CLOSE_EVT, rec);
  }
  // A's control channel up on handle 0, with what it sent cleared.
  static void connect_a(uint16_t features = kFullFeatures, uint8_t handle = 0) {
    rc_open(kA, handle, features);
    take();
  }
  static void passthrough_rsp(uint8_t handle, uint8_t label, uint8_t rc_id, uint8_t state, uint8_t code) {
    tBTA_AV rec = {};
    rec.remote_rsp.rc_handle = handle;
    rec.remote_rsp.label = label;
    rec.remote_rsp.rc_id = rc_id;
    rec.remote_rsp.key_state = state;
    rec.remote_rsp.rsp_code = code;
    feed(BTA_AV_REMOTE_RSP_EVT, rec);
  }
  // A vendor-dependent answer as the channel layer delivers it.
  static void meta_rsp(uint8_t handle, uint8_t label, uint8_t code, const Bytes &pdu) {
    on_btif([&] { deliver_meta(handle, label, code, pdu); });
  }
  // The same, run on the calling thread (the BTIF task, or a fuzz run).
  static void deliver_meta(uint8_t handle, uint8_t label, uint8_t code, const Bytes &pdu) {
    tAVRC_MSG_REC msg = {};
    msg.vendor.hdr.ctype = code;
    msg.vendor.hdr.subunit_type = 9;
    msg.vendor.hdr.opcode = AVRC_OP_VENDOR;
    msg.vendor.company_id = AVRC_CO_METADATA;
    msg.vendor.p_vendor_data = pdu.empty() ? nullptr : pdu.data();
    msg.vendor.vendor_len = static_cast<uint16_t>(pdu.size());
    tBTA_AV rec = {};
    rec.meta_msg.rc_handle = handle;
    rec.meta_msg.len = static_cast<uint16_t>(pdu.size());
    rec.meta_msg.label = label;
    rec.meta_msg.code = code;
    rec.meta_msg.company_id = AVRC_CO_METADATA;
    rec.meta_msg.p_data = const_cast<uint8_t *>(pdu.data());
    rec.meta_msg.p_msg = reinterpret_cast<struct tAVRC_MSG *>(&msg);
    btif_rc_handler(BTA_AV_META_MSG_EVT, &rec);
  }
  // The label of the last request sent ("... <handle> <label> ...").
  static int label_of(const std::string &line) {
    int h = 0, label = -1;
    char kind[16];
    if (sscanf(line.c_str(), "%15s %d %d", kind, &h, &label) != 3) return -1;
    return label;
  }
};

}  // namespace rc_world
