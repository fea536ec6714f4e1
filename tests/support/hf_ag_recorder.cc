/*
 * Fills a callback table with functions that each format their call as text and add it to one
 * shared log, g_lines. The macros generate most of these functions, and record does the formatting
 * for all of them. The HfAgRecorder methods are static and read that same log, so lines stay from
 * one test to the next until take or clear.
 */
#include "hf_ag_recorder.h"

#include "callback_lines.h"
#include "text_format.h"

namespace qxtest {
namespace {

CallbackLines g_lines;

std::string arg(int v) { return fmt("%d", v); }
std::string arg(char c) { return fmt("'%c'", c); }
// Null is handled first because building a std::string from a null pointer is undefined.
std::string arg(const char *s) { return s == nullptr ? std::string("null") : "\"" + std::string(s) + "\""; }

template <typename... A>
void record(const char *slot, const uint8_t *bd, A... args) {
  // Reads six bytes at bd, so the address must not be null. The fold then adds the arguments in
  // order, each through the arg overload for its type: a char '5' is written as '5', an int 5 as
  // 5.
  std::string line = fmt("%s(%02x:%02x:%02x:%02x:%02x:%02x", slot, bd[0], bd[1], bd[2], bd[3], bd[4], bd[5]);
  ((line += ", " + arg(args)), ...);
  line += ")";
  g_lines.add(line);
}

#define REC_BARE(slot) \
  void slot(const uint8_t *bd) { record(#slot, bd); }
// The slot receives its value before the address, while the line has the address first.
#define REC_ONE(slot, type) \
  void slot(type v, const uint8_t *bd) { record(#slot, bd, v); }

REC_ONE(connection_state_cb, int)
REC_ONE(audio_state_cb, int)
REC_ONE(vr_cmd_cb, int)
REC_BARE(answer_call_cmd_cb)
REC_BARE(hangup_call_cmd_cb)
void volume_cmd_cb(int type, int volume, const uint8_t *bd) { record("volume_cmd_cb", bd, type, volume); }
REC_ONE(dial_call_cmd_cb, const char *)
REC_ONE(dtmf_cmd_cb, char)
REC_ONE(nrec_cmd_cb, int)
REC_ONE(wbs_cb, int)
REC_ONE(chld_cmd_cb, int)
REC_BARE(cnum_cmd_cb)
REC_BARE(cind_cmd_cb)
REC_BARE(cops_cmd_cb)
REC_BARE(clcc_cmd_cb)
REC_ONE(unknown_at_cmd_cb, const char *)
REC_BARE(key_pressed_cmd_cb)

const bt_audio_gateway_callbacks_t kTable = {
    sizeof(bt_audio_gateway_callbacks_t),
    connection_state_cb,
    audio_state_cb,
    vr_cmd_cb,
    answer_call_cmd_cb,
    hangup_call_cmd_cb,
    volume_cmd_cb,
    dial_call_cmd_cb,
    dtmf_cmd_cb,
    nrec_cmd_cb,
    wbs_cb,
    chld_cmd_cb,
    cnum_cmd_cb,
    cind_cmd_cb,
    cops_cmd_cb,
    clcc_cmd_cb,
    unknown_at_cmd_cb,
    key_pressed_cmd_cb,
};

}  // namespace

// kTable is filled by position, so its entries must keep the field order of
// bt_audio_gateway_callbacks_t.
const bt_audio_gateway_callbacks_t *HfAgRecorder::table() { return &kTable; }

std::vector<std::string> HfAgRecorder::lines() { return g_lines.lines(); }

std::vector<std::string> HfAgRecorder::take() { return g_lines.take(); }

void HfAgRecorder::clear() { take(); }

bool HfAgRecorder::wait_for(const std::string &prefix, size_t times, std::chrono::milliseconds limit) {
  return g_lines.wait_for(prefix, times, limit);
}

size_t HfAgRecorder::count(const std::string &prefix) { return g_lines.count(prefix); }

void HfAgRecorder::set_hook(void (*hook)(const std::string &line)) { g_lines.set_hook(hook); }

}  // namespace qxtest
