// The A2DP HAL on the stack brought up through the HAL on the scripted
// controller (HalDmWorld): the A/V layer's requests and the media task's
// hooks are recorded in order with the product's callbacks, and the A/V
// layer's events are played into the HAL's callbacks as the layer sends
// them. A program includes this in one file and is linked with
// WRAP=BTA_AvEnable,BTA_AvDisable,BTA_AvRegister,BTA_AvDeregister,BTA_AvOpen,
// BTA_AvReqOpen,BTA_AvClose,BTA_AvDisconnect,BTA_AvStart,BTA_AvStop,
// BTA_AvFocus,BTA_AvOpenRc,BTA_AvCloseRc,btif_a2dp_on_idle,
// btif_a2dp_on_stopped,btif_a2dp_on_suspended,btif_a2dp_set_rx_flush,
// btif_reset_decoder,btif_media_sink_enque_buf,btif_a2dp_ack_fail.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "avrc_api.h"
#include "bt_av.h"
#include "btif_av.h"
#include "btif_dm_profiles.h"
#include "btif_media.h"
#include "btif_profile_queue.h"
#include "btif_trace.h"
#include "hal_dm_world.h"
#include "text_format.h"

namespace {

using qxtest::fmt;
using Log = std::vector<std::string>;

// Held by note and take for every access to g_log, because wrapped requests and callbacks can
// arrive on a stack task while the test thread reads the log.
std::mutex g_mu;
Log g_log;                  // requests, hooks and callbacks, in order
// SetUp sets this back to BTA_AV_SUCCESS before each test. A test that wants the open refused sets
// it before the request is made.
uint8_t g_req_open_result;  // what BTA_AvReqOpen answers
// Runs inside BTA_AvReqOpen, on the BTIF task, when set.
std::atomic<void (*)()> g_req_open_hook{nullptr};

void note(const std::string &line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.push_back(line);
}
// Hands over the lines gathered so far and leaves the log empty, so each line is returned once.
// Called without using the result, it simply clears the log, as SetUp, init and TearDown do.
Log take() {
  std::lock_guard<std::mutex> lock(g_mu);
  Log out;
  out.swap(g_log);
  return out;
}
// A peer's address ends in its name's byte: 0x0A for A.
std::string who(const uint8_t *a) { return fmt("%02x", a[5]); }

// Counts BTA_AvRegister calls, so that init can wait for them without taking lines out of the log.
std::atomic<int> g_registers{0};

}  // namespace

extern "C" {
// The linker sends calls of BTA_AvEnable here and the real function is not run. The callback is
// dropped, since tests deliver events by calling bte_av_callback themselves.
void __wrap_BTA_AvEnable(uint8_t sec_mask, tBTA_AV_FEAT features, tBTA_AV_CBACK *) {
  note(fmt("BTA_AvEnable %02x %04x", sec_mask, features));
}
void __wrap_BTA_AvDisable(void) { note("BTA_AvDisable"); }
void __wrap_BTA_AvRegister(tBTA_AV_CHNL chnl, const char *name, uint8_t app_id, tBTA_AV_DATA_CBACK *,
                           uint16_t uuid) {
  // The count rises before the line is logged, so a thread that sees the new count may not find
  // the line yet. That is why init calls sync_btif between its wait and its final take.
  g_registers.fetch_add(1);
  note(fmt("BTA_AvRegister %02x %s %d %04x", chnl, name, app_id, uuid));
}
void __wrap_BTA_AvDeregister(tBTA_AV_HNDL h) { note(fmt("BTA_AvDeregister %02x", h)); }
void __wrap_BTA_AvOpen(const BD_ADDR a, tBTA_AV_HNDL h, bool rc, uint8_t sec, uint16_t uuid) {
  note(fmt("BTA_AvOpen %s %02x %d %02x %04x", who(a).c_str(), h, rc, sec, uuid));
}
tBTA_AV_STATUS __wrap_BTA_AvReqOpen(const BD_ADDR a, tBTA_AV_HNDL h, bool rc, uint8_t sec, uint16_t uuid) {
  note(fmt("BTA_AvReqOpen %s %02x %d %02x %04x", who(a).c_str(), h, rc, sec, uuid));
  // The pointer is loaded once, so the one tested is the one called. The hook runs after the
  // request is logged and before the answer is read: its own lines follow the request's, and it
  // can still change g_req_open_result.
  if (void (*hook)() = g_req_open_hook.load()) hook();
  return g_req_open_result;
}
void __wrap_BTA_AvClose(tBTA_AV_HNDL h) { note(fmt("BTA_AvClose %02x", h)); }
void __wrap_BTA_AvDisconnect(const BD_ADDR a) { note("BTA_AvDisconnect " + who(a)); }
void __wrap_BTA_AvStart(void) { note("BTA_AvStart"); }
void __wrap_BTA_AvStop(bool suspend) { note(fmt("BTA_AvStop %d", suspend)); }
void __wrap_BTA_AvFocus(const BD_ADDR a) { note("BTA_AvFocus " + who(a)); }
void __wrap_BTA_AvOpenRc(tBTA_AV_HNDL h) { note(fmt("BTA_AvOpenRc %02x", h)); }
void __wrap_BTA_AvCloseRc(uint8_t h) { note(fmt("BTA_AvCloseRc %02x", h)); }
void __wrap_btif_a2dp_on_idle(void) { note("on_idle"); }
void __wrap_btif_a2dp_on_stopped(tBTA_AV_STOP *p) { note(p == nullptr ? "on_stopped" : "on_stopped event"); }
void __wrap_btif_a2dp_on_suspended(tBTA_AV_SUSPEND *) { note("on_suspended"); }
void __wrap_btif_a2dp_set_rx_flush(bool on) { note(fmt("rx_flush %d", on)); }
bool __wrap_btif_reset_decoder(const uint8_t *p_codec) {
  // These are the first two bytes of the codec's own data, enough to tell the two configurations
  // below apart: kSbc44 logs "21 15" and kSbc48 logs "12 15".
  note(fmt("reset_decoder %02x %02x", p_codec[3], p_codec[4]));
  return true;
}
uint8_t __wrap_btif_media_sink_enque_buf(BT_HDR *p_pkt) {
  // Prints the number that media() stored in layer_specific, so the log shows which packets got
  // through and in what order. The packet is only read here, as it is a local of media().
  note(fmt("enque %u", p_pkt->layer_specific));
  return 1;
}
void __wrap_btif_a2dp_ack_fail(void) { note("ack_fail"); }
}

namespace {

// The three peers differ only in the last byte, the one that who() prints: "0a", "0b" and "0c".
const uint8_t kA[BD_ADDR_LEN] = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x0A};
const uint8_t kB[BD_ADDR_LEN] = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x0B};
const uint8_t kC[BD_ADDR_LEN] = {0x00, 0x1B, 0xDC, 0x00, 0x00, 0x0C};

// SBC 44.1 kHz joint stereo, and SBC 48 kHz stereo: length, media type,
// codec, then the codec's bytes.
const tA2DP_CODEC_INFO kSbc44 = {0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x35};
// Differs from kSbc44 in one byte: 0x12 is 0x10 for 48 kHz plus 0x02 for stereo, where 0x21 is
// 0x20 for 44.1 kHz plus 0x01 for joint stereo.
const tA2DP_CODEC_INFO kSbc48 = {0x06, 0x00, 0x00, 0x12, 0x15, 0x02, 0x35};

extern "C" void product_connection_state(int state, const uint8_t *a, int reason) {
  note(fmt("conn %d %s %d", state, who(a).c_str(), reason));
}
extern "C" void product_audio_state(int state, const uint8_t *a) { note(fmt("audio %d %s", state, who(a).c_str())); }
extern "C" void product_audio_config(const uint8_t *a, int rate, int channels) {
  note(fmt("config %s %d %d", who(a).c_str(), rate, channels));
}
// Decoded audio is added up in bytes and leaves no line in the log. SetUp does not reset the
// total, so a test compares it with a value taken earlier or zeroes it first.
std::atomic<uint32_t> g_pcm_bytes{0};
extern "C" void product_decoded_data(uint8_t *, uint32_t len) { g_pcm_bytes.fetch_add(len); }

// Filled by position, so the functions must stay in the order of the fields of
// bt_a2dp_callbacks_t.
const bt_a2dp_callbacks_t kCallbacks = {sizeof(bt_a2dp_callbacks_t), product_connection_state, product_audio_state,
                                        product_audio_config, product_decoded_data};

const bt_a2dp_interface_t *sink_table() {
  return static_cast<const bt_a2dp_interface_t *>(btif_av_get_sink_interface());
}
const bt_a2dp_interface_t *src_table() {
  return static_cast<const bt_a2dp_interface_t *>(btif_av_get_src_interface());
}

class A2dpHalTest : public qxtest::HalDmWorld {
 protected:
  void SetUp() override {
    HalDmWorld::SetUp();
    if (HasFailure()) return;
    saved_level_ = btif_trace_level;
    btif_trace_level = BT_TRACE_LEVEL_DEBUG;
    g_req_open_result = BTA_AV_SUCCESS;
    g_registers = 0;
    take();
    baseline_ = qxtest::pools_at_rest();
    baseline_taken_ = true;
  }
  void TearDown() override {
    sink_table()->cleanup();
    src_table()->cleanup();
    sync_btif();
    btif_trace_level = saved_level_;
    // A connect the case left waiting in the profile queue stays there
    // until its timeout or the disable; release it as the disable does.
    btif_transfer_context([](uint16_t, char *) { btif_queue_release(); }, 0, nullptr, 0, nullptr);
    sync_btif();
    take();
    // Whatever a case did, the HAL's cleanup leaves every buffer back in
    // its pool as the case found it (messages on their way are waited for).
    if (baseline_taken_) {
      const bool back = wait_until([&] {
        settle();
        return qxtest::pools_in_use() == baseline_;
      });
      if (!back) {
        EXPECT_EQ(qxtest::pools_in_use(), baseline_) << "a buffer was kept after the case";
      }
    }
    HalDmWorld::TearDown();
  }

  // init_sink, and the A/V layer's registrations answered: handles 0x41 and
  // 0x42, then failures (handle 0) for the blocks beyond two (beyond
  // `streams` for an A/V layer with more streams).
  void init(int count = 2, int streams = BTA_AV_NUM_STRS) {
    ASSERT_EQ(0, sink_table()->init(&kCallbacks, count));
    ASSERT_TRUE(wait_until([&] { return g_registers.load() >= count; }));
    g_registers = 0;
    sync_btif();
    for (int i = 0; i < count; ++i) {
      tBTA_AV rec = {};
      rec.registr.chnl = BTA_AV_CHNL_AUDIO;
      rec.registr.hndl = i < streams ? static_cast<uint8_t>(0x41 + i) : 0;
      rec.registr.status = i < streams ? BTA_AV_SUCCESS : BTA_AV_FAIL_RESOURCES;
      feed(BTA_AV_REGISTER_EVT, rec);
    }
    take();
  }
  static void feed(tBTA_AV_EVT event, tBTA_AV rec) {
    bte_av_callback(event, &rec);
    sync_btif();
  }
  static tBTA_AV open_rec(const uint8_t *a, uint8_t hndl, uint8_t status = BTA_AV_SUCCESS) {
    tBTA_AV rec = {};
    memcpy(rec.open.bd_addr, a, BD_ADDR_LEN);
    rec.open.chnl = BTA_AV_CHNL_AUDIO;
    rec.open.hndl = hndl;
    rec.open.status = status;
    rec.open.edr = 1;
    rec.open.sep = 0;
    return rec;
  }
  static tBTA_AV close_rec(const uint8_t *a, uint8_t hndl, uint8_t reason) {
    tBTA_AV rec = {};
    memcpy(rec.close.bd_addr, a, BD_ADDR_LEN);
    rec.close.hndl = hndl;
    rec.close.disc_rsn = reason;
    return rec;
  }
  static tBTA_AV start_rec(const uint8_t *a, uint8_t hndl, uint8_t status = BTA_AV_SUCCESS) {
    tBTA_AV rec = {};
    memcpy(rec.start.bd_addr, a, BD_ADDR_LEN);
    rec.start.hndl = hndl;
    rec.start.status = status;
    return rec;
  }
  static tBTA_AV suspend_rec(const uint8_t *a, uint8_t hndl, bool initiator, uint8_t status = BTA_AV_SUCCESS) {
    tBTA_AV rec = {};
    memcpy(rec.suspend.bd_addr, a, BD_ADDR_LEN);
    rec.suspend.hndl = hndl;
    rec.suspend.initiator = initiator;
    rec.suspend.status = status;
    return rec;
  }
  // A stream's record with its address, handle and status: `which` is the
  // union's member for the event.
  template <typename Rec>
  static tBTA_AV stream_rec(Rec tBTA_AV::*which, const uint8_t *a, uint8_t hndl, uint8_t status) {
    tBTA_AV rec = {};
    Rec &r = rec.*which;
    memcpy(r.bd_addr, a, BD_ADDR_LEN);
    r.hndl = hndl;
    r.status = status;
    return rec;
  }
  static tBTA_AV stop_rec(const uint8_t *a, uint8_t hndl, uint8_t status = BTA_AV_SUCCESS) {
    return stream_rec(&tBTA_AV::stop, a, hndl, status);
  }
  static tBTA_AV reconfig_rec(const uint8_t *a, uint8_t hndl, uint8_t status) {
    return stream_rec(&tBTA_AV::reconfig, a, hndl, status);
  }
  // A pass-through command from `a` on AVRCP handle `rc_handle`.
  static tBTA_AV remote_cmd_rec(const uint8_t *a, uint8_t rc_handle, uint8_t rc_id) {
    tBTA_AV rec = {};
    memcpy(rec.remote_cmd.peer_addr, a, BD_ADDR_LEN);
    rec.remote_cmd.rc_handle = rc_handle;
    rec.remote_cmd.rc_id = rc_id;
    return rec;
  }
  // One of the HAL's own requests for `a`'s block (the stream requests
  // carry the address alone).
  static void request(uint16_t event, const uint8_t *a) {
    BD_ADDR bda;
    memcpy(bda, a, BD_ADDR_LEN);
    btif_dispatch_sm_event(event, bda, BD_ADDR_LEN);
    sync_btif();
  }
  static void connect_req(const uint8_t *a) {
    btif_av_connect_req_t req = {};
    memcpy(req.target_bda, a, BD_ADDR_LEN);
    req.uuid = 0x110B;
    btif_dispatch_sm_event(BTIF_AV_CONNECT_REQ_EVT, &req, sizeof(req));
    sync_btif();
  }
  static tBTA_AV addr_rec(const uint8_t *a) {
    tBTA_AV rec = {};
    memcpy(rec.pend.bd_addr, a, BD_ADDR_LEN);
    return rec;
  }
  static tBTA_AV rc_rec(const uint8_t *a, uint8_t rc_handle) {
    tBTA_AV rec = {};
    memcpy(rec.rc_open.peer_addr, a, BD_ADDR_LEN);
    rec.rc_open.rc_handle = rc_handle;
    rec.rc_open.status = BTA_AV_SUCCESS;
    return rec;
  }
  // An AVRCP message from A on AVRCP handle `rc_handle`: `msg` gets the
  // opcode and its vendor or browse data, the record points at both.
  static tBTA_AV meta_rec(uint8_t rc_handle, uint8_t *data, uint16_t len, tAVRC_MSG_REC &msg, uint8_t opcode,
                          uint8_t *payload, uint16_t payload_len) {
    msg = {};
    msg.hdr.opcode = opcode;
    if (opcode == AVRC_OP_VENDOR) {
      msg.vendor.p_vendor_data = payload;
      msg.vendor.vendor_len = payload_len;
    } else {
      msg.browse.p_browse_data = payload;
      msg.browse.browse_len = payload_len;
    }
    tBTA_AV rec = {};
    memcpy(rec.meta_msg.peer_addr, kA, BD_ADDR_LEN);
    rec.meta_msg.rc_handle = rc_handle;
    rec.meta_msg.p_data = data;
    rec.meta_msg.len = len;
    rec.meta_msg.p_msg = reinterpret_cast<struct tAVRC_MSG *>(&msg);
    return rec;
  }
  static void sink_config(const uint8_t *a, const tA2DP_CODEC_INFO codec) {
    bte_av_media_callback(BTA_AV_MEDIA_SINK_CFG_EVT, const_cast<uint8_t *>(codec), a);
    sync_btif();
  }
  static void media(const uint8_t *a, uint16_t seq) {
    BT_HDR pkt = {};
    pkt.layer_specific = seq;
    bte_av_media_callback(BTA_AV_MEDIA_DATA_EVT, &pkt, a);
  }
  // An incoming connection up to OPENED, its configuration stored.
  void connect_incoming(const uint8_t *a, uint8_t hndl, const tA2DP_CODEC_INFO codec = kSbc44) {
    feed(BTA_AV_PENDING_EVT, addr_rec(a));
    sink_config(a, codec);
    feed(BTA_AV_OPEN_EVT, open_rec(a, hndl));
    ASSERT_EQ(BTIF_AV_STATE_OPENED, btif_av_get_peer_state((hndl & 0x3F) - 1));
  }
  void streaming(const uint8_t *a, uint8_t hndl, const tA2DP_CODEC_INFO codec = kSbc44) {
    connect_incoming(a, hndl, codec);
    feed(BTA_AV_START_EVT, start_rec(a, hndl));
  }
  int saved_level_ = 0;
  qxtest::PoolUse baseline_{};
  bool baseline_taken_ = false;
};

}  // namespace
