// The audio gateway HAL: bthfInterface's slots turn the product's call
// state, indicators and answers into gateway results; the gateway's events
// are copied on the stack task, handed to the BTIF task and turned into
// calls of the product's table there. The slots read the per-unit records
// without a lock, so every field of a record is an atomic value; only the
// BTIF task changes a record's connection, and the product's thread its
// call state.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "bt_hf.h"
#include "bt_status.h"
#include "bta_ag_api.h"
#include "bta_api.h"
#include "btif_api.h"
#include "btif_common.h"
#include "btif_dm_profiles.h"
#include "btif_profile_queue.h"
#include "btif_trace.h"
#include "btif_util.h"
#include "qx_log.h"

// These two carry a gateway event from the stack task to the BTIF task. The second finds the
// unit's record by the event's handle, updates it and calls the product, which answers through the
// slots below.
extern "C" void bte_hf_evt(tBTA_AG_EVT event, tBTA_AG *p_data);
extern "C" void btif_hf_upstreams_evt(uint16_t event, char *p_param);

namespace {

// Names this profile in the connect queue. connect and the btif_queue_advance calls must use the
// same value for a turn to end.
constexpr uint16_t kUuidGateway = 0x111F;
constexpr uint16_t kSecMask = 0x36;
constexpr tBTA_SERVICE_MASK kServices = BTA_AG_HSP_SERVICE_MASK | BTA_AG_HFP_SERVICE_MASK;
constexpr tBTA_AG_FEAT kFeatures = BTA_AG_FEAT_3WAY | BTA_AG_FEAT_ECNR | BTA_AG_FEAT_VREC | BTA_AG_FEAT_REJECT |
                                   BTA_AG_FEAT_ECS | BTA_AG_FEAT_EXTERR | BTA_AG_FEAT_BTRH | BTA_AG_FEAT_UNAT;
// Raising this needs another entry in bthf_hf_id and a look at btif_hf_execute_service: it packs
// 16 bits per record into one uintptr_t, so two records already fill a 32-bit one.
constexpr int kMaxRecords = 2;
// Not a gateway event: it goes to btif_in_hf_generic_evt, which rejects any other number, and
// never to btif_hf_upstreams_evt.
constexpr uint16_t kEvtAudioConnecting = 0x8201;  // connect_audio's own hand-over
// Five seconds in nanoseconds. 5,000,000,000 does not fit 32 bits, hence the LL on the first
// factor.
constexpr int64_t kRecentCallEndNs = 5LL * 1000 * 1000 * 1000;
constexpr size_t kMaxAtText = BTA_AG_AT_MAX_LEN;
const char *const kServiceNames[BTA_AG_NUM_IDX] = {"Headset Gateway", "Handsfree Gateway"};
// Each id equals its record's index. The register event brings it back as app_id, which is then
// used directly to index btif_hf_cb.
const uint8_t bthf_hf_id[kMaxRecords] = {0, 1};
const BD_ADDR kAnyAddress = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// One unit's record. The address is packed into one word so that a slot
// reads it whole.
struct btif_hf_cb_t {
  // 0 until the register event delivers the handle; btif_hf_disable_on_stack skips such records.
  std::atomic<uint16_t> handle{0};
  std::atomic<uint64_t> connected_bda{0};
  std::atomic<int> state{BTHF_CONNECTION_STATE_DISCONNECTED};
  // Filled when the service level connection comes up and 0 before that, so voice recognition is
  // answered as unsupported until then.
  std::atomic<uint16_t> peer_feat{0};
  std::atomic<int> num_active{0};
  std::atomic<int> num_held{0};
  std::atomic<int64_t> call_end_timestamp{0};  // the first record's only
  // When the service level connection came up, on the clock of now_ns; 0 means there is none.
  std::atomic<int64_t> connected_timestamp{0};
  std::atomic<int> call_setup_state{BTHF_CALL_STATE_IDLE};
};

btif_hf_cb_t btif_hf_cb[kMaxRecords];
std::atomic<int> btif_max_hf_clients{1};
// The record whose handle goes out as audio_handle with call results, or -1 for none chosen.
// Connection changes, audio opening and a unit's answer or dial command set it; the end of all
// calls clears it.
std::atomic<int> hf_idx{-1};
// Null means not initialized: the slots behind CHECK_BTHF_INIT then answer BTHF_NOT_READY, and
// HAL_CBACK logs instead of calling.
std::atomic<const bt_audio_gateway_callbacks_t *> bt_hf_callbacks{nullptr};

#define BTIF_HF_ASSERT_LINE(text) QX_LOGF(LOG_ERR, "BTIF_HF", "ASSERT: (%d) %s(%d)\n", 0, (text), __LINE__)

// An upward call through the product's table, skipped when the table or
// the slot is missing.
#define HAL_CBACK(slot, ...)                                                  \
  do {                                                                        \
    const bt_audio_gateway_callbacks_t *p_cbacks = bt_hf_callbacks.load();    \
    if (p_cbacks != nullptr && p_cbacks->slot != nullptr) {                   \
      BTIF_TRACE_DEBUG("HAL %s->%s", "bt_hf_callbacks", #slot);               \
      p_cbacks->slot(__VA_ARGS__);                                            \
    } else {                                                                  \
      BTIF_HF_ASSERT_LINE("Callback is NULL");                                \
    }                                                                         \
  } while (0)

// Returns from the function it is used in, so it suits slots with an int result. cleanup returns
// void and makes its own test.
#define CHECK_BTHF_INIT()                                                \
  do {                                                                   \
    if (bt_hf_callbacks.load() == nullptr) {                             \
      BTIF_TRACE_WARNING("BTHF: %s: BTHF not initialized", __func__);    \
      return BTHF_NOT_READY;                                             \
    }                                                                    \
    BTIF_TRACE_EVENT("BTHF: %s", __func__);                              \
  } while (0)

int64_t now_ns() {
  // The monotonic clock is used because the values are compared and subtracted; a change of the
  // wall clock must not reorder links or stretch the call-end window.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The first byte ends up most significant: 01:02:03:04:05:06 becomes 0x010203040506. Needs six
// readable bytes, so callers test for null first.
uint64_t pack(const uint8_t *bda) {
  uint64_t v = 0;
  for (int i = 0; i < BD_ADDR_LEN; ++i) v = v << 8 | bda[i];
  return v;
}

void unpack(uint64_t v, BD_ADDR out) {
  // Runs from the last byte to the first, because pack left the last byte in the low eight bits.
  for (int i = BD_ADDR_LEN - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Put into a record when its link has ended or failed to open, so that a lookup by the old address
// no longer finds it.
const uint64_t kAny = pack(kAnyAddress);

int max_records() {
  // Loaded once so that the test and the result use one value. The bounds keep loops inside
  // btif_hf_cb: 0 gives 1 and 5 gives 2.
  const int n = btif_max_hf_clients.load();
  return n < 1 ? 1 : (n > kMaxRecords ? kMaxRecords : n);
}

bool is_connected_state(int state) {
  // CONNECTING does not count, so a slot cannot send anything to a unit whose link is still being
  // set up.
  return state == BTHF_CONNECTION_STATE_CONNECTED || state == BTHF_CONNECTION_STATE_SLC_CONNECTED;
}

// The record of `bda` (any state), -1 when none.
int btif_hf_idx_by_bdaddr(const uint8_t *bda) {
  // A null address matches no record, which is how slots given one end up returning BTHF_FAIL.
  if (bda == nullptr) return -1;
  const uint64_t want = pack(bda);
  for (int i = 0; i < max_records(); ++i)
    if (btif_hf_cb[i].connected_bda.load() == want) return i;
  return -1;
}

int btif_hf_idx_by_handle(uint16_t handle) {
  for (int i = 0; i < max_records(); ++i)
    if (btif_hf_cb[i].handle.load() == handle) return i;
  return -1;
}

// A connected record (RFCOMM or service level) of `bda`, or of any unit
// for NULL.
bool is_connected(const uint8_t *bda) {
  for (int i = 0; i < max_records(); ++i) {
    if (!is_connected_state(btif_hf_cb[i].state.load())) continue;
    // The null test comes first so that pack is not given a null address.
    if (bda == nullptr || btif_hf_cb[i].connected_bda.load() == pack(bda)) return true;
  }
  return false;
}

// The slots' lookup: the record index, or -1 with the slot's result.
int connected_idx(const char *func, const uint8_t *bda, int *p_result) {
  const int idx = btif_hf_idx_by_bdaddr(bda);
  // A record can still hold an address without a live link, for instance while CONNECTING, so
  // finding the address is not enough.
  if (idx < 0 || !is_connected_state(btif_hf_cb[idx].state.load())) {
    BTIF_TRACE_WARNING("%s: not connected", func);
    *p_result = BTHF_FAIL;
    return -1;
  }
  return idx;
}

// Leaves idx declared for the rest of the calling slot, which is why it has no do-while wrapper.
// It can therefore stand once per scope and not as the single statement of an if.
#define CONNECTED_IDX(bda)                                     \
  int result_of_lookup = BTHF_OK;                              \
  const int idx = connected_idx(__func__, (bda), &result_of_lookup); \
  if (idx < 0) return result_of_lookup

void result(uint16_t handle, tBTA_AG_RES res, const tBTA_AG_RES_DATA *p_data) { BTA_AgResult(handle, res, p_data); }

void send_indicator_update(uint16_t indicator, uint16_t value) {
  tBTA_AG_RES_DATA ag_res{};
  ag_res.ind.id = indicator;
  ag_res.ind.value = value;
  // Addressed to all handles, since call and phone indicators describe the phone and not one
  // unit's link.
  result(BTA_AG_HANDLE_ALL, BTA_AG_IND_RES, &ag_res);
}

void send_at_result(uint8_t ok_flag, uint16_t errcode, int idx) {
  tBTA_AG_RES_DATA ag_res{};
  ag_res.ok_flag = ok_flag;
  // The code accompanies an error alone; with any other flag errcode keeps its zero.
  if (ok_flag == BTA_AG_OK_ERROR) ag_res.errcode = errcode;
  result(btif_hf_cb[idx].handle.load(), BTA_AG_UNAT_RES, &ag_res);
}

// Forgets the calls but keeps the handle, address and timestamps, so it can be used while the
// record stays in service.
void clear_phone_state_multihf(int idx) {
  btif_hf_cb[idx].call_setup_state = BTHF_CALL_STATE_IDLE;
  btif_hf_cb[idx].num_active = 0;
  btif_hf_cb[idx].num_held = 0;
}

// A number in double quotes, "+" put in front for an international one.
void quoted_number(char *buf, size_t size, const char *number, int type) {
  const char *n = number != nullptr ? number : "";
  // The plus is added just once: international 4915 gives "+4915" in quotes, and +4915 gives the
  // same.
  const bool plus = type == BTHF_CALL_ADDRTYPE_INTERNATIONAL && n[0] != '+';
  snprintf(buf, size, plus ? "\"+%s\"" : "\"%s\"", n);
}

// Forgets the handle too, unlike clear_phone_state_multihf, so the record cannot be used until a
// register event has filled it again.
void reset_record(btif_hf_cb_t &cb) {
  cb.handle = 0;
  cb.connected_bda = 0;
  cb.state = BTHF_CONNECTION_STATE_DISCONNECTED;
  cb.peer_feat = 0;
  cb.num_active = 0;
  cb.num_held = 0;
  cb.call_end_timestamp = 0;
  cb.connected_timestamp = 0;
  cb.call_setup_state = BTHF_CALL_STATE_IDLE;
}

/* ---- BTIF task ---- */

void btif_in_hf_generic_evt(uint16_t event, char *p_param) {
  if (event != kEvtAudioConnecting) {
    BTIF_TRACE_ERROR("%s : Unknown event 0x%x", __func__, event);
    return;
  }
  HAL_CBACK(audio_state_cb, BTHF_AUDIO_STATE_CONNECTING, reinterpret_cast<const uint8_t *>(p_param));
}

void on_open(int idx, const tBTA_AG_OPEN &open) {
  btif_hf_cb_t &cb = btif_hf_cb[idx];
  if (open.status != BTA_AG_SUCCESS) {
    // A failed open matters to a record that was waiting for it. In another state the record
    // belongs to some other link, so its state and address stay as they are and nothing is
    // reported.
    if (cb.state.load() != BTHF_CONNECTION_STATE_CONNECTING) {
      char bdstr[BD_ADDR_STR_SIZE];
      BD_ADDR bda;
      unpack(cb.connected_bda.load(), bda);
      BTIF_TRACE_WARNING("%s: AG open failed, but another device connected. status=%d state=%d connected device=%s",
                         __func__, open.status, cb.state.load(), bd2str(bda, bdstr));
      return;
    }
    cb.state = BTHF_CONNECTION_STATE_DISCONNECTED;
  } else {
    // Taken from the event because a unit may have connected on its own, in which case connect_int
    // never stored an address.
    cb.connected_bda = pack(open.bd_addr);
    cb.peer_feat = 0;
    clear_phone_state_multihf(idx);
    // Stored last, so that a slot on the product's thread that sees CONNECTED also finds the new
    // address and cleared call counts.
    cb.state = BTHF_CONNECTION_STATE_CONNECTED;
  }
  HAL_CBACK(connection_state_cb, cb.state.load(), open.bd_addr);
  if (cb.state.load() == BTHF_CONNECTION_STATE_DISCONNECTED) cb.connected_bda = kAny;
  // A failure ends the queue's turn here. After a success the turn goes on until the service level
  // connection is up or the link closes.
  if (open.status != BTA_AG_SUCCESS) btif_queue_advance(open.bd_addr, kUuidGateway);
}

// The ATA and dial rule: the record a command came from takes the call
// results unless a call is already up.
void take_hf_idx(int idx, const char *what) {
  // Looking at the first record is enough, because phone_state_change writes the same counts into
  // every record.
  if (btif_hf_cb[0].num_active.load() != 0 || btif_hf_cb[0].num_held.load() != 0) {
    BTIF_TRACE_EVENT("Donot set hf_idx for %s since already in a call", what);
    return;
  }
  hf_idx = idx;
}

}  // namespace

// Returns the service level connection with the largest timestamp, or -1 when there is none. With
// times 100 and 250 in records 0 and 1 the result is 1. A link that is up at RFCOMM level alone is
// passed over.
extern "C" int btif_hf_latest_connected_idx(void) {
  int latest = -1;
  int64_t latest_time = 0;
  for (int i = 0; i < max_records(); ++i) {
    const int64_t t = btif_hf_cb[i].connected_timestamp.load();
    if (btif_hf_cb[i].state.load() == BTHF_CONNECTION_STATE_SLC_CONNECTED && t != 0 &&
        (latest < 0 || t > latest_time)) {
      latest = i;
      latest_time = t;
    }
  }
  return latest;
}

// True for five seconds after the last call ended: 3 s later it is true, 6 s later false. The
// expired time is then zeroed, so further queries return at the first test until another call
// ends.
extern "C" bool btif_hf_call_terminated_recently(void) {
  const int64_t ended = btif_hf_cb[0].call_end_timestamp.load();
  if (ended == 0) return false;
  if (now_ns() - ended < kRecentCallEndNs) return true;
  btif_hf_cb[0].call_end_timestamp = 0;
  return false;
}

extern "C" void btif_hf_upstreams_evt(uint16_t event, char *p_param) {
  auto *p_data = reinterpret_cast<tBTA_AG *>(p_param);
  BTIF_TRACE_DEBUG("%s: event=%s", __func__, dump_hf_event(event));
  // These events need no record, so they leave before the null test that would log them as
  // unhandled.
  switch (event) {
    case BTA_AG_ENABLE_EVT:
    case BTA_AG_DISABLE_EVT:
    case BTA_AG_AT_CBC_EVT:
      return;
    default:
      break;
  }
  if (p_data == nullptr) {
    BTIF_TRACE_WARNING("%s: Unhandled event: %d", __func__, event);
    return;
  }
  // Has to be handled before the lookup by handle, because this event is what gives the record its
  // handle. app_id is checked against the array size before it is used as an index.
  if (event == BTA_AG_REGISTER_EVT) {
    const uint8_t app = p_data->reg.hdr.app_id;
    if (app < kMaxRecords && p_data->reg.status == BTA_SUCCESS) btif_hf_cb[app].handle = p_data->reg.hdr.handle;
    return;
  }
  const int idx = btif_hf_idx_by_handle(p_data->hdr.handle);
  if (idx < 0) {
    BTIF_TRACE_ERROR("%s: no record for handle %d", __func__, p_data->hdr.handle);
    return;
  }
  btif_hf_cb_t &cb = btif_hf_cb[idx];
  BD_ADDR bda;
  // Taken out up front because the close case overwrites the record's address and still needs the
  // old one to advance the queue.
  unpack(cb.connected_bda.load(), bda);
  switch (event) {
    case BTA_AG_OPEN_EVT:
      on_open(idx, p_data->open);
      break;
    case BTA_AG_CLOSE_EVT:
      // Timestamp and state are cleared before btif_hf_latest_connected_idx runs below, or the
      // closing link could be chosen again.
      cb.connected_timestamp = 0;
      cb.state = BTHF_CONNECTION_STATE_DISCONNECTED;
      BTIF_TRACE_DEBUG("%s: BTA_AG_CLOSE_EVT,idx = %d, btif_hf_cb.handle = %d", __func__, idx, cb.handle.load());
      HAL_CBACK(connection_state_cb, BTHF_CONNECTION_STATE_DISCONNECTED, bda);
      cb.connected_bda = kAny;
      cb.peer_feat = 0;
      clear_phone_state_multihf(idx);
      hf_idx = btif_hf_latest_connected_idx();
      // Ends the turn of a connect whose link opened but closed before its service level
      // connection came up.
      btif_queue_advance(bda, kUuidGateway);
      break;
    case BTA_AG_CONN_EVT:
      // Timestamp and state have to be in place before the next choice of hf_idx, which looks at
      // both; the link just completed then counts as the latest.
      cb.connected_timestamp = now_ns();
      cb.peer_feat = p_data->conn.peer_feat;
      cb.state = BTHF_CONNECTION_STATE_SLC_CONNECTED;
      hf_idx = btif_hf_latest_connected_idx();
      HAL_CBACK(connection_state_cb, BTHF_CONNECTION_STATE_SLC_CONNECTED, bda);
      btif_queue_advance(bda, kUuidGateway);
      break;
    case BTA_AG_AUDIO_OPEN_EVT:
      // The unit that has the audio takes the call results even during a call, unlike take_hf_idx,
      // which leaves the choice alone then.
      hf_idx = idx;
      HAL_CBACK(audio_state_cb, BTHF_AUDIO_STATE_CONNECTED, bda);
      break;
    case BTA_AG_AUDIO_CLOSE_EVT:
      HAL_CBACK(audio_state_cb, BTHF_AUDIO_STATE_DISCONNECTED, bda);
      break;
    case BTA_AG_SPK_EVT:
    case BTA_AG_MIC_EVT:
      HAL_CBACK(volume_cmd_cb, event == BTA_AG_SPK_EVT ? BTHF_VOLUME_TYPE_SPK : BTHF_VOLUME_TYPE_MIC,
                p_data->val.num, bda);
      break;
    case BTA_AG_AT_CKPD_EVT:
      HAL_CBACK(key_pressed_cmd_cb, bda);
      break;
    case BTA_AG_AT_A_EVT:
      take_hf_idx(idx, "ATA");
      HAL_CBACK(answer_call_cmd_cb, bda);
      break;
    case BTA_AG_AT_D_EVT:
    case BTA_AG_AT_BLDN_EVT: {
      take_hf_idx(idx, "BLDN/D");
      // The product gets the number: the ";" that makes "ATD" a voice
      // call is not part of it.
      char number[BTA_AG_AT_MAX_LEN + 1] = "";
      if (event == BTA_AG_AT_D_EVT) {
        snprintf(number, sizeof number, "%s", p_data->val.str);
        const size_t len = strlen(number);
        // Removes one trailing semicolon: "5551234;" becomes "5551234". A number without one is
        // passed on unchanged.
        if (len > 0 && number[len - 1] == ';') number[len - 1] = '\0';
      }
      // A null number marks a redial, where the unit names no number and the product has to supply
      // the last one.
      HAL_CBACK(dial_call_cmd_cb, event == BTA_AG_AT_D_EVT ? number : nullptr, bda);
      break;
    }
    case BTA_AG_AT_CHLD_EVT:
      // atoi stops at the first character that is not a digit, so "2" gives 2 and a call index
      // behind the operation stays part of the number: "21" gives 21.
      HAL_CBACK(chld_cmd_cb, atoi(p_data->val.str), bda);
      break;
    case BTA_AG_AT_CHUP_EVT:
      HAL_CBACK(hangup_call_cmd_cb, bda);
      break;
    case BTA_AG_AT_CIND_EVT:
      HAL_CBACK(cind_cmd_cb, bda);
      break;
    case BTA_AG_AT_VTS_EVT:
      HAL_CBACK(dtmf_cmd_cb, p_data->val.str[0], bda);
      break;
    case BTA_AG_AT_BINP_EVT:
    case BTA_AG_AT_BTRH_EVT:
      // Answered at once with an error, without asking the product, since its table is not called
      // for these commands.
      send_at_result(BTA_AG_OK_ERROR, BTA_AG_ERR_OP_NOT_SUPPORTED, idx);
      break;
    case BTA_AG_AT_BVRA_EVT:
      HAL_CBACK(vr_cmd_cb, p_data->val.num == 1 ? BTHF_VR_STATE_STARTED : BTHF_VR_STATE_STOPPED, bda);
      break;
    case BTA_AG_AT_NREC_EVT:
      HAL_CBACK(nrec_cmd_cb, p_data->val.num == 1 ? BTHF_NREC_START : BTHF_NREC_STOP, bda);
      break;
    case BTA_AG_AT_CNUM_EVT:
      HAL_CBACK(cnum_cmd_cb, bda);
      break;
    case BTA_AG_AT_CLCC_EVT:
      HAL_CBACK(clcc_cmd_cb, bda);
      break;
    case BTA_AG_AT_COPS_EVT:
      HAL_CBACK(cops_cmd_cb, bda);
      break;
    case BTA_AG_AT_UNAT_EVT:
      // The product gets the raw text and is expected to answer the unit through
      // formatted_at_response and at_response.
      HAL_CBACK(unknown_at_cmd_cb, p_data->val.str, bda);
      break;
    case BTA_AG_AT_BAC_EVT:
      BTIF_TRACE_DEBUG("AG Bitmap of peer-codecs %d", p_data->val.num);
      break;
    case BTA_AG_AT_BCS_EVT:
      BTIF_TRACE_DEBUG("AG final seleded codec is %d 1=CVSD 2=MSBC", p_data->val.num);
      // Codec 2 is reported as wideband and any other number as not wideband.
      HAL_CBACK(wbs_cb, p_data->val.num == 2 ? BTHF_WBS_YES : BTHF_WBS_NO, bda);
      break;
    default:
      BTIF_TRACE_WARNING("%s: Unhandled event: %d", __func__, event);
      break;
  }
}

// The gateway's event callback, on the stack task: the event's record is
// copied at its own size (none without data) for the BTIF task.
extern "C" void bte_hf_evt(tBTA_AG_EVT event, tBTA_AG *p_data) {
  int param_len = 0;
  switch (event) {
    case BTA_AG_REGISTER_EVT:
      param_len = sizeof(tBTA_AG_REGISTER);
      break;
    case BTA_AG_OPEN_EVT:
      param_len = sizeof(tBTA_AG_OPEN);
      break;
    case BTA_AG_CONN_EVT:
      param_len = sizeof(tBTA_AG_CONN);
      break;
    case BTA_AG_CLOSE_EVT:
      param_len = sizeof(tBTA_AG_CLOSE);
      break;
    case BTA_AG_AUDIO_OPEN_EVT:
    case BTA_AG_AUDIO_CLOSE_EVT:
      param_len = sizeof(tBTA_AG_HDR);
      break;
    default:
      // The remaining events share the tBTA_AG_VAL record, which holds either a number or a text.
      if (p_data != nullptr) param_len = sizeof(tBTA_AG_VAL);
      break;
  }
  // The cases above choose a size without looking at the pointer; this keeps the hand-over from
  // reading through null.
  if (p_data == nullptr) param_len = 0;
  const int status = btif_transfer_context(btif_hf_upstreams_evt, event, reinterpret_cast<char *>(p_data),
                                           param_len, nullptr);
  if (status != BT_STATUS_SUCCESS) BTIF_HF_ASSERT_LINE("context transfer failed");
}

namespace {

/* ---- Stack task: the gateway's enable and disable ---- */

void btif_hf_enable_on_stack(void * /*p_param*/) {
  // The gateway is enabled before anything is registered with it. Each registration is answered by
  // a register event through bte_hf_evt, and a record has no usable handle before that.
  BTA_AgEnable(BTA_AG_PARSE, bte_hf_evt);
  for (int i = 0; i < max_records(); ++i)
    BTA_AgRegister(kServices, kSecMask, kFeatures, kServiceNames, bthf_hf_id[i]);
}

// The records' handles travel in the parameter itself, 16 bits each.
void btif_hf_disable_on_stack(void *p_param) {
  const auto handles = reinterpret_cast<uintptr_t>(p_param);
  // Covers the full array instead of max_records(), as unused positions hold 0 and are skipped. A
  // parameter of 0x00020001 closes handle 1 and then handle 2.
  for (int i = 0; i < kMaxRecords; ++i) {
    const auto handle = static_cast<uint16_t>(handles >> (16 * i));
    if (handle != 0) BTA_AgDeregister(handle);
  }
  BTA_AgDisable();
}

/* ---- The product's thread ---- */

int connect_int(BD_ADDR bd_addr, uint16_t /*uuid*/, bool skip) {
  // With skip set nothing is opened and no record is touched; the product is told DISCONNECTED so
  // that its request is answered.
  if (skip) {
    HAL_CBACK(connection_state_cb, BTHF_CONNECTION_STATE_DISCONNECTED, bd_addr);
    return BTHF_OK;
  }
  // A refused request opens nothing that would end its turn in the
  // connect queue, so the queue moves on at once.
  if (is_connected(bd_addr)) {
    BTIF_TRACE_WARNING("%s: already connected", __func__);
    btif_queue_advance(bd_addr, kUuidGateway);
    return BTHF_BUSY;
  }
  int idx = -1;
  // The idx < 0 condition stops the search at the first record without a live link.
  for (int i = 0; i < max_records() && idx < 0; ++i)
    if (!is_connected_state(btif_hf_cb[i].state.load())) idx = i;
  if (idx < 0) {
    BTIF_TRACE_ERROR("%s: no free record", __func__);
    btif_queue_advance(bd_addr, kUuidGateway);
    return BTHF_BUSY;
  }
  // Stored before BTA_AgOpen, because on_open ignores a failed open unless it finds the record
  // CONNECTING. Set later, a quick failure would go unreported and leave the queue's turn open.
  btif_hf_cb[idx].state = BTHF_CONNECTION_STATE_CONNECTING;
  btif_hf_cb[idx].connected_bda = pack(bd_addr);
  BTA_AgOpen(btif_hf_cb[idx].handle.load(), bd_addr, kSecMask, kServices);
  return BTHF_OK;
}

int init(const bt_audio_gateway_callbacks_t *callbacks, int max_hf_clients) {
  int count = max_hf_clients;
  // Too many peers are cut to the records there are and too few raised to one: 5 becomes 2, and 0
  // becomes 1.
  if (count > kMaxRecords) {
    BTIF_TRACE_WARNING("%s: %d peers asked for, %d records", __func__, count, kMaxRecords);
    count = kMaxRecords;
  }
  if (count < 1) count = 1;
  bt_hf_callbacks = callbacks;
  // Also resets records beyond the count, so nothing of an earlier session is left in them.
  for (auto &cb : btif_hf_cb) reset_record(cb);
  hf_idx = -1;
  // Must be stored before the service is enabled, since the enable registers as many records as
  // max_records() returns.
  btif_max_hf_clients = count;
  BTIF_TRACE_DEBUG("btif_max_hf_clients = %d", count);
  btif_enable_service(BTA_HFP_SERVICE_ID);
  return BTHF_OK;
}

int connect(const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  // Returns the queue's result; connect_int does the work when the turn comes, and the product
  // learns of the link through connection_state_cb.
  return btif_queue_connect(kUuidGateway, bd_addr, connect_int);
}

int disconnect(const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  CONNECTED_IDX(bd_addr);
  // Just a request: the record keeps its state until the close event arrives.
  BTA_AgClose(btif_hf_cb[idx].handle.load());
  return BTHF_OK;
}

int connect_audio(const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  CONNECTED_IDX(bd_addr);
  BTA_AgAudioOpen(btif_hf_cb[idx].handle.load());
  BD_ADDR bda;
  unpack(btif_hf_cb[idx].connected_bda.load(), bda);
  // Hands the CONNECTING report to the BTIF task, so the product is called there like for other
  // events and not from inside its own call. The address is passed with its length because bda is
  // a local.
  btif_transfer_context(btif_in_hf_generic_evt, kEvtAudioConnecting, reinterpret_cast<char *>(bda), BD_ADDR_LEN,
                        nullptr);
  return BTHF_OK;
}

int disconnect_audio(const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  CONNECTED_IDX(bd_addr);
  BTA_AgAudioClose(btif_hf_cb[idx].handle.load());
  return BTHF_OK;
}

int voice_recognition(const char *func, const uint8_t *bd_addr, uint8_t state) {
  // Does not use CONNECTED_IDX because its answers differ: an unknown address is BTHF_FAIL, while
  // a known record without a live link is BTHF_NOT_READY.
  const int idx = btif_hf_idx_by_bdaddr(bd_addr);
  if (idx < 0) return BTHF_FAIL;
  if (!is_connected_state(btif_hf_cb[idx].state.load())) {
    BTIF_TRACE_WARNING("%s: not connected", func);
    return BTHF_NOT_READY;
  }
  // The unit must have announced voice recognition; before the service level connection peer_feat
  // is 0 and the request ends here.
  if ((btif_hf_cb[idx].peer_feat.load() & BTA_AG_PEER_FEAT_VREC) == 0) return BTHF_UNSUPPORTED;
  tBTA_AG_RES_DATA ag_res{};
  ag_res.state = state;
  result(btif_hf_cb[idx].handle.load(), BTA_AG_BVRA_RES, &ag_res);
  return BTHF_OK;
}

int start_voice_recognition(const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  return voice_recognition(__func__, bd_addr, 1);
}

int stop_voice_recognition(const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  return voice_recognition(__func__, bd_addr, 0);
}

int volume_control(int type, int volume, const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  CONNECTED_IDX(bd_addr);
  tBTA_AG_RES_DATA ag_res{};
  ag_res.num = static_cast<uint16_t>(volume);
  // Any type other than the speaker is sent as microphone volume.
  result(btif_hf_cb[idx].handle.load(), type == BTHF_VOLUME_TYPE_SPK ? BTA_AG_SPK_RES : BTA_AG_MIC_RES, &ag_res);
  return BTHF_OK;
}

int device_status_notification(int ntk_state, int svc_type, int signal, int batt_chg) {
  CHECK_BTHF_INIT();
  // With no unit connected there is nobody to tell, and the call still succeeds.
  if (is_connected(nullptr)) {
    send_indicator_update(BTA_AG_IND_SERVICE, ntk_state == BTHF_NETWORK_STATE_AVAILABLE ? 1 : 0);
    // Roaming is a yes or no to the unit, so any nonzero service type is sent as 1.
    send_indicator_update(BTA_AG_IND_ROAM, svc_type != 0 ? 1 : 0);
    send_indicator_update(BTA_AG_IND_SIGNAL, static_cast<uint16_t>(signal));
    send_indicator_update(BTA_AG_IND_BATTCHG, static_cast<uint16_t>(batt_chg));
  }
  return BTHF_OK;
}

int cops_response(const char *cops, const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  CONNECTED_IDX(bd_addr);
  tBTA_AG_RES_DATA ag_res{};
  // The operator name is quoted behind two fixed fields, as in 0,0,"Name"; a null name leaves the
  // quotes empty, and a long one is cut at the buffer's end.
  snprintf(ag_res.str, sizeof ag_res.str, "0,0,\"%s\"", cops != nullptr ? cops : "");
  ag_res.ok_flag = BTA_AG_OK_DONE;
  result(btif_hf_cb[idx].handle.load(), BTA_AG_COPS_RES, &ag_res);
  return BTHF_OK;
}

}  // namespace

// The indicator answer's seven values in the gateway's order: call, call
// setup, service, signal, roaming, battery, call held.
extern "C" void btif_hf_cind_text(char *buf, size_t size, int svc, int num_active, int num_held,
                                  int call_setup_state, int signal, int roam, int batt_chg) {
  // Stays 0 for IDLE and for any state that is not part of a call setup.
  int setup = 0;
  switch (call_setup_state) {
    case BTHF_CALL_STATE_INCOMING:
      setup = 1;
      break;
    case BTHF_CALL_STATE_DIALING:
      setup = 2;
      break;
    case BTHF_CALL_STATE_ALERTING:
      setup = 3;
      break;
    default:
      break;
  }
  // 0 is no held call, 1 a held call beside an active one, 2 held calls alone. With service 1, one
  // active and one held call, no setup, signal 4, no roaming and battery 5, the text is
  // "1,0,1,4,0,5,1".
  const int held = num_held == 0 ? 0 : (num_active != 0 ? 1 : 2);
  snprintf(buf, size, "%d,%d,%d,%d,%d,%d,%d", (num_active + num_held) > 0 ? 1 : 0, setup, svc, signal, roam,
           batt_chg, held);
}

// One call's line of the call list; index 0 is the list's end and has none.
extern "C" void btif_hf_clcc_text(char *buf, size_t size, int index, int dir, int state, int mode, int mpty,
                                  const char *number, int type) {
  int n = snprintf(buf, size, "%d,%d,%d,%d,%d", index, dir, state, mode, mpty);
  // Without a number the five fields stand alone. The size test also protects the append: once the
  // text was cut, n is not less than size, and size - n would be 0 or wrap round.
  if (number == nullptr || number[0] == '\0' || n < 0 || static_cast<size_t>(n) >= size) return;
  const bool plus = type == BTHF_CALL_ADDRTYPE_INTERNATIONAL && number[0] != '+';
  // Writes over the terminator of the first part. Index 1, zeros, number 5551234 and type 129 give
  // 1,0,0,0,0,"5551234",129.
  snprintf(buf + n, size - static_cast<size_t>(n), plus ? ",\"+%s\",%d" : ",\"%s\",%d", number, type);
}

namespace {

int cind_response(int svc, int num_active, int num_held, int call_setup_state, int signal, int roam, int batt_chg,
                  const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  CONNECTED_IDX(bd_addr);
  tBTA_AG_RES_DATA ag_res{};
  // Built from the product's arguments alone; the counts stored by phone_state_change are neither
  // read nor changed.
  btif_hf_cind_text(ag_res.str, sizeof ag_res.str, svc, num_active, num_held, call_setup_state, signal, roam,
                    batt_chg);
  result(btif_hf_cb[idx].handle.load(), BTA_AG_CIND_RES, &ag_res);
  return BTHF_OK;
}

int formatted_at_response(const char *rsp, const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  CONNECTED_IDX(bd_addr);
  tBTA_AG_RES_DATA ag_res{};
  // A null text leaves the empty string of the zeroed structure; a longer one than kMaxAtText
  // characters is cut.
  if (rsp != nullptr) snprintf(ag_res.str, kMaxAtText + 1, "%s", rsp);
  result(btif_hf_cb[idx].handle.load(), BTA_AG_UNAT_RES, &ag_res);
  return BTHF_OK;
}

int at_response(int response_code, int error_code, const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  CONNECTED_IDX(bd_addr);
  // Every code except BTHF_AT_RESPONSE_OK becomes an error, and error_code has an effect in that
  // case alone.
  send_at_result(response_code == BTHF_AT_RESPONSE_OK ? BTA_AG_OK_DONE : BTA_AG_OK_ERROR,
                 static_cast<uint16_t>(error_code), idx);
  return BTHF_OK;
}

int clcc_response(int index, int dir, int state, int mode, int mpty, const char *number, int type,
                  const uint8_t *bd_addr) {
  CHECK_BTHF_INIT();
  CONNECTED_IDX(bd_addr);
  tBTA_AG_RES_DATA ag_res{};
  // The product sends one call per index and closes with index 0: two calls take indexes 1, 2 and
  // then 0, which carries the final OK and no text.
  if (index == 0) {
    ag_res.ok_flag = BTA_AG_OK_DONE;
  } else {
    BTIF_TRACE_EVENT("clcc_response: [%d] dir %d state %d mode %d number = %s type = %d", index, dir, state, mode,
                     number != nullptr ? number : "", type);
    btif_hf_clcc_text(ag_res.str, sizeof ag_res.str, index, dir, state, mode, mpty, number, type);
  }
  result(btif_hf_cb[idx].handle.load(), BTA_AG_CLCC_RES, &ag_res);
  return BTHF_OK;
}

// The new call state against the one stored: the results it takes, sent
// to every link, then the new state stored in every record.
int phone_state_change(int num_active, int num_held, int call_setup_state, const char *number, int type) {
  CHECK_BTHF_INIT();
  int idx = hf_idx.load();
  // hf_idx is -1 after init and after each end of all calls, so a new call usually starts on the
  // link connected last.
  if (idx < 0 || idx >= max_records()) idx = btif_hf_latest_connected_idx();
  if (idx < 0) {
    BTIF_TRACE_WARNING("BTHF: %s: No SLC connection up", "btif_hf_check_if_slc_connected");
    return BTHF_NOT_READY;
  }
  btif_hf_cb_t &cb = btif_hf_cb[idx];
  // The old values decide which results are sent, so they are read before the loop at the end
  // overwrites them.
  const int old_active = cb.num_active.load();
  const int old_held = cb.num_held.load();
  const int old_setup = cb.call_setup_state.load();
  const uint16_t audio_handle = cb.handle.load();
  tBTA_AG_RES_DATA ag_res{};

  if (num_active == 0 && num_held == 0 && call_setup_state == BTHF_CALL_STATE_IDLE) {
    BTIF_TRACE_DEBUG("%s: Phone on hook", __func__);
    // The time is taken when there was a call or a setup to end, so repeated idle reports do not
    // restart the five-second window of btif_hf_call_terminated_recently.
    if (old_setup != BTHF_CALL_STATE_IDLE || old_active != 0 || old_held != 0) {
      BTIF_TRACE_DEBUG("%s: Record call termination timestamp", __func__);
      btif_hf_cb[0].call_end_timestamp = now_ns();
    }
    result(BTA_AG_HANDLE_ALL, BTA_AG_END_CALL_RES, nullptr);
    // Releases the choice of link, so the next call picks its own.
    hf_idx = -1;
    if (old_held != 0) send_indicator_update(BTA_AG_IND_CALLHELD, 0);
  } else {
    // A call that goes from nothing straight to active, 0/0 idle to 1/0 idle, had no setup step to
    // announce it. It is sent as a connected outgoing call, so the units still get a result with
    // the audio handle.
    if (num_active == 1 && old_active == 0 && old_held == 0 && old_setup == BTHF_CALL_STATE_IDLE) {
      BTIF_TRACE_DEBUG("%s: Active call notification received without call setup update", __func__);
      ag_res.audio_handle = audio_handle;
      result(BTA_AG_HANDLE_ALL, BTA_AG_OUT_CALL_CONN_RES, &ag_res);
      // Cleared so that the handle does not slip into a result sent further down.
      ag_res = tBTA_AG_RES_DATA{};
    }
    if (call_setup_state != old_setup) {
      BTIF_TRACE_DEBUG("%s: Call setup states changed. old: %s new: %s", __func__, dump_hf_call_state(old_setup),
                       dump_hf_call_state(call_setup_state));
      tBTA_AG_RES res = 0;
      bool send = true;
      switch (call_setup_state) {
        case BTHF_CALL_STATE_DIALING:
          res = BTA_AG_OUT_CALL_ORIG_RES;
          ag_res.audio_handle = audio_handle;
          break;
        case BTHF_CALL_STATE_ALERTING:
          res = BTA_AG_OUT_CALL_ALERT_RES;
          // Coming from DIALING, the handle already went out with that state; it is added here
          // when the dialing step was left out.
          if (old_setup == BTHF_CALL_STATE_IDLE) ag_res.audio_handle = audio_handle;
          break;
        case BTHF_CALL_STATE_INCOMING: {
          char quoted[BTA_AG_AT_MAX_LEN + 1];
          quoted_number(quoted, sizeof quoted, number, type);
          // With a call already up the new one is call waiting, and its text carries the type
          // behind the number, as in "5551234",129. A first call sends the quoted number alone.
          if (num_active != 0 || num_held != 0) {
            res = BTA_AG_CALL_WAIT_RES;
            snprintf(ag_res.str, sizeof ag_res.str, "%.500s,%d", quoted, type);
          } else {
            res = BTA_AG_IN_CALL_RES;
            snprintf(ag_res.str, sizeof ag_res.str, "%s", quoted);
          }
          break;
        }
        case BTHF_CALL_STATE_IDLE:
          // The setup is over, and the counts tell how. From one active call with another
          // incoming, one more active call means answered, one more held means put on hold, and
          // unchanged counts mean the caller was turned away or gave up.
          if (old_setup == BTHF_CALL_STATE_INCOMING) {
            if (num_active > old_active) {
              res = BTA_AG_IN_CALL_CONN_RES;
              ag_res.audio_handle = audio_handle;
            } else if (num_held > old_held) {
              res = BTA_AG_IN_CALL_HELD_RES;
            } else {
              res = BTA_AG_CALL_CANCEL_RES;
            }
          } else if (old_setup == BTHF_CALL_STATE_DIALING || old_setup == BTHF_CALL_STATE_ALERTING) {
            // An outgoing call either connected, which raises the active count, or was given up.
            if (num_active > old_active) {
              res = BTA_AG_OUT_CALL_CONN_RES;
              ag_res.audio_handle = audio_handle;
            } else {
              res = BTA_AG_CALL_CANCEL_RES;
            }
          } else {
            BTIF_TRACE_ERROR("%s: Incorrect Call setup state transition", __func__);
            send = false;
          }
          break;
        default:
          BTIF_TRACE_ERROR("%s: Incorrect new ringing call state", __func__);
          send = false;
          break;
      }
      BTIF_TRACE_DEBUG("%s: Call setup state changed. res=%d, audio_handle=%d", __func__, res, ag_res.audio_handle);
      if (send) result(BTA_AG_HANDLE_ALL, res, &ag_res);
      // Needed when the held count does not change: dialing a second call beside a held one goes
      // from 0/1 to 1/1, so the held indicator has to move from 2 to 1, yet the comparison of held
      // counts below sees no difference.
      if (call_setup_state == BTHF_CALL_STATE_IDLE && num_active != 0 && num_held != 0)
        send_indicator_update(BTA_AG_IND_CALLHELD, 1);
    }
    // The sum is compared, so putting the one call on hold, 1/0 to 0/1, sends no call indicator;
    // the call still exists.
    if (num_active + num_held != old_active + old_held) {
      BTIF_TRACE_DEBUG("%s: Active call states changed. old: %d new: %d", __func__, old_active, num_active);
      send_indicator_update(BTA_AG_IND_CALL, (num_active + num_held) > 0 ? 1 : 0);
    }
    if (num_held != old_held) {
      BTIF_TRACE_DEBUG("%s: Held call states changed. old: %d new: %d", __func__, old_held, num_held);
      send_indicator_update(BTA_AG_IND_CALLHELD, num_held == 0 ? 0 : (num_active != 0 ? 1 : 2));
    }
    // A swap of the active and the held call leaves all counts alike, so a repeated state with
    // both present is taken as one and the held indicator is sent again.
    if (call_setup_state == old_setup && num_active == old_active && num_held == old_held && num_active != 0 &&
        num_held != 0) {
      BTIF_TRACE_DEBUG("%s: Calls swapped", __func__);
      send_indicator_update(BTA_AG_IND_CALLHELD, 1);
    }
  }
  // Written to every record, connected or not, because the next change may be judged against a
  // different record and take_hf_idx looks at the first.
  for (auto &rec : btif_hf_cb) {
    rec.num_active = num_active;
    rec.num_held = num_held;
    rec.call_setup_state = call_setup_state;
  }
  return BTHF_OK;
}

void cleanup() {
  BTIF_TRACE_EVENT("%s", __func__);
  if (bt_hf_callbacks.load() == nullptr) return;
  btif_disable_service(BTA_HFP_SERVICE_ID);
  // Dropped without waiting for the disable to finish, so events that still arrive find no table
  // and are logged instead of reported.
  bt_hf_callbacks = nullptr;
}

int configure_wbs(const uint8_t *bd_addr, int config) {
  CHECK_BTHF_INIT();
  const int idx = btif_hf_idx_by_bdaddr(bd_addr);
  if (idx < 0) {
    BTIF_TRACE_ERROR("%s: no record for the address", __func__);
    return BTHF_OK;
  }
  // A value that is neither of the two known settings is sent as 0.
  const uint16_t codec = (config == BTHF_WBS_NO || config == BTHF_WBS_YES) ? static_cast<uint16_t>(config) : 0;
  BTIF_TRACE_EVENT("%s config is %d", __func__, codec);
  BTA_AgSetCodec(btif_hf_cb[idx].handle.load(), codec);
  return BTHF_OK;
}

// Filled by position, so the entries must follow the member order of bt_audio_gateway_interface_t,
// with its size first.
const bt_audio_gateway_interface_t bthfInterface = {
    sizeof(bt_audio_gateway_interface_t),
    init,
    connect,
    disconnect,
    connect_audio,
    disconnect_audio,
    start_voice_recognition,
    stop_voice_recognition,
    volume_control,
    device_status_notification,
    cops_response,
    cind_response,
    formatted_at_response,
    at_response,
    clcc_response,
    phone_state_change,
    cleanup,
    configure_wbs,
};

}  // namespace

// The gateway's service (through the BTIF service request, on the BTIF
// task). The gateway's enable reads its links' state and registers the
// module with the system manager, which only the stack task may touch:
// both the enable with its registrations and the disable run there.
extern "C" int btif_hf_execute_service(bool b_enable) {
  if (b_enable) {
    bta_dmexecutecallback(btif_hf_enable_on_stack, nullptr);
  } else {
    uintptr_t handles = 0;
    // Record 0 takes the low 16 bits: handles 1 and 2 make 0x00020001. They are collected now
    // because init may reset the records before the stack task gets to run the disable.
    for (int i = 0; i < max_records(); ++i) handles |= static_cast<uintptr_t>(btif_hf_cb[i].handle.load()) << (16 * i);
    bta_dmexecutecallback(btif_hf_disable_on_stack, reinterpret_cast<void *>(handles));
  }
  return 0;
}

extern "C" const void *btif_hf_get_interface(void) {
  BTIF_TRACE_EVENT("%s", __func__);
  return &bthfInterface;
}
