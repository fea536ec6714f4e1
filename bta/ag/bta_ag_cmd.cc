// The audio gateway's AT layer: the Headset and Hands-Free command tables
// and the handling of each command, the error answers, the result lines,
// the indicators with the AT+BIA mask, RING with the caller id, and the
// application's results turned into lines. Stack task.
#include <stdio.h>
#include <string.h>

#include <array>

#include "bta_ag_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "port_api.h"
#include "utl.h"

namespace {

/* ---- Command tables ---- */

// Headset commands.
#define BTA_AG_HS_CMD_CKPD 0
// These numbers are positions in bta_ag_hsp_cmd: the parser hands the table index to the callback,
// so both lists must keep the same order.
#define BTA_AG_HS_CMD_VGS 1
#define BTA_AG_HS_CMD_VGM 2

// Hands-Free commands.
enum : uint16_t {
  // The order must follow bta_ag_hfp_cmd and bta_ag_hfp_cb_evt entry for entry, because the parser
  // reports the table index and bta_ag_at_hfp_cback uses it both in its switch and to look up the
  // event. The static_assert below checks the number of entries, not their order.
  BTA_AG_HF_CMD_A,
  BTA_AG_HF_CMD_D,
  BTA_AG_HF_CMD_VGS,
  BTA_AG_HF_CMD_VGM,
  BTA_AG_HF_CMD_CCWA,
  BTA_AG_HF_CMD_CHLD,
  BTA_AG_HF_CMD_CHUP,
  BTA_AG_HF_CMD_CIND,
  BTA_AG_HF_CMD_CLIP,
  BTA_AG_HF_CMD_CMER,
  BTA_AG_HF_CMD_VTS,
  BTA_AG_HF_CMD_BINP,
  BTA_AG_HF_CMD_BLDN,
  BTA_AG_HF_CMD_BVRA,
  BTA_AG_HF_CMD_BRSF,
  BTA_AG_HF_CMD_NREC,
  BTA_AG_HF_CMD_CNUM,
  BTA_AG_HF_CMD_BTRH,
  BTA_AG_HF_CMD_CLCC,
  BTA_AG_HF_CMD_COPS,
  BTA_AG_HF_CMD_CMEE,
  BTA_AG_HF_CMD_BIA,
  BTA_AG_HF_CMD_CBC,
  BTA_AG_HF_CMD_BCC,
  BTA_AG_HF_CMD_BCS,
  BTA_AG_HF_CMD_BAC,
};

constexpr uint8_t kNone = BTA_AG_AT_NONE, kSet = BTA_AG_AT_SET, kRead = BTA_AG_AT_READ, kTest = BTA_AG_AT_TEST,
                  kFree = BTA_AG_AT_FREE;
// With kInt the parser converts the argument and checks it against the minimum and maximum. With
// kStr it does neither, and the handler has to judge the text.
constexpr uint8_t kStr = BTA_AG_AT_STR, kInt = BTA_AG_AT_INT;

// command, forms, format, minimum, maximum
constexpr tBTA_AG_AT_CMD bta_ag_hsp_cmd[] = {
    {"+CKPD", kSet, kInt, 200, 200},
    {"+VGS", kSet, kInt, 0, 15},
    {"+VGM", kSet, kInt, 0, 15},
    {"", kNone, kStr, 0, 0},
};

// The parser takes the first entry whose text starts the command, so an entry that is the
// beginning of another must come after it. D matches D123 with the free argument 123. AT+VGS=16 is
// refused by the parser, being over 15, while AT+VGS=15 reaches the callback.
constexpr tBTA_AG_AT_CMD bta_ag_hfp_cmd[] = {
    {"A", kNone, kStr, 0, 0},
    {"D", kNone | kFree, kStr, 0, 0},
    {"+VGS", kSet, kInt, 0, 15},
    {"+VGM", kSet, kInt, 0, 15},
    {"+CCWA", kSet, kInt, 0, 1},
    {"+CHLD", kSet | kTest, kStr, 0, 4},
    {"+CHUP", kNone, kStr, 0, 0},
    {"+CIND", kRead | kTest, kStr, 0, 0},
    {"+CLIP", kSet, kInt, 0, 1},
    {"+CMER", kSet, kStr, 0, 0},
    {"+VTS", kSet, kStr, 0, 0},
    {"+BINP", kSet, kInt, 1, 1},
    {"+BLDN", kNone, kStr, 0, 0},
    {"+BVRA", kSet, kInt, 0, 1},
    {"+BRSF", kSet, kInt, 0, 32767},
    {"+NREC", kSet, kInt, 0, 0},
    {"+CNUM", kNone, kStr, 0, 0},
    {"+BTRH", kSet | kRead, kInt, 0, 2},
    {"+CLCC", kNone, kStr, 0, 0},
    {"+COPS", kSet | kRead, kStr, 0, 0},
    {"+CMEE", kSet, kInt, 0, 1},
    {"+BIA", kSet, kStr, 0, 20},
    {"+CBC", kSet, kInt, 0, 100},
    {"+BCC", kNone, kStr, 0, 0},
    {"+BCS", kSet, kInt, 0, 32767},
    {"+BAC", kSet, kStr, 0, 0},
    {"", kNone, kStr, 0, 0},
};

// The application event of each command (0: handled here only).
constexpr std::array<tBTA_AG_EVT, 3> bta_ag_hsp_cb_evt = {BTA_AG_AT_CKPD_EVT, BTA_AG_SPK_EVT, BTA_AG_MIC_EVT};
// Indexed by command position: entry 4, for +CCWA, is 0, so the application does not hear of that
// command. A non-zero entry is a default that bta_ag_at_hfp_cback can still cancel.
constexpr std::array<tBTA_AG_EVT, 26> bta_ag_hfp_cb_evt = {
    BTA_AG_AT_A_EVT,    BTA_AG_AT_D_EVT,    BTA_AG_SPK_EVT,     BTA_AG_MIC_EVT,     0,
    BTA_AG_AT_CHLD_EVT, BTA_AG_AT_CHUP_EVT, BTA_AG_AT_CIND_EVT, 0,                  0,
    BTA_AG_AT_VTS_EVT,  BTA_AG_AT_BINP_EVT, BTA_AG_AT_BLDN_EVT, BTA_AG_AT_BVRA_EVT, 0,
    BTA_AG_AT_NREC_EVT, BTA_AG_AT_CNUM_EVT, BTA_AG_AT_BTRH_EVT, BTA_AG_AT_CLCC_EVT, BTA_AG_AT_COPS_EVT,
    0,                  0,                  BTA_AG_AT_CBC_EVT,  0,                  BTA_AG_AT_BCS_EVT,
    BTA_AG_AT_BAC_EVT,
};
static_assert(bta_ag_hfp_cb_evt.size() + 1 == sizeof bta_ag_hfp_cmd / sizeof bta_ag_hfp_cmd[0], "one event per command");

/* ---- Result table ---- */

#define BTA_AG_RES_FMT_NONE 0
#define BTA_AG_RES_FMT_INT 1
#define BTA_AG_RES_FMT_STR 2

// Codes index bta_ag_result_tbl and must keep its order. BTA_AG_RES_COUNT sizes that table; a code
// added without its entry would still compile and leave a null text in the last place.
enum : uint8_t {
  BTA_AG_RES_OK,
  BTA_AG_RES_ERROR,
  BTA_AG_RES_RING,
  BTA_AG_RES_VGS,
  BTA_AG_RES_VGM,
  BTA_AG_RES_CCWA,
  BTA_AG_RES_CHLD,
  BTA_AG_RES_CIND,
  BTA_AG_RES_CLIP,
  BTA_AG_RES_CIEV,
  BTA_AG_RES_BINP,
  BTA_AG_RES_BVRA,
  BTA_AG_RES_BRSF,
  BTA_AG_RES_BSIR,
  BTA_AG_RES_CNUM,
  BTA_AG_RES_BTRH,
  BTA_AG_RES_CLCC,
  BTA_AG_RES_COPS,
  BTA_AG_RES_CMEE,
  BTA_AG_RES_BCS,
  BTA_AG_RES_UNAT,
  BTA_AG_RES_COUNT,
};

struct ResultEntry {
  const char *p_res;
  uint8_t fmt;
};

constexpr std::array<ResultEntry, BTA_AG_RES_COUNT> bta_ag_result_tbl = {{
    {"OK", BTA_AG_RES_FMT_NONE},
    {"ERROR", BTA_AG_RES_FMT_NONE},
    {"RING", BTA_AG_RES_FMT_NONE},
    {"+VGS: ", BTA_AG_RES_FMT_INT},
    {"+VGM: ", BTA_AG_RES_FMT_INT},
    {"+CCWA: ", BTA_AG_RES_FMT_STR},
    {"+CHLD: ", BTA_AG_RES_FMT_STR},
    {"+CIND: ", BTA_AG_RES_FMT_STR},
    {"+CLIP: ", BTA_AG_RES_FMT_STR},
    {"+CIEV: ", BTA_AG_RES_FMT_STR},
    {"+BINP: ", BTA_AG_RES_FMT_STR},
    {"+BVRA: ", BTA_AG_RES_FMT_INT},
    {"+BRSF: ", BTA_AG_RES_FMT_INT},
    {"+BSIR: ", BTA_AG_RES_FMT_INT},
    {"+CNUM: ", BTA_AG_RES_FMT_STR},
    {"+BTRH: ", BTA_AG_RES_FMT_INT},
    {"+CLCC: ", BTA_AG_RES_FMT_STR},
    {"+COPS: ", BTA_AG_RES_FMT_STR},
    {"+CME ERROR: ", BTA_AG_RES_FMT_INT},
    {"+BCS: ", BTA_AG_RES_FMT_INT},
    {"", BTA_AG_RES_FMT_STR},
}};

// bta_ag_trans_result: the result line of each application result code.
constexpr std::array<uint8_t, BTA_AG_NUM_RES> bta_ag_trans_result = {
    BTA_AG_RES_VGS,  BTA_AG_RES_VGM,  BTA_AG_RES_BSIR, BTA_AG_RES_CIND, BTA_AG_RES_BINP, BTA_AG_RES_CIEV,
    BTA_AG_RES_BVRA, BTA_AG_RES_CNUM, BTA_AG_RES_BTRH, BTA_AG_RES_CLCC, BTA_AG_RES_COPS, 0,
    0,               BTA_AG_RES_CCWA, 0,               0,               0,               0,
    0,               0,               BTA_AG_RES_UNAT,
};

// bta_ag_callsetup_ind_tbl: the call-setup value each result code leaves.
constexpr std::array<uint8_t, BTA_AG_NUM_RES> bta_ag_callsetup_ind_tbl = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 0, 0, 0, 0, 0,
};

// Caller types from 128 to 175, and 255, pass unchanged in store_clip; others are replaced by 129.
constexpr uint16_t kClipTypeMin = 128;
constexpr uint16_t kClipTypeMax = 175;
constexpr uint16_t kClipTypeVoip = 255;
constexpr uint16_t kClipTypeDefault = 129;
constexpr uint16_t kBtrhNoAnswer = 4;  // a response-and-hold result with no "+BTRH" line
// The parser accepts 0 to 2 for a set, so 3 in the event's number tells the application that the
// peer sent the read form.
constexpr uint16_t kBtrhReadValue = 3;
constexpr int kBiaPositions = 20;
constexpr tBTA_AG_FEAT kGatewayBrsfMask = 0x07FF;  // the feature bits "+BRSF" carries

tBTA_AG_SCB *scb_of(void *p_user) { return static_cast<tBTA_AG_SCB *>(p_user); }

void send_ok(tBTA_AG_SCB *p_scb) { bta_ag_send_result(p_scb, BTA_AG_RES_OK, nullptr, 0); }

void copy_text(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src != nullptr ? src : ""); }

// An AT event for the application, with the link's handle and application id.
void fill_val(const tBTA_AG_SCB *p_scb, tBTA_AG_VAL *p_val, const char *p_arg, int16_t num, bool with_addr) {
  memset(p_val, 0, sizeof(*p_val));
  p_val->hdr.handle = bta_ag_scb_to_idx(p_scb);
  p_val->hdr.app_id = p_scb->app_id;
  p_val->num = static_cast<uint16_t>(num);
  copy_text(p_val->str, sizeof p_val->str, p_arg);
  if (with_addr) bdcpy(p_val->bd_addr, p_scb->peer_addr);
}

// Finds the stored value behind an indicator id, for both bta_ag_send_ind and store_cind_values.
// An unknown id gives null, which bta_ag_send_ind tests before use; store_cind_values passes ids
// from its own fixed list.
uint8_t *ind_slot(tBTA_AG_SCB *p_scb, uint16_t id) {
  switch (id) {
    case BTA_AG_IND_CALL:
      return &p_scb->call_ind;
    case BTA_AG_IND_CALLSETUP:
      return &p_scb->callsetup_ind;
    case BTA_AG_IND_SERVICE:
      return &p_scb->service_ind;
    case BTA_AG_IND_SIGNAL:
      return &p_scb->signal_ind;
    case BTA_AG_IND_ROAM:
      return &p_scb->roam_ind;
    case BTA_AG_IND_BATTCHG:
      return &p_scb->battchg_ind;
    case BTA_AG_IND_CALLHELD:
      return &p_scb->callheld_ind;
    default:
      return nullptr;
  }
}

// "+CMER=<mode>,<keyp>,<disp>,<ind>": up to four values; a missing or
// malformed one counts as negative.
bool parse_cmer(const char *p_s, bool *p_enabled) {
  // The first and fourth values are required: 3,0,0,1 turns reporting on, while 3,0,0 fails
  // because the fourth stays -1.
  int16_t n[4] = {-1, -1, -1, -1};
  for (int i = 0; i < 4 && p_s != nullptr; ++i) {
    char field[8] = {};
    const char *comma = strchr(p_s, ',');
    const size_t len = comma != nullptr ? static_cast<size_t>(comma - p_s) : strlen(p_s);
    if (len < sizeof field) {
      memcpy(field, p_s, len);
      n[i] = utl_str2int(field);
    }
    p_s = comma != nullptr ? comma + 1 : nullptr;
  }
  if (n[0] < 0 || n[3] < 0) return false;
  // Another mode, such as 1,0,0,1, is accepted but leaves reporting as it was.
  if (n[0] == 3 && (n[3] == 0 || n[3] == 1)) *p_enabled = n[3] == 1;
  return true;
}

// "+BIA=<ind1>,<ind2>,...": "0" masks an indicator out, "1" in, empty
// keeps it. False, with the mask unchanged, for any other field.
bool parse_bia(const char *p_s, uint32_t *p_mask) {
  // Works on a copy, so that a bad field late in the list leaves the link's mask untouched.
  // Starting from mask 0x08, the text 0,,1 sets bit 1, skips position 2 and clears bit 3, giving
  // 0x02. bta_ag_send_ind tests the bit numbered by the indicator id, so positions and ids must
  // agree.
  uint32_t mask = *p_mask;
  for (int pos = 1; pos <= kBiaPositions; ++pos) {
    const char *comma = strchr(p_s, ',');
    const size_t len = comma != nullptr ? static_cast<size_t>(comma - p_s) : strlen(p_s);
    if (len == 1 && p_s[0] == '0') {
      mask |= 1u << pos;
    } else if (len == 1 && p_s[0] == '1') {
      mask &= ~(1u << pos);
    } else if (len != 0) {
      return false;
    }
    if (comma == nullptr) break;
    p_s = comma + 1;
  }
  *p_mask = mask;
  return true;
}

bool both_ecc(const tBTA_AG_SCB *p_scb) {
  return (p_scb->features & BTA_AG_FEAT_ECC) && (p_scb->peer_features & BTA_AG_PEER_FEAT_ECC);
}

// The caller id kept for RING: the number (cut at 32 characters), a comma
// and the type.
void store_clip(tBTA_AG_SCB *p_scb, const char *p_num, uint16_t type) {
  // A type outside the accepted values is replaced rather than refused: number 5551234 with type 0
  // is stored as 5551234,129, and with type 145 as 5551234,145.
  if (!((type >= kClipTypeMin && type <= kClipTypeMax) || type == kClipTypeVoip)) {
    APPL_TRACE_DEBUG("CLIP type :%d", type);
    type = kClipTypeDefault;
  }
  snprintf(p_scb->clip, sizeof p_scb->clip, "%.*s,%d", BTA_AG_CLIP_NUM_LEN, p_num, type);
}

// Indicator values from "+CIND" text: the first six comma-separated values.
void store_cind_values(tBTA_AG_SCB *p_scb, const char *p_s) {
  // The order is that of the indicator description in bta_ag_cfg. Its seventh entry, callheld, is
  // not taken from the text.
  static constexpr uint16_t kIds[] = {BTA_AG_IND_CALL,   BTA_AG_IND_CALLSETUP, BTA_AG_IND_SERVICE,
                                      BTA_AG_IND_SIGNAL, BTA_AG_IND_ROAM,      BTA_AG_IND_BATTCHG};
  for (uint16_t id : kIds) {
    // One digit is read per field; an empty field or other text keeps the stored value. The text
    // 1,0,1,5,0,4 sets call 1, callsetup 0, service 1, signal 5, roam 0 and battchg 4, against
    // which bta_ag_send_ind later compares.
    if (*p_s >= '0' && *p_s <= '9') *ind_slot(p_scb, id) = static_cast<uint8_t>(*p_s - '0');
    const char *comma = strchr(p_s, ',');
    if (comma == nullptr) break;
    p_s = comma + 1;
  }
}

bool no_sco(const tBTA_AG_SCB *p_scb) { return (p_scb->features & BTA_AG_FEAT_NOSCO) != 0; }

// An error (OK flag 2), or the text when there is one and "OK" for flag 1.
void send_text_result(tBTA_AG_SCB *p_scb, uint8_t code, const tBTA_AG_RES_DATA &data) {
  // An error drops the text. With neither the error nor the done flag the text goes without OK, so
  // an answer can be spread over several results and finished by the last.
  if (data.ok_flag == BTA_AG_OK_ERROR) {
    bta_ag_send_error(p_scb, static_cast<int16_t>(data.errcode));
    return;
  }
  if (data.str[0] != '\0') bta_ag_send_result(p_scb, code, data.str, 0);
  if (data.ok_flag == BTA_AG_OK_DONE) send_ok(p_scb);
}

// The text of a free response without its framing: leading CR LF pairs and
// a trailing CR LF.
void strip_framing(char *p_s) {
  // bta_ag_send_result adds its own CR LF on both sides, so framing from the application would be
  // doubled.
  size_t len = strlen(p_s);
  size_t start = 0;
  while (len - start >= 2 && p_s[start] == '\r' && p_s[start + 1] == '\n') start += 2;
  // Measured from start, so the pairs already removed in front are not counted again: a text of
  // one CR LF pair ends up empty.
  if (len - start >= 2 && p_s[len - 2] == '\r' && p_s[len - 1] == '\n') len -= 2;
  memmove(p_s, p_s + start, len - start);
  p_s[len - start] = '\0';
}

// The link timer is the ring timer only once the service-level connection
// is up; before it, it holds the service-level timeout, which a call result
// must neither restart nor stop.
bool ring_owns_timer(const tBTA_AG_SCB *p_scb) { return p_scb->svc_conn; }

void stop_ring(tBTA_AG_SCB *p_scb) {
  if (ring_owns_timer(p_scb)) bta_ag_stop_timer(p_scb);
}

}  // namespace

extern "C" {

// Both arrays are indexed by conn_service, so their order must match each other and the service
// indexes.
const tBTA_AG_AT_CMD *const bta_ag_at_tbl[BTA_AG_NUM_IDX] = {bta_ag_hsp_cmd, bta_ag_hfp_cmd};
tBTA_AG_AT_CMD_CBACK *const bta_ag_at_cback_tbl[BTA_AG_NUM_IDX] = {bta_ag_at_hsp_cback, bta_ag_at_hfp_cback};

/* ---- Result lines ---- */

void bta_ag_send_result(tBTA_AG_SCB *p_scb, uint8_t code, const char *p_arg, int16_t int_arg) {
  if (code >= BTA_AG_RES_COUNT) return;
  const ResultEntry &res = bta_ag_result_tbl[code];
  const char *p_text = res.p_res;
  // A headset's volume lines take "=".
  if (p_scb->conn_service == BTA_AG_HSP && code == BTA_AG_RES_VGS) p_text = "+VGS=";
  if (p_scb->conn_service == BTA_AG_HSP && code == BTA_AG_RES_VGM) p_text = "+VGM=";
  // The 32 extra bytes hold the result text, the two CR LF pairs and the NUL; the longest text,
  // +CME ERROR: with its space, takes 12.
  char buf[BTA_AG_AT_MAX_LEN + 32];
  int len = 0;
  // Volume 7 goes to a Hands-Free unit as +VGS: 7 and to a headset as +VGS=7, in both cases
  // between CR LF pairs.
  switch (res.fmt) {
    case BTA_AG_RES_FMT_INT:
      len = snprintf(buf, sizeof buf, "\r\n%s%d\r\n", p_text, int_arg);
      break;
    case BTA_AG_RES_FMT_STR:
      len = snprintf(buf, sizeof buf, "\r\n%s%.*s\r\n", p_text, BTA_AG_AT_MAX_LEN, p_arg != nullptr ? p_arg : "");
      break;
    default:
      len = snprintf(buf, sizeof buf, "\r\n%s\r\n", p_text);
      break;
  }
  // snprintf returns the length the whole line needs, so a value of the buffer size or more means
  // it was cut; such a line is not sent.
  if (len <= 0 || static_cast<size_t>(len) >= sizeof buf) return;
  APPL_TRACE_DEBUG("bta_ag_send_result: %s", buf);
  uint16_t written = 0;
  PORT_WriteData(p_scb->conn_handle, buf, static_cast<uint16_t>(len), &written);
}

void bta_ag_send_error(tBTA_AG_SCB *p_scb, int16_t errcode) {
  // The number reaches the peer after AT+CMEE=1 on a Hands-Free link; otherwise a plain ERROR goes
  // and errcode is dropped.
  if (p_scb->conn_service == BTA_AG_HFP && p_scb->cmee_enabled) {
    bta_ag_send_result(p_scb, BTA_AG_RES_CMEE, nullptr, errcode);
  } else {
    bta_ag_send_result(p_scb, BTA_AG_RES_ERROR, nullptr, 0);
  }
}

void bta_ag_send_ind(tBTA_AG_SCB *p_scb, uint16_t id, uint16_t value) {
  uint8_t *p_stored = ind_slot(p_scb, id);
  if (p_stored == nullptr) {
    APPL_TRACE_WARNING("%s: no indicator %d", __func__, id);
    return;
  }
  const bool always = id == BTA_AG_IND_CALL || id == BTA_AG_IND_CALLSETUP || id == BTA_AG_IND_CALLHELD;
  // Returns before storing, so after the mask is lifted a changed value still differs from the
  // stored one and is sent.
  if (!always && (p_scb->bia_masked_out & (1u << id))) return;
  // Calls swapped: the same held-call value 1 goes again.
  if (*p_stored == value && !(id == BTA_AG_IND_CALLHELD && value == 1)) return;
  *p_stored = static_cast<uint8_t>(value);
  // The value is stored even while AT+CMER reporting is off, so switching it on does not replay
  // old changes.
  if (!p_scb->cmer_enabled) return;
  // Two 16-bit numbers of up to five digits, a comma and the NUL fill exactly 12 bytes. Indicator
  // 2 with value 1 goes as +CIEV: 2,1.
  char str[12];
  snprintf(str, sizeof str, "%d,%d", id, value);
  bta_ag_send_result(p_scb, BTA_AG_RES_CIEV, str, 0);
}

void bta_ag_send_call_inds(tBTA_AG_SCB *p_scb, tBTA_AG_RES result) {
  // Starts from the stored value, so a result that concerns call setup alone leaves the call
  // indicator as it is and bta_ag_send_ind sends nothing for it.
  uint16_t call = p_scb->call_ind;
  if (result == BTA_AG_END_CALL_RES) call = 0;
  if (result == BTA_AG_IN_CALL_CONN_RES || result == BTA_AG_OUT_CALL_CONN_RES || result == BTA_AG_IN_CALL_HELD_RES)
    call = 1;
  const uint16_t callsetup = result < BTA_AG_NUM_RES ? bta_ag_callsetup_ind_tbl[result] : 0;
  // When a call is answered, call goes from 0 to 1 before callsetup goes from 1 to 0, so the peer
  // does not see a moment with neither call nor setup.
  bta_ag_send_ind(p_scb, BTA_AG_IND_CALL, call);
  bta_ag_send_ind(p_scb, BTA_AG_IND_CALLSETUP, callsetup);
}

void bta_ag_send_ring(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *) {
  bta_ag_send_result(p_scb, BTA_AG_RES_RING, nullptr, 0);
  if (p_scb->conn_service == BTA_AG_HFP && p_scb->clip_enabled && p_scb->clip[0] != '\0')
    bta_ag_send_result(p_scb, BTA_AG_RES_CLIP, p_scb->clip, 0);
  // Sets the timer for the next ring event, which stop_ring cancels. During the handshake the RING
  // line still goes out, but the timer keeps its service-level timeout.
  if (ring_owns_timer(p_scb)) bta_ag_start_timer(p_scb, BTA_AG_RING_TOUT_EVT, BTA_AG_RING_TOUT_MS);
}

bool bta_ag_inband_enabled(const tBTA_AG_SCB *p_scb) {
  // All four must hold: the setting on, SCO use allowed, no other link open and no SCO up on this
  // one. If one fails, the result handlers send RING without waiting for audio.
  return p_scb->inband_enabled && !no_sco(p_scb) && !bta_ag_other_scb_open(p_scb) &&
         !bta_ag_sco_is_open(const_cast<tBTA_AG_SCB *>(p_scb));
}

/* ---- Commands ---- */

void bta_ag_at_hsp_cback(void *p_user, uint16_t cmd, uint8_t, char *p_arg, int16_t int_arg) {
  tBTA_AG_SCB *p_scb = scb_of(p_user);
  APPL_TRACE_DEBUG("AT cmd:%d arg_type:%d arg:%d arg:%s", cmd, BTA_AG_AT_SET, int_arg, p_arg);
  if (cmd >= bta_ag_hsp_cb_evt.size()) return;
  send_ok(p_scb);
  tBTA_AG evt;
  fill_val(p_scb, &evt.val, p_arg, int_arg, false);
  bta_ag_app_callback(bta_ag_hsp_cb_evt[cmd], &evt);
}

void bta_ag_at_hfp_cback(void *p_user, uint16_t cmd, uint8_t arg_type, char *p_arg, int16_t int_arg) {
  tBTA_AG_SCB *p_scb = scb_of(p_user);
  APPL_TRACE_DEBUG("HFP AT cmd:%d arg_type:%d arg:%d arg:%s", cmd, arg_type, int_arg, p_arg);
  if (cmd >= bta_ag_hfp_cb_evt.size()) return;
  tBTA_AG evt;
  fill_val(p_scb, &evt.val, p_arg, int_arg, true);
  // Setting event to 0 in the switch keeps the command from the application. Where a path sends no
  // answer to the peer itself, event stays set and the application has to answer through
  // BTA_AgResult.
  tBTA_AG_EVT event = bta_ag_hfp_cb_evt[cmd];

  switch (cmd) {
    case BTA_AG_HF_CMD_A:
    case BTA_AG_HF_CMD_VGS:
    case BTA_AG_HF_CMD_VGM:
    case BTA_AG_HF_CMD_CHUP:
    case BTA_AG_HF_CMD_CBC:
      send_ok(p_scb);
      break;

    case BTA_AG_HF_CMD_BLDN:
    case BTA_AG_HF_CMD_CNUM:
      // The application answers.
      break;

    case BTA_AG_HF_CMD_D:
      // Three forms are told apart: >12 names memory location 12, a leading V needs the VOIP
      // feature on both sides, and the rest must be a dial string. An accepted form gets no OK
      // here; the application sends it.
      if (p_arg[0] == '>') {
        // A memory location: digits.
        if (p_arg[1] == '\0' || !utl_isintstr(p_arg + 1)) {
          event = 0;
          bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_DSTR);
        }
      } else if (p_arg[0] == 'V') {
        if (!(p_scb->peer_features & BTA_AG_PEER_FEAT_VOIP) || !(p_scb->features & BTA_AG_FEAT_VOIP)) {
          event = 0;
          bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        }
      } else if (!utl_isdialstr(p_arg)) {
        event = 0;
        bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_DSTR);
      }
      break;

    case BTA_AG_HF_CMD_CCWA:
      p_scb->ccwa_enabled = int_arg != 0;
      send_ok(p_scb);
      break;

    case BTA_AG_HF_CMD_CHLD:
      if (arg_type == BTA_AG_AT_TEST) {
        event = 0;
        // The extended list is offered when the peer's version is above 1.4 and both sides have
        // the feature; version 1.4 itself gets the plain list.
        const bool ecc = p_scb->peer_version > BTA_AG_HFP_VERSION_1_4 && both_ecc(p_scb);
        bta_ag_send_result(p_scb, BTA_AG_RES_CHLD, ecc ? bta_ag_cfg.chld_val_ecc : bta_ag_cfg.chld_val, 0);
        send_ok(p_scb);
        // The last step of the service-level connection with three-way calling.
        bta_ag_svc_conn_open(p_scb, nullptr);
        break;
      }
      // Digits after the first character are a call number: 21 gives action 2 with num 1, while a
      // bare 2 gives num 0.
      if (p_arg[0] != '\0' && p_arg[1] >= '0' && p_arg[1] <= '9') {
        int idx = 0;
        // Stops as soon as idx passes 254, so a long digit string cannot overflow: 1255 builds 2,
        // 25, 255 and is refused, 1254 gives 254.
        for (const char *p = p_arg + 1; *p >= '0' && *p <= '9' && idx <= 254; ++p) idx = idx * 10 + (*p - '0');
        if (idx > 254) {
          bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_TSTR);
          // Returning instead of breaking skips the application callback, because event is still
          // set.
          return;
        }
        if (idx != 0 && !both_ecc(p_scb)) {
          bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
          return;
        }
        evt.val.num = static_cast<uint16_t>(idx);
      } else {
        evt.val.num = 0;
      }
      // Calls about to be swapped: the next held-call value always goes.
      if (p_arg[0] == '2') {
        // Applies to links with a call and no setup in progress. The value 3 lies outside the 0-2
        // range of callheld, so whatever comes next differs from it and bta_ag_send_ind lets it
        // through.
        for (tBTA_AG_SCB &scb : bta_ag_cb.scb) {
          if (scb.in_use && scb.call_ind != 0 && scb.callsetup_ind == 0) scb.callheld_ind = 3;
        }
      }
      break;

    case BTA_AG_HF_CMD_CIND:
      if (arg_type == BTA_AG_AT_TEST) {
        event = 0;
        bta_ag_send_result(p_scb, BTA_AG_RES_CIND, bta_ag_cfg.cind_info, 0);
        send_ok(p_scb);
      }
      break;

    case BTA_AG_HF_CMD_CLIP:
      p_scb->clip_enabled = int_arg != 0;
      send_ok(p_scb);
      break;

    case BTA_AG_HF_CMD_CMER:
      if (!parse_cmer(p_arg, &p_scb->cmer_enabled)) {
        bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_TSTR);
        break;
      }
      send_ok(p_scb);
      // Without three-way calling on both sides this ends the sequence.
      if (!p_scb->svc_conn &&
          !((p_scb->features & BTA_AG_FEAT_3WAY) && (p_scb->peer_features & BTA_AG_PEER_FEAT_3WAY)))
        bta_ag_svc_conn_open(p_scb, nullptr);
      break;

    case BTA_AG_HF_CMD_VTS:
      if (strlen(p_arg) == 1) {
        send_ok(p_scb);
      } else {
        event = 0;
        bta_ag_send_error(p_scb, BTA_AG_ERR_INV_CHAR_IN_TSTR);
      }
      break;

    case BTA_AG_HF_CMD_BINP:
    case BTA_AG_HF_CMD_BVRA:
    case BTA_AG_HF_CMD_CLCC: {
      // Each of the three depends on its own registered feature. When it is present, no OK is sent
      // here and the application answers.
      const tBTA_AG_FEAT needed = cmd == BTA_AG_HF_CMD_BINP   ? BTA_AG_FEAT_VTAG
                                  : cmd == BTA_AG_HF_CMD_BVRA ? BTA_AG_FEAT_VREC
                                                              : BTA_AG_FEAT_ECS;
      if (!(p_scb->features & needed)) {
        event = 0;
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
      }
      break;
    }

    case BTA_AG_HF_CMD_BRSF:
      // Stored for the later commands: AT+CMER and AT+CHLD=? read these bits to choose their
      // course.
      p_scb->peer_features = static_cast<uint16_t>(int_arg);
      // The mask keeps the 11 low bits: features 0x1863 are sent as 99, which is 0x0063. The
      // largest result, 2047, fits the signed argument.
      bta_ag_send_result(p_scb, BTA_AG_RES_BRSF, nullptr, static_cast<int16_t>(p_scb->features & kGatewayBrsfMask));
      send_ok(p_scb);
      break;

    case BTA_AG_HF_CMD_NREC:
      if (p_scb->features & BTA_AG_FEAT_ECNR) {
        send_ok(p_scb);
      } else {
        event = 0;
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
      }
      break;

    case BTA_AG_HF_CMD_BTRH:
      if (!(p_scb->features & BTA_AG_FEAT_BTRH)) {
        event = 0;
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
        break;
      }
      if (arg_type == BTA_AG_AT_READ) {
        evt.val.num = kBtrhReadValue;
        break;
      }
      // A set is told to all links in the open state, the sender among them if it is open; the OK
      // goes to the sender alone.
      for (tBTA_AG_SCB &scb : bta_ag_cb.scb) {
        if (scb.in_use && scb.state == BTA_AG_OPEN_ST) bta_ag_send_result(&scb, BTA_AG_RES_BTRH, nullptr, int_arg);
      }
      send_ok(p_scb);
      break;

    case BTA_AG_HF_CMD_COPS:
      if (arg_type == BTA_AG_AT_SET) {
        event = 0;
        send_ok(p_scb);
      }
      break;

    case BTA_AG_HF_CMD_CMEE:
      if (p_scb->features & BTA_AG_FEAT_EXTERR) {
        p_scb->cmee_enabled = int_arg != 0;
        send_ok(p_scb);
      } else {
        bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
      }
      break;

    case BTA_AG_HF_CMD_BIA:
      if (parse_bia(p_arg, &p_scb->bia_masked_out)) {
        send_ok(p_scb);
      } else {
        bta_ag_send_error(p_scb, BTA_AG_ERR_INVALID_INDEX);
      }
      break;

    default:
      // Codec commands: not supported here; AT+BCS and AT+BAC are still told.
      bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
      break;
  }
  if (event != 0) bta_ag_app_callback(event, &evt);
}

void bta_ag_at_err_cback(void *p_user, bool unknown, char *p_arg) {
  tBTA_AG_SCB *p_scb = scb_of(p_user);
  if (unknown && (p_arg == nullptr || p_arg[0] == '\0')) {
    APPL_TRACE_DEBUG("Empty AT cmd string received");
    send_ok(p_scb);
    return;
  }
  // With this feature the application takes over unknown commands and has to answer them, for
  // instance with BTA_AG_UNAT_RES. A known command with a bad form or value arrives with unknown
  // false and gets the error below.
  if (unknown && (p_scb->features & BTA_AG_FEAT_UNAT)) {
    tBTA_AG evt;
    fill_val(p_scb, &evt.val, p_arg, 0, true);
    bta_ag_app_callback(BTA_AG_AT_UNAT_EVT, &evt);
    return;
  }
  bta_ag_send_error(p_scb, BTA_AG_ERR_OP_NOT_SUPPORTED);
}

/* ---- Results ---- */

void bta_ag_hsp_result(tBTA_AG_SCB *p_scb, tBTA_AG_API_RESULT *p_result) {
  const tBTA_AG_RES_DATA &data = p_result->data;
  APPL_TRACE_DEBUG("bta_ag_hsp_result : res = %d", p_result->result);
  switch (p_result->result) {
    case BTA_AG_SPK_RES:
    case BTA_AG_MIC_RES:
      bta_ag_send_result(p_scb, bta_ag_trans_result[p_result->result], nullptr, static_cast<int16_t>(data.num));
      break;
    case BTA_AG_INBAND_RING_RES:
      p_scb->inband_enabled = data.state != 0;
      APPL_TRACE_DEBUG("inband_enabled set to %d", p_scb->inband_enabled);
      break;
    case BTA_AG_IN_CALL_RES:
      bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      // Without in-band ringing RING starts now. With it the audio opens, and a headset of version
      // 1.2 gets no RING line from here.
      if (!bta_ag_inband_enabled(p_scb)) {
        bta_ag_send_ring(p_scb, nullptr);
      } else {
        // RING once the audio is up, for a headset older than 1.2 only.
        if (p_scb->hsp_version < BTA_AG_HSP_VERSION_1_2) p_scb->post_sco = BTA_AG_POST_SCO_RING;
        bta_ag_sco_open(p_scb, reinterpret_cast<tBTA_AG_DATA *>(p_result));
      }
      break;
    case BTA_AG_IN_CALL_CONN_RES:
    case BTA_AG_OUT_CALL_ORIG_RES:
      if (p_result->result == BTA_AG_IN_CALL_CONN_RES) stop_ring(p_scb);
      if (p_result->result == BTA_AG_OUT_CALL_ORIG_RES && !no_sco(p_scb)) {
        // audio_handle names the link to carry the audio: this link's handle opens SCO, 0 closes
        // it and another link's handle changes nothing.
        if (data.audio_handle == bta_ag_scb_to_idx(p_scb)) {
          bta_ag_sco_open(p_scb, reinterpret_cast<tBTA_AG_DATA *>(p_result));
        } else if (data.audio_handle == 0) {
          bta_ag_sco_close(p_scb, reinterpret_cast<tBTA_AG_DATA *>(p_result));
        }
      }
      break;
    case BTA_AG_END_CALL_RES:
      stop_ring(p_scb);
      if (!no_sco(p_scb) && (bta_ag_sco_is_open(p_scb) || bta_ag_sco_is_opening(p_scb))) {
        bta_ag_sco_close(p_scb, reinterpret_cast<tBTA_AG_DATA *>(p_result));
      } else {
        bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      }
      break;
    case BTA_AG_UNAT_RES:
      send_text_result(p_scb, BTA_AG_RES_UNAT, data);
      break;
    default:
      break;
  }
}

void bta_ag_hfp_result(tBTA_AG_SCB *p_scb, tBTA_AG_API_RESULT *p_result) {
  tBTA_AG_RES_DATA &data = p_result->data;
  const tBTA_AG_RES result = p_result->result;
  if (result >= BTA_AG_NUM_RES) return;
  const uint8_t code = bta_ag_trans_result[result];
  auto *p_data = reinterpret_cast<tBTA_AG_DATA *>(p_result);
  const uint16_t handle = bta_ag_scb_to_idx(p_scb);
  APPL_TRACE_DEBUG("bta_ag_hfp_result : res = %d", result);

  switch (result) {
    case BTA_AG_SPK_RES:
    case BTA_AG_MIC_RES:
      bta_ag_send_result(p_scb, code, nullptr, static_cast<int16_t>(data.num));
      break;

    case BTA_AG_INBAND_RING_RES:
      p_scb->inband_enabled = data.state != 0;
      APPL_TRACE_DEBUG("inband_enabled set to %d", p_scb->inband_enabled);
      bta_ag_send_result(p_scb, code, nullptr, data.state);
      break;

    case BTA_AG_CIND_RES:
      store_cind_values(p_scb, data.str);
      bta_ag_send_result(p_scb, code, data.str, 0);
      send_ok(p_scb);
      break;

    case BTA_AG_IND_RES:
      bta_ag_send_ind(p_scb, data.ind.id, data.ind.value);
      break;

    case BTA_AG_BVRA_RES:
      bta_ag_send_result(p_scb, code, nullptr, data.state);
      break;

    case BTA_AG_BTRH_RES:
      if (data.ok_flag == BTA_AG_OK_ERROR) {
        bta_ag_send_error(p_scb, static_cast<int16_t>(data.errcode));
        break;
      }
      // A num of 4 sends no +BTRH line, so with the done flag the peer gets a plain OK.
      if (data.num != kBtrhNoAnswer) bta_ag_send_result(p_scb, code, nullptr, static_cast<int16_t>(data.num));
      if (data.ok_flag == BTA_AG_OK_DONE) send_ok(p_scb);
      break;

    case BTA_AG_IN_CALL_RES:
      bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      // Kept on the link because RING may be sent later, once the audio is up, when this result is
      // no longer at hand.
      store_clip(p_scb, data.str, data.num);
      // A call that ended while SCO was closing: the incoming call waits for it.
      if (p_scb->post_sco == BTA_AG_POST_SCO_CALL_END) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_END_INCALL;
        break;
      }
      bta_ag_send_call_inds(p_scb, result);
      if (bta_ag_inband_enabled(p_scb)) {
        p_scb->post_sco = BTA_AG_POST_SCO_RING;
        bta_ag_sco_open(p_scb, p_data);
      } else {
        bta_ag_send_ring(p_scb, p_data);
      }
      break;

    case BTA_AG_IN_CALL_CONN_RES:
      stop_ring(p_scb);
      // When the audio has to change, that comes first and the indicators follow from the post-SCO
      // step: SCO opens if this link is to carry the call and closes if audio_handle is 0. If no
      // change is needed, they go now.
      if (!no_sco(p_scb) && data.audio_handle == handle && !bta_ag_sco_is_open(p_scb)) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_CONN;
        bta_ag_sco_open(p_scb, p_data);
      } else if (!no_sco(p_scb) && data.audio_handle == 0 && bta_ag_sco_is_open(p_scb)) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_CONN;
        bta_ag_sco_close(p_scb, p_data);
      } else {
        bta_ag_send_call_inds(p_scb, result);
      }
      break;

    case BTA_AG_CALL_WAIT_RES:
      // The line depends on AT+CCWA=1; the call indicators are updated either way.
      if (p_scb->ccwa_enabled) bta_ag_send_result(p_scb, code, data.str, 0);
      bta_ag_send_call_inds(p_scb, result);
      break;

    case BTA_AG_OUT_CALL_ORIG_RES:
    case BTA_AG_OUT_CALL_ALERT_RES:
      // An outgoing call without audio closes an open SCO first and is reported from
      // bta_ag_post_sco_close. Otherwise the indicators go before the audio opens.
      if (result == BTA_AG_OUT_CALL_ORIG_RES && !no_sco(p_scb) && data.audio_handle == 0 &&
          bta_ag_sco_is_open(p_scb)) {
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_ORIG;
        bta_ag_sco_close(p_scb, p_data);
        break;
      }
      bta_ag_send_call_inds(p_scb, result);
      if (!no_sco(p_scb) && data.audio_handle == handle) bta_ag_sco_open(p_scb, p_data);
      break;

    case BTA_AG_OUT_CALL_CONN_RES:
      bta_ag_send_call_inds(p_scb, result);
      if (no_sco(p_scb)) break;
      if (data.audio_handle == handle) {
        bta_ag_sco_open(p_scb, p_data);
      } else if (data.audio_handle == 0) {
        bta_ag_sco_close(p_scb, p_data);
      }
      break;

    case BTA_AG_CALL_CANCEL_RES:
      bta_ag_send_call_inds(p_scb, result);
      break;

    case BTA_AG_IN_CALL_HELD_RES:
      stop_ring(p_scb);
      bta_ag_send_call_inds(p_scb, result);
      break;

    case BTA_AG_END_CALL_RES:
      stop_ring(p_scb);
      if (no_sco(p_scb) || (!bta_ag_sco_is_open(p_scb) && !bta_ag_sco_is_opening(p_scb))) {
        // The call that ended is the one waiting behind the SCO close. The state steps back so
        // that bta_ag_post_sco_close reports the first call's end and does not announce the
        // second.
        if (p_scb->post_sco == BTA_AG_POST_SCO_CALL_END_INCALL) {
          p_scb->post_sco = BTA_AG_POST_SCO_CALL_END;
          break;
        }
        bta_ag_send_call_inds(p_scb, result);
        bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
      } else {
        // The indicators wait until SCO is down, and a call arriving meanwhile turns this mark
        // into BTA_AG_POST_SCO_CALL_END_INCALL.
        p_scb->post_sco = BTA_AG_POST_SCO_CALL_END;
        bta_ag_sco_close(p_scb, p_data);
      }
      break;

    case BTA_AG_UNAT_RES:
      if (data.ok_flag != BTA_AG_OK_ERROR) {
        strip_framing(data.str);
        APPL_TRACE_DEBUG("BTA_AG_RES :%s", data.str);
      }
      send_text_result(p_scb, code, data);
      break;

    default:
      // Results without a case of their own are text answers: the line chosen by code, then OK, or
      // an error instead, as the flag says.
      send_text_result(p_scb, code, data);
      break;
  }
}

void bta_ag_result(tBTA_AG_SCB *p_scb, tBTA_AG_DATA *p_data) {
  if (p_scb->conn_service == BTA_AG_HSP) {
    bta_ag_hsp_result(p_scb, &p_data->api_result);
  } else {
    bta_ag_hfp_result(p_scb, &p_data->api_result);
  }
}

}  // extern "C"
