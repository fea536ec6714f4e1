// The hands-free unit's AT response parser: the port's bytes reassembled
// into complete lines in a 4096-byte buffer, then an ordered table of
// parsers over them, each raising its event or handing a final answer to
// the sender. Unknown lines are skipped one by one. Stack task.
//
// Every response is "\r\n" keyword [spaces] value "\r\n". The buffer is
// always NUL-terminated, so each scan stops at its end.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <array>

#include "bta_hf_client_int.h"
#include "bta_sys_int.h"
#include "bte_trace.h"
#include "port_api.h"
#include "utl.h"

namespace {

// The indicators the unit knows; the row index is the IND event's type.
struct KnownIndicator {
  const char *name;
  uint32_t min;
  uint32_t max;
  size_t len;  // with the NUL: the phone's name must be the whole name
};
// Row order is a contract: the index is what indicator_lookup stores and what the IND event
// carries. Counting the NUL in len makes the comparison end with the name, so "callsetup" does not
// match the row "call" of length 5.
constexpr std::array<KnownIndicator, BTA_HF_CLIENT_AT_KNOWN_INDICATORS> kIndicators = {{
    {"battchg", 0, 5, 8},
    {"signal", 0, 5, 7},
    {"service", 0, 1, 8},
    {"call", 0, 1, 5},
    {"roam", 0, 1, 5},
    {"callsetup", 0, 3, 10},
    {"callheld", 0, 2, 9},
}};
// Must follow the position of "service" in kIndicators.
constexpr int kServiceType = 2;

// Call-hold items in the order they are tried ("1x" before "1").
struct ChldItem {
  const char *text;
  uint16_t bit;
};
// With "1" tried first, "1x" would leave an 'x' where parse_chld needs ',' or ')'.
constexpr std::array<ChldItem, 7> kChldItems = {{
    {"0", 0x01},
    {"1x", 0x04},
    {"1", 0x02},
    {"2x", 0x10},
    {"2", 0x08},
    {"3", 0x20},
    {"4", 0x40},
}};

constexpr size_t kRecvTraceLen = 1024;

/* ---- Event raisers ---- */

tBTA_HF_CLIENT_EVT_REC new_record(const tBTA_HF_CLIENT_CB *p_cb) {
  tBTA_HF_CLIENT_EVT_REC evt;
  // Fields that a raiser does not set reach the application as zero.
  memset(&evt, 0, sizeof evt);
  bdcpy(evt.bd_addr, p_cb->peer_addr);
  return evt;
}

// `src` cut to what `dst` holds, with its NUL.
void copy_text(char *dst, size_t size, const char *src) { snprintf(dst, size, "%s", src); }

}  // namespace

extern "C" {

void bta_hf_client_ind(tBTA_HF_CLIENT_CB *p_cb, uint8_t type, uint16_t value) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  evt.ind.type = type;
  evt.ind.value = value;
  bta_hf_client_app_callback(BTA_HF_CLIENT_IND_EVT, &evt);
}

void bta_hf_client_evt_val(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_EVT event, uint16_t value) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  evt.val.value = value;
  bta_hf_client_app_callback(event, &evt);
}

void bta_hf_client_operator_name(tBTA_HF_CLIENT_CB *p_cb, const char *name) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  copy_text(evt.operator_name.name, sizeof evt.operator_name.name, name);
  bta_hf_client_app_callback(BTA_HF_CLIENT_OPERATOR_NAME_EVT, &evt);
}

static void raise_number(tBTA_HF_CLIENT_CB *p_cb, tBTA_HF_CLIENT_EVT event, const char *number) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  copy_text(evt.number.number, sizeof evt.number.number, number);
  bta_hf_client_app_callback(event, &evt);
}
void bta_hf_client_clip(tBTA_HF_CLIENT_CB *p_cb, const char *number) {
  raise_number(p_cb, BTA_HF_CLIENT_CLIP_EVT, number);
}
void bta_hf_client_ccwa(tBTA_HF_CLIENT_CB *p_cb, const char *number) {
  raise_number(p_cb, BTA_HF_CLIENT_CCWA_EVT, number);
}
void bta_hf_client_binp(tBTA_HF_CLIENT_CB *p_cb, const char *number) {
  raise_number(p_cb, BTA_HF_CLIENT_BINP_EVT, number);
}

// `number` null: the call list line carried none.
void bta_hf_client_clcc(tBTA_HF_CLIENT_CB *p_cb, uint32_t idx, bool incoming, uint8_t status, bool mpty,
                        const char *number) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  evt.clcc.idx = idx;
  evt.clcc.inc = incoming ? 1 : 0;
  evt.clcc.status = status;
  evt.clcc.mpty = mpty ? 1 : 0;
  // An empty number is not the same as a null one: it sets number_present with an empty text,
  // which tells a line with empty quotes from a line without a number field.
  if (number != nullptr) {
    evt.clcc.number_present = 1;
    copy_text(evt.clcc.number, sizeof evt.clcc.number, number);
  }
  bta_hf_client_app_callback(BTA_HF_CLIENT_CLCC_EVT, &evt);
}

void bta_hf_client_cnum(tBTA_HF_CLIENT_CB *p_cb, const char *number, uint16_t service) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  evt.cnum.service = service;
  copy_text(evt.cnum.number, sizeof evt.cnum.number, number);
  bta_hf_client_app_callback(BTA_HF_CLIENT_CNUM_EVT, &evt);
}

void bta_hf_client_cgmi(tBTA_HF_CLIENT_CB *p_cb, const char *text) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  copy_text(evt.cgmi.text, sizeof evt.cgmi.text, text);
  bta_hf_client_app_callback(BTA_HF_CLIENT_CGMI_EVT, &evt);
}
void bta_hf_client_cgmm(tBTA_HF_CLIENT_CB *p_cb, const char *text) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  copy_text(evt.cgmm.text, sizeof evt.cgmm.text, text);
  bta_hf_client_app_callback(BTA_HF_CLIENT_CGMM_EVT, &evt);
}
void bta_hf_client_cgsn(tBTA_HF_CLIENT_CB *p_cb, const char *text) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  copy_text(evt.cgsn.text, sizeof evt.cgsn.text, text);
  bta_hf_client_app_callback(BTA_HF_CLIENT_CGSN_EVT, &evt);
}

// `text` of `len` characters, read in place (not terminated): at most 11
// are kept.
void bta_hf_client_v460(tBTA_HF_CLIENT_CB *p_cb, uint32_t id, const char *text, size_t len) {
  tBTA_HF_CLIENT_EVT_REC evt = new_record(p_cb);
  evt.v460.id = id;
  // The cut leaves index len free for the NUL, so the text array has to be one larger than
  // BTA_HF_CLIENT_V460_LEN.
  if (len > BTA_HF_CLIENT_V460_LEN) len = BTA_HF_CLIENT_V460_LEN;
  if (len > 0) memcpy(evt.v460.text, text, len);
  evt.v460.text[len] = '\0';
  bta_hf_client_app_callback(BTA_HF_CLIENT_V460_EVT, &evt);
}

}  // extern "C"

namespace {

/* ---- Shared pieces of the parsers ---- */

// After "\r\n", the keyword and any spaces; null when the input is not
// this response.
const char *after_keyword(const char *p, const char *keyword) {
  // p[1] is read only when p[0] is '\r' and not the closing NUL, so the test stays inside the
  // buffer. From "\r\n+VGS:  7" with keyword "+VGS:" the result points at the 7.
  if (p[0] != '\r' || p[1] != '\n') return nullptr;
  const size_t n = strlen(keyword);
  if (strncmp(p + 2, keyword, n) != 0) return nullptr;
  p += 2 + n;
  while (*p == ' ') ++p;
  return p;
}

const char *expect_end(const char *p, const char *who) {
  if (p[0] == '\r' && p[1] == '\n') return p + 2;
  APPL_TRACE_ERROR("%s: missing end <cr><lf>", who);
  return nullptr;
}

// Whatever follows the values up to the next carriage return is ignored.
const char *skip_rest(const char *p) {
  while (*p != '\0' && *p != '\r') ++p;
  return p;
}

// An "OK" line that follows directly completes the command.
const char *take_ok(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  // Without an OK, p comes back unchanged and the parser table takes the next line, so a call list
  // of several lines completes only at the line its OK follows.
  const char *q = after_keyword(p, "OK");
  if (q == nullptr || q[0] != '\r' || q[1] != '\n') return p;
  bta_hf_client_handle_ok(p_cb);
  return q + 2;
}

const char *format_error(const char *who, const char *p) {
  APPL_TRACE_ERROR("%s: Format Error %s", who, p);
  return nullptr;
}

using Parser = const char *(*)(tBTA_HF_CLIENT_CB *, const char *);

/* ---- Final answers and bare indications ---- */

// "\r\n" keyword [spaces] "\r\n"
template <typename Handler>
const char *parse_bare(tBTA_HF_CLIENT_CB *p_cb, const char *p, const char *keyword, const char *who, Handler h) {
  // The contract of the parsers: returning p itself means that the response is not this one and
  // the next parser is tried, null that it is this one but malformed, and a later position that it
  // was consumed. The handler runs only after the line end has been checked, so a malformed line
  // has no effect here.
  const char *q = after_keyword(p, keyword);
  if (q == nullptr) return p;
  q = expect_end(q, who);
  if (q == nullptr) return nullptr;
  h(p_cb);
  return q;
}

const char *parse_ok(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_bare(p_cb, p, "OK", __func__, bta_hf_client_handle_ok);
}

// Makes a plain handler for parse_bare out of an error kind; the number is 0 because only "+CME
// ERROR:" carries one.
template <tBTA_HF_CLIENT_AT_RESULT kType>
void final_error(tBTA_HF_CLIENT_CB *p_cb) {
  bta_hf_client_handle_error(p_cb, kType, 0);
}

const char *parse_error(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_bare(p_cb, p, "ERROR", __func__, final_error<BTA_HF_CLIENT_AT_RESULT_ERROR>);
}
const char *parse_ring(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_bare(p_cb, p, "RING", __func__,
                    [](tBTA_HF_CLIENT_CB *cb) { bta_hf_client_evt_val(cb, BTA_HF_CLIENT_RING_INDICATION, 0); });
}
const char *parse_busy(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_bare(p_cb, p, "BUSY", __func__, final_error<BTA_HF_CLIENT_AT_RESULT_BUSY>);
}
const char *parse_delayed(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_bare(p_cb, p, "DELAYED", __func__, final_error<BTA_HF_CLIENT_AT_RESULT_DELAY>);
}
const char *parse_no_carrier(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_bare(p_cb, p, "NO CARRIER", __func__, final_error<BTA_HF_CLIENT_AT_RESULT_NO_CARRIER>);
}
const char *parse_no_answer(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_bare(p_cb, p, "NO ANSWER", __func__, final_error<BTA_HF_CLIENT_AT_RESULT_NO_ANSWER>);
}
const char *parse_blacklisted(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_bare(p_cb, p, "BLACKLISTED", __func__, final_error<BTA_HF_CLIENT_AT_RESULT_BLACK>);
}

/* ---- One unsigned value ---- */

// "\r\n" keyword [spaces] value "\r\n"
const char *parse_uint32(tBTA_HF_CLIENT_CB *p_cb, const char *p, const char *keyword, const char *who,
                         void (*handler)(tBTA_HF_CLIENT_CB *, uint32_t)) {
  const char *q = after_keyword(p, keyword);
  if (q == nullptr) return p;
  unsigned value = 0;
  int n = 0;
  // %n is not counted in sscanf's result, hence the comparison with 1. It gives the length of the
  // number: "7\r\n" leaves n at 1 and q + n at the line end.
  if (sscanf(q, "%u%n", &value, &n) != 1) return format_error(who, q);
  q = expect_end(q + n, who);
  if (q == nullptr) return nullptr;
  handler(p_cb, value);
  return q;
}

void on_brsf(tBTA_HF_CLIENT_CB *p_cb, uint32_t value) {
  // Kept for bta_hf_client_slc_seq, which reads it when the OK after this line arrives.
  p_cb->peer_features = static_cast<uint16_t>(value);
  // Without codec negotiation on either side the CVSD path is chosen now.
  if (!(bta_hf_client_cb_arr.features & BTA_HF_CLIENT_FEAT_CODEC) || !(value & BTA_HF_CLIENT_PEER_CODEC))
    bta_hf_client_sco_codec_nego();
}
void on_bcs(tBTA_HF_CLIENT_CB *p_cb, uint32_t value) {
  // Only CVSD is accepted: any other choice is answered with the list again.
  p_cb->negotiated_codec = BTA_HF_CLIENT_CODEC_CVSD;
  if (value == BTA_HF_CLIENT_CODEC_CVSD)
    bta_hf_client_send_at_bcs(p_cb, BTA_HF_CLIENT_CODEC_CVSD);
  else
    bta_hf_client_send_at_bac(p_cb);
}
void on_bsir(tBTA_HF_CLIENT_CB *p_cb, uint32_t value) {
  bta_hf_client_evt_val(p_cb, BTA_HF_CLIENT_BSIR_EVT, static_cast<uint16_t>(value));
}
void on_cme(tBTA_HF_CLIENT_CB *p_cb, uint32_t value) {
  // An extended error is a final answer too: it completes the outstanding command just as "ERROR"
  // does, with the phone's number passed on.
  bta_hf_client_handle_error(p_cb, BTA_HF_CLIENT_AT_RESULT_CME, static_cast<uint16_t>(value));
}
void on_vgm(tBTA_HF_CLIENT_CB *p_cb, uint32_t value) {
  // Gains run from 0 to 15; a larger value raises no event, but the line still counts as parsed.
  if (value <= 15) bta_hf_client_evt_val(p_cb, BTA_HF_CLIENT_MIC_EVT, static_cast<uint16_t>(value));
}
void on_vgs(tBTA_HF_CLIENT_CB *p_cb, uint32_t value) {
  if (value <= 15) bta_hf_client_evt_val(p_cb, BTA_HF_CLIENT_SPK_EVT, static_cast<uint16_t>(value));
}
void on_bvra(tBTA_HF_CLIENT_CB *p_cb, uint32_t value) {
  if (value <= 1) bta_hf_client_evt_val(p_cb, BTA_HF_CLIENT_VOICE_REC_EVT, static_cast<uint16_t>(value));
}
void on_xapl(tBTA_HF_CLIENT_CB *p_cb, uint32_t value) {
  bta_hf_client_evt_val(p_cb, BTA_HF_CLIENT_XAPL, static_cast<uint16_t>(value));
}

const char *parse_brsf(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_uint32(p_cb, p, "+BRSF:", __func__, on_brsf);
}
const char *parse_bcs(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_uint32(p_cb, p, "+BCS:", __func__, on_bcs);
}
const char *parse_bsir(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_uint32(p_cb, p, "+BSIR:", __func__, on_bsir);
}
const char *parse_cmeerror(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_uint32(p_cb, p, "+CME ERROR:", __func__, on_cme);
}
const char *parse_vgm(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_uint32(p_cb, p, "+VGM:", __func__, on_vgm);
}
const char *parse_vgme(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  // The phone may write the gain with '=' instead of ':'; both forms end in the same handler.
  return parse_uint32(p_cb, p, "+VGM=", __func__, on_vgm);
}
const char *parse_vgs(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_uint32(p_cb, p, "+VGS:", __func__, on_vgs);
}
const char *parse_vgse(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_uint32(p_cb, p, "+VGS=", __func__, on_vgs);
}
const char *parse_bvra(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_uint32(p_cb, p, "+BVRA:", __func__, on_bvra);
}
const char *parse_xapl(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_uint32(p_cb, p, "+XAPL=iPhone,", __func__, on_xapl);
}

/* ---- Indicators ---- */

int known_indicator(const char *name) {
  // Compares without regard to case and with the NUL included. The row index is the indicator's
  // type; -1 means that the unit does not know the name.
  for (size_t i = 0; i < kIndicators.size(); ++i)
    if (strncasecmp(name, kIndicators[i].name, kIndicators[i].len) == 0) return static_cast<int>(i);
  return -1;
}

// "(" "\"" name "\"" ",(" min ("-" | ",") max "))" { "," item } "\r\n"
const char *parse_cind_list(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  // pos is the indicator's place in the phone's list, which later value lines use in place of
  // names. The list ("service",(0,1)),("call",(0,1)) gives indicator_lookup[0] = 2 and
  // indicator_lookup[1] = 3, with service_index 0.
  for (int32_t pos = 0;; ++pos) {
    char name[129];
    unsigned min = 0, max = 0;
    int n = 0;
    // The closing "))" adds nothing to sscanf's count, so three values can be read although it is
    // missing; n still at 0 shows that. The set [-,] takes "0-5" as well as "0,1".
    if (sscanf(p, "(\"%128[^\"]\",(%u%*[-,]%u))%n", name, &min, &max, &n) != 3 || n == 0)
      return format_error("bta_hf_client_parse_cind_list", p);
    p += n;
    if (strcasecmp(name, "service") == 0) at.service_index = pos;
    const int type = known_indicator(name);
    // Entries past BTA_HF_CLIENT_AT_INDICATOR_COUNT are still parsed, to reach the line end, but
    // not stored. An unknown name leaves its entry as it was, which after a reset is -1.
    if (type >= 0 && pos < BTA_HF_CLIENT_AT_INDICATOR_COUNT) at.indicator_lookup[pos] = type;
    if (*p != ',') break;
    ++p;
  }
  return expect_end(p, "bta_hf_client_parse_cind_list");
}

// value { "," value } "\r\n"
const char *parse_cind_values(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  // Each value belongs to the indicator at the same place in the list, so this depends on
  // parse_cind_list having run. Events go out as the values are read; an error further along the
  // line does not take back those already raised.
  for (int32_t pos = 0;; ++pos) {
    unsigned value = 0;
    int n = 0;
    if (sscanf(p, "%u%n", &value, &n) != 1) return format_error("bta_hf_client_parse_cind_values", p);
    p += n;
    if (pos < BTA_HF_CLIENT_AT_INDICATOR_COUNT) {
      // Decides whether bta_hf_client_send_at skips AT+COPS and AT+CNUM.
      if (pos == at.service_index) at.service_on = value != 0;
      const int32_t type = at.indicator_lookup[pos];
      // A value outside the row's range is dropped without failing the line: 6 for "signal", whose
      // range is 0 to 5, raises no event.
      if (type >= 0 && type < BTA_HF_CLIENT_AT_KNOWN_INDICATORS && value >= kIndicators[type].min &&
          value <= kIndicators[type].max)
        bta_hf_client_ind(p_cb, static_cast<uint8_t>(type), static_cast<uint16_t>(value));
    }
    if (*p != ',') break;
    ++p;
  }
  return expect_end(p, "bta_hf_client_parse_cind_values");
}

const char *parse_cind(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  const char *q = after_keyword(p, "+CIND:");
  if (q == nullptr) return p;
  // The list and the values share one keyword; the opening bracket tells them apart.
  return *q == '(' ? parse_cind_list(p_cb, q) : parse_cind_values(p_cb, q);
}

// index "," value "\r\n"
const char *parse_ciev(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  const char *q = after_keyword(p, "+CIEV:");
  if (q == nullptr) return p;
  unsigned index = 0, value = 0;
  int n = 0;
  if (sscanf(q, "%u,%u%n", &index, &value, &n) != 2) return format_error(__func__, q);
  q = expect_end(q + n, __func__);
  if (q == nullptr) return nullptr;
  // The phone counts from 1, the lookup from 0: "+CIEV: 1,4" is about position 0. An index outside
  // the array is consumed and ignored; returning null would log the line as a failure.
  if (index < 1 || index > BTA_HF_CLIENT_AT_INDICATOR_COUNT) return q;
  tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  const int32_t pos = static_cast<int32_t>(index) - 1;
  if (pos == at.service_index) at.service_on = value != 0;
  const int32_t type = at.indicator_lookup[pos];
  if (type >= 0 && type < BTA_HF_CLIENT_AT_KNOWN_INDICATORS && value >= kIndicators[type].min &&
      value <= kIndicators[type].max) {
    if (type == kServiceType) at.service_on = value == 1;
    bta_hf_client_ind(p_cb, static_cast<uint8_t>(type), static_cast<uint16_t>(value));
  }
  return q;
}

// "(" item { "," item } ")" "\r\n"
const char *parse_chld(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  const char *q = after_keyword(p, "+CHLD:");
  if (q == nullptr) return p;
  if (*q != '(') return format_error(__func__, q);
  ++q;
  for (;;) {
    const ChldItem *p_item = nullptr;
    // The first match wins, so the table's order decides. "(0,1,1x,2)" sets 0x01, 0x02, 0x04 and
    // 0x08, together 0x0F.
    for (const ChldItem &item : kChldItems) {
      if (strncmp(q, item.text, strlen(item.text)) == 0) {
        p_item = &item;
        break;
      }
    }
    if (p_item == nullptr) return format_error(__func__, q);
    p_cb->chld_features |= p_item->bit;
    q += strlen(p_item->text);
    if (*q == ')') break;
    if (*q != ',') return format_error(__func__, q);
    ++q;
  }
  return expect_end(q + 1, __func__);
}

/* ---- Numbers and texts ---- */

// "\"" number "\"," type, then the rest of the line
template <void (*kRaise)(tBTA_HF_CLIENT_CB *, const char *)>
const char *parse_number_type(tBTA_HF_CLIENT_CB *p_cb, const char *p, const char *keyword, const char *who) {
  const char *q = after_keyword(p, keyword);
  if (q == nullptr) return p;
  char number[BTA_HF_CLIENT_NUMBER_LEN + 1];
  unsigned type = 0;
  int n = 0;
  // The width 32 has to fit number with its NUL, so BTA_HF_CLIENT_NUMBER_LEN cannot go below it.
  // %[ needs at least one character and the quote must follow, so an empty number or one above 32
  // characters is a format error.
  if (sscanf(q, "\"%32[^\"]\",%u%n", number, &type, &n) != 2 || n == 0) return format_error(who, q);
  q = expect_end(skip_rest(q + n), who);
  if (q == nullptr) return nullptr;
  kRaise(p_cb, number);
  return q;
}

const char *parse_clip(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_number_type<bta_hf_client_clip>(p_cb, p, "+CLIP:", __func__);
}
const char *parse_ccwa(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  return parse_number_type<bta_hf_client_ccwa>(p_cb, p, "+CCWA:", __func__);
}

// mode ",0,\"" name "\"", then the rest of the line and an "OK" that follows
const char *parse_cops(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  const char *q = after_keyword(p, "+COPS:");
  if (q == nullptr) return p;
  signed char mode = 0;
  char name[71];
  int n = 0;
  // Only format 0 is taken, which send_post_slc_cmd asks for with AT+COPS=3,0 before its query.
  // The name needs 71 bytes for 70 characters and the NUL. A line with the mode alone is a format
  // error and raises no event.
  if (sscanf(q, "%hhi,0,\"%70[^\"]\"%n", &mode, name, &n) != 2 || n == 0) return format_error(__func__, q);
  q = expect_end(skip_rest(q + n), __func__);
  if (q == nullptr) return nullptr;
  bta_hf_client_operator_name(p_cb, name);
  return take_ok(p_cb, q);
}

// "\"" number "\"", then the rest of the line and an "OK" that follows
const char *parse_binp(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  const char *q = after_keyword(p, "+BINP:");
  if (q == nullptr) return p;
  char number[BTA_HF_CLIENT_NUMBER_LEN + 1];
  int n = 0;
  // Unlike "+CLIP:", no type is required after the number; if there is one, skip_rest passes over
  // it.
  if (sscanf(q, "\"%32[^\"]\"%n", number, &n) != 1 || n == 0) return format_error(__func__, q);
  q = expect_end(skip_rest(q + n), __func__);
  if (q == nullptr) return nullptr;
  bta_hf_client_binp(p_cb, number);
  return take_ok(p_cb, q);
}

// idx "," dir "," status "," mode "," mpty [ ",\"" number "\"," type ]
const char *parse_clcc(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  const char *q = after_keyword(p, "+CLCC:");
  if (q == nullptr) return p;
  unsigned short idx = 0, dir = 0, status = 0, mode = 0, mpty = 0, type = 0;
  int n = 0;
  // All five fields are required. 1,1,4,0,0,"123",129 is call 1, incoming, status 4, not
  // multiparty, and leaves q at the comma before the number.
  if (sscanf(q, "%hu,%hu,%hu,%hu,%hu%n", &idx, &dir, &status, &mode, &mpty, &n) != 5) return format_error(__func__, q);
  q += n;
  char number[BTA_HF_CLIENT_NUMBER_LEN + 1] = "";
  bool with_number = false;
  if (*q == ',') {
    n = 0;
    // Three outcomes: a number, an empty number in quotes, or neither. Two scans are needed as %[
    // does not match an empty text. In the last case n stays 0 and skip_rest passes over the
    // field, so the call is still reported, without a number.
    if (sscanf(q, ",\"%32[^\"]\",%hu%n", number, &type, &n) == 2) {
      with_number = true;
    } else {
      // The failed scan may already have stored characters.
      number[0] = '\0';
      n = 0;
      if (sscanf(q, ",\"\",%hu%n", &type, &n) == 1) with_number = true;
    }
    q += n;
  }
  q = expect_end(skip_rest(q), __func__);
  if (q == nullptr) return nullptr;
  bta_hf_client_clcc(p_cb, idx, dir != 0, static_cast<uint8_t>(status), mpty != 0, with_number ? number : nullptr);
  return take_ok(p_cb, q);
}

// ",\"" number "\"," type ",," service "\r\n", then an "OK" that follows
const char *parse_cnum(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  const char *q = after_keyword(p, "+CNUM:");
  if (q == nullptr) return p;
  char number[BTA_HF_CLIENT_NUMBER_LEN + 1] = "";
  unsigned short type = 0, service = 0;
  int n = 0;
  if (sscanf(q, ",\"%32[^\"]\",%hu,,%hu%n", number, &type, &service, &n) != 3) {
    number[0] = '\0';
    n = 0;
    // The second try is for empty quotes, which the first cannot match.
    if (sscanf(q, ",\"\",%hu,,%hu%n", &type, &service, &n) != 2) return format_error(__func__, q);
  }
  q = expect_end(q + n, __func__);
  if (q == nullptr) return nullptr;
  // In the Hands-Free Profile 4 stands for voice and 5 for fax; another value fails the line,
  // which is then skipped without an event.
  if (service != 4 && service != 5) {
    APPL_TRACE_ERROR("%s: invalid service %u", __func__, service);
    return nullptr;
  }
  bta_hf_client_cnum(p_cb, number, service);
  return take_ok(p_cb, q);
}

// "%hu" then "\r\n"
const char *parse_btrh(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  const char *q = after_keyword(p, "+BTRH:");
  if (q == nullptr) return p;
  unsigned short value = 0;
  int n = 0;
  if (sscanf(q, "%hu%n", &value, &n) != 1) return format_error(__func__, q);
  q = expect_end(q + n, __func__);
  if (q == nullptr) return nullptr;
  bta_hf_client_evt_val(p_cb, BTA_HF_CLIENT_BTRH_EVT, value);
  return q;
}

// "\"" text "\"" or the plain text up to the carriage return, then the line
// end. The scan width is the text's longest read (plus the NUL); the event
// keeps one character less.
template <void (*kRaise)(tBTA_HF_CLIENT_CB *, const char *)>
const char *parse_text(tBTA_HF_CLIENT_CB *p_cb, const char *p, const char *keyword, const char *quoted,
                       const char *plain, char *text, const char *who) {
  const char *q = after_keyword(p, keyword);
  if (q == nullptr) return p;
  int n = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The quoted form is tried first. If the closing quote is missing, n stays 0 and the plain form
  // reads the value again from its start, opening quote included. text must be one byte longer
  // than the width in both formats, as 257 is for %256.
  if (sscanf(q, quoted, text, &n) != 1 || n == 0) {
    n = 0;
    if (sscanf(q, plain, text, &n) != 1 || n == 0) return format_error(who, q);
  }
#pragma GCC diagnostic pop
  q = expect_end(skip_rest(q + n), who);
  if (q == nullptr) return nullptr;
  kRaise(p_cb, text);
  return q;
}

const char *parse_cgmi(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  char text[257];
  return parse_text<bta_hf_client_cgmi>(p_cb, p, "+CGMI:", "\"%256[^\"]\"%n", "%256[^\r]%n", text, __func__);
}
const char *parse_cgmm(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  char text[257];
  return parse_text<bta_hf_client_cgmm>(p_cb, p, "+CGMM:", "\"%256[^\"]\"%n", "%256[^\r]%n", text, __func__);
}
const char *parse_cgsn(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  char text[33];
  return parse_text<bta_hf_client_cgsn>(p_cb, p, "+CGSN:", "\"%32[^\"]\"%n", "%32[^\r]%n", text, __func__);
}

// The product's vendor indication:
// " + QXCMD = " [spaces] id [ "," [spaces] "\"" text "\"" ] "\r\n"
// The text is read in place; the event keeps its first 11 characters.
const char *parse_qxcmd(tBTA_HF_CLIENT_CB *p_cb, const char *p) {
  const char *q = after_keyword(p, " + QXCMD = ");
  if (q == nullptr) return p;
  unsigned id = 0;
  int n = 0;
  if (sscanf(q, "%u%n", &id, &n) != 1) return format_error(__func__, q);
  q += n;
  // Without a comma len stays 0, and bta_hf_client_v460 then reads nothing from text.
  const char *text = q;
  size_t len = 0;
  if (*q == ',') {
    ++q;
    while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n' || *q == '\v' || *q == '\f') ++q;
    if (*q != '"') return format_error(__func__, q);
    text = q + 1;
    // From 7, "abc" the id is 7, text points at the a and len is 3. Empty quotes are a format
    // error.
    const char *close = strchr(text, '"');
    if (close == nullptr || close == text) return format_error(__func__, q);
    len = static_cast<size_t>(close - text);
    q = close + 1;
  }
  q = expect_end(q, __func__);
  if (q == nullptr) return nullptr;
  bta_hf_client_v460(p_cb, id, text, len);
  return q;
}

const char *parse_skip(tBTA_HF_CLIENT_CB *p_cb, const char *p) { return bta_hf_client_skip_unknown(p_cb, p); }

// Tried in this order for each response; the last skips one line.
constexpr std::array<Parser, 33> kParsers = {
    parse_ok,       parse_error,      parse_ring,    parse_brsf,    parse_cind,        parse_ciev,      parse_chld,
    parse_bcs,      parse_bsir,       parse_cmeerror, parse_vgm,    parse_vgme,        parse_vgs,       parse_vgse,
    parse_bvra,     parse_clip,       parse_ccwa,    parse_cops,    parse_binp,        parse_clcc,      parse_cnum,
    parse_btrh,     parse_busy,       parse_delayed, parse_no_carrier, parse_no_answer, parse_blacklisted,
    parse_qxcmd,    parse_cgmi,       parse_cgmm,    parse_xapl,    parse_cgsn,        parse_skip,
};

// Writes the received text as one log line with its line ends made visible. The test with at + 5
// keeps room for the longest piece, the 4 characters of "<cr>", and the NUL; input beyond that is
// left out of the log but still parsed.
void trace_recv(const char *buf) {
  char line[kRecvTraceLen];
  size_t at = 0;
  for (const char *p = buf; *p != '\0' && at + 5 < sizeof line; ++p) {
    if (*p == '\r' || *p == '\n') {
      at += static_cast<size_t>(snprintf(line + at, sizeof line - at, "%s", *p == '\r' ? "<cr>" : "<lf>"));
    } else {
      line[at++] = *p;
    }
  }
  line[at] = '\0';
  APPL_TRACE_DEBUG("recv %s", line);
}

// Appends bytes without NUL; an overrun parses the buffer's complete lines
// to make room, as often as the rest needs.
void append(tBTA_HF_CLIENT_CB *p_cb, const char *data, uint32_t len) {
  tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  while (len > 0) {
    // The NUL goes to index offset, which can be BTA_HF_CLIENT_AT_MAX_LEN itself, so buf has to be
    // at least one byte larger.
    if (at.offset + len <= BTA_HF_CLIENT_AT_MAX_LEN) {
      memcpy(at.buf + at.offset, data, len);
      at.offset += len;
      at.buf[at.offset] = '\0';
      return;
    }
    APPL_TRACE_WARNING("%s: overrun, trying to recover", __func__);
    // Fills the buffer to the brim first: with 4000 of 4096 bytes held and 300 arriving, 96 go in
    // and 204 wait for the next round.
    const uint32_t fit = BTA_HF_CLIENT_AT_MAX_LEN - at.offset;
    memcpy(at.buf + at.offset, data, fit);
    data += fit;
    len -= fit;
    // Finds the end of the last complete line. No line end at all means that one line is longer
    // than the buffer, and the connection is closed.
    uint32_t end = BTA_HF_CLIENT_AT_MAX_LEN;
    while (end > 0 && !(end >= 2 && at.buf[end - 2] == '\r' && at.buf[end - 1] == '\n')) --end;
    // A cut just after a response's leading line end would leave that line
    // end alone at the end of what is parsed, which no parser takes: cut
    // before it, so that it starts the kept rest.
    if (end >= 4 && memcmp(at.buf + end - 4, "\r\n\r\n", 4) == 0) end -= 2;
    if (end == 0) {
      APPL_TRACE_ERROR("HFPClient: AT parser buffer overrun, disconnecting");
      bta_hf_client_at_reset(p_cb);
      bta_hf_client_at_close(p_cb);
      return;
    }
    // Doubles as a marker: a reset during the parse sets offset to 0, so finding it changed
    // afterwards means that there is no rest left to restore.
    at.offset = BTA_HF_CLIENT_AT_MAX_LEN;
    // The parser stops at a NUL, so one is put at the cut while it runs and the byte it covers is
    // put back afterwards; when a rest is kept, that byte is its first.
    const char kept = at.buf[end];
    at.buf[end] = '\0';
    bta_hf_client_at_parse_start(p_cb);
    // A parse that gave up has reset the block and closed the connection.
    if (at.offset != BTA_HF_CLIENT_AT_MAX_LEN) return;
    at.buf[end] = kept;
    const uint32_t rest = BTA_HF_CLIENT_AT_MAX_LEN - end;
    // memmove because the two ranges can overlap. end is above 0 here, so at least one byte has
    // been freed and the loop makes progress.
    memmove(at.buf, at.buf + end, rest);
    memset(at.buf + rest, 0, sizeof at.buf - rest);
    at.offset = rest;
  }
}

}  // namespace

extern "C" {

const char *bta_hf_client_skip_unknown(tBTA_HF_CLIENT_CB *, const char *p) {
  // A response has a line end on both sides, so the second one closes it: for "\r\nFOO\r\n" the
  // result is p + 7 and the log shows the first 5 characters. Null means that no complete response
  // is left.
  const char *first = strstr(p, "\r\n");
  if (first == nullptr) return nullptr;
  const char *second = strstr(first + 2, "\r\n");
  if (second == nullptr) return nullptr;
  second += 2;
  APPL_TRACE_DEBUG("%s: %.*s", __func__, static_cast<int>(second - p - 2), p);
  return second;
}

bool bta_hf_client_check_at_complete(const tBTA_HF_CLIENT_CB *p_cb) {
  const tBTA_HF_CLIENT_AT_CB &at = p_cb->at_cb;
  // The offset test keeps a lone leading line end waiting for its response: "\r\n" is not
  // complete, "\r\nOK\r\n" with its 6 bytes is.
  return at.offset > 2 && at.buf[at.offset - 2] == '\r' && at.buf[at.offset - 1] == '\n';
}

void bta_hf_client_at_parse_start(tBTA_HF_CLIENT_CB *p_cb) {
  trace_recv(p_cb->at_cb.buf);
  const char *p = p_cb->at_cb.buf;
  while (*p != '\0') {
    const char *next = p;
    // Each round moves p forward or ends the parse: parse_skip, last in the table, returns null or
    // a later position, never p itself.
    for (Parser parser : kParsers) {
      next = parser(p_cb, p);
      if (next != p) break;
    }
    if (next == nullptr) {
      APPL_TRACE_ERROR("HFPCient: AT event/reply parsing failed, skipping");
      // A known response that is malformed costs only its own line; parsing goes on behind it. If
      // not even a line can be skipped, the block is reset and the connection closed.
      next = bta_hf_client_skip_unknown(p_cb, p);
      if (next == nullptr) {
        APPL_TRACE_ERROR("HFPCient: could not skip unknown AT event, disconnecting");
        bta_hf_client_at_reset(p_cb);
        bta_hf_client_at_close(p_cb);
        return;
      }
    }
    p = next;
  }
}

void bta_hf_client_at_parse(tBTA_HF_CLIENT_CB *p_cb, const char *buf, uint32_t len) {
  // NUL bytes are dropped: each run between them is appended.
  const char *end = buf + len;
  while (buf < end) {
    // A NUL stored in the buffer would end each scan early and hide the bytes behind it. "AB",
    // NUL, "CD" is appended as "AB" and then "CD".
    const char *nul = static_cast<const char *>(memchr(buf, '\0', static_cast<size_t>(end - buf)));
    const char *run_end = nul != nullptr ? nul : end;
    if (run_end > buf) append(p_cb, buf, static_cast<uint32_t>(run_end - buf));
    buf = run_end + (nul != nullptr ? 1 : 0);
  }
  // Parsing waits until the bytes held end in a line end; an unfinished response stays in the
  // buffer for the next call. Once all has been parsed the buffer is emptied.
  if (bta_hf_client_check_at_complete(p_cb)) {
    bta_hf_client_at_parse_start(p_cb);
    memset(p_cb->at_cb.buf, 0, sizeof p_cb->at_cb.buf);
    p_cb->at_cb.offset = 0;
  }
}

void bta_hf_client_rfc_data(tBTA_HF_CLIENT_DATA *p_data) {
  tBTA_HF_CLIENT_CB *p_cb = bta_hf_client_find_cb_by_handle(p_data->hdr.layer_specific);
  if (p_cb == nullptr) {
    APPL_TRACE_ERROR("%s: cb not found for handle %d", __func__, p_data->hdr.layer_specific);
    return;
  }
  char buf[BTA_HF_CLIENT_AT_READ_LEN];
  // The port's data may be cut anywhere, also inside a response; bta_hf_client_at_parse keeps the
  // pieces together between calls. The lambda has no captures, so the control block comes through
  // p_ctx.
  utl_read_port(
      p_cb->conn_handle, buf, sizeof buf,
      [](void *p_ctx, const char *p_data, uint16_t len) {
        bta_hf_client_at_parse(static_cast<tBTA_HF_CLIENT_CB *>(p_ctx), p_data, len);
      },
      p_cb);
}

}  // extern "C"
