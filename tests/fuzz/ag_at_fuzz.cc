// fuzz: WRAP=PORT_WriteData,bta_sys_start_timer,bta_sys_stop_timer
// The audio gateway's AT command parser on one link: a unit's or a
// headset's bytes arrive in chunks the input cuts and run through the line
// parser, the command table and the handling of each command, its answers
// captured.
//
//   setup(1) then chunks: len(1) bytes(len)
//   setup bit 0: a Hands-Free link (else Headset); bit 1: the gateway passes
//   unrecognised commands on; bit 2: every gateway feature (else the HAL's);
//   bits 3-7: the peer's features' low bits.
//
// After each chunk the line holds fewer than 512 bytes; every answer
// written is one whole line framed by CR LF; every event's text ends inside
// its field; after the parser's reset every buffer is back.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bta_ag_int.h"
#include "fuzz_input.h"
#include "gki.h"
#include "port_api.h"

namespace {

using qxfuzz::fuzz_check;

constexpr uint16_t kPort = 7;

tBTA_AG_SCB &scb() { return bta_ag_cb.scb[0]; }

uint32_t buffers_in_use() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) n += GKI_poolcount(id) - GKI_poolfreecount(id);
  return n;
}

void check_event(tBTA_AG_EVT event, tBTA_AG *p) {
  if (event >= BTA_AG_SPK_EVT && event <= BTA_AG_AT_BCS_EVT) {
    fuzz_check(memchr(p->val.str, 0, sizeof p->val.str) != nullptr, "an event's text past its field");
    fuzz_check(p->val.hdr.handle == 1, "an event for another link");
  }
  fuzz_check(event <= BTA_AG_AT_BCS_EVT, "an event the parser cannot raise");
}

}  // namespace

extern "C" {
int __wrap_PORT_WriteData(uint16_t handle, const char *p_data, uint16_t max_len, uint16_t *p_len) {
  fuzz_check(handle == kPort, "a write to another port");
  fuzz_check(max_len >= 4, "an answer shorter than its framing");
  fuzz_check(p_data[0] == '\r' && p_data[1] == '\n', "an answer not starting with CR LF");
  fuzz_check(p_data[max_len - 2] == '\r' && p_data[max_len - 1] == '\n', "an answer not ending with CR LF");
  for (uint16_t i = 2; i + 2 < max_len; ++i)
    fuzz_check(p_data[i] != '\r' && p_data[i] != '\n', "an answer of more than one line");
  fuzz_check(memchr(p_data, 0, max_len) == nullptr, "a NUL in an answer");
  *p_len = max_len;
  return PORT_SUCCESS;
}
void __wrap_bta_sys_start_timer(GKI_TIMER_ENTRY *p_tle, uint16_t, int32_t) { p_tle->in_use = true; }
void __wrap_bta_sys_stop_timer(GKI_TIMER_ENTRY *p_tle) { p_tle->in_use = false; }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qxfuzz::fuzz_log_off();
  GKI_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return -1;
  const uint8_t setup = data[0];
  const uint32_t baseline = buffers_in_use();
  memset(&bta_ag_cb, 0, sizeof bta_ag_cb);
  bta_ag_cb.p_cback = check_event;
  tBTA_AG_SCB &s = scb();
  s.in_use = true;
  s.state = BTA_AG_OPEN_ST;
  s.sco_idx = BTA_AG_NO_SCO_IDX;
  s.conn_handle = kPort;
  s.conn_service = (setup & 0x01) ? BTA_AG_HFP : BTA_AG_HSP;
  s.features = (setup & 0x04) ? 0x7FFFF : 0x30167 | BTA_AG_FEAT_NOSCO;
  if (!(setup & 0x02)) s.features &= ~BTA_AG_FEAT_UNAT;
  s.peer_features = static_cast<uint16_t>(setup >> 3);
  s.peer_version = 0x0106;
  tBTA_AG_AT_CB &at = s.at_cb;
  at.p_at_tbl = bta_ag_at_tbl[s.conn_service];
  at.p_cmd_cback = bta_ag_at_cback_tbl[s.conn_service];
  at.p_err_cback = bta_ag_at_err_cback;
  at.p_user = &s;
  at.cmd_max_len = BTA_AG_CMD_MAX;
  bta_ag_at_init(&at);
  size_t pos = 1;
  while (pos < size) {
    const size_t len = std::min<size_t>(data[pos], size - pos - 1);
    ++pos;
    bta_ag_at_parse(&at, reinterpret_cast<const char *>(data + pos), static_cast<uint16_t>(len));
    pos += len;
    fuzz_check(at.cmd_pos < BTA_AG_CMD_MAX - 1, "a line of 511 bytes or more kept");
  }
  bta_ag_at_reinit(&at);
  fuzz_check(buffers_in_use() == baseline, "a buffer not back after the reset");
  return 0;
}
