#include "top_table_calls.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <atomic>
#include <mutex>
#include <thread>

#include <tinyxml2.h>

#include "bluetooth.h"
#include "bt_av.h"
#include "bt_rc.h"
#include "btif_dm.h"
#include "qx_paths.h"
#include "stack_host.h"
#include "stack_pair.h"

namespace qxtest {
namespace {

using namespace std::chrono_literals;

// ---- Encoding of the recorded reports ----

void put_u32(Bytes &out, uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_blob(Bytes &out, const std::vector<uint8_t> &b) {
  // The length goes in front, so an empty blob still takes four bytes and a two-byte one takes
  // six.
  put_u32(out, static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}
void put_text(Bytes &out, const std::string &s) { put_blob(out, std::vector<uint8_t>(s.begin(), s.end())); }

// Reads what the put_ functions wrote; a short input reads as zeros and
// marks the reader failed.
struct Reader {
  const Bytes &in;
  size_t at = 0;
  bool failed = false;
  // A failed reader counts as done, which ends the decoding loops; they drop the record that was
  // cut short and keep the whole ones before it.
  bool done() const { return failed || at >= in.size(); }
  uint32_t u32() {
    // `at` never passes in.size(), so the subtraction cannot wrap. The comma expression marks the
    // failure and returns zero.
    if (in.size() - at < 4) return failed = true, 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[at + static_cast<size_t>(i)]) << (8 * i);
    at += 4;
    return v;
  }
  std::vector<uint8_t> blob() {
    const uint32_t n = u32();
    // The length is checked against what is left before anything is allocated, so a wrong huge
    // length fails here instead of asking for that much memory.
    if (failed || in.size() - at < n) return failed = true, std::vector<uint8_t>{};
    std::vector<uint8_t> b(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
    at += n;
    return b;
  }
  std::string text() {
    const std::vector<uint8_t> b = blob();
    return std::string(b.begin(), b.end());
  }
};

// event: slot address values(count(4) value(4)...)
Bytes encode(const std::vector<HalEvent> &events) {
  // No count of events is written; the decoder simply reads records until the input ends.
  Bytes out;
  for (const HalEvent &e : events) {
    put_text(out, e.slot);
    put_blob(out, e.address);
    put_u32(out, static_cast<uint32_t>(e.values.size()));
    // Negative values survive the trip: -1 travels as FF FF FF FF and is cast back to -1 by
    // decode_events().
    for (int v : e.values) put_u32(out, static_cast<uint32_t>(v));
  }
  return out;
}

std::vector<HalEvent> decode_events(const Bytes &in) {
  std::vector<HalEvent> out;
  for (Reader r{in}; !r.done();) {
    HalEvent e;
    e.slot = r.text();
    e.address = r.blob();
    const uint32_t n = r.u32();
    // The failed check ends the loop at the first short read; without it a wrong count could go on
    // adding zeros up to four billion times.
    for (uint32_t i = 0; i < n && !r.failed; ++i) e.values.push_back(static_cast<int>(r.u32()));
    if (!r.failed) out.push_back(std::move(e));
  }
  return out;
}

// report: slot status address props(count(4) (type(4) len(4) value)...)
Bytes encode(const std::vector<HalPropertiesReport> &reports) {
  Bytes out;
  for (const HalPropertiesReport &rep : reports) {
    put_text(out, rep.slot);
    put_u32(out, static_cast<uint32_t>(rep.status));
    put_blob(out, rep.address);
    put_u32(out, static_cast<uint32_t>(rep.props.size()));
    for (const HalProperty &p : rep.props) {
      put_u32(out, static_cast<uint32_t>(p.type));
      // The reported length travels beside the blob's own length, so a report whose len differs
      // from the number of recorded bytes keeps that difference.
      put_u32(out, static_cast<uint32_t>(p.len));
      put_blob(out, p.value);
    }
  }
  return out;
}

std::vector<HalPropertiesReport> decode_reports(const Bytes &in) {
  std::vector<HalPropertiesReport> out;
  for (Reader r{in}; !r.done();) {
    HalPropertiesReport rep{0, {}};
    rep.slot = r.text();
    rep.status = static_cast<int>(r.u32());
    rep.address = r.blob();
    // The remote flag is not sent but worked out: a report with an address is about a remote
    // device, one without is about the adapter.
    rep.remote = !rep.address.empty();
    const uint32_t n = r.u32();
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
      // The reads must follow the order encode() wrote them in: type, len, value. Hence len starts
      // as 0 and is filled in by a statement of its own.
      HalProperty p{static_cast<int>(r.u32()), {}, 0};
      p.len = static_cast<int>(r.u32());
      p.value = r.blob();
      rep.props.push_back(std::move(p));
    }
    if (!r.failed) out.push_back(std::move(rep));
  }
  return out;
}

// ---- In the stack's process ----

const bt_stack_interface_t *top() { return bluetooth__get_bluetooth_interface(); }

// The address at the front of the arguments; false when they are too short.
bool peer_of(const Bytes &args, size_t more, BD_ADDR out) {
  // `more` is the number of bytes the caller needs behind the address. Callers index that far
  // without further checks, so it must cover each fixed field they read.
  if (args.size() < BD_ADDR_LEN + more) return false;
  memcpy(out, args.data(), BD_ADDR_LEN);
  return true;
}

// Only the low eight bits are kept, so a slot returning -1 would reach the test as 255, the same
// as kBadArguments.
Bytes status_byte(int status) { return Bytes{static_cast<uint8_t>(status)}; }
constexpr int kBadArguments = 0xFF;

std::mutex g_snapshot_mu;
std::vector<BondedSnapshot> g_snapshots;

// On the BTIF task, inside the BONDED report: what the file holds now.
void snapshot_at_bonded(const HalEvent &e) {
  // For this slot the second value is the bond state; other slots, other states and events without
  // a full address leave no snapshot.
  if (e.slot != "bond_state_changed_cb" || e.values.size() < 2 || e.values[1] != BT_BOND_STATE_BONDED ||
      e.address.size() != BD_ADDR_LEN)
    return;
  // The file is read while the callback is still running, so the snapshot shows whether the key
  // was stored before the report. A missing key and an empty one both become "".
  BondedSnapshot s{e.address, stored_value(qx_root_prefix(), "Remote", addr_text(e.address.data()), "LinkKey")
                                  .value_or(""),
                   false};
  // All reports recorded so far are searched, so UUIDs reported for this address during an earlier
  // bond count as well.
  for (const HalPropertiesReport &r : HalRecorder::reports())
    if (r.slot == "remote_device_properties_cb" && r.address == e.address && property_of(r, BT_PROPERTY_UUIDS))
      s.uuids_reported = true;
  // The lock is taken only now, so reading the file and the reports does not hold up
  // top_bonded_snapshots().
  std::lock_guard<std::mutex> lock(g_snapshot_mu);
  g_snapshots.push_back(std::move(s));
}

Bytes top_create_bond(const Bytes &args) {
  BD_ADDR peer;
  if (!peer_of(args, 1, peer)) return status_byte(kBadArguments);
  return status_byte(top()->create_bond(peer, args[BD_ADDR_LEN]));
}
Bytes top_remove_bond(const Bytes &args) {
  BD_ADDR peer;
  if (!peer_of(args, 0, peer)) return status_byte(kBadArguments);
  return status_byte(top()->remove_bond(peer));
}
Bytes top_pin_reply(const Bytes &args) {
  BD_ADDR peer;
  // Behind the address come the accept flag, the length and then the PIN bytes, if any. The length
  // is passed on as sent, not worked out from the bytes that follow.
  if (!peer_of(args, 2, peer)) return status_byte(kBadArguments);
  const uint8_t accept = args[6], length = args[7];
  const uint8_t *pin = args.size() > 8 ? &args[8] : nullptr;
  return status_byte(top()->pin_reply(peer, accept, length, pin));
}
Bytes top_ssp_reply(const Bytes &args) {
  BD_ADDR peer;
  // Six more bytes: variant, accept and a four-byte passkey, twelve in all with the address.
  // Passkey 123456 (0x1E240) arrives as 40 E2 01 00.
  if (!peer_of(args, 6, peer)) return status_byte(kBadArguments);
  uint32_t passkey = 0;
  for (int i = 0; i < 4; ++i) passkey |= static_cast<uint32_t>(args[8 + static_cast<size_t>(i)]) << (8 * i);
  return status_byte(top()->ssp_reply(peer, args[6], args[7], passkey));
}
Bytes top_connection_state(const Bytes &args) {
  BD_ADDR peer;
  if (!peer_of(args, 0, peer)) return status_byte(kBadArguments);
  return status_byte(top()->get_connection_state(peer));
}
Bytes top_adapter_property(const Bytes &args) {
  if (args.size() != 1) return status_byte(kBadArguments);
  return status_byte(top()->get_adapter_property(static_cast<bt_prop_type_t>(args[0])));
}
Bytes top_set_adapter_property(const Bytes &args) {
  // The first byte is the property type and the rest its value, which may be empty; without the
  // check begin() + 1 would step past the end of an empty list.
  if (args.empty()) return status_byte(kBadArguments);
  std::vector<uint8_t> value(args.begin() + 1, args.end());
  bt_prop_record_t prop{args[0], static_cast<int>(value.size()), value.data()};
  return status_byte(top()->set_adapter_property(&prop));
}
Bytes top_remote_property(const Bytes &args) {
  BD_ADDR peer;
  if (!peer_of(args, 1, peer)) return status_byte(kBadArguments);
  // Six address bytes and the type come first, so the value starts at 7; peer_of() has made sure
  // that the seven are there.
  std::vector<uint8_t> value(args.begin() + 7, args.end());
  bt_prop_record_t prop{args[6], static_cast<int>(value.size()), value.data()};
  return status_byte(top()->set_remote_device_property(peer, &prop));
}
// The slot's status; once it is 0, the call waits up to 30 s for the
// adapter's state report (kNoStateReport when none came).
constexpr int kNoStateReport = 0xFE;
Bytes state_change(int (*slot)(), int state) {
  // Counted before the slot is called, because the report may arrive before the slot returns. With
  // two earlier reports of this state the wait is for the third, so an old one cannot satisfy it.
  const size_t before = HalRecorder::state_count(state);
  const int status = slot();
  if (status == 0 && !HalRecorder::wait_for_state(state, before + 1, 30000)) return status_byte(kNoStateReport);
  return status_byte(status);
}
// The chip, powered off with the adapter, boots again before the enable (at
// its boot speed, waiting for the bring-up), as adapter_power has it.
Bytes top_enable(const Bytes &) {
  const std::vector<int> states = HalRecorder::states();
  StackHost *host = serving_stack_host();
  // The power cycle happens only when the last recorded state is off. Before the first report, or
  // while the adapter is on, the chip is left alone.
  if (host != nullptr && !states.empty() && states.back() == BT_STATE_OFF) host->front().power_cycle();
  return state_change(top()->enable, BT_STATE_ON);
}
Bytes top_disable(const Bytes &) { return state_change(top()->disable, BT_STATE_OFF); }
Bytes top_events(const Bytes &) { return encode(HalRecorder::events()); }
Bytes top_reports(const Bytes &) { return encode(HalRecorder::reports()); }
Bytes top_bonded_snapshots(const Bytes &) {
  std::lock_guard<std::mutex> lock(g_snapshot_mu);
  Bytes out;
  for (const BondedSnapshot &s : g_snapshots) {
    // The field order here must match the one TopTable::bonded_snapshots() reads: address, key,
    // then the flag widened to four bytes.
    put_blob(out, s.address);
    put_text(out, s.key_in_file);
    put_u32(out, s.uuids_reported);
  }
  return out;
}

// ---- The "a2dp_sink" table and the recording sink callbacks ----

std::mutex g_a2dp_mu;
std::vector<HalEvent> g_a2dp_events;
// Per sink callback, how many top-table callbacks had come before it.
std::vector<size_t> g_a2dp_top_counts;
Bytes g_a2dp_pcm;
// Atomic because the hook is set from one thread while the media task loads it.
std::atomic<void (*)(const uint8_t *, uint32_t)> g_a2dp_pcm_hook{nullptr};

void a2dp_note(const char *slot, const uint8_t *addr, std::vector<int> values) {
  HalEvent e{slot, addr != nullptr ? std::vector<uint8_t>(addr, addr + BD_ADDR_LEN) : std::vector<uint8_t>{},
             std::move(values)};
  const size_t top_count = HalRecorder::events().size();
  std::lock_guard<std::mutex> lock(g_a2dp_mu);
  g_a2dp_events.push_back(std::move(e));
  g_a2dp_top_counts.push_back(top_count);
}
void a2dp_connection_state(int state, const uint8_t *addr, int reason) {
  a2dp_note("connection_state_cb", addr, {state, reason});
}
void a2dp_audio_state(int state, const uint8_t *addr) { a2dp_note("audio_state_cb", addr, {state}); }
void a2dp_audio_config(const uint8_t *addr, int rate, int channels) {
  a2dp_note("audio_config_cb", addr, {rate, channels});
}
// On the media task.
void a2dp_decoded_data(uint8_t *data, uint32_t len) {
  if (auto hook = g_a2dp_pcm_hook.load(); hook != nullptr) hook(data, len);
  std::lock_guard<std::mutex> lock(g_a2dp_mu);
  g_a2dp_pcm.insert(g_a2dp_pcm.end(), data, data + len);
}
const bt_a2dp_callbacks_t kA2dpRecorder = {sizeof(bt_a2dp_callbacks_t), a2dp_connection_state, a2dp_audio_state,
                                           a2dp_audio_config, a2dp_decoded_data};

const bt_a2dp_interface_t *a2dp_sink() {
  return static_cast<const bt_a2dp_interface_t *>(top()->get_profile_interface("a2dp_sink"));
}

Bytes top_a2dp_init(const Bytes &args) {
  if (args.size() != 1 || a2dp_sink() == nullptr) return status_byte(kBadArguments);
  return status_byte(a2dp_sink()->init(&kA2dpRecorder, args[0]));
}
Bytes top_a2dp_connect(const Bytes &args) {
  BD_ADDR peer;
  if (!peer_of(args, 0, peer)) return status_byte(kBadArguments);
  return status_byte(a2dp_sink()->connect(peer));
}
Bytes top_a2dp_disconnect(const Bytes &args) {
  BD_ADDR peer;
  if (!peer_of(args, 0, peer)) return status_byte(kBadArguments);
  return status_byte(a2dp_sink()->disconnect(peer));
}
Bytes top_a2dp_cleanup(const Bytes &) {
  a2dp_sink()->cleanup();
  return status_byte(0);
}
Bytes top_a2dp_setfocus(const Bytes &args) {
  BD_ADDR peer;
  if (!peer_of(args, 1, peer)) return status_byte(kBadArguments);
  return status_byte(a2dp_sink()->setfocus(peer, args[BD_ADDR_LEN]));
}
Bytes top_a2dp_events(const Bytes &) {
  std::lock_guard<std::mutex> lock(g_a2dp_mu);
  return encode(g_a2dp_events);
}
// args: the index of a sink callback -> the top-table callbacks that came
// before it.
Bytes top_a2dp_top_before(const Bytes &args) {
  if (args.size() != 4) return {};
  const size_t i = static_cast<size_t>(args[0]) << 24 | static_cast<size_t>(args[1]) << 16 |
                   static_cast<size_t>(args[2]) << 8 | args[3];
  size_t count;
  {
    std::lock_guard<std::mutex> lock(g_a2dp_mu);
    if (i >= g_a2dp_top_counts.size()) return {};
    count = g_a2dp_top_counts[i];
  }
  std::vector<HalEvent> top = HalRecorder::events();
  top.resize(std::min(count, top.size()));
  return encode(top);
}
// -> the PCM decoded since the last call, which clears it.
Bytes top_a2dp_pcm(const Bytes &) {
  std::lock_guard<std::mutex> lock(g_a2dp_mu);
  Bytes out;
  out.swap(g_a2dp_pcm);
  return out;
}

// ---- The "avrcp_ctrl" table and the recording controller callbacks ----

std::mutex g_avrcp_mu;
std::vector<HalEvent> g_avrcp_events;

void avrcp_note(const char *slot, const uint8_t *addr, std::vector<int> values) {
  HalEvent e{slot, addr == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(addr, addr + BD_ADDR_LEN),
             std::move(values)};
  std::lock_guard<std::mutex> lock(g_avrcp_mu);
  g_avrcp_events.push_back(std::move(e));
}
// An attribute array as values: count, then per entry id, text length and
// the text's bytes.
std::vector<int> attr_values(int count, const bt_avrcp_attr_text_t *attrs) {
  std::vector<int> v{count};
  for (int i = 0; i < count; ++i) {
    const size_t len = strnlen(reinterpret_cast<const char *>(attrs[i].text), sizeof attrs[i].text);
    v.push_back(static_cast<int>(attrs[i].attr_id));
    v.push_back(static_cast<int>(len));
    v.insert(v.end(), attrs[i].text, attrs[i].text + len);
  }
  return v;
}
// A text as values: its length, then its bytes as received.
void append_text(std::vector<int> &v, const char *text) {
  const size_t len = text == nullptr ? 0 : strnlen(text, BTRC_MAX_ATTR_STR_LEN);
  v.push_back(static_cast<int>(len));
  if (len > 0) v.insert(v.end(), reinterpret_cast<const uint8_t *>(text), reinterpret_cast<const uint8_t *>(text) + len);
}
// An item's UID as values: its eight bytes (none for a null pointer).
void append_uid(std::vector<int> &v, const uint8_t *uid) {
  if (uid != nullptr) v.insert(v.end(), uid, uid + BTRC_UID_SIZE);
}
template <typename T>
std::vector<int> int_values(int count, const T *items) {
  std::vector<int> v{count};
  for (int i = 0; i < count; ++i) v.push_back(static_cast<int>(items[i]));
  return v;
}
const bt_avrcp_ctrl_callbacks_t kAvrcpRecorder = {
    sizeof(bt_avrcp_ctrl_callbacks_t),
    [](const uint8_t *a, int id, int flag, int code) { avrcp_note("passthrough_rsp_cb", a, {id, flag, code}); },
    [](int state, const uint8_t *a, int reason) { avrcp_note("connection_state_cb", a, {state, reason}); },
    [](const uint8_t *a, int features) { avrcp_note("remote_features_cb", a, {features}); },
    [](const uint8_t *a, int count, const uint8_t *caps) { avrcp_note("event_capability", a, int_values(count, caps)); },
    [](const uint8_t *a, int count, const bt_avrcp_attr_text_t *attrs) {
      avrcp_note("element_attr_cb", a, attr_values(count, attrs));
    },
    [](const uint8_t *a, uint32_t len, uint32_t pos, uint8_t status) {
      avrcp_note("play_status_cb", a, {static_cast<int>(len), static_cast<int>(pos), status});
    },
    [](const uint8_t *a) { avrcp_note("set_player_app_value_cb", a, {}); },
    [](const uint8_t *a, const bt_avrcp_app_settings_t *s) {
      std::vector<int> v{s->num_attr};
      for (int i = 0; i < s->num_attr && i < BTRC_MAX_APP_SETTINGS; ++i) {
        v.push_back(s->attr_ids[i]);
        v.push_back(s->attr_values[i]);
      }
      avrcp_note("get_player_app_value_cb", a, v);
    },
    [](const uint8_t *a, int count, const uint32_t *ids) { avrcp_note("list_player_app_attr_cb", a, int_values(count, ids)); },
    [](const uint8_t *a, int attr, int count, const uint8_t *vals) {
      std::vector<int> v = int_values(count, vals);
      v.insert(v.begin(), attr);
      avrcp_note("list_player_app_value_cb", a, v);
    },
    [](const uint8_t *a, int ev, int changed, const bt_avrcp_notif_value_t *value) {
      const auto *b = reinterpret_cast<const uint8_t *>(value);
      std::vector<int> v{ev, changed};
      v.insert(v.end(), b, b + sizeof(bt_avrcp_notif_value_t));
      avrcp_note("notification_cb", a, v);
    },
    [](const uint8_t *a) { avrcp_note("set_addressed_player_cb", a, {}); },
    [](const uint8_t *a, uint16_t uid_counter, uint16_t charset, uint8_t num_items, uint8_t depth, const char *path) {
      std::vector<int> v{uid_counter, charset, num_items, depth};
      append_text(v, path);
      avrcp_note("set_browsed_player_cb", a, v);
    },
    [](const uint8_t *a) { avrcp_note("change_path_cb", a, {}); },
    [](const uint8_t *a, uint16_t uid_counter, uint16_t player_id, uint16_t charset, const char *name,
       uint8_t major_type, uint32_t sub_type, uint8_t play_status) {
      std::vector<int> v{uid_counter, player_id, charset, major_type, static_cast<int>(sub_type), play_status};
      append_text(v, name);
      avrcp_note("get_foledr_item_player_cb", a, v);
    },
    [](const uint8_t *a, uint16_t uid_counter, const uint8_t *uid, uint16_t charset, const char *name,
       uint8_t folder_type, uint8_t playable) {
      std::vector<int> v{uid_counter};
      append_uid(v, uid);
      v.insert(v.end(), {charset, folder_type, playable});
      append_text(v, name);
      avrcp_note("get_foledr_item_foledr_cb", a, v);
    },
    [](const uint8_t *a, uint16_t uid_counter, const uint8_t *uid, uint16_t charset, const char *name,
       uint8_t media_type, uint8_t num_attr, const bt_avrcp_attr_text_t *attrs) {
      std::vector<int> v{uid_counter};
      append_uid(v, uid);
      v.insert(v.end(), {charset, media_type});
      append_text(v, name);
      const std::vector<int> more = attr_values(num_attr, attrs);
      v.insert(v.end(), more.begin(), more.end());
      avrcp_note("get_foledr_item_media_cb", a, v);
    },
    [](const uint8_t *a, uint8_t status, uint16_t n) { avrcp_note("get_foledr_item_end_cb", a, {status, n}); },
    [](const uint8_t *a, const uint8_t *uid, uint8_t num_attr, const bt_avrcp_attr_text_t *attrs) {
      std::vector<int> v;
      append_uid(v, uid);
      const std::vector<int> more = attr_values(num_attr, attrs);
      v.insert(v.end(), more.begin(), more.end());
      avrcp_note("get_item_attr_cb", a, v);
    },
    [](const uint8_t *a) { avrcp_note("play_item_cb", a, {}); },
    [](const uint8_t *a, uint8_t pdu, uint8_t ev, uint8_t status, uint8_t code) {
      avrcp_note("command_error_cb", a, {pdu, ev, status, code});
    },
    [](const uint8_t *a, uint8_t volume) { avrcp_note("volume_change_cb", a, {volume}); },
};

const bt_avrcp_ctrl_interface_t *avrcp_ctrl() {
  return static_cast<const bt_avrcp_ctrl_interface_t *>(top()->get_profile_interface("avrcp_ctrl"));
}

Bytes top_avrcp_init(const Bytes &args) {
  if (args.size() != 1 || avrcp_ctrl() == nullptr) return status_byte(kBadArguments);
  return status_byte(avrcp_ctrl()->init_ctrl(&kAvrcpRecorder, args[0]));
}
Bytes top_avrcp_cleanup(const Bytes &) {
  avrcp_ctrl()->cleanup_ctrl();
  return status_byte(0);
}
uint32_t le_at(const Bytes &args, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(args[at + i]) << (8 * i);
  return v;
}
// kind(1) addr(6) arguments
Bytes top_avrcp_request(const Bytes &args) {
  const bt_avrcp_ctrl_interface_t *t = avrcp_ctrl();
  static constexpr size_t kMore[] = {0, 0, 2, 0, 0, 0, 2, 0, 0, 1, 5, 0, 2};
  if (t == nullptr || args.empty() || args[0] >= std::size(kMore)) return status_byte(kBadArguments);
  const Bytes rest(args.begin() + 1, args.end());
  BD_ADDR peer;
  if (!peer_of(rest, kMore[args[0]], peer)) return status_byte(kBadArguments);
  const size_t at = 1 + BD_ADDR_LEN;
  switch (args[0]) {
    case kAvrcpConnect: return status_byte(t->connect(peer));
    case kAvrcpDisconnect: return status_byte(t->disconnect(peer));
    case kAvrcpPassthrough: return status_byte(t->send_passthrough_cmd(peer, args[at], args[at + 1]));
    case kAvrcpCapabilities: return status_byte(t->send_get_capabilities(peer));
    case kAvrcpElementAttributes: return status_byte(t->send_get_elementattributes_cmd(peer));
    case kAvrcpPlayStatus: return status_byte(t->send_get_pstatus_cmd(peer));
    case kAvrcpSetValue: return status_byte(t->set_player_app_value(peer, args[at], args[at + 1]));
    case kAvrcpGetValue: return status_byte(t->get_player_app_value(peer));
    case kAvrcpListAttributes: return status_byte(t->list_player_app_attr(peer));
    case kAvrcpListValues: return status_byte(t->list_player_app_value(peer, args[at]));
    case kAvrcpRegister: return status_byte(t->register_notification(peer, args[at], le_at(args, at + 1, 4)));
    case kAvrcpUnregister: return status_byte(t->unregister_notification(peer));
    default: return status_byte(t->set_addressed_player(peer, static_cast<uint16_t>(le_at(args, at, 2))));
  }
}
Bytes top_avrcp_events(const Bytes &) {
  std::lock_guard<std::mutex> lock(g_avrcp_mu);
  return encode(g_avrcp_events);
}

}  // namespace

// The new hook applies from the next decoded buffer on, and null turns it off; the PCM is recorded
// either way.
void set_a2dp_pcm_hook(void (*hook)(const uint8_t *pcm, uint32_t len)) { g_a2dp_pcm_hook.store(hook); }

void register_top_table_calls() {
  register_product_call("top_a2dp_init", top_a2dp_init);
  register_product_call("top_a2dp_connect", top_a2dp_connect);
  register_product_call("top_a2dp_disconnect", top_a2dp_disconnect);
  register_product_call("top_a2dp_cleanup", top_a2dp_cleanup);
  register_product_call("top_a2dp_setfocus", top_a2dp_setfocus);
  register_product_call("top_a2dp_events", top_a2dp_events);
  register_product_call("top_a2dp_top_before", top_a2dp_top_before);
  register_product_call("top_a2dp_pcm", top_a2dp_pcm);
  register_product_call("top_avrcp_init", top_avrcp_init);
  register_product_call("top_avrcp_cleanup", top_avrcp_cleanup);
  register_product_call("top_avrcp_request", top_avrcp_request);
  register_product_call("top_avrcp_events", top_avrcp_events);
  HalRecorder::set_event_hook(snapshot_at_bonded);
  register_product_call("top_create_bond", top_create_bond);
  register_product_call("top_remove_bond", top_remove_bond);
  register_product_call("top_pin_reply", top_pin_reply);
  register_product_call("top_ssp_reply", top_ssp_reply);
  register_product_call("top_connection_state", top_connection_state);
  register_product_call("top_adapter_property", top_adapter_property);
  register_product_call("top_set_adapter_property", top_set_adapter_property);
  register_product_call("top_remote_property", top_remote_property);
  register_product_call("top_enable", top_enable);
  register_product_call("top_disable", top_disable);
  register_product_call("top_events", top_events);
  register_product_call("top_reports", top_reports);
  register_product_call("top_bonded_snapshots", top_bonded_snapshots);
}

std::optional<std::string> stored_value(const std::string &root, const std::string &section, const std::string &key,
                                        const std::string &name) {
  tinyxml2::XMLDocument doc;
  // The file is loaded anew on each call, so the result reflects what is on disk now. An
  // unreadable or malformed file looks the same as a missing value.
  if (doc.LoadFile((root + "/etc/zarn/bluetooth/bt_config.xml").c_str()) != tinyxml2::XML_SUCCESS) return std::nullopt;
  // Each level's elements carry their name in the attribute "Tag".
  const auto child = [](const tinyxml2::XMLElement *parent, const std::string &tag) -> const tinyxml2::XMLElement * {
    // A null parent gives null, so the nested lookups below need no check at each level: a missing
    // section ends as a missing value.
    for (const tinyxml2::XMLElement *e = parent ? parent->FirstChildElement() : nullptr; e; e = e->NextSiblingElement())
      if (const char *t = e->Attribute("Tag"); t != nullptr && tag == t) return e;
    return nullptr;
  };
  const tinyxml2::XMLElement *value = child(child(child(doc.RootElement(), section), key), name);
  if (value == nullptr) return std::nullopt;
  // An element without text gives "", which stays distinct from nullopt for an element that is not
  // there.
  return std::string(value->GetText() != nullptr ? value->GetText() : "");
}

std::optional<std::vector<uint8_t>> property_of(const HalPropertiesReport &report, int type) {
  // The first entry of the type wins. A property present with an empty value still counts as
  // found.
  for (const HalProperty &p : report.props)
    if (p.type == type) return p.value;
  return std::nullopt;
}

// ---- The test's side ----

int TopTable::status_of(const std::string &name, const Bytes &args, std::chrono::milliseconds limit) {
  const std::optional<Bytes> r = stack_.call(name, args, nullptr, limit);
  // -1 means no usable answer: the call failed or did not return exactly one byte. It cannot be
  // confused with a status, since those arrive as 0 to 255.
  return r && r->size() == 1 ? (*r)[0] : -1;
}

int TopTable::create_bond(const uint8_t *peer, int transport) {
  Bytes args = addr_bytes(peer);
  args.push_back(static_cast<uint8_t>(transport));
  return status_of("top_create_bond", args);
}

int TopTable::opp_init() { return status_of("opp_init", {}); }
int TopTable::opp_upload(const uint8_t *peer, const std::string &path) {
  Bytes args = addr_bytes(peer);
  // The path needs no length in front, being the last argument: it takes up all the bytes after
  // the address.
  args.insert(args.end(), path.begin(), path.end());
  return status_of("opp_upload", args);
}
int TopTable::opp_confirm(int access, const std::string &path) {
  Bytes args{static_cast<uint8_t>(access)};
  args.insert(args.end(), path.begin(), path.end());
  return status_of("opp_confirm", args);
}
int TopTable::opp_stop_upload() { return status_of("opp_stop_upload", {}); }
int TopTable::opp_stop_download() { return status_of("opp_stop_download", {}); }
int TopTable::opp_cleanup() { return status_of("opp_cleanup", {}); }

namespace {
Bytes peer_and(const uint8_t *peer, std::initializer_list<uint8_t> more, const std::string &tail = {}) {
  Bytes args = addr_bytes(peer);
  args.insert(args.end(), more);
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}
uint8_t lo(int v) { return static_cast<uint8_t>(v); }
uint8_t hi(int v) { return static_cast<uint8_t>(v >> 8); }
}  // namespace

int TopTable::mce_init() { return status_of("mce_init", {}); }
int TopTable::mce_cleanup() { return status_of("mce_cleanup", {}); }
int TopTable::mce_download_all(const uint8_t *peer, int type, int folder, int detail, int max) {
  return status_of("mce_download_all", peer_and(peer, {lo(type), lo(folder), lo(detail), lo(max), hi(max)}));
}
int TopTable::mce_download_one(const uint8_t *peer, const std::string &handle, int type, int folder, int max) {
  return status_of("mce_download_one", peer_and(peer, {lo(type), lo(folder), lo(max), hi(max)}, handle));
}
int TopTable::mce_notification(const uint8_t *peer, int on) {
  return status_of("mce_notification", peer_and(peer, {lo(on)}));
}
int TopTable::mce_send(const uint8_t *peer, const std::string &number, const std::string &text) {
  return status_of("mce_send", peer_and(peer, {lo(static_cast<int>(number.size()))}, number + text));
}
int TopTable::mce_delete(const uint8_t *peer, int folder, const std::string &handle) {
  return status_of("mce_delete", peer_and(peer, {lo(folder)}, handle));
}
int TopTable::mce_read_status(const uint8_t *peer, int folder, int value, const std::string &handle) {
  return status_of("mce_read_status", peer_and(peer, {lo(folder), lo(value)}, handle));
}
int TopTable::mce_interrupt(const uint8_t *peer) { return status_of("mce_interrupt", addr_bytes(peer)); }
int TopTable::mce_disconnect_all(const uint8_t *peer) { return status_of("mce_disconnect_all", addr_bytes(peer)); }
int TopTable::mce_is_notification_req() { return status_of("mce_is_notification_req", {}); }

int TopTable::pbc_init() { return status_of("pbc_init", {}); }
int TopTable::pbc_connect(const uint8_t *peer) { return status_of("pbc_connect", addr_bytes(peer)); }
int TopTable::pbc_disconnect(const uint8_t *peer) { return status_of("pbc_disconnect", addr_bytes(peer)); }
int TopTable::pbc_download(int access, bool photo, const uint8_t *peer, uint16_t max, uint16_t offset) {
  Bytes args{static_cast<uint8_t>(access), static_cast<uint8_t>(photo), static_cast<uint8_t>(max),
             static_cast<uint8_t>(max >> 8), static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)};
  const Bytes a = addr_bytes(peer);
  args.insert(args.end(), a.begin(), a.end());
  return status_of("pbc_download", args);
}
int TopTable::pbc_stop(const uint8_t *peer) { return status_of("pbc_stop", addr_bytes(peer)); }
int TopTable::pbc_total(int access) { return status_of("pbc_total", {static_cast<uint8_t>(access)}); }
int TopTable::pbc_cleanup() { return status_of("pbc_cleanup", {}); }

int TopTable::remove_bond(const uint8_t *peer) { return status_of("top_remove_bond", addr_bytes(peer)); }

int TopTable::pin_reply(const uint8_t *peer, bool accept, uint8_t length, const std::string &pin) {
  Bytes args = addr_bytes(peer);
  args.push_back(accept);
  // The length is sent apart from the text, so the two need not agree.
  args.push_back(length);
  args.insert(args.end(), pin.begin(), pin.end());
  return status_of("top_pin_reply", args);
}

int TopTable::ssp_reply(const uint8_t *peer, int variant, bool accept, uint32_t passkey) {
  Bytes args = addr_bytes(peer);
  args.push_back(static_cast<uint8_t>(variant));
  args.push_back(accept);
  // Must stay the same little-endian layout that top_ssp_reply() puts together by hand.
  put_u32(args, passkey);
  return status_of("top_ssp_reply", args);
}

int TopTable::connection_state(const uint8_t *peer) { return status_of("top_connection_state", addr_bytes(peer)); }

int TopTable::get_adapter_property(int type) {
  // Only the request's status comes back; the single answer byte does not carry the property's
  // value.
  return status_of("top_adapter_property", Bytes{static_cast<uint8_t>(type)});
}

int TopTable::set_adapter_property(int type, const std::vector<uint8_t> &value) {
  Bytes args{static_cast<uint8_t>(type)};
  args.insert(args.end(), value.begin(), value.end());
  return status_of("top_set_adapter_property", args);
}

int TopTable::set_remote_property(const uint8_t *peer, int type, const std::vector<uint8_t> &value) {
  Bytes args = addr_bytes(peer);
  args.push_back(static_cast<uint8_t>(type));
  args.insert(args.end(), value.begin(), value.end());
  return status_of("top_remote_property", args);
}

std::vector<HalEvent> TopTable::events() {
  const std::optional<Bytes> r = stack_.call("top_events");
  // A failed call looks like an empty log, so the polling functions just try again until their
  // limit.
  return r ? decode_events(*r) : std::vector<HalEvent>{};
}

std::vector<HalEvent> TopTable::events_of(const std::string &slot, const uint8_t *peer) {
  std::vector<HalEvent> out;
  for (HalEvent &e : events())
    if (e.slot == slot && e.address == addr_bytes(peer)) out.push_back(std::move(e));
  return out;
}

std::vector<HalPropertiesReport> TopTable::reports() {
  const std::optional<Bytes> r = stack_.call("top_reports");
  return r ? decode_reports(*r) : std::vector<HalPropertiesReport>{};
}

std::vector<BondedSnapshot> TopTable::bonded_snapshots() {
  std::vector<BondedSnapshot> out;
  const std::optional<Bytes> r = stack_.call("top_bonded_snapshots");
  if (!r) return out;
  // The reader keeps a reference to the bytes, so `r` has to outlive the loop.
  for (Reader rd{*r}; !rd.done();) {
    BondedSnapshot s;
    s.address = rd.blob();
    s.key_in_file = rd.text();
    s.uuids_reported = rd.u32() != 0;
    if (!rd.failed) out.push_back(std::move(s));
  }
  return out;
}

std::optional<HalEvent> TopTable::wait_event(const std::string &slot, const uint8_t *peer,
                                             const std::vector<int> &values, std::chrono::milliseconds limit) {
  return wait_event_if(
      slot, peer,
      [&](const HalEvent &e) {
        // Only the leading values are compared: {1} matches an event with {1, 0}, and an empty
        // list matches any event of the slot and peer.
        return e.values.size() >= values.size() && std::equal(values.begin(), values.end(), e.values.begin());
      },
      limit);
}

std::optional<HalEvent> TopTable::wait_event_if(const std::string &slot, const uint8_t *peer,
                                                const std::function<bool(const HalEvent &)> &wanted,
                                                std::chrono::milliseconds limit) {
  // The log is searched before the clock is checked, so even a zero limit looks once. The search
  // covers the whole history and returns the oldest match, so an event from before the wait also
  // satisfies it.
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    for (const HalEvent &e : events_of(slot, peer))
      if (wanted(e)) return e;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

bool TopTable::wait_reports(const std::string &slot, size_t count, std::chrono::milliseconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    size_t n = 0;
    // Counts from the start of the recording, so a caller waiting for a new report must ask for
    // one more than there already are.
    for (const HalPropertiesReport &r : reports()) n += r.slot == slot;
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The limit must stay above the 30 seconds state_change() may wait; otherwise a missing state
// report would show as -1 instead of kNoStateReport.
int TopTable::enable() { return status_of("top_enable", {}, std::chrono::seconds(40)); }
int TopTable::disable() { return status_of("top_disable", {}, std::chrono::seconds(40)); }
int TopTable::a2dp_init(int count) { return status_of("top_a2dp_init", Bytes{static_cast<uint8_t>(count)}); }
int TopTable::a2dp_connect(const uint8_t *peer) { return status_of("top_a2dp_connect", addr_bytes(peer)); }
int TopTable::a2dp_disconnect(const uint8_t *peer) { return status_of("top_a2dp_disconnect", addr_bytes(peer)); }
int TopTable::a2dp_cleanup() { return status_of("top_a2dp_cleanup", {}); }
int TopTable::a2dp_setfocus(const uint8_t *peer, bool on) {
  Bytes args = addr_bytes(peer);
  args.push_back(on);
  return status_of("top_a2dp_setfocus", args);
}

std::vector<HalEvent> TopTable::table_events_of(const std::string &call, const std::string &slot,
                                                const uint8_t *peer) {
  std::vector<HalEvent> out;
  for (HalEvent &e : decode_events(stack_.call(call).value_or(Bytes{})))
    if (e.slot == slot && (peer == nullptr || e.address == std::vector<uint8_t>(peer, peer + BD_ADDR_LEN)))
      out.push_back(std::move(e));
  return out;
}

std::vector<HalEvent> TopTable::a2dp_events_of(const std::string &slot, const uint8_t *peer) {
  return table_events_of("top_a2dp_events", slot, peer);
}

std::vector<HalEvent> TopTable::top_events_before_a2dp(const std::string &slot, const uint8_t *peer,
                                                       const std::vector<int> &values) {
  const std::vector<HalEvent> sink = decode_events(stack_.call("top_a2dp_events").value_or(Bytes{}));
  for (size_t i = 0; i < sink.size(); ++i) {
    if (sink[i].slot != slot || sink[i].address != addr_bytes(peer) || sink[i].values != values) continue;
    const uint32_t n = static_cast<uint32_t>(i);
    const Bytes args{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
    return decode_events(stack_.call("top_a2dp_top_before", args).value_or(Bytes{}));
  }
  return {};
}

bool TopTable::wait_a2dp_event(const std::string &slot, const uint8_t *peer, const std::vector<int> &values,
                               size_t times, std::chrono::milliseconds limit) {
  return wait_table_event("top_a2dp_events", slot, peer, values, times, limit);
}

int TopTable::avrcp_init(int count) { return status_of("top_avrcp_init", Bytes{static_cast<uint8_t>(count)}); }
int TopTable::avrcp_cleanup() { return status_of("top_avrcp_cleanup", {}); }
int TopTable::avrcp_request(int kind, const uint8_t *peer, const Bytes &more) {
  Bytes args{static_cast<uint8_t>(kind)};
  const Bytes a = addr_bytes(peer);
  args.insert(args.end(), a.begin(), a.end());
  args.insert(args.end(), more.begin(), more.end());
  return status_of("top_avrcp_request", args);
}
std::vector<HalEvent> TopTable::avrcp_events_of(const std::string &slot, const uint8_t *peer) {
  return table_events_of("top_avrcp_events", slot, peer);
}
std::vector<HalEvent> TopTable::avrcp_events() {
  return decode_events(stack_.call("top_avrcp_events").value_or(Bytes{}));
}
bool TopTable::wait_avrcp_event(const std::string &slot, const uint8_t *peer, const std::vector<int> &values,
                                size_t times, std::chrono::milliseconds limit) {
  return wait_table_event("top_avrcp_events", slot, peer, values, times, limit);
}

bool TopTable::wait_table_event(const std::string &call, const std::string &slot, const uint8_t *peer,
                                const std::vector<int> &values, size_t times, std::chrono::milliseconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    size_t n = 0;
    for (const HalEvent &e : table_events_of(call, slot, peer)) n += e.values == values;
    if (n >= times) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A failed call gives the same empty result as no PCM decoded since the last call.
Bytes TopTable::a2dp_pcm() { return stack_.call("top_a2dp_pcm", {}, nullptr, std::chrono::seconds(60)).value_or(Bytes{}); }

}  // namespace qxtest
