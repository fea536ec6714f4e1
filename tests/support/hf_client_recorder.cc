/*
 * Turns each hands-free unit callback into one line of text and keeps the lines in one log for
 * tests to read, wait on or count. The callbacks in kTable pass their slot name, the peer's
 * address and their arguments to record(), which formats the line and adds it to g_lines. The
 * HfClientRecorder methods hand out that table and pass queries on to the same log. kTable is
 * filled by position and many neighbours share a signature, so a swapped pair would still compile.
 */
#include "hf_client_recorder.h"

#include "callback_lines.h"
#include "text_format.h"

namespace qxtest {
namespace {

// One log at file level, because the callbacks are plain functions with no context argument to
// find a recorder by.
CallbackLines g_lines;

std::string arg(int v) { return fmt("%d", v); }
// Unsigned arguments, such as the feature masks of connection_state_cb, come out in hex; changing
// a parameter's signedness changes the recorded text.
std::string arg(unsigned int v) { return fmt("0x%x", v); }
// A null pointer gives null without quotes, which keeps it distinct from the text "null" and
// avoids building a string from a null pointer.
std::string arg(const char *s) { return s == nullptr ? std::string("null") : "\"" + std::string(s) + "\""; }

// With value 2, audio_state_cb for peer 00:1A:7D:DA:71:01 gives audio_state_cb(00:1a:7d:da:71:01,
// 2). An empty pack, as from ring_indication_cb, leaves just the address.
template <typename... A>
void record(const char *slot, const uint8_t *bd, A... args) {
  std::string line = fmt("%s(%02x:%02x:%02x:%02x:%02x:%02x", slot, bd[0], bd[1], bd[2], bd[3], bd[4], bd[5]);
  ((line += ", " + arg(args)), ...);
  // The closing bracket lets a prefix that includes it tell a last argument of 1 from 10.
  line += ")";
  g_lines.add(line);
}

#define REC_INT(slot) \
  void slot(const uint8_t *bd, int v) { record(#slot, bd, v); }
#define REC_TEXT(slot) \
  void slot(const uint8_t *bd, const char *t) { record(#slot, bd, t); }

void connection_state_cb(const uint8_t *bd, int state, unsigned int peer_feat, unsigned int chld_feat, int reason) {
  record("connection_state_cb", bd, state, peer_feat, chld_feat, reason);
}
REC_INT(audio_state_cb)
REC_INT(vr_cmd_cb)
REC_INT(network_state_cb)
REC_INT(network_roaming_cb)
REC_INT(network_signal_cb)
REC_INT(battery_level_cb)
REC_TEXT(current_operator_cb)
REC_INT(call_cb)
REC_INT(callsetup_cb)
REC_INT(callheld_cb)
REC_INT(resp_and_hold_cb)
REC_TEXT(clip_cb)
REC_TEXT(call_waiting_cb)
void current_calls_cb(const uint8_t *bd, int index, int dir, int state, int mpty, const char *number) {
  record("current_calls_cb", bd, index, dir, state, mpty, number);
}
void volume_change_cb(const uint8_t *bd, int type, int volume) { record("volume_change_cb", bd, type, volume); }
void cmd_complete_cb(const uint8_t *bd, int type, int cme, int cmd) { record("cmd_complete_cb", bd, type, cme, cmd); }
void subscriber_info_cb(const uint8_t *bd, const char *number, int service) {
  record("subscriber_info_cb", bd, number, service);
}
REC_INT(in_band_ring_tone_cb)
REC_TEXT(last_voice_tag_number_callback)
void ring_indication_cb(const uint8_t *bd) { record("ring_indication_cb", bd); }
REC_INT(set_xapl_cmd_cb)
REC_TEXT(manufacturer_id_cmd_cb)
REC_TEXT(manufacturer_model_id_cmd_cb)
void v460_indication_cb(const uint8_t *bd, int id, const char *text) { record("v460_indication_cb", bd, id, text); }
REC_TEXT(get_dev_imei_cmd_cb)

const bt_handsfree_unit_callbacks_t kTable = {
    sizeof(bt_handsfree_unit_callbacks_t),
    connection_state_cb,
    audio_state_cb,
    vr_cmd_cb,
    network_state_cb,
    network_roaming_cb,
    network_signal_cb,
    battery_level_cb,
    current_operator_cb,
    call_cb,
    callsetup_cb,
    callheld_cb,
    resp_and_hold_cb,
    clip_cb,
    call_waiting_cb,
    current_calls_cb,
    volume_change_cb,
    cmd_complete_cb,
    subscriber_info_cb,
    in_band_ring_tone_cb,
    last_voice_tag_number_callback,
    ring_indication_cb,
    set_xapl_cmd_cb,
    manufacturer_id_cmd_cb,
    manufacturer_model_id_cmd_cb,
    v460_indication_cb,
    get_dev_imei_cmd_cb,
};

}  // namespace

const bt_handsfree_unit_callbacks_t *HfClientRecorder::table() { return &kTable; }

std::vector<std::string> HfClientRecorder::lines() { return g_lines.lines(); }

std::vector<std::string> HfClientRecorder::take() { return g_lines.take(); }

void HfClientRecorder::clear() { take(); }

bool HfClientRecorder::wait_for(const std::string &prefix, size_t times, std::chrono::milliseconds limit) {
  return g_lines.wait_for(prefix, times, limit);
}

size_t HfClientRecorder::count(const std::string &prefix) { return g_lines.count(prefix); }

void HfClientRecorder::set_hook(void (*hook)(const std::string &line)) { g_lines.set_hook(hook); }

}  // namespace qxtest
